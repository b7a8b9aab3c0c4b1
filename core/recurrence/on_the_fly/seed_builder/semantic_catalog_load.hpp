// The template catalogue of a seed build, from its semantic catalogue JSON.
#pragma once

#include "core/foundations/error.hpp"
#include "core/json/value.hpp"
#include "core/recurrence/template/template_catalog.hpp"

namespace corvesta::on_the_fly {

// Authenticates the semantic catalogue JSON value, then reads it in place
// and converts it into validated template tables; the caller's value is
// never changed and either step's error is returned unchanged.
[[nodiscard]] Result<recurrence::RecurrenceTemplateCatalog> load_semantic_catalog_json(const json::Value& catalog);

}  // namespace corvesta::on_the_fly
