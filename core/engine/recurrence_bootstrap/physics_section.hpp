// The physics section of a bootstrap image: one process's physics with every
// member, the free-form extensions included.
//
//   offset 0  8  magic "QELRPHM1"    8  2  version (1)    10  2  flags (0)
//         12  4  body length        16 ..  body
//
// The body is the physics record in the compact record encoding; its
// `extensions` member is an object body of compact JSON nodes (one tag byte,
// 0 null, 1 bool, 2 unsigned, 3 signed (zig-zag), 4 float (its bit pattern as
// a varint), 5 string, 6 array, 7 object with keys strictly ascending by
// bytes).  A reader bounds the nesting (128), every count and length and the
// number of nodes by the section's body length, so a crafted section cannot
// make it reserve more than the bytes it holds.  The section has no digest of
// its own: the image body's digest covers it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "core/foundations/compact_encoding.hpp"
#include "core/foundations/error.hpp"
#include "core/json/value.hpp"
#include "core/physics/records.hpp"

namespace corvesta::recurrence_bootstrap {

inline constexpr std::string_view kPhysicsSectionMagic = "QELRPHM1";
inline constexpr std::string_view kPhysicsSectionFormat = "pyvorantel-recurrence-bootstrap-physics-v1";
inline constexpr std::size_t kPhysicsSectionHeaderLength = 16;
inline constexpr std::size_t kCompactJsonDepthLimit = 128;

struct CompactJsonDecodeContext {
    std::size_t depth = 0;
    std::uint64_t payload_length = 0;
    std::uint64_t node_budget = 0;
    // Elements that the open arrays and objects have announced and not yet
    // begun: each needs a byte of its own after the current position, so a
    // nested count may claim only the bytes left beyond them.  Without it,
    // every level of a deep tree could reserve room for the whole payload.
    std::uint64_t owed = 0;
};

// Compact JSON of one value; the value must already be finite, sorted and
// within the depth limit (compact_json_from_extension makes it so).
[[nodiscard]] std::size_t compact_json_encoded_size(const json::Value& value);
void encode_compact_json_value(const json::Value& value, std::vector<std::uint8_t>& output);
[[nodiscard]] CompactDecodeResult<json::Value> decode_compact_json_value(CompactRecordReader& reader,
                                                                         CompactJsonDecodeContext& context);

// An extension value in the form the section stores: objects sorted by key
// bytes (of a key given twice, the last value, as a lookup sees it), numbers
// finite, nesting at most 128 below `depth`.  Artifact errors.
[[nodiscard]] Result<json::Value> compact_json_from_extension(const json::Value& value, std::size_t depth = 0);

// The whole section, header and body.
[[nodiscard]] Result<std::vector<std::uint8_t>> encode_bootstrap_physics_section(
    const physics::ProcessPhysics& physics);

// Header checks, the record with no byte left over, the extensions back into
// JSON values, and the physics validation.
[[nodiscard]] Result<physics::ProcessPhysics> decode_bootstrap_physics_section(std::span<const std::uint8_t> section);

}  // namespace corvesta::recurrence_bootstrap
