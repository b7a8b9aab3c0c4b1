// Small checks that loaders and the runtime facade run on values they are
// about to trust: the length of a caller's flat momentum buffer, and that a
// runtime-physics payload belongs to the process it is loaded for. Pure functions; the first failure is
// returned and nothing is changed.
#pragma once

#include <cstdint>
#include <string_view>

#include "core/artifact/records.hpp"
#include "core/foundations/error.hpp"
#include "core/physics/records.hpp"

namespace corvesta::evaluator {

// The values per point (legs x 4) of a buffer that must hold exactly
// points x legs x 4 binary64 values; InvalidArgument otherwise.
[[nodiscard]] Result<std::uint64_t> check_flat_momenta_length(std::uint64_t value_count, std::uint64_t point_count,
                                                              std::uint64_t leg_count);

// Process id, process expression, colour accuracy and external PDG codes in
// leg order must all agree; else Integrity "runtime physics payload
// \"{physics_path}\" does not match process \"{id}\"".
[[nodiscard]] Status check_runtime_physics_matches_process(const physics::ProcessPhysics& physics,
                                                           const artifact::ArtifactProcess& process);

}  // namespace corvesta::evaluator
