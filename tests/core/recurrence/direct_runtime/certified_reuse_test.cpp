// Certified-reuse groups: scaled copies of proven relations, the zero copy,
// the encoding and range refusals, and the row order.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "core/recurrence/direct_runtime/certified_reuse.hpp"
#include "tests/support/refusal_table.hpp"

namespace corvesta::recurrence::direct_runtime {
namespace {

namespace intr = direct_arena::intrinsics;
// Stands in the two row fields that a reuse relation leaves empty. The executor checks at least
// the right one: a row with a real index there is refused as an invalid encoding.
constexpr std::uint32_t kAbsent = UINT32_MAX;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Three components of pitch 4; the factor catalogue holds the listed values.
struct Arena {
    // Value i of the planes belongs to component i / 4 at point i % 4 and starts as (1 + i, -0.5
    // i), so component 1 begins at re[4] = 5 and component 2 at re[8] = 9. Every slot differs,
    // which makes a copy from the wrong place visible.
    std::vector<double> re, im, fr, fi;
    explicit Arena(std::vector<std::pair<double, double>> factors) : re(12), im(12) {
        for (int i = 0; i < 12; ++i) {
            re[i] = 1.0 + i;
            im[i] = -0.5 * i;
        }
        for (auto [a, b] : factors) {
            fr.push_back(a);
            fi.push_back(b);
        }
    }
    // The view only borrows the vectors' storage, so the arena must outlive it and no vector may
    // grow while it is in use.
    intr::DirectArenaView view() {
        intr::DirectArenaView v;
        v.current_real = re.data();
        v.current_imag = im.data();
        v.current_len = re.size();
        v.pitch = 4;
        v.factor_real = fr.data();
        v.factor_imag = fi.data();
        v.factor_count = static_cast<std::uint32_t>(fr.size());
        return v;
    }
};

// The executor takes rows as raw bytes with a separate count. The returned buffer owns them and
// has to stay alive through the call.
std::vector<std::uint8_t> rows(std::vector<intr::ContributionRow> list) {
    std::vector<std::uint8_t> out(list.size() * sizeof(intr::ContributionRow));
    std::memcpy(out.data(), list.data(), out.size());
    return out;
}
intr::ContributionRow reuse(std::uint32_t source, std::uint32_t count, std::uint32_t destination,
                            std::uint32_t factor) {
    // The source goes in the left parent and the component count in the third field. Flags 3 is
    // the store bit together with the reuse bit; the store bit alone is refused below.
    return {source, kAbsent, count, kAbsent, destination, factor, 0, 3};
}

TEST(CertifiedReuse, ScalesCopiesAndZeroFills) {
    struct Case {
        const char* name;
        double fr, fi;
        double (*re)(double, double);
        double (*im)(double, double);
    };
    const Case cases[] = {
        {"copy", 1.0, 0.0, [](double a, double) { return a; }, [](double, double b) { return b; }},
        {"negate", -1.0, 0.0, [](double a, double) { return -a; }, [](double, double b) { return -b; }},
        {"times-i", 0.0, 1.0, [](double, double b) { return -b; }, [](double a, double) { return a; }},
    };
    // Three of the four points are active. For times-i at p = 2 the source (3, -1) becomes (1, 3),
    // since i(a + ib) = -b + ia.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Arena arena({{c.fr, c.fi}});
        const auto r = rows({reuse(0, 1, 2, 0)});
        ASSERT_TRUE(execute_certified_reuse_group(r.data(), 1, arena.view(), 3));
        for (int p = 0; p < 3; ++p) {
            EXPECT_EQ(arena.re[8 + p], c.re(1.0 + p, -0.5 * p));
            EXPECT_EQ(arena.im[8 + p], c.im(1.0 + p, -0.5 * p));
        }
        EXPECT_EQ(arena.re[11], 12.0);  // beyond the active points
    }
    // A proven zero, signed or not, writes +0.0 without reading a NaN source;
    // a NaN factor is no zero.
    Arena zero({{-0.0, 0.0}, {kNaN, 0.0}});
    // Multiplying by zero would carry this NaN into the destination, so the zeros below show that
    // the source is not used.
    zero.re[0] = kNaN;
    auto r = rows({reuse(0, 1, 1, 0)});
    ASSERT_TRUE(execute_certified_reuse_group(r.data(), 1, zero.view(), 4));
    for (int p = 0; p < 4; ++p) {
        EXPECT_EQ(zero.re[4 + p], 0.0);
        // -0.0 compares equal to 0.0, so the sign needs its own check.
        EXPECT_FALSE(std::signbit(zero.re[4 + p]));
    }
    // Component 1 now holds zeros from the previous group. A NaN result can therefore come only
    // from the factor.
    r = rows({reuse(1, 1, 2, 1)});
    ASSERT_TRUE(execute_certified_reuse_group(r.data(), 1, zero.view(), 1));
    EXPECT_TRUE(std::isnan(zero.re[8]));
}

TEST(CertifiedReuse, LaterRowsSeeEarlierCopiesAndInPlaceScaling) {
    Arena arena({{2.0, 0.0}});
    // The rows chain component 0 to 1, 1 to 2, then scale 2 in place. If the second row read
    // component 1 as it was before the group, re[8] would end at 5 × 2 × 2 = 20 instead of 8.
    const auto r = rows({reuse(0, 1, 1, 0), reuse(1, 1, 2, 0), reuse(2, 1, 2, 0)});
    ASSERT_TRUE(execute_certified_reuse_group(r.data(), 3, arena.view(), 2));
    EXPECT_EQ(arena.re[8], 8.0);   // 1 × 2 × 2 × 2
    EXPECT_EQ(arena.im[9], -4.0);  // −0.5 × 2 × 2 × 2
}

TEST(CertifiedReuse, RefusesBadRowsAfterApplyingEarlierOnes) {
    struct Case {
        const char* name;
        intr::ContributionRow row;
        std::uint32_t points;
        std::string message;
    };
    // Each bad row runs second, after a good one, so the messages name it as row 1, counting from
    // zero.
    intr::ContributionRow plain = reuse(0, 1, 2, 0);
    plain.flags = 1;
    intr::ContributionRow parent = reuse(0, 1, 2, 0);
    parent.right = 4;
    const std::vector<Case> cases = {
        {"flag", plain, 4, "certified-reuse row 1 has an invalid relation encoding"},
        {"parent", parent, 4, "certified-reuse row 1 has an invalid relation encoding"},
        {"zero-count", reuse(0, 0, 2, 0), 4, "certified-reuse row 1 has zero components"},
        {"factor", reuse(0, 1, 2, 1), 4, "certified-reuse factor is out of bounds"},
        {"range", reuse(0, 1, 3, 0), 4, "certified-reuse source or destination range is out of bounds"},
        {"source-overflow", reuse(UINT32_MAX, 1, 2, 0), 4,
         "certified-reuse source or destination range is out of bounds"},
    };
    test_support::expect_refusals(
        cases,
        [&](const auto& c) {
            // The good first row negates component 0 into component 1, giving re[4] = -1.
            // Component 2 must keep its initial 9, because a refused row writes nothing there
            // although earlier rows are not rolled back.
            Arena arena({{-1.0, 0.0}});
            const auto r = rows({reuse(0, 1, 1, 0), c.row});
            auto got = execute_certified_reuse_group(r.data(), 2, arena.view(), c.points);
            EXPECT_EQ(arena.re[4], -1.0);  // the first row stays applied
            EXPECT_EQ(arena.re[8], 9.0);   // the failing component is untouched
            return got;
        },
        CorvestaErrorKind::Integrity);
    // Ending exactly at the planes' end succeeds; an empty group touches nothing.
    Arena arena({{1.0, 0.0}});
    // Component 2 covers values 8 to 11, which ends exactly at the length of 12. Shortening the
    // length to 11 below turns the same row into a refusal.
    const auto last = rows({reuse(0, 1, 2, 0)});
    EXPECT_TRUE(execute_certified_reuse_group(last.data(), 1, arena.view(), 4));
    auto view = arena.view();
    view.current_len = 11;
    EXPECT_EQ(execute_certified_reuse_group(last.data(), 1, view, 4).error().message,
              "certified-reuse source or destination range is out of bounds");
    view.factor_real = nullptr;
    // With a count of zero neither the null rows, the null factor plane nor the shortened length
    // matters.
    EXPECT_TRUE(execute_certified_reuse_group(nullptr, 0, view, 4));
}

}  // namespace
}  // namespace corvesta::recurrence::direct_runtime
