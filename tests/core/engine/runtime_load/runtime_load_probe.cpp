// A command-line probe of the runtime load road for the Python tests
// (tests/python/test_runtime_loading.py): it runs one operation on files
// written by tests/support/artifact_builder.py and prints the outcome as one
// JSON line, {"ok": true, ...} or {"ok": false, "kind": "...", "message": "..."}.
//
//   runtime_load_probe load PATH [--process REQ]       the whole road
//   runtime_load_probe manifest PATH [--process REQ]   the road up to the lane's manifest
//   runtime_load_probe physics PATH KIND [--process REQ]
//       the artifact opened, then the selected process's physics read and
//       bound to it, and the lane switch's guard for KIND (compiled, eager,
//       recurrence)
//   runtime_load_probe resolve PHYSICS.json            parse and resolve a physics document
//   runtime_load_probe lane PATH [--process REQ]
//       the whole road, then what the on-the-fly runtime holds of its colour:
//       the contracted binding's tile lanes and the symmetric-group
//       workspace's lanes (null when absent)
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>

#include "core/artifact/loaded_artifact.hpp"
#include "core/engine/on_the_fly_load/on_the_fly_runtime.hpp"
#include "core/engine/runtime_load/process_load.hpp"
#include "core/json/json.hpp"
#include "core/physics/resolved_physics.hpp"
#include "core/physics/validation.hpp"

namespace fs = std::filesystem;
using namespace corvesta;
using namespace corvesta::runtime_load;

namespace {

json::Value error_value(const CorvestaError& e) {
    json::Object o;
    o.push_back("ok", json::Value(false));
    o.push_back("kind", json::Value(std::string(kind_name(e.kind))));
    o.push_back("message", json::Value(e.message));
    return json::Value(std::move(o));
}

json::Value ok_value(json::Object o) {
    o.push_back("ok", json::Value(true));
    return json::Value(std::move(o));
}

Result<json::Value> manifest_command(const fs::path& path, const std::optional<std::string>& request) {
    OpenedRuntimeArtifact opened = CORVESTA_TRY(open_runtime_artifact(path, request));
    static constexpr std::string_view kKinds[] = {"generic-dag", "eager", "recurrence", "on-the-fly"};
    json::Object o;
    o.push_back("kind", json::Value(std::string(kKinds[static_cast<std::size_t>(opened.execution.kind())])));
    o.push_back("key", json::Value(std::string(process_contract(opened.execution.manifest).key)));
    o.push_back(
        "evaluator_directory",
        json::Value(opened.execution.evaluator_directory.lexically_relative(opened.artifact.root).generic_string()));
    return ok_value(std::move(o));
}

Result<json::Value> physics_command(const fs::path& path, const std::string& kind,
                                    const std::optional<std::string>& request) {
    const artifact::ProcessCapabilityCheck none;
    artifact::OpenedProcessArtifact opened = CORVESTA_TRY(artifact::open_process_artifact(path, request, none));
    const physics::ProcessPhysics physics =
        CORVESTA_TRY(read_process_physics(opened.artifact, opened.selection.process));
    const RuntimeManifestKind lane = kind == "compiled" ? RuntimeManifestKind::GenericDag
                                     : kind == "eager"  ? RuntimeManifestKind::Eager
                                                        : RuntimeManifestKind::Recurrence;
    CORVESTA_TRY(check_lane_preconditions(lane, physics));
    json::Object o;
    o.push_back("process_id", json::Value(physics.process_id));
    o.push_back("particles", json::Value(static_cast<std::uint64_t>(physics.external_particles.size())));
    return ok_value(std::move(o));
}

Result<json::Value> resolve_command(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    physics::ProcessPhysics physics =
        CORVESTA_TRY(physics::parse_runtime_physics(text.str(), path.filename().string()));
    const physics::ResolvedPhysics resolved = CORVESTA_TRY(physics::resolve_physics(std::move(physics)));
    json::Object o;
    o.push_back("groups", json::Value(static_cast<std::uint64_t>(resolved.resolved_reduction_groups.size())));
    return ok_value(std::move(o));
}

Result<json::Value> lane_command(const fs::path& path, const std::optional<std::string>& request) {
    const engine::NativeRuntime runtime = CORVESTA_TRY(load_process_artifact_runtime(path, request));
    const on_the_fly_load::OnTheFlyLoadedLane* lane = on_the_fly_load::on_the_fly_lane_of(runtime);
    if (lane == nullptr) return fail_invalid_argument("not an on-the-fly runtime");
    const auto count = [](std::optional<std::uint64_t> n) { return n ? json::to_value(*n) : json::Value(); };
    const on_the_fly_load::BoundContractedColor* color = lane->contracted_color.get();
    const auto& workspace = lane->lane.symmetric_group_workspace;
    json::Object o;
    o.push_back("contracted_lane_capacity",
                count(color ? std::optional<std::uint64_t>(color->lane_capacity) : std::nullopt));
    o.push_back("symmetric_group_workspace_lanes",
                count(workspace ? std::optional<std::uint64_t>(workspace->lane_capacity()) : std::nullopt));
    return ok_value(std::move(o));
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::cerr << "usage: runtime_load_probe load|manifest|physics|resolve PATH ...\n";
        return 2;
    }
    const std::string command = argv[1];
    const fs::path path = argv[2];
    std::optional<std::string> request;
    std::string kind;
    for (int i = 3; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--process" && i + 1 < argc) {
            request = argv[++i];
        } else {
            kind = arg;
        }
    }
    Result<json::Value> outcome = fail_invalid_argument("unknown probe command");
    if (command == "load") {
        Result<engine::NativeRuntime> runtime = load_process_artifact_runtime(path, request);
        outcome = runtime ? Result<json::Value>(ok_value({})) : Result<json::Value>(fail(runtime.error()));
    } else if (command == "manifest") {
        outcome = manifest_command(path, request);
    } else if (command == "physics") {
        outcome = physics_command(path, kind, request);
    } else if (command == "lane") {
        outcome = lane_command(path, request);
    } else if (command == "resolve") {
        outcome = resolve_command(path);
    }
    std::cout << json::to_json(outcome ? *outcome : error_value(outcome.error())) << "\n";
    return 0;
}
