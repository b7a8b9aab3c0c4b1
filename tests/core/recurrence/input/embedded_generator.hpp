// An embedded interpreter with the test-side generator on its path, for the
// tests that read generated recurrence inputs through the Python bridge.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "python/py_ref.hpp"

namespace corvesta::testing {

// Starts a Python interpreter for the test process and lets derived tests run snippets in it and
// bring results or exception text back to C++. Suite set-up has to come before any snippet,
// because it makes the source tree importable and the prelude of every snippet imports from there.
// A snippet that raises prints its exception and gives an empty reference, while an exception
// still pending when a test ends fails that test.
class EmbeddedGenerator : public ::testing::Test {
public:
    static void SetUpTestSuite() {
        // The interpreter belongs to the process, so a later suite finds it running and keeps the
        // sys.path it already has.
        if (Py_IsInitialized()) return;
        PyConfig config;
        // An isolated configuration ignores PYTHONPATH, so the source root has to be put on
        // sys.path by hand below.
        PyConfig_InitIsolatedConfig(&config);
        PyStatus status = PyConfig_SetBytesString(&config, &config.program_name, CORVESTA_EMBEDDED_PYTHON);
        if (!PyStatus_Exception(status)) status = Py_InitializeFromConfig(&config);
        // Cleared before the assertion, which returns from here on a failed start and would leave
        // the configuration's strings allocated.
        PyConfig_Clear(&config);
        ASSERT_FALSE(PyStatus_Exception(status)) << (status.err_msg ? status.err_msg : "");
        const char* source = std::getenv("CORVESTA_SOURCE_DIR");
        ASSERT_NE(source, nullptr) << "CORVESTA_SOURCE_DIR is not set";
        python::PyRef sys = python::PyRef::steal(PyImport_ImportModule("sys"));
        python::PyRef path = python::PyRef::steal(PyObject_GetAttrString(sys.get(), "path"));
        python::PyRef root = python::PyRef::steal(PyUnicode_FromString(source));
        ASSERT_EQ(PyList_Insert(path.get(), 0, root.get()), 0);
    }

    void TearDown() override {
        if (PyErr_Occurred()) {
            PyErr_Print();
            ADD_FAILURE() << "Python exception left pending";
        }
    }

    // Runs `code` in a fresh namespace that has imported the generator
    // modules; returns the namespace (empty after printing the exception).
    static python::PyRef run(const std::string& code) {
        python::PyRef globals = python::PyRef::steal(PyDict_New());
        PyDict_SetItemString(globals.get(), "__builtins__", PyEval_GetBuiltins());
        const std::string prelude =
            "from tests.support.recurrence import processes, builder_input as bi\n"
            "from tests.support.recurrence.tables import digest_of, tables_digest\n";
        // One dictionary serves as globals and locals, so functions defined in the code see its
        // top-level names, as in a module.
        python::PyRef ran =
            python::PyRef::steal(PyRun_String((prelude + code).c_str(), Py_file_input, globals.get(), globals.get()));
        if (!ran) {
            PyErr_Print();
            return {};
        }
        return globals;
    }

    // The value that `code` bound to `result`.
    static python::PyRef evaluate(const std::string& code) {
        python::PyRef globals = run(code);
        if (!globals) return {};
        return python::PyRef::borrow(PyDict_GetItemString(globals.get(), "result"));
    }

    static std::string text(PyObject* object) {
        Py_ssize_t size = 0;
        // For an object that is not a str this gives null and leaves a TypeError pending, which
        // TearDown reports.
        const char* data = PyUnicode_AsUTF8AndSize(object, &size);
        return data ? std::string(data, static_cast<std::size_t>(size)) : std::string("<not text>");
    }

    // The pending exception as "TypeName: message", cleared.
    static std::string take_exception_text() {
        PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
        PyErr_Fetch(&type, &value, &traceback);
        // The fetch hands over three owned references and clears the error; normalizing makes the
        // value an exception instance, so its str is the message.
        PyErr_NormalizeException(&type, &value, &traceback);
        std::string out = type ? reinterpret_cast<PyTypeObject*>(type)->tp_name : "<none>";
        if (value) {
            python::PyRef s = python::PyRef::steal(PyObject_Str(value));
            out += ": " + (s ? text(s.get()) : std::string("?"));
        }
        Py_XDECREF(type);
        Py_XDECREF(value);
        Py_XDECREF(traceback);
        return out;
    }
};

}  // namespace corvesta::testing
