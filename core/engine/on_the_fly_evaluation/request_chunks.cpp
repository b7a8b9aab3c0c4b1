#include "core/engine/on_the_fly_evaluation/request_chunks.hpp"

#include <algorithm>
#include <cmath>
#include <optional>
#include <utility>

#include "core/engine/on_the_fly_evaluation/lc_totals.hpp"
#include "core/foundations/checked.hpp"
#include "core/recurrence/direct_runtime/workspace_budget.hpp"

namespace corvesta::on_the_fly_evaluation {

using on_the_fly_lane::OnTheFlyLaneState;
using on_the_fly_lane::OnTheFlySelectionCache;
namespace {

// The artifact's tile as the derivation's request; without one, the
// largest tile whose padded pitch still fits u32.
constexpr std::uint32_t kUnrequestedTilePoints = 4294967288u;

}  // namespace

Result<std::uint32_t> on_the_fly_chunk_points(OnTheFlyLaneState& lane) {
    const on_the_fly::QueryFamilyWorkspace* workspace = lane.families.executing_workspace();
    if (workspace == nullptr || !workspace->shape()) return kOnTheFlyUnworkedChunkPoints;
    const on_the_fly::QueryFamilyWorkspaceShape& shape = *workspace->shape();
    // Counts of u32 (the forms' too, checked when the planes were
    // allocated) times u16 components: every sum below fits u64.
    const std::uint64_t components = shape.components;
    const std::uint64_t destinations = shape.destination_count;
    // The family's split-complex current and amplitude rows: what the
    // executors sweep over and over within a chunk.
    const std::uint64_t resident = 2 * (std::uint64_t{shape.current_count} + destinations);
    // Beside them per point: the momentum forms, the lane's complex
    // amplitude copy and its two momentum copies (point-major, slot planes).
    const std::uint64_t scratch = shape.momentum_forms.size() * components + 2 * destinations +
                                  2 * components * std::uint64_t{shape.external_slots};
    const std::uint32_t requested = lane.point_tile_size != 0 ? lane.point_tile_size : kUnrequestedTilePoints;
    return recurrence::direct_runtime::direct_runtime_tile_points(requested, kOnTheFlyChunkWorkspaceMib, resident,
                                                                  scratch, resident);
}

std::uint32_t on_the_fly_first_chunk_capacity(const OnTheFlyLaneState& lane, std::uint32_t points) noexcept {
    std::uint32_t first = std::min(points, kOnTheFlyFirstChunkPoints);
    if (lane.point_tile_size != 0) first = std::min(first, lane.point_tile_size);
    return std::max<std::uint32_t>(first, 1);
}

Result<std::uint32_t> size_on_the_fly_chunks(OnTheFlyLaneState& lane, std::uint32_t points) {
    const std::uint32_t chunk =
        std::max<std::uint32_t>(1, std::min(points, CORVESTA_TRY(on_the_fly_chunk_points(lane))));
    // Without a prepared family the evaluation reports its own error.
    const bool prepared = lane.lc.pending || (lane.lc.selected && *lane.lc.selected < lane.lc.retained.size());
    if (prepared) CORVESTA_TRY(grow_lc_family_for_points(lane, chunk));
    return chunk;
}

Result<std::span<const double>> on_the_fly_chunk_momenta(OnTheFlyLaneState& lane, const engine::MomentumBatch& batch,
                                                         std::uint64_t start, std::uint64_t points,
                                                         std::uint64_t legs) {
    if (start == 0 && points == batch.point_count()) {
        CORVESTA_TRY(engine::build_on_the_fly_point_major_momenta(lane.lc.point_major_momenta, batch));
    } else {
        const engine::MomentumBatch part = CORVESTA_TRY(batch.subview(start, start + points));
        CORVESTA_TRY(engine::build_on_the_fly_point_major_momenta(lane.lc.point_major_momenta, part));
    }
    // The scratch only grows: what lies beyond belongs to an earlier, larger chunk.
    const std::optional<std::size_t> n = checked_size_product({points, legs, 4});
    if (!n || *n > lane.lc.point_major_momenta.size())
        return fail_integrity("on-the-fly point-major momenta are shorter than the request");
    return std::span<const double>(lane.lc.point_major_momenta).first(*n);
}

void commit_pending_on_the_fly_selection(OnTheFlyLaneState& lane) {
    OnTheFlySelectionCache& c = lane.selections;
    if (!c.pending) return;
    c.retained.clear();
    c.retained.push_back(std::move(*c.pending));  // room reserved when the selection was made
    c.pending.reset();
    c.last = 0;
}

Status for_each_on_the_fly_chunk(OnTheFlyLaneState& lane, const engine::MomentumBatch& batch, std::uint64_t legs,
                                 std::uint32_t chunk, const OnTheFlyChunkStep& step) {
    const std::uint64_t points = batch.point_count();
    if (chunk == 0) return fail_internal("on-the-fly request chunk is empty");
    // No points: the step itself refuses them.
    if (points == 0) return step(0, 0, {});
    for (std::uint64_t start = 0; start < points;) {
        const auto n = static_cast<std::uint32_t>(std::min<std::uint64_t>(chunk, points - start));
        const std::span<const double> momenta = CORVESTA_TRY(on_the_fly_chunk_momenta(lane, batch, start, n, legs));
        CORVESTA_TRY(step(static_cast<std::uint32_t>(start), n, momenta));
        if (start == 0) commit_pending_on_the_fly_selection(lane);
        start += n;
    }
    return {};
}

Status evaluate_on_the_fly_lc_chunked_total(OnTheFlyLaneState& lane, const engine::MomentumBatch& batch,
                                            std::uint64_t legs, std::span<const double> parameter_values,
                                            double normalization, std::span<double> totals) {
    if (totals.size() != batch.point_count() || !std::isfinite(normalization) || normalization < 0.0)
        return fail_invalid_argument("on-the-fly total output shape or normalization is invalid");
    const std::optional<std::uint32_t> points = narrow_u32(batch.point_count());
    if (!points) return fail_invalid_argument("on-the-fly point count exceeds u32");
    const std::uint32_t chunk = CORVESTA_TRY(size_on_the_fly_chunks(lane, *points));
    return for_each_on_the_fly_chunk(lane, batch, legs, chunk,
                                     [&](std::uint32_t start, std::uint32_t n, std::span<const double> momenta) {
                                         return evaluate_on_the_fly_lc_total(lane, momenta, n, parameter_values,
                                                                             normalization, totals.subspan(start, n));
                                     });
}

}  // namespace corvesta::on_the_fly_evaluation
