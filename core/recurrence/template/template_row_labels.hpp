// The template-id and colour-shape checks of template_catalog.hpp with a
// label written only for the error (LabelWriter, row_labels.hpp): for the
// checks of each row of a template table.
#pragma once

#include <cstdint>
#include <string_view>

#include "core/foundations/error.hpp"
#include "core/recurrence/input/row_labels.hpp"
#include "core/recurrence/template/template_catalog.hpp"

namespace corvesta::recurrence {

template <LabelWriter Label>
[[nodiscard]] Result<std::uint32_t> check_template_id(std::uint64_t id, std::uint64_t target_length, Label&& label) {
    return check_labelled([&](std::string_view l) { return check_template_id(id, target_length, l); }, label);
}
template <LabelWriter Label>
[[nodiscard]] Status check_lc_representation_kind(std::string_view word, std::int32_t representation, Label&& label) {
    return check_labelled([&](std::string_view l) { return check_lc_representation_kind(word, representation, l); },
                          label);
}

}  // namespace corvesta::recurrence
