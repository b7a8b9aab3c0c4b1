/*
 * Exercises the checks that let a persisted helicity selector stand beside a process's physics,
 * using small fixtures and exact refusal messages. The physics must have complete helicity and
 * contracted-colour coverage with coefficients of one or zero; the selector's helicity mapping
 * must be a permutation of the public axis, which is then inverted; and the completed selector
 * must match the executor pool's identities, its own plan and its dispatch. The first two tests
 * call their checks separately, while the third passes pool, plan, dispatch, identities and
 * mapping to the completing function and finds the inverse table in its result.
 */
#include "core/engine/recurrence_load/helicity_selector_companion.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <cmath>
#include <functional>
#include <limits>

#include "tests/core/recurrence/direct_helicity_dispatch/helicity_dispatch_fixture.hpp"
#include "tests/core/recurrence/direct_plan/direct_plan_fixture.hpp"
#include "tests/support/refusal_table.hpp"

namespace corvesta {
namespace {

// Three helicities that pass the check: h0 and h2 with coefficient 1.0, and h1 as a structural
// zero with 0.0. Flag and coefficient go together, since a structural zero of 1.0 is refused.
physics::ProcessPhysics companion_physics() {
    physics::ProcessPhysics p;
    p.coverage.helicities = "complete";
    p.coverage.color = "contracted";
    for (int i = 0; i < 3; ++i) {
        physics::Helicity h;
        h.id = "h" + std::to_string(i);
        h.coefficient = 1.0;
        p.helicities.push_back(h);
    }
    p.helicities[1].structural_zero = true;
    p.helicities[1].coefficient = 0.0;
    return p;
}

TEST(HelicitySelectorCompanion, PhysicsRequirements) {
    const std::string coverage =
        "recurrence helicity-selector companion requires complete helicity and contracted-color coverage";
    const std::string coefficients =
        "recurrence helicity-selector companion requires unit physical-helicity coefficients and zero structural-zero "
        "coefficients";
    // Negative zero compares equal to zero and is accepted. NaN equals nothing, one included, and
    // is refused like a wrong coefficient.
    const struct {
        const char* label;
        std::function<void(physics::ProcessPhysics&)> edit;
        const std::string* message;  // null: accepted
    } rows[] = {
        {"unit coefficients", [](auto&) {}, nullptr},
        {"a structural zero of -0.0", [](auto& p) { p.helicities[1].coefficient = -0.0; }, nullptr},
        {"selected helicities", [](auto& p) { p.coverage.helicities = "selected"; }, &coverage},
        {"complete colour", [](auto& p) { p.coverage.color = "complete"; }, &coverage},
        {"a physical coefficient of 0.5", [](auto& p) { p.helicities[2].coefficient = 0.5; }, &coefficients},
        {"a structural zero of 1.0", [](auto& p) { p.helicities[1].coefficient = 1.0; }, &coefficients},
        {"a NaN coefficient", [](auto& p) { p.helicities[0].coefficient = std::nan(""); }, &coefficients},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        physics::ProcessPhysics p = companion_physics();
        row.edit(p);
        const Status st = check_helicity_selector_companion_physics(p);
        if (!row.message) {
            EXPECT_TRUE(st) << st.error().message;
            continue;
        }
        ASSERT_FALSE(st);
        EXPECT_EQ(st.error().kind, CorvestaErrorKind::Integrity);
        EXPECT_EQ(st.error().message, *row.message);
    }
}

TEST(HelicitySelectorCompanion, InversePublicHelicityTable) {
    // The mapping runs from selector row to public helicity and the result runs back. Row 0 maps
    // to 2, row 1 to 0 and row 2 to 1, so public helicities 0, 1 and 2 are found in rows 1, 2 and
    // 0.
    const auto inverse = build_inverse_public_helicity_table(std::vector<std::uint64_t>{2, 0, 1}, 3);
    ASSERT_TRUE(inverse) << inverse.error().message;
    EXPECT_EQ(*inverse, (std::vector<std::uint32_t>{1, 2, 0}));
    // On an axis of three, {0, 5} is both too short and out of range, and it is reported as out of
    // range. The entries are therefore judged before the coverage, and swapping the two checks
    // would change that row's message.
    const struct {
        std::vector<std::uint64_t> mapping;
        const char* message;
    } rows[] = {
        {{2, 0}, "persisted selector does not cover the complete public helicity axis"},
        {{0, 0, 1}, "persisted selector helicity mapping repeats a public helicity"},
        {{0, 3, 1}, "persisted selector helicity maps outside the public physics axis"},
        {{0, 5}, "persisted selector helicity maps outside the public physics axis"},
        {{}, "persisted selector does not cover the complete public helicity axis"},
    };
    test_support::expect_refusals(
        rows, [](const auto& row) { return build_inverse_public_helicity_table(row.mapping, 3); },
        CorvestaErrorKind::Integrity);
    // An empty mapping is complete when the axis is empty too, though the same mapping is refused
    // above for an axis of three.
    EXPECT_EQ(build_inverse_public_helicity_table({}, 0).value(), std::vector<std::uint32_t>{});
}

// Sets the four identity digests and adds no executors, which is enough for the completing test
// because it compares the pool by its identities.
std::shared_ptr<const PreparedExecutorPool> identity_pool() {
    auto pool = std::make_shared<PreparedExecutorPool>();
    pool->compiled_model = test::named_digest("model");
    pool->recurrence_template_catalog = test::named_digest("templates");
    pool->prepared_kernel_pack = test::named_digest("pack");
    pool->catalog = test::named_digest("catalog");
    return pool;
}

TEST(HelicitySelectorCompanion, CompletingTheCompanion) {
    const DirectRecurrencePlan plan = DirectRecurrencePlan::from_parts(test::all_flow_union_parts()).value();
    const DirectRecurrencePlan replay = DirectRecurrencePlan::from_parts(test::topology_replay_parts()).value();
    const std::string model = to_hex(test::named_digest("model")), templates = to_hex(test::named_digest("templates")),
                      pack = to_hex(test::named_digest("pack")), catalog = to_hex(test::named_digest("catalog"));
    const CompanionManifestIdentities identities{model, templates, pack, catalog};
    // The fixture plan has one helicity of its own, so a single entry pointing at public row 0
    // covers both the plan and an axis of length 1.
    const std::vector<std::uint64_t> mapping = {0};

    auto done = complete_persisted_helicity_selector(identity_pool(), plan, test::all_flow_union_dispatch(plan),
                                                     identities, {}, mapping, 1);
    ASSERT_TRUE(done) << done.error().message;
    EXPECT_EQ(done->inverse_public_helicities, std::vector<std::uint32_t>{0});
    EXPECT_EQ(done->plan, plan);

    const std::string other = to_hex(test::named_digest("other"));
    std::string upper_catalog = catalog;
    // Uppercase hexadecimal still denotes the same digest, so its refusal below shows that
    // identities have to match as lowercase text and not merely as decoded bytes.
    for (char& ch : upper_catalog) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    // The last two rows separate two lengths. Mapping {0, 1} covers a public axis of 2 but not the
    // one-helicity plan; mapping {0} covers the plan but leaves one row of a two-row axis without
    // a selector entry.
    const struct {
        const char* label;
        CompanionManifestIdentities identities;
        const DirectRecurrencePlan* plan;
        std::vector<std::uint64_t> mapping;
        std::uint64_t rows;
        CorvestaErrorKind kind;
        std::string message;
    } cases[] = {
        {"compiled model",
         {other, templates, pack, catalog},
         &plan,
         mapping,
         1,
         CorvestaErrorKind::Integrity,
         "complete prepared executor pool disagrees with recurrence manifest identities"},
        {"direct-template catalogue",
         {model, templates, pack, other},
         &plan,
         mapping,
         1,
         CorvestaErrorKind::Integrity,
         "complete prepared executor pool disagrees with recurrence manifest identities"},
        {"uppercase digest",
         {model, templates, pack, upper_catalog},
         &plan,
         mapping,
         1,
         CorvestaErrorKind::Integrity,
         "complete prepared executor pool disagrees with recurrence manifest identities"},
        {"topology replay", identities, &replay, mapping, 1, CorvestaErrorKind::Integrity,
         "persisted recurrence helicity selector is not all-flow-union"},
        {"mapping of two",
         identities,
         &plan,
         {0, 1},
         2,
         CorvestaErrorKind::Integrity,
         "persisted selector helicity mapping does not cover its auxiliary plan"},
        {"two physics rows", identities, &plan, mapping, 2, CorvestaErrorKind::Integrity,
         "persisted selector does not cover the complete public helicity axis"},
    };
    test_support::expect_refusals(cases, [&](const auto& c) {
        return complete_persisted_helicity_selector(identity_pool(), *c.plan, test::all_flow_union_dispatch(plan),
                                                    c.identities, {}, c.mapping, c.rows);
    });
    // A dispatch made for another layout is refused by the plan check.
    DirectRecurrencePlanParts moved = test::all_flow_union_parts();
    // The tile size is part of the runtime layout, so changing it alone gives this otherwise equal
    // plan another layout digest than the one stored in the dispatch.
    moved.point_tile_size = 32;
    const DirectRecurrencePlan relaid = DirectRecurrencePlan::from_parts(moved).value();
    auto stale = complete_persisted_helicity_selector(identity_pool(), relaid, test::all_flow_union_dispatch(plan),
                                                      identities, {}, mapping, 1);
    ASSERT_FALSE(stale);
    EXPECT_EQ(stale.error().message, "recurrence helicity dispatch runtime-layout digest does not match its plan");
}

}  // namespace
}  // namespace corvesta
