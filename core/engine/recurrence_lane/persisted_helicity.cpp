/*
 * Serves a call for one public helicity by running that helicity's row groups from a kept
 * workspace, then contracting the amplitudes over colour. Preparation binds the companion's
 * executors, source fill and colour view into a lane; a call is then classified, its parameters
 * are refreshed, and its points are cut into tiles. Each tile passes the layout check, loads
 * parameters and momenta, clears currents, fills sources, runs the row groups and contracts, in
 * that order, because each step reads what the one before it wrote. The plain and profiled routes
 * share this tile code and differ in their sink and in what they measure. The lane is the shared
 * state: its parameter version, compared with the one the workspace loaded, decides whether
 * parameters are copied again.
 */
#include "core/engine/recurrence_lane/persisted_helicity.hpp"

#include <cmath>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "core/direct_arena/kernel_view.hpp"
#include "core/engine/recurrence_backend/catalog_binding.hpp"
#include "core/foundations/checked.hpp"
#include "core/foundations/selector_lookups.hpp"
#include "core/recurrence/direct_runtime/certified_reuse.hpp"
#include "core/recurrence/direct_runtime/executor_catalog.hpp"
#include "core/recurrence/direct_runtime/singleton_fanout.hpp"
#include "core/recurrence/on_the_fly/on_the_fly_errors.hpp"

namespace corvesta::recurrence_lane {
namespace {

namespace otf = on_the_fly;
namespace intr = direct_arena::intrinsics;

constexpr std::uint16_t kLorentzComponents = 4;

// Storage 0 goes with contribution executors, 1 with finalization, 2 with closure.
bool storage_matches(otf::PersistedRowStorage storage, std::uint16_t role) {
    // Role 0 belongs to sources, which have no row storage of their own, so the storage number
    // sits one below its role: storage 1 matches role 2.
    return static_cast<std::uint16_t>(storage) + 1 == role;
}

// Both name tables are indexed by role number, so their order must follow the roles used in
// count_group.
constexpr std::string_view kCallNames[4] = {"source calls", "contribution calls", "finalization calls",
                                            "closure calls"};
constexpr std::string_view kRowNames[4] = {"source rows", "contribution rows", "finalization rows", "closure rows"};

// Adds one group to its role's tallies. Each sum is tested in 64 bits before it is stored, which
// lets the tile later cast the tallies to u32 without loss. With 4294967295 calls already counted,
// the next call gives 4294967296 and is refused.
Status count_group(PersistedTileCounts& counts, std::uint16_t role, std::uint64_t rows) {
    const auto over = [](std::string_view name) {
        return fail(otf::on_the_fly_recurrence_integrity_error(fmt::format("persisted helicity {} exceeds u32", name)));
    };
    if (!fits_u32(counts.calls[role] + 1)) return over(kCallNames[role]);
    counts.calls[role] += 1;
    if (!fits_u32(counts.rows[role] + rows)) return over(kRowNames[role]);
    counts.rows[role] += rows;
    return {};
}

// Runs the family's groups in their stored order. A group takes one of four roads: an interaction
// stage, a fused fanout, certified reuse, or its own resolved executor. The first two exist for a
// single point; a larger tile goes straight to the last two. The first error ends the pass.
Status run_row_groups(otf::PersistedActiveFamily& family, const intr::DirectArenaView& view, std::uint32_t n,
                      PersistedTileCounts* counts) {
    // Groups and executors are parallel lists: index i names the same group in both, and also in
    // the interaction entries and the fanouts.
    const std::size_t groups = std::min(family.groups.size(), family.executors.size());
    for (std::size_t i = 0; i < groups; ++i) {
        const otf::PersistedFamilyGroup& group = family.groups[i];
        const std::optional<otf::ResolvedDirectExecutor>& executor = family.executors[i];
        // The kernels take their row count as u32, so a larger group is refused here instead of
        // being cut short by a cast.
        const std::uint32_t row_count = CORVESTA_TRY(narrow_u32_or(group.rows.size(), [] {
            return otf::on_the_fly_recurrence_integrity_error("persisted row-group count exceeds u32");
        }));
        const auto role = static_cast<std::uint16_t>(group.role);
        // Source currents were already filled by the lane's source_fill before this pass, so a
        // source group among these rows means the schedule is malformed.
        if (group.role == DirectExecutorRole::Source)
            return fail(
                otf::on_the_fly_recurrence_integrity_error("persisted non-source schedule contains a source group"));
        // Counting comes before the road is chosen, so a group replaced by a stage or a fanout
        // adds the same call and rows as one run by its own executor.
        if (counts) CORVESTA_TRY(count_group(*counts, role, row_count));
        if (n == 1) {
            // One point: an interaction stage runs in place of its groups,
            // and a fused fanout in place of a built-in contribution kernel.
            const auto& entries = family.interaction.entries;
            // A group tagged to run itself falls through to the roads below. The group that
            // carries the stage tag runs the whole stage, and a group with another tag does
            // nothing here. A group beyond the end of the entries is treated as an ordinary one.
            if (i < entries.size() && entries[i].tag != recurrence::direct_backend::kInteractionRunGroup) {
                if (entries[i].tag == recurrence::direct_backend::kInteractionRunStage)
                    CORVESTA_TRY(recurrence::direct_backend::run_direct_interaction_stage(family.interaction.stages,
                                                                                          entries[i].stage, view));
                continue;
            }
            // The fanout call answers whether it handled the group; on false the group goes on to
            // its ordinary executor. The executor test comes first because a contribution group
            // without one belongs to the certified-reuse road.
            if (group.storage == otf::PersistedRowStorage::Contribution && executor &&
                CORVESTA_TRY(recurrence::direct_runtime::run_singleton_fanout_steps(
                    family.fanouts, i, group.encoded_rows.data(), row_count, view)))
                continue;
        }
        // For a contribution group, a missing executor is not an error but the mark of certified
        // reuse. Its rows must still be contribution rows, since the reuse routine reads them as
        // such.
        if (group.role == DirectExecutorRole::Contribution && !executor) {
            if (group.storage != otf::PersistedRowStorage::Contribution)
                return fail(
                    otf::on_the_fly_recurrence_integrity_error("certified-reuse group has non-contribution rows"));
            CORVESTA_TRY(recurrence::direct_runtime::execute_certified_reuse_group(group.encoded_rows.data(), row_count,
                                                                                   view, n));
            continue;
        }
        // With reuse groups already handled, a group that reaches this point can only run through
        // an executor, so an empty slot is refused.
        if (!executor)
            return fail(
                otf::on_the_fly_recurrence_integrity_error("persisted callable row group has no resolved executor"));
        // The kernel gets just a pointer to encoded rows and a count, so the executor's role must
        // agree with the storage; otherwise it would read rows written in another layout.
        if (!storage_matches(group.storage, executor->role) || executor->entry == nullptr)
            return fail(
                otf::on_the_fly_recurrence_integrity_error("persisted family handle differs from its row storage"));
        const std::uint32_t status = executor->entry(executor->handle, group.encoded_rows.data(), row_count, n, view);
        CORVESTA_TRY(recurrence::direct_runtime::check_direct_executor_status(group.role, executor->index,
                                                                              static_cast<std::int32_t>(status)));
    }
    return {};
}

}  // namespace

// Chooses the route without running anything. The default-constructed route is General, so a call
// that fails one of the first conditions simply stays on the lane's general road and is not an
// error.
Result<SingletonHelicityRoute> classify_singleton_recurrence_helicity(const PersistedHelicityLane* companion,
                                                                      bool contracted,
                                                                      const physics::ResolvedPhysics& physics,
                                                                      const std::set<std::string>* helicities,
                                                                      bool colors_selected) {
    if (colors_selected || companion == nullptr || !contracted || helicities == nullptr || helicities->size() != 1)
        return SingletonHelicityRoute{};
    const std::string& id = *helicities->begin();
    const std::uint64_t index = CORVESTA_TRY(resolve_named_id(physics.helicity_index_by_id, id, "helicity"));
    if (index >= physics.physics.helicities.size())
        return fail_integrity("persisted selector public helicity is outside its resolved map");
    const physics::Helicity& helicity = physics.physics.helicities[index];
    // The zero test comes before the family lookup, so a vanishing helicity needs no entry in the
    // companion's map. The Zero route still carries the public index, with family 0 as a mere
    // filler.
    if (helicity.structural_zero || helicity.coefficient == 0.0)
        return SingletonHelicityRoute{SingletonHelicityRoute::Kind::Zero, 0, index};
    // The family map is a separate table from the physics helicities, so the index needs its own
    // bound check even though it passed the one above.
    if (index >= companion->family_of_public_helicity.size())
        return fail_integrity("persisted selector public helicity is outside its resolved map");
    return SingletonHelicityRoute{SingletonHelicityRoute::Kind::Persisted, companion->family_of_public_helicity[index],
                                  index};
}

// Checks both planes completely before touching the lane, so a refused call leaves the old
// parameters and version in place. Unchanged values keep the version, which spares the workspace a
// reload.
Status refresh_persisted_helicity_parameters(PersistedHelicityLane* companion, std::span<const double> real,
                                             std::span<const double> imaginary) {
    if (companion == nullptr) return fail_internal("persisted helicity companion disappeared");
    if (real.size() != imaginary.size())
        return fail(
            otf::on_the_fly_recurrence_argument_error("persisted helicity parameter planes have different lengths"));
    // Finite values also keep the comparison below meaningful: a NaN never equals itself and would
    // look like a change on every call.
    for (std::size_t i = 0; i < real.size(); ++i)
        if (!std::isfinite(real[i]) || !std::isfinite(imaginary[i]))
            return fail(otf::on_the_fly_recurrence_argument_error("persisted helicity parameter value is not finite"));
    // A different length counts as a change without comparing elements, which also keeps the loop
    // inside the stored list. Two empty lists are equal and leave the version alone.
    bool same = companion->parameters.size() == real.size();
    for (std::size_t i = 0; same && i < real.size(); ++i)
        same = companion->parameters[i].real() == real[i] && companion->parameters[i].imag() == imaginary[i];
    if (same) return {};
    // The version must not wrap: a repeated number could match the one a workspace has already
    // loaded and leave it running on old parameters.
    if (companion->parameter_version == kU64Max)
        return fail(otf::on_the_fly_recurrence_argument_error("persisted helicity parameter version exceeds u64"));
    std::vector<std::complex<double>> pairs;
    pairs.reserve(real.size());  // bounded by the lane's prepared planes
    for (std::size_t i = 0; i < real.size(); ++i) pairs.emplace_back(real[i], imaginary[i]);
    companion->parameters = std::move(pairs);
    ++companion->parameter_version;
    return {};
}

// Runs one tile from staged momenta to contracted colour. An error before the contraction leaves
// the sink untouched, since the sink is handed over only in the last call.
Status execute_persisted_helicity_tile(ContractedColorLane* contracted, PersistedHelicityLane* companion,
                                       std::span<const physics::Helicity> helicities,
                                       const PersistedTileRequest& request, const PersistedColorSink& sink) {
    const std::uint32_t n = request.points;
    if (contracted == nullptr || companion == nullptr)
        return fail_internal("persisted helicity companion lost its contracted recurrence lane");
    CORVESTA_TRY(ensure_symmetric_group_workspace(*contracted, n));
    if (!companion->view) return fail_integrity("persisted helicity companion has no primary local-color view");
    if (companion->plan == nullptr || companion->dispatch == nullptr)
        return fail_internal("persisted helicity companion lost its auxiliary plan");

    // The answer tells whether the family's workspace was kept from before or installed now. The
    // layout and the family are read from the state only after this call, because it may change
    // them.
    const bool reused = CORVESTA_TRY(
        otf::validate_persisted_helicity_layout(companion->state, *companion->plan, *companion->dispatch,
                                                request.family, n, {&companion->executors, companion->jit_executors}));
    companion->warm = reused;
    if (!companion->state.layout())
        return fail(otf::on_the_fly_recurrence_argument_error("persisted helicity execution requires a cold prepare"));
    if (!companion->state.family())
        return fail(otf::on_the_fly_recurrence_integrity_error("active persisted helicity family is absent"));
    otf::PersistedActiveFamily& family = *companion->state.family();
    otf::PersistedHelicityWorkspace& workspace = family.workspace;

    // The workspace outlives a tile, so parameters are copied only when the versions differ. After
    // a refresh from version 3 to 4, the first tile loads and the family's next tiles skip it. The
    // version is recorded after the load succeeds, so a failed load is tried again.
    if (workspace.loaded_parameter_version != companion->parameter_version) {
        CORVESTA_TRY(workspace.load_parameters(companion->parameters));
        workspace.loaded_parameter_version = companion->parameter_version;
    }
    const DirectRecurrencePlanParts& plan = companion->state.layout()->plan.parts();
    // Momenta belong to one tile and are loaded each time, unlike the parameters.
    CORVESTA_TRY(workspace.load_momenta(request.momenta, n, plan.momentum_forms, plan.momentum_terms));
    companion->workspace_bound = true;
    family.invalidate_row_tables = true;  // JIT row tables now point into this workspace

    recurrence::direct_runtime::clear_direct_executor_error();
    const direct_arena::DirectArenaView bound =
        CORVESTA_TRY(direct_arena::workspace_view(workspace.arena(), plan.momentum_forms.size(), kLorentzComponents));
    const intr::DirectArenaView view = direct_arena::kernel_view(bound);
    // Calling an empty std::function would throw, so a lane without a source fill is turned into
    // an error status here.
    if (!companion->source_fill)
        return fail(otf::on_the_fly_recurrence_integrity_error("persisted helicity family has no source executor"));
    // The plan bounds every current's components by the arena the view holds.
    for (const auto& [base, count] : family.cleared_currents)
        for (std::uint64_t c = base; c < std::uint64_t{base} + count; ++c)
            for (std::uint32_t q = 0; q < n; ++q) {
                // Storage is component-major, with `pitch` slots per component, and just the
                // tile's n points are cleared. With base 8, count 4, pitch 16 and n 3, component 8
                // clears slots 128 to 130 and component 9 clears 144 to 146. Since the workspace
                // is kept between tiles, values of an earlier tile would otherwise remain in these
                // currents.
                view.current_real[c * view.pitch + q] = 0.0;
                view.current_imag[c * view.pitch + q] = 0.0;
            }
    CORVESTA_TRY(companion->source_fill(family, view, n));

    PersistedTileCounts counts;
    // A null counts pointer switches the counting off, so the plain route does not pay for it or
    // meet its u32 limits.
    CORVESTA_TRY(run_row_groups(family, view, n, request.counts ? &counts : nullptr));
    // The workspace is marked only after every group has succeeded, with the tile's own point
    // count; check_last_execution below is asked about the same n before amplitudes are read.
    workspace.mark_executed(n);
    companion->warm = true;
    // Cleared first, so that after an unprofiled tile the lane does not offer the counters of an
    // older one.
    companion->last_counters.reset();
    if (request.counts) {
        // Every count was checked against u32 as it grew.
        companion->last_counters = PersistedExecutionCounters{family.source_selection_count,
                                                              static_cast<std::uint32_t>(counts.calls[1]),
                                                              static_cast<std::uint32_t>(counts.rows[1]),
                                                              static_cast<std::uint32_t>(counts.calls[2]),
                                                              static_cast<std::uint32_t>(counts.rows[2]),
                                                              static_cast<std::uint32_t>(counts.calls[3]),
                                                              static_cast<std::uint32_t>(counts.rows[3]),
                                                              reused ? 1u : 0u};
        *request.counts = counts;
    }

    const otf::PersistedExecutionView executed = CORVESTA_TRY(companion->state.check_last_execution(n));
    if (request.helicity_index >= helicities.size())
        return fail_integrity("persisted selector references an absent public helicity");
    const physics::Helicity& helicity = helicities[request.helicity_index];
    // Classification sends such helicities to the Zero route, so meeting one here means the caller
    // skipped it, hence an internal error.
    if (helicity.structural_zero || helicity.coefficient == 0.0)
        return fail_internal("structural-zero helicity reached persisted color contraction");
    // One factor carries both scalings into the contraction: coefficient 2.0 with normalization
    // 0.25 gives 0.5.
    const double scale = helicity.coefficient * request.normalization;
    const PersistedAmplitudes amplitudes{executed.amplitude_real, executed.amplitude_imaginary, executed.pitch, n};
    // This instant divides the tile's time: what came before is schedule work, what follows is
    // colour work.
    if (request.colour_started) *request.colour_started = std::chrono::steady_clock::now();
    return contract_persisted_helicity_color(*contracted, *companion->view, amplitudes, scale, sink);
}

namespace {

CorvestaError tile_u32_abi_error() {
    return CorvestaError::invalid_argument("recurrence point tile exceeds the native u32 ABI");
}

// A span that would be negative counts as zero. The rest is split into whole seconds and a
// remainder: 2500000003 ns becomes 2 s and 500000003 ns.
engine::RecurrenceDuration duration_since(std::chrono::steady_clock::time_point from,
                                          std::chrono::steady_clock::time_point to) {
    const auto elapsed = to > from ? std::chrono::duration_cast<std::chrono::nanoseconds>(to - from).count() : 0;
    const auto ns = static_cast<std::uint64_t>(elapsed);
    return {ns / 1'000'000'000, static_cast<std::uint32_t>(ns % 1'000'000'000)};
}

// Both nanosecond parts are below one second, so their sum needs at most one carry: 1 s 700000000
// ns plus 600000000 ns gives 2 s 300000000 ns. Seconds stop at the u64 maximum instead of
// wrapping.
void add_duration(engine::RecurrenceDuration& total, engine::RecurrenceDuration d) {
    std::uint64_t nanoseconds = std::uint64_t{total.nanoseconds} + d.nanoseconds;
    std::uint64_t seconds = checked_add(total.seconds, d.seconds).value_or(kU64Max);
    if (nanoseconds >= 1'000'000'000) {
        nanoseconds -= 1'000'000'000;
        if (seconds != kU64Max) ++seconds;
    }
    total = {seconds, static_cast<std::uint32_t>(nanoseconds)};
}

void add_saturating(std::uint64_t& counter, std::uint64_t amount) {
    counter = checked_add(counter, amount).value_or(kU64Max);
}

}  // namespace

// Cuts the points into consecutive tiles: 10 points at capacity 4 give tiles starting at 0, 4 and
// 8 with 4, 4 and 2 points. The first failing tile ends the call.
Status execute_persisted_helicity_family(ContractedColorLane* contracted, PersistedHelicityLane* companion,
                                         std::span<const physics::Helicity> helicities, const PersistedTiling& tiling,
                                         std::uint64_t helicity_index, std::uint32_t family, double normalization,
                                         std::span<double> output) {
    // A capacity of zero becomes one, since the loop advances by it and would otherwise never end.
    const std::uint64_t capacity = std::max<std::uint64_t>(tiling.capacity, 1);
    for (std::uint64_t first = 0; first < tiling.points; first += capacity) {
        const std::uint64_t n = std::min(capacity, tiling.points - first);
        const std::span<const double> momenta = CORVESTA_TRY(tiling.stage(first, n));
        if (!fits_u32(n)) return fail(tile_u32_abi_error());
        const PersistedTileRequest request{
            momenta, static_cast<std::uint32_t>(n), helicity_index, family, normalization, nullptr};
        // The sink carries the tile's first point, so that point q of the tile lands at output
        // position first + q.
        CORVESTA_TRY(execute_persisted_helicity_tile(contracted, companion, helicities, request,
                                                     PointTotalColorSink{output, first}));
    }
    return {};
}

// Walks the same tiles as the plain route, but times staging, schedule and colour separately and
// adds up the work of each role. A failing tile returns its error and no profile.
Result<engine::EvaluationProfile> execute_persisted_helicity_family_profiled(
    ContractedColorLane* contracted, PersistedHelicityLane* companion, std::span<const physics::Helicity> helicities,
    const PersistedTiling& tiling, std::uint64_t helicity_index, std::uint32_t family, double normalization,
    const PersistedResolvedSink& sink, const PersistedProfileTimes& times) {
    using Clock = std::chrono::steady_clock;
    const std::uint64_t capacity = std::max<std::uint64_t>(tiling.capacity, 1);
    engine::RecurrenceDuration staging, colour, schedule;
    std::uint64_t tiles = 0, source_rows = 0, momentum_values = 0;
    std::uint64_t calls[4] = {}, rows[4] = {};
    for (std::uint64_t first = 0; first < tiling.points; first += capacity) {
        const std::uint64_t n = std::min(capacity, tiling.points - first);
        const Clock::time_point tile_start = Clock::now();
        const std::span<const double> momenta = CORVESTA_TRY(tiling.stage(first, n));
        add_duration(staging, duration_since(tile_start, Clock::now()));
        if (!fits_u32(n)) return fail(tile_u32_abi_error());
        // Fresh for each tile and empty until the tile fills it, so one tile's tallies are never
        // added twice.
        std::optional<PersistedTileCounts> counts;
        Clock::time_point colour_start{};
        const PersistedTileRequest request{
            momenta, static_cast<std::uint32_t>(n), helicity_index, family, normalization, &counts, &colour_start};
        PersistedResolvedSink tile_sink = sink;
        // The caller's sink stays unchanged and a copy is shifted: with point_base 100, the tile
        // that starts at point 4 writes from 104.
        tile_sink.point_base = sink.point_base + first;
        const Clock::time_point schedule_start = Clock::now();
        CORVESTA_TRY(execute_persisted_helicity_tile(contracted, companion, helicities, request, tile_sink));
        const Clock::time_point tile_end = Clock::now();
        // Schedule time includes the layout check and the parameter and momentum loads, because it
        // runs from the tile call to the start of the contraction.
        add_duration(schedule, duration_since(schedule_start, colour_start));
        add_duration(colour, duration_since(colour_start, tile_end));
        ++tiles;
        // Entry 0 holds the family's source selections. Sources are taken from here because the
        // row-group pass refuses source groups and leaves role 0 uncounted.
        if (companion->last_counters) add_saturating(source_rows, (*companion->last_counters)[0]);
        if (counts)
            for (std::size_t role = 1; role < kDirectExecutorRoleCount; ++role) {
                add_saturating(calls[role], counts->calls[role]);
                add_saturating(rows[role], counts->rows[role]);
            }
        // Each momentum form has four components per point, so 10 forms and 8 points add 320
        // values. An overflowing product is recorded as the u64 maximum.
        const std::uint64_t forms = companion->plan ? companion->plan->parts().momentum_forms.size() : 0;
        const std::uint64_t values = checked_mul(forms, std::uint64_t{4})
                                         .and_then([&](std::uint64_t v) { return checked_mul(v, std::uint64_t{n}); })
                                         .value_or(kU64Max);
        add_saturating(momentum_values, values);
    }
    // Each tile made one source call over the family's source rows.
    calls[0] = tiles;
    rows[0] = source_rows;
    engine::RecurrenceProfileAccumulator acc;
    acc.schedule_execution_count = acc.union_schedule_execution_count = tiles;
    acc.union_source_row_count = source_rows;
    for (std::size_t role = 0; role < kDirectExecutorRoleCount; ++role) {
        // The role-indexed tables hold pointers to members, so one loop fills each role's own
        // fields and the totals together.
        acc.*engine::kRoleCallCounters[role] = calls[role];
        acc.*engine::kRoleRowCounters[role] = rows[role];
        add_saturating(acc.total_call_count, calls[role]);
        add_saturating(acc.total_row_count, rows[role]);
    }
    acc.momentum_scalar_value_count = momentum_values;
    acc.schedule = schedule;
    // The total runs from the caller's start instant, so it can exceed the sum of the measured
    // parts.
    return engine::build_recurrence_profile_report(duration_since(times.started, Clock::now()), times.parameter_setup,
                                                   staging, colour, acc);
}

// Builds the lane in one pass and returns it only when every binding has succeeded. The lane
// points into the companion object, so it also takes shared ownership of it.
Result<PersistedHelicityLane> prepare_persisted_helicity_lane(
    std::shared_ptr<const HelicitySelectorCompanionRuntime> companion, const ContractedColorLane& contracted,
    std::uint64_t destination_limit, std::uint64_t prepared_parameter_count) {
    if (!companion) return fail_internal("persisted helicity companion disappeared");
    const DirectRecurrencePlanParts& parts = companion->plan.parts();
    // Both plans are fed from the same projected parameter planes, so the companion's must expect
    // exactly as many values as the primary prepared.
    if (parts.parameter_values != prepared_parameter_count)
        return fail_integrity("persisted helicity companion parameter layout differs from its primary plan");
    PersistedHelicityLane lane;
    CORVESTA_TRY(bind_persisted_primary_color_view(lane.view, parts.amplitude_destinations, contracted.contraction,
                                                   destination_limit));
    rd::DirectExecutorBinding binding = CORVESTA_TRY(
        bind_prepared_catalogs_to_row_groups(companion->plan, companion->executor_pool, companion->source_domains));
    const PreparedExecutorPool& pool = *companion->executor_pool;
    // The families call these kernels on plan rows outside a tile program:
    // compiling the companion's plan once runs the cold proof of every row
    // group against its executor's widths and the arena, so that no row the
    // families hand a kernel can steer it outside the workspace.
    {
        // Zeros are enough here, because the built runtime is dropped at the end of the block and
        // only the success of the build matters.
        const std::vector<std::complex<double>> zeros(parts.parameter_values);
        const rd::DirectPlanRuntime proven =
            CORVESTA_TRY(rd::build_direct_plan_runtime(companion->plan, pool.catalog, binding, zeros));
        (void)proven;
    }
    lane.executors.roles = pool.roles;
    // JIT executors keep row tables of the rows they last ran; a family's
    // new workspace or rows must reset them.
    for (const auto& jit : pool.jit_executors) lane.jit_executors.push_back(jit.get());
    // Slots are indexed by handle id. A handle that is not loaded keeps its slot at the default
    // value, so later ids do not shift.
    lane.executors.executors.resize(binding.handles.size());
    for (std::size_t id = 0; id < binding.handles.size(); ++id)
        if (binding.handles[id].loaded())
            lane.executors.executors[id] =
                otf::LoadedDirectExecutor{binding.handles[id].entry, binding.handles[id].context};
    lane.executors.metadata = binding.metadata;
    lane.executors.capabilities = binding.capabilities;
    if (!binding.union_sources || binding.union_sources->entry == nullptr)
        return fail_integrity("persisted helicity companion has no union source dispatcher");
    const rd::UnionSourceDispatcher dispatcher = *binding.union_sources;
    // The fill captures this pointer and a copy of the dispatcher, not the lane, so the lane can
    // be moved out of this function without breaking it.
    const DirectRecurrencePlanParts* plan = &parts;
    // The source fill of a family: the companion's union dispatcher over the
    // family's resolved source selections (the family build checked the
    // range against the plan's table).
    lane.source_fill = [dispatcher, plan](const otf::PersistedActiveFamily& family, const intr::DirectArenaView& view,
                                          std::uint32_t n) -> Status {
        const DirectRecurrencePlanParts& p = *plan;
        // The dispatcher takes its table lengths as u32; checking first keeps the casts below from
        // shortening a table.
        if (!fits_u32(p.sources.size()) || !fits_u32(p.source_dispatch_variants.size()) ||
            !fits_u32(p.source_embeddings.size()))
            return fail(otf::on_the_fly_recurrence_integrity_error("persisted source tables exceed u32"));
        // The tables go in whole, while the selections are narrowed to the family's slice: start
        // 12 with count 5 passes selections 12 to 16.
        const std::uint32_t status = dispatcher.entry(
            dispatcher.context, p.sources.data(), static_cast<std::uint32_t>(p.sources.size()),
            p.source_dispatch_variants.data(), static_cast<std::uint32_t>(p.source_dispatch_variants.size()),
            p.source_embeddings.data(), view, static_cast<std::uint32_t>(p.source_embeddings.size()),
            p.resolved_source_selections.data() + family.source_selection_start, family.source_selection_count, n);
        if (status != 0)
            return fail_evaluation(fmt::format("direct recurrence union source dispatcher returned status {}",
                                               static_cast<std::int32_t>(status)));
        return {};
    };
    lane.plan = &companion->plan;
    lane.dispatch = &companion->helicity_dispatch;
    lane.family_of_public_helicity = companion->inverse_public_helicities;
    lane.executor_owner = std::move(binding.owner);
    // The companion is moved last because the lines above still read through it. The move hands
    // over ownership but does not relocate the object, so the stored plan and dispatch pointers
    // stay valid.
    lane.companion = std::move(companion);
    return lane;
}

}  // namespace corvesta::recurrence_lane
