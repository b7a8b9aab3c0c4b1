/*
 * Maps the helicity recurrence data onto its record types through one static member table per
 * type, plus a name table for an enumeration. The recurrence is the outermost record, and
 * json_record overloads selected by tag type describe the domains, mappings, classes and proofs
 * below it. Its materialization, a group of routes and schedules, may be left out and can also be
 * read alone by the function at the end. The tables settle names, readers and required keys, while
 * agreement between counts, ids and lists is not expressed in them.
 */
#include "core/engine/helicity_lane/helicity_recurrence_records.hpp"

namespace corvesta::helicity_lane {

namespace {

// Ids, labels, counts and indices are sizes: their messages name "usize".
auto size_member() { return json::usize_reader(); }
// Wraps the single-size reader, so the elements of a list follow the same rule as a lone id and
// their messages name the same type. An entry given neither helper falls back on the reader of the
// member's own type, so a new id or count needs one of them to keep its messages uniform.
auto size_list_member() { return json::list_reader(json::usize_reader()); }

}  // namespace

using Proof = HelicityRecurrenceProofManifest;
using ProofCounts = HelicityRecurrenceProofCountsManifest;
using SourceState = HelicitySelectorSourceStateManifest;
using Domain = HelicitySelectorDomainManifest;
using Mapping = HelicitySourceStateMappingManifest;
using CurrentMember = HelicityCurrentReplayMemberManifest;
using RecurrenceClass = HelicityRecurrenceClassManifest;
using AmplitudeMember = HelicityAmplitudeReplayMemberManifest;
using AmplitudeClass = HelicityAmplitudeReplayClassManifest;
using SourceRoute = HelicityMaterializedSourceRouteManifest;
using AmplitudeRoute = HelicityMaterializedAmplitudeRouteManifest;
using Schedule = HelicityMaterializedSelectorScheduleManifest;
using Materialization = HelicityRecurrenceMaterializationManifest;
using Recurrence = HelicityRecurrenceManifest;

const json::EnumNames<HelicityMaterializationStrategy>& json_enum(json::Tag<HelicityMaterializationStrategy>) {
    // These strings are the stored form of the strategy: renaming an enumerator leaves the format
    // alone, but changing a string stops existing input from reading.
    static const json::EnumNames<HelicityMaterializationStrategy> e(
        "HelicityMaterializationStrategy",
        {{"quotient", HelicityMaterializationStrategy::Quotient},
         {"retained-proof-graph", HelicityMaterializationStrategy::RetainedProofGraph}});
    return e;
}

const json::Record<Proof>& json_record(json::Tag<Proof>) {
    // All four keys are required, unlike those of the topology-replay proof, which all have
    // defaults. A proof that lacks its digest is therefore a read error here, not a proof with an
    // empty field.
    static const json::Record<Proof> r("HelicityRecurrenceProofManifest",
                                       {
                                           json::required("status", &Proof::status),
                                           json::required("algorithm", &Proof::algorithm),
                                           json::required("digest", &Proof::digest),
                                           json::required("transition_contract_ids", &Proof::transition_contract_ids),
                                       });
    return r;
}

const json::Record<ProofCounts>& json_record(json::Tag<ProofCounts>) {
    // A count of 0 has to be written out, since a missing key is an error and not zero. The counts
    // are read as given, not derived: residual_current_count, for example, is a separate value
    // from the length of residual_current_ids in the recurrence.
    static const json::Record<ProofCounts> r(
        "HelicityRecurrenceProofCountsManifest",
        {
            json::required("recurrence_class_count", &ProofCounts::recurrence_class_count, size_member()),
            json::required("optimized_recurrence_class_count", &ProofCounts::optimized_recurrence_class_count,
                           size_member()),
            json::required("optimized_current_count", &ProofCounts::optimized_current_count, size_member()),
            json::required("residual_current_count", &ProofCounts::residual_current_count, size_member()),
            json::required("amplitude_class_count", &ProofCounts::amplitude_class_count, size_member()),
            json::required("optimized_amplitude_class_count", &ProofCounts::optimized_amplitude_class_count,
                           size_member()),
            json::required("residual_amplitude_count", &ProofCounts::residual_amplitude_count, size_member()),
            json::required("source_state_mapping_count", &ProofCounts::source_state_mapping_count, size_member()),
            json::required("physical_helicity_count", &ProofCounts::physical_helicity_count, size_member()),
            json::required("structural_zero_helicity_count", &ProofCounts::structural_zero_helicity_count,
                           size_member()),
        });
    return r;
}

const json::Record<SourceState>& json_record(json::Tag<SourceState>) {
    // helicity stays off the size reader, which has no room for a negative value such as -1. The
    // source mappings and source routes make the same split between external_label and helicity.
    static const json::Record<SourceState> r(
        "HelicitySelectorSourceStateManifest",
        {
            json::required("external_label", &SourceState::external_label, size_member()),
            json::required("helicity", &SourceState::helicity),
        });
    return r;
}

const json::Record<Domain>& json_record(json::Tag<Domain>) {
    // Whether a domain is complete is a required key of its own; reading does not work it out from
    // the list of source states.
    static const json::Record<Domain> r("HelicitySelectorDomainManifest",
                                        {
                                            json::required("id", &Domain::id, size_member()),
                                            json::required("complete", &Domain::complete),
                                            json::required("source_states", &Domain::source_states),
                                        });
    return r;
}

const json::Record<Mapping>& json_record(json::Tag<Mapping>) {
    // recurrence_class_id is not read as a size but by its member type's own reader, like class_id
    // in the recurrence class table. Change the two together, or an id could be accepted in one
    // place and refused in the other. The current and its representative are both required, so a
    // current that represents itself is named twice.
    static const json::Record<Mapping> r(
        "HelicitySourceStateMappingManifest",
        {
            json::required("current_id", &Mapping::current_id, size_member()),
            json::required("external_label", &Mapping::external_label, size_member()),
            json::required("helicity", &Mapping::helicity),
            json::required("chirality", &Mapping::chirality),
            json::required("spin_state", &Mapping::spin_state),
            json::required("declared_state_index", &Mapping::declared_state_index, size_member()),
            json::required("selector_domain_id", &Mapping::selector_domain_id, size_member()),
            json::required("recurrence_class_id", &Mapping::recurrence_class_id),
            json::required("representative_current_id", &Mapping::representative_current_id, size_member()),
            json::required("source_contract_digest", &Mapping::source_contract_digest),
            json::required("factor", &Mapping::factor),
        });
    return r;
}

const json::Record<CurrentMember>& json_record(json::Tag<CurrentMember>) {
    // The factor has no default, so a factor of one must still be written out, unlike the weight
    // of a topology-replay permutation, which may be omitted and then reads as 1.0.
    static const json::Record<CurrentMember> r(
        "HelicityCurrentReplayMemberManifest",
        {
            json::required("current_id", &CurrentMember::current_id, size_member()),
            json::required("selector_domain_id", &CurrentMember::selector_domain_id, size_member()),
            json::required("factor", &CurrentMember::factor),
        });
    return r;
}

const json::Record<RecurrenceClass>& json_record(json::Tag<RecurrenceClass>) {
    // The representative is given by current id, not by position in members, so reordering the
    // members does not change which current it names.
    static const json::Record<RecurrenceClass> r(
        "HelicityRecurrenceClassManifest",
        {
            json::required("class_id", &RecurrenceClass::class_id),
            json::required("representative_current_id", &RecurrenceClass::representative_current_id, size_member()),
            json::required("external_labels", &RecurrenceClass::external_labels, size_list_member()),
            json::required("source_class", &RecurrenceClass::source_class),
            json::required("members", &RecurrenceClass::members),
            json::required("proof", &RecurrenceClass::proof),
        });
    return r;
}

const json::Record<AmplitudeMember>& json_record(json::Tag<AmplitudeMember>) {
    // One root may be tied to several selector domains, so this takes a list of ids where a
    // current replay member takes a single selector_domain_id. The single factor applies to the
    // entry as a whole; domains that need different factors need separate entries.
    static const json::Record<AmplitudeMember> r(
        "HelicityAmplitudeReplayMemberManifest",
        {
            json::required("root_id", &AmplitudeMember::root_id, size_member()),
            json::required("selector_domain_ids", &AmplitudeMember::selector_domain_ids, size_list_member()),
            json::required("factor", &AmplitudeMember::factor),
        });
    return r;
}

const json::Record<AmplitudeClass>& json_record(json::Tag<AmplitudeClass>) {
    // The representative here is a root id. Roots and currents are counted separately in the
    // recurrence, as amplitude_root_count and current_count, so root 2 must not be looked up as
    // current 2.
    static const json::Record<AmplitudeClass> r(
        "HelicityAmplitudeReplayClassManifest",
        {
            json::required("class_id", &AmplitudeClass::class_id),
            json::required("representative_root_id", &AmplitudeClass::representative_root_id, size_member()),
            json::required("members", &AmplitudeClass::members),
            json::required("proof", &AmplitudeClass::proof),
        });
    return r;
}

const json::Record<SourceRoute>& json_record(json::Tag<SourceRoute>) {
    // Repeats the state description of a source mapping, but names a materialized current and
    // drops the class, representative and contract digest. A member added to the shared part of
    // one table probably belongs in the other too.
    static const json::Record<SourceRoute> r(
        "HelicityMaterializedSourceRouteManifest",
        {
            json::required("materialized_current_id", &SourceRoute::materialized_current_id, size_member()),
            json::required("external_label", &SourceRoute::external_label, size_member()),
            json::required("helicity", &SourceRoute::helicity),
            json::required("chirality", &SourceRoute::chirality),
            json::required("spin_state", &SourceRoute::spin_state),
            json::required("declared_state_index", &SourceRoute::declared_state_index, size_member()),
            json::required("selector_domain_id", &SourceRoute::selector_domain_id, size_member()),
            json::required("factor", &SourceRoute::factor),
        });
    return r;
}

const json::Record<AmplitudeRoute>& json_record(json::Tag<AmplitudeRoute>) {
    // residual is required on each route, so a missing key is an error and is not taken as false.
    static const json::Record<AmplitudeRoute> r(
        "HelicityMaterializedAmplitudeRouteManifest",
        {
            json::required("materialized_root_id", &AmplitudeRoute::materialized_root_id, size_member()),
            json::required("selector_domain_ids", &AmplitudeRoute::selector_domain_ids, size_list_member()),
            json::required("factor", &AmplitudeRoute::factor),
            json::required("residual", &AmplitudeRoute::residual),
        });
    return r;
}

const json::Record<Schedule>& json_record(json::Tag<Schedule>) {
    // A schedule names its domain by id, so its place in the array carries no meaning in this
    // table. structural_zero is stated and not inferred from empty lists: a domain with nothing
    // active still writes both lists as [] along with the flag.
    static const json::Record<Schedule> r(
        "HelicityMaterializedSelectorScheduleManifest",
        {
            json::required("selector_domain_id", &Schedule::selector_domain_id, size_member()),
            json::required("active_current_ids", &Schedule::active_current_ids, size_list_member()),
            json::required("active_root_ids", &Schedule::active_root_ids, size_list_member()),
            json::required("structural_zero", &Schedule::structural_zero),
        });
    return r;
}

const json::Record<Materialization>& json_record(json::Tag<Materialization>) {
    // Input without a strategy key reads as Quotient, so changing this default would change the
    // meaning of such input. proof_to_materialized_current is a list of sizes and thus cannot use
    // -1 to mark a current without a counterpart. The ids in the routes and schedules are read
    // before anything relates them to the materialized counts.
    static const json::Record<Materialization> r(
        "HelicityRecurrenceMaterializationManifest",
        {
            json::required("kind", &Materialization::kind),
            json::required("contract_version", &Materialization::contract_version),
            json::defaulted("strategy", &Materialization::strategy, HelicityMaterializationStrategy::Quotient),
            json::required("proof_current_count", &Materialization::proof_current_count, size_member()),
            json::required("proof_root_count", &Materialization::proof_root_count, size_member()),
            json::required("materialized_current_count", &Materialization::materialized_current_count, size_member()),
            json::required("materialized_root_count", &Materialization::materialized_root_count, size_member()),
            json::required("proof_to_materialized_current", &Materialization::proof_to_materialized_current,
                           size_list_member()),
            json::required("source_routes", &Materialization::source_routes),
            json::required("amplitude_routes", &Materialization::amplitude_routes),
            json::required("selector_schedules", &Materialization::selector_schedules),
        });
    return r;
}

const json::Record<Recurrence>& json_record(json::Tag<Recurrence>) {
    // Only materialization may be missing. The other keys are required even when there is nothing
    // to list, so a recurrence without residual roots writes residual_root_ids as []. Structurally
    // zero domains are listed here by id, while a materialized schedule carries a structural_zero
    // flag for its own domain; whoever produces both has to keep them in step.
    static const json::Record<Recurrence> r(
        "HelicityRecurrenceManifest",
        {
            json::required("kind", &Recurrence::kind),
            json::required("contract_version", &Recurrence::contract_version),
            json::required("proof_algorithm", &Recurrence::proof_algorithm),
            json::required("current_count", &Recurrence::current_count, size_member()),
            json::required("amplitude_root_count", &Recurrence::amplitude_root_count, size_member()),
            json::required("proof_counts", &Recurrence::proof_counts),
            json::required("selector_domains", &Recurrence::selector_domains),
            json::required("source_state_mappings", &Recurrence::source_state_mappings),
            json::required("recurrence_classes", &Recurrence::recurrence_classes),
            json::required("amplitude_classes", &Recurrence::amplitude_classes),
            json::required("residual_current_ids", &Recurrence::residual_current_ids, size_list_member()),
            json::required("residual_root_ids", &Recurrence::residual_root_ids, size_list_member()),
            json::required("structural_zero_selector_domain_ids", &Recurrence::structural_zero_selector_domain_ids,
                           size_list_member()),
            json::required("diagnostics", &Recurrence::diagnostics),
            json::defaulted("materialization", &Recurrence::materialization),
        });
    return r;
}

// Reads a materialization on its own with the same table that serves it inside a recurrence. An
// empty optional means the input was null; a failed read comes back as an error in the result
// instead, so callers must tell the two apart.
json::ReadResult<std::optional<HelicityRecurrenceMaterializationManifest>> read_helicity_recurrence_materialization(
    json::Deserializer& d) {
    return json::read<std::optional<HelicityRecurrenceMaterializationManifest>>(d);
}

}  // namespace corvesta::helicity_lane
