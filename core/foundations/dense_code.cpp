/*
 * Builds the refusal message out of line, so the header's templates need no fmt include.
 */
#include "core/foundations/dense_code.hpp"

#include <fmt/format.h>

namespace corvesta {

CorvestaError unsupported_code_error(std::string_view what, std::uint64_t code) {
    return CorvestaError(CorvestaErrorKind::InvalidArgument, fmt::format("unsupported {} {}", what, code));
}

}  // namespace corvesta
