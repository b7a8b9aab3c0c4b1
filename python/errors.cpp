/*
 * Maps core error kinds to Python exception classes and sets the interpreter's error state for the
 * bindings. Each class accessor asks for its base class first, so a request for a leaf builds the
 * chain from the root down, and a failure at any level passes down as null with its exception
 * still set. The raising functions return an empty Raised, which the caller's return type turns
 * into its own failed value.
 */
#include "python/errors.hpp"

#include <string>

namespace corvesta::python {
namespace {

// The part of the dotted name before the dot becomes `__module__`; the classes
// keep the short "_corvesta" that existing callers match on in tracebacks.
PyObject* exception_class(ProcessWideObject& cell, const char* qualified_name, PyObject* base) {
    if (base == nullptr) return nullptr;  // the base's creation failed; its error is set
    return cell.get([&] { return PyErr_NewException(qualified_name, base, nullptr); });
}

// Constant initialisation makes these cells ready before any dynamic initialiser runs, so no
// start-up order matters.
constinit ProcessWideObject corvesta_error_class;
constinit ProcessWideObject artifact_error_class;
constinit ProcessWideObject compatibility_error_class;
constinit ProcessWideObject evaluation_error_class;
constinit ProcessWideObject selector_error_class;
constinit ProcessWideObject model_parameter_error_class;

}  // namespace

PyObject* corvesta_error_type() {
    return exception_class(corvesta_error_class, "_corvesta.CorvestaError", PyExc_Exception);
}
PyObject* artifact_error_type() {
    return exception_class(artifact_error_class, "_corvesta.ArtifactError", corvesta_error_type());
}
PyObject* compatibility_error_type() {
    return exception_class(compatibility_error_class, "_corvesta.CompatibilityError", corvesta_error_type());
}
PyObject* evaluation_error_type() {
    return exception_class(evaluation_error_class, "_corvesta.EvaluationError", corvesta_error_type());
}
PyObject* selector_error_type() {
    return exception_class(selector_error_class, "_corvesta.SelectorError", evaluation_error_type());
}
PyObject* model_parameter_error_type() {
    return exception_class(model_parameter_error_class, "_corvesta.ModelParameterError", evaluation_error_type());
}

// The result is borrowed. With no default label, the compiler can warn when a new kind lacks a
// case. A Selector error gives SelectorError, which Python code can also catch as EvaluationError
// or CorvestaError.
PyObject* exception_type_for_kind(CorvestaErrorKind kind) {
    switch (kind) {
        case CorvestaErrorKind::InvalidArgument: return PyExc_ValueError;
        case CorvestaErrorKind::Artifact:
        case CorvestaErrorKind::Security:
        case CorvestaErrorKind::Integrity:
        case CorvestaErrorKind::Serialization: return artifact_error_type();
        case CorvestaErrorKind::Compatibility:
        case CorvestaErrorKind::UnsupportedPrecision:
        case CorvestaErrorKind::UnsupportedRuntimeCapability: return compatibility_error_type();
        case CorvestaErrorKind::Evaluation:
        case CorvestaErrorKind::Internal: return evaluation_error_type();
        case CorvestaErrorKind::Selector: return selector_error_type();
        case CorvestaErrorKind::ModelParameter: return model_parameter_error_type();
    }
    // Not a kind the core makes; report it as an internal failure.
    return evaluation_error_type();
}

Raised raise_corvesta_error(const CorvestaError& error) {
    PyObject* type = exception_type_for_kind(error.kind);
    // The failed class creation has already set an exception, which then reaches the caller in
    // place of this error.
    if (type == nullptr) return {};
    PyRef text = new_text(error.message);
    if (!text) return {};
    // A str value (not a tuple) becomes the exception's single argument.
    PyErr_SetObject(type, text.get());
    return {};
}

Raised raise_python_error(PyObject* type, const std::string& message) {
    PyErr_SetString(type, message.c_str());
    return {};
}

void note_parameter(const char* name) {
    PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
    // Fetching takes ownership of the three references and clears the indicator, since Python code
    // must not be called with an exception pending.
    PyErr_Fetch(&type, &value, &traceback);
    // The value may still be a bare string or null; add_note needs a real exception instance.
    PyErr_NormalizeException(&type, &value, &traceback);
    if (value != nullptr) {
        const std::string note = std::string("while processing '") + name + "'";
        PyObject* result = PyObject_CallMethod(value, "add_note", "s", note.c_str());
        // The note is optional: if add_note is missing (before Python 3.11) or fails, that error
        // is dropped so the original one survives.
        if (result == nullptr) PyErr_Clear();
        Py_XDECREF(result);
    }
    // Restoring hands the three references back, so they must not be released here.
    PyErr_Restore(type, value, traceback);
}

}  // namespace corvesta::python
