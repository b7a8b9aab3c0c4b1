/*
 * Reduces a compiled arena run directly into caller-owned replay targets, one tile at a time.
 * evaluate_direct_arena_routed picks the schedule and hands the arena a callback. On the first
 * tile that callback checks selection and routes, builds the two lookups and lets build_terms turn
 * resolved metadata into a compact term list. Every accepted tile then goes through reduce_tile,
 * which reads that list from the scratch. Since the scratch carries prepared state from tile to
 * tile, one scratch must not serve two overlapping calls.
 */
#include "core/engine/evaluation/lc_routed_replay.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "core/engine/native_runtime.hpp"
#include "core/evaluator/amplitude/resolved_amplitudes.hpp"
#include "core/evaluator/loaded_evaluator.hpp"
#include "core/foundations/checked.hpp"

namespace corvesta::evaluation {

namespace {

// The selected terms of every coherent group of the evaluator, one range per
// group in group order (empty when none of its terms is selected).
Status build_terms(RoutedReductionScratch& s, const amplitude::AmplitudeEvaluator& e,
                   const physics::ResolvedPhysics& physics, const SelectionLookup& helicity,
                   const SelectionLookup& color) {
    // The scratch outlives a call, so terms of an earlier selection must go before new ones are
    // appended.
    s.terms.clear();
    s.ranges.clear();
    for (const amplitude::CoherentAmplitudeGroup& g : e.coherent_groups) {
        const auto found = physics.resolved_reduction_groups.find(g.id);
        if (found == physics.resolved_reduction_groups.end())
            return fail_invalid_argument(fmt::format("resolved metadata is missing coherent group {}", g.id));
        const std::uint64_t start = s.terms.size();
        for (const physics::ReductionMember& member : found->second.members) {
            const auto h = helicity.position(member.helicity_index);
            const auto c = color.position(member.color_index);
            // A member counts only when both its helicity and its colour are selected. With
            // helicities [4, 7] and colours [2], member (7, 2) becomes term (1, 0) and member (7,
            // 3) is dropped.
            if (h && c) s.terms.push_back({*h, *c, member.weight});
        }
        // Pushed even when nothing was added, because reduce_tile pairs ranges[i] with
        // coherent_groups[i] by position.
        s.ranges.emplace_back(start, s.terms.size());
    }
    return {};
}

// One tile reduced into the source plane and scattered through the routes.
Status reduce_tile(RoutedReductionScratch& s, const amplitude::AmplitudeEvaluator& e, double normalization,
                   const CompiledAmplitudeTile& tile, std::uint64_t source_count, std::uint64_t selected_colors,
                   std::span<const ReplayRoute> routes, std::uint64_t target_count, std::span<double> output) {
    const std::uint64_t a = tile.active;
    const auto plane = checked_mul<std::uint64_t>(source_count, a);
    if (!plane) return fail_invalid_argument("routed source scratch shape overflows usize");
    CORVESTA_TRY(evaluator::resize_buffer(s.sum_re, a, "routed group sums"));
    CORVESTA_TRY(evaluator::resize_buffer(s.sum_im, a, "routed group sums"));
    CORVESTA_TRY(evaluator::resize_buffer(s.weight, a, "routed group weights"));
    CORVESTA_TRY(evaluator::resize_buffer(s.source, *plane, "routed source plane"));
    // Terms are accumulated with +=, so the plane has to start from zero for each tile.
    std::ranges::fill(s.source, 0.0);
    // The planes hold `components` rows of `pitch` values; the caller tied
    // that count to the evaluator's.
    const auto rows = checked_mul<std::uint64_t>(tile.components, tile.pitch);
    // Together with the check of each member below, this bounds every plane read: m < components
    // and p < a <= pitch keep m * pitch + p under rows.
    if (!rows || tile.real.size() < *rows || tile.imaginary.size() < *rows || a > tile.pitch)
        return fail_internal("routed amplitude tile lies outside its planes");
    const std::size_t groups = std::min(e.coherent_groups.size(), s.ranges.size());
    for (std::size_t i = 0; i < groups; ++i) {
        const auto [begin, end] = s.ranges[i];
        // A group without selected terms contributes nothing, so its amplitudes are not even
        // summed.
        if (begin == end) continue;
        if (end > s.terms.size() || begin > end)
            return fail_internal("routed coherent term range lies outside its terms");
        const amplitude::CoherentAmplitudeGroup& g = e.coherent_groups[i];
        std::fill_n(s.sum_re.begin(), a, 0.0);
        std::fill_n(s.sum_im.begin(), a, 0.0);
        for (const std::uint64_t m : g.members) {
            if (m >= tile.components)
                return fail_internal(
                    fmt::format("coherent group {} reads amplitude component {} outside the planes", g.id, m));
            // Rows are spaced by pitch, not by the active count: with pitch 8 and 5 active points,
            // component 2 starts at 16 and its last three values are left unread.
            const std::uint64_t o = m * tile.pitch;
            for (std::uint64_t p = 0; p < a; ++p) {
                s.sum_re[p] += tile.real[o + p];
                s.sum_im[p] += tile.imaginary[o + p];
            }
        }
        // The resolved reduction's rounding: |sum|² first, then the weight.
        const double scale = g.all_sector_weight * normalization;
        for (std::uint64_t p = 0; p < a; ++p) {
            const double square = s.sum_re[p] * s.sum_re[p] + s.sum_im[p] * s.sum_im[p];
            s.weight[p] = square * scale;
        }
        for (std::uint64_t k = begin; k < end; ++k) {
            const CoherentTerm& t = s.terms[k];
            // Helicity is the slow index. With 3 selected colours, helicity position 1 and colour
            // position 2 give source 1 * 3 + 2 = 5, the last of 6 when two helicities are
            // selected.
            const std::uint64_t source = t.helicity_position * selected_colors + t.color_position;
            if (source >= source_count)
                return fail_internal("routed coherent term names a source outside the selection");
            double* row = s.source.data() + source * a;
            // Several terms, also from different groups, may land on the same source row, hence
            // the sum instead of an assignment.
            for (std::uint64_t p = 0; p < a; ++p) row[p] += t.coefficient * s.weight[p];
        }
    }
    for (const ReplayRoute& r : routes) {
        // No bounds check here: the caller proved local_slot and output_position for all routes on
        // the first tile.
        const double* row = s.source.data() + r.local_slot * a;
        for (std::uint64_t p = 0; p < a; ++p) {
            // tile.first shifts the tile-local point to its place in the batch. With first 4, p 1,
            // 3 targets and output position 2, the value goes to (4 + 1) * 3 + 2 = 17.
            double& out = output[(tile.first + p) * target_count + r.output_position];
            out = out + r.weight * row[p];
        }
    }
    return {};
}

}  // namespace

std::optional<std::uint64_t> SelectionLookup::position(std::uint64_t index) const noexcept {
    // A null table marks the direct mode, where the list holds at most one index and the only
    // possible position is 0.
    if (table_ == nullptr) {
        if (!direct_.empty() && direct_.front() == index) return 0;
        return std::nullopt;
    }
    // An index beyond the table reads as not selected, not as an error.
    if (index >= table_->size() || !(*table_)[index].present) return std::nullopt;
    return (*table_)[index].position;
}

Result<SelectionLookup> build_selection_lookup(std::span<const std::uint64_t> selected, std::uint64_t domain,
                                               std::vector<SelectionLookupEntry>& table) {
    SelectionLookup lookup;
    if (selected.size() <= 1) {
        // The lookup only borrows the list, which must outlive it; no domain check is made in this
        // mode.
        lookup.direct_ = selected;
        return lookup;
    }
    // All indices are checked before the table is touched, since the loop below writes
    // table[selected[i]] unchecked.
    for (const std::uint64_t index : selected)
        if (index >= domain)
            return fail_internal(fmt::format("selection lookup index {} lies outside its domain of {}", index, domain));
    table.clear();
    CORVESTA_TRY(evaluator::resize_buffer(table, domain, "selection lookup"));
    std::ranges::fill(table, SelectionLookupEntry{});
    // For selected [5, 2] over a domain of 6, entry 5 gets position 0 and entry 2 gets position 1,
    // while the other four stay absent.
    for (std::uint64_t i = 0; i < selected.size(); ++i) table[selected[i]] = {true, i};
    // The lookup points into the caller's table, so helicities and colours need a table each while
    // both lookups are in use.
    lookup.table_ = &table;
    return lookup;
}

Status evaluate_direct_arena_routed(CompiledDirectArena& arena, const physics::ResolvedPhysics* physics,
                                    double normalization, const engine::MomentumBatch& batch,
                                    const engine::IdSet* helicities, const engine::IdSet* colors,
                                    const std::optional<std::set<std::int64_t>>& sectors,
                                    std::span<const ReplayRoute> routes, std::uint64_t source_count,
                                    std::uint64_t target_count, std::uint64_t point_count, std::span<double> output,
                                    RoutedReductionScratch& scratch) {
    if (physics == nullptr) return std::unexpected(engine::missing_resolved_physics_error());
    if (batch.point_count() == 0) return {};
    const CompiledDirectArenaSchedule* schedule = &arena.schedule;
    if (sectors && !arena.cold_bound_schedules.empty())
        schedule = CORVESTA_TRY(select_direct_arena_colors(arena, *sectors));
    amplitude::AmplitudeEvaluator& e = arena.reducer;
    // A null set becomes nullopt instead of an empty set, which keeps "no selection given"
    // distinct from "nothing selected".
    const amplitude::IdSelection h = helicities ? amplitude::IdSelection(*helicities) : std::nullopt;
    const amplitude::IdSelection c = colors ? amplitude::IdSelection(*colors) : std::nullopt;
    // The selection, the routes and the term list are the same for every
    // tile: checked and built on the first one, before anything is added.
    bool prepared = false;
    return run_direct_arena_tiles(arena, batch, *schedule, [&](const CompiledAmplitudeTile& tile) -> Status {
        if (tile.components != e.component_count)
            return fail_invalid_argument(
                fmt::format("direct amplitude plane count is {}, expected {}", tile.components, e.component_count));
        const auto shape = checked_mul<std::uint64_t>(target_count, point_count);
        if (!shape) return fail_invalid_argument("routed target shape overflows");
        // Written as a subtraction so that first + active cannot wrap; the test before it keeps
        // the subtraction from going below zero. With 10 points, first 8 and active 3, 3 > 2 is
        // rejected.
        if (output.size() != *shape || tile.first > point_count || tile.active > point_count - tile.first)
            return fail_invalid_argument("routed target components have an inconsistent shape");
        if (!prepared) {
            if (e.contraction)
                return fail_invalid_argument("LC topology replay does not support contracted color reduction");
            if (!e.coherent)
                return fail_invalid_argument("resolved evaluation requires coherent amplitude-group metadata");
            CORVESTA_TRY(
                amplitude::resolve_selected_ids(h, physics->helicity_index_by_id, "helicity", scratch.helicities));
            CORVESTA_TRY(
                amplitude::resolve_selected_ids(c, physics->color_index_by_id, "color component", scratch.colors));
            const auto product = checked_mul<std::uint64_t>(scratch.helicities.size(), scratch.colors.size());
            if (!product) return fail_invalid_argument("resolved shape overflows usize");
            // reduce_tile sizes its plane from source_count but numbers rows by the selection, so
            // the two must agree.
            if (*product != source_count)
                return fail_integrity(
                    fmt::format("topology replay source has {} components, expected {}", source_count, *product));
            for (const ReplayRoute& r : routes)
                if (r.local_slot >= source_count || r.output_position >= target_count)
                    return fail_integrity("LC topology replay selected route is out of bounds");
            // Both lookups live only inside this block. The terms already hold positions, so later
            // tiles need just the term list, the ranges and the number of selected colours.
            const SelectionLookup hl = CORVESTA_TRY(
                build_selection_lookup(scratch.helicities, physics->helicity_count(), scratch.helicity_table));
            const SelectionLookup cl =
                CORVESTA_TRY(build_selection_lookup(scratch.colors, physics->color_count(), scratch.color_table));
            CORVESTA_TRY(build_terms(scratch, e, *physics, hl, cl));
            prepared = true;
        }
        return reduce_tile(scratch, e, normalization, tile, source_count, scratch.colors.size(), routes, target_count,
                           output);
    });
}

}  // namespace corvesta::evaluation
