// The plain path form: each ill-formed UTF-8 sequence's maximal subpart
// becomes one U+FFFD, as Python's bytes.decode("utf-8", "replace") does
// (the expected texts are its output).
#include "core/artifact/text_forms.hpp"

#include <gtest/gtest.h>

#include <string>

namespace corvesta::artifact::text_forms {
namespace {

// Each case compares the whole output string, so both the number of replacement characters and the
// bytes kept around them are checked.
TEST(TextForms, LossyUtf8ReplacesMaximalSubpartsAsPythonDoes) {
    struct Case {
        const char* label;
        std::string bytes;
        std::string text;
    };
    // The three UTF-8 bytes of U+FFFD, so a case's count of r is its count of replaced subparts.
    const std::string r = "\xef\xbf\xbd";
    // E2 82 is a valid start of a three-byte sequence, so the pair yields one r. ED allows only 80
    // to 9F next, so ED A0 80 breaks after ED and yields three. Literals are split before a or b
    // because a hex escape would swallow those letters.
    const Case cases[] = {
        {"empty", "", ""},
        {"ascii", "abc", "abc"},
        {"two-byte", "\xc3\xa9", "\xc3\xa9"},
        {"four-byte", "\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
        {"lone continuation",
         "a\x80"
         "b",
         "a" + r + "b"},
        {"truncated at the end", "\xe2\x82", r},
        {"truncated before ascii", "\xe2\x82zz", r + "zz"},
        {"fourth byte not continuation",
         "\xf0\x9f\x98"
         "a",
         r + "a"},
        {"surrogate: each byte", "\xed\xa0\x80", r + r + r},
        {"beyond U+10FFFF: each byte", "\xf4\x90\x80\x80", r + r + r + r},
        {"overlong two-byte", "\xc0\xaf", r + r},
        {"overlong three-byte", "\xe0\x80\xaf", r + r + r},
        {"fault after a good sequence", "\xc3\xa9x\xe2(\xa1", "\xc3\xa9x" + r + "(" + r},
        {"never lead bytes", "\xff\xfe", r + r},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(lossy_utf8(c.bytes), c.text);
    }
}

}  // namespace
}  // namespace corvesta::artifact::text_forms
