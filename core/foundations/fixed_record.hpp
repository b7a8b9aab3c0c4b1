// Fixed-width little-endian records, each described once.
//
// A stored table row (a plan's current, a dispatch's row group ...) is
// described by a specialisation of `FixedRecord<R>` that lists its fields in
// stored order:
//
//     template <> struct FixedRecord<SupportDomain> {
//         static constexpr std::tuple fields{
//             Le<&SupportDomain::word_start>{"support-domain word start"},
//             Le<&SupportDomain::word_count>{"support-domain word count"},
//             Reserved<std::uint32_t>{"support-domain reserved"}};
//     };
//
// and everything else follows from that one list: `write_record` stores the
// fields in that order, `read_record` reads them back, each checked and
// named by its label in a fault, `absorb_record` feeds them to a digest, and
// `record_width<R>()` is the stored size of one row.  A digest never absorbs
// reserved fields; where a format's digest takes the fields in another order
// than the stored one, the description says so once, as `digest_order`
// (indices into `fields`, reserved ones left out).
//
// Field kinds (label = the field's name in the reader's faults):
//   Le<&R::m>            an integer member at its own width
//   Coded<&R::m, decode> an enumeration stored as the integer `decode`
//                        takes (Result<E>(U)), read back through it; the
//                        decoder's message stands (CodedInFormat: it is
//                        put in the format's words)
//   Absent<&R::m>        an optional u32, absent stored as kAbsentU32
//   Digest<&R::m>        32 bytes, never all zero
//   Reserved<U>          a zero U, refused on reading when not zero
//   Seq<&R::m, element>  a u64 count, then the elements (a list of varying
//                        length, bounded by the bytes left before anything
//                        is reserved): counted_list.hpp, where every list
//                        of a count and its elements is described
//   Nested<&R::m>        a described record stored in place
// A format adds its own kinds (exact factors, checked flags) with the same
// members: `width`, `write`, `read`, and `absorb` only where its digest takes
// other bytes than it stores (a kind without one is digested as written).
//
// A writer is any type with `put(integer)`, `put_bytes(span)` and
// `count(label, n)`, each returning Status: a payload stream and a hash
// (`HashingWriter`) take the same fields through the same calls.
//
// The records of the compact varint encoding (the bootstrap image and the
// on-the-fly cache, compact_record.hpp) are described the same way, with a
// `name` and that encoding's kinds: its writer, size pass and reader walk the
// same `fields`.
#pragma once

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/foundations/byte_cursor.hpp"
#include "core/foundations/digest.hpp"
#include "core/foundations/error.hpp"
#include "core/foundations/integer_limits.hpp"
#include "core/foundations/little_endian.hpp"

namespace corvesta {

template <class R>
struct FixedRecord;

namespace fixed_record_detail {

template <auto Member>
struct MemberTraits;
template <class R, class T, T R::* Member>
struct MemberTraits<Member> {
    using Record = R;
    using Value = T;
};

// The stored width of a field kind; 0 for a list.
template <class F>
constexpr std::size_t width_of = F::width;

}  // namespace fixed_record_detail

template <auto Member>
    requires std::integral<typename fixed_record_detail::MemberTraits<Member>::Value>
struct Le {
    using Value = typename fixed_record_detail::MemberTraits<Member>::Value;
    static constexpr std::size_t width = sizeof(Value);
    std::string_view label;

    template <class W, class R>
    Status write(W& w, const R& r) const {
        return w.put(r.*Member);
    }
    template <class R>
    Status read(ByteCursor& c, R& r) const {
        r.*Member = CORVESTA_TRY(c.read<Value>(label));
        return {};
    }
};

namespace fixed_record_detail {
template <auto Decode>
struct DecoderWire;
template <class E, class U, Result<E> (*Decode)(U)>
struct DecoderWire<Decode> {
    using Wire = U;
};
}  // namespace fixed_record_detail

// The stored integer is the decoder's argument type.  `Reword`: the
// decoder's message is put in the format's words (through the cursor's
// fault) instead of standing as it is.
template <auto Member, auto Decode, bool Reword = false>
    requires std::is_enum_v<typename fixed_record_detail::MemberTraits<Member>::Value>
struct Coded {
    using Value = typename fixed_record_detail::MemberTraits<Member>::Value;
    using Wire = typename fixed_record_detail::DecoderWire<Decode>::Wire;
    static constexpr std::size_t width = sizeof(Wire);
    std::string_view label;

    template <class W, class R>
    Status write(W& w, const R& r) const {
        return w.put(static_cast<Wire>(r.*Member));
    }
    template <class R>
    Status read(ByteCursor& c, R& r) const {
        auto decoded = Decode(CORVESTA_TRY(c.read<Wire>(label)));
        if constexpr (Reword) {
            if (!decoded) return fail(c.error(decoded.error().message));
        }
        r.*Member = CORVESTA_TRY(std::move(decoded));
        return {};
    }
};
template <auto Member, auto Decode>
using CodedInFormat = Coded<Member, Decode, true>;

template <auto Member>
    requires std::same_as<typename fixed_record_detail::MemberTraits<Member>::Value, std::optional<std::uint32_t>>
struct Absent {
    static constexpr std::size_t width = 4;
    std::string_view label;

    template <class W, class R>
    Status write(W& w, const R& r) const {
        return w.put((r.*Member).value_or(kAbsentU32));
    }
    template <class R>
    Status read(ByteCursor& c, R& r) const {
        const std::uint32_t v = CORVESTA_TRY(c.read<std::uint32_t>(label));
        r.*Member = v == kAbsentU32 ? std::nullopt : std::optional<std::uint32_t>(v);
        return {};
    }
};

// A stored digest is never all zero: such a value is what an unwritten field
// holds, not a digest of anything.
[[nodiscard]] inline Result<Sha256Digest> read_nonzero_digest(ByteCursor& c, std::string_view label) {
    const auto bytes = CORVESTA_TRY(c.read_bytes(32, label));
    Sha256Digest d{};
    std::memcpy(d.data(), bytes.data(), d.size());
    if (is_all_zero(d)) return fail(c.error("semantic digest must not be all zero"));
    return d;
}

template <auto Member>
    requires std::same_as<typename fixed_record_detail::MemberTraits<Member>::Value, Sha256Digest>
struct Digest {
    static constexpr std::size_t width = 32;
    std::string_view label;

    template <class W, class R>
    Status write(W& w, const R& r) const {
        return w.put_bytes(r.*Member);
    }
    template <class R>
    Status read(ByteCursor& c, R& r) const {
        r.*Member = CORVESTA_TRY(read_nonzero_digest(c, label));
        return {};
    }
};

template <std::unsigned_integral U>
struct Reserved {
    static constexpr std::size_t width = sizeof(U);
    static constexpr bool reserved = true;
    std::string_view label;

    template <class W, class R>
    Status write(W& w, const R&) const {
        return w.put(U{0});
    }
    template <class R>
    Status read(ByteCursor& c, R&) const {
        return c.read_zero<U>(label);
    }
};

// Elements of a list (counted_list.hpp): a value codec over the element
// itself.
template <std::integral T>
struct LeValue {
    static constexpr std::size_t width = sizeof(T);
    template <class W>
    static Status write(W& w, T v) {
        return w.put(v);
    }
    static Result<T> read(ByteCursor& c, std::string_view label) { return c.read<T>(label); }
};
struct AbsentValue {
    static constexpr std::size_t width = 4;
    template <class W>
    static Status write(W& w, const std::optional<std::uint32_t>& v) {
        return w.put(v.value_or(kAbsentU32));
    }
    static Result<std::optional<std::uint32_t>> read(ByteCursor& c, std::string_view label) {
        const std::uint32_t v = CORVESTA_TRY(c.read<std::uint32_t>(label));
        return v == kAbsentU32 ? std::nullopt : std::optional<std::uint32_t>(v);
    }
};
struct DigestValue {
    static constexpr std::size_t width = 32;
    template <class W>
    static Status write(W& w, const Sha256Digest& d) {
        return w.put_bytes(d);
    }
    static Result<Sha256Digest> read(ByteCursor& c, std::string_view label) { return read_nonzero_digest(c, label); }
};

// --------------------------------------------------------------------------
// The operations
//
// Each takes the description `D` (a type with `fields`, and `digest_order`
// where the digest's order is not the stored one); the `_record` forms use
// `FixedRecord<R>`.  A description other than a record's own serves the
// fields of a larger object stored as one run (a header over a plan's
// scalar members).

namespace fixed_record_detail {

template <class F>
concept ReservedField = requires { F::reserved; };

template <class F>
constexpr std::size_t min_width_of() {
    if constexpr (requires { F::min_width; }) return F::min_width;
    else return F::width;
}

template <class D>
using FieldTuple = std::remove_cvref_t<decltype(D::fields)>;

template <class D>
constexpr auto default_digest_order() {
    constexpr std::size_t count = std::tuple_size_v<FieldTuple<D>>;
    constexpr std::size_t kept = []<std::size_t... I>(std::index_sequence<I...>) {
        return (std::size_t{0} + ... + (ReservedField<std::tuple_element_t<I, FieldTuple<D>>> ? 0 : 1));
    }(std::make_index_sequence<count>{});
    std::array<std::size_t, kept> order{};
    std::size_t k = 0;
    [&]<std::size_t... I>(std::index_sequence<I...>) {
        ((ReservedField<std::tuple_element_t<I, FieldTuple<D>>> ? void() : void(order[k++] = I)), ...);
    }(std::make_index_sequence<count>{});
    return order;
}

template <class D>
constexpr auto digest_order() {
    if constexpr (requires { D::digest_order; }) return D::digest_order;
    else return default_digest_order<D>();
}

template <class F, class W, class R>
Status absorb_field(const F& f, W& w, const R& r) {
    static_assert(!ReservedField<F>, "a digest never absorbs a reserved field");
    if constexpr (requires { f.absorb(w, r); }) return f.absorb(w, r);
    else return f.write(w, r);
}

}  // namespace fixed_record_detail

// Stored bytes of one run of fields; 0 when it holds a list.
template <class D>
consteval std::size_t fields_width() {
    return std::apply(
        [](const auto&... f) {
            const bool fixed = ((std::remove_cvref_t<decltype(f)>::width != 0) && ...);
            return fixed ? (std::size_t{0} + ... + std::remove_cvref_t<decltype(f)>::width) : std::size_t{0};
        },
        D::fields);
}
// The fewest bytes a run can take: every list empty.
template <class D>
consteval std::size_t fields_min_width() {
    return std::apply(
        [](const auto&... f) {
            return (std::size_t{0} + ... + fixed_record_detail::min_width_of<std::remove_cvref_t<decltype(f)>>());
        },
        D::fields);
}

template <class D, class W, class R>
Status write_fields(W& w, const R& r) {
    return std::apply(
        [&](const auto&... f) -> Status {
            Status s{};
            (void)((s = f.write(w, r), s.has_value()) && ...);
            return s;
        },
        D::fields);
}

template <class D, class R>
Status read_fields(ByteCursor& c, R& r) {
    return std::apply(
        [&](const auto&... f) -> Status {
            Status s{};
            (void)((s = f.read(c, r), s.has_value()) && ...);
            return s;
        },
        D::fields);
}

template <class D, class W, class R>
Status absorb_fields(W& w, const R& r) {
    static constexpr auto order = fixed_record_detail::digest_order<D>();
    Status s{};
    [&]<std::size_t... K>(std::index_sequence<K...>) {
        (void)((s = fixed_record_detail::absorb_field(std::get<order[K]>(D::fields), w, r), s.has_value()) && ...);
    }(std::make_index_sequence<order.size()>{});
    return s;
}

template <class R>
consteval std::size_t record_width() {
    return fields_width<FixedRecord<R>>();
}
template <class R>
consteval std::size_t record_min_width() {
    return fields_min_width<FixedRecord<R>>();
}
template <class R, class W>
Status write_record(W& w, const R& r) {
    return write_fields<FixedRecord<R>>(w, r);
}
template <class R>
Status read_record(ByteCursor& c, R& r) {
    return read_fields<FixedRecord<R>>(c, r);
}
template <class R, class W>
Status absorb_record(W& w, const R& r) {
    return absorb_fields<FixedRecord<R>>(w, r);
}

// A table of records whose count was bounded by the caller: `n` records,
// read into a vector reserved once.
template <class R>
Status read_records(ByteCursor& c, std::size_t n, std::vector<R>& out) {
    out.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        R r{};
        CORVESTA_TRY(read_record(c, r));
        out.push_back(std::move(r));
    }
    return {};
}

// A member that is itself a described record, stored in place.
template <auto Member>
struct Nested {
    using Value = typename fixed_record_detail::MemberTraits<Member>::Value;
    static constexpr std::size_t width = record_width<Value>();
    static constexpr std::size_t min_width = record_min_width<Value>();
    std::string_view label;

    template <class W, class R>
    Status write(W& w, const R& r) const {
        return write_record(w, r.*Member);
    }
    template <class R>
    Status read(ByteCursor& c, R& r) const {
        return read_record(c, r.*Member);
    }
    template <class W, class R>
    Status absorb(W& w, const R& r) const {
        return absorb_record(w, r.*Member);
    }
};

}  // namespace corvesta

namespace corvesta {

// Puts fields as little-endian bytes through `emit` (Status(span)), and a
// list's count as u64 within the u32 ID domain (the fault worded by the
// format's `fault`).
template <class Emit>
class LittleEndianWriter {
public:
    LittleEndianWriter(Emit emit, CursorFault fault) : emit_(std::move(emit)), fault_(fault) {}

    template <class T>
        requires(std::integral<T> || std::same_as<T, __int128>)
    Status put(T value) {
        const auto bytes = le_bytes(value);
        return emit_(std::span<const std::uint8_t>(bytes));
    }
    Status put_bytes(std::span<const std::uint8_t> bytes) { return emit_(bytes); }
    Status count(std::string_view label, std::uint64_t n) {
        if (!fits_u32(n)) return fail(fault_(table_count_text(CountExcess::id_domain, label)));
        return put(n);
    }

private:
    Emit emit_;
    CursorFault fault_;
};

// Appends what a writer puts to the end of a growing vector; it cannot fail.
struct AppendBytes {
    std::vector<std::uint8_t>* out;
    Status operator()(std::span<const std::uint8_t> bytes) const {
        out->insert(out->end(), bytes.begin(), bytes.end());
        return {};
    }
};

// Fills a fixed image front to back. A record wider than the image is a
// fault of its description, refused rather than written past the end.
struct FillBytes {
    std::span<std::uint8_t> out;
    CursorFault fault;
    std::size_t at = 0;
    Status operator()(std::span<const std::uint8_t> bytes) {
        if (bytes.size() > out.size() - at)
            return fail(fault(fmt::format("record is wider than its {}-byte image", out.size())));
        std::memcpy(out.data() + at, bytes.data(), bytes.size());
        at += bytes.size();
        return {};
    }
};

// A writer into a byte buffer: `out` grows by what is put.
[[nodiscard]] inline LittleEndianWriter<AppendBytes> append_writer(std::vector<std::uint8_t>& out,
                                                                   CursorFault fault = integrity_cursor_fault) {
    return LittleEndianWriter<AppendBytes>(AppendBytes{&out}, fault);
}
// A writer into a byte buffer of fixed width, filled from its first byte.
[[nodiscard]] inline LittleEndianWriter<FillBytes> fill_writer(std::span<std::uint8_t> out,
                                                               CursorFault fault = integrity_cursor_fault) {
    return LittleEndianWriter<FillBytes>(FillBytes{out, fault}, fault);
}

}  // namespace corvesta
