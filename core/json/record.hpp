// Declarative JSON records: a record is a member table (key, member, presence),
// declared once next to the struct, and read with the reference
// deserialiser's rules and messages on every road (JSON text, parsed value,
// buffered content):
//
//   - object form: keys in any order, compared byte for byte after escapes are
//     resolved; an unknown key fails at once with "unknown field `{}`,
//     expected {}" (unless the record ignores unknown keys), a repeated key
//     with "duplicate field `{}`" before its value is read, and at the closing
//     brace the first absent required member in declaration order with
//     "missing field `{}`";
//   - array form: the members in declaration order; too few elements fail
//     with "invalid length {i}, expected struct {Name} with {N} elements"
//     (i = the first absent member that has no default), too many with
//     "trailing characters" (or "trailing comma");
//   - any other value: "invalid type: {found}, expected struct {Name}".
//
// Declaring a record (in the record's own namespace, found by ADL; for an
// alias of a std type specialise json::Declared<T> instead, see below):
//
//     struct Target {
//         std::string triple;
//         std::vector<std::string> cpu_features;
//     };
//     inline const json::Record<Target>& json_record(json::Tag<Target>) {
//         static const json::Record<Target> r("Target", {
//             json::required("triple", &Target::triple),
//             json::required("cpu_features", &Target::cpu_features),
//         });
//         return r;
//     }
//
// and reading it:
//
//     Result<Target> t = json::read_record<Target>(bytes);      // whole document
//     ReadResult<Target> d = json::read_json<Target>(text);     // detailed error
//     ReadResult<Target> v = json::read_value_as<Target>(value); // parsed value
//
// Presence rules (the member's C++ type decides whether `null` is accepted:
// std::optional<U> accepts it as none, every other type refuses it):
//
//   json::required(key, member)   absent key: "missing field"; array element
//                                 required. With an optional<U> member this is
//                                 "required, null allowed".
//   json::optional(key, member)   optional<U> member: absent key gives none;
//                                 the array element must be present (may be
//                                 null).
//   json::defaulted(key, member [, default])
//                                 absent key gives the default (U{} unless
//                                 given); a trailing array element may be left
//                                 out. With an optional<U> member: "optional,
//                                 defaulted to none".
//   json::optional_non_null(key, member)
//                                 optional<U> member that gives none when
//                                 absent (or left out at the end of the array
//                                 form) but refuses null.
//
// Member types understood out of the box: bool ("a boolean"), u8/u16/u32/u64
// and i8/i16/i32/i64 ("u32" ...), double ("f64"), std::string ("a string"),
// std::optional<U>, std::vector<U> ("a sequence"), std::array<U, N> ("an array
// of length N"), std::map<std::string, U> ("a map", a repeated key keeps its
// last value), json::Value (a raw JSON value, stored sorted with last-wins
// keys), records (json_record), enumerations read by name (json_enum),
// internally tagged enumerations (json_tagged_enum) and untagged enumerations
// (json_untagged_enum). usize/isize members (std::size_t is u64 on this
// platform) name themselves with a reader: json::required(key, member,
// json::usize_reader()).
//
// A custom member reader is any callable `ReadResult<U>(Deserializer&)`. Its
// faults may be unpositioned: on the text road the enclosing record positions
// them when it gives up (after the whitespace that follows and a closing
// brace or bracket). json::buffered(fn) reads the whole value first and hands
// it to `fn(const Value&) -> ReadResult<U>`; json::string_or_null_reader()
// is the common case ("expected a string or null").
//
// Writing: json::to_value(record) builds an object in declaration order
// (none as null), which json::write_json or the canonical writer turns into
// bytes.
#pragma once

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <limits>
#include <map>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "core/json/deserializer.hpp"
#include "core/json/json.hpp"

namespace corvesta::json {

template <class T>
struct Tag {};

// The declaration of a type is found by ADL from Tag<T> (json_record,
// json_enum, json_tagged_enum, json_untagged_enum in T's namespace). For a
// type whose namespace cannot hold it (an alias of std::variant, say),
// specialise Declared<T> with the static function record(), enum_names(),
// tagged_enum() or untagged_enum() instead.
template <class T>
struct Declared {};

template <class T, class = void>
struct Codec;  // specialised below for every supported member type

// Reads one T at the deserializer's position with T's codec.
template <class T>
[[nodiscard]] ReadStatus read_into(Deserializer& d, T& out) {
    return Codec<T>::read(d, out);
}
template <class T>
[[nodiscard]] ReadResult<T> read(Deserializer& d) {
    T out{};
    ReadStatus st = Codec<T>::read(d, out);
    if (!st) return read_fail(std::move(st).error());
    return out;
}

template <class T>
[[nodiscard]] Value to_value(const T& v) {
    return Codec<T>::to_value(v);
}

// ---------------------------------------------------------------------------
// Type-erased reading steps shared by all codecs (json_record.cpp).

namespace detail {

struct IntegerSpec {
    std::string_view expected;
    bool is_signed;
    std::int64_t min;   // for signed types
    std::uint64_t max;  // for both (the positive bound)
};

// The integer read as a wide value: `negative` tells which of the two fields
// holds it.
struct IntegerValue {
    bool negative;
    std::uint64_t u;
    std::int64_t i;
};

[[nodiscard]] ReadResult<IntegerValue> read_integer(Deserializer& d, const IntegerSpec& spec);
[[nodiscard]] ReadResult<double> read_f64(Deserializer& d);
[[nodiscard]] ReadStatus read_string(Deserializer& d, std::string& out);

using ElementFn = ReadStatus (*)(Deserializer&, void* self);
// Readies the list for `count` elements (the deserializer's length hint).
using ReserveFn = void (*)(void* self, std::size_t count);
[[nodiscard]] ReadStatus read_seq(Deserializer& d, void* self, ElementFn element, ReserveFn reserve = nullptr);
// How many of `count` announced elements of `size` bytes a list reserves at
// once: the hint is what the buffered value holds, but an element may take
// far more room than the value it is read from, so one reservation stays
// within a fixed budget and a longer list grows as it is read.
[[nodiscard]] constexpr std::size_t reserved_elements(std::size_t count, std::size_t size) noexcept {
    constexpr std::size_t kReserveBudget = std::size_t{16} << 10;
    const std::size_t most = size >= kReserveBudget ? 1 : kReserveBudget / size;
    return count < most ? count : most;
}
using FixedElementFn = ReadStatus (*)(Deserializer&, void* self, std::size_t index);
[[nodiscard]] ReadStatus read_fixed(Deserializer& d, std::size_t n, std::string_view expected, void* self,
                                    FixedElementFn element);
using EntryFn = ReadStatus (*)(Deserializer&, void* self, std::string key);
[[nodiscard]] ReadStatus read_map(Deserializer& d, void* self, EntryFn entry);

enum class Presence : std::uint8_t { Required, Optional, Defaulted };

struct RecordShape {
    std::string expected;    // "struct Target" / "struct variant E::V"
    std::string positional;  // "struct Target with 2 elements"
    std::vector<std::string_view> keys;
    std::vector<Presence> presence;
    bool deny_unknown_fields = true;
};

// The expected-texts of a record of `field_count` members: "struct {name}"
// (or "struct variant {name}") and "... with {N} element(s)".
void name_shape(RecordShape& shape, std::string_view name, std::size_t field_count, bool struct_variant);

using FieldReadFn = ReadStatus (*)(Deserializer&, const void* record, void* out, std::size_t field);
using FieldAbsentFn = void (*)(const void* record, void* out, std::size_t field);
[[nodiscard]] ReadStatus read_struct(Deserializer& d, const RecordShape& shape, const void* record, void* out,
                                     FieldReadFn read_field, FieldAbsentFn absent_field);
// The body of a struct variant of an internally tagged enumeration, read
// from its buffered content.
[[nodiscard]] ReadStatus read_struct_from_content(const Value& content, const RecordShape& shape, const void* record,
                                                  void* out, FieldReadFn read_field, FieldAbsentFn absent_field);

[[nodiscard]] ReadResult<Value> buffer_parsed(Deserializer& d);

[[nodiscard]] JsonReadError untagged_mismatch(std::string_view enum_name);

template <class R, class M>
decltype(auto) access(R& r, M R::* m) {
    return (r.*m);
}

template <class T>
struct is_optional : std::false_type {};
template <class U>
struct is_optional<std::optional<U>> : std::true_type {};

template <class R, class M>
using member_t = std::remove_cvref_t<decltype(access(std::declval<R&>(), std::declval<M&>()))>;

// What a member's steps need besides the record: its member pointer, and its
// reader or default where it has one. Nearly always a few trivially copyable
// bytes (a member pointer, a reader that captures nothing or a view), kept in
// the field itself; any other state lives on the heap, owned by the field.
// Plain functions over this state, instead of a std::function for each step,
// spare every member of every record table a manager (clone, destroy, type
// information) and its copies: that machinery was most of the optimiser's
// work on a source declaring records.
class FieldState {
public:
    static constexpr std::size_t kInlineSize = 32;

    FieldState() = default;
    template <class S>
    static FieldState of(S state) {
        FieldState f;
        if constexpr (stored_inline<S>) {
            ::new (static_cast<void*>(f.bytes_)) S(std::move(state));
        } else {
            f.heap_ = new S(std::move(state));
            f.clone_ = [](const void* p) -> void* { return new S(*static_cast<const S*>(p)); };
            f.destroy_ = [](void* p) { delete static_cast<S*>(p); };
        }
        return f;
    }
    FieldState(const FieldState& other)
        : heap_(other.heap_ != nullptr ? other.clone_(other.heap_) : nullptr),
          clone_(other.clone_),
          destroy_(other.destroy_) {
        std::memcpy(bytes_, other.bytes_, sizeof bytes_);
    }
    FieldState(FieldState&& other) noexcept
        : heap_(std::exchange(other.heap_, nullptr)), clone_(other.clone_), destroy_(other.destroy_) {
        std::memcpy(bytes_, other.bytes_, sizeof bytes_);
    }
    FieldState& operator=(FieldState other) noexcept {
        std::swap(heap_, other.heap_);
        std::swap(clone_, other.clone_);
        std::swap(destroy_, other.destroy_);
        std::swap(bytes_, other.bytes_);
        return *this;
    }
    ~FieldState() {
        if (heap_ != nullptr) destroy_(heap_);
    }

    // The state the field was made with. Readers are called as non-const
    // (a reader may be a mutable lambda); the state is never a const object
    // (a field's own bytes, or its heap copy).
    template <class S>
    [[nodiscard]] S& get() const noexcept {
        if constexpr (stored_inline<S>) return *std::launder(reinterpret_cast<S*>(const_cast<std::byte*>(bytes_)));
        else return *static_cast<S*>(heap_);
    }

private:
    template <class S>
    static constexpr bool stored_inline = sizeof(S) <= kInlineSize && alignof(S) <= 16 &&
                                          std::is_trivially_copyable_v<S> && std::is_trivially_destructible_v<S>;

    alignas(16) std::byte bytes_[kInlineSize]{};
    void* heap_ = nullptr;
    void* (*clone_)(const void*) = nullptr;
    void (*destroy_)(void*) = nullptr;
};

}  // namespace detail

// ---------------------------------------------------------------------------
// Record declaration

template <class R>
struct Field {
    std::string_view key;  // must outlive the record table (a string literal)
    detail::Presence presence = detail::Presence::Required;
    // The member's steps over `state`: reading it, settling it when absent
    // (optional and defaulted members only), appending it when writing.
    ReadStatus (*read_step)(const detail::FieldState&, Deserializer&, R&) = nullptr;
    void (*absent_step)(const detail::FieldState&, R&) = nullptr;
    void (*write_step)(const detail::FieldState&, std::string_view key, const R&, Object&) = nullptr;
    detail::FieldState state;

    [[nodiscard]] ReadStatus read(Deserializer& d, R& r) const { return read_step(state, d, r); }
    void absent(R& r) const { absent_step(state, r); }
    void write(const R& r, Object& o) const { write_step(state, key, r, o); }
};

struct RecordOptions {
    // Unknown keys fail with "unknown field" (the default), or are read and
    // ignored.
    bool deny_unknown_fields = true;
    // Expected-texts of a struct variant of a tagged enumeration ("struct
    // variant E::V"); the record's name is then "E::V".
    bool struct_variant = false;
};

template <class R>
class Record {
public:
    Record(std::string_view name, std::initializer_list<Field<R>> fields, RecordOptions options = {})
        : Record(name, std::vector<Field<R>>(fields), options) {}
    // A table put together from parts: members several records share (a
    // head every manifest of a family opens with), then the record's own.
    Record(std::string_view name, std::vector<Field<R>> fields, RecordOptions options = {})
        : name_(name), fields_(std::move(fields)) {
        detail::name_shape(shape_, name, fields_.size(), options.struct_variant);
        shape_.deny_unknown_fields = options.deny_unknown_fields;
        for (const Field<R>& f : fields_) {
            shape_.keys.push_back(f.key);
            shape_.presence.push_back(f.presence);
        }
    }

    [[nodiscard]] std::string_view name() const noexcept { return name_; }
    [[nodiscard]] const std::string& expected() const noexcept { return shape_.expected; }
    [[nodiscard]] const std::string& positional_expected() const noexcept { return shape_.positional; }
    [[nodiscard]] std::span<const std::string_view> keys() const noexcept { return shape_.keys; }
    [[nodiscard]] const std::vector<Field<R>>& fields() const noexcept { return fields_; }

    [[nodiscard]] ReadStatus read(Deserializer& d, R& out) const {
        return detail::read_struct(d, shape_, this, &out, &read_field, &absent_field);
    }
    [[nodiscard]] ReadStatus read_content(const Value& content, R& out) const {
        return detail::read_struct_from_content(content, shape_, this, &out, &read_field, &absent_field);
    }
    [[nodiscard]] Object to_object(const R& r) const {
        Object o;
        for (const Field<R>& f : fields_) f.write(r, o);
        return o;
    }

private:
    static ReadStatus read_field(Deserializer& d, const void* self, void* out, std::size_t i) {
        return static_cast<const Record*>(self)->fields_[i].read(d, *static_cast<R*>(out));
    }
    static void absent_field(const void* self, void* out, std::size_t i) {
        static_cast<const Record*>(self)->fields_[i].absent(*static_cast<R*>(out));
    }

    std::string_view name_;
    std::vector<Field<R>> fields_;
    detail::RecordShape shape_;
};

namespace detail {

// The state of a member read by its type's codec, and of one read by a
// reader of its own; a defaulted member keeps its default beside it.
template <class P>
struct MemberState {
    P member;
};
template <class P, class Reader>
struct ReaderState {
    P member;
    Reader reader;
};
template <class P, class D>
struct DefaultState {
    P member;
    D value;
};

// The steps of a member `M R::*` (S: the state holding it).
template <class R, class M, class S>
struct CodecSteps {
    static ReadStatus read(const FieldState& f, Deserializer& d, R& r) {
        return Codec<M>::read(d, r.*(f.get<S>().member));
    }
    static void write(const FieldState& f, std::string_view key, const R& r, Object& o) {
        o.push_back(std::string(key), Codec<M>::to_value(r.*(f.get<S>().member)));
    }
    static void reset(const FieldState& f, R& r) { (r.*(f.get<S>().member)).reset(); }
    static void clear(const FieldState& f, R& r) { r.*(f.get<S>().member) = M{}; }
    static void assign_default(const FieldState& f, R& r) {
        const S& s = f.get<S>();
        r.*(s.member) = M(s.value);
    }
};

// The steps of a member read by its own reader (P: how the member is named,
// usually a pointer to it).
template <class R, class P, class Reader>
struct ReaderSteps {
    using S = ReaderState<P, Reader>;
    using U = member_t<R, P>;
    static ReadStatus read(const FieldState& f, Deserializer& d, R& r) {
        S& s = f.get<S>();
        auto v = s.reader(d);
        if (!v) return read_fail(std::move(v).error());
        access(r, s.member) = std::move(*v);
        return {};
    }
    static void write(const FieldState& f, std::string_view key, const R& r, Object& o) {
        const U& v = access(const_cast<R&>(r), f.get<S>().member);
        o.push_back(std::string(key), Codec<U>::to_value(v));
    }
    static void reset(const FieldState& f, R& r) { access(r, f.get<S>().member).reset(); }
    static void clear(const FieldState& f, R& r) { access(r, f.get<S>().member) = U{}; }
};

// A field that reads and writes its member by `Steps` over `state`.
template <class R, class Steps, class S>
Field<R> make_steps_field(std::string_view key, Presence presence, S state, void (*absent)(const FieldState&, R&)) {
    Field<R> f;
    f.key = key;
    f.presence = presence;
    f.read_step = &Steps::read;
    f.absent_step = absent;
    f.write_step = &Steps::write;
    f.state = FieldState::of(std::move(state));
    return f;
}

template <class R, class P, class Reader>
Field<R> make_field(std::string_view key, Presence presence, P member, Reader reader,
                    void (*absent)(const FieldState&, R&)) {
    using Steps = ReaderSteps<R, P, Reader>;
    return make_steps_field<R, Steps>(key, presence, typename Steps::S{member, std::move(reader)}, absent);
}

// A member read by its type's codec, straight into the record.
template <class R, class M, class S>
Field<R> make_codec_field(std::string_view key, Presence presence, S state, void (*absent)(const FieldState&, R&)) {
    return make_steps_field<R, CodecSteps<R, M, S>>(key, presence, std::move(state), absent);
}

}  // namespace detail

// `member` is a pointer to a data member (&R::m).
template <class R, class M>
[[nodiscard]] Field<R> required(std::string_view key, M R::* member) {
    using S = detail::MemberState<M R::*>;
    return detail::make_codec_field<R, M>(key, detail::Presence::Required, S{member}, nullptr);
}
template <class R, class M, class Reader>
[[nodiscard]] Field<R> required(std::string_view key, M R::* member, Reader reader) {
    return detail::make_field<R>(key, detail::Presence::Required, member, std::move(reader), nullptr);
}

template <class R, class U>
[[nodiscard]] Field<R> optional(std::string_view key, std::optional<U> R::* member) {
    using M = std::optional<U>;
    using S = detail::MemberState<M R::*>;
    return detail::make_codec_field<R, M>(key, detail::Presence::Optional, S{member},
                                          &detail::CodecSteps<R, M, S>::reset);
}
// `reader` reads the whole member value including null: ReadResult<std::optional<U>>.
template <class R, class U, class Reader>
[[nodiscard]] Field<R> optional(std::string_view key, std::optional<U> R::* member, Reader reader) {
    using P = std::optional<U> R::*;
    return detail::make_field<R>(key, detail::Presence::Optional, member, std::move(reader),
                                 &detail::ReaderSteps<R, P, Reader>::reset);
}

template <class R, class M>
[[nodiscard]] Field<R> defaulted(std::string_view key, M R::* member) {
    using S = detail::MemberState<M R::*>;
    return detail::make_codec_field<R, M>(key, detail::Presence::Defaulted, S{member},
                                          &detail::CodecSteps<R, M, S>::clear);
}
template <class R, class M, class D>
    requires std::constructible_from<M, D>
[[nodiscard]] Field<R> defaulted(std::string_view key, M R::* member, D default_value) {
    using S = detail::DefaultState<M R::*, D>;
    return detail::make_codec_field<R, M>(key, detail::Presence::Defaulted, S{member, std::move(default_value)},
                                          &detail::CodecSteps<R, M, S>::assign_default);
}
// A defaulted member with its own reader (the default is M{}).
template <class R, class M, class Reader>
    requires std::invocable<Reader&, Deserializer&>
[[nodiscard]] Field<R> defaulted_with(std::string_view key, M R::* member, Reader reader) {
    return detail::make_field<R>(key, detail::Presence::Defaulted, member, std::move(reader),
                                 &detail::ReaderSteps<R, M R::*, Reader>::clear);
}

template <class R, class U>
[[nodiscard]] Field<R> optional_non_null(std::string_view key, std::optional<U> R::* member) {
    auto reader = [](Deserializer& d) -> ReadResult<std::optional<U>> {
        auto v = json::read<U>(d);
        if (!v) return read_fail(std::move(v).error());
        return std::optional<U>(std::move(*v));
    };
    return detail::make_field<R>(key, detail::Presence::Defaulted, member, reader,
                                 &detail::ReaderSteps<R, std::optional<U> R::*, decltype(reader)>::reset);
}

// ---------------------------------------------------------------------------
// Readers for custom members

// Integer readers that name themselves differently from their C++ type.
[[nodiscard]] inline auto usize_reader() {
    return [](Deserializer& d) -> ReadResult<std::uint64_t> {
        auto v = detail::read_integer(d, {"usize", false, 0, std::numeric_limits<std::uint64_t>::max()});
        if (!v) return read_fail(std::move(v).error());
        return v->u;
    };
}
[[nodiscard]] inline auto isize_reader() {
    return [](Deserializer& d) -> ReadResult<std::int64_t> {
        auto v = detail::read_integer(d, {"isize", true, std::numeric_limits<std::int64_t>::min(),
                                          static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())});
        if (!v) return read_fail(std::move(v).error());
        return v->negative ? v->i : static_cast<std::int64_t>(v->u);
    };
}

// A list whose elements are read with `element` (ReadResult<U>(Deserializer&)).
template <class Reader>
[[nodiscard]] auto list_reader(Reader element) {
    using U = typename std::invoke_result_t<Reader&, Deserializer&>::value_type;
    return [element](Deserializer& d) mutable -> ReadResult<std::vector<U>> {
        struct Ctx {
            Reader* element;
            std::vector<U> out;
        } ctx{&element, {}};
        ReadStatus st = detail::read_seq(
            d, &ctx,
            [](Deserializer& dd, void* self) -> ReadStatus {
                auto* c = static_cast<Ctx*>(self);
                auto v = (*c->element)(dd);
                if (!v) return read_fail(std::move(v).error());
                c->out.push_back(std::move(*v));
                return {};
            },
            [](void* self, std::size_t count) {
                static_cast<Ctx*>(self)->out.reserve(detail::reserved_elements(count, sizeof(U)));
            });
        if (!st) return read_fail(std::move(st).error());
        return std::move(ctx.out);
    };
}

// null gives none; anything else is read with `inner`.
template <class Reader>
[[nodiscard]] auto nullable_reader(Reader inner) {
    using U = typename std::invoke_result_t<Reader&, Deserializer&>::value_type;
    return [inner](Deserializer& d) mutable -> ReadResult<std::optional<U>> {
        auto n = d.null_next();
        if (!n) return read_fail(std::move(n).error());
        if (*n) return std::optional<U>();
        auto v = inner(d);
        if (!v) return read_fail(std::move(v).error());
        return std::optional<U>(std::move(*v));
    };
}

// Reads the whole value first (a parsed value: sorted objects, last-wins
// keys), then interprets it; the interpretation's faults carry no position of
// their own.
template <class F>
[[nodiscard]] auto buffered(F interpret) {
    using RU = std::invoke_result_t<F&, const Value&>;
    return [interpret](Deserializer& d) mutable -> RU {
        auto v = detail::buffer_parsed(d);
        if (!v) return read_fail(std::move(v).error());
        return interpret(*v);
    };
}

// An optional text read from the whole value: null gives none, a string its
// text (the empty text included), any other value fails with "expected a
// string or null" (no position of its own; the enclosing record positions
// it). A malformed value fails with the reader's syntax message.
[[nodiscard]] inline auto string_or_null_reader() {
    return buffered([](const Value& v) -> ReadResult<std::optional<std::string>> {
        if (v.is_null()) return std::optional<std::string>();
        if (const std::string* s = v.as_string()) return std::optional<std::string>(*s);
        return read_fail(errors::custom("expected a string or null"));
    });
}

// ---------------------------------------------------------------------------
// Enumerations read by name

template <class E>
class EnumNames {
public:
    EnumNames(std::string_view type_name, std::initializer_list<std::pair<std::string_view, E>> entries)
        : type_name_(type_name) {
        for (const auto& [name, value] : entries) {
            names_.push_back(name);
            values_.push_back(value);
        }
    }
    [[nodiscard]] std::string_view type_name() const noexcept { return type_name_; }
    [[nodiscard]] std::span<const std::string_view> names() const noexcept { return names_; }
    [[nodiscard]] const std::vector<E>& values() const noexcept { return values_; }
    // The JSON name of a value (empty if the value is not listed).
    [[nodiscard]] std::string_view name_of(E value) const noexcept {
        for (std::size_t i = 0; i < values_.size(); ++i)
            if (values_[i] == value) return names_[i];
        return {};
    }

private:
    std::string_view type_name_;
    std::vector<std::string_view> names_;
    std::vector<E> values_;
};

// ---------------------------------------------------------------------------
// Internally tagged enumerations (a tag member, by default "kind", chooses
// the variant; the tag may stand anywhere among the keys, so the value is
// buffered whole and the variant's members are read from the buffer).
//
//     using Projection = std::variant<ParentCurrent, Momentum>;
//     inline const json::TaggedEnum<Projection>& json_tagged_enum(json::Tag<Projection>) {
//         static const json::TaggedEnum<Projection> e("RecurrenceDirectPlaneProjectionManifest", "kind", {
//             json::struct_variant<Projection, ParentCurrent>("parent-current", parent_current_record()),
//             json::struct_variant<Projection, Momentum>("momentum", momentum_record()),
//         });
//         return e;
//     }
//
// The variant records are declared with RecordOptions{.struct_variant = true}
// and the name "E::V". Messages: "invalid type: {found}, expected internally
// tagged enum E" for a value that is neither object nor array, "missing field
// `kind`" without a tag (or for an empty array), "invalid type: {found},
// expected variant identifier" for a tag that is not a string, "unknown
// variant ..." for an unknown tag, "duplicate field `kind`" for a second tag.

template <class T>
struct TaggedVariant {
    std::string_view tag;
    std::function<ReadStatus(const Value& content, T& out)> read;
    std::function<bool(const T& v, Object& out)> write;  // false if `v` is another variant
};

template <class T, class V>
[[nodiscard]] TaggedVariant<T> struct_variant(std::string_view tag, const Record<V>& body) {
    TaggedVariant<T> tv;
    tv.tag = tag;
    tv.read = [&body](const Value& content, T& out) -> ReadStatus {
        V v{};
        ReadStatus st = body.read_content(content, v);
        if (!st) return st;
        out = T(std::move(v));
        return {};
    };
    if constexpr (requires(const T& t) { std::get_if<V>(&t); }) {
        tv.write = [&body](const T& t, Object& o) {
            const V* v = std::get_if<V>(&t);
            if (v == nullptr) return false;
            for (Member& m : body.to_object(*v).release_members()) o.push_back(std::move(m.key), std::move(m.value));
            return true;
        };
    }
    return tv;
}

// The variant keeps a reference to its body record (the reading and writing
// steps run long after this call), so the body must be a record that lives
// as long as the enumeration's table, such as a function-local static; a
// temporary would be gone before the first read.
template <class T, class V>
TaggedVariant<T> struct_variant(std::string_view tag, const Record<V>&& body) = delete;

template <class T>
class TaggedEnum {
public:
    TaggedEnum(std::string_view enum_name, std::string_view tag_key, std::initializer_list<TaggedVariant<T>> variants)
        : enum_name_(enum_name),
          tag_key_(tag_key),
          variants_(variants),
          expected_("internally tagged enum " + std::string(enum_name)) {
        for (const auto& v : variants_) names_.push_back(v.tag);
    }
    [[nodiscard]] std::string_view enum_name() const noexcept { return enum_name_; }
    [[nodiscard]] std::string_view tag_key() const noexcept { return tag_key_; }
    [[nodiscard]] std::span<const std::string_view> names() const noexcept { return names_; }

    [[nodiscard]] ReadStatus read(Deserializer& d, T& out) const {
        auto tc = d.tagged(TaggedSpec{tag_key_, expected_, names_});
        if (!tc) return read_fail(std::move(tc).error());
        return variants_[tc->variant].read(tc->content, out);
    }
    [[nodiscard]] Value to_value(const T& t) const {
        for (const auto& v : variants_) {
            Object o;
            o.push_back(std::string(tag_key_), Value(v.tag));
            if (v.write && v.write(t, o)) return Value(std::move(o));
        }
        return Value();
    }

private:
    std::string_view enum_name_;
    std::string_view tag_key_;
    std::vector<TaggedVariant<T>> variants_;
    std::vector<std::string_view> names_;
    std::string expected_;
};

// ---------------------------------------------------------------------------
// Untagged enumerations: the value is buffered whole and tried as each
// alternative in turn; when none fits: "data did not match any variant of
// untagged enum E" (no position of its own; the reasons of the failed
// attempts are not reported).
//
//     using SpinState = std::variant<std::int32_t, std::vector<std::int32_t>>;
//     inline const json::UntaggedEnum<SpinState>& json_untagged_enum(json::Tag<SpinState>) {
//         static const json::UntaggedEnum<SpinState> e("GenericSourceSpinStateManifest", {
//             json::alternative<SpinState, std::int32_t>(),
//             json::alternative<SpinState, std::vector<std::int32_t>>(),
//         });
//         return e;
//     }

template <class T>
struct UntaggedAlternative {
    std::function<ReadStatus(Deserializer& content, T& out)> read;
    std::function<bool(const T& v, Value& out)> write;
};

template <class T, class U>
[[nodiscard]] UntaggedAlternative<T> alternative() {
    UntaggedAlternative<T> a;
    a.read = [](Deserializer& d, T& out) -> ReadStatus {
        auto v = json::read<U>(d);
        if (!v) return read_fail(std::move(v).error());
        out = T(std::move(*v));
        return {};
    };
    if constexpr (requires(const T& t) { std::get_if<U>(&t); }) {
        a.write = [](const T& t, Value& out) {
            const U* u = std::get_if<U>(&t);
            if (u == nullptr) return false;
            out = Codec<U>::to_value(*u);
            return true;
        };
    }
    return a;
}

template <class T>
class UntaggedEnum {
public:
    UntaggedEnum(std::string_view enum_name, std::initializer_list<UntaggedAlternative<T>> alternatives)
        : enum_name_(enum_name), alternatives_(alternatives) {}

    [[nodiscard]] ReadStatus read(Deserializer& d, T& out) const;
    [[nodiscard]] Value to_value(const T& t) const {
        Value out;
        for (const auto& a : alternatives_)
            if (a.write && a.write(t, out)) return out;
        return Value();
    }

private:
    std::string_view enum_name_;
    std::vector<UntaggedAlternative<T>> alternatives_;
};

namespace detail {
[[nodiscard]] ReadResult<Value> buffer_content(Deserializer& d);
}  // namespace detail

template <class T>
ReadStatus UntaggedEnum<T>::read(Deserializer& d, T& out) const {
    auto content = detail::buffer_content(d);
    if (!content) return read_fail(std::move(content).error());
    for (const auto& a : alternatives_) {
        ValueDeserializer vd(*content, Road::Content, d.float_style());
        T candidate{};
        if (a.read(vd, candidate)) {
            out = std::move(candidate);
            return {};
        }
    }
    return read_fail(detail::untagged_mismatch(enum_name_));
}

// ---------------------------------------------------------------------------
// Codecs

namespace detail {
template <class T>
concept AdlRecord = requires {
    { json_record(Tag<T>{}) };
};
template <class T>
concept AdlEnumNames = requires {
    { json_enum(Tag<T>{}) };
};
template <class T>
concept AdlTaggedEnum = requires {
    { json_tagged_enum(Tag<T>{}) };
};
template <class T>
concept AdlUntaggedEnum = requires {
    { json_untagged_enum(Tag<T>{}) };
};

template <class T>
concept HasRecord = AdlRecord<T> || requires {
    { Declared<T>::record() };
};
template <class T>
concept HasEnumNames = AdlEnumNames<T> || requires {
    { Declared<T>::enum_names() };
};
template <class T>
concept HasTaggedEnum = AdlTaggedEnum<T> || requires {
    { Declared<T>::tagged_enum() };
};
template <class T>
concept HasUntaggedEnum = AdlUntaggedEnum<T> || requires {
    { Declared<T>::untagged_enum() };
};

template <class T>
const auto& record_of() {
    if constexpr (AdlRecord<T>) return json_record(Tag<T>{});
    else return Declared<T>::record();
}
template <class T>
const auto& enum_names_of() {
    if constexpr (AdlEnumNames<T>) return json_enum(Tag<T>{});
    else return Declared<T>::enum_names();
}
template <class T>
const auto& tagged_enum_of() {
    if constexpr (AdlTaggedEnum<T>) return json_tagged_enum(Tag<T>{});
    else return Declared<T>::tagged_enum();
}
template <class T>
const auto& untagged_enum_of() {
    if constexpr (AdlUntaggedEnum<T>) return json_untagged_enum(Tag<T>{});
    else return Declared<T>::untagged_enum();
}

template <class T>
constexpr std::string_view integer_name() {
    if constexpr (std::is_signed_v<T>) {
        if constexpr (sizeof(T) == 1) return "i8";
        else if constexpr (sizeof(T) == 2) return "i16";
        else if constexpr (sizeof(T) == 4) return "i32";
        else return "i64";
    } else {
        if constexpr (sizeof(T) == 1) return "u8";
        else if constexpr (sizeof(T) == 2) return "u16";
        else if constexpr (sizeof(T) == 4) return "u32";
        else return "u64";
    }
}
template <class T>
concept JsonInteger = std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char> && sizeof(T) <= 8;
}  // namespace detail

template <>
struct Codec<bool> {
    static ReadStatus read(Deserializer& d, bool& out) {
        auto v = d.boolean("a boolean");
        if (!v) return read_fail(std::move(v).error());
        out = *v;
        return {};
    }
    static Value to_value(bool v) { return Value(v); }
};

template <detail::JsonInteger T>
struct Codec<T> {
    static ReadStatus read(Deserializer& d, T& out) {
        constexpr detail::IntegerSpec spec{
            detail::integer_name<T>(), std::is_signed_v<T>,
            std::is_signed_v<T> ? static_cast<std::int64_t>(std::numeric_limits<T>::min()) : 0,
            static_cast<std::uint64_t>(std::numeric_limits<T>::max())};
        auto v = detail::read_integer(d, spec);
        if (!v) return read_fail(std::move(v).error());
        out = v->negative ? static_cast<T>(v->i) : static_cast<T>(v->u);
        return {};
    }
    static Value to_value(T v) {
        if constexpr (std::is_signed_v<T>) return Value(static_cast<std::int64_t>(v));
        else return Value(static_cast<std::uint64_t>(v));
    }
};

template <>
struct Codec<double> {
    static ReadStatus read(Deserializer& d, double& out) {
        auto v = detail::read_f64(d);
        if (!v) return read_fail(std::move(v).error());
        out = *v;
        return {};
    }
    static Value to_value(double v) { return Value(v); }
};

template <>
struct Codec<std::string> {
    static ReadStatus read(Deserializer& d, std::string& out) { return detail::read_string(d, out); }
    static Value to_value(const std::string& v) { return Value(v); }
};

template <>
struct Codec<Value> {
    static ReadStatus read(Deserializer& d, Value& out) {
        auto v = detail::buffer_parsed(d);
        if (!v) return read_fail(std::move(v).error());
        out = std::move(*v);
        return {};
    }
    static Value to_value(const Value& v) { return v; }
};

template <class U>
struct Codec<std::optional<U>> {
    static ReadStatus read(Deserializer& d, std::optional<U>& out) {
        auto n = d.null_next();
        if (!n) return read_fail(std::move(n).error());
        if (*n) {
            out.reset();
            return {};
        }
        out.emplace();
        return Codec<U>::read(d, *out);
    }
    static Value to_value(const std::optional<U>& v) { return v ? Codec<U>::to_value(*v) : Value(); }
};

template <class U>
struct Codec<std::vector<U>> {
    static ReadStatus read(Deserializer& d, std::vector<U>& out) {
        out.clear();
        return detail::read_seq(
            d, &out,
            [](Deserializer& dd, void* self) -> ReadStatus {
                auto* v = static_cast<std::vector<U>*>(self);
                v->emplace_back();
                return Codec<U>::read(dd, v->back());
            },
            [](void* self, std::size_t count) {
                static_cast<std::vector<U>*>(self)->reserve(detail::reserved_elements(count, sizeof(U)));
            });
    }
    static Value to_value(const std::vector<U>& v) {
        Array a;
        a.reserve(v.size());
        for (const U& e : v) a.push_back(Codec<U>::to_value(e));
        return Value(std::move(a));
    }
};

template <class U, std::size_t N>
struct Codec<std::array<U, N>> {
    static ReadStatus read(Deserializer& d, std::array<U, N>& out) {
        static const std::string expected = "an array of length " + std::to_string(N);
        return detail::read_fixed(d, N, expected, &out, [](Deserializer& dd, void* self, std::size_t i) -> ReadStatus {
            return Codec<U>::read(dd, (*static_cast<std::array<U, N>*>(self))[i]);
        });
    }
    static Value to_value(const std::array<U, N>& v) {
        Array a;
        for (const U& e : v) a.push_back(Codec<U>::to_value(e));
        return Value(std::move(a));
    }
};

template <class U>
struct Codec<std::map<std::string, U>> {
    static ReadStatus read(Deserializer& d, std::map<std::string, U>& out) {
        out.clear();
        return detail::read_map(d, &out, [](Deserializer& dd, void* self, std::string key) -> ReadStatus {
            U v{};
            ReadStatus st = Codec<U>::read(dd, v);
            if (!st) return st;
            (*static_cast<std::map<std::string, U>*>(self))[std::move(key)] = std::move(v);  // last value wins
            return {};
        });
    }
    static Value to_value(const std::map<std::string, U>& v) {
        Object o;
        for (const auto& [k, e] : v) o.insert_or_assign(k, Codec<U>::to_value(e));
        return Value(std::move(o));
    }
};

template <detail::HasRecord T>
struct Codec<T> {
    static ReadStatus read(Deserializer& d, T& out) { return detail::record_of<T>().read(d, out); }
    static Value to_value(const T& v) { return Value(detail::record_of<T>().to_object(v)); }
};

template <detail::HasEnumNames T>
struct Codec<T> {
    static ReadStatus read(Deserializer& d, T& out) {
        const auto& e = detail::enum_names_of<T>();
        auto i = d.unit_enum(EnumSpec{e.names()});
        if (!i) return read_fail(std::move(i).error());
        out = e.values()[*i];
        return {};
    }
    static Value to_value(const T& v) { return Value(detail::enum_names_of<T>().name_of(v)); }
};

template <detail::HasTaggedEnum T>
struct Codec<T> {
    static ReadStatus read(Deserializer& d, T& out) { return detail::tagged_enum_of<T>().read(d, out); }
    static Value to_value(const T& v) { return detail::tagged_enum_of<T>().to_value(v); }
};

template <detail::HasUntaggedEnum T>
struct Codec<T> {
    static ReadStatus read(Deserializer& d, T& out) { return detail::untagged_enum_of<T>().read(d, out); }
    static Value to_value(const T& v) { return detail::untagged_enum_of<T>().to_value(v); }
};

// ---------------------------------------------------------------------------
// Whole documents

// Reads a whole document: one T, then only whitespace.
template <class T>
[[nodiscard]] ReadResult<T> read_json(std::string_view text) {
    TextDeserializer d(text);
    T out{};
    ReadStatus st = Codec<T>::read(d, out);
    if (!st) return read_fail(std::move(st).error());
    st = d.finish();
    if (!st) return read_fail(std::move(st).error());
    return out;
}
template <class T>
[[nodiscard]] ReadResult<T> read_json(std::span<const std::uint8_t> bytes) {
    return read_json<T>(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// The same with a custom top-level reader (ReadResult<U>(Deserializer&)).
template <class Reader>
[[nodiscard]] auto read_json_with(std::string_view text, Reader reader)
    -> std::invoke_result_t<Reader&, Deserializer&> {
    TextDeserializer d(text);
    auto v = reader(d);
    if (!v) return v;
    ReadStatus st = d.finish();
    if (!st) return read_fail(std::move(st).error());
    return v;
}

// The core's Result form (kind Serialization unless given), for callers that
// wrap the message into their own.
template <class T>
[[nodiscard]] Result<T> read_record(std::string_view text, CorvestaErrorKind kind = CorvestaErrorKind::Serialization) {
    return to_result(read_json<T>(text), kind);
}
template <class T>
[[nodiscard]] Result<T> read_record(std::span<const std::uint8_t> bytes,
                                    CorvestaErrorKind kind = CorvestaErrorKind::Serialization) {
    return to_result(read_json<T>(bytes), kind);
}

// Reads T from an already parsed value (faults carry no position). `road`
// selects the reference's texts for a parsed value (Parsed) or for buffered
// enum content (Content); `float_style` how a found binary64 value is written.
template <class T>
[[nodiscard]] ReadResult<T> read_value_as(const Value& value, Road road = Road::Parsed,
                                          FloatStyle float_style = FloatStyle::Shortest) {
    ValueDeserializer d(value, road, float_style);
    T out{};
    ReadStatus st = Codec<T>::read(d, out);
    if (!st) return read_fail(std::move(st).error());
    return out;
}

// Compact JSON of a record or any supported type, members in declaration
// order.
template <class T>
[[nodiscard]] std::string write_record_json(const T& v) {
    return to_json(to_value(v));
}

}  // namespace corvesta::json
