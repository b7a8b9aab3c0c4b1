// ArtifactManifest::validate: one valid manifest, then a table of single
// changes, each refused with its kind and exact message (first failure wins).
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "core/artifact/manifest.hpp"

namespace corvesta::artifact {
namespace {

// Parentheses matter here: braces would choose the list constructor and build the two characters
// '@' and 'a' instead of 64 times 'a'. The result meets the rule of 64 lowercase hexadecimal
// characters, so it can serve wherever the manifest wants a digest.
const std::string kHex64(64, 'a');
// Sorts before kArena: the two texts first differ after "recurrence-", where 'c' comes before 'd'.
// The lists below rely on this order, since validation refuses unsorted runtime capabilities.
const std::string kLc = "corvesta.recurrence-color.lc.v1";
const std::string kArena = "corvesta.recurrence-direct-arena.complex-f64.v1";

// Builds a new manifest by value on each call, so a change made by one case can't reach the next.
// Several fields depend on each other (capabilities, PDG lists, default id, versions). Whoever
// edits one must keep the others in step, or the cases below will report this fault instead of
// their own.
ArtifactManifest valid_manifest() {
    ArtifactManifest m;
    m.schema_version = 3;
    // A set may hold the two processes built below; the single-process kind is refused unless
    // there is exactly one.
    m.kind = ArtifactKind::ProcessSet;
    m.artifact_id = kHex64;
    m.created_utc = "2024-05-01T12:00:00Z";
    // The version has to agree with engine_version in the runtime block. The target lists no CPU
    // features, which is why a payload whose target names "sse2" is refused later. The absent
    // optionals are valid, whereas a present digest or revision must be well formed.
    m.producer =
        Producer{"pyvorantel", "1.0.0",     VersionSet{1, 1, 9, 3, 1, std::nullopt, 1}, Target{"portable-64le", {}},
                 std::nullopt, std::nullopt};
    // The restriction is absent, which is allowed; an empty string in its place is refused. The 9
    // is the compiled schema that validation requires.
    m.model = ArtifactModel{"sm", ModelSourceKind::BuiltInSm, kHex64, 9, std::nullopt};
    m.configuration = ArtifactConfiguration{1, "config/requested.toml", "config/effective.toml", {}};
    ArtifactProcess p;
    p.id = "ee_mumu";
    // Two particles stand on each side of '>', four in total, and external_pdgs must have that
    // same count.
    p.expression = "e+ e- > mu+ mu-";
    p.color_accuracy = "lc";
    // Follows the order of the expression, incoming particles first: e+ is -11, e- is 11, mu+ is
    // -13 and mu- is 13.
    p.external_pdgs = {-11, 11, -13, 13};
    p.physics_path = "processes/ee_mumu/physics.json";
    p.required_runtime_capabilities = {kLc};
    // Applying {1, 0, 2, 3} to [-11, 11, -13, 13] exchanges the first two entries and gives [11,
    // -11, -13, 13], the alias's own list. Positions 0 and 1 are incoming, 2 and 3 outgoing, so no
    // particle changes sides.
    p.aliases.push_back({"ee_mumu_swapped", "e- e+ > mu+ mu-", {11, -11, -13, 13}, {1, 0, 2, 3}});
    ArtifactProcess q = p;
    q.id = "ee_tautau";
    q.expression = "e+ e- > ta+ ta-";
    q.external_pdgs = {-11, 11, -15, 15};
    q.physics_path = "processes/ee_tautau/physics.json";
    q.required_runtime_capabilities = {kArena};
    // The copy brought p's alias along. Keeping it would repeat the id "ee_mumu_swapped" and leave
    // muon PDGs under a tau process.
    q.aliases.clear();
    // The cases address processes by index: 0 is ee_mumu with the alias, 1 is ee_tautau without
    // one.
    m.processes = {p, q};
    m.default_process_id = "ee_mumu";
    // The capability list must be sorted and equal to the union of what the processes declare: p
    // gives kLc, q gives kArena. Changing either process's list means changing this one too.
    m.runtime = ArtifactRuntime{"corvesta", "1.0.0", "model/execution.json", {kLc, kArena}, std::nullopt};
    m.payloads.push_back(Payload{"a.json", PayloadRole::RuntimePhysics, "application/json", 1, kHex64, false,
                                 std::nullopt, std::nullopt});
    // The revision is optional but may not be empty once present, and the same entry without a
    // patch digest is valid.
    m.dependencies.push_back(Dependency{"fmt", "9.1", "https://x", "MIT", kHex64, std::string("r1"), std::nullopt});
    m.extensions["artifact_identity"] = json::Value(json::Object());
    // The identity marker that validation looks for among the extensions. When it is gone, the
    // manifest is refused as a Compatibility error asking for regeneration, not as a malformed
    // one.
    json::Object marker;
    marker.insert_or_assign("kind", json::Value("pyvorantel-runtime-payload-identity"));
    marker.insert_or_assign("schema_version", json::Value(std::uint64_t{1}));
    m.extensions["artifact_identity"] = json::Value(std::move(marker));
    return m;
}

// Covers both accepted shapes: a set of two processes, and a single process derived from it.
TEST(ManifestValidation, TheValidManifestPasses) {
    // The message is only evaluated when the expectation fails, so error() is not called on a
    // successful status.
    const Status st = valid_manifest().validate();
    EXPECT_TRUE(st) << st.error().message;
    ArtifactManifest one = valid_manifest();
    one.kind = ArtifactKind::Process;
    // Removes ee_tautau. The default id "ee_mumu" still names the process that remains.
    one.processes.pop_back();
    // With ee_tautau gone the union of process capabilities is just kLc; leaving kArena in the
    // list would break the union rule.
    one.runtime.required_runtime_capabilities = {kLc};
    EXPECT_TRUE(one.validate());
}

// Each row damages a new valid manifest and states the one error expected. Where a row breaks more
// than one rule, the expected message also fixes the order of the checks, so moving a check inside
// validate can fail rows whose own rule still works.
TEST(ManifestValidation, TableOfFaults) {
    using K = CorvestaErrorKind;
    struct Case {
        const char* label;
        // The lambdas take auto&, and this signature fixes their parameter to a manifest they may
        // modify. Some alias rows keep all but one property intact: {2, 1, 0, 3} is a complete
        // permutation but puts outgoing particle 2 at incoming position 0, and "e- > e+ mu+ mu-"
        // still has four particles but splits them 1 and 3 instead of 2 and 2.
        std::function<void(ArtifactManifest&)> change;
        // The kind separates three sorts of refusal: Security for paths that are not normalized,
        // confined and relative, Compatibility for versions, engines, producers and targets that
        // do not fit, and Artifact for content that is malformed or contradicts itself.
        K kind;
        // Compared as a whole, including quoting: a backslash or a quotation mark inside a quoted
        // value appears escaped in the message, so the path a\b is reported with two backslashes.
        // Positions count from zero: in the adjustment row the first entry is valid and the second
        // is reported as adjustment 1.
        std::string message;
    };
    // Some single changes have side effects that must stay unreported. Renaming process 0 to "a/b"
    // also leaves the default id without a target, and clearing its capabilities also breaks the
    // union, yet the process's own fault is expected. In the union row the added name starts with
    // 't' and goes last, so the list remains sorted and only the union rule can fail.
    const std::vector<Case> cases = {
        {"artifact id", [](auto& m) { m.artifact_id = std::string(64, 'A'); }, K::Artifact,
         "artifact_id must be 64 lowercase hexadecimal characters"},
        {"time stamp before producer",
         [](auto& m) {
             // A blank stands where the valid stamp has its 'T'; the rest has the usual date-time
             // form.
             m.created_utc = "2024-01-01 00:00:00Z";
             // A second fault that would be a Compatibility error by itself. Expecting the time
             // stamp message shows that created_utc is checked before the producer.
             m.producer.distribution = "other";
         },
         K::Artifact, "created_utc \"2024-01-01 00:00:00Z\" is not an RFC 3339 date-time"},
        {"identity marker", [](auto& m) { m.extensions.clear(); }, K::Compatibility,
         "artifact predates the required runtime-payload identity contract; regenerate it with the current pyVoranTel"},
        {"producer", [](auto& m) { m.producer.distribution = "other"; }, K::Compatibility,
         "unsupported artifact producer \"other\"; expected pyvorantel"},
        {"producer version", [](auto& m) { m.producer.version = "1.0.0-dev.1"; }, K::Compatibility,
         "artifact producer/runtime version 1.0.0-dev.1/1.0.0 is incompatible with Corvesta 1.0.0"},
        {"engine version", [](auto& m) { m.runtime.engine_version = "1.0"; }, K::Compatibility,
         "artifact producer/runtime version 1.0.0/1.0 is incompatible with Corvesta 1.0.0"},
        {"python api", [](auto& m) { m.producer.versions.python_api = 2; }, K::Compatibility,
         "artifact python API version 2 is incompatible with required version 1; regenerate the artifact"},
        {"c abi", [](auto& m) { m.producer.versions.c_abi = 0; }, K::Compatibility,
         "artifact C ABI version 0 is incompatible with required version 1; regenerate the artifact"},
        {"engine", [](auto& m) { m.runtime.engine = "Corvesta"; }, K::Compatibility,
         "unsupported runtime engine \"Corvesta\""},
        {"producer target", [](auto& m) { m.producer.target.triple = "aarch64-apple-darwin"; }, K::Compatibility,
         "producer target \"aarch64-apple-darwin\" is incompatible with runtime target \"x86_64-unknown-linux-gnu\""},
        {"payload target", [](auto& m) { m.payloads[0].target = Target{"portable-64le", {"sse2"}}; }, K::Compatibility,
         "payload \"a.json\" CPU features {\"sse2\"} do not match producer CPU features {}"},
        {"git revision", [](auto& m) { m.producer.git_revision = std::string(40, 'F'); }, K::Artifact,
         "producer.git_revision must be 40 lowercase hexadecimal characters"},
        {"native build inputs", [](auto& m) { m.producer.native_build_inputs_sha256 = "x"; }, K::Artifact,
         "producer.native_build_inputs_sha256 must be 64 lowercase hexadecimal characters"},
        {"model digest", [](auto& m) { m.model.content_sha256 = ""; }, K::Artifact,
         "model content_sha256 must be 64 lowercase hexadecimal characters"},
        {"empty restriction", [](auto& m) { m.model.restriction = ""; }, K::Artifact,
         "model name and any model restriction must be non-empty"},
        {"compiled schema", [](auto& m) { m.model.compiled_schema_version = 8; }, K::Compatibility,
         "compiled model schema 8 is incompatible with required schema 9"},
        {"toml schema", [](auto& m) { m.configuration.toml_schema_version = 2; }, K::Compatibility,
         "configuration TOML schema 2 is incompatible with required schema 1"},
        {"requested path", [](auto& m) { m.configuration.requested_path = "../x.toml"; }, K::Security,
         "requested configuration path \"../x.toml\" is not a normalized confined relative path"},
        {"effective path", [](auto& m) { m.configuration.effective_path = "/etc/x"; }, K::Security,
         "effective configuration path \"/etc/x\" is not a normalized confined relative path"},
        {"adjustment", [](auto& m) { m.configuration.adjustments = {{"a", "b"}, {"c", ""}}; }, K::Artifact,
         "configuration adjustment 1 requires non-empty path and reason"},
        {"evaluator manifest path", [](auto& m) { m.runtime.evaluator_manifest_path = "a\\b"; }, K::Security,
         "evaluator manifest path \"a\\\\b\" is not a normalized confined relative path"},
        {"runtime capabilities unsorted before processes",
         [](auto& m) {
             m.runtime.required_runtime_capabilities = {kLc, kArena};
             // Puts kArena before kLc. The contents still equal the union, so the order is the
             // only thing wrong with this list.
             std::swap(m.runtime.required_runtime_capabilities[0], m.runtime.required_runtime_capabilities[1]);
             // Breaks the processes as well, since the default id "ee_mumu" now names nothing. The
             // sort error must still be the one reported.
             m.processes[0].id = "-";
         },
         K::Artifact, "runtime.required_runtime_capabilities must be sorted"},
        {"api bundle path", [](auto& m) { m.runtime.api_bundle_path = "api/"; }, K::Security,
         "API bundle path \"api/\" is not a normalized confined relative path"},
        {"no process", [](auto& m) { m.processes.clear(); }, K::Artifact, "artifact must contain at least one process"},
        {"single-process kind", [](auto& m) { m.kind = ArtifactKind::Process; }, K::Artifact,
         "pyvorantel-process artifacts must contain exactly one process"},
        {"process id", [](auto& m) { m.processes[0].id = "a/b"; }, K::Artifact, "invalid process id \"a/b\""},
        {"physics path", [](auto& m) { m.processes[0].physics_path = "./p.json"; }, K::Security,
         "runtime physics path \"./p.json\" is not a normalized confined relative path"},
        {"two particles",
         [](auto& m) {
             m.processes[0].external_pdgs = {1, 2};
             // One particle on each side agrees with the two PDGs, so neither the arrow rule nor
             // the count rule is broken and only the minimum of three particles is.
             m.processes[0].expression = "a > b";
         },
         K::Artifact, "process ee_mumu has an empty expression or fewer than three external particles"},
        {"no arrow", [](auto& m) { m.processes[0].expression = "e+ e- mu+ mu-"; }, K::Artifact,
         "process \"ee_mumu\" expression must contain one '>' with particles on both sides"},
        {"particle count", [](auto& m) { m.processes[0].expression = "e+ e- > mu+"; }, K::Artifact,
         "process \"ee_mumu\" expression particle count does not match external_pdgs"},
        {"color accuracy", [](auto& m) { m.processes[0].color_accuracy = "LC"; }, K::Artifact,
         "process ee_mumu has unsupported color accuracy \"LC\""},
        {"process capabilities", [](auto& m) { m.processes[0].required_runtime_capabilities.clear(); }, K::Artifact,
         "process \"ee_mumu\".required_runtime_capabilities must contain at least one capability"},
        {"duplicate process", [](auto& m) { m.processes[1].id = "ee_mumu"; }, K::Artifact,
         "duplicate public process id \"ee_mumu\""},
        {"alias named like an earlier process",
         [](auto& m) { m.processes[1].aliases = {{"ee_mumu", "e+ e- > ta+ ta-", {-11, 11, -15, 15}, {0, 1, 2, 3}}}; },
         K::Artifact, "duplicate or invalid process alias id \"ee_mumu\""},
        {"alias id", [](auto& m) { m.processes[0].aliases[0].id = "~a"; }, K::Artifact,
         "invalid process alias id \"~a\""},
        {"alias without expression", [](auto& m) { m.processes[0].aliases[0].expression.clear(); }, K::Artifact,
         "duplicate or invalid process alias id \"ee_mumu_swapped\""},
        {"alias permutation length", [](auto& m) { m.processes[0].aliases[0].external_permutation = {0, 1, 2}; },
         K::Artifact, "alias \"ee_mumu_swapped\" permutation has length 3, expected 4"},
        {"alias permutation values", [](auto& m) { m.processes[0].aliases[0].external_permutation = {0, 0, 2, 3}; },
         K::Artifact, "alias \"ee_mumu_swapped\" permutation is not a complete zero-based permutation"},
        {"alias expression", [](auto& m) { m.processes[0].aliases[0].expression = "e- e+"; }, K::Artifact,
         "alias \"ee_mumu_swapped\" expression must contain one '>' with particles on both sides"},
        {"alias crosses sides", [](auto& m) { m.processes[0].aliases[0].external_permutation = {2, 1, 0, 3}; },
         K::Artifact, "alias \"ee_mumu_swapped\" may only permute particles within the incoming and outgoing sides"},
        {"alias side counts", [](auto& m) { m.processes[0].aliases[0].expression = "e- > e+ mu+ mu-"; }, K::Artifact,
         "alias \"ee_mumu_swapped\" may only permute particles within the incoming and outgoing sides"},
        {"alias pdgs", [](auto& m) { m.processes[0].aliases[0].external_pdgs = {-11, 11, -13, 13}; }, K::Artifact,
         "alias \"ee_mumu_swapped\" external_pdgs [-11, 11, -13, 13] does not match external_permutation "
         "[1, 0, 2, 3]; expected [11, -11, -13, 13]"},
        {"union of capabilities",
         [](auto& m) { m.runtime.required_runtime_capabilities = {kLc, kArena, "tarnex.application.complex-f64.v1"}; },
         K::Artifact, "runtime.required_runtime_capabilities must equal the union of process capability declarations"},
        {"portable with asm",
         [](auto& m) {
             const std::string asm_id = "symbolica.compiled-asm.complex-f64.v1";
             // The new name starts with 's' and so sorts after kArena, which keeps this list in
             // order.
             m.processes[1].required_runtime_capabilities = {kArena, asm_id};
             // Repeats the addition so that the union rule still holds. What remains is the
             // conflict between an ASM evaluator and the portable-64le target of the producer.
             m.runtime.required_runtime_capabilities = {kLc, kArena, asm_id};
         },
         K::Compatibility,
         "portable-64le process artifacts cannot contain C++, ASM, or legacy JIT evaluators; those "
         "evaluator families remain target-specific"},
        {"default process", [](auto& m) { m.default_process_id = "p\"9"; }, K::Artifact,
         "default process id \"p\\\"9\" does not identify a process or alias"},
        {"no payload", [](auto& m) { m.payloads.clear(); }, K::Artifact, "artifact must declare at least one payload"},
        {"duplicate dependency", [](auto& m) { m.dependencies.push_back(m.dependencies[0]); }, K::Artifact,
         "invalid or duplicate dependency \"fmt\""},
        {"dependency without licence", [](auto& m) { m.dependencies[0].license.clear(); }, K::Artifact,
         "invalid or duplicate dependency \"fmt\""},
        {"dependency digest", [](auto& m) { m.dependencies[0].content_sha256 = "x"; }, K::Artifact,
         "dependency fmt content_sha256 must be 64 lowercase hexadecimal characters"},
        {"dependency patch digest", [](auto& m) { m.dependencies[0].patch_sha256 = "x"; }, K::Artifact,
         "dependency fmt patch_sha256 must be 64 lowercase hexadecimal characters"},
        {"dependency revision", [](auto& m) { m.dependencies[0].revision = ""; }, K::Artifact,
         "dependency fmt revision must be non-empty when present"},
    };
    for (const auto& c : cases) {
        // All rows fail at the same source lines below; the label in the trace tells which one it
        // was.
        SCOPED_TRACE(c.label);
        ArtifactManifest m = valid_manifest();
        c.change(m);
        const Status st = m.validate();
        // Fatal on purpose: the next line needs an error to read. A row that unexpectedly passes
        // validation therefore ends the test, and the rows after it do not run.
        ASSERT_FALSE(st);
        // Compares kind and message together, so the right text under the wrong kind fails too.
        EXPECT_EQ(st.error(), CorvestaError(c.kind, c.message));
    }
}

}  // namespace
}  // namespace corvesta::artifact
