// Columnar tables described once. A table's description is a class template
// `XColumns<C>` that names the table (`static constexpr std::string_view
// name`) and declares its typed columns as members `C<E>`; its static
// `columns(v, s)` hands every column's name and member to a visitor in the
// table's order (with the values per row of a wider column, the 32 bytes of
// a digest). The holder C chooses what a column is: `ColumnSpan` the
// reader's view of the whole column (`TableView<XColumns>`, with the row
// count), `RowValue` one row's value (a writer's row, or a one-row table
// read as a record). From that one description a format builds its
// inventory, its readers take their columns and its writers their rows, so
// a column is named, typed and placed in one place only.
//
// Each format reads its own storage through one lookup,
//     Status lookup(std::string_view name, M& member, std::uint64_t per_row)
// which fills `member` (a span, or a row value) from the column `name`, or
// returns that column's fault with the format's wording:
//     auto view = CORVESTA_TRY(read_table_view<PartitionsTable>(rows, lookup));
// `read_table_view` fills the columns in the declared order and stops at the
// first fault; `read_table_columns` fills only the members it is given, in
// the order given, for a reader that needs (and may be given) no more.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <type_traits>
#include <utility>

#include "core/foundations/error.hpp"

namespace corvesta {

// A column as a reader sees it: its values for every row.
template <class E>
using ColumnSpan = std::span<const E>;
// A column as one row holds it: that row's value.
template <class E>
using RowValue = E;

// The reader's view of the table that Columns describes.
template <template <template <class> class> class Columns>
struct TableView : Columns<ColumnSpan> {
    std::uint64_t rows = 0;
};

// A table name as a template argument: tables of the same columns share one
// description and each names itself over its view,
//     using RuleLineagesTable = NamedTable<LineIdsTable, "rule_lineages">;
template <std::size_t N>
struct TableName {
    char text[N]{};
    consteval TableName(const char (&literal)[N]) {
        for (std::size_t i = 0; i < N; ++i) text[i] = literal[i];
    }
};

// The view `View` of a shared description, read as the table `Name`.
template <class View, TableName Name>
struct NamedTable : View {
    static constexpr std::string_view name{Name.text, sizeof(Name.text) - 1};
};

// The description of a table of one column `Column` of E: a pool of
// values, or the one column a reader takes of a wider table. Its member is
// `value`, the column's values in a view, one row's in a record. Such a
// table is declared in one line,
//     using RuleLineagesTable = OneColumnTable<"rule_lineages", std::uint32_t, "line_id">;
// and tables of the same column share the unnamed view `OneColumnView`.
template <class E, TableName Column>
struct OneColumn {
    template <template <class> class C>
    struct Columns {
        C<E> value{};
        static constexpr bool columns(auto& v, auto& s) {
            return v(std::string_view{Column.text, sizeof(Column.text) - 1}, s.value);
        }
        friend bool operator==(const Columns&, const Columns&) = default;
    };
};
template <class E, TableName Column>
using OneColumnView = TableView<OneColumn<E, Column>::template Columns>;
template <TableName Table, class E, TableName Column>
using OneColumnTable = NamedTable<OneColumnView<E, Column>, Table>;
// A one-row table of which the reader takes one column, read as a record.
template <TableName Table, class E, TableName Column>
using OneColumnRecord = NamedTable<typename OneColumn<E, Column>::template Columns<RowValue>, Table>;

// Counts the columns a description declares.
struct ColumnCounter {
    std::size_t count = 0;
    template <class M>
    constexpr bool operator()(std::string_view, const M&, std::uint64_t = 1) {
        ++count;
        return true;
    }
};

// The number of columns of the view or row T.
template <class T>
[[nodiscard]] constexpr std::size_t table_column_count() {
    ColumnCounter counter;
    T view{};
    T::columns(counter, view);
    return counter.count;
}

struct ColumnName {
    std::string_view name;
    std::uint64_t per_row = 1;
};
// Finds the column whose member is at `target`.
struct ColumnFinder {
    const void* target;
    ColumnName found;
    template <class M>
    constexpr bool operator()(std::string_view c, const M& column, std::uint64_t per_row = 1) {
        if (static_cast<const void*>(&column) == target) found = {c, per_row};
        return true;
    }
};
// The declared name and values per row of the column `member` of the view
// or row `s`, for a reader that looks one column up by hand.
template <class S, class E>
[[nodiscard]] ColumnName table_column_name(S& s, const E& member) {
    ColumnFinder finder{&member, {}};
    S::columns(finder, s);
    return finder.found;
}

namespace detail {

template <class Lookup>
struct ColumnFiller {
    Lookup& lookup;
    std::optional<CorvestaError> fault;
    template <class M>
    bool operator()(std::string_view c, M& member, std::uint64_t per_row = 1) {
        Status filled = lookup(c, member, per_row);
        if (!filled) {
            fault = std::move(filled).error();
            return false;
        }
        return true;
    }
};

template <class T>
void set_view_rows(T& view, std::uint64_t rows) {
    if constexpr (requires { view.rows; }) view.rows = rows;
}

}  // namespace detail

// Every column of T, through `lookup`, in the declared order.
template <class T, class Lookup>
[[nodiscard]] Result<T> read_table_view(std::uint64_t rows, Lookup&& lookup) {
    T out{};
    detail::set_view_rows(out, rows);
    detail::ColumnFiller<std::remove_reference_t<Lookup>> filler{lookup, std::nullopt};
    if (!T::columns(filler, out)) return fail(std::move(*filler.fault));
    return out;
}

// Only the columns `members` of T (members of its description, which T may
// inherit), in the order given; the others stay empty.
template <class T, class Lookup, class... M>
[[nodiscard]] Result<T> read_table_columns(std::uint64_t rows, Lookup&& lookup, M... members) {
    T out{};
    detail::set_view_rows(out, rows);
    Status status;
    const auto fill = [&](auto member) -> Status {
        const ColumnName column = table_column_name(out, out.*member);
        return lookup(column.name, out.*member, column.per_row);
    };
    static_cast<void>(((status = fill(members), status.has_value()) && ...));
    if (!status) return fail(std::move(status).error());
    return out;
}

}  // namespace corvesta
