// The persisted helicity route of a contracted-colour recurrence lane.
//
// A contracted-colour lane whose process carries a helicity-selector
// companion serves a call that selects exactly one public helicity (and no
// colour flow) from the companion's all-flow-union plan alone: the
// persisted family of that helicity's row groups runs on a workspace kept
// between calls, and its amplitudes are contracted over colour through the
// companion's primary local-colour view (persisted_helicity_color.hpp).
//
// This file holds the companion's lane state and one tile of the route: the
// layout gate (on_the_fly/persisted/persisted_layout.hpp), the parameters
// loaded when their version changed, the momenta, the source fill, the
// row-group pass, the check that the amplitudes read are the tile's own, and
// the contraction scaled by the helicity's coefficient and the
// normalization.  The lane's routes cut the batch into tiles and stage each
// tile's momenta point-major before calling it.
#pragma once

#include <array>
#include <chrono>
#include <complex>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <span>
#include <vector>

#include "core/engine/recurrence_backend/color_contraction_routes.hpp"
#include "core/engine/recurrence_load/helicity_selector_companion.hpp"
#include "core/engine/recurrence_lane/contracted_color_lane.hpp"
#include "core/engine/recurrence_lane/persisted_helicity_color.hpp"
#include "core/engine/vocabulary/recurrence_profile.hpp"
#include "core/foundations/error.hpp"
#include "core/physics/records.hpp"
#include "core/physics/resolved_physics.hpp"
#include "core/recurrence/direct_helicity_dispatch/helicity_dispatch.hpp"
#include "core/recurrence/direct_plan/direct_plan.hpp"
#include "core/recurrence/on_the_fly/persisted/persisted_layout.hpp"

namespace corvesta::recurrence_lane {

// The counts of one profiled tile, in this order: source selections,
// contribution calls, contribution rows, finalization calls, finalization
// rows, closure calls, closure rows, and 1 when the family's workspace was
// reused (0 when it was installed for the tile).
using PersistedExecutionCounters = std::array<std::uint32_t, 8>;

// Fills the active family's source currents of a tile of `points` points.
using PersistedSourceFill = std::function<Status(
    const on_the_fly::PersistedActiveFamily&, const direct_arena::intrinsics::DirectArenaView&, std::uint32_t points)>;

struct PersistedHelicityLane {
    const DirectRecurrencePlan* plan = nullptr;          // the companion's auxiliary plan
    const DirectHelicityDispatch* dispatch = nullptr;    // its helicity dispatch
    std::optional<PersistedPrimaryColorView> view;
    // Per public helicity, the companion resolved helicity (family) serving it.
    std::vector<std::uint32_t> family_of_public_helicity;
    on_the_fly::PersistedHelicityState state;
    on_the_fly::DirectExecutorContext executors;
    std::vector<recurrence::direct_backend::RecurrenceJitExecutor*> jit_executors;
    PersistedSourceFill source_fill;
    // The projected parameters last seen and their version.
    std::vector<std::complex<double>> parameters;
    std::uint64_t parameter_version = 0;
    bool workspace_bound = false;
    bool warm = false;
    std::optional<PersistedExecutionCounters> last_counters;
    // The companion the pointers above point into, and what keeps its
    // executors' kernels and contexts alive.
    std::shared_ptr<const HelicitySelectorCompanionRuntime> companion;
    std::shared_ptr<const void> executor_owner;
};

// The companion's lane state beside a prepared contracted-colour lane: the
// primary colour view bound over the companion's destinations, the
// companion's executors bound from its pool and source domains, and its
// union source dispatcher as the families' source fill.  Integrity
// "persisted helicity companion parameter layout differs from its primary
// plan" when the companion's plan has another parameter count than the
// primary's prepared layout; the view's, the binding's errors unchanged.
[[nodiscard]] Result<PersistedHelicityLane> prepare_persisted_helicity_lane(
    std::shared_ptr<const HelicitySelectorCompanionRuntime> companion, const ContractedColorLane& contracted,
    std::uint64_t destination_limit, std::uint64_t prepared_parameter_count);

// How a call that selects helicities is served.
struct SingletonHelicityRoute {
    enum class Kind : std::uint8_t { General, Zero, Persisted };
    Kind kind = Kind::General;
    std::uint32_t family = 0;          // Persisted: the companion resolved helicity
    std::uint64_t helicity_index = 0;  // Persisted: the public helicity
};

// General unless the lane is contracted, has its companion, the call selects
// no colour and exactly one helicity.  Then: Zero for a structural-zero
// helicity or a coefficient of 0.0 (a NaN is not zero), else Persisted with
// the helicity's family.  Selector "unknown resolved helicity id {}";
// Integrity "persisted selector public helicity is outside its resolved map".
[[nodiscard]] Result<SingletonHelicityRoute> classify_singleton_recurrence_helicity(
    const PersistedHelicityLane* companion, bool contracted, const physics::ResolvedPhysics& physics,
    const std::set<std::string>* helicities, bool colors_selected);

// A tile's per-role work, for the profiled route.
struct PersistedTileCounts {
    std::uint64_t calls[4] = {};  // by role
    std::uint64_t rows[4] = {};
};

// Stores the projected parameter planes when they differ from the stored
// ones (compared as binary64 numbers, so -0.0 equals 0.0) and increments the
// version.  Internal "persisted helicity companion disappeared" without a
// companion; InvalidArgument "on-the-fly recurrence: persisted helicity
// parameter planes have different lengths" / "... parameter value is not
// finite" / "... parameter version exceeds u64".
[[nodiscard]] Status refresh_persisted_helicity_parameters(PersistedHelicityLane* companion,
                                                           std::span<const double> real,
                                                           std::span<const double> imaginary);

// One tile of the route for the helicity record `helicity` (index `helicity_index`
// of `helicity_count`) and the companion's resolved helicity `family`:
// `momenta` holds the tile's n points point-major ((p * legs + k) * 4 + c).
// With `counts` the row-group pass counts its groups (the profiled route).
struct PersistedTileRequest {
    std::span<const double> momenta;
    std::uint32_t points = 0;
    std::uint64_t helicity_index = 0;
    std::uint32_t family = 0;
    double normalization = 1.0;
    std::optional<PersistedTileCounts>* counts = nullptr;
    // Set to the instant the colour contraction starts (the profiled route).
    std::chrono::steady_clock::time_point* colour_started = nullptr;
};
[[nodiscard]] Status execute_persisted_helicity_tile(ContractedColorLane* contracted, PersistedHelicityLane* companion,
                                                     std::span<const physics::Helicity> helicities,
                                                     const PersistedTileRequest& request,
                                                     const PersistedColorSink& sink);

// The tiles of a call: `points` points in tiles of at most `capacity`;
// `stage(first, n)` stages points [first, first + n) point-major and returns
// them (its errors end the call).
struct PersistedTiling {
    std::uint64_t points = 0;
    std::uint64_t capacity = 1;
    std::function<Result<std::span<const double>>(std::uint64_t first, std::uint64_t n)> stage;
};

// The plain route: point p adds into output[p].  Zero points succeed
// without work; after an error the output holds the finished tiles'.
// InvalidArgument "recurrence point tile exceeds the native u32 ABI".
[[nodiscard]] Status execute_persisted_helicity_family(ContractedColorLane* contracted,
                                                       PersistedHelicityLane* companion,
                                                       std::span<const physics::Helicity> helicities,
                                                       const PersistedTiling& tiling, std::uint64_t helicity_index,
                                                       std::uint32_t family, double normalization,
                                                       std::span<double> output);

// The profiled route: point p adds into values[p * row_stride + position];
// the profile counts the tiles, the family's rows by role and the momentum
// values, with the caller's start instant and parameter-setup time.
struct PersistedProfileTimes {
    std::chrono::steady_clock::time_point started;
    engine::RecurrenceDuration parameter_setup;
};
[[nodiscard]] Result<engine::EvaluationProfile> execute_persisted_helicity_family_profiled(
    ContractedColorLane* contracted, PersistedHelicityLane* companion, std::span<const physics::Helicity> helicities,
    const PersistedTiling& tiling, std::uint64_t helicity_index, std::uint32_t family, double normalization,
    const PersistedResolvedSink& sink, const PersistedProfileTimes& times);

}  // namespace corvesta::recurrence_lane
