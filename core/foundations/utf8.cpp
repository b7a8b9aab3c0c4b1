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

}  // namespace

std::optional<Utf8Step> decode_utf8_step(std::string_view bytes) noexcept {
    if (bytes.empty()) return std::nullopt;
    const auto b0 = static_cast<unsigned char>(bytes[0]);
    if (b0 < 0x80) return Utf8Step{b0, 1};
    std::size_t length;
    char32_t value;
    char32_t minimum;
    if ((b0 & 0xE0) == 0xC0) {
        length = 2, value = b0 & 0x1F, minimum = 0x80;
    } else if ((b0 & 0xF0) == 0xE0) {
        length = 3, value = b0 & 0x0F, minimum = 0x800;
    } else if ((b0 & 0xF8) == 0xF0) {
        length = 4, value = b0 & 0x07, minimum = 0x10000;
    } else {
        return std::nullopt;
    }
    if (bytes.size() < length) return std::nullopt;
    for (std::size_t i = 1; i < length; ++i) {
        const auto b = static_cast<unsigned char>(bytes[i]);
        if (!is_continuation(b)) return std::nullopt;
        value = (value << 6) | (b & 0x3F);
    }
    if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return std::nullopt;
    return Utf8Step{value, length};
}

bool is_valid_utf8(std::string_view bytes) noexcept {
    // The texts checked here (string catalogues, names, keys) are nearly
    // all ASCII: a run of such bytes is passed over in this loop, and only
    // a lead byte of a longer sequence is decoded, instead of a call and an
    // optional a byte.
    const char* p = bytes.data();
    const char* const end = p + bytes.size();
    while (p != end) {
        if (static_cast<unsigned char>(*p) < 0x80) {
            ++p;
            continue;
        }
        const auto step = decode_utf8_step(std::string_view(p, static_cast<std::size_t>(end - p)));
        if (!step) return false;
        p += step->length;
    }
    return true;
}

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
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();
    std::size_t i = 0;
    while (i < n) {
        const unsigned char b = bytes[i];
        if (b < 0x80) {
            ++i;
            continue;
        }
        const std::size_t width = b >= 0xC2 && b <= 0xDF   ? 2
                                  : b >= 0xE0 && b <= 0xEF ? 3
                                  : b >= 0xF0 && b <= 0xF4 ? 4
                                                           : 0;
        const auto invalid = [&](std::size_t length) {
            return fmt::format("invalid utf-8 sequence of {} bytes from index {}", length, i);
        };
        const auto incomplete = [&] { return fmt::format("incomplete utf-8 byte sequence from index {}", i); };
        if (width == 0) return invalid(1);
        // The second byte's range depends on the lead byte (no overlong
        // forms, no surrogates, nothing above U+10FFFF): a second byte out
        // of its range makes the lead byte alone the bad sequence.
        for (std::size_t k = 1; k < width; ++k) {
            if (i + k >= n) return incomplete();
            const unsigned char c = bytes[i + k];
            bool ok = is_continuation(c);
            if (k == 1) {
                if (b == 0xE0) ok = c >= 0xA0 && c <= 0xBF;
                else if (b == 0xED) ok = c >= 0x80 && c <= 0x9F;
                else if (b == 0xF0) ok = c >= 0x90 && c <= 0xBF;
                else if (b == 0xF4) ok = c >= 0x80 && c <= 0x8F;
            }
            if (!ok) return invalid(k);
        }
        i += width;
    }
    return {};
}

bool is_diagnostic_printable(char32_t c) noexcept {
    const auto it = std::upper_bound(std::begin(kEscapedRanges), std::end(kEscapedRanges), c,
                                     [](char32_t value, const CodePointRange& r) { return value < r.first; });
    if (it == std::begin(kEscapedRanges)) return true;
    return c > std::prev(it)->last;
}

}  // namespace corvesta
