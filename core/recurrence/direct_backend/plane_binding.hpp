// The load-time proof of a direct template's payload binding: the contract
// by which the Direct-Arena calls the template's kernel, either a built-in
// intrinsic named by its id or a prepared call into the kernel pack (a JIT
// plane application or a native library).  Once a binding passes, nothing of
// it is checked again at evaluation time.
//
// The binding and its template are read from their JSON objects, so that
// every reader of direct templates runs this one proof: the catalogue loader
// after its typed reading of the catalogue, and the executor builders of the
// direct runtime; a member of the wrong JSON type is refused as Artifact
// "Direct-Arena payload binding member {} is malformed".  Parameter bindings are tagged "plane" or "scalar"
// with an `index`; plane projections "parent-current", "momentum",
// "destination-current" or "destination-amplitude".
#pragma once

#include <cstdint>
#include <functional>
#include <optional>

#include "core/direct_arena/intrinsics.hpp"
#include "core/foundations/error.hpp"
#include "core/json/value.hpp"

namespace corvesta::recurrence::direct_backend {

// The f64 evaluator manifest of prepared kernel `id`, or null when the pack
// holds no such kernel.
using PreparedKernelManifestLookup = std::function<const json::Value*(std::uint32_t id)>;

// `binding` is the template's "payload_binding" member (null when absent).
// A runtime that runs no JIT plane applications passes its refusal as
// `jit_refusal`: a prepared JIT call whose kernel has a plane application
// then fails with it where the JIT kernel's details would be checked.
[[nodiscard]] Status bind_recurrence_plane_binding_v2(const json::Value* binding, const json::Object& template_object,
                                                      const PreparedKernelManifestLookup& prepared_kernels,
                                                      const std::optional<CorvestaError>& jit_refusal = std::nullopt);

// The intrinsic scale of a validated contribution intrinsic binding (its one
// "intrinsic-scale-v1" projection), as the kernel's context record.
[[nodiscard]] Result<direct_arena::intrinsics::IntrinsicScale> binding_intrinsic_scale(const json::Object& binding);

}  // namespace corvesta::recurrence::direct_backend
