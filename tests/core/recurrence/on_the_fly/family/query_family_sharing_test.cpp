// Repeated currents: a family's groups against the groups a tile runs, both
// through a small interpreter of the rows (one complex value per current,
// a product for every vertex), which must agree bit for bit on every
// amplitude; and the schedules the sharing refuses to touch.
#include "core/recurrence/on_the_fly/family/query_family_sharing.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <complex>
#include <cstdint>
#include <map>
#include <variant>
#include <vector>

#include "core/foundations/integer_limits.hpp"
#include "core/recurrence/input/direct_executor_role.hpp"

namespace corvesta::on_the_fly {
namespace {

using Cx = std::complex<double>;

ExactComplexRational factor(std::int64_t n, std::int64_t d) { return {ExactRational{n, d}, ExactRational::zero()}; }

// 1, -1, 1/2, -1/2 and 3 (whose negation is absent).
const std::vector<ExactComplexRational> kFactors = {factor(1, 1), factor(-1, 1), factor(1, 2), factor(-1, 2),
                                                    factor(3, 1)};

Cx times(Cx a, Cx b) { return {a.real() * b.real() - a.imag() * b.imag(), a.real() * b.imag() + a.imag() * b.real()}; }

// The groups run in order: a source writes its word's value times its
// factor, a contribution stores or adds factor x left x right, a
// finalization scales its current, a closure adds factor x left x right
// into its amplitude.
std::map<std::uint32_t, Cx> amplitudes(const std::vector<QueryFamilyRowGroup>& groups) {
    std::map<std::uint32_t, Cx> current, amplitude;
    const auto f = [](std::uint32_t i) {
        if (i == kAbsentU32) return Cx{1.0, 0.0};
        return Cx{static_cast<double>(kFactors[i].real.numerator) / static_cast<double>(kFactors[i].real.denominator),
                  0.0};
    };
    const auto value = [](std::uint32_t word) { return Cx{std::sin(1.3 * word + 0.2), std::cos(0.7 * word - 0.1)}; };
    for (const QueryFamilyRowGroup& g : groups) {
        if (const auto* rows = std::get_if<std::vector<StoredSourceRow>>(&g.rows))
            for (const auto& r : *rows) current[r.destination_base] = times(f(r.exact_factor), value(r.source_word0));
        if (const auto* rows = std::get_if<std::vector<StoredContributionRow>>(&g.rows))
            for (const auto& r : *rows) {
                const Cx v =
                    times(f(r.exact_factor), times(current[r.first_parent_base], current[r.second_parent_base]));
                current[r.destination_base] = (r.flags & 1u) != 0 ? v : current[r.destination_base] + v;
            }
        if (const auto* rows = std::get_if<std::vector<StoredFinalizationRow>>(&g.rows))
            for (const auto& r : *rows)
                current[r.destination_base] = times(f(r.exact_factor), current[r.destination_base]);
        if (const auto* rows = std::get_if<std::vector<StoredClosureRow>>(&g.rows))
            for (const auto& r : *rows)
                amplitude[r.amplitude_destination] +=
                    times(f(r.exact_factor), times(current[r.first_parent_base], current[r.second_parent_base]));
    }
    return amplitude;
}

template <class Row>
QueryFamilyRowGroup group(DirectExecutorRole role, std::uint32_t stage, std::uint32_t executor, std::vector<Row> rows) {
    QueryFamilyRowGroup g;
    g.role = static_cast<std::uint16_t>(role);
    g.stage = stage;
    g.executor = executor;
    g.rows = std::move(rows);
    return g;
}

StoredSourceRow source(std::uint32_t base, std::uint32_t word, std::uint32_t f = kAbsentU32) {
    return {word, base, 0, 0, 0, f, 0};
}
StoredContributionRow contribution(std::uint32_t left, std::uint32_t right, std::uint32_t base, std::uint32_t f,
                                   std::uint32_t flags = 0) {
    return {left, right, 1, 2, base, f, 0, flags};
}
StoredClosureRow closure(std::uint32_t left, std::uint32_t right, std::uint32_t amplitude, std::uint32_t f) {
    return {left, right, 1, 2, amplitude, f, 0, 4, 0, 0};
}

// Sources 0, 4, 8, 12 and 16: 12 a copy of 8, 16 the negation of 0.
// Stage 1: 24 = -20 (both from (0, 4), both finalized alike); 32 from
// (0, 12) a copy of 28 from (0, 8) once 12 reads as 8; 36 from (4, 16)
// reads as -(4, 0), which makes 40 its copy; 44's third row shares 20's
// vertex but may not pass 44's other writes, while 56 joins 28's. 48
// scales by 3, whose negation is absent. Stage 2 and the closures read
// the repeats.
std::vector<QueryFamilyRowGroup> family() {
    using R = DirectExecutorRole;
    return {
        group<StoredSourceRow>(R::Source, 0, 0,
                               {source(0, 1, 0), source(4, 2), source(8, 3), source(12, 3), source(16, 1, 1)}),
        group<StoredContributionRow>(
            R::Contribution, 1, 2,
            {contribution(0, 4, 20, 0, 1), contribution(0, 4, 24, 1, 1), contribution(0, 8, 28, 2, 1),
             contribution(0, 12, 32, 2, 1), contribution(4, 16, 36, 0, 1), contribution(4, 0, 40, 1, 1),
             contribution(8, 4, 44, 0, 1), contribution(8, 8, 44, 3), contribution(0, 4, 44, 2),
             contribution(8, 0, 48, 4, 1), contribution(0, 8, 56, 0, 1)}),
        group<StoredFinalizationRow>(R::Finalization, 1, 3, {{20, 4, 0, 2, 0, 0}, {24, 4, 0, 2, 0, 0}}),
        group<StoredContributionRow>(
            R::Contribution, 2, 2,
            {contribution(24, 32, 60, 2, 1), contribution(40, 44, 64, 0, 1), contribution(20, 28, 60, 3)}),
        group<StoredClosureRow>(
            R::Closure, 3, 4,
            {closure(60, 12, 0, 0), closure(64, 16, 1, 2), closure(48, 24, 2, 0), closure(48, 40, 3, 3)}),
    };
}

std::vector<std::uint32_t> destinations(const QueryFamilyRowGroup& g) {
    std::vector<std::uint32_t> d;
    std::visit(
        [&](const auto& rows) {
            for (const auto& r : rows)
                if constexpr (requires { r.destination_base; }) d.push_back(r.destination_base);
        },
        g.rows);
    return d;
}

std::vector<std::uint64_t> bits(const std::map<std::uint32_t, Cx>& values) {
    std::vector<std::uint64_t> out;
    for (const auto& [k, v] : values) {
        out.push_back(k);
        out.push_back(std::bit_cast<std::uint64_t>(v.real()));
        out.push_back(std::bit_cast<std::uint64_t>(v.imag()));
    }
    return out;
}

TEST(QueryFamilySharing, RepeatsAreReadAsWhatTheyRepeatWithTheFamilysBits) {
    const std::vector<QueryFamilyRowGroup> rows = family();
    const Result<std::vector<QueryFamilyRowGroup>> shared = share_repeated_currents(rows, kFactors, 68);
    ASSERT_TRUE(shared.has_value()) << shared.error().message;
    EXPECT_EQ(bits(amplitudes(*shared)), bits(amplitudes(rows)));
    ASSERT_EQ(shared->size(), rows.size());

    // 12, 32 and 40 are copies, 16 and 24 negations.
    EXPECT_EQ(destinations((*shared)[0]), (std::vector<std::uint32_t>{0, 4, 8}));
    EXPECT_EQ(destinations((*shared)[1]), (std::vector<std::uint32_t>{20, 28, 56, 36, 44, 44, 44, 48}));
    EXPECT_EQ(destinations((*shared)[2]), (std::vector<std::uint32_t>{20}));
    const auto parents = [](const auto& r) {
        return std::tuple{r.first_parent_base, r.second_parent_base, r.exact_factor};
    };
    const auto& stage1 = std::get<std::vector<StoredContributionRow>>((*shared)[1].rows);
    EXPECT_EQ(parents(stage1[3]), (std::tuple{4u, 0u, 1u}));  // 36 reads 16 as 0 with 1 negated
    // 60 reads (24, 32) as -(20, 28), its factor 1/2 negated, and its second
    // row of that vertex comes up beside it; 64 reads 40 as 36.
    const auto& stage2 = std::get<std::vector<StoredContributionRow>>((*shared)[3].rows);
    ASSERT_EQ(stage2.size(), 3u);
    EXPECT_EQ(parents(stage2[0]), (std::tuple{20u, 28u, 3u}));
    EXPECT_EQ(parents(stage2[1]), (std::tuple{20u, 28u, 3u}));
    EXPECT_EQ(stage2[1].flags, 0u);
    EXPECT_EQ(parents(stage2[2]), (std::tuple{36u, 44u, 0u}));
    const auto& closures = std::get<std::vector<StoredClosureRow>>((*shared)[4].rows);
    ASSERT_EQ(closures.size(), 4u);
    EXPECT_EQ(parents(closures[0]), (std::tuple{60u, 8u, 0u}));
    EXPECT_EQ(parents(closures[1]), (std::tuple{64u, 0u, 3u}));
    EXPECT_EQ(parents(closures[2]), (std::tuple{48u, 20u, 1u}));
    EXPECT_EQ(parents(closures[3]), (std::tuple{48u, 36u, 3u}));
}

// Thousands of writes, past sixteen bits of base: the same copies found.
TEST(QueryFamilySharing, ManyWidelyPlacedCurrentsFindTheirCopies) {
    using R = DirectExecutorRole;
    constexpr std::uint32_t kCurrents = 3000, kFirst = 70'000;
    std::vector<StoredSourceRow> sources;
    std::vector<StoredClosureRow> closures;
    for (std::uint32_t k = 0; k < 2 * kCurrents; ++k) {
        // Current k and k + kCurrents share their word; the copies come first.
        const std::uint32_t base = kFirst + 4 * ((k + kCurrents) % (2 * kCurrents));
        sources.push_back(source(base, k % kCurrents, k % 2));
        closures.push_back(closure(base, base, k, 0));
    }
    const std::vector<QueryFamilyRowGroup> rows = {group<StoredSourceRow>(R::Source, 0, 0, sources),
                                                   group<StoredClosureRow>(R::Closure, 1, 4, closures)};
    const Result<std::vector<QueryFamilyRowGroup>> shared =
        share_repeated_currents(rows, kFactors, kFirst + 8 * kCurrents);
    ASSERT_TRUE(shared.has_value());
    EXPECT_EQ(bits(amplitudes(*shared)), bits(amplitudes(rows)));
    const std::vector<std::uint32_t> kept = destinations((*shared)[0]);
    ASSERT_EQ(kept.size(), kCurrents);
    // The lower base of each pair is kept.
    for (const std::uint32_t b : kept) EXPECT_LT(b, kFirst + 4 * kCurrents);
}

TEST(QueryFamilySharing, SchedulesOtherThanTheUnionsComeBackUnchanged) {
    using R = DirectExecutorRole;
    struct Case {
        const char* name;
        std::vector<QueryFamilyRowGroup> groups;
        std::uint32_t components = 16;
    };
    const Case cases[] = {
        {"a current written in two stages",
         {group<StoredSourceRow>(R::Source, 0, 0, {source(0, 1), source(4, 1)}),
          group<StoredContributionRow>(R::Contribution, 1, 2, {contribution(0, 0, 8, 0, 1)}),
          group<StoredContributionRow>(R::Contribution, 2, 2, {contribution(4, 4, 8, 0)})}},
        {"a parent of the reader's own stage",
         {group<StoredSourceRow>(R::Source, 0, 0, {source(0, 1), source(4, 1)}),
          group<StoredContributionRow>(R::Contribution, 1, 2,
                                       {contribution(0, 4, 8, 0, 1), contribution(8, 4, 12, 0, 1)})}},
        // 4 would be a copy of 0.
        {"more components than the rows could write",
         {group<StoredSourceRow>(R::Source, 0, 0, {source(0, 1), source(4, 1)})},
         33},
        {"a base past the family's currents",
         {group<StoredSourceRow>(R::Source, 0, 0, {source(0, 1), source(4, 1)}),
          group<StoredContributionRow>(R::Contribution, 1, 2, {contribution(0, 4, 16, 0, 1)})}},
        {"a reader of a negation whose factor has none",
         {group<StoredSourceRow>(R::Source, 0, 0, {source(0, 1), source(4, 1, 1)}),
          group<StoredContributionRow>(R::Contribution, 1, 2,
                                       {contribution(0, 0, 8, 4, 1), contribution(4, 0, 12, 4, 1)})}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Result<std::vector<QueryFamilyRowGroup>> shared =
            share_repeated_currents(c.groups, kFactors, c.components);
        ASSERT_TRUE(shared.has_value());
        ASSERT_EQ(shared->size(), c.groups.size());
        for (std::size_t g = 0; g < c.groups.size(); ++g) EXPECT_EQ((*shared)[g].rows, c.groups[g].rows) << g;
    }
}

}  // namespace
}  // namespace corvesta::on_the_fly
