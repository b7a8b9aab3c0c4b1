/*
 * Keeps named, typed columns in owned tables and hands them out as borrowed spans. A table added
 * to the input is appended to a vector and entered in a name index; a reader then goes from table
 * name to table, from column name to column, and through a kind check to the elements. The two
 * inventories fix which tables and columns belong to an input and in which order. Verification
 * compares the extracted tables with the builder inventory position by position and only then
 * hashes them, so the order of tables and columns is part of the digest as well as of the schema.
 */
#include "core/recurrence/input/recurrence_tables.hpp"

#include <algorithm>
#include <array>
#include <concepts>
#include <map>
#include <fmt/format.h>

#include "core/foundations/checked.hpp"
#include "core/foundations/diagnostics.hpp"
#include "core/recurrence/input/builder_table_views.hpp"
#include "core/recurrence/input/input_checks.hpp"

namespace corvesta::recurrence {
namespace {

using K = RecurrenceColumnKind;

// The kind check must come before std::get, which throws when the variant holds another element
// type; a mismatch thus becomes an ordinary error that names table and column. The span borrows
// the column's vector and must not outlive the table.
template <class T>
Result<std::span<const T>> typed(const RecurrenceTable& table, std::string_view column_name, K kind) {
    // An absent column ends the lookup here with the error that column() wrote.
    const RecurrenceColumn* column = CORVESTA_TRY(table.column(column_name));
    if (column->kind != kind)
        return fail_invalid_argument(
            fmt::format("{}.{} is not a {} recurrence column", table.name, column_name, recurrence_column_word(kind)));
    return std::span<const T>(std::get<std::vector<T>>(column->values));
}

using TableIndex = std::map<std::string, std::size_t, std::less<>>;

// Both steps depend on their order: tables.size() is the position the new table is about to take,
// and its name must be read before the table is moved away. With a repeated name, emplace keeps
// the first entry, so the later table is stored and hashed but a lookup still finds the earlier
// one.
void add_indexed(std::vector<RecurrenceTable>& tables, TableIndex& index, RecurrenceTable table) {
    index.emplace(table.name, tables.size());
    tables.push_back(std::move(table));
}

// The named table of one inventory, or null when it has none.
const RecurrenceTable* find_indexed(const std::vector<RecurrenceTable>& tables, const TableIndex& index,
                                    std::string_view name) {
    // The transparent std::less<> lets the map compare a string_view directly, without building a
    // std::string for each lookup.
    const auto it = index.find(name);
    return it == index.end() ? nullptr : &tables[it->second];
}

}  // namespace

// These texts are stored in every column that make() builds, compared by verify_builder_input and
// fed into the digests, so changing one changes the digest of each table that has such a column.
std::string_view recurrence_column_dtype(RecurrenceColumnKind kind) noexcept {
    switch (kind) {
        case K::U8: return "|u1";
        case K::U32: return "<u4";
        case K::U64: return "<u8";
        case K::I32: return "<i4";
    }
    // Reached only by a value outside the four enumerators, for instance one cast from an integer.
    return "";
}

// The short word serves the message of a failed typed lookup; unlike the dtype text it does not
// enter a digest.
std::string_view recurrence_column_word(RecurrenceColumnKind kind) noexcept {
    switch (kind) {
        case K::U8: return "u8";
        case K::U32: return "u32";
        case K::U64: return "u64";
        case K::I32: return "i32";
    }
    return "";
}

// Bytes of one element, not of one row: a digest column has 32 elements in a row and still gives 1
// here.
std::size_t recurrence_column_width(RecurrenceColumnKind kind) noexcept {
    switch (kind) {
        case K::U8: return 1;
        case K::U32: return 4;
        case K::U64: return 8;
        case K::I32: return 4;
    }
    return 0;
}

// verify_builder_input compares table t of the input with entry t of this list, so a new table
// must be put at the same place here and in the input.
const std::vector<RecurrenceTableSpec>& builder_table_inventory() {
    // Built on the first call and shared afterwards; initialisation of a local static is
    // thread-safe, and the returned reference stays valid until the program ends.
    static const std::vector<RecurrenceTableSpec> inventory = {
        recurrence_table_spec<BuilderBitsetRangesTable>(),
        recurrence_table_spec<BuilderBitsetWordsTable>(),
        recurrence_table_spec<BuilderCouplingLimitsTable>(),
        recurrence_table_spec<DigestCatalogTable>(),
        recurrence_table_spec<ExactFactorsTable>(),
        recurrence_table_spec<BuilderExternalLegsTable>(),
        recurrence_table_spec<BuilderHeaderTable>(),
        recurrence_table_spec<BuilderHeaderDigestsTable>(),
        recurrence_table_spec<BuilderLcOpenStringsTable>(),
        recurrence_table_spec<BuilderNormalizationTable>(),
        recurrence_table_spec<BuilderParameterProjectionTable>(),
        recurrence_table_spec<BuilderPhysicalLcSectorsTable>(),
        recurrence_table_spec<BuilderPublicLcFlowsTable>(),
        recurrence_table_spec<BuilderReplayPartitionsTable>(),
        recurrence_table_spec<BuilderReplayTargetsTable>(),
        recurrence_table_spec<BuilderSelectedPublicFlowCoverageTable>(),
        recurrence_table_spec<BuilderSelectedSourceCoverageTable>(),
        recurrence_table_spec<BuilderSemanticTemplateReferencesTable>(),
        recurrence_table_spec<BuilderSourceStatesTable>(),
        recurrence_table_spec<BuilderStringBytesTable>(),
        recurrence_table_spec<BuilderStringRangesTable>(),
        recurrence_table_spec<BuilderU32SequenceRangesTable>(),
        recurrence_table_spec<U32SequenceValuesTable>(),
    };
    return inventory;
}

// compute_fermion_pairing_digest does not consult this list: it hashes the tables in the order
// they are passed, so whoever fills the input has to keep the order itself.
const std::vector<RecurrenceTableSpec>& fermion_pairing_table_inventory() {
    static const std::vector<RecurrenceTableSpec> inventory = {
        recurrence_table_spec<FermionHeaderTable>(),
        recurrence_table_spec<FermionEndpointsTable>(),
        recurrence_table_spec<FermionEndpointStateTemplateIdsTable>(),
        recurrence_table_spec<FermionEndpointAntiStateTemplateIdsTable>(),
        recurrence_table_spec<FermionEndpointBasisIdsTable>(),
        recurrence_table_spec<FermionEndpointColorRepresentationsTable>(),
        recurrence_table_spec<FermionPairingClassesTable>(),
        recurrence_table_spec<FermionClassFundamentalSlotsTable>(),
        recurrence_table_spec<FermionClassAntifundamentalSlotsTable>(),
        recurrence_table_spec<FermionClassReferencePairingsTable>(),
        recurrence_table_spec<FermionRulesTable>(),
        recurrence_table_spec<FermionRuleClassPairingIndicesTable>(),
        recurrence_table_spec<FermionRuleEndpointPairingsTable>(),
        recurrence_table_spec<FermionRuleSourceSlotPermutationsTable>(),
        recurrence_table_spec<FermionRuleLineagesTable>(),
        recurrence_table_spec<FermionExactIntegersTable>(),
        recurrence_table_spec<FermionExactIntegerLimbsTable>(),
        recurrence_table_spec<FermionStringRangesTable>(),
        recurrence_table_spec<StringBytesTable>(),
    };
    return inventory;
}

// Counts flat elements rather than rows: a digest column of 2 rows gives 64.
std::uint64_t RecurrenceColumn::element_count() const noexcept {
    return std::visit([](const auto& v) { return static_cast<std::uint64_t>(v.size()); }, values);
}

std::span<const std::uint8_t> RecurrenceColumn::bytes() const noexcept {
    // The host is little-endian (x86-64), so the stored elements are their
    // little-endian encodings already.
    return std::visit(
        [](const auto& v) {
            // Three u32 elements give 3 * 4 = 12 bytes. The operand of sizeof is not evaluated, so
            // v[0] is harmless for an empty vector, which gives an empty span.
            return std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(v.data()),
                                                 v.size() * sizeof(v[0]));
        },
        values);
}

// The columns go through add_column one at a time, because that is what fills the name index;
// moving the whole vector into place would leave every lookup empty-handed.
RecurrenceTable::RecurrenceTable(std::string table_name, std::uint64_t rows,
                                 std::vector<RecurrenceColumn> table_columns)
    : name(std::move(table_name)), row_count(rows) {
    columns.reserve(table_columns.size());
    index_.reserve(table_columns.size());
    for (auto& c : table_columns) add_column(std::move(c));
}

// Keeps index_ as column positions sorted by the names they point to: adding "start" and then
// "count" leaves index_ as {1, 0}. A column pushed straight into the public vector would be
// missing from the index.
void RecurrenceTable::add_column(RecurrenceColumn column) {
    const auto at = std::lower_bound(index_.begin(), index_.end(), std::string_view(column.name),
                                     [&](std::size_t k, std::string_view n) { return columns[k].name < n; });
    // A repeated name keeps the first column's place.
    if (at == index_.end() || columns[*at].name != column.name) index_.insert(at, columns.size());
    else repeated_names_ = true;
    // The push comes last, since until then columns.size() is the new column's position and
    // column.name is still readable.
    columns.push_back(std::move(column));
}

// The index knows just the first column of a repeated name, so once any name repeats the lookup
// falls back to a scan of all columns. For names a, b, a this returns position 2 for "a", where
// column("a") returns position 0.
const RecurrenceColumn* RecurrenceTable::last_column_named(std::string_view column_name) const noexcept {
    if (repeated_names_) {
        const RecurrenceColumn* last = nullptr;
        // The scan runs to the end on purpose; stopping at the first hit would give the first
        // column instead of the last.
        for (const RecurrenceColumn& c : columns)
            if (c.name == column_name) last = &c;
        return last;
    }
    const auto at = std::lower_bound(index_.begin(), index_.end(), column_name,
                                     [&](std::size_t k, std::string_view n) { return columns[k].name < n; });
    // lower_bound yields the first name not less than the one sought, so the name must still be
    // compared; the end test comes first because there is nothing to dereference there.
    return at == index_.end() || columns[*at].name != column_name ? nullptr : &columns[*at];
}

// Binary search over the sorted positions; a repeated name gives its first column. The pointer
// goes into the columns vector, so adding another column can invalidate it.
Result<const RecurrenceColumn*> RecurrenceTable::column(std::string_view column_name) const {
    const auto at = std::lower_bound(index_.begin(), index_.end(), column_name,
                                     [&](std::size_t k, std::string_view n) { return columns[k].name < n; });
    if (at == index_.end() || columns[*at].name != column_name)
        return fail_invalid_argument(
            fmt::format("recurrence builder table {} has no column {}", quoted_text(name), quoted_text(column_name)));
    return &columns[*at];
}

// A column with a tail comes back flat: row r of a digest column starts at element 32 * r.
Result<std::span<const std::uint8_t>> RecurrenceTable::u8_column(std::string_view c) const {
    return typed<std::uint8_t>(*this, c, K::U8);
}
Result<std::span<const std::uint32_t>> RecurrenceTable::u32_column(std::string_view c) const {
    return typed<std::uint32_t>(*this, c, K::U32);
}
Result<std::span<const std::uint64_t>> RecurrenceTable::u64_column(std::string_view c) const {
    return typed<std::uint64_t>(*this, c, K::U64);
}
Result<std::span<const std::int32_t>> RecurrenceTable::i32_column(std::string_view c) const {
    return typed<std::int32_t>(*this, c, K::I32);
}

// The vector may reallocate as it grows, so pointers obtained from table() should be taken after
// the last table has been added.
void RecurrenceBuilderInput::add_table(RecurrenceTable t) { add_indexed(tables, table_index_, std::move(t)); }

void RecurrenceBuilderInput::add_fermion_pairing_table(RecurrenceTable t) {
    add_indexed(fermion_pairing_tables, fermion_pairing_index_, std::move(t));
}

Result<const RecurrenceTable*> RecurrenceBuilderInput::table(std::string_view table_name) const {
    if (const RecurrenceTable* found = find_indexed(tables, table_index_, table_name)) return found;
    return fail_invalid_argument(fmt::format("recurrence builder input has no table {}", quoted_text(table_name)));
}

Result<const RecurrenceTable*> RecurrenceBuilderInput::fermion_pairing_table(std::string_view table_name) const {
    if (const RecurrenceTable* found = find_indexed(fermion_pairing_tables, fermion_pairing_index_, table_name))
        return found;
    return fail_invalid_argument(fmt::format("recurrence fermion pairing has no table {}", quoted_text(table_name)));
}

// Counts and lengths are written ahead of what they count, so that names "ab", "c" and "a", "bc"
// cannot give the same byte stream. On an error the writer has already absorbed part of the tables
// and must be discarded, as both callers here do.
Status digest_recurrence_tables(HashingWriter& sha, std::span<const RecurrenceTable> tables) {
    sha.put_le(std::uint64_t{tables.size()});
    for (const RecurrenceTable& table : tables) {
        sha.put_counted_text(table.name);
        sha.put_le(std::uint64_t{table.row_count});
        sha.put_le(CORVESTA_TRY(narrow_u32_or(table.columns.size(), [] {
            return CorvestaError::invalid_argument("recurrence table column count exceeds u32");
        })));
        for (const RecurrenceColumn& column : table.columns) {
            sha.put_counted_text(column.name);
            sha.put_counted_text(column.dtype);
            // The rank is written as a single byte; without this limit a rank of 256 would be
            // hashed as 0.
            if (column.shape.size() > 255) return fail_invalid_argument("recurrence column rank exceeds u8");
            sha.put_le(static_cast<std::uint8_t>(column.shape.size()));
            for (std::uint64_t d : column.shape) sha.put_le(d);
            sha.put_raw(column.bytes());
        }
    }
    return {};
}

Result<std::string> verify_builder_input(const RecurrenceBuilderInput& input) {
    // The ABI is tested first and fails with its own error kind, Compatibility, so that a caller
    // can tell an unsupported input from a damaged one.
    if (input.abi != kBuilderInputAbi)
        return fail(CorvestaError(CorvestaErrorKind::Compatibility,
                                  fmt::format("unsupported recurrence builder input ABI {}; expected {}",
                                              quoted_text(input.abi), quoted_text(kBuilderInputAbi))));
    const auto& inventory = builder_table_inventory();
    // Equal sizes are what make input.tables[t] valid in the loop below; the column count test
    // does the same for table.columns[c].
    if (input.tables.size() != inventory.size())
        return fail_invalid_argument("recurrence builder table inventory changed after extraction");
    for (std::size_t t = 0; t < inventory.size(); ++t) {
        const RecurrenceTable& table = input.tables[t];
        const RecurrenceTableSpec& table_spec = inventory[t];
        if (table.name != table_spec.name || table.columns.size() != table_spec.columns.size())
            return fail_invalid_argument(
                fmt::format("recurrence builder table {} schema changed after extraction", quoted_text(table.name)));
        for (std::size_t c = 0; c < table_spec.columns.size(); ++c) {
            const RecurrenceColumn& column = table.columns[c];
            if (column.name != table_spec.columns[c].name ||
                column.dtype != recurrence_column_dtype(table_spec.columns[c].kind))
                return fail_invalid_argument(fmt::format(
                    "recurrence builder column {}.{} schema changed after extraction", table.name, column.name));
            // The empty test protects front(). A table of 5 rows passes with shapes (5) and (5,
            // 32), but not with (160).
            if (column.shape.empty() || column.shape.front() != table.row_count)
                return fail_invalid_argument(fmt::format(
                    "recurrence builder column {}.{} row count changed after extraction", table.name, column.name));
        }
    }
    HashingWriter sha;
    // The ABI text leads the stream, so equal tables under another ABI text hash differently. The
    // fields must be written in the same order as where the declared digest was made.
    sha.put_counted_text(input.abi);
    CORVESTA_TRY(digest_recurrence_tables(sha, input.tables));
    std::string found = to_hex(sha.finish_hash());
    if (found != input.digest)
        return fail_invalid_argument(
            fmt::format("recurrence builder input digest mismatch: declared {}, found {}", input.digest, found));
    return found;
}

// Only computes the digest; comparing it with the declared one is left to the caller. The tables'
// schema is not checked here either.
Result<std::string> compute_fermion_pairing_digest(std::span<const RecurrenceTable> tables) {
    HashingWriter sha;
    sha.put_counted_text(kFermionPairingAbi);
    CORVESTA_TRY(digest_recurrence_tables(sha, tables));
    return to_hex(sha.finish_hash());
}

}  // namespace corvesta::recurrence
