/*
 * Turns the source rows of an all-flow-union program into runtime dispatch variants, and lists for
 * each external slot the choices it offers. Each row's current names a runtime-helicity contract,
 * a range of variants in the template input, and each variant of its binding is checked against
 * that contract before it is lowered. Embeddings, projections and variants go into flat tables
 * that refer to each other by offset and index, so entries must be appended in step. Exact factors
 * are interned into the caller's table, which may already have grown when an error is returned.
 */
#include "core/recurrence/direct_lowering/union_source_dispatch.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "core/recurrence/direct_lowering/lowering_driver.hpp"
#include "core/recurrence/input/input_checks.hpp"

namespace corvesta::recurrence {
namespace {

// The format string is checked against its arguments at compile time, and each message goes
// through direct_lowering_error like the fixed ones.
template <class... A>
CorvestaError lowering_error(fmt::format_string<A...> f, A&&... a) {
    return direct_lowering_error(fmt::format(f, std::forward<A>(a)...));
}

// The runtime-helicity tables of the template input, bound once.
struct RuntimeHelicityTables {
    // The columns of a table are parallel: one index reads the same row in each of them.
    RuntimeHelicityContractsTable contracts;
    RuntimeHelicityVariantsTable variants;
    RuntimeHelicityEmbeddingsTable embeddings;
    RuntimeHelicityProjectionsTable projections;
    SourcesTable sources;

    // Each table is looked up by name and only the listed columns are bound, so code that needs
    // another column has to add it here. The first error ends the binding.
    static Result<RuntimeHelicityTables> bind(const RecurrenceTemplateInput& in) {
        RuntimeHelicityTables t;
        using C = RuntimeHelicityContractsTable;
        using V = RuntimeHelicityVariantsTable;
        using E = RuntimeHelicityEmbeddingsTable;
        using P = RuntimeHelicityProjectionsTable;
        using S = SourcesTable;
        t.contracts =
            CORVESTA_TRY(CORVESTA_TRY(TableColumns::of(in, C::name))
                             .columns<C>(&C::id, &C::full_state_template_id, &C::variant_offset, &C::variant_count));
        t.variants = CORVESTA_TRY(CORVESTA_TRY(TableColumns::of(in, V::name))
                                      .columns<V>(&V::id, &V::contract_id, &V::source_template_id,
                                                  &V::source_state_template_id, &V::embedding_offset,
                                                  &V::embedding_count, &V::projection_offset, &V::projection_count));
        t.embeddings =
            CORVESTA_TRY(CORVESTA_TRY(TableColumns::of(in, E::name))
                             .columns<E>(&E::variant_id, &E::full_component, &E::source_component, &E::factor_id));
        t.projections = CORVESTA_TRY(CORVESTA_TRY(TableColumns::of(in, P::name))
                                         .columns<P>(&P::variant_id, &P::source_component, &P::full_component));
        t.sources = CORVESTA_TRY(CORVESTA_TRY(TableColumns::of(in, S::name))
                                     .columns<S>(&S::id, &S::state_template_id, &S::evaluator_binding_id));
        return t;
    }

    // Variant v owns a slice of the embedding table given by offset and count. The slice is
    // checked against the table length, but v itself must already be a valid row.
    Result<CheckedRange> embeddings_of(std::size_t v, std::string_view label) const {
        return check_table_range(variants.embedding_offset[v], variants.embedding_count[v],
                                 embeddings.variant_id.size(), label);
    }
    // Same scheme as for embeddings, with the projection columns and the projection table's
    // length.
    Result<CheckedRange> projections_of(std::size_t v, std::string_view label) const {
        return check_table_range(variants.projection_offset[v], variants.projection_count[v],
                                 projections.variant_id.size(), label);
    }
};

// The first variant of [start, end) whose source state is the crossed
// state; every later one must carry the same embedding and projection.
Result<std::size_t> select_crossed_state_embedding(const RuntimeHelicityTables& t, std::uint64_t start,
                                                   std::uint64_t end, std::uint32_t crossed) {
    // The result is a position in the variants table, not an offset into the contract's range.
    std::optional<std::size_t> first;
    for (std::uint64_t v = start; v < end; ++v) {
        if (t.variants.source_state_template_id[v] != crossed) continue;
        if (!first) {
            first = v;
            continue;
        }
        // Later matches are compared with the first one, not with their neighbour; as equality
        // carries over, all matches then agree with each other.
        const CheckedRange le = CORVESTA_TRY(t.embeddings_of(*first, "left runtime source embeddings"));
        const CheckedRange re = CORVESTA_TRY(t.embeddings_of(v, "right runtime source embeddings"));
        // The lengths are compared first, so the loop does not read past the shorter slice.
        bool same = le.end - le.start == re.end - re.start;
        // Rows are compared position by position, so the same entries in another order count as
        // different. Factors are compared by ID, not by value.
        for (std::uint64_t k = 0; same && k < le.end - le.start; ++k)
            same = t.embeddings.full_component[le.start + k] == t.embeddings.full_component[re.start + k] &&
                   t.embeddings.source_component[le.start + k] == t.embeddings.source_component[re.start + k] &&
                   t.embeddings.factor_id[le.start + k] == t.embeddings.factor_id[re.start + k];
        const CheckedRange lp = CORVESTA_TRY(t.projections_of(*first, "left runtime source projections"));
        const CheckedRange rp = CORVESTA_TRY(t.projections_of(v, "right runtime source projections"));
        same = same && lp.end - lp.start == rp.end - rp.start;
        for (std::uint64_t k = 0; same && k < lp.end - lp.start; ++k)
            same = t.projections.source_component[lp.start + k] == t.projections.source_component[rp.start + k] &&
                   t.projections.full_component[lp.start + k] == t.projections.full_component[rp.start + k];
        if (!same)
            return fail(
                lowering_error("runtime-helicity contract gives crossed state {} incompatible embeddings", crossed));
    }
    // A contract may lack the crossed state altogether, and an empty range ends here too.
    if (!first) return fail(lowering_error("runtime-helicity contract has no embedding for crossed state {}", crossed));
    return *first;
}

}  // namespace

Result<UnionSourceTables> lower_all_flow_union_sources(const RecurrenceProgram& program,
                                                       const RecurrenceTemplateCatalog& catalog,
                                                       const PreparedDirectTemplateCatalog& executors,
                                                       std::span<const LoweredSourceRow> rows, std::uint32_t slots,
                                                       ExactFactorTable& factors) {
    const RecurrenceTemplateInput& input = catalog.input;
    const RuntimeHelicityTables t = CORVESTA_TRY(RuntimeHelicityTables::bind(input));
    const TemplateCatalogues shared = CORVESTA_TRY(read_template_catalogs(input));
    UnionSourceTables out;
    // Each slot starts with an empty list, and a slot that no row names keeps it; this function
    // does not report such a slot.
    out.slot_choices.resize(slots);
    std::vector<bool> filled(slots, false);
    for (std::size_t k = 0; k < rows.size(); ++k) {
        const LoweredSourceRow& row = rows[k];
        // The row's current is used as an index without a check, so the rows must have been built
        // from this same program.
        const ProgramCurrent& current = program.currents[row.current];
        const std::uint32_t id = current.id;
        const RecurrenceSourceBinding& binding = current.key.binding;
        // A fixed factor on the current would compete with the factors each variant brings, namely
        // its crossing factor and those of its embeddings.
        if (current.source_factor)
            return fail(
                lowering_error("all-flow-union source current {} must take its factor from runtime dispatch", id));
        if (binding.variants.empty())
            return fail(lowering_error("all-flow-union source current {} has no runtime variants", id));
        // The dispatch domain is used directly as a row index into the contracts table.
        const std::uint32_t contract = binding.dispatch_domain;
        if (contract >= t.contracts.id.size())
            return fail(
                lowering_error("source current {} references absent runtime-helicity contract {}", id, contract));
        // IDs must equal row positions. The code below depends on this when it uses IDs as
        // indexes, and the variant and source tables get the same test.
        if (t.contracts.id[contract] != contract)
            return fail(lowering_error("runtime-helicity contract {} has noncanonical ID {}", contract,
                                       t.contracts.id[contract]));
        // The contract must describe the same state as the current, or its embeddings would be
        // written for other components.
        if (t.contracts.full_state_template_id[contract] != current.key.current_state)
            return fail(
                lowering_error("source current {} state does not match runtime-helicity contract {}", id, contract));
        const CheckedRange range =
            CORVESTA_TRY(check_table_range(t.contracts.variant_offset[contract], t.contracts.variant_count[contract],
                                           t.variants.id.size(), "runtime-helicity contract variants"));
        const std::uint32_t slot = row.row.slot;
        if (slot >= slots) return fail(lowering_error("source slot {} is out of range", slot));
        // One current per slot carries all the choices of that slot, so a second row for it is an
        // error even if its variants differ.
        if (filled[slot])
            return fail(lowering_error("all-flow-union source slot {} has more than one dispatch current", slot));
        filled[slot] = true;
        // The position in `rows` is what the variants store as their source row, so the rows must
        // not be reordered after this call.
        const std::uint32_t source_row = CORVESTA_TRY(checked_u32_count("source row", k));
        for (const RuntimeSourceVariant& rv : binding.variants) {
            const std::uint32_t vid = rv.runtime_helicity_variant_id;
            // The binary search is valid only if the binding's source template IDs are in
            // ascending order.
            if (!std::ranges::binary_search(binding.source_template_ids, rv.source_template_id))
                return fail(lowering_error(
                    "source current {} runtime variant {} is absent from its advertised source-template catalog", id,
                    vid));
            // Variant IDs count over the whole table, not within the contract. A contract with
            // offset 6 and count 3 accepts 6, 7 and 8.
            if (vid < range.start || vid >= range.end)
                return fail(
                    lowering_error("source current {} runtime variant {} is outside contract {}", id, vid, contract));
            if (vid >= t.variants.id.size()) return fail(direct_lowering_error("runtime-helicity variant is absent"));
            // The binding repeats what the variants table says, and every repeated field has to
            // agree. A mismatch means that the program and the template input do not belong
            // together.
            if (t.variants.id[vid] != vid || t.variants.contract_id[vid] != contract ||
                t.variants.source_template_id[vid] != rv.source_template_id ||
                t.variants.source_state_template_id[vid] != rv.source_state_template_id)
                return fail(lowering_error("source current {} runtime variant {} disagrees with its prepared contract",
                                           id, vid));
            const std::uint32_t source = rv.source_template_id;
            if (source >= t.sources.id.size()) return fail(direct_lowering_error("runtime source template is absent"));
            // The source template must have the same state as the variant, since the variant's
            // source components refer to that state.
            if (t.sources.id[source] != source || t.sources.state_template_id[source] != rv.source_state_template_id)
                return fail(lowering_error("runtime source template {} has a stale state contract", source));
            // Called only for its check: the dimension is dropped, but an error for the effective
            // state stops the lowering.
            CORVESTA_TRY(state_template_dimension(input, rv.effective_state_template_id));
            // The executor is found in two steps: the source template's evaluator binding is
            // resolved for the source role, then looked up among the prepared executors.
            const std::uint32_t evaluator = CORVESTA_TRY(evaluator_binding_for_role(
                input, t.sources.evaluator_binding_id[source], DirectExecutorRole::Source, "runtime source"));
            const std::uint32_t executor =
                CORVESTA_TRY(executors.executor_for_binding(DirectExecutorRole::Source, evaluator)).direct_executor_id;
            // The embedding comes from the contract's variant whose source state is the effective
            // state, which need not be `vid`. If variant 6 has source state 1 but effective state
            // 2, and variant 7 has source state 2, the rows of 7 are used.
            const std::size_t chosen =
                CORVESTA_TRY(select_crossed_state_embedding(t, range.start, range.end, rv.effective_state_template_id));
            SourceDispatchVariant d;
            // Both offsets must be taken before this variant's rows are appended, as they mark
            // where its slices begin.
            d.embedding_start = out.embeddings.size();
            d.projection_start = out.projections.size();
            const CheckedRange e = CORVESTA_TRY(t.embeddings_of(chosen, "runtime source embeddings"));
            for (std::uint64_t j = e.start; j < e.end; ++j) {
                // Each row names its owner, so a slice that runs into another variant's rows is
                // caught here.
                if (t.embeddings.variant_id[j] != t.variants.id[chosen])
                    return fail(lowering_error("runtime variant {} owns a stale embedding row", t.variants.id[chosen]));
                const std::uint32_t f = t.embeddings.factor_id[j];
                if (f >= shared.exact_factors.size())
                    return fail(lowering_error("template exact factor {} is absent", f));
                // Template factor IDs and lowered factor IDs are separate numberings. The value is
                // looked up in the template's list and interned, and only the new ID is stored.
                const std::uint32_t factor = CORVESTA_TRY(intern_exact_factor(shared.exact_factors[f], factors));
                out.embeddings.push_back({t.embeddings.full_component[j], t.embeddings.source_component[j], factor});
            }
            // Projections come from the same chosen variant as the embeddings, so the two describe
            // one mapping between source and full components.
            const CheckedRange p = CORVESTA_TRY(t.projections_of(chosen, "runtime source projections"));
            for (std::uint64_t j = p.start; j < p.end; ++j) {
                if (t.projections.variant_id[j] != t.variants.id[chosen])
                    return fail(
                        lowering_error("runtime variant {} owns a stale projection row", t.variants.id[chosen]));
                out.projections.push_back({t.projections.source_component[j], t.projections.full_component[j]});
            }
            // The index is taken before the push, so it is the position this variant is about to
            // get.
            const std::uint32_t index =
                CORVESTA_TRY(checked_u32_count("lowered source dispatch variant", out.variants.size()));
            d.source_row = source_row;
            d.domain = contract;
            // This records the variant the binding asked for, while the slices may come from the
            // chosen one; the two IDs must not be mixed up.
            d.runtime_variant = vid;
            d.source_state_index = rv.process_source_state;
            d.source_template = source;
            d.source_state = rv.source_state_template_id;
            d.crossed_state = rv.effective_state_template_id;
            d.crossed_spin_state = rv.spin_class;
            d.direct_executor = executor;
            // The crossing factor is interned into the same table as the embedding factors, so
            // equal values can share an entry.
            d.crossing_factor = CORVESTA_TRY(intern_exact_factor(rv.crossing_factor, factors));
            d.embedding_count = CORVESTA_TRY(checked_u32_count("runtime source embedding", e.end - e.start));
            d.projection_count = CORVESTA_TRY(checked_u32_count("runtime source projection", p.end - p.start));
            out.variants.push_back(d);
            // The choice ties the process source state and public helicity to the variant's index,
            // which is how a slot's choice leads back to its dispatch data.
            out.slot_choices[slot].push_back({rv.process_source_state, rv.public_helicity, index});
        }
        // The product over slots expects each list sorted by source state, and the duplicate test
        // below needs equal states to be adjacent.
        std::ranges::stable_sort(out.slot_choices[slot], {}, &SourceChoice::source_state_index);
        // States 4, 1, 4 sort to 1, 4, 4 and fail at the last pair. Starting at 1 leaves a list of
        // one choice without a comparison.
        for (std::size_t i = 1; i < out.slot_choices[slot].size(); ++i)
            if (out.slot_choices[slot][i].source_state_index == out.slot_choices[slot][i - 1].source_state_index)
                return fail(lowering_error("all-flow-union source slot {} repeats a source-state variant", slot));
    }
    return out;
}

}  // namespace corvesta::recurrence
