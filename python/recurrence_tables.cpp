/*
 * Turns a Python builder input into the core's owned tables, refusing it at the first mismatch
 * with a fixed inventory. Control runs from the whole input to each table, then each column, and a
 * column's NumPy data is copied only once its name, dtype text and ownership flags have passed.
 * Helpers signal failure by an empty result with a Python exception already pending, so callers
 * just return empty in turn and leave that exception as it is. Tables and columns are matched by
 * position, so their order in the Python sequences matters as much as their names.
 */
#include "python/recurrence_tables.hpp"

#include <fmt/format.h>

#include <cstring>
#include <tuple>

#include "core/foundations/diagnostics.hpp"
#include "core/recurrence/input/input_checks.hpp"
#include "python/errors.hpp"
#include "python/numpy_api.hpp"

namespace corvesta::python {
namespace {

using recurrence::RecurrenceColumnKind;
using recurrence::RecurrenceTableSpec;

// Gives the word that row count, column count and name mismatch messages put after "recurrence".
std::string_view context_word(RecurrenceTableContext context) {
    switch (context) {
        case RecurrenceTableContext::Builder: return "builder";
        case RecurrenceTableContext::FermionPairing: return "fermion-pairing";
        case RecurrenceTableContext::Template: return "template";
    }
    // The switch covers the three enumerators, so this return only serves a value outside them.
    return "builder";
}

}  // namespace

// Fermion-pairing reads share the "builder" wording here, both for a name that is not a string and
// for an empty one, although context_word has a separate word for them. Only the template context
// switches the text.
std::optional<std::string> read_table_name(PyObject* object, std::string_view what, RecurrenceTableContext context) {
    const bool template_road = context == RecurrenceTableContext::Template;
    auto name = template_road ? read_template_text_attribute(object, "name") : read_text_attribute(object, "name");
    if (!name) return std::nullopt;
    if (name->empty())
        return raise_python_error(PyExc_ValueError, fmt::format("recurrence {} {} must not be empty",
                                                                template_road ? "template" : "builder", what));
    return name;
}

namespace {

// Reads a Python integer as 64 unsigned bits. On failure the exception left behind is whatever
// Python raised, and read_table_row_count replaces it with its own message.
std::optional<std::uint64_t> read_u64(PyObject* value) {
    // PyNumber_Index returns a new reference, so the plain int branch takes one too and the steal
    // is balanced either way. Going through the index protocol admits NumPy integer scalars but
    // refuses floats, which would otherwise be cut to whole numbers.
    PyRef index = PyRef::steal(PyLong_Check(value) ? Py_NewRef(value) : PyNumber_Index(value));
    if (!index) return std::nullopt;
    const unsigned long long v = PyLong_AsUnsignedLongLong(index.get());
    // The error value equals the largest valid input: 18446744073709551615 also compares equal to
    // -1 cast to unsigned. Only a pending exception tells the two apart. A negative int or one
    // above that limit ends here with an OverflowError.
    if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return std::nullopt;
    return static_cast<std::uint64_t>(v);
}

}  // namespace

std::optional<bool> read_array_flag(PyObject* flags, const char* name) {
    PyRef value = PyRef::steal(PyObject_GetAttrString(flags, name));
    if (!value) return std::nullopt;
    // The NumPy scalar test reads the API table, which the first array of
    // the process may not have loaded yet.
    if (!PyBool_Check(value.get()) && !ensure_numpy_api()) return std::nullopt;
    // PyArray_IsScalar reads the NumPy API table, so this test must stay after the load above. A
    // real Python bool skips both the load and the scalar test.
    if (!PyBool_Check(value.get()) && !PyArray_IsScalar(value.get(), Bool))
        return raise_python_error(PyExc_TypeError, fmt::format("array flag {} must be a boolean", name));
    const int truth = PyObject_IsTrue(value.get());
    if (truth < 0) return std::nullopt;
    return truth == 1;
}

namespace {

// Maps a column kind to the NumPy type number used for the dtype comparison. It must agree with
// the element type chosen for the same kind in the copy switch of extract_recurrence_numpy_column,
// because the copy length is computed from that type.
int numpy_type(RecurrenceColumnKind kind) {
    switch (kind) {
        case RecurrenceColumnKind::U8: return NPY_UINT8;
        case RecurrenceColumnKind::U32: return NPY_UINT32;
        case RecurrenceColumnKind::U64: return NPY_UINT64;
        case RecurrenceColumnKind::I32: return NPY_INT32;
    }
    return NPY_UINT8;
}

// Copies count elements in one block. The caller must have established that the array is
// C-contiguous and that its items have the size and layout of T.
template <class T>
recurrence::RecurrenceColumnValues copy_elements(PyArrayObject* array, std::size_t count) {
    std::vector<T> values(count);
    // An empty array may have no usable data pointer, and memcpy needs valid pointers even for
    // zero bytes, so the call is skipped.
    if (count != 0) std::memcpy(values.data(), PyArray_DATA(array), count * sizeof(T));
    return values;
}

// Formats dimensions for error messages: {4} becomes "[4]", {2, 3} becomes "[2, 3]", and no
// dimensions give "[]".
std::string shape_text(const std::vector<std::uint64_t>& dims) {
    std::string out = "[";
    for (std::size_t i = 0; i < dims.size(); ++i) out += (i ? ", " : "") + std::to_string(dims[i]);
    return out + "]";
}

}  // namespace

namespace {

// Shared body of the two public text readers; input only selects the word in the TypeError. A
// missing attribute keeps Python's own AttributeError.
std::optional<std::string> read_text(PyObject* object, const char* attribute, std::string_view input) {
    PyRef value = PyRef::steal(PyObject_GetAttrString(object, attribute));
    if (!value) return std::nullopt;
    if (!PyUnicode_Check(value.get()))
        return raise_python_error(PyExc_TypeError,
                                  fmt::format("recurrence {} input {} must be a string", input, attribute));
    return utf8_of(value.get());
}

}  // namespace

std::optional<std::string> read_text_attribute(PyObject* object, const char* attribute) {
    return read_text(object, attribute, "builder");
}

std::optional<std::string> read_template_text_attribute(PyObject* object, const char* attribute) {
    return read_text(object, attribute, "template");
}

std::optional<ExtractedColumn> extract_recurrence_numpy_column(PyObject* values, RecurrenceColumnKind kind,
                                                               std::string_view label) {
    // Must come before the first PyArray call, since those go through the API table that this
    // loads.
    if (!ensure_numpy_api()) return std::nullopt;
    PyArray_Descr* expected = PyArray_DescrFromType(numpy_type(kind));
    // PyArray_Check comes first because the cast to PyArrayObject is only valid for a real array.
    // Type equivalence, rather than equal type numbers, accepts the different C integer types that
    // share one width on a platform, and it refuses swapped byte order, which the raw copy would
    // carry over wrongly.
    const bool equivalent =
        PyArray_Check(values) && PyArray_EquivTypes(PyArray_DESCR(reinterpret_cast<PyArrayObject*>(values)), expected);
    // PyArray_DescrFromType returned a new reference. It is released before the early return below
    // so that both outcomes drop it.
    Py_DECREF(expected);
    if (!equivalent)
        return raise_python_error(PyExc_TypeError, fmt::format("{} is not a NumPy array with dtype {}", label,
                                                               quoted_text(recurrence::recurrence_column_dtype(kind))));
    auto* array = reinterpret_cast<PyArrayObject*>(values);
    // Transposed or strided views fail here. The single memcpy relies on elements lying in
    // row-major order without gaps.
    if (!PyArray_IS_C_CONTIGUOUS(array))
        return raise_python_error(PyExc_ValueError, fmt::format("{} must be C-contiguous", label));
    ExtractedColumn out;
    // The element count is the product of the dimensions, so shape [3, 4] gives 12. It starts at
    // 1, which is right for a zero-dimensional array holding one element, and any zero dimension
    // makes it 0.
    std::size_t count = 1;
    for (int d = 0; d < PyArray_NDIM(array); ++d) {
        out.shape.push_back(static_cast<std::uint64_t>(PyArray_DIM(array, d)));
        count *= static_cast<std::size_t>(PyArray_DIM(array, d));
    }
    // Alignment and the data pointer matter only when something is copied, so empty arrays pass
    // regardless of both.
    if (count != 0 && (!PyArray_ISALIGNED(array) || PyArray_DATA(array) == nullptr))
        return raise_python_error(PyExc_ValueError, fmt::format("{} must be contiguous: {}", label,
                                                                "The given array is not contiguous or is misaligned."));
    // The dtype check above ties kind to the array's item size, so each branch copies exactly the
    // array's bytes.
    switch (kind) {
        case RecurrenceColumnKind::U8: out.values = copy_elements<std::uint8_t>(array, count); break;
        case RecurrenceColumnKind::U32: out.values = copy_elements<std::uint32_t>(array, count); break;
        case RecurrenceColumnKind::U64: out.values = copy_elements<std::uint64_t>(array, count); break;
        case RecurrenceColumnKind::I32: out.values = copy_elements<std::int32_t>(array, count); break;
    }
    return out;
}

std::optional<std::uint64_t> read_table_row_count(PyObject* table, RecurrenceTableContext context,
                                                  std::string_view name) {
    PyRef value = PyRef::steal(PyObject_GetAttrString(table, "row_count"));
    if (!value) return std::nullopt;
    const auto row_count = read_u64(value.get());
    if (!row_count) {
        // Drops the OverflowError or TypeError from the conversion so that every unusable value,
        // -1 and 1.5 alike, reports the same TypeError. A missing row_count has already returned
        // above with its AttributeError.
        PyErr_Clear();
        return raise_python_error(PyExc_TypeError, fmt::format("recurrence {} table {} row_count must be u64",
                                                               context_word(context), quoted_text(name)));
    }
    return row_count;
}

PyRef read_table_columns(PyObject* table, RecurrenceTableContext context, std::string_view name,
                         std::size_t expected_count) {
    const std::string_view word = context_word(context);
    PyRef columns_object = PyRef::steal(PyObject_GetAttrString(table, "columns"));
    if (!columns_object) return {};
    // Materialising a list lets any iterable through, including a generator that can be walked
    // only once, and fixes the count. The list also keeps its items alive while the caller uses
    // borrowed references to them.
    PyRef columns = PyRef::steal(PySequence_List(columns_object.get()));
    if (!columns) {
        // Only a TypeError is reworded; another exception raised while iterating reaches the
        // caller unchanged.
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) return {};
        PyErr_Clear();
        raise_python_error(PyExc_TypeError,
                           fmt::format("recurrence {} table {} columns must be iterable", word, quoted_text(name)));
        return {};
    }
    const std::size_t count = static_cast<std::size_t>(PyList_GET_SIZE(columns.get()));
    if (count != expected_count) {
        raise_python_error(PyExc_ValueError, fmt::format("recurrence {} table {} has {} columns, expected {}", word,
                                                         quoted_text(name), count, expected_count));
        return {};
    }
    return columns;
}

std::optional<std::string> read_array_dtype_text(PyObject* values) {
    PyRef dtype = PyRef::steal(PyObject_GetAttrString(values, "dtype"));
    if (!dtype) return std::nullopt;
    PyRef dtype_text = PyRef::steal(PyObject_GetAttrString(dtype.get(), "str"));
    if (!dtype_text) return std::nullopt;
    if (!PyUnicode_Check(dtype_text.get())) return raise_python_error(PyExc_TypeError, "dtype.str must be a string");
    const char* text = PyUnicode_AsUTF8(dtype_text.get());
    if (text == nullptr) return std::nullopt;
    // The characters belong to the dtype string object, whose reference is dropped on return, so
    // they must be copied out first.
    return std::string(text);
}

bool check_owned_read_only(PyObject* values, std::string_view label) {
    PyRef flags = PyRef::steal(PyObject_GetAttrString(values, "flags"));
    if (!flags) return false;
    // Each entry pairs a flag with the value that is refused: writeable fails when true, owndata
    // fails when false. Writeable is tested first, so an array failing both reports that it must
    // be read-only. A read-only view of another array still fails on owndata.
    for (const auto& [flag, refused, message] :
         {std::tuple("writeable", true, "must be read-only"), std::tuple("owndata", false, "must own its storage")}) {
        const auto value = read_array_flag(flags.get(), flag);
        if (!value) return false;
        if (*value == refused) {
            raise_python_error(PyExc_ValueError, fmt::format("{} {}", label, message));
            return false;
        }
    }
    return true;
}

// Checks run from cheap to costly: table name, row count and column count first, then per column
// its name, dtype text and flags, and only then the copy and the shape. A failure part way
// discards the partly built table.
std::optional<recurrence::RecurrenceTable> read_recurrence_table(PyObject* table, const RecurrenceTableSpec& spec,
                                                                 RecurrenceTableContext context) {
    const std::string_view word = context_word(context);
    auto name = read_table_name(table, "table name", context);
    if (!name) return std::nullopt;
    if (*name != spec.name)
        return raise_python_error(PyExc_ValueError,
                                  fmt::format("recurrence {} table inventory mismatch: found {}, expected {}", word,
                                              quoted_text(*name), quoted_text(spec.name)));
    const auto row_count = read_table_row_count(table, context, *name);
    if (!row_count) return std::nullopt;
    PyRef columns = read_table_columns(table, context, *name, spec.columns.size());
    if (!columns) return std::nullopt;
    const std::size_t count = spec.columns.size();
    // The name is copied rather than moved because the messages and labels below still use it.
    recurrence::RecurrenceTable out(*name, *row_count, {});
    for (std::size_t j = 0; j < count; ++j) {
        // A borrowed reference, valid because the columns list outlives the loop.
        PyObject* column = PyList_GET_ITEM(columns.get(), static_cast<Py_ssize_t>(j));
        const recurrence::RecurrenceColumnSpec& column_spec = spec.columns[j];
        auto column_name = read_table_name(column, "column name", context);
        if (!column_name) return std::nullopt;
        if (*column_name != column_spec.name)
            return raise_python_error(
                PyExc_ValueError,
                fmt::format("recurrence {} table {} column mismatch: found {}, expected {}", word, quoted_text(*name),
                            quoted_text(*column_name), quoted_text(column_spec.name)));
        const std::string label = context == RecurrenceTableContext::FermionPairing
                                      ? fmt::format("fermion_pairing.{}.{}", *name, *column_name)
                                      : fmt::format("{}.{}", *name, *column_name);
        PyRef values = PyRef::steal(PyObject_GetAttrString(column, "values"));
        if (!values) return std::nullopt;
        const auto text = read_array_dtype_text(values.get());
        if (!text) return std::nullopt;
        const std::string_view expected = recurrence::recurrence_column_dtype(column_spec.kind);
        // This compares NumPy's dtype text exactly, byte order included, and so is stricter than
        // the equivalence test in the extraction step.
        if (*text != expected)
            return raise_python_error(PyExc_ValueError, fmt::format("{} has dtype {}, expected {}", label,
                                                                    quoted_text(*text), quoted_text(expected)));
        if (!check_owned_read_only(values.get(), label)) return std::nullopt;
        auto extracted = extract_recurrence_numpy_column(values.get(), column_spec.kind, label);
        if (!extracted) return std::nullopt;
        // The empty test guards front() here and begin() + 1 below; a zero-dimensional array is
        // refused by it.
        if (extracted->shape.empty() || extracted->shape.front() != *row_count)
            return raise_python_error(PyExc_ValueError,
                                      fmt::format("{} first dimension does not match row_count {}", label, *row_count));
        const std::vector<std::uint64_t> tail(extracted->shape.begin() + 1, extracted->shape.end());
        // A spec tail of 0 means a one-dimensional column. With 10 rows, tail 0 requires shape
        // [10] and tail 4 requires [10, 4]. A table without rows must still have the right tail,
        // such as [0, 4].
        const std::vector<std::uint64_t> expected_tail =
            column_spec.tail == 0 ? std::vector<std::uint64_t>{} : std::vector<std::uint64_t>{column_spec.tail};
        if (tail != expected_tail)
            return raise_python_error(PyExc_ValueError, fmt::format("{} has tail shape {}, expected {}", label,
                                                                    shape_text(tail), shape_text(expected_tail)));
        // Name and dtype come from the spec, which the checks above have shown to equal the Python
        // values.
        recurrence::RecurrenceColumn result;
        result.name = std::string(column_spec.name);
        result.kind = column_spec.kind;
        result.dtype = std::string(recurrence::recurrence_column_dtype(column_spec.kind));
        result.values = std::move(extracted->values);
        result.shape = std::move(extracted->shape);
        out.add_column(std::move(result));
    }
    return out;
}

// The ABI is compared first, so an input of another layout is refused before its tables are
// touched. Both digests are checked here for form only and stored as declared, not recomputed from
// the table contents.
std::optional<recurrence::RecurrenceBuilderInput> read_builder_input_v2(PyObject* builder_input) {
    recurrence::RecurrenceBuilderInput input;
    auto abi = read_text_attribute(builder_input, "abi");
    if (!abi) return std::nullopt;
    if (*abi != recurrence::kBuilderInputAbi)
        return raise_python_error(PyExc_ValueError,
                                  fmt::format("unsupported recurrence builder input ABI {}", quoted_text(*abi)));
    input.abi = std::move(*abi);
    auto digest = read_text_attribute(builder_input, "digest");
    if (!digest) return std::nullopt;
    if (!is_lower_hex_sha256(*digest))
        return raise_python_error(PyExc_ValueError,
                                  "recurrence builder input digest must be a lowercase SHA-256 digest");
    input.digest = std::move(*digest);

    // Returns an empty reference with an exception set on failure. An empty list is still a valid
    // reference, so it goes on to the inventory count check.
    const auto read_list = [](PyObject* object, const char* attribute, const char* what) -> PyRef {
        PyRef value = PyRef::steal(PyObject_GetAttrString(object, attribute));
        if (!value) return {};
        PyRef list = PyRef::steal(PySequence_List(value.get()));
        if (!list && PyErr_ExceptionMatches(PyExc_TypeError)) {
            PyErr_Clear();
            PyErr_Format(PyExc_TypeError, "%s must be iterable", what);
        }
        return list;
    };
    PyRef tables = read_list(builder_input, "tables", "recurrence builder tables");
    if (!tables) return std::nullopt;
    const auto& inventory = recurrence::builder_table_inventory();
    const std::size_t count = static_cast<std::size_t>(PyList_GET_SIZE(tables.get()));
    if (count != inventory.size())
        return raise_python_error(
            PyExc_ValueError,
            fmt::format("recurrence builder table inventory has {} tables, expected {}", count, inventory.size()));
    for (std::size_t i = 0; i < count; ++i) {
        // Entry i of the input is read against entry i of the inventory, so two swapped tables
        // fail with a name mismatch even though both are present.
        auto table = read_recurrence_table(PyList_GET_ITEM(tables.get(), static_cast<Py_ssize_t>(i)), inventory[i],
                                           RecurrenceTableContext::Builder);
        if (!table) return std::nullopt;
        input.add_table(std::move(*table));
    }

    // Only a missing attribute means "no pairing tables"; any other failure
    // while asking is the caller's.
    PyRef pairing_object = PyRef::steal(PyObject_GetAttrString(builder_input, "fermion_pairing_tables"));
    if (!pairing_object) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return std::nullopt;
        // The AttributeError has been handled as "absent" and must not stay pending while the
        // function goes on to succeed.
        PyErr_Clear();
    }
    if (pairing_object) {
        PyRef pairing = PyRef::steal(PySequence_List(pairing_object.get()));
        if (!pairing) {
            if (PyErr_ExceptionMatches(PyExc_TypeError)) {
                PyErr_Clear();
                PyErr_SetString(PyExc_TypeError, "recurrence fermion-pairing tables must be iterable");
            }
            return std::nullopt;
        }
        const auto& pairing_inventory = recurrence::fermion_pairing_table_inventory();
        const std::size_t pairing_count = static_cast<std::size_t>(PyList_GET_SIZE(pairing.get()));
        // The set is all or nothing. An empty sequence is treated like a missing attribute, while
        // a partial set is refused before any table is read.
        if (pairing_count != 0 && pairing_count != pairing_inventory.size())
            return raise_python_error(
                PyExc_ValueError, fmt::format("recurrence fermion-pairing table inventory has {} tables, expected {}",
                                              pairing_count, pairing_inventory.size()));
        for (std::size_t i = 0; i < pairing_count; ++i) {
            auto table = read_recurrence_table(PyList_GET_ITEM(pairing.get(), static_cast<Py_ssize_t>(i)),
                                               pairing_inventory[i], RecurrenceTableContext::FermionPairing);
            if (!table) return std::nullopt;
            input.add_fermion_pairing_table(std::move(*table));
        }
        // The digest is looked up only when pairing tables were read; otherwise the field keeps
        // its initial state.
        if (pairing_count != 0) {
            PyRef value = PyRef::steal(PyObject_GetAttrString(builder_input, "fermion_pairing_digest"));
            if (!value && !PyErr_ExceptionMatches(PyExc_AttributeError)) return std::nullopt;
            // Clears the AttributeError of a missing digest, so that absence and None share the
            // ValueError below. When the lookup succeeded there is nothing to clear.
            PyErr_Clear();
            if (!value || value.get() == Py_None)
                return raise_python_error(PyExc_ValueError,
                                          "recurrence fermion-pairing tables require a canonical digest");
            if (!PyUnicode_Check(value.get()))
                return raise_python_error(PyExc_TypeError, "recurrence fermion-pairing digest must be a string");
            const char* text = PyUnicode_AsUTF8(value.get());
            if (text == nullptr) return std::nullopt;
            if (!is_lower_hex_sha256(text))
                return raise_python_error(PyExc_ValueError,
                                          "recurrence fermion-pairing digest must be a lowercase SHA-256 digest");
            // Copied while value still holds the string object that owns these characters.
            input.fermion_pairing_digest = std::string(text);
        }
    }
    return input;
}

}  // namespace corvesta::python
