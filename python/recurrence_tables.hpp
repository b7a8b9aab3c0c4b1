// Reading the columnar recurrence inputs from Python objects: named tables
// (any object with `name`, `row_count` and `columns`) whose columns carry
// read-only, owning, C-contiguous NumPy arrays of the four element kinds.
// Each column is checked against its inventory entry and copied once into
// the core's owned tables; no reference to a Python object survives.
//
// Failures raise at once (AttributeError, TypeError or ValueError) and the
// readers return nothing; the interpreter lock must be held.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/recurrence/input/recurrence_tables.hpp"
#include "python/py_ref.hpp"

namespace corvesta::python {

// Which messages a table read uses.
enum class RecurrenceTableContext { Builder, FermionPairing, Template };

// Reads one table against its spec; nothing with an exception set.
[[nodiscard]] std::optional<recurrence::RecurrenceTable> read_recurrence_table(
    PyObject* table, const recurrence::RecurrenceTableSpec& spec, RecurrenceTableContext context);

// The steps of a table read that the template inventory reading shares. Each
// returns nothing (an empty reference, false) with an exception set.
// A `name` attribute that must be a nonempty str ("table name", "column
// name"): ValueError "recurrence {builder|template} {what} must not be empty".
[[nodiscard]] std::optional<std::string> read_table_name(PyObject* object, std::string_view what,
                                                         RecurrenceTableContext context);
// `row_count` as a u64: TypeError "recurrence {} table {} row_count must be u64".
[[nodiscard]] std::optional<std::uint64_t> read_table_row_count(PyObject* table, RecurrenceTableContext context,
                                                                std::string_view name);
// `columns` as a list of exactly `expected_count` items: TypeError
// "recurrence {} table {} columns must be iterable", ValueError
// "recurrence {} table {} has {} columns, expected {}".
[[nodiscard]] PyRef read_table_columns(PyObject* table, RecurrenceTableContext context, std::string_view name,
                                       std::size_t expected_count);
// `values.dtype.str`: TypeError "dtype.str must be a string".
[[nodiscard]] std::optional<std::string> read_array_dtype_text(PyObject* values);
// The array must be read-only and own its storage: ValueError
// "{label} must be read-only" / "{label} must own its storage".
[[nodiscard]] bool check_owned_read_only(PyObject* values, std::string_view label);

// An array flag (`writeable`, `owndata`) read from `flags`: a Python bool or a
// NumPy boolean scalar, else TypeError "array flag {} must be a boolean";
// nothing with an exception set.
[[nodiscard]] std::optional<bool> read_array_flag(PyObject* flags, const char* name);

// The owned copy of one NumPy array of the given kind: its full shape and
// its elements in row-major order; nothing with an exception set.
struct ExtractedColumn {
    std::vector<std::uint64_t> shape;
    recurrence::RecurrenceColumnValues values;
};
[[nodiscard]] std::optional<ExtractedColumn> extract_recurrence_numpy_column(PyObject* values,
                                                                             recurrence::RecurrenceColumnKind kind,
                                                                             std::string_view label);

// The builder input object: ABI, declared digest, 23 tables and optionally
// the 19 fermion-pairing tables with their digest.
[[nodiscard]] std::optional<recurrence::RecurrenceBuilderInput> read_builder_input_v2(PyObject* builder_input);

// A Python text attribute read as UTF-8, with the TypeError
// "recurrence builder input {} must be a string" when it is not a str.
[[nodiscard]] std::optional<std::string> read_text_attribute(PyObject* object, const char* attribute);
// The same with "recurrence template input {} must be a string".
[[nodiscard]] std::optional<std::string> read_template_text_attribute(PyObject* object, const char* attribute);

}  // namespace corvesta::python
