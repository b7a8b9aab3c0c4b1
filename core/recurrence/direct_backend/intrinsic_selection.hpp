// Turning the intrinsic ids of direct executors into built-in Direct-Arena
// kernels.  Finalization and closure intrinsics map to a kernel with no
// context; contribution intrinsics map to a vertex kind whose kernel takes
// the executor's intrinsic scale as its context.
#pragma once

#include <cstdint>
#include <string_view>

#include "core/direct_arena/intrinsics.hpp"
#include "core/foundations/error.hpp"
#include "core/recurrence/direct_plan/direct_plan.hpp"

namespace corvesta::recurrence::direct_backend {

using corvesta::DirectExecutorRole;

inline constexpr std::string_view kIdentityFinalizeId = "corvesta.identity-finalize-in-place.v1";
inline constexpr std::string_view kWeylPropagatorAId = "corvesta.recurrence-intrinsic.weyl-propagator-a.v1";
inline constexpr std::string_view kWeylPropagatorBId = "corvesta.recurrence-intrinsic.weyl-propagator-b.v1";
inline constexpr std::string_view kVectorPropagatorFeynmanId =
    "corvesta.recurrence-intrinsic.vector-propagator-feynman.v1";
inline constexpr std::string_view kClosureReducePrefix = "corvesta.closure-reduce.v1:";

// "source", "contribution", "finalization", "closure".
// Compatibility "unsupported Direct-Arena executor role {}".
[[nodiscard]] Result<DirectExecutorRole> parse_direct_arena_executor_role(std::string_view text);

// Integrity "Direct-Arena destination operation {} does not match role {}; expected {}".
[[nodiscard]] Status check_direct_arena_destination_operation(DirectExecutorRole role, std::string_view operation);

// 0 Weyl-vector a, 1 Weyl-vector b, 2 tensor-vector, 3 wedge, 4 three-vector.
// Compatibility "unsupported Direct-Arena recurrence contribution intrinsic {}".
[[nodiscard]] Result<std::uint32_t> contribution_intrinsic_kind(std::string_view intrinsic_id);

// The kernel of a contribution kind (0 to 4).
[[nodiscard]] direct_arena::intrinsics::DirectExecutorEntry contribution_kernel(std::uint32_t kind) noexcept;

// Whether `entry` is a built-in kernel of any role: a contribution kind's,
// a finalization or closure intrinsic's, or the source fill.
[[nodiscard]] bool is_built_in_kernel(direct_arena::intrinsics::DirectExecutorEntry entry) noexcept;

struct SelectedIntrinsicKernel {
    DirectExecutorRole role = DirectExecutorRole::Finalization;
    const void* context = nullptr;
    direct_arena::intrinsics::DirectExecutorEntry entry = nullptr;
};

// Finalization and closure intrinsics only.
// Compatibility "unsupported process Direct-Arena intrinsic {} for {}".
[[nodiscard]] Result<SelectedIntrinsicKernel> select_direct_arena_intrinsic_kernel(DirectExecutorRole role,
                                                                                   std::string_view intrinsic_id);

// The scale record of a contribution intrinsic from its projection's parts.
// InvalidArgument "Direct-Arena recurrence intrinsic scale must be finite" /
// "Direct-Arena recurrence intrinsic parameter index uses the reserved sentinel".
[[nodiscard]] Result<direct_arena::intrinsics::IntrinsicScale> make_intrinsic_scale(bool has_parameter,
                                                                                    std::uint32_t parameter_index,
                                                                                    std::uint64_t constant_real_bits,
                                                                                    std::uint64_t constant_imag_bits);

}  // namespace corvesta::recurrence::direct_backend
