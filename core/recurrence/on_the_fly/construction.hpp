// The query-local recursion of one (helicity, colour) query of the
// on-the-fly lane, built from the compact process seed with nothing
// precompiled per query: one source current per selected source state, the
// sweep, the physical closures joining the anchor source with the
// complement currents, the live currents, the projection onto projection
// classes where it is exact, the pairing owners and the trace with its
// canonical digests.
//
// `construct_query_local_recurrence` is the boundary the lane calls once
// per query on its construction pool: it refuses inputs that do not belong
// together and queries that are not canonical before anything is built.
// A construction is a pure function of its inputs, which it only reads, so
// constructions of different queries run in parallel without locks; the
// one thing they may share is the request's table of swept currents.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <stdexcept>
#include <variant>
#include <vector>

#include "core/foundations/digest.hpp"
#include "core/foundations/error.hpp"
#include "core/recurrence/on_the_fly/public_query.hpp"
#include "core/recurrence/on_the_fly/query_closures.hpp"
#include "core/recurrence/on_the_fly/query_local.hpp"
#include "core/recurrence/on_the_fly/resolved_coupling_policy.hpp"
#include "core/recurrence/on_the_fly/templates.hpp"
#include "core/recurrence/on_the_fly/trace.hpp"
#include "core/recurrence/template/template_catalog.hpp"

namespace corvesta::on_the_fly {

// The colour states of a recursion, read only once it is built: the queries
// that share one sweep share its interner instead of copying it.
class QueryColorStates {
public:
    QueryColorStates() : interner_(std::make_shared<DynamicLcColorStateInterner>()) {}
    explicit QueryColorStates(std::shared_ptr<const DynamicLcColorStateInterner> interner)
        : interner_(std::move(interner)) {}

    [[nodiscard]] std::size_t size() const noexcept { return interner_->size(); }
    [[nodiscard]] const LcColorForest& state(std::uint32_t id) const { return interner_->state(id); }
    [[nodiscard]] std::span<const LcColorForest> states() const noexcept { return interner_->states(); }
    [[nodiscard]] const DynamicLcColorStateInterner& interner() const noexcept { return *interner_; }

private:
    std::shared_ptr<const DynamicLcColorStateInterner> interner_;
};

// The live currents of a built recursion by ID, read in place from the
// currents the recursion was built over (its sweep's, shared with the other
// queries swept alike, or its own projection's) instead of copied per query.
class QueryLiveCurrents {
public:
    QueryLiveCurrents() = default;
    QueryLiveCurrents(std::shared_ptr<const std::vector<QueryLocalCurrent>> all, const std::set<std::uint32_t>& live)
        : all_(std::move(all)), live_(live.begin(), live.end()) {}

    [[nodiscard]] std::size_t size() const noexcept { return live_.size(); }
    [[nodiscard]] bool contains(std::uint32_t id) const noexcept {
        return std::binary_search(live_.begin(), live_.end(), id);
    }
    // Throws std::out_of_range for a current that is not live, as a map would.
    [[nodiscard]] const QueryLocalCurrent& at(std::uint32_t id) const {
        if (!contains(id) || !all_ || id >= all_->size()) throw std::out_of_range("query-local current is not live");
        return (*all_)[id];
    }

private:
    std::shared_ptr<const std::vector<QueryLocalCurrent>> all_;
    std::vector<std::uint32_t> live_;  // ascending
};

struct QueryLocalRecurrence {
    QueryLocalTrace trace;
    SelectedGraphCounts selected_graph;   // before the projection
    SelectedGraphCounts projected_graph;  // the graph the trace saw
    bool projection_collected = false;
    std::optional<bool> projected;
    // The chosen graph, kept for inspection: only its live currents (by
    // ID), since a dead current reaches no closure and a query of many
    // legs builds far more currents than survive; its closures and live set.
    QueryLiveCurrents currents;
    std::vector<QueryLocalClosure> closures;
    std::set<std::uint32_t> live;
    QueryColorStates interner;
    std::uint64_t constructed_current_count = 0;
    // Of the constructed currents (live or not): those carrying a reflection
    // proof, and the canonical members of folded pairs.
    std::uint64_t reflection_proof_count = 0;
    std::uint64_t folded_reflection_count = 0;
};

struct QueryConstructionOutcome {
    DecodedLcQuery query;
    std::optional<QueryLocalRecurrence> recurrence;  // none: structurally zero (no physical closure)
    bool projected = false;
};

// The source currents and the sweep over them (with the sweep's colour
// states and its constructed-contribution total) of one query. They depend
// only on the selected source states, the closure anchor and the
// single-trace mode, never on the query's colour components, so every
// colour flow of one helicity sweeps to the same currents.
struct SweptQueryCurrents {
    std::vector<QueryLocalCurrent> currents;
    std::shared_ptr<const DynamicLcColorStateInterner> interner;
    std::uint64_t constructed_contribution_count = 0;
    // Step 7's anchor current and complement currents, when it finds them.
    std::optional<std::pair<std::uint32_t, std::vector<std::uint32_t>>> closure_partners;
    // The query-independent part of the closure walk over these currents.
    std::optional<QueryLocalClosureCandidates> closures;
    // Each current's key digest, none where digesting it fails.
    std::vector<std::optional<Sha256Digest>> key_digests;
    // The contribution-row digests the traces over these currents share.
    ContributionRowDigests row_digests;
};

// The sweeps that the queries of one request share, built once per
// (selected source states, closure anchor, single-trace mode) and handed out
// read only. Workers of the construction pool use it together: the first
// one to ask for a sweep builds it and the others wait for that one. It
// keeps the `capacity` sweeps used last (at least one); an evicted sweep is
// rebuilt alike when asked for again. A failed sweep keeps its error, which
// every query asking for it gets.
class SharedQuerySweeps {
public:
    explicit SharedQuerySweeps(std::size_t capacity) : capacity_(std::max<std::size_t>(capacity, 1)) {}

    struct Key {
        const CompactProcessSeed* seed = nullptr;
        const OnTheFlyGrammar* grammar = nullptr;
        std::vector<std::optional<std::uint32_t>> coupling_limits;
        std::vector<SelectedSourceState> sources;
        std::uint32_t closure_anchor = 0;
        bool single_trace = false;
        friend bool operator==(const Key&, const Key&) = default;
    };
    using Swept = Result<std::shared_ptr<const SweptQueryCurrents>>;

    // The sweep of `key`, built by `build` when this table holds none.
    [[nodiscard]] Swept find_or_build(const Key& key, const std::function<Swept()>& build);
    // Sweeps built through this table so far (rebuilt ones included).
    [[nodiscard]] std::uint64_t built_count() const noexcept { return built_.load(std::memory_order_relaxed); }

private:
    struct Entry {
        std::mutex mutex;
        std::optional<Swept> swept;
    };
    std::mutex mutex_;
    std::size_t capacity_;
    std::atomic<std::uint64_t> built_ = 0;
    std::vector<std::pair<Key, std::shared_ptr<Entry>>> entries_;  // most recently used last
};

struct QueryConstructionInputs {
    const recurrence::RecurrenceTemplateCatalog* catalog = nullptr;
    Sha256Digest prepared_direct_catalog_digest{};
    const CompactProcessSeed* seed = nullptr;
    const OnTheFlyResolvedCouplingPolicyV1* policy = nullptr;
    const OnTheFlyGrammar* grammar = nullptr;
    bool fold_reflections = false;
    // When set, queries swept alike share one sweep (the same currents as
    // their own sweeps, built once); it must serve these inputs only.
    SharedQuerySweeps* sweeps = nullptr;
};

// Selector shape and certified closure anchor of a decoded query.
struct StructuralSelectorMatch {
    bool matches = false;
    std::uint32_t closure_anchor = 0;
};
[[nodiscard]] StructuralSelectorMatch match_structural_selector_blocks(std::uint32_t selector_flag,
                                                                       std::uint32_t selector_slot,
                                                                       const CompactProcessSeed& seed,
                                                                       std::span<const LcColorComponent> blocks);
// The query with its closure anchor certified (digest recomputed when it
// changes); Integrity "on-the-fly recurrence: decoded query lost its
// physical selector shape", "... certified query closure anchor is outside
// its selected source domain".
[[nodiscard]] Result<DecodedLcQuery> check_decoded_query_shape(std::uint32_t selector_flag, std::uint32_t selector_slot,
                                                               const CompactProcessSeed& seed, DecodedLcQuery query);

// None when the query has no physical closure.
[[nodiscard]] Result<std::optional<QueryLocalRecurrence>> build_query_local_recurrence(
    const QueryConstructionInputs& inputs, std::span<const std::optional<std::uint32_t>> coupling_limits,
    const DecodedLcQuery& query);

// The outcome of a built query: Integrity "on-the-fly recurrence: compact
// query projection proof was not collected" for a recurrence whose
// projection was never decided.
[[nodiscard]] Result<QueryConstructionOutcome> finish_query_construction(
    DecodedLcQuery query, std::optional<QueryLocalRecurrence> recurrence);

[[nodiscard]] Result<QueryConstructionOutcome> construct_query_local_recurrence(const QueryConstructionInputs& inputs,
                                                                                DecodedLcQuery query);

}  // namespace corvesta::on_the_fly
