// Module internals checked inside an embedded interpreter: the error-kind
// mapping against the class objects that the module itself exposes, the
// execution step, and the lazily loaded NumPy API.
#include "python/errors.hpp"
#include "python/numpy_api.hpp"
#include "python/py_ref.hpp"

#include <gtest/gtest.h>

#include <string>

extern "C" PyObject* PyInit__corvesta();

namespace corvesta::python {
namespace {

class EmbeddedModule : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        PyConfig config;
        PyConfig_InitIsolatedConfig(&config);
        PyStatus status = PyConfig_SetBytesString(&config, &config.program_name, CORVESTA_EMBEDDED_PYTHON);
        if (!PyStatus_Exception(status)) status = Py_InitializeFromConfig(&config);
        PyConfig_Clear(&config);
        ASSERT_FALSE(PyStatus_Exception(status)) << (status.err_msg ? status.err_msg : "");
    }
    // The interpreter stays up until the process ends: the process-wide class
    // objects must not outlive it.

    void TearDown() override {
        if (PyErr_Occurred()) {
            PyErr_Print();
            ADD_FAILURE() << "Python exception left pending";
        }
    }

    // A fresh module object built and executed from the module definition, as
    // the import system does for "pyvorantel._corvesta".
    static PyRef make_module() {
        PyObject* definition = PyInit__corvesta();
        if (definition == nullptr || !PyObject_TypeCheck(definition, &PyModuleDef_Type)) return {};
        PyRef machinery = PyRef::steal(PyImport_ImportModule("importlib.machinery"));
        if (!machinery) return {};
        PyRef spec = PyRef::steal(
            PyObject_CallMethod(machinery.get(), "ModuleSpec", "sO", "pyvorantel._corvesta", Py_None));
        if (!spec) return {};
        auto* def = reinterpret_cast<PyModuleDef*>(definition);
        PyRef module = PyRef::steal(PyModule_FromDefAndSpec(def, spec.get()));
        if (!module || PyModule_ExecDef(module.get(), def) < 0) return {};
        return module;
    }

    static PyRef attribute(PyObject* object, const char* name) {
        return PyRef::steal(PyObject_GetAttrString(object, name));
    }

    // Raises `error` and takes the exception back, normalised to an instance.
    static PyRef raise_and_catch(const CorvestaError& error) {
        EXPECT_EQ(raise_corvesta_error(error), nullptr);
        PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
        PyErr_Fetch(&type, &value, &traceback);
        PyErr_NormalizeException(&type, &value, &traceback);
        Py_XDECREF(type);
        Py_XDECREF(traceback);
        return PyRef::steal(value);
    }

    static std::string utf8(PyObject* text) {
        Py_ssize_t size = 0;
        const char* data = PyUnicode_AsUTF8AndSize(text, &size);
        return data ? std::string(data, static_cast<std::size_t>(size)) : std::string("<not text>");
    }
};

TEST_F(EmbeddedModule, EveryKindRaisesItsClassWithTheMessageAsOnlyArgument) {
    PyRef module = make_module();
    ASSERT_TRUE(module);
    PyRef builtins = PyRef::steal(PyImport_ImportModule("builtins"));
    ASSERT_TRUE(builtins);

    struct Case {
        CorvestaErrorKind kind;
        const char* owner;  // "builtins" or the module
        const char* class_name;
    };
    const Case cases[] = {
        {CorvestaErrorKind::InvalidArgument, "builtins", "ValueError"},
        {CorvestaErrorKind::Artifact, "module", "ArtifactError"},
        {CorvestaErrorKind::Security, "module", "ArtifactError"},
        {CorvestaErrorKind::Integrity, "module", "ArtifactError"},
        {CorvestaErrorKind::Compatibility, "module", "CompatibilityError"},
        {CorvestaErrorKind::Serialization, "module", "ArtifactError"},
        {CorvestaErrorKind::Evaluation, "module", "EvaluationError"},
        {CorvestaErrorKind::Selector, "module", "SelectorError"},
        {CorvestaErrorKind::ModelParameter, "module", "ModelParameterError"},
        {CorvestaErrorKind::UnsupportedPrecision, "module", "CompatibilityError"},
        {CorvestaErrorKind::UnsupportedRuntimeCapability, "module", "CompatibilityError"},
        {CorvestaErrorKind::Internal, "module", "EvaluationError"},
    };
    ASSERT_EQ(std::size(cases), static_cast<std::size_t>(kCorvestaErrorKindCount));
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(kind_name(c.kind)));
        const std::string message = "payload \"a.bin\" " + std::string(kind_name(c.kind)) + " failed: 3 of 4";
        PyRef expected_class =
            attribute(std::string(c.owner) == "builtins" ? builtins.get() : module.get(), c.class_name);
        ASSERT_TRUE(expected_class);
        PyRef exception = raise_and_catch(CorvestaError(c.kind, message));
        ASSERT_TRUE(exception);
        // The very class object the module exposes, not merely one of that name.
        EXPECT_EQ(reinterpret_cast<PyObject*>(Py_TYPE(exception.get())), expected_class.get());
        PyRef args = attribute(exception.get(), "args");
        ASSERT_TRUE(args && PyTuple_Check(args.get()));
        ASSERT_EQ(PyTuple_GET_SIZE(args.get()), 1);
        EXPECT_EQ(utf8(PyTuple_GET_ITEM(args.get(), 0)), message);
        PyRef text = PyRef::steal(PyObject_Str(exception.get()));
        ASSERT_TRUE(text);
        EXPECT_EQ(utf8(text.get()), message);
    }
}

TEST_F(EmbeddedModule, MessageTextIsCarriedByteForByte) {
    struct Case {
        const char* label;
        std::string message;
        std::string expected;
    };
    const Case cases[] = {
        {"empty", "", ""},
        {"non-ASCII UTF-8", "colour \xce\xbc \xe2\x86\x92 e", "colour \xce\xbc \xe2\x86\x92 e"},
        {"embedded NUL", std::string("a\0b", 3), std::string("a\0b", 3)},
        // Bytes that are not UTF-8 must not turn the error into a decoding error.
        {"invalid UTF-8", "bad \xff byte", "bad \\xff byte"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        PyRef exception = raise_and_catch(CorvestaError::artifact(c.message));
        ASSERT_TRUE(exception);
        EXPECT_EQ(reinterpret_cast<PyObject*>(Py_TYPE(exception.get())), artifact_error_type());
        PyRef args = attribute(exception.get(), "args");
        ASSERT_TRUE(args && PyTuple_Check(args.get()));
        ASSERT_EQ(PyTuple_GET_SIZE(args.get()), 1);
        EXPECT_EQ(utf8(PyTuple_GET_ITEM(args.get(), 0)), c.expected);
    }
}

TEST_F(EmbeddedModule, EveryExecutionExposesTheSameProcessWideClasses) {
    PyRef first = make_module();
    PyRef second = make_module();
    ASSERT_TRUE(first && second);
    ASSERT_NE(first.get(), second.get());
    for (const char* name : {"CorvestaError", "ArtifactError", "CompatibilityError", "EvaluationError",
                             "SelectorError", "ModelParameterError", "TargetInfo"}) {
        SCOPED_TRACE(name);
        PyRef a = attribute(first.get(), name);
        PyRef b = attribute(second.get(), name);
        ASSERT_TRUE(a && b);
        EXPECT_EQ(a.get(), b.get());
    }
    PyRef raised = raise_and_catch(CorvestaError::selector("unknown helicity id \"h9\""));
    PyRef exposed = attribute(second.get(), "SelectorError");
    ASSERT_TRUE(raised && exposed);
    EXPECT_EQ(reinterpret_cast<PyObject*>(Py_TYPE(raised.get())), exposed.get());
}

TEST_F(EmbeddedModule, ExecutionRefusesANonListAll) {
    PyObject* definition = PyInit__corvesta();
    ASSERT_NE(definition, nullptr);
    auto* def = reinterpret_cast<PyModuleDef*>(definition);
    PyRef module = PyRef::steal(PyModule_NewObject(PyRef::steal(PyUnicode_FromString("probe")).get()));
    ASSERT_TRUE(module);
    PyRef tuple = PyRef::steal(PyTuple_New(0));
    ASSERT_EQ(PyObject_SetAttrString(module.get(), "__all__", tuple.get()), 0);
    EXPECT_LT(PyModule_ExecDef(module.get(), def), 0);
    ASSERT_TRUE(PyErr_ExceptionMatches(PyExc_TypeError));
    PyErr_Clear();
}

TEST_F(EmbeddedModule, NumpyApiLoadsOnFirstUse) {
    ASSERT_TRUE(ensure_numpy_api());
    ASSERT_TRUE(ensure_numpy_api());
    npy_intp shape[1] = {3};
    PyRef array = PyRef::steal(PyArray_SimpleNew(1, shape, NPY_FLOAT64));
    ASSERT_TRUE(array);
    EXPECT_TRUE(PyArray_Check(array.get()));
    EXPECT_EQ(PyArray_SIZE(reinterpret_cast<PyArrayObject*>(array.get())), 3);
}

}  // namespace
}  // namespace corvesta::python
