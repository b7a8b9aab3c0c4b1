// The direct recurrence plan: the flat, validated form of a recursion that
// the recurrence lane executes.  Everything is a row table or a scalar; rows
// refer to each other by dense u32 indexes, u32::MAX is the absent
// reference, and ranges are (start u64, count u32) pairs into a shared table
// whose ranges partition it in row order.  In row records a current is named
// by its arena component base, elsewhere by its semantic ID (its row index).
//
// A plan is only made by DirectRecurrencePlan::from_parts, which normalises
// the contribution initialisation flags, validates the parts and computes
// the runtime-layout digest, so every plan satisfies every invariant of the
// validation.  The four closure-proof tables are present in a complete plan
// and dropped by compact_for_runtime; everything else, the digests included,
// stays as it was.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "core/foundations/digest.hpp"
#include "core/foundations/error.hpp"
#include "core/foundations/integer_limits.hpp"
#include "core/recurrence/closure_proof/closure_proof.hpp"
#include "core/recurrence/exact/exact_complex_rational.hpp"
#include "core/recurrence/input/direct_executor_role.hpp"

namespace corvesta {

inline constexpr std::uint32_t kDirectAbsent = kAbsentU32;

enum class RecurrenceStrategy : std::uint32_t { TopologyReplay = 0, AllFlowUnion = 1, ContractedColorUnion = 2 };
enum class DirectNodeKind : std::uint16_t { Source = 0, Propagated = 1 };
enum class DestinationOperation : std::uint16_t { Initialize = 0, Add = 1, FinalizeInPlace = 2, ClosureAdd = 3 };

// "topology-replay", "all-flow-union", "contracted-color-union".
[[nodiscard]] std::string_view recurrence_strategy_name(RecurrenceStrategy strategy) noexcept;
[[nodiscard]] constexpr bool is_fixed_source_strategy(RecurrenceStrategy s) noexcept {
    return s != RecurrenceStrategy::AllFlowUnion;
}

// Decoders of the stored codes.  The strategy decoder adds no prefix
// ("unknown recurrence strategy discriminant {}"); the other three carry the
// plan prefix.
[[nodiscard]] Result<RecurrenceStrategy> decode_recurrence_strategy(std::uint32_t code);
[[nodiscard]] Result<DirectNodeKind> decode_node_kind(std::uint16_t code);
[[nodiscard]] Result<DirectExecutorRole> decode_direct_executor_role(std::uint16_t code);
[[nodiscard]] Result<DestinationOperation> decode_destination_operation(std::uint16_t code);

// InvalidArgument "recurrence direct plan: {text}".
[[nodiscard]] CorvestaError direct_plan_error(std::string_view text);

struct DirectCurrent {
    std::uint32_t semantic_id = 0;
    DirectNodeKind node_kind = DirectNodeKind::Source;
    std::uint16_t stage = 0;
    std::uint32_t state_template = 0;
    std::uint32_t component_base = 0;
    std::uint16_t component_count = 1;
    std::uint32_t momentum_form = 0;
    std::uint32_t selector_domain = 0;
    std::uint32_t first_use = 0;
    std::uint32_t last_use = 0;
    std::uint32_t source_row = kDirectAbsent;
    std::uint32_t finalization_row = kDirectAbsent;
    friend bool operator==(const DirectCurrent&, const DirectCurrent&) = default;
};

struct DirectSourceRow {
    std::uint32_t slot = 0;
    std::uint32_t destination = 0;
    std::uint32_t momentum_form = 0;
    std::uint32_t template_id = 0;
    std::int32_t spin_state = 0;
    std::uint32_t exact_factor = 0;
    std::uint32_t selector_domain = 0;
    friend bool operator==(const DirectSourceRow&, const DirectSourceRow&) = default;
};

inline constexpr std::uint32_t kContributionInitializes = 1;
inline constexpr std::uint32_t kContributionCertifiedReuse = 2;

struct DirectContributionRow {
    std::uint32_t parent0 = 0;
    std::uint32_t parent1 = kDirectAbsent;
    std::uint32_t momentum0 = 0;
    std::uint32_t momentum1 = kDirectAbsent;
    std::uint32_t destination = 0;
    std::uint32_t exact_factor = 0;
    std::uint32_t selector_domain = 0;
    std::uint32_t flags = 0;
    friend bool operator==(const DirectContributionRow&, const DirectContributionRow&) = default;
};

struct DirectFinalizationRow {
    std::uint32_t component_base = 0;
    std::uint16_t component_count = 1;
    std::uint32_t momentum_form = 0;
    std::uint32_t exact_factor = 0;
    std::uint32_t selector_domain = 0;
    std::uint32_t flags = 0;
    friend bool operator==(const DirectFinalizationRow&, const DirectFinalizationRow&) = default;
};

struct DirectClosureRow {
    std::uint32_t parent0 = 0;
    std::uint32_t parent1 = kDirectAbsent;
    std::uint32_t momentum0 = 0;
    std::uint32_t momentum1 = kDirectAbsent;
    std::uint32_t destination = 0;
    std::uint32_t exact_factor = 0;
    std::uint32_t component_factor_start = 0;
    std::uint16_t component_count = 1;
    std::uint32_t selector_domain = 0;
    std::uint32_t flags = 0;
    friend bool operator==(const DirectClosureRow&, const DirectClosureRow&) = default;
};

struct DirectRowGroup {
    std::uint16_t stage = 0;
    DirectExecutorRole role = DirectExecutorRole::Source;
    DestinationOperation operation = DestinationOperation::Initialize;
    std::uint32_t executor = 0;
    std::uint64_t row_start = 0;
    std::uint32_t row_count = 0;
    friend bool operator==(const DirectRowGroup&, const DirectRowGroup&) = default;
};

struct MomentumForm {
    std::uint64_t term_start = 0;
    std::uint32_t term_count = 0;
    friend bool operator==(const MomentumForm&, const MomentumForm&) = default;
};

struct MomentumTerm {
    std::uint32_t source = 0;
    std::int32_t coefficient = 1;
    friend bool operator==(const MomentumTerm&, const MomentumTerm&) = default;
};

// Bit b of word k of a domain stands for physical LC sector 64k + b; a domain
// of exactly one all-ones word holds every sector.
struct SelectorDomain {
    std::uint64_t word_start = 0;
    std::uint32_t word_count = 0;
    friend bool operator==(const SelectorDomain&, const SelectorDomain&) = default;
};

struct ReplayTarget {
    std::uint32_t public_flow = 0;
    std::uint32_t representative = 0;
    std::uint64_t permutation_start = 0;
    std::uint32_t permutation_count = 0;
    std::uint64_t helicity_map_start = 0;
    std::uint32_t helicity_map_count = 0;
    std::uint32_t phase_factor = 0;
    std::uint32_t multiplicity = 1;
    std::uint32_t selector_domain = 0;
    friend bool operator==(const ReplayTarget&, const ReplayTarget&) = default;
};

struct AmplitudeDestination {
    std::uint64_t closure_start = 0;
    std::uint32_t closure_count = 0;
    std::uint32_t id = 0;
    std::uint32_t sector = 0;
    std::uint32_t helicity = kDirectAbsent;
    std::uint32_t selector_domain = 0;
    friend bool operator==(const AmplitudeDestination&, const AmplitudeDestination&) = default;
};

struct ResolvedHelicity {
    std::uint64_t source_state_start = 0;
    std::uint64_t source_selection_start = 0;
    std::uint64_t public_value_start = 0;
    std::uint32_t id = 0;
    std::uint32_t source_state_count = 0;
    std::uint32_t source_selection_count = 0;
    std::uint32_t public_value_count = 0;
    std::uint32_t selector_domain = 0;
    friend bool operator==(const ResolvedHelicity&, const ResolvedHelicity&) = default;
};

struct SourceStateAssignment {
    std::uint32_t source_slot = 0;
    std::uint32_t index = 0;
    friend bool operator==(const SourceStateAssignment&, const SourceStateAssignment&) = default;
};

struct SourceDispatchVariant {
    std::uint64_t embedding_start = 0;
    std::uint64_t projection_start = 0;
    std::uint32_t source_row = 0;
    std::uint32_t domain = 0;
    std::uint32_t runtime_variant = 0;
    std::uint32_t source_state_index = 0;
    std::uint32_t source_template = 0;
    std::uint32_t source_state = 0;
    std::uint32_t crossed_state = 0;
    std::int32_t crossed_spin_state = 0;
    std::uint32_t direct_executor = 0;
    std::uint32_t crossing_factor = 0;
    std::uint32_t embedding_count = 0;
    std::uint32_t projection_count = 0;
    friend bool operator==(const SourceDispatchVariant&, const SourceDispatchVariant&) = default;
};

struct SourceEmbedding {
    std::uint32_t full_component = 0;
    std::uint32_t source_component = kDirectAbsent;
    std::uint32_t factor = 0;
    friend bool operator==(const SourceEmbedding&, const SourceEmbedding&) = default;
};

struct SourceProjection {
    std::uint32_t source_component = 0;
    std::uint32_t full_component = 0;
    friend bool operator==(const SourceProjection&, const SourceProjection&) = default;
};

struct ResolvedSourceSelection {
    std::uint32_t slot = 0;
    std::uint32_t variant = 0;
    friend bool operator==(const ResolvedSourceSelection&, const ResolvedSourceSelection&) = default;
};

struct DirectRecurrencePlanParts {
    RecurrenceStrategy strategy = RecurrenceStrategy::TopologyReplay;
    std::uint32_t point_tile_size = 0;
    std::uint32_t workspace_mib = 0;
    std::uint32_t current_arena_components = 0;
    std::uint32_t physical_lc_sectors = 0;
    std::uint64_t retained_helicities = 0;
    std::uint32_t amplitude_destination_count = 0;
    std::uint32_t parameter_values = 0;
    std::uint32_t external_sources = 0;
    std::uint32_t state_templates = 0;
    std::uint32_t source_templates = 0;
    std::uint32_t source_templates_or_dispatch_domains = 0;
    std::uint32_t runtime_helicity_contracts = 0;
    std::uint32_t runtime_helicity_variants = 0;
    std::uint32_t direct_executors = 0;

    Sha256Digest semantic_digest{};
    Sha256Digest prepared_pack_digest{};
    Sha256Digest direct_template_catalog_digest{};
    Sha256Digest closure_proof_semantic_completeness_digest{};
    std::uint64_t closure_candidate_domain_count = 0;
    Sha256Digest closure_candidate_domain_digest{};

    std::vector<DirectCurrent> currents;
    std::vector<DirectSourceRow> sources;
    std::vector<DirectContributionRow> contributions;
    std::vector<DirectFinalizationRow> finalizations;
    std::vector<DirectClosureRow> closures;
    std::vector<DirectRowGroup> row_groups;
    std::vector<MomentumForm> momentum_forms;
    std::vector<MomentumTerm> momentum_terms;
    std::vector<SelectorDomain> selector_domains;
    std::vector<std::uint64_t> selector_words;
    std::vector<ReplayTarget> replay_targets;
    std::vector<std::uint32_t> source_permutations;
    std::vector<std::int32_t> replay_momentum_signs;
    std::vector<std::uint32_t> replay_helicity_map;
    std::vector<AmplitudeDestination> amplitude_destinations;
    std::vector<ResolvedHelicity> resolved_helicities;
    std::vector<SourceStateAssignment> source_state_assignments;
    std::vector<SourceDispatchVariant> source_dispatch_variants;
    std::vector<SourceEmbedding> source_embeddings;
    std::vector<SourceProjection> source_projections;
    std::vector<ResolvedSourceSelection> resolved_source_selections;
    std::vector<std::int32_t> public_helicities;
    std::vector<ExactComplexRational> exact_factors;
    std::vector<ClosureProofContribution> closure_proof_contributions;
    std::vector<ClosureProofGroup> closure_proof_groups;
    std::vector<ReflectionCertificate> reflection_certificates;
    std::vector<ThreeLineTraversalCertificate> three_line_certificates;

    [[nodiscard]] ClosureProofRowsView closure_proof_rows() const noexcept {
        return {closure_proof_contributions, closure_proof_groups, reflection_certificates, three_line_certificates};
    }
    friend bool operator==(const DirectRecurrencePlanParts&, const DirectRecurrencePlanParts&) = default;
};

struct DirectSelectorCensus {
    std::uint32_t sector_id = 0;
    std::uint64_t current_count = 0;
    std::uint64_t semantic_component_count = 0;
    std::uint64_t source_row_count = 0;
    std::uint64_t contribution_count = 0;
    std::uint64_t finalization_count = 0;
    std::uint64_t closure_count = 0;
    std::uint64_t amplitude_destination_count = 0;
    friend bool operator==(const DirectSelectorCensus&, const DirectSelectorCensus&) = default;
};

// The first failed check of the parts, or success.
[[nodiscard]] Status validate_direct_plan(const DirectRecurrencePlanParts& parts);

// The 32-byte SHA-256 identity of everything the runtime lays out or
// executes (tag "pyvorantel-recurrence-runtime-layout-v2").
[[nodiscard]] Result<Sha256Digest> compute_runtime_layout_digest(const DirectRecurrencePlanParts& parts);

// Whether `sector` belongs to selector domain `domain` of the given tables.
[[nodiscard]] Result<bool> selector_domain_contains(const DirectRecurrencePlanParts& parts, std::uint32_t domain,
                                                    std::uint32_t sector);

class DirectRecurrencePlan {
public:
    [[nodiscard]] static Result<DirectRecurrencePlan> from_parts(DirectRecurrencePlanParts parts);

    // Complete plans only; the digest is recomputed by from_parts.
    [[nodiscard]] DirectRecurrencePlanParts into_parts() &&;
    // Drops the four closure-proof tables for evaluation.
    [[nodiscard]] DirectRecurrencePlan compact_for_runtime() &&;

    [[nodiscard]] const DirectRecurrencePlanParts& parts() const noexcept { return parts_; }
    [[nodiscard]] const Sha256Digest& runtime_layout_digest() const noexcept { return runtime_layout_digest_; }
    [[nodiscard]] bool has_closure_proof_rows() const noexcept { return closure_proof_rows_present_; }

    [[nodiscard]] Result<bool> selector_domain_contains(std::uint32_t domain, std::uint32_t sector) const {
        return corvesta::selector_domain_contains(parts_, domain, sector);
    }
    [[nodiscard]] Result<DirectSelectorCensus> selector_census(std::uint32_t sector) const;

    friend bool operator==(const DirectRecurrencePlan&, const DirectRecurrencePlan&) = default;

private:
    DirectRecurrencePlan(DirectRecurrencePlanParts parts, const Sha256Digest& digest)
        : parts_(std::move(parts)), runtime_layout_digest_(digest) {}

    DirectRecurrencePlanParts parts_;
    Sha256Digest runtime_layout_digest_{};
    bool closure_proof_rows_present_ = true;
};

// Parents of a contribution (parent 0, parent 1, momentum 0, momentum 1) in
// executor order for the two-entry permutation of its direct template.
struct ContributionParents {
    std::uint32_t parent0;
    std::uint32_t parent1;
    std::uint32_t momentum0;
    std::uint32_t momentum1;
    friend bool operator==(const ContributionParents&, const ContributionParents&) = default;
};
[[nodiscard]] Result<ContributionParents> permute_contribution_parents(
    const ContributionParents& parents, std::pair<std::uint8_t, std::uint8_t> permutation);

}  // namespace corvesta
