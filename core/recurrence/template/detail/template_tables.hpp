// The per-table checks of the template input reader, in reading order.
#pragma once

#include <fmt/format.h>

#include <span>
#include <string>
#include <string_view>

#include "core/recurrence/template/template_catalog.hpp"

namespace corvesta::recurrence::detail {

// The u32 sequence with that id (possibly empty).
[[nodiscard]] Result<std::span<const std::uint32_t>> lookup_template_u32_sequence(const RecurrenceTemplateInput& input,
                                                                                  std::uint32_t id,
                                                                                  std::string_view label);

[[nodiscard]] Status read_parameter_templates(const RecurrenceTemplateInput& input, const TemplateCatalogues& cat,
                                              TemplateReadState& state);
[[nodiscard]] Status read_current_state_templates(const RecurrenceTemplateInput& input, const TemplateCatalogues& cat,
                                                  TemplateReadState& state);
// The tables after the current states, in reading order.
[[nodiscard]] Status read_later_template_tables(const RecurrenceTemplateInput& input, const TemplateCatalogues& cat,
                                                TemplateReadState& state);

}  // namespace corvesta::recurrence::detail
