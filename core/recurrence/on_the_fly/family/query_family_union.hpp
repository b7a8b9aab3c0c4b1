// The union of a query family: the retained traces of the request's queries
// folded into one set of currents, each distinct current once with one
// semantic definition and a dense union ID, and every query's closures kept
// as rows that read union currents and write the query's own amplitude
// destination.  The accumulator checks each trace against its projection
// proof while it folds it in and fills the family census and its digest;
// the union builder then turns the definitions into the family's row groups
// with interned momentum forms and exact factors.
//
// Union IDs follow first appearance over the queries in order, and every
// map and set here is ordered, so the same request gives the same family,
// rows and digest whatever the number of construction workers.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <unordered_map>
#include <vector>

#include "core/foundations/digest.hpp"
#include "core/foundations/error.hpp"
#include "core/recurrence/color/color.hpp"
#include "core/recurrence/construct/recurrence_construction.hpp"
#include "core/recurrence/direct_lowering/direct_template_catalog.hpp"
#include "core/recurrence/exact/exact_complex_rational.hpp"
#include "core/recurrence/on_the_fly/family/query_family_census.hpp"
#include "core/recurrence/on_the_fly/family/query_family_interning.hpp"
#include "core/recurrence/on_the_fly/family/query_family_rows.hpp"
#include "core/recurrence/on_the_fly/sweep.hpp"
#include "core/recurrence/on_the_fly/trace.hpp"

namespace corvesta::on_the_fly {

// The executor key a trace row names, in the family's form.
[[nodiscard]] QueryFamilyExecutorKey family_executor_key(const OperationKey& key);

struct UnionCurrentKey {
    Sha256Digest source_frame{};
    RecurrenceKey key;
    friend auto operator<=>(const UnionCurrentKey&, const UnionCurrentKey&) = default;
};

struct SourceDefinition {
    ExactComplexRational factor;
    MomentumFormTerms form;
    std::uint32_t source_slot = 0, source_template = 0, helicity = 0, word = 0;
    QueryFamilyExecutorKey key;
    friend bool operator==(const SourceDefinition&, const SourceDefinition&) = default;
};

struct FinalizationDefinition {
    ExactComplexRational factor;
    MomentumFormTerms form;
    std::uint64_t word = 0;
    QueryFamilyExecutorKey key;
    std::uint16_t component_count = 0;
    friend bool operator==(const FinalizationDefinition&, const FinalizationDefinition&) = default;
};

// A contribution over union current IDs; its parents' momentum forms go
// with it because the rows read them.
struct ExactContribution {
    QueryFamilyExecutorKey key;
    RecurrenceContributionKey contribution;
    ExactComplexRational factor;
    std::uint32_t word = 0;
    std::array<MomentumFormTerms, 2> parent_forms;  // contributions are binary
    friend bool operator==(const ExactContribution&, const ExactContribution&) = default;
    friend std::strong_ordering operator<=>(const ExactContribution& a, const ExactContribution& b) noexcept;
};

struct CurrentDefinition {
    std::uint32_t component_count = 0;
    std::optional<FinalizationDefinition> finalization;
    std::optional<SourceDefinition> source;
    std::set<ExactContribution> contributions;
    friend bool operator==(const CurrentDefinition&, const CurrentDefinition&) = default;
};

struct UnionCurrentEntry {
    std::uint32_t id = 0;
    std::optional<CurrentDefinition> definition;
};
using UnionCurrentTable = std::map<UnionCurrentKey, UnionCurrentEntry>;

// A trace's current as a union key would hold it (its key with the family's
// colour state), looked up without building the key: most currents of a
// query are already in the union.
struct UnionCurrentProbe {
    const Sha256Digest& source_frame;
    const RecurrenceKey& key;
    std::uint32_t color_state = 0;
};

// Frames differ in their first bytes as much as anywhere; the key's own hash
// does the rest.
struct UnionCurrentKeyHash {
    using is_transparent = void;
    static std::size_t hash(const Sha256Digest& source_frame, const RecurrenceKey& key,
                            std::uint32_t color_state) noexcept {
        std::uint64_t frame = 0;
        for (std::size_t b = 0; b < sizeof frame; ++b) frame |= std::uint64_t{source_frame[b]} << (8 * b);
        return QueryLocalKeyHash::mix(QueryLocalKeyHash::with_component(key, color_state), frame);
    }
    std::size_t operator()(const UnionCurrentKey& k) const noexcept {
        return hash(k.source_frame, k.key, k.key.color_state);
    }
    std::size_t operator()(const UnionCurrentProbe& p) const noexcept {
        return hash(p.source_frame, p.key, p.color_state);
    }
};

struct UnionCurrentKeyEqual {
    using is_transparent = void;
    bool operator()(const UnionCurrentKey& a, const UnionCurrentKey& b) const { return a == b; }
    bool operator()(const UnionCurrentProbe& p, const UnionCurrentKey& k) const {
        return k.source_frame == p.source_frame && k.key.color_state == p.color_state &&
               equal_except_component(k.key, p.key);
    }
    bool operator()(const UnionCurrentKey& k, const UnionCurrentProbe& p) const { return (*this)(p, k); }
};

struct FamilyClosureRow {
    ExactComplexRational factor;
    Sha256Digest source_frame{};
    Sha256Digest selected_query{};
    MomentumFormTerms left_form, right_form;
    std::vector<ExactComplexRational> component_factors;
    std::uint32_t left = 0, right = 0;
    std::uint32_t stage = 0;
    std::uint64_t word = 0;
    std::uint32_t destination = 0;
    QueryFamilyExecutorKey key;
    std::uint16_t component_count = 0;
};

// The executable union: what a family workspace is allocated from and runs.
struct QueryFamily {
    std::vector<MomentumFormTerms> momentum_forms;
    std::vector<ExactComplexRational> exact_factors;
    std::vector<QueryFamilyRowGroup> row_groups;  // schedule order
    QueryFamilyCensus census;
    Sha256Digest census_digest{};
    std::uint32_t selected_source_count = 0;
    std::uint32_t parameter_count = 0;
    std::uint32_t component_count = 0;
    std::uint32_t amplitude_destination_count = 0;
    std::uint16_t momentum_components = 0;
};

// The union table's definitions as rows, grouped and schedule-checked.
// Integrity "on-the-fly recurrence: query-family union current has no
// semantic definition", "... union current ID is out of bounds", "...
// union current ID repeats a definition", "... union current IDs are not
// dense zero-based", "... current has empty source support", "...
// materialized current shape differs from its census", "... source current
// is not in support stage zero", "... source executor has a parent
// permutation", "... direct contribution is not binary", "... contribution
// parent is absent", "... contribution parent is not in an earlier support
// stage", "... contribution has an invalid prepared parent permutation",
// "... finalization executor has a parent permutation", "... closure parent
// 0 is absent" / "1 is absent", "... closure component shape disagrees with
// its parents", "... closure executor has a parent permutation", "...
// closure stage changed after current remapping", "... executable groups
// differ from the structural census"; InvalidArgument "... current
// component count exceeds u32", "... current stage exceeds u32"; the
// interning, grouping and schedule errors.
[[nodiscard]] Result<QueryFamily> build_query_family_union(const recurrence::PreparedDirectTemplateCatalog& catalog,
                                                           const QueryFamilyCensus& census,
                                                           std::uint32_t selected_source_count,
                                                           std::uint16_t momentum_components,
                                                           std::uint32_t parameter_count, UnionCurrentTable table,
                                                           std::vector<FamilyClosureRow> closures);

// One family build: traces are folded in query order, then the family is
// finished once.  A failed step leaves the accumulator unusable.
class QueryFamilyAccumulator {
public:
    explicit QueryFamilyAccumulator(const Sha256Digest& prepared_catalog_digest);

    // The query's destination (its position in the family).  Every failure
    // is "on-the-fly recurrence: ..." as the family's construction checks say.
    [[nodiscard]] Result<std::uint32_t> accumulate_query_trace(const recurrence::PreparedDirectTemplateCatalog& catalog,
                                                               const QueryLocalTrace& trace,
                                                               const QueryProjectionProof& proof);

    // Census digest, coverage of one destination per query, the union walk,
    // census consistency and the union builder.  Only after at least one
    // trace (InvalidArgument "... query-family census requires at least one
    // query" otherwise).
    [[nodiscard]] Result<QueryFamily> finish_query_family(const recurrence::PreparedDirectTemplateCatalog& catalog);

    [[nodiscard]] const QueryFamilyCensus& census() const noexcept { return census_; }

private:
    QueryFamilyCensus census_;
    QueryFamilyCensusHasher hasher_;
    std::optional<std::array<std::uint32_t, 3>> frame_shape_;  // sources, parameters, momentum components
    std::set<Sha256Digest> source_frames_;
    std::set<Sha256Digest> selected_queries_;
    DynamicLcColorStateInterner interner_;
    // Looked up once per current occurrence, so hashed; ordered only once,
    // when the family is finished.
    std::unordered_map<UnionCurrentKey, UnionCurrentEntry, UnionCurrentKeyHash, UnionCurrentKeyEqual> table_;
    std::vector<FamilyClosureRow> closures_;
    std::array<std::set<std::tuple<Sha256Digest, std::uint32_t, std::uint32_t>>, 4> executor_groups_;
};

}  // namespace corvesta::on_the_fly
