// A request of any size evaluated in chunks of points: the family runs one
// chunk at a time on a workspace sized for one chunk, so the memory a call
// needs, and what the lane keeps afterwards, is bounded by the chunk, not
// by the batch.  Every point's value depends on that point alone, so the
// chunked request gives the bits of one call over all its points.
//
// The chunk is sized as the recurrence lane sizes its tiles: the artifact's
// point tile, shrunk to what a fixed workspace budget holds and to what
// keeps one chunk's split-complex current and amplitude planes within the
// cache, at least 8 points.
//
//     const std::uint32_t chunk = CORVESTA_TRY(size_on_the_fly_chunks(lane, points));
//     CORVESTA_TRY(for_each_on_the_fly_chunk(lane, batch, legs, chunk, step));
#pragma once

#include <cstdint>
#include <functional>
#include <span>

#include "core/engine/on_the_fly_lane/on_the_fly_lane.hpp"
#include "core/engine/vocabulary/momentum.hpp"
#include "core/foundations/error.hpp"

namespace corvesta::on_the_fly_evaluation {

// The byte budget of one chunk's workspace: the family's planes and the
// lane's per-request scratch.
inline constexpr std::uint32_t kOnTheFlyChunkWorkspaceMib = 64;
// The chunk of a request that copies momenta only: its family has no
// executable work, or runs in tiles of its own (contracted colour).
inline constexpr std::uint32_t kOnTheFlyUnworkedChunkPoints = 4096;
// A new family is first committed for at most this many points (no chunk
// is smaller unless the artifact's tile is), then grown to its chunk.
inline constexpr std::uint32_t kOnTheFlyFirstChunkPoints = 8;

// Points per chunk for the family that runs next (the pending one, else the
// active retained one): per point P = 2 × (currents + destinations) planes
// stay cache-resident; P plus the momentum forms and the lane's amplitude
// and momentum scratch must fit the budget.  Errors of the tile derivation
// (a family whose 8-point tile exceeds the workspace limit).
[[nodiscard]] Result<std::uint32_t> on_the_fly_chunk_points(on_the_fly_lane::OnTheFlyLaneState& lane);

// The first capacity a request of `points` points prepares its family for.
[[nodiscard]] std::uint32_t on_the_fly_first_chunk_capacity(const on_the_fly_lane::OnTheFlyLaneState& lane,
                                                            std::uint32_t points) noexcept;

// min(points, chunk) for the prepared family, grown to it
// (`grow_lc_family_for_points`); nonzero for a nonzero `points`.
[[nodiscard]] Result<std::uint32_t> size_on_the_fly_chunks(on_the_fly_lane::OnTheFlyLaneState& lane,
                                                           std::uint32_t points);

// The momenta of points [start, start + points) of the batch, point-major,
// at the front of the lane's scratch.  Integrity "on-the-fly point-major
// momenta are shorter than the request"; the copy's errors.
[[nodiscard]] Result<std::span<const double>> on_the_fly_chunk_momenta(on_the_fly_lane::OnTheFlyLaneState& lane,
                                                                       const engine::MomentumBatch& batch,
                                                                       std::uint64_t start, std::uint64_t points,
                                                                       std::uint64_t legs);

// Moves the pending selection into the retained list (the one entry kept);
// nothing without a pending selection.
void commit_pending_on_the_fly_selection(on_the_fly_lane::OnTheFlyLaneState& lane);

// One chunk: its first point in the request, its point count and its
// point-major momenta.
using OnTheFlyChunkStep =
    std::function<Status(std::uint32_t start, std::uint32_t points, std::span<const double> momenta)>;

// Runs `step` over the chunks of the batch in point order; the first
// failure ends the walk.  A chunk that succeeded has promoted the family,
// so the pending selection is retained with it at once: a later failing
// chunk then leaves the selection and the family that serves it together.
[[nodiscard]] Status for_each_on_the_fly_chunk(on_the_fly_lane::OnTheFlyLaneState& lane,
                                               const engine::MomentumBatch& batch, std::uint64_t legs,
                                               std::uint32_t chunk, const OnTheFlyChunkStep& step);

// The leading-colour totals of a prepared request, chunk by chunk
// (`evaluate_on_the_fly_lc_total` per chunk).  InvalidArgument "on-the-fly
// total output shape or normalization is invalid" before anything runs;
// the chunk derivation's and the totals' errors.
[[nodiscard]] Status evaluate_on_the_fly_lc_chunked_total(on_the_fly_lane::OnTheFlyLaneState& lane,
                                                          const engine::MomentumBatch& batch, std::uint64_t legs,
                                                          std::span<const double> parameter_values,
                                                          double normalization, std::span<double> totals);

}  // namespace corvesta::on_the_fly_evaluation
