#include "core/engine/generic_plan/color_topology_replay.hpp"

namespace corvesta::generic_plan {

using LabelPair = LcTopologyReplayLabelPermutationManifest;
using PhysicalGroup = GenericColorTopologyReplayPhysicalGroupManifest;
using GroupRoute = GenericColorTopologyReplayGroupRouteManifest;
using Mapping = GenericColorTopologyReplayMappingManifest;
using Gather = GenericColorTopologyReplayAmplitudeManifest;

const json::Record<LabelPair>& json_record(json::Tag<LabelPair>) {
    static const json::Record<LabelPair> r(
        "LcTopologyReplayLabelPermutationManifest",
        {
            json::required("representative_label", &LabelPair::representative_label, usize_member()),
            json::required("sector_label", &LabelPair::sector_label, usize_member()),
        });
    return r;
}

const json::Record<PhysicalGroup>& json_record(json::Tag<PhysicalGroup>) {
    static const json::Record<PhysicalGroup> r(
        "GenericColorTopologyReplayPhysicalGroupManifest",
        {
            json::required("group_id", &PhysicalGroup::group_id),
            json::required("helicities", &PhysicalGroup::helicities),
            json::required("color_sector_id", &PhysicalGroup::color_sector_id),
            json::required("color_word", &PhysicalGroup::color_word, usize_list_member()),
            json::required("helicity_weight", &PhysicalGroup::helicity_weight),
        });
    return r;
}

const json::Record<GroupRoute>& json_record(json::Tag<GroupRoute>) {
    static const json::Record<GroupRoute> r("GenericColorTopologyReplayGroupRouteManifest",
                                            {
                                                json::required("source_group_id", &GroupRoute::source_group_id),
                                                json::required("target_group_id", &GroupRoute::target_group_id),
                                                json::required("factor", &GroupRoute::factor),
                                            });
    return r;
}

const json::Record<Mapping>& json_record(json::Tag<Mapping>) {
    static const json::Record<Mapping> r("GenericColorTopologyReplayMappingManifest",
                                         {
                                             json::required("label_permutation", &Mapping::label_permutation),
                                             json::required("group_routes", &Mapping::group_routes),
                                         });
    return r;
}

const json::Record<Gather>& json_record(json::Tag<Gather>) {
    static const json::Record<Gather> r(
        "GenericColorTopologyReplayAmplitudeManifest",
        {
            json::required("contract_version", &Gather::contract_version),
            json::required("physical_group_count", &Gather::physical_group_count, usize_member()),
            json::required("physical_groups", &Gather::physical_groups),
            json::required("mappings", &Gather::mappings),
        });
    return r;
}

ReadResult<LabelPair> LabelPair::deserialize(json::Deserializer& d) { return json::read<LabelPair>(d); }
ReadResult<PhysicalGroup> PhysicalGroup::deserialize(json::Deserializer& d) { return json::read<PhysicalGroup>(d); }
ReadResult<GroupRoute> GroupRoute::deserialize(json::Deserializer& d) { return json::read<GroupRoute>(d); }
ReadResult<Mapping> Mapping::deserialize(json::Deserializer& d) { return json::read<Mapping>(d); }
ReadResult<std::optional<Gather>> Gather::deserialize(json::Deserializer& d) {
    return json::read<std::optional<Gather>>(d);
}

}  // namespace corvesta::generic_plan
