/*
 * Checks the decoding of binary color-contraction payloads and the contraction of amplitudes with
 * the decoded result. Fixtures are looked up by group and label and carry both the payload bytes
 * and the numbers to expect, while one payload is built by hand so that the layout is pinned
 * independently of the fixtures. The typical path is to decode, create a workspace for a number of
 * lanes, contract amplitude planes or transformed values, and compare with a plain sum or
 * reference loop written here. The low-level Young-block contractions add to the workspace's
 * running sums, so the tests clear those sums before a run. Error texts are compared in full,
 * which makes their wording part of the tested behaviour.
 */
#include "core/recurrence/color/color_contraction.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <set>
#include <tuple>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>

#include "core/recurrence/color/detail/fallible_vector.hpp"
#include "tests/core/recurrence/color/color_fixtures.hpp"
#include "tests/support/outcome_golden.hpp"
#include "tests/support/refusal_table.hpp"

namespace corvesta {
namespace {

using test::ColorFixture;
using test::color_fixture;
using test::color_fixture_group;

// Codec errors carry this text in front of their own message. The symmetric-group workspace errors
// of kind Artifact carry it too, while the InvalidArgument, Integrity and Internal ones tested
// here do not.
constexpr std::string_view kPrefix = "recurrence color-contraction codec: ";

// Uses EXPECT because a gtest ASSERT cannot be used in a function that returns a value. On a
// failed decode the caller therefore goes on with a default contraction, and the first failure
// reported, which names the fixture, is the one to read.
RuntimeColorContraction decode_ok(const ColorFixture& fixture) {
    auto decoded = decode_color_contraction_payload(fixture.bytes());
    EXPECT_TRUE(decoded) << fixture.label() << ": " << (decoded ? "" : decoded.error().message);
    return decoded ? std::move(*decoded) : RuntimeColorContraction{};
}

// Two separate planes for the real and imaginary parts. The amplitude of destination d in lane l
// sits at d * pitch + l, so pitch must be at least lanes.
struct Tile {
    std::size_t lanes = 0;
    std::size_t pitch = 0;
    std::vector<double> re, im;
};

Tile random_tile(std::size_t destinations, std::size_t lanes, std::mt19937_64& rng) {
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    Tile t;
    t.lanes = lanes;
    // The padding is filled with random numbers as well, so code that steps by lanes instead of
    // pitch reads wrong values and does not merely see zeros. With 5 lanes the pitch is 8, and
    // destination 2, lane 1 is element 17.
    t.pitch = lanes + 3;  // planes with padding between them
    t.re.resize(destinations * t.pitch);
    t.im.resize(destinations * t.pitch);
    for (double& v : t.re) v = u(rng);
    for (double& v : t.im) v = u(rng);
    return t;
}

// sum_ij conj(A_i) M_ij A_j of one lane, and the scale of its rounding errors.
// sum_ij conj(A_i) M_ij A_j of one lane, and the scale of its rounding errors.
std::pair<double, double> naive_colour_sum(const ColorFixture& c, const Tile& t, std::size_t lane) {
    // Only the real part of conj(A_i) A_j is summed. For a real symmetric matrix the imaginary
    // parts of (i, j) and (j, i) cancel, so nothing is lost.
    const std::size_t d = c.destination_count();
    const std::vector<double>& matrix = c.destination_matrix();
    double sum = 0, scale = 0;
    for (std::size_t i = 0; i < d; ++i)
        for (std::size_t j = 0; j < d; ++j) {
            const double m = matrix[i * d + j];
            const double ar = t.re[i * t.pitch + lane], ai = t.im[i * t.pitch + lane];
            const double br = t.re[j * t.pitch + lane], bi = t.im[j * t.pitch + lane];
            sum += m * (ar * br + ai * bi);
            // Adds the magnitudes of the terms without their signs. When the terms cancel, the sum
            // can be far smaller than the rounding errors made on the way, so a tolerance relative
            // to the sum itself would be too strict.
            scale += std::fabs(m) * std::hypot(ar, ai) * std::hypot(br, bi);
        }
    return {sum, scale};
}

// Runs one tile through a fresh workspace. The capacity is separate from the tile's lane count so
// that a partly filled workspace can be tested.
std::vector<double> contract(const RuntimeColorContraction& contraction, const Tile& t, std::size_t capacity) {
    auto workspace = ColorContractionTileWorkspace::create(contraction, capacity);
    EXPECT_TRUE(workspace) << (workspace ? "" : workspace.error().message);
    // No expected value is near -99, so the filler exposes both a lane that was never written and
    // a contraction that adds to the output instead of overwriting it.
    std::vector<double> values(t.lanes, -99.0);
    const ColorAmplitudePlanes planes{t.re, t.im, t.pitch};
    const Status status = contract_color_tile(contraction, planes, t.lanes, *workspace, values);
    EXPECT_TRUE(status) << (status ? "" : status.error().message);
    return values;
}

TEST(ColorContraction, TextbookMatricesContractLikeTheNaiveSum) {
    // The fixed seed gives the same engine sequence on each run, so a failure can be repeated.
    std::mt19937_64 rng(5);
    for (const ColorFixture* named : color_fixture_group("textbook")) {
        SCOPED_TRACE(named->label());
        const RuntimeColorContraction contraction = decode_ok(*named);
        EXPECT_EQ(std::to_underlying(contraction.storage), named->number("storage"));
        EXPECT_EQ(contraction.group_count, named->number("group_count"));
        EXPECT_EQ(contraction.destination_count, named->destination_count());
        EXPECT_TRUE(contraction.includes_color_factor);
        // Kind 0 in the fixture means that there is no factorization, and the decoder shows this
        // as an empty optional.
        EXPECT_EQ(contraction.factorization.has_value(), named->number("factorization_kind") != 0);
        // One lane and several lanes are both covered, because a contraction may take a different
        // path for a single lane.
        for (const std::size_t lanes : {1u, 5u}) {
            SCOPED_TRACE(lanes);
            const Tile tile = random_tile(named->destination_count(), lanes, rng);
            // Two lanes more than the tile uses, so offsets must come from the lane count of the
            // call or be kept consistent with the larger capacity.
            const std::vector<double> values = contract(contraction, tile, lanes + 2);
            for (std::size_t l = 0; l < lanes; ++l) {
                const auto [expected, scale] = naive_colour_sum(*named, tile, l);
                // The tolerance follows the size of the summed terms, not the result, so lanes
                // with strong cancellation are judged fairly.
                EXPECT_NEAR(values[l], expected, 1e-13 * scale) << "lane " << l;
            }
        }
    }
}

TEST(ColorContraction, QqbarGgHasTheTextbookValue) {
    // |A1|^2 = 1, A2 = 0: the colour sum is M_11 = 16/3; A1 = A2 = 1: 2(16/3 - 2/3) = 28/3.
    const ColorFixture& c = color_fixture("textbook", "qqbar gg expanded");
    const RuntimeColorContraction contraction = decode_ok(c);
    // The pitch equals the lane count here, so the planes have no padding and destination d, lane
    // l is element d * 2 + l.
    Tile tile;
    tile.lanes = 2;
    tile.pitch = 2;
    tile.re.assign(c.destination_count() * 2, 0.0);
    tile.im.assign(c.destination_count() * 2, 0.0);
    // Two maps lead from a matrix position to an amplitude: ordered_groups gives the group at the
    // position, and destinations gives the plane row of that group. Using the position directly as
    // a row would only work if both maps were the identity.
    const std::vector<std::uint32_t> destinations = c.u32s("destinations"), ordered = c.u32s("ordered_groups");
    const std::uint32_t d0 = destinations[ordered[0]];
    const std::uint32_t d1 = destinations[ordered[1]];
    tile.re[d0 * 2 + 0] = 1.0;
    tile.re[d0 * 2 + 1] = 1.0;
    tile.im[d1 * 2 + 1] = 1.0;  // A2 = i: conj(A1) A2 is imaginary, no interference
    const auto values = contract(contraction, tile, 2);
    EXPECT_DOUBLE_EQ(values[0], 16.0 / 3.0);
    // Lane 1 has two amplitudes of magnitude 1 whose product is purely imaginary, so only the two
    // diagonal elements contribute: 16/3 + 16/3 = 32/3.
    EXPECT_DOUBLE_EQ(values[1], 32.0 / 3.0);
}

TEST(ColorContraction, RepeatedEntriesIterateComponentMajor) {
    // The local matrix ((1, 3), (3, 0)) over three components, its (1, 1) entry left out.
    const ColorFixture& c = color_fixture("sample", "repeated without its last entry");
    const RuntimeColorContraction contraction = decode_ok(c);
    const std::vector<std::uint32_t> ordered = c.u32s("ordered_groups"), destinations = c.u32s("destinations");
    // Two stored entries repeated over three components give six logical entries. The logical
    // index is component * 2 + entry, so index 4 = 2 * 2 + 0 and index 5 = 2 * 2 + 1. The ordered
    // groups run the other way, as local group * 3 + component.
    ASSERT_EQ(contraction.logical_entry_count, 6u);
    auto iter = ColorContractionEntryIter::create(contraction).value();
    std::vector<ColorContractionLogicalEntry> items;
    while (auto item = iter.next()) items.push_back(*item);
    ASSERT_EQ(items.size(), 6u);
    // Logical index 4 is component 2 of entry 0: local group 0 in component 2.
    const std::uint32_t group = ordered[0 * 3 + 2];
    EXPECT_EQ(items[4].left_group_id, group);
    EXPECT_EQ(items[4].right_group_id, group);
    EXPECT_EQ(items[4].left_destination_id, destinations[group]);
    // Index 5 is the local entry (0, 1) in component 2, so its right group is local group 1 in
    // that component, which is ordered[5].
    EXPECT_EQ(items[5].right_group_id, ordered[1 * 3 + 2]);
    // The one stored entry stands for both (0, 1) and (1, 0), hence the factor 2.
    EXPECT_EQ(items[5].symmetry_factor, 2.0);
    // The loop above already received the empty result once. Asking again must give an empty
    // result again and not start over.
    EXPECT_FALSE(iter.next());

    const ColorFixture& expanded = color_fixture("sample", "expanded two by two");
    const RuntimeColorContraction expanded_contraction = decode_ok(expanded);
    const std::vector<std::uint32_t> expanded_destinations = expanded.u32s("destinations");
    auto expanded_iter = ColorContractionEntryIter::create(expanded_contraction).value();
    std::size_t count = 0;
    while (auto item = expanded_iter.next()) {
        // In expanded storage the group ids of an entry index the destination map directly, with
        // no component step in between.
        EXPECT_EQ(item->left_destination_id, expanded_destinations[item->left_group_id]);
        ++count;
    }
    EXPECT_EQ(count, expanded.number("entry_count"));

    // Convolution storage keeps kernels instead of a list of matrix entries, so both vectors are
    // empty after a successful decode.
    const RuntimeColorContraction conv_contraction = decode_ok(color_fixture("sample", "three lines"));
    EXPECT_TRUE(conv_contraction.entries.empty());
    EXPECT_TRUE(conv_contraction.exact_factors.empty());
    // The iterator is refused with an error. An iteration that simply ended at once could be
    // mistaken for a color matrix of zeros.
    const auto refused = ColorContractionEntryIter::create(conv_contraction);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message,
              "convolution-kernel storage is not a dense logical color matrix; use its runtime reducer");
}

TEST(ColorContraction, WalshKernelsOfConstantBlocks) {
    // Two cosets over two components, every matrix element 3/4.
    const struct {
        // For a constant block m of size n = 2^rank the Walsh transform at k = 0 is n * m, and the
        // contraction divides by n. Rank 2 puts the division into the amplitudes: 3 * 0.5^2 =
        // 0.75. Rank 3 puts it into the coefficient: 8 * 0.75 / 8 = 0.75 with scale 1, since
        // 2^(-3/2) has no exact double. The pair (0, 1) is doubled to cover (1, 0) as well.
        std::uint32_t rank;
        double diagonal, off_diagonal, scale;
    } rows[] = {{2, 4 * 0.75, 8 * 0.75, 0.5}, {3, 0.75, 2 * 0.75, 1.0}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.rank);
        const ColorFixture& c = color_fixture("sample", "constant Walsh blocks of rank " + std::to_string(row.rank));
        const std::vector<std::uint32_t> coset_indices = c.u32s("coset_indices");
        const RuntimeColorContraction contraction = decode_ok(c);
        const WalshColorKernels* kernels = contraction.walsh_kernels();
        ASSERT_NE(kernels, nullptr);
        EXPECT_EQ(kernels->amplitude_scale, row.scale);
        // A constant block transforms to zero at each k other than 0, and zero coefficients are
        // not stored. Keeping them would give 3 * 4 = 12 coefficients for rank 2.
        ASSERT_EQ(kernels->coefficients.size(), 3u);  // pairs (0,0), (0,1), (1,1), each at k = 0
        const double expected[] = {row.diagonal, row.off_diagonal, row.diagonal};
        for (std::size_t i = 0; i < 3; ++i) {
            // Exact comparison is right here because 3/4 and the powers of two involved have exact
            // doubles.
            EXPECT_EQ(kernels->coefficients[i].value.re, expected[i]);
            EXPECT_EQ(kernels->coefficients[i].value.im, 0.0);
        }
        EXPECT_EQ(kernels->coefficients[1].left_local_group, coset_indices[0]);
        // The coset index list holds 2^rank indices per coset, one coset after the other, so the
        // second coset starts at index 4 for rank 2 and at index 8 for rank 3.
        EXPECT_EQ(kernels->coefficients[1].right_local_group, coset_indices[std::size_t{1} << row.rank]);
    }
}

// The coset check's verdict equals the naive O(K^2 n^2) definition (computed
// by the generator on Walsh payloads with a few perturbed matrix elements).
TEST(ColorContraction, CosetCheckAgreesWithTheNaiveDefinition) {
    int accepted = 0, refused = 0;
    for (const ColorFixture* trial : color_fixture_group("coset-trial")) {
        const bool consistent = trial->flag("consistent");
        const auto decoded = decode_color_contraction_payload(trial->bytes());
        EXPECT_EQ(decoded.has_value(), consistent) << "trial " << trial->label();
        if (!decoded) {
            // The text is checked as well, so a perturbed payload that is refused for some other
            // reason does not count as agreement.
            EXPECT_EQ(decoded.error().message,
                      std::string(kPrefix) + "factorization cosets are inconsistent with the canonical color matrix");
        }
        (consistent ? accepted : refused)++;
    }
    // The loop would also pass on an empty group or on one where the verdicts are all alike. These
    // two bounds make sure that both verdicts are exercised often enough to mean something.
    EXPECT_GT(accepted, 20);
    EXPECT_GT(refused, 20);
}

// A few-MB Walsh payload over one coset of 2^16 groups: the naive check
// would compare 2^32 matrix elements; the decode must stay quick.
TEST(ColorContraction, LargeWalshCosetDecodesQuickly) {
    const std::vector<std::uint8_t>& bytes = color_fixture("large", "Walsh coset of 2^16 groups").bytes();
    // Guards the premise of the test: a fixture that had shrunk would decode quickly with a
    // quadratic check too.
    EXPECT_GT(bytes.size(), 2'000'000u);
    const auto decoded = decode_color_contraction_payload(bytes);
    ASSERT_TRUE(decoded) << decoded.error().message;
    const WalshColorKernels* kernels = decoded->walsh_kernels();
    ASSERT_NE(kernels, nullptr);
    // Zero coefficients are dropped, so the full count of 65536 also shows that none was lost on
    // the way.
    EXPECT_EQ(kernels->coefficients.size(), std::size_t{1} << 16);  // v-hat[k] = 1 +- 1/2, never zero
}

// IDs crafted so that every key (high << 32 | low) of a duplicate check falls
// into one bucket of a hash set reserved for them: a hash-based check would
// take quadratic time on these payloads (a minute for these 7 MB).  The
// generator aims at the bucket count of this standard library.
TEST(ColorContraction, CraftedCollidingIdsDecodeQuickly) {
    // Serves only to learn how many buckets this standard library picks for a reservation of
    // 100000. The fixture records the count its ids were built for.
    std::unordered_set<std::uint64_t> probe;
    probe.reserve(100000);
    for (const ColorFixture* row : color_fixture_group("colliding")) {
        SCOPED_TRACE(row->label());
        // If the counts differ, the ids no longer share a bucket, and the decode below would say
        // nothing about the colliding case.
        EXPECT_EQ(row->number("buckets"), probe.bucket_count());
        const auto decoded = decode_color_contraction_payload(row->bytes());
        ASSERT_TRUE(decoded) << decoded.error().message;
    }
}

TEST(ColorContraction, LowRankFactorsOfYoungBlocks) {
    // Only the dimension and the block offset are set. A d by d block is stored row by row from
    // its offset, so irreps of dimension 1 at offsets 0, 1 and 2 pack three numbers.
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
    // The largest diagonal element is 16 at index 3. Dividing its column (4, 8, 12, 16) by
    // sqrt(16) = 4 gives (1, 2, 3, 4), and subtracting the product of that vector with itself
    // leaves zero, so the rank is 1 and the values are exact.
    const auto factors = factor_young_block(four, block);
    ASSERT_EQ(factors.size(), 1u);
    ASSERT_TRUE(factors[0]);
    EXPECT_EQ(factors[0]->rank, 1u);
    EXPECT_EQ(factors[0]->values, (std::vector<double>{1, 2, 3, 4}));

    // 1x1 blocks: only an exact zero gets a (rank 0) factor.
    const std::vector<YoungIrrep> singles{irrep(1, 0), irrep(1, 1), irrep(1, 2)};
    // An empty optional and a factor of rank 0 mean different things: the first leaves the block
    // to the dense path, the second says that the block contributes nothing.
    const auto single = factor_young_block(singles, std::vector<double>{0.0, 2.5, -1.0});
    ASSERT_TRUE(single[0]);
    EXPECT_EQ(single[0]->rank, 0u);
    EXPECT_FALSE(single[1]);
    EXPECT_FALSE(single[2]);

    // A negative diagonal maximum, and an indefinite block.
    const std::vector<YoungIrrep> two{irrep(2, 0)};
    // The product v v^T has no negative diagonal element, so a block whose largest diagonal
    // element is -1 cannot be written as a sum of such products.
    EXPECT_FALSE(factor_young_block(two, std::vector<double>{-1, 0, 0, -2})[0]);
    // The eigenvalues are 4 and -2. Taking out the pivot 1 with its column (1, 3) leaves 1 - 9 =
    // -8 on the diagonal, so the block is refused although its own diagonal is positive.
    EXPECT_FALSE(factor_young_block(two, std::vector<double>{1, 3, 3, 1})[0]);

    // The vector (1, 2) multiplies out to exactly (1, 2, 2, 4).
    EXPECT_TRUE(check_low_rank_factor(std::vector<double>{1, 2, 2, 4}, 2, 1, std::vector<double>{1, 2}, 1e-15));
    // The last element is 4.5 where the factor gives 4, which is far beyond the tolerance.
    EXPECT_FALSE(check_low_rank_factor(std::vector<double>{1, 2, 2, 4.5}, 2, 1, std::vector<double>{1, 2}, 1e-15));
    // Rank 2 in dimension 2 needs four values and only two are given, so the shape alone is enough
    // for a refusal.
    EXPECT_FALSE(check_low_rank_factor(std::vector<double>{1, 2, 2, 4}, 2, 2, std::vector<double>{1, 2}, 1e-15));
}

// The Young-block contraction with and without low-rank factors: blocks
// v v^T in the two 3-dimensional irreps of S_4 get rank-one factors.
TEST(ColorContraction, YoungBlockPathsAgree) {
    std::mt19937_64 rng(17);
    const RuntimeColorContraction contraction = decode_ok(color_fixture("sample", "four lines"));
    ASSERT_NE(contraction.symmetric_group_kernels(), nullptr);
    // A copy, because the contraction is const and its Young block is overwritten below with
    // values of known rank.
    SymmetricGroupColorKernels kernels = *contraction.symmetric_group_kernels();
    ASSERT_EQ(kernels.young_blocks.size(), 1u);
    const auto& irreps = kernels.plan->top_level().irreps;  // [4], [3,1], [2,2], [2,1,1], [1,1,1,1]
    std::vector<double>& values = kernels.young_blocks[0].values;
    // Clearing everything first leaves irreps 2 and 4 as zero blocks.
    std::fill(values.begin(), values.end(), 0.0);
    values[0] = 2.0;
    const double v[3] = {1.0, -2.0, 0.5};
    // Irrep 3 gets three times the same product. It is still of rank one, since 3 v v^T is the
    // product of sqrt(3) v with itself.
    for (const std::size_t irrep : {1u, 3u})
        for (std::size_t i = 0; i < 3; ++i)
            for (std::size_t j = 0; j < 3; ++j)
                values[irreps[irrep].block_offset + i * 3 + j] = v[i] * v[j] * (irrep == 1 ? 1.0 : 3.0);
    const auto factors = factor_young_block(irreps, values);
    // These must be present before the ranks are read through the optionals below.
    ASSERT_TRUE(factors[1] && factors[3]);
    EXPECT_EQ(factors[1]->rank, 1u);
    EXPECT_FALSE(factors[0]);  // a positive 1x1 block does not pay off
    ASSERT_TRUE(factors[2]);
    EXPECT_EQ(factors[2]->rank, 0u);  // a zero block
    // The outer list runs over the Young blocks, of which there is one here, and the inner list
    // over the irreps of that block.
    kernels.diagonal_factors = std::make_shared<const DiagonalFactorLists>(DiagonalFactorLists{factors});

    const std::size_t lanes = 2;
    auto workspace = SymmetricGroupColorWorkspace::create(kernels, lanes).value();
    std::uniform_real_distribution<double> u(-1, 1);
    for (ComplexF64& x : workspace.gathered()) x = {u(rng), u(rng)};
    // The number of complex values in one channel: one per group element and lane, with the lanes
    // of an element next to each other.
    const std::size_t stride = kernels.order * lanes;
    // The Young-block contractions read the transformed values and not the gathered ones, so the
    // transform has to run first.
    ASSERT_TRUE(kernels.plan->transform(lanes, workspace.gathered().subspan(0, stride),
                                        workspace.transformed().subspan(0, stride), workspace.fft_workspace()));
    // Two lanes: every diagonal block takes the dense path.
    std::fill(workspace.reduced().begin(), workspace.reduced().end(), 0.0);
    contract_young_blocks(kernels, workspace, lanes, stride);
    const std::vector<double> dense(workspace.reduced().begin(), workspace.reduced().end());
    // The contraction adds to the reduced values. Without this reset the second run would return
    // the sum of both runs.
    std::fill(workspace.reduced().begin(), workspace.reduced().end(), 0.0);
    contract_young_blocks_factorized(kernels, workspace, lanes, stride, *kernels.diagonal_factors);
    // Exact equality is expected because with two lanes both functions do the same dense
    // arithmetic in the same order.
    EXPECT_EQ(std::vector<double>(workspace.reduced().begin(), workspace.reduced().end()), dense);

    // One lane: the low-rank path agrees with the dense paths to rounding.
    auto single = SymmetricGroupColorWorkspace::create(kernels, 1).value();
    // Picks lane 0 out of the two-lane layout, where element q of lane 0 sits at q * 2.
    for (std::size_t q = 0; q < kernels.order; ++q) single.gathered()[q] = workspace.gathered()[q * lanes];
    ASSERT_TRUE(kernels.plan->transform(1, single.gathered().subspan(0, kernels.order),
                                        single.transformed().subspan(0, kernels.order), single.fft_workspace()));
    single.reduced()[0] = 0.0;
    contract_young_blocks(kernels, single, 1, kernels.order);
    const double dense_single = single.reduced()[0];
    single.reduced()[0] = 0.0;
    contract_young_blocks_factorized(kernels, single, 1, kernels.order, *kernels.diagonal_factors);
    // A low-rank sum rounds differently from the dense one, so this is a relative bound and not an
    // equality.
    EXPECT_NEAR(single.reduced()[0], dense_single, 1e-12 * std::fabs(dense_single));
    // Links the one-lane run to lane 0 of the two-lane run. The transform was repeated with
    // another lane count, so this also covers differences that arise there.
    EXPECT_NEAR(dense_single, dense[0], 1e-12 * std::fabs(dense_single));

    // d = 1: one lane and two add x * B * |X|^2 and skip a zero coefficient.
    const ComplexF64 x1[2] = {{3, 4}, {1, 0}};
    const double b1[1] = {2.0};
    double one_lane[1] = {1.0};
    apply_dense_color_block(x1, 1, b1, 1, 1, 0, 0.5, 1, one_lane);
    // The amplitude 3 + 4i has squared magnitude 25, so 0.5 * 2 * 25 = 25 is added to the 1
    // already present.
    EXPECT_EQ(one_lane[0], 1.0 + 0.5 * 2.0 * 25.0);
    double two_lanes[2] = {1.0, 1.0};
    apply_dense_color_block(x1, 2, b1, 1, 1, 0, 0.5, 2, two_lanes);
    EXPECT_EQ(two_lanes[0], 26.0);
    // The second lane holds the amplitude 1, so it gains 0.5 * 2 * 1 = 1. The starting value of 1
    // in both lanes shows that the block is added and not assigned.
    EXPECT_EQ(two_lanes[1], 2.0);
    const double zero_block[1] = {0.0};
    // Negative zero tells skipping apart from adding nothing: -0.0 + 0.0 is +0.0, so the sign bit
    // survives only if the zero coefficient is never added.
    double untouched[2] = {-0.0, -0.0};
    apply_dense_color_block(x1, 2, zero_block, 1, 1, 0, 0.5, 2, untouched);
    EXPECT_TRUE(std::signbit(untouched[0]));
}

// The accumulation order of the Young-block contraction, written out plainly
// from its definition (no tiling machinery): results must agree bit for bit,
// and every lane's sums are the same whatever the lane count, low-rank
// factors or not, so a point alone gives the bits it gives inside a tile.
std::vector<double> reference_young_contraction(const SymmetricGroupColorKernels& kernels,
                                                std::span<const ComplexF64> transformed, std::size_t lanes) {
    const auto& irreps = kernels.plan->top_level().irreps;
    // Distance between the values of two channels in the transformed data.
    const std::size_t stride = kernels.order * lanes;
    std::vector<double> reduced(lanes, 0.0);
    for (std::size_t bi = 0; bi < kernels.young_blocks.size(); ++bi) {
        const YoungColorBlock& block = kernels.young_blocks[bi];
        for (std::size_t irrep = 0; irrep < irreps.size(); ++irrep) {
            const std::size_t d = irreps[irrep].dimension;
            const std::size_t o = irreps[irrep].block_offset;
            // Written as a product with the reciprocal because the results are compared bit for
            // bit. Dividing d by the order rounds once instead of twice and can differ in the last
            // bit.
            const double x =
                (static_cast<double>(d) * (1.0 / static_cast<double>(kernels.order))) * block.symmetry_factor;
            // The lane is the fastest index, then the column k, then the row i inside the irrep's
            // block, then the channel. With d = 4, row 2 and column 3 are element 11 after the
            // irrep's offset.
            const auto value = [&](std::uint32_t channel, std::size_t i, std::size_t k, std::size_t l) {
                return transformed[channel * stride + (o + i * d + k) * lanes + l];
            };
            const auto b = [&](std::size_t i, std::size_t j) { return block.values[o + i * d + j]; };
            // A block between two different channels need not be symmetric, so it is summed over
            // the full range of i and j, and zero weights are not skipped.
            if (block.left_channel != block.right_channel) {
                for (std::size_t i = 0; i < d; ++i)
                    for (std::size_t j = 0; j < d; ++j) {
                        // The coefficient is multiplied in last, which keeps the grouping and
                        // therefore the roundings fixed.
                        const double w = (static_cast<double>(d) * (1.0 / static_cast<double>(kernels.order))) *
                                         block.symmetry_factor * b(i, j);
                        for (std::size_t k = 0; k < d; ++k)
                            for (std::size_t l = 0; l < lanes; ++l) {
                                const ComplexF64 xa = value(block.left_channel, i, k, l);
                                const ComplexF64 xb = value(block.right_channel, j, k, l);
                                // Three roundings in a fixed order: the imaginary product, the
                                // fused sum with the real product, and the fused addition to the
                                // lane. The sum of a lane depends only on the order of i, j and k,
                                // so the number of lanes does not affect it.
                                reduced[l] = std::fma(w, std::fma(xa.re, xb.re, xa.im * xb.im), reduced[l]);
                            }
                    }
                continue;
            }
            // Within one channel the real part of conj(xi) xj is the same for (i, j) and (j, i),
            // so only the upper triangle is visited. For d = 4 that is 10 pairs instead of 16.
            for (std::size_t i = 0; i < d; ++i)
                for (std::size_t j = i; j < d; ++j) {
                    // The two mirrored elements are added before the scaling by x. Scaling them
                    // one by one would round differently.
                    const double c = (i == j ? b(i, i) : b(i, j) + b(j, i)) * x;
                    // Skipping is visible and not just faster: zero times an infinite value would
                    // put NaN into the lane.
                    if (c == 0.0) continue;
                    for (std::size_t k = 0; k < d; ++k)
                        for (std::size_t l = 0; l < lanes; ++l) {
                            const ComplexF64 xi = value(block.left_channel, i, k, l);
                            const ComplexF64 xj = value(block.left_channel, j, k, l);
                            // The imaginary product is rounded on its own and the real product is
                            // fused onto it, for the diagonal case as well as for the mixed one.
                            const double g =
                                i == j ? std::fma(xi.re, xi.re, xi.im * xi.im) : std::fma(xi.re, xj.re, xj.im * xi.im);
                            reduced[l] = std::fma(c, g, reduced[l]);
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
    // Built by hand instead of decoded, so the numbers below must agree with each other: S_5 has
    // 5! = 120 elements, and two channels of 120 make 240 local groups.
    kernels.plan = std::make_shared<const SymmetricGroupFftPlan>(SymmetricGroupFftPlan::create(5).value());
    kernels.order = 120;
    kernels.channel_count = 2;
    kernels.local_group_count = 240;
    kernels.degree = 5;
    // The squares 1 + 16 + 25 + 36 + 25 + 16 + 1 add up to 120, which is why a block of
    // kernels.order values holds the matrices of all irreps.
    const auto& irreps = kernels.plan->top_level().irreps;  // dimensions 1, 4, 5, 6, 5, 4, 1
    // The mixed pair appears once, as (0, 1), and gets the symmetry factor 2 to stand for (1, 0)
    // too.
    for (const auto& [a, b] : {std::pair<std::uint32_t, std::uint32_t>{0, 0}, {0, 1}, {1, 1}}) {
        YoungColorBlock block{std::vector<double>(kernels.order), a == b ? 1.0 : 2.0, a, b};
        for (double& v : block.values) v = u(rng);
        block.values[irreps[1].block_offset + 1] = 0.0;  // a zero coefficient is skipped in every lane
        // Offsets 1 and 4 are the elements (0, 1) and (1, 0) of the 4 by 4 block. Both have to be
        // zero, because the diagonal path tests their sum.
        block.values[irreps[1].block_offset + 4] = 0.0;
        kernels.young_blocks.push_back(std::move(block));
    }
    // One list for each of the three Young blocks. Only the last one, for channel 1 with itself,
    // gets room for its irreps, and the other two stay empty.
    DiagonalFactorLists factors(3);
    factors[2].resize(irreps.size());
    // Two vectors of length 6 for the irrep of dimension 6. Their random values do not reproduce
    // the block, so a contraction that took its sums from them would miss the reference by far
    // more than rounding.
    IrrepLowRankFactor low_rank{std::vector<double>(2 * irreps[3].dimension), 2};
    for (double& v : low_rank.values) v = u(rng);
    factors[2][3] = low_rank;
    kernels.diagonal_factors = std::make_shared<const DiagonalFactorLists>(std::move(factors));

    for (const std::size_t lanes : {1u, 3u}) {
        SCOPED_TRACE(lanes);
        auto workspace = SymmetricGroupColorWorkspace::create(kernels, lanes).value();
        const std::size_t stride = kernels.order * lanes;
        // Fills both channels with random values directly, without a transform, because only the
        // contraction is under test.
        for (std::size_t q = 0; q < 2 * stride; ++q) workspace.transformed()[q] = {u(rng), u(rng)};
        const std::vector<double> expected = reference_young_contraction(kernels, workspace.transformed(), lanes);
        std::fill(workspace.reduced().begin(), workspace.reduced().end(), 0.0);
        contract_young_blocks_factorized(kernels, workspace, lanes, stride, *kernels.diagonal_factors);
        // Vector equality compares the doubles exactly, which is the point of the test. A
        // tolerance here would hide a changed order of operations.
        EXPECT_EQ(std::vector<double>(workspace.reduced().begin(), workspace.reduced().begin() + lanes), expected);
        // Each lane alone, with and without the factors.
        for (std::size_t l = 0; l < lanes; ++l) {
            auto single = SymmetricGroupColorWorkspace::create(kernels, 1).value();
            // Copies one lane into the one-lane layout. With three lanes, channel 1, element 5,
            // lane 2 moves from 360 + 15 + 2 = 377 to 120 + 5 = 125.
            for (std::size_t c = 0; c < 2; ++c)
                for (std::size_t q = 0; q < kernels.order; ++q)
                    single.transformed()[c * kernels.order + q] = workspace.transformed()[c * stride + q * lanes + l];
            single.reduced()[0] = 0.0;
            contract_young_blocks_factorized(kernels, single, 1, kernels.order, *kernels.diagonal_factors);
            // The same expected value serves the tile and the lone lane, so a point gives the same
            // bits in whatever company it is evaluated.
            EXPECT_EQ(single.reduced()[0], expected[l]) << "lane " << l;
            single.reduced()[0] = 0.0;
            contract_young_blocks(kernels, single, 1, kernels.order);
            EXPECT_EQ(single.reduced()[0], expected[l]) << "lane " << l;
        }
    }
}

TEST(ColorContraction, SymmetricGroupWorkspacesAndLaneCapacity) {
    const ColorFixture& c = color_fixture("sample", "three lines");
    const RuntimeColorContraction contraction = decode_ok(c);
    const SymmetricGroupColorKernels& kernels = *contraction.symmetric_group_kernels();
    // N = 6, K = 1, L = 6, m = 2: 22 complex values and 360 bytes per lane.
    EXPECT_EQ(SymmetricGroupLaneWorkspace::create(kernels, 4096).value(), 4096u);
    // The request is cut to what fits into 512 MiB: 536870912 / 360 rounded down is 1491308. The
    // 360 bytes are 22 complex values of 16 bytes and one double.
    EXPECT_EQ(SymmetricGroupLaneWorkspace::create(kernels, 1u << 30).value(), 1491308u);
    // A request below the limit is returned as it is, down to a single lane.
    EXPECT_EQ(SymmetricGroupLaneWorkspace::create(kernels, 1).value(), 1u);

    const auto workspace = SymmetricGroupColorWorkspace::create(kernels, 4).value();
    // A view of the full capacity is still allowed, while the cases below refuse 5 and 0 lanes on
    // this same workspace.
    EXPECT_TRUE(workspace.reduced_lane_view(4));
    EXPECT_EQ(workspace.reduced_lane_view(4)->size(), 4u);

    SymmetricGroupColorKernels huge = kernels;
    huge.local_group_count = std::size_t{1} << 40;
    EXPECT_EQ(SymmetricGroupLaneWorkspace::create(huge, 7).value(), 1u);  // one lane even beyond 512 MiB

    // The ASSERT inside returns from the lambda only, so the cases that follow still run after a
    // failure.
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
        // With 8 channels the product is 2^65, which overflows a 64-bit size in the first
        // multiplication.
        wide.order = std::size_t{1} << 62;
        wide.channel_count = 8;
        expect_error(SymmetricGroupLaneWorkspace::create(wide, 1), CorvestaErrorKind::Artifact,
                     codec + "symmetric-group transformed lane size overflows usize");
        // Now 3 * 2^62 still fits, so the first check passes and the overflow comes from adding up
        // the parts of the lane workspace. The order is kept from the case before.
        wide.channel_count = 3;
        expect_error(SymmetricGroupLaneWorkspace::create(wide, 1), CorvestaErrorKind::Artifact,
                     codec + "symmetric-group lane workspace size overflows usize");
        // Small enough for the number of values to fit, so that only the conversion to bytes
        // passes 2^64.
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
        // Six local groups times half the largest size overflow, and the gathered buffer is the
        // first to be sized.
        expect_error(SymmetricGroupColorWorkspace::create(kernels, most / 2), CorvestaErrorKind::Artifact,
                     codec + "symmetric-group gathered workspace size overflows usize");
        SymmetricGroupColorKernels tall = kernels;
        // A single local group keeps the gathered size at 1 * 8, so this check passes and the
        // transformed size, most / 4 * 8, is the one that overflows.
        tall.local_group_count = 1;
        tall.order = most / 4;
        expect_error(SymmetricGroupColorWorkspace::create(tall, 8), CorvestaErrorKind::Artifact,
                     codec + "symmetric-group transformed workspace size overflows usize");
        // Six times most / 8 still fits a size_t, so the size checks pass and the reservation
        // itself fails. That is reported as Internal and not as a bad artifact.
        expect_error(SymmetricGroupColorWorkspace::create(kernels, most / 8), CorvestaErrorKind::Internal,
                     "symmetric-group gathered workspace allocation failed: capacity exceeds the allocator maximum");
        expect_error(workspace.reduced_lane_view(5), CorvestaErrorKind::InvalidArgument,
                     "symmetric-group reduced lane view is outside its workspace");
        expect_error(workspace.reduced_lane_view(0), CorvestaErrorKind::InvalidArgument,
                     "symmetric-group reduced lane view is outside its workspace");
    }
    {
        SCOPED_TRACE("tile protocol");
        const RuntimeColorContraction other_contraction =
            decode_ok(color_fixture("sample", "three lines over two channels"));
        auto mismatched = SymmetricGroupColorWorkspace::create(*other_contraction.symmetric_group_kernels(), 2).value();
        expect_error(reduce_symmetric_group_tile(kernels, mismatched, 1), CorvestaErrorKind::Integrity,
                     "symmetric-group color workspace does not match its contraction plan");
        // The factory must build the very error that this path returns, because other code uses it
        // to report the same condition.
        EXPECT_EQ(reduce_symmetric_group_tile(kernels, mismatched, 1).error(),
                  symmetric_group_workspace_mismatch_error());
        // A workspace of the same plan's shape is accepted.
        auto matching = SymmetricGroupColorWorkspace::create(kernels, 2).value();
        EXPECT_TRUE(reduce_symmetric_group_tile(kernels, matching, 1));
        auto tile_workspace = ColorContractionTileWorkspace::create(contraction, 2).value();
        std::vector<double> planes(c.destination_count() * 2, 0.0), out(2);
        // The same zero vector serves as real and imaginary plane, since these cases look at
        // shapes and not at values.
        const ColorAmplitudePlanes tile{planes, planes, 2};
        // Three lanes are also too many for the output of 2 and for the planes. The message names
        // the capacity, so that check has to come first.
        expect_error(contract_color_tile(contraction, tile, 3, tile_workspace, out), CorvestaErrorKind::InvalidArgument,
                     "color-contraction tile lane count 3 is outside its workspace capacity 2");
        expect_error(contract_color_tile(contraction, tile, 2, tile_workspace, std::span<double>(out).first(1)),
                     CorvestaErrorKind::InvalidArgument, "color-contraction tile output holds 1 values for 2 lanes");
        // One value short, which removes the last lane of the last destination and nothing else.
        // The imaginary plane keeps its full size, so one short plane is enough for a refusal.
        const ColorAmplitudePlanes short_planes{std::span<const double>(planes).first(planes.size() - 1), planes, 2};
        expect_error(contract_color_tile(contraction, short_planes, 2, tile_workspace, out),
                     CorvestaErrorKind::InvalidArgument,
                     "color-contraction tile amplitude planes do not cover " + std::to_string(c.destination_count()) +
                         " destinations of 2 lanes");
        expect_error(contract_color_tile(other_contraction, tile, 2, tile_workspace, out), CorvestaErrorKind::Integrity,
                     "color-contraction tile workspace does not match its contraction");
    }
}

// Every decoder message, each reached by one corruption of a valid payload
// (the generator's table holds the corruptions and their messages).
TEST(ColorContractionCodec, CorruptedPayloadsReachEveryMessage) {
    // Collects the distinct texts, so that several corruptions ending in the same message count
    // once.
    std::set<std::string> messages;
    for (const ColorFixture* row : color_fixture_group("corrupt")) {
        SCOPED_TRACE(row->label());
        const auto decoded = decode_color_contraction_payload(row->bytes());
        ASSERT_FALSE(decoded);
        EXPECT_EQ(decoded.error().kind, CorvestaErrorKind::Artifact);
        EXPECT_EQ(decoded.error().message, std::string(kPrefix) + row->message());
        messages.insert(row->message());
    }
    // Protects against a fixture table that loses rows, since the loop alone would pass with fewer
    // of them.
    EXPECT_GE(messages.size(), 60u);
}

TEST(ColorContractionCodec, TruncatedInputsNameTheirField) {
    const std::vector<std::uint8_t>& bytes = color_fixture("base", "expanded").bytes();
    // The "have" number counts from the start of the field: 118 bytes leave 118 - 112 = 6 for the
    // field at 112. At 121 bytes the 120-byte header is complete, so the single byte after it is
    // compared with the declared payload size and no field counts as truncated.
    const struct {
        std::size_t length;
        const char* message;
    } rows[] = {
        {4, "truncated magic at byte 0: need 8, have 4"},
        {20, "truncated color accuracy at byte 20: need 4, have 0"},
        {118, "truncated payload byte count at byte 112: need 8, have 6"},
        {121, "declared payload size does not match its fixed-width sections"},
    };
    test_support::expect_refusals(
        rows,
        [&](const auto& row) {
            return decode_color_contraction_payload(std::span<const std::uint8_t>(bytes).first(row.length));
        },
        {.kind = CorvestaErrorKind::Artifact, .prefix = std::string(kPrefix), .starts_with = false});
}

// A payload written out by hand, field by field, at the offsets of the
// codec's layout: two groups in two sectors of one component, three
// Direct-Arena destinations, two entries tied to 1 and 1/2.
struct HandHeaderField {
    // Must be the name the decoder uses in its truncation message, because the test below builds
    // the expected text from it.
    const char* label;
    std::size_t offset;
    std::size_t width;
    std::uint64_t value;
};
// The fields follow each other without a gap from byte 8 to byte 119, and the magic fills the
// first 8 bytes. The payload size is the sum of the sections: 2 * 36 for the entries, 2 * 64 for
// the exact factors and 5 * 2 * 4 for the maps, which is 72 + 128 + 40 = 240.
constexpr HandHeaderField kHandHeader[] = {
    {"version", 8, 4, 3},
    {"header size", 12, 4, 120},
    {"storage", 16, 4, 1},
    {"color accuracy", 20, 4, 1},
    {"flags", 24, 4, 1},
    {"group count", 28, 4, 2},
    {"sector count", 32, 4, 2},
    {"component count", 36, 4, 1},
    {"local group count", 40, 4, 0},
    {"destination count", 44, 4, 3},
    {"factorization kind", 48, 4, 0},
    {"factorization rank", 52, 4, 0},
    {"entry stride", 56, 4, 36},
    {"exact factor stride", 60, 4, 64},
    {"entry count", 64, 8, 2},
    {"exact factor count", 72, 8, 2},
    {"coset count", 80, 8, 0},
    {"coset index count", 88, 8, 0},
    {"logical entry count", 96, 8, 2},
    {"physical sector owner map count", 104, 8, 2},
    {"payload byte count", 112, 8, 240},
};

// Writes the lowest byte first whatever the byte order of the host. It does not grow the vector,
// so at + width must already lie inside it.
void put_le(std::vector<std::uint8_t>& bytes, std::size_t at, std::uint64_t value, std::size_t width) {
    for (std::size_t i = 0; i < width; ++i) bytes[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
}
// Grows the vector first and then writes into the new bytes at its end.
void append_le(std::vector<std::uint8_t>& bytes, std::uint64_t value, std::size_t width) {
    bytes.resize(bytes.size() + width);
    put_le(bytes, bytes.size() - width, value, width);
}
void append_f64(std::vector<std::uint8_t>& bytes, double value) {
    // Copying the bytes is the well-defined way to get at the bit pattern of a double, which is
    // then written lowest byte first like the integers.
    std::uint64_t bits = 0;
    std::memcpy(&bits, &value, sizeof bits);
    append_le(bytes, bits, 8);
}
void append_i128(std::vector<std::uint8_t>& bytes, std::int64_t value) {  // sign-extended to 16 bytes
    append_le(bytes, static_cast<std::uint64_t>(value), 8);
    append_le(bytes, value < 0 ? ~std::uint64_t{0} : 0, 8);
}

std::vector<std::uint8_t> hand_written_payload() {
    // Header bytes only. The sections are appended behind them, and their order below is part of
    // the layout.
    std::vector<std::uint8_t> bytes(120, 0);
    const std::string_view magic = "QELRCLR3";
    std::memcpy(bytes.data(), magic.data(), magic.size());
    for (const HandHeaderField& f : kHandHeader) put_le(bytes, f.offset, f.value, f.width);
    // Entries: left, right, weight (re, im), symmetry factor, exact factor.
    for (const auto& [left, right, re, symmetry, factor] :
         {std::tuple{0u, 0u, 1.0, 1.0, 0u}, std::tuple{0u, 1u, 0.25, 2.0, 1u}}) {
        // The writes of one entry add up to the declared stride: 4 + 4 + 8 + 8 + 8 + 4 = 36 bytes.
        append_le(bytes, left, 4);
        append_le(bytes, right, 4);
        append_f64(bytes, re);
        append_f64(bytes, 0.0);
        // Weight times symmetry factor has to match the exact factor the entry points to: 1 * 1 =
        // 1 for the first entry and 0.25 * 2 = 1/2 for the second.
        append_f64(bytes, symmetry);
        append_le(bytes, factor, 4);
    }
    // Exact factors 1 and 1/2: real numerator, denominator, imaginary ones.
    for (const std::int64_t denominator : {1, 2}) {
        append_i128(bytes, 1);
        append_i128(bytes, denominator);
        append_i128(bytes, 0);
        append_i128(bytes, 1);
    }
    // Not the identity on purpose of no other map: position 0 holds group 1 and position 1 holds
    // group 0, so a decoder that mixed up positions and groups would be noticed.
    for (const std::uint32_t v : {1u, 0u}) append_le(bytes, v, 4);  // ordered groups
    for (const std::uint32_t v : {2u, 0u}) append_le(bytes, v, 4);  // destinations
    for (const std::uint32_t v : {0u, 1u}) append_le(bytes, v, 4);  // sectors
    for (const std::uint32_t v : {0u, 0u}) append_le(bytes, v, 4);  // components
    for (const std::uint32_t v : {0u, 1u}) append_le(bytes, v, 4);  // sector owners
    return bytes;
}

TEST(ColorContractionCodec, HandWrittenHeaderDecodesFieldByField) {
    const std::vector<std::uint8_t> bytes = hand_written_payload();
    // 120 header bytes and the 240 bytes declared in the header.
    ASSERT_EQ(bytes.size(), 360u);
    const auto decoded = decode_color_contraction_payload(bytes);
    ASSERT_TRUE(decoded) << decoded.error().message;
    EXPECT_EQ(decoded->storage, ColorStorage::Expanded);
    EXPECT_EQ(decoded->color_accuracy, PayloadColorAccuracy::Nlc);
    EXPECT_TRUE(decoded->includes_color_factor);
    EXPECT_EQ(decoded->group_count, 2u);
    EXPECT_EQ(decoded->sector_count, 2u);
    EXPECT_EQ(decoded->component_count, 1u);
    EXPECT_EQ(decoded->local_group_count, 0u);
    EXPECT_EQ(decoded->destination_count, 3u);
    EXPECT_EQ(decoded->entry_count, 2u);
    EXPECT_EQ(decoded->logical_entry_count, 2u);
    EXPECT_FALSE(decoded->factorization.has_value());
    ASSERT_EQ(decoded->entries.size(), 2u);
    EXPECT_EQ(decoded->entries[1].right_group_id, 1u);
    EXPECT_EQ(decoded->entries[1].weight.re, 0.25);
    EXPECT_EQ(decoded->entries[1].symmetry_factor, 2.0);
    ASSERT_EQ(decoded->exact_factors.size(), 2u);
    EXPECT_EQ(decoded->exact_factors[1].real.denominator, 2);
    // Each position goes through both maps: position 0 is group 1 with destination 0, and position
    // 1 is group 0 with destination 2. Destination 1 belongs to no group, which the decoder
    // accepts.
    EXPECT_EQ(decoded->ordered_destination_ids, (std::vector<std::uint32_t>{0, 2}));
    EXPECT_EQ(decoded->sector_owner_ids, (std::vector<std::uint32_t>{0, 1}));

    // Each field cut one byte short names itself at its offset.
    std::vector<HandHeaderField> fields{{"magic", 0, 8, 0}};
    // The table starts behind the magic, so the magic is put in front by hand.
    fields.insert(fields.end(), std::begin(kHandHeader), std::end(kHandHeader));
    for (const HandHeaderField& f : fields) {
        SCOPED_TRACE(f.label);
        // Ends one byte before the field does. For the version at byte 8 that leaves 11 bytes,
        // which must give "need 4, have 3".
        const auto cut = decode_color_contraction_payload(std::span(bytes).first(f.offset + f.width - 1));
        ASSERT_FALSE(cut);
        EXPECT_EQ(cut.error().message, fmt::format("{}truncated {} at byte {}: need {}, have {}", kPrefix, f.label,
                                                   f.offset, f.width, f.width - 1));
    }

    // A checked field is refused as soon as it is read: the same message
    // whether the rest of the payload follows or not.
    const struct {
        std::size_t offset;
        std::uint64_t value;
        const char* message;
    } refused[] = {
        {0, 0x32524c43524c4551, "invalid payload magic"},  // "QELRCLR2"
        {8, 2, "unsupported payload version"},
        {12, 119, "header size does not match codec v3"},
        {16, 0, "unknown color-contraction storage discriminant 0"},
        {16, 4, "unknown color-contraction storage discriminant 4"},
        {20, 0, "unknown color-accuracy discriminant 0"},
        {20, 3, "unknown color-accuracy discriminant 3"},
        {24, 2, "payload declares unknown flags"},
        {56, 37, "entry stride does not match codec v3"},
        {60, 63, "exact factor stride does not match codec v3"},
    };
    // The second pass drops everything after the bad field. A decoder that first read the whole
    // header would then complain about truncation and not about the value.
    for (const bool cut_after_field : {false, true}) {
        SCOPED_TRACE(cut_after_field ? "cut after the field" : "whole payload");
        test_support::expect_refusals(
            refused,
            [&](const auto& row) {
                std::vector<std::uint8_t> bad = bytes;
                // Of the fields in this table only the magic, at offset 0, is 8 bytes wide.
                const std::size_t width = row.offset == 0 ? 8 : 4;
                put_le(bad, row.offset, row.value, width);
                return decode_color_contraction_payload(
                    std::span(bad).first(cut_after_field ? row.offset + width : bad.size()));
            },
            {.kind = CorvestaErrorKind::Artifact, .prefix = std::string(kPrefix), .starts_with = false});
    }
}

// What the decoder makes of every cut and every one-byte change of the
// hand-written payload: which check fires first, and in which words, for a
// change in the header, an entry, an exact factor or one of the maps.
TEST(ColorContractionCodec, EveryCutAndByteChangeOfTheHandWrittenPayload) {
    const std::string table =
        test_golden::outcome_table(hand_written_payload(), [](std::span<const std::uint8_t> bytes) {
            return test_golden::describe<RuntimeColorContraction>(
                decode_color_contraction_payload(bytes), [](const RuntimeColorContraction& c) {
                    // An accepted change is described by these two counts alone, so a change that
                    // decodes with the same counts gives the same description.
                    return fmt::format("{} entries, {} exact factors", c.entries.size(), c.exact_factors.size());
                });
        });
    // A change to the order of the checks or to their wording shows up as a difference from this
    // stored table.
    test_golden::expect_matches_golden(table, "tests/core/recurrence/color/golden/hand_written_payload_outcomes.txt");
}

// A folded weight one ulp from its exact factor passes; two do not.  A zero
// exact factor 0/5 with a zero weight passes and is stored reduced.
TEST(ColorContractionCodec, ExactFactorToleranceIsOneUlp) {
    for (const ColorFixture* row : color_fixture_group("tolerance")) {
        SCOPED_TRACE(row->label());
        const auto decoded = decode_color_contraction_payload(row->bytes());
        ASSERT_EQ(decoded.has_value(), row->flag("accepted")) << (decoded ? "" : decoded.error().message);
        if (decoded && row->label() == "zero over five") {
            // Reducing 0/5 by the common divisor 5 gives 0/1, so the stored denominator is 1.
            EXPECT_EQ(decoded->exact_factors[row->number("exact_factor_id")].real.denominator, 1);
        }
    }
}

// Byte mutations of valid payloads never crash or read out of bounds.
TEST(ColorContractionCodec, MutatedPayloadsAreRefusedOrDecoded) {
    std::mt19937_64 rng(29);
    for (const char* base : {"expanded", "repeated", "klein", "abelian", "convolution_residual"}) {
        const std::vector<std::uint8_t>& original = color_fixture("base", base).bytes();
        // Five base payloads with 400 trials each give 2000 mutated inputs.
        for (int trial = 0; trial < 400; ++trial) {
            std::vector<std::uint8_t> bytes = original;
            const int flips = 1 + static_cast<int>(rng() % 4);
            // Flips single bits, at most four of them. Two flips can hit the same bit and undo
            // each other, so a successful decode is a legitimate outcome.
            for (int f = 0; f < flips; ++f) bytes[rng() % bytes.size()] ^= static_cast<std::uint8_t>(1u << (rng() % 8));
            // Every tenth trial is also cut to a random length between 0 and one byte less than
            // the original, so the empty input can occur as well.
            if (trial % 10 == 0) bytes.resize(rng() % bytes.size());
            const auto decoded = decode_color_contraction_payload(bytes);
            // Either outcome passes, but a refusal must blame the payload and not report an
            // internal error.
            if (!decoded) {
                EXPECT_EQ(decoded.error().kind, CorvestaErrorKind::Artifact) << decoded.error().message;
            }
        }
    }
}

TEST(ColorContraction, FallibleReservationsReportInsteadOfAborting) {
    std::vector<ColorContractionEntry> entries;
    // A plain reserve of this size would throw std::length_error. Here the failure comes back as a
    // value, and the vector stays as it was.
    const auto reserved = color_detail::try_reserve(entries, entries.max_size() + 1);
    ASSERT_FALSE(reserved);
    EXPECT_EQ(reserved.error(), "capacity exceeds the allocator maximum");
    EXPECT_TRUE(entries.empty());
    std::vector<double> zeros{1.0, 2.0};
    // The old contents 1 and 2 are replaced by zeros and not kept in front of them.
    ASSERT_TRUE(color_detail::try_assign_zeroed(zeros, 3));
    EXPECT_EQ(zeros, (std::vector<double>{0, 0, 0}));
    EXPECT_FALSE(color_detail::try_assign_zeroed(zeros, zeros.max_size() + 1));
    // After a failed assignment the old zeros are gone too, so a caller cannot fall back on the
    // previous contents.
    EXPECT_TRUE(zeros.empty());
}

// The texts of faults that the lanes outside this module detect with the
// factories declared here; no road of this module reaches them, so they are
// pinned against the specified texts that peers and tests match. (The
// workspace mismatch, which a road here reaches, is checked on that road.)
TEST(ColorContraction, LaneErrorTexts) {
    // The messages are complete as written here. The Artifact ones come without the codec prefix,
    // unlike the workspace errors of that kind tested above.
    const struct {
        CorvestaError error;
        CorvestaErrorKind kind;
        const char* message;
    } rows[] = {
        {plane_native_contraction_scratch_overflow_error(), CorvestaErrorKind::InvalidArgument,
         "plane-native color-contraction scratch shape overflows usize"},
        {fft_payload_without_contraction_metadata_error(), CorvestaErrorKind::Integrity,
         "compiled symmetric-group FFT payload has no amplitude contraction metadata"},
        {recurrence_active_group_bound_overflow_error(), CorvestaErrorKind::Artifact,
         "recurrence color-contraction active group bound overflows"},
        {recurrence_replay_destination_count_overflow_error(), CorvestaErrorKind::Artifact,
         "recurrence replay color-contraction destination count overflows"},
        {contracted_projection_shape_overflow_error(), CorvestaErrorKind::InvalidArgument,
         "on-the-fly contracted projection shape exceeds usize"},
        {contracted_left_amplitude_offset_overflow_error(), CorvestaErrorKind::InvalidArgument,
         "on-the-fly contracted left amplitude offset exceeds usize"},
        {contracted_right_amplitude_offset_overflow_error(), CorvestaErrorKind::InvalidArgument,
         "on-the-fly contracted right amplitude offset exceeds usize"},
        {symmetric_group_amplitude_offset_overflow_error(), CorvestaErrorKind::InvalidArgument,
         "on-the-fly symmetric-group amplitude offset exceeds usize"},
        {contracted_tile_shape_overflow_error(), CorvestaErrorKind::InvalidArgument,
         "on-the-fly contracted tile shape exceeds usize"},
        {contracted_tile_offset_overflow_error(), CorvestaErrorKind::InvalidArgument,
         "on-the-fly contracted tile offset exceeds usize"},
        {contracted_tile_range_overflow_error(), CorvestaErrorKind::InvalidArgument,
         "on-the-fly contracted tile range exceeds usize"},
        {contracted_resolved_shape_overflow_error(), CorvestaErrorKind::InvalidArgument,
         "on-the-fly contracted resolved shape exceeds usize"},
        {contracted_execution_report_overflow_error(ContractedExecutionReportCounter::SourceCalls),
         CorvestaErrorKind::InvalidArgument, "on-the-fly contracted execution report source_calls exceeds u32"},
        {contracted_execution_report_overflow_error(ContractedExecutionReportCounter::SourceRows),
         CorvestaErrorKind::InvalidArgument, "on-the-fly contracted execution report source_rows exceeds u32"},
        {contracted_execution_report_overflow_error(ContractedExecutionReportCounter::ContributionCalls),
         CorvestaErrorKind::InvalidArgument, "on-the-fly contracted execution report contribution_calls exceeds u32"},
        {contracted_execution_report_overflow_error(ContractedExecutionReportCounter::ContributionRows),
         CorvestaErrorKind::InvalidArgument, "on-the-fly contracted execution report contribution_rows exceeds u32"},
        {contracted_execution_report_overflow_error(ContractedExecutionReportCounter::FinalizationCalls),
         CorvestaErrorKind::InvalidArgument, "on-the-fly contracted execution report finalization_calls exceeds u32"},
        {contracted_execution_report_overflow_error(ContractedExecutionReportCounter::FinalizationRows),
         CorvestaErrorKind::InvalidArgument, "on-the-fly contracted execution report finalization_rows exceeds u32"},
        {contracted_execution_report_overflow_error(ContractedExecutionReportCounter::ClosureCalls),
         CorvestaErrorKind::InvalidArgument, "on-the-fly contracted execution report closure_calls exceeds u32"},
        {contracted_execution_report_overflow_error(ContractedExecutionReportCounter::ClosureRows),
         CorvestaErrorKind::InvalidArgument, "on-the-fly contracted execution report closure_rows exceeds u32"},
    };
    // The counter rows differ only in the name of the counter, so the trace with the expected text
    // shows which row failed.
    for (const auto& row : rows) {
        SCOPED_TRACE(row.message);
        EXPECT_EQ(row.error.kind, row.kind);
        EXPECT_EQ(row.error.message, row.message);
    }
}

}  // namespace
}  // namespace corvesta
