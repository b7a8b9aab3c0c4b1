// The colour topology replay of the amplitude stage (the amplitude-level
// gather): the representative amplitude stage runs once per mapping with the
// external-leg labels permuted, and the amplitudes of its materialised
// groups are copied, times a complex factor, onto the physical coherent
// groups of the process. Also the label-permutation pair that the evaluator
// set's replay configurations use.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "core/engine/generic_plan/record_reading.hpp"

namespace corvesta::generic_plan {

// One pair of an external-leg label permutation, both labels counted from 1.
struct LcTopologyReplayLabelPermutationManifest {
    std::uint64_t representative_label = 0;
    std::uint64_t sector_label = 0;

    [[nodiscard]] static ReadResult<LcTopologyReplayLabelPermutationManifest> deserialize(json::Deserializer& d);
    friend bool operator==(const LcTopologyReplayLabelPermutationManifest&,
                           const LcTopologyReplayLabelPermutationManifest&) = default;
};

struct GenericColorTopologyReplayPhysicalGroupManifest {
    std::int64_t group_id = 0;
    std::vector<std::int32_t> helicities;
    std::int64_t color_sector_id = 0;
    std::vector<std::uint64_t> color_word;
    double helicity_weight = 0.0;

    [[nodiscard]] static ReadResult<GenericColorTopologyReplayPhysicalGroupManifest> deserialize(json::Deserializer& d);
    friend bool operator==(const GenericColorTopologyReplayPhysicalGroupManifest&,
                           const GenericColorTopologyReplayPhysicalGroupManifest&) = default;
};

struct GenericColorTopologyReplayGroupRouteManifest {
    std::int64_t source_group_id = 0;
    std::int64_t target_group_id = 0;
    std::vector<double> factor;  // [real, imaginary]

    [[nodiscard]] static ReadResult<GenericColorTopologyReplayGroupRouteManifest> deserialize(json::Deserializer& d);
    friend bool operator==(const GenericColorTopologyReplayGroupRouteManifest&,
                           const GenericColorTopologyReplayGroupRouteManifest&) = default;
};

struct GenericColorTopologyReplayMappingManifest {
    std::vector<LcTopologyReplayLabelPermutationManifest> label_permutation;  // empty: identity
    std::vector<GenericColorTopologyReplayGroupRouteManifest> group_routes;

    [[nodiscard]] static ReadResult<GenericColorTopologyReplayMappingManifest> deserialize(json::Deserializer& d);
    friend bool operator==(const GenericColorTopologyReplayMappingManifest&,
                           const GenericColorTopologyReplayMappingManifest&) = default;
};

struct GenericColorTopologyReplayAmplitudeManifest {
    std::uint32_t contract_version = 0;
    std::uint64_t physical_group_count = 0;
    std::vector<GenericColorTopologyReplayPhysicalGroupManifest> physical_groups;
    std::vector<GenericColorTopologyReplayMappingManifest> mappings;

    // Reads the optional gather (null gives none).
    [[nodiscard]] static ReadResult<std::optional<GenericColorTopologyReplayAmplitudeManifest>> deserialize(
        json::Deserializer& d);
    friend bool operator==(const GenericColorTopologyReplayAmplitudeManifest&,
                           const GenericColorTopologyReplayAmplitudeManifest&) = default;
};

const json::Record<LcTopologyReplayLabelPermutationManifest>& json_record(
    json::Tag<LcTopologyReplayLabelPermutationManifest>);
const json::Record<GenericColorTopologyReplayPhysicalGroupManifest>& json_record(
    json::Tag<GenericColorTopologyReplayPhysicalGroupManifest>);
const json::Record<GenericColorTopologyReplayGroupRouteManifest>& json_record(
    json::Tag<GenericColorTopologyReplayGroupRouteManifest>);
const json::Record<GenericColorTopologyReplayMappingManifest>& json_record(
    json::Tag<GenericColorTopologyReplayMappingManifest>);
const json::Record<GenericColorTopologyReplayAmplitudeManifest>& json_record(
    json::Tag<GenericColorTopologyReplayAmplitudeManifest>);

}  // namespace corvesta::generic_plan
