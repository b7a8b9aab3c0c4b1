/*
 * Evaluates the lane's prepared query family over a tile of points and turns the complex
 * amplitudes into weighted squares, summed either into one total per point or into one value per
 * point, helicity and colour. A run takes the current family, grows it to the point count if
 * needed, loads the parameters, fills the momenta, executes and finally promotes a pending family
 * to the retained one. The steps share the lane state, whose momentum and amplitude workspaces are
 * reused between calls. Queries must be prepared before an evaluation, and the projection reads
 * the amplitudes that the run just before it left in the workspace. A failed run discards a
 * pending family and keeps the retained one.
 */
#include "core/engine/on_the_fly_evaluation/lc_totals.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <exception>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include <fmt/format.h>

#include "core/engine/vocabulary/momentum.hpp"
#include "core/engine/on_the_fly_evaluation/projection_kernels.hpp"
#include "core/engine/recurrence_lane/recurrence_lane.hpp"
#include "core/foundations/checked.hpp"
#include "core/recurrence/on_the_fly/family/query_family_execution.hpp"

namespace corvesta::on_the_fly_evaluation {

using on_the_fly_lane::LcFamilyRecord;
using on_the_fly_lane::OnTheFlyLaneState;
namespace {

// The family the next execution runs: the pending one, else the selected
// retained one.
LcFamilyRecord* current_family(OnTheFlyLaneState& lane) {
    // A pending family hides the retained one until it is promoted or discarded. The pointer
    // refers into the lane itself, so both of those steps invalidate it and callers must ask again
    // afterwards. A selected index past the end of the retained list counts as no family.
    if (lane.lc.pending) return &*lane.lc.pending;
    if (lane.lc.selected && *lane.lc.selected < lane.lc.retained.size()) return &lane.lc.retained[*lane.lc.selected];
    return nullptr;
}

CorvestaError unprepared_error() {
    return CorvestaError::invalid_argument("on-the-fly evaluation requires prepared LC queries");
}

using Clock = std::chrono::steady_clock;

engine::RecurrenceDuration since(Clock::time_point start) {
    const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count();
    // A clock that reads earlier than the start counts as no time.
    const std::uint64_t ns = elapsed < 0 ? 0 : static_cast<std::uint64_t>(elapsed);
    // Whole seconds and the remaining nanoseconds: 2'500'000'007 ns becomes {2, 500'000'007}. The
    // remainder is below 10^9, so it fits the 32-bit field.
    return {ns / 1'000'000'000, static_cast<std::uint32_t>(ns % 1'000'000'000)};
}

// Steps of one evaluation from the capacity check to the promotion; the
// caller discards a pending family when they fail.  With `run` the
// execution is counted and the parameter update, momentum fill and
// execution are timed.
Status run_lc_family(OnTheFlyLaneState& lane, std::span<const double> momenta, std::uint32_t points,
                     std::span<const double> parameter_values, LcEvaluationRun* run) {
    if (points == 0) return fail_invalid_argument("on-the-fly evaluation requires at least one point");
    LcFamilyRecord* family = current_family(lane);
    if (family == nullptr) return fail(unprepared_error());
    // Read before anything else changes the lane, since promotion at the end empties the pending
    // slot.
    const bool retained = !lane.lc.pending;
    if (points > family->point_capacity) CORVESTA_TRY(grow_lc_family_for_points(lane, points));
    // Only a profiled run reads the clock; the plain road is every chunk's.
    Clock::time_point start = run ? Clock::now() : Clock::time_point{};
    // The parameters go into the arena before the execution that reads them. This also happens for
    // a family without an executor, so the lane's record of the last values stays current.
    CORVESTA_TRY(update_on_the_fly_runtime_parameters(lane, parameter_values));
    if (run) {
        run->parameter_update = since(start);
        // This value stands for a family with nothing to execute; the execution branch below
        // overwrites it with the arena's own answer.
        run->executed_retained_workspace = retained;
    }
    // A family whose queries are all zero skips the momenta, the amplitudes and the executor, but
    // still reaches the promotion below. The family is looked up again rather than taken from the
    // pointer read before the growth step.
    if (current_family(lane)->has_executable_family) {
        if (run) start = Clock::now();
        // The seed's gather permutation names the public leg of each source slot.
        const std::uint64_t m = CORVESTA_TRY(engine::fill_on_the_fly_point_major_momenta(
            lane.seed.external_gather_permutation, momenta, points, lane.lc.momentum_workspace));
        if (run) run->momentum_fill = since(start);
        const std::size_t a = CORVESTA_TRY(ensure_lc_amplitude_workspace(lane, points));
        const std::span<const double> filled = std::span<const double>(lane.lc.momentum_workspace).first(m);
        // The amplitude workspace keeps the length of the largest earlier run, so the executor is
        // given exactly the `a` values of this one.
        const std::span<std::complex<double>> amplitudes =
            std::span<std::complex<double>>(lane.lc.amplitude_workspace).first(a);
        if (run) {
            // Asked before the execution, while the arena still tells a pending workspace from a
            // retained one.
            run->executed_retained_workspace = !lane.families.has_pending();
            start = Clock::now();
            run->counts =
                CORVESTA_TRY(on_the_fly::execute_query_family_counted(lane.families, filled, points, amplitudes));
            run->execution = since(start);
        } else {
            CORVESTA_TRY(on_the_fly::execute_query_family(lane.families, filled, points, amplitudes));
        }
    }
    // Reached only when every earlier step succeeded, so a failing family never replaces the
    // retained one.
    return promote_pending_lc_family(lane);
}

// Runs the family and discards a failed pending one; the failure itself is
// returned (a failing row-table reset during the discard stays owed by the
// arena instead of replacing it).
Status run_or_discard(OnTheFlyLaneState& lane, std::span<const double> momenta, std::uint32_t points,
                      std::span<const double> parameter_values, LcEvaluationRun* run) {
    // Remembered up front because the run can empty the slot itself, for instance when a failed
    // growth discards the family. A failure of a retained family discards nothing, so it stays
    // selected for the next call.
    const bool had_pending = lane.lc.pending.has_value();
    Status ran = run_lc_family(lane, momenta, points, parameter_values, run);
    if (!ran && had_pending) (void)discard_pending_lc_family(lane);
    return ran;
}

// Projection needs the record that has just run, with its queries and destinations. A run that
// succeeded must have promoted it, so a record still pending here is an internal error. The
// pointer refers into the retained list and holds until the next promotion.
Result<const LcFamilyRecord*> promoted_family(OnTheFlyLaneState& lane) {
    const LcFamilyRecord* family = current_family(lane);
    if (family == nullptr || lane.lc.pending)
        return fail_internal("successful on-the-fly execution lost its prepared family");
    return family;
}

// The eight counters and the retained flag in the ninth word's low byte.
LcExecutionWords execution_words(const LcEvaluationRun& run) {
    const on_the_fly::QueryFamilyExecutionCounts& c = run.counts;
    return {c.source_calls,      c.source_rows,        c.contribution_calls,
            c.contribution_rows, c.finalization_calls, c.finalization_rows,
            c.closure_calls,     c.closure_rows,       run.executed_retained_workspace ? 1u : 0u};
}

// The `points` amplitudes a projected query's destination owns in the
// workspace, which holds `points` amplitudes for each destination in turn.
Result<std::span<const std::complex<double>>> destination_amplitudes(std::span<const std::complex<double>> amplitudes,
                                                                     std::uint64_t destination, std::uint32_t points) {
    // With 4 points, destination 2 owns the amplitudes from offset 8 up to, but not including, 12,
    // so the workspace must hold at least 12. Both the product and the end are checked for
    // overflow before the comparison with the size, which a wrapped value could otherwise pass.
    const std::optional<std::size_t> offset = checked_size_product({destination, points});
    if (!offset) return fail_invalid_argument("on-the-fly amplitude destination offset exceeds usize");
    const std::optional<std::size_t> end = checked_add<std::size_t>(*offset, points);
    if (!end) return fail_invalid_argument("on-the-fly amplitude range exceeds usize");
    if (*end > amplitudes.size()) return fail_integrity("on-the-fly amplitude destination is absent");
    return amplitudes.subspan(*offset, points);
}

}  // namespace

// Reports the run as a single schedule execution. Only the execution time goes into the telemetry
// record; the parameter update, momentum fill and reduction are handed over as durations of their
// own beside the total.
Result<engine::EvaluationProfile> on_the_fly_run_profile(const LcEvaluationRun& run, engine::RecurrenceDuration total,
                                                         engine::RecurrenceDuration reduction,
                                                         std::size_t momentum_values) {
    engine::RecurrenceTelemetry phase;
    phase.momentum_scalar_value_count = momentum_values;
    phase.schedule_execution_count = 1;
    phase.source_call_count = run.counts.source_calls;
    phase.source_row_count = run.counts.source_rows;
    phase.contribution_call_count = run.counts.contribution_calls;
    phase.contribution_row_count = run.counts.contribution_rows;
    phase.finalization_call_count = run.counts.finalization_calls;
    phase.finalization_row_count = run.counts.finalization_rows;
    phase.closure_call_count = run.counts.closure_calls;
    phase.closure_row_count = run.counts.closure_rows;
    phase.schedule = run.execution;
    return engine::build_recurrence_profile_report(total, run.parameter_update, run.momentum_fill, reduction, phase);
}

// Adds to `output` without clearing it, so callers zero it first. Queries and destinations are
// paired by index, which is why their counts must agree. A query without a destination has no
// amplitudes and contributes nothing.
Status project_on_the_fly_amplitudes(std::span<const on_the_fly::LcQueryWithTargets> queries,
                                     std::span<const std::optional<std::uint64_t>> destinations,
                                     std::span<const std::complex<double>> amplitudes, double scale,
                                     std::uint32_t points, std::span<double> output) {
    if (queries.size() != destinations.size())
        return fail_integrity("on-the-fly amplitude projection has the wrong request count");
    if (queries.empty() || points == 0) return {};
    const ProjectionKernels& kernels = active_projection_kernels();
    for (std::size_t i = 0; i < queries.size(); ++i) {
        if (!destinations[i]) continue;
        const std::complex<double>* a =
            CORVESTA_TRY(destination_amplitudes(amplitudes, *destinations[i], points)).data();
        // Negative zero is the exact neutral element of floating-point addition: starting from
        // +0.0 would turn a sum of -0.0 weights into +0.0.
        double sum = -0.0;
        // All targets of a query share the same amplitudes, and a total does not separate helicity
        // or colour, so their weights are merged and the squares are added once. Weights 0.5 and
        // 0.25 with a scale of 2 give a single weight of 1.5.
        for (const on_the_fly::ReductionTarget& term : queries[i].targets) sum += term.weight;
        const double weight = sum * scale;
        // The kernel writes through a raw pointer, so the count is also limited by the length of
        // `output`. The stride of 1 puts the points next to each other.
        kernels.add_squares(a, std::min<std::size_t>(points, output.size()), weight, output.data(), 1);
    }
    return {};
}

Status update_on_the_fly_runtime_parameters(OnTheFlyLaneState& lane, std::span<const double> values) {
    // Every value is checked before anything is compared or stored, so a refused call leaves the
    // arena and the recorded values as they were.
    for (const double v : values)
        if (!std::isfinite(v)) return fail_invalid_argument("on-the-fly runtime parameter value is not finite");
    // Repeated calls with the same parameters, as when one request is split into chunks, skip the
    // preparation and the load. A different number of values always takes the full road.
    if (lane.runtime_parameter_values && lane.runtime_parameter_values->size() == values.size()) {
        bool same = true;
        for (std::size_t i = 0; same && i < values.size(); ++i) same = (*lane.runtime_parameter_values)[i] == values[i];
        if (same) return {};
    }
    // An absent table is read as an empty one. The statics give both branches of the conditionals
    // below an object that outlives the call.
    static const std::vector<std::array<double, 2>> kNoDefaults;
    static const std::vector<recurrence_lane::PreparedParameterProjection> kNoProjection;
    const std::vector<std::complex<double>> prepared =
        CORVESTA_TRY(recurrence_lane::allocate_prepared_parameter_workspace(
            lane.prepared_parameter_defaults ? *lane.prepared_parameter_defaults : kNoDefaults,
            lane.runtime_parameter_projection ? *lane.runtime_parameter_projection : kNoProjection, values));
    CORVESTA_TRY(lane.families.load_query_family_parameters(prepared));
    // Recorded only after the load succeeded. Otherwise a repeat of the same values would match
    // the record and skip a load that never took place.
    lane.runtime_parameter_values = std::make_shared<const std::vector<double>>(values.begin(), values.end());
    return {};
}

// Returns the number of amplitudes this run uses, not the length of the workspace, which grows
// when needed and is never shortened here. Callers cut their span to the returned count.
Result<std::size_t> ensure_lc_amplitude_workspace(OnTheFlyLaneState& lane, std::uint32_t points) {
    const LcFamilyRecord* family = current_family(lane);
    if (family == nullptr) return fail(unprepared_error());
    std::uint64_t present = 0;
    // Only queries with a destination take up room: a projection of {0, none, 1} with 4 points
    // needs 2 * 4 = 8 amplitudes.
    for (const auto& d : family->projection) present += d ? 1 : 0;
    const std::optional<std::size_t> count = checked_size_product({present, points});
    if (!count) return fail_invalid_argument("on-the-fly amplitude shape exceeds usize");
    const std::size_t a = *count;
    if (lane.lc.amplitude_workspace.size() < a) {
        // An allocation failure is turned into an error result here, so it takes the same discard
        // path as the other failures of a run instead of leaving as an exception.
        try {
            lane.lc.amplitude_workspace.resize(a);
        } catch (const std::exception& e) {
            return fail_invalid_argument(fmt::format("on-the-fly amplitude workspace allocation failed: {}", e.what()));
        }
    }
    return a;
}

// Turns the pending record into the only retained one, and does nothing when none is pending. The
// record is moved out first, so each failure path must move it back; the caller's discard then
// still finds a complete pending family.
Status promote_pending_lc_family(OnTheFlyLaneState& lane) {
    if (!lane.lc.pending) return {};
    LcFamilyRecord record = std::move(*lane.lc.pending);
    if (record.has_executable_family) {
        // After a successful execution the arena should have settled on an active workspace.
        // Without one there is no index to build a handle from.
        if (lane.families.has_pending() || !lane.families.active_index()) {
            lane.lc.pending = std::move(record);
            return fail_internal("successful on-the-fly family has no retained executor handle");
        }
        if (!lane.pending_bindings) {
            lane.lc.pending = std::move(record);
            return fail_internal("on-the-fly family retention has no pending semantic bindings");
        }
        // The handle pairs the arena's generation with the workspace index. A later growth of the
        // retained family passes both back to the arena to reactivate that workspace.
        record.arena_handle = std::pair{lane.families.generation(), std::uint64_t{*lane.families.active_index()}};
        lane.current_bindings = std::move(*lane.pending_bindings);
        lane.pending_bindings.reset();
    } else {
        // An all-zero family runs nothing: every family workspace goes.
        if (Status cleared = lane.families.next_query_family_generation(); !cleared) {
            lane.lc.pending = std::move(record);
            return cleared;
        }
        // With the workspaces gone, neither a handle nor bindings may remain. The missing handle
        // is also what tells a later growth to raise the capacity without calling the arena.
        record.arena_handle.reset();
        lane.pending_bindings.reset();
        lane.current_bindings.clear();
    }
    lane.lc.pending.reset();
    // The list is replaced, not extended, so index 0 is the new record and pointers to the earlier
    // one end here.
    lane.lc.retained.clear();
    lane.lc.retained.push_back(std::move(record));
    lane.lc.selected = 0;
    return {};
}

Status discard_pending_lc_family(OnTheFlyLaneState& lane) {
    // The status is kept and returned last, so the bindings and the record are dropped even when
    // the arena reports an error. The retained family and its current bindings are not touched.
    Status dropped = lane.families.drop_pending();
    lane.pending_bindings.reset();
    lane.lc.pending.reset();
    return dropped;
}

// Raises the capacity of the pending family or, without one, of the selected retained family; it
// never lowers it. A family prepared for 64 points is grown to 100 when asked for 100 and left
// alone when asked for 50.
Status grow_lc_family_for_points(OnTheFlyLaneState& lane, std::uint32_t points) {
    if (points == 0) return fail_invalid_argument("on-the-fly LC preparation requires a nonzero point capacity");
    if (!lane.lc.pending) {
        if (!lane.lc.selected) return fail_internal("on-the-fly selector cache has no corresponding prepared family");
        if (*lane.lc.selected >= lane.lc.retained.size())
            return fail_internal("on-the-fly selector cache references an absent prepared family");
        LcFamilyRecord& family = lane.lc.retained[*lane.lc.selected];
        if (family.point_capacity >= points) return {};
        if (family.arena_handle)
            CORVESTA_TRY(lane.families.reactivate_query_family_handle(family.arena_handle->first,
                                                                      family.arena_handle->second, points));
        // Stored only after the arena accepted the larger size; a failed reactivation keeps the
        // old capacity, so the next call tries again.
        family.point_capacity = points;
        return {};
    }
    LcFamilyRecord& family = *lane.lc.pending;
    if (family.point_capacity >= points) return {};
    if (family.has_executable_family) {
        // A family that cannot grow leaves the lane; the resize's error says
        // why, as after any failed preparation step.
        if (Result<bool> grown = lane.families.resize_query_family(points); !grown) {
            (void)discard_pending_lc_family(lane);
            // The discard has already destroyed the record behind `family`, so only the error held
            // in `grown` may be used from here on.
            return fail(std::move(grown).error());
        }
    }
    family.point_capacity = points;
    return {};
}

Status evaluate_on_the_fly_lc_total(OnTheFlyLaneState& lane, std::span<const double> momenta, std::uint32_t points,
                                    std::span<const double> parameter_values, double normalization,
                                    std::span<double> totals) {
    // Checked before the run, so a bad shape or normalization leaves the pending family in place.
    // A normalization of zero is accepted.
    if (totals.size() != points || !std::isfinite(normalization) || normalization < 0.0)
        return fail_invalid_argument("on-the-fly total output shape or normalization is invalid");
    CORVESTA_TRY(run_or_discard(lane, momenta, points, parameter_values, nullptr));
    // The projection accumulates, so the totals start from zero. They are cleared only after a
    // successful run; a failed one leaves the caller's values unchanged.
    for (double& t : totals) t = 0.0;
    const LcFamilyRecord* family = CORVESTA_TRY(promoted_family(lane));
    return project_on_the_fly_amplitudes(family->queries, family->projection, lane.lc.amplitude_workspace,
                                         normalization, points, totals);
}

}  // namespace corvesta::on_the_fly_evaluation

namespace corvesta::on_the_fly_evaluation {

// Runs and promotes the family with timing and counting but projects nothing; the amplitudes stay
// in the lane's workspace for the caller to reduce.
Result<LcEvaluationRun> run_on_the_fly_lc_evaluation(OnTheFlyLaneState& lane, std::span<const double> momenta,
                                                     std::uint32_t points, std::span<const double> parameter_values) {
    LcEvaluationRun run;
    CORVESTA_TRY(run_or_discard(lane, momenta, points, parameter_values, &run));
    return run;
}

Result<LcProfiledEvaluation> profile_on_the_fly_lc_total(OnTheFlyLaneState& lane, std::span<const double> momenta,
                                                         std::uint32_t points, std::span<const double> parameter_values,
                                                         double normalization, std::span<double> totals) {
    if (totals.size() != points || !std::isfinite(normalization) || normalization < 0.0)
        return fail_invalid_argument("on-the-fly total output shape or normalization is invalid");
    // The argument checks lie outside the measured time. The total covers the run, the clearing of
    // the output and the projection, while the projection's own clock starts after the clearing.
    const Clock::time_point start = Clock::now();
    const LcEvaluationRun run = CORVESTA_TRY(run_on_the_fly_lc_evaluation(lane, momenta, points, parameter_values));
    for (double& t : totals) t = 0.0;
    const LcFamilyRecord* family = CORVESTA_TRY(promoted_family(lane));
    const Clock::time_point projection_start = Clock::now();
    CORVESTA_TRY(project_on_the_fly_amplitudes(family->queries, family->projection, lane.lc.amplitude_workspace,
                                               normalization, points, totals));
    const engine::RecurrenceDuration projection = since(projection_start);
    const engine::RecurrenceDuration total = since(start);
    return LcProfiledEvaluation{execution_words(run),
                                CORVESTA_TRY(on_the_fly_run_profile(run, total, projection, momenta.size()))};
}

// Writes one value per point, helicity and colour, with colour varying fastest and points slowest.
// Unlike the total road, it keeps the targets of a query apart, because each may belong to a
// different cell.
Result<LcProfiledEvaluation> evaluate_on_the_fly_lc_resolved(OnTheFlyLaneState& lane, std::span<const double> momenta,
                                                             std::uint32_t points,
                                                             std::span<const double> parameter_values,
                                                             double normalization, std::size_t helicity_count,
                                                             std::size_t color_count, std::span<double> values) {
    if (!std::isfinite(normalization) || normalization < 0.0)
        return fail_invalid_argument("on-the-fly resolved normalization is invalid");
    if (helicity_count == 0 || points == 0 || color_count == 0)
        return fail_invalid_argument("resolved LC output shape is empty");
    const std::optional<std::size_t> shape = checked_size_product({points, helicity_count, color_count});
    if (!shape) return fail_invalid_argument("resolved LC output shape overflows");
    if (values.size() != *shape) return fail_invalid_argument("on-the-fly resolved output has the wrong size");
    const LcFamilyRecord* prepared = current_family(lane);
    if (prepared == nullptr)
        return fail_invalid_argument("on-the-fly resolved evaluation requires prepared LC queries");
    // The projection below writes through raw pointers, so positions outside the axes are refused
    // before anything runs. The check still holds afterwards because promotion moves this same
    // record, but `prepared` itself may no longer be valid then.
    for (const on_the_fly::LcQueryWithTargets& q : prepared->queries)
        for (const on_the_fly::ReductionTarget& t : q.targets)
            if (t.helicity_position >= helicity_count || t.color_position >= color_count)
                return fail_integrity("on-the-fly resolved target is outside the selected public axes");

    const Clock::time_point start = Clock::now();
    const LcEvaluationRun run = CORVESTA_TRY(run_on_the_fly_lc_evaluation(lane, momenta, points, parameter_values));
    // Cells without a contributing target keep this zero, and cells named by several targets add
    // up from it.
    for (double& v : values) v = 0.0;
    const Clock::time_point projection_start = Clock::now();
    const LcFamilyRecord* family = CORVESTA_TRY(promoted_family(lane));
    if (family->queries.size() != family->projection.size())
        return fail_integrity("on-the-fly amplitude projection has the wrong request count");
    const std::span<const std::complex<double>> amplitudes = lane.lc.amplitude_workspace;
    const ProjectionKernels& kernels = active_projection_kernels();
    for (std::size_t i = 0; i < family->queries.size(); ++i) {
        if (!family->projection[i]) continue;
        const std::complex<double>* a =
            CORVESTA_TRY(destination_amplitudes(amplitudes, *family->projection[i], points)).data();
        for (const on_the_fly::ReductionTarget& t : family->queries[i].targets) {
            // The targets were checked against both axes before the run.
            const double s = t.weight * normalization;
            // The start is the target's cell in the first point, and the stride skips one whole
            // helicity-by-colour block per point. With 2 helicities, 3 colours and target (1, 2),
            // the start is 1 * 3 + 2 = 5 and the stride 6. Point 4 then lands at 29, the last of
            // the 30 values for 5 points.
            kernels.add_squares(a, points, s, values.data() + t.helicity_position * color_count + t.color_position,
                                helicity_count * color_count);
        }
    }
    const engine::RecurrenceDuration projection = since(projection_start);
    const engine::RecurrenceDuration total = since(start);
    return LcProfiledEvaluation{execution_words(run),
                                CORVESTA_TRY(on_the_fly_run_profile(run, total, projection, momenta.size()))};
}

}  // namespace corvesta::on_the_fly_evaluation
