// The blocks of a span of contribution groups, for tiles of several points
// whose currents no longer fit the cache.
//
// A span is a run of contribution groups none of whose rows reads a
// component any of its rows writes; its blocks are the classes of
// destination components joined by a row's width and by the rows of one
// vertex run (so a run stays whole and is evaluated once), taken in the
// order of their first row and merged while their destinations fit a block
// budget.  Each destination takes all its rows within one block, in the
// span's group order and then row order, so the values are those of the
// stored order.
//
// A closure group right after the span may join it: each closure row runs
// after the block that writes the last of the currents it reads, or later
// so that every amplitude still takes its rows in their order.  The
// closures then read each block's currents while they are in the cache
// instead of sweeping the whole stage once more.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "core/direct_arena/intrinsics.hpp"

namespace corvesta::recurrence::direct_runtime {

// A block's destinations take at most this many bytes of the tile.
inline constexpr std::uint64_t kBlockBudgetBytes = 262144;

struct BlockSpanGroup {
    std::vector<direct_arena::intrinsics::ContributionRow> rows;
    std::uint32_t destination_width = 0, left_width = 0, right_width = 0;
    // Row ranges (start, length) that must stay in one block besides the
    // neighbours that share a vertex: the runs of a fanout program.
    std::vector<std::pair<std::uint32_t, std::uint32_t>> runs;
};

struct BlockedSpanLayout {
    // [block][group of the span]: the rows in their order.
    std::vector<std::vector<std::vector<direct_arena::intrinsics::ContributionRow>>> parts;
    // [block]: the closure rows it runs; empty when the closure group did
    // not join.
    std::vector<std::vector<direct_arena::intrinsics::ClosureReduceRow>> closures;
    // [group of the span][row]: the block the row went to.
    std::vector<std::vector<std::uint32_t>> row_blocks;
    // With blocks_clear_moved: [block] the (first component, count) places
    // its moved currents take, to be zeroed before it runs, and the moved
    // currents' own (first component, count), which nothing uses any more.
    std::vector<std::vector<std::pair<std::uint32_t, std::uint32_t>>> moved;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> moved_from;
};

struct BlockedSpanInput {
    std::span<const BlockSpanGroup> groups;
    // The closure group right after the span, when it may join.
    std::optional<std::span<const direct_arena::intrinsics::ClosureReduceRow>> closure;
    std::uint32_t amplitude_components = 0;
    std::uint32_t bases = 0;  // the components rows may write
    std::uint32_t pitch = 0;
    // Sets read[c] for every component c < bases that a group outside the
    // span and its closure reads; asked only when the closures joined.
    std::function<void(std::vector<std::uint8_t>& read)> mark_outside_reads;
    // The caller zeroes each block's moved currents (BlockedSpanLayout::
    // moved) before the block runs: a current then moves whatever its first
    // write, to the place of another moved current of its width.
    bool blocks_clear_moved = false;
};

// The span's blocks, or nothing when the span does not qualify (a row is a
// certified reuse, writes outside `bases` or reads what the span writes, or
// fewer than two blocks result).  With joined closures, the currents that
// only those closures read and whose first write stores move to one range
// of components every block reuses (see the source), and the rows returned
// name them there.  `parent` is scratch kept between calls.
[[nodiscard]] std::optional<BlockedSpanLayout> partition_blocked_span(const BlockedSpanInput& input,
                                                                      std::vector<std::uint32_t>& parent);

}  // namespace corvesta::recurrence::direct_runtime
