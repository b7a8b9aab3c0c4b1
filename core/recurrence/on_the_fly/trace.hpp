// The query-local trace: what one constructed query computes, laid out and
// identified. The live currents in ascending ID with their dense live
// index and their component range in one query-local current arena, the
// distinct momentum forms, the interned exact factors, and the canonical
// digests: one per live current key, per live contribution and per
// selected closure, the multiset digests over them (independent of the
// order rows were built in), the owner digest, the structural proof digest
// and the structural trace digest that identifies the query's recursion
// across workers, runs and caches.
//
// The pairing owners of the projected closures come first: each closure's
// Wick lineage measured against the seed's pairing classes (the Lehmer
// code of the discovered pairing per class, its sign and its digest).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <variant>
#include <vector>

#include "core/foundations/digest.hpp"
#include "core/foundations/error.hpp"
#include "core/foundations/integer_limits.hpp"
#include "core/recurrence/color/color.hpp"
#include "core/recurrence/on_the_fly/executor_contracts.hpp"
#include "core/recurrence/on_the_fly/public_query.hpp"
#include "core/recurrence/on_the_fly/query_local.hpp"
#include "core/recurrence/on_the_fly/templates.hpp"

namespace corvesta::on_the_fly {

inline constexpr std::string_view kDiscoveredPairingOwnerTag = "pyvorantel-on-the-fly-discovered-pairing-owner-v1";
inline constexpr std::string_view kCurrentKeyDigestTag = "pyvorantel-on-the-fly-current-key-v1";
inline constexpr std::string_view kContributionRowDigestTag = "pyvorantel-on-the-fly-contribution-row-v1";
inline constexpr std::string_view kClosureRowDigestTag = "pyvorantel-on-the-fly-closure-row-v1";
inline constexpr std::string_view kClosurePairingOwnerRowDigestTag =
    "pyvorantel-on-the-fly-closure-pairing-owner-row-v1";
inline constexpr std::string_view kCurrentMultisetDigestTag = "pyvorantel-on-the-fly-current-multiset-v1";
inline constexpr std::string_view kContributionMultisetDigestTag = "pyvorantel-on-the-fly-contribution-multiset-v1";
inline constexpr std::string_view kClosureMultisetDigestTag = "pyvorantel-on-the-fly-closure-multiset-v1";
inline constexpr std::string_view kClosurePairingOwnerMultisetDigestTag =
    "pyvorantel-on-the-fly-closure-pairing-owner-multiset-v1";
inline constexpr std::string_view kOwnerDigestTag = "pyvorantel-on-the-fly-owner-v2";
inline constexpr std::string_view kStructuralProofDigestTag = "pyvorantel-on-the-fly-structural-proof-v1";
inline constexpr std::string_view kStructuralTraceDigestTag = "pyvorantel-on-the-fly-structural-trace-v1";

// The owner and row digests write an absent u32 (no propagator template, no
// flow tag) as this value, and a pairing owner's source lineage marks a slot
// on no line with it.
inline constexpr std::uint32_t kTraceAbsentU32 = kAbsentU32;

struct DiscoveredPairingOwner {
    std::vector<std::pair<std::uint32_t, std::uint32_t>> lineage;
    std::vector<std::uint32_t> source_permutation;
    std::vector<std::uint32_t> source_lineage;  // line per slot, kTraceAbsentU32 on none
    std::int32_t sign = 1;
    std::optional<Sha256Digest> digest;  // absent without pairing classes
};

// One owner per closure, in closure order; every closure carries exactly its
// Wick-lineage owner.
[[nodiscard]] Result<std::vector<DiscoveredPairingOwner>> discover_pairing_owners(
    const CompactProcessSeed& seed, std::uint32_t source_count, std::span<const QueryLocalClosure> closures);

// The executor rows of a trace. Offsets are component offsets in the
// query-local current arena, forms momentum-form IDs, factors exact-factor
// IDs; the words that are always zero keep the rows' layout fixed for the
// family builder.
struct TraceSourceRow {
    std::uint32_t source_slot = 0, destination_offset = 0, momentum_form = 0, source_template = 0;
    std::uint32_t helicity = 0, exact_factor = 0, reserved = 0;
    friend bool operator==(const TraceSourceRow&, const TraceSourceRow&) = default;
};
struct TraceContributionRow {
    std::uint32_t first_offset = 0, second_offset = 0, first_form = 0, second_form = 0;
    std::uint32_t destination_offset = 0, exact_factor = 0, reserved = 0;
    std::uint32_t first_contribution = 0;  // 1 for the first live contribution of its destination
    friend bool operator==(const TraceContributionRow&, const TraceContributionRow&) = default;
};
struct TraceFinalizationRow {
    std::uint32_t destination_offset = 0;
    std::uint16_t component_count = 0;
    std::uint32_t momentum_form = 0, exact_factor = 0;  // the exact one
    std::uint64_t reserved = 0;
    friend bool operator==(const TraceFinalizationRow&, const TraceFinalizationRow&) = default;
};
struct TraceClosureRow {
    std::uint32_t left_offset = 0, right_offset = 0, left_form = 0, right_form = 0, reserved = 0;
    std::uint32_t exact_factor = 0;
    std::uint32_t factor_start = 0;  // exact-factor ID of the first component coefficient
    std::uint16_t component_count = 0;
    std::uint64_t reserved_word = 0;
    friend bool operator==(const TraceClosureRow&, const TraceClosureRow&) = default;
};

struct TraceRow {
    std::variant<TraceSourceRow, TraceContributionRow, TraceFinalizationRow, TraceClosureRow> fields;
    OperationKey operation;
    friend bool operator==(const TraceRow&, const TraceRow&) = default;
};

// What a Contribution row computes, over live indices: its summed factor,
// the contribution with its parents replaced by their live indices, and the
// live indices of its parents and destination.
struct ColdContributionIdentity {
    ExactComplexRational factor;
    RecurrenceContributionKey contribution;
    std::uint32_t first_parent = 0, second_parent = 0, destination = 0;
    friend bool operator==(const ColdContributionIdentity&, const ColdContributionIdentity&) = default;
};

struct QueryLocalTrace {
    std::vector<RecurrenceKey> live_current_keys;
    std::vector<LcColorForest> live_current_color_states;
    // Source rows in ascending current ID; then stage by stage, per
    // destination in ascending ID, its Contribution rows followed by its
    // Finalization row; then one Closure row per selected closure.
    std::vector<TraceRow> rows;
    std::vector<ColdContributionIdentity> cold_contributions;  // one per Contribution row
    std::vector<std::pair<std::uint32_t, std::uint32_t>> live_current_ranges;  // (component offset, count)
    std::vector<Sha256Digest> live_current_key_digests;
    std::vector<std::vector<std::pair<std::uint32_t, std::uint32_t>>> momentum_forms;
    std::vector<ExactComplexRational> exact_factors;  // entry 0 is one
    std::vector<DiscoveredPairingOwner> pairing_owners;
    Sha256Digest source_frame_digest{}, selected_query_digest{};
    Sha256Digest current_multiset_digest{}, contribution_multiset_digest{}, closure_multiset_digest{};
    Sha256Digest owner_digest{}, structural_proof_digest{}, structural_trace_digest{};
    std::uint32_t selected_source_count = 0, parameter_count = 0, current_component_count = 0;
    std::uint32_t momentum_form_count = 0, exact_factor_count = 0;
    std::uint32_t live_current_count = 0, live_contribution_count = 0, live_closure_count = 0;
    std::uint32_t constructed_current_count = 0, constructed_contribution_count = 0;
};

// The contribution-row digests of one set of currents, by (current,
// position in its contribution map), filled as traces over those currents
// first need them. Traces on several workers may fill it together: a slot
// is written once, by whichever worker claims it first, and read only once
// published; a worker that finds it taken computes the same digest itself.
class ContributionRowDigests {
public:
    ContributionRowDigests() = default;
    // Slots for every contribution of `currents`.
    explicit ContributionRowDigests(std::span<const QueryLocalCurrent> currents);

    // The digest in slot (current, position), when published.
    [[nodiscard]] std::optional<Sha256Digest> find(std::uint32_t current, std::size_t position) const noexcept;
    void publish(std::uint32_t current, std::size_t position, const Sha256Digest& digest) const noexcept;

private:
    [[nodiscard]] std::optional<std::size_t> slot(std::uint32_t current, std::size_t position) const noexcept;

    std::vector<std::size_t> first_;  // per current, its first slot; then the slot count
    std::unique_ptr<std::atomic<std::uint8_t>[]> state_;  // 0 free, 1 being written, 2 published
    std::unique_ptr<Sha256Digest[]> digests_;
};

struct QueryLocalTraceInputs {
    const OnTheFlyCompactTemplates* templates = nullptr;
    const CompactProcessSeed* seed = nullptr;
    const DecodedLcQuery* query = nullptr;
    const DynamicLcColorStateInterner* interner = nullptr;
    // The key digests of the currents by ID where already known (the
    // digest_current_key of the same key and interner); the rest are made here.
    std::span<const std::optional<Sha256Digest>> current_key_digests{};
    // Where set, the row digests of these currents shared with other traces
    // (only with the key digests above, from the same currents).
    const ContributionRowDigests* contribution_row_digests = nullptr;
};

// The canonical digest of a current's key with its colour state.
[[nodiscard]] Result<Sha256Digest> digest_current_key(const RecurrenceKey& key,
                                                      const DynamicLcColorStateInterner& interner);

[[nodiscard]] Result<QueryLocalTrace> trace_query_local_recurrence(const QueryLocalTraceInputs& inputs,
                                                                   std::span<const QueryLocalCurrent> currents,
                                                                   std::span<const QueryLocalClosure> closures,
                                                                   std::vector<DiscoveredPairingOwner> owners,
                                                                   const std::set<std::uint32_t>& live,
                                                                   std::uint64_t constructed_current_count,
                                                                   std::uint64_t constructed_contribution_count);

// The canonical multiset digest: tag, count (u64), the digests sorted bytewise.
[[nodiscard]] Result<Sha256Digest> digest_sorted_multiset(std::string_view tag, std::vector<Sha256Digest> digests);

}  // namespace corvesta::on_the_fly
