/*
 * Prepares a recurrence lane and evaluates points with it, tile by tile, turning amplitudes into
 * weighted squares that are summed per point or kept per helicity and colour. Preparation settles
 * the route, and later calls read it from the lane: contracted colour when contracted is set,
 * all-flow union when union_selectors is filled, and otherwise a replay per colour flow.
 * Evaluation checks selections and axes, binds the parameters to the runtime and then runs the
 * tiles; a persisted companion has its own parameter refresh instead. The lane holds working state
 * such as the momentum buffer, weights, caches and telemetry, so calls on one lane must not
 * overlap. Results are built in buffers of the call and handed over only on success.
 */
#include "core/engine/recurrence_lane/recurrence_lane.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <map>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "core/foundations/checked.hpp"
#include "core/foundations/phase_clock.hpp"
#include "core/foundations/selector_lookups.hpp"
#include "core/engine/recurrence_backend/catalog_binding.hpp"
#include "core/engine/recurrence_backend/color_contraction_routes.hpp"
#include "core/engine/recurrence_backend/color_contraction_tiles.hpp"
#include "core/recurrence/direct_backend/tarnex_executors.hpp"
#include "core/recurrence/direct_runtime/tile_runtime.hpp"

namespace corvesta::recurrence_lane {
namespace {

using engine::IdSet;

// Bound on points times legs. Multiplying by the four momentum components then still fits 64 bits:
// 4 * (2^62 - 1) is 2^64 - 4.
constexpr std::uint64_t kMaxTileScalars = (std::uint64_t{1} << 62) - 1;

CorvestaError tile_abi_error() {
    return CorvestaError::invalid_argument("recurrence point tile exceeds the native u32 ABI");
}

CorvestaError axes_not_covered() {
    return CorvestaError::integrity("recurrence selectors do not cover the public physics axes");
}

// An included helicity: computed, not structurally zero, a coefficient
// other than ±0 (NaN included).
bool included(const physics::Helicity& h) { return h.computed && !h.structural_zero && h.coefficient != 0.0; }

// The weight an LC flow gives its values; nothing for one that is not
// computed (it contributes nothing anywhere).
std::optional<double> considered_color_weight(const physics::ColorComponent& c) {
    if (const auto* flow = std::get_if<physics::LcColorFlow>(&c)) {
        if (!flow->computed) return std::nullopt;
        return flow->coefficient;
    }
    // A component that is not an LC flow has no coefficient of its own here and counts with weight
    // 1.
    return 1.0;
}

// A helicity past the class table gets an empty member list instead of an error, and the resolved
// routes then produce no terms for it. The span points into the physics data and is valid as long
// as that is.
std::span<const std::uint64_t> members_of(const physics::ResolvedPhysics& physics, std::uint64_t r) {
    if (r >= physics.helicity_classes.size()) return {};
    return physics.helicity_classes[r];
}

// Running durations and counters only grow: at their largest value they
// stay there rather than wrap to a small one, which a later profile would
// read as no work at all.
void add_nanoseconds(engine::RecurrenceDuration& d, std::uint64_t ns) {
    // Whole seconds of ns are split off first, so the nanosecond sum stays below two seconds and
    // carries at most one. Adding 1'500'000'000 ns to {3 s, 700'000'000 ns} gives total =
    // 1'200'000'000 and seconds = 2, hence {5 s, 200'000'000 ns}.
    const std::uint64_t total = std::uint64_t{d.nanoseconds} + ns % 1'000'000'000;
    const std::uint64_t seconds = ns / 1'000'000'000 + total / 1'000'000'000;
    const auto sum = checked_add(d.seconds, seconds);
    if (!sum) {
        d = {kU64Max, 999'999'999};
        return;
    }
    d.seconds = *sum;
    d.nanoseconds = static_cast<std::uint32_t>(total % 1'000'000'000);
}

// The runtime's parameter planes from the defaults and the runtime's
// current model-parameter values.
Status fill_lane_parameters(RecurrenceLaneState& lane, std::span<const double> values) {
    // Rebuilds the full parameter set from the defaults on each call, so a value projected by an
    // earlier call does not linger. The runtime is bound last, after the projection succeeded; on
    // a projection error it keeps its previous parameters.
    lane.parameter_workspace.resize(lane.prepared_parameter_defaults.size());
    std::vector<double> real(lane.parameter_workspace.size()), imaginary(lane.parameter_workspace.size());
    CORVESTA_TRY(project_prepared_parameters(lane.prepared_parameter_defaults, lane.parameter_projection, values, real,
                                             imaginary));
    for (std::size_t i = 0; i < real.size(); ++i) lane.parameter_workspace[i] = {real[i], imaginary[i]};
    return lane.runtime->bind_parameters(lane.parameter_workspace);
}

// Counts the work of one executed tile into the lane's telemetry: the role
// counters of the call and the runtime's own fill, union-source, schedule and
// replay-mapping counts and durations around it.
void count_schedule_tile(RecurrenceLaneState& lane, const rd::DirectRoleProfile& profile,
                         const rd::DirectRuntimeProfile& before, const rd::DirectRuntimeProfile& after,
                         std::uint64_t n) {
    auto& t = lane.telemetry;
    // The runtime's profile is an accumulator, so one tile's share is the difference of two
    // readings. A reading that did not advance counts as zero, which keeps the unsigned
    // subtraction from wrapping.
    const auto elapsed = [](const rd::DirectDuration& a, const rd::DirectDuration& b) {
        const std::uint64_t x = a.total_nanoseconds(), y = b.total_nanoseconds();
        return y > x ? y - x : 0;
    };
    // Each leg has four components: 128 points with 5 legs count 128 * 20 = 2560 scalars. A
    // product that overflows is counted as the largest value, in line with the saturating
    // counters.
    const std::optional<std::uint64_t> scalars = checked_mul<std::uint64_t>(n, lane.external_leg_count * 4);
    rd::add_saturating(t.momentum_scalar_value_count, scalars.value_or(std::numeric_limits<std::uint64_t>::max()));
    rd::add_saturating(t.schedule_execution_count, 1);
    // The order must match the role index used by the profile arrays and the counter tables below;
    // swapping two pointers would book one role's time under another.
    engine::RecurrenceDuration* times[4] = {&t.source_kernels, &t.contribution_kernels, &t.finalization_kernels,
                                            &t.closure_kernels};
    // The role profile covers a single call, so its figures are added as they are, unlike the
    // runtime's accumulators, which need a before and after reading.
    for (std::size_t role = 0; role < kDirectExecutorRoleCount; ++role) {
        rd::add_saturating(t.*engine::kRoleCallCounters[role], profile.calls[role]);
        rd::add_saturating(t.total_call_count, profile.calls[role]);
        rd::add_saturating(t.*engine::kRoleRowCounters[role], profile.rows[role]);
        rd::add_saturating(t.total_row_count, profile.rows[role]);
        add_nanoseconds(*times[role], profile.nanoseconds[role]);
    }
    add_nanoseconds(t.momentum_form_fill, elapsed(before.momentum_fill, after.momentum_fill));
    add_nanoseconds(t.schedule, elapsed(before.schedule, after.schedule));
    add_nanoseconds(t.replay_output_mapping, elapsed(before.replay_mapping, after.replay_mapping));
    // A union tile also ran the union source dispatcher: its tiles, the source
    // selections it filled and its time (no change on the other routes).
    const auto advanced = [](std::uint64_t a, std::uint64_t b) { return b > a ? b - a : 0; };
    rd::add_saturating(t.union_schedule_execution_count, advanced(before.union_tiles, after.union_tiles));
    rd::add_saturating(t.union_source_row_count, advanced(before.union_selections, after.union_selections));
    add_nanoseconds(t.union_source_fill, elapsed(before.union_source, after.union_source));
}

// The JIT executors count their traffic over their lives, as the telemetry
// does: a reading takes their sums.
void read_executor_traffic(RecurrenceLaneState& lane) {
    const recurrence::direct_backend::RecurrenceJitTraffic traffic =
        recurrence::direct_backend::sum_recurrence_jit_traffic(lane.jit_executors);
    // Assigned and not added: the sums already cover the executors' whole lives, and adding them
    // at each reading would count earlier traffic again.
    lane.telemetry.scratch_traffic_bytes = traffic.scratch_bytes;
    lane.telemetry.executor_broadcast_traffic_bytes = traffic.broadcast_bytes;
}

void count_replay_tile(RecurrenceLaneState& lane, const rd::DirectRoleProfile& profile,
                       const rd::DirectRuntimeProfile& before, const rd::DirectRuntimeProfile& after, std::uint64_t n,
                       std::uint64_t outputs) {
    // A replay tile is counted as an ordinary schedule tile as well, so the replay counters are a
    // subset of the schedule counters and not a separate total.
    count_schedule_tile(lane, profile, before, after, n);
    rd::add_saturating(lane.telemetry.replay_schedule_execution_count, 1);
    rd::add_saturating(lane.telemetry.replay_output_value_count, outputs);
}

// One tile's run through `call`, handed the role profile to fill or none.
// Profiled, the call's share of the runtime's accumulators goes into the
// telemetry, a replay's also as one replay run of its output values.
template <bool Replay, class Call>
auto run_counted(RecurrenceLaneState& lane, std::uint64_t n, bool profiled, Call call) -> decltype(call(nullptr)) {
    // Without profiling the call receives a null profile and the telemetry is left untouched. This
    // is the path of the totals evaluation, which returns no profile.
    if (!profiled) return call(nullptr);
    rd::DirectRoleProfile profile;
    // Has to be read before the call, as the runtime adds to the same accumulators while it runs.
    // If the call fails, the function returns here without counting the tile in the telemetry.
    const rd::DirectRuntimeProfile before = lane.runtime->profile();
    auto out = CORVESTA_TRY(call(&profile));
    // The output count is taken inside the replay branch at compile time, so a result type without
    // size(), such as the amplitude planes, can still go through this template.
    if constexpr (Replay) {
        count_replay_tile(lane, profile, before, lane.runtime->profile(), n, out.size());
    } else {
        count_schedule_tile(lane, profile, before, lane.runtime->profile(), n);
    }
    return out;
}

// One colour flow's replay of a tile: its amplitudes (point-major, one per
// destination of the program) and the destinations they belong to.
struct ReplayTile {
    std::vector<std::complex<double>> amplitudes;
    // Borrowed, either from the restricted program or from the runtime's selector. Whoever holds
    // the tile must keep that program and the lane alive while reading it.
    std::span<const std::uint32_t> destinations;
};

Result<ReplayTile> run_replay_tile(RecurrenceLaneState& lane, std::uint32_t target,
                                   const RestrictedReplayProgram& program, std::span<const double> momenta,
                                   std::uint64_t n, bool profiled) {
    // Tiles are passed to the runtime with a point count that must fit the u32 interface, so a
    // larger one is refused before the call.
    if (!fits_u32(n)) return fail(tile_abi_error());
    const auto& selectors = lane.runtime->replay_selectors();
    ReplayTile tile;
    tile.amplitudes = CORVESTA_TRY(run_counted<true>(lane, n, profiled, [&](rd::DirectRoleProfile* profile) {
        return lane.runtime->evaluate_replay(target, momenta, n, profile, program.get());
    }));
    // evaluate_replay refuses a target it does not hold, so the index is valid here.
    tile.destinations = program ? std::span<const std::uint32_t>(program->destination_ids)
                                : std::span<const std::uint32_t>(selectors[target].destinations);
    // The callers index amplitudes as i * width + j without further checks, so the shape is proved
    // here. Three points with four destinations must give exactly 12 values.
    if (tile.amplitudes.size() != n * tile.destinations.size())
        return fail(rd::direct_runtime_error("selected amplitude descriptor is absent"));
    return tile;
}

// The replay target of public colour `color`.
Result<std::uint32_t> replay_target_of(const RecurrenceLaneState& lane, std::uint64_t color) {
    // Both steps are checked: the colour against the lane's table and the stored target against
    // the runtime's selectors. This reading of flow_targets holds for replay lanes; a union lane
    // stores amplitude destination ids in the same field.
    if (color >= lane.flow_targets.size() || lane.flow_targets[color] >= lane.runtime->replay_selectors().size())
        return fail_integrity("recurrence replay selector is outside the public color axis");
    return lane.flow_targets[color];
}

// The public helicity of destination d of a replay target.
Result<std::uint64_t> destination_public_helicity(const RecurrenceLaneState& lane, std::uint32_t target,
                                                  std::uint32_t d, const physics::ResolvedPhysics& physics) {
    const auto& records = lane.runtime->plan().parts().amplitude_destinations;
    if (d >= records.size()) return fail(rd::direct_runtime_error("selected amplitude descriptor is absent"));
    const auto& selector = lane.runtime->replay_selectors()[target];
    // Three lookups in a row: the destination's resolved helicity, the target's own helicity map,
    // then the lane's public index. The same destination can thus mean different public helicities
    // for different replay targets.
    const std::uint64_t r = CORVESTA_TRY(
        map_replay_destination_helicity(selector.helicity_map, lane.public_helicities, records[d].helicity));
    if (r >= physics.helicity_count())
        return fail_integrity("recurrence replay helicity has no public physics mapping");
    return r;
}

// Point-major staging of tile [first, first + n) of a batch.
Status stage_batch_tile(RecurrenceLaneState& lane, const engine::MomentumBatch& batch, std::uint64_t first,
                        std::uint64_t n) {
    const std::uint64_t legs = lane.external_leg_count;
    // The buffer grows and is not shrunk, so its size says nothing about the current tile; readers
    // pass n to get the right length.
    lane.external_momenta.resize(std::max<std::size_t>(lane.external_momenta.size(), n * legs * 4));
    for (std::uint64_t i = 0; i < n; ++i) {
        const engine::MomentumPointView view = batch.point(first + i);
        for (std::uint64_t k = 0; k < legs; ++k) {
            // The leg is fetched through the view instead of from the raw values, so a crossing or
            // a batch stored as rows arrives here in the lane's plain layout. Point 2, leg 3 of a
            // five-leg process starts at (2 * 5 + 3) * 4 = 52.
            const std::optional<engine::FourMomentum> leg = view.leg(k);
            if (!leg) return fail_integrity("validated recurrence momentum view is missing an external leg");
            std::copy(leg->begin(), leg->end(),
                      lane.external_momenta.begin() + static_cast<std::ptrdiff_t>((i * legs + k) * 4));
        }
    }
    return {};
}

// The point-major momenta of tile [first, first + n) of a batch.  A flat
// batch without a crossing holds them so already and is read in place; any
// other (a crossing, rows) is staged into the lane's buffer.  Both give the
// same values: staging copies a plain batch's legs as they are.
Result<std::span<const double>> batch_tile_momenta(RecurrenceLaneState& lane, const engine::MomentumBatch& batch,
                                                   std::uint64_t first, std::uint64_t n) {
    const std::uint64_t legs = lane.external_leg_count;
    const std::span<const double> values = batch.values();
    // In-place reading needs the same leg count and a tile inside both the point count and the
    // stored values. The tests subtract and divide so that they cannot overflow: n is compared
    // with point_count - first once first is known not to exceed it, and 600 values with 5 legs
    // hold 600 / 4 / 5 = 30 points.
    if (legs != 0 && batch.is_flat() && !batch.crossing() && batch.leg_count() == legs &&
        first <= batch.point_count() && n <= batch.point_count() - first && values.size() / 4 / legs >= first + n)
        return values.subspan(first * legs * 4, n * legs * 4);
    CORVESTA_TRY(stage_batch_tile(lane, batch, first, n));
    // This span points into the lane's buffer and is good until the next staging, which overwrites
    // the values and may move the storage.
    return std::span<const double>(lane.external_momenta.data(), n * legs * 4);
}

// The tile staged last into the lane's buffer (n points).
std::span<const double> staged_momenta(const RecurrenceLaneState& lane, std::uint64_t n) {
    // Must be called with the n of the last staging call; a larger n would expose values of an
    // older tile or run past the buffer.
    return {lane.external_momenta.data(), n * lane.external_leg_count * 4};
}

Status stage_point_tile(RecurrenceLaneState& lane, std::span<const std::vector<engine::FourMomentum>> points,
                        std::uint64_t first, std::uint64_t n) {
    const std::uint64_t legs = lane.external_leg_count;
    // All leg counts of the tile are checked before the buffer is touched, so a malformed point
    // cannot leave a half-staged tile.
    for (std::uint64_t i = 0; i < n; ++i)
        if (points[first + i].size() != legs)
            return fail_invalid_argument(
                fmt::format("recurrence point has {} external momenta, expected {}", points[first + i].size(), legs));
    lane.external_momenta.resize(std::max<std::size_t>(lane.external_momenta.size(), n * legs * 4));
    // Writes the same point-major order as stage_batch_tile: points outermost, then legs, then
    // four components. The runtime calls therefore need not know which input form the momenta came
    // from.
    for (std::uint64_t i = 0; i < n; ++i)
        for (std::uint64_t k = 0; k < legs; ++k)
            std::copy(points[first + i][k].begin(), points[first + i][k].end(),
                      lane.external_momenta.begin() + static_cast<std::ptrdiff_t>((i * legs + k) * 4));
    return {};
}

Status check_tile_length(std::uint64_t n, std::uint64_t legs) {
    // Run before the products n * legs * 4 are relied on. The multiplication itself is checked, so
    // a wrapped product cannot pass as a small tile.
    const std::optional<std::uint64_t> scalars = checked_mul<std::uint64_t>(n, legs);
    if (!scalars || *scalars > kMaxTileScalars)
        return fail_invalid_argument("recurrence external-momentum tile length overflows");
    return {};
}

// The sorted public colour indices of a call.
Status collect_colors(const RecurrenceLaneState& lane, const physics::ResolvedPhysics& physics, const IdSet* colors,
                      std::vector<std::uint64_t>& out) {
    out.clear();
    if (colors == nullptr) {
        // No selection means every public colour in axis order. The table's length stands for the
        // colour count, which the caller has compared with the physics axis beforehand.
        for (std::uint64_t c = 0; c < lane.flow_targets.size(); ++c) out.push_back(c);
        return {};
    }
    return engine::resolve_selected_ids(colors, physics.color_index_by_id, "color component", out);
}

Status check_known_ids(const physics::ResolvedPhysics& physics, const IdSet* helicities, const IdSet* colors) {
    // Resolves the names just for the error. This runs ahead of the early return for an empty
    // helicity selection, so a misspelt colour is reported even when the answer would be zeros.
    if (helicities)
        for (const std::string& id : *helicities)
            CORVESTA_TRY(resolve_named_id(physics.helicity_index_by_id, id, "helicity"));
    if (colors)
        for (const std::string& id : *colors)
            CORVESTA_TRY(resolve_named_id(physics.color_index_by_id, id, "color component"));
    return {};
}

// A contracted lane's colour axis is its one colour-summed component: there
// is no flow a selection could pick, so any colour selection, even one that
// names that component or none at all, is refused rather than answered.
CorvestaError no_contracted_color_selector() {
    return CorvestaError::selector("contracted NLC/full recurrence does not expose a color-flow selector");
}

// A contracted lane covers the public axes when every contracted
// destination maps inside the helicity axis and the colour axis is its one
// contracted component.
Status check_contracted_axes(const RecurrenceLaneState& lane, const physics::ResolvedPhysics& physics) {
    // Destinations without a public helicity are allowed and passed over. The others are checked
    // once here, before a tile runs.
    for (const std::uint64_t h : lane.contracted->destination_helicities)
        if (h != kNoPublicHelicity && h >= physics.helicity_count())
            return fail_integrity("contracted recurrence maps a destination outside the public helicity axis");
    if (physics.color_count() != 1) return fail(axes_not_covered());
    return {};
}

// Whether a helicity selection reaches any contracted destination: an
// included helicity whose selected physical coefficients do not sum to zero
// (a NaN sum counts).  When none does, no tile runs (a replayed plan would
// run every replay target for nothing).
Result<bool> contracted_selection_has_destination(std::span<const std::uint64_t> destination_helicities,
                                                  const physics::ResolvedPhysics& physics, const IdSet* selection) {
    for (const std::uint64_t h : destination_helicities) {
        // Stops at the first destination that contributes, so the cost is a full scan only when
        // the selection reaches nothing.
        if (h == kNoPublicHelicity) continue;
        if (h >= physics.helicity_count())
            return fail_integrity("contracted destination selector references an absent public helicity");
        if (!included(physics.physics.helicities[h])) continue;
        if (sum_selected_physical_coefficients(members_of(physics, h), physics.physics, selection) != 0.0) return true;
    }
    return false;
}

// One tile of a contracted-colour plan: the whole plan runs once (counted
// into the telemetry when profiled); the caller's colour work reads the
// returned view, the lane's planes of a replayed plan's amplitudes or else
// the runtime's own amplitude planes.
Result<ContractedReplayPlanes> run_contracted_tile(RecurrenceLaneState& lane, std::span<const double> momenta,
                                                   std::uint64_t n, bool profiled) {
    // Runs one tile and gives back a view, not a copy. The view refers to storage that the next
    // tile reuses, so the colour work must finish before the next run.
    ContractedColorLane& c = *lane.contracted;
    CORVESTA_TRY(check_tile_length(n, lane.external_leg_count));
    if (!fits_u32(n)) return fail(tile_abi_error());
    std::vector<std::complex<double>> amplitudes;
    // A filled replay_sources means the plan is replayed flow by flow, and the dense planes are
    // assembled from several runs. Otherwise one ordinary tile run yields the planes directly.
    if (!c.replay_sources.empty()) {
        // Each replay target runs its representative for the tile and fills
        // the dense slots of its public flow.
        for (const ContractedReplayGather& source : c.replay_sources) {
            amplitudes = CORVESTA_TRY(run_counted<true>(lane, n, profiled, [&](rd::DirectRoleProfile* profile) {
                return lane.runtime->evaluate_replay(source.target, momenta, n, profile, nullptr);
            }));
            // The run passes no restricted program, so its width is the selector's full
            // destination list; the staging step needs it to step from point to point in the
            // amplitudes.
            const std::uint64_t width = lane.runtime->replay_selectors()[source.target].destinations.size();
            CORVESTA_TRY(stage_contracted_replay_amplitudes(c, source, amplitudes, width, n));
        }
        return ContractedReplayPlanes{c.plane_real, c.plane_imaginary, n, c.pitch, c.contraction.destination_count};
    }
    // The lane's tile never exceeds the runtime's (contracted_point_tile_capacity
    // only shrinks it), so one runtime tile holds the lane's, and the colour
    // work reads its planes in place.
    const auto points = static_cast<std::uint32_t>(n);
    const rd::DirectAmplitudePlanes planes =
        CORVESTA_TRY(run_counted<false>(lane, n, profiled, [&](rd::DirectRoleProfile* profile) {
            return lane.runtime->evaluate_tile(momenta, points, profile);
        }));
    return contracted_tile_planes(c, planes);
}

ColorWorkTileInputs contracted_inputs(RecurrenceLaneState& lane, const physics::ResolvedPhysics& physics,
                                      double normalization_factor, const IdSet* helicities) {
    // Collects pointers and spans into the lane and copies no values. It is built anew for each
    // tile, so it reflects the lane as it stands at that moment; the workspace pointer is null
    // when the contraction has none.
    ContractedColorLane& c = *lane.contracted;
    return ColorWorkTileInputs{&c.contraction,
                               c.destination_helicities,
                               &physics,
                               normalization_factor,
                               helicities,
                               c.scratch_real,
                               c.scratch_imaginary,
                               c.workspace ? &*c.workspace : nullptr,
                               &c.entry_program};
}

// Totals of a contracted-colour plan: the tile's colour work adds each
// point's colour-summed value, scaled by the normalization and the selected
// helicities' coefficients.
Status evaluate_contracted_points(RecurrenceLaneState& lane, const physics::ResolvedPhysics& physics,
                                  double normalization_factor, const engine::MomentumBatch& batch,
                                  const IdSet* helicities, std::vector<double>& totals) {
    const std::uint64_t points = batch.point_count();
    // With 1000 points and a capacity of 256 the tiles hold 256, 256, 256 and 232 points. The
    // capacity is the step as well as the limit, so it must be positive for the loop to advance.
    for (std::uint64_t first = 0; first < points; first += lane.point_tile_capacity) {
        const std::uint64_t n = std::min<std::uint64_t>(lane.point_tile_capacity, points - first);
        CORVESTA_TRY(check_tile_length(n, lane.external_leg_count));
        const std::span<const double> momenta = CORVESTA_TRY(batch_tile_momenta(lane, batch, first, n));
        const ContractedReplayPlanes view = CORVESTA_TRY(run_contracted_tile(lane, momenta, n, false));
        // first is the point base of the sink: point p of the tile adds into totals[first + p], so
        // tiles fill separate stretches of the same vector.
        PointTotalColorSink sink{totals, first};
        CORVESTA_TRY(
            color_work_tile_for_points(view, contracted_inputs(lane, physics, normalization_factor, helicities), sink));
    }
    return {};
}

// The persisted companion's parameters: the lane's prepared layout
// projected from the runtime's values, stored when they changed.
Status refresh_lane_persisted_parameters(RecurrenceLaneState& lane, std::span<const double> values) {
    // Uses local planes and leaves the lane's parameter workspace and the main runtime alone. A
    // later general evaluation binds its own parameters through fill_lane_parameters, so the two
    // routes do not depend on each other's state.
    std::vector<double> real(lane.prepared_parameter_defaults.size()), imaginary(real.size());
    CORVESTA_TRY(project_prepared_parameters(lane.prepared_parameter_defaults, lane.parameter_projection, values, real,
                                             imaginary));
    return refresh_persisted_helicity_parameters(lane.persisted ? &*lane.persisted : nullptr, real, imaginary);
}

Result<SingletonHelicityRoute> classify_lane_singleton(const RecurrenceLaneState& lane,
                                                       const physics::ResolvedPhysics& physics, const IdSet* helicities,
                                                       const IdSet* colors) {
    // The colour selection is passed as a yes or no, since on a contracted lane its presence alone
    // matters. The persisted pointer is null when the lane has no companion, and the classifier
    // must be given that case too.
    return classify_singleton_recurrence_helicity(lane.persisted ? &*lane.persisted : nullptr,
                                                  lane.contracted.has_value(), physics, helicities, colors != nullptr);
}

// One helicity of a contracted-colour lane through its persisted family.
Status evaluate_persisted_points(RecurrenceLaneState& lane, const physics::ResolvedPhysics& physics,
                                 std::span<const double> model_parameter_values, double normalization_factor,
                                 const engine::MomentumBatch& batch, const SingletonHelicityRoute& route,
                                 std::vector<double>& totals) {
    // Comes before the tiling starts, so a parameter error is returned before momenta are staged
    // or the family runs.
    CORVESTA_TRY(refresh_lane_persisted_parameters(lane, model_parameter_values));
    // The executor asks for momenta tile by tile through this callback. It captures lane and batch
    // by reference, and its span may lie in the lane's buffer, so a returned tile has to be used
    // before the next one is requested.
    const PersistedTiling tiling{batch.point_count(), lane.point_tile_capacity,
                                 [&](std::uint64_t first, std::uint64_t n) -> Result<std::span<const double>> {
                                     CORVESTA_TRY(check_tile_length(n, lane.external_leg_count));
                                     return batch_tile_momenta(lane, batch, first, n);
                                 }};
    return execute_persisted_helicity_family(&*lane.contracted, lane.persisted ? &*lane.persisted : nullptr,
                                             physics.physics.helicities, tiling, route.helicity_index, route.family,
                                             normalization_factor, totals);
}

// All-flow union: a selector per resolved helicity, each public helicity
// the picture of exactly one, and the amplitude destination of each public
// flow's physical flow.
Status prepare_union_route(RecurrenceLaneState& lane, std::span<const std::uint32_t> public_flow_sectors) {
    const rd::DirectPlanRuntime& runtime = *lane.runtime;
    const std::vector<std::uint64_t>& map = lane.public_helicities;
    // The largest value sizes the coverage table as max + 1; kU64Max is refused because that sum
    // would wrap to zero.
    if (map.empty() || *std::ranges::max_element(map) == kU64Max)
        return fail_integrity("all-flow-union recurrence has no public helicities");
    std::vector<bool> filled(*std::ranges::max_element(map) + 1, false);
    // Checks that the mapping is a permutation of the axis up to its largest entry. {2, 0, 1}
    // fills all three places; {0, 0} fails on the repeat and {0, 2} fails below because place 1
    // stays empty.
    for (std::size_t r = 0; r < map.size(); ++r) {
        const std::uint32_t id = CORVESTA_TRY(
            narrow_u32_or(r, [] { return CorvestaError::artifact("recurrence direct helicity ID exceeds u32"); }));
        // Pushed in the order of r, so union_selectors[r] and public_helicities[r] describe the
        // same resolved helicity. The evaluation loops index both with one counter.
        lane.union_selectors.push_back(CORVESTA_TRY(build_union_helicity_selector(runtime, id)));
        if (filled[map[r]]) return fail_integrity("all-flow-union recurrence repeats a public helicity");
        filled[map[r]] = true;
    }
    if (std::ranges::find(filled, false) != filled.end())
        return fail_integrity("all-flow-union recurrence does not cover the public helicity axis");
    // On this route flow_targets holds amplitude destination ids, used directly as the column of a
    // union tile, and not replay target numbers.
    lane.flow_targets = CORVESTA_TRY(build_union_color_destinations(runtime.plan().parts(), public_flow_sectors));
    return {};
}

// The public helicity of resolved helicity r and the selected weight of its
// members (0 when it contributes nothing).
Result<std::pair<std::uint64_t, double>> union_helicity_weight(const RecurrenceLaneState& lane,
                                                               const physics::ResolvedPhysics& physics,
                                                               const IdSet* helicities, std::size_t r) {
    const std::uint64_t h = lane.public_helicities[r];
    if (h >= physics.physics.helicities.size())
        return fail_integrity("recurrence replay helicity has no public physics mapping");
    // The index is returned even with weight zero, so the caller can skip on the weight alone and
    // leave range errors to this function.
    if (!included(physics.physics.helicities[h])) return std::pair{h, 0.0};
    return std::pair{
        h, sum_selected_helicity_coefficients(members_of(physics, h), physics.physics.helicities, helicities)};
}

// One union tile of the staged momenta for resolved helicity r: every
// amplitude destination per point.
Result<std::vector<std::complex<double>>> run_union_tile(RecurrenceLaneState& lane, std::size_t r,
                                                         std::span<const double> momenta, std::uint64_t n,
                                                         bool profiled) {
    // The result is point-major with one column per amplitude destination of the plan, whatever
    // colours were selected. The callers pick their columns afterwards with i * width + d.
    return run_counted<false>(lane, n, profiled, [&](rd::DirectRoleProfile* profile) {
        return lane.runtime->evaluate_union(lane.union_selectors[r], momenta, n, profile);
    });
}

// Totals of an all-flow-union plan: per resolved helicity one recursion over
// every flow; each selected flow adds weight times |a|² of its destination.
Status evaluate_union_recurrence(RecurrenceLaneState& lane, const physics::ResolvedPhysics& physics,
                                 double normalization_factor, const engine::MomentumBatch& batch,
                                 const IdSet* helicities, std::span<const std::uint64_t> colors,
                                 std::vector<double>& totals) {
    const std::uint64_t points = batch.point_count();
    const std::uint32_t width = lane.runtime->plan().parts().amplitude_destination_count;
    // Kept outside the helicity loop so that its storage is reused; it is refilled for each
    // helicity because the weight changes.
    std::vector<std::pair<std::uint32_t, double>> terms;  // (destination, weight)
    for (std::size_t r = 0; r < lane.union_selectors.size(); ++r) {
        const auto [h, s] = CORVESTA_TRY(union_helicity_weight(lane, physics, helicities, r));
        // A zero weight saves the whole recursion for this helicity. A NaN weight is not equal to
        // zero, so it goes on and shows up in the totals.
        if (s == 0.0) continue;
        terms.clear();
        for (const std::uint64_t c : colors) {
            const std::optional<double> color_weight = considered_color_weight(physics.physics.color_components[c]);
            if (!color_weight) continue;
            // The product is formed once per flow, outside the point loop. With s = 2, colour
            // weight 3 and normalization 0.5 the term weight is 3.
            terms.emplace_back(lane.flow_targets[c], (s * *color_weight) * normalization_factor);
        }
        // When none of the selected flows is computed there is nothing to read from the
        // amplitudes, so no tile is run.
        if (terms.empty()) continue;
        for (std::uint64_t first = 0; first < points; first += lane.point_tile_capacity) {
            const std::uint64_t n = std::min<std::uint64_t>(lane.point_tile_capacity, points - first);
            CORVESTA_TRY(check_tile_length(n, lane.external_leg_count));
            const std::span<const double> momenta = CORVESTA_TRY(batch_tile_momenta(lane, batch, first, n));
            const std::vector<std::complex<double>> amplitudes =
                CORVESTA_TRY(run_union_tile(lane, r, momenta, n, false));
            // One tile run serves the terms of all selected flows, which is why the flow loop sits
            // inside the tile loop. For width 6, point 2 and destination 3 the amplitude is entry
            // 2 * 6 + 3 = 15.
            for (const auto& [d, w] : terms)
                for (std::uint64_t i = 0; i < n; ++i) {
                    const std::complex<double> a = amplitudes[i * width + d];
                    const double term = w * std::fma(a.real(), a.real(), a.imag() * a.imag());
                    totals[first + i] = totals[first + i] + term;
                }
        }
    }
    return {};
}

}  // namespace

Result<rd::UnionHelicitySelector> build_union_helicity_selector(const rd::DirectPlanRuntime& runtime, std::uint32_t r) {
    const auto& p = runtime.plan().parts();
    if (p.strategy != RecurrenceStrategy::AllFlowUnion)
        return fail(rd::direct_runtime_error("union helicity selectors require an all-flow-union recurrence plan"));
    if (!runtime.has_union_sources())
        return fail(rd::direct_runtime_error("all-flow-union recurrence runtime has no source dispatcher"));
    // Retained helicities must be stored at the index equal to their id, since r is used for both.
    // A gap or a reordered list is refused instead of selecting a different helicity.
    if (r >= p.resolved_helicities.size() || p.resolved_helicities[r].id != r)
        return fail(rd::direct_runtime_error(fmt::format("resolved helicity {} is not retained", r)));
    return rd::make_union_helicity_selector(runtime.plan(), r);
}

Result<std::vector<std::uint32_t>> build_union_color_destinations(const DirectRecurrencePlanParts& p,
                                                                  std::span<const std::uint32_t> flows) {
    if (p.strategy != RecurrenceStrategy::AllFlowUnion)
        return fail_integrity("union destination mapping requires an all-flow-union plan");
    // Gathers sector to destination first, so that a sector with two destinations is found even if
    // no public flow asks for it.
    std::map<std::uint32_t, std::uint32_t> by_sector;
    for (const AmplitudeDestination& d : p.amplitude_destinations) {
        // A union destination must leave its helicity open, because the helicity comes from the
        // selector given to the run. One with a fixed helicity would belong to a different kind of
        // plan.
        if (d.helicity != kDirectAbsent)
            return fail_integrity("all-flow-union amplitude destination fixes a numerical helicity");
        if (!by_sector.emplace(d.sector, d.id).second)
            return fail_integrity("all-flow-union repeats a physical-flow destination");
    }
    std::vector<std::uint32_t> out;
    out.reserve(flows.size());
    for (const std::uint32_t flow : flows) {
        const auto found = by_sector.find(flow);
        if (found == by_sector.end()) return fail_integrity("all-flow-union public flow has no amplitude destination");
        out.push_back(found->second);
    }
    // Besides each flow finding a destination, each destination must be reached by a flow. With
    // sectors 4 and 7 at destinations 0 and 1, flows {7, 4} give {1, 0}, while flows {7} alone
    // fail because destination 0 stays unmapped.
    std::set<std::uint32_t> mapped(out.begin(), out.end()), all;
    for (const auto& [sector, id] : by_sector) all.insert(id);
    if (mapped != all) return fail_integrity("all-flow-union amplitude destinations do not match the public flow axis");
    return out;
}

Status project_prepared_parameters(std::span<const std::array<double, 2>> defaults,
                                   std::span<const PreparedParameterProjection> projection,
                                   std::span<const double> values, std::span<double> real,
                                   std::span<double> imaginary) {
    if (defaults.size() != imaginary.size() || defaults.size() != real.size())
        return fail_integrity("prepared parameter workspace has the wrong size");
    // All projections are checked before the first write, so an error leaves both planes as the
    // caller passed them.
    for (const PreparedParameterProjection& p : projection)
        if (p.target >= real.size() || p.source >= values.size() || p.part > 1)
            return fail_integrity("runtime parameter projection is outside its prepared layout");
    for (std::size_t i = 0; i < defaults.size(); ++i) {
        real[i] = defaults[i][0];
        imaginary[i] = defaults[i][1];
    }
    // Runs after the defaults are in place, as it replaces single parts of them. A projection with
    // source 2, target 5 and part 1 puts values[2] into imaginary[5] and leaves real[5] at its
    // default. If two projections name the same target and part, the later one stands.
    for (const PreparedParameterProjection& p : projection)
        (p.part == 0 ? real : imaginary)[p.target] = values[p.source];
    return {};
}

Result<std::vector<std::complex<double>>> allocate_prepared_parameter_workspace(
    std::span<const std::array<double, 2>> defaults, std::span<const PreparedParameterProjection> projection,
    std::span<const double> values) {
    // The planes are sized from the defaults, so the size test inside the projection holds by
    // construction and the remaining errors concern the projection indices.
    std::vector<double> real(defaults.size(), 0.0), imaginary(defaults.size(), 0.0);
    CORVESTA_TRY(project_prepared_parameters(defaults, projection, values, real, imaginary));
    std::vector<std::complex<double>> out(defaults.size());
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = {real[i], imaginary[i]};
    return out;
}

Result<std::uint64_t> map_replay_destination_helicity(std::span<const std::uint32_t> helicity_map,
                                                      std::span<const std::uint64_t> public_helicities,
                                                      std::uint32_t resolved_helicity) {
    if (resolved_helicity == kDirectAbsent)
        return fail_integrity("topology-replay amplitude destination lacks a resolved helicity");
    if (resolved_helicity >= helicity_map.size())
        return fail_integrity("recurrence amplitude destination helicity is not replay-mapped");
    // The map is applied to the resolved index first and the public table to its result. With
    // helicity_map {1, 0} and public_helicities {10, 20}, resolved helicity 0 becomes local 1 and
    // then public 20.
    const std::uint32_t local = helicity_map[resolved_helicity];
    if (local >= public_helicities.size())
        return fail_integrity("recurrence replay helicity has no public physics mapping");
    return public_helicities[local];
}

Result<std::vector<std::uint32_t>> build_flow_replay_targets(const rd::DirectPlanRuntime& runtime,
                                                             std::span<const std::uint32_t> public_flows) {
    if (runtime.plan().parts().strategy == RecurrenceStrategy::AllFlowUnion)
        return fail(rd::direct_runtime_error("replay selectors require a replay-capable recurrence plan"));
    const auto& selectors = runtime.replay_selectors();
    const auto& destinations = runtime.plan().parts().amplitude_destinations;
    std::vector<std::uint32_t> out;
    out.reserve(public_flows.size());
    for (const std::uint32_t flow : public_flows) {
        // The scan goes on after a match so that a second target for the same flow is noticed.
        // Stopping at the first would make the result depend on selector order.
        std::optional<std::uint32_t> found;
        for (std::uint32_t t = 0; t < selectors.size(); ++t) {
            if (selectors[t].public_flow != flow) continue;
            if (found)
                return fail_integrity(
                    fmt::format("direct recurrence public flow {} has multiple replay targets", flow));
            found = t;
        }
        if (!found) return fail(rd::direct_runtime_error(fmt::format("public flow {} is not retained", flow)));
        // The representative is the sector whose amplitudes are computed and then reused for the
        // flow. Without a destination in that sector the replay would have no amplitude to
        // deliver, so this is settled at preparation.
        const std::uint32_t representative = selectors[*found].representative;
        if (std::ranges::none_of(destinations,
                                 [&](const AmplitudeDestination& d) { return d.sector == representative; }))
            return fail_integrity(
                fmt::format("direct recurrence replay representative {} has no amplitude destination", representative));
        // Stores the position in the selector list, not the flow number; the evaluation uses it
        // directly as the target of evaluate_replay.
        out.push_back(*found);
    }
    return out;
}

Status check_replay_helicity_coverage(const rd::DirectPlanRuntime& runtime,
                                      std::span<const std::uint64_t> public_helicities) {
    const auto& parts = runtime.plan().parts();
    const std::size_t r = parts.resolved_helicities.size();
    // Proves for the whole plan what destination_public_helicity later needs for one destination,
    // so a mismatch is reported when the lane is prepared and not during an evaluation.
    for (const AmplitudeDestination& d : parts.amplitude_destinations) {
        if (d.helicity == kDirectAbsent)
            return fail_integrity("topology-replay amplitude destination lacks a resolved helicity");
        if (d.helicity >= r) return fail_integrity("recurrence amplitude destination helicity is not replay-mapped");
    }
    for (const auto& s : runtime.replay_selectors()) {
        // Each flow's map needs one entry per resolved helicity. Together with the destination
        // check above, this makes the lookup helicity_map[records[d].helicity] stay in range for
        // every target.
        if (s.helicity_map.size() != r)
            return fail_integrity(
                fmt::format("recurrence replay flow {} has incomplete helicity coverage", s.public_flow));
        for (const std::uint32_t h : s.helicity_map)
            if (h >= public_helicities.size())
                return fail_integrity("recurrence replay helicity has no public physics mapping");
    }
    return {};
}

Result<RecurrenceLaneState> prepare_recurrence_lane(RecurrenceLanePreparation preparation) {
    // Refers into preparation.plan, which is moved into the runtime further down. Fields of parts
    // must be read before that move; later steps use the saved booleans or the runtime's own plan.
    const DirectRecurrencePlanParts& parts = preparation.plan.parts();
    const std::uint64_t parameter_count = parts.parameter_values;
    RecurrenceLaneState lane;
    if (preparation.inputs.prepared_defaults.size() != parameter_count)
        return fail_integrity(fmt::format("recurrence prepared defaults have length {}, expected {}",
                                          preparation.inputs.prepared_defaults.size(), parameter_count));
    for (const PreparedParameterBinding& b : preparation.inputs.prepared_bindings) {
        if (b.prepared_parameter_id >= parameter_count || b.component > 1)
            return fail_artifact("recurrence parameter projection is outside the prepared layout");
        // The fields go in as source, target and part: the runtime slot is read and the prepared
        // parameter is written. Here the target and part are checked, while the source can be
        // checked only once values are supplied.
        lane.parameter_projection.push_back({b.runtime_slot, b.prepared_parameter_id, b.component});
    }
    if (preparation.helicity_mapping.size() != parts.resolved_helicities.size())
        return fail_integrity("recurrence resolved-helicity mapping does not cover the direct plan");
    if (!preparation.executor_pool) return fail_internal("recurrence executor pool is not bound");
    // Read before the pool is moved into shared ownership below, after which the preparation's
    // pool no longer holds its contents.
    lane.prepared_backend = preparation.executor_pool->backend;
    if (preparation.public_flow_bindings.empty() && parts.strategy != RecurrenceStrategy::ContractedColorUnion)
        return fail_integrity("recurrence public color-flow mapping is empty");
    // The contracted route needs both the strategy and a contraction payload. A contracted
    // strategy without a payload leaves this false and ends in the compatibility error below.
    const bool contracted = parts.strategy == RecurrenceStrategy::ContractedColorUnion && preparation.color_contraction;
    const bool union_plan = parts.strategy == RecurrenceStrategy::AllFlowUnion;
    if (parts.strategy != RecurrenceStrategy::TopologyReplay && !contracted && !union_plan)
        return fail_compatibility(fmt::format(
            "the recurrence lane of this build runs topology-replay, all-flow-union and contracted-colour plans, not "
            "strategy {}",
            static_cast<std::uint32_t>(parts.strategy)));

    lane.prepared_parameter_defaults = std::move(preparation.inputs.prepared_defaults);
    // Shared ownership from here on: the executor binding is built from this pool and the lane
    // keeps it too, so the executors live as long as the lane does.
    auto pool = std::make_shared<const PreparedExecutorPool>(std::move(*preparation.executor_pool));
    rd::DirectExecutorBinding binding =
        CORVESTA_TRY(bind_prepared_catalogs_to_row_groups(preparation.plan, pool, preparation.inputs.source_domains));
    // Uses the parameter values given at preparation for the runtime's first binding. The
    // evaluation routes replace them with the caller's current values.
    const std::vector<std::complex<double>> parameters = CORVESTA_TRY(allocate_prepared_parameter_workspace(
        lane.prepared_parameter_defaults, lane.parameter_projection, preparation.inputs.common.parameter_values));
    lane.external_leg_count = parts.external_sources;
    // The plan is consumed here. The binding above had to be built first, since it reads the same
    // plan.
    rd::DirectPlanRuntime runtime = CORVESTA_TRY(
        rd::build_direct_plan_runtime(std::move(preparation.plan), pool->catalog, std::move(binding), parameters));
    // Kept on the heap so that the runtime's address stays the same when the lane itself is moved,
    // for instance on return from this function.
    lane.runtime = std::make_unique<rd::DirectPlanRuntime>(std::move(runtime));
    lane.public_helicities = std::move(preparation.helicity_mapping);
    if (union_plan) {
        // The builder cuts a union plan's contributions by the spins their
        // quantum flows accept: without the dispatch every helicity would
        // run every flow's rows and count each vertex once per flow.
        if (!preparation.helicity_dispatch)
            return fail_integrity("all-flow-union recurrence plan has no helicity dispatch");
        CORVESTA_TRY(lane.runtime->bind_helicity_dispatch(*preparation.helicity_dispatch));
        CORVESTA_TRY(prepare_union_route(lane, preparation.public_flow_bindings));
    } else {
        // Contracted plans take this branch as well. Their flow mapping may be empty, which leaves
        // flow_targets empty, but the helicity coverage is still checked.
        lane.flow_targets = CORVESTA_TRY(build_flow_replay_targets(*lane.runtime, preparation.public_flow_bindings));
        CORVESTA_TRY(check_replay_helicity_coverage(*lane.runtime, lane.public_helicities));
    }
    lane.point_tile_capacity = lane.runtime->tiles().tile_capacity();
    if (contracted) {
        // The capacity is reduced before the contracted lane is prepared, because that step
        // receives the final value and must agree with the tiles run later.
        lane.point_tile_capacity =
            CORVESTA_TRY(contracted_point_tile_capacity(*preparation.color_contraction, lane.point_tile_capacity));
        lane.contracted =
            CORVESTA_TRY(prepare_contracted_color_lane(*lane.runtime, std::move(*preparation.color_contraction),
                                                       lane.public_helicities, lane.point_tile_capacity));
    } else if (preparation.color_contraction) {
        return fail_integrity("LC recurrence unexpectedly carries a color-contraction payload");
    }
    if (preparation.companion) {
        // A companion is accepted only after the contracted lane exists, as its preparation is
        // checked against that lane and the parameter count of the prepared defaults.
        if (!lane.contracted)
            return fail_integrity("only contracted recurrence may carry a persisted helicity-selector companion");
        lane.persisted = CORVESTA_TRY(prepare_persisted_helicity_lane(
            std::move(preparation.companion), *lane.contracted,
            contracted_destination_limit(lane.runtime->plan().parts()), lane.prepared_parameter_defaults.size()));
    }

    const std::optional<std::uint64_t> tile_scalars =
        checked_mul<std::uint64_t>(lane.external_leg_count, lane.point_tile_capacity);
    // Keeps legs times capacity under 2^62, so that the buffer length with four components per leg
    // fits 64 bits for a full tile.
    if (!tile_scalars || *tile_scalars >= (std::uint64_t{1} << 62))
        return fail_artifact("recurrence external-momentum workspace overflows usize");
    // Room for one point, 20 values for five legs. The staging functions enlarge it when a longer
    // tile arrives, and a flat batch read in place may leave it at this size.
    lane.external_momenta.assign(4 * lane.external_leg_count, 0.0);
    // These are plain pointers into the pool. They are taken before the pool is moved into
    // bound_packs, which then keeps the executors alive for the traffic readings.
    for (const auto& e : pool->jit_executors) lane.jit_executors.push_back(e.get());
    lane.bound_packs = std::move(pool);
    return lane;
}

Result<RestrictedReplayProgram> restricted_replay_selector(RecurrenceLaneState& lane,
                                                           const physics::ResolvedPhysics& physics,
                                                           const IdSet* helicities, std::uint64_t color) {
    // An empty program tells the callers to use the target's full destination list. A selection
    // with as many ids as the index is treated as the full one; the evaluation functions have
    // resolved the names before this point, so unknown ids do not distort the count.
    if (helicities == nullptr || helicities->size() == physics.helicity_index_by_id.size())
        return RestrictedReplayProgram{};
    // The key holds the selected ids and the colour, and neither the physics data nor its
    // coefficients, so a hit presumes the physics the entry was built with. It is looked up first,
    // which spares repeated calls the destination scan.
    ReplaySelectionKey key{std::vector<std::string>(helicities->begin(), helicities->end()), color};
    if (const RestrictedReplayProgram* hit = lane.replay_destination_cache.selections.find(key)) return *hit;
    if (!lane.union_selectors.empty() || lane.contracted)
        return fail_internal("selected replay plan requires topology replay");
    const std::uint32_t target = CORVESTA_TRY(replay_target_of(lane, color));
    const auto& selector = lane.runtime->replay_selectors()[target];
    std::vector<std::uint32_t> reached;
    for (const std::uint32_t d : selector.destinations) {
        const std::uint64_t r = CORVESTA_TRY(destination_public_helicity(lane, target, d, physics));
        const physics::Helicity& h = physics.physics.helicities[r];
        if (!included(h)) continue;
        // Drops a destination when its selected coefficients sum to zero, including the case where
        // members cancel. A NaN sum is kept, matching the test the totals evaluation applies to
        // its weights.
        if (sum_selected_helicity_coefficients(members_of(physics, r), physics.physics.helicities, helicities) == 0.0)
            continue;
        reached.push_back(d);
    }
    // Second cache level: the program depends on the representative and the reached destinations
    // and not on the colour or the id names. Two colours with the same representative and the same
    // reached list therefore share one program.
    ReplayProgramKey program_key{selector.representative, std::move(reached)};
    RestrictedReplayProgram program;
    if (const RestrictedReplayProgram* shared = lane.replay_destination_cache.programs.find(program_key)) {
        program = *shared;
    } else {
        // reached was moved into the key above, so the list is read back from there. The program
        // enters the cache only after it was built, so a failure is not remembered.
        program = CORVESTA_TRY(lane.runtime->select_replay_destinations(target, program_key.second));
        lane.replay_destination_cache.programs.insert(std::move(program_key), program);
    }
    // Recorded under the selection also when the program came from the second level, so the next
    // call with the same ids and colour returns at the first lookup.
    lane.replay_destination_cache.selections.insert(std::move(key), program);
    return program;
}

Status evaluate_recurrence_points(RecurrenceLaneState& lane, std::shared_ptr<const physics::ResolvedPhysics> shared,
                                  std::span<const double> model_parameter_values, double normalization_factor,
                                  const engine::MomentumBatch& batch, const IdSet* helicities, const IdSet* colors,
                                  std::span<double> output) {
    const std::uint64_t points = batch.point_count();
    // The shape checks come first and do not change the lane, so a call refused here has no side
    // effects on it.
    if (output.size() != points)
        return fail_invalid_argument(
            fmt::format("recurrence output has length {}, expected {}", output.size(), points));
    if (batch.leg_count() != lane.external_leg_count)
        return fail_invalid_argument(fmt::format("recurrence input has {} external momenta, expected {}",
                                                 batch.leg_count(), lane.external_leg_count));
    if (!shared) return fail_artifact("recurrence execution requires physics metadata");
    const physics::ResolvedPhysics& physics = *shared;
    if (lane.contracted) {
        CORVESTA_TRY(check_contracted_axes(lane, physics));
        // Names are resolved before the colour selector is refused, so an unknown colour is
        // reported as unknown, and a known one gets the error that contracted lanes have no such
        // selector.
        CORVESTA_TRY(check_known_ids(physics, helicities, colors));
        if (colors != nullptr) return fail(no_contracted_color_selector());
        // The call's own buffer, copied out only when every tile succeeded.
        std::vector<double> totals(points, 0.0);
        // A null selection short-circuits to false and means all helicities. An empty selection,
        // or one that reaches no destination, leaves the totals at zero without classifying a
        // route or binding parameters.
        const bool empty = helicities != nullptr &&
                           (helicities->empty() || !CORVESTA_TRY(contracted_selection_has_destination(
                                                       lane.contracted->destination_helicities, physics, helicities)));
        if (!empty && points > 0) {
            // Three outcomes: a persisted family, the general contracted evaluation, or a
            // remaining kind for which nothing runs and the zeros already in totals are the
            // answer.
            const SingletonHelicityRoute route =
                CORVESTA_TRY(classify_lane_singleton(lane, physics, helicities, colors));
            if (route.kind == SingletonHelicityRoute::Kind::Persisted) {
                CORVESTA_TRY(evaluate_persisted_points(lane, physics, model_parameter_values, normalization_factor,
                                                       batch, route, totals));
            } else if (route.kind == SingletonHelicityRoute::Kind::General) {
                // Needed on this branch alone: the main runtime executes here, whereas the
                // persisted branch refreshes the companion's parameters itself.
                CORVESTA_TRY(fill_lane_parameters(lane, model_parameter_values));
                CORVESTA_TRY(
                    evaluate_contracted_points(lane, physics, normalization_factor, batch, helicities, totals));
            }
        }
        std::ranges::copy(totals, output.begin());
        return {};
    }
    if (lane.flow_targets.size() != physics.color_count()) return fail(axes_not_covered());
    CORVESTA_TRY(check_known_ids(physics, helicities, colors));

    // The sums are built here and reach `output` only when every colour
    // flow and every tile succeeded. The buffer is the call's own: held by
    // the lane, it would keep the largest batch ever evaluated for the
    // runtime's whole life.
    std::vector<double> totals(points, 0.0);
    // Selecting no helicity is a valid request with the value zero at each point. It returns
    // before parameters are bound, so the number of values supplied is not checked in this case.
    if (helicities != nullptr && helicities->empty()) {
        std::ranges::copy(totals, output.begin());
        return {};
    }
    CORVESTA_TRY(fill_lane_parameters(lane, model_parameter_values));
    // The scratch list is taken out of the lane for the duration of the call and handed back
    // afterwards, which reuses its storage while the lane is passed mutably to the functions
    // below.
    std::vector<std::uint64_t> color_list = std::exchange(lane.color_index_scratch, {});
    // The work sits in a lambda so that its early error returns come back here first; otherwise an
    // error would skip returning the scratch list to the lane.
    const auto run = [&]() -> Status {
        CORVESTA_TRY(collect_colors(lane, physics, colors, color_list));
        if (!lane.union_selectors.empty())
            return evaluate_union_recurrence(lane, physics, normalization_factor, batch, helicities, color_list,
                                             totals);
        for (const std::uint64_t c : color_list) {
            const std::optional<double> color_weight = considered_color_weight(physics.physics.color_components[c]);
            if (!color_weight) continue;
            const RestrictedReplayProgram program =
                CORVESTA_TRY(restricted_replay_selector(lane, physics, helicities, c));
            // Placed after the program lookup, so a batch without points still reports selection
            // errors but runs no tile.
            if (points == 0) continue;
            const std::uint32_t target = CORVESTA_TRY(replay_target_of(lane, c));
            // Must be the same list that run_replay_tile derives for this program and target,
            // since weights and flags are indexed by position in it and applied to the tile's
            // columns.
            const std::span<const std::uint32_t> destinations =
                program ? std::span<const std::uint32_t>(program->destination_ids)
                        : std::span<const std::uint32_t>(lane.runtime->replay_selectors()[target].destinations);
            // One weight per destination, outside the point loop; a
            // destination whose helicity is not included or whose selected
            // coefficients sum to zero is skipped (a NaN weight is kept: it
            // is the caller's coefficient).
            lane.destination_weights.assign(destinations.size(), 0.0);
            // A flag of its own, because a weight can be zero for a destination that still takes
            // part, for example through a zero colour coefficient. A non-finite amplitude then
            // still reaches the total.
            std::vector<bool> active(destinations.size(), false);
            for (std::size_t j = 0; j < destinations.size(); ++j) {
                const std::uint64_t r =
                    CORVESTA_TRY(destination_public_helicity(lane, target, destinations[j], physics));
                if (!included(physics.physics.helicities[r])) continue;
                // Sums the coefficients of the selected members that share this amplitude, so a
                // class of helicities is paid for with one square per point instead of one per
                // member.
                const double s =
                    sum_selected_helicity_coefficients(members_of(physics, r), physics.physics.helicities, helicities);
                if (s == 0.0) continue;
                active[j] = true;
                lane.destination_weights[j] = (s * *color_weight) * normalization_factor;
            }
            for (std::uint64_t first = 0; first < points; first += lane.point_tile_capacity) {
                const std::uint64_t n = std::min<std::uint64_t>(lane.point_tile_capacity, points - first);
                CORVESTA_TRY(check_tile_length(n, lane.external_leg_count));
                const std::span<const double> momenta = CORVESTA_TRY(batch_tile_momenta(lane, batch, first, n));
                const ReplayTile tile = CORVESTA_TRY(run_replay_tile(lane, target, program, momenta, n, false));
                const std::size_t width = tile.destinations.size();
                // Destinations are the outer loop, so each one is skipped or applied as a whole.
                // The order also fixes the order of the floating-point additions, and changing it
                // can alter the last digits of a total.
                for (std::size_t j = 0; j < width; ++j) {
                    if (!active[j]) continue;
                    const double w = lane.destination_weights[j];
                    for (std::uint64_t i = 0; i < n; ++i) {
                        const std::complex<double> a = tile.amplitudes[i * width + j];
                        // Squared magnitude without a square root; the fused step rounds once for
                        // the real square plus the already rounded imaginary square. The amplitude
                        // 3 + 4i gives 25.
                        const double square = std::fma(a.real(), a.real(), a.imag() * a.imag());
                        const double term = w * square;
                        totals[first + i] = totals[first + i] + term;
                    }
                }
            }
        }
        return {};
    };
    const Status status = run();
    // Given back before the status is examined, so the storage returns to the lane on success and
    // on error alike.
    lane.color_index_scratch = std::move(color_list);
    CORVESTA_TRY(status);
    std::ranges::copy(totals, output.begin());
    return {};
}

// The resolved values of a contracted-colour lane: one value per point and
// selected helicity on the single contracted colour component.
static Result<std::pair<ResolvedLcOutput, engine::EvaluationProfile>> evaluate_contracted_resolved(
    RecurrenceLaneState& lane, const physics::ResolvedPhysics& physics, std::span<const double> model_parameter_values,
    double normalization_factor, std::span<const std::vector<engine::FourMomentum>> points, const IdSet* helicities,
    PhaseClock& clock) {
    // Produces a point-by-helicity table of hc * count values. Its exits are an empty selection,
    // the zero route, the persisted family and the general tile loop, and each hands over values
    // only after its work succeeded.
    const std::uint64_t count = points.size();
    ResolvedLcOutput out;
    out.point_count = count;
    CORVESTA_TRY(
        engine::resolve_selected_ids(helicities, physics.helicity_index_by_id, "helicity", out.helicity_indices));
    CORVESTA_TRY(check_contracted_axes(lane, physics));
    for (const std::uint64_t h : out.helicity_indices)
        if (h >= physics.helicity_count())
            return fail_integrity("recurrence selector mapping is outside the public physics axes");
    const std::uint64_t hc = out.helicity_indices.size();
    // Checked before allocation, since the vector is created with the plain product hc * count.
    if (!checked_mul<std::uint64_t>(hc, count)) return fail_invalid_argument("recurrence resolved output overflows");
    out.color_indices = {0};
    // Executor traffic is read into the telemetry before the snapshot, so traffic from earlier
    // calls is part of the baseline and not charged to this evaluation.
    read_executor_traffic(lane);
    const engine::RecurrenceTelemetry before = lane.telemetry;
    ProfileDuration parameter_time, staging_time, mapping_time;
    // Reads the traffic again and compares the lane's counters with the snapshot. It is a lambda
    // because two exits need the same profile, and it takes the durations as they stand when it is
    // called.
    const auto profile_of = [&]() -> Result<engine::EvaluationProfile> {
        read_executor_traffic(lane);
        return engine::recurrence_profile_from_counters(
            engine::RecurrenceDuration::from(clock.wall()), engine::RecurrenceDuration::from(parameter_time),
            engine::RecurrenceDuration::from(staging_time), engine::RecurrenceDuration::from(mapping_time), before,
            lane.telemetry);
    };
    // An empty helicity selection selects nothing: no values, no work.
    if (hc == 0) {
        engine::EvaluationProfile profile = CORVESTA_TRY(profile_of());
        return std::pair{std::move(out), std::move(profile)};
    }
    std::vector<double> values(hc * count, 0.0);
    // Inverse of helicity_indices: from public helicity to output column, empty when not selected.
    // A selection {1, 4} gives position[1] = 0 and position[4] = 1.
    std::vector<std::optional<std::uint64_t>> position(physics.helicity_count());
    for (std::uint64_t h = 0; h < hc; ++h) position[out.helicity_indices[h]] = h;
    // One selected helicity of a lane with a companion: its persisted family.
    const SingletonHelicityRoute route = CORVESTA_TRY(classify_lane_singleton(lane, physics, helicities, nullptr));
    // The table stays at zero and the profile is a default one, since neither parameters nor tiles
    // were processed.
    if (route.kind == SingletonHelicityRoute::Kind::Zero) {
        out.values = std::move(values);
        return std::pair{std::move(out), engine::EvaluationProfile{}};
    }
    if (route.kind == SingletonHelicityRoute::Kind::Persisted) {
        const auto started = std::chrono::steady_clock::now();
        CORVESTA_TRY(refresh_lane_persisted_parameters(lane, model_parameter_values));
        const auto refreshed = std::chrono::steady_clock::now();
        const PersistedTiling tiling{count, lane.point_tile_capacity,
                                     [&](std::uint64_t first, std::uint64_t n) -> Result<std::span<const double>> {
                                         CORVESTA_TRY(check_tile_length(n, lane.external_leg_count));
                                         CORVESTA_TRY(stage_point_tile(lane, points, first, n));
                                         return staged_momenta(lane, n);
                                     }};
        // Time spent on the parameter refresh, handed over separately so that the family's profile
        // can include it. The count is signed, so it is clamped at zero before it becomes
        // unsigned.
        const auto setup = std::chrono::duration_cast<std::chrono::nanoseconds>(refreshed - started).count();
        const PersistedProfileTimes times{started, engine::RecurrenceDuration::from(ProfileDuration{
                                                       static_cast<std::uint64_t>(std::max<std::int64_t>(setup, 0))})};
        // The sink places point p at values[p * hc + position], the same layout the general loop
        // below fills. Dereferencing the position relies on the routed helicity being the one the
        // call selected.
        engine::EvaluationProfile profile = CORVESTA_TRY(execute_persisted_helicity_family_profiled(
            &*lane.contracted, lane.persisted ? &*lane.persisted : nullptr, physics.physics.helicities, tiling,
            route.helicity_index, route.family, normalization_factor,
            PersistedResolvedSink{values, hc, *position[route.helicity_index], 0}, times));
        out.values = std::move(values);
        return std::pair{std::move(out), std::move(profile)};
    }
    // Skip before and lap after the fill mean that the setup above is not charged to the parameter
    // time. The staging and mapping phases below are bracketed the same way.
    clock.skip();
    CORVESTA_TRY(fill_lane_parameters(lane, model_parameter_values));
    CORVESTA_TRY(clock.lap(parameter_time));
    // When the selection reaches no contracted destination the tile loop is not entered, yet a
    // regular profile is still returned. Without a selection the scan is not needed.
    const bool reached = helicities == nullptr || CORVESTA_TRY(contracted_selection_has_destination(
                                                      lane.contracted->destination_helicities, physics, helicities));
    // Each selected helicity's colour-summed value per point, from the
    // tile's colour work.
    for (std::uint64_t first = 0; reached && first < count; first += lane.point_tile_capacity) {
        const std::uint64_t n = std::min<std::uint64_t>(lane.point_tile_capacity, count - first);
        clock.skip();
        CORVESTA_TRY(stage_point_tile(lane, points, first, n));
        CORVESTA_TRY(clock.lap(staging_time));
        // Profiled, so kernel times go into the lane's telemetry. The skip that follows keeps this
        // stretch out of the mapping time; otherwise it would be counted twice.
        const ContractedReplayPlanes view = CORVESTA_TRY(run_contracted_tile(lane, staged_momenta(lane, n), n, true));
        clock.skip();
        // Receives the helicity-to-column table together with the tile's first point and the row
        // width, so it can place a value at (first + p) * hc + column and leave unselected
        // helicities out.
        ResolvedColorSink sink{position, values, first, hc};
        CORVESTA_TRY(color_work_tile_for_resolved(
            view, contracted_inputs(lane, physics, normalization_factor, helicities), sink));
        CORVESTA_TRY(clock.lap(mapping_time));
    }
    engine::EvaluationProfile profile = CORVESTA_TRY(profile_of());
    out.values = std::move(values);
    return std::pair{std::move(out), std::move(profile)};
}

// Returns separate values per point, helicity and colour, where evaluate_recurrence_points returns
// sums. Contracted lanes branch off early; union and replay lanes share the selection checks, the
// output layout and the parameter fill, and then run their own tile loops.
Result<std::pair<ResolvedLcOutput, engine::EvaluationProfile>> evaluate_recurrence_resolved(
    RecurrenceLaneState& lane, std::shared_ptr<const physics::ResolvedPhysics> shared,
    std::span<const double> model_parameter_values, double normalization_factor,
    std::span<const std::vector<engine::FourMomentum>> points, const IdSet* helicities, const IdSet* colors) {
    const std::uint64_t count = points.size();
    // Unlike the totals evaluation, which accepts an empty batch, this call needs a point because
    // its output shape would otherwise be empty.
    if (count == 0) return fail_invalid_argument("resolved recurrence evaluation requires at least one point");
    if (lane.contracted && colors != nullptr) return fail(no_contracted_color_selector());
    PhaseClock clock;
    if (!shared) return fail_artifact("resolved recurrence execution requires physics metadata");
    const physics::ResolvedPhysics& physics = *shared;
    if (lane.contracted)
        return evaluate_contracted_resolved(lane, physics, model_parameter_values, normalization_factor, points,
                                            helicities, clock);
    ResolvedLcOutput out;
    out.point_count = count;
    CORVESTA_TRY(
        engine::resolve_selected_ids(helicities, physics.helicity_index_by_id, "helicity", out.helicity_indices));
    CORVESTA_TRY(engine::resolve_selected_ids(colors, physics.color_index_by_id, "color component", out.color_indices));
    if (lane.flow_targets.size() != physics.color_count()) return fail(axes_not_covered());
    for (const std::uint64_t c : out.color_indices)
        if (c >= physics.color_count())
            return fail_integrity("recurrence selector mapping is outside the public physics axes");
    for (const std::uint64_t h : out.helicity_indices)
        if (h >= physics.helicity_count())
            return fail_integrity("recurrence selector mapping is outside the public physics axes");
    const std::uint64_t hc = out.helicity_indices.size();
    const std::uint64_t cc = out.color_indices.size();
    // An empty helicity or colour selection is an error here, while a contracted lane answers an
    // empty helicity selection with an empty table.
    if (hc == 0 || cc == 0) return fail_invalid_argument("resolved LC output shape is empty");
    const std::optional<std::uint64_t> block = checked_mul<std::uint64_t>(hc, cc);
    const std::optional<std::uint64_t> total = block ? checked_mul<std::uint64_t>(*block, count) : std::nullopt;
    if (!total) return fail_invalid_argument("resolved LC output shape overflows");
    // Laid out by point, then helicity, then colour, the last running fastest. With hc = 3 and cc
    // = 2, point 2, helicity 1, colour 1 is entry (2 * 3 + 1) * 2 + 1 = 15. Entries that receive
    // no term stay at zero.
    std::vector<double> values(*total, 0.0);
    std::vector<std::optional<std::uint64_t>> position(physics.helicity_count());
    for (std::uint64_t h = 0; h < hc; ++h) position[out.helicity_indices[h]] = h;

    read_executor_traffic(lane);
    // Taken before the parameter fill and the tiles, so the profile built at the end reflects the
    // difference made by this call.
    const engine::RecurrenceTelemetry before = lane.telemetry;
    ProfileDuration parameter_time, staging_time, mapping_time;
    clock.skip();
    CORVESTA_TRY(fill_lane_parameters(lane, model_parameter_values));
    CORVESTA_TRY(clock.lap(parameter_time));

    struct Member {
        std::size_t destination;  // position in the tile
        // The two routes use this differently: the union loop stores the combined helicity and
        // colour offset within a point, the replay loop the helicity position alone, with the
        // colour added when writing.
        std::uint64_t h;
        double weight;
    };
    std::vector<Member> members;
    if (!lane.union_selectors.empty()) {
        // One union recursion per resolved helicity; each of its public
        // members that the call selected takes every selected flow.
        const std::uint32_t width = lane.runtime->plan().parts().amplitude_destination_count;
        for (std::size_t r = 0; r < lane.union_selectors.size(); ++r) {
            const std::uint64_t h = lane.public_helicities[r];
            if (h >= physics.physics.helicities.size())
                return fail_integrity("recurrence replay helicity has no public physics mapping");
            // Tested on the class's public helicity, the one whose amplitudes are computed. Its
            // members then contribute with their own coefficients.
            if (!included(physics.physics.helicities[h])) continue;
            members.clear();
            for (const std::uint64_t q : members_of(physics, h)) {
                // Members outside the selection are passed over one by one, so a class can be
                // partly selected and still need its recursion.
                if (q >= position.size() || !position[q]) continue;
                for (std::uint64_t cpos = 0; cpos < cc; ++cpos) {
                    const std::uint64_t k = out.color_indices[cpos];
                    const std::optional<double> color_weight =
                        considered_color_weight(physics.physics.color_components[k]);
                    if (!color_weight) continue;
                    const double weight =
                        (physics.physics.helicities[q].coefficient * *color_weight) * normalization_factor;
                    // With cc = 3, helicity position 2 and colour position 1 the offset within a
                    // point is 2 * 3 + 1 = 7. Members of one class share the destination column
                    // and differ in offset and weight.
                    members.push_back({lane.flow_targets[k], *position[q] * cc + cpos, weight});
                }
            }
            // Avoids a recursion whose amplitudes no selected helicity or computed flow would
            // read.
            if (members.empty()) continue;
            for (std::uint64_t first = 0; first < count; first += lane.point_tile_capacity) {
                const std::uint64_t n = std::min<std::uint64_t>(lane.point_tile_capacity, count - first);
                clock.skip();
                // Staging is repeated for each resolved helicity, because the lane's buffer holds
                // one tile at a time and was overwritten by the later tiles of the previous pass.
                CORVESTA_TRY(stage_point_tile(lane, points, first, n));
                CORVESTA_TRY(clock.lap(staging_time));
                CORVESTA_TRY(check_tile_length(n, lane.external_leg_count));
                const std::vector<std::complex<double>> amplitudes =
                    CORVESTA_TRY(run_union_tile(lane, r, staged_momenta(lane, n), n, true));
                clock.skip();
                for (const Member& m : members)
                    for (std::uint64_t i = 0; i < n; ++i) {
                        const std::complex<double> a = amplitudes[i * width + m.destination];
                        const double square = std::fma(a.real(), a.real(), a.imag() * a.imag());
                        // hc * cc is the size of one point's block and m.h the offset inside it.
                        // The product stays in range because the total size was checked before
                        // allocation.
                        double& v = values[(first + i) * hc * cc + m.h];
                        const double term = square * m.weight;
                        // Added and not assigned: each run brings its own term, and an entry fed
                        // by more than one amplitude must keep the earlier ones.
                        v = term + v;
                    }
                CORVESTA_TRY(clock.lap(mapping_time));
            }
        }
        // The wall time is read before the profile is assembled, so that assembly is not part of
        // it.
        const ProfileDuration wall = clock.wall();
        engine::EvaluationProfile profile = CORVESTA_TRY(engine::recurrence_profile_from_counters(
            engine::RecurrenceDuration::from(wall), engine::RecurrenceDuration::from(parameter_time),
            engine::RecurrenceDuration::from(staging_time), engine::RecurrenceDuration::from(mapping_time), before,
            lane.telemetry));
        out.values = std::move(values);
        return std::pair{std::move(out), std::move(profile)};
    }
    // Colours are the outer loop here because each flow has its own replay target and program,
    // whereas one union run delivers all flows together.
    for (std::uint64_t cpos = 0; cpos < cc; ++cpos) {
        const std::uint64_t k = out.color_indices[cpos];
        const std::optional<double> color_weight = considered_color_weight(physics.physics.color_components[k]);
        if (!color_weight) continue;
        const RestrictedReplayProgram program = CORVESTA_TRY(restricted_replay_selector(lane, physics, helicities, k));
        const std::uint32_t target = CORVESTA_TRY(replay_target_of(lane, k));
        // The member list stores positions in this list, so it has to be the list the tile is run
        // with. The shared program keeps the span valid for the whole colour pass.
        const std::span<const std::uint32_t> destinations =
            program ? std::span<const std::uint32_t>(program->destination_ids)
                    : std::span<const std::uint32_t>(lane.runtime->replay_selectors()[target].destinations);
        members.clear();
        for (std::size_t j = 0; j < destinations.size(); ++j) {
            const std::uint64_t r = CORVESTA_TRY(destination_public_helicity(lane, target, destinations[j], physics));
            const std::span<const std::uint64_t> of = members_of(physics, r);
            // Skips destinations that are not included or have no member list. Their columns may
            // still be computed by the run but are not read.
            if (!included(physics.physics.helicities[r]) || of.empty()) continue;
            for (const std::uint64_t q : of) {
                if (q >= position.size() || !position[q]) continue;
                const double weight =
                    (physics.physics.helicities[q].coefficient * *color_weight) * normalization_factor;
                // j is the column within the tile and not the destination id: with destinations
                // {5, 9}, the member for destination 9 stores 1.
                members.push_back({j, *position[q], weight});
            }
        }
        // The whole point set is walked once per colour, with the momenta staged again each time,
        // as one tile of momenta and amplitudes is held at a time.
        for (std::uint64_t first = 0; first < count; first += lane.point_tile_capacity) {
            const std::uint64_t n = std::min<std::uint64_t>(lane.point_tile_capacity, count - first);
            clock.skip();
            CORVESTA_TRY(stage_point_tile(lane, points, first, n));
            CORVESTA_TRY(clock.lap(staging_time));
            CORVESTA_TRY(check_tile_length(n, lane.external_leg_count));
            // The tile's destination span refers to program or the lane's selector, and both
            // outlive this iteration.
            const ReplayTile tile =
                CORVESTA_TRY(run_replay_tile(lane, target, program, staged_momenta(lane, n), n, true));
            clock.skip();
            const std::size_t width = tile.destinations.size();
            for (const Member& m : members)
                for (std::uint64_t i = 0; i < n; ++i) {
                    const std::complex<double> a = tile.amplitudes[i * width + m.destination];
                    const double square = std::fma(a.real(), a.real(), a.imag() * a.imag());
                    // cpos is fixed for this pass, so each colour writes its own column and passes
                    // do not touch each other's entries. Within a column, terms from several
                    // destinations of the same helicity add up.
                    double& v = values[((first + i) * hc + m.h) * cc + cpos];
                    const double term = square * m.weight;
                    v = term + v;
                }
            CORVESTA_TRY(clock.lap(mapping_time));
        }
    }
    const ProfileDuration wall = clock.wall();
    // Brings the executors' traffic up to date before the profile compares the telemetry with the
    // snapshot; without it the traffic of the tiles just run would be missing from the result.
    read_executor_traffic(lane);
    engine::EvaluationProfile profile = CORVESTA_TRY(engine::recurrence_profile_from_counters(
        engine::RecurrenceDuration::from(wall), engine::RecurrenceDuration::from(parameter_time),
        engine::RecurrenceDuration::from(staging_time), engine::RecurrenceDuration::from(mapping_time), before,
        lane.telemetry));
    out.values = std::move(values);
    return std::pair{std::move(out), std::move(profile)};
}

}  // namespace corvesta::recurrence_lane
