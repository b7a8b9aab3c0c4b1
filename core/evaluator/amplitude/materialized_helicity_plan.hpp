// A compiled reduction of one runtime helicity of a materialised helicity
// recurrence: which coherent groups the helicity's route table occupies,
// each group's occupied (factor, root) members, and how the groups reach
// the selected colour components (leading colour) or the contraction's
// terms. Plans are kept in a small ring inside the amplitude evaluator so a
// repeated evaluation of the same helicity walks flat lists only.
#pragma once

#include <complex>
#include <cstdint>
#include <optional>
#include <vector>

#include <set>
#include <string>

#include "core/foundations/error.hpp"

namespace corvesta::physics {
struct ResolvedPhysics;
}

namespace corvesta::amplitude {

struct AmplitudeEvaluator;

struct MaterializedMemberRoute {
    double factor_real = 0.0;
    double factor_imaginary = 0.0;
    std::uint64_t root = 0;
};

struct MaterializedGroupPlan {
    bool identity = false;
    std::uint64_t single_root = 0;
    std::uint64_t first = 0;
    std::uint64_t last = 0;
    double all_sector_weight = 0.0;
};

struct MaterializedColorEntry {
    std::uint64_t group_plan = 0;
    double weight = 0.0;
};

struct MaterializedTerm {
    std::uint64_t left = 0;
    std::uint64_t right = 0;
    std::complex<double> weight;
    double factor = 0.0;
};

struct MaterializedHelicityPlan {
    // Key: the occupied (root, factor) pairs in root order, the selected
    // colour indices, the physics' serial and the helicity.
    std::vector<MaterializedMemberRoute> root_factors;
    std::vector<std::uint64_t> colors;
    std::uint64_t physics_serial = 0;
    std::uint64_t helicity = 0;
    std::vector<MaterializedMemberRoute> member_routes;
    std::vector<MaterializedGroupPlan> group_plans;
    bool contracted = false;
    // Leading colour: one (start, end) range per selected colour into `color_entries`.
    std::vector<std::pair<std::uint64_t, std::uint64_t>> color_ranges;
    std::vector<MaterializedColorEntry> color_entries;
    std::vector<MaterializedTerm> terms;
};

// The default-selection plan last compiled for one selector domain.
struct MaterializedPlanIndexEntry {
    bool occupied = false;
    std::uint64_t physics_serial = 0;
    std::uint64_t helicity = 0;
    std::uint64_t slot = 0;
};

// Whether `plan` was compiled for this physics serial, helicity, route
// table (factors compared bit for bit) and colour list.
[[nodiscard]] bool plan_serves(const MaterializedHelicityPlan& plan, std::uint64_t physics_serial, std::uint64_t h,
                               const std::vector<std::optional<std::complex<double>>>& root_factors,
                               const std::vector<std::uint64_t>& colors);

// The cache slot of the plan of helicity `h` under `root_factors` (one per
// amplitude root, none where the route leaves the root out) and the colour
// selection; compiled and stored (evicting the oldest slot once the cache
// is full, and clearing the index entries naming it) on a miss.
[[nodiscard]] Result<std::uint64_t> reduce_materialized_helicity_routes(
    AmplitudeEvaluator& e, const physics::ResolvedPhysics& physics, std::uint64_t h,
    const std::vector<std::optional<std::complex<double>>>& root_factors,
    const std::optional<std::set<std::string>>& colors);

}  // namespace corvesta::amplitude
