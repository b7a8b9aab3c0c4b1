// A command-line front end of the recurrence lane on the test generator's
// artifacts (tests/python/test_recurrence_runtime.py drives it).
//
//   recurrence_lane_probe partial ARTIFACT MOMENTA POINTS
//       evaluates the point-major momenta in MOMENTA, then makes the last
//       public colour flow's replay target unreachable so that the next
//       evaluation fails after the other flows have run, and reports whether
//       the caller's buffer was left as it was; then restores the flow and
//       evaluates again
//
//   recurrence_lane_probe cache ARTIFACT MOMENTA POINTS CAPACITY
//       bounds the lane's replay destination cache at CAPACITY entries per
//       map, evaluates every single-helicity selection twice and reports the
//       largest sizes the maps reached and whether every value equals that
//       of a runtime with the default cache
//
//   recurrence_lane_probe saturate ARTIFACT MOMENTA POINTS
//       sets the lane's running counters one below their largest value and
//       its running durations to their largest second, runs a resolved
//       evaluation and prints the counters and durations afterwards
//
//   recurrence_lane_probe color-select ARTIFACT MOMENTA POINTS
//       on a contracted-colour artifact, lets colour selections reach the
//       lane (the facade refuses them for full-colour artifacts first) and
//       prints each case's outcome and largest value: the contracted
//       component, and an extra LC flow added to the physics (selected,
//       and unselected)
//   recurrence_lane_probe traffic ARTIFACT MOMENTA POINTS
//       runs two profiled resolved evaluations of the same points and prints
//       the second profile's scratch and broadcast traffic and its row counts
//
//   recurrence_lane_probe prepare-errors ARTIFACT
//       prepares the lane from single edits of the loaded process and prints
//       the refusal of each
//
//   recurrence_lane_probe momentum-roads ARTIFACT MOMENTA POINTS
//       evaluates the momenta read in place (a plain batch) and staged (the
//       same batch under an identity crossing), each with no selection and
//       with one helicity, and reports whether the values agree bit for bit
//       and which road filled the lane's staging buffer
//
//   recurrence_lane_probe axis-errors ARTIFACT MOMENTA POINTS
//       evaluates after single edits of the prepared lane's public axis
//       mapping (or with an unknown helicity id) and prints the refusal of
//       each
//
// Prints one JSON object; failures as {"ok": false, "kind", "message"}.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <iostream>
#include <limits>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/engine/native_runtime_writer.hpp"
#include "core/engine/recurrence_lane/recurrence_lane_entry_points.hpp"
#include "core/engine/runtime_load/process_load.hpp"
#include "tests/support/probe_main.hpp"

namespace {

using namespace corvesta;

std::vector<double> read_momenta(const std::string& path) {
    const std::vector<std::uint8_t> bytes = test_probe::read_file(path);
    std::vector<double> out(bytes.size() / sizeof(double));
    std::memcpy(out.data(), bytes.data(), out.size() * sizeof(double));
    return out;
}

Result<engine::NativeRuntime> load(const std::string& path) {
    return runtime_load::load_process_artifact_runtime(path, std::nullopt, std::nullopt);
}

Status evaluate(engine::NativeRuntime& rt, std::span<const double> momenta, std::uint64_t points,
                const std::optional<std::vector<std::string>>& helicities, std::span<double> out) {
    return rt.evaluate({.momenta = momenta, .point_count = points, .helicities = helicities}, out);
}

int partial(const std::string& path, const std::string& momenta_path, std::uint64_t points) {
    auto rt = load(path);
    if (!rt) return test_probe::report_error(rt.error());
    const std::vector<double> momenta = read_momenta(momenta_path);
    std::vector<double> before(points);
    if (auto ok = evaluate(*rt, momenta, points, std::nullopt, before); !ok)
        return test_probe::report_error(ok.error());
    recurrence_lane::RecurrenceLaneState* lane = recurrence_lane::recurrence_lane_state(*rt);
    if (lane == nullptr || lane->flow_targets.size() < 2)
        return test_probe::report_error(CorvestaError::invalid_argument("not a recurrence lane of several flows"));
    const std::uint32_t saved = lane->flow_targets.back();
    lane->flow_targets.back() = std::numeric_limits<std::uint32_t>::max();
    constexpr double kSentinel = 12345.5;
    std::vector<double> buffer(points, kSentinel);
    const Status failed = evaluate(*rt, momenta, points, std::nullopt, buffer);
    const bool untouched = std::ranges::all_of(buffer, [](double v) { return v == kSentinel; });
    const auto resolved = rt->evaluate_resolved({.momenta = momenta, .point_count = points});
    lane->flow_targets.back() = saved;
    std::vector<double> after(points);
    if (auto ok = evaluate(*rt, momenta, points, std::nullopt, after); !ok) return test_probe::report_error(ok.error());
    std::cout << fmt::format(
        "{{\"ok\": true, \"failed\": {}, \"message\": {}, \"untouched\": {}, \"resolved_failed\": {}, "
        "\"recovered\": {}}}\n",
        !failed.has_value(), test_probe::json_string(failed ? "" : failed.error().message), untouched,
        !resolved.has_value(), before == after);
    return 0;
}

int cache(const std::string& path, const std::string& momenta_path, std::uint64_t points, std::size_t capacity) {
    auto bounded = load(path);
    if (!bounded) return test_probe::report_error(bounded.error());
    auto plain = load(path);
    if (!plain) return test_probe::report_error(plain.error());
    recurrence_lane::RecurrenceLaneState* lane = recurrence_lane::recurrence_lane_state(*bounded);
    if (lane == nullptr) return test_probe::report_error(CorvestaError::invalid_argument("not a recurrence lane"));
    lane->replay_destination_cache = recurrence_lane::ReplayDestinationCache(capacity);
    const std::vector<double> momenta = read_momenta(momenta_path);
    std::size_t selections = 0, programs = 0;
    bool equal = true;
    std::vector<double> a(points), b(points);
    for (int pass = 0; pass < 2; ++pass)
        for (const auto& [id, index] : bounded->resolved_physics()->helicity_index_by_id) {
            const std::optional<std::vector<std::string>> one = std::vector<std::string>{id};
            if (auto ok = evaluate(*bounded, momenta, points, one, a); !ok) return test_probe::report_error(ok.error());
            if (auto ok = evaluate(*plain, momenta, points, one, b); !ok) return test_probe::report_error(ok.error());
            equal = equal && a == b;
            selections = std::max(selections, lane->replay_destination_cache.selections.size());
            programs = std::max(programs, lane->replay_destination_cache.programs.size());
        }
    const recurrence_lane::RecurrenceLaneState* unbounded = recurrence_lane::recurrence_lane_state(*plain);
    std::cout << fmt::format(
        "{{\"ok\": true, \"selections\": {}, \"programs\": {}, \"equal\": {}, \"default_selections\": {}, "
        "\"default_programs\": {}}}\n",
        selections, programs, equal, unbounded->replay_destination_cache.selections.size(),
        unbounded->replay_destination_cache.programs.size());
    return 0;
}

int saturate(const std::string& path, const std::string& momenta_path, std::uint64_t points) {
    auto rt = load(path);
    if (!rt) return test_probe::report_error(rt.error());
    recurrence_lane::RecurrenceLaneState* lane = recurrence_lane::recurrence_lane_state(*rt);
    if (lane == nullptr) return test_probe::report_error(CorvestaError::invalid_argument("not a recurrence lane"));
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    engine::RecurrenceTelemetry& t = lane->telemetry;
    std::uint64_t* counters[] = {&t.momentum_scalar_value_count,     &t.schedule_execution_count,
                                 &t.replay_schedule_execution_count, &t.replay_output_value_count,
                                 &t.contribution_call_count,         &t.contribution_row_count};
    for (std::uint64_t* c : counters) *c = kMax - 1;
    t.schedule.seconds = kMax;
    t.contribution_kernels = {kMax, 999'999'999};
    const std::vector<double> momenta = read_momenta(momenta_path);
    if (auto r = rt->evaluate_resolved({.momenta = momenta, .point_count = points}); !r)
        return test_probe::report_error(r.error());
    std::string values;
    for (const std::uint64_t* c : counters) values += fmt::format("{}\"{}\"", values.empty() ? "" : ", ", *c);
    std::cout << fmt::format(
        "{{\"ok\": true, \"counters\": [{}], \"schedule\": [\"{}\", {}], \"contribution_kernels\": [\"{}\", {}]}}\n",
        values, t.schedule.seconds, t.schedule.nanoseconds, t.contribution_kernels.seconds,
        t.contribution_kernels.nanoseconds);
    return 0;
}

int color_select(const std::string& path, const std::string& momenta_path, std::uint64_t points) {
    const std::vector<double> momenta = read_momenta(momenta_path);
    struct Case {
        std::string name;
        bool extra_flow;
        std::optional<std::vector<std::string>> colors;
    };
    const std::vector<Case> cases = {
        {"contracted", false, std::vector<std::string>{"color:singlet"}},
        {"extra-flow", true, std::vector<std::string>{"flow:extra"}},
        {"extra-flow-unselected", true, std::nullopt},
    };
    std::string out = "{\"ok\": true, \"cases\": [";
    for (std::size_t i = 0; i < cases.size(); ++i) {
        auto rt = load(path);
        if (!rt) return test_probe::report_error(rt.error());
        if (recurrence_lane::recurrence_lane_state(*rt) == nullptr || !rt->resolved_physics())
            return test_probe::report_error(CorvestaError::invalid_argument("not a recurrence lane"));
        engine::NativeRuntimeWriter(*rt).color_accuracy() = physics::ColorAccuracy::Lc;
        auto edited = std::make_shared<physics::ResolvedPhysics>(*rt->resolved_physics());
        edited->physics.selectors.color_flow = true;
        if (cases[i].extra_flow) {
            physics::LcColorFlow flow;
            flow.id = "flow:extra";
            flow.index = edited->physics.color_components.size();
            flow.computed = true;
            flow.coefficient = 1.0;
            edited->color_index_by_id.emplace(flow.id, flow.index);
            edited->physics.color_components.emplace_back(std::move(flow));
        }
        engine::NativeRuntimeWriter(*rt).resolved_physics() = std::move(edited);
        engine::NativeRuntimeWriter(*rt).process_physics_cell().value.reset();
        std::vector<double> values(points, 0.0);
        const Status status =
            rt->evaluate({.momenta = momenta, .point_count = points, .color_flows = cases[i].colors}, values);
        double largest = 0.0;
        for (const double v : values) largest = std::max(largest, std::fabs(v));
        out += fmt::format("{}[{}, {}, {}, {}]", i ? ", " : "", test_probe::json_string(cases[i].name),
                           test_probe::json_string(status ? "ok" : std::string(kind_name(status.error().kind))),
                           test_probe::json_string(status ? "" : status.error().message), largest);
    }
    std::cout << out << "]}\n";
    return 0;
}

int traffic(const std::string& path, const std::string& momenta_path, std::uint64_t points) {
    auto rt = load(path);
    if (!rt) return test_probe::report_error(rt.error());
    const std::vector<double> momenta = read_momenta(momenta_path);
    const std::uint64_t legs = rt->external_leg_count();
    if (legs == 0 || momenta.size() != points * legs * 4)
        return test_probe::report_error(CorvestaError::invalid_argument("momenta do not match the point count"));
    std::vector<std::vector<engine::FourMomentum>> rows(points, std::vector<engine::FourMomentum>(legs));
    for (std::uint64_t p = 0; p < points; ++p)
        for (std::uint64_t l = 0; l < legs; ++l)
            for (std::size_t k = 0; k < 4; ++k) rows[p][l][k] = momenta[(p * legs + l) * 4 + k];
    engine::EvaluationProfile profile;
    // The first call fills the broadcast planes; the second rewrites none.
    for (int call = 0; call < 2; ++call) {
        auto r = rt->dispatch().entry_points->evaluate_resolved_profiled(*rt, rows, {nullptr, nullptr});
        if (!r) return test_probe::report_error(r.error());
        profile = std::move(r->second);
    }
    std::cout << fmt::format(
        "{{\"ok\": true, \"scratch\": {}, \"broadcast\": {}, \"contribution_rows\": {}, "
        "\"finalization_rows\": {}, \"closure_rows\": {}}}\n",
        profile.scratch_traffic_bytes, profile.broadcast_traffic_bytes, profile.recurrence_contribution_row_count,
        profile.recurrence_finalization_row_count, profile.recurrence_closure_row_count);
    return 0;
}

// The lane reads a flat batch without a crossing in place and stages any
// other into its buffer.  The same momenta, once plain and once under an
// identity crossing (every leg its own, factor 1: the values the staging
// copies are the batch's own), each with no selection and with the first
// helicity alone: prints whether each pair agrees bit for bit, the largest
// value, and the size of the lane's staging buffer when prepared, after the
// plain calls and after the crossed ones.
int momentum_roads(const std::string& path, const std::string& momenta_path, std::uint64_t points) {
    auto rt = load(path);
    if (!rt) return test_probe::report_error(rt.error());
    recurrence_lane::RecurrenceLaneState* lane = recurrence_lane::recurrence_lane_state(*rt);
    if (lane == nullptr || !rt->resolved_physics())
        return test_probe::report_error(CorvestaError::invalid_argument("not a recurrence lane"));
    const std::vector<double> momenta = read_momenta(momenta_path);
    std::vector<std::string> ids;
    for (const auto& [id, index] : rt->resolved_physics()->helicity_index_by_id) ids.push_back(id);
    std::ranges::sort(ids);
    const std::optional<std::vector<std::string>> selections[] = {std::nullopt, std::vector<std::string>{ids.front()}};
    std::vector<std::vector<double>> plain, crossed;
    const std::size_t prepared = lane->external_momenta.size();
    for (const auto& selection : selections) {
        plain.emplace_back(points);
        if (auto ok = evaluate(*rt, momenta, points, selection, plain.back()); !ok)
            return test_probe::report_error(ok.error());
    }
    const std::size_t after_plain = lane->external_momenta.size();
    physics::InputCrossingMap identity;
    for (std::uint64_t k = 0; k < rt->external_leg_count(); ++k) identity.push_back({k, k, 1.0});
    engine::NativeRuntimeWriter(*rt).dispatch().input_crossing = std::move(identity);
    for (const auto& selection : selections) {
        crossed.emplace_back(points);
        if (auto ok = evaluate(*rt, momenta, points, selection, crossed.back()); !ok)
            return test_probe::report_error(ok.error());
    }
    std::string equal, largest;
    for (std::size_t i = 0; i < plain.size(); ++i) {
        const bool same = std::memcmp(plain[i].data(), crossed[i].data(), points * sizeof(double)) == 0;
        double top = 0.0;
        for (const double v : plain[i]) top = std::max(top, std::fabs(v));
        equal += fmt::format("{}{}", i ? ", " : "", same);
        largest += fmt::format("{}{}", i ? ", " : "", top);
    }
    std::cout << fmt::format(
        "{{\"ok\": true, \"equal\": [{}], \"largest\": [{}], \"prepared\": {}, \"after_plain\": {}, "
        "\"after_crossed\": {}, \"tile\": {}, \"legs\": {}}}\n",
        equal, largest, prepared, after_plain, lane->external_momenta.size(), lane->point_tile_capacity,
        rt->external_leg_count());
    return 0;
}

// Each case on a runtime loaded afresh: an edit of its lane, then a plain
// (or resolved) evaluation with an optional helicity selection; prints the
// outcome of each. The cases of a contracted-colour lane differ from those
// of a replay lane.
int axis_errors(const std::string& path, const std::string& momenta_path, std::uint64_t points) {
    using Edit = std::function<void(recurrence_lane::RecurrenceLaneState&, const physics::ResolvedPhysics&)>;
    struct Case {
        std::string name;
        Edit edit;
        std::optional<std::vector<std::string>> helicities;
        bool resolved = false;
    };
    const auto keep = [](auto&, const auto&) {};
    const std::vector<Case> replay_cases = {
        {"short-flow-targets", [](auto& l, const auto&) { l.flow_targets.pop_back(); }, std::nullopt},
        {"short-flow-targets-resolved", [](auto& l, const auto&) { l.flow_targets.pop_back(); }, std::nullopt, true},
        {"flow-target-outside",
         [](auto& l, const auto&) { l.flow_targets.back() = std::numeric_limits<std::uint32_t>::max(); }, std::nullopt},
        {"unknown-helicity", keep, std::vector<std::string>{"no-such-helicity"}},
    };
    const std::vector<Case> contracted_cases = {
        {"destination-past-the-helicities",
         [](auto& l, const auto& physics) { l.contracted->destination_helicities.front() = physics.helicity_count(); },
         std::nullopt},
        {"unknown-helicity", keep, std::vector<std::string>{"no-such-helicity"}},
    };
    const std::vector<double> momenta = read_momenta(momenta_path);
    auto probe = load(path);
    if (!probe) return test_probe::report_error(probe.error());
    const recurrence_lane::RecurrenceLaneState* first = recurrence_lane::recurrence_lane_state(*probe);
    if (first == nullptr || !probe->resolved_physics())
        return test_probe::report_error(CorvestaError::invalid_argument("not a recurrence lane"));
    const std::vector<Case>& cases = first->contracted ? contracted_cases : replay_cases;
    std::string out = "{\"ok\": true, \"cases\": [";
    for (std::size_t i = 0; i < cases.size(); ++i) {
        auto rt = load(path);
        if (!rt) return test_probe::report_error(rt.error());
        cases[i].edit(*recurrence_lane::recurrence_lane_state(*rt), *rt->resolved_physics());
        Status status;
        if (cases[i].resolved) {
            const auto r =
                rt->evaluate_resolved({.momenta = momenta, .point_count = points, .helicities = cases[i].helicities});
            if (!r) status = fail(r.error());
        } else {
            std::vector<double> values(points);
            status = evaluate(*rt, momenta, points, cases[i].helicities, values);
        }
        out += fmt::format("{}[{}, {}, {}]", i ? ", " : "", test_probe::json_string(cases[i].name),
                           test_probe::json_string(status ? "ok" : std::string(kind_name(status.error().kind))),
                           test_probe::json_string(status ? "" : status.error().message));
    }
    std::cout << out << "]}\n";
    return 0;
}

// The preparation of the selected recurrence process, loaded afresh.
Result<RecurrenceLanePreparation> preparation(const std::string& path) {
    auto opened = CORVESTA_TRY(runtime_load::open_runtime_artifact(path, std::nullopt));
    auto* manifest = std::get_if<std::unique_ptr<RecurrenceExecutionManifest>>(&opened.execution.manifest);
    if (manifest == nullptr) return fail_invalid_argument("not a recurrence artifact");
    const auto physics = CORVESTA_TRY(runtime_load::read_process_physics(opened.artifact, opened.selection.process));
    return runtime_load::load_recurrence_runtime(opened.artifact, opened.execution.evaluator_directory, **manifest,
                                                 physics);
}

std::optional<std::uint32_t> first_executor_of(const RecurrenceLanePreparation& p, DirectExecutorRole role) {
    for (const DirectRowGroup& g : p.plan.parts().row_groups)
        if (g.role == role && g.executor != std::numeric_limits<std::uint32_t>::max()) return g.executor;
    return std::nullopt;
}

int prepare_errors(const std::string& path) {
    using Edit = std::function<void(RecurrenceLanePreparation&)>;
    const std::vector<std::pair<std::string, Edit>> cases = {
        {"none", [](auto&) {}},
        {"short-defaults", [](auto& p) { p.inputs.prepared_defaults.pop_back(); }},
        {"projection-part-2", [](auto& p) { p.inputs.prepared_bindings.front().component = 2; }},
        {"projection-past-layout",
         [](auto& p) { p.inputs.prepared_bindings.front().prepared_parameter_id = p.plan.parts().parameter_values; }},
        {"short-helicity-mapping", [](auto& p) { p.helicity_mapping.pop_back(); }},
        {"no-public-flows", [](auto& p) { p.public_flow_bindings.clear(); }},
        {"unknown-public-flow", [](auto& p) { p.public_flow_bindings.back() = 999; }},
        {"color-contraction", [](auto& p) { p.color_contraction.emplace(); }},
        {"contribution-without-handle",
         [](auto& p) { p.executor_pool->entries[*first_executor_of(p, DirectExecutorRole::Contribution)].reset(); }},
        {"source-without-role",
         [](auto& p) {
             p.executor_pool->roles[*first_executor_of(p, DirectExecutorRole::Source)] = kUnprovidedExecutorRole;
         }},
    };
    std::string out = "{\"ok\": true, \"cases\": [";
    for (std::size_t i = 0; i < cases.size(); ++i) {
        auto p = preparation(path);
        if (!p) return test_probe::report_error(p.error());
        cases[i].second(*p);
        const auto lane = recurrence_lane::prepare_recurrence_lane(std::move(*p));
        out += fmt::format("{}[{}, {}, {}]", i ? ", " : "", test_probe::json_string(cases[i].first),
                           test_probe::json_string(lane ? "ok" : std::string(kind_name(lane.error().kind))),
                           test_probe::json_string(lane ? "" : lane.error().message));
    }
    std::cout << out << "]}\n";
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string command = argc > 1 ? argv[1] : "";
    if (command == "partial" && argc == 5) return partial(argv[2], argv[3], std::stoull(argv[4]));
    if (command == "cache" && argc == 6) return cache(argv[2], argv[3], std::stoull(argv[4]), std::stoull(argv[5]));
    if (command == "saturate" && argc == 5) return saturate(argv[2], argv[3], std::stoull(argv[4]));
    if (command == "traffic" && argc == 5) return traffic(argv[2], argv[3], std::stoull(argv[4]));
    if (command == "prepare-errors" && argc == 3) return prepare_errors(argv[2]);
    if (command == "color-select" && argc == 5) return color_select(argv[2], argv[3], std::stoull(argv[4]));
    if (command == "momentum-roads" && argc == 5) return momentum_roads(argv[2], argv[3], std::stoull(argv[4]));
    if (command == "axis-errors" && argc == 5) return axis_errors(argv[2], argv[3], std::stoull(argv[4]));
    return test_probe::usage(
        "recurrence_lane_probe partial ARTIFACT MOMENTA POINTS | cache ARTIFACT MOMENTA POINTS CAPACITY | "
        "saturate ARTIFACT MOMENTA POINTS | traffic ARTIFACT MOMENTA POINTS | prepare-errors ARTIFACT | "
        "color-select ARTIFACT MOMENTA POINTS | axis-errors ARTIFACT MOMENTA POINTS");
}
