#include "core/recurrence/on_the_fly/seed_builder/semantic_catalog_load.hpp"

#include "core/recurrence/template_json/semantic_catalog.hpp"
#include "core/recurrence/template_json/template_conversion.hpp"

namespace corvesta::on_the_fly {

Result<recurrence::RecurrenceTemplateCatalog> load_semantic_catalog_json(const json::Value& catalog) {
    CORVESTA_TRY(recurrence::authenticate_semantic_catalog_json(catalog));
    json::Value copy = catalog;  // values own their members: a deep copy
    return recurrence::parse_semantic_catalog_json(std::move(copy));
}

}  // namespace corvesta::on_the_fly
