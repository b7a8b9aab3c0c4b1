/*
 * Describes the currents of a baseline recurrence plan as one JSON document and compares its
 * digest, along with the plan's runtime-layout digest, to the pair stored in numerical relation
 * evidence. The document builder first maps finalization rows to the executors of their row
 * groups, then turns each current into a contract entry through that map and adds the selector
 * schedule of the plan's strategy. Field names, array order and the way numbers are written all
 * take part in the digest.
 */
#include "core/recurrence/relation/evidence_baseline.hpp"

#include <fmt/format.h>

#include "core/foundations/checked.hpp"
#include "core/foundations/diagnostics.hpp"
#include "core/foundations/digest.hpp"
#include "core/recurrence/direct_plan/direct_plan_container.hpp"
#include "core/recurrence/input/json_fields.hpp"

namespace corvesta::recurrence {
namespace {

json::Value u64(std::uint64_t v) { return json::Value(v); }

}  // namespace

// Builds one current's entry by resolving its finalization row, if it has one, to an executor, a
// momentum form and an exact factor. The row index, the map entry and the factor index are each
// checked before use, and a dangling one fails the whole document.
Result<json::Value> source_semantics_current_entry(const DirectCurrent& current, const DirectRecurrencePlanParts& plan,
                                                   const FinalizationExecutorMap& executors) {
    // A current without a finalization row keeps kDirectAbsent for executor and momentum and the
    // factor 1/1 + (0/1)i, so its contract is as wide as that of a finalized current.
    std::uint64_t executor = kDirectAbsent, momentum = kDirectAbsent;
    json::Array factor{json::Value("1"), json::Value("1"), json::Value("0"), json::Value("1")};
    if (current.finalization_row != kDirectAbsent) {
        const std::uint32_t r = current.finalization_row;
        if (r >= plan.finalizations.size())
            return fail(relation_discovery_error("baseline current finalization row is absent"));
        const auto it = executors.find(r);
        if (it == executors.end())
            return fail(relation_discovery_error("baseline current finalization executor is absent"));
        const DirectFinalizationRow& row = plan.finalizations[r];
        if (row.exact_factor >= plan.exact_factors.size())
            return fail(relation_discovery_error("baseline finalization factor is absent"));
        const ExactComplexRational& f = plan.exact_factors[row.exact_factor];
        executor = it->second;
        momentum = row.momentum_form;
        // Numerators and denominators are 128-bit, so they travel as decimal text and not as u64
        // numbers: -1/2 with an imaginary part of 0/1 becomes "-1", "2", "0", "1".
        factor = {
            json::Value(int128_decimal_text(f.real.numerator)), json::Value(int128_decimal_text(f.real.denominator)),
            json::Value(int128_decimal_text(f.imag.numerator)), json::Value(int128_decimal_text(f.imag.denominator))};
    }
    // The contract is positional: values are told apart by index alone, so reordering them changes
    // the digest. Index 4 is the current's own momentum form, index 7 that of its finalization
    // row.
    json::Array contract{u64(static_cast<std::uint16_t>(current.node_kind)),
                         u64(current.stage),
                         u64(current.state_template),
                         u64(current.component_count),
                         u64(current.momentum_form),
                         u64(current.selector_domain),
                         u64(executor),
                         u64(momentum),
                         json::Value(std::move(factor))};
    return json::object_of({{"current_id", u64(current.semantic_id)},
                            {"is_source", json::Value(current.node_kind == DirectNodeKind::Source)},
                            {"contract", json::Value(std::move(contract))}});
}

Result<json::Value> numerical_current_source_document(const DirectRecurrencePlan& baseline,
                                                      std::string_view process_id) {
    const DirectRecurrencePlanParts& plan = baseline.parts();
    FinalizationExecutorMap executors;
    for (const DirectRowGroup& g : plan.row_groups) {
        if (g.role != DirectExecutorRole::Finalization) continue;
        // The map's keys are 32 bits wide, so start and end must both fit. A group starting at 10
        // with 3 rows maps rows 10, 11 and 12 to its executor.
        if (!fits_u32(g.row_start)) return fail(relation_discovery_error("finalization row-group start exceeds u32"));
        if (!fits_u32(g.row_start + g.row_count))
            return fail(relation_discovery_error("finalization row-group range overflows u32"));
        // emplace leaves an existing key alone and reports it, which is how a row claimed by two
        // finalization groups is caught, even when both name the same executor.
        for (std::uint64_t r = g.row_start; r < g.row_start + g.row_count; ++r)
            if (!executors.emplace(static_cast<std::uint32_t>(r), g.executor).second)
                return fail(relation_discovery_error("baseline finalization row belongs to multiple executor groups"));
    }
    json::Array currents;
    currents.reserve(plan.currents.size());
    for (const DirectCurrent& c : plan.currents)
        currents.push_back(CORVESTA_TRY(source_semantics_current_entry(c, plan, executors)));
    json::Value schedule;
    std::string_view strategy;
    // Replay lists its targets, the flow union its helicities, the contracted union only a fixed
    // flag. List entries carry their position as an index, so the plan's order is part of the
    // digest. The strategy and policy strings are the ones policy_for in evidence_captures.cpp
    // pairs up, so both places must change together.
    switch (plan.strategy) {
        case RecurrenceStrategy::TopologyReplay: {
            strategy = "topology-replay";
            json::Array targets;
            for (std::size_t i = 0; i < plan.replay_targets.size(); ++i) {
                const ReplayTarget& t = plan.replay_targets[i];
                targets.push_back(json::object_of({{"target_index", u64(i)},
                                                   {"public_flow_id", u64(t.public_flow)},
                                                   {"representative_id", u64(t.representative)},
                                                   {"selector_domain_id", u64(t.selector_domain)}}));
            }
            schedule = json::object_of({{"policy", json::Value("seeded-replay-target-per-physical-point-v1")},
                                        {"replay_targets", json::Value(std::move(targets))}});
            break;
        }
        case RecurrenceStrategy::AllFlowUnion: {
            strategy = "all-flow-union";
            json::Array helicities;
            for (std::size_t i = 0; i < plan.resolved_helicities.size(); ++i) {
                const ResolvedHelicity& h = plan.resolved_helicities[i];
                helicities.push_back(json::object_of({{"helicity_index", u64(i)},
                                                      {"helicity_id", u64(h.id)},
                                                      {"selector_domain_id", u64(h.selector_domain)}}));
            }
            schedule =
                json::object_of({{"policy", json::Value("seeded-helicity-per-selector-domain-and-physical-point-v1")},
                                 {"resolved_helicities", json::Value(std::move(helicities))}});
            break;
        }
        case RecurrenceStrategy::ContractedColorUnion:
            strategy = "contracted-color-union";
            schedule = json::object_of({{"policy", json::Value("fixed-contracted-source-schedule-v1")},
                                        {"fixed_source_schedule", json::Value(true)}});
            break;
    }
    return json::object_of({{"abi", json::Value("pyvorantel-recurrence-numerical-current-source-v3")},
                            {"process_id", json::Value(process_id)},
                            {"strategy", json::Value(strategy)},
                            {"schedule_semantic_digest", json::Value(to_hex(plan.semantic_digest))},
                            {"baseline_runtime_layout_digest", json::Value(to_hex(baseline.runtime_layout_digest()))},
                            {"selector_schedule", std::move(schedule)},
                            {"currents", json::Value(std::move(currents))}});
}

// Returns the SHA-256 of the canonical document as hex text, not the JSON itself.
Result<std::string> numerical_current_source_json(const DirectRecurrencePlan& baseline, std::string_view process_id) {
    const json::Value document = CORVESTA_TRY(numerical_current_source_document(baseline, process_id));
    return canonical_json_sha256_hex(document, "numerical current source semantics");
}

// Both comparisons are between texts, so the evidence must spell its digests exactly as the
// hashing helpers do. A mismatch is an integrity failure, while a plan that cannot be described
// returns the document builder's own error.
Status check_relation_evidence_baseline(const NumericalRelationEvidence& evidence, const DirectRecurrencePlan& baseline,
                                        std::string_view process_id) {
    if (to_hex(baseline.runtime_layout_digest()) != evidence.baseline_runtime_layout_digest)
        return fail_integrity(
            "numerical relation evidence baseline runtime-layout digest does not match the native baseline");
    if (CORVESTA_TRY(numerical_current_source_json(baseline, process_id)) != evidence.source_semantics_sha256)
        return fail_integrity("numerical relation evidence source-semantics digest does not match the native baseline");
    return {};
}

}  // namespace corvesta::recurrence
