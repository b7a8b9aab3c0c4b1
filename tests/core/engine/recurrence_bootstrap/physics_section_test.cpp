// The physics section of a bootstrap image and its compact JSON values.
#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "core/engine/recurrence_bootstrap/physics_section.hpp"
#include "core/foundations/digest.hpp"
#include "core/json/json.hpp"
#include "tests/core/physics/physics_fixtures.hpp"

namespace corvesta::recurrence_bootstrap {
namespace {

using Bytes = std::vector<std::uint8_t>;

json::Value parsed(std::string_view text) {
    auto v = json::parse_value(text);
    EXPECT_TRUE(v) << text;
    return v ? *v : json::Value();
}

Bytes compact(const json::Value& v) {
    Bytes out;
    encode_compact_json_value(v, out);
    EXPECT_EQ(compact_json_encoded_size(v), out.size());
    return out;
}

CompactDecodeResult<json::Value> read_compact(const Bytes& bytes, std::uint64_t payload_length = 0) {
    CompactRecordReader r(bytes);
    CompactJsonDecodeContext c{0, payload_length ? payload_length : bytes.size(),
                               payload_length ? payload_length : bytes.size()};
    auto v = decode_compact_json_value(r, c);
    if (v && r.remaining() != 0) return std::unexpected(std::string("bytes left"));
    return v;
}

TEST(CompactJson, PublishedEncodings) {
    struct Case {
        const char* json;
        Bytes bytes;
    };
    const std::vector<Case> cases = {
        {"null", {0x00}},
        {"true", {0x01, 0x01}},
        {"300", {0x02, 0xFB, 0x2C, 0x01}},
        {"-2", {0x03, 0x03}},
        {"0.0", {0x04, 0x00}},
        {"1.0", {0x04, 0xFD, 0, 0, 0, 0, 0, 0, 0xF0, 0x3F}},
        {"-0.0", {0x04, 0xFD, 0, 0, 0, 0, 0, 0, 0, 0x80}},
        {"\"ab\"", {0x05, 0x02, 0x61, 0x62}},
        {"[null, false]", {0x06, 0x02, 0x00, 0x01, 0x00}},
        {"{\"b\": [], \"a\": 1}", {0x07, 0x02, 0x01, 0x61, 0x02, 0x01, 0x01, 0x62, 0x06, 0x00}},
        {"{}", {0x07, 0x00}},
        {"\"\"", {0x05, 0x00}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.json);
        const auto value = compact_json_from_extension(parsed(c.json));
        ASSERT_TRUE(value) << value.error().message;
        EXPECT_EQ(compact(*value), c.bytes);
        const auto back = read_compact(c.bytes);
        ASSERT_TRUE(back) << back.error();
        EXPECT_EQ(compact(*back), c.bytes);  // integers stay integers, floats keep their bits
        EXPECT_EQ(back->kind(), value->kind());
    }
}

TEST(CompactJson, DecoderLimitsAndFaults) {
    struct Case {
        const char* label;
        Bytes bytes;
        std::uint64_t payload_length;
        std::string fault;
    };
    const std::vector<Case> cases = {
        {"tag 8", {0x08}, 0, "unexpected variant of CompactJsonValue: allowed 0 to 7, found 8"},
        {"bool 2", {0x01, 0x02}, 0, "invalid boolean byte 2"},
        {"+inf", {0x04, 0xFD, 0, 0, 0, 0, 0, 0, 0xF0, 0x7F}, 0, "compact JSON number must be finite"},
        {"-inf", {0x04, 0xFD, 0, 0, 0, 0, 0, 0, 0xF0, 0xFF}, 0, "compact JSON number must be finite"},
        {"nan", {0x04, 0xFD, 1, 0, 0, 0, 0, 0, 0xF8, 0x7F}, 0, "compact JSON number must be finite"},
        {"array count above payload",
         {0x06, 0x05, 0x00},
         4,
         "compact JSON array count 5 cannot fit in the encoded payload"},
        {"array count at payload, bytes missing", {0x06, 0x04, 0x00}, 4, "truncated input: 3 more bytes needed"},
        {"string length above payload",
         {0x05, 0x09, 0x61},
         8,
         "compact JSON string length 9 cannot fit in the encoded payload"},
        {"key order",
         {0x07, 0x02, 0x02, 0x61, 0x62, 0x00, 0x01, 0x61, 0x00},
         0,
         "compact JSON object keys must be unique and strictly ordered"},
        {"repeated key",
         {0x07, 0x02, 0x01, 0x61, 0x00, 0x01, 0x61, 0x00},
         0,
         "compact JSON object keys must be unique and strictly ordered"},
        {"object count above payload",
         {0x07, 0xFB, 0x00, 0x01},
         100,
         "compact JSON object count 256 cannot fit in the encoded payload"},
        {"node budget", {0x06, 0x02, 0x00, 0x00}, 2, "compact JSON node count cannot fit in the encoded payload"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const auto r = read_compact(c.bytes, c.payload_length);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), c.fault);
    }
    // Keys compare by bytes: "B" < "a" < "ab", and "z" before a non-ASCII key.
    EXPECT_TRUE(read_compact({0x07, 0x03, 0x01, 'B', 0x00, 0x01, 'a', 0x00, 0x02, 'a', 'b', 0x00}));
    EXPECT_TRUE(read_compact({0x07, 0x02, 0x01, 'z', 0x00, 0x02, 0xC3, 0xA9, 0x00}));
    // A signed node holding a non-negative value decodes.
    EXPECT_EQ(*read_compact({0x03, 0x04}), json::Value(2));

    // Depth: 128 arrays deep holds, 129 fails before the innermost tag is read.
    const auto nested = [](std::size_t levels) {
        Bytes b;
        for (std::size_t i = 0; i < levels; ++i) b.insert(b.end(), {0x06, 0x01});
        b.push_back(0x00);
        return b;
    };
    EXPECT_TRUE(read_compact(nested(128)));
    EXPECT_EQ(read_compact(nested(129)).error(), "compact JSON nesting exceeds its depth limit");
    // Built in code: the text parser has a nesting limit of its own.
    json::Value deep;
    for (int i = 0; i < 128; ++i) deep = json::Value(json::Array{std::move(deep)});
    EXPECT_TRUE(compact_json_from_extension(deep));
    EXPECT_EQ(compact_json_from_extension(json::Value(json::Array{deep})).error(),
              CorvestaError::artifact("compact recurrence physics extension exceeds its bounds: nesting exceeds the "
                                      "128-level limit"));
    EXPECT_EQ(compact_json_from_extension(json::Value(std::numeric_limits<double>::infinity())).error(),
              CorvestaError::artifact("compact recurrence physics extension has a non-finite JSON number"));
}

// Every container still open has promised elements that each need a byte of
// their own after the current position, so a nested count is bounded by the
// bytes left less those promises: nesting cannot make each level reserve room
// for the whole payload again.
TEST(CompactJson, NestedCountsShareTheBytesLeft) {
    // An array of five whose first element claims every byte after its count:
    // refused at that count, 4 bytes short (the four siblings still owed).
    Bytes claim = {0x06, 0x05, 0x06, 0x0A};
    claim.insert(claim.end(), 10, 0x00);
    EXPECT_EQ(read_compact(claim).error(), "truncated input: 4 more bytes needed");
    // The same inside an object: the entries after the current one are owed.
    Bytes entries = {0x07, 0x03, 0x01, 'a', 0x06, 0x0A};
    entries.insert(entries.end(), 10, 0x00);
    EXPECT_EQ(read_compact(entries).error(), "truncated input: 2 more bytes needed");
    // 128 levels, each claiming the bytes after its own count (3 bytes per
    // level header): the second level is refused already.
    Bytes deep;
    const std::size_t levels = 128;
    const std::size_t fill = 4000;
    for (std::size_t i = 0; i < levels; ++i) {
        const std::size_t after = (levels - 1 - i) * 4 + fill;
        deep.insert(deep.end(), {0x06, 0xFB, static_cast<std::uint8_t>(after), static_cast<std::uint8_t>(after >> 8)});
    }
    deep.insert(deep.end(), fill, 0x00);
    // The second level's count equals the bytes left, and the first level
    // still owes all its other elements.
    const std::size_t first = (levels - 1) * 4 + fill;
    EXPECT_EQ(read_compact(deep).error(), "truncated input: " + std::to_string(first - 1) + " more bytes needed");
    // What the encoder writes still decodes: siblings after a nested array.
    EXPECT_TRUE(read_compact(compact(parsed(R"([[1, [2, 3], {"k": [4]}], 5, {"a": [6, 7], "b": null}])"))));
}

TEST(PhysicsSection, RoundTripsEveryFixture) {
    for (const char* name : {"gg_gg.json", "gg_ggg.json", "ee_mumu.json", "uux_gg.json"}) {
        SCOPED_TRACE(name);
        physics::ProcessPhysics p = physics::testing::fixture_physics(name);
        p.extensions["z-extra"] =
            parsed(R"({"n": -3, "x": 0.1, "list": [1, "two", null, true], "big": 18446744073709551615})");
        const auto section = encode_bootstrap_physics_section(p);
        ASSERT_TRUE(section) << section.error().message;
        ASSERT_GE(section->size(), 16u);
        const Bytes head = {'Q', 'E', 'L', 'R', 'P', 'H', 'M', '1', 1, 0, 0, 0};
        EXPECT_EQ(Bytes(section->begin(), section->begin() + 12), head);
        std::uint32_t length = 0;
        for (int i = 0; i < 4; ++i) length |= std::uint32_t((*section)[12 + i]) << (8 * i);
        EXPECT_EQ(length + 16u, section->size());
        const auto back = decode_bootstrap_physics_section(*section);
        ASSERT_TRUE(back) << back.error().message;
        EXPECT_EQ(*back, p);
        // The object members of the extension come back sorted by key.
        const auto* extra = back->extensions.at("z-extra").as_object();
        ASSERT_NE(extra, nullptr);
        EXPECT_EQ(extra->members().front().key, "big");
    }
    physics::ProcessPhysics bare = physics::testing::fixture_physics("gg_gg.json");
    bare.extensions.clear();
    const auto section = encode_bootstrap_physics_section(bare);
    ASSERT_TRUE(section);
    EXPECT_EQ(section->back(), 0x00);  // an empty extensions object body
}

// The section's bytes as the encoder wrote them when these digests were
// taken: a change of any record's description that moves a byte shows here
// even where the round trip still agrees with itself.
TEST(PhysicsSection, EncodesTheRecordedBytes) {
    struct Case {
        const char* fixture;
        std::size_t size;
        const char* sha256;
    };
    const Case cases[] = {
        {"gg_gg.json", 1042, "bb59cc714b251c85e04676d501f00b9cf5e1d4166339433b74df42a84456f284"},
        {"gg_ggg.json", 4012, "81400d9433ef58f3956b54622aa0a77f5981207403557b55b373edbe516078f4"},
        {"ee_mumu.json", 1068, "c57266a197bd9b6695bafe9f54f4f2eb68579964d6499cc3d8d388a1b00a7892"},
        {"uux_gg.json", 839, "ce1bcdb1cd18f50ce9c75eb535948187bc69ef7d4c1e8d68cf82331fbdae9534"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fixture);
        const auto section = encode_bootstrap_physics_section(physics::testing::fixture_physics(c.fixture));
        ASSERT_TRUE(section) << section.error().message;
        EXPECT_EQ(section->size(), c.size);
        EXPECT_EQ(sha256_hex(*section), c.sha256);
    }
}

TEST(PhysicsSection, RefusedInOrder) {
    const physics::ProcessPhysics p = physics::testing::fixture_physics("gg_gg.json");
    const Bytes good = *encode_bootstrap_physics_section(p);
    const auto with = [&](std::size_t at, std::uint8_t value) {
        Bytes b = good;
        b[at] = value;
        return b;
    };
    Bytes longer_claim = good;
    longer_claim[12] = static_cast<std::uint8_t>(longer_claim[12] + 1);
    Bytes trailing = good;
    trailing.push_back(0);
    const std::uint32_t body = static_cast<std::uint32_t>(trailing.size() - 16);
    for (int i = 0; i < 4; ++i) trailing[12 + i] = static_cast<std::uint8_t>(body >> (8 * i));
    // color_accuracy follows schema (01), kind, process id and process.
    const std::size_t accuracy = 16 + 1 + 1 + p.kind.size() + 1 + p.process_id.size() + 1 + p.process.size();
    ASSERT_EQ(good[accuracy], 0x00);  // "lc"
    const std::string f = "pyvorantel-recurrence-bootstrap-physics-v1";
    struct Case {
        const char* label;
        Bytes bytes;
        CorvestaError error;
    };
    const std::vector<Case> cases = {
        {"15 bytes", Bytes(good.begin(), good.begin() + 15),
         CorvestaError::serialization("truncated " + f + " header")},
        {"magic", with(7, '2'),
         CorvestaError::compatibility("unsupported recurrence physics binary magic; expected " + f)},
        {"version", with(8, 2),
         CorvestaError::compatibility("unsupported recurrence physics binary version 2; expected 1")},
        {"flags", with(11, 1), CorvestaError::compatibility("recurrence physics binary reserved flags must be zero")},
        {"length", longer_claim,
         CorvestaError::serialization(f + " payload length is " + std::to_string(good.size()) + ", expected " +
                                      std::to_string(good.size() + 1))},
        {"trailing", trailing, CorvestaError::serialization(f + " contains 1 trailing bytes")},
        {"accuracy 3", with(accuracy, 3),
         CorvestaError::serialization("could not decode " + f +
                                      ": unexpected variant of ColorAccuracy: allowed 0 to 2, found 3")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const auto r = decode_bootstrap_physics_section(c.bytes);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), c.error);
    }
    // Every single-byte change is decoded, refused, or fails validation; never a crash.
    for (std::size_t i = 16; i < good.size(); ++i) {
        Bytes b = good;
        b[i] ^= 0xFF;
        (void)decode_bootstrap_physics_section(b);
    }
}

}  // namespace
}  // namespace corvesta::recurrence_bootstrap
