/*
 * Checks the readers that take fields out of a binary payload: texts stored as a four-byte
 * little-endian length followed by UTF-8 bytes, and runs of 32-bit words in a header. The text
 * readers share a cursor that the caller owns and that moves forward with each read, so
 * consecutive calls walk the payload. Tables fix the exact message and the cursor's place after
 * each kind of failure. A last test feeds randomly damaged payloads to both readers.
 */
#include "core/foundations/fields.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace corvesta {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Encodes a text the way the reader expects it: field("fma") is 03 00 00 00 followed by the three
// letters. The length counts bytes, not characters.
Bytes field(std::string_view text) {
    const auto n = static_cast<std::uint32_t>(text.size());
    Bytes out;
    for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<std::uint8_t>(n >> shift));
    for (const char c : text) out.push_back(static_cast<std::uint8_t>(c));
    return out;
}

// The first text takes 4 + 2 bytes and the second 4 + 1, so the second read starts at 6 and the
// cursor ends at 11, the buffer's size.
TEST(LengthPrefixedFields, ReadsConsecutiveTexts) {
    const Bytes buffer{0x02, 0, 0, 0, 'a', 'b', 0x01, 0, 0, 0, 'c'};
    std::uint64_t cursor = 0;
    EXPECT_EQ(read_length_prefixed_string(buffer, cursor, "JIT source path").value(), "ab");
    EXPECT_EQ(read_length_prefixed_string(buffer, cursor, "JIT source ABI").value(), "c");
    EXPECT_EQ(cursor, 11u);
}

// Shows how far a failed read moves the cursor. If the prefix itself cannot be read, the cursor
// stays where it was; once the prefix is read, the cursor stands just after it, at 4, whether the
// text is then missing, empty or malformed.
TEST(LengthPrefixedFields, Failures) {
    struct Case {
        const char* label;
        Bytes buffer;
        std::uint64_t cursor;
        const char* name;
        const char* message;
        std::uint64_t cursor_after;
    };
    // The malformed texts are a byte that UTF-8 never uses, "/" spelt in two bytes instead of one,
    // and the surrogate U+D800. The case near the maximum is an overflow, not a truncation,
    // because 2^64 - 4 plus the four prefix bytes no longer fits in 64 bits.
    const Case cases[] = {
        {"zero length", {0, 0, 0, 0, 'x'}, 0, "executor CPU feature", "executor CPU feature is empty", 4},
        {"prefix ends the buffer", {1, 0, 0, 0}, 0, "native library path", "truncated native library path", 4},
        {"prefix starts three bytes before the end",
         {'x', 1, 0, 0},
         1,
         "native entry point",
         "truncated native entry point",
         1},
        {"cursor beyond the buffer", {1, 0, 0, 0, 'a'}, 9, "JIT source ABI", "truncated JIT source ABI", 9},
        {"cursor near u64 max",
         {1, 0, 0, 0, 'a'},
         0xFFFF'FFFF'FFFF'FFFCull,
         "intrinsic runtime template",
         "intrinsic runtime template range overflows",
         0xFFFF'FFFF'FFFF'FFFCull},
        {"length u32 max, short buffer",
         {0xFF, 0xFF, 0xFF, 0xFF, 'a', 'b'},
         0,
         "JIT source path",
         "truncated JIT source path",
         4},
        {"not UTF-8", {1, 0, 0, 0, 0xFF}, 0, "JIT source path", "JIT source path is not UTF-8", 4},
        {"overlong encoding", {2, 0, 0, 0, 0xC0, 0xAF}, 0, "JIT source path", "JIT source path is not UTF-8", 4},
        {"encoded surrogate", {3, 0, 0, 0, 0xED, 0xA0, 0x80}, 0, "JIT source path", "JIT source path is not UTF-8", 4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        std::uint64_t cursor = c.cursor;
        const auto r = read_length_prefixed_string(c.buffer, cursor, c.name);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().kind, CorvestaErrorKind::Artifact);
        EXPECT_EQ(r.error().message, c.message);
        EXPECT_EQ(cursor, c.cursor_after);
    }
    // Any cursor above 2^64 - 5 overflows whatever the buffer.
    std::uint64_t cursor = 0xFFFF'FFFF'FFFF'FFFBull;
    EXPECT_EQ(read_length_prefixed_string({}, cursor, "x").error().message, "truncated x");
    // The failed read left the cursor at 2^64 - 5, where cursor + 4 is still the largest 64-bit
    // value. One step further the sum wraps, which changes the message.
    ++cursor;
    EXPECT_EQ(read_length_prefixed_string({}, cursor, "x").error().message, "x range overflows");
}

// The two numbers are a half-open range and only their difference counts here: 3 to 5 reads two
// texts, starting at the cursor and not at the third text.
TEST(LengthPrefixedFields, ExecutorCpuFeatures) {
    Bytes buffer = field("avx2");
    const Bytes second = field("fma");
    buffer.insert(buffer.end(), second.begin(), second.end());
    std::uint64_t cursor = 0;
    const auto features = read_executor_cpu_features(buffer, cursor, 3, 5);
    ASSERT_TRUE(features.has_value());
    EXPECT_EQ(*features, (std::vector<std::string>{"avx2", "fma"}));
    EXPECT_EQ(cursor, buffer.size());

    // An empty range reads nothing, so a cursor in the middle of a field is neither checked nor
    // moved.
    std::uint64_t untouched = 2;
    EXPECT_TRUE(read_executor_cpu_features(buffer, untouched, 5, 5).value().empty());
    EXPECT_EQ(untouched, 2u);

    // Asks for three texts where two are stored. The third read starts at the buffer's end, and
    // its failure makes the whole call fail instead of returning the two texts already read.
    cursor = 0;
    const auto third = read_executor_cpu_features(buffer, cursor, 0, 3);
    ASSERT_FALSE(third.has_value());
    EXPECT_EQ(third.error().message, "truncated executor CPU feature");
}

// The words start at byte 44, so eleven of them end at 44 + 4 * 11 = 88. The huge index at the end
// has to be caught before multiplying: four times 0x4000000000000001 wraps to 4, which would pass
// for an offset inside the buffer.
TEST(LengthPrefixedFields, ProcessBindingHeaderWords) {
    Bytes buffer(88, 0);
    for (std::uint32_t k = 0; k < 11; ++k) buffer[44 + 4 * k] = static_cast<std::uint8_t>(k + 1);
    // Sets the highest byte of the last word, which already holds 11 in its lowest. The expected
    // 0x8000000B confirms both the byte order and that the top bit is not taken as a sign.
    buffer[44 + 4 * 10 + 3] = 0x80;
    const auto words = read_process_binding_header_words(buffer, 0, 11);
    ASSERT_TRUE(words.has_value());
    ASSERT_EQ(words->size(), 11u);
    EXPECT_EQ((*words)[0], 1u);
    EXPECT_EQ((*words)[10], 0x8000000Bu);

    // One byte short: the last word needs bytes 84 to 87, and the final index here is 86.
    const Bytes short_buffer(87, 0);
    const auto truncated = read_process_binding_header_words(short_buffer, 0, 11);
    ASSERT_FALSE(truncated.has_value());
    EXPECT_EQ(truncated.error().kind, CorvestaErrorKind::Artifact);
    EXPECT_EQ(truncated.error().message, "truncated recurrence process binding");
    EXPECT_TRUE(read_process_binding_header_words(short_buffer, 4, 4).value().empty());
    // An index whose offset would wrap counts as truncation.
    EXPECT_EQ(
        read_process_binding_header_words(buffer, 0x4000'0000'0000'0000ull, 0x4000'0000'0000'0001ull).error().message,
        "truncated recurrence process binding");
}

// Mutated payloads: every read either succeeds inside the buffer or fails
// with one of the reader's messages, and the cursor never leaves the buffer.
TEST(LengthPrefixedFields, MutatedPayloads) {
    // The fixed seed, used through plain remainders and no distribution object, gives the same
    // payloads on every run, so a failing round can be repeated.
    std::mt19937_64 rng(0x5eed'0201);
    Bytes base = field("avx512f");
    for (const char* text : {"fma", "\xce\xbc-op", "x"}) {
        const Bytes f = field(text);
        base.insert(base.end(), f.begin(), f.end());
    }
    for (int round = 0; round < 5000; ++round) {
        Bytes buffer = base;
        // One to four single-bit flips. They can hit a length as well as a text, producing lengths
        // far too large, zero lengths and broken UTF-8.
        const auto flips = 1 + rng() % 4;
        for (std::uint64_t i = 0; i < flips; ++i)
            buffer[rng() % buffer.size()] ^= static_cast<std::uint8_t>(1u << (rng() % 8));
        // Cuts the payload to a length from zero up to its full size; the + 1 keeps the uncut
        // payload possible.
        buffer.resize(rng() % (buffer.size() + 1));
        std::uint64_t cursor = 0;
        const auto features = read_executor_cpu_features(buffer, cursor, 0, 4);
        ASSERT_LE(cursor, buffer.size());
        if (!features) {
            const std::string& m = features.error().message;
            ASSERT_EQ(features.error().kind, CorvestaErrorKind::Artifact);
            // Range overflow is not among the accepted messages: the cursor starts at 0 and a
            // length has 32 bits, so no sum comes near 2^64.
            ASSERT_TRUE(m == "truncated executor CPU feature" || m == "executor CPU feature is empty" ||
                        m == "executor CPU feature is not UTF-8")
                << m;
        }
        const std::uint64_t first = rng() % 8, last = rng() % 16;
        const auto words = read_process_binding_header_words(buffer, first, last);
        // Works out the expected result independently of the reader. A range with last at or below
        // first, such as 5 to 3, succeeds with no words whatever the buffer's size.
        const bool fits = last <= first || 44 + 4 * last <= buffer.size();
        ASSERT_EQ(words.has_value(), fits);
        if (words) {
            ASSERT_EQ(words->size(), last > first ? last - first : 0);
        }
    }
}

}  // namespace
}  // namespace corvesta
