// Leading-colour totals of the on-the-fly lane: one value per point, the
// squared amplitudes of the selected (helicity, colour) queries, each
// weighted, times the runtime's normalization.  The family prepared for the
// request executes on its Direct-Arena workspace and the amplitudes are
// projected onto the totals; the first success retains the family, so the
// next request with the same queries constructs nothing.
#pragma once

#include <complex>
#include <array>
#include <cstdint>
#include <optional>
#include <span>

#include "core/engine/on_the_fly_lane/on_the_fly_lane.hpp"
#include "core/engine/vocabulary/profiles.hpp"
#include "core/engine/vocabulary/recurrence_profile.hpp"
#include "core/recurrence/on_the_fly/family/query_family_execution.hpp"
#include "core/foundations/error.hpp"

namespace corvesta::on_the_fly_evaluation {

// One counted execution: the three timed steps, the executed rows and
// whether a retained workspace ran (not the pending one).
struct LcEvaluationRun {
    engine::RecurrenceDuration parameter_update;
    engine::RecurrenceDuration momentum_fill;
    on_the_fly::QueryFamilyExecutionCounts counts;
    bool executed_retained_workspace = false;
    engine::RecurrenceDuration execution;
};

// The eight counters in LcEvaluationRun order and a ninth word whose lowest
// byte is the retained flag.
using LcExecutionWords = std::array<std::uint32_t, 9>;

struct LcProfiledEvaluation {
    LcExecutionWords words{};
    engine::EvaluationProfile report;
};

// The profile of one counted execution: `total` the whole call (or tile),
// `reduction` the projection or colour reduction after it, and
// `momentum_values` the momentum scalars handed in; one schedule execution
// with the run's eight counters and execution time.  Internal "overflow when
// adding durations".
[[nodiscard]] Result<engine::EvaluationProfile> on_the_fly_run_profile(const LcEvaluationRun& run,
                                                                       engine::RecurrenceDuration total,
                                                                       engine::RecurrenceDuration reduction,
                                                                       std::size_t momentum_values);

// output[p] += (Σ weights, from −0.0, × scale) × |A|² for every query with a
// destination d, A = amplitudes[d × points + p] and |A|² = fma(re, re, im × im).
// Integrity "on-the-fly amplitude projection has the wrong request count",
// "on-the-fly amplitude destination is absent"; InvalidArgument "on-the-fly
// amplitude destination offset exceeds usize", "on-the-fly amplitude range
// exceeds usize".
[[nodiscard]] Status project_on_the_fly_amplitudes(std::span<const on_the_fly::LcQueryWithTargets> queries,
                                                   std::span<const std::optional<std::uint64_t>> destinations,
                                                   std::span<const std::complex<double>> amplitudes, double scale,
                                                   std::uint32_t points, std::span<double> output);

// Projects the runtime parameter values onto the prepared parameters and
// loads them into the family arena; unchanged values (−0.0 equals 0.0) do
// nothing.  InvalidArgument "on-the-fly runtime parameter value is not
// finite"; the projection's errors.  After a failure the last values stay,
// so the next call projects again.
[[nodiscard]] Status update_on_the_fly_runtime_parameters(on_the_fly_lane::OnTheFlyLaneState& lane,
                                                          std::span<const double> values);

// Grows the amplitude scratch to the family's destinations × points values
// and returns that count.  InvalidArgument "on-the-fly evaluation requires
// prepared LC queries", "on-the-fly amplitude shape exceeds usize",
// "on-the-fly amplitude workspace allocation failed: {}".
[[nodiscard]] Result<std::size_t> ensure_lc_amplitude_workspace(on_the_fly_lane::OnTheFlyLaneState& lane,
                                                                std::uint32_t points);

// Makes the pending family the only retained one, selected.  Internal
// "successful on-the-fly family has no retained executor handle".
[[nodiscard]] Status promote_pending_lc_family(on_the_fly_lane::OnTheFlyLaneState& lane);

// Drops the pending family and its workspace.  The state is always dropped;
// a failing reset of the JIT row tables built on the workspace is returned
// (and stays owed by the arena, settled before the next execution).
[[nodiscard]] Status discard_pending_lc_family(on_the_fly_lane::OnTheFlyLaneState& lane);

// Grows the family that would run next to `points` points: the pending
// family's workspace, or the selected retained family's through its handle.
// A pending family that cannot grow is discarded, with the resize's error.
// InvalidArgument "on-the-fly LC preparation requires a nonzero point
// capacity"; Internal "on-the-fly selector cache has no corresponding
// prepared family", "on-the-fly selector cache references an absent prepared
// family".
[[nodiscard]] Status grow_lc_family_for_points(on_the_fly_lane::OnTheFlyLaneState& lane, std::uint32_t points);

// `momenta` point-major: points × public legs × 4.  `totals` receives one
// value per point.  InvalidArgument "on-the-fly total output shape or
// normalization is invalid" (nothing changes), "on-the-fly evaluation
// requires at least one point", "on-the-fly evaluation requires prepared LC
// queries"; the execution's errors.  A failure of a pending family discards
// it and returns the failure itself.
[[nodiscard]] Status evaluate_on_the_fly_lc_total(on_the_fly_lane::OnTheFlyLaneState& lane,
                                                  std::span<const double> momenta, std::uint32_t points,
                                                  std::span<const double> parameter_values, double normalization,
                                                  std::span<double> totals);

// The family's counted execution (steps as in the total), leaving the
// amplitudes in the lane's scratch and the family promoted.
[[nodiscard]] Result<LcEvaluationRun> run_on_the_fly_lc_evaluation(on_the_fly_lane::OnTheFlyLaneState& lane,
                                                                   std::span<const double> momenta,
                                                                   std::uint32_t points,
                                                                   std::span<const double> parameter_values);

// The total with its execution words and profile report.
[[nodiscard]] Result<LcProfiledEvaluation> profile_on_the_fly_lc_total(on_the_fly_lane::OnTheFlyLaneState& lane,
                                                                       std::span<const double> momenta,
                                                                       std::uint32_t points,
                                                                       std::span<const double> parameter_values,
                                                                       double normalization, std::span<double> totals);

// One value per point, selected helicity h and selected colour k at
// (j × H + h) × C + k: each query's |A|² added to every (h, k, weight) target
// it names, scaled by the normalization.  InvalidArgument "on-the-fly
// resolved normalization is invalid", "resolved LC output shape is empty",
// "resolved LC output shape overflows", "on-the-fly resolved output has the
// wrong size", "on-the-fly resolved evaluation requires prepared LC
// queries"; Integrity "on-the-fly resolved target is outside the selected
// public axes" (all before anything runs); the execution's errors.
[[nodiscard]] Result<LcProfiledEvaluation> evaluate_on_the_fly_lc_resolved(
    on_the_fly_lane::OnTheFlyLaneState& lane, std::span<const double> momenta, std::uint32_t points,
    std::span<const double> parameter_values, double normalization, std::size_t helicity_count, std::size_t color_count,
    std::span<double> values);

}  // namespace corvesta::on_the_fly_evaluation
