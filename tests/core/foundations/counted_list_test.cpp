// Lists stored as a count, then the elements: each bound at and beyond its
// limit, the order in which two passed limits are named, short counts and
// short elements, the empty list, a list of at most one, a u32 count and a
// run of bytes. The stored bytes of every row are what Python's struct
// packs (the expression beside the row); a row that reads is written back
// to the same bytes.
#include "core/foundations/counted_list.hpp"
#include "tests/core/foundations/stored_bytes.hpp"

#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace corvesta {
namespace {

CorvestaError widget_fault(std::string_view text) {
    return CorvestaError::invalid_argument(fmt::format("widget codec: {}", text));
}

// A format with texts of its own for every limit.
struct WidgetWording {
    static std::string count_label(std::string_view label) { return fmt::format("{} count", label); }
    static CorvestaError refuse(const ByteCursor& c, CountExcess excess, std::string_view label, std::uint64_t count) {
        switch (excess) {
            case CountExcess::byte_product: return c.error(fmt::format("{} byte length overflows u64", label));
            case CountExcess::bytes_left: return c.error(fmt::format("{} count {} cannot fit", label, count));
            case CountExcess::cap: return c.error(fmt::format("{} presence {} is neither 0 nor 1", label, count));
            default: return c.error(fmt::format("{} count {} is beyond its IDs", label, count));
        }
    }
};

// An element of varying size: a length byte, then that many bytes.
struct ShortText {
    static constexpr std::size_t min_width = 1;
    template <class W>
    static Status write(W& w, const std::string& s) {
        CORVESTA_TRY(w.put(static_cast<std::uint8_t>(s.size())));
        return w.put_bytes({reinterpret_cast<const std::uint8_t*>(s.data()), s.size()});
    }
    static Result<std::string> read(ByteCursor& c, std::string_view label) {
        const std::uint8_t n = CORVESTA_TRY(c.read<std::uint8_t>(label));
        const auto bytes = CORVESTA_TRY(c.read_bytes(n, label));
        return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    }
};

struct Ids {
    std::vector<std::uint32_t> values;
};
struct Words {
    std::vector<std::uint32_t> values;
};
struct Names {
    std::vector<std::string> values;
};
struct Slot {
    std::optional<std::uint32_t> value;
};
struct Blob {
    std::vector<std::uint8_t> bytes;
};

}  // namespace

template <>
struct FixedRecord<Ids> {
    static constexpr std::tuple fields{Seq<&Ids::values, LeValue<std::uint32_t>>{"ids"}};
};
template <>
struct FixedRecord<Words> {
    static constexpr std::tuple fields{
        CountedList<&Words::values, LeValue<std::uint32_t>, WithinBytesLeft<>, WidgetWording>{"words", "word"}};
};
template <>
struct FixedRecord<Names> {
    static constexpr std::tuple fields{
        CountedList<&Names::values, ShortText, WithinBytesLeft<>, WidgetWording>{"names", "name"}};
};
template <>
struct FixedRecord<Slot> {
    static constexpr std::tuple fields{
        CountedList<&Slot::value, LeValue<std::uint32_t>, Presence, WidgetWording>{"slot"}};
};
template <>
struct FixedRecord<Blob> {
    static constexpr std::tuple fields{
        CountedList<&Blob::bytes, ByteRun, WithinBytesLeft<std::uint32_t>, WidgetWording>{"blob"}};
};

namespace {

using testing::hex;
std::vector<std::uint8_t> unhex(std::string_view text) {
    std::vector<std::uint8_t> out;
    for (std::size_t i = 0; i + 1 < text.size(); i += 2)
        out.push_back(static_cast<std::uint8_t>(std::stoul(std::string(text.substr(i, 2)), nullptr, 16)));
    return out;
}

std::string shown(const Ids& r) { return fmt::format("{}", fmt::join(r.values, ",")); }
std::string shown(const Words& r) { return fmt::format("{}", fmt::join(r.values, ",")); }
std::string shown(const Names& r) { return fmt::format("{}", fmt::join(r.values, ",")); }
std::string shown(const Slot& r) { return r.value ? std::to_string(*r.value) : "none"; }
std::string shown(const Blob& r) { return std::string(r.bytes.begin(), r.bytes.end()); }

// What reading `stored` gives: "read <values>" (and the record written
// back must be the same bytes), or the fault's message.
template <class R>
std::string outcome(std::string_view stored_hex) {
    const std::vector<std::uint8_t> stored = unhex(stored_hex);
    ByteCursor c(stored, "widget", widget_fault);
    R r{};
    if (Status s = read_record(c, r); !s) return s.error().message;
    EXPECT_EQ(hex(testing::stored_bytes(r, widget_fault)), stored_hex);
    EXPECT_TRUE(c.at_end());
    return "read " + shown(r);
}

TEST(CountedList, BoundsWordingAndElements) {
    struct Case {
        std::string_view name;
        std::string (*read)(std::string_view);
        std::string_view stored;  // hex
        std::string expected;
    };
    const Case cases[] = {
        // The records' list: within the u32 IDs, then the bytes left, in the cursor's words.
        {"empty", outcome<Ids>, "0000000000000000", "read "},  // pack('<Q', 0)
        {"at the bytes left", outcome<Ids>, "02000000000000000700000009000000", "read 7,9"},  // pack('<Q2I', 2, 7, 9)
        {"beyond the bytes left", outcome<Ids>, "020000000000000007000000",
         "widget codec: ids count cannot fit in the remaining payload"},  // pack('<QI', 2, 7)
        {"beyond the IDs is named first", outcome<Ids>, "0000000001000000",
         "widget codec: ids count exceeds the u32 ID domain"},  // pack('<Q', 2**32)
        {"at the IDs, beyond the bytes", outcome<Ids>, "ffffffff00000000",
         "widget codec: ids count cannot fit in the remaining payload"},  // pack('<Q', 2**32 - 1)
        {"short count", outcome<Ids>, "010000",
         "widget codec: truncated ids count at byte 0: need 8, have 3"},  // pack('<3B', 1, 0, 0)
        // Bounded by the bytes left alone: an overflowing byte length is named apart.
        {"elements under their own label", outcome<Words>, "02000000000000000100000002000000",
         "read 1,2"},  // pack('<Q2I', 2, 1, 2)
        {"byte length overflows", outcome<Words>, "0000000000000040",
         "widget codec: words byte length overflows u64"},  // pack('<Q', 2**62)
        {"largest byte length", outcome<Words>, "ffffffffffffff3f",
         "widget codec: words count 4611686018427387903 cannot fit"},  // pack('<Q', 2**62 - 1)
        {"beyond IDs is no limit here", outcome<Words>, "0000000001000000",
         "widget codec: words count 4294967296 cannot fit"},  // pack('<Q', 2**32)
        // Elements of varying size: the bound is their smallest, a short element is named.
        {"varying elements", outcome<Names>, "0200000000000000017802797a",
         "read x,yz"},  // pack('<QBsB2s', 2, 1, b'x', 2, b'yz')
        {"smallest elements at the bound", outcome<Names>, "0300000000000000000000",
         "read ,,"},  // pack('<Q3B', 3, 0, 0, 0)
        {"smallest elements beyond the bound", outcome<Names>, "0400000000000000000000",
         "widget codec: names count 4 cannot fit"},  // pack('<Q3B', 4, 0, 0, 0)
        {"short element", outcome<Names>, "0100000000000000056162",
         "widget codec: truncated name at byte 9: need 5, have 2"},  // pack('<QB2s', 1, 5, b'ab')
        // At most one: the presence byte is the count.
        {"absent", outcome<Slot>, "00", "read none"},  // pack('<B', 0)
        {"present", outcome<Slot>, "0105000000", "read 5"},  // pack('<BI', 1, 5)
        {"beyond one", outcome<Slot>, "0205000000",
         "widget codec: slot presence 2 is neither 0 nor 1"},  // pack('<BI', 2, 5)
        {"short value", outcome<Slot>, "010700",
         "widget codec: truncated slot at byte 1: need 4, have 2"},  // pack('<BH', 1, 7)
        {"no presence", outcome<Slot>, "", "widget codec: truncated slot count at byte 0: need 1, have 0"},
        // A u32 count over a run of bytes.
        {"byte run", outcome<Blob>, "03000000616263", "read abc"},  // pack('<I3s', 3, b'abc')
        {"empty byte run", outcome<Blob>, "00000000", "read "},  // pack('<I', 0)
        {"byte run beyond the bytes left", outcome<Blob>, "030000006162",
         "widget codec: blob count 3 cannot fit"},  // pack('<I2s', 3, b'ab')
        {"short u32 count", outcome<Blob>, "010000",
         "widget codec: truncated blob count at byte 0: need 4, have 3"},  // pack('<3B', 1, 0, 0)
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.read(c.stored), c.expected);
    }
}

}  // namespace
}  // namespace corvesta
