// The conversion of a parsed semantic catalogue into the template input
// "pyvorantel-recurrence-template-input-v1": the shared catalogues are
// gathered from every record first (each value once, numbered by its rank
// in canonical order), then every record becomes rows of catalogue ids, and
// the finished input goes to the template-input reader, whose verdict is the
// conversion's result.
//
// Example:
//     SemanticCatalogJson typed = CORVESTA_TRY(read_semantic_catalog_json(std::move(value)));
//     RecurrenceTemplateCatalog catalog = CORVESTA_TRY(convert_semantic_catalog_to_template_input(typed));
#pragma once

#include "core/foundations/error.hpp"
#include "core/json/value.hpp"
#include "core/recurrence/template/template_catalog.hpp"
#include "core/recurrence/template_json/template_rows.hpp"

namespace corvesta::recurrence {

// Every text, digest, exact factor, flow, coupling-order set and sequence
// the row converters look up. InvalidArgument on the first value that does
// not parse or reference that does not resolve.
[[nodiscard]] Result<TemplateInputCatalogues> assemble_template_input_catalogs(
    const SemanticCatalogJson& catalog, const TemplateIdentityIndexes& identities);

// The template input of a parsed catalogue, not yet read.
[[nodiscard]] Result<RecurrenceTemplateInput> build_template_input(const SemanticCatalogJson& catalog);

// build_template_input, then the template-input reader; its result is
// returned unchanged.
[[nodiscard]] Result<RecurrenceTemplateCatalog> convert_semantic_catalog_to_template_input(
    const SemanticCatalogJson& catalog);

// Reads (consuming) an authenticated catalogue and converts it.
[[nodiscard]] Result<RecurrenceTemplateCatalog> parse_semantic_catalog_json(json::Value value);
// Authenticates the borrowed value, then reads and converts it.
[[nodiscard]] Result<RecurrenceTemplateCatalog> load_semantic_catalog_json(const json::Value& value);

}  // namespace corvesta::recurrence
