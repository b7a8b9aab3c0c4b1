// The one JSON engine of the core: a strict reader over UTF-8 bytes with
// exact messages and positions, the parsed value type, and the writers
// (compact in stored order, and the canonical form that digests are taken
// over). Records are read with the declarative member tables of record.hpp;
// nobody walks a value by hand to read a record.
//
// Reading rules shared by every road:
//   - The text is RFC 8259 JSON: no comments, no trailing commas, no NaN or
//     infinities, strings must be valid UTF-8 with paired surrogate escapes.
//   - Whitespace is space, tab, line feed and carriage return.
//   - Nesting budget 128: at most 127 arrays and objects open at once; the
//     128th fails with "recursion limit exceeded".
//   - Only whitespace may follow the top-level value ("trailing characters").
//   - Failures carry the reference deserialiser's texts ("EOF while parsing a
//     value", "expected `,` or `]`", "invalid type: string \"x\", expected
//     u32" ...) and the position " at line L column C", where line counts line
//     feeds before the fault plus one and column is the byte offset of the
//     fault's end from the start of its line.
//
// Example:
//     auto doc = json::parse_value(bytes);            // Result<Value>
//     std::string canon = json::canonical_json(*doc);
//     std::string hex = json::canonical_json_sha256_hex(*doc);
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

#include "core/foundations/error.hpp"
#include "core/json/value.hpp"

namespace corvesta::json {

// Nesting budget of the reader: opening a container when one level is left
// fails, so at most kRecursionLimit - 1 containers may be open at once.
inline constexpr std::uint32_t kRecursionLimit = 128;

// ---------------------------------------------------------------------------
// Reading errors

// The failure of a reader: the message and the position of the fault (line 0
// means no position attached yet; a buffered value's faults start that way
// and are positioned by the enclosing record reader on the text road).
struct JsonReadError {
    std::string message;
    std::uint64_t line = 0;
    std::uint64_t column = 0;

    JsonReadError() = default;
    explicit JsonReadError(std::string m) : message(std::move(m)) {}
    JsonReadError(std::string m, std::uint64_t l, std::uint64_t c) : message(std::move(m)), line(l), column(c) {}

    [[nodiscard]] bool has_position() const noexcept { return line != 0; }
    // "{message}" while line is 0, else "{message} at line {line} column {column}".
    [[nodiscard]] std::string to_string() const;
    // The same text as a CorvestaError of the given kind (callers usually wrap
    // it in their own prefix: "artifact manifest {} does not conform to schema
    // v3: {}").
    [[nodiscard]] CorvestaError to_error(CorvestaErrorKind kind = CorvestaErrorKind::Serialization) const;

    friend bool operator==(const JsonReadError&, const JsonReadError&) = default;
};

template <class T>
using ReadResult = std::expected<T, JsonReadError>;
using ReadStatus = ReadResult<void>;

[[nodiscard]] inline std::unexpected<JsonReadError> read_fail(JsonReadError e) {
    return std::unexpected<JsonReadError>(std::move(e));
}

// Converts a detailed reading result into the core's Result (message with its
// position suffix, kind as given).
template <class T>
[[nodiscard]] Result<T> to_result(ReadResult<T>&& r, CorvestaErrorKind kind = CorvestaErrorKind::Serialization) {
    if (!r) return fail(r.error().to_error(kind));
    if constexpr (std::is_void_v<T>) {
        return {};
    } else {
        return std::move(*r);
    }
}

// ---------------------------------------------------------------------------
// Parsing to a generic value

enum class ObjectOrder : std::uint8_t {
    // Ascending byte order of keys, one member per key, a repeated key keeping
    // its last value (the stored form of generic JSON values).
    Sorted,
    // The text's order; see DuplicateKeys for what happens to repeated keys.
    Document,
};

enum class DuplicateKeys : std::uint8_t {
    // Sorted: the last value wins. Document: every occurrence is kept (the
    // buffered form that enumerations re-read, where duplicates must still be
    // visible).
    Keep,
    // A key repeated in one object fails with "duplicate field `{}`",
    // positioned like a record fault (after the key and the whitespace that
    // follows it).
    Refuse,
};

struct ParseOptions {
    ObjectOrder order = ObjectOrder::Sorted;
    DuplicateKeys duplicates = DuplicateKeys::Keep;
};

// Strict reading for documents that must not repeat keys (document order,
// duplicates refused), as Python's json with a refusing object_pairs_hook.
inline constexpr ParseOptions kStrictDocumentOrder{ObjectOrder::Document, DuplicateKeys::Refuse};

// Parses one whole document: the value, then only whitespace.
[[nodiscard]] ReadResult<Value> parse_value_detailed(std::string_view text, ParseOptions options = {});
[[nodiscard]] Result<Value> parse_value(std::string_view text, ParseOptions options = {});
[[nodiscard]] Result<Value> parse_value(std::span<const std::uint8_t> bytes, ParseOptions options = {});

// ---------------------------------------------------------------------------
// Writing

// Compact form in stored order: no whitespace; strings in UTF-8 with the
// escapes \" \\ \b \f \n \r \t and \u00xx (lowercase) for other control
// bytes; integers in decimal; binary64 as the shortest round-trip text in the
// reference's layout (1.0, 0.00001, 1e16, 1.5e-7); non-finite binary64 as
// null. Object members in the order the object stores them.
void write_json(const Value& value, std::string& out);
[[nodiscard]] std::string to_json(const Value& value);

// Canonical forms. Both sort object members by the bytes of their keys
// (whatever order the object stores them in; of a repeated key the last
// occurrence is written) and write no whitespace. They differ in strings and
// in the exponent of binary64 numbers:
enum class CanonicalStyle : std::uint8_t {
    // "pyvorantel-canonical-json-v1" as manifests and catalogues are digested:
    // ASCII only (every character outside 0x20..0x7E other than the short
    // escapes as \uxxxx lowercase, above U+FFFF as a surrogate pair), exponent
    // sign always written and exponent digits padded to two (1e+16, 1.5e-07).
    // Binary64 numbers are plain for decimal exponents -5..15 (0.00001,
    // 1000000000000000.0) and in exponent notation otherwise (1e-06,
    // 1e+16). Every digested document follows this one layout; Python's
    // repr differs in the decade of 1e-05 (which it writes 1e-05), so the
    // test side's canonical dump rewrites that decade.
    Ascii,
    // The build-time bridge's form: non-ASCII characters and 0x7F copied as
    // UTF-8, only bytes below 0x20 escaped, exponent without padding (1e+16,
    // 1.5e-7).
    Utf8,
};

void write_canonical_json(const Value& value, std::string& out, CanonicalStyle style = CanonicalStyle::Ascii);
[[nodiscard]] std::string canonical_json(const Value& value, CanonicalStyle style = CanonicalStyle::Ascii);
// SHA-256 of the canonical form, 64 lowercase hexadecimal characters.
[[nodiscard]] std::string canonical_json_sha256_hex(const Value& value, CanonicalStyle style = CanonicalStyle::Ascii);
// SHA-256 of the canonical form followed by one line feed (0x0A).
[[nodiscard]] std::string canonical_json_line_sha256_hex(const Value& value,
                                                         CanonicalStyle style = CanonicalStyle::Ascii);

// The manifest digests under the names their users know them by: the
// canonical ASCII rendering appended to `out`, its SHA-256 alone, and its
// SHA-256 followed by one line feed (the form prepared kernel packs declare
// for block variants). 64 lowercase hexadecimal characters each.
inline void render_manifest_value(const Value& value, std::string& out) {
    write_canonical_json(value, out, CanonicalStyle::Ascii);
}
[[nodiscard]] inline std::string canonical_manifest_sha256(const Value& value) {
    return canonical_json_sha256_hex(value, CanonicalStyle::Ascii);
}
[[nodiscard]] inline std::string canonical_manifest_line_sha256(const Value& value) {
    return canonical_json_line_sha256_hex(value, CanonicalStyle::Ascii);
}

// A JSON string literal in printable ASCII only: \" \\ \b \t \n \f \r, every
// other character outside 0x20..0x7E as \u and four lowercase hex digits (a
// character above U+FFFF as its UTF-16 surrogate pair). A byte that is not
// part of valid UTF-8 is written as \u00xx of that byte. Never fails.
void write_ascii_json_string(std::string_view text, std::string& out);

// Binary64 number text as the writers print it: shortest round-trip digits,
// plain notation for decimal exponents -5..15 (1.0, 0.25, 0.00001,
// 1000000000000000.0), otherwise d[.ddd]e[-]x (1e16, 1.5e-7); "-0.0" for
// negative zero. Non-finite values give "null".
void write_f64(double value, std::string& out);
// The same with the canonical exponent rewrite (sign always, padded to
// `min_exponent_digits`), plain notation from the decimal exponent
// `min_plain_exponent` up.
void write_f64_canonical(double value, std::string& out, int min_exponent_digits, int min_plain_exponent = -5);

}  // namespace corvesta::json
