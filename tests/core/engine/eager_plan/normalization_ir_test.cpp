// The runtime normalization IR: defaults, both JSON forms, the refusals of
// the strict reader (an unknown member among them), validation and the
// normalization at each colour accuracy.
#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "core/engine/eager_plan/normalization_ir.hpp"

namespace corvesta::eager_plan {
namespace {

TEST(EagerNormalizationIr, DefaultsAndForms) {
    // Surrounding whitespace is accepted and an empty object leaves the defaults, which multiply
    // and divide to exactly 1.
    const auto empty = parse_eager_normalization_ir(" {}\n", 3);
    ASSERT_TRUE(empty.has_value());
    EXPECT_EQ(*empty, EagerNormalizationIr{});
    EXPECT_EQ(eager_runtime_normalization(*empty, true).value(), 1.0);
    // The array form fills colour, global coupling and average factor in that order and takes
    // integers and decimals alike; what it does not list keeps its default.
    const auto array = parse_eager_normalization_ir("[2, 3.0, 4]", 3);
    ASSERT_TRUE(array.has_value());
    EXPECT_EQ(array->color_factor, 2.0);
    EXPECT_EQ(array->average_factor, 4.0);
    EXPECT_EQ(array->identical_factor, 1.0);
    // Colour enters at leading colour only: (3 x 2) / (1 x 4) and 3 / 4.
    EXPECT_EQ(eager_runtime_normalization(*array, true).value(), 1.5);
    EXPECT_EQ(eager_runtime_normalization(*array, false).value(), 0.75);
    // Only the average factor is given, so the result is 1 / 4. The coupling power is stored but
    // does not enter the normalization.
    const auto average = parse_eager_normalization_ir(R"({"average_factor": 4, "electroweak_coupling_power": 2})", 0);
    ASSERT_TRUE(average.has_value());
    EXPECT_EQ(eager_runtime_normalization(*average, false).value(), 0.25);
    EXPECT_EQ(average->electroweak_coupling_power, 2u);
}

TEST(EagerNormalizationIr, RefusedTexts) {
    struct Case {
        const char* name;
        const char* text;
        std::string message;
    };
    // The 19 is the index passed to the parser below, which puts it in the message.
    const std::string prefix = "could not parse eager runtime normalization canonical IR 19: ";
    // Columns count from 1 and point at the last character of the offending token: the closing
    // quote of an unknown or repeated name, the final 0 of 2.0, the 1 of -1.
    const Case cases[] = {
        // A misspelt member must not leave its factor at 1.
        {"misspelt identical factor", R"({"identical_factors": 2})",
         prefix + "unknown field `identical_factors`, expected one of `color_factor`, `global_coupling_factor`, "
                  "`average_factor`, `identical_factor`, `qcd_coupling_power`, `electroweak_coupling_power` at line 1 "
                  "column 20"},
        {"duplicate", R"({"color_factor": 1, "color_factor": 2})",
         prefix + "duplicate field `color_factor` at line 1 column 34"},
        {"fractional power", R"({"qcd_coupling_power": 2.0})",
         prefix + "invalid type: floating point `2.0`, expected u64 at line 1 column 26"},
        {"negative power", R"({"qcd_coupling_power": -1})",
         prefix + "invalid value: integer `-1`, expected u64 at line 1 column 25"},
        {"trailing text", R"({} x)", prefix + "trailing characters at line 1 column 4"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto r = parse_eager_normalization_ir(c.text, 19);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().kind, CorvestaErrorKind::Serialization);
        EXPECT_EQ(r.error().message, c.message);
    }
}

TEST(EagerNormalizationIr, Validation) {
    struct Case {
        const char* name;
        EagerNormalizationIr ir;
        bool valid;
    };
    const double inf = std::numeric_limits<double>::infinity();
    // The values stand in the order colour, global coupling, average, identical, then the two
    // powers. The average and identical factors divide, so zero is refused there; colour and
    // global coupling multiply, so zero or a negative number may pass as long as it is finite.
    const Case cases[] = {
        {"zero identical", {1, 1, 1, 0, 0, 0}, false},    {"negative identical", {1, 1, 1, -1, 0, 0}, false},
        {"zero average", {1, 1, 0, 1, 0, 0}, false},      {"infinite colour", {inf, 1, 1, 1, 0, 0}, false},
        {"zero colour passes", {0, 1, 1, 1, 0, 0}, true}, {"negative global passes", {1, -2, 1, 1, 0, 0}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto r = validate_eager_normalization_ir(c.ir);
        EXPECT_EQ(r.has_value(), c.valid);
        if (!c.valid) {
            EXPECT_EQ(r.error().message, "invalid eager runtime normalization IR");
        }
    }
    // Both factors are finite and valid alone, but their product overflows to infinity, so the
    // result needs its own check. Without colour only 1e300 is left, which a double can hold.
    const EagerNormalizationIr huge{1e300, 1e300, 1, 1, 0, 0};
    ASSERT_FALSE(eager_runtime_normalization(huge, true).has_value());
    EXPECT_EQ(eager_runtime_normalization(huge, true).error().message, "eager runtime normalization is not finite");
    EXPECT_EQ(eager_runtime_normalization(huge, false).value(), 1e300);
}

}  // namespace
}  // namespace corvesta::eager_plan
