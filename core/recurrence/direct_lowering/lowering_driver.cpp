/*
 * Lowers a recurrence program into the parts of a direct plan. After the input checks it builds
 * shared tables (arena, selector domains, momentum forms, exact factors); the row builders look up
 * their addresses and IDs there. The working rows then pass through relation evidence and
 * ordering, and just after that are row numbers taken for proof groups, current records and row
 * groups. Last, the rows and tables move into the parts, which the wrapper functions turn into a
 * plan. A caller that gives up its program lets tables be freed on the way.
 */
#include "core/recurrence/direct_lowering/lowering_driver.hpp"
#include "core/recurrence/direct_lowering/union_source_dispatch.hpp"
#include "core/recurrence/helicity_support/all_flow_helicity_support.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <set>

#include "core/recurrence/direct_lowering/current_records.hpp"
#include "core/recurrence/direct_lowering/arena.hpp"
#include "core/recurrence/direct_lowering/replay_targets.hpp"
#include "core/recurrence/direct_lowering/row_order.hpp"
#include "core/recurrence/direct_lowering/spent_pages.hpp"
#include "core/recurrence/input/input_checks.hpp"
#include "core/recurrence/template/template_catalog.hpp"

namespace corvesta::recurrence {
namespace {

using Role = corvesta::DirectExecutorRole;

std::string hex(const Sha256Digest& digest) { return to_hex(std::span<const std::uint8_t>(digest)); }

using EvaluatorBindingColumns = EvaluatorBindingsTable;

// The direct role of the rows binding `binding` (in range) runs: the
// contract codes of the four row kinds are their roles' codes; a model
// parameter runs no rows.
Result<std::optional<Role>> binding_row_role(const EvaluatorBindingColumns& bindings, std::size_t binding) {
    // The row is read without a range check, so callers compare the binding with the table size
    // first.
    const EvaluatorContractKind contract =
        CORVESTA_TRY(require_evaluator_contract_kind(bindings.contract_kind[binding]));
    if (contract == EvaluatorContractKind::ModelParameter) return std::nullopt;
    // The cast rests on the two enumerations sharing their codes; a new contract kind that runs
    // rows needs a role with the same code.
    return static_cast<Role>(std::to_underlying(contract));
}

Result<EvaluatorBindingColumns> evaluator_binding_columns(const RecurrenceTemplateInput& templates) {
    using B = EvaluatorBindingsTable;
    return CORVESTA_TRY(TableColumns::of(templates, B::name)).columns<B>(&B::id, &B::contract_kind);
}

// Checks that the prepared slots in use lie below the number of parameters and are distinct. With
// three parameters, slots 0, none, 2 pass; 0, 0, 1 fails at the second row and a slot of 3 is out
// of bounds.
Status check_prepared_runtime_slots(const RecurrenceTemplateInput& templates) {
    TableColumns table = CORVESTA_TRY(TableColumns::of(templates, ParametersTable::name));
    using P = ParametersTable;
    const auto t = CORVESTA_TRY(table.columns<P>(&P::id, &P::prepared_parameter_id));
    const std::uint64_t count = t.rows;
    std::set<std::uint32_t> claimed;
    for (std::uint64_t row = 0; row < count; ++row) {
        const std::uint32_t slot = t.prepared_parameter_id[row];
        // A parameter without a slot claims nothing, so several rows may have this marker. The
        // test stands before the range and duplicate checks, which are meant for real slots.
        if (slot == kMissingCatalogId) continue;
        if (slot >= count)
            return fail(direct_lowering_error(fmt::format(
                "parameter template {} prepared runtime slot {} is out of bounds {}", t.id[row], slot, count)));
        if (!claimed.insert(slot).second)
            return fail(direct_lowering_error(
                fmt::format("prepared runtime parameter slot {} is assigned more than once", slot)));
    }
    return {};
}

// Goes from the resolver's mappings to the evaluator bindings: a mapping must name a binding that
// exists and carry the role of that binding's contract. check_binding_coverage looks the other
// way.
Status check_direct_template_mapping(const EvaluatorBindingColumns& bindings,
                                     const PreparedDirectTemplateCatalog& executors) {
    for (const auto& entry : executors.mappings()) {
        const DirectTemplateMappingKey& key = entry.first;
        // The identity finalizer has no evaluator binding to compare with, so its key's binding ID
        // is not read.
        if (key.identity_finalizer) continue;
        const std::uint32_t binding = key.evaluator_binding_id;
        if (binding >= bindings.id.size())
            return fail(direct_lowering_error(
                fmt::format("prepared direct-template mapping references absent evaluator binding {}", binding)));
        const std::optional<Role> role = CORVESTA_TRY(binding_row_role(bindings, binding));
        // An empty role means a model parameter, which runs no rows and so may not be mapped to an
        // executor.
        if (!role)
            return fail(direct_lowering_error(
                fmt::format("model-parameter evaluator binding {} cannot be a direct row executor", binding)));
        const Role expected = *role;
        if (key.role != expected)
            return fail(direct_lowering_error(
                fmt::format("prepared direct-template mapping for evaluator binding {} has role {}, expected {}",
                            binding, direct_executor_role_display(key.role), direct_executor_role_display(expected))));
    }
    return {};
}

// Goes from the evaluator bindings to the resolver: each binding that runs rows must have an
// executor, whether or not this program uses it.
Status check_binding_coverage(const EvaluatorBindingColumns& bindings, const PreparedDirectTemplateCatalog& executors) {
    for (std::size_t binding = 0; binding < bindings.id.size(); ++binding) {
        const std::optional<Role> role = CORVESTA_TRY(binding_row_role(bindings, binding));
        if (!role) continue;
        // The executor found is dropped; just a failed lookup matters here.
        CORVESTA_TRY(executors.executor_for_binding(*role, static_cast<std::uint32_t>(binding)));
    }
    return {};
}

}  // namespace

// Runs at the start of lower_direct_plan, before a table is built, so that the row builders can
// treat the template IDs in the program as rows of this catalogue. It compares the options, the
// template input, the resolver and the program with one another and stops at the first
// disagreement.
Status check_direct_lowering_bindings(const RecurrenceProgram& program, const RecurrenceTemplateCatalog& templates,
                                      const PreparedDirectTemplateCatalog& executors,
                                      const DirectLoweringOptions& options) {
    if (options.point_tile_size == 0 || options.workspace_mib == 0)
        return fail(direct_lowering_error("point tile size and workspace MiB must both be positive"));
    const RecurrenceTemplateInput& input = templates.input;
    // The options and the templates each name the kernel pack they were made for. The options'
    // digest is later written into the plan, so a mismatch would label the plan with the wrong
    // pack.
    if (options.prepared_kernel_pack_digest != input.prepared_kernel_pack_digest)
        return fail(direct_lowering_error(
            fmt::format("prepared-pack digest {} does not match validated template pack {}",
                        hex(options.prepared_kernel_pack_digest), hex(input.prepared_kernel_pack_digest))));
    // The same for the resolver: the executor IDs in the row groups have meaning just within the
    // catalogue whose digest the plan will carry.
    if (options.direct_template_catalog_digest != executors.catalog_digest())
        return fail(direct_lowering_error(
            fmt::format("direct-template catalog digest {} does not match resolver catalog {}",
                        hex(options.direct_template_catalog_digest), hex(executors.catalog_digest()))));
    CORVESTA_TRY(check_prepared_runtime_slots(input));
    const EvaluatorBindingColumns bindings = CORVESTA_TRY(evaluator_binding_columns(input));
    CORVESTA_TRY(check_direct_template_mapping(bindings, executors));
    CORVESTA_TRY(check_binding_coverage(bindings, executors));
    for (const ProgramCurrent& current : program.currents) {
        // Currents refer to states and propagators by row number. Against another catalogue the
        // same numbers could name other rows without any range check noticing.
        if (current.key.catalog_block != input.catalog_digest)
            return fail(direct_lowering_error(
                fmt::format("current {} template-catalog digest does not match the validated catalog", current.id)));
    }
    return {};
}

// Returns the binding unchanged once it is known to serve `role`. The value is a checked binding
// ID, which callers still have to resolve to an executor.
Result<std::uint32_t> evaluator_binding_for_role(const RecurrenceTemplateInput& templates, std::uint32_t binding,
                                                 Role role, std::string_view label) {
    // The marker for no binding is tested before the range, so that it gets a message of its own
    // and not the one for an absent row.
    if (binding == kMissingEvaluatorBinding)
        return fail(direct_lowering_error(
            fmt::format("{} has no prepared evaluator binding to use as a provisional direct executor", label)));
    const EvaluatorBindingColumns bindings = CORVESTA_TRY(evaluator_binding_columns(templates));
    if (binding >= bindings.id.size())
        return fail(direct_lowering_error(fmt::format("{} references absent evaluator binding {}", label, binding)));
    const std::optional<Role> served = CORVESTA_TRY(binding_row_role(bindings, binding));
    // The ID must equal the row number, since the role was read by position. A model parameter has
    // an empty role, which compares unequal to any role and so is refused here too.
    if (bindings.id[binding] != binding || served != role)
        return fail(
            direct_lowering_error(fmt::format("{} evaluator binding {} has the wrong direct role", label, binding)));
    return binding;
}

// The state ID is used as a row number of the current-state table, and an ID at or past the row
// count is refused.
Result<std::uint32_t> state_template_dimension(const RecurrenceTemplateInput& templates, std::uint32_t state) {
    TableColumns table = CORVESTA_TRY(TableColumns::of(templates, CurrentStatesTable::name));
    const auto t = CORVESTA_TRY(table.columns<CurrentStatesTable>(&CurrentStatesTable::dimension));
    if (state >= t.rows)
        return fail(
            direct_lowering_error(fmt::format("state template {} is absent from the validated catalog", state)));
    return t.dimension[state];
}

// The result has one count per current, in the order of program.currents, and is what the arena
// layout is built from.
Result<std::vector<std::uint32_t>> current_component_counts(const RecurrenceProgram& program,
                                                            const RecurrenceTemplateInput& templates) {
    std::vector<std::uint32_t> counts;
    counts.reserve(program.currents.size());
    for (const ProgramCurrent& current : program.currents) {
        const std::uint32_t dimension = CORVESTA_TRY(state_template_dimension(templates, current.key.current_state));
        // The plan's rows hold component counts in 16 bits, so 65535 passes and 65536 is refused
        // before the arena is laid out.
        if (dimension > 0xFFFF)
            return fail(direct_lowering_error(fmt::format(
                "current {} state dimension {} exceeds the direct-row u16 component domain", current.id, dimension)));
        counts.push_back(dimension);
    }
    return counts;
}

// Looks up the interval by position and then confirms that it belongs to that current, so a layout
// in another order is reported and not misread. The pointer refers into the arena's interval list
// and is good as long as that list is unchanged.
Result<const direct_arena::DirectArenaInterval*> arena_assignment_for_current(
    const direct_arena::DirectArenaLayout& arena, std::uint32_t current) {
    if (current >= arena.intervals.size() || arena.intervals[current].value_id != current)
        return fail(direct_lowering_error(fmt::format("arena assignment for semantic current {} is absent", current)));
    return &arena.intervals[current];
}

// Makes one row per finalization in program order, except where there is nothing to compute. A
// finalization runs either its propagator's executor or, without an applied propagator, the
// identity finalizer, which just multiplies by the factor.
Result<std::vector<LoweredFinalizationRow>> lower_finalization_rows(const RecurrenceProgram& program,
                                                                    const RowLoweringInputs& in) {
    TableColumns propagators_table = CORVESTA_TRY(TableColumns::of(in.templates, PropagatorsTable::name));
    using P = PropagatorsTable;
    const auto propagators = CORVESTA_TRY(
        propagators_table.columns<P>(&P::state_template_id, &P::applies_propagator, &P::evaluator_binding_id));
    std::vector<LoweredFinalizationRow> rows;
    for (const ProgramFinalization& finalization : program.finalizations) {
        if (finalization.current >= program.currents.size())
            return fail(direct_lowering_error("finalization current is absent"));
        const ProgramCurrent& current = program.currents[finalization.current];
        std::uint32_t executor = 0;
        // The builder records the propagator binding of every propagated
        // current, also one that applies no propagator (a contact current);
        // such a finalization only multiplies by its factor.
        const bool applies = finalization.propagator.has_value() &&
                             !(current.key.propagator && current.key.propagator->applies == 0 &&
                               current.key.propagator->propagator_template == *finalization.propagator);
        // A recorded propagator is set aside just when the current's key names the same template
        // with applies equal to 0. If the key names another template, the finalization still
        // counts as propagating and has to pass the catalogue checks below.
        if (applies) {
            const std::uint32_t propagator = *finalization.propagator;
            if (propagator >= propagators.rows)
                return fail(direct_lowering_error(fmt::format(
                    "finalization {} references absent propagator template {}", finalization.id, propagator)));
            // The propagator must be marked active in the catalogue and belong to the state of
            // this current; one made for another state is refused even if the dimensions agree.
            if (propagators.applies_propagator[propagator] == 0 ||
                propagators.state_template_id[propagator] != current.key.current_state)
                return fail(direct_lowering_error(
                    fmt::format("finalization {} does not match an active propagator for current {}", finalization.id,
                                current.id)));
            const std::uint32_t binding = CORVESTA_TRY(evaluator_binding_for_role(
                in.templates, propagators.evaluator_binding_id[propagator], Role::Finalization, "finalization"));
            executor = CORVESTA_TRY(in.executors.executor_for_binding(Role::Finalization, binding)).direct_executor_id;
        } else {
            // Multiplying in place by exact one changes nothing, so no row is made. The result can
            // therefore hold fewer rows than the program has finalizations, and a row has to name
            // its current.
            if (finalization.factor == ExactComplexRational::one()) continue;
            executor = CORVESTA_TRY(in.executors.identity_finalizer_executor());
        }
        const direct_arena::DirectArenaInterval* arena =
            CORVESTA_TRY(arena_assignment_for_current(in.arena, current.id));
        LoweredFinalizationRow row;
        row.executor = executor;
        row.current = current.id;
        // The stage comes from the size of the current's support, as for its source or
        // contribution rows. The role order of the groups then arranges the kinds within that
        // stage.
        row.stage = CORVESTA_TRY(current_stage_from_support(current.key.support.size(), current.id));
        // Tested before the cast to 16 bits below, which would otherwise cut the width: 65537
        // would become 1.
        if (arena->width > 0xFFFF)
            return fail(direct_lowering_error(fmt::format("current {} component count exceeds u16", current.id)));
        // A finalization works in place, so one base address serves as input and output.
        row.row.component_base = arena->base;
        row.row.component_count = static_cast<std::uint16_t>(arena->width);
        row.row.momentum_form = CORVESTA_TRY(lookup_momentum_form(in.momentum_forms, current.key.momentum));
        // The factor table is read here, not extended: the factor has to be in it already or the
        // lowering fails.
        row.row.exact_factor = CORVESTA_TRY(lookup_exact_factor(in.factors, finalization.factor));
        if (current.id >= in.selector_domains.size()) return fail(direct_lowering_error("selector current is absent"));
        row.row.selector_domain = in.selector_domains[current.id];
        row.row.flags = 0;
        rows.push_back(row);
    }
    return rows;
}

// Decides whether two parent states fit a binary template. The canonical order picks from the
// input states: states {7, 9} with order {1, 0} expect the parents (9, 7), and (7, 9) passes just
// when exchange is allowed. A malformed template contract is an error, while parents that do not
// fit give false, so that the caller can name its row in the message.
Result<bool> match_binary_parent_states(std::span<const std::uint32_t> input_states,
                                        std::span<const std::uint32_t> canonical_order, bool exchange_allowed,
                                        std::span<const std::uint32_t> parent_states) {
    if (input_states.size() != 2) return fail(direct_lowering_error("direct parent-state contract is not binary"));
    const bool straight = canonical_order.size() == 2 && canonical_order[0] == 0 && canonical_order[1] == 1;
    const bool crossed = canonical_order.size() == 2 && canonical_order[0] == 1 && canonical_order[1] == 0;
    // The order has to be a permutation of 0 and 1, which also keeps the two lookups below within
    // input_states.
    if (!straight && !crossed)
        return fail(direct_lowering_error("direct canonical input order is not a binary permutation"));
    const std::uint32_t first = input_states[canonical_order[0]], second = input_states[canonical_order[1]];
    // A parent list of another length is a mismatch and not an error of the contract.
    if (parent_states.size() != 2) return false;
    if (parent_states[0] == first && parent_states[1] == second) return true;
    return exchange_allowed && parent_states[0] == second && parent_states[1] == first;
}

namespace {

// Callers read parents[0] without a further test once this has passed, so an empty parent list has
// to be refused here.
Status check_parent_arity(std::string_view label, std::uint32_t id, std::size_t arity) {
    if (arity == 1 || arity == 2) return {};
    return fail(direct_lowering_error(fmt::format(
        "{} {} has unsupported parent arity {}; direct plan-v2 supports only one or two parents", label, id, arity)));
}

std::string_view layout_name(std::uint32_t strategy) {
    return recurrence_strategy_name(static_cast<corvesta::RecurrenceStrategy>(strategy));
}

// An ID past the end gives the absent marker instead of an error; callers compare with that marker
// and word the refusal themselves.
std::uint32_t selector_of(std::span<const std::uint32_t> domains, std::uint32_t current) {
    return current < domains.size() ? domains[current] : kDirectAbsent;
}

// How many contributions are lowered between two discards: some megabytes,
// so that each call gives back many pages.
constexpr std::size_t kSpentContributionBatch = std::size_t{1} << 16;

}  // namespace

// Makes one row per source current, in program order; the driver sorts them later. In the
// all-flow-union layout the helicity choice is left to dispatch variants, so the row has neither
// executor nor factor of its own. In the other layouts the current fixes one source template, and
// the row gets its executor and exact factor here.
Result<std::vector<LoweredSourceRow>> lower_source_rows(const RecurrenceProgram& program, const RowLoweringInputs& in) {
    TableColumns sources_table = CORVESTA_TRY(TableColumns::of(in.templates, SourcesTable::name));
    using S = SourcesTable;
    const auto sources = CORVESTA_TRY(sources_table.columns<S>(&S::state_template_id, &S::evaluator_binding_id));
    const bool union_layout =
        program.strategy == static_cast<std::uint32_t>(corvesta::RecurrenceStrategy::AllFlowUnion);
    std::vector<LoweredSourceRow> rows;
    for (const ProgramCurrent& current : program.currents) {
        // Currents marked as non-source are computed by contributions and get no source row.
        if (current.key.non_source != 0) continue;
        const direct_arena::DirectArenaInterval* arena =
            CORVESTA_TRY(arena_assignment_for_current(in.arena, current.id));
        const std::uint32_t slot = CORVESTA_TRY(source_current_slot(current));
        if (union_layout) {
            // One row without executor: its dispatch variants (lowered once
            // the rows are ordered) fill it per resolved helicity.
            if (current.key.binding.kind != kSourceBindingRuntimeDispatch)
                return fail(direct_lowering_error(
                    fmt::format("all-flow-union source current {} does not use runtime dispatch", current.id)));
            // A factor on the current would be lost here, since the row below is given the factor
            // one; it is refused instead.
            if (current.source_factor)
                return fail(direct_lowering_error(fmt::format(
                    "all-flow-union source current {} must take its factor from runtime dispatch", current.id)));
            if (current.key.binding.variants.empty())
                return fail(direct_lowering_error(
                    fmt::format("all-flow-union source current {} has no runtime variants", current.id)));
            LoweredSourceRow row;
            row.executor = kDirectAbsent;
            row.current = current.id;
            row.stage = CORVESTA_TRY(current_stage_from_support(current.key.support.size(), current.id));
            row.row.slot = slot;
            row.row.destination = arena->base;
            row.row.momentum_form = CORVESTA_TRY(lookup_momentum_form(in.momentum_forms, current.key.momentum));
            // In this layout template_id holds the dispatch domain; in the fixed-template rows
            // further down it holds a source template. A reader of the plan has to know the layout
            // to interpret it.
            row.row.template_id = current.key.binding.dispatch_domain;
            row.row.spin_state = current.key.helicity.value;
            // A neutral factor: the real one comes with the variant chosen for a resolved
            // helicity.
            row.row.exact_factor = CORVESTA_TRY(lookup_exact_factor(in.factors, ExactComplexRational::one()));
            row.row.selector_domain = selector_of(in.selector_domains, current.id);
            if (row.row.selector_domain == kDirectAbsent)
                return fail(direct_lowering_error("selector current is absent"));
            rows.push_back(row);
            continue;
        }
        if (current.key.binding.kind != kSourceBindingFixedTemplate)
            return fail(direct_lowering_error(fmt::format("{} source current {} does not use one fixed source template",
                                                          layout_name(program.strategy), current.id)));
        // The factor is dereferenced when the row is filled below, so its presence has to be
        // settled here.
        if (!current.source_factor)
            return fail(direct_lowering_error(fmt::format("{} source current {} has no exact source factor",
                                                          layout_name(program.strategy), current.id)));
        const std::uint32_t source = current.key.binding.source_template;
        if (source >= sources.rows)
            return fail(direct_lowering_error(
                fmt::format("source current {} references absent source template {}", current.id, source)));
        const std::uint32_t width = CORVESTA_TRY(state_template_dimension(in.templates, current.key.current_state));
        const std::uint32_t source_width =
            CORVESTA_TRY(state_template_dimension(in.templates, sources.state_template_id[source]));
        // The dimensions are compared, not the state IDs: a template of another state passes when
        // both have, say, four components. With unequal sizes the source would fill too few or too
        // many components of the current's interval.
        if (width != source_width)
            return fail(direct_lowering_error(fmt::format(
                "source current {} and source template {} have different component dimensions", current.id, source)));
        // The binding's role is checked before it is resolved, so a source template that names a
        // contribution's binding is reported as such.
        const std::uint32_t binding = CORVESTA_TRY(
            evaluator_binding_for_role(in.templates, sources.evaluator_binding_id[source], Role::Source, "source"));
        LoweredSourceRow row;
        row.executor = CORVESTA_TRY(in.executors.executor_for_binding(Role::Source, binding)).direct_executor_id;
        row.current = current.id;
        row.stage = CORVESTA_TRY(current_stage_from_support(current.key.support.size(), current.id));
        row.row.slot = slot;
        row.row.destination = arena->base;
        row.row.momentum_form = CORVESTA_TRY(lookup_momentum_form(in.momentum_forms, current.key.momentum));
        row.row.template_id = source;
        row.row.spin_state = current.key.helicity.value;
        row.row.exact_factor = CORVESTA_TRY(lookup_exact_factor(in.factors, *current.source_factor));
        row.row.selector_domain = selector_of(in.selector_domains, current.id);
        if (row.row.selector_domain == kDirectAbsent) return fail(direct_lowering_error("selector current is absent"));
        rows.push_back(row);
    }
    return rows;
}

// Follows the contribution's quantum-flow ID to the flow's digest ID and on to the digest bytes,
// and compares them with the coupling digest the caller took from the program. Both IDs are
// range-checked on the way.
Status check_contribution_coupling_digest(const RecurrenceTemplateInput& templates, const ProgramContribution& c,
                                          const Sha256Digest& coupling) {
    TableColumns flows = CORVESTA_TRY(TableColumns::of(templates, QuantumFlowsTable::name));
    if (c.field1 >= flows.rows())
        return fail(direct_lowering_error(
            fmt::format("contribution {} references absent quantum-flow witness {}", c.id, c.field1)));
    const std::uint32_t digest_id =
        CORVESTA_TRY(flows.columns<QuantumFlowsTable>(&QuantumFlowsTable::semantic_digest_id))
            .semantic_digest_id[c.field1];
    TableColumns digests = CORVESTA_TRY(TableColumns::of(templates, DigestCatalogTable::name));
    // The range check comes before the byte slice below, which has no check of its own.
    if (digest_id >= digests.rows()) return fail(direct_lowering_error("quantum-flow semantic digest is absent"));
    // Digests lie one after another at 32 bytes each, so digest 3 takes bytes 96 to 127. The ID is
    // widened first, because a 32-bit product would wrap from ID 2^27 on.
    const auto bytes = CORVESTA_TRY(digests.columns<DigestCatalogTable>(&DigestCatalogTable::value))
                           .value.subspan(std::size_t{digest_id} * 32, 32);
    Sha256Digest digest{};
    std::copy(bytes.begin(), bytes.end(), digest.begin());
    // An all-zero digest is refused even when both sides would agree on it.
    CORVESTA_TRY(require_nonzero_semantic_digest(digest));
    if (digest != coupling)
        return fail(direct_lowering_error(
            fmt::format("contribution {} runtime coupling digest does not match quantum flow {}", c.id, c.field1)));
    return {};
}

// Makes one row per contribution, in program order, after comparing what the contribution records
// with its transition template: parent states, result state, quantum flow, projection, colour
// contraction and parent momenta. Repeated lookups are kept per transition and per flow. With
// `spent` given, the storage of contributions already lowered is given back during the loop, so
// the caller must not read them afterwards, even if the call fails.
Result<std::vector<LoweredContributionRow>> lower_contribution_rows(const RecurrenceProgram& program,
                                                                    const RowLoweringInputs& in,
                                                                    std::vector<ProgramContribution>* spent) {
    // The loop discards elements of `spent` on the strength of having read them through `program`.
    // For a different vector it would destroy contributions that were not lowered.
    if (spent && spent != &program.contributions)
        return fail_internal("spent contributions are not the lowered program's");
    TableColumns transitions_table = CORVESTA_TRY(TableColumns::of(in.templates, TransitionsTable::name));
    using T = TransitionsTable;
    const auto transitions = CORVESTA_TRY(transitions_table.columns<T>(
        &T::input_state_sequence_id, &T::canonical_input_order_sequence_id, &T::result_state_template_id,
        &T::evaluator_binding_id, &T::input_exchange_factor_id, &T::color_contraction_template_id,
        &T::quantum_flow_template_id, &T::output_projection_string_id));
    TableColumns contractions_table = CORVESTA_TRY(TableColumns::of(in.templates, ColorContractionsTable::name));
    const auto contractions =
        CORVESTA_TRY(contractions_table.columns<ColorContractionsTable>(&ColorContractionsTable::witness_count));
    // What a contribution's checks read of its transition and quantum flow,
    // looked up on the first contribution that names them (at the same
    // point of its checks, so that a failing lookup fails there as before):
    // millions of contributions name a few hundred transitions, and each
    // lookup finds its tables by name.
    struct TransitionLookups {
        // An empty optional means not looked up yet, which an empty span could not express, as a
        // sequence may itself be empty.
        std::optional<std::span<const std::uint32_t>> input_states, canonical;
        std::optional<ResolvedDirectExecutor> executor;
    };
    // Indexed by transition ID and not resized afterwards, so the reference `known` taken in the
    // loop stays good.
    std::vector<TransitionLookups> by_transition(transitions.rows);
    // Per quantum flow: its checked digest and the coupling row that last named it.
    std::vector<std::optional<std::pair<Sha256Digest, std::uint32_t>>> flow_digests;
    std::vector<LoweredContributionRow> rows;
    // The final size is known, so the rows do not have to move while the table fills.
    rows.reserve(program.contributions.size());
    // Each contribution makes one row, so the rows count the contributions
    // already lowered; `given` is where the pages given back end.
    std::uintptr_t given = 0;
    for (const ProgramContribution& c : program.contributions) {
        // rows.size() counts the finished contributions, so the current one is outside the span:
        // at 65536 rows the span covers contributions 0 to 65535, while `c` is number 65536. On
        // the first pass the span is empty.
        if (spent && rows.size() % kSpentContributionBatch == 0)
            given = discard_spent_elements(std::span<const ProgramContribution>(spent->data(), rows.size()), given);
        CORVESTA_TRY(check_parent_arity("contribution", c.id, c.parents.size()));
        if (c.result >= program.currents.size())
            return fail(direct_lowering_error("contribution result current is absent"));
        const ProgramCurrent& result = program.currents[c.result];
        // This check also guards by_transition, which has one entry per transition row.
        if (c.transition >= transitions.rows)
            return fail(direct_lowering_error(
                fmt::format("contribution {} references absent transition template {}", c.id, c.transition)));
        TransitionLookups& known = by_transition[c.transition];
        if (!known.input_states)
            known.input_states = CORVESTA_TRY(lookup_template_u32_sequence(
                in.templates, transitions.input_state_sequence_id[c.transition], "transition input states"));
        if (!known.canonical)
            known.canonical = CORVESTA_TRY(
                lookup_template_u32_sequence(in.templates, transitions.canonical_input_order_sequence_id[c.transition],
                                             "transition canonical input order"));
        const std::span<const std::uint32_t> input_states = *known.input_states;
        const std::span<const std::uint32_t> canonical = *known.canonical;
        std::vector<std::uint32_t> parent_states;
        for (std::uint32_t parent : c.parents) {
            if (parent >= program.currents.size())
                return fail(direct_lowering_error(fmt::format("parent current {} is absent", parent)));
            parent_states.push_back(program.currents[parent].key.current_state);
        }
        // A transition allows its two inputs to be exchanged exactly when it names an exchange
        // factor.
        const bool exchange = transitions.input_exchange_factor_id[c.transition] != kDirectAbsent;
        // Two comparisons: the parents' actual states must fit the template, and the states
        // recorded in the contribution must equal the actual ones in the same order. The second
        // catches a record that went stale against its currents.
        if (!CORVESTA_TRY(match_binary_parent_states(input_states, canonical, exchange, parent_states)) ||
            !std::ranges::equal(c.parent_states, parent_states))
            return fail(direct_lowering_error(
                fmt::format("contribution {} parent-state contract does not match transition {}", c.id, c.transition)));
        // The transition, the contribution's record and the result current must all agree on the
        // result state.
        if (transitions.result_state_template_id[c.transition] != result.key.current_state ||
            c.result_state != result.key.current_state)
            return fail(direct_lowering_error(
                fmt::format("contribution {} result-state contract does not match transition {}", c.id, c.transition)));
        if (transitions.quantum_flow_template_id[c.transition] != c.field1)
            return fail(direct_lowering_error(
                fmt::format("contribution {} quantum-flow witness does not match transition {}", c.id, c.transition)));
        // A contribution names its digest by row: the row already checked
        // for its flow needs no second look at the digest.
        if (c.field1 < flow_digests.size() && flow_digests[c.field1]) {
            // The remembered row is the one that first passed for this flow and is not replaced.
            // If a flow is named through coupling rows 4, 9, 4, the digest is compared again at 9
            // and skipped at both 4s.
            if (flow_digests[c.field1]->second != c.coupling) {
                const Sha256Digest coupling = CORVESTA_TRY(contribution_coupling_digest(program, c));
                if (flow_digests[c.field1]->first != coupling)  // the check's own refusal for a known flow
                    CORVESTA_TRY(check_contribution_coupling_digest(in.templates, c, coupling));
            }
        } else {
            const Sha256Digest coupling = CORVESTA_TRY(contribution_coupling_digest(program, c));
            CORVESTA_TRY(check_contribution_coupling_digest(in.templates, c, coupling));
            // The check just passed has bounded the flow ID by the catalogue's row count, so a
            // stray ID cannot blow up this table. Growing by need leaves the entries of flows not
            // met yet empty.
            if (c.field1 >= flow_digests.size()) flow_digests.resize(std::size_t{c.field1} + 1);
            flow_digests[c.field1].emplace(coupling, c.coupling);  // the flow's digest, just checked against it
        }
        if (transitions.output_projection_string_id[c.transition] != c.field2)
            return fail(direct_lowering_error(
                fmt::format("contribution {} output projection does not match transition {}", c.id, c.transition)));
        // The colour witness that formed the result must be one of the
        // transition's own contraction.
        const std::uint32_t contraction = transitions.color_contraction_template_id[c.transition];
        if (contraction != c.field3)
            return fail(direct_lowering_error(
                fmt::format("contribution {} color witness does not belong to transition {}", c.id, c.transition)));
        if (contraction >= contractions.rows)
            return fail(direct_lowering_error("transition color contraction is absent"));
        // The ordinal counts within this contraction: a witness count of 3 allows 0, 1 and 2.
        if (c.witness >= contractions.witness_count[contraction])
            return fail(
                direct_lowering_error(fmt::format("contribution {} color-witness ordinal is out of bounds", c.id)));
        CORVESTA_TRY(check_contribution_parent_momenta(program.currents, program.parent_momenta, c));
        // The places of a second parent start as absent and are filled just for a contribution
        // with two parents.
        ContributionParents parents{kDirectAbsent, kDirectAbsent, kDirectAbsent, kDirectAbsent};
        parents.parent0 = CORVESTA_TRY(arena_assignment_for_current(in.arena, c.parents[0]))->base;
        if (c.parents.size() == 2) {
            parents.parent1 = CORVESTA_TRY(arena_assignment_for_current(in.arena, c.parents[1]))->base;
            parents.momentum1 =
                CORVESTA_TRY(lookup_momentum_form(in.momentum_forms, program.currents[c.parents[1]].key.momentum));
        }
        // Momenta are interned forms, found through the parent current's key. The parent momenta
        // stored in the program were compared with those keys just above.
        parents.momentum0 =
            CORVESTA_TRY(lookup_momentum_form(in.momentum_forms, program.currents[c.parents[0]].key.momentum));
        // The binding is checked and resolved once per transition, since the executor depends on
        // the binding alone.
        if (!known.executor) {
            const std::uint32_t binding = CORVESTA_TRY(evaluator_binding_for_role(
                in.templates, transitions.evaluator_binding_id[c.transition], Role::Contribution, "contribution"));
            known.executor = CORVESTA_TRY(in.executors.contribution_executor(binding));
        }
        const ResolvedDirectExecutor& executor = *known.executor;
        const std::pair<std::uint8_t, std::uint8_t> permutation{executor.parent_permutation[0],
                                                                executor.parent_permutation[1]};
        // An executor may expect its parents in the opposite order. Addresses and momentum forms
        // are permuted together, so that each momentum stays with its parent.
        const ContributionParents ordered = CORVESTA_TRY(permute_contribution_parents(parents, permutation));
        LoweredContributionRow row;
        row.parent_count = static_cast<std::uint8_t>(c.parents.size());
        row.parents[0] = c.parents[0];
        row.parents[1] = c.parents.size() == 2 ? c.parents[1] : kDirectAbsent;
        // The semantic parent IDs must follow the same permutation, so that parents[0] still names
        // the current whose address is in row.parent0. Later steps read these IDs, not the
        // addresses.
        if (permutation.first == 1) std::swap(row.parents[0], row.parents[1]);
        row.executor = executor.direct_executor_id;
        row.contribution = c.id;
        row.result_current = c.result;
        // The stage belongs to the result and not to the parents.
        row.stage = CORVESTA_TRY(current_stage_from_support(result.key.support.size(), result.id));
        row.row.parent0 = ordered.parent0;
        row.row.parent1 = ordered.parent1;
        row.row.momentum0 = ordered.momentum0;
        row.row.momentum1 = ordered.momentum1;
        // Contributions to one result share this destination; their groups carry the operation
        // Add, so the values accumulate there.
        row.row.destination = CORVESTA_TRY(arena_assignment_for_current(in.arena, c.result))->base;
        if (c.factor >= program.contribution_factors.size())
            return fail(
                direct_lowering_error(fmt::format("contribution {} exact factor {} is absent", c.id, c.factor)));
        // c.factor indexes the program's own factor list. The value found there is looked up
        // again, because the plan's table has a different order and so different IDs.
        row.row.exact_factor = CORVESTA_TRY(lookup_exact_factor(in.factors, program.contribution_factors[c.factor]));
        // The row takes the selector domain of its result, not those of its parents.
        row.row.selector_domain = selector_of(in.selector_domains, c.result);
        if (row.row.selector_domain == kDirectAbsent) return fail(direct_lowering_error("selector current is absent"));
        // The certified-reuse bit that the helicity split tests is not set at this point.
        row.row.flags = 0;
        rows.push_back(row);
    }
    return rows;
}

// Returns one more than the highest stage of a current, so that closures come after everything
// they read: with stages up to 3 the closures get 4. A program without currents gets stage 1.
Result<std::uint16_t> closure_stage(const RecurrenceProgram& program) {
    std::uint32_t stage = 0;
    for (const ProgramCurrent& current : program.currents) {
        const std::uint32_t s = CORVESTA_TRY(current_stage_from_support(current.key.support.size(), current.id));
        // Computed in 32 bits, so that stage 65535 gives 65536 and is refused below, where 16 bits
        // would wrap to 0.
        stage = std::max(stage, s + 1);
    }
    if (program.currents.empty()) stage = 1;
    if (stage > 0xFFFF) return fail(direct_lowering_error("closure stage exceeds u16"));
    return static_cast<std::uint16_t>(stage);
}

// Makes one row per closure term, in program order and all at one stage. Besides the parents'
// addresses and momenta a row needs a block of component coefficients, which is interned into
// `factors`; this is why the function takes that vector for writing while its other factors are
// just looked up.
Result<std::vector<LoweredClosureRow>> lower_closure_rows(const RecurrenceProgram& program, const RowLoweringInputs& in,
                                                          std::span<const std::uint32_t> closure_domains,
                                                          std::uint16_t stage,
                                                          std::vector<ExactComplexRational>& factors,
                                                          ComponentFactorBlockIndex& blocks) {
    TableColumns closures_table = CORVESTA_TRY(TableColumns::of(in.templates, ClosuresTable::name));
    using C = ClosuresTable;
    const auto closures = CORVESTA_TRY(closures_table.columns<C>(
        &C::input_state_sequence_id, &C::canonical_input_order_sequence_id, &C::eligible_quantum_flow_sequence_id,
        &C::evaluator_binding_id, &C::input_exchange_factor_id, &C::component_coefficient_sequence_id));
    // Read once for the whole loop; the coefficient IDs below point into its exact factors.
    const TemplateCatalogues catalogues = CORVESTA_TRY(read_template_catalogs(in.templates));
    std::vector<LoweredClosureRow> rows;
    rows.reserve(program.closure_terms.size());
    for (const RuntimeClosureTerm& term : program.closure_terms) {
        CORVESTA_TRY(check_parent_arity("closure", term.id, term.parents.size()));
        const std::uint32_t t = term.closure_template;
        if (t >= closures.rows)
            return fail(
                direct_lowering_error(fmt::format("closure {} references absent closure template {}", term.id, t)));
        const auto input_states = CORVESTA_TRY(
            lookup_template_u32_sequence(in.templates, closures.input_state_sequence_id[t], "closure input states"));
        const auto canonical = CORVESTA_TRY(lookup_template_u32_sequence(
            in.templates, closures.canonical_input_order_sequence_id[t], "closure canonical input order"));
        std::vector<std::uint32_t> parent_states;
        for (std::uint32_t parent : term.parents) {
            if (parent >= program.currents.size())
                return fail(direct_lowering_error(fmt::format("parent current {} is absent", parent)));
            parent_states.push_back(program.currents[parent].key.current_state);
        }
        if (!CORVESTA_TRY(match_binary_parent_states(
                input_states, canonical, closures.input_exchange_factor_id[t] != kDirectAbsent, parent_states)))
            return fail(direct_lowering_error(
                fmt::format("closure {} parent-state contract does not match template {}", term.id, t)));
        const auto flows = CORVESTA_TRY(lookup_template_u32_sequence(
            in.templates, closures.eligible_quantum_flow_sequence_id[t], "closure eligible quantum flows"));
        if (term.quantum_flow) {
            // The binary search relies on the template listing its eligible flows in ascending
            // order. A witness for a template with an empty list is refused here as well.
            if (!std::binary_search(flows.begin(), flows.end(), *term.quantum_flow))
                return fail(direct_lowering_error(
                    fmt::format("closure {} quantum-flow witness {} is not eligible for template {}", term.id,
                                *term.quantum_flow, t)));
        } else if (!flows.empty()) {
            // A term may leave out its witness just when the template lists no eligible flow.
            return fail(direct_lowering_error(
                fmt::format("closure {} omits the quantum-flow witness required by template {}", term.id, t)));
        }
        const std::uint32_t binding = CORVESTA_TRY(
            evaluator_binding_for_role(in.templates, closures.evaluator_binding_id[t], Role::Closure, "closure"));
        const std::uint32_t executor =
            CORVESTA_TRY(in.executors.executor_for_binding(Role::Closure, binding)).direct_executor_id;
        LoweredClosureRow row;
        const direct_arena::DirectArenaInterval* parent0 =
            CORVESTA_TRY(arena_assignment_for_current(in.arena, term.parents[0]));
        row.row.parent0 = parent0->base;
        std::uint32_t components = parent0->width;
        if (term.parents.size() == 2) {
            const direct_arena::DirectArenaInterval* parent1 =
                CORVESTA_TRY(arena_assignment_for_current(in.arena, term.parents[1]));
            row.row.parent1 = parent1->base;
            row.row.momentum1 =
                CORVESTA_TRY(lookup_momentum_form(in.momentum_forms, program.currents[term.parents[1]].key.momentum));
            // The row stores a single component count for both parents, so their widths have to
            // agree.
            if (parent1->width != components)
                return fail(direct_lowering_error(fmt::format("closure {} parent component counts differ", term.id)));
        }
        row.row.momentum0 =
            CORVESTA_TRY(lookup_momentum_form(in.momentum_forms, program.currents[term.parents[0]].key.momentum));
        const auto coefficient_ids = CORVESTA_TRY(lookup_template_u32_sequence(
            in.templates, closures.component_coefficient_sequence_id[t], "closure component coefficients"));
        // There must be exactly one coefficient per component: a parent of width 4 needs four. The
        // block's length becomes the row's component count.
        if (coefficient_ids.size() != components)
            return fail(
                direct_lowering_error(fmt::format("closure {} has {} component coefficients for {} current components",
                                                  term.id, coefficient_ids.size(), components)));
        std::vector<ExactComplexRational> block;
        block.reserve(coefficient_ids.size());
        for (std::uint32_t id : coefficient_ids) {
            if (id >= catalogues.exact_factors.size())
                return fail(direct_lowering_error(
                    fmt::format("closure {} references absent component coefficients for template {}", term.id, t)));
            // The coefficients' values are collected, not their catalogue IDs, because the plan's
            // factor table is numbered differently.
            block.push_back(catalogues.exact_factors[id]);
        }
        // The block is kept as a start and a count, not as a pointer, since `factors` can grow and
        // move when a later block is added. In the driver it is the same vector that the shared
        // factor table owns.
        const auto [start, count] = CORVESTA_TRY(intern_component_factor_block(block, factors, blocks));
        row.row.component_factor_start = start;
        row.row.component_count = count;
        row.row.destination = term.destination;
        row.row.exact_factor = CORVESTA_TRY(lookup_exact_factor(in.factors, term.factor));
        if (term.id >= closure_domains.size())
            return fail(direct_lowering_error("lowered closure selector domain is absent"));
        // Domains are listed by closure term ID, so the term's own ID is the index, not the
        // position of the row.
        row.row.selector_domain = closure_domains[term.id];
        // A placeholder: bind_closure_proof_groups later writes the proof group ID into this
        // field.
        row.row.flags = 0;
        row.executor = executor;
        row.closure = term.id;
        // The destination is kept beside the plan row as well, for the steps that work on lowered
        // rows.
        row.amplitude_destination = term.destination;
        row.stage = stage;
        rows.push_back(row);
    }
    return rows;
}

// Ties proof groups to the lowered closure rows in both directions: the row's flags get the group
// ID, and the group gets the row number and the digests of the row's coefficients and selector
// words. The rows must already be in final order, as their position becomes part of the group. All
// groups are returned in their old order, those without a runtime term with unchanged fields.
Result<std::vector<ClosureProofGroup>> bind_closure_proof_groups(const RecurrenceProgram& program,
                                                                 std::vector<LoweredClosureRow>& rows,
                                                                 std::span<const ExactComplexRational> factors,
                                                                 std::span<const SelectorDomain> domains,
                                                                 std::span<const std::uint64_t> words) {
    const std::size_t terms = program.closure_terms.size();
    const std::vector<ClosureProofGroup>& groups = program.proofs.groups;
    std::vector<std::uint32_t> group_of(terms, kDirectAbsent);
    for (const ClosureProofGroup& group : groups) {
        const ClosureProofGroupFields& g = group.fields();
        // A group without a runtime term has no closure row to be tied to.
        if (!g.runtime_term) continue;
        if (*g.runtime_term >= terms)
            return fail(direct_lowering_error("closure proof group references an absent runtime term"));
        group_of[*g.runtime_term] = g.id;
    }
    // What each group takes from its lowered row, applied as the bound
    // groups are made (a copy of every group's fields beside the program's
    // and the bound ones would be a third table of them).
    struct Binding {
        std::uint32_t direct_row = kDirectAbsent;
        // Null marks a group that no row has bound; the final loop tests this pointer.
        const Sha256Digest* factor_digest = nullptr;
        const Sha256Digest* selector_digest = nullptr;
    };
    std::vector<Binding> bindings(groups.size());
    // Remembers the terms already met, which exposes a term lowered twice in the loop and a term
    // left out after it.
    std::vector<bool> lowered(terms, false);
    // The closures of one template share one coefficient block and many
    // share a selector domain: each distinct block and domain is digested once.
    std::map<std::pair<std::uint32_t, std::uint32_t>, Sha256Digest> factor_digests;
    std::vector<std::optional<Sha256Digest>> selector_digests(domains.size());
    for (std::size_t index = 0; index < rows.size(); ++index) {
        const std::uint32_t d = CORVESTA_TRY(checked_u32_count("closure row", index));
        LoweredClosureRow& row = rows[index];
        if (row.closure >= terms) return fail(direct_lowering_error("closure draft semantic term ID is out of bounds"));
        if (lowered[row.closure])
            return fail(
                direct_lowering_error(fmt::format("semantic closure term {} lowered more than once", row.closure)));
        lowered[row.closure] = true;
        const std::uint32_t group = group_of[row.closure];
        if (group == kDirectAbsent)
            return fail(direct_lowering_error(fmt::format("semantic closure term {} has no proof group", row.closure)));
        // The group ID is used as an index into `groups` and `bindings`, so it must equal the
        // group's position.
        if (group >= groups.size() || groups[group].fields().id != group)
            return fail(direct_lowering_error("closure proof group ID is not dense"));
        row.row.flags = group;
        // Added in 64 bits, since the sum of two 32-bit values could wrap and pass the range test.
        const std::uint64_t factor_end = std::uint64_t{row.row.component_factor_start} + row.row.component_count;
        if (factor_end > factors.size())
            return fail(direct_lowering_error("closure component-factor range is out of bounds"));
        // Cached by position and length, not by content: equal coefficients stored at two places
        // would be digested twice, with the same result.
        const std::pair<std::uint32_t, std::uint32_t> block{row.row.component_factor_start, row.row.component_count};
        auto factor_digest = factor_digests.find(block);
        if (factor_digest == factor_digests.end()) {
            const Result<Sha256Digest> digest =
                closure_component_factors_digest(factors.subspan(block.first, block.second));
            if (!digest) return fail(direct_lowering_error(digest.error().message));
            factor_digest = factor_digests.emplace(block, *digest).first;
        }
        if (row.row.selector_domain >= domains.size())
            return fail(direct_lowering_error("lowered closure selector domain is absent"));
        const SelectorDomain& domain = domains[row.row.selector_domain];
        // Written as a subtraction so that no sum can overflow; the first half keeps the
        // difference from going below zero. With 10 words, start 8 and count 3 fail because 3
        // exceeds 2.
        if (domain.word_start > words.size() || domain.word_count > words.size() - domain.word_start)
            return fail(direct_lowering_error("lowered closure selector range is out of bounds"));
        std::optional<Sha256Digest>& selector_digest = selector_digests[row.row.selector_domain];
        if (!selector_digest) {
            const Result<Sha256Digest> digest =
                closure_selector_domain_digest(words.subspan(domain.word_start, domain.word_count));
            if (!digest) return fail(direct_lowering_error(digest.error().message));
            selector_digest = *digest;
        }
        // The pointers stay good until the final loop: a std::map does not move its entries on
        // insertion, and selector_digests keeps its size. Changing either container to one that
        // relocates would leave them dangling.
        bindings[group] = {d, &factor_digest->second, &*selector_digest};
    }
    // Together with the duplicate check above, this shows that each semantic term has exactly one
    // direct row.
    for (bool done : lowered)
        if (!done) return fail(direct_lowering_error("not every semantic closure term was lowered to a direct row"));
    std::vector<ClosureProofGroup> out;
    out.reserve(groups.size());
    for (std::size_t g = 0; g < groups.size(); ++g) {
        // The copy lives for one pass, so at most one group's fields exist a third time.
        ClosureProofGroupFields fields = groups[g].fields();
        if (const Binding& b = bindings[g]; b.factor_digest) {
            fields.direct_row = b.direct_row;
            fields.component_factor_digest = *b.factor_digest;
            fields.selector_domain_digest = *b.selector_digest;
        }
        // The changed fields go through create again, and a group it refuses ends the lowering.
        out.push_back(CORVESTA_TRY(ClosureProofGroup::create(fields)));
    }
    return out;
}

// Runs the whole lowering and returns unvalidated parts, the relation outcome and, if `support` is
// given, the helicity split. `spent` is either null or the same object as `program`; in the second
// case tables are emptied right after their last use, so a failure partway leaves a partly emptied
// program behind. A step added here must stand above the release of the tables it reads.
Result<DirectLoweringResult> lower_direct_plan(const RecurrenceProgram& program,
                                               const RecurrenceTemplateCatalog& templates,
                                               const PreparedDirectTemplateCatalog& executors,
                                               const DirectLoweringOptions& options,
                                               const RelationDiscoveryPolicy& policy,
                                               const AllFlowHelicitySupport* support, RecurrenceProgram* spent) {
    if (spent && spent != &program) return fail_internal("spent recurrence program is not the lowered one");
    // Frees a table of the spent program that nothing below reads again.
    const auto release = [&](auto RecurrenceProgram::* table) {
        // Swapping with an empty temporary gives the storage back at once, where clear would keep
        // the capacity.
        if (spent) std::remove_reference_t<decltype(spent->*table)>().swap(spent->*table);
    };
    CORVESTA_TRY(check_direct_lowering_bindings(program, templates, executors, options));
    const RecurrenceTemplateInput& input = templates.input;
    const std::uint32_t external_sources = CORVESTA_TRY(external_source_domain_size(program.currents));
    const std::vector<std::uint32_t> counts = CORVESTA_TRY(current_component_counts(program, input));
    // Fixes the address of each current from the component counts; the row builders below read
    // their bases and widths from this layout.
    const direct_arena::DirectArenaLayout arena = CORVESTA_TRY(build_direct_arena_layout(program, counts));
    SelectorDomainTables selectors = CORVESTA_TRY(compute_selector_domains(program));
    MomentumFormTables forms = CORVESTA_TRY(build_momentum_form_table(program, external_sources));
    // The program's own factors have to be in the table before a row is built, because the row
    // builders report a missing factor as an error and do not add it.
    ExactFactorTable factors = CORVESTA_TRY(seed_exact_factor_table(program));

    const bool union_layout = program.strategy == kAllFlowUnion;
    // Union source rows carry the exact factor one; their variants' factors
    // are interned when the variants are lowered.
    if (union_layout) CORVESTA_TRY(intern_exact_factor(ExactComplexRational::one(), factors));
    const RowLoweringInputs rows_in{input, executors, arena, forms, factors, selectors.per_current};
    std::vector<LoweredSourceRow> sources = CORVESTA_TRY(lower_source_rows(program, rows_in));
    std::vector<LoweredContributionRow> contributions =
        CORVESTA_TRY(lower_contribution_rows(program, rows_in, spent ? &spent->contributions : nullptr));
    // These tables were needed for the contributions and their checks. With `spent` set they are
    // empty from here on, although `program` still refers to them.
    release(&RecurrenceProgram::contributions);
    release(&RecurrenceProgram::parent_momenta);
    release(&RecurrenceProgram::coupling_digests);
    std::vector<LoweredFinalizationRow> finalizations = CORVESTA_TRY(lower_finalization_rows(program, rows_in));
    release(&RecurrenceProgram::finalizations);
    const std::uint16_t stage = CORVESTA_TRY(closure_stage(program));
    ComponentFactorBlockIndex blocks;
    // Closures are lowered after the other kinds, and their coefficient blocks go into the shared
    // factor vector.
    std::vector<LoweredClosureRow> closures =
        CORVESTA_TRY(lower_closure_rows(program, rows_in, selectors.per_closure, stage, factors.factors, blocks));

    const RelationApplicationInputs relation_in{
        program, arena, forms, selectors.per_current, policy, options.schedule_semantic_digest};
    // Stands before the ordering and before row numbers are taken, so rows that it changes cannot
    // upset an index handed out earlier.
    std::optional<RelationDiscoveryOutcome> relations =
        CORVESTA_TRY(apply_relation_evidence(relation_in, contributions, finalizations, factors));

    // An empty result means that the rows keep the ordinary order; the ordering functions below
    // get the optional itself or are skipped.
    const std::optional<FixedHelicityLocality> locality =
        CORVESTA_TRY(compute_fixed_helicity_locality(program, contributions));
    // The sources need their final order now, since the dispatch variants lowered next are made
    // from the ordered rows.
    order_source_rows(sources, locality);
    // Filled just for the all-flow-union layout, so the later tests of union_sources ask for that
    // layout.
    std::optional<UnionSourceTables> union_sources;
    if (union_layout)
        union_sources = CORVESTA_TRY(
            lower_all_flow_union_sources(program, templates, executors, sources, external_sources, factors));
    order_contribution_rows(contributions);
    // Applied on top of the ordinary order, so the two calls cannot be exchanged.
    if (locality) order_rows_by_helicity_locality(contributions, *locality);
    // Works on the sequence of rows, so it has to follow both orderings; moving rows afterwards
    // would make its marks wrong.
    mark_contribution_write_order(contributions);
    order_finalization_rows(finalizations, locality);
    order_closure_rows(closures);
    std::optional<HelicityDispatchSplit> split;
    // The masks are stored by row position, so the three tables must have their final order. It
    // also has to come before take_rows, which empties them.
    if (support)
        split = CORVESTA_TRY(lower_row_helicity_support(contributions, finalizations, closures, program, *support));

    DirectRecurrencePlanParts parts;
    // Uses the final closure order and writes the group IDs into the closure rows before those are
    // copied into the plan.
    parts.closure_proof_groups =
        CORVESTA_TRY(bind_closure_proof_groups(program, closures, factors.factors, selectors.domains, selectors.words));
    if (spent) {
        // A spent program hands over its proof tables without a copy, so two copies do not exist
        // side by side.
        parts.closure_proof_contributions = std::move(spent->proofs.contributions);
        parts.reflection_certificates = std::move(spent->proofs.reflection_certificates);
        parts.three_line_certificates = std::move(spent->proofs.three_line_certificates);
        // The bound groups made above replace these. The candidate-domain certificate is left in
        // place, as it is compared below.
        std::vector<ClosureProofGroup>().swap(spent->proofs.groups);
    } else {
        // A program that is merely read has to keep its proofs, so they are copied.
        parts.closure_proof_contributions = program.proofs.contributions;
        parts.reflection_certificates = program.proofs.reflection_certificates;
        parts.three_line_certificates = program.proofs.three_line_certificates;
    }
    // The certificate is computed afresh from the rows that go into the plan and compared with the
    // program's own, which shows that binding and moving have not changed the candidate domain.
    const ClosureCandidateDomainCertificate domain =
        CORVESTA_TRY(check_closure_candidate_domain(parts.closure_proof_rows()));
    if (domain != program.proofs.candidate_domain)
        return fail(
            direct_lowering_error("closure candidate-domain certificate does not match the lowered proof rows"));
    parts.closure_candidate_domain_count = domain.candidate_count;
    parts.closure_candidate_domain_digest = domain.digest;
    // Taken from the proof rows in `parts`, so it has to follow the binding of the groups.
    parts.closure_proof_semantic_completeness_digest =
        CORVESTA_TRY(closure_proof_digest(parts.closure_proof_rows(), domain));

    // Inverse tables from current to row: sources for currents 5 and 2, in that order, give
    // source_rows[5] = 0 and source_rows[2] = 1. A current without such a row keeps the absent
    // marker.
    std::vector<std::uint32_t> source_rows(program.currents.size(), kDirectAbsent);
    std::vector<std::uint32_t> finalization_rows(program.currents.size(), kDirectAbsent);
    for (std::size_t k = 0; k < sources.size(); ++k)
        source_rows[sources[k].current] = CORVESTA_TRY(checked_u32_count("source row", k));
    for (std::size_t k = 0; k < finalizations.size(); ++k)
        finalization_rows[finalizations[k].current] = CORVESTA_TRY(checked_u32_count("finalization row", k));
    const CurrentRecordInputs record_in{arena, forms, selectors.per_current, source_rows, finalization_rows};
    parts.currents.reserve(program.currents.size());
    // The records stand in the program's order of currents, not in row order; the rows are reached
    // through the inverse tables above.
    for (const ProgramCurrent& current : program.currents)
        parts.currents.push_back(CORVESTA_TRY(lower_current_record(current, record_in)));

    // Stage and executor exist just in the working rows. The groups therefore have to be cut
    // before take_rows, which passes on the plan's part of a row and drops the rest.
    CORVESTA_TRY(build_source_row_groups(sources, parts.row_groups));
    CORVESTA_TRY(build_contribution_row_groups(contributions, parts.row_groups));
    CORVESTA_TRY(build_finalization_row_groups(finalizations, parts.row_groups));
    CORVESTA_TRY(build_closure_row_groups(closures, parts.row_groups));
    sort_row_groups(parts.row_groups);
    // Also reads the ordered closure rows, and so belongs before take_rows.
    parts.amplitude_destinations =
        CORVESTA_TRY(lower_amplitude_destinations(program.destinations, closures, selectors.per_destination));

    FlattenedResolvedHelicities helicities;
    // An all-flow-union program lists no resolved helicities, so they are built from the choices
    // per source slot. The other layouts flatten the program's own list. Both paths end in the
    // same three tables, which are moved into the parts further down.
    if (union_sources) {
        ResolvedHelicityTables product = CORVESTA_TRY(
            build_resolved_helicity_product(union_sources->slot_choices, program.retained_public_helicity_count));
        helicities.records = std::move(product.resolved_helicities);
        helicities.source_state_assignments = std::move(product.source_state_assignments);
        helicities.public_helicities = std::move(product.public_helicities);
        parts.resolved_source_selections = std::move(product.resolved_source_selections);
        // Moves the variant tables out but leaves union_sources itself set, so it can still be
        // tested below.
        parts.source_dispatch_variants = std::move(union_sources->variants);
        parts.source_embeddings = std::move(union_sources->embeddings);
        parts.source_projections = std::move(union_sources->projections);
        TableColumns contracts = CORVESTA_TRY(TableColumns::of(input, RuntimeHelicityContractsTable::name));
        TableColumns variants = CORVESTA_TRY(TableColumns::of(input, RuntimeHelicityVariantsTable::name));
        // Just the sizes of these two catalogue tables are recorded, not their rows.
        parts.runtime_helicity_contracts =
            CORVESTA_TRY(checked_u32_count("runtime-helicity contract", contracts.rows()));
        parts.runtime_helicity_variants = CORVESTA_TRY(checked_u32_count("runtime-helicity variant", variants.rows()));
    } else {
        helicities = CORVESTA_TRY(flatten_resolved_helicities(program.resolved_helicities));
    }
    // Takes the factor table too, so it has to run before that table is moved into the parts.
    LoweredReplayTargets replay = CORVESTA_TRY(lower_replay_targets(program, factors, selectors.per_sector));
    // The current records and row tables are complete, so the largest remaining use of the
    // currents is over; nothing further down reads them.
    release(&RecurrenceProgram::currents);

    TableColumns state_table = CORVESTA_TRY(TableColumns::of(input, CurrentStatesTable::name));
    TableColumns source_table = CORVESTA_TRY(TableColumns::of(input, SourcesTable::name));
    TableColumns parameter_table = CORVESTA_TRY(TableColumns::of(input, ParametersTable::name));
    parts.state_templates = CORVESTA_TRY(checked_u32_count("state template", state_table.rows()));
    parts.source_templates = CORVESTA_TRY(checked_u32_count("source template", source_table.rows()));
    parts.amplitude_destination_count =
        CORVESTA_TRY(checked_u32_count("amplitude destination", program.destinations.size()));
    // An empty catalogue is refused even when no row refers to it.
    if (parts.state_templates == 0 || parts.source_templates == 0 || executors.executor_roles().empty())
        return fail(direct_lowering_error("direct lowering requires nonempty state, source, and executor catalogs"));

    // The program stores the strategy as a bare number, and a number that names no strategy is
    // refused here.
    parts.strategy = CORVESTA_TRY(decode_recurrence_strategy(program.strategy));
    parts.point_tile_size = options.point_tile_size;
    parts.workspace_mib = options.workspace_mib;
    parts.current_arena_components = arena.physical_component_count;
    parts.physical_lc_sectors = program.physical_sector_count;
    // For a union layout the count comes from the product just built, since the program's own list
    // is empty there.
    parts.retained_helicities = union_sources ? helicities.records.size() : program.resolved_helicities.size();
    parts.parameter_values = CORVESTA_TRY(checked_u32_count("parameter template", parameter_table.rows()));
    parts.external_sources = external_sources;
    // Follows the meaning of template_id in the source rows: dispatch domains in the union layout,
    // source templates otherwise.
    parts.source_templates_or_dispatch_domains =
        union_sources ? parts.runtime_helicity_contracts : parts.source_templates;
    parts.direct_executors = CORVESTA_TRY(checked_u32_count("prepared executor", executors.executor_roles().size()));
    parts.semantic_digest = options.schedule_semantic_digest;
    parts.prepared_pack_digest = options.prepared_kernel_pack_digest;
    parts.direct_template_catalog_digest = options.direct_template_catalog_digest;

    // The plan's rows are sized once and each lowered table goes as soon
    // as its rows are taken: grown by doubling, the contribution rows held
    // their old and new storage beside the lowered table at the build's peak.
    const auto take_rows = [](auto& lowered, auto& rows) {
        rows.reserve(lowered.size());
        for (const auto& row : lowered) rows.push_back(row.row);
        // Frees the working table before the next one is taken, so at most one kind of row exists
        // in both forms at a time. The row groups must be finished by then.
        std::remove_reference_t<decltype(lowered)>().swap(lowered);
    };
    take_rows(sources, parts.sources);
    take_rows(contributions, parts.contributions);
    take_rows(finalizations, parts.finalizations);
    take_rows(closures, parts.closures);
    // Moved this late because the current records above still read the forms through record_in.
    parts.momentum_forms = std::move(forms.forms);
    parts.momentum_terms = std::move(forms.terms);
    parts.selector_domains = std::move(selectors.domains);
    parts.selector_words = std::move(selectors.words);
    parts.replay_targets = std::move(replay.targets);
    parts.source_permutations = std::move(replay.source_permutations);
    parts.replay_momentum_signs = std::move(replay.momentum_signs);
    parts.replay_helicity_map = std::move(replay.helicity_map);
    parts.resolved_helicities = std::move(helicities.records);
    parts.source_state_assignments = std::move(helicities.source_state_assignments);
    parts.public_helicities = std::move(helicities.public_helicities);
    // The table is complete just now: source variants, relation evidence, closures and replay
    // targets were all handed it before this point. A step that interns a factor must stand above
    // this line.
    parts.exact_factors = std::move(factors.factors);
    return DirectLoweringResult{std::move(parts), std::move(relations), std::move(split)};
}

// Lowers a program that the caller keeps, so the proofs are copied and no table is freed early.
// The plan's own checks run in from_parts, and their failure is returned like one of the lowering.
Result<std::pair<DirectRecurrencePlan, std::optional<RelationDiscoveryOutcome>>> lower_direct_plan_with_policy(
    const RecurrenceProgram& program, const RecurrenceTemplateCatalog& templates,
    const PreparedDirectTemplateCatalog& executors, const DirectLoweringOptions& options,
    const RelationDiscoveryPolicy& policy) {
    DirectLoweringResult lowered = CORVESTA_TRY(lower_direct_plan(program, templates, executors, options, policy));
    DirectRecurrencePlan plan = CORVESTA_TRY(DirectRecurrencePlan::from_parts(std::move(lowered.parts)));
    return std::pair{std::move(plan), std::move(lowered.relations)};
}

// The caller gives up the program: it is passed as the input and as the spent object at once.
// Whether the call succeeds or fails, its contents should not be read afterwards.
Result<std::pair<DirectRecurrencePlan, std::optional<RelationDiscoveryOutcome>>> lower_direct_plan_with_policy(
    RecurrenceProgram&& program, const RecurrenceTemplateCatalog& templates,
    const PreparedDirectTemplateCatalog& executors, const DirectLoweringOptions& options,
    const RelationDiscoveryPolicy& policy) {
    DirectLoweringResult lowered =
        CORVESTA_TRY(lower_direct_plan(program, templates, executors, options, policy, nullptr, &program));
    DirectRecurrencePlan plan = CORVESTA_TRY(DirectRecurrencePlan::from_parts(std::move(lowered.parts)));
    return std::pair{std::move(plan), std::move(lowered.relations)};
}

namespace {

// The shared body of both lower_helicity_dispatch overloads; they differ in whether `spent` is
// null or the program itself.
Result<std::pair<DirectRecurrencePlan, DirectHelicityDispatch>> lower_helicity_dispatch_of(
    const RecurrenceProgram& program, const RecurrenceTemplateCatalog& templates,
    const PreparedDirectTemplateCatalog& executors, const DirectLoweringOptions& options, RecurrenceProgram* spent) {
    // Projected first, while the program is complete; lowering a spent program empties the tables
    // as it goes.
    const AllFlowHelicitySupport support = CORVESTA_TRY(project_all_flow_helicity_support(program, templates));
    // A default-constructed policy, the same as in lower_direct_plan_with_default_policy. The
    // relation outcome is not passed on from here.
    const RelationDiscoveryPolicy off{};
    DirectLoweringResult lowered =
        CORVESTA_TRY(lower_direct_plan(program, templates, executors, options, off, &support, spent));
    DirectRecurrencePlan plan = CORVESTA_TRY(DirectRecurrencePlan::from_parts(std::move(lowered.parts)));
    // The split is present because `support` was handed to the lowering. It is separate from the
    // parts moved away above, and its masks match the plan's rows by position.
    DirectHelicityDispatch dispatch = CORVESTA_TRY(build_helicity_dispatch(plan, *lowered.helicity_split));
    return std::pair{std::move(plan), std::move(dispatch)};
}

}  // namespace

// Keeps the program intact, at the cost of holding its tables beside the plan's.
Result<std::pair<DirectRecurrencePlan, DirectHelicityDispatch>> lower_helicity_dispatch(
    const RecurrenceProgram& program, const RecurrenceTemplateCatalog& templates,
    const PreparedDirectTemplateCatalog& executors, const DirectLoweringOptions& options) {
    return lower_helicity_dispatch_of(program, templates, executors, options, nullptr);
}

// Consumes the program. A named rvalue reference can be passed by address, which lets the shared
// body see it as input and as spent.
Result<std::pair<DirectRecurrencePlan, DirectHelicityDispatch>> lower_helicity_dispatch(
    RecurrenceProgram&& program, const RecurrenceTemplateCatalog& templates,
    const PreparedDirectTemplateCatalog& executors, const DirectLoweringOptions& options) {
    return lower_helicity_dispatch_of(program, templates, executors, options, &program);
}

Result<DirectRecurrencePlan> lower_direct_plan_with_default_policy(const RecurrenceProgram& program,
                                                                   const RecurrenceTemplateCatalog& templates,
                                                                   const PreparedDirectTemplateCatalog& executors,
                                                                   const DirectLoweringOptions& options) {
    const RelationDiscoveryPolicy policy{};
    auto lowered = CORVESTA_TRY(lower_direct_plan_with_policy(program, templates, executors, options, policy));
    // The relation outcome in the second half of the pair is dropped; a caller that wants it uses
    // lower_direct_plan_with_policy.
    return std::move(lowered.first);
}

}  // namespace corvesta::recurrence
