/*
 * Sorts the lowered row tables and marks the first writer of each result current. Contribution
 * rows are sorted by stage, executor and selector domain, with rows of equal operands side by
 * side. The helicity pass then moves whole operand blocks inside such a run, so it needs rows
 * already in that order. Its masks come from a backward walk that carries closure helicities from
 * results to their parents. Write marking depends on table positions, so it has to follow every
 * step that moves contribution rows.
 */
#include "core/recurrence/direct_lowering/row_order.hpp"

#include <algorithm>
#include <limits>
#include <tuple>

#include "core/foundations/checked.hpp"
#include "core/recurrence/direct_lowering/exact_factor_table.hpp"

namespace corvesta::recurrence {
namespace {

// Certified-reuse rows are the exception in this code: they may name their own result as a parent,
// they take no part in operand grouping, and a run that holds one is left out of the helicity
// regrouping.
bool certified(const LoweredContributionRow& r) { return (r.row.flags & kContributionCertifiedReuse) != 0; }

// All four fields take part whatever the parent count, so two rows share operands only when
// parents and momenta agree in the same positions.
auto operands(const LoweredContributionRow& r) {
    return std::tuple(r.row.parent0, r.row.parent1, r.row.momentum0, r.row.momentum1);
}

// Lexicographic comparison of two locality masks; equal when absent.
int compare_locality(const std::optional<FixedHelicityLocality>& locality, std::uint32_t a, std::uint32_t b) {
    if (!locality) return 0;
    const auto x = locality->of(a);
    const auto y = locality->of(b);
    // Words are compared from word 0 upwards, so helicities 0 to 63 weigh more than later ones.
    // The order has no meaning of its own; it serves to bring equal masks together.
    if (std::lexicographical_compare(x.begin(), x.end(), y.begin(), y.end())) return -1;
    if (std::lexicographical_compare(y.begin(), y.end(), x.begin(), x.end())) return 1;
    return 0;
}

// The member pointer lets source and finalization rows share one comparison. The mask is tried
// before the current ID, so currents serving the same helicities become neighbours; without masks
// the ID decides alone.
template <class Row>
void order_current_rows(std::vector<Row>& rows, const std::optional<FixedHelicityLocality>& locality,
                        std::uint32_t Row::* current) {
    std::stable_sort(rows.begin(), rows.end(), [&](const Row& a, const Row& b) {
        if (a.stage != b.stage) return a.stage < b.stage;
        if (a.executor != b.executor) return a.executor < b.executor;
        if (a.row.selector_domain != b.row.selector_domain) return a.row.selector_domain < b.row.selector_domain;
        if (const int l = compare_locality(locality, a.*current, b.*current); l != 0) return l < 0;
        return a.*current < b.*current;
    });
}

}  // namespace

Result<std::optional<FixedHelicityLocality>> compute_fixed_helicity_locality(
    const RecurrenceProgram& program, std::span<const LoweredContributionRow> rows) {
    using Out = std::optional<FixedHelicityLocality>;
    const std::size_t helicities = program.resolved_helicities.size();
    // An empty optional is a success that means "no locality order", unlike the failures below.
    // With fewer than two helicities the masks could not tell currents apart.
    if (program.strategy != kTopologyReplay || helicities < 2) return Out{};
    // One destination without a resolved helicity turns the whole computation off. The unchecked
    // dereference of resolved_helicity in the seeding loop relies on this.
    for (const AmplitudeDestination& d : program.destinations)
        if (!d.resolved_helicity) return Out{};
    const std::size_t n = program.currents.size();
    FixedHelicityLocality out;
    // Rounds up to whole words: 64 helicities take one word, 65 take two.
    out.words_per_current = (helicities + 63) / 64;
    const auto mask_words = checked_mul<std::size_t>(n, out.words_per_current);
    if (!mask_words) return fail(direct_lowering_error("fixed-helicity locality mask size overflows usize"));
    out.masks.assign(*mask_words, 0);
    const auto word = [&](std::uint32_t c, std::size_t w) -> std::uint64_t& {
        return out.masks[c * out.words_per_current + w];
    };
    // Seeds the masks: each parent of a closure gets the helicity bit of the closure's
    // destination. Helicity 70, for example, sets bit 6 of word 1.
    for (const RuntimeClosureTerm& closure : program.closure_terms) {
        if (closure.destination >= program.destinations.size())
            return fail(direct_lowering_error("fixed-helicity locality seed is outside the program"));
        const std::uint32_t h = *program.destinations[closure.destination].resolved_helicity;
        for (std::uint32_t u : closure.parents) {
            if (u >= n || h >= helicities)
                return fail(direct_lowering_error("fixed-helicity locality seed is outside the program"));
            word(u, h / 64) |= std::uint64_t{1} << (h % 64);
        }
    }
    // Rows may arrive in any order, so they are bucketed by result for the walk below, which must
    // visit results in descending order.
    std::vector<std::vector<std::size_t>> by_result(n);
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const LoweredContributionRow& r = rows[i];
        if (r.result_current >= n)
            return fail(direct_lowering_error("fixed-helicity locality result is outside the program"));
        if (r.parent_count > 2) return fail(direct_lowering_error("fixed-helicity locality parent count is invalid"));
        for (std::uint8_t k = 0; k < r.parent_count; ++k) {
            // Parents must have lower IDs than their result, which is what makes a single backward
            // pass enough. A certified row may also equal it, since reading its own result adds no
            // dependency on another current.
            const bool ordered = certified(r) ? r.parents[k] <= r.result_current : r.parents[k] < r.result_current;
            if (!ordered)
                return fail(direct_lowering_error(
                    "fixed-helicity locality requires topologically ordered current dependencies"));
        }
        by_result[r.result_current].push_back(i);
    }
    // Every row that reads c as a parent has a higher result, or is a certified row on c itself,
    // so the mask of c is complete when the walk reaches it. The test-then-decrement form stops at
    // 0 without wrapping the unsigned index.
    for (std::size_t c = n; c-- > 0;) {
        for (std::size_t i : by_result[c]) {
            const LoweredContributionRow& r = rows[i];
            for (std::uint8_t k = 0; k < r.parent_count; ++k) {
                const std::uint32_t parent = r.parents[k];
                if (parent == c) continue;
                for (std::size_t w = 0; w < out.words_per_current; ++w)
                    word(parent, w) |= word(static_cast<std::uint32_t>(c), w);
            }
        }
    }
    return Out{std::move(out)};
}

namespace {

// Moves the row at `order[k]` to position k for every k, in place: each
// cycle of the permutation is walked once, and `order` is spent.
template <class Row, class Index>
void apply_row_order(std::vector<Row>& rows, std::vector<Index>& order) {
    for (std::size_t i = 0; i < order.size(); ++i) {
        // Positions already placed hold their own index, so a cycle is not walked a second time
        // from a later start.
        if (order[i] == i) continue;
        // For order [2, 0, 1], row 0 is held, row 2 moves to position 0 and row 1 to position 2,
        // and the held row lands in position 1.
        Row held = std::move(rows[i]);
        std::size_t j = i;
        while (order[j] != i) {
            const std::size_t next = order[j];
            rows[j] = std::move(rows[next]);
            order[j] = static_cast<Index>(j);
            j = next;
        }
        rows[j] = std::move(held);
        order[j] = static_cast<Index>(j);
    }
}

// The order of `order_contribution_rows` with row positions of type `Index`:
// at g g -> 6 g the table holds 17 million rows, so what the sort keeps
// beside it is a byte and an index per row, and the rows move in place.
template <class Index>
void order_contribution_rows_by(std::vector<LoweredContributionRow>& rows) {
    using Key = std::tuple<std::uint16_t, std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t,
                           std::uint32_t>;
    const auto key = [](const LoweredContributionRow& r) {
        return Key(r.stage, r.executor, r.row.selector_domain, r.row.parent0, r.row.parent1, r.row.momentum0,
                   r.row.momentum1);
    };
    // Rows without an executor and certified rows keep a shared flag of 0, even when their keys
    // match other rows.
    const auto eligible = [](const LoweredContributionRow& r) { return r.executor != kDirectAbsent && !certified(r); };
    // Whether a row shares its key with another eligible row, found once by
    // sorting the keys: the comparison below reads it for every pair it
    // compares, which a lookup per comparison made the sort's main cost.
    const std::size_t n = rows.size();
    std::vector<std::uint8_t> shared(n, 0);
    {
        std::vector<Index> keyed;
        keyed.reserve(n);
        for (std::size_t i = 0; i < n; ++i)
            if (eligible(rows[i])) keyed.push_back(static_cast<Index>(i));
        // An unstable sort is enough here, because only the runs of equal keys are read, not the
        // order inside them.
        std::sort(keyed.begin(), keyed.end(), [&](Index a, Index b) { return key(rows[a]) < key(rows[b]); });
        for (std::size_t i = 0; i < keyed.size();) {
            std::size_t j = i + 1;
            while (j < keyed.size() && key(rows[keyed[j]]) == key(rows[keyed[i]])) ++j;
            // A run of one is a row with operands of its own and stays unmarked.
            if (j - i >= 2)
                for (std::size_t k = i; k < j; ++k) shared[keyed[k]] = 1;
            i = j;
        }
    }
    std::vector<Index> order(n);
    for (std::size_t i = 0; i < n; ++i) order[i] = static_cast<Index>(i);
    // Sorts positions, not rows, so the large rows move once at the end. Inside a stage, executor
    // and domain, the order is shared rows, then certified rows, then the remaining rows by
    // operands.
    std::stable_sort(order.begin(), order.end(), [&](Index x, Index y) {
        const LoweredContributionRow& a = rows[x];
        const LoweredContributionRow& b = rows[y];
        if (a.stage != b.stage) return a.stage < b.stage;
        if (a.executor != b.executor) return a.executor < b.executor;
        if (a.row.selector_domain != b.row.selector_domain) return a.row.selector_domain < b.row.selector_domain;
        const bool sa = shared[x] != 0, sb = shared[y] != 0;
        if (sa != sb) return sa;
        // Two certified rows compare equal, so the stable sort keeps their incoming order. An
        // unstable sort would lose it.
        if (certified(a) || certified(b)) return certified(a) && !certified(b);
        if (operands(a) != operands(b)) return operands(a) < operands(b);
        if (a.row.exact_factor != b.row.exact_factor) return a.row.exact_factor < b.row.exact_factor;
        return a.contribution < b.contribution;
    });
    // Swapping with an empty vector releases the memory before the rows move; clear() would keep
    // the capacity.
    std::vector<std::uint8_t>().swap(shared);
    apply_row_order(rows, order);
}

}  // namespace

void order_contribution_rows(std::vector<LoweredContributionRow>& rows) {
    // Row positions must fit the index type. With 17 million rows, a 32-bit index vector takes 68
    // MB where a 64-bit one takes 136 MB.
    if (fits_u32(rows.size())) order_contribution_rows_by<std::uint32_t>(rows);
    else order_contribution_rows_by<std::size_t>(rows);
}

void order_rows_by_helicity_locality(std::vector<LoweredContributionRow>& rows, const FixedHelicityLocality& locality) {
    std::size_t start = 0;
    while (start < rows.size()) {
        std::size_t end = start + 1;
        const auto same_run = [&](const LoweredContributionRow& a, const LoweredContributionRow& b) {
            return a.stage == b.stage && a.executor == b.executor && a.row.selector_domain == b.row.selector_domain;
        };
        while (end < rows.size() && same_run(rows[start], rows[end])) ++end;
        // A run without an executor, or with even one certified row, keeps the order it came in.
        const bool keep = rows[start].executor == kDirectAbsent ||
                          std::any_of(rows.begin() + static_cast<std::ptrdiff_t>(start),
                                      rows.begin() + static_cast<std::ptrdiff_t>(end), certified);
        if (!keep) {
            struct Block {
                std::size_t begin, end;
                std::vector<std::uint64_t> mask;
            };
            std::vector<Block> blocks;
            // A block is a stretch of adjacent rows with equal operands. Equal operands that are
            // not adjacent would form separate blocks, hence the need for the earlier sort.
            for (std::size_t i = start; i < end;) {
                std::size_t j = i + 1;
                while (j < end && operands(rows[j]) == operands(rows[i])) ++j;
                Block b{i, j, std::vector<std::uint64_t>(locality.words_per_current, 0)};
                for (std::size_t k = i; k < j; ++k) {
                    // The block mask is the union over its results: rows serving 0b0001 and 0b0100
                    // give 0b0101. Each result current must lie inside the range the masks were
                    // computed for.
                    const auto m = locality.of(rows[k].result_current);
                    for (std::size_t w = 0; w < m.size(); ++w) b.mask[w] |= m[w];
                }
                blocks.push_back(std::move(b));
                i = j;
            }
            // Blocks of two or more rows stay ahead of single rows, as in the earlier sort. Blocks
            // with equal masks keep their operand order because the sort is stable.
            std::stable_sort(blocks.begin(), blocks.end(), [](const Block& a, const Block& b) {
                const bool ma = a.end - a.begin >= 2, mb = b.end - b.begin >= 2;
                if (ma != mb) return ma;
                return a.mask < b.mask;
            });
            // Blocks refer to positions in the old order, so the run is built aside before it
            // overwrites its own rows.
            std::vector<LoweredContributionRow> reordered;
            reordered.reserve(end - start);
            for (const Block& b : blocks)
                for (std::size_t k = b.begin; k < b.end; ++k) reordered.push_back(rows[k]);
            std::copy(reordered.begin(), reordered.end(), rows.begin() + static_cast<std::ptrdiff_t>(start));
        }
        start = end;
    }
}

void order_source_rows(std::vector<LoweredSourceRow>& rows, const std::optional<FixedHelicityLocality>& locality) {
    order_current_rows(rows, locality, &LoweredSourceRow::current);
}

void order_finalization_rows(std::vector<LoweredFinalizationRow>& rows,
                             const std::optional<FixedHelicityLocality>& locality) {
    order_current_rows(rows, locality, &LoweredFinalizationRow::current);
}

void order_closure_rows(std::vector<LoweredClosureRow>& rows) {
    // The destination leads the key, so all terms of one amplitude stand together even when their
    // stages differ.
    std::stable_sort(rows.begin(), rows.end(), [](const LoweredClosureRow& a, const LoweredClosureRow& b) {
        return std::tuple(a.amplitude_destination, a.stage, a.executor, a.closure) <
               std::tuple(b.amplitude_destination, b.stage, b.executor, b.closure);
    });
}

void mark_contribution_write_order(std::vector<LoweredContributionRow>& rows) {
    // One flag per result current: the results are program current IDs,
    // dense, and a set node per current cost more than the rows' flags.
    std::uint32_t results = 0;
    for (const LoweredContributionRow& r : rows) results = std::max(results, r.result_current);
    // Widening before adding 1 keeps the largest 32-bit ID from wrapping to size 0.
    std::vector<bool> seen(rows.empty() ? 0 : std::size_t{results} + 1, false);
    for (LoweredContributionRow& r : rows) {
        if (!seen[r.result_current]) {
            seen[r.result_current] = true;
            r.row.flags |= kContributionInitializes;
        } else {
            // Clearing matters as much as setting: a row that was first before a reordering would
            // otherwise keep its flag. Results 3, 5, 3 end as set, set, clear.
            r.row.flags &= ~kContributionInitializes;
        }
    }
}

}  // namespace corvesta::recurrence
