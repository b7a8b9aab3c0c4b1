#include "core/foundations/byte_cursor.hpp"

#include <gtest/gtest.h>

#include <array>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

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

}  // namespace
}  // namespace corvesta
