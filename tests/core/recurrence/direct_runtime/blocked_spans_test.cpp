// The blocks of a span of contribution groups against a symbolic run of the
// rows: each component holds the rows that wrote it since its last store
// (or the mark of its value before the span), so a block order, a moved
// current or a closure put in the wrong block shows as a different history
// read by some closure, amplitude or later group.
#include "core/recurrence/direct_runtime/blocked_spans.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace corvesta::recurrence::direct_runtime {
namespace {

namespace intr = direct_arena::intrinsics;

constexpr std::uint32_t kBases = 64;
constexpr std::uint32_t kAmplitudes = 2;
// Each width-4 destination fills a block at this pitch, so every class of
// destinations is a block of its own.
constexpr std::uint32_t kWidePitch = 4096;
// External currents the rows read and the destinations they write.
constexpr std::uint32_t kA = 0, kB = 4, kC = 8, kD = 12;
constexpr std::uint32_t kX = 16, kY = 20, kZ = 24, kW = 28, kV = 32;

struct Row {
    std::uint32_t left, right, destination;
    bool store;
};

struct Closure {
    std::uint32_t amplitude, left, right;
};

struct Span {
    std::vector<BlockSpanGroup> groups;
    std::vector<intr::ClosureReduceRow> closure;  // empty: no closure group joins
    std::vector<std::uint32_t> outside_reads;
    std::uint32_t pitch = kWidePitch;
};

// Rows are numbered through their factor index and closures through their
// row factor, which the partition carries unchanged: the ids of the trace.
// Every row takes momenta 0 and 1, so its parents alone make a vertex run.
Span make_span(const std::vector<std::vector<Row>>& groups, const std::vector<Closure>& closures,
               std::vector<std::uint32_t> outside_reads = {}) {
    Span s;
    std::uint32_t id = 0;
    for (const auto& rows : groups) {
        BlockSpanGroup g;
        g.destination_width = g.left_width = g.right_width = 4;
        for (const Row& r : rows) g.rows.push_back({r.left, r.right, 0, 1, r.destination, id++, 0, r.store ? 1u : 0u});
        s.groups.push_back(std::move(g));
    }
    std::uint32_t closure_id = 0;
    for (const Closure& c : closures) {
        intr::ClosureReduceRow r;
        r.left_component = c.left;
        r.right_component = c.right;
        r.amplitude_component = c.amplitude;
        r.row_factor = closure_id++;
        r.term_count = 4;
        s.closure.push_back(r);
    }
    s.outside_reads = std::move(outside_reads);
    return s;
}

BlockedSpanInput input_of(const Span& s) {
    BlockedSpanInput in;
    in.groups = s.groups;
    if (!s.closure.empty()) in.closure = std::span<const intr::ClosureReduceRow>(s.closure);
    in.amplitude_components = kAmplitudes;
    in.bases = kBases;
    in.pitch = s.pitch;
    in.mark_outside_reads = [&s](std::vector<std::uint8_t>& read) {
        for (const std::uint32_t c : s.outside_reads) read.at(c) = 1;
    };
    return in;
}

// The symbolic arena: a token >= 0 is a row that wrote the component, a
// negative one the value component -1-token held before the span.
class Machine {
public:
    // `zeroed_from`: the components from there on start at zero (empty).
    explicit Machine(std::uint32_t zeroed_from = kBases) : memory_(kBases), amplitudes_(kAmplitudes) {
        for (std::uint32_t c = 0; c < zeroed_from; ++c) memory_[c] = {-1 - static_cast<std::int64_t>(c)};
    }

    void zero(std::uint32_t c) { memory_.at(c).clear(); }

    void contribute(const intr::ContributionRow& r, const BlockSpanGroup& g) {
        contributions_[r.factor_index] = read(r.left, g.left_width) + "|" + read(r.right, g.right_width);
        for (std::uint32_t c = r.destination; c < r.destination + g.destination_width; ++c) {
            auto& tape = memory_.at(c);
            if ((r.flags & 1u) != 0) tape.clear();
            tape.push_back(r.factor_index);
        }
    }

    void close(const intr::ClosureReduceRow& r) {
        amplitudes_.at(r.amplitude_component) += "c" + std::to_string(r.row_factor) + "[" +
                                                 read(r.left_component, r.term_count) + "|" +
                                                 read(r.right_component, r.term_count) + "] ";
    }

    std::string component(std::uint32_t c) const { return text(memory_.at(c)); }
    const std::vector<std::string>& amplitudes() const { return amplitudes_; }
    const std::map<std::uint32_t, std::string>& contributions() const { return contributions_; }

private:
    static std::string text(const std::vector<std::int64_t>& tape) {
        std::string out;
        for (const std::int64_t t : tape) out += (t < 0 ? " c" + std::to_string(-1 - t) : " r" + std::to_string(t));
        return out;
    }
    std::string read(std::uint32_t base, std::uint32_t width) const {
        std::string out;
        for (std::uint32_t c = base; c < base + width; ++c) out += text(memory_.at(c)) + ";";
        return out;
    }

    std::vector<std::vector<std::int64_t>> memory_;
    std::vector<std::string> amplitudes_;
    std::map<std::uint32_t, std::string> contributions_;
};

Machine run_stored_order(const Span& s, std::uint32_t zeroed_from = kBases) {
    Machine m(zeroed_from);
    for (const auto& g : s.groups)
        for (const auto& r : g.rows) m.contribute(r, g);
    for (const auto& r : s.closure) m.close(r);
    return m;
}

Machine run_blocks(const Span& s, const BlockedSpanLayout& layout, std::uint32_t zeroed_from = kBases) {
    Machine m(zeroed_from);
    for (std::size_t b = 0; b < layout.parts.size(); ++b) {
        if (b < layout.moved.size())
            for (const auto& [first, count] : layout.moved[b])
                for (std::uint32_t c = first; c < first + count; ++c) m.zero(c);
        for (std::size_t k = 0; k < s.groups.size(); ++k)
            for (const auto& r : layout.parts[b].at(k)) m.contribute(r, s.groups[k]);
        if (!layout.closures.empty())
            for (const auto& r : layout.closures.at(b)) m.close(r);
    }
    // A closure group that did not join runs after the whole span.
    if (layout.closures.empty())
        for (const auto& r : s.closure) m.close(r);
    return m;
}

// Four classes over two groups: X takes rows of both groups, r2/r3 and r7/r8 are vertex
// runs (r8 joins W to V), and the closures of amplitude 1 wait for the last
// block although X is done in the first.
Span four_classes() {
    return make_span(
        {{{kA, kB, kX, true}, {kA, kC, kX, false}, {kB, kC, kY, true}, {kB, kC, kY, false}, {kA, kD, kZ, true}},
         {{kC, kD, kW, true}, {kA, kB, kX, false}, {kC, kA, kV, true}, {kC, kA, kW, false}}},
        {{0, kX, kY}, {1, kZ, kW}, {0, kV, kA}, {1, kX, kV}});
}

// Three classes each read by closures of their own block only, so their
// currents may share one range.
Span three_closed(bool x_stores = true, bool y_stores = true, std::vector<std::uint32_t> outside = {},
                  Closure last = {1, kZ, kD}) {
    return make_span({{{kA, kB, kX, x_stores}, {kA, kC, kY, y_stores}, {kB, kC, kZ, true}},
                      {{kC, kD, kX, false}, {kD, kA, kZ, false}, {kD, kB, kY, false}}},
                     {{0, kX, kA}, {1, kY, kB}, {0, kZ, kZ}, last}, std::move(outside));
}

// Neighbours that share only their left parent are no vertex run.
Span three_singles(std::vector<std::pair<std::uint32_t, std::uint32_t>> runs, std::uint32_t pitch = kWidePitch) {
    Span s = make_span({{{kA, kB, kX, true}, {kC, kD, kY, true}, {kC, kB, kZ, true}}}, {});
    s.groups[0].runs = std::move(runs);
    s.pitch = pitch;
    return s;
}

// X moves alone in its block, V and W (one vertex run) together in theirs,
// so the range they would share reaches over Y, which a later group reads.
Span shared_range_over_kept() {
    return make_span({{{kA, kB, kX, true}, {kA, kC, kY, true}, {kC, kA, kV, true}, {kC, kA, kW, true}}},
                     {{0, kX, kA}, {1, kV, kW}}, {kY});
}

TEST(BlockedSpans, BlocksAgreeWithTheStoredOrder) {
    struct Together {
        std::uint32_t first, second;  // rows of group 0
        bool same_block;
    };
    struct Case {
        const char* name;
        Span span;
        std::size_t blocks;
        std::map<std::uint32_t, std::uint32_t> moved;  // destination -> where the layout writes it
        std::vector<Together> together;
    };
    const std::vector<Case> cases = {
        {"two groups, vertex runs and closures waiting for a later block",
         four_classes(),
         4,
         {},
         {{0, 1, true}, {2, 4, false}}},
        {"closed currents share one range", three_closed(), 3, {{kY, kX}, {kZ, kX}}, {}},
        {"a current read outside the span stays", three_closed(true, true, {kY + 1}), 3, {{kZ, kX}}, {}},
        {"a current first written by an add stays", three_closed(true, false), 3, {{kZ, kX}}, {}},
        {"the range starts at the lowest moved current", three_closed(false), 3, {{kZ, kY}}, {}},
        {"a closure after its current's block moves nothing", three_closed(true, true, {}, {1, kX, kC}), 3, {}, {}},
        {"a closure reading part of a current moves nothing", three_closed(true, true, {}, {1, kZ + 2, kD}), 3, {}, {}},
        {"a shared range over a kept current moves nothing", shared_range_over_kept(), 3, {}, {}},
        {"a caller's run keeps its rows together", three_singles({{0, 2}}), 2, {}, {{0, 1, true}, {1, 2, false}}},
        {"without the run every destination is a block", three_singles({}), 3, {}, {{0, 1, false}, {1, 2, false}}},
        {"two classes filling the budget exactly share a block",
         three_singles({}, kWidePitch / 2),
         2,
         {},
         {{0, 1, true}, {1, 2, false}}},
    };
    std::vector<std::uint32_t> parent;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto layout = partition_blocked_span(input_of(c.span), parent);
        ASSERT_TRUE(layout.has_value());
        ASSERT_EQ(layout->parts.size(), c.blocks);
        EXPECT_EQ(layout->closures.size(), c.span.closure.empty() ? 0 : c.blocks);

        // Every row once, in the block row_blocks names, writing where the
        // case expects.
        ASSERT_EQ(layout->row_blocks.size(), c.span.groups.size());
        std::map<std::uint32_t, std::uint32_t> written_at;  // row id -> destination in the layout
        for (std::size_t b = 0; b < layout->parts.size(); ++b) {
            for (std::size_t k = 0; k < c.span.groups.size(); ++k) {
                for (const auto& r : layout->parts[b][k]) {
                    EXPECT_TRUE(written_at.emplace(r.factor_index, r.destination).second) << "row " << r.factor_index;
                }
            }
        }
        for (std::size_t k = 0; k < c.span.groups.size(); ++k) {
            const auto& rows = c.span.groups[k].rows;
            ASSERT_EQ(layout->row_blocks[k].size(), rows.size());
            for (std::size_t i = 0; i < rows.size(); ++i) {
                const auto& part = layout->parts.at(layout->row_blocks[k][i])[k];
                EXPECT_TRUE(
                    std::ranges::any_of(part, [&](const auto& r) { return r.factor_index == rows[i].factor_index; }))
                    << "row " << rows[i].factor_index << " not in the block row_blocks names";
                const auto moved = c.moved.find(rows[i].destination);
                EXPECT_EQ(written_at[rows[i].factor_index],
                          moved == c.moved.end() ? rows[i].destination : moved->second)
                    << "row " << rows[i].factor_index;
            }
        }
        for (const Together& t : c.together)
            EXPECT_EQ(layout->row_blocks[0][t.first] == layout->row_blocks[0][t.second], t.same_block)
                << "rows " << t.first << " and " << t.second;

        const Machine stored = run_stored_order(c.span);
        const Machine blocked = run_blocks(c.span, *layout);
        EXPECT_EQ(blocked.amplitudes(), stored.amplitudes());
        EXPECT_EQ(blocked.contributions(), stored.contributions());
        // Where nothing moved every component ends as in the stored order;
        // otherwise what the rest of the program reads does.
        if (c.moved.empty()) {
            for (std::uint32_t k = 0; k < kBases; ++k) EXPECT_EQ(blocked.component(k), stored.component(k)) << k;
        }
        for (const std::uint32_t k : c.span.outside_reads) EXPECT_EQ(blocked.component(k), stored.component(k)) << k;
    }
}

// Where the caller zeroes each block's moved currents (the destinations
// start at zero, as a family's do), a current moves whatever its first
// write, to the place of the lowest moved current, which every block clears
// before reusing it.
TEST(BlockedSpans, BlocksClearingTheirMovedCurrentsAgreeWithTheStoredOrder) {
    struct Case {
        const char* name;
        Span span;
        std::map<std::uint32_t, std::uint32_t> moved;  // destination -> its place
    };
    const std::vector<Case> cases = {
        {"currents first written by adds move", three_closed(false, false), {{kX, kX}, {kY, kX}, {kZ, kX}}},
        {"a current read outside the span stays", three_closed(false, false, {kY + 1}), {{kX, kX}, {kZ, kX}}},
        {"a closure reading part of a current moves nothing", three_closed(false, false, {}, {1, kZ + 2, kD}), {}},
        {"a closure after its current's block moves nothing", three_closed(false, false, {}, {1, kX, kC}), {}},
    };
    std::vector<std::uint32_t> parent;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BlockedSpanInput in = input_of(c.span);
        in.blocks_clear_moved = true;
        const auto layout = partition_blocked_span(in, parent);
        ASSERT_TRUE(layout.has_value());
        std::map<std::uint32_t, std::uint32_t> destination_of;  // row id -> its destination in the span
        for (const auto& g : c.span.groups)
            for (const auto& r : g.rows) destination_of[r.factor_index] = r.destination;
        for (std::size_t b = 0; b < layout->parts.size(); ++b)
            for (const auto& part : layout->parts[b])
                for (const auto& r : part) {
                    const auto moved = c.moved.find(destination_of.at(r.factor_index));
                    EXPECT_EQ(r.destination, moved == c.moved.end() ? destination_of.at(r.factor_index) : moved->second)
                        << "row " << r.factor_index;
                }
        std::vector<std::pair<std::uint32_t, std::uint32_t>> from;
        for (const auto& [original, place] : c.moved) from.emplace_back(original, 4);
        EXPECT_EQ(layout->moved_from, from);
        const Machine stored = run_stored_order(c.span, kX);
        const Machine blocked = run_blocks(c.span, *layout, kX);
        EXPECT_EQ(blocked.amplitudes(), stored.amplitudes());
        EXPECT_EQ(blocked.contributions(), stored.contributions());
        for (const std::uint32_t k : c.span.outside_reads) EXPECT_EQ(blocked.component(k), stored.component(k)) << k;
    }
}

TEST(BlockedSpans, RefusesSpansThatDoNotQualify) {
    struct Case {
        const char* name;
        std::function<void(Span&)> change;
    };
    const std::vector<Case> cases = {
        {"a row reads what the span writes", [](Span& s) { s.groups[1].rows[1].right = kY + 2; }},
        {"a row reads past the arena", [](Span& s) { s.groups[0].rows[4].left = kBases - 1; }},
        {"a certified reuse", [](Span& s) { s.groups[1].rows[0].flags = 2; }},
        {"a destination straddles the end of the bases", [](Span& s) { s.groups[0].rows[4].destination = kBases - 2; }},
        {"a destination wraps around", [](Span& s) { s.groups[0].rows[4].destination = 0xFFFFFFFEu; }},
        {"a run past the rows", [](Span& s) { s.groups[0].runs = {{3, 3}}; }},
        {"a run whose end wraps around", [](Span& s) { s.groups[1].runs = {{0xFFFFFFFFu, 2}}; }},
        {"every destination fits one block", [](Span& s) { s.pitch = 1; }},
    };
    std::vector<std::uint32_t> parent;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Span s = four_classes();
        ASSERT_TRUE(partition_blocked_span(input_of(s), parent).has_value());
        c.change(s);
        EXPECT_FALSE(partition_blocked_span(input_of(s), parent).has_value());
    }
}

// A closure row naming an amplitude or a term range outside the arena keeps
// the whole closure group out of the span, which is blocked as without it.
TEST(BlockedSpans, ClosuresOutsideTheArenaDoNotJoin) {
    struct Case {
        const char* name;
        std::function<void(intr::ClosureReduceRow&)> change;
    };
    const std::vector<Case> cases = {
        {"an amplitude past the amplitudes", [](auto& r) { r.amplitude_component = kAmplitudes; }},
        {"a left range past the bases", [](auto& r) { r.left_component = kBases - 2; }},
        {"a right range that wraps around", [](auto& r) { r.right_component = 0xFFFFFFF0u; }},
    };
    std::vector<std::uint32_t> parent;
    Span alone = four_classes();
    alone.closure.clear();
    const auto expected = partition_blocked_span(input_of(alone), parent);
    ASSERT_TRUE(expected.has_value());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Span s = four_classes();
        c.change(s.closure[2]);
        const auto layout = partition_blocked_span(input_of(s), parent);
        ASSERT_TRUE(layout.has_value());
        EXPECT_TRUE(layout->closures.empty());
        EXPECT_EQ(layout->row_blocks, expected->row_blocks);
    }
}

}  // namespace
}  // namespace corvesta::recurrence::direct_runtime
