// The instruction-set variants of the colour entry loop: every variant this
// host runs gives the baseline's outputs bit for bit, and the baseline gives
// the point-by-point formula (three fused multiply-adds, then per member a
// product and a plain addition, members in order), on random rows at
// unaligned offsets, for tiles below, at and between the vector widths, with
// members that share one output (a point-total sink) and members a stride
// apart (a resolved sink); a run of entries into one output adds as the
// entries one by one.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <iterator>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "core/engine/recurrence_backend/color_entry_kernels.hpp"

namespace corvesta {
namespace {

struct Rows {
    // One spare double in front, so the rows start off every vector alignment.
    std::vector<double> lr, li, rr, ri;
    explicit Rows(std::size_t n, std::uint64_t seed) {
        std::mt19937_64 rng(seed);
        std::uniform_real_distribution<double> u(-3.0, 3.0);
        for (std::vector<double>* row : {&lr, &li, &rr, &ri}) {
            row->resize(n + 1);
            for (double& x : *row) x = u(rng);
        }
        // Values whose fused and unfused products differ, and specials.
        if (n > 5) {
            lr[2] = 1.0 + std::ldexp(1.0, -30);
            rr[2] = 1.0 - std::ldexp(1.0, -30);
            li[3] = -0.0;
            ri[4] = std::numeric_limits<double>::infinity();
        }
    }
    [[nodiscard]] ColorEntryRows view() const { return {lr.data() + 1, li.data() + 1, rr.data() + 1, ri.data() + 1}; }
};

// The outputs of one case: `members` runs into `values` (stride 1: all in
// the same row; stride 3: positions 0 and 2 of a three-wide row).
struct Outputs {
    std::vector<double> values;
    std::vector<ColorMemberRun> runs;
    Outputs(std::size_t n, std::uint64_t stride, std::uint64_t seed) {
        std::mt19937_64 rng(seed);
        std::uniform_real_distribution<double> u(-1.0, 1.0);
        values.resize(1 + n * stride);
        for (double& x : values) x = u(rng);
        const double weights[3] = {0.75, -1.0 / 3.0, 2.5};
        for (std::uint64_t k = 0; k < 3; ++k)
            runs.push_back({values.data() + 1 + (stride == 1 ? 0 : (k % 2) * 2), stride, weights[k]});
    }
};

bool same(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0 || (std::isnan(a) && std::isnan(b)); }

std::size_t differing(const std::vector<double>& a, const std::vector<double>& b) {
    std::size_t d = 0;
    for (std::size_t i = 0; i < a.size(); ++i) d += !same(a[i], b[i]);
    return d;
}

constexpr double kA = 1.0 / 7.0;
constexpr double kB = -2.0 / 3.0;

TEST(ColorEntryKernelsTest, EveryVariantTheHostRunsMatchesTheBaselineBitForBit) {
    const ColorEntryKernels* baseline = color_entry_kernels(BuiltinKernelIsa::Baseline);
    ASSERT_NE(baseline, nullptr);
    std::vector<const ColorEntryKernels*> variants;
    for (const BuiltinKernelIsa v : {BuiltinKernelIsa::Avx2Fma, BuiltinKernelIsa::Avx512})
        if (const ColorEntryKernels* t = color_entry_kernels(v)) variants.push_back(t);
    if (variants.empty()) GTEST_SKIP() << "this host runs only the baseline colour loop";
    for (const std::size_t n : {1u, 7u, 8u, 64u, 1000u}) {
        for (const std::uint64_t stride : {1u, 3u}) {
            SCOPED_TRACE(std::to_string(n) + " points, stride " + std::to_string(stride));
            const Rows rows(n, n);
            Outputs want(n, stride, n + stride);
            baseline->accumulate(kA, kB, rows.view(), n, want.runs.data(), want.runs.size());
            std::vector<double> want_values(n);
            baseline->values(kA, kB, rows.view(), 0, n, want_values.data());
            for (const ColorEntryKernels* variant : variants) {
                SCOPED_TRACE(variant->name);
                Outputs got(n, stride, n + stride);
                variant->accumulate(kA, kB, rows.view(), n, got.runs.data(), got.runs.size());
                EXPECT_EQ(differing(got.values, want.values), 0u);
                std::vector<double> values(n);
                variant->values(kA, kB, rows.view(), 0, n, values.data());
                EXPECT_EQ(differing(values, want_values), 0u);
            }
        }
    }
}

TEST(ColorEntryKernelsTest, TheBaselineIsThePointByPointFormula) {
    const ColorEntryKernels& baseline = *color_entry_kernels(BuiltinKernelIsa::Baseline);
    for (const std::uint64_t stride : {1u, 3u}) {
        const std::size_t n = 9;
        const Rows rows(n, 5);
        Outputs got(n, stride, 6);
        Outputs want(n, stride, 6);
        baseline.accumulate(kA, kB, rows.view(), n, got.runs.data(), got.runs.size());
        const ColorEntryRows r = rows.view();
        for (std::size_t p = 0; p < n; ++p) {
            const double t1 = std::fma(r.lr[p], r.rr[p], r.li[p] * r.ri[p]);
            const double t2 = std::fma(r.li[p], r.rr[p], (-r.lr[p]) * r.ri[p]);
            const double v = std::fma(kA, t1, t2 * kB);
            for (const ColorMemberRun& m : want.runs) {
                double* out = m.out + p * m.stride;
                *out = *out + m.weight * v;
            }
        }
        EXPECT_EQ(differing(got.values, want.values), 0u) << "stride " << stride;
    }
}

// Runs of entries into one output row: every variant gives what the
// baseline's one-entry-at-a-time loop gives, bit for bit, for runs of one
// and of several entries, weighted once or twice (two members of a
// point-total sink).
TEST(ColorEntryKernelsTest, RunsOfEntriesAddAsTheEntriesOneByOne) {
    const ColorEntryKernels* baseline = color_entry_kernels(BuiltinKernelIsa::Baseline);
    std::vector<const ColorEntryKernels*> variants{baseline};
    for (const BuiltinKernelIsa v : {BuiltinKernelIsa::Avx2Fma, BuiltinKernelIsa::Avx512})
        if (const ColorEntryKernels* t = color_entry_kernels(v)) variants.push_back(t);
    for (const std::size_t n : {1u, 7u, 8u, 64u, 1000u}) {
        std::vector<Rows> rows;
        for (std::uint64_t e = 0; e < 5; ++e) rows.emplace_back(n, 31 * n + e);
        std::vector<ColorEntry> entries;
        for (std::size_t e = 0; e < rows.size(); ++e)
            entries.push_back({kA * double(e + 1), kB / double(e + 1), rows[e].view()});
        for (const std::size_t count : {std::size_t{1}, entries.size()}) {
            for (const std::size_t weight_count : {std::size_t{1}, std::size_t{2}}) {
                SCOPED_TRACE(std::to_string(n) + " points, " + std::to_string(count) + " entries, " +
                             std::to_string(weight_count) + " weights");
                const double weights[2] = {0.625, -3.0};
                Outputs want(n, 1, n);
                std::vector<ColorMemberRun> runs;
                for (std::size_t k = 0; k < weight_count; ++k) runs.push_back({want.values.data() + 1, 1, weights[k]});
                for (std::size_t e = 0; e < count; ++e)
                    baseline->accumulate(entries[e].a, entries[e].b, entries[e].rows, n, runs.data(), runs.size());
                for (const ColorEntryKernels* variant : variants) {
                    SCOPED_TRACE(variant->name);
                    Outputs got(n, 1, n);
                    variant->accumulate_entries(entries.data(), count, n, got.values.data() + 1, weights, weight_count);
                    EXPECT_EQ(differing(got.values, want.values), 0u);
                }
            }
        }
    }
}

// A program run (rows found through a destination table over planes of a
// pitch, starting off every vector alignment): every variant gives what the
// baseline's one-entry-at-a-time loop gives, bit for bit, into one output
// row with one or two weights and to members a stride apart, for tiles
// below, at and across the vector widths and the blocks of points a pass
// over the entries covers.
TEST(ColorEntryKernelsTest, ProgramRunsAddAsTheEntriesOneByOne) {
    const ColorEntryKernels* baseline = color_entry_kernels(BuiltinKernelIsa::Baseline);
    std::vector<const ColorEntryKernels*> variants{baseline};
    for (const BuiltinKernelIsa v : {BuiltinKernelIsa::Avx2Fma, BuiltinKernelIsa::Avx512})
        if (const ColorEntryKernels* t = color_entry_kernels(v)) variants.push_back(t);
    constexpr std::size_t kRows = 9;
    const std::vector<double> a{kA, -0.5, 3.25, kB, 1e-3, -7.0, 0.125};
    const std::vector<double> b{kB, 0.0, -1.5, 2.0, -0.0, 0.3, 11.0};
    const std::vector<std::uint32_t> left{0, 1, 2, 2, 4, 3, 0};
    const std::vector<std::uint32_t> right{1, 1, 0, 3, 4, 2, 4};
    const std::vector<std::uint32_t> table{7, 2, 5, 0, 8};  // table index -> plane row
    for (const std::size_t n : {1u, 7u, 8u, 64u, 1000u}) {
        const std::size_t pitch = n + 3;
        const Rows plane(kRows * pitch, 97 * n);  // lr and li as the two planes
        std::vector<ColorEntryRows> rows;
        for (std::size_t e = 0; e < a.size(); ++e) {
            const ColorEntryRows p = plane.view();
            rows.push_back({p.lr + table[left[e]] * pitch, p.li + table[left[e]] * pitch,
                            p.lr + table[right[e]] * pitch, p.li + table[right[e]] * pitch});
        }
        const ColorProgramRun plain{a.data(),     b.data(),        left.data(),     right.data(), a.size(),
                                    table.data(), plane.view().lr, plane.view().li, pitch};
        // The same run with its entries also as records (the loop then reads
        // those): a record's field read in the wrong place shows as a
        // different sum.
        std::vector<ColorProgramEntry> records;
        for (std::size_t e = 0; e < a.size(); ++e) records.push_back({a[e], b[e], table[left[e]], table[right[e]]});
        ColorProgramRun packed = plain;
        packed.entries = records.data();
        for (const ColorProgramRun& run : {plain, packed}) {
            for (const std::uint64_t stride : {1u, 3u}) {
                for (const std::size_t weight_count : {std::size_t{1}, std::size_t{2}}) {
                    if (stride != 1 && weight_count != 1) continue;
                    SCOPED_TRACE(std::to_string(n) + " points, stride " + std::to_string(stride) + ", " +
                                 std::to_string(weight_count) + " weights" + (run.entries ? ", records" : ""));
                    Outputs want(n, stride, n + stride);
                    if (stride == 1) want.runs.resize(weight_count);
                    for (std::size_t e = 0; e < a.size(); ++e)
                        baseline->accumulate(a[e], b[e], rows[e], n, want.runs.data(), want.runs.size());
                    for (const ColorEntryKernels* variant : variants) {
                        SCOPED_TRACE(variant->name);
                        Outputs got(n, stride, n + stride);
                        if (stride == 1) {
                            got.runs.resize(weight_count);
                            double weights[2];
                            for (std::size_t k = 0; k < weight_count; ++k) weights[k] = got.runs[k].weight;
                            variant->accumulate_program(run, n, got.values.data() + 1, weights, weight_count);
                        } else {
                            variant->accumulate_program_members(run, n, got.runs.data(), got.runs.size());
                        }
                        EXPECT_EQ(differing(got.values, want.values), 0u);
                    }
                }
            }
        }
    }
}

// A blocked run (rows laid out in blocks of kColorBlockPoints points, laid
// out here by hand): every variant, the baseline too, gives the point-by-point
// formula with the entries one by one in order, bit for bit, for tiles of
// one point, below, at and across a block and a pass, of 64, 65 and 1000
// points (whole passes, then single blocks and a short one), from the first block
// and from a later one, with one or two weights, runs of one, two, six,
// seven, ten, thirteen and seventeen entries (the loops take entries four
// and two at a time within a left row: entries 6-9 share one left row,
// entries 10-16 another, so that the runs of shared lefts end after one to
// seven of them), their left rows in runs as the entries list them or one
// run per entry, and writes no output past its points.
TEST(ColorEntryKernelsTest, BlockedRunsAddAsTheEntriesOneByOne) {
    std::vector<const ColorEntryKernels*> variants{color_entry_kernels(BuiltinKernelIsa::Baseline)};
    for (const BuiltinKernelIsa v : {BuiltinKernelIsa::Avx2Fma, BuiltinKernelIsa::Avx512})
        if (const ColorEntryKernels* t = color_entry_kernels(v)) variants.push_back(t);
    constexpr std::size_t P = kColorBlockPoints;
    constexpr std::size_t kRows = 5;
    const std::vector<double> a{kA,        -0.5, 3.25,  kB,  1e-3, -7.0, 0.125,  0.75, -2.5,
                                1.0 / 3.0, 6.5,  -1.25, 0.2, -9.0, 2.75, -0.375, 1e2};
    const std::vector<double> b{kB,    0.0, -1.5, 2.0, -0.0, 0.3,  11.0, -0.25, 4.0,
                                -1e-3, 0.5, -2.0, 0.0, 7.5,  -0.1, 3.0,  -6.25};
    const std::vector<std::uint32_t> left{0, 1, 2, 2, 4, 3, 0, 0, 0, 0, 1, 1, 1, 1, 1, 1, 1};
    const std::vector<std::uint32_t> right{1, 1, 0, 3, 4, 2, 4, 2, 0, 3, 1, 0, 4, 2, 3, 1, 0};
    std::vector<ColorProgramEntry> records;
    for (std::size_t e = 0; e < a.size(); ++e)
        records.push_back({a[e], b[e], static_cast<std::uint32_t>(left[e] * P * sizeof(double)),
                           static_cast<std::uint32_t>(right[e] * P * sizeof(double))});
    for (const std::size_t total : {1u, 7u, 8u, 9u, 16u, 17u, 64u, 65u, 1000u}) {
        const std::size_t blocks = (total + P - 1) / P;
        // Row r's point p (real and imaginary) in plain rows and in blocks.
        const Rows plain(kRows * total, 13 * total);
        std::vector<double> re(blocks * kRows * P, 0.0), im(re.size(), 0.0);
        for (std::size_t r = 0; r < kRows; ++r)
            for (std::size_t p = 0; p < total; ++p) {
                re[(p / P) * kRows * P + r * P + p % P] = plain.view().lr[r * total + p];
                im[(p / P) * kRows * P + r * P + p % P] = plain.view().li[r * total + p];
            }
        for (const std::size_t entries : {1u, 2u, 6u, 7u, 10u, 13u, 17u})
            for (const std::size_t first_block : {std::size_t{0}, std::size_t{1}})
                for (const bool shared_lefts : {true, false}) {
                    if (first_block >= blocks) continue;
                    // The entries' left runs: each run of equal lefts as one run
                    // (entries 2 and 3 share row 2), or every entry a run of its own.
                    std::vector<ColorLeftRun> lefts;
                    for (std::size_t e = 0; e < entries; ++e) {
                        if (!shared_lefts || lefts.empty() || lefts.back().left != records[e].left)
                            lefts.push_back({records[e].left, 0});
                        ++lefts.back().count;
                    }
                    const ColorBlockedRun run{records.data(), entries,   lefts.data(), lefts.size(),
                                              re.data(),      im.data(), kRows * P};
                    const std::size_t first = first_block * P;
                    const std::size_t n = total - first;
                    for (const std::size_t weight_count : {std::size_t{1}, std::size_t{2}}) {
                        SCOPED_TRACE(std::to_string(total) + " points from block " + std::to_string(first_block) +
                                     ", " + std::to_string(entries) + " entries in " + std::to_string(lefts.size()) +
                                     " left runs, " + std::to_string(weight_count) + " weights");
                        const double weights[2] = {0.625, -3.0};
                        std::mt19937_64 rng(total + first_block);
                        std::uniform_real_distribution<double> u(-1.0, 1.0);
                        std::vector<double> start(n + 4);
                        for (double& x : start) x = u(rng);
                        std::vector<double> want = start;
                        const ColorEntryRows rows = plain.view();
                        for (std::size_t i = 0; i < n; ++i) {
                            const std::size_t p = first + i;
                            for (std::size_t e = 0; e < entries; ++e) {
                                const double lr = rows.lr[left[e] * total + p], li = rows.li[left[e] * total + p];
                                const double rr = rows.lr[right[e] * total + p], ri = rows.li[right[e] * total + p];
                                const double t1 = std::fma(lr, rr, li * ri);
                                const double t2 = std::fma(li, rr, (-lr) * ri);
                                const double v = std::fma(a[e], t1, t2 * b[e]);
                                for (std::size_t k = 0; k < weight_count; ++k) want[i] = want[i] + weights[k] * v;
                            }
                        }
                        for (const ColorEntryKernels* variant : variants) {
                            SCOPED_TRACE(variant->name);
                            std::vector<double> got = start;
                            variant->accumulate_blocked(run, first_block, n, got.data(), weights, weight_count);
                            EXPECT_EQ(differing(got, want), 0u);
                        }
                    }
                }
    }
}

// A blocked run of entries whose b is zero, run in its real form, gives the
// full formula's bits in every variant wherever the caller's checks hold:
// rows of signed zeros (t1 and t2 zeros of every sign), subnormals, values
// near 2^510 and exact cancellations (t1 = 0 from Lr Rr = -Li Ri), b of
// either sign, a of either sign, one or two weights (an infinite and a NaN
// weight among them), and outputs that start at +0, tiny or large values,
// but never -0.
TEST(ColorEntryKernelsTest, RealFormOfBlockedRunsGivesTheFullFormulasBits) {
    std::vector<const ColorEntryKernels*> variants{color_entry_kernels(BuiltinKernelIsa::Baseline)};
    for (const BuiltinKernelIsa v : {BuiltinKernelIsa::Avx2Fma, BuiltinKernelIsa::Avx512})
        if (const ColorEntryKernels* t = color_entry_kernels(v)) variants.push_back(t);
    constexpr std::size_t P = kColorBlockPoints;
    constexpr std::size_t kRows = 6;
    // Left runs of three, two, one and seven entries (the loops take them
    // four and two at a time).
    const std::vector<double> a{kA,  -0.5,   3.25, -kB,  -1e-3, 7.0, -0.125, 0.75,
                                2.5, -0.625, 1e-2, -3.0, 0.875, 6.0, -1.5};
    const std::vector<double> b{0.0, -0.0, -0.0, 0.0, -0.0, 0.0, 0.0, -0.0, 0.0, -0.0, 0.0, -0.0, 0.0, 0.0, -0.0};
    const std::vector<std::uint32_t> left{0, 0, 0, 1, 1, 2, 4, 5, 3, 3, 3, 3, 3, 3, 3};
    const std::vector<std::uint32_t> right{0, 1, 3, 1, 5, 4, 4, 2, 0, 2, 3, 5, 1, 4, 3};
    std::vector<ColorProgramEntry> records;
    std::vector<ColorLeftRun> lefts;
    for (std::size_t e = 0; e < a.size(); ++e) {
        records.push_back({a[e], b[e], static_cast<std::uint32_t>(left[e] * P * sizeof(double)),
                           static_cast<std::uint32_t>(right[e] * P * sizeof(double))});
        if (lefts.empty() || lefts.back().left != records.back().left) lefts.push_back({records.back().left, 0});
        ++lefts.back().count;
    }
    const double specials[] = {0.0, -0.0, 0.0, -0.0, 5e-324, -2.5e-310, 0x1p510, -0x1p509, 1.0, -1.0, 0.5, 3.0};
    for (const std::size_t total : {1u, 8u, 13u, 16u, 40u}) {
        const std::size_t blocks = (total + P - 1) / P;
        std::mt19937_64 rng(total);
        std::uniform_real_distribution<double> u(-2.0, 2.0);
        std::uniform_int_distribution<std::size_t> pick(0, std::size(specials) - 1);
        // row r's point p at [(p / P) * kRows * P + r * P + p % P]; rows 0-2
        // specials, rows 3-5 random, row 4 at -row 1's imaginary parts
        // (Lr Rr = -Li Ri where the real parts agree).
        std::vector<double> re(blocks * kRows * P, 0.0), im(re.size(), 0.0);
        const auto at = [&](std::size_t r, std::size_t p) { return (p / P) * kRows * P + r * P + p % P; };
        for (std::size_t p = 0; p < total; ++p)
            for (std::size_t r = 0; r < kRows; ++r) {
                re[at(r, p)] = r < 3 ? specials[pick(rng)] : u(rng);
                im[at(r, p)] = r < 3 ? specials[pick(rng)] : u(rng);
            }
        for (std::size_t p = 0; p < total; ++p) {
            re[at(4, p)] = im[at(1, p)];
            im[at(4, p)] = -re[at(1, p)];
        }
        ColorBlockedRun run{records.data(), records.size(), lefts.data(), lefts.size(),
                            re.data(),      im.data(),      kRows * P};
        run.real_weights = true;
        for (const std::vector<double>& weights :
             {std::vector<double>{0.625}, std::vector<double>{-3.0, 0.25},
              std::vector<double>{std::numeric_limits<double>::infinity()},
              std::vector<double>{1.0, std::numeric_limits<double>::quiet_NaN()}}) {
            for (const double start_value : {0.0, 1e-300, -4.0}) {
                SCOPED_TRACE(std::to_string(total) + " points, " + std::to_string(weights.size()) + " weights from " +
                             std::to_string(weights[0]) + ", starting at " + std::to_string(start_value));
                std::vector<double> start(total, start_value);
                std::vector<double> want = start;
                for (std::size_t p = 0; p < total; ++p)
                    for (std::size_t e = 0; e < records.size(); ++e) {
                        const double lr = re[at(left[e], p)], li = im[at(left[e], p)];
                        const double rr = re[at(right[e], p)], ri = im[at(right[e], p)];
                        const double t1 = std::fma(lr, rr, li * ri);
                        const double t2 = std::fma(li, rr, (-lr) * ri);
                        const double v = std::fma(a[e], t1, t2 * b[e]);
                        for (const double w : weights) want[p] = want[p] + w * v;
                    }
                for (const ColorEntryKernels* variant : variants) {
                    SCOPED_TRACE(variant->name);
                    std::vector<double> got = start;
                    variant->accumulate_blocked(run, 0, total, got.data(), weights.data(), weights.size());
                    EXPECT_EQ(differing(got, want), 0u);
                }
            }
        }
    }
}

// The rows' bound check of the real form, in every variant: n values of
// magnitude up to the bound pass (the bound itself, -0, subnormals); one
// value past it, an infinity or a NaN at any position fails, in vector
// steps and in the last values alike.
TEST(ColorEntryKernelsTest, TheBoundCheckFindsEveryValuePastTheBound) {
    std::vector<const ColorEntryKernels*> variants{color_entry_kernels(BuiltinKernelIsa::Baseline)};
    for (const BuiltinKernelIsa v : {BuiltinKernelIsa::Avx2Fma, BuiltinKernelIsa::Avx512})
        if (const ColorEntryKernels* t = color_entry_kernels(v)) variants.push_back(t);
    const double past = std::nextafter(kColorRowBound, std::numeric_limits<double>::infinity());
    const double inside[] = {kColorRowBound, -kColorRowBound, -0.0, 5e-324, 1.0, -3.5e100};
    const double outside[] = {past, -past, std::numeric_limits<double>::infinity(),
                              -std::numeric_limits<double>::infinity(), std::numeric_limits<double>::quiet_NaN()};
    for (const ColorEntryKernels* variant : variants) {
        SCOPED_TRACE(variant->name);
        for (std::size_t n = 0; n <= 19; ++n) {
            // One spare value in front: the values start off every vector alignment.
            std::vector<double> values(n + 1);
            for (std::size_t i = 0; i < values.size(); ++i) values[i] = inside[i % std::size(inside)];
            EXPECT_TRUE(variant->bounded(values.data() + 1, n)) << n;
            for (std::size_t at = 0; at < n; ++at)
                for (const double bad : outside) {
                    std::vector<double> with = values;
                    with[1 + at] = bad;
                    EXPECT_FALSE(variant->bounded(with.data() + 1, n)) << n << " values, " << bad << " at " << at;
                }
        }
    }
}

TEST(ColorEntryKernelsTest, TheActiveVariantIsTheWidestTheHostRuns) {
    const ColorEntryKernels* widest = nullptr;
    for (const BuiltinKernelIsa v : {BuiltinKernelIsa::Baseline, BuiltinKernelIsa::Avx2Fma, BuiltinKernelIsa::Avx512})
        if (const ColorEntryKernels* t = color_entry_kernels(v)) widest = t;
    EXPECT_EQ(&active_color_entry_kernels(), widest);
}

}  // namespace
}  // namespace corvesta
