// A list stored as its count, then that many elements: the one field kind
// of the described records (fixed_record.hpp) for every such list, whatever
// its format.
//
//     CountedList<&R::m, Element, Bound, Wording>{label}
//     CountedList<&R::m, Element, Bound, Wording>{label, element_label}
//
// `R::m` is a std::vector, or a std::optional: a list of at most one
// element, whose count is its presence.  The three parameters say what the
// formats differ in:
//   Element  the element's value codec: `min_width` (or `width`), the fewest
//            bytes one takes; `write(w, v)`; `read(c, label)`.  A codec
//            with `read_run(c, n, label, out)` and `write_run(w, values)`
//            takes a run of raw bytes whole.
//   Bound    how the count is stored and how far it may go: `Count`, the
//            stored integer; `check(count, remaining, min_width)`, which of
//            its limits a declared count passes (`CountExcess`), checked
//            before anything is reserved; `put(w, label, n)`, the count as
//            the writer stores it.
//   Wording  the format's own faults: `count_label(label)`, the count's
//            name in a short read; `refuse(c, excess, label, count)`; and,
//            where the format words a refused allocation,
//            `unreservable(label, n, why)` (a format without it reserves
//            what the bound already holds to the bytes left).
// Each element is read under `element_label` (the list's label when none).
// A described record of the compact encoding (compact_record.hpp) hands the
// list to its visitor as `sequence(list, label, min_width)`: there the
// format's reader reads the count, bounds it by `Bound` and words its fault
// by `Wording` in that encoding's own fault type.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <optional>
#include <span>
#include <stdexcept>
#include <string_view>
#include <type_traits>
#include <vector>

#include "core/foundations/byte_cursor.hpp"
#include "core/foundations/checked.hpp"
#include "core/foundations/error.hpp"
#include "core/foundations/fixed_record.hpp"

namespace corvesta {

// Bounded by the bytes left: each element takes `min_width` bytes at least.
template <std::unsigned_integral C = std::uint64_t>
struct WithinBytesLeft {
    using Count = C;
    [[nodiscard]] static constexpr CountExcess check(std::uint64_t count, std::size_t remaining,
                                                     std::size_t min_width) noexcept {
        if (!checked_mul<std::uint64_t>(count, min_width)) return CountExcess::byte_product;
        if (count > remaining / min_width) return CountExcess::bytes_left;
        return CountExcess::none;
    }
    template <class W>
    static Status put(W& w, std::string_view, std::uint64_t n) {
        return w.put(static_cast<Count>(n));
    }
};

// A u64 count bounded as the cursor bounds a table's (`table_count`): within
// the u32 ID domain, then within the bytes left; the writer refuses what the
// reader would (its `count`).
struct WithinIdsAndBytesLeft {
    using Count = std::uint64_t;
    [[nodiscard]] static constexpr CountExcess check(std::uint64_t count, std::size_t remaining,
                                                     std::size_t min_width) noexcept {
        return ByteCursor::table_count_excess(count, remaining, min_width);
    }
    template <class W>
    static Status put(W& w, std::string_view label, std::uint64_t n) {
        return w.count(label, n);
    }
};

// A count of at most `Largest`, stored as `C`.
template <std::unsigned_integral C, std::uint64_t Largest>
struct AtMost {
    using Count = C;
    [[nodiscard]] static constexpr CountExcess check(std::uint64_t count, std::size_t, std::size_t) noexcept {
        return count > Largest ? CountExcess::cap : CountExcess::none;
    }
    template <class W>
    static Status put(W& w, std::string_view, std::uint64_t n) {
        return w.put(static_cast<Count>(n));
    }
};
// A presence byte, 0 or 1.
using Presence = AtMost<std::uint8_t, 1>;

// The words of the cursor's table count (ByteCursor::table_count).
struct TableCountWording {
    [[nodiscard]] static std::string count_label(std::string_view label) { return fmt::format("{} count", label); }
    [[nodiscard]] static CorvestaError refuse(const ByteCursor& c, CountExcess excess, std::string_view label,
                                              std::uint64_t) {
        return c.table_count_error(excess, label);
    }
};

namespace counted_list_detail {

template <class T>
inline constexpr bool is_optional = false;
template <class T>
inline constexpr bool is_optional<std::optional<T>> = true;

template <class Element>
constexpr std::size_t min_width() {
    if constexpr (requires { Element::min_width; }) return Element::min_width;
    else return Element::width;
}

}  // namespace counted_list_detail

// A declared count, read and bounded: the count's name is formatted only
// for the short read that reports it.
template <class Bound, class Wording>
[[nodiscard]] Result<std::size_t> read_counted(ByteCursor& c, std::string_view label, std::size_t min_width) {
    using Count = typename Bound::Count;
    const Count count = c.remaining() >= sizeof(Count) ? CORVESTA_TRY(c.read<Count>(label))
                                                       : CORVESTA_TRY(c.read<Count>(Wording::count_label(label)));
    if (const CountExcess excess = Bound::check(count, c.remaining(), min_width); excess != CountExcess::none)
        [[unlikely]]
        return fail(Wording::refuse(c, excess, label, count));
    return static_cast<std::size_t>(count);
}

// Room for `n` more elements: a refused allocation is a fault in the
// format's words where it has them.
template <class Wording, class T>
[[nodiscard]] Status reserve_counted(std::vector<T>& out, std::uint64_t n, std::string_view label) {
    if constexpr (requires { Wording::unreservable(label, n, std::string_view{}); }) {
        try {
            if (n > out.max_size()) throw std::length_error("capacity overflow");
            out.reserve(static_cast<std::size_t>(n));
        } catch (const std::exception& e) {
            return fail(Wording::unreservable(label, n, e.what()));
        }
    } else {
        out.reserve(static_cast<std::size_t>(n));
    }
    return {};
}

template <auto Member, class Element, class Bound, class Wording>
struct CountedList {
    using Container = typename fixed_record_detail::MemberTraits<Member>::Value;
    using Value = typename Container::value_type;
    static constexpr bool optional = counted_list_detail::is_optional<Container>;
    static constexpr std::size_t width = 0;
    static constexpr std::size_t min_width = sizeof(typename Bound::Count);
    static constexpr std::size_t element_min_width = counted_list_detail::min_width<Element>();
    std::string_view label;
    std::string_view element_label = {};

    template <class W, class R>
    Status write(W& w, const R& r) const {
        const Container& values = r.*Member;
        if constexpr (optional) {
            CORVESTA_TRY(Bound::put(w, label, values ? 1 : 0));
            return values ? Element::write(w, *values) : Status{};
        } else {
            CORVESTA_TRY(Bound::put(w, label, values.size()));
            if constexpr (requires { Element::write_run(w, values); }) {
                return Element::write_run(w, values);
            } else {
                for (const Value& v : values) CORVESTA_TRY(Element::write(w, v));
                return {};
            }
        }
    }
    template <class R>
    Status read(ByteCursor& c, R& r) const {
        Container& out = r.*Member;
        const std::size_t n = CORVESTA_TRY((read_counted<Bound, Wording>(c, label, element_min_width)));
        const std::string_view each = element_label.empty() ? label : element_label;
        if constexpr (optional) {
            if (n == 0) out.reset();
            else out = CORVESTA_TRY(Element::read(c, each));
        } else if constexpr (requires { Element::read_run(c, n, each, out); }) {
            CORVESTA_TRY(Element::read_run(c, n, each, out));
        } else {
            out.clear();
            CORVESTA_TRY(reserve_counted<Wording>(out, n, label));
            for (std::size_t i = 0; i < n; ++i) out.push_back(CORVESTA_TRY(Element::read(c, each)));
        }
        return {};
    }
    template <class V, class R>
    bool visit(V& v, R& r) const {
        return v.sequence(r.*Member, label, element_min_width);
    }
};

// A run of raw bytes taken whole.
struct ByteRun {
    static constexpr std::size_t min_width = 1;
    template <class W>
    static Status write_run(W& w, std::span<const std::uint8_t> bytes) {
        return w.put_bytes(bytes);
    }
    static Status read_run(ByteCursor& c, std::size_t n, std::string_view label, std::vector<std::uint8_t>& out) {
        const auto bytes = CORVESTA_TRY(c.read_bytes(n, label));
        out.assign(bytes.begin(), bytes.end());
        return {};
    }
};

// The list of the described records: a u64 count within the u32 ID domain
// and the bytes left, worded as the cursor's table count.
template <auto Member, class Element>
using Seq = CountedList<Member, Element, WithinIdsAndBytesLeft, TableCountWording>;

}  // namespace corvesta
