// The compiled-lane execution manifest: the golden manifests of the
// test-side generator read in both JSON forms and validate; the shared slot
// checks over their tables; and the reader and validation over byte
// mutations, truncations and deep nesting of the golden text, where every
// outcome must be a value or an error (run under the sanitizers with the
// other readers of untrusted bytes). The message table of every check lives
// in tests/python/test_compiled_execution_manifest.py.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/engine/generic_plan/source_checks.hpp"
#include "core/engine/manifest_records/execution_manifest.hpp"
#include "core/engine/validation/generic_dag_validation.hpp"
#include "core/json/json.hpp"
#include "tests/support/compiled_generator.hpp"

namespace corvesta::validation {
namespace {

using test_support::generator;

const std::string& golden_text() {
    static const std::string text = generator("ee_mumu");
    return text;
}

std::string written_back(const manifest_records::ExecutionManifest& m) {
    return json::canonical_json(manifest_records::execution_manifest_value(m));
}

TEST(CompiledManifest, GoldenManifestReadsInBothFormsAndValidates) {
    ASSERT_FALSE(golden_text().empty()) << "the generator did not run";
    auto object_form = manifest_records::read_execution_manifest_document(std::string_view(golden_text()));
    ASSERT_TRUE(object_form) << object_form.error().to_string();
    const auto& plan = object_form->runtime_schema;
    EXPECT_EQ(plan.source_fill.sources.size(), 8u);
    EXPECT_EQ(plan.stages.size(), 2u);
    EXPECT_EQ(plan.amplitude_stage.roots.size(), 16u);
    EXPECT_EQ(object_form->materialization_census.final_counts.at("current_count"), 20u);
    Status st = validate_generic_dag_execution(*object_form);
    EXPECT_TRUE(st) << st.error().message;

    const std::string positional = generator("ee_mumu positional");
    auto array_form = manifest_records::read_execution_manifest_document(std::string_view(positional));
    ASSERT_TRUE(array_form) << array_form.error().to_string();
    EXPECT_EQ(written_back(*array_form), written_back(*object_form));
    EXPECT_TRUE(validate_generic_dag_execution(*array_form));
}

TEST(CompiledManifest, GluonGoldenManifestAtLeadingColourValidates) {
    const std::string text = generator("gg_gg");
    ASSERT_FALSE(text.empty());
    auto m = manifest_records::read_execution_manifest_document(std::string_view(text));
    ASSERT_TRUE(m) << m.error().to_string();
    const auto& plan = m->runtime_schema;
    ASSERT_EQ(plan.stages.size(), 2u);
    EXPECT_EQ(plan.stages[0].output_current_ids.size(), 24u);  // two-gluon currents
    EXPECT_EQ(plan.stages[1].output_current_ids.size(), 48u);  // three-gluon currents
    EXPECT_EQ(plan.amplitude_stage.roots.size(), 96u);
    for (const auto& root : plan.amplitude_stage.roots) EXPECT_TRUE(root.color_sector_id.has_value());
    Status st = validate_generic_dag_execution(*m);
    EXPECT_TRUE(st) << st.error().message;
    auto array_form = manifest_records::read_execution_manifest_document(generator("gg_gg positional"));
    ASSERT_TRUE(array_form) << array_form.error().to_string();
    EXPECT_EQ(written_back(*array_form), written_back(*m));
}

TEST(CompiledManifest, PositiveJsonIntegers) {
    struct Row {
        const char* json;
        bool positive;
    };
    const Row rows[] = {
        {"12", true},        {"\"12\"", true},    {"\"0x1F\"", true}, {"\"0X1f\"", true}, {"0.5", true},
        {"0", false},        {"\"0x00\"", false}, {"\"0\"", false},   {"\"-3\"", false},  {"-3", false},
        {"\"0x\"", false},   {"\"\"", false},     {"\" 1\"", false},  {"\"+1\"", false},  {"\"1g\"", false},
        {"\"0x1g\"", false}, {"null", false},     {"true", false},    {"[1]", false},     {"{}", false},
        {"-0.0", false},     {"1e400", false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.json);
        auto value = json::parse_value(std::string_view(row.json));
        if (!value) {  // 1e400 is not a JSON number the reader accepts; nothing to classify
            continue;
        }
        EXPECT_EQ(generic_plan::is_positive_json_integer(*value), row.positive);
    }
}

TEST(CompiledManifest, SlotReferencesAgainstTheStorage) {
    auto manifest = manifest_records::read_execution_manifest_document(std::string_view(golden_text()));
    ASSERT_TRUE(manifest);
    const auto& currents = manifest->runtime_schema.current_storage.current_slots;
    const auto& values = manifest->runtime_schema.value_storage.value_slots;
    const generic_plan::GenericSlotRefManifest good{9, 36, 40, 4};
    struct Row {
        const char* label;
        generic_plan::GenericSlotRefManifest ref;
        std::uint64_t expected;
        const char* message;  // empty: accepted
    };
    const Row rows[] = {
        {"sound", good, 9, ""},
        {"other current", good, 8, "generic slot reference for current 8 is inconsistent"},
        {"zero dimension", {9, 36, 36, 0}, 9, "generic slot reference for current 9 is inconsistent"},
        {"stop below start", {9, 40, 36, 4}, 9, "generic slot reference for current 9 is inconsistent"},
        {"outside storage",
         {20, 80, 84, 4},
         20,
         "generic slot reference for current 20 points outside current storage"},
        {"shifted range", {9, 37, 41, 4}, 9, "generic slot reference for current 9 does not match current storage"},
        // A range whose end wraps past 2^64 is refused (here by the storage comparison).
        {"wrapping range",
         {9, UINT64_MAX, 3, 4},
         9,
         "generic slot reference for current 9 does not match current storage"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        Status st = generic_plan::check_slot_reference(row.ref, row.expected, currents);
        if (std::string(row.message).empty()) {
            EXPECT_TRUE(st);
        } else {
            ASSERT_FALSE(st);
            EXPECT_EQ(st.error().kind, CorvestaErrorKind::Artifact);
            EXPECT_EQ(st.error().message, row.message);
        }
    }
    // Value slot 8 is the propagated slot of current 8 (the first photon).
    const generic_plan::GenericValueSlotRefManifest photon{8, 8, "propagated", 32, 36, 4};
    EXPECT_TRUE(generic_plan::check_value_slot_reference(photon, 8, std::string_view("propagated"), values));
    Status wrong_variant = generic_plan::check_value_slot_reference(photon, 8, std::string_view("source"), values);
    ASSERT_FALSE(wrong_variant);
    EXPECT_EQ(wrong_variant.error().message,
              "generic value slot reference for current 8 uses variant propagated, expected source");
    auto outside = photon;
    outside.value_slot_id = 20;
    EXPECT_EQ(generic_plan::check_value_slot_reference(outside, 8, std::nullopt, values).error().message,
              "generic value slot reference for current 8 points outside value storage");
}

// Single-byte replacements by bytes that matter to JSON at a spread of
// positions, and truncations: each reads to a value or an error, and a
// manifest that reads is validated to a value or an error.
TEST(CompiledManifest, MutatedGoldenTextNeverFaults) {
    const std::string& text = golden_text();
    ASSERT_FALSE(text.empty());
    static constexpr char kReplacements[] = {'"', '{', ']', '9', '-'};
    auto read_and_validate = [](const std::string& mutated) {
        auto m = manifest_records::read_execution_manifest_document(std::string_view(mutated));
        if (m) (void)validate_generic_dag_execution(*m);
    };
    const std::size_t stride = text.size() / 700 + 1;
    for (std::size_t i = 0; i < text.size(); i += stride) {
        for (const char r : kReplacements) {
            std::string mutated = text;
            mutated[i] = r;
            read_and_validate(mutated);
        }
        read_and_validate(text.substr(0, i));
    }
}

TEST(CompiledManifest, DeeplyNestedExecutionsStopAtTheNestingBudget) {
    std::string text;
    for (int i = 0; i < 5000; ++i) text += "{\"helicity_sum_execution\":";
    auto m = manifest_records::read_execution_manifest_document(std::string_view(text));
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().message, "recursion limit exceeded");
}

}  // namespace
}  // namespace corvesta::validation
