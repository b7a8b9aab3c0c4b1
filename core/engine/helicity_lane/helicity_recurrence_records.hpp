// The helicity recurrence that a compiled plan and its evaluator set may
// carry (member `helicity_recurrence`), with its class proofs, its summary
// counts and the optional materialisation of the helicity sum.
//
// The generator groups currents and amplitude roots into classes whose
// members replay one representative up to a complex factor; the loader
// recomputes every count and checks every proof form, so the readers here
// check shapes, keys and integer ranges only. Every record reads in the
// object form and in the positional (array) form, with the messages of the
// core JSON engine (core/json/record.hpp). Factors are two binary64 values,
// real part first, written as a JSON array of exactly two numbers.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/engine/generic_plan/source_ir.hpp"
#include "core/json/record.hpp"

namespace corvesta::helicity_lane {

namespace json = corvesta::json;

using ComplexFactor = std::array<double, 2>;  // (real, imaginary)

// Both kinds of replay class hold their proof by value, so two classes compare equal only if their
// proofs do too. The defaulted comparison covers every field, and the transition contract ids must
// agree in order as well as in content.
struct HelicityRecurrenceProofManifest {
    std::string status;     // "proven" is the only state the loader accepts
    std::string algorithm;
    std::string digest;     // 64 lowercase hexadecimal characters
    std::vector<std::string> transition_contract_ids;
    friend bool operator==(const HelicityRecurrenceProofManifest&, const HelicityRecurrenceProofManifest&) = default;
};

// These totals describe the proof side; the sizes after materialisation are held apart, in
// HelicityRecurrenceMaterializationManifest. All are unsigned, so a difference such as 3 - 5 wraps
// to a huge number instead of going negative; compare before subtracting.
struct HelicityRecurrenceProofCountsManifest {
    std::uint64_t recurrence_class_count = 0;
    std::uint64_t optimized_recurrence_class_count = 0;
    std::uint64_t optimized_current_count = 0;
    std::uint64_t residual_current_count = 0;
    std::uint64_t amplitude_class_count = 0;
    std::uint64_t optimized_amplitude_class_count = 0;
    std::uint64_t residual_amplitude_count = 0;
    std::uint64_t source_state_mapping_count = 0;
    std::uint64_t physical_helicity_count = 0;
    std::uint64_t structural_zero_helicity_count = 0;
    friend bool operator==(const HelicityRecurrenceProofCountsManifest&,
                           const HelicityRecurrenceProofCountsManifest&) = default;
};

// Fixes the helicity of one external leg. The schedule builder turns the label into a leg position
// by subtracting one, so label 1 is position 0. A helicity of 0 is a real value; a leg without a
// state is expressed by having no entry.
struct HelicitySelectorSourceStateManifest {
    std::uint64_t external_label = 0;  // counted from 1
    std::int32_t helicity = 0;
    friend bool operator==(const HelicitySelectorSourceStateManifest&,
                           const HelicitySelectorSourceStateManifest&) = default;
};

// A choice of helicities on some or all legs. The schedule builder uses selector domain ids as
// positions in `selector_domains` and does not search by `id`, so reordering that list changes
// what the ids in the other records refer to.
struct HelicitySelectorDomainManifest {
    std::uint64_t id = 0;
    // A domain that has a schedule must set this and must give every leg a helicity. The domain of
    // a source route may cover fewer legs, since it is only tested for being contained in the
    // scheduled one.
    bool complete = false;
    // The order is free for schedule building, because entries are placed by label, but a
    // scheduled domain may name each label only once.
    std::vector<HelicitySelectorSourceStateManifest> source_states;
    friend bool operator==(const HelicitySelectorDomainManifest&, const HelicitySelectorDomainManifest&) = default;
};

// Ties one state of a source current to its recurrence class and to the current that represents
// it. The class is named by its string id, while the domain and the currents are named by number.
struct HelicitySourceStateMappingManifest {
    std::uint64_t current_id = 0;
    std::uint64_t external_label = 0;
    std::int32_t helicity = 0;
    std::int32_t chirality = 0;
    generic_plan::GenericSourceSpinStateManifest spin_state;
    std::uint64_t declared_state_index = 0;
    std::uint64_t selector_domain_id = 0;
    std::string recurrence_class_id;
    std::uint64_t representative_current_id = 0;
    std::string source_contract_digest;
    // The braces set both parts to zero; without them a default-made record would hold
    // indeterminate doubles. Equality compares the parts as doubles, so 0.0 equals -0.0, and a
    // record with a NaN part is not even equal to itself.
    ComplexFactor factor{};
    friend bool operator==(const HelicitySourceStateMappingManifest&,
                           const HelicitySourceStateMappingManifest&) = default;
};

// One current that is replayed from its class representative instead of being computed on its own.
// With factor (-1, 0), for example, a component 2+3i of one corresponds to -2-3i of the other.
struct HelicityCurrentReplayMemberManifest {
    std::uint64_t current_id = 0;
    std::uint64_t selector_domain_id = 0;
    ComplexFactor factor{};
    friend bool operator==(const HelicityCurrentReplayMemberManifest&,
                           const HelicityCurrentReplayMemberManifest&) = default;
};

// Groups currents that differ by a factor only. The representative is named by current id, not by
// a position in `members`, so the order of the members does not decide which current is evaluated.
struct HelicityRecurrenceClassManifest {
    std::string class_id;
    std::uint64_t representative_current_id = 0;
    std::vector<std::uint64_t> external_labels;
    bool source_class = false;
    std::vector<HelicityCurrentReplayMemberManifest> members;
    HelicityRecurrenceProofManifest proof;
    friend bool operator==(const HelicityRecurrenceClassManifest&, const HelicityRecurrenceClassManifest&) = default;
};

// The amplitude counterpart of a current replay member. A root can serve several selector domains
// with one factor, hence the list of domains where a current member has a single one.
struct HelicityAmplitudeReplayMemberManifest {
    std::uint64_t root_id = 0;
    std::vector<std::uint64_t> selector_domain_ids;
    ComplexFactor factor{};
    friend bool operator==(const HelicityAmplitudeReplayMemberManifest&,
                           const HelicityAmplitudeReplayMemberManifest&) = default;
};

// Has the same shape as a recurrence class, but its representative and members are amplitude
// roots, so its ids must not be mixed with current ids.
struct HelicityAmplitudeReplayClassManifest {
    std::string class_id;
    std::uint64_t representative_root_id = 0;
    std::vector<HelicityAmplitudeReplayMemberManifest> members;
    HelicityRecurrenceProofManifest proof;
    friend bool operator==(const HelicityAmplitudeReplayClassManifest&,
                           const HelicityAmplitudeReplayClassManifest&) = default;
};

// How proof currents become the currents that the runtime evaluates.
enum class HelicityMaterializationStrategy : std::uint8_t { Quotient = 0, RetainedProofGraph = 1 };

// Tells which declared state a materialised source takes in a domain. The schedule builder selects
// a route by current, label, helicity and domain, then recomputes the state by crossing
// `declared_state_index` with `factor`; that index therefore counts the source's declared states
// before crossing.
struct HelicityMaterializedSourceRouteManifest {
    std::uint64_t materialized_current_id = 0;
    std::uint64_t external_label = 0;
    std::int32_t helicity = 0;
    std::int32_t chirality = 0;
    generic_plan::GenericSourceSpinStateManifest spin_state;
    std::uint64_t declared_state_index = 0;
    std::uint64_t selector_domain_id = 0;
    ComplexFactor factor{};
    friend bool operator==(const HelicityMaterializedSourceRouteManifest&,
                           const HelicityMaterializedSourceRouteManifest&) = default;
};

// Gives the factor of one materialised root in the listed domains. Within a domain a root may have
// one route only.
struct HelicityMaterializedAmplitudeRouteManifest {
    std::uint64_t materialized_root_id = 0;
    // Order matters and the list may not be empty: the first domain is the one executed, the
    // others replay it. With {4, 7}, the physical helicity of domain 7 receives the schedule built
    // for domain 4.
    std::vector<std::uint64_t> selector_domain_ids;
    ComplexFactor factor{};
    bool residual = false;
    friend bool operator==(const HelicityMaterializedAmplitudeRouteManifest&,
                           const HelicityMaterializedAmplitudeRouteManifest&) = default;
};

// Lists what runs in one selector domain. A domain that only replays another needs its entry too,
// since the builder finds the physical helicity of a domain through its schedule and rejects a
// helicity left uncovered.
struct HelicityMaterializedSelectorScheduleManifest {
    std::uint64_t selector_domain_id = 0;
    std::vector<std::uint64_t> active_current_ids;
    std::vector<std::uint64_t> active_root_ids;
    bool structural_zero = false;
    friend bool operator==(const HelicityMaterializedSelectorScheduleManifest&,
                           const HelicityMaterializedSelectorScheduleManifest&) = default;
};

// The graph that is run, as opposed to the one that was proven. Its routes and schedules use
// materialised current and root ids, which need not equal the proof ids, while selector domain ids
// are shared with the enclosing recurrence.
struct HelicityRecurrenceMaterializationManifest {
    std::string kind;
    std::uint32_t contract_version = 0;
    HelicityMaterializationStrategy strategy = HelicityMaterializationStrategy::Quotient;
    std::uint64_t proof_current_count = 0;
    std::uint64_t proof_root_count = 0;
    std::uint64_t materialized_current_count = 0;
    std::uint64_t materialized_root_count = 0;
    std::vector<std::uint64_t> proof_to_materialized_current;
    std::vector<HelicityMaterializedSourceRouteManifest> source_routes;
    std::vector<HelicityMaterializedAmplitudeRouteManifest> amplitude_routes;
    std::vector<HelicityMaterializedSelectorScheduleManifest> selector_schedules;
    friend bool operator==(const HelicityRecurrenceMaterializationManifest&,
                           const HelicityRecurrenceMaterializationManifest&) = default;
};

// Owns all parts by value, so a copy is deep and independent. The routes inside `materialization`
// index `selector_domains` of this same object, so the two must be kept and changed together.
struct HelicityRecurrenceManifest {
    std::string kind;
    std::uint32_t contract_version = 0;
    std::string proof_algorithm;
    std::uint64_t current_count = 0;
    std::uint64_t amplitude_root_count = 0;
    HelicityRecurrenceProofCountsManifest proof_counts;
    std::vector<HelicitySelectorDomainManifest> selector_domains;
    std::vector<HelicitySourceStateMappingManifest> source_state_mappings;
    std::vector<HelicityRecurrenceClassManifest> recurrence_classes;
    std::vector<HelicityAmplitudeReplayClassManifest> amplitude_classes;
    std::vector<std::uint64_t> residual_current_ids;
    std::vector<std::uint64_t> residual_root_ids;
    std::vector<std::uint64_t> structural_zero_selector_domain_ids;
    std::vector<std::string> diagnostics;
    // Test this before asking for schedules: the builder answers an empty value with an internal
    // error, not with an empty list.
    std::optional<HelicityRecurrenceMaterializationManifest> materialization;
    friend bool operator==(const HelicityRecurrenceManifest&, const HelicityRecurrenceManifest&) = default;
};

// The member `materialization`: null gives none.
[[nodiscard]] json::ReadResult<std::optional<HelicityRecurrenceMaterializationManifest>>
read_helicity_recurrence_materialization(json::Deserializer& d);

// The Tag argument alone selects the overload, as a return type cannot do so in C++. The
// descriptions are returned by reference, so they must outlive every reader that uses them.
const json::Record<HelicityRecurrenceProofManifest>& json_record(json::Tag<HelicityRecurrenceProofManifest>);
const json::Record<HelicityRecurrenceProofCountsManifest>& json_record(
    json::Tag<HelicityRecurrenceProofCountsManifest>);
const json::Record<HelicitySelectorSourceStateManifest>& json_record(json::Tag<HelicitySelectorSourceStateManifest>);
const json::Record<HelicitySelectorDomainManifest>& json_record(json::Tag<HelicitySelectorDomainManifest>);
const json::Record<HelicitySourceStateMappingManifest>& json_record(json::Tag<HelicitySourceStateMappingManifest>);
const json::Record<HelicityCurrentReplayMemberManifest>& json_record(json::Tag<HelicityCurrentReplayMemberManifest>);
const json::Record<HelicityRecurrenceClassManifest>& json_record(json::Tag<HelicityRecurrenceClassManifest>);
const json::Record<HelicityAmplitudeReplayMemberManifest>& json_record(
    json::Tag<HelicityAmplitudeReplayMemberManifest>);
const json::Record<HelicityAmplitudeReplayClassManifest>& json_record(json::Tag<HelicityAmplitudeReplayClassManifest>);
const json::Record<HelicityMaterializedSourceRouteManifest>& json_record(
    json::Tag<HelicityMaterializedSourceRouteManifest>);
const json::Record<HelicityMaterializedAmplitudeRouteManifest>& json_record(
    json::Tag<HelicityMaterializedAmplitudeRouteManifest>);
const json::Record<HelicityMaterializedSelectorScheduleManifest>& json_record(
    json::Tag<HelicityMaterializedSelectorScheduleManifest>);
const json::Record<HelicityRecurrenceMaterializationManifest>& json_record(
    json::Tag<HelicityRecurrenceMaterializationManifest>);
const json::Record<HelicityRecurrenceManifest>& json_record(json::Tag<HelicityRecurrenceManifest>);
const json::EnumNames<HelicityMaterializationStrategy>& json_enum(json::Tag<HelicityMaterializationStrategy>);

}  // namespace corvesta::helicity_lane
