// Module functions that identify the native module, and the TargetInfo class
// that `target_info()` returns:
//
//     abi_version() -> int                     interface version, 1
//     package_version() -> str                 "1.0.0"
//     native_build_inputs_sha256() -> str      digest of the build inputs
//     target_info() -> TargetInfo              triple and host CPU features
//
// TargetInfo is an immutable snapshot made when `target_info()` is called;
// its getters `triple` and `cpu_features` return new objects on every call.
#pragma once

#include "python/py_ref.hpp"

#include <span>

namespace corvesta::python {

// The TargetInfo class (borrowed), created on the first call; null with an
// exception set if the interpreter cannot create it.
[[nodiscard]] PyTypeObject* target_info_type();

// The method records of the four functions, in the order the module adds them.
[[nodiscard]] std::span<PyMethodDef> module_info_functions() noexcept;

}  // namespace corvesta::python
