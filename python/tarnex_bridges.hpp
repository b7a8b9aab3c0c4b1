// The generator's build-time doors to JIT plane applications:
// `_compile_tarnex_plane_application_v2` (a Symbolica listing to the bytes of
// a storage-v3 plane application) and `_eager_direct_descriptor_v1` (such
// bytes to their 64-byte eager plane-table descriptor, after loading them as
// the eager loader will).  Two tables, as each joins the module's ordered
// function list at its own place.
#pragma once

#include <span>

#include "python/py_ref.hpp"

namespace corvesta::python {

[[nodiscard]] std::span<PyMethodDef> tarnex_compile_functions() noexcept;     // _compile_tarnex_plane_application_v2
[[nodiscard]] std::span<PyMethodDef> eager_descriptor_functions() noexcept;  // _eager_direct_descriptor_v1

}  // namespace corvesta::python
