// The "compiled-plane-arena-v1" execution contract of a compiled manifest:
// every stage evaluator (the amplitude stage last) runs fused on one arena of
// split-complex value planes, so before anything is built the load proves,
// from the manifest alone, that the capability is declared on both sides,
// that every stage carries plane bindings with a supported ABI, that those
// bindings are exactly the DAG's inputs and outputs, that no stage reads a
// plane it overwrites, that every leaf is a direct application agreeing with
// its bindings, and that every momentum the leaves read was selected when the
// artifact was generated. A manifest with stage evaluators either passes all
// of it or is refused; older artifacts are told to regenerate.
//
//     const bool arena = CORVESTA_TRY(load_compiled_plane_arena(manifest));
#pragma once

#include <string_view>

#include "core/engine/manifest_records/execution_manifest.hpp"
#include "core/foundations/error.hpp"

namespace corvesta::evaluation {

inline constexpr std::string_view kCompiledPlaneArenaCapability = "compiled-plane-arena-v1";
inline constexpr std::string_view kCompiledPlaneKernelAbi = "pyvorantel-compiled-plane-kernel-v2";
inline constexpr std::string_view kTarnexPlaneApplicationAbi = "pyvorantel-tarnex-plane-application-v2";

// False exactly when the manifest has no stage evaluators (and does not
// declare the contract); true when the whole contract holds.
[[nodiscard]] Result<bool> load_compiled_plane_arena(const manifest_records::ExecutionManifest& manifest);

}  // namespace corvesta::evaluation
