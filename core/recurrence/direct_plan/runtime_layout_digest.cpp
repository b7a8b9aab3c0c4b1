// The runtime-layout digest absorbs the fields in its own order, which
// differs from the stored form for currents (stage after momentum form) and
// replay targets (helicity-map start before permutation count), and never
// absorbs reserved fields.
#include "core/recurrence/direct_plan/direct_plan.hpp"

namespace corvesta {

Result<Sha256Digest> compute_runtime_layout_digest(const DirectRecurrencePlanParts& p) {
    SemanticDigestWriter w("pyvorantel-recurrence-runtime-layout-v2");
    w.u32(static_cast<std::uint32_t>(p.strategy));
    w.digest(p.semantic_digest);
    w.digest(p.prepared_pack_digest);
    w.digest(p.direct_template_catalog_digest);
    for (const std::uint32_t v : {p.point_tile_size, p.workspace_mib, p.current_arena_components, p.physical_lc_sectors,
                                  p.amplitude_destination_count, p.parameter_values, p.external_sources, p.state_templates,
                                  p.source_templates, p.source_templates_or_dispatch_domains, p.runtime_helicity_contracts,
                                  p.runtime_helicity_variants, p.direct_executors})
        w.u32(v);
    w.u64(p.retained_helicities);

    w.u64(p.currents.size());
    for (const auto& c : p.currents) {
        w.u32(c.semantic_id);
        w.u16(static_cast<std::uint16_t>(c.node_kind));
        w.u32(c.state_template);
        w.u32(c.component_base);
        w.u16(c.component_count);
        w.u32(c.momentum_form);
        w.u16(c.stage);
        w.u32(c.selector_domain);
        w.u32(c.first_use);
        w.u32(c.last_use);
        w.u32(c.source_row);
        w.u32(c.finalization_row);
    }
    w.u64(p.sources.size());
    for (const auto& s : p.sources) {
        w.u32(s.slot);
        w.u32(s.destination);
        w.u32(s.momentum_form);
        w.u32(s.template_id);
        w.i32(s.spin_state);
        w.u32(s.exact_factor);
        w.u32(s.selector_domain);
    }
    w.u64(p.contributions.size());
    for (const auto& c : p.contributions) {
        for (const std::uint32_t v : {c.parent0, c.parent1, c.momentum0, c.momentum1, c.destination, c.exact_factor,
                                      c.selector_domain, c.flags})
            w.u32(v);
    }
    w.u64(p.finalizations.size());
    for (const auto& f : p.finalizations) {
        w.u32(f.component_base);
        w.u16(f.component_count);
        w.u32(f.momentum_form);
        w.u32(f.exact_factor);
        w.u32(f.selector_domain);
        w.u32(f.flags);
    }
    w.u64(p.closures.size());
    for (const auto& c : p.closures) {
        for (const std::uint32_t v : {c.parent0, c.parent1, c.momentum0, c.momentum1, c.destination, c.exact_factor,
                                      c.component_factor_start})
            w.u32(v);
        w.u16(c.component_count);
        w.u32(c.selector_domain);
        w.u32(c.flags);
    }
    w.u64(p.row_groups.size());
    for (const auto& g : p.row_groups) {
        w.u16(g.stage);
        w.u16(static_cast<std::uint16_t>(g.role));
        w.u16(static_cast<std::uint16_t>(g.operation));
        w.u32(g.executor);
        w.u64(g.row_start);
        w.u32(g.row_count);
    }
    w.u64(p.momentum_forms.size());
    for (const auto& m : p.momentum_forms) {
        w.u64(m.term_start);
        w.u32(m.term_count);
    }
    w.u64(p.momentum_terms.size());
    for (const auto& t : p.momentum_terms) {
        w.u32(t.source);
        w.i32(t.coefficient);
    }
    w.u64(p.selector_domains.size());
    for (const auto& d : p.selector_domains) {
        w.u64(d.word_start);
        w.u32(d.word_count);
    }
    w.u64(p.selector_words.size());
    for (const auto word : p.selector_words) w.u64(word);
    w.u64(p.replay_targets.size());
    for (const auto& t : p.replay_targets) {
        w.u32(t.public_flow);
        w.u32(t.representative);
        w.u64(t.permutation_start);
        w.u64(t.helicity_map_start);
        w.u32(t.permutation_count);
        w.u32(t.helicity_map_count);
        w.u32(t.phase_factor);
        w.u32(t.multiplicity);
        w.u32(t.selector_domain);
    }
    w.u64(p.source_permutations.size());
    for (const auto v : p.source_permutations) w.u32(v);
    w.u64(p.replay_momentum_signs.size());
    for (const auto v : p.replay_momentum_signs) w.i32(v);
    w.u64(p.replay_helicity_map.size());
    for (const auto v : p.replay_helicity_map) w.u32(v);
    w.u64(p.amplitude_destinations.size());
    for (const auto& d : p.amplitude_destinations) {
        w.u64(d.closure_start);
        w.u32(d.id);
        w.u32(d.sector);
        w.u32(d.helicity);
        w.u32(d.closure_count);
        w.u32(d.selector_domain);
    }
    w.u64(p.resolved_helicities.size());
    for (const auto& h : p.resolved_helicities) {
        w.u64(h.source_state_start);
        w.u64(h.source_selection_start);
        w.u64(h.public_value_start);
        for (const std::uint32_t v : {h.id, h.source_state_count, h.source_selection_count, h.public_value_count,
                                      h.selector_domain})
            w.u32(v);
    }
    w.u64(p.source_state_assignments.size());
    for (const auto& a : p.source_state_assignments) {
        w.u32(a.source_slot);
        w.u32(a.index);
    }
    w.u64(p.source_dispatch_variants.size());
    for (const auto& v : p.source_dispatch_variants) {
        w.u64(v.embedding_start);
        w.u64(v.projection_start);
        for (const std::uint32_t x : {v.source_row, v.domain, v.runtime_variant, v.source_state_index, v.source_template,
                                      v.source_state, v.crossed_state})
            w.u32(x);
        w.i32(v.crossed_spin_state);
        for (const std::uint32_t x : {v.direct_executor, v.crossing_factor, v.embedding_count, v.projection_count}) w.u32(x);
    }
    w.u64(p.source_embeddings.size());
    for (const auto& e : p.source_embeddings) {
        w.u32(e.full_component);
        w.u32(e.source_component);
        w.u32(e.factor);
    }
    w.u64(p.source_projections.size());
    for (const auto& pr : p.source_projections) {
        w.u32(pr.source_component);
        w.u32(pr.full_component);
    }
    w.u64(p.resolved_source_selections.size());
    for (const auto& s : p.resolved_source_selections) {
        w.u32(s.slot);
        w.u32(s.variant);
    }
    w.u64(p.public_helicities.size());
    for (const auto v : p.public_helicities) w.i32(v);
    w.u64(p.exact_factors.size());
    for (const auto& f : p.exact_factors) w.factor(f);
    w.digest(p.closure_proof_semantic_completeness_digest);
    return w.finish();
}

}  // namespace corvesta
