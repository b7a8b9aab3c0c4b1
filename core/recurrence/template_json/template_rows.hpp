// The first row converters of the semantic catalogue's conversion into the
// template input: parameters, current states and propagators. Each turns one
// record into one fixed-width row of its template-input table, every text,
// digest, factor and list becoming an id in a shared catalogue or the row of
// another record; the first text, word or reference that does not resolve
// stops the conversion. Rules tying columns together are left to the
// template-input reader, which reads the finished tables.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "core/foundations/error.hpp"
#include "core/recurrence/input/recurrence_tables.hpp"
#include "core/recurrence/template_json/conversion_helpers.hpp"

namespace corvesta::recurrence {

// The shared catalogues the converters read: each entry's id is its rank.
struct TemplateConversionCatalogs {
    NameCatalog strings;
    DigestCatalog digests;
    ExactFactorCatalog exact_factors;
    U32SequenceCatalog u32_sequences;
};

inline constexpr std::pair<std::string_view, std::uint8_t> kParameterKinds[] = {
    {"external", 0}, {"derived", 1}, {"constant", 2}};
inline constexpr std::pair<std::string_view, std::uint8_t> kParameterValueTypes[] = {{"real", 0}, {"complex", 1}};
inline constexpr std::pair<std::string_view, std::uint8_t> kCurrentOrientations[] = {
    {"particle", 0}, {"antiparticle", 1}, {"self-conjugate", 2}};
inline constexpr std::pair<std::string_view, std::uint8_t> kParticleStatistics[] = {{"boson", 0}, {"fermion", 1}};

struct ParameterRow {
    std::uint32_t id = 0;
    std::uint32_t template_string_id = 0;
    std::uint32_t name_string_id = 0;
    std::uint8_t kind = 0;
    std::uint8_t value_type = 0;
    std::uint8_t mutable_ = 0;
    std::uint32_t default_factor_id = kMissingCatalogId;
    std::uint32_t exact_expression_digest_id = kMissingCatalogId;
    std::uint32_t dependency_sequence_id = 0;
    std::uint32_t prepared_parameter_id = kMissingCatalogId;
    std::uint32_t semantic_digest_id = 0;
    friend bool operator==(const ParameterRow&, const ParameterRow&) = default;
};

struct CurrentStateRow {
    std::uint32_t id = 0;
    std::uint32_t template_string_id = 0;
    std::int32_t particle_id = 0;
    std::int32_t anti_particle_id = 0;
    std::uint32_t species_string_id = 0;
    std::uint8_t orientation = 0;
    std::uint8_t statistics = 0;
    std::int32_t color_representation = 0;
    std::uint32_t basis_string_id = 0;
    std::uint32_t tensor_ordering_sequence_id = 0;
    std::uint32_t dimension = 0;
    std::int32_t chirality = 0;
    std::uint32_t lc_color_shape_string_id = 0;
    std::uint32_t auxiliary_kind_string_id = kMissingCatalogId;
    std::uint32_t mass_parameter_id = kMissingCatalogId;
    std::uint32_t width_parameter_id = kMissingCatalogId;
    std::uint32_t semantic_digest_id = 0;
    friend bool operator==(const CurrentStateRow&, const CurrentStateRow&) = default;
};

struct PropagatorRow {
    std::uint32_t id = 0;
    std::uint32_t template_string_id = 0;
    std::uint32_t state_template_id = 0;
    std::uint8_t applies_propagator = 0;
    std::uint32_t evaluator_binding_id = kMissingCatalogId;
    std::uint32_t numerator_expression_digest_id = kMissingCatalogId;
    std::uint32_t denominator_expression_digest_id = kMissingCatalogId;
    std::uint32_t mass_parameter_id = kMissingCatalogId;
    std::uint32_t width_parameter_id = kMissingCatalogId;
    std::uint32_t gauge_string_id = kMissingCatalogId;
    std::uint32_t linearity_proof_template_id = kMissingCatalogId;
    std::uint32_t semantic_digest_id = 0;
    friend bool operator==(const PropagatorRow&, const PropagatorRow&) = default;
};

// `position` is the record's index in its array; InvalidArgument on the
// first member that does not resolve.
[[nodiscard]] Result<ParameterRow> convert_parameter_row(const TemplateConversionCatalogs& catalogs,
                                                         const TemplateIdentityIndexes& identities,
                                                         std::uint64_t position, const ParameterJson& record);
[[nodiscard]] Result<CurrentStateRow> convert_current_state_row(const TemplateConversionCatalogs& catalogs,
                                                                const TemplateIdentityIndexes& identities,
                                                                std::uint64_t position, const CurrentStateJson& record);
[[nodiscard]] Result<PropagatorRow> convert_propagator_row(const TemplateConversionCatalogs& catalogs,
                                                           const TemplateIdentityIndexes& identities,
                                                           std::uint64_t position, const PropagatorJson& record);

// The rows as the template-input table of that name, columns in the
// inventory's order.
[[nodiscard]] RecurrenceTable parameter_table(std::span<const ParameterRow> rows);
[[nodiscard]] RecurrenceTable current_state_table(std::span<const CurrentStateRow> rows);
[[nodiscard]] RecurrenceTable propagator_table(std::span<const PropagatorRow> rows);

}  // namespace corvesta::recurrence
