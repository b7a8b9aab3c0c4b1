// Module internals checked inside an embedded interpreter: the error-kind
// mapping against the class objects that the module itself exposes, the
// execution step, the lazily loaded NumPy API, the momentum conversion (in
// place or copied), and the Runtime class driven over a stand-in lane that
// exists only in the tests (no lane of this build loads an artifact yet).
#include "core/engine/native_runtime_writer.hpp"
#include "python/errors.hpp"
#include "python/numpy_api.hpp"
#include "python/profile_dict.hpp"
#include "python/py_class.hpp"
#include "python/py_ref.hpp"
#include "python/runtime_arguments.hpp"
#include "python/runtime_class.hpp"

#include "tests/core/engine/stand_in_lane.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <new>
#include <tuple>
#include <stdexcept>
#include <string>

extern "C" PyObject* PyInit__corvesta();

// Every C++ allocation of this binary goes through this operator new, so a
// test can make the n-th next one fail and check that the failure surfaces
// as MemoryError instead of unwinding into the interpreter. (The library's
// operator delete releases with free, which matches the malloc below.)
namespace {
// A negative value means disarmed. A value n >= 0 lets n allocations succeed and fails the one
// after them. With 2 the count goes 2, 1, 0 over two successes, and the third allocation moves it
// to -1 and throws. Because it ends at -1, one arming gives one failure, and the error handling
// that follows can allocate again.
std::atomic<int> allocations_before_failure{-1};
}  // namespace

// Replaces the global allocation function, which the standard library's default array and nothrow
// forms also call. The interpreter's own C allocators do not come through here, so an armed
// countdown hits the binding's and engine's C++ code rather than Python objects.
void* operator new(std::size_t size) {
    int left = allocations_before_failure.load(std::memory_order_relaxed);
    while (left >= 0) {
        // A failed exchange, whether spurious or lost to another thread, reloads `left`, and the
        // loop condition tests it again. Each successful exchange thus uses up one step, and a
        // thread that finds the countdown already spent leaves the loop and allocates normally.
        if (allocations_before_failure.compare_exchange_weak(left, left - 1, std::memory_order_relaxed)) {
            // `left` still holds the value from before the decrement, so the caller that moves the
            // count from 0 to -1 is the one that fails.
            if (left == 0) throw std::bad_alloc();
            break;
        }
    }
    // malloc(0) may return null, which would be taken for exhausted memory here, while operator
    // new has to return a non-null pointer for size zero. Hence the request for one byte.
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}

namespace corvesta::python {
namespace {

// Base fixture for tests that need an interpreter and the module but no runtime. Its helpers hand
// back owning PyRef values; an empty one means the Python call failed and its exception is still
// pending.
class EmbeddedModule : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        PyConfig config;
        // The isolated configuration ignores PYTHON* environment variables and the user site
        // directory, so the result does not depend on the shell that starts the tests.
        PyConfig_InitIsolatedConfig(&config);
        // The program name is what the interpreter starts from when it works out where its
        // standard library and site packages are, NumPy among them. Without it the search would
        // begin from this test binary.
        PyStatus status = PyConfig_SetBytesString(&config, &config.program_name, CORVESTA_EMBEDDED_PYTHON);
        if (!PyStatus_Exception(status)) status = Py_InitializeFromConfig(&config);
        // Clearing comes before the assertion because a failed ASSERT returns at once and would
        // skip it. The status stays readable, as it does not live in the config.
        PyConfig_Clear(&config);
        ASSERT_FALSE(PyStatus_Exception(status)) << (status.err_msg ? status.err_msg : "");
    }
    // The interpreter stays up until the process ends: the process-wide class
    // objects must not outlive it.

    void TearDown() override {
        // An exception left behind would show up in the next test's first Python call and be
        // blamed on the wrong code. PyErr_Print also clears the indicator, so one forgotten
        // exception fails one test.
        if (PyErr_Occurred()) {
            PyErr_Print();
            ADD_FAILURE() << "Python exception left pending";
        }
    }

    // A fresh module object built and executed from the module definition, as
    // the import system does for "pyvorantel._corvesta".
    static PyRef make_module() {
        PyObject* definition = PyInit__corvesta();
        // With multi-phase initialisation the init function returns the module definition, not a
        // finished module. The type check makes any other kind of return value stop here instead
        // of being cast to PyModuleDef below.
        if (definition == nullptr || !PyObject_TypeCheck(definition, &PyModuleDef_Type)) return {};
        PyRef machinery = PyRef::steal(PyImport_ImportModule("importlib.machinery"));
        if (!machinery) return {};
        // The spec serves to give the new module its name. The loader is None because nothing is
        // located or loaded from disk here.
        PyRef spec =
            PyRef::steal(PyObject_CallMethod(machinery.get(), "ModuleSpec", "sO", "pyvorantel._corvesta", Py_None));
        if (!spec) return {};
        auto* def = reinterpret_cast<PyModuleDef*>(definition);
        PyRef module = PyRef::steal(PyModule_FromDefAndSpec(def, spec.get()));
        // PyModule_FromDefAndSpec creates the module object but does not run its execution slots.
        // PyModule_ExecDef runs them, and a module returned without that step would lack what
        // execution adds.
        if (!module || PyModule_ExecDef(module.get(), def) < 0) return {};
        return module;
    }

    static PyRef attribute(PyObject* object, const char* name) {
        return PyRef::steal(PyObject_GetAttrString(object, name));
    }

    // Raises `error` and takes the exception back, normalised to an instance.
    static PyRef raise_and_catch(const CorvestaError& error) {
        // The function returns a null pointer so that a binding body can raise and return in one
        // statement. The expectation pins that convention.
        const PyObject* failed = raise_corvesta_error(error);
        EXPECT_EQ(failed, nullptr);
        PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
        PyErr_Fetch(&type, &value, &traceback);
        // A fetched exception may still be a class plus a bare value. Normalising makes `value` a
        // real instance, which the callers need in order to read its type and its `args`.
        PyErr_NormalizeException(&type, &value, &traceback);
        Py_XDECREF(type);
        Py_XDECREF(traceback);
        // PyErr_Fetch handed over three owned references. Type and traceback are released above,
        // and the one to the instance moves into the returned PyRef. The fetch also cleared the
        // indicator, so nothing is pending afterwards.
        return PyRef::steal(value);
    }

    // Takes the length from Python instead of looking for a terminator, so text with an embedded
    // NUL is compared in full. For an object that is not text it returns a marker and leaves the
    // TypeError pending.
    static std::string utf8(PyObject* text) {
        Py_ssize_t size = 0;
        const char* data = PyUnicode_AsUTF8AndSize(text, &size);
        return data ? std::string(data, static_cast<std::size_t>(size)) : std::string("<not text>");
    }
};

// Pins the whole mapping from error kind to Python class. Several kinds share a class: Security,
// Integrity and Serialization all come out as ArtifactError, and both unsupported kinds as
// CompatibilityError.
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
    // Ties the table to the enumeration: a new error kind fails here until it gets a row, so it
    // cannot go in without someone choosing its Python class.
    ASSERT_EQ(std::size(cases), static_cast<std::size_t>(kCorvestaErrorKindCount));
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(kind_name(c.kind)));
        // The quotes, the kind name and the digits make a text that would visibly change if the
        // binding added a prefix, quoted it or formatted it again.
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
    // In the first three rows the expected text equals the message. In the last, byte 0xff cannot
    // be decoded and arrives as the four characters \xff. The NUL row gives its length of 3
    // explicitly, because a plain literal would stop after the first letter.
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
        // The class comes from the C++ accessor, since this test builds no module of its own to
        // look it up in.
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
    // The two modules must be distinct objects, otherwise the identity checks below would compare
    // a module with itself and prove nothing.
    ASSERT_NE(first.get(), second.get());
    for (const char* name : {"CorvestaError", "ArtifactError", "CompatibilityError", "EvaluationError", "SelectorError",
                             "ModelParameterError", "TargetInfo"}) {
        SCOPED_TRACE(name);
        PyRef a = attribute(first.get(), name);
        PyRef b = attribute(second.get(), name);
        ASSERT_TRUE(a && b);
        EXPECT_EQ(a.get(), b.get());
    }
    // Raised from C++ after both executions and compared with the second module's class. If a
    // later execution replaced the class objects, an `except` clause written against one module
    // could miss errors raised through the other.
    PyRef raised = raise_and_catch(CorvestaError::selector("unknown helicity id \"h9\""));
    PyRef exposed = attribute(second.get(), "SelectorError");
    ASSERT_TRUE(raised && exposed);
    EXPECT_EQ(reinterpret_cast<PyObject*>(Py_TYPE(raised.get())), exposed.get());
}

TEST_F(EmbeddedModule, ExecutionRefusesANonListAll) {
    PyObject* definition = PyInit__corvesta();
    ASSERT_NE(definition, nullptr);
    auto* def = reinterpret_cast<PyModuleDef*>(definition);
    // The module is created by hand so that `__all__` can be planted before the execution step
    // runs. The temporary holding the name lives until the end of the full expression, which
    // covers the call that uses it.
    PyRef module = PyRef::steal(PyModule_NewObject(PyRef::steal(PyUnicode_FromString("probe")).get()));
    ASSERT_TRUE(module);
    // An empty tuple is a sequence like the expected list, so the refusal can come only from its
    // type and not from its contents.
    PyRef tuple = PyRef::steal(PyTuple_New(0));
    ASSERT_EQ(PyObject_SetAttrString(module.get(), "__all__", tuple.get()), 0);
    EXPECT_LT(PyModule_ExecDef(module.get(), def), 0);
    ASSERT_TRUE(PyErr_ExceptionMatches(PyExc_TypeError));
    // The TypeError was expected, but TearDown would still report it if it stayed pending.
    PyErr_Clear();
}

TEST_F(EmbeddedModule, NumpyApiLoadsOnFirstUse) {
    ASSERT_TRUE(ensure_numpy_api());
    // The second call covers the path where the API is already loaded, which must report success
    // as well.
    ASSERT_TRUE(ensure_numpy_api());
    npy_intp shape[1] = {3};
    // The NumPy C functions are macros that call through a table filled by the load. Using them
    // before ensure_numpy_api has succeeded would go through an empty table.
    PyRef array = PyRef::steal(PyArray_SimpleNew(1, shape, NPY_FLOAT64));
    ASSERT_TRUE(array);
    EXPECT_TRUE(PyArray_Check(array.get()));
    EXPECT_EQ(PyArray_SIZE(reinterpret_cast<PyArrayObject*>(array.get())), 3);
}

// ---------------------------------------------------------------------------
// Conversions and the Runtime class over the stand-in lane.

// A stand-in runtime of three legs over two helicities and two LC flows;
// with `partial` its helicity coverage is incomplete, so a helicity
// selection queues a coverage warning. `lane` is the ExecutionLane it
// claims (compiled by default). `physics` 1 describes e+ e- > mu- with a
// contracted colour component and a model parameter (for the physics
// getters only); 2 leaves the runtime without physics.
PyObject* make_stand_in_runtime(PyObject*, PyObject* args) {
    int partial = 0;
    int lane = 0;
    int physics_form = 0;
    // All three arguments are optional, and those left out keep the zeros set above. The `p`
    // format stores the truth value of its argument as 0 or 1.
    if (!PyArg_ParseTuple(args, "|pii", &partial, &lane, &physics_form)) return nullptr;
    auto runtime = std::make_unique<engine::NativeRuntime>();
    // The integer is cast without a range check, so scripts must pass a value the enumeration has.
    // They use 0 for compiled, 1 for eager and 2 for a lane that is neither of these.
    engine::NativeRuntimeWriter(*runtime).lane() = static_cast<engine::ExecutionLane>(lane);
    // The scripts' valid batches have the shape (points, 3, 4) because of this count.
    engine::NativeRuntimeWriter(*runtime).external_leg_count() = 3;
    auto physics = engine::testing::stand_in_physics(2, 2);
    physics->physics.process_id = "stand_in";
    physics->physics.process = "a b > c";
    if (partial) physics->physics.coverage.helicities = "partial";
    if (physics_form == 1) {
        auto& p = physics->physics;
        const std::tuple<const char*, std::int32_t, physics::ParticleRole> legs[] = {
            {"e+", -11, physics::ParticleRole::Initial},
            {"e-", 11, physics::ParticleRole::Initial},
            {"mu-", 13, physics::ParticleRole::Final}};
        for (std::uint64_t i = 0; i < 3; ++i) {
            physics::ExternalParticle particle;
            particle.index = i;
            particle.label = i + 1;
            particle.particle = std::get<0>(legs[i]);
            particle.pdg = std::get<1>(legs[i]);
            particle.role = std::get<2>(legs[i]);
            // Slots run opposite to the index: 0, 1, 2 become 2, 1, 0. A getter that returned the
            // index in place of the slot would match for the middle leg alone.
            particle.momentum_slot = 2 - i;
            p.external_particles.push_back(particle);
        }
        // Placed between the two flows, so the component order is c0, k0, c1. The getters must
        // sort components by their type; taking a leading or trailing slice would give a wrong
        // list.
        p.color_components.insert(p.color_components.begin() + 1, physics::ContractedColor{"k0", 0, "delta(i1, i2)"});
        p.selectors.color_flow = false;
        p.selectors.contracted_color = true;
        physics::ModelParameter mass;
        mass.name = "mass.mw";
        mass.kind = physics::ParameterKind::Mass;
        mass.default_real = 80.4;
        // A non-zero imaginary part shows that both halves of the default reach Python and are not
        // swapped or dropped.
        mass.default_imaginary = -0.5;
        mass.mutable_ = true;
        p.model_parameters.push_back(mass);
        p.reduction.kind = physics::ReductionKind::ContractedColor;
        p.reduction.groups.push_back({"g0", "h0", "k0", {"h0", "h1"}, {"k0"}});
    }
    // With form 2 the runtime gets no resolved physics, which makes its `physics` getter raise
    // while getters fed from the identity below still answer.
    if (physics_form != 2) engine::NativeRuntimeWriter(*runtime).resolved_physics() = physics;
    engine::NativeRuntimeWriter(*runtime).identity().artifact_id = std::string(64, 'a');
    engine::NativeRuntimeWriter(*runtime).identity().process = "a b > c";
    engine::NativeRuntimeWriter(*runtime).identity().process_key = "stand_in";
    engine::testing::install_stand_in_lane(*runtime);
    // Ownership of the runtime moves into the Python object, and release() gives the new reference
    // to the interpreter, as a method implementation must.
    return wrap_runtime(std::move(runtime)).release();
}

// Needs static storage: the function object built from it keeps a pointer to this entry and does
// not copy it.
PyMethodDef kMakeStandInRuntime = {"make_runtime", make_stand_in_runtime, METH_VARARGS, nullptr};

// Adds a script namespace to the base fixture. It holds the module as `c`, the runtime factory and
// a few Python helpers, and both `run` and `eval` work in it, so values can pass between scripts
// and C++ assertions by name.
class RuntimeBinding : public EmbeddedModule {
protected:
    void SetUp() override {
        module_ = make_module();
        ASSERT_TRUE(module_);
        globals_ = PyRef::steal(PyDict_New());
        ASSERT_TRUE(globals_);
        // PyEval_GetBuiltins returns a borrowed reference. The dictionary takes its own, so
        // nothing has to be released here.
        ASSERT_EQ(PyDict_SetItemString(globals_.get(), "__builtins__", PyEval_GetBuiltins()), 0);
        ASSERT_EQ(PyDict_SetItemString(globals_.get(), "c", module_.get()), 0);
        PyRef factory = PyRef::steal(PyCFunction_New(&kMakeStandInRuntime, nullptr));
        ASSERT_TRUE(factory);
        ASSERT_EQ(PyDict_SetItemString(globals_.get(), "make_runtime", factory.get()), 0);
        // `raised` catches BaseException because PanicException does not derive from Exception. It
        // returns (class name, text), or None on success, and drops the call's result. `on_thread`
        // passes that on from a second thread, so None there means that the call worked.
        // `unaligned` starts its array one byte into a buffer, which no 8-byte float alignment
        // allows.
        run(R"py(
import numpy as np, threading, warnings, json, pathlib, sys

def raised(call):
    try:
        call()
    except BaseException as error:
        return type(error).__name__, str(error)
    return None

def on_thread(call):
    box = []
    thread = threading.Thread(target=lambda: box.append(raised(call)))
    thread.start()
    thread.join()
    return box[0]

def unaligned(values):
    raw = bytearray(values.nbytes + 1)
    array = np.frombuffer(raw, dtype=np.float64, offset=1, count=values.size).reshape(values.shape)
    array[...] = values
    return array

def read_only(values):
    values = values.copy()
    values.flags.writeable = False
    return values
)py");
    }

    // Runs `code` in the test's namespace; a failed assertion or any other
    // exception fails the test with the traceback printed.
    void run(const char* code) {
        // One dictionary serves as both globals and locals. With separate ones, functions and
        // lambdas in a script would not see the names that the script assigns at its top level.
        PyRef result = PyRef::steal(PyRun_String(code, Py_file_input, globals_.get(), globals_.get()));
        if (!result) {
            PyErr_Print();
            ADD_FAILURE() << "the Python scenario failed (traceback above)";
        }
    }

    // Evaluates a single expression and returns its value as a new reference. A failure is
    // printed, which also clears it, and gives an empty PyRef, so callers assert on the result
    // before using it.
    PyRef eval(const std::string& expression) {
        PyRef result = PyRef::steal(PyRun_String(expression.c_str(), Py_eval_input, globals_.get(), globals_.get()));
        if (!result) {
            PyErr_Print();
            ADD_FAILURE() << "could not evaluate " << expression;
        }
        return result;
    }

    // The class name and message of the pending exception, cleared.
    static std::pair<std::string, std::string> take_error() {
        PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
        PyErr_Fetch(&type, &value, &traceback);
        PyErr_NormalizeException(&type, &value, &traceback);
        // The name is taken from the type itself, and both strings stay empty when nothing was
        // pending. A caller that expected an error then fails its comparison instead of reading a
        // null pointer.
        std::pair<std::string, std::string> out{type ? reinterpret_cast<PyTypeObject*>(type)->tp_name : "", ""};
        if (value) {
            PyRef text = PyRef::steal(PyObject_Str(value));
            if (text) out.second = utf8(text.get());
        }
        Py_XDECREF(type);
        Py_XDECREF(value);
        Py_XDECREF(traceback);
        // PyErr_Fetch already cleared the original exception. This removes one that PyObject_Str
        // may have raised while producing the text.
        PyErr_Clear();
        return out;
    }

    // GoogleTest builds a new fixture object for each test, so every test has its own module and
    // namespace, and names that one script sets are not seen by another.
    PyRef module_;
    PyRef globals_;
};

TEST_F(RuntimeBinding, OnlyAContiguousAlignedFloat64ArrayIsReadInPlace) {
    struct Case {
        const char* label;
        const char* expression;  // x holds the reference batch of two points
        bool in_place;
    };
    // Reading in place needs C order, natural alignment and native float64 all at once, and each
    // copied array row breaks one of these. The "every other component" row repeats the last axis
    // to 8 entries and takes every second, so its values are right but lie 16 bytes apart instead
    // of 8. Being read-only is no obstacle, since the conversion does not write.
    const Case cases[] = {
        {"C-contiguous", "x", true},
        {"full slice", "x[:, :, :]", true},
        {"read-only", "read_only(x)", true},
        {"Fortran order", "np.asfortranarray(x)", false},
        {"every other component", "np.repeat(x, 2, axis=2)[:, :, ::2]", false},
        {"unaligned", "unaligned(x)", false},
        {"big-endian", "x.astype('>f8')", false},
        {"float32", "x.astype(np.float32)", false},
        {"list", "x.tolist()", false},
        {"tuple of lists", "tuple(x.tolist())", false},
    };
    // Gives 24 distinct values from -1.875 to 3.875 in steps of 0.25. They are exact in float32
    // too, so the narrowed row can be compared with == like the others, and distinct values reveal
    // a wrong element order.
    run("x = (np.arange(24, dtype=np.float64).reshape(2, 3, 4) - 7.5) * 0.25");
    // ravel() lists the elements in logical C order: point, then leg, then component. The
    // Fortran-ordered row must arrive in this order although its memory is laid out differently.
    PyRef reference = eval("x.ravel().tolist()");
    ASSERT_TRUE(reference);
    std::vector<double> expected;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(reference.get()); ++i)
        expected.push_back(PyFloat_AsDouble(PyList_GET_ITEM(reference.get(), i)));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        PyRef object = eval(c.expression);
        ASSERT_TRUE(object);
        // The 3 is the number of external legs that the batch has to have.
        const auto input = extract_momenta(object.get(), 3);
        ASSERT_TRUE(input.has_value());
        EXPECT_EQ(input->in_place(), c.in_place);
        EXPECT_EQ(input->point_count(), 2u);
        EXPECT_EQ(std::vector<double>(input->values().begin(), input->values().end()), expected);
        if (c.in_place) {
            // The batch is the array's own buffer, not a copy of it.
            EXPECT_EQ(static_cast<const void*>(input->values().data()),
                      PyArray_DATA(reinterpret_cast<PyArrayObject*>(object.get())));
        }
    }
}

TEST_F(RuntimeBinding, MomentaThatCannotBeABatchAreRefusedWithTheirText) {
    struct Case {
        const char* expression;
        const char* error;  // null: accepted
        const char* message;  // null: only the class is checked
    };
    // The rows also fix the order of the checks. Shape (0, 4, 4) is reported for its leg count,
    // not for being empty, so the shape test comes first. An array that is not three-dimensional
    // is walked like nested sequences: in np.zeros((3, 4)) the first "leg" is already a single
    // float, hence the "not iterable" text. An int64 array is accepted although it cannot be read
    // in place.
    const Case cases[] = {
        {"np.zeros((0, 3, 4))", "ValueError", "momenta must contain at least one point"},
        {"np.zeros((0, 4, 4))", "ValueError", "momenta array has shape (0, 4, 4), expected (points, 3, 4)"},
        {"np.zeros((2, 3, 5))", "ValueError", "momenta array has shape (2, 3, 5), expected (points, 3, 4)"},
        {"[]", "ValueError", "momenta must contain at least one point"},
        {"[[[1, 2, 3]] * 3]", "ValueError", "momenta point 0 leg 0 has 3 components, expected 4"},
        {"[[[1, 2, 3, 4]] * 3, [[1, 2, 3, 4]] * 2 + [[1, 2, 3, 4, 5]]]", "ValueError",
         "momenta point 1 leg 2 has 5 components, expected 4"},
        {"[[[1, 2, 3, 4]] * 4]", "ValueError", "momenta point 0 has 4 external legs, expected 3"},
        {"[[[1, 2, 3, '4']] * 3]", "TypeError", "must be real number, not str"},
        {"np.zeros((3, 4))", "TypeError", "'numpy.float64' object is not iterable"},
        // A 4-D array's legs are rows of four; NumPy's own text for that varies by version.
        {"np.zeros((1, 1, 3, 4))", "TypeError", nullptr},
        {"3", "TypeError", "'int' object is not iterable"},
        {"[[[True, 0, 0, -1.0]] * 3]", nullptr, nullptr},
        // Non-finite components are the lanes' business, not the conversion's.
        {"[[[float('nan'), float('inf'), 0, 0]] * 3]", nullptr, nullptr},
        {"np.full((1, 3, 4), np.nan)", nullptr, nullptr},
        {"np.zeros((1, 3, 4), dtype=np.int64)", nullptr, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expression);
        PyRef object = eval(c.expression);
        ASSERT_TRUE(object);
        const auto input = extract_momenta(object.get(), 3);
        if (c.error == nullptr) {
            EXPECT_TRUE(input.has_value());
            // Accepted rows leave before take_error, as there is no exception to collect.
            continue;
        }
        ASSERT_FALSE(input.has_value());
        // Collecting the error also clears it, so the next row starts with nothing pending.
        const auto [type, message] = take_error();
        EXPECT_EQ(type, c.error);
        if (c.message != nullptr) {
            EXPECT_EQ(message, c.message);
        }
    }
}

TEST_F(RuntimeBinding, ModelParameterValuesAndMappingsConvertByTheirRules) {
    struct ValueCase {
        const char* expression;
        const char* error;
        const char* message;
        double real, imaginary;
    };
    // A plain number gets imaginary part 0, and a two-item list or tuple is read as [real,
    // imaginary]. Booleans are refused explicitly, since Python counts them as integers and True
    // would otherwise pass as 1. A string is not treated as a two-item sequence; it fails when its
    // `real` attribute is read, which explains that row's AttributeError.
    const ValueCase values[] = {
        {"2", nullptr, nullptr, 2.0, 0.0},
        {"-1.0", nullptr, nullptr, -1.0, 0.0},
        {"complex(1, 2)", nullptr, nullptr, 1.0, 2.0},
        {"[1, 2]", nullptr, nullptr, 1.0, 2.0},
        {"(1.5, -2)", nullptr, nullptr, 1.5, -2.0},
        {"np.float64(0.5)", nullptr, nullptr, 0.5, 0.0},
        {"True", "TypeError", "model parameter mw must be numeric, not bool", 0, 0},
        {"[1, 2, 3]", "ValueError", "model parameter mw array must contain [real, imaginary]", 0, 0},
        {"[True, 0]", "TypeError", "model parameter mw real component must be numeric, not bool", 0, 0},
        {"[0, False]", "TypeError", "model parameter mw imaginary component must be numeric, not bool", 0, 0},
        {"[0, 'x']", "TypeError", "model parameter mw imaginary component must be numeric", 0, 0},
        {"'1.5'", "AttributeError", "'str' object has no attribute 'real'", 0, 0},
        {"np.array([1.0, 2.0])", "TypeError", "model parameter mw must be a number or [real, imaginary]", 0, 0},
    };
    for (const ValueCase& c : values) {
        SCOPED_TRACE(c.expression);
        PyRef object = eval(c.expression);
        ASSERT_TRUE(object);
        // The name "mw" serves here for the error texts; no runtime is involved that could know
        // the parameter.
        const auto value = extract_model_parameter_value(object.get(), "mw");
        if (c.error == nullptr) {
            ASSERT_TRUE(value.has_value());
            EXPECT_EQ(value->first, c.real);
            EXPECT_EQ(value->second, c.imaginary);
            continue;
        }
        ASSERT_FALSE(value.has_value());
        const auto [type, message] = take_error();
        EXPECT_EQ(type, c.error);
        EXPECT_EQ(message, c.message);
    }

    // `Twice` returns the same name two times, which a real dict cannot do, so it is the way to
    // reach the duplicate check. `Raising` fails inside items(), and its KeyError must be replaced
    // by the general "must be a mapping" TypeError.
    run(R"py(
class Twice:
    def items(self):
        return [("a", 1), ("a", 2)]
class Raising:
    def items(self):
        raise KeyError("x")
)py");
    struct MappingCase {
        const char* expression;
        const char* error;
        const char* message;
        std::vector<std::string> names;
    };
    // The second row inserts b before a and expects a before b: the update comes out in name
    // order, whatever order the mapping had.
    const MappingCase mappings[] = {
        {"{}", nullptr, nullptr, {}},
        {"{'b': 1, 'a': [2, 3]}", nullptr, nullptr, {"a", "b"}},
        {"{'': 1}", "ValueError", "model parameter names must not be empty", {}},
        {"[('a', 1)]", "TypeError", "model_parameters must be a mapping from names to numbers", {}},
        {"Raising()", "TypeError", "model_parameters must be a mapping from names to numbers", {}},
        {"Twice()", "ValueError", "duplicate model parameter a", {}},
        {"{'a': True}", "TypeError", "model parameter a must be numeric, not bool", {}},
    };
    for (const MappingCase& c : mappings) {
        SCOPED_TRACE(c.expression);
        PyRef object = eval(c.expression);
        ASSERT_TRUE(object);
        const auto update = extract_model_parameter_mapping(object.get());
        if (c.error == nullptr) {
            ASSERT_TRUE(update.has_value());
            std::vector<std::string> names;
            for (const auto& [name, value] : *update) names.push_back(name);
            EXPECT_EQ(names, c.names);
            continue;
        }
        ASSERT_FALSE(update.has_value());
        const auto [type, message] = take_error();
        EXPECT_EQ(type, c.error);
        EXPECT_EQ(message, c.message);
    }
    // A key that is not a string is kept out of the table because its message is not pinned, just
    // its class.
    PyRef numeric_name = eval("{1: 2}");
    ASSERT_TRUE(numeric_name);
    EXPECT_FALSE(extract_model_parameter_mapping(numeric_name.get()).has_value());
    EXPECT_EQ(take_error().first, "TypeError");
}

TEST_F(RuntimeBinding, ArtifactPathsComeThroughThePathProtocol) {
    struct Case {
        const char* expression;
        const char* path;     // null: refused
        const char* message;  // for refusals
    };
    // Refusals carry the underlying Python error, class name included, behind a fixed prefix. The
    // bytes row has a different text from the other two because the path protocol itself accepts
    // bytes, and it is the later conversion to str that refuses them.
    const Case cases[] = {
        {"'a/b'", "a/b", nullptr},
        {"pathlib.Path('a') / 'artifact.json'", "a/artifact.json", nullptr},
        {"3", nullptr,
         "artifact must be a string or path-like object: TypeError: expected str, bytes or os.PathLike object, "
         "not int"},
        {"b'a/b'", nullptr,
         "artifact must be a string or path-like object: TypeError: 'bytes' object cannot be converted to 'str'"},
        {"None", nullptr,
         "artifact must be a string or path-like object: TypeError: expected str, bytes or os.PathLike object, "
         "not NoneType"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expression);
        PyRef object = eval(c.expression);
        ASSERT_TRUE(object);
        const auto path = extract_artifact_path(object.get(), "artifact", NulByte::ForArtifactDiscovery);
        if (c.path != nullptr) {
            ASSERT_TRUE(path.has_value());
            EXPECT_EQ(path->string(), c.path);
            continue;
        }
        ASSERT_FALSE(path.has_value());
        const auto [type, message] = take_error();
        EXPECT_EQ(type, "TypeError");
        EXPECT_EQ(message, c.message);
    }
}

// Compares the lane's numbers with the same formula written in NumPy, then goes through refusals
// and ends by repeating the first evaluation to show that none of them changed the runtime.
TEST_F(RuntimeBinding, EvaluationConvertsItsArgumentsAndMatchesTheLane) {
    // Helicity h0 weighs 1 + 1.1 = 2.1 over the two flows and h1 twice that, 4.2, so the total is
    // 6.3 times the leg sum. Passing "not a batch" with precision 32 must give the precision
    // error, which shows that precision is checked before the momenta are converted. A bare string
    // for `helicities` is refused, although Python could iterate it as the ids "h" and "1".
    run(R"py(
rt = make_runtime()
assert type(rt) is c.Runtime
m = np.random.default_rng(7).normal(size=(5, 3, 4))
# The stand-in lane: every (helicity h, flow k) adds 2**h * (1 + 0.1 k)
# times the weighted leg sum.
weights = np.array([1.0, 0.5, 0.25, 0.125])
legs = (m @ weights) @ np.array([1.0, 2.0, 3.0])
total_weight = sum(2.0 ** h * (1 + 0.1 * k) for h in range(2) for k in range(2))
values = rt.evaluate(m)
assert type(values) is list and len(values) == 5 and all(type(v) is float for v in values)
assert np.allclose(values, total_weight * legs, rtol=1e-14, atol=0)
assert rt.evaluate_with_prec(m, 16) == values
for form in (m.tolist(), np.asfortranarray(m), np.repeat(m, 2, axis=2)[:, :, ::2], read_only(m)):
    assert rt.evaluate(form) == values
only_h1 = rt.evaluate(m, helicities=("h1",))
assert np.allclose(only_h1, 2.0 * 2.1 * legs, rtol=1e-14, atol=0)
assert rt.evaluate(m, helicity_by_point=[1, 1, 1, 1, 1]) == only_h1

PRECISION = ("raw pyvorantel._corvesta supports only precision=16 for Symbolica-free direct TarnEx evaluation; "
             "precision={} must be routed through the public Python Symbolica executor")
assert raised(lambda: rt.evaluate("not a batch", precision=32)) == ("CompatibilityError", PRECISION.format(32))
assert raised(lambda: rt.evaluate_with_prec("not a batch", 15)) == ("CompatibilityError", PRECISION.format(15))
assert raised(lambda: rt.evaluate_resolved(None, precision=0)) == ("CompatibilityError", PRECISION.format(0))
assert raised(lambda: rt.evaluate(m, precision=2 ** 32))[0] == "OverflowError"
assert raised(lambda: rt.evaluate(m, helicities="h1"))[0] == "TypeError"
assert raised(lambda: rt.evaluate(m, helicities=[b"h1"]))[0] == "TypeError"
assert raised(lambda: rt.evaluate(m, helicity_by_point=[0, -1]))[0] == "OverflowError"
assert raised(lambda: rt.evaluate(m, None))[0] == "TypeError"
assert raised(lambda: rt.evaluate(m, colour_flows=None))[0] == "TypeError"
assert raised(lambda: rt.evaluate(m, helicities=["h0"], helicity_by_point=[0] * 5)) == (
    "SelectorError", "helicities and helicity_by_point are mutually exclusive")
assert raised(lambda: rt.evaluate(m[:, :2])) == (
    "ValueError", "momenta array has shape (5, 2, 4), expected (points, 3, 4)")
assert rt.evaluate(m) == values  # every refusal left the runtime usable
)py");
}

// Covers which results are kept and which are built on each read: `values` and `total()` return
// the same list every time, while the id lists are new objects.
TEST_F(RuntimeBinding, ResolvedEvaluationsAreNestedListsWithTheirAxes) {
    // The totals are compared with ==, so they must be summed in this very order, helicity outside
    // and colour inside. The comparison with evaluate() allows rounding, as that sum may be formed
    // in another order. In the last part the instance and its value list refer to each other;
    // after `del` the collector alone can free them, and the count of at least 2 stands for those
    // two objects. The collect() before it removes older garbage.
    run(R"py(
rt = make_runtime()
m = np.random.default_rng(3).normal(size=(4, 3, 4))
r = rt.evaluate_resolved(m)
assert type(r) is c.ResolvedEvaluation
assert r.shape == (4, 2, 2)
assert r.helicity_ids == ["h0", "h1"] and r.color_ids == ["c0", "c1"]
assert r.color_flow_ids == r.color_ids and r.color_flow_ids is not r.color_flow_ids
assert r.color_accuracy == "lc" and r.precision == 16
assert r.values is r.values and r.total() is r.total()
assert len(r.values) == 4 and len(r.values[0]) == 2 and len(r.values[0][0]) == 2
for p in range(4):
    point_sum = -0.0
    for h in range(2):
        for k in range(2):
            point_sum += r.values[p][h][k]
    assert r.total()[p] == point_sum
assert np.allclose(r.total(), rt.evaluate(m), rtol=1e-14, atol=0)
narrowed = rt.evaluate_resolved_with_prec(m, 16, ["h1"], None)
assert narrowed.shape == (4, 1, 2) and narrowed.helicity_ids == ["h1"]
assert narrowed.values == [row[1:] for row in r.values]
for name in ("values", "shape", "precision", "color_accuracy"):
    assert raised(lambda: setattr(r, name, 1))[0] == "AttributeError"
assert raised(lambda: setattr(r, "extra", 1))[0] == "AttributeError"
assert raised(lambda: c.ResolvedEvaluation())[0] == "TypeError"
assert raised(lambda: rt.evaluate_resolved(m, helicities=["h9"])) == ("SelectorError", "unknown resolved helicity id h9")

# An instance put into its own value list is found by the collector.
import gc
gc.collect()
cyclic = rt.evaluate_resolved(m)
cyclic.values.append(cyclic)
del cyclic
assert gc.collect() >= 2
)py");
}

// Follows a coverage text from the queue to Python's warning system. Each scenario starts with a
// new runtime, because one that has already delivered its text does not deliver it again.
TEST_F(RuntimeBinding, CoverageWarningsAreDeliveredOnceEach) {
    // The "always" filter turns off Python's own suppression of repeats, so seeing one warning
    // after two selections proves that the runtime itself holds back the second. In the failing
    // scenario h0 is valid and h9 is not: the text is already queued when the error comes, and it
    // waits for take_warnings(). A selection made while muted does not count as delivered, so the
    // next one after unmuting does warn.
    run(R"py(
HELICITY = "resolved evaluation contains only the helicities represented by this artifact"
m = np.ones((2, 3, 4))
rt = make_runtime(True)
with warnings.catch_warnings(record=True) as seen:
    warnings.simplefilter("always")
    rt.evaluate_resolved(m, helicities=["h0"])
    rt.evaluate_resolved(m, helicities=["h1"])
    rt.evaluate(m)
assert [(w.category, str(w.message)) for w in seen] == [(UserWarning, HELICITY)], seen
assert rt.take_warnings() == [] and rt.take_warnings() == []

# A warning turned into an error fails the call after the evaluation, and
# the delivered queue is empty afterwards.
rt = make_runtime(True)
with warnings.catch_warnings():
    warnings.simplefilter("error")
    assert raised(lambda: rt.evaluate_resolved(m, helicities=["h0"])) == ("UserWarning", HELICITY)
assert rt.take_warnings() == []

# A failed evaluation delivers nothing and leaves its queue for take_warnings.
rt = make_runtime(True)
with warnings.catch_warnings(record=True) as seen:
    warnings.simplefilter("always")
    assert raised(lambda: rt.evaluate_resolved(m, helicities=["h0", "h9"]))[0] == "SelectorError"
assert seen == []
assert rt.take_warnings() == [HELICITY] and rt.take_warnings() == []

# The benchmark leaves queued texts in place; a profile delivers them.
rt = make_runtime(True)
assert raised(lambda: rt.evaluate_resolved(m, helicities=["h0", "h9"]))[0] == "SelectorError"
with warnings.catch_warnings(record=True) as seen:
    warnings.simplefilter("always")
    rt._benchmark_f64_wall_time(m, 2)
    assert seen == []
    rt.profile(m)
    rt.profile_repeated(m, 2)
assert [str(w.message) for w in seen] == [HELICITY] and rt.take_warnings() == []

# Muted, nothing is queued or issued; unmuting does not bring it back.
rt = make_runtime(True)
rt.mute_warnings(); rt.mute_warnings()
with warnings.catch_warnings(record=True) as seen:
    warnings.simplefilter("always")
    rt.evaluate_resolved(m, helicities=["h0"])
    rt.unmute_warnings()
    assert rt.take_warnings() == []
    rt.evaluate_resolved(m, helicities=["h0"])
assert [str(w.message) for w in seen] == [HELICITY]
)py");
}

// Getters return new objects, so a caller may change a returned list without affecting the record
// or later readers.
TEST_F(RuntimeBinding, PhysicsAndGettersAreFreshSnapshots) {
    // Appending None alters one returned list, and the next read again has two entries. Attributes
    // refuse assignment, both existing and new ones. Unlike the runtime, the snapshot has no
    // thread restriction: `on_thread` gives None when the read raised nothing.
    run(R"py(
rt = make_runtime()
assert rt.physics is not rt.physics and rt.physics.process_id == rt.physics.process_id == "stand_in"
pp = rt.physics
assert type(pp) is c.ProcessPhysics
assert pp.helicities[0] is not pp.helicities[0]
pp.helicities.append(None)
assert len(pp.helicities) == 2
assert [h.id for h in pp.helicities] == ["h0", "h1"] and [f.id for f in pp.color_flows] == ["c0", "c1"]
assert pp.contracted_color_components == []
assert pp.selector_capabilities == ["helicity", "color_flow"]
assert pp.color_accuracy == "lc" and pp.helicity_coverage == "complete"
assert type(pp.reduction) is c.PhysicsReduction and pp.reduction.kind == "lc-diagonal"
h = pp.helicities[1]
assert (h.id, h.index, h.computed, h.structural_zero, h.values) == ("h1", 1, True, False, [])
for target, name in ((pp, "process_id"), (h, "id"), (pp.color_flows[0], "word"), (pp.reduction, "kind")):
    assert raised(lambda: setattr(target, name, "x"))[0] == "AttributeError"
    assert raised(lambda: setattr(target, "extra", "x"))[0] == "AttributeError"
# An immutable snapshot may be read on any thread.
assert on_thread(lambda: pp.process_id) is None
assert (rt.process, rt.process_id, rt.color_accuracy, rt.artifact_id) == ("a b > c", "stand_in", "lc", "a" * 64)
metadata = json.loads(rt.metadata_json())
assert metadata["process_key"] == rt.process_id and metadata["process"] == rt.process
assert json.loads(rt.physics_json())["process_id"] == "stand_in"
assert isinstance(json.loads(rt._exact_runtime_state_json()), dict)
)py");
}

TEST_F(RuntimeBinding, PhysicsRecordsBecomeTheirValueObjects) {
    // Form 1 stores k0 between the two flows, yet the flow list shows c0 and c1 alone, and k0
    // keeps its recorded index 0 instead of its position 1. Appending "h9" to one group's list
    // must not appear when the groups are read again. The bare runtime fails the same way twice,
    // so the first failed read leaves nothing half-built behind, and its process id still answers
    // because it comes from the identity.
    run(R"py(
pp = make_runtime(False, 0, 1).physics
assert [(e.index, e.label, e.name, e.pdg_id, e.state, e.momentum_slot) for e in pp.external_particles] == [
    (0, 1, "e+", -11, "incoming", 2), (1, 2, "e-", 11, "incoming", 1), (2, 3, "mu-", 13, "outgoing", 0)]
assert [f.id for f in pp.color_flows] == ["c0", "c1"]
k = pp.contracted_color_components
assert [(x.id, x.index, x.description) for x in k] == [("k0", 0, "delta(i1, i2)")]
assert pp.selector_capabilities == ["helicity", "contracted_color"]
(mw,) = pp.model_parameters
assert (mw.name, mw.kind, mw.default_real, mw.default_imaginary, mw.mutable) == ("mass.mw", "mass", 80.4, -0.5, True)
reduction = pp.reduction
assert reduction.kind == "contracted-color" and reduction is not pp.reduction
(g,) = reduction.groups
assert (g.id, g.representative_helicity_id, g.representative_color_id, g.physical_helicity_ids,
        g.physical_color_ids) == ("g0", "h0", "k0", ["h0", "h1"], ["k0"])
g.physical_helicity_ids.append("h9")
assert reduction.groups[0].physical_helicity_ids == ["h0", "h1"]

# A runtime whose physics cannot be produced raises the same error on every
# read and stays usable otherwise.
bare = make_runtime(False, 0, 2)
first, second = raised(lambda: bare.physics), raised(lambda: bare.physics)
assert first == second and first[0] == "ArtifactError" and "resolved physics metadata" in first[1], first
assert bare.process_id == "stand_in"
)py");
}

TEST_F(RuntimeBinding, AnotherThreadIsRefusedAndTheRuntimeStaysUsable) {
    // The thread check comes before the other work: on the owning thread save("x") would complain
    // about the runtime's kind, but here it gives PanicException. For the drop, `box` holds the
    // last reference and clearing it on the second thread runs the deallocator there. A
    // deallocator cannot raise to a caller, so the error goes to the unraisable hook. The
    // `finally` restores the hook, as later tests share this interpreter.
    run(R"py(
rt = make_runtime()
m = np.ones((2, 3, 4))
before = rt.evaluate(m)
SENT = "_corvesta::Runtime is unsendable, but sent to another thread"
for call in (lambda: rt.process, lambda: rt.physics, lambda: rt.evaluate(m), lambda: rt.save("x"),
             lambda: rt.take_warnings()):
    assert on_thread(call) == ("PanicException", SENT)
r = rt.evaluate_resolved(m)
assert on_thread(lambda: r.values) == (
    "PanicException", "_corvesta::ResolvedEvaluation is unsendable, but sent to another thread")
assert on_thread(lambda: r.total()) [0] == "PanicException"
assert rt.evaluate(m) == before and r.shape == (2, 2, 2)

# Dropped on another thread: reported, and the runtime's memory is leaked.
reports = []
previous = sys.unraisablehook
sys.unraisablehook = lambda report: reports.append((type(report.exc_value).__name__, str(report.exc_value)))
try:
    box = [make_runtime()]
    thread = threading.Thread(target=box.clear)
    thread.start()
    thread.join()
finally:
    sys.unraisablehook = previous
assert reports == [("RuntimeError", "_corvesta::Runtime is unsendable, but is being dropped on another thread")]
)py");
}

TEST_F(RuntimeBinding, ReentrantUseFromACallbackIsRefusedByTheBorrow) {
    // Delivering the warning runs Python code while the outer call still has the runtime mutably
    // borrowed, and `reenter` uses that moment. evaluate() wants an exclusive borrow and process a
    // shared one, which explains the two different texts. `raised` swallows both errors, so the
    // hook returns normally and the outer evaluation finishes. Leaving catch_warnings restores
    // showwarning.
    run(R"py(
rt = make_runtime(True)
m = np.ones((2, 3, 4))
inner = []
def reenter(*args, **kwargs):
    inner.append(raised(lambda: rt.evaluate(m)))
    inner.append(raised(lambda: rt.process))
with warnings.catch_warnings():
    warnings.simplefilter("always")
    warnings.showwarning = reenter
    rt.evaluate_resolved(m, helicities=["h0"])
assert inner == [("RuntimeError", "Already borrowed"), ("RuntimeError", "Already mutably borrowed")], inner
assert len(rt.evaluate(m)) == 2
)py");
}

TEST_F(RuntimeBinding, PersistenceAndModelParameterMethodsReportTheirErrors) {
    // The empty directory at the end shows that save() refused before creating a file. None and 7
    // give a TypeError and not the "on-the-fly" refusal, so the path is converted before the
    // runtime's kind is looked at. An empty mapping succeeds: there is no name in it that could be
    // refused.
    run(R"py(
import tempfile, os
rt = make_runtime()
with tempfile.TemporaryDirectory() as directory:
    target = os.path.join(directory, "cache.bin")
    for call in (lambda: rt.save(target), lambda: rt.save(pathlib.Path(target)), lambda: rt.save(path=target)):
        assert raised(call) == ("CompatibilityError", "save() requires an on-the-fly runtime")
    assert raised(lambda: rt.load_cache(target)) == ("CompatibilityError", "load_cache() requires an on-the-fly runtime")
    assert os.listdir(directory) == []
for bad in (None, 7):
    error = raised(lambda: rt.save(bad))
    assert error[0] == "TypeError" and error[1].startswith("artifact must be a string or path-like object: "), error
assert raised(lambda: rt.save())[0] == "TypeError"
assert rt.clear() is None

assert raised(lambda: rt.set_model_parameter(1, 2.0))[0] == "TypeError"
assert raised(lambda: rt.set_model_parameter("mw", True)) == ("TypeError", "model parameter mw must be numeric, not bool")
assert raised(lambda: rt.set_model_parameters([("mw", 1.0)])) == (
    "TypeError", "model_parameters must be a mapping from names to numbers")
kind, message = raised(lambda: rt.set_model_parameter("mw", 80.4))
assert kind == "ModelParameterError", (kind, message)
assert raised(lambda: rt.set_model_parameters({"mw": 80.4}))[0] == "ModelParameterError"
assert rt.set_model_parameters({}) is None
)py");
}

// Checks the profile dictionaries as callers see them: the report's keys in a fixed order, then
// what the binding appends, with `values` last and present on request alone.
TEST_F(RuntimeBinding, ProfilesAndTheBenchmarkForwardTheFacadeAndAddTheirKeys) {
    run(R"py(
rt = make_runtime()
m = np.random.default_rng(5).normal(size=(5, 3, 4))
values = rt.evaluate(m)
d = rt.profile(m)
keys = list(d)
assert len(keys) == 112 and keys[0] == "points" and keys[1] == "wall_time_s"
assert keys[110] == "native_output_allocation_count" and keys[111] == "execution_mode"
assert d["points"] == 5 and d["execution_mode"] == "compiled" and "values" not in d
with_values = rt.profile(m, include_values=True)
assert list(with_values)[-2:] == ["execution_mode", "values"] and with_values["values"] == values
assert list(rt.evaluate_profile(m)) == keys
assert rt.profile_repeated(m, 3)["points"] == 15 and rt.profile(m.tolist())["points"] == 5
assert rt.profile(m, helicity_by_point=[0, 1, 0, 1, 0], include_values=True)["values"] == rt.evaluate(
    m, helicity_by_point=[0, 1, 0, 1, 0])
assert type(rt._benchmark_f64_wall_time(m, 5)) is float

PRECISION = ("raw pyvorantel._corvesta supports only precision=16 for Symbolica-free direct TarnEx evaluation; "
             "precision={} must be routed through the public Python Symbolica executor")
for call in (lambda: rt.profile("x", precision=32), lambda: rt.profile_repeated("x", 2, precision=32),
             lambda: rt._benchmark_f64_wall_time("x", 2, precision=32),
             lambda: rt._profile_arena_repeated("x", 2, precision=32)):
    assert raised(call) == ("CompatibilityError", PRECISION.format(32))
assert raised(lambda: rt.profile(m, include_values=1))[0] == "TypeError"
assert raised(lambda: rt.profile_repeated(m, -1))[0] == "OverflowError"
assert raised(lambda: rt._profile_arena_repeated(m, 1, helicity_by_point=[0]))[0] == "TypeError"
assert raised(lambda: rt._profile_arena_repeated(m, 0)) == ("ValueError", "arena profile repetitions must be positive")
assert raised(lambda: rt._profile_arena_repeated(m, 1)) == (
    "CompatibilityError", "warmed Arena profiling requires a compiled Direct-Arena artifact")
assert raised(lambda: make_runtime(False, 2)._profile_arena_repeated(m, 1)) == (
    "CompatibilityError", "warmed Arena profiling is available only for eager and compiled execution")
eager = make_runtime(False, 1)
assert "values" not in eager._profile_arena_repeated(m, 3)
arena = eager._profile_arena_repeated(m, 3, include_values=True)
assert arena["points"] == 15 and arena["execution_mode"] == "eager"
assert list(arena)[-7:] == ["execution_mode", "profile_boundary", "borrowed_flat_input", "preallocated_output",
                            "phase_timing_scope", "evaluator_timing_available", "values"]
assert arena["profile_boundary"] == "warmed-direct-arena-borrowed-input-preallocated-output-v1"
assert arena["borrowed_flat_input"] is True and arena["preallocated_output"] is True
assert arena["phase_timing_scope"] == "coarse-arena-boundary-only-v1" and arena["evaluator_timing_available"] is False
assert arena["values"] == values
)py");
}

TEST_F(RuntimeBinding, AFaultInsideABodySurfacesAsThePanicException) {
    // `guarded` runs a binding body and turns a C++ exception that escapes it into a Python one
    // plus a null result, so nothing unwinds through the interpreter's C frames.
    PyObject* result = guarded([]() -> PyObject* { throw std::runtime_error("stage table torn"); });
    EXPECT_EQ(result, nullptr);
    ASSERT_TRUE(PyErr_Occurred());
    EXPECT_TRUE(PyErr_ExceptionMatches(panic_exception_type()));
    EXPECT_FALSE(PyErr_ExceptionMatches(PyExc_Exception));  // not for ordinary handlers
    EXPECT_EQ(take_error().second, "unexpected native exception: stage table torn");
    // bad_alloc is a std::exception like the one above, but it has its own mapping: Python code
    // can handle MemoryError, whereas PanicException passes by `except Exception`.
    result = guarded([]() -> PyObject* { throw std::bad_alloc(); });
    EXPECT_EQ(result, nullptr);
    EXPECT_TRUE(PyErr_ExceptionMatches(PyExc_MemoryError));
    PyErr_Clear();
}

TEST_F(RuntimeBinding, AFailedAllocationOutsideABodyDoesNotUnwindIntoTheInterpreter) {
    // Everything the calls need is built before the countdown is armed. The runtime, the bound
    // method or the argument objects could otherwise use up the failure meant for the parser.
    run("rt = make_runtime()\nm = np.ones((2, 3, 4))");
    PyRef evaluate = eval("rt.evaluate");
    PyRef runtime_class = attribute(module_.get(), "Runtime");
    PyRef args = eval("(m,)");
    // No entry point here knows this keyword, so the parser has to refuse the call and compose its
    // text, which is where the allocation fails.
    PyRef keywords = eval("{'colour': 1}");
    ASSERT_TRUE(evaluate && runtime_class && args && keywords);
    struct Case {
        const char* label;
        // Wrapped in std::function, whose construction may allocate; that happens while the table
        // is built, before arming.
        std::function<PyObject*()> call;
        const char* error;    // the exception's class
        const char* message;  // null: not checked
    };
    const Case cases[] = {
        // The parsers' refusal texts are built before any body runs.
        {"argument parsing", [&] { return PyObject_Call(evaluate.get(), args.get(), keywords.get()); }, "MemoryError",
         nullptr},
        {"class call parsing", [&] { return PyObject_Call(runtime_class.get(), args.get(), keywords.get()); },
         "MemoryError", nullptr},
        // The thread check needs no C++ allocation at all.
        {"thread refusal",
         [&] {
             // If raising this error made a C++ allocation, the armed countdown would throw out of
             // the call. Getting the PanicException with its full text shows that it made none.
             raise_unsendable("_corvesta::Runtime");
             return static_cast<PyObject*>(nullptr);
         },
         "PanicException", "_corvesta::Runtime is unsendable, but sent to another thread"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // Zero makes the very next C++ allocation fail.
        allocations_before_failure = 0;
        PyObject* result = c.call();
        // Disarmed before any check, because a call that allocated nothing leaves the countdown
        // armed and the assertions and strings below would then hit the failure.
        allocations_before_failure = -1;
        EXPECT_EQ(result, nullptr);
        ASSERT_TRUE(PyErr_Occurred());
        const auto [type, message] = take_error();
        EXPECT_EQ(type, c.error);
        if (c.message != nullptr) {
            EXPECT_EQ(message, c.message);
        }
    }
    // A drop on another thread reports itself without a C++ allocation and
    // leaves no pending error behind.
    run("import sys\nreports = []\nprevious_hook = sys.unraisablehook\n"
        "sys.unraisablehook = lambda report: reports.append(str(report.exc_value))");
    allocations_before_failure = 0;
    // Has no return value to inspect. Its outcome is the text recorded by the hook installed
    // above, compared after the hook has been restored.
    report_unsendable_drop("_corvesta::Runtime");
    allocations_before_failure = -1;
    EXPECT_FALSE(PyErr_Occurred());
    run("sys.unraisablehook = previous_hook\n"
        "assert reports == ['_corvesta::Runtime is unsendable, but is being dropped on another thread'], reports");
    // Nothing was left borrowed: the runtime still evaluates.
    run("assert len(rt.evaluate(m)) == 2");
}

// Entry points of the module, each called with its first, second, ... C++
// allocation failing in turn until a call no longer reaches the failure:
// each call returns its result or raises, and none lets the failure unwind
// into the interpreter (which would end this process).
class FailingAllocationSweep : public RuntimeBinding {
protected:
    void SetUp() override {
        // Overriding SetUp replaces the base version, so it has to be called first: it creates the
        // namespace that the script below fills. Form 1 is chosen so that the physics getters have
        // particles, a parameter and a reduction group to convert.
        RuntimeBinding::SetUp();
        run(R"py(
rt = make_runtime(False, 0, 1)
m = np.ones((2, 3, 4))
)py");
    }

    // `entries` names a list of (label, callable) pairs of the namespace;
    // `raises`, when given, is the one exception class a failing call may raise.
    void sweep(const char* entries, const char* raises = nullptr) {
        PyRef list = eval(entries);
        ASSERT_TRUE(list && PyList_Check(list.get()));
        // An upper bound that keeps the loop finite should a call go on reaching the failure.
        // Hitting it fails the check after the loop.
        constexpr int kMostAllocations = 4000;
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list.get()); ++i) {
            // Entry and callable are borrowed from the list, which `list` keeps alive for the
            // whole sweep.
            PyObject* entry = PyList_GET_ITEM(list.get(), i);
            SCOPED_TRACE(utf8(PyTuple_GET_ITEM(entry, 0)));
            PyObject* call = PyTuple_GET_ITEM(entry, 1);
            int reached = 0;
            for (int failing = 0; failing < kMostAllocations; ++failing) {
                // Lets `failing` allocations succeed first. For a call with 3 allocations, rounds
                // 0, 1 and 2 each fail one; round 3 completes with the countdown at 0, so the loop
                // ends with `reached` at 3.
                allocations_before_failure = failing;
                PyRef result = PyRef::steal(PyObject_CallNoArgs(call));
                // Reads the outcome and disarms in one step, before the expectations below
                // allocate. A negative old value means the failure was used up; zero or more means
                // the call ended before reaching it.
                const bool failure_reached = allocations_before_failure.exchange(-1) < 0;
                // Exactly one of the two must hold: a result without a pending exception, or no
                // result with one. A null result without an exception, or a result with one,
                // breaks the interpreter's calling rules.
                EXPECT_NE(result.get() == nullptr, PyErr_Occurred() == nullptr) << "allocation " << failing;
                // This also covers the last round, in which nothing fails, so with `raises` set an
                // entry that raises some other error by itself does not pass.
                if (raises != nullptr && PyErr_Occurred()) {
                    const auto [type, message] = take_error();
                    EXPECT_EQ(type, raises) << "allocation " << failing << ": " << message;
                }
                // Without `raises` an exception is an acceptable outcome and is dropped here, so
                // that the next round starts with none pending.
                PyErr_Clear();
                if (!failure_reached) break;
                ++reached;
            }
            EXPECT_LT(reached, kMostAllocations);
        }
        // Nothing was left borrowed: the runtime still answers.
        run("assert rt.physics.process_id == 'stand_in' and rt.take_warnings() == []");
    }
};

TEST_F(FailingAllocationSweep, ModuleFunctionsGettersAndRuntimeMethods) {
    // The target, physics and resolved objects are made once, outside the sweep, so their entries
    // exercise the getters and not the making of those objects. The two load entries name a path
    // that does not exist and raise even when no allocation fails, which puts the error path
    // itself under the sweep.
    run(R"py(
target = c.target_info()
pp = rt.physics
resolved = rt.evaluate_resolved(m)
entries = [
    ("abi_version", c.abi_version),
    ("package_version", c.package_version),
    ("native_build_inputs_sha256", c.native_build_inputs_sha256),
    ("target_info", c.target_info),
    ("TargetInfo.triple", lambda: target.triple),
    ("TargetInfo.cpu_features", lambda: target.cpu_features),
    ("Runtime.load", lambda: c.Runtime.load("/nonexistent/artifact")),
    ("Runtime()", lambda: c.Runtime("/nonexistent/artifact")),
    ("Runtime.metadata_json", rt.metadata_json),
    ("Runtime.physics_json", rt.physics_json),
    ("Runtime.set_model_parameter", lambda: rt.set_model_parameter("mass.mw", 80.0)),
    ("Runtime.take_warnings", rt.take_warnings),
    ("Runtime.physics", lambda: rt.physics),
    ("Runtime.process", lambda: rt.process),
    ("ProcessPhysics.external_particles", lambda: pp.external_particles),
    ("ExternalParticle.state", lambda: pp.external_particles[0].state),
    ("PhysicsReduction.kind", lambda: pp.reduction.kind),
    ("ModelParameter.kind", lambda: pp.model_parameters[0].kind),
    ("ResolvedEvaluation.values", lambda: resolved.values),
    ("ResolvedEvaluation.total", resolved.total),
]
)py");
    // No expected class is given, because the load entries end in an error of their own.
    sweep("entries");
}

// The evaluation calls take the engine's per-call state (selector scratch,
// crossing map) out of the runtime and hand it back in a destructor; a
// failure anywhere in between must come out as MemoryError with that state
// back in place, so later calls give the same values.
TEST_F(FailingAllocationSweep, EvaluationMethods) {
    // The reference values are copied with list() before the first failure, so they cannot be
    // touched by what happens during the sweep.
    run(R"py(
expected = list(rt.evaluate(m))
expected_resolved = list(rt.evaluate_resolved(m).total())
entries = [
    ("Runtime.evaluate", lambda: rt.evaluate(m)),
    ("Runtime.evaluate_resolved", lambda: rt.evaluate_resolved(m)),
    ("Runtime.profile", lambda: rt.profile(m, include_values=True)),
]
)py");
    // These calls are valid, so a failed allocation is the one reason for them to raise, and
    // MemoryError the one class accepted.
    sweep("entries", "MemoryError");
    // Compared exactly: the same runtime on the same input has to repeat its values bit for bit
    // once its per-call state is back in place.
    run("assert list(rt.evaluate(m)) == expected\n"
        "assert list(rt.evaluate_resolved(m).total()) == expected_resolved");
}

// Looks for references that are taken during argument conversion and not given back when the call
// leaves early. It also covers the cached lists of a resolved evaluation.
TEST_F(RuntimeBinding, FailingCallsGiveBackEveryReferenceTheyTook) {
    // The references held by `held` and by the comprehension are in both counts and cancel out.
    // Each call runs 50 times, so a single forgotten reference per call would raise a count by 50.
    // Most of the calls fail, at different stages: conversion, precision, selection, persistence
    // and model parameters. Mixed in are successful ones, such as the evaluation with h0, which
    // must balance as well.
    run(R"py(
rt = make_runtime(True)
m = np.ones((2, 3, 4))
listed = m.tolist()
bad = [[[1, 2, 3, "x"]] * 3]
helicities, unknown, by_point = ["h0"], ["h9"], [0, 7]
mapping, bad_mapping = {"mw": 1.0}, {"mw": [1, 2, 3]}
path, value = pathlib.Path("cache.bin"), complex(1, 2)
held = [m, listed, bad, helicities, unknown, by_point, mapping, bad_mapping, path, value]
calls = [
    lambda: rt.evaluate(m, helicities=helicities), lambda: rt.evaluate(bad), lambda: rt.evaluate(listed, precision=32),
    lambda: rt.evaluate(m, helicities=unknown), lambda: rt.evaluate(m, helicity_by_point=by_point),
    lambda: rt.evaluate_resolved(m, helicities=unknown), lambda: rt.evaluate_resolved(listed, helicities=helicities),
    lambda: rt.profile(m, helicity_by_point=by_point), lambda: rt.profile_repeated(bad, 2),
    lambda: rt._profile_arena_repeated(m, 1), lambda: rt.set_model_parameters(mapping),
    lambda: rt.set_model_parameters(bad_mapping), lambda: rt.set_model_parameter("mw", value), lambda: rt.save(path),
    lambda: c.Runtime(path, model_parameters=mapping),
]
before = [sys.getrefcount(o) for o in held]
for _ in range(50):
    for call in calls:
        raised(call)
assert [sys.getrefcount(o) for o in held] == before
r = rt.evaluate_resolved(m)
values, totals = r.values, r.total()
counts = sys.getrefcount(values), sys.getrefcount(totals)
for _ in range(50):
    r.values, r.total(), r.shape, r.color_flow_ids
assert (sys.getrefcount(values), sys.getrefcount(totals)) == counts
)py");
}

TEST_F(RuntimeBinding, ProfileDictionaryKeepsTheReportOrderAndTypes) {
    engine::ProfileReport report;
    report.wall_time_s = 0.25;
    // The largest unsigned 64-bit value. A conversion through a signed type would turn it into -1,
    // and one through a float would lose its last digits; the script expects 18446744073709551615.
    report.native_output_allocation_count = UINT64_MAX;
    report.selector_group_sizes = {3, 2};
    report.stage_input_pack_by_stage_time_s = {0.5};
    // The point count is a separate argument, not a field set on the report, and becomes the first
    // key of the dictionary.
    PyRef dict = build_profile_dict(report, 7);
    ASSERT_TRUE(dict);
    PyRef keys = PyRef::steal(PyDict_Keys(dict.get()));
    ASSERT_TRUE(keys);
    // One fewer than the 112 keys of Runtime.profile, because the execution mode is added by the
    // method and not by this builder.
    ASSERT_EQ(PyList_GET_SIZE(keys.get()), 111);
    EXPECT_EQ(utf8(PyList_GET_ITEM(keys.get(), 0)), "points");
    EXPECT_EQ(utf8(PyList_GET_ITEM(keys.get(), 1)), "wall_time_s");
    EXPECT_EQ(utf8(PyList_GET_ITEM(keys.get(), 110)), "native_output_allocation_count");
    ASSERT_EQ(PyDict_SetItemString(globals_.get(), "d", dict.get()), 0);
    // Fields that were not set above must still appear, with their defaults: "none" for the plan
    // kind and an empty list for the evaluator times. The type checks matter because 0 == 0.0 in
    // Python, so a count delivered as a float would pass a comparison by value.
    run(R"py(
assert d["points"] == 7 and d["wall_time_s"] == 0.25
assert d["native_output_allocation_count"] == 18446744073709551615
assert d["selector_plan_kind"] == "none" and d["selector_group_sizes"] == [3, 2]
assert d["stage_input_pack_by_stage_time_s"] == [0.5] and d["stage_evaluator_call_by_stage_time_s"] == []
assert type(d["selector_simd_occupancy"]) is float and type(d["state_component_count"]) is int
assert list(d)[list(d).index("selector_plan_kind") + 1] == "selector_group_sizes"
)py");
}

}  // namespace
}  // namespace corvesta::python
