#include "core/engine/generic_plan/lowering.hpp"

namespace corvesta::generic_plan {

using Lowering = GenericLoweringManifest;

const json::Record<Lowering>& json_record(json::Tag<Lowering>) {
    static const json::Record<Lowering> r(
        "GenericLoweringManifest",
        {
            json::required("kind", &Lowering::kind),
            json::required("backend", &Lowering::backend),
            json::required("tensor_names", &Lowering::tensor_names),
            json::required("expression_head", &Lowering::expression_head),
            json::required("full_tensor_network_ready", &Lowering::full_tensor_network_ready),
            json::required("description", &Lowering::description),
            json::required("kernel", &Lowering::kernel),
            json::required("input_roles", &Lowering::input_roles),
            json::required("output_role", &Lowering::output_role),
            json::required("coupling_mode", &Lowering::coupling_mode),
        });
    return r;
}

ReadResult<Lowering> Lowering::deserialize(json::Deserializer& d) { return json::read<Lowering>(d); }

}  // namespace corvesta::generic_plan
