// The small steps shared by the conversion of the semantic catalogue into
// template-input tables: narrowing to u32, the collectors of the digest and
// exact-factor catalogues, the identity indexes and the lookups that turn a
// record's texts, digests, factors and words into template-input ids and
// codes. The containers are the template input's own canonical catalogues
// (canonical_catalogs.hpp); nothing here keeps state.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/foundations/digest.hpp"
#include "core/foundations/error.hpp"
#include "core/recurrence/exact/exact_complex_rational.hpp"
#include "core/recurrence/template/canonical_catalogs.hpp"
#include "core/recurrence/template/template_table_views.hpp"
#include "core/recurrence/template_json/semantic_records.hpp"

namespace corvesta::recurrence {

// InvalidArgument "{label} exceeds u32" from 2^32 up.
[[nodiscard]] Result<std::uint32_t> checked_u32_index(std::uint64_t value, std::string_view label);
// An optional sign and one or more digits within the signed 128-bit range;
// InvalidArgument "{label} is outside the exact i128 domain".
[[nodiscard]] Result<Int128> parse_exact_i128_decimal(std::string_view text, std::string_view label);

// Exact factors ordered by their four integers as signed 128-bit values
// (real numerator, real denominator, imaginary numerator, imaginary
// denominator; the order of the integers, not of the values: 1/2 before
// 1/3), then by their four texts.
struct ExactFactorOrder {
    bool operator()(const CanonicalExactFactor& a, const CanonicalExactFactor& b) const noexcept;
};
using DigestSet = std::set<Sha256Digest>;
using ExactFactorSet = std::set<CanonicalExactFactor, ExactFactorOrder>;
using DigestCatalog = std::map<Sha256Digest, std::uint32_t>;
using ExactFactorCatalog = std::map<CanonicalExactFactor, std::uint32_t, ExactFactorOrder>;

// Adds the digest of `text` (read under `label`); a digest already present is
// kept once.
[[nodiscard]] Status collect_catalog_digest(DigestSet& set, std::string_view text, std::string_view label);
[[nodiscard]] Status collect_optional_catalog_digest(DigestSet& set, const std::optional<std::string>& text,
                                                     std::string_view label);
// Adds the factor in canonical form (ExactComplexRational::parse_canonical's
// refusals pass through).
[[nodiscard]] Status collect_exact_factor(ExactFactorSet& set, const ExactFactorJson& factor);
// Every exact factor of the catalogue, in the visiting order of the
// catalogue's records (which decides which malformed factor is reported).
[[nodiscard]] Result<ExactFactorSet> collect_catalog_exact_factors(const SemanticCatalogJson& catalog);

// Identity text -> row position of its record.
using IdentityIndex = std::map<std::string, std::uint32_t, std::less<>>;

struct TemplateIdentityIndexes {
    IdentityIndex parameters;
    IdentityIndex current_states;
    IdentityIndex sources;
    IdentityIndex quantum_flows;
    IdentityIndex contact_orbit_certificates;
    IdentityIndex contact_orbit_steps;
    IdentityIndex color_contractions;
    IdentityIndex symmetry_proofs;
    IdentityIndex evaluator_bindings;
};

// The nine indexes, in the order parameters, current states, sources,
// quantum flows, certificates, steps, colour contractions, symmetry proofs,
// evaluator bindings; InvalidArgument "duplicate {kind} identity {quoted}"
// or "{kind} exceeds u32".
[[nodiscard]] Result<TemplateIdentityIndexes> build_template_identity_indexes(const SemanticCatalogJson& catalog);

// InvalidArgument "unknown {label} {quoted text}".
[[nodiscard]] Result<std::uint32_t> lookup_template_identity(const IdentityIndex& index, std::string_view text,
                                                             std::string_view label);
[[nodiscard]] Result<std::vector<std::uint32_t>> resolve_template_id_list(std::span<const std::string> texts,
                                                                          const IdentityIndex& index,
                                                                          std::string_view label);

// InvalidArgument "string {quoted text} is absent from the canonical catalog".
[[nodiscard]] Result<std::uint32_t> lookup_canonical_string_id(const NameCatalog& strings, std::string_view text);
// kMissingCatalogId for an absent text.
[[nodiscard]] Result<std::uint32_t> lookup_optional_string_id(const NameCatalog& strings,
                                                              const std::optional<std::string>& text);
[[nodiscard]] Result<std::vector<std::uint32_t>> resolve_string_id_list(std::span<const std::string> texts,
                                                                        const NameCatalog& strings);
// "input flavour flow is absent from its canonical catalog" for the first miss.
[[nodiscard]] Result<std::vector<std::uint32_t>> resolve_flavour_flow_id_list(
    std::span<const std::vector<std::int32_t>> flows, const I32SequenceCatalog& catalog);

// A fixed (word, code) table of an enumerated member.
using NamedWords = std::span<const std::pair<std::string_view, std::uint8_t>>;
// The code of `word`; InvalidArgument "unsupported {role} {quoted word}".
[[nodiscard]] Result<std::uint8_t> lookup_named_word(std::string_view word, NamedWords table, std::string_view role);

inline constexpr std::pair<std::string_view, std::uint8_t> kLcComponentKinds[] = {
    {"open-string", std::to_underlying(LcComponentKind::OpenString)},
    {"adjoint-segment", std::to_underlying(LcComponentKind::AdjointSegment)},
    {"trace", std::to_underlying(LcComponentKind::Trace)}};
inline constexpr std::pair<std::string_view, std::uint8_t> kLcComponentRoles[] = {
    {"active", std::to_underlying(LcWitnessRole::Active)},
    {"passive", std::to_underlying(LcWitnessRole::Passive)},
    {"none", std::to_underlying(LcWitnessRole::None)}};
// The LC component kind's code, 255 when absent; "unsupported {label} {quoted}".
[[nodiscard]] Result<std::uint8_t> parse_lc_shape_kind(const std::optional<std::string>& word, std::string_view label);

// The digest id of `text` (read under the role "digest catalog lookup");
// "digest is absent from its canonical catalog".
[[nodiscard]] Result<std::uint32_t> lookup_digest_catalog_id(const DigestCatalog& digests, std::string_view text);
// The id of the factor's canonical form; "exact factor is absent from its
// canonical catalog".
[[nodiscard]] Result<std::uint32_t> read_json_exact_factor(const ExactFactorCatalog& factors,
                                                           const ExactFactorJson& factor);

using ExactFactorRow = ExactFactorsColumns<RowValue>;
// One row per entry, in catalogue order, the id its position.
[[nodiscard]] Result<std::vector<ExactFactorRow>> convert_exact_factor_rows(
    std::span<const CanonicalExactFactor> entries, const NameCatalog& strings);

// The names and values per row of the columns a table view declares.
struct TemplateColumnShapes {
    std::vector<std::pair<std::string_view, std::uint64_t>> columns;
    template <class E>
    bool operator()(std::string_view c, std::span<const E>&, std::uint64_t per_row = 1) {
        columns.emplace_back(c, per_row);
        return true;
    }
};

// The table `name` with the columns of the view T: the k-th value list fills
// the k-th column T declares, under its name (a digest column with its 32
// bytes per row).
template <class T, class... E>
[[nodiscard]] RecurrenceTable template_table_of_columns(std::string_view name, std::uint64_t rows,
                                                        std::vector<E>... values) {
    static_assert(sizeof...(E) == table_column_count<T>(), "one value list per declared column");
    TemplateColumnShapes shapes;
    T view;
    T::columns(shapes, view);
    std::vector<RecurrenceColumn> columns;
    columns.reserve(sizeof...(E));
    std::size_t k = 0;
    ((columns.push_back(RecurrenceColumn::make(std::string(shapes.columns[k].first), std::move(values),
                                               shapes.columns[k].second == 1 ? 0 : shapes.columns[k].second)),
      ++k),
     ...);
    return RecurrenceTable(std::string(name), rows, std::move(columns));
}

// The same under the view's own table name.
template <class T, class... E>
[[nodiscard]] RecurrenceTable template_table_of_columns(std::uint64_t rows, std::vector<E>... values) {
    return template_table_of_columns<T>(T::name, rows, std::move(values)...);
}

// The columns of a table's description, filled row by row: the first pass
// over a row gives each column its value list, every row then adds its value
// to each.
struct TemplateRowColumns {
    std::vector<std::string_view> names;
    std::vector<RecurrenceColumnValues> values;
    std::size_t reserve = 0;
    template <class E>
    bool operator()(std::string_view c, const E&, std::uint64_t = 1) {
        names.push_back(c);
        std::vector<E> column;
        column.reserve(reserve);
        values.emplace_back(std::move(column));
        return true;
    }
    struct Append {
        std::vector<RecurrenceColumnValues>& values;
        std::size_t k = 0;
        template <class E>
        bool operator()(std::string_view, const E& value, std::uint64_t = 1) {
            std::get<std::vector<E>>(values[k++]).push_back(value);
            return true;
        }
    };
};

// The rows as the table `name`, one column per member their description
// declares, under its name and in its order. Every column of a row table
// holds one value per row.
template <class Row>
[[nodiscard]] RecurrenceTable template_table_of_rows(const std::vector<Row>& rows, std::string_view name = Row::name) {
    TemplateRowColumns columns{{}, {}, rows.size()};
    const Row shape{};
    Row::columns(columns, shape);
    for (const Row& row : rows) {
        TemplateRowColumns::Append append{columns.values};
        Row::columns(append, row);
    }
    std::vector<RecurrenceColumn> out;
    out.reserve(columns.values.size());
    for (std::size_t k = 0; k < columns.values.size(); ++k)
        std::visit([&](auto& v) { out.push_back(RecurrenceColumn::make(std::string(columns.names[k]), std::move(v))); },
                   columns.values[k]);
    return RecurrenceTable(std::string(name), rows.size(), std::move(out));
}

}  // namespace corvesta::recurrence
