// A command-line front end of the direct-plan codec, publication and proof
// digests, so that the Python tests can compare them with an independent
// implementation (tests/support/recurrence/direct_plan.py).
//
//   direct_plan_probe write FIXTURE OUT      write the payload of a fixture plan
//                                            ("topology-replay" or "all-flow-union")
//   direct_plan_probe decode FILE            decode a payload
//   direct_plan_probe publish FIXTURE DEST   publish a fixture's plan container
//   direct_plan_probe digests                the proof digests of fixed vectors
//   direct_plan_probe batch CASES            those runs, one a line of CASES
//                                            (tests/support/probe_batch.hpp)
//
// Each prints one JSON object; failures as {"ok": false, "kind", "message"}.
#include <fstream>
#include <iostream>

#include <fmt/format.h>

#include "core/recurrence/direct_plan/direct_codec.hpp"
#include "core/recurrence/direct_plan/direct_plan_container.hpp"
#include "tests/core/recurrence/direct_plan/direct_plan_fixture.hpp"
#include "tests/support/probe_batch.hpp"
#include "tests/support/probe_main.hpp"

namespace {

using namespace corvesta;
using test_probe::json_string;
using test_probe::read_file;
// A reference to the shared reporter, so that a failing step in run can report its error and hand
// back the exit status in one return statement.
constexpr auto& report = test_probe::report_error;

// Both fixtures go through from_parts, so the plan handed back is assembled and validated, not raw
// parts. An unknown name becomes an ordinary error result, which run reports in the same way as a
// plan that validation refuses.
Result<DirectRecurrencePlan> fixture(std::string_view name) {
    if (name == "topology-replay") return DirectRecurrencePlan::from_parts(test::topology_replay_parts());
    if (name == "all-flow-union") return DirectRecurrencePlan::from_parts(test::all_flow_union_parts());
    return fail_invalid_argument(fmt::format("unknown fixture {}", name));
}

// Gives a complete JSON value, quotes included: the hex digest on success, the error message as a
// JSON string on failure. Format fields filled from here must therefore have no quotes of their
// own, while those filled by a bare to_hex need them.
std::string hex(const Result<Sha256Digest>& d) { return d ? "\"" + to_hex(*d) + "\"" : json_string(d.error().message); }

int digests() {
    // The words include zero and the largest 64-bit value, and some repeat. Changing a value or
    // the order here calls for the same change in whatever the printed digests are compared with.
    const std::vector<std::uint64_t> words = {0, 0xFFFFFFFFFFFFFFFFull, 2, 0, 1, 1, 3};
    const std::vector<ExactComplexRational> factors = {test::factor(1, 1), test::factor(-3, 2, 1, 3)};
    const ClosureProofContributionFields c = test::fixture_contribution_fields();
    const ThreeLineTraversalCertificate three = test::fixture_three_line(0);
    const ReflectionCertificate reflection = test::fixture_reflection();
    const Sha256Digest selector = *closure_selector_domain_digest(words);
    // One candidate binds both certificates and the other neither, so the output covers the
    // present and the absent form of the two optional digests.
    const auto candidate = closure_candidate_digest(selector, c, three.proof_digest, reflection.proof_digest);
    const auto bare_candidate = closure_candidate_digest(selector, c, std::nullopt, std::nullopt);
    // The first candidate is passed twice, so the printed domain digest and count show how a
    // repeated candidate is treated.
    const auto domain = closure_candidate_domain_digest({*candidate, *bare_candidate, *candidate});
    const auto plan = DirectRecurrencePlan::from_parts(test::topology_replay_parts());
    std::cout << fmt::format(
        "{{\"ok\": true, \"selector_domain\": {}, \"selector_domain_empty\": {}, \"component_factors\": {}, "
        "\"component_factors_empty\": {}, \"parent_current\": {}, \"candidate\": {}, \"candidate_bare\": {}, "
        "\"candidate_domain\": \"{}\", \"candidate_domain_count\": {}, \"three_line\": \"{}\", \"closure_proof\": \"{}\"}}\n",
        hex(selector), hex(closure_selector_domain_digest({})), hex(closure_component_factors_digest(factors)),
        hex(closure_component_factors_digest({})), hex(closure_parent_current_digest(7, 2, 0xFFFFFFFEu)),
        hex(candidate), hex(bare_candidate), to_hex(domain->digest), domain->candidate_count,
        to_hex(three.proof_digest), to_hex(plan->parts().closure_proof_semantic_completeness_digest));
    return 0;
}

// Each command matches on its exact argument count as well as its name, so "write" with one
// operand too few falls through to the usage message. The return value is the exit status, and
// batch mode calls this same function for its cases.
int run(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() == 3 && args[0] == "write") {
        const auto plan = fixture(args[1]);
        if (!plan) return report(plan.error());
        // Encoding finishes before the output file is opened, so a refused plan or a failed
        // encoding leaves an existing OUT untouched.
        const auto bytes = encode_direct_plan_bytes(*plan);
        if (!bytes) return report(bytes.error());
        // The stream is a temporary that closes at the end of this statement, so the file is
        // flushed before the JSON line is printed. Binary mode keeps payload bytes that look like
        // newlines from being translated.
        std::ofstream(args[2], std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes->data()), static_cast<std::streamsize>(bytes->size()));
        std::cout << fmt::format("{{\"ok\": true, \"size\": {}, \"runtime_layout_digest\": \"{}\"}}\n", bytes->size(),
                                 to_hex(plan->runtime_layout_digest()));
        return 0;
    }
    if (args.size() == 2 && args[0] == "decode") {
        const std::vector<std::uint8_t> bytes = read_file(args[1]);
        const auto plan = decode_direct_plan(bytes);
        if (!plan) return report(plan.error());
        // Prints the same digest field as "write", so a payload can be followed through both
        // commands by comparing that one value.
        std::cout << fmt::format("{{\"ok\": true, \"runtime_layout_digest\": \"{}\"}}\n",
                                 to_hex(plan->runtime_layout_digest()));
        return 0;
    }
    if (args.size() == 3 && args[0] == "publish") {
        const auto plan = fixture(args[1]);
        if (!plan) return report(plan.error());
        const auto published = publish_direct_plan_container(args[2], *plan, std::nullopt);
        if (!published) return report(published.error());
        std::cout << fmt::format(
            "{{\"ok\": true, \"member_count\": {}, \"container_size_bytes\": {}, \"index_sha256\": \"{}\", "
            "\"plan_size_bytes\": {}, \"plan_sha256\": \"{}\"}}\n",
            published->member_count, published->container_size_bytes, to_hex(published->index_sha256),
            published->plan.size_bytes, to_hex(published->plan.sha256));
        return 0;
    }
    if (args.size() == 1 && args[0] == "digests") return digests();
    return test_probe::usage("direct_plan_probe write FIXTURE OUT | decode FILE | publish FIXTURE DEST | digests");
}

}  // namespace

int main(int argc, char** argv) {
    // Batch mode has to be recognised before run is called, because run has no "batch" command and
    // would answer with the usage message.
    if (corvesta::test_probe::is_batch(argc, argv))
        return corvesta::test_probe::run_batch("direct_plan_probe", argv[2], run);
    return run(argc, argv);
}
