// Interaction stages: adjacent contribution groups of one stage that
// together form one interaction (a three-vector vertex group, a
// tensor–vector partner group and, in very large contracted-colour plans, a
// wedge tensor group) are compiled into one program that the built-in
// interaction kernel (interactions.hpp) evaluates for a one-point tile in a
// single pass.  In contracted-colour plans the plan's single closure group
// can be absorbed as terminal rows, which accumulate straight into the
// amplitude destinations.
//
// A stage whose rows do not line up is simply not built: its groups keep
// running through their own executors.  Every index a stage reads is
// bounded by its requirement counts (current components, momentum forms,
// parameters, exact factors), which the runtime proves against its arena
// and the kernel tests again against the view it receives.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

#include "core/direct_arena/intrinsics.hpp"
#include "core/foundations/error.hpp"
#include "core/recurrence/direct_backend/contribution_capability.hpp"
#include "core/recurrence/direct_backend/interactions.hpp"
#include "core/recurrence/direct_plan/direct_plan.hpp"

namespace corvesta::recurrence::direct_backend {

inline constexpr std::uint64_t kDescriptorContribution = 0;
inline constexpr std::uint64_t kDescriptorClosure = 1;
inline constexpr std::uint64_t kDescriptorOther = 2;

// One row group of a plan as the interaction builder sees it.
struct RowGroupDescriptor {
    std::uint64_t kind = kDescriptorOther;
    std::span<const DirectContributionRow> rows;          // contribution groups
    std::span<const DirectClosureRow> closure_rows;       // the closure group
    std::optional<DirectExecutorRole> handle_role;        // none: the group has no handle
    direct_arena::intrinsics::DirectExecutorEntry function = nullptr;
    const void* context = nullptr;  // the handle's executor context
    std::optional<ContributionIntrinsicCapability> capability;
    std::optional<ContributionMetadata> metadata;
    std::uint32_t stage = 0;
    std::uint32_t executor = kDirectAbsent;
    DirectExecutorRole role = DirectExecutorRole::Source;
};

inline constexpr std::uint32_t kInteractionRunGroup = 0;  // not part of an interaction
inline constexpr std::uint32_t kInteractionRunStage = 1;  // run stage `stage` in place of this group
inline constexpr std::uint32_t kInteractionCovered = 2;   // a stage run at another group covers it

struct InteractionEntry {
    std::uint32_t tag = kInteractionRunGroup;
    std::uint32_t stage = 0;
    friend bool operator==(const InteractionEntry&, const InteractionEntry&) = default;
};

// One compiled interaction.  The kernel's program holds the stage's tables:
// one 12-word row per vertex class of the vector group (partner A's tensor,
// the match state as the row shape, partner B's tensor and orientation, the
// class's parents and momenta, its ranges of vector and tensor rows), the
// vector rows with their partners' factors, the tensor rows, the terminal
// rows with the shared current and its component factors, the four
// requirement bounds, and whether the partner group comes first.
struct DirectInteractionStage {
    std::vector<std::uint32_t> members;  // descriptor indices, ascending
    // Contexts of the vector (colour), tensor (wedge; null without a tensor
    // group) and partner (tensor–vector) groups.
    const direct_arena::intrinsics::IntrinsicScale* vector_context = nullptr;
    const direct_arena::intrinsics::IntrinsicScale* tensor_context = nullptr;
    const direct_arena::intrinsics::IntrinsicScale* partner_context = nullptr;
    InteractionProgram program;
    std::optional<std::uint32_t> closure_group;  // the absorbed closure descriptor
    std::uint64_t closure_rows = 0;
    std::uint64_t row_total = 0;  // rows of the member groups
    [[nodiscard]] InteractionBundle bundle() const noexcept {
        return {vector_context, tensor_context, partner_context};
    }
};

struct DirectInteractionStages {
    std::vector<InteractionEntry> entries;  // one per descriptor
    std::vector<DirectInteractionStage> stages;
};

// A tensor group joins its interaction only in plans of more contribution
// rows than this (and of the contracted-colour strategy).
inline constexpr std::uint64_t kTensorJoinRowThreshold = 999'999;

// Finds and compiles the interactions among `descriptors` (row-group order).
// Integrity "direct interaction stage count exceeds u32", "direct
// interaction group index exceeds u32", "direct terminal closure group
// index exceeds u32"; every other mismatch leaves the groups alone.
[[nodiscard]] Result<DirectInteractionStages> build_direct_interaction_stages(
    std::span<const RowGroupDescriptor> descriptors, std::span<const DirectCurrent> currents,
    std::uint64_t total_contribution_rows, RecurrenceStrategy strategy);

// Destination → position when every destination differs (and there are at
// most u32::MAX rows).
[[nodiscard]] std::optional<std::unordered_map<std::uint32_t, std::uint32_t>> index_rows_by_destination(
    std::span<const DirectContributionRow> rows);
// p[position in a] = position in b for every destination, when both maps
// hold the same destinations.
[[nodiscard]] std::optional<std::vector<std::uint32_t>> match_destination_permutation(
    const std::unordered_map<std::uint32_t, std::uint32_t>& a,
    const std::unordered_map<std::uint32_t, std::uint32_t>& b);

// Runs stage `index` for lane 0 of the view: the interaction kernel, then,
// with terminal rows, the terminal interaction.  Integrity "direct
// interaction stage index is out of bounds"; the kernels' errors unchanged.
[[nodiscard]] Status run_direct_interaction_stage(std::span<const DirectInteractionStage> stages, std::uint32_t index,
                                                  const direct_arena::intrinsics::DirectArenaView& view);

}  // namespace corvesta::recurrence::direct_backend
