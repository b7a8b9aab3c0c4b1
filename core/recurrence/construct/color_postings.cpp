/*
 * Decides whether the colour words of a target can occur together in one sector of a group.
 * `build` cuts every sector into words once and picks a storage form for each posting, which then
 * stays fixed; `accepts` intersects the postings of the target's words and changes only the cache
 * and the counters. `accepts_color_state` turns a colour state into words and may ask `accepts` a
 * second time with the reflected state. Sectors are known here by their position in the input, not
 * by their sector id.
 */
#include "core/recurrence/construct/color_postings.hpp"

#include <algorithm>
#include <bit>
#include <limits>
#include <utility>

#include "core/foundations/checked.hpp"

namespace corvesta::recurrence {
namespace {

// Sticks at the maximum instead of wrapping to zero, and leaves the counter alone when `on` is
// false.
void saturating_increment(std::uint64_t& counter, bool on) {
    if (on && counter != kU64Max) ++counter;
}

using PostingBuilder = std::map<std::vector<std::uint32_t>, std::vector<std::uint32_t>>;

// Comparing with the last entry is enough to drop repeats, because `build` visits positions in
// ascending order. The list therefore stays strictly ascending, which the binary search in
// `contains` relies on.
void add_occurrence(PostingBuilder& builder, std::vector<std::uint32_t> word, std::uint32_t position) {
    auto& list = builder[std::move(word)];
    if (list.empty() || list.back() != position) list.push_back(position);
}

// Consumes the builder: sparse postings take over its lists, so it cannot be read again
// afterwards.
std::map<std::vector<std::uint32_t>, ColorPosting> finalize(PostingBuilder& builder, std::uint64_t sectors) {
    const std::uint64_t words = (sectors + 63) / 64;
    std::map<std::vector<std::uint32_t>, ColorPosting> out;
    for (auto& [word, list] : builder) {
        ColorPosting p;
        p.incidence = list.size();
        // Compares payload bytes: 8 per bitset word against 4 per listed position. With 100
        // sectors the bitset takes 2 words, 16 bytes; five positions (20 bytes) go dense, while
        // four (16 bytes) tie and stay sparse.
        if (8 * words < 4 * list.size()) {
            p.is_dense = true;
            p.dense.assign(words, 0);
            for (std::uint32_t position : list) p.dense[position / 64] |= std::uint64_t{1} << (position % 64);
        } else {
            list.shrink_to_fit();
            p.sparse = std::move(list);
        }
        out.emplace(word, std::move(p));
    }
    return out;
}

}  // namespace

// A position past the end of the bitset counts as absent, so a dense posting is never read out of
// range.
bool ColorPosting::contains(std::uint32_t position) const {
    if (is_dense) return position / 64 < dense.size() && (dense[position / 64] >> (position % 64) & 1u);
    return std::binary_search(sparse.begin(), sparse.end(), position);
}

Result<MaterializedLcSectorIndex> MaterializedLcSectorIndex::build(std::span<const std::vector<ColorWord>> sectors,
                                                                   bool telemetry) {
    if (sectors.empty()) return fail_invalid_argument("recurrence construction has no materialized LC sector");
    if (!fits_u32(sectors.size())) return fail_invalid_argument("materialized LC sector index exceeds u32");
    PostingBuilder fragments, traces;
    for (std::size_t i = 0; i < sectors.size(); ++i) {
        const auto position = static_cast<std::uint32_t>(i);
        for (const ColorWord& w : sectors[i]) {
            const std::size_t n = w.slots.size();
            if (w.kind == std::to_underlying(LcComponentKind::Trace)) {
                add_occurrence(traces, w.slots, position);
                // Arcs wrap around the end: for the trace (1, 2, 3), start 2 and length 2 give (3,
                // 1). Length n gives every rotation of the whole trace, but as fragments; `traces`
                // holds only the word as it was written.
                for (std::size_t b = 0; b < n; ++b)
                    for (std::size_t l = 1; l <= n; ++l) {
                        std::vector<std::uint32_t> arc;
                        for (std::size_t q = 0; q < l; ++q) arc.push_back(w.slots[(b + q) % n]);
                        add_occurrence(fragments, std::move(arc), position);
                    }
            } else {
                // Posts all n(n+1)/2 contiguous pieces, the whole word included. Order is kept, so
                // (1, 2, 3) posts (1, 2) and (2, 3) but neither (2, 1) nor (1, 3).
                for (std::size_t j = 0; j < n; ++j)
                    for (std::size_t k = j + 1; k <= n; ++k)
                        add_occurrence(fragments, {w.slots.begin() + j, w.slots.begin() + k}, position);
            }
        }
    }
    MaterializedLcSectorIndex index;
    index.fragments_ = finalize(fragments, sectors.size());
    index.traces_ = finalize(traces, sectors.size());
    index.telemetry_ = telemetry;
    return index;
}

// Only acceptances are cached; a rejected target is worked out again at each call. The cache key
// keeps the words in the order given, so the same words in another order miss the cache and get an
// entry of their own. With telemetry on, each call counts one hit or miss and one acceptance or
// rejection, until a counter saturates.
bool MaterializedLcSectorIndex::accepts(std::span<const ColorWord> target) {
    const std::vector<ColorWord> key(target.begin(), target.end());
    if (accepted_.contains(key)) {
        saturating_increment(cache_hits_, telemetry_);
        saturating_increment(accepted_targets_, telemetry_);
        return true;
    }
    saturating_increment(cache_misses_, telemetry_);
    const auto accept = [&] {
        saturating_increment(accepted_targets_, telemetry_);
        accepted_.insert(key);
        return true;
    };
    const auto reject = [&] {
        saturating_increment(rejected_targets_, telemetry_);
        return false;
    };
    if (target.empty()) return accept();
    std::vector<const ColorPosting*> postings;
    for (const ColorWord& w : target) {
        saturating_increment(fragment_lookups_, telemetry_);
        const auto& map = w.kind == std::to_underlying(LcComponentKind::Trace) ? traces_ : fragments_;
        const auto it = map.find(w.slots);
        // A word posted by no sector settles the answer at once, and the words after it are not
        // counted as lookups.
        if (it == map.end()) return reject();
        postings.push_back(&it->second);
    }
    // A posting is created together with its first position, so one that exists has at least one
    // sector and needs no intersection.
    if (postings.size() == 1) return accept();
    // With a sparse list among the postings, walking the one with the fewest sectors and probing
    // the others bounds the work by that smallest count.
    if (std::any_of(postings.begin(), postings.end(), [](const ColorPosting* p) { return !p->is_dense; })) {
        const ColorPosting* smallest = postings[0];
        for (const ColorPosting* p : postings)
            if (p->incidence < smallest->incidence) smallest = p;
        const auto in_all = [&](std::uint32_t position) {
            return std::all_of(postings.begin(), postings.end(),
                               [&](const ColorPosting* p) { return p == smallest || p->contains(position); });
        };
        if (smallest->is_dense) {
            for (std::size_t w = 0; w < smallest->dense.size(); ++w)
                for (std::uint64_t bits = smallest->dense[w]; bits; bits &= bits - 1)
                    if (in_all(static_cast<std::uint32_t>(w * 64 + std::countr_zero(bits)))) return accept();
        } else {
            for (std::uint32_t position : smallest->sparse)
                if (in_all(position)) return accept();
        }
        return reject();
    }
    // With dense postings only, the bitsets are ANDed word by word, and any bit left is a sector
    // that holds every word. The all-ones start adds no false sector, since bits beyond the last
    // sector are never set in a posting.
    for (std::size_t w = 0; w < postings[0]->dense.size(); ++w) {
        std::uint64_t all = ~std::uint64_t{0};
        for (const ColorPosting* p : postings) all &= w < p->dense.size() ? p->dense[w] : 0;
        if (all) return accept();
    }
    return reject();
}

std::vector<ColorWord> color_state_words(const LcColorForest& state) {
    std::vector<ColorWord> out;
    for (const LcColorComponent& c : state.components()) {
        const auto word = c.source_word();
        out.push_back({{word.begin(), word.end()}, static_cast<std::uint8_t>(c.kind())});
    }
    return out;
}

// The reflected try is a full second call of `accepts`, so a state that passes only when reversed
// counts one rejection and one acceptance.
Result<bool> MaterializedLcSectorIndex::accepts_color_state(const LcColorForest& state) {
    if (accepts(color_state_words(state))) return true;
    const auto ports = state.result_ports();
    const bool segment = state.port_component() == std::optional<std::uint32_t>(0) && state.components().size() == 1 &&
                         state.components()[0].kind() == LcComponentKind::AdjointSegment && ports.size() == 2 &&
                         ports[0].component == 0 && ports[1].component == 0 && ports[0].end != ports[1].end;
    if (!segment) return false;
    const LcColorForest reversed = CORVESTA_TRY(state.reflect());
    return accepts(color_state_words(reversed));
}

// Sums both maps with overflow checks and fails rather than wrap. The byte totals cover positions
// and bitset words only, not the map keys or container overhead.
Result<ColorPostingSummary> MaterializedLcSectorIndex::summarize() const {
    ColorPostingSummary s;
    const auto add = [](std::uint64_t& to, std::uint64_t amount, const char* message) -> Status {
        const auto next = checked_add(to, amount);
        if (!next) return fail_invalid_argument(message);
        to = *next;
        return {};
    };
    for (const auto* map : {&fragments_, &traces_})
        for (const auto& [word, p] : *map) {
            CORVESTA_TRY(add(s.incidence_count, p.incidence, "color-posting incidence count exceeds usize"));
            if (p.is_dense) {
                CORVESTA_TRY(add(s.dense_bucket_count, 1, "dense color-posting bucket count exceeds usize"));
                CORVESTA_TRY(add(s.dense_bytes, 8 * p.dense.size(), "dense color-posting bytes exceed usize"));
            } else {
                CORVESTA_TRY(add(s.sparse_bucket_count, 1, "sparse color-posting bucket count exceeds usize"));
                CORVESTA_TRY(add(s.sparse_bytes, 4 * p.sparse.size(), "sparse color-posting bytes exceed usize"));
            }
        }
    CORVESTA_TRY(add(s.bucket_count, fragments_.size(), "color-fragment bucket count exceeds usize"));
    CORVESTA_TRY(add(s.bucket_count, traces_.size(), "color-fragment bucket count exceeds usize"));
    s.cache_hits = cache_hits_;
    s.cache_misses = cache_misses_;
    s.accepted_targets = accepted_targets_;
    s.rejected_targets = rejected_targets_;
    s.fragment_lookups = fragment_lookups_;
    return s;
}

}  // namespace corvesta::recurrence
