#include "core/artifact/text_forms.hpp"

#include "core/foundations/os_error.hpp"

#include <cstring>

#include <fmt/format.h>

#include "core/foundations/utf8.hpp"

namespace corvesta::artifact::text_forms {
namespace {

// The length of the maximal subpart of an ill-formed sequence at the start
// of `bytes` (at least 1): the lead byte and the continuation bytes that
// could still have completed it (Unicode, "U+FFFD substitution of maximal
// subparts").
std::size_t maximal_subpart(std::string_view bytes) noexcept {
    const auto b0 = static_cast<std::uint8_t>(bytes[0]);
    std::size_t need = 0;
    std::uint8_t lo = 0x80, hi = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        need = 1;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        need = 2;
        if (b0 == 0xE0) lo = 0xA0;
        if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        need = 3;
        if (b0 == 0xF0) lo = 0x90;
        if (b0 == 0xF4) hi = 0x8F;
    } else {
        return 1;
    }
    std::size_t length = 1;
    for (std::size_t i = 1; i <= need && i < bytes.size(); ++i) {
        const auto b = static_cast<std::uint8_t>(bytes[i]);
        if (b < (i == 1 ? lo : 0x80) || b > (i == 1 ? hi : 0xBF)) break;
        ++length;
    }
    return length;
}

}  // namespace

std::string lossy_utf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    while (!bytes.empty()) {
        if (const auto step = decode_utf8_step(bytes)) {
            out.append(bytes.substr(0, step->length));
            bytes.remove_prefix(step->length);
        } else {
            out += "\xEF\xBF\xBD";
            bytes.remove_prefix(maximal_subpart(bytes));
        }
    }
    return out;
}

std::string system_error_text(int error_number) { return os_error_text(error_number); }

}  // namespace corvesta::artifact::text_forms
