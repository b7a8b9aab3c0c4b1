// The explicit warm-up of an on-the-fly runtime: the one-time costs of the
// lane (process preparation, the query family of a selection) paid ahead of
// the first real evaluation, on a worker budget the caller may bound, with
// an optional observer told which stage the warm-up is in.
//
// The warm-up ends by evaluating one point through the lane, so what it
// leaves retained is exactly what a first `evaluate` with the same
// selection would have left: that evaluate then builds nothing.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/engine/native_runtime.hpp"
#include "core/foundations/error.hpp"
#include "core/recurrence/on_the_fly/warm_up_progress.hpp"

namespace corvesta::on_the_fly_load {

struct OnTheFlyWarmUpResult {
    std::uint32_t schema_version = 1;
    double elapsed_seconds = 0.0;
    std::uint64_t query_count = 0;
    // The query count when this call prepared the selection (or found it
    // pending); 0 when the retained selection served.
    std::uint64_t warmed_query_count = 0;
    // Sampled at the progress reports: absent without an observer.
    std::optional<std::uint64_t> current_rss_bytes;
    std::optional<std::uint64_t> peak_rss_bytes;
    bool already_warm = false;
    bool first_evaluation_completed = true;
};

using WarmUpCallback = std::function<Result<on_the_fly::WarmUpAnswer>(const on_the_fly::WarmUpProgressEvent&)>;

// `values` is one point, legs x 4 binary64 values, point-major.  Every
// report but the last (end of "first_evaluation") is cancellable: a stop
// there is Evaluation "on-the-fly warm-up cancelled by its progress
// observer", a callback error is returned as it is.  Refusals, before the
// lane is touched: InvalidArgument "on-the-fly warm-up momentum shape
// exceeds usize", "on-the-fly warm-up requires exactly one point ({}
// binary64 momentum values), received {}", "on-the-fly warm-up requires
// exactly one binary64 phase-space point", "on-the-fly warm-up n_cores must
// be positive"; the id-set errors; UnsupportedRuntimeCapability for a
// runtime of another lane.  A failure after the lane was touched abandons
// the pending selection (the retained one stays).
[[nodiscard]] Result<OnTheFlyWarmUpResult> warm_up_on_the_fly(
    engine::NativeRuntime& runtime, std::span<const double> values,
    const std::optional<std::vector<std::string>>& helicity_ids,
    const std::optional<std::vector<std::string>>& color_ids, std::optional<std::uint64_t> n_cores,
    WarmUpCallback callback);

// The compact JSON texts of an event and of a result, keys in their record
// order; a non-finite elapsed time and absent values are null.
[[nodiscard]] std::string warm_up_progress_event_json(const on_the_fly::WarmUpProgressEvent& event);
[[nodiscard]] std::string warm_up_result_json(const OnTheFlyWarmUpResult& result);

}  // namespace corvesta::on_the_fly_load
