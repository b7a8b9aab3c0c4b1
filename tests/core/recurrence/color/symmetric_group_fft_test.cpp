/*
 * Checks the symmetric-group Fourier transform and the row kernels beneath it against
 * independently computed results. Plan tests compare tables, ranks and error messages with literal
 * or combinatorial values. Transform tests send inputs through a shared helper that makes a fresh
 * workspace per call, then read irrep blocks back through the plan's offsets and compare them with
 * explicit representation sums, closed formulas or algebraic laws. Kernel tests run the baseline
 * first and then the vector variants available on the host, comparing bits with scalar loops
 * written here or with a reference walk. The largest degrees run only when an environment variable
 * is set.
 */
#include "core/recurrence/color/symmetric_group_fft.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <cstdlib>
#include <limits>
#include <random>

#include "core/recurrence/color/young_row_kernels.hpp"
#include "tests/core/recurrence/color/young_reference.hpp"
#include "tests/core/recurrence/color/young_stage_walk.hpp"
#include "tests/support/refusal_table.hpp"

namespace corvesta {
namespace {

using test::Matrix;
using test::Permutation;

// getenv returns null for an unset variable, so that test must come before the string_view is
// built. The match is exact: "1" turns the slow tests on, while "true" or "01" leaves them off.
bool slow_tests_enabled() {
    const char* flag = std::getenv("CORVESTA_SLOW_TESTS");
    return flag != nullptr && std::string_view(flag) == "1";
}

// The error message is read only when creation failed, since a successful result holds a plan and
// no error. The plan is moved out of the result, so the caller owns it.
SymmetricGroupFftPlan make_plan(std::size_t n) {
    auto plan = SymmetricGroupFftPlan::create(n);
    EXPECT_TRUE(plan) << (plan ? "" : plan.error().message);
    return std::move(*plan);
}

// The workspace is made for exactly this lane count and dropped on return, so no scratch state
// passes between calls. The input must hold plan.order() * lanes values; the output takes its
// length from it.
std::vector<ComplexF64> transform(const SymmetricGroupFftPlan& plan, std::size_t lanes,
                                  const std::vector<ComplexF64>& input) {
    auto workspace = SymmetricGroupFftWorkspace::create(plan, lanes);
    EXPECT_TRUE(workspace);
    std::vector<ComplexF64> output(input.size());
    const Status status = plan.transform(lanes, input, output, *workspace);
    EXPECT_TRUE(status) << (status ? "" : status.error().message);
    return output;
}

// Block (r, c) of irrep `irrep` of a single-lane output.
ComplexF64 block_entry(const SymmetricGroupFftPlan& plan, const std::vector<ComplexF64>& output, std::size_t irrep,
                       std::size_t r, std::size_t c) {
    const YoungIrrep& y = plan.top_level().irreps[irrep];
    // Blocks are stored column by column. In degree 3 the irrep [2,1] has offset 1 and dimension
    // 2, so entry (1, 0) is output 1 + 0 * 2 + 1 = 2 and entry (0, 1) is output 3.
    return output[y.block_offset + c * y.dimension + r];
}

// The generator is taken by reference, so successive calls continue one sequence. Braced
// initialisation evaluates left to right, which fixes the draw order as real part, then imaginary
// part.
std::vector<ComplexF64> random_input(std::size_t count, std::mt19937_64& rng) {
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    std::vector<ComplexF64> values(count);
    for (ComplexF64& v : values) v = {u(rng), u(rng)};
    return values;
}

TEST(SymmetricGroupFftPlan, SmallPlansHaveTheDocumentedTables) {
    // 11 is the first degree above the supported maximum, so this pins the boundary as well as the
    // exact wording.
    const auto refused = SymmetricGroupFftPlan::create(11);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, CorvestaErrorKind::InvalidArgument);
    EXPECT_EQ(refused.error().message, "symmetric-group FFT degree 11 exceeds supported maximum 10");

    // Degree 0 is the group of the empty permutation: 0! = 1, one element, one 1 by 1 block. It
    // must still give a usable plan rather than an error.
    const SymmetricGroupFftPlan zero = make_plan(0);
    EXPECT_EQ(std::vector<std::uint64_t>(zero.factorials().begin(), zero.factorials().end()),
              std::vector<std::uint64_t>{1});
    EXPECT_EQ(zero.levels().size(), 1u);
    EXPECT_EQ(std::vector<std::uint32_t>(zero.reorder_map().begin(), zero.reorder_map().end()),
              std::vector<std::uint32_t>{0});
    EXPECT_EQ(zero.order(), 1u);
    EXPECT_EQ(zero.max_block_dimension(), 1u);
    EXPECT_FALSE(zero.scalar_s3_terms());

    // Entry p is the lexicographic rank of the element at staged position p. In degree 3, p = 2i +
    // i' for coset i of stage 3 and coset i' of stage 2. Position 1 has i = 0 and i' = 1, which is
    // transposition 0 after transposition 1, or [1,2,0], rank 3. Position 5 has no transposition
    // left to apply and is the identity, rank 0.
    const struct {
        std::size_t degree;
        std::vector<std::uint32_t> reorder;
    } reorder_rows[] = {{1, {0}}, {2, {1, 0}}, {3, {5, 3, 4, 1, 2, 0}}};
    for (const auto& row : reorder_rows) {
        SCOPED_TRACE(row.degree);
        const SymmetricGroupFftPlan plan = make_plan(row.degree);
        EXPECT_EQ(std::vector<std::uint32_t>(plan.reorder_map().begin(), plan.reorder_map().end()), row.reorder);
    }
    const SymmetricGroupFftPlan four = make_plan(4);
    const auto map4 = four.reorder_map();
    EXPECT_EQ(std::vector<std::uint32_t>(map4.begin(), map4.begin() + 8),
              (std::vector<std::uint32_t>{23, 17, 21, 11, 15, 9, 22, 16}));
    // Positions 20 to 23 form the last coset of stage 4, where value 3 stays in place. Position 22
    // is the exchange of values 0 and 1, [1,0,2,3], whose rank is 6.
    EXPECT_EQ(std::vector<std::uint32_t>(map4.end() - 4, map4.end()), (std::vector<std::uint32_t>{12, 2, 6, 0}));

    // Degree 3: irreps [3], [2,1], [1,1,1].
    const SymmetricGroupFftPlan three = make_plan(3);
    const auto& irreps3 = three.top_level().irreps;
    ASSERT_EQ(irreps3.size(), 3u);
    EXPECT_EQ(irreps3[0].shape, (std::vector<std::uint8_t>{3}));
    EXPECT_EQ(irreps3[1].shape, (std::vector<std::uint8_t>{2, 1}));
    EXPECT_EQ(irreps3[2].shape, (std::vector<std::uint8_t>{1, 1, 1}));
    EXPECT_EQ(irreps3[0].dimension, 1u);
    EXPECT_EQ(irreps3[1].dimension, 2u);
    EXPECT_EQ(irreps3[2].dimension, 1u);
    // Each offset is the sum of the squared dimensions before it: 1, then 1 + 4 = 5. The last
    // block adds 1 and fills the 6 outputs.
    EXPECT_EQ(irreps3[1].block_offset, 1u);
    EXPECT_EQ(irreps3[2].block_offset, 5u);
    const YoungIrrep& standard = irreps3[1];
    // Each pair is the (row, column) box of one value, in order of value. Here 1 sits below 0 and
    // 2 to its right; the second tableau exchanges 1 and 2.
    EXPECT_EQ(standard.tableaux[0], (YoungTableau{{0, 0}, {1, 0}, {0, 1}}));
    EXPECT_EQ(standard.tableaux[1], (YoungTableau{{0, 0}, {0, 1}, {1, 0}}));
    // Taking away the box of value 2 leaves a degree 2 shape. Tableau 0 leaves [1,1], child 1, and
    // tableau 1 leaves [2], child 0. The base is the first row of the parent block that belongs to
    // that child, so tableaux with the same child must stay together.
    ASSERT_EQ(standard.branches.size(), 2u);
    EXPECT_EQ(standard.branches[0].child, 1u);
    EXPECT_EQ(standard.branches[0].base, 0u);
    EXPECT_EQ(standard.branches[1].child, 0u);
    EXPECT_EQ(standard.branches[1].base, 1u);
    const double root = std::sqrt(0.75);
    // Rows are indexed j * d + t for transposition j and tableau t. The diagonal is 1/a, with a
    // the difference of the contents (column minus row) of values j+1 and j. For j = 1 in tableau
    // 0 the contents are 1 and -1, so a = 2, giving 0.5 and sqrt(1 - 0.25). A row with diagonal 1
    // or -1 has itself as partner and a zero off-diagonal.
    const struct {
        double diagonal, off_diagonal;
        std::uint32_t partner;
    } generators[] = {{-1, 0, 0}, {1, 0, 1}, {0.5, root, 1}, {-0.5, root, 0}};
    ASSERT_EQ(standard.generators.size(), 4u);
    for (std::size_t i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(standard.generators[i].diagonal, generators[i].diagonal);
        EXPECT_EQ(standard.generators[i].off_diagonal, generators[i].off_diagonal);
        EXPECT_EQ(standard.generators[i].partner, generators[i].partner);
    }
    // A single row puts neighbouring values side by side and a single column puts them one above
    // the other, so a is 1 or -1 and the generators are plain signs.
    for (const YoungGenerator& g : irreps3[0].generators) EXPECT_EQ(g.diagonal, 1.0);
    for (const YoungGenerator& g : irreps3[2].generators) EXPECT_EQ(g.diagonal, -1.0);

    // Degree 3 scalar terms.
    ASSERT_TRUE(three.scalar_s3_terms());
    const ScalarS3FourierTerms& s3 = *three.scalar_s3_terms();
    // Output q owns the terms from offsets[q] up to, but not including, offsets[q + 1]. The counts
    // are 6, 6, 4, 4, 6, 6, which add up to 32.
    EXPECT_EQ(s3.offsets, (std::array<std::uint8_t, 7>{0, 6, 12, 16, 20, 26, 32}));
    const auto terms_of = [&](std::size_t output) {
        std::vector<std::pair<int, double>> out;
        for (std::size_t t = s3.offsets[output]; t < s3.offsets[output + 1]; ++t)
            out.emplace_back(s3.terms[t].input, s3.terms[t].coefficient);
        return out;
    };
    EXPECT_EQ(terms_of(0), (std::vector<std::pair<int, double>>{{0, 1}, {1, 1}, {2, 1}, {3, 1}, {4, 1}, {5, 1}}));
    // Output 1 is entry (0, 0) of the [2,1] block, so each coefficient is that entry of the input
    // permutation's matrix. Input 2 is transposition 0 with diagonal -1, and input 1 is
    // transposition 1 with diagonal 0.5.
    EXPECT_EQ(terms_of(1),
              (std::vector<std::pair<int, double>>{{0, 1}, {1, 0.5}, {2, -1}, {3, -0.5}, {4, -0.5}, {5, 0.5}}));
    // Output 2 is the off-diagonal entry (1, 0). Inputs 0 and 2, the identity and transposition 0,
    // are diagonal in this basis and have no term, which leaves four. The size is asserted first
    // because the loop below indexes four entries.
    const auto output2 = terms_of(2);
    ASSERT_EQ(output2.size(), 4u);
    const std::pair<int, double> expected2[] = {{1, root}, {3, root}, {4, -root}, {5, -root}};
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(output2[i].first, expected2[i].first);
        EXPECT_NEAR(output2[i].second, expected2[i].second, 1e-15);
    }
    // The last output is the sign irrep: ranks 3 and 4 are three-cycles and even, ranks 1, 2 and 5
    // are single exchanges and odd.
    EXPECT_EQ(terms_of(5), (std::vector<std::pair<int, double>>{{0, 1}, {1, -1}, {2, -1}, {3, 1}, {4, 1}, {5, -1}}));

    // Degree 4 branching and block offsets.
    const auto& irreps4 = four.top_level().irreps;
    ASSERT_EQ(irreps4.size(), 5u);
    const auto branches = [](const YoungIrrep& y) {
        std::vector<std::pair<std::uint32_t, std::uint32_t>> out;
        for (const YoungBranch& b : y.branches) out.emplace_back(b.child, b.base);
        return out;
    };
    // [3,1] has dimension 3: child [2,1] fills rows 0 and 1, so child [3] starts at row 2. In
    // [2,1,1] the one-dimensional child [1,1,1] comes first, and [2,1] therefore starts at row 1.
    EXPECT_EQ(branches(irreps4[1]), (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{1, 0}, {0, 2}}));
    EXPECT_EQ(branches(irreps4[2]), (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{1, 0}}));
    EXPECT_EQ(branches(irreps4[3]), (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{2, 0}, {1, 1}}));
    // The dimensions 1, 3, 2, 3, 1 have squares 1, 9, 4, 9, 1. Their running sums give these
    // offsets, and the total is 24 = 4!.
    const std::size_t offsets4[] = {0, 1, 10, 14, 23};
    for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ(irreps4[i].block_offset, offsets4[i]);
}

TEST(SymmetricGroupFftPlan, DimensionsFollowTheHookLengthFormula) {
    // Entry n - 1 is the largest irrep dimension of degree n, so the list starts at degree 1. The
    // last two entries are reached only with the slow tests on.
    const std::size_t largest[] = {1, 1, 2, 3, 6, 16, 35, 90, 216, 768};
    const std::size_t top = slow_tests_enabled() ? 10 : 8;
    for (std::size_t n = 1; n <= top; ++n) {
        SCOPED_TRACE(n);
        const SymmetricGroupFftPlan plan = make_plan(n);
        const auto shapes = test::partitions_of(static_cast<int>(n));
        const auto& irreps = plan.top_level().irreps;
        // Asserted rather than expected, because the loop uses one index for both lists. The
        // shapes must also come in the same order, since they are compared by position.
        ASSERT_EQ(irreps.size(), shapes.size());
        std::size_t squares = 0;
        for (std::size_t i = 0; i < irreps.size(); ++i) {
            EXPECT_EQ(std::vector<int>(irreps[i].shape.begin(), irreps[i].shape.end()), shapes[i]);
            EXPECT_EQ(irreps[i].dimension, test::hook_length_dimension(shapes[i]));
            // At this point squares holds the sizes of the blocks already visited. Equality means
            // that the blocks follow one another without a gap or an overlap.
            EXPECT_EQ(irreps[i].block_offset, squares);
            squares += irreps[i].dimension * irreps[i].dimension;
        }
        // The squared dimensions of a group's irreps add up to its order, so the transform has as
        // many outputs as inputs. For degree 3 that is 1 + 4 + 1 = 6.
        EXPECT_EQ(squares, test::factorial(n));
        EXPECT_EQ(plan.max_block_dimension(), largest[n - 1]);
        // The reorder map is a bijection of the group.
        std::vector<bool> seen(plan.order(), false);
        for (const std::uint32_t r : plan.reorder_map()) {
            // The range check has to stop the test, because r indexes the seen vector on the next
            // line.
            ASSERT_LT(r, plan.order());
            EXPECT_FALSE(seen[r]);
            seen[r] = true;
        }
    }
}

TEST(SymmetricGroupFftPlan, PermutationRanksAndInverses) {
    const SymmetricGroupFftPlan plan = make_plan(5);
    const auto group = test::all_permutations_lex(5);
    for (std::size_t rank = 0; rank < group.size(); ++rank) {
        // The result is the rank of the inverse permutation, not the permutation with the given
        // rank. The separate lexicographic_permutation call below returns the permutation itself
        // in one-line form.
        EXPECT_EQ(lexicographic_permutation_unrank(plan, rank).value(), test::lex_rank(test::inverse(group[rank])));
        const auto one_line = lexicographic_permutation(5, rank).value();
        EXPECT_EQ(std::vector<int>(one_line.begin(), one_line.end()), group[rank]);
    }
    const SymmetricGroupFftPlan three = make_plan(3);
    EXPECT_EQ(lexicographic_permutation_unrank(three, 3).value(), 4u);  // [1,2,0] -> [2,0,1]
    // Both elements of S_2 are their own inverses, so the ranks map to themselves.
    const SymmetricGroupFftPlan two = make_plan(2);
    EXPECT_EQ(lexicographic_permutation_unrank(two, 0).value(), 0u);
    EXPECT_EQ(lexicographic_permutation_unrank(two, 1).value(), 1u);

    // Ranks of S_3 run from 0 to 5, so 6 is the first one refused. Both rank functions must report
    // it in the same words.
    const auto beyond = lexicographic_permutation_unrank(three, 6);
    ASSERT_FALSE(beyond);
    EXPECT_EQ(beyond.error().kind, CorvestaErrorKind::InvalidArgument);
    EXPECT_EQ(beyond.error().message, "symmetric-group permutation index 6 exceeds group order 6");
    EXPECT_EQ(lexicographic_permutation(3, 6).error().message,
              "symmetric-group permutation index 6 exceeds group order 6");

    const auto factorials = plan.factorials();
    // Position q is held in hexadecimal digit q, counted from the lowest. So 0x0011 reads as
    // [1,1,0], which repeats 1, and 0x0310 reads as [0,1,3], where 3 is not a value of S_3. The
    // factorial table of the degree 5 plan is longer than these codes need.
    const struct {
        const char* label;
        std::uint64_t code;
        std::size_t n;
    } invalid[] = {{"repeated value", 0x0011, 3}, {"value beyond n", 0x0310, 3}};
    for (const auto& row : invalid) {
        SCOPED_TRACE(row.label);
        const auto r = recursive_permutation_code(row.code, row.n, factorials);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, CorvestaErrorKind::Internal);
        EXPECT_EQ(r.error().message, "recursive permutation code is invalid");
    }
    EXPECT_EQ(recursive_permutation_code(0x012, 3, factorials).value(), 5u);  // [2,1,0]
    // With no positions there is nothing to decode, and the empty permutation has code 0.
    EXPECT_EQ(recursive_permutation_code(0, 0, factorials).value(), 0u);
}

// The code word holds sixteen positions: S_16 is ranked over its whole range,
// a larger degree is refused before any position beyond the word is read.
TEST(SymmetricGroupFftPlan, RecursiveCodesUpToSixteenPositions) {
    // The table runs from 0! to 20!, the largest factorial that fits in 64 bits; multiplying by 21
    // would wrap around.
    std::vector<std::uint64_t> factorials{1};
    for (std::uint64_t k = 1; k <= 20; ++k) factorials.push_back(factorials.back() * k);
    // Digit q of this word, counted from the lowest, is q itself, hence the identity. The next
    // word is the same digits reversed and must reach the top of the range, 16! - 1.
    EXPECT_EQ(recursive_permutation_code(0xFEDCBA9876543210ull, 16, factorials).value(), 0u);  // identity
    EXPECT_EQ(recursive_permutation_code(0x0123456789ABCDEFull, 16, factorials).value(),
              factorials[16] - 1);  // [15, 14, ..., 0]
    // Degrees 17 and 20 still have entries in the factorial table, so the refusal must come from
    // the width of the word. Degrees 64 and 65 lie beyond the table too.
    for (const std::size_t n : {std::size_t{17}, std::size_t{20}, std::size_t{64}, std::size_t{65}}) {
        SCOPED_TRACE(n);
        const auto r = recursive_permutation_code(0xFEDCBA9876543210ull, n, factorials);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, CorvestaErrorKind::Internal);
        EXPECT_EQ(r.error().message, "recursive permutation code is invalid");
    }
}

// The staged transform against sum_g x(g) rho(g) with rho built
// independently, which must itself be an orthogonal homomorphism; the naive
// inverse must give back the input.
TEST(SymmetricGroupFftTransform, MatchesTheNaiveTransformUpToSixLines) {
    // A fixed seed makes a failing case repeat on the next run.
    std::mt19937_64 rng(20240611);
    for (std::size_t n = 1; n <= 6; ++n) {
        SCOPED_TRACE(n);
        const SymmetricGroupFftPlan plan = make_plan(n);
        const auto reference = test::reference_irreps(n);
        const auto group = test::all_permutations_lex(n);
        const std::size_t order = group.size();

        // The reference is tested before it is used as the yardstick. Otherwise a wrong reference
        // matrix could be mistaken for a wrong transform.
        for (const auto& irrep : reference) {
            const std::size_t d = irrep.basis.size();
            for (std::size_t g = 0; g < order; ++g)
                ASSERT_LT(test::max_abs_difference(irrep.rho[g] * test::transpose(irrep.rho[g]), Matrix::identity(d)),
                          1e-13);
            // Up to S_5 the index t enumerates each ordered pair, with g = t / order and h = t %
            // order; S_5 has 120 * 120 = 14400 of them. S_6 would need 518400 matrix products per
            // irrep, so 300 random pairs stand in for the full set.
            const std::size_t pairs = n <= 5 ? order * order : 300;
            for (std::size_t t = 0; t < pairs; ++t) {
                const std::size_t g = n <= 5 ? t / order : rng() % order;
                const std::size_t h = n <= 5 ? t % order : rng() % order;
                // group is in lexicographic order, so the rank of the composed permutation is also
                // its index in rho.
                const std::size_t gh = test::lex_rank(test::compose(group[g], group[h]));
                ASSERT_LT(test::max_abs_difference(irrep.rho[gh], irrep.rho[g] * irrep.rho[h]), 1e-12);
            }
        }

        const std::vector<ComplexF64> x = random_input(order, rng);
        const std::vector<ComplexF64> fourier = transform(plan, 1, x);
        const auto& irreps = plan.top_level().irreps;
        ASSERT_EQ(irreps.size(), reference.size());
        for (std::size_t i = 0; i < irreps.size(); ++i) {
            const std::size_t d = irreps[i].dimension;
            ASSERT_EQ(d, reference[i].basis.size());
            for (std::size_t r = 0; r < d; ++r)
                for (std::size_t c = 0; c < d; ++c) {
                    double re = 0, im = 0;
                    for (std::size_t g = 0; g < order; ++g) {
                        // The matrices are real, so the real and imaginary parts of x can be
                        // summed independently.
                        re += x[g].re * reference[i].rho[g](r, c);
                        im += x[g].im * reference[i].rho[g](r, c);
                    }
                    const ComplexF64 got = block_entry(plan, fourier, i, r, c);
                    EXPECT_NEAR(got.re, re, 1e-13);
                    EXPECT_NEAR(got.im, im, 1e-13);
                }
        }
        // Inverse: x(g) = (1/n!) sum_lambda d tr(rho(g)^T F).
        for (std::size_t g = 0; g < order; ++g) {
            double re = 0, im = 0;
            for (std::size_t i = 0; i < irreps.size(); ++i) {
                const std::size_t d = irreps[i].dimension;
                for (std::size_t r = 0; r < d; ++r)
                    for (std::size_t c = 0; c < d; ++c) {
                        const ComplexF64 f = block_entry(plan, fourier, i, r, c);
                        // Since rho(g) is orthogonal, the trace of rho(g)^T F is the sum over (r,
                        // c) of the entrywise products, and no matrix product is needed. The
                        // weight d belongs to the irrep, and the division by n! follows after the
                        // loop.
                        re += static_cast<double>(d) * reference[i].rho[g](r, c) * f.re;
                        im += static_cast<double>(d) * reference[i].rho[g](r, c) * f.im;
                    }
            }
            EXPECT_NEAR(re / static_cast<double>(order), x[g].re, 1e-13);
            EXPECT_NEAR(im / static_cast<double>(order), x[g].im, 1e-13);
        }
    }
}

// sum_g N^cycles(g) rho(g) = prod over boxes of (N + content) times identity.
void check_cycle_class_function(const SymmetricGroupFftPlan& plan, double colors) {
    const std::size_t n = plan.degree();
    std::vector<ComplexF64> x(plan.order());
    double total = 0;  // sum |x(g)|, the scale of rounding errors
    for (std::size_t rank = 0; rank < plan.order(); ++rank) {
        const auto one_line = lexicographic_permutation(n, rank).value();
        // The input depends only on cycle structure, so each transformed block must be a multiple
        // of the identity. For degree 2 and N = 3 the values are 9 for the identity and 3 for the
        // exchange. Shape [2] then gives 12 = 3 * 4 and shape [1,1] gives 6 = 3 * 2.
        x[rank] = {std::pow(colors, test::cycle_count(Permutation(one_line.begin(), one_line.end()))), 0.0};
        total += x[rank].re;
    }
    const std::vector<ComplexF64> fourier = transform(plan, 1, x);
    const auto& irreps = plan.top_level().irreps;
    for (std::size_t i = 0; i < irreps.size(); ++i) {
        double expected = 1;
        for (std::size_t r = 0; r < irreps[i].shape.size(); ++r)
            for (std::size_t c = 0; c < irreps[i].shape[r]; ++c)
                expected *= colors + static_cast<double>(c) - static_cast<double>(r);
        for (std::size_t r = 0; r < irreps[i].dimension; ++r)
            for (std::size_t c = 0; c < irreps[i].dimension; ++c) {
                const ComplexF64 got = block_entry(plan, fourier, i, r, c);
                // The tolerance scales with the sum of the inputs rather than with the expected
                // value. Large terms cancel in the zero blocks and off-diagonal entries, where a
                // relative bound would allow no rounding at all.
                ASSERT_NEAR(got.re, r == c ? expected : 0.0, 1e-14 * total)
                    << "irrep " << i << " (" << r << ", " << c << ")";
                // Purely real input and real matrices leave the imaginary parts at zero, so this
                // holds without a tolerance.
                ASSERT_EQ(got.im, 0.0);
            }
    }
}

TEST(SymmetricGroupFftTransform, CycleCountClassFunctionIsScalarInEveryIrrep) {
    for (std::size_t n = 2; n <= 8; ++n) {
        SCOPED_TRACE(n);
        const SymmetricGroupFftPlan plan = make_plan(n);
        // The two values of N test different blocks: at 3 the shapes with four or more rows must
        // vanish, at 5 those with six or more.
        check_cycle_class_function(plan, 3.0);
        check_cycle_class_function(plan, 5.0);
    }
}

// At eight lines the naive sum is too slow; the transforms of point masses
// are rho itself, so orthogonality and the homomorphism law are checked on them.
TEST(SymmetricGroupFftTransform, EightLinesTransformPointMassesIntoAnOrthogonalRepresentation) {
    const SymmetricGroupFftPlan plan = make_plan(8);
    const std::size_t order = plan.order();
    std::mt19937_64 rng(8);
    // With a single 1 at rank g, the sum over the group has one term left and the output is
    // rho(g). One transform therefore yields the matrix of g in each irrep.
    const auto delta_transform = [&](std::size_t rank) {
        std::vector<ComplexF64> x(order);
        x[rank] = {1.0, 0.0};
        return transform(plan, 1, x);
    };
    // Copies one block into row-and-column form for matrix arithmetic. It takes the real parts
    // alone, which is where a real point mass puts its matrix.
    const auto block = [&](const std::vector<ComplexF64>& f, std::size_t irrep) {
        const YoungIrrep& y = plan.top_level().irreps[irrep];
        Matrix m(y.dimension);
        for (std::size_t r = 0; r < y.dimension; ++r)
            for (std::size_t c = 0; c < y.dimension; ++c) m(r, c) = f[y.block_offset + c * y.dimension + r].re;
        return m;
    };
    for (int trial = 0; trial < 3; ++trial) {
        const std::size_t g = rng() % order;
        const std::size_t h = rng() % order;
        const auto pg = lexicographic_permutation(8, g).value();
        const auto ph = lexicographic_permutation(8, h).value();
        // The order of composition matters: gh applies h first, matching the product rho(g) rho(h)
        // checked below.
        const std::size_t gh =
            test::lex_rank(test::compose(Permutation(pg.begin(), pg.end()), Permutation(ph.begin(), ph.end())));
        const auto fg = delta_transform(g);
        const auto fh = delta_transform(h);
        const auto fgh = delta_transform(gh);
        for (std::size_t i = 0; i < plan.top_level().irreps.size(); ++i) {
            const Matrix rg = block(fg, i);
            // A rotation keeps its transpose as inverse, so the product must be the identity to
            // rounding. Three transforms per trial serve this check and the product law in each
            // irrep.
            EXPECT_LT(test::max_abs_difference(rg * test::transpose(rg), Matrix::identity(rg.d)), 1e-12);
            EXPECT_LT(test::max_abs_difference(block(fgh, i), rg * block(fh, i)), 1e-12);
        }
    }
    // Plancherel on a random function: sum |x|^2 = (1/N) sum d ||F||^2.
    const std::vector<ComplexF64> x = random_input(order, rng);
    const std::vector<ComplexF64> f = transform(plan, 1, x);
    double direct = 0, fourier = 0;
    for (const ComplexF64& v : x) direct += v.re * v.re + v.im * v.im;
    for (const YoungIrrep& y : plan.top_level().irreps)
        for (std::size_t q = 0; q < y.dimension * y.dimension; ++q) {
            // The norm does not depend on the order of entries, so the block is read straight
            // through its d * d stored values without row and column indices.
            const ComplexF64 v = f[y.block_offset + q];
            fourier += static_cast<double>(y.dimension) * (v.re * v.re + v.im * v.im);
        }
    // The bound is relative to direct, because the sum of squares grows with the 40320 random
    // values.
    EXPECT_NEAR(fourier / static_cast<double>(order), direct, 1e-9 * direct);
}

// The point mass at transposition j (values j and j+1 exchanged) must come
// out as the generator matrix of transposition j in every irrep of S_n:
// entry (t, t) the diagonal of row t, entry (t, partner) its off-diagonal,
// zero elsewhere.  Every stage, the reorder map and the block layout take
// part, and the values are exact (+-1, 1/a and sqrt(1 - 1/a^2) only meet
// zeros on the way).
void check_adjacent_transpositions(const SymmetricGroupFftPlan& plan) {
    const std::size_t n = plan.degree();
    // Written as j + 1 < n so that the unsigned arithmetic cannot wrap at n = 0. Degree n has n -
    // 1 adjacent transpositions.
    for (std::size_t j = 0; j + 1 < n; ++j) {
        SCOPED_TRACE(j);
        Permutation swap(n);
        for (std::size_t q = 0; q < n; ++q) swap[q] = static_cast<int>(q);
        // An exchange is its own inverse, so the one-line form is the same whether it lists images
        // or positions.
        std::swap(swap[j], swap[j + 1]);
        std::vector<ComplexF64> x(plan.order());
        x[test::lex_rank(swap)] = {1.0, 0.0};
        const std::vector<ComplexF64> f = transform(plan, 1, x);
        const auto& irreps = plan.top_level().irreps;
        for (std::size_t i = 0; i < irreps.size(); ++i) {
            const YoungIrrep& y = irreps[i];
            const std::size_t d = y.dimension;
            for (std::size_t t = 0; t < d; ++t) {
                const YoungGenerator& g = y.generators[j * d + t];
                for (std::size_t u = 0; u < d; ++u) {
                    // The diagonal is tested first because a row with diagonal 1 or -1 is its own
                    // partner and would otherwise take its zero off-diagonal. For degree 3 and j =
                    // 1 the [2,1] block is 0.5, sqrt(0.75) in row 0 and sqrt(0.75), -0.5 in row 1.
                    const double expected = u == t ? g.diagonal : (u == g.partner ? g.off_diagonal : 0.0);
                    const ComplexF64 got = block_entry(plan, f, i, t, u);
                    ASSERT_EQ(got.re, expected) << "irrep " << i << " (" << t << ", " << u << ")";
                    ASSERT_EQ(got.im, 0.0);
                }
            }
        }
    }
}

TEST(SymmetricGroupFftTransform, AdjacentTranspositionsTransformToTheirGeneratorMatrices) {
    // Each degree needs n - 1 full transforms over n! inputs, so degree 9 is left to the slow run.
    const std::size_t top = slow_tests_enabled() ? 9 : 8;
    for (std::size_t n = 2; n <= top; ++n) {
        SCOPED_TRACE(n);
        check_adjacent_transpositions(make_plan(n));
    }
}

TEST(SymmetricGroupFftTransform, DocumentedSmallTransforms) {
    const SymmetricGroupFftPlan two = make_plan(2);
    // For S_2 the outputs are the sum and the difference of the two inputs: 1.5 + 0.25 = 1.75 and
    // -2 + 4 = 2, then 1.25 and -6. These numbers are exact in binary, so equality is required.
    const auto f2 = transform(two, 1, {{1.5, -2.0}, {0.25, 4.0}});
    EXPECT_EQ(f2[0], (ComplexF64{1.75, 2.0}));
    EXPECT_EQ(f2[1], (ComplexF64{1.25, -6.0}));

    const SymmetricGroupFftPlan three = make_plan(3);
    std::vector<ComplexF64> unit(6);
    unit[0] = {1, 0};
    // The identity has the identity matrix in each irrep: 1, then the 2 by 2 unit matrix in
    // outputs 1 to 4, then 1.
    const auto identity = transform(three, 1, unit);
    EXPECT_EQ(identity[0].re, 1.0);
    EXPECT_EQ((std::vector<double>{identity[1].re, identity[2].re, identity[3].re, identity[4].re}),
              (std::vector<double>{1, 0, 0, 1}));
    EXPECT_EQ(identity[5].re, 1.0);
    // Clears the earlier point mass before setting the next; with both set, the output would be
    // the sum of two matrices.
    unit[0] = {};
    unit[1] = {1, 0};  // [0, 2, 1], transposition 1
    const auto swap = transform(three, 1, unit);
    const double root = std::sqrt(0.75);
    // The outputs are the trivial irrep, the four entries of [2,1] column by column, and the sign.
    // The matrix is symmetric, so outputs 2 and 3 agree.
    EXPECT_EQ(swap[0].re, 1.0);
    EXPECT_NEAR(swap[1].re, 0.5, 1e-15);
    EXPECT_NEAR(swap[2].re, root, 1e-15);
    EXPECT_NEAR(swap[3].re, root, 1e-15);
    EXPECT_NEAR(swap[4].re, -0.5, 1e-15);
    EXPECT_EQ(swap[5].re, -1.0);
}

// Several lanes give exactly the single-lane values; at degree 3 the single
// lane takes the scalar path, which agrees to rounding.
TEST(SymmetricGroupFftTransform, LanesAgreeWithSingleLaneCalls) {
    std::mt19937_64 rng(3);
    for (std::size_t n : {2u, 3u, 4u, 5u}) {
        SCOPED_TRACE(n);
        const SymmetricGroupFftPlan plan = make_plan(n);
        const std::size_t order = plan.order();
        const std::size_t lanes = 3;
        const auto batch = random_input(order * lanes, rng);
        const auto together = transform(plan, lanes, batch);
        for (std::size_t l = 0; l < lanes; ++l) {
            std::vector<ComplexF64> single(order);
            // Lanes are interleaved: the values of one group element lie side by side, with lane l
            // of element q at q * lanes + l. This gathers one lane into a dense single-lane input.
            for (std::size_t q = 0; q < order; ++q) single[q] = batch[q * lanes + l];
            const auto alone = transform(plan, 1, single);
            for (std::size_t q = 0; q < order; ++q) {
                // The degree 3 single-lane path sums the terms in a different order from the
                // staged transform, so its last bits may differ. The other degrees here must agree
                // exactly.
                if (n == 3) {
                    EXPECT_NEAR(alone[q].re, together[q * lanes + l].re, 1e-14);
                    EXPECT_NEAR(alone[q].im, together[q * lanes + l].im, 1e-14);
                } else {
                    EXPECT_EQ(alone[q], together[q * lanes + l]);
                }
            }
        }
    }
}

TEST(SymmetricGroupFftTransform, RefusesBadCallsBeforeWriting) {
    const SymmetricGroupFftPlan four = make_plan(4);
    const SymmetricGroupFftPlan other_four = make_plan(4);
    const SymmetricGroupFftPlan three = make_plan(3);
    auto workspace = SymmetricGroupFftWorkspace::create(four, 2).value();
    auto foreign = SymmetricGroupFftWorkspace::create(three, 2).value();
    auto same_shape = SymmetricGroupFftWorkspace::create(other_four, 2).value();
    // 48 is 24 group elements times 2 lanes. Outputs start at 7, a value that makes an unwanted
    // write visible afterwards.
    std::vector<ComplexF64> input(48, ComplexF64{1, 1});
    std::vector<ComplexF64> output(48, ComplexF64{7, 7});
    std::vector<ComplexF64> short_output(47, ComplexF64{7, 7});
    // 72 is 24 times 3 lanes. The buffers must have the right length for three lanes, so that the
    // refusal comes from the workspace capacity and not from the value count.
    std::vector<ComplexF64> big_input(72), big_output(72, ComplexF64{7, 7});

    // The calls run while the table is being initialised, so the refused transforms have finished
    // before the messages and the outputs are examined.
    const struct {
        const char* label;
        Status status;
        const char* message;
    } rows[] = {
        {"no lanes", four.transform(0, input, output, workspace), "symmetric-group FFT lane count must be positive"},
        {"value count overflow", four.transform(std::numeric_limits<std::size_t>::max(), input, output, workspace),
         "symmetric-group FFT value count overflows usize"},
        {"short output", four.transform(2, input, short_output, workspace),
         "symmetric-group FFT expected 48 input and output values, got 48 and 47"},
        {"workspace of another degree", four.transform(2, input, output, foreign),
         "symmetric-group FFT workspace does not match the plan"},
        {"lanes beyond capacity", four.transform(3, big_input, big_output, workspace),
         "symmetric-group FFT requested 3 active lanes from workspace capacity 2"},
    };
    test_support::expect_refusals(rows, [](const auto& row) { return row.status; }, CorvestaErrorKind::InvalidArgument);
    for (const ComplexF64& v : output) EXPECT_EQ(v, (ComplexF64{7, 7}));
    for (const ComplexF64& v : short_output) EXPECT_EQ(v, (ComplexF64{7, 7}));
    // A workspace built from a different plan object of the same degree is accepted, so a match
    // does not depend on which plan made it. This success also shows that the refusals above were
    // caused by their one bad argument.
    EXPECT_TRUE(four.transform(2, input, output, same_shape));

    // At degree 3 half of the largest size already overflows once multiplied by the buffer length
    // per lane. At degree 1 there is one group element, so the product still fits and the request
    // fails later, at the allocator's limit.
    const struct {
        const char* label;
        std::size_t degree;
        std::size_t capacity;
        const char* message;
    } workspace_rows[] = {
        {"no lanes", 3, 0, "symmetric-group FFT lane count must be positive"},
        {"buffer overflow", 3, std::numeric_limits<std::size_t>::max() / 2,
         "symmetric-group FFT workspace buffer size overflows usize"},
        {"unallocatable buffer", 1, std::numeric_limits<std::size_t>::max(),
         "FFT permutation buffer allocation failed: capacity exceeds the allocator maximum"},
    };
    test_support::expect_refusals(
        workspace_rows,
        [&](const auto& row) { return SymmetricGroupFftWorkspace::create(make_plan(row.degree), row.capacity); },
        CorvestaErrorKind::InvalidArgument);
}

// Ten lines: built once, opt-in (CORVESTA_SLOW_TESTS=1).
TEST(SymmetricGroupFftTransform, TenLinesSmoke) {
    // GTEST_SKIP returns from the test body, so the large plan below is not built in a normal run.
    if (!slow_tests_enabled()) GTEST_SKIP() << "set CORVESTA_SLOW_TESTS=1";
    const SymmetricGroupFftPlan plan = make_plan(10);
    // 10! = 3628800 elements, and 10 has 42 partitions, one for each irrep.
    EXPECT_EQ(plan.order(), 3628800u);
    EXPECT_EQ(plan.top_level().irreps.size(), 42u);
    EXPECT_EQ(plan.max_block_dimension(), 768u);
    check_cycle_class_function(plan, 3.0);
    check_adjacent_transpositions(plan);
}

// The butterflies' row operations: every variant the host runs, the
// baseline too, gives the scalar formula value by value, bit for bit, on
// random rows (specials among them) at every offset below a vector and
// lengths below, at and across the vector widths; nothing past a row
// changes.
TEST(YoungRowKernels, EveryVariantIsTheScalarFormula) {
    // The baseline is put in first and without a null check. The lookup of the other variants can
    // give null, and those are left out instead of failing the test.
    std::vector<const YoungRowKernels*> variants{young_row_kernels(BuiltinKernelIsa::Baseline)};
    for (const BuiltinKernelIsa v : {BuiltinKernelIsa::Avx2Fma, BuiltinKernelIsa::Avx512})
        if (const YoungRowKernels* t = young_row_kernels(v)) variants.push_back(t);
    // The coefficients have the shape of a real generator with a = 3: 1/3 and sqrt(1 - 1/9), with
    // the diagonal's sign reversed for the partner row.
    const double a = 1.0 / 3.0, b = std::sqrt(8.0 / 9.0), a2 = -1.0 / 3.0, b2 = b;
    // A byte comparison tells -0 from +0, which == does not. It covers the whole vector, so the
    // values before and after the row act as guards.
    const auto same = [](const std::vector<double>& x, const std::vector<double>& y) {
        return std::memcmp(x.data(), y.data(), x.size() * sizeof(double)) == 0;
    };
    for (const std::size_t n : {1u, 2u, 7u, 8u, 16u, 65u}) {
        for (const std::size_t offset : {0u, 1u, 3u}) {
            std::mt19937_64 rng(n * 7 + offset);
            std::uniform_real_distribution<double> u(-2.0, 2.0);
            std::vector<double> k(offset + n + 2), p(k.size()), q(k.size());
            for (std::vector<double>* row : {&k, &p, &q})
                for (double& x : *row) x = u(rng);
            // Negating -0 must give +0, which a subtraction from zero would also give for this
            // value but not for +0, where the sign has to flip to -0.
            k[offset] = -0.0;
            // The partner values are finite, so the infinity yields infinities and no NaN, and
            // comparing bits stays meaningful.
            p[offset + n - 1] = std::numeric_limits<double>::infinity();
            // The expected rows are copies, so the loop reads the old k and p for both results.
            // Updating in place would feed the new k into the partner row.
            std::vector<double> want_k = k, want_p = p, want_neg = k, want_add = k;
            for (std::size_t i = offset; i < offset + n; ++i) {
                want_k[i] = b * p[i] + a * k[i];
                want_p[i] = a2 * p[i] + b2 * k[i];
                want_neg[i] = -k[i];
                want_add[i] = k[i] + q[i];
            }
            for (const YoungRowKernels* variant : variants) {
                SCOPED_TRACE(std::string(variant->name) + ", " + std::to_string(n) + " values at " +
                             std::to_string(offset));
                // The kernels write in place, so each variant starts from fresh copies.
                std::vector<double> gk = k, gp = p, gneg = k, gadd = k;
                variant->mix(gk.data() + offset, gp.data() + offset, a, b, a2, b2, n);
                variant->negate(gneg.data() + offset, n);
                variant->add(gadd.data() + offset, q.data() + offset, n);
                EXPECT_TRUE(same(gk, want_k));
                EXPECT_TRUE(same(gp, want_p));
                EXPECT_TRUE(same(gneg, want_neg));
                EXPECT_TRUE(same(gadd, want_add));
            }
        }
    }
}

// One butterfly stage as the row-major butterfly spells it, read from the
// plan's irreps (not its stage tables): W row by row (entry (r, c) at
// (r·d + c)·n), the child blocks copied in, every generator from the last
// down to the coset's applied a row pair or a negated row at a time, W's
// transpose added into the destination block.
std::vector<double> row_major_stage(const YoungLevel& level, const YoungLevel& child_level,
                                    const std::vector<double>& source, std::size_t order, std::size_t lanes) {
    // Row lengths are counted in doubles, a real and an imaginary part for each lane.
    const std::size_t n = 2 * lanes;
    const std::size_t stage = level.degree;
    std::vector<double> out(order * n, 0.0);
    // A stage works on independent chunks of level.coefficient_count group elements. Stage 2 of
    // S_4, for example, has 12 chunks of 2.
    for (std::size_t e = 0; e < order; e += level.coefficient_count) {
        double* chunk = out.data() + e * n;
        for (std::size_t i = 0; i < stage; ++i) {
            // Coset i supplies one complete child transform. In stage 3 each child has 2
            // coefficients, so coset 1 of a chunk starts at element 2.
            const double* coset = source.data() + (e + i * child_level.coefficient_count) * n;
            for (const YoungIrrep& irrep : level.irreps) {
                const std::size_t d = irrep.dimension;
                // W starts at zero because the child blocks fill its diagonal alone; the rest must
                // be zero before the generators mix rows.
                std::vector<double> w(d * d * n, 0.0);
                for (const YoungBranch& branch : irrep.branches) {
                    const YoungIrrep& child = child_level.irreps[branch.child];
                    const std::size_t m = child.dimension;
                    for (std::size_t j = 0; j < m; ++j)
                        for (std::size_t k = 0; k < m; ++k)
                            for (std::size_t v = 0; v < n; ++v)
                                w[((branch.base + k) * d + branch.base + j) * n + v] =
                                    coset[(child.block_offset + j * m + k) * n + v];
                }
                // The test compares the old j and then lowers it, so the body runs from stage - 2
                // down to i. At stage 3, coset 0 applies generators 1 and 0, coset 1 applies
                // generator 1, and coset 2 applies none. The order matters because the generators
                // do not commute in general.
                for (std::size_t j = stage - 1; j-- > i;) {
                    const YoungGenerator* g = irrep.generators.data() + j * d;
                    for (std::size_t k = 0; k < d; ++k) {
                        const std::size_t p = g[k].partner;
                        double* rk = w.data() + k * d * n;
                        double* rp = w.data() + p * d * n;
                        // The conditions in the loop headers choose the case. A row that is its
                        // own partner is negated for diagonal -1 and left alone for 1. A pair is
                        // mixed once, from its lower row; the visit from the higher row does
                        // nothing.
                        for (std::size_t x = 0; x < d * n && p == k && g[k].diagonal == -1.0; ++x) rk[x] = -rk[x];
                        for (std::size_t x = 0; x < d * n && p > k; ++x) {
                            // Both old values are saved first, since each new value depends on
                            // both.
                            const double wk = rk[x];
                            const double wp = rp[x];
                            rk[x] = g[k].off_diagonal * wp + g[k].diagonal * wk;
                            rp[x] = g[p].diagonal * wp + g[p].off_diagonal * wk;
                        }
                    }
                }
                for (std::size_t c = 0; c < d; ++c)
                    for (std::size_t r = 0; r < d; ++r)
                        for (std::size_t v = 0; v < n; ++v)
                            chunk[(irrep.block_offset + c * d + r) * n + v] += w[(r * d + c) * n + v];
            }
        }
    }
    return out;
}

// Equal bits, or both NaN: an infinity times a zero makes the default NaN,
// and which of two NaNs a sum keeps may follow the operand order the
// compiler picked, which no variant promises.
bool same_or_both_nan(double x, double y) {
    // Outside the NaN case the bits must match, so zeros of opposite sign count as different.
    if (std::isnan(x) || std::isnan(y)) return std::isnan(x) && std::isnan(y);
    return std::memcmp(&x, &y, sizeof x) == 0;
}

// Every stage of S_2 ... S_6 through every variant the host runs, the
// baseline too, against the row-major form: lanes below, at and across the
// vector widths, buffers at offsets below a vector, −0 and an infinity among
// the values; nothing outside the destination changes.
TEST(YoungRowKernels, EveryVariantsStagesAreTheRowMajorButterfly) {
    std::vector<const YoungRowKernels*> variants{young_row_kernels(BuiltinKernelIsa::Baseline)};
    for (const BuiltinKernelIsa v : {BuiltinKernelIsa::Avx2Fma, BuiltinKernelIsa::Avx512})
        if (const YoungRowKernels* t = young_row_kernels(v)) variants.push_back(t);
    // A value outside the random range of -2 to 2, so that a stray write or a leftover entry
    // stands out.
    constexpr double kGuard = 12345.0;
    for (std::size_t degree = 2; degree <= 6; ++degree) {
        const SymmetricGroupFftPlan plan = make_plan(degree);
        const std::size_t order = plan.order();
        // levels() is indexed by degree, and stage s turns level s - 1 blocks into level s blocks.
        // Stages below the plan's degree run over several chunks of the same buffer.
        for (std::size_t s = 2; s <= degree; ++s) {
            const YoungLevel& level = plan.levels()[s];
            const YoungLevel& child = plan.levels()[s - 1];
            const YoungStage stage = young_stage_of(level, child);
            for (const std::size_t lanes : {1u, 2u, 3u, 4u, 5u, 8u, 9u}) {
                const std::size_t n = 2 * lanes;
                // Varies the start of the buffers from 0 to 3 doubles without another loop. Degree
                // 3, stage 2 and one lane give 6 % 4 = 2.
                const std::size_t offset = (degree + s + lanes) % 4;
                std::mt19937_64 rng(degree * 1000 + s * 10 + lanes);
                std::uniform_real_distribution<double> u(-2.0, 2.0);
                std::vector<double> source(order * n);
                for (double& x : source) x = u(rng);
                source[rng() % source.size()] = -0.0;
                source[rng() % source.size()] = -0.0;
                // Written last, so the infinity is present even if a random position repeats one
                // chosen for -0.
                source[rng() % source.size()] = std::numeric_limits<double>::infinity();
                const std::vector<double> want = row_major_stage(level, child, source, order, lanes);
                for (const YoungRowKernels* variant : variants) {
                    SCOPED_TRACE(std::string(variant->name) + ", S_" + std::to_string(degree) + " stage " +
                                 std::to_string(s) + ", " + std::to_string(lanes) + " lanes at " +
                                 std::to_string(offset));
                    std::vector<double> from(offset + source.size(), kGuard);
                    std::copy(source.begin(), source.end(), from.begin() + static_cast<std::ptrdiff_t>(offset));
                    // The destination starts with guard values instead of zeros, so a stage that
                    // added to old contents would give wrong results. Eight more doubles follow it
                    // to catch writes past the end.
                    std::vector<double> to(offset + order * n + 8, kGuard);
                    // Sized for the largest block of the plan, d * d entries of n doubles. It is
                    // filled with guard values, so results must not depend on what the workspace
                    // held before.
                    std::vector<double> workspace(offset + plan.max_block_dimension() * plan.max_block_dimension() * n,
                                                  kGuard);
                    variant->butterfly_stage(stage, from.data() + offset, to.data() + offset, workspace.data() + offset,
                                             order, lanes);
                    // Differences are counted and reported once, since a separate failure per
                    // value would flood the output.
                    std::size_t differ = 0;
                    for (std::size_t x = 0; x < want.size(); ++x)
                        differ += same_or_both_nan(to[offset + x], want[x]) ? 0 : 1;
                    EXPECT_EQ(differ, 0u);
                    for (std::size_t x = 0; x < offset; ++x) EXPECT_EQ(to[x], kGuard);
                    for (std::size_t x = offset + order * n; x < to.size(); ++x) EXPECT_EQ(to[x], kGuard);
                    // The source must come back unchanged, bit for bit.
                    EXPECT_EQ(std::memcmp(from.data() + offset, source.data(), source.size() * sizeof(double)), 0);
                }
            }
        }
    }
}

// The flat operation lists against the nested walk they replace: every
// stage of S_2 ... S_6 through every variant the host runs, on tiles of one
// point, of seven and eight (below and at the straight-line width), of 64
// and (up to S_5, where S_6 would take most of the test's time on the same
// code as 64) of 1000, bit for bit against the walk and against the
// baseline, with −0 (a fifth of the values), infinities and a NaN among the
// values.
TEST(YoungRowKernels, EveryVariantsStagesAreTheNestedWalk) {
    std::vector<const YoungRowKernels*> variants{young_row_kernels(BuiltinKernelIsa::Baseline)};
    for (const BuiltinKernelIsa v : {BuiltinKernelIsa::Avx2Fma, BuiltinKernelIsa::Avx512})
        if (const YoungRowKernels* t = young_row_kernels(v)) variants.push_back(t);
    for (std::size_t degree = 2; degree <= 6; ++degree) {
        const SymmetricGroupFftPlan plan = make_plan(degree);
        const std::size_t order = plan.order();
        for (std::size_t s = 2; s <= degree; ++s) {
            const YoungStage stage = young_stage_of(plan.levels()[s], plan.levels()[s - 1]);
            for (const std::size_t lanes : {1u, 7u, 8u, 64u, 1000u}) {
                // S_6 with 1000 lanes would hold 720 * 2000 = 1440000 doubles per buffer for each
                // of five stages.
                if (lanes == 1000 && degree > 5) continue;
                const std::size_t n = 2 * lanes;
                std::mt19937_64 rng(degree * 100000 + s * 10000 + lanes);
                std::uniform_real_distribution<double> u(-2.0, 2.0);
                std::vector<double> source(order * n);
                // One draw in five selects -0. The second draw happens only for the other values,
                // and the fixed seed keeps the whole sequence repeatable.
                for (double& x : source) x = rng() % 5 == 0 ? -0.0 : u(rng);
                source[rng() % source.size()] = std::numeric_limits<double>::infinity();
                source[rng() % source.size()] = -std::numeric_limits<double>::infinity();
                // The NaN is written after the infinities, so it survives if the random positions
                // coincide.
                source[rng() % source.size()] = std::numeric_limits<double>::quiet_NaN();
                std::vector<double> want(order * n);
                test::walk_young_stage(stage, source.data(), want.data(), order, lanes);
                std::vector<double> baseline;
                for (const YoungRowKernels* variant : variants) {
                    SCOPED_TRACE(std::string(variant->name) + ", S_" + std::to_string(degree) + " stage " +
                                 std::to_string(s) + ", " + std::to_string(lanes) + " lanes");
                    std::vector<double> to(order * n, 12345.0);
                    std::vector<double> workspace(plan.max_block_dimension() * plan.max_block_dimension() * n);
                    variant->butterfly_stage(stage, source.data(), to.data(), workspace.data(), order, lanes);
                    // The baseline is first in the list, so the first pass stores its output and
                    // is compared with itself. Later variants are compared with that copy.
                    if (baseline.empty()) baseline = to;
                    std::size_t differ = 0;
                    std::size_t against_baseline = 0;
                    for (std::size_t x = 0; x < want.size(); ++x) {
                        // Two counters keep the questions apart: whether a variant departs from
                        // the nested walk, and whether it departs from the baseline.
                        differ += same_or_both_nan(to[x], want[x]) ? 0 : 1;
                        against_baseline += same_or_both_nan(to[x], baseline[x]) ? 0 : 1;
                    }
                    EXPECT_EQ(differ, 0u);
                    EXPECT_EQ(against_baseline, 0u);
                }
            }
        }
    }
}

// The dense block's sums written out from their definition, lane by lane:
// rows i, then the diagonal coefficient's k terms and each later row j's.
std::vector<double> plain_dense_block(const std::vector<double>& values, const std::vector<double>& block,
                                      std::size_t d, double x, std::size_t lanes, std::vector<double> reduced) {
    // Entry q = i * d + k holds row i and column k, with lanes side by side and the real part
    // before the imaginary part.
    const auto re = [&](std::size_t q, std::size_t l) { return values[2 * (q * lanes + l)]; };
    const auto im = [&](std::size_t q, std::size_t l) { return values[2 * (q * lanes + l) + 1]; };
    for (std::size_t l = 0; l < lanes; ++l)
        for (std::size_t i = 0; i < d; ++i) {
            const double diagonal = block[i * d + i] * x;
            // A zero coefficient skips its terms altogether. Multiplying them by zero would not be
            // the same, since zero times an infinity is NaN and would spoil the sum.
            for (std::size_t k = 0; k < d && diagonal != 0.0; ++k) {
                const std::size_t q = i * d + k;
                // The nesting of the fused operations is part of the expected result: im * im is
                // rounded first, and the other two steps round once each. A different grouping
                // could change the last bit.
                reduced[l] = std::fma(diagonal, std::fma(re(q, l), re(q, l), im(q, l) * im(q, l)), reduced[l]);
            }
            for (std::size_t j = i + 1; j < d; ++j) {
                // The two mirrored coefficients share one real product of rows i and j, so they
                // are added first. With 0.75 and -0.75 the sum is exactly zero and the pair drops
                // out.
                const double c = (block[i * d + j] + block[j * d + i]) * x;
                for (std::size_t k = 0; k < d && c != 0.0; ++k) {
                    const std::size_t u = i * d + k;
                    const std::size_t w = j * d + k;
                    reduced[l] = std::fma(c, std::fma(re(u, l), re(w, l), im(w, l) * im(u, l)), reduced[l]);
                }
            }
        }
    // reduced was taken by value and already held the starting sums, so the result is those sums
    // plus the block's terms, and the caller's copy stays as it was.
    return reduced;
}

// The dense colour block through every variant the host runs against the
// plain sums and the baseline: lanes below, at and across the vector widths
// (one lane block and a tail), buffers at offsets below a vector, coefficients
// that vanish (a zero diagonal, an antisymmetric pair) so their terms are
// left out, −0, infinities and a NaN among the values and the sums; no value
// beside the lanes' sums changes.
TEST(YoungRowKernels, EveryVariantsDenseBlockIsThePlainSum) {
    std::vector<const YoungRowKernels*> variants{young_row_kernels(BuiltinKernelIsa::Baseline)};
    for (const BuiltinKernelIsa v : {BuiltinKernelIsa::Avx2Fma, BuiltinKernelIsa::Avx512})
        if (const YoungRowKernels* t = young_row_kernels(v)) variants.push_back(t);
    constexpr double kGuard = 12345.0;
    for (const std::size_t d : {1u, 2u, 3u, 4u, 5u, 6u, 9u}) {
        // The counts include sizes that leave a tail after full vectors, such as 9 = 8 + 1, 12 = 8
        // + 4 and 17 = 16 + 1.
        for (const std::size_t lanes : {1u, 2u, 3u, 4u, 5u, 7u, 8u, 9u, 12u, 16u, 17u}) {
            const std::size_t offset = (d + lanes) % 4;
            std::mt19937_64 rng(d * 100 + lanes);
            std::uniform_real_distribution<double> u(-2.0, 2.0);
            std::vector<double> values(2 * d * d * lanes);
            for (double& v : values) v = u(rng);
            std::vector<double> block(d * d);
            for (double& b : block) b = u(rng);
            // Row 1 exists only from d = 2 on; with d = 1 these writes would fall outside the
            // block.
            if (d >= 2) {
                block[1 * d + 1] = 0.0;          // no diagonal terms for row 1
                block[0 * d + 1] = 0.75;         // rows 0 and 1: the coefficient
                block[1 * d + 0] = -0.75;        // vanishes
            }
            std::vector<double> reduced(lanes);
            for (double& r : reduced) r = u(rng);
            reduced[0] = -0.0;
            values[rng() % values.size()] = -0.0;
            values[rng() % values.size()] = std::numeric_limits<double>::infinity();
            values[rng() % values.size()] = -std::numeric_limits<double>::infinity();
            // This is the imaginary part of entry 0 in the last lane. It spoils that lane's sum
            // alone, so the other lanes still get a comparison that the NaN does not hide.
            if (lanes > 2) values[2 * (lanes - 1) + 1] = std::numeric_limits<double>::quiet_NaN();
            // 5/16 is exact in binary, so the factor itself brings in no rounding.
            const double x = 0.3125;
            const std::vector<double> want = plain_dense_block(values, block, d, x, lanes, reduced);
            std::vector<double> baseline;
            for (const YoungRowKernels* variant : variants) {
                SCOPED_TRACE(std::string(variant->name) + ", d " + std::to_string(d) + ", " + std::to_string(lanes) +
                             " lanes at " + std::to_string(offset));
                std::vector<double> from(offset + values.size(), kGuard);
                std::copy(values.begin(), values.end(), from.begin() + static_cast<std::ptrdiff_t>(offset));
                std::vector<double> to(offset + lanes + 8, kGuard);
                // The kernel adds to what is already there, so the starting sums are copied in for
                // each variant.
                std::copy(reduced.begin(), reduced.end(), to.begin() + static_cast<std::ptrdiff_t>(offset));
                variant->dense_block(from.data() + offset, block.data(), d, x, lanes, to.data() + offset);
                std::size_t differ = 0;
                for (std::size_t l = 0; l < lanes; ++l) differ += same_or_both_nan(to[offset + l], want[l]) ? 0 : 1;
                EXPECT_EQ(differ, 0u);
                // Takes out just the lanes' sums, without the guards around them, to keep as the
                // baseline or compare with it.
                const std::vector<double> got(to.begin() + static_cast<std::ptrdiff_t>(offset),
                                              to.begin() + static_cast<std::ptrdiff_t>(offset + lanes));
                if (baseline.empty()) baseline = got;
                std::size_t against_baseline = 0;
                for (std::size_t l = 0; l < lanes; ++l)
                    against_baseline += same_or_both_nan(got[l], baseline[l]) ? 0 : 1;
                EXPECT_EQ(against_baseline, 0u);
                // Guards on both sides of the sums must survive, including the eight doubles after
                // the last lane, where a full-width store for a short tail would land.
                for (std::size_t y = 0; y < offset; ++y) EXPECT_EQ(to[y], kGuard);
                for (std::size_t y = offset + lanes; y < to.size(); ++y) EXPECT_EQ(to[y], kGuard);
                EXPECT_EQ(std::memcmp(from.data() + offset, values.data(), values.size() * sizeof(double)), 0);
            }
        }
    }
}

}  // namespace
}  // namespace corvesta
