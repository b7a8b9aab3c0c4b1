#include "core/recurrence/on_the_fly/seed_builder/semantic_catalog_load.hpp"

#include "core/recurrence/template_json/semantic_catalog.hpp"
#include "core/recurrence/template_json/template_conversion.hpp"

namespace corvesta::on_the_fly {

Result<recurrence::RecurrenceTemplateCatalog> load_semantic_catalog_json(const json::Value& catalog) {
    CORVESTA_TRY(recurrence::authenticate_semantic_catalog_json(catalog));
    // Read in place: the builders load the catalogue for every seed, and a
    // deep copy of its whole tree each time was pure overhead.
    return recurrence::convert_semantic_catalog_to_template_input(
        CORVESTA_TRY(recurrence::read_semantic_catalog_json(catalog)));
}

}  // namespace corvesta::on_the_fly
