/*
 * Binds the arguments of Python calls to parameter slots and converts them to C++ values. Both
 * parsers run the same three steps, positional binding, keyword binding and the check for required
 * arguments, and leave borrowed references in the slots, with null for an argument not given. The
 * converters then take one object each and return nothing with an exception set when they refuse
 * it, mostly in words that name the argument or parameter. Momenta are viewed in place when the
 * array layout allows it and copied through plain iteration otherwise. All of this works on Python
 * objects and needs the interpreter lock.
 */
#include "python/runtime_arguments.hpp"

#include "core/foundations/integer_limits.hpp"
#include "python/errors.hpp"
#include "python/numpy_api.hpp"
#include "python/path_argument.hpp"

#include <fmt/format.h>

#include <climits>
#include <cstdint>
#include <cstring>

namespace corvesta::python {
namespace {

std::string type_name(PyObject* object) { return Py_TYPE(object)->tp_name; }

// The text of the pending exception as an error display shows it (class
// name, ": ", message); the exception is cleared.
std::string take_error_display() {
    PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
    // Fetching clears the error indicator and passes three references to this function. They are
    // wrapped only after normalizing, because that step may replace the pointers.
    PyErr_Fetch(&type, &value, &traceback);
    PyErr_NormalizeException(&type, &value, &traceback);
    PyRef owned_type = PyRef::steal(type), owned_value = PyRef::steal(value), owned_traceback = PyRef::steal(traceback);
    std::string text = type != nullptr ? reinterpret_cast<PyTypeObject*>(type)->tp_name : "Exception";
    // Keeps what follows the last dot, so a type named `package.errors.LoadError` is shown as
    // `LoadError`.
    if (const char* dot = std::strrchr(text.c_str(), '.')) text = dot + 1;
    if (value != nullptr) {
        PyRef message = PyRef::steal(PyObject_Str(value));
        // Turning the exception into text can itself fail. The display then consists of the class
        // name alone, and the new error is cleared below so that none is left pending.
        if (message) {
            if (auto message_text = utf8_of(message.get())) text += ": " + *message_text;
        }
        PyErr_Clear();
    }
    return text;
}

// Puts one keyword value into the slot of the parameter with that name. `bind_positional` must
// have run first: it sets the unused slots to null, and a slot that is not null here means the
// argument was already given.
bool bind_keyword(const char* function, std::span<const Parameter> parameters, PyObject* key, PyObject* value,
                  PyObject** out) {
    for (std::size_t i = 0; i < parameters.size(); ++i) {
        if (PyUnicode_CompareWithASCIIString(key, parameters[i].name) != 0) continue;
        if (out[i] != nullptr) {
            raise_python_error(PyExc_TypeError,
                               fmt::format("{}() got multiple values for argument '{}'", function, parameters[i].name));
            return false;
        }
        out[i] = value;
        return true;
    }
    // Reached only when no parameter has this name.
    const auto name = utf8_of(key);
    if (!name) return false;
    raise_python_error(PyExc_TypeError, fmt::format("{}() got an unexpected keyword argument '{}'", function, *name));
    return false;
}

bool bind_positional(const char* function, std::span<const Parameter> parameters, PyObject* const* args,
                     Py_ssize_t nargs, PyObject** out) {
    // Counts the parameters before the first keyword-only one, so keyword-only parameters must
    // stand last in the list. For a, b and keyword-only c the count is 2, and three positional
    // values are refused with "takes 2 positional arguments but 3 were given".
    std::size_t positional = 0;
    while (positional < parameters.size() && !parameters[positional].keyword_only) ++positional;
    if (static_cast<std::size_t>(nargs) > positional) {
        raise_python_error(PyExc_TypeError, fmt::format("{}() takes {} positional argument{} but {} were given",
                                                        function, positional, positional == 1 ? "" : "s", nargs));
        return false;
    }
    // Every slot is cleared before any is filled, since the later steps read null as "not given".
    // When the count check above fails, the slots are left untouched.
    for (std::size_t i = 0; i < parameters.size(); ++i) out[i] = nullptr;
    for (Py_ssize_t i = 0; i < nargs; ++i) out[i] = args[i];
    return true;
}

// Must run after the keywords are bound. An explicit None fills its slot and so counts as given;
// the first gap in parameter order is the one reported.
bool check_required(const char* function, std::span<const Parameter> parameters, PyObject** out) {
    for (std::size_t i = 0; i < parameters.size(); ++i)
        if (parameters[i].required && out[i] == nullptr) {
            raise_python_error(PyExc_TypeError,
                               fmt::format("{}() missing required argument '{}'", function, parameters[i].name));
            return false;
        }
    return true;
}

// List parameters treat an omitted argument and None alike.
bool is_absent(PyObject* object) { return object == nullptr || object == Py_None; }

// A sequence for a list parameter: passes the sequence check and is not a `str`.
bool check_list_argument(PyObject* object, const char* name) {
    // A `str` passes the sequence check, so without its own test "abc" would be read as the three
    // items "a", "b" and "c".
    if (PyUnicode_Check(object) || !PySequence_Check(object)) {
        raise_python_error(PyExc_TypeError,
                           fmt::format("argument '{}': expected a sequence, not '{}'", name, type_name(object)));
        return false;
    }
    return true;
}

// The sequence road: point, leg and component iteration, the counts judged
// when each iteration ends.
std::optional<std::vector<double>> copy_momenta(PyObject* object, std::uint64_t leg_count, std::uint64_t& points) {
    // Filled point by point, leg by leg, four components each, so component c of leg l at point p
    // sits at (p * leg_count + l) * 4 + c. With 5 legs, component 3 of leg 2 at point 1 is at
    // index 31.
    std::vector<double> values;
    PyRef outer = PyRef::steal(PyObject_GetIter(object));
    if (!outer) return std::nullopt;
    std::uint64_t p = 0;
    // `PyIter_Next` returns null both at the end and on an error. Each of the three loops is
    // therefore followed by an error check before its count is judged; otherwise a failing
    // iterator would be reported as a wrong count.
    while (PyRef point = PyRef::steal(PyIter_Next(outer.get()))) {
        PyRef legs = PyRef::steal(PyObject_GetIter(point.get()));
        if (!legs) return std::nullopt;
        std::uint64_t l = 0;
        while (PyRef leg = PyRef::steal(PyIter_Next(legs.get()))) {
            PyRef components = PyRef::steal(PyObject_GetIter(leg.get()));
            if (!components) return std::nullopt;
            double four[4];
            std::uint64_t count = 0;
            while (PyRef component = PyRef::steal(PyIter_Next(components.get()))) {
                const double value = PyFloat_AsDouble(component.get());
                // -1.0 is a valid component as well as the error return, so the pending exception
                // decides.
                if (value == -1.0 && PyErr_Occurred()) return std::nullopt;
                // Components past the fourth are counted but not stored. This keeps the writes
                // inside `four` and still lets the message give the real number.
                if (count < 4) four[count] = value;
                ++count;
            }
            if (PyErr_Occurred()) return std::nullopt;
            if (count != 4) {
                raise_python_error(PyExc_ValueError,
                                   fmt::format("momenta point {} leg {} has {} components, expected 4", p, l, count));
                return std::nullopt;
            }
            // Only reached with a count of exactly 4, so all of `four` has been written.
            values.insert(values.end(), four, four + 4);
            ++l;
        }
        if (PyErr_Occurred()) return std::nullopt;
        if (l != leg_count) {
            raise_python_error(PyExc_ValueError,
                               fmt::format("momenta point {} has {} external legs, expected {}", p, l, leg_count));
            return std::nullopt;
        }
        ++p;
    }
    if (PyErr_Occurred()) return std::nullopt;
    if (p == 0) {
        raise_python_error(PyExc_ValueError, "momenta must contain at least one point");
        return std::nullopt;
    }
    // The caller's point count is set only on success.
    points = p;
    return values;
}

// Whether the array is float64 in the native byte order.
bool is_native_float64(PyArrayObject* array) {
    // Compares full descriptors and not just type numbers, because a byte-swapped float64 array
    // has the same type number. The descriptor is a new reference and has to be released below.
    PyArray_Descr* float64 = PyArray_DescrFromType(NPY_FLOAT64);
    if (float64 == nullptr) {
        // Failing to get the descriptor is not reported; the answer "no" merely sends the array
        // down the copying path.
        PyErr_Clear();
        return false;
    }
    const bool same = PyArray_EquivTypes(PyArray_DESCR(array), float64) != 0;
    Py_DECREF(float64);
    return same;
}

std::optional<double> float_component(PyObject* item, const std::string& name, const char* part) {
    // The exact type test is enough, because `bool` cannot be subclassed.
    if (Py_IS_TYPE(item, &PyBool_Type)) {
        raise_python_error(PyExc_TypeError,
                           fmt::format("model parameter {} {} component must be numeric, not bool", name, part));
        return std::nullopt;
    }
    const double value = PyFloat_AsDouble(item);
    if (value == -1.0 && PyErr_Occurred()) {
        // Whatever the conversion raised is replaced by a TypeError that names the parameter and
        // the part.
        PyErr_Clear();
        raise_python_error(PyExc_TypeError, fmt::format("model parameter {} {} component must be numeric", name, part));
        return std::nullopt;
    }
    return value;
}

std::optional<double> number_attribute(PyObject* object, const char* attribute, const std::string& name) {
    PyRef part = PyRef::steal(PyObject_GetAttrString(object, attribute));
    if (!part) return std::nullopt;  // the attribute error stands
    // An attribute that exists but is not a number gets the general message about the accepted
    // forms.
    const double value = PyFloat_AsDouble(part.get());
    if (value == -1.0 && PyErr_Occurred()) {
        PyErr_Clear();
        raise_python_error(PyExc_TypeError,
                           fmt::format("model parameter {} must be a number or [real, imaginary]", name));
        return std::nullopt;
    }
    return value;
}

}  // namespace

// The parsers run in the call wrappers before any guarded body, and their
// refusal texts are built in C++: `guarded_step` keeps a failed allocation
// there from unwinding into the interpreter.
bool parse_arguments(const char* function, std::span<const Parameter> parameters, PyObject* const* args,
                     Py_ssize_t nargs, PyObject* kwnames, PyObject** out) {
    return guarded_step([&] {
        // Binding positional values comes first because it also clears the slots that the keyword
        // step tests and fills.
        if (!bind_positional(function, parameters, args, nargs, out)) return false;
        if (kwnames != nullptr) {
            // In this calling convention the keyword values follow the positional ones in `args`,
            // in the order of `kwnames`. With two positional values and one keyword, its value is
            // `args[2]`.
            const Py_ssize_t keywords = PyTuple_GET_SIZE(kwnames);
            for (Py_ssize_t k = 0; k < keywords; ++k)
                if (!bind_keyword(function, parameters, PyTuple_GET_ITEM(kwnames, k), args[nargs + k], out))
                    return false;
        }
        return check_required(function, parameters, out);
    });
}

bool parse_tuple_arguments(const char* function, std::span<const Parameter> parameters, PyObject* args,
                           PyObject* kwargs, PyObject** out) {
    return guarded_step([&] {
        const Py_ssize_t nargs = PyTuple_GET_SIZE(args);
        // Passes the address of the tuple's item array, so both calling conventions share one
        // binding step. For an empty tuple nothing is read through it, as `nargs` is 0.
        if (!bind_positional(function, parameters, &PyTuple_GET_ITEM(args, 0), nargs, out)) return false;
        if (kwargs != nullptr) {
            Py_ssize_t position = 0;
            PyObject *key = nullptr, *value = nullptr;
            while (PyDict_Next(kwargs, &position, &key, &value)) {
                // This test must come before `bind_keyword`, whose name comparison requires a
                // `str` key.
                if (!PyUnicode_Check(key)) {
                    raise_python_error(PyExc_TypeError, fmt::format("{}() keywords must be strings", function));
                    return false;
                }
                if (!bind_keyword(function, parameters, key, value, out)) return false;
            }
        }
        return check_required(function, parameters, out);
    });
}

std::optional<std::string> convert_text(PyObject* object, const char* name) {
    if (!PyUnicode_Check(object)) {
        raise_python_error(PyExc_TypeError,
                           fmt::format("argument '{}': expected str, not '{}'", name, type_name(object)));
        return std::nullopt;
    }
    return utf8_of(object);
}

std::optional<bool> convert_bool(PyObject* object, const char* name) {
    // Only True and False pass; 0, 1 and NumPy booleans are refused. That is why comparing with
    // `Py_True` gives the complete answer.
    if (!PyBool_Check(object)) {
        raise_python_error(PyExc_TypeError,
                           fmt::format("argument '{}': expected bool, not '{}'", name, type_name(object)));
        return std::nullopt;
    }
    return object == Py_True;
}

namespace {

// An integer argument (anything with `__index__`) no greater than `maximum`;
// `type` names the target type in the range error.
std::optional<unsigned long long> convert_unsigned(PyObject* object, const char* name, unsigned long long maximum,
                                                   const char* type) {
    // Takes integers and objects that offer themselves as one, such as NumPy integers, but not
    // floats: 2.0 is refused, not truncated. The original exception is dropped in favour of one
    // that names the argument.
    PyRef index = PyRef::steal(PyNumber_Index(object));
    if (!index) {
        PyErr_Clear();
        raise_python_error(PyExc_TypeError,
                           fmt::format("argument '{}': expected an integer, not '{}'", name, type_name(object)));
        return std::nullopt;
    }
    const unsigned long long value = PyLong_AsUnsignedLongLong(index.get());
    // For u64 the comparison with `maximum` can never be true, so the limit comes from Python's
    // own overflow error, and the pending exception separates the valid 18446744073709551615 from
    // a failure. For u32 the comparison does the work above the limit, as for 4294967296. Negative
    // values fail in the conversion for both.
    if ((value == static_cast<unsigned long long>(-1) && PyErr_Occurred()) || value > maximum) {
        PyErr_Clear();
        raise_python_error(PyExc_OverflowError, fmt::format("argument '{}': integer out of range for {}", name, type));
        return std::nullopt;
    }
    return value;
}

}  // namespace

std::optional<std::uint64_t> convert_u64(PyObject* object, const char* name) {
    return convert_unsigned(object, name, UINT64_MAX, "u64");
}

std::optional<std::uint32_t> convert_u32(PyObject* object, const char* name) {
    auto value = convert_unsigned(object, name, kU32Max, "u32");
    if (!value) return std::nullopt;
    // The limit passed above means the narrowing cannot lose bits.
    return static_cast<std::uint32_t>(*value);
}

std::optional<OptionalIds> convert_id_list(PyObject* object, const char* name) {
    // The result has two levels. An empty outer optional means an exception is set, while a
    // returned `OptionalIds{}` means the argument was not given. An empty list is a third case and
    // yields a list without IDs.
    if (is_absent(object)) return OptionalIds{};
    if (!check_list_argument(object, name)) return std::nullopt;
    // For a list or tuple this is the object itself, for other sequences a new list. The item
    // pointers below are borrowed from it.
    PyRef items = PyRef::steal(PySequence_Fast(object, "expected a sequence"));
    if (!items) return std::nullopt;
    std::vector<std::string> ids;
    const Py_ssize_t count = PySequence_Fast_GET_SIZE(items.get());
    for (Py_ssize_t i = 0; i < count; ++i) {
        PyObject* item = PySequence_Fast_GET_ITEM(items.get(), i);
        if (!PyUnicode_Check(item)) {
            raise_python_error(PyExc_TypeError,
                               fmt::format("argument '{}': items must be str, not '{}'", name, type_name(item)));
            return std::nullopt;
        }
        auto text = utf8_of(item);
        if (!text) return std::nullopt;
        ids.push_back(std::move(*text));
    }
    return OptionalIds(std::move(ids));
}

std::optional<OptionalIndices> convert_index_list(PyObject* object, const char* name) {
    if (is_absent(object)) return OptionalIndices{};
    if (!check_list_argument(object, name)) return std::nullopt;
    PyRef items = PyRef::steal(PySequence_Fast(object, "expected a sequence"));
    if (!items) return std::nullopt;
    std::vector<std::uint32_t> indices;
    const Py_ssize_t count = PySequence_Fast_GET_SIZE(items.get());
    indices.reserve(static_cast<std::size_t>(count));
    for (Py_ssize_t i = 0; i < count; ++i) {
        // Each item goes through the scalar converter under the list's name, so a bad item gives
        // the same message as a bad scalar argument and its position is not told.
        auto index = convert_u32(PySequence_Fast_GET_ITEM(items.get(), i), name);
        if (!index) return std::nullopt;
        indices.push_back(*index);
    }
    return OptionalIndices(std::move(indices));
}

std::optional<std::filesystem::path> extract_artifact_path(PyObject* object, const char* name, NulByte nul) {
    // Folds the pending exception into one TypeError about the artifact, so an exception must be
    // set whenever this is called.
    const auto refuse = [] {
        const std::string cause = take_error_display();
        raise_python_error(PyExc_TypeError, fmt::format("artifact must be a string or path-like object: {}", cause));
        return std::nullopt;
    };
    PyRef path = PyRef::steal(PyOS_FSPath(object));
    if (!path) return refuse();
    // The path protocol may also return `bytes`, which is not accepted. The error raised here
    // exists to be picked up by `refuse`, giving "artifact must be a string or path-like object:
    // TypeError: 'bytes' object cannot be converted to 'str'".
    if (!PyUnicode_Check(path.get())) {
        raise_python_error(PyExc_TypeError,
                           fmt::format("'{}' object cannot be converted to 'str'", type_name(path.get())));
        return refuse();
    }
    // Uses Python's file system encoding with its error handler, so on POSIX a name holding
    // escaped undecodable bytes turns back into the original bytes.
    PyRef bytes = PyRef::steal(PyUnicode_EncodeFSDefault(path.get()));
    if (!bytes) return refuse();
    return path_from_fspath(bytes.get(), name, nul);
}

std::optional<MomentumInput> extract_momenta(PyObject* object, std::uint64_t leg_count) {
    // The NumPy function table must be loaded before `PyArray_Check` or any other array call
    // below.
    if (!ensure_numpy_api()) return std::nullopt;
    MomentumInput input;
    if (PyArray_Check(object)) {
        auto* array = reinterpret_cast<PyArrayObject*>(object);
        // Arrays of another rank or type are not refused here. They fall through to the copying
        // path, which iterates over them like nested sequences, so a float32 array of the right
        // shape is accepted and widened.
        if (PyArray_NDIM(array) == 3 && is_native_float64(array)) {
            const npy_intp* shape = PyArray_DIMS(array);
            // With 5 legs, shape (10, 5, 4) passes, while (10, 4, 5) is refused with the full
            // shape in the message.
            if (static_cast<std::uint64_t>(shape[1]) != leg_count || shape[2] != 4) {
                raise_python_error(PyExc_ValueError,
                                   fmt::format("momenta array has shape ({}, {}, {}), expected (points, {}, 4)",
                                               shape[0], shape[1], shape[2], leg_count));
                return std::nullopt;
            }
            if (shape[0] == 0) {
                raise_python_error(PyExc_ValueError, "momenta must contain at least one point");
                return std::nullopt;
            }
            // The span reads doubles directly in row order, which requires contiguous and aligned
            // memory. A strided or transposed view with the right shape skips this block and is
            // copied.
            if (PyArray_IS_C_CONTIGUOUS(array) && PyArray_ISALIGNED(array)) {
                // Keeps the array alive for as long as the span points into it. The values are not
                // copied, so changes made to the array in the meantime are visible through the
                // span.
                input.array_ = PyRef::borrow(object);
                input.point_count_ = static_cast<std::uint64_t>(shape[0]);
                input.values_ = std::span<const double>(static_cast<const double*>(PyArray_DATA(array)),
                                                        static_cast<std::size_t>(PyArray_SIZE(array)));
                return input;
            }
        }
    }
    auto copied = copy_momenta(object, leg_count, input.point_count_);
    if (!copied) return std::nullopt;
    input.owned_ = std::move(*copied);
    // The span must be set after the vector has reached its final member. Returning `input` relies
    // on a moved vector keeping its buffer.
    input.values_ = input.owned_;
    return input;
}

std::optional<std::pair<double, double>> extract_model_parameter_value(PyObject* object, const std::string& name) {
    // `bool` is an integer type in Python and would convert to 1.0 or 0.0, so it has to be refused
    // before the numeric attempt.
    if (Py_IS_TYPE(object, &PyBool_Type)) {
        raise_python_error(PyExc_TypeError, fmt::format("model parameter {} must be numeric, not bool", name));
        return std::nullopt;
    }
    // Tries the accepted forms in turn: a plain number, which gets imaginary part 0.0, then a list
    // or tuple of two, then an object with `real` and `imag`. The failed attempt's error is
    // cleared before the next form is tried.
    const double real = PyFloat_AsDouble(object);
    if (!(real == -1.0 && PyErr_Occurred())) return std::pair{real, 0.0};
    PyErr_Clear();
    // Other sequences do not count as pairs. A two-element NumPy array goes on to the attribute
    // form and fails there, because its `real` is again an array of two.
    if (PyList_Check(object) || PyTuple_Check(object)) {
        const Py_ssize_t length = PyObject_Length(object);
        if (length < 0) return std::nullopt;
        if (length != 2) {
            raise_python_error(PyExc_ValueError,
                               fmt::format("model parameter {} array must contain [real, imaginary]", name));
            return std::nullopt;
        }
        PyRef first = PyRef::steal(PySequence_GetItem(object, 0));
        if (!first) return std::nullopt;
        const auto re = float_component(first.get(), name, "real");
        if (!re) return std::nullopt;
        PyRef second = PyRef::steal(PySequence_GetItem(object, 1));
        if (!second) return std::nullopt;
        const auto im = float_component(second.get(), name, "imaginary");
        if (!im) return std::nullopt;
        return std::pair{*re, *im};
    }
    // Python's `complex` ends up here, as it does not convert to a float: 3+4j gives the pair
    // (3.0, 4.0). An object without these attributes keeps its AttributeError.
    const auto re = number_attribute(object, "real", name);
    if (!re) return std::nullopt;
    const auto im = number_attribute(object, "imag", name);
    if (!im) return std::nullopt;
    return std::pair{*re, *im};
}

std::optional<engine::ModelParameterUpdate> extract_model_parameter_mapping(PyObject* object) {
    // Anything with a callable `items` is accepted, not only `dict`. Every failure of the call is
    // replaced by the same TypeError.
    PyRef items = PyRef::steal(PyObject_CallMethod(object, "items", nullptr));
    if (!items) {
        PyErr_Clear();
        raise_python_error(PyExc_TypeError, "model_parameters must be a mapping from names to numbers");
        return std::nullopt;
    }
    PyRef iterator = PyRef::steal(PyObject_GetIter(items.get()));
    if (!iterator) return std::nullopt;
    engine::ModelParameterUpdate update;
    // The two index objects are made once and used for each entry. An entry may be any object that
    // can be indexed with 0 and 1; further elements are not read.
    PyRef zero = PyRef::steal(PyLong_FromLong(0));
    PyRef one = PyRef::steal(PyLong_FromLong(1));
    if (!zero || !one) return std::nullopt;
    while (PyRef item = PyRef::steal(PyIter_Next(iterator.get()))) {
        PyRef key = PyRef::steal(PyObject_GetItem(item.get(), zero.get()));
        if (!key) return std::nullopt;
        auto name = convert_text(key.get(), "name");
        if (!name) return std::nullopt;
        if (name->empty()) {
            raise_python_error(PyExc_ValueError, "model parameter names must not be empty");
            return std::nullopt;
        }
        PyRef value_object = PyRef::steal(PyObject_GetItem(item.get(), one.get()));
        if (!value_object) return std::nullopt;
        auto value = extract_model_parameter_value(value_object.get(), *name);
        if (!value) return std::nullopt;
        // A `dict` has no repeated keys, but another mapping's `items` may produce them. `emplace`
        // keeps the first value and reports the clash, so the update is refused and neither value
        // silently wins.
        if (!update.emplace(*name, *value).second) {
            raise_python_error(PyExc_ValueError, fmt::format("duplicate model parameter {}", *name));
            return std::nullopt;
        }
    }
    // Tells an iteration that broke off with an error from one that ended. An empty mapping is
    // valid and gives an empty update.
    if (PyErr_Occurred()) return std::nullopt;
    return update;
}

}  // namespace corvesta::python
