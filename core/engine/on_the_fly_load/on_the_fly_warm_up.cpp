/*
 * Runs a runtime's on-the-fly lane once on a single point, so that later calls find its one-time
 * work done, and reports progress on the way. Arguments are checked and resolved first; then the
 * process is prepared, the chosen selection is prepared, and a real evaluation commits it. The
 * order matters: the evaluation picks up what the preparation left pending, and a failure between
 * the two has to abandon it. The lane state is shared by these steps and outlives the call, while
 * the observer lives only as long as the call. Two more functions write events and results as JSON
 * text.
 */
#include "core/engine/on_the_fly_load/on_the_fly_warm_up.hpp"

#include <chrono>
#include <cmath>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "core/engine/native_runtime_writer.hpp"
#include "core/engine/vocabulary/momentum.hpp"
#include "core/engine/on_the_fly_evaluation/contracted_evaluation.hpp"
#include "core/engine/on_the_fly_evaluation/lc_evaluation.hpp"
#include "core/engine/on_the_fly_evaluation/lc_preparation.hpp"
#include "core/engine/on_the_fly_load/on_the_fly_runtime.hpp"
#include "core/engine/vocabulary/point_selectors.hpp"
#include "core/foundations/integer_limits.hpp"
#include "core/json/json.hpp"

namespace corvesta::on_the_fly_load {

using on_the_fly_evaluation::OnTheFlyContractedContext;
using on_the_fly_evaluation::OnTheFlyLcContext;
using on_the_fly_evaluation::OnTheFlyWarmUpSelection;
using on_the_fly_evaluation::abandon_pending_on_the_fly_selection;
using on_the_fly_evaluation::ensure_on_the_fly_process_prepared;
using on_the_fly_evaluation::evaluate_on_the_fly_contracted_lane;
using on_the_fly_evaluation::evaluate_on_the_fly_lane;
using on_the_fly_evaluation::prepare_on_the_fly_warm_up_selection;
using on_the_fly_lane::OnTheFlyLaneState;
using on_the_fly_lane::on_the_fly_worker_budget;
namespace {

namespace otf = on_the_fly;
using otf::WarmUpEventKind;
using otf::WarmUpStage;

// The test is for presence, not value: a count of 0 is written as 0, and only an absent one
// becomes null.
std::string optional_number(const std::optional<std::uint64_t>& n) {
    return n ? json::to_json(json::Value(*n)) : std::string("null");
}

// JSON has no spelling for NaN or infinity, so a non-finite time becomes null and the text stays
// parseable.
std::string seconds(double s) { return std::isfinite(s) ? json::to_json(json::Value(s)) : std::string("null"); }

}  // namespace

// Failures leave by three routes: the argument checks return directly, the preparation steps go
// through the abandon call, and the evaluation deals with the pending selection itself. A new step
// that can fail between preparation and evaluation belongs in the lambda, or its failure could
// leave a selection pending.
Result<OnTheFlyWarmUpResult> warm_up_on_the_fly(engine::NativeRuntime& runtime, std::span<const double> values,
                                                const std::optional<std::vector<std::string>>& helicity_ids,
                                                const std::optional<std::vector<std::string>>& color_ids,
                                                std::optional<std::uint64_t> n_cores, WarmUpCallback callback) {
    const std::uint64_t legs = runtime.external_leg_count();
    // Keeps legs * 4 within 64 bits: at 2^62 legs the product would wrap to 0, and an empty span
    // would pass the size check below.
    if (legs >= (std::uint64_t{1} << 62))
        return fail_invalid_argument("on-the-fly warm-up momentum shape exceeds usize");
    if (values.size() != legs * 4)
        return fail_invalid_argument(
            fmt::format("on-the-fly warm-up requires exactly one point ({} binary64 momentum values), received {}",
                        legs * 4, values.size()));
    // Declared ahead of the pointers and the span drawn from it, so it is destroyed after them;
    // keep it in this outer scope, since they are used until the evaluation returns.
    engine::TakenCallState taken(runtime);
    engine::PointSelectorScratch& scratch = taken.scratch();
    const engine::IdSet* helicities =
        CORVESTA_TRY(engine::resolve_cached_selection_set(scratch.helicity_selection_cache, helicity_ids, "helicity"));
    const engine::IdSet* colors =
        CORVESTA_TRY(engine::resolve_cached_selection_set(scratch.color_selection_cache, color_ids, "color component"));
    // Stays empty when the call state holds no crossing; otherwise it views the entries there
    // without copying them.
    std::optional<std::span<const physics::InputCrossingEntry>> crossing;
    if (taken.crossing()) crossing = std::span<const physics::InputCrossingEntry>(*taken.crossing());
    const engine::MomentumBatch batch = CORVESTA_TRY(engine::MomentumBatch::flat(values, 1, legs, crossing));
    OnTheFlyLoadedLane* loaded = on_the_fly_lane_of(runtime);
    if (loaded == nullptr)
        return fail(
            CorvestaError{CorvestaErrorKind::UnsupportedRuntimeCapability,
                          fmt::format("unsupported runtime capability {}: {}", "corvesta.on-the-fly.complex-f64.v1",
                                      "the explicit warm-up API requires an on-the-fly artifact")});
    if (batch.point_count() != 1)
        return fail_invalid_argument("on-the-fly warm-up requires exactly one binary64 phase-space point");
    // Without n_cores the budget is the lane's own construction thread count.
    std::uint64_t budget = loaded->lane.effective_construction_threads;
    if (n_cores) {
        if (*n_cores == 0) return fail_invalid_argument("on-the-fly warm-up n_cores must be positive");
        // The clamp comes before the narrowing cast: 2^32 cast directly to 32 bits would become 0,
        // the very value refused above.
        budget = on_the_fly_worker_budget(static_cast<std::uint32_t>(std::min<std::uint64_t>(*n_cores, kU32Max)));
    }
    // The lane's pools are sized in u32; no machine has more threads.
    const auto workers = static_cast<std::uint32_t>(std::min<std::uint64_t>(budget, kU32Max));

    // The clock starts after the checks and the id resolution, so the elapsed time leaves them
    // out.
    const auto start = otf::WarmUpClock::now();
    otf::WarmUpProgressObserver observer;
    observer.start = start;
    observer.worker_count = workers;
    observer.callback = std::move(callback);
    OnTheFlyLaneState& lane = loaded->lane;
    const OnTheFlyLcContext context{&lane, &loaded->templates, &loaded->lc_binding};
    // Set only when the runtime has a bound contracted colour. Its presence decides both what the
    // preparation is given and which evaluator runs, so the two cannot disagree.
    std::optional<OnTheFlyContractedContext> contracted;
    if (loaded->contracted_color) {
        const BoundContractedColor& c = *loaded->contracted_color;
        contracted = OnTheFlyContractedContext{&c.contraction, c.destination_map, c.lane_capacity};
    }

    // Steps that may have left a pending selection behind abandon it.
    OnTheFlyWarmUpSelection prepared;
    // CORVESTA_TRY returns from the innermost function, here the lambda, so a failure in these
    // steps lands in `warmed` instead of leaving warm_up_on_the_fly at once.
    Status warmed = [&]() -> Status {
        // Read before the preparation runs, so that both reports describe the state found on
        // entry. With both members present the stage starts at 1 of 1, otherwise at 0 of 1; it
        // ends at 1 of 1 either way.
        const bool retained = lane.grammar.has_value() && lane.coupling_policy.has_value();
        CORVESTA_TRY(otf::notify_warm_up_progress(
            observer, WarmUpEventKind::Start, WarmUpStage::ProcessPreparation, retained ? 1 : 0, 1,
            retained ? std::optional<std::string_view>("process preparation already retained") : std::nullopt, true));
        CORVESTA_TRY(ensure_on_the_fly_process_prepared(context));
        CORVESTA_TRY(otf::notify_warm_up_progress(
            observer, WarmUpEventKind::End, WarmUpStage::ProcessPreparation, 1, 1,
            retained ? std::optional<std::string_view>("process preparation reused") : std::nullopt, true));
        // Assigned through the reference capture, because the counts and the reuse flag are needed
        // for the result after the lambda has returned.
        prepared = CORVESTA_TRY(prepare_on_the_fly_warm_up_selection(context, contracted ? &*contracted : nullptr,
                                                                     helicities, colors, workers, observer));
        CORVESTA_TRY(otf::notify_warm_up_progress(observer, WarmUpEventKind::Start, WarmUpStage::FirstEvaluation, 0, 1,
                                                  std::nullopt, true));
        return {};
    }();
    if (!warmed) return fail(abandon_pending_on_the_fly_selection(lane, std::move(warmed).error()));
    // The evaluation finds the selection just prepared, evaluates the point
    // and commits it (or abandons it on failure).
    double discarded = 0.0;
    const std::span<double> output(&discarded, 1);
    // The contracted evaluator takes no colour set; on that path the colour ids act only through
    // the preparation above.
    if (contracted)
        CORVESTA_TRY(evaluate_on_the_fly_contracted_lane(context, *contracted, runtime, batch, helicities, output));
    else CORVESTA_TRY(evaluate_on_the_fly_lane(context, runtime, batch, helicities, colors, output));
    // The last report cannot cancel: the warm-up is complete.
    (void)otf::notify_warm_up_progress(observer, WarmUpEventKind::End, WarmUpStage::FirstEvaluation, 1, 1, std::nullopt,
                                       false);
    // Taken after the last report, so time spent in the callback counts too.
    const auto elapsed = otf::WarmUpClock::now() - start;

    OnTheFlyWarmUpResult result;
    result.elapsed_seconds =
        elapsed.count() < 0 ? 0.0 : std::chrono::duration_cast<std::chrono::duration<double>>(elapsed).count();
    result.query_count = prepared.query_count;
    // For a selection of 120 queries, a fresh preparation gives 120 warmed and already_warm false;
    // a reused one gives 0 warmed and already_warm true, with query_count 120 in both cases.
    result.warmed_query_count = prepared.reused ? 0 : prepared.query_count;
    result.current_rss_bytes = observer.current_rss_bytes;
    result.peak_rss_bytes = observer.peak_rss_bytes;
    result.already_warm = prepared.reused;
    result.first_evaluation_completed = true;
    return result;
}

// The doubled braces are fmt's escape for literal ones. Kind and stage are put between quotes
// unescaped, so their names must need no JSON escaping; the message goes through the JSON writer,
// which supplies its own quotes and escapes.
std::string warm_up_progress_event_json(const otf::WarmUpProgressEvent& event) {
    return fmt::format(
        "{{\"schema_version\":{},\"kind\":\"{}\",\"stage\":\"{}\",\"completed\":{},\"total\":{},"
        "\"elapsed_seconds\":{},\"current_rss_bytes\":{},\"peak_rss_bytes\":{},\"workers\":{},\"message\":{}}}",
        event.schema_version, otf::warm_up_event_kind_name(event.kind), otf::warm_up_stage_name(event.stage),
        event.completed, event.total, seconds(event.elapsed_seconds), optional_number(event.current_rss_bytes),
        optional_number(event.peak_rss_bytes), event.workers,
        event.message ? json::to_json(json::Value(*event.message)) : std::string("null"));
}

// Arguments are matched to the keys by position alone, so a new key needs its argument at the same
// place in the list.
std::string warm_up_result_json(const OnTheFlyWarmUpResult& result) {
    return fmt::format(
        "{{\"schema_version\":{},\"elapsed_seconds\":{},\"query_count\":{},\"warmed_query_count\":{},"
        "\"current_rss_bytes\":{},\"peak_rss_bytes\":{},\"already_warm\":{},\"first_evaluation_completed\":{}}}",
        result.schema_version, seconds(result.elapsed_seconds), result.query_count, result.warmed_query_count,
        optional_number(result.current_rss_bytes), optional_number(result.peak_rss_bytes),
        result.already_warm ? "true" : "false", result.first_evaluation_completed ? "true" : "false");
}

}  // namespace corvesta::on_the_fly_load
