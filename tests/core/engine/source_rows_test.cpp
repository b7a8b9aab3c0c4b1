// Every compiled variant of the source row fill that this host runs must
// write the bits of the scalar source kernels, point by point, on tiles whose
// lengths leave tails of every size, and with points off the common branch
// (non-positive energies, momenta along the axis, non-finite components)
// mixed into the blocks.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "core/engine/source_rows.hpp"

namespace corvesta::engine {
namespace {

std::vector<const SourceRowKernels*> variants() {
    std::vector<const SourceRowKernels*> out;
    for (const BuiltinKernelIsa v : {BuiltinKernelIsa::Baseline, BuiltinKernelIsa::Avx2Fma, BuiltinKernelIsa::Avx512})
        if (const SourceRowKernels* k = source_row_kernels(v)) out.push_back(k);
    return out;
}

// Light-like momenta in every direction, with every few points one that
// leaves the common branch: negative or zero energy, along +z or -z, purely
// transverse, close to -z (where the light-cone sum is taken from pT), a
// NaN or infinite component, signed zeros.
std::vector<FourMomentum> tile_momenta(std::size_t n, std::uint32_t seed) {
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
    const FourMomentum special[] = {
        {-40.0, 3.0, -4.0, 12.0}, {0.0, 0.0, 0.0, 0.0}, {30.0, 0.0, 0.0, 30.0},   {30.0, 0.0, 0.0, -30.0},
        {30.0, -0.0, 0.0, -30.0}, {5.0, 3.0, 4.0, 0.0}, {50.0, 1e-9, 0.0, -50.0}, {nan, 1.0, 2.0, 3.0},
        {10.0, nan, 2.0, 3.0},    {inf, 1.0, 2.0, 3.0}, {10.0, 0.0, 6.0, -8.0},   {-0.0, 1.0, 0.0, 0.0},
    };
    std::vector<FourMomentum> out(n);
    for (std::size_t p = 0; p < n; ++p) {
        if (p % 5 == 3) {
            out[p] = special[(p / 5) % std::size(special)];
            continue;
        }
        const double x = u(rng), y = u(rng), z = u(rng), scale = 1.0 + 90.0 * (u(rng) + 1.0);
        const double len = std::sqrt(x * x + y * y + z * z);
        out[p] = {scale * len, scale * x, scale * y, scale * z};
    }
    return out;
}

struct Case {
    const char* name;
    GenericSourceKind kind;
    std::uint8_t orientation;
    std::int32_t helicity;
    double mass;
    bool negate;
    ComplexValue phase;
};

// The forms the rows compute several points at a time, in every orientation,
// helicity and crossing, and forms that go point by point.
const Case kCases[] = {
    {"dirac particle +", GenericSourceKind::DiracFermion, 0, 1, 0.0, false, {1.0, 0.0}},
    {"dirac particle -", GenericSourceKind::DiracFermion, 0, -1, 0.0, false, {1.0, 0.0}},
    {"dirac antiparticle +", GenericSourceKind::DiracFermion, 1, 1, 0.0, false, {1.0, 0.0}},
    {"dirac antiparticle -", GenericSourceKind::DiracFermion, 1, -1, 0.0, true, {1.0, 0.0}},
    {"dirac crossed", GenericSourceKind::DiracFermion, 0, 1, 0.0, true, {1.0, -0.0}},
    {"dirac below the mass threshold", GenericSourceKind::DiracFermion, 1, 1, 1e-9, false, {1.0, 0.0}},
    {"dirac massive", GenericSourceKind::DiracFermion, 0, -1, 0.105, false, {1.0, 0.0}},
    {"dirac with a phase", GenericSourceKind::DiracFermion, 0, 1, 0.0, false, {0.0, 1.0}},
    {"vector +", GenericSourceKind::MasslessVector, 0, 1, 0.0, false, {1.0, 0.0}},
    {"vector -", GenericSourceKind::MasslessVector, 0, -1, 0.0, true, {1.0, 0.0}},
    {"vector with a phase", GenericSourceKind::MasslessVector, 0, 1, 0.0, false, {-1.0, 0.0}},
    {"weyl", GenericSourceKind::MasslessWeylFermion, 0, 1, 0.0, false, {1.0, 0.0}},
    {"massive vector", GenericSourceKind::MassiveVector, 0, 0, 80.4, false, {1.0, 0.0}},
    {"scalar", GenericSourceKind::Scalar, 0, 0, 0.0, false, {1.0, 0.0}},
};

TEST(SourceRows, EveryVariantWritesTheScalarKernelsBits) {
    const auto kernels = variants();
    ASSERT_FALSE(kernels.empty());
    EXPECT_EQ(kernels.front(), baseline_source_row_kernels());
    for (const Case& c : kCases)
        for (const std::size_t n :
             {std::size_t{1}, std::size_t{3}, std::size_t{4}, std::size_t{7}, std::size_t{64}, std::size_t{257}}) {
            GenericSourceDescriptor d;
            d.kind = c.kind;
            d.orientation = c.orientation;
            d.helicity = c.helicity;
            d.chirality = 1;
            d.mass = c.mass;
            d.negate_momentum = c.negate;
            d.phase = c.phase;
            const std::size_t width = generic_source_component_count(c.kind);
            const std::vector<FourMomentum> momenta = tile_momenta(n, static_cast<std::uint32_t>(n));
            std::vector<double> rows(4 * n);
            for (std::size_t p = 0; p < n; ++p)
                for (std::size_t k = 0; k < 4; ++k) rows[k * n + p] = momenta[p][k];
            const SourceLegRows leg{{rows.data(), rows.data() + n, rows.data() + 2 * n, rows.data() + 3 * n}};
            // The reference: the scalar kernels point by point.
            std::vector<ComplexValue> expected(width * n);
            for (std::size_t p = 0; p < n; ++p) {
                std::vector<ComplexValue> value(width);
                ASSERT_TRUE(evaluate_generic_source_at(d, momenta[p], value)) << c.name;
                for (std::size_t r = 0; r < width; ++r) expected[r * n + p] = value[r];
            }
            for (const SourceRowKernels* k : kernels) {
                // Filled with a pattern no kernel writes, so a skipped entry shows.
                std::vector<ComplexValue> got(width * n, ComplexValue(-7.25, 3.5));
                std::vector<ComplexValue*> out(width);
                for (std::size_t r = 0; r < width; ++r) out[r] = got.data() + r * n;
                ASSERT_TRUE(k->fill(d, leg, n, out.data())) << c.name;
                for (std::size_t i = 0; i < got.size(); ++i) {
                    ASSERT_EQ(std::bit_cast<std::uint64_t>(got[i].real()),
                              std::bit_cast<std::uint64_t>(expected[i].real()))
                        << k->name << ", " << c.name << ", " << n << " points, component " << i / n << ", point "
                        << i % n;
                    ASSERT_EQ(std::bit_cast<std::uint64_t>(got[i].imag()),
                              std::bit_cast<std::uint64_t>(expected[i].imag()))
                        << k->name << ", " << c.name << ", " << n << " points, component " << i / n << ", point "
                        << i % n;
                }
            }
        }
}

// A point the scalar kernels refuse ends the fill with false; the points
// before it are written.
TEST(SourceRows, AFailingPointEndsTheFill) {
    GenericSourceDescriptor d;
    d.kind = GenericSourceKind::Spin2Tensor;
    d.helicity = 5;  // no spin-2 state
    d.mass = 0.0;
    const std::vector<double> rows(16, 1.0);
    const SourceLegRows leg{{rows.data(), rows.data() + 4, rows.data() + 8, rows.data() + 12}};
    std::vector<ComplexValue> got(16 * 4);
    std::vector<ComplexValue*> out(16);
    for (std::size_t r = 0; r < 16; ++r) out[r] = got.data() + r * 4;
    std::array<ComplexValue, 16> probe;
    const bool scalar_ok = static_cast<bool>(evaluate_generic_source_at(d, {1.0, 1.0, 1.0, 1.0}, probe));
    for (const SourceRowKernels* k : variants()) EXPECT_EQ(k->fill(d, leg, 4, out.data()), scalar_ok) << k->name;
}

}  // namespace
}  // namespace corvesta::engine
