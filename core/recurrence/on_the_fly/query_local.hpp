// The records of one query-local recursion of the on-the-fly lane and the
// small services every step of its construction shares: the Wick pairing
// lineages that decide which closures are physical, the liveness walk from
// the selected closures, the graph counts and the checked narrowing to u32.
//
// A query-local current is the recursion builder's current (its key, its
// contributions with summed exact factors, its reflection proof) with what
// the query adds: its support-size stage, its pairing lineages and, on the
// canonical member of a folded pair, the folded reflection certificate.
// Everything here lives inside one construction and is never shared between
// the workers of the construction pool.
#pragma once

#include <compare>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/foundations/error.hpp"
#include "core/recurrence/construct/closure_search.hpp"
#include "core/recurrence/construct/recurrence_construction.hpp"
#include "core/recurrence/construct/transition_binding.hpp"
#include "core/recurrence/exact/exact_complex_rational.hpp"
#include "core/recurrence/on_the_fly/seed_codec.hpp"

namespace corvesta::on_the_fly {

using recurrence::CurrentReflectionProof;
using recurrence::FoldedReflectionCertificate;
using recurrence::RecurrenceContributionKey;
using recurrence::RecurrenceKey;

// ---------------------------------------------------------------------------
// Growth of the working lists

// Room for one more element (capacity doubling, at least 4); InvalidArgument
// "on-the-fly recurrence: {what} allocation failed: {reason}" when the
// allocator refuses. Construction is exponential in the number of legs and
// nothing but u32 ids bounds it: every list that grows with the recursion
// grows through here, so exhaustion is an error value, never an abort.
template <class T>
[[nodiscard]] Status reserve_one_more(std::vector<T>& list, std::string_view what);
// InvalidArgument "on-the-fly recurrence: {what} allocation failed: {reason}".
[[nodiscard]] CorvestaError query_local_allocation_error(std::string_view what, std::string_view reason);

// InvalidArgument "on-the-fly recurrence: {name} exceeds u32" above u32::MAX.
[[nodiscard]] Result<std::uint32_t> on_the_fly_checked_u32(std::uint64_t value, std::string_view name);

// ---------------------------------------------------------------------------
// Pairing lineages

struct PairingLineage {
    std::vector<std::pair<std::uint32_t, std::uint32_t>> completed_pairs;  // (fundamental, antifundamental)
    std::optional<std::uint32_t> open_endpoint;

    friend auto operator<=>(const PairingLineage&, const PairingLineage&) = default;
};

struct PairingEndpointClass {
    SourceColorRole role = SourceColorRole::Colorless;
    Sha256Digest class_digest{};
};

[[nodiscard]] Result<PairingEndpointClass> resolve_pairing_lineage_endpoint(const CompactProcessSeed& seed,
                                                                            std::uint32_t slot);
[[nodiscard]] Result<std::optional<std::pair<std::uint32_t, std::uint32_t>>> pair_pairing_lineage_endpoints(
    const CompactProcessSeed& seed, std::uint32_t a, std::uint32_t b);
[[nodiscard]] Result<bool> is_complete_pairing_lineage(const CompactProcessSeed& seed, const PairingLineage& lineage);
// Sorted, without duplicates; empty when the parents cannot be joined.
[[nodiscard]] Result<std::vector<PairingLineage>> pairing_lineage_product(const CompactProcessSeed& seed,
                                                                          std::span<const PairingLineage> left,
                                                                          std::span<const PairingLineage> right,
                                                                          bool keep_open);
[[nodiscard]] Result<std::vector<PairingLineage>> clone_pairing_lineage_set(std::span<const PairingLineage> lineages);
// Appends, sorts and removes duplicates.
[[nodiscard]] Status merge_pairing_lineage_set(std::vector<PairingLineage>& target,
                                               std::span<const PairingLineage> lineages);

// ---------------------------------------------------------------------------
// Records

struct QueryLocalCurrent {
    RecurrenceKey key;
    std::uint32_t stage = 0;  // support size minus one
    std::optional<ExactComplexRational> crossing_phase;  // source currents only
    std::vector<PairingLineage> pairing_lineages;
    std::optional<CurrentReflectionProof> reflection_proof;
    std::optional<FoldedReflectionCertificate> folded_reflection;  // canonical member of a folded pair
    // A contribution whose factor summed to zero has cancelled and counts nowhere.
    std::map<RecurrenceContributionKey, ExactComplexRational> contributions;
};

struct QueryLocalClosureIdentity {
    std::uint32_t closure_template_id = 0;
    std::optional<std::uint32_t> flow_tag;
    std::uint32_t left_input = 0, right_input = 0;
    std::uint32_t closure_slot = 0;
    std::uint32_t color_contraction_id = 0;

    friend auto operator<=>(const QueryLocalClosureIdentity&, const QueryLocalClosureIdentity&) = default;
};

struct QueryLocalClosure {
    QueryLocalClosureIdentity identity;
    std::vector<ExactComplexRational> component_coefficients;
    ExactComplexRational factor = ExactComplexRational::zero();
    std::vector<PairingLineage> lineages;  // after selection: exactly the Wick-lineage owner
};

struct SelectedGraphCounts {
    std::uint32_t current_count = 0;
    std::uint32_t contribution_count = 0;
    std::uint32_t closure_count = 0;

    friend bool operator==(const SelectedGraphCounts&, const SelectedGraphCounts&) = default;
};

// ---------------------------------------------------------------------------
// Liveness and counts

// The currents the closures reach through contributions of nonzero factor.
[[nodiscard]] Result<std::set<std::uint32_t>> collect_live_query_local_currents(
    std::span<const QueryLocalCurrent> currents, std::span<const QueryLocalClosure> closures);
[[nodiscard]] Result<SelectedGraphCounts> selected_graph_counts(std::span<const QueryLocalCurrent> currents,
                                                                std::size_t closure_count,
                                                                const std::set<std::uint32_t>& live);

// The sorted union of two disjoint sorted supports; InvalidArgument
// "on-the-fly recurrence: query-local parents have overlapping source support".
[[nodiscard]] Result<std::vector<std::uint32_t>> union_query_local_parent_support(std::span<const std::uint32_t> a,
                                                                                  std::span<const std::uint32_t> b);

// A transition's and a closure binding's output factor as the shared checks
// give it, in the lane's words: InvalidArgument "on-the-fly recurrence:
// transition binding coupling does not match its quantum-flow coupling
// witness" (closure ... for a closure), "unsupported output-factor source
// {}", "on-the-fly transition selects a zero binding-coupling component"
// ("on-the-fly closure quantum flow ..." for a closure).
[[nodiscard]] Result<ExactComplexRational> resolve_transition_output_factor(
    const recurrence::TransitionBinding& binding);
[[nodiscard]] Result<ExactComplexRational> resolve_closure_output_factor(
    const recurrence::construct_detail::ClosureBinding& binding);

[[nodiscard]] inline bool is_nonzero_factor(const ExactComplexRational& f) noexcept {
    return f.real.numerator != 0 || f.imag.numerator != 0;
}

}  // namespace corvesta::on_the_fly

#include "core/recurrence/on_the_fly/query_local_growth.hpp"
