#include "core/artifact/text_forms.hpp"

#include "core/foundations/os_error.hpp"

#include <cstring>

#include <fmt/format.h>

#include "core/foundations/utf8.hpp"

namespace corvesta::artifact::text_forms {
std::string lossy_utf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    // Each ill-formed sequence's maximal subpart becomes one U+FFFD (Unicode,
    // "U+FFFD substitution of maximal subparts").
    while (const auto fault = first_utf8_fault(bytes)) {
        out.append(bytes.substr(0, fault->offset));
        out += "\xEF\xBF\xBD";
        bytes.remove_prefix(fault->offset + fault->length);
    }
    out.append(bytes);
    return out;
}

std::string system_error_text(int error_number) { return os_error_text(error_number); }

}  // namespace corvesta::artifact::text_forms
