// The profile dictionary of the profiling methods of `Runtime`: "points",
// then one key per field of the finished ProfileReport in its field order
// (a dict keeps insertion order, so callers see that order). The callers add
// their own keys after these.
#pragma once

#include "python/py_ref.hpp"

#include "core/engine/vocabulary/profiles.hpp"

#include <cstdint>

namespace corvesta::python {

// A new dict, or null with the interpreter's exception set.
[[nodiscard]] PyRef build_profile_dict(const engine::ProfileReport& report, std::uint64_t points);

}  // namespace corvesta::python
