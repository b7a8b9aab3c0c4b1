// Every compiled variant of the source row fill that this host runs must
// write the bits of the scalar source kernels, point by point, on tiles whose
// lengths leave tails of every size, and with points off the common branch
// (non-positive energies, momenta along the axis, non-finite components)
// mixed into the blocks; so must the pass that takes both helicities of a
// leg, and the leg transposes and momentum sums of the tile fill must keep
// every bit of the batch and of a plain loop.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/engine/vocabulary/source_rows.hpp"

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

// The variants of the shared passes, one test a variant: a variant this
// build or host lacks is skipped.
class SourceRowVariant : public ::testing::TestWithParam<BuiltinKernelIsa> {
protected:
    const SourceRowKernels* kernels() const { return source_row_kernels(GetParam()); }
};

std::uint64_t bits(double x) { return std::bit_cast<std::uint64_t>(x); }

// Both helicities of a leg in one pass write, row by row, the bits of two
// separate fills of the same variant (and so of the scalar kernels), with
// points off the common branch in the blocks; a pair the pass cannot share
// (another orientation, a phase, a massive spinor) is filled one after the
// other with the same result.
TEST_P(SourceRowVariant, BothHelicitiesInOnePassWriteTheSeparateFills) {
    const SourceRowKernels* k = kernels();
    if (k == nullptr) GTEST_SKIP() << "this host or build lacks the variant";
    const auto dirac = [](std::uint8_t orientation, std::int32_t h, bool negate, double mass, ComplexValue phase) {
        GenericSourceDescriptor d;
        d.kind = GenericSourceKind::DiracFermion;
        d.orientation = orientation;
        d.helicity = h;
        d.chirality = 1;
        d.mass = mass;
        d.negate_momentum = negate;
        d.phase = phase;
        return d;
    };
    struct Pair {
        const char* name;
        GenericSourceDescriptor a, b;
        bool shared;
    };
    const ComplexValue one{1.0, 0.0};
    const Pair pairs[] = {
        {"particle", dirac(0, 1, false, 0.0, one), dirac(0, -1, false, 0.0, one), true},
        {"antiparticle crossed", dirac(1, -1, true, 0.0, one), dirac(1, 1, true, 0.0, one), true},
        {"one helicity twice", dirac(0, 1, true, 0.0, one), dirac(0, 1, true, 0.0, one), true},
        {"below the mass threshold", dirac(1, 1, false, 1e-9, one), dirac(1, -1, false, 0.0, one), true},
        {"orientations differ", dirac(0, 1, false, 0.0, one), dirac(1, -1, false, 0.0, one), false},
        {"crossings differ", dirac(0, 1, false, 0.0, one), dirac(0, -1, true, 0.0, one), false},
        {"a phase", dirac(0, 1, false, 0.0, {0.0, 1.0}), dirac(0, -1, false, 0.0, one), false},
        {"massive", dirac(0, 1, false, 0.105, one), dirac(0, -1, false, 0.105, one), false},
    };
    for (const Pair& pair : pairs) {
        EXPECT_EQ(source_rows_share_pass(pair.a, pair.b), pair.shared) << pair.name;
        for (const std::size_t n :
             {std::size_t{1}, std::size_t{5}, std::size_t{8}, std::size_t{63}, std::size_t{257}}) {
            SCOPED_TRACE(fmt::format("{}, {}, {} points", k->name, pair.name, n));
            const std::vector<FourMomentum> momenta = tile_momenta(n, static_cast<std::uint32_t>(n + 11));
            std::vector<double> rows(4 * n);
            for (std::size_t p = 0; p < n; ++p)
                for (std::size_t c = 0; c < 4; ++c) rows[c * n + p] = momenta[p][c];
            const SourceLegRows leg{{rows.data(), rows.data() + n, rows.data() + 2 * n, rows.data() + 3 * n}};
            // Eight rows a source, real then imaginary, filled with a
            // pattern no kernel writes.
            const auto planes = [&](std::vector<double>& store, std::vector<double*>& re, std::vector<double*>& im) {
                store.assign(8 * n, -7.25);
                re.clear();
                im.clear();
                for (std::size_t r = 0; r < 4; ++r) {
                    re.push_back(store.data() + 2 * r * n);
                    im.push_back(store.data() + (2 * r + 1) * n);
                }
            };
            std::vector<double> want_a, want_b, got_a, got_b;
            std::vector<double*> wa_re, wa_im, wb_re, wb_im, ga_re, ga_im, gb_re, gb_im;
            planes(want_a, wa_re, wa_im);
            planes(want_b, wb_re, wb_im);
            planes(got_a, ga_re, ga_im);
            planes(got_b, gb_re, gb_im);
            ASSERT_TRUE(k->fill_split(pair.a, leg, n, wa_re.data(), wa_im.data()));
            ASSERT_TRUE(k->fill_split(pair.b, leg, n, wb_re.data(), wb_im.data()));
            ASSERT_TRUE(
                k->fill_split_pair(pair.a, pair.b, leg, n, ga_re.data(), ga_im.data(), gb_re.data(), gb_im.data()));
            for (std::size_t i = 0; i < 8 * n; ++i) {
                ASSERT_EQ(bits(got_a[i]), bits(want_a[i])) << "first, row " << i / n << ", point " << i % n;
                ASSERT_EQ(bits(got_b[i]), bits(want_b[i])) << "second, row " << i / n << ", point " << i % n;
            }
        }
    }
}

// The leg rows are the batch's components moved, every bit kept (NaNs and
// signed zeros too), for tiles that start anywhere and end on any lane.
TEST_P(SourceRowVariant, LegRowsAreTheBatchTransposed) {
    const SourceRowKernels* k = kernels();
    if (k == nullptr) GTEST_SKIP() << "this host or build lacks the variant";
    constexpr std::size_t kPoints = 70, kLegs = 5;
    std::vector<double> batch(kPoints * kLegs * 4);
    for (std::size_t i = 0; i < batch.size(); ++i)
        batch[i] = std::bit_cast<double>(std::uint64_t{0x4000000000000000ULL} + i * 0x9e3779b97f4a7c15ULL % 1000003);
    batch[7] = -0.0;
    batch[42] = std::numeric_limits<double>::quiet_NaN();
    for (const std::size_t first : {std::size_t{0}, std::size_t{3}})
        for (const std::size_t n : {std::size_t{1}, std::size_t{2}, std::size_t{6}, std::size_t{64}, std::size_t{67}})
            for (std::size_t leg = 0; leg < kLegs; ++leg) {
                SCOPED_TRACE(fmt::format("{}, points {}..{}, leg {}", k->name, first, first + n, leg));
                const std::size_t stride = n + 3;
                std::vector<double> to(4 * stride, 1234.5);
                k->leg_rows(batch.data(), kLegs, leg, first, n, stride, to.data());
                for (std::size_t c = 0; c < 4; ++c)
                    for (std::size_t p = 0; p < stride; ++p) {
                        const double want = p < n ? batch[((first + p) * kLegs + leg) * 4 + c] : 1234.5;
                        ASSERT_EQ(bits(to[c * stride + p]), bits(want)) << "component " << c << ", point " << p;
                    }
            }
}

// Each momentum sum is the plain loop's: +0, then the terms in order, each
// added or subtracted, for every count and sign pattern up to four terms,
// with signed zeros, NaNs of either sign and infinities among the values.
TEST_P(SourceRowVariant, MomentumSumsAreThePlainLoopsBits) {
    const SourceRowKernels* k = kernels();
    if (k == nullptr) GTEST_SKIP() << "this host or build lacks the variant";
    constexpr std::size_t kPoints = 37;
    std::mt19937_64 rng(5);
    std::uniform_real_distribution<double> u(-50.0, 50.0);
    const double specials[] = {0.0, -0.0, std::numeric_limits<double>::quiet_NaN(),
                               -std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity()};
    std::vector<std::vector<double>> rows(4, std::vector<double>(kPoints));
    for (std::size_t t = 0; t < 4; ++t)
        for (std::size_t p = 0; p < kPoints; ++p)
            rows[t][p] = (p + t) % 4 == 0 ? specials[(p / 4 + t) % std::size(specials)] : u(rng);
    const double* row_ptrs[4] = {rows[0].data(), rows[1].data(), rows[2].data(), rows[3].data()};
    for (std::size_t terms = 0; terms <= 4; ++terms)
        for (unsigned signs = 0; signs < (1u << terms); ++signs)
            for (const std::size_t n : {std::size_t{1}, std::size_t{4}, std::size_t{7}, kPoints}) {
                SCOPED_TRACE(fmt::format("{}, {} terms, signs {:#x}, {} points", k->name, terms, signs, n));
                std::uint8_t subtract[4];
                for (std::size_t t = 0; t < 4; ++t) subtract[t] = (signs >> t) & 1u;
                std::vector<double> to(kPoints + 1, 99.0);
                k->momentum_sum(row_ptrs, subtract, terms, to.data(), n);
                for (std::size_t p = 0; p <= kPoints; ++p) {
                    double want = 99.0;
                    if (p < n) {
                        want = 0.0;
                        for (std::size_t t = 0; t < terms; ++t)
                            want = subtract[t] != 0 ? want - rows[t][p] : want + rows[t][p];
                    }
                    ASSERT_EQ(bits(to[p]), bits(want)) << "point " << p;
                }
            }
}

// A slot's four components in one pass are the plain loop's sums of each
// component (legs laid out as the tile fill lays them, a row per
// component `stride` apart), for one and two legs and every sign, tails
// included; any other number of terms is refused with nothing written.
TEST_P(SourceRowVariant, SlotSumsAreEachComponentsPlainSum) {
    const SourceRowKernels* k = kernels();
    if (k == nullptr) GTEST_SKIP() << "this host or build lacks the variant";
    constexpr std::size_t kPoints = 37, kStride = 41;
    std::mt19937_64 rng(9);
    std::uniform_real_distribution<double> u(-50.0, 50.0);
    const double specials[] = {0.0, -0.0, std::numeric_limits<double>::quiet_NaN(),
                               -std::numeric_limits<double>::quiet_NaN(), -std::numeric_limits<double>::infinity()};
    // Three legs of four component rows each.
    std::vector<double> legs(3 * 4 * kStride);
    for (std::size_t i = 0; i < legs.size(); ++i)
        legs[i] = i % 5 == 0 ? specials[(i / 5) % std::size(specials)] : u(rng);
    for (std::size_t terms = 0; terms <= 3; ++terms)
        for (unsigned signs = 0; signs < (1u << terms); ++signs)
            for (const std::size_t n : {std::size_t{1}, std::size_t{3}, std::size_t{8}, kPoints}) {
                SCOPED_TRACE(fmt::format("{}, {} terms, signs {:#x}, {} points", k->name, terms, signs, n));
                std::uint8_t subtract[3];
                const double* leg[3];
                for (std::size_t t = 0; t < 3; ++t) {
                    subtract[t] = (signs >> t) & 1u;
                    leg[t] = legs.data() + (2 - t) * 4 * kStride;  // the legs in another order than stored
                }
                std::vector<std::vector<double>> to(4, std::vector<double>(kPoints + 1, 99.0));
                double* const rows[4] = {to[0].data(), to[1].data(), to[2].data(), to[3].data()};
                const bool taken = k->slot_sum(leg, kStride, subtract, terms, rows, n);
                ASSERT_EQ(taken, terms == 1 || terms == 2);
                for (std::size_t c = 0; c < 4; ++c)
                    for (std::size_t p = 0; p <= kPoints; ++p) {
                        double want = 99.0;
                        if (taken && p < n) {
                            want = 0.0;
                            for (std::size_t t = 0; t < terms; ++t)
                                want =
                                    subtract[t] != 0 ? want - leg[t][c * kStride + p] : want + leg[t][c * kStride + p];
                        }
                        ASSERT_EQ(bits(to[c][p]), bits(want)) << "component " << c << ", point " << p;
                    }
            }
}

INSTANTIATE_TEST_SUITE_P(Variants, SourceRowVariant,
                         ::testing::Values(BuiltinKernelIsa::Baseline, BuiltinKernelIsa::Avx2Fma,
                                           BuiltinKernelIsa::Avx512),
                         [](const ::testing::TestParamInfo<BuiltinKernelIsa>& variant) {
                             switch (variant.param) {
                                 case BuiltinKernelIsa::Baseline: return std::string("baseline");
                                 case BuiltinKernelIsa::Avx2Fma: return std::string("avx2");
                                 case BuiltinKernelIsa::Avx512: return std::string("avx512");
                             }
                             return std::string("other");
                         });

}  // namespace
}  // namespace corvesta::engine
