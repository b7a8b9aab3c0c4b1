// The capability-list comparisons shared by every manifest level.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/engine/vocabulary/capability_lists.hpp"

namespace corvesta::runtime_load {
namespace {

using List = std::vector<std::string>;

// Compares lists of capability identifiers as sets: order is ignored, but a repeated identifier is
// refused. A table of these cases drives the exact check, and `message` picks the branch: empty
// expects success, any other text expects an Integrity error with exactly that wording. The second
// test runs the evaluator and runtime checks against a set that is already derived.
struct ExactCase {
    const char* name;
    List first;
    List second;
    std::string message;  // empty: accepted
};

TEST(CapabilityListsTest, ExactSetsAcceptSameIdentifiersOnlyAndNameTheFaultySide) {
    // The first list is printed in its given order in brackets, the second sorted in braces, so
    // {"b", "a"} shows as {"a", "b"}. A repeat in the second list has its own message, while a
    // repeat in the first is reported as a mismatch.
    const std::vector<ExactCase> cases = {
        {"same order", {"a", "b"}, {"a", "b"}, ""},
        {"other order", {"b", "a"}, {"a", "b"}, ""},
        {"both empty", {}, {}, ""},
        {"duplicate in second", {"a", "b"}, {"a", "b", "a"}, "L contains duplicate runtime capabilities"},
        {"duplicate in first",
         {"a", "a", "b"},
         {"a", "b"},
         "L runtime capabilities [\"a\", \"a\", \"b\"] do not match {\"a\", \"b\"}"},
        {"missing one", {"a"}, {"b", "a"}, "L runtime capabilities [\"a\"] do not match {\"a\", \"b\"}"},
        {"prefix order", {"ab", "a"}, {"a", "ab"}, ""},
        // Identifiers come from the artifact: shown in their debug form, so a
        // quote or a line break cannot forge the rest of the message.
        {"quoted identifier",
         {"a\"], [\"b"},
         {"a"},
         "L runtime capabilities [\"a\\\"], [\\\"b\"] do not match {\"a\"}"},
        {"control characters", {"a\nb\x01"}, {"a"}, "L runtime capabilities [\"a\\nb\\u{1}\"] do not match {\"a\"}"},
    };
    for (const ExactCase& c : cases) {
        const Status s = check_exact_capability_set(c.first, c.second, "L");
        if (c.message.empty()) {
            // gtest evaluates the streamed text when the expectation fails, so error() is not
            // reached on a success.
            EXPECT_TRUE(s.has_value()) << c.name << ": " << s.error().message;
        } else {
            ASSERT_FALSE(s.has_value()) << c.name;
            EXPECT_EQ(s.error().kind, CorvestaErrorKind::Integrity) << c.name;
            EXPECT_EQ(s.error().message, c.message) << c.name;
        }
    }
}

TEST(CapabilityListsTest, DeclaredListsAgainstDerivedSets) {
    const CapabilitySet derived{"x.v1", "y.v1"};
    EXPECT_TRUE(check_evaluator_capability_list(List{"y.v1", "x.v1"}, derived, "stage evaluator set").has_value());
    const Status s = check_evaluator_capability_list(List{"x.v1"}, derived, "stage evaluator set");
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error().message,
              "stage evaluator set capabilities [\"x.v1\"] do not match evaluator capabilities {\"x.v1\", \"y.v1\"}");
    // The identifiers equal the derived set; the repeated x.v1 alone makes the list refused.
    EXPECT_FALSE(check_runtime_capability_list(List{"x.v1", "x.v1", "y.v1"}, derived, "set").has_value());
}

}  // namespace
}  // namespace corvesta::runtime_load
