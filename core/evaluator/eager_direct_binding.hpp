// Checks shared by the binders of eager direct-table kernels: the text
// fields a native eager DirectTable library exports, and the proof, made
// once per callable and tile size, that its rows only name planes of the
// arena, never write the read-only shared-zero plane, only use known factors
// and never let a kernel's inputs overlap its destinations in memory.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/eager_runtime/direct_invocation_arena.hpp"
#include "core/foundations/error.hpp"

namespace corvesta::evaluator {

// Integrity "native eager DirectTable {table} has a null {field}" /
// "native eager DirectTable {table} has non-UTF-8 {field}: {}".
[[nodiscard]] Result<std::string> read_native_direct_table_text(const char* text, std::string_view table,
                                                                std::string_view field);

// The rows of `callable` against the arena binding for `points` points
// (the checks of binding an eager P-kernel; a native direct table needs no
// descriptor or scratch storage).
[[nodiscard]] Status prepare_eager_pkernel_descriptors(const eager_runtime::EagerDirectCallable& callable,
                                                       const eager_runtime::EagerDirectArenaBinding& binding,
                                                       std::uint32_t points);

}  // namespace corvesta::evaluator
