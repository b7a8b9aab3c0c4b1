// Targets against the host, payload targets against the producer, runtime
// capability lists and the evaluator families of portable artifacts.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/foundations/cpu_features.hpp"
#include "core/artifact/targets.hpp"

namespace corvesta::artifact {
namespace {

// Checks which targets and capabilities an artifact may declare. A producer target is measured
// against the running host, a payload target against the producer target, and a capability list
// against the table of known ids. The resulting capability set then decides whether a portable
// artifact holds evaluators it may not carry. The expected messages name x86_64-unknown-linux-gnu
// as the runtime target, so these tests assume such a host.
Target target(std::string triple, std::vector<std::string> features) {
    return {std::move(triple), std::move(features)};
}

TEST(ArtifactTarget, TableOfTargets) {
    struct Case {
        const char* label;
        Target target;
        // Holds the whole error because the kind varies: a malformed feature list is an Artifact
        // error, while a well-formed target that this host cannot serve is a Compatibility error.
        std::optional<CorvestaError> error;
    };
    // Sorting is strict, so a repeated feature fails with the same message as a wrong order. For
    // {"neon", "sse2", "sve"} the message lists only the two features the host lacks and leaves
    // out sse2.
    const std::vector<Case> cases = {
        {"portable", target("portable-64le", {}), std::nullopt},
        {"portable with features", target("portable-64le", {"sse2"}),
         CorvestaError::compatibility("producer target \"portable-64le\" must not require CPU features")},
        {"always present", target("x86_64-unknown-linux-gnu", {"fxsr", "sse", "sse2"}), std::nullopt},
        {"unsorted", target("x86_64-unknown-linux-gnu", {"sse2", "sse"}),
         CorvestaError::artifact("producer target CPU features must be sorted and unique")},
        {"repeated", target("x86_64-unknown-linux-gnu", {"avx", "avx"}),
         CorvestaError::artifact("producer target CPU features must be sorted and unique")},
        {"upper case", target("x86_64-unknown-linux-gnu", {"SSE2"}),
         CorvestaError::artifact("producer target CPU feature \"SSE2\" is not a canonical feature ID")},
        {"empty id", target("x86_64-unknown-linux-gnu", {""}),
         CorvestaError::artifact("producer target CPU feature \"\" is not a canonical feature ID")},
        {"unknown to the host", target("x86_64-unknown-linux-gnu", {"neon", "sse2", "sve"}),
         CorvestaError::compatibility("producer requires unavailable CPU features [\"neon\", \"sve\"]")},
        {"foreign triple", target("aarch64-unknown-linux-gnu", {}),
         CorvestaError::compatibility("producer target \"aarch64-unknown-linux-gnu\" is incompatible with runtime "
                                      "target \"x86_64-unknown-linux-gnu\"")},
        {"triple case matters", target("X86_64-unknown-linux-gnu", {}),
         CorvestaError::compatibility("producer target \"X86_64-unknown-linux-gnu\" is incompatible with runtime "
                                      "target \"x86_64-unknown-linux-gnu\"")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // The second argument becomes the subject of the message, as in "producer requires
        // unavailable CPU features".
        const Status st = check_artifact_target(c.target, "producer");
        if (c.error) {
            ASSERT_FALSE(st);
            EXPECT_EQ(st.error(), *c.error);
        } else {
            EXPECT_TRUE(st) << st.error().message;
        }
    }
}

TEST(ArtifactTarget, HostFeaturesPassAndAMissingOneIsNamed) {
    const Target host = host_target();
    EXPECT_EQ(host.triple, "x86_64-unknown-linux-gnu");
    // The host's own target has to pass its own check, which also requires its feature list to be
    // sorted, unique and made of canonical ids.
    EXPECT_TRUE(check_artifact_target(host, "payload a"));
    // A feature of the table that this host lacks, if there is one.
    for (std::string_view name : kHostCpuFeatureNames) {
        // Skips features the host has, so the first absent one is tested. On a host with the full
        // table the loop ends without checking anything.
        if (std::find(host.cpu_features.begin(), host.cpu_features.end(), name) != host.cpu_features.end()) continue;
        // A list of one feature is sorted and unique by nature, so availability is the rule being
        // tested.
        const Status st = check_artifact_target(target("x86_64-unknown-linux-gnu", {std::string(name)}), "payload a");
        ASSERT_FALSE(st);
        EXPECT_EQ(st.error(), CorvestaError::compatibility("payload a requires unavailable CPU features [\"" +
                                                           std::string(name) + "\"]"));
        break;
    }
}

// The payload must match the producer exactly. Needing fewer features, {"avx"} against {"avx",
// "avx2"}, is still a mismatch.
TEST(PayloadTarget, MustRepeatTheProducerTarget) {
    const Target producer = target("x86_64-unknown-linux-gnu", {"avx", "avx2"});
    EXPECT_TRUE(check_payload_target(producer, producer, "lib/k.so"));
    const Status features = check_payload_target(producer, target("x86_64-unknown-linux-gnu", {"avx"}), "lib/k.so");
    ASSERT_FALSE(features);
    EXPECT_EQ(features.error(), CorvestaError::compatibility("payload \"lib/k.so\" CPU features {\"avx\"} do not match "
                                                             "producer CPU features {\"avx\", \"avx2\"}"));
    // Here the triple and the features both differ, and the triple is the one reported, so it is
    // compared first.
    const Status triple = check_payload_target(producer, target("portable-64le", {}), "lib/k.so");
    ASSERT_FALSE(triple);
    EXPECT_EQ(triple.error(),
              CorvestaError::compatibility("payload \"lib/k.so\" target \"portable-64le\" does not match "
                                           "producer target \"x86_64-unknown-linux-gnu\""));
    // This list is unsorted and also differs from the producer's. The Artifact error shows that
    // the form of the payload target is checked before the comparison.
    const Status label = check_payload_target(producer, target("x86_64-unknown-linux-gnu", {"b", "a"}), "lib/k.so");
    ASSERT_FALSE(label);
    EXPECT_EQ(label.error(), CorvestaError::artifact("payload lib/k.so target CPU features must be sorted and unique"));
}

TEST(RuntimeCapabilities, TableOfLists) {
    const std::string dag = "corvesta.eager-dag.complex-f64.v1";
    const std::string arena = "eager-direct-arena-v1";
    struct Case {
        const char* label;
        std::vector<std::string> ids;
        std::optional<std::string> error;
    };
    // The order of the rules matters for input that breaks several. {arena, dag, arena} is both
    // unsorted and repeated, and the duplicate is reported. The list with unknown ids is sorted,
    // so it reaches the last rule, which names each unknown id.
    const std::vector<Case> cases = {
        {"sorted known", {dag, arena}, std::nullopt},
        {"empty", {}, "L must contain at least one capability"},
        {"unsorted", {arena, dag}, "L must be sorted"},
        {"duplicates before order", {arena, dag, arena}, "L must not contain duplicates"},
        {"unknown", {dag, "x.v1", "y.v1"}, "L contains unsupported capabilities: x.v1, y.v1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const Result<CapabilitySet> r = check_runtime_capability_ids(c.ids, "L");
        if (c.error) {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error(), CorvestaError::artifact(*c.error));
        } else {
            ASSERT_TRUE(r) << r.error().message;
            // On success the ids come back as a set, the form the evaluator check below takes.
            EXPECT_EQ(*r, CapabilitySet(c.ids.begin(), c.ids.end()));
        }
    }
    // Every identifier of the table is accepted.
    for (std::string_view id : kKnownRuntimeCapabilityIds)
        EXPECT_TRUE(check_runtime_capability_ids(std::vector<std::string>{std::string(id)}, "L")) << id;
}

TEST(RuntimeCapabilities, PortableArtifactsCarryNoTargetSpecificEvaluators) {
    // The same set is tried with two triples, so the different outcome can come only from the
    // triple.
    const CapabilitySet asm_set{"symbolica.compiled-asm.complex-f64.v1"};
    const Status portable = check_portable_evaluator_kinds("portable-64le", asm_set);
    ASSERT_FALSE(portable);
    EXPECT_EQ(portable.error(),
              CorvestaError::compatibility("portable-64le process artifacts cannot contain C++, ASM, or legacy JIT "
                                           "evaluators; those evaluator families remain target-specific"));
    EXPECT_TRUE(check_portable_evaluator_kinds("x86_64-unknown-linux-gnu", asm_set));
    // The portable triple does not rule out evaluators as such; a capability outside the
    // target-specific families is accepted.
    EXPECT_TRUE(check_portable_evaluator_kinds("portable-64le", CapabilitySet{"tarnex.application.complex-f64.v1"}));
}

}  // namespace
}  // namespace corvesta::artifact
