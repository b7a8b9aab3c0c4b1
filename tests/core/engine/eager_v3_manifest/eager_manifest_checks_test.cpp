// The eager execution manifest's checks in their order and the JSON
// writers of eager records.
#include <gtest/gtest.h>

#include "core/engine/eager_v3_manifest/eager_manifest_checks.hpp"
#include "core/engine/eager_v3_manifest/eager_v3_manifest.hpp"
#include "core/json/json.hpp"

namespace corvesta::runtime_load {
namespace {

// Feeds a plan summary and an inspection summary that agree with each other to the eager manifest
// checks, first whole and then with one thing changed, and compares the error text. A passing
// Status is turned into the empty string here, so success and failure are asserted by the same
// string comparison. A Status carries one error, so a copy is edited in one respect and its
// message points at that edit. The census test adds a DAG summary and a count map that must stay
// in step with the inspection summary, and the last test pins the JSON text of the record writers.
std::string message_of(const Status& s) { return s ? std::string() : s.error().message; }

eager_v3::EagerV3PlanSummary plan() {
    eager_v3::EagerV3PlanSummary p;
    p.kind = std::string(kEagerPlanKind);
    p.eager_plan_abi = std::string(kEagerPlanAbi);
    p.lowering_input_abi = std::string(kEagerLoweringInputAbi);
    // The check can judge just the form of this digest, since nothing it is compared with holds
    // one: 64 characters, each a lowercase hexadecimal digit.
    p.lowering_input_sha256 = std::string(64, 'c');
    p.runtime_layout_abi = std::string(kEagerRuntimeLayoutAbi);
    // The order of these two counts as well as their presence; the case that swaps them is
    // refused.
    p.required_runtime_capabilities = {std::string(kEagerDirectArenaCapability),
                                       std::string(kEagerRuntimeLayoutCapability)};
    return p;
}

eager_manifest::EagerV3InspectionSummary inspection() {
    eager_manifest::EagerV3InspectionSummary s;
    s.execution_mode = "eager";
    s.eager_plan_abi = std::string(kEagerPlanAbi);
    s.runtime_layout_abi = std::string(kEagerRuntimeLayoutAbi);
    s.process_id = "ee_mumu";
    s.model_name = "sm";
    // The census test repeats these four numbers in its map under invocation_count,
    // attachment_count, finalization_count and closure_count, so a change here needs the same
    // change there.
    s.invocation_count = 4;
    s.attachment_count = 5;
    s.finalization_count = 6;
    s.closure_count = 7;
    return s;
}

TEST(EagerManifestChecksTest, RuntimeOptionsAndDagSummary) {
    // Both options are zero here, and the message names the tile size, so that one is checked
    // first.
    EXPECT_EQ(message_of(check_eager_runtime_options(0, 0)), "eager point_tile_size must be positive");
    EXPECT_EQ(message_of(check_eager_runtime_options(8, 0)), "eager workspace_mib must be positive");
    EXPECT_EQ(message_of(check_eager_runtime_options(8, 1)), "");
    EagerV3DagSummary dag{10, 4, 3, 3, 2, false};  // evaluations equal to interactions pass
    EXPECT_EQ(message_of(check_eager_dag_summary(dag)), "");
    // Four evaluations against three interactions is the first value over the limit.
    dag.interaction_evaluation_count = 4;
    EXPECT_EQ(message_of(check_eager_dag_summary(dag)),
              "eager DAG interaction-evaluation count exceeds its interaction count");
    // Back to three, so that the truncation flag is the one fault left.
    dag.interaction_evaluation_count = 3;
    dag.truncated = true;
    EXPECT_EQ(message_of(check_eager_dag_summary(dag)), "truncated DAGs cannot be loaded as eager plan-v3 artifacts");
}

TEST(EagerManifestChecksTest, KindsAbisDigestAndCapabilitiesInOrder) {
    EXPECT_EQ(message_of(check_eager_execution_kinds(plan(), inspection(), "ee_mumu")), "");
    struct Case {
        // The lambdas below capture nothing, which lets them convert to this plain function
        // pointer.
        void (*edit)(eager_v3::EagerV3PlanSummary&);
        std::string message;
    };
    const std::vector<Case> cases = {
        {[](eager_v3::EagerV3PlanSummary& p) { p.kind = "other"; }, "unsupported eager plan kind \"other\""},
        {[](eager_v3::EagerV3PlanSummary& p) { p.eager_plan_abi = "v2"; }, "unsupported nested eager plan ABI \"v2\""},
        {[](eager_v3::EagerV3PlanSummary& p) { p.lowering_input_abi = "x"; },
         "unsupported eager lowering input ABI \"x\""},
        {[](eager_v3::EagerV3PlanSummary& p) { p.runtime_layout_abi = "y"; },
         "unsupported eager runtime layout ABI \"y\""},
        {[](eager_v3::EagerV3PlanSummary& p) { p.lowering_input_sha256 = std::string(64, 'C'); },
         "eager lowering input SHA-256 must be 64 lowercase hexadecimal characters"},
        {[](eager_v3::EagerV3PlanSummary& p) {
             // Both capabilities are still there after the swap; the list must match in order too.
             std::swap(p.required_runtime_capabilities[0], p.required_runtime_capabilities[1]);
         },
         "nested eager plan must require exactly [\"eager-direct-arena-v1\", "
         "\"corvesta.eager-runtime-layout.complex-f64.v1\"]"},
        {[](eager_v3::EagerV3PlanSummary& p) {
             // Losing the first capability has its own message, which tells the user to regenerate
             // the artifact.
             p.required_runtime_capabilities.erase(p.required_runtime_capabilities.begin());
         },
         "nested eager plan predates \"eager-direct-arena-v1\"; regenerate the eager artifact with the current "
         "`pyvorantel generate` before loading it"},
    };
    for (const Case& c : cases) {
        // A fresh plan for each case keeps one edit from leaking into the next.
        eager_v3::EagerV3PlanSummary p = plan();
        c.edit(p);
        EXPECT_EQ(message_of(check_eager_execution_kinds(p, inspection(), "ee_mumu")), c.message);
    }
    EXPECT_EQ(message_of(check_eager_execution_kinds(plan(), inspection(), "other")),
              "eager inspection process id does not match its execution manifest");
}

TEST(EagerManifestChecksTest, CensusMustBeTheEightPersistedCounts) {
    const EagerV3DagSummary dag{10, 4, 3, 3, 2, false};
    // Four entries restate the DAG summary (10 currents, 4 sources, 3 interactions, 2 roots) and
    // four the inspection summary. The same map fills both count maps of the census.
    const std::map<std::string, std::uint64_t> counts{
        {"amplitude_root_count", 2}, {"current_count", 10}, {"interaction_count", 3},  {"source_count", 4},
        {"attachment_count", 5},     {"closure_count", 7},  {"finalization_count", 6}, {"invocation_count", 4}};
    EagerV3MaterializationCensus census{std::string(kEagerCensusAbi), std::string(kEagerCensusBasis), counts, counts,
                                        true};
    EXPECT_EQ(message_of(read_eager_materialization_census(census, inspection(), dag)), "");
    const std::string disagrees = "eager materialization census disagrees with the persisted plan";
    EagerV3MaterializationCensus ninth = census;
    // A ninth key is refused although its count is zero, so an extra entry cannot pass unnoticed.
    ninth.final["value_count"] = 0;
    EXPECT_EQ(message_of(read_eager_materialization_census(ninth, inspection(), dag)), disagrees);
    EagerV3MaterializationCensus unequal = census;
    // The two maps are still equal here; the flag alone causes the refusal.
    unequal.final_equals_peak = false;
    EXPECT_EQ(message_of(read_eager_materialization_census(unequal, inspection(), dag)), disagrees);
    EagerV3MaterializationCensus basis = census;
    basis.basis = "streamed";
    EXPECT_EQ(message_of(read_eager_materialization_census(basis, inspection(), dag)),
              "eager materialization census ABI or basis is unsupported");
}

TEST(EagerManifestChecksTest, RecordWritersKeepKeysInByteOrder) {
    // The two entries mirror each other, so a writer that exchanged the fields would produce
    // different text.
    const EagerSectorLabelEntry labels[] = {{1, 2}, {2, 1}};
    EXPECT_EQ(json::to_json(write_eager_sector_label_record(labels)),
              R"([{"representative_label":1,"sector_label":2},{"representative_label":2,"sector_label":1}])");
    // The initializer names helicities before colours, while the JSON puts the colour keys first:
    // keys follow their bytes, not the order of the struct.
    const physics::ReductionGroup groups[] = {{"g:0", "h1", "c1", {"h1", "h2"}, {"c1"}}};
    EXPECT_EQ(json::to_json(write_eager_reduction_group_record(groups)),
              R"([{"id":"g:0","physical_color_ids":["c1"],"physical_helicity_ids":["h1","h2"],)"
              R"("representative_color_id":"c1","representative_helicity_id":"h1"}])");
}

}  // namespace
}  // namespace corvesta::runtime_load
