/*
 * Ties a recurrence process to the template catalogue it was prepared against, and hands both on
 * as one object only when they agree. The catalogue is first turned into a map from kind and
 * template ID to semantic digest and kernel ownership, and every template reference of the process
 * is compared with that map. The source legs and the colour sectors are checked afterwards,
 * against the catalogue's current states and the anchor slot derived from the legs. Separate
 * readers extract the parameter schema and the closure coefficients from the same catalogue, and a
 * small factory validates closure target-domain certificates. The first fault found ends each
 * call.
 */
#include "core/recurrence/template/process_authentication.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "core/foundations/checked.hpp"
#include "core/foundations/diagnostics.hpp"
#include "core/foundations/particle_statistics.hpp"
#include "core/recurrence/input/input_checks.hpp"
#include "core/recurrence/template/detail/template_tables.hpp"

namespace corvesta::recurrence {
namespace {

// The position of a name is the numeric value of its SemanticTemplateKind, since parsing casts the
// index straight to the enum. The order must therefore match both the enum and the list of table
// types in build_evaluator_semantic_templates; moving one entry alone would file templates under
// the wrong kind.
constexpr std::string_view kKindNames[] = {
    "parameter",          "current-state", "source",     "quantum-flow", "contact-orbit-certificate",
    "contact-orbit-step", "transition",    "propagator", "closure",      "color-contraction",
    "symmetry-proof"};

std::string kernel_text(const std::optional<std::uint32_t>& kernel) {
    return kernel ? fmt::format("Some({})", *kernel) : std::string("None");
}

// Kinds whose every template names the evaluator binding that serves it; a
// reference to one of these must find a binding. The others (current states,
// quantum flows, colour contractions, symmetry proofs, contact orbits) are
// never served by a binding, and parameters and propagators only sometimes:
// for those the catalogue's template must exist, and its ownership (none when
// no binding lists it) must agree with the reference.
bool requires_binding(SemanticTemplateKind kind) {
    return kind == SemanticTemplateKind::Source || kind == SemanticTemplateKind::Transition ||
           kind == SemanticTemplateKind::Closure;
}

using KernelOwnership = std::map<std::uint32_t, PreparedKernelOwnership>;

// The templates of one kind's table, T the table of the kind numbered `kind`.
template <class T>
Status add_kind_templates(const RecurrenceTemplateInput& in, std::size_t kind, const TemplateCatalogues& cat,
                          const KernelOwnership& ownership, EvaluatorSemanticTemplates& out) {
    TableColumns table = CORVESTA_TRY(TableColumns::of(in, T::name));
    if (table.rows() == 0) return {};
    const T t = CORVESTA_TRY(table.view<T>());
    for (std::size_t r = 0; r < t.rows; ++r) {
        // The digest ID comes from the table, so it is bounded before it indexes the digest list.
        if (t.semantic_digest_id[r] >= cat.digests.size())
            return fail_invalid_argument("semantic-template digest ID is out of range");
        EvaluatorSemanticTemplate entry;
        entry.semantic_digest = cat.digests[t.semantic_digest_id[r]];
        // Without an owner the entry's prepared_kernel stays empty, which authentication later
        // reads as "no binding".
        if (auto it = ownership.find(t.template_string_id[r]); it != ownership.end())
            entry.prepared_kernel = it->second;
        // The key pairs the kind with the ID, so a source 3 and a closure 3 can coexist while a
        // second source 3 is refused.
        if (!out.templates.emplace(std::pair(static_cast<SemanticTemplateKind>(kind), t.id[r]), entry).second)
            return fail_invalid_argument(
                fmt::format("duplicate {} recurrence template ID {}", kKindNames[kind], t.id[r]));
    }
    return {};
}

// The kinds' tables in the order of the kinds; the first fault stops.
template <class... T>
Status add_semantic_templates(const RecurrenceTemplateInput& in, const TemplateCatalogues& cat,
                              const KernelOwnership& ownership, EvaluatorSemanticTemplates& out) {
    Status status;
    // The fold runs left to right and kind grows by one per table type, so the type's place in the
    // template argument list is its kind number. The && stops at the first failed status, which is
    // then the one returned.
    std::size_t kind = 0;
    ((status = add_kind_templates<T>(in, kind++, cat, ownership, out), status.has_value()) && ...);
    return status;
}

}  // namespace

// The match is exact and the index found becomes the kind: "source" stands at index 2 and yields
// the kind numbered 2.
Result<SemanticTemplateKind> parse_semantic_template_kind(std::string_view text) {
    for (std::size_t k = 0; k < std::size(kKindNames); ++k)
        if (kKindNames[k] == text) return static_cast<SemanticTemplateKind>(k);
    return fail_invalid_argument(fmt::format("unsupported recurrence semantic-template kind {}", quoted_text(text)));
}

Result<EvaluatorSemanticTemplates> build_evaluator_semantic_templates(const RecurrenceTemplateCatalog& catalog) {
    const RecurrenceTemplateInput& in = catalog.input;
    const TemplateCatalogues cat = CORVESTA_TRY(read_template_catalogs(in));
    KernelOwnership ownership;
    {
        // Ownership has to be complete before any template table is read, because
        // add_kind_templates copies it into the entries. An empty bindings table leaves the map
        // empty, and templates can still be added without owners.
        TableColumns bindings_table = CORVESTA_TRY(TableColumns::of(in, EvaluatorBindingsTable::name));
        if (bindings_table.rows() > 0) {
            const auto bindings = CORVESTA_TRY(bindings_table.view<EvaluatorBindingsTable>());
            for (std::size_t b = 0; b < bindings.rows; ++b) {
                const std::uint32_t kernel = bindings.prepared_kernel_id[b];
                // The missing-ID marker becomes an ownership without a kernel, so the marker never
                // passes for a real kernel number.
                const PreparedKernelOwnership owner =
                    kernel == kMissingCatalogId ? PreparedKernelOwnership{} : PreparedKernelOwnership{kernel};
                const auto templates = CORVESTA_TRY(lookup_template_u32_sequence(
                    in, bindings.semantic_template_sequence_id[b], "evaluator semantic templates"));
                for (std::uint32_t t : templates) {
                    // Several bindings may list the same template as long as they agree on its
                    // kernel. With template 5 under kernel 3, a second listing under kernel 3
                    // passes, while one under kernel 4 or under no kernel is refused.
                    const auto [it, inserted] = ownership.emplace(t, owner);
                    if (!inserted && it->second != owner)
                        return fail_invalid_argument(
                            "one semantic template has inconsistent prepared-kernel ownership");
                }
            }
        }
    }
    EvaluatorSemanticTemplates out;
    out.compiled_model_digest = catalog.summary.compiled_model_digest;
    out.catalog_digest = catalog.summary.catalog_digest;
    // The types stand in the order of kKindNames, from parameters as kind 0 to symmetry proofs as
    // kind 10.
    CORVESTA_TRY(add_semantic_templates<ParametersTable, CurrentStatesTable, SourcesTable, QuantumFlowsTable,
                                        ContactOrbitCertificatesTable, ContactOrbitStepsTable, TransitionsTable,
                                        PropagatorsTable, ClosuresTable, ColorContractionsTable, SymmetryProofsTable>(
        in, cat, ownership, out));
    return out;
}

// Entries follow the row order of the parameter table, and an empty table gives an empty schema. A
// parameter without a default keeps an empty default_value, which stays distinct from an explicit
// default of zero.
Result<std::vector<TemplateParameterSchemaEntry>> template_parameter_schema(const RecurrenceTemplateCatalog& catalog) {
    const TemplateCatalogues cat = CORVESTA_TRY(read_template_catalogs(catalog.input));
    TableColumns table = CORVESTA_TRY(TableColumns::of(catalog.input, ParametersTable::name));
    std::vector<TemplateParameterSchemaEntry> out;
    if (table.rows() == 0) return out;
    const auto t = CORVESTA_TRY(table.view<ParametersTable>());
    const auto kind = t.kind;
    const auto default_factor = t.default_factor_id;
    for (std::size_t i = 0; i < t.rows; ++i) {
        TemplateParameterSchemaEntry entry{CORVESTA_TRY(decode_template_parameter_kind(kind[i])), std::nullopt};
        if (default_factor[i] != kMissingCatalogId) {
            // The missing marker has to be excluded first, since it would otherwise be checked as
            // an ordinary factor ID.
            CORVESTA_TRY(check_template_id(default_factor[i], cat.exact_factors.size(), "parameter default"));
            entry.default_value = cat.exact_factors[default_factor[i]];
        }
        out.push_back(entry);
    }
    return out;
}

// The outer index of the result is the closure template ID, which holds because each row's ID must
// equal its position. The inner order is that of the coefficient sequence, with repeated factors
// kept.
Result<std::vector<std::vector<ExactComplexRational>>> template_closure_coefficients(
    const RecurrenceTemplateCatalog& catalog) {
    const TemplateCatalogues cat = CORVESTA_TRY(read_template_catalogs(catalog.input));
    TableColumns table = CORVESTA_TRY(TableColumns::of(catalog.input, ClosuresTable::name));
    std::vector<std::vector<ExactComplexRational>> out;
    if (table.rows() == 0) return out;
    const auto t = CORVESTA_TRY(table.view<ClosuresTable>());
    const auto ids = t.id;
    const auto sequences = t.component_coefficient_sequence_id;
    for (std::size_t position = 0; position < t.rows; ++position) {
        if (!fits_u32(position)) return fail_invalid_argument("closure template count exceeds u32");
        // Rows with IDs 0, 1, 2 pass; 0, 2, 1 stops at position 1, since callers could no longer
        // index the result by ID.
        if (ids[position] != position)
            return fail_invalid_argument(
                fmt::format("closure template {} has noncanonical ID {}", position, ids[position]));
        const auto entries = CORVESTA_TRY(
            lookup_template_u32_sequence(catalog.input, sequences[position], "closure component coefficients"));
        std::vector<ExactComplexRational> coefficients;
        for (std::uint32_t f : entries) {
            if (f >= cat.exact_factors.size())
                return fail_invalid_argument("closure component factor ID is out of range");
            coefficients.push_back(cat.exact_factors[f]);
        }
        out.push_back(std::move(coefficients));
    }
    return out;
}

// Both arguments are taken by value and moved into the result only at the end, because the local
// references into them are used by all the checks before that. The catalogue digests are compared
// first: template IDs mean something only relative to the catalogue they were assigned in.
Result<AuthenticatedRecurrenceProcess> authenticate_recurrence_process(RecurrenceProcess process,
                                                                       RecurrenceTemplateCatalog catalog) {
    const RecurrenceProcessSummary& p = process.summary;
    const TemplateInputSummary& c = catalog.summary;
    if (p.model_catalog_digest != c.compiled_model_digest)
        return fail_invalid_argument(
            fmt::format("recurrence process model-catalog digest {} does not match prepared model {}",
                        to_hex(p.model_catalog_digest), to_hex(c.compiled_model_digest)));
    if (p.prepared_catalog_digest != c.catalog_digest)
        return fail_invalid_argument(
            fmt::format("recurrence process prepared-catalog digest {} does not match template catalog {}",
                        to_hex(p.prepared_catalog_digest), to_hex(c.catalog_digest)));
    const EvaluatorSemanticTemplates semantic = CORVESTA_TRY(build_evaluator_semantic_templates(catalog));
    for (const ProcessTemplateReference& ref : p.template_references) {
        const std::string_view kind_text = process_template_kind_text(ref.kind);
        const SemanticTemplateKind kind = CORVESTA_TRY(parse_semantic_template_kind(kind_text));
        const auto it = semantic.templates.find(std::pair(kind, ref.template_id));
        // A required binding need only exist. One that lists the template without a kernel
        // satisfies this test, and the kernel comparison below then expects None.
        if (it == semantic.templates.end() || (requires_binding(kind) && !it->second.prepared_kernel))
            return fail_invalid_argument(fmt::format("recurrence process references absent prepared {} template {}",
                                                     kind_text, ref.template_id));
        if (it->second.semantic_digest != ref.semantic_digest)
            return fail_invalid_argument(
                fmt::format("recurrence process {} template {} has semantic digest {}, expected {}", kind_text,
                            ref.template_id, to_hex(ref.semantic_digest), to_hex(it->second.semantic_digest)));
        // Two cases collapse to None here: no binding lists the template, or its binding has no
        // kernel. A template bound to kernel 7 expects Some(7), so a reference with None or
        // another number fails.
        const std::optional<std::uint32_t> expected = it->second.prepared_kernel.value_or(std::nullopt);
        if (ref.prepared_kernel_id != expected)
            return fail_invalid_argument(
                fmt::format("recurrence process {} template {} has prepared kernel {}, expected {}", kind_text,
                            ref.template_id, kernel_text(ref.prepared_kernel_id), kernel_text(expected)));
    }
    // The fermionic markers of the sources against the statistics of their
    // authenticated current states.
    const RecurrenceTemplateInput& in = catalog.input;
    const auto states =
        CORVESTA_TRY(CORVESTA_TRY(TableColumns::of(in, CurrentStatesTable::name)).view_if_any<CurrentStatesTable>());
    const auto statistics = states.statistics;
    const RecurrenceBuilderTables& b = process.input;
    std::vector<std::uint32_t> fermionic;
    for (std::size_t slot = 0; slot < b.external_legs.size(); ++slot) {
        const auto& leg = b.external_legs[slot];
        // The marker is compared with 1 further down, so any value above 1 would otherwise count
        // as unmarked.
        if (leg.is_fermionic > 1)
            return fail_invalid_argument(
                fmt::format("source slot {} has invalid fermionic marker {}", slot, leg.is_fermionic));
        const CheckedRange run =
            CORVESTA_TRY(check_table_range(leg.source_state_start, leg.source_state_count, b.source_states.size(),
                                           "external source states during closure-anchor authentication"));
        // The first state of the leg sets this value and every later one must equal it. It stays
        // empty when the leg has no source states.
        std::optional<std::uint8_t> leg_statistics;
        for (std::uint64_t s = run.start; s < run.end; ++s) {
            const std::uint32_t state = b.source_states[s].current_state_template_id;
            // The state ID is checked against the table's rows before it indexes the statistics
            // column.
            if (state >= states.rows)
                return fail_invalid_argument(
                    fmt::format("source slot {} references absent current-state template {}", slot, state));
            if (!leg_statistics) leg_statistics = statistics[state];
            else if (*leg_statistics != statistics[state])
                return fail_invalid_argument(fmt::format("source slot {} mixes particle statistics {} and {}", slot,
                                                         *leg_statistics, statistics[state]));
        }
        const bool marked = leg.is_fermionic == 1;
        // With states present, the marker must agree with their statistics in both directions.
        // Without states nothing can support a fermionic claim, so only an unmarked leg passes.
        if ((leg_statistics && is_fermion_code(*leg_statistics) != marked) || (!leg_statistics && marked))
            return fail_invalid_argument(fmt::format(
                "source slot {} fermionic marker does not match its authenticated current-state templates", slot));
        if (marked) fermionic.push_back(static_cast<std::uint32_t>(slot));
    }
    // Slots were collected in ascending order, so the front is the lowest fermionic one. Markers
    // 0, 1, 1 give the anchor 1; with no fermionic leg the anchor is slot 0.
    const std::uint32_t anchor = fermionic.empty() ? 0 : fermionic.front();
    constexpr std::string_view label = "physical LC color word during closure-anchor authentication";
    for (const auto& sector : b.physical_lc_sectors) {
        if (sector.word_sequence_id >= b.u32_sequence_ranges.size())
            return fail_invalid_argument(
                fmt::format("{} references absent sequence {}", label, sector.word_sequence_id));
        const TableRange range = b.u32_sequence_ranges[sector.word_sequence_id];
        const CheckedRange word =
            CORVESTA_TRY(check_table_range(range.start, range.count, b.u32_sequence_values.size(), label));
        // Only a sector with an empty colour word is held to the anchor; for a non-empty word the
        // closure slot is not compared here.
        if (word.start == word.end && sector.closure_source_slot != anchor)
            return fail_invalid_argument(
                fmt::format("all-singlet LC sector {} uses closure source slot {}, expected first "
                            "fermionic source slot (or first source) {}",
                            sector.sector_id, sector.closure_source_slot, anchor));
    }
    return AuthenticatedRecurrenceProcess{std::move(process), std::move(catalog)};
}

// An empty sector list is valid, but both counts must be positive. The list must be strictly
// increasing and below the sector count, so each set of sectors has just one accepted form: with 4
// sectors, {0,2,3} passes, while {2,2}, {3,1} and {1,4} are refused.
Result<ClosureTargetDomainCertificate> ClosureTargetDomainCertificate::make(
    std::uint32_t physical_sector_count, std::uint32_t resolved_helicity_count,
    std::vector<std::uint32_t> structural_zero_sectors, const Sha256Digest& semantic_digest) {
    if (physical_sector_count == 0)
        return fail_invalid_argument("closure target-domain certificate requires physical sectors");
    if (resolved_helicity_count == 0)
        return fail_invalid_argument("closure target-domain certificate requires resolved helicities");
    for (std::size_t i = 0; i < structural_zero_sectors.size(); ++i)
        if (structural_zero_sectors[i] >= physical_sector_count ||
            (i > 0 && !(structural_zero_sectors[i - 1] < structural_zero_sectors[i])))
            return fail_invalid_argument("closure target-domain structural-zero sectors are not canonical");
    // The certificate keeps this vector, so spare capacity from the caller's building of it is
    // released where the library honours the request.
    structural_zero_sectors.shrink_to_fit();
    return ClosureTargetDomainCertificate{std::move(structural_zero_sectors), semantic_digest, physical_sector_count,
                                          resolved_helicity_count};
}

}  // namespace corvesta::recurrence
