// The "pyvorantel-recurrence-exact-sections-v1" dictionary of a recurrence
// plan's exact sections, built with the interpreter lock held.  The direct
// lowering puts it under "exact_sections" of its result; the artifact side
// builds the same dictionary from a loaded plan.
#pragma once

#include <Python.h>

#include <array>
#include <cstdint>
#include <vector>

#include "core/recurrence/direct_lowering/exact_sections.hpp"
#include "python/py_ref.hpp"

namespace corvesta::python {

// Null with the interpreter's exception set on failure; the partial
// dictionary is released.
[[nodiscard]] PyRef build_recurrence_exact_sections_dict(recurrence::RecurrenceExactSections sections);

// Rows of 14 signed 64-bit values; false with ValueError set when an offset
// does not fit (the embedding offset is checked first).
[[nodiscard]] bool source_dispatch_variant_rows(const std::vector<SourceDispatchVariant>& variants,
                                                std::vector<std::array<std::int64_t, 14>>& rows);

}  // namespace corvesta::python
