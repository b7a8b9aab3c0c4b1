// How the plan's producer lowered one interaction to a tensor-network
// kernel. The compiled lane uses it only to check that every interaction was
// lowered completely and consistently; the texts carry no meaning here.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/engine/generic_plan/record_reading.hpp"

namespace corvesta::generic_plan {

struct GenericLoweringManifest {
    std::int32_t kind = 0;  // equals the interaction's vertex_kind in a valid plan
    std::string backend;
    std::vector<std::string> tensor_names;
    std::string expression_head;
    bool full_tensor_network_ready = false;
    std::string description;
    std::string kernel;
    std::vector<std::string> input_roles;
    std::string output_role;
    std::string coupling_mode;

    [[nodiscard]] static ReadResult<GenericLoweringManifest> deserialize(json::Deserializer& d);
    friend bool operator==(const GenericLoweringManifest&, const GenericLoweringManifest&) = default;
};

const json::Record<GenericLoweringManifest>& json_record(json::Tag<GenericLoweringManifest>);

}  // namespace corvesta::generic_plan
