// Result dictionaries with fixed keys. Every member of the family sets one
// fixed key of a given dict to the Python form of a core value (integers as
// int, texts as str, absent values as None, sequences as lists, rows as
// tuples of their fields in order, see py_convert.hpp), replacing any value
// the key had. On failure the key is left as it was and the interpreter's
// exception is set. The members of the section loaders and the recurrence
// bridges join this family with those functions.
#pragma once

#include "python/py_convert.hpp"

#include <cstdint>
#include <optional>
#include <vector>

namespace corvesta::python {

// Sets `key` to `value`; false when `value` is null (its creation failed)
// or the dict refuses the entry.
[[nodiscard]] inline bool set_item(PyObject* dict, const char* key, PyRef value) {
    return value && PyDict_SetItemString(dict, key, value.get()) == 0;
}

// "schema_version": the int 1.
[[nodiscard]] inline bool set_schema_version_one_item(PyObject* dict) {
    return set_item(dict, "schema_version", to_python(std::uint64_t{1}));
}

// "prepared_kernel_inventory_count": an int, or None when absent.
[[nodiscard]] inline bool set_prepared_kernel_inventory_count_item(PyObject* dict,
                                                                   const std::optional<std::uint64_t>& count) {
    return set_item(dict, "prepared_kernel_inventory_count", to_python(count));
}

// "selector_group_sizes": a list of int, in group order.
[[nodiscard]] inline bool set_selector_group_sizes_item(PyObject* dict, const std::vector<std::uint64_t>& sizes) {
    return set_item(dict, "selector_group_sizes", to_python(sizes));
}

}  // namespace corvesta::python
