// The LC and contracted-colour topology-replay configurations of an
// evaluator set. Both partition the process's physical colour sectors into
// replay groups, each with one computed representative sector from which the
// group's other sectors follow by a permutation of external-leg labels and a
// signed factor; sectors outside every group are residual and computed
// themselves. Every member is defaulted, so `{}` and `[]` read as a
// disabled configuration.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/engine/generic_plan/color_topology_replay.hpp"
#include "core/engine/generic_plan/record_reading.hpp"

namespace corvesta::generic_plan {

struct LcTopologyReplayProofManifest {
    std::string status;                    // "proven" under contract version 2
    std::optional<std::string> algorithm;
    std::optional<std::string> digest;     // 64 lowercase hexadecimal characters

    // Reads the optional proof (null gives none).
    [[nodiscard]] static ReadResult<std::optional<LcTopologyReplayProofManifest>> deserialize(json::Deserializer& d);
    friend bool operator==(const LcTopologyReplayProofManifest&, const LcTopologyReplayProofManifest&) = default;
};

struct LcTopologyReplaySectorPermutationManifest {
    std::int64_t sector_id = 0;
    double weight = 1.0;
    std::int8_t sign = 1;
    std::optional<std::vector<double>> factor;  // [real, imaginary]
    std::vector<LcTopologyReplayLabelPermutationManifest> label_permutation;

    [[nodiscard]] static ReadResult<LcTopologyReplaySectorPermutationManifest> deserialize(json::Deserializer& d);
    friend bool operator==(const LcTopologyReplaySectorPermutationManifest&,
                           const LcTopologyReplaySectorPermutationManifest&) = default;
};

struct LcTopologyReplayGroupManifest {
    std::int64_t representative_sector_id = 0;
    std::int64_t materialized_sector_id = 0;
    std::vector<std::int64_t> active_sector_ids;
    std::optional<LcTopologyReplayProofManifest> proof;
    std::vector<LcTopologyReplaySectorPermutationManifest> sector_permutations;

    [[nodiscard]] static ReadResult<LcTopologyReplayGroupManifest> deserialize(json::Deserializer& d);
    friend bool operator==(const LcTopologyReplayGroupManifest&, const LcTopologyReplayGroupManifest&) = default;
};

struct LcTopologyReplayManifest {
    bool enabled = false;
    std::string mode;
    std::optional<std::uint32_t> contract_version;  // none counts as 1
    std::optional<std::uint64_t> physical_sector_count;
    std::uint64_t replayed_sector_count = 0;
    std::vector<std::int64_t> materialized_sector_ids;
    std::vector<std::int64_t> residual_sector_ids;
    std::vector<LcTopologyReplayGroupManifest> groups;

    // Reads the optional configuration (null gives none).
    [[nodiscard]] static ReadResult<std::optional<LcTopologyReplayManifest>> deserialize(json::Deserializer& d);
    friend bool operator==(const LcTopologyReplayManifest&, const LcTopologyReplayManifest&) = default;
};

// LcTopologyReplayManifest with `color_accuracy` after `contract_version`.
struct ColorTopologyReplayManifest {
    bool enabled = false;
    std::string mode;
    std::optional<std::uint32_t> contract_version;
    std::string color_accuracy;  // "nlc" or "full" when enabled
    std::optional<std::uint64_t> physical_sector_count;
    std::uint64_t replayed_sector_count = 0;
    std::vector<std::int64_t> materialized_sector_ids;
    std::vector<std::int64_t> residual_sector_ids;
    std::vector<LcTopologyReplayGroupManifest> groups;

    // Reads the optional configuration (null gives none).
    [[nodiscard]] static ReadResult<std::optional<ColorTopologyReplayManifest>> deserialize(json::Deserializer& d);
    friend bool operator==(const ColorTopologyReplayManifest&, const ColorTopologyReplayManifest&) = default;
};

const json::Record<LcTopologyReplayProofManifest>& json_record(json::Tag<LcTopologyReplayProofManifest>);
const json::Record<LcTopologyReplaySectorPermutationManifest>& json_record(
    json::Tag<LcTopologyReplaySectorPermutationManifest>);
const json::Record<LcTopologyReplayGroupManifest>& json_record(json::Tag<LcTopologyReplayGroupManifest>);
const json::Record<LcTopologyReplayManifest>& json_record(json::Tag<LcTopologyReplayManifest>);
const json::Record<ColorTopologyReplayManifest>& json_record(json::Tag<ColorTopologyReplayManifest>);

}  // namespace corvesta::generic_plan
