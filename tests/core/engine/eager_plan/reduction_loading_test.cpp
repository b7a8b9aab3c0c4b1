// Colour and helicity selectors against the public physics, the compact
// reduction groups, and the coherent groups with their contraction terms and
// components; every refusal with its exact text.
#include <gtest/gtest.h>

#include <functional>

#include <fmt/format.h>
#include <string>

#include "core/engine/eager_plan/reduction_loading.hpp"
#include "tests/core/engine/eager_plan/tiny_plan.hpp"
#include "tests/support/refusal_table.hpp"

namespace corvesta::eager_plan_test {
namespace {

using namespace corvesta::eager_plan;
using physics::ColorComponent;
using physics::ContractedColor;
using physics::LcColorFlow;

// Builds a flow whose representative and computed flag are passed separately: nothing here ties
// the flag to id == representative, as helicity() below does. A flow represented by another one
// therefore has to be given false by hand, as c1 is in the tests.
LcColorFlow flow(std::string id, std::vector<std::uint64_t> word, std::string representative, bool computed = true) {
    LcColorFlow f;
    f.id = std::move(id);
    f.word = std::move(word);
    f.representative_id = std::move(representative);
    f.computed = computed;
    return f;
}

// A selector is keyed by its own colour word and carries the word, not the id, of its
// representative. For c1 the way goes from [1, 3, 2] to the representative id c0 and on to that
// flow's word [1, 2, 3], so the expected entry pairs id c1 with c0's word and keeps the false
// flag.
TEST(EagerColorSelectors, PublicColorMap) {
    const std::vector<ColorComponent> own{flow("c0", {1, 2, 3}, "c0"), flow("c1", {1, 3, 2}, "c0", false)};
    const auto map = build_compact_native_color_selectors(own);
    ASSERT_TRUE(map.has_value()) << map.error().message;
    EXPECT_EQ(map->at({1, 2, 3}), (CompactNativeColorSelector{"c0", {1, 2, 3}, true}));
    EXPECT_EQ(map->at({1, 3, 2}), (CompactNativeColorSelector{"c1", {1, 2, 3}, false}));

    struct Case {
        const char* name;
        std::vector<ColorComponent> components;
        std::string message;
    };
    // Contracted components count as the empty word [], so two of them collide. 4294967296 is
    // 2^32, one more than a u32 holds; its representative is out of range as well, yet the message
    // names big, the flow listed first. A representative id has to be present in the list and has
    // to belong to a flow, since a contracted component has no word to hand over.
    const std::vector<Case> cases = {
        {"two contracted",
         {ContractedColor{"a", 0, ""}, ContractedColor{"b", 1, ""}},
         "public physics contains duplicate color word []"},
        {"label beyond u32",
         {flow("big", {1, 4294967296}, "rep"), flow("rep", {4294967297}, "rep")},
         "public color component \"big\" contains a label exceeding u32"},
        {"no representative",
         {flow("c0", {1}, "nobody")},
         "compact native color selector \"c0\" has no representative"},
        {"contracted representative",
         {flow("c0", {1}, "x"), ContractedColor{"x", 1, ""}},
         "compact native LC color selector \"c0\" has a contracted representative"},
    };
    test_support::expect_refusals(cases,
                                  [](const Case& c) { return build_compact_native_color_selectors(c.components); });
}

// A plan row names its word and its representative's word by index into the sequence table, not by
// public id. Resolving a row reads the word, finds the public component that has it, and requires
// the representative's word and the computed flag to agree with the public record.
TEST(EagerColorSelectors, SelectorsResolveByWord) {
    const std::vector<ColorComponent> components{flow("c0", {1, 2, 3}, "c0"), flow("c1", {1, 3, 2}, "c0", false)};
    // Sequences: 0 = [1, 2, 3], 1 = [1, 3, 2], 2 = [1, 2, 4].
    const std::vector<EagerSequenceRange> ranges{{0, 3}, {3, 3}, {6, 3}};
    // The sequences lie end to end and each range is a start and a count, so {3, 3} reads values 3
    // to 5, the word [1, 3, 2].
    const std::vector<std::uint32_t> values{1, 2, 3, 1, 3, 2, 1, 2, 4};
    // The second field is the word, the third the representative's word and the last the computed
    // flag. Row 0 reads word 1, representative 0 and flag 0, which is c1; row 1 reads word 0 and
    // flag 1, which is c0. The result follows the plan's row order, so c1 comes first although the
    // public list starts with c0.
    const std::vector<EagerPlanColorSelectorRow> rows{{0, 1, 0, 0, 0}, {1, 0, 0, 0, 1}};
    EXPECT_EQ(resolve_eager_color_selectors(rows, ranges, values, components).value(),
              (std::vector<std::string>{"c1", "c0"}));
    struct Case {
        const char* name;
        EagerPlanColorSelectorRow row;
        std::string message;
    };
    // Apart from the id, each row departs from a valid one in a single field. [1, 2, 4] shares two
    // labels with c0's word, so the comparison has to reach the last label. Sequence 2 exists but
    // no public flow has its word, while sequence 7 is not in the table at all; the messages tell
    // the two apart.
    const Case cases[] = {
        {"representative differs in its last label",
         {0, 1, 2, 0, 0},
         "compact native color selector \"c1\" is inconsistent with public physics"},
        {"computed flag differs",
         {0, 1, 0, 0, 1},
         "compact native color selector \"c1\" is inconsistent with public physics"},
        {"absent word", {0, 2, 0, 0, 1}, "compact native color selector word [1, 2, 4] is absent from public physics"},
        {"unknown sequence", {0, 7, 0, 0, 1}, "compact native color selector word references unknown sequence 7"},
    };
    test_support::expect_refusals(
        cases,
        [&](const Case& c) { return resolve_eager_color_selectors(std::vector{c.row}, ranges, values, components); },
        CorvestaErrorKind::Integrity);
}

// The computed flag follows from the ids here: a helicity that is its own representative counts as
// computed, another does not. structural_zero keeps its default, so a test that wants zeros sets
// both flags afterwards.
physics::Helicity helicity(std::string id, std::vector<std::int32_t> values, std::string representative) {
    physics::Helicity h;
    h.id = std::move(id);
    h.values = std::move(values);
    h.representative_id = std::move(representative);
    h.computed = h.id == h.representative_id;
    return h;
}

// Plan rows and public helicities are matched by position: the counts must agree, row i must have
// id i, and its values, its representative's values and its flags must equal those of helicity i.
TEST(EagerHelicitySelectors, AgreeWithThePublicHelicities) {
    const std::vector<physics::Helicity> helicities{helicity("h0", {-1, 1}, "h0"), helicity("h1", {1, -1}, "h0")};
    const std::vector<EagerSequenceRange> ranges{{0, 2}, {2, 2}};
    const std::vector<std::int32_t> values{-1, 1, 1, -1};
    // After the id come the values sequence, the representative's sequence, a field left at zero,
    // the computed flag and the structural-zero flag. Row 1 reads values [1, -1] and
    // representative [-1, 1], which is h1 represented by h0.
    const std::vector<EagerPlanHelicitySelectorRow> rows{{0, 0, 0, 0, 1, 0}, {1, 1, 0, 0, 0, 0}};
    EXPECT_TRUE(check_compact_native_helicity_selectors(rows, ranges, values, helicities).has_value());
    struct Case {
        const char* name;
        std::function<void(std::vector<EagerPlanHelicitySelectorRow>&)> mutate;
        std::string message;
    };
    // Giving row 1 the values sequence 0 makes it h0's [-1, 1] instead of [1, -1]; giving it the
    // representative sequence 1 makes it represent itself while the public record says h0. Both
    // indices exist, so only comparing the contents can tell. Index 9 has no range and is refused
    // before any comparison.
    const std::vector<Case> cases = {
        {"one short", [](auto& r) { r.pop_back(); },
         "compact native plan contains 1 helicity selectors, public physics contains 2"},
        {"ids", [](auto& r) { r[1].id = 5; }, "compact native helicity selector IDs are not dense"},
        {"values", [](auto& r) { r[1].values_sequence_id = 0; },
         "compact native helicity selector 1 values disagree with public helicity \"h1\""},
        {"representative", [](auto& r) { r[1].representative_sequence_id = 1; },
         "compact native helicity selector 1 representative disagrees with public representative \"h0\""},
        {"flags", [](auto& r) { r[0].structural_zero = 1; },
         "compact native helicity selector 0 flags disagree with public helicity \"h0\""},
        {"unknown sequence", [](auto& r) { r[0].values_sequence_id = 9; },
         "compact native helicity selector values references unknown projected sequence 9"},
    };
    test_support::expect_refusals(cases, [&](const Case& c) {
        // Each case edits its own copy, so the damage of one case cannot reach the next.
        auto changed = rows;
        c.mutate(changed);
        return check_compact_native_helicity_selectors(changed, ranges, values, helicities);
    });
}

// The defaults describe the tiny plan, with the accepted member path and its one group; a case
// overrides an argument to break that field. The doubled braces are format escapes for the JSON
// object's own braces, so only the two single pairs are filled in.
json::Value descriptor(std::string_view group_member = "reductions/groups.bin", std::uint64_t count = 1) {
    return json::parse_value(
               fmt::format(R"({{"kind": "pyvorantel-eager-plan-v3-reduction-groups", "schema_version": 1,)"
                           R"( "storage_abi": "qelbin-v1", "runtime_layout_abi": "pyvorantel-eager-runtime-layout-v1",)"
                           R"( "container_path": "eager-runtime.qelbin", "group_member": "{}",)"
                           R"( "entry_member": "reductions/entries.bin", "group_count": {}}})",
                           group_member, count))
        .value();
}

// The descriptor sits in the physics' extensions. With no such key the load succeeds and adds
// nothing, whereas a key that holds null is a malformed descriptor and is refused.
TEST(EagerNativeReductionGroups, CompactFormRefusals) {
    const TinyPlan t = tiny_plan();
    const std::vector<std::string> colors{"c0"};
    physics::ProcessPhysics bare;
    EXPECT_TRUE(
        load_native_reduction_groups(bare, t.plan.reduction_groups, t.plan.reduction_entries, colors).has_value());
    EXPECT_TRUE(bare.reduction.groups.empty());
    struct Case {
        const char* name;
        json::Value extension;
        std::function<void(physics::ProcessPhysics&, EagerPlanV3&)> mutate;
        CorvestaErrorKind kind;
        std::string message;
    };
    const auto none = [](physics::ProcessPhysics&, EagerPlanV3&) {};
    // The cases also fix the order of the checks. The physics has no helicities in any of them, so
    // an intact descriptor and plan get as far as looking up helicity selector 0 and fail there.
    // The amplitude-entry and expanded-groups cases report their own messages, so those checks
    // come first. Moving the member start to entry 0 points the group at an entry that is not a
    // selector member.
    const std::vector<Case> cases = {
        {"null", json::Value(), none, CorvestaErrorKind::Serialization,
         "could not parse compact native reduction descriptor: invalid type: null, expected struct "
         "NativeReductionGroupsDescriptor"},
        {"other member path", descriptor("reductions/other.bin"), none, CorvestaErrorKind::Compatibility,
         "unsupported compact native reduction descriptor; regenerate the eager artifact"},
        {"count", descriptor("reductions/groups.bin", 3), none, CorvestaErrorKind::Integrity,
         "compact native reduction descriptor declares 3 groups, QELBIN contains 1"},
        {"amplitude entry as member", descriptor(),
         [](auto&, auto& p) { p.reduction_groups[0].member_entry_start = 0; }, CorvestaErrorKind::Integrity,
         "compact native reduction group 0 contains an invalid selector member"},
        {"helicity beyond the physics", descriptor(), none, CorvestaErrorKind::Integrity,
         "compact native reduction group 0 references unknown helicity selector 0"},
        {"expanded groups present", descriptor(), [](auto& ph, auto&) { ph.reduction.groups.push_back({}); },
         CorvestaErrorKind::Integrity, "compact native reduction metadata may not duplicate expanded reduction groups"},
    };
    test_support::expect_refusals(cases, [&](const Case& c) {
        // Physics and plan are made afresh for each case, because the mutations change them in
        // place.
        physics::ProcessPhysics ph;
        ph.extensions["native_reduction_groups"] = c.extension;
        EagerPlanV3 plan = t.plan;
        c.mutate(ph, plan);
        return load_native_reduction_groups(ph, plan.reduction_groups, plan.reduction_entries, colors);
    });
}

// On the full load the entries' helicity selector ids index the physics
// helicities: a plan whose selector 0 carries other values than public
// helicity 0 must be refused, not expanded under the public helicity's id.
TEST(EagerNativeReductionGroups, FullLoadComparesHelicitySelectorValues) {
    TinyPlan t = tiny_plan();
    t.plan.i32_sequence_ranges = {{0, 2}};
    // Only the values are wrong: the row's id, count and flags match h0, which is its own
    // representative and so computed. Sequence 0 holds [1, 1] against the public [-1, 1].
    t.plan.i32_sequence_values = {1, 1};
    t.plan.helicity_selectors = {{0, 0, 0, 0, 1, 0}};
    physics::ProcessPhysics ph;
    ph.helicities = {helicity("h0", {-1, 1}, "h0")};
    ph.extensions["native_reduction_groups"] = descriptor();
    const std::vector<std::string> colors{"c0"};
    const auto r = load_eager_native_reduction_groups(ph, t.plan, colors);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, "compact native helicity selector 0 values disagree with public helicity \"h0\"");
    // The refusal has to come before any group is expanded into the physics.
    EXPECT_TRUE(ph.reduction.groups.empty());
}

// A group's root entries give its amplitude members, and each contraction entry becomes a term
// whose two group ids are turned into group positions. Groups linked by a term fall into one
// component of the partition.
TEST(EagerCoherentGroups, TermsAndComponents) {
    TinyPlan t = tiny_plan();
    // Three groups; terms 0-0, 2-0, 1-1: components {0, 2} and {1}.
    auto& p = t.plan;
    // A group row is the id, the root start and count, then the member start and count. The ids
    // 10, 20 and 30 differ from the positions 0, 1 and 2, so confusing the two would show in the
    // results.
    p.reduction_groups = {{10, 0, 1, 3, 0, 0, 0}, {20, 1, 1, 3, 0, 0, 0}, {30, 2, 1, 3, 0, 0, 0}};
    // In a contraction entry the third and fourth fields are the left and right group ids. The
    // entry naming 30 and 10 becomes term 1, between positions 2 and 0. Its last field is 2 and
    // yields the symmetry factor 0.5; kMissing in that place yields 1.0.
    p.reduction_entries = {{EagerReductionEntryKind::Root, 10, 0, 0, 0, 0},
                           {EagerReductionEntryKind::Root, 20, 1, 0, 0, 0},
                           {EagerReductionEntryKind::Root, 30, 2, 0, 0, 0},
                           {EagerReductionEntryKind::ColorContraction, 0, 10, 10, 1, kMissing},
                           {EagerReductionEntryKind::ColorContraction, 0, 30, 10, 1, 2},
                           {EagerReductionEntryKind::ColorContraction, 0, 20, 20, 0, kMissing}};
    p.color_contraction_entry_start = 3;
    p.color_contraction_entry_count = 3;
    const auto r = build_eager_coherent_groups(p, {}, "full");
    ASSERT_TRUE(r.has_value()) << r.error().message;
    ASSERT_EQ(r->terms.size(), 3u);
    EXPECT_EQ(r->terms[0].symmetry_factor, 1.0);
    EXPECT_EQ(r->terms[1].symmetry_factor, 0.5);
    EXPECT_EQ(r->terms[1].left, 2u);
    EXPECT_EQ(r->groups[1].amplitude_members, (std::vector<std::uint64_t>{1}));
    // A component lists its group positions and then its term positions: groups 0 and 2 share
    // terms 0 and 1, while group 1 has only its own term 2.
    EXPECT_EQ(*r->partition, (std::vector<ColorContractionComponent>{{{0, 2}, {0, 1}}, {{1}, {2}}}));

    struct Case {
        const char* name;
        std::function<void(EagerPlanV3&)> mutate;
        std::string accuracy;
        std::string message;
    };
    // The weight test is exact, so an imaginary part of 1e-300 already counts as complex. With the
    // groups cleared, the first term's left id 10 resolves to nothing. Nine root entries from 0
    // overrun the six in the table. The nlc case shows that the contraction range is read at that
    // accuracy too; lc needs the coherent-group table instead, and these calls pass none.
    const std::vector<Case> cases = {
        // A repeated id used to resolve to the later group, leaving the
        // earlier one out of every term that names it.
        {"duplicate coherent group id", [](auto& q) { q.reduction_groups[2].group_id = 10; }, "full",
         "duplicate eager coherent group 10"},
        {"complex helicity weight", [](auto& q) { q.exact_factors[0].imaginary = 1e-300; }, "full",
         "eager helicity weight factor is not real"},
        {"contraction entry of kind 1", [](auto& q) { q.reduction_entries[3].kind = EagerReductionEntryKind::Root; },
         "nlc", "eager color-contraction range contains another entry kind"},
        {"unknown right group", [](auto& q) { q.reduction_entries[4].operand_1 = 40; }, "full",
         "color contraction references an unknown right group"},
        {"no groups", [](auto& q) { q.reduction_groups.clear(); }, "full",
         "color contraction references an unknown left group"},
        {"range beyond the entries", [](auto& q) { q.reduction_groups[0].root_entry_count = 9; }, "full",
         "eager amplitude members range is out of bounds"},
        {"LC without sectors", [](auto&) {}, "lc", "eager coherent-group table is absent"},
    };
    test_support::expect_refusals(cases, [&](const Case& c) {
        EagerPlanV3 changed = p;
        c.mutate(changed);
        return build_eager_coherent_groups(changed, {}, c.accuracy);
    });
    // At leading colour the contraction range is not read.
    eager_v3::RetainedEagerTable sectors{
        "coherent_groups", 3, {{"color_sector_id", 1, std::vector<std::uint32_t>{7, 8, 9}}}};
    // A count of 99 would overrun the six entries, so success proves that the range was skipped.
    // The sector column holds one value per group in group order, which gives group 2 the value 9.
    // Without terms there is nothing to partition.
    EagerPlanV3 lc = p;
    lc.color_contraction_entry_count = 99;
    const auto at_lc = build_eager_coherent_groups(lc, std::span(&sectors, 1), "lc");
    ASSERT_TRUE(at_lc.has_value()) << at_lc.error().message;
    EXPECT_EQ(at_lc->groups[2].color_sector_identity, (std::vector<std::uint64_t>{9}));
    EXPECT_FALSE(at_lc->partition.has_value());
}

// A coherent group is a structural zero only where the plan's selectors and
// the public helicities both say so for every member and no public group
// names it; anything that does not tie up leaves it computed.
TEST(EagerStructuralZeroGroups, OnlyWhereBothRecordsDeclareEveryMemberZero) {
    using Kind = EagerReductionEntryKind;
    TinyPlan t = tiny_plan();
    auto& p = t.plan;
    // Sequences 0 = [-1, -1], 1 = [-1, 1], 2 = [1, 1]; selectors 0 and 2
    // are structural zeros, selector 1 is computed.
    p.i32_sequence_ranges = {{0, 2}, {2, 2}, {4, 2}};
    p.i32_sequence_values = {-1, -1, -1, 1, 1, 1};
    // The second field indexes the sequences, the third repeats it because each selector
    // represents itself, and the last two are the computed and structural-zero flags.
    p.helicity_selectors = {{0, 0, 0, 0, 0, 1}, {1, 1, 1, 0, 1, 0}, {2, 2, 2, 0, 0, 1}};
    // Groups 10 = {0}, 20 = {1}, 30 = {0, 2}, 40 = {0, 1}.
    p.reduction_entries = {{Kind::SelectorMember, 10, 0, 0, 0, 0}, {Kind::SelectorMember, 20, 1, 0, 0, 0},
                           {Kind::SelectorMember, 30, 0, 0, 0, 0}, {Kind::SelectorMember, 30, 2, 0, 0, 0},
                           {Kind::SelectorMember, 40, 0, 0, 0, 0}, {Kind::SelectorMember, 40, 1, 0, 0, 0}};
    // The fourth and fifth fields are the member start and count, so group 30 owns entries 2 and
    // 3. The root ranges stay empty, since the answer rests on the members.
    p.reduction_groups = {
        {10, 0, 0, 0, 1, 0, 0}, {20, 0, 0, 1, 1, 0, 0}, {30, 0, 0, 2, 2, 0, 0}, {40, 0, 0, 4, 2, 0, 0}};
    physics::ProcessPhysics ph;
    ph.helicities = {helicity("h0", {-1, -1}, "h0"), helicity("h1", {-1, 1}, "h1"), helicity("h2", {1, 1}, "h2")};
    // helicity() marked h0 and h2 as computed because each represents itself; both flags are
    // reversed here to agree with selectors 0 and 2.
    for (const std::size_t k : {0, 2}) {
        ph.helicities[k].computed = false;
        ph.helicities[k].structural_zero = true;
    }
    const auto named = [](const char* id) {
        physics::ReductionGroup g;
        g.id = id;
        return g;
    };
    // Groups 20 and 40 both hold the computed selector 1, so they stay out of the answer whatever
    // these names say. The g:30 case is the one where a public name alone removes a group.
    ph.reduction.groups = {named("g:20"), named("reduction:40")};
    struct Case {
        const char* name;
        std::function<void(EagerPlanV3&, physics::ProcessPhysics&)> mutate;
        std::vector<std::uint32_t> zero;
    };
    // Of the zero groups, selector 0 belongs to 10 and 30 and selector 2 to 30 alone: damage to
    // selector 0 empties the answer, damage to selector 2 or h2 leaves 10. A group without members
    // is not zero, although "every member" would hold trivially. The added row with id 10 takes
    // entry 1, the computed selector, and removes 10 altogether, because the answer names ids and
    // not rows.
    const std::vector<Case> cases = {
        {"as given", [](auto&, auto&) {}, {10, 30}},
        {"the physics declares h2 computed", [](auto&, auto& h) { h.helicities[2].structural_zero = false; }, {10}},
        {"the plan declares selector 0 computed",
         [](auto& q, auto&) { q.helicity_selectors[0].structural_zero = 0; },
         {}},
        {"selector 2 has other values", [](auto& q, auto&) { q.helicity_selectors[2].values_sequence_id = 1; }, {10}},
        {"selector 0 names an absent sequence",
         [](auto& q, auto&) { q.helicity_selectors[0].values_sequence_id = 9; },
         {}},
        {"a public group names 30", [&](auto&, auto& h) { h.reduction.groups.push_back(named("g:30")); }, {10}},
        {"group 10 has no members", [](auto& q, auto&) { q.reduction_groups[0].member_entry_count = 0; }, {30}},
        {"a member beyond the selectors", [](auto& q, auto&) { q.reduction_entries[0].operand_0 = 7; }, {30}},
        {"a member owned by another group", [](auto& q, auto&) { q.reduction_entries[0].group_id = 20; }, {30}},
        {"a member range beyond the entries",
         [](auto& q, auto&) { q.reduction_groups[2].member_entry_count = 9; },
         {10}},
        {"a computed row shares id 10",
         [](auto& q, auto&) { q.reduction_groups.push_back({10, 0, 0, 1, 1, 0, 0}); },
         {30}},
        {"fewer public helicities", [](auto&, auto& h) { h.helicities.pop_back(); }, {10}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EagerPlanV3 plan = p;
        physics::ProcessPhysics physics = ph;
        c.mutate(plan, physics);
        // The function returns ids and no error: records that do not fit together only shorten the
        // list.
        EXPECT_EQ(eager_structural_zero_groups(plan, physics), c.zero);
    }
}

}  // namespace
}  // namespace corvesta::eager_plan_test
