#include "core/engine/eager_v3_manifest/eager_v3_replay.hpp"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "core/engine/eager_v3_manifest/eager_v3_retained_metadata.hpp"
#include "core/foundations/checked.hpp"

namespace corvesta::eager_v3 {

namespace {

using namespace generic_plan;

constexpr std::uint32_t kNone = kEagerAbsentId;

// The decoded tables hold row_count values in every width-1 column; a table
// built otherwise breaks the decoder's guarantee, not the artifact's rules.
template <class... Columns>
Status same_rows(const RetainedEagerTable& table, const Columns&... columns) {
    if (((columns.size() == table.row_count) && ...)) return {};
    return fail_internal(fmt::format("retained eager table {} has a column of another row count", table.name));
}

template <class Table>
bool any_rows(const Table& tables) {
    for (const RetainedEagerTable* t : tables)
        if (t->row_count != 0) return true;
    return false;
}

}  // namespace

Result<std::string> resolve_eager_string(std::span<const std::string> strings, std::uint32_t id,
                                         std::string_view label) {
    if (id >= strings.size()) return fail_integrity(fmt::format("{} string {} is absent", label, id));
    return strings[id];
}

std::vector<LcTopologyReplayLabelPermutationManifest> collect_label_permutation_rows(
    std::span<const std::uint32_t> representative_labels, std::span<const std::uint32_t> sector_labels,
    std::uint64_t start, std::uint64_t end) {
    std::vector<LcTopologyReplayLabelPermutationManifest> out;
    if (end <= start) return out;
    out.reserve(static_cast<std::size_t>(end - start));  // rows held in memory
    for (std::uint64_t row = start; row < end; ++row)
        out.push_back(
            {representative_labels[static_cast<std::size_t>(row)], sector_labels[static_cast<std::size_t>(row)]});
    return out;
}

Result<std::optional<LcTopologyReplayManifest>> read_retained_lc_topology_replay(
    const EagerPlanV3& plan, std::span<const RetainedEagerTable> tables, std::uint8_t kind) {
    using Replay = std::optional<LcTopologyReplayManifest>;
    const RetainedEagerTable& metadata = *CORVESTA_TRY(find_retained_table(tables, "lc_replay_metadata"));
    const std::uint8_t present = CORVESTA_TRY(retained_u8_scalar(metadata, "present"));
    const std::uint8_t stored_kind = CORVESTA_TRY(retained_u8_scalar(metadata, "replay_kind"));
    const std::uint32_t physical_id = CORVESTA_TRY(retained_u32_scalar(metadata, "physical_sector_ids_sequence_id"));
    const std::uint32_t materialized_id =
        CORVESTA_TRY(retained_u32_scalar(metadata, "materialized_sector_ids_sequence_id"));
    const RetainedEagerTable& partitions = *CORVESTA_TRY(find_retained_table(tables, "lc_replay_partitions"));
    const RetainedEagerTable& members = *CORVESTA_TRY(find_retained_table(tables, "lc_replay_members"));
    const RetainedEagerTable& permutations = *CORVESTA_TRY(find_retained_table(tables, "lc_replay_permutations"));
    const RetainedEagerTable& residual = *CORVESTA_TRY(find_retained_table(tables, "lc_replay_residual_sectors"));

    if (present == 0) {
        if (stored_kind != 0) return fail_integrity("absent eager topology replay has a nonzero replay kind");
        const RetainedEagerTable* payload[] = {&partitions, &members, &permutations, &residual};
        if (physical_id != kNone || materialized_id != kNone || any_rows(payload))
            return fail_integrity("absent eager LC topology replay has retained payload rows");
        return Replay();
    }
    if (stored_kind != kind) {
        if (stored_kind == kLcTopologyReplayKind || stored_kind == kColorTopologyReplayKind) return Replay();
        return fail_integrity("eager topology replay has an unknown replay kind");
    }
    if (present != 1 || physical_id == kNone || materialized_id == kNone)
        return fail_integrity("eager LC topology replay metadata has an invalid presence contract");

    const std::vector<std::uint32_t> physical =
        CORVESTA_TRY(resolve_retained_u32_sequence(plan, physical_id, "LC physical sectors"));
    const std::vector<std::uint32_t> materialized =
        CORVESTA_TRY(resolve_retained_u32_sequence(plan, materialized_id, "LC materialized sectors"));

    const auto representative = CORVESTA_TRY(retained_u32_column(partitions, "representative_sector_id"));
    const auto materialized_sector = CORVESTA_TRY(retained_u32_column(partitions, "materialized_sector_id"));
    const auto member_start = CORVESTA_TRY(retained_u64_column(partitions, "member_start"));
    const auto member_count = CORVESTA_TRY(retained_u64_column(partitions, "member_count"));
    const auto algorithm = CORVESTA_TRY(retained_u32_column(partitions, "proof_algorithm_string_id"));
    const auto digest = CORVESTA_TRY(retained_u32_column(partitions, "proof_digest_string_id"));
    const auto sector = CORVESTA_TRY(retained_u32_column(members, "sector_id"));
    const auto factor = CORVESTA_TRY(retained_u32_column(members, "factor_id"));
    const auto sign = CORVESTA_TRY(retained_i32_column(members, "sign"));
    const auto permutation_start = CORVESTA_TRY(retained_u64_column(members, "permutation_start"));
    const auto permutation_count = CORVESTA_TRY(retained_u64_column(members, "permutation_count"));
    const auto representative_label = CORVESTA_TRY(retained_u32_column(permutations, "representative_label"));
    const auto sector_label = CORVESTA_TRY(retained_u32_column(permutations, "sector_label"));
    const auto residual_sector = CORVESTA_TRY(retained_u32_column(residual, "sector_id"));
    CORVESTA_TRY(
        same_rows(partitions, representative, materialized_sector, member_start, member_count, algorithm, digest));
    CORVESTA_TRY(same_rows(members, sector, factor, sign, permutation_start, permutation_count));
    CORVESTA_TRY(same_rows(permutations, representative_label, sector_label));

    LcTopologyReplayManifest replay;
    replay.enabled = true;
    replay.mode = "external-label-permutation";
    replay.contract_version = 2;
    replay.physical_sector_count = physical.size();
    replay.materialized_sector_ids.assign(materialized.begin(), materialized.end());
    replay.residual_sector_ids.assign(residual_sector.begin(), residual_sector.end());
    replay.groups.reserve(representative.size());  // one per partition row held in memory

    std::uint64_t m = 0, q = 0;
    for (std::size_t p = 0; p < representative.size(); ++p) {
        if (member_start[p] != m)
            return fail_integrity("eager LC replay partition members are not canonical and contiguous");
        const auto end = checked_add<std::uint64_t>(m, member_count[p]);
        if (!end) return fail_artifact("LC replay member range overflows");
        if (*end > sector.size()) return fail_integrity("eager LC replay member range is out of bounds");
        LcTopologyReplayGroupManifest group;
        group.representative_sector_id = representative[p];
        group.materialized_sector_id = materialized_sector[p];
        for (std::uint64_t r = m; r < *end; ++r) {
            const auto i = static_cast<std::size_t>(r);
            if (permutation_start[i] != q)
                return fail_integrity("eager LC replay permutations are not canonical and contiguous");
            const auto pend = checked_add<std::uint64_t>(q, permutation_count[i]);
            if (!pend) return fail_artifact("LC replay permutation range overflows");
            if (*pend > representative_label.size())
                return fail_integrity("eager LC replay permutation range is out of bounds");
            if (sign[i] < std::numeric_limits<std::int8_t>::min() || sign[i] > std::numeric_limits<std::int8_t>::max())
                return fail_integrity("eager LC replay sign does not fit i8");
            if (factor[i] >= plan.exact_factors.size()) return fail_integrity("eager LC replay factor is absent");
            const EagerPlanExactFactorRow& value = plan.exact_factors[factor[i]];
            LcTopologyReplaySectorPermutationManifest permutation;
            permutation.sector_id = sector[i];
            permutation.sign = static_cast<std::int8_t>(sign[i]);
            permutation.factor = std::vector<double>{value.real, value.imaginary};
            permutation.weight = static_cast<double>(permutation.sign) * value.real;
            permutation.label_permutation =
                collect_label_permutation_rows(representative_label, sector_label, q, *pend);
            group.active_sector_ids.push_back(sector[i]);
            group.sector_permutations.push_back(std::move(permutation));
            q = *pend;
        }
        LcTopologyReplayProofManifest proof;
        proof.status = "proven";
        proof.algorithm =
            CORVESTA_TRY(resolve_eager_string(plan.string_catalog, algorithm[p], "LC replay proof algorithm"));
        proof.digest = CORVESTA_TRY(resolve_eager_string(plan.string_catalog, digest[p], "LC replay proof digest"));
        group.proof = std::move(proof);
        replay.groups.push_back(std::move(group));
        m = *end;
    }
    if (m != sector.size() || q != representative_label.size())
        return fail_integrity("eager LC replay retained tables contain unreachable rows");
    replay.replayed_sector_count = m;
    return Replay(std::move(replay));
}

Result<std::optional<ColorTopologyReplayManifest>> read_retained_color_topology_replay(
    const EagerPlanV3& plan, std::span<const RetainedEagerTable> tables, std::string_view color_accuracy) {
    std::optional<LcTopologyReplayManifest> lc =
        CORVESTA_TRY(read_retained_lc_topology_replay(plan, tables, kColorTopologyReplayKind));
    if (!lc) return std::optional<ColorTopologyReplayManifest>();
    ColorTopologyReplayManifest out;
    out.enabled = lc->enabled;
    out.mode = std::move(lc->mode);
    out.contract_version = 3;
    out.color_accuracy = std::string(color_accuracy);
    out.physical_sector_count = lc->physical_sector_count;
    out.replayed_sector_count = lc->replayed_sector_count;
    out.materialized_sector_ids = std::move(lc->materialized_sector_ids);
    out.residual_sector_ids = std::move(lc->residual_sector_ids);
    out.groups = std::move(lc->groups);
    return std::optional<ColorTopologyReplayManifest>(std::move(out));
}

namespace {

struct ContractionWeights {
    std::vector<double> weight;
    std::optional<GenericExactWeight> exact_weight;
    double symmetry_factor = 1.0;
};

Result<ContractionWeights> contraction_weights(const EagerPlanV3& plan, std::uint32_t weight_id,
                                               std::uint32_t symmetry_id, bool exact) {
    ContractionWeights w;
    if (exact) w.exact_weight = CORVESTA_TRY(parse_eager_exact_color_weight(plan, weight_id));
    const auto weight =
        CORVESTA_TRY(eager_color_replay_finite_value(plan.exact_factors, weight_id, "contraction weight"));
    w.weight = {weight[0], weight[1]};
    w.symmetry_factor =
        CORVESTA_TRY(eager_color_replay_real_value(plan.exact_factors, symmetry_id, "contraction symmetry"));
    return w;
}

}  // namespace

Result<std::optional<std::pair<GenericColorTopologyReplayAmplitudeManifest, GenericColorContractionManifest>>>
read_retained_color_replay_metadata(const EagerPlanV3& plan, std::span<const RetainedEagerTable> tables,
                                    bool exact_weights) {
    using Records = std::pair<GenericColorTopologyReplayAmplitudeManifest, GenericColorContractionManifest>;
    using Out = std::optional<Records>;
    const RetainedEagerTable& metadata = *CORVESTA_TRY(find_retained_table(tables, "color_replay_metadata"));
    const std::uint8_t present = CORVESTA_TRY(retained_u8_scalar(metadata, "present"));
    const std::uint32_t version = CORVESTA_TRY(retained_u32_scalar(metadata, "contract_version"));
    const std::uint64_t group_count = CORVESTA_TRY(retained_u64_scalar(metadata, "physical_group_count"));
    const std::uint64_t mapping_count = CORVESTA_TRY(retained_u64_scalar(metadata, "mapping_count"));
    const RetainedEagerTable& groups = *CORVESTA_TRY(find_retained_table(tables, "color_replay_physical_groups"));
    const RetainedEagerTable& mappings = *CORVESTA_TRY(find_retained_table(tables, "color_replay_mappings"));
    const RetainedEagerTable& permutations = *CORVESTA_TRY(find_retained_table(tables, "color_replay_permutations"));
    const RetainedEagerTable& routes = *CORVESTA_TRY(find_retained_table(tables, "color_replay_routes"));
    const RetainedEagerTable& contraction =
        *CORVESTA_TRY(find_retained_table(tables, "color_replay_contraction_metadata"));
    const RetainedEagerTable& components =
        *CORVESTA_TRY(find_retained_table(tables, "color_replay_contraction_component_groups"));
    const RetainedEagerTable& entries = *CORVESTA_TRY(find_retained_table(tables, "color_replay_contraction_entries"));

    if (present == 0) {
        constexpr std::string_view kPayload = "absent eager color replay contains retained payload rows";
        const RetainedEagerTable* payload[] = {&groups, &mappings, &permutations, &routes};
        if (version != 0 || group_count != 0 || mapping_count != 0 || any_rows(payload))
            return fail_integrity(kPayload);
        if (CORVESTA_TRY(retained_u8_scalar(contraction, "present")) != 0) return fail_integrity(kPayload);
        if (CORVESTA_TRY(retained_u64_scalar(contraction, "group_count")) != 0) return fail_integrity(kPayload);
        if (CORVESTA_TRY(retained_u8_scalar(contraction, "repeated")) != 0) return fail_integrity(kPayload);
        if (CORVESTA_TRY(retained_u64_scalar(contraction, "component_count")) != 0) return fail_integrity(kPayload);
        const RetainedEagerTable* rest[] = {&components, &entries};
        if (any_rows(rest)) return fail_integrity(kPayload);
        return Out();
    }

    const std::uint8_t repeated = CORVESTA_TRY(retained_u8_scalar(contraction, "repeated"));
    const std::uint64_t component_count = CORVESTA_TRY(retained_u64_scalar(contraction, "component_count"));
    constexpr std::string_view kInconsistent = "eager color replay amplitude metadata is inconsistent";
    if (version != 1 || present != 1 || group_count == 0 || group_count != groups.row_count || mapping_count == 0 ||
        mapping_count != mappings.row_count)
        return fail_integrity(kInconsistent);
    if (CORVESTA_TRY(retained_u8_scalar(contraction, "present")) != 1) return fail_integrity(kInconsistent);
    if (CORVESTA_TRY(retained_u64_scalar(contraction, "group_count")) != group_count)
        return fail_integrity(kInconsistent);
    if (repeated > 1 || CORVESTA_TRY(retained_u8_scalar(contraction, "includes_color_factor")) != 1)
        return fail_integrity(kInconsistent);
    if (repeated == 1 ? component_count < 2 || components.row_count != group_count
                      : component_count != 0 || components.row_count != 0)
        return fail_integrity(kInconsistent);

    GenericColorTopologyReplayAmplitudeManifest replay;
    replay.contract_version = 1;
    replay.physical_group_count = group_count;
    {
        const auto id = CORVESTA_TRY(retained_u32_column(groups, "group_id"));
        const auto sector = CORVESTA_TRY(retained_u32_column(groups, "color_sector_id"));
        const auto word = CORVESTA_TRY(retained_u32_column(groups, "color_word_sequence_id"));
        const auto helicities = CORVESTA_TRY(retained_u32_column(groups, "helicity_values_sequence_id"));
        const auto weight = CORVESTA_TRY(retained_u32_column(groups, "helicity_weight_factor_id"));
        CORVESTA_TRY(same_rows(groups, id, sector, word, helicities, weight));
        replay.physical_groups.reserve(id.size());  // rows held in memory
        for (std::size_t g = 0; g < id.size(); ++g) {
            GenericColorTopologyReplayPhysicalGroupManifest group;
            group.group_id = id[g];
            group.color_sector_id = sector[g];
            group.helicity_weight =
                CORVESTA_TRY(eager_color_replay_real_value(plan.exact_factors, weight[g], "helicity weight"));
            group.helicities = CORVESTA_TRY(resolve_retained_i32_sequence(plan, helicities[g]));
            const std::vector<std::uint32_t> colour =
                CORVESTA_TRY(resolve_retained_u32_sequence(plan, word[g], "color replay word"));
            group.color_word.assign(colour.begin(), colour.end());
            replay.physical_groups.push_back(std::move(group));
        }
    }
    {
        const auto permutation_start = CORVESTA_TRY(retained_u64_column(mappings, "permutation_start"));
        const auto permutation_count = CORVESTA_TRY(retained_u64_column(mappings, "permutation_count"));
        const auto route_start = CORVESTA_TRY(retained_u64_column(mappings, "route_start"));
        const auto route_count = CORVESTA_TRY(retained_u64_column(mappings, "route_count"));
        const auto representative_label = CORVESTA_TRY(retained_u32_column(permutations, "representative_label"));
        const auto sector_label = CORVESTA_TRY(retained_u32_column(permutations, "sector_label"));
        const auto source = CORVESTA_TRY(retained_u32_column(routes, "source_group_id"));
        const auto target = CORVESTA_TRY(retained_u32_column(routes, "target_group_id"));
        const auto factor = CORVESTA_TRY(retained_u32_column(routes, "factor_id"));
        CORVESTA_TRY(same_rows(mappings, permutation_start, permutation_count, route_start, route_count));
        CORVESTA_TRY(same_rows(permutations, representative_label, sector_label));
        CORVESTA_TRY(same_rows(routes, source, target, factor));
        replay.mappings.reserve(permutation_start.size());
        std::uint64_t q = 0, r = 0;
        for (std::size_t k = 0; k < permutation_start.size(); ++k) {
            if (permutation_start[k] != q || route_start[k] != r)
                return fail_integrity("eager color replay mappings are not canonical and contiguous");
            const auto qend = checked_add<std::uint64_t>(q, permutation_count[k]);
            if (!qend) return fail_artifact("color replay permutation range overflows");
            const auto rend = checked_add<std::uint64_t>(r, route_count[k]);
            if (!rend) return fail_artifact("color replay route range overflows");
            if (*qend > representative_label.size() || *rend > source.size())
                return fail_integrity("eager color replay mapping range is out of bounds");
            GenericColorTopologyReplayMappingManifest mapping;
            mapping.label_permutation = collect_label_permutation_rows(representative_label, sector_label, q, *qend);
            for (std::uint64_t row = r; row < *rend; ++row) {
                const auto i = static_cast<std::size_t>(row);
                const auto value =
                    CORVESTA_TRY(eager_color_replay_finite_value(plan.exact_factors, factor[i], "route factor"));
                mapping.group_routes.push_back({source[i], target[i], {value[0], value[1]}});
            }
            replay.mappings.push_back(std::move(mapping));
            q = *qend;
            r = *rend;
        }
        if (q != representative_label.size() || r != source.size())
            return fail_integrity("eager color replay retained tables contain unreachable rows");
    }

    GenericColorContractionManifest out;
    out.supported = true;
    out.group_count = group_count;
    out.includes_color_factor = true;
    const auto left_id = CORVESTA_TRY(retained_u32_column(entries, "left_group_id"));
    const auto right_id = CORVESTA_TRY(retained_u32_column(entries, "right_group_id"));
    const auto left_index = CORVESTA_TRY(retained_u32_column(entries, "left_group_index"));
    const auto right_index = CORVESTA_TRY(retained_u32_column(entries, "right_group_index"));
    const auto weight = CORVESTA_TRY(retained_u32_column(entries, "weight_factor_id"));
    const auto symmetry = CORVESTA_TRY(retained_u32_column(entries, "symmetry_factor_id"));
    CORVESTA_TRY(same_rows(entries, left_id, right_id, left_index, right_index, weight, symmetry));
    if (left_id.empty()) return fail_integrity("eager color replay physical contraction is empty");
    const auto all_none = [](std::span<const std::uint32_t> column) {
        return std::ranges::all_of(column, [](std::uint32_t v) { return v == kNone; });
    };
    if (repeated == 1) {
        if (!all_none(left_id) || !all_none(right_id))
            return fail_integrity("repeated eager color replay contraction contains physical group IDs");
        GenericRepeatedColorContractionBlockManifest block;
        block.component_count = component_count;
        const auto component_group = CORVESTA_TRY(retained_u32_column(components, "group_id"));
        block.component_group_ids.assign(component_group.begin(), component_group.end());
        block.entries.reserve(left_index.size());
        for (std::size_t e = 0; e < left_index.size(); ++e) {
            ContractionWeights w = CORVESTA_TRY(contraction_weights(plan, weight[e], symmetry[e], exact_weights));
            block.entries.push_back(
                {left_index[e], right_index[e], std::move(w.weight), std::move(w.exact_weight), w.symmetry_factor});
        }
        out.repeated_block = std::move(block);
    } else {
        if (!all_none(left_index) || !all_none(right_index))
            return fail_integrity("expanded eager color replay contraction contains local indices");
        out.entries.reserve(left_id.size());
        for (std::size_t e = 0; e < left_id.size(); ++e) {
            ContractionWeights w = CORVESTA_TRY(contraction_weights(plan, weight[e], symmetry[e], exact_weights));
            out.entries.push_back(
                {left_id[e], right_id[e], std::move(w.weight), std::move(w.exact_weight), w.symmetry_factor});
        }
    }
    return Out(Records{std::move(replay), std::move(out)});
}

}  // namespace corvesta::eager_v3
