/*
 * Pins down the rules for container paths, member kinds and path padding, without opening any
 * file. The path and kind tests walk tables whose rows hold an input and either its accepted form
 * or its refusal, so one loop covers both outcomes. Error texts are compared whole, so their
 * wording is under test too.
 */
#include "core/qelbin/qelbin_format.hpp"

#include <gtest/gtest.h>

#include <string>

namespace corvesta {
namespace {

// Order matters when an input breaks several rules: "/a\b" is absolute and holds a backslash, and
// must report the backslash. The '..' rule looks at whole components, so "..x" passes. "./" is
// refused because no component is left.
TEST(QelbinLogicalPath, CanonicalFormsAndRefusalsInCheckOrder) {
    struct Case {
        // A std::string, because the row with an embedded NUL needs an explicit length.
        std::string path;
        const char* canonical;  // nullptr when refused
        const char* message;
    };
    const Case cases[] = {
        {"tables/currents.bin", "tables/currents.bin", nullptr},
        {"a/./b", "a/b", nullptr},
        {"a//b", "a/b", nullptr},
        {"./a", "a", nullptr},
        {"a/", "a", nullptr},
        {"A b!~\x01", "A b!~\x01", nullptr},  // any other ASCII, controls but NUL included
        {"", nullptr, "qelbin logical path must be non-empty and contain no NUL"},
        {std::string("a\0b", 3), nullptr, "qelbin logical path must be non-empty and contain no NUL"},
        // A byte above 127 is found before the separator and leading-'/' rules.
        {"/a\\b\xc3\xa9", nullptr, "qelbin logical path must use the portable ASCII evaluator-path subset"},
        {"/a\\b", nullptr, "qelbin logical path must use POSIX '/' separators"},
        {"/a", nullptr, "qelbin logical path must be relative"},
        {"a/../b", nullptr, "qelbin logical path must not contain '..'"},
        {"..", nullptr, "qelbin logical path must not contain '..'"},
        {"a/..x/b", "a/..x/b", nullptr},
        {".", nullptr, "qelbin logical path must name a member"},
        {"./", nullptr, "qelbin logical path must name a member"},
        {".//./", nullptr, "qelbin logical path must name a member"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        const auto result = validate_qelbin_logical_path(c.path);
        if (c.canonical) {
            ASSERT_TRUE(result.has_value()) << result.error();
            EXPECT_EQ(*result, c.canonical);
        } else {
            ASSERT_FALSE(result.has_value());
            EXPECT_EQ(result.error(), c.message);
        }
    }
}

// Value 6 is a hole in the numbering that a plain range check from 1 to 10 would let through; 0,
// 11 and 65535 probe the ends.
TEST(QelbinMemberKind, DefinedValuesAndRefusals) {
    struct Case {
        std::uint16_t raw;
        const char* name;  // nullptr when refused
    };
    const Case cases[] = {
        {1, "TarnexApplication"},
        {2, "SymbolicaExactState"},
        {3, "NativeLibrary"},
        {4, "EagerRuntimeMetadata"},
        {5, "EagerRuntimeTable"},
        {7, "RecurrenceDirectPlan"},
        {8, "RecurrenceColorProjectionCertificate"},
        {9, "OnTheFlyProcessSeed"},
        {10, "ColorContraction"},
        {0, nullptr},
        {6, nullptr},
        {11, nullptr},
        {65535, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.raw);
        const auto kind = QelbinMemberKind::from_u16(c.raw);
        if (c.name) {
            ASSERT_TRUE(kind.has_value());
            EXPECT_EQ(kind->to_u16(), c.raw);
            EXPECT_EQ(kind->name(), c.name);
        } else {
            ASSERT_FALSE(kind.has_value());
            EXPECT_EQ(kind.error().kind, CorvestaErrorKind::Compatibility);
            EXPECT_EQ(kind.error().message, "unknown qelbin member kind: " + std::to_string(c.raw));
        }
    }
}

// The fill rounds a path length up to a multiple of 8: 9 needs 7 more bytes to reach 16, while 8
// and 16 need none.
TEST(QelbinLayout, PathFillAndCaseFolding) {
    EXPECT_EQ(qelbin_path_fill(8), 0u);
    EXPECT_EQ(qelbin_path_fill(9), 7u);
    EXPECT_EQ(qelbin_path_fill(1), 7u);
    EXPECT_EQ(qelbin_path_fill(16), 0u);
    // In ASCII, @ and [ sit directly before A and after Z, so an uppercase range one too wide at
    // either end would change them.
    EXPECT_EQ(fold_qelbin_path_case("Tables/X.BIN@[`{"), "tables/x.bin@[`{");
}

}  // namespace
}  // namespace corvesta
