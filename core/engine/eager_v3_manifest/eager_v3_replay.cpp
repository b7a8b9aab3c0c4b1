/*
 * Rebuilds topology replay records from a plan's retained tables and refuses tables that
 * contradict themselves. The LC reader finds its tables, tests the presence flag and the stored
 * kind, then walks the rows; the contracted-colour reader calls it and rewraps its result. The
 * amplitude reader follows the same order over its own tables and adds a contraction. During a
 * walk, running cursors make each child range begin where the last one ended, and the final
 * cursors must equal the row counts. Factors, strings and sequences are ids resolved against the
 * plan's catalogues along the way. An error leaves the reader at once, and the half-built record
 * is dropped.
 */
#include "core/engine/eager_v3_manifest/eager_v3_replay.hpp"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "core/engine/eager_v3_manifest/eager_v3_retained_metadata.hpp"
#include "core/engine/eager_v3_manifest/eager_v3_retained_views.hpp"
#include "core/foundations/checked.hpp"

namespace corvesta::eager_v3 {

namespace {

using namespace generic_plan;

// Marks a reference that a row leaves unset. LC metadata must carry it in both sequence ids when
// no replay is stored and in neither when one is; contraction entries carry it in the column pair
// that does not apply to them.
constexpr std::uint32_t kNone = kEagerAbsentId;

// The stored kind; none for a code outside the enumeration, which the
// reader refuses with the message its presence flag calls for.
constexpr std::optional<TopologyReplayKind> topology_replay_kind(std::uint8_t code) noexcept {
    // Color is the highest enumerator, so codes 0, 1 and 2 are cast and 3 gives nullopt. A new
    // enumerator above Color needs this bound moved, or its code would be refused as unknown.
    if (code > std::to_underlying(TopologyReplayKind::Color)) return std::nullopt;
    return static_cast<TopologyReplayKind>(code);
}

// Accepts whatever can be iterated as table pointers, so a local array and a sub-span of one both
// fit. The pointers must not be null.
template <class Table>
bool any_rows(const Table& tables) {
    for (const RetainedEagerTable* t : tables)
        if (t->row_count != 0) return true;
    return false;
}

}  // namespace

Result<std::string> resolve_eager_string(std::span<const std::string> strings, std::uint32_t id,
                                         std::string_view label) {
    // Ids count from zero: with three strings, id 2 is the last one found and id 3 is refused. The
    // label only shapes the message, and the caller receives a copy of the text.
    if (id >= strings.size()) return fail_integrity(fmt::format("{} string {} is absent", label, id));
    return strings[id];
}

// The range is half-open, so start 2 and end 5 give rows 2, 3 and 4. The rows are not
// bounds-checked here; the callers in this file compare the end with the permutation row count
// before they call.
std::vector<LcTopologyReplayLabelPermutationManifest> collect_label_permutation_rows(
    std::span<const std::uint32_t> representative_labels, std::span<const std::uint32_t> sector_labels,
    std::uint64_t start, std::uint64_t end) {
    std::vector<LcTopologyReplayLabelPermutationManifest> out;
    // Must come before the subtraction below: both bounds are unsigned, so an end below start
    // would wrap round to an enormous reserve.
    if (end <= start) return out;
    out.reserve(static_cast<std::size_t>(end - start));  // rows held in memory
    for (std::uint64_t row = start; row < end; ++row)
        out.push_back(
            {representative_labels[static_cast<std::size_t>(row)], sector_labels[static_cast<std::size_t>(row)]});
    return out;
}

namespace {

// The sector permutations of one partition: its member rows m..end, whose
// permutation ranges continue contiguously from `q`, which moves past them.
Status read_lc_replay_members(const EagerPlanV3& plan, const LcReplayMembersTable& members,
                              const ReplayPermutationsTable& permutations, std::uint64_t m, std::uint64_t end,
                              std::uint64_t& q, LcTopologyReplayGroupManifest& group) {
    // The caller has already compared end with the member row count, so the columns are indexed
    // without a further test. An empty range adds nothing to the group and leaves q where it was.
    for (std::uint64_t r = m; r < end; ++r) {
        const auto i = static_cast<std::size_t>(r);
        // Each member must start at the cursor. Two members with counts 3 and 2 need starts 0 and
        // 3, and leave q at 5; a start of 2 would share a row, and a start of 4 would skip one.
        if (members.permutation_start[i] != q)
            return fail_integrity("eager LC replay permutations are not canonical and contiguous");
        // The sum is checked before it is compared with the row count, because a wrapped end could
        // be small enough to pass that comparison.
        const auto pend = checked_add<std::uint64_t>(q, members.permutation_count[i]);
        if (!pend) return fail_artifact("LC replay permutation range overflows");
        if (*pend > permutations.rows) return fail_integrity("eager LC replay permutation range is out of bounds");
        const std::int32_t sign = members.sign[i];
        // The column is read as 32 bits but the record keeps 8. Testing the range before the cast
        // stops a stored 255 from turning into -1.
        if (sign < std::numeric_limits<std::int8_t>::min() || sign > std::numeric_limits<std::int8_t>::max())
            return fail_integrity("eager LC replay sign does not fit i8");
        if (members.factor_id[i] >= plan.exact_factors.size())
            return fail_integrity("eager LC replay factor is absent");
        // The reference is taken only after the id has been compared with the catalogue size.
        const EagerPlanExactFactorRow& value = plan.exact_factors[members.factor_id[i]];
        LcTopologyReplaySectorPermutationManifest permutation;
        permutation.sector_id = members.sector_id[i];
        permutation.sign = static_cast<std::int8_t>(sign);
        // Keeps the factor as a real and imaginary pair, without the sign applied.
        permutation.factor = std::vector<double>{value.real, value.imaginary};
        // The signed weight uses the real part alone: sign -1 with a factor of 0.5 gives -0.5. The
        // imaginary part stays available in the factor pair.
        permutation.weight = static_cast<double>(permutation.sign) * value.real;
        permutation.label_permutation =
            collect_label_permutation_rows(permutations.representative_label, permutations.sector_label, q, *pend);
        // Appended together with the permutation, so entry n of active_sector_ids names the sector
        // of entry n of sector_permutations. Adding to one list without the other would break that
        // pairing.
        group.active_sector_ids.push_back(members.sector_id[i]);
        group.sector_permutations.push_back(std::move(permutation));
        // Hands the next member, possibly one in the next partition, its required start. Since q
        // is a reference, the caller's cursor moves too.
        q = *pend;
    }
    return {};
}

// The replay groups, one per partition; the partitions own the member rows
// and the members the permutation rows, each range following the last, all
// of them together every row.
Status read_lc_replay_groups(const EagerPlanV3& plan, const LcReplayPartitionsTable& partitions,
                             const LcReplayMembersTable& members, const ReplayPermutationsTable& permutations,
                             LcTopologyReplayManifest& replay) {
    replay.groups.reserve(static_cast<std::size_t>(partitions.rows));  // one per partition row held in memory
    // m is the next member row not yet owned and q the next permutation row. Both live outside the
    // loop because ownership continues from one partition to the next.
    std::uint64_t m = 0, q = 0;
    for (std::size_t p = 0; p < partitions.rows; ++p) {
        // With member counts 2 and 4 the partitions must start at 0 and 2, and m ends at 6.
        if (partitions.member_start[p] != m)
            return fail_integrity("eager LC replay partition members are not canonical and contiguous");
        const auto end = checked_add<std::uint64_t>(m, partitions.member_count[p]);
        if (!end) return fail_artifact("LC replay member range overflows");
        // An end equal to the row count is allowed, as it is exclusive. This test must precede the
        // member walk, which relies on it.
        if (*end > members.rows) return fail_integrity("eager LC replay member range is out of bounds");
        LcTopologyReplayGroupManifest group;
        group.representative_sector_id = partitions.representative_sector_id[p];
        group.materialized_sector_id = partitions.materialized_sector_id[p];
        // Fills the group's sector lists and advances q past the permutation rows of these
        // members. Resetting q per partition would make later partitions fail the contiguity test.
        CORVESTA_TRY(read_lc_replay_members(plan, members, permutations, m, *end, q, group));
        LcTopologyReplayProofManifest proof;
        // The status is a fixed text, while the algorithm and digest below are looked up in the
        // plan's string catalogue. A missing string fails the whole replay.
        proof.status = "proven";
        proof.algorithm = CORVESTA_TRY(resolve_eager_string(
            plan.string_catalog, partitions.proof_algorithm_string_id[p], "LC replay proof algorithm"));
        proof.digest = CORVESTA_TRY(
            resolve_eager_string(plan.string_catalog, partitions.proof_digest_string_id[p], "LC replay proof digest"));
        group.proof = std::move(proof);
        replay.groups.push_back(std::move(group));
        m = *end;
    }
    // The walk started at row 0 and left no gap or overlap, so reaching both row counts proves
    // that every member and permutation row has exactly one owner. A trailing row that no range
    // covers is refused here.
    if (m != members.rows || q != permutations.rows)
        return fail_integrity("eager LC replay retained tables contain unreachable rows");
    // One sector is counted per member row, summed over all partitions.
    replay.replayed_sector_count = m;
    return {};
}

}  // namespace

Result<std::optional<LcTopologyReplayManifest>> read_retained_lc_topology_replay(
    const EagerPlanV3& plan, std::span<const RetainedEagerTable> tables, TopologyReplayKind kind) {
    using Replay = std::optional<LcTopologyReplayManifest>;
    // The metadata and the tables are looked up before the presence flag is tested, so a failed
    // lookup is an error even for a plan that stores no replay.
    const LcReplayMetadata metadata = CORVESTA_TRY(read_retained_view<LcReplayMetadata>(tables));
    const RetainedEagerTable& partitions = *CORVESTA_TRY(find_retained_table(tables, LcReplayPartitionsTable::name));
    const RetainedEagerTable& members = *CORVESTA_TRY(find_retained_table(tables, LcReplayMembersTable::name));
    const RetainedEagerTable& permutations =
        *CORVESTA_TRY(find_retained_table(tables, LcReplayPermutationsTable::name));
    const RetainedEagerTable& residual = *CORVESTA_TRY(find_retained_table(tables, LcReplayResidualSectorsTable::name));

    const std::optional<TopologyReplayKind> stored = topology_replay_kind(metadata.replay_kind);
    if (metadata.present == 0) {
        // An empty optional compares unequal to every kind, so an unknown code is refused here
        // together with Lc and Color.
        if (stored != TopologyReplayKind::None)
            return fail_integrity("absent eager topology replay has a nonzero replay kind");
        const RetainedEagerTable* payload[] = {&partitions, &members, &permutations, &residual};
        // Absence has to be complete: a leftover sequence id or a single payload row means that
        // the flag and the data disagree, and that is reported rather than ignored.
        if (metadata.physical_sector_ids_sequence_id != kNone ||
            metadata.materialized_sector_ids_sequence_id != kNone || any_rows(payload))
            return fail_integrity("absent eager LC topology replay has retained payload rows");
        return Replay();
    }
    // A replay of the other known kind is not an error, since the same tables serve both kinds:
    // asking for Lc where Color is stored yields none. An unknown code, or None next to a set
    // presence flag, fails when Lc or Color was asked for.
    if (stored != kind) {
        if (stored == TopologyReplayKind::Lc || stored == TopologyReplayKind::Color) return Replay();
        return fail_integrity("eager topology replay has an unknown replay kind");
    }
    // So far the flag is only known to be nonzero, so a value such as 2 is caught here. Both
    // sequence ids must be set before they are resolved below.
    if (metadata.present != 1 || metadata.physical_sector_ids_sequence_id == kNone ||
        metadata.materialized_sector_ids_sequence_id == kNone)
        return fail_integrity("eager LC topology replay metadata has an invalid presence contract");

    const std::vector<std::uint32_t> physical = CORVESTA_TRY(
        resolve_retained_u32_sequence(plan, metadata.physical_sector_ids_sequence_id, "LC physical sectors"));
    const std::vector<std::uint32_t> materialized = CORVESTA_TRY(
        resolve_retained_u32_sequence(plan, metadata.materialized_sector_ids_sequence_id, "LC materialized sectors"));

    const auto partition_view = CORVESTA_TRY(read_retained_view<LcReplayPartitionsTable>(partitions));
    const auto member_view = CORVESTA_TRY(read_retained_view<LcReplayMembersTable>(members));
    const auto permutation_view = CORVESTA_TRY(read_retained_view<LcReplayPermutationsTable>(permutations));
    const auto residual_view = CORVESTA_TRY(read_retained_view<LcReplayResidualSectorsTable>(residual));
    // These checks run before the group walk, which indexes the columns of all three views by row
    // number.
    CORVESTA_TRY(check_retained_view_rows(partition_view));
    CORVESTA_TRY(check_retained_view_rows(member_view));
    CORVESTA_TRY(check_retained_view_rows(permutation_view));

    LcTopologyReplayManifest replay;
    replay.enabled = true;
    replay.mode = "external-label-permutation";
    // The contracted-colour reader replaces this version with its own but keeps the mode text set
    // above, so a change to the mode reaches both kinds.
    replay.contract_version = 2;
    // Of the physical sectors only the number is kept; the materialized and residual sectors keep
    // their ids.
    replay.physical_sector_count = physical.size();
    replay.materialized_sector_ids.assign(materialized.begin(), materialized.end());
    replay.residual_sector_ids.assign(residual_view.value.begin(), residual_view.value.end());
    // Fills the groups and the replayed sector count, the two parts of the record that depend on
    // the row walk.
    CORVESTA_TRY(read_lc_replay_groups(plan, partition_view, member_view, permutation_view, replay));
    return Replay(std::move(replay));
}

Result<std::optional<ColorTopologyReplayManifest>> read_retained_color_topology_replay(
    const EagerPlanV3& plan, std::span<const RetainedEagerTable> tables, std::string_view color_accuracy) {
    // Both kinds share one table layout, so all the validation happens in the LC reader. Asking
    // for Color makes a stored LC replay come back as none.
    std::optional<LcTopologyReplayManifest> lc =
        CORVESTA_TRY(read_retained_lc_topology_replay(plan, tables, TopologyReplayKind::Color));
    if (!lc) return std::optional<ColorTopologyReplayManifest>();
    ColorTopologyReplayManifest out;
    out.enabled = lc->enabled;
    // The text, id lists and groups are moved out of the local LC record, which is not read again
    // after that.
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

// The numeric data of one contraction entry. The weight holds the real and imaginary parts in that
// order.
struct ContractionWeights {
    std::vector<double> weight;
    // Empty when exact weights were not requested, and also when the factor has no
    // rational-complex source, so an empty value does not by itself mean an error.
    std::optional<GenericExactWeight> exact_weight;
    double symmetry_factor = 1.0;
};

Result<ContractionWeights> contraction_weights(const EagerPlanV3& plan, std::uint32_t weight_id,
                                               std::uint32_t symmetry_id, bool exact) {
    ContractionWeights w;
    // Parsed before the numeric weight, so an absent factor is reported with the exact-weight
    // message when exact weights are requested. The numeric weight is read in either case.
    if (exact) w.exact_weight = CORVESTA_TRY(parse_eager_exact_color_weight(plan, weight_id));
    const auto weight =
        CORVESTA_TRY(eager_color_replay_finite_value(plan.exact_factors, weight_id, "contraction weight"));
    w.weight = {weight[0], weight[1]};
    // A symmetry factor must be finite with a zero imaginary part, whereas the weight above may be
    // complex.
    w.symmetry_factor =
        CORVESTA_TRY(eager_color_replay_real_value(plan.exact_factors, symmetry_id, "contraction symmetry"));
    return w;
}

// The physical groups of the amplitude replay, in row order.
Status read_color_replay_groups(const EagerPlanV3& plan, const RetainedEagerTable& table,
                                GenericColorTopologyReplayAmplitudeManifest& replay) {
    const auto groups = CORVESTA_TRY(read_retained_view<ColorReplayPhysicalGroupsTable>(table));
    // Checked ahead of the loop, which reads several columns at the same row index.
    CORVESTA_TRY(check_retained_view_rows(groups));
    replay.physical_groups.reserve(static_cast<std::size_t>(groups.rows));  // rows held in memory
    for (std::size_t g = 0; g < groups.rows; ++g) {
        GenericColorTopologyReplayPhysicalGroupManifest group;
        group.group_id = groups.group_id[g];
        group.color_sector_id = groups.color_sector_id[g];
        // The weight is stored as a factor id and has to resolve to a finite real number; a
        // nonzero imaginary part fails the read.
        group.helicity_weight = CORVESTA_TRY(
            eager_color_replay_real_value(plan.exact_factors, groups.helicity_weight_factor_id[g], "helicity weight"));
        group.helicities = CORVESTA_TRY(resolve_retained_i32_sequence(plan, groups.helicity_values_sequence_id[g]));
        const std::vector<std::uint32_t> colour =
            CORVESTA_TRY(resolve_retained_u32_sequence(plan, groups.color_word_sequence_id[g], "color replay word"));
        group.color_word.assign(colour.begin(), colour.end());
        replay.physical_groups.push_back(std::move(group));
    }
    return {};
}

// The mappings of the amplitude replay: each owns a range of label
// permutations and one of group routes, each range following the last, all
// of them together every row.
Status read_color_replay_mappings(const EagerPlanV3& plan, const RetainedEagerTable& mapping_table,
                                  const RetainedEagerTable& permutation_table, const RetainedEagerTable& route_table,
                                  GenericColorTopologyReplayAmplitudeManifest& replay) {
    const auto mappings = CORVESTA_TRY(read_retained_view<ColorReplayMappingsTable>(mapping_table));
    const auto permutations = CORVESTA_TRY(read_retained_view<ColorReplayPermutationsTable>(permutation_table));
    const auto routes = CORVESTA_TRY(read_retained_view<ColorReplayRoutesTable>(route_table));
    CORVESTA_TRY(check_retained_view_rows(mappings));
    CORVESTA_TRY(check_retained_view_rows(permutations));
    CORVESTA_TRY(check_retained_view_rows(routes));
    replay.mappings.reserve(static_cast<std::size_t>(mappings.rows));
    // Separate cursors for the two child tables: q counts permutation rows and r counts route
    // rows.
    std::uint64_t q = 0, r = 0;
    for (std::size_t k = 0; k < mappings.rows; ++k) {
        // Both starts must match. If the first mapping owns 2 permutations and 3 routes, the
        // second must start at permutation 2 and route 3.
        if (mappings.permutation_start[k] != q || mappings.route_start[k] != r)
            return fail_integrity("eager color replay mappings are not canonical and contiguous");
        const auto qend = checked_add<std::uint64_t>(q, mappings.permutation_count[k]);
        if (!qend) return fail_artifact("color replay permutation range overflows");
        const auto rend = checked_add<std::uint64_t>(r, mappings.route_count[k]);
        if (!rend) return fail_artifact("color replay route range overflows");
        // Both ends are tested before either range is read, since the helper and the route loop
        // below index without checks of their own.
        if (*qend > permutations.rows || *rend > routes.rows)
            return fail_integrity("eager color replay mapping range is out of bounds");
        GenericColorTopologyReplayMappingManifest mapping;
        mapping.label_permutation =
            collect_label_permutation_rows(permutations.representative_label, permutations.sector_label, q, *qend);
        for (std::uint64_t row = r; row < *rend; ++row) {
            const auto i = static_cast<std::size_t>(row);
            // A route factor may be complex, but both parts must be finite. It is stored as a real
            // and imaginary pair beside the source and target group ids.
            const auto value =
                CORVESTA_TRY(eager_color_replay_finite_value(plan.exact_factors, routes.factor_id[i], "route factor"));
            mapping.group_routes.push_back(
                {routes.source_group_id[i], routes.target_group_id[i], {value[0], value[1]}});
        }
        replay.mappings.push_back(std::move(mapping));
        // The cursors move only after the mapping is complete, because both loops above still read
        // from the old positions.
        q = *qend;
        r = *rend;
    }
    // As the ranges are contiguous from row 0, cursors equal to the row counts show that no
    // permutation or route is left without a mapping.
    if (q != permutations.rows || r != routes.rows)
        return fail_integrity("eager color replay retained tables contain unreachable rows");
    return {};
}

// The colour contraction of the physical groups: a repeated block over local
// group indices (repeated == 1), or entries between physical group ids.
Result<GenericColorContractionManifest> read_color_replay_contraction(const EagerPlanV3& plan,
                                                                      const RetainedEagerTable& entry_table,
                                                                      const RetainedEagerTable& component_table,
                                                                      const ColorReplayContractionMetadata& metadata,
                                                                      std::uint64_t group_count, bool exact_weights) {
    // Exactly one of the two forms is filled: repeated_block for a repeated contraction, entries
    // for an expanded one.
    GenericColorContractionManifest out;
    out.supported = true;
    out.group_count = group_count;
    // Can be set without reading the column, because check_present_color_replay has already
    // required the stored flag to be 1.
    out.includes_color_factor = true;
    const auto entries = CORVESTA_TRY(read_retained_view<ColorReplayContractionEntriesTable>(entry_table));
    CORVESTA_TRY(check_retained_view_rows(entries));
    if (entries.rows == 0) return fail_integrity("eager color replay physical contraction is empty");
    // Tests that a column is unset in every row. The entry table holds columns for both addressing
    // forms, and the unused pair must contain only the absent id.
    const auto all_none = [](std::span<const std::uint32_t> column) {
        return std::ranges::all_of(column, [](std::uint32_t v) { return v == kNone; });
    };
    // Captures by reference, so it may only be called while the entries view in this function is
    // alive. Both branches use it, which keeps their weights and symmetry factors resolved alike.
    const auto weights = [&](std::size_t e) {
        return contraction_weights(plan, entries.weight_factor_id[e], entries.symmetry_factor_id[e], exact_weights);
    };
    // The caller has already limited the flag to 0 or 1, so the else branch means exactly 0.
    if (metadata.repeated == 1) {
        if (!all_none(entries.left_group_id) || !all_none(entries.right_group_id))
            return fail_integrity("repeated eager color replay contraction contains physical group IDs");
        GenericRepeatedColorContractionBlockManifest block;
        block.component_count = metadata.component_count;
        // Read only for a repeated block. The caller has checked that the table has one row per
        // physical group here and no rows for an expanded contraction.
        const auto components =
            CORVESTA_TRY(read_retained_view<ColorReplayContractionComponentGroupsTable>(component_table));
        block.component_group_ids.assign(components.value.begin(), components.value.end());
        block.entries.reserve(static_cast<std::size_t>(entries.rows));
        for (std::size_t e = 0; e < entries.rows; ++e) {
            ContractionWeights w = CORVESTA_TRY(weights(e));
            // The indices are local to the block and are copied as stored, without a range test at
            // this point. The weights are moved, as w is not used afterwards.
            block.entries.push_back({entries.left_group_index[e], entries.right_group_index[e], std::move(w.weight),
                                     std::move(w.exact_weight), w.symmetry_factor});
        }
        out.repeated_block = std::move(block);
    } else {
        // The mirror of the test above: entries that name physical groups must leave both local
        // index columns unset.
        if (!all_none(entries.left_group_index) || !all_none(entries.right_group_index))
            return fail_integrity("expanded eager color replay contraction contains local indices");
        out.entries.reserve(static_cast<std::size_t>(entries.rows));
        for (std::size_t e = 0; e < entries.rows; ++e) {
            ContractionWeights w = CORVESTA_TRY(weights(e));
            out.entries.push_back({entries.left_group_id[e], entries.right_group_id[e], std::move(w.weight),
                                   std::move(w.exact_weight), w.symmetry_factor});
        }
    }
    return out;
}

// An absent replay keeps no payload: zero counts, no rows, an absent
// contraction without a repeated block.
Status check_absent_color_replay(const ColorReplayMetadata& metadata, const RetainedEagerTable& contraction,
                                 std::span<const RetainedEagerTable* const> payload) {
    constexpr std::string_view kPayload = "absent eager color replay contains retained payload rows";
    // The first four payload tables are those of the replay itself, and the caller's array must
    // keep that order. They are tested before the contraction metadata is read.
    if (metadata.contract_version != 0 || metadata.physical_group_count != 0 || metadata.mapping_count != 0 ||
        any_rows(payload.first(4)))
        return fail_integrity(kPayload);
    using M = ColorReplayContractionMetadata;
    // Reads four columns instead of the full record, so the contraction's other columns play no
    // part in deciding that the replay is absent.
    const M stored = CORVESTA_TRY(
        read_retained_columns<M>(contraction, &M::present, &M::group_count, &M::repeated, &M::component_count));
    // The remaining payload tables, component groups and contraction entries, must be empty as
    // well.
    if (stored.present != 0 || stored.group_count != 0 || stored.repeated != 0 || stored.component_count != 0 ||
        any_rows(payload.subspan(4)))
        return fail_integrity(kPayload);
    return {};
}

// A present replay agrees with its contraction: version 1, as many groups
// and mappings as rows, both counts nonzero, a contraction that includes the
// colour factor, and component groups exactly for a repeated block.
Status check_present_color_replay(const ColorReplayMetadata& metadata,
                                  const ColorReplayContractionMetadata& contraction, const RetainedEagerTable& groups,
                                  const RetainedEagerTable& mappings, const RetainedEagerTable& components) {
    const std::uint64_t group_count = metadata.physical_group_count;
    // For example, 6 groups in a repeated block of 3 components need 6 group rows, 6 component
    // rows and a contraction group count of 6. An expanded contraction needs a component count of
    // 0 and no component rows. Every mismatch gives the same message.
    const bool consistent =
        metadata.contract_version == 1 && metadata.present == 1 && group_count != 0 &&
        group_count == groups.row_count && metadata.mapping_count != 0 &&
        metadata.mapping_count == mappings.row_count && contraction.present == 1 &&
        contraction.group_count == group_count && contraction.repeated <= 1 && contraction.includes_color_factor == 1 &&
        (contraction.repeated == 1 ? contraction.component_count >= 2 && components.row_count == group_count
                                   : contraction.component_count == 0 && components.row_count == 0);
    if (!consistent) return fail_integrity("eager color replay amplitude metadata is inconsistent");
    return {};
}

}  // namespace

Result<std::optional<std::pair<GenericColorTopologyReplayAmplitudeManifest, GenericColorContractionManifest>>>
read_retained_color_replay_metadata(const EagerPlanV3& plan, std::span<const RetainedEagerTable> tables,
                                    bool exact_weights) {
    using Records = std::pair<GenericColorTopologyReplayAmplitudeManifest, GenericColorContractionManifest>;
    using Out = std::optional<Records>;
    const ColorReplayMetadata metadata = CORVESTA_TRY(read_retained_view<ColorReplayMetadata>(tables));
    const RetainedEagerTable* groups = CORVESTA_TRY(find_retained_table(tables, ColorReplayPhysicalGroupsTable::name));
    const RetainedEagerTable* mappings = CORVESTA_TRY(find_retained_table(tables, ColorReplayMappingsTable::name));
    const RetainedEagerTable* permutations =
        CORVESTA_TRY(find_retained_table(tables, ColorReplayPermutationsTable::name));
    const RetainedEagerTable* routes = CORVESTA_TRY(find_retained_table(tables, ColorReplayRoutesTable::name));
    const RetainedEagerTable& contraction =
        *CORVESTA_TRY(find_retained_table(tables, ColorReplayContractionMetadata::name));
    const RetainedEagerTable* components =
        CORVESTA_TRY(find_retained_table(tables, ColorReplayContractionComponentGroupsTable::name));
    const RetainedEagerTable* entries =
        CORVESTA_TRY(find_retained_table(tables, ColorReplayContractionEntriesTable::name));
    // The order matters: check_absent_color_replay splits this array after the fourth entry, into
    // replay tables and contraction tables.
    const RetainedEagerTable* payload[] = {groups, mappings, permutations, routes, components, entries};
    if (metadata.present == 0) {
        CORVESTA_TRY(check_absent_color_replay(metadata, contraction, payload));
        return Out();
    }
    // The full contraction record is read only once the replay is known to be present; the absent
    // path reads its own subset of columns.
    const ColorReplayContractionMetadata stored =
        CORVESTA_TRY(read_retained_view<ColorReplayContractionMetadata>(contraction));
    // Must precede the readers below, which rely on the repeated flag being 0 or 1 and on the
    // group counts agreeing.
    CORVESTA_TRY(check_present_color_replay(metadata, stored, *groups, *mappings, *components));

    GenericColorTopologyReplayAmplitudeManifest replay;
    replay.contract_version = 1;
    replay.physical_group_count = metadata.physical_group_count;
    // Groups and mappings fill the same record, each from its own tables; the contraction is built
    // separately and paired with it at the end.
    CORVESTA_TRY(read_color_replay_groups(plan, *groups, replay));
    CORVESTA_TRY(read_color_replay_mappings(plan, *mappings, *permutations, *routes, replay));
    GenericColorContractionManifest out = CORVESTA_TRY(read_color_replay_contraction(
        plan, *entries, *components, stored, metadata.physical_group_count, exact_weights));
    return Out(Records{std::move(replay), std::move(out)});
}

}  // namespace corvesta::eager_v3
