/*
 * These tests pin down how a persisted helicity workspace is sized, filled and refused. A family
 * shape, a point count and a flag for single-point use go into the allocator, which returns either
 * a workspace with zeroed planes or an error whose kind and text are compared. Parameters and
 * momenta are then loaded into the arena planes, and both loads reset the executed-point count,
 * which is why the tests mark points as executed beforehand. Planes that vary by point are indexed
 * as row times stride plus point, so unused lanes can follow the points of a tile.
 */
#include "core/recurrence/on_the_fly/persisted/persisted_workspace.hpp"

#include <cmath>
#include <complex>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

namespace corvesta::on_the_fly {
namespace {

// Builds a complex rational from two numerator and denominator pairs, real part first; the
// imaginary part defaults to 0/1. The results of normalisation are dereferenced unchecked, so
// callers must pass ratios that normalise, which rules out a zero denominator.
ExactComplexRational exact(Int128 rn, Int128 rd, Int128 in = 0, Int128 id = 1) {
    return {*ExactRational::new_normalized(rn, rd), *ExactRational::new_normalized(in, id)};
}

// The valid baseline that the other tests alter one field at a time. Its counts differ where it
// matters (5 currents, 3 forms of 4 components, 2 amplitudes), so a plane sized from the wrong
// count shows up in the length checks.
PersistedFamilyShape small_shape() {
    PersistedFamilyShape shape;
    shape.exact_factors = {exact(1, 1), exact(1, 3, -2, 7)};
    shape.momentum_form_count = 3;
    shape.momentum_components = 4;
    shape.current_count = 5;
    shape.amplitude_count = 2;
    shape.parameter_count = 2;
    shape.external_momentum_count = 2;
    return shape;
}

void expect_error(const CorvestaError& e, CorvestaErrorKind kind, const std::string& message) {
    EXPECT_EQ(e.kind, kind);
    EXPECT_EQ(e.message, message);
}

TEST(PersistedHelicityWorkspace, StrideAndPlaneSizes) {
    struct Case {
        std::uint32_t points;
        bool single;
        std::uint32_t stride;
    };
    // The stride is the point count rounded up to a multiple of eight: 9 becomes 16, while 16
    // stays 16. The flag drops the padding only for a single point, where the stride is 1 instead
    // of 8; with 9 points it changes nothing.
    for (const Case c :
         {Case{1, true, 1}, Case{1, false, 8}, Case{9, false, 16}, Case{16, false, 16}, Case{9, true, 16}}) {
        SCOPED_TRACE(testing::Message() << c.points << (c.single ? " single" : ""));
        auto ws = allocate_persisted_helicity_workspace(small_shape(), c.points, c.single);
        ASSERT_TRUE(ws) << ws.error().message;
        EXPECT_EQ(ws->stride(), c.stride);
        EXPECT_EQ(ws->tile_points(), c.points);
        EXPECT_EQ(ws->last_executed_points(), 0u);
        const auto& a = ws->arena();
        EXPECT_EQ(a.pitch, c.stride);
        // Factors and parameters have one entry per item and no stride, because their values are
        // shared by the points of a tile. Currents, amplitudes and momenta are multiplied by the
        // stride instead.
        EXPECT_EQ(a.factor_real.len(), 2u);
        EXPECT_EQ(a.current_real.len(), 5u * c.stride);
        EXPECT_EQ(a.current_imaginary.len(), 5u * c.stride);
        EXPECT_EQ(a.amplitude_real.len(), 2u * c.stride);
        EXPECT_EQ(a.amplitude_imaginary.len(), 2u * c.stride);
        EXPECT_EQ(a.momentum.len(), 4u * 3u * c.stride);
        EXPECT_EQ(a.parameter_real.len(), 2u);
        for (double v : a.current_real.as_slice()) EXPECT_EQ(v, 0.0);
    }
}

TEST(PersistedHelicityWorkspace, FactorsAreConvertedPartByPart) {
    auto ws = allocate_persisted_helicity_workspace(small_shape(), 4, false);
    ASSERT_TRUE(ws);
    EXPECT_EQ(ws->arena().factor_real.as_slice()[0], 1.0);
    EXPECT_EQ(ws->arena().factor_imaginary.as_slice()[0], 0.0);
    // The expected values are double divisions of the converted parts, so exact comparison holds
    // only while the conversion divides numerator by denominator in the same way.
    EXPECT_EQ(ws->arena().factor_real.as_slice()[1], 1.0 / 3.0);
    EXPECT_EQ(ws->arena().factor_imaginary.as_slice()[1], -2.0 / 7.0);
    // Numerator and denominator are rounded first: 2^100 + 1 over 2^100 is 1.
    PersistedFamilyShape shape = small_shape();
    const Int128 big = Int128{1} << 100;
    shape.exact_factors = {exact(big + 1, big)};
    auto wide = allocate_persisted_helicity_workspace(shape, 1, true);
    ASSERT_TRUE(wide);
    EXPECT_EQ(wide->arena().factor_real.as_slice()[0], 1.0);
}

TEST(PersistedHelicityWorkspace, EmptyAndOversizedShapesAreRefused) {
    const std::string empty = "on-the-fly recurrence: persisted helicity family has an empty workspace shape";
    struct Case {
        const char* name;
        void (*edit)(PersistedFamilyShape&);
    };
    // Each edit zeroes one count of a shape that is otherwise valid, so the refusal can come only
    // from that count. The message is the same for all of them and does not tell which one was
    // empty.
    const Case cases[] = {
        {"no external momenta", [](PersistedFamilyShape& s) { s.external_momentum_count = 0; }},
        {"no momentum components", [](PersistedFamilyShape& s) { s.momentum_components = 0; }},
        {"no currents", [](PersistedFamilyShape& s) { s.current_count = 0; }},
        {"no amplitudes", [](PersistedFamilyShape& s) { s.amplitude_count = 0; }},
        {"no momentum forms", [](PersistedFamilyShape& s) { s.momentum_form_count = 0; }},
        {"no exact factors", [](PersistedFamilyShape& s) { s.exact_factors.clear(); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PersistedFamilyShape shape = small_shape();
        c.edit(shape);
        auto ws = allocate_persisted_helicity_workspace(shape, 4, false);
        ASSERT_FALSE(ws);
        expect_error(ws.error(), CorvestaErrorKind::Integrity, empty);
    }
    {
        SCOPED_TRACE("no tile points");
        auto ws = allocate_persisted_helicity_workspace(small_shape(), 0, false);
        ASSERT_FALSE(ws);
        expect_error(ws.error(), CorvestaErrorKind::Integrity, empty);
    }
    {
        SCOPED_TRACE("stride");
        // UINT32_MAX - 3 is 2^32 - 4, which lies above the last multiple of eight in 32 bits, 2^32
        // - 8. Rounding up would give 2^32, so the stride is refused before any plane is sized.
        auto ws = allocate_persisted_helicity_workspace(small_shape(), UINT32_MAX - 3, false);
        ASSERT_FALSE(ws);
        expect_error(ws.error(), CorvestaErrorKind::InvalidArgument, "aligned Direct-Arena point stride exceeds u32");
    }
    {
        SCOPED_TRACE("momentum forms");
        PersistedFamilyShape shape = small_shape();
        // The count is 2^32, one past the 32-bit range. Its product with the four components is
        // too large as well, so the message also shows that the form count is checked before the
        // plane count.
        shape.momentum_form_count = std::uint64_t{UINT32_MAX} + 1;
        auto ws = allocate_persisted_helicity_workspace(shape, 8, false);
        ASSERT_FALSE(ws);
        expect_error(ws.error(), CorvestaErrorKind::InvalidArgument,
                     "on-the-fly recurrence: persisted helicity momentum-form count exceeds u32");
    }
    {
        SCOPED_TRACE("momentum planes");
        PersistedFamilyShape shape = small_shape();
        // Here the form count itself fits: 4294967295 / 4 + 1 is 2^30. Multiplied by four
        // components it gives 2^32 planes, the smallest product that no longer fits.
        shape.momentum_form_count = UINT32_MAX / 4 + 1;
        auto ws = allocate_persisted_helicity_workspace(shape, 8, false);
        ASSERT_FALSE(ws);
        expect_error(ws.error(), CorvestaErrorKind::InvalidArgument,
                     "on-the-fly recurrence: persisted helicity momentum-plane count exceeds u32");
    }
}

TEST(PersistedHelicityWorkspace, AllocationFailureNamesThePlane) {
    // 2^32 - 1 currents of a 2^32 - 8 stride ask for about 2^67 bytes.
    PersistedFamilyShape shape = small_shape();
    shape.current_count = UINT32_MAX;
    // UINT32_MAX - 8 rounds up to 2^32 - 8, the largest stride that fits, so the range checks pass
    // and the failure comes from asking for the memory.
    auto ws = allocate_persisted_helicity_workspace(shape, UINT32_MAX - 8, false);
    ASSERT_FALSE(ws);
    EXPECT_NE(ws.error().message.find("persisted helicity current real"), std::string::npos) << ws.error().message;
}

TEST(PersistedHelicityWorkspace, LoadParameters) {
    auto ws = allocate_persisted_helicity_workspace(small_shape(), 4, false);
    ASSERT_TRUE(ws);
    // Marking points as executed first makes the reset visible. Even a refused load must bring the
    // count back to 0, so that old results are not taken as belonging to new inputs.
    ws->mark_executed(4);
    const std::vector<std::complex<double>> three = {{1, 2}, {3, 4}, {5, 6}};
    auto too_many = ws->load_parameters(three);
    ASSERT_FALSE(too_many);
    expect_error(too_many.error(), CorvestaErrorKind::InvalidArgument,
                 "on-the-fly recurrence: persisted helicity received 3 parameters, expected 2");
    EXPECT_EQ(ws->last_executed_points(), 0u);
    // The length is checked before anything is written, so a wrong count leaves the plane at its
    // initial zeros, unlike a bad value found halfway through.
    EXPECT_EQ(ws->arena().parameter_real.as_slice()[0], 0.0);

    const std::vector<std::complex<double>> two = {{1.5, -2.0}, {0.25, 8.0}};
    ASSERT_TRUE(ws->load_parameters(two));
    EXPECT_EQ(ws->arena().parameter_real.as_slice()[1], 0.25);
    EXPECT_EQ(ws->arena().parameter_imaginary.as_slice()[0], -2.0);

    ws->mark_executed(4);
    const std::vector<std::complex<double>> bad = {{7.0, 1.0}, {std::numeric_limits<double>::infinity(), 0.0}};
    auto refused = ws->load_parameters(bad);
    ASSERT_FALSE(refused);
    expect_error(refused.error(), CorvestaErrorKind::InvalidArgument,
                 "on-the-fly recurrence: persisted helicity parameter value is not finite");
    EXPECT_EQ(ws->arena().parameter_real.as_slice()[0], 7.0);  // the values before it stay written
    EXPECT_EQ(ws->last_executed_points(), 0u);
    // The NaN sits in the imaginary part with a finite real part, so both parts have to be tested.
    const std::vector<std::complex<double>> nan = {{0.0, std::nan("")}, {0.0, 0.0}};
    EXPECT_FALSE(ws->load_parameters(nan));
}

TEST(PersistedHelicityWorkspace, LoadMomentaEvaluatesTheFormsAndClearsAmplitudes) {
    // Forms: p0, p1, -(p0 + 2 p1).
    const std::vector<MomentumForm> forms = {{0, 1}, {1, 1}, {2, 2}};
    // A form is a start and a length in this list, and a term is an external momentum index with
    // its integer coefficient. The third form, {2, 2}, reads terms 2 and 3 and so sums -1 times p0
    // and -2 times p1.
    const std::vector<MomentumTerm> terms = {{0, 1}, {1, 1}, {0, -1}, {1, -2}};
    auto ws = allocate_persisted_helicity_workspace(small_shape(), 3, false);
    ASSERT_TRUE(ws);
    auto& amplitude = ws->arena().amplitude_real;
    // A nonzero fill shows which lanes the load clears. With 3 points and a stride of 8, lanes 0
    // to 2 of each amplitude become 0 and lane 3 keeps its 9.
    for (double& v : amplitude.as_mut_slice()) v = 9.0;
    const std::uint32_t n = 3;
    std::vector<double> values(2 * 4 * n);
    // The input runs by point, then momentum, then component, while the planes run by form,
    // component, then point. Point 1, momentum 1, component 2 is at (1 * 2 + 1) * 4 + 2 = 14 and
    // holds 113, so a swapped index gives a different number.
    for (std::uint32_t p = 0; p < n; ++p)
        for (std::uint32_t k = 0; k < 2; ++k)
            for (std::uint32_t c = 0; c < 4; ++c) values[(p * 2 + k) * 4 + c] = 100.0 * p + 10.0 * k + c + 1;
    ws->mark_executed(3);
    ASSERT_TRUE(ws->load_momenta(values, n, forms, terms));
    EXPECT_EQ(ws->last_executed_points(), 0u);
    const std::uint32_t pitch = ws->stride();
    const auto plane = ws->arena().momentum.as_slice();
    for (std::uint32_t p = 0; p < n; ++p)
        for (std::uint32_t c = 0; c < 4; ++c) {
            const double p0 = 100.0 * p + c + 1;
            const double p1 = 100.0 * p + 10.0 + c + 1;
            EXPECT_EQ(plane[(0 * 4 + c) * pitch + p], p0);
            EXPECT_EQ(plane[(1 * 4 + c) * pitch + p], p1);
            EXPECT_EQ(plane[(2 * 4 + c) * pitch + p], -p0 - 2 * p1);
        }
    for (std::uint32_t d = 0; d < 2; ++d) {
        for (std::uint32_t p = 0; p < n; ++p) EXPECT_EQ(amplitude.as_slice()[d * pitch + p], 0.0);
        EXPECT_EQ(amplitude.as_slice()[d * pitch + n], 9.0);  // beyond the tile
    }

    auto short_values = ws->load_momenta(std::span<const double>(values).first(23), n, forms, terms);
    ASSERT_FALSE(short_values);
    expect_error(short_values.error(), CorvestaErrorKind::InvalidArgument,
                 "on-the-fly recurrence: persisted helicity received 23 momentum scalars, expected 24");
    {
        // The scalars a tile expects may pass 2^64 (legs and points near
        // 2^32): the count is told whole, 4 (2^32 − 1)^2 by Python's integers.
        PersistedFamilyShape wide = small_shape();
        wide.external_momentum_count = std::numeric_limits<std::uint32_t>::max();
        auto wide_ws = allocate_persisted_helicity_workspace(wide, 3, false);
        ASSERT_TRUE(wide_ws) << wide_ws.error().message;
        expect_error(
            wide_ws->load_momenta(values, std::numeric_limits<std::uint32_t>::max(), forms, terms).error(),
            CorvestaErrorKind::InvalidArgument,
            "on-the-fly recurrence: persisted helicity received 24 momentum scalars, expected 73786976260478468100");
    }
    // 32 scalars are the right number for four points, so the refusal must come from the tile size
    // of 3. The stride of 8 would have room for a fourth lane, but the limit is the tile, not the
    // padding.
    std::vector<double> four(2 * 4 * 4);
    EXPECT_FALSE(ws->load_momenta(four, 4, forms, terms));  // more points than the workspace holds
    // The third term names momentum 2, while the shape has only momenta 0 and 1.
    const std::vector<MomentumTerm> stray = {{0, 1}, {1, 1}, {2, -1}, {1, -2}};
    EXPECT_FALSE(ws->load_momenta(values, n, forms, stray));
}

}  // namespace
}  // namespace corvesta::on_the_fly
