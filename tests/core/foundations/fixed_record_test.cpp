// Fixed-width records from one description: stored bytes against hand-written
// little-endian bytes, the stored width, the digest order without reserved
// fields, and the reader's faults worded by the format that owns the cursor.
#include "core/foundations/counted_list.hpp"
#include "core/foundations/fixed_record.hpp"
#include "core/foundations/hashing_writer.hpp"
#include "tests/core/foundations/stored_bytes.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace corvesta {
namespace {

enum class Colour : std::uint16_t { Red = 0, Blue = 1 };

Result<Colour> decode_colour(std::uint16_t code) {
    if (code > 1) return fail_invalid_argument(fmt::format("colour must be 0 or 1, found {}", code));
    return static_cast<Colour>(code);
}

struct Row {
    std::uint32_t id = 0;
    Colour colour = Colour::Red;
    std::int32_t sign = 0;
    std::uint64_t start = 0;
    std::optional<std::uint32_t> parent;
    Sha256Digest proof{};
    std::vector<std::uint32_t> members;
};

}  // namespace

template <>
struct FixedRecord<Row> {
    static constexpr std::tuple fields{
        Le<&Row::id>{"row ID"},
        Coded<&Row::colour, decode_colour>{"row colour"},
        Reserved<std::uint16_t>{"row reserved"},
        Le<&Row::sign>{"row sign"},
        Le<&Row::start>{"row start"},
        Absent<&Row::parent>{"row parent"},
        Digest<&Row::proof>{"row proof"},
        Seq<&Row::members, LeValue<std::uint32_t>>{"row members"},
    };
    // The digest takes the start first.
    static constexpr std::array<std::size_t, 7> digest_order{4, 0, 1, 3, 5, 6, 7};
};

struct Pair {
    std::uint16_t a = 0;
    std::uint64_t b = 0;
};
template <>
struct FixedRecord<Pair> {
    static constexpr std::tuple fields{Le<&Pair::a>{"pair a"}, Reserved<std::uint16_t>{"pair pad"},
                                       Le<&Pair::b>{"pair b"}};
};
static_assert(record_width<Pair>() == 12);
static_assert(record_width<Row>() == 0);  // it holds a list

namespace {

CorvestaError widget_fault(std::string_view text) {
    return CorvestaError::invalid_argument(fmt::format("widget codec: {}", text));
}

using testing::hex;

Row sample_row() {
    Row r;
    r.id = 0x01020304;
    r.colour = Colour::Blue;
    r.sign = -2;
    r.start = 0x1122334455667788ull;
    r.parent = std::nullopt;
    r.proof.fill(0xab);
    r.members = {7, 0x80000000u};
    return r;
}

template <class R>
std::vector<std::uint8_t> stored(const R& r, bool digest = false) {
    return testing::stored_bytes(r, widget_fault, digest);
}

const std::string kProofHex = [] {
    std::string s;
    for (int i = 0; i < 32; ++i) s += "ab";
    return s;
}();

TEST(FixedRecord, StoresAndDigestsFieldsInTheirDeclaredOrders) {
    const Row r = sample_row();
    const std::string tail = "ffffffff" + kProofHex + "0200000000000000" + "07000000" + "00000080";
    EXPECT_EQ(hex(stored(r)),
              "04030201"
              "0100"
              "0000"
              "feffffff"
              "8877665544332211" +
                  tail);
    // Reserved fields are not digested; the start leads.
    EXPECT_EQ(hex(stored(r, true)),
              "8877665544332211"
              "04030201"
              "0100"
              "feffffff" +
                  tail);
    EXPECT_EQ(hex(stored(Pair{0x0102, 3})),
              "0201"
              "0000"
              "0300000000000000");
}

// The hashing writer takes the same calls as a payload: its digest is the
// SHA-256 of the tag, one 0 byte and the record's digest bytes.
TEST(FixedRecord, HashingWriterDigestsTheTaggedBytes) {
    const Row r = sample_row();
    HashingWriter h("widget-v1");
    ASSERT_TRUE(absorb_record(h, r));
    std::vector<std::uint8_t> expected{'w', 'i', 'd', 'g', 'e', 't', '-', 'v', '1', 0};
    const auto body = stored(r, true);
    expected.insert(expected.end(), body.begin(), body.end());
    EXPECT_EQ(h.finish_hash(), sha256(expected));
    // Past the writer's buffer the digest is still of the whole stream.
    HashingWriter long_stream("t");
    std::vector<std::uint8_t> whole{'t', 0};
    for (std::uint32_t i = 0; i < 200; ++i) {
        ASSERT_TRUE(long_stream.put(i));
        for (int k = 0; k < 4; ++k) whole.push_back(static_cast<std::uint8_t>(i >> (8 * k)));
    }
    const std::vector<std::uint8_t> block(300, 7);
    ASSERT_TRUE(long_stream.put_bytes(block));
    whole.insert(whole.end(), block.begin(), block.end());
    EXPECT_EQ(long_stream.finish_hash(), sha256(whole));
}

// What a writer absorbs before its fields, for each opening: the same
// fields after the tag and its 0 byte, after the tag alone, and after
// nothing; a counted text is its u64 length and then its bytes.
TEST(FixedRecord, HashingWriterOpenings) {
    const auto fields = [](HashingWriter& h) {
        h.put_le(std::uint32_t{0x01020304});
        h.put_counted_text("ab");
        h.put_text("c");
        const std::uint8_t raw[] = {9, 8};
        h.put_raw(raw);
    };
    const std::vector<std::uint8_t> body{4, 3, 2, 1, 2, 0, 0, 0, 0, 0, 0, 0, 'a', 'b', 'c', 9, 8};
    const auto after = [&](std::vector<std::uint8_t> opening) {
        opening.insert(opening.end(), body.begin(), body.end());
        return sha256(opening);
    };
    struct Case {
        const char* name;
        HashingWriter writer;
        std::vector<std::uint8_t> opening;
    };
    Case cases[] = {
        {"tag and zero", HashingWriter("t-v1"), {'t', '-', 'v', '1', 0}},
        {"tag alone", HashingWriter("t-v1", TagOpening::TagAlone), {'t', '-', 'v', '1'}},
        {"nothing", HashingWriter(), {}},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        fields(c.writer);
        EXPECT_EQ(c.writer.finish_hash(), after(c.opening));
    }
}

TEST(FixedRecord, ReadsBackWhatItStores) {
    Row r = sample_row();
    r.parent = 9;
    const auto bytes = stored(r);
    ByteCursor c(bytes, "widget", widget_fault);
    Row back;
    ASSERT_TRUE(read_record(c, back));
    EXPECT_TRUE(c.finish());
    EXPECT_EQ(back.id, r.id);
    EXPECT_EQ(back.colour, r.colour);
    EXPECT_EQ(back.sign, r.sign);
    EXPECT_EQ(back.start, r.start);
    EXPECT_EQ(back.parent, r.parent);
    EXPECT_EQ(back.proof, r.proof);
    EXPECT_EQ(back.members, r.members);
}

// Each fault names its field and reads in the format's own words; the
// decoder of a coded field keeps its own message.
TEST(FixedRecord, RefusesMalformedRowsInTheFormatsWords) {
    const auto good = stored(sample_row());
    struct Case {
        std::string_view name;
        std::size_t offset;  // byte to overwrite, or the length to cut to
        int value;           // -1: cut the payload at `offset`
        std::string message;
    };
    const Case cases[] = {
        {"short", 2, -1, "widget codec: truncated row ID at byte 0: need 4, have 2"},
        {"short later", 13, -1, "widget codec: truncated row start at byte 12: need 8, have 1"},
        {"colour", 4, 7, "colour must be 0 or 1, found 7"},
        {"reserved", 7, 1, "widget codec: row reserved must be zero, found 256"},
        {"zero proof", 24, -2, "widget codec: semantic digest must not be all zero"},
        {"list beyond u32", 63, 1, "widget codec: row members count exceeds the u32 ID domain"},
        {"list beyond bytes", 56, 3, "widget codec: row members count cannot fit in the remaining payload"},
        {"short count", 60, -1, "widget codec: truncated row members count at byte 56: need 8, have 4"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::uint8_t> bytes = good;
        if (c.value == -1) bytes.resize(c.offset);
        else if (c.value == -2)
            std::fill(bytes.begin() + static_cast<std::ptrdiff_t>(c.offset),
                      bytes.begin() + static_cast<std::ptrdiff_t>(c.offset) + 32, 0);
        else bytes[c.offset] = static_cast<std::uint8_t>(c.value);
        ByteCursor cursor(bytes, "widget", widget_fault);
        Row back;
        const Status s = read_record(cursor, back);
        ASSERT_FALSE(s);
        EXPECT_EQ(s.error().message, c.message);
        EXPECT_EQ(s.error().kind, CorvestaErrorKind::InvalidArgument);
    }
}

TEST(FixedRecord, WriterRefusesAListBeyondTheIdDomain) {
    std::uint64_t written = 0;
    LittleEndianWriter w(
        [&](std::span<const std::uint8_t> b) -> Status {
            written += b.size();
            return {};
        },
        widget_fault);
    const Status s = w.count("row members", 0x100000000ull);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message, "widget codec: row members count exceeds the u32 ID domain");
    EXPECT_EQ(written, 0u);
    EXPECT_TRUE(w.count("row members", 0xFFFFFFFFull));
}

// The bytes are Python's struct.pack with "<" and the field's format letter.
TEST(FixedRecord, BufferWritersLayIntegersAsStructPackDoes) {
    struct Case {
        const char* name;
        Status (*put)(LittleEndianWriter<AppendBytes>&);
        const char* hex;
    };
    const Case cases[] = {
        {"<B", [](auto& w) { return w.put(std::uint8_t{0xab}); }, "ab"},
        {"<H", [](auto& w) { return w.put(std::uint16_t{0x1234}); }, "3412"},
        {"<I", [](auto& w) { return w.put(std::uint32_t{0x89abcdef}); }, "efcdab89"},
        {"<Q", [](auto& w) { return w.put(std::uint64_t{0x0123456789abcdef}); }, "efcdab8967452301"},
        {"<i", [](auto& w) { return w.put(std::int32_t{-2}); }, "feffffff"},
        {"<q", [](auto& w) { return w.put(std::int64_t{-0x0123456789abcdef}); }, "1132547698badcfe"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::uint8_t> grown{0x55};
        auto w = append_writer(grown, widget_fault);
        ASSERT_TRUE(c.put(w));
        EXPECT_EQ(testing::hex(grown), std::string("55") + c.hex);
    }
    std::array<std::uint8_t, 6> image{};
    auto fill = fill_writer(image, widget_fault);
    ASSERT_TRUE(fill.put(std::uint16_t{0x1234}));
    ASSERT_TRUE(fill.put(std::int32_t{-2}));
    EXPECT_EQ(testing::hex(image), "3412feffffff");
}

// A description wider than its fixed image is refused before a byte of it
// lands past the end, and the image keeps what fitted.
TEST(FixedRecord, FillWriterRefusesARecordWiderThanItsImage) {
    std::array<std::uint8_t, 8> backing{};
    backing.fill(0xee);
    auto w = fill_writer(std::span<std::uint8_t>(backing).first(6), widget_fault);
    ASSERT_TRUE(w.put(std::uint32_t{0x01020304}));
    const Status s = w.put(std::uint32_t{0x05060708});
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message, "widget codec: record is wider than its 6-byte image");
    EXPECT_EQ(testing::hex(backing), "04030201eeeeeeee");
    ASSERT_TRUE(w.put(std::uint16_t{0x0a0b}));
    EXPECT_EQ(testing::hex(backing), "040302010b0aeeee");
}

TEST(ByteCursorFaults, TrailingBytesAndDefaultWording) {
    const std::array<std::uint8_t, 3> bytes{1, 0, 0};
    ByteCursor worded(bytes, "widget", widget_fault);
    ASSERT_TRUE(worded.read<std::uint16_t>("a"));
    EXPECT_EQ(worded.finish().error().message, "widget codec: payload contains 1 trailing bytes");
    // Without a format of its own the cursor reports Integrity faults.
    ByteCursor plain(bytes, "widget");
    const auto refused = plain.read<std::uint32_t>("word");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, CorvestaErrorKind::Integrity);
    EXPECT_EQ(refused.error().message, "truncated word at byte 0: need 4, have 3");
    // A format may word a short read its own way.
    ByteCursor terse(bytes, "widget", widget_fault, [](std::string_view label, std::size_t, std::size_t, std::size_t) {
        return CorvestaError::artifact(fmt::format("truncated {}", label));
    });
    const auto cut = terse.read<std::uint64_t>("record size");
    ASSERT_FALSE(cut);
    EXPECT_EQ(cut.error().kind, CorvestaErrorKind::Artifact);
    EXPECT_EQ(cut.error().message, "truncated record size");
    EXPECT_EQ(terse.position(), 0u);
}

}  // namespace
}  // namespace corvesta
