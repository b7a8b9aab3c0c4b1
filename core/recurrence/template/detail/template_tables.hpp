// The per-table checks of the template input reader, in reading order.
#pragma once

#include <fmt/format.h>

#include <span>
#include <string>
#include <string_view>

#include "core/recurrence/template/template_catalog.hpp"

namespace corvesta::recurrence::detail {

[[nodiscard]] Status read_parameter_templates(const RecurrenceTemplateInput& input, const TemplateCatalogues& cat,
                                              TemplateReadState& state);
[[nodiscard]] Status read_current_state_templates(const RecurrenceTemplateInput& input, const TemplateCatalogues& cat,
                                                  TemplateReadState& state);
// The tables after the current states, in reading order.
[[nodiscard]] Status read_later_template_tables(const RecurrenceTemplateInput& input, const TemplateCatalogues& cat,
                                                TemplateReadState& state);

}  // namespace corvesta::recurrence::detail
