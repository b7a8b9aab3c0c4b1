// The digest-form check that readers of manifests and catalogues run on a
// digest text before they trust it. Apart from digest.hpp, which the hashing
// code includes without needing the error type.
#pragma once

#include <string_view>

#include "core/foundations/error.hpp"

namespace corvesta {

// 64 characters from "0123456789abcdef" (is_lower_hex_sha256), else Artifact
// "{label} must be a lowercase SHA-256 digest" (the text itself is never
// quoted: it may be any bytes of a file).
[[nodiscard]] Status check_lower_hex_sha256(std::string_view text, std::string_view label);

}  // namespace corvesta
