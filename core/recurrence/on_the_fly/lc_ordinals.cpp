/*
 * Converts colour flows to and from integer ordinals, and builds the selector domain that those
 * conversions read. Binding a seed fills an LcSelectorDomain in stages: public slots, sorted label
 * lists and the kind, the counts, an identity alias, and last the reference ordinal. Ranking and
 * unranking then branch on the kind and combine the permutation, binomial and weak-composition
 * primitives, so both directions must agree on how an ordinal is split into parts. Counts and
 * ordinals are 64-bit with checked arithmetic, and an overflow comes back as an error. An alias
 * permutation can later replace the label maps of a bound domain.
 */
#include "core/recurrence/on_the_fly/lc_ordinals.hpp"

#include <algorithm>
#include <exception>
#include <limits>
#include <set>
#include <string>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>

#include "core/foundations/checked.hpp"
#include "core/recurrence/on_the_fly/fallible_reserve.hpp"
#include "core/recurrence/on_the_fly/on_the_fly_errors.hpp"

namespace corvesta::on_the_fly {

// Shares its prefix with the integrity variant below and differs only in the error category. The
// selector category covers words, ordinals and counts that cannot be accepted; the integrity one
// covers a seed, request or domain that contradicts itself.
CorvestaError on_the_fly_selector_error(std::string_view text) {
    return CorvestaError::selector(fmt::format("{}{}", kOnTheFlySelectorPrefix, text));
}

CorvestaError on_the_fly_selector_integrity_error(std::string_view text) {
    return CorvestaError::integrity(fmt::format("{}{}", kOnTheFlySelectorPrefix, text));
}

// Takes only the name of the quantity, so each checked count below reports overflow in the same
// wording.
CorvestaError on_the_fly_selector_overflow_error(std::string_view name) {
    return on_the_fly_selector_error(fmt::format("{} exceeds usize", name));
}

namespace {

// Reserves up front and turns a refusal into a selector error naming `what`, so the push_backs
// that follow stay within capacity and do not allocate again.
template <class T>
Status reserve_or(std::vector<T>& v, std::size_t n, std::string_view what) {
    try {
        v.reserve(n);
    } catch (const std::exception& e) {
        return fail_on_the_fly_selector(fmt::format("{} allocation failed: {}", what, e.what()));
    }
    return {};
}

// Same idea as reserve_or, but a refusal is reported as the colour-word allocation error, which
// the guarded entry points for words also use.
template <class T>
Status reserve_word(std::vector<T>& word, std::size_t n) {
    try {
        word.reserve(n);
    } catch (const std::exception& e) {
        return fail(lc_color_word_allocation_error(e.what()));
    }
    return {};
}

// The checked product and sum into `out` (left unchanged when they overflow).
bool mul(std::uint64_t a, std::uint64_t b, std::uint64_t& out) {
    const auto product = checked_mul(a, b);
    // The factors arrive by value, so `out` may be the same variable as one of them, as in mul(r,
    // i, r).
    if (product) out = *product;
    return product.has_value();
}
bool add(std::uint64_t a, std::uint64_t b, std::uint64_t& out) {
    const auto sum = checked_add(a, b);
    if (sum) out = *sum;
    return sum.has_value();
}

}  // namespace

// ---------------------------------------------------------------------------
// Primitives

Result<std::uint64_t> checked_factorial(std::uint64_t n, std::string_view name) {
    std::uint64_t r = 1;
    for (std::uint64_t i = 2; i <= n; ++i)
        if (!mul(r, i, r)) return fail(on_the_fly_selector_overflow_error(name));
    return r;
}

// Reads the ordinal as factorial-base digits, each picking one of the values still left, in the
// order given. For values {1,2,3} and ordinal 3: block 2 gives index 1, so 2 is taken and 1
// remains; block 1 gives index 1, so 3 is taken; then 1 is left, giving {2,3,1}. An empty list has
// one permutation, so only ordinal 0 is accepted for it.
Result<std::vector<std::uint32_t>> unrank_permutation(std::span<const std::uint32_t> values, std::uint64_t ordinal) {
    const std::uint64_t n = values.size();
    const std::uint64_t count = CORVESTA_TRY(checked_factorial(n, "permutation count"));
    // This bound keeps every later index inside `working`: with ordinal below k!, dividing by
    // (k-1)! yields at most k-1.
    if (ordinal >= count) return fail_on_the_fly_selector("permutation ordinal is out of bounds");
    std::vector<std::uint32_t> working(values.begin(), values.end());
    std::vector<std::uint32_t> out;
    CORVESTA_TRY(reserve_or(out, working.size(), "permutation"));
    // k never reaches 0 inside the loop, so k - 1 cannot wrap and the block is at least 1, which
    // the division needs.
    for (std::uint64_t k = n; k >= 1; --k) {
        const std::uint64_t block = CORVESTA_TRY(checked_factorial(k - 1, "permutation block"));
        const std::uint64_t index = ordinal / block;
        ordinal %= block;
        out.push_back(working[index]);
        // Erasing keeps the remaining values in their original order; rank_permutation does the
        // same, and the two are inverses only because of it.
        working.erase(working.begin() + static_cast<std::ptrdiff_t>(index));
    }
    return out;
}

// Inverse of unrank_permutation: each selected value adds its position among the unused reference
// values times the number of orders of the rest. For reference {1,2,3} and selected {2,3,1} the
// positions are 1, 1 and 0 with blocks 2, 1 and 1, so the ordinal is 3. The order of `reference`
// defines the numbering and has to match the one used when unranking.
Result<std::uint64_t> rank_permutation(std::span<const std::uint32_t> reference,
                                       std::span<const std::uint32_t> selected) {
    if (reference.size() != selected.size())
        return fail_on_the_fly_selector("selected permutation has the wrong length");
    const std::uint64_t n = reference.size();
    std::vector<std::uint32_t> working(reference.begin(), reference.end());
    std::uint64_t ordinal = 0;
    for (std::uint64_t c = 0; c < n; ++c) {
        const auto it = std::find(working.begin(), working.end(), selected[c]);
        // Matches are erased below, so a value repeated in `selected` but not in `reference` also
        // ends here, not only a foreign one.
        if (it == working.end()) return fail_on_the_fly_selector("selected values are not a permutation");
        const auto p = static_cast<std::uint64_t>(it - working.begin());
        const std::uint64_t rest = n - c - 1;
        // With one or no value left to place there is a single order, so the factorial call is
        // skipped.
        const std::uint64_t block = rest < 2 ? 1 : CORVESTA_TRY(checked_factorial(rest, "permutation block"));
        std::uint64_t term = 0;
        if (!mul(p, block, term) || !add(ordinal, term, ordinal))
            return fail_on_the_fly_selector("permutation ordinal exceeds usize");
        working.erase(it);
    }
    return ordinal;
}

// Builds the coefficient by alternating multiplication and exact division. For n = 5 and k = 2, r
// goes 1, 5, then 5 * 4 / 2 = 10. The caller must pass k no larger than n, since n - k is
// unsigned; the callers here pass n as k plus a non-negative count.
Result<std::uint64_t> binomial(std::uint64_t n, std::uint64_t k, std::string_view name) {
    // C(n, k) equals C(n, n - k), so looping to the smaller of the two shortens the work and keeps
    // the intermediate products lower.
    const std::uint64_t j = std::min(k, n - k);
    std::uint64_t r = 1;
    for (std::uint64_t i = 1; i <= j; ++i) {
        // r * (n - i + 1) is divisible by i at every step.  The product is a
        // u64 like every count of the selectors: a product beyond u64 fails
        // even where the quotient would fit.
        std::uint64_t product = 0;
        if (!mul(r, n - i + 1, product)) return fail(on_the_fly_selector_overflow_error(name));
        r = product / i;
    }
    return r;
}

// Counts the orders of n labels in a trace once the anchor, and `fixed_endpoints` further labels,
// are held in place. Five labels give 4! = 24 with none fixed and 3! = 6 with one.
Result<std::uint64_t> single_trace_count(std::uint64_t n, std::uint64_t fixed_endpoints) {
    // The comparison comes before the subtraction because the latter would wrap for short traces;
    // they count as one flow through 0! = 1.
    const std::uint64_t m = n <= fixed_endpoints + 1 ? 0 : n - fixed_endpoints - 1;
    return checked_factorial(m, "single-trace count");
}

// Numbers the ways of splitting a total into ordered bins that may be empty, in lexicographic
// order of the bins. For each bin it adds the number of splits in which that bin holds a smaller
// value while the earlier bins are equal. For {1,0,2} the total is 3 and the first bin skips the
// value 0, which leaves 3 items for two bins, C(4,1) = 4 ways; the second bin adds nothing, so the
// ordinal is 4.
Result<std::uint64_t> rank_weak_composition(std::span<const std::uint64_t> bins) {
    const std::uint64_t m = bins.size();
    if (m == 0) return fail_on_the_fly_selector("weak composition has no bins");
    std::uint64_t total = 0;
    for (const std::uint64_t v : bins)
        if (!add(total, v, total)) return fail_on_the_fly_selector("weak-composition total exceeds usize");
    std::uint64_t ordinal = 0;
    std::uint64_t r = total;
    // The last bin is left out because it is fixed by the total and the other bins. That also
    // keeps q at 1 or more, so q - 1 does not wrap.
    for (std::uint64_t i = 0; i + 1 < m; ++i) {
        // q is the number of bins after this one; placing x items in them can be done in C(x + q -
        // 1, q - 1) ways.
        const std::uint64_t q = m - 1 - i;
        for (std::uint64_t k = 0; k < bins[i]; ++k) {
            // r - k + q - 1 cannot overflow: r - k < r <= total and q < m.
            const std::uint64_t s = CORVESTA_TRY(binomial(r - k + q - 1, q - 1, "weak-composition suffix count"));
            if (!add(ordinal, s, ordinal)) return fail_on_the_fly_selector("weak-composition ordinal exceeds usize");
        }
        r -= bins[i];
    }
    return ordinal;
}

// Inverse of rank_weak_composition, given the total and the number of bins. It tries values from 0
// for each bin and subtracts the splits each value would account for until the ordinal falls
// inside one. For total 3, three bins and ordinal 4: value 0 uses up 4, value 1 covers the next 3,
// so the first bin is 1; the second is 0 and the last takes the remaining 2.
Result<std::vector<std::uint64_t>> unrank_weak_composition(std::uint64_t total, std::uint64_t bin_count,
                                                           std::uint64_t ordinal) {
    // Zero bins have one valid split, that of nothing. Handling it first also protects bin_count -
    // 1 below from wrapping.
    if (bin_count == 0) {
        if (total == 0 && ordinal == 0) return std::vector<std::uint64_t>{};
        return fail_on_the_fly_selector("nonempty sequence cannot be split into zero bins");
    }
    std::uint64_t domain = 0;
    if (!add(total, bin_count - 1, domain)) return fail_on_the_fly_selector("weak-composition domain exceeds usize");
    const std::uint64_t count = CORVESTA_TRY(binomial(domain, bin_count - 1, "weak-composition count"));
    if (ordinal >= count) return fail_on_the_fly_selector("weak-composition ordinal is out of bounds");
    std::vector<std::uint64_t> bins;
    CORVESTA_TRY(reserve_or(bins, static_cast<std::size_t>(bin_count), "weak-composition"));
    std::uint64_t r = total;
    for (std::uint64_t i = 0; i + 1 < bin_count; ++i) {
        const std::uint64_t q = bin_count - 1 - i;
        bool placed = false;
        for (std::uint64_t v = 0; v <= r; ++v) {
            const std::uint64_t s = CORVESTA_TRY(binomial(r - v + q - 1, q - 1, "weak-composition suffix count"));
            if (ordinal >= s) {
                ordinal -= s;
                continue;
            }
            bins.push_back(v);
            r -= v;
            placed = true;
            break;
        }
        // An ordinal below `count` always lands on some v, so arriving here means the counts
        // disagree with each other rather than that the caller passed a bad value.
        if (!placed) return fail(on_the_fly_selector_integrity_error("weak-composition unranking failed"));
    }
    // Whatever remains belongs to the last bin, so the bins always sum to `total`.
    bins.push_back(r);
    return bins;
}

// Reverses the trace while keeping its first label as the cyclic anchor: {1,2,3,4} becomes
// {1,4,3,2}. Words of one or two labels come back unchanged.
Result<std::vector<std::uint32_t>> reflect_trace_word(std::span<const std::uint32_t> word) {
    if (word.empty()) return fail_on_the_fly_selector("cannot reflect an empty trace word");
    std::vector<std::uint32_t> out;
    try {
        out.reserve(word.size());
    } catch (const std::exception& e) {
        return fail_on_the_fly_selector(fmt::format("trace-reflection allocation failed: {}", e.what()));
    }
    out.push_back(word[0]);
    // The loop stops before index 0, which is already in place; this also keeps the unsigned
    // counter from wrapping.
    for (std::size_t i = word.size() - 1; i >= 1; --i) out.push_back(word[i]);
    return out;
}

// ---------------------------------------------------------------------------
// Canonical flows

namespace {

// The colour role of a label, through its public slot.
std::optional<SourceColorRole> label_role(const LcSelectorDomain& d, std::uint32_t label) {
    const auto it = d.label_to_slot.find(label);
    if (it == d.label_to_slot.end() || it->second >= d.slots.size()) return std::nullopt;
    return d.slots[it->second].color_role;
}

// The sizes of the two lower parts of an open-line ordinal. Ranking and unranking both take them
// from open_line_counts, so they use the same radices.
struct OpenLineCounts {
    // Ways to share the adjoint labels, in a given order, among the lines.
    std::uint64_t split_count = 0;
    // Ways to order the adjoint labels before they are shared out.
    std::uint64_t order_count = 0;
};

// With w lines and a adjoint labels, the splits number C(a + w - 1, w - 1) and the orders a!. For
// w = 2 and a = 2 that is 3 splits and 2 orders.
Result<OpenLineCounts> open_line_counts(const LcSelectorDomain& d) {
    const std::uint64_t w = d.fundamental_labels.size();
    const std::uint64_t a = d.adjoint_labels.size();
    std::uint64_t domain = 0;
    // The test for zero lines must stay on the left: it stops evaluation before w - 1 could wrap.
    if (w == 0 || !add(a, w - 1, domain)) return fail_on_the_fly_selector("open-line split domain exceeds usize");
    OpenLineCounts c;
    c.split_count = CORVESTA_TRY(binomial(domain, w - 1, "open-line split count"));
    c.order_count = CORVESTA_TRY(checked_factorial(a, "adjoint order count"));
    return c;
}

}  // namespace

// Keeps the order of the word and fails at the first label the domain does not know. It does not
// look for repeats; check_canonical_lc_flow has done so before calling it.
Result<std::vector<std::uint32_t>> map_lc_word_to_slots(const LcSelectorDomain& domain,
                                                        std::span<const std::uint32_t> word) {
    std::vector<std::uint32_t> slots;
    CORVESTA_TRY(reserve_word(slots, word.size()));
    for (const std::uint32_t label : word) {
        const auto it = domain.label_to_slot.find(label);
        if (it == domain.label_to_slot.end())
            return fail_on_the_fly_selector("LC color ID contains an unknown external label");
        slots.push_back(it->second);
    }
    return slots;
}

// Reads slot blocks and returns labels. Empty blocks and slots outside the domain are skipped, so
// the result can be shorter than `blocks`; a comparison with the full label list then fails
// instead of reading out of range.
std::vector<std::uint32_t> open_line_block_first_labels(const LcSelectorDomain& domain,
                                                        std::span<const std::vector<std::uint32_t>> blocks) {
    std::vector<std::uint32_t> labels;
    labels.reserve(blocks.size());
    for (const auto& block : blocks)
        if (!block.empty() && block.front() < domain.slots.size()) labels.push_back(domain.slots[block.front()].label);
    return labels;
}

// Accepts only the one spelling of a flow that the ordinals use, and returns its blocks as public
// slots rather than labels. A single trace yields one block; open lines yield one block per
// fundamental label, each running from a fundamental slot through any adjoints to an
// antifundamental one.
static Result<std::vector<std::vector<std::uint32_t>>> check_canonical_lc_flow_unguarded(
    const LcSelectorDomain& domain, std::span<const std::uint32_t> word) {
    std::set<std::uint32_t> colored;
    for (const PublicSlotEntry& e : domain.slots)
        if (e.color_role != SourceColorRole::Colorless) colored.insert(e.label);
    std::set<std::uint32_t> seen;
    bool covers = word.size() == colored.size();
    // Equal sizes, known labels and no repeats together prove exact coverage, so a missing label
    // needs no search of its own.
    for (const std::uint32_t label : word) covers = covers && colored.contains(label) && seen.insert(label).second;
    if (!covers) return fail_on_the_fly_selector("LC color ID must cover every colored external label exactly once");
    const std::vector<std::uint32_t> slots = CORVESTA_TRY(map_lc_word_to_slots(domain, word));

    std::vector<std::vector<std::uint32_t>> blocks;
    const auto role_of_slot = [&](std::uint32_t slot) { return domain.slots[slot].color_role; };
    switch (domain.kind) {
        // Even an empty word is refused for a singlet, which is why unranking returns early for
        // that kind and rank_reference_word skips this check for empty words.
        case LcDomainKind::Singlet: return fail_on_the_fly_selector("colored LC flow is invalid for a singlet process");
        case LcDomainKind::SingleTrace: {
            for (const std::uint32_t slot : slots)
                if (role_of_slot(slot) != SourceColorRole::Adjoint)
                    return fail_on_the_fly_selector("single-trace LC flow contains a non-adjoint label");
            // Rotations of a trace are the same flow, so fixing the smallest label in front leaves
            // one word for each. The label list is sorted at binding, which makes its front the
            // minimum.
            if (domain.adjoint_labels.empty() || word.front() != domain.adjoint_labels.front())
                return fail_on_the_fly_selector(
                    "single-trace LC flow must use the minimum adjoint label as cyclic anchor");
            // In the adjoint basis the largest adjoint label is pinned at the end as well, and
            // only the labels between the two can move.
            if (domain.adjoint_basis && word.back() != domain.adjoint_labels.back())
                return fail_on_the_fly_selector("adjoint color flow must preserve both fixed endpoint labels");
            blocks.push_back(slots);
            return blocks;
        }
        case LcDomainKind::OpenLines: {
            std::size_t i = 0;
            while (i < slots.size()) {
                if (role_of_slot(slots[i]) != SourceColorRole::Fundamental)
                    return fail_on_the_fly_selector("open-line LC flow block must start at a fundamental label");
                std::vector<std::uint32_t> block{slots[i]};
                ++i;
                // The bound is tested before the role, because a word may end inside a block; the
                // check after the loop then reports the missing endpoint.
                while (i < slots.size() && role_of_slot(slots[i]) == SourceColorRole::Adjoint)
                    block.push_back(slots[i++]);
                if (i == slots.size() || role_of_slot(slots[i]) != SourceColorRole::Antifundamental)
                    return fail_on_the_fly_selector("open-line LC flow block must end at an antifundamental label");
                block.push_back(slots[i++]);
                blocks.push_back(std::move(block));
            }
            if (blocks.size() != domain.fundamental_labels.size())
                return fail_on_the_fly_selector("LC flow has the wrong number of open-line blocks");
            // Reordering whole lines does not give a new flow, so they must follow the sorted
            // fundamental labels. Without this rule one flow would have several words, while
            // ranking expects exactly one.
            if (open_line_block_first_labels(domain, blocks) != domain.fundamental_labels)
                return fail_on_the_fly_selector(
                    "open-line LC flow blocks are not in canonical fundamental-label order");
            return blocks;
        }
    }
    return fail_on_the_fly_selector("colored LC flow is invalid for a singlet process");
}

// Runs the check under the allocation guard, since the sets and vectors it grows can be refused
// memory.
Result<std::vector<std::vector<std::uint32_t>>> check_canonical_lc_flow(const LcSelectorDomain& domain,
                                                                        std::span<const std::uint32_t> word) {
    return guard_allocation([&] { return check_canonical_lc_flow_unguarded(domain, word); },
                            lc_color_word_allocation_error);
}

// Builds the word for an ordinal and then derives its blocks by running the canonical check on it.
// The bound is the unfolded count, so ordinals run over both members of a reflection pair even
// when the domain folds reflections.
static Result<CanonicalLcFlow> unrank_lc_color_ordinal_unguarded(const LcSelectorDomain& domain,
                                                                 std::uint64_t ordinal) {
    if (ordinal >= domain.unfolded_color_count)
        return fail_on_the_fly_selector("unfolded LC color ordinal is out of bounds");
    CanonicalLcFlow flow;
    const auto& adj = domain.adjoint_labels;
    switch (domain.kind) {
        // A singlet has just ordinal 0, and its flow has neither word nor blocks.
        case LcDomainKind::Singlet: return flow;
        case LcDomainKind::SingleTrace: {
            if (adj.empty())
                return fail(on_the_fly_selector_integrity_error("single-trace domain has no adjoint anchor"));
            const std::size_t a = adj.size();
            // Two labels are needed for separate ends; testing for them keeps a - 2 from wrapping
            // in the subspan below.
            const bool basis = domain.adjoint_basis && a >= 2;
            const std::span<const std::uint32_t> free_labels =
                basis ? std::span(adj).subspan(1, a - 2) : std::span(adj).subspan(1);
            // Only the free labels are permuted. For adjoints {1,2,3,4}, ordinal 3 permutes
            // {2,3,4} into {3,4,2}, giving 1,3,4,2; in the adjoint basis ordinal 1 swaps 2 and 3,
            // giving 1,3,2,4.
            const std::vector<std::uint32_t> middle = CORVESTA_TRY(unrank_permutation(free_labels, ordinal));
            CORVESTA_TRY(reserve_word(flow.word, a));
            flow.word.push_back(adj.front());
            flow.word.insert(flow.word.end(), middle.begin(), middle.end());
            if (basis) flow.word.push_back(adj.back());
            break;
        }
        case LcDomainKind::OpenLines: {
            const OpenLineCounts counts = CORVESTA_TRY(open_line_counts(domain));
            std::uint64_t line_count = 0;
            if (!mul(counts.order_count, counts.split_count, line_count))
                return fail_on_the_fly_selector("ordered adjoint allocation count exceeds usize");
            // The ordinal is (endpoint * order_count + order) * split_count + split. Take
            // fundamentals {1,3}, antifundamentals {2,4} and adjoints {5,6}: order_count is 2 and
            // split_count 3, so ordinal 10 gives endpoint 1, order 1 and split 1. These unrank to
            // {4,2}, {6,5} and {1,1}, and the word is 1,6,4,3,5,2. Both counts are at least 1, so
            // the divisions are defined.
            const std::uint64_t endpoint_ordinal = ordinal / line_count;
            const std::uint64_t order_ordinal = (ordinal % line_count) / counts.split_count;
            const std::uint64_t split_ordinal = (ordinal % line_count) % counts.split_count;
            const std::uint64_t w = domain.fundamental_labels.size();
            const std::vector<std::uint32_t> endpoints =
                CORVESTA_TRY(unrank_permutation(domain.antifundamental_labels, endpoint_ordinal));
            const std::vector<std::uint32_t> order = CORVESTA_TRY(unrank_permutation(adj, order_ordinal));
            const std::vector<std::uint64_t> bins = CORVESTA_TRY(unrank_weak_composition(adj.size(), w, split_ordinal));
            std::uint64_t length = 0;
            if (!mul(2, w, length) || !add(length, adj.size(), length))
                return fail_on_the_fly_selector("LC color word length exceeds usize");
            CORVESTA_TRY(reserve_word(flow.word, static_cast<std::size_t>(length)));
            std::uint64_t offset = 0;
            // Each line is its fundamental label, the next bins[j] adjoints from `order`, and its
            // endpoint; `offset` marks how much of `order` earlier lines have used.
            for (std::uint64_t j = 0; j < w; ++j) {
                flow.word.push_back(domain.fundamental_labels[j]);
                std::uint64_t end = 0;
                if (!add(offset, bins[j], end)) return fail_on_the_fly_selector("LC adjoint allocation exceeds usize");
                if (end > order.size())
                    return fail(on_the_fly_selector_integrity_error("LC adjoint allocation did not consume its word"));
                flow.word.insert(flow.word.end(), order.begin() + static_cast<std::ptrdiff_t>(offset),
                                 order.begin() + static_cast<std::ptrdiff_t>(end));
                offset = end;
                flow.word.push_back(endpoints[j]);
            }
            // The bins sum to the number of adjoints, so a remainder here would mean that labels
            // were lost from the word.
            if (offset != order.size())
                return fail(on_the_fly_selector_integrity_error("LC adjoint allocation did not consume its word"));
            break;
        }
    }
    // Ranges the finished word through the same rules as a supplied one, which both fills the
    // blocks and confirms that the construction is canonical.
    flow.blocks = CORVESTA_TRY(check_canonical_lc_flow(domain, flow.word));
    return flow;
}

Result<CanonicalLcFlow> unrank_lc_color_ordinal(const LcSelectorDomain& domain, std::uint64_t ordinal) {
    return guard_allocation([&] { return unrank_lc_color_ordinal_unguarded(domain, ordinal); },
                            lc_color_word_allocation_error);
}

// Inverse of the unranking above. It checks the structure it depends on while reading the word, so
// a word that has not passed the canonical check gives an error when it does not fit.
static Result<std::uint64_t> rank_lc_color_flow_unguarded(const LcSelectorDomain& domain,
                                                          std::span<const std::uint32_t> word) {
    const auto& adj = domain.adjoint_labels;
    switch (domain.kind) {
        case LcDomainKind::Singlet:
            if (!word.empty()) return fail_on_the_fly_selector("singlet color ordinal received a colored word");
            return std::uint64_t{0};
        case LcDomainKind::SingleTrace: {
            if (word.empty() || adj.empty() || word.front() != adj.front())
                return fail_on_the_fly_selector("single-trace cyclic anchor differs");
            // Only the anchor is stripped here; rank_permutation itself rejects a word of the
            // wrong length or with foreign labels.
            if (!domain.adjoint_basis) return rank_permutation(std::span(adj).subspan(1), word.subspan(1));
            // The size tests come first so that the subspans below, which drop both ends, cannot
            // get a wrapped length.
            if (word.size() != adj.size() || adj.size() < 2 || word.back() != adj.back())
                return fail_on_the_fly_selector("adjoint color flow endpoints differ");
            return rank_permutation(std::span(adj).subspan(1, adj.size() - 2), word.subspan(1, word.size() - 2));
        }
        case LcDomainKind::OpenLines: break;
    }
    std::vector<std::uint32_t> endpoints;
    std::vector<std::uint32_t> adjoints;
    std::vector<std::uint64_t> bins;
    std::size_t i = 0;
    // Walks the word line by line, collecting endpoints, adjoints and the number of adjoints per
    // line, the three lists from which unranking assembled it.
    for (const std::uint32_t fundamental : domain.fundamental_labels) {
        if (i >= word.size() || word[i] != fundamental)
            return fail_on_the_fly_selector("open-line block order differs");
        ++i;
        std::uint64_t line_adjoints = 0;
        bool closed = false;
        while (i < word.size()) {
            const auto role = label_role(domain, word[i]);
            if (!role) return fail_on_the_fly_selector("LC color ID contains an unknown external label");
            if (*role == SourceColorRole::Adjoint) {
                adjoints.push_back(word[i++]);
                ++line_adjoints;
                continue;
            }
            // Any label that is not adjoint closes the line here. Ranking the endpoints against
            // the antifundamental labels later rejects one of the wrong role.
            endpoints.push_back(word[i++]);
            closed = true;
            break;
        }
        if (!closed) return fail_on_the_fly_selector("open-line block has no terminal endpoint");
        bins.push_back(line_adjoints);
    }
    if (i != word.size()) return fail_on_the_fly_selector("open-line flow has trailing labels");
    const std::uint64_t endpoint_ordinal = CORVESTA_TRY(rank_permutation(domain.antifundamental_labels, endpoints));
    const std::uint64_t order_ordinal = CORVESTA_TRY(rank_permutation(adj, adjoints));
    const std::uint64_t split_ordinal = CORVESTA_TRY(rank_weak_composition(bins));
    const OpenLineCounts counts = CORVESTA_TRY(open_line_counts(domain));
    std::uint64_t a = 0;
    std::uint64_t b = 0;
    std::uint64_t ordinal = 0;
    // Recombines the parts as endpoint * order_count * split_count + order * split_count + split.
    // For 1,6,4,3,5,2 in the example used for unranking this is 6 + 3 + 1 = 10.
    if (!mul(endpoint_ordinal, counts.order_count, a) || !mul(a, counts.split_count, a) ||
        !mul(order_ordinal, counts.split_count, b) || !add(a, b, ordinal) || !add(ordinal, split_ordinal, ordinal))
        return fail_on_the_fly_selector("LC color ordinal exceeds usize");
    return ordinal;
}

Result<std::uint64_t> rank_lc_color_flow(const LcSelectorDomain& domain, std::span<const std::uint32_t> word) {
    return guard_allocation([&] { return rank_lc_color_flow_unguarded(domain, word); }, lc_color_word_allocation_error);
}

// ---------------------------------------------------------------------------
// Binding

namespace {

// The public slots in gather order, each with its source's label, helicities
// and colour role; every slot taken exactly once.
Status bind_public_slots(const CompactProcessSeed& seed, LcSelectorDomain& d) {
    const std::size_t n = seed.source_anchors.size();
    std::vector<std::optional<PublicSlotEntry>> entries(n);
    d.slots.reserve(n);
    std::set<std::uint32_t> labels;
    for (const SourceAnchor& anchor : seed.source_anchors) {
        if (anchor.source_slot >= n)
            return fail(on_the_fly_selector_integrity_error("source anchor is outside the gather map"));
        const std::uint32_t p = seed.external_gather_permutation[anchor.source_slot];
        if (p >= n) return fail(on_the_fly_selector_integrity_error("gather map public slot is out of bounds"));
        // Two anchors sharing a source slot would also reach the same public slot, so this catches
        // that repeat too.
        if (entries[p]) return fail(on_the_fly_selector_integrity_error("gather map repeats a public external slot"));
        if (!labels.insert(anchor.public_label).second)
            return fail(on_the_fly_selector_integrity_error("compact seed repeats a public external label"));
        d.label_to_slot[anchor.public_label] = p;
        PublicSlotEntry entry;
        entry.helicities.reserve(anchor.states.size());
        // A seed may give one anchor many states: the repeat check is one
        // hash lookup per state, not a scan of those before it.
        std::unordered_set<decltype(SourceState::public_helicity)> seen;
        seen.reserve(anchor.states.size());
        for (const SourceState& state : anchor.states) {
            if (!seen.insert(state.public_helicity).second)
                return fail(on_the_fly_selector_integrity_error(fmt::format(
                    "source slot {} repeats public helicity {}", anchor.source_slot, state.public_helicity)));
            entry.helicities.push_back(state.public_helicity);
        }
        // An empty list would make the product of helicity counts zero, so it is refused here.
        if (entry.helicities.empty())
            return fail(on_the_fly_selector_integrity_error("source anchor has no public helicity"));
        entry.source_slot = anchor.source_slot;
        entry.public_slot = p;
        entry.label = anchor.public_label;
        entry.color_role = anchor.color_role;
        entry.flag = anchor.is_fermion ? 1 : 0;
        entries[p] = std::move(entry);
    }
    for (auto& entry : entries) {
        if (!entry) return fail(on_the_fly_selector_integrity_error("gather map omits a public slot"));
        d.slots.push_back(std::move(*entry));
    }
    return {};
}

// The labels of each colour role, sorted, the open-line endpoints exactly
// those the pairing classes cover, and the kind of domain they make.
Status bind_color_roles(const CompactProcessSeed& seed, LcSelectorDomain& d) {
    std::set<std::uint32_t> class_endpoints;
    for (const PairingClass& c : seed.pairing_classes)
        for (const auto* list : {&c.fundamental_endpoints, &c.antifundamental_endpoints})
            for (const PairingEndpoint& e : *list)
                if (!class_endpoints.insert(e.source_slot).second)
                    return fail(on_the_fly_selector_integrity_error("pairing classes repeat an endpoint"));
    std::set<std::uint32_t> open_line_endpoints;
    for (const PublicSlotEntry& e : d.slots) {
        switch (e.color_role) {
            case SourceColorRole::Fundamental:
                d.fundamental_labels.push_back(e.label);
                open_line_endpoints.insert(e.source_slot);
                break;
            case SourceColorRole::Antifundamental:
                d.antifundamental_labels.push_back(e.label);
                open_line_endpoints.insert(e.source_slot);
                break;
            case SourceColorRole::Adjoint: d.adjoint_labels.push_back(e.label); break;
            case SourceColorRole::Colorless: break;
        }
    }
    // Comparing whole sets catches both an endpoint that no class covers and a class naming a slot
    // that is not an open-line endpoint.
    if (class_endpoints != open_line_endpoints)
        return fail(
            on_the_fly_selector_integrity_error("pairing-class coverage differs from the open-line endpoint roles"));
    // The sorted order is part of the ordinal numbering: it picks the trace anchor, the order of
    // the lines and the reference order of each permutation.
    std::sort(d.fundamental_labels.begin(), d.fundamental_labels.end());
    std::sort(d.antifundamental_labels.begin(), d.antifundamental_labels.end());
    std::sort(d.adjoint_labels.begin(), d.adjoint_labels.end());
    if (d.fundamental_labels.size() != d.antifundamental_labels.size())
        return fail(on_the_fly_selector_integrity_error("LC selector domain has unbalanced open-line endpoints"));
    // Any fundamental label makes the domain open-line, even with adjoints present.
    // Antifundamentals alone cannot slip through as another kind, because the balance check above
    // has rejected them.
    d.kind = !d.fundamental_labels.empty() ? LcDomainKind::OpenLines
             : !d.adjoint_labels.empty()   ? LcDomainKind::SingleTrace
                                           : LcDomainKind::Singlet;
    return {};
}

// The numbers of public helicities and of unfolded colour flows, after the
// request's basis and folding are checked against the domain's kind.
Status count_domain(const SelectorBindingRequest& request, LcSelectorDomain& d) {
    if (request.adjoint_basis &&
        (d.adjoint_labels.size() < 2 || !d.fundamental_labels.empty() || request.trace_reflections_folded))
        return fail(on_the_fly_selector_integrity_error(
            "adjoint color basis requires at least two adjoint external sources, no fundamental lines and no "
            "trace-reflection folding"));
    d.public_helicity_count = 1;
    for (const PublicSlotEntry& e : d.slots)
        if (!mul(d.public_helicity_count, e.helicities.size(), d.public_helicity_count))
            return fail(on_the_fly_selector_overflow_error("public helicity count"));
    switch (d.kind) {
        case LcDomainKind::Singlet: d.unfolded_color_count = 1; break;
        case LcDomainKind::SingleTrace:
            d.unfolded_color_count =
                CORVESTA_TRY(single_trace_count(d.adjoint_labels.size(), request.adjoint_basis ? 1 : 0));
            break;
        // The total is w! endpoint pairings times a! adjoint orders times the splits; two lines
        // with two adjoints give 2 * 2 * 3 = 12. It must equal the product of the radices used in
        // unranking, or the bound there would be wrong. This kind has at least one line, so w - 1
        // does not wrap.
        case LcDomainKind::OpenLines: {
            const std::uint64_t w = d.fundamental_labels.size();
            const std::uint64_t a = d.adjoint_labels.size();
            const std::uint64_t lines = CORVESTA_TRY(checked_factorial(w, "open-line pairing count"));
            const std::uint64_t orders = CORVESTA_TRY(checked_factorial(a, "adjoint order count"));
            std::uint64_t domain = 0;
            if (!add(a, w - 1, domain)) return fail_on_the_fly_selector("LC open-line flow count exceeds usize");
            const std::uint64_t splits = CORVESTA_TRY(binomial(domain, w - 1));
            std::uint64_t count = 0;
            if (!mul(lines, orders, count) || !mul(count, splits, count))
                return fail_on_the_fly_selector("LC open-line flow count exceeds usize");
            d.unfolded_color_count = count;
            break;
        }
    }
    if (request.trace_reflections_folded && d.kind != LcDomainKind::SingleTrace)
        return fail(on_the_fly_selector_integrity_error(
            "trace-reflection folding is valid only for a pure single-trace LC domain"));
    return {};
}

// The seed's own order as the alias: identity permutations and label maps.
void bind_identity_alias(const CompactProcessSeed& seed, LcSelectorDomain& d) {
    const std::size_t n = seed.source_anchors.size();
    d.gather_map = seed.external_gather_permutation;
    d.alias_permutation.reserve(n);
    d.inverse_alias_permutation.reserve(n);
    for (std::uint32_t i = 0; i < n; ++i) {
        d.alias_permutation.push_back(i);
        d.inverse_alias_permutation.push_back(i);
    }
    for (const PublicSlotEntry& e : d.slots) {
        d.canonical_to_alias_label[e.label] = e.label;
        d.alias_to_canonical_label[e.label] = e.label;
    }
}

// The ordinal of the request's reference colour word, when it names one.
Status rank_reference_word(const SelectorBindingRequest& request, LcSelectorDomain& d) {
    if (request.reference_color_word) {
        const std::vector<std::uint32_t>& word = *request.reference_color_word;
        if (word.empty()) {
            if (d.kind != LcDomainKind::Singlet)
                return fail_on_the_fly_selector("empty reference color word is valid only for a singlet process");
        } else {
            CORVESTA_TRY(check_canonical_lc_flow(d, word));
            const std::uint64_t r = CORVESTA_TRY(rank_lc_color_flow(d, word));
            if (d.trace_reflections_folded) {
                const std::vector<std::uint32_t> reflected = CORVESTA_TRY(reflect_trace_word(word));
                // Of a word and its reflection, the one with the lower ordinal stands for both.
                // With four adjoints, 1,4,3,2 has ordinal 5 and its reflection 1,2,3,4 has 0, so
                // the former is refused and the latter accepted. A word equal to its own
                // reflection passes, as the comparison is strict.
                if (CORVESTA_TRY(rank_lc_color_flow(d, reflected)) < r)
                    return fail_on_the_fly_selector(
                        "folded trace reference must be the canonical member of its reflection class");
            }
            d.reference_ordinal = r;
        }
    }
    return {};
}

// The binding proper; every list, set and label map it grows is sized by the
// seed's anchors and states, so the caller turns a refusal of any of them
// into the binding's allocation error.
Result<LcSelectorDomain> bind_lc_public_color_unguarded(const CompactProcessSeed& seed,
                                                        const SelectorBindingRequest& request) {
    const std::size_t n = seed.source_anchors.size();
    // Comes before anything else because bind_public_slots indexes the gather map by source slot
    // without checking its length.
    if (seed.external_gather_permutation.size() != n)
        return fail(on_the_fly_selector_integrity_error("external permutation and source-anchor domains differ"));
    LcSelectorDomain d;
    CORVESTA_TRY(bind_public_slots(seed, d));
    CORVESTA_TRY(bind_color_roles(seed, d));
    CORVESTA_TRY(count_domain(request, d));
    bind_identity_alias(seed, d);
    // Both flags must be set before the reference word is ranked: the canonical check and the
    // ranking read adjoint_basis, and the reflection test reads the folding flag.
    d.adjoint_basis = request.adjoint_basis;
    d.trace_reflections_folded = request.trace_reflections_folded;
    CORVESTA_TRY(rank_reference_word(request, d));
    return d;
}

// Declared ahead because the public wrapper calls it before its definition further down.
Result<LcSelectorDomain> map_artifact_alias_permutation_unguarded(LcSelectorDomain domain,
                                                                  std::span<const std::uint64_t> alias_permutation);

CorvestaError binding_allocation_error(std::string_view reason) { return helicity_domain_allocation_error(reason); }

}  // namespace

// Failures found in the seed or request pass through as they are; only a refused allocation takes
// the binding's allocation error.
Result<LcSelectorDomain> bind_lc_public_color(const CompactProcessSeed& seed, const SelectorBindingRequest& request) {
    return guard_allocation([&] { return bind_lc_public_color_unguarded(seed, request); }, binding_allocation_error);
}

Result<LcSelectorDomain> map_artifact_alias_permutation(LcSelectorDomain domain,
                                                        std::span<const std::uint64_t> alias_permutation) {
    // The moved domain is never copied, so only the new label maps and
    // permutations allocate; a refusal is the binding's allocation error.
    return guard_allocation(
        [&] { return map_artifact_alias_permutation_unguarded(std::move(domain), alias_permutation); },
        binding_allocation_error);
}

namespace {

// Replaces the alias permutations and label maps, leaving slots, counts and reference ordinal in
// canonical terms. Entry j is the zero-based alias position of canonical slot j: for {2,0,1},
// labels 1, 2, 3 become 3, 1, 2 and the inverse is {1,2,0}.
Result<LcSelectorDomain> map_artifact_alias_permutation_unguarded(LcSelectorDomain domain,
                                                                  std::span<const std::uint64_t> alias_permutation) {
    const std::size_t n = domain.slots.size();
    bool complete = alias_permutation.size() == n;
    if (complete) {
        std::vector<std::uint64_t> sorted(alias_permutation.begin(), alias_permutation.end());
        std::sort(sorted.begin(), sorted.end());
        // After sorting, a full permutation reads 0, 1, 2 and so on; a repeat or a value out of
        // range breaks that. This is what allows inverse[s] to be written below without a bound
        // check.
        for (std::size_t i = 0; i < n && complete; ++i) complete = sorted[i] == i;
    }
    if (!complete)
        return fail(on_the_fly_selector_integrity_error(
            "artifact alias does not define a complete public external permutation"));
    bool identity = true;
    for (std::size_t j = 0; j < n; ++j) identity = identity && alias_permutation[j] == j;
    // An identity alias returns before the label checks, so a domain whose labels are not 1 to n
    // is still accepted with it.
    if (identity) return domain;
    std::map<std::uint32_t, std::uint32_t> to_alias;
    std::map<std::uint32_t, std::uint32_t> to_canonical;
    std::vector<std::uint32_t> inverse(n, 0);
    std::vector<std::uint32_t> permutation(n, 0);
    for (std::size_t j = 0; j < n; ++j) {
        const std::uint64_t s = alias_permutation[j];
        // The maps are computed from positions, so they are right only if slot j carries label j +
        // 1.
        if (domain.slots[j].label != j + 1)
            return fail(on_the_fly_selector_integrity_error(
                "permuted public selection requires canonical one-based external labels"));
        if (!fits_u32(j + 1))
            return fail(on_the_fly_selector_integrity_error("representative public label exceeds u32"));
        if (!fits_u32(s + 1)) return fail(on_the_fly_selector_integrity_error("requested public label exceeds u32"));
        to_alias[static_cast<std::uint32_t>(j + 1)] = static_cast<std::uint32_t>(s + 1);
        to_canonical[static_cast<std::uint32_t>(s + 1)] = static_cast<std::uint32_t>(j + 1);
        inverse[s] = static_cast<std::uint32_t>(j);
        permutation[j] = static_cast<std::uint32_t>(s);
    }
    // The new maps are moved in only after every entry has passed its checks.
    domain.alias_permutation = std::move(permutation);
    domain.inverse_alias_permutation = std::move(inverse);
    domain.canonical_to_alias_label = std::move(to_alias);
    domain.alias_to_canonical_label = std::move(to_canonical);
    return domain;
}

}  // namespace

// Translates one-based labels through a zero-based permutation: with {2,0,1}, labels {1,3} become
// {3,2}. Unlike the domain mapping, it checks only the entries it uses, not that the permutation
// is complete.
Result<std::vector<std::uint32_t>> remap_alias_color_flow_labels(std::span<const std::uint32_t> labels,
                                                                 std::span<const std::uint64_t> alias_permutation) {
    std::vector<std::uint32_t> out;
    out.reserve(labels.size());
    for (const std::uint32_t label : labels) {
        // Zero must be refused before label - 1 is computed, as the subtraction would wrap.
        if (label < 1) return fail_artifact("LC color-flow labels must be one-based");
        // An entry equal to the u32 maximum is refused as well, since the 1 added below would take
        // it out of range.
        if (label - 1 >= alias_permutation.size() || alias_permutation[label - 1] >= kU32Max)
            return fail_artifact("LC color-flow label exceeds alias permutation");
        out.push_back(static_cast<std::uint32_t>(alias_permutation[label - 1] + 1));
    }
    return out;
}

}  // namespace corvesta::on_the_fly
