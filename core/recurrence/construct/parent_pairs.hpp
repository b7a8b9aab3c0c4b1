// Parent pairs of one construction stage: every pair of existing currents of
// disjoint support whose sizes add up to the stage's size k, each pair once,
// in a fixed order, with its candidate number in the theoretical space of
// all size-compatible pairs (disjoint or not), which drives progress reports
// and stage counters.
//
// Currents are grouped by support, per support size; the disjoint partners of
// one support are computed once per stage and right size and shared by every
// left current with that support; pairs come one at a time from per-left-
// current plans, never as a materialised list.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "core/foundations/error.hpp"

namespace corvesta::recurrence {

// A support as a bit set over the n source slots.
struct TransientSupportKey {
    std::uint32_t domain = 0;
    std::vector<std::uint64_t> words;

    [[nodiscard]] static TransientSupportKey of(std::uint32_t domain, std::span<const std::uint32_t> slots);
    friend auto operator<=>(const TransientSupportKey&, const TransientSupportKey&) = default;
};

[[nodiscard]] Result<bool> transient_supports_disjoint(const TransientSupportKey& a, const TransientSupportKey& b);
[[nodiscard]] Result<TransientSupportKey> union_transient_supports(const TransientSupportKey& a,
                                                                   const TransientSupportKey& b);

// One key per current ID (dense) over one domain.
struct TransientCurrentSupportIndex {
    std::uint32_t domain = 0;
    std::vector<TransientSupportKey> keys;
};

struct SupportEntry {
    std::uint64_t ordinal = 0;
    std::uint32_t current = 0;
};

struct TransientSupportBucket {
    std::vector<TransientSupportKey> distinct;            // first-seen order
    std::vector<std::vector<SupportEntry>> entries;       // per distinct key, insertion order
    std::map<TransientSupportKey, std::size_t> position;  // key -> index into distinct
    std::map<TransientSupportKey, std::shared_ptr<const std::vector<SupportEntry>>> partner_cache;
    std::uint64_t next_ordinal = 0;

    void insert(std::uint32_t current, const TransientSupportKey& key);
};

// One transient bucket per support bucket (bucket i holds support size i + 1).
[[nodiscard]] Result<std::vector<TransientSupportBucket>> index_transient_support_buckets(
    std::span<const std::vector<std::uint32_t>> buckets, const TransientCurrentSupportIndex& index);
// Refills transient bucket `size` from support bucket `size` after a stage.
[[nodiscard]] Status rebuild_transient_support_bucket(std::vector<TransientSupportBucket>& transient,
                                                      std::span<const std::vector<std::uint32_t>> buckets,
                                                      const TransientCurrentSupportIndex& index, std::uint64_t size);

// T: the theoretical number of candidate pairs of stage k.
[[nodiscard]] Result<std::uint64_t> stage_candidate_total(std::span<const std::vector<std::uint32_t>> buckets,
                                                          std::uint64_t k);

struct StageParentPairPlan {
    bool distinct_sizes = true;  // mode 1; mode 0 when both sides have one size
    std::uint64_t lower = 0, upper = 0;
    std::shared_ptr<const std::vector<SupportEntry>> partners;
    std::uint64_t base = 0;
    std::uint32_t left = 0;
    bool equal_sizes = false;
};

struct ParentPairCounters {
    std::uint64_t support_bucket_count = 0, support_bucket_probe_count = 0, support_bucket_cache_hit_count = 0;
};

[[nodiscard]] Result<std::vector<StageParentPairPlan>> build_stage_parent_pair_plans(
    std::vector<TransientSupportBucket>& transient, std::span<const std::vector<std::uint32_t>> buckets,
    const TransientCurrentSupportIndex& index, std::uint64_t k, ParentPairCounters& counters);

struct ParentPair {
    std::uint32_t lo = 0, hi = 0;
    std::uint64_t candidate = 0;
};

// Walks the plans of one stage in order.
class StageParentPairs {
public:
    explicit StageParentPairs(std::span<const StageParentPairPlan> plans) : plans_(plans) {}
    // The next pair, none at the end of the stage.
    [[nodiscard]] Result<std::optional<ParentPair>> next();

private:
    std::span<const StageParentPairPlan> plans_;
    std::size_t plan_ = 0, entry_ = 0;
};

}  // namespace corvesta::recurrence
