/*
 * Prepares the queries that a helicity selection needs and evaluates a batch of momentum points
 * from them, with colour already contracted into the result. Work goes in two stages:
 * begin_contracted makes the selection and its query family ready in the lane, then run_contracted
 * feeds momenta through that family tile by tile and hands the amplitudes to
 * evaluate_contracted_batch. Both stages share the lane's pending and retained state, so they must
 * run in this order on the same lane, and the entry points that do both wrap them in one
 * within_pending_selection call. A new selection starts as pending and is put up for promotion
 * after a tile's amplitudes have been computed.
 */
#include "core/engine/on_the_fly_evaluation/contracted_evaluation.hpp"

#include <algorithm>
#include <chrono>
#include <complex>
#include <exception>
#include <utility>

#include <fmt/format.h>

#include "core/engine/on_the_fly_evaluation/family_commit.hpp"
#include "core/engine/on_the_fly_evaluation/lc_totals.hpp"
#include "core/engine/on_the_fly_evaluation/request_chunks.hpp"
#include "core/engine/on_the_fly_evaluation/selection_preparation.hpp"
#include "core/engine/vocabulary/momentum.hpp"
#include "core/foundations/checked.hpp"
#include "core/recurrence/on_the_fly/family/query_family_execution.hpp"

namespace corvesta::on_the_fly_evaluation {

using on_the_fly_contracted_color::ContractedBatch;
using on_the_fly_contracted_color::ContractedOutputKind;
using on_the_fly_contracted_color::ContractedTileExecutor;
using on_the_fly_contracted_color::ContractedTileObserver;
using on_the_fly_contracted_color::evaluate_contracted_batch;
using on_the_fly_lane::OnTheFlyLaneState;
using on_the_fly_lane::OnTheFlyPreparedSelection;
using on_the_fly_lane::OnTheFlySelectionCache;

namespace {

namespace otf = on_the_fly;
using Clock = std::chrono::steady_clock;

}  // namespace

// Returns a description of the family, not its owner: record points into lane.lc, so the result is
// good only while that lane state stays put. With `compact` given, `helicities` is not read.
Result<ContractedFamily> begin_contracted(const OnTheFlyLcContext& ctx, const OnTheFlyContractedContext& color,
                                          const engine::IdSet* helicities, std::uint64_t point_count,
                                          std::optional<std::uint32_t> budget, otf::WarmUpProgressObserver* observer,
                                          SelectionPrepared* prepared,
                                          const std::optional<std::vector<std::uint64_t>>* compact) {
    OnTheFlyLaneState& lane = *ctx.lane;
    const otf::LcSelectorDomain& domain = *ctx.domain;
    // run_contracted casts the batch's point count to u32 on its shape-error path without a check
    // of its own, so it relies on the refusal made here for the same count.
    const std::uint32_t batch_points = CORVESTA_TRY(narrow_u32_or(
        point_count, [] { return CorvestaError::invalid_argument("on-the-fly point count exceeds u32"); }));
    // Held to at least 1, so an empty batch still prepares a usable family: 1000 points with a
    // tile capacity of 256 give 256, and 0 points give 1.
    const std::uint32_t capacity =
        std::max<std::uint32_t>(1, std::min<std::uint32_t>(batch_points, color.tile_capacity));
    // The family is prepared for a first chunk and grown to its own chunk
    // once it is there (run_contracted), as at leading colour.
    const std::uint32_t first = std::min(capacity, on_the_fly_first_chunk_capacity(lane, batch_points));
    // The map must have one entry per unfolded colour, because c_count is the row length in all
    // the h * c_count + c indexing below.
    const std::size_t c_count = color.destination_map.size();
    if (c_count != domain.unfolded_color_count)
        return fail_integrity("on-the-fly contracted owner basis disagrees with compact structural selectors");
    // Compact ordinals are taken as they come and bypass the public resolver; a non-null pointer
    // to an empty optional takes this path too.
    const auto resolve = [&]() -> Result<otf::ResolvedPublicSelection> {
        if (compact) return otf::ResolvedPublicSelection{*compact, std::nullopt};
        return otf::resolve_on_the_fly_public_selection(domain, as_list(helicities), std::nullopt);
    };
    otf::ResolvedPublicSelection resolved = CORVESTA_TRY(resolve());
    OnTheFlySelectionCache& cache = lane.selections;
    OnTheFlyPreparedSelection* active = active_selection(lane);
    // Reuse needs an equal list, order included: ordinals {0, 2} after {2, 0} are prepared afresh.
    if (active == nullptr || active->requested_helicity_ordinals != resolved.helicity_ordinals) {
        // The pending family and the pending selection describe the same request, so both go
        // before a new one is built. If a later step fails, no selection is left pending beside a
        // family that is not its own.
        CORVESTA_TRY(discard_pending_lc_family(lane));
        cache.pending.reset();
        if (cache.retained.capacity() == 0) {  // one selection is all the cache keeps
            try {
                cache.retained.reserve(1);
            } catch (const std::exception& e) {
                return fail_invalid_argument(
                    fmt::format("on-the-fly prepared-selection allocation failed: {}", e.what()));
            }
        }
        // The ordinals are moved out here, so `resolved` must not be read for them afterwards.
        // Collection gets the full tile capacity, while the preparation below gets only the first
        // chunk.
        OnTheFlySelectionQueries collected = CORVESTA_TRY(collect_contracted_selection_queries(
            domain, lane.seed, color, std::move(resolved.helicity_ordinals), capacity));
        const std::uint64_t query_count = collected.selection.query_count;
        CORVESTA_TRY(prepare_on_the_fly_lc_queries(ctx, std::move(collected.queries), first, budget, observer));
        if (prepared) *prepared = {query_count, false};
        // Set only once the queries have been prepared; an earlier failure returns with no pending
        // selection.
        cache.pending = std::move(collected.selection);
    } else {
        // The family at hand may have been sized for a smaller batch, so it is grown before reuse;
        // the observer is then told the retained query count. The flag reported is true only if
        // the selection is no longer pending.
        CORVESTA_TRY(grow_lc_family_for_points(lane, first));
        CORVESTA_TRY(otf::retain_query_family(observer, active->query_count));
        if (prepared) *prepared = {active->query_count, !cache.pending.has_value()};
    }
    ContractedFamily family;
    // A pending record wins over the retained one, since it belongs to the newest request. The
    // selected index is checked against the retained list, and a stale one yields null and the
    // error below.
    family.record = lane.lc.pending ? &*lane.lc.pending
                    : (lane.lc.selected && *lane.lc.selected < lane.lc.retained.size())
                        ? &lane.lc.retained[*lane.lc.selected]
                        : nullptr;
    if (family.record == nullptr) return fail_internal("on-the-fly selection was not retained");
    const OnTheFlyPreparedSelection* selection = active_selection(lane);
    if (selection == nullptr) return fail_internal("on-the-fly selection was not retained");
    family.helicity_count = selection->helicity_ordinals.size();
    family.color_count = c_count;
    // The projection is a helicity by colour grid; this check keeps the copy below inside it.
    if (family.record->projection.size() != family.helicity_count * c_count)
        return fail_integrity("on-the-fly contracted amplitude projection has the wrong shape");
    family.entries.assign(family.record->projection.size(), std::nullopt);
    // Reorders each helicity's row from structural colour order into owner slots. With three
    // colours and the map {2, 0, 1}, helicity 1 sends projection[3], [4] and [5] to entries[5],
    // [3] and [4]. Map values must be below c_count, and a slot that no colour maps to stays
    // empty.
    for (std::size_t h = 0; h < family.helicity_count; ++h)
        for (std::size_t c = 0; c < c_count; ++c)
            family.entries[h * c_count + color.destination_map[c]] = family.record->projection[h * c_count + c];
    return family;
}

// Fills `values` with one number per point for totals, or one per point and helicity for resolved
// output. A null `profile` skips the clock reads and the counted execution.
Status run_contracted(const OnTheFlyLcContext& ctx, const OnTheFlyContractedContext& color,
                      engine::NativeRuntime& runtime, const engine::MomentumBatch& batch,
                      const ContractedFamily& family, ContractedOutputKind kind, std::span<double> values,
                      engine::EvaluationProfile* profile) {
    OnTheFlyLaneState& lane = *ctx.lane;
    const Clock::time_point started = profile ? Clock::now() : Clock::time_point{};
    // Read once, ahead of the tiles: the record may be the lane's pending one, which the executor
    // below promotes, so the executor must not go back through the pointer.
    const bool executable = family.record->has_executable_family;
    const std::span<const double> parameters = runtime.model().values;
    // The profiled tile: its run, the instants around it and its momenta.
    LcEvaluationRun run;
    Clock::time_point tile_started, run_returned;
    std::size_t tile_momenta = 0;
    // Runs once per tile. Without an executable family it leaves `amplitudes` unwritten, which the
    // batch learns from executor_stores_every_amplitude.
    const ContractedTileExecutor execute = [&](std::span<const double> tile, std::uint32_t points,
                                               std::span<std::complex<double>> amplitudes) -> Status {
        if (profile) {
            run = {};
            // Sampled before the promotion at the end of the tile, so a tile that runs a still
            // pending family is not counted as retained.
            run.executed_retained_workspace = !lane.lc.pending;
            tile_momenta = tile.size();
        }
        Clock::time_point step = profile ? Clock::now() : Clock::time_point{};
        CORVESTA_TRY(update_on_the_fly_runtime_parameters(lane, parameters));
        if (profile) run.parameter_update = elapsed_since(step);
        if (executable) {
            if (profile) step = Clock::now();
            const std::uint64_t m = CORVESTA_TRY(engine::fill_on_the_fly_point_major_momenta(
                lane.seed.external_gather_permutation, tile, points, lane.lc.momentum_workspace));
            // The workspace is reused from tile to tile, so only the m values just filled are
            // passed on, not its whole length.
            const std::span<const double> filled = std::span<const double>(lane.lc.momentum_workspace).first(m);
            if (profile) {
                run.momentum_fill = elapsed_since(step);
                run.executed_retained_workspace = !lane.families.has_pending();
                step = Clock::now();
                run.counts = CORVESTA_TRY(otf::execute_query_family_counted(lane.families, filled, points, amplitudes));
                run.execution = elapsed_since(step);
            } else {
                CORVESTA_TRY(otf::execute_query_family(lane.families, filled, points, amplitudes));
            }
        }
        // An error in any step above returns first, so a selection whose tile failed is not
        // promoted by this call.
        CORVESTA_TRY(promote_pending_lc_family(lane));
        if (profile) run_returned = Clock::now();
        return {};
    };
    ContractedTileObserver observer;
    observer.begin = [&] { tile_started = Clock::now(); };
    // Reduction is the time since the executor returned: a tile begun at 0 ms, with the executor
    // back at 7 and the end at 10, gives whole 10 and reduction 3. `profile` is dereferenced
    // unchecked, so the observer may be passed on only when profiling.
    observer.end = [&](std::uint32_t) -> Status {
        const engine::RecurrenceDuration reduction = elapsed_since(run_returned);
        const engine::RecurrenceDuration whole = elapsed_since(tile_started);
        profile->accumulate(CORVESTA_TRY(on_the_fly_run_profile(run, whole, reduction, tile_momenta)));
        return {};
    };
    ContractedBatch b;
    b.contraction = color.contraction;
    b.projection = {family.helicity_count, family.color_count, family.entries};
    // Tiles of the family's chunk at most, whose currents stay in the cache
    // (a chunk never exceeds the manifest's tile).
    const std::uint32_t requested = static_cast<std::uint32_t>(
        std::min<std::uint64_t>(batch.point_count(), std::max<std::uint32_t>(1, color.tile_capacity)));
    // begin_contracted readied the family for a first chunk only; the chunk the tiles really use
    // is settled here, before any of them runs.
    const std::uint32_t family_chunk =
        CORVESTA_TRY(size_on_the_fly_chunks(lane, std::max<std::uint32_t>(1, requested)));
    // The smaller limit wins: a tile capacity of 64 and a family chunk of 24 give tiles of 24.
    b.tile_size = std::max<std::size_t>(1, std::min(color.tile_capacity, family_chunk));
    b.normalization = runtime.normalization().factor;
    b.output = kind;
    b.helicity_count = family.helicity_count;
    b.executor_stores_every_amplitude = executable;  // the family's amplitude read fills the whole tile
    SymmetricGroupColorWorkspace* workspace =
        lane.symmetric_group_workspace ? &*lane.symmetric_group_workspace : nullptr;
    // Each call overwrites the momenta and point count in the shared `b`, so calls must follow one
    // another and never overlap.
    const auto run_batch = [&](std::span<const double> momenta, std::uint32_t points, std::span<double> out) {
        b.momenta = momenta;
        b.points = points;
        return evaluate_contracted_batch(b, execute, lane.contracted_buffers, workspace, out,
                                         profile ? &observer : nullptr);
    };
    const std::uint64_t points = batch.point_count();
    const std::size_t per_point = kind == ContractedOutputKind::Resolved ? family.helicity_count : 1;
    const std::uint64_t legs = runtime.external_leg_count();
    // An overflowing product counts as a mismatch too, so the subspan arithmetic further down
    // works only with sizes known to fit.
    if (const std::optional<std::size_t> expected = checked_size_product({points, per_point});
        !expected || values.size() != *expected) {
        // The batch's own shape check names what is wrong; it refuses the
        // output before any tile runs, so no momenta are copied for it.
        CORVESTA_TRY(run_batch({}, static_cast<std::uint32_t>(points), values));
        return fail_internal("on-the-fly contracted output shape passed its check");
    } else {
        // The family runs tile by tile already; the momenta are copied in
        // chunks of whole tiles, so every tile is the one of a single call.
        const std::uint32_t tile = static_cast<std::uint32_t>(b.tile_size);
        // Rounds the chunk constant down to whole tiles, but never below one. Were the constant
        // 100, tiles of 24 would give 4 * 24 = 96, and a tile of 128 would give 128.
        const std::uint32_t chunk = tile * std::max<std::uint32_t>(1, kOnTheFlyUnworkedChunkPoints / tile);
        CORVESTA_TRY(for_each_on_the_fly_chunk(
            lane, batch, legs, chunk, [&](std::uint32_t start, std::uint32_t n, std::span<const double> momenta) {
                // Each chunk writes its own stretch of the output: with 3 helicities resolved, 10
                // points from point 96 on fill values 288 to 317.
                return run_batch(momenta, n,
                                 values.subspan(std::size_t{start} * per_point, std::size_t{n} * per_point));
            }));
    }
    // Covers the chunk sizing and momentum copies as well as the tiles, but not the preparation in
    // begin_contracted.
    if (profile) profile->wall_time_s = elapsed_since(started).to_seconds();
    return {};
}

Status evaluate_on_the_fly_contracted_lane(const OnTheFlyLcContext& ctx, const OnTheFlyContractedContext& color,
                                           engine::NativeRuntime& runtime, const engine::MomentumBatch& batch,
                                           const engine::IdSet* helicities, std::span<double> output) {
    OnTheFlyLaneState& lane = *ctx.lane;
    return within_pending_selection(lane, [&]() -> Status {
        const ContractedFamily family = CORVESTA_TRY(begin_contracted(ctx, color, helicities, batch.point_count()));
        return run_contracted(ctx, color, runtime, batch, family, ContractedOutputKind::Totals, output);
    });
}

Result<engine::EvaluationProfile> profile_on_the_fly_contracted_lane(
    const OnTheFlyLcContext& ctx, const OnTheFlyContractedContext& color, engine::NativeRuntime& runtime,
    const engine::MomentumBatch& batch, const engine::IdSet* helicities, std::span<double> output) {
    OnTheFlyLaneState& lane = *ctx.lane;
    // The profile is built inside the callback and returned only if both stages succeed; an error
    // returns in its place.
    return within_pending_selection(lane, [&]() -> Result<engine::EvaluationProfile> {
        engine::EvaluationProfile profile;
        const ContractedFamily family = CORVESTA_TRY(begin_contracted(ctx, color, helicities, batch.point_count()));
        CORVESTA_TRY(
            run_contracted(ctx, color, runtime, batch, family, ContractedOutputKind::Totals, output, &profile));
        return profile;
    });
}

Result<engine::ResolvedLaneValues> evaluate_on_the_fly_contracted_lane_resolved(const OnTheFlyLcContext& ctx,
                                                                                const OnTheFlyContractedContext& color,
                                                                                engine::NativeRuntime& runtime,
                                                                                const engine::MomentumBatch& batch,
                                                                                const engine::IdSet* helicities) {
    OnTheFlyLaneState& lane = *ctx.lane;
    return within_pending_selection(lane, [&]() -> Result<engine::ResolvedLaneValues> {
        const ContractedFamily family = CORVESTA_TRY(begin_contracted(ctx, color, helicities, batch.point_count()));
        engine::ResolvedLaneValues out;
        // Read after begin_contracted, which may have replaced the active selection and has
        // already failed if there is none.
        out.helicity_indices = active_selection(lane)->helicity_ordinals;
        // The contraction leaves a single colour entry, so the axis has the one index 0.
        out.color_indices = {0};
        // The product is checked before allocating; 4 points and 3 helicities make 12 values, the
        // size run_contracted asks for.
        const std::optional<std::size_t> size = checked_size_product({batch.point_count(), family.helicity_count});
        if (!size) return fail_invalid_argument("on-the-fly resolved shape exceeds usize");
        out.values.assign(*size, 0.0);
        out.point_count = batch.point_count();
        CORVESTA_TRY(run_contracted(ctx, color, runtime, batch, family, ContractedOutputKind::Resolved, out.values));
        return out;
    });
}

// A contracted lane names no colours: its colour axis is the contraction.
Result<ContractedFamily> begin_compact_contracted(const OnTheFlyLcContext& ctx, const OnTheFlyContractedContext& color,
                                                  const engine::CompactSelectorOrdinals& ordinals,
                                                  std::uint64_t point_count) {
    if (ordinals.colors) return fail_selector("on-the-fly contracted color does not expose per-point color ordinals");
    // The address of the optional is never null, so the public resolver is skipped even when no
    // helicity list is given.
    return begin_contracted(ctx, color, nullptr, point_count, std::nullopt, nullptr, nullptr, &ordinals.helicities);
}

}  // namespace corvesta::on_the_fly_evaluation
