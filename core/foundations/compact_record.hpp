// One description per record, three operations from it.
//
// A record of the compact encoding (the bootstrap image's, the on-the-fly
// cache's) is described the way every stored record is (fixed_record.hpp):
// a specialisation of `FixedRecord<T>` whose `fields` list the record's
// members in stored order, here with `name`, the type's name in decoding
// faults (the option of a record reports "Option<Name>").  The three
// visitors below write a record, measure it exactly, and read it; a field
// that is a pointer to a member is encoded by the member's C++ type:
//   std::string          string            std::vector<std::uint8_t>  bytes
//   u16 / u32 / u64      varint of that width (the reader refuses wider markers)
//   std::int32_t         zig-zag           bool                       boolean
//   double               binary64          std::optional<T>           option
//   std::vector<T>       count             std::array / std::pair     array
// and the compact kinds below say the rest: `EnumIndex<&R::m>{"Type", count}`
// an enumeration stored as its variant index, `FieldsOf<Base>` the fields of
// a base's description in place.  A format adds its own kinds with a
// `visit(v, r)` member that hands its members to the visitor.
// Because the writer and the reader walk the same description, what one
// writes the other reads, and the size pass always agrees with the writer.
#pragma once

#include <array>
#include <concepts>
#include <exception>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/foundations/compact_encoding.hpp"
#include "core/foundations/fixed_record.hpp"

namespace corvesta {

// Describes a record of the compact encoding: `R` names the type within
// the field list.
#define CORVESTA_COMPACT_RECORD(Type, Name, ...)                             \
    template <>                                                              \
    struct FixedRecord<Type> {                                               \
        using R = Type;                                                      \
        static constexpr std::string_view name = #Name;                      \
        static constexpr std::string_view option_name = "Option<" #Name ">"; \
        static constexpr std::tuple fields{__VA_ARGS__};                     \
    };

template <class T>
concept CompactRecord = requires { FixedRecord<T>::option_name; };

// An enumeration stored as its variant index below `count`.
template <auto Member>
    requires std::is_enum_v<typename fixed_record_detail::MemberTraits<Member>::Value>
struct EnumIndex {
    std::string_view type_name;
    std::uint32_t count;

    template <class V, class R>
    bool visit(V& v, R& r) const {
        return v.variant(r.*Member, type_name, count);
    }
};

// The fields of a base's description, in place: what a derived record
// stores of its base, with nothing around it.
template <class Base>
struct FieldsOf {
    template <class V, class R>
    bool visit(V& v, R& r) const;
};

// Hands the fields of `T`'s description, in stored order, to `v`, and stops
// at the first that fails; `r` is a `T` or derives from it, const for the
// writer and the size pass, mutable for the reader.
template <class T, class V, class R>
bool visit_fields(V& v, R& r) {
    return std::apply(
        [&](const auto&... field) {
            const auto one = [&](const auto& f) {
                if constexpr (std::is_member_object_pointer_v<std::remove_cvref_t<decltype(f)>>) return v(r.*f);
                else return f.visit(v, r);
            };
            return (one(field) && ...);
        },
        FixedRecord<T>::fields);
}

template <class Base>
template <class V, class R>
bool FieldsOf<Base>::visit(V& v, R& r) const {
    return visit_fields<Base>(v, r);
}

// The type name that an unexpected option tag reports.
template <class T>
[[nodiscard]] constexpr std::string_view compact_option_name() {
    if constexpr (std::same_as<T, std::string>) return "Option<String>";
    else if constexpr (std::same_as<T, std::uint32_t>) return "Option<u32>";
    else if constexpr (std::same_as<T, std::uint64_t>) return "Option<u64>";
    else return FixedRecord<T>::option_name;
}

// What the size pass and the writer share: the members of a container in
// order, after its count or option tag as the visitor `Self` encodes it.
template <class Self>
class CompactConstTraversal {
public:
    template <class T>
    bool operator()(const std::optional<T>& o) {
        self().option_tag(o.has_value());
        return !o || self()(*o);
    }
    template <class T>
    bool operator()(const std::vector<T>& v) {
        self().count(v.size());
        for (const T& e : v) self()(e);
        return true;
    }
    template <class T, std::size_t N>
    bool operator()(const std::array<T, N>& a) {
        for (const T& e : a) self()(e);
        return true;
    }
    template <class A, class B>
    bool operator()(const std::pair<A, B>& p) {
        return self()(p.first) && self()(p.second);
    }
    template <CompactRecord R>
    bool operator()(const R& r) {
        return visit_fields<R>(self(), r);
    }

private:
    Self& self() noexcept { return static_cast<Self&>(*this); }
};

class CompactSizeVisitor : public CompactConstTraversal<CompactSizeVisitor> {
public:
    std::size_t total = 0;

    using CompactConstTraversal::operator();
    bool operator()(const std::string& s) { return add(string_size(s)); }
    bool operator()(const std::vector<std::uint8_t>& b) { return add(varint_size(b.size()) + b.size()); }
    bool operator()(std::uint16_t v) { return add(varint_size(v)); }
    bool operator()(std::uint32_t v) { return add(varint_size(v)); }
    bool operator()(std::uint64_t v) { return add(varint_size(v)); }
    bool operator()(std::int32_t v) { return add(varint_size(zig_zag(v))); }
    bool operator()(bool) { return add(1); }
    bool operator()(double) { return add(8); }
    template <class E>
    bool variant(const E& e, std::string_view, std::uint32_t) {
        return add(varint_size(static_cast<std::uint32_t>(e)));
    }
    void option_tag(bool) { add(1); }
    void count(std::size_t n) { add(varint_size(n)); }

private:
    bool add(std::size_t n) {
        total += n;
        return true;
    }
};

class CompactWriteVisitor : public CompactConstTraversal<CompactWriteVisitor> {
public:
    explicit CompactWriteVisitor(std::vector<std::uint8_t>& output) noexcept : w_(output) {}

    using CompactConstTraversal::operator();
    bool operator()(const std::string& s) { return w_.string(s), true; }
    bool operator()(const std::vector<std::uint8_t>& b) { return w_.bytes(b), true; }
    bool operator()(std::uint16_t v) { return w_.varint(v), true; }
    bool operator()(std::uint32_t v) { return w_.varint(v), true; }
    bool operator()(std::uint64_t v) { return w_.varint(v), true; }
    bool operator()(std::int32_t v) { return w_.signed_varint(v), true; }
    bool operator()(bool v) { return w_.boolean(v), true; }
    bool operator()(double v) { return w_.binary64(v), true; }
    template <class E>
    bool variant(const E& e, std::string_view, std::uint32_t) {
        w_.varint(static_cast<std::uint32_t>(e));
        return true;
    }
    void option_tag(bool present) { w_.option_tag(present); }
    void count(std::size_t n) { w_.varint(n); }

private:
    CompactRecordWriter w_;
};

// The enumeration E at the variant index a reader has checked against
// `count` (`Reader`: the compact reader or one that wraps it).
template <class E, class Reader>
[[nodiscard]] CompactDecodeResult<E> read_variant(Reader& r, std::string_view type_name, std::uint32_t count) {
    auto index = r.variant(type_name, count);
    if (!index) return std::unexpected(std::move(index).error());
    return static_cast<E>(*index);
}

// Stops at the first fault, which it keeps; nothing is reserved for a
// sequence before its count has been bounded by the remaining input.
class CompactReadVisitor {
public:
    explicit CompactReadVisitor(CompactRecordReader& reader) noexcept : r_(reader) {}

    std::optional<CompactDecodeFault> fault;

    bool operator()(std::string& s) { return take(r_.string(), s); }
    bool operator()(std::vector<std::uint8_t>& b) { return take(r_.bytes(), b); }
    bool operator()(std::uint16_t& v) { return take(r_.u16(), v); }
    bool operator()(std::uint32_t& v) { return take(r_.u32(), v); }
    bool operator()(std::uint64_t& v) { return take(r_.u64(), v); }
    bool operator()(std::int32_t& v) { return take(r_.i32(), v); }
    bool operator()(bool& v) { return take(r_.boolean(), v); }
    bool operator()(double& v) { return take(r_.binary64(), v); }
    template <class T>
    bool operator()(std::optional<T>& o) {
        bool present = false;
        if (!take(r_.option_tag(compact_option_name<T>()), present)) return false;
        if (!present) {
            o.reset();
            return true;
        }
        return (*this)(o.emplace());
    }
    bool operator()(std::vector<bool>& v) {
        std::size_t n = 0;
        if (!take(r_.count(), n)) return false;
        v.clear();
        if (!reserve(v, n)) return false;
        for (std::size_t i = 0; i < n; ++i) {
            bool b = false;
            if (!take(r_.boolean(), b)) return false;
            v.push_back(b);
        }
        return true;
    }
    template <class T>
    bool operator()(std::vector<T>& v) {
        std::size_t n = 0;
        if (!take(r_.count(), n)) return false;
        v.clear();
        if (!reserve(v, n)) return false;
        for (std::size_t i = 0; i < n; ++i)
            if (!(*this)(v.emplace_back())) return false;
        return true;
    }
    template <class T, std::size_t N>
    bool operator()(std::array<T, N>& a) {
        for (T& e : a)
            if (!(*this)(e)) return false;
        return true;
    }
    template <class A, class B>
    bool operator()(std::pair<A, B>& p) {
        return (*this)(p.first) && (*this)(p.second);
    }
    template <CompactRecord R>
    bool operator()(R& r) {
        return visit_fields<R>(*this, r);
    }
    template <class E>
    bool variant(E& e, std::string_view type_name, std::uint32_t count) {
        return take(read_variant<E>(r_, type_name, count), e);
    }

private:
    // The count is already bounded by the bytes left; what the allocator
    // still refuses is a fault like any other, not an exception.
    template <class T>
    bool reserve(std::vector<T>& v, std::size_t n) {
        try {
            v.reserve(n);
            return true;
        } catch (const std::exception& e) {
            fault = "could not allocate " + std::to_string(n) + " list elements: " + e.what();
            return false;
        }
    }

    template <class T, class U>
    bool take(CompactDecodeResult<T>&& result, U& out) {
        if (!result) {
            fault = std::move(result).error();
            return false;
        }
        out = std::move(*result);
        return true;
    }

    CompactRecordReader& r_;
};

template <class T>
[[nodiscard]] std::size_t encoded_size(const T& record) {
    CompactSizeVisitor v;
    v(record);
    return v.total;
}

template <class T>
void encode_record(const T& record, std::vector<std::uint8_t>& output) {
    CompactWriteVisitor v(output);
    v(record);
}

template <class T>
[[nodiscard]] CompactDecodeResult<T> decode_record(CompactRecordReader& reader) {
    T record{};
    CompactReadVisitor v(reader);
    if (!v(record)) return std::unexpected(std::move(*v.fault));
    return record;
}

}  // namespace corvesta
