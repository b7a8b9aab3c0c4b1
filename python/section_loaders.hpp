// The generator's section loaders: `_load_eager_reduction_groups_v1`,
// `_load_eager_exact_sections_v1` and `_load_recurrence_exact_sections_v1`
// read compact sections of one process back out of a finished artifact
// directory without building a runtime. They open and check the artifact as
// a runtime load does, accept only the process's plain selection, and hand it
// to its lane's section loader; the interpreter lock is released for all
// file work.
#pragma once

#include <span>

#include "core/json/value.hpp"
#include "python/py_ref.hpp"

namespace corvesta::python {

// A JSON value as new Python objects: null None, booleans bool, integers int
// (the whole u64 range), binary64 float, strings str, arrays list, objects
// dict in the object's (ascending key) order. Null with the interpreter's
// exception set on failure.
[[nodiscard]] PyRef json_value_to_python(const json::Value& value);

[[nodiscard]] std::span<PyMethodDef> section_loader_functions() noexcept;

}  // namespace corvesta::python
