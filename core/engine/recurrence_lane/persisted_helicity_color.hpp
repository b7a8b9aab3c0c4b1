// The colour contraction of a persisted helicity family's tile.
//
// A persisted family evaluates one public helicity of a contracted-colour
// process on the auxiliary all-flow-union plan of its companion.  Its
// amplitudes lie in the family's arena, one row per auxiliary destination;
// the companion's primary local-colour view says which row holds each local
// colour group of the primary payload.  The contraction reads those rows
// through the view and contracts them with the lane's reducer into one real
// value per point:
//   - direct: the payload's stored entries, one by one;
//   - symmetric-group: the rows gathered as lanes, the residual pairs, the
//     Fourier transform of S_n per channel and the Young blocks;
//   - Walsh: the rows gathered into the lane's scratch, Walsh-Hadamard
//     transformed over the cosets, then contracted term by term.
// There is one helicity and no selection, so there is no helicity map: the
// scale (coefficient × normalization) is applied to every value.
//
// Every row is bounds-checked once before it is read; the reducer's own
// local-group numbers were proven at preparation and are checked again here
// where a broken invariant would read outside a list.
#pragma once

#include <cstdint>
#include <span>
#include <variant>

#include "core/engine/recurrence_backend/color_contraction_routes.hpp"
#include "core/engine/recurrence_backend/color_contraction_tiles.hpp"
#include "core/engine/recurrence_lane/contracted_color_lane.hpp"
#include "core/foundations/error.hpp"

namespace corvesta::recurrence_lane {

// The amplitude planes of the family's last execution: destination d's row
// is [d * pitch, d * pitch + points) in both planes.
struct PersistedAmplitudes {
    std::span<const double> real;
    std::span<const double> imaginary;
    std::uint32_t pitch = 0;
    std::uint32_t points = 0;
};

// Point p of the tile adds into values[(point_base + p) * row_stride + position].
struct PersistedResolvedSink {
    std::span<double> values;
    std::uint64_t row_stride = 0;
    std::uint64_t position = 0;
    std::uint64_t point_base = 0;
};

using PersistedColorSink = std::variant<PointTotalColorSink, PersistedResolvedSink>;

// What `resolve_primary_color_entry` reads.
struct PrimaryColorEntryContext {
    const RuntimeColorContraction* contraction = nullptr;
    std::span<const std::uint32_t> slots;        // the view's auxiliary destination per local group
    std::span<const std::uint32_t> local_owner;  // the view's local group per primary destination
};

// The view slot of one side of a stored direct entry (a group id).
[[nodiscard]] Result<std::uint32_t> resolve_primary_color_entry(const PrimaryColorEntryContext& context,
                                                                std::uint32_t index);

// Sizes the lane's symmetric-group colour workspace for a tile of `points`:
// created when absent, replaced when smaller; never shrunk.  Nothing for
// other reducers.  A failed creation leaves the old workspace.
[[nodiscard]] Status ensure_symmetric_group_workspace(ContractedColorLane& lane, std::uint64_t points);

// Adds scale × (the colour-contracted value of point p) into the sink.
// After an error the sink holds what was added before the failing entry,
// row or transform.
[[nodiscard]] Status contract_persisted_helicity_color(ContractedColorLane& lane, const PersistedPrimaryColorView& view,
                                                       const PersistedAmplitudes& amplitudes, double scale,
                                                       const PersistedColorSink& sink);

}  // namespace corvesta::recurrence_lane
