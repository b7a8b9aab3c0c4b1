// `_lower_recurrence_direct_v2`: the build-time entry that turns one
// recurrence process (builder input, template input, direct-template
// catalogue) into a published direct-plan container and returns the
// lowering-result dictionary.
#pragma once

#include <Python.h>

#include <span>

namespace corvesta::python {

[[nodiscard]] std::span<PyMethodDef> recurrence_lowering_functions() noexcept;

}  // namespace corvesta::python
