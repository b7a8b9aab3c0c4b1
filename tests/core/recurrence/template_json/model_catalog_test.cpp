// The generator's QED and QCD catalogues (and QCD with its runtime-helicity
// contracts, phi4 with its contact orbit) on both roads: the semantic
// catalogue (authenticated with the digests hashlib computed, parsed and
// converted) and the same templates as template-input tables read by the
// template-input reader give one catalogue, table by table and column for
// column; a difference names its table, column and first row.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <set>
#include <string>
#include <tuple>

#include "core/json/json.hpp"
#include "core/recurrence/template_json/semantic_catalog.hpp"
#include "core/recurrence/template_json/template_conversion.hpp"
#include "tests/core/recurrence/template_json/model_fixtures.hpp"

namespace corvesta::recurrence {
namespace {

// The first difference between two template inputs, or "".
std::string first_difference(const RecurrenceTemplateInput& converted, const RecurrenceTemplateInput& tables) {
    std::set<std::string> names;
    for (const RecurrenceTable& t : tables.tables) names.insert(t.name);
    for (const RecurrenceTable& t : converted.tables)
        if (!names.contains(t.name)) return fmt::format("table {} only in the conversion", t.name);
    for (const RecurrenceTable& want : tables.tables) {
        const auto got = converted.table(want.name);
        if (!got) return fmt::format("table {} missing from the conversion", want.name);
        const RecurrenceTable& t = **got;
        if (t.row_count != want.row_count)
            return fmt::format("table {}: {} rows, expected {}", want.name, t.row_count, want.row_count);
        if (t.columns.size() != want.columns.size())
            return fmt::format("table {}: {} columns, expected {}", want.name, t.columns.size(), want.columns.size());
        for (std::size_t c = 0; c < want.columns.size(); ++c) {
            const RecurrenceColumn& a = t.columns[c];
            const RecurrenceColumn& b = want.columns[c];
            const std::string where = fmt::format("table {} column {}", want.name, b.name);
            if (a.name != b.name) return fmt::format("{}: found column {} in its place", where, a.name);
            if (a.kind != b.kind || a.shape != b.shape) return where + ": kind or shape differs";
            const auto bytes_a = a.bytes(), bytes_b = b.bytes();
            if (bytes_a.size() != bytes_b.size()) return where + ": lengths differ";
            const std::size_t width = recurrence_column_width(b.kind) * (b.shape.size() > 1 ? b.shape[1] : 1);
            for (std::size_t i = 0; i < bytes_b.size(); ++i)
                if (bytes_a[i] != bytes_b[i]) return fmt::format("{}: row {} differs", where, i / width);
        }
    }
    if (converted.abi != tables.abi) return "input ABI differs";
    if (converted.catalog_digest != tables.catalog_digest) return "envelope catalog digest differs";
    if (converted.compiled_model_digest != tables.compiled_model_digest)
        return "envelope compiled-model digest differs";
    if (converted.prepared_kernel_pack_digest != tables.prepared_kernel_pack_digest)
        return "envelope prepared-kernel-pack digest differs";
    return "";
}

class ModelCatalogues : public ::testing::TestWithParam<const char*> {};

TEST_P(ModelCatalogues, SemanticCatalogueConvertsToTheGeneratorsTemplateInput) {
    const std::string model = GetParam();
    auto value = json::parse_value(test::fixture_text(model + ".semantic.json"));
    ASSERT_TRUE(value) << value.error().message;
    ASSERT_TRUE(authenticate_semantic_catalog_json(*value))
        << authenticate_semantic_catalog_json(*value).error().message;
    const auto converted = parse_semantic_catalog_json(std::move(*value));
    ASSERT_TRUE(converted) << converted.error().message;

    auto stream = test::TemplateStream(test::fixture_text(model + ".semantic_template.bin")).input();
    ASSERT_TRUE(stream) << "unreadable template stream of " << model;
    const auto read = check_recurrence_template_input(std::move(*stream));
    ASSERT_TRUE(read) << read.error().message;

    EXPECT_EQ(first_difference(converted->input, read->input), "");
    const TemplateInputSummary& a = converted->summary;
    const TemplateInputSummary& b = read->summary;
    EXPECT_EQ(a.catalog_digest, b.catalog_digest);
    EXPECT_EQ(a.compiled_model_digest, b.compiled_model_digest);
    EXPECT_EQ(a.prepared_kernel_pack_digest, b.prepared_kernel_pack_digest);
    EXPECT_EQ(
        std::tie(a.parameter_count, a.current_state_count, a.source_count, a.quantum_flow_count, a.transition_count,
                 a.propagator_count, a.closure_count, a.color_contraction_count, a.lc_color_transition_witness_count,
                 a.symmetry_proof_count, a.evaluator_binding_count, a.prepared_kernel_count),
        std::tie(b.parameter_count, b.current_state_count, b.source_count, b.quantum_flow_count, b.transition_count,
                 b.propagator_count, b.closure_count, b.color_contraction_count, b.lc_color_transition_witness_count,
                 b.symmetry_proof_count, b.evaluator_binding_count, b.prepared_kernel_count));
    EXPECT_GT(a.transition_count, 0u);
}

INSTANTIATE_TEST_SUITE_P(Generator, ModelCatalogues, ::testing::Values("qed", "qcd", "qcd_helicity", "phi4"));

}  // namespace
}  // namespace corvesta::recurrence
