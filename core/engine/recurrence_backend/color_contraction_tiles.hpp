// The colour work of a contracted-colour recurrence lane, one point tile at a
// time.
//
// After a tile has run, its amplitudes (one complex value per amplitude
// destination and point) are contracted with the process's colour matrix:
// for every active public helicity the tile forms one real colour-summed
// value per point and adds it, weighted by each member helicity's
// coefficient and by the caller's scale, into the caller's output.  The
// contraction's reducer picks the road:
//   - direct: the logical entries of a dense (expanded or repeated) matrix,
//     run from the lane's entry program where it has one
//     (color_entry_program.hpp), else walked one by one;
//   - symmetric-group: each component's local groups through the Fourier
//     transform of S_n (core/recurrence/color/color_contraction_reduce.hpp);
//   - Walsh: each component's local groups gathered into scratch planes,
//     Walsh-Hadamard transformed over the cosets and contracted term by term.
//
// The contraction must have passed `check_contracted_color_reducer`
// (color_contraction_routes.hpp) when the lane was prepared: the tiles rely
// on its cosets, terms and residual entries naming local groups below G and
// on its table sizes, and never size anything from those numbers.  A tile
// allocates nothing; only the symmetric-group kernel may replace a workspace
// that is too small.  The direct road may copy amplitude rows into the
// scratch planes.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "core/engine/recurrence_backend/color_entry_program.hpp"
#include "core/foundations/error.hpp"
#include "core/physics/resolved_physics.hpp"
#include "core/recurrence/color/color_contraction.hpp"
#include "core/recurrence/color/color_contraction_reduce.hpp"

namespace corvesta {

// Point p of the tile and member helicity m address
// values[(point_base + p) * row_stride + positions[m]].
struct ResolvedColorSink {
    std::span<const std::optional<std::uint64_t>> positions;  // per helicity index
    std::span<double> values;
    std::uint64_t point_base = 0;
    std::uint64_t row_stride = 0;
};

// Point p of the tile addresses values[point_base + p].
struct PointTotalColorSink {
    std::span<double> values;
    std::uint64_t point_base = 0;
};

using HelicitySelection = std::set<std::string>;

// The inputs every member shares, in the order the members take them.
struct ColorWorkTileInputs {
    const RuntimeColorContraction* contraction = nullptr;
    std::span<const std::uint64_t> destination_helicities;  // public helicity per amplitude destination
    const physics::ResolvedPhysics* physics = nullptr;
    double scale = 1.0;
    const HelicitySelection* selection = nullptr;  // none: every member
    std::span<double> real_scratch;
    std::span<double> imaginary_scratch;
    SymmetricGroupColorWorkspace* workspace = nullptr;  // the symmetric-group road only
    // The direct road's entries built when the lane was prepared, from this
    // contraction and helicity map; none (or one built from others): the
    // entries are walked one by one.
    const ColorEntryProgram* entry_program = nullptr;
};

// The Walsh road's transforms, in place, over local-group rows of `points`
// values (local group g at g * points): the unscaled radix-2 Walsh-Hadamard
// transform of one coset of `order` local groups in both planes, and the
// rank-two form of a coset of four local groups with scale `f` in one plane.
void walsh_butterflies(const std::vector<std::uint32_t>& coset, std::size_t order, double* re, double* im,
                       std::size_t points);
void rank_two_transform(const std::vector<std::uint32_t>& coset, double f, double* plane, std::size_t points);

[[nodiscard]] Status color_work_tile_for_resolved(const ContractedReplayPlanes& view, const ColorWorkTileInputs& inputs,
                                                  ResolvedColorSink& sink);
[[nodiscard]] Status color_work_tile_for_resolved_alt(const DirectTileAmplitudeView& view,
                                                      const ColorWorkTileInputs& inputs, ResolvedColorSink& sink);
[[nodiscard]] Status color_work_tile_for_points(const ContractedReplayPlanes& view, const ColorWorkTileInputs& inputs,
                                                PointTotalColorSink& sink);
[[nodiscard]] Status color_work_tile_for_points_alt(const DirectTileAmplitudeView& view,
                                                    const ColorWorkTileInputs& inputs, PointTotalColorSink& sink);
[[nodiscard]] Status color_work_tile_for_profile_alt(const DirectTileAmplitudeView& view,
                                                     const ColorWorkTileInputs& inputs, std::span<double> values,
                                                     std::uint64_t point_base);

}  // namespace corvesta
