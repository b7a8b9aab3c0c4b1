// The LC topology replay against two references that do not share its code:
// a brute-force construction (whole permutation arrays, linear searches over
// helicity vectors and colour words) and the physics itself, where replaying
// the Parke-Taylor leading-colour |A|^2 of the materialized ordering under
// relabelled momenta must give every public (helicity, colour) value of the
// process directly. Then every failure of the build and the selection plan.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <numeric>
#include <random>
#include <set>
#include <string>
#include <utility>

#include "core/physics/lc_topology_replay.hpp"
#include "physics_fixtures.hpp"

namespace corvesta::physics {
namespace {

using testing::fixture_physics;
using Word = std::vector<std::uint64_t>;

// Reports a failed resolution without stopping, because the ASSERT macros need a function
// returning void. The caller then goes on with an empty record, so the failure noted here explains
// whatever fails after it.
ResolvedPhysics resolve_replay_process(const ProcessPhysics& p) {
    auto r = resolve_physics(p);
    // The message is built even when the check holds, so the error is read only in the branch
    // where there is no value.
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message);
    return r ? std::move(*r) : ResolvedPhysics{};
}

// Gives a reference into the record, so assigning through it edits p itself. It has to be used
// before p is resolved for the edit to reach the resolved copy. A component that is not an LC flow
// makes std::get throw.
LcColorFlow& replay_flow(ProcessPhysics& p, std::size_t i) { return std::get<LcColorFlow>(p.color_components[i]); }

// Reverses a cyclic word while keeping its first letter in front: 1 2 3 4 becomes 1 4 3 2. Words
// of two letters come back unchanged. The word must not be empty, since its first letter is read
// unconditionally.
Word reflect(const Word& w) {
    Word r{w[0]};
    // The index is unsigned, so the loop has to end at 1; the letter at 0 is already in place.
    for (std::size_t k = w.size() - 1; k >= 1; --k) r.push_back(w[k]);
    return r;
}

// The replay contract of an all-gluon (or any trace-reflection folded)
// process: one materialized sector, the ordering of the computed flow; one
// sector per reflection class of the other flows, each reached by the label
// permutation that maps the computed word onto the class's first word.
struct Contract {
    // Pairs of zero-based legs, representative label first and sector label second. Legs that stay
    // where they are have no pair, so the identity is an empty mapping.
    std::vector<PublicLabelMapping> mappings;
    // Runs parallel to mappings: routes[i] belongs to mappings[i], and a test that adds or drops
    // one must do the same to the other unless it wants the length error.
    std::vector<std::vector<LcReplaySectorRoute>> routes;
    // Keyed by materialized sector id; each value holds the index of a colour component and the
    // weight of the sector.
    LcMaterializedSectorMap sectors;
};

// Derives the contract from the flow words alone. A sector weight of 2 treats a word and its
// reflection as one class, a weight of 1 gives each word its own sector. For the six flows of
// gg_gg with weight 2 that makes three mappings, the first being the identity.
Contract folded_contract(const ProcessPhysics& p, double sector_weight) {
    Contract c;
    // Starts one past the last component, so a record without a computed flow makes the at() below
    // throw instead of picking some arbitrary flow.
    std::size_t computed = p.color_components.size();
    // Walks downwards and overwrites on each hit, which leaves the smallest index of a computed
    // flow.
    for (std::size_t i = p.color_components.size(); i-- > 0;) {
        const auto* f = std::get_if<LcColorFlow>(&p.color_components[i]);
        if (f != nullptr && f->computed) computed = i;  // the first computed flow
    }
    const Word& base = std::get<LcColorFlow>(p.color_components.at(computed)).word;
    std::set<Word> seen;
    std::int64_t sector = 0;
    for (const ColorComponent& component : p.color_components) {
        const auto* f = std::get_if<LcColorFlow>(&component);
        if (f == nullptr) continue;
        const Word& w = f->word;
        if (seen.count(w)) continue;
        seen.insert(w);
        // Marking the reflection as seen makes the later flow with that word be skipped, so a
        // class is represented by whichever of its words comes first in the component list.
        if (sector_weight == 2.0) seen.insert(reflect(w));
        PublicLabelMapping mapping;
        // Compares the words position by position and turns one-based letters into zero-based
        // legs. For 1 3 4 2 against 1 4 3 2 the two middle positions differ, which gives the pairs
        // (2, 3) and (3, 2), the exchange of the two gluons.
        for (std::size_t k = 0; k < base.size(); ++k)
            if (base[k] != w[k]) mapping.push_back({base[k] - 1, w[k] - 1});
        // Alternating signs put both signs of the route through the replay. The factor below
        // carries the same sign, so sign times factor is the positive sector weight again: for
        // sector 1 with weight 2 the factor is -2, the sign -1 and the product 2.
        const std::int8_t sign = sector % 2 == 0 ? 1 : -1;
        c.mappings.push_back(mapping);
        // In order: the complex factor, the physical sector id, the materialized sector id, the
        // weight, the sign and the representative flag. All routes lead to materialized sector 0,
        // the one entry that is put into the sector map below.
        c.routes.push_back({{{sign * sector_weight, 0.0}, sector, 0, sector_weight, sign, false}});
        ++sector;
    }
    c.sectors[0] = {computed, sector_weight};
    return c;
}

// The naive reference construction of the replay targets.
std::vector<std::vector<LcReplayTarget>> brute_force_targets(const ResolvedPhysics& r, const Contract& c) {
    // Slots are laid out with the helicity as the slow index and the colour as the fast one, slot
    // = h * nc + colour. Every slot computation in these tests uses the same layout.
    const ProcessPhysics& p = r.physics;
    const std::size_t n = p.external_particles.size(), nc = p.color_components.size();
    std::vector<std::vector<LcReplayTarget>> targets(p.helicities.size() * nc);
    // A helicity may be named by several reduction groups, and the set keeps it once. Its
    // ascending order also fixes the order in which targets are appended, which matters because
    // the result is compared element by element.
    std::set<std::uint64_t> reduction_helicities;
    for (const ReductionGroup& g : p.reduction.groups)
        for (const std::string& id : g.physical_helicity_ids)
            for (std::size_t h = 0; h < p.helicities.size(); ++h)
                if (p.helicities[h].id == id) reduction_helicities.insert(h);
    for (std::size_t i = 0; i < c.mappings.size(); ++i) {
        // Begins as the identity over all legs and is then overwritten where the mapping has a
        // pair, so that legs the mapping leaves out stay fixed.
        std::vector<std::uint64_t> sigma(n);
        std::iota(sigma.begin(), sigma.end(), 0);
        for (const PublicLabelPair& pair : c.mappings[i]) sigma[pair.representative_label] = pair.sector_label;
        for (const LcReplaySectorRoute& route : c.routes[i]) {
            const LcMaterializedSector& m = c.sectors.at(route.materialized_sector_id);
            Word relabelled;
            // Word letters count from one and sigma from zero, hence the shift in both directions.
            // With legs 2 and 3 exchanged, letter 3 reads sigma[2] = 3 and becomes letter 4.
            for (std::uint64_t l : std::get<LcColorFlow>(p.color_components[m.color_index]).word)
                relabelled.push_back(sigma[l - 1] + 1);
            // A representative route takes its weight from the materialized sector map, whatever
            // its own factor says. Any other route uses sign times the real part of its factor,
            // where the two signs of the contract cancel.
            const double w = route.is_representative ? m.weight : route.sign * route.factor.real();
            std::vector<Word> words{relabelled};
            // A folded sector stands for the word and its reflection. If both are the same word it
            // must be entered once, or its flow would be counted twice in the total.
            if (w == 2.0 && reflect(relabelled) != relabelled) words.push_back(reflect(relabelled));
            std::vector<std::pair<std::uint64_t, double>> colors;
            for (const Word& word : words)
                for (std::size_t col = 0; col < nc; ++col)
                    if (std::get<LcColorFlow>(p.color_components[col]).word == word)
                        colors.push_back({col, std::get<LcColorFlow>(p.color_components[col]).coefficient});
            // The search above runs word by word, so the reflection may have a smaller index than
            // the word itself. Sorting puts the colours in index order.
            std::sort(colors.begin(), colors.end());
            // Normalizes the shares: the weights a route gives to its public flows add up to w,
            // divided in proportion to their reduction coefficients. Two flows of coefficient 1
            // under w = 2 receive 1 each.
            double total = 0;
            for (const auto& [col, coefficient] : colors) total += coefficient;
            for (std::uint64_t h : reduction_helicities) {
                std::vector<std::int32_t> moved(n);
                // Leg a of the materialized configuration becomes public leg sigma(a), so its
                // helicity moves there too. Exchanging legs 2 and 3 turns (-1, 1, 1, -1) into (-1,
                // 1, -1, 1), which makes hmppm the source for the public hmpmp.
                for (std::size_t a = 0; a < n; ++a) moved[sigma[a]] = p.helicities[h].values[a];
                std::size_t h2 = 0;
                while (p.helicities[h2].values != moved) ++h2;
                // The target is filed under the public slot (h2, col) and points back to the
                // source slot at the materialized colour, so a reader of the table sums over
                // sources for each public value.
                for (const auto& [col, coefficient] : colors)
                    targets[h2 * nc + col].push_back({i, h * nc + m.color_index, coefficient * w / total});
            }
        }
    }
    return targets;
}

// The two gluon fixtures use the folded weight 2, where a route feeds a word and its reflection;
// the quark fixture uses 1, where each flow has its own mapping. The whole tables are compared,
// including the order of the targets in a slot.
TEST(LcTopologyReplay, AgreesWithABruteForceConstruction) {
    for (const char* name : {"gg_gg.json", "gg_ggg.json", "uux_gg.json"}) {
        SCOPED_TRACE(name);
        const ResolvedPhysics r = resolve_replay_process(fixture_physics(name));
        const Contract c = folded_contract(r.physics, std::string(name) == "uux_gg.json" ? 1.0 : 2.0);
        auto replay = build_lc_topology_replay(r, c.mappings, c.routes, c.sectors);
        ASSERT_TRUE(replay.has_value()) << replay.error().message;
        EXPECT_EQ(replay->color_count, r.physics.color_components.size());
        EXPECT_EQ(replay->targets, brute_force_targets(r, c));
        // Structural zeros are reduced by no group and reached by no mapping.
        const std::size_t nc = replay->color_count;
        // An empty slot must coincide exactly with a structural zero. A missing target would show
        // up as an empty slot for a helicity that has a value, a stray one as a filled slot for a
        // vanishing helicity.
        for (std::size_t h = 0; h < r.physics.helicities.size(); ++h)
            for (std::size_t col = 0; col < nc; ++col)
                EXPECT_EQ(replay->targets[h * nc + col].empty(), r.physics.helicities[h].structural_zero);
    }
}

// ---------------------------------------------------------------------------
// Physics: Parke-Taylor

using Momentum = std::array<double, 4>;

// Massless momenta, all outgoing, summing to zero: n - 2 random final-state
// momenta and two incoming ones back to back in their rest frame.
std::vector<Momentum> massless_point(std::size_t n, std::mt19937_64& rng) {
    // Needs n of at least 4. A single massless final-state momentum has no rest frame, and its
    // invariant mass, used below to build the incoming pair, would be zero.
    std::uniform_real_distribution<double> u(0.0, 1.0);
    // Draws the cosine of the polar angle uniformly, not the angle itself, which makes directions
    // uniform on the sphere. The components come out as energy, x, y, z, and the length of the
    // spatial part equals e, so the momentum is massless.
    auto direction = [&](double e) {
        const double c = 2 * u(rng) - 1, s = std::sqrt(1 - c * c), phi = 2 * M_PI * u(rng);
        return Momentum{e, e * s * std::cos(phi), e * s * std::sin(phi), e * c};
    };
    std::vector<Momentum> k(n);
    Momentum total{0, 0, 0, 0};
    // Entries 0 and 1 are left for the incoming legs. Final-state energies lie between 1 and 100,
    // which keeps them away from zero.
    for (std::size_t i = 2; i < n; ++i) {
        k[i] = direction(1 + 99 * u(rng));
        for (int mu = 0; mu < 4; ++mu) total[mu] += k[i][mu];
    }
    const double mass =
        std::sqrt(total[0] * total[0] - total[1] * total[1] - total[2] * total[2] - total[3] * total[3]);
    // The velocity of the final state as a whole. Its rest frame is where the incoming pair is
    // built, and a boost with this velocity leads from there back to the frame of the drawn
    // momenta.
    const std::array<double, 3> beta{total[1] / total[0], total[2] / total[0], total[3] / total[0]};
    const double b2 = beta[0] * beta[0] + beta[1] * beta[1] + beta[2] * beta[2];
    const double gamma = 1 / std::sqrt(1 - b2);
    // The general Lorentz boost along beta. Applied to (mass, 0, 0, 0) it gives gamma * mass times
    // (1, beta), which is total, so the two boosted momenta below add up to the final state.
    auto boost = [&](Momentum p) {
        const double bp = beta[0] * p[1] + beta[1] * p[2] + beta[2] * p[3];
        const double coefficient = (gamma - 1) * bp / b2 + gamma * p[0];
        return Momentum{gamma * (p[0] + bp), p[1] + coefficient * beta[0], p[2] + coefficient * beta[1],
                        p[3] + coefficient * beta[2]};
    };
    // Each incoming momentum gets half the mass as its energy in the rest frame. The second has
    // the opposite direction, so their spatial parts cancel before the boost.
    const Momentum axis = direction(mass / 2);
    const Momentum p1 = boost(axis), p2 = boost({axis[0], -axis[1], -axis[2], -axis[3]});
    // The sign flip turns incoming into outgoing momenta. Legs 0 and 1 thus have negative
    // energies, which is why invariants between an incoming and a final leg can be negative and
    // are taken by absolute value later.
    for (int mu = 0; mu < 4; ++mu) {
        k[0][mu] = -p1[mu];
        k[1][mu] = -p2[mu];
    }
    return k;
}

// Twice the Minkowski product, which equals the invariant mass squared of the pair because the
// momenta are massless.
double s(const Momentum& a, const Momentum& b) { return 2 * (a[0] * b[0] - a[1] * b[1] - a[2] * b[2] - a[3] * b[3]); }

// |A_LC(word; helicities)|^2 of n gluons up to couplings: (MHV or anti-MHV)
// s_ij^4 / prod |s| over adjacent legs of the colour ordering; zero otherwise.
double parke_taylor(const Word& word, const std::vector<std::int32_t>& h, const std::vector<Momentum>& k) {
    // Splits the legs by the sign of their helicity. What counts is that exactly two legs share
    // one sign; those two legs enter the numerator.
    std::vector<std::size_t> minus, plus;
    for (std::size_t i = 0; i < h.size(); ++i) (h[i] < 0 ? minus : plus).push_back(i);
    // With four legs two of each sign can occur, and the negative pair is then taken. The choice
    // makes no difference there, because momentum conservation gives both pairs the same
    // invariant.
    const std::vector<std::size_t>* pair = minus.size() == 2 ? &minus : plus.size() == 2 ? &plus : nullptr;
    // An exact zero, so callers can tell vanishing configurations from others with a plain
    // comparison.
    if (pair == nullptr) return 0.0;
    double denominator = 1;
    // Runs round the ordering as a cycle, the modulus joining the last letter to the first: 1 2 3
    // 4 gives the pairs 12, 23, 34 and 41. Reversing the word yields the same pairs, so a flow and
    // its reflection have equal values, and one folded sector can serve both.
    for (std::size_t m = 0; m < word.size(); ++m)
        denominator *= std::fabs(s(k[word[m] - 1], k[word[(m + 1) % word.size()] - 1]));
    return std::pow(s(k[(*pair)[0]], k[(*pair)[1]]), 4) / denominator;
}

// The value of source slot (h, c) under mapping i: the materialized ordering
// evaluated with materialized leg a carrying the momentum of public leg sigma(a).
double source_value(const ResolvedPhysics& r, const PublicLabelMapping& mapping, std::uint64_t source_slot,
                    const std::vector<Momentum>& k) {
    // Undoes the slot layout: the remainder is the colour and the quotient the helicity. With six
    // colours, slot 18 is helicity 3 with colour 0.
    const std::size_t nc = r.physics.color_components.size();
    std::vector<Momentum> moved = k;
    // Reads from k and writes to the copy. Reading from moved would lose a momentum, since in an
    // exchange the second pair would pick up what the first had just written.
    for (const PublicLabelPair& pair : mapping) moved[pair.representative_label] = k[pair.sector_label];
    const auto& word = std::get<LcColorFlow>(r.physics.color_components[source_slot % nc]).word;
    return parke_taylor(word, r.physics.helicities[source_slot / nc].values, moved);
}

// The value a public slot should have, from its own word and helicities with the momenta as drawn.
// No mapping or weight enters, so it cannot share a mistake with the replay.
double direct_value(const ResolvedPhysics& r, std::uint64_t h, std::uint64_t c, const std::vector<Momentum>& k) {
    return parke_taylor(std::get<LcColorFlow>(r.physics.color_components[c]).word, r.physics.helicities[h].values, k);
}

// For each public slot, adds up weight times source value over its targets and compares the sum
// with the direct value. With equal coefficients a folded weight of 2 gives each of two reflected
// flows the weight 1, so the replayed number should match without further normalization.
TEST(LcTopologyReplay, ReplaysTheParkeTaylorAmplitudesOfEveryPublicSlot) {
    // A fixed seed makes the points the same in each run with a given library, so a failure can be
    // repeated. The one generator is carried on through both fixtures.
    std::mt19937_64 rng(2024);
    for (const char* name : {"gg_gg.json", "gg_ggg.json"}) {
        SCOPED_TRACE(name);
        const ResolvedPhysics r = resolve_replay_process(fixture_physics(name));
        const Contract c = folded_contract(r.physics, 2.0);
        auto replay = build_lc_topology_replay(r, c.mappings, c.routes, c.sectors);
        ASSERT_TRUE(replay.has_value()) << replay.error().message;
        const std::size_t nc = replay->color_count;
        for (int point = 0; point < 5; ++point) {
            const auto k = massless_point(r.physics.external_particles.size(), rng);
            std::size_t nonzero = 0;
            for (std::size_t slot = 0; slot < replay->targets.size(); ++slot) {
                double value = 0;
                for (const LcReplayTarget& t : replay->targets[slot])
                    value += t.weight * source_value(r, c.mappings[t.mapping_index], t.source_slot, k);
                const double want = direct_value(r, slot / nc, slot % nc, k);
                // Counts the slots that really test something. The tolerance below is relative and
                // shrinks to zero for a vanishing value, so such slots must replay to exactly 0;
                // the check after the loop makes sure that a point does not consist of them alone.
                nonzero += want != 0;
                EXPECT_NEAR(value, want, 1e-12 * std::fabs(want)) << "slot " << slot;
            }
            EXPECT_GT(nonzero, 0u);
        }
    }
}

// The same through the selection plan: groups of mappings, local slots and
// output positions, for everything and for a partial, reordered selection.
TEST(LcTopologyReplaySelection, EvaluatesToThePublicValuesAtTheirOutputPositions) {
    std::mt19937_64 rng(7);
    const ResolvedPhysics r = resolve_replay_process(fixture_physics("gg_ggg.json"));
    const Contract c = folded_contract(r.physics, 2.0);
    // Taken without a check for success, as the preceding test has already built a replay from
    // this same fixture and contract.
    const LcTopologyReplay replay = *build_lc_topology_replay(r, c.mappings, c.routes, c.sectors);
    const auto k = massless_point(5, rng);
    // The first filter leaves both axes unset and selects everything. The second lists indices out
    // of order, so an output that followed the physics order instead of the requested one would
    // land in the wrong places.
    const std::vector<LcReplaySelectionFilter> filters{
        {},
        {std::vector<std::uint64_t>{27, 3, 12, 0}, std::vector<std::uint64_t>{23, 1, 0}},
    };
    for (const LcReplaySelectionFilter& filter : filters) {
        auto selection = replay.select(r, filter);
        ASSERT_TRUE(selection.has_value()) << selection.error().message;
        const auto& hs = selection->helicity_indices;
        const auto& cs = selection->color_indices;
        // One row for each selected helicity and one column for each selected colour, in the order
        // of the selection. Starting from zero matters because entries are added up, not assigned.
        std::vector<double> output(hs.size() * cs.size(), 0.0);
        std::set<std::uint64_t> mappings_seen;
        for (const LcReplaySelectionGroup& g : selection->groups) {
            // Rebuilds the meaning of local slots from the group's ids. The ids come as sets
            // ordered by text, so they are turned into indices and sorted before a rank can be
            // read off.
            std::vector<std::uint64_t> group_h, group_c;
            for (const std::string& id : g.helicity_ids) group_h.push_back(r.helicity_index_by_id.at(id));
            for (const std::string& id : g.color_ids) group_c.push_back(r.color_index_by_id.at(id));
            std::sort(group_h.begin(), group_h.end());
            std::sort(group_c.begin(), group_c.end());
            EXPECT_EQ(g.local_slot_count, group_h.size() * group_c.size());
            EXPECT_TRUE(std::is_sorted(g.mapping_indices.begin(), g.mapping_indices.end()));
            ASSERT_EQ(g.entries.size(), g.mapping_indices.size());
            for (std::size_t m = 0; m < g.mapping_indices.size(); ++m) {
                // A failed insertion means that a mapping occurs in two groups, whose
                // contributions would then both be added to the output.
                EXPECT_TRUE(mappings_seen.insert(g.mapping_indices[m]).second);
                for (const LcReplaySelectionEntry& e : g.entries[m]) {
                    // Stops the test here, since a larger slot would read past the end of group_h
                    // two lines below.
                    ASSERT_LT(e.local_slot, g.local_slot_count);
                    // Local slots use the same layout as the full table, but over the group's own
                    // lists. In a group with 3 colours, local slot 7 is the helicity of rank 2 and
                    // the colour of rank 1.
                    const std::uint64_t h = group_h[e.local_slot / group_c.size()];
                    const std::uint64_t col = group_c[e.local_slot % group_c.size()];
                    // Several entries may feed one output position, from one mapping or from
                    // different groups. The local pair is converted back into a full source slot
                    // before the amplitude is evaluated under the entry's mapping.
                    output[e.output_position] +=
                        e.weight * source_value(r, c.mappings[g.mapping_indices[m]], h * replay.color_count + col, k);
                }
            }
        }
        // Position i * colours + j must hold the value of the i-th requested helicity and the j-th
        // requested colour, whatever indices stand there.
        for (std::size_t i = 0; i < hs.size(); ++i)
            for (std::size_t j = 0; j < cs.size(); ++j) {
                const double want = direct_value(r, hs[i], cs[j], k);
                EXPECT_NEAR(output[i * cs.size() + j], want, 1e-12 * std::fabs(want)) << i << ", " << j;
            }
    }
}

// Checks the plan's structure by hand on the smallest fixture with two mappings, from empty and
// repeated selections to a table written out directly.
TEST(LcTopologyReplaySelection, PlansGroupsSlotsAndPositions) {
    // uux_gg: flows f1342 (computed, index 0) and f1432 (index 1); mapping 0
    // is the identity, mapping 1 exchanges the gluons.
    const ResolvedPhysics r = resolve_replay_process(fixture_physics("uux_gg.json"));
    const Contract c = folded_contract(r.physics, 1.0);
    const LcTopologyReplay replay = *build_lc_topology_replay(r, c.mappings, c.routes, c.sectors);

    // Nothing selected on one axis: no groups, no values.
    auto empty = replay.select(r, {std::vector<std::uint64_t>{}, std::nullopt});
    // An empty helicity list differs from an unset one: it selects nothing, while the unset colour
    // axis still expands to both colours.
    ASSERT_TRUE(empty.has_value());
    EXPECT_TRUE(empty->groups.empty());
    EXPECT_EQ(empty->color_indices, (std::vector<std::uint64_t>{0, 1}));

    // Helicity hmpmp (5) listed twice: only the later position gets values.
    auto twice = replay.select(r, {std::vector<std::uint64_t>{5, 5}, std::vector<std::uint64_t>{0}});
    // Two helicity entries with one colour make output positions 0 and 1. Collecting the positions
    // in a set shows which of them receive entries at all.
    ASSERT_TRUE(twice.has_value());
    std::set<std::uint64_t> positions;
    for (const auto& g : twice->groups)
        for (const auto& entries : g.entries)
            for (const auto& e : entries) positions.insert(e.output_position);
    EXPECT_EQ(positions, (std::set<std::uint64_t>{1}));

    // Colour f1342 of hmpmp comes from mapping 0 at source (5, 0); colour
    // f1432 of hmpmp from mapping 1 at source (6, 0) (hmppm moved along the
    // exchange). Different materialized helicities: two groups, ordered by
    // their helicity index lists.
    auto both = replay.select(r, {std::vector<std::uint64_t>{5}, std::nullopt});
    ASSERT_TRUE(both.has_value());
    // Each group has one helicity and one colour, so the local slot is 0 in both, while the output
    // positions are 0 for f1342 and 1 for f1432. The expected entries read local slot, output
    // position, weight.
    ASSERT_EQ(both->groups.size(), 2u);
    EXPECT_EQ(both->groups[0].mapping_indices, (std::vector<std::uint64_t>{0}));
    EXPECT_EQ(both->groups[0].helicity_ids, (std::set<std::string>{"hmpmp"}));
    EXPECT_EQ(both->groups[0].entries[0], (std::vector<LcReplaySelectionEntry>{{0, 0, 1.0}}));
    EXPECT_EQ(both->groups[1].mapping_indices, (std::vector<std::uint64_t>{1}));
    EXPECT_EQ(both->groups[1].helicity_ids, (std::set<std::string>{"hmppm"}));
    // The group lists the materialized colour, not the public one: f1432 was asked for, but what
    // has to be evaluated is f1342 with the gluons exchanged.
    EXPECT_EQ(both->groups[1].color_ids, (std::set<std::string>{"f1342"}));
    EXPECT_EQ(both->groups[1].entries[0], (std::vector<LcReplaySelectionEntry>{{0, 1, 1.0}}));
    EXPECT_FALSE(both->groups[0].materialized_sector_ids.has_value());
    EXPECT_FALSE(both->groups[0].direct_total_plan.has_value());

    // A mapping whose targets all lie in unselected slots is in no group.
    auto only_first = replay.select(r, {std::nullopt, std::vector<std::uint64_t>{0}});
    // Mapping 1 leads to f1432 alone in this fixture, so selecting colour index 0 must leave it
    // out of the plan.
    ASSERT_TRUE(only_first.has_value());
    for (const auto& g : only_first->groups) EXPECT_EQ(g.mapping_indices, (std::vector<std::uint64_t>{0}));

    // Local slots rank by index, not by id text: helicities 3 and 7 with colour 2.
    LcTopologyReplay ranked{std::vector<std::vector<LcReplayTarget>>(16 * 2), 2};
    // A table for 16 helicities and 2 colours, filled by hand in one slot. The larger source
    // helicity is listed first, so ranking by order of appearance would give different local slots
    // from ranking by index.
    ranked.targets[0] = {{0, 7 * 2 + 1, 0.5}, {0, 3 * 2 + 1, 0.25}};
    auto plan = ranked.select(r, {std::vector<std::uint64_t>{0}, std::vector<std::uint64_t>{0}});
    ASSERT_TRUE(plan.has_value());
    ASSERT_EQ(plan->groups.size(), 1u);
    EXPECT_EQ(plan->groups[0].local_slot_count, 2u);
    // Helicity 3 has rank 0 and helicity 7 rank 1, and with one colour these ranks are the local
    // slots. Entries keep the order of the targets, so the 0.5 from helicity 7 still comes first.
    EXPECT_EQ(plan->groups[0].entries[0], (std::vector<LcReplaySelectionEntry>{{1, 0, 0.5}, {0, 0, 0.25}}));
    EXPECT_EQ(plan->groups[0].helicity_ids, (std::set<std::string>{"hmmpp", "hmppp"}));

    // Replays of other physics: a slot beyond the targets, and targets
    // without colours (whose source slots cannot be split into a helicity
    // and a colour).
    const LcTopologyReplay colourless{{{{0, 0, 1.0}}}, 0};
    // Both refusals must be reported as the same integrity error: an index that does not fit the
    // table is not blamed on the artifact.
    const std::pair<const char*, Result<LcTopologyReplaySelection>> foreign[] = {
        {"slot beyond the targets", replay.select(r, {std::vector<std::uint64_t>{99}, std::nullopt})},
        {"targets without colours",
         colourless.select(r, {std::vector<std::uint64_t>{0}, std::vector<std::uint64_t>{0}})},
    };
    for (const auto& [label, outside] : foreign) {
        SCOPED_TRACE(label);
        ASSERT_FALSE(outside.has_value());
        EXPECT_EQ(outside.error().kind, CorvestaErrorKind::Integrity);
        EXPECT_EQ(outside.error().message, "LC topology replay target index is outside its route index");
    }
}

// Unequal coefficients make the split visible. The weight 2 is shared as 3 to 1 between f1234 and
// f1432, giving 2 * 3 / 4 = 1.5 and 2 * 1 / 4 = 0.5.
TEST(LcTopologyReplay, SplitsAFoldedSectorByCoefficientsAndTakesRepresentativeWeights) {
    ProcessPhysics p = fixture_physics("gg_gg.json");
    replay_flow(p, 0).coefficient = 3.0;  // f1234
    replay_flow(p, 5).coefficient = 1.0;  // f1432, its reflection
    // The coefficients have to be set before this call, because the replay is built from the
    // resolved record.
    const ResolvedPhysics r = resolve_replay_process(p);
    Contract c = folded_contract(r.physics, 2.0);
    // The identity mapping's route is the sector's representative route: its
    // own factor and weight are 1, the weight 2 comes from the sector map.
    c.routes[0][0] = {{1.0, 0.0}, 0, 0, 1.0, 1, true};
    auto replay = build_lc_topology_replay(r, c.mappings, c.routes, c.sectors);
    ASSERT_TRUE(replay.has_value()) << replay.error().message;
    const std::size_t h = 3, nc = 6;  // hmmpp
    // Both public flows draw on source slot 18, helicity 3 with colour 0, because the identity
    // mapping leaves the helicities in place.
    EXPECT_EQ(replay->targets[h * nc + 0], (std::vector<LcReplayTarget>{{0, h * nc + 0, 1.5}}));
    EXPECT_EQ(replay->targets[h * nc + 5], (std::vector<LcReplayTarget>{{0, h * nc + 0, 0.5}}));
}

// Covers the two word operations by themselves: turning a sector weight into the public words it
// stands for, and applying a mapping to a word.
TEST(LcTopologyReplay, ExpandsAndRelabelsWords) {
    struct Case {
        const char* label;
        double weight;
        Word word;
        std::vector<Word> words;
    };
    // Where the reflection equals the word, one word comes back despite the weight 2. An empty
    // word still yields one word, so the expansion has to handle it before looking at a first
    // letter.
    const Case cases[] = {
        {"unit sector", 1.0, {1, 2, 3}, {{1, 2, 3}}},
        {"unit within tolerance", 1.0 + 1e-13, {1, 2, 3}, {{1, 2, 3}}},
        {"weight two, reflection differs", 2.0, {1, 2, 3, 4}, {{1, 2, 3, 4}, {1, 4, 3, 2}}},
        {"weight two, two letters", 2.0, {1, 2}, {{1, 2}}},
        {"weight two, symmetric word", 2.0, {1, 2, 3, 2}, {{1, 2, 3, 2}}},
        {"weight two, empty word", 2.0, {}, {{}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        auto words = expand_lc_sector_weight(c.weight, c.word);
        ASSERT_TRUE(words.has_value());
        EXPECT_EQ(*words, c.words);
    }
    // The refused 1.0 + 1e-9 and the accepted 1.0 + 1e-13 bracket the tolerance. The texts also
    // pin the number format in the message: plain decimal digits without an exponent, for very
    // small and very large weights alike.
    const std::pair<double, std::string> refused[] = {
        {1.5, "1.5"}, {1.0 + 1e-9, "1.000000001"}, {3.0, "3"}, {1e-7, "0.0000001"}, {2e20, "200000000000000000000"}};
    for (const auto& [weight, text] : refused) {
        SCOPED_TRACE(text);
        auto words = expand_lc_sector_weight(weight, Word{1, 2});
        ASSERT_FALSE(words.has_value());
        EXPECT_EQ(words.error().kind, CorvestaErrorKind::Compatibility);
        EXPECT_EQ(words.error().message,
                  "resolved LC topology replay cannot expand sector weight " + text +
                      "; schema-v3 replay metadata defines public-flow expansion only for unit sectors and folded "
                      "trace-reflection weight two");
    }
    // Mappings are zero-based and words one-based. The exchange of legs 1 and 3 therefore swaps
    // letters 2 and 4, and the cycle in the last case takes letter 3 to 1, 1 to 2 and 2 to 3.
    EXPECT_EQ(relabel_lc_flow_word(Word{1, 2, 3, 4}, {}), (Word{1, 2, 3, 4}));
    EXPECT_EQ(relabel_lc_flow_word(Word{1, 2, 3, 4}, {{1, 3}, {3, 1}}), (Word{1, 4, 3, 2}));
    EXPECT_EQ(relabel_lc_flow_word(Word{3, 1, 2}, {{0, 1}, {1, 2}, {2, 0}}), (Word{1, 2, 3}));
}

// A mapping must stay within the legs, use no label twice on either side, and have the same set of
// labels on both sides. Each case breaks one of these rules with four legs, whose labels run from
// 0 to 3.
TEST(LcTopologyReplay, ChecksPublicLabelMappings) {
    struct Case {
        const char* label;
        PublicLabelMapping mapping;
        std::string message;
    };
    const Case cases[] = {
        {"label beyond the legs",
         {{0, 4}, {4, 0}},
         "LC topology replay public-label mapping references an out-of-range external leg"},
        {"representative label twice", {{0, 1}, {0, 2}}, "LC topology replay public-label mapping is not one-to-one"},
        {"sector label twice", {{0, 1}, {2, 1}}, "LC topology replay public-label mapping is not one-to-one"},
        {"not closed", {{0, 1}}, "LC topology replay public-label mapping is not a permutation of its support"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const Status status = lc_topology_replay_public_label_map(c.mapping, 4);
        ASSERT_FALSE(status.has_value());
        EXPECT_EQ(status.error().kind, CorvestaErrorKind::Artifact);
        EXPECT_EQ(status.error().message, c.message);
    }
    // An empty mapping is the identity and passes even with no legs. The second mapping is a cycle
    // through legs 0, 2 and 3, showing that closed mappings longer than an exchange are accepted.
    EXPECT_TRUE(lc_topology_replay_public_label_map({}, 0).has_value());
    EXPECT_TRUE(lc_topology_replay_public_label_map({{0, 2}, {2, 3}, {3, 0}}, 4).has_value());
}

// Each case starts from a sound fixture and contract, makes one change and expects one error kind
// and its exact message. Physics and contract are edited separately, so a case can make them
// disagree.
TEST(LcTopologyReplay, RefusesWhatItCannotReplay) {
    const std::string regenerate_helicities = "; regenerate the artifact with complete topology-replay reductions";
    const std::string regenerate_flows = "; regenerate the artifact with replay-to-public-flow reductions";
    const PublicLabelMapping swap_gluons{{2, 3}, {3, 2}};
    struct Case {
        const char* label;
        const char* fixture;
        // Runs before the physics is resolved, so its edits must leave a record that still
        // resolves.
        std::function<void(ProcessPhysics&)> physics;
        // Runs on the finished contract, after the edited physics has been resolved. Edits to the
        // flows therefore already show in the contract it receives.
        std::function<void(Contract&)> contract;
        CorvestaErrorKind kind;
        std::string message;
    };
    // Generic in its argument, so the one lambda fills either of the two edit fields.
    const auto none = [](auto&) {};
    const Case cases[] = {
        {"full colour", "ee_mumu.json", none, [](Contract& c) { c = {}; }, CorvestaErrorKind::Artifact,
         "LC topology replay requires LC resolved physics metadata"},
        {"lists of different lengths", "gg_gg.json", none, [](Contract& c) { c.routes.pop_back(); },
         CorvestaErrorKind::Artifact, "LC topology replay mappings and sector routes have inconsistent lengths"},
        {"no reduction group", "gg_gg.json", [](ProcessPhysics& p) { p.reduction.groups.clear(); }, none,
         CorvestaErrorKind::Artifact, "LC topology replay has no materialized resolved members"},
        {"equal helicity vectors", "gg_gg.json",
         [](ProcessPhysics& p) { p.helicities[1].values = p.helicities[0].values; }, none, CorvestaErrorKind::Artifact,
         "resolved physics contains duplicate helicity vectors"},
        {"contracted component", "gg_gg.json",
         [](ProcessPhysics& p) { p.color_components.push_back(ContractedColor{"contracted", 6, "all colours"}); }, none,
         CorvestaErrorKind::Artifact, "LC topology replay encountered a contracted color component"},
        {"equal flow words", "gg_gg.json", [](ProcessPhysics& p) { replay_flow(p, 1).word = {1, 2, 3, 4}; }, none,
         CorvestaErrorKind::Artifact, "resolved physics contains duplicate LC flow words"},
        {"replayed helicity missing", "uux_gg.json", [](ProcessPhysics& p) { p.helicities[6].values = {-1, 1, 1, -2}; },
         none, CorvestaErrorKind::Compatibility,
         "resolved physics is missing replayed helicity vector [-1, 1, 1, -1]" + regenerate_helicities},
        {"replayed helicity of another coefficient", "uux_gg.json",
         [](ProcessPhysics& p) { p.helicities[6].coefficient = p.helicities[9].coefficient = 0.5; }, none,
         CorvestaErrorKind::Artifact,
         "LC topology replay maps helicity hmpmp to hmppm with a different reduction coefficient"},
        {"mapping without routes", "gg_gg.json", none, [](Contract& c) { c.routes[1].clear(); },
         CorvestaErrorKind::Artifact, "LC topology replay mapping contains no resolved component routes"},
        {"sector not materialized", "gg_gg.json", none, [](Contract& c) { c.routes[1][0].materialized_sector_id = 7; },
         CorvestaErrorKind::Artifact, "LC topology replay materialized sector 7 has no computed physics component"},
        {"sector colour outside the physics", "gg_gg.json", none, [](Contract& c) { c.sectors[0].color_index = 6; },
         CorvestaErrorKind::Artifact, "LC topology replay materialized sector 0 has no computed physics component"},
        {"sector bound to a represented flow", "gg_gg.json", none, [](Contract& c) { c.sectors[0].color_index = 1; },
         CorvestaErrorKind::Artifact,
         "LC topology replay sector 0 is not bound to a self-representing computed color component"},
        {"relabelled word is no flow", "gg_gg.json", none,
         [](Contract& c) {
             // Exchanging the first two labels turns 1 2 3 4 into 2 1 3 4, which no flow has as
             // its word. The weight 1 expands to that word alone, and the factor is -1 because
             // this route has the sign -1.
             c.mappings[1] = {{0, 1}, {1, 0}};
             c.routes[1][0].weight = 1.0;
             c.routes[1][0].factor = {-1.0, 0.0};
         },
         CorvestaErrorKind::Compatibility,
         "resolved physics is missing replayed LC flow word [2, 1, 3, 4]" + regenerate_flows},
        {"public flow of weight zero", "gg_gg.json", [](ProcessPhysics& p) { replay_flow(p, 5).coefficient = 0.0; },
         none, CorvestaErrorKind::Artifact, "replayed LC flow f1432 has no positive reduction coefficient"},
        {"public flow represented elsewhere", "gg_gg.json",
         [](ProcessPhysics& p) {
             // The flow f1243 is made computed and its own representative, so that f1432 can
             // validly point to it. Sector 0 then reaches f1432 as the reflection of f1234 and
             // finds the wrong representative.
             replay_flow(p, 1).computed = true;
             replay_flow(p, 1).representative_id = "f1243";
             replay_flow(p, 5).representative_id = "f1243";
         },
         none, CorvestaErrorKind::Artifact,
         "LC topology replay physical sector 0 targets color f1432 represented by f1243, expected f1234"},
        {"two sectors on one colour", "gg_gg.json", none,
         [](Contract& c) { c.routes[0].push_back({{2.0, 0.0}, 5, 0, 2.0, 1, false}); }, CorvestaErrorKind::Artifact,
         "LC topology replay physical sectors 0 and 5 overlap color f1234"},
        {"public-flow weights overflow", "gg_gg.json",
         [](ProcessPhysics& p) {
             // Each coefficient is finite, but their sum of 2e308 exceeds the largest double and
             // becomes infinite, so no share of the sector weight can be formed from it.
             replay_flow(p, 0).coefficient = replay_flow(p, 5).coefficient = 1e308;
             for (ReductionGroup& g : p.reduction.groups) {  // keep the groups' own sums finite
                 g.representative_color_id = "f1243";
                 g.physical_color_ids = {"f1243"};
             }
         },
         none, CorvestaErrorKind::Artifact, "LC topology replay has no positive public-flow reduction weight"},
        {"no mapping", "gg_gg.json", none, [](Contract& c) { c.mappings.clear(), c.routes.clear(); },
         CorvestaErrorKind::Artifact, "LC topology replay covers 0 of 6 physical color components"},
        {"a sector left out", "gg_gg.json", none, [](Contract& c) { c.mappings.pop_back(), c.routes.pop_back(); },
         CorvestaErrorKind::Artifact, "LC topology replay covers 4 of 6 physical color components"},
        {"broken mapping", "gg_gg.json", none, [](Contract& c) { c.mappings[2] = {{0, 1}}; },
         CorvestaErrorKind::Artifact, "LC topology replay public-label mapping is not a permutation of its support"},
        {"sector weight 1.5", "gg_gg.json", none,
         [](Contract& c) {
             // The factor is changed along with the weight, and with the route's sign of -1 they
             // agree, so what remains to be refused is the expansion of 1.5.
             c.routes[1][0].weight = 1.5;
             c.routes[1][0].factor = {-1.5, 0.0};
         },
         CorvestaErrorKind::Compatibility,
         "resolved LC topology replay cannot expand sector weight 1.5; schema-v3 replay metadata defines public-flow "
         "expansion only for unit sectors and folded trace-reflection weight two"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        ProcessPhysics p = fixture_physics(c.fixture);
        c.physics(p);
        const ResolvedPhysics r = resolve_replay_process(p);
        // Full-colour physics has no LC flows to derive a contract from, and folded_contract would
        // throw on it, so that case starts from an empty one.
        Contract contract = r.physics.color_accuracy == ColorAccuracy::Lc
                                ? folded_contract(r.physics, std::string(c.fixture) == "uux_gg.json" ? 1.0 : 2.0)
                                : Contract{};
        // The helicity messages expected for this fixture rest on mapping 1 being the exchange of
        // the two gluons, so a change in the fixture should fail here, where the cause is plain.
        if (std::string(c.fixture) == "uux_gg.json") {
            ASSERT_EQ(contract.mappings[1], swap_gluons);
        }
        c.contract(contract);
        auto replay = build_lc_topology_replay(r, contract.mappings, contract.routes, contract.sectors);
        ASSERT_FALSE(replay.has_value());
        EXPECT_EQ(replay.error().kind, c.kind);
        EXPECT_EQ(replay.error().message, c.message);
    }
}

// The counterpart of the refused overlap of sectors 0 and 5: two contributions to one colour are
// accepted as long as they carry the same physical sector id.
TEST(LcTopologyReplay, AcceptsOneSectorReachedThroughTwoMappings) {
    const ResolvedPhysics r = resolve_replay_process(fixture_physics("gg_gg.json"));
    Contract c = folded_contract(r.physics, 2.0);
    // Relabelling 1 2 3 4 by 2 <-> 4 gives its reflection: the same two
    // public flows, through the same physical sector 0.
    c.mappings.push_back({{1, 3}, {3, 1}});
    c.routes.push_back({{{2.0, 0.0}, 0, 0, 2.0, 1, false}});
    auto replay = build_lc_topology_replay(r, c.mappings, c.routes, c.sectors);
    ASSERT_TRUE(replay.has_value()) << replay.error().message;
    EXPECT_EQ(replay->targets, brute_force_targets(r, c));
    // The second target comes from hmppm: exchanging legs 1 and 3 moves its last helicity to the
    // second place and gives hmmpp.
    EXPECT_EQ(replay->targets[3 * 6 + 0].size(), 2u);  // hmmpp, f1234: from mappings 0 and 3
}

}  // namespace
}  // namespace corvesta::physics

namespace corvesta::physics {
namespace {

// Contracts come from artifacts: random mappings, routes and sector maps must
// give an error or a replay whose targets stay inside the physics.
TEST(LcTopologyReplay, SurvivesRandomContracts) {
    const ResolvedPhysics r = resolve_replay_process(fixture_physics("gg_gg.json"));
    // The size a finished table must have, and also the upper limit for source slots, as both use
    // the full helicity and colour layout.
    const std::size_t slots = r.physics.helicities.size() * r.physics.color_components.size();
    std::mt19937_64 rng(5);
    // Mixes the two weights that can be expanded with a fraction, zero, a negative number and NaN,
    // for which comparisons are false and range checks may let it through.
    const double weights[] = {1.0, 2.0, 1.5, 0.0, -2.0, std::nan("")};
    int built = 0;
    for (int trial = 0; trial < 2000; ++trial) {
        // A fresh sound contract for each trial, so edits do not pile up and each trial differs
        // from it by one to three changes.
        Contract c = folded_contract(r.physics, 2.0);
        const int edits = 1 + static_cast<int>(rng() % 3);
        for (int e = 0; e < edits; ++e) {
            const std::size_t i = rng() % c.mappings.size();
            switch (rng() % 5) {
                // Labels run up to 5 with four legs, so some pairs fall outside and others break
                // the one-to-one rule.
                case 0: c.mappings[i].push_back({rng() % 6, rng() % 6}); break;
                // Gives -1, 0 or 1, of which 0 is the materialized sector. The cast to a signed
                // type comes before the subtraction, so -1 does not arise by unsigned wrap-around.
                case 1: c.routes[i][0].materialized_sector_id = static_cast<std::int64_t>(rng() % 3) - 1; break;
                case 2: {
                    const double w = weights[rng() % 6];
                    // Weight, factor and sign are set together so that they agree, which lets the
                    // odd weight itself reach the replay.
                    c.routes[i][0].weight = w;
                    c.routes[i][0].factor = {w, 0.0};
                    c.routes[i][0].sign = 1;
                    break;
                }
                // Indices 6 and 7 lie beyond the six colours of the fixture; among the others,
                // those of represented flows are wrong for a different reason.
                case 3: c.sectors[0].color_index = rng() % 8; break;
                default: c.routes[i][0].is_representative = !c.routes[i][0].is_representative; break;
            }
        }
        auto replay = build_lc_topology_replay(r, c.mappings, c.routes, c.sectors);
        // A refusal is a valid outcome here, and its kind and text are left to the table of single
        // failures. What is tested is that the call returns and that an accepted table is sound.
        if (!replay) continue;
        ++built;
        ASSERT_EQ(replay->targets.size(), slots);
        for (const auto& targets : replay->targets)
            for (const LcReplayTarget& t : targets) {
                EXPECT_LT(t.mapping_index, c.mappings.size());
                EXPECT_LT(t.source_slot, slots);
            }
        // Selecting everything walks the complete table, so an accepted replay must also be usable
        // for planning.
        EXPECT_TRUE(replay->select(r, {}).has_value());
    }
    // Without this, a build that refused every contract would pass the test unnoticed.
    EXPECT_GT(built, 0);
}

}  // namespace
}  // namespace corvesta::physics

namespace corvesta::physics {
namespace {

// LC physics of eleven gluons with `helicities` sign vectors and `colors`
// flows, whose only reduction group holds one (helicity, colour) pair: a
// record that resolves cheaply but whose public slots multiply past the
// replay's bound.
ProcessPhysics wide_lc_physics(std::size_t helicities, std::size_t colors) {
    ProcessPhysics p = fixture_physics("gg_ggg.json");
    const std::size_t n = 13;
    // The two particles are copied before the list is cleared, as they serve as patterns for the
    // incoming and outgoing legs of the wider process.
    const ExternalParticle initial = p.external_particles[0];
    const ExternalParticle final_ = p.external_particles[2];
    p.external_particles.clear();
    for (std::size_t i = 0; i < n; ++i) {
        ExternalParticle e = i < 2 ? initial : final_;
        // Index, label and momentum slot are rewritten to follow the new position; the copies
        // would otherwise repeat those of the pattern.
        e.index = i;
        e.label = i + 1;
        e.momentum_slot = i;
        p.external_particles.push_back(e);
    }
    p.helicities.clear();
    for (std::size_t k = 0; k < helicities; ++k) {
        Helicity h;
        h.id = "h" + std::to_string(k);
        h.index = k;
        // Bit i of k is the helicity of leg i, so vectors differ for k below 2^13 = 8192. A larger
        // count would repeat vectors.
        for (std::size_t i = 0; i < n; ++i) h.values.push_back((k >> i) & 1 ? 1 : -1);
        h.computed = true;
        h.representative_id = h.id;
        h.coefficient = 1.0;
        p.helicities.push_back(h);
    }
    // The helicities made above are all computed and represent themselves, so the count taken over
    // from the fixture would no longer fit the list.
    p.coverage.structural_zero_helicity_count = 0;
    p.color_components.clear();
    // Seven letters have 5040 permutations, enough for distinct words up to that many colours.
    // Words need not name all thirteen legs for these tests.
    Word word{3, 4, 5, 6, 7, 8, 9};
    // The permutation is advanced together with k, starting from the sorted order, so the first
    // word is 1 2 3 4 5 6 7 8 9.
    for (std::size_t k = 0; k < colors; ++k, std::next_permutation(word.begin(), word.end())) {
        LcColorFlow f;
        f.id = "c" + std::to_string(k);
        f.index = k;
        f.word = {1, 2};
        f.word.insert(f.word.end(), word.begin(), word.end());
        f.computed = true;
        f.representative_id = f.id;
        f.coefficient = 1.0;
        p.color_components.emplace_back(f);
    }
    // One pair keeps the reduction tables small, so that resolving succeeds and the size limit of
    // the replay table is the one that is reached.
    p.reduction.groups = {ReductionGroup{"lc:0", "h0", "c0", {"h0"}, {"c0"}}};
    return p;
}

TEST(LcTopologyReplay, RefusesATargetTableBeyondItsBoundBeforeBuildingIt) {
    // 8192 x 4097 = 33,562,624 public slots, just past the bound.
    const ResolvedPhysics r = resolve_physics(wide_lc_physics(8192, 4097)).value();
    // The contract is empty, which would itself be refused for covering no colours. Getting the
    // size message shows that the limit is tested before that.
    const auto replay = build_lc_topology_replay(r, {}, {}, {});
    ASSERT_FALSE(replay.has_value());
    EXPECT_EQ(replay.error().kind, CorvestaErrorKind::Artifact);
    EXPECT_EQ(replay.error().message,
              "LC topology replay target table would hold 33562624 slots (8192 helicities x 4097 color components), "
              "more than the 33554432 allowed");
    // Within the bound the table is built (and the empty contract is refused
    // for what it is, not for its size).
    const ResolvedPhysics small = resolve_physics(wide_lc_physics(64, 64)).value();
    // With 64 x 64 = 4096 slots the same empty contract gets as far as the coverage check.
    const auto built = build_lc_topology_replay(small, {}, {}, {});
    ASSERT_FALSE(built.has_value());
    EXPECT_NE(built.error().message.find("covers 0 of 64"), std::string::npos) << built.error().message;
}

TEST(ResolvedPhysicsBounds, ReductionTablesAreBoundedByWhatTheRecordLists) {
    // Two groups over the same 64 x 64 pairs describe twice the pairs listed.
    ProcessPhysics p = wide_lc_physics(64, 64);
    // Lists every helicity and colour id, so one group over them names each of the 4096 pairs
    // once, which is exactly the number allowed.
    std::vector<std::string> hs, cs;
    for (const Helicity& h : p.helicities) hs.push_back(h.id);
    for (const ColorComponent& c : p.color_components) cs.push_back(color_component_id(c));
    p.reduction.groups = {ReductionGroup{"lc:0", "h0", "c0", hs, cs}, ReductionGroup{"lc:1", "h0", "c0", hs, cs}};
    const auto twice = resolve_physics(p);
    ASSERT_FALSE(twice.has_value());
    EXPECT_EQ(twice.error().kind, CorvestaErrorKind::Artifact);
    EXPECT_EQ(twice.error().message,
              "resolved reduction member table would hold 8192 (helicity, color) members, more than the 4096 allowed "
              "for 64 helicities and 64 color components");
    // With one group left the count equals the limit, so this also shows that the limit itself is
    // still accepted.
    p.reduction.groups.pop_back();
    EXPECT_TRUE(resolve_physics(p).has_value());

    // One-pair groups, each with its own mask over every helicity.
    ProcessPhysics masks = wide_lc_physics(2048, 17);
    masks.reduction.groups.clear();
    // The limit of 67108864 entries is 32768 masks of 2048 helicities, so this is one group too
    // many. The 2048 x 17 = 34816 listed pairs leave room for 32769 members, which keeps the
    // member limit from being reached first.
    for (std::size_t k = 0; k < 32769; ++k) {
        // The helicity runs fastest and the colour advances every 2048 groups. The last group, k =
        // 32768, is h0 with c16, which is why 17 colours are needed.
        const std::string h = "h" + std::to_string(k % 2048);
        const std::string c = "c" + std::to_string(k / 2048);  // every (helicity, colour) pair once
        masks.reduction.groups.push_back({"lc:" + std::to_string(k), h, c, {h}, {c}});
    }
    const auto refused = resolve_physics(masks);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message,
              "resolved reduction helicity mask table would hold 67110912 entries (32769 groups x 2048 helicities), "
              "more than the 67108864 allowed");
}

}  // namespace
}  // namespace corvesta::physics

namespace corvesta::physics {
namespace {

// The materialized sector map from a runtime's coherent groups: each sector
// bound to the one computed colour of its groups' physics reduction group and
// to the groups' colour-only weight; then every refusal in its order.
TEST(LcTopologyReplayCoherentGroups, BindsSectorsToTheirComputedColourAndWeight) {
    // In the groups below the fields are the sector ids, the physics group id, the helicity weight
    // and the sector weight. The colour-only weight is the last divided by the one before it.
    const ResolvedPhysics r = resolve_replay_process(fixture_physics("gg_gg.json"));
    using Groups = std::vector<LcReplayCoherentGroup>;
    // Two groups of sector 0 with the folded weight 2; one without sectors
    // whose id no physics group has is skipped.
    const Groups sound = {{{0}, 0, 1.0, 2.0}, {{0}, 1, 0.5, 1.0}, {{}, 99, 0.0, 0.0}};
    // The two groups of sector 0 give 2.0 / 1.0 and 1.0 / 0.5, both 2, so they agree although
    // their separate weights differ.
    const auto map = lc_topology_replay_coherent_groups({0}, r, sound);
    ASSERT_TRUE(map.has_value()) << map.error().message;
    EXPECT_EQ(*map, (LcMaterializedSectorMap{{0, {0, 2.0}}}));

    struct Case {
        const char* label;
        std::function<void(ProcessPhysics&)> physics;
        Groups groups;
        std::set<std::int64_t> materialized;
        std::string message;
    };
    const auto none = [](ProcessPhysics&) {};
    // The nearest double above 2. Refusing it shows that the weights of one sector have to be
    // equal, with no tolerance for rounding.
    const double next = std::nextafter(2.0, 3.0);
    const Case cases[] = {
        {"no physics group",
         none,
         {{{0}, 7, 1.0, 2.0}},
         {0},
         "LC topology replay is missing physics reduction group 7"},
        {"two computed colours",
         [](ProcessPhysics& p) {
             // Both computed flows belong to physics group 0, so its colour is no longer unique.
             // The flow is made its own representative so that the record still resolves.
             replay_flow(p, 1).computed = true;
             replay_flow(p, 1).representative_id = replay_flow(p, 1).id;
         },
         sound,
         {0},
         "LC topology replay coherent group 0 has 2 computed color representatives, expected one"},
        {"no computed colour",
         [](ProcessPhysics& p) {
             // Leaves the group with represented flows only. Its representative id has to move as
             // well, since f1234 is no longer among its colours.
             p.reduction.groups[0].physical_color_ids = {"f1243", "f1324"};
             p.reduction.groups[0].representative_color_id = "f1243";
         },
         sound,
         {0},
         "LC topology replay coherent group 0 has 0 computed color representatives, expected one"},
        {"zero helicity weight",
         none,
         {{{0}, 0, 0.0, 2.0}},
         {0},
         "LC topology replay coherent group 0 has no positive helicity/color weight"},
        {"NaN sector weight",
         none,
         {{{0}, 0, 1.0, std::nan("")}},
         {0},
         "LC topology replay coherent group 0 has no positive helicity/color weight"},
        {"a colour-only weight that underflows",
         none,
         {{{0}, 0, 1e300, 1e-300}},
         {0},
         "LC topology replay coherent group 0 has no positive color-only weight"},
        {"a colour-only weight that overflows",
         none,
         {{{0}, 0, 1e-300, 1e300}},
         {0},
         "LC topology replay coherent group 0 has no positive color-only weight"},
        {"one sector, weights a bit apart",
         none,
         {{{0}, 0, 1.0, 2.0}, {{0}, 1, 1.0, next}},
         {0},
         "LC topology replay materialized sector 0 maps to inconsistent computed colors or weights"},
        {"a materialized sector without groups",
         none,
         sound,
         {0, 5},
         "LC topology replay materialized sector 5 is absent from the amplitude groups"},
        {"no groups at all",
         none,
         {},
         {3, 4},
         "LC topology replay materialized sector 3 is absent from the amplitude groups"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        ProcessPhysics p = fixture_physics("gg_gg.json");
        c.physics(p);
        const ResolvedPhysics edited = resolve_replay_process(p);
        // The last two cases ask for a sector that no group mentions; with 3 and 4 both absent the
        // smaller id is the one reported.
        const auto refused = lc_topology_replay_coherent_groups(c.materialized, edited, c.groups);
        ASSERT_FALSE(refused.has_value());
        EXPECT_EQ(refused.error().kind, CorvestaErrorKind::Artifact);
        EXPECT_EQ(refused.error().message, c.message);
    }
}

}  // namespace
}  // namespace corvesta::physics

namespace corvesta::physics {
namespace {

// The sectors a colour selection evaluates: each colour's largest sector,
// negative sector ids kept as they are; an unknown id and a colour without a
// sector are refused by their id.
TEST(LcTopologyReplayFlowSelection, PicksEachColoursLargestSectorAndRefusesByTheId) {
    const ResolvedPhysics r = resolve_replay_process(fixture_physics("gg_gg.json"));
    // Inverts the id map, so that the test can name colours by position without writing the
    // fixture's ids into it.
    std::vector<std::string> ids(r.color_index_by_id.size());
    for (const auto& [id, index] : r.color_index_by_id) {
        // Checked before the write, because an index outside the list would otherwise write past
        // the end of the vector.
        ASSERT_LT(index, ids.size());
        ids[index] = id;
    }
    ASSERT_GE(ids.size(), 3u);
    // Colour 0 has the single sector -4, colour 1 has -2, 3 and 6, and colour 2 has none. A search
    // that started from 0 as its largest value would miss -4.
    const LcMaterializedSectorMap sectors{{-4, {0, 1.0}}, {-2, {1, 1.0}}, {6, {1, 1.0}}, {3, {1, 1.0}}};
    const auto picked = lc_topology_replay_flow_selection(r, sectors, {ids[0], ids[1]});
    ASSERT_TRUE(picked.has_value()) << picked.error().message;
    EXPECT_EQ(*picked, (std::set<std::int64_t>{-4, 6}));
    // No ids means no sectors, not all of them.
    const auto none = lc_topology_replay_flow_selection(r, sectors, {});
    ASSERT_TRUE(none.has_value());
    EXPECT_TRUE(none->empty());

    // The second request pairs a colour that has a sector with one that has none, so a partly
    // satisfiable selection must fail as a whole and name the colour at fault.
    const struct {
        std::set<std::string> ids;
        std::string message;
    } refusals[] = {
        {{"flow:none"}, "LC topology replay selected unknown materialized color flow:none"},
        {{ids[0], ids[2]}, "LC topology replay color " + ids[2] + " has no materialized sector"},
    };
    for (const auto& c : refusals) {
        const auto refused = lc_topology_replay_flow_selection(r, sectors, c.ids);
        ASSERT_FALSE(refused.has_value());
        EXPECT_EQ(refused.error().kind, CorvestaErrorKind::Integrity);
        EXPECT_EQ(refused.error().message, c.message);
    }
}

}  // namespace
}  // namespace corvesta::physics
