// The lane's evaluation entries at leading colour, and the entries that
// serve either colour treatment (warm-up, compact per-point selectors): a
// request's selection is begun, the family evaluated onto totals or onto
// values resolved by helicity and colour, and the selection committed on
// success or abandoned on failure.
#pragma once

#include <cstdint>
#include <span>

#include "core/engine/native_runtime.hpp"
#include "core/engine/on_the_fly_evaluation/lc_preparation.hpp"
#include "core/engine/vocabulary/point_selectors.hpp"
#include "core/foundations/error.hpp"
#include "core/recurrence/on_the_fly/warm_up_progress.hpp"

namespace corvesta::on_the_fly_evaluation {

// The facade's entries for a runtime of the on-the-fly lane at leading
// colour: one total per point, or the values per point, selected helicity
// and selected colour.
[[nodiscard]] Status evaluate_on_the_fly_lane(const OnTheFlyLcContext& context, engine::NativeRuntime& runtime,
                                              const engine::MomentumBatch& batch, const engine::IdSet* helicities,
                                              const engine::IdSet* colors, std::span<double> output);
// The profiled twin of the total: the same selection, momenta and
// projection, so the same values bit for bit, with the execution counted and
// its parameter update, momentum fill, execution and projection timed.
[[nodiscard]] Result<engine::EvaluationProfile> profile_on_the_fly_lane(
    const OnTheFlyLcContext& context, engine::NativeRuntime& runtime, const engine::MomentumBatch& batch,
    const engine::IdSet* helicities, const engine::IdSet* colors, std::span<double> output);
[[nodiscard]] Result<engine::ResolvedLaneValues> evaluate_on_the_fly_lane_resolved(const OnTheFlyLcContext& context,
                                                                                   engine::NativeRuntime& runtime,
                                                                                   const engine::MomentumBatch& batch,
                                                                                   const engine::IdSet* helicities,
                                                                                   const engine::IdSet* colors);

// The selection of a warm-up, prepared for one point: reused from the
// pending or retained selection (both stages reported at once) or built by
// the streamed road on at most `budget` workers.  `reused` is true exactly
// when the retained selection served.  A failure leaves the pending state to
// the caller's abandon.  Selector "on-the-fly contracted color does not
// expose a color selector" for a colour set on a contracted lane.
struct OnTheFlyWarmUpSelection {
    std::uint64_t query_count = 0;
    bool reused = false;
};
[[nodiscard]] Result<OnTheFlyWarmUpSelection> prepare_on_the_fly_warm_up_selection(
    const OnTheFlyLcContext& context, const OnTheFlyContractedContext* color, const engine::IdSet* helicities,
    const engine::IdSet* colors, std::uint32_t budget, on_the_fly::WarmUpProgressObserver& observer);

// Prepares the selection of the listed ordinals for `point_count` points,
// matched against the pending and retained selections by ordinals only (no
// ids to compare), and returns its axis lengths (H, C).  `color` is the
// contracted colour, null at leading colour; a colour list on a contracted
// lane is Selector "on-the-fly contracted color does not expose per-point
// color ordinals".  A failure leaves the pending state to the caller's
// abandon.
[[nodiscard]] Result<engine::CompactSelectorCounts> begin_on_the_fly_compact_selection(
    const OnTheFlyLcContext& context, const OnTheFlyContractedContext* color,
    const engine::CompactSelectorOrdinals& ordinals, std::uint64_t point_count);
// One total per point over the listed ordinals: the selection begun as above,
// then the lane's total, committed on success and abandoned on failure, as
// the id-set entries do.
[[nodiscard]] Status evaluate_on_the_fly_compact_lane_total(
    const OnTheFlyLcContext& context, const OnTheFlyContractedContext* color, engine::NativeRuntime& runtime,
    const engine::MomentumBatch& batch, const engine::CompactSelectorOrdinals& ordinals, std::span<double> output);

// Its profiled twin: the same selection and values, with the profile of
// the id-set entries' profiled totals.
[[nodiscard]] Result<engine::EvaluationProfile> profile_on_the_fly_compact_lane_total(
    const OnTheFlyLcContext& context, const OnTheFlyContractedContext* color, engine::NativeRuntime& runtime,
    const engine::MomentumBatch& batch, const engine::CompactSelectorOrdinals& ordinals, std::span<double> output);

}  // namespace corvesta::on_the_fly_evaluation
