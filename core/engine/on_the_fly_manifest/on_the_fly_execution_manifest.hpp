// The records of the on-the-fly lane's direct execution manifest (kind
// "pyvorantel-runtime-on-the-fly-execution") and the fixed values of its
// contract, as the JSON engine reads them. Runtime loading reads and checks
// the document against its process; the lane's load reads the checked
// record. Both sit above this module, so the records live here.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/artifact/execution_manifest_head.hpp"
#include "core/engine/on_the_fly_manifest/on_the_fly_metadata.hpp"
#include "core/json/record.hpp"

namespace corvesta::on_the_fly_manifest {

struct OnTheFlyKernelPackReference {
    std::string manifest_path;
    std::string payload_root;
    friend bool operator==(const OnTheFlyKernelPackReference&, const OnTheFlyKernelPackReference&) = default;
};

struct OnTheFlyRuntimeOptions {
    std::uint32_t point_tile_size = 0;
    std::uint32_t query_construction_threads = 0;
    friend bool operator==(const OnTheFlyRuntimeOptions&, const OnTheFlyRuntimeOptions&) = default;
};

struct OnTheFlySelectorCensus {
    std::uint64_t physical_helicity_count = 0;
    std::uint64_t physical_color_flow_count = 0;
    friend bool operator==(const OnTheFlySelectorCensus&, const OnTheFlySelectorCensus&) = default;
};

struct OnTheFlySelectorPolicy {
    std::string color_coverage;         // "complete" or "contracted"
    std::string color_basis = "trace";  // "trace" or "adjoint"
    std::optional<std::vector<std::uint32_t>> reference_color_word;  // one-based external labels
    bool trace_reflections_folded = false;
    OnTheFlySelectorCensus selector_census;
    friend bool operator==(const OnTheFlySelectorPolicy&, const OnTheFlySelectorPolicy&) = default;
};

struct OnTheFlyRuntimeContainer {
    std::string kind;
    std::uint32_t schema_version = 0;
    std::string storage_abi;
    std::string path;
    std::string seed_member_path;
    friend bool operator==(const OnTheFlyRuntimeContainer&, const OnTheFlyRuntimeContainer&) = default;
};

struct OnTheFlyExecutionManifest : artifact::ExecutionManifestHead {
    OnTheFlyKernelPackReference kernel_pack;
    OnTheFlyRuntimeOptions runtime_options;
    OnTheFlySelectorPolicy selector_policy;
    // The runtime metadata as read (an object): the capability check looks
    // at its colour-contraction factorization before its records are read.
    json::Value runtime_metadata;
    OnTheFlyRuntimeContainer runtime_container;
    // Not a field of the document: `runtime_metadata` read as its records
    // and checked against the PDG order and colour accuracy when the
    // manifest is parsed; the lane's load reads this.
    OnTheFlyRuntimeMetadata checked_metadata;
    friend bool operator==(const OnTheFlyExecutionManifest&, const OnTheFlyExecutionManifest&) = default;
};

inline constexpr std::string_view kOnTheFlyExecutionKind = "pyvorantel-runtime-on-the-fly-execution";
inline constexpr std::string_view kOnTheFlyBaseCapability = "corvesta.on-the-fly.complex-f64.v1";
inline constexpr std::string_view kOnTheFlyLcColorCapability = "corvesta.on-the-fly.lc-color.v1";
inline constexpr std::string_view kOnTheFlyContractedColorCapability = "corvesta.on-the-fly.contracted-color.v1";
inline constexpr std::string_view kSymmetricGroupFftCapability = "corvesta.color-contraction.symmetric-group-fft.v1";
inline constexpr std::string_view kSymmetricGroupFourierFactorization = "symmetric-group-fourier";
inline constexpr std::string_view kOnTheFlyKernelPackManifestPath = "model/eager-kernel-pack.json";
inline constexpr std::string_view kOnTheFlyKernelPayloadRoot = "model/eager-kernels";
inline constexpr std::string_view kOnTheFlyRuntimeContainerKind = "pyvorantel-on-the-fly-runtime-container";
inline constexpr std::uint32_t kOnTheFlyRuntimeContainerSchema = 1;
inline constexpr std::string_view kOnTheFlyRuntimeContainerStorageAbi = "qelbin-v1";
inline constexpr std::string_view kOnTheFlyRuntimeContainerPath = "on-the-fly-runtime.qelbin";
inline constexpr std::string_view kOnTheFlyProcessSeedMemberPath = "on-the-fly/process-seed-v1.bin";

const json::Record<OnTheFlyKernelPackReference>& json_record(json::Tag<OnTheFlyKernelPackReference>);
const json::Record<OnTheFlyRuntimeOptions>& json_record(json::Tag<OnTheFlyRuntimeOptions>);
const json::Record<OnTheFlySelectorCensus>& json_record(json::Tag<OnTheFlySelectorCensus>);
const json::Record<OnTheFlySelectorPolicy>& json_record(json::Tag<OnTheFlySelectorPolicy>);
const json::Record<OnTheFlyRuntimeContainer>& json_record(json::Tag<OnTheFlyRuntimeContainer>);
const json::Record<OnTheFlyExecutionManifest>& json_record(json::Tag<OnTheFlyExecutionManifest>);

}  // namespace corvesta::on_the_fly_manifest
