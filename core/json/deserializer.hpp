// The token source that record readers pull from, with two roads behind one
// interface:
//   - JSON text (bytes or text held in memory): faults are positioned in the
//     text as the reference deserialiser positions them;
//   - a buffered, already parsed Value: faults carry no position (line 0); a
//     value buffered from text gets its position from the enclosing record
//     reader on the text road when that reader gives up.
// Record declarations (record.hpp) never see which road they run on; custom
// member readers receive a Deserializer& and call `json::read<T>(d)` or the
// primitive operations below.
//
// Every operation reads one value at the current position (after skipping
// whitespace on the text road) and returns a fault as a JsonReadError.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/json/json.hpp"

namespace corvesta::json {

// Where a buffered value came from; decides a few texts that the reference
// words differently on each road.
enum class Road : std::uint8_t {
    Text,
    // A generic parsed value (sorted objects): an over-long array fails with
    // "invalid length {}, expected fewer elements in array".
    Parsed,
    // The buffered content of a tagged or untagged enumeration (document
    // order, duplicates kept): an over-long array fails with "invalid length
    // {}, expected {} elements in sequence", and a variant identifier may be
    // given as its index.
    Content,
};

// A JSON number as the reader classified it.
struct Number {
    enum class Kind : std::uint8_t { U64, I64, F64 };
    Kind kind = Kind::U64;
    std::uint64_t u = 0;  // Kind::U64
    std::int64_t i = 0;   // Kind::I64 (always negative when parsed)
    double f = 0.0;       // Kind::F64

    // "integer `5`", "integer `-1`", "floating point `1.5`".
    [[nodiscard]] std::string describe(FloatStyle style = FloatStyle::Shortest) const;
};

enum class StructForm : std::uint8_t { Object, Array };

// What an enumeration read by name needs: the type name (for messages of
// tagged forms) and its JSON names in declaration order.
struct EnumSpec {
    std::span<const std::string_view> names;
};

struct TaggedSpec {
    std::string_view tag_key;           // "kind"
    std::string_view expected;          // "internally tagged enum X"
    std::span<const std::string_view> names;
};

struct TaggedContent {
    std::size_t variant = 0;
    // The remaining members (object form: an Object in document order with
    // duplicates kept) or elements (array form: an Array).
    Value content;
};

class Deserializer {
public:
    virtual ~Deserializer() = default;

    [[nodiscard]] virtual Road road() const noexcept = 0;
    // How fault texts write a found binary64 value.
    [[nodiscard]] virtual FloatStyle float_style() const noexcept { return FloatStyle::Shortest; }

    // Attaches the current position to a fault that has none yet (text road);
    // leaves every other fault as it is.
    [[nodiscard]] virtual JsonReadError position(JsonReadError e) = 0;

    // Scalars. A value of another kind fails with "invalid type: {found},
    // expected {expected}" (positioned on the text road).
    [[nodiscard]] virtual ReadResult<Number> number(std::string_view expected) = 0;
    [[nodiscard]] virtual ReadResult<bool> boolean(std::string_view expected) = 0;
    // The view stays valid until the next call on this deserializer.
    [[nodiscard]] virtual ReadResult<std::string_view> string(std::string_view expected) = 0;
    // Consumes `null` and returns true if a null stands next; otherwise
    // consumes nothing and returns false.
    [[nodiscard]] virtual ReadResult<bool> null_next() = 0;
    // `null` only (expected-text "unit" for enumeration values in object form).
    [[nodiscard]] virtual ReadStatus unit(std::string_view expected) = 0;

    // Sequences: begin_seq; then seq_next() before each element (false at the
    // end); then end_seq with the result of the elements' visit and the
    // number of elements consumed. end_seq must follow every successful
    // begin_seq; it passes on the visit's fault (positioned) or reports what
    // is left over.
    [[nodiscard]] virtual ReadStatus begin_seq(std::string_view expected) = 0;
    [[nodiscard]] virtual ReadResult<bool> seq_next() = 0;
    [[nodiscard]] virtual ReadStatus end_seq(ReadStatus visited, std::size_t consumed) = 0;
    // Right after a successful begin_seq: how many elements the sequence
    // holds when that is known without reading them (a buffered array),
    // else 0. Only a hint for reserving room: the elements are still read
    // and counted one by one.
    [[nodiscard]] virtual std::size_t sequence_length_hint() const noexcept { return 0; }

    // Maps and records: begin_map (object only) or begin_struct (object or
    // array); next_key gives each key (nothing at the end), before_value
    // consumes the colon; end_map like end_seq.
    [[nodiscard]] virtual ReadStatus begin_map(std::string_view expected) = 0;
    [[nodiscard]] virtual ReadResult<StructForm> begin_struct(std::string_view expected) = 0;
    [[nodiscard]] virtual ReadResult<std::optional<std::string_view>> next_key() = 0;
    [[nodiscard]] virtual ReadStatus before_value() = 0;
    [[nodiscard]] virtual ReadStatus end_map(ReadStatus visited) = 0;

    // Reads and discards one value (members of records that ignore unknown
    // keys).
    [[nodiscard]] virtual ReadStatus skip_value() = 0;
    // Reads one whole value into a Value (text road: objects as `options` say).
    [[nodiscard]] virtual ReadResult<Value> buffer_value(ParseOptions options) = 0;

    // An enumeration read by name: a string holding one of the names, or an
    // object with that name as its only key and null as its value. Returns
    // the index of the name.
    [[nodiscard]] virtual ReadResult<std::size_t> unit_enum(const EnumSpec& spec) = 0;
    // An internally tagged enumeration: finds the tag among the members (or as
    // the first element of the array form) and buffers everything else.
    [[nodiscard]] virtual ReadResult<TaggedContent> tagged(const TaggedSpec& spec) = 0;
};

// Fault constructors (no position; the deserializer positions them).
namespace errors {
[[nodiscard]] JsonReadError custom(std::string message);
[[nodiscard]] JsonReadError invalid_type(std::string_view found, std::string_view expected);
[[nodiscard]] JsonReadError invalid_value(std::string_view found, std::string_view expected);
[[nodiscard]] JsonReadError invalid_length(std::uint64_t length, std::string_view expected);
[[nodiscard]] JsonReadError unknown_field(std::string_view key, std::span<const std::string_view> expected);
[[nodiscard]] JsonReadError unknown_variant(std::string_view name, std::span<const std::string_view> expected);
[[nodiscard]] JsonReadError duplicate_field(std::string_view key);
[[nodiscard]] JsonReadError missing_field(std::string_view key);

// "`a`", "`a` or `b`", "one of `a`, `b`, `c`" (and "there are no fields" /
// "there are no variants" for an empty list).
[[nodiscard]] std::string name_list(std::span<const std::string_view> names, bool variants = false);
// "string \"...\"" with quotes, backslashes and control characters escaped.
[[nodiscard]] std::string describe_string(std::string_view text);
}  // namespace errors

// A deserializer over JSON text. `finish` checks that only whitespace follows
// the value ("trailing characters").
class TextDeserializer;
// A deserializer over a buffered value; `road` is Parsed or Content.
class ValueDeserializer;

}  // namespace corvesta::json

#include "core/json/detail/text_deserializer.hpp"
#include "core/json/detail/value_deserializer.hpp"
