// The compact record encoding: the byte forms as read and as written.
#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "core/foundations/compact_encoding.hpp"

namespace corvesta {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Values up to 250 are their own single byte. Above that a marker comes first and the value
// follows low byte first: two bytes after 0xFB, four after 0xFC, eight after 0xFD. So 0xFB 0xFB
// 0x00 is the marker and then 0x00FB, which is 251.
TEST(CompactRecordReader, VarintForms) {
    struct Case {
        Bytes bytes;
        std::uint64_t value;
    };
    const std::vector<Case> cases = {
        {{0x00}, 0},
        {{0xFA}, 250},
        {{0xFB, 0xFB, 0x00}, 251},
        {{0xFB, 0xFF, 0xFF}, 65535},
        {{0xFC, 0x00, 0x00, 0x01, 0x00}, 65536},
        {{0xFD, 0, 0, 0, 0, 1, 0, 0, 0}, 1ull << 32},
        {{0xFB, 0x05, 0x00}, 5},  // a longer form than needed is accepted
    };
    for (const auto& c : cases) {
        CompactRecordReader r(c.bytes);
        const auto v = r.u64();
        ASSERT_TRUE(v) << v.error();
        EXPECT_EQ(*v, c.value);
        // Nothing left over shows that the marker and its whole body were consumed, which the
        // value alone would not prove.
        EXPECT_EQ(r.remaining(), 0u);
    }
    // The encoded value is 1 and would fit in 16 bits; the read fails because the marker announces
    // a wider form than the field takes, whatever the value is.
    const Bytes wide = {0xFC, 1, 0, 0, 0};
    CompactRecordReader u16(wide);
    EXPECT_EQ(u16.u16().error(), "invalid integer: expected u16, found marker byte 252");
    const Bytes never = {0xFF};
    CompactRecordReader u64(never);
    EXPECT_EQ(u64.u64().error(), "invalid integer: expected u64, found marker byte 255");
}

TEST(CompactRecordReader, ZigZagBooleansOptionsAndCounts) {
    // Unsigned codes alternate in sign: an even n stands for n/2 and an odd n for -(n+1)/2. Code 1
    // gives -1, code 2 gives 1, and 0xFFFFFFFF gives -2147483648, the lowest value of the type.
    const Bytes zz = {0x01, 0x02, 0xFC, 0xFF, 0xFF, 0xFF, 0xFF};
    CompactRecordReader r(zz);
    EXPECT_EQ(*r.i32(), -1);
    EXPECT_EQ(*r.i32(), 1);
    EXPECT_EQ(*r.i32(), -2147483648);
    const Bytes flags = {0x02};
    CompactRecordReader b(flags);
    EXPECT_EQ(b.boolean().error(), "invalid boolean byte 2");
    // The same byte goes to a second reader, so both refusals start from an unread input. The type
    // name passed in appears in the message.
    CompactRecordReader o(flags);
    EXPECT_EQ(o.option_tag("Option<String>").error(), "unexpected variant of Option<String>: allowed 0 to 1, found 2");
    // The second argument is the number of variants, not the highest index: with 12 of them, 11 is
    // the last accepted and 12 the first refused.
    const Bytes role = {0x0C};
    CompactRecordReader v(role);
    EXPECT_EQ(v.variant("PayloadRole", 12).error(), "unexpected variant of PayloadRole: allowed 0 to 11, found 12");
    // A count the input cannot hold is refused before anything is reserved.
    const Bytes thousand = {0xFB, 0xE8, 0x03, 0x00};
    // 0xE8 0x03 is 0x03E8, a count of 1000, with one byte left after it. At one byte or more per
    // element, at least 999 are missing.
    CompactRecordReader c(thousand);
    EXPECT_EQ(c.count().error(), "truncated input: 999 more bytes needed");
    // The length of 2 is met, so only the content can fail: 0xC3 opens a two-byte sequence and
    // 0x28 is not a continuation byte.
    const Bytes text = {0x02, 0xC3, 0x28};
    CompactRecordReader s(text);
    EXPECT_EQ(s.string().error(), "invalid UTF-8 in a string");
    const Bytes empty = {0x00};
    CompactRecordReader e(empty);
    EXPECT_EQ(*e.string(), "");
}

// A short read names how many bytes are missing, counted from the field it
// was reading; a marker of a field wider than 64 bits is refused unread.
TEST(CompactRecordReader, ShortReadsAndBinary64) {
    enum class Read { U16, U32, U64, Binary64, String, Bytes };
    struct Case {
        const char* name;
        Read read;
        Bytes bytes;
        std::string error;
    };
    // Bytes already present are subtracted from the shortage: the u64 body has 3 of its 8 bytes
    // after the marker, so 5 are missing. The u128 row supplies all 17 bytes, so its refusal
    // cannot come from a short input.
    const std::vector<Case> cases = {
        {"nothing", Read::U64, {}, "truncated input: 1 more bytes needed"},
        {"u16 body", Read::U16, {0xFB, 0x01}, "truncated input: 1 more bytes needed"},
        {"u32 body", Read::U32, {0xFC, 0x00, 0x00}, "truncated input: 2 more bytes needed"},
        {"u64 body", Read::U64, {0xFD, 1, 2, 3}, "truncated input: 5 more bytes needed"},
        {"u128 marker", Read::U64, Bytes(17, 0xFE), "invalid integer: expected u64, found marker byte 254"},
        {"binary64", Read::Binary64, {1, 2, 3}, "truncated input: 5 more bytes needed"},
        {"string body", Read::String, {0x05, 'a'}, "truncated input: 4 more bytes needed"},
        {"byte string body", Read::Bytes, {0x03, 0xAA}, "truncated input: 2 more bytes needed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CompactRecordReader r(c.bytes);
        std::string error;
        switch (c.read) {
            case Read::U16: error = r.u16().error(); break;
            case Read::U32: error = r.u32().error(); break;
            case Read::U64: error = r.u64().error(); break;
            case Read::Binary64: error = r.binary64().error(); break;
            case Read::String: error = r.string().error(); break;
            case Read::Bytes: error = r.bytes().error(); break;
        }
        EXPECT_EQ(error, c.error);
    }
    // -0.75 is 0xBFE8000000000000, stored low byte first; a NaN keeps its payload.
    const Bytes doubles = {0, 0, 0, 0, 0, 0, 0xE8, 0xBF, 0x01, 0, 0, 0, 0, 0, 0xF8, 0x7F};
    // These doubles are fixed at eight bytes with no marker or length, so two reads use up the
    // sixteen bytes.
    CompactRecordReader r(doubles);
    EXPECT_EQ(*r.binary64(), -0.75);
    // Compared as bits because a NaN is unequal even to itself, and to catch a change in its
    // lowest payload bit.
    EXPECT_EQ(std::bit_cast<std::uint64_t>(*r.binary64()), 0x7FF8000000000001ull);
    EXPECT_EQ(r.remaining(), 0u);
    // The bytes after the length come back raw; 0xAB cannot start a UTF-8 character, so a string
    // read would refuse the same input.
    const Bytes raw = {0x02, 0xAB, 0xCD};
    CompactRecordReader b(raw);
    EXPECT_EQ(*b.bytes(), (Bytes{0xAB, 0xCD}));
}

// One-byte fields and those read through a marker or a length, one after
// another in one input: each read starts where the one before it ended,
// whichever form either took, and a refused byte is consumed as before.
TEST(CompactRecordReader, MixedFormsInOneInput) {
    // 2^127 + 1 after its marker, low byte first.
    Bytes wide(17, 0x00);
    wide[0] = 0xFE;
    wide[1] = 0x01;
    // The last of the sixteen body bytes is the highest, so its top bit is bit 15 * 8 + 7 = 127.
    wide[16] = 0x80;
    const std::vector<Bytes> fields = {
        {0xFA},                          // u32 250
        {0xFB, 0xFB, 0x00},              // u32 251
        {0x01},                          // boolean
        {0x03, 'a', 'b', 'c'},           // string
        wide,                            // u128
        {0x07},                          // u128 7
        {0x00},                          // option absent
        {0, 0, 0, 0, 0, 0, 0xF0, 0x3F},  // binary64 1.0
        {0x02},                          // boolean 2: refused
        {0xFC, 0x00, 0x00, 0x01, 0x00},  // u64 65536
    };
    Bytes input;
    for (const Bytes& f : fields) input.insert(input.end(), f.begin(), f.end());
    // The reads below must follow the order of the fields above, since the position carries over
    // from one to the next.
    CompactRecordReader r(input);
    EXPECT_EQ(*r.u32(), 250u);
    EXPECT_EQ(r.position(), 1u);
    EXPECT_EQ(*r.u32(), 251u);
    EXPECT_EQ(r.position(), 4u);
    EXPECT_TRUE(*r.boolean());
    EXPECT_EQ(*r.string(), "abc");
    // The boolean takes byte 4 and the string four more, its length and three letters, which ends
    // at 9.
    EXPECT_EQ(r.position(), 9u);
    EXPECT_TRUE(*r.u128() == ((static_cast<unsigned __int128>(1) << 127) | 1));
    EXPECT_EQ(r.position(), 26u);
    EXPECT_TRUE(*r.u128() == 7);
    EXPECT_FALSE(*r.option_tag("Option<f64>"));
    EXPECT_EQ(*r.binary64(), 1.0);
    EXPECT_EQ(r.position(), 36u);
    EXPECT_EQ(r.boolean().error(), "invalid boolean byte 2");
    // The refused byte moves the position from 36 to 37, so the next read starts on the 0xFC
    // marker and not on the bad byte again.
    EXPECT_EQ(r.position(), 37u);
    EXPECT_EQ(*r.u64(), 65536u);
    EXPECT_EQ(r.remaining(), 0u);
    // At the end of the input the missing byte is the marker or value byte itself, and the failed
    // read leaves the position at 42.
    EXPECT_EQ(r.u16().error(), "truncated input: 1 more bytes needed");
    EXPECT_EQ(r.position(), 42u);
}

// The cases sit on both sides of each change of form, such as 250 in one byte and 251 in three.
// The size function must agree with the bytes really written, and the reader must return the same
// value.
TEST(CompactRecordWriter, ShortestFormsAndTheirSizes) {
    struct Case {
        std::uint64_t value;
        Bytes bytes;
    };
    const std::vector<Case> cases = {
        {0, {0x00}},
        {250, {0xFA}},
        {251, {0xFB, 0xFB, 0x00}},
        {65535, {0xFB, 0xFF, 0xFF}},
        {65536, {0xFC, 0x00, 0x00, 0x01, 0x00}},
        {0xFFFFFFFFull, {0xFC, 0xFF, 0xFF, 0xFF, 0xFF}},
        {1ull << 32, {0xFD, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00}},
        {std::numeric_limits<std::uint64_t>::max(), {0xFD, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        Bytes out;
        CompactRecordWriter(out).varint(c.value);
        EXPECT_EQ(out, c.bytes);
        EXPECT_EQ(varint_size(c.value), c.bytes.size());
        CompactRecordReader r(out);
        EXPECT_EQ(*r.u64(), c.value);
        EXPECT_EQ(r.remaining(), 0u);
    }
}

// Signed values are mapped to unsigned ones before they are written: n becomes 2n when it is zero
// or more and -2n - 1 when negative. Small magnitudes of either sign therefore stay short, while
// 2147483647 becomes 0xFFFFFFFE and needs the four-byte form.
TEST(CompactRecordWriter, SignedStringsAndOptions) {
    struct Signed {
        std::int32_t value;
        Bytes bytes;
    };
    for (const Signed& c : std::vector<Signed>{{0, {0x00}},
                                               {-1, {0x01}},
                                               {1, {0x02}},
                                               {-2, {0x03}},
                                               {-2147483648, {0xFC, 0xFF, 0xFF, 0xFF, 0xFF}},
                                               {2147483647, {0xFC, 0xFE, 0xFF, 0xFF, 0xFF}}}) {
        SCOPED_TRACE(c.value);
        Bytes out;
        CompactRecordWriter(out).signed_varint(c.value);
        EXPECT_EQ(out, c.bytes);
        EXPECT_EQ(varint_size(zig_zag(c.value)), c.bytes.size());
        CompactRecordReader r(out);
        EXPECT_EQ(*r.i32(), c.value);
    }
    Bytes out;
    // One writer appends all the fields to the same vector, so the bytes checked below also show
    // that nothing is put between them.
    CompactRecordWriter w(out);
    w.string("");              // 00
    w.option_tag(false);       // 00
    w.option_tag(true);        // a present empty string: 01 00
    w.string("");
    w.boolean(true);
    // A length of 300 is past the one-byte limit, so it is written as 0xFB and then 0x012C low
    // byte first.
    const std::string long_text(300, 'x');
    w.string(long_text);
    const Bytes head = {0x00, 0x00, 0x01, 0x00, 0x01, 0xFB, 0x2C, 0x01};
    // This has to stop the test on a mismatch, because the slices below step 8 bytes into the
    // output and would run past the end of a shorter one.
    ASSERT_EQ(out.size(), head.size() + long_text.size());
    EXPECT_EQ(Bytes(out.begin(), out.begin() + 8), head);
    EXPECT_EQ(std::string(out.begin() + 8, out.end()), long_text);
    // The size covers the length prefix as well as the text: 3 + 300.
    EXPECT_EQ(string_size(long_text), 303u);
    // The bytes do not say what kind of field they hold: 0x00 is an empty string in one place and
    // an absent option in the next. Reading back works only in the order of writing.
    CompactRecordReader r(out);
    EXPECT_EQ(*r.string(), "");
    EXPECT_FALSE(*r.option_tag("Option<String>"));
    EXPECT_TRUE(*r.option_tag("Option<String>"));
    EXPECT_EQ(*r.string(), "");
    EXPECT_TRUE(*r.boolean());
    EXPECT_EQ(*r.string(), long_text);
    EXPECT_EQ(r.remaining(), 0u);
}

}  // namespace
}  // namespace corvesta
