#include "core/foundations/utf8.hpp"

#include <algorithm>
#include <iterator>

#include <fmt/format.h>

namespace corvesta {
namespace {

struct CodePointRange {
    char32_t first;
    char32_t last;
};

constexpr CodePointRange kEscapedRanges[] = {
#include "core/foundations/detail/unicode_escape_ranges.inc"
};

bool is_continuation(unsigned char b) noexcept { return (b & 0xC0) == 0x80; }

enum class Form : std::uint8_t { WellFormed, Invalid, Truncated };
struct Sequence {
    std::size_t length;  // the whole sequence when well formed, else its maximal subpart
    Form form;
};

// The sequence at the start of `left` (> 0) bytes from `p`, under the strict
// rules: the lead byte fixes the width and the range of the second byte (no
// overlong forms, no surrogates, nothing above U+10FFFF); the others are
// continuation bytes.  Every reading of UTF-8 here goes through this one.
[[gnu::always_inline]] inline Sequence sequence_at(const unsigned char* p, std::size_t left) noexcept {
    const unsigned b = p[0];
    if (b < 0x80) return {1, Form::WellFormed};
    std::size_t width;
    unsigned lo = 0x80, hi = 0xBF;
    if (b >= 0xC2 && b <= 0xDF) {
        width = 2;
    } else if (b >= 0xE0 && b <= 0xEF) {
        width = 3;
        if (b == 0xE0) lo = 0xA0;
        if (b == 0xED) hi = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
        width = 4;
        if (b == 0xF0) lo = 0x90;
        if (b == 0xF4) hi = 0x8F;
    } else {
        return {1, Form::Invalid};
    }
    for (std::size_t k = 1; k < width; ++k) {
        if (k == left) return {k, Form::Truncated};
        const unsigned c = p[k];
        if (c < lo || c > hi) return {k, Form::Invalid};
        lo = 0x80, hi = 0xBF;
    }
    return {width, Form::WellFormed};
}

const unsigned char* start_of(std::string_view text) noexcept {
    return reinterpret_cast<const unsigned char*>(text.data());
}

}  // namespace

std::optional<Utf8Step> decode_utf8_step(std::string_view bytes) noexcept {
    if (bytes.empty()) return std::nullopt;
    const unsigned char* p = start_of(bytes);
    const Sequence s = sequence_at(p, bytes.size());
    if (s.form != Form::WellFormed) return std::nullopt;
    // The lead byte keeps 7, 5, 4 or 3 bits of the value; each continuation byte 6.
    char32_t value = s.length == 1 ? p[0] : p[0] & (0x7Fu >> s.length);
    for (std::size_t i = 1; i < s.length; ++i) value = (value << 6) | (p[i] & 0x3F);
    return Utf8Step{value, s.length};
}

std::optional<Utf8Fault> first_utf8_fault(std::string_view bytes) noexcept {
    // The texts checked here (string catalogues, names, keys, JSON strings)
    // are nearly all ASCII: a run of such bytes is passed over in this loop,
    // and only a lead byte of a longer sequence is looked at further.
    const unsigned char* const begin = start_of(bytes);
    const std::size_t n = bytes.size();
    std::size_t i = 0;
    while (i != n) {
        if (begin[i] < 0x80) {
            ++i;
            continue;
        }
        const Sequence s = sequence_at(begin + i, n - i);
        if (s.form != Form::WellFormed) return Utf8Fault{i, s.length, s.form == Form::Truncated};
        i += s.length;
    }
    return std::nullopt;
}

bool is_valid_utf8(std::string_view bytes) noexcept { return !first_utf8_fault(bytes); }

bool is_unicode_white_space(char32_t c) noexcept {
    switch (c) {
        case 0x09:
        case 0x0A:
        case 0x0B:
        case 0x0C:
        case 0x0D:
        case 0x20:
        case 0x85:
        case 0xA0:
        case 0x1680:
        case 0x2028:
        case 0x2029:
        case 0x202F:
        case 0x205F:
        case 0x3000: return true;
        default: return c >= 0x2000 && c <= 0x200A;
    }
}

bool starts_with_unicode_white_space(std::string_view text) noexcept {
    const auto step = decode_utf8_step(text);
    return step && is_unicode_white_space(step->code_point);
}

bool ends_with_unicode_white_space(std::string_view text) noexcept {
    // The last scalar value starts at the last byte that is not a continuation byte.
    const std::size_t limit = std::min<std::size_t>(text.size(), 4);
    for (std::size_t back = 1; back <= limit; ++back) {
        const std::size_t start = text.size() - back;
        if (!is_continuation(static_cast<unsigned char>(text[start]))) {
            const auto step = decode_utf8_step(text.substr(start));
            return step && step->length == back && is_unicode_white_space(step->code_point);
        }
    }
    return false;
}

std::string utf8_error_description(std::string_view text) {
    const auto fault = first_utf8_fault(text);
    if (!fault) return {};
    if (fault->truncated) return fmt::format("incomplete utf-8 byte sequence from index {}", fault->offset);
    return fmt::format("invalid utf-8 sequence of {} bytes from index {}", fault->length, fault->offset);
}

bool is_diagnostic_printable(char32_t c) noexcept {
    const auto it = std::upper_bound(std::begin(kEscapedRanges), std::end(kEscapedRanges), c,
                                     [](char32_t value, const CodePointRange& r) { return value < r.first; });
    if (it == std::begin(kEscapedRanges)) return true;
    return c > std::prev(it)->last;
}

}  // namespace corvesta
