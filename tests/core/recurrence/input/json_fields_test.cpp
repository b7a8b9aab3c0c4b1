// The bridge's JSON toolkit. Its canonical bytes of objects, arrays and texts
// are what Python's json.dumps(..., sort_keys=True, separators=(",", ":"),
// ensure_ascii=False) writes (floats take the shortest form with an unpadded
// exponent instead), and the digest is hashlib's.
#include <gtest/gtest.h>

#include "core/json/json.hpp"
#include "core/recurrence/input/json_fields.hpp"

namespace corvesta::recurrence {
namespace {

// EXPECT rather than ASSERT, because gtest's fatal assertions need a void function. A text that
// does not parse is recorded as a failure, and the caller goes on with a default value.
json::Value parse(std::string_view text) {
    auto v = json::parse_value(text);
    EXPECT_TRUE(v.has_value());
    return v ? *v : json::Value();
}

TEST(BridgeJson, CanonicalBytesSortKeysAndEscapeOnlyControls) {
    struct Case {
        const char* document;
        const char* canonical;
    };
    // Keys sort by byte, so "B" (0x42) comes before "a" (0x61), and "a" before its extension "aa".
    // A decimal stays positional at 0.00001 and at 1e15, but 0.0000015 and 1e16 take an exponent.
    const Case cases[] = {
        {R"({"b": 1, "a": [true, null, "x\ny"]})", R"({"a":[true,null,"x\ny"],"b":1})"},
        {R"({"a": 1, "B": 2, "aa": 3})", R"({"B":2,"a":1,"aa":3})"},
        {"[\"\\u001f\", \"\xc3\xa9\"]", "[\"\\u001f\",\"\xc3\xa9\"]"},
        {"[1.0, 0.00001, 1e15, 1e16, 0.0000015]", "[1.0,0.00001,1000000000000000.0,1e+16,1.5e-6]"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.document);
        auto bytes = canonical_json_bytes(parse(c.document), "doc");
        ASSERT_TRUE(bytes.has_value());
        EXPECT_EQ(*bytes, c.canonical);
    }
    // hashlib.sha256(b'{"a":1}').hexdigest()
    auto hex = json_object_digest_without_field(parse(R"({"a": 1, "d": "anything"})"), "d", "doc");
    // The "d" member is left out before hashing, so its value cannot affect the digest.
    ASSERT_TRUE(hex.has_value());
    EXPECT_EQ(to_hex(*hex), "015abd7f5cc57a2dd94b7590f04ad8084273905ee33ec5cebeae62276a97f862");
}

TEST(BridgeJson, FieldReadersRefuseWithLabelledMessages) {
    // The numbers sit on the edges of u32: 4294967295 is the largest that fits and 4294967296 is
    // one too many. `o` below refers into `doc`, so `doc` has to stay alive for the whole test.
    const json::Value doc = parse(R"({"s": "", "n": null, "u": 4294967295, "big": 4294967296, "neg": -1,
                                      "f": 3.0, "k": "closures", "a": ["x", ""], "d": "ABCDEF"})");
    const json::Object& o = *doc.as_object();
    EXPECT_EQ(json_field(o, "zz", "rec").error().message, "rec has no \"zz\" field");
    EXPECT_EQ(json_nonempty_string_field(o, "s", "rec").error().message, "rec must not be empty");
    EXPECT_EQ(json_string_field(o, "n", "rec").error().message, "rec must be a string");
    // The null that the plain string reader has just refused is a valid absence here: the result
    // succeeds and holds an empty optional. An empty string is still an error.
    EXPECT_FALSE(json_optional_nonempty_string_field(o, "n", "rec").value().has_value());
    EXPECT_EQ(json_optional_nonempty_string_field(o, "s", "rec").error().message,
              "rec must be null or a nonempty string");
    EXPECT_EQ(json_u32_value(*o.find("u"), "rec").value(), 4294967295u);
    // 3.0 is refused although its value is whole: a number written as a float does not count as an
    // integer.
    for (const char* key : {"big", "neg", "f"})
        EXPECT_EQ(json_u32_value(*o.find(key), "rec").error().message, "rec must be a nonnegative u32");
    EXPECT_EQ(json_prepared_kernel_id_field(o, "rec").error().message, "rec has no \"prepared_kernel_id\" field");
    EXPECT_EQ(expect_nonempty_json_strings(*o.find("a")->as_array(), "rec").error().message,
              "rec must contain only nonempty strings");
    // "closures" begins with "closure", so a comparison by prefix alone would wrongly accept it.
    EXPECT_EQ(expect_json_string_constant(o, "k", "closure", "rec").error().message,
              R"(rec "k" is "closures", expected "closure")");
    EXPECT_EQ(parse_direct_executor_role("closures", "rec").error().message,
              R"(rec has unsupported direct role "closures")");
    EXPECT_EQ(parse_direct_executor_role("closure", "rec").value(), DirectExecutorRole::Closure);
    // "ABCDEF" breaks both rules at once, being uppercase and six characters long instead of 64.
    EXPECT_EQ(json_digest_field(o, "d", "rec").error().message, "rec must be a lowercase SHA-256 digest");
}

}  // namespace
}  // namespace corvesta::recurrence
