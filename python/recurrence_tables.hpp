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
