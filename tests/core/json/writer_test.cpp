// The writers: canonical forms (both styles), the compact form, number texts
// and the digests over canonical bytes.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/foundations/digest.hpp"
#include "core/json/json.hpp"

namespace json = corvesta::json;

namespace {

json::Value parse(std::string_view text) {
    auto v = json::parse_value(text, json::ParseOptions{json::ObjectOrder::Document, json::DuplicateKeys::Keep});
    EXPECT_TRUE(v.has_value()) << (v ? "" : v.error().message);
    return v ? *v : json::Value();
}

struct Case {
    const char* label;
    std::string doc;
    std::string expected;
};

TEST(JsonCanonical, AsciiForm) {
    const Case cases[] = {
        {"members sorted, no whitespace", "{\"b\": 1, \"a\": [true, null]}", "{\"a\":[true,null],\"b\":1}"},
        {"byte order of keys", "{\"a\":1,\"ab\":2,\"Z\":3,\"\\u00e9\":4,\"z\":5}",
         "{\"Z\":3,\"a\":1,\"ab\":2,\"z\":5,\"\\u00e9\":4}"},
        {"repeated key keeps its last value", "{\"a\":1,\"a\":2}", "{\"a\":2}"},
        {"nested empty containers", "{ \"b\" : { } , \"a\" : [ ] }", "{\"a\":[],\"b\":{}}"},
        {"escapes", "\"\\u00e9 \\ud83d\\ude00 \\t \\u000b / \\u007f \\\" \\\\ \\b\\f\\n\\r \\u001f\"",
         "\"\\u00e9 \\ud83d\\ude00 \\t \\u000b / \\u007f \\\" \\\\ \\b\\f\\n\\r \\u001f\""},
        {"integers", "[0, 100, 18446744073709551615, -1, -9223372036854775808]",
         "[0,100,18446744073709551615,-1,-9223372036854775808]"},
        {"binary64 table",
         "[1.0, 0.25, 1e16, 1.5e-7, 1e300, 0.1, 1e15, 1e-5, 1e-6, 1.2345678901234568e20, 5e-324, 2.5e-6, 1.5e300, 123.25, 1e2, 0.0, -0.0, -1.5e-300]",
         "[1.0,0.25,1e+16,1.5e-07,1e+300,0.1,1000000000000000.0,0.00001,1e-06,1.2345678901234568e+20,5e-324,2.5e-06,1.5e+300,123.25,100.0,0.0,-0.0,-1.5e-300]"},
        // Plain down to the decade of 1e-5 (where Python's repr already
        // writes 1e-05), exponent notation from 1e-6 down.
        {"binary64 around 1e-5", "[0.0001, 0.00012, 9.5e-5, -2.5e-5, 0.00001, 9.99e-6, 1.5e-5]",
         "[0.0001,0.00012,0.000095,-0.000025,0.00001,9.99e-06,0.000015]"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(json::canonical_json(parse(c.doc)), c.expected);
    }
    EXPECT_EQ(json::canonical_json(parse("{\"b\":1,\"a\":[true,null]}")).size(), 23u);
}

TEST(JsonCanonical, Utf8Form) {
    const Case cases[] = {
        {"members sorted", "{\"b\":1,\"a\":[true,null,\"x\\ny\"]}", "{\"a\":[true,null,\"x\\ny\"],\"b\":1}"},
        {"non-ASCII and DEL copied", "[\"\\u001f\", \"\\u00e9\", \"\\u007f\", \"\\ud83d\\ude00\"]",
         "[\"\\u001f\",\"\xc3\xa9\",\"\x7f\",\"\xf0\x9f\x98\x80\"]"},
        {"key beginning with a non-ASCII character after z", "{\"\\u00e9\":1,\"z\":2}", "{\"z\":2,\"\xc3\xa9\":1}"},
        {"binary64 table", "[1.0, 0.00001, 1e15, 1e16, 0.0000015, 2.5e100, 123456.0]",
         "[1.0,0.00001,1000000000000000.0,1e+16,1.5e-6,2.5e+100,123456.0]"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(json::canonical_json(parse(c.doc), json::CanonicalStyle::Utf8), c.expected);
    }
}

TEST(JsonCanonical, Digests) {
    const json::Value empty(json::Object{});
    EXPECT_EQ(json::canonical_json_sha256_hex(empty), corvesta::sha256_hex(std::string_view("{}")));
    EXPECT_EQ(json::canonical_json_sha256_hex(empty),
              "44136fa355b3678a1146ad16f7e8649e94fb4fc21fe77e8310c060f61caaff8a");
    EXPECT_EQ(json::canonical_json_line_sha256_hex(empty), corvesta::sha256_hex(std::string_view("{}\n")));
    EXPECT_NE(json::canonical_json_line_sha256_hex(empty), json::canonical_json_sha256_hex(empty));
    // Whitespace, member order and escape forms do not change the digest.
    EXPECT_EQ(json::canonical_json_sha256_hex(parse("{\"b\": \"\\u0041\", \"a\": 1}")),
              json::canonical_json_sha256_hex(parse("{\"a\":1,\"b\":\"A\"}")));
}

TEST(JsonWriter, CompactFormKeepsStoredOrder) {
    const json::Value v = parse("{\"b\": [1, -2, 1e16, 1.5e-7, \"\\u00e9\\n\\u007f\"], \"a\": {}}");
    EXPECT_EQ(json::to_json(v), "{\"b\":[1,-2,1e16,1.5e-7,\"\xc3\xa9\\n\x7f\"],\"a\":{}}");
    json::Array nonfinite{json::Value(std::numeric_limits<double>::infinity()), json::Value(std::nan(""))};
    EXPECT_EQ(json::to_json(json::Value(nonfinite)), "[null,null]");
    EXPECT_EQ(json::canonical_json(json::Value(nonfinite)), "[null,null]");
}

TEST(JsonWriter, AsciiStringOfInvalidUtf8) {
    std::string out;
    json::write_ascii_json_string(std::string_view("a\xff\xc3", 3), out);
    EXPECT_EQ(out, "\"a\\u00ff\\u00c3\"");
}

TEST(JsonWriter, ObjectEditing) {
    json::Object o;
    o.insert_or_assign("b", json::Value(1));
    o.insert_or_assign("a", json::Value(2));
    o.insert_or_assign("b", json::Value(3));
    EXPECT_TRUE(o.is_sorted());
    EXPECT_EQ(json::to_json(json::Value(o)), "{\"a\":2,\"b\":3}");
    o.push_back("a", json::Value(4));
    EXPECT_FALSE(o.is_sorted());
    EXPECT_EQ(*o.find("a")->as_u64(), 4u);
    EXPECT_EQ(json::canonical_json(json::Value(o)), "{\"a\":4,\"b\":3}");
    EXPECT_TRUE(o.erase("a"));
    EXPECT_EQ(json::to_json(json::Value(o)), "{\"b\":3}");
}

// `find` and the canonical writer trust the sorted flag, so the member list
// is read-only from outside: no caller can reorder keys behind the flag.
// Removing the last member or taking the whole list keeps the flag true.
static_assert(std::is_const_v<std::remove_reference_t<decltype(std::declval<json::Object&>().members())>>);

TEST(JsonWriter, ObjectMembersChangeOnlyThroughTheObject) {
    json::Object o;
    for (const char* key : {"c", "a", "d", "b"}) o.insert_or_assign(key, json::Value(key));
    o.pop_back();
    EXPECT_TRUE(o.is_sorted());
    EXPECT_EQ(json::to_json(json::Value(o)), "{\"a\":\"a\",\"b\":\"b\",\"c\":\"c\"}");
    ASSERT_NE(o.find("b"), nullptr);
    EXPECT_EQ(o.find("d"), nullptr);

    o.push_back("a", json::Value(1));  // out of order: the flag clears
    EXPECT_FALSE(o.is_sorted());
    const std::vector<json::Member> taken = o.release_members();
    ASSERT_EQ(taken.size(), 4u);
    EXPECT_EQ(taken.back().key, "a");
    EXPECT_TRUE(o.empty());
    EXPECT_TRUE(o.is_sorted());  // empty again, and sorted as every new object
    o.insert_or_assign("z", json::Value(0));
    o.insert_or_assign("y", json::Value(1));
    EXPECT_EQ(json::to_json(json::Value(o)), "{\"y\":1,\"z\":0}");
    json::Object none;
    none.pop_back();  // nothing to remove
    EXPECT_TRUE(none.empty());
}

}  // namespace
