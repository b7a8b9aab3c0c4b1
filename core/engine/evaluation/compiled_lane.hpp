// The compiled lane joined to the runtime: a generic-DAG execution manifest
// of a loaded artifact read, checked against its outer process and loaded
// onto the compiled Direct-Arena, its libraries and evaluator states read as
// declared payloads (verified against their digests while they are read),
// and the lane's entry points over the arena for the runtime facade.
//
// Loading an artifact runs its kernels with the rights of this process:
// digests prove that the bytes are the ones the artifact declares, not who
// wrote them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/artifact/loaded_artifact.hpp"
#include "core/engine/manifest_records/execution_manifest.hpp"
#include "core/engine/native_runtime.hpp"
#include "core/evaluator/evaluator_payloads.hpp"
#include "core/recurrence/color/color_contraction.hpp"
#include "core/foundations/error.hpp"
#include "core/physics/lc_topology_replay.hpp"
#include "core/physics/records.hpp"
#include "core/physics/resolved_physics.hpp"

namespace corvesta::evaluation {

struct LoadedCompiledLane {
    engine::NativeRuntime root;
    std::unique_ptr<engine::LaneEntryPoints> entry_points;
    std::string key;
};

// The plan may declare a runtime model parameter "runtime.lc_sector_id";
// unselected plain evaluation runs with it at -1.0. The clear remembers the
// value and writes -1.0 when the runtime binds that name to a slot of its
// values; the restore writes the remembered value back (the caller restores
// whether the evaluation between the two succeeded or not).
inline constexpr std::string_view kLcSectorParameter = "runtime.lc_sector_id";

struct ClearedLcSector {
    bool present = false;
    std::uint64_t slot = 0;
    double previous = 0.0;
};

[[nodiscard]] ClearedLcSector clear_lc_sector_parameter(engine::NativeRuntime& runtime);
void restore_lc_sector_parameter(engine::NativeRuntime& runtime, const ClearedLcSector& cleared);

// The manifest checks that runtime loading owns (capabilities, the portable
// rule, the confinement of evaluator files, the binding of nested
// executions to the primary process), run on the manifest once it matches
// its outer process and before any evaluator is read or loaded, with the
// absolute directory its evaluator paths are relative to. Runtime loading
// sits above this library, so it hands its checks in.
using CompiledManifestCheck =
    std::function<Status(const manifest_records::ExecutionManifest&, const std::filesystem::path& evaluator_directory)>;

// The colour-contraction payload a manifest names for the symmetric-group
// FFT diagnostic (`path`; none gives null), read as a typed payload of the
// verified evaluator payloads and decoded, after the physics preconditions
// of the diagnostic; runtime loading owns those checks and hands them in.
using CompiledFftPayloadRead = std::function<Result<std::shared_ptr<const RuntimeColorContraction>>(
    std::optional<std::string_view> path, const evaluator::EvaluatorPayloadContext& payload_root)>;

// The largest LC-replay needs of the runtimes above a nested runtime. A
// routed LC replay of a parent reduces into the arena of a nested
// colour-selector runtime with the parent's source groups and targets, so
// every runtime below an LC replay checks its reduction footprint against
// the widest replay above it (and its own). The root starts enabled with
// nothing.
struct ReplayFootprintBound {
    bool enabled = true;
    std::uint64_t source_extent = 0;
    std::uint64_t target_components = 0;
};

// What an enabled LC replay needs over every public helicity and colour:
// the largest source extent of its selection groups and the number of
// target components (helicities x colours). Artifact "enabled LC topology
// replay has no authenticated source group" when the selection has no
// group; "enabled LC topology replay has no authenticated target
// components" for an empty target shape or one beyond 64 bits. The
// replay's own selection errors pass through.
[[nodiscard]] Result<std::pair<std::uint64_t, std::uint64_t>> check_lc_replay_source_groups(
    const physics::LcTopologyReplay& replay, const physics::ResolvedPhysics& resolved);

// `manifest_path` is the artifact-relative path of the execution manifest.
// Without `read_fft_payload` a manifest naming an FFT payload is refused by
// the arena load.
[[nodiscard]] Result<LoadedCompiledLane> load_compiled_lane(const artifact::LoadedArtifact& artifact,
                                                            const artifact::ArtifactProcess& outer,
                                                            std::string_view manifest_path,
                                                            const physics::ProcessPhysics& physics,
                                                            const CompiledManifestCheck& check_manifest,
                                                            const CompiledFftPayloadRead& read_fft_payload = {});

}  // namespace corvesta::evaluation
