// `_compile_tarnex_plane_application_v2(program_repr, input_complex_count,
// output_complex_count, optimization_level, compress)` and
// `_eager_direct_descriptor_v1(source_application, input_complex_count,
// output_complex_count)`: the generator's two build-time doors to JIT plane
// applications.  Both keep the interpreter lock for the whole call (the
// bytes object is read in place).
#include <limits>
#include <string>

#include "core/evaluator/tarnex_plane_application.hpp"
#include "core/foundations/integer_limits.hpp"
#include "python/errors.hpp"
#include "python/py_ref.hpp"
#include "python/tarnex_bridges.hpp"

namespace corvesta::python {

namespace {

// Passed to the descriptor builder as its label argument: the application arrives as a bytes
// object, which carries no path to name it by.
constexpr std::string_view kPreparedLabel = "<prepared eager application>";

// An int (or an object with __index__) in 0 .. max.
bool to_unsigned(PyObject* object, const char* name, unsigned long long max, unsigned long long& out) {
    // PyNumber_Index is what turns floats and strings away with a TypeError. A Python bool passes,
    // as it is an int subclass: True becomes 1.
    PyRef index = PyRef::steal(PyNumber_Index(object));
    if (!index) {
        note_parameter(name);
        return false;
    }
    // The error value -1 is also the legitimate result for 2^64 - 1, so only a pending exception
    // tells the two apart. A negative int fails here with OverflowError, before the range check.
    const unsigned long long v = PyLong_AsUnsignedLongLong(index.get());
    if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
        note_parameter(name);
        return false;
    }
    // With max 255, 255 passes and 256 raises OverflowError. With the full u64 range this test
    // cannot fire, as larger ints were refused by the conversion above.
    if (v > max) {
        PyErr_Format(PyExc_OverflowError, "%s is out of range", name);
        note_parameter(name);
        return false;
    }
    // Written on success only; after a false return the caller's variable still has its old value
    // and an exception is set.
    out = v;
    return true;
}

// Python bool or NumPy boolean; ints are refused.
bool to_flag(PyObject* object, const char* name, bool& out) {
    if (PyBool_Check(object)) {
        out = object == Py_True;
        return true;
    }
    // The type is recognised by its module and name, so NumPy need not be imported or linked
    // against.
    PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(object));
    PyRef module = PyRef::steal(PyObject_GetAttrString(type, "__module__"));
    PyRef type_name = PyRef::steal(PyObject_GetAttrString(type, "__name__"));
    // A failed lookup leaves an exception pending. It must be dropped before more interpreter
    // calls are made, and so that the caller sees the TypeError below instead.
    PyErr_Clear();
    // NumPy releases differ in what they call the boolean scalar, hence two accepted names. The
    // exact type is compared, so a subclass under another name is refused.
    const bool numpy_bool = module && type_name && PyUnicode_Check(module.get()) && PyUnicode_Check(type_name.get()) &&
                            PyUnicode_CompareWithASCIIString(module.get(), "numpy") == 0 &&
                            (PyUnicode_CompareWithASCIIString(type_name.get(), "bool_") == 0 ||
                             PyUnicode_CompareWithASCIIString(type_name.get(), "bool") == 0);
    if (!numpy_bool) {
        PyErr_Format(PyExc_TypeError, "'%s' must be a bool, not %s", name, Py_TYPE(object)->tp_name);
        note_parameter(name);
        return false;
    }
    const int truth = PyObject_IsTrue(object);
    if (truth < 0) {
        note_parameter(name);
        return false;
    }
    out = truth == 1;
    return true;
}

// Copies the data into a new bytes object, so the source buffer may be freed after the return.
// Gives null with MemoryError set if the allocation fails.
PyObject* bytes_of(std::span<const std::uint8_t> data) {
    return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(data.data()), static_cast<Py_ssize_t>(data.size()));
}

PyObject* compile_tarnex_plane_application_v2(PyObject*, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        static const char* keywords[] = {
            "program_repr", "input_complex_count", "output_complex_count", "optimization_level", "compress", nullptr};
        PyObject *program = nullptr, *inputs = nullptr, *outputs = nullptr, *level = nullptr, *compress = nullptr;
        // Everything is parsed as a plain object, giving borrowed references, so that the checks
        // below can attach the parameter's name to their errors. The text after the colon is the
        // function name used in argument errors.
        if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OOOOO:_compile_tarnex_plane_application_v2",
                                         const_cast<char**>(keywords), &program, &inputs, &outputs, &level, &compress))
            return nullptr;
        if (!PyUnicode_Check(program)) {
            PyErr_Format(PyExc_TypeError, "'program_repr' must be str, not %s", Py_TYPE(program)->tp_name);
            note_parameter("program_repr");
            return nullptr;
        }
        Py_ssize_t length = 0;
        // The UTF-8 buffer belongs to the str object, which the call's arguments keep alive. The
        // explicit length keeps embedded null characters from cutting the text short; a lone
        // surrogate makes the encoding fail.
        const char* text = PyUnicode_AsUTF8AndSize(program, &length);
        if (text == nullptr) {
            note_parameter("program_repr");
            return nullptr;
        }
        unsigned long long in = 0, out = 0, lvl = 0;
        bool flag = false;
        constexpr auto u64 = std::numeric_limits<unsigned long long>::max();
        // Evaluation stops at the first bad argument, so one exception is reported. The limit of
        // 255 makes the later cast of the level to eight bits lossless.
        if (!to_unsigned(inputs, "input_complex_count", u64, in) ||
            !to_unsigned(outputs, "output_complex_count", u64, out) ||
            !to_unsigned(level, "optimization_level", 255, lvl) || !to_flag(compress, "compress", flag))
            return nullptr;
        auto image = evaluator::translate_symbolica_plane_application(
            std::string_view(text, static_cast<std::size_t>(length)), in, out, static_cast<std::uint8_t>(lvl), flag);
        if (!image) return raise_corvesta_error(image.error());
        return bytes_of(*image);
    });
}

PyObject* eager_direct_descriptor_v1(PyObject*, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        static const char* keywords[] = {"source_application", "input_complex_count", "output_complex_count", nullptr};
        PyObject *source = nullptr, *inputs = nullptr, *outputs = nullptr;
        if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OOO:_eager_direct_descriptor_v1", const_cast<char**>(keywords),
                                         &source, &inputs, &outputs))
            return nullptr;
        // Bytearrays and memoryviews are refused. A bytes object is immutable, so its buffer can
        // be read in place without a copy.
        if (!PyBytes_Check(source)) {
            PyErr_Format(PyExc_TypeError, "'source_application' must be bytes, not %s", Py_TYPE(source)->tp_name);
            note_parameter("source_application");
            return nullptr;
        }
        unsigned long long in = 0, out = 0;
        // The 32-bit limit lets both counts be narrowed below without changing their value.
        if (!to_unsigned(inputs, "input_complex_count", kU32Max, in) ||
            !to_unsigned(outputs, "output_complex_count", kU32Max, out))
            return nullptr;
        const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(source)),
                                                  static_cast<std::size_t>(PyBytes_GET_SIZE(source)));
        auto descriptor = evaluator::build_eager_plane_table_descriptor(
            bytes, static_cast<std::uint32_t>(in), static_cast<std::uint32_t>(out), kPreparedLabel);
        if (!descriptor) return raise_corvesta_error(descriptor.error());
        return bytes_of(*descriptor);
    });
}

// The table has no null terminator, so its length must be taken from the returned span.
// METH_KEYWORDS makes the interpreter call with three arguments, which is why the function is cast
// to the two-argument pointer type through void (*)(). The docstring's "--" line lets Python
// derive the call signature from it.
PyMethodDef kCompileFunctions[] = {
    {"_compile_tarnex_plane_application_v2",
     reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(compile_tarnex_plane_application_v2)),
     METH_VARARGS | METH_KEYWORDS,
     "_compile_tarnex_plane_application_v2(program_repr, input_complex_count, output_complex_count, "
     "optimization_level, compress)\n--\n\n"},
};

PyMethodDef kDescriptorFunctions[] = {
    {"_eager_direct_descriptor_v1",
     reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(eager_direct_descriptor_v1)),
     METH_VARARGS | METH_KEYWORDS,
     "_eager_direct_descriptor_v1(source_application, input_complex_count, output_complex_count)\n--\n\n"},
};

}  // namespace

// Both spans view static arrays, so they stay valid for the life of the loaded module.
std::span<PyMethodDef> tarnex_compile_functions() noexcept { return kCompileFunctions; }
std::span<PyMethodDef> eager_descriptor_functions() noexcept { return kDescriptorFunctions; }

}  // namespace corvesta::python
