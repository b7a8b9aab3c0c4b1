// Compact JSON reservations that the allocator refuses end the decoding with
// their own fault instead of an exception leaving the reader.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "core/engine/recurrence_bootstrap/physics_section.hpp"
#include "core/foundations/compact_record.hpp"
#include "tests/support/replaced_allocation.hpp"

// Every allocation of this test binary goes through this, so a test can
// refuse the large ones.
namespace {
std::atomic<std::size_t> refuse_from{0};  // 0: refuse nothing
}  // namespace

void* replaced_allocate(std::size_t size) {
    const std::size_t limit = refuse_from.load(std::memory_order_relaxed);
    if (limit != 0 && size >= limit) throw std::bad_alloc();
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}

namespace corvesta::recurrence_bootstrap {
namespace {

using Bytes = std::vector<std::uint8_t>;

struct RefuseLarge {
    explicit RefuseLarge(std::size_t from) { refuse_from.store(from); }
    ~RefuseLarge() { refuse_from.store(0); }
};

CompactDecodeResult<json::Value> read_refusing(const Bytes& bytes, std::size_t from) {
    CompactRecordReader r(bytes);
    CompactJsonDecodeContext c{0, bytes.size(), bytes.size()};
    RefuseLarge guard(from);
    return decode_compact_json_value(r, c);
}

TEST(CompactJsonAllocation, RefusedReservationsAreFaults) {
    constexpr std::size_t n = 60000;
    Bytes array = {0x06, 0xFB, static_cast<std::uint8_t>(n), static_cast<std::uint8_t>(n >> 8)};
    array.insert(array.end(), n, 0x00);
    Bytes text = {0x05, 0xFB, static_cast<std::uint8_t>(n), static_cast<std::uint8_t>(n >> 8)};
    text.insert(text.end(), n, 'a');
    Bytes key = {0x07, 0x01, 0xFB, static_cast<std::uint8_t>(n), static_cast<std::uint8_t>(n >> 8)};
    key.insert(key.end(), n, 'k');
    key.push_back(0x00);
    struct Case {
        const char* label;
        const Bytes& bytes;
        std::string fault;
    };
    const std::vector<Case> cases = {
        {"array", array, "could not allocate compact JSON array: std::bad_alloc"},
        {"string", text, "could not allocate compact JSON string: std::bad_alloc"},
        {"object key", key, "could not allocate compact JSON object key: std::bad_alloc"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const auto r = read_refusing(c.bytes, n / 2);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), c.fault);
        // With the allocator willing, the same bytes decode.
        EXPECT_TRUE(read_refusing(c.bytes, 0));
    }
}

// A list of the image's records: room for its elements is reserved once the
// count is bounded by the bytes left, and a refusal is a fault too.
TEST(RecordReaderAllocation, RefusedReservationsAndCopiesAreFaults) {
    constexpr std::size_t n = 60000;
    Bytes list = {0xFB, static_cast<std::uint8_t>(n), static_cast<std::uint8_t>(n >> 8)};
    list.insert(list.end(), n, 0x00);  // n empty strings
    const auto read = [&](std::size_t from) {
        CompactRecordReader r(list);
        RefuseLarge guard(from);
        return decode_record<std::vector<std::string>>(r);
    };
    const auto refused = read(n);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "could not allocate 60000 list elements: std::bad_alloc");
    const auto read_back = read(0);
    ASSERT_TRUE(read_back);
    EXPECT_EQ(read_back->size(), n);

    // A text and a byte string are copied out of the input: a refused copy
    // is a fault as well.
    Bytes long_text = {0xFB, static_cast<std::uint8_t>(n), static_cast<std::uint8_t>(n >> 8)};
    long_text.insert(long_text.end(), n, 'a');
    {
        CompactRecordReader r(long_text);
        RefuseLarge guard(n / 2);
        EXPECT_EQ(r.string().error(), "could not allocate 60000 string bytes: std::bad_alloc");
    }
    {
        CompactRecordReader r(long_text);
        RefuseLarge guard(n / 2);
        EXPECT_EQ(r.bytes().error(), "could not allocate 60000 bytes: std::bad_alloc");
    }
    CompactRecordReader r(long_text);
    EXPECT_EQ(r.bytes()->size(), n);
}

}  // namespace
}  // namespace corvesta::recurrence_bootstrap
