// Contact-orbit steps, side mapping and owner selection: lineage tables of
// well-formed and broken four- and five-leg steps, the side assignment of
// parents by their markers and signatures, the support checks of an owner,
// and the owner selection against a naive grouping by rank.
#include "core/recurrence/construct/contact_orbit.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>

namespace corvesta::recurrence {
namespace {

// Stands in a source-leg field when the side covers more than one leg, as in {0, kNone, 3} for a
// right side covering {1, 2}. A side with a single leg names that leg instead.
constexpr std::uint32_t kNone = kNoContactLeg;

// The sources come in the order left, right, output. The reconstruction factor keeps its default,
// and the accepted cases below rely on that default passing the exact-unit check.
ResolvedContactOrbitStep final_step(std::vector<std::uint32_t> classes, std::vector<std::uint32_t> left,
                                    std::vector<std::uint32_t> right, std::uint32_t result,
                                    std::array<std::uint32_t, 3> sources) {
    ResolvedContactOrbitStep s;
    s.leg_classes = std::move(classes);
    s.left_covered = std::move(left);
    s.right_covered = std::move(right);
    s.result_leg = result;
    s.left_source_leg = sources[0];
    s.right_source_leg = sources[1];
    s.output_source_leg = sources[2];
    s.stage = ContactOrbitStage::Final;
    s.evaluator_class = "constant-scalar";
    return s;
}

// Left covers leg 0, right covers leg 1 and the result is leg 2, so leg 3 stays uncovered. A
// partial step may leave a leg out and carries no output source leg; a final step with a missing
// leg is refused below.
ResolvedContactOrbitStep partial_step() {
    ResolvedContactOrbitStep s = final_step({0, 0, 0, 0}, {0}, {1}, 2, {0, 1, kNone});
    s.stage = ContactOrbitStage::Partial;
    return s;
}

TEST(ContactOrbitLineage, AcceptsWellFormedStepsAndNamesTheFirstBrokenRule) {
    const ExactComplexRational minus_one = *ExactComplexRational::checked_neg(ExactComplexRational::one());
    struct Case {
        const char* name;
        ResolvedContactOrbitStep step;
        const char* error;  // nullptr: accepted
    };
    // Each refused entry should reach its own rule without tripping an earlier one. In "a leg left
    // uncovered", for example, the source legs 0, 1 and 3 all match their sides, so the missing
    // leg 2 is the only thing wrong, and it is reported as a lineage error, not a partition error.
    std::vector<Case> cases = {
        {"four legs, final", final_step({0, 0, 0, 0}, {0}, {1, 2}, 3, {0, kNone, 3}), nullptr},
        {"wrong right source leg", final_step({0, 0, 0, 0}, {0}, {1, 2}, 3, {0, 1, 3}),
         "contact-orbit final owner lineage is inconsistent"},
        {"five legs, final", final_step({0, 0, 0, 0, 0}, {0, 1}, {2, 3}, 4, {kNone, kNone, 4}), nullptr},
        {"partial", partial_step(), nullptr},
        {"three classes", final_step({0, 0, 0}, {0}, {1}, 2, {0, 1, 2}),
         "contact-orbit certificate does not describe four or five legs"},
        {"result leg outside", final_step({0, 0, 0, 0}, {0}, {1, 2}, 4, {0, kNone, 4}),
         "contact-orbit result leg is outside arity"},
        {"covered leg outside", final_step({0, 0, 0, 0}, {0}, {1, 7}, 3, {0, kNone, 3}),
         "contact-orbit covered leg is outside arity"},
        {"covers the result leg", final_step({0, 0, 0, 0}, {0}, {1, 3}, 3, {0, kNone, 3}),
         "contact-orbit covered-leg partition is invalid"},
        {"a leg on both sides", final_step({0, 0, 0, 0}, {0, 1}, {1}, 3, {kNone, 1, 3}),
         "contact-orbit covered-leg partition is invalid"},
        {"a leg left uncovered", final_step({0, 0, 0, 0}, {0}, {1}, 3, {0, 1, 3}),
         "contact-orbit final owner lineage is inconsistent"},
    };
    {
        ResolvedContactOrbitStep s = partial_step();
        s.output_source_leg = 2;
        cases.push_back({"partial with an output leg", s, "contact-orbit partial owner lineage is inconsistent"});
        // Reconstruction is checked before any leg.
        ResolvedContactOrbitStep t = final_step({0, 0, 0}, {0}, {1}, 9, {0, 1, 2});
        // This step also has three classes and a result leg of 9, both refusable on their own. The
        // expected message therefore appears only if the factor is tested first.
        t.certificate_reconstruction = minus_one;
        cases.push_back({"certificate factor -1", t, "contact-orbit owner requires exact unit reconstruction"});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Status s = check_contact_orbit_lineage(c.step);
        if (!c.error) {
            EXPECT_TRUE(s) << s.error().message;
            continue;
        }
        // The assertion leaves the test on an unexpected success, so error() is not read from a
        // status that holds none.
        ASSERT_FALSE(s);
        EXPECT_EQ(s.error().kind, CorvestaErrorKind::Integrity);
        EXPECT_EQ(s.error().message, c.error);
    }
}

TEST(ContactOrbitLineage, CoveredLegsAndStagesDecodeOrAreRefused) {
    const std::vector<std::uint32_t> three_one{3, 1}, two_two{2, 2}, none{}, three{1, 2, 3};
    // The input order {3, 1} is not kept: the legs come back ascending.
    EXPECT_EQ(*parse_contact_orbit_covered_legs(three_one), (std::vector<std::uint32_t>{1, 3}));
    EXPECT_EQ(parse_contact_orbit_covered_legs(two_two).error().message, "contact-orbit covered legs are not unique");
    EXPECT_EQ(parse_contact_orbit_covered_legs(none).error().message,
              "contact-orbit covered-leg count must be one or two");
    EXPECT_EQ(parse_contact_orbit_covered_legs(three).error().message,
              "contact-orbit covered-leg count must be one or two");
    // 256 is one more than a u8 can hold. The list is also too long for the one-or-two rule and
    // full of repeats, so the message shows that the u8 limit is tested before both.
    const std::vector<std::uint32_t> many(256, 0);
    EXPECT_EQ(parse_contact_orbit_covered_legs(many).error().message, "contact-orbit covered-leg count exceeds u8");
    EXPECT_EQ(*decode_contact_orbit_stage(1), ContactOrbitStage::Final);
    // An unknown stage number is an InvalidArgument, whereas a step that breaks the lineage rules
    // is an Integrity error.
    const auto bad = decode_contact_orbit_stage(2);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().kind, CorvestaErrorKind::InvalidArgument);
    EXPECT_EQ(bad.error().message, "unsupported contact-orbit stage 2");
}

TEST(ContactOrbitSides, ParentsFitBySupportStateAndMarkerAndAmbiguityIsRefused) {
    const std::vector<std::uint32_t> a{1}, b{2, 3}, empty{};
    // After the support and the state come two markers, source first and formed second. All three
    // parents have state 5, the state asked of both sides in most calls below.
    const ParentSideView formed_a{a, 5, false, true}, formed_b{b, 5, false, true}, source_a{a, 5, true, false};
    // Partial step over two legs of one class: two formed parents map straight.
    const ResolvedContactOrbitStep partial = partial_step();
    // The result has three outcomes: an error when the assignment is ambiguous, an empty optional
    // when no assignment fits, and a mapping otherwise. Hence the double test of m and *m before
    // the mapping is read.
    auto m = map_contact_orbit_parents_to_sides(partial, formed_a, formed_b, 5, 5);
    ASSERT_TRUE(m && *m);
    // Entry i is the side of parent i, with 0 for left and 1 for right. The swapped assignment
    // fits as well, but legs 0 and 1 share a class, so it is no different physically and the
    // straight one is returned.
    EXPECT_EQ((*m)->parent_side, (std::array<std::uint8_t, 2>{0, 1}));
    // The same parents on legs of different classes are two physical
    // assignments: refused.
    ResolvedContactOrbitStep distinct = partial;
    // The step covers legs 0 and 1, which now have classes 0 and 1. Both orders of the parents
    // still fit, but they put different parents on different classes, so neither may be picked
    // silently.
    distinct.leg_classes = {0, 1, 0, 0};
    m = map_contact_orbit_parents_to_sides(distinct, formed_a, formed_b, 5, 5);
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().message,
              "contact-orbit parent-to-side mapping is ambiguous across distinct physical assignments");
    // Final step: the intermediate side (no source-particle leg) takes only a
    // formed current; so a source first parent is swapped to the right side.
    const ResolvedContactOrbitStep fin = final_step({0, 0, 0, 0}, {0, 1}, {2}, 3, {kNone, 2, 3});
    // Left covers legs 0 and 1 and has no source leg; right is leg 2 alone. The formed second
    // parent must go left, which leaves right for the first one and gives {1, 0}.
    m = map_contact_orbit_parents_to_sides(fin, source_a, formed_b, 5, 5);
    ASSERT_TRUE(m && *m);
    EXPECT_EQ((*m)->parent_side, (std::array<std::uint8_t, 2>{1, 0}));
    // Two sources cannot play it; an empty support or another state fits nothing.
    m = map_contact_orbit_parents_to_sides(fin, source_a, source_a, 5, 5);
    // Finding no fit is a success with an empty optional at this level. The owner certification
    // further down turns the same outcome into an error.
    ASSERT_TRUE(m);
    EXPECT_FALSE(*m);
    m = map_contact_orbit_parents_to_sides(partial, ParentSideView{empty, 5, false, true}, formed_b, 5, 5);
    ASSERT_TRUE(m);
    EXPECT_FALSE(*m);
    // Only the second required state changes, to 6. Both parents have state 5, so whichever one is
    // tried on that side fails, and swapping them does not help.
    m = map_contact_orbit_parents_to_sides(partial, formed_a, formed_b, 5, 6);
    ASSERT_TRUE(m);
    EXPECT_FALSE(*m);
    // A neither-marker parent plays no side.
    m = map_contact_orbit_parents_to_sides(partial, ParentSideView{a, 5, false, false}, formed_b, 5, 5);
    ASSERT_TRUE(m);
    EXPECT_FALSE(*m);
    // Source-particle legs: an unknown sentinel and a leg beyond the classes.
    ResolvedContactOrbitStep sentinel = partial;
    // The value is neither an index into the four classes nor the sentinel for no leg, so it must
    // not be read as an absent leg.
    sentinel.left_source_leg = 0x80000000u;
    EXPECT_EQ(map_contact_orbit_parents_to_sides(sentinel, formed_a, formed_b, 5, 5).error().message,
              "contact-orbit source particle leg uses an unknown sentinel");
    EXPECT_EQ(contact_orbit_output_particle_class(9, fin.leg_classes).error().message,
              "contact-orbit output source particle leg is outside arity");
    // The sentinel is a valid answer here: the call succeeds and holds no class, while leg 9 of
    // four is an error.
    EXPECT_EQ(*contact_orbit_output_particle_class(kNone, fin.leg_classes), std::nullopt);
}

// Sets exactly one of the two markers and repeats the same choice in the physical parts, so the
// view and the parts agree. The key identifies the parent and is independent of its support.
ContactOrbitParentInput parent(const std::vector<std::uint32_t>& support, bool formed, std::uint64_t key) {
    return {support, ParentSideView{support, 5, !formed, formed}, ContactOrbitParentParts{5, formed, 0, {}, 0, {}},
            key};
}

TEST(ContactOrbitOwners, ParentSupportsMustReproduceTheDestinationDisjointly) {
    const ResolvedContactOrbitStep fin = final_step({0, 0, 0, 0}, {0, 1}, {2}, 3, {kNone, 2, 3});
    // Unit factors and empty optional parts keep the application neutral, so the outcomes below
    // depend on the supports, markers and keys.
    const ContactOrbitApplicationView app{
        ExactComplexRational::one(), ExactComplexRational::one(), ExactComplexRational::one(), std::nullopt, {}, {}, 0};
    const std::vector<std::uint32_t> dest{1, 2, 3}, s13{1, 3}, s2{2}, s12{1, 2}, s1{1}, s3{3}, s14{1, 4};
    // Baseline for the failures below: {1, 3} and {2} share no slot and together give {1, 2, 3},
    // with the formed parent on the two-leg side.
    EXPECT_TRUE(certify_contact_orbit_owner(fin, 5, 5, app, dest, 0, parent(s13, true, 1), parent(s2, false, 2)));
    struct Case {
        const std::vector<std::uint32_t>&a, &b;
        const char* error;
    };
    // The first pair also misses slot 3, so its message shows that overlap is tested before
    // coverage. The last pair gives {1, 2, 4}, three slots like the destination but not the same
    // ones, so comparing sizes would not be enough.
    for (const Case& c : {Case{s12, s2, "contact-orbit parent supports are not disjoint"},
                          Case{s1, s3, "contact-orbit parent supports do not reproduce the destination"},
                          Case{s14, s2, "contact-orbit parent supports do not reproduce the destination"}}) {
        const auto owner =
            certify_contact_orbit_owner(fin, 5, 5, app, dest, 0, parent(c.a, true, 1), parent(c.b, false, 2));
        ASSERT_FALSE(owner);
        EXPECT_EQ(owner.error().kind, CorvestaErrorKind::Integrity);
        EXPECT_EQ(owner.error().message, c.error);
    }
    // The route whose single block holds the destination's highest slot owns
    // the term; the others are redundant. Partial steps are never redundant.
    {
        const std::vector<std::uint32_t> s23{2, 3};
        const auto owner3 =
            certify_contact_orbit_owner(fin, 5, 5, app, dest, 0, parent(s12, true, 1), parent(s3, false, 2));
        const auto owner2 =
            certify_contact_orbit_owner(fin, 5, 5, app, dest, 0, parent(s13, true, 1), parent(s2, false, 2));
        // Here the source parent comes first, and each key moves with its parent. Redundancy
        // follows from the block on the single-leg side, here {1}, and not from the argument
        // position.
        const auto owner1 =
            certify_contact_orbit_owner(fin, 5, 5, app, dest, 0, parent(s1, false, 2), parent(s23, true, 1));
        ASSERT_TRUE(owner3 && owner2 && owner1);
        EXPECT_FALSE(owner3->redundant);
        EXPECT_TRUE(owner2->redundant);
        EXPECT_TRUE(owner1->redundant);
    }
    // No side fits: two sources on the final step.
    const auto none = certify_contact_orbit_owner(fin, 5, 5, app, dest, 0, parent(s13, false, 1), parent(s2, false, 2));
    // The supports {1, 3} and {2} are disjoint and complete, so the side mapping is the only
    // obstacle left.
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().message, "contact-orbit parent-to-side mapping is absent");
    // Exchanging the parents of a partial step keeps the rank.
    const ResolvedContactOrbitStep partial = partial_step();
    const std::vector<std::uint32_t> d12{1, 2}, p2{2};
    const auto ab = certify_contact_orbit_owner(partial, 5, 5, app, d12, 0, parent(s1, false, 1), parent(p2, false, 2));
    const auto ba = certify_contact_orbit_owner(partial, 5, 5, app, d12, 0, parent(p2, false, 2), parent(s1, false, 1));
    ASSERT_TRUE(ab && ba);
    // Equal ranks put both orders into one group, from which the selection keeps one. The payload
    // still differs, and that gives the selection a way to choose between them.
    EXPECT_EQ(ab->rank, ba->rank);
    EXPECT_NE(ab->payload, ba->payload);
    EXPECT_FALSE(ab->redundant || ba->redundant);
    // Other parents are another term, whatever their physical parts.
    const auto other =
        certify_contact_orbit_owner(partial, 5, 5, app, d12, 0, parent(s1, false, 1), parent(p2, false, 3));
    // Only the key of the second parent changes, from 2 to 3. If the rank ignored it, the
    // selection would treat two distinct terms as one and drop a contribution.
    ASSERT_TRUE(other);
    EXPECT_NE(other->rank, ab->rank);
}

// The remaining rank and payload fields keep their defaults, so two owners compare equal exactly
// when both numbers agree. The redundant flag is also left alone, and the selection tests need it
// to start unset.
CertifiedContactOrbitOwner owner(std::uint32_t rank, std::uint64_t payload) {
    CertifiedContactOrbitOwner o;
    o.rank.certificate = rank;
    o.payload.first_parent = payload;
    return o;
}

TEST(ContactOrbitOwners, SelectionKeepsOnePerRankAndEveryUncertifiedCandidate) {
    using Token = std::pair<std::uint64_t, std::uint64_t>;
    // Ranks 0..3 and payloads 0..2 at random, half of them uncertified: the
    // naive reference keeps per rank the smallest (payload, token).
    std::mt19937 rng(7);
    for (int round = 0; round < 50; ++round) {
        std::vector<ContactOrbitOwnerCandidate> candidates;
        std::set<std::pair<std::uint32_t, std::uint64_t>> used;  // (rank, payload) once each: no conflicts
        std::vector<Token> want;
        std::map<std::uint32_t, std::pair<std::uint64_t, Token>> best;
        for (std::uint64_t i = 0; i < 12; ++i) {
            ContactOrbitOwnerCandidate c;
            // The index makes each token unique within a round, while the random first part keeps
            // token order apart from input order. A selection that merely preserved input order
            // would not match.
            c.token = {rng() % 3, i};
            if (rng() % 2) {
                want.push_back(c.token);
            } else {
                const std::uint32_t r = rng() % 4;
                const std::uint64_t p = rng() % 3;
                // Repeating a rank and payload under a new token is a conflict that would fail the
                // whole selection. Such a candidate is skipped, so a round may hold fewer than 12.
                if (!used.insert({r, p}).second) continue;
                c.owner = owner(r, p);
                auto [it, fresh] = best.try_emplace(r, p, c.token);
                // Payload is compared before token: for one rank, payload 1 with token {2, 5}
                // replaces payload 2 with token {0, 3}. Payloads do not repeat within a rank here,
                // so the token never has to decide.
                if (!fresh && std::pair(p, c.token) < it->second) it->second = {p, c.token};
            }
            candidates.push_back(std::move(c));
        }
        for (const auto& [r, b] : best) want.push_back(b.second);
        // The selection returns tokens in ascending order, with uncertified ones mixed among the
        // rank winners, so the reference is sorted the same way.
        std::sort(want.begin(), want.end());
        const auto kept = select_contact_orbit_owners(candidates, candidates.size());
        ASSERT_TRUE(kept) << kept.error().message;
        EXPECT_EQ(*kept, want);
    }
}

TEST(ContactOrbitOwners, SelectionRefusesConflictsDuplicatesAndMiscounts) {
    const auto candidate = [](std::uint64_t token, std::optional<CertifiedContactOrbitOwner> o) {
        return ContactOrbitOwnerCandidate{{0, token}, std::move(o)};
    };
    // Equal rank and payload under two tokens: a conflict.
    std::vector<ContactOrbitOwnerCandidate> conflict{candidate(1, owner(0, 0)), candidate(2, owner(0, 0))};
    // The lower token does not break the tie; equal payloads under different tokens fail the call.
    EXPECT_EQ(select_contact_orbit_owners(conflict, 2).error().message,
              "contact-orbit owner candidates have a conflicting exact rank");
    // Equal everything, one token: the second is dropped.
    std::vector<ContactOrbitOwnerCandidate> same{candidate(1, owner(0, 0)), candidate(1, owner(0, 0))};
    EXPECT_EQ(*select_contact_orbit_owners(same, 2), (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{0, 1}}));
    // Two uncertified candidates with one token are duplicates.
    std::vector<ContactOrbitOwnerCandidate> twice{candidate(4, std::nullopt), candidate(4, std::nullopt)};
    // Without an owner there is no rank to merge them under, so the repeated token is an error
    // here, unlike the certified pair above.
    EXPECT_EQ(select_contact_orbit_owners(twice, 2).error().message,
              "contact-orbit owner selection produced duplicate tokens");
    // The list holds two candidates, so a declared length of 1 is too short and 3 is too long.
    // Both report the length and not the duplicate tokens the list also contains.
    EXPECT_EQ(select_contact_orbit_owners(twice, 1).error().message,
              "contact-orbit exact-size owner iterator exceeded its declared length");
    EXPECT_EQ(select_contact_orbit_owners(twice, 3).error().message,
              "contact-orbit exact-size owner iterator changed length");
    EXPECT_TRUE(select_contact_orbit_owners({}, 0)->empty());
    // A redundant route is never kept, even alone in its rank.
    CertifiedContactOrbitOwner redundant = owner(0, 0);
    redundant.redundant = true;
    std::vector<ContactOrbitOwnerCandidate> routes{candidate(1, redundant), candidate(2, owner(1, 0)),
                                                   candidate(3, std::nullopt)};
    // Rank 0 has only the redundant route and yields nothing, rank 1 yields token {0, 2}, and the
    // uncertified candidate passes through as {0, 3}.
    EXPECT_EQ(*select_contact_orbit_owners(routes, 3),
              (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{0, 2}, {0, 3}}));
}

}  // namespace
}  // namespace corvesta::recurrence
