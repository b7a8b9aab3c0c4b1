// The Python class `Runtime`: one loaded process, made by
// `Runtime(artifact, *, process=None, model_parameters=None,
// mute_warnings=False)` or the static `Runtime.load` with the same
// arguments, and bound to the thread that made it (py_class.hpp). Every
// getter and method checks the thread, borrows the instance (shared for
// reads, exclusive for evaluations, updates and persistence) and calls one
// operation of the runtime facade. Evaluation holds the interpreter lock
// throughout; only `save` and `load_cache` release it around their core
// call.
#pragma once

#include "python/py_ref.hpp"

#include "core/engine/native_runtime.hpp"

#include <memory>

namespace corvesta::python {

// The class object (borrowed), made on first need; null with an exception
// set if the interpreter cannot.
[[nodiscard]] PyTypeObject* runtime_type();

// A new `Runtime` owning `runtime`, bound to the calling thread.
[[nodiscard]] PyRef wrap_runtime(std::unique_ptr<engine::NativeRuntime> runtime);

}  // namespace corvesta::python
