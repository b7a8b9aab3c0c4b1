/*
 * Pins the byte format of eager runtime sections, a 64-byte header followed by a payload of
 * fixed-size records, and the sources that produce such bytes. Headers are made from a kind, a
 * record size and a count, encoded, joined to pattern bytes and parsed back, intact or with one
 * aspect damaged. The section reader puts an encoded header in front of another source, while the
 * record and segmented streams turn typed arrays into bytes. The sources are drained with several
 * read sizes, because the bytes delivered must not depend on how the caller cuts its reads.
 */
#include "core/qelbin/eager_section.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <functional>
#include <limits>
#include <string>

#include "core/qelbin/eager_streams.hpp"
#include "tests/core/qelbin/qelbin_test_support.hpp"
#include "tests/support/outcome_golden.hpp"

namespace corvesta {
namespace {

using namespace qelbin_test;
using Kind = CorvestaErrorKind;

// Does not compare payload_bytes with the header, so the caller has to pass record size times
// count, such as 24 * 2 = 48, to get a valid member.
Bytes member_of(const EagerRuntimeSectionHeader& header, std::size_t payload_bytes) {
    const auto image = header.encode();
    Bytes out(image.begin(), image.end());
    const Bytes payload = pattern_bytes(payload_bytes, 2);
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

// Reads a source to its end with reads of `step` bytes.
Result<Bytes> drain(QelbinByteSource& source, std::size_t step) {
    Bytes out;
    // The step must be positive: a read into an empty buffer returns 0, which the loop below would
    // take for the end of the source.
    Bytes buffer(step);
    for (;;) {
        const ByteSourceRead got = source.read(buffer);
        // Only the message survives here; the source's own error kind is replaced. Tests that care
        // about that kind call read() directly.
        if (!got) return fail_artifact(got.error().message);
        if (*got == 0) return out;
        // A read may deliver less than asked, so only the first *got bytes are new and the rest of
        // the buffer is left over from earlier rounds.
        out.insert(out.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(*got));
    }
}

TEST(EagerRuntimeSectionHeader, EncodesEveryFixedField) {
    // Integers are stored little-endian. Record size 64 and count 3 give a payload length of 192,
    // written as c0 in the lowest byte; the payload offset is 64, the size of the header itself.
    const auto image = EagerRuntimeSectionHeader::make(EagerRuntimeSectionKind::Closures, 64, 3).encode();
    const std::string expected_hex =
        "51454c4552540000"
        "0100"
        "4000"
        "0c00"
        "0000"
        "40000000"
        "00000000"
        "0300000000000000"
        "4000000000000000"
        "c000000000000000"
        "00000000000000000000000000000000";
    EXPECT_EQ(to_hex(image), expected_hex);
}

TEST(EagerRuntimeSectionHeader, ParseChecksInOrder) {
    // The base member has 24 * 2 = 48 payload bytes, so it is 112 bytes long and the rows that
    // drop or add one byte are off by exactly one.
    const auto valid = EagerRuntimeSectionHeader::make(EagerRuntimeSectionKind::ValueLayout, 24, 2);
    struct Case {
        const char* label;
        std::function<void(Bytes&)> damage;
        Kind kind;
        std::string message;
    };
    // These helpers return a closure that runs after they have ended, so offset and value are
    // captured by copy. The offsets used below are those of the header fields.
    const auto set16 = [](std::size_t at, std::uint16_t v) { return [=](Bytes& b) { put_u16(b, at, v); }; };
    const auto set32 = [](std::size_t at, std::uint32_t v) { return [=](Bytes& b) { put_u32(b, at, v); }; };
    const auto set64 = [](std::size_t at, std::uint64_t v) { return [=](Bytes& b) { put_u64(b, at, v); }; };
    const Case cases[] = {
        {"63 bytes", [](Bytes& b) { b.resize(63); }, Kind::Integrity, "truncated eager runtime section header"},
        {"64 zero bytes", [](Bytes& b) { b.assign(64, 0); }, Kind::Integrity, "invalid eager runtime section magic"},
        {"magic padding", [](Bytes& b) { b[6] = 1; }, Kind::Integrity, "invalid eager runtime section magic"},
        {"schema 2", set16(8, 2), Kind::Compatibility, "unsupported eager runtime section schema: 2"},
        {"header size", set16(10, 32), Kind::Compatibility, "unsupported eager runtime section header size: 32"},
        {"kind 0", set16(12, 0), Kind::Compatibility, "unknown eager runtime section kind: 0"},
        {"kind 19", set16(12, 19), Kind::Compatibility, "unknown eager runtime section kind: 19"},
        {"flags", set16(14, 8), Kind::Compatibility, "unknown eager runtime section flags: 8"},
        {"record size 0", set32(16, 0), Kind::Integrity, "eager section record size must be positive"},
        {"record size 0 with count 0",
         [&](Bytes& b) {
             // Size, count and length all become 0 and the payload is cut off, so the shape agrees
             // with itself (0 * 0 = 0) and only the rule for a positive record size can refuse it.
             put_u32(b, 16, 0);
             put_u64(b, 24, 0);
             put_u64(b, 40, 0);
             b.resize(64);
         },
         Kind::Integrity, "eager section record size must be positive"},
        {"reserved0", set32(20, 1), Kind::Integrity, "eager section reserved fields must be zero"},
        {"reserved byte 63", [](Bytes& b) { b[63] = 1; }, Kind::Integrity,
         "eager section reserved fields must be zero"},
        {"payload offset", set64(32, 128), Kind::Integrity, "eager section payload offset is not canonical"},
        {"shape product overflows",
         [](Bytes& b) {
             // 8 * 2^61 is 2^64, one more than a u64 holds. A wrapped product would be 0, so
             // overflow has to be detected and not left to the length comparison.
             put_u32(b, 16, 8);
             put_u64(b, 24, 2305843009213693952ull);
         },
         Kind::Integrity, "eager section payload length exceeds u64"},
        {"length disagrees", set64(40, 47), Kind::Integrity,
         "eager section payload length disagrees with record shape"},
        {"size overflows",
         [](Bytes& b) {
             // With record size 1 the product equals the declared length and does not overflow.
             // Adding the 64 header bytes to UINT64_MAX - 10 does, which isolates the check on the
             // total size.
             put_u32(b, 16, 1);
             put_u64(b, 24, UINT64_MAX - 10);
             put_u64(b, 40, UINT64_MAX - 10);
         },
         Kind::Integrity, "eager section size exceeds u64"},
        {"one byte short", [](Bytes& b) { b.pop_back(); }, Kind::Integrity, "truncated eager runtime section payload"},
        {"one byte too many", [](Bytes& b) { b.push_back(0); }, Kind::Integrity,
         "eager runtime section has trailing bytes"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // Built anew for each row, since the damage edits the bytes in place.
        Bytes member = member_of(valid, 48);
        c.damage(member);
        expect_failure(EagerRuntimeSectionHeader::parse(member), c.kind, c.message);
    }
}

// Every cut and every one-byte change of a member, parsed as today's
// parser parses them.
TEST(EagerRuntimeSectionHeader, EveryCutAndByteChangeKeepsItsGoldenOutcome) {
    const Bytes member = member_of(EagerRuntimeSectionHeader::make(EagerRuntimeSectionKind::ValueLayout, 24, 2), 48);
    // A successful parse is recorded as kind number, record size and count, so a changed byte that
    // is still accepted but alters one of these also shows in the table.
    const std::string table = test_golden::outcome_table(member, [](std::span<const std::uint8_t> bytes) {
        return test_golden::describe<EagerRuntimeSection>(
            EagerRuntimeSectionHeader::parse(bytes), [](const EagerRuntimeSection& s) {
                return fmt::format("kind {} record size {} count {}", std::to_underlying(s.kind), s.record_size,
                                   s.record_count);
            });
    });
    test_golden::expect_matches_golden(table, "tests/core/qelbin/golden/eager_section_outcomes.txt");
}

TEST(EagerRuntimeSectionHeader, ParsesShapesIntoViews) {
    for (const EagerRuntimeSectionKind kind :
         {EagerRuntimeSectionKind::Metadata, EagerRuntimeSectionKind::InspectionSummary}) {
        SCOPED_TRACE(std::to_underlying(kind));
        const Bytes member = member_of(EagerRuntimeSectionHeader::make(kind, 4, 3), 12);
        const EagerRuntimeSection s = EagerRuntimeSectionHeader::parse(member).value();
        EXPECT_EQ(s.kind, kind);
        EXPECT_EQ(s.record_size, 4u);
        EXPECT_EQ(s.record_count, 3u);
        EXPECT_EQ(s.payload_length, 12u);
        // The payload is a view into the parsed bytes, beginning right behind the header; nothing
        // is copied, so the member must outlive the section.
        EXPECT_EQ(s.payload.data(), member.data() + 64);
        EXPECT_EQ(s.payload.size(), 12u);
    }
    // A count of 0 is valid while a record size of 0 is not; the member is then the header alone.
    const Bytes empty = member_of(EagerRuntimeSectionHeader::make(EagerRuntimeSectionKind::Metadata, 4, 0), 0);
    ASSERT_EQ(empty.size(), 64u);
    EXPECT_TRUE(EagerRuntimeSectionHeader::parse(empty).value().payload.empty());
    EXPECT_EQ(eager_runtime_section_kind_name(EagerRuntimeSectionKind::ValueLayout), "ValueLayout");
    EXPECT_EQ(eager_runtime_section_kind_name(EagerRuntimeSectionKind::InspectionSummary), "InspectionSummary");
    // The name lookup has a fallback for values outside the enumeration, while the parser rejects
    // the same number 19 with an error.
    EXPECT_EQ(eager_runtime_section_kind_name(static_cast<EagerRuntimeSectionKind>(19)), "unknown");
}

TEST(EagerSectionReader, DeliversHeaderThenExactlyTheDeclaredPayload) {
    const auto header = EagerRuntimeSectionHeader::make(EagerRuntimeSectionKind::Metadata, 1, 40);
    const auto image = header.encode();
    // 15 bytes more than the 40 declared, so a reader that simply ran its inner source to the end
    // would return 119 bytes instead of 64 + 40 = 104.
    const Bytes inner = pattern_bytes(55, 4);
    // 63, 64 and 65 end the first read just before, at and just after the border between header
    // and payload; 4096 takes in both at once.
    for (const std::size_t step :
         {std::size_t{1}, std::size_t{63}, std::size_t{64}, std::size_t{65}, std::size_t{4096}}) {
        SCOPED_TRACE(step);
        // An inner source holding more than declared is cut at the declared length.
        EagerSectionReader reader(header, std::make_unique<ChunkedSource>(inner, 9));
        const Bytes out = drain(reader, step).value();
        ASSERT_EQ(out.size(), 104u);
        EXPECT_TRUE(std::equal(image.begin(), image.end(), out.begin()));
        EXPECT_TRUE(std::equal(inner.begin(), inner.begin() + 40, out.begin() + 64));
        std::array<std::uint8_t, 8> more{};
        EXPECT_EQ(reader.read(more).value(), 0u);  // exhausted stays exhausted
    }
    // A shorter inner source ends in an unexpected-end error after its bytes.
    EagerSectionReader short_reader(header, std::make_unique<ChunkedSource>(pattern_bytes(30, 4), 100));
    Bytes buffer(4096);
    // The 64 header bytes and the 30 available payload bytes are delivered first; the missing 10
    // are reported by the next read, so no data is lost to the error.
    EXPECT_EQ(short_reader.read(buffer).value(), 94u);
    const ByteSourceRead end = short_reader.read(buffer);
    ASSERT_FALSE(end.has_value());
    EXPECT_EQ(end.error().kind, ByteSourceErrorKind::UnexpectedEof);
    EXPECT_EQ(end.error().message, "eager section payload ended before its declared length");
    // Asking for no bytes succeeds with 0 even now that the payload has run short.
    EXPECT_EQ(short_reader.read(std::span<std::uint8_t>()).value(), 0u);
}

struct Triple {
    std::uint32_t a;
    std::uint64_t b;
    std::uint8_t c;
};

// Writes the fields without gaps, b at byte 4, where alignment would usually put it at 8 in
// memory. The copies use the host's byte order, so the expected text assumes a little-endian
// machine.
void encode_triple(const Triple& t, std::span<std::uint8_t> out) {
    std::memcpy(out.data(), &t.a, 4);
    std::memcpy(out.data() + 4, &t.b, 8);
    out[12] = t.c;  // 13..23 stay zero
}

TEST(EagerRecordStream, ReadsAreIndependentOfTheBufferSize) {
    const Triple records[] = {{1, 0x1122334455667788ull, 0xaa}, {2, 3, 4}, {0xffffffff, 0, 0xff}};
    const std::string expected_hex =
        "01000000"
        "8877665544332211"
        "aa"
        "0000000000000000000000"
        "02000000"
        "0300000000000000"
        "04"
        "0000000000000000000000"
        "ffffffff"
        "0000000000000000"
        "ff"
        "0000000000000000000000";
    // 1 and 5 cut through records, 24 takes exactly one per read, and 100 has room for all three
    // (72 bytes) and more.
    for (const std::size_t step : {std::size_t{1}, std::size_t{5}, std::size_t{24}, std::size_t{100}}) {
        SCOPED_TRACE(step);
        auto stream = EagerRecordStream::over<Triple, encode_triple>(records, 24);
        EXPECT_EQ(stream.total_length(), 72u);
        EXPECT_EQ(to_hex(drain(stream, step).value()), expected_hex);
    }
    // Records encoded in place leave nothing of what the buffer held: the
    // bytes the encoder skips are zero.
    {
        auto stream = EagerRecordStream::over<Triple, encode_triple>(records, 24);
        // Filled with a non-zero value so that a byte the stream forgot to clear, such as 13..23
        // of a record, would show up as ee.
        Bytes dirty(100, 0xee);
        EXPECT_EQ(stream.read(dirty).value(), 72u);
        EXPECT_EQ(to_hex(std::span(dirty).first(72)), expected_hex);
    }
    // C++ has no arrays of length zero, so the empty input is a zero-length view of an array with
    // one element.
    const Triple none[1] = {};
    auto empty = EagerRecordStream::over<Triple, encode_triple>(std::span(none).first(0), 24);
    std::array<std::uint8_t, 16> buffer{};
    EXPECT_EQ(empty.read(buffer).value(), 0u);
}

TEST(EagerSegmentedStream, ConcatenatesSegmentsSkippingEmptyOnes) {
    const std::uint32_t first[] = {1, 2};
    const std::uint32_t third[] = {3};
    // Reads of whole elements, of parts of one, and of both in one read.
    for (const std::size_t step : {std::size_t{1}, std::size_t{3}, std::size_t{4}, std::size_t{7}, std::size_t{64}}) {
        SCOPED_TRACE(step);
        // Three elements of 4 bytes make 12. With a step of 7 the first read takes element 1 and
        // three bytes of element 2, and the next one starts with its last byte and crosses the
        // empty segment.
        EagerSegmentedStream<std::uint32_t> stream({first, {}, third});
        EXPECT_EQ(to_hex(drain(stream, step).value()), "010000000200000003000000");
    }
    EagerSegmentedStream<std::uint8_t> all_empty({{}, {}});
    std::array<std::uint8_t, 4> buffer{};
    // A result of 0 means the end, so the stream has to look past each empty segment before it
    // answers; asking again gives the same answer.
    EXPECT_EQ(all_empty.read(buffer).value(), 0u);
    EXPECT_EQ(all_empty.read(buffer).value(), 0u);

    const std::int32_t negative[] = {-1, -2};
    EagerSegmentedStream<std::int32_t> signed_stream({negative});
    EXPECT_EQ(to_hex(drain(signed_stream, 2).value()), "fffffffffeffffff");
}

TEST(EagerSegmentedStream, Binary64ValuesKeepTheirExactBits) {
    // The stream is compared as hex because == on doubles would miss changes here: -0.0 equals 0.0
    // and a NaN equals nothing. The second value is a signalling NaN, whose bits floating-point
    // operations may alter, so they have to be copied as they are.
    const double values[] = {-0.0, std::bit_cast<double>(0x7ff0000000000123ull),
                             std::bit_cast<double>(0xfff8000000000001ull), 1.0};
    EagerSegmentedStream<double> stream({values});
    // A step of 3 does not divide 8, so each value is split across reads and still has to come out
    // whole.
    EXPECT_EQ(to_hex(drain(stream, 3).value()),
              "0000000000000080"
              "230100000000f07f"
              "010000000000f8ff"
              "000000000000f03f");
}

}  // namespace
}  // namespace corvesta
