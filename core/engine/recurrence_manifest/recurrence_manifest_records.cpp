/*
 * Turns the JSON text of a recurrence execution manifest into typed records. One function per type
 * returns a table: a record table pairs JSON keys with members, an enum table pairs texts with
 * enumerators, and an untagged table lists the shapes a value may take. The entry point at the end
 * asks for the outermost record, and nested members lead to the tables of their own types, picked
 * by overload on json::Tag. The tables are function-local statics, built on first use and shared
 * from then on. Reading settles keys, types and enum texts; whether counts, digests and
 * identifiers agree is left to the value checks declared in recurrence_manifest_checks.hpp.
 */
#include "core/engine/recurrence_manifest/recurrence_manifest_records.hpp"

#include <charconv>
#include <cmath>
#include <limits>

#include "core/json/value.hpp"
#include "core/recurrence/template_json/exact_factor_json.hpp"

namespace corvesta {

namespace {

using json::defaulted;
using json::optional;
using json::optional_non_null;
using json::ReadResult;
using json::required;
using json::Value;

// Reads one half of a complex phase as the quotient of two decimal texts. With part "real" it
// looks up "real_numerator" and "real_denominator", so "-1" over "2" gives -0.5. The exactness
// ends here: both texts are rounded to double and the quotient is rounded again, so "1" over "3"
// becomes a double close to one third. The sign may sit on either text.
ReadResult<double> exact_phase_part(const json::Object& object, std::string_view part) {
    // The part is copied into a std::string first because a string_view and a literal cannot be
    // joined with + directly. The lookup yields a pointer, null when the key is absent, which the
    // test below relies on.
    const Value* numerator = object.find(std::string(part) + "_numerator");
    const Value* denominator = object.find(std::string(part) + "_denominator");
    // A missing key and a value of another type share one message. The texts must be JSON strings:
    // a bare number such as "real_numerator": 1 is refused. This test must stay ahead of the
    // parsing, which dereferences both pointers and the results of as_string without looking
    // again.
    if (numerator == nullptr || denominator == nullptr || !numerator->is_string() || !denominator->is_string())
        return json::read_fail(json::errors::custom("invalid exact recurrence phase"));
    // Accepts a text only if the whole of it is one number. std::from_chars ignores the locale,
    // skips no leading space and takes no leading plus sign, so " 1" and "+1" fail, and the
    // decimal separator is a point wherever the program runs.
    const auto parse = [](const std::string& text, double& out) {
        const char* end = text.data() + text.size();
        // A number beyond the range of double, such as "1e999", comes back as result_out_of_range
        // rather than as infinity, and leaves the output as it was. That is why the error code has
        // to be tested as well as the end pointer.
        const auto [ptr, ec] = std::from_chars(text.data(), end, out);
        // Comparing the end pointer catches trailing characters: "1.5x" stores 1.5 and stops at
        // the x, and "1/2" stops at the slash, so both are refused although from_chars itself
        // reported success. The output may therefore already be written when the result is false,
        // and callers must not use it then.
        return ec == std::errc() && ptr == end && !text.empty();
    };
    double n = 0.0;
    double d = 0.0;
    // The numerator is parsed first, so when both texts are malformed its message is the one
    // reported. The messages tell numerator from denominator, but not the real part from the
    // imaginary one.
    if (!parse(*numerator->as_string(), n))
        return json::read_fail(json::errors::custom("invalid exact recurrence phase numerator"));
    if (!parse(*denominator->as_string(), d))
        return json::read_fail(json::errors::custom("invalid exact recurrence phase denominator"));
    // The division comes before the zero test. With IEEE doubles this does not trap: 1/0 gives
    // infinity and 0/0 gives NaN, and the quotient is not returned until the next test has passed.
    const double q = n / d;
    // The finiteness test covers more than a zero denominator. Two finite texts can overflow when
    // divided, as "1e308" over "1e-10" does, and from_chars also accepts the words "inf" and
    // "nan", so a numerator spelled that way gets through the parser and is stopped here.
    if (d == 0.0 || !std::isfinite(q))
        return json::read_fail(json::errors::custom("exact recurrence phase is not finite"));
    return q;
}

// A crossing phase: [real, imaginary] as two JSON numbers, or the four
// decimal texts of an exact complex value.
auto crossing_phase_reader() {
    // The lambda works on a whole parsed value because the form in use is not announced by a key:
    // it shows only in whether the value is an object or an array. Both forms end as the same pair
    // of doubles, real part first, so later code cannot tell which one the manifest used.
    return json::buffered([](const Value& v) -> ReadResult<std::array<double, 2>> {
        // An object commits to the exact form. If one of its parts fails, that part's error is
        // returned at once and the array form is not tried, so the message stays specific. Just
        // the four expected keys are looked up; other keys in the object are not examined here.
        if (const auto* object = v.as_object()) {
            // The real part is read before the imaginary one, so its error is reported when both
            // are bad. For example, real "0" over "1" and imaginary "-1" over "1" give the pair 0,
            // -1.
            auto real = exact_phase_part(*object, "real");
            if (!real) return json::read_fail(std::move(real).error());
            auto imag = exact_phase_part(*object, "imag");
            if (!imag) return json::read_fail(std::move(imag).error());
            return std::array<double, 2>{*real, *imag};
        }
        // The length must be exactly two: [1] and [1, 0, 0] both drop through to the error at the
        // end. The size is tested before the elements are indexed, so the accesses below stay in
        // range.
        if (const auto* array = v.as_array(); array != nullptr && array->size() == 2) {
            std::array<double, 2> out{};
            // Both conversions must succeed before the pair is returned. With [0, "1"] the first
            // slot is filled, the second conversion fails, and the half-filled local array is
            // dropped as control falls through to the shared error.
            if ((*array)[0].to_f64(out[0]) && (*array)[1].to_f64(out[1])) return out;
        }
        // Reached by a value that is neither object nor array, by an array of another length, and
        // by a pair with an element that does not convert. Objects do not get this far, since
        // their branch returns in each case.
        return json::read_fail(json::errors::custom("recurrence crossing phase must be a complex-f64 pair"));
    });
}

}  // namespace

// The spin state is written without a tag, either as one integer or as a list of integers. The two
// shapes cannot be confused, since a JSON number is not an array: 1 selects the integer and [1,
// -1] the list. A further alternative must keep that property, or the choice would start to depend
// on how the alternatives are tried.
const json::UntaggedEnum<RecurrenceSourceSpinState>& json_untagged_enum(json::Tag<RecurrenceSourceSpinState>) {
    // Being a function-local static, the table is built at the first call, under the language's
    // thread-safe initialisation, and does not depend on the initialisation order of other
    // translation units. The reference handed out stays valid for the rest of the program. The
    // other tables follow the same pattern.
    static const json::UntaggedEnum<RecurrenceSourceSpinState> e(
        "RecurrenceSourceSpinState", {
                                         json::alternative<RecurrenceSourceSpinState, std::int32_t>(),
                                         json::alternative<RecurrenceSourceSpinState, std::vector<std::int32_t>>(),
                                     });
    return e;
}

namespace recurrence {
// This overload sits in the nested namespace because argument-dependent lookup searches the
// namespace of the type named in the tag. The enum is reached here as LcFlowLayout and from the
// outer namespace under its longer name; moving the function out could hide it from callers that
// rely on that lookup.
const json::EnumNames<LcFlowLayout>& json_enum(json::Tag<LcFlowLayout>) {
    // These texts are part of the manifest format, so changing one stops manifests that use it
    // from being read, while an enumerator can be renamed freely. The key lc_flow_layout appears
    // in the recurrence summary, the inspection summary and the relation discovery scope; each is
    // read by itself, and no comparison between them takes place here.
    static const json::EnumNames<RecurrenceLcFlowLayout> e(
        "RecurrenceLcFlowLayout", {
                                      {"topology-replay", RecurrenceLcFlowLayout::TopologyReplay},
                                      {"all-flow-union", RecurrenceLcFlowLayout::AllFlowUnion},
                                      {"contracted-color-union", RecurrenceLcFlowLayout::ContractedColorUnion},
                                  });
    return e;
}
}  // namespace recurrence

// Gives the manifest spelling of a layout from the same table that defines the accepted texts, so
// what is printed and what is read cannot drift apart. AllFlowUnion, for instance, gives
// "all-flow-union".
std::string_view lc_flow_layout_name(RecurrenceLcFlowLayout layout) noexcept {
    return json_enum(json::Tag<RecurrenceLcFlowLayout>{}).name_of(layout);
}

const json::EnumNames<RecurrenceCacheFootprintPolicy>& json_enum(json::Tag<RecurrenceCacheFootprintPolicy>) {
    // The "-v1" suffix belongs to the stored text and is absent from the enumerators. A later
    // meaning of either policy would need a row with its own text, so that manifests already
    // written keep the meaning they had. The member is read as defaulted, unlike the required
    // counts around it in the direct arena summary.
    static const json::EnumNames<RecurrenceCacheFootprintPolicy> e(
        "RecurrenceCacheFootprintPolicy",
        {
            {"selector-active-max-v1", RecurrenceCacheFootprintPolicy::SelectorActiveMax},
            {"persisted-arena-v1", RecurrenceCacheFootprintPolicy::PersistedArena},
        });
    return e;
}
const json::EnumNames<RecurrencePeakContributionSemantics>& json_enum(json::Tag<RecurrencePeakContributionSemantics>) {
    // A single text is known, so the value works as a statement of how the peak contribution count
    // was taken rather than as a choice. It is read as defaulted, beside the required
    // peak_contribution_count that it qualifies.
    static const json::EnumNames<RecurrencePeakContributionSemantics> e(
        "RecurrencePeakContributionSemantics",
        {
            {"resident-pending-contributions-v1", RecurrencePeakContributionSemantics::ResidentPendingContributions},
        });
    return e;
}
const json::EnumNames<RecurrenceRelationDiscoveryRequestedMode>& json_enum(
    json::Tag<RecurrenceRelationDiscoveryRequestedMode>) {
    // This is the mode that was asked for. What came of it is carried separately in the relation
    // discovery summary, by the state and by the certified and applied counts, so code that wants
    // the outcome should not infer it from this value.
    static const json::EnumNames<RecurrenceRelationDiscoveryRequestedMode> e(
        "RecurrenceRelationDiscoveryRequestedMode",
        {
            {"diagnostic", RecurrenceRelationDiscoveryRequestedMode::Diagnostic},
            {"certified-reuse", RecurrenceRelationDiscoveryRequestedMode::CertifiedReuse},
        });
    return e;
}

// Defines the table function of one record type. The type's own spelling, through #T, becomes the
// record's name, and the alias S lets each row write its member pointer briefly. The rows are
// wrapped in braces as one list, so a type whose rows come from a function call cannot use the
// macro and is written out by hand. The type argument must contain no bare comma, or the
// preprocessor would split it.
#define RECORD(T, ...)                                     \
    const json::Record<T>& json_record(json::Tag<T>) {     \
        using S = T;                                       \
        static const json::Record<T> r(#T, {__VA_ARGS__}); \
        return r;                                          \
    }

// Each row ties a JSON key to a member, and the key is the stored format: rename the member if
// needed, but keep the text. Keys and members share their spelling in these tables except for
// "default", a C++ keyword, which is stored in default_value. Rows marked required, optional,
// optional_non_null or defaulted differ in how absence is treated, so changing the marker changes
// which manifests can be read.
RECORD(RecurrenceSparseBijection, required("count", &S::count), required("changes", &S::changes))
RECORD(RecurrenceProcessRemap, required("bijection_digest", &S::bijection_digest),
       required("source_slots", &S::source_slots), required("source_momentum_signs", &S::source_momentum_signs),
       required("source_helicity_signs", &S::source_helicity_signs),
       required("source_state_offsets", &S::source_state_offsets),
       required("source_state_indices", &S::source_state_indices), required("public_flow_ids", &S::public_flow_ids),
       required("physical_sector_ids", &S::physical_sector_ids), required("state_templates", &S::state_templates),
       required("source_templates", &S::source_templates), required("direct_executors", &S::direct_executors),
       required("parameter_slots", &S::parameter_slots))
RECORD(RecurrenceProcessBinding, required("abi", &S::abi), required("process_id", &S::process_id),
       required("schedule_digest", &S::schedule_digest),
       required("native_schedule_semantic_digest", &S::native_schedule_semantic_digest),
       required("process_digest", &S::process_digest), required("process_semantic_digest", &S::process_semantic_digest),
       required("process_support_words", &S::process_support_words), required("remap", &S::remap),
       required("path", &S::path), required("size_bytes", &S::size_bytes), required("sha256", &S::sha256))
RECORD(RecurrenceSummary, required("lc_flow_layout", &S::lc_flow_layout),
       required("builder_input_abi", &S::builder_input_abi), required("template_input_abi", &S::template_input_abi),
       required("current_count", &S::current_count), required("contribution_count", &S::contribution_count),
       required("closure_term_count", &S::closure_term_count))
RECORD(RecurrenceScheduleSummary, required("current_count", &S::current_count),
       required("source_row_count", &S::source_row_count), required("contribution_count", &S::contribution_count),
       required("finalization_count", &S::finalization_count),
       required("amplitude_destination_count", &S::amplitude_destination_count),
       required("closure_term_count", &S::closure_term_count), required("replay_target_count", &S::replay_target_count),
       required("retained_helicity_count", &S::retained_helicity_count),
       required("resolved_helicity_count", &S::resolved_helicity_count),
       required("exact_factor_count", &S::exact_factor_count))
RECORD(RecurrenceConstructionSummary, required("peak_current_count", &S::peak_current_count),
       required("peak_contribution_count", &S::peak_contribution_count),
       defaulted("peak_contribution_count_semantics", &S::peak_contribution_count_semantics),
       required("peak_dynamic_color_state_count", &S::peak_dynamic_color_state_count),
       required("color_target_prune_count", &S::color_target_prune_count),
       required("candidate_parent_pair_count", &S::candidate_parent_pair_count),
       required("peak_to_final_current_ratio", &S::peak_to_final_current_ratio),
       required("peak_to_final_contribution_ratio", &S::peak_to_final_contribution_ratio))
RECORD(RecurrenceDirectArenaSummary, required("semantic_component_count", &S::semantic_component_count),
       required("current_arena_components", &S::current_arena_components),
       required("arena_component_reuse_count", &S::arena_component_reuse_count),
       required("momentum_form_count", &S::momentum_form_count),
       required("selector_domain_count", &S::selector_domain_count),
       defaulted("cache_footprint_policy", &S::cache_footprint_policy),
       required("row_group_count", &S::row_group_count), required("packed_input_bytes", &S::packed_input_bytes),
       required("packed_output_bytes", &S::packed_output_bytes), required("scatter_bytes", &S::scatter_bytes))
RECORD(RecurrenceGenerationTimings, required("python_extraction", &S::python_extraction),
       required("catalog_authentication", &S::catalog_authentication),
       required("semantic_construction", &S::semantic_construction), required("direct_lowering", &S::direct_lowering),
       required("serialization", &S::serialization), required("native_total", &S::native_total))
RECORD(RecurrenceRuntimeContainerMember, required("path", &S::path), required("size_bytes", &S::size_bytes),
       required("sha256", &S::sha256), required("container_size_bytes", &S::container_size_bytes))
RECORD(RecurrenceColorProjectionCertificate, required("path", &S::path), required("schema_version", &S::schema_version),
       required("proof_kind", &S::proof_kind), required("publishable", &S::publishable),
       required("size_bytes", &S::size_bytes), required("sha256", &S::sha256))
RECORD(RecurrenceSelectorPersistedUnion, required("current_count", &S::current_count),
       required("semantic_component_count", &S::semantic_component_count),
       required("source_row_count", &S::source_row_count), required("contribution_count", &S::contribution_count),
       required("finalization_count", &S::finalization_count), required("closure_count", &S::closure_count),
       required("row_count", &S::row_count))
RECORD(RecurrenceSelectorRepresentative, required("representative_sector_id", &S::representative_sector_id),
       required("public_flow_count", &S::public_flow_count), required("current_count", &S::current_count),
       required("semantic_component_count", &S::semantic_component_count),
       required("source_row_count", &S::source_row_count), required("contribution_count", &S::contribution_count),
       required("finalization_count", &S::finalization_count), required("closure_count", &S::closure_count),
       required("amplitude_destination_count", &S::amplitude_destination_count), required("row_count", &S::row_count))
RECORD(RecurrenceSelectorWorkCertificate, required("schema_version", &S::schema_version),
       required("binding", &S::binding), required("persisted_union", &S::persisted_union),
       required("representatives", &S::representatives))
RECORD(RecurrenceStructuralZeroPhysicalSectorCertificate, required("proof_kind", &S::proof_kind),
       required("semantic_digest", &S::semantic_digest), required("sector_count", &S::sector_count),
       required("resolved_helicity_count", &S::resolved_helicity_count),
       required("certified_structural_zero_sector_count", &S::certified_structural_zero_sector_count))
RECORD(RecurrenceRelationDiscoveryScope, required("execution_mode", &S::execution_mode),
       required("color_accuracy", &S::color_accuracy), required("representation", &S::representation),
       required("lc_flow_layout", &S::lc_flow_layout))
RECORD(RecurrenceRelationDiscoveryProbe, required("status", &S::status),
       required("precision_digits", &S::precision_digits), required("probe_count", &S::probe_count),
       required("verification_probe_count", &S::verification_probe_count),
       required("effective_projection_count", &S::effective_projection_count), required("seed", &S::seed),
       required("deterministic", &S::deterministic), required("candidate_only", &S::candidate_only),
       required("tested_hypothesis_count", &S::tested_hypothesis_count),
       required("verification_rejected_count", &S::verification_rejected_count),
       optional("runtime_parameter_schema_sha256", &S::runtime_parameter_schema_sha256),
       optional("candidate_observation_batch_sha256", &S::candidate_observation_batch_sha256),
       optional("verification_observation_batch_sha256", &S::verification_observation_batch_sha256),
       optional("decision_sha256", &S::decision_sha256),
       required("rejection_decision_sha256", &S::rejection_decision_sha256))
RECORD(RecurrenceRelationCertificateReplay, required("algorithm", &S::algorithm), required("status", &S::status),
       required("certificate_set_sha256", &S::certificate_set_sha256))
const json::Record<RecurrenceRelationExactFactor>& json_record(json::Tag<RecurrenceRelationExactFactor>) {
    // The rows come from the shared template exact_factor_json_fields, so a change to that list
    // also changes what this record accepts. The member names of the type must match those the
    // template refers to, or this line stops compiling.
    static const json::Record<RecurrenceRelationExactFactor> r(
        "RecurrenceRelationExactFactor", exact_factor_json_fields<RecurrenceRelationExactFactor>());
    return r;
}
// A sample ties a current to its representative through an exact factor, with digests of both term
// vectors and of the proof. In the summary that follows, the certificate list, certificate_count
// and certificates_truncated are separate fields, and reading does not compare the list's length
// with the count. Further down, a third argument to required names a reader explicitly: the
// crossing phase needs it for its two forms, and the mass and width parameters so that null is
// accepted as well as a string.
RECORD(RecurrenceRelationCertificateSample, required("algorithm", &S::algorithm),
       required("current_id", &S::current_id), required("representative_id", &S::representative_id),
       required("factor_exact_rational", &S::factor_exact_rational),
       required("current_term_vector_sha256", &S::current_term_vector_sha256),
       required("representative_term_vector_sha256", &S::representative_term_vector_sha256),
       required("proof_sha256", &S::proof_sha256))
RECORD(RecurrenceRelationRejectedCandidate, required("reason", &S::reason))
RECORD(RecurrenceRelationRejectedDiagnostics,
       required("total_rejected_hypothesis_count", &S::total_rejected_hypothesis_count),
       required("retained_count", &S::retained_count), required("truncated", &S::truncated),
       required("truncation_policy", &S::truncation_policy), required("retained_sha256", &S::retained_sha256),
       required("full_census_sha256", &S::full_census_sha256),
       required("full_rejection_sha256", &S::full_rejection_sha256))
RECORD(RecurrenceRelationDiscoverySummary, required("schema_version", &S::schema_version),
       required("requested_mode", &S::requested_mode), required("state", &S::state), required("scope", &S::scope),
       required("probe", &S::probe), required("certificate_replay", &S::certificate_replay),
       required("numerical_candidate_count", &S::numerical_candidate_count),
       required("uncertified_candidate_count", &S::uncertified_candidate_count),
       required("rejected_hypothesis_count", &S::rejected_hypothesis_count),
       required("exact_certified_relation_count", &S::exact_certified_relation_count),
       required("applied_relation_count", &S::applied_relation_count),
       required("interaction_evaluation_count_before", &S::interaction_evaluation_count_before),
       required("interaction_evaluation_count_after", &S::interaction_evaluation_count_after),
       required("interaction_evaluation_savings", &S::interaction_evaluation_savings),
       required("current_count_before", &S::current_count_before),
       required("current_count_after", &S::current_count_after),
       required("contribution_count_before", &S::contribution_count_before),
       required("contribution_count_after", &S::contribution_count_after),
       required("scale_copy_row_count", &S::scale_copy_row_count), required("certificates", &S::certificates),
       required("certificate_count", &S::certificate_count),
       required("certificates_truncated", &S::certificates_truncated),
       required("rejected_candidates", &S::rejected_candidates),
       defaulted("rejected_candidate_diagnostics", &S::rejected_candidate_diagnostics),
       required("follow_up_boundary", &S::follow_up_boundary))
RECORD(RecurrenceInspectionSummary, required("execution_mode", &S::execution_mode),
       required("recurrence_plan_abi", &S::recurrence_plan_abi), required("runtime_layout_abi", &S::runtime_layout_abi),
       required("direct_template_abi", &S::direct_template_abi), required("process_id", &S::process_id),
       required("lc_flow_layout", &S::lc_flow_layout), required("parameter_count", &S::parameter_count),
       required("sector_count", &S::sector_count), required("prepared_kernel_count", &S::prepared_kernel_count),
       required("direct_executor_count", &S::direct_executor_count), required("semantic_digest", &S::semantic_digest),
       required("schedule_digest", &S::schedule_digest), required("runtime_layout_digest", &S::runtime_layout_digest),
       required("schedule", &S::schedule), defaulted("selector_work_certificate", &S::selector_work_certificate),
       required("construction", &S::construction), required("direct_arena", &S::direct_arena),
       required("runtime_container_member", &S::runtime_container_member),
       defaulted("color_projection_certificate", &S::color_projection_certificate),
       defaulted("relation_discovery", &S::relation_discovery),
       defaulted("structural_zero_physical_sector_certificate", &S::structural_zero_physical_sector_certificate),
       required("generation_timings_seconds", &S::generation_timings_seconds))
RECORD(RecurrenceRuntimeContainer, required("kind", &S::kind), required("schema_version", &S::schema_version),
       required("storage_abi", &S::storage_abi), required("path", &S::path),
       required("plan_member_path", &S::plan_member_path), required("size_bytes", &S::size_bytes),
       required("sha256", &S::sha256), required("member_count", &S::member_count),
       required("unpacked_size_bytes", &S::unpacked_size_bytes), required("index_sha256", &S::index_sha256))
RECORD(RecurrenceHelicityDispatchReference, required("abi", &S::abi), required("path", &S::path),
       required("size_bytes", &S::size_bytes), required("sha256", &S::sha256),
       required("base_runtime_layout_digest", &S::base_runtime_layout_digest),
       required("resolved_helicity_count", &S::resolved_helicity_count))
RECORD(RecurrencePlanSummary, required("kind", &S::kind), required("builder_input_abi", &S::builder_input_abi),
       required("recurrence_plan_abi", &S::recurrence_plan_abi), required("runtime_layout_abi", &S::runtime_layout_abi),
       required("direct_template_abi", &S::direct_template_abi), required("direct_backend_abi", &S::direct_backend_abi),
       required("builder_input_sha256", &S::builder_input_sha256),
       required("prepared_kernel_pack_digest", &S::prepared_kernel_pack_digest),
       required("direct_template_catalog_digest", &S::direct_template_catalog_digest),
       required("required_runtime_capabilities", &S::required_runtime_capabilities),
       required("runtime_schedule", &S::runtime_schedule), defaulted("helicity_dispatch", &S::helicity_dispatch),
       required("process_binding", &S::process_binding), required("inspection_summary", &S::inspection_summary))
RECORD(RecurrenceHelicitySelectorColorView, required("source", &S::source), required("view", &S::view))
RECORD(RecurrenceHelicitySelectorCompanionManifest, required("schema_version", &S::schema_version),
       required("kind", &S::kind), required("process_digest", &S::process_digest), required("plan", &S::plan),
       required("color_contraction", &S::color_contraction))
RECORD(RecurrenceKernelPackReference, required("manifest_path", &S::manifest_path),
       required("payload_root", &S::payload_root))
RECORD(RecurrencePublicColorFlow, required("public_id", &S::public_id),
       required("construction_sector_id", &S::construction_sector_id),
       required("target_sector_id", &S::target_sector_id))
RECORD(RecurrenceRuntimeParameter, required("name", &S::name), required("kind", &S::kind),
       required("parameter_index", &S::parameter_index), required("default", &S::default_value),
       defaulted("runtime_name", &S::runtime_name), defaulted("complex_component", &S::complex_component))
RECORD(RecurrenceParameterProjection, required("runtime_slot", &S::runtime_slot),
       required("runtime_name", &S::runtime_name), required("parameter_template_id", &S::parameter_template_id),
       required("prepared_parameter_id", &S::prepared_parameter_id), required("component", &S::component))
RECORD(RecurrenceGenericParticleIdentityIr, required("canonical_id", &S::canonical_id),
       required("species_id", &S::species_id), required("anti_canonical_id", &S::anti_canonical_id),
       required("display_name", &S::display_name), required("anti_display_name", &S::anti_display_name),
       required("pdg_label", &S::pdg_label), required("anti_pdg_label", &S::anti_pdg_label),
       required("orientation", &S::orientation), required("self_conjugate", &S::self_conjugate))
RECORD(RecurrenceGenericCrossingIr, required("momentum_transform", &S::momentum_transform),
       required("helicity_factor", &S::helicity_factor), required("chirality_factor", &S::chirality_factor),
       required("spin_state_factor", &S::spin_state_factor), required("phase", &S::phase, crossing_phase_reader()))
RECORD(RecurrenceGenericSourceStateIr, required("helicity", &S::helicity), required("chirality", &S::chirality),
       required("spin_state", &S::spin_state))
RECORD(RecurrenceGenericSourceIr, required("identity", &S::identity), required("statistics", &S::statistics),
       required("wavefunction_family", &S::wavefunction_family),
       required("component_dimension", &S::component_dimension), required("states", &S::states),
       required("crossing", &S::crossing), required("basis", &S::basis),
       required("mass_parameter", &S::mass_parameter, json::string_or_null_reader()),
       required("width_parameter", &S::width_parameter, json::string_or_null_reader()))
RECORD(RecurrenceSourceTemplate, required("source_template_id", &S::source_template_id),
       required("current_state_template_id", &S::current_state_template_id), required("dimension", &S::dimension),
       required("helicity", &S::helicity), required("chirality", &S::chirality), required("spin_state", &S::spin_state),
       required("source_ir", &S::source_ir), required("crossing", &S::crossing))
RECORD(RecurrenceExternalLeg, required("source_slot", &S::source_slot), required("public_label", &S::public_label),
       required("physical_pdg", &S::physical_pdg), required("outgoing_pdg", &S::outgoing_pdg),
       required("is_initial", &S::is_initial))
RECORD(RecurrenceParticleMass, required("outgoing_pdg", &S::outgoing_pdg), required("mass", &S::mass))
RECORD(RecurrenceNormalization, required("color_accuracy", &S::color_accuracy),
       required("color_factor", &S::color_factor), required("average_factor", &S::average_factor),
       required("identical_factor", &S::identical_factor),
       required("global_coupling_factor", &S::global_coupling_factor),
       optional_non_null("qcd_coupling_power", &S::qcd_coupling_power),
       optional_non_null("electroweak_coupling_power", &S::electroweak_coupling_power),
       required("couplings_in_stage_evaluators", &S::couplings_in_stage_evaluators),
       required("coupling_policy", &S::coupling_policy))
RECORD(RecurrenceColorFactorizationReference, required("kind", &S::kind), required("rank", &S::rank),
       required("coset_count", &S::coset_count))
RECORD(RecurrenceColorFftProvenance, required("method", &S::method), required("degree", &S::degree),
       required("channel_count", &S::channel_count),
       required("covered_local_group_count", &S::covered_local_group_count),
       required("residual_group_count", &S::residual_group_count),
       required("residual_entry_count", &S::residual_entry_count), required("raw_kernel_bytes", &S::raw_kernel_bytes),
       required("transformed_kernel_bytes", &S::transformed_kernel_bytes), required("capability", &S::capability))
RECORD(RecurrenceColorContractionReference, required("abi", &S::abi), required("path", &S::path),
       required("size_bytes", &S::size_bytes), required("sha256", &S::sha256),
       required("color_accuracy", &S::color_accuracy), required("storage", &S::storage),
       required("includes_color_factor", &S::includes_color_factor), required("group_count", &S::group_count),
       required("sector_count", &S::sector_count), required("active_sector_count", &S::active_sector_count),
       required("component_count", &S::component_count), required("destination_count", &S::destination_count),
       optional_non_null("materialized_destination_count", &S::materialized_destination_count),
       required("entry_count", &S::entry_count), required("logical_entry_count", &S::logical_entry_count),
       required("semantic_digest", &S::semantic_digest), defaulted("factorization", &S::factorization),
       defaulted("fft_provenance", &S::fft_provenance))
RECORD(RecurrenceRuntimeMetadata, required("public_color_flows", &S::public_color_flows),
       required("runtime_parameters", &S::runtime_parameters),
       required("prepared_parameter_defaults", &S::prepared_parameter_defaults),
       required("parameter_projection", &S::parameter_projection), required("source_templates", &S::source_templates),
       required("external_legs", &S::external_legs), required("particle_masses", &S::particle_masses),
       required("normalization", &S::normalization), optional("color_contraction", &S::color_contraction))
RECORD(RecurrenceRuntimeOptions, required("point_tile_size", &S::point_tile_size),
       required("workspace_mib", &S::workspace_mib))
#undef RECORD

const json::Record<RecurrenceExecutionManifest>& json_record(json::Tag<RecurrenceExecutionManifest>) {
    using S = RecurrenceExecutionManifest;
    // Written without the macro because the rows pass through with_execution_manifest_head before
    // they reach the record, so the rows listed here need not be the whole set of keys. Of these
    // sixteen, process_digest and helicity_selector_companion are optional and the rest required.
    // Seven of the ABI and digest keys are also keys of RecurrencePlanSummary; both places are
    // read independently, so agreement between them has to be checked after reading.
    static const json::Record<S> r(
        "RecurrenceExecutionManifest",
        artifact::with_execution_manifest_head<S>(
            {optional("process_digest", &S::process_digest), required("builder_input_abi", &S::builder_input_abi),
             required("recurrence_plan_abi", &S::recurrence_plan_abi),
             required("runtime_layout_abi", &S::runtime_layout_abi),
             required("direct_template_abi", &S::direct_template_abi),
             required("direct_backend_abi", &S::direct_backend_abi),
             required("compiled_model_digest", &S::compiled_model_digest),
             required("recurrence_template_catalog_digest", &S::recurrence_template_catalog_digest),
             required("prepared_kernel_pack_digest", &S::prepared_kernel_pack_digest),
             required("direct_template_catalog_digest", &S::direct_template_catalog_digest),
             required("kernel_pack", &S::kernel_pack), required("runtime_options", &S::runtime_options),
             required("runtime_metadata", &S::runtime_metadata),
             optional("helicity_selector_companion", &S::helicity_selector_companion), required("plan", &S::plan),
             required("recurrence_summary", &S::recurrence_summary)}));
    return r;
}

// The way in for callers: one call reads the whole tree of records, and a failure deep inside it,
// such as a malformed crossing phase, comes back through this same result. Success means the text
// has the right shape, not that the manifest can be loaded, so the value checks must still run
// before counts, paths or digests are relied on.
json::ReadResult<RecurrenceExecutionManifest> read_recurrence_execution_manifest_json(std::string_view text) {
    return json::read_json<RecurrenceExecutionManifest>(text);
}

}  // namespace corvesta
