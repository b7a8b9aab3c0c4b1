// The steps the lane's evaluation entries share around a selection: finding
// the selection in force, preparing a new one into the pending family,
// beginning a request's selection for its first chunk, and committing or
// abandoning it when the entry ends.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/engine/on_the_fly_evaluation/lc_preparation.hpp"
#include "core/engine/on_the_fly_evaluation/request_chunks.hpp"
#include "core/engine/on_the_fly_lane/on_the_fly_lane.hpp"
#include "core/engine/vocabulary/point_selectors.hpp"
#include "core/engine/vocabulary/recurrence_profile.hpp"
#include "core/foundations/error.hpp"
#include "core/recurrence/on_the_fly/lc_ordinals.hpp"
#include "core/recurrence/on_the_fly/public_query.hpp"
#include "core/recurrence/on_the_fly/warm_up_progress.hpp"

namespace corvesta::on_the_fly_evaluation {

// Time since `start`, never negative.
[[nodiscard]] engine::RecurrenceDuration elapsed_since(std::chrono::steady_clock::time_point start);

// The pending selection, else the retained one the lane last served; null
// before any.
[[nodiscard]] on_the_fly_lane::OnTheFlyPreparedSelection* active_selection(on_the_fly_lane::OnTheFlyLaneState& lane);

// The ids of a set, absent for the whole axis.
[[nodiscard]] std::optional<std::vector<std::string>> as_list(const engine::IdSet* set);

// What the preparation of a selection did: its query count, and whether the
// retained selection served it.
struct SelectionPrepared {
    std::uint64_t query_count = 0;
    bool reused = false;
};

// The new selection's axes and queries, prepared into the pending family
// (a warm-up passes its worker budget and observer), matched, reused or
// built by the requested ordinals alone.
[[nodiscard]] Result<SelectionPrepared> prepare_selection_ordinals(
    const OnTheFlyLcContext& ctx, on_the_fly::ResolvedPublicSelection resolved, std::uint32_t points,
    std::optional<std::uint32_t> budget = std::nullopt, on_the_fly::WarmUpProgressObserver* observer = nullptr);
// The same for the id sets of a request, resolved over the public domain.
[[nodiscard]] Result<SelectionPrepared> prepare_selection(const OnTheFlyLcContext& ctx, const engine::IdSet* helicities,
                                                          const engine::IdSet* colors, std::uint32_t points,
                                                          std::optional<std::uint32_t> budget = std::nullopt,
                                                          on_the_fly::WarmUpProgressObserver* observer = nullptr);

// Prepares the request's selection for its first chunk; the chunks are
// sized from the family that serves it once it is there.
[[nodiscard]] Status begin_selection(const OnTheFlyLcContext& ctx, const engine::IdSet* helicities,
                                     const engine::IdSet* colors, std::uint64_t point_count);

// Runs an entry's `body`, which begins a pending selection and evaluates it:
// the selection is committed when the body succeeds and abandoned when it
// fails, so a failed call leaves only the retained state behind.
template <class Body>
[[nodiscard]] std::invoke_result_t<Body&> within_pending_selection(on_the_fly_lane::OnTheFlyLaneState& lane,
                                                                   Body&& body) {
    std::invoke_result_t<Body&> done = body();
    if (!done) return fail(abandon_pending_on_the_fly_selection(lane, std::move(done).error()));
    commit_pending_on_the_fly_selection(lane);
    return done;
}

}  // namespace corvesta::on_the_fly_evaluation
