// The shared value rules of artifact metadata: stable ids, digests, confined
// paths, producer versions, time stamps and alias permutations.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/artifact/artifact_rules.hpp"

namespace corvesta::artifact {
namespace {

// Checks the predicate on a table of ids, then the exact error of the checking function built on
// the same rule.
TEST(StableId, AcceptsTheIdentifierAlphabetUpTo255Bytes) {
    struct Case {
        std::string value;
        bool ok;
    };
    // The first character is held to a stricter rule than the rest: "-a" and "_a" fail although
    // both signs are accepted later in an id. The last row passes its length because a plain
    // literal would stop at the NUL and test the valid "a".
    const std::vector<Case> cases = {
        {"a", true},
        {"ee_mumu", true},
        {"a~b", true},
        {"P1+x,y-z.w:v_u~", true},
        {std::string(255, 'a'), true},
        {std::string(256, 'a'), false},
        {"", false},
        {"-a", false},
        {"_a", false},
        {"a/b", false},
        {"a b", false},
        {"\xc3\xa9", false},
        {std::string("a\0", 2), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(is_stable_id(c.value), c.ok);
    }
    // The caller's label is placed in the message as given, and the refused id follows in quotes.
    const Status st = check_stable_id("-a", "process id");
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error(), CorvestaError::artifact("invalid process id \"-a\""));
}

TEST(Sha256Hex, RequiresExactly64LowercaseDigits) {
    EXPECT_TRUE(check_sha256_hex(std::string(64, 'a'), "x"));
    // One digit too few, one too many, uppercase, the first letter after "f", and empty: each row
    // breaks the rule in one way.
    for (const std::string& bad : {std::string(63, 'a'), std::string(65, 'a'), std::string(64, 'A'),
                                   std::string(63, 'a') + "g", std::string()}) {
        SCOPED_TRACE(bad);
        const Status st = check_sha256_hex(bad, "payload a.bin sha256");
        ASSERT_FALSE(st);
        // The message starts with the caller's label and does not repeat the refused digest.
        EXPECT_EQ(st.error(),
                  CorvestaError::artifact("payload a.bin sha256 must be 64 lowercase hexadecimal characters"));
    }
}

TEST(ArtifactRelativePath, IsTextualNormalizedAndConfined) {
    struct Case {
        std::string path;
        bool ok;
    };
    // Only a component that is exactly ".." is refused, so "a/..b/c" passes. Leading, trailing and
    // doubled slashes would leave an empty component. The NUL row gives its length of 3 to keep
    // the bytes after the NUL.
    const std::vector<Case> cases = {
        {"a/b.json", true},
        {"a", true},
        {"a/..b/c", true},
        {"", false},
        {"/a", false},
        {"a/", false},
        {"a//b", false},
        {"./a", false},
        {"a/./b", false},
        {"a/../b", false},
        {"..", false},
        {"a\\b", false},
        {std::string("a\0b", 3), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(is_artifact_relative_path(c.path), c.ok);
    }
    const Status st = check_artifact_relative_path("a/../b", "payload path");
    ASSERT_FALSE(st);
    // A bad path is a security error, unlike a bad id or digest, which is an artifact error.
    EXPECT_EQ(st.error(),
              CorvestaError::security("payload path \"a/../b\" is not a normalized confined relative path"));
}

TEST(ProducerVersion, AcceptsExactlyTheRuntimeVersion) {
    EXPECT_TRUE(check_producer_version("1.0.0"));
    // Near misses of 1.0.0, including its own development versions. The test is tied to that
    // runtime version and must change with it.
    for (const char* v : {"1.0.0-dev.1", "1.0.1", "1.0", "1.0.0.dev3+candidate.0123456789ab", ""}) {
        SCOPED_TRACE(v);
        EXPECT_FALSE(check_producer_version(v));
    }
    // The spelling "-dev.3" becomes ".dev3", and the next line drops a candidate suffix from that
    // form.
    EXPECT_EQ(normalize_version("1.0.0-dev.3"), "1.0.0.dev3");
    EXPECT_EQ(normalize_version("1.0.0.dev3+candidate.0123456789ab"), "1.0.0.dev3");
    // A candidate suffix counts only after a development version and with 12 hex digits.
    EXPECT_EQ(normalize_version("1.0.0+candidate.0123456789ab"), "1.0.0+candidate.0123456789ab");
    // Eleven digits here and uppercase digits on the next line: the text comes back unchanged,
    // with no part of the suffix removed.
    EXPECT_EQ(normalize_version("1.0.0.dev3+candidate.0123456789a"), "1.0.0.dev3+candidate.0123456789a");
    EXPECT_EQ(normalize_version("1.0.0.dev3+candidate.0123456789AB"), "1.0.0.dev3+candidate.0123456789AB");
}

TEST(Rfc3339, ChecksTheCalendarAndTheOffset) {
    struct Case {
        const char* text;
        bool ok;
    };
    // 1900 is divisible by 100 but not by 400, so it has no 29 February, while 2000 has one.
    // Second 60 is accepted as a leap second and 61 is not. Lowercase "t" and "z" pass, a space
    // does not, and a decimal point needs a digit after it.
    const std::vector<Case> cases = {
        {"2024-02-29T12:00:00Z", true},           {"2023-02-29T12:00:00Z", false},
        {"1900-02-29T00:00:00Z", false},          {"2000-02-29T00:00:00Z", true},
        {"2024-01-01T23:59:60+23:59", true},      {"2024-01-01T00:00:00", false},
        {"2024-01-01 00:00:00Z", false},          {"2024-01-01T00:00:00.Z", false},
        {"2024-01-01t00:00:00.123456789z", true}, {"2024-04-31T00:00:00Z", false},
        {"2024-13-01T00:00:00Z", false},          {"2024-00-01T00:00:00Z", false},
        {"2024-01-01T24:00:00Z", false},          {"2024-01-01T00:60:00Z", false},
        {"2024-01-01T00:00:61Z", false},          {"2024-01-01T00:00:00+24:00", false},
        {"2024-01-01T00:00:00-00:60", false},     {"2024-01-01T00:00:00Zx", false},
        {"2024-01-01T00:00:00+0100", false},      {"0000-01-01T00:00:00-12:30", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(is_rfc3339_date_time(c.text), c.ok);
    }
}

TEST(AliasPermutation, MustBeCompleteAndZeroBased) {
    EXPECT_TRUE(check_alias_permutation(std::vector<std::uint64_t>{1, 0, 2, 3}, 4, "a"));
    // {0, 1, 2} is a complete permutation of three, so only the expected count of 4 makes it
    // wrong, and the message names the length.
    const Status short_one = check_alias_permutation(std::vector<std::uint64_t>{0, 1, 2}, 4, "a");
    ASSERT_FALSE(short_one);
    EXPECT_EQ(short_one.error(), CorvestaError::artifact("alias \"a\" permutation has length 3, expected 4"));
    // The first list repeats 0 and lacks 1; the second counts from one, so it lacks 0 and holds 4,
    // which is out of range.
    for (const auto& p : {std::vector<std::uint64_t>{0, 0, 2, 3}, std::vector<std::uint64_t>{1, 2, 3, 4}}) {
        const Status st = check_alias_permutation(p, 4, "a");
        ASSERT_FALSE(st);
        EXPECT_EQ(st.error(),
                  CorvestaError::artifact("alias \"a\" permutation is not a complete zero-based permutation"));
    }
}

}  // namespace
}  // namespace corvesta::artifact
