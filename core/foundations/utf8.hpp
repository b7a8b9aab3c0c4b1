// UTF-8 decoding and the few Unicode properties that the foundations need:
// validity (length-prefixed texts of binary payloads must be UTF-8), the
// White_Space property (decimal texts may not be padded with it) and the
// printable/escaped split of the quoted diagnostic form of text.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace corvesta {

// One decoded scalar value and the number of bytes it took.
struct Utf8Step {
    char32_t code_point;
    std::size_t length;
};

// Decodes the scalar value at the start of `bytes` under the strict rules of
// UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF); nothing
// when the bytes there are not well-formed or `bytes` is empty.
[[nodiscard]] std::optional<Utf8Step> decode_utf8_step(std::string_view bytes) noexcept;

// The first ill-formed sequence of a text, as Python's bytes.decode reports
// it: where it starts, the length of its maximal subpart (the lead byte and
// the continuation bytes that could still have completed it, at least 1),
// and whether the text ends inside it.
struct Utf8Fault {
    std::size_t offset;
    std::size_t length;
    bool truncated;
};
[[nodiscard]] std::optional<Utf8Fault> first_utf8_fault(std::string_view bytes) noexcept;

[[nodiscard]] bool is_valid_utf8(std::string_view bytes) noexcept;
[[nodiscard]] inline bool is_valid_utf8(std::span<const std::uint8_t> bytes) noexcept {
    return is_valid_utf8(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// The first UTF-8 decoding error of a text, as the readers of stored names
// report it: "invalid utf-8 sequence of {} bytes from index {}" (the bad
// sequence's length and where it starts) or "incomplete utf-8 byte sequence
// from index {}" when the text ends inside a sequence; empty for valid UTF-8.
[[nodiscard]] std::string utf8_error_description(std::string_view bytes);
[[nodiscard]] inline std::string utf8_error_description(std::span<const std::uint8_t> bytes) {
    return utf8_error_description(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// The Unicode White_Space property.
[[nodiscard]] bool is_unicode_white_space(char32_t c) noexcept;

// Whether the first, respectively last, scalar value of the text is white
// space (false for an empty text or one that does not start/end with a
// well-formed scalar value).
[[nodiscard]] bool starts_with_unicode_white_space(std::string_view text) noexcept;
[[nodiscard]] bool ends_with_unicode_white_space(std::string_view text) noexcept;

// Whether the quoted diagnostic form writes the character as it is.  False
// for controls, format characters, separators other than the blank,
// surrogates, private-use and unassigned code points, and combining marks
// (grapheme extenders), which are written as \u{...} instead.
[[nodiscard]] bool is_diagnostic_printable(char32_t c) noexcept;

}  // namespace corvesta
