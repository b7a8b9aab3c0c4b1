// The columnar tables of the recurrence build inputs, as owned copies of the
// generator's NumPy columns: named tables of named, typed columns (u8, u32,
// u64, i32; digest columns are u8 with 32 bytes per row), the fixed table
// inventories of the builder input and of its fermion-pairing catalogue, the
// typed lookups every row reader uses, and the input digests over them.
//
// The Python bridge copies each column once while it holds the interpreter
// lock; everything after that works on these records only.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "core/foundations/digest.hpp"
#include "core/foundations/error.hpp"
#include "core/foundations/hashing_writer.hpp"
#include "core/foundations/integer_limits.hpp"

namespace corvesta::recurrence {

enum class RecurrenceColumnKind : std::uint8_t { U8 = 0, U32 = 1, U64 = 2, I32 = 3 };

// "|u1", "<u4", "<u8", "<i4".
[[nodiscard]] std::string_view recurrence_column_dtype(RecurrenceColumnKind kind) noexcept;
// "u8", "u32", "u64", "i32".
[[nodiscard]] std::string_view recurrence_column_word(RecurrenceColumnKind kind) noexcept;
[[nodiscard]] std::size_t recurrence_column_width(RecurrenceColumnKind kind) noexcept;

// An optional id column of the build and template inputs (a default factor,
// a prepared slot or kernel, a mass parameter, a string ...) holds this
// value in a row that has none.
inline constexpr std::uint32_t kMissingCatalogId = kAbsentU32;

struct RecurrenceColumnSpec {
    std::string_view name;
    RecurrenceColumnKind kind = RecurrenceColumnKind::U32;
    std::uint64_t tail = 0;  // 0: one element per row; 32: a digest column
};

struct RecurrenceTableSpec {
    std::string_view name;
    std::vector<RecurrenceColumnSpec> columns;
};

// The kind of a column of element type E.
template <class E>
[[nodiscard]] constexpr RecurrenceColumnKind recurrence_column_kind() noexcept {
    if constexpr (std::is_same_v<E, std::uint8_t>) return RecurrenceColumnKind::U8;
    else if constexpr (std::is_same_v<E, std::uint32_t>) return RecurrenceColumnKind::U32;
    else if constexpr (std::is_same_v<E, std::uint64_t>) return RecurrenceColumnKind::U64;
    else return RecurrenceColumnKind::I32;
}

// The inventory entry of the table view T (core/foundations/column_views.hpp):
// its name and its columns' names, kinds and digest widths in declared order.
template <class T>
[[nodiscard]] RecurrenceTableSpec recurrence_table_spec() {
    RecurrenceTableSpec spec{T::name, {}};
    const auto add = [&spec]<class E>(std::string_view column, std::span<const E>&, std::uint64_t per_row = 1) {
        spec.columns.push_back({column, recurrence_column_kind<E>(), per_row == 1 ? 0 : per_row});
        return true;
    };
    T view;
    T::columns(add, view);
    return spec;
}

// 23 tables sorted by name (builder_table_views.hpp).
[[nodiscard]] const std::vector<RecurrenceTableSpec>& builder_table_inventory();
// 19 tables in their fixed (not alphabetical) order (builder_table_views.hpp).
[[nodiscard]] const std::vector<RecurrenceTableSpec>& fermion_pairing_table_inventory();

using RecurrenceColumnValues = std::variant<std::vector<std::uint8_t>, std::vector<std::uint32_t>,
                                            std::vector<std::uint64_t>, std::vector<std::int32_t>>;

struct RecurrenceColumn {
    std::string name;
    RecurrenceColumnKind kind = RecurrenceColumnKind::U32;
    std::string dtype;
    RecurrenceColumnValues values;
    std::vector<std::uint64_t> shape;  // first dimension = the table's row count

    // Builds a column of the given kind, dtype text of the kind and shape
    // (rows) or (rows, tail) from its flat values.
    template <class T>
    [[nodiscard]] static RecurrenceColumn make(std::string name, std::vector<T> values, std::uint64_t tail = 0);
    [[nodiscard]] std::uint64_t element_count() const noexcept;
    // The element bytes, little-endian, in row-major order.
    [[nodiscard]] std::span<const std::uint8_t> bytes() const noexcept;
};

class RecurrenceTable {
public:
    std::string name;
    std::uint64_t row_count = 0;
    std::vector<RecurrenceColumn> columns;

    RecurrenceTable() = default;
    RecurrenceTable(std::string table_name, std::uint64_t rows, std::vector<RecurrenceColumn> table_columns);

    // Appends a column and enters it in the index.
    void add_column(RecurrenceColumn column);

    [[nodiscard]] Result<const RecurrenceColumn*> column(std::string_view column_name) const;
    // The last column of that name, or null: the template input's lookup,
    // where a repeated name means its last column.
    [[nodiscard]] const RecurrenceColumn* last_column_named(std::string_view column_name) const noexcept;
    [[nodiscard]] Result<std::span<const std::uint8_t>> u8_column(std::string_view column_name) const;
    [[nodiscard]] Result<std::span<const std::uint32_t>> u32_column(std::string_view column_name) const;
    [[nodiscard]] Result<std::span<const std::uint64_t>> u64_column(std::string_view column_name) const;
    [[nodiscard]] Result<std::span<const std::int32_t>> i32_column(std::string_view column_name) const;

private:
    // The positions of the columns by name (of a repeated name the first
    // only): one list a table instead of a map node and a copy of the name
    // a column, which the conversion and every reading of a template input
    // pay for each of their some hundred columns.
    std::vector<std::size_t> index_;
    bool repeated_names_ = false;  // some name names more than one column
};

// The builder input as the bridge read it: the declared texts and the owned tables.
class RecurrenceBuilderInput {
public:
    std::string abi;
    std::string digest;  // declared, 64 lowercase hexadecimal characters
    std::vector<RecurrenceTable> tables;
    std::vector<RecurrenceTable> fermion_pairing_tables;  // none or all 19
    std::optional<std::string> fermion_pairing_digest;

    void add_table(RecurrenceTable table);
    void add_fermion_pairing_table(RecurrenceTable table);

    [[nodiscard]] Result<const RecurrenceTable*> table(std::string_view table_name) const;

    [[nodiscard]] Result<const RecurrenceTable*> fermion_pairing_table(std::string_view table_name) const;

private:
    std::map<std::string, std::size_t, std::less<>> table_index_;
    std::map<std::string, std::size_t, std::less<>> fermion_pairing_index_;
};

// Input digests: SHA-256 over length-prefixed texts, fixed-width
// little-endian counts and shapes and the raw element bytes of the columns,
// with nothing before them (a writer opened without a tag).
[[nodiscard]] Status digest_recurrence_tables(HashingWriter& sha, std::span<const RecurrenceTable> tables);

// The ABI and inventory re-check of the extracted builder input and the
// comparison of its digest with the declared one; returns the digest text.
// The fermion-pairing tables are not part of it: they carry their own digest,
// compared when they are read (read_fermion_pairing_input).
[[nodiscard]] Result<std::string> verify_builder_input(const RecurrenceBuilderInput& input);
// SHA-256 over the pairing ABI text, length-prefixed, and the 19 tables.
[[nodiscard]] Result<std::string> compute_fermion_pairing_digest(std::span<const RecurrenceTable> tables);

// ---------------------------------------------------------------------------

template <class T>
RecurrenceColumn RecurrenceColumn::make(std::string name, std::vector<T> values, std::uint64_t tail) {
    RecurrenceColumn column;
    column.name = std::move(name);
    column.kind = recurrence_column_kind<T>();
    column.dtype = std::string(recurrence_column_dtype(column.kind));
    if (tail == 0) column.shape = {values.size()};
    else column.shape = {values.size() / tail, tail};
    column.values = std::move(values);
    return column;
}

}  // namespace corvesta::recurrence
