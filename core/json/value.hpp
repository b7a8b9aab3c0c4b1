// The parsed JSON value of the engine: null, boolean, number, string, array
// or object, owned and independent of the text it was read from.
//
// Numbers keep the form the reader classified them in: a literal without
// fraction or exponent that fits is an unsigned 64-bit integer (non-negative)
// or a signed 64-bit integer (negative; "-0" is not one), every other literal
// a binary64 value. The writers print each form differently (1 vs 1.0), so
// the form is part of the value.
//
// Objects are a list of members. How that list is ordered depends on how the
// value was made (see ObjectOrder in json.hpp):
//   - Sorted: ascending byte order of the keys, each key once, a key that the
//     text repeats keeping its last value. This is the stored form of generic
//     JSON (extension maps, raw members of records) and the default of
//     parse_value.
//   - Document: the members in the order the text gave them. Depending on the
//     parse options a repeated key is refused, or kept as it stands (the
//     buffered form that tagged and untagged enumerations read from, where a
//     repeated key must still reach the record reader as a duplicate).
// `Object::is_sorted()` tells which; lookups work on both.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace corvesta::json {

class TextDeserializer;
class Value;
struct Member;

using Array = std::vector<Value>;

class Object {
public:
    Object() = default;

    // Members in their stored order (see the file comment). Read-only: `find`
    // and the canonical writer trust the sorted flag, so the order changes
    // only through the operations below, which keep the flag true to it.
    [[nodiscard]] const std::vector<Member>& members() const noexcept { return members_; }
    [[nodiscard]] std::size_t size() const noexcept;
    [[nodiscard]] bool empty() const noexcept;

    // True when the members are in ascending byte order of their keys, each
    // key once. Set by the parser and by `insert_or_assign`; `push_back` of an
    // out-of-order or repeated key clears it.
    [[nodiscard]] bool is_sorted() const noexcept { return sorted_; }

    // The value of the member with exactly this key, or nullptr. In an object
    // that holds a key more than once (document order, duplicates kept), the
    // last occurrence.
    [[nodiscard]] const Value* find(std::string_view key) const noexcept;
    [[nodiscard]] Value* find(std::string_view key) noexcept;
    [[nodiscard]] bool contains(std::string_view key) const noexcept { return find(key) != nullptr; }

    // Sorted insertion: keeps the object sorted, replacing an existing value.
    // Only valid on a sorted object (every object starts sorted and empty).
    void insert_or_assign(std::string key, Value value);
    // Appends in document order (no check for repeated keys).
    void push_back(std::string key, Value value);
    // Appends a null member in document order and returns its value to fill.
    Value& append(std::string key);
    // Removes every member with this key; returns whether one existed.
    bool erase(std::string_view key);
    // Removes the last member, if any (what is left keeps its order).
    void pop_back() noexcept;
    // Hands over the member list in stored order, leaving the object empty.
    [[nodiscard]] std::vector<Member> release_members() noexcept;

    // Rearranges the members into sorted order; of a repeated key the last
    // occurrence stays.
    void sort_keep_last();

    friend bool operator==(const Object& a, const Object& b);

private:
    friend class TextDeserializer;
    // The parser hands over member lists whose order it already knows.
    Object(std::vector<Member> members, bool sorted) noexcept : members_(std::move(members)), sorted_(sorted) {}

    std::vector<Member> members_;
    bool sorted_ = true;
};

enum class ValueKind : std::uint8_t { Null, Bool, U64, I64, F64, String, Array, Object };

class Value {
public:
    Value() noexcept = default;  // null
    Value(std::nullptr_t) noexcept {}
    Value(bool b) noexcept : data_(b) {}
    Value(std::uint64_t u) noexcept : data_(u) {}
    // A negative integer is held as I64, a non-negative one as U64, so that a
    // value built in code prints and compares like the same value parsed.
    Value(std::int64_t i) noexcept;
    Value(int i) noexcept : Value(static_cast<std::int64_t>(i)) {}
    Value(long long i) noexcept : Value(static_cast<std::int64_t>(i)) {}
    Value(unsigned u) noexcept : data_(static_cast<std::uint64_t>(u)) {}
    Value(unsigned long long u) noexcept : data_(static_cast<std::uint64_t>(u)) {}
    Value(double d) noexcept : data_(d) {}
    Value(std::string s) noexcept : data_(std::move(s)) {}
    Value(std::string_view s) : data_(std::string(s)) {}
    Value(const char* s) : data_(std::string(s)) {}
    Value(Array a) noexcept : data_(std::move(a)) {}
    Value(Object o) noexcept : data_(std::move(o)) {}

    [[nodiscard]] ValueKind kind() const noexcept { return static_cast<ValueKind>(data_.index()); }
    [[nodiscard]] bool is_null() const noexcept { return kind() == ValueKind::Null; }
    [[nodiscard]] bool is_bool() const noexcept { return kind() == ValueKind::Bool; }
    [[nodiscard]] bool is_number() const noexcept;
    [[nodiscard]] bool is_integer() const noexcept { return kind() == ValueKind::U64 || kind() == ValueKind::I64; }
    [[nodiscard]] bool is_string() const noexcept { return kind() == ValueKind::String; }
    [[nodiscard]] bool is_array() const noexcept { return kind() == ValueKind::Array; }
    [[nodiscard]] bool is_object() const noexcept { return kind() == ValueKind::Object; }

    // Accessors: nullptr when the value has another kind.
    [[nodiscard]] const bool* as_bool() const noexcept { return std::get_if<bool>(&data_); }
    [[nodiscard]] const std::uint64_t* as_u64() const noexcept { return std::get_if<std::uint64_t>(&data_); }
    [[nodiscard]] const std::int64_t* as_i64() const noexcept { return std::get_if<std::int64_t>(&data_); }
    [[nodiscard]] const double* as_f64() const noexcept { return std::get_if<double>(&data_); }
    [[nodiscard]] const std::string* as_string() const noexcept { return std::get_if<std::string>(&data_); }
    [[nodiscard]] const Array* as_array() const noexcept { return std::get_if<Array>(&data_); }
    [[nodiscard]] Array* as_array() noexcept { return std::get_if<Array>(&data_); }
    [[nodiscard]] const Object* as_object() const noexcept { return std::get_if<Object>(&data_); }
    [[nodiscard]] Object* as_object() noexcept { return std::get_if<Object>(&data_); }

    // Any number converted to binary64 (integers rounded to nearest); false
    // for other kinds.
    [[nodiscard]] bool to_f64(double& out) const noexcept;

    // Structural equality: same kind, same content; binary64 values compare
    // by bit pattern (so -0.0 differs from 0.0, a NaN equals itself); objects
    // compare member lists in stored order.
    friend bool operator==(const Value& a, const Value& b);

private:
    std::variant<std::monostate, bool, std::uint64_t, std::int64_t, double, std::string, Array, Object> data_;
};

struct Member {
    std::string key;
    Value value;
    friend bool operator==(const Member&, const Member&) = default;
};

// A sorted object of the given members, as code that writes a record spells
// it: one list of key and value pairs, a repeated key keeping its last value.
[[nodiscard]] Value object_of(std::initializer_list<std::pair<std::string_view, Value>> members);

// How a found binary64 value is written in a fault text. Shortest: the
// shortest round-trip digits with a bare exponent ("1e20", "1e-7"), as most
// readers word it. SignedExponent: the same layout with the exponent's sign
// always written and never padded ("1e+20", "1e-7"), as the recurrence
// template catalogue words its refusals.
enum class FloatStyle : std::uint8_t { Shortest, SignedExponent };

// The description of a value in "invalid type" and "invalid value" messages:
// "null", "boolean `true`", "integer `5`", "floating point `1.5`",
// "string \"x\"", "sequence", "map".
[[nodiscard]] std::string describe_value(const Value& v, FloatStyle style = FloatStyle::Shortest);

}  // namespace corvesta::json
