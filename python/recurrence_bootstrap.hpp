// `_build_recurrence_bootstrap_v1(context_json, execution_json, physics_json)`:
// the bytes of a process's recurrence bootstrap image, for the generator to
// write as "recurrence-bootstrap.bin".  The three arguments are borrowed as
// they are; the interpreter lock is released while the image is built, since
// that reads and checks the staged files.
#pragma once

#include <Python.h>

#include <span>

namespace corvesta::python {

[[nodiscard]] std::span<PyMethodDef> recurrence_bootstrap_functions() noexcept;

}  // namespace corvesta::python
