// Where an artifact's content can run and what the runtime must offer.
//
// A target names a platform triple and the processor features its native
// code needs; the runtime honours "x86_64-unknown-linux-gnu" when the host
// has every required feature, and the portable triple, which may require no
// feature and may not carry the target-specific evaluator families.  Runtime
// capability lists name lane and evaluator features from a fixed table.
#pragma once

#include <array>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/artifact/records.hpp"
#include "core/foundations/error.hpp"

namespace corvesta::artifact {

inline constexpr std::string_view kRuntimeTargetTriple = "x86_64-unknown-linux-gnu";
inline constexpr std::string_view kPortableTargetTriple = "portable-64le";

// The runtime capability identifiers this runtime accepts, in table order.
inline constexpr std::array<std::string_view, 24> kKnownRuntimeCapabilityIds = {
    "corvesta.compiled.color-contraction-walsh-c2k.v1",
    "corvesta.compiled.color-contraction-walsh.v1",
    "corvesta.compiled.color-topology-lanes.v1",
    "corvesta.compiled.helicity-dual-lane.v1",
    "corvesta.compiled.helicity-primary-recurrence.v1",
    "corvesta.compiled.helicity-selector-union.v1",
    "compiled-plane-arena-v1",
    "corvesta.compiled.runtime-selectors.v1",
    "corvesta.eager-dag.complex-f64.v1",
    "eager-direct-arena-v1",
    "corvesta.eager-runtime-layout.complex-f64.v1",
    "corvesta.eager-dag.lc-topology-replay.v1",
    "corvesta.recurrence-direct-arena.complex-f64.v1",
    "corvesta.recurrence-color.lc.v1",
    "corvesta.recurrence-color.contracted.v1",
    "corvesta.recurrence-helicity-selector-companion.v2",
    "corvesta.color-contraction.symmetric-group-fft.v1",
    "corvesta.on-the-fly.complex-f64.v1",
    "corvesta.on-the-fly.contracted-color.v1",
    "corvesta.on-the-fly.lc-color.v1",
    "tarnex.application.complex-f64.v1",
    "symbolica.legacy-jit-container.complex-f64.v1",
    "symbolica.compiled-cpp.complex-f64.v1",
    "symbolica.compiled-asm.complex-f64.v1",
};

// The evaluator families that only exist for a concrete target.
inline constexpr std::array<std::string_view, 3> kTargetSpecificCapabilityIds = {
    "symbolica.legacy-jit-container.complex-f64.v1",
    "symbolica.compiled-cpp.complex-f64.v1",
    "symbolica.compiled-asm.complex-f64.v1",
};

using CpuFeatureSet = std::set<std::string, std::less<>>;
using CapabilitySet = std::set<std::string, std::less<>>;

// Non-empty; first byte a-z or 0-9, then a-z, 0-9, '.' or '-'.
[[nodiscard]] bool is_canonical_cpu_feature_id(std::string_view id) noexcept;

// Canonical ids in strictly ascending byte order, as a set.
[[nodiscard]] Result<CpuFeatureSet> parse_cpu_feature_set(std::span<const std::string> cpu_features,
                                                          std::string_view label);

// The target can run here; `label` names its owner ("producer", "payload x").
[[nodiscard]] Status check_artifact_target(const Target& target, std::string_view label);

// A payload repeats the producer's target exactly.
[[nodiscard]] Status check_payload_target(const Target& producer, const Target& payload, std::string_view payload_path);

// "x86_64-unknown-linux-gnu" with the host's features.
[[nodiscard]] Target host_target();

// Non-empty, unique, sorted, known; the ids as an ordered set.
[[nodiscard]] Result<CapabilitySet> check_runtime_capability_ids(std::span<const std::string> ids,
                                                                 std::string_view label);

// A portable artifact declares none of the target-specific evaluator families.
[[nodiscard]] Status check_portable_evaluator_kinds(std::string_view triple, const CapabilitySet& capabilities);

}  // namespace corvesta::artifact
