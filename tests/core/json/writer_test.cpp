// The writers: canonical forms (both styles), the compact form, number texts
// and the digests over canonical bytes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/foundations/digest.hpp"
#include "core/json/canonical_without.hpp"
#include "core/json/json.hpp"

namespace json = corvesta::json;

namespace {

// Keeps document order and repeated keys, so sorting and dropping repeats is left to the writer
// under test. With the default options the parser would already have done that work and the
// canonical tables would prove little.
json::Value parse(std::string_view text) {
    auto v = json::parse_value(text, json::ParseOptions{json::ObjectOrder::Document, json::DuplicateKeys::Keep});
    EXPECT_TRUE(v.has_value()) << (v ? "" : v.error().message);
    // A text that does not parse is recorded as a failure, and a default value is returned so that
    // the test can go on.
    return v ? *v : json::Value();
}

// `doc` is parsed first and then written; `expected` is the exact output, without a line end.
struct WriterCase {
    const char* label;
    std::string doc;
    std::string expected;
};

TEST(JsonCanonical, AsciiForm) {
    // Exponents have at least two digits and always a sign: 1e16 is written 1e+16 and 2.5e-6 as
    // 2.5e-06. 1e15 is still written out in full. DEL is escaped in this form although JSON does
    // not demand it, while the slash is left alone.
    const WriterCase cases[] = {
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
    for (const WriterCase& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(json::canonical_json(parse(c.doc)), c.expected);
    }
    // The 23 bytes are exactly the first row's text, so no line feed or terminator is appended.
    EXPECT_EQ(json::canonical_json(parse("{\"b\":1,\"a\":[true,null]}")).size(), 23u);
}

// Differs from the ASCII form in two ways: characters from DEL upwards are copied as they are, and
// a negative exponent is not padded, so 0.0000015 becomes 1.5e-6 and not 1.5e-06.
TEST(JsonCanonical, Utf8Form) {
    const WriterCase cases[] = {
        {"members sorted", "{\"b\":1,\"a\":[true,null,\"x\\ny\"]}", "{\"a\":[true,null,\"x\\ny\"],\"b\":1}"},
        {"non-ASCII and DEL copied", "[\"\\u001f\", \"\\u00e9\", \"\\u007f\", \"\\ud83d\\ude00\"]",
         "[\"\\u001f\",\"\xc3\xa9\",\"\x7f\",\"\xf0\x9f\x98\x80\"]"},
        {"key beginning with a non-ASCII character after z", "{\"\\u00e9\":1,\"z\":2}", "{\"z\":2,\"\xc3\xa9\":1}"},
        {"binary64 table", "[1.0, 0.00001, 1e15, 1e16, 0.0000015, 2.5e100, 123456.0]",
         "[1.0,0.00001,1000000000000000.0,1e+16,1.5e-6,2.5e+100,123456.0]"},
    };
    for (const WriterCase& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(json::canonical_json(parse(c.doc), json::CanonicalStyle::Utf8), c.expected);
    }
}

TEST(JsonCanonical, Digests) {
    const json::Value empty(json::Object{});
    EXPECT_EQ(json::canonical_json_sha256_hex(empty), corvesta::sha256_hex(std::string_view("{}")));
    // The fixed text pins the hash function too; the line above would still pass if both of its
    // sides were wrong in the same way.
    EXPECT_EQ(json::canonical_json_sha256_hex(empty),
              "44136fa355b3678a1146ad16f7e8649e94fb4fc21fe77e8310c060f61caaff8a");
    // The line form hashes the canonical bytes followed by one line feed, so the two digests of
    // one value are not interchangeable.
    EXPECT_EQ(json::canonical_json_line_sha256_hex(empty), corvesta::sha256_hex(std::string_view("{}\n")));
    EXPECT_NE(json::canonical_json_line_sha256_hex(empty), json::canonical_json_sha256_hex(empty));
    // Whitespace, member order and escape forms do not change the digest.
    EXPECT_EQ(json::canonical_json_sha256_hex(parse("{\"b\": \"\\u0041\", \"a\": 1}")),
              json::canonical_json_sha256_hex(parse("{\"a\":1,\"b\":\"A\"}")));
}

// The compact form sorts nothing, so "b" stays ahead of "a". Its exponents have neither plus sign
// nor padding: 1e16 here is 1e+16 in the canonical forms.
TEST(JsonWriter, CompactFormKeepsStoredOrder) {
    const json::Value v = parse("{\"b\": [1, -2, 1e16, 1.5e-7, \"\\u00e9\\n\\u007f\"], \"a\": {}}");
    EXPECT_EQ(json::to_json(v), "{\"b\":[1,-2,1e16,1.5e-7,\"\xc3\xa9\\n\x7f\"],\"a\":{}}");
    // JSON has no text for an infinity or a NaN. Both writers put null in their place, so such a
    // value does not survive being written and read again.
    json::Array nonfinite{json::Value(std::numeric_limits<double>::infinity()), json::Value(std::nan(""))};
    EXPECT_EQ(json::to_json(json::Value(nonfinite)), "[null,null]");
    EXPECT_EQ(json::canonical_json(json::Value(nonfinite)), "[null,null]");
}

TEST(JsonWriter, AsciiStringOfInvalidUtf8) {
    std::string out;
    // The length is passed explicitly. The last byte, 0xc3, would start a two-byte sequence but
    // the text ends there, so it is escaped alone just like 0xff. The result is the same as for
    // the characters U+00FF and U+00C3, so the original bytes cannot be recovered from it.
    json::write_ascii_json_string(std::string_view("a\xff\xc3", 3), out);
    EXPECT_EQ(out, "\"a\\u00ff\\u00c3\"");
}

// Follows one object through sorted insertion, an append that breaks the order, and a removal that
// spans repeated keys.
TEST(JsonWriter, ObjectEditing) {
    json::Object o;
    o.insert_or_assign("b", json::Value(1));
    o.insert_or_assign("a", json::Value(2));
    // Replaces the value stored under "b", so the object still has two members.
    o.insert_or_assign("b", json::Value(3));
    EXPECT_TRUE(o.is_sorted());
    EXPECT_EQ(json::to_json(json::Value(o)), "{\"a\":2,\"b\":3}");
    // Built from one list of members: the same sorted object, last value kept.
    const json::Value listed = json::object_of({{"b", json::Value(1)}, {"a", json::Value(2)}, {"b", json::Value(3)}});
    EXPECT_EQ(listed, json::Value(o));
    EXPECT_TRUE(listed.as_object()->is_sorted());
    // Appends without looking for an existing "a", which leaves a, b, a in the list and clears the
    // flag.
    o.push_back("a", json::Value(4));
    EXPECT_FALSE(o.is_sorted());
    // With the key stored twice, `find` returns the later value. That agrees with the canonical
    // form, where the last value counts too.
    EXPECT_EQ(*o.find("a")->as_u64(), 4u);
    EXPECT_EQ(json::canonical_json(json::Value(o)), "{\"a\":4,\"b\":3}");
    // Removes both members named "a", not just the one `find` would return.
    EXPECT_TRUE(o.erase("a"));
    EXPECT_EQ(json::to_json(json::Value(o)), "{\"b\":3}");
}

// `find` and the canonical writer trust the sorted flag, so the member list
// is read-only from outside: no caller can reorder keys behind the flag.
// Removing the last member or taking the whole list keeps the flag true.
static_assert(std::is_const_v<std::remove_reference_t<decltype(std::declval<json::Object&>().members())>>);

TEST(JsonWriter, ObjectMembersChangeOnlyThroughTheObject) {
    json::Object o;
    // Inserted as c, a, d, b but stored in key order, so the last member, removed next, is "d" and
    // not "b", which was inserted last.
    for (const char* key : {"c", "a", "d", "b"}) o.insert_or_assign(key, json::Value(key));
    o.pop_back();
    EXPECT_TRUE(o.is_sorted());
    EXPECT_EQ(json::to_json(json::Value(o)), "{\"a\":\"a\",\"b\":\"b\",\"c\":\"c\"}");
    ASSERT_NE(o.find("b"), nullptr);
    EXPECT_EQ(o.find("d"), nullptr);

    o.push_back("a", json::Value(1));  // out of order: the flag clears
    EXPECT_FALSE(o.is_sorted());
    // The object holds a, b, c and the appended a. The list comes out in stored order, repeats
    // included.
    const std::vector<json::Member> taken = o.release_members();
    ASSERT_EQ(taken.size(), 4u);
    EXPECT_EQ(taken.back().key, "a");
    EXPECT_TRUE(o.empty());
    EXPECT_TRUE(o.is_sorted());  // empty again, and sorted as every new object
    // The flag was reset when the list was taken, so sorted insertion works again on the same
    // object.
    o.insert_or_assign("z", json::Value(0));
    o.insert_or_assign("y", json::Value(1));
    EXPECT_EQ(json::to_json(json::Value(o)), "{\"y\":1,\"z\":0}");
    json::Object none;
    none.pop_back();  // nothing to remove
    EXPECT_TRUE(none.empty());
}

// The writers against plain ones written byte by byte from the forms' rules
// (sorting a copy of each object's members), over random values: strings of
// every byte class at every position of a word, runs long and short, valid
// and invalid UTF-8; objects sorted, in document order, with repeated keys,
// small and large, whole and with members left out; each written after
// text already in the string.
namespace reference {

// The UTF-8 form copies every byte from 0x20 up except the quote and the backslash. DEL and
// malformed sequences therefore pass through unchanged.
void utf8_string(std::string_view text, std::string& out) {
    out += '"';
    for (const char ch : text) {
        // Where char is signed, a byte such as 0xc3 is negative and would pass the `c < 0x20` test
        // below; the cast prevents that.
        const auto c = static_cast<unsigned char>(ch);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c < 0x20) out += fmt::format("\\u{:04x}", c);
                else out += ch;
        }
    }
    out += '"';
}

// The scalar at text[i] and its length, or length 0 for a byte that starts
// no well-formed UTF-8 sequence (overlong forms, surrogates and values past
// U+10FFFF are not well formed).
std::pair<std::uint32_t, std::size_t> scalar_at(std::string_view text, std::size_t i) {
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned c = byte(i);
    if (c < 0x80) return {c, 1};
    // The lead byte gives the length. Continuation bytes (0x80 to 0xBF) and bytes from 0xF8 up
    // start no sequence and give zero.
    const std::size_t n = c >= 0xF8 ? 0 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 0;
    // Must come before the loop, which reads the following bytes without checking the end of the
    // text.
    if (n == 0 || i + n > text.size()) return {0, 0};
    // Strips the length marker from the lead byte. For c3 a9 the mask is 0x1F, leaving 3; the loop
    // then shifts by six and adds 0x29, which gives 0xE9.
    std::uint32_t cp = c & (0x7F >> n);
    for (std::size_t k = 1; k < n; ++k) {
        if ((byte(i + k) & 0xC0) != 0x80) return {0, 0};
        cp = (cp << 6) | (byte(i + k) & 0x3F);
    }
    // The smallest scalar that needs each length, indexed by the length. c0 af decodes to 0x2F,
    // below the 0x80 required for two bytes, so it is refused as overlong.
    const std::uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < least[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {0, 0};
    return {cp, n};
}

// Decodes one scalar at a time, so the output depends on whole characters and not on single bytes,
// except where the text is malformed.
void ascii_string(std::string_view text, std::string& out) {
    out += '"';
    for (std::size_t i = 0; i < text.size();) {
        const auto [cp, n] = scalar_at(text, i);
        if (n == 0) {
            out += fmt::format("\\u{:04x}", static_cast<unsigned char>(text[i]));
            ++i;
            continue;
        }
        i += n;
        // The range stops before 0x7F, so DEL falls through to the numeric escape at the end.
        if (cp >= 0x20 && cp < 0x7F) {
            if (cp == '"' || cp == '\\') out += '\\';
            out += static_cast<char>(cp);
        } else if (cp == '\b' || cp == '\f' || cp == '\n' || cp == '\r' || cp == '\t') {
            std::string escaped;
            utf8_string(std::string(1, static_cast<char>(cp)), escaped);
            // `escaped` is four characters long, a quote, the two of the escape and a quote, so
            // this takes the middle pair.
            out += escaped.substr(1, 2);
        } else if (cp > 0xFFFF) {
            // Characters past U+FFFF need a surrogate pair. For U+1F600 the offset is 0xF600; its
            // upper bits give 0xD83D and its lower ten bits 0xDE00.
            out +=
                fmt::format("\\u{:04x}\\u{:04x}", 0xD800 + ((cp - 0x10000) >> 10), 0xDC00 + ((cp - 0x10000) & 0x3FF));
        } else {
            // Takes what is left: the control characters without a short escape, DEL, and
            // everything up to U+FFFF.
            out += fmt::format("\\u{:04x}", cp);
        }
    }
    out += '"';
}

// The last argument selects the form of a binary64: zero for the compact form, otherwise the least
// number of digits in a negative exponent. Binary64 texts come from the library's own functions,
// so it is the tables above that pin their digits.
void number(const json::Value& v, std::string& out, int canonical_exponent_digits) {
    // The accessors return null when the value holds another number type, so the order of the
    // tests picks the stored representation.
    if (const auto* u = v.as_u64()) out += std::to_string(*u);
    else if (const auto* i = v.as_i64()) out += std::to_string(*i);
    else if (canonical_exponent_digits > 0) json::write_f64_canonical(*v.as_f64(), out, canonical_exponent_digits);
    else json::write_f64(*v.as_f64(), out);
}

// Writes members as they are stored, repeated keys included, because the compact form neither
// sorts nor drops anything.
void compact(const json::Value& v, std::string& out) {
    if (v.is_null()) out += "null";
    else if (v.is_bool()) out += *v.as_bool() ? "true" : "false";
    else if (v.is_number()) number(v, out, 0);
    else if (v.is_string()) utf8_string(*v.as_string(), out);
    else if (v.is_array()) {
        out += '[';
        for (std::size_t i = 0; i < v.as_array()->size(); ++i) {
            if (i > 0) out += ',';
            compact((*v.as_array())[i], out);
        }
        out += ']';
    } else {
        out += '{';
        for (std::size_t i = 0; i < v.as_object()->size(); ++i) {
            if (i > 0) out += ',';
            utf8_string(v.as_object()->members()[i].key, out);
            out += ':';
            compact(v.as_object()->members()[i].value, out);
        }
        out += '}';
    }
}

// `ascii` chooses the string escapes and the exponent width together, and is passed down unchanged
// to every nested value.
void canonical(const json::Value& v, std::string& out, bool ascii) {
    const auto string = [&](std::string_view s) { ascii ? ascii_string(s, out) : utf8_string(s, out); };
    if (v.is_null()) out += "null";
    else if (v.is_bool()) out += *v.as_bool() ? "true" : "false";
    else if (v.is_number()) number(v, out, ascii ? 2 : 1);
    else if (v.is_string()) string(*v.as_string());
    else if (v.is_array()) {
        out += '[';
        for (std::size_t i = 0; i < v.as_array()->size(); ++i) {
            if (i > 0) out += ',';
            canonical((*v.as_array())[i], out, ascii);
        }
        out += ']';
    } else {
        // Sorts a copy, since the value is const and its member list is read-only.
        std::vector<json::Member> members = v.as_object()->members();
        // The sort has to be stable: members with equal keys keep their stored order, so the last
        // of a run is the one stored last. {"b":1,"a":2,"b":3} becomes a:2, b:1, b:3, and b:1 is
        // then skipped.
        std::stable_sort(members.begin(), members.end(),
                         [](const json::Member& a, const json::Member& b) { return a.key < b.key; });
        out += '{';
        bool first = true;
        for (std::size_t i = 0; i < members.size(); ++i) {
            if (i + 1 < members.size() && members[i + 1].key == members[i].key) continue;  // the last one counts
            // A flag and not `i > 0`, because the member at index zero may have been skipped as a
            // repeat.
            if (!first) out += ',';
            first = false;
            string(members[i].key);
            out += ':';
            canonical(members[i].value, out, ascii);
        }
        out += '}';
    }
}

}  // namespace reference

// The pieces mix characters with short escapes, other controls, DEL, valid sequences of two to
// four bytes, and malformed ones: lone bytes, overlong forms, a surrogate and a value past
// U+10FFFF. The text can also come out empty.
std::string random_text(std::mt19937_64& rng) {
    static const char* const kPieces[] = {"a",
                                          "Z",
                                          "0",
                                          " ",
                                          "~",
                                          "\"",
                                          "\\",
                                          "/",
                                          "\b",
                                          "\f",
                                          "\n",
                                          "\r",
                                          "\t",
                                          "\x01",
                                          "\x1f",
                                          "\x7f",
                                          "\xc3\xa9",
                                          "\xc2\x80",
                                          "\xdf\xbf",
                                          "\xe2\x80\xa8",
                                          "\xef\xbf\xbd",
                                          "\xf0\x9f\x98\x80",
                                          "\xf4\x8f\xbf\xbf",
                                          "\xff",
                                          "\xc3",
                                          "\xc0\xaf",
                                          "\xe0\x80\xaf",
                                          "\xed\xa0\x80",
                                          "\xf4\x90\x80\x80",
                                          "\xf8\x88\x80\x80\x80",
                                          "\x80"};
    std::string text;
    const int pieces = static_cast<int>(rng() % 6);
    for (int i = 0; i < pieces; ++i) {
        text.append(rng() % 24, "abcdefghijklmnopqrstuvwx"[rng() % 24]);  // runs across word boundaries
        text += kPieces[rng() % std::size(kPieces)];
    }
    // A run of up to 39 equal bytes at the end gives the writers a long stretch with nothing to
    // escape.
    if (rng() % 3 == 0) text.append(rng() % 40, 'q');
    // Appended as a character, since a NUL inside one of the C string pieces would end that piece.
    if (rng() % 8 == 0) text += '\0';
    return text;
}

// Beyond depth 3 only the six scalar kinds are drawn, so the recursion ends. A caller passing
// depth 3 gets at most one level of container.
json::Value random_value(std::mt19937_64& rng, int depth) {
    const unsigned kind = depth > 3 ? static_cast<unsigned>(rng() % 6) : static_cast<unsigned>(rng() % 9);
    switch (kind) {
        case 0: return json::Value(nullptr);
        case 1: return json::Value(rng() % 2 == 0);
        // The random shift spreads the values over all bit lengths, where unshifted ones would
        // nearly all have about twenty digits.
        case 2: return json::Value(static_cast<std::uint64_t>(rng() >> (rng() % 64)));
        // Shifting by at least one makes the value fit a signed integer. Negating it and then
        // subtracting one covers -1 down to the smallest 64-bit integer without overflow.
        case 3: return json::Value(-static_cast<std::int64_t>(rng() >> (1 + rng() % 63)) - 1);
        case 4: {
            // An integer below 1000003 scaled by a power of two from -60 to 59, so the value is
            // finite and exact. A zero may be negated below, which also yields -0.0.
            const double f = std::ldexp(static_cast<double>(rng() % 1000003), static_cast<int>(rng() % 120) - 60);
            return json::Value(rng() % 2 ? f : -f);
        }
        case 5: return json::Value(random_text(rng));
        case 6: {
            json::Array a;
            for (std::size_t i = rng() % 5; i > 0; --i) a.push_back(random_value(rng, depth + 1));
            return json::Value(std::move(a));
        }
        default: {
            // Sorted (insert_or_assign) or document order (push_back, keys
            // repeated at times); up to 24 members, past the small-object sort.
            json::Object o;
            const bool sorted = kind == 7;
            std::vector<std::string> keys;
            // One object in four may have up to 24 members, the others up to five.
            for (std::size_t i = rng() % (rng() % 4 == 0 ? 25 : 6); i > 0; --i) {
                // One time in four an earlier key is taken again. In the sorted kind this replaces
                // a value; in the other it stores the key twice.
                std::string key = !keys.empty() && rng() % 4 == 0 ? keys[rng() % keys.size()] : random_text(rng);
                // The key is copied here before the calls below move it away.
                keys.push_back(key);
                if (sorted) o.insert_or_assign(std::move(key), random_value(rng, depth + 1));
                else o.push_back(std::move(key), random_value(rng, depth + 1));
            }
            return json::Value(std::move(o));
        }
    }
}

// Each value goes through the compact form and both canonical styles. A non-empty object is also
// written with members left out. The fixed seed makes a rerun of the same build meet the same
// values, so the number in a failure message identifies the case.
TEST(JsonWriter, EveryFormAgainstAPlainWriter) {
    std::mt19937_64 rng(20261220);
    // Counted only at the top level of each value, to prove at the end that the random mix really
    // contained these cases.
    std::size_t unsorted = 0, repeated = 0;
    for (int n = 0; n < 3000; ++n) {
        const json::Value v = random_value(rng, 0);
        if (const json::Object* o = v.as_object(); o != nullptr && !o->is_sorted()) {
            ++unsorted;
            for (std::size_t i = 0; i < o->size(); ++i)
                for (std::size_t j = i + 1; j < o->size(); ++j)
                    if (o->members()[i].key == o->members()[j].key) ++repeated;
        }
        // Appended to text already there, as the readers' digests write.
        const std::string prefix(rng() % 3 == 0 ? rng() % 200 : 0, 'p');
        // Both strings start from the same text, so a writer that cleared its output or measured
        // from position zero would show up in the comparison.
        std::string expected = prefix, actual = prefix;
        reference::compact(v, expected);
        json::write_json(v, actual);
        ASSERT_EQ(actual, expected) << "value " << n;
        // The function that returns a new string has no earlier text, so the prefix is cut from
        // the expectation.
        ASSERT_EQ(json::to_json(v), expected.substr(prefix.size())) << "value " << n;
        expected = prefix, actual = prefix;
        reference::canonical(v, expected, true);
        json::write_canonical_json(v, actual);
        ASSERT_EQ(actual, expected) << "value " << n;
        ASSERT_EQ(json::canonical_json(v), expected.substr(prefix.size())) << "value " << n;
        expected = prefix, actual = prefix;
        reference::canonical(v, expected, false);
        json::write_canonical_json(v, actual, json::CanonicalStyle::Utf8);
        ASSERT_EQ(actual, expected) << "value " << n;
        if (const json::Object* o = v.as_object(); o != nullptr && !o->empty()) {
            // Without a member (a key it holds, or one it lacks), and
            // without a member of one member's object value.
            const std::string omitted = rng() % 4 == 0 ? random_text(rng) : o->members()[rng() % o->size()].key;
            // An empty name means that no nested member is left out. Random keys can be empty as
            // well, and then have the same effect.
            const std::string nested = rng() % 2 == 0 ? o->members()[rng() % o->size()].key : std::string();
            const json::Value* nested_value = nested.empty() ? nullptr : o->find(nested);
            // Takes a key the nested object really holds when there is one, and otherwise a random
            // name that will usually match nothing.
            const std::string nested_omitted =
                nested_value != nullptr && nested_value->is_object() && !nested_value->as_object()->empty()
                    ? nested_value->as_object()->members()[rng() % nested_value->as_object()->size()].key
                    : random_text(rng);
            // An empty name leaves nothing out.
            json::Object edited = *o;
            if (!omitted.empty()) edited.erase(omitted);
            // The member list is read-only from outside, hence the const_cast below. It is sound
            // because `edited` is itself not const and only a value changes, never a key, so the
            // sorted flag stays true to the list.
            if (!nested.empty() && !nested_omitted.empty())
                for (const json::Member& m : edited.members())
                    if (m.key == nested && m.value.is_object())
                        const_cast<json::Value&>(m.value).as_object()->erase(nested_omitted);
            expected = prefix, actual = prefix;
            reference::canonical(json::Value(std::move(edited)), expected, true);
            // Compares leaving members out while writing with removing them from a copy first and
            // then writing that copy.
            json::write_canonical_json_without(*o, omitted, actual, nested, nested_omitted);
            ASSERT_EQ(actual, expected) << "value " << n;
        }
        // A string on its own, drawn for every round, so the string writer is tested also when the
        // value held none.
        const std::string text = random_text(rng);
        expected = prefix, actual = prefix;
        reference::ascii_string(text, expected);
        json::write_ascii_json_string(text, actual);
        ASSERT_EQ(actual, expected) << "text " << n;
    }
    // The mix holds objects in document order and keys stored twice.
    EXPECT_GT(unsorted, 100u);
    EXPECT_GT(repeated, 20u);
}

// A string of every length up to three words with at most one byte the
// forms escape, at every position: the writers test whole words (the last
// one overlapping the one before, a short text filled out to a word), and a
// byte missed at a word's edge would be copied unescaped.
TEST(JsonWriter, EveryStringLengthWithAnEscapeAtEveryPosition) {
    // The quote, the backslash and the control byte are escaped in both forms. DEL, the two-byte
    // character and the malformed byte are escaped only in the ASCII form and copied in the other.
    const char* const kSpecial[] = {"\"", "\\", "\x1f", "\x7f", "\xc3\xa9", "\xff"};
    for (std::size_t length = 0; length <= 24; ++length) {
        for (std::size_t at = 0; at <= length; ++at) {  // at == length: no special byte
            for (const char* special : kSpecial) {
                std::string text(length, 'k');
                // Replaces one byte by the special text. The two-byte character makes the whole
                // one byte longer, so texts reach 25 bytes.
                if (at < length) text.replace(at, 1, special);
                SCOPED_TRACE(::testing::Message() << "length " << length << ", special byte at " << at);
                std::string expected, actual;
                reference::ascii_string(text, expected);
                json::write_ascii_json_string(text, actual);
                EXPECT_EQ(actual, expected);
                expected.clear();
                reference::utf8_string(text, expected);
                EXPECT_EQ(json::to_json(json::Value(text)), expected);
                // No special byte was placed in this round, so the remaining ones would only
                // repeat the same plain text.
                if (at == length) break;
            }
        }
    }
}

// The row spans of a table-holding object: its text is the plain writer's,
// each element's bytes are its own canonical form, and an object element
// with the cut piece taken out is its form without the row key (which may
// stand first, last, alone, twice or not at all, in sorted or document order).
TEST(JsonWriter, RowSpansCutEachRowToItsFormWithoutTheRowKey) {
    std::mt19937_64 rng(20261221);
    const std::string row_key = "semantic_digest";
    // Count where the cut fell, so the test can prove that each placement came up often enough.
    std::size_t cut_first = 0, cut_later = 0, alone = 0, without = 0;
    for (int n = 0; n < 400; ++n) {
        json::Object table_holder;
        for (std::size_t t = rng() % 4; t > 0; --t) {
            json::Array rows;
            for (std::size_t r = rng() % 5; r > 0; --r) {
                // One row in six is any random value, which brings in rows that are not objects;
                // the others start as empty objects and are filled below.
                json::Value row = rng() % 6 == 0 ? random_value(rng, 3) : json::Value(json::Object());
                if (json::Object* o = row.as_object()) {
                    const bool sorted = rng() % 2 == 0;
                    for (std::size_t m = rng() % 5; m > 0; --m) {
                        // Keys before and after the row key's byte order.
                        std::string key = rng() % 2 == 0 ? "a" + random_text(rng) : "z" + random_text(rng);
                        // The name lies between the "a" and "z" keys in byte order, so in a sorted
                        // row it can stand first, in the middle or last. In document order it may
                        // also be stored more than once.
                        if (rng() % 3 == 0) key = row_key;
                        if (sorted) o->insert_or_assign(std::move(key), random_value(rng, 2));
                        else o->push_back(std::move(key), random_value(rng, 2));
                    }
                }
                rows.push_back(std::move(row));
            }
            // A list may sit under "header" too, where there is no nested member to leave out.
            const std::string key = rng() % 5 == 0 ? "header" : random_text(rng);
            if (rng() % 2 == 0) table_holder.insert_or_assign(key, json::Value(std::move(rows)));
            else table_holder.push_back(key, json::Value(std::move(rows)));
        }
        // Appended even if the key exists already; the later member is then the one that counts.
        if (rng() % 3 == 0) table_holder.push_back("header", random_value(rng, 1));

        const std::string prefix(rng() % 2 == 0 ? rng() % 50 : 0, 'p');
        std::string expected = prefix, actual = prefix;
        // The expected text comes from the overload without spans, which the random test above
        // compares with the plain writer. Recording spans must not change a byte.
        json::write_canonical_json_without(table_holder, "", expected, "header", "catalog_digest");
        json::CanonicalRowSpans spans;
        spans.rows.resize(3);  // emptied by the writer
        json::write_canonical_json_without(table_holder, "", actual, "header", "catalog_digest", row_key, spans);
        ASSERT_EQ(actual, expected) << "object " << n;

        // Every array member written is recorded once, its rows in order.
        std::size_t arrays_written = 0;
        // `find` returns the last member with a key, so comparing addresses skips earlier repeats,
        // which are never written and must not be recorded.
        for (const json::Member& m : table_holder.members())
            if (m.value.is_array() && table_holder.find(m.key) == &m.value &&
                !(m.key == "header" && m.value.is_object()))
                ++arrays_written;
        ASSERT_EQ(spans.arrays.size(), arrays_written) << "object " << n;
        // The rows of all arrays lie in one flat list. Each array records the index of its first
        // row, and its element i is at `first` + i.
        for (const json::CanonicalRowSpans::Rows& written : spans.arrays) {
            // Checked before the loop, which would otherwise read past the end of the list.
            ASSERT_LE(written.first + written.array->size(), spans.rows.size());
            for (std::size_t i = 0; i < written.array->size(); ++i) {
                const json::Value& element = (*written.array)[i];
                const json::CanonicalRowSpans::Row& row = spans.rows[written.first + i];
                // The offsets count from the start of the whole string, prefix included. The cut
                // must lie inside its row, and these bounds keep the substr calls below in range.
                ASSERT_TRUE(row.begin <= row.cut_begin && row.cut_begin <= row.cut_end && row.cut_end <= row.end &&
                            row.end <= actual.size());
                std::string form;
                reference::canonical(element, form, true);
                ASSERT_EQ(actual.substr(row.begin, row.end - row.begin), form) << "object " << n << " row " << i;
                std::string cut_form;
                if (const json::Object* o = element.as_object()) {
                    json::Object edited = *o;
                    // `erase` reports whether the row held the key at all; a row without it goes
                    // to the last counter.
                    if (edited.erase(row_key)) {
                        // A cut starting right after the opening brace means that the row key was
                        // written first, so the comma behind it has to go. Further on, the comma
                        // before it goes instead: {"a1":1,"semantic_digest":2} has to leave
                        // {"a1":1}.
                        if (edited.empty()) ++alone;
                        else if (row.cut_begin == row.begin + 1) ++cut_first;
                        else ++cut_later;
                    } else {
                        ++without;
                    }
                    reference::canonical(json::Value(std::move(edited)), cut_form, true);
                } else {
                    // A row that is not an object has no key to remove, so its cut is empty and
                    // both halves join to the full form.
                    ASSERT_EQ(row.cut_begin, row.cut_end) << "object " << n << " row " << i;
                    cut_form = form;
                }
                // Joins the bytes before and after the cut. A separator left over or missing on
                // either side would make the result differ from the row written without its key.
                ASSERT_EQ(actual.substr(row.begin, row.cut_begin - row.begin) +
                              actual.substr(row.cut_end, row.end - row.cut_end),
                          cut_form)
                    << "object " << n << " row " << i;
            }
        }
    }
    // Fails the test if changed random choices ever stop producing one of the four placements,
    // which the comparisons alone would not reveal.
    EXPECT_GT(cut_first, 20u);
    EXPECT_GT(cut_later, 20u);
    EXPECT_GT(alone, 20u);
    EXPECT_GT(without, 20u);
}

}  // namespace
