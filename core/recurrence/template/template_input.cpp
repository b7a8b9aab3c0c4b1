/*
 * Finds tables and typed columns of a template input by name, and hashes its contents to check the
 * digest it declares. Tables enter through add_table, which also records their position. After
 * that, table finds one of them, the typed column functions return spans into it, and
 * check_template_column_length refuses a column too short for the rows. Pointers and spans borrow
 * from the input and must not outlive it. Authentication hashes the envelope and the tables and
 * compares the result with both declared texts. Its two entry points differ only in how the limit
 * errors are worded.
 */
#include "core/recurrence/template/template_input.hpp"

#include <fmt/format.h>

#include "core/foundations/diagnostics.hpp"
#include "core/recurrence/input/input_checks.hpp"

namespace corvesta::recurrence {
namespace {

using K = RecurrenceColumnKind;

// T and kind have to describe the same element type, as the four wrappers below pair them. The
// kind test is what keeps std::get from throwing std::bad_variant_access on a column of another
// type.
template <class T>
Result<std::span<const T>> typed(const RecurrenceTable& table, std::string_view name, K kind) {
    // By the table's index of names: a view looks up each of its columns,
    // and a scan of every column by name for each was a tenth of reading a
    // template input.
    const RecurrenceColumn* column = table.last_column_named(name);
    if (column == nullptr)
        return fail_invalid_argument(
            fmt::format("recurrence template table {} has no column {}", quoted_text(table.name), quoted_text(name)));
    if (column->kind != kind)
        return fail_invalid_argument(fmt::format("{}.{} is not a {} recurrence template column", table.name, name,
                                                 recurrence_column_word(kind)));
    return std::span<const T>(std::get<std::vector<T>>(column->values));
}

}  // namespace

const std::vector<RecurrenceTableSpec>& template_table_inventory() {
    // Built on the first call and shared by later ones. Nothing here sorts the entries, so a new
    // table has to be put at its place in byte order: color_nc_terms precedes
    // contact_orbit_certificates because l sorts before n.
    static const std::vector<RecurrenceTableSpec> inventory = {
        recurrence_table_spec<CatalogHeaderTable>(),
        recurrence_table_spec<ClosuresTable>(),
        recurrence_table_spec<ColorContractionsTable>(),
        recurrence_table_spec<ColorNcTermsTable>(),
        recurrence_table_spec<ContactOrbitCertificatesTable>(),
        recurrence_table_spec<ContactOrbitStepsTable>(),
        recurrence_table_spec<CouplingOrderRangesTable>(),
        recurrence_table_spec<CouplingOrderTermsTable>(),
        recurrence_table_spec<CurrentStatesTable>(),
        recurrence_table_spec<DigestCatalogTable>(),
        recurrence_table_spec<EvaluatorBindingsTable>(),
        recurrence_table_spec<ExactFactorsTable>(),
        recurrence_table_spec<FlavourFlowRangesTable>(),
        recurrence_table_spec<FlavourFlowValuesTable>(),
        recurrence_table_spec<I32SequenceRangesTable>(),
        recurrence_table_spec<I32SequenceValuesTable>(),
        recurrence_table_spec<LcColorTransitionWitnessesTable>(),
        recurrence_table_spec<ParametersTable>(),
        recurrence_table_spec<PropagatorsTable>(),
        recurrence_table_spec<QuantumFlowsTable>(),
        recurrence_table_spec<QuantumNumberFlowRangesTable>(),
        recurrence_table_spec<QuantumNumberFlowTermsTable>(),
        recurrence_table_spec<RuntimeHelicityContractsTable>(),
        recurrence_table_spec<RuntimeHelicityEmbeddingsTable>(),
        recurrence_table_spec<RuntimeHelicityProjectionsTable>(),
        recurrence_table_spec<RuntimeHelicityVariantsTable>(),
        recurrence_table_spec<SourcesTable>(),
        recurrence_table_spec<StringBytesTable>(),
        recurrence_table_spec<StringRangesTable>(),
        recurrence_table_spec<SymmetryProofsTable>(),
        recurrence_table_spec<TransitionsTable>(),
        recurrence_table_spec<U32SequenceRangesTable>(),
        recurrence_table_spec<U32SequenceValuesTable>(),
    };
    return inventory;
}

void RecurrenceTemplateInput::add_table(RecurrenceTable t) {
    // The size before push_back is the position the new table will get, 2 for the third one, and
    // the name must be read before the move. For a repeated name emplace keeps the earlier entry,
    // so table() still returns the first.
    index_.emplace(t.name, tables.size());
    tables.push_back(std::move(t));
}

Result<const RecurrenceTable*> RecurrenceTemplateInput::table(std::string_view name) const {
    auto it = index_.find(name);
    if (it == index_.end())
        return fail_invalid_argument(fmt::format("recurrence template input has no table {}", quoted_text(name)));
    // The pointer refers to an element of the vector, so a further add_table may reallocate it and
    // leave the pointer dangling.
    return &tables[it->second];
}

Result<std::span<const std::uint8_t>> template_u8_column(const RecurrenceTable& t, std::string_view c) {
    return typed<std::uint8_t>(t, c, K::U8);
}
Result<std::span<const std::uint32_t>> template_u32_column(const RecurrenceTable& t, std::string_view c) {
    return typed<std::uint32_t>(t, c, K::U32);
}
Result<std::span<const std::uint64_t>> template_u64_column(const RecurrenceTable& t, std::string_view c) {
    return typed<std::uint64_t>(t, c, K::U64);
}
Result<std::span<const std::int32_t>> template_i32_column(const RecurrenceTable& t, std::string_view c) {
    return typed<std::int32_t>(t, c, K::I32);
}

Status check_template_column_length(const RecurrenceTable& t, std::string_view c, std::size_t values,
                                    std::uint64_t per_row) {
    // Dividing avoids the overflow that row_count * per_row could meet in the comparison. With 32
    // values per row and 3 rows, 95 values give 95 / 32 = 2 and are refused, while 96 pass.
    // per_row must not be zero.
    if (values / per_row < t.row_count)
        return fail_invalid_argument(
            fmt::format("{}.{} has {} values, expected {}", t.name, c, values, t.row_count * per_row));
    return {};
}

namespace {

// The template input digest over the envelope and the 33 tables; the table
// list's limit errors pass unchanged (the direct lowering's wording).
Result<std::string> template_input_digest(const RecurrenceTemplateInput& input) {
    // The order of these writes is part of the digest. The ABI text has a varying length and goes
    // in counted; the three digests have a fixed size and go in raw. The declared texts stay out,
    // since the result is compared with them.
    HashingWriter sha;
    sha.put_counted_text(input.abi);
    sha.put_raw(input.catalog_digest);
    sha.put_raw(input.compiled_model_digest);
    sha.put_raw(input.prepared_kernel_pack_digest);
    CORVESTA_TRY(digest_recurrence_tables(sha, input.tables));
    return to_hex(sha.finish_hash());
}

// The computed digest must equal both declared texts.
Result<std::string> compare_template_input_digest(const RecurrenceTemplateInput& input, std::string found) {
    if (found != input.digest || found != input.canonical_digest)
        return fail_invalid_argument(
            fmt::format("recurrence template input digest mismatch: declared {}, found {}", input.digest, found));
    return found;
}

}  // namespace

Result<std::string> compute_template_input_digest(const RecurrenceTemplateInput& input) {
    auto digest = template_input_digest(input);
    if (!digest) {
        // The validation road names its limits after the template input.
        if (digest.error().message == "recurrence table column count exceeds u32")
            return fail_invalid_argument("recurrence template column count exceeds u32");
        return fail_invalid_argument("recurrence template column rank exceeds u8");
    }
    return digest;
}

Result<std::string> authenticate_template_input_for_direct_lowering(const RecurrenceTemplateInput& input) {
    // Skips compute_template_input_digest, so the limit errors keep the wording of the table
    // digest.
    return compare_template_input_digest(input, CORVESTA_TRY(template_input_digest(input)));
}

Result<std::string> authenticate_template_input(const RecurrenceTemplateInput& input) {
    return compare_template_input_digest(input, CORVESTA_TRY(compute_template_input_digest(input)));
}

}  // namespace corvesta::recurrence
