// What the executor catalogue knows of a contribution executor beyond its
// entry: the authenticated destination width and factor mode, and, for the
// built-in vertices, the fused and interaction forms its rows can also run
// in.  The backend's fanout and interaction builders read them.
#pragma once

#include <cstdint>

#include "core/direct_arena/intrinsics.hpp"

namespace corvesta::recurrence::direct_backend {

inline constexpr std::uint8_t kContributionSharedFactor = 1;

struct ContributionMetadata {
    std::uint32_t destination_component_count = 0;
    std::uint8_t flags = 0;  // bit 0: shared-factor mode
};

// The built-in vertex with which a contribution executor's rows can also run
// as fused fanout batches on one-point tiles.  `vertex_kind` names the fused
// kernel (the contribution intrinsic kind: 2 tensor-vector, 3 wedge, 4
// three-vector); `kind` is 1 when the kernel reads the rows' momentum forms,
// 0 when it does not, and kNoFusedCapability marks an absent capability.
inline constexpr std::uint8_t kNoFusedCapability = 2;
inline constexpr std::uint8_t kInteractionPartNone = 255;
// The part a fused vertex plays in the built-in interaction stage: the
// three-vector vertex is its vector part, the wedge its tensor part and the
// tensor-vector vertex the partner.
inline constexpr std::uint8_t kInteractionPartVector = 0;
inline constexpr std::uint8_t kInteractionPartTensor = 1;
inline constexpr std::uint8_t kInteractionPartPartner = 2;
[[nodiscard]] constexpr std::uint8_t interaction_part_of(direct_arena::intrinsics::FusedVertex vertex) noexcept {
    using direct_arena::intrinsics::FusedVertex;
    switch (vertex) {
        case FusedVertex::ThreeVector: return kInteractionPartVector;
        case FusedVertex::Wedge: return kInteractionPartTensor;
        case FusedVertex::TensorVector: return kInteractionPartPartner;
    }
    return kInteractionPartNone;
}

struct ContributionIntrinsicCapability {
    const direct_arena::intrinsics::IntrinsicScale* context = nullptr;
    std::uint32_t parent_component_counts[2] = {0, 0};
    std::uint32_t vertex_kind = 0;
    std::uint32_t destination_component_count = 0;
    std::uint32_t required_parameter_count = 0;
    std::uint8_t interaction_part = kInteractionPartNone;  // interaction_part_of the fused vertex
    std::uint8_t kind = kNoFusedCapability;
};

}  // namespace corvesta::recurrence::direct_backend
