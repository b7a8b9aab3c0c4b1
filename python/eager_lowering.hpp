// `_lower_eager_runtime_v1(lowering_input, destination)`: reads an eager
// lowering input object (64 named tables of read-only NumPy columns, text
// catalogues, a declared digest), authenticates it, lowers it into the eager
// plan and publishes the eager runtime container at `destination`.
//
// Every column is copied into owned memory before anything digests it, and
// the digest, the schema fingerprint and the lowering all read that copy:
// Python code that runs later in the call (a `digest` property, say) can
// change the arrays it came from, but never what was authenticated and
// written.
#pragma once

#include <span>

#include "python/py_ref.hpp"

namespace corvesta::python {

[[nodiscard]] std::span<PyMethodDef> eager_lowering_functions() noexcept;

}  // namespace corvesta::python
