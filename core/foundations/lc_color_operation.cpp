/*
 * Decodes stored bytes into LC operation codes; each call names its enum's last enumerator as the
 * upper bound, so one appended later must replace it here.
 */
#include "core/foundations/lc_color_operation.hpp"

#include "core/foundations/dense_code.hpp"

namespace corvesta {

Result<LcColorComponentOperation> decode_lc_color_component_operation(std::uint8_t byte) {
    return require_dense_code<LcColorComponentOperation::Close>(byte, "LC color component operation");
}

Result<LcSourceSeedOperation> decode_lc_source_seed_operation(std::uint8_t byte) {
    return require_dense_code<LcSourceSeedOperation::Singleton>(byte, "LC source seed operation");
}

}  // namespace corvesta
