#include "core/foundations/utf8.hpp"

#include <gtest/gtest.h>

#include <string>

namespace corvesta {
namespace {

TEST(Utf8, Validity) {
    struct Case {
        const char* label;
        std::string bytes;
        bool valid;
    };
    const Case cases[] = {
        {"ascii", "abc", true},
        {"empty", "", true},
        {"two-byte", "\xc3\xa9", true},
        {"largest scalar", "\xf4\x8f\xbf\xbf", true},
        {"beyond U+10FFFF", "\xf4\x90\x80\x80", false},
        {"overlong slash", "\xc0\xaf", false},
        {"overlong three-byte", "\xe0\x80\xaf", false},
        {"surrogate", "\xed\xa0\x80", false},
        {"lone continuation", "\x80", false},
        {"truncated", "\xe2\x82", false},
        {"five-byte lead", "\xf8\x88\x80\x80\x80", false},
        // ASCII runs around longer sequences, and faults after such a run.
        {"ascii around two-byte",
         "ab\xc3\xa9"
         "cd\xf0\x9f\x98\x80"
         "e",
         true},
        {"truncated after ascii", "abc\xe2\x82", false},
        {"lone continuation after ascii",
         "ab\x80"
         "c",
         false},
        {"surrogate between ascii",
         "a\xed\xa0\x80"
         "b",
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(is_valid_utf8(std::string_view(c.bytes)), c.valid);
    }
}

TEST(Utf8, WhiteSpaceAtTheEnds) {
    struct Case {
        const char* label;
        std::string text;
        bool starts, ends;
    };
    const Case cases[] = {
        {"none", "12", false, false},
        {"blank before", " 12", true, false},
        {"line feed after", "12\n", false, true},
        {"next line after", "12\xc2\x85", false, true},
        {"em space before",
         "\xe2\x80\x83"
         "1",
         true, false},
        {"narrow no-break space after", "1\xe2\x80\xaf", false, true},
        {"zero-width space is not white space",
         "\xe2\x80\x8b"
         "1\xe2\x80\x8b",
         false, false},
        {"empty", "", false, false},
        {"invalid tail", "1\xa0", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(starts_with_unicode_white_space(c.text), c.starts);
        EXPECT_EQ(ends_with_unicode_white_space(c.text), c.ends);
    }
}

}  // namespace
}  // namespace corvesta
