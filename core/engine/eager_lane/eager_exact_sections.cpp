/*
 * Turns a decoded eager plan into records that carry its numeric factors as binary64 texts, for
 * the exact description of a process. The loader at the end decodes the lane, checks the reduction
 * groups against the physics, writes one root per closure, and assembles the amplitude stage that
 * the schema builder receives. It then converts or copies the plan's tables into the output
 * sections. The helpers before it each convert one row or one JSON record, and look up factors by
 * id in the plan's shared factor table. The first failure ends the load, so no partly filled
 * result is returned.
 */
#include "core/engine/eager_lane/eager_exact_sections.hpp"

#include <fmt/format.h>

#include <cmath>
#include <map>
#include <optional>
#include <utility>

#include "core/engine/eager_plan/exact_schema.hpp"
#include "core/engine/eager_plan/reduction_loading.hpp"
#include "core/engine/eager_lane/eager_lane_entry_points.hpp"
#include "core/engine/eager_v3_manifest/eager_manifest_checks.hpp"
#include "core/engine/eager_v3_manifest/eager_v3_load.hpp"
#include "core/engine/eager_v3_manifest/eager_v3_plan.hpp"
#include "core/engine/eager_v3_manifest/eager_v3_replay.hpp"
#include "core/engine/eager_v3_manifest/eager_v3_retained_metadata.hpp"
#include "core/foundations/checked.hpp"

namespace corvesta::eager_lane {

using eager_plan::binary64_text;
using eager_plan::eager_factor_binary64_texts;
using eager_plan::eager_real_factor;
using eager_plan::eager_real_factor_text;
using json::Array;
using json::Object;
using json::Value;

using Factors = std::span<const EagerPlanExactFactorRow>;

// Both elements keep the order of the pair, so a reader can rely on position alone.
static Value pair_json(const EagerExactPair& pair) { return Value(Array{Value(pair[0]), Value(pair[1])}); }

// The rows of [start, start + count) of a table of `size` rows, under
// "eager {label} range overflows" / "... is out of bounds".
static Status check_range(std::uint64_t start, std::uint64_t count, std::uint64_t size, std::string_view label) {
    // The sum is checked before the comparison, because a wrapped end could look smaller than the
    // table and pass. An end equal to the size is accepted: with size 5, start 3 and count 2 pass,
    // start 3 and count 3 fail, and the empty range at start 5 passes.
    const auto end = checked_add(start, count);
    if (!end) return fail_artifact(fmt::format("eager {} range overflows", label));
    if (*end > size) return fail_integrity(fmt::format("eager {} range is out of bounds", label));
    return {};
}

namespace {
// Holds ids into the plan's factor table, not weights; the texts are looked up only when a root is
// written.
struct GroupWeights {
    std::uint32_t helicity = 0;
    std::uint32_t all_sector = 0;
};
}  // namespace

// Every reduction group's weights must be real factors; the ids are kept by
// coherent group (a later group of the same id replaces an earlier one).
static Result<std::map<std::uint32_t, GroupWeights>> reduction_group_weight_ids(const EagerPlanV3& plan) {
    // Keyed by coherent group id rather than by row position, since closures name their group by
    // id.
    std::map<std::uint32_t, GroupWeights> out;
    for (const auto& g : plan.reduction_groups) {
        // The returned factors are dropped here. The two calls serve only to refuse a bad weight,
        // even in a group that no closure refers to and whose text would therefore never be
        // requested.
        CORVESTA_TRY(eager_real_factor(plan.exact_factors, g.helicity_weight_factor_id, "helicity weight"));
        CORVESTA_TRY(eager_real_factor(plan.exact_factors, g.all_sector_weight_factor_id, "all-sector weight"));
        out.insert_or_assign(g.group_id, GroupWeights{g.helicity_weight_factor_id, g.all_sector_weight_factor_id});
    }
    return out;
}

// Writes one closure as a root by joining it, through its coherent group id, with two separately
// built maps: the weight ids from the reduction groups and the colour sectors from the retained
// tables. A group missing from either map fails the load instead of leaving a key out.
static Result<Value> eager_exact_root_json(const EagerPlanClosureRow& closure,
                                           const std::map<std::uint32_t, GroupWeights>& weights,
                                           const std::map<std::uint32_t, std::uint32_t>& sectors, Factors factors) {
    const auto weight = weights.find(closure.coherent_group_id);
    if (weight == weights.end()) return fail_integrity("eager exact closure references an unknown coherent group");
    Object o;
    // The amplitude id and the closure's own root id are separate fields of the row, and both are
    // written; one cannot stand in for the other.
    o.insert_or_assign("output_index", Value(closure.amplitude_root_id));
    o.insert_or_assign("root_id", Value(closure.root_id));
    // An absent kernel id marks a direct contraction. exact_closure_record branches on the same
    // test to choose the closure's body, so the two must change together or a root's kind will
    // contradict its closure record.
    o.insert_or_assign("kind", Value(closure.kernel_id == kEagerAbsentId ? "direct-contraction" : "kernel-closure"));
    o.insert_or_assign("coherent_group_id", Value(closure.coherent_group_id));
    const auto sector = sectors.find(closure.coherent_group_id);
    if (sector == sectors.end())
        return fail_integrity("eager exact closure references an unknown coherent-group color sector");
    o.insert_or_assign("color_sector_id", Value(sector->second));
    o.insert_or_assign(
        "helicity_weight",
        Value(CORVESTA_TRY(eager_real_factor_text(factors, weight->second.helicity, "helicity weight"))));
    o.insert_or_assign(
        "all_sector_weight",
        Value(CORVESTA_TRY(eager_real_factor_text(factors, weight->second.all_sector, "all-sector weight"))));
    return Value(std::move(o));
}

// A missing exact weight becomes an explicit null rather than an empty array, so the key is
// present in each contraction entry and absence stays distinguishable.
static Value exact_weight_json(const std::optional<generic_plan::GenericExactWeight>& weight) {
    if (!weight) return Value(nullptr);
    Array out;
    for (const auto& text : *weight) out.emplace_back(text);
    return Value(std::move(out));
}

// One colour-contraction entry of the plan's own range.
Result<Value> eager_exact_contraction_entry_json(const EagerPlanReductionEntryRow& entry, const EagerPlanV3& plan) {
    // The kind is tested before any operand is read, because the operands are generic fields. For
    // this kind, operands 0 and 1 are the left and right groups, operand 2 is the factor id of the
    // weight, and operand 3 is that of the symmetry factor or the absent id.
    if (entry.kind != EagerReductionEntryKind::ColorContraction)
        return fail_integrity("eager exact color-contraction range contains another entry kind");
    const auto weight =
        CORVESTA_TRY(eager_factor_binary64_texts(plan.exact_factors, entry.operand_2, "color-contraction weight"));
    // An entry without a symmetry factor is written as the text of 1.0, a neutral multiplier, so a
    // reader needs no special case for it.
    const std::string symmetry =
        entry.operand_3 == kEagerAbsentId
            ? binary64_text(1.0)
            : CORVESTA_TRY(eager_real_factor_text(plan.exact_factors, entry.operand_3, "color symmetry factor"));
    // Uses the same operand as the binary64 weight above, so both forms describe one factor.
    const auto exact = CORVESTA_TRY(eager_v3::parse_eager_exact_color_weight(plan, entry.operand_2));
    Object o;
    o.insert_or_assign("left_group_id", Value(entry.operand_0));
    o.insert_or_assign("right_group_id", Value(entry.operand_1));
    o.insert_or_assign("weight", pair_json(weight));
    o.insert_or_assign("exact_weight", exact_weight_json(exact));
    o.insert_or_assign("symmetry_factor", Value(symmetry));
    return Value(std::move(o));
}

// The colour replay's contraction entries, plain and repeated.
template <class Entry>
static Result<Value> replay_contraction_entry_json(const Entry& entry, std::string_view left, std::string_view right,
                                                   std::string_view invalid_symmetry, std::string_view label,
                                                   std::uint64_t left_id, std::uint64_t right_id) {
    // NaN and infinities are refused before anything is written, because the symmetry factor comes
    // straight from the replay record as a double and is turned into text below. The message is
    // the caller's, which lets an error tell plain entries from repeated ones.
    if (!std::isfinite(entry.symmetry_factor)) return fail_integrity(std::string(invalid_symmetry));
    const auto weight = CORVESTA_TRY(eager_plan::eager_exact_complex_factor_texts(entry.weight, label));
    Object o;
    o.insert_or_assign(std::string(left), Value(left_id));
    o.insert_or_assign(std::string(right), Value(right_id));
    o.insert_or_assign("weight", pair_json(weight));
    o.insert_or_assign("exact_weight", exact_weight_json(entry.exact_weight));
    o.insert_or_assign("symmetry_factor", Value(binary64_text(entry.symmetry_factor)));
    return Value(std::move(o));
}

// Plain entries identify their two sides by group id, and the JSON keys say so.
Result<Value> exact_color_replay_contraction_entry(const generic_plan::GenericColorContractionEntryManifest& e) {
    return replay_contraction_entry_json(e, "left_group_id", "right_group_id",
                                         "eager exact color replay symmetry factor is invalid",
                                         "color replay contraction", static_cast<std::uint64_t>(e.left_group_id),
                                         static_cast<std::uint64_t>(e.right_group_id));
}

// Same layout as a plain entry, but the sides are written under index keys. A reader must not take
// these numbers for group ids.
Result<Value> exact_repeated_color_contraction_entry(
    const generic_plan::GenericRepeatedColorContractionEntryManifest& e) {
    return replay_contraction_entry_json(e, "left_group_index", "right_group_index",
                                         "eager exact repeated color symmetry factor is invalid",
                                         "repeated color replay contraction", e.left_group_index, e.right_group_index);
}

// Writes one mapping of the replay: the routes in their given order, each with its factor as a
// pair of texts, and the label permutation through the shared sector-label writer. One bad factor
// refuses the whole mapping.
Result<Value> exact_color_replay_mapping(const generic_plan::GenericColorTopologyReplayMappingManifest& m) {
    Array routes;
    for (const auto& r : m.group_routes) {
        const auto factor = CORVESTA_TRY(eager_plan::eager_exact_complex_factor_texts(r.factor, "color replay route"));
        Object o;
        o.insert_or_assign("source_group_id", Value(r.source_group_id));
        o.insert_or_assign("target_group_id", Value(r.target_group_id));
        o.insert_or_assign("factor", pair_json(factor));
        routes.emplace_back(std::move(o));
    }
    // Copied into the entry type that the shared writer takes, representative label first and
    // sector label second; swapping them would write the inverse permutation.
    std::vector<runtime_load::EagerSectorLabelEntry> labels;
    for (const auto& p : m.label_permutation) labels.push_back({p.representative_label, p.sector_label});
    Object o;
    o.insert_or_assign("label_permutation", runtime_load::write_eager_sector_label_record(labels));
    o.insert_or_assign("group_routes", Value(std::move(routes)));
    return Value(std::move(o));
}

Result<Value> exact_color_replay_physical_group(
    const generic_plan::GenericColorTopologyReplayPhysicalGroupManifest& g) {
    // Finite and strictly positive; NaN fails the comparison.
    if (!(g.helicity_weight > 0.0) || !std::isfinite(g.helicity_weight))
        return fail_integrity("eager exact color replay helicity weight is invalid");
    // Both lists are written in their stored order, and either may come out as an empty array.
    Array helicities, word;
    for (const std::int32_t h : g.helicities) helicities.emplace_back(h);
    for (const std::uint64_t w : g.color_word) word.emplace_back(w);
    Object o;
    o.insert_or_assign("group_id", Value(g.group_id));
    o.insert_or_assign("helicities", Value(std::move(helicities)));
    o.insert_or_assign("color_sector_id", Value(g.color_sector_id));
    o.insert_or_assign("color_word", Value(std::move(word)));
    o.insert_or_assign("helicity_weight", Value(binary64_text(g.helicity_weight)));
    return Value(std::move(o));
}

namespace {
// The two values travel together because a plan with a replay also takes its contraction from the
// replay, in place of the one built from its own entries.
struct ColorReplayExact {
    Value replay;
    Value contraction;
};
}  // namespace

// The colour topology replay and its contraction, rebuilt from the
// retained tables with exact weights; none when the plan has no replay.
static Result<std::optional<ColorReplayExact>> eager_color_replay_exact_json(
    const EagerPlanV3& plan, std::span<const eager_v3::RetainedEagerTable> retained) {
    auto records = CORVESTA_TRY(eager_v3::read_retained_color_replay_metadata(plan, retained, true));
    // No replay is a normal outcome, not an error; the loader then keeps the plan's own
    // contraction and writes a null replay.
    if (!records) return std::nullopt;
    // These names refer into the optional above and copy nothing, so it must stay alive and
    // unmoved until both objects are built.
    const auto& [replay, contraction] = *records;
    Array groups, mappings, entries;
    for (const auto& g : replay.physical_groups) groups.push_back(CORVESTA_TRY(exact_color_replay_physical_group(g)));
    for (const auto& m : replay.mappings) mappings.push_back(CORVESTA_TRY(exact_color_replay_mapping(m)));
    Object r;
    r.insert_or_assign("contract_version", Value(replay.contract_version));
    r.insert_or_assign("physical_group_count", Value(replay.physical_group_count));
    r.insert_or_assign("physical_groups", Value(std::move(groups)));
    r.insert_or_assign("mappings", Value(std::move(mappings)));

    for (const auto& e : contraction.entries) entries.push_back(CORVESTA_TRY(exact_color_replay_contraction_entry(e)));
    Object c;
    c.insert_or_assign("supported", Value(contraction.supported));
    c.insert_or_assign("reason", contraction.reason ? Value(*contraction.reason) : Value(nullptr));
    c.insert_or_assign("group_count", Value(contraction.group_count));
    c.insert_or_assign("includes_color_factor", Value(contraction.includes_color_factor));
    c.insert_or_assign("entries", Value(std::move(entries)));
    // The repeated block is optional, but its key is written either way, with null when there is
    // none.
    if (contraction.repeated_block) {
        const auto& block = *contraction.repeated_block;
        Array ids, block_entries;
        for (const std::int64_t id : block.component_group_ids) ids.emplace_back(id);
        for (const auto& e : block.entries)
            block_entries.push_back(CORVESTA_TRY(exact_repeated_color_contraction_entry(e)));
        Object b;
        b.insert_or_assign("component_count", Value(block.component_count));
        b.insert_or_assign("component_group_ids", Value(std::move(ids)));
        b.insert_or_assign("entries", Value(std::move(block_entries)));
        c.insert_or_assign("repeated_block", Value(std::move(b)));
    } else {
        c.insert_or_assign("repeated_block", Value(nullptr));
    }
    return ColorReplayExact{Value(std::move(r)), Value(std::move(c))};
}

// The body takes one of two forms. Without a kernel it is a list of direct coefficients, one pair
// per component; with a kernel it is the single normalization pair. The colour factor is needed in
// both cases and is converted first.
Result<EagerExactClosure> exact_closure_record(const EagerPlanClosureRow& row, const EagerPlanV3& plan) {
    EagerExactClosure out;
    out.color = CORVESTA_TRY(eager_factor_binary64_texts(plan.exact_factors, row.color_factor_id, "closure color"));
    if (row.kernel_id == kEagerAbsentId) {
        // Must come before the loop, which indexes the coefficient table without a bounds check. A
        // count of zero passes and gives an empty list.
        CORVESTA_TRY(check_range(row.coefficient_start, row.coefficient_count, plan.direct_coefficients.size(),
                                 "direct closure coefficients"));
        std::vector<EagerExactPair> coefficients;
        for (std::uint64_t k = 0; k < row.coefficient_count; ++k) {
            const auto& c = plan.direct_coefficients[static_cast<std::size_t>(row.coefficient_start + k)];
            // The output keeps only the factor pairs and drops the component index, so position
            // has to carry it. Rows indexed 0, 1, 2 are accepted, while 0, 2 fails at k = 1.
            if (c.component_index != k)
                return fail_integrity("eager exact direct coefficients are not component ordered");
            coefficients.push_back(
                CORVESTA_TRY(eager_factor_binary64_texts(plan.exact_factors, c.factor_id, "direct coefficient")));
        }
        out.body = std::move(coefficients);
    } else {
        out.body = CORVESTA_TRY(eager_factor_binary64_texts(plan.exact_factors, row.kernel_normalization_factor_id,
                                                            "closure normalization"));
    }
    // The whole row is kept beside the texts, so the ids it holds remain available to users of the
    // record.
    out.row = row;
    return out;
}

// Converts an attachment's four factors to texts. Three go into a positional array and the
// representative is held apart, as it alone must be nonzero.
Result<EagerExactAttachment> exact_attachment_record(const EagerPlanAttachmentRow& row, Factors factors) {
    // Converted first, ahead of the direct indexing of the same id below, since a span does not
    // check its index. Keep this order.
    const auto representative = CORVESTA_TRY(
        eager_factor_binary64_texts(factors, row.representative_evaluation_factor_id, "attachment representative"));
    // The texts are finite; a zero of either sign in both parts is refused.
    const auto& r = factors[row.representative_evaluation_factor_id];
    // Only a factor with both parts zero is refused; a purely imaginary one such as (0, 1) passes.
    if (r.real == 0.0 && r.imaginary == 0.0)
        return fail_integrity("eager exact attachment representative factor is zero");
    EagerExactAttachment out;
    // The slots have no names, so their order is part of the record: 0 is colour, 1 is evaluation
    // and 2 is kernel normalization.
    out.factors[0] = CORVESTA_TRY(eager_factor_binary64_texts(factors, row.color_factor_id, "attachment color"));
    out.factors[1] =
        CORVESTA_TRY(eager_factor_binary64_texts(factors, row.evaluation_factor_id, "attachment evaluation"));
    out.factors[2] = CORVESTA_TRY(
        eager_factor_binary64_texts(factors, row.kernel_normalization_factor_id, "attachment normalization"));
    out.representative = representative;
    out.result_current_id = row.result_current_id;
    out.selector_domain_id = row.selector_domain_id;
    return out;
}

// Returns an owned copy of the domain's slice of the shared membership table, in table order. A
// domain with no members gives an empty vector.
Result<std::vector<std::uint32_t>> selector_domain_members(const EagerPlanSelectorDomainRow& row,
                                                           std::span<const std::uint32_t> memberships) {
    CORVESTA_TRY(check_range(row.member_start, row.member_count, memberships.size(), "selector-domain members"));
    // The range check above is what keeps this iterator arithmetic inside the table.
    const auto first = memberships.begin() + static_cast<std::ptrdiff_t>(row.member_start);
    return std::vector<std::uint32_t>(first, first + static_cast<std::ptrdiff_t>(row.member_count));
}

// The plan's own colour contraction outside leading colour.
static Result<Value> plan_color_contraction(const EagerPlanV3& plan, std::string_view color_accuracy) {
    // Leading colour has no contraction and gives null. Any other accuracy gives an object, even
    // when the range is empty, in which case its entries array is empty too.
    if (color_accuracy == "lc") return Value(nullptr);
    // Checked here and not through check_range because the error texts differ from the ones it
    // builds.
    const auto end = checked_add(plan.color_contraction_entry_start, plan.color_contraction_entry_count);
    if (!end) return fail_artifact("eager exact color contraction range overflows");
    if (*end > plan.reduction_entries.size())
        return fail_integrity("eager exact color contraction range is out of bounds");
    Array entries;
    for (std::uint64_t e = plan.color_contraction_entry_start; e < *end; ++e)
        entries.push_back(CORVESTA_TRY(
            eager_exact_contraction_entry_json(plan.reduction_entries[static_cast<std::size_t>(e)], plan)));
    Object o;
    o.insert_or_assign("entries", Value(std::move(entries)));
    return Value(std::move(o));
}

// The physics is taken by value, so whatever the load does with it stays local to this call.
Result<EagerExactSections> load_eager_exact_sections(const artifact::LoadedArtifact& artifact,
                                                     const std::filesystem::path& process_directory,
                                                     const eager_v3::EagerV3ExecutionManifest& manifest,
                                                     physics::ProcessPhysics physics) {
    const DecodedEagerLane lane =
        CORVESTA_TRY(decode_eager_lane(artifact, process_directory, manifest, physics.color_components));
    // These references point into the decoded lane, which must therefore stay in scope until the
    // sections are filled.
    const eager_v3::DecodedEagerPlanV3& decoded = lane.decoded;
    const std::vector<std::string>& color_ids = lane.color_ids;
    const EagerPlanV3& plan = decoded.plan;
    // As the runtime load does: the selectors the reduction entries name are
    // proven to be the physics' helicities before the groups are expanded.
    CORVESTA_TRY(eager_plan::load_eager_native_reduction_groups(physics, plan, color_ids));
    const auto sectors =
        CORVESTA_TRY(eager_plan::coherent_group_color_sectors(decoded.retained_tables, plan.reduction_groups));
    const auto weights = CORVESTA_TRY(reduction_group_weight_ids(plan));

    // Roots follow the order of the plan's closures, as do the closure records filled further
    // down, so root i and closure record i describe the same closure.
    Array roots;
    roots.reserve(plan.closures.size());
    for (const auto& closure : plan.closures)
        roots.push_back(CORVESTA_TRY(eager_exact_root_json(closure, weights, sectors, plan.exact_factors)));
    Value color_contraction = CORVESTA_TRY(plan_color_contraction(plan, manifest.color_accuracy));
    Value color_topology_replay(nullptr);
    // A replay overrides the contraction computed just above, including the null of leading
    // colour, so a plan with a replay can carry a contraction at any colour accuracy.
    if (auto replay = CORVESTA_TRY(eager_color_replay_exact_json(plan, decoded.retained_tables))) {
        color_topology_replay = std::move(replay->replay);
        color_contraction = std::move(replay->contraction);
    }
    Object stage;
    stage.insert_or_assign("stage_kind", Value("amplitude-roots"));
    stage.insert_or_assign("output_count", Value(decoded.amplitude_count));
    stage.insert_or_assign("roots", Value(std::move(roots)));
    stage.insert_or_assign("color_contraction", std::move(color_contraction));
    stage.insert_or_assign("color_topology_replay", std::move(color_topology_replay));

    EagerExactSections out;
    // The stage is moved into the schema here, so it has to be complete by this point.
    out.exact_schema = CORVESTA_TRY(eager_plan::build_checked_eager_exact_schema(
        plan, decoded.retained_tables, manifest, physics, Value(std::move(stage))));
    out.reduction_groups = runtime_load::write_eager_reduction_group_record(physics.reduction.groups);

    // One id per reduction group row, in row order. A repeated id stays repeated here, unlike in
    // the weight map, where the later row replaces the earlier one.
    out.selector_group_ids.reserve(plan.reduction_groups.size());
    for (const auto& g : plan.reduction_groups) out.selector_group_ids.push_back(g.group_id);
    // Each domain's position matches its row in the plan's table, so an empty domain still takes
    // up an entry.
    for (const auto& d : plan.selector_domains)
        out.selector_domains.push_back(CORVESTA_TRY(selector_domain_members(d, plan.selector_memberships)));
    // The parameter ids are carried over unchanged; only the constant factor is turned into texts.
    for (const auto& c : plan.couplings)
        out.couplings.push_back(
            {c.real_parameter_id, c.imaginary_parameter_id,
             CORVESTA_TRY(eager_factor_binary64_texts(plan.exact_factors, c.constant_factor_id, "coupling"))});
    // Stages, invocations and finalizations are copied as plan rows, while attachments and
    // closures are converted because their factor ids have to become texts.
    out.stages = plan.stages;
    out.invocations = plan.invocations;
    for (const auto& a : plan.attachments)
        out.attachments.push_back(CORVESTA_TRY(exact_attachment_record(a, plan.exact_factors)));
    out.finalizations = plan.finalizations;
    for (const auto& c : plan.closures) out.closures.push_back(CORVESTA_TRY(exact_closure_record(c, plan)));
    out.key = manifest.key;
    return out;
}

}  // namespace corvesta::eager_lane
