// The lane-group (AoSoA) form against a naive reference written from its
// layout rule: every slot of a packed block, the padding lanes of the last
// group, the unpack into output rows at a column offset and the scatter into
// a stage state through pairs and through runs, and the refusal tables.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>

#include "core/evaluator/aosoa.hpp"

namespace corvesta::evaluator {
namespace {

// Values lie in [-2, 2), so none can equal the fill values -9 and 5 that mark untouched entries
// further down. The order in which the two draws of a pair are evaluated is up to the compiler;
// that does no harm, as the expected values are read from the same vector.
std::vector<Complex> random_rows(std::uint64_t values, unsigned seed) {
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<double> u(-2.0, 2.0);
    std::vector<Complex> v;
    for (std::uint64_t i = 0; i < values; ++i) v.emplace_back(u(rng), u(rng));
    return v;
}

// The value the layout puts at (group, component, lane, part).
double reference_slot(std::span<const Complex> rows, std::uint64_t n, std::uint64_t width,
                      std::span<const std::uint64_t> map, std::uint64_t lanes, std::uint64_t g, std::uint64_t k,
                      std::uint64_t l, bool imaginary) {
    // Clamping to the last point is what defines the padding. With 9 points and 8 lanes, group 1
    // lane 3 would be point 11 and becomes point 8. At least one point is needed, since n - 1
    // would wrap around for zero.
    const std::uint64_t p = std::min(g * lanes + l, n - 1);
    // The map turns a packed component into a source column. With width 5 and map {4, 0, 2},
    // component 0 of point 8 is entry 8 * 5 + 4 = 44.
    const Complex z = rows[p * width + map[k]];
    return imaginary ? z.imag() : z.real();
}

// The packed block is checked slot by slot first and then serves as input to the unpack and
// scatter checks, so all three functions are held to one layout. Values are copied and never
// computed, which is why comparisons are exact.
TEST(Aosoa, PackedSlotsFollowTheLayoutAndPadWithTheLastPoint) {
    struct Case {
        std::uint64_t n, lanes;
    };
    // The map is out of order and leaves out columns 1 and 3, so code that ignored it or took a
    // contiguous range would fail.
    const std::uint64_t width = 5;
    const std::vector<std::uint64_t> map = {4, 0, 2};
    // 37 points in 4 lanes give ten groups, the last with one real point and three padding lanes.
    // 8 in 8 has no padding, 1 in 2 is a single partly filled group, and 9 in 8 leaves seven
    // padding lanes.
    for (const Case c : {Case{37, 4}, Case{8, 8}, Case{1, 2}, Case{9, 8}}) {
        SCOPED_TRACE(::testing::Message() << c.n << " points, " << c.lanes << " lanes");
        const std::vector<Complex> rows = random_rows(c.n * width, 3);
        std::vector<double> packed;
        auto groups = pack_aosoa_parameters(rows, c.n, width, map.size(), c.lanes, map, packed);
        ASSERT_TRUE(groups) << groups.error().message;
        // Division rounded up: 37 points in 4 lanes give 40 / 4 = 10 groups, and 8 points in 8
        // lanes give 15 / 8 = 1.
        EXPECT_EQ(*groups, (c.n + c.lanes - 1) / c.lanes);
        // Each component takes a full set of lanes for the real parts and another for the
        // imaginary parts, padding included. For 37 points and 4 lanes this is 10 * 3 * 2 * 4 =
        // 240 doubles.
        ASSERT_EQ(packed.size(), *groups * map.size() * 2 * c.lanes);
        for (std::uint64_t g = 0; g < *groups; ++g)
            for (std::uint64_t k = 0; k < map.size(); ++k)
                for (std::uint64_t l = 0; l < c.lanes; ++l)
                    for (bool im : {false, true}) {
                        // Order from outside to inside is group, component, real or imaginary,
                        // lane. With 4 lanes and 3 components, the imaginary part of group 1,
                        // component 2, lane 3 lies at (1 * 3 + 2) * 2 * 4 + 3 + 4 = 47.
                        const std::uint64_t at = ((g * map.size() + k) * 2) * c.lanes + l + (im ? c.lanes : 0);
                        ASSERT_EQ(packed[at], reference_slot(rows, c.n, width, map, c.lanes, g, k, l, im))
                            << "group " << g << " component " << k << " lane " << l;
                    }
        // The identity form of the same columns equals the mapped form.
        std::vector<Complex> selected;
        // Picks the mapped columns by hand into rows of three. Without a map the row width must
        // equal the component count, which these narrow rows satisfy. They are also the expected
        // values for unpack and scatter.
        for (std::uint64_t p = 0; p < c.n; ++p)
            for (std::uint64_t k : map) selected.push_back(rows[p * width + k]);
        std::vector<double> identity;
        ASSERT_TRUE(pack_aosoa_parameters(selected, c.n, map.size(), map.size(), c.lanes, std::nullopt, identity));
        EXPECT_EQ(identity, packed);

        // Unpacked at column 2 of rows of 6: exactly the selected values, the
        // other columns untouched, the padding lanes never written.
        std::vector<Complex> out(c.n * 6, Complex(-9.0, -9.0));
        ASSERT_TRUE(unpack_aosoa_outputs(packed, c.n, map.size(), c.lanes, 6, 2, out));
        for (std::uint64_t p = 0; p < c.n; ++p)
            for (std::uint64_t j = 0; j < 6; ++j) {
                // Columns 2 to 4 receive the three components in order, so column 3 of point 1 is
                // selected[1 * 3 + 3 - 2], entry 4. Columns 0, 1 and 5 must keep the fill value.
                const Complex want = j >= 2 && j < 5 ? selected[p * 3 + j - 2] : Complex(-9.0, -9.0);
                ASSERT_EQ(out[p * 6 + j], want) << "point " << p << " column " << j;
            }

        // Scattered into a state of 7 per point, by pairs and by runs alike.
        const std::vector<IndexPair> pairs = {{0, 6}, {1, 3}, {2, 4}};
        // A run holds first output, first target and length, so {1, 3, 2} stands for the pairs 1
        // to 3 and 2 to 4. Both lists describe the same copy, and one expected state serves both
        // passes.
        const std::vector<PairRun> runs = {{0, 6, 1}, {1, 3, 2}};
        for (bool by_runs : {false, true}) {
            SCOPED_TRACE(by_runs ? "runs" : "pairs");
            std::vector<Complex> state(c.n * 7, Complex(5.0, 5.0));
            // The pairs are passed both times; just the run list differs, being empty in the pairs
            // pass.
            ASSERT_TRUE(scatter_aosoa_outputs(packed, c.n, 3, c.lanes, 7, state, pairs,
                                              by_runs ? std::span<const PairRun>(runs) : std::span<const PairRun>()));
            for (std::uint64_t p = 0; p < c.n; ++p)
                for (std::uint64_t s = 0; s < 7; ++s) {
                    // Components 0, 1, 2 and 5 are no pair's target and must keep 5.0, which
                    // catches a run written too long or at the wrong place.
                    Complex want(5.0, 5.0);
                    for (const auto& [o, target] : pairs)
                        if (target == s) want = selected[p * 3 + o];
                    ASSERT_EQ(state[p * 7 + s], want) << "point " << p << " component " << s;
                }
        }
    }
}

// Each table row breaks a call that would otherwise succeed and expects one exact error. The
// lengths in the messages follow from four points in rows of five, six or seven and from three
// components.
TEST(Aosoa, RefusalsInTheirOrder) {
    const std::vector<Complex> rows = random_rows(4 * 5, 1);
    const std::vector<std::uint64_t> map = {4, 0, 2};
    // Column 5 is one past the last column of a row of five. The short map below has valid columns
    // but two entries where three components are asked for.
    const std::vector<std::uint64_t> beyond = {5, 0, 2};
    const std::vector<std::uint64_t> short_map = {0, 1};
    std::vector<double> out;
    // The source field is the number of values actually handed over, so a row can give a buffer
    // that is too short without needing another vector.
    struct Pack {
        const char* name;
        std::uint64_t n, width, components, lanes;
        std::optional<std::span<const std::uint64_t>> map;
        std::size_t source;
        CorvestaErrorKind kind;
        std::string message;
    };
    // In the overflow row, 4 * (2^63 - 1) does not fit in 64 bits, so the product has to be
    // checked before it is compared with the buffer's 20 values. The identity row fails because
    // five columns cannot be taken as three components without a map.
    const Pack packs[] = {
        {"no points", 0, 5, 3, 4, map, 0, CorvestaErrorKind::InvalidArgument,
         "AoSoA parameter packing requires a non-empty SIMD batch"},
        {"no lanes", 4, 5, 3, 0, map, 20, CorvestaErrorKind::InvalidArgument, "AoSoA lane count must be positive"},
        {"source shape overflows", 4, UINT64_MAX / 2, 3, 4, map, 20, CorvestaErrorKind::InvalidArgument,
         "source parameter length overflows usize"},
        {"source short", 4, 5, 3, 4, map, 19, CorvestaErrorKind::InvalidArgument,
         "source parameter buffer has length 19, expected 20"},
        {"map beyond the row", 4, 5, 3, 4, beyond, 20, CorvestaErrorKind::Integrity,
         "AoSoA leaf input mapping is inconsistent with source parameters"},
        {"map of other length", 4, 5, 3, 4, short_map, 20, CorvestaErrorKind::Integrity,
         "AoSoA leaf input mapping is inconsistent with source parameters"},
        {"identity of other width", 4, 5, 3, 4, std::nullopt, 20, CorvestaErrorKind::Integrity,
         "AoSoA identity leaf input length does not match source parameters"},
    };
    for (const Pack& c : packs) {
        SCOPED_TRACE(c.name);
        auto r =
            pack_aosoa_parameters(std::span(rows).first(c.source), c.n, c.width, c.components, c.lanes, c.map, out);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, c.kind);
        EXPECT_EQ(r.error().message, c.message);
    }
    // One group of 2^63 lanes cannot be sized (the source of one point per
    // row is a span over one value, never read).
    const std::span<const Complex> one(rows.data(), 1);
    // One group of one component needs 2 * 2^63 = 2^64 doubles, one more than the largest 64-bit
    // number. The refusal has to come before any allocation of that size.
    auto huge = pack_aosoa_parameters(one, 1, 1, 1, std::uint64_t{1} << 63, std::nullopt, out);
    ASSERT_FALSE(huge);
    EXPECT_EQ(huge.error().message, "parameter AoSoA buffer length overflows usize");

    std::vector<double> packed;
    // Four points in four lanes make one group, so the valid block has 3 * 2 * 4 = 24 doubles. The
    // unpack and scatter refusals below start from it.
    ASSERT_TRUE(pack_aosoa_parameters(rows, 4, 5, 3, 4, map, packed));
    std::vector<Complex> rows_out(4 * 6);
    // Here aosoa and output are the lengths handed over, while width and column describe the
    // target row. The component count is 3 in every row and is passed directly in the call.
    struct Unpack {
        const char* name;
        std::size_t aosoa, output;
        std::uint64_t n, lanes, width, column;
        CorvestaErrorKind kind;
        std::string message;
    };
    // A column of UINT64_MAX plus three components wraps around to 2, which would look like a
    // range inside the row, so the sum needs its own overflow check. Column 4 does not wrap but
    // ends at 7, past the row width of 6.
    const Unpack unpacks[] = {
        {"output shape overflows", 24, 24, 4, 4, UINT64_MAX, 0, CorvestaErrorKind::InvalidArgument,
         "amplitude output length overflows usize"},
        {"no lanes", 24, 24, 4, 0, 6, 0, CorvestaErrorKind::InvalidArgument, "AoSoA lane count must be positive"},
        {"output short", 24, 23, 4, 4, 6, 0, CorvestaErrorKind::InvalidArgument,
         "amplitude output has length 23, expected 24"},
        {"range overflows", 24, 24, 4, 4, 6, UINT64_MAX, CorvestaErrorKind::InvalidArgument,
         "amplitude output range overflows usize"},
        {"range past the row", 24, 24, 4, 4, 6, 4, CorvestaErrorKind::Integrity,
         "AoSoA evaluator output range exceeds the amplitude row"},
        {"block short", 23, 24, 4, 4, 6, 0, CorvestaErrorKind::Integrity,
         "AoSoA evaluator output has length 23, expected 24"},
    };
    for (const Unpack& c : unpacks) {
        SCOPED_TRACE(c.name);
        const Status st = unpack_aosoa_outputs(std::span(packed).first(c.aosoa), c.n, 3, c.lanes, c.width, c.column,
                                               std::span(rows_out).first(c.output));
        ASSERT_FALSE(st);
        EXPECT_EQ(st.error().kind, c.kind);
        EXPECT_EQ(st.error().message, c.message);
    }
    std::vector<Complex> state(4 * 7);
    // The first pair is valid and the second names output 3, where 0 to 2 exist. With the valid
    // one in front, a function that checked each pair just before copying it would already have
    // changed the state.
    const std::vector<IndexPair> pairs = {{0, 6}, {3, 1}};
    const std::vector<IndexPair> fine = {{0, 6}};
    const std::vector<PairRun> runs = {{2, 5, 2}};  // chunk outputs 2..3 of 3
    // Four points of seven components make 28. Each of these three calls has one wrong size and a
    // valid pair list, so the pair check cannot be the cause.
    EXPECT_EQ(scatter_aosoa_outputs(packed, 4, 3, 4, 7, std::span(state).first(27), fine, {}).error().message,
              "stage state has length 27, expected 28");
    EXPECT_EQ(scatter_aosoa_outputs(std::span(packed).first(20), 4, 3, 4, 7, state, fine, {}).error().message,
              "AoSoA evaluator output has length 20, expected 24");
    EXPECT_EQ(scatter_aosoa_outputs(packed, 4, 3, 4, UINT64_MAX, state, fine, {}).error().message,
              "stage state length overflows usize");
    // A pair or run outside the chunk or the state is refused before any write.
    const std::vector<Complex> before = state;
    EXPECT_EQ(scatter_aosoa_outputs(packed, 4, 3, 4, 7, state, pairs, {}).error().kind, CorvestaErrorKind::Internal);
    // The pairs are valid here and the run alone is wrong, so runs need their own range check. Its
    // targets 5 and 6 do fit the state; its second output is what lies outside.
    EXPECT_EQ(scatter_aosoa_outputs(packed, 4, 3, 4, 7, state, fine, runs).error().kind, CorvestaErrorKind::Internal);
    // The state began as zeros and the packed values are random, so even a single copied component
    // would show here.
    EXPECT_EQ(state, before);
}

}  // namespace
}  // namespace corvesta::evaluator
