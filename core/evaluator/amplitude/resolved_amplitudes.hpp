// Values resolved per physical helicity and colour component: the ids of a
// selection turned into ascending positions, the amplitudes of N points
// distributed over the helicity and colour components each coherent group
// stands for, and resolved values summed back into one total per point.
//
// Values are point-major, then helicity position, then colour position:
// point p, helicity position h, colour position c at (p × H + h) × C + c.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "core/evaluator/amplitude/amplitude_evaluator.hpp"
#include "core/foundations/error.hpp"
#include "core/physics/resolved_physics.hpp"

namespace corvesta::amplitude {

using IdSelection = std::optional<std::set<std::string>>;

struct ResolvedComponents {
    std::vector<double> values;
    std::vector<std::uint64_t> helicities;  // ascending physics positions
    std::vector<std::uint64_t> colors;      // ascending physics positions
    std::uint64_t points = 0;
};

// No selection: every index of the map; an empty one: none. Selector
// "unknown resolved {kind} id {quoted id}" for the first unknown id in byte order.
[[nodiscard]] Status resolve_selected_ids(const IdSelection& selection, const std::map<std::string, std::uint64_t>& ids,
                                          std::string_view kind, std::vector<std::uint64_t>& out);

// One total per point into `output` (length N), each the sum of its values
// in index order from negative zero.
[[nodiscard]] Status reduce_resolved_components(const ResolvedComponents& resolved, std::span<double> output);
[[nodiscard]] Result<std::vector<double>> reduce_resolved_into_point_totals(const ResolvedComponents& resolved);

// After the amplitude stage: every coherent group's contribution, times the
// normalisation factor, on the helicity and colour components it stands
// for; the value count N × H × C is checked before the values are sized.
[[nodiscard]] Result<ResolvedComponents> evaluate_resolved_amplitudes(double normalization_factor,
                                                                      AmplitudeEvaluator& e, std::uint64_t n,
                                                                      const physics::ResolvedPhysics& physics,
                                                                      const IdSelection& helicities,
                                                                      const IdSelection& colors);

}  // namespace corvesta::amplitude
