// Every compiled variant of the eager run's point loops that this host runs
// must produce the bits of a plain scalar loop over the points, on tiles
// whose lengths leave tails of every size.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <utility>
#include <bit>
#include <cstdint>
#include <random>
#include <vector>

#include "core/eager_runtime/direct_execution_arena.hpp"
#include "core/eager_runtime/direct_execution_rows.hpp"

namespace corvesta::eager_runtime {
namespace {

constexpr std::size_t kPitch = 16;
constexpr std::size_t kComponents = 8;
constexpr std::size_t kAmplitudes = 4;

// Values with mixed signs and magnitudes, some exactly zero or negative
// zero, so that a changed operation order shows in the last bits.
std::vector<double> random_plane(std::size_t n, std::uint32_t seed) {
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<double> u(-3.0, 3.0);
    std::vector<double> v(n);
    for (std::size_t i = 0; i < n; ++i)
        v[i] = i % 11 == 0 ? 0.0 : i % 13 == 0 ? -0.0 : u(rng) * (1.0 + double(i % 7) * 1e5);
    return v;
}

struct Tile {
    std::vector<double> cre = random_plane(kComponents * kPitch, 1), cim = random_plane(kComponents * kPitch, 2);
    std::vector<double> are = random_plane(kAmplitudes * kPitch, 3), aim = random_plane(kAmplitudes * kPitch, 4);
    EagerRowPlanes planes() { return {cre.data(), cim.data(), are.data(), aim.data(), kPitch}; }
};

void expect_same_bits(const std::vector<double>& a, const std::vector<double>& b, const char* what) {
    ASSERT_EQ(a.size(), b.size());
    for (std::size_t i = 0; i < a.size(); ++i)
        ASSERT_EQ(std::bit_cast<std::uint64_t>(a[i]), std::bit_cast<std::uint64_t>(b[i])) << what << " at " << i;
}

// A general factor and the unit factor 1 + 0i.
constexpr std::pair<double, double> kScatterFactors[] = {{0.75, -1.5}, {-0.625, 2.5}, {1.0, 0.0}};

// A few entries infinite, of both signs (their products by +0 are NaN).
void with_infinities(std::vector<double>& v) {
    for (std::size_t i = 3; i < v.size(); i += 17) v[i] = i % 2 == 0 ? INFINITY : -INFINITY;
}

std::vector<const EagerRowKernels*> variants() {
    std::vector<const EagerRowKernels*> out;
    for (const BuiltinKernelIsa v : {BuiltinKernelIsa::Baseline, BuiltinKernelIsa::Avx2Fma, BuiltinKernelIsa::Avx512})
        if (const EagerRowKernels* k = eager_row_kernels(v)) out.push_back(k);
    return out;
}

// One closure of every factor kind, widths 0 to 5, first writes and sums.
std::vector<EagerDirectClosure> closures() {
    std::vector<EagerDirectClosure> out;
    const EagerClosureFactorKind kinds[] = {EagerClosureFactorKind::One,       EagerClosureFactorKind::MinusOne,
                                            EagerClosureFactorKind::I,         EagerClosureFactorKind::MinusI,
                                            EagerClosureFactorKind::RealScale, EagerClosureFactorKind::ImaginaryScale,
                                            EagerClosureFactorKind::Complex};
    std::uint32_t k = 0;
    for (const EagerClosureFactorKind kind : kinds) {
        EagerDirectClosure c;
        c.factor_kind = kind;
        c.factor_a = 0.37 + k;
        c.factor_b = -1.25;
        c.width = k % 4;
        for (std::uint32_t i = 0; i < c.width; ++i) c.coefficients.push_back({0.5 - i, 0.25 * (k + i)});
        c.left_component = k % 5;
        c.right_component = (k + 2) % 5;
        c.amplitude_id = k % kAmplitudes;
        c.first_write = k < kAmplitudes ? 1 : 0;
        out.push_back(c);
        ++k;
    }
    // The width of a Lorentz contraction, which runs through its own loop,
    // and one wider, with every factor kind.
    for (const std::uint32_t width : {4u, 5u})
        for (const EagerClosureFactorKind kind : kinds) {
            EagerDirectClosure c;
            c.factor_kind = kind;
            c.factor_a = -0.61 + k;
            c.factor_b = 2.5;
            c.width = width;
            for (std::uint32_t i = 0; i < width; ++i) c.coefficients.push_back({i % 2 == 0 ? 1.0 : -1.0, 0.125 * i});
            c.left_component = k % 4;
            c.right_component = (k + 1) % 4;
            c.amplitude_id = k % kAmplitudes;
            c.first_write = k % 3 == 0 ? 1 : 0;
            out.push_back(c);
            ++k;
        }
    // A run of ten with the same left terms (more than are taken together
    // at once), some adding into an amplitude another of the run wrote.
    for (std::uint32_t j = 0; j < 10; ++j) {
        EagerDirectClosure c;
        c.factor_kind = kinds[j % 7];
        c.factor_a = 0.8 - j;
        c.factor_b = 0.3 * j;
        c.width = 4;
        for (std::uint32_t i = 0; i < 4; ++i) c.coefficients.push_back({i == 0 ? 1.0 : -1.0, i == 3 ? -0.0 : 0.0});
        c.left_component = 2;
        c.right_component = (j * 3) % 5;
        c.amplitude_id = j % kAmplitudes;
        c.first_write = j < 2 ? 1 : 0;
        out.push_back(c);
    }
    return out;
}

// The closures as a scalar loop through a zeroed sum, term by term.
void reference_closures(const std::vector<EagerDirectClosure>& cs, Tile& t, std::uint32_t points) {
    for (const EagerDirectClosure& c : cs)
        for (std::uint32_t p = 0; p < points; ++p) {
            double s_re = 0.0, s_im = 0.0;
            for (std::uint32_t i = 0; i < c.width; ++i) {
                const std::size_t l = (c.left_component + i) * kPitch + p, r = (c.right_component + i) * kPitch + p;
                const double c_re = c.coefficients[i].real, c_im = c.coefficients[i].imaginary;
                const double cl_re = c_re * t.cre[l] - c_im * t.cim[l], cl_im = c_re * t.cim[l] + c_im * t.cre[l];
                s_re = s_re + (cl_re * t.cre[r] - cl_im * t.cim[r]);
                s_im = s_im + (cl_re * t.cim[r] + cl_im * t.cre[r]);
            }
            double w_re = s_re, w_im = s_im;
            const double a = c.factor_a, b = c.factor_b;
            switch (c.factor_kind) {
                case EagerClosureFactorKind::One: break;
                case EagerClosureFactorKind::MinusOne:
                    w_re = -s_re;
                    w_im = -s_im;
                    break;
                case EagerClosureFactorKind::I:
                    w_re = -s_im;
                    w_im = s_re;
                    break;
                case EagerClosureFactorKind::MinusI:
                    w_re = s_im;
                    w_im = -s_re;
                    break;
                case EagerClosureFactorKind::RealScale:
                    w_re = a * s_re;
                    w_im = a * s_im;
                    break;
                case EagerClosureFactorKind::ImaginaryScale:
                    w_re = -a * s_im;
                    w_im = a * s_re;
                    break;
                case EagerClosureFactorKind::Complex:
                    w_re = a * s_re - b * s_im;
                    w_im = a * s_im + b * s_re;
                    break;
            }
            const std::size_t at = c.amplitude_id * kPitch + p;
            if (c.first_write != 0) {
                t.are[at] = w_re;
                t.aim[at] = w_im;
            } else {
                t.are[at] += w_re;
                t.aim[at] += w_im;
            }
        }
}

TEST(EagerRowKernels, EveryVariantMatchesTheScalarLoops) {
    const auto all = variants();
    ASSERT_FALSE(all.empty());
    EXPECT_EQ(all.front(), baseline_eager_row_kernels());
    // The active variant is one of those the host runs.
    EXPECT_NE(std::find(all.begin(), all.end(), &active_eager_row_kernels()), all.end());
    const auto cs = closures();
    for (const EagerRowKernels* k : all)
        for (const std::uint32_t points : {1u, 2u, 3u, 4u, 5u, 7u, 8u, 13u, 16u}) {
            SCOPED_TRACE(std::string(k->name) + ", " + std::to_string(points) + " points");
            Tile expected, got;
            reference_closures(cs, expected, points);
            k->closures(cs, got.planes(), points);
            expect_same_bits(got.are, expected.are, "closure real");
            expect_same_bits(got.aim, expected.aim, "closure imaginary");

            // Scatter, overwriting and accumulating, by a general factor
            // and by exactly 1 + 0i (whose products by 1 a variant may
            // leave out), over values with signed zeros and infinities.
            for (const auto& [fr, fi] : kScatterFactors)
                for (const bool accumulate : {false, true}) {
                    SCOPED_TRACE(std::to_string(fr) + " + " + std::to_string(fi) + "i");
                    Tile ref, out;
                    with_infinities(ref.cre);
                    with_infinities(out.cre);
                    for (std::uint32_t p = 0; p < points; ++p) {
                        const double sr = ref.cre[p], si = ref.cim[p];
                        const double tr = fr * sr - fi * si, ti = fr * si + fi * sr;
                        ref.are[p] = accumulate ? ref.are[p] + tr : tr;
                        ref.aim[p] = accumulate ? ref.aim[p] + ti : ti;
                    }
                    k->scatter(fr, fi, out.cre.data(), out.cim.data(), out.are.data(), out.aim.data(), points,
                               accumulate);
                    expect_same_bits(out.are, ref.are, "scatter real");
                    expect_same_bits(out.aim, ref.aim, "scatter imaginary");
                }

            // Scatter of one attachment's outputs at once, against the
            // output-by-output loops; destinations of four and five
            // outputs name one plane twice (an aliased current component),
            // and those of eight and sixteen (taken four at a time) name
            // planes again from one four to the next, which must see their
            // operations in the output order.
            for (const auto& [fr, fi] : kScatterFactors)
                for (const std::size_t outputs :
                     {std::size_t{1}, std::size_t{2}, std::size_t{4}, std::size_t{5}, std::size_t{8}, std::size_t{16}})
                    for (const bool accumulate : {false, true}) {
                        SCOPED_TRACE(std::to_string(outputs) + " outputs" + (accumulate ? ", accumulating" : "") +
                                     ", factor " + std::to_string(fr) + " + " + std::to_string(fi) + "i");
                        std::vector<double> scratch = random_plane(2 * outputs * kPitch, 9);
                        with_infinities(scratch);
                        Tile ref, out;
                        const auto destinations = [&](Tile& t) {
                            std::vector<double*> to(2 * outputs);
                            for (std::size_t c = 0; c < outputs; ++c) {
                                to[2 * c] = t.are.data() + (c % kAmplitudes) * kPitch;
                                to[2 * c + 1] = t.aim.data() + ((c + 1) % kAmplitudes) * kPitch;
                            }
                            if (outputs == 4) to[6] = to[0];
                            return to;
                        };
                        const std::vector<double*> want = destinations(ref);
                        for (std::size_t c = 0; c < outputs; ++c)
                            for (std::uint32_t p = 0; p < points; ++p) {
                                const double sr = scratch[2 * c * kPitch + p], si = scratch[(2 * c + 1) * kPitch + p];
                                const double tr = fr * sr - fi * si, ti = fr * si + fi * sr;
                                want[2 * c][p] = accumulate ? want[2 * c][p] + tr : tr;
                                want[2 * c + 1][p] = accumulate ? want[2 * c + 1][p] + ti : ti;
                            }
                        const std::vector<double*> to = destinations(out);
                        k->scatter_attachment(fr, fi, scratch.data(), kPitch, to.data(), outputs, points, accumulate);
                        expect_same_bits(out.are, ref.are, "attachment scatter real");
                        expect_same_bits(out.aim, ref.aim, "attachment scatter imaginary");
                    }

            // Split of interleaved complex values into a real and an
            // imaginary row.
            {
                Tile in, out, ref;
                for (std::uint32_t p = 0; p < points; ++p) {
                    ref.are[p] = in.cre[2 * p];
                    ref.aim[p] = in.cre[2 * p + 1];
                }
                k->split(in.cre.data(), out.are.data(), out.aim.data(), points);
                expect_same_bits(out.are, ref.are, "split real");
                expect_same_bits(out.aim, ref.aim, "split imaginary");
            }

            // Reduction: a group of three amplitudes, a single, and entries
            // with complex weights across them; then more groups than the
            // run keeps beside it, each a single amplitude or a pair.
            std::vector<EagerReductionGroup> many;
            std::vector<EagerReductionEntry> many_entries;
            for (std::uint32_t g = 0; g < 70; ++g) {
                many.push_back(
                    {g % 5 == 0 ? std::vector<std::uint32_t>{g % 4, (g + 1) % 4} : std::vector<std::uint32_t>{g % 4},
                     g});
                many_entries.push_back({{0.25 + g, -0.5 * g}, g, 69 - g});
            }
            const std::pair<std::vector<EagerReductionGroup>, std::vector<EagerReductionEntry>> sets[] = {
                {{{{0, 2, 3}, 0}, {{1}, 1}}, {{{1.0, 0.0}, 0, 0}, {{0.5, -2.0}, 0, 1}, {{-1.0, 0.25}, 1, 1}}},
                {many, many_entries},
            };
            for (const auto& [groups, entries] : sets) {
                Tile r;
                std::vector<double> sums(2 * groups.size() * kPitch, 0.0), values(kPitch, 7.0), want(kPitch, 7.0);
                for (std::uint32_t p = 0; p < points; ++p) {
                    std::vector<std::array<double, 2>> s(groups.size());
                    for (std::size_t g = 0; g < groups.size(); ++g) {
                        const auto& m = groups[g].amplitudes;
                        s[g][0] = r.are[m[0] * kPitch + p];
                        s[g][1] = r.aim[m[0] * kPitch + p];
                        for (std::size_t j = 1; j < m.size(); ++j) {
                            s[g][0] += r.are[m[j] * kPitch + p];
                            s[g][1] += r.aim[m[j] * kPitch + p];
                        }
                    }
                    double value = 0.0;
                    for (std::size_t e = 0; e < entries.size(); ++e) {
                        const double w_re = entries[e].weight.real(), w_im = entries[e].weight.imag();
                        const auto& L = s[entries[e].left];
                        const auto& R = s[entries[e].right];
                        const double x_re = w_re * L[0] - w_im * L[1], x_im = w_re * L[1] + w_im * L[0];
                        const double term = x_re * R[0] + x_im * R[1];
                        value = e == 0 ? term : value + term;
                    }
                    want[p] = value;
                }
                k->reduce(groups, entries, r.planes(), sums.data(), values.data(), points);
                expect_same_bits(values, want, "reduction");
            }
        }
}

}  // namespace
}  // namespace corvesta::eager_runtime
