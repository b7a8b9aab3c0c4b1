// `direct_plan_runtime_probe PLAN EXECUTORS MOMENTA POINTS TILE PARAMETERS OUT [plain]`:
// decodes a lowered direct plan payload, binds the built-in executors the
// EXECUTORS file lists (tests/support/recurrence/intrinsic_executors.py:
// "catalog <digest hex>", then one line per executor ID), compiles the
// backend with the given tile size, binds the comma-separated real
// parameters and evaluates the point-major momenta: every replay target in
// order (point-major, the representative's destinations) or, for a
// complete-colour plan, every destination.  Writes complex f64 pairs to OUT
// and prints "targets T width W tile C" or the error (exit 1).  A last
// argument "select:c0,c1,..." evaluates only those columns of every target
// through a destination selection ("plain" runs one-point tiles without
// fused fanouts or interaction stages, "no-interactions" without interaction
// stages, "packed" switches one-point tiles to the packed layout).  The last
// line also names the interaction stages built and those with a terminal
// closure.  "fanout-road" evaluates a complete-colour plan tile by tile
// with every contribution group that has an executor run through the plan
// fanout program (execute_fanout_group) and every other group alone, and
// first prints "fanout programs G equal E": of the G tile groups with a
// fanout program, the E equal to the one the tile builder makes of their
// rows.
//
// `direct_plan_runtime_probe bindings CATALOG`: runs the plane-binding proof
// on every template of a direct-template catalogue, each prepared kernel
// declared as the target-native library its binding names, and prints one
// line per template: "<id> ok" or "<id> <error message>".
//
// `direct_plan_runtime_probe batch CASES`: the runs above, one a line of
// CASES (tests/support/probe_batch.hpp): a table of cases pays for one
// process start, not one a case.
#include <algorithm>
#include <complex>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <vector>
#include <sstream>
#include <string>

#include "core/foundations/digest.hpp"
#include "core/json/json.hpp"
#include "core/recurrence/direct_backend/plane_binding.hpp"
#include "core/recurrence/direct_plan/direct_codec.hpp"
#include "core/recurrence/direct_runtime/contribution_fanout.hpp"
#include "core/recurrence/direct_runtime/plan_runtime.hpp"
#include "tests/core/recurrence/direct_runtime/intrinsic_executor_file.hpp"
#include "tests/support/probe_batch.hpp"

using namespace corvesta;
using namespace corvesta::recurrence::direct_runtime;

namespace {

// The whole file in one read, not a character at a time: a plan is half
// a megabyte, read again by every case.
std::vector<std::uint8_t> read_file(const char* path) {
    std::ifstream f(path, std::ios::binary | std::ios::ate);
    if (!f) return {};
    const std::streamoff size = f.tellg();
    if (size <= 0) return {};
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(size));
    f.seekg(0);
    f.read(reinterpret_cast<char*>(bytes.data()), size);
    bytes.resize(static_cast<std::size_t>(f.gcount()));
    return bytes;
}

int report(const CorvestaError& e) {
    std::printf("%s\n", e.message.c_str());
    return 1;
}

// A prepared kernel is declared as the compiled evaluator of the library
// its binding names, so that the proof reaches every member it checks.
int prove_bindings(const char* catalog_path) {
    const auto bytes = read_file(catalog_path);
    auto catalog = json::parse_value(std::string(bytes.begin(), bytes.end()));
    if (!catalog) return report(catalog.error());
    const json::Object* root = catalog->as_object();
    const json::Value* templates = root != nullptr ? root->find("templates") : nullptr;
    if (templates == nullptr || templates->as_array() == nullptr) return 2;
    std::size_t id = 0;
    for (const auto& t : *templates->as_array()) {
        const json::Object* object = t.as_object();
        if (object == nullptr) return 2;
        const json::Value* binding = object->find("payload_binding");
        json::Object manifest;
        manifest.push_back("kind", json::Value(std::string("compiled-complex-evaluator")));
        const json::Object* b = binding != nullptr ? binding->as_object() : nullptr;
        const json::Value* path = b != nullptr ? b->find("source_application_path") : nullptr;
        manifest.push_back("library_path", path != nullptr ? *path : json::Value());
        const json::Value declared{std::move(manifest)};
        const auto status = recurrence::direct_backend::bind_recurrence_plane_binding_v2(
            binding, *object, [&](std::uint32_t) { return &declared; });
        std::printf("%zu %s\n", id++, status ? "ok" : status.error().message.c_str());
    }
    return 0;
}

bool same_tiled_program(const recurrence::direct_backend::TiledFanoutProgram& a,
                        const recurrence::direct_backend::TiledFanoutProgram& b) {
    const auto same_steps =
        std::equal(a.steps.begin(), a.steps.end(), b.steps.begin(), b.steps.end(), [](const auto& x, const auto& y) {
            return x.batch == y.batch && x.row_start == y.row_start && x.row_count == y.row_count &&
                   x.representative_start == y.representative_start && x.run_start == y.run_start &&
                   x.run_count == y.run_count;
        });
    const auto same_runs =
        std::equal(a.runs.begin(), a.runs.end(), b.runs.begin(), b.runs.end(), [](const auto& x, const auto& y) {
            return x.row_start == y.row_start && x.row_count == y.row_count && x.scratch_base == y.scratch_base &&
                   x.bundle_start == y.bundle_start && x.bundle_count == y.bundle_count;
        });
    const auto same_bundles = std::equal(a.bundles.begin(), a.bundles.end(), b.bundles.begin(), b.bundles.end(),
                                         [](const auto& x, const auto& y) {
                                             return x.row_start == y.row_start && x.row_count == y.row_count &&
                                                    x.factor == y.factor && x.whole == y.whole;
                                         });
    const auto same_targets =
        std::equal(a.targets.begin(), a.targets.end(), b.targets.begin(), b.targets.end(),
                   [](const auto& x, const auto& y) { return x.destination == y.destination && x.store == y.store; });
    return same_steps && same_runs && same_bundles && same_targets &&
           a.representatives.size() == b.representatives.size() &&
           std::memcmp(a.representatives.data(), b.representatives.data(),
                       a.representatives.size() * sizeof(a.representatives[0])) == 0 &&
           a.scratch_size == b.scratch_size && a.whole_end == b.whole_end &&
           a.uses_private_factor == b.uses_private_factor;
}

// The complete-colour evaluation of "fanout-road" (see the banner).
int fanout_road(DirectPlanRuntime& runtime, std::span<const double> momenta, std::uint64_t points,
                std::vector<std::complex<double>>& out) {
    namespace intr = direct_arena::intrinsics;
    auto& tiles = runtime.tiles();
    const auto& program = tiles.program();
    const auto& plan = runtime.plan();
    const auto& p = plan.parts();
    std::size_t with_program = 0, equal = 0;
    for (std::size_t g = 0; g < program.groups.size(); ++g) {
        const auto* tiled = tiles.tiled_fanout(g);
        if (tiled == nullptr) continue;
        const auto& group = program.groups[g];
        std::vector<intr::ContributionRow> rows(group.row_count);
        std::memcpy(rows.data(), group.rows.data(), rows.size() * sizeof(rows[0]));
        const auto built = recurrence::direct_backend::build_tiled_fanout_program(
            rows, group.destination_width, group.shared_factor, p.current_arena_components,
            static_cast<std::uint32_t>(p.exact_factors.size()));
        ++with_program;
        if (built && same_tiled_program(*tiled, *built)) ++equal;
    }
    std::printf("fanout programs %zu equal %zu\n", with_program, equal);
    const std::uint64_t legs = p.external_sources;
    const std::uint32_t width = p.amplitude_destination_count;
    const auto& runs = runtime.run_groups();
    std::vector<double> tile_momenta;
    for (std::uint64_t first = 0; first < points; first += tiles.tile_capacity()) {
        const auto n = static_cast<std::uint32_t>(std::min<std::uint64_t>(tiles.tile_capacity(), points - first));
        tile_momenta.assign(static_cast<std::size_t>(n) * legs * 4, 0.0);
        for (std::uint64_t s = 0; s < legs; ++s)
            for (std::uint64_t mu = 0; mu < 4; ++mu)
                for (std::uint32_t q = 0; q < n; ++q)
                    tile_momenta[(4 * s + mu) * n + q] = momenta[((first + q) * legs + s) * 4 + mu];
        if (auto s = tiles.fill_identity_momenta(n, tile_momenta); !s) return report(s.error());
        if (auto s = tiles.execute_selected_tile(n, {}, program.amplitude_clear); !s) return report(s.error());
        for (std::uint32_t g = 0; g < program.groups.size(); ++g) {
            const auto& plan_group = p.row_groups[runs[g].plan_group];
            if (plan_group.role != DirectExecutorRole::Contribution || plan_group.executor == kDirectAbsent) {
                const std::uint32_t one[] = {g};
                if (auto s = tiles.execute_selected_tile(n, one, {}); !s) return report(s.error());
                continue;
            }
            DirectRowGroup rows = plan_group;
            rows.row_start = runs[g].row_start;
            rows.row_count = runs[g].row_count;
            const auto handle =
                runtime.catalog().lookup_executor(plan_group.executor, DirectExecutorRole::Contribution);
            if (!handle) return report(handle.error());
            const auto done =
                execute_fanout_group(plan, rows, runtime.fanout_program(), handle->entry, handle->context,
                                     runtime.catalog().capability(plan_group.executor), tiles.kernel_view(), n);
            if (!done) return report(done.error());
        }
        for (std::uint32_t q = 0; q < n; ++q)
            for (std::uint32_t d = 0; d < width; ++d) out.push_back(tiles.amplitude(d, q));
    }
    return 0;
}

int run(int argc, char** argv) {
    if (argc == 3 && std::strcmp(argv[1], "bindings") == 0) return prove_bindings(argv[2]);
    if (argc != 8 && argc != 9) return 2;
    const auto payload = read_file(argv[1]);
    auto plan = decode_direct_plan(payload);
    if (!plan) return report(plan.error());

    auto executors = recurrence::direct_runtime::testing::read_intrinsic_executor_file(argv[2]);
    if (!executors) return report(executors.error());

    DirectBackendOptions options;
    options.point_tile_size = static_cast<std::uint32_t>(std::stoul(argv[5]));
    const std::string mode = argc == 9 ? argv[8] : "";
    options.fuse_single_points = mode != "plain";
    options.interaction_stages = mode != "plain" && mode != "no-interactions";
    std::vector<std::uint32_t> columns;
    if (mode.starts_with("select:")) {
        std::istringstream cs(mode.substr(7));
        for (std::string v; std::getline(cs, v, ',');) columns.push_back(static_cast<std::uint32_t>(std::stoul(v)));
    }
    // "packed": one-point tiles run in the packed single-point storage.
    executors->binding.packed_singleton = mode == "packed";
    std::vector<std::complex<double>> parameters;
    std::istringstream ps(argv[6]);
    for (std::string v; std::getline(ps, v, ',');) parameters.emplace_back(std::stod(v), 0.0);
    auto runtime = build_direct_plan_runtime(std::move(*plan), executors->template_digest,
                                             std::move(executors->binding), parameters, options);
    if (!runtime) return report(runtime.error());

    const auto mbytes = read_file(argv[3]);
    std::vector<double> momenta(mbytes.size() / 8);
    std::memcpy(momenta.data(), mbytes.data(), momenta.size() * 8);
    const std::uint64_t points = std::stoull(argv[4]);

    std::vector<std::complex<double>> out;
    std::size_t width = 0;
    const auto& selectors = runtime->replay_selectors();
    if (mode == "fanout-road") {
        if (!selectors.empty()) return 2;
        if (const int failed = fanout_road(*runtime, momenta, points, out); failed != 0) return failed;
        width = runtime->plan().parts().amplitude_destination_count;
    } else if (selectors.empty()) {
        auto values = runtime->evaluate(momenta, points);
        if (!values) return report(values.error());
        out = std::move(*values);
        width = runtime->plan().parts().amplitude_destination_count;
    } else {
        for (std::uint32_t t = 0; t < selectors.size(); ++t) {
            std::shared_ptr<const DirectReplayDestinationSelection> selection;
            if (mode.starts_with("select:")) {
                std::vector<std::uint32_t> ids;
                for (const auto c : columns) ids.push_back(selectors[t].destinations.at(c));
                auto picked = runtime->select_replay_destinations(t, ids);
                if (!picked) return report(picked.error());
                selection = *picked;
                std::size_t rows = 0;
                for (const auto& g : selection->row_groups) rows += g.row_count;
                std::printf("target %u rows %zu\n", t, rows);
            }
            auto values = runtime->evaluate_replay(t, momenta, points, nullptr, selection.get());
            if (!values) return report(values.error());
            width = selection ? columns.size() : selectors[t].destinations.size();
            out.insert(out.end(), values->begin(), values->end());
        }
    }
    std::ofstream of(argv[7], std::ios::binary);
    of.write(reinterpret_cast<const char*>(out.data()), static_cast<std::streamsize>(out.size() * sizeof(out[0])));
    const auto& interactions = runtime->tiles().program().interactions;
    std::size_t terminal = 0;
    for (const auto& stage : interactions.stages) terminal += stage.program.terminal_rows.empty() ? 0 : 1;
    std::printf("targets %zu width %zu tile %u interactions %zu terminal %zu\n", selectors.size(), width,
                runtime->tiles().tile_capacity(), interactions.stages.size(), terminal);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (test_probe::is_batch(argc, argv)) return test_probe::run_batch("direct_plan_runtime_probe", argv[2], run);
    return run(argc, argv);
}
