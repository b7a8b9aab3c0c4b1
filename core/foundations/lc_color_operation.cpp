#include "core/foundations/lc_color_operation.hpp"

#include <fmt/format.h>

namespace corvesta {

Result<LcColorComponentOperation> decode_lc_color_component_operation(std::uint8_t byte) {
    if (byte > static_cast<std::uint8_t>(LcColorComponentOperation::Close))
        return fail(CorvestaErrorKind::InvalidArgument,
                    fmt::format("unsupported LC color component operation {}", byte));
    return static_cast<LcColorComponentOperation>(byte);
}

Result<LcSourceSeedOperation> decode_lc_source_seed_operation(std::uint8_t byte) {
    if (byte > static_cast<std::uint8_t>(LcSourceSeedOperation::Singleton))
        return fail(CorvestaErrorKind::InvalidArgument, fmt::format("unsupported LC source seed operation {}", byte));
    return static_cast<LcSourceSeedOperation>(byte);
}

}  // namespace corvesta
