// The text of an operating-system error as every message shows it:
// "<strerror text> (os error N)".
#pragma once

#include <string>

namespace corvesta {

[[nodiscard]] std::string os_error_text(int error_number);

}  // namespace corvesta
