// Readers of the length-prefixed texts and header words of little-endian
// binary payloads (the recurrence process binding).
//
// A length-prefixed text field is stored as
//
//     offset 0  u32 LE  byte count n (0 is refused)
//     offset 4  n bytes UTF-8, no terminator
//
// and the next field follows at offset 4 + n, without padding.  The caller
// owns the cursor (a u64 byte offset into the buffer) and passes it by
// reference; the readers never read outside the buffer, check every offset
// in a form that cannot overflow, and report failures as Artifact errors
// whose messages name the field.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/foundations/error.hpp"

namespace corvesta {

class ByteCursor;

// The header words of a process binding start at this byte offset, one u32
// per index.
inline constexpr std::uint64_t kProcessBindingHeaderWordsOffset = 44;

// Reads one field at `cursor`.  Failures ("{} range overflows", "truncated {}",
// "{} is empty", "{} is not UTF-8", with the field name) that happen before
// the length prefix is read leave the cursor unchanged; later ones leave it
// just after the prefix.  On success the cursor is moved past the text.
[[nodiscard]] Result<std::string> read_length_prefixed_string(std::span<const std::uint8_t> buffer,
                                                              std::uint64_t& cursor, std::string_view field_name);

// The same field at a cursor's position, with the same refusals (a cursor
// never stands past its bytes, so no offset can overflow); the cursor moves
// as the offset above does.
[[nodiscard]] Result<std::string> read_length_prefixed_string(ByteCursor& cursor, std::string_view field_name);

// Reads end - start consecutive fields named "executor CPU feature" (the
// indices only count; an empty or reversed range reads nothing).
[[nodiscard]] Result<std::vector<std::string>> read_executor_cpu_features(std::span<const std::uint8_t> buffer,
                                                                          std::uint64_t& cursor, std::uint32_t start,
                                                                          std::uint32_t end);

// The u32 LE words at byte offsets 44 + 4k for k in [first, last), in index
// order; any word beyond the buffer fails with "truncated recurrence process
// binding".
[[nodiscard]] Result<std::vector<std::uint32_t>> read_process_binding_header_words(std::span<const std::uint8_t> buffer,
                                                                                   std::uint64_t first,
                                                                                   std::uint64_t last);

}  // namespace corvesta
