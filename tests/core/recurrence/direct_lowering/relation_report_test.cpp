// The relation-discovery report of a lowering result: its member order, the
// certificate sample and its truncation, the saved work, and the digests,
// recomputed in the embedded interpreter with hashlib, struct and json.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "python/recurrence_relation_report.hpp"
#include "tests/core/recurrence/input/embedded_generator.hpp"

namespace corvesta::recurrence {
namespace {

using corvesta::testing::EmbeddedGenerator;
using python::PyRef;

// Adds nothing of its own; it gives the suite its name and the embedded interpreter.
class RelationReport : public EmbeddedGenerator {};

// An outcome filled in by hand, with numbers chosen to reach the report's edge cases: more
// certificates than the sample shows, more rejections than are retained, and more work after than
// before. Fields left alone, such as the numerical candidate count, show up in the report as 0 or
// None.
RelationDiscoveryOutcome outcome() {
    RelationDiscoveryOutcome o;
    o.color_accuracy = "lc";
    o.algorithm = "recurrence-exact-rational-row-vector-replay-v1";
    o.state = "exact-certified-applied";
    o.seed = 7;
    o.mode = RelationDiscoveryMode::CertifiedReuse;
    // The report prints this number as a name, "contracted-color-union".
    o.lc_flow_layout = 2;
    o.precision_digits = 80;
    o.probe_count = 2;
    o.verification_probe_count = 3;
    o.discovery.effective_projection_count = 5;
    // One more than the sixteen the report lists, so the list must be cut and marked as truncated
    // while the count and the set digest still cover all seventeen.
    for (std::uint32_t k = 0; k < 17; ++k) {
        RelationCertificate c;
        // With k = 15 the last listed certificate belongs to current 35.
        c.current_id = 20 + k;
        c.representative_id = k;
        // -3/2 + (k/7) i, reduced.
        c.factor = {ExactRational::new_normalized(-3, 2).value(), ExactRational::new_normalized(k, 7).value()};
        c.current_term_vector_sha256 = std::string(64, 'a');
        c.representative_term_vector_sha256 = std::string(64, 'b');
        // Gives each certificate a different 64-digit proof, in the same form as "%064x" in the
        // Python check.
        c.proof_sha256 = fmt::format("{:064x}", k);
        o.discovery.certificates.push_back(c);
    }
    // Two reasons are kept out of thirteen rejections, so the diagnostics must say they are
    // truncated.
    o.discovery.retained_rejections = {"current 4 and representative 1 collided numerically without an exact relation",
                                       "current 9 and representative 2 failed exact certificate replay"};
    // Appears twice in the report's digests: directly as the full rejection digest, and inside the
    // census as the rejection decision.
    o.discovery.rejection_root = std::string(64, 'c');
    o.discovery.tested_hypothesis_count = 30;
    o.discovery.rejected_hypothesis_count = o.discovery.total_rejected_hypothesis_count = 13;
    // The report gives this as the number of uncertified candidates.
    o.discovery.unscreened_current_count = 2;
    o.exact_certified_relation_count = 17;
    o.applied_relation_count = o.scale_copy_row_count = 17;
    o.current_count_before = o.current_count_after = 40;
    // Ten evaluations before and twelve after would make the saving negative; the report must give
    // 0 and not a wrapped unsigned number.
    o.contribution_count_before = o.interaction_evaluation_count_before = 10;
    o.interaction_evaluation_count_after = 12;  // more than before: no savings
    o.contribution_count_after = 29;
    return o;
}

TEST_F(RelationReport, MembersSampleAndDigests) {
    PyRef report = python::build_relation_discovery_report(outcome());
    ASSERT_TRUE(report);
    PyRef globals = run("import hashlib, json, struct\n");
    ASSERT_TRUE(globals);
    // The dictionary takes its own reference, so `report` and the script's globals both keep the
    // object alive.
    ASSERT_EQ(PyDict_SetItemString(globals.get(), "report", report.get()), 0);
    // Python dictionaries keep insertion order, so comparing the key list checks the member order
    // too. The certificate set digest is rebuilt byte by byte: a label, the count as eight
    // little-endian bytes, then for each certificate two four-byte ids, four decimal strings each
    // preceded by its length, and three hex digests as text. Since 7/7 enters as "1" and "1",
    // unreduced fractions would change the hash. The other digests hash JSON with sorted keys and
    // no spaces.
    const char* check = R"(
assert list(report) == [
    "schema_version", "requested_mode", "state", "scope", "probe", "certificate_replay", "numerical_candidate_count",
    "uncertified_candidate_count", "rejected_hypothesis_count", "exact_certified_relation_count",
    "applied_relation_count", "interaction_evaluation_count_before", "interaction_evaluation_count_after",
    "interaction_evaluation_savings", "current_count_before", "current_count_after", "contribution_count_before",
    "contribution_count_after", "scale_copy_row_count", "certificates", "certificate_count", "certificates_truncated",
    "rejected_candidates", "rejected_candidate_diagnostics", "follow_up_boundary"], list(report)
assert report["requested_mode"] == "certified-reuse" and report["state"] == "exact-certified-applied"
assert report["scope"]["lc_flow_layout"] == "contracted-color-union"
assert report["interaction_evaluation_savings"] == 0
assert report["uncertified_candidate_count"] == 2 and report["numerical_candidate_count"] == 0
assert report["certificate_count"] == 17 and report["certificates_truncated"] is True
assert len(report["certificates"]) == 16
first, last = report["certificates"][0], report["certificates"][15]
assert first["factor_exact_rational"] == {"real_numerator": "-3", "real_denominator": "2",
                                          "imag_numerator": "0", "imag_denominator": "1"}
assert last["factor_exact_rational"]["imag_numerator"] == "15" and last["current_id"] == 35
assert report["certificate_replay"]["status"] == "verified"
h = hashlib.sha256(b"pyvorantel-recurrence-relation-certificate-set-v1" + struct.pack("<Q", 17))
for k in range(17):
    h.update(struct.pack("<II", 20 + k, k))
    from fractions import Fraction
    f = Fraction(k, 7)
    for text in ("-3", "2", str(f.numerator), str(f.denominator)):
        h.update(struct.pack("<Q", len(text)) + text.encode())
    h.update(b"a" * 64 + b"b" * 64 + ("%064x" % k).encode())
assert report["certificate_replay"]["certificate_set_sha256"] == h.hexdigest()
canonical = lambda v: hashlib.sha256(json.dumps(v, sort_keys=True, separators=(",", ":")).encode()).hexdigest()
d = report["rejected_candidate_diagnostics"]
assert report["rejected_candidates"] == [{"reason": r} for r in (
    "current 4 and representative 1 collided numerically without an exact relation",
    "current 9 and representative 2 failed exact certificate replay")]
assert (d["total_rejected_hypothesis_count"], d["retained_count"], d["truncated"]) == (13, 2, True)
assert d["retained_sha256"] == canonical({"abi": "pyvorantel-rejected-relation-diagnostics-v1",
                                         "rows": report["rejected_candidates"]})
assert d["full_census_sha256"] == canonical({
    "abi": "pyvorantel-relation-discovery-full-census-v1", "tested_hypothesis_count": 30,
    "numerical_candidate_count": 0, "verification_rejected_count": 0, "uncertified_candidate_count": 2,
    "rejected_hypothesis_count": 13, "applied_relation_count": 17, "certified_relation_count": 17,
    "runtime_parameter_schema_sha256": None, "candidate_observation_batch_sha256": None,
    "verification_observation_batch_sha256": None, "decision_sha256": None, "rejection_decision_sha256": "c" * 64})
assert d["full_rejection_sha256"] == "c" * 64
assert report["probe"]["effective_projection_count"] == 5 and report["probe"]["verification_probe_count"] == 3
)";
    // The same dictionary serves as globals and locals. With separate ones, the names the script
    // defines would be locals, and its lambda couldn't see any import made there. The call returns
    // a new reference, or null if the script raised, and `steal` takes it over.
    PyRef ran = PyRef::steal(PyRun_String(check, Py_file_input, globals.get(), globals.get()));
    // A failed Python assert arrives here as an exception and ends the script, so the text
    // describes only the first failure.
    ASSERT_TRUE(ran) << take_exception_text();
}

}  // namespace
}  // namespace corvesta::recurrence
