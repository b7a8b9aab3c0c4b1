// The columnar template input "pyvorantel-recurrence-template-input-v1": its
// 33 tables (sorted by name) with their columns, the owned container the
// bridges fill, the typed lookups with the template wording, and the content
// digest that the input declares twice (`digest` and `canonical_digest`).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "core/foundations/digest.hpp"
#include "core/foundations/error.hpp"
#include "core/recurrence/input/recurrence_tables.hpp"
#include "core/recurrence/template/template_table_views.hpp"

namespace corvesta::recurrence {

// 33 tables in byte order of their names, built from the table views.
[[nodiscard]] const std::vector<RecurrenceTableSpec>& template_table_inventory();

struct RecurrenceTemplateInput {
    std::string abi;
    std::string digest;            // declared, 64 lowercase hexadecimal characters
    std::string canonical_digest;  // declared, equal to `digest`
    Sha256Digest catalog_digest{};
    Sha256Digest compiled_model_digest{};
    Sha256Digest prepared_kernel_pack_digest{};
    std::vector<RecurrenceTable> tables;

    void add_table(RecurrenceTable table);
    [[nodiscard]] Result<const RecurrenceTable*> table(std::string_view name) const;

private:
    std::map<std::string, std::size_t, std::less<>> index_;
};

// Typed columns with the template wording of their failures.
[[nodiscard]] Result<std::span<const std::uint8_t>> template_u8_column(const RecurrenceTable& t, std::string_view c);
[[nodiscard]] Result<std::span<const std::uint32_t>> template_u32_column(const RecurrenceTable& t, std::string_view c);
[[nodiscard]] Result<std::span<const std::uint64_t>> template_u64_column(const RecurrenceTable& t, std::string_view c);
[[nodiscard]] Result<std::span<const std::int32_t>> template_i32_column(const RecurrenceTable& t, std::string_view c);

// The length check of TableColumns: at least per_row values for each row of
// the table, or InvalidArgument "{table}.{column} has {n} values, expected
// {rows * per_row}".
[[nodiscard]] Status check_template_column_length(const RecurrenceTable& t, std::string_view c, std::size_t values,
                                                  std::uint64_t per_row);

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
    // Every column of the view T, checked as the single lookups check them.
    template <class T>
    [[nodiscard]] Result<T> view() const {
        return read_table_view<T>(rows(), ColumnLookup{this});
    }
    // Only the columns `members` of the view T, in the order given, each
    // checked as the single lookups check it; the others stay empty. For a
    // reader that needs, and may be given, no more of the table.
    template <class T, class... M>
    [[nodiscard]] Result<T> columns(M... members) const {
        return read_table_columns<T>(rows(), ColumnLookup{this}, members...);
    }
    // The view, or an empty one, whose columns are not looked up, when the
    // table has no rows.
    template <class T>
    [[nodiscard]] Result<T> view_if_any() const {
        if (rows() == 0) return T{};
        return view<T>();
    }

private:
    struct ColumnLookup {
        const TableColumns* table;
        template <class E>
        Status operator()(std::string_view c, std::span<const E>& column, std::uint64_t per_row) const {
            column = CORVESTA_TRY(table->typed<E>(c, per_row));
            return {};
        }
    };
    template <class E>
    Result<std::span<const E>> typed(std::string_view c, std::uint64_t per_row) const {
        if constexpr (std::is_same_v<E, std::uint8_t>) return u8(c, per_row);
        else if constexpr (std::is_same_v<E, std::uint32_t>) return u32(c);
        else if constexpr (std::is_same_v<E, std::uint64_t>) return u64(c);
        else return i32(c);
    }
    explicit TableColumns(const RecurrenceTable* t) : table_(t) {}
    template <class T>
    Result<std::span<const T>> sized(Result<std::span<const T>> values, std::string_view c,
                                     std::uint64_t per_row) const {
        if (!values) return values;
        CORVESTA_TRY(check_template_column_length(*table_, c, values->size(), per_row));
        return values;
    }
    const RecurrenceTable* table_;
};

// The view of the table T::name: the table lookup, then its columns.
template <class T>
[[nodiscard]] Result<T> read_template_table(const RecurrenceTemplateInput& input) {
    return CORVESTA_TRY(TableColumns::of(input, T::name)).template view<T>();
}
// The same, but an empty view, whose columns are not looked up, for a table
// without rows.
template <class T>
[[nodiscard]] Result<T> read_template_table_if_any(const RecurrenceTemplateInput& input) {
    return CORVESTA_TRY(TableColumns::of(input, T::name)).template view_if_any<T>();
}

// SHA-256 over the ABI text, the three envelope digests and the 33 tables.
[[nodiscard]] Result<std::string> compute_template_input_digest(const RecurrenceTemplateInput& input);
// The digest compared with both declared texts.
[[nodiscard]] Result<std::string> authenticate_template_input(const RecurrenceTemplateInput& input);
// The same on the direct lowering's road, whose digest limits carry the
// builder input's wording.
[[nodiscard]] Result<std::string> authenticate_template_input_for_direct_lowering(const RecurrenceTemplateInput& input);

}  // namespace corvesta::recurrence
