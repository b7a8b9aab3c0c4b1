/*
 * Enumerates the disjoint parent pairs of a construction stage. Currents of one support size are
 * indexed by their support bit set, and each stage turns that index into one plan per left
 * current, holding a shared partner list and a base number. StageParentPairs then walks the plans
 * lazily and numbers each pair. The numbering relies on an entry's ordinal being its position in
 * the matching support bucket, so a bucket that changes must have its index rebuilt before plans
 * are built from it.
 */
#include "core/recurrence/construct/parent_pairs.hpp"

#include <algorithm>
#include <limits>

#include "core/foundations/checked.hpp"

namespace corvesta::recurrence {
namespace {

// On overflow the total keeps its old value.
bool add_overflows(std::uint64_t& total, std::uint64_t amount) {
    const auto next = checked_add(total, amount);
    if (!next) return true;
    total = *next;
    return false;
}

}  // namespace

TransientSupportKey TransientSupportKey::of(std::uint32_t domain, std::span<const std::uint32_t> slots) {
    TransientSupportKey key;
    key.domain = domain;
    // Rounds up to whole 64-bit words: domain 64 needs one word, 65 needs two. Slot 70 would be
    // bit 6 of word 1, and slots at or beyond the domain are left out.
    key.words.assign((domain + 63) / 64, 0);
    for (std::uint32_t s : slots)
        if (s < domain) key.words[s / 64] |= std::uint64_t{1} << (s % 64);
    return key;
}

Result<bool> transient_supports_disjoint(const TransientSupportKey& a, const TransientSupportKey& b) {
    if (a.domain != b.domain) return fail_invalid_argument("transient support keys use inconsistent source domains");
    if (a.words.size() != b.words.size())
        return fail_invalid_argument("transient support representations disagree for one source domain");
    for (std::size_t i = 0; i < a.words.size(); ++i)
        if ((a.words[i] & b.words[i]) != 0) return false;
    return true;
}

// Overlapping supports are an error here, so the slot count of the union is the sum of the two.
Result<TransientSupportKey> union_transient_supports(const TransientSupportKey& a, const TransientSupportKey& b) {
    if (!CORVESTA_TRY(transient_supports_disjoint(a, b)))
        return fail_invalid_argument("recurrence parents have overlapping source support");
    TransientSupportKey out = a;
    for (std::size_t i = 0; i < out.words.size(); ++i) out.words[i] |= b.words[i];
    return out;
}

void TransientSupportBucket::insert(std::uint32_t current, const TransientSupportKey& key) {
    // The index stored for a new key is the size of distinct before the push, which keeps distinct
    // and entries parallel. Ordinals run across all keys of the bucket, not per key.
    auto [it, fresh] = position.try_emplace(key, distinct.size());
    if (fresh) {
        distinct.push_back(key);
        entries.emplace_back();
    }
    entries[it->second].push_back({next_ordinal++, current});
}

Result<std::vector<TransientSupportBucket>> index_transient_support_buckets(
    std::span<const std::vector<std::uint32_t>> buckets, const TransientCurrentSupportIndex& index) {
    std::vector<TransientSupportBucket> out(buckets.size());
    for (std::size_t b = 0; b < buckets.size(); ++b)
        for (std::uint32_t id : buckets[b]) {
            if (id >= index.keys.size()) return fail_invalid_argument("transient current support key is absent");
            out[b].insert(id, index.keys[id]);
        }
    return out;
}

Status rebuild_transient_support_bucket(std::vector<TransientSupportBucket>& transient,
                                        std::span<const std::vector<std::uint32_t>> buckets,
                                        const TransientCurrentSupportIndex& index, std::uint64_t size) {
    if (size == 0) return fail_invalid_argument("transient support bucket size is zero");
    if (size > transient.size() || size > buckets.size())
        return fail_invalid_argument("transient support bucket is absent");
    // Building a new bucket restarts the ordinals at 0 and drops cached partners, and the old
    // bucket stays in place if an ID has no key.
    TransientSupportBucket fresh;
    for (std::uint32_t id : buckets[size - 1]) {
        if (id >= index.keys.size()) return fail_invalid_argument("transient current support key is absent");
        fresh.insert(id, index.keys[id]);
    }
    transient[size - 1] = std::move(fresh);
    return {};
}

Result<std::uint64_t> stage_candidate_total(std::span<const std::vector<std::uint32_t>> buckets, std::uint64_t k) {
    std::uint64_t total = 0;
    const auto length = [&](std::uint64_t size) -> std::uint64_t {
        return size >= 1 && size <= buckets.size() ? buckets[size - 1].size() : 0;
    };
    // Stopping at k / 2 visits each split of k once. With 3, 4 and 2 currents of sizes 1, 2 and 3,
    // stage 4 gives 3 * 2 for the split 1 + 3 and 4 * 3 / 2 for 2 + 2, so 12 in all.
    for (std::uint64_t s = 1; s <= k / 2; ++s) {
        const std::uint64_t l = length(s), r = length(k - s);
        std::uint64_t product = 0;
        if (s != k - s) {
            const auto pairs = checked_mul(l, r);
            if (!pairs) return fail_invalid_argument("recurrence parent-pair total exceeds usize");
            product = *pairs;
        } else if (l != 0) {
            // Computes l * (l - 1) / 2 by halving the even factor first, so the multiplication
            // overflows only if the result itself does. For l = 5 it is 5 * 2 = 10, for l = 4 it
            // is 2 * 3 = 6.
            const std::uint64_t a = l % 2 == 0 ? l / 2 : l, b = l % 2 == 0 ? l - 1 : (l - 1) / 2;
            const auto pairs = checked_mul(a, b);
            if (!pairs) return fail_invalid_argument("recurrence parent-pair total exceeds usize");
            product = *pairs;
        }
        if (add_overflows(total, product)) return fail_invalid_argument("recurrence parent-pair total exceeds usize");
    }
    return total;
}

Result<std::vector<StageParentPairPlan>> build_stage_parent_pair_plans(
    std::vector<TransientSupportBucket>& transient, std::span<const std::vector<std::uint32_t>> buckets,
    const TransientCurrentSupportIndex& index, std::uint64_t k, ParentPairCounters& counters) {
    std::vector<StageParentPairPlan> plans;
    std::uint64_t base = 0;
    for (std::uint64_t s = 1; s <= k / 2; ++s) {
        const std::uint64_t right_size = k - s;
        if (right_size > transient.size() || right_size > buckets.size())
            return fail_invalid_argument("transient support bucket is absent");
        TransientSupportBucket& right = transient[right_size - 1];
        if (add_overflows(counters.support_bucket_count, right.distinct.size()))
            return fail_invalid_argument("support-bucket count exceeds usize");
        if (s > buckets.size()) continue;
        const std::vector<std::uint32_t>& left_ids = buckets[s - 1];
        const std::vector<std::uint32_t>& r_ids = buckets[right_size - 1];
        const bool equal = s == right_size;
        for (std::uint32_t a : left_ids) {
            // The binary searches need r_ids in ascending order. The range [b, e) marks where the
            // left current itself sits among the right ones; it is empty when the current is not
            // there.
            const std::uint64_t b =
                static_cast<std::uint64_t>(std::lower_bound(r_ids.begin(), r_ids.end(), a) - r_ids.begin());
            const std::uint64_t e =
                static_cast<std::uint64_t>(std::upper_bound(r_ids.begin(), r_ids.end(), a) - r_ids.begin());
            if (a >= index.keys.size()) return fail_invalid_argument("transient current support key is absent");
            const TransientSupportKey& key = index.keys[a];
            std::shared_ptr<const std::vector<SupportEntry>> partners;
            // Left currents with the same support have the same disjoint partners, so the list is
            // shared. The cache belongs to the right bucket, which keeps lists for different right
            // sizes apart.
            if (auto hit = right.partner_cache.find(key); hit != right.partner_cache.end()) {
                partners = hit->second;
                if (add_overflows(counters.support_bucket_cache_hit_count, 1))
                    return fail_invalid_argument("support-bucket cache-hit count exceeds usize");
            } else {
                auto list = std::make_shared<std::vector<SupportEntry>>();
                for (std::size_t d = 0; d < right.distinct.size(); ++d)
                    if (CORVESTA_TRY(transient_supports_disjoint(key, right.distinct[d])))
                        list->insert(list->end(), right.entries[d].begin(), right.entries[d].end());
                // Entries were gathered support by support; sorting by ordinal restores bucket
                // order, so pairs and their candidate numbers come out ascending.
                std::sort(list->begin(), list->end(),
                          [](const SupportEntry& x, const SupportEntry& y) { return x.ordinal < y.ordinal; });
                partners = list;
                right.partner_cache.emplace(key, partners);
            }
            plans.push_back({!equal, b, e, partners, base, a, equal});
            // Reserves numbers for all size-compatible partners, including overlapping ones. With
            // equal sizes only those after the left current count: in {3, 5, 8}, current 5 has e =
            // 2 and reserves one number.
            const std::uint64_t grow = equal ? r_ids.size() - e : r_ids.size() - (e - b);
            if (add_overflows(base, grow)) return fail_invalid_argument("recurrence parent-pair total exceeds usize");
            if (add_overflows(counters.support_bucket_probe_count, 1))
                return fail_invalid_argument("support-bucket probe count exceeds usize");
        }
    }
    // The plans hold their own shared references, so their partner lists outlive this clearing.
    for (TransientSupportBucket& bucket : transient) bucket.partner_cache.clear();
    return plans;
}

// Resumes from plan_ and entry_, which persist between calls. The plans are viewed through a span,
// so their storage must outlive the walk.
Result<std::optional<ParentPair>> StageParentPairs::next() {
    while (plan_ < plans_.size()) {
        const StageParentPairPlan& p = plans_[plan_];
        while (entry_ < p.partners->size()) {
            const SupportEntry& entry = (*p.partners)[entry_++];
            std::uint64_t position = 0;
            if (p.distinct_sizes) {
                if (entry.ordinal >= p.lower && entry.ordinal < p.upper) continue;
                // Closes the gap left by the excluded range: with lower 1 and upper 2, ordinals 0
                // and 2 become positions 0 and 1.
                position = entry.ordinal >= p.upper ? entry.ordinal - (p.upper - p.lower) : entry.ordinal;
            } else {
                // Partners up to and including the left current are skipped, since those pairs
                // belong to an earlier left current's plan.
                if (entry.ordinal < p.upper) continue;
                position = entry.ordinal - p.upper;
            }
            if (entry.current == p.left) continue;
            if (entry.current < p.left && p.equal_sizes) continue;
            std::uint64_t candidate = p.base;
            // Candidate numbers start at 1 and jump over overlapping pairs. For equal sizes and
            // IDs {3, 5, 8}, current 3 reserves two numbers, so the pair 5 and 8 has base 2,
            // position 0 and candidate 3.
            if (add_overflows(candidate, position) || add_overflows(candidate, 1))
                return fail_invalid_argument("recurrence candidate parent-pair count exceeds usize");
            return ParentPair{std::min(p.left, entry.current), std::max(p.left, entry.current), candidate};
        }
        ++plan_;
        entry_ = 0;
    }
    // The plan index stays at the end, so further calls also return none.
    return std::optional<ParentPair>{};
}

}  // namespace corvesta::recurrence
