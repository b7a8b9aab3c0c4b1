// The runtime capability identifiers this build supports, and the check that
// a selected process's required capabilities run before any lane is loaded.
//
// Identifiers are compared byte for byte (case-sensitive, no trimming). The
// evaluator backends test the capabilities of evaluator trees against the
// same list (serialized_tree.hpp), with the same "this Corvesta build
// supports [...]" wording.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/foundations/error.hpp"

namespace corvesta::evaluator {

// The 21 supported identifiers, ascending in byte order.
inline constexpr std::string_view kSupportedRuntimeCapabilities[] = {
    "compiled-plane-arena-v1",
    "corvesta.color-contraction.symmetric-group-fft.v1",
    "corvesta.compiled.color-contraction-walsh-c2k.v1",
    "corvesta.compiled.color-contraction-walsh.v1",
    "corvesta.compiled.color-topology-lanes.v1",
    "corvesta.compiled.helicity-dual-lane.v1",
    "corvesta.compiled.helicity-primary-recurrence.v1",
    "corvesta.compiled.helicity-selector-union.v1",
    "corvesta.compiled.runtime-selectors.v1",
    "corvesta.eager-runtime-layout.complex-f64.v1",
    "corvesta.on-the-fly.complex-f64.v1",
    "corvesta.on-the-fly.contracted-color.v1",
    "corvesta.on-the-fly.lc-color.v1",
    "corvesta.recurrence-color.contracted.v1",
    "corvesta.recurrence-color.lc.v1",
    "corvesta.recurrence-direct-arena.complex-f64.v1",
    "corvesta.recurrence-helicity-selector-companion.v2",
    "eager-direct-arena-v1",
    "symbolica.compiled-asm.complex-f64.v1",
    "symbolica.compiled-cpp.complex-f64.v1",
    "tarnex.application.complex-f64.v1",
};

// Identifiers of legacy eager plan-v2 artifacts, refused with their own
// message.
inline constexpr std::string_view kLegacyEagerDagCapability = "corvesta.eager-dag.complex-f64.v1";
inline constexpr std::string_view kLegacyEagerDagReplayCapability = "corvesta.eager-dag.lc-topology-replay.v1";

// A new list of the supported identifiers, ascending in byte order.
[[nodiscard]] std::vector<std::string> supported_runtime_capabilities();
[[nodiscard]] bool is_supported_runtime_capability(std::string_view id) noexcept;

// "[\"a\", \"b\", ...]": the supported list as the capability messages
// print it.
[[nodiscard]] std::string supported_runtime_capabilities_text();

// UnsupportedRuntimeCapability "unsupported runtime capability {id}{separator}
// {detail}"; the identifier as written (`quoted` puts it in double quotes
// with the escapes of a quoted string).
[[nodiscard]] CorvestaError unsupported_runtime_capability_error(std::string_view id, bool quoted,
                                                                 std::string_view separator, std::string_view detail);
// The same with the detail every refusal of an unknown identifier gives:
// "unsupported runtime capability {id}: this Corvesta build supports [...]".
[[nodiscard]] CorvestaError capability_not_in_this_build_error(std::string_view id, bool quoted);

// The required capabilities of one selected process, in declared order:
// a legacy identifier anywhere fails first (Compatibility), then the first
// unsupported identifier (UnsupportedRuntimeCapability). Repeats and an
// empty list pass.
[[nodiscard]] Status check_required_runtime_capabilities(std::span<const std::string> ids);

}  // namespace corvesta::evaluator
