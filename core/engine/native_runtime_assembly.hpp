// The last step of loading: the root node and lane that a lane's loader
// built, the selected process and its physics become one complete runtime.
//
// For a selection through an alias or a permutation of the process's legs
// the physics is remapped into the alias's public order, the node tree's
// reduction overrides and LC replay mappings follow the new ids and labels,
// and the caller's momenta are read through an input crossing when the
// permutation moves legs. The resolved physics is then installed into the
// whole tree, the compiled lane materialises its helicity routes, and the
// optional model-parameter file is applied last. A failing step returns its
// error and nothing of the runtime survives.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "core/artifact/process_selection.hpp"
#include "core/engine/native_runtime.hpp"
#include "core/foundations/error.hpp"
#include "core/physics/records.hpp"

namespace corvesta::engine {

// The compiled, eager and recurrence lanes only (Internal error for the
// on-the-fly lane, whose runtime the loader fills itself).
// `compiled` is the lane loader's root node; `lane_state` the lane's entry
// points (absent while that lane is not part of the build: the runtime then
// refuses every evaluation). `features` fixes the SIMD lane width (the host's
// by default; injectable so that every width can be tested on any host).
[[nodiscard]] Result<NativeRuntime> assemble_native_runtime(
    std::string artifact_id, artifact::ProcessSelection selection, physics::ProcessPhysics physics,
    std::string representative_process_key, NativeRuntime compiled, ExecutionLane lane,
    std::unique_ptr<LaneEntryPoints> lane_state, std::optional<std::filesystem::path> model_parameter_json,
    const ProcessorFeatures& features = host_processor_features());

}  // namespace corvesta::engine
