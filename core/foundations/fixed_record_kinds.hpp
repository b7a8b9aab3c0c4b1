// More of the record-description scheme of core/foundations/fixed_record.hpp:
// the field kinds several formats share, the walk every operation on a
// description makes, and the stored offset of one field.
//
//   Checked<&R::m, check>  an integer member that `check` (Status(V))
//                          accepts or refuses in its own words, as soon as
//                          it is read
//   LeWords<&R::m>         a std::array of integers, each at its own width
//   F64Bits<&R::m>         a double stored as its exact bit pattern
//   Flag<&R::m, U, refuse> a bool stored as the unsigned integer U, 0 or 1;
//                          any other value `refuse` words as its format does
//   Constant<U>{v, label, text, refuse}
//                          a U that always holds v (a version, a size, a
//                          flags word), refused in the format's words
//   Magic<N>{bytes, label, text, refuse}
//                          N fixed bytes that name the format
//   ZeroFill<N>{label, text, refuse}
//                          N reserved zero bytes, refused in the format's
//                          words (where `Reserved`'s cursor fault is not
//                          the format's)
// The last three store no member: a writer puts the fixed bytes, a reader
// checks them as soon as it has read them.  `label` names the field in the
// cursor's fault for a short read, `text` is what `refuse` words a wrong
// value with.
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include "core/foundations/byte_cursor.hpp"
#include "core/foundations/error.hpp"
#include "core/foundations/fixed_record.hpp"

namespace corvesta {

template <auto Member, auto Check>
struct Checked : Le<Member> {
    template <class R>
    Status read(ByteCursor& c, R& r) const {
        const auto v = CORVESTA_TRY(c.read<typename Le<Member>::Value>(this->label));
        CORVESTA_TRY(Check(v));
        r.*Member = v;
        return {};
    }
};

template <auto Member>
struct LeWords {
    using Value = typename fixed_record_detail::MemberTraits<Member>::Value;
    using Word = typename Value::value_type;
    static_assert(std::integral<Word>);
    static constexpr std::size_t width = sizeof(Word) * std::tuple_size_v<Value>;
    std::string_view label;

    template <class W, class R>
    Status write(W& w, const R& r) const {
        for (const Word v : r.*Member) CORVESTA_TRY(w.put(v));
        return {};
    }
    template <class R>
    Status read(ByteCursor& c, R& r) const {
        for (Word& v : r.*Member) v = CORVESTA_TRY(c.read<Word>(label));
        return {};
    }
};

// Negative zero and NaN payloads survive: a format checks finiteness where
// it uses the value.
template <auto Member>
    requires std::same_as<typename fixed_record_detail::MemberTraits<Member>::Value, double>
struct F64Bits {
    static constexpr std::size_t width = 8;
    std::string_view label;

    template <class W, class R>
    Status write(W& w, const R& r) const {
        return w.put(std::bit_cast<std::uint64_t>(r.*Member));
    }
    template <class R>
    Status read(ByteCursor& c, R& r) const {
        r.*Member = std::bit_cast<double>(CORVESTA_TRY(c.read<std::uint64_t>(label)));
        return {};
    }
};

// A format's error for a fixed field it refuses: `text` is the field's
// words in that format, `found` the value read (0 for bytes).
using FieldRefusal = CorvestaError (*)(std::string_view text, std::uint64_t found);

template <std::unsigned_integral U>
struct Constant {
    static constexpr std::size_t width = sizeof(U);
    U value;
    std::string_view label;
    std::string_view text;
    FieldRefusal refuse;

    template <class W, class R>
    Status write(W& w, const R&) const {
        return w.put(value);
    }
    template <class R>
    Status read(ByteCursor& c, R&) const {
        const U found = CORVESTA_TRY(c.read<U>(label));
        if (found != value) return fail(refuse(text, found));
        return {};
    }
};

// The bytes of a magic word spelled as text.
template <std::size_t N>
consteval std::array<std::uint8_t, N> magic_bytes(std::string_view text) {
    std::array<std::uint8_t, N> bytes{};
    for (std::size_t i = 0; i < N; ++i) bytes[i] = static_cast<std::uint8_t>(text[i]);
    return bytes;
}

template <std::size_t N>
struct Magic {
    static constexpr std::size_t width = N;
    std::array<std::uint8_t, N> bytes;
    std::string_view label;
    std::string_view text;
    FieldRefusal refuse;

    template <class W, class R>
    Status write(W& w, const R&) const {
        return w.put_bytes(bytes);
    }
    template <class R>
    Status read(ByteCursor& c, R&) const {
        const auto stored = CORVESTA_TRY(c.read_bytes(N, label));
        if (!std::equal(stored.begin(), stored.end(), bytes.begin())) return fail(refuse(text, 0));
        return {};
    }
};

template <std::size_t N>
struct ZeroFill {
    static constexpr std::size_t width = N;
    static constexpr bool reserved = true;
    std::string_view label;
    std::string_view text;
    FieldRefusal refuse;

    template <class W, class R>
    Status write(W& w, const R&) const {
        static constexpr std::array<std::uint8_t, N> kZero{};
        return w.put_bytes(kZero);
    }
    template <class R>
    Status read(ByteCursor& c, R&) const {
        const auto stored = CORVESTA_TRY(c.read_bytes(N, label));
        if (std::any_of(stored.begin(), stored.end(), [](std::uint8_t b) { return b != 0; }))
            return fail(refuse(text, 0));
        return {};
    }
};

// Makes a format's error for a flag that holds `found`, neither 0 nor 1.
using FlagRefusal = CorvestaError (*)(const ByteCursor& c, std::string_view label, std::uint64_t found);

template <auto Member, std::unsigned_integral Stored, FlagRefusal Refuse>
struct Flag {
    static constexpr std::size_t width = sizeof(Stored);
    std::string_view label;

    template <class W, class R>
    Status write(W& w, const R& r) const {
        return w.put(static_cast<Stored>(r.*Member ? 1 : 0));
    }
    template <class R>
    Status read(ByteCursor& c, R& r) const {
        const Stored v = CORVESTA_TRY(c.read<Stored>(label));
        if (v > 1) return fail(Refuse(c, label, v));
        r.*Member = v == 1;
        return {};
    }
};

// `one(field)` for each field of `D` in stored order, up to the first fault.
template <class D, class One>
Status for_each_field(One&& one) {
    return std::apply(
        [&](const auto&... f) -> Status {
            Status s{};
            (void)((s = one(f), s.has_value()) && ...);
            return s;
        },
        D::fields);
}

namespace fixed_record_detail {
// The member a field kind stores: `Le`'s, or the one a kind names itself.
template <class F>
struct StoredMember {
    static constexpr bool known = false;
};
template <class F>
    requires requires { F::member; }
struct StoredMember<F> {
    static constexpr bool known = true;
    static constexpr auto member = F::member;
};
template <auto Member>
struct StoredMember<Le<Member>> {
    static constexpr bool known = true;
    static constexpr auto member = Member;
};
template <class F, auto Member>
consteval bool stores_member() {
    if constexpr (StoredMember<F>::known) {
        if constexpr (std::same_as<std::remove_cv_t<decltype(StoredMember<F>::member)>, decltype(Member)>)
            return StoredMember<F>::member == Member;
    }
    return false;
}
}  // namespace fixed_record_detail

// The offset of `Member` in its record's stored form (a field stored by
// `Le`, after fixed-width fields only): for a reader that takes one field
// of a row whose other fields another reader checks.
template <auto Member>
consteval std::size_t field_offset() {
    using Record = typename fixed_record_detail::MemberTraits<Member>::Record;
    using Fields = fixed_record_detail::FieldTuple<FixedRecord<Record>>;
    std::size_t offset = 0;
    bool found = false;
    [&]<std::size_t... I>(std::index_sequence<I...>) {
        const auto step = [&]<class F>(std::type_identity<F>) {
            if (found) return;
            if (fixed_record_detail::stores_member<F, Member>()) {
                found = true;
            } else {
                if (F::width == 0) throw "a field after a list has no fixed offset";
                offset += F::width;
            }
        };
        (step(std::type_identity<std::tuple_element_t<I, Fields>>{}), ...);
    }(std::make_index_sequence<std::tuple_size_v<Fields>>{});
    if (!found) throw "the member is not stored by its record's description";
    return offset;
}

}  // namespace corvesta
