// The on-the-fly lane's direct execution manifest (kind
// "pyvorantel-runtime-on-the-fly-execution") read and checked against its
// process: the checks that every later step of the lane's load relies on
// (fixed container contract, canonical kernel-pack paths, positive runtime
// options, a colour policy that agrees with the colour accuracy). The
// records themselves belong to the lane (on_the_fly_execution_manifest.hpp).
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "core/artifact/records.hpp"
#include "core/engine/on_the_fly_manifest/on_the_fly_execution_manifest.hpp"
#include "core/foundations/error.hpp"

namespace corvesta::on_the_fly_manifest {

// The whole document read and checked against the outer process.
[[nodiscard]] Result<OnTheFlyExecutionManifest> parse_on_the_fly_execution_manifest(
    std::span<const std::uint8_t> bytes, const artifact::ArtifactProcess& outer);

[[nodiscard]] Status check_on_the_fly_selector_policy(const OnTheFlySelectorPolicy& policy,
                                                      std::string_view color_accuracy);
[[nodiscard]] Status read_on_the_fly_runtime_container_ref(const OnTheFlyRuntimeContainer& container);

}  // namespace corvesta::on_the_fly_manifest
