// The instruction-set variants of the contribution point loops: every
// variant this host runs gives the baseline's planes bit for bit, and the
// baseline gives the point-by-point vertex of `contribution_vertex` scaled
// as the row kernels scale it, on random planes at unaligned offsets, for
// tiles whose sizes are below, at and between the vector widths.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "core/direct_arena/intrinsics.hpp"
#include "core/foundations/cpu_features.hpp"

namespace corvesta::direct_arena::intrinsics {
namespace {

constexpr std::uint32_t kComponents = 20;
constexpr std::uint32_t kMomenta = 2;

struct Tile {
    std::uint32_t points = 0;
    std::uint32_t pitch = 0;
    // One spare double in front, so the planes start off every vector alignment.
    std::vector<double> real, imag, momentum;
    std::vector<double> factor_real{0.75, -1.25, 1.0}, factor_imag{-0.5, 0.0, 0.0};

    Tile(std::uint32_t n, std::uint64_t seed) : points(n), pitch(n + 3) {
        std::mt19937_64 rng(seed);
        std::uniform_real_distribution<double> u(-2.0, 2.0);
        const auto value = [&](std::size_t i) {
            // A few signed zeros and infinities among the random values.
            switch (i % 97) {
                case 5: return -0.0;
                case 11: return 0.0;
                case 41: return std::numeric_limits<double>::infinity();
                default: return u(rng);
            }
        };
        real.resize(1 + std::size_t{kComponents} * pitch);
        imag.resize(real.size());
        momentum.resize(1 + std::size_t{4} * kMomenta * pitch);
        for (std::size_t i = 0; i < real.size(); ++i) {
            real[i] = value(i);
            imag[i] = value(i + 13);
        }
        for (double& m : momentum) m = u(rng);
    }

    DirectArenaView view() {
        DirectArenaView v;
        v.current_real = real.data() + 1;
        v.current_imag = imag.data() + 1;
        v.current_len = std::uint64_t{kComponents} * pitch;
        v.pitch = pitch;
        v.momentum = momentum.data() + 1;
        v.momentum_len = std::uint64_t{4} * kMomenta * pitch;
        v.momentum_count = kMomenta;
        v.momentum_components = 4;
        v.momentum_pitch = pitch;
        v.factor_real = factor_real.data();
        v.factor_imag = factor_imag.data();
        v.factor_count = static_cast<std::uint32_t>(factor_real.size());
        return v;
    }
};

ContributionRow row(std::uint32_t left, std::uint32_t right, std::uint32_t destination, std::uint32_t factor,
                    bool overwrite) {
    ContributionRow r;
    r.left = left;
    r.right = right;
    r.left_momentum = 0;
    r.right_momentum = 1;
    r.destination = destination;
    r.factor_index = factor;
    r.flags = overwrite ? 1u : 0u;
    return r;
}

// Equal bits, or both NaN (which NaN payload survives an operation on two
// NaNs is the instruction's operand order, not the arithmetic).
bool same(double a, double b) {
    return std::memcmp(&a, &b, sizeof a) == 0 || (std::isnan(a) && std::isnan(b));
}

void expect_same_planes(const Tile& got, const Tile& want) {
    std::size_t differing = 0;
    for (std::size_t i = 0; i < got.real.size(); ++i)
        differing += !same(got.real[i], want.real[i]) + !same(got.imag[i], want.imag[i]);
    EXPECT_EQ(differing, 0u);
}

struct RowsCase {
    std::string name;
    std::vector<ContributionRow> rows;
};

// Overwrite then accumulate into one destination; a destination that is
// also its row's left parent.
std::vector<RowsCase> row_cases() {
    return {{"store then add", {row(0, 6, 12, 0, true), row(4, 8, 12, 1, false)}},
            {"destination is the left parent", {row(6, 0, 6, 2, false)}}};
}

constexpr IntrinsicScale kScale{0, 0, 1.5, -0.25};

TEST(IntrinsicRowsTest, EveryVariantTheHostRunsMatchesTheBaselineBitForBit) {
    const RowKernelTable* baseline = row_kernel_table(BuiltinKernelIsa::Baseline);
    ASSERT_NE(baseline, nullptr);
    const std::vector<BuiltinKernelIsa> wider = {BuiltinKernelIsa::Avx2Fma, BuiltinKernelIsa::Avx512};
    std::vector<const RowKernelTable*> variants;
    for (const BuiltinKernelIsa v : wider)
        if (const RowKernelTable* t = row_kernel_table(v)) variants.push_back(t);
    if (variants.empty()) GTEST_SKIP() << "this host runs only the baseline point loops";
    for (std::uint32_t kind = 0; kind < 5; ++kind) {
        for (const std::uint32_t n : {1u, 7u, 8u, 64u, 1000u}) {
            for (const RowsCase& c : row_cases()) {
                SCOPED_TRACE("kind " + std::to_string(kind) + ", " + std::to_string(n) + " points, " + c.name);
                Tile want(n, 1000 * kind + n);
                ASSERT_EQ(contribution_kernel_with(*baseline, kind, &kScale, c.rows.data(),
                                                   static_cast<std::uint32_t>(c.rows.size()), n, want.view()),
                          kStatusSuccess);
                for (const RowKernelTable* variant : variants) {
                    SCOPED_TRACE(variant->name);
                    Tile got(n, 1000 * kind + n);
                    ASSERT_EQ(contribution_kernel_with(*variant, kind, &kScale, c.rows.data(),
                                                       static_cast<std::uint32_t>(c.rows.size()), n, got.view()),
                              kStatusSuccess);
                    expect_same_planes(got, want);
                }
            }
        }
    }
}

TEST(IntrinsicRowsTest, TheBaselineIsThePointByPointVertexTimesTheRowScale) {
    const RowKernelTable* baseline = row_kernel_table(BuiltinKernelIsa::Baseline);
    ASSERT_NE(baseline, nullptr);
    constexpr std::uint32_t kDestinationWidth[5] = {2, 2, 4, 6, 4};
    for (std::uint32_t kind = 0; kind < 5; ++kind) {
        for (const std::uint32_t n : {1u, 7u, 64u}) {
            SCOPED_TRACE("kind " + std::to_string(kind) + ", " + std::to_string(n) + " points");
            Tile input(n, 77 + kind + n);
            Tile got = input;
            const ContributionRow r = row(0, 6, 12, 0, true);
            ASSERT_EQ(contribution_kernel_with(*baseline, kind, &kScale, &r, 1, n, got.view()), kStatusSuccess);
            // The row scale as the kernels form it: the context's value times
            // the complex one, then times the row's factor.
            double sr = 0.0, si = 0.0;
            ASSERT_TRUE(resolve_contribution_scale(kScale, input.view(), sr, si));
            const double fr = input.factor_real[0], fi = input.factor_imag[0];
            const double cr = sr * fr - si * fi;
            const double ci = fr * si + fi * sr;
            const DirectArenaView v = input.view();
            std::size_t differing = 0;
            for (std::uint32_t q = 0; q < n; ++q) {
                double re[6], im[6];
                contribution_vertex(kind, v, r, q, re, im);
                for (std::uint32_t c = 0; c < kDestinationWidth[kind]; ++c) {
                    const std::size_t at = std::size_t{12 + c} * input.pitch + q;
                    differing += !same(got.view().current_real[at], cr * re[c] - ci * im[c]) +
                                 !same(got.view().current_imag[at], im[c] * cr + re[c] * ci);
                }
            }
            EXPECT_EQ(differing, 0u);
        }
    }
}

TEST(IntrinsicRowsTest, TheActiveVariantIsTheWidestTheHostRuns) {
    const BuiltinKernelIsa host = builtin_kernel_isa(host_cpu_feature_mask());
    const RowKernelTable* widest = row_kernel_table(host);
    ASSERT_NE(widest, nullptr);
    EXPECT_STREQ(active_row_kernels().name, widest->name);
    // Nothing wider than the host is handed out.
    if (host != BuiltinKernelIsa::Avx512) {
        EXPECT_EQ(row_kernel_table(BuiltinKernelIsa::Avx512), nullptr);
    }
    if (host == BuiltinKernelIsa::Baseline) {
        EXPECT_EQ(row_kernel_table(BuiltinKernelIsa::Avx2Fma), nullptr);
    }
}

}  // namespace
}  // namespace corvesta::direct_arena::intrinsics
