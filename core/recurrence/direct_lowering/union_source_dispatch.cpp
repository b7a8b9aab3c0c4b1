#include "core/recurrence/direct_lowering/union_source_dispatch.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "core/recurrence/direct_lowering/lowering_driver.hpp"
#include "core/recurrence/input/input_checks.hpp"

namespace corvesta::recurrence {
namespace {

template <class... A>
CorvestaError lowering_error(fmt::format_string<A...> f, A&&... a) {
    return direct_lowering_error(fmt::format(f, std::forward<A>(a)...));
}

// The runtime-helicity tables of the template input, bound once.
struct RuntimeHelicityTables {
    std::span<const std::uint32_t> contract_ids, contract_full_states, variant_ids, variant_contracts, variant_templates,
        variant_states, embedding_variants, embedding_full, embedding_source, embedding_factors, projection_variants,
        projection_source, projection_full, source_ids, source_states, source_bindings;
    std::span<const std::uint32_t> contract_offsets, contract_counts, variant_embedding_offsets,
        variant_embedding_counts, variant_projection_offsets, variant_projection_counts;

    static Result<RuntimeHelicityTables> bind(const RecurrenceTemplateInput& in) {
        RuntimeHelicityTables t;
        const TableColumns c = CORVESTA_TRY(TableColumns::of(in, "runtime_helicity_contracts"));
        t.contract_ids = CORVESTA_TRY(c.u32("id"));
        t.contract_full_states = CORVESTA_TRY(c.u32("full_state_template_id"));
        t.contract_offsets = CORVESTA_TRY(c.u32("variant_offset"));
        t.contract_counts = CORVESTA_TRY(c.u32("variant_count"));
        const TableColumns v = CORVESTA_TRY(TableColumns::of(in, "runtime_helicity_variants"));
        t.variant_ids = CORVESTA_TRY(v.u32("id"));
        t.variant_contracts = CORVESTA_TRY(v.u32("contract_id"));
        t.variant_templates = CORVESTA_TRY(v.u32("source_template_id"));
        t.variant_states = CORVESTA_TRY(v.u32("source_state_template_id"));
        t.variant_embedding_offsets = CORVESTA_TRY(v.u32("embedding_offset"));
        t.variant_embedding_counts = CORVESTA_TRY(v.u32("embedding_count"));
        t.variant_projection_offsets = CORVESTA_TRY(v.u32("projection_offset"));
        t.variant_projection_counts = CORVESTA_TRY(v.u32("projection_count"));
        const TableColumns e = CORVESTA_TRY(TableColumns::of(in, "runtime_helicity_embeddings"));
        t.embedding_variants = CORVESTA_TRY(e.u32("variant_id"));
        t.embedding_full = CORVESTA_TRY(e.u32("full_component"));
        t.embedding_source = CORVESTA_TRY(e.u32("source_component"));
        t.embedding_factors = CORVESTA_TRY(e.u32("factor_id"));
        const TableColumns p = CORVESTA_TRY(TableColumns::of(in, "runtime_helicity_projections"));
        t.projection_variants = CORVESTA_TRY(p.u32("variant_id"));
        t.projection_source = CORVESTA_TRY(p.u32("source_component"));
        t.projection_full = CORVESTA_TRY(p.u32("full_component"));
        const TableColumns s = CORVESTA_TRY(TableColumns::of(in, "sources"));
        t.source_ids = CORVESTA_TRY(s.u32("id"));
        t.source_states = CORVESTA_TRY(s.u32("state_template_id"));
        t.source_bindings = CORVESTA_TRY(s.u32("evaluator_binding_id"));
        return t;
    }

    Result<CheckedRange> embeddings_of(std::size_t v, std::string_view label) const {
        return check_table_range(variant_embedding_offsets[v], variant_embedding_counts[v], embedding_variants.size(),
                                 label);
    }
    Result<CheckedRange> projections_of(std::size_t v, std::string_view label) const {
        return check_table_range(variant_projection_offsets[v], variant_projection_counts[v],
                                 projection_variants.size(), label);
    }
};

// The first variant of [start, end) whose source state is the crossed
// state; every later one must carry the same embedding and projection.
Result<std::size_t> select_crossed_state_embedding(const RuntimeHelicityTables& t, std::uint64_t start,
                                                   std::uint64_t end, std::uint32_t crossed) {
    std::optional<std::size_t> first;
    for (std::uint64_t v = start; v < end; ++v) {
        if (t.variant_states[v] != crossed) continue;
        if (!first) {
            first = v;
            continue;
        }
        const CheckedRange le = CORVESTA_TRY(t.embeddings_of(*first, "left runtime source embeddings"));
        const CheckedRange re = CORVESTA_TRY(t.embeddings_of(v, "right runtime source embeddings"));
        bool same = le.end - le.start == re.end - re.start;
        for (std::uint64_t k = 0; same && k < le.end - le.start; ++k)
            same = t.embedding_full[le.start + k] == t.embedding_full[re.start + k] &&
                   t.embedding_source[le.start + k] == t.embedding_source[re.start + k] &&
                   t.embedding_factors[le.start + k] == t.embedding_factors[re.start + k];
        const CheckedRange lp = CORVESTA_TRY(t.projections_of(*first, "left runtime source projections"));
        const CheckedRange rp = CORVESTA_TRY(t.projections_of(v, "right runtime source projections"));
        same = same && lp.end - lp.start == rp.end - rp.start;
        for (std::uint64_t k = 0; same && k < lp.end - lp.start; ++k)
            same = t.projection_source[lp.start + k] == t.projection_source[rp.start + k] &&
                   t.projection_full[lp.start + k] == t.projection_full[rp.start + k];
        if (!same) return fail(lowering_error("runtime-helicity contract gives crossed state {} incompatible embeddings", crossed));
    }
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
    out.slot_choices.resize(slots);
    std::vector<bool> filled(slots, false);
    for (std::size_t k = 0; k < rows.size(); ++k) {
        const LoweredSourceRow& row = rows[k];
        const ProgramCurrent& current = program.currents[row.current];
        const std::uint32_t id = current.id;
        const RecurrenceSourceBinding& binding = current.key.binding;
        if (current.source_factor)
            return fail(lowering_error("all-flow-union source current {} must take its factor from runtime dispatch", id));
        if (binding.variants.empty()) return fail(lowering_error("all-flow-union source current {} has no runtime variants", id));
        const std::uint32_t contract = binding.dispatch_domain;
        if (contract >= t.contract_ids.size())
            return fail(lowering_error("source current {} references absent runtime-helicity contract {}", id, contract));
        if (t.contract_ids[contract] != contract)
            return fail(lowering_error("runtime-helicity contract {} has noncanonical ID {}", contract, t.contract_ids[contract]));
        if (t.contract_full_states[contract] != current.key.current_state)
            return fail(lowering_error("source current {} state does not match runtime-helicity contract {}", id, contract));
        const CheckedRange range = CORVESTA_TRY(check_table_range(t.contract_offsets[contract], t.contract_counts[contract],
                                                                  t.variant_ids.size(), "runtime-helicity contract variants"));
        const std::uint32_t slot = row.row.slot;
        if (slot >= slots) return fail(lowering_error("source slot {} is out of range", slot));
        if (filled[slot]) return fail(lowering_error("all-flow-union source slot {} has more than one dispatch current", slot));
        filled[slot] = true;
        const std::uint32_t source_row = CORVESTA_TRY(checked_u32_count("source row", k));
        for (const RuntimeSourceVariant& rv : binding.variants) {
            const std::uint32_t vid = rv.runtime_helicity_variant_id;
            if (!std::ranges::binary_search(binding.source_template_ids, rv.source_template_id))
                return fail(lowering_error(
                    "source current {} runtime variant {} is absent from its advertised source-template catalog", id, vid));
            if (vid < range.start || vid >= range.end)
                return fail(lowering_error("source current {} runtime variant {} is outside contract {}", id, vid, contract));
            if (vid >= t.variant_ids.size()) return fail(direct_lowering_error("runtime-helicity variant is absent"));
            if (t.variant_ids[vid] != vid || t.variant_contracts[vid] != contract ||
                t.variant_templates[vid] != rv.source_template_id || t.variant_states[vid] != rv.source_state_template_id)
                return fail(lowering_error("source current {} runtime variant {} disagrees with its prepared contract", id, vid));
            const std::uint32_t source = rv.source_template_id;
            if (source >= t.source_ids.size()) return fail(direct_lowering_error("runtime source template is absent"));
            if (t.source_ids[source] != source || t.source_states[source] != rv.source_state_template_id)
                return fail(lowering_error("runtime source template {} has a stale state contract", source));
            CORVESTA_TRY(state_template_dimension(input, rv.effective_state_template_id));
            const std::uint32_t evaluator =
                CORVESTA_TRY(evaluator_binding_for_role(input, t.source_bindings[source], DirectExecutorRole::Source,
                                                        "runtime source"));
            const std::uint32_t executor =
                CORVESTA_TRY(executors.executor_for_binding(DirectExecutorRole::Source, evaluator)).direct_executor_id;
            const std::size_t chosen =
                CORVESTA_TRY(select_crossed_state_embedding(t, range.start, range.end, rv.effective_state_template_id));
            SourceDispatchVariant d;
            d.embedding_start = out.embeddings.size();
            d.projection_start = out.projections.size();
            const CheckedRange e = CORVESTA_TRY(t.embeddings_of(chosen, "runtime source embeddings"));
            for (std::uint64_t j = e.start; j < e.end; ++j) {
                if (t.embedding_variants[j] != t.variant_ids[chosen])
                    return fail(lowering_error("runtime variant {} owns a stale embedding row", t.variant_ids[chosen]));
                const std::uint32_t f = t.embedding_factors[j];
                if (f >= shared.exact_factors.size()) return fail(lowering_error("template exact factor {} is absent", f));
                const std::uint32_t factor = CORVESTA_TRY(intern_exact_factor(shared.exact_factors[f], factors));
                out.embeddings.push_back({t.embedding_full[j], t.embedding_source[j], factor});
            }
            const CheckedRange p = CORVESTA_TRY(t.projections_of(chosen, "runtime source projections"));
            for (std::uint64_t j = p.start; j < p.end; ++j) {
                if (t.projection_variants[j] != t.variant_ids[chosen])
                    return fail(lowering_error("runtime variant {} owns a stale projection row", t.variant_ids[chosen]));
                out.projections.push_back({t.projection_source[j], t.projection_full[j]});
            }
            const std::uint32_t index = CORVESTA_TRY(checked_u32_count("lowered source dispatch variant", out.variants.size()));
            d.source_row = source_row;
            d.domain = contract;
            d.runtime_variant = vid;
            d.source_state_index = rv.process_source_state;
            d.source_template = source;
            d.source_state = rv.source_state_template_id;
            d.crossed_state = rv.effective_state_template_id;
            d.crossed_spin_state = rv.spin_class;
            d.direct_executor = executor;
            d.crossing_factor = CORVESTA_TRY(intern_exact_factor(rv.crossing_factor, factors));
            d.embedding_count = CORVESTA_TRY(checked_u32_count("runtime source embedding", e.end - e.start));
            d.projection_count = CORVESTA_TRY(checked_u32_count("runtime source projection", p.end - p.start));
            out.variants.push_back(d);
            out.slot_choices[slot].push_back({rv.process_source_state, rv.public_helicity, index});
        }
        std::ranges::stable_sort(out.slot_choices[slot], {}, &SourceChoice::source_state_index);
        for (std::size_t i = 1; i < out.slot_choices[slot].size(); ++i)
            if (out.slot_choices[slot][i].source_state_index == out.slot_choices[slot][i - 1].source_state_index)
                return fail(lowering_error("all-flow-union source slot {} repeats a source-state variant", slot));
    }
    return out;
}

}  // namespace corvesta::recurrence
