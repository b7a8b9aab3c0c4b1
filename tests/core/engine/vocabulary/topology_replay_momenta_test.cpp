// Relabelled momenta of a topology replay: exchanges read the batch, not the
// partly rewritten row; an input crossing is applied before any pair; bad
// pairs are refused before anything is written.
#include <gtest/gtest.h>

#include "core/engine/vocabulary/topology_replay_momenta.hpp"

namespace corvesta::engine {
namespace {

using Pairs = std::vector<std::pair<std::uint64_t, std::uint64_t>>;

// Two points of three legs; leg k of point p is (10p + k, 1, 2, 3).
std::vector<double> momenta() {
    std::vector<double> v;
    for (int p = 0; p < 2; ++p)
        for (int k = 0; k < 3; ++k) v.insert(v.end(), {10.0 * p + k, 1.0, 2.0, 3.0});
    return v;
}

// A stride of 4 picks the first component of each leg, in point order and then leg order:
// momenta() gives 0, 1, 2, 10, 11, 12.
std::vector<double> energies(const std::vector<double>& flat) {
    std::vector<double> e;
    for (std::size_t i = 0; i < flat.size(); i += 4) e.push_back(flat[i]);
    return e;
}

// In a pair the first number is the leg that is written and the second the leg it is read from. If
// the swap read the half-written row, leg 1 would get leg 0's new energy and the result would
// start 1, 1, 2 instead of 1, 0, 2.
TEST(TopologyReplayMomenta, PairsReadTheBatch) {
    const auto values = momenta();
    const auto batch = engine::MomentumBatch::flat(values, 2, 3, std::nullopt).value();
    struct Case {
        const char* name;
        Pairs pairs;
        std::vector<double> energies;
    };
    for (const auto& c : std::vector<Case>{{"swap", {{0, 1}, {1, 0}}, {1, 0, 2, 11, 10, 12}},
                                           {"copy only", {{2, 0}}, {0, 1, 0, 10, 11, 10}},
                                           {"identity", {}, {0, 1, 2, 10, 11, 12}},
                                           {"cycle", {{0, 1}, {1, 2}, {2, 0}}, {1, 2, 0, 11, 12, 10}}}) {
        SCOPED_TRACE(c.name);
        std::vector<double> out;
        ASSERT_TRUE(replay_lc_topology_momenta(batch, 3, c.pairs, out));
        EXPECT_EQ(energies(out), c.energies);
        // Index 5 is the second component of leg 1 of point 0. It is 1.0 for every leg of the
        // batch, so it must hold whatever the pairs are.
        EXPECT_EQ(out[5], 1.0);
    }
}

TEST(TopologyReplayMomenta, CrossingComesFirst) {
    const auto values = momenta();
    // Read as leg, source leg and sign, the first entry makes leg 0 minus leg 1 and the other two
    // keep their legs. The crossed energies are -1, 1, 2 and -11, 11, 12.
    const std::vector<physics::InputCrossingEntry> crossing = {{0, 1, -1.0}, {1, 1, 1.0}, {2, 2, 1.0}};
    const auto batch = engine::MomentumBatch::flat(values, 2, 3, crossing).value();
    std::vector<double> out;
    ASSERT_TRUE(replay_lc_topology_momenta(batch, 3, Pairs{{2, 0}}, out));
    EXPECT_EQ(std::vector<double>(out.begin(), out.begin() + 4), (std::vector<double>{-1.0, -1.0, -2.0, -3.0}));
    // The pair copies the crossed leg 0 into leg 2, hence -1 and -11. Reading the raw batch would
    // have put 0 and 10 there.
    EXPECT_EQ(energies(out), (std::vector<double>{-1, 1, -1, -11, 11, -11}));
}

TEST(TopologyReplayMomenta, BadPairsAreRefused) {
    const auto values = momenta();
    const auto batch = engine::MomentumBatch::flat(values, 2, 3, std::nullopt).value();
    struct Case {
        const char* name;
        Pairs pairs;
        std::uint64_t legs;
        const char* error;
    };
    // Only a repeated first number is a duplicate; the "copy only" case above reads leg 0 twice
    // and is accepted. The last row has no pairs, so the leg count is checked even when there is
    // nothing to relabel.
    for (const auto& c :
         std::vector<Case>{{"duplicate label",
                            {{0, 1}, {0, 2}},
                            3,
                            "LC topology replay label permutation contains a duplicate representative label"},
                           {"label out of range",
                            {{3, 0}},
                            3,
                            "LC topology replay label permutation references an out-of-range external leg"},
                           {"leg out of range",
                            {{0, 3}},
                            3,
                            "LC topology replay label permutation references an out-of-range external leg"},
                           {"leg count", {}, 4, "LC topology replay input has 3 external legs, expected 4"}}) {
        SCOPED_TRACE(c.name);
        std::vector<double> out;
        const Status st = replay_lc_topology_momenta(batch, c.legs, c.pairs, out);
        ASSERT_FALSE(st);
        EXPECT_EQ(st.error().kind, CorvestaErrorKind::InvalidArgument);
        EXPECT_EQ(st.error().message, c.error);
    }
}

}  // namespace
}  // namespace corvesta::engine
