/*
 * Checks the UTF-8 routines on tables of byte strings: whether a text is valid, where its first
 * fault lies and how far it reaches, and whether white space stands at either end. In the fault
 * table a row goes through the validity check, the fault finder, the error text and the decoder of
 * one scalar value, and the four answers must agree. Rows are independent of each other, and the
 * label names the row in a failure.
 */
#include "core/foundations/utf8.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include <fmt/format.h>

namespace corvesta {
namespace {

TEST(Utf8, Validity) {
    struct Case {
        const char* label;
        std::string bytes;
        bool valid;
    };
    // Some literals are cut in two because a hex escape takes every hex digit that follows it:
    // \xa9 directly before "cd" would be read as one escape too large for a char. Adjacent
    // literals are joined after their escapes are resolved, so the bytes come out as meant.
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

// The verdicts are Python's bytes.decode("utf-8"): a fault's offset is the
// UnicodeDecodeError's start, its length end - start, and a truncated one
// the "unexpected end of data" reason.
TEST(Utf8, FirstFaultAsPythonReportsIt) {
    struct Case {
        const char* label;
        std::string bytes;
        std::optional<Utf8Fault> fault;
        char32_t first = 0;  // the first scalar value of a valid non-empty text
    };
    // Wraps the fault in an optional so that it stands in the same column as std::nullopt, which
    // marks a valid text. Rows leave out the last argument unless the text ends inside a sequence.
    const auto bad = [](std::size_t offset, std::size_t length, bool truncated = false) {
        return std::optional<Utf8Fault>(Utf8Fault{offset, length, truncated});
    };
    // The length covers the bytes that were still good as the start of a sequence, and is at least
    // 1. ED A0 80 gives (0, 1), since A0 may not follow ED; E2 82 followed by a letter gives (0,
    // 2). The truncated flag needs the text to end there: E2 82 alone is (0, 2, true), while E2 82
    // before "zz" is not truncated. The rows on both sides of the surrogates pin the range's
    // edges, D7FF and E000.
    const Case cases[] = {
        {"empty", "", std::nullopt},
        {"ascii", "abc", std::nullopt, U'a'},
        {"two-byte", "\xc3\xa9", std::nullopt, 0xE9},
        {"three-byte", "\xe2\x82\xac", std::nullopt, 0x20AC},
        {"four-byte", "\xf0\x9f\x98\x80", std::nullopt, 0x1F600},
        {"largest scalar", "\xf4\x8f\xbf\xbf", std::nullopt, 0x10FFFF},
        {"last before the surrogates", "\xed\x9f\xbf", std::nullopt, 0xD7FF},
        {"first after the surrogates", "\xee\x80\x80", std::nullopt, 0xE000},
        {"beyond U+10FFFF", "\xf4\x90\x80\x80", bad(0, 1)},
        {"lead F5", "\xf5\x80\x80\x80", bad(0, 1)},
        {"overlong C0", "\xc0\xaf", bad(0, 1)},
        {"overlong C1", "\xc1\xbf", bad(0, 1)},
        {"overlong three-byte", "\xe0\x80\xaf", bad(0, 1)},
        {"overlong four-byte", "\xf0\x8f\xbf\xbf", bad(0, 1)},
        {"high surrogate", "\xed\xa0\x80", bad(0, 1)},
        {"low surrogate", "\xed\xbf\xbf", bad(0, 1)},
        {"lone continuation", "\x80", bad(0, 1)},
        {"five-byte lead", "\xf8\x88\x80\x80\x80", bad(0, 1)},
        {"FF", "\xff", bad(0, 1)},
        {"truncated two-byte", "\xc3", bad(0, 1, true)},
        {"truncated three-byte", "\xe2\x82", bad(0, 2, true)},
        {"truncated four-byte", "\xf0\x9f\x98", bad(0, 3, true)},
        {"truncated after ascii", "abc\xe2\x82", bad(3, 2, true)},
        {"third byte not continuation",
         "\xe2\x82"
         "a",
         bad(0, 2)},
        {"fourth byte not continuation",
         "\xf0\x9f\x98"
         "a",
         bad(0, 3)},
        {"fault after a good sequence", "\xc3\xa9x\xe2(\xa1", bad(3, 1)},
        {"short sequence before ascii", "\xe2\x82zz", bad(0, 2)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const auto fault = first_utf8_fault(c.bytes);
        // A fatal check, since the lines below dereference both optionals once one of them is
        // known to hold a fault.
        ASSERT_EQ(fault.has_value(), c.fault.has_value());
        EXPECT_EQ(is_valid_utf8(std::string_view(c.bytes)), !c.fault);
        if (fault) {
            EXPECT_EQ(fault->offset, c.fault->offset);
            EXPECT_EQ(fault->length, c.fault->length);
            EXPECT_EQ(fault->truncated, c.fault->truncated);
            // A truncated fault is described without its length: "abc" followed by E2 82 gives
            // index 3 and no byte count, while other faults name both numbers.
            EXPECT_EQ(utf8_error_description(c.bytes),
                      c.fault->truncated ? fmt::format("incomplete utf-8 byte sequence from index {}", c.fault->offset)
                                         : fmt::format("invalid utf-8 sequence of {} bytes from index {}",
                                                       c.fault->length, c.fault->offset));
        } else {
            EXPECT_EQ(utf8_error_description(c.bytes), "");
        }
        // The decoder of one scalar value agrees at the fault's start and at
        // the start of a valid text.
        const std::string_view at = std::string_view(c.bytes).substr(fault ? fault->offset : 0);
        const auto step = decode_utf8_step(at);
        if (fault) {
            // Starting at the fault, the decoder has no whole sequence to take. The empty text
            // reaches neither branch, as it has no first scalar value to compare.
            EXPECT_FALSE(step);
        } else if (!c.bytes.empty()) {
            ASSERT_TRUE(step);
            EXPECT_EQ(step->code_point, c.first);
            // The expected length follows from the scalar value: below 80 hex one byte, below 800
            // two, below 10000 three, else four. So D7FF must take 3 bytes and 1F600 must take 4.
            EXPECT_EQ(step->length, c.first < 0x80 ? 1u : c.first < 0x800 ? 2u : c.first < 0x10000 ? 3u : 4u);
        }
    }
}

TEST(Utf8, WhiteSpaceAtTheEnds) {
    struct Case {
        const char* label;
        std::string text;
        bool starts, ends;
    };
    // White space is judged by whole scalar values, not by single bytes: C2 85 at the end counts
    // as U+0085, while a lone A0 byte is no sequence at all and does not count as U+00A0. U+200B
    // is shown as a value that looks blank but is not white space. An empty text has white space
    // at neither end.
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
