// The generator's kernel services of the core: `_preflight_eager_kernel_pack`
// checks a prepared kernel pack on disk before it is written into an
// artifact. The bridge keeps the interpreter lock for the whole call.
#pragma once

#include <span>

#include "python/py_ref.hpp"

namespace corvesta::python {

[[nodiscard]] std::span<PyMethodDef> kernel_bridge_functions() noexcept;

}  // namespace corvesta::python
