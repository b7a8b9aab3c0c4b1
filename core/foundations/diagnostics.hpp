// Diagnostic forms: the one-line rendering of a record's type name and
// fields that messages embed to show an offending value, and its multi-line
// variant for diagnostics.
//
// Rendering rules:
//   record with named fields   Name { a: 1, b: "x" }        (no fields: Name)
//   variant without data       Name
//   variant with values        Name(3)
//   list / set / map           [1, 2]   {1, 2}   {1: 2}      (empty: [] {} {})
//   integers                   decimal
//   texts                      "…" with \" \\ \t \r \n \0 and \u{hex} escapes
//   optional                   None, Some(v)
//   binary64                   shortest text that reads back: 1.0, 0.1, 1e-7, 1e16, NaN, inf
// The multi-line variant puts every field or element on its own line,
// indented by four blanks per level and followed by a comma, with the closing
// brace or bracket on a line of its own.
//
// A type gets a diagnostic form by a free function found by argument-
// dependent lookup:
//
//     void write_diagnostic(DiagnosticWriter& w, const Key& k) {
//         w.record("Key").field("role", k.role).field("id", k.id).finish();
//     }
//
// and is then rendered with diagnostic(k) (or diagnostic_multiline(k)),
// also inside lists, optionals and other records.  The names that the system's
// records print are fixed in core/foundations/record_vocabulary.hpp.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <ranges>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include "core/foundations/error.hpp"
#include "core/foundations/record_vocabulary.hpp"

namespace corvesta {

// The quoted diagnostic form of a text.  Bytes that are not well-formed UTF-8
// (which a core text should never hold) are written as \x followed by two
// hexadecimal digits, so that the form stays valid UTF-8.
void append_quoted_text(std::string& out, std::string_view text);
[[nodiscard]] std::string quoted_text(std::string_view text);

// The diagnostic form of a binary64 value.
[[nodiscard]] std::string binary64_diagnostic_text(double value);

// Decimal text of a 128-bit integer (the formatting library does not print them).
[[nodiscard]] std::string int128_decimal_text(__int128 value);
[[nodiscard]] std::string uint128_decimal_text(unsigned __int128 value);

class DiagnosticWriter;

template <class T>
concept HasDiagnosticForm = requires(DiagnosticWriter& w, const T& v) { write_diagnostic(w, v); };

class DiagnosticWriter {
public:
    enum class Layout : std::uint8_t { SingleLine, MultiLine };

    explicit DiagnosticWriter(Layout layout = Layout::SingleLine) noexcept : layout_(layout) {}

    [[nodiscard]] bool multi_line() const noexcept { return layout_ == Layout::MultiLine; }
    [[nodiscard]] Layout layout() const noexcept { return layout_; }
    [[nodiscard]] const std::string& text() const noexcept { return out_; }
    [[nodiscard]] std::string take() && noexcept { return std::move(out_); }

    // Raw text: a variant name, a number already rendered.
    void word(std::string_view text) { out_.append(text); }

    template <class T>
    void value(const T& v);

    // A record with named fields, or a variant with named fields.
    class Record {
    public:
        template <class T>
        Record& field(std::string_view name, const T& v) {
            w_.open_entry(has_entries_, " { ", ", ");
            w_.out_.append(name).append(": ");
            w_.nested_value(v);
            w_.close_entry();
            return *this;
        }
        void finish() {
            if (has_entries_) w_.out_.append(w_.multi_line() ? "}" : " }");
        }

    private:
        friend class DiagnosticWriter;
        explicit Record(DiagnosticWriter& w) noexcept : w_(w) {}
        DiagnosticWriter& w_;
        bool has_entries_ = false;
    };

    // A variant with unnamed values, Name(a, b); also an unnamed tuple when
    // the name is empty.
    class Tuple {
    public:
        template <class T>
        Tuple& field(const T& v) {
            w_.open_entry(has_entries_, "(", ", ");
            w_.nested_value(v);
            w_.close_entry();
            return *this;
        }
        void finish() {
            if (has_entries_) w_.out_.append(")");
            else if (empty_name_) w_.out_.append("()");
        }

    private:
        friend class DiagnosticWriter;
        Tuple(DiagnosticWriter& w, bool empty_name) noexcept : w_(w), empty_name_(empty_name) {}
        DiagnosticWriter& w_;
        bool has_entries_ = false;
        bool empty_name_ = false;
    };

    // A list [a, b], or with other brackets a set {a, b} or a map {k: v}.
    class Sequence {
    public:
        template <class T>
        Sequence& entry(const T& v) {
            w_.open_entry(has_entries_, "", ", ");
            w_.nested_value(v);
            w_.close_entry();
            return *this;
        }
        template <class K, class V>
        Sequence& key_value(const K& k, const V& v) {
            w_.open_entry(has_entries_, "", ", ");
            w_.nested_value(k);
            w_.out_.append(": ");
            w_.nested_value(v);
            w_.close_entry();
            return *this;
        }
        void finish() { w_.out_.push_back(close_); }

    private:
        friend class DiagnosticWriter;
        Sequence(DiagnosticWriter& w, char close) noexcept : w_(w), close_(close) {}
        DiagnosticWriter& w_;
        char close_;
        bool has_entries_ = false;
    };

    [[nodiscard]] Record record(std::string_view name) {
        out_.append(name);
        return Record(*this);
    }
    [[nodiscard]] Tuple tuple(std::string_view name) {
        out_.append(name);
        return Tuple(*this, name.empty());
    }
    [[nodiscard]] Sequence list() { return sequence('[', ']'); }
    [[nodiscard]] Sequence set() { return sequence('{', '}'); }
    [[nodiscard]] Sequence map() { return sequence('{', '}'); }

private:
    [[nodiscard]] Sequence sequence(char open, char close) {
        out_.push_back(open);
        return Sequence(*this, close);
    }

    // Starts one field or element.  Single-line: the opener before the first
    // entry, the separator before the others.  Multi-line: the opener's
    // bracket and a line break before the first, then four blanks.
    void open_entry(bool& has_entries, std::string_view single_line_open, std::string_view separator);
    void close_entry();

    // Renders a nested value; in the multi-line layout every line break in it
    // gains one more level of indentation.
    template <class T>
    void nested_value(const T& v) {
        if (!multi_line()) {
            value(v);
            return;
        }
        DiagnosticWriter inner(layout_);
        inner.value(v);
        append_indented(inner.out_);
    }
    void append_indented(std::string_view rendered);

    Layout layout_;
    std::string out_;
};

namespace diagnostic_detail {

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <class T>
struct IsPairOrTuple : std::false_type {};
template <class A, class B>
struct IsPairOrTuple<std::pair<A, B>> : std::true_type {};
template <class... Ts>
struct IsPairOrTuple<std::tuple<Ts...>> : std::true_type {};

template <class T>
struct IsSet : std::false_type {};
template <class K, class C, class A>
struct IsSet<std::set<K, C, A>> : std::true_type {};

template <class T>
struct IsMap : std::false_type {};
template <class K, class V, class C, class A>
struct IsMap<std::map<K, V, C, A>> : std::true_type {};

template <class T>
inline constexpr bool kIsText = std::is_convertible_v<const T&, std::string_view>;

}  // namespace diagnostic_detail

void write_diagnostic(DiagnosticWriter& w, CorvestaErrorKind kind);
void write_diagnostic(DiagnosticWriter& w, const CorvestaError& error);

template <class T>
void DiagnosticWriter::value(const T& v) {
    using namespace diagnostic_detail;
    if constexpr (HasDiagnosticForm<T>) {
        write_diagnostic(*this, v);
    } else if constexpr (std::is_same_v<T, bool>) {
        out_.append(v ? "true" : "false");
    } else if constexpr (std::is_same_v<T, __int128>) {
        out_.append(int128_decimal_text(v));
    } else if constexpr (std::is_same_v<T, unsigned __int128>) {
        out_.append(uint128_decimal_text(v));
    } else if constexpr (std::is_integral_v<T> && !std::is_same_v<T, char>) {
        out_.append(std::to_string(v));
    } else if constexpr (std::is_same_v<T, double> || std::is_same_v<T, float>) {
        out_.append(binary64_diagnostic_text(static_cast<double>(v)));
    } else if constexpr (kIsText<T>) {
        append_quoted_text(out_, std::string_view(v));
    } else if constexpr (IsOptional<T>::value) {
        if (!v.has_value()) {
            out_.append("None");
        } else {
            auto t = tuple("Some");
            t.field(*v);
            t.finish();
        }
    } else if constexpr (IsPairOrTuple<T>::value) {
        auto t = tuple("");
        std::apply([&t](const auto&... parts) { (t.field(parts), ...); }, v);
        t.finish();
    } else if constexpr (IsMap<T>::value) {
        auto m = map();
        for (const auto& [key, mapped] : v) m.key_value(key, mapped);
        m.finish();
    } else if constexpr (IsSet<T>::value) {
        auto s = set();
        for (const auto& element : v) s.entry(element);
        s.finish();
    } else if constexpr (std::ranges::input_range<const T>) {
        auto l = list();
        for (const auto& element : v) l.entry(element);
        l.finish();
    } else {
        static_assert(sizeof(T) == 0,
                      "type has no diagnostic form: declare write_diagnostic(DiagnosticWriter&, const T&)");
    }
}

template <class T>
[[nodiscard]] std::string diagnostic(const T& v) {
    DiagnosticWriter w(DiagnosticWriter::Layout::SingleLine);
    w.value(v);
    return std::move(w).take();
}

template <class T>
[[nodiscard]] std::string diagnostic_multiline(const T& v) {
    DiagnosticWriter w(DiagnosticWriter::Layout::MultiLine);
    w.value(v);
    return std::move(w).take();
}

// Writes a record whose field names come from a vocabulary table, checking at
// compile time that every named field is given a value:
//     write_record(w, kThreeFieldNames.type, kThreeFieldNames.fields, r.a, r.b, r.c);
template <std::size_t N, class... Fields>
void write_record(DiagnosticWriter& w, std::string_view type_name, const std::array<std::string_view, N>& names,
                  const Fields&... fields) {
    static_assert(sizeof...(Fields) == N, "one value per named field");
    auto r = w.record(type_name);
    std::size_t i = 0;
    (r.field(names[i++], fields), ...);
    r.finish();
}

// Writes the name of variant `index` of a vocabulary table; an index outside
// the table (a broken invariant) is written as its number, since a
// diagnostic never fails.
void write_variant_name(DiagnosticWriter& w, std::span<const std::string_view> names, std::size_t index);

}  // namespace corvesta
