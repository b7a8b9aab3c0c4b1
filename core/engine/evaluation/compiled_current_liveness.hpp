// Current-component liveness of the compiled Direct-Arena: from the stage
// programs' reads and writes, the stage position at which each canonical
// current component is produced (the source fill is position 0, stage k is
// k + 1, the amplitude stage last) and the last position that reads it; a
// linear scan in stage order then packs components whose lifetimes do not
// overlap into one physical plane, always reusing the smallest free plane.
// The assignment is verified independently before it is used: no two live
// components share a plane, and no stage reads and writes one plane.
//
//     auto liveness = assign_compiled_current_liveness(stages, amplitude, sources, components);
//     double* row = planes.data() + liveness->physical_plane[c] * pitch;
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "core/foundations/error.hpp"
#include "core/foundations/integer_limits.hpp"

namespace corvesta::evaluation {

// What one leaf reads (zero components excluded) and writes, in canonical
// components, and the binary64 values per point it needs: its own inputs
// and outputs (2 × (inputs + outputs)) and the values its application keeps
// for itself (a JIT leaf's broadcast row per model parameter).
struct CompiledLeafAccess {
    std::vector<std::uint64_t> reads;
    std::vector<std::uint64_t> current_writes;
    std::vector<std::uint64_t> amplitude_writes;
    std::uint64_t local_footprint = 0;
    std::uint64_t persistent_scalars = 0;
};

inline constexpr std::uint32_t kNoPhysicalPlane = kAbsentU32;

struct CompiledCurrentLifetime {
    std::uint64_t component = 0;
    std::uint64_t first = 0;
    std::uint64_t last = 0;
};

struct CompiledCurrentLiveness {
    std::vector<std::uint32_t> physical_plane;  // per canonical component; kNoPhysicalPlane when never produced
    std::uint32_t physical_plane_count = 0;
};

// Producer and last-use tables, one optional stage position per component.
struct CompiledLivenessTables {
    std::vector<std::optional<std::uint64_t>> producer;
    std::vector<std::optional<std::uint64_t>> last_use;
};

[[nodiscard]] Status record_compiled_component_producer(CompiledLivenessTables& tables, std::uint64_t component,
                                                        std::uint64_t position, std::string_view arena);
[[nodiscard]] Status record_compiled_component_use(CompiledLivenessTables& tables, std::uint64_t component,
                                                   std::uint64_t position, std::string_view arena);

// Integrity errors.
[[nodiscard]] Result<CompiledCurrentLiveness> assign_compiled_current_liveness(
    const std::vector<std::vector<CompiledLeafAccess>>& stages, const std::vector<CompiledLeafAccess>& amplitude,
    const std::vector<std::uint64_t>& source_owned, std::uint64_t current_component_count);

[[nodiscard]] Status verify_compiled_current_liveness(const CompiledCurrentLiveness& liveness,
                                                      const std::vector<CompiledCurrentLifetime>& lifetimes,
                                                      const std::vector<std::vector<CompiledLeafAccess>>& stages,
                                                      const std::vector<CompiledLeafAccess>& amplitude);

[[nodiscard]] Status check_compiled_stage_aliasing(const std::string& label,
                                                   const std::vector<std::uint32_t>& physical_plane,
                                                   const std::vector<CompiledLeafAccess>& leaves);

}  // namespace corvesta::evaluation
