// The compiled lane's dense reference road over the golden e+ e- → μ+ μ-
// manifest of the test-side generator, whose kernels are compiled here from
// the generator's C bodies and loaded from their bytes through the library
// snapshot: over 1000 points at √s = 91.2 GeV and at 1 TeV the spin-averaged
// value equals the textbook e⁴(1 + cos²θ), and rotations and boosts of the
// event leave it unchanged.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <algorithm>
#include <array>
#include <complex>
#include <random>
#include <map>
#include <string>
#include <utility>

#include "core/engine/evaluation/compiled_runtime.hpp"
#include "tests/core/engine/evaluation/compiled_test_support.hpp"
#include "core/evaluator/amplitude/resolved_amplitudes.hpp"
#include "core/physics/physics_json.hpp"
#include "jit/compiler/application_file.hpp"
#include "jit/compiler/symbolica.hpp"
#include "core/evaluator/aosoa.hpp"
#include "core/evaluator/native_library.hpp"
#include "tests/support/jit/row_image.hpp"

#include <fmt/format.h>

namespace corvesta::evaluation {
namespace {

namespace fs = std::filesystem;

// The kernels of a golden manifest ("ee_mumu" or "gg_gg"), compiled from
// the generator's C bodies.
std::vector<std::uint8_t> compile_kernels(const std::string& process) {
    return compile_generated_kernels(process, process + " kernels");
}

// The function-local static compiles the kernels on the first call and keeps the bytes for the
// rest of the process, so the tests share one compilation. A failed compilation leaves an empty
// vector that is kept as well; the fixture reads emptiness as "no compiler".
const std::vector<std::uint8_t>& kernel_library() {
    static const std::vector<std::uint8_t> bytes = compile_kernels("ee_mumu");
    return bytes;
}

// The test's own bytes stand for the verified payload of "kernels/ee_mumu.so".
evaluator::NativeLibraryLoader loader() {
    // The returned callable accepts exactly one library path. A manifest that asks for another
    // path gets an artifact error instead of kernels that do not belong to it.
    return [](std::string_view path) -> Result<std::shared_ptr<evaluator::NativeEvaluatorLibrary>> {
        if (path != "kernels/ee_mumu.so") return std::unexpected(CorvestaError::artifact("unexpected library path"));
        return evaluator::load_native_library_snapshot(kernel_library(), "ee_mumu.so");
    };
}

// Builds a new manifest on each call, since loading takes it by value and one test edits its copy
// first. The check is an EXPECT because the fatal ASSERT form needs a function that returns void.
manifest_records::ExecutionManifest golden() {
    auto m = manifest_records::read_execution_manifest_document(generator("ee_mumu"));
    EXPECT_TRUE(m) << m.error().to_string();
    return std::move(*m);
}

// Skipping in SetUp keeps the test body from running, so the bodies may rely on a non-empty kernel
// library. Asking for the library here also triggers the one-time compilation.
class ReferenceRoad : public ::testing::Test {
protected:
    void SetUp() override {
        if (kernel_library().empty()) GTEST_SKIP() << "no C compiler";
    }
};

TEST_F(ReferenceRoad, EeToMuMuEqualsTheTextbookCrossSection) {
    auto runtime = load_generic_dag_runtime(golden(), loader(), {.dense_reference_road = true});
    ASSERT_TRUE(runtime) << runtime.error().message;
    // With this alpha, e2 is about 0.09484 and e2 squared about 0.008994. The expected value
    // therefore runs from 0.008994 at cos θ = 0 to twice that, 0.017988, at cos θ = ±1.
    const double alpha = 1.0 / 132.507, e2 = 4.0 * M_PI * alpha;
    // A fixed seed repeats the same points from run to run. The generator is not reseeded between
    // the two energies, so the second pass draws other angles than the first.
    std::mt19937_64 rng(2024);
    std::uniform_real_distribution<double> u(-1.0, 1.0), angle(0.0, 2.0 * M_PI);
    for (double sqrt_s : {91.2, 1000.0}) {
        SCOPED_TRACE(sqrt_s);
        std::vector<Momenta> events;
        std::vector<double> cosines;
        for (int k = 0; k < 1000; ++k) {
            // The cosine is drawn and stored in its own statement before the azimuth, which fixes
            // the order of the draws and keeps cosines[k] paired with events[k]. The azimuth is
            // not kept because the expected value does not depend on it.
            cosines.push_back(u(rng));
            events.push_back(event(sqrt_s, cosines.back(), angle(rng)));
        }
        auto totals = evaluate_dense_totals(*runtime, flat(events), events.size());
        ASSERT_TRUE(totals) << totals.error().message;
        double worst = 0.0;
        for (std::size_t k = 0; k < events.size(); ++k) {
            const double expected = e2 * e2 * (1 + cosines[k] * cosines[k]);
            // Relative to every point's value, legs close to the beam axis included.
            ASSERT_NEAR((*totals)[k], expected, 1e-12 * expected) << "point " << k;
            // The largest relative deviation is gathered for the recorded property, which shows
            // how much of the tolerance is used even when the test passes.
            worst = std::max(worst, std::abs((*totals)[k] - expected) / expected);
        }
        EXPECT_LT(worst, 1e-12);
        RecordProperty(sqrt_s < 100 ? "worst_relative_error_91" : "worst_relative_error_1000",
                       fmt::format("{:.3g}", worst));
    }
}

TEST_F(ReferenceRoad, RotationsAndBoostsLeaveTheValueUnchanged) {
    auto runtime = load_generic_dag_runtime(golden(), loader(), {.dense_reference_road = true});
    ASSERT_TRUE(runtime) << runtime.error().message;
    std::vector<Momenta> events = {event(91.2, 0.3, 0.7)};
    // A rotation about x by 0.9 and a boost along z with β = 0.6.
    auto rotate = [](Momenta ev) {
        const double c = std::cos(0.9), s = std::sin(0.9);
        // The right-hand side is built completely from the old components before p is assigned, so
        // both new entries use the old p[2] and p[3]. The energy p[0] and the x component p[1]
        // stay as they are.
        for (auto& p : ev) p = {p[0], p[1], c * p[2] - s * p[3], s * p[2] + c * p[3]};
        return ev;
    };
    auto boost = [](Momenta ev) {
        // For b = 0.6 the factor g is 1.25. A massless momentum of energy 45.6 along +z goes to
        // 1.25 · (45.6 + 27.36) = 91.2 and one along −z to 22.8; four times their product is still
        // 91.2², so the invariant s is kept.
        const double b = 0.6, g = 1.0 / std::sqrt(1 - b * b);
        for (auto& p : ev) p = {g * (p[0] + b * p[3]), p[1], p[2], g * (p[3] + b * p[0])};
        return ev;
    };
    // The lambdas take the event by value, so events[0] stays the untouched reference and is
    // already copied when push_back makes the vector grow.
    events.push_back(rotate(events[0]));
    events.push_back(boost(events[0]));
    // Boosting the rotated event is a separate case, because the boost along z now acts on legs
    // whose z components were mixed with y.
    events.push_back(boost(rotate(events[0])));
    auto totals = evaluate_dense_totals(*runtime, flat(events), events.size());
    ASSERT_TRUE(totals) << totals.error().message;
    for (std::size_t k = 1; k < events.size(); ++k) EXPECT_NEAR((*totals)[k], (*totals)[0], 1e-12 * (*totals)[0]) << k;
}

TEST_F(ReferenceRoad, OnlyTheTestOptionBuildsAndOnlyAValidManifest) {
    // Default options leave dense_reference_road off, and the load must then fail as a
    // compatibility error even though manifest and library are good.
    auto refused = load_generic_dag_runtime(golden(), loader(), {});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, CorvestaErrorKind::Compatibility);
    auto invalid = golden();
    invalid.dag_summary.truncated = true;
    bool loaded = false;
    auto failed =
        load_generic_dag_runtime(std::move(invalid),
                                 [&loaded](std::string_view) {
                                     // The flag proves the order of the checks: the truncated
                                     // manifest has to be refused before any library is requested.
                                     // The callback would return a good library, so a failure
                                     // cannot come from here.
                                     loaded = true;
                                     return evaluator::load_native_library_snapshot(kernel_library(), "ee_mumu.so");
                                 },
                                 {.dense_reference_road = true});
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message, "generic DAG schema-v3 artifact was truncated during current construction");
    EXPECT_FALSE(loaded);
    auto runtime = load_generic_dag_runtime(golden(), loader(), {.dense_reference_road = true});
    ASSERT_TRUE(runtime);
    // One point needs 4 legs times 4 components, 16 values. Passing 15 must end in an error that
    // names both counts, not in a read past the end of the input.
    EXPECT_EQ(evaluate_dense_totals(*runtime, std::vector<double>(15), 1).error().message,
              "momenta contain 15 values, expected 16 for shape (1, 4, 4)");
}

}  // namespace
}  // namespace corvesta::evaluation

namespace corvesta::evaluation {
namespace {

TEST_F(ReferenceRoad, ResolvedHelicitiesSumToTheTotals) {
    auto runtime = load_generic_dag_runtime(golden(), loader(), {.dense_reference_road = true});
    ASSERT_TRUE(runtime) << runtime.error().message;
    auto record = physics::read_process_physics_json(generator("physics"));
    ASSERT_TRUE(record) << record.error().to_string();
    auto physics = physics::resolve_physics(std::move(*record));
    ASSERT_TRUE(physics) << physics.error().message;
    const double alpha = 1.0 / 132.507, e2 = 4.0 * M_PI * alpha, sqrt_s = 91.2;
    // None of the cosines is zero, so t² and u² differ at each point. They also stay away from ±1:
    // even at 0.9 the smaller term t²/s² is 0.0025, far above the cut that separates live from
    // vanishing helicities.
    const std::vector<double> cosines = {-0.8, -0.1, 0.35, 0.9};
    std::vector<Momenta> events;
    for (double c : cosines) events.push_back(event(sqrt_s, c, 0.4));
    const std::vector<double> momenta = flat(events);
    // This run fills the amplitudes that all the resolved evaluations below read. Another batch
    // run on this runtime in between would replace them and break the match with momenta and
    // totals.
    auto totals = evaluate_dense_totals(*runtime, momenta, events.size());
    ASSERT_TRUE(totals) << totals.error().message;
    // The amplitudes of the same points are still in the evaluator.
    auto resolved =
        amplitude::evaluate_resolved_amplitudes(runtime->normalization_factor, *runtime->amplitude_evaluator,
                                                events.size(), *physics, std::nullopt, std::nullopt);
    ASSERT_TRUE(resolved) << resolved.error().message;
    // Four legs with two helicities give 2⁴ = 16 columns. With a single colour column the value of
    // point p and helicity h sits at p * 16 + h, the index used below.
    ASSERT_EQ(resolved->helicities.size(), 16u);
    ASSERT_EQ(resolved->colors.size(), 1u);
    auto summed = amplitude::reduce_resolved_into_point_totals(*resolved);
    ASSERT_TRUE(summed);
    const double s = sqrt_s * sqrt_s;
    for (std::size_t p = 0; p < events.size(); ++p) {
        SCOPED_TRACE(p);
        // The tolerance is less than five times the double epsilon of 2.2e-16. Both numbers come
        // from the same stored amplitudes, so there is room for little more than summation
        // rounding.
        EXPECT_NEAR((*summed)[p], (*totals)[p], 1e-15 * (*totals)[p]);
        // Four configurations carry e⁴t²/s² or e⁴u²/s² after the average; the others vanish.
        const double t = -s * (1 - cosines[p]) / 2, u = -s * (1 + cosines[p]) / 2;
        // At cos θ = 0.9, t²/s² = 0.05² · 4 / 4 · 1 = 0.0025 and u²/s² = 0.9025. Two of each add
        // up to 1.81 = 1 + 0.9², the angular factor of the total.
        std::vector<double> nonzero;
        for (std::size_t h = 0; h < 16; ++h) {
            const double v = resolved->values[p * 16 + h];
            if (std::abs(v) > 1e-12 * (*totals)[p]) nonzero.push_back(v);
        }
        // This must be fatal, because the loop below indexes four entries.
        ASSERT_EQ(nonzero.size(), 4u);
        // Which term is smaller depends on the sign of the cosine: t² for positive values, u² for
        // negative ones. Sorting both lists compares the values without fixing which helicity
        // carries which term.
        std::sort(nonzero.begin(), nonzero.end());
        std::vector<double> expected = {e2 * e2 * t * t / (s * s), e2 * e2 * t * t / (s * s), e2 * e2 * u * u / (s * s),
                                        e2 * e2 * u * u / (s * s)};
        std::sort(expected.begin(), expected.end());
        for (int k = 0; k < 4; ++k) EXPECT_NEAR(nonzero[k], expected[k], 1e-12 * expected[k]);
    }
    // A selection keeps its columns in physics order; an unknown id is a selector error.
    auto two = amplitude::evaluate_resolved_amplitudes(runtime->normalization_factor, *runtime->amplitude_evaluator,
                                                       events.size(), *physics, std::set<std::string>{"hpppp", "hmmmm"},
                                                       std::nullopt);
    ASSERT_TRUE(two) << two.error().message;
    EXPECT_EQ(two->helicities, (std::vector<std::uint64_t>{0, 15}));
    auto unknown =
        amplitude::evaluate_resolved_amplitudes(runtime->normalization_factor, *runtime->amplitude_evaluator,
                                                events.size(), *physics, std::set<std::string>{"h?"}, std::nullopt);
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().kind, CorvestaErrorKind::Selector);
    EXPECT_EQ(unknown.error().message, "unknown resolved helicity id \"h?\"");
    // An empty set selects nothing, unlike nullopt, which selects all columns. The values are then
    // empty, but the reduction still has to return one zero per point.
    auto none = amplitude::evaluate_resolved_amplitudes(runtime->normalization_factor, *runtime->amplitude_evaluator,
                                                        events.size(), *physics, std::set<std::string>{}, std::nullopt);
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->values.empty());
    auto zeros = amplitude::reduce_resolved_into_point_totals(*none);
    ASSERT_TRUE(zeros);
    EXPECT_EQ(*zeros, std::vector<double>(events.size(), 0.0));
}

}  // namespace
}  // namespace corvesta::evaluation

namespace corvesta::evaluation {
namespace {

TEST_F(ReferenceRoad, GluonScatteringAtLeadingColourEqualsTheTextbookValue) {
    // Static storage lets the captureless library callback below read the bytes. An empty result
    // is a failure here, not a skip, because the fixture has already seen the compiler work.
    static const std::vector<std::uint8_t> bytes = compile_kernels("gg_gg");
    ASSERT_FALSE(bytes.empty());
    auto manifest = manifest_records::read_execution_manifest_document(generator("gg_gg"));
    ASSERT_TRUE(manifest) << manifest.error().to_string();
    auto runtime = load_generic_dag_runtime(
        std::move(*manifest),
        [](std::string_view path) -> Result<std::shared_ptr<evaluator::NativeEvaluatorLibrary>> {
            if (path != "kernels/gg_gg.so") return std::unexpected(CorvestaError::artifact("unexpected library path"));
            return evaluator::load_native_library_snapshot(bytes, "gg_gg.so");
        },
        {.dense_reference_road = true});
    ASSERT_TRUE(runtime) << runtime.error().message;
    const double g = 1.2177, g4 = g * g * g * g;
    auto expected = [&](double sqrt_s, double c) {
        // At c = 0, t = u = −s/2, so the bracket is 3 − 1/4 + 2 + 2 = 6.75 and the result 4.5 ·
        // 6.75 = 30.375 times g4. That is the number checked for the first event.
        const double s = sqrt_s * sqrt_s, t = -s * (1 - c) / 2, u = -s * (1 + c) / 2;
        return 4.5 * g4 * (3 - t * u / (s * s) - s * u / (t * t) - s * t / (u * u));
    };
    std::mt19937_64 rng(77);
    // The formula has poles at t = 0 and u = 0, that is at cos θ = ±1, so the cosines stop at
    // ±0.95.
    std::uniform_real_distribution<double> u(-0.95, 0.95), angle(0.0, 2.0 * M_PI);
    for (double sqrt_s : {91.2, 1000.0}) {
        SCOPED_TRACE(sqrt_s);
        // The first event is pinned to cos θ = 0 for the closed-number check. The loop therefore
        // starts at 1 and the batch still has 1000 points.
        std::vector<Momenta> events = {event(sqrt_s, 0.0, 0.3)};
        std::vector<double> cosines = {0.0};
        for (int k = 1; k < 1000; ++k) {
            cosines.push_back(u(rng));
            events.push_back(event(sqrt_s, cosines.back(), angle(rng)));
        }
        auto totals = evaluate_dense_totals(*runtime, flat(events), events.size());
        ASSERT_TRUE(totals) << totals.error().message;
        EXPECT_NEAR((*totals)[0], 30.375 * g4, 1e-12 * 30.375 * g4);
        if (sqrt_s > 100) {
            // A rotation about x and a boost along z of the first events.
            std::vector<Momenta> moved;
            for (std::size_t k = 0; k < 8; ++k) {
                Momenta ev = events[k];
                const double c = std::cos(1.1), sn = std::sin(1.1), b = 0.45, gam = 1.0 / std::sqrt(1 - b * b);
                for (auto& p : ev) {
                    // The rotation is stored in p before the next line boosts it, so the two steps
                    // compose. Swapping them would give another, equally valid, frame.
                    p = {p[0], p[1], c * p[2] - sn * p[3], sn * p[2] + c * p[3]};
                    p = {gam * (p[0] + b * p[3]), p[1], p[2], gam * (p[3] + b * p[0])};
                }
                moved.push_back(ev);
            }
            auto again = evaluate_dense_totals(*runtime, flat(moved), moved.size());
            ASSERT_TRUE(again) << again.error().message;
            for (std::size_t k = 0; k < moved.size(); ++k)
                EXPECT_NEAR((*again)[k], (*totals)[k], 1e-12 * (*totals)[k]) << k;
            // The amplitudes of the full batch are needed below.
            totals = evaluate_dense_totals(*runtime, flat(events), events.size());
            ASSERT_TRUE(totals);
        }
        double worst = 0.0;
        for (std::size_t k = 0; k < events.size(); ++k) {
            const double want = expected(sqrt_s, cosines[k]);
            ASSERT_NEAR((*totals)[k], want, 1e-12 * want) << "point " << k;
            worst = std::max(worst, std::abs((*totals)[k] - want) / want);
        }
        RecordProperty(sqrt_s < 100 ? "gg_worst_relative_error_91" : "gg_worst_relative_error_1000",
                       fmt::format("{:.3g}", worst));
        // Per ordering (a, b, c, 4): six of the sixteen helicity
        // configurations live, with the Parke-Taylor magnitudes
        // g⁴ s_ij⁴ / (s_ab s_bc s_c4 s_4a), one per pair i < j.
        const auto& amplitudes = runtime->amplitude_evaluator->amplitude_outputs;
        // The last leg stays fixed and the other three are permuted, 3! = 6 orderings. The row
        // number is also the ordering index into the amplitudes, so the rows must keep the order
        // in which the manifest lays them out.
        static constexpr int kOrderings[6][3] = {{0, 1, 2}, {0, 2, 1}, {1, 0, 2}, {1, 2, 0}, {2, 0, 1}, {2, 1, 0}};
        for (std::size_t k = 0; k < 5; ++k) {
            std::array<std::array<double, 4>, 4> out = events[k];  // all outgoing
            // Flipping the sign of the two incoming legs makes the four momenta sum to zero. One
            // formula then serves all pairs: legs 0 and 1 give s, while an incoming and an
            // outgoing leg give the negative t or u.
            for (int leg = 0; leg < 2; ++leg)
                for (auto& v : out[leg]) v = -v;
            auto sij = [&](int i, int j) {
                double q[4], q2;
                for (int m = 0; m < 4; ++m) q[m] = out[i][m] + out[j][m];
                q2 = q[0] * q[0] - q[1] * q[1] - q[2] * q[2] - q[3] * q[3];
                return q2;
            };
            double pairs[6];
            int n = 0;
            for (int i = 0; i < 4; ++i)
                for (int j = i + 1; j < 4; ++j) pairs[n++] = std::pow(sij(i, j), 4);
            // The six pairs hold s⁴, t⁴ and u⁴ twice each. Dividing by a common denominator keeps
            // the ascending order, so live[q] can be matched with pairs[q], and pairs[5] sets the
            // scale of the cut below.
            std::sort(pairs, pairs + 6);
            for (int sigma = 0; sigma < 6; ++sigma) {
                const auto& o = kOrderings[sigma];
                // For the first event, ordering (0, 1, 2) gives s² · (s/2)² = s⁴/4. The expected
                // squares are then 0.25 four times and 4 twice.
                const double den = sij(o[0], o[1]) * sij(o[1], o[2]) * sij(o[2], 3) * sij(3, o[0]);
                std::vector<double> live;
                for (int h = 0; h < 16; ++h) {
                    // A point takes 6 · 16 = 96 amplitudes, with the helicity running fastest.
                    // Point 1, ordering 2, helicity 3 is entry 96 + 32 + 3 = 131.
                    const Complex amp = amplitudes[k * 96 + sigma * 16 + h];
                    const double sq = std::norm(amp) / g4;
                    if (sq > 1e-12 * std::abs(pairs[5] / den)) live.push_back(sq);
                }
                ASSERT_EQ(live.size(), 6u) << "ordering " << sigma;
                std::sort(live.begin(), live.end());
                for (int q = 0; q < 6; ++q) EXPECT_NEAR(live[q], pairs[q] / std::abs(den), 1e-12 * live[q]) << sigma;
            }
        }
    }
}

}  // namespace
}  // namespace corvesta::evaluation

namespace corvesta::evaluation {
namespace {

using test_support::jit_row_image;

TEST_F(ReferenceRoad, EeToMuMuWithJitRootLeavesEqualsTheNativeRoad) {
    std::string listing = generator("root_listing");
    while (!listing.empty() && (listing.back() == '\n' || listing.back() == '\r')) listing.pop_back();
    const std::vector<std::uint8_t> image = jit_row_image(listing, 8);
    ASSERT_FALSE(image.empty());
    auto manifest = manifest_records::read_execution_manifest_document(generator("ee_mumu jit_roots"));
    ASSERT_TRUE(manifest) << manifest.error().to_string();
    std::uint64_t images_read = 0;
    auto runtime = load_generic_dag_runtime(std::move(*manifest), loader(), {.dense_reference_road = true},
                                            [&](std::string_view path) -> Result<evaluator::ApplicationPayload> {
                                                // The same image answers each request, labelled with
                                                // the requested path. The counter shows that the
                                                // load really asked for 16 payloads, one per root
                                                // amplitude.
                                                ++images_read;
                                                return evaluator::ApplicationPayload{image, std::string(path)};
                                            });
    ASSERT_TRUE(runtime) << runtime.error().message;
    EXPECT_EQ(images_read, 16u);
    // The native road gets its own runtime, so its batches do not overwrite the state of the JIT
    // runtime.
    auto native = load_generic_dag_runtime(golden(), loader(), {.dense_reference_road = true});
    ASSERT_TRUE(native);
    const double alpha = 1.0 / 132.507, e2 = 4.0 * M_PI * alpha;
    std::mt19937_64 rng(5);
    std::uniform_real_distribution<double> u(-1.0, 1.0), angle(0.0, 2.0 * M_PI);
    for (double sqrt_s : {91.2, 1000.0}) {
        std::vector<Momenta> events;
        std::vector<double> cosines;
        for (int k = 0; k < 1000; ++k) {
            cosines.push_back(u(rng));
            events.push_back(event(sqrt_s, cosines.back(), angle(rng)));
        }
        auto jit_totals = evaluate_dense_totals(*runtime, flat(events), events.size());
        ASSERT_TRUE(jit_totals) << jit_totals.error().message;
        auto native_totals = evaluate_dense_totals(*native, flat(events), events.size());
        ASSERT_TRUE(native_totals);
        for (std::size_t k = 0; k < events.size(); ++k) {
            const double expected = e2 * e2 * (1 + cosines[k] * cosines[k]);
            // This bound is absolute: against values of 0.009 to 0.018 it allows about 1e-10
            // relative. The comparison with the native road on the next line, 1e-14 relative, is
            // the tight one.
            ASSERT_NEAR((*jit_totals)[k], expected, 1e-12) << "point " << k;
            EXPECT_NEAR((*jit_totals)[k], (*native_totals)[k], 1e-14 * expected) << "point " << k;
        }
    }
}

}  // namespace
}  // namespace corvesta::evaluation

namespace corvesta::evaluation {
namespace {

// Every e+ e- leaf a JIT row application on the dense road's stage-local
// (plane-arena) manifest: the stage runs take the lane-group road for
// every JIT chunk once the batch fills a group. A 37-point batch gives the
// amplitudes of 37 one-point runs (the row road) bit for bit, its timed
// run shows the packed lane groups, and the values are the native road's.
TEST_F(ReferenceRoad, JitStageChunksRunInLaneGroupsLikeOnePointRuns) {
    // The payload callback captures this map by reference, so it has to be filled before the load
    // and outlive it.
    std::map<std::string, std::vector<std::uint8_t>> images;
    for (const auto& [kind, params] :
         std::vector<std::pair<std::string, std::uint64_t>>{{"photon", 17}, {"muon", 17}, {"root", 8}}) {
        std::string listing = generator(kind + "_listing");
        while (!listing.empty() && (listing.back() == '\n' || listing.back() == '\r')) listing.pop_back();
        images[kind] = test_support::jit_row_image(listing, params);
        ASSERT_FALSE(images[kind].empty()) << kind;
    }
    auto manifest = manifest_records::read_execution_manifest_document(generator("ee_mumu jit_stages plane_arena"));
    ASSERT_TRUE(manifest) << manifest.error().to_string();
    auto runtime = load_generic_dag_runtime(std::move(*manifest), loader(), {.dense_reference_road = true},
                                            [&images](std::string_view path) -> Result<evaluator::ApplicationPayload> {
                                                // The kind is recognised by its name between
                                                // underscores in the payload path. A path that names
                                                // none of the three kinds is an error, so an
                                                // unexpected leaf stops the load.
                                                for (const auto& [kind, image] : images)
                                                    if (path.find("_" + kind + "_") != std::string_view::npos)
                                                        return evaluator::ApplicationPayload{image, std::string(path)};
                                                return std::unexpected(CorvestaError::artifact("unexpected payload"));
                                            });
    ASSERT_TRUE(runtime) << runtime.error().message;
    // 37 is prime, so any lane count from 2 to 36 leaves the last group partly filled and the
    // padding is exercised.
    const std::uint64_t n = 37;
    const auto& first_leaf = runtime->stages->at(0).evaluator.leaves.at(0);
    if (!evaluator::aosoa_eligible(first_leaf, n, false)) GTEST_SKIP() << "no SIMD code on this processor";
    // The group count rounds up: with 4 lanes, (37 + 3) / 4 = 10 groups, 40 lanes, 3 of them
    // padding. The lane count of the first leaf is used for all chunks in the expected copy count
    // below.
    const std::uint64_t lanes = evaluator::aosoa_lanes(first_leaf), groups = (n + lanes - 1) / lanes;
    std::mt19937_64 rng(17);
    std::uniform_real_distribution<double> u(-1.0, 1.0), angle(0.0, 2.0 * M_PI);
    std::vector<Momenta> events;
    std::vector<double> cosines;
    for (std::uint64_t k = 0; k < n; ++k) {
        cosines.push_back(u(rng));
        events.push_back(event(91.2, cosines.back(), angle(rng)));
    }
    const std::vector<double> momenta = flat(events);
    auto batch = engine::MomentumBatch::flat(momenta, n, 4, std::nullopt);
    ASSERT_TRUE(batch);
    ASSERT_TRUE(run_generic_stages(*runtime, *batch));
    // This has to be a copy, because the one-point runs below write their results into the same
    // amplitude_outputs.
    const std::vector<Complex> together = runtime->amplitude_evaluator->amplitude_outputs;
    ASSERT_EQ(together.size(), n * 16);
    for (std::uint64_t p = 0; p < n; ++p) {
        // Point p owns the 16 momentum values from p * 16 on. The 16 in the loop below is another
        // quantity, the number of root amplitudes per point.
        auto one = engine::MomentumBatch::flat(std::span(momenta).subspan(p * 16, 16), 1, 4, std::nullopt);
        ASSERT_TRUE(one);
        ASSERT_TRUE(run_generic_stages(*runtime, *one));
        for (std::uint64_t k = 0; k < 16; ++k)
            ASSERT_EQ(runtime->amplitude_evaluator->amplitude_outputs[k], together[p * 16 + k])
                << "point " << p << " root " << k;
    }
    // 4 photon and 8 muon chunks of 17 inputs, each packed in lane groups
    // (the padding lanes counted).
    std::vector<std::vector<engine::FourMomentum>> points;
    // The profiled run takes one vector of four-momenta per point instead of the flat array, so
    // the same events are regrouped here.
    for (const auto& ev : events) points.emplace_back(ev.begin(), ev.end());
    auto profiled = run_generic_stages_profiled(*runtime, points);
    ASSERT_TRUE(profiled) << profiled.error().message;
    // With 4 lanes this is 12 · 40 · 17 = 8160 copied components. Counting just the 37 real points
    // would give 7548, so the equality also pins the padding.
    EXPECT_EQ(profiled->second.stage_leaf_input_copy_component_count, 12 * groups * lanes * 17);
    auto native = load_generic_dag_runtime(golden(), loader(), {.dense_reference_road = true});
    ASSERT_TRUE(native);
    auto want = evaluate_dense_totals(*native, momenta, n);
    ASSERT_TRUE(want);
    const double e2 = 4.0 * M_PI / 132.507;
    for (std::uint64_t p = 0; p < n; ++p) {
        // The totals of the timed run are checked, which ties the profiled path to the native road
        // as well as to the formula on the next line.
        EXPECT_NEAR(profiled->first[p], (*want)[p], 1e-14 * (*want)[p]) << p;
        EXPECT_NEAR(profiled->first[p], e2 * e2 * (1 + cosines[p] * cosines[p]), 1e-12) << p;
    }
}

}  // namespace
}  // namespace corvesta::evaluation
