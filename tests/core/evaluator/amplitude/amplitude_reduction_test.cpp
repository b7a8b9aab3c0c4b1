// The amplitude reduction of the compiled lane against a naive reference:
// expanded, repeated, Klein-four and Walsh contractions of random amplitudes
// equal Σ f·Re(W·A_L·conj A_R) over the contraction entries (the Klein-four
// transform's factor 0.5 per amplitude is matched by its unscaled weights);
// the q q̄ → g g colour matrix reproduces on unit amplitudes; and the
// builders' refusal tables.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <numeric>
#include <random>

#include "core/evaluator/amplitude/amplitude_evaluator.hpp"
#include "core/evaluator/amplitude/color_contraction.hpp"
#include "tests/support/refusal_table.hpp"

namespace corvesta::amplitude {
namespace {

using generic_plan::GenericColorContractionEntryManifest;
using generic_plan::GenericColorContractionManifest;
using generic_plan::GenericRepeatedColorContractionBlockManifest;
using generic_plan::GenericRepeatedColorContractionEntryManifest;

// Group g holds component g alone. Ids start at 10, so an id mistaken for a position, or the
// reverse, cannot give the right answer by chance.
std::vector<CoherentAmplitudeGroup> single_groups(std::uint64_t count) {
    std::vector<CoherentAmplitudeGroup> groups;
    for (std::uint64_t g = 0; g < count; ++g) groups.push_back({{g}, {}, static_cast<std::int64_t>(10 + g), 1.0, 1.0});
    return groups;
}

// Component i of point p is at p * k + i, with both parts drawn between -1 and 1. C++ leaves the
// order of the two draws open, so the values may differ between compilers; the tests compute their
// reference from the same array, so this does not matter.
std::vector<Complex> random_amplitudes(std::uint64_t n, std::uint64_t k, unsigned seed) {
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    std::vector<Complex> a;
    for (std::uint64_t i = 0; i < n * k; ++i) a.emplace_back(u(rng), u(rng));
    return a;
}

// Σ f·Re(W·A_L·conj A_R) over (left, right, W, f) of group sums.
double naive(std::span<const Complex> sums, std::span<const ColorContractionTerm> terms) {
    // left and right are positions in sums, so sums must follow the order of the coherent groups.
    // The real part is taken after the complex weight is applied: W = i, A_L = 1 and A_R = i give
    // Re(i · 1 · (-i)) = 1.
    double total = 0.0;
    for (const auto& t : terms) total += t.factor * (t.weight * sums[t.left] * std::conj(sums[t.right])).real();
    return total;
}

// Runs the reduction with unit weights, no sector labels and no selection, so the result depends
// on the amplitudes, the groups and the contraction alone. The array a must hold n * k values; one
// number per point comes back.
std::vector<double> reduce(std::span<const Complex> a, std::uint64_t n, std::uint64_t k,
                           std::span<const CoherentAmplitudeGroup> groups, CompiledColorContraction* c) {
    const std::vector<double> w(k, 1.0);
    const std::vector<std::optional<std::int64_t>> sectors(k);
    std::vector<double> out(n);
    Status st = reduce_generic_amplitude_groups({a, k, k, w, w, sectors, groups, true}, n, out, std::nullopt, c);
    // EXPECT is needed here because a gtest ASSERT returns without a value, which does not compile
    // in a function returning a vector. The error text is read only when the check fails.
    EXPECT_TRUE(st) << st.error().message;
    return out;
}

// The first dereference opens the result and the second the object inside it. The caller gets its
// own copy, which is not const, because reduce() takes a mutable pointer to it.
CompiledColorContraction compiled(const GenericColorContractionManifest& m, std::span<const CoherentAmplitudeGroup> g) {
    auto c = compile_color_contraction(m, g);
    EXPECT_TRUE(c) << c.error().message;
    return **c;
}

// A repeated block over `components` copies of the local groups whose
// matrix is M[i][j] = f(i XOR j) inside each coset of `order` positions (and
// `cross` between the two cosets when there are two).
GenericColorContractionManifest xor_invariant_block(std::uint64_t components, std::uint64_t order, std::uint64_t cosets,
                                                    std::span<const double> f, double cross) {
    GenericColorContractionManifest m;
    m.supported = true;
    m.group_count = components * order * cosets;
    GenericRepeatedColorContractionBlockManifest block;
    block.component_count = components;
    const std::uint64_t local = order * cosets;
    // Position q * components + c belongs to component c of local group q, so the copies of one
    // local group are adjacent. The ids count up from 10 exactly as in single_groups(), which
    // makes the mapping the identity by position.
    for (std::uint64_t q = 0; q < local; ++q)
        for (std::uint64_t c = 0; c < components; ++c)
            block.component_group_ids.push_back(static_cast<std::int64_t>(10 + q * components + c));
    for (std::uint64_t i = 0; i < local; ++i) {
        // Only the upper triangle is stored. The factor 2.0 off the diagonal stands for the mirror
        // element (j, i), whose real part is the same because the weight is real.
        for (std::uint64_t j = i; j < local; ++j) {
            const bool same = i / order == j / order;
            // With order 4, i = 1 and j = 3 take f[1 ^ 3] = f[2], the same value as i = 0 and j =
            // 2. The factorised forms require this invariance. f must have at least order values.
            const double v = same ? f[(i % order) ^ (j % order)] : cross;
            // A zero element gets no entry, so the number of entries depends on f. With f[0] and
            // f[1] nonzero, entries[0] is (0, 0) and entries[1] is (0, 1), and the refusal tests
            // below count on that when they edit entries by index.
            if (v == 0.0) continue;
            block.entries.push_back({i, j, {v, 0.0}, std::nullopt, i == j ? 1.0 : 2.0});
        }
    }
    m.repeated_block = std::move(block);
    return m;
}

// The naive value of a repeated block: every component contracts its own
// local groups with the block entries.
double naive_repeated(std::span<const Complex> point, const GenericColorContractionManifest& m,
                      std::span<const CoherentAmplitudeGroup> groups) {
    const auto& block = *m.repeated_block;
    const std::uint64_t c = block.component_count;
    double total = 0.0;
    for (std::uint64_t comp = 0; comp < c; ++comp) {
        // Goes from local position to id and from id to group. Only the first member is read, so
        // the groups must have one member each; an id without a group counts as a zero amplitude.
        auto amplitude = [&](std::uint64_t q) {
            const std::int64_t id = block.component_group_ids[q * c + comp];
            for (const auto& g : groups)
                if (g.id == id) return point[g.members[0]];
            return Complex{};
        };
        // The entry indices are local positions here, not group ids as in expanded entries. Both
        // amplitudes come from the same component, so no term joins two components.
        for (const auto& e : block.entries)
            total += e.symmetry_factor * (Complex(e.weight[0], e.weight[1]) * amplitude(e.left_group_index) *
                                          std::conj(amplitude(e.right_group_index)))
                                             .real();
    }
    return total;
}

// One component's value through the factorisation tables, read as the
// Walsh colour kernels are: each coset's amplitudes replaced by
// scale × Σ_k (-1)^popcount(x & k) A[coset[k]], then Σ value × Re(conj Â_l Â_r).
double walsh_tables_value(std::vector<Complex> local, const WalshColorKernels& tables) {
    for (const auto& coset : tables.cosets) {
        // The whole transform is collected before anything is written back, since each new value
        // needs all the old amplitudes of its coset. For a coset of four, x = 3 gives A0 - A1 - A2
        // + A3, because 3 & k has 0, 1, 1 and 2 bits set.
        std::vector<Complex> hat(coset.size());
        for (std::size_t x = 0; x < coset.size(); ++x)
            for (std::size_t k = 0; k < coset.size(); ++k)
                hat[x] += (std::popcount(x & k) % 2 == 0 ? 1.0 : -1.0) * local[coset[k]];
        // After this, slot coset[x] holds the transformed value for x and no longer an amplitude.
        // The coefficients address these slots by local position, so every coset must be done
        // before the sum below.
        for (std::size_t x = 0; x < coset.size(); ++x) local[coset[x]] = hat[x] * tables.amplitude_scale;
    }
    // The conjugate sits on the left factor here and on the right one in naive(). With a real
    // coefficient both give the same real part.
    double total = 0.0;
    for (const auto& c : tables.coefficients)
        total += c.value.re * (std::conj(local[c.left_local_group]) * local[c.right_local_group]).real();
    return total;
}

// Every ordered pair of groups gets its own complex weight and factor, so (l, r) and (r, l) are
// unrelated and no symmetry can hide a swapped index.
TEST(AmplitudeReduction, ExpandedContractionOfGroupSums) {
    // Ten components in six groups, two of them coherent pairs.
    std::vector<CoherentAmplitudeGroup> groups = single_groups(4);
    // Group 20 sums components 4 and 5, and group -3 sums components 6 to 9. The negative id
    // stands last, so the ids are not in ascending order and cannot stand in for positions.
    groups.push_back({{4, 5}, {}, 20, 1.0, 1.0});
    groups.push_back({{6, 7, 8, 9}, {}, -3, 1.0, 1.0});
    GenericColorContractionManifest m;
    m.supported = true;
    m.group_count = groups.size();
    std::mt19937_64 rng(7);
    std::uniform_real_distribution<double> u(-2.0, 2.0);
    for (const auto& l : groups)
        for (const auto& r : groups) m.entries.push_back({l.id, r.id, {u(rng), u(rng)}, std::nullopt, u(rng)});
    CompiledColorContraction c = compiled(m, groups);
    const std::uint64_t n = 37, k = 10;
    const auto a = random_amplitudes(n, k, 11);
    const auto out = reduce(a, n, k, groups, &c);
    for (std::uint64_t p = 0; p < n; ++p) {
        // Members are added as complex numbers before anything is contracted. The sums are pushed
        // in the order of groups, which is the order that left and right in the terms refer to.
        std::vector<Complex> sums;
        for (const auto& g : groups) {
            Complex s{};
            for (auto mbr : g.members) s += a[p * k + mbr];
            sums.push_back(s);
        }
        // The bound grows with the value but stays at 1e-13 near zero, where terms cancel and a
        // purely relative bound would be too strict.
        EXPECT_NEAR(out[p], naive(sums, c.terms), 1e-13 * (1.0 + std::abs(out[p])));
    }
}

// Checks two routes against the naive sum: the reduction itself and, for factorised rows, the
// tables read back by walsh_tables_value(). A factorisation may change how a value is computed but
// not the value.
TEST(AmplitudeReduction, RepeatedAndFactorizedBlocksEqualTheNaiveSum) {
    struct Row {
        const char* label;
        std::uint64_t components, order, cosets;
        std::vector<double> f;
        double cross;
        std::optional<generic_plan::GenericFactorizedColorContractionBlockManifest> factorized;
    };
    // In the first Klein-four row the character sums are 16/3 - 2/3 + 0.5 + 0.25 = 65/12 for x = 0
    // and 16/3 + 2/3 + 0.5 - 0.25 = 6.25 for x = 1. In the rank 3 row f[7] is zero, so the four
    // pairs with i XOR j = 7 have no entry. The cross value is zero throughout, so two cosets do
    // not couple.
    const std::vector<Row> rows = {
        {"repeated, complex-free", 3, 4, 1, {1.5, -0.25, 0.75, 0.125}, 0.0, std::nullopt},
        {"klein-four, one coset",
         2,
         4,
         1,
         {16.0 / 3, -2.0 / 3, 0.5, 0.25},
         0.0,
         generic_plan::GenericFactorizedColorContractionBlockManifest(generic_plan::KleinFourWalsh{{{0, 1, 2, 3}}})},
        {"klein-four, two cosets",
         3,
         4,
         2,
         {2.0, 1.0, -1.0, 0.5},
         0.0,
         generic_plan::GenericFactorizedColorContractionBlockManifest(
             generic_plan::KleinFourWalsh{{{0, 1, 2, 3}, {4, 5, 6, 7}}})},
        {"walsh, rank 3",
         2,
         8,
         1,
         {3.0, -1.0, 0.5, 0.25, 2.0, -0.75, 1.25, 0.0},
         0.0,
         generic_plan::GenericFactorizedColorContractionBlockManifest(
             generic_plan::ElementaryAbelianWalsh{3, {{0, 1, 2, 3, 4, 5, 6, 7}}})},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        // m0 stays in the plain repeated form and feeds the reference, while m differs from it
        // only in the factorisation.
        const auto m0 = xor_invariant_block(row.components, row.order, row.cosets, row.f, row.cross);
        auto m = m0;
        m.repeated_block->factorized_block = row.factorized;
        const std::uint64_t k = row.components * row.order * row.cosets;
        const auto groups = single_groups(k);
        CompiledColorContraction c = compiled(m, groups);
        EXPECT_EQ(c.klein_four.has_value() || c.walsh.has_value(), row.factorized.has_value());
        // ASSERT, because both optionals are dereferenced further down for the factorised rows.
        ASSERT_EQ(c.factorization.has_value(), row.factorized.has_value());
        ASSERT_EQ(c.factorization_tables.has_value(), row.factorized.has_value());
        if (row.factorized) {
            const bool klein = std::holds_alternative<generic_plan::KleinFourWalsh>(*row.factorized);
            EXPECT_EQ(c.factorization->kind, klein ? ContractionFactorizationKind::KleinFourWalsh
                                                   : ContractionFactorizationKind::ElementaryAbelianWalsh);
            // The rank is the base-2 logarithm of the coset size: 4 = 2^2 for Klein-four and 8 =
            // 2^3 for the Walsh row.
            EXPECT_EQ(c.factorization->rank, klein ? 2u : 3u);
            EXPECT_EQ(c.factorization->coset_count, row.cosets);
            // The rows list their cosets in ascending order and cover every local group once, so
            // the flattened coset indices are simply 0, 1, 2 and so on.
            std::vector<std::uint32_t> identity(row.order * row.cosets);
            std::iota(identity.begin(), identity.end(), 0u);
            EXPECT_EQ(c.factorization->coset_indices, identity);
            EXPECT_EQ(c.factorization_tables->order, row.order);
            // The scale enters squared, so 0.5 supplies the 1/4 that a transform of order 4 needs.
            // With scale 1.0 the 1/8 of order 8 has to be in the coefficients instead.
            EXPECT_EQ(c.factorization_tables->amplitude_scale, klein ? 0.5 : 1.0);
        }
        const std::uint64_t n = 23;
        const auto a = random_amplitudes(n, k, 3);
        const auto out = reduce(a, n, k, groups, &c);
        for (std::uint64_t p = 0; p < n; ++p) {
            const auto point = std::span(a).subspan(p * k, k);
            const double expected = naive_repeated(point, m0, groups);
            EXPECT_NEAR(out[p], expected, 1e-13 * (1.0 + std::abs(out[p])));
            // The plain repeated row has no tables to read.
            if (!row.factorized) continue;
            // The tables alone, component by component, give the same sum.
            double tables = 0.0;
            const std::uint64_t local = row.order * row.cosets;
            for (std::uint64_t comp = 0; comp < row.components; ++comp) {
                // lane_table turns position q * components + comp into the component to read
                // within the point, so the amplitudes come out in local group order, as the tables
                // expect.
                std::vector<Complex> amplitudes;
                for (std::uint64_t q = 0; q < local; ++q)
                    amplitudes.push_back(point[(*c.lane_table)[q * row.components + comp]]);
                // Components do not mix, so their separate values add up to the value of the whole
                // block.
                tables += walsh_tables_value(amplitudes, *c.factorization_tables);
            }
            EXPECT_NEAR(tables, expected, 1e-13 * (1.0 + std::abs(expected)));
        }
    }
}

TEST(AmplitudeReduction, QuarkAntiquarkToGluonsColourMatrix) {
    const auto groups = single_groups(2);
    GenericColorContractionManifest m;
    m.supported = true;
    m.group_count = 2;
    // The matrix has 16/3 on the diagonal and -2/3 off it; the off-diagonal element is given once
    // with factor 2.0. For a = (1, 1) this is 32/3 - 4/3 = 28/3, and for a = (1, -1) it is 32/3 +
    // 4/3 = 12.
    m.entries = {{10, 10, {16.0 / 3, 0.0}, std::nullopt, 1.0},
                 {11, 11, {16.0 / 3, 0.0}, std::nullopt, 1.0},
                 {10, 11, {-2.0 / 3, 0.0}, std::nullopt, 2.0}};
    CompiledColorContraction c = compiled(m, groups);
    const Complex i(0.0, 1.0);
    struct Row {
        Complex a0, a1;
        double expected;  // conj(a)ᵀ M a
    };
    // For a = (1, i) the cross product 1 · conj(i) = -i has no real part, so only the diagonal is
    // left: 32/3.
    const Row rows[] = {
        {1.0, 0.0, 16.0 / 3}, {0.0, 1.0, 16.0 / 3}, {1.0, 1.0, 28.0 / 3}, {1.0, -1.0, 12.0}, {1.0, i, 32.0 / 3}};
    for (const Row& row : rows) {
        const std::vector<Complex> a{row.a0, row.a1};
        EXPECT_NEAR(reduce(a, 1, 2, groups, &c)[0], row.expected, 1e-14);
    }
    // The matrix entries by polarisation.
    const std::vector<Complex> e0{1.0, 0.0}, e1{0.0, 1.0}, sum{1.0, 1.0};
    const double m00 = reduce(e0, 1, 2, groups, &c)[0], m11 = reduce(e1, 1, 2, groups, &c)[0];
    // The amplitudes (1, 1) give M00 + M11 + 2 M01. Taking off the two diagonal elements and
    // halving leaves (28/3 - 32/3) / 2 = -2/3.
    const double m01 = (reduce(sum, 1, 2, groups, &c)[0] - m00 - m11) / 2.0;
    EXPECT_NEAR(m00, 16.0 / 3, 1e-15);
    EXPECT_NEAR(m11, 16.0 / 3, 1e-15);
    EXPECT_NEAR(m01, -2.0 / 3, 1e-15);
}

TEST(AmplitudeReduction, SingleTermAndDiagonalForms) {
    const auto groups = single_groups(2);
    GenericColorContractionManifest m;
    m.supported = true;
    m.group_count = 2;
    // A single imaginary weight shows which side is conjugated: 2 · Re(i · 1 · conj(i)) = 2, while
    // conjugating the left amplitude instead would give -2.
    m.entries = {{10, 11, {0.0, 1.0}, std::nullopt, 2.0}};
    CompiledColorContraction c = compiled(m, groups);
    const std::vector<Complex> a{1.0, Complex(0.0, 1.0)};
    EXPECT_DOUBLE_EQ(reduce(a, 1, 2, groups, &c)[0], 2.0);
    // Without contraction: weights times squared moduli, with and without selection.
    std::vector<CoherentAmplitudeGroup> sectored = {{{0}, {3, 5}, 0, 2.0, 0.5}, {{1}, {7}, 1, 2.0, 0.5}};
    const std::vector<double> w(2, 1.0);
    const std::vector<std::optional<std::int64_t>> s(2);
    std::vector<double> out(1);
    const std::vector<Complex> b{Complex(3.0, 4.0), 1.0};
    // Sectors 3 and 5 keep the first group and drop the second, whose only sector is 7. The first
    // amplitude has |3 + 4i|² = 25, and the expected 50 is 2.0 × 25.
    ASSERT_TRUE(reduce_generic_amplitude_groups({b, 2, 2, w, w, s, sectored, true}, 1, out,
                                                std::set<std::int64_t>{3, 5}, nullptr));
    EXPECT_DOUBLE_EQ(out[0], 50.0);
    // Without a selection both groups count and the other weight applies: 0.5 × (25 + 1) = 13.
    ASSERT_TRUE(reduce_generic_amplitude_groups({b, 2, 2, w, w, s, sectored, true}, 1, out, std::nullopt, nullptr));
    EXPECT_DOUBLE_EQ(out[0], 13.0);
}

TEST(AmplitudeReduction, Refusals) {
    const auto groups = single_groups(2);
    GenericColorContractionManifest m;
    m.supported = true;
    m.group_count = 2;
    const std::vector<double> w(2, 1.0);
    const std::vector<std::optional<std::int64_t>> s(2);
    const std::vector<Complex> a(2);
    std::vector<double> out(1);
    // The manifest has no entries at all and still compiles, so it can serve as the base for every
    // refusal below.
    CompiledColorContraction c = compiled(m, groups);
    // Both the output length and the selection are unacceptable in this call, and the length is
    // the one reported, so it is checked first.
    EXPECT_EQ(reduce_generic_amplitude_groups({a, 2, 2, w, w, s, groups, true}, 0, out, std::set<std::int64_t>{1}, &c)
                  .error()
                  .message,
              "generic reduction output has length 1, expected 0");
    // An empty output fits zero points, so the call now gets as far as the selection. A selection
    // together with a contraction is refused even when there are no points to reduce.
    std::vector<double> none;
    EXPECT_EQ(reduce_generic_amplitude_groups({a, 2, 2, w, w, s, groups, true}, 0, none, std::set<std::int64_t>{1}, &c)
                  .error()
                  .message,
              "LC color-sector runtime selection is only supported for leading-colour diagonal artifacts");
    // The contraction was compiled for two groups and only fits a group list of that length.
    const auto three = single_groups(3);
    EXPECT_EQ(
        reduce_generic_amplitude_groups({a, 2, 2, w, w, s, three, true}, 0, none, std::nullopt, &c).error().message,
        "colour contraction group count does not match coherent groups");

    // edit is a plain function pointer, so the lambdas in the rows may not capture anything. It
    // gets both the manifest and the groups because some refusals come from one and some from the
    // other.
    struct Row {
        const char* label;
        void (*edit)(GenericColorContractionManifest&, std::vector<CoherentAmplitudeGroup>&);
        CorvestaErrorKind kind;
        const char* message;
    };
    // Each edit breaks an otherwise valid pair. The rows with an unknown id also have a weight
    // with a single component, yet the id is what is reported.
    const Row rows[] = {
        {"unsupported", [](auto& x, auto&) { x.supported = false; }, CorvestaErrorKind::InvalidArgument,
         "generic colour contraction is unsupported: no diagnostic was provided"},
        {"repeated id", [](auto&, auto& g) { g[1].id = g[0].id; }, CorvestaErrorKind::Integrity,
         "coherent amplitude group id 10 is not unique"},
        {"group count", [](auto& x, auto&) { x.group_count = 3; }, CorvestaErrorKind::InvalidArgument,
         "colour contraction declares 3 groups but runtime has 2 coherent groups"},
        {"unknown left", [](auto& x, auto&) { x.entries = {{9, 10, {1.0}, std::nullopt, 1.0}}; },
         CorvestaErrorKind::InvalidArgument, "colour contraction references unknown left group 9"},
        {"unknown right", [](auto& x, auto&) { x.entries = {{10, -4, {1.0}, std::nullopt, 1.0}}; },
         CorvestaErrorKind::InvalidArgument, "colour contraction references unknown right group -4"},
    };
    // Every row edits fresh copies, so no change carries over to the next row.
    test_support::expect_refusals(rows, [&](const Row& row) {
        auto mm = m;
        auto gg = groups;
        row.edit(mm, gg);
        return compile_color_contraction(mm, gg);
    });
}

TEST(AmplitudeReduction, RepeatedBlockRefusals) {
    const std::vector<double> f{1.0, 0.5, 0.25, 0.125};
    struct Row {
        const char* label;
        void (*edit)(GenericColorContractionManifest&, std::vector<CoherentAmplitudeGroup>&);
        const char* message;
    };
    // The base block has two components of four local groups, so eight ids. A component count of 3
    // fails because 8 is not a multiple of 3, and local index 4 is the first one past the valid
    // range 0 to 3.
    const Row rows[] = {
        {"mixed with entries", [](auto& m, auto&) { m.entries = {{10, 11, {1.0, 0.0}, std::nullopt, 1.0}}; },
         "colour contraction cannot mix expanded entries with a repeated block"},
        {"one component", [](auto& m, auto&) { m.repeated_block->component_count = 1; },
         "repeated colour contraction must contain at least two components"},
        {"groups not a multiple of the components", [](auto& m, auto&) { m.repeated_block->component_count = 3; },
         "repeated colour contraction group mapping has an inconsistent shape"},
        {"mapping shorter than the groups", [](auto& m, auto&) { m.repeated_block->component_group_ids.pop_back(); },
         "repeated colour contraction group mapping has an inconsistent shape"},
        {"no groups",
         [](auto& m, auto& g) {
             // The groups, the declared count and the id mapping are emptied together. They still
             // agree with each other, so the check for empty components is reached instead of a
             // count or shape mismatch.
             g.clear();
             m.group_count = 0;
             m.repeated_block->component_group_ids.clear();
         },
         "repeated colour contraction components cannot be empty"},
        {"group mapped twice",
         [](auto& m, auto&) { m.repeated_block->component_group_ids[5] = m.repeated_block->component_group_ids[2]; },
         "repeated colour contraction maps a coherent group more than once"},
        {"unknown group", [](auto& m, auto&) { m.repeated_block->component_group_ids[3] = -99; },
         "repeated colour contraction references unknown group -99"},
        {"one weight component", [](auto& m, auto&) { m.repeated_block->entries[1].weight = {0.5}; },
         "repeated colour contraction weight must have two components"},
        {"local index out of bounds", [](auto& m, auto&) { m.repeated_block->entries[1].right_group_index = 4; },
         "repeated colour contraction entry index is out of bounds"},
    };
    test_support::expect_refusals(
        rows,
        [&](const Row& row) {
            // Built anew for each row, with ids 10 to 17 on both sides, so the unedited pair
            // matches.
            auto m = xor_invariant_block(2, 4, 1, f, 0.0);
            auto groups = single_groups(8);
            row.edit(m, groups);
            return compile_color_contraction(m, groups);
        },
        CorvestaErrorKind::InvalidArgument);
    // Three components over six groups: two local groups each.
    auto m = xor_invariant_block(3, 2, 1, f, 0.0);
    auto c = compile_color_contraction(m, single_groups(6));
    ASSERT_TRUE(c) << c.error().message;
    EXPECT_EQ((*c)->lanes, 3u);
    EXPECT_EQ((*c)->repeated_entries.size(), 3u);
}

TEST(AmplitudeReduction, FactorizationRefusals) {
    const std::vector<double> f{1.0, 0.5, 0.25, 0.125};
    // Eight values, because the rank 3 blocks have cosets of order 8 and f is indexed by i XOR j
    // up to 7.
    const std::vector<double> f8{1.0, 0.5, 0.25, 0.125, 1.0, 0.5, 0.25, 0.125};
    struct Row {
        const char* label;
        GenericColorContractionManifest manifest;
        const char* message;
    };
    // The block always has four local groups, whatever cosets are passed, so cosets that do not
    // fit can be tried against a matrix that does.
    auto klein = [&](std::vector<std::array<std::uint64_t, 4>> cosets, std::vector<double> values) {
        auto m = xor_invariant_block(2, 4, 1, values, 0.0);
        m.repeated_block->factorized_block =
            generic_plan::GenericFactorizedColorContractionBlockManifest(generic_plan::KleinFourWalsh{cosets});
        return m;
    };
    // The matrix and the single coset stay those of rank 3, so walsh(3) is the consistent form and
    // any other rank contradicts them.
    auto walsh = [&](std::uint64_t rank) {
        auto m = xor_invariant_block(2, 8, 1, f8, 0.0);
        m.repeated_block->factorized_block = generic_plan::GenericFactorizedColorContractionBlockManifest(
            generic_plan::ElementaryAbelianWalsh{rank, {{0, 1, 2, 3, 4, 5, 6, 7}}});
        return m;
    };
    auto not_invariant = klein({{0, 1, 2, 3}}, f);
    // entries[1] is element (0, 1). Raising it to 0.75 leaves (2, 3), which has the same XOR of 1,
    // at 0.5, so the matrix no longer depends on the XOR alone.
    not_invariant.repeated_block->entries[1].weight = {0.75, 0.0};
    auto duplicate = klein({{0, 1, 2, 3}}, f);
    // (1, 0) is the mirror of the stored (0, 1) and counts as the same matrix element, so it is
    // refused even though its weight is equal.
    duplicate.repeated_block->entries.push_back({1, 0, {0.5, 0.0}, std::nullopt, 2.0});
    auto complex_weight = klein({{0, 1, 2, 3}}, f);
    complex_weight.repeated_block->entries[0].weight = {1.0, 0.5};
    auto infinite_weight = klein({{0, 1, 2, 3}}, f);
    infinite_weight.repeated_block->entries[0].weight = {INFINITY, 0.0};
    auto overflowing_matrix = klein({{0, 1, 2, 3}}, f);
    // The weight and the factor are finite on their own, but their product 4e308 is beyond the
    // largest double, about 1.8e308. Even half of it, one triangle's share, is too large.
    overflowing_matrix.repeated_block->entries[1] = {0, 1, {1e308, 0.0}, std::nullopt, 4.0};
    // Eight coset indices for four local groups; the count is reported rather than the repeated
    // indices.
    auto two_cosets_for_four = klein({{0, 1, 2, 3}, {0, 1, 2, 3}}, f);
    auto walsh_not_invariant = walsh(3);
    walsh_not_invariant.repeated_block->entries[1].weight = {0.75, 0.0};
    // A subgroup of order 2^63 still fits in 64 bits, but two cosets of it need 2^64. The second
    // coset is there only to raise the count, so its length does not matter.
    auto walsh_rank_63 = walsh(63);
    std::get<generic_plan::ElementaryAbelianWalsh>(*walsh_rank_63.repeated_block->factorized_block)
        .cosets.push_back({0});
    // Each character sum of f = (a, a, 0, 0) between the two cosets is a or 0
    // and finite; the folded off-diagonal coefficient 2a is not.
    auto klein_folded_overflow = xor_invariant_block(2, 4, 2, std::vector<double>{1.0, 0.0, 0.0, 0.0}, 0.0);
    // Adds the coupling between the cosets, eight entries in all: for each i the positions j = i
    // and j = i ^ 1. Factor 1.0 covers an element and its mirror, so each gets a/2, and two of
    // them add up to a = 1.7e308, which is finite.
    for (std::uint64_t i = 0; i < 4; ++i)
        for (std::uint64_t j = 0; j < 4; ++j)
            if ((i ^ j) < 2)
                klein_folded_overflow.repeated_block->entries.push_back({i, 4 + j, {1.7e308, 0.0}, std::nullopt, 1.0});
    klein_folded_overflow.repeated_block->factorized_block =
        generic_plan::GenericFactorizedColorContractionBlockManifest(
            generic_plan::KleinFourWalsh{{{0, 1, 2, 3}, {4, 5, 6, 7}}});
    // Each off-diagonal entry is finite even with its factor, 2 × 0.8e308 = 1.6e308. The character
    // sum for x = 0 adds three values of 0.8e308 and reaches 2.4e308, which is not.
    auto klein_walsh_overflow = klein({{0, 1, 2, 3}}, std::vector<double>{0.8e308, 0.8e308, 0.8e308, 0.0});
    // Rank 4 asks for 16 indices per coset where 8 are given, and rank 64 for an order of 2^64,
    // which does not fit in 64 bits. Rank 2^32 has its own message, separate from the overflow of
    // the order.
    const std::vector<Row> rows = {
        {"walsh rank 2", walsh(2), "elementary-Abelian Walsh color contraction rank must be at least three"},
        {"walsh rank 64", walsh(64), "elementary-Abelian Walsh color contraction subgroup order overflows"},
        {"walsh rank 4", walsh(4),
         "elementary-Abelian Walsh color contraction cosets do not match rank or local groups"},
        {"klein duplicate coset index", klein({{0, 1, 1, 3}}, f),
         "factorized color contraction cosets contain a duplicate index"},
        {"klein coset out of bounds", klein({{0, 1, 2, 4}}, f),
         "factorized color contraction coset index is out of bounds"},
        {"klein not invariant", not_invariant,
         "factorized color contraction matrix is not invariant under its Klein-four action"},
        {"duplicate entry", duplicate, "factorized color contraction has a duplicate matrix entry"},
        {"complex weight", complex_weight, "factorized color contraction requires real weights"},
        {"infinite weight", infinite_weight, "factorized color contraction weights must be finite"},
        {"matrix weight overflows", overflowing_matrix, "factorized color contraction matrix weight is not finite"},
        {"klein cosets do not cover", two_cosets_for_four,
         "factorized color contraction cosets do not match local groups"},
        {"walsh rank 2^32", walsh(std::uint64_t{1} << 32),
         "elementary-Abelian Walsh color contraction rank is too large"},
        {"walsh coset count overflows", walsh_rank_63, "factorized color contraction coset count overflows"},
        {"walsh not invariant", walsh_not_invariant,
         "factorized color contraction matrix is not invariant under its elementary-Abelian XOR action"},
        {"klein character sum overflows", klein_walsh_overflow,
         "factorized color contraction Walsh weight is not finite"},
        {"klein folded coefficient overflows", klein_folded_overflow,
         "factorized color contraction Walsh weight is not finite"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        // The groups are sized from the manifest, so the group count always agrees and the refusal
        // named in the row is the one reached.
        const std::uint64_t k = row.manifest.group_count;
        auto r = compile_color_contraction(row.manifest, single_groups(k));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, CorvestaErrorKind::InvalidArgument);
        EXPECT_EQ(r.error().message, row.message);
    }
}

// The output index and the root id are both i. Passing no id leaves the root without a coherent
// group of its own naming.
generic_plan::GenericAmplitudeRootManifest root(std::uint64_t i, std::optional<json::Value> id, double weight = 1.0) {
    generic_plan::GenericAmplitudeRootManifest r;
    r.output_index = r.root_id = i;
    r.kind = "direct-contraction";
    r.coherent_group_id = std::move(id);
    r.helicity_weight = weight;
    return r;
}

// Each slot pairs the range [i, i + 1) with itself, so the record describes outputs that are
// already in order. Tests overwrite the slots when they need another mapping.
evaluator::GenericSerializedStageEvaluatorManifest amplitude_evaluator_record(std::uint64_t outputs) {
    evaluator::GenericSerializedStageEvaluatorManifest se;
    se.stage_kind = "amplitude-roots";
    se.parameter_layout = "global-value-momentum";
    se.output_length = outputs;
    for (std::uint64_t i = 0; i < outputs; ++i)
        se.output_slots.push_back({-1, -1, "amplitude-root", i, i + 1, i, i + 1, {}});
    return se;
}

TEST(AmplitudeEvaluatorBuild, CoherentGroupsAndOutputMapping) {
    generic_plan::GenericAmplitudeStageManifest stage;
    stage.stage_kind = "amplitude-roots";
    stage.output_count = 4;
    // The text "7" and the number 7 name the same group, and a leading plus sign is accepted, so
    // four roots give three groups.
    stage.roots = {root(0, json::Value(std::string("7"))), root(1, std::nullopt),
                   root(2, json::Value(std::uint64_t{7})), root(3, json::Value(std::string("+2")))};
    auto e = build_amplitude_evaluator(stage, amplitude_evaluator_record(4));
    ASSERT_TRUE(e) << e.error().message;
    ASSERT_EQ(e->coherent_groups.size(), 3u);
    // Root 1 has no id and forms a group by itself, which comes first. Group 2 then precedes group
    // 7 although its root comes last, so the groups do not follow the order of the roots.
    EXPECT_EQ(e->coherent_groups[0].members, std::vector<std::uint64_t>{1});
    EXPECT_EQ(e->coherent_groups[1].id, 2);
    EXPECT_EQ(e->coherent_groups[2].members, (std::vector<std::uint64_t>{0, 2}));
    // Slots that are already in order leave the mapping unset instead of storing an identity.
    EXPECT_FALSE(e->output_mapping.has_value());

    struct Row {
        const char* label;
        std::optional<json::Value> id;
        double weight;
        const char* message;
    };
    // Only root 3 changes. Text with a decimal point is not read as an integer even when its value
    // is whole, and 2^63 is one past the largest i64. In the last row roots 0 and 2 of group 7
    // have weight 1.0, so a differing third weight is refused.
    const Row rows[] = {
        {"fraction text", json::Value(std::string("7.0")), 1.0,
         "could not parse generic coherent group id 7.0: invalid digit found in string"},
        {"fraction", json::Value(7.5), 1.0, "generic coherent group id for root 3 must be an integer or string"},
        {"too wide", json::Value(std::uint64_t{1} << 63), 1.0, "generic coherent group id exceeds i64"},
        {"weights", json::Value(std::string("7")), 2.0000000000000004,
         "coherent amplitude group 7 has inconsistent raw-sum weights"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        auto s = stage;
        s.roots[3] = root(3, row.id, row.weight);
        auto r = build_amplitude_evaluator(s, amplitude_evaluator_record(4));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message, row.message);
    }
    // A permutation is kept; a repeated raw output is refused.
    auto se = amplitude_evaluator_record(4);
    // Ranges are half open and may be wider than one: the first slot pairs 2 and 3 with 0 and 1,
    // the second the reverse, which swaps the two halves.
    se.output_slots = {{-1, -1, "amplitude-root", 2, 4, 0, 2, {}}, {-1, -1, "amplitude-root", 0, 2, 2, 4, {}}};
    auto permuted = build_amplitude_evaluator(stage, se);
    ASSERT_TRUE(permuted);
    EXPECT_EQ(permuted->output_mapping, (std::vector<std::uint64_t>{2, 3, 0, 1}));
    // Output 2 is now covered by both slots, and output 0 by none.
    se.output_slots[1] = {-1, -1, "amplitude-root", 2, 3, 1, 2, {}};
    EXPECT_EQ(build_amplitude_evaluator(stage, se).error().message,
              "amplitude evaluator output mapping is not a permutation");
    // The slot that is left covers two of the four outputs, so the mapping has gaps but no
    // repeats.
    se.output_slots.pop_back();
    EXPECT_EQ(build_amplitude_evaluator(stage, se).error().message, "amplitude evaluator output mapping is incomplete");
}

// A group id given as text is read as an i64: the bounds are -2**63 and
// 2**63 - 1 as Python's integers give them, each with the refusal just past it.
TEST(AmplitudeEvaluatorBuild, TextGroupIdsAtTheI64Bounds) {
    // A row expects either an id or a reason. reason decides which branch runs, so a row that
    // should parse must have a null reason.
    struct Row {
        const char* text;
        std::optional<std::int64_t> id;
        const char* reason;  // when refused
    };
    // 184467440737095516160 is 10 × 2^64 and would wrap to 0 in unchecked 64-bit arithmetic. The
    // row with many leading zeros is longer than any i64 and still parses, so the limit is on the
    // value and not on the number of digits.
    const Row rows[] = {
        {"9223372036854775807", std::numeric_limits<std::int64_t>::max(), nullptr},
        {"9223372036854775808", std::nullopt, "number too large to fit in target type"},
        {"-9223372036854775808", std::numeric_limits<std::int64_t>::min(), nullptr},
        {"-9223372036854775809", std::nullopt, "number too small to fit in target type"},
        {"184467440737095516160", std::nullopt, "number too large to fit in target type"},
        {"0000000000000000000000042", 42, nullptr},
        {"-0", 0, nullptr},
        {"+17", 17, nullptr},
        {"", std::nullopt, "cannot parse integer from empty string"},
        {"-", std::nullopt, "invalid digit found in string"},
        {"12a", std::nullopt, "invalid digit found in string"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.text);
        // Calls the parser directly on a single root, so no grouping or weight check can get in
        // the way.
        const auto id = coherent_group_id(root(0, json::Value(std::string(row.text))));
        if (row.reason == nullptr) {
            ASSERT_TRUE(id) << id.error().message;
            EXPECT_EQ(*id, row.id);
        } else {
            ASSERT_FALSE(id);
            // The text is repeated in the message exactly as it was given, before the reason.
            EXPECT_EQ(id.error().message,
                      std::string("could not parse generic coherent group id ") + row.text + ": " + row.reason);
        }
    }
}

// On the plane arena the leaves are bound by the arena's own bindings: its
// input bindings give the gather and its output bindings the permutation
// (here deliberately unlike the stage's input components and output slots).
TEST(AmplitudeEvaluatorBuild, PlaneArenaBindingsMapTheOutputs) {
    generic_plan::GenericAmplitudeStageManifest stage;
    stage.stage_kind = "amplitude-roots";
    stage.output_count = 2;
    stage.roots = {root(0, std::nullopt), root(1, std::nullopt)};
    auto se = amplitude_evaluator_record(2);
    se.parameter_layout = "stage-local-value-momentum";
    se.parameter_count = 2;
    // These components would gather 1 and 3, and the default output slots would give no mapping at
    // all. Any use of them in place of the arena's bindings shows in the result.
    se.input_components = {{"value", 0, 0, 1, 0, false}, {"value", 0, 0, 3, 1, false}};
    evaluator::CompiledPlaneArenaStageManifest arena;
    // Parameters 0 and 1 read components 5 and 7, and the two outputs are crossed: raw output 0
    // goes with component 1 and raw output 1 with component 0.
    arena.input_bindings = {{0, "value", 0, 0, 5, false}, {1, "value", 0, 0, 7, false}};
    arena.output_bindings = {{0, "amplitude", 1}, {1, "amplitude", 0}};
    se.compiled_plane_arena = arena;
    auto e = build_amplitude_evaluator(stage, se);
    ASSERT_TRUE(e) << e.error().message;
    EXPECT_EQ(e->input_gather, (std::vector<std::uint64_t>{5, 7}));
    EXPECT_EQ(e->output_mapping, (std::vector<std::uint64_t>{1, 0}));

    struct Row {
        const char* label;
        void (*edit)(evaluator::CompiledPlaneArenaStageManifest&);
        CorvestaErrorKind kind;
        const char* message;
    };
    // There are two parameters and two outputs, so valid indices are 0 and 1. Each edit repeats
    // one, drops one or steps past the end. The kind differs as well: input bindings give
    // InvalidArgument, output bindings Artifact, and a wrong arena name Integrity.
    const Row rows[] = {
        {"a current binding", [](auto& a) { a.output_bindings[1].arena = "current"; }, CorvestaErrorKind::Integrity,
         "compiled plane-arena amplitude binding names the wrong arena"},
        {"a raw output twice", [](auto& a) { a.output_bindings[1].output_index = 0; }, CorvestaErrorKind::Artifact,
         "amplitude evaluator output mapping is not a permutation"},
        {"a component past the outputs", [](auto& a) { a.output_bindings[1].component = 2; },
         CorvestaErrorKind::Artifact, "amplitude evaluator output mapping is not a permutation"},
        {"an output left out", [](auto& a) { a.output_bindings.pop_back(); }, CorvestaErrorKind::Artifact,
         "amplitude evaluator output mapping is incomplete"},
        {"an input binding repeated", [](auto& a) { a.input_bindings[1].parameter_index = 0; },
         CorvestaErrorKind::InvalidArgument,
         "amplitude evaluator local parameter index 0 is outside or repeats its parameter map"},
        {"an input binding missing", [](auto& a) { a.input_bindings.pop_back(); }, CorvestaErrorKind::InvalidArgument,
         "amplitude evaluator local parameter map is not dense"},
    };
    // The arena is copied along with the record, so each edit starts from the accepted bindings
    // above.
    test_support::expect_refusals(rows, [&](const Row& row) {
        auto changed = se;
        row.edit(*changed.compiled_plane_arena);
        return build_amplitude_evaluator(stage, changed);
    });
}

TEST(AmplitudeEvaluatorBuild, DenseEvaluationRefusesAnInexactBatch) {
    generic_plan::GenericAmplitudeStageManifest stage;
    stage.stage_kind = "amplitude-roots";
    stage.output_count = 1;
    stage.roots = {root(0, std::nullopt)};
    auto se = amplitude_evaluator_record(1);
    se.parameter_layout = "stage-local-value-momentum";
    se.parameter_count = 2;
    se.input_components = {{"value", 0, 0, 1, 0, false}, {"value", 0, 0, 3, 1, false}};
    auto e = build_amplitude_evaluator(stage, se);
    ASSERT_TRUE(e) << e.error().message;
    // A plane-arena reducer is refused by all four forms, even for no points.
    const std::vector<Complex> rows(4);
    const std::vector<std::uint64_t> active = {0};
    const std::pair<std::string, std::string> refusals[] = {
        {evaluate_dense_amplitudes(*e, 0, rows).error().message,
         "compiled plane-arena reducer cannot execute a dense amplitude evaluator"},
        {profile_dense_amplitudes(*e, 0, rows).error().message,
         "compiled plane-arena reducer cannot profile a dense amplitude evaluator"},
        {evaluate_selected_amplitudes(*e, 1, rows, active).error().message,
         "compiled plane-arena reducer cannot execute selected dense amplitude chunks"},
        {profile_selected_amplitudes(*e, 1, rows, active).error().message,
         "compiled plane-arena reducer cannot profile selected dense amplitude chunks"},
    };
    for (const auto& [got, want] : refusals) EXPECT_EQ(got, want);
    // An empty evaluator is enough to get past that first check. The calls below are all refused
    // for their shapes before it would have to run.
    e->dense_evaluator = evaluator::LoadedEvaluator{};
    // 3 points over 10 values: the stride would be truncated to 3.
    EXPECT_EQ(evaluate_dense_amplitudes(*e, 3, std::vector<Complex>(10)).error().message,
              "amplitude evaluator parameter buffer has an inconsistent batch size");
    EXPECT_EQ(evaluate_dense_amplitudes(*e, 0, std::vector<Complex>(10)).error().message,
              "generic amplitude batch size is zero");
    // Six values for two points divide evenly into rows of three, but the gather reads component
    // 3, which needs at least four values per point.
    EXPECT_EQ(evaluate_dense_amplitudes(*e, 2, std::vector<Complex>(6)).error().message,
              "amplitude input-component map is inconsistent with runtime state");
    // The gather map is bounded before anything is sized by it.
    se.input_components[1].parameter_index = 0;
    EXPECT_EQ(build_amplitude_evaluator(stage, se).error().message,
              "amplitude evaluator local parameter index 0 is outside or repeats its parameter map");
    // Two inputs cannot fill 2^40 parameters. Parameter 0 is still repeated here, yet the count is
    // reported, so it is compared before a table of that size is needed.
    se.parameter_count = std::uint64_t{1} << 40;
    EXPECT_EQ(build_amplitude_evaluator(stage, se).error().message,
              "amplitude evaluator local parameter map is not dense");
}

// The scalars per point a Direct-Arena reduction needs: S = 2 × (largest
// coherent group), B the reduction's own planes, T = B + S + 1 (+ a when
// resolved), and at least S + 3 + b + c when routed.
TEST(AmplitudeReductionFootprint, PlanesPerReductionKind) {
    // Builds groups of the given sizes over consecutive components, with ids 0, 1, 2 in order.
    // Sizes 1, 4 and 2 give the members 0, then 1 to 4, then 5 and 6.
    auto groups_of = [](std::initializer_list<std::uint64_t> sizes) {
        std::vector<CoherentAmplitudeGroup> groups;
        std::uint64_t next = 0;
        for (std::uint64_t size : sizes) {
            CoherentAmplitudeGroup g;
            for (std::uint64_t m = 0; m < size; ++m) g.members.push_back(next++);
            g.id = static_cast<std::int64_t>(groups.size());
            groups.push_back(std::move(g));
        }
        return groups;
    };
    // The other evaluators are copies of coherent, so they share its largest group of 4 and S = 8.
    // They differ in B: 2 for plain coherent groups, 2 × 3 = 6 for the contraction and 2 × 6 = 12
    // for the replay.
    AmplitudeEvaluator bare;
    AmplitudeEvaluator coherent;
    coherent.coherent = true;
    coherent.coherent_groups = groups_of({1, 4, 2});
    AmplitudeEvaluator contracted = coherent;
    contracted.contraction = CompiledColorContraction{};
    contracted.contraction->group_count = 3;
    AmplitudeEvaluator replayed = coherent;
    replayed.amplitude_gather = ColorTopologyReplayAmplitudeMapping{};
    replayed.amplitude_gather->physical_group_count = 6;

    struct Case {
        const char* name;
        const AmplitudeEvaluator* e;
        std::uint64_t a, b, c, expected;
    };
    // Bare components have S = 2 and B = 0. With b and c both zero they need 3 and not S + 3 = 5,
    // so the routed minimum applies only when one of them is set. For the coherent case with b = 2
    // and c = 3 that minimum is 16, below the total of 21.
    const Case cases[] = {
        {"bare components", &bare, 0, 0, 0, 3},
        // Bare components are never resolved through the footprint.
        {"bare components ignore a", &bare, 10, 0, 0, 3},
        {"coherent, a = 10", &coherent, 10, 0, 0, 2 + 8 + 1 + 10},
        {"coherent", &coherent, 0, 0, 0, 11},
        {"contracted", &contracted, 5, 0, 0, 6 + 8 + 1 + 5},
        {"replayed", &replayed, 1, 0, 0, 12 + 8 + 1 + 1},
        // A routed reduction widens the total only when it needs more.
        {"routed below total", &coherent, 10, 2, 3, 21},
        {"routed above total", &coherent, 0, 20, 3, 8 + 3 + 20 + 3},
        {"routed on bare components", &bare, 0, 0, 1, 2 + 3 + 0 + 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto t = amplitude_reduction_footprint(*c.e, c.a, c.b, c.c);
        ASSERT_TRUE(t) << t.error().message;
        EXPECT_EQ(*t, c.expected);
    }
}

TEST(AmplitudeReductionFootprint, OverflowsAreRefused) {
    constexpr std::uint64_t kMax = UINT64_MAX;
    constexpr auto kSignedMax = static_cast<std::uint64_t>(INT64_MAX);
    AmplitudeEvaluator coherent;
    coherent.coherent = true;
    // Two members give S = 4, so without extras the total is 2 + 4 + 1 = 7.
    coherent.coherent_groups = {CoherentAmplitudeGroup{{0, 1}, {}, 7, 1.0, 1.0}};
    AmplitudeEvaluator beyond_signed = coherent;
    // B is twice the group count, and 2 × 2^63 no longer fits in 64 bits. This case fails in B
    // itself and has its own message, while the next one fails only when S + 1 is added.
    beyond_signed.contraction = CompiledColorContraction{};
    beyond_signed.contraction->group_count = kSignedMax + 1;
    AmplitudeEvaluator widest = coherent;
    widest.contraction = CompiledColorContraction{};
    widest.contraction->group_count = kSignedMax;  // B = 2^64 − 2, then + S + 1 overflows
    AmplitudeEvaluator replayed = coherent;
    replayed.amplitude_gather = ColorTopologyReplayAmplitudeMapping{};
    replayed.amplitude_gather->physical_group_count = kSignedMax + 1;

    struct Case {
        const char* name;
        const AmplitudeEvaluator* e;
        std::uint64_t a, b, c;
        std::string message;
    };
    // The last row gives 4 + 3 + (2^64 - 9) + 4, which is 3 past the largest 64-bit value. A
    // wrapped sum would look like a very small footprint, so each addition has to be refused with
    // the name of the step that failed.
    const Case cases[] = {
        {"contracted groups beyond i64", &beyond_signed, 0, 0, 0,
         "compiled Direct-Arena contracted reduction footprint overflows"},
        {"total", &widest, 0, 0, 0, "compiled Direct-Arena total-reduction footprint overflows"},
        {"replayed groups", &replayed, 0, 0, 0, "compiled Direct-Arena total-reduction footprint overflows"},
        {"resolved extra", &coherent, kMax, 0, 0, "compiled Direct-Arena resolved-reduction footprint overflows"},
        {"routed sources", &coherent, 0, kMax, 0, "compiled Direct-Arena routed-reduction footprint overflows"},
        {"routed targets", &coherent, 0, kMax - 8, 4, "compiled Direct-Arena routed-reduction footprint overflows"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto t = amplitude_reduction_footprint(*c.e, c.a, c.b, c.c);
        ASSERT_FALSE(t);
        EXPECT_EQ(t.error().kind, CorvestaErrorKind::Integrity);
        EXPECT_EQ(t.error().message, c.message);
    }
    // The largest sums that still fit are returned as they are.
    const auto routed = amplitude_reduction_footprint(coherent, 0, kMax - 8, 1);
    ASSERT_TRUE(routed) << routed.error().message;
    // This is exactly UINT64_MAX: the 8 taken off is made up again by S = 4, the fixed 3 and c =
    // 1. One more would overflow.
    EXPECT_EQ(*routed, kMax - 8 + 4 + 3 + 1);
}

}  // namespace
}  // namespace corvesta::amplitude
