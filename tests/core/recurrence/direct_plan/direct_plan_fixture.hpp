// Small complete direct plans for the tests: every table the strategy allows
// holds rows, and the closure-proof rows carry a reflection and a three-line
// certificate, so that the codec, the validation and the digests all have
// something to check.  The proof digests are computed with the proof
// functions; everything else is written out by hand.
#pragma once

#include <string_view>

#include "core/foundations/digest.hpp"
#include "core/recurrence/closure_proof/closure_proof.hpp"
#include "core/recurrence/direct_plan/direct_plan.hpp"

namespace corvesta::test {

inline Sha256Digest named_digest(std::string_view name) { return sha256(name); }

inline ExactComplexRational factor(Int128 rn, Int128 rd, Int128 in = 0, Int128 id = 1) {
    return {ExactRational{rn, rd}, ExactRational{in, id}};
}

inline ReflectionCertificate fixture_reflection() {
    return *ReflectionCertificate::create(0, named_digest("orbit"), named_digest("reciprocal"), {1, 0}, factor(-1, 1),
                                          false, 2, 1, named_digest("reflection proof"));
}

inline ThreeLineTraversalCertificate fixture_three_line(std::uint32_t sector) {
    ThreeLineTraversalFields f;
    f.sector = sector;
    f.kind = ThreeLineTraversalKind::Partner;
    f.sink_block = 2;
    f.reference_block_order = {0, 1, 2};
    f.witness_block_order = {1, 0, 2};
    f.block_permutation = {1, 0, 2};
    f.reference_source_order = {4, 7, 2};
    f.witness_source_order = {7, 4, 2};
    f.source_position_permutation = {1, 0, 2};
    f.closure_anchor_source_slot = 2;
    f.pairing_rule = 5;
    const Sha256Digest digest = *three_line_traversal_digest(f);
    return *ThreeLineTraversalCertificate::create(0, std::move(f), digest);
}

// One closure contribution: parents c2 and c0 at runtime, factor 1/2 with
// multiplicity 2, so its group sums to exactly 1.
inline ClosureProofContributionFields fixture_contribution_fields() {
    ClosureProofContributionFields c;
    c.id = 0;
    c.target_sector = 0;
    c.target_destination = 0;
    c.target_helicity = 0;
    c.template_id = 3;
    c.template_semantic_digest = named_digest("closure template");
    c.quantum_flow = std::nullopt;
    c.builder_parent_ids = {5, 6};
    c.runtime_parent_ids = {2, 0};
    c.parent_semantic_digests = {named_digest("parent semantic 0"), named_digest("parent semantic 1")};
    c.parent_color_digests = {named_digest("parent color 0"), named_digest("parent color 1")};
    c.construction_parent_permutation = {0, 1};
    c.reconstruction_parent_permutation = {1, 0};
    c.evaluator_parent_permutation = {0, 1};
    c.color_witness_term = 4;
    c.color_witness_proof_digest = named_digest("color witness");
    c.three_line_certificate = 0;
    c.pairing_certificates = {3, 1};
    c.reflection_certificate = 0;
    c.factor = factor(1, 2);
    c.multiplicity = 2;
    return c;
}

// Recomputes the proof group's digests and the plan's closure-proof digests
// from the rows and tables of `p`.
inline void seal_closure_proof(DirectRecurrencePlanParts& p) {
    for (auto& group : p.closure_proof_groups) {
        ClosureProofGroupFields g = group.fields();
        if (g.direct_row && *g.direct_row < p.closures.size()) {
            const DirectClosureRow& c = p.closures[*g.direct_row];
            g.component_factor_digest = *closure_component_factors_digest(
                std::span(p.exact_factors).subspan(c.component_factor_start, c.component_count));
            const SelectorDomain& d = p.selector_domains[c.selector_domain];
            g.selector_domain_digest =
                *closure_selector_domain_digest(std::span(p.selector_words).subspan(d.word_start, d.word_count));
            g.candidate_selector_digest = g.selector_domain_digest;
        }
        group = *ClosureProofGroup::create(g);
    }
    const ClosureProofRowsView rows = p.closure_proof_rows();
    const ClosureCandidateDomainCertificate domain = *check_closure_candidate_domain(rows);
    p.closure_candidate_domain_count = domain.candidate_count;
    p.closure_candidate_domain_digest = domain.digest;
    p.closure_proof_semantic_completeness_digest = *closure_proof_digest(rows);
}

// Topology replay of two external sources: two source currents, one
// propagated current with one contribution and one finalization, one closure
// into one amplitude destination of one resolved helicity, one replay target.
inline DirectRecurrencePlanParts topology_replay_parts() {
    DirectRecurrencePlanParts p;
    p.strategy = RecurrenceStrategy::TopologyReplay;
    p.point_tile_size = 64;
    p.workspace_mib = 64;
    p.current_arena_components = 12;
    p.physical_lc_sectors = 1;
    p.retained_helicities = 1;
    p.amplitude_destination_count = 1;
    p.parameter_values = 3;
    p.external_sources = 2;
    p.state_templates = 2;
    p.source_templates = 1;
    p.source_templates_or_dispatch_domains = 1;
    p.runtime_helicity_contracts = 0;
    p.runtime_helicity_variants = 0;
    p.direct_executors = 4;
    p.semantic_digest = named_digest("semantic");
    p.prepared_pack_digest = named_digest("prepared pack");
    p.direct_template_catalog_digest = named_digest("direct-template catalog");

    p.currents = {
        {0, DirectNodeKind::Source, 0, 0, 0, 4, 0, 0, 0, 2, 0, kDirectAbsent},
        {1, DirectNodeKind::Source, 0, 0, 4, 4, 1, 0, 0, 1, 1, kDirectAbsent},
        {2, DirectNodeKind::Propagated, 1, 1, 8, 4, 2, 0, 1, 2, kDirectAbsent, 0},
    };
    p.sources = {{0, 0, 0, 0, -1, 0, 0}, {1, 4, 1, 0, 1, 0, 0}};
    p.contributions = {{0, 4, 0, 1, 8, 2, 0, 0}};
    p.finalizations = {{8, 4, 2, 0, 0, 7}};
    p.closures = {{8, 0, 2, 0, 0, 0, 1, 2, 0, 0}};
    p.row_groups = {
        {0, DirectExecutorRole::Source, DestinationOperation::Initialize, 0, 0, 2},
        {1, DirectExecutorRole::Contribution, DestinationOperation::Add, 1, 0, 1},
        {1, DirectExecutorRole::Finalization, DestinationOperation::FinalizeInPlace, 2, 0, 1},
        {1, DirectExecutorRole::Closure, DestinationOperation::ClosureAdd, 3, 0, 1},
    };
    p.momentum_forms = {{0, 1}, {1, 1}, {2, 2}};
    p.momentum_terms = {{0, 1}, {1, 1}, {0, 1}, {1, -1}};
    p.selector_domains = {{0, 1}};
    p.selector_words = {~std::uint64_t{0}};
    p.replay_targets = {{0, 0, 0, 2, 0, 1, 0, 1, 0}};
    p.source_permutations = {1, 0};
    p.replay_momentum_signs = {1, -1};
    p.replay_helicity_map = {0};
    p.amplitude_destinations = {{0, 1, 0, 0, 0, 0}};
    p.resolved_helicities = {{0, 0, 0, 0, 2, 0, 2, 0}};
    p.source_state_assignments = {{0, 1}, {1, 0}};
    p.public_helicities = {-1, 1};
    p.exact_factors = {factor(1, 1), factor(-3, 2, 1, 3), factor(0, 1, -7, 5)};

    p.reflection_certificates = {fixture_reflection()};
    p.three_line_certificates = {fixture_three_line(0)};
    p.closure_proof_contributions = {*ClosureProofContribution::create(fixture_contribution_fields())};
    ClosureProofGroupFields g;
    g.id = 0;
    g.runtime_term = 0;
    g.direct_row = 0;
    g.contribution_start = 0;
    g.contribution_count = 1;
    g.summed_factor = factor(1, 1);
    g.component_factor_digest = named_digest("placeholder");
    g.candidate_selector_digest = named_digest("placeholder");
    g.selector_domain_digest = named_digest("placeholder");
    p.closure_proof_groups = {*ClosureProofGroup::create(g)};
    seal_closure_proof(p);
    return p;
}

// The same recursion under all-flow union: sources are dispatched per
// resolved helicity through one variant per (source row, state index), with
// embeddings, projections and selections; no helicity map.
inline DirectRecurrencePlanParts all_flow_union_parts() {
    DirectRecurrencePlanParts p = topology_replay_parts();
    p.strategy = RecurrenceStrategy::AllFlowUnion;
    p.runtime_helicity_contracts = 2;
    p.runtime_helicity_variants = 2;
    p.source_templates_or_dispatch_domains = 2;
    p.sources[1].template_id = 1;
    p.row_groups[0].executor = kDirectAbsent;
    p.replay_targets[0].helicity_map_count = 0;
    p.replay_helicity_map.clear();
    p.resolved_helicities[0].source_selection_count = 2;
    p.amplitude_destinations[0].helicity = kDirectAbsent;
    // Variant v for source row v: four embedded components, the second one
    // left empty, three projected.
    for (std::uint32_t v = 0; v < 2; ++v) {
        SourceDispatchVariant d;
        d.embedding_start = 4 * v;
        d.projection_start = 3 * v;
        d.source_row = v;
        d.domain = v;
        d.runtime_variant = v;
        d.source_state_index = p.source_state_assignments[v].index;
        d.source_template = 0;
        d.source_state = 1;
        d.crossed_state = 0;
        d.crossed_spin_state = v == 0 ? -1 : 1;
        d.direct_executor = 3;
        d.crossing_factor = 1;
        d.embedding_count = 4;
        d.projection_count = 3;
        p.source_dispatch_variants.push_back(d);
        p.source_embeddings.push_back({0, 0, 0});
        p.source_embeddings.push_back({1, kDirectAbsent, 3});
        p.source_embeddings.push_back({2, 1, 1});
        p.source_embeddings.push_back({3, 2, 2});
        p.source_projections.push_back({0, 0});
        p.source_projections.push_back({1, 2});
        p.source_projections.push_back({2, 3});
        p.resolved_source_selections.push_back({v, v});
    }
    p.exact_factors.push_back(factor(0, 1));
    // Destinations no longer fix a helicity, so neither does the proof.
    ClosureProofContributionFields c = fixture_contribution_fields();
    c.target_helicity = std::nullopt;
    p.closure_proof_contributions = {*ClosureProofContribution::create(c)};
    seal_closure_proof(p);
    return p;
}

}  // namespace corvesta::test
