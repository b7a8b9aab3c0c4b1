/*
 * Turns an executor role into text in two forms: a display name looked up by enum value in the
 * shared vocabulary, and a lower-case word that goes into a kernel's symbol name.
 */
#include "core/recurrence/input/direct_executor_role.hpp"

#include <cstddef>
#include <string_view>

#include <fmt/format.h>

#include "core/foundations/record_vocabulary.hpp"

namespace corvesta {
namespace {

std::string_view role_word(DirectExecutorRole role) noexcept {
    switch (role) {
        case DirectExecutorRole::Source: return "source";
        case DirectExecutorRole::Contribution: return "contribution";
        case DirectExecutorRole::Finalization: return "finalization";
        case DirectExecutorRole::Closure: return "closure";
    }
    return "unknown";
}

}  // namespace

std::string_view direct_executor_role_name(DirectExecutorRole role) noexcept {
    const auto& names = diagnostic_names::kDirectExecutorRole.variants;
    // The enum value is the index, so the vocabulary must list the variants in enum order.
    const auto index = static_cast<std::size_t>(role);
    return index < names.size() ? names[index] : "Unknown";
}

std::string native_direct_arena_symbol_name(DirectExecutorRole role, std::uint32_t kernel_id) {
    // Eight hex digits hold any 32-bit ID: Source with kernel 26 ends in `_source_k0000001a_v1`.
    return fmt::format("pyvorantel_recurrence_direct_{}_k{:08x}_v1", role_word(role), kernel_id);
}

}  // namespace corvesta
