// The compiled symmetric-group FFT diagnostic against the naive colour sum
// Σ_dd' M_dd' Re(conj(A_d) A_d') over the payload's Direct-Arena
// destinations, each A_d the summed amplitude of the coherent group with
// that id, read from the amplitude planes of a Direct-Arena workspace: the
// local-slot binding, the tile reduction (also after the workspace had to
// grow), the workspace preparation, the scalar footprint and the refusals.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <random>
#include <string>

#include "core/direct_arena/storage.hpp"
#include "core/evaluator/amplitude/amplitude_evaluator.hpp"
#include "core/evaluator/amplitude/color_contraction.hpp"
#include "tests/core/recurrence/color/color_fixtures.hpp"

namespace corvesta::amplitude {
namespace {

using test::ColorFixture;

// Convolution payloads of the test-side generator: three fundamental lines,
// and two channels of S_4 with a residual suffix.
std::vector<const ColorFixture*> cases() {
    // The addresses of the fixtures are kept, so color_fixture has to return references that
    // outlive this call. The order matters too: the refusal test takes entry 0 and edits its
    // groups 0, 1 and 2, so the first payload needs at least three groups.
    return {&test::color_fixture("sample", "three lines"),
            &test::color_fixture("sample", "two channels of S_4 and a residual suffix")};
}

// Checks with EXPECT rather than ASSERT, because the ASSERT macros return without a value and do
// not compile in a function that returns one. The result is shared and const; a test that needs a
// changed payload has to copy it first.
std::shared_ptr<const RuntimeColorContraction> decode(const ColorFixture& c) {
    auto decoded = decode_color_contraction_payload(c.bytes());
    EXPECT_TRUE(decoded) << decoded.error().message;
    return std::make_shared<const RuntimeColorContraction>(std::move(*decoded));
}

// One coherent group per payload group, its id the group's destination,
// its sector the group's physical sector, and two amplitude components.
std::vector<CoherentAmplitudeGroup> coherent_groups(const RuntimeColorContraction& payload) {
    // Group g owns components 2g and 2g + 1, so group 2 sums components 4 and 5 and no component
    // belongs to two groups. The naive sum applies no weight per group and never looks at the two
    // trailing 1.0 fields.
    std::vector<CoherentAmplitudeGroup> groups;
    for (std::uint64_t g = 0; g < payload.group_count; ++g)
        groups.push_back(
            {{2 * g, 2 * g + 1}, {payload.group_sector_ids[g]}, payload.group_destination_ids[g], 1.0, 1.0});
    return groups;
}

// Sets just the two fields these tests depend on and leaves the others at their defaults. The
// count is a parameter so that the refusal table can disagree with the real number of groups on
// purpose.
generic_plan::GenericColorContractionManifest stage_contraction(std::uint64_t groups) {
    generic_plan::GenericColorContractionManifest m;
    m.supported = true;
    m.group_count = groups;
    return m;
}

// Builds everything except the reduction workspace. A caller runs
// prepare_symmetric_group_workspace before it reduces a tile; the refusal test skips that step
// once to get the cold-preparation error.
AmplitudeEvaluator fft_evaluator(const std::shared_ptr<const RuntimeColorContraction>& payload) {
    AmplitudeEvaluator e;
    e.coherent = true;
    e.coherent_groups = coherent_groups(*payload);
    // Two components per group, matching the member indices that coherent_groups hands out. The
    // tests also size the arena from this count, so the largest member index, component_count - 1,
    // stays inside the planes.
    e.component_count = 2 * e.coherent_groups.size();
    auto c =
        compile_fft_diagnostic_contraction(stage_contraction(e.coherent_groups.size()), e.coherent_groups, payload);
    EXPECT_TRUE(c) << c.error().message;
    e.contraction = std::move(*c);
    return e;
}

// Runs each payload through compile, prepare and reduce, then recomputes every point's total
// straight from the definition. The binding is checked first, so a wrong slot order shows up as
// such and not merely as a wrong number.
TEST(FftDiagnostic, EqualsTheNaiveColourSumOfTheGroupSums) {
    for (const ColorFixture* fixture : cases()) {
        const ColorFixture& c = *fixture;
        SCOPED_TRACE(c.label());
        const auto payload = decode(c);
        AmplitudeEvaluator e = fft_evaluator(payload);
        // A reference into the contraction owned by e, valid as long as e.contraction is not
        // replaced. Each entry is an index into e.coherent_groups, not a group id, which is why
        // the loop below looks the id up through it.
        const auto& binding = e.contraction->fft_diagnostic->local_group_binding;
        ASSERT_EQ(binding.size(), payload->local_group_count);
        for (std::uint64_t k = 0; k < binding.size(); ++k)
            EXPECT_EQ(e.coherent_groups[binding[k]].id, payload->ordered_destination_ids[k]) << "slot " << k;
        // Prepared for two lanes: a tile of five replaces the workspace.
        ASSERT_TRUE(prepare_symmetric_group_workspace(e, 2));
        // The 8 is the point capacity and also the stride of the amplitude planes: component m at
        // point p lies at m * 8 + p, however few points are active. Component 3 at point 2 is
        // therefore entry 26, for a tile of five as for a tile of eight.
        auto w = direct_arena::DirectArenaWorkspace::create(0, static_cast<std::uint32_t>(e.component_count), 8);
        ASSERT_TRUE(w);
        std::mt19937_64 rng(9);
        std::uniform_real_distribution<double> u(-1.0, 1.0);
        // Five points exceed the two prepared lanes and force growth, one point runs in a
        // workspace larger than its tile, and eight use the full capacity of the arena. The same
        // evaluator serves all three sizes, so leftovers of an earlier tile would show in a later
        // one.
        for (std::uint32_t points : {5u, 1u, 8u}) {
            SCOPED_TRACE(points);
            ASSERT_TRUE(w->set_active_points(points));
            // Fresh amplitudes for each size, so a total left over from the previous tile does not
            // match the new expectation.
            for (double& v : w->amplitude_real().as_mut_slice()) v = u(rng);
            for (double& v : w->amplitude_imaginary().as_mut_slice()) v = u(rng);
            auto view = w->amplitude_reduction_view();
            ASSERT_TRUE(view) << view.error().message;
            // Prefilled with a marker, so that a point the reduction skips keeps -7.0 and fails
            // the comparison below instead of passing as a plausible zero.
            std::vector<double> out(points, -7.0);
            const Status st = reduce_symmetric_group_fft_tile(e, *view, out);
            ASSERT_TRUE(st) << st.error().message;
            // Reduction itself has to enlarge the workspace when the tile is wider than the
            // prepared lanes; no second prepare call is made between the sizes.
            EXPECT_GE(e.contraction->fft_diagnostic->workspace->lane_capacity(), points);
            const std::size_t d = c.destination_count();
            for (std::uint32_t p = 0; p < points; ++p) {
                // The group sum at each destination the groups occupy.
                std::vector<Complex> at(d);
                // Indexed by group id, so the ids must lie below the destination count. A
                // destination that no group occupies stays zero and adds nothing to the quadratic
                // form.
                for (const auto& g : e.coherent_groups)
                    for (std::uint64_t m : g.members)
                        at[static_cast<std::size_t>(g.id)] +=
                            Complex(view->real[m * 8 + p], view->imaginary[m * 8 + p]);
                // The tolerance follows the sum of absolute terms and not the final total, which
                // may cancel. Two terms of 5 and -5 give want = 0 but scale = 10, hence a
                // tolerance of 1e-12; a tolerance relative to want would be zero there.
                double want = 0.0, scale = 0.0;
                for (std::size_t i = 0; i < d; ++i)
                    for (std::size_t j = 0; j < d; ++j) {
                        // The matrix is dense and stored row by row, d values to a row: with d =
                        // 6, row 2 and column 3 is entry 15.
                        const double m = c.destination_matrix()[i * d + j];
                        // The real part of conj(a) * b is the dot product of the two numbers as
                        // plane vectors. For a = 1 + 2i and b = 3 + i it is 1 * 3 + 2 * 1 = 5.
                        want += m * (std::conj(at[i]) * at[j]).real();
                        scale += std::fabs(m) * std::abs(at[i]) * std::abs(at[j]);
                    }
                EXPECT_NEAR(out[p], want, 1e-13 * scale) << "point " << p;
            }
        }
        // β × γ transformed values, α gathered slots and 2β of transform
        // workspace, twice, plus one; S = 2 × 2 members; one total; a is
        // not added (the diagnostic resolves nothing).
        const SymmetricGroupColorKernels& k = *e.contraction->fft_diagnostic->reducer();
        // With order 6, one channel and 6 local slots, for example, the bracket is 6 + 6 + 12 =
        // 24, and the footprint is 48 + 1 + 4 + 1 = 54. The count has no factor for lanes or
        // points.
        const std::uint64_t footprint = 2 * (k.order * k.channel_count + k.local_group_count + 2 * k.order) + 1 + 4 + 1;
        // The 100 stands in the argument that the diagnostic leaves out of its count. A nonzero
        // value is needed here: with 0 the check could not tell a value that is ignored from one
        // that is added.
        auto t = amplitude_reduction_footprint(e, 100, 0, 0);
        ASSERT_TRUE(t) << t.error().message;
        EXPECT_EQ(*t, footprint);
        // The dense roads have no view of it.
        EXPECT_EQ(logical_contraction_terms(*e.contraction).error().kind, CorvestaErrorKind::Compatibility);
    }
}

// The table covers refusals at compile time, each row changing a valid input. After it, one
// evaluator is damaged step by step to reach the refusals at run time; those steps build on each
// other, so their order cannot be changed freely.
TEST(FftDiagnostic, BindingAndReductionRefusals) {
    const auto payload = decode(*cases()[0]);
    const auto groups = coherent_groups(*payload);
    const auto manifest = stage_contraction(groups.size());
    // One row holds the full argument list of the compile call and the exact error it must give.
    // Whole messages are compared, so a reworded error has to be changed here as well.
    struct Case {
        const char* name;
        std::optional<generic_plan::GenericColorContractionManifest> manifest;
        std::vector<CoherentAmplitudeGroup> groups;
        std::shared_ptr<const RuntimeColorContraction> payload;
        CorvestaErrorKind kind;
        std::string message;
    };
    // Edits a copy, so every row starts again from the valid groups and no change leaks into the
    // next row.
    auto edited = [&](auto edit) {
        auto g = groups;
        edit(g);
        return g;
    };
    // Copies the decoded payload before editing, since the shared one is const and other rows
    // still use it.
    auto other_payload = [&](auto edit) {
        auto p = std::make_shared<RuntimeColorContraction>(*payload);
        edit(*p);
        return std::shared_ptr<const RuntimeColorContraction>(p);
    };
    const auto I = CorvestaErrorKind::Integrity;
    const std::string prefix = "compiled symmetric-group FFT ";
    // Some rows need a second change to get past an earlier check. The unbound group also raises
    // the manifest count by one, or the count comparison would refuse it first. For the unknown
    // destination, group 0 moves its id up by 1000, so the payload still asks for the old id, and
    // that old id is the one named in the message.
    const Case refused[] = {
        {"no stage contraction", std::nullopt, groups, payload, I, prefix + "payload has no contraction metadata"},
        {"group count", stage_contraction(groups.size() + 1), groups, payload, I,
         prefix + "metadata disagrees with coherent groups"},
        {"repeated id", manifest, edited([](auto& g) { g[1].id = g[0].id; }), payload, I,
         prefix + "coherent group IDs are not unique"},
        {"two components", manifest, groups, other_payload([](auto& p) { p.component_count = 2; }),
         CorvestaErrorKind::Compatibility,
         prefix + "diagnostic payload is not a one-component FullColour active-sector convolution"},
        {"no kernels", manifest, groups, other_payload([](auto& p) { p.transformed_kernels.reset(); }),
         CorvestaErrorKind::Compatibility,
         prefix + "diagnostic payload is not a one-component FullColour active-sector convolution"},
        {"unknown destination", manifest, edited([](auto& g) { g[0].id += 1000; }), payload, I,
         prefix + "references unknown coherent group " + std::to_string(groups[0].id)},
        {"destination list short", manifest, groups,
         other_payload([](auto& p) { p.ordered_destination_ids.pop_back(); }), I,
         prefix + "local group has no coherent destination"},
        {"destination twice", manifest, groups,
         other_payload([](auto& p) { p.ordered_destination_ids[1] = p.ordered_destination_ids[0]; }), I,
         prefix + "maps a coherent group more than once"},
        {"group map short", manifest, groups, other_payload([](auto& p) { p.ordered_group_ids.clear(); }), I,
         prefix + "ordered group map is incomplete"},
        {"sector map short", manifest, groups, other_payload([](auto& p) { p.group_sector_ids.clear(); }), I,
         prefix + "ordered sector map is incomplete"},
        {"sector disagrees", manifest, edited([](auto& g) { g[2].sectors = {99}; }), payload, I,
         prefix + "coherent group sector identity disagrees with its payload"},
        {"unbound group", stage_contraction(groups.size() + 1),
         edited([](auto& g) { g.push_back({{99}, {0}, 123456, 1.0, 1.0}); }), payload, I,
         prefix + "does not exhaust coherent groups"},
    };
    // All rows are compiled by the same call. ASSERT stops the test if one is accepted, because a
    // successful result has no error to read.
    for (const Case& r : refused) {
        SCOPED_TRACE(r.name);
        auto built = compile_fft_diagnostic_contraction(r.manifest, r.groups, r.payload);
        ASSERT_FALSE(built);
        EXPECT_EQ(built.error().kind, r.kind);
        EXPECT_EQ(built.error().message, r.message);
    }

    AmplitudeEvaluator e = fft_evaluator(payload);
    auto w = direct_arena::DirectArenaWorkspace::create(0, static_cast<std::uint32_t>(e.component_count), 8);
    // Three active points match the three values of out below, so the output length cannot be the
    // cause of the refusals that expect another message.
    ASSERT_TRUE(w && w->set_active_points(3));
    auto view = w->amplitude_reduction_view();
    ASSERT_TRUE(view);
    std::vector<double> out(3);
    EXPECT_EQ(reduce_symmetric_group_fft_tile(e, *view, out).error().message,
              prefix + "workspace was not cold-prepared");
    // Preparing for the full capacity of eight lanes clears the cold-workspace refusal and lets
    // the next calls reach the binding checks.
    ASSERT_TRUE(prepare_symmetric_group_workspace(e, 8));
    // Leaves the binding one entry shorter than the number of local slots.
    e.contraction->fft_diagnostic->local_group_binding.pop_back();
    EXPECT_EQ(reduce_symmetric_group_fft_tile(e, *view, out).error().message,
              prefix + "local group binding is incomplete");
    // Restores the length but with an index one past the last group: with six groups, 0 to 5 are
    // valid and 6 is pushed. The length check passes now, and the range check has to catch it.
    e.contraction->fft_diagnostic->local_group_binding.push_back(e.coherent_groups.size());
    EXPECT_EQ(reduce_symmetric_group_fft_tile(e, *view, out).error().message,
              prefix + "coherent group binding is out of bounds");
    // Two output values for three active points. The binding still holds its out-of-range entry at
    // this stage, and just the error kind is compared.
    std::vector<double> wrong(2);
    EXPECT_EQ(reduce_symmetric_group_fft_tile(e, *view, wrong).error().kind, CorvestaErrorKind::InvalidArgument);
    // Takes the kernels away after a successful compile and prepare. The bad binding entry is
    // still present, yet the tile must report the lost reducer, so that check has to come before
    // the binding's range check.
    e.contraction->fft_diagnostic->payload = other_payload([](auto& p) { p.transformed_kernels.reset(); });
    // All three entry points are called before any result is judged, since each needs the reducer
    // and each must answer with the same error instead of using it.
    const Status tile = reduce_symmetric_group_fft_tile(e, *view, out);
    const Status prepared = prepare_symmetric_group_workspace(e, 8);
    const auto footprint = amplitude_reduction_footprint(e, 0, 0, 0);
    ASSERT_FALSE(tile);
    ASSERT_FALSE(prepared);
    ASSERT_FALSE(footprint);
    for (const CorvestaError& lost : {tile.error(), prepared.error(), footprint.error()}) {
        EXPECT_EQ(lost.kind, I);
        EXPECT_EQ(lost.message, prefix + "payload lost its runtime reducer");
    }
    // Without an FFT diagnostic there is nothing to prepare.
    AmplitudeEvaluator plain;
    EXPECT_TRUE(prepare_symmetric_group_workspace(plain, 8));
}

// Mutated payload bytes that still decode go through the binding and one
// tile's reduction: each step either refuses with an error or writes every
// output value; nothing reads or writes past its buffers (the sanitizer
// build runs this).
TEST(FftDiagnostic, MutatedPayloadsThatDecodeAreBoundAndReducedSafely) {
    // One generator with a fixed seed supplies both the bit flips and the amplitudes. An extra
    // draw anywhere shifts all later trials and may change which mutations decode.
    std::mt19937_64 rng(41);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    std::uint64_t decoded_count = 0;
    for (const ColorFixture* fixture : cases()) {
        SCOPED_TRACE(fixture->label());
        const std::vector<std::uint8_t>& original = fixture->bytes();
        // Decoded from the unmodified bytes, it supplies the groups for every trial on this
        // fixture.
        const auto pristine = decode(*fixture);
        for (int trial = 0; trial < 300; ++trial) {
            // A new copy for each trial, so flips do not pile up over the 300 trials.
            std::vector<std::uint8_t> bytes = original;
            // Gives one, two or three flips, each of a single bit: a draw of 5 for the bit yields
            // the mask 32. Two flips can hit the same bit and cancel, so a trial may carry the
            // original bytes.
            const int flips = 1 + static_cast<int>(rng() % 3);
            for (int f = 0; f < flips; ++f) bytes[rng() % bytes.size()] ^= static_cast<std::uint8_t>(1u << (rng() % 8));
            auto decoded = decode_color_contraction_payload(bytes);
            if (!decoded) continue;
            ++decoded_count;
            const auto payload = std::make_shared<const RuntimeColorContraction>(std::move(*decoded));
            // The arena's groups are the pristine payload's: a mutated
            // payload must agree with them or be refused.
            AmplitudeEvaluator e;
            e.coherent = true;
            e.coherent_groups = coherent_groups(*pristine);
            e.component_count = 2 * e.coherent_groups.size();
            // The stage count comes from the pristine groups as well, so a payload whose own group
            // count changed meets a manifest it no longer matches.
            auto c = compile_fft_diagnostic_contraction(stage_contraction(e.coherent_groups.size()), e.coherent_groups,
                                                        payload);
            if (!c) continue;
            e.contraction = std::move(*c);
            // Prepared for four lanes while the tile below has six points, so a payload that gets
            // this far also goes through the growth of the workspace.
            if (!prepare_symmetric_group_workspace(e, 4)) continue;
            auto w = direct_arena::DirectArenaWorkspace::create(0, static_cast<std::uint32_t>(e.component_count), 8);
            ASSERT_TRUE(w && w->set_active_points(6));
            for (double& v : w->amplitude_real().as_mut_slice()) v = u(rng);
            for (double& v : w->amplitude_imaginary().as_mut_slice()) v = u(rng);
            auto view = w->amplitude_reduction_view();
            ASSERT_TRUE(view);
            // A sentinel no reduction gives: every point's total is written.
            const double unwritten = std::numeric_limits<double>::lowest();
            std::vector<double> out(6, unwritten);
            // A refusal is an accepted outcome, and the output is then not examined. After success
            // even NaN counts as written, because NaN compares unequal to the marker.
            if (reduce_symmetric_group_fft_tile(e, *view, out)) {
                for (double v : out) EXPECT_NE(v, unwritten);
            }
        }
    }
    // Some mutations (coefficient bits the exact factors do not pin) decode.
    EXPECT_GT(decoded_count, 0u);
}

}  // namespace
}  // namespace corvesta::amplitude
