/*
 * Tests the parsed parts of an eager execution manifest against the constants in the header and
 * against each other, and turns two kinds of eager record into JSON arrays. Each check takes
 * values that are already in memory and returns an empty Status or the first error it meets. A
 * wrong kind, ABI or capability is a compatibility error, while counts that contradict each other
 * are an integrity error. The census check uses the DAG and inspection summaries as its reference,
 * so it shows that the three agree, not that the summaries themselves are right.
 */
#include "core/engine/eager_v3_manifest/eager_manifest_checks.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "core/artifact/artifact_rules.hpp"
#include "core/engine/eager_v3_manifest/eager_v3_manifest.hpp"
#include "core/foundations/diagnostics.hpp"

namespace corvesta::runtime_load {

// Zero is the one value refused for either option. There is no upper bound here, so passing says
// nothing about the size of anything computed from them.
Status check_eager_runtime_options(std::uint64_t point_tile_size, std::uint64_t workspace_mib) {
    if (point_tile_size == 0) return fail_artifact("eager point_tile_size must be positive");
    if (workspace_mib == 0) return fail_artifact("eager workspace_mib must be positive");
    return {};
}

// The match covers order and length: the same two capabilities reversed, or followed by a third,
// are refused.
Status check_nested_eager_plan_capabilities(std::span<const std::string> capabilities, std::string_view label) {
    const std::string expected[] = {std::string(kEagerDirectArenaCapability),
                                    std::string(kEagerRuntimeLayoutCapability)};
    if (std::ranges::equal(capabilities, expected)) return {};
    // A list with the layout capability alone gets a message that says how to cure it. An empty
    // list, or any other mismatch, falls through to the general message.
    if (capabilities.size() == 1 && capabilities[0] == kEagerRuntimeLayoutCapability)
        return fail_compatibility(fmt::format(
            "{} predates {}; regenerate the eager artifact with the current `pyvorantel generate` before loading it",
            label, quoted_text(kEagerDirectArenaCapability)));
    return fail_compatibility(
        fmt::format("{} must require exactly [{}, {}]", label, quoted_text(expected[0]), quoted_text(expected[1])));
}

Status check_eager_plan_kinds(const eager_v3::EagerV3PlanSummary& plan) {
    if (plan.kind != kEagerPlanKind)
        return fail_compatibility(fmt::format("unsupported eager plan kind {}", quoted_text(plan.kind)));
    const auto abi = [](std::string_view found, std::string_view wanted, std::string_view label) -> Status {
        // `wanted` decides the outcome but is not reported; the message shows the ABI that was
        // found.
        if (found == wanted) return {};
        return fail_compatibility(fmt::format("unsupported {} ABI {}", label, quoted_text(found)));
    };
    CORVESTA_TRY(abi(plan.eager_plan_abi, kEagerPlanAbi, "nested eager plan"));
    CORVESTA_TRY(abi(plan.lowering_input_abi, kEagerLoweringInputAbi, "eager lowering input"));
    CORVESTA_TRY(abi(plan.runtime_layout_abi, kEagerRuntimeLayoutAbi, "eager runtime layout"));
    // Nothing is hashed here: the digest text is tested by itself, not against the lowering input.
    CORVESTA_TRY(artifact::check_sha256_hex(plan.lowering_input_sha256, "eager lowering input SHA-256"));
    return check_nested_eager_plan_capabilities(plan.required_runtime_capabilities, "nested eager plan");
}

Status check_eager_execution_kinds(const eager_v3::EagerV3PlanSummary& plan,
                                   const eager_manifest::EagerV3InspectionSummary& inspection,
                                   std::string_view process_id) {
    // The plan goes first, so an unsupported ABI is reported before the inspection summary is
    // looked at.
    CORVESTA_TRY(check_eager_plan_kinds(plan));
    return eager_manifest::check_eager_inspection_summary(inspection, process_id);
}

Status check_eager_dag_summary(const EagerV3DagSummary& dag) {
    // Equality passes: with 5 interactions, 5 evaluations are accepted and 6 are refused.
    if (dag.interaction_evaluation_count > dag.interaction_count)
        return fail_integrity("eager DAG interaction-evaluation count exceeds its interaction count");
    if (dag.truncated) return fail_compatibility("truncated DAGs cannot be loaded as eager plan-v3 artifacts");
    return {};
}

Status read_eager_materialization_census(const EagerV3MaterializationCensus& census,
                                         const eager_manifest::EagerV3InspectionSummary& inspection,
                                         const EagerV3DagSummary& dag) {
    // Settled before the counts, so a census of another ABI is reported as unsupported and not as
    // a disagreement.
    if (census.abi != kEagerCensusAbi || census.basis != kEagerCensusBasis)
        return fail_compatibility("eager materialization census ABI or basis is unsupported");
    // Compared as whole maps below, so a missing key or an extra key fails just as a wrong count
    // does.
    const std::map<std::string, std::uint64_t> expected{
        {"amplitude_root_count", dag.amplitude_root_count},    {"current_count", dag.current_count},
        {"interaction_count", dag.interaction_count},          {"source_count", dag.source_count},
        {"attachment_count", inspection.attachment_count},     {"closure_count", inspection.closure_count},
        {"finalization_count", inspection.finalization_count}, {"invocation_count", inspection.invocation_count}};
    if (!census.final_equals_peak || census.final != expected || census.peak != expected)
        return fail_integrity("eager materialization census disagrees with the persisted plan");
    return {};
}

// Entries keep their input order and duplicates are kept; an empty span gives an empty array.
json::Value write_eager_sector_label_record(std::span<const EagerSectorLabelEntry> entries) {
    json::Array out;
    for (const EagerSectorLabelEntry& e : entries) {
        json::Object o;
        o.push_back("representative_label", json::Value(e.representative_label));
        o.push_back("sector_label", json::Value(e.sector_label));
        out.emplace_back(std::move(o));
    }
    return json::Value(std::move(out));
}

json::Value write_eager_reduction_group_record(std::span<const physics::ReductionGroup> groups) {
    const auto texts = [](const std::vector<std::string>& ids) {
        json::Array a;
        for (const std::string& id : ids) a.emplace_back(id);
        return json::Value(std::move(a));
    };
    json::Array out;
    for (const physics::ReductionGroup& g : groups) {
        json::Object o;  // keys in ascending byte order
        // A new key has to be pushed at its sorted place: `physical_color_ids` precedes
        // `physical_helicity_ids` because c sorts before h.
        o.push_back("id", json::Value(g.id));
        o.push_back("physical_color_ids", texts(g.physical_color_ids));
        o.push_back("physical_helicity_ids", texts(g.physical_helicity_ids));
        o.push_back("representative_color_id", json::Value(g.representative_color_id));
        o.push_back("representative_helicity_id", json::Value(g.representative_helicity_id));
        out.emplace_back(std::move(o));
    }
    return json::Value(std::move(out));
}

}  // namespace corvesta::runtime_load
