// The build-time function that validates a recurrence template input:
//
//     _validate_recurrence_template_input_v1(template_input,
//                                            authenticated_prepared_kernel_ids=None) -> dict
//
// It reads the template input object (33 tables of read-only NumPy columns
// and its declared digests), then without the interpreter lock authenticates
// the content digest, checks the prepared kernels the bindings name against
// the authenticated inventory when one is given, and runs the template
// catalogue check. The result states what was validated; a caller must read
// "prepared_kernel_inventory_verified" before relying on the kernels, since
// "validation_status" reads "validated" whether or not an inventory was given.
#pragma once

#include <optional>
#include <span>

#include "core/recurrence/template/template_input.hpp"
#include "python/py_ref.hpp"

namespace corvesta::python {

// Reads the template input object into owned tables; nothing with an
// exception set.
[[nodiscard]] std::optional<recurrence::RecurrenceTemplateInput> read_template_input_object(PyObject* object);

// The direct lowering's reading of its `prepared_template_input`: the same
// envelope, table names in inventory order with their column counts, and any
// of the four column kinds under each (the rows' meaning is the template
// reader's); nothing with an exception set.
[[nodiscard]] std::optional<recurrence::RecurrenceTemplateInput> read_template_input_inventory(PyObject* object);

[[nodiscard]] std::span<PyMethodDef> recurrence_template_functions() noexcept;

}  // namespace corvesta::python
