// The role of a direct executor, shared by the build-time bridge that reads
// it from JSON and the direct plan that stores it as a u16 word, and the
// exported-symbol name a native kernel library gives each role's kernel.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace corvesta {

enum class DirectExecutorRole : std::uint16_t { Source = 0, Contribution = 1, Finalization = 2, Closure = 3 };

// How many roles there are: tables kept by role have this many entries, and
// a stored code names a role only below it.
inline constexpr std::size_t kDirectExecutorRoleCount = 4;
[[nodiscard]] constexpr bool is_direct_executor_role(std::uint64_t code) noexcept {
    return code < kDirectExecutorRoleCount;
}

// The variant name diagnostics print: "Source", "Contribution", ...
[[nodiscard]] std::string_view direct_executor_role_name(DirectExecutorRole role) noexcept;

// "pyvorantel_recurrence_direct_{role}_k{id as eight lower-case hex digits}_v1",
// the spelling of the generator's kernel libraries and the eager ABI.
[[nodiscard]] std::string native_direct_arena_symbol_name(DirectExecutorRole role, std::uint32_t kernel_id);

}  // namespace corvesta
