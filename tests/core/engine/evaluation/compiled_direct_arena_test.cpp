// The compiled Direct-Arena over the plane-arena forms of the golden
// manifests of the test-side generator, with native DirectApplications
// compiled here from the same C bodies as the row kernels: e+ e- → μ+ μ-
// equals e⁴(1 + cos²θ) and g g → g g (9/2) g⁴ (3 − tu/s² − su/t² − st/u²),
// both equal the dense reference road on the same manifest to 2 ulp, every
// tile and batch size gives the same bits, and the load refuses what it must
// before any kernel runs.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <limits>
#include <random>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <algorithm>
#include <set>
#include <tuple>

#include "core/evaluator/tarnex_plane_application.hpp"
#include "core/recurrence/color/color_contraction.hpp"

#include "core/engine/evaluation/compiled_direct_arena.hpp"
#include "core/engine/evaluation/compiled_lane.hpp"
#include "core/engine/evaluation/compiled_runtime.hpp"
#include "core/engine/runtime_load/compiled_execution_checks.hpp"
#include "core/evaluator/amplitude/color_replay_gather.hpp"
#include "tests/core/engine/evaluation/compiled_test_support.hpp"
#include "tests/support/jit/row_image.hpp"

#include <fmt/format.h>
#include "tests/support/refusal_table.hpp"

namespace corvesta::evaluation {
namespace {

// One generated process: the compiled kernel library as bytes and the execution manifest as text.
// An empty `kernels` is how a missing C compiler shows up, and the fixture's SetUp reads it that
// way. The manifest stays text so that a test can parse a copy of its own and edit it.
struct Process {
    std::string name;
    std::vector<std::uint8_t> kernels;
    std::string manifest_text;
};

// Builds a process on its first request and keeps it for the rest of the run, since compiling the
// kernels and running the generator are the slow part. The returned reference stays valid when
// other processes are added later, because a std::map does not move its nodes on insertion.
const Process& process(const std::string& name) {
    static std::map<std::string, Process> cache;
    auto it = cache.find(name);
    if (it == cache.end()) {
        // Both generator requests name the plane_arena form, so the functions named by the
        // manifest's leaves are the ones compiled into this library. The two must change together.
        Process p{name, compile_generated_kernels(name + "_plane", name + " kernels plane_arena"),
                  generator(name + " plane_arena")};
        it = cache.emplace(name, std::move(p)).first;
    }
    return it->second;
}

// Parses the cached text anew on each call, so the caller owns the manifest it gets and can edit
// or move it without affecting another test's copy.
manifest_records::ExecutionManifest manifest_of(const std::string& name) {
    auto m = manifest_records::read_execution_manifest_document(process(name).manifest_text);
    EXPECT_TRUE(m) << m.error().to_string();
    return std::move(*m);
}

// The library of `bytes` loaded once a process under `display_name`, as an
// artifact's loader keeps one library a path: the arena asks for the
// library of every leaf it binds, and a snapshot for each (a file written,
// mapped and removed) was most of these tests' time, some six thousand of
// them a run for a few distinct libraries. The kernels are pure functions
// of their planes, so no test sees another's use of the loaded copy.
Result<std::shared_ptr<evaluator::NativeEvaluatorLibrary>> loaded_once(const std::vector<std::uint8_t>& bytes,
                                                                       const std::string& display_name) {
    // The key is the display name, not the bytes: a second library under a name already in the map
    // would be answered with the first one. Different libraries therefore need different display
    // names, as `gg_gg.so` and `gg_gg_full_colour.so` have.
    static std::map<std::string, std::shared_ptr<evaluator::NativeEvaluatorLibrary>> loaded;
    if (auto found = loaded.find(display_name); found != loaded.end()) return found->second;
    auto library = evaluator::load_native_library_snapshot(bytes, display_name);
    // Only a successful load is remembered. A failed one is returned to the caller and tried again
    // at the next request.
    if (library) loaded.emplace(display_name, *library);
    return library;
}

// Gives a loader that knows one library, `kernels/{name}.so`, and answers another path with an
// artifact error. A manifest that names a wrong library thus fails the load instead of picking up
// some other kernel.
evaluator::NativeLibraryLoader libraries(const std::string& name) {
    return [name](std::string_view path) -> Result<std::shared_ptr<evaluator::NativeEvaluatorLibrary>> {
        if (path != "kernels/" + name + ".so")
            return std::unexpected(CorvestaError::artifact("unexpected library path"));
        // The display name also appears in refusal texts: the lane-width row of LoadRefusals
        // expects `ee_mumu.so` in its message, so changing it here breaks that row.
        return loaded_once(process(name).kernels, name + ".so");
    };
}

// The evaluator states the generator digests: "evaluator state of {f}\n".
evaluator::ApplicationPayloadLoader states(std::string tamper = {}) {
    // A non-empty `tamper` changes the payload of the leaves whose name ends in `_0`, so their
    // bytes no longer match the digest in the manifest. With the default empty string the text is
    // exactly the digested one.
    return [tamper](std::string_view path) -> Result<evaluator::ApplicationPayload> {
        // Cuts the six characters of `state/` and the four of `.bin`: `state/ee_mumu_photon_0.bin`
        // has 26 characters, so 26 - 10 = 16 remain from position 6, which is `ee_mumu_photon_0`.
        // A path shaped differently gives a wrong name and so a digest mismatch.
        std::string f(path.substr(6, path.size() - 10));  // state/{f}.bin
        std::string text = "evaluator state of " + f + "\n" + (f.ends_with("_0") ? tamper : "");
        return evaluator::ApplicationPayload{std::vector<std::uint8_t>(text.begin(), text.end()), std::string(path)};
    };
}

// Distance in units in the last place, taken from the bit patterns read as integers. Neighbouring
// doubles of one sign have neighbouring patterns, so 1.0 and the next larger double are 1 apart.
// The count has this meaning for two finite values of the same sign, which is how the comparisons
// use it.
std::uint64_t ulps(double a, double b) {
    const auto x = std::bit_cast<std::int64_t>(a), y = std::bit_cast<std::int64_t>(b);
    return x > y ? static_cast<std::uint64_t>(x - y) : static_cast<std::uint64_t>(y - x);
}

// Events with the scattering cosine each was made from: `cosines[k]` belongs to `events[k]`, so
// the two vectors must grow together. The cosine is what the closed formulas need, the event is
// what the evaluator needs.
struct Batch {
    std::vector<double> cosines;
    std::vector<Momenta> events;
};

// Makes `n` events at one energy from a seeded generator, with cosines between -reach and reach
// and a random azimuth. A call with the same arguments repeats the same batch, so two roads can be
// compared on identical input.
Batch batch(double sqrt_s, int n, std::uint64_t seed, double reach) {
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<double> u(-reach, reach), angle(0.0, 2.0 * M_PI);
    // Point 0 is fixed at cosine 0 and azimuth 0.3 whatever the seed. The gluon check against
    // 30.375 g⁴ relies on it, and because of it the random loop starts at 1 to give n points in
    // total.
    Batch b{{0.0}, {event(sqrt_s, 0.0, 0.3)}};
    for (int k = 1; k < n; ++k) {
        // The cosine is drawn before the azimuth, in a statement of its own, so the order of the
        // draws is fixed. Swapping them would change the events a seed gives.
        b.cosines.push_back(u(rng));
        b.events.push_back(event(sqrt_s, b.cosines.back(), angle(rng)));
    }
    return b;
}

// The e+ e- textbook value for the tests that do not go through cases(). It must keep the same
// coupling, 1/132.507, as the `ee` formula there. The energy does not enter, so a cosine is
// enough: at cosine 0 the value is e⁴, at ±1 it is 2e⁴.
double c_ee(double cos_theta) {
    const double e2 = 4.0 * M_PI / 132.507;
    return e2 * e2 * (1 + cos_theta * cos_theta);
}

// Shared precondition of the arena tests: both native kernel libraries must exist. The first test
// to run pays for compiling them, later ones find them in the cache of process().
class DirectArena : public ::testing::Test {
protected:
    void SetUp() override {
        // A skip in SetUp keeps the test body from running, so the bodies may load the libraries
        // without checking for a compiler again. The full-colour library is not covered here and
        // has its own check.
        if (process("ee_mumu").kernels.empty() || process("gg_gg").kernels.empty()) GTEST_SKIP() << "no C compiler";
    }
};

// One process at one energy with its closed formula. `reach` bounds the absolute value of the
// random cosines, so it has to keep them where the formula is finite.
struct Case {
    std::string name;
    double sqrt_s;
    std::function<double(double sqrt_s, double cos_theta)> expected;
    double reach;
};

// The couplings written here must equal the parameters behind the generated manifests, since the
// results are compared with these formulas to about 1e-12.
std::vector<Case> cases() {
    const double alpha = 1.0 / 132.507, e2 = 4.0 * M_PI * alpha;
    const double g = 1.2177, g4 = g * g * g * g;
    const auto ee = [e2](double, double c) { return e2 * e2 * (1 + c * c); };
    const auto gg = [g4](double sqrt_s, double c) {
        // Massless two-to-two kinematics, with s + t + u = 0. At cosine 0, t = u = -s/2, so the
        // terms subtracted from 3 are 1/4, -2 and -2, the bracket is 6.75 and the value is 4.5 ×
        // 6.75 = 30.375 times g⁴.
        const double s = sqrt_s * sqrt_s, t = -s * (1 - c) / 2, u = -s * (1 + c) / 2;
        return 4.5 * g4 * (3 - t * u / (s * s) - s * u / (t * t) - s * t / (u * u));
    };
    // The gluon formula divides by t² and u², which vanish at cosine 1 and -1, so its batches stop
    // at 0.95. The e+ e- formula is a polynomial in the cosine and can use the full range.
    return {{"ee_mumu", 91.2, ee, 1.0},
            {"ee_mumu", 1000.0, ee, 1.0},
            {"gg_gg", 91.2, gg, 0.95},
            {"gg_gg", 1000.0, gg, 0.95}};
}

// Two independent yardsticks for the arena: a closed formula, which catches an error both roads
// share, and the dense road on the same manifest and library, which catches one that lies in the
// arena alone.
TEST_F(DirectArena, TextbookValuesAndTheReferenceRoadToTwoUlp) {
    for (const Case& c : cases()) {
        SCOPED_TRACE(c.name + " at " + std::to_string(c.sqrt_s));
        // No tile size is given, so the load picks its own, which for these manifests is a single
        // point. The tile count checked further down depends on that.
        auto arena = load_compiled_direct_arena(manifest_of(c.name), libraries(c.name), states());
        ASSERT_TRUE(arena) << arena.error().message;
        auto dense = load_generic_dag_runtime(manifest_of(c.name), libraries(c.name), {.dense_reference_road = true});
        ASSERT_TRUE(dense) << dense.error().message;
        const Batch b = batch(c.sqrt_s, 1000, 2024, c.reach);
        const std::vector<double> momenta = flat(b.events);
        auto totals = evaluate_direct_arena_totals(*arena, momenta, b.events.size());
        ASSERT_TRUE(totals) << totals.error().message;
        auto reference = evaluate_dense_totals(*dense, momenta, b.events.size());
        ASSERT_TRUE(reference) << reference.error().message;
        // The two checks do different work. The formula allows 1e-12 for rounding in the wave
        // functions and kernels, while the dense road runs the same kernels on the same momenta
        // and so has to agree to two representable steps.
        for (std::size_t k = 0; k < b.events.size(); ++k) {
            const double want = c.expected(c.sqrt_s, b.cosines[k]);
            // e+ e-: absolute, as on the reference road (spinors near -z);
            // g g: relative.
            ASSERT_NEAR((*totals)[k], want, c.name == "ee_mumu" ? 1e-12 : 1e-12 * want) << "point " << k;
            ASSERT_LE(ulps((*totals)[k], (*reference)[k]), 2u) << "point " << k;
        }
        // Every per-root amplitude as well.
        const auto& planes = arena->reducer.amplitude_outputs;
        // The two lists share one order, all components of point 0, then those of point 1 and so
        // on, so they can be compared by index. Comparing amplitudes also finds phase errors and
        // errors that cancel in the squared sum.
        const auto& rows = dense->amplitude_evaluator->amplitude_outputs;
        ASSERT_EQ(planes.size(), rows.size());
        for (std::size_t k = 0; k < planes.size(); ++k) {
            ASSERT_LE(ulps(planes[k].real(), rows[k].real()), 2u) << "amplitude " << k;
            ASSERT_LE(ulps(planes[k].imag(), rows[k].imag()), 2u) << "amplitude " << k;
        }
        if (c.name == "gg_gg") {
            // Point 0 of each batch sits at cosine 0, where t = u = -s/2 and the formula reduces
            // to 30.375 g⁴ at both energies. This checks the value against a plain number,
            // independent of the lambda in cases().
            EXPECT_NEAR((*totals)[0], 30.375 * std::pow(1.2177, 4), 1e-12 * 30.375 * std::pow(1.2177, 4));
        }
        // The counters add up over the life of an arena. They can be compared with plain totals
        // here because this arena has run once since its load.
        EXPECT_EQ(arena->counters.points, 1000u);
        if (c.name == "ee_mumu") {
            // Liveness packs the 80 canonical components into 64 planes: at
            // the muon stage the 16 sources of legs 3 and 4, the 16 photon
            // components it reads and the 32 muon components it writes.
            EXPECT_EQ(arena->physical_plane_count, 64u);
        }
        EXPECT_EQ(arena->counters.point_evaluations, 1000u * arena->leaves.size());
        EXPECT_EQ(arena->counters.tiles, 1000u);  // one point per tile
    }
}

// The identity mapping routes every group onto its own physical group, the
// exchange of the two incoming gluons routes it, times 2i, onto a second
// copy; a diagonal contraction over the physical groups.
using LabelPermutation = std::vector<generic_plan::LcTopologyReplayLabelPermutationManifest>;

std::pair<generic_plan::GenericColorTopologyReplayAmplitudeManifest, generic_plan::GenericColorContractionManifest>
two_mapping_replay(std::span<const amplitude::CoherentAmplitudeGroup> groups,
                   const LabelPermutation& exchange = {{1, 2}, {2, 1}}) {
    // The group ids are signed in the manifest, so the loops run on a signed count instead of
    // mixing signed and unsigned arithmetic.
    const auto count = static_cast<std::int64_t>(groups.size());
    generic_plan::GenericColorTopologyReplayAmplitudeManifest replay;
    replay.contract_version = 1;
    // Twice as many physical groups as representative groups, one block for each mapping. With
    // three representative groups the identity fills physical groups 0 to 2 and the exchange 3 to
    // 5, so no target is written by two mappings.
    replay.physical_group_count = 2 * groups.size();
    generic_plan::GenericColorContractionManifest contraction;
    contraction.supported = true;
    contraction.group_count = 2 * groups.size();
    for (std::int64_t j = 0; j < 2 * count; ++j) {
        replay.physical_groups.push_back({j, {1, 1, 1, 1}, 0, {1}, 1.0});
        // Each physical group is contracted with itself alone, at weight 1. The total is then a
        // plain sum of squared magnitudes and the two mappings cannot interfere, which is what
        // makes the expected factor of five exact.
        contraction.entries.push_back({j, j, {1.0, 0.0}, std::nullopt, 1.0});
    }
    // Mapping 0 keeps its empty permutation and so stands for the identity. Only mapping 1 gets
    // labels to exchange.
    replay.mappings.resize(2);
    replay.mappings[1].label_permutation = exchange;
    for (std::int64_t i = 0; i < count; ++i) {
        replay.mappings[0].group_routes.push_back({groups[i].id, i, {1.0, 0.0}});
        // The factor 2i has squared magnitude 4, so a mapped copy adds four times its own square
        // and the sum becomes 1 + 4 = 5 plain totals. A factor of 1 would give 2 and would not
        // show whether the factor had been applied at all.
        replay.mappings[1].group_routes.push_back({groups[i].id, count + i, {0.0, 2.0}});
    }
    return {replay, contraction};
}

// A colour topology replay over the leading-colour g g > g g stage as its
// representative: the identity mapping routes every group onto its own
// physical group, the exchange of the two incoming gluons routes it, times
// 2i, onto a second copy. With a diagonal contraction the total is the
// plain total at the momenta plus four times the plain total at the
// exchanged momenta, which the process's symmetry makes equal: five times
// the textbook value. Tiles of one and of eight points agree.
TEST_F(DirectArena, ColourReplayRoutesEveryMappingOntoItsPhysicalGroups) {
    // Tile 1 brings the points one by one. Tile 8 splits the 37 points into four full tiles and
    // one of five, so a partly filled last tile goes through the gather as well.
    for (const std::uint32_t tile : {1u, 8u}) {
        SCOPED_TRACE(tile);
        auto arena = load_compiled_direct_arena(manifest_of("gg_gg"), libraries("gg_gg"), states(), tile);
        ASSERT_TRUE(arena) << arena.error().message;
        const Batch b = batch(1000.0, 37, 7, 0.9);
        const std::vector<double> momenta = flat(b.events);
        const std::uint64_t n = b.events.size();
        // The plain totals have to be taken before the gather is installed. Once the reducer holds
        // one, the plain evaluation refuses to run, as the end of this loop body checks.
        auto plain = evaluate_direct_arena_totals(*arena, momenta, n);
        ASSERT_TRUE(plain) << plain.error().message;

        const auto& groups = arena->reducer.coherent_groups;
        const auto [replay, contraction] = two_mapping_replay(groups);
        // Turns the manifest's routes into the gather the reducer executes, checked against the
        // groups this arena really has. It is installed by hand because the loaded manifest
        // carries no replay.
        auto gather = amplitude::validate_color_topology_replay_amplitude_routes(replay, contraction, groups);
        ASSERT_TRUE(gather) << gather.error().message;
        arena->reducer.amplitude_gather = std::move(*gather);

        // A view of the flat momenta as n points of 4 legs with four components each. It reads
        // from `momenta`, which therefore stays unchanged while the view is in use.
        auto batch_view = engine::MomentumBatch::flat(momenta, n, 4, std::nullopt);
        ASSERT_TRUE(batch_view);
        std::vector<double> scratch;
        arena->reducer.amplitude_outputs.clear();  // the plain run's
        const Status ran = run_direct_arena_color_replay(*arena, *batch_view, scratch);
        ASSERT_TRUE(ran) << ran.error().message;
        std::vector<double> totals(n);
        const Status reduced =
            amplitude::reduce_replayed_amplitude_groups(arena->reducer, n, totals, arena->inputs.normalization_factor);
        ASSERT_TRUE(reduced) << reduced.error().message;
        const double g = 1.2177, g4 = g * g * g * g;
        for (std::uint64_t p = 0; p < n; ++p) {
            // The squared energy is written out: the batch was made at 1000, so s is 1e6. Changing
            // the batch's energy means changing this number too.
            const double s = 1e6, c = b.cosines[p], t = -s * (1 - c) / 2, u = -s * (1 + c) / 2;
            const double textbook = 4.5 * g4 * (3 - t * u / (s * s) - s * u / (t * t) - s * t / (u * u));
            // Exchanging the incoming gluons swaps t and u, and the formula is symmetric in them.
            // The exchanged event therefore has the same plain total, and 1 + |2i|² = 5 applies
            // point by point.
            EXPECT_NEAR(totals[p], 5.0 * (*plain)[p], 1e-13 * 5.0 * (*plain)[p]);
            EXPECT_NEAR(totals[p], 5.0 * textbook, 1e-12 * 5.0 * textbook);
        }
        // Tiles went straight from the planes into the gather: no amplitude
        // of the batch was held.
        EXPECT_TRUE(arena->reducer.amplitude_outputs.empty());
        // The swapped mapping alone, read back from the gather, is the exchanged event.
        EXPECT_EQ(scratch.size(), momenta.size());
        // Leg 1 of point 0 fills scratch positions 0 to 3, leg 2 positions 4 to 7. After the
        // exchange leg 1 holds what the batch has for leg 2, so scratch[0] is momenta[4] and
        // scratch[3] is momenta[7]. The exchange is the last mapping run, so its momenta are what
        // remains in the scratch.
        EXPECT_EQ(scratch[0], momenta[4]);
        EXPECT_EQ(scratch[3], momenta[7]);

        // The plain reductions refuse representative amplitudes.
        auto refused = evaluate_direct_arena_totals(*arena, momenta, n);
        // The reducer still holds the gather from above. Its amplitudes are those of
        // representatives, and summing them as if they were the whole process would give a
        // plausible but wrong total, hence the refusal.
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().message, amplitude::kReplayedGroupsOnly);

        // An amplitude stage that replays without the evaluator set's proof is refused at load.
        auto unproven = manifest_of("gg_gg");
        // The amplitude stage gets its routes and contraction, but the compiled evaluator set gets
        // no replay record. Both roads must notice that the second half is absent. proven_replay()
        // below writes both halves.
        unproven.runtime_schema.amplitude_stage.color_topology_replay = replay;
        unproven.runtime_schema.amplitude_stage.color_contraction = contraction;
        auto loaded = load_compiled_direct_arena(unproven, libraries("gg_gg"), states(), tile);
        ASSERT_FALSE(loaded);
        EXPECT_EQ(loaded.error().kind, CorvestaErrorKind::Artifact);
        EXPECT_EQ(loaded.error().message, "amplitude color replay is present without its proof certificate");
        auto dense = load_generic_dag_runtime(std::move(unproven), libraries("gg_gg"), {.dense_reference_road = true});
        ASSERT_FALSE(dense);
        EXPECT_EQ(dense.error().kind, CorvestaErrorKind::Artifact);
        EXPECT_EQ(dense.error().message, "amplitude color replay is present without its proof certificate");
    }
}

// One tile of amplitude planes into the gather: the first tile of a mapping
// marks its targets, a later one must find them marked; planes of another
// width and rows beyond the gather are refused before anything is written.
TEST_F(DirectArena, ColourReplayTilesArriveInOrderAndFitTheirGather) {
    // The tile size 8 of the load plays no part in the checks themselves: the tiles are built by
    // hand from arrays of this test, and the arena serves for its reducer and groups.
    auto arena = load_compiled_direct_arena(manifest_of("gg_gg"), libraries("gg_gg"), states(), 8);
    ASSERT_TRUE(arena) << arena.error().message;
    amplitude::AmplitudeEvaluator& e = arena->reducer;
    const auto [replay, contraction] = two_mapping_replay(e.coherent_groups);
    auto gather = amplitude::validate_color_topology_replay_amplitude_routes(replay, contraction, e.coherent_groups);
    ASSERT_TRUE(gather) << gather.error().message;
    e.amplitude_gather = std::move(*gather);
    const std::uint64_t w = e.component_count, pitch = 8;
    std::vector<double> real(w * pitch), imaginary(w * pitch);
    // Each real entry has a value of its own, so a gather that read a neighbouring plane or point
    // would give a different sum. The imaginary parts are one constant, which keeps the expected
    // sum easy to form.
    for (std::size_t k = 0; k < real.size(); ++k) real[k] = 0.5 + static_cast<double>(k), imaginary[k] = -1.0;
    // Room for twelve points, which takes two tiles of pitch 8: a full one and one with four
    // active points starting at row 8.
    ASSERT_TRUE(amplitude::require_replay_amplitude_gather(e, 12));
    const auto tile = [&](std::uint64_t active, std::uint64_t first) {
        return amplitude::DirectReplayTile{real, imaginary, pitch, active, first};
    };
    // Hands one tile to the gather for mapping `m` and turns the outcome into text, so that
    // accepted and refused tiles can be checked in the same way.
    const auto message = [&](const amplitude::DirectReplayTile& t, std::uint64_t m) {
        const Status s = amplitude::replay_direct_amplitude_tile(e, t, m);
        return s ? std::string("ok") : s.error().message;
    };
    // This is the second tile of mapping 1, offered before its first. The rows 8 to 11 fit the
    // gather, so it is the order alone that is refused.
    EXPECT_EQ(message(tile(4, 8), 1), "color topology replay direct tiles arrived out of order");
    EXPECT_EQ(message(amplitude::DirectReplayTile{std::span(real).first((w - 1) * pitch),
                                                  std::span(imaginary).first((w - 1) * pitch), pitch, 4, 0},
                      0),
              "color topology replay direct amplitude width is inconsistent");
    // Eight points from row 5 would end at row 13, one past the twelve prepared.
    EXPECT_EQ(message(tile(8, 5), 0), "color topology replay target row range exceeds its physical scratch");
    // The gather has mappings 0 and 1, so 2 is the first index that does not exist.
    EXPECT_EQ(message(tile(8, 0), 2), "color topology replay requested an unknown external-label mapping");
    // These tiles run after the refused ones and on the same gather. If a refusal had already
    // marked a target, the first tile of a mapping would now fail as a repeated write.
    for (std::uint64_t m = 0; m < 2; ++m) {
        EXPECT_EQ(message(tile(8, 0), m), "ok");
        EXPECT_EQ(message(tile(4, 8), m), "ok");
    }
    // Row 9 of physical group g is the second tile's point 1: the source
    // group's members summed from the planes, times the route's factor.
    const auto& g = *e.amplitude_gather;
    // A route ties a representative group, its `source`, to a physical group, its `target`.
    // Mapping 1 is taken because its factor 2i shows in the result, while the identity's factor of
    // 1 would not.
    const auto& route = g.mappings[1].routes.front();
    amplitude::Complex sum(0.0, 0.0);
    for (std::uint64_t c : e.coherent_groups[route.source].members)
        sum += amplitude::Complex(real[c * pitch + 1], -1.0);
    // The gathered amplitudes are stored point by point: the row times the number of physical
    // groups, plus the target. Row 9 is 8 + 1, point 1 of the tile that starts at 8, which is why
    // the sum above reads offset 1 in each plane.
    EXPECT_EQ(g.gathered[9 * g.physical_group_count + route.target], sum * route.factor);
    // Mapping 0 has already delivered its tiles. A tile starting at row 0 begins the mapping anew,
    // and its targets are marked by then.
    EXPECT_EQ(message(tile(8, 0), 0), "color topology replay attempted to materialize a physical group twice");
    // A batch without points: each mapping marks its groups and writes no row.
    ASSERT_TRUE(amplitude::require_replay_amplitude_gather(e, 0));
    for (std::uint64_t m = 0; m < 2; ++m) EXPECT_EQ(message(tile(0, 0), m), "ok");
    std::vector<double> none;
    EXPECT_TRUE(amplitude::reduce_replayed_amplitude_groups(e, 0, none, 1.0));
}

// An enabled two-sector LC replay of the gluon manifest: sector 0 computed,
// sector 3 replayed from it through `exchange`.
generic_plan::LcTopologyReplayManifest two_sector_lc_replay(
    std::vector<generic_plan::LcTopologyReplayLabelPermutationManifest> exchange) {
    generic_plan::LcTopologyReplaySectorPermutationManifest identity, replayed;
    // Sector 0 is the one computed, so it keeps an empty permutation and the factor 1. Sector 3
    // gets the caller's label exchange, and whether that exchange is admissible is what the loads
    // decide.
    identity.sector_id = 0;
    identity.factor = std::vector<double>{1.0, 0.0};
    replayed.sector_id = 3;
    replayed.factor = std::vector<double>{1.0, 0.0};
    replayed.label_permutation = std::move(exchange);
    generic_plan::LcTopologyReplayGroupManifest group;
    group.active_sector_ids = {0, 3};
    group.proof = generic_plan::LcTopologyReplayProofManifest{"proven", "orbit-search", std::string(64, 'a')};
    group.sector_permutations = {identity, replayed};
    generic_plan::LcTopologyReplayManifest lc;
    lc.enabled = true;
    lc.mode = "external-label-permutation";
    lc.contract_version = 2;
    // The sector lists have to fit together: of the six sectors, 0 and 3 form the replay group,
    // the other four are residual, and those to be computed are sector 0 plus the residual four.
    // Sector 3 is absent from that list because it comes from the replay.
    lc.physical_sector_count = 6;
    lc.replayed_sector_count = 2;
    lc.residual_sector_ids = {1, 2, 4, 5};
    lc.materialized_sector_ids = {0, 1, 2, 4, 5};
    lc.groups = {group};
    return lc;
}

// An LC topology replay whose mapping exchanges an incoming and an outgoing
// gluon: both roads refuse it at load, naming the lane and the replay.
TEST_F(DirectArena, LcReplayMappingsAcrossLegRolesAreRefusedOnBothRoads) {
    // Legs 1 and 2 are incoming, 3 and 4 outgoing, so exchanging 2 and 3 crosses the sides. The
    // record is otherwise consistent, so the refusal can only come from the leg roles.
    auto m = manifest_of("gg_gg");
    m.compiled.lc_topology_replay = two_sector_lc_replay({{2, 3}, {3, 2}});
    const char* refusal =
        "compiled LC topology replay mapping 1 moves external leg 3 between incoming and outgoing legs (onto leg 2)";
    // The arena gets the manifest by value and leaves `m` intact for the dense road, which takes
    // it by move as its last user.
    auto arena = load_compiled_direct_arena(m, libraries("gg_gg"), states());
    ASSERT_FALSE(arena);
    EXPECT_EQ(arena.error().kind, CorvestaErrorKind::Artifact);
    EXPECT_EQ(arena.error().message, refusal);
    auto dense = load_generic_dag_runtime(std::move(m), libraries("gg_gg"), {.dense_reference_road = true});
    ASSERT_FALSE(dense);
    EXPECT_EQ(dense.error().kind, CorvestaErrorKind::Artifact);
    EXPECT_EQ(dense.error().message, refusal);
}

// The evaluator set's proof of a two-mapping replay (the identity, then
// `exchange`) over a full-colour artifact, with the amplitude stage's gather
// of the same mappings: what a generator writes for a proven replay.
manifest_records::ExecutionManifest proven_replay(manifest_records::ExecutionManifest m,
                                                  std::span<const amplitude::CoherentAmplitudeGroup> groups,
                                                  const LabelPermutation& exchange) {
    // The routes and the proof have to describe the same mappings, so both are built from the one
    // `exchange` argument. Changing the permutation in one place alone would leave the amplitude
    // stage and the evaluator set in disagreement.
    const auto [replay, contraction] = two_mapping_replay(groups, exchange);
    m.runtime_schema.amplitude_stage.color_topology_replay = replay;
    m.runtime_schema.amplitude_stage.color_contraction = contraction;
    // The accuracy is stated twice, for the manifest and in the proof, and both say full colour
    // here.
    m.color_accuracy = "full";
    generic_plan::LcTopologyReplaySectorPermutationManifest identity, exchanged;
    identity.sector_id = 0;
    identity.factor = std::vector<double>{1.0, 0.0};
    exchanged.sector_id = 1;
    exchanged.factor = std::vector<double>{1.0, 0.0};
    exchanged.label_permutation = exchange;
    generic_plan::LcTopologyReplayGroupManifest group;
    group.active_sector_ids = {0, 1};
    group.proof = generic_plan::LcTopologyReplayProofManifest{"proven", "orbit-search", std::string(64, 'a')};
    // The exchange is listed ahead of the identity on purpose of coverage: the sector ids, not the
    // list positions, tie the entries to the mappings. The loads accept this order, and a refusal
    // still calls the exchange mapping 1.
    group.sector_permutations = {exchanged, identity};
    generic_plan::ColorTopologyReplayManifest proof;
    proof.enabled = true;
    proof.mode = "external-label-permutation";
    proof.contract_version = 3;
    proof.color_accuracy = "full";
    proof.physical_sector_count = 2;
    proof.replayed_sector_count = 2;
    // Sector 0 is the only one computed. Sector 1 is obtained from it by replay, so it counts as
    // physical and replayed but not as materialized.
    proof.materialized_sector_ids = {0};
    proof.groups = {group};
    m.compiled.color_topology_replay = proof;
    return m;
}

// Replay mappings relabel momenta by leg position, and the arena fills each
// position with its own crossing: a proven replay that keeps every momentum
// on its side loads and gives the exchanged value (the incoming gluons
// swapped: five times the plain total; the outgoing ones: the same by the
// process's symmetry), one that moves an incoming momentum onto an outgoing
// leg is refused at load rather than evaluated at an uncrossed momentum.
TEST_F(DirectArena, ColourReplayMappingsKeepEveryLegOnItsSide) {
    // An unmodified arena supplies two things: the plain totals the replays are measured against,
    // and the coherent groups from which the replay manifests are written.
    auto plain_arena = load_compiled_direct_arena(manifest_of("gg_gg"), libraries("gg_gg"), states());
    ASSERT_TRUE(plain_arena) << plain_arena.error().message;
    const auto groups = plain_arena->reducer.coherent_groups;
    const Batch b = batch(1000.0, 9, 11, 0.9);
    const std::vector<double> momenta = flat(b.events);
    const std::uint64_t n = b.events.size();
    auto plain = evaluate_direct_arena_totals(*plain_arena, momenta, n);
    ASSERT_TRUE(plain) << plain.error().message;
    auto view = engine::MomentumBatch::flat(momenta, n, 4, std::nullopt);
    ASSERT_TRUE(view);

    // A null `refusal` marks a mapping that has to load. A pair {a, b} puts leg b onto position a,
    // so the cycle {2,3}, {3,4}, {4,2} is stopped at its first pair, leg 3 onto leg 2, and the
    // message names exactly these legs.
    const struct {
        const char* name;
        LabelPermutation exchange;
        const char* refusal;
    } rows[] = {
        {"incoming pair", {{1, 2}, {2, 1}}, nullptr},
        {"outgoing pair", {{3, 4}, {4, 3}}, nullptr},
        {"incoming onto outgoing",
         {{1, 3}, {3, 1}},
         "compiled color topology replay mapping 1 moves external leg 3 between incoming and outgoing legs (onto leg 1)"},
        {"a cycle through both sides",
         {{2, 3}, {3, 4}, {4, 2}},
         "compiled color topology replay mapping 1 moves external leg 3 between incoming and outgoing legs (onto leg 2)"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Here the replay comes in through the manifest, so the load itself builds and installs
        // the gather. No routes are validated by hand as in the earlier replay tests.
        auto arena = load_compiled_direct_arena(proven_replay(manifest_of("gg_gg"), groups, row.exchange),
                                                libraries("gg_gg"), states());
        // The dense reference road loads and refuses exactly what the arena does.
        auto dense = load_generic_dag_runtime(proven_replay(manifest_of("gg_gg"), groups, row.exchange),
                                              libraries("gg_gg"), {.dense_reference_road = true});
        if (row.refusal != nullptr) {
            ASSERT_FALSE(arena);
            EXPECT_EQ(arena.error().kind, CorvestaErrorKind::Artifact);
            EXPECT_EQ(arena.error().message, row.refusal);
            ASSERT_FALSE(dense);
            EXPECT_EQ(dense.error().kind, CorvestaErrorKind::Artifact);
            EXPECT_EQ(dense.error().message, row.refusal);
            // A refused row has no runtime to evaluate. The values below concern the two mappings
            // that keep the incoming and outgoing legs apart.
            continue;
        }
        ASSERT_TRUE(dense) << dense.error().message;
        std::vector<double> on_dense(n);
        // On the dense road one call runs the mappings, gathers and reduces, normalization
        // included. On the arena the run and the reduction are two steps, which is why the factor
        // is passed separately further down.
        const Status dense_ran = evaluate_color_topology_replay(*dense, *view, on_dense);
        ASSERT_TRUE(dense_ran) << dense_ran.error().message;
        for (std::uint64_t p = 0; p < n; ++p)
            EXPECT_NEAR(on_dense[p], 5.0 * (*plain)[p], 1e-13 * 5.0 * (*plain)[p]) << "point " << p;
        ASSERT_TRUE(arena) << arena.error().message;
        std::vector<double> scratch;
        const Status ran = run_direct_arena_color_replay(*arena, *view, scratch);
        ASSERT_TRUE(ran) << ran.error().message;
        std::vector<double> totals(n);
        const Status reduced =
            amplitude::reduce_replayed_amplitude_groups(arena->reducer, n, totals, arena->inputs.normalization_factor);
        ASSERT_TRUE(reduced) << reduced.error().message;
        for (std::uint64_t p = 0; p < n; ++p)
            EXPECT_NEAR(totals[p], 5.0 * (*plain)[p], 1e-13 * 5.0 * (*plain)[p]) << "point " << p;
    }
}

// The same replay on the dense reference road gives the arena's values (to
// the 2 ulp the two roads' amplitudes agree to), puts its momentum scratch
// back on every exit, and refuses what it must.
TEST_F(DirectArena, TheDenseRoadReplaysLikeTheArena) {
    // Tile 8 on the arena against the dense road, which has no tiles, so the comparison also shows
    // that cutting the 21 points into 8 + 8 + 5 leaves the values in place.
    auto arena = load_compiled_direct_arena(manifest_of("gg_gg"), libraries("gg_gg"), states(), 8);
    ASSERT_TRUE(arena) << arena.error().message;
    auto dense = load_generic_dag_runtime(manifest_of("gg_gg"), libraries("gg_gg"), {.dense_reference_road = true});
    ASSERT_TRUE(dense) << dense.error().message;
    const Batch b = batch(1000.0, 21, 11, 0.9);
    const std::vector<double> momenta = flat(b.events);
    const std::uint64_t n = b.events.size();
    // The dense totals are taken before the gather is installed, as on the arena: they are the
    // plain reference for the factor of five.
    auto plain = evaluate_dense_totals(*dense, momenta, n);
    ASSERT_TRUE(plain) << plain.error().message;
    const auto [replay, contraction] = two_mapping_replay(dense->amplitude_evaluator->coherent_groups);
    // Both reducers get a gather made from the same replay and contraction, each checked against
    // its own groups. Validating twice keeps the two runtimes from sharing the state a gather
    // collects during a run.
    for (amplitude::AmplitudeEvaluator* e : {&arena->reducer, &*dense->amplitude_evaluator}) {
        auto gather =
            amplitude::validate_color_topology_replay_amplitude_routes(replay, contraction, e->coherent_groups);
        ASSERT_TRUE(gather) << gather.error().message;
        e->amplitude_gather = std::move(*gather);
    }
    auto view = engine::MomentumBatch::flat(momenta, n, 4, std::nullopt);
    ASSERT_TRUE(view);
    std::vector<double> scratch, on_arena(n), on_dense(n);
    ASSERT_TRUE(run_direct_arena_color_replay(*arena, *view, scratch));
    ASSERT_TRUE(
        amplitude::reduce_replayed_amplitude_groups(arena->reducer, n, on_arena, arena->inputs.normalization_factor));
    const Status replayed = evaluate_color_topology_replay(*dense, *view, on_dense);
    ASSERT_TRUE(replayed) << replayed.error().message;
    for (std::uint64_t p = 0; p < n; ++p) {
        EXPECT_LE(ulps(on_dense[p], on_arena[p]), 2u) << p;
        EXPECT_NEAR(on_dense[p], 5.0 * (*plain)[p], 1e-13 * 5.0 * (*plain)[p]) << p;
    }
    // The exchanged momenta went through the runtime's scratch and stayed there.
    ASSERT_EQ(dense->replay_momentum_scratch.size(), momenta.size());
    // As on the arena, leg 1 of point 0 holds the batch's leg 2 after the exchange, so its first
    // component is momenta[4].
    EXPECT_EQ(dense->replay_momentum_scratch[0], momenta[4]);

    // One value short of the batch. The shape is checked before evaluation, so the caller gets an
    // error and not a partly filled output.
    std::vector<double> short_output(n - 1);
    EXPECT_EQ(evaluate_color_topology_replay(*dense, *view, short_output).error().message,
              "color topology replay output shape is inconsistent");
    // The resolved form has to name helicities and colours, which come from the physics metadata.
    // This runtime was loaded without any, while the plain replay above needs none.
    auto resolved = evaluate_color_topology_replay_resolved(*dense, *view, nullptr, std::nullopt, std::nullopt);
    ASSERT_FALSE(resolved);
    EXPECT_EQ(resolved.error().kind, CorvestaErrorKind::Artifact);
    EXPECT_EQ(resolved.error().message, "color topology replay requires resolved physics metadata");
    // A second mapping that names a group the first one wrote fails there,
    // and the scratch still comes back to the runtime.
    auto& routes = dense->amplitude_evaluator->amplitude_gather->mappings[1].routes;
    // Points the first route of mapping 1 at a group that mapping 0 fills. The routes were
    // validated before this edit, so the clash shows only during the run, when the second mapping
    // reaches a target that is already marked.
    routes[0].target = dense->amplitude_evaluator->amplitude_gather->mappings[0].routes[0].target;
    // Emptied so that the size checked after the failing run proves something. The buffer can have
    // its full size again only if the error path also returned it to the runtime.
    dense->replay_momentum_scratch.clear();
    const Status twice = evaluate_color_topology_replay(*dense, *view, on_dense);
    ASSERT_FALSE(twice);
    EXPECT_EQ(twice.error().message, "color topology replay attempted to materialize a physical group twice");
    EXPECT_EQ(dense->replay_momentum_scratch.size(), momenta.size());
    // This comes last because it destroys the evaluator, and with it the gather that `routes`
    // refers into.
    dense->amplitude_evaluator.reset();
    EXPECT_EQ(evaluate_color_topology_replay(*dense, *view, on_dense).error().message,
              "color topology replay has no executable amplitude stage");
}

// A resolved route of the compiled lane on a runtime without resolved
// physics gives the one text and kind every lane gives for it (Artifact),
// through the lane loaded from a complete artifact of the generator.
TEST_F(DirectArena, ResolvedRoutesWithoutPhysicsGiveTheSharedArtifactError) {
    namespace fs = std::filesystem;
    // The directory can be redirected through the environment and falls back to /tmp. Its name is
    // fixed, so what an earlier run left there is removed before the generator writes.
    const char* tmp = std::getenv("CORVESTA_TEST_TMP");
    const fs::path directory = fs::path(tmp != nullptr ? tmp : "/tmp") / "compiled_lane_without_physics";
    fs::remove_all(directory);
    // The generator writes the artifact and answers with its root path. The line end has to be
    // stripped, since it would otherwise become part of the path that is opened.
    std::string root = test_support::generator("artifact " + directory.string());
    while (!root.empty() && (root.back() == '\n' || root.back() == '\r')) root.pop_back();
    ASSERT_FALSE(root.empty()) << "the generator wrote no artifact";
    auto opened = artifact::open_process_artifact(root, std::nullopt);
    ASSERT_TRUE(opened) << opened.error().message;
    const artifact::ArtifactManifest& outer = opened->artifact.manifest;
    ASSERT_EQ(outer.processes.size(), 1u);
    // The empty ProcessPhysics is the point of the setup: the lane loads completely, with the same
    // manifest checks an ordinary load makes, but has no resolved physics to answer a selection
    // from.
    auto lane = load_compiled_lane(
        opened->artifact, outer.processes.front(), outer.runtime.evaluator_manifest_path, physics::ProcessPhysics{},
        [&](const manifest_records::ExecutionManifest& m, const fs::path& process_directory) {
            return runtime_load::check_compiled_execution_manifest(opened->artifact, outer.processes.front(), m,
                                                                   process_directory);
        });
    ASSERT_TRUE(lane) << lane.error().message;
    ASSERT_EQ(lane->root.resolved_physics(), nullptr);  // attached only by the runtime assembly
    const std::vector<double> momenta = flat(std::vector<Momenta>{event(91.2, 0.3, 0.2)});
    auto view = engine::MomentumBatch::flat(momenta, 1, 4, std::nullopt);
    ASSERT_TRUE(view);
    // The text is written out in full because the lanes share it. A change of wording in one lane
    // would show here as a difference.
    const std::string missing =
        "schema-v3 artifact is missing resolved physics metadata; regenerate it with pyVoranTel 0.1.0 or newer";
    // The two null pointers mean no helicity and no colour selection. The resolved form fails even
    // so, since its result has to be labelled with both.
    auto resolved = lane->entry_points->evaluate_resolved(lane->root, *view, {nullptr, nullptr});
    ASSERT_FALSE(resolved);
    EXPECT_EQ(resolved.error().kind, CorvestaErrorKind::Artifact);
    EXPECT_EQ(resolved.error().message, missing);
    const engine::IdSet helicities = {"hpppp"};
    std::vector<double> out(1);
    // The plain total with one helicity chosen. Translating the name `hpppp` into components needs
    // the physics metadata, so it fails with the same kind and text as the resolved form.
    const Status selected = lane->entry_points->evaluate(lane->root, *view, {&helicities, nullptr}, out);
    ASSERT_FALSE(selected);
    EXPECT_EQ(selected.error().kind, CorvestaErrorKind::Artifact);
    EXPECT_EQ(selected.error().message, missing);
    // The plain road needs no physics.
    EXPECT_TRUE(lane->entry_points->evaluate(lane->root, *view, {nullptr, nullptr}, out));
}

// How a batch is cut into tiles is a matter of speed and must not show in the results. Points are
// independent of each other, so exact equality is demanded and no tolerance is given.
TEST_F(DirectArena, TileAndBatchSizesGiveTheSameBits) {
    const Batch b = batch(500.0, 1000, 7, 1.0);
    const std::vector<double> momenta = flat(b.events);
    // The reference is the default single-point load on the whole batch. Each shorter batch below
    // is a prefix of it, so point k can be compared by index.
    auto single = load_compiled_direct_arena(manifest_of("ee_mumu"), libraries("ee_mumu"), states());
    ASSERT_TRUE(single) << single.error().message;
    auto whole = evaluate_direct_arena_totals(*single, momenta, b.events.size());
    ASSERT_TRUE(whole);
    // 5 is no power of two, and 64 is wider than four of the five batches, so odd pitches and
    // mostly empty tiles are covered.
    for (std::uint32_t tile : {1u, 5u, 8u, 64u}) {
        auto arena = load_compiled_direct_arena(manifest_of("ee_mumu"), libraries("ee_mumu"), states(), tile);
        ASSERT_TRUE(arena) << arena.error().message;
        // 7, 8 and 9 lie just below, at and just above a tile of 8: nine points give a full tile
        // and one with a single point. The same arena runs all sizes in turn, so values left over
        // from a longer tile would show too.
        for (std::uint64_t n : {1u, 7u, 8u, 9u, 1000u}) {
            SCOPED_TRACE(fmt::format("tile {} batch {}", tile, n));
            // Sixteen doubles a point, four legs of four components, so the first n points are the
            // first 16 n values.
            auto totals = evaluate_direct_arena_totals(*arena, std::span(momenta).subspan(0, n * 16), n);
            ASSERT_TRUE(totals) << totals.error().message;
            for (std::uint64_t k = 0; k < n; ++k) ASSERT_EQ((*totals)[k], (*whole)[k]) << k;
        }
    }
}

// The e+ e- amplitude stage as JIT plane applications of the root listing
// (the photon and muon stages stay native): the JIT leaves read the same
// planes as the native ones and give their values to 1e-13, at every tile.
struct JitRoots {
    // A manifest whose root leaves are JIT plane applications and the one image they all run. The
    // roots share a listing and differ in the planes they are bound to, so a single image serves
    // them.
    manifest_records::ExecutionManifest manifest;
    std::vector<std::uint8_t> image;
};

// The manifest declares level 2, so the default gives a pair that loads. Another level compiles
// the image differently while the manifest stays as it is, which is how the refusal table gets a
// mismatched image.
JitRoots jit_roots(std::uint8_t level = 2) {
    auto m = manifest_records::read_execution_manifest_document(generator("ee_mumu jit_roots plane_arena"));
    EXPECT_TRUE(m) << m.error().to_string();
    std::string listing = generator("root_listing");
    while (!listing.empty() && listing.back() == '\n') listing.pop_back();
    // A root reads 8 complex inputs and writes 1. The final false leaves the image uncompressed,
    // which is also what the manifest declares.
    auto image = evaluator::translate_symbolica_plane_application(listing, 8, 1, level, false);
    EXPECT_TRUE(image) << image.error().message;
    return {std::move(*m), std::move(*image)};
}

// The plane images under "planes/", the evaluator states elsewhere.
evaluator::ApplicationPayloadLoader images(std::vector<std::uint8_t> image) {
    return [image, state = states()](std::string_view path) -> Result<evaluator::ApplicationPayload> {
        // Answers a path under `planes/` with the same image, whichever root asks. Other paths go
        // to states(), since the photon and muon leaves are native and still have their evaluator
        // state checked.
        if (path.starts_with("planes/")) return evaluator::ApplicationPayload{image, std::string(path)};
        return state(path);
    };
}

TEST_F(DirectArena, JitPlaneLeavesGiveTheNativeLeavesValues) {
    const JitRoots jit = jit_roots();
    const Batch b = batch(91.2, 1000, 11, 1.0);
    const std::vector<double> momenta = flat(b.events);
    // The native arena runs in its default single-point mode, the JIT ones at pitches 1, 7 and 64,
    // so the comparison covers both the kind of leaf and the layout of the planes.
    auto native = load_compiled_direct_arena(manifest_of("ee_mumu"), libraries("ee_mumu"), states());
    ASSERT_TRUE(native) << native.error().message;
    auto want = evaluate_direct_arena_totals(*native, momenta, b.events.size());
    ASSERT_TRUE(want) << want.error().message;
    for (const std::uint32_t tile : {1u, 7u, 64u}) {
        SCOPED_TRACE(tile);
        auto arena = load_compiled_direct_arena(jit.manifest, libraries("ee_mumu"), images(jit.image), tile);
        ASSERT_TRUE(arena) << arena.error().message;
        const auto jit_leaves = std::count_if(arena->leaves.begin(), arena->leaves.end(),
                                              [](const auto& leaf) { return leaf.plane_application != nullptr; });
        // The sixteen roots. Without this count the test would still pass if the load had quietly
        // bound native leaves, since the values would agree.
        EXPECT_EQ(jit_leaves, 16);
        auto totals = evaluate_direct_arena_totals(*arena, momenta, b.events.size());
        ASSERT_TRUE(totals) << totals.error().message;
        for (std::size_t k = 0; k < b.events.size(); ++k) {
            // The bound is relative, 1e-13 of the total, and not the 2 ulp used between native
            // roads: here different machine code computes the roots.
            ASSERT_NEAR((*totals)[k], (*want)[k], 1e-13 * (*want)[k]) << "point " << k;
            ASSERT_NEAR((*totals)[k], c_ee(b.cosines[k]), 1e-12) << "point " << k;
        }
        const auto& planes = arena->reducer.amplitude_outputs;
        const auto& reference = native->reducer.amplitude_outputs;
        ASSERT_EQ(planes.size(), reference.size());
        // The tolerance is relative for amplitudes above 1 in magnitude and absolute below. Many
        // amplitudes are close to zero, where a purely relative bound would ask for agreement in
        // rounding noise.
        for (std::size_t k = 0; k < planes.size(); ++k)
            ASSERT_LE(std::abs(planes[k] - reference[k]), 1e-13 * std::max(1.0, std::abs(reference[k]))) << k;
        // The roots read no model parameter: nothing is broadcast.
        EXPECT_EQ(arena->counters.scalar_broadcast_bytes, 0u);
        EXPECT_EQ(arena->counters.forbidden, (std::array<std::uint64_t, 5>{}));
    }
}

// The JIT forms of e+ e- (roots only, then every leaf) on the arena equal
// the dense reference road run on the very same manifest, whose JIT leaves
// are row images of the same listings: totals and every per-root amplitude
// to 1e-13, at single-point and multi-point tiles.
TEST_F(DirectArena, JitPlaneLeavesEqualTheReferenceRoadOnTheSameManifest) {
    using Kernel = std::tuple<std::string, std::uint64_t, std::uint64_t>;
    // Each kernel with its number of complex inputs and outputs. The translator needs both counts
    // for a plane image, the row image is built from the inputs alone.
    const std::vector<Kernel> kernels = {{"photon", 17, 4}, {"muon", 17, 4}, {"root", 8, 1}};
    std::map<std::string, std::pair<std::vector<std::uint8_t>, std::vector<std::uint8_t>>> images;  // plane, row
    for (const auto& [kind, inputs, outputs] : kernels) {
        std::string listing = generator(kind + "_listing");
        while (!listing.empty() && listing.back() == '\n') listing.pop_back();
        auto plane = evaluator::translate_symbolica_plane_application(listing, inputs, outputs, 2, false);
        ASSERT_TRUE(plane) << kind << ": " << plane.error().message;
        // Both images come from the same listing, so a difference between the roads is due to how
        // a leaf is run and not to what it computes.
        images[kind] = {std::move(*plane), test_support::jit_row_image(listing, inputs)};
        ASSERT_FALSE(images[kind].second.empty()) << kind;
    }
    // Plane images under "planes/", row images under "kernels/", both named
    // after their function; evaluator states elsewhere.
    const evaluator::ApplicationPayloadLoader payloads =
        [&images, state = states()](std::string_view path) -> Result<evaluator::ApplicationPayload> {
        // A plane image is asked for under `planes/`, a row image by its ending `.tarnex`, and
        // what is neither goes to states(). The plane test comes first in the choice, so it
        // decides which half of the pair is handed out.
        const bool plane = path.starts_with("planes/"), row = path.ends_with(".tarnex");
        if (!plane && !row) return state(path);
        // The kernel is found by its name between underscores: `planes/ee_mumu_root_0.tnx`
        // contains `_root_`. The process name does not interfere, as `_mumu_` is none of the three
        // kinds.
        for (const auto& [kind, pair] : images)
            if (path.find("_" + kind + "_") != std::string_view::npos)
                return evaluator::ApplicationPayload{plane ? pair.first : pair.second, std::string(path)};
        return std::unexpected(CorvestaError::artifact("unexpected payload"));
    };
    const Batch b = batch(91.2, 200, 17, 1.0);
    const std::vector<double> momenta = flat(b.events);
    // The first variant has JIT roots over native stages, the second has JIT leaves throughout, so
    // it also exercises the kernels that read the coupling.
    for (const std::string variant : {"jit_roots", "jit_stages"}) {
        const std::string text = generator("ee_mumu " + variant + " plane_arena");
        auto dense_manifest = manifest_records::read_execution_manifest_document(text);
        ASSERT_TRUE(dense_manifest) << dense_manifest.error().to_string();
        auto dense = load_generic_dag_runtime(std::move(*dense_manifest), libraries("ee_mumu"),
                                              {.dense_reference_road = true}, payloads);
        ASSERT_TRUE(dense) << variant << ": " << dense.error().message;
        auto reference = evaluate_dense_totals(*dense, momenta, b.events.size());
        ASSERT_TRUE(reference) << reference.error().message;
        // A reference into the dense runtime. It stays valid for both tile sizes because the dense
        // road runs once for each variant and is not touched in the inner loop.
        const auto& rows = dense->amplitude_evaluator->amplitude_outputs;
        for (const std::uint32_t tile : {1u, 8u}) {
            SCOPED_TRACE(variant + " tile " + std::to_string(tile));
            // The text is parsed a second time because the first manifest was moved into the dense
            // runtime. Both start from identical text, so it is the same manifest for both roads.
            auto m = manifest_records::read_execution_manifest_document(text);
            ASSERT_TRUE(m);
            auto arena = load_compiled_direct_arena(*m, libraries("ee_mumu"), payloads, tile);
            ASSERT_TRUE(arena) << arena.error().message;
            const auto jit_leaves = std::count_if(arena->leaves.begin(), arena->leaves.end(),
                                                  [](const auto& leaf) { return leaf.plane_application != nullptr; });
            // The sixteen roots, or with the stages as well 4 photon + 8 muon + 16 root leaves =
            // 28. A lower number would mean that some leaf had been bound to native code.
            EXPECT_EQ(jit_leaves, variant == "jit_roots" ? 16 : 28);
            auto totals = evaluate_direct_arena_totals(*arena, momenta, b.events.size());
            ASSERT_TRUE(totals) << totals.error().message;
            for (std::size_t k = 0; k < b.events.size(); ++k) {
                ASSERT_NEAR((*totals)[k], (*reference)[k], 1e-13 * (*reference)[k]) << "point " << k;
                ASSERT_NEAR((*totals)[k], c_ee(b.cosines[k]), 1e-12) << "point " << k;
            }
            const auto& planes = arena->reducer.amplitude_outputs;
            ASSERT_EQ(planes.size(), rows.size());
            for (std::size_t k = 0; k < planes.size(); ++k)
                ASSERT_LE(std::abs(planes[k] - rows[k]), 1e-13 * std::max(1.0, std::abs(rows[k]))) << "amplitude " << k;
            EXPECT_EQ(arena->counters.forbidden, (std::array<std::uint64_t, 5>{}));
        }
    }
}

// A JIT leaf out = parameter × input over planes of pitch 8: a parameter
// is broadcast into its row only when its bit pattern changed since the
// leaf last ran, so repeated tiles cost nothing, 0.0 to -0.0 costs a row and
// the same NaN pattern costs nothing.
TEST(JitLeafBroadcast, OnlyAChangedBitPatternIsBroadcast) {
    // The listing multiplies parameter 0 by parameter 1 and assigns the product to output 0.
    // Parameter 0 will be the broadcast scalar and parameter 1 the input that varies from point to
    // point.
    const std::string listing =
        "([('mul', ('temp', 0), [('param', 0), ('param', 1)], 0), ('assign', ('out', 0), ('temp', 0))], 0, [])";
    auto image = evaluator::translate_symbolica_plane_application(listing, 2, 1, 2, false);
    ASSERT_TRUE(image) << image.error().message;
    auto app = evaluator::load_storage_v3_plane_application(*image, "scaled", {2, 1, true});
    ASSERT_TRUE(app) << app.error().message;
    constexpr std::uint32_t pitch = 8;
    std::vector<double> zero(pitch, 0.0), re(pitch), im(pitch), out_re(pitch, -1.0), out_im(pitch, -1.0);
    // Different values at each point, so a result written to the wrong place in the plane would be
    // noticed.
    for (std::uint32_t p = 0; p < pitch; ++p) re[p] = 1.0 + p, im[p] = 0.5 * p;
    double parameter = 2.0;
    CompiledDirectLeafBinding leaf;
    leaf.function_name = "scaled";
    // The leaf is bound by hand, without an arena, so that the number of bytes broadcast can be
    // read for each single run.
    leaf.plane_application = *app;
    // Pairs of real and imaginary planes, first for the two inputs and then for the output. The
    // null entry is the real plane of the scalar, which is served from the leaf's own broadcast
    // row. Its imaginary plane is plain zeros because the parameter is real.
    leaf.plane_table = {{nullptr, pitch},   {zero.data(), pitch},   {re.data(), pitch},
                        {im.data(), pitch}, {out_re.data(), pitch}, {out_im.data(), pitch}};
    // The binding keeps a pointer to `parameter`, so assigning to the variable is enough to change
    // the input of the next run. The empty last field says that no value has been broadcast yet,
    // which makes the first run fill the row.
    leaf.broadcasts = {{&parameter, 0, 0, std::nullopt}};
    leaf.broadcast_rows.assign(pitch, 0.0);
    // The steps run on one leaf in sequence, and the bytes expected of a step depend on the value
    // of the step before. Reordering them changes the expected numbers.
    struct Step {
        std::string label;
        double value;
        std::uint32_t points;
        std::uint64_t bytes;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // The first run has 5 active points but costs 8 × 8 = 64 bytes, the full row. That is why the
    // second run can use 8 points at no cost. A comparison by == would fail twice here: 0.0 equals
    // -0.0, so that change would be missed, and NaN differs from itself, so it would be copied
    // again each time.
    for (const Step& step : std::vector<Step>{{"first run", 2.0, 5, 8 * pitch},
                                              {"unchanged", 2.0, 8, 0},
                                              {"0.0", 0.0, 3, 8 * pitch},
                                              {"-0.0", -0.0, 3, 8 * pitch},
                                              {"NaN", nan, 1, 8 * pitch},
                                              {"the same NaN", nan, 1, 0},
                                              {"back to 3", 3.0, 8, 8 * pitch}}) {
        SCOPED_TRACE(step.label);
        parameter = step.value;
        auto bytes = run_compiled_direct_arena_leaf(leaf, step.points, pitch);
        ASSERT_TRUE(bytes) << bytes.error().message;
        EXPECT_EQ(*bytes, step.bytes);
        // Only the active points are compared. What a run leaves beyond them is not part of the
        // leaf's promise.
        for (std::uint32_t p = 0; p < step.points; ++p) {
            // A NaN cannot be compared for equality, so it is enough that it reached the output.
            if (std::isnan(step.value)) {
                EXPECT_TRUE(std::isnan(out_re[p])) << p;
                continue;
            }
            EXPECT_EQ(out_re[p], step.value * re[p]) << p;
            EXPECT_EQ(out_im[p], step.value * im[p]) << p;
        }
    }
    // An empty run and one wider than the planes are both refused. With pitch 8 the ninth point
    // would already lie outside the row of each plane.
    auto none = run_compiled_direct_arena_leaf(leaf, 0, pitch);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().message, "compiled Direct-Arena point count must be positive");
    auto wide = run_compiled_direct_arena_leaf(leaf, 9, pitch);
    ASSERT_FALSE(wide);
    EXPECT_EQ(wide.error().message, "compiled Direct-Arena point range 0..9 exceeds physical stride 8");
}

// Every e+ e- leaf a JIT plane application: the values of the native arena,
// and each photon and muon leaf broadcasts the coupling once, again only
// after it changed.
TEST_F(DirectArena, AllJitLeavesBroadcastTheCouplingOnlyWhenItChanges) {
    auto m = manifest_records::read_execution_manifest_document(generator("ee_mumu jit_stages plane_arena"));
    ASSERT_TRUE(m) << m.error().to_string();
    std::map<std::string, std::vector<std::uint8_t>> images;
    // The photon and muon kernels take 17 complex inputs, the coupling among them, the root kernel
    // 8 and no coupling. This is why 12 of the 28 leaves have something to broadcast.
    for (const auto& [kind, inputs, outputs] : std::vector<std::tuple<std::string, std::uint64_t, std::uint64_t>>{
             {"photon", 17, 4}, {"muon", 17, 4}, {"root", 8, 1}}) {
        std::string listing = generator(kind + "_listing");
        while (!listing.empty() && listing.back() == '\n') listing.pop_back();
        auto image = evaluator::translate_symbolica_plane_application(listing, inputs, outputs, 2, false);
        ASSERT_TRUE(image) << kind << ": " << image.error().message;
        images[kind] = std::move(*image);
    }
    const evaluator::ApplicationPayloadLoader payloads =
        [&images](std::string_view path) -> Result<evaluator::ApplicationPayload> {
        // No fallback to states() here, unlike the loaders above: with JIT leaves throughout, no
        // evaluator state is expected, and a request for one ends in the error below.
        for (const auto& [kind, image] : images)
            if (path.find("_" + kind + "_") != std::string_view::npos)
                return evaluator::ApplicationPayload{image, std::string(path)};
        return std::unexpected(CorvestaError::artifact("unexpected payload"));
    };
    constexpr std::uint32_t tile = 8;
    auto arena = load_compiled_direct_arena(*m, libraries("ee_mumu"), payloads, tile);
    ASSERT_TRUE(arena) << arena.error().message;
    auto native = load_compiled_direct_arena(manifest_of("ee_mumu"), libraries("ee_mumu"), states());
    ASSERT_TRUE(native) << native.error().message;
    const Batch b = batch(91.2, 40, 13, 1.0);
    const std::vector<double> momenta = flat(b.events);
    auto want = evaluate_direct_arena_totals(*native, momenta, b.events.size());
    ASSERT_TRUE(want);
    // A row holds one double for each of the tile's eight points, 64 bytes, so the twelve leaves
    // together broadcast 768.
    const std::uint64_t row = 8 * tile, reading = 12;  // 4 photon and 8 muon leaves read the coupling
    // The expected number is the same for both passes because the counter adds up over runs: the
    // first pass fills the twelve rows and the second adds nothing. Each pass has five tiles of
    // eight points, so repeated tiles within a run cost nothing either.
    for (const std::uint64_t expected : {reading * row, reading * row}) {
        auto totals = evaluate_direct_arena_totals(*arena, momenta, b.events.size());
        ASSERT_TRUE(totals) << totals.error().message;
        for (std::size_t k = 0; k < b.events.size(); ++k)
            ASSERT_NEAR((*totals)[k], (*want)[k], 1e-13 * (*want)[k]) << k;
        EXPECT_EQ(arena->counters.scalar_broadcast_bytes, expected);
    }
    // The twelve broadcast rows are the leaves' persistent values; the
    // native leaves keep none. A JIT photon leaf reads 17 and writes 4
    // complex values.
    const auto& shape = arena->tile_shape;
    // A scalar that survives from tile to tile takes space for each point of the pitch. It
    // therefore counts in the physical shape, which exceeds the native one by exactly these twelve
    // values.
    EXPECT_EQ(shape.persistent_scalars, reading);
    EXPECT_EQ(native->tile_shape.persistent_scalars, 0u);
    EXPECT_EQ(shape.physical_scalars_per_point, native->tile_shape.physical_scalars_per_point + reading);
    EXPECT_EQ(arena->access[0].local_footprint, 2u * (17u + 4u));
    // Changes the parameter in place. The leaves notice it through the bit pattern they kept, so
    // no reload or rebinding is needed.
    arena->inputs.model_parameter_values[0] *= 2.0;
    auto doubled = evaluate_direct_arena_totals(*arena, momenta, b.events.size());
    ASSERT_TRUE(doubled);
    // The change costs one more round of twelve rows: 2 × 12 × 64 = 1536 bytes since the load.
    EXPECT_EQ(arena->counters.scalar_broadcast_bytes, 2 * reading * row);
    // The coupling enters an amplitude twice, once in the photon and once in the muon stage.
    // Doubling it gives a factor 4 in the amplitude and 16 in the squared total. The tolerance is
    // taken from the old total, so it is tight for the larger one.
    for (std::size_t k = 0; k < b.events.size(); ++k)
        ASSERT_NEAR((*doubled)[k], 16.0 * (*want)[k], 1e-12 * (*want)[k]) << k;
}

// A JIT leaf is loaded by the compiled plane-application loader: the
// descriptor's level and compression and the image are all proven.
TEST_F(DirectArena, JitPlaneLeafRefusals) {
    struct Refusal {
        std::string label;
        std::vector<std::uint8_t> image;
        // Changes the plane-application descriptor of the first root in the manifest, while
        // `image` replaces the bytes. A row uses one of the two, so a mismatch has a single known
        // side.
        std::function<void(evaluator::TarnexPlaneApplicationManifest&)> edit;
        CorvestaErrorKind kind;
        std::string message;
    };
    const JitRoots jit = jit_roots();
    // A valid image with one byte appended. The parts the header describes are intact, so the
    // extra byte is found only if the loader accounts for the full length.
    std::vector<std::uint8_t> trailing = jit.image;
    trailing.push_back(0);
    const auto as_declared = [](evaluator::TarnexPlaneApplicationManifest&) {};
    const std::vector<Refusal> table = {
        {"image stored at another level", jit_roots(1).image, as_declared, CorvestaErrorKind::Integrity,
         "compiled plane application planes/ee_mumu_root_0.tnx declares optimization level 2 but stores optimization "
         "level 1"},
        {"compression declared", jit.image, [](auto& p) { p.compression = true; }, CorvestaErrorKind::Integrity,
         "compiled plane application planes/ee_mumu_root_0.tnx declares compression true but stores compression "
         "false; regenerate the artifact"},
        {"truncated image", std::vector<std::uint8_t>(jit.image.begin(), jit.image.begin() + 8), as_declared,
         CorvestaErrorKind::Integrity,
         "TarnEx plane application planes/ee_mumu_root_0.tnx is truncated before its storage-v3 header"},
        {"trailing bytes", trailing, as_declared, CorvestaErrorKind::Integrity,
         "TarnEx plane application planes/ee_mumu_root_0.tnx has 1 unauthenticated trailing bytes"},
    };
    for (const Refusal& r : table) {
        SCOPED_TRACE(r.label);
        // A fresh manifest for each row, so the edit of one row does not reach the next.
        JitRoots edited = jit_roots();
        using Node =
            std::variant<evaluator::TarnexApplication, evaluator::Jit, evaluator::CompiledComplex, evaluator::Chunked>;
        // The evaluator records derive from a variant, so std::get needs them cast to that base
        // first. The amplitude stage is a chunked evaluator and its first chunk is the root
        // `ee_mumu_root_0` named in the expected messages.
        auto& chunked = std::get<evaluator::Chunked>(
            static_cast<Node&>(edited.manifest.compiled.stage_evaluators->amplitude_stage.evaluator));
        r.edit(*std::get<evaluator::TarnexApplication>(static_cast<Node&>(chunked.chunks.front())).plane_application);
        auto arena = load_compiled_direct_arena(edited.manifest, libraries("ee_mumu"), images(r.image));
        ASSERT_FALSE(arena);
        EXPECT_EQ(arena.error().kind, r.kind);
        EXPECT_EQ(arena.error().message, r.message);
    }
}

TEST_F(DirectArena, ForbiddenTrafficFailsTheRunAndTheFillIsCounted) {
    // A tile of 8 with 9 points gives two tiles. The counts below can then tell what is paid for
    // each tile from what is paid for each point.
    auto arena = load_compiled_direct_arena(manifest_of("ee_mumu"), libraries("ee_mumu"), states(), 8);
    ASSERT_TRUE(arena) << arena.error().message;
    const Batch b = batch(91.2, 9, 3, 1.0);
    const std::vector<double> momenta = flat(b.events);
    ASSERT_TRUE(evaluate_direct_arena_totals(*arena, momenta, 9));
    // 32 source components (8 Dirac spinors), 4 momentum slots of the legs
    // and more of the composites, one model parameter; two tiles (8 + 1).
    const auto& k = arena->counters;
    // A source component is complex, 16 bytes, and is written for active points only: 9 × 32 × 16
    // = 4608. Counting whole tiles would give 16 points and not 9.
    EXPECT_EQ(k.source_fill_bytes, 9u * 32u * 16u);
    // Momentum components are real, 8 bytes each. The number of components comes from the arena
    // because it also covers the composite momenta.
    EXPECT_EQ(k.momentum_fill_bytes, 9u * arena->momentum_components * 8u);
    // The model parameter is written once for each tile, however many points are active: 2 × 16 =
    // 32 bytes.
    EXPECT_EQ(k.scalar_fill_bytes, 2u * 16u);
    // A launch is one leaf on one tile, so it counts tiles, while the point evaluations on the
    // next line count the nine active points.
    EXPECT_EQ(k.leaf_launch_count, 2u * arena->leaves.size());
    EXPECT_EQ(k.point_evaluations, 9u * arena->leaves.size());
    const auto figures = direct_arena_engine_figures(*arena);
    EXPECT_EQ(figures.effective_tile_capacity, 8u);
    EXPECT_EQ(figures.counters.call_count, k.leaf_launch_count);
    EXPECT_EQ(figures.counters.traffic[0], k.source_fill_bytes);
    // Plants one count of forbidden traffic by hand. The counters are kept between runs, so it is
    // still there when the next run checks them, and that run has to fail although its arithmetic
    // is in order.
    arena->counters.forbidden[3] = 1;
    auto refused = evaluate_direct_arena_totals(*arena, momenta, 9);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, CorvestaErrorKind::Integrity);
    EXPECT_EQ(refused.error().message, "Direct-Arena execution recorded forbidden packet/gather/scatter/remap traffic");
}

// The g g > g g manifest with its output slots tagged by colour sector: one
// cold-bound schedule per sector, which runs the sector's leaves alone.
manifest_records::ExecutionManifest tagged_gluons() {
    // The generator runs once and its text is kept. The manifest is parsed at each call, because
    // callers move it into a load or edit its tags.
    static const std::string text = generator("gg_gg plane_arena color_selectors");
    auto m = manifest_records::read_execution_manifest_document(text);
    EXPECT_TRUE(m) << m.error().to_string();
    return std::move(*m);
}

TEST_F(DirectArena, ColourSchedulesRunTheirSectorAloneWithItsValuesBitForBit) {
    // The root list tells which colour sector each amplitude belongs to. It is the test's
    // independent source for what a schedule may leave nonzero.
    const auto roots = tagged_gluons().runtime_schema.amplitude_stage.roots;
    for (const std::uint32_t tile : {1u, 8u}) {
        SCOPED_TRACE(tile);
        auto arena = load_compiled_direct_arena(tagged_gluons(), libraries("gg_gg"), states(), tile);
        ASSERT_TRUE(arena) << arena.error().message;
        ASSERT_EQ(arena->cold_bound_schedules.size(), 6u);
        const Batch b = batch(1000.0, 11, 5, 0.9);
        const std::vector<double> momenta = flat(b.events);
        auto view = engine::MomentumBatch::flat(momenta, b.events.size(), 4, std::nullopt);
        ASSERT_TRUE(view);
        ASSERT_TRUE(run_direct_arena(*arena, *view));
        // A copy, because the selected runs below write into the same output vector.
        const std::vector<Complex> full = arena->reducer.amplitude_outputs;
        for (std::int64_t sector = 0; sector < 6; ++sector) {
            // A set with one sector gives that sector's own schedule, bound at load. The pointer
            // refers into the arena, so it is good as long as the arena is.
            auto schedule = select_direct_arena_colors(*arena, std::set<std::int64_t>{sector});
            ASSERT_TRUE(schedule) << schedule.error().message;
            // The count before the run, since the counter adds up over the runs of this arena and
            // only the difference belongs to the selected one.
            const std::uint64_t calls = arena->counters.leaf_call_count;
            ASSERT_TRUE(run_direct_arena(*arena, *view, *schedule));
            // Eight pair and eight triple currents and sixteen roots per point.
            EXPECT_EQ(arena->counters.leaf_call_count - calls, 32u * ((b.events.size() + tile - 1) / tile));
            const auto& amplitudes = arena->reducer.amplitude_outputs;
            for (std::size_t k = 0; k < amplitudes.size(); ++k) {
                // Each point has 96 amplitudes in root order, sixteen helicity configurations for
                // each of six sectors, so the remainder gives the root and k / 96 the point.
                const auto& root = roots[k % 96];
                if (root.color_sector_id == sector) {
                    ASSERT_EQ(ulps(amplitudes[k].real(), full[k].real()), 0u) << k;
                    ASSERT_EQ(ulps(amplitudes[k].imag(), full[k].imag()), 0u) << k;
                } else {
                    // The outputs were nonzero after the full run, so zeros here show that the
                    // schedule clears the components it does not compute. Old amplitudes of other
                    // sectors would otherwise enter the sum.
                    ASSERT_EQ(amplitudes[k], Complex(0.0, 0.0)) << k;
                }
            }
        }
        // There is no schedule of its own for two sectors at this entry point: the full one is
        // handed back by address, and the choice of sectors is left to the reduction.
        auto several = select_direct_arena_colors(*arena, std::set<std::int64_t>{1, 3});
        ASSERT_TRUE(several);
        EXPECT_EQ(*several, &arena->schedule);
        // Sector 3 exists, 7 and 9 do not. The message has to name 7, the first one missing in the
        // order of the set.
        auto missing = select_direct_arena_colors(*arena, std::set<std::int64_t>{3, 7, 9});
        ASSERT_FALSE(missing);
        EXPECT_EQ(missing.error().message,
                  "compiled Direct-Arena has no cold-bound schedule for materialized sector 7");
        // An empty selection is a caller's mistake and not a defect of the artifact, hence the
        // kind InvalidArgument. It does not mean all sectors.
        auto empty = select_direct_arena_colors(*arena, std::set<std::int64_t>{});
        ASSERT_FALSE(empty);
        EXPECT_EQ(empty.error().kind, CorvestaErrorKind::InvalidArgument);
    }
}

// The dense road takes its colour selector from the same tags at load: a
// selected run there gives the arena's selected amplitudes (to the 2 ulp
// the roads agree to), zeros elsewhere, and the selected share of the total.
TEST_F(DirectArena, TheDenseRoadLoadsItsColourSelectorFromTheTags) {
    auto dense = load_generic_dag_runtime(tagged_gluons(), libraries("gg_gg"), {.dense_reference_road = true});
    ASSERT_TRUE(dense) << dense.error().message;
    ASSERT_TRUE(dense->color_selector);
    // The two current stages, pairs and triples. The amplitude stage is not counted among them.
    EXPECT_EQ(dense->color_selector->stage_count, 2u);
    ASSERT_EQ(dense->color_selector->schedules.size(), 6u);
    auto arena = load_compiled_direct_arena(tagged_gluons(), libraries("gg_gg"), states(), 1);
    ASSERT_TRUE(arena) << arena.error().message;
    const auto roots = tagged_gluons().runtime_schema.amplitude_stage.roots;
    const Batch b = batch(1000.0, 9, 17, 0.9);
    const std::vector<double> momenta = flat(b.events);
    const std::uint64_t n = b.events.size();
    auto view = engine::MomentumBatch::flat(momenta, n, 4, std::nullopt);
    ASSERT_TRUE(view);
    auto totals = evaluate_dense_totals(*dense, momenta, n);
    ASSERT_TRUE(totals) << totals.error().message;
    std::vector<double> summed(n, 0.0);
    for (std::int64_t sector = 0; sector < 6; ++sector) {
        SCOPED_TRACE(sector);
        const std::set<std::int64_t> sectors{sector};
        auto schedule = select_direct_arena_colors(*arena, sectors);
        ASSERT_TRUE(schedule) << schedule.error().message;
        // The arena runs the same sector just before the dense road, so its outputs are this
        // sector's when the two are compared below.
        ASSERT_TRUE(run_direct_arena(*arena, *view, *schedule));
        const Status ran = run_generic_stages(*dense, *view, sectors);
        ASSERT_TRUE(ran) << ran.error().message;
        const auto& selected = dense->amplitude_evaluator->amplitude_outputs;
        ASSERT_EQ(selected.size(), arena->reducer.amplitude_outputs.size());
        for (std::size_t k = 0; k < selected.size(); ++k) {
            const Complex on_arena = arena->reducer.amplitude_outputs[k];
            if (roots[k % 96].color_sector_id != sector) {
                ASSERT_EQ(selected[k], Complex(0.0, 0.0)) << k;
                continue;
            }
            // Without this, two roads that both left the chosen sector at zero would pass the
            // comparison that follows.
            ASSERT_NE(selected[k], Complex(0.0, 0.0)) << k;
            ASSERT_LE(ulps(selected[k].real(), on_arena.real()), 2u) << k;
            ASSERT_LE(ulps(selected[k].imag(), on_arena.imag()), 2u) << k;
        }
        // The reduction writes its plain sum, so each share is multiplied by the normalization
        // factor before it is added. The totals compared at the end already contain it.
        std::vector<double> share(n, 0.0);
        ASSERT_TRUE(amplitude::reduce_generic_amplitudes(*dense->amplitude_evaluator, n, share, sectors));
        for (std::uint64_t p = 0; p < n; ++p) summed[p] += share[p] * dense->normalization_factor;
    }
    // At leading colour the orderings do not interfere: the six shares add
    // up to the total.
    for (std::uint64_t p = 0; p < n; ++p) EXPECT_NEAR(summed[p], (*totals)[p], 1e-13 * (*totals)[p]) << p;
    // Untagged, the dense road has no selector and ignores a sector set.
    auto untagged = load_generic_dag_runtime(manifest_of("gg_gg"), libraries("gg_gg"), {.dense_reference_road = true});
    ASSERT_TRUE(untagged) << untagged.error().message;
    EXPECT_FALSE(untagged->color_selector);
    // A tag no closed schedule can carry fails the dense load as it fails the arena's.
    auto broken = tagged_gluons();
    // Tags the first pair current with sector 4 only. Sector 0 has a triple that reads it, so its
    // schedule can no longer be closed, and the error names sector 0 and stage 1, where the
    // missing input is noticed.
    broken.compiled.stage_evaluators->stages[0].output_slots[0].color_selector_domain_ids = {4};
    auto refused = load_generic_dag_runtime(std::move(broken), libraries("gg_gg"), {.dense_reference_road = true});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, CorvestaErrorKind::Artifact);
    EXPECT_THAT(refused.error().message,
                ::testing::StartsWith("compiled color selector sector 0 stage 1 evaluator chunk "));
}

// The one-helicity full-colour gluon manifests of the generator: the colour
// sum through the symmetric-group FFT diagnostic (its payload decoded here
// as the runtime load decodes it) and through the trace-basis matrix.
struct FullColour {
    // Everything the two full-colour arenas need: one library and two manifests, which differ in
    // how the colour sum is done, and the decoded payload of the FFT form. `payload` stays null if
    // decoding failed.
    std::vector<std::uint8_t> kernels;
    std::string fft, matrix;
    std::shared_ptr<const RuntimeColorContraction> payload;
};

const FullColour& full_colour() {
    // Built once by the lambda and then shared. The matrix manifest uses the kernels compiled for
    // the FFT form, since the amplitudes are the same and only the colour sum differs.
    static const FullColour f = [] {
        FullColour out{compile_generated_kernels("gg_gg_full_colour", "gg_gg full_color_fft kernels"),
                       generator("gg_gg full_color_fft"), generator("gg_gg full_color_matrix"), nullptr};
        // The generator prints the payload as hexadecimal text. The line end has to go before the
        // digits are read in pairs.
        std::string hex = generator("fft_payload");
        while (!hex.empty() && (hex.back() == '\n' || hex.back() == '\r')) hex.pop_back();
        std::vector<std::uint8_t> bytes;
        // Two digits make a byte, so `1a2b` becomes 0x1a and 0x2b. The condition k + 1 < size
        // keeps the second digit of a pair inside the string.
        for (std::size_t k = 0; k + 1 < hex.size(); k += 2)
            bytes.push_back(static_cast<std::uint8_t>(std::stoi(hex.substr(k, 2), nullptr, 16)));
        auto decoded = decode_color_contraction_payload(bytes);
        EXPECT_TRUE(decoded) << decoded.error().message;
        if (decoded) out.payload = std::make_shared<const RuntimeColorContraction>(std::move(*decoded));
        return out;
    }();
    return f;
}

// The manifests name the library `kernels/gg_gg.so`, the same path the plain gluon process uses
// for another library. The loader answers from the full-colour bytes and under a display name of
// its own, so the shared cache cannot mix the two up.
evaluator::NativeLibraryLoader full_colour_libraries() {
    return [](std::string_view path) -> Result<std::shared_ptr<evaluator::NativeEvaluatorLibrary>> {
        if (path != "kernels/gg_gg.so") return std::unexpected(CorvestaError::artifact("unexpected library path"));
        return loaded_once(full_colour().kernels, "gg_gg_full_colour.so");
    };
}

// Takes the text as an argument because the FFT and matrix forms use the same library. Each call
// parses a new copy, which the caller may edit.
manifest_records::ExecutionManifest full_colour_manifest(const std::string& text) {
    auto m = manifest_records::read_execution_manifest_document(text);
    EXPECT_TRUE(m) << m.error().to_string();
    return std::move(*m);
}

TEST_F(DirectArena, TheFftDiagnosticReducesEveryTileLikeTheColourMatrix) {
    const FullColour& f = full_colour();
    // The fixture has checked the two plane libraries only. This third one is compiled on first
    // use and needs the same check.
    if (f.kernels.empty()) GTEST_SKIP() << "no C compiler";
    ASSERT_TRUE(f.payload);
    // Without its decoded payload the diagnostic would reduce to zeros.
    auto bare = load_compiled_direct_arena(full_colour_manifest(f.fft), full_colour_libraries(), states());
    // The error must come at load. An arena that reduced without the payload would return zeros,
    // which look like a result.
    ASSERT_FALSE(bare);
    EXPECT_EQ(bare.error().kind, CorvestaErrorKind::Integrity);
    EXPECT_EQ(bare.error().message, "compiled symmetric-group FFT payload lost its runtime reducer");

    auto matrix = load_compiled_direct_arena(full_colour_manifest(f.matrix), full_colour_libraries(), states());
    ASSERT_TRUE(matrix) << matrix.error().message;
    // The matrix form has no reducer that profits from wide tiles, so the load stays at one point.
    // It is the reference for the widened FFT arena.
    EXPECT_EQ(matrix->pitch, 1u);  // single-point mode
    EXPECT_FALSE(runs_symmetric_group_fft(*matrix));
    auto fft = load_compiled_direct_arena(full_colour_manifest(f.fft), full_colour_libraries(), states(), std::nullopt,
                                          f.payload);
    ASSERT_TRUE(fft) << fft.error().message;
    ASSERT_TRUE(runs_symmetric_group_fft(*fft));
    // Widened tiles with the reducer's scratch, the workspace cold-prepared for one.
    EXPECT_GT(fft->pitch, 1u);
    // The reducer's scratch is part of the hot working set, so it is the reduction capacity that
    // decides the pitch, and not the larger one the leaves alone would allow.
    EXPECT_EQ(fft->pitch, fft->tile_shape.reduction_tile_capacity);
    EXPECT_GT(fft->tile_shape.reduction_scalars_per_point, 0u);
    const auto& diagnostic = *fft->reducer.contraction->fft_diagnostic;
    ASSERT_TRUE(diagnostic.workspace);
    // The workspace is prepared for exactly the pitch at load, so an ordinary run finds it large
    // enough and does not allocate.
    EXPECT_EQ(diagnostic.workspace->lane_capacity(), fft->pitch);

    // Three tiles, the last of one point.
    const std::uint64_t n = 2 * std::uint64_t{fft->pitch} + 1;
    const Batch b = batch(1000.0, static_cast<int>(n), 61, 0.9);
    const std::vector<double> momenta = flat(b.events);
    auto by_matrix = evaluate_direct_arena_totals(*matrix, momenta, n);
    ASSERT_TRUE(by_matrix) << by_matrix.error().message;
    auto by_fft = evaluate_direct_arena_totals(*fft, momenta, n);
    ASSERT_TRUE(by_fft) << by_fft.error().message;
    // The totals have to be positive, otherwise the relative tolerance on the next line would be
    // zero or negative.
    for (std::uint64_t p = 0; p < n; ++p) {
        EXPECT_GT((*by_matrix)[p], 0.0) << p;
        EXPECT_NEAR((*by_fft)[p], (*by_matrix)[p], 1e-13 * (*by_matrix)[p]) << p;
    }
    EXPECT_EQ(fft->counters.tiles, 3u);

    // The reducer reads whole 64-byte lines of each plane: a pitch of 4
    // points is refused before any amplitude is read.
    auto half_line =
        load_compiled_direct_arena(full_colour_manifest(f.fft), full_colour_libraries(), states(), 4, f.payload);
    // The load accepts a pitch of 4, so the refusal belongs to the evaluation. Four doubles are 32
    // bytes, and the next plane would start in the middle of a 64-byte line.
    ASSERT_TRUE(half_line) << half_line.error().message;
    auto half_view = engine::MomentumBatch::flat(momenta, n, 4, std::nullopt);
    ASSERT_TRUE(half_view);
    std::vector<double> half_out(n, -1.0);
    auto refused = evaluate_direct_arena_fft_totals(*half_line, *half_view, half_out);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, CorvestaErrorKind::InvalidArgument);
    EXPECT_EQ(refused.error().message, "direct amplitude point stride does not preserve per-plane alignment");

    // Tiles wider than the prepared workspace replace it once, and keep it.
    auto narrow =
        load_compiled_direct_arena(full_colour_manifest(f.fft), full_colour_libraries(), states(), 8, f.payload);
    // Pitch 8 is the narrowest that keeps the alignment: eight doubles are one full line of 64
    // bytes.
    ASSERT_TRUE(narrow) << narrow.error().message;
    auto& workspace = narrow->reducer.contraction->fft_diagnostic->workspace;
    // Takes away what the load had prepared, to show that a run does not create a workspace by
    // itself. It reports the missing preparation.
    workspace.reset();
    auto view = engine::MomentumBatch::flat(momenta, n, 4, std::nullopt);
    ASSERT_TRUE(view);
    // Filled with -1 so that the zero found after the failed run must have been written by it. A
    // caller who ignored the error would read zeros in that tile and not old values.
    std::vector<double> out(n, -1.0);
    auto cold = evaluate_direct_arena_fft_totals(*narrow, *view, out);
    ASSERT_FALSE(cold);
    EXPECT_EQ(cold.error().message, "compiled symmetric-group FFT workspace was not cold-prepared");
    EXPECT_EQ(out[0], 0.0);  // the failing tile was zeroed first
    // Prepared for 2 lanes while the tiles have 8. A workspace that exists but is too narrow is
    // replaced, unlike one that is absent, and its capacity is 8 after the run.
    ASSERT_TRUE(amplitude::prepare_symmetric_group_workspace(narrow->reducer, 2));
    ASSERT_TRUE(evaluate_direct_arena_fft_totals(*narrow, *view, out));
    EXPECT_EQ(workspace->lane_capacity(), 8u);
    for (std::uint64_t p = 0; p < n; ++p) EXPECT_NEAR(out[p], (*by_matrix)[p], 1e-13 * (*by_matrix)[p]) << p;

    // One value per point, and a binding that covers every local slot.
    std::vector<double> short_output(n - 1);
    auto wrong = evaluate_direct_arena_fft_totals(*narrow, *view, short_output);
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error().kind, CorvestaErrorKind::InvalidArgument);
    EXPECT_EQ(wrong.error().message, fmt::format("evaluation output has length {}, expected {}", n - 1, n));
    // Shortens the binding by one local group. The edit stays in place, so this has to come after
    // the successful runs on this arena.
    narrow->reducer.contraction->fft_diagnostic->local_group_binding.pop_back();
    auto unbound = evaluate_direct_arena_fft_totals(*narrow, *view, out);
    ASSERT_FALSE(unbound);
    EXPECT_EQ(unbound.error().kind, CorvestaErrorKind::Integrity);
    EXPECT_EQ(unbound.error().message, "compiled symmetric-group FFT local group binding is incomplete");
    // Calling the FFT entry point on the matrix arena is refused too. Callers choose between the
    // two with runs_symmetric_group_fft().
    auto not_fft = evaluate_direct_arena_fft_totals(*matrix, *view, out);
    ASSERT_FALSE(not_fft);
    EXPECT_EQ(not_fft.error().message, "compiled symmetric-group FFT reduction has no FFT diagnostic");

    // The dense reference road has no diagnostic to run: refused, never zeros.
    auto dense =
        load_generic_dag_runtime(full_colour_manifest(f.fft), full_colour_libraries(), {.dense_reference_road = true});
    ASSERT_FALSE(dense);
    EXPECT_EQ(dense.error().kind, CorvestaErrorKind::Compatibility);
    EXPECT_EQ(dense.error().message, "the dense reference road does not run the symmetric-group FFT colour diagnostic");
    auto rows = full_colour_manifest(f.fft);
    // Removes the plane arena from the amplitude stage, so this load fails for a different reason
    // than the previous one: the diagnostic itself needs the arena.
    rows.compiled.stage_evaluators->amplitude_stage.compiled_plane_arena.reset();
    auto without_arena = build_dense_compiled_runtime(rows, full_colour_libraries());
    ASSERT_FALSE(without_arena);
    EXPECT_EQ(without_arena.error().message,
              "compiled symmetric-group FFT diagnostic requires compiled-plane-arena-v1");
    auto by_rows = load_generic_dag_runtime(full_colour_manifest(f.matrix), full_colour_libraries(),
                                            {.dense_reference_road = true});
    ASSERT_TRUE(by_rows) << by_rows.error().message;
    auto dense_totals = evaluate_dense_totals(*by_rows, momenta, n);
    ASSERT_TRUE(dense_totals) << dense_totals.error().message;
    // Closes the triangle: the dense road with the matrix, the arena with the matrix and the arena
    // with the FFT agree, so neither the road nor the way of summing colours shows in the totals.
    for (std::uint64_t p = 0; p < n; ++p) EXPECT_NEAR((*dense_totals)[p], (*by_fft)[p], 1e-13 * (*by_fft)[p]) << p;
}

TEST_F(DirectArena, ScheduleBuilderRefusals) {
    auto arena = load_compiled_direct_arena(tagged_gluons(), libraries("gg_gg"), states());
    ASSERT_TRUE(arena) << arena.error().message;
    // The schedule of sector 0 is known to be complete. Taking single leaves from it gives
    // incomplete schedules with one known gap.
    const auto& sector0 = arena->cold_bound_schedules.at(0);
    struct Case {
        std::string label;
        std::vector<std::vector<std::uint64_t>> stages;
        std::vector<std::uint64_t> amplitude;
        // An empty message stands for the missing-prerequisite error. Its text lists component
        // numbers, so the loop checks the fixed part only.
        std::string message;
    };
    // Stage 1 of sector 0 without the pairs it reads.
    const std::uint64_t first_triple = sector0.stage_leaves[1].front();
    // Leaf numbers count within their stage. {24} is sorted and unique, so it is refused for its
    // range, while {2, 2} is in range and refused for the repetition. The two share one message.
    const std::vector<Case> cases = {
        {"wrong stage count", {{}}, {}, "compiled Direct-Arena schedule has the wrong stage count"},
        {"repeated leaf",
         {{2, 2}, {}},
         {},
         "compiled Direct-Arena stage 0 schedule is not sorted, unique, and in bounds"},
        {"leaf beyond the stage",
         {{24}, {}},
         {},
         "compiled Direct-Arena stage 0 schedule is not sorted, unique, and in bounds"},
        {"unordered roots",
         {{}, {}},
         {3, 1},
         "compiled Direct-Arena amplitude schedule is not sorted, unique, and in bounds"},
        {"a triple without its pairs", {{}, {first_triple}}, {}, ""},
        {"a root without its current", {{}, {}}, {sector0.amplitude_leaves.front()}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        auto built = build_compiled_amplitude_schedule(*arena, c.stages, c.amplitude);
        ASSERT_FALSE(built);
        EXPECT_EQ(built.error().kind, CorvestaErrorKind::Integrity);
        if (!c.message.empty()) EXPECT_EQ(built.error().message, c.message);
        else
            EXPECT_NE(built.error().message.find("is missing prerequisite current components ["), std::string::npos)
                << built.error().message;
    }
    // An empty schedule clears every amplitude component.
    auto none = build_compiled_amplitude_schedule(*arena, {{}, {}}, {});
    ASSERT_TRUE(none) << none.error().message;
    // Nothing is computed, so the 96 amplitude components of a point all have to be cleared.
    // Cleared and written components together cover the output, so no old value can survive a run.
    EXPECT_EQ(none->cleared_amplitude_components.size(), 96u);
    EXPECT_TRUE(none->written_amplitude_components.empty());

    // Access tables that only a faulty load would hold, under the full
    // schedule: each is refused by name, a component written twice at its
    // second writer in leaf order.
    const std::uint64_t written_first = arena->access[0].current_writes.front();
    const std::uint64_t owned_first = arena->source_owned_components.front();
    // The access table is one list over all stages, while a schedule counts leaves within a stage.
    // The next to last entry of stage_starts is where the amplitude leaves begin, the last one is
    // the end, so the local number is added to it.
    const std::uint64_t first_root =
        arena->stage_starts[arena->stage_starts.size() - 2] + arena->schedule.amplitude_leaves.front();
    // Components run from 0 to amplitude_components - 1, so this is the first one outside the
    // planes.
    const std::uint64_t beyond = arena->amplitude_components;
    const struct {
        const char* label;
        std::function<void(std::vector<CompiledLeafAccess>&)> edit;
        std::string message;
    } faults[] = {
        {"a current component written by two leaves",
         [&](auto& access) { access[1].current_writes.push_back(written_first); },
         fmt::format("compiled Direct-Arena stage 0 leaf 1 duplicates producer for current component {}",
                     written_first)},
        {"a source's component written by a leaf",
         [&](auto& access) { access[0].current_writes.push_back(owned_first); },
         "compiled Direct-Arena source ownership aliases or exceeds produced current storage"},
        {"a root writing past the amplitude planes",
         [&](auto& access) { access[first_root].amplitude_writes.push_back(beyond); },
         "compiled Direct-Arena amplitude schedule exceeds canonical output planes"},
    };
    // A copy to restore from. Each fault is edited into the live table and taken out again after
    // the build, so the faults do not add up.
    const std::vector<CompiledLeafAccess> loaded = arena->access;
    test_support::expect_refusals(
        faults,
        [&](const auto& f) {
            f.edit(arena->access);
            auto built = build_compiled_amplitude_schedule(*arena, arena->schedule.stage_leaves,
                                                           arena->schedule.amplitude_leaves);
            arena->access = loaded;
            return built;
        },
        CorvestaErrorKind::Integrity);
    // The loaded tables give the schedule the load built.
    auto full =
        build_compiled_amplitude_schedule(*arena, arena->schedule.stage_leaves, arena->schedule.amplitude_leaves);
    ASSERT_TRUE(full) << full.error().message;
    // Proves that the tables were put back and that the builder gives the same schedule for the
    // same input as at load.
    EXPECT_EQ(*full, arena->schedule);
}

TEST_F(DirectArena, SelectedSectorSchedulesAreCachedAndTheCacheStaysBounded) {
    auto arena = load_compiled_direct_arena(tagged_gluons(), libraries("gg_gg"), states());
    ASSERT_TRUE(arena) << arena.error().message;
    // The builder takes its colour schedules by unsigned key, while the arena stores them by
    // signed sector, so they are copied over. The sectors run from 0 to 5, so the values carry
    // over unchanged.
    std::map<std::uint64_t, CompiledDirectArenaSchedule> colours, domains;
    for (const auto& [sector, schedule] : arena->cold_bound_schedules) colours.emplace(sector, schedule);
    // The 200 domains all hold the full schedule. Entries for different domains therefore have
    // equal contents, and only the cache key can keep them apart.
    for (std::uint64_t d = 0; d < 200; ++d) domains.emplace(d, arena->schedule);
    using Selection = std::optional<std::vector<std::uint64_t>>;
    const auto prepare = [&](std::uint64_t domain, const Selection& selection) {
        return prepare_compiled_direct_arena_sector_schedule(*arena, domains, colours, domain, selection);
    };
    // Under the full domain schedule one sector gives its own schedule.
    auto zero = prepare(0, std::vector<std::uint64_t>{0});
    ASSERT_TRUE(zero) << zero.error().message;
    // The result is the intersection of the domain's schedule with the sector's. The full schedule
    // contains each leaf, so what remains is the sector's own schedule.
    EXPECT_EQ(**zero, arena->cold_bound_schedules.at(0));
    auto pair = prepare(0, std::vector<std::uint64_t>{0, 2});
    ASSERT_TRUE(pair);
    // Two sectors of sixteen roots each. The roots of different sectors do not overlap, so the
    // numbers add up.
    EXPECT_EQ((*pair)->amplitude_leaves.size(), 32u);
    // Compares addresses: the same domain and selection give the same object, not just an equal
    // one.
    EXPECT_EQ(prepare(0, std::vector<std::uint64_t>{0})->get(), zero->get());  // cached
    EXPECT_NE(prepare(1, std::vector<std::uint64_t>{0})->get(), zero->get());  // another domain, another entry
    // No selection is not an error: the answer is a null pointer, and there is no schedule to
    // apply. An empty selection, in contrast, is refused below.
    EXPECT_EQ(prepare(0, std::nullopt)->get(), nullptr);
    struct Refusal {
        std::string label;
        std::uint64_t domain;
        Selection selection;
        std::string message;
    };
    std::map<std::uint64_t, CompiledDirectArenaSchedule> short_colours = colours;
    // Removes a stage from the schedule of sector 5 in a copy, so that it cannot be intersected
    // stage by stage with the two-stage domain schedule.
    short_colours.at(5).stage_leaves.pop_back();
    for (const Refusal& r :
         std::vector<Refusal>{{"empty selection", 0, std::vector<std::uint64_t>{},
                               "compiled Direct-Arena materialized-sector selection cannot be empty"},
                              {"unknown domain", 900, std::vector<std::uint64_t>{0},
                               "compiled Direct-Arena has no cold-bound helicity schedule for selector domain 900"},
                              {"unknown sector", 0, std::vector<std::uint64_t>{0, 8},
                               "compiled Direct-Arena colour schedule 8 is missing"}}) {
        SCOPED_TRACE(r.label);
        auto refused = prepare(r.domain, r.selection);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().message, r.message);
    }
    // Domain 0 with sector 5 has not been prepared before, so the answer cannot come from the
    // cache. The long loop below does prepare it and therefore has to stay after this.
    auto uneven =
        prepare_compiled_direct_arena_sector_schedule(*arena, domains, short_colours, 0, std::vector<std::uint64_t>{5});
    ASSERT_FALSE(uneven);
    EXPECT_EQ(uneven.error().message, "compiled Direct-Arena selector schedules have different stage counts");

    // Callers choose the selections: 200 domains x 63 sector sets stay
    // within the cache's bound, the least recently used entry leaving first.
    const std::size_t bound = arena->selected_sector_schedules.capacity();
    // Bit s of the mask stands for sector s: 5 is binary 101 and gives {0, 2}. The masks 1 to 63
    // are the nonempty subsets of the six sectors, already sorted.
    const auto selection_of = [](unsigned mask) {
        std::vector<std::uint64_t> sectors;
        for (std::uint64_t s = 0; s < 6; ++s)
            if (mask & (1u << s)) sectors.push_back(s);
        return sectors;
    };
    // The entry that will be kept in use throughout the loop. The shared pointer held here also
    // keeps its address from being given to another schedule, so the comparison at the end is
    // meaningful.
    auto kept = prepare(7, selection_of(1));
    ASSERT_TRUE(kept);
    for (std::uint64_t d = 0; d < 200; ++d)
        for (unsigned mask = 1; mask < 64; ++mask) {
            ASSERT_TRUE(prepare(d, selection_of(mask)));
            // Checked after each insertion, so the bound has to hold at any moment and not just at
            // the end, over 200 × 63 = 12600 different keys.
            ASSERT_LE(arena->selected_sector_schedules.size(), bound);
            (void)prepare(7, selection_of(1));  // touched: never the least recently used
        }
    EXPECT_EQ(arena->selected_sector_schedules.size(), bound);
    // The address is unchanged after thousands of evictions, so using an entry really does move it
    // away from the end that is evicted.
    EXPECT_EQ(prepare(7, selection_of(1))->get(), kept->get());
    auto evicted_before = prepare(0, selection_of(2));
    ASSERT_TRUE(evicted_before);
    EXPECT_NE(evicted_before->get(), pair->get());
}

TEST(SortedIntersection, MatchesRepeatsPairwise) {
    // The common values keep their multiplicity: 2 occurs twice in both lists and so twice in the
    // result, while 1 and 3 occur in one list only and drop out. Both inputs have to be sorted.
    const std::vector<std::uint64_t> a{1, 2, 2, 5}, b{2, 2, 3, 5}, none;
    EXPECT_EQ(intersect_sorted_u64(a, b), (std::vector<std::uint64_t>{2, 2, 5}));
    EXPECT_TRUE(intersect_sorted_u64(a, none).empty());
}

// The input tile of e+ e- → μ+ μ- (eight Dirac sources, two helicities per leg): explicit weighted
// states scale every amplitude by the weight (each amplitude is linear in
// each external wave function), a unit weight writes the default fill's
// bits, a zero weight clears the source's rows, and a momentum slot is the
// signed sum of its legs, p1 − p3 for labels 1 and 3 with leg 3 flagged.
TEST_F(DirectArena, InputTileWeightedStatesAndSignedMomentumSlots) {
    auto loaded = load_compiled_direct_arena(manifest_of("ee_mumu"), libraries("ee_mumu"), states(), 8);
    ASSERT_TRUE(loaded) << loaded.error().message;
    CompiledDirectArena& a = *loaded;
    const Batch b = batch(91.2, 9, 11, 1.0);
    const std::vector<double> momenta = flat(b.events);
    auto nine = engine::MomentumBatch::flat(momenta, 9, 4, std::nullopt);
    ASSERT_TRUE(nine);
    ASSERT_TRUE(run_direct_arena(a, *nine));
    // A copy of the default run's amplitudes, since the weighted runs below write into the same
    // vector.
    const std::vector<Complex> plain = a.reducer.amplitude_outputs;
    // Runs the nine points, in tiles of 8 and 1, with explicit source states and returns a copy of
    // the amplitudes. The states are taken by value because the run is given a pointer to them.
    const auto amplitudes_with = [&](std::vector<CompiledWeightedSourceState> weighted) {
        EXPECT_TRUE(run_direct_arena(a, *nine, nullptr, &weighted));
        return a.reducer.amplitude_outputs;
    };
    std::vector<CompiledWeightedSourceState> unit;
    // Explicit states replace the default fill and need one entry for each source, in the order of
    // the sources. A weight of 1 must not even change a bit, which makes `unit` the neutral start
    // for the cases below.
    for (const CompiledSource& s : a.inputs.sources) unit.push_back({s.descriptor, {1.0, 0.0}});
    EXPECT_EQ(amplitudes_with(unit), plain);
    // Every source at 3 + 4i: each amplitude, a product of four external
    // wave functions, gains (3 + 4i)⁴ = −527 − 336i.
    auto all = unit;
    for (auto& w : all) w.weight = {3.0, 4.0};
    const std::vector<Complex> fourth = amplitudes_with(all);
    ASSERT_EQ(fourth.size(), plain.size());
    for (std::size_t k = 0; k < plain.size(); ++k) {
        const Complex expected = Complex(-527.0, -336.0) * plain[k];
        // The tolerance scales with the expected amplitude. An amplitude that is exactly zero has
        // to stay exactly zero, because its tolerance is zero as well.
        EXPECT_NEAR(fourth[k].real(), expected.real(), 1e-14 * std::abs(expected)) << k;
        EXPECT_NEAR(fourth[k].imag(), expected.imag(), 1e-14 * std::abs(expected)) << k;
    }
    // One source at 3 + 4i: the amplitudes it enters gain the weight, the
    // others keep their bits.
    auto one = unit;
    one[0].weight = {3.0, 4.0};
    const std::vector<Complex> single = amplitudes_with(one);
    std::size_t scaled = 0;
    for (std::size_t k = 0; k < plain.size(); ++k) {
        // An amplitude the source does not enter has to be equal to the last bit, so exact
        // equality is the right test for leaving it out of the scaling check.
        if (single[k] == plain[k]) continue;
        ++scaled;
        const Complex expected = Complex(3.0, 4.0) * plain[k];
        EXPECT_NEAR(single[k].real(), expected.real(), 1e-14 * std::abs(expected)) << k;
        EXPECT_NEAR(single[k].imag(), expected.imag(), 1e-14 * std::abs(expected)) << k;
    }
    // Guards the loop above: if the weight had no effect at all, each amplitude would be skipped
    // and nothing would have been checked.
    EXPECT_GT(scaled, 0u);
    // A zero weight clears the rows the previous tile left, for the active
    // points only.
    const CompiledSource& first = a.inputs.sources[0];
    auto zeroed = unit;
    zeroed[0].weight = {0.0, 0.0};
    // Sixteen doubles a point, so three points are the first 48 values.
    auto three = engine::MomentumBatch::flat(std::span(momenta).first(3 * 16), 3, 4, std::nullopt);
    ASSERT_TRUE(three);
    // Fills eight points with the default states first. The rows then hold nonzero values, both
    // for the zero weight to clear and for the inactive points to keep.
    ASSERT_TRUE(fill_compiled_direct_arena_input_tile(a, *nine, 0, 8));
    // A component is found through its physical plane: the plane number times the pitch is the
    // start of its row, and the point is added to that. Using the component number directly would
    // read another value once planes are shared.
    const std::uint64_t row = std::uint64_t{a.physical_plane[first.start]} * a.pitch;
    const double kept = a.current_real[row + 3];
    // Point 3 is the first one that the three-point fill must leave alone. Its value has to differ
    // from zero, or keeping it could not be told from clearing it.
    ASSERT_NE(kept, 0.0);
    ASSERT_TRUE(fill_compiled_direct_arena_input_tile(a, *three, 0, 3, &zeroed));
    for (std::uint64_t c = first.start; c < first.end; ++c)
        for (std::uint64_t p = 0; p < 3; ++p) {
            const std::uint64_t at = std::uint64_t{a.physical_plane[c]} * a.pitch + p;
            EXPECT_EQ(a.current_real[at], 0.0);
            EXPECT_EQ(a.current_imaginary[at], 0.0);
        }
    EXPECT_EQ(a.current_real[row + 3], kept);
    // Eight points of 32 source-owned components, one model scalar.
    const CompiledDirectArenaCounters before = a.counters;
    // The fill starts at point 1 and takes eight, so it ends exactly with the last of the nine
    // points.
    ASSERT_TRUE(fill_compiled_direct_arena_input_tile(a, *nine, 1, 8));
    EXPECT_EQ(a.counters.source_fill_bytes - before.source_fill_bytes, 8u * 32u * 16u);
    // A momentum slot has four real components, 32 bytes for each point. The model scalar counted
    // next is 16 bytes for the whole tile.
    EXPECT_EQ(a.counters.momentum_fill_bytes - before.momentum_fill_bytes, 8u * a.inputs.momentum_slots.size() * 32u);
    EXPECT_EQ(a.counters.scalar_fill_bytes - before.scalar_fill_bytes, 16u);
    // Labels 1 and 3 with leg 3 flagged; a slot without labels.
    a.inputs.momentum_slots[0].external_labels = {1, 3};
    a.inputs.incoming_legs = {0, 0, 1, 0};
    a.inputs.momentum_slots[1].external_labels = {};
    ASSERT_TRUE(fill_compiled_direct_arena_input_tile(a, *nine, 0, 8));
    const auto& s0 = a.inputs.momentum_slots[0];
    const auto& s1 = a.inputs.momentum_slots[1];
    for (std::uint64_t p = 0; p < 8; ++p)
        for (std::uint64_t k = 0; k < 4; ++k) {
            // Labels count from one, so labels 1 and 3 are entries 0 and 2 of the event. The flag
            // on leg 3 turns its sign. The fill starts at point 0, so point p of the tile is event
            // p.
            EXPECT_EQ(a.momentum[(s0.component_start + k) * a.pitch + p], b.events[p][0][k] - b.events[p][2][k]);
            // A slot without labels is an empty sum. Its rows must be written with zeros, because
            // they still hold the values of the fill before.
            EXPECT_EQ(a.momentum[(s1.component_start + k) * a.pitch + p], 0.0);
        }
}

TEST_F(DirectArena, InputTileRefusals) {
    // Stands for no explicit states, in which case the fill gets a null pointer. Zero could not
    // play this part, since an empty list of states is a different input.
    constexpr std::size_t kDefault = std::numeric_limits<std::size_t>::max();
    const Batch b = batch(91.2, 9, 5, 1.0);
    const std::vector<double> momenta = flat(b.events);
    // Nine points of three legs, 9 × 3 × 4 = 108 values. Their contents do not matter, because the
    // number of legs is refused before a momentum is used.
    std::vector<double> three_legs(momenta.begin(), momenta.begin() + 9 * 12);
    struct Refusal {
        std::string label;
        std::function<void(CompiledDirectArena&)> edit;
        bool three_legs = false;
        std::uint64_t points = 8;
        std::size_t states = kDefault;  // explicit states
        CorvestaErrorKind kind;
        std::string message;
    };
    // Replaces the labels of slot 0. In {2, 0} the bad label follows a good one, so the check has
    // to look at more than the first.
    const auto labels = [](std::vector<std::uint64_t> l) {
        return [l](CompiledDirectArena& a) { a.inputs.momentum_slots[0].external_labels = l; };
    };
    // Each row spoils one property of a freshly loaded arena of pitch 8. An empty and a reversed
    // source range are separate rows because their errors differ: with end below start the
    // unsigned length would wrap around, and that is reported as an underflow.
    const std::vector<Refusal> table = {
        {"no points",
         {},
         false,
         0,
         kDefault,
         CorvestaErrorKind::InvalidArgument,
         "compiled Direct-Arena input tile has 0 points, expected 1..=8"},
        {"one point beyond the capacity",
         {},
         false,
         9,
         kDefault,
         CorvestaErrorKind::InvalidArgument,
         "compiled Direct-Arena input tile has 9 points, expected 1..=8"},
        {"three legs",
         {},
         true,
         8,
         kDefault,
         CorvestaErrorKind::InvalidArgument,
         "compiled Direct-Arena input has 3 external legs, expected 4"},
        {"one explicit state for eight sources",
         {},
         false,
         8,
         1,
         CorvestaErrorKind::InvalidArgument,
         "compiled Direct-Arena source-state count 1 does not match source count 8"},
        {"a model scalar more than the leaves are bound to",
         [](CompiledDirectArena& a) { a.inputs.model_parameter_values.push_back(1.0); }, false, 8, kDefault,
         CorvestaErrorKind::Integrity, "compiled Direct-Arena model-scalar count 2 does not match 1"},
        {"an empty source range", [](CompiledDirectArena& a) { a.inputs.sources[1].end = a.inputs.sources[1].start; },
         false, 8, kDefault, CorvestaErrorKind::Integrity,
         "compiled Direct-Arena source 1 has an invalid component range"},
        {"a reversed source range",
         [](CompiledDirectArena& a) { a.inputs.sources[1].end = a.inputs.sources[1].start - 1; }, false, 8, kDefault,
         CorvestaErrorKind::Integrity, "compiled Direct-Arena source component range underflows"},
        {"a label 0 after a valid one", labels({2, 0}), false, 8, kDefault, CorvestaErrorKind::Integrity,
         "compiled Direct-Arena momentum labels are one-based"},
        {"a label beyond the legs", labels({5}), false, 8, kDefault, CorvestaErrorKind::Integrity,
         "compiled Direct-Arena momentum slot 0 references absent external leg 5"},
        {"side flags for two legs", [](CompiledDirectArena& a) { a.inputs.incoming_legs.resize(2); }, false, 8,
         kDefault, CorvestaErrorKind::Integrity, "compiled Direct-Arena external-side metadata is incomplete"},
        {"a slot of three components", [](CompiledDirectArena& a) { a.inputs.momentum_slots[0].component_stop -= 1; },
         false, 8, kDefault, CorvestaErrorKind::Integrity,
         "compiled Direct-Arena momentum slot 0 has an invalid component range"},
    };
    for (const Refusal& r : table) {
        SCOPED_TRACE(r.label);
        // Loaded anew for each row, since the edits change the arena itself and are not undone.
        auto a = load_compiled_direct_arena(manifest_of("ee_mumu"), libraries("ee_mumu"), states(), 8);
        ASSERT_TRUE(a) << a.error().message;
        // The expected texts speak of momentum slot 0 by its id, while the edits go by position.
        // This makes sure that the two agree.
        ASSERT_EQ(a->inputs.momentum_slots[0].momentum_slot_id, 0u);
        if (r.edit) r.edit(*a);
        auto batch = r.three_legs ? engine::MomentumBatch::flat(three_legs, 9, 3, std::nullopt)
                                  : engine::MomentumBatch::flat(momenta, 9, 4, std::nullopt);
        ASSERT_TRUE(batch);
        std::vector<CompiledWeightedSourceState> explicit_states;
        // Adds no state at all when the row uses the default, otherwise the first r.states sources
        // with weight 1.
        for (std::size_t k = 0; r.states != kDefault && k < r.states; ++k)
            explicit_states.push_back({a->inputs.sources[k].descriptor, {1.0, 0.0}});
        auto filled = fill_compiled_direct_arena_input_tile(*a, *batch, 0, r.points,
                                                            r.states == kDefault ? nullptr : &explicit_states);
        ASSERT_FALSE(filled);
        EXPECT_EQ(filled.error().kind, r.kind);
        EXPECT_EQ(filled.error().message, r.message);
    }
}

// The tile shape: per-point counts by hand, capacities from the cache
// budget (4 MiB over 8-byte values, rounded down to a power of two).
TEST(CompiledTileShape, CountsAndCapacities) {
    // An access record with the two figures the shape depends on: how many values a leaf touches
    // for a point, and how many it keeps between tiles. Its reads and writes stay empty.
    const auto leaf = [](std::uint64_t footprint, std::uint64_t persistent) {
        CompiledLeafAccess a;
        a.local_footprint = footprint;
        a.persistent_scalars = persistent;
        return a;
    };
    // 8 momentum components, 5 physical planes, 3 amplitudes, 4 persistent
    // values: 8 + 10 + 6 + 4 + 1; 3 source-owned components: 8 + 6 + 1.
    const std::vector<std::vector<CompiledLeafAccess>> stages = {{leaf(12, 1), leaf(6, 0)}, {leaf(4, 3)}};
    // The numbers after the leaves are 5 physical planes, 3 source-owned components, 8 momentum
    // components and 3 amplitudes, then the single-point flag and the reducer's scratch.
    auto single = derive_compiled_direct_arena_tile_shape(stages, {leaf(2, 0)}, 5, 3, 8, 3, true, 20000);
    ASSERT_TRUE(single) << single.error().message;
    // The hot working set is the larger of the widest leaf, 12 values, and the source fill, 15, so
    // 15. In single-point mode the scratch of 20000 is left out: both capacities are 1 and the
    // last field is 0.
    EXPECT_EQ(*single, (CompiledDirectArenaTileShape{1, 1, 29, 4, 15, 15, 15, 0}));
    // With the reducer: a leaf of 1000 values per point fits 512 points in
    // the cache, so the 32 asked for; a reducer scratch of 20000 values fits
    // 26, so 16.
    auto widened = derive_compiled_direct_arena_tile_shape({{leaf(1000, 0)}}, {leaf(2, 0)}, 5, 3, 8, 3, false, 20000);
    ASSERT_TRUE(widened) << widened.error().message;
    // The budget is 4 MiB / 8 = 524288 values. Divided by 1000 it gives 524, rounded down to 512
    // and limited to 32. Divided by the scratch of 20000 it gives 26, rounded down to 16. The
    // physical count is 8 + 10 + 6 + 0 + 1 = 25.
    EXPECT_EQ(*widened, (CompiledDirectArenaTileShape{32, 16, 25, 0, 20000, 1000, 15, 20000}));
    struct Refusal {
        std::string label;
        std::vector<std::vector<CompiledLeafAccess>> stages;
        std::vector<CompiledLeafAccess> amplitude;
        std::uint64_t sources, momentum, amplitudes;
        std::string message;
    };
    // The largest unsigned word. top / 2 + 1 is 2⁶³, which wraps to 0 when doubled for real and
    // imaginary parts, so an unchecked sum would look small and pass.
    const std::uint64_t top = std::numeric_limits<std::uint64_t>::max();
    const std::vector<Refusal> table = {
        {"no leaves anywhere",
         {{}, {}},
         {},
         3,
         8,
         3,
         "compiled Direct-Arena production schedule has no evaluator leaves"},
        {"persistent values overflow",
         {{leaf(2, top)}},
         {leaf(2, 1)},
         3,
         8,
         3,
         "compiled Direct-Arena persistent scalar footprint overflows"},
        {"amplitudes beyond the signed word",
         stages,
         {leaf(2, 0)},
         3,
         8,
         top / 2 + 1,
         "compiled Direct-Arena physical per-point shape overflows"},
        {"momentum components at the top",
         stages,
         {leaf(2, 0)},
         3,
         top - 2,
         3,
         "compiled Direct-Arena physical per-point shape overflows"},
        {"source-owned components overflow",
         stages,
         {leaf(2, 0)},
         top / 2 + 1,
         8,
         3,
         "compiled Direct-Arena source working set overflows"},
    };
    for (const Refusal& r : table) {
        SCOPED_TRACE(r.label);
        auto shape = derive_compiled_direct_arena_tile_shape(r.stages, r.amplitude, 5, r.sources, r.momentum,
                                                             r.amplitudes, true, 0);
        ASSERT_FALSE(shape);
        EXPECT_EQ(shape.error().kind, CorvestaErrorKind::Integrity);
        EXPECT_EQ(shape.error().message, r.message);
    }
}

// A loaded arena's shape: one point per tile without a widening reducer,
// and the figures the profile reports are the shape's.
TEST_F(DirectArena, TheLoadedShapeIsSinglePointAndReported) {
    auto arena = load_compiled_direct_arena(manifest_of("ee_mumu"), libraries("ee_mumu"), states());
    ASSERT_TRUE(arena) << arena.error().message;
    const CompiledDirectArenaTileShape& shape = arena->tile_shape;
    EXPECT_EQ(arena->pitch, 1u);
    EXPECT_EQ(shape.tile_capacity, 1u);
    EXPECT_EQ(shape.reduction_tile_capacity, 1u);
    // Complex planes and amplitudes count twice, momenta once, plus one model scalar. Native
    // leaves keep no persistent values, so that term is absent here, unlike in the arena with JIT
    // stages.
    EXPECT_EQ(shape.physical_scalars_per_point,
              arena->momentum_components + 2 * arena->physical_plane_count + 2 * arena->amplitude_components + 1);
    // The source fill touches the momenta, the 32 source-owned components as real and imaginary
    // parts, and the one scalar. The planes of computed currents do not count for it.
    EXPECT_EQ(shape.source_scalars_per_point, arena->momentum_components + 2 * 32 + 1);
    const auto figures = direct_arena_engine_figures(*arena);
    EXPECT_EQ(figures.physical_scalar_values_per_point, shape.physical_scalars_per_point);
    EXPECT_EQ(figures.hot_scalar_values_per_point, shape.hot_scalars_with_reduction_per_point);
    EXPECT_EQ(figures.source_scalar_values_per_point, shape.source_scalars_per_point);
    EXPECT_EQ(figures.reduction_scalar_values_per_point, 0u);
}

// A leaf manifest must name what the evaluator tree holds; the plane-arena
// contract checks most of it first with its own texts, so the identity
// check is pinned on the records themselves (first leaf of the first stage
// of the all-JIT and of the native e+ e- manifests).
TEST_F(DirectArena, LeafIdentityRefusals) {
    auto jit = manifest_records::read_execution_manifest_document(generator("ee_mumu jit_stages plane_arena"));
    ASSERT_TRUE(jit) << jit.error().to_string();
    auto native = manifest_of("ee_mumu");
    // The three records the identity check compares, as copies, so that an edit in one row stays
    // in that row.
    struct Records {
        evaluator::CompiledPlaneArenaStageManifest stage;
        evaluator::CompiledPlaneLeafManifest leaf;
        evaluator::EvaluatorManifest node;
    };
    // The leaf at position 0 of the plane arena and the node at position 0 of the evaluator tree
    // belong together, because the layout lists the leaves in the same order. The node is copied
    // out, as the layout lives only inside this lambda.
    const auto records_of = [](const manifest_records::ExecutionManifest& m) {
        const auto& stage = m.compiled.stage_evaluators->stages[0];
        auto layout = evaluator::build_evaluator_leaf_layout(stage.evaluator);
        EXPECT_TRUE(layout) << layout.error().message;
        return Records{*stage.compiled_plane_arena, stage.compiled_plane_arena->leaves[0], *(*layout)[0].node};
    };
    const Records jit_leaf = records_of(*jit), native_leaf = records_of(native);
    // Access to the JIT alternative of the node. It throws if the node holds something else, so a
    // row must set `is_jit` to match the accessor its edit uses.
    const auto tarnex = [](Records& r) -> evaluator::TarnexApplication& {
        return std::get<evaluator::TarnexApplication>(
            static_cast<std::variant<evaluator::TarnexApplication, evaluator::Jit, evaluator::CompiledComplex,
                                     evaluator::Chunked>&>(r.node));
    };
    const auto compiled = [](Records& r) -> evaluator::CompiledComplex& {
        return std::get<evaluator::CompiledComplex>(
            static_cast<std::variant<evaluator::TarnexApplication, evaluator::Jit, evaluator::CompiledComplex,
                                     evaluator::Chunked>&>(r.node));
    };
    const std::string jit_identity = "compiled TarnEx Direct-Arena leaf identity is inconsistent";
    const std::string native_identity = "compiled native Direct-Arena leaf identity is inconsistent";
    struct Row {
        std::string label;
        bool is_jit;
        std::function<void(Records&)> edit;
        CorvestaErrorKind kind;
        std::string message;  // empty: accepted
    };
    // Several rows change two records in step, for instance the leaf and the stage, so that a
    // comparison between these two alone would find nothing. `kind` is not looked at in the rows
    // that are accepted.
    const std::vector<Row> table = {
        {"JIT leaf as generated", true, [](Records&) {}, CorvestaErrorKind::Integrity, ""},
        {"JIT leaf at level 2 declaring direct code generation at 3", true,
         [&](Records& r) {
             tarnex(r).optimization_level = 2;
             r.leaf.optimization_level = 2;
             r.leaf.direct_codegen_optimization_level = 3;
         },
         CorvestaErrorKind::Integrity, jit_identity},
        {"JIT leaf level differs from its evaluator's", true, [&](Records& r) { r.leaf.optimization_level ^= 1; },
         CorvestaErrorKind::Integrity, jit_identity},
        {"JIT leaf names another image", true, [](Records& r) { r.leaf.application_path += ".other"; },
         CorvestaErrorKind::Integrity, jit_identity},
        {"JIT stage under the native ABI", true,
         [](Records& r) { r.stage.application_abi = "pyvorantel-native-compiled-direct-application-v1"; },
         CorvestaErrorKind::Integrity, jit_identity},
        {"JIT leaf and stage agree on another source ABI", true,
         [&](Records& r) {
             r.leaf.source_application_abi = r.stage.source_application_abi = "pyvorantel-tarnex-plane-application-v1";
             tarnex(r).plane_application->application_abi = r.leaf.source_application_abi;
         },
         CorvestaErrorKind::Integrity, jit_identity},
        {"JIT evaluator at level 4", true, [&](Records& r) { tarnex(r).optimization_level = 4; },
         CorvestaErrorKind::Compatibility,
         "compiled-plane-arena-v1 supports compiled JIT optimization levels 0 through 3"},
        {"JIT evaluator without a plane application", true, [&](Records& r) { tarnex(r).plane_application.reset(); },
         CorvestaErrorKind::Compatibility,
         "compiled TarnEx leaf predates the standard plane application ABI; regenerate the artifact"},
        {"native leaf as generated", false, [](Records&) {}, CorvestaErrorKind::Integrity, ""},
        {"native leaf at levels 2 and 2", false,
         [](Records& r) { r.leaf.optimization_level = r.leaf.direct_codegen_optimization_level = 2; },
         CorvestaErrorKind::Integrity, native_identity},
        {"native leaf names another library", false, [](Records& r) { r.leaf.application_path = "kernels/other.so"; },
         CorvestaErrorKind::Integrity, native_identity},
        {"native stage under the JIT source ABI", false,
         [](Records& r) { r.stage.source_application_abi = "pyvorantel-tarnex-plane-application-v2"; },
         CorvestaErrorKind::Integrity, native_identity},
        {"native evaluator of the JIT backend", false,
         [&](Records& r) { compiled(r).runtime_capability = "symbolica.jit.complex-f64.v1"; },
         CorvestaErrorKind::Compatibility, "compiled native Direct-Arena leaf has an incompatible backend"},
        {"native evaluator of real numbers", false, [&](Records& r) { compiled(r).number_type = "real"; },
         CorvestaErrorKind::Compatibility, "compiled native Direct-Arena leaf has an incompatible backend"},
        {"native evaluator without a DirectApplication", false,
         [&](Records& r) { compiled(r).native_direct_application.reset(); }, CorvestaErrorKind::Compatibility,
         "compiled native Direct-Arena leaf has no plane-native DirectApplication; regenerate the artifact"},
        {"a row JIT evaluator as the leaf", true,
         [](Records& r) {
             static_cast<std::variant<evaluator::TarnexApplication, evaluator::Jit, evaluator::CompiledComplex,
                                      evaluator::Chunked>&>(r.node) = evaluator::Jit{};
         },
         CorvestaErrorKind::Compatibility, "compiled Direct-Arena stage ee_mumu.stage1 contains an unsupported leaf"},
    };
    for (const Row& row : table) {
        SCOPED_TRACE(row.label);
        Records r = row.is_jit ? jit_leaf : native_leaf;
        row.edit(r);
        auto checked = check_compiled_direct_arena_leaf_identity(r.stage, r.leaf, r.node, "ee_mumu.stage1");
        if (row.message.empty()) {
            EXPECT_TRUE(checked) << checked.error().message;
            continue;
        }
        ASSERT_FALSE(checked);
        EXPECT_EQ(checked.error().kind, row.kind);
        EXPECT_EQ(checked.error().message, row.message);
    }
}

// global × colour ÷ (identical × average), the colour factor counting as 1
// when the amplitude stage's contraction is supported and already includes
// it: color 3, global 2, average 4, identical 2 give 0.75, or 0.25.
TEST_F(DirectArena, NormalizationCountsTheColourFactorOnce) {
    struct Row {
        std::string label;
        std::optional<std::pair<bool, bool>> contraction;  // supported, includes the colour factor
        double factor;
    };
    const std::vector<Row> rows = {{"no contraction", std::nullopt, 0.75},
                                   {"supported, colour factor included", std::pair{true, true}, 0.25},
                                   {"supported, colour factor not included", std::pair{true, false}, 0.75},
                                   {"unsupported, colour factor included", std::pair{false, true}, 0.75}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        auto m = manifest_of("ee_mumu");
        auto& n = *m.runtime_schema.normalization;
        n.color_factor = 3.0;
        n.global_coupling_factor = 2.0;
        n.average_factor = 4.0;
        n.identical_factor = 2.0;
        if (row.contraction) {
            // Only the two flags are set. The contraction has no entries, which does not matter
            // here because the inputs are built without an amplitude being reduced.
            generic_plan::GenericColorContractionManifest c;
            c.supported = row.contraction->first;
            c.includes_color_factor = row.contraction->second;
            m.runtime_schema.amplitude_stage.color_contraction = c;
        }
        auto inputs = build_compiled_runtime_inputs(m);
        ASSERT_TRUE(inputs) << inputs.error().message;
        // Exact equality is possible because the factors are small integers and 6/8 and 2/8 have
        // exact binary forms.
        EXPECT_EQ(inputs->normalization_factor, row.factor);
    }
}

// Of two particle entries with the same code the later one gives the mass:
// the muon sources (legs 3 and 4) take 2.0, the electron sources keep 0.
TEST_F(DirectArena, TheLaterParticleEntryGivesTheSourceMass) {
    auto m = manifest_of("ee_mumu");
    auto& particles = m.runtime_schema.model->particles;
    // A copy of the entry, not a reference, since push_back may move the vector's storage. The
    // original stays in the list, so three entries share the code 13 and the last one has to win.
    auto muon = *std::find_if(particles.begin(), particles.end(), [](const auto& p) { return p.pdg == 13; });
    muon.mass = 1.0;
    particles.push_back(muon);
    muon.mass = 2.0;
    particles.push_back(muon);
    EXPECT_EQ(compiled_particle_masses(m.runtime_schema).at(13), 2.0);
    auto inputs = build_compiled_runtime_inputs(m);
    ASSERT_TRUE(inputs) << inputs.error().message;
    // Checks that the choice made in the mass table also reaches the source descriptors, and that
    // it stays with the muon legs.
    for (const CompiledSource& s : inputs->sources)
        EXPECT_EQ(s.descriptor.mass, s.descriptor.leg_label >= 3 ? 2.0 : 0.0) << "source " << s.descriptor.source_id;
}

TEST_F(DirectArena, LoadRefusals) {
    struct Refusal {
        std::string label;
        std::function<void(manifest_records::ExecutionManifest&)> edit;
        // Text added to the evaluator states of the `_0` leaves by states(). Empty means that the
        // payloads match their digests.
        std::string tamper;
        CorvestaErrorKind kind;
        std::string message;
    };
    // The first photon leaf, native and inside a chunked evaluator. The row edits change it
    // through this reference, so they act on the manifest about to be loaded.
    const auto first_leaf = [](manifest_records::ExecutionManifest& m) -> evaluator::CompiledComplex& {
        using Node =
            std::variant<evaluator::TarnexApplication, evaluator::Jit, evaluator::CompiledComplex, evaluator::Chunked>;
        auto& chunked =
            std::get<evaluator::Chunked>(static_cast<Node&>(m.compiled.stage_evaluators->stages[0].evaluator));
        return std::get<evaluator::CompiledComplex>(static_cast<Node&>(chunked.chunks[0]));
    };
    // Makes an edit that sets one normalization factor, chosen by a pointer to member, so the four
    // factor rows differ in field and value only.
    const auto norm = [](double manifest_records::GenericRuntimeNormalizationManifest::* field, double value) {
        return [field, value](manifest_records::ExecutionManifest& m) {
            (*m.runtime_schema.normalization).*field = value;
        };
    };
    const std::string leaf = "ee_mumu_photon_0";
    const double inf = std::numeric_limits<double>::infinity(), nan = std::numeric_limits<double>::quiet_NaN();
    // The divisors, identical and average factor, must be finite and nonzero, while the colour and
    // coupling factors must be finite. The two groups therefore have different texts.
    const std::vector<Refusal> table = {
        {"state digest differs from the payload",
         {},
         "tampered",
         CorvestaErrorKind::Integrity,
         "native compiled DirectApplication " + leaf + " evaluator-state digest does not match payload state/" + leaf +
             ".bin"},
        {"no evaluator-state payload", [&](auto& m) { first_leaf(m).evaluator_state_path.reset(); }, "",
         CorvestaErrorKind::Integrity,
         "native compiled DirectApplication " + leaf + " names no evaluator-state payload"},
        {"descriptor lane width differs from the library's",
         [&](auto& m) {
             // The stack size is halved along with the lane width, which keeps the descriptor
             // consistent in itself. The contradiction that remains is with the library, which was
             // built for width 4.
             auto& app = *first_leaf(m).native_direct_application;
             app.simd_lane_width = 2;
             app.logical_stack_bytes /= 2;
         },
         "", CorvestaErrorKind::Integrity,
         "native compiled DirectApplication ee_mumu.so lane width 4 does not match its descriptor's simd_lane_width 2"},
        // The photon stage's coupling input names model parameter 5 while
        // its global component is parameter 0's (the only one).
        {"a model-parameter input whose id and component disagree",
         [](auto& m) {
             // The id is changed in the stage's inputs and in the arena's bindings alike. If it
             // were changed in one of them, their comparison would fail first and the check meant
             // here would not be reached.
             auto& stage = m.compiled.stage_evaluators->stages[0];
             for (auto& c : stage.input_components)
                 if (c.kind == "model_parameter") c.source_id = 5;
             for (auto& b : stage.compiled_plane_arena->input_bindings)
                 if (b.kind == "model_parameter") b.source_id = 5;
         },
         "", CorvestaErrorKind::Integrity,
         "native compiled DirectApplication parameter binding 24 names model parameter 5, not the parameter 0 of its "
         "global component"},
        {"a function name that is no C identifier",
         [&](auto& m) {
             // The name stands in the evaluator and in its direct application. Both are changed,
             // so that the refusal is about the form of the name and not about a difference
             // between the two.
             first_leaf(m).function_name = "ee-mumu.photon_0";
             first_leaf(m).native_direct_application->function_name = "ee-mumu.photon_0";
         },
         "", CorvestaErrorKind::InvalidArgument,
         "native compiled DirectApplication function name ee-mumu.photon_0 is not a portable C identifier"},
        {"a leaf of another backend",
         [&](auto& m) { first_leaf(m).runtime_capability = "symbolica.jit.complex-f64.v1"; }, "",
         CorvestaErrorKind::Compatibility, "compiled native Direct-Arena leaf has an incompatible backend"},
        {"zero identical factor", norm(&manifest_records::GenericRuntimeNormalizationManifest::identical_factor, 0.0),
         "", CorvestaErrorKind::Artifact,
         "execution plan normalization identical_factor is 0, expected a finite nonzero value"},
        {"NaN average factor", norm(&manifest_records::GenericRuntimeNormalizationManifest::average_factor, nan), "",
         CorvestaErrorKind::Artifact,
         "execution plan normalization average_factor is nan, expected a finite nonzero value"},
        {"infinite colour factor", norm(&manifest_records::GenericRuntimeNormalizationManifest::color_factor, inf), "",
         CorvestaErrorKind::Artifact, "execution plan normalization color_factor is inf, expected a finite value"},
        {"infinite coupling factor",
         norm(&manifest_records::GenericRuntimeNormalizationManifest::global_coupling_factor, -inf), "",
         CorvestaErrorKind::Artifact,
         "execution plan normalization global_coupling_factor is -inf, expected a finite value"},
        // The muon stage's first current written over the e+ source's
        // components, in the DAG and the plane bindings alike (which the
        // validation and the contract both accept): the source fill and the
        // stage would share planes and the current the roots read would be
        // a zero component.
        {"a stage output over a source's components",
         [](auto& m) {
             // Slot 0 of the second stage is moved to components 0 to 3, which belong to the first
             // source, and the bindings follow. This makes the manifest agree with itself, so the
             // overlap with the source is the one thing left to object to.
             auto& stage = m.compiled.stage_evaluators->stages[1];
             stage.output_slots[0].component_start = 0;
             stage.output_slots[0].component_stop = 4;
             for (auto& b : stage.compiled_plane_arena->output_bindings)
                 if (b.output_index < 4) b.component = b.output_index;
         },
         "", CorvestaErrorKind::Integrity,
         "compiled Direct-Arena stage ee_mumu.stage2 writes canonical source component 0"},
    };
    test_support::expect_refusals(table, [](const Refusal& r) {
        // A new manifest for each row, so each one fails for its own edit. The tampered states are
        // passed on in the same way as the good ones.
        auto m = manifest_of("ee_mumu");
        if (r.edit) r.edit(m);
        return load_compiled_direct_arena(m, libraries("ee_mumu"), states(r.tamper));
    });
}

// A materialised helicity recurrence answers only through its schedules: a
// colour topology replay or the FFT diagnostic would evaluate the plan as
// written (bypassing the routes a quotient plan needs), so each pairing is
// refused at load (the FFT one by the validation), while the recurrence
// alone loads, and so does the recurrence with an LC topology replay, whose
// representatives the lane runs through the schedules.
TEST_F(DirectArena, AHelicityMaterialisationRefusesTheRoadsThatBypassItsSchedules) {
    // Parsed anew at each call, since the cases edit the manifest or move it into a load.
    const auto lane_manifest = [] {
        auto m = manifest_records::read_execution_manifest_document(generator("gg_gg plane_arena helicity_lane"));
        EXPECT_TRUE(m) << m.error().to_string();
        return std::move(*m);
    };
    auto alone = load_compiled_direct_arena(lane_manifest(), libraries("gg_gg"), states());
    ASSERT_TRUE(alone) << alone.error().message;
    // The groups of the recurrence arena, copied. The replay added to this manifest has to route
    // exactly these groups, or it would be refused for its routes and not for the combination.
    const auto groups = alone->reducer.coherent_groups;
    const LabelPermutation swap_incoming = {{1, 2}, {2, 1}};
    const auto lc_replay = [](manifest_records::ExecutionManifest& m) {
        // Exchanges the two outgoing gluons, which stay on their side. An exchange across the
        // sides would be refused for the leg roles and would say nothing about the recurrence.
        m.compiled.lc_topology_replay = two_sector_lc_replay({{3, 4}, {4, 3}});
    };
    // The replay case is complete with its proof, so the load gets as far as the combination with
    // the recurrence. The FFT case needs the payload record only, because the validation already
    // refuses it.
    const struct {
        const char* name;
        std::function<manifest_records::ExecutionManifest(manifest_records::ExecutionManifest)> edit;
        const char* message;
    } cases[] = {
        {"colour topology replay", [&](auto m) { return proven_replay(std::move(m), groups, swap_incoming); },
         "the compiled Direct-Arena of this build does not run a helicity materialisation with colour topology replay; regenerate the artifact without it"},
        {"FFT diagnostic",
         [](auto m) {
             m.color_contraction_payload = manifest_records::CompiledColorContractionPayloadManifest{"color/fft.bin"};
             return m;
         },
         "compiled symmetric-group FFT diagnostic supports only selected-helicity FullColour total execution without "
         "selector or topology-replay lanes"},
    };
    test_support::expect_refusals(
        cases,
        [&](const auto& c) {
            return load_compiled_direct_arena(c.edit(lane_manifest()), libraries("gg_gg"), states());
        },
        CorvestaErrorKind::Compatibility);
    // The dense reference road runs the recurrence through its schedules,
    // built against the physical helicities it is given: with none it
    // refuses rather than evaluate the plan as written.
    auto dense = load_generic_dag_runtime(lane_manifest(), libraries("gg_gg"), {.dense_reference_road = true});
    ASSERT_FALSE(dense);
    EXPECT_EQ(dense.error().kind, CorvestaErrorKind::Artifact);
    EXPECT_EQ(dense.error().message, "physics metadata has no helicity axis");
    auto lc = lane_manifest();
    lc_replay(lc);
    auto with_lc = load_compiled_direct_arena(std::move(lc), libraries("gg_gg"), states());
    ASSERT_TRUE(with_lc) << with_lc.error().message;
    // The same replays without the recurrence are not refused by this rule.
    auto replayed = load_compiled_direct_arena(proven_replay(manifest_of("gg_gg"), groups, swap_incoming),
                                               libraries("gg_gg"), states());
    ASSERT_TRUE(replayed) << replayed.error().message;
}

}  // namespace
}  // namespace corvesta::evaluation
