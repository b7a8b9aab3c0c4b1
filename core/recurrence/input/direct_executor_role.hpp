// The role of a direct executor, shared by the build-time bridge that reads
// it from JSON and the direct plan that stores it as a u16 word.
#pragma once

#include <cstdint>

namespace corvesta {

enum class DirectExecutorRole : std::uint16_t { Source = 0, Contribution = 1, Finalization = 2, Closure = 3 };

}  // namespace corvesta
