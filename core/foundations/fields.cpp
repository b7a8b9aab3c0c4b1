/*
 * Decodes texts and 32-bit words from a byte buffer, checking offsets against the buffer's size
 * before reading there. The offset-based text reader sets up a ByteCursor at the caller's offset,
 * lets the cursor-based reader do the decoding and copies the resulting position back. The feature
 * reader calls it repeatedly, so the shared offset carries from one field to the next, while the
 * header words are read at computed offsets and move no caller's cursor.
 */
#include "core/foundations/fields.hpp"

#include <limits>

#include <fmt/format.h>

#include "core/foundations/byte_cursor.hpp"
#include "core/foundations/checked.hpp"
#include "core/foundations/utf8.hpp"

namespace corvesta {
namespace {

CorvestaError field_error(std::string_view pattern_prefix, std::string_view field, std::string_view pattern_suffix) {
    std::string message;
    message.reserve(pattern_prefix.size() + field.size() + pattern_suffix.size());
    message.append(pattern_prefix).append(field).append(pattern_suffix);
    return CorvestaError(CorvestaErrorKind::Artifact, std::move(message));
}
CorvestaError range_overflows(std::string_view field) { return field_error("", field, " range overflows"); }
CorvestaError truncated(std::string_view field) { return field_error("truncated ", field, ""); }

// The bytes [offset, offset + length) of the buffer, known to lie inside it.
std::span<const std::uint8_t> inside(std::span<const std::uint8_t> buffer, std::uint64_t offset, std::uint64_t length) {
    return buffer.subspan(static_cast<std::size_t>(offset), static_cast<std::size_t>(length));
}

}  // namespace

Result<std::string> read_length_prefixed_string(std::span<const std::uint8_t> buffer, std::uint64_t& cursor,
                                                std::string_view field_name) {
    const std::uint64_t start = cursor;
    // A start of 2^64 - 2 would wrap to 2 and pass the size test below, hence the checked sum.
    const auto prefix_end = checked_add<std::uint64_t>(start, 4);
    if (!prefix_end) return fail(range_overflows(field_name));
    if (*prefix_end > buffer.size()) return fail(truncated(field_name));
    ByteCursor c(buffer, field_name);
    CORVESTA_TRY(c.seek(static_cast<std::size_t>(start)));
    auto text = read_length_prefixed_string(c, field_name);
    // The result is not unwrapped before this line, so a failed read also moves the caller's
    // offset to where the cursor stopped.
    cursor = c.position();
    return text;
}

Result<std::string> read_length_prefixed_string(ByteCursor& c, std::string_view field_name) {
    if (c.remaining() < 4) return fail(truncated(field_name));
    const std::uint32_t length = CORVESTA_TRY(c.read_u32_le());
    if (length == 0) return fail(field_error("", field_name, " is empty"));
    if (c.remaining() < length) return fail(truncated(field_name));
    const std::size_t after_prefix = c.position();
    const auto bytes = CORVESTA_TRY(c.read_bytes(length));
    const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    if (!is_valid_utf8(text)) {
        // read_bytes has already passed the text; going back to its start leaves the cursor where
        // the empty and truncated cases after the prefix leave it.
        CORVESTA_TRY(c.seek(after_prefix));
        return fail(field_error("", field_name, " is not UTF-8"));
    }
    return std::string(text);
}

Result<std::vector<std::string>> read_executor_cpu_features(std::span<const std::uint8_t> buffer, std::uint64_t& cursor,
                                                            std::uint32_t start, std::uint32_t end) {
    std::vector<std::string> features;
    // A range of 3 to 5 reads two fields. If the second fails, the first is dropped but the cursor
    // stays beyond it.
    for (std::uint32_t index = start; index < end; ++index)
        features.push_back(CORVESTA_TRY(read_length_prefixed_string(buffer, cursor, "executor CPU feature")));
    return features;
}

Result<std::vector<std::uint32_t>> read_process_binding_header_words(std::span<const std::uint8_t> buffer,
                                                                     std::uint64_t first, std::uint64_t last) {
    const std::uint64_t size = buffer.size();
    std::vector<std::uint32_t> words;
    for (std::uint64_t k = first; k < last; ++k) {
        // 44 + 4k + 4 <= size, computed so that nothing wraps: a wrap is truncation.
        const auto word_offset = checked_mul_add<std::uint64_t>(k, 4, kProcessBindingHeaderWordsOffset);
        const auto word_end = word_offset ? checked_add<std::uint64_t>(*word_offset, 4) : std::nullopt;
        // For k = 2 the word spans bytes 52 to 55, so a buffer of 55 bytes is refused and one of
        // 56 accepted.
        if (!word_end || *word_end > size) return fail_artifact("truncated recurrence process binding");
        ByteCursor word(inside(buffer, *word_offset, 4), "recurrence process binding");
        words.push_back(CORVESTA_TRY(word.read_u32_le()));
    }
    return words;
}

}  // namespace corvesta
