// Shared by the validation steps of this folder only.
#pragma once

#include <fmt/format.h>
#include <string>
#include <utility>

#include "core/foundations/error.hpp"

namespace corvesta::validation::detail {

template <class... Args>
[[nodiscard]] std::unexpected<CorvestaError> artifact(fmt::format_string<Args...> f, Args&&... args) {
    return std::unexpected(CorvestaError::artifact(fmt::format(f, std::forward<Args>(args)...)));
}
template <class... Args>
[[nodiscard]] std::unexpected<CorvestaError> integrity(fmt::format_string<Args...> f, Args&&... args) {
    return std::unexpected(CorvestaError::integrity(fmt::format(f, std::forward<Args>(args)...)));
}
template <class... Args>
[[nodiscard]] std::unexpected<CorvestaError> compatibility(fmt::format_string<Args...> f, Args&&... args) {
    return std::unexpected(CorvestaError::compatibility(fmt::format(f, std::forward<Args>(args)...)));
}

// stop - start == dimension, dimension non-zero, without an addition that
// could wrap on crafted counts.
[[nodiscard]] inline bool is_exact_range(std::uint64_t start, std::uint64_t stop, std::uint64_t dimension) noexcept {
    return dimension != 0 && stop >= start && stop - start == dimension;
}

}  // namespace corvesta::validation::detail
