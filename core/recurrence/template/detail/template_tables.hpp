// The per-table checks of the template input reader, in reading order.
#pragma once

#include <fmt/format.h>

#include <span>
#include <string>
#include <string_view>

#include "core/recurrence/template/template_catalog.hpp"

namespace corvesta::recurrence::detail {

inline CorvestaError invalid(std::string message) { return {CorvestaErrorKind::InvalidArgument, std::move(message)}; }

// The typed columns of one template table, each long enough for every row.
class TableColumns {
public:
    [[nodiscard]] static Result<TableColumns> of(const RecurrenceTemplateInput& input, std::string_view name) {
        const RecurrenceTable* t = CORVESTA_TRY(input.table(name));
        return TableColumns(t);
    }
    [[nodiscard]] std::uint64_t rows() const noexcept { return table_->row_count; }
    [[nodiscard]] Result<std::span<const std::uint8_t>> u8(std::string_view c, std::uint64_t per_row = 1) const {
        return sized(template_u8_column(*table_, c), c, per_row);
    }
    [[nodiscard]] Result<std::span<const std::uint32_t>> u32(std::string_view c) const {
        return sized(template_u32_column(*table_, c), c, 1);
    }
    [[nodiscard]] Result<std::span<const std::uint64_t>> u64(std::string_view c) const {
        return sized(template_u64_column(*table_, c), c, 1);
    }
    [[nodiscard]] Result<std::span<const std::int32_t>> i32(std::string_view c) const {
        return sized(template_i32_column(*table_, c), c, 1);
    }

private:
    explicit TableColumns(const RecurrenceTable* t) : table_(t) {}
    template <class T>
    Result<std::span<const T>> sized(Result<std::span<const T>> values, std::string_view c, std::uint64_t per_row) const {
        if (!values) return values;
        if (values->size() / per_row < table_->row_count)
            return fail(invalid(fmt::format("{}.{} has {} values, expected {}", table_->name, c, values->size(),
                                            table_->row_count * per_row)));
        return values;
    }
    const RecurrenceTable* table_;
};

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
