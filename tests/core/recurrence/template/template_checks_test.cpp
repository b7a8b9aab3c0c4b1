// The small checks of the template reader: exact decimals, LC shapes and
// representations, ids, owner registration and reused semantic digests.
#include <gtest/gtest.h>

#include <string>

#include "core/recurrence/template/template_catalog.hpp"

namespace corvesta::recurrence {
namespace {

TEST(TemplateChecks, ExactDecimalsAreCanonicalSymmetricI128) {
    struct Case {
        const char* text;
        bool denominator;
        const char* message;  // nullptr: accepted
    };
    const Case cases[] = {
        {"0", false, nullptr},
        {"-17", false, nullptr},
        {"170141183460469231731687303715884105727", false, nullptr},
        {"0", true, "d must be positive"},
        {"-3", true, "d must be positive"},
        {"-0", false, "d \"-0\" is not a canonical decimal integer"},
        {"+1", false, "d \"+1\" is not a canonical decimal integer"},
        {"01", false, "d \"01\" is not a canonical decimal integer"},
        {"170141183460469231731687303715884105728", false,
         "d \"170141183460469231731687303715884105728\" is outside the i128 domain"},
        {"-170141183460469231731687303715884105728", false,
         "d cannot use i128::MIN in the symmetric exact-rational domain"},
        {" 1", false, "d \" 1\" is outside the i128 domain"},
        {"", false, "d \"\" is outside the i128 domain"},
        {"-", false, "d \"-\" is outside the i128 domain"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        auto value = read_template_exact_decimal(c.text, c.denominator, "d");
        if (c.message == nullptr) {
            EXPECT_TRUE(value.has_value()) << value.error().message;
        } else {
            ASSERT_FALSE(value.has_value());
            EXPECT_EQ(value.error().message, c.message);
        }
    }
}

TEST(TemplateChecks, ShapesAndRepresentations) {
    struct Case {
        const char* word;
        std::int32_t representation;
        const char* message;
    };
    const Case cases[] = {
        {"adjoint-segment", 8, nullptr},
        {"singlet-forest", 1, nullptr},
        {"antifundamental-open-string", -3, nullptr},
        {"adjoint-segment", 3, "s maps LC representation 3 to \"adjoint-segment\", expected \"fundamental-open-string\""},
        {"adjoint-segment", 6, "s uses unsupported LC representation 6"},
        {"Adjoint-segment", 6, "s has unsupported LC color shape \"Adjoint-segment\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.word);
        const Status s = check_lc_representation_kind(c.word, c.representation, "s");
        if (c.message == nullptr) {
            EXPECT_TRUE(s.has_value()) << s.error().message;
        } else {
            ASSERT_FALSE(s.has_value());
            EXPECT_EQ(s.error().message, c.message);
        }
    }
}

TEST(TemplateChecks, IdsOwnersAndDigests) {
    auto id = check_template_id(5, 5, "t");
    ASSERT_FALSE(id.has_value());
    EXPECT_EQ(id.error().message, "t id 5 exceeds target length 5");
    EXPECT_TRUE(check_template_id(4, 5, "t").has_value());

    TemplateReadState state;
    EXPECT_TRUE(register_template_string_owner(state, 7, TemplateStringOwner::Source, "source").has_value());
    const Status again = register_template_string_owner(state, 7, TemplateStringOwner::QuantumFlow, "quantum flow");
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error().message, "quantum flow reuses global template string id 7 already owned by Source");
    EXPECT_TRUE(check_template_digest_reuse(state, 3, "closure").has_value());
    const Status reused = check_template_digest_reuse(state, 3, "closure");
    ASSERT_FALSE(reused.has_value());
    EXPECT_EQ(reused.error().message, "closure reuses semantic digest id 3");
}

}  // namespace
}  // namespace corvesta::recurrence
