/*
 * Turns a request for totals, resolved values or a profile into a prepared selection on the lane,
 * followed by chunked runs over the batch's momenta. The selection travels through the lane state:
 * a begin or prepare step leaves it there, and the LC evaluators then receive only the lane, so
 * preparation has to come first. The evaluating and profiling entry points do both steps inside
 * one within_pending_selection scope, so an error from either ends the scope as a failure. Compact
 * entry points take selector ordinals instead of ID sets and branch on the contracted colour
 * context: null means the LC route, otherwise begin_compact_contracted yields a family that
 * run_contracted consumes.
 */
#include "core/engine/on_the_fly_evaluation/lc_evaluation.hpp"

#include <chrono>
#include <optional>
#include <utility>

#include "core/engine/on_the_fly_evaluation/contracted_evaluation.hpp"
#include "core/engine/on_the_fly_evaluation/lc_preparation.hpp"
#include "core/engine/on_the_fly_evaluation/lc_totals.hpp"
#include "core/engine/on_the_fly_evaluation/request_chunks.hpp"
#include "core/engine/on_the_fly_evaluation/selection_preparation.hpp"
#include "core/engine/on_the_fly_lane/on_the_fly_selectors.hpp"
#include "core/foundations/checked.hpp"

namespace corvesta::on_the_fly_evaluation {

using on_the_fly_contracted_color::ContractedOutputKind;
using on_the_fly_lane::OnTheFlyLaneState;
using on_the_fly_lane::OnTheFlyPreparedSelection;
using on_the_fly_lane::physical_color_ordinal;

namespace {

namespace otf = on_the_fly;
using Clock = std::chrono::steady_clock;

}  // namespace

// Selection and evaluation share one callable, so a failing chunk also gives up the selection
// prepared for it. The context must carry a lane, which is dereferenced before anything else.
Status evaluate_on_the_fly_lane(const OnTheFlyLcContext& ctx, engine::NativeRuntime& runtime,
                                const engine::MomentumBatch& batch, const engine::IdSet* helicities,
                                const engine::IdSet* colors, std::span<double> output) {
    OnTheFlyLaneState& lane = *ctx.lane;
    return within_pending_selection(lane, [&]() -> Status {
        CORVESTA_TRY(begin_selection(ctx, helicities, colors, batch.point_count()));
        return evaluate_on_the_fly_lc_chunked_total(lane, batch, runtime.external_leg_count(), runtime.model().values,
                                                    runtime.normalization().factor, output);
    });
}

namespace {

// The profiled LC total after `begin` prepared its selection, one profiled
// run per chunk; committed on success, abandoned on failure.
template <class Begin>
Result<engine::EvaluationProfile> profile_lc_total(const OnTheFlyLcContext& ctx, engine::NativeRuntime& runtime,
                                                   const engine::MomentumBatch& batch, std::span<double> output,
                                                   Begin&& begin) {
    // `begin` is the only part that differs between the ID-set and the compact callers. It runs
    // inside the scope, so its own failure is handled like that of a chunk.
    OnTheFlyLaneState& lane = *ctx.lane;
    return within_pending_selection(lane, [&]() -> Result<engine::EvaluationProfile> {
        CORVESTA_TRY(begin());
        // One total per point is required, because each chunk below writes the slice of `output`
        // that matches its points. The test comes after `begin`, so a wrong size also abandons the
        // selection just prepared.
        if (output.size() != batch.point_count())
            return fail_invalid_argument("on-the-fly total output shape or normalization is invalid");
        const std::uint32_t chunk =
            CORVESTA_TRY(size_on_the_fly_chunks(lane, static_cast<std::uint32_t>(batch.point_count())));
        // One profiled total per chunk, their reports summed; the wall time
        // of several is the whole call's.
        const Clock::time_point started = Clock::now();
        // Stays empty until a chunk has run, which separates "no report" from a report of zeros.
        std::optional<engine::EvaluationProfile> profile;
        std::uint64_t chunks = 0;
        CORVESTA_TRY(for_each_on_the_fly_chunk(
            lane, batch, runtime.external_leg_count(), chunk,
            [&](std::uint32_t start, std::uint32_t n, std::span<const double> momenta) -> Status {
                // The run sees only its own slice: with start 8 and n 2 it writes output[8] and
                // output[9].
                LcProfiledEvaluation run =
                    CORVESTA_TRY(profile_on_the_fly_lc_total(lane, momenta, n, runtime.model().values,
                                                             runtime.normalization().factor, output.subspan(start, n)));
                // The first report is moved in as the base and later ones are added to it, so a
                // request of one chunk returns its report unaltered.
                if (profile) profile->accumulate(run.report);
                else profile = std::move(run.report);
                ++chunks;
                return {};
            }));
        // Without a chunk there is no report to dereference below.
        if (!profile) return fail_internal("on-the-fly profiled request ran no chunk");
        // Replaces the accumulated wall time with the span since `started`, which includes the
        // work between chunks but not the selection or the chunk sizing. A single chunk keeps the
        // time its own run reported.
        if (chunks > 1) profile->wall_time_s = elapsed_since(started).to_seconds();
        return std::move(*profile);
    });
}

}  // namespace

Result<engine::EvaluationProfile> profile_on_the_fly_lane(const OnTheFlyLcContext& ctx, engine::NativeRuntime& runtime,
                                                          const engine::MomentumBatch& batch,
                                                          const engine::IdSet* helicities, const engine::IdSet* colors,
                                                          std::span<double> output) {
    return profile_lc_total(ctx, runtime, batch, output,
                            [&] { return begin_selection(ctx, helicities, colors, batch.point_count()); });
}

// Returns one value per point, helicity and colour, with the index lists that label the last two
// axes. The lists follow the order of the prepared selection, which fixes the shape h x c before
// any chunk runs.
Result<engine::ResolvedLaneValues> evaluate_on_the_fly_lane_resolved(const OnTheFlyLcContext& ctx,
                                                                     engine::NativeRuntime& runtime,
                                                                     const engine::MomentumBatch& batch,
                                                                     const engine::IdSet* helicities,
                                                                     const engine::IdSet* colors) {
    OnTheFlyLaneState& lane = *ctx.lane;
    return within_pending_selection(lane, [&]() -> Result<engine::ResolvedLaneValues> {
        CORVESTA_TRY(begin_selection(ctx, helicities, colors, batch.point_count()));
        // Can only be read after begin_selection. The sizes and labels come from this prepared
        // selection, not from the request's ID sets, which may be null.
        const OnTheFlyPreparedSelection* s = active_selection(lane);
        if (s == nullptr) return fail_internal("on-the-fly selection was not retained");
        engine::ResolvedLaneValues out;
        out.helicity_indices = s->helicity_ordinals;
        for (const std::uint64_t ordinal : s->color_ordinals) {
            // The physics lists colours in physical order: find the flow's position.
            std::optional<std::uint64_t> position;
            // Inverts physical_color_ordinal by scanning, and stops at the first match. If
            // positions 0, 1, 2 map to ordinals 0, 3, 5, a selected ordinal 3 is reported as
            // colour index 1.
            for (std::uint64_t k = 0; k < ctx.domain->unfolded_color_count && !position; ++k)
                if (CORVESTA_TRY(physical_color_ordinal(*ctx.domain, k)) == ordinal) position = k;
            if (!position) return fail_internal("on-the-fly colour ordinal has no physical flow");
            out.color_indices.push_back(*position);
        }
        const std::size_t h = s->helicity_ordinals.size(), c = s->color_ordinals.size();
        // The product is checked before the allocation: 10 points, 2 helicities and 3 colours give
        // 60 values, while a product that overflows is refused instead of wrapping to a small
        // buffer.
        const std::optional<std::size_t> size = checked_size_product({batch.point_count(), h, c});
        if (!size) return fail_invalid_argument("on-the-fly resolved shape exceeds usize");
        out.values.assign(*size, 0.0);
        out.point_count = batch.point_count();
        const std::uint32_t chunk =
            CORVESTA_TRY(size_on_the_fly_chunks(lane, static_cast<std::uint32_t>(batch.point_count())));
        // A point's h x c values are contiguous: a chunk's lie together.
        const std::span<double> values = out.values;
        // Offsets count values, not points: with h 2 and c 3, a chunk of start 4 and n 3 gets 18
        // values from offset 24. `start` and `n` are widened first so that the products are not
        // formed in 32 bits. `values` views out.values, which must not be resized while chunks
        // run.
        CORVESTA_TRY(for_each_on_the_fly_chunk(
            lane, batch, runtime.external_leg_count(), chunk,
            [&](std::uint32_t start, std::uint32_t n, std::span<const double> momenta) -> Status {
                CORVESTA_TRY(evaluate_on_the_fly_lc_resolved(
                    lane, momenta, n, runtime.model().values, runtime.normalization().factor, h, c,
                    values.subspan(std::size_t{start} * h * c, std::size_t{n} * h * c)));
                return {};
            }));
        return out;
    });
}

// Prepares a selection without evaluating momenta, and reports its query count and whether it was
// reused. It opens no pending-selection scope itself, unlike the evaluating entry points.
Result<OnTheFlyWarmUpSelection> prepare_on_the_fly_warm_up_selection(const OnTheFlyLcContext& ctx,
                                                                     const OnTheFlyContractedContext* color,
                                                                     const engine::IdSet* helicities,
                                                                     const engine::IdSet* colors, std::uint32_t budget,
                                                                     otf::WarmUpProgressObserver& observer) {
    SelectionPrepared prepared;
    if (color != nullptr) {
        // The test is on the pointer, so even an empty colour set is refused here. A null set is
        // the only accepted form with contracted colour.
        if (colors) return fail_selector("on-the-fly contracted color does not expose a color selector");
        CORVESTA_TRY(begin_contracted(ctx, *color, helicities, 1, budget, &observer, &prepared));
    } else {
        prepared = CORVESTA_TRY(prepare_selection(ctx, helicities, colors, 1, budget, &observer));
    }
    return OnTheFlyWarmUpSelection{prepared.query_count, prepared.reused};
}

// Prepares the selection and returns the extent of its two selector axes. It opens no scope of its
// own; the compact total and profile below call it from inside theirs.
Result<engine::CompactSelectorCounts> begin_on_the_fly_compact_selection(
    const OnTheFlyLcContext& ctx, const OnTheFlyContractedContext* color,
    const engine::CompactSelectorOrdinals& ordinals, std::uint64_t point_count) {
    if (color != nullptr) {
        const ContractedFamily family = CORVESTA_TRY(begin_compact_contracted(ctx, *color, ordinals, point_count));
        // Contracted colour leaves no colour axis to select on, so its count is fixed at 1.
        return engine::CompactSelectorCounts{family.helicity_count, 1};
    }
    // The capacity computation takes a 32-bit count, so 4294967296 points are refused here rather
    // than truncated to 0.
    const std::uint32_t points = CORVESTA_TRY(narrow_u32_or(
        point_count, [] { return CorvestaError::invalid_argument("on-the-fly point count exceeds u32"); }));
    // Capacity is asked for the first chunk rather than the whole batch, since the batch is
    // evaluated chunk by chunk.
    CORVESTA_TRY(prepare_selection_ordinals(ctx, {ordinals.helicities, ordinals.colors},
                                            on_the_fly_first_chunk_capacity(*ctx.lane, points)));
    const OnTheFlyPreparedSelection* s = active_selection(*ctx.lane);
    if (s == nullptr) return fail_internal("on-the-fly selection was not retained");
    return engine::CompactSelectorCounts{s->helicity_ordinals.size(), s->color_ordinals.size()};
}

Status evaluate_on_the_fly_compact_lane_total(const OnTheFlyLcContext& ctx, const OnTheFlyContractedContext* color,
                                              engine::NativeRuntime& runtime, const engine::MomentumBatch& batch,
                                              const engine::CompactSelectorOrdinals& ordinals,
                                              std::span<double> output) {
    OnTheFlyLaneState& lane = *ctx.lane;
    return within_pending_selection(lane, [&]() -> Status {
        if (color != nullptr) {
            // The family returned here has to be handed to run_contracted, which evaluates that
            // same selection.
            const ContractedFamily family =
                CORVESTA_TRY(begin_compact_contracted(ctx, *color, ordinals, batch.point_count()));
            return run_contracted(ctx, *color, runtime, batch, family, ContractedOutputKind::Totals, output);
        }
        // Only the error matters here, so the counts are dropped. The contracted case has already
        // returned, hence the null colour context.
        CORVESTA_TRY(begin_on_the_fly_compact_selection(ctx, nullptr, ordinals, batch.point_count()));
        return evaluate_on_the_fly_lc_chunked_total(lane, batch, runtime.external_leg_count(), runtime.model().values,
                                                    runtime.normalization().factor, output);
    });
}

// The LC route reuses profile_lc_total with a different `begin`, so its size check, chunking and
// wall-time rule apply. The contracted route goes through run_contracted, as the unprofiled total
// does, with a profile to fill.
Result<engine::EvaluationProfile> profile_on_the_fly_compact_lane_total(
    const OnTheFlyLcContext& ctx, const OnTheFlyContractedContext* color, engine::NativeRuntime& runtime,
    const engine::MomentumBatch& batch, const engine::CompactSelectorOrdinals& ordinals, std::span<double> output) {
    if (color == nullptr)
        return profile_lc_total(ctx, runtime, batch, output, [&]() -> Status {
            // Drops the counts and passes on only success or the error, which is all that
            // profile_lc_total needs from `begin`.
            CORVESTA_TRY(begin_on_the_fly_compact_selection(ctx, nullptr, ordinals, batch.point_count()));
            return {};
        });
    OnTheFlyLaneState& lane = *ctx.lane;
    return within_pending_selection(lane, [&]() -> Result<engine::EvaluationProfile> {
        engine::EvaluationProfile profile;
        const ContractedFamily family =
            CORVESTA_TRY(begin_compact_contracted(ctx, *color, ordinals, batch.point_count()));
        // The profile is an out-parameter beside the totals written to `output`. It reaches the
        // caller only if the run succeeds, since an error returns first.
        CORVESTA_TRY(
            run_contracted(ctx, *color, runtime, batch, family, ContractedOutputKind::Totals, output, &profile));
        return profile;
    });
}

}  // namespace corvesta::on_the_fly_evaluation
