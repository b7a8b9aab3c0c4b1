// The symmetric-group colour reduction of one colour component of a point
// tile, over the two amplitude views a recurrence lane hands out.
//
// A contracted-colour lane leaves, per point tile, one complex amplitude per
// amplitude destination and point in a real and an imaginary plane.  The
// reduction gathers a component's local groups (every point a lane), adds the
// residual pair terms the Fourier plan does not cover, transforms each
// channel with the Fourier transform of S_n and contracts the Young blocks;
// the result is one real colour-summed value per point, read from the
// workspace's reduced lanes.
//
// Two views hold the amplitudes:
//   - `ContractedReplayPlanes`: dense rows (destination d at d * pitch), every
//     product overflow-checked;
//   - `DirectTileAmplitudeView`: the rows of an executed direct tile, with an
//     optional list of present destinations and an optional key filter over
//     the destinations' records.
// A destination is available for a plane when its whole row of active
// points lies inside that plane (and, for the direct view, it is present and
// carries the filter's key).  The views only borrow memory.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "core/foundations/error.hpp"
#include "core/recurrence/color/color_contraction.hpp"

namespace corvesta {

struct ContractedReplayPlanes {
    std::span<const double> real;
    std::span<const double> imaginary;
    std::uint64_t active_points = 0;
    std::uint64_t pitch = 0;
    std::uint64_t row_count = 0;
};

struct DirectTileAmplitudeView {
    std::optional<std::uint32_t> key_filter;
    std::span<const double> real;
    std::span<const double> imaginary;
    std::span<const std::uint32_t> destination_keys;  // one key per destination record
    std::optional<std::span<const std::uint32_t>> present_destinations;  // ascending
    std::uint32_t active_points = 0;
    std::uint32_t pitch = 0;
    std::uint32_t row_count = 0;
};

enum class AmplitudePlane : std::uint8_t { Real, Imaginary };

// Whether destination d's row of active points is available in a plane.
[[nodiscard]] bool amplitude_row_available(const ContractedReplayPlanes& view, std::uint64_t d,
                                           AmplitudePlane plane) noexcept;
[[nodiscard]] bool amplitude_row_available(const DirectTileAmplitudeView& view, std::uint64_t d,
                                           AmplitudePlane plane) noexcept;

// The first value of destination d's row; only for an available row.
[[nodiscard]] const double* amplitude_row(const ContractedReplayPlanes& view, std::uint64_t d,
                                          AmplitudePlane plane) noexcept;
[[nodiscard]] const double* amplitude_row(const DirectTileAmplitudeView& view, std::uint64_t d,
                                          AmplitudePlane plane) noexcept;

[[nodiscard]] inline std::uint64_t active_points_of(const ContractedReplayPlanes& view) noexcept {
    return view.active_points;
}
[[nodiscard]] inline std::uint64_t active_points_of(const DirectTileAmplitudeView& view) noexcept {
    return view.active_points;
}

// One component of one tile: the contraction supplies the local-group
// destination table (slot = local group * component count + component).
template <class View>
struct SymmetricGroupColorContext {
    const RuntimeColorContraction* contraction = nullptr;
    std::uint32_t component = 0;
    const View* view = nullptr;
};

// Reduces component `context.component` of the tile into the first `lanes`
// reduced lanes of `workspace`.  A workspace smaller than `lanes` is replaced
// by one of exactly `lanes` (the old one stays if that fails).
[[nodiscard]] Status reduce_symmetric_group_color(const SymmetricGroupColorKernels& plan,
                                                  SymmetricGroupColorWorkspace& workspace, std::uint64_t lanes,
                                                  const SymmetricGroupColorContext<ContractedReplayPlanes>& context);
[[nodiscard]] Status reduce_symmetric_group_color_alt(
    const SymmetricGroupColorKernels& plan, SymmetricGroupColorWorkspace& workspace, std::uint64_t lanes,
    const SymmetricGroupColorContext<DirectTileAmplitudeView>& context);

// The rest of a reduction once the caller has gathered the tile's local
// groups into `workspace.gathered()` (local group g, lane l at g * lanes + l)
// and cleared the first `lanes` reduced lanes: the residual pair terms, the
// transform of every channel and the Young blocks, added into the reduced
// lanes.  `lanes` must lie within the capacity of a workspace made for `plan`.
[[nodiscard]] Status reduce_gathered_symmetric_group_color(const SymmetricGroupColorKernels& plan,
                                                           SymmetricGroupColorWorkspace& workspace, std::size_t lanes);

}  // namespace corvesta
