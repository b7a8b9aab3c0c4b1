// The generator's QED and QCD catalogues (and QCD with its runtime-helicity
// contracts, phi4 with its contact orbit) on both roads: the semantic
// catalogue (authenticated with the digests hashlib computed, parsed and
// converted) and the same templates as template-input tables read by the
// template-input reader give one catalogue, table by table and column for
// column; a difference names its table, column and first row. Both roads'
// input digests and what the table views read from them are pinned per
// model, so a change to how a table is declared, written or read that moves
// one byte, column name or column order shows as a changed digest.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <set>
#include <string>
#include <tuple>

#include "core/foundations/digest.hpp"
#include "core/json/json.hpp"
#include "core/recurrence/template_json/semantic_catalog.hpp"
#include "core/recurrence/template_json/template_conversion.hpp"
#include "tests/core/recurrence/template_json/model_fixtures.hpp"

namespace corvesta::recurrence {
namespace {

// The first difference between two template inputs, or "".
std::string first_difference(const RecurrenceTemplateInput& converted, const RecurrenceTemplateInput& tables) {
    // The main loop below walks the expected tables only and would miss a surplus table, so the
    // conversion's tables are checked against these names first.
    std::set<std::string> names;
    for (const RecurrenceTable& t : tables.tables) names.insert(t.name);
    for (const RecurrenceTable& t : converted.tables)
        if (!names.contains(t.name)) return fmt::format("table {} only in the conversion", t.name);
    for (const RecurrenceTable& want : tables.tables) {
        const auto got = converted.table(want.name);
        if (!got) return fmt::format("table {} missing from the conversion", want.name);
        // Two dereferences: one for the lookup's result, one for the pointer it holds.
        const RecurrenceTable& t = **got;
        if (t.row_count != want.row_count)
            return fmt::format("table {}: {} rows, expected {}", want.name, t.row_count, want.row_count);
        // Equal column counts are settled here, before the loop indexes both lists with the same
        // c.
        if (t.columns.size() != want.columns.size())
            return fmt::format("table {}: {} columns, expected {}", want.name, t.columns.size(), want.columns.size());
        for (std::size_t c = 0; c < want.columns.size(); ++c) {
            // Columns are paired by position, not looked up by name, so two swapped columns count
            // as a difference even when their contents agree.
            const RecurrenceColumn& a = t.columns[c];
            const RecurrenceColumn& b = want.columns[c];
            const std::string where = fmt::format("table {} column {}", want.name, b.name);
            if (a.name != b.name) return fmt::format("{}: found column {} in its place", where, a.name);
            if (a.kind != b.kind || a.shape != b.shape) return where + ": kind or shape differs";
            const auto bytes_a = a.bytes(), bytes_b = b.bytes();
            // The byte loop below indexes both spans up to the length of one, so unequal lengths
            // have to return first.
            if (bytes_a.size() != bytes_b.size()) return where + ": lengths differ";
            // Bytes in one row: the element width times the second dimension, or times 1 for a
            // column of a single dimension. With 4-byte elements and shape {5, 3} a row takes 12
            // bytes, so a difference at byte 26 is reported as row 2.
            const std::size_t width = recurrence_column_width(b.kind) * (b.shape.size() > 1 ? b.shape[1] : 1);
            for (std::size_t i = 0; i < bytes_b.size(); ++i)
                if (bytes_a[i] != bytes_b[i]) return fmt::format("{}: row {} differs", where, i / width);
        }
    }
    // The inputs' own digest member is not compared: kPinnedModels holds a different input digest
    // for each road, even where the tables agree.
    if (converted.abi != tables.abi) return "input ABI differs";
    if (converted.catalog_digest != tables.catalog_digest) return "envelope catalog digest differs";
    if (converted.compiled_model_digest != tables.compiled_model_digest)
        return "envelope compiled-model digest differs";
    if (converted.prepared_kernel_pack_digest != tables.prepared_kernel_pack_digest)
        return "envelope prepared-kernel-pack digest differs";
    return "";
}

// The parameter is a model's name, which is also the stem of its two fixture files.
class ModelCatalogues : public ::testing::TestWithParam<const char*> {};

TEST_P(ModelCatalogues, SemanticCatalogueConvertsToTheGeneratorsTemplateInput) {
    const std::string model = GetParam();
    auto value = json::parse_value(test::fixture_text(model + ".semantic.json"));
    ASSERT_TRUE(value) << value.error().message;
    // Authentication comes before the parse because the parse below takes the value by move. The
    // second call is evaluated only on failure, to supply the message.
    ASSERT_TRUE(authenticate_semantic_catalog_json(*value))
        << authenticate_semantic_catalog_json(*value).error().message;
    const auto converted = parse_semantic_catalog_json(std::move(*value));
    ASSERT_TRUE(converted) << converted.error().message;

    // input() gives nothing for a short or malformed stream, so the model's name is all the
    // failure can report.
    auto stream = test::TemplateStream(test::fixture_text(model + ".semantic_template.bin")).input();
    ASSERT_TRUE(stream) << "unreadable template stream of " << model;
    // The reader takes the stream's input by move; from here on the tables are reached through
    // read->input.
    const auto read = check_recurrence_template_input(std::move(*stream));
    ASSERT_TRUE(read) << read.error().message;

    // Comparing with "" instead of testing a flag makes the failure print the table, column and
    // row that differ.
    EXPECT_EQ(first_difference(converted->input, read->input), "");
    const TemplateInputSummary& a = converted->summary;
    const TemplateInputSummary& b = read->summary;
    EXPECT_EQ(a.catalog_digest, b.catalog_digest);
    EXPECT_EQ(a.compiled_model_digest, b.compiled_model_digest);
    EXPECT_EQ(a.prepared_kernel_pack_digest, b.prepared_kernel_pack_digest);
    // The ties compare the counts as tuples of references, position by position, so both lists
    // must name the members in the same order.
    EXPECT_EQ(
        std::tie(a.parameter_count, a.current_state_count, a.source_count, a.quantum_flow_count, a.transition_count,
                 a.propagator_count, a.closure_count, a.color_contraction_count, a.lc_color_transition_witness_count,
                 a.symmetry_proof_count, a.evaluator_binding_count, a.prepared_kernel_count),
        std::tie(b.parameter_count, b.current_state_count, b.source_count, b.quantum_flow_count, b.transition_count,
                 b.propagator_count, b.closure_count, b.color_contraction_count, b.lc_color_transition_witness_count,
                 b.symmetry_proof_count, b.evaluator_binding_count, b.prepared_kernel_count));
    // Two empty catalogues would pass the comparisons above; this makes sure that the model has
    // transitions to compare.
    EXPECT_GT(a.transition_count, 0u);
}

// Hashes a view as its reader sees it: each declared column's name, values
// per row and the bytes of its span, in the declared order.
struct ViewHasher {
    // A reference, because one running hash goes through the views of all the tables.
    HashingWriter& sha;
    template <class E>
    bool operator()(std::string_view c, std::span<const E>& column, std::uint64_t per_row = 1) {
        // The name and both counts go in ahead of the bytes, so that values moving from one column
        // to its neighbour change the digest even when the joined bytes stay the same.
        sha.put_counted_text(c);
        sha.put_le(per_row);
        sha.put_le(std::uint64_t{column.size()});
        // An empty span may have a null data pointer, so only its counts are hashed.
        if (!column.empty())
            sha.put_raw(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(column.data()),
                                                      column.size_bytes()));
        return true;
    }
};

template <class... T>
std::string views_digest(const RecurrenceTemplateInput& in) {
    HashingWriter sha;
    bool ok = true;
    // The pointer argument is null and is never dereferenced; it only carries the view type V into
    // the lambda.
    const auto hash = [&]<class V>(V*) {
        auto view = read_template_table<V>(in);
        // A view that cannot be read adds nothing to the hash but clears ok, and the remaining
        // views are still visited.
        if (!view) {
            ok = false;
            return;
        }
        // The table's name and row count enter the digest as well, so an empty table still leaves
        // its mark.
        sha.put_counted_text(V::name);
        sha.put_le(std::uint64_t{view->rows});
        ViewHasher hasher{sha};
        V::columns(hasher, *view);
    };
    (hash(static_cast<T*>(nullptr)), ...);
    // The fallback text is no hex digest, so it cannot match a pinned value and shows the cause in
    // the failed comparison.
    return ok ? to_hex(sha.finish_hash()) : std::string("unreadable view");
}

std::string all_views_digest(const RecurrenceTemplateInput& in) {
    // The views are hashed in the order of this list: adding, dropping or moving one changes
    // views_digest for each pinned model.
    return views_digest<CatalogHeaderTable, ClosuresTable, ColorContractionsTable, ColorNcTermsTable,
                        ContactOrbitCertificatesTable, ContactOrbitStepsTable, CouplingOrderRangesTable,
                        CouplingOrderTermsTable, CurrentStatesTable, DigestCatalogTable, EvaluatorBindingsTable,
                        ExactFactorsTable, FlavourFlowRangesTable, FlavourFlowValuesTable, I32SequenceRangesTable,
                        I32SequenceValuesTable, LcColorTransitionWitnessesTable, ParametersTable, PropagatorsTable,
                        QuantumFlowsTable, QuantumNumberFlowRangesTable, QuantumNumberFlowTermsTable,
                        RuntimeHelicityContractsTable, RuntimeHelicityEmbeddingsTable, RuntimeHelicityProjectionsTable,
                        RuntimeHelicityVariantsTable, SourcesTable, StringBytesTable, StringRangesTable,
                        SymmetryProofsTable, TransitionsTable, U32SequenceRangesTable, U32SequenceValuesTable>(in);
}

// Each road has its own input digest, since the order and declaration of the tables count there.
// One views digest serves both, because a view is fetched by its type and not by its place in the
// input.
struct PinnedModel {
    const char* model;
    const char* converted_digest;  // of the converted input, tables in the conversion's order
    const char* stream_digest;     // of the generator's tables, in name order, as it declares
    const char* views_digest;      // of every table view, read from either
};

constexpr PinnedModel kPinnedModels[] = {
    {"qed", "3c18df85f716b8a5cb32dcc72288ea6866536c106c6298c9fc6afe6e1f47d398",
     "b4331e162ae673c67241b197a0e6eeafabbf02434c2d7897484797b3196dd223",
     "8d28134e888cb2f027ab47b8f236424acbcb9ff482f460a73eeb93d7f4c025ef"},
    {"qcd", "3b484e715a73c88c7e8dd65addee866b8f73cf8df71d619c00cb2dc7c8445edc",
     "c27957d82bbf4549be013d8ef734b53303c35993d9ec38ae4f698b620e4a7be6",
     "f1a9e255902ab82f570edf9e4d788332fecdd4edca32c1588e078d54d445511b"},
    {"qcd_helicity", "0a34671506a6f5a5a99cb88bc89741078a3a5b67ed8b4588321d5454f699e04d",
     "3fbf7e5d4e46f5e5f2b74d32e094b215e1338942f4a7bbdedb70399e6ba2fa16",
     "a9192a65c582fced7c498c20ff679aab665b6b9b183ba2579c17cea78f6ca6d8"},
    {"phi4", "ce43416fe71c299b5fc678f71e3c9a7df78af5af6e8d1d3f8ca4638814ba3fee",
     "069cc619d2e0779f3c844d6856f0a79d946980098ed6fa458ef216cf939da395",
     "3640eabf6128abe01f358b2f155c9f7566543e23ba5e538f24807da26fa9b22e"},
};

TEST(ModelCatalogueGolden, InputDigestsAndViewsAreUnchanged) {
    for (const PinnedModel& pinned : kPinnedModels) {
        // Names the model in each failure, since one test body covers them all. A failed ASSERT
        // ends the whole loop, while a failed EXPECT lets the later models run.
        SCOPED_TRACE(pinned.model);
        const std::string model = pinned.model;
        auto value = json::parse_value(test::fixture_text(model + ".semantic.json"));
        ASSERT_TRUE(value) << value.error().message;
        const auto converted = parse_semantic_catalog_json(std::move(*value));
        ASSERT_TRUE(converted) << converted.error().message;
        auto stream = test::TemplateStream(test::fixture_text(model + ".semantic_template.bin")).input();
        ASSERT_TRUE(stream) << "unreadable template stream of " << model;

        const auto converted_digest = compute_template_input_digest(converted->input);
        ASSERT_TRUE(converted_digest) << converted_digest.error().message;
        // Taken from the stream as it was read, without passing it through
        // check_recurrence_template_input, so the input's own order and declarations are what is
        // pinned.
        const auto stream_digest = compute_template_input_digest(*stream);
        ASSERT_TRUE(stream_digest) << stream_digest.error().message;
        EXPECT_EQ(*converted_digest, pinned.converted_digest);
        EXPECT_EQ(*stream_digest, pinned.stream_digest);
        // This digest is the text stored in the fixture; with the line above, the stored, the
        // recomputed and the pinned values must all agree.
        EXPECT_EQ(stream->digest, pinned.stream_digest);
        // Both roads are held to the same pin, so a view that reads differently from one of them
        // fails for that road alone.
        EXPECT_EQ(all_views_digest(converted->input), pinned.views_digest);
        EXPECT_EQ(all_views_digest(*stream), pinned.views_digest);
    }
}

// This list is separate from kPinnedModels, so a new model has to be entered in both to get both
// tests.
INSTANTIATE_TEST_SUITE_P(Generator, ModelCatalogues, ::testing::Values("qed", "qcd", "qcd_helicity", "phi4"));

}  // namespace
}  // namespace corvesta::recurrence
