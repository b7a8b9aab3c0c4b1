// The two passes of the conversion that write several template-input tables
// each: colour contractions (with their LC transition witnesses and Nc
// polynomial terms) and runtime-helicity contracts (with their variants,
// embeddings and projections). Nested records become rows of the child
// tables, contraction after contraction, each parent row holding the start
// and count of its children.
#pragma once

#include <span>
#include <vector>

#include "core/foundations/error.hpp"
#include "core/recurrence/input/recurrence_tables.hpp"
#include "core/recurrence/template_json/template_rows.hpp"

namespace corvesta::recurrence {

inline constexpr std::pair<std::string_view, std::uint8_t> kLcWitnessOperations[] = {
    {"concatenate-join", std::to_underlying(LcColorComponentOperation::ConcatenateJoin)},
    {"concatenate-keep", std::to_underlying(LcColorComponentOperation::ConcatenateKeep)},
    {"inherit-left", std::to_underlying(LcColorComponentOperation::InheritLeft)},
    {"inherit-right", std::to_underlying(LcColorComponentOperation::InheritRight)},
    {"empty", std::to_underlying(LcColorComponentOperation::Empty)},
    {"close", std::to_underlying(LcColorComponentOperation::Close)}};

// color_contractions, lc_color_transition_witnesses, color_nc_terms.
[[nodiscard]] Result<std::vector<RecurrenceTable>> convert_color_contractions(
    const TemplateInputCatalogues& catalogs, std::span<const ColorContractionJson> contractions);

// runtime_helicity_contracts, runtime_helicity_variants,
// runtime_helicity_embeddings, runtime_helicity_projections.
[[nodiscard]] Result<std::vector<RecurrenceTable>> convert_runtime_helicity_contracts(
    const TemplateInputCatalogues& catalogs, const TemplateIdentityIndexes& identities,
    std::span<const RuntimeHelicityContractJson> contracts);

}  // namespace corvesta::recurrence
