// The payload inventory: role rules, confined keys without case collisions,
// manifest references, and the looser rule for evaluator payload paths.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "core/artifact/loaded_artifact.hpp"
#include "core/artifact/payload_inventory.hpp"
#include "core/foundations/diagnostics.hpp"

namespace corvesta::artifact {
namespace {

// Drives the payload checks of an artifact manifest through tables of small edits to a valid
// starting value. The checks build on each other: role rules look at one payload, the inventory
// build applies them to a list and adds the path rules, and reference validation then looks up
// manifest paths in the finished inventory. Both the error kind and the exact message are
// compared, so rewording a message or changing its kind breaks a case here. The last two tests
// cover evaluator payload paths, which take the artifact root or a relative path instead of an
// inventory.
const std::string kInventoryHex64(64, 'a');

// Yields a payload that passes the role rules under the default role: the digest is 64 lowercase
// hexadecimal characters, the media type is non-empty, and neither process id nor target is set. A
// case therefore fails only for what it changes or for the role it passes in.
Payload inventory_payload(std::string path, PayloadRole role = PayloadRole::ModelParameters) {
    return Payload{std::move(path), role, "application/json", 1, kInventoryHex64, false, std::nullopt, std::nullopt};
}

TEST(PayloadRoleRules, TableOfRecords) {
    using K = CorvestaErrorKind;
    // Lambdas that use this target capture it by reference, so it has to stay in scope until the
    // loop below has run them.
    const Target t{"portable-64le", {}};
    struct Case {
        const char* label;
        std::function<void(Payload&)> change;
        // An empty optional means the payload must be accepted. The kind is stored beside the
        // message because the rule on executable payloads reports Security while the other
        // failures in this table report Artifact.
        std::optional<std::pair<K, std::string>> error;
    };
    const std::vector<Case> cases = {
        {"plain", [](Payload&) {}, std::nullopt},
        {"upper-case digest", [](Payload& p) { p.sha256 = std::string(64, 'A'); },
         std::pair{K::Artifact, "payload data/X.bin sha256 must be 64 lowercase hexadecimal characters"}},
        {"empty media type", [](Payload& p) { p.media_type.clear(); },
         std::pair{K::Artifact, "payload \"data/X.bin\" has an empty media type"}},
        {"evaluator state without target", [](Payload& p) { p.role = PayloadRole::EvaluatorState; },
         std::pair{K::Artifact, "evaluator-state payload \"data/X.bin\" is missing required target metadata"}},
        {"evaluator state of a process without target",
         [](Payload& p) {
             // A process id does not stand in for a target. The expected message is the same as in
             // the previous case, where neither was set.
             p.role = PayloadRole::EvaluatorState;
             p.process_id = "p1";
         },
         std::pair{K::Artifact, "evaluator-state payload \"data/X.bin\" is missing required target metadata"}},
        {"evaluator state with target",
         [&](Payload& p) {
             // With a target present, this role needs no process id and may be executable.
             p.role = PayloadRole::EvaluatorState;
             p.target = t;
             p.executable = true;
         },
         std::nullopt},
        {"proof without process", [](Payload& p) { p.role = PayloadRole::StructuralSourceProof; },
         std::pair{K::Artifact, "structural-source-proof payload \"data/X.bin\" is missing required process id"}},
        {"bad process id", [](Payload& p) { p.process_id = "p 1"; },
         std::pair{K::Artifact, "invalid payload process id \"p 1\""}},
        {"proof at its exact path",
         [](Payload& p) {
             // The only accepted path is derived from the process id: "p1" gives
             // "processes/p1/structural-source-proof.json". The media type stays application/json
             // from the helper, which this role also demands.
             p.role = PayloadRole::StructuralSourceProof;
             p.process_id = "p1";
             p.path = "processes/p1/structural-source-proof.json";
         },
         std::nullopt},
        {"proof elsewhere",
         [](Payload& p) {
             // The process id is set so that the missing-id rule passes and the path rule is the
             // one that fails, on the unchanged "data/X.bin".
             p.role = PayloadRole::StructuralSourceProof;
             p.process_id = "p1";
         },
         std::pair{K::Artifact,
                   "structural-source-proof payload \"data/X.bin\" must use exact path "
                   "\"processes/p1/structural-source-proof.json\""}},
        {"proof media type",
         [](Payload& p) {
             // Path and process id are right, and the media type differs from the required one
             // only in letter case, which shows that the comparison does not fold case.
             p.role = PayloadRole::StructuralSourceProof;
             p.process_id = "p1";
             p.path = "processes/p1/structural-source-proof.json";
             p.media_type = "application/JSON";
         },
         std::pair{K::Artifact,
                   "structural-source-proof payload \"processes/p1/structural-source-proof.json\" must use "
                   "media type application/json"}},
        {"proof with target",
         [&](Payload& p) {
             // Everything else about the proof is valid, so the target alone causes the failure.
             // Evaluator state has the opposite rule and must carry one.
             p.role = PayloadRole::StructuralSourceProof;
             p.process_id = "p1";
             p.path = "processes/p1/structural-source-proof.json";
             p.target = t;
         },
         std::pair{K::Artifact,
                   "structural-source-proof payload \"processes/p1/structural-source-proof.json\" may not "
                   "declare target metadata"}},
        {"executable physics",
         [](Payload& p) {
             // Being executable is judged by role. The same flag is accepted for evaluator state
             // above and for the two API roles below.
             p.role = PayloadRole::RuntimePhysics;
             p.executable = true;
         },
         std::pair{K::Security, "payload \"data/X.bin\" has role RuntimePhysics, which may not be executable"}},
        {"executable api source",
         [](Payload& p) {
             p.role = PayloadRole::ApiSource;
             p.executable = true;
         },
         std::nullopt},
        {"executable api build file",
         [](Payload& p) {
             p.role = PayloadRole::ApiBuildFile;
             p.executable = true;
         },
         std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // Each case starts from a fresh payload, so edits do not carry over. The path given here
        // is the one quoted in most expected messages.
        Payload p = inventory_payload("data/X.bin");
        c.change(p);
        const Status st = check_payload_role_rules(p);
        if (c.error) {
            // The error may be read only after this check. ASSERT leaves the whole test on
            // failure, so later cases are then not run.
            ASSERT_FALSE(st);
            EXPECT_EQ(st.error(), CorvestaError(c.error->first, c.error->second));
        } else {
            EXPECT_TRUE(st) << st.error().message;
        }
    }
}

// Paths are compared with ASCII letters folded: "Data/x.bin" and "data/X.bin" both become
// "data/x.bin", and the error names the later path in its given spelling. The reserved manifest
// name is matched exactly, so "Artifact.json" is accepted while "artifact.json" is not.
TEST(PayloadInventory, KeysAreConfinedUniqueAndCaseFree) {
    struct Case {
        const char* label;
        std::vector<std::string> paths;
        std::optional<std::string> error;  // Security
    };
    // The last case holds the UTF-8 bytes of an upper-case and a lower-case e with acute accent.
    // They count as two different paths because folding stops at ASCII.
    const std::vector<Case> cases = {
        {"distinct", {"a/b.json", "Artifact.json", "a/c.json"}, std::nullopt},
        {"case collision", {"Data/x.bin", "data/X.bin"}, "duplicate or case-colliding payload path \"data/X.bin\""},
        {"exact repeat", {"a", "a"}, "duplicate or case-colliding payload path \"a\""},
        {"reserved", {"artifact.json"}, "artifact.json is reserved for the artifact manifest"},
        {"dot segment", {"./a"}, "payload path \"./a\" is not a normalized confined relative path"},
        {"double slash", {"a//b"}, "payload path \"a//b\" is not a normalized confined relative path"},
        {"trailing slash", {"a/"}, "payload path \"a/\" is not a normalized confined relative path"},
        {"interior dot", {"a/./b"}, "payload path \"a/./b\" is not a normalized confined relative path"},
        {"parent", {"a/../b"}, "payload path \"a/../b\" is not a normalized confined relative path"},
        {"absolute", {"/a"}, "payload path \"/a\" is not a normalized confined relative path"},
        {"backslash", {"a\\b"}, "payload path \"a\\\\b\" is not a normalized confined relative path"},
        {"non-ascii folds only ascii", {"\xc3\x89", "\xc3\xa9"}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        std::vector<Payload> payloads;
        // The helper's default role passes the role rules, which leaves the path rules as the only
        // possible source of an error.
        for (const auto& p : c.paths) payloads.push_back(inventory_payload(p));
        const Result<PayloadInventory> inventory = build_payload_inventory(payloads);
        if (c.error) {
            ASSERT_FALSE(inventory);
            EXPECT_EQ(inventory.error(), CorvestaError::security(*c.error));
        } else {
            ASSERT_TRUE(inventory) << inventory.error().message;
            // The result wraps a handle to the inventory, hence the dereference followed by an
            // arrow. An equal size shows that no path was merged or dropped.
            EXPECT_EQ((*inventory)->size(), c.paths.size());
        }
    }
    // Role rules run first, in list order.
    std::vector<Payload> payloads = {inventory_payload("ok"), inventory_payload("a/../b")};
    // The second payload now breaks two rules, an unconfined path and an empty media type. Getting
    // the media type error is what proves the order; with the path checked first, a Security error
    // would come back.
    payloads[1].media_type.clear();
    const auto r = build_payload_inventory(payloads);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), CorvestaError::artifact("payload \"a/../b\" has an empty media type"));
}

// Builds a manifest whose references all resolve: two configuration files, the evaluator manifest
// and the physics of process p1, each declared with the matching role. The physics payload carries
// no process id at first.
ArtifactManifest referencing_manifest() {
    ArtifactManifest m;
    m.configuration.requested_path = "config/requested.toml";
    m.configuration.effective_path = "config/effective.toml";
    m.runtime.evaluator_manifest_path = "model/execution.json";
    ArtifactProcess p;
    p.id = "p1";
    p.physics_path = "processes/p1/physics.json";
    // The alias gives the proof case below an id that exists in the manifest without being the id
    // of a process.
    p.aliases.push_back({"p1_alias", "x", {}, {}});
    m.processes = {p};
    // Cases address these entries by index, 2 for the evaluator manifest and 3 for the physics, so
    // a new payload belongs at the end.
    m.payloads = {inventory_payload("config/requested.toml", PayloadRole::ConfigurationRequested),
                  inventory_payload("config/effective.toml", PayloadRole::ConfigurationEffective),
                  inventory_payload("model/execution.json", PayloadRole::EvaluatorManifest),
                  inventory_payload("processes/p1/physics.json", PayloadRole::RuntimePhysics)};
    return m;
}

TEST(PayloadReferences, TableOfManifests) {
    using K = CorvestaErrorKind;
    struct Case {
        const char* label;
        // The edit is applied before the inventory is built, so it may alter the references, the
        // payload list or both.
        std::function<void(ArtifactManifest&)> change;
        std::optional<std::pair<K, std::string>> error;
    };
    const std::vector<Case> cases = {
        {"valid", [](auto&) {}, std::nullopt},
        {"physics of any process", [](auto& m) { m.payloads[3].process_id = std::nullopt; }, std::nullopt},
        {"physics of its process", [](auto& m) { m.payloads[3].process_id = "p1"; }, std::nullopt},
        {"undeclared", [](auto& m) { m.configuration.requested_path = "config/other.toml"; },
         std::pair{K::Security, "referenced artifact path \"config/other.toml\" is not a declared payload"}},
        {"lookups do not fold case", [](auto& m) { m.processes[0].physics_path = "Processes/p1/physics.json"; },
         std::pair{K::Security, "referenced artifact path \"Processes/p1/physics.json\" is not a declared payload"}},
        {"wrong role", [](auto& m) { m.payloads[2].role = PayloadRole::ApiSource; },
         std::pair{K::Security,
                   "referenced payload \"model/execution.json\" has role ApiSource, expected EvaluatorManifest"}},
        {"physics of another process", [](auto& m) { m.payloads[3].process_id = "p2"; },
         std::pair{K::Artifact, "payload \"processes/p1/physics.json\" belongs to process \"p2\", expected \"p1\""}},
        {"proof of an alias",
         [](auto& m) {
             // The path matches the process id "p1_alias", so the role rules pass and the
             // inventory builds. The failure comes later, when the owner is looked up among
             // process ids and an alias does not count.
             Payload proof = inventory_payload("processes/p1_alias/structural-source-proof.json",
                                               PayloadRole::StructuralSourceProof);
             proof.process_id = "p1_alias";
             m.payloads.push_back(proof);
         },
         std::pair{K::Artifact,
                   "structural-source-proof payload \"processes/p1_alias/structural-source-proof.json\" "
                   "belongs to unknown process \"p1_alias\""}},
        {"api bundle covered",
         [](auto& m) {
             // The bundle path names a directory and needs no payload of its own. One payload
             // below it, "api/x", is enough.
             m.runtime.api_bundle_path = "api";
             m.payloads.push_back(inventory_payload("api/x"));
         },
         std::nullopt},
        {"api bundle with trailing slashes",
         [](auto& m) {
             // Trailing slashes on the bundle path are ignored, so "api//" covers "api/x" just as
             // "api" does.
             m.runtime.api_bundle_path = "api//";
             m.payloads.push_back(inventory_payload("api/x"));
         },
         std::nullopt},
        {"api bundle not covered",
         [](auto& m) {
             // Neither payload lies below the directory: "api" is the bundle path itself, and
             // "apix/y" merely begins with the same letters. A plain prefix test without the slash
             // would wrongly accept both.
             m.runtime.api_bundle_path = "api";
             m.payloads.push_back(inventory_payload("api"));
             m.payloads.push_back(inventory_payload("apix/y"));
         },
         std::pair{K::Artifact, "API bundle path \"api\" contains no declared payload"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        ArtifactManifest m = referencing_manifest();
        c.change(m);
        const auto inventory = build_payload_inventory(m.payloads);
        // Each case must pass the inventory stage, otherwise its expected error would not come
        // from reference validation.
        ASSERT_TRUE(inventory) << inventory.error().message;
        const Status st = validate_payload_references(m, **inventory);
        if (c.error) {
            ASSERT_FALSE(st);
            EXPECT_EQ(st.error(), CorvestaError(c.error->first, c.error->second));
        } else {
            EXPECT_TRUE(st) << st.error().message;
        }
    }
}

// The inventory rejects "a//b", "a/./b" and "a/", while this check lets them through. Parent
// segments, absolute paths and backslashes are refused by both.
TEST(EvaluatorPayloadPaths, LooserThanPayloadPaths) {
    for (const char* ok : {"a//b", "a/./b", "a/", "a/b", "a/."}) {
        SCOPED_TRACE(ok);
        const auto r = check_confined_relative_path(ok);
        ASSERT_TRUE(r);
        // The path is returned as given, without normalization: "a//b" stays "a//b".
        EXPECT_EQ(*r, ok);
    }
    // A dot segment is refused at the front, as in "./a" or ".", but accepted further in, as in
    // "a/./b" or "a/.".
    for (const char* bad : {"./a", "a/../b", "/a", "a\\b", "", ".", ".."}) {
        SCOPED_TRACE(bad);
        const auto r = check_confined_relative_path(bad);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), CorvestaError::security("evaluator payload path " + quoted_text(bad) +
                                                     " is not a confined relative path"));
    }
}

// The root must match whole components: "/a/bc/k.so" starts with the text "/a/b" but its second
// component is "bc", so it escapes. After the root, a leading "./" and a trailing slash are
// dropped, while inner "//" and "/./" are kept.
TEST(EvaluatorPayloadPaths, RootIsStrippedByWholeComponents) {
    struct Case {
        const char* root;
        const char* path;
        // An empty optional means the path must be rejected. An empty string is a success, the
        // result for a path equal to the root.
        std::optional<std::string> relative;
    };
    const std::vector<Case> cases = {
        {"/a/b", "/a/b/model/k.so", "model/k.so"},
        {"/a/b", "/a/b/./model//x/./k.so/", "model//x/./k.so"},
        {"/a/b", "/a/b", ""},
        {"/a/b", "/a/bc/k.so", std::nullopt},
        {"/a/b", "/a/k.so", std::nullopt},
        {"/a/b", "a/b/k.so", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        const auto r = resolve_evaluator_payload_path(c.root, c.path);
        if (c.relative) {
            ASSERT_TRUE(r) << r.error().message;
            EXPECT_EQ(*r, *c.relative);
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error(), CorvestaError::security("evaluator payload path escapes the artifact root"));
        }
    }
    // The byte 0xff cannot occur in UTF-8. The path lies under the root, so the encoding is its
    // only fault and gets its own message.
    const auto bad = resolve_evaluator_payload_path("/a", std::string("/a/\xff.so"));
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error(), CorvestaError::security("evaluator payload path is not valid UTF-8"));

    LoadedArtifact artifact;
    // The root is the only field filled in here; the rest of the artifact keeps its default state.
    artifact.root = "/a/b";
    EXPECT_TRUE(resolve_evaluator_payload_root(artifact, "/a/b/model/eager-kernels"));
    // Again a sibling that shares the text prefix "/a/b". The message speaks of the payload root,
    // which tells this failure apart from an escaping payload path.
    const auto escape = resolve_evaluator_payload_root(artifact, "/a/bc/model");
    ASSERT_FALSE(escape);
    EXPECT_EQ(escape.error(), CorvestaError::security("evaluator payload root escapes the artifact root"));
}

}  // namespace
}  // namespace corvesta::artifact
