// The retained tables of an eager plan that the runtime reads, each described
// once in the form of core/foundations/column_views.hpp: `XColumns<C>` names
// the table and declares the columns read from it; `XTable` is the view of
// its columns, and a one-row metadata table is read as the record
// `XColumns<RowValue>`, each member a scalar; a table of which one column is
// read is declared in one line (`OneColumnTable`, `OneColumnRecord`, the
// member `value`). The decoder keeps the values of exactly these columns
// (is_retained_value_column), so a column is named and typed in one place
// only.
//
// Reading a view finds the table, then its columns in the declared order,
// with the messages of the single lookups (find_retained_table,
// retained_u32_column, retained_u8_scalar ...); the first fault stops it.
//     const auto partitions = CORVESTA_TRY(read_retained_view<LcReplayPartitionsTable>(*table));
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <type_traits>

#include <fmt/format.h>

#include "core/engine/eager_v3_manifest/eager_v3_decode.hpp"
#include "core/foundations/column_views.hpp"
#include "core/foundations/error.hpp"

namespace corvesta::eager_v3 {

// ---------------------------------------------------------------------------
// The LC (or contracted-colour) topology replay

template <template <class> class C>
struct LcReplayMetadataColumns {
    static constexpr std::string_view name = "lc_replay_metadata";
    C<std::uint8_t> present{}, replay_kind{};
    C<std::uint32_t> physical_sector_ids_sequence_id{}, materialized_sector_ids_sequence_id{};
    template <class V, class S>
    static constexpr bool columns(V& v, S& s) {
        return v("present", s.present) && v("replay_kind", s.replay_kind) &&
               v("physical_sector_ids_sequence_id", s.physical_sector_ids_sequence_id) &&
               v("materialized_sector_ids_sequence_id", s.materialized_sector_ids_sequence_id);
    }
};
using LcReplayMetadata = LcReplayMetadataColumns<RowValue>;

template <template <class> class C>
struct LcReplayPartitionsColumns {
    static constexpr std::string_view name = "lc_replay_partitions";
    C<std::uint32_t> representative_sector_id{}, materialized_sector_id{};
    C<std::uint64_t> member_start{}, member_count{};
    C<std::uint32_t> proof_algorithm_string_id{}, proof_digest_string_id{};
    template <class V, class S>
    static constexpr bool columns(V& v, S& s) {
        return v("representative_sector_id", s.representative_sector_id) &&
               v("materialized_sector_id", s.materialized_sector_id) && v("member_start", s.member_start) &&
               v("member_count", s.member_count) && v("proof_algorithm_string_id", s.proof_algorithm_string_id) &&
               v("proof_digest_string_id", s.proof_digest_string_id);
    }
};
using LcReplayPartitionsTable = TableView<LcReplayPartitionsColumns>;

template <template <class> class C>
struct LcReplayMembersColumns {
    static constexpr std::string_view name = "lc_replay_members";
    C<std::uint32_t> sector_id{}, factor_id{};
    C<std::int32_t> sign{};
    C<std::uint64_t> permutation_start{}, permutation_count{};
    template <class V, class S>
    static constexpr bool columns(V& v, S& s) {
        return v("sector_id", s.sector_id) && v("factor_id", s.factor_id) && v("sign", s.sign) &&
               v("permutation_start", s.permutation_start) && v("permutation_count", s.permutation_count);
    }
};
using LcReplayMembersTable = TableView<LcReplayMembersColumns>;

// The label permutations of both replays: (representative label, sector
// label) pairs that the partitions or mappings own by ranges.
template <template <class> class C>
struct ReplayPermutationsColumns {
    C<std::uint32_t> representative_label{}, sector_label{};
    template <class V, class S>
    static constexpr bool columns(V& v, S& s) {
        return v("representative_label", s.representative_label) && v("sector_label", s.sector_label);
    }
};
using ReplayPermutationsTable = TableView<ReplayPermutationsColumns>;

using LcReplayPermutationsTable = NamedTable<ReplayPermutationsTable, "lc_replay_permutations">;

using LcReplayResidualSectorsTable = OneColumnTable<"lc_replay_residual_sectors", std::uint32_t, "sector_id">;

// ---------------------------------------------------------------------------
// The amplitude-stage colour topology replay and its colour contraction

template <template <class> class C>
struct ColorReplayMetadataColumns {
    static constexpr std::string_view name = "color_replay_metadata";
    C<std::uint8_t> present{};
    C<std::uint32_t> contract_version{};
    C<std::uint64_t> physical_group_count{}, mapping_count{};
    template <class V, class S>
    static constexpr bool columns(V& v, S& s) {
        return v("present", s.present) && v("contract_version", s.contract_version) &&
               v("physical_group_count", s.physical_group_count) && v("mapping_count", s.mapping_count);
    }
};
using ColorReplayMetadata = ColorReplayMetadataColumns<RowValue>;

template <template <class> class C>
struct ColorReplayPhysicalGroupsColumns {
    static constexpr std::string_view name = "color_replay_physical_groups";
    C<std::uint32_t> group_id{}, color_sector_id{}, color_word_sequence_id{}, helicity_values_sequence_id{},
        helicity_weight_factor_id{};
    template <class V, class S>
    static constexpr bool columns(V& v, S& s) {
        return v("group_id", s.group_id) && v("color_sector_id", s.color_sector_id) &&
               v("color_word_sequence_id", s.color_word_sequence_id) &&
               v("helicity_values_sequence_id", s.helicity_values_sequence_id) &&
               v("helicity_weight_factor_id", s.helicity_weight_factor_id);
    }
};
using ColorReplayPhysicalGroupsTable = TableView<ColorReplayPhysicalGroupsColumns>;

template <template <class> class C>
struct ColorReplayMappingsColumns {
    static constexpr std::string_view name = "color_replay_mappings";
    C<std::uint64_t> permutation_start{}, permutation_count{}, route_start{}, route_count{};
    template <class V, class S>
    static constexpr bool columns(V& v, S& s) {
        return v("permutation_start", s.permutation_start) && v("permutation_count", s.permutation_count) &&
               v("route_start", s.route_start) && v("route_count", s.route_count);
    }
};
using ColorReplayMappingsTable = TableView<ColorReplayMappingsColumns>;

using ColorReplayPermutationsTable = NamedTable<ReplayPermutationsTable, "color_replay_permutations">;

template <template <class> class C>
struct ColorReplayRoutesColumns {
    static constexpr std::string_view name = "color_replay_routes";
    C<std::uint32_t> source_group_id{}, target_group_id{}, factor_id{};
    template <class V, class S>
    static constexpr bool columns(V& v, S& s) {
        return v("source_group_id", s.source_group_id) && v("target_group_id", s.target_group_id) &&
               v("factor_id", s.factor_id);
    }
};
using ColorReplayRoutesTable = TableView<ColorReplayRoutesColumns>;

template <template <class> class C>
struct ColorReplayContractionMetadataColumns {
    static constexpr std::string_view name = "color_replay_contraction_metadata";
    C<std::uint8_t> present{};
    C<std::uint64_t> group_count{};
    C<std::uint8_t> includes_color_factor{}, repeated{};
    C<std::uint64_t> component_count{};
    template <class V, class S>
    static constexpr bool columns(V& v, S& s) {
        return v("present", s.present) && v("group_count", s.group_count) &&
               v("includes_color_factor", s.includes_color_factor) && v("repeated", s.repeated) &&
               v("component_count", s.component_count);
    }
};
using ColorReplayContractionMetadata = ColorReplayContractionMetadataColumns<RowValue>;

using ColorReplayContractionComponentGroupsTable =
    OneColumnTable<"color_replay_contraction_component_groups", std::uint32_t, "group_id">;

template <template <class> class C>
struct ColorReplayContractionEntriesColumns {
    static constexpr std::string_view name = "color_replay_contraction_entries";
    C<std::uint32_t> left_group_id{}, right_group_id{}, left_group_index{}, right_group_index{}, weight_factor_id{},
        symmetry_factor_id{};
    template <class V, class S>
    static constexpr bool columns(V& v, S& s) {
        return v("left_group_id", s.left_group_id) && v("right_group_id", s.right_group_id) &&
               v("left_group_index", s.left_group_index) && v("right_group_index", s.right_group_index) &&
               v("weight_factor_id", s.weight_factor_id) && v("symmetry_factor_id", s.symmetry_factor_id);
    }
};
using ColorReplayContractionEntriesTable = TableView<ColorReplayContractionEntriesColumns>;

// ---------------------------------------------------------------------------
// The few columns of the plan's other tables the runtime reads

// Per current: what a source record needs beyond the plan's current row.
template <template <class> class C>
struct RetainedCurrentsColumns {
    static constexpr std::string_view name = "currents";
    C<std::int32_t> particle_id{};
    C<std::uint32_t> source_leg_label{};
    C<std::int32_t> source_helicity{}, chirality{};
    C<std::uint32_t> spin_state_sequence_id{}, helicity_ancestry_bitset_id{};
    template <class V, class S>
    static constexpr bool columns(V& v, S& s) {
        return v("particle_id", s.particle_id) && v("source_leg_label", s.source_leg_label) &&
               v("source_helicity", s.source_helicity) && v("chirality", s.chirality) &&
               v("spin_state_sequence_id", s.spin_state_sequence_id) &&
               v("helicity_ancestry_bitset_id", s.helicity_ancestry_bitset_id);
    }
};
using RetainedCurrentsTable = TableView<RetainedCurrentsColumns>;

// Per model parameter of the plan, in its order.
using RetainedModelParametersTable = OneColumnTable<"model_parameters", std::int32_t, "pdg">;

using RetainedMetadata = OneColumnRecord<"metadata", std::uint32_t, "normalization_ir_id">;

// Per coherent group: the colour sector its reduction group serves.
using RetainedCoherentGroupsTable = OneColumnTable<"coherent_groups", std::uint32_t, "color_sector_id">;

// ---------------------------------------------------------------------------
// Reading

// Fills a view's spans with retained_{i32,u32,u64}_column and a record's
// members with retained_{u8,u32,u64}_scalar, under their messages.
struct RetainedColumnLookup {
    const RetainedEagerTable& table;
    template <class E>
    Status operator()(std::string_view column, std::span<const E>& values, std::uint64_t) const {
        if constexpr (std::is_same_v<E, std::int32_t>) values = CORVESTA_TRY(retained_i32_column(table, column));
        else if constexpr (std::is_same_v<E, std::uint32_t>) values = CORVESTA_TRY(retained_u32_column(table, column));
        else {
            static_assert(std::is_same_v<E, std::uint64_t>, "a retained column is i32, u32 or u64");
            values = CORVESTA_TRY(retained_u64_column(table, column));
        }
        return {};
    }
    template <class E>
    Status operator()(std::string_view column, E& value, std::uint64_t) const {
        if constexpr (std::is_same_v<E, std::uint8_t>) value = CORVESTA_TRY(retained_u8_scalar(table, column));
        else if constexpr (std::is_same_v<E, std::uint32_t>) value = CORVESTA_TRY(retained_u32_scalar(table, column));
        else {
            static_assert(std::is_same_v<E, std::uint64_t>, "a retained scalar is u8, u32 or u64");
            value = CORVESTA_TRY(retained_u64_scalar(table, column));
        }
        return {};
    }
};

// The view or record T of `table`, which the caller found by T::name.
template <class T>
[[nodiscard]] Result<T> read_retained_view(const RetainedEagerTable& table) {
    return read_table_view<T>(table.row_count, RetainedColumnLookup{table});
}
// The same, the table found among `tables` by T::name first.
template <class T>
[[nodiscard]] Result<T> read_retained_view(std::span<const RetainedEagerTable> tables) {
    const RetainedEagerTable* table = CORVESTA_TRY(find_retained_table(tables, T::name));
    return read_retained_view<T>(*table);
}
// Only the members `members` of T, in the order given.
template <class T, class... M>
[[nodiscard]] Result<T> read_retained_columns(const RetainedEagerTable& table, M... members) {
    return read_table_columns<T>(table.row_count, RetainedColumnLookup{table}, members...);
}

// Integrity "retained eager table {name} has a column of another row count"
// unless every column of the view holds one value per row; the decoder
// guarantees it, so a fault is the caller's, not the artifact's.
template <class T>
[[nodiscard]] Status check_retained_view_rows(const T& view) {
    const auto same = [&](std::string_view, const auto& column, std::uint64_t = 1) {
        return column.size() == view.rows;
    };
    if (T::columns(same, view)) return {};
    return fail_internal(fmt::format("retained eager table {} has a column of another row count", T::name));
}

}  // namespace corvesta::eager_v3
