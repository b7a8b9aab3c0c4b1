// The row mappers of the eager exact sections: each plan row, and each record
// of the colour replay rebuilt from the retained tables, written with its
// factors as the binary64 texts of their bits, or refused with its own
// message before any text of the row is written.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "core/engine/eager_lane/eager_exact_sections.hpp"
#include "core/json/json.hpp"

namespace corvesta::eager_lane {
namespace {

using K = CorvestaErrorKind;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
// Marks an id that refers to nothing: as a kernel_id it makes a closure row direct, and as a
// symmetry factor operand it makes the factor default to 1.
constexpr std::uint32_t kAbsent = kEagerAbsentId;
// The sixteen hex digits are the bits of the double, sign and exponent first: 1.0 has exponent
// bits 3ff and an empty fraction.
const std::string kOne = "binary64:3ff0000000000000";
// Positive zero only. Negative zero has its top bit set and would read 8000000000000000, so
// comparing with this text also checks the sign.
const std::string kZero = "binary64:0000000000000000";

// The ASSERT returns from this helper before error() is read on a result that holds a value. It
// does not stop the calling test, which goes on to its next check.
template <class T>
void expect_error(const Result<T>& r, K kind, const std::string& message) {
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, kind);
    EXPECT_EQ(r.error().message, message);
}

// Factors: 0: 1, 1: 2, 2: 2 + i, 3: -0 + 0i, 4: 0 + 1e-300 i, 5: inf.
EagerPlanV3 factor_plan() {
    // Each factor's id equals its position in the table, so 6 is the first id with no factor
    // behind it. In a direct coefficient the middle number is the component and the last one the
    // factor id: {0, 2, 1} gives component 2 the factor 1, which is 2.
    EagerPlanV3 p;
    const std::vector<std::pair<double, double>> values = {{1, 0}, {2, 0}, {2, 1}, {-0.0, 0.0}, {0, 1e-300}, {kInf, 0}};
    for (std::uint32_t i = 0; i < values.size(); ++i)
        p.exact_factors.push_back({i, values[i].first, values[i].second, 0, 0, kAbsent, kAbsent});
    // Component orders 0, 1 | 0, 2 | 1, 0.
    p.direct_coefficients = {{0, 0, 0}, {0, 1, 1}, {0, 0, 0}, {0, 2, 1}, {0, 1, 0}, {0, 0, 1}};
    return p;
}

// The record's body is a variant: alternative 0 lists the coefficients of a direct closure, and
// alternative 1 holds the single normalization factor of a closure with a kernel. std::get throws
// if the row was mapped to the other alternative, so each check also tests that choice.
TEST(EagerExactRows, ClosuresAreDirectInComponentOrderOrCarryTheirNormalization) {
    const EagerPlanV3 p = factor_plan();
    EagerPlanClosureRow direct;
    direct.kernel_id = kAbsent;
    // Start 0 and count 2 select components 0 and 1 with factors 0 and 1, hence the pairs 1 + 0i
    // and 2 + 0i below. The refusal cases start from this row too.
    direct.coefficient_start = 0;
    direct.coefficient_count = 2;
    const auto ok = exact_closure_record(direct, p);
    ASSERT_TRUE(ok.has_value()) << ok.error().message;
    EXPECT_EQ(std::get<0>(ok->body),
              (std::vector<EagerExactPair>{{kOne, kZero}, {"binary64:4000000000000000", kZero}}));
    EXPECT_EQ(ok->color, (EagerExactPair{kOne, kZero}));

    EagerPlanClosureRow empty = direct;
    empty.coefficient_count = 0;  // no coefficients: an empty direct body
    EXPECT_TRUE(std::get<0>(exact_closure_record(empty, p).value().body).empty());

    // Any kernel_id but kAbsent takes the normalization path. Factor 2 is 2 + i, so both parts of
    // the pair are nonzero and a swap of real and imaginary would show.
    EagerPlanClosureRow kernel;
    kernel.kernel_id = 3;
    kernel.kernel_normalization_factor_id = 2;
    EXPECT_EQ(std::get<1>(exact_closure_record(kernel, p).value().body),
              (EagerExactPair{"binary64:4000000000000000", kOne}));

    struct Case {
        const char* name;
        std::function<void(EagerPlanV3&, EagerPlanClosureRow&)> edit;
        K kind;
        std::string message;
    };
    // The row keeps count 2 unless a case changes it. Start 2 reads components 0, 2 (a gap) and
    // start 4 reads 1, 0 (reversed), so components must run 0, 1, ... without holes. Start 5 ends
    // at 7 in a table of 6. Start 1 with count UINT64_MAX wraps to 0 in 64 bits, so it has to be
    // caught as an overflow before any comparison with the table size, and it has its own kind,
    // Artifact.
    const std::vector<Case> cases = {
        {"components 0, 2", [](EagerPlanV3&, EagerPlanClosureRow& c) { c.coefficient_start = 2; }, K::Integrity,
         "eager exact direct coefficients are not component ordered"},
        {"components 1, 0", [](EagerPlanV3&, EagerPlanClosureRow& c) { c.coefficient_start = 4; }, K::Integrity,
         "eager exact direct coefficients are not component ordered"},
        {"range overflows",
         [](EagerPlanV3&, EagerPlanClosureRow& c) { c.coefficient_start = 1, c.coefficient_count = UINT64_MAX; },
         K::Artifact, "eager direct closure coefficients range overflows"},
        {"range past the table", [](EagerPlanV3&, EagerPlanClosureRow& c) { c.coefficient_start = 5; }, K::Integrity,
         "eager direct closure coefficients range is out of bounds"},
        {"colour factor absent", [](EagerPlanV3&, EagerPlanClosureRow& c) { c.color_factor_id = 6; }, K::Integrity,
         "eager closure color factor is absent"},
        {"coefficient not finite",
         [](EagerPlanV3& edited, EagerPlanClosureRow&) { edited.direct_coefficients[1].factor_id = 5; }, K::Integrity,
         "eager direct coefficient factor is not finite"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Plan and row are built anew for each case, because an edit may change either and must
        // not reach the next case.
        EagerPlanV3 plan = factor_plan();
        EagerPlanClosureRow row = direct;
        c.edit(plan, row);
        expect_error(exact_closure_record(row, plan), c.kind, c.message);
    }
}

// The representative factor must exist and be nonzero, while the other factors are only looked up
// and checked for finiteness here. The mapper gets the factor table alone, so result_current_id 9
// needs no matching current.
TEST(EagerExactRows, AttachmentsRefuseAZeroRepresentative) {
    const EagerPlanV3 p = factor_plan();
    EagerPlanAttachmentRow a;
    a.result_current_id = 9;
    a.evaluation_factor_id = 1;
    // A zero test has to look at both parts, since the real part is 0 here. It cannot use the
    // squared magnitude either: 1e-600 underflows to 0 and this factor would be refused.
    a.representative_evaluation_factor_id = 4;  // 0 + 1e-300 i is not zero
    const auto ok = exact_attachment_record(a, p.exact_factors);
    ASSERT_TRUE(ok.has_value()) << ok.error().message;
    EXPECT_EQ(ok->factors[1], (EagerExactPair{"binary64:4000000000000000", kZero}));
    EXPECT_EQ(ok->representative, (EagerExactPair{kZero, "binary64:01a56e1fc2f8f359"}));
    // Factor 3 is -0 + 0i. Negative zero compares equal to zero, so its sign bit does not let it
    // pass as a nonzero representative.
    a.representative_evaluation_factor_id = 3;
    expect_error(exact_attachment_record(a, p.exact_factors), K::Integrity,
                 "eager exact attachment representative factor is zero");
    a.representative_evaluation_factor_id = 6;
    expect_error(exact_attachment_record(a, p.exact_factors), K::Integrity,
                 "eager attachment representative factor is absent");
    // The representative is set back to a valid factor first, so that the infinite normalization
    // factor is the one fault left in the row.
    a.representative_evaluation_factor_id = 0;
    a.kernel_normalization_factor_id = 5;
    expect_error(exact_attachment_record(a, p.exact_factors), K::Integrity,
                 "eager attachment normalization factor is not finite");
}

TEST(EagerExactRows, ColorContractionEntriesAndSelectorDomains) {
    const EagerPlanV3 p = factor_plan();
    // Groups 4 and 5 are joined with operand_2 = 1 as the weight factor, giving 2 + 0i. operand_3
    // is the symmetry factor; kAbsent there is not an error but is written as 1.
    const EagerPlanReductionEntryRow entry{EagerReductionEntryKind::ColorContraction, 0, 4, 5, 1, kAbsent};
    EXPECT_EQ(json::to_json(eager_exact_contraction_entry_json(entry, p).value()),
              R"({"exact_weight":null,"left_group_id":4,"right_group_id":5,"symmetry_factor":")" + kOne +
                  R"(","weight":["binary64:4000000000000000",")" + kZero + "\"]}");
    auto two = entry;
    two.operand_3 = 1;
    EXPECT_EQ(*eager_exact_contraction_entry_json(two, p).value().as_object()->find("symmetry_factor"),
              json::Value("binary64:4000000000000000"));
    // The symmetry factor is written as one text, not a pair, so there is no place for an
    // imaginary part: factor 2, which is 2 + i, is refused rather than cut down to 2.
    auto complex = entry;
    complex.operand_3 = 2;
    expect_error(eager_exact_contraction_entry_json(complex, p), K::Integrity,
                 "eager color symmetry factor factor is not real");
    // The operands stay valid, so the refusal rests on the kind alone.
    auto selector = entry;
    selector.kind = EagerReductionEntryKind::SelectorMember;
    expect_error(eager_exact_contraction_entry_json(selector, p), K::Integrity,
                 "eager exact color-contraction range contains another entry kind");
    auto infinite = entry;
    infinite.operand_2 = 5;
    expect_error(eager_exact_contraction_entry_json(infinite, p), K::Integrity,
                 "eager color-contraction weight factor is not finite");

    // A domain is a start and a count into the membership table: {1, 2} yields 4 and 5. A start
    // equal to the table size is allowed when the count is 0. {1, UINT64_MAX} wraps and is an
    // overflow, whereas {2, 2} ends at 4 in a table of 3 and is out of bounds.
    const std::vector<std::uint32_t> memberships = {3, 4, 5};
    EXPECT_EQ(selector_domain_members({1, 2}, memberships).value(), (std::vector<std::uint32_t>{4, 5}));
    EXPECT_TRUE(selector_domain_members({3, 0}, memberships).value().empty());
    expect_error(selector_domain_members({1, UINT64_MAX}, memberships), K::Artifact,
                 "eager selector-domain members range overflows");
    expect_error(selector_domain_members({2, 2}, memberships), K::Integrity,
                 "eager selector-domain members range is out of bounds");
}

// These records come from manifests that hold their numbers directly instead of factor ids. A
// complex number is a vector of doubles there, so its length has to be checked as well as its
// values. The JSON is compared as text, which also fixes the key order, alphabetical in each
// object.
TEST(EagerExactRows, ColorReplayRecords) {
    generic_plan::GenericColorContractionEntryManifest e{1, 2, {0.5, 0.0}, std::nullopt, 1.0};
    EXPECT_EQ(json::to_json(exact_color_replay_contraction_entry(e).value()),
              R"({"exact_weight":null,"left_group_id":1,"right_group_id":2,"symmetry_factor":")" + kOne +
                  R"(","weight":["binary64:3fe0000000000000",")" + kZero + "\"]}");
    // The four strings are passed on as they are, in order, with no binary64 text made from them.
    e.exact_weight = generic_plan::GenericExactWeight{"1", "2", "0", "1"};
    EXPECT_EQ(json::to_json(*exact_color_replay_contraction_entry(e).value().as_object()->find("exact_weight")),
              R"(["1","2","0","1"])");
    // The symmetry factor is checked before the weight is looked at.
    e.symmetry_factor = kNaN;
    e.weight = {1.0, 2.0, 3.0};
    expect_error(exact_color_replay_contraction_entry(e), K::Integrity,
                 "eager exact color replay symmetry factor is invalid");
    e.symmetry_factor = 1.0;
    // With the symmetry factor valid again, the weight is reached. It needs exactly two numbers;
    // one is refused for its shape, and the next case has two but an infinite part.
    e.weight = {1.0};
    expect_error(exact_color_replay_contraction_entry(e), K::Integrity,
                 "eager exact color replay contraction factor is not complex data");
    e.weight = {1.0, kInf};
    expect_error(exact_color_replay_contraction_entry(e), K::Integrity,
                 "eager exact color replay contraction factor is not finite");

    // The repeated form names its groups by index instead of id, so the keys differ from those
    // above, and its messages say "repeated" to tell the two mappers apart.
    generic_plan::GenericRepeatedColorContractionEntryManifest r{0, 3, {1.0, 0.0}, std::nullopt, 2.0};
    const auto repeated = exact_repeated_color_contraction_entry(r).value();
    EXPECT_EQ(*repeated.as_object()->find("right_group_index"), json::Value(3u));
    EXPECT_FALSE(repeated.as_object()->contains("left_group_id"));
    r.symmetry_factor = -kInf;
    expect_error(exact_repeated_color_contraction_entry(r), K::Integrity,
                 "eager exact repeated color symmetry factor is invalid");
    r.symmetry_factor = 1.0;
    r.weight = {};
    expect_error(exact_repeated_color_contraction_entry(r), K::Integrity,
                 "eager exact repeated color replay contraction factor is not complex data");

    generic_plan::GenericColorTopologyReplayMappingManifest m;
    m.label_permutation = {{1, 2}, {2, 1}};
    // A route reads source group, target group, complex factor. In the permutation above, the
    // first label of each pair is the representative one and the second the sector one.
    m.group_routes = {{0, 1, {1.0, 0.0}}};
    EXPECT_EQ(json::to_json(exact_color_replay_mapping(m).value()),
              R"({"group_routes":[{"factor":[")" + kOne + "\",\"" + kZero +
                  R"("],"source_group_id":0,"target_group_id":1}],"label_permutation":[)"
                  R"({"representative_label":1,"sector_label":2},{"representative_label":2,"sector_label":1}]})");
    m.group_routes[0].factor = {1.0};
    expect_error(exact_color_replay_mapping(m), K::Integrity,
                 "eager exact color replay route factor is not complex data");

    // 5e-324 is the smallest positive double, with only the lowest bit set. It must be accepted
    // and keep its exact bits, which rules out a tolerance around zero.
    generic_plan::GenericColorTopologyReplayPhysicalGroupManifest g{7, {1, -1}, 2, {1, 3, 2}, 5e-324};
    EXPECT_EQ(json::to_json(exact_color_replay_physical_group(g).value()),
              R"({"color_sector_id":2,"color_word":[1,3,2],"group_id":7,"helicities":[1,-1],)"
              R"("helicity_weight":"binary64:0000000000000001"})");
    // A helicity weight must be finite and greater than zero. Both zeros fail that, and NaN needs
    // care because it compares false with everything: a test for weight <= 0 alone would let it
    // through.
    for (const double bad : {0.0, -0.0, -1.0, kNaN, kInf}) {
        SCOPED_TRACE(bad);
        g.helicity_weight = bad;
        expect_error(exact_color_replay_physical_group(g), K::Integrity,
                     "eager exact color replay helicity weight is invalid");
    }
}

}  // namespace
}  // namespace corvesta::eager_lane
