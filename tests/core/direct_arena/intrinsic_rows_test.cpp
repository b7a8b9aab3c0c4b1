// The instruction-set variants of the contribution, finalization, closure
// and fanout scatter point loops: every variant this host runs gives the
// baseline's planes bit for bit, and the baseline gives the point-by-point
// values (the vertex of `contribution_vertex` scaled as the row kernels
// scale it; the finalizations, the closure and the scatter as written one
// point at a time), on random planes at unaligned offsets, for tiles whose
// sizes are below, at and between the vector widths; planes overlapping out
// of step with the pitch get the point-by-point values from every variant.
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
constexpr std::uint32_t kAmplitudes = 3;

struct Tile {
    std::uint32_t points = 0;
    std::uint32_t pitch = 0;
    std::uint32_t components = kComponents;
    // One spare double in front, so the planes start off every vector alignment.
    std::vector<double> real, imag, momentum, amplitude_real, amplitude_imag;
    std::vector<double> factor_real{0.75, -1.25, 1.0, 0.5, -0.125, 2.0, 0.375, -0.5, 1.5, -2.0, 0.25},
        factor_imag{-0.5, 0.0, 0.0, 1.5, 0.25, -1.0, 0.625, 0.0, -1.5, 1.0, -0.75};

    // `special`: also NaNs among the current values, and momentum 0 on its
    // pole (den = 0) at every thirteenth point. The pitch is n + `spare`.
    Tile(std::uint32_t n, std::uint64_t seed, bool special = false, std::uint32_t spare = 3,
         std::uint32_t current_components = kComponents)
        : points(n), pitch(n + spare), components(current_components) {
        std::mt19937_64 rng(seed);
        std::uniform_real_distribution<double> u(-2.0, 2.0);
        const auto value = [&](std::size_t i) {
            // A few signed zeros and infinities among the random values.
            switch (i % 97) {
                case 5: return -0.0;
                case 11: return 0.0;
                case 41: return std::numeric_limits<double>::infinity();
                case 59: return special ? std::numeric_limits<double>::quiet_NaN() : u(rng);
                case 73: return -std::numeric_limits<double>::infinity();
                default: return u(rng);
            }
        };
        real.resize(1 + std::size_t{components} * pitch);
        imag.resize(real.size());
        momentum.resize(1 + std::size_t{4} * kMomenta * pitch);
        for (std::size_t i = 0; i < real.size(); ++i) {
            real[i] = value(i);
            imag[i] = value(i + 13);
        }
        for (double& m : momentum) m = u(rng);
        if (special) {
            for (std::size_t q = 3; q < pitch; q += 13) {
                const double pole[4] = {1.0, 0.0, -0.0, 1.0};
                for (std::size_t c = 0; c < 4; ++c) momentum[1 + c * pitch + q] = pole[c];
            }
        }
        amplitude_real.resize(1 + std::size_t{kAmplitudes} * pitch);
        amplitude_imag.resize(amplitude_real.size());
        for (std::size_t i = 0; i < amplitude_real.size(); ++i) {
            amplitude_real[i] = value(i + 29);
            amplitude_imag[i] = value(i + 31);
        }
    }

    DirectArenaView view() {
        DirectArenaView v;
        v.current_real = real.data() + 1;
        v.current_imag = imag.data() + 1;
        v.current_len = std::uint64_t{components} * pitch;
        v.pitch = pitch;
        v.momentum = momentum.data() + 1;
        v.momentum_len = std::uint64_t{4} * kMomenta * pitch;
        v.momentum_count = kMomenta;
        v.momentum_components = 4;
        v.momentum_pitch = pitch;
        v.factor_real = factor_real.data();
        v.factor_imag = factor_imag.data();
        v.factor_count = static_cast<std::uint32_t>(factor_real.size());
        v.amplitude_real = amplitude_real.data() + 1;
        v.amplitude_imag = amplitude_imag.data() + 1;
        v.amplitude_len = std::uint64_t{kAmplitudes} * pitch;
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
bool same(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0 || (std::isnan(a) && std::isnan(b)); }

void expect_same_planes(const Tile& got, const Tile& want) {
    std::size_t differing = 0;
    for (std::size_t i = 0; i < got.real.size(); ++i)
        differing += !same(got.real[i], want.real[i]) + !same(got.imag[i], want.imag[i]);
    for (std::size_t i = 0; i < got.amplitude_real.size(); ++i)
        differing +=
            !same(got.amplitude_real[i], want.amplitude_real[i]) + !same(got.amplitude_imag[i], want.amplitude_imag[i]);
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

// Rows whose destination lies apart from, beside, inside or on their
// parents (and, for the three-vector vertex, on the momentum planes), one
// row a case: every variant gives each point the vertex of the tile's own
// values there, scaled and stored or added, and leaves the other planes.
struct PlacementCase {
    std::string name;
    ContributionRow row;
    bool momentum_in_currents = false;
};

std::vector<PlacementCase> placement_cases() {
    return {{"apart, stored", row(0, 6, 12, 0, true)},
            {"apart, added", row(0, 6, 12, 3, false)},
            {"just past the right parent", row(0, 6, 10, 1, false)},
            {"one component into the left parent", row(6, 0, 7, 2, false)},
            {"one component before the right parent", row(0, 9, 8, 5, true)},
            {"on the right parent", row(0, 8, 8, 4, false)},
            {"on the momentum planes", row(0, 6, 14, 6, false), true}};
}

TEST(IntrinsicRowsTest, EveryVariantGivesEachPlacementThePointByPointValues) {
    constexpr std::uint32_t kDestinationWidth[5] = {2, 2, 4, 6, 4};
    std::vector<const RowKernelTable*> tables = {row_kernel_table(BuiltinKernelIsa::Baseline)};
    ASSERT_NE(tables.front(), nullptr);
    for (const BuiltinKernelIsa v : {BuiltinKernelIsa::Avx2Fma, BuiltinKernelIsa::Avx512})
        if (const RowKernelTable* t = row_kernel_table(v)) tables.push_back(t);
    for (std::uint32_t kind = 0; kind < 5; ++kind) {
        for (const std::uint32_t n : {1u, 7u, 8u, 64u}) {
            for (const PlacementCase& c : placement_cases()) {
                SCOPED_TRACE("kind " + std::to_string(kind) + ", " + std::to_string(n) + " points, " + c.name);
                Tile input(n, 5000 + 31 * kind + n);
                const auto view_of = [&](Tile& t) {
                    DirectArenaView v = t.view();
                    if (c.momentum_in_currents) {
                        // Two momenta on components 12-19 of the real current plane.
                        v.momentum = v.current_real + std::uint64_t{12} * t.pitch;
                        v.momentum_len = std::uint64_t{8} * t.pitch;
                    }
                    return v;
                };
                const DirectArenaView in = view_of(input);
                double sr = 0.0, si = 0.0;
                ASSERT_TRUE(resolve_contribution_scale(kScale, in, sr, si));
                const double fr = input.factor_real[c.row.factor_index], fi = input.factor_imag[c.row.factor_index];
                const double cr = sr * fr - si * fi;
                const double ci = fr * si + fi * sr;
                Tile want = input;
                for (std::uint32_t q = 0; q < n; ++q) {
                    double re[6], im[6];
                    contribution_vertex(kind, in, c.row, q, re, im);
                    for (std::uint32_t k = 0; k < kDestinationWidth[kind]; ++k) {
                        const std::size_t at = 1 + std::size_t{c.row.destination + k} * input.pitch + q;
                        const double vr = cr * re[k] - ci * im[k];
                        const double vi = im[k] * cr + re[k] * ci;
                        const bool store = (c.row.flags & 1u) != 0;
                        want.real[at] = store ? vr : vr + input.real[at];
                        want.imag[at] = store ? vi : vi + input.imag[at];
                    }
                }
                for (const RowKernelTable* table : tables) {
                    SCOPED_TRACE(table->name);
                    Tile got = input;
                    ASSERT_EQ(contribution_kernel_with(*table, kind, &kScale, &c.row, 1, n, view_of(got)),
                              kStatusSuccess);
                    expect_same_planes(got, want);
                }
            }
        }
    }
}

// ---- finalizations and closure ------------------------------------------

FinalizationRow frow(std::uint32_t component, std::uint16_t count, std::uint32_t momentum, std::uint32_t factor) {
    FinalizationRow r;
    r.component = component;
    r.component_count = count;
    r.momentum_index = momentum;
    r.factor_index = factor;
    return r;
}

// Per kind: rows on separate currents, and rows finalizing one current twice
// (the identity's overlapping in part).
std::vector<FinalizationRow> finalization_rows(std::uint32_t kind) {
    switch (kind) {
        case kFinalizationVectorFeynman: return {frow(2, 4, 0, 0), frow(10, 4, 1, 3), frow(10, 4, 0, 5)};
        case kFinalizationIdentity: return {frow(1, 3, 0, 0), frow(9, 1, 0, 3), frow(2, 2, 0, 5)};
        default: return {frow(0, 2, 0, 0), frow(5, 2, 1, 3), frow(5, 2, 0, 5)};
    }
}

ClosureReduceRow crow(std::uint32_t left, std::uint32_t right, std::uint32_t amplitude, std::uint32_t row_factor,
                      std::uint32_t term_factor, std::uint16_t terms) {
    ClosureReduceRow r{};
    r.left_component = left;
    r.right_component = right;
    r.amplitude_component = amplitude;
    r.row_factor = row_factor;
    r.term_factor = term_factor;
    r.term_count = terms;
    return r;
}

// Two rows into one amplitude, a row pairing a current with itself, a row of
// more terms than the kernels take in one run, and a four-term row (the
// vector closure, which the kernels unroll) pairing a current with itself
// under a complex row factor, into an amplitude another row wrote first.
const std::vector<ClosureReduceRow> kClosureRows = {crow(0, 4, 0, 0, 1, 4), crow(8, 12, 0, 3, 2, 2),
                                                    crow(6, 6, 2, 5, 0, 1), crow(1, 9, 1, 4, 0, 11),
                                                    crow(2, 2, 1, 8, 6, 4)};

// The kernels point by point, as written before the point loops existed;
// reads and writes through the view, so planes that overlap are read and
// written in the one-point order.
void reference_finalize(std::uint32_t kind, const DirectArenaView& v, const std::vector<FinalizationRow>& rows,
                        std::uint32_t n) {
    const std::uint64_t pitch = v.pitch;
    for (const FinalizationRow& row : rows) {
        const double fr = v.factor_real[row.factor_index], fi = v.factor_imag[row.factor_index];
        if (kind == kFinalizationIdentity) {
            for (std::uint64_t c = 0; c < row.component_count; ++c) {
                for (std::uint64_t q = 0; q < n; ++q) {
                    const std::uint64_t at = (row.component + c) * pitch + q;
                    const double a = v.current_real[at], b = v.current_imag[at];
                    v.current_real[at] = fr * a - fi * b;
                    v.current_imag[at] = a * fi + b * fr;
                }
            }
            continue;
        }
        for (std::uint64_t q = 0; q < n; ++q) {
            const double* pe = v.momentum + 4 * std::uint64_t{row.momentum_index} * pitch + q;
            const double E = pe[0], x = pe[pitch], y = pe[2 * pitch], z = pe[3 * pitch];
            const double inv = 1.0 / (((E * E - x * x) - y * y) - z * z);
            double* re = v.current_real + std::uint64_t{row.component} * pitch + q;
            double* im = v.current_imag + std::uint64_t{row.component} * pitch + q;
            if (kind == kFinalizationVectorFeynman) {
                const double A = (fr * 0.0 + fi) * inv, B = inv * (fi * 0.0 - fr);
                for (std::uint64_t c = 0; c < 4; ++c) {
                    const double a = re[c * pitch], b = im[c * pitch];
                    re[c * pitch] = a * A - b * B;
                    im[c * pitch] = b * A + a * B;
                }
                continue;
            }
            const double jr = fr * inv, ji = fi * inv;
            const double a1 = re[0], b1 = im[0], a2 = re[pitch], b2 = im[pitch];
            double p1, q1, p2, q2;
            if (kind == kFinalizationWeylA) {
                p1 = (a2 * y + (b2 * x + b1 * z)) - b1 * E;
                q1 = a1 * E + (b2 * y + ((-z) * a1 - a2 * x));
                p2 = ((b1 * x - a1 * y) - E * b2) - b2 * z;
                q2 = a2 * z + (a2 * E + ((-y) * b1 - a1 * x));
            } else {
                p1 = (((-E) * b1 - a2 * y) - b1 * z) - b2 * x;
                q1 = a2 * x + (a1 * z + (a1 * E - b2 * y));
                p2 = ((a1 * y + b2 * z) - b1 * x) - b2 * E;
                q2 = a2 * E + (a1 * x + (y * b1 - z * a2));
            }
            re[0] = p1 * jr - q1 * ji;
            im[0] = q1 * jr + p1 * ji;
            re[pitch] = p2 * jr - q2 * ji;
            im[pitch] = q2 * jr + p2 * ji;
        }
    }
}

void reference_closure(const DirectArenaView& v, const std::vector<ClosureReduceRow>& rows, std::uint32_t n) {
    const std::uint64_t pitch = v.pitch;
    for (const ClosureReduceRow& row : rows) {
        const double fr = v.factor_real[row.row_factor], fi = v.factor_imag[row.row_factor];
        for (std::uint64_t j = 0; j < row.term_count; ++j) {
            const double gr = v.factor_real[row.term_factor + j], gi = v.factor_imag[row.term_factor + j];
            const double cr = fr * gr - fi * gi, ci = gi * fr + gr * fi;
            for (std::uint64_t q = 0; q < n; ++q) {
                const std::uint64_t l = (row.left_component + j) * pitch + q;
                const std::uint64_t r = (row.right_component + j) * pitch + q;
                const std::uint64_t a = std::uint64_t{row.amplitude_component} * pitch + q;
                const double xr = v.current_real[l], xi = v.current_imag[l];
                const double yr = v.current_real[r], yi = v.current_imag[r];
                const double ur = xr * yr - xi * yi, ui = xi * yr + xr * yi;
                v.amplitude_real[a] += cr * ur - ci * ui;
                v.amplitude_imag[a] += ui * cr + ur * ci;
            }
        }
    }
}

std::uint32_t run_finalization(const RowKernelTable& table, std::uint32_t kind,
                               const std::vector<FinalizationRow>& rows, std::uint32_t n, const DirectArenaView& v) {
    return finalization_kernel_with(table, kind, nullptr, rows.data(), static_cast<std::uint32_t>(rows.size()), n, v);
}
std::uint32_t run_closure(const RowKernelTable& table, std::uint32_t n, const DirectArenaView& v) {
    return closure_reduce_kernel_with(table, nullptr, kClosureRows.data(),
                                      static_cast<std::uint32_t>(kClosureRows.size()), n, v);
}

// The wider variants the host runs.
std::vector<const RowKernelTable*> wider_variants() {
    std::vector<const RowKernelTable*> variants;
    for (const BuiltinKernelIsa v : {BuiltinKernelIsa::Avx2Fma, BuiltinKernelIsa::Avx512})
        if (const RowKernelTable* t = row_kernel_table(v)) variants.push_back(t);
    return variants;
}

constexpr std::uint32_t kFinalizationKinds = 4;
constexpr std::uint32_t kClosureKind = kFinalizationKinds;  // the closure, after the finalizations

std::string kind_name(std::uint32_t kind) {
    static const char* const names[] = {"weyl a", "weyl b", "vector feynman", "identity", "closure"};
    return names[kind];
}

TEST(IntrinsicRowsTest, FinalizationsAndClosureOfEveryVariantMatchTheBaselineBitForBit) {
    const RowKernelTable* baseline = row_kernel_table(BuiltinKernelIsa::Baseline);
    ASSERT_NE(baseline, nullptr);
    const std::vector<const RowKernelTable*> variants = wider_variants();
    if (variants.empty()) GTEST_SKIP() << "this host runs only the baseline point loops";
    for (std::uint32_t kind = 0; kind <= kClosureKind; ++kind) {
        for (const std::uint32_t n : {1u, 7u, 8u, 64u, 1000u}) {
            SCOPED_TRACE(kind_name(kind) + ", " + std::to_string(n) + " points");
            const auto run = [&](const RowKernelTable& table, Tile& tile) {
                return kind == kClosureKind ? run_closure(table, n, tile.view())
                                            : run_finalization(table, kind, finalization_rows(kind), n, tile.view());
            };
            Tile want(n, 5000 + 100 * kind + n, true);
            ASSERT_EQ(run(*baseline, want), kStatusSuccess);
            for (const RowKernelTable* variant : variants) {
                SCOPED_TRACE(variant->name);
                Tile got(n, 5000 + 100 * kind + n, true);
                ASSERT_EQ(run(*variant, got), kStatusSuccess);
                expect_same_planes(got, want);
            }
        }
    }
}

TEST(IntrinsicRowsTest, FinalizationsAndClosureAreThePointByPointKernels) {
    const RowKernelTable* baseline = row_kernel_table(BuiltinKernelIsa::Baseline);
    ASSERT_NE(baseline, nullptr);
    for (std::uint32_t kind = 0; kind <= kClosureKind; ++kind) {
        for (const std::uint32_t n : {1u, 7u, 64u}) {
            SCOPED_TRACE(kind_name(kind) + ", " + std::to_string(n) + " points");
            Tile want(n, 900 + kind + n, true);
            Tile got = want;
            if (kind == kClosureKind) {
                reference_closure(want.view(), kClosureRows, n);
                ASSERT_EQ(run_closure(*baseline, n, got.view()), kStatusSuccess);
            } else {
                reference_finalize(kind, want.view(), finalization_rows(kind), n);
                ASSERT_EQ(run_finalization(*baseline, kind, finalization_rows(kind), n, got.view()), kStatusSuccess);
            }
            expect_same_planes(got, want);
        }
    }
}

// Four-term rows that share their factors run as batches, several rows a
// call; each set's amplitudes must still take every row's sums in row
// order, whatever breaks a batch: another row factor or run of term
// factors, a row of other length, a full batch, a failing row (whose
// earlier rows are written, the rest not).
std::vector<ClosureReduceRow> many_four_term_rows(std::uint32_t count) {
    std::vector<ClosureReduceRow> out;
    for (std::uint32_t k = 0; k < count; ++k) out.push_back(crow(k % 16, (5 * k + 3) % 16, k % kAmplitudes, 3, 6, 4));
    return out;
}

TEST(IntrinsicRowsTest, BatchedClosureRowsGiveTheRowByRowValues) {
    std::vector<const RowKernelTable*> tables = wider_variants();
    tables.insert(tables.begin(), row_kernel_table(BuiltinKernelIsa::Baseline));
    const std::vector<ClosureReduceRow> shared = {crow(0, 4, 0, 3, 6, 4), crow(4, 4, 0, 3, 6, 4),
                                                  crow(9, 1, 2, 3, 6, 4)};
    auto with = [&](std::vector<ClosureReduceRow> rows, const std::vector<ClosureReduceRow>& more) {
        rows.insert(rows.end(), more.begin(), more.end());
        return rows;
    };
    ClosureReduceRow bad_factor = crow(0, 4, 1, 11, 6, 4);
    ClosureReduceRow bad_amplitude = crow(0, 4, kAmplitudes, 3, 6, 4);
    const struct {
        const char* name;
        std::vector<ClosureReduceRow> rows;
        std::size_t written;  // the rows the kernel must have run
        std::uint32_t status;
        std::uint16_t partial = 0;  // then the terms of the next row that fit
    } cases[] = {
        {"one batch, two rows into one amplitude", shared, 3, kStatusSuccess},
        {"another row factor", with(shared, {crow(2, 6, 0, 5, 6, 4), crow(1, 3, 0, 3, 6, 4)}), 5, kStatusSuccess},
        {"another run of term factors", with(shared, {crow(2, 6, 0, 3, 7, 4), crow(1, 3, 0, 3, 6, 4)}), 5,
         kStatusSuccess},
        {"a two-term row between", with(shared, {crow(8, 12, 0, 3, 6, 2), crow(1, 3, 0, 3, 6, 4)}), 5, kStatusSuccess},
        {"more rows than a batch", many_four_term_rows(150), 150, kStatusSuccess},
        {"a bad row factor after a batch", with(shared, {bad_factor, crow(1, 3, 0, 3, 6, 4)}), 3,
         kStatusInvalidArguments},
        {"an amplitude out of bounds after a batch", with(shared, {bad_amplitude}), 3, kStatusOutOfBounds},
        {"a row whose terms run out after a batch", with(shared, {crow(17, 1, 0, 3, 6, 4)}), 3, kStatusOutOfBounds, 3},
    };
    for (const auto& c : cases) {
        for (const std::uint32_t n : {1u, 7u, 8u, 64u}) {
            SCOPED_TRACE(std::string(c.name) + ", " + std::to_string(n) + " points");
            Tile want(n, 7100 + n, true);
            std::vector<ClosureReduceRow> written(c.rows.begin(), c.rows.begin() + c.written);
            if (c.partial > 0) {
                written.push_back(c.rows[c.written]);
                written.back().term_count = c.partial;
            }
            reference_closure(want.view(), written, n);
            for (const RowKernelTable* table : tables) {
                SCOPED_TRACE(table->name);
                Tile got(n, 7100 + n, true);
                EXPECT_EQ(closure_reduce_kernel_with(*table, nullptr, c.rows.data(),
                                                     static_cast<std::uint32_t>(c.rows.size()), n, got.view()),
                          c.status);
                expect_same_planes(got, want);
            }
        }
    }
}

// The batch loop asked for later rows' amplitudes ahead (as closure_reduce
// asks where the amplitude planes are large) still runs every row once, in
// order: every variant against the row-by-row reference, batches shorter
// and longer than the distance.
TEST(IntrinsicRowsTest, BatchedClosureRowsAskingAheadGiveTheRowByRowValues) {
    std::vector<const RowKernelTable*> tables = wider_variants();
    tables.insert(tables.begin(), row_kernel_table(BuiltinKernelIsa::Baseline));
    for (const std::uint32_t count : {2u, kPrefetchClosureRows + 1, 40u}) {
        const std::vector<ClosureReduceRow> rows = many_four_term_rows(count);
        for (const std::uint32_t n : {1u, 8u, 64u}) {
            SCOPED_TRACE(std::to_string(count) + " rows, " + std::to_string(n) + " points");
            Tile want(n, 7300 + n, true);
            reference_closure(want.view(), rows, n);
            for (const RowKernelTable* table : tables) {
                SCOPED_TRACE(table->name);
                Tile got(n, 7300 + n, true);
                const DirectArenaView v = got.view();
                std::vector<ClosureRowOffsets> offsets;
                for (const ClosureReduceRow& r : rows)
                    offsets.push_back({std::uint64_t{r.left_component} * v.pitch,
                                       std::uint64_t{r.right_component} * v.pitch,
                                       std::uint64_t{r.amplitude_component} * v.pitch});
                ClosureBatchArgs b;
                b.current_real = v.current_real;
                b.current_imag = v.current_imag;
                b.amplitude_real = v.amplitude_real;
                b.amplitude_imag = v.amplitude_imag;
                b.pitch = v.pitch;
                b.fr = v.factor_real[rows[0].row_factor];
                b.fi = v.factor_imag[rows[0].row_factor];
                b.term_real = v.factor_real + rows[0].term_factor;
                b.term_imag = v.factor_imag + rows[0].term_factor;
                b.rows = offsets.data();
                b.row_count = count;
                b.points = n;
                b.prefetch_rows = kPrefetchClosureRows;
                table->closure_batch(b);
                expect_same_planes(got, want);
            }
        }
    }
}

// Planes that overlap out of step with the pitch (an imaginary plane one
// value behind the real one; amplitude planes inside the current planes)
// reach a value at two point indexes: every variant then gives the
// point-by-point values, which a blocked loop would not.
TEST(IntrinsicRowsTest, PlanesOverlappingOutOfStepGiveThePointByPointValues) {
    std::vector<const RowKernelTable*> tables = wider_variants();
    tables.insert(tables.begin(), row_kernel_table(BuiltinKernelIsa::Baseline));
    constexpr std::uint32_t n = 64;
    struct Shared {
        Tile tile{n, 4242, false};
        std::vector<double> plane;  // current_real, current_imag and the amplitudes within one buffer
        DirectArenaView view(std::uint32_t kind) {
            DirectArenaView v = tile.view();
            plane.assign(tile.real.begin(), tile.real.end());
            v.current_real = plane.data() + 1;
            v.current_imag = plane.data() + 2;
            v.current_len = std::uint64_t{kComponents - 1} * tile.pitch;
            if (kind == kClosureKind) {
                v.current_imag = tile.imag.data() + 1;
                v.current_len = std::uint64_t{kComponents - kAmplitudes - 1} * tile.pitch;
                // Amplitude point k + 10 is current component 15's point k:
                // the second term reads it before the first term's sum at
                // k + 10 is complete in a blocked loop, after it one by one.
                v.amplitude_real = plane.data() + 1 + 15 * tile.pitch - 10;
                v.amplitude_imag = tile.amplitude_imag.data() + 1;
            }
            return v;
        }
    };
    for (const std::uint32_t kind :
         {kFinalizationWeylA, kFinalizationVectorFeynman, kFinalizationIdentity, kClosureKind}) {
        SCOPED_TRACE(kind_name(kind));
        const std::vector<ClosureReduceRow> closure_rows = {crow(14, 4, 0, 0, 1, 2), crow(15, 15, 0, 5, 0, 1)};
        Shared want;
        const DirectArenaView wv = want.view(kind);
        if (kind == kClosureKind) {
            reference_closure(wv, closure_rows, n);
        } else {
            reference_finalize(kind, wv, finalization_rows(kind), n);
        }
        for (const RowKernelTable* table : tables) {
            SCOPED_TRACE(table->name);
            Shared got;
            const DirectArenaView gv = got.view(kind);
            const std::uint32_t status =
                kind == kClosureKind
                    ? closure_reduce_kernel_with(*table, nullptr, closure_rows.data(),
                                                 static_cast<std::uint32_t>(closure_rows.size()), n, gv)
                    : run_finalization(*table, kind, finalization_rows(kind), n, gv);
            ASSERT_EQ(status, kStatusSuccess);
            std::size_t differing = 0;
            for (std::size_t i = 0; i < got.plane.size(); ++i) differing += !same(got.plane[i], want.plane[i]);
            for (std::size_t i = 0; i < got.tile.imag.size(); ++i)
                differing += !same(got.tile.imag[i], want.tile.imag[i]);
            for (std::size_t i = 0; i < got.tile.amplitude_imag.size(); ++i)
                differing += !same(got.tile.amplitude_imag[i], want.tile.amplitude_imag[i]);
            EXPECT_EQ(differing, 0u);
        }
    }
}

// A row whose destination holds values the row reads: with the imaginary
// plane 11 components behind the real one in one buffer, or the momenta 11
// components into the real plane, the destination's real components are a
// parent's imaginary parts or the left momentum. A point loop that read any
// input after its first write would see a written value; every variant must
// give the point-by-point values.
TEST(IntrinsicRowsTest, ARowWritingWhatItReadsGivesThePointByPointValues) {
    std::vector<const RowKernelTable*> tables = wider_variants();
    tables.insert(tables.begin(), row_kernel_table(BuiltinKernelIsa::Baseline));
    constexpr std::uint32_t kDestinationWidth[5] = {2, 2, 4, 6, 4};
    constexpr std::uint32_t kOffset = 11;
    struct Layout {
        std::string name;
        bool shared_imaginary;  // else the momenta lie in the real plane
    };
    const Layout layouts[] = {{"imaginary plane in the real buffer", true}, {"momenta in the real plane", false}};
    for (const Layout& layout : layouts) {
        for (std::uint32_t kind = 0; kind < 5; ++kind) {
            if (!layout.shared_imaginary && kind != kVertexThreeVector) continue;
            for (const std::uint32_t n : {7u, 64u}) {
                SCOPED_TRACE(layout.name + ", kind " + std::to_string(kind) + ", " + std::to_string(n) + " points");
                Tile tile(n, 300 + kind + n);
                const std::size_t pitch = tile.pitch;
                // The real plane, then the rest of the buffer.
                std::vector<double> input(1 + (kOffset + kComponents) * pitch);
                for (std::size_t i = 0; i < input.size(); ++i)
                    input[i] =
                        i < tile.real.size() ? tile.real[i] : tile.imag[(i - tile.real.size()) % tile.imag.size()];
                const auto view_of = [&](std::vector<double>& buffer, Tile& t) {
                    DirectArenaView v = t.view();
                    v.current_real = buffer.data() + 1;
                    if (layout.shared_imaginary) {
                        v.current_imag = buffer.data() + 1 + kOffset * pitch;
                    } else {
                        v.momentum = buffer.data() + 1 + kOffset * pitch;
                        v.momentum_len = std::uint64_t{4} * kMomenta * pitch;
                    }
                    return v;
                };
                const ContributionRow r = row(0, 6, 12, 0, true);
                Tile want_tile = tile;
                const DirectArenaView before = view_of(input, want_tile);
                double sr = 0.0, si = 0.0;
                ASSERT_TRUE(resolve_contribution_scale(kScale, before, sr, si));
                const double cr = sr * tile.factor_real[0] - si * tile.factor_imag[0];
                const double ci = tile.factor_real[0] * si + tile.factor_imag[0] * sr;
                std::vector<double> want_re(std::size_t{6} * n), want_im(want_re.size());
                for (std::uint32_t q = 0; q < n; ++q) {
                    double re[6], im[6];
                    contribution_vertex(kind, before, r, q, re, im);
                    for (std::uint32_t c = 0; c < kDestinationWidth[kind]; ++c) {
                        want_re[c * n + q] = cr * re[c] - ci * im[c];
                        want_im[c * n + q] = im[c] * cr + re[c] * ci;
                    }
                }
                for (const RowKernelTable* table : tables) {
                    SCOPED_TRACE(table->name);
                    std::vector<double> buffer = input;
                    Tile got_tile = tile;
                    const DirectArenaView v = view_of(buffer, got_tile);
                    ASSERT_EQ(contribution_kernel_with(*table, kind, &kScale, &r, 1, n, v), kStatusSuccess);
                    std::size_t differing = 0;
                    for (std::uint32_t c = 0; c < kDestinationWidth[kind]; ++c)
                        for (std::uint32_t q = 0; q < n; ++q) {
                            const std::size_t at = (12 + c) * pitch + q;
                            differing += !same(v.current_real[at], want_re[c * n + q]) +
                                         !same(v.current_imag[at], want_im[c * n + q]);
                        }
                    EXPECT_EQ(differing, 0u);
                }
            }
        }
    }
}

// ---- fanout scatter -------------------------------------------------------

struct ScatterCase {
    std::uint32_t form;
    double fr, fi;
};
// Each form with a factor of its shape.
const ScatterCase kScatterCases[] = {{kScatterOne, 1.0, 0.0},
                                     {kScatterMinusOne, -1.0, 0.0},
                                     {kScatterReal, 0.75, 0.0},
                                     {kScatterImaginary, 0.0, 1.5},
                                     {kScatterGeneral, 0.75, -0.5}};

// A store then an add into one destination, an add into another, and an add
// into the scratch itself (destinations of a crafted plan may lie there).
const std::vector<ScatterTarget> kScatterTargets = {{8, 1}, {8, 0}, {14, 0}, {2, 0}};

ScatterRowArgs scatter_args(const DirectArenaView& v, const ScatterCase& c, std::uint32_t n) {
    ScatterRowArgs a;
    a.current_real = v.current_real;
    a.current_imag = v.current_imag;
    a.pitch = v.pitch;
    a.source = 0;
    a.targets = kScatterTargets.data();
    a.target_count = static_cast<std::uint32_t>(kScatterTargets.size());
    a.components = 4;
    a.fr = c.fr;
    a.fi = c.fi;
    a.points = n;
    return a;
}

// One value of a scatter: the scratch value at `from` times the case's
// factor, stored into `at` or added to it as the target's flag bit 0 says.
void scatter_one_value(const DirectArenaView& v, const ScatterCase& c, const ScatterTarget& t, std::uint64_t from,
                       std::uint64_t at) {
    const double a = v.current_real[from], b = v.current_imag[from];
    double yr = a, yi = b;
    switch (c.form) {
        case kScatterMinusOne: yr = -a, yi = -b; break;
        case kScatterReal: yr = a * c.fr, yi = b * c.fr; break;
        case kScatterImaginary: yr = -b * c.fi, yi = a * c.fi; break;
        case kScatterGeneral: yr = a * c.fr - b * c.fi, yi = b * c.fr + a * c.fi; break;
        default: break;
    }
    v.current_real[at] = t.store != 0 ? yr : v.current_real[at] + yr;
    v.current_imag[at] = t.store != 0 ? yi : v.current_imag[at] + yi;
}

// Value by value: both scratch values read, then the real and the
// imaginary target, components outer, targets inner.
void reference_scatter(const DirectArenaView& v, const ScatterCase& c, std::uint32_t n) {
    for (std::uint64_t j = 0; j < 4; ++j)
        for (const ScatterTarget& t : kScatterTargets)
            for (std::uint64_t q = 0; q < n; ++q)
                scatter_one_value(v, c, t, j * v.pitch + q, (t.destination + j) * v.pitch + q);
}

TEST(IntrinsicRowsTest, FanoutScattersOfEveryVariantAreTheValueByValueScatter) {
    std::vector<const RowKernelTable*> tables = wider_variants();
    tables.insert(tables.begin(), row_kernel_table(BuiltinKernelIsa::Baseline));
    for (const ScatterCase& c : kScatterCases) {
        for (const std::uint32_t n : {1u, 7u, 8u, 64u, 1000u}) {
            SCOPED_TRACE("form " + std::to_string(c.form) + ", " + std::to_string(n) + " points");
            Tile want(n, 7000 + 10 * c.form + n, true);
            reference_scatter(want.view(), c, n);
            for (const RowKernelTable* table : tables) {
                SCOPED_TRACE(table->name);
                Tile got(n, 7000 + 10 * c.form + n, true);
                const DirectArenaView v = got.view();
                scatter_loops(*table, v).scatter[c.form](scatter_args(v, c, n));
                expect_same_planes(got, want);
            }
        }
    }
}

// An imaginary plane one value behind the real one: a blocked scatter
// would read values the same bundle has already written at another point.
TEST(IntrinsicRowsTest, ScattersOnPlanesOverlappingOutOfStepRunPointByPoint) {
    std::vector<const RowKernelTable*> tables = wider_variants();
    tables.insert(tables.begin(), row_kernel_table(BuiltinKernelIsa::Baseline));
    constexpr std::uint32_t n = 64;
    const auto overlapping = [](Tile& tile, std::vector<double>& plane) {
        DirectArenaView v = tile.view();
        plane.assign(tile.real.begin(), tile.real.end());
        v.current_real = plane.data() + 1;
        v.current_imag = plane.data() + 2;
        v.current_len = std::uint64_t{kComponents - 1} * tile.pitch;
        return v;
    };
    for (const ScatterCase& c : kScatterCases) {
        SCOPED_TRACE("form " + std::to_string(c.form));
        Tile want_tile(n, 8100 + c.form);
        std::vector<double> want;
        reference_scatter(overlapping(want_tile, want), c, n);
        for (const RowKernelTable* table : tables) {
            SCOPED_TRACE(table->name);
            Tile got_tile(n, 8100 + c.form);
            std::vector<double> got;
            const DirectArenaView v = overlapping(got_tile, got);
            scatter_loops(*table, v).scatter[c.form](scatter_args(v, c, n));
            std::size_t differing = 0;
            for (std::size_t i = 0; i < got.size(); ++i) differing += !same(got[i], want[i]);
            EXPECT_EQ(differing, 0u);
        }
    }
}

// Whole-step scatters: bundles of several sources, forms and widths in one
// call, whose targets (a store then an add into one destination, adds one
// width apart) never touch a source. Each bundle must leave exactly what
// the value-by-value scatter of the bundles in order leaves, on planes with
// spare values past the points and on planes the points fill (where a
// target's components run end to end, in runs of 4 or 8 point blocks of
// each variant among them).
struct StepBundle {
    std::uint32_t source;
    std::vector<ScatterTarget> targets;
    ScatterCase factor;
};

void reference_step(const DirectArenaView& v, const std::vector<StepBundle>& bundles, std::uint32_t width,
                    std::uint32_t n) {
    for (const StepBundle& b : bundles) {
        const ScatterCase& c = b.factor;
        for (std::uint64_t j = 0; j < width; ++j)
            for (const ScatterTarget& t : b.targets)
                for (std::uint64_t q = 0; q < n; ++q)
                    scatter_one_value(v, c, t, (b.source + j) * v.pitch + q, (t.destination + j) * v.pitch + q);
    }
}

TEST(IntrinsicRowsTest, WholeStepScattersOfEveryVariantAreTheValueByValueScatter) {
    std::vector<const RowKernelTable*> tables = wider_variants();
    tables.insert(tables.begin(), row_kernel_table(BuiltinKernelIsa::Baseline));
    for (const std::uint32_t width : {2u, 3u, 4u, 6u}) {
        // Sources at 0 and (where the tile holds it) `width`, then the
        // two destinations one width apart.
        const std::uint32_t second = 4 * width <= kComponents ? width : 0;
        const std::uint32_t d = second + width, e = d + width;
        for (const ScatterCase& c : kScatterCases) {
            const std::vector<StepBundle> bundles = {{0, {{d, 1}, {d, 0}, {e, 0}}, c},
                                                     {second, {{e, 0}}, kScatterCases[(c.form + 2) % 5]},
                                                     {0, {{d, 0}, {e, 1}}, kScatterCases[(c.form + 4) % 5]}};
            std::vector<ScatterBundle> step;
            for (const StepBundle& b : bundles)
                step.push_back({0, b.targets.data(), static_cast<std::uint32_t>(b.targets.size()), b.factor.form,
                                b.factor.fr, b.factor.fi});
            for (const auto& [n, spare] : {std::pair{1u, 3u},
                                           {7u, 3u},
                                           {8u, 3u},
                                           {64u, 3u},
                                           {1000u, 3u},
                                           {1u, 0u},
                                           {7u, 0u},
                                           {4u, 0u},
                                           {8u, 0u},
                                           {16u, 0u},
                                           {64u, 0u},
                                           {1000u, 0u}}) {
                SCOPED_TRACE("width " + std::to_string(width) + ", form " + std::to_string(c.form) + ", " +
                             std::to_string(n) + " points, pitch " + std::to_string(n + spare));
                const std::uint64_t seed = 9000 + 100 * width + 10 * c.form + n;
                Tile want(n, seed, true, spare);
                reference_step(want.view(), bundles, width, n);
                for (const RowKernelTable* table : tables) {
                    SCOPED_TRACE(table->name);
                    Tile got(n, seed, true, spare);
                    const DirectArenaView v = got.view();
                    for (std::size_t k = 0; k < step.size(); ++k) step[k].source = bundles[k].source * v.pitch;
                    ScatterStepArgs a;
                    a.current_real = v.current_real;
                    a.current_imag = v.current_imag;
                    a.pitch = v.pitch;
                    a.points = n;
                    a.bundles = step.data();
                    a.bundle_count = static_cast<std::uint32_t>(step.size());
                    a.components = width;
                    table->scatter_step(a);
                    expect_same_planes(got, want);
                }
            }
        }
    }
}

// Fused fanout steps: two runs of each fused vertex taken three times (more
// runs than the loop looks ahead for their parents), every scatter form,
// stores and adds, runs' targets in one destination, none reaching a
// parent. Every variant's fused loop must leave the planes below the
// scratch as the baseline's representative rows (into the scratch at
// their own factors) followed by its whole-step scatter leave them, run
// as one call or as one call a run told of the runs after it (as the
// steps of one program run), which it may look at but must not run.
TEST(IntrinsicRowsTest, FusedFanoutStepsOfEveryVariantAreTheRepresentativesAndScatter) {
    const RowKernelTable* baseline = row_kernel_table(BuiltinKernelIsa::Baseline);
    ASSERT_NE(baseline, nullptr);
    std::vector<const RowKernelTable*> tables = wider_variants();
    tables.insert(tables.begin(), baseline);
    constexpr std::uint32_t kScratch = 44, kCurrents = kScratch + 36;
    constexpr std::uint32_t kDestinationWidth[5] = {2, 2, 4, 6, 4};
    struct Run {
        std::uint32_t left, right, left_momentum, right_momentum, factor;
        std::vector<std::pair<std::vector<ScatterTarget>, ScatterCase>> bundles;
    };
    // Parents below 20, targets from 20 on: 20, 28 and 36 lie a width apart.
    const std::vector<Run> pair = {
        {0, 6, 0, 1, 2, {{{{20, 1}, {28, 1}}, kScatterCases[0]}, {{{20, 0}}, kScatterCases[1]}}},
        {10,
         16,
         1,
         0,
         4,
         {{{{28, 0}, {36, 1}}, kScatterCases[4]}, {{{36, 0}}, kScatterCases[2]}, {{{20, 0}}, kScatterCases[3]}}},
    };
    std::vector<Run> runs;
    for (int k = 0; k < 3; ++k) runs.insert(runs.end(), pair.begin(), pair.end());
    std::vector<std::pair<const RowKernelTable*, bool>> variant_splits;
    for (const RowKernelTable* table : tables)
        for (const bool split : {false, true}) variant_splits.emplace_back(table, split);
    for (const std::uint32_t kind : {kVertexTensorVector, kVertexWedge, kVertexThreeVector}) {
        const std::uint32_t width = kDestinationWidth[kind];
        std::vector<ContributionRow> representatives;
        std::vector<ScatterBundle> step;
        std::vector<FusedTileRun> fused_runs;
        std::vector<FusedTileWrite> writes;
        for (std::size_t k = 0; k < runs.size(); ++k) {
            const Run& r = runs[k];
            const auto scratch = static_cast<std::uint32_t>(kScratch + k * width);
            ContributionRow rep{r.left, r.right, r.left_momentum, r.right_momentum, scratch, r.factor, 0, 1};
            representatives.push_back(rep);
            fused_runs.push_back({0, 0, 0, 0, 0.0, 0.0, static_cast<std::uint32_t>(writes.size()), 0});
            for (const auto& [targets, c] : r.bundles) {
                step.push_back(
                    {scratch, targets.data(), static_cast<std::uint32_t>(targets.size()), c.form, c.fr, c.fi});
                for (const ScatterTarget& t : targets) writes.push_back({t.destination, t.store, c.form, c.fr, c.fi});
            }
            fused_runs.back().write_count = static_cast<std::uint32_t>(writes.size()) - fused_runs.back().write_start;
        }
        for (const auto& [n, spare] :
             {std::pair{1u, 3u}, {7u, 3u}, {8u, 3u}, {64u, 3u}, {1000u, 3u}, {8u, 0u}, {64u, 0u}}) {
            SCOPED_TRACE("kind " + std::to_string(kind) + ", " + std::to_string(n) + " points, pitch " +
                         std::to_string(n + spare));
            const std::uint64_t seed = 11000 + 100 * kind + n + spare;
            Tile want(n, seed, true, spare, kCurrents);
            DirectArenaView w = want.view();
            ASSERT_EQ(contribution_kernel_with(*baseline, kind, &kScale, representatives.data(),
                                               static_cast<std::uint32_t>(representatives.size()), n, w),
                      kStatusSuccess);
            std::vector<ScatterBundle> at_pitch = step;
            for (ScatterBundle& b : at_pitch) b.source *= w.pitch;
            ScatterStepArgs a;
            a.current_real = w.current_real;
            a.current_imag = w.current_imag;
            a.pitch = w.pitch;
            a.points = n;
            a.bundles = at_pitch.data();
            a.bundle_count = static_cast<std::uint32_t>(at_pitch.size());
            a.components = width;
            baseline->scatter_step(a);
            for (const auto& [table, split] : variant_splits) {
                SCOPED_TRACE(std::string(table->name) + (split ? ", a call a run" : ", one call"));
                Tile got(n, seed, true, spare, kCurrents);
                const DirectArenaView v = got.view();
                std::vector<FusedTileRun> pitched = fused_runs;
                for (std::size_t k = 0; k < runs.size(); ++k) {
                    pitched[k].left = runs[k].left * std::uint64_t{v.pitch};
                    pitched[k].right = runs[k].right * std::uint64_t{v.pitch};
                    pitched[k].left_momentum = 4ull * runs[k].left_momentum * v.pitch;
                    pitched[k].right_momentum = 4ull * runs[k].right_momentum * v.pitch;
                    pitched[k].fr = v.factor_real[runs[k].factor];
                    pitched[k].fi = v.factor_imag[runs[k].factor];
                }
                std::vector<FusedTileWrite> pitched_writes = writes;
                for (FusedTileWrite& x : pitched_writes) x.destination *= v.pitch;
                double sr = 0.0, si = 0.0;
                ASSERT_TRUE(resolve_contribution_scale(kScale, v, sr, si));
                FusedTileStepArgs f;
                f.current_real = v.current_real;
                f.current_imag = v.current_imag;
                f.momentum = v.momentum;
                f.pitch = v.pitch;
                f.points = n;
                f.writes = pitched_writes.data();
                f.scale_real = sr;
                f.scale_imag = si;
                f.prefetch_runs = kPrefetchFusedRuns;
                ASSERT_NE(table->fused_tile[kind], nullptr);
                const auto count = static_cast<std::uint32_t>(pitched.size());
                for (std::uint32_t first = 0; first < count; first += split ? 1 : count) {
                    f.runs = pitched.data() + first;
                    f.run_count = split ? 1 : count;
                    f.runs_after = count - first - f.run_count;
                    table->fused_tile[kind](f);
                }
                // The fused loop writes no scratch: compare below it.
                const std::size_t below = 1 + std::size_t{kScratch} * v.pitch;
                std::size_t differing = 0;
                for (std::size_t i = 0; i < below; ++i)
                    differing += !same(got.real[i], want.real[i]) + !same(got.imag[i], want.imag[i]);
                EXPECT_EQ(differing, 0u);
            }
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
