// The tokenizer and the generic parse: every syntax message with its
// position, number classification and string unescaping.
#include <gtest/gtest.h>

#include <string>

#include "core/json/json.hpp"

namespace json = corvesta::json;

namespace {

// Folds both results of a parse into one string, so a table row can expect a document or an error
// with the same comparison. The "ok " prefix keeps a parsed value from being mistaken for an error
// text.
std::string outcome(std::string_view doc, json::ParseOptions options = {}) {
    auto v = json::parse_value_detailed(doc, options);
    if (!v) return v.error().to_string();
    // The value is shown through the compact writer, so an expectation pins the writer's number
    // and escape forms as well as the parsed value.
    return "ok " + json::to_json(*v);
}

// One table row: `expected` is the whole text `outcome` returns, position included.
struct Case {
    const char* label;
    std::string doc;
    std::string expected;
};

TEST(JsonSyntax, MessagesAndPositions) {
    // A number out of range is placed at its last byte: in "[-1.5e308, -1.8e308]" the second
    // number fills columns 12 to 19. Bytes that are not valid UTF-8 are reported at the closing
    // quote instead, so the three bytes of an encoded surrogate give column 5. Integers outside
    // the 64-bit ranges become binary64, as does -0, because no integer can hold its sign.
    const Case cases[] = {
        {"empty text", "", "EOF while parsing a value at line 1 column 0"},
        {"whitespace only", " \t\r\n ", "EOF while parsing a value at line 2 column 1"},
        {"list cut off", "[1,2", "EOF while parsing a list at line 1 column 4"},
        {"list after comma cut off", "[1,", "EOF while parsing a value at line 1 column 3"},
        {"missing list comma", "[1 2]", "expected `,` or `]` at line 1 column 4"},
        {"missing colon", "{\"a\" 1}", "expected `:` at line 1 column 6"},
        {"missing object comma", "{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
        {"object trailing comma", "{\"a\":1,}", "trailing comma at line 1 column 8"},
        {"list trailing comma", "[1, ]", "trailing comma at line 1 column 5"},
        {"number key", "{1:2}", "key must be a string at line 1 column 2"},
        {"comma first in object", "{,}", "key must be a string at line 1 column 2"},
        {"object after comma cut off", "{\"a\":1,", "EOF while parsing a value at line 1 column 7"},
        {"object after key cut off", "{\"a\"", "EOF while parsing an object at line 1 column 4"},
        {"object cut off", "{", "EOF while parsing an object at line 1 column 1"},
        {"string cut off", "\"abc", "EOF while parsing a string at line 1 column 4"},
        {"literal cut off", "nul", "EOF while parsing a value at line 1 column 3"},
        {"misspelt null", "nulx", "expected ident at line 1 column 4"},
        {"misspelt true", "trUe", "expected ident at line 1 column 3"},
        {"misspelt false", "[fals]", "expected ident at line 1 column 6"},
        {"stray byte", "@", "expected value at line 1 column 1"},
        {"NaN", "NaN", "expected value at line 1 column 1"},
        {"Infinity", "[Infinity]", "expected value at line 1 column 2"},
        {"minus Infinity", "-Infinity", "invalid number at line 1 column 2"},
        {"undefined escape", "\"\\x\"", "invalid escape at line 1 column 3"},
        {"escape cut off", "\"\\", "EOF while parsing a string at line 1 column 2"},
        {"leading zero", "01", "invalid number at line 1 column 2"},
        {"minus alone", "-", "EOF while parsing a value at line 1 column 1"},
        {"minus letter", "-a", "invalid number at line 1 column 2"},
        {"point at end", "1.", "EOF while parsing a value at line 1 column 2"},
        {"point without digit", "1.e5", "invalid number at line 1 column 3"},
        {"exponent at end", "1e", "EOF while parsing a value at line 1 column 2"},
        {"exponent sign at end", "1e+", "EOF while parsing a value at line 1 column 3"},
        {"exponent letter", "1ex", "invalid number at line 1 column 3"},
        {"too large", "1e400", "number out of range at line 1 column 5"},
        {"too large negative", "[-1.5e308, -1.8e308]", "number out of range at line 1 column 19"},
        {"exponent beyond 32 bits", "1e99999999999", "number out of range at line 1 column 13"},
        {"exponent beyond 32 bits, positioned past the number", "[1, 25e+99999999999, 2]",
         "number out of range at line 1 column 19"},
        {"exponent beyond 32 bits underflows to zero", "[-1e-99999999999, 0e99999999999, 1]", "ok [-0.0,0.0,1]"},
        {"high surrogate then quote", "\"\\ud800\"", "unexpected end of hex escape at line 1 column 8"},
        {"high surrogate then other escape", "\"\\ud800\\n\"", "unexpected end of hex escape at line 1 column 9"},
        {"high surrogate then non-low", "\"\\ud800\\u0041\"",
         "lone leading surrogate in hex escape at line 1 column 13"},
        {"low surrogate alone", "\"\\udc00\"", "lone leading surrogate in hex escape at line 1 column 7"},
        {"hex escape cut off", "\"\\u12\"", "EOF while parsing a string at line 1 column 6"},
        {"hex escape bad digit", "\"\\u12x4\"", "invalid escape at line 1 column 6"},
        {"control byte", "\"a\x01\"",
         "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
        {"raw line feed", "[\"a\nb\"]",
         "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
        {"invalid UTF-8", "\"a\xff\"", "invalid unicode code point at line 1 column 4"},
        {"UTF-8 surrogate", "\"\xed\xa0\x80\"", "invalid unicode code point at line 1 column 5"},
        {"overlong UTF-8", "\"\xc0\xaf\"", "invalid unicode code point at line 1 column 4"},
        {"after document", "[1] x", "trailing characters at line 1 column 5"},
        {"second value", "1 2", "trailing characters at line 1 column 3"},
        {"line counting", "[\n1,\n@]", "expected value at line 3 column 1"},
        {"carriage return is no line break", "[\r\n \r@", "expected value at line 2 column 3"},
        {"whitespace after document", "{} \n\t\r ", "ok {}"},
        {"numbers keep their form",
         "[0, -0, 1.0, 1e2, -5, 18446744073709551615, 18446744073709551616, -9223372036854775808, "
         "-9223372036854775809]",
         "ok [0,-0.0,1.0,100.0,-5,18446744073709551615,1.8446744073709552e19,-9223372036854775808,"
         "-9.223372036854776e18]"},
        {"correct rounding", "[0.1, 2.2250738585072011e-308, 9007199254740993, 1e23, 5e-324, 1e-400, -1e-99999999999]",
         "ok [0.1,2.225073858507201e-308,9007199254740993,1e23,5e-324,0.0,-0.0]"},
        {"escapes resolved", "\"\\\"\\\\\\/\\b\\f\\n\\r\\t\\u00e9\\ud83d\\ude00\"",
         "ok \"\\\"\\\\/\\b\\f\\n\\r\\t\xc3\xa9\xf0\x9f\x98\x80\""},
        {"objects sorted, last value wins", "{\"b\":1,\"a\":2,\"b\":3}", "ok {\"a\":2,\"b\":3}"},
    };
    // A failed row does not stop the loop, and the trace names the row it belongs to.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(outcome(c.doc), c.expected);
    }
}

// The default options sort the members and keep the last value. Here the same document is read in
// document order, once keeping repeated keys and once refusing them.
TEST(JsonSyntax, ObjectOrderOptions) {
    const std::string doc = "{\"b\":1,\"a\":{\"y\":1,\"x\":2},\"b\":3}";
    // Both "b" members survive, and the inner object keeps "y" before "x", so the order option
    // reaches nested objects too.
    EXPECT_EQ(outcome(doc, {json::ObjectOrder::Document, json::DuplicateKeys::Keep}),
              "ok {\"b\":1,\"a\":{\"y\":1,\"x\":2},\"b\":3}");
    // Column 28 is the closing quote of the second "b".
    EXPECT_EQ(outcome(doc, json::kStrictDocumentOrder), "duplicate field `b` at line 1 column 28");
    // The colon is missing as well, but the repeated key is the error reported. The blank after
    // the key has been passed by then, so the position is the brace at column 12 and not the quote
    // at column 10.
    EXPECT_EQ(outcome("{\"a\":1,\"a\" }", json::kStrictDocumentOrder), "duplicate field `a` at line 1 column 12");
    // Large objects switch to a set for the duplicate check.
    std::string big = "{";
    // Each member leaves a comma behind it, so appending one more member and a brace completes the
    // document.
    for (int i = 0; i < 40; ++i) big += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
    // "duplicate field `k3` " is 21 characters long; comparing only those leaves the position
    // open.
    EXPECT_EQ(outcome(big + "\"k3\":0}", json::kStrictDocumentOrder).substr(0, 21), "duplicate field `k3` ");
    // The loop stopped at k39, so k40 is a new key and all 41 members are accepted.
    EXPECT_EQ(outcome(big + "\"k40\":0}", json::kStrictDocumentOrder).substr(0, 3), "ok ");
    // Around the switch from the direct search to the set: a repeat of the
    // first, the fifteenth or the sixteenth member, found as the sixteenth,
    // seventeenth or a later member, is refused; without refusal it is kept.
    for (const int members : {15, 16, 17, 18}) {
        // The keys count from zero: k14 is the fifteenth member, and the appended repeat is member
        // number `members` + 1.
        std::string head = "{";
        for (int i = 0; i < members; ++i) head += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
        for (const int repeated : {0, 14, members - 1}) {
            SCOPED_TRACE(std::to_string(members) + " members, repeat of k" + std::to_string(repeated));
            const std::string repeat = head + "\"k" + std::to_string(repeated) + "\":0}";
            // A key number of two digits makes the expected prefix one character longer, 22
            // instead of 21.
            EXPECT_EQ(outcome(repeat, json::kStrictDocumentOrder).substr(0, 21 + (repeated >= 10 ? 1 : 0)),
                      "duplicate field `k" + std::to_string(repeated) + "` ");
            const auto kept =
                json::parse_value_detailed(repeat, {json::ObjectOrder::Document, json::DuplicateKeys::Keep});
            // Stops here on a failed parse, since the next line dereferences the result.
            ASSERT_TRUE(kept);
            // The repeat is stored as a member of its own, which makes one more than `head` holds.
            EXPECT_EQ(kept->as_object()->size(), static_cast<std::size_t>(members + 1));
        }
    }
}

// 127 open containers are accepted and the 128th is refused at its own opening byte, for lists and
// objects alike.
TEST(JsonSyntax, NestingBudget) {
    const auto nested = [](int n) { return std::string(n, '[') + std::string(n, ']'); };
    EXPECT_EQ(outcome(nested(127)).substr(0, 3), "ok ");
    EXPECT_EQ(outcome(nested(128)), "recursion limit exceeded at line 1 column 128");
    // The refusal comes at byte 128 however long the text is, so the recursion stays bounded and
    // the missing closing brackets are never reached.
    EXPECT_EQ(outcome(std::string(100000, '[')), "recursion limit exceeded at line 1 column 128");
    std::string objects;
    // Each opening takes five bytes, so the 128th brace is byte 127 * 5 + 1 = 636.
    for (int i = 0; i < 128; ++i) objects += "{\"a\":";
    EXPECT_EQ(outcome(objects), "recursion limit exceeded at line 1 column 636");
}

}  // namespace
