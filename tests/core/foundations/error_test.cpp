#include "core/foundations/error.hpp"

#include <gtest/gtest.h>

namespace corvesta {
namespace {

Result<int> parse_positive(int v) {
    if (v <= 0) return fail(CorvestaError::invalid_argument("value must be positive"));
    return v;
}

Result<int> doubled(int v) {
    const int x = CORVESTA_TRY(parse_positive(v));
    return 2 * x;
}

Result<int> wrapped_doubled(int v) { return CORVESTA_TRY_WRAP("outer: ", doubled(v)); }

TEST(CorvestaError, KindsAreNumberedInDeclarationOrder) {
    const char* names[] = {"InvalidArgument", "Artifact", "Security", "Integrity",
                           "Compatibility", "Serialization", "Evaluation", "Selector",
                           "ModelParameter", "UnsupportedPrecision",
                           "UnsupportedRuntimeCapability", "Internal"};
    for (int i = 0; i < kCorvestaErrorKindCount; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(kind_name(static_cast<CorvestaErrorKind>(i)), names[i]);
    }
}

TEST(CorvestaError, TryPropagatesAndWraps) {
    EXPECT_EQ(doubled(4).value(), 8);
    const auto e = doubled(-1);
    ASSERT_FALSE(e.has_value());
    EXPECT_EQ(e.error().kind, CorvestaErrorKind::InvalidArgument);
    EXPECT_EQ(e.error().message, "value must be positive");
    const auto w = wrapped_doubled(0);
    ASSERT_FALSE(w.has_value());
    EXPECT_EQ(w.error().message, "outer: value must be positive");
    EXPECT_EQ(w.error().kind, CorvestaErrorKind::InvalidArgument);
}

TEST(CorvestaError, BorrowedMessageIsCopied) {
    std::string source = "bad";
    const auto e = CorvestaError::artifact(source);
    source[0] = 'x';
    EXPECT_EQ(e.message, "bad");
    EXPECT_EQ(CorvestaError::integrity("").message, "");
}

}  // namespace
}  // namespace corvesta
