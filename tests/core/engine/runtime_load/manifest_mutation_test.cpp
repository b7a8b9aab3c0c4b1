// The readers of runtime evaluator manifests (header, on-the-fly manifest,
// execution set) over byte mutations and truncations of sound documents:
// every outcome is a value or an error, never a fault. Run under the
// sanitizers with the other readers of untrusted bytes.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/engine/manifest_records/execution_manifest.hpp"
#include "core/engine/runtime_load/runtime_manifest.hpp"
#include "core/json/json.hpp"
#include "tests/support/whole_file.hpp"

namespace corvesta::runtime_load {
namespace {

using namespace on_the_fly_manifest;  // the on-the-fly manifest's records and fixed values

artifact::ArtifactProcess outer() {
    artifact::ArtifactProcess p;
    p.id = "ee_mumu";
    p.expression = "e+ e- > mu+ mu-";
    p.color_accuracy = "full";
    p.external_pdgs = {-11, 11, -13, 13};
    return p;
}

#ifdef CORVESTA_OTF_FIXTURES
constexpr const char* kFixtures = CORVESTA_OTF_FIXTURES;
#else
constexpr const char* kFixtures = nullptr;
#endif

// The generator's manifest of the artifact skeleton's process (full colour,
// real runtime metadata), read as the record; none without the fixtures.
std::optional<OnTheFlyExecutionManifest> sound_manifest() {
    if (kFixtures == nullptr) return std::nullopt;
    const std::string text = test_support::read_whole_text(std::filesystem::path(kFixtures) / "ee_mumu-execution.json");
    auto read = json::read_json<OnTheFlyExecutionManifest>(text);
    if (!read) {
        ADD_FAILURE() << "the generator's on-the-fly manifest does not read: " << read.error().to_string();
        return std::nullopt;
    }
    return std::move(*read);
}

std::vector<std::uint8_t> bytes_of(const std::string& text) { return {text.begin(), text.end()}; }

// Every single-byte replacement by a few bytes that matter to JSON, and
// every truncation.
template <class Read>
void mutate_and_read(const std::string& text, Read read) {
    static constexpr char kReplacements[] = {'"', '\\', '{', ']', '0', '\xff'};
    for (std::size_t i = 0; i < text.size(); ++i) {
        for (const char r : kReplacements) {
            std::string mutated = text;
            mutated[i] = r;
            read(bytes_of(mutated));
        }
        read(bytes_of(text.substr(0, i)));
    }
}

TEST(ManifestMutationTest, OnTheFlyManifestAndHeaderNeverFault) {
    const std::optional<OnTheFlyExecutionManifest> sound = sound_manifest();
    if (!sound) GTEST_SKIP() << "no on-the-fly fixtures in this build (CORVESTA_OTF_FIXTURES)";
    const std::string text = json::write_record_json(*sound);
    const artifact::ArtifactProcess process = outer();
    ASSERT_TRUE(parse_on_the_fly_execution_manifest(bytes_of(text), process).has_value());
    std::size_t accepted = 0;
    mutate_and_read(text, [&](const std::vector<std::uint8_t>& bytes) {
        const auto header = read_evaluator_manifest_header(bytes);
        if (!header) {
            EXPECT_FALSE(header.error().message.empty());
        }
        const auto parsed = parse_internal_evaluator_manifest(bytes, "model/execution.json", process);
        if (parsed) {
            ++accepted;
        } else {
            EXPECT_FALSE(parsed.error().message.empty());
        }
    });
    EXPECT_GT(accepted, 0u);  // some mutations (inside a free text) still read
}

TEST(ManifestMutationTest, ExecutionSetReaderNeverFaults) {
    ExecutionSetManifest set;
    set.schema_version = 3;
    set.kind = std::string(kExecutionSetKind);
    set.required_runtime_capabilities = {"a", "b"};
    set.processes = {{"p1", "p1/execution.json", {"a"}}, {"p2", "p2/execution.json", {"b"}}};
    const std::string text = json::write_record_json(set);
    ASSERT_TRUE(json::read_json<ExecutionSetManifest>(text).has_value());
    mutate_and_read(text, [](const std::vector<std::uint8_t>& bytes) {
        const auto read = json::read_json<ExecutionSetManifest>(bytes);
        if (!read) {
            EXPECT_FALSE(read.error().to_string().empty());
        }
    });
}

}  // namespace
}  // namespace corvesta::runtime_load

namespace corvesta::manifest_records {
namespace {

TEST(GenericDagReadErrorTest, OlderManifestsAreAskedToRegenerate) {
    const auto e1 = generic_dag_read_error("m.json", "missing field `source_basis` at line 3 column 9");
    EXPECT_EQ(e1.kind, CorvestaErrorKind::Compatibility);
    EXPECT_EQ(e1.message,
              "schema-v3 evaluator manifest m.json predates typed source metadata; regenerate the artifact "
              "with `pyvorantel generate`");
    // Source fields present, contraction missing.
    const auto e2 = generic_dag_read_error("m.json", "missing field `contraction_ir` at line 1 column 2");
    EXPECT_EQ(e2.message,
              "schema-v3 evaluator manifest m.json predates typed amplitude-contraction metadata; "
              "regenerate the artifact with `pyvorantel generate`");
    const auto e3 = generic_dag_read_error("m.json", "invalid type: string \"x\", expected u64 at line 1 column 5");
    EXPECT_EQ(e3.kind, CorvestaErrorKind::Serialization);
    EXPECT_EQ(e3.message,
              "could not parse schema-v3 evaluator manifest m.json: invalid type: string \"x\", expected u64 at line 1 "
              "column 5");
}

}  // namespace
}  // namespace corvesta::manifest_records

namespace corvesta::runtime_load {
namespace {

// The outer-process match every direct manifest passes after its reader:
// key, expression, colour accuracy and PDG order, each byte for byte.
TEST(OuterProcessMatchTest, EveryIdentityFieldMustBeTheOuterProcesss) {
    const artifact::ArtifactProcess process = outer();
    const auto parsed = [](void (*edit)(OnTheFlyExecutionManifest&)) {
        // The identity fields are all the match reads.
        OnTheFlyExecutionManifest m;
        m.required_runtime_capabilities = {std::string(kOnTheFlyBaseCapability),
                                           std::string(kOnTheFlyContractedColorCapability)};
        m.process = "e+ e- > mu+ mu-";
        m.key = "ee_mumu";
        m.color_accuracy = "full";
        m.external_pdg_order = {-11, 11, -13, 13};
        edit(m);
        return ParsedExecutionManifest(std::make_unique<OnTheFlyExecutionManifest>(std::move(m)));
    };
    EXPECT_TRUE(check_outer_process_match(parsed([](OnTheFlyExecutionManifest&) {}), "m.json", process));
    // Capabilities are not part of the match.
    EXPECT_TRUE(check_outer_process_match(
        parsed([](OnTheFlyExecutionManifest& m) { m.required_runtime_capabilities.clear(); }), "m.json", process));
    void (*const edits[])(OnTheFlyExecutionManifest&) = {
        [](OnTheFlyExecutionManifest& m) { m.key = "ee_mumu "; },
        [](OnTheFlyExecutionManifest& m) { m.process = "e+ e- > mu- mu+"; },
        [](OnTheFlyExecutionManifest& m) { m.color_accuracy = "nlc"; },
        [](OnTheFlyExecutionManifest& m) { m.external_pdg_order = {-11, 11, 13, -13}; },
        [](OnTheFlyExecutionManifest& m) { m.external_pdg_order.pop_back(); },
    };
    for (const auto edit : edits) {
        const Status s = check_outer_process_match(parsed(edit), "model/p1/execution.json", process);
        ASSERT_FALSE(s.has_value());
        EXPECT_EQ(s.error().kind, CorvestaErrorKind::Integrity);
        EXPECT_EQ(s.error().message, "execution manifest model/p1/execution.json does not match outer process ee_mumu");
    }
}

}  // namespace
}  // namespace corvesta::runtime_load
