// Checks shared by the binders of eager direct-table kernels: the text
// fields a native eager DirectTable library exports, and the proof, made
// once per callable and tile size, that its rows only name planes of the
// arena, never write the read-only shared-zero plane, only use known factors
// and never let a kernel's inputs overlap its destinations in memory.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/direct_arena/abi.hpp"
#include "core/eager_runtime/direct_invocation_arena.hpp"
#include "core/foundations/error.hpp"

namespace corvesta::evaluator {

// Integrity "native eager DirectTable {table} has a null {field}" /
// "native eager DirectTable {table} has non-UTF-8 {field}: {}".
[[nodiscard]] Result<std::string> read_native_direct_table_text(const char* text, std::string_view table,
                                                                std::string_view field);

// The rows of `callable` against the arena binding for `points` points
// (the checks of binding an eager P-kernel).  For a JIT plane application
// it then grows the binding's descriptor list to one table (inputs plus
// outputs) and its scratch to one tile-long plane per output, so that the
// workspace accounting sees them and a call allocates nothing; a native
// direct table needs neither.
[[nodiscard]] Status prepare_eager_pkernel_descriptors(const eager_runtime::EagerDirectCallable& callable,
                                                       eager_runtime::EagerDirectArenaBinding& binding,
                                                       std::uint32_t points);

// The semantics word of a library that certifies everything the eager lane
// relies on when it calls it in place: the six low bits, all set (split
// planes, point-contiguous planes, factor-free overwrite of its outputs, no
// aliasing, no exceptions). The bits are only ever accepted together, so
// none of them is read, or named, alone.
inline constexpr std::uint32_t kNativeDirectApplicationCertifiedSemantics = 0x3F;

// The 32-byte metadata record a native compiled DirectApplication exports.
struct NativeCompiledDirectApplicationMetadata {
    std::uint32_t abi_version;
    std::uint32_t record_size;
    std::uint32_t semantics_flags;  // kNativeDirectApplicationCertifiedSemantics
    std::uint32_t input_plane_count;
    std::uint32_t scalar_input_count;
    std::uint32_t output_plane_count;
    std::uint32_t simd_lane_width;
    std::uint32_t reserved;
};
static_assert(sizeof(NativeCompiledDirectApplicationMetadata) == 32);

// The record against the binding's counts; `name` is the library's description.
[[nodiscard]] Status check_native_compiled_direct_application_metadata(
    const NativeCompiledDirectApplicationMetadata& record, std::uint32_t input_planes, std::uint32_t scalar_inputs,
    std::uint32_t output_planes, std::string_view name);

// A packed compiled binding: bit 0 the arena (0 current, 1 amplitude), bit 8
// the part (0 real, 1 imaginary), bits 32..63 the binding index.
using CompiledCurrentBinding = std::uint64_t;

// The address of the binding's component row, through the physical mapping
// of currents (empty: the identity; -1: no physical current).
[[nodiscard]] Result<double*> resolve_compiled_current_binding(CompiledCurrentBinding binding,
                                                               const direct_arena::DirectArenaAbiPlanes& view,
                                                               std::span<const std::int32_t> mapping);
[[nodiscard]] Result<double*> resolve_native_compiled_current_binding(CompiledCurrentBinding binding,
                                                                      const direct_arena::DirectArenaAbiPlanes& view,
                                                                      std::span<const std::int32_t> mapping);

}  // namespace corvesta::evaluator
