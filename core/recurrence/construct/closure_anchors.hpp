// Cyclic colour traces closed at one anchor current: the proof, made once
// before construction, that the process and the catalogue can anchor such
// traces at all, and the rotation that brings a trace word to its anchor.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "core/foundations/error.hpp"
#include "core/recurrence/input/recurrence_process.hpp"
#include "core/recurrence/template/template_input.hpp"

namespace corvesta::recurrence {

// Succeeds at once unless a physical LC sector uses the v4 closure anchor;
// then the first source state must be a non-auxiliary, bosonic,
// self-conjugate adjoint state and the catalogue must hold a closure that
// contracts two of them directly, with nothing else attached. Every failure
// is InvalidArgument.
[[nodiscard]] Status prove_closure_anchors(const RecurrenceBuilderTables& process,
                                           std::span<const std::string_view> process_strings,
                                           const RecurrenceTemplateInput& catalog);

// The word rotated to start at `anchor`, which it must hold exactly once.
[[nodiscard]] Result<std::vector<std::uint32_t>> rotate_cyclic_trace_word_to_anchor(std::span<const std::uint32_t> word,
                                                                                    std::uint32_t anchor);

}  // namespace corvesta::recurrence
