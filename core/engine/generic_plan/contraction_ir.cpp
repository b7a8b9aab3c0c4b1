#include "core/engine/generic_plan/contraction_ir.hpp"

namespace corvesta::generic_plan {

using ContractionIr = GenericContractionIrManifest;
using ChiralityRelation = GenericChiralityRelation;

const json::EnumNames<ChiralityRelation>& json_enum(json::Tag<ChiralityRelation>) {
    static const json::EnumNames<ChiralityRelation> e("GenericChiralityRelation",
                                                      {
                                                          {"any", ChiralityRelation::Any},
                                                          {"equal", ChiralityRelation::Equal},
                                                          {"opposite", ChiralityRelation::Opposite},
                                                      });
    return e;
}

std::string_view json_name(ChiralityRelation v) noexcept {
    return json_enum(json::Tag<ChiralityRelation>{}).name_of(v);
}

const json::Record<ContractionIr>& json_record(json::Tag<ContractionIr>) {
    static const json::Record<ContractionIr> r(
        "GenericContractionIrManifest",
        {
            json::required("name", &ContractionIr::name),
            json::required("left_basis", &ContractionIr::left_basis),
            json::required("right_basis", &ContractionIr::right_basis),
            json::required("coefficients", &ContractionIr::coefficients),
            json::required("chirality_relation", &ContractionIr::chirality_relation),
            json::required("metric_signature", &ContractionIr::metric_signature, optional_string_member()),
        });
    return r;
}

ReadResult<ContractionIr> ContractionIr::deserialize(json::Deserializer& d) { return json::read<ContractionIr>(d); }

}  // namespace corvesta::generic_plan
