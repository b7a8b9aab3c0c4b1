/*
 * Converts a finished relation-discovery outcome into a nested Python dictionary. Scope, probe and
 * certificate-replay dictionaries are filled first and moved into the report, followed by the
 * counts, a capped list of certificates and the rejection diagnostics. Two JSON documents, the
 * retained rejections and a census of the counts, are built only to be hashed, and their digests
 * go into the diagnostics. A failure at any step returns a null reference, and the owning
 * references release whatever was built so far.
 */
#include "python/recurrence_relation_report.hpp"

#include <array>
#include <cstdint>
#include <string_view>

#include "core/foundations/digest.hpp"
#include "core/json/value.hpp"
#include "core/recurrence/direct_lowering/exact_sections.hpp"
#include "core/recurrence/exact/exact_rational.hpp"
#include "core/recurrence/input/json_fields.hpp"
#include "python/errors.hpp"
#include "python/fixed_key_dict.hpp"
#include "python/py_convert.hpp"

namespace corvesta::python {
namespace {

using recurrence::RelationCertificate;
using recurrence::RelationDiscoveryOutcome;

// Caps the listed certificates only. The count and the set digest still cover the full vector, so
// 20 certificates give 16 entries, a count of 20 and a truncated flag of true, while exactly 16
// give false.
constexpr std::size_t kReportedCertificates = 16;
// An outcome whose algorithm equals this name is reported with candidate_only false; any other
// algorithm makes it true.
constexpr std::string_view kAuthenticatedAlgorithm = recurrence::kNumericalCertificateAlgorithm;
constexpr std::string_view kFollowUpBoundary =
    "Direct-plan-v2 retains dense semantic current descriptors and exact closure bindings; exact certified reuse "
    "removes interaction rows and emits one scale-copy row per relation. Direct-Arena lifetime allocation continues "
    "to own physical component recycling.";

// The order real numerator, real denominator, imaginary numerator, imaginary denominator must
// match kNames in certificate_dict, which pairs the two arrays by index. Decimal text keeps wide
// integers exact.
std::array<std::string, 4> factor_texts(const RelationCertificate& c) {
    return {exact_decimal_text(c.factor.real.numerator), exact_decimal_text(c.factor.real.denominator),
            exact_decimal_text(c.factor.imag.numerator), exact_decimal_text(c.factor.imag.denominator)};
}

std::string_view mode_name(recurrence::RelationDiscoveryMode mode) {
    return recurrence::relation_discovery_mode_name(mode);
}

// The digest texts the outcome takes from outside evidence; a lowering
// without evidence has none of them.
struct EvidenceDigests {
    // The presence of decision acts as the switch for evidence mode: it selects how candidates are
    // counted, forbids retained rejection rows and picks the truncation policy text. The other
    // three are only passed through to the report and the census.
    std::optional<std::string> runtime_parameter_schema, candidate_batch, verification_batch, decision;
};

// An absent digest becomes None, so the key is present either way. None is a shared object whose
// reference is not owned here, hence borrow and not steal.
PyRef optional_text(const std::optional<std::string>& text) { return text ? to_python(*text) : PyRef::borrow(Py_None); }

json::Value optional_json(const std::optional<std::string>& text) {
    return text ? json::Value(*text) : json::Value(nullptr);
}

// The algorithm is taken from the outcome, since a certificate does not carry its own, so every
// listed entry shows the same one. Returns null if any insertion fails.
PyRef certificate_dict(const RelationDiscoveryOutcome& o, const RelationCertificate& c) {
    PyRef d = PyRef::steal(PyDict_New());
    PyRef factor = PyRef::steal(PyDict_New());
    if (!d || !factor) return {};
    const auto texts = factor_texts(c);
    constexpr const char* kNames[] = {"real_numerator", "real_denominator", "imag_numerator", "imag_denominator"};
    for (std::size_t k = 0; k < 4; ++k)
        if (!set_item(factor.get(), kNames[k], to_python(texts[k]))) return {};
    // The factor dictionary is complete by this point and its reference is handed over, so it must
    // not be used after this chain.
    if (!set_item(d.get(), "algorithm", to_python(o.algorithm)) ||
        !set_item(d.get(), "current_id", to_python(c.current_id)) ||
        !set_item(d.get(), "representative_id", to_python(c.representative_id)) ||
        !set_item(d.get(), "factor_exact_rational", std::move(factor)) ||
        !set_item(d.get(), "current_term_vector_sha256", to_python(c.current_term_vector_sha256)) ||
        !set_item(d.get(), "representative_term_vector_sha256", to_python(c.representative_term_vector_sha256)) ||
        !set_item(d.get(), "proof_sha256", to_python(c.proof_sha256)))
        return {};
    return d;
}

PyRef reason_dict(const std::string& reason) {
    PyRef d = PyRef::steal(PyDict_New());
    if (!d || !set_item(d.get(), "reason", to_python(reason))) return {};
    return d;
}

// A canonical-JSON digest, or null with a ValueError set.
std::optional<std::string> canonical_digest(const json::Value& value, std::string_view label) {
    auto digest = recurrence::canonical_json_sha256_hex(value, label);
    if (!digest) {
        // Carries the core library's error over into a Python exception, because callers of this
        // helper report failure just by returning a null reference.
        PyErr_SetString(PyExc_ValueError, digest.error().message.c_str());
        return std::nullopt;
    }
    return *digest;
}

}  // namespace

PyRef build_relation_discovery_report(const RelationDiscoveryOutcome& o) {
    const recurrence::CurrentRelationDiscovery& discovery = o.discovery;
    // The initialisers follow the member order of EvidenceDigests. The four members share one
    // type, so swapping two of them would still compile and mislabel the digests.
    const EvidenceDigests evidence{o.runtime_parameter_schema_sha256, o.candidate_observation_batch_sha256,
                                   o.verification_observation_batch_sha256, o.decision_sha256};
    // With evidence the candidates are the relations plus the verification
    // rejections (the relation discovery's tested count holds that sum).
    const std::uint64_t verification_rejected = o.evidence_verification_rejected_count;
    // Without a decision digest the candidate count is reported as 0 even when hypotheses were
    // tested; the tested count itself still appears in the probe section and the census.
    const std::uint64_t numerical_candidates = evidence.decision ? discovery.tested_hypothesis_count : 0;
    const std::uint64_t uncertified = discovery.unscreened_current_count;
    const std::uint64_t rejected = discovery.rejected_hypothesis_count;
    const std::uint64_t certified = o.exact_certified_relation_count;

    PyRef report = PyRef::steal(PyDict_New());
    PyRef scope = PyRef::steal(PyDict_New());
    PyRef probe = PyRef::steal(PyDict_New());
    PyRef replay = PyRef::steal(PyDict_New());
    if (!report || !scope || !probe || !replay) return {};
    PyObject* r = report.get();
    if (!set_item(scope.get(), "execution_mode", to_python(std::string_view("recurrence"))) ||
        !set_item(scope.get(), "color_accuracy", to_python(o.color_accuracy)) ||
        !set_item(scope.get(), "representation", to_python(std::string_view("recurrence-direct-plan-v2"))) ||
        !set_item(scope.get(), "lc_flow_layout",
                  to_python(recurrence_strategy_name(static_cast<RecurrenceStrategy>(o.lc_flow_layout)))))
        return {};
    if (!set_item(probe.get(), "status", to_python(std::string_view("completed"))) ||
        !set_item(probe.get(), "precision_digits", to_python(o.precision_digits)) ||
        !set_item(probe.get(), "probe_count", to_python(o.probe_count)) ||
        !set_item(probe.get(), "verification_probe_count", to_python(o.verification_probe_count)) ||
        !set_item(probe.get(), "effective_projection_count", to_python(discovery.effective_projection_count)) ||
        !set_item(probe.get(), "seed", to_python(o.seed)) || !set_item(probe.get(), "deterministic", to_python(true)) ||
        !set_item(probe.get(), "candidate_only", to_python(o.algorithm != kAuthenticatedAlgorithm)) ||
        !set_item(probe.get(), "tested_hypothesis_count", to_python(discovery.tested_hypothesis_count)) ||
        !set_item(probe.get(), "verification_rejected_count", to_python(verification_rejected)) ||
        !set_item(probe.get(), "runtime_parameter_schema_sha256", optional_text(evidence.runtime_parameter_schema)) ||
        !set_item(probe.get(), "candidate_observation_batch_sha256", optional_text(evidence.candidate_batch)) ||
        !set_item(probe.get(), "verification_observation_batch_sha256", optional_text(evidence.verification_batch)) ||
        !set_item(probe.get(), "decision_sha256", optional_text(evidence.decision)) ||
        !set_item(probe.get(), "rejection_decision_sha256", to_python(discovery.rejection_root)))
        return {};
    // The replay status depends only on whether there are certificates, and the set digest is
    // computed from the full vector, not from the shortened list built further down.
    const auto& certificates = discovery.certificates;
    if (!set_item(replay.get(), "algorithm", to_python(o.algorithm)) ||
        !set_item(replay.get(), "status",
                  to_python(std::string_view(certificates.empty() ? "no-certified-relations" : "verified"))) ||
        !set_item(replay.get(), "certificate_set_sha256",
                  to_python(recurrence::relation_certificate_set_sha256(certificates, o.certificate_set_sha256))))
        return {};

    // The three section dictionaries are moved into the report here, so they have to be filled
    // before this point.
    if (!set_item(r, "schema_version", to_python(std::uint64_t{1})) ||
        !set_item(r, "requested_mode", to_python(mode_name(o.mode))) || !set_item(r, "state", to_python(o.state)) ||
        !set_item(r, "scope", std::move(scope)) || !set_item(r, "probe", std::move(probe)) ||
        !set_item(r, "certificate_replay", std::move(replay)))
        return {};
    const std::uint64_t before = o.interaction_evaluation_count_before, after = o.interaction_evaluation_count_after;
    const std::pair<const char*, std::uint64_t> counts[] = {
        {"numerical_candidate_count", numerical_candidates},
        {"uncertified_candidate_count", uncertified},
        {"rejected_hypothesis_count", rejected},
        {"exact_certified_relation_count", certified},
        {"applied_relation_count", o.applied_relation_count},
        {"interaction_evaluation_count_before", before},
        {"interaction_evaluation_count_after", after},
        {"interaction_evaluation_savings", after > before ? 0 : before - after},
        {"current_count_before", o.current_count_before},
        {"current_count_after", o.current_count_after},
        {"contribution_count_before", o.contribution_count_before},
        {"contribution_count_after", o.contribution_count_after},
        {"scale_copy_row_count", o.scale_copy_row_count}};
    for (const auto& [key, value] : counts)
        if (!set_item(r, key, to_python(value))) return {};

    const std::size_t shown = std::min(certificates.size(), kReportedCertificates);
    PyRef listed = PyRef::steal(PyList_New(0));
    if (!listed) return {};
    for (std::size_t k = 0; k < shown; ++k) {
        PyRef c = certificate_dict(o, certificates[k]);
        // PyList_Append takes its own reference, so the local one can be dropped at the end of
        // each pass.
        if (!c || PyList_Append(listed.get(), c.get()) < 0) return {};
    }
    PyRef reasons = list_from(discovery.retained_rejections, reason_dict);
    if (!reasons || !set_item(r, "certificates", std::move(listed)) ||
        !set_item(r, "certificate_count", to_python(static_cast<std::uint64_t>(certificates.size()))) ||
        !set_item(r, "certificates_truncated", to_python(certificates.size() > kReportedCertificates)) ||
        !set_item(r, "rejected_candidates", std::move(reasons)))
        return {};

    // Diagnostics of the rejected candidates.
    const std::uint64_t retained = discovery.retained_rejections.size();
    // Evidence mode describes rejections through the digest alone, so any retained row contradicts
    // the policy text written below and ends the report with a ValueError.
    if (evidence.decision && retained != 0) {
        PyErr_SetString(PyExc_ValueError, "authenticated raw relation diagnostics must use zero retained rows");
        return {};
    }
    // With no retained rejections the rows array is empty, but the document is still hashed, so
    // retained_sha256 is present in every completed report.
    json::Array rows;
    for (const std::string& reason : discovery.retained_rejections) {
        json::Object row;
        row.insert_or_assign("reason", json::Value(reason));
        rows.push_back(json::Value(std::move(row)));
    }
    json::Object retained_doc;
    retained_doc.insert_or_assign("abi", json::Value("pyvorantel-rejected-relation-diagnostics-v1"));
    retained_doc.insert_or_assign("rows", json::Value(std::move(rows)));
    const auto retained_sha =
        canonical_digest(json::Value(std::move(retained_doc)), "native recurrence rejected diagnostics");
    if (!retained_sha) return {};
    // The census reuses the locals that feed the report's counts, so the two agree. Its keys are
    // part of the hashed content: the certified count is named certified_relation_count here,
    // without the exact_ prefix used in the report.
    json::Object census;
    census.insert_or_assign("abi", json::Value("pyvorantel-relation-discovery-full-census-v1"));
    census.insert_or_assign("tested_hypothesis_count", json::Value(discovery.tested_hypothesis_count));
    census.insert_or_assign("numerical_candidate_count", json::Value(numerical_candidates));
    census.insert_or_assign("verification_rejected_count", json::Value(verification_rejected));
    census.insert_or_assign("uncertified_candidate_count", json::Value(uncertified));
    census.insert_or_assign("rejected_hypothesis_count", json::Value(rejected));
    census.insert_or_assign("applied_relation_count", json::Value(o.applied_relation_count));
    census.insert_or_assign("certified_relation_count", json::Value(certified));
    census.insert_or_assign("runtime_parameter_schema_sha256", optional_json(evidence.runtime_parameter_schema));
    census.insert_or_assign("candidate_observation_batch_sha256", optional_json(evidence.candidate_batch));
    census.insert_or_assign("verification_observation_batch_sha256", optional_json(evidence.verification_batch));
    census.insert_or_assign("decision_sha256", optional_json(evidence.decision));
    census.insert_or_assign("rejection_decision_sha256", json::Value(discovery.rejection_root));
    const auto census_sha = canonical_digest(json::Value(std::move(census)), "native recurrence relation census");
    if (!census_sha) return {};

    PyRef diagnostics = PyRef::steal(PyDict_New());
    if (!diagnostics) return {};
    PyObject* g = diagnostics.get();
    const std::uint64_t total = discovery.total_rejected_hypothesis_count;
    // Truncated means that fewer rows were kept than were rejected: 16 of 40 gives true, 5 of 5
    // gives false. In evidence mode nothing is retained, so a single rejection already makes it
    // true.
    if (!set_item(g, "total_rejected_hypothesis_count", to_python(total)) ||
        !set_item(g, "retained_count", to_python(retained)) || !set_item(g, "truncated", to_python(retained < total)) ||
        !set_item(g, "truncation_policy",
                  to_python(std::string_view(evidence.decision ? "none-authenticated-full-rejection-digest-v1"
                                                               : "first-16-in-canonical-discovery-order-v1"))) ||
        !set_item(g, "retained_sha256", to_python(*retained_sha)) ||
        !set_item(g, "full_census_sha256", to_python(*census_sha)) ||
        !set_item(g, "full_rejection_sha256", to_python(discovery.rejection_root)) ||
        !set_item(r, "rejected_candidate_diagnostics", std::move(diagnostics)) ||
        !set_item(r, "follow_up_boundary", to_python(kFollowUpBoundary)))
        return {};
    return report;
}

}  // namespace corvesta::python
