// The module's exception classes and the one road from a core error to a
// Python exception.
//
// Every binding that calls into the core reports a failed Result with
//
//     if (!result) return raise_corvesta_error(result.error());
//
// The kind of the error chooses the class (InvalidArgument becomes the builtin
// ValueError; the other kinds one of the module's classes below) and the
// message becomes the exception's one argument, unchanged. Argument errors
// found while converting Python objects are raised by the binding itself as
// TypeError or ValueError and do not come here.
//
// The classes are process-wide, created on first need (normally by the
// module's execution step) and shared by every import of the module:
//
//     CorvestaError(Exception)
//     ├── ArtifactError
//     ├── CompatibilityError
//     └── EvaluationError
//         ├── SelectorError
//         └── ModelParameterError
#pragma once

#include <optional>
#include <string>

#include "python/py_ref.hpp"

#include "core/foundations/error.hpp"

namespace corvesta::python {

// Each returns its class (a borrowed reference), creating it and its bases on
// the first call; null with an exception set if the interpreter cannot.
[[nodiscard]] PyObject* corvesta_error_type();
[[nodiscard]] PyObject* artifact_error_type();
[[nodiscard]] PyObject* compatibility_error_type();
[[nodiscard]] PyObject* evaluation_error_type();
[[nodiscard]] PyObject* selector_error_type();
[[nodiscard]] PyObject* model_parameter_error_type();

// The exception class for errors of `kind` (borrowed), or null with an
// exception set.
[[nodiscard]] PyObject* exception_type_for_kind(CorvestaErrorKind kind);

// What the raising functions return once the exception is set: it converts
// to the failed value of each result a binding returns, a null object (any
// pointer or an empty PyRef) or an empty optional.
// (No conversion to a plain value: an optional<bool> must not turn it into
// false.)
struct Raised {
    template <class T>
    operator T*() const noexcept {
        return nullptr;
    }
    operator PyRef() const noexcept { return {}; }
    template <class T>
    operator std::optional<T>() const noexcept {
        return std::nullopt;
    }
};

// Sets the Python exception for `error`: the one road from a core error.
[[nodiscard]] Raised raise_corvesta_error(const CorvestaError& error);

// Sets the builtin exception `type` (TypeError, ValueError, ...) with
// `message`, for an argument the binding itself refuses.
Raised raise_python_error(PyObject* type, const std::string& message);

// Adds the note "while processing '{name}'" to the exception being raised,
// naming the argument a conversion refused.
void note_parameter(const char* name);

}  // namespace corvesta::python
