// The amplitude gather of a colour topology replay: after the
// representative amplitude stage has run for one mapping's relabelled
// momenta, each route copies a materialised group's amplitude sum, times
// its factor, onto one physical group; when every mapping has run, the
// physical groups are reduced like coherent groups (totals) or resolved per
// physical helicity over the one contracted colour component.
//
// The gathered amplitudes are point-major: physical group g of point p at
// p × G + g. Every index the routes hold was checked when they were built;
// they are checked again where they are used (Internal) so that a route
// plan edited after its build can never read or write out of bounds.
#pragma once

#include <cstdint>
#include <span>

#include "core/evaluator/amplitude/amplitude_evaluator.hpp"
#include "core/evaluator/amplitude/resolved_amplitudes.hpp"
#include "core/foundations/error.hpp"
#include "core/physics/resolved_physics.hpp"

namespace corvesta::amplitude {

// Sizes the gather for `points` points and clears it (zero amplitudes, no
// group materialised).
[[nodiscard]] Status require_replay_amplitude_gather(AmplitudeEvaluator& e, std::uint64_t points);

// Mapping `mapping` from the stage outputs in `e.amplitude_outputs`
// (point-major, points × W).
[[nodiscard]] Status replay_generic_amplitude_outputs(AmplitudeEvaluator& e, std::uint64_t points,
                                                      std::uint64_t mapping);

// One tile of the compiled Direct-Arena's amplitude planes for mapping
// `mapping`: component c of active point p at c × pitch + p in each plane,
// written to gather rows first .. first + active. The first tile (first 0)
// marks the mapping's targets; a later one must find them marked.
struct DirectReplayTile {
    std::span<const double> real;
    std::span<const double> imaginary;
    std::uint64_t pitch = 0;
    std::uint64_t active = 0;
    std::uint64_t first = 0;
};
[[nodiscard]] Status replay_direct_amplitude_tile(AmplitudeEvaluator& e, const DirectReplayTile& tile,
                                                  std::uint64_t mapping);

// The eager lane's twin, over component-major values (column c of point p
// at p + points × c).
[[nodiscard]] Status replay_eager_amplitude_outputs(AmplitudeEvaluator& e, std::span<const Complex> values,
                                                    std::uint64_t points, std::uint64_t mapping);

// One value per point into `output` (length points): the physical groups
// through the replay's colour contraction, times `normalization`.
[[nodiscard]] Status reduce_replayed_amplitude_groups(AmplitudeEvaluator& e, std::uint64_t points,
                                                      std::span<double> output, double normalization);

// The replayed amplitudes per selected physical helicity, on the one
// contracted colour component. A selection that resolves to no helicity or
// no colour component gives no values (points × 0) and succeeds.
[[nodiscard]] Result<ResolvedComponents> gather_replayed_amplitudes(double normalization, AmplitudeEvaluator& e,
                                                                    std::uint64_t points,
                                                                    const physics::ResolvedPhysics& physics,
                                                                    const IdSelection& helicities,
                                                                    const IdSelection& colors);

}  // namespace corvesta::amplitude
