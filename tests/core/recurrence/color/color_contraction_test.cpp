#include "core/recurrence/color/color_contraction.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <random>
#include <set>
#include <unordered_set>

#include "core/recurrence/color/detail/fallible_vector.hpp"
#include "tests/core/recurrence/color/color_payload_writer.hpp"

namespace corvesta {
namespace {

using test::ColorPayload;
using test::ColorPayloadCase;
using test::ExactMatrix;
using test::Fraction;

constexpr std::string_view kPrefix = "recurrence color-contraction codec: ";

RuntimeColorContraction decode_ok(const ColorPayload& payload) {
    const std::vector<std::uint8_t> bytes = payload.encode();
    auto decoded = decode_color_contraction_payload(bytes);
    EXPECT_TRUE(decoded) << (decoded ? "" : decoded.error().message);
    return decoded ? std::move(*decoded) : RuntimeColorContraction{};
}

struct Tile {
    std::size_t lanes = 0;
    std::size_t pitch = 0;
    std::vector<double> re, im;
};

Tile random_tile(std::size_t destinations, std::size_t lanes, std::mt19937_64& rng) {
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    Tile t;
    t.lanes = lanes;
    t.pitch = lanes + 3;  // planes with padding between them
    t.re.resize(destinations * t.pitch);
    t.im.resize(destinations * t.pitch);
    for (double& v : t.re) v = u(rng);
    for (double& v : t.im) v = u(rng);
    return t;
}

// sum_ij conj(A_i) M_ij A_j of one lane, and the scale of its rounding errors.
std::pair<double, double> naive_colour_sum(const ColorPayloadCase& c, const Tile& t, std::size_t lane) {
    const std::size_t d = c.destination_count;
    double sum = 0, scale = 0;
    for (std::size_t i = 0; i < d; ++i)
        for (std::size_t j = 0; j < d; ++j) {
            const double m = c.destination_matrix[i * d + j];
            if (m == 0) continue;
            const double ar = t.re[i * t.pitch + lane], ai = t.im[i * t.pitch + lane];
            const double br = t.re[j * t.pitch + lane], bi = t.im[j * t.pitch + lane];
            sum += m * (ar * br + ai * bi);
            scale += std::fabs(m) * std::hypot(ar, ai) * std::hypot(br, bi);
        }
    return {sum, scale};
}

std::vector<double> contract(const RuntimeColorContraction& contraction, const Tile& t, std::size_t capacity) {
    auto workspace = ColorContractionTileWorkspace::create(contraction, capacity);
    EXPECT_TRUE(workspace) << (workspace ? "" : workspace.error().message);
    std::vector<double> values(t.lanes, -99.0);
    const ColorAmplitudePlanes planes{t.re, t.im, t.pitch};
    const Status status = contract_color_tile(contraction, planes, t.lanes, *workspace, values);
    EXPECT_TRUE(status) << (status ? "" : status.error().message);
    return values;
}

ExactMatrix kronecker(const ExactMatrix& a, const ExactMatrix& b) {
    ExactMatrix out(a.size * b.size);
    for (std::size_t i = 0; i < a.size; ++i)
        for (std::size_t j = 0; j < a.size; ++j)
            for (std::size_t k = 0; k < b.size; ++k)
                for (std::size_t l = 0; l < b.size; ++l) out.at(i * b.size + k, j * b.size + l) = a.at(i, j) * b.at(k, l);
    return out;
}

// v[k XOR l] of a Kronecker product of Z2-circulant 2x2 matrices (row 0 of each).
Fraction kronecker_row(const std::vector<std::pair<Fraction, Fraction>>& factors, std::size_t m) {
    Fraction out = Fraction::of(1);
    for (std::size_t f = 0; f < factors.size(); ++f) out = out * (((m >> (factors.size() - 1 - f)) & 1) ? factors[f].second : factors[f].first);
    return out;
}

struct NamedCase {
    std::string label;
    ColorPayloadCase c;
};

std::vector<NamedCase> textbook_cases() {
    std::mt19937_64 rng(77);
    const ExactMatrix qqgg = test::qqbar_gg_matrix();
    const std::pair<Fraction, Fraction> qqgg_row{Fraction::of(16, 3), Fraction::of(-2, 3)};
    const std::pair<Fraction, Fraction> octet_row{Fraction::of(8, 3), Fraction::of(1, 3)};
    std::vector<NamedCase> cases;
    cases.push_back({"qqbar gg expanded", test::expanded_case(qqgg, rng)});
    cases.push_back({"qqbar gg repeated over two helicities", test::repeated_case(qqgg, 2, rng)});
    cases.push_back({"two qqbar gg systems expanded", test::expanded_case(kronecker(qqgg, qqgg), rng)});
    cases.push_back({"three fundamental lines expanded", test::expanded_case(test::fundamental_lines_matrix(3, 3), rng)});
    cases.push_back({"four fundamental lines repeated", test::repeated_case(test::fundamental_lines_matrix(4, 3), 3, rng)});
    cases.push_back({"Klein-four two qqbar gg systems",
                     test::walsh_case(2, 1, 2, [&](std::size_t, std::size_t, std::size_t m) { return kronecker_row({qqgg_row, qqgg_row}, m); }, rng)});
    cases.push_back({"Klein-four two cosets",
                     test::walsh_case(
                         2, 2, 3,
                         [&](std::size_t a, std::size_t b, std::size_t m) {
                             return a == b ? kronecker_row({qqgg_row, octet_row}, m) * Fraction::of(static_cast<int>(a) + 1)
                                           : Fraction::of(static_cast<int>(m) - 1, 7);
                         },
                         rng)});
    cases.push_back({"elementary-Abelian rank three",
                     test::walsh_case(
                         3, 2, 2,
                         [&](std::size_t a, std::size_t b, std::size_t m) {
                             return a == b ? kronecker_row({qqgg_row, octet_row, qqgg_row}, m)
                                           : (m == 5 ? Fraction::of(0) : Fraction::of(static_cast<int>(m) + 1, 9));
                         },
                         rng)});
    for (std::size_t n = 3; n <= 6; ++n) {
        const auto powers = test::cycle_powers(n, 3);
        cases.push_back({"symmetric group, " + std::to_string(n) + " fundamental lines",
                         test::convolution_case(
                             n, 1, 0, 1, [&](std::size_t, std::size_t, std::size_t q) { return powers[q]; },
                             [](std::size_t, std::size_t) { return Fraction::of(0); }, rng)});
    }
    // Two channels (an arbitrary, non-symmetric kernel between them is fine)
    // and a residual suffix of three groups, over two components.
    const auto powers4 = test::cycle_powers(4, 3);
    cases.push_back({"symmetric group, two channels and a residual suffix",
                     test::convolution_case(
                         4, 2, 3, 2,
                         [&](std::size_t a, std::size_t b, std::size_t q) {
                             if (a == b) return powers4[q] * Fraction::of(static_cast<int>(a) + 1, 2);
                             return Fraction::of(static_cast<int>(q % 5) - 2, 3);
                         },
                         [](std::size_t i, std::size_t j) { return Fraction::of(static_cast<int>((i * 7 + j * 3) % 11) - 5, 4); }, rng)});
    const auto powers5 = test::cycle_powers(5, 3);
    cases.push_back({"symmetric group, five lines with one residual group",
                     test::convolution_case(
                         5, 1, 1, 1, [&](std::size_t, std::size_t, std::size_t q) { return powers5[q] * Fraction::of(1, 9); },
                         [](std::size_t i, std::size_t j) { return Fraction::of(static_cast<int>(i + j) % 4 - 1); }, rng)});
    return cases;
}

TEST(ColorContraction, TextbookMatricesContractLikeTheNaiveSum) {
    std::mt19937_64 rng(5);
    for (const NamedCase& named : textbook_cases()) {
        SCOPED_TRACE(named.label);
        const RuntimeColorContraction contraction = decode_ok(named.c.payload);
        EXPECT_EQ(contraction.storage, named.c.payload.storage);
        EXPECT_EQ(contraction.group_count, named.c.payload.group_count);
        EXPECT_EQ(contraction.destination_count, named.c.payload.destination_count);
        EXPECT_TRUE(contraction.includes_color_factor);
        EXPECT_EQ(contraction.factorization.has_value(), named.c.payload.factorization_kind != 0);
        for (const std::size_t lanes : {1u, 5u}) {
            SCOPED_TRACE(lanes);
            const Tile tile = random_tile(named.c.destination_count, lanes, rng);
            const std::vector<double> values = contract(contraction, tile, lanes + 2);
            for (std::size_t l = 0; l < lanes; ++l) {
                const auto [expected, scale] = naive_colour_sum(named.c, tile, l);
                EXPECT_NEAR(values[l], expected, 1e-13 * scale) << "lane " << l;
            }
        }
    }
}

TEST(ColorContraction, QqbarGgHasTheTextbookValue) {
    // |A1|^2 = 1, A2 = 0: the colour sum is M_11 = 16/3; A1 = A2 = 1: 2(16/3 - 2/3) = 28/3.
    std::mt19937_64 rng(1);
    const ColorPayloadCase c = test::expanded_case(test::qqbar_gg_matrix(), rng);
    const RuntimeColorContraction contraction = decode_ok(c.payload);
    Tile tile;
    tile.lanes = 2;
    tile.pitch = 2;
    tile.re.assign(c.destination_count * 2, 0.0);
    tile.im.assign(c.destination_count * 2, 0.0);
    const std::uint32_t d0 = c.payload.destinations[c.payload.ordered_groups[0]];
    const std::uint32_t d1 = c.payload.destinations[c.payload.ordered_groups[1]];
    tile.re[d0 * 2 + 0] = 1.0;
    tile.re[d0 * 2 + 1] = 1.0;
    tile.im[d1 * 2 + 1] = 1.0;  // A2 = i: conj(A1) A2 is imaginary, no interference
    const auto values = contract(contraction, tile, 2);
    EXPECT_DOUBLE_EQ(values[0], 16.0 / 3.0);
    EXPECT_DOUBLE_EQ(values[1], 32.0 / 3.0);
}

TEST(ColorContraction, RepeatedEntriesIterateComponentMajor) {
    std::mt19937_64 rng(2);
    ExactMatrix m(2);
    m.at(0, 0) = Fraction::of(1);
    m.set_symmetric(0, 1, Fraction::of(3));
    ColorPayloadCase c = test::repeated_case(m, 3, rng);
    c.payload.entries.erase(c.payload.entries.begin() + 2);  // keep (0,0), (0,1)
    const RuntimeColorContraction contraction = decode_ok(c.payload);
    ASSERT_EQ(contraction.logical_entry_count, 6u);
    auto iter = ColorContractionEntryIter::create(contraction).value();
    std::vector<ColorContractionLogicalEntry> items;
    while (auto item = iter.next()) items.push_back(*item);
    ASSERT_EQ(items.size(), 6u);
    // Logical index 4 is component 2 of entry 0: local group 0 in component 2.
    const std::uint32_t group = c.payload.ordered_groups[0 * 3 + 2];
    EXPECT_EQ(items[4].left_group_id, group);
    EXPECT_EQ(items[4].right_group_id, group);
    EXPECT_EQ(items[4].left_destination_id, c.payload.destinations[group]);
    EXPECT_EQ(items[5].right_group_id, c.payload.ordered_groups[1 * 3 + 2]);
    EXPECT_EQ(items[5].symmetry_factor, 2.0);
    EXPECT_FALSE(iter.next());

    const ColorPayloadCase expanded = test::expanded_case(m, rng);
    const RuntimeColorContraction expanded_contraction = decode_ok(expanded.payload);
    auto expanded_iter = ColorContractionEntryIter::create(expanded_contraction).value();
    std::size_t count = 0;
    while (auto item = expanded_iter.next()) {
        EXPECT_EQ(item->left_destination_id, expanded.payload.destinations[item->left_group_id]);
        ++count;
    }
    EXPECT_EQ(count, expanded.payload.entries.size());

    const auto powers = test::cycle_powers(3, 3);
    const ColorPayloadCase conv = test::convolution_case(
        3, 1, 0, 1, [&](std::size_t, std::size_t, std::size_t q) { return powers[q]; },
        [](std::size_t, std::size_t) { return Fraction::of(0); }, rng);
    const RuntimeColorContraction conv_contraction = decode_ok(conv.payload);
    EXPECT_TRUE(conv_contraction.entries.empty());
    EXPECT_TRUE(conv_contraction.exact_factors.empty());
    const auto refused = ColorContractionEntryIter::create(conv_contraction);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "convolution-kernel storage is not a dense logical color matrix; use its runtime reducer");
}

TEST(ColorContraction, WalshKernelsOfConstantBlocks) {
    std::mt19937_64 rng(3);
    const Fraction w = Fraction::of(3, 4);
    const struct {
        std::uint32_t rank;
        double diagonal, off_diagonal, scale;
    } rows[] = {{2, 4 * 0.75, 8 * 0.75, 0.5}, {3, 0.75, 2 * 0.75, 1.0}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.rank);
        const ColorPayloadCase c = test::walsh_case(row.rank, 2, 2, [&](std::size_t, std::size_t, std::size_t) { return w; }, rng);
        const RuntimeColorContraction contraction = decode_ok(c.payload);
        const WalshColorKernels* kernels = contraction.walsh_kernels();
        ASSERT_NE(kernels, nullptr);
        EXPECT_EQ(kernels->amplitude_scale, row.scale);
        ASSERT_EQ(kernels->coefficients.size(), 3u);  // pairs (0,0), (0,1), (1,1), each at k = 0
        const double expected[] = {row.diagonal, row.off_diagonal, row.diagonal};
        for (std::size_t i = 0; i < 3; ++i) {
            EXPECT_EQ(kernels->coefficients[i].value.re, expected[i]);
            EXPECT_EQ(kernels->coefficients[i].value.im, 0.0);
        }
        EXPECT_EQ(kernels->coefficients[1].left_local_group, c.payload.coset_indices[0]);
        EXPECT_EQ(kernels->coefficients[1].right_local_group, c.payload.coset_indices[std::size_t{1} << row.rank]);
    }
}

// The coset check's verdict equals the naive O(K^2 n^2) definition.
TEST(ColorContraction, CosetCheckAgreesWithTheNaiveDefinition) {
    std::mt19937_64 rng(11);
    int accepted = 0, refused = 0;
    for (int trial = 0; trial < 300; ++trial) {
        const std::uint32_t rank = 2 + trial % 2;
        const std::size_t order = std::size_t{1} << rank;
        const std::size_t cosets = 1 + trial % 3;
        std::vector<int> v(cosets * cosets * order);
        for (int& x : v) x = static_cast<int>(rng() % 3);
        ColorPayloadCase c = test::walsh_case(
            rank, cosets, 2, [&](std::size_t a, std::size_t b, std::size_t m) { return Fraction::of(v[(a * cosets + b) * order + m]); }, rng);
        // Perturb a few matrix elements (keeping the entry list canonical).
        ColorPayload& p = c.payload;
        const std::size_t perturbations = rng() % 3;
        for (std::size_t t = 0; t < perturbations && !p.entries.empty(); ++t) {
            test::PayloadEntry& e = p.entries[rng() % p.entries.size()];
            const Fraction value = Fraction::of(static_cast<int>(rng() % 3));
            const Fraction folded = e.left == e.right ? value : value * Fraction::of(2);
            e.real_weight = folded.to_double() / e.symmetry;
            p.exact_factors[e.exact_factor_id] = {folded.num, folded.den, 0, 1};
        }
        // Naive verdict over the local matrix.
        const std::size_t locals = p.local_group_count;
        std::vector<double> m(locals * locals, 0.0);
        for (const test::PayloadEntry& e : p.entries) {
            const double element = e.real_weight * e.symmetry * (e.left == e.right ? 1.0 : 0.5);
            m[e.left * locals + e.right] = m[e.right * locals + e.left] = element;
        }
        bool consistent = true;
        for (std::size_t i = 0; i < cosets; ++i)
            for (std::size_t j = 0; j < cosets; ++j)
                for (std::size_t k = 0; k < order; ++k)
                    for (std::size_t l = 0; l < order; ++l) {
                        const auto at = [&](std::size_t ci, std::size_t pi, std::size_t cj, std::size_t pj) {
                            return m[p.coset_indices[ci * order + pi] * locals + p.coset_indices[cj * order + pj]];
                        };
                        consistent = consistent && at(i, k, j, l) == at(i, 0, j, k ^ l);
                    }
        const auto decoded = decode_color_contraction_payload(p.encode());
        EXPECT_EQ(decoded.has_value(), consistent) << "trial " << trial;
        if (!decoded) {
            EXPECT_EQ(decoded.error().message, std::string(kPrefix) + "factorization cosets are inconsistent with the canonical color matrix");
        }
        (consistent ? accepted : refused)++;
    }
    EXPECT_GT(accepted, 20);
    EXPECT_GT(refused, 20);
}

// A few-MB Walsh payload over one coset of 2^16 groups: the naive check
// would compare 2^32 matrix elements; the decode must stay quick.
TEST(ColorContraction, LargeWalshCosetDecodesQuickly) {
    std::mt19937_64 rng(13);
    const std::uint32_t rank = 16;
    const std::size_t order = std::size_t{1} << rank;
    ColorPayload p;
    p.storage = 2;
    p.local_group_count = static_cast<std::uint32_t>(order);
    test::lay_out_groups(p, order, 2, rng);
    p.factorization_kind = 2;
    p.factorization_rank = rank;
    p.coset_count = 1;
    p.coset_indices.resize(order);
    std::iota(p.coset_indices.begin(), p.coset_indices.end(), 0u);
    // v = delta_0 + 1/2 delta_3: the diagonal and the XOR-3 partners.
    for (std::uint32_t k = 0; k < order; ++k) {
        p.add_entry(k, k, Fraction::of(1), 1.0);
        if ((k ^ 3u) > k) p.add_entry(k, k ^ 3u, Fraction::of(1, 2), 2.0);
    }
    const std::vector<std::uint8_t> bytes = p.encode();
    EXPECT_GT(bytes.size(), 2'000'000u);
    const auto decoded = decode_color_contraction_payload(bytes);
    ASSERT_TRUE(decoded) << decoded.error().message;
    const WalshColorKernels* kernels = decoded->walsh_kernels();
    ASSERT_NE(kernels, nullptr);
    EXPECT_EQ(kernels->coefficients.size(), order);  // v-hat[k] = 1 +- 1/2, never zero
}

// IDs crafted so that every key (high << 32 | low) of a duplicate check falls
// into one bucket of a hash set reserved for them: a hash-based check would
// take quadratic time on these payloads (a minute for these 7 MB).
std::uint64_t colliding_low_word(std::uint64_t high, std::uint64_t at_least, std::uint64_t buckets) {
    std::uint64_t low = (buckets - ((high << 32) % buckets)) % buckets;
    if (low < at_least) low += ((at_least - low + buckets - 1) / buckets) * buckets;
    return low;
}

TEST(ColorContraction, CraftedCollidingIdsDecodeQuickly) {
    const std::size_t count = 100000;
    std::unordered_set<std::uint64_t> probe;
    probe.reserve(count);
    const std::uint64_t buckets = probe.bucket_count();
    const struct {
        const char* label;
        std::function<void(ColorPayload&, std::mt19937_64&)> build;
    } rows[] = {
        {"entry pairs",
         [&](ColorPayload& p, std::mt19937_64& rng) {
             test::lay_out_groups(p, 2 * buckets, 1, rng);
             p.exact_factors = {{0, 1, 0, 1}};
             for (std::uint64_t left = 0; left < count; ++left) {
                 const std::uint64_t right = colliding_low_word(left, left, buckets);
                 p.entries.push_back({static_cast<std::uint32_t>(left), static_cast<std::uint32_t>(right), 0.0, 0.0,
                                      left == right ? 1.0 : 2.0, 0});
             }
         }},
        {"group sector/component pairs",
         [&](ColorPayload& p, std::mt19937_64& rng) {
             test::lay_out_groups(p, count, 1, rng);
             std::uint32_t components = 1;
             for (std::size_t g = 0; g < count; ++g) {
                 p.group_components[g] = static_cast<std::uint32_t>(colliding_low_word(p.group_sectors[g], 0, buckets));
                 components = std::max(components, p.group_components[g] + 1);
             }
             p.component_count = components;
         }},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        std::mt19937_64 rng(31);
        ColorPayload p;
        row.build(p, rng);
        const std::vector<std::uint8_t> bytes = p.encode();
        const auto decoded = decode_color_contraction_payload(bytes);
        ASSERT_TRUE(decoded) << decoded.error().message;
    }
}

TEST(ColorContraction, LowRankFactorsOfYoungBlocks) {
    const auto irrep = [](std::size_t d, std::size_t o) {
        YoungIrrep y;
        y.dimension = d;
        y.block_offset = o;
        return y;
    };
    // v v^T with v = (1, 2, 3, 4): rank 1, pivot 3, the vector is v itself.
    std::vector<double> block(16);
    for (std::size_t i = 0; i < 4; ++i)
        for (std::size_t j = 0; j < 4; ++j) block[i * 4 + j] = static_cast<double>((i + 1) * (j + 1));
    const std::vector<YoungIrrep> four{irrep(4, 0)};
    const auto factors = factor_young_block(four, block);
    ASSERT_EQ(factors.size(), 1u);
    ASSERT_TRUE(factors[0]);
    EXPECT_EQ(factors[0]->rank, 1u);
    EXPECT_EQ(factors[0]->values, (std::vector<double>{1, 2, 3, 4}));

    // 1x1 blocks: only an exact zero gets a (rank 0) factor.
    const std::vector<YoungIrrep> singles{irrep(1, 0), irrep(1, 1), irrep(1, 2)};
    const auto single = factor_young_block(singles, std::vector<double>{0.0, 2.5, -1.0});
    ASSERT_TRUE(single[0]);
    EXPECT_EQ(single[0]->rank, 0u);
    EXPECT_FALSE(single[1]);
    EXPECT_FALSE(single[2]);

    // A negative diagonal maximum, and an indefinite block.
    const std::vector<YoungIrrep> two{irrep(2, 0)};
    EXPECT_FALSE(factor_young_block(two, std::vector<double>{-1, 0, 0, -2})[0]);
    EXPECT_FALSE(factor_young_block(two, std::vector<double>{1, 3, 3, 1})[0]);

    EXPECT_TRUE(check_low_rank_factor(std::vector<double>{1, 2, 2, 4}, 2, 1, std::vector<double>{1, 2}, 1e-15));
    EXPECT_FALSE(check_low_rank_factor(std::vector<double>{1, 2, 2, 4.5}, 2, 1, std::vector<double>{1, 2}, 1e-15));
    EXPECT_FALSE(check_low_rank_factor(std::vector<double>{1, 2, 2, 4}, 2, 2, std::vector<double>{1, 2}, 1e-15));
}

// The Young-block contraction with and without low-rank factors: blocks
// v v^T in the two 3-dimensional irreps of S_4 get rank-one factors.
TEST(ColorContraction, YoungBlockPathsAgree) {
    std::mt19937_64 rng(17);
    const auto powers = test::cycle_powers(4, 3);
    const ColorPayloadCase c = test::convolution_case(
        4, 1, 0, 1, [&](std::size_t, std::size_t, std::size_t q) { return powers[q]; },
        [](std::size_t, std::size_t) { return Fraction::of(0); }, rng);
    const RuntimeColorContraction contraction = decode_ok(c.payload);
    ASSERT_NE(contraction.symmetric_group_kernels(), nullptr);
    SymmetricGroupColorKernels kernels = *contraction.symmetric_group_kernels();
    ASSERT_EQ(kernels.young_blocks.size(), 1u);
    const auto& irreps = kernels.plan->top_level().irreps;  // [4], [3,1], [2,2], [2,1,1], [1,1,1,1]
    std::vector<double>& values = kernels.young_blocks[0].values;
    std::fill(values.begin(), values.end(), 0.0);
    values[0] = 2.0;
    const double v[3] = {1.0, -2.0, 0.5};
    for (const std::size_t irrep : {1u, 3u})
        for (std::size_t i = 0; i < 3; ++i)
            for (std::size_t j = 0; j < 3; ++j) values[irreps[irrep].block_offset + i * 3 + j] = v[i] * v[j] * (irrep == 1 ? 1.0 : 3.0);
    const auto factors = factor_young_block(irreps, values);
    ASSERT_TRUE(factors[1] && factors[3]);
    EXPECT_EQ(factors[1]->rank, 1u);
    EXPECT_FALSE(factors[0]);  // a positive 1x1 block does not pay off
    ASSERT_TRUE(factors[2]);
    EXPECT_EQ(factors[2]->rank, 0u);  // a zero block
    kernels.diagonal_factors = std::make_shared<const DiagonalFactorLists>(DiagonalFactorLists{factors});

    const std::size_t lanes = 2;
    auto workspace = SymmetricGroupColorWorkspace::create(kernels, lanes).value();
    std::uniform_real_distribution<double> u(-1, 1);
    for (ComplexF64& x : workspace.gathered()) x = {u(rng), u(rng)};
    const std::size_t stride = kernels.order * lanes;
    ASSERT_TRUE(kernels.plan->transform(lanes, workspace.gathered().subspan(0, stride), workspace.transformed().subspan(0, stride),
                                        workspace.fft_workspace()));
    // Two lanes: every diagonal block takes the dense path.
    std::fill(workspace.reduced().begin(), workspace.reduced().end(), 0.0);
    contract_young_blocks(kernels, workspace, lanes, stride);
    const std::vector<double> dense(workspace.reduced().begin(), workspace.reduced().end());
    std::fill(workspace.reduced().begin(), workspace.reduced().end(), 0.0);
    contract_young_blocks_factorized(kernels, workspace, lanes, stride, *kernels.diagonal_factors);
    EXPECT_EQ(std::vector<double>(workspace.reduced().begin(), workspace.reduced().end()), dense);

    // One lane: the low-rank path agrees with the dense paths to rounding.
    auto single = SymmetricGroupColorWorkspace::create(kernels, 1).value();
    for (std::size_t q = 0; q < kernels.order; ++q) single.gathered()[q] = workspace.gathered()[q * lanes];
    ASSERT_TRUE(kernels.plan->transform(1, single.gathered().subspan(0, kernels.order), single.transformed().subspan(0, kernels.order),
                                        single.fft_workspace()));
    single.reduced()[0] = 0.0;
    contract_young_blocks(kernels, single, 1, kernels.order);
    const double dense_single = single.reduced()[0];
    single.reduced()[0] = 0.0;
    contract_young_blocks_factorized(kernels, single, 1, kernels.order, *kernels.diagonal_factors);
    EXPECT_NEAR(single.reduced()[0], dense_single, 1e-12 * std::fabs(dense_single));
    EXPECT_NEAR(dense_single, dense[0], 1e-12 * std::fabs(dense_single));

    // d = 1: both dense forms add x * B * |X|^2; the multi-lane form skips a zero coefficient.
    const ComplexF64 x1[2] = {{3, 4}, {1, 0}};
    const double b1[1] = {2.0};
    double one_lane[1] = {1.0};
    apply_dense_color_block(x1, 1, b1, 1, 1, 0, 0.5, 1, one_lane);
    EXPECT_EQ(one_lane[0], 1.0 + 0.5 * 2.0 * 25.0);
    double two_lanes[2] = {1.0, 1.0};
    apply_dense_color_block(x1, 2, b1, 1, 1, 0, 0.5, 2, two_lanes);
    EXPECT_EQ(two_lanes[0], 26.0);
    EXPECT_EQ(two_lanes[1], 2.0);
    const double zero_block[1] = {0.0};
    double untouched[2] = {-0.0, -0.0};
    apply_dense_color_block(x1, 2, zero_block, 1, 1, 0, 0.5, 2, untouched);
    EXPECT_TRUE(std::signbit(untouched[0]));
}

// The accumulation order of the Young-block contraction, written out plainly
// from its definition (no tiling machinery): results must agree bit for bit.
// Degree 5 has irreps of dimension 5 and 6, so the single-lane Gram tiles of
// four rows and columns are cut unevenly; a lane count of one takes the
// low-rank path where a factor is present, three lanes the dense ones.
double reference_gram(const ComplexF64* x, std::size_t d, std::size_t i, std::size_t j) {
    double g = 0.0;
    for (std::size_t k = 0; k < d; ++k) g = std::fma(x[i * d + k].re, x[j * d + k].re, std::fma(x[i * d + k].im, x[j * d + k].im, g));
    return g;
}

std::vector<double> reference_young_contraction(const SymmetricGroupColorKernels& kernels, std::span<const ComplexF64> transformed,
                                                std::size_t lanes) {
    const auto& irreps = kernels.plan->top_level().irreps;
    const std::size_t stride = kernels.order * lanes;
    std::vector<double> reduced(lanes, 0.0);
    for (std::size_t bi = 0; bi < kernels.young_blocks.size(); ++bi) {
        const YoungColorBlock& block = kernels.young_blocks[bi];
        for (std::size_t irrep = 0; irrep < irreps.size(); ++irrep) {
            const std::size_t d = irreps[irrep].dimension;
            const std::size_t o = irreps[irrep].block_offset;
            const double x = (static_cast<double>(d) * (1.0 / static_cast<double>(kernels.order))) * block.symmetry_factor;
            const auto value = [&](std::uint32_t channel, std::size_t i, std::size_t k, std::size_t l) {
                return transformed[channel * stride + (o + i * d + k) * lanes + l];
            };
            const auto b = [&](std::size_t i, std::size_t j) { return block.values[o + i * d + j]; };
            if (block.left_channel != block.right_channel) {
                for (std::size_t i = 0; i < d; ++i)
                    for (std::size_t j = 0; j < d; ++j) {
                        const double w = (static_cast<double>(d) * (1.0 / static_cast<double>(kernels.order))) * block.symmetry_factor * b(i, j);
                        for (std::size_t k = 0; k < d; ++k)
                            for (std::size_t l = 0; l < lanes; ++l) {
                                const ComplexF64 xa = value(block.left_channel, i, k, l);
                                const ComplexF64 xb = value(block.right_channel, j, k, l);
                                reduced[l] = std::fma(w, std::fma(xa.re, xb.re, xa.im * xb.im), reduced[l]);
                            }
                    }
                continue;
            }
            const IrrepLowRankFactor* factor = nullptr;
            if (kernels.diagonal_factors && !(*kernels.diagonal_factors)[bi].empty() && lanes == 1 &&
                (*kernels.diagonal_factors)[bi][irrep])
                factor = &*(*kernels.diagonal_factors)[bi][irrep];
            if (factor) {
                double acc = 0.0;
                for (std::size_t k = 0; k < d; ++k)
                    for (std::size_t r = 0; r < factor->rank; ++r) {
                        double y_re = 0.0, y_im = 0.0;
                        for (std::size_t l = 0; l < d; ++l) {
                            y_re = std::fma(factor->values[r * d + l], value(block.left_channel, l, k, 0).re, y_re);
                            y_im = std::fma(factor->values[r * d + l], value(block.left_channel, l, k, 0).im, y_im);
                        }
                        acc = std::fma(y_re, y_re, std::fma(y_im, y_im, acc));
                    }
                reduced[0] = std::fma(x, acc, reduced[0]);
            } else if (lanes == 1) {
                const ComplexF64* channel = transformed.data() + block.left_channel * stride + o;
                for (std::size_t rt = 0; rt < d; rt += 4)
                    for (std::size_t ct = rt; ct < d; ct += 4)
                        for (std::size_t i = rt; i < std::min(rt + 4, d); ++i)
                            for (std::size_t j = std::max(ct, i); j < std::min(ct + 4, d); ++j) {
                                const double c = i == j ? b(i, i) : b(i, j) + b(j, i);
                                reduced[0] = std::fma(c * x, reference_gram(channel, d, i, j), reduced[0]);
                            }
            } else {
                for (std::size_t i = 0; i < d; ++i)
                    for (std::size_t j = i; j < d; ++j) {
                        const double c = (i == j ? b(i, i) : b(i, j) + b(j, i)) * x;
                        if (c == 0.0) continue;
                        for (std::size_t k = 0; k < d; ++k)
                            for (std::size_t l = 0; l < lanes; ++l) {
                                const ComplexF64 xi = value(block.left_channel, i, k, l);
                                const ComplexF64 xj = value(block.left_channel, j, k, l);
                                const double g = i == j ? std::fma(xi.re, xi.re, xi.im * xi.im) : std::fma(xi.re, xj.re, xj.im * xi.im);
                                reduced[l] = std::fma(c, g, reduced[l]);
                            }
                    }
            }
        }
    }
    return reduced;
}

TEST(ColorContraction, YoungBlockContractionFollowsItsFusedOrderBitForBit) {
    std::mt19937_64 rng(23);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    SymmetricGroupColorKernels kernels;
    kernels.plan = std::make_shared<const SymmetricGroupFftPlan>(SymmetricGroupFftPlan::create(5).value());
    kernels.order = 120;
    kernels.channel_count = 2;
    kernels.local_group_count = 240;
    kernels.degree = 5;
    const auto& irreps = kernels.plan->top_level().irreps;  // dimensions 1, 4, 5, 6, 5, 4, 1
    for (const auto& [a, b] : {std::pair<std::uint32_t, std::uint32_t>{0, 0}, {0, 1}, {1, 1}}) {
        YoungColorBlock block{std::vector<double>(kernels.order), a == b ? 1.0 : 2.0, a, b};
        for (double& v : block.values) v = u(rng);
        block.values[irreps[1].block_offset + 1] = 0.0;  // a zero coefficient is skipped only by the multi-lane path
        block.values[irreps[1].block_offset + 4] = 0.0;
        kernels.young_blocks.push_back(std::move(block));
    }
    DiagonalFactorLists factors(3);
    factors[2].resize(irreps.size());
    IrrepLowRankFactor low_rank{std::vector<double>(2 * irreps[3].dimension), 2};
    for (double& v : low_rank.values) v = u(rng);
    factors[2][3] = low_rank;
    kernels.diagonal_factors = std::make_shared<const DiagonalFactorLists>(std::move(factors));

    for (const std::size_t lanes : {1u, 3u}) {
        SCOPED_TRACE(lanes);
        auto workspace = SymmetricGroupColorWorkspace::create(kernels, lanes).value();
        const std::size_t stride = kernels.order * lanes;
        for (std::size_t q = 0; q < 2 * stride; ++q) workspace.transformed()[q] = {u(rng), u(rng)};
        const std::vector<double> expected = reference_young_contraction(kernels, workspace.transformed(), lanes);
        std::fill(workspace.reduced().begin(), workspace.reduced().end(), 0.0);
        contract_young_blocks_factorized(kernels, workspace, lanes, stride, *kernels.diagonal_factors);
        EXPECT_EQ(std::vector<double>(workspace.reduced().begin(), workspace.reduced().begin() + lanes), expected);
    }
}

TEST(ColorContraction, SymmetricGroupWorkspacesAndLaneCapacity) {
    std::mt19937_64 rng(19);
    const auto powers = test::cycle_powers(3, 3);
    const ColorPayloadCase c = test::convolution_case(
        3, 1, 0, 1, [&](std::size_t, std::size_t, std::size_t q) { return powers[q]; },
        [](std::size_t, std::size_t) { return Fraction::of(0); }, rng);
    const RuntimeColorContraction contraction = decode_ok(c.payload);
    const SymmetricGroupColorKernels& kernels = *contraction.symmetric_group_kernels();
    // N = 6, K = 1, L = 6, m = 2: 22 complex values and 360 bytes per lane.
    EXPECT_EQ(SymmetricGroupLaneWorkspace::create(kernels, 4096).value(), 4096u);
    EXPECT_EQ(SymmetricGroupLaneWorkspace::create(kernels, 1u << 30).value(), 1491308u);
    EXPECT_EQ(SymmetricGroupLaneWorkspace::create(kernels, 1).value(), 1u);

    const auto workspace = SymmetricGroupColorWorkspace::create(kernels, 4).value();
    EXPECT_TRUE(workspace.reduced_lane_view(4));
    EXPECT_EQ(workspace.reduced_lane_view(4)->size(), 4u);

    SymmetricGroupColorKernels huge = kernels;
    huge.local_group_count = std::size_t{1} << 40;
    EXPECT_EQ(SymmetricGroupLaneWorkspace::create(huge, 7).value(), 1u);  // one lane even beyond 512 MiB

    const auto expect_error = [](const auto& result, CorvestaErrorKind kind, std::string_view message) {
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().kind, kind);
        EXPECT_EQ(result.error().message, message);
    };
    const std::string codec(kPrefix);
    {
        SCOPED_TRACE("lane capacity");
        expect_error(SymmetricGroupLaneWorkspace::create(kernels, 0), CorvestaErrorKind::InvalidArgument,
                     "symmetric-group requested lane capacity must be positive");
        SymmetricGroupColorKernels wide = kernels;
        wide.order = std::size_t{1} << 62;
        wide.channel_count = 8;
        expect_error(SymmetricGroupLaneWorkspace::create(wide, 1), CorvestaErrorKind::Artifact,
                     codec + "symmetric-group transformed lane size overflows usize");
        wide.channel_count = 3;
        expect_error(SymmetricGroupLaneWorkspace::create(wide, 1), CorvestaErrorKind::Artifact,
                     codec + "symmetric-group lane workspace size overflows usize");
        wide.order = std::size_t{1} << 59;
        wide.channel_count = 1;
        wide.local_group_count = 6;
        expect_error(SymmetricGroupLaneWorkspace::create(wide, 1), CorvestaErrorKind::Artifact,
                     codec + "symmetric-group lane workspace bytes overflow usize");
    }
    {
        SCOPED_TRACE("color workspace");
        expect_error(SymmetricGroupColorWorkspace::create(kernels, 0), CorvestaErrorKind::InvalidArgument,
                     "symmetric-group color workspace lane capacity must be positive");
        const std::size_t most = std::numeric_limits<std::size_t>::max();
        expect_error(SymmetricGroupColorWorkspace::create(kernels, most / 2), CorvestaErrorKind::Artifact,
                     codec + "symmetric-group gathered workspace size overflows usize");
        SymmetricGroupColorKernels tall = kernels;
        tall.local_group_count = 1;
        tall.order = most / 4;
        expect_error(SymmetricGroupColorWorkspace::create(tall, 8), CorvestaErrorKind::Artifact,
                     codec + "symmetric-group transformed workspace size overflows usize");
        expect_error(SymmetricGroupColorWorkspace::create(kernels, most / 8), CorvestaErrorKind::Internal,
                     "symmetric-group gathered workspace allocation failed: capacity exceeds the allocator maximum");
        expect_error(workspace.reduced_lane_view(5), CorvestaErrorKind::InvalidArgument,
                     "symmetric-group reduced lane view is outside its workspace");
        expect_error(workspace.reduced_lane_view(0), CorvestaErrorKind::InvalidArgument,
                     "symmetric-group reduced lane view is outside its workspace");
    }
    {
        SCOPED_TRACE("tile protocol");
        const ColorPayloadCase other = test::convolution_case(
            3, 2, 0, 1, [&](std::size_t, std::size_t, std::size_t q) { return powers[q]; },
            [](std::size_t, std::size_t) { return Fraction::of(0); }, rng);
        const RuntimeColorContraction other_contraction = decode_ok(other.payload);
        auto mismatched = SymmetricGroupColorWorkspace::create(*other_contraction.symmetric_group_kernels(), 2).value();
        expect_error(reduce_symmetric_group_tile(kernels, mismatched, 1), CorvestaErrorKind::Integrity,
                     "symmetric-group color workspace does not match its contraction plan");
        EXPECT_EQ(reduce_symmetric_group_tile(kernels, mismatched, 1).error(), symmetric_group_workspace_mismatch_error());
        // A workspace of the same plan's shape is accepted.
        auto matching = SymmetricGroupColorWorkspace::create(kernels, 2).value();
        EXPECT_TRUE(reduce_symmetric_group_tile(kernels, matching, 1));
        auto tile_workspace = ColorContractionTileWorkspace::create(contraction, 2).value();
        std::vector<double> planes(c.destination_count * 2, 0.0), out(2);
        const ColorAmplitudePlanes tile{planes, planes, 2};
        expect_error(contract_color_tile(contraction, tile, 3, tile_workspace, out), CorvestaErrorKind::InvalidArgument,
                     "color-contraction tile lane count 3 is outside its workspace capacity 2");
        expect_error(contract_color_tile(contraction, tile, 2, tile_workspace, std::span<double>(out).first(1)),
                     CorvestaErrorKind::InvalidArgument, "color-contraction tile output holds 1 values for 2 lanes");
        const ColorAmplitudePlanes short_planes{std::span<const double>(planes).first(planes.size() - 1), planes, 2};
        expect_error(contract_color_tile(contraction, short_planes, 2, tile_workspace, out), CorvestaErrorKind::InvalidArgument,
                     "color-contraction tile amplitude planes do not cover " + std::to_string(c.destination_count) +
                         " destinations of 2 lanes");
        expect_error(contract_color_tile(other_contraction, tile, 2, tile_workspace, out), CorvestaErrorKind::Integrity,
                     "color-contraction tile workspace does not match its contraction");
    }
}

// ---- Corrupted payloads -------------------------------------------------------

struct Bases {
    ColorPayload expanded, repeated, repeated_single_component, klein, abelian, convolution, convolution_residual;
};

Bases make_bases() {
    std::mt19937_64 rng(23);
    Bases b;
    b.expanded = test::expanded_case(test::qqbar_gg_matrix(), rng).payload;
    b.repeated = test::repeated_case(test::qqbar_gg_matrix(), 2, rng).payload;
    b.repeated_single_component = test::repeated_case(test::qqbar_gg_matrix(), 1, rng).payload;
    const auto value = [](std::size_t a, std::size_t b, std::size_t m) { return Fraction::of(static_cast<int>(a + 2 * b + m) % 3 + 1); };
    b.klein = test::walsh_case(2, 2, 2, value, rng).payload;
    b.abelian = test::walsh_case(3, 1, 2, value, rng).payload;
    const auto powers = test::cycle_powers(3, 3);
    b.convolution = test::convolution_case(
                        3, 1, 0, 1, [&](std::size_t, std::size_t, std::size_t q) { return powers[q]; },
                        [](std::size_t, std::size_t) { return Fraction::of(0); }, rng)
                        .payload;
    b.convolution_residual = test::convolution_case(
                                 3, 1, 2, 1, [&](std::size_t, std::size_t, std::size_t q) { return powers[q]; },
                                 [](std::size_t i, std::size_t j) { return Fraction::of(static_cast<int>(i + j) % 3 + 1); }, rng)
                                 .payload;
    return b;
}

// The first off-diagonal entry of a payload.
test::PayloadEntry& off_diagonal(ColorPayload& p) {
    for (test::PayloadEntry& e : p.entries)
        if (e.left != e.right) return e;
    return p.entries.front();
}

void set_exact(ColorPayload& p, const test::PayloadEntry& e, Fraction real, Fraction imag = Fraction::of(0)) {
    p.exact_factors[e.exact_factor_id] = {real.num, real.den, imag.num, imag.den};
}

TEST(ColorContractionCodec, CorruptedPayloadsReachEveryMessage) {
    const Bases bases = make_bases();
    using Mutation = std::function<void(ColorPayload&)>;
    const auto i128_min = static_cast<test::i128>(static_cast<unsigned __int128>(1) << 127);
    const struct Row {
        const char* label;
        const ColorPayload* base;
        Mutation mutate;
        std::string message;
    } rows[] = {
        {"bad magic", &bases.expanded, [](ColorPayload& p) { p.magic = "QELRCLR2"; }, "invalid payload magic"},
        {"version", &bases.expanded, [](ColorPayload& p) { p.version = 2; }, "unsupported payload version"},
        {"header size", &bases.expanded, [](ColorPayload& p) { p.header_size = 119; }, "header size does not match codec v3"},
        {"storage", &bases.expanded, [](ColorPayload& p) { p.storage = 4; }, "unknown color-contraction storage discriminant 4"},
        {"colour accuracy lc", &bases.expanded, [](ColorPayload& p) { p.color_accuracy = 0; }, "unknown color-accuracy discriminant 0"},
        {"flags", &bases.expanded, [](ColorPayload& p) { p.flags = 2; }, "payload declares unknown flags"},
        {"entry stride", &bases.expanded, [](ColorPayload& p) { p.entry_stride = 35; }, "entry stride does not match codec v3"},
        {"exact stride", &bases.expanded, [](ColorPayload& p) { p.exact_factor_stride = 63; }, "exact factor stride does not match codec v3"},
        {"zero groups with consistent sizes", &bases.expanded,
         [](ColorPayload& p) {
             p = ColorPayload{};
             p.sector_count = 0;
         },
         "group, sector, component, and destination counts must be positive"},
        {"zero destinations", &bases.expanded, [](ColorPayload& p) { p.destination_count = 0; },
         "group, sector, component, and destination counts must be positive"},
        {"owner map count", &bases.expanded, [](ColorPayload& p) { p.owner_map_count = p.sector_owners.size() + 1; },
         "physical sector owner map count does not match sector_count"},
        {"section sizes overflow", &bases.expanded, [](ColorPayload& p) { p.entry_count = std::uint64_t{1} << 60; },
         "payload byte count overflows usize"},
        {"one trailing byte", &bases.expanded, [](ColorPayload& p) { p.trailing = {0}; },
         "declared payload size does not match its fixed-width sections"},
        {"declared body size", &bases.expanded, [](ColorPayload& p) { p.payload_byte_count = p.encode().size() - 120 + 4; },
         "declared payload size does not match its fixed-width sections"},
        {"entry group bound", &bases.expanded, [](ColorPayload& p) { p.entries[0].right = p.group_count; },
         "entry 0 references an out-of-bounds group"},
        {"entry below the diagonal", &bases.expanded,
         [](ColorPayload& p) {
             test::PayloadEntry& e = off_diagonal(p);
             std::swap(e.left, e.right);
         },
         "entry 1 is not canonical upper triangular"},
        {"duplicate pair", &bases.expanded, [](ColorPayload& p) { p.entries[1] = p.entries[0]; }, "entry 1 duplicates a canonical group pair"},
        {"non-finite weight", &bases.expanded, [](ColorPayload& p) { p.entries[0].imag_weight = std::nan(""); },
         "entry 0 contains a non-finite f64"},
        {"folding overflow", &bases.expanded,
         [](ColorPayload& p) {
             p.entries[0].real_weight = 1e308;
             p.entries[0].symmetry = 2;
         },
         "entry 0 overflows after symmetry folding"},
        {"exact denominator", &bases.expanded, [](ColorPayload& p) { p.exact_factors[1].real_den = 0; },
         "exact color factor 1 real part: exact rational denominator must be positive"},
        {"exact numerator", &bases.expanded, [&](ColorPayload& p) { p.exact_factors[0].imag_num = i128_min; },
         "exact color factor 0 imaginary part: exact rational numerator exceeds the symmetric dependency-free i128 domain"},
        {"exact factor id", &bases.expanded, [](ColorPayload& p) { p.entries[2].exact_factor_id = static_cast<std::uint32_t>(p.exact_factors.size()); },
         "entry references an out-of-bounds exact color factor"},
        {"real part disagrees", &bases.expanded, [](ColorPayload& p) { set_exact(p, p.entries[0], Fraction::of(16, 3) * Fraction::of(101, 100)); },
         "entry 0 real f64 coefficient disagrees with its exact color factor"},
        {"imaginary part disagrees", &bases.expanded, [](ColorPayload& p) { p.entries[0].imag_weight = 0.5; },
         "entry 0 imaginary f64 coefficient disagrees with its exact color factor"},
        {"ordered map bound", &bases.expanded, [](ColorPayload& p) { p.ordered_groups[0] = p.group_count; },
         "ordered group map contains an out-of-bounds ID"},
        {"ordered map duplicate", &bases.expanded, [](ColorPayload& p) { p.ordered_groups[1] = p.ordered_groups[0]; },
         "ordered group map contains a duplicate ID"},
        {"destination bound", &bases.expanded, [](ColorPayload& p) { p.destinations[0] = p.destination_count; },
         "destination map references an out-of-bounds Direct-Arena destination"},
        {"destination duplicate", &bases.expanded, [](ColorPayload& p) { p.destinations[1] = p.destinations[0]; },
         "destination map contains a duplicate Direct-Arena destination"},
        {"identity bound", &bases.expanded, [](ColorPayload& p) { p.group_sectors[0] = p.sector_count; },
         "group 0 identity references an out-of-bounds sector or component"},
        {"identity repeat", &bases.expanded, [](ColorPayload& p) { p.group_sectors[1] = p.group_sectors[0]; },
         "group identity maps repeat a sector/component pair"},
        {"owner after its sector", &bases.expanded, [](ColorPayload& p) { p.sector_owners[0] = 1; },
         "physical sector 0 has an invalid canonical owner"},
        {"owner not canonical", &bases.expanded,
         [](ColorPayload& p) {
             p.sector_owners[2] = 1;
             p.sector_owners[1] = 0;
         },
         "physical sector 2 has an invalid canonical owner"},
        {"unused active sector", &bases.expanded, [](ColorPayload& p) { p.sector_owners.back() = static_cast<std::uint32_t>(p.sector_owners.size() - 1); },
         "active recurrence sectors are not exactly the authenticated owner sectors"},
        {"convolution counts", &bases.convolution, [](ColorPayload& p) { p.local_group_count += 1; },
         "convolution-kernel local, component, and group counts are inconsistent"},
        {"repeated with one component", &bases.repeated_single_component, [](ColorPayload&) {},
         "repeated storage requires at least two components"},
        {"repeated counts", &bases.repeated, [](ColorPayload& p) { p.local_group_count += 1; },
         "repeated local, sector, component, and group counts are inconsistent"},
        {"expanded with local groups", &bases.expanded, [](ColorPayload& p) { p.local_group_count = 1; },
         "expanded storage is mixed with repeated/factorized fields"},
        {"expanded with a factorization", &bases.expanded, [](ColorPayload& p) { p.factorization_kind = 1; },
         "expanded storage is mixed with repeated/factorized fields"},
        {"expanded entry across components", &bases.expanded,
         [](ColorPayload& p) {
             p.component_count = 2;
             p.group_components[off_diagonal(p).right] = 1;
         },
         "expanded entry couples groups from different components"},
        {"repeated identities", &bases.repeated, [](ColorPayload& p) { std::swap(p.ordered_groups[0], p.ordered_groups[1]); },
         "repeated group identities are not local-color-major/component-minor"},
        {"logical entries", &bases.repeated, [](ColorPayload& p) { p.logical_entry_count = p.entries.size(); },
         "declared logical entry count is inconsistent with storage"},
        {"unknown factorization", &bases.repeated, [](ColorPayload& p) { p.factorization_kind = 4; }, "unknown factorization discriminant 4"},
        {"none with a rank", &bases.repeated, [](ColorPayload& p) { p.factorization_rank = 1; },
         "factorization-none carries rank or coset metadata"},
        {"convolution without factorization", &bases.convolution,
         [](ColorPayload& p) {
             p.factorization_kind = 0;
             p.factorization_rank = 0;
             p.coset_count = 0;
             p.coset_indices.clear();
         },
         "convolution-kernel storage requires symmetric-group Fourier metadata"},
        {"Walsh over convolution kernels", &bases.convolution, [](ColorPayload& p) { p.factorization_kind = 1; },
         "Walsh factorization requires repeated color storage"},
        {"Klein-four rank", &bases.klein, [](ColorPayload& p) { p.factorization_rank = 3; }, "Klein-four factorization must have rank two"},
        {"elementary-Abelian rank 32", &bases.abelian, [](ColorPayload& p) { p.factorization_rank = 32; },
         "elementary-Abelian factorization rank must be in [3, 31]"},
        {"elementary-Abelian rank 2", &bases.abelian, [](ColorPayload& p) { p.factorization_rank = 2; },
         "elementary-Abelian factorization rank must be in [3, 31]"},
        {"elementary-Abelian rank 31 passes the rank rule", &bases.abelian, [](ColorPayload& p) { p.factorization_rank = 31; },
         "factorization channel shape does not match its group order"},
        {"Fourier over repeated storage", &bases.klein, [](ColorPayload& p) { p.factorization_kind = 3; },
         "symmetric-group Fourier factorization requires convolution-kernel storage"},
        {"Fourier degree 11", &bases.convolution, [](ColorPayload& p) { p.factorization_rank = 11; },
         "symmetric-group Fourier degree must be in [2, 10]"},
        {"Fourier degree 10 passes the degree rule", &bases.convolution, [](ColorPayload& p) { p.factorization_rank = 10; },
         "factorization channel shape does not match its group order"},
        {"no cosets", &bases.klein, [](ColorPayload& p) { p.coset_count = 0; }, "factorization channel shape does not match its group order"},
        {"coset shape", &bases.klein, [](ColorPayload& p) { p.coset_count = 3; }, "factorization channel shape does not match its group order"},
        {"cosets short of the local groups", &bases.klein,
         [](ColorPayload& p) {
             p.coset_count = 1;
             p.coset_indices.resize(4);
         },
         "Walsh cosets do not cover every local color group"},
        {"coset bound", &bases.klein, [](ColorPayload& p) { p.coset_indices[0] = p.local_group_count; },
         "factorization coset map contains an out-of-bounds ID"},
        {"coset duplicate", &bases.klein, [](ColorPayload& p) { p.coset_indices[1] = p.coset_indices[0]; },
         "factorization coset map contains a duplicate ID"},
        {"Walsh complex weight", &bases.klein,
         [](ColorPayload& p) {
             p.entries[0].imag_weight = 0.25;
             set_exact(p, p.entries[0], Fraction::of(static_cast<test::i128>(p.entries[0].real_weight * p.entries[0].symmetry)),
                       Fraction::of(static_cast<test::i128>(p.entries[0].symmetry), 4));
         },
         "factorized color contraction requires real weights"},
        {"Walsh structure", &bases.klein,
         [](ColorPayload& p) {
             test::PayloadEntry& e = p.entries[0];
             e.real_weight += 1.0;
             set_exact(p, e, Fraction::of(static_cast<test::i128>(e.real_weight * e.symmetry)));
         },
         "factorization cosets are inconsistent with the canonical color matrix"},
        {"channels beyond the local groups", &bases.convolution,
         [](ColorPayload& p) {
             p.coset_count = 2;
             p.coset_indices.resize(12);
             std::iota(p.coset_indices.begin(), p.coset_indices.end(), 0u);
         },
         "symmetric-group channels exceed the local group domain"},
        {"channel indices", &bases.convolution, [](ColorPayload& p) { std::swap(p.coset_indices[0], p.coset_indices[1]); },
         "symmetric-group channels are not canonical channel-major/permutation-major indices"},
        {"missing kernel row", &bases.convolution, [](ColorPayload& p) { p.entries.pop_back(); },
         "symmetric-group kernel rows do not cover every channel pair"},
        {"kernel rows out of order", &bases.convolution, [](ColorPayload& p) { std::swap(p.entries[1], p.entries[2]); },
         "symmetric-group kernel rows are not canonical (channel, channel, relative-permutation) records"},
        {"kernel symmetry factor", &bases.convolution,
         [](ColorPayload& p) {
             p.entries[0].symmetry = 2;
             set_exact(p, p.entries[0], Fraction::of(static_cast<test::i128>(2 * p.entries[0].real_weight)));
         },
         "symmetric-group kernel rows are not canonical (channel, channel, relative-permutation) records"},
        {"complex kernel", &bases.convolution,
         [](ColorPayload& p) {
             p.entries[0].imag_weight = 0.5;
             set_exact(p, p.entries[0], Fraction::of(static_cast<test::i128>(p.entries[0].real_weight)), Fraction::of(1, 2));
         },
         "symmetric-group color kernel contains a complex coefficient"},
        {"missing residual row", &bases.convolution_residual, [](ColorPayload& p) { p.entries.pop_back(); },
         "symmetric-group residual rows do not cover every pair touching the residual suffix"},
        {"residual rows out of order", &bases.convolution_residual, [](ColorPayload& p) { std::swap(p.entries[6], p.entries[7]); },
         "symmetric-group residual rows are not the exhaustive canonical pair sequence"},
        {"complex residual", &bases.convolution_residual,
         [](ColorPayload& p) {
             test::PayloadEntry& e = p.entries[6];
             e.imag_weight = 0.5;
             set_exact(p, e, Fraction::of(static_cast<test::i128>(e.real_weight * e.symmetry)), Fraction::of(static_cast<test::i128>(e.symmetry), 2));
         },
         "symmetric-group residual row contains a complex coefficient"},
        {"residual symmetry factor", &bases.convolution_residual,
         [](ColorPayload& p) {
             test::PayloadEntry& e = p.entries[6];  // (0, 6), off the diagonal
             e.real_weight *= 2;
             e.symmetry = 1;
         },
         "symmetric-group residual row has a noncanonical symmetry factor"},
        {"diagonal kernel not inverse-symmetric", &bases.convolution,
         [](ColorPayload& p) {
             // Ranks 3 and 4 ([1,2,0] and [2,0,1]) are each other's inverse.
             p.entries[3].real_weight += 1;
             set_exact(p, p.entries[3], Fraction::of(static_cast<test::i128>(p.entries[3].real_weight)));
         },
         "symmetric-group diagonal kernel violates inverse Hermiticity"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        ColorPayload payload = *row.base;
        row.mutate(payload);
        const auto decoded = decode_color_contraction_payload(payload.encode());
        ASSERT_FALSE(decoded);
        EXPECT_EQ(decoded.error().kind, CorvestaErrorKind::Artifact);
        EXPECT_EQ(decoded.error().message, std::string(kPrefix) + row.message);
    }
}

TEST(ColorContractionCodec, TruncatedInputsNameTheirField) {
    const std::vector<std::uint8_t> bytes = make_bases().expanded.encode();
    const struct {
        std::size_t length;
        const char* message;
    } rows[] = {
        {4, "truncated magic at byte 0: need 8, have 4"},
        {20, "truncated color accuracy at byte 20: need 4, have 0"},
        {118, "truncated payload byte count at byte 112: need 8, have 6"},
        {121, "declared payload size does not match its fixed-width sections"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.length);
        const auto decoded = decode_color_contraction_payload(std::span<const std::uint8_t>(bytes).first(row.length));
        ASSERT_FALSE(decoded);
        EXPECT_EQ(decoded.error().kind, CorvestaErrorKind::Artifact);
        EXPECT_EQ(decoded.error().message, std::string(kPrefix) + row.message);
    }
}

// A folded weight one ulp from its exact factor passes; two do not.  A zero
// exact factor with a zero weight passes.
TEST(ColorContractionCodec, ExactFactorToleranceIsOneUlp) {
    ColorPayload p = make_bases().expanded;
    const double third = 16.0 / 3.0;
    const struct {
        double weight;
        bool accepted;
    } rows[] = {{third, true}, {std::nextafter(third, 10.0), true}, {std::nextafter(std::nextafter(third, 10.0), 10.0), false}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.weight);
        ColorPayload q = p;
        q.entries[0].real_weight = row.weight;
        EXPECT_EQ(decode_color_contraction_payload(q.encode()).has_value(), row.accepted);
    }
    ColorPayload zero = p;
    zero.entries[0].real_weight = 0.0;
    zero.exact_factors[zero.entries[0].exact_factor_id] = {0, 5, 0, 1};  // 0/5 reduces to 0/1
    const auto decoded = decode_color_contraction_payload(zero.encode());
    ASSERT_TRUE(decoded) << decoded.error().message;
    EXPECT_EQ(decoded->exact_factors[zero.entries[0].exact_factor_id].real.denominator, 1);
}

// Byte mutations of valid payloads never crash or read out of bounds.
TEST(ColorContractionCodec, MutatedPayloadsAreRefusedOrDecoded) {
    const Bases bases = make_bases();
    std::mt19937_64 rng(29);
    for (const ColorPayload* base : {&bases.expanded, &bases.repeated, &bases.klein, &bases.abelian, &bases.convolution_residual}) {
        const std::vector<std::uint8_t> original = base->encode();
        for (int trial = 0; trial < 400; ++trial) {
            std::vector<std::uint8_t> bytes = original;
            const int flips = 1 + static_cast<int>(rng() % 4);
            for (int f = 0; f < flips; ++f) bytes[rng() % bytes.size()] ^= static_cast<std::uint8_t>(1u << (rng() % 8));
            if (trial % 10 == 0) bytes.resize(rng() % bytes.size());
            const auto decoded = decode_color_contraction_payload(bytes);
            if (!decoded) {
                EXPECT_EQ(decoded.error().kind, CorvestaErrorKind::Artifact) << decoded.error().message;
            }
        }
    }
}

TEST(ColorContraction, FallibleReservationsReportInsteadOfAborting) {
    std::vector<ColorContractionEntry> entries;
    const auto reserved = color_detail::try_reserve(entries, entries.max_size() + 1);
    ASSERT_FALSE(reserved);
    EXPECT_EQ(reserved.error(), "capacity exceeds the allocator maximum");
    EXPECT_TRUE(entries.empty());
    std::vector<double> zeros{1.0, 2.0};
    ASSERT_TRUE(color_detail::try_assign_zeroed(zeros, 3));
    EXPECT_EQ(zeros, (std::vector<double>{0, 0, 0}));
    EXPECT_FALSE(color_detail::try_assign_zeroed(zeros, zeros.max_size() + 1));
    EXPECT_TRUE(zeros.empty());
}

// The texts of faults that the lanes outside this module detect with the
// factories declared here; no road of this module reaches them, so they are
// pinned against the specified texts that peers and tests match. (The
// workspace mismatch, which a road here reaches, is checked on that road.)
TEST(ColorContraction, LaneErrorTexts) {
    const struct {
        CorvestaError error;
        CorvestaErrorKind kind;
        const char* message;
    } rows[] = {
        {plane_native_contraction_scratch_overflow_error(), CorvestaErrorKind::InvalidArgument,
         "plane-native color-contraction scratch shape overflows usize"},
        {fft_payload_without_contraction_metadata_error(), CorvestaErrorKind::Integrity,
         "compiled symmetric-group FFT payload has no amplitude contraction metadata"},
        {recurrence_active_group_bound_overflow_error(), CorvestaErrorKind::Artifact, "recurrence color-contraction active group bound overflows"},
        {recurrence_replay_destination_count_overflow_error(), CorvestaErrorKind::Artifact,
         "recurrence replay color-contraction destination count overflows"},
        {contracted_projection_shape_overflow_error(), CorvestaErrorKind::InvalidArgument, "on-the-fly contracted projection shape exceeds usize"},
        {contracted_left_amplitude_offset_overflow_error(), CorvestaErrorKind::InvalidArgument,
         "on-the-fly contracted left amplitude offset exceeds usize"},
        {contracted_right_amplitude_offset_overflow_error(), CorvestaErrorKind::InvalidArgument,
         "on-the-fly contracted right amplitude offset exceeds usize"},
        {symmetric_group_amplitude_offset_overflow_error(), CorvestaErrorKind::InvalidArgument,
         "on-the-fly symmetric-group amplitude offset exceeds usize"},
        {contracted_tile_shape_overflow_error(), CorvestaErrorKind::InvalidArgument, "on-the-fly contracted tile shape exceeds usize"},
        {contracted_tile_offset_overflow_error(), CorvestaErrorKind::InvalidArgument, "on-the-fly contracted tile offset exceeds usize"},
        {contracted_tile_range_overflow_error(), CorvestaErrorKind::InvalidArgument, "on-the-fly contracted tile range exceeds usize"},
        {contracted_resolved_shape_overflow_error(), CorvestaErrorKind::InvalidArgument, "on-the-fly contracted resolved shape exceeds usize"},
        {contracted_execution_report_overflow_error(ContractedExecutionReportCounter::SourceCalls), CorvestaErrorKind::InvalidArgument,
         "on-the-fly contracted execution report source_calls exceeds u32"},
        {contracted_execution_report_overflow_error(ContractedExecutionReportCounter::SourceRows), CorvestaErrorKind::InvalidArgument,
         "on-the-fly contracted execution report source_rows exceeds u32"},
        {contracted_execution_report_overflow_error(ContractedExecutionReportCounter::ContributionCalls), CorvestaErrorKind::InvalidArgument,
         "on-the-fly contracted execution report contribution_calls exceeds u32"},
        {contracted_execution_report_overflow_error(ContractedExecutionReportCounter::ContributionRows), CorvestaErrorKind::InvalidArgument,
         "on-the-fly contracted execution report contribution_rows exceeds u32"},
        {contracted_execution_report_overflow_error(ContractedExecutionReportCounter::FinalizationCalls), CorvestaErrorKind::InvalidArgument,
         "on-the-fly contracted execution report finalization_calls exceeds u32"},
        {contracted_execution_report_overflow_error(ContractedExecutionReportCounter::FinalizationRows), CorvestaErrorKind::InvalidArgument,
         "on-the-fly contracted execution report finalization_rows exceeds u32"},
        {contracted_execution_report_overflow_error(ContractedExecutionReportCounter::ClosureCalls), CorvestaErrorKind::InvalidArgument,
         "on-the-fly contracted execution report closure_calls exceeds u32"},
        {contracted_execution_report_overflow_error(ContractedExecutionReportCounter::ClosureRows), CorvestaErrorKind::InvalidArgument,
         "on-the-fly contracted execution report closure_rows exceeds u32"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.message);
        EXPECT_EQ(row.error.kind, row.kind);
        EXPECT_EQ(row.error.message, row.message);
    }
}

}  // namespace
}  // namespace corvesta
