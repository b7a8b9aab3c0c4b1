/*
 * Checks the contracted colour reduction from its inputs up to whole batches: the selection check,
 * the reduction of one tile, the block kernels, the amplitude buffer, the shape checks and the
 * tile-by-tile driver. Small metrics are built by hand, either as dense entries or as Fourier
 * kernels of S_2 and S_3, and reduced over seeded random amplitudes. Results are compared with a
 * naive metric sum within rounding, or bit for bit with the entry walk, the baseline kernels or
 * another split into tiles. A projection maps (helicity, colour) to an amplitude destination, and
 * an empty slot means a structural zero. Amplitudes are destination-major, row d of an n-point
 * tile starting at d * n, while resolved outputs are point-major with the helicity running
 * fastest. The reduction adds into its output, so the helpers start from zeros or from known
 * values.
 */
#include "core/engine/on_the_fly_contracted_color/contracted_color.hpp"

#include <bit>
#include <cmath>
#include <complex>
#include <limits>
#include <optional>
#include <random>
#include <utility>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/engine/on_the_fly_contracted_color/contracted_color_kernels.hpp"
#include "core/engine/recurrence_backend/color_entry_kernels.hpp"
#include "core/foundations/cpu_features.hpp"

namespace corvesta::on_the_fly_contracted_color {
namespace {

using Amplitude = std::complex<double>;
using Projection = std::vector<std::optional<std::uint64_t>>;

// ---- Selection -------------------------------------------------------------------

struct SelectionCase {
    const char* name;
    // May repeat or fall on purpose; a selection is accepted only when these are strictly
    // increasing.
    std::vector<std::uint64_t> ordinals;
    std::size_t colors;
    // Entry c is the owner slot of structural colour c. An accepted mapping has one entry per
    // colour and is a permutation of 0 .. owners - 1.
    std::vector<std::uint32_t> mapping;
    std::uint32_t capacity;
    std::uint64_t owners;
    // True when the lane already retains an LC family, which cannot be combined with a contracted
    // one.
    bool lc_family;
    CorvestaErrorKind kind;  // ignored when the message is empty
    std::string message;
};

// Some rows break two rules at once, and that pins the order of the checks. The LC row also
// repeats ordinal 3 yet must report the family clash, so that check comes before the ordinals. The
// overflow row has 2 x kHuge queries and an empty mapping, and must report the overflow, so the
// product is checked before the mapping's length is compared with the colour count.
TEST(ContractedSelection, ChecksRunInOrderWithTheirOwnTexts) {
    constexpr std::size_t kHuge = std::numeric_limits<std::size_t>::max();
    const std::string prefix = "on-the-fly contracted ";
    const SelectionCase cases[] = {
        {"single helicity", {5}, 3, {2, 0, 1}, 4, 3, false, CorvestaErrorKind::Internal, ""},
        {"permutation", {0, 2}, 4, {2, 0, 3, 1}, 1, 4, false, CorvestaErrorKind::Internal, ""},
        {"no helicities",
         {},
         3,
         {0, 1, 2},
         4,
         3,
         false,
         CorvestaErrorKind::InvalidArgument,
         prefix + "preparation requires helicities, structural colors, and a nonzero point capacity"},
        {"no colours",
         {1},
         0,
         {},
         4,
         0,
         false,
         CorvestaErrorKind::InvalidArgument,
         prefix + "preparation requires helicities, structural colors, and a nonzero point capacity"},
        {"no capacity",
         {1},
         1,
         {0},
         0,
         1,
         false,
         CorvestaErrorKind::InvalidArgument,
         prefix + "preparation requires helicities, structural colors, and a nonzero point capacity"},
        {"LC family retained",
         {3, 3},
         1,
         {0},
         1,
         1,
         true,
         CorvestaErrorKind::Internal,
         "on-the-fly lane cannot mix LC and contracted retained families"},
        {"repeated ordinal",
         {3, 3},
         1,
         {0},
         1,
         1,
         false,
         CorvestaErrorKind::InvalidArgument,
         prefix + "helicity ordinals are not strictly increasing"},
        {"falling ordinals",
         {4, 2},
         1,
         {0},
         1,
         1,
         false,
         CorvestaErrorKind::InvalidArgument,
         prefix + "helicity ordinals are not strictly increasing"},
        {"query count overflows",
         {1, 2},
         kHuge,
         {},
         1,
         0,
         false,
         CorvestaErrorKind::InvalidArgument,
         prefix + "query shape exceeds usize"},
        {"short mapping",
         {1},
         3,
         {0, 1},
         1,
         3,
         false,
         CorvestaErrorKind::Integrity,
         prefix + "selector or destination shape is inconsistent"},
        {"owner domain differs",
         {1},
         2,
         {0, 1},
         1,
         3,
         false,
         CorvestaErrorKind::Integrity,
         prefix + "selector or destination shape is inconsistent"},
        {"slot outside",
         {1},
         4,
         {0, 1, 2, 4},
         1,
         4,
         false,
         CorvestaErrorKind::Integrity,
         prefix + "destination is outside the structural owner domain"},
        {"slot twice",
         {1},
         4,
         {0, 1, 1, 2},
         1,
         4,
         false,
         CorvestaErrorKind::Integrity,
         prefix + "destination mapping is not one-to-one"},
    };
    for (const SelectionCase& c : cases) {
        SCOPED_TRACE(c.name);
        const auto got =
            validate_contracted_selection({c.ordinals, c.colors, c.mapping, c.capacity, c.owners, c.lc_family});
        if (c.message.empty()) {
            ASSERT_TRUE(got.has_value()) << got.error().message;
            // Success returns the number of queries, not just a flag: two helicities of four
            // colours give 8.
            EXPECT_EQ(*got, c.ordinals.size() * c.colors);
        } else {
            ASSERT_FALSE(got.has_value());
            EXPECT_EQ(got.error().kind, c.kind);
            EXPECT_EQ(got.error().message, c.message);
        }
    }
}

// ---- Metrics built by hand -----------------------------------------------------------

// Expanded storage over C colours: group g is owner slot g, so the logical
// entries' slots are their groups.
struct MetricEntry {
    // Owner slots of the two amplitudes; the right one is conjugated in the sum.
    std::uint32_t left, right;
    // An off-diagonal pair can be listed once with multiplier 2, because for a Hermitian metric
    // the mirrored entry (r, l) with weight conj(w) contributes the same real part as (l, r) with
    // weight w.
    double re, im, multiplier;
};

// Every group is its own sector and destination, so the identity lists below make an entry's left
// and right usable directly as colour indices into a projection row. The refusal tests start from
// this metric and damage one field at a time, so it has to be consistent as returned.
RuntimeColorContraction dense_metric(std::uint32_t colors, const std::vector<MetricEntry>& entries) {
    RuntimeColorContraction c;
    c.storage = ColorStorage::Expanded;
    c.component_count = 1;
    c.color_accuracy = PayloadColorAccuracy::Full;
    c.includes_color_factor = true;
    c.group_count = c.sector_count = c.destination_count = colors;
    for (std::uint32_t g = 0; g < colors; ++g) {
        c.group_destination_ids.push_back(g);
        c.ordered_group_ids.push_back(g);
    }
    for (const MetricEntry& e : entries)
        c.entries.push_back({ComplexF64{e.re, e.im}, e.multiplier, e.left, e.right, 0});
    // Both counts equal the stored entries because nothing is compressed here. Entries added or
    // removed later would need the counts changed too.
    c.entry_count = c.logical_entry_count = c.entries.size();
    return c;
}

// The real symmetric 2 x 2 metric [[k0, k1], [k1, k0]] as the Fourier
// transform of S_2 contracts it: one channel of two local groups with the
// convolution kernel (k0, k1).
RuntimeColorContraction symmetric_group_metric(double k0, double k1) {
    // One coset of 2! = 2 elements gives the two local groups; coset_indices has one element for
    // each of them.
    ContractionFactorization f;
    f.coset_indices = {0, 1};
    f.coset_count = 1;
    f.rank = 2;
    f.kind = ContractionFactorizationKind::SymmetricGroupFourier;
    // Only the row of left group 0 is listed. Its right index names the relative permutation, and
    // the group structure supplies the rest: k0 on the diagonal, k1 off it.
    const std::vector<ColorContractionEntry> kernel = {{ComplexF64{k0, 0.0}, 1.0, 0, 0, 0},
                                                       {ComplexF64{k1, 0.0}, 1.0, 0, 1, 0}};
    auto kernels = transform_contraction_kernels(2, kernel, f);
    EXPECT_TRUE(kernels.has_value()) << kernels.error().message;
    RuntimeColorContraction c;
    c.storage = ColorStorage::ConvolutionKernels;
    c.component_count = 1;
    c.color_accuracy = PayloadColorAccuracy::Full;
    c.group_count = c.sector_count = c.destination_count = c.local_group_count = 2;
    c.group_destination_ids = {0, 1};
    // Identity order: lane k of the transform reads owner slot k. s3_metric varies this list.
    c.ordered_group_ids = {0, 1};
    c.ordered_destination_ids = {0, 1};
    c.factorization = f;
    c.transformed_kernels = std::move(*kernels);
    return c;
}

// sum_h sum_(l, r) m Re(w a_l conj(a_r)) per point, the metric walked naively.
std::vector<double> naive_totals(const std::vector<MetricEntry>& metric, const Projection& projection,
                                 std::size_t colors, std::span<const Amplitude> amplitudes, std::size_t n,
                                 double normalization, std::optional<std::size_t> only_helicity = std::nullopt) {
    // The reference for the dense reducer, kept free of blocks and scratch so that it shares no
    // code with what it checks. With only_helicity set the other helicities are skipped, which
    // yields one column of a resolved output.
    std::vector<double> out(n, 0.0);
    const std::size_t helicities = projection.size() / colors;
    for (std::size_t h = 0; h < helicities; ++h) {
        if (only_helicity && *only_helicity != h) continue;
        for (const MetricEntry& e : metric) {
            // The projection is indexed by query h * colors + slot and gives a destination, and a
            // destination d gives the row at d * n. With kProjection, helicity 1 and slot 1 are
            // query 4 and destination 3, so for n = 7 the row starts at amplitude 21.
            const auto& l = projection[h * colors + e.left];
            const auto& r = projection[h * colors + e.right];
            // An empty slot is a structurally zero amplitude, so the product vanishes and there is
            // no row to read.
            if (!l || !r) continue;
            for (std::size_t j = 0; j < n; ++j)
                out[j] += normalization * e.multiplier *
                          (Amplitude(e.re, e.im) * amplitudes[*l * n + j] * std::conj(amplitudes[*r * n + j])).real();
        }
    }
    return out;
}

// The same seed gives the same values within a run, and a shorter request is a prefix of a longer
// one. The braces fix the evaluation order, so the real part is drawn before the imaginary part.
// The distribution's exact values depend on the standard library, so the tests compare computed
// results and never literal numbers.
std::vector<Amplitude> random_amplitudes(std::size_t count, unsigned seed) {
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    std::vector<Amplitude> out(count);
    for (Amplitude& a : out) a = {u(rng), u(rng)};
    return out;
}

// Three colours, complex weights, the off-diagonal entries once with
// multiplier 2; helicity 1 has a structurally zero colour.
const std::vector<MetricEntry> kMetric = {{0, 0, 2.5, 0.0, 1.0},   {1, 1, 1.75, 0.0, 1.0},    {2, 2, 3.0, 0.0, 1.0},
                                          {0, 1, -0.5, 0.25, 2.0}, {0, 2, 0.125, -0.75, 2.0}, {1, 2, 0.375, 0.5, 2.0}};
// Helicity 0 sends colour 1 to destination 2 and colour 2 to destination 1, so a reducer that took
// rows by colour index instead of through the projection would give different sums.
const Projection kProjection = {0, 2, 1, std::nullopt, 3, 4};  // H = 2, C = 3: five destinations

struct Reduced {
    Status status;
    // One value per point for totals, and points x helicities for resolved output. After a refusal
    // these are not results, so callers assert the status first.
    std::vector<double> values;
};

// Runs one tile with fresh scratch into a zeroed output at start 0. Because the reduction adds,
// the zeros make the returned values exactly this tile's contribution. The helicity count is
// derived from the projection, so a projection whose length is not a multiple of the colours
// cannot be tried through this helper; the refusal table calls the reducer directly.
Reduced reduce(const RuntimeColorContraction& metric, const Projection& projection, std::size_t colors,
               std::span<const Amplitude> amplitudes, std::uint32_t n, ContractedOutputKind kind, double normalization,
               SymmetricGroupColorWorkspace* workspace = nullptr) {
    const std::size_t helicities = projection.size() / colors;
    Reduced r{{}, std::vector<double>(kind == ContractedOutputKind::Totals ? n : n * helicities, 0.0)};
    ContractedReductionScratch scratch;
    // In order: the projection's shape, the amplitudes, the tile's point count, its first point in
    // the output, and the normalization.
    const ContractedReductionTile tile{{helicities, colors, projection}, amplitudes, n, 0, normalization};
    r.status = reduce_contracted_color_tile(metric, tile, workspace, scratch, {kind, r.values});
    return r;
}

TEST(ContractedReduction, DenseTotalsAndResolvedValuesEqualTheNaiveMetricSum) {
    const RuntimeColorContraction metric = dense_metric(3, kMetric);
    // 1 point runs the scalar step alone, 7 the vector blocks and a rest.
    for (const std::uint32_t n : {1u, 2u, 7u, 64u}) {
        SCOPED_TRACE(n);
        // Five rows of n values, one for each destination that kProjection names. The point count
        // doubles as the seed, so the sizes do not share a sequence of failures hidden by one set
        // of values.
        const std::vector<Amplitude> amplitudes = random_amplitudes(5 * n, n);
        const Reduced totals = reduce(metric, kProjection, 3, amplitudes, n, ContractedOutputKind::Totals, 0.75);
        ASSERT_TRUE(totals.status.has_value()) << totals.status.error().message;
        const Reduced resolved = reduce(metric, kProjection, 3, amplitudes, n, ContractedOutputKind::Resolved, 0.75);
        ASSERT_TRUE(resolved.status.has_value()) << resolved.status.error().message;
        const std::vector<double> want = naive_totals(kMetric, kProjection, 3, amplitudes, n, 0.75);
        for (std::size_t j = 0; j < n; ++j) {
            // The summation order differs from the naive walk, so equality holds only up to
            // rounding. The relative term covers ordinary totals, and the small absolute term
            // covers totals that nearly cancel to zero.
            EXPECT_NEAR(totals.values[j], want[j], 1e-14 * std::abs(want[j]) + 1e-15);
            // Point j owns the neighbouring values 2 * j and 2 * j + 1, one per helicity. Totals
            // carry the same normalization, so the pair must add up to the total of that point.
            EXPECT_NEAR(resolved.values[2 * j] + resolved.values[2 * j + 1], totals.values[j],
                        1e-14 * std::abs(want[j]) + 1e-15);
            for (std::size_t h = 0; h < 2; ++h) {
                // Checking each helicity alone catches columns that are swapped or mixed, which
                // the sum of the two above would not show.
                const double single = naive_totals(kMetric, kProjection, 3, amplitudes, n, 0.75, h)[j];
                EXPECT_NEAR(resolved.values[2 * j + h], single, 1e-14 * std::abs(single) + 1e-15);
            }
        }
    }
}

TEST(ContractedReduction, AddsIntoTheOutputAtTheTilesPlace) {
    // Two tiles of 3 and 2 points into one resolved output of 5 x 2 values:
    // each lands at (start + j) * H + h, and a second pass adds to the first.
    const RuntimeColorContraction metric = dense_metric(3, kMetric);
    // Five destinations times the tile's points: 15 values for three points here and 10 for two
    // points below.
    const std::vector<Amplitude> first = random_amplitudes(15, 11);
    const std::vector<Amplitude> second = random_amplitudes(10, 12);
    std::vector<double> out(10, 0.0);
    ContractedReductionScratch scratch;
    for (int pass = 0; pass < 2; ++pass) {
        ASSERT_TRUE(reduce_contracted_color_tile(metric, {{2, 3, kProjection}, first, 3, 0, 1.0}, nullptr, scratch,
                                                 {ContractedOutputKind::Resolved, out})
                        .has_value());
        // Start 3 puts this tile's first value at 3 * 2 = 6, so it fills indices 6 to 9 and the
        // first tile fills 0 to 5. Both tiles share the scratch, so what the larger one leaves
        // there must not affect the smaller.
        ASSERT_TRUE(reduce_contracted_color_tile(metric, {{2, 3, kProjection}, second, 2, 3, 1.0}, nullptr, scratch,
                                                 {ContractedOutputKind::Resolved, out})
                        .has_value());
    }
    // Two passes at normalization 1 add up to one pass at normalization 2, which serves as the
    // reference. A reducer that overwrote its output would give half of it.
    const Reduced a = reduce(metric, kProjection, 3, first, 3, ContractedOutputKind::Resolved, 2.0);
    const Reduced b = reduce(metric, kProjection, 3, second, 2, ContractedOutputKind::Resolved, 2.0);
    for (std::size_t k = 0; k < 6; ++k) EXPECT_NEAR(out[k], a.values[k], 1e-13 * std::abs(a.values[k]) + 1e-15);
    for (std::size_t k = 0; k < 4; ++k) EXPECT_NEAR(out[6 + k], b.values[k], 1e-13 * std::abs(b.values[k]) + 1e-15);
}

TEST(ContractedReduction, TheFourierRoadEqualsTheDenseMetric) {
    const RuntimeColorContraction fourier = symmetric_group_metric(1.5, -0.375);
    // The same matrix written as entries: the diagonal twice with k0, and the off-diagonal pair
    // once with multiplier 2.
    const std::vector<MetricEntry> dense = {{0, 0, 1.5, 0.0, 1.0}, {1, 1, 1.5, 0.0, 1.0}, {0, 1, -0.375, 0.0, 2.0}};
    // Helicity 0 has both colours, helicity 1 lacks colour 1's destination in neither storage's
    // eyes but colour 0 names none, and helicity 2 has nothing. That covers a full, a partly
    // filled and an empty set of Fourier lanes.
    const Projection projection = {0, 1, std::nullopt, 2, std::nullopt, std::nullopt};  // helicity 2 all zero
    const std::uint32_t n = 5;
    const std::vector<Amplitude> amplitudes = random_amplitudes(3 * n, 5);
    // A workspace of one lane grows to exactly the tile's five.
    auto workspace = SymmetricGroupColorWorkspace::create(*fourier.symmetric_group_kernels(), 1);
    ASSERT_TRUE(workspace.has_value());
    for (const ContractedOutputKind kind : {ContractedOutputKind::Totals, ContractedOutputKind::Resolved}) {
        const Reduced got = reduce(fourier, projection, 2, amplitudes, n, kind, 0.5, &*workspace);
        ASSERT_TRUE(got.status.has_value()) << got.status.error().message;
        // Growth happens in the first call; the second finds the capacity already right and must
        // leave it alone.
        EXPECT_EQ(workspace->lane_capacity(), n);
        const Reduced want = reduce(dense_metric(2, dense), projection, 2, amplitudes, n, kind, 0.5);
        ASSERT_TRUE(want.status.has_value());
        for (std::size_t k = 0; k < want.values.size(); ++k)
            EXPECT_NEAR(got.values[k], want.values[k], 1e-14 * std::abs(want.values[k]) + 1e-300) << k;
        if (kind == ContractedOutputKind::Resolved) {
            // Index 3 * j + 2 is helicity 2 at point j. It has no amplitudes, so the result must
            // be exactly zero and not just small residue from the transform.
            for (std::size_t j = 0; j < n; ++j) EXPECT_EQ(got.values[3 * j + 2], 0.0);
        }
    }
}

// S_3 in one channel of six local groups, kernel value k[p] on relative
// permutation p (equal on the two three-cycles, which are each other's
// inverse), local group k being payload group `order[k]`.
RuntimeColorContraction s3_metric(const std::vector<std::uint32_t>& order) {
    // One coset of 3! = 6 elements, so the six local groups are the elements of S_3 themselves.
    ContractionFactorization f;
    f.coset_indices = {0, 1, 2, 3, 4, 5};
    f.coset_count = 1;
    f.rank = 3;
    f.kind = ContractionFactorizationKind::SymmetricGroupFourier;
    const double k[6] = {2.0, -0.5, 0.75, 0.25, 0.25, -1.25};
    std::vector<ColorContractionEntry> kernel;
    // As in the S_2 metric, only the row of left group 0 is given, with p as the relative
    // permutation.
    for (std::uint32_t p = 0; p < 6; ++p) kernel.push_back({ComplexF64{k[p], 0.0}, 1.0, 0, p, 0});
    auto kernels = transform_contraction_kernels(6, kernel, f);
    EXPECT_TRUE(kernels.has_value()) << kernels.error().message;
    RuntimeColorContraction c;
    c.storage = ColorStorage::ConvolutionKernels;
    c.component_count = 1;
    c.color_accuracy = PayloadColorAccuracy::Full;
    c.group_count = c.sector_count = c.destination_count = c.local_group_count = 6;
    c.group_destination_ids = {0, 1, 2, 3, 4, 5};
    // The order affects which amplitude goes into which lane and does not enter the kernels, so
    // metrics that differ only in their order have the same transform.
    c.ordered_group_ids = order;
    c.ordered_destination_ids = order;
    c.factorization = f;
    c.transformed_kernels = std::move(*kernels);
    return c;
}

TEST(ContractedReduction, TheFourierLanesFollowThePayloadsGroupOrder) {
    // With local group k = group order[k], lane k reads owner slot order[k]:
    // the same as the identity order over a projection permuted to match.
    const std::vector<std::uint32_t> order = {3, 0, 5, 1, 4, 2};
    const RuntimeColorContraction permuted = s3_metric(order);
    const RuntimeColorContraction natural = s3_metric({0, 1, 2, 3, 4, 5});
    const Projection projection = {4, 1, std::nullopt, 0, 3, 2};
    Projection relabelled(6);
    // Lane 0 of the permuted metric reads slot order[0] = 3, whose destination is 0. Carrying this
    // through gives relabelled = {0, 4, 2, 1, 3, empty}; under the identity order, lane k then
    // finds the same amplitude at slot k.
    for (std::size_t k = 0; k < 6; ++k) relabelled[k] = projection[order[k]];
    const std::vector<Amplitude> amplitudes = random_amplitudes(5 * 3, 17);
    // Both workspaces come from the natural metric's kernels. One of them also serves the permuted
    // metric, since the two plans have the same shape.
    auto a = SymmetricGroupColorWorkspace::create(*natural.symmetric_group_kernels(), 3);
    auto b = SymmetricGroupColorWorkspace::create(*natural.symmetric_group_kernels(), 3);
    ASSERT_TRUE(a.has_value() && b.has_value());
    const Reduced got = reduce(permuted, projection, 6, amplitudes, 3, ContractedOutputKind::Totals, 1.0, &*a);
    const Reduced want = reduce(natural, relabelled, 6, amplitudes, 3, ContractedOutputKind::Totals, 1.0, &*b);
    ASSERT_TRUE(got.status.has_value()) << got.status.error().message;
    ASSERT_TRUE(want.status.has_value()) << want.status.error().message;
    // Exact equality is justified because both runs load the same values into the same lanes and
    // then do the same arithmetic.
    EXPECT_EQ(got.values, want.values);
    // The order matters: the identity order over the unpermuted projection differs.
    const Reduced other = reduce(natural, projection, 6, amplitudes, 3, ContractedOutputKind::Totals, 1.0, &*b);
    ASSERT_TRUE(other.status.has_value());
    // Without this, a reducer that ignored the order altogether could not be told apart by a
    // symmetric choice of kernel or amplitudes.
    EXPECT_GT(std::abs(other.values[0] - want.values[0]), 1e-6 * std::abs(want.values[0]));
}

// ---- Refusals --------------------------------------------------------------------------

struct RefusalCase {
    const char* name;
    RuntimeColorContraction metric;
    Projection projection;
    // Given separately from the projection, so that a row can state a shape its projection does
    // not have.
    std::size_t helicities, colors;
    // Counts amplitude values, not destinations: 4 values with 2 points make a tile of two
    // destinations.
    std::size_t amplitude_count;
    std::uint32_t points;
    std::size_t output_length;
    // The workspace is present in rows that must get past the check for a missing one and fail
    // later.
    bool with_workspace;
    CorvestaErrorKind kind;
    std::string message;
};

TEST(ContractedReduction, RefusesEveryInconsistentTile) {
    // The dense entries stay in place, but the storage now claims convolution kernels and no
    // transformed kernels are there to reduce with.
    RuntimeColorContraction convolution_without_kernels = dense_metric(3, kMetric);
    convolution_without_kernels.storage = ColorStorage::ConvolutionKernels;
    RuntimeColorContraction walsh = dense_metric(3, kMetric);
    walsh.transformed_kernels = WalshColorKernels{};
    RuntimeColorContraction no_plan = symmetric_group_metric(1.0, 0.5);
    // The variant still holds the Fourier kernels but they have no plan, and the reducer then
    // reports this metric with the same text as Walsh storage.
    std::get<SymmetricGroupColorKernels>(*no_plan.transformed_kernels).plan.reset();
    RuntimeColorContraction wide_basis = symmetric_group_metric(1.0, 0.5);
    // Two local groups against a basis of three destinations: the sizes disagree although each
    // list is valid by itself.
    wide_basis.destination_count = 3;
    RuntimeColorContraction lane_outside = symmetric_group_metric(1.0, 0.5);
    // Lane 1 now names owner slot 2, while the basis has slots 0 and 1.
    lane_outside.ordered_group_ids = {0, 2};
    const std::string ns = "on-the-fly contracted ";
    // A destination of the largest 64-bit value overflows once multiplied by the 2 points, and
    // must be reported as an offset error, not as an absent destination. The right-hand row uses a
    // metric with the single entry (0, 1), whose left destination 0 is valid, so the left check
    // passes first. The projection of length 5 misses the 2 x 3 = 6 queries by one.
    const RefusalCase cases[] = {
        {"projection of the wrong length", dense_metric(3, kMetric), Projection(5), 2, 3, 10, 2, 2, false,
         CorvestaErrorKind::Integrity, ns + "amplitude projection has the wrong shape"},
        {"projection shape overflows", dense_metric(3, kMetric), kProjection, std::numeric_limits<std::size_t>::max(),
         3, 10, 2, 2, false, CorvestaErrorKind::InvalidArgument, ns + "projection shape exceeds usize"},
        {"tile of no points", dense_metric(3, kMetric), kProjection, 2, 3, 0, 0, 0, false,
         CorvestaErrorKind::InvalidArgument, ns + "input, output, tile, or normalization shape is invalid"},
        {"output too short", dense_metric(3, kMetric), kProjection, 2, 3, 10, 2, 1, false,
         CorvestaErrorKind::InvalidArgument, ns + "input, output, tile, or normalization shape is invalid"},
        // Helicity 0's colours 0 and 1 name destinations 0 and 2 of a tile of two.
        {"destination beyond the tile", dense_metric(3, kMetric), kProjection, 2, 3, 4, 2, 2, false,
         CorvestaErrorKind::Integrity, ns + "amplitude destination is absent"},
        {"left destination offset overflows",
         dense_metric(3, kMetric),
         {std::numeric_limits<std::uint64_t>::max(), 1, 2, 0, 1, 2},
         2,
         3,
         6,
         2,
         2,
         false,
         CorvestaErrorKind::InvalidArgument,
         ns + "left amplitude offset exceeds usize"},
        {"right destination offset overflows",
         dense_metric(3, {{0, 1, 1.0, 0.0, 2.0}}),
         {0, std::numeric_limits<std::uint64_t>::max(), 2, 0, 1, 2},
         2,
         3,
         6,
         2,
         2,
         false,
         CorvestaErrorKind::InvalidArgument,
         ns + "right amplitude offset exceeds usize"},
        // No helicity has a destination: the entries' slots are still checked.
        // A metric over three slots against a basis of two.
        {"metric slot outside the basis", dense_metric(3, kMetric), Projection(4), 2, 2, 2, 2, 2, false,
         CorvestaErrorKind::Integrity, ns + "metric destination is outside its structural basis"},
        {"convolution storage without its reducer", convolution_without_kernels, kProjection, 2, 3, 10, 2, 2, false,
         CorvestaErrorKind::Internal,
         "convolution-kernel storage is not a dense logical color matrix; use its runtime reducer"},
        {"Walsh kernels", walsh, kProjection, 2, 3, 10, 2, 2, false, CorvestaErrorKind::Integrity,
         ns + "execution does not support Walsh color storage"},
        {"Fourier kernels without a plan",
         no_plan,
         {0, 1},
         1,
         2,
         4,
         2,
         2,
         true,
         CorvestaErrorKind::Integrity,
         ns + "execution does not support Walsh color storage"},
        {"no symmetric-group workspace",
         symmetric_group_metric(1.0, 0.5),
         {0, 1},
         1,
         2,
         4,
         2,
         2,
         false,
         CorvestaErrorKind::Integrity,
         "on-the-fly symmetric-group color workspace is absent"},
        {"reducer wider than the owner basis",
         wide_basis,
         {0, 1},
         1,
         2,
         4,
         2,
         2,
         true,
         CorvestaErrorKind::Integrity,
         "on-the-fly symmetric-group reducer disagrees with its structural owner basis"},
        {"a lane's group outside the owner basis",
         lane_outside,
         {0, 1},
         1,
         2,
         4,
         2,
         2,
         true,
         CorvestaErrorKind::Integrity,
         "on-the-fly symmetric-group reducer disagrees with its structural owner basis"},
        {"symmetric-group destination beyond the tile",
         symmetric_group_metric(1.0, 0.5),
         {0, 2},
         1,
         2,
         4,
         2,
         2,
         true,
         CorvestaErrorKind::Integrity,
         "on-the-fly symmetric-group amplitude destination is absent"},
        {"symmetric-group offset overflows",
         symmetric_group_metric(1.0, 0.5),
         {0, std::numeric_limits<std::uint64_t>::max()},
         1,
         2,
         4,
         2,
         2,
         true,
         CorvestaErrorKind::InvalidArgument,
         "on-the-fly symmetric-group amplitude offset exceeds usize"},
    };
    for (const RefusalCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::optional<SymmetricGroupColorWorkspace> workspace;
        if (c.with_workspace) {
            // Built from an intact two-group metric and not from c.metric, because a row may have
            // removed its own plan. The capacity of 2 matches the points of the rows that use it.
            const RuntimeColorContraction shape = symmetric_group_metric(1.0, 0.5);
            workspace = *SymmetricGroupColorWorkspace::create(*shape.symmetric_group_kernels(), 2);
        }
        const std::vector<Amplitude> amplitudes = random_amplitudes(c.amplitude_count, 3);
        std::vector<double> out(c.output_length, 0.0);
        ContractedReductionScratch scratch;
        // The normalization is 0 in all rows, so a refusal here also shows that the checks run
        // when the tile would add nothing.
        const Status got = reduce_contracted_color_tile(
            c.metric, {{c.helicities, c.colors, c.projection}, amplitudes, c.points, 0, 0.0},
            workspace ? &*workspace : nullptr, scratch, {ContractedOutputKind::Totals, out});
        ASSERT_FALSE(got.has_value());
        EXPECT_EQ(got.error().kind, c.kind);
        EXPECT_EQ(got.error().message, c.message);
    }
}

TEST(ContractedReduction, ASymmetricGroupWorkspaceOfAnotherShapeIsRefused) {
    // Two local groups here against six in the workspace built below.
    const RuntimeColorContraction metric = symmetric_group_metric(1.0, 0.5);
    ContractionFactorization f;
    f.coset_indices = {0, 1, 2, 3, 4, 5};
    f.coset_count = 1;
    f.rank = 3;
    f.kind = ContractionFactorizationKind::SymmetricGroupFourier;
    // Only the shape of these kernels matters, as the workspace is refused before any of their
    // values could be used.
    std::vector<ColorContractionEntry> kernel(6, ColorContractionEntry{ComplexF64{1.0, 0.0}, 1.0, 0, 0, 0});
    const auto other = transform_contraction_kernels(6, kernel, f);
    ASSERT_TRUE(other.has_value()) << other.error().message;
    // Room for 4 lanes is more than the tile's 2 points, so the refusal comes from the plan's
    // shape and not from the capacity.
    auto workspace = SymmetricGroupColorWorkspace::create(std::get<SymmetricGroupColorKernels>(*other), 4);
    ASSERT_TRUE(workspace.has_value());
    const Reduced got =
        reduce(metric, {0, 1}, 2, random_amplitudes(4, 1), 2, ContractedOutputKind::Totals, 1.0, &*workspace);
    ASSERT_FALSE(got.status.has_value());
    EXPECT_EQ(got.status.error().message, "symmetric-group color workspace does not match its contraction plan");
}

TEST(ContractedReduction, ZeroNormalizationWritesNothingButChecksEverything) {
    const RuntimeColorContraction metric = dense_metric(3, kMetric);
    const std::vector<Amplitude> amplitudes = random_amplitudes(10, 9);
    const Reduced zero = reduce(metric, kProjection, 3, amplitudes, 2, ContractedOutputKind::Totals, 0.0);
    ASSERT_TRUE(zero.status.has_value());
    EXPECT_EQ(zero.values, std::vector<double>(2, 0.0));
    // The first 8 values are four destinations of two points, but kProjection names destination 4,
    // whose row would begin at 4 * 2 = 8.
    const Reduced refused =
        reduce(metric, kProjection, 3, std::span(amplitudes).first(8), 2, ContractedOutputKind::Totals, 0.0);
    ASSERT_FALSE(refused.status.has_value());
    EXPECT_EQ(refused.status.error().message, "on-the-fly contracted amplitude destination is absent");
}

// ---- The amplitude buffer across tiles -------------------------------------------------

// ---- The block loop against the entry walk -------------------------------------

std::vector<std::uint64_t> bits(std::span<const double> values) {
    // Comparing bit patterns tells -0 from +0, which == treats as equal, and lets identical NaNs
    // match, which == never does.
    std::vector<std::uint64_t> out;
    for (const double v : values) out.push_back(std::bit_cast<std::uint64_t>(v));
    return out;
}

// The walk the reduction keeps bit for bit: per metric entry, per helicity
// whose two colours both have destinations, the recurrence lane's colour
// entry loop onto the tile's outputs, with the weights the lane forms.
std::vector<double> entry_walk(const std::vector<MetricEntry>& metric, const Projection& projection, std::size_t colors,
                               std::span<const Amplitude> amplitudes, std::uint32_t n, std::uint64_t start,
                               ContractedOutputKind kind, double normalization, std::vector<double> out) {
    // Takes the output by value: it arrives holding the starting values and is returned with the
    // tile added, so the caller can hand the same start to the block loop.
    const std::size_t helicities = projection.size() / colors;
    std::vector<double> re, im;
    // The entry kernels read real and imaginary parts from separate arrays.
    for (const Amplitude& a : amplitudes) {
        re.push_back(a.real());
        im.push_back(a.imag());
    }
    const ColorEntryKernels& kernels = active_color_entry_kernels();
    for (const MetricEntry& e : metric)
        for (std::size_t h = 0; h < helicities; ++h) {
            const auto& l = projection[h * colors + e.left];
            const auto& r = projection[h * colors + e.right];
            if (!l || !r) continue;
            const ColorEntryRows rows{re.data() + *l * n, im.data() + *l * n, re.data() + *r * n, im.data() + *r * n};
            // A run is a first output, a stride and a weight. Totals step by 1 from the tile's
            // start. Resolved values step by the helicity count: with start 3, two helicities and
            // h = 1 the first output is 3 * 2 + 1 = 7, followed by 9 and 11.
            const ColorMemberRun member =
                kind == ContractedOutputKind::Totals
                    ? ColorMemberRun{out.data() + start, 1, normalization}
                    : ColorMemberRun{out.data() + start * helicities + h, helicities, normalization};
            // With z = a_l conj(a_r), Re(w z) = re Re z - im Im z, which is where the minus sign
            // comes from. The multiplier is folded in beforehand: kMetric's entry (0, 1) with
            // weight -0.5 + 0.25i and multiplier 2 becomes -1.0 and -0.5.
            kernels.accumulate(e.multiplier * e.re, -e.multiplier * e.im, rows, n, &member, 1);
        }
    return out;
}

// kMetric with its imaginary parts dropped: the real-weight form.
std::vector<MetricEntry> real_metric() {
    // A copy, so kMetric stays complex for the other cases.
    std::vector<MetricEntry> m = kMetric;
    for (MetricEntry& e : m) e.im = 0.0;
    return m;
}

TEST(ContractedReduction, TheBlockLoopAddsAsTheEntryWalkBitForBit) {
    const Projection full = {0, 1, 2, 3, 4, 5};
    // Helicity 1 names nothing; helicity 2 lacks colour 1.
    const Projection gaps = {0, 1, 2, std::nullopt, std::nullopt, std::nullopt, 3, std::nullopt, 4};
    struct Case {
        const char* name;
        std::vector<MetricEntry> metric;
        Projection projection;
        std::uint32_t n;
        double first_value;  // of every output; NaN: random values
        std::optional<std::size_t> infinite;  // an amplitude made infinite
    };
    // Both entries involve colour 1. Where that colour is absent, as in helicity 2 of gaps, no
    // entry contributes, although colours 0 and 2 have amplitudes.
    const std::vector<MetricEntry> kOffDiagonal = {{0, 1, 0.5, 0.25, 2.0}, {1, 2, -0.75, 0.0, 2.0}};
    // A marker for the table, recognised further down with isnan; it never enters a reduction
    // itself.
    const double random = std::numeric_limits<double>::quiet_NaN();
    const Case cases[] = {
        {"complex weights, one point", kMetric, kProjection, 1, random, std::nullopt},
        {"complex weights, a block and a rest", kMetric, kProjection, 13, random, std::nullopt},
        {"complex weights, every colour", kMetric, full, 64, random, std::nullopt},
        {"real weights, every colour", real_metric(), full, 9, random, std::nullopt},
        {"real weights, absent helicity and colour", real_metric(), gaps, 16, random, std::nullopt},
        {"real weights, outputs starting at -0", real_metric(), full, 8, -0.0, std::nullopt},
        {"absent colour, outputs starting at -0", kMetric, gaps, 5, -0.0, std::nullopt},
        // The walk adds nothing to helicity 2's values, which keep their -0.
        {"no entry pairs a helicity's colours, outputs starting at -0", kOffDiagonal, gaps, 8, -0.0, std::nullopt},
        {"infinite amplitude, every colour", real_metric(), full, 8, random, 3 * 8 + 2},
        {"infinite amplitude beside an absent colour", kMetric, gaps, 8, random, 4 * 8 + 1},
        // The walk never pairs destination 4 with anything: every value stays finite.
        {"infinite amplitude paired only with an absent colour", kOffDiagonal, gaps, 8, random, 4 * 8 + 1},
    };
    // A start other than 0 leaves three points of output ahead of the tile. They are part of the
    // bitwise comparison, so a write to them would be noticed.
    constexpr std::uint64_t kStart = 3;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const RuntimeColorContraction metric = dense_metric(3, c.metric);
        const std::size_t helicities = c.projection.size() / 3;
        std::size_t destinations = 0;
        for (const auto& d : c.projection) destinations += d.has_value();
        std::vector<Amplitude> amplitudes = random_amplitudes(destinations * c.n, c.n);
        // The index is destination * n + point: 3 * 8 + 2 is destination 3 at point 2. Filling an
        // absent colour with zeros and multiplying would turn infinity times 0 into NaN, where the
        // walk skips the pair and adds nothing.
        if (c.infinite) amplitudes[*c.infinite] = {std::numeric_limits<double>::infinity(), 0.5};
        for (const ContractedOutputKind kind : {ContractedOutputKind::Totals, ContractedOutputKind::Resolved}) {
            SCOPED_TRACE(kind == ContractedOutputKind::Totals ? "totals" : "resolved");
            const std::size_t per_point = kind == ContractedOutputKind::Totals ? 1 : helicities;
            // A start of -0 exposes additions of nothing: -0 + (+0) is +0, so a block loop that
            // adds a zero sum where the walk adds no term changes the sign bit.
            std::vector<double> out((kStart + c.n) * per_point, c.first_value);
            if (std::isnan(c.first_value))
                for (std::size_t i = 0; i < out.size(); ++i) out[i] = random_amplitudes(1, 100 + i)[0].real();
            const std::vector<double> want =
                entry_walk(c.metric, c.projection, 3, amplitudes, c.n, kStart, kind, 0.75, out);
            ContractedReductionScratch scratch;
            const ContractedReductionTile tile{{helicities, 3, c.projection}, amplitudes, c.n, kStart, 0.75};
            // The start is shared between both ways of adding, since entry_walk worked on a copy
            // of out and left it unchanged.
            ASSERT_TRUE(reduce_contracted_color_tile(metric, tile, nullptr, scratch, {kind, out}).has_value());
            EXPECT_EQ(bits(out), bits(want));
        }
    }
}

TEST(ContractedColorKernels, EveryVariantTheHostRunsGivesTheBaselinesBits) {
    // The kernels work on blocks of this fixed number of points; tiles that are no multiple of it
    // are covered by the reduction tests above.
    constexpr std::size_t P = kContractedBlockPoints;
    constexpr std::size_t kColors = 3, kHelicities = 11;  // a group of eight and a rest
    std::vector<double> re, im;
    for (const Amplitude& a : random_amplitudes(kColors * kHelicities * P, 21)) {
        re.push_back(a.real());
        im.push_back(a.imag());
    }
    std::vector<ContractedMetricEntry> entries;
    // The same folded weights as in entry_walk: multiplier times the real part, and minus
    // multiplier times the imaginary part.
    for (const MetricEntry& e : kMetric)
        entries.push_back({e.multiplier * e.re, -e.multiplier * e.im, e.left, e.right});
    const std::vector<double> start = [] {
        std::vector<double> v;
        for (const Amplitude& a : random_amplitudes(kHelicities * P, 22)) v.push_back(a.real());
        return v;
    }();
    // The variant table below is filtered by what this host can execute, so a host without either
    // extension compares nothing beyond running the baseline.
    const BuiltinKernelIsa host = builtin_kernel_isa(host_cpu_feature_mask());
    const std::pair<BuiltinKernelIsa, const ContractedColorKernels*> variants[] = {
        {BuiltinKernelIsa::Avx2Fma, avx2_fma_contracted_color_kernels()},
        {BuiltinKernelIsa::Avx512, avx512_contracted_color_kernels()}};
    // Complex weights have to come first: the real pass clears b in the shared entries, and in the
    // reverse order the complex pass would run with no imaginary weights left.
    for (const bool real : {false, true}) {
        if (real)
            for (ContractedMetricEntry& e : entries) e.b = 0.0;
        // The 9 goes with the 9 * P values of the resolved output in run: more than eight
        // helicities, so the grouped path and its rest both take part.
        const ContractedBlockPass pass{entries.data(), entries.size(), kHelicities, re.data(), im.data(), 1, 9, real};
        // Copies the starting values on each call, so each variant accumulates onto the same
        // numbers and cannot see what another one wrote.
        const auto run = [&](const ContractedColorKernels& k) {
            std::vector<double> totals(start.begin(), start.begin() + P);
            std::vector<double> resolved(start.begin(), start.begin() + 9 * P);
            k.accumulate_block(pass, totals.data(), 0.5);
            k.accumulate_helicities(pass, resolved.data(), 0.5);
            return std::pair{bits(totals), bits(resolved)};
        };
        const auto want = run(*baseline_contracted_color_kernels());
        for (const auto& [isa, kernels] : variants) {
            // A null table is skipped, and so is an instruction set above the host's, whose code
            // could stop the process with an illegal instruction. The comparison relies on the
            // enumerators being ordered by capability.
            if (kernels == nullptr || isa > host) continue;
            SCOPED_TRACE(fmt::format("{}, {}", kernels->name, real ? "real weights" : "complex weights"));
            EXPECT_EQ(run(*kernels), want);
        }
    }
}

TEST(ContractedAmplitudeWorkspace, ATileNeverReadsWhatAnEarlierLargerTileLeft) {
    const RuntimeColorContraction metric = dense_metric(3, kMetric);
    ContractedAmplitudeWorkspace workspace;
    // A large first tile fills the buffer with NaN (8 destinations x 6 points).
    auto big = workspace.prepare_tile(8, 6);
    ASSERT_TRUE(big.has_value());
    for (Amplitude& a : *big) a = {std::nan(""), std::nan("")};

    // The next tile is handed exactly its own 5 x 3 values, all zero: the
    // buffer keeps its size, but nothing of the first tile shows through.
    auto small = workspace.prepare_tile(5, 3);
    ASSERT_TRUE(small.has_value());
    EXPECT_EQ(small->size(), 15u);
    // 8 x 6 = 48 values from the first tile, although the present tile uses 15 of them.
    EXPECT_EQ(workspace.capacity(), 48u);
    for (const Amplitude& a : *small) EXPECT_EQ(a, Amplitude{});
    const std::vector<Amplitude> values = random_amplitudes(15, 21);
    std::copy(values.begin(), values.end(), small->begin());
    // The same values from a plain vector, which has no earlier contents, give the reference for
    // the reused buffer.
    const Reduced fresh = reduce(metric, kProjection, 3, values, 3, ContractedOutputKind::Totals, 1.0);
    const Reduced reused = reduce(metric, kProjection, 3, workspace.tile(), 3, ContractedOutputKind::Totals, 1.0);
    ASSERT_TRUE(reused.status.has_value());
    EXPECT_EQ(reused.values, fresh.values);  // bit for bit, and finite
    for (const double v : reused.values) EXPECT_TRUE(std::isfinite(v));

    // A projection naming destination 6, which holds the first tile's NaN in
    // the buffer but was not written by this tile, is refused, not read.
    const Projection stale = {0, 2, 1, std::nullopt, 3, 6};
    // Destination 6 with 3 points begins at 18, beyond the tile's 15 values but inside the
    // buffer's 48. The limit therefore has to be the tile's own length and not the capacity.
    const Reduced refused = reduce(metric, stale, 3, workspace.tile(), 3, ContractedOutputKind::Totals, 1.0);
    ASSERT_FALSE(refused.status.has_value());
    EXPECT_EQ(refused.status.error().message, "on-the-fly contracted amplitude destination is absent");

    // A structurally zero destination the execution skipped reads zero.
    auto again = workspace.prepare_tile(5, 3);
    ASSERT_TRUE(again.has_value());
    // The previous tile had the same shape and was filled with random values, so the zeros show
    // that the buffer is cleared on each preparation and not just when its shape changes.
    for (const Amplitude& a : *again) EXPECT_EQ(a, Amplitude{});

    // The product is twice the largest 64-bit value, which would wrap to a plausible-looking size
    // if it were not checked.
    const auto overflow = workspace.prepare_tile(std::numeric_limits<std::uint64_t>::max(), 2);
    ASSERT_FALSE(overflow.has_value());
    EXPECT_EQ(overflow.error().message, "on-the-fly contracted amplitude shape exceeds usize");
}

// ---- Shapes of an evaluation -----------------------------------------------------------

struct ShapeCase {
    const char* name;
    // Filled in the order momentum count, points, tile size, output length, normalization, output
    // kind, helicities.
    ContractedEvaluationShape shape;
    bool walsh;
    std::string message;  // empty: accepted
};

TEST(ContractedShapes, RefuseEveryBrokenBatch) {
    const std::string invalid = "on-the-fly contracted input, output, tile, or normalization shape is invalid";
    using K = ContractedOutputKind;
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    // The valid rows have 80 momenta for 5 points, 16 for each, so 81 leaves a remainder. Resolved
    // output needs 5 x 3 = 15 values. -0.0 passes because it compares equal to zero, while -1e-300
    // is refused: there is no tolerance below zero. The overflow row multiplies 5 points by the
    // largest size and must report that before comparing the output's length.
    const ShapeCase cases[] = {
        {"totals", {80, 5, 2, 5, 1.0, K::Totals, 0}, false, ""},
        {"resolved", {80, 5, 2, 15, 1.0, K::Resolved, 3}, false, ""},
        {"negative zero", {80, 5, 2, 5, -0.0, K::Totals, 0}, false, ""},
        {"no points", {0, 0, 2, 0, 1.0, K::Totals, 0}, false, invalid},
        {"no tile", {80, 5, 0, 5, 1.0, K::Totals, 0}, false, invalid},
        {"momenta not whole points", {81, 5, 2, 5, 1.0, K::Totals, 0}, false, invalid},
        {"output too long", {80, 5, 2, 6, 1.0, K::Totals, 0}, false, invalid},
        {"resolved output of totals' length", {80, 5, 2, 5, 1.0, K::Resolved, 3}, false, invalid},
        {"NaN", {80, 5, 2, 5, nan, K::Totals, 0}, false, invalid},
        {"infinite", {80, 5, 2, 5, inf, K::Totals, 0}, false, invalid},
        {"tiny negative", {80, 5, 2, 5, -1e-300, K::Totals, 0}, false, invalid},
        {"resolved shape overflows",
         {80, 5, 2, 5, 1.0, K::Resolved, std::numeric_limits<std::size_t>::max()},
         false,
         "on-the-fly contracted resolved shape exceeds usize"},
        {"Walsh metric",
         {80, 5, 2, 5, 1.0, K::Totals, 0},
         true,
         "on-the-fly contracted execution requires a supported one-component metric"},
    };
    for (const ShapeCase& c : cases) {
        SCOPED_TRACE(c.name);
        // A new metric for each case, since the Walsh rows alter it.
        RuntimeColorContraction metric = dense_metric(3, kMetric);
        if (c.walsh) metric.transformed_kernels = WalshColorKernels{};
        const Status got = check_contracted_shapes(c.shape, metric);
        if (c.message.empty()) {
            EXPECT_TRUE(got.has_value()) << got.error().message;
        } else {
            ASSERT_FALSE(got.has_value());
            EXPECT_EQ(got.error().message, c.message);
        }
    }
}

TEST(ContractedShapes, OnlyOneComponentDenseOrFourierMetricsAreSupported) {
    EXPECT_TRUE(is_supported_contracted_metric(dense_metric(3, kMetric)));
    EXPECT_TRUE(is_supported_contracted_metric(symmetric_group_metric(1.0, 0.5)));
    RuntimeColorContraction two_components = dense_metric(3, kMetric);
    two_components.component_count = 2;
    EXPECT_FALSE(is_supported_contracted_metric(two_components));
    // Having Fourier kernels is not enough: without their plan the metric is unsupported, in line
    // with the reducer's refusal.
    RuntimeColorContraction no_plan = symmetric_group_metric(1.0, 0.5);
    std::get<SymmetricGroupColorKernels>(*no_plan.transformed_kernels).plan.reset();
    EXPECT_FALSE(is_supported_contracted_metric(no_plan));
}

// ---- A batch, tile by tile ----------------------------------------------------------------

// Point p's amplitudes (five destinations) are a function of p alone, and
// its one "momentum" scalar is p: any split into tiles gives every point the
// same values.
struct PointTable {
    std::vector<Amplitude> amplitudes = random_amplitudes(5 * 5, 31);  // point-major
    std::vector<std::pair<double, std::uint32_t>> calls;               // (first momentum, points)

    // The returned function holds a pointer to this table, so the table must outlive it and must
    // not be moved in the meantime.
    ContractedTileExecutor executor() {
        return [this](std::span<const double> momenta, std::uint32_t n, std::span<Amplitude> out) -> Status {
            // Recorded ahead of the shape check, so calls counts each time the driver came here,
            // including calls that end in an error.
            calls.emplace_back(momenta.front(), n);
            if (momenta.size() != n || out.size() != 5 * std::size_t{n}) return fail_internal("tile shape");
            for (std::uint32_t j = 0; j < n; ++j) {
                const auto p = static_cast<std::size_t>(momenta[j]);
                // Turns the point-major table into the destination-major tile. For the tile with
                // momenta {2, 3}, j = 1 and d = 4, value 3 * 5 + 4 = 19 of the table goes to out[4
                // * 2 + 1], index 9.
                for (std::size_t d = 0; d < 5; ++d) out[d * n + j] = amplitudes[p * 5 + d];
            }
            return {};
        };
    }
};

TEST(ContractedBatch, TilesOfTwoTwoAndOneFillEveryOutputAsOneTileWould) {
    const RuntimeColorContraction metric = dense_metric(3, kMetric);
    const std::vector<double> momenta = {0, 1, 2, 3, 4};
    for (const ContractedOutputKind kind : {ContractedOutputKind::Totals, ContractedOutputKind::Resolved}) {
        SCOPED_TRACE(kind == ContractedOutputKind::Totals ? "totals" : "resolved");
        const std::size_t length = kind == ContractedOutputKind::Totals ? 5 : 10;
        std::vector<std::vector<double>> results;
        // A tile size of 5 takes all points at once and is the reference for the split run.
        for (const std::size_t tile : {2u, 5u}) {
            PointTable table;
            ContractedColorBuffers buffers;
            std::vector<double> values(length, 7.0);  // zeroed by the driver
            const ContractedBatch batch{&metric, {2, 3, kProjection}, momenta, 5, tile, 0.5, kind, 2};
            ASSERT_TRUE(evaluate_contracted_batch(batch, table.executor(), buffers, nullptr, values).has_value());
            if (tile == 2) {
                // Five points in tiles of two leave a last tile of one. The first momenta 0, 2 and
                // 4 show that each tile is handed the slice belonging to its own points.
                const std::vector<std::pair<double, std::uint32_t>> want = {{0.0, 2}, {2.0, 2}, {4.0, 1}};
                EXPECT_EQ(table.calls, want);
            }
            results.push_back(values);
        }
        EXPECT_EQ(results[0], results[1]);  // bit for bit
        for (const double v : results[0]) EXPECT_NE(v, 7.0);
    }
}

TEST(ContractedBatch, RefusesAForeignHelicityShapeAndPassesExecutorErrorsOn) {
    const RuntimeColorContraction metric = dense_metric(3, kMetric);
    const std::vector<double> momenta = {0, 1, 2, 3, 4};
    PointTable table;
    ContractedColorBuffers buffers;
    std::vector<double> resolved(15, 0.0);
    // The batch asks for 3 helicities while its projection was prepared for 2. The output of 5 x 3
    // = 15 values agrees with the 3, so the length check has nothing to object to and the mismatch
    // with the projection must be found separately.
    const ContractedBatch foreign{&metric, {2, 3, kProjection}, momenta, 5, 2, 1.0, ContractedOutputKind::Resolved, 3};
    const Status refused = evaluate_contracted_batch(foreign, table.executor(), buffers, nullptr, resolved);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message,
              "on-the-fly contracted resolved helicity shape disagrees with its prepared family");
    // The refusal comes before the first tile, so no amplitudes were computed for it.
    EXPECT_TRUE(table.calls.empty());

    std::vector<double> totals(5, 0.0);
    // The last field, the resolved helicity count, may be 0 here because a totals batch has no use
    // for it.
    const ContractedBatch batch{&metric, {2, 3, kProjection}, momenta, 5, 2, 1.0, ContractedOutputKind::Totals, 0};
    const ContractedTileExecutor failing = [](std::span<const double>, std::uint32_t, std::span<Amplitude>) -> Status {
        return fail_integrity("tile failed");
    };
    const Status failed = evaluate_contracted_batch(batch, failing, buffers, nullptr, totals);
    ASSERT_FALSE(failed.has_value());
    // The executor's error reaches the caller with its text unchanged.
    EXPECT_EQ(failed.error().message, "tile failed");
}

// A profiled driver hears of each tile around it: `begin` before the tile
// runs, `end` with its point count once its values are in the output (the
// totals of its points already written, those of later points still zero);
// an error of `end` stops the batch before the next tile runs.
TEST(ContractedBatch, TheObserverHearsEachTileAfterItsReduction) {
    const RuntimeColorContraction metric = dense_metric(3, kMetric);
    const std::vector<double> momenta = {0, 1, 2, 3, 4};
    const ContractedBatch batch{&metric, {2, 3, kProjection}, momenta, 5, 2, 1.0, ContractedOutputKind::Totals, 0};
    for (const bool failing : {false, true}) {
        SCOPED_TRACE(failing ? "end fails" : "end succeeds");
        PointTable table;
        ContractedColorBuffers buffers;
        std::vector<double> totals(5, 0.0);
        std::vector<std::string> heard;
        // Points finished before the current tile; it moves on in the observer's end, after the
        // outputs have been checked.
        std::size_t done = 0;
        ContractedTileObserver observer;
        observer.begin = [&] { heard.push_back(fmt::format("begin after {} calls", table.calls.size())); };
        observer.end = [&](std::uint32_t n) -> Status {
            heard.push_back(fmt::format("end {} after {} calls", n, table.calls.size()));
            // After the first tile totals 0 and 1 are set and 2 to 4 are still zero; after the
            // third all five are set. This relies on the driver clearing the output before the
            // first tile, and on no random total being exactly zero.
            for (std::size_t p = 0; p < totals.size(); ++p) EXPECT_EQ(totals[p] != 0.0, p < done + n) << p;
            done += n;
            if (failing) return fail_integrity("observer failed");
            return {};
        };
        const Status ran = evaluate_contracted_batch(batch, table.executor(), buffers, nullptr, totals, &observer);
        if (failing) {
            ASSERT_FALSE(ran.has_value());
            EXPECT_EQ(ran.error().message, "observer failed");
            // The list ends with the failing call: there is no second begin, and the executor ran
            // once.
            EXPECT_EQ(heard, (std::vector<std::string>{"begin after 0 calls", "end 2 after 1 calls"}));
        } else {
            ASSERT_TRUE(ran.has_value()) << ran.error().message;
            EXPECT_EQ(heard,
                      (std::vector<std::string>{"begin after 0 calls", "end 2 after 1 calls", "begin after 1 calls",
                                                "end 2 after 2 calls", "begin after 2 calls", "end 1 after 3 calls"}));
        }
    }
}

}  // namespace
}  // namespace corvesta::on_the_fly_contracted_color
