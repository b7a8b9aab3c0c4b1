// Every rule of the physics record: a table of broken records, one row per
// message, in the order in which the checks run (each row breaks one rule of
// an otherwise valid record, so a check that ran too early or too late shows
// up as the wrong message).
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>

#include "core/physics/validation.hpp"
#include "physics_fixtures.hpp"

namespace corvesta::physics {
namespace {

using testing::fixture_physics;

// Returns a reference, so edits land in the record itself. std::get throws std::bad_variant_access
// when component i is a contracted one, so this fits the six flows of the gg record but not the
// single component of the ee record.
LcColorFlow& flow(ProcessPhysics& p, std::size_t i) { return std::get<LcColorFlow>(p.color_components[i]); }

// gg_gg.json (colour accuracy "lc"): helicity k has the values of k in binary
// (leg 0 most significant, 0 = -1, 1 = +1): h0 "hmmmm" .. h15 "hpppp"; the
// non-zero ones are the six with two minus signs, computed hmmpp, hmpmp and
// hmppm, the others represented by their parity partner. Colour flows f1234
// (computed), f1243, f1324, f1342, f1423, f1432, all represented by f1234.
// Groups lc:0, lc:1, lc:2, one per computed helicity, over all six flows.
// ee_mumu.json (colour accuracy "full"): one contracted component
// "color:singlet"; groups ee:0 and ee:1.
struct Case {
    const char* label;
    // "gg" selects gg_gg.json; any other text selects ee_mumu.json, so a mistyped name would
    // silently run the row on the wrong record.
    const char* base;
    // Edits a private copy of the base record. The change may upset several rules at once as long
    // as the rule named in the message is the first of them to be checked.
    std::function<void(ProcessPhysics&)> breaks;
    CorvestaErrorKind kind;
    // Compared in full, ids and punctuation included. Several rows can share one message when a
    // single check covers several fields, as with the coverage values.
    std::string message;
};

// A std::string, not a character array, so that a literal can be joined to it with +. Both
// Compatibility rows and the parse test at the end share this ending.
const std::string kRegenerate = "; regenerate the artifact with pyVoranTel 0.1 or newer";
// The first two rows, schema version and kind, expect Compatibility; the rows after them expect
// this kind.
constexpr auto kArtifact = CorvestaErrorKind::Artifact;

// Validation reports one error, the first it meets, so comparing the whole message also pins the
// position of each check relative to the other rules that the same edit breaks.
TEST(PhysicsValidation, EveryRuleInItsOrder) {
    // Helicity rows use the binary numbering: 3 is hmmpp, 5 is hmpmp and 12 (1100) is hppmm. Of 16
    // helicities six are non-zero, which leaves the 10 structural zeros that the count row
    // contrasts with a declared 9. A weight of -0.0 is not below zero, so it gets past the
    // "invalid reduction coefficient" check and is stopped by the later rule that a nonzero
    // helicity needs a positive weight. Control characters inside quoted ids are expected in
    // escaped form, a tab as \t.
    const Case cases[] = {
        {"schema version 2", "gg", [](ProcessPhysics& p) { p.schema_version = 2; }, CorvestaErrorKind::Compatibility,
         "unsupported runtime physics kind \"pyvorantel-resolved-physics\" schema 2" + kRegenerate},
        {"unknown kind", "gg", [](ProcessPhysics& p) { p.kind = "resolved\tphysics"; },
         CorvestaErrorKind::Compatibility,
         "unsupported runtime physics kind \"resolved\\tphysics\" schema 1" + kRegenerate},
        {"two particles", "gg", [](ProcessPhysics& p) { p.external_particles.resize(2); }, kArtifact,
         "runtime physics requires at least three particles and one helicity"},
        {"no helicity", "gg", [](ProcessPhysics& p) { p.helicities.clear(); }, kArtifact,
         "runtime physics requires at least three particles and one helicity"},
        {"empty process", "gg", [](ProcessPhysics& p) { p.process.clear(); }, kArtifact,
         "runtime physics has an invalid process or coverage value"},
        {"helicity coverage", "gg", [](ProcessPhysics& p) { p.coverage.helicities = "Complete"; }, kArtifact,
         "runtime physics has an invalid process or coverage value"},
        {"colour coverage", "gg", [](ProcessPhysics& p) { p.coverage.color = "partial"; }, kArtifact,
         "runtime physics has an invalid process or coverage value"},
        {"colour kind", "gg", [](ProcessPhysics& p) { p.coverage.color_kind = "lc-flows"; }, kArtifact,
         "runtime physics has an invalid process or coverage value"},
        {"process id first byte", "gg", [](ProcessPhysics& p) { p.process_id = "_gg"; }, kArtifact,
         "invalid process id \"_gg\""},
        {"process id too long", "gg", [](ProcessPhysics& p) { p.process_id = std::string(256, 'a'); }, kArtifact,
         "invalid process id \"" + std::string(256, 'a') + "\""},
        {"particle index", "gg", [](ProcessPhysics& p) { p.external_particles[1].index = 5; }, kArtifact,
         "external particle 1 has inconsistent index/label metadata"},
        {"particle label", "gg", [](ProcessPhysics& p) { p.external_particles[1].label = 1; }, kArtifact,
         "external particle 1 has inconsistent index/label metadata"},
        {"particle name", "gg", [](ProcessPhysics& p) { p.external_particles[2].particle.clear(); }, kArtifact,
         "external particle 2 has an empty particle name"},
        {"slot reused", "gg", [](ProcessPhysics& p) { p.external_particles[1].momentum_slot = 0; }, kArtifact,
         "external particle 1 reuses momentum slot 0"},
        {"momentum components", "gg", [](ProcessPhysics& p) { p.external_particles[0].momentum_components[3] = "p_z"; },
         kArtifact, "external particle 0 must use momentum components [E, px, py, pz]"},
        {"slots from one", "gg",
         [](ProcessPhysics& p) {
             // Shifting all four slots turns 0..3 into 1..4. They stay distinct, so the check for
             // reused slots passes and just the zero-based permutation rule can object.
             for (auto& particle : p.external_particles) particle.momentum_slot += 1;
         },
         kArtifact, "external particle momentum slots must form a complete zero-based permutation"},
        {"helicity id", "gg", [](ProcessPhysics& p) { p.helicities[3].id = "h mmpp"; }, kArtifact,
         "invalid helicity id \"h mmpp\""},
        {"representative helicity id", "gg", [](ProcessPhysics& p) { p.helicities[12].representative_id.clear(); },
         kArtifact, "invalid representative helicity id \"\""},
        {"helicity index", "gg", [](ProcessPhysics& p) { p.helicities[2].index = 3; }, kArtifact,
         "helicity hmmpm has inconsistent index or particle count"},
        {"helicity values", "gg", [](ProcessPhysics& p) { p.helicities[2].values.pop_back(); }, kArtifact,
         "helicity hmmpm has inconsistent index or particle count"},
        {"negative coefficient", "gg", [](ProcessPhysics& p) { p.helicities[3].coefficient = -1.0; }, kArtifact,
         "helicity hmmpp has an invalid reduction coefficient"},
        {"NaN coefficient", "gg", [](ProcessPhysics& p) { p.helicities[3].coefficient = std::nan(""); }, kArtifact,
         "helicity hmmpp has an invalid reduction coefficient"},
        {"duplicate helicity id", "gg", [](ProcessPhysics& p) { p.helicities[1].id = "hmmmm"; }, kArtifact,
         "duplicate helicity id \"hmmmm\""},
        {"unknown representative helicity", "gg",
         [](ProcessPhysics& p) { p.helicities[1].representative_id = "hxxxx"; }, kArtifact,
         "helicity hmmmp references unknown representative \"hxxxx\""},
        {"computed structural zero", "gg", [](ProcessPhysics& p) { p.helicities[0].computed = true; }, kArtifact,
         "structural-zero helicity hmmmm may not be marked computed"},
        {"structural zero with a weight", "gg", [](ProcessPhysics& p) { p.helicities[0].coefficient = 0.5; }, kArtifact,
         "structural-zero helicity hmmmm must have a zero reduction coefficient"},
        {"nonzero helicity of weight -0", "gg", [](ProcessPhysics& p) { p.helicities[12].coefficient = -0.0; },
         kArtifact, "nonzero helicity hppmm must have a positive reduction coefficient"},
        {"non-computed helicity naming itself", "gg",
         [](ProcessPhysics& p) { p.helicities[12].representative_id = "hppmm"; }, kArtifact,
         "helicity hppmm references a non-computed representative \"hppmm\""},
        {"representative is a structural zero", "gg",
         [](ProcessPhysics& p) { p.helicities[12].representative_id = "hmmmm"; }, kArtifact,
         "helicity hppmm references a non-computed representative \"hmmmm\""},
        {"computed helicity represented by another", "gg",
         [](ProcessPhysics& p) { p.helicities[5].representative_id = "hmmpp"; }, kArtifact,
         "computed helicity hmpmp must represent itself"},
        {"structural-zero count", "gg", [](ProcessPhysics& p) { p.coverage.structural_zero_helicity_count = 9; },
         kArtifact, "coverage declares 9 structural-zero helicities, metadata contains 10"},
        {"colour id", "gg", [](ProcessPhysics& p) { flow(p, 1).id = "f 1243"; }, kArtifact,
         "invalid color id \"f 1243\""},
        {"colour index", "gg", [](ProcessPhysics& p) { flow(p, 1).index = 0; }, kArtifact,
         "color component f1243 has an invalid index or coefficient"},
        {"colour coefficient", "gg", [](ProcessPhysics& p) { flow(p, 1).coefficient = -0.5; }, kArtifact,
         "color component f1243 has an invalid index or coefficient"},
        {"duplicate colour id", "gg", [](ProcessPhysics& p) { flow(p, 1).id = "f1234"; }, kArtifact,
         "duplicate color component id \"f1234\""},
        {"label zero in a word", "gg", [](ProcessPhysics& p) { flow(p, 0).word[1] = 0; }, kArtifact,
         "LC color component f1234 contains an out-of-range external label"},
        {"label n+1 in a word", "gg", [](ProcessPhysics& p) { flow(p, 0).word.push_back(5); }, kArtifact,
         "LC color component f1234 contains an out-of-range external label"},
        {"empty contraction description", "ee",
         [](ProcessPhysics& p) { std::get<ContractedColor>(p.color_components[0]).description.clear(); }, kArtifact,
         "contracted color component color:singlet has an empty description"},
        {"unknown colour representative", "gg", [](ProcessPhysics& p) { flow(p, 1).representative_id = "f9999"; },
         kArtifact, "color component f1243 references unknown representative \"f9999\""},
        {"contracted colour representative", "gg",
         [](ProcessPhysics& p) {
             // The six flows take indices 0 to 5, so index 6 and a non-empty description make this
             // component valid by itself. The id therefore resolves, and the failure comes from
             // the kind of component that f1243 points to.
             p.color_components.push_back(ContractedColor{"contracted", 6, "trace over all colours"});
             // Looked up after the push_back, because growing the container can move its elements
             // and a reference taken earlier might dangle. The next row points to f1432, which is
             // a flow but not a computed one, and so reaches the check after this one.
             flow(p, 1).representative_id = "contracted";
         },
         kArtifact, "LC color component f1243 references a contracted representative"},
        {"non-computed colour representative", "gg", [](ProcessPhysics& p) { flow(p, 1).representative_id = "f1432"; },
         kArtifact, "LC color component f1243 references a non-computed representative \"f1432\""},
        {"computed flow represented by another", "gg", [](ProcessPhysics& p) { flow(p, 1).computed = true; }, kArtifact,
         "computed LC color component f1243 must represent itself"},
        {"full colour with a flow", "ee",
         [](ProcessPhysics& p) { p.color_components[0] = LcColorFlow{"f12", 0, {1, 2}, true, "f12", 1.0}; }, kArtifact,
         "NLC/full physics requires exactly one contracted color component"},
        {"nlc without colour", "ee",
         [](ProcessPhysics& p) {
             // The ee record has accuracy "full"; switching to Nlc shows that both accuracies
             // demand exactly one contracted component.
             p.color_accuracy = ColorAccuracy::Nlc;
             // This also leaves the reduction groups naming a colour that is gone. The accuracy
             // rule runs before the group rules, so the missing component is what gets reported.
             p.color_components.clear();
         },
         kArtifact, "NLC/full physics requires exactly one contracted color component"},
        {"full colour with complete coverage", "ee", [](ProcessPhysics& p) { p.coverage.color = "complete"; },
         kArtifact, "NLC/full physics has inconsistent reduction, coverage, or selector metadata"},
        {"full colour with LC reduction", "ee", [](ProcessPhysics& p) { p.reduction.kind = ReductionKind::LcDiagonal; },
         kArtifact, "NLC/full physics has inconsistent reduction, coverage, or selector metadata"},
        {"full colour with flow selection", "ee", [](ProcessPhysics& p) { p.selectors.color_flow = true; }, kArtifact,
         "NLC/full physics has inconsistent reduction, coverage, or selector metadata"},
        {"LC without flows", "gg",
         [](ProcessPhysics& p) { p.color_components = {ContractedColor{"contracted", 0, "all colours"}}; }, kArtifact,
         "LC physics requires one or more physical LC color flows"},
        {"LC with contracted selection", "gg", [](ProcessPhysics& p) { p.selectors.contracted_color = true; },
         kArtifact, "LC physics has inconsistent reduction, coverage, or selector metadata"},
        {"LC without flow selection", "gg", [](ProcessPhysics& p) { p.selectors.color_flow = false; }, kArtifact,
         "LC physics has inconsistent reduction, coverage, or selector metadata"},
        {"LC with contracted reduction", "gg",
         [](ProcessPhysics& p) { p.reduction.kind = ReductionKind::ContractedColor; }, kArtifact,
         "LC physics has inconsistent reduction, coverage, or selector metadata"},
        {"empty parameter name", "gg", [](ProcessPhysics& p) { p.model_parameters[0].name.clear(); }, kArtifact,
         "invalid or duplicate model parameter \"\""},
        {"duplicate parameter", "gg", [](ProcessPhysics& p) { p.model_parameters[1].name = "aS"; }, kArtifact,
         "invalid or duplicate model parameter \"aS\""},
        {"infinite default", "gg",
         [](ProcessPhysics& p) { p.model_parameters[1].default_imaginary = std::numeric_limits<double>::infinity(); },
         kArtifact, "invalid or duplicate model parameter \"MU_R\""},
        {"mutable derived parameter", "gg",
         [](ProcessPhysics& p) { p.model_parameters[0].kind = ParameterKind::Derived; }, kArtifact,
         "invalid or duplicate model parameter \"aS\""},
        {"group id", "gg", [](ProcessPhysics& p) { p.reduction.groups[1].id = "lc 1"; }, kArtifact,
         "invalid reduction group id \"lc 1\""},
        {"duplicate group id", "gg", [](ProcessPhysics& p) { p.reduction.groups[1].id = "lc:0"; }, kArtifact,
         "duplicate reduction group id \"lc:0\""},
        {"empty helicity expansion", "gg",
         [](ProcessPhysics& p) { p.reduction.groups[0].physical_helicity_ids.clear(); }, kArtifact,
         "reduction group lc:0 has an empty physical expansion"},
        {"empty colour expansion", "gg", [](ProcessPhysics& p) { p.reduction.groups[0].physical_color_ids.clear(); },
         kArtifact, "reduction group lc:0 has an empty physical expansion"},
        {"unknown representative colour, colours listed in byte order", "gg",
         [](ProcessPhysics& p) {
             // Component 5 was f1432. Group lc:0 still lists the old id in its expansion, but the
             // representatives are checked before the expansion's members, so the stale id is not
             // the one reported.
             flow(p, 5).id = "a1432";  // sorts first although it is the last component
             // Only the colour is unknown here, and the message states presence for both halves of
             // the pair. The row after next names hmpmp instead, which is a known helicity but not
             // a member of lc:0, and so passes this check and fails the membership one.
             p.reduction.groups[0].representative_color_id = "zz";
         },
         kArtifact,
         "reduction group lc:0 references an unknown representative: helicity \"hmmpp\" present=true, color \"zz\" "
         "present=false; available colors=[\"a1432\", \"f1234\", \"f1243\", \"f1324\", \"f1342\", \"f1423\"]"},
        {"unknown representative helicity", "gg",
         [](ProcessPhysics& p) { p.reduction.groups[2].representative_helicity_id = "hx"; }, kArtifact,
         "reduction group lc:2 references an unknown representative: helicity \"hx\" present=false, color \"f1234\" "
         "present=true; available colors=[\"f1234\", \"f1243\", \"f1324\", \"f1342\", \"f1423\", \"f1432\"]"},
        {"representative outside the expansion", "gg",
         [](ProcessPhysics& p) { p.reduction.groups[0].representative_helicity_id = "hmpmp"; }, kArtifact,
         "reduction group lc:0 does not include its representative in its physical expansion"},
        {"helicity listed twice", "gg",
         [](ProcessPhysics& p) { p.reduction.groups[0].physical_helicity_ids.push_back("hmmpp"); }, kArtifact,
         "reduction group lc:0 has an unknown or duplicate helicity \"hmmpp\""},
        {"unknown physical helicity", "gg",
         [](ProcessPhysics& p) { p.reduction.groups[0].physical_helicity_ids.push_back("h?"); }, kArtifact,
         "reduction group lc:0 has an unknown or duplicate helicity \"h?\""},
        {"unknown physical colour", "gg",
         [](ProcessPhysics& p) { p.reduction.groups[1].physical_color_ids.push_back("f9"); }, kArtifact,
         "reduction group lc:1 has an unknown or duplicate color \"f9\""},
    };
    // Loaded once and kept const; the rows work on copies.
    const ProcessPhysics gg = fixture_physics("gg_gg.json");
    const ProcessPhysics ee = fixture_physics("ee_mumu.json");
    // The untouched records have to pass first. Otherwise a row could fail because of the fixture
    // and not because of its own edit.
    ASSERT_TRUE(gg.validate().has_value());
    ASSERT_TRUE(ee.validate().has_value());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // A fresh copy per row keeps one row's damage out of the next. The label is wrapped in
        // std::string so that == compares text and not pointers.
        ProcessPhysics p = std::string(c.base) == "gg" ? gg : ee;
        c.breaks(p);
        const Status status = p.validate();
        // A row that validates by mistake ends the whole test here, since there would be no error
        // to read below; the rows after it do not run.
        ASSERT_FALSE(status.has_value());
        EXPECT_EQ(status.error().kind, c.kind);
        EXPECT_EQ(status.error().message, c.message);
    }
}

// The accepting side of the table above: values that sit right at a limit must pass, so a rule
// that becomes stricter than intended fails here.
TEST(PhysicsValidation, AcceptsTheEdgesOfEachRule) {
    struct Case {
        const char* label;
        const char* base;
        std::function<void(ProcessPhysics&)> changes;
    };
    // In the second row -0.0 compares equal to 0.0 and so counts as the zero weight that a
    // structural zero needs. In the last row the id is 8 + 247 = 255 bytes long, one below the 256
    // that is rejected above, and begins with a digit because punctuation is not accepted as the
    // first byte.
    const Case cases[] = {
        {"three particles and one helicity", "gg",
         [](ProcessPhysics& p) {
             // Dropping the fourth particle affects whatever depends on the particle count, so the
             // helicities, the colour words and the groups are rewritten to match.
             p.external_particles.resize(3);
             // One value per remaining particle, computed, not a structural zero, its own
             // representative and of positive weight: the combination the helicity rules ask of a
             // computed entry.
             p.helicities = {Helicity{"h", 0, {1, 1, -1}, true, false, "h", 1.0}};
             // The gg record declares 10 zeros, but the only helicity left is non-zero, so the old
             // count would be refused.
             p.coverage.structural_zero_helicity_count = 0;
             // Labels count from 1, so with three particles a 4 left in a word would be out of
             // range. All six flows get the same word, which passes: words need not be distinct,
             // unlike ids.
             for (auto& c : p.color_components) std::get<LcColorFlow>(c).word = {1, 2, 3};
             // The old groups name helicities that no longer exist. The new one lists f1234 alone
             // although five other flows are represented by it, so an expansion need not cover
             // them. A single digit is a valid id.
             p.reduction.groups = {ReductionGroup{"7", "h", "f1234", {"h"}, {"f1234"}}};
         }},
        {"structural zero of weight -0", "gg", [](ProcessPhysics& p) { p.helicities[0].coefficient = -0.0; }},
        {"empty colour word and zero flow weight", "gg",
         [](ProcessPhysics& p) {
             // With no labels in the word there is none that could be out of range.
             flow(p, 1).word.clear();
             // Zero is allowed for a flow, unlike for a nonzero helicity, whose weight must be
             // positive; a negative flow weight is refused in the table above.
             flow(p, 2).coefficient = 0.0;
         }},
        {"contracted component beside the flows", "gg",
         [](ProcessPhysics& p) { p.color_components.push_back(ContractedColor{"contracted", 6, "all colours"}); }},
        {"mutable external parameter", "gg",
         [](ProcessPhysics& p) { p.model_parameters[0].kind = ParameterKind::External; }},
        {"no reduction groups", "gg", [](ProcessPhysics& p) { p.reduction.groups.clear(); }},
        {"identifier of 255 bytes with every punctuation", "gg",
         [](ProcessPhysics& p) { p.process_id = "9+,-.:_~" + std::string(247, 'Z'); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        ProcessPhysics p = fixture_physics(std::string(c.base) == "gg" ? "gg_gg.json" : "ee_mumu.json");
        c.changes(p);
        const Status status = p.validate();
        // The streamed message is evaluated only when the expectation fails, so error() is not
        // called on a status that succeeded.
        EXPECT_TRUE(status.has_value()) << status.error().message;
    }
}

// The second argument only supplies the wording of the message: "color id" yields "invalid color
// id" followed by the quoted id.
TEST(PhysicsValidation, StableIdentifiers) {
    EXPECT_TRUE(check_stable_id("a", "x").has_value());
    // The tilde is accepted after the first byte but not as the first one; compare "~a" in the
    // rejected list.
    EXPECT_TRUE(check_stable_id("0~", "x").has_value());
    // Rejected in turn: no bytes at all, punctuation in front, a space, a slash, a two-byte UTF-8
    // letter, and 256 bytes that would each be valid on their own.
    for (const std::string& bad : {std::string(), std::string("~a"), std::string("a b"), std::string("a/b"),
                                   std::string("\xc3\xa9"), std::string(256, '1')}) {
        SCOPED_TRACE(bad);
        const Status status = check_stable_id(bad, "color id");
        ASSERT_FALSE(status.has_value());
        EXPECT_EQ(status.error().kind, CorvestaErrorKind::Artifact);
    }
    // The newline comes back as a backslash and an n, so an odd id cannot split the message over
    // two lines.
    EXPECT_EQ(check_stable_id("a\nb", "helicity id").error().message, "invalid helicity id \"a\\nb\"");
}

// Covers the path from text to validated record: the parser has to hand on the validation error
// with its kind and message unchanged.
TEST(PhysicsValidation, ParseRunsTheChecks) {
    // The text stays well-formed JSON and differs in one digit, so reading it succeeds and the
    // refusal comes from the schema rule, as in the first row of the big table.
    const std::string text =
        testing::replaced(testing::fixture_text("gg_gg.json"), R"("schema_version":1)", R"("schema_version":2)");
    auto physics = parse_runtime_physics(text, "processes/gg_gg/physics.json");
    ASSERT_FALSE(physics.has_value());
    EXPECT_EQ(physics.error().kind, CorvestaErrorKind::Compatibility);
    // The file path given to the parser is not part of this message; the text equals what
    // validate() alone reports.
    EXPECT_EQ(physics.error().message,
              "unsupported runtime physics kind \"pyvorantel-resolved-physics\" schema 2" + kRegenerate);
}

}  // namespace
}  // namespace corvesta::physics
