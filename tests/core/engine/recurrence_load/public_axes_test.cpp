// The public axes and source domains on the all-flow-union fixture plan
// (two sources dispatched through one variant each, one amplitude
// destination of sector 0): several public flows may share a destination
// sector, union sources are keyed by (row, variant), and the helicity
// mapping needs one physics value per external particle.
#include <gtest/gtest.h>

#include "core/engine/recurrence_load/public_axes.hpp"
#include "core/engine/recurrence_load/source_domains.hpp"
#include "tests/core/recurrence/direct_plan/direct_plan_fixture.hpp"

namespace corvesta {
namespace {

// Exercises the binding of public color flows, the helicity mapping and the source-domain table
// one call at a time, without assembling a runtime. The tests build a plan from fixture parts,
// pass it on with small hand-written records, and compare the returned value or the exact error
// text. The manifest of union_manifest() agrees with the union plan, so changing one field of it
// reaches one refusal. One test works on the bare domain maps and needs no plan.
physics::ColorComponent flow(std::string id) { return physics::LcColorFlow{std::move(id), 0, {1, 2}, true, "", 1.0}; }

TEST(PublicColorFlows, UnionFlowsMayShareADestinationSectorButMustCoverEveryOne) {
    const auto plan = *DirectRecurrencePlan::from_parts(test::all_flow_union_parts());
    const std::vector<physics::ColorComponent> components = {flow("a"), flow("b")};
    // Both flows name sector 0 and differ in their last number, 7 against 9, which does not affect
    // the bindings: each flow binds to 0.
    const std::vector<RecurrencePublicColorFlow> shared = {{"a", 0, 7}, {"b", 0, 9}};
    const auto bindings = bind_public_color_flows(plan, shared, components);
    ASSERT_TRUE(bindings.has_value()) << bindings.error().message;
    EXPECT_EQ(*bindings, (std::vector<std::uint32_t>{0, 0}));
    // The list pairs a sector with an amplitude destination, so binding 0 finds {0, 5} for both
    // flows and yields 5 twice. With {1, 5} as the only pair, binding 0 finds nothing and the call
    // fails.
    EXPECT_EQ(*public_flow_amplitude_destinations(*bindings, {{0, 5}}), (std::vector<std::uint32_t>{5, 5}));
    EXPECT_EQ(public_flow_amplitude_destinations(*bindings, {{1, 5}}).error().message,
              "all-flow-union public flow has no amplitude destination");
    // Flow b asks for sector 1, which this plan lacks, and that one target fails the binding as a
    // whole.
    const std::vector<RecurrencePublicColorFlow> absent = {{"a", 0, 0}, {"b", 1, 0}};
    EXPECT_EQ(bind_public_color_flows(plan, absent, components).error().message,
              "recurrence public color-flow target is absent or repeated in the direct plan");
}

TEST(PublicHelicities, ResolvedHelicitiesNeedOneValuePerExternalParticle) {
    const auto plan = *DirectRecurrencePlan::from_parts(test::topology_replay_parts());
    physics::ProcessPhysics physics;
    // Particles and helicity values agree with each other at three; the mismatch is with the plan,
    // which has two external sources.
    physics.external_particles.resize(3);
    physics.helicities.resize(1);
    physics.helicities[0].values = {-1, 1, 1};
    EXPECT_EQ(map_resolved_helicities_to_physics(plan, physics).error().message,
              "recurrence resolved-helicity width disagrees with the physics axis");
    physics.external_particles.resize(2);
    physics.helicities[0].values = {-1, 1};
    EXPECT_EQ(*map_resolved_helicities_to_physics(plan, physics), (std::vector<std::uint64_t>{0}));
}

RecurrenceExecutionManifest union_manifest() {
    RecurrenceExecutionManifest m;
    RecurrenceSourceTemplate t;
    t.source_template_id = 0;
    t.helicity = 1;
    t.spin_state = 1;
    t.source_ir.identity.pdg_label = 21;
    t.source_ir.statistics = GenericSourceStatistics::Boson;
    t.source_ir.wavefunction_family = GenericWavefunctionFamily::Vector;
    t.source_ir.component_dimension = 4;
    // The crossing acts on initial legs: helicity 1 and spin state 1 become -1 on leg 0 and stay 1
    // on leg 1, as the variants of the plan expect.
    t.crossing = {GenericMomentumTransform::NegateFourMomentum, -1, 1, -1, {1.0, 0.0}};
    m.runtime_metadata.source_templates = {t};
    m.runtime_metadata.external_legs = {{0, 1, 21, 21, true}, {1, 2, 21, 21, false}};
    return m;
}

TEST(SourceDomains, UnionVariantsAreKeyedByRowAndVariantInTheirOwnDomains) {
    const auto plan = *DirectRecurrencePlan::from_parts(test::all_flow_union_parts());
    RecurrenceExecutionManifest m = union_manifest();
    const auto table = check_recurrence_source_ir(plan, m, {});
    ASSERT_TRUE(table.has_value()) << table.error().message;
    ASSERT_EQ(table->size(), 2u);
    ASSERT_EQ((*table)[1].size(), 1u);
    // Domain 1 holds a single entry, yet its variant number is 1, so that number is not a position
    // inside the domain.
    EXPECT_EQ((*table)[1][0].key, (RecurrenceReadySourceKeyV1{RecurrenceReadySourceKeyV1::Union{1, 1}}));
    EXPECT_EQ((*table)[0][0].semantics.spin_state, -1);
    EXPECT_EQ((*table)[0][0].semantics.helicity, -1);
    EXPECT_EQ((*table)[0][0].semantics.spin_class, SourceSpinClass::Vector);

    m.runtime_metadata.external_legs[0].is_initial = false;  // no longer crossed to -1
    EXPECT_EQ(check_recurrence_source_ir(plan, m, {}).error().message,
              "recurrence union source variant disagrees with its dispatch domain or crossed SourceIR state");
    // Starting from a fresh manifest drops the leg change above, so the absent template is the
    // only disagreement.
    m = union_manifest();
    m.runtime_metadata.source_templates[0].source_template_id = 3;
    EXPECT_EQ(check_recurrence_source_ir(plan, m, {}).error().message,
              "recurrence source variant references an absent SourceIR template");
}

TEST(SourceDomains, KeysOrderFixedBeforeUnionAndOneKeyKeepsOneSemantics) {
    EXPECT_LT((RecurrenceReadySourceKeyV1{-1}), (RecurrenceReadySourceKeyV1{1}));
    // The kind of key is compared before its numbers: fixed key 7 still sorts before the lowest
    // union key.
    EXPECT_LT((RecurrenceReadySourceKeyV1{7}), (RecurrenceReadySourceKeyV1{RecurrenceReadySourceKeyV1::Union{0, 0}}));
    SourceDomainMaps maps(1);
    SourceSemantics s;
    ASSERT_TRUE(insert_source_dispatch_key(maps, 0, {1}, s));
    // Repeating a key with equal semantics is accepted; the mass slot set below makes the same key
    // conflict.
    ASSERT_TRUE(insert_source_dispatch_key(maps, 0, {1}, s));
    s.mass_slot = 2;
    EXPECT_EQ(insert_source_dispatch_key(maps, 0, {1}, s).error().message,
              "recurrence source domain maps one dispatch key to different SourceIR semantics");
    EXPECT_EQ(insert_source_dispatch_key(maps, 1, {1}, s).error().message,
              "recurrence direct source-domain ID is out of bounds");
    // Two domains exist here but neither holds an entry, and flattening refuses that.
    EXPECT_EQ(flatten_source_domains(SourceDomainMaps(2)).error().message, "recurrence direct plan has no source rows");
}

TEST(SourceDomains, ADomainCountBeyondTheBoundIsRefusedBeforeTheTableIsSized) {
    auto parts = test::all_flow_union_parts();
    parts.source_templates_or_dispatch_domains = kMaxSourceDispatchDomains + 1;
    const auto plan = DirectRecurrencePlan::from_parts(parts);
    // The plan itself accepts the oversized count, so the limit has to be enforced by
    // check_recurrence_source_ir.
    ASSERT_TRUE(plan.has_value()) << plan.error().message;
    const auto table = check_recurrence_source_ir(*plan, union_manifest(), {});
    ASSERT_FALSE(table.has_value());
    EXPECT_EQ(table.error().message,
              "recurrence plan declares 1048577 source dispatch domains, more than the 1048576 a runtime holds");
}

}  // namespace
}  // namespace corvesta
