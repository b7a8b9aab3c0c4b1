#include "core/foundations/os_error.hpp"

#include <cstring>

#include <fmt/format.h>

namespace corvesta {

std::string os_error_text(int error_number) {
    char buffer[256];
    // The GNU strerror_r returns the text, possibly a static one not in the buffer.
    const char* text = ::strerror_r(error_number, buffer, sizeof buffer);
    return fmt::format("{} (os error {})", text, error_number);
}

}  // namespace corvesta
