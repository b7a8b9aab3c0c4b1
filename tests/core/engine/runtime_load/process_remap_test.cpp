// Remapping a representative's physics to a process alias, on the physics
// fixtures: ids rewritten from relabelled values, the refusals in check
// order, and the round trip P then P^-1 over every permutation that keeps
// incoming and outgoing legs on their side.
#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <random>

#include "core/engine/runtime_load/process_remap.hpp"
#include "tests/core/physics/physics_fixtures.hpp"

namespace corvesta::runtime_load {
namespace {

using physics::ProcessPhysics;
using physics::testing::fixture_physics;

// Builds alias selections over the physics fixtures and checks that remap_process_selection
// rewrites ids, refuses bad selections and can be undone. A permutation maps each representative
// leg i to alias position permutation[i], and the PDG list is filled the same way, so a
// well-formed permutation yields a selection that agrees with the physics. The round-trip tests
// first remap by the identity to get a base in alias form, then go out by P and back by its
// inverse, and compare whole records.
artifact::ProcessSelection selection_for(const ProcessPhysics& p, std::vector<std::uint64_t> permutation,
                                         std::string id = "alias", std::string expression = "alias expression") {
    artifact::ProcessSelection s;
    s.selected_id = std::move(id);
    s.expression = std::move(expression);
    s.external_pdgs.assign(p.external_particles.size(), 0);
    // Both bounds checks let a malformed permutation be built without writing outside the list, so
    // the refusal comes from the remap. For {0, 1, 2, 4} the entry 4 is skipped and slot 3 keeps
    // PDG 0.
    for (std::size_t i = 0; i < permutation.size() && i < p.external_particles.size(); ++i)
        if (permutation[i] < s.external_pdgs.size()) s.external_pdgs[permutation[i]] = p.external_particles[i].pdg;
    // The move comes last because the loop above still reads the permutation.
    s.external_permutation = std::move(permutation);
    return s;
}

std::vector<std::uint64_t> identity(std::size_t n) {
    std::vector<std::uint64_t> v(n);
    std::iota(v.begin(), v.end(), 0);
    return v;
}

TEST(ProcessRemapTest, IdentityRewritesIdsIntoTheAliasForms) {
    const ProcessPhysics gg = fixture_physics("gg_gg.json");
    const ProcessPhysics alias = remap_process_selection(gg, selection_for(gg, identity(4))).value();
    EXPECT_EQ(alias.external_particles, gg.external_particles);
    // Even a permutation that moves nothing replaces the ids: they are spelled from the helicity
    // values and the colour word, not copied from the fixture.
    EXPECT_EQ(alias.helicities[0].id, "h:-1,-1,-1,-1");
    EXPECT_EQ(std::get<physics::LcColorFlow>(alias.color_components[0]).id, "flow:1,2,3,4");
    EXPECT_EQ(alias.process_id, "alias");
    EXPECT_EQ(alias.process, "alias expression");
    // A contracted component keeps its id.
    const ProcessPhysics ee = fixture_physics("ee_mumu.json");
    const ProcessPhysics ee_alias = remap_process_selection(ee, selection_for(ee, {1, 0, 2, 3})).value();
    EXPECT_EQ(physics::color_component_id(ee_alias.color_components[0]), "color:singlet");
    // Swapping the incoming legs brings the PDG of leg 1 to position 0, while the label there is
    // still 1: labels follow the position, not the particle.
    EXPECT_EQ(ee_alias.external_particles[0].pdg, 11);
    EXPECT_EQ(ee_alias.external_particles[0].label, 1u);
    // The ids listed inside reduction groups must be rewritten along with the helicities they
    // refer to.
    EXPECT_EQ(ee_alias.reduction.groups[0].physical_helicity_ids[0].substr(0, 2), "h:");
}

TEST(ProcessRemapTest, RefusalsInCheckOrder) {
    const ProcessPhysics gg = fixture_physics("gg_gg.json");
    struct Case {
        const char* name;
        artifact::ProcessSelection selection;
        CorvestaErrorKind kind;
        std::string message;
    };
    // The permutation is legal here, so only the altered last PDG can cause the refusal.
    artifact::ProcessSelection wrong_pdgs = selection_for(gg, {1, 0, 2, 3});
    wrong_pdgs.external_pdgs = {21, 21, 21, 22};
    // Several selections break more than one rule, and the message shows which check comes first.
    // {0, 0, 2, 3} also leaves PDG 0 in slot 1, yet is reported as an incomplete permutation. {2,
    // 1, 0, 3} is complete, but sends incoming leg 0 to outgoing position 2.
    const std::vector<Case> cases = {
        {"repeated", selection_for(gg, {0, 0, 2, 3}), CorvestaErrorKind::Integrity,
         "process selection alias expression does not define a complete particle permutation and PDG order"},
        {"out of range", selection_for(gg, {0, 1, 2, 4}), CorvestaErrorKind::Integrity,
         "process selection alias expression does not define a complete particle permutation and PDG order"},
        {"short", selection_for(gg, {0, 1, 2}), CorvestaErrorKind::Integrity,
         "process selection alias expression does not define a complete particle permutation and PDG order"},
        {"crossing", selection_for(gg, {2, 1, 0, 3}), CorvestaErrorKind::Compatibility,
         "process selection alias expression moves a particle across the incoming/outgoing boundary"},
        {"pdg order", wrong_pdgs, CorvestaErrorKind::Integrity,
         "process selection alias expression PDG order [21, 21, 21, 22] does not match the representative physics "
         "payload and permutation; expected [21, 21, 21, 21]"},
    };
    for (const Case& c : cases) {
        const auto r = remap_process_selection(gg, c.selection);
        ASSERT_FALSE(r.has_value()) << c.name;
        EXPECT_EQ(r.error().kind, c.kind) << c.name;
        EXPECT_EQ(r.error().message, c.message) << c.name;
    }
}

TEST(ProcessRemapTest, AnEmptyWordIsTheSinglet) {
    ProcessPhysics gg = fixture_physics("gg_gg.json");
    auto& flow = std::get<physics::LcColorFlow>(gg.color_components[0]);
    flow.word.clear();
    // Confirms that the edited record is still valid, so the remap is tested on input it may
    // really receive.
    ASSERT_TRUE(gg.validate().has_value());
    const ProcessPhysics alias = remap_process_selection(gg, selection_for(gg, identity(4))).value();
    EXPECT_EQ(std::get<physics::LcColorFlow>(alias.color_components[0]).id, "flow:singlet");
}

// Every permutation that keeps each particle on its side; a random draw of
// them for larger processes would be the same test with fewer cases.
std::vector<std::vector<std::uint64_t>> side_preserving_permutations(const ProcessPhysics& p) {
    std::vector<std::uint64_t> initial, final_;
    for (const auto& e : p.external_particles)
        (e.role == physics::ParticleRole::Initial ? initial : final_).push_back(e.index);
    std::vector<std::vector<std::uint64_t>> out;
    std::vector<std::uint64_t> a = initial;
    // next_permutation visits every order only when it starts from the sorted one, so this relies
    // on particles being listed by ascending index. Two incoming and three outgoing legs give 2! x
    // 3! = 12 results.
    do {
        std::vector<std::uint64_t> b = final_;
        do {
            std::vector<std::uint64_t> perm(p.external_particles.size());
            // Keys and values both come from the same side's indices, so no leg can cross the
            // boundary.
            for (std::size_t k = 0; k < initial.size(); ++k) perm[initial[k]] = a[k];
            for (std::size_t k = 0; k < final_.size(); ++k) perm[final_[k]] = b[k];
            out.push_back(std::move(perm));
        } while (std::next_permutation(b.begin(), b.end()));
    } while (std::next_permutation(a.begin(), a.end()));
    return out;
}

TEST(ProcessRemapTest, RemapByAPermutationAndItsInverseIsTheIdentity) {
    for (const char* name : {"gg_ggg.json", "uux_gg.json", "ee_mumu.json"}) {
        const ProcessPhysics p = fixture_physics(name);
        const std::size_t n = p.external_particles.size();
        // The fixture's own ids differ from the alias forms, so the way back is compared with this
        // identity remap and not with p. Passing p's id and expression keeps those two fields
        // equal as well.
        const ProcessPhysics base =
            remap_process_selection(p, selection_for(p, identity(n), p.process_id, p.process)).value();
        auto permutations = side_preserving_permutations(p);
        // The fixed seed makes runs repeatable; the shuffle changes only the order, and every
        // permutation is still tried.
        std::mt19937 random(14);
        std::shuffle(permutations.begin(), permutations.end(), random);
        for (const auto& perm : permutations) {
            const ProcessPhysics alias = remap_process_selection(base, selection_for(base, perm)).value();
            std::vector<std::uint64_t> inverse(n);
            // For example, perm {1, 0, 3, 4, 2} gives inverse {1, 0, 4, 2, 3}.
            for (std::size_t i = 0; i < n; ++i) inverse[perm[i]] = i;
            const ProcessPhysics back =
                remap_process_selection(alias, selection_for(alias, inverse, p.process_id, p.process)).value();
            EXPECT_EQ(back, base) << name;
        }
    }
}

// Eight gluons (two incoming) with random helicities, random LC words and
// reduction groups pairing them: a larger record for random permutations.
ProcessPhysics random_lc_physics(std::mt19937& random) {
    ProcessPhysics p = fixture_physics("gg_ggg.json");
    const std::size_t n = 8;
    const physics::ExternalParticle initial = p.external_particles[0];
    const physics::ExternalParticle final_ = p.external_particles[2];
    p.external_particles.clear();
    for (std::size_t i = 0; i < n; ++i) {
        physics::ExternalParticle e = i < 2 ? initial : final_;
        // Index, label and momentum slot must be reset, since each particle is a copy of one of
        // two fixture legs.
        e.index = i;
        e.label = i + 1;
        e.momentum_slot = i;
        p.external_particles.push_back(e);
    }
    // The 256 codes are the 2^8 sign choices of eight legs. Taking 24 from a shuffled list keeps
    // the helicities distinct, which matters because alias ids are spelled from the values.
    std::vector<std::uint64_t> codes(256);
    std::iota(codes.begin(), codes.end(), 0);
    std::shuffle(codes.begin(), codes.end(), random);
    p.helicities.clear();
    for (std::size_t k = 0; k < 24; ++k) {
        physics::Helicity h;
        h.id = "h" + std::to_string(k);
        h.index = k;
        // Bit i gives the sign of leg i: code 5 has bits 0 and 2 set, so legs 0 and 2 get +1 and
        // the others -1.
        for (std::size_t i = 0; i < n; ++i) h.values.push_back((codes[k] >> i) & 1 ? 1 : -1);
        h.computed = k % 3 == 0;
        // Helicities come in threes led by a computed one: h4 points to h3, since 4 - 4 % 3 = 3.
        h.representative_id = "h" + std::to_string(k - k % 3);
        h.coefficient = 1.0;
        p.helicities.push_back(h);
    }
    p.coverage.structural_zero_helicity_count = 0;
    p.color_components.clear();
    std::vector<std::uint64_t> word{1, 2, 3, 4, 5, 6, 7, 8};
    for (std::size_t k = 0; k < 12; ++k) {
        // The first letter stays 1; only the other seven are shuffled, starting from the previous
        // word.
        std::shuffle(word.begin() + 1, word.end(), random);
        physics::LcColorFlow f;
        f.id = "c" + std::to_string(k);
        f.index = k;
        f.word = word;
        // Flows come in pairs led by the even one, so c5 points to c4.
        f.computed = k % 2 == 0;
        f.representative_id = "c" + std::to_string(k - k % 2);
        f.coefficient = 1.0;
        p.color_components.emplace_back(f);
    }
    // The fixture's groups name ids that are gone, so eight new ones are made, one per helicity
    // triple; k = 3 gives "lc:1" with h3, h4 and h5. All share colours c0 to c3.
    p.reduction.groups.clear();
    for (std::size_t k = 0; k < 24; k += 3)
        p.reduction.groups.push_back(
            {"lc:" + std::to_string(k / 3),
             "h" + std::to_string(k),
             "c0",
             {"h" + std::to_string(k), "h" + std::to_string(k + 1), "h" + std::to_string(k + 2)},
             {"c0", "c1", "c2", "c3"}});
    return p;
}

TEST(ProcessRemapTest, RoundTripsOnRandomPermutationsOfALargerProcess) {
    // One generator serves all trials, so each of the eight records differs while the whole run
    // stays repeatable.
    std::mt19937 random(1414);
    for (int trial = 0; trial < 8; ++trial) {
        const ProcessPhysics p = random_lc_physics(random);
        ASSERT_TRUE(p.validate().has_value()) << p.validate().error().message;
        const ProcessPhysics base =
            remap_process_selection(p, selection_for(p, identity(8), p.process_id, p.process)).value();
        for (int draw = 0; draw < 16; ++draw) {
            std::vector<std::uint64_t> perm = identity(8);
            // The two incoming and six outgoing legs are shuffled apart; shuffling all eight
            // together would yield selections refused for crossing the boundary.
            std::shuffle(perm.begin(), perm.begin() + 2, random);
            std::shuffle(perm.begin() + 2, perm.end(), random);
            const ProcessPhysics alias = remap_process_selection(base, selection_for(base, perm)).value();
            std::vector<std::uint64_t> inverse(8);
            for (std::size_t i = 0; i < 8; ++i) inverse[perm[i]] = i;
            EXPECT_EQ(remap_process_selection(alias, selection_for(alias, inverse, p.process_id, p.process)).value(),
                      base);
        }
    }
}

TEST(ProcessRemapTest, AbsentRepresentativesAndSelectionIdSets) {
    AliasIdMap map{{"a", "h:+1"}};
    EXPECT_EQ(remap_alias_id(map, "a", "helicity representative").value(), "h:+1");
    const auto absent = remap_alias_id(map, "zz", "helicity representative");
    ASSERT_FALSE(absent.has_value());
    EXPECT_EQ(absent.error().kind, CorvestaErrorKind::Integrity);
    EXPECT_EQ(absent.error().message, "helicity representative zz is absent from alias remapping");

    // No selection at all passes through as nullopt, whereas a list that is present but empty is
    // refused below.
    EXPECT_EQ(collect_distinct_selection_ids(std::nullopt, "helicity").value(), std::nullopt);
    EXPECT_EQ(collect_distinct_selection_ids(std::vector<std::string>{"b", "a"}, "helicity").value(),
              std::optional<std::set<std::string>>({"a", "b"}));
    const auto empty = collect_distinct_selection_ids(std::vector<std::string>{}, "color component");
    ASSERT_FALSE(empty.has_value());
    EXPECT_EQ(empty.error().kind, CorvestaErrorKind::Selector);
    EXPECT_EQ(empty.error().message, "resolved color component selection must not be empty");
    // A repeated id is an error and is not silently merged by the set.
    const auto repeated = collect_distinct_selection_ids(std::vector<std::string>{"a", "b", "a"}, "helicity");
    ASSERT_FALSE(repeated.has_value());
    EXPECT_EQ(repeated.error().message, "resolved helicity selection contains duplicate ids");
}

}  // namespace
}  // namespace corvesta::runtime_load
