#include "core/foundations/byte_cursor.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace corvesta {
namespace {

TEST(ByteCursor, ReadsLittleEndianAndRefusesShortReads) {
    const std::array<std::uint8_t, 11> bytes{0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0a, 0x0b};
    ByteCursor c(bytes, "header");
    EXPECT_EQ(c.read_u16_le().value(), 0x0201);
    EXPECT_EQ(c.read_u64_le().value(), 0x0a09080706050403ull);
    const auto short_read = c.read_u32_le();
    ASSERT_FALSE(short_read);
    EXPECT_EQ(short_read.error().kind, CorvestaErrorKind::Integrity);
    EXPECT_EQ(short_read.error().message, "truncated header at byte 10: need 4, have 1");
    EXPECT_EQ(c.position(), 10u);  // a failed read does not move the cursor
    EXPECT_EQ(c.read_u8().value(), 0x0b);
    EXPECT_TRUE(c.at_end());
    EXPECT_FALSE(c.read_bytes(static_cast<std::size_t>(-1)));
    EXPECT_FALSE(c.seek(12));
    EXPECT_TRUE(c.seek(11));
}

// Making a cursor cannot fail: it borrows the caller's name instead of
// copying it (a copy could throw inside a noexcept constructor), and a
// temporary name, which would dangle, is refused at compile time.
TEST(ByteCursor, BorrowsItsName) {
    static_assert(std::is_nothrow_constructible_v<ByteCursor, std::span<const std::uint8_t>, std::string_view>);
    static_assert(!std::is_constructible_v<ByteCursor, std::span<const std::uint8_t>, std::string>);
    const std::string name(64, 'n');  // beyond any small-string buffer
    const ByteCursor c(std::span<const std::uint8_t>{}, name);
    EXPECT_EQ(c.what().data(), name.data());
    const auto refused = c.require(1);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "truncated " + name + " at byte 0: need 1, have 0");
}

using Bytes = std::vector<std::uint8_t>;

// The varint rule read the slow way, one byte at a time: what a field of
// `width` bits holds at the start of `bytes`, and how many bytes it takes,
// or the fault's text.
struct VarintOutcome {
    std::optional<unsigned __int128> value;
    std::size_t length = 0;
    std::string fault;
};

VarintOutcome naive_varint(const Bytes& bytes, unsigned width, std::size_t at) {
    const auto truncated = [&](std::size_t need) {
        return VarintOutcome{std::nullopt, 0,
                             fmt::format("truncated record at byte {}: need {}, have {}", at, need, bytes.size())};
    };
    if (bytes.empty()) return truncated(1);
    const unsigned marker = bytes[0];
    if (marker <= 250) return {marker, 1, ""};
    std::size_t body = 0;
    if (marker == 251) body = 2;
    if (marker == 252) body = 4;
    if (marker == 253) body = 8;
    if (marker == 254) body = 16;
    if (body == 0 || 8 * body > width)
        return {std::nullopt, 0, fmt::format("invalid integer: expected u{}, found marker byte {}", width, marker)};
    if (bytes.size() < 1 + body) return truncated(1 + body);
    unsigned __int128 value = 0;
    for (std::size_t i = body; i > 0; --i) value = value * 256 + bytes[i];
    return {value, 1 + body, ""};
}

template <class T>
void expect_varint_matches(const Bytes& field, std::size_t at) {
    constexpr unsigned width = 8 * sizeof(T);
    SCOPED_TRACE(fmt::format("u{} over {:02x}", width, fmt::join(field, " ")));
    const VarintOutcome want = naive_varint(field, width, at);
    // The field after `at` bytes that are not its own.
    Bytes span(at, 0x00);
    span.insert(span.end(), field.begin(), field.end());

    ByteCursor read(span, "record");
    ASSERT_TRUE(read.skip(at));
    const Result<T> got = read.read_varint<T>();
    if (want.value) {
        ASSERT_TRUE(got) << got.error().message;
        EXPECT_TRUE(*got == static_cast<T>(*want.value));
        EXPECT_EQ(read.position(), at + want.length);
    } else {
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().kind, CorvestaErrorKind::Integrity);
        EXPECT_EQ(got.error().message, want.fault);
        EXPECT_EQ(read.position(), at);  // a refused varint leaves the cursor where it was
    }

    // The inline road takes exactly the accepted forms of at most 64 bits.
    ByteCursor take(span, "record");
    ASSERT_TRUE(take.skip(at));
    std::uint64_t taken = 0;
    const bool whole = want.value && want.length <= 9;
    EXPECT_EQ(take.take_varint(width, taken), whole);
    EXPECT_EQ(take.position(), whole ? at + want.length : at);
    if (whole) {
        EXPECT_TRUE(taken == *want.value);
    }
}

// Every form at every width: the shortest, the over-long (a small value in a
// wide form, accepted), markers wider than the field and the marker 255
// (refused), and each form cut short at every length.
TEST(ByteCursor, VarintsAgreeWithTheRuleByteByByte) {
    std::vector<Bytes> fields = {
        {},
        {0x00},
        {0xFA},
        {0xFA, 0x07},  // what follows a field is not read
        {0xFB, 0xFB, 0x00},
        {0xFB, 0xFF, 0xFF},
        {0xFB, 0x05, 0x00},
        {0xFC, 0x00, 0x00, 0x01, 0x00},
        {0xFC, 0xFF, 0xFF, 0xFF, 0xFF},
        {0xFC, 0x2A, 0x00, 0x00, 0x00},
        {0xFD, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00},
        {0xFD, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF},
        {0xFD, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00},
        {0xFF},
        {0xFF, 0x00, 0x00},
    };
    Bytes u128(17, 0x00);
    u128[0] = 0xFE;
    u128[1] = 0x01;
    u128[16] = 0x80;
    fields.push_back(u128);
    Bytes small_u128(17, 0x00);  // 3 in the widest form
    small_u128[0] = 0xFE;
    small_u128[1] = 0x03;
    fields.push_back(small_u128);
    // Each multi-byte form cut short after its marker.
    for (const Bytes& whole : std::vector<Bytes>(fields))
        if (whole.size() > 1 && whole[0] >= 0xFB && whole[0] <= 0xFE)
            for (std::size_t n = 1; n < whole.size(); ++n) fields.emplace_back(whole.begin(), whole.begin() + n);
    for (const Bytes& field : fields)
        for (const std::size_t at : {std::size_t{0}, std::size_t{3}}) {
            expect_varint_matches<std::uint16_t>(field, at);
            expect_varint_matches<std::uint32_t>(field, at);
            expect_varint_matches<std::uint64_t>(field, at);
            expect_varint_matches<unsigned __int128>(field, at);
        }
}

}  // namespace
}  // namespace corvesta
