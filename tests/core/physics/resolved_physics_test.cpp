// Resolution of the physics for a loaded runtime: lookups, helicity classes,
// reduction groups keyed by their evaluator id with normalised weights, and
// the load-time helpers beside it.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <string>

#include "core/foundations/cpu_features.hpp"
#include "core/physics/resolved_physics.hpp"
#include "physics_fixtures.hpp"

namespace corvesta::physics {
namespace {

using testing::fixture_physics;

// Uses EXPECT because a failing ASSERT returns without a value, which only a void function
// permits. After a failure the caller goes on with an empty resolution, so its own lookups fail
// too; the first message is the one that tells the cause.
ResolvedPhysics resolve_process(const ProcessPhysics& p) {
    auto r = resolve_physics(p);
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message);
    return r ? std::move(*r) : ResolvedPhysics{};
}

// Returns a reference into the record, so assigning through it edits p. The index is not checked
// and must be below the number of components; a contracted component makes std::get throw.
LcColorFlow& lc_flow(ProcessPhysics& p, std::size_t i) { return std::get<LcColorFlow>(p.color_components[i]); }

TEST(ResolvePhysics, WeighsHelicitiesColoursAndMembers) {
    // One helicity of coefficient 2 and two flows of coefficients 3 and 1.
    ProcessPhysics p = fixture_physics("gg_gg.json");
    // The position is the binary number of the id with m as 0 and p as 1: hmmpp is 0011 = 3 and
    // hppmm is 1100 = 12.
    p.helicities[3].coefficient = 2.0;   // hmmpp, computed
    p.helicities[12].coefficient = 2.0;  // hppmm, represented by hmmpp
    lc_flow(p, 0).coefficient = 3.0;
    lc_flow(p, 1).coefficient = 1.0;
    // Replaces the fixture's groups by one. Helicity 12 is not listed, so its coefficient enters
    // no sum. The colour weights are 3 / (3 + 1) = 0.75 and 1 / 4 = 0.25, and the member weights
    // are 2 * 3 / (6 + 2) = 0.75 and 2 * 1 / 8 = 0.25.
    p.reduction.groups = {ReductionGroup{"lc:5", "hmmpp", "f1234", {"hmmpp"}, {"f1234", "f1243"}}};
    const ResolvedPhysics r = resolve_process(p);
    // The key is 5, the number after the colon in "lc:5", not the group's place in the list. The
    // count is asserted because at() would throw.
    ASSERT_EQ(r.resolved_reduction_groups.count(5), 1u);
    const ResolvedReductionGroup& g = r.resolved_reduction_groups.at(5);
    EXPECT_EQ(g.helicity_indices, (std::vector<std::uint64_t>{3}));
    EXPECT_EQ(g.helicity_weights, (std::vector<HelicityWeight>{{3, 1.0}}));
    EXPECT_EQ(g.color_weights, (std::vector<ColorWeight>{{0, 0.75}, {1, 0.25}}));
    EXPECT_EQ(g.members, (std::vector<ReductionMember>{{3, 0, 0.75}, {3, 1, 0.25}}));
    // The mask has one byte for each of the 16 helicities of the process, not one for each member
    // of the group.
    std::vector<std::uint8_t> mask(16, 0);
    mask[3] = 1;
    EXPECT_EQ(g.helicity_mask, mask);
    EXPECT_EQ(r.reduction_groups_by_evaluator_id.at(5), p.reduction.groups[0]);

    // The same arithmetic against the resolution, for any group.
    std::vector<HelicityWeight> hw{{9, 9.0}};
    ASSERT_TRUE(normalized_helicity_weights(r, p.reduction.groups[0], hw).has_value());
    EXPECT_EQ(hw, g.helicity_weights);
    std::vector<ReductionMember> members;
    ASSERT_TRUE(reduction_group_member_weights(r, p.reduction.groups[0], members).has_value());
    EXPECT_EQ(members, g.members);
}

// With a single colour of weight 1.0 the products reduce to the helicity weights, so two equal
// helicities give two members of 0.5. Exact comparison is fine because 0.5 and 1.0 have exact
// binary64 forms.
TEST(ResolvePhysics, ContractedColourWeighsOne) {
    const ResolvedPhysics r = resolve_process(fixture_physics("ee_mumu.json"));
    ASSERT_EQ(r.resolved_reduction_groups.size(), 2u);
    for (const auto& [key, g] : r.resolved_reduction_groups) {
        SCOPED_TRACE(key);
        EXPECT_EQ(g.color_weights, (std::vector<ColorWeight>{{0, 1.0}}));
        ASSERT_EQ(g.members.size(), 2u);
        EXPECT_EQ(g.members[0].weight, 0.5);
        EXPECT_EQ(g.members[0].weight, g.helicity_weights[0].weight);
        EXPECT_EQ(g.members[1].weight, g.helicity_weights[1].weight);
    }
}

TEST(ResolvePhysics, LooksUpIdsAndClassesOfRepresentatives) {
    const ResolvedPhysics r = resolve_process(fixture_physics("gg_gg.json"));
    EXPECT_EQ(r.helicity_index_by_id.at("hppmm"), 12u);
    EXPECT_EQ(r.color_index_by_id.at("f1432"), 5u);
    // There is one class for each helicity position, filled only at representatives. Helicity 12
    // is represented by 3, so class 3 lists both in ascending order and class 12 is empty. The
    // pairs are sign flips of each other: 3 + 12 = 15 and 6 + 9 = 15.
    ASSERT_EQ(r.helicity_classes.size(), 16u);
    EXPECT_EQ(r.helicity_classes[3], (std::vector<std::uint64_t>{3, 12}));
    EXPECT_EQ(r.helicity_classes[6], (std::vector<std::uint64_t>{6, 9}));
    EXPECT_TRUE(r.helicity_classes[0].empty());  // a structural zero is in no class, not even its own
    EXPECT_TRUE(r.helicity_classes[12].empty());
    // Positions may repeat and need no order; the ids come back one for one in the order asked.
    const std::vector<std::uint64_t> positions{12, 0, 12};
    EXPECT_EQ(*helicity_ids_at(r, positions), (std::vector<std::string>{"hppmm", "hmmmm", "hppmm"}));
    const std::vector<std::uint64_t> colors{5, 0};
    EXPECT_EQ(*color_ids_at(r, colors), (std::vector<std::string>{"f1432", "f1234"}));
    // The valid positions are 0 to 15, so 16 is the first one outside.
    const std::vector<std::uint64_t> outside{16};
    EXPECT_EQ(helicity_ids_at(r, outside).error().message, "resolved physics has no helicity at position 16 of 16");
}

TEST(ResolvePhysics, SerialsTellResolutionsApart) {
    const ProcessPhysics p = fixture_physics("gg_gg.json");
    const ResolvedPhysics a = resolve_process(p);
    ProcessPhysics broken = p;
    // "lc" holds no number, so the resolution is refused for lack of an evaluator key.
    broken.reduction.groups[0].id = "lc";
    EXPECT_FALSE(resolve_physics(broken).has_value());  // takes no serial
    // Must be the next successful resolution after a: the check for a difference of exactly 1
    // fails if another one is placed between them.
    const ResolvedPhysics b = resolve_process(p);
    EXPECT_GE(a.resolution_serial, 1u);
    EXPECT_EQ(b.resolution_serial, a.resolution_serial + 1);
    EXPECT_TRUE(resolve_process(fixture_physics("uux_gg.json")).reduction_groups_by_evaluator_id.size() == 2);
}

// The number is read from the text after the last colon, or from the whole id when there is none,
// and that text must be a number to its end. So "a:b:7" gives 7, while "g:7:" ends in an empty
// field and "12abc" has a rest; both give no key. One leading sign is allowed, a space is not. The
// largest and smallest 64-bit values are accepted and their next neighbours refused.
TEST(EvaluatorGroupId, ReadsTheIdOrItsLastField) {
    struct Case {
        const char* id;
        std::optional<std::int64_t> key;
    };
    const Case cases[] = {
        {"7", 7},
        {"group:7", 7},
        {"a:b:7", 7},
        {"g:+7", 7},
        {"g:-3", -3},
        {"+12", 12},
        {"-0", 0},
        {"9223372036854775807", std::numeric_limits<std::int64_t>::max()},
        {"g:-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
        {"group:", std::nullopt},
        {"x", std::nullopt},
        {"12abc", std::nullopt},
        {"group", std::nullopt},
        {"9223372036854775808", std::nullopt},
        {"g:-9223372036854775809", std::nullopt},
        {"g:+", std::nullopt},
        {"g:7:", std::nullopt},
        {"", std::nullopt},
        {"g: 7", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        EXPECT_EQ(evaluator_group_id(c.id), c.key);
    }
}

// The cases also fix the order of the checks: key, duplicate key, equal helicity coefficients,
// helicity sum, colour sum, then the sum of products. Each message belongs to the first check that
// fails.
TEST(ResolvePhysics, RefusesGroupsThatCannotBeWeighed) {
    struct Case {
        const char* label;
        std::function<void(ProcessPhysics&)> breaks;
        std::string message;
    };
    const Case cases[] = {
        {"no numeric id", [](ProcessPhysics& p) { p.reduction.groups[1].id = "12abc"; },
         "reduction group id 12abc does not contain the evaluator's numeric group id"},
        {"id beyond i64", [](ProcessPhysics& p) { p.reduction.groups[1].id = "9223372036854775808"; },
         "reduction group id 9223372036854775808 does not contain the evaluator's numeric group id"},
        {"12 and lc:12 collide",
         [](ProcessPhysics& p) {
             // The two ids differ as text but both give the key 12, and a map by key can hold only
             // one of them.
             p.reduction.groups[0].id = "12";
             p.reduction.groups[2].id = "lc:12";
         },
         "resolved reduction groups map to duplicate evaluator id 12"},
        {"0.0 and -0.0 differ",
         [](ProcessPhysics& p) {
             // The two zeros compare equal with ==, yet the group is refused as inconsistent, so
             // the comparison has to tell their signs apart. With the coefficient left at 0.0, the
             // case of two structural zeros below gets past this check.
             p.helicities[1].coefficient = -0.0;  // hmmmp, a structural zero
             p.reduction.groups[0] = ReductionGroup{"lc:0", "hmmmm", "f1234", {"hmmmm", "hmmmp"}, {"f1234"}};
         },
         "resolved reduction group lc:0 has inconsistent helicity weights"},
        {"different coefficients",
         [](ProcessPhysics& p) {
             p.helicities[3].coefficient = 0.5;
             p.reduction.groups[0].physical_helicity_ids = {"hmmpp", "hmpmp"};
         },
         "resolved reduction group lc:0 has inconsistent helicity weights"},
        {"two structural zeros",
         [](ProcessPhysics& p) {
             // Equal coefficients pass the consistency check; their sum is 0, which cannot serve
             // as a divisor.
             p.reduction.groups[0] = ReductionGroup{"lc:0", "hmmmm", "f1234", {"hmmmm", "hmmmp"}, {"f1234"}};
         },
         "resolved reduction group lc:0 has no positive helicity weight"},
        {"helicity sum overflows",
         [](ProcessPhysics& p) {
             // The sum 2e308 exceeds the binary64 range and becomes infinity. It gets the same
             // message as a zero sum, so the total must be finite as well as positive; dividing by
             // infinity would turn each weight into 0.
             p.helicities[3].coefficient = 1e308;
             p.helicities[12].coefficient = 1e308;
         },
         "resolved reduction group lc:0 has no positive helicity weight"},
        {"colours of zero weight",
         [](ProcessPhysics& p) {
             lc_flow(p, 1).coefficient = 0.0;
             p.reduction.groups[1].physical_color_ids = {"f1243"};
             // Moved along with the list above, so that the group still names a representative
             // among its own colours.
             p.reduction.groups[1].representative_color_id = "f1243";
         },
         "resolved reduction group lc:1 has no positive color weight"},
        {"member products underflow",
         [](ProcessPhysics& p) {
             // Each sum by itself is positive, but a product is 1e-200 * 1e-200 = 1e-400, which
             // underflows to 0. The member weights are therefore built from the raw coefficients;
             // products of already normalised weights would not vanish.
             p.helicities[5].coefficient = 1e-200;
             p.helicities[10].coefficient = 1e-200;
             for (std::size_t c = 0; c < 6; ++c) lc_flow(p, c).coefficient = 1e-200;
         },
         "resolved reduction group lc:1 has no positive member weight"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // A fresh copy for each case, so that one edit does not leak into the next.
        ProcessPhysics p = fixture_physics("gg_gg.json");
        c.breaks(p);
        // The broken record must still pass validation, which shows that the refusal comes from
        // the resolution and not from a malformed record.
        ASSERT_TRUE(p.validate().has_value()) << p.validate().error().message;
        auto r = resolve_physics(p);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().kind, CorvestaErrorKind::Artifact);
        EXPECT_EQ(r.error().message, c.message);
    }
    // Weights of 0.5 and 0.5 are consistent.
    ProcessPhysics half = fixture_physics("gg_gg.json");
    // Coefficients need only agree with each other, not equal 1: 0.5 / (0.5 + 0.5) gives 0.5 for
    // each.
    half.helicities[3].coefficient = half.helicities[12].coefficient = 0.5;
    EXPECT_EQ(resolve_process(half).resolved_reduction_groups.at(0).helicity_weights,
              (std::vector<HelicityWeight>{{3, 0.5}, {12, 0.5}}));
}

// Both functions take a group that the resolution does not contain, so they must look up its ids
// themselves. The helicity weights do not look at colours at all, which is why a group with a bad
// or empty colour list passes the first function and fails the second.
TEST(ResolvePhysics, GroupWeightsOfAForeignGroup) {
    const ResolvedPhysics r = resolve_process(fixture_physics("gg_gg.json"));
    struct Case {
        const char* label;
        ReductionGroup group;
        std::string helicity_message;
        std::string member_message;
    };
    const Case cases[] = {
        {"unknown helicity",
         {"x:1", "hq", "f1234", {"hq"}, {"f1234"}},
         "resolved reduction group x:1 references unknown helicity hq",
         "resolved reduction group x:1 references unknown helicity hq"},
        {"unknown colour",
         {"x:1", "hmmpp", "fq", {"hmmpp"}, {"fq"}},
         "",
         "resolved reduction group x:1 references unknown color fq"},
        {"no helicity",
         {"x:1", "hmmpp", "f1234", {}, {"f1234"}},
         "resolved reduction group x:1 has no positive helicity weight",
         "resolved reduction group x:1 has no positive member weight"},
        {"no colour",
         {"x:1", "hmmpp", "f1234", {"hmmpp"}, {}},
         "",
         "resolved reduction group x:1 has no positive member weight"},
        // The member walk meets every colour with the first helicity, so an
        // unknown colour is found before an unknown second helicity.
        {"unknown colour before an unknown second helicity",
         {"x:1", "hmmpp", "f1234", {"hmmpp", "hq"}, {"f1234", "fq"}},
         "resolved reduction group x:1 references unknown helicity hq",
         "resolved reduction group x:1 references unknown color fq"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        std::vector<HelicityWeight> hw;
        const Status h = normalized_helicity_weights(r, c.group, hw);
        // An empty expected message stands for success; the member weights are refused in every
        // case.
        if (c.helicity_message.empty()) {
            EXPECT_TRUE(h.has_value());
        } else {
            ASSERT_FALSE(h.has_value());
            EXPECT_EQ(h.error().message, c.helicity_message);
        }
        std::vector<ReductionMember> members;
        const Status m = reduction_group_member_weights(r, c.group, members);
        ASSERT_FALSE(m.has_value());
        EXPECT_EQ(m.error().kind, CorvestaErrorKind::Artifact);
        EXPECT_EQ(m.error().message, c.member_message);
    }
}

// A group read from a container may repeat its ids, so its member count is
// not bounded by the physics; room the allocator refuses is an error. Needs a
// refused allocation: skipped where the kernel or the sanitizer's allocator
// would hand out the address space anyway.
TEST(ResolvePhysics, MemberWeightsOfAGroupLargerThanMemory) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the address sanitizer's allocator reserves without accounting";
#else
    std::ifstream overcommit("/proc/sys/vm/overcommit_memory");
    int mode = 1;
    // The start value 1 makes an unopened file count as mode 1. The stream is tested as well,
    // because a failed parse may overwrite the number. In mode 1 Linux does not refuse a request
    // for its size, so there would be no error to observe.
    if (!(overcommit >> mode) || mode == 1) GTEST_SKIP() << "the kernel grants every allocation";
    const ResolvedPhysics r = resolve_process(fixture_physics("gg_gg.json"));
    // 2^17 * 2^17 members of 24 bytes: 384 GiB.
    const ReductionGroup group{"x:1", "hmmpp", "f1234", std::vector<std::string>(std::size_t{1} << 17, "hmmpp"),
                               std::vector<std::string>(std::size_t{1} << 17, "f1234")};
    std::vector<ReductionMember> members;
    // The two lists hold only 2^18 short strings; the product of their lengths is what cannot be
    // met. The room is requested for that product, and the failed allocation must come back as an
    // error value instead of an exception.
    const Status m = reduction_group_member_weights(r, group, members);
    ASSERT_FALSE(m.has_value());
    EXPECT_EQ(m.error().kind, CorvestaErrorKind::InvalidArgument);
    EXPECT_EQ(m.error().message, "could not reserve reduction group member weights: std::bad_alloc");
#endif
}

TEST(InputCrossingMap, IsSortedAndChecked) {
    // The first field of an entry is the position that orders the result, the second is its
    // target. The factor travels with its entry, so -1.0 stays with position 0 after sorting.
    auto sorted = check_input_crossing_map(InputCrossingMap{{1, 0, 1.0}, {0, 1, -1.0}}, 2);
    ASSERT_TRUE(sorted.has_value());
    // The outer dereference opens the result, the inner one the optional map.
    EXPECT_EQ(**sorted, (InputCrossingMap{{0, 1, -1.0}, {1, 0, 1.0}}));
    // A missing map is no error: the call succeeds and holds an empty optional.
    EXPECT_FALSE(check_input_crossing_map(std::nullopt, 4)->has_value());
    struct Case {
        const char* label;
        InputCrossingMap map;
        std::string message;
    };
    // The number of entries is checked first, which is why three entries are reported by count
    // although position 2 is out of range as well. With the right count, a repeated position means
    // that another is missing; targets must be 0 or 1 here.
    const Case cases[] = {
        {"too few", {{0, 0, 1.0}}, "input crossing map has 1 entries, expected 2"},
        {"too many", {{0, 0, 1.0}, {1, 1, 1.0}, {2, 0, 1.0}}, "input crossing map has 3 entries, expected 2"},
        {"position twice", {{0, 1, 1.0}, {0, 0, 1.0}}, "input crossing map is not a complete in-range target lookup"},
        {"target out of range",
         {{0, 1, 1.0}, {1, 2, 1.0}},
         "input crossing map is not a complete in-range target lookup"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        auto r = check_input_crossing_map(c.map, 2);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().kind, CorvestaErrorKind::InvalidArgument);
        EXPECT_EQ(r.error().message, c.message);
    }
}

// Against the compiler runtime's own detection (its own CPUID and
// operating-system state checks), not the engine's feature mask.
TEST(HostSimdLanes, FollowTheWidestUsableRegisters) {
#if defined(__x86_64__)
    // A lane is one 64-bit number: 512-bit registers hold 8, 256-bit ones 4 and 128-bit ones 2.
    // The widest is asked first because processors with AVX-512 also report AVX2. SSE2 belongs to
    // x86-64 itself, so 2 needs no test.
    const std::uint64_t want = __builtin_cpu_supports("avx512f") ? 8 : __builtin_cpu_supports("avx2") ? 4 : 2;
#else
    const std::uint64_t want = 2;
#endif
    EXPECT_EQ(host_simd_f64_lanes(), want);
}

TEST(PairTermLaneIter, WalksLanesOuterAndTermsInner) {
    const std::vector<PairTerm> terms{{0, 1, {1.0, 0.5}, 2.0}, {2, 2, {-1.0, 0.0}, 1.0}, {1, 0, {0.0, 1.0}, 0.5}};
    // Slot s, lane l holds the word 10 * s + l.
    const std::vector<std::uint64_t> table{0, 1, 10, 11, 20, 21};
    // The table is read at slot * 2 + lane. The first term, slots 0 and 1, becomes words 0 and 10
    // in lane 0 (entries 0 and 2) and words 1 and 11 in lane 1 (entries 1 and 3). The remaining
    // numbers of a term pass through unchanged.
    auto walk = PairTermLaneIter::lanes(table, 2, terms);
    ASSERT_TRUE(walk.has_value());
    std::vector<PairTerm> got;
    while (auto t = walk->next()) got.push_back(*t);
    const std::vector<PairTerm> want{{0, 10, {1.0, 0.5}, 2.0}, {20, 20, {-1.0, 0.0}, 1.0}, {10, 0, {0.0, 1.0}, 0.5},
                                     {1, 11, {1.0, 0.5}, 2.0}, {21, 21, {-1.0, 0.0}, 1.0}, {11, 1, {0.0, 1.0}, 0.5}};
    EXPECT_EQ(got, want);

    auto plain = PairTermLaneIter::plain(terms);
    got.clear();
    while (auto t = plain.next()) got.push_back(*t);
    EXPECT_EQ(got, terms);

    // No lanes and no terms both make a walk that is valid but finished at once, so the slot check
    // must cope with a lane count of 0 without dividing by it.
    EXPECT_FALSE(PairTermLaneIter::lanes(table, 0, terms)->next().has_value());
    EXPECT_FALSE(PairTermLaneIter::lanes(table, 2, {})->next().has_value());
}

TEST(PairTermLaneIter, RefusesSlotsBeyondTheTable) {
    // Slot 2 would find its lane 0 at entry 4, but lane 1 at entry 5 is past the end. A slot
    // counts only when all its lanes are present, hence 5 / 2 = 2 slots. The refusal comes when
    // the walk is made, before a term is handed out.
    const std::vector<std::uint64_t> table{0, 1, 10, 11, 20};  // two whole slots of two lanes
    const std::vector<PairTerm> terms{{0, 1, {1.0, 0.0}, 1.0}, {1, 2, {1.0, 0.0}, 1.0}};
    auto walk = PairTermLaneIter::lanes(table, 2, terms);
    ASSERT_FALSE(walk.has_value());
    EXPECT_EQ(walk.error().kind, CorvestaErrorKind::Integrity);
    EXPECT_EQ(walk.error().message, "color pair term slot 2 is outside the lane table of 2 slots");
    // A bound computed as (slot + 1) * lanes would wrap to 0 for this slot and appear to fit into
    // the table, so the check must not rely on that product.
    const std::vector<PairTerm> huge{{std::numeric_limits<std::uint64_t>::max(), 0, {1.0, 0.0}, 1.0}};
    EXPECT_FALSE(PairTermLaneIter::lanes(table, 3, huge).has_value());
}

TEST(SelectRowsByIndex, CopiesRowsInListOrder) {
    const std::vector<std::string> rows{"a", "b", "c"};
    // Positions may repeat and go backwards: 2, 0, 2 picks c, a, c, so the result can be as long
    // as the list asks for, whatever the size of the table.
    auto picked = select_rows_by_index<std::string>({2, 0, 2}, rows);
    ASSERT_TRUE(picked.has_value());
    EXPECT_EQ(*picked, (std::vector<std::string>{"c", "a", "c"}));
    EXPECT_EQ(select_rows_by_index<std::string>({3}, rows).error().message,
              "row position 3 is outside the table of 3 rows");
}

}  // namespace
}  // namespace corvesta::physics
