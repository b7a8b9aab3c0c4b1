#include "core/recurrence/direct_runtime/blocked_spans.hpp"

#include <algorithm>

#include "core/foundations/checked.hpp"

namespace corvesta::recurrence::direct_runtime {
namespace intr = direct_arena::intrinsics;
namespace {

// first + width ≤ limit without wrap-around.
bool within(std::uint64_t first, std::uint64_t width, std::uint64_t limit) noexcept {
    return width <= limit && first <= limit - width;
}

std::uint32_t find_root(std::vector<std::uint32_t>& parent, std::uint32_t x) noexcept {
    while (parent[x] != x) {
        parent[x] = parent[parent[x]];
        x = parent[x];
    }
    return x;
}

void join(std::vector<std::uint32_t>& parent, std::uint32_t a, std::uint32_t b) noexcept {
    a = find_root(parent, a);
    b = find_root(parent, b);
    if (a != b) parent[std::max(a, b)] = std::min(a, b);
}

bool same_run(const intr::ContributionRow& a, const intr::ContributionRow& b) noexcept {
    return (a.flags & 2u) == 0 && (b.flags & 2u) == 0 && a.left == b.left && a.right == b.right &&
           a.left_momentum == b.left_momentum && a.right_momentum == b.right_momentum && a.unread == b.unread;
}

// Every destination of the layout's rows and every component its closure
// rows read, through `place`.
template <class Place>
void relocate(BlockedSpanLayout& layout, const Place& place) {
    for (auto& block : layout.parts)
        for (auto& part : block)
            for (auto& r : part) place(r.destination);
    for (auto& block : layout.closures) {
        for (auto& r : block) {
            place(r.left_component);
            place(r.right_component);
        }
    }
}

// Whether each closure row reads moved components only in its own block,
// each of its term ranges moved whole or not at all, and `whole(base,
// count)` holds for every moved range.
template <class Moves, class Whole>
bool closures_read_moved_in_block(const std::vector<std::vector<intr::ClosureReduceRow>>& closures, const Moves& moves,
                                  const std::vector<std::uint32_t>& block_at, const Whole& whole) {
    for (std::uint32_t b = 0; b < closures.size(); ++b) {
        for (const auto& r : closures[b]) {
            for (const std::uint32_t base : {r.left_component, r.right_component}) {
                std::uint32_t moved = 0;
                for (std::uint32_t c = base; c < base + r.term_count; ++c) {
                    if (!moves(c)) continue;
                    if (block_at[c] != b) return false;
                    ++moved;
                }
                if (moved != 0 && (moved != r.term_count || !whole(base, r.term_count))) return false;
            }
        }
    }
    return true;
}

// The currents of a span whose closure group joined it that nothing but
// those closures reads live only through their block: they move to one
// range of the arena that every block reuses, so that a block's currents
// stay in the cache until its closures read them and the whole stage never
// travels to memory and back.  A current moves when no other group reads
// it (a later writer adds what no reader sees), its first write in the span
// overwrites (so its slot needs no clearing between blocks), and every
// closure row reading it runs in its block; the shared range is made of
// moved currents' own components, which nothing else reads.  Otherwise
// nothing moves.  `block_at` is each written component's block, `root_at`
// its class.
void share_closed_currents(const BlockedSpanInput& input, const std::vector<std::uint32_t>& written,
                           const std::vector<std::uint32_t>& block_at, const std::vector<std::uint32_t>& root_at,
                           BlockedSpanLayout& layout) {
    const std::uint32_t bases = input.bases;
    const auto& closures = layout.closures;
    const auto is_written = [&](std::uint32_t c) { return written[c + 1] != written[c]; };
    std::vector<std::uint8_t> kept(bases, 0);  // per class root: 1 when its currents stay where they are
    std::vector<std::uint8_t> read(bases, 0);
    input.mark_outside_reads(read);
    std::vector<std::uint8_t> seen(bases, 0);
    for (const auto& g : input.groups) {
        for (const auto& r : g.rows) {
            for (std::uint32_t c = r.destination; c < r.destination + g.destination_width; ++c) {
                if (!seen[c] && (r.flags & 1u) == 0) kept[root_at[c]] = 1;
                seen[c] = 1;
            }
        }
    }
    for (std::uint32_t c = 0; c < bases; ++c)
        if (is_written(c) && read[c]) kept[root_at[c]] = 1;
    const auto moves = [&](std::uint32_t c) { return is_written(c) && kept[root_at[c]] == 0; };
    // A closure reads a moved current in its block only, and a term range
    // wholly moved or not at all (it stays contiguous).
    if (!closures_read_moved_in_block(closures, moves, block_at, [](std::uint32_t, std::uint32_t) { return true; }))
        return;
    // Slots in component order within each block: a destination's
    // components are consecutive in it, so they stay consecutive.
    std::vector<std::uint32_t> slot(bases, 0);
    std::vector<std::uint32_t> used(closures.size(), 0);
    std::uint32_t low = kAbsentU32, shared = 0;
    for (std::uint32_t c = 0; c < bases; ++c) {
        if (!moves(c)) continue;
        low = std::min(low, c);
        slot[c] = used[block_at[c]]++;
        shared = std::max(shared, used[block_at[c]]);
    }
    if (shared == 0 || shared > bases - low) return;
    for (std::uint32_t c = low; c < low + shared; ++c)
        if (!moves(c)) return;
    relocate(layout, [&](std::uint32_t& c) {
        if (c < bases && moves(c)) c = low + slot[c];
    });
}

// share_closed_currents where the caller zeroes each block's moved
// currents before the block runs: a current moves whatever its first write,
// and a block's moved currents take, width by width and in component
// order, the places of the lowest moved currents of their width (each
// current stays whole, so every closure term range reading one must lie in
// it).  Otherwise nothing moves.
void share_closed_currents_in_places(const BlockedSpanInput& input, const std::vector<std::uint32_t>& written,
                                     const std::vector<std::uint32_t>& block_at,
                                     const std::vector<std::uint32_t>& root_at, BlockedSpanLayout& layout) {
    const std::uint32_t bases = input.bases;
    const auto& closures = layout.closures;
    const auto is_written = [&](std::uint32_t c) { return written[c + 1] != written[c]; };
    // Each written component's current: the base and width its rows give it.
    std::vector<std::uint32_t> base_of(bases, kAbsentU32), width_of(bases, 0);
    for (const auto& g : input.groups) {
        for (const auto& r : g.rows) {
            for (std::uint32_t c = r.destination; c < r.destination + g.destination_width; ++c) {
                if (base_of[c] == kAbsentU32) {
                    base_of[c] = r.destination;
                    width_of[c] = g.destination_width;
                } else if (base_of[c] != r.destination || width_of[c] != g.destination_width) {
                    return;
                }
            }
        }
    }
    std::vector<std::uint8_t> kept(bases, 0);  // per class root
    std::vector<std::uint8_t> read(bases, 0);
    input.mark_outside_reads(read);
    for (std::uint32_t c = 0; c < bases; ++c)
        if (is_written(c) && read[c]) kept[root_at[c]] = 1;
    const auto moves = [&](std::uint32_t c) { return is_written(c) && kept[root_at[c]] == 0; };
    const auto whole = [&](std::uint32_t base, std::uint32_t count) {
        return base_of[base] != kAbsentU32 && base + count <= base_of[base] + width_of[base] &&
               base_of[base + count - 1] == base_of[base];
    };
    if (!closures_read_moved_in_block(closures, moves, block_at, whole)) return;
    // The places, per width the moved currents' bases in order; block b's
    // k-th moved current of a width takes that width's k-th place.
    std::uint32_t widest = 0;
    for (std::uint32_t c = 0; c < bases; ++c)
        if (moves(c)) widest = std::max(widest, width_of[c]);
    if (widest == 0) return;
    std::vector<std::vector<std::uint32_t>> places(widest + 1);
    for (std::uint32_t c = 0; c < bases; ++c)
        if (moves(c) && base_of[c] == c) places[width_of[c]].push_back(c);
    std::vector<std::vector<std::uint32_t>> taken(closures.size(), std::vector<std::uint32_t>(widest + 1, 0));
    std::vector<std::uint32_t> place_of(bases, kAbsentU32);  // per moved base
    layout.moved.assign(closures.size(), {});
    for (std::uint32_t c = 0; c < bases; ++c) {
        if (!moves(c) || base_of[c] != c) continue;
        const std::uint32_t w = width_of[c];
        place_of[c] = places[w][taken[block_at[c]][w]++];
        layout.moved[block_at[c]].emplace_back(place_of[c], w);
    }
    for (auto& ranges : layout.moved) std::sort(ranges.begin(), ranges.end());
    relocate(layout, [&](std::uint32_t& c) {
        if (c < bases && moves(c)) c = place_of[base_of[c]] + (c - base_of[c]);
    });
    for (std::uint32_t c = 0; c < bases; ++c)
        if (moves(c) && base_of[c] == c) layout.moved_from.emplace_back(c, width_of[c]);
}

}  // namespace

std::optional<BlockedSpanLayout> partition_blocked_span(const BlockedSpanInput& input,
                                                        std::vector<std::uint32_t>& parent) {
    const std::uint32_t bases = input.bases;
    const auto& groups = input.groups;
    const std::size_t count = groups.size();
    std::vector<std::uint32_t> written(static_cast<std::size_t>(bases) + 1, 0);
    for (const auto& g : groups) {
        for (const auto& r : g.rows) {
            if ((r.flags & 2u) != 0 || !within(r.destination, g.destination_width, bases)) return std::nullopt;
            for (std::uint32_t c = 0; c < g.destination_width; ++c) written[r.destination + c + 1] = 1;
        }
        for (const auto& [start, length] : g.runs)
            if (!within(start, length, g.rows.size())) return std::nullopt;
    }
    for (std::size_t c = 1; c < written.size(); ++c) written[c] += written[c - 1];
    const auto writes = [&](std::uint32_t base, std::uint32_t width) {
        return within(base, width, bases) ? written[base + width] != written[base] : true;
    };
    for (const auto& g : groups)
        for (const auto& r : g.rows)
            if (writes(r.left, g.left_width) || writes(r.right, g.right_width)) return std::nullopt;
    parent.resize(bases);
    for (std::uint32_t c = 0; c < bases; ++c) parent[c] = c;
    for (const auto& g : groups) {
        const auto& rows = g.rows;
        for (std::size_t i = 0; i < rows.size(); ++i) {
            const auto& r = rows[i];
            for (std::uint32_t c = 1; c < g.destination_width; ++c) join(parent, r.destination, r.destination + c);
            if (i > 0 && same_run(rows[i - 1], r)) join(parent, rows[i - 1].destination, r.destination);
        }
        for (const auto& [start, length] : g.runs)
            for (std::uint32_t i = start + 1; i < start + length; ++i)
                join(parent, rows[start].destination, rows[i].destination);
    }
    // Blocks in the order of their first row, then merged to the budget.
    constexpr std::uint32_t kNone = kAbsentU32;
    std::vector<std::uint32_t> block_of(bases, kNone);
    std::vector<std::uint64_t> block_components;
    for (const auto& g : groups) {
        for (const auto& r : g.rows) {
            const std::uint32_t root = find_root(parent, r.destination);
            if (block_of[root] == kNone) {
                block_of[root] = static_cast<std::uint32_t>(block_components.size());
                block_components.push_back(0);
            }
        }
    }
    if (block_components.size() < 2) return std::nullopt;
    for (std::uint32_t c = 0; c < bases; ++c)
        if (written[c + 1] != written[c]) ++block_components[block_of[find_root(parent, c)]];
    std::vector<std::uint32_t> merged(block_components.size());
    std::uint32_t blocks = 0;
    std::uint64_t filled = 0;
    const std::uint64_t per_component = static_cast<std::uint64_t>(input.pitch) * 2 * sizeof(double);
    for (std::size_t b = 0; b < block_components.size(); ++b) {
        const std::uint64_t bytes = block_components[b] * per_component;
        if (b > 0 && filled + bytes > kBlockBudgetBytes) {
            ++blocks;
            filled = 0;
        }
        filled += bytes;
        merged[b] = blocks;
    }
    ++blocks;
    if (blocks < 2) return std::nullopt;
    BlockedSpanLayout layout;
    layout.parts.assign(blocks, std::vector<std::vector<intr::ContributionRow>>(count));
    layout.row_blocks.resize(count);
    for (std::size_t k = 0; k < count; ++k) {
        layout.row_blocks[k].reserve(groups[k].rows.size());
        for (const auto& r : groups[k].rows) {
            const std::uint32_t block = merged[block_of[find_root(parent, r.destination)]];
            layout.parts[block][k].push_back(r);
            layout.row_blocks[k].push_back(block);
        }
    }
    if (!input.closure) return layout;
    // The closure rows of each block: the block after which each amplitude
    // took its latest row: a later row of that amplitude waits for it (rows
    // of one block keep their order), so every amplitude takes its rows in
    // their order.
    auto& closures = layout.closures;
    closures.resize(blocks);
    std::vector<std::uint32_t> latest(input.amplitude_components, 0);
    for (const auto& r : *input.closure) {
        if (r.amplitude_component >= latest.size() || !within(r.left_component, r.term_count, bases) ||
            !within(r.right_component, r.term_count, bases)) {
            closures.clear();
            return layout;
        }
        std::uint32_t block = latest[r.amplitude_component];
        for (const std::uint32_t base : {r.left_component, r.right_component}) {
            for (std::uint32_t c = base; c < base + r.term_count; ++c)
                if (written[c + 1] != written[c]) block = std::max(block, merged[block_of[find_root(parent, c)]]);
        }
        latest[r.amplitude_component] = block;
        closures[block].push_back(r);
    }
    std::vector<std::uint32_t> block_at(bases, 0), root_at(bases, 0);
    for (std::uint32_t c = 0; c < bases; ++c) {
        if (written[c + 1] == written[c]) continue;
        root_at[c] = find_root(parent, c);
        block_at[c] = merged[block_of[root_at[c]]];
    }
    if (input.blocks_clear_moved) {
        share_closed_currents_in_places(input, written, block_at, root_at, layout);
    } else {
        share_closed_currents(input, written, block_at, root_at, layout);
    }
    return layout;
}

}  // namespace corvesta::recurrence::direct_runtime
