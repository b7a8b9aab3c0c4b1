// The eager lane as the runtime facade sees it: the load that turns an eager
// artifact's kernel pack, runtime container and process physics into the
// lane's state and the root runtime node, and the entry points through which
// every evaluation of the runtime reaches the Direct-Arena.
//
// The root node carries what the facade and the model-parameter updates read
// of the plan: counts, external legs, the runtime parameters with their
// bindings, particle masses, and the normalization with its factors, powers
// and slots (every runtime parameter of kind "normalization", by runtime
// name). The node keeps the colour factor the load applied (the IR's at
// leading colour, 1 otherwise), so that recomputing the factor after an
// update gives the load's factor back when the parameters are unchanged.
//
// Evaluations read the runtime's current parameter values and masses on every
// call: the kernels' prepared parameters and the source masses follow an
// update without a reload.
#pragma once

#include <complex>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/artifact/loaded_artifact.hpp"
#include "core/engine/eager_plan/executable_plan.hpp"
#include "core/engine/eager_plan/parameters.hpp"
#include "core/engine/eager_plan/reduction_loading.hpp"
#include "core/engine/eager_plan/source_inputs.hpp"
#include "core/engine/eager_lane/eager_direct_scheduler.hpp"
#include "core/engine/eager_lane/eager_lane_state.hpp"
#include "core/engine/eager_v3_manifest/eager_v3_manifest.hpp"
#include "core/engine/eager_v3_manifest/eager_v3_plan.hpp"
#include "core/engine/kernel_pack/kernel_pack.hpp"
#include "core/engine/vocabulary/point_selectors.hpp"
#include "core/engine/native_runtime.hpp"
#include "core/foundations/error.hpp"
#include "core/physics/records.hpp"
#include "core/physics/resolved_physics.hpp"

namespace corvesta::eager_lane {

// The pack the execution manifest names, read through the inventory and
// checked, with its payload root (relative to the artifact root).
struct EagerKernelPack {
    kernel_pack::PreparedKernelPackManifest manifest;
    std::string payload_root;
};
[[nodiscard]] Result<EagerKernelPack> load_eager_kernel_pack(const artifact::LoadedArtifact& artifact,
                                                             const eager_v3::EagerV3ExecutionManifest& manifest);

// The first steps of every load of an eager plan: the pack, the plan
// decoded from the process's runtime container (the container copy is
// released as soon as the plan is decoded) and the plan's colour selectors
// resolved against the physics' colour components.
struct DecodedEagerLane {
    EagerKernelPack pack;
    eager_v3::DecodedEagerPlanV3 decoded;
    std::vector<std::string> color_ids;
};
[[nodiscard]] Result<DecodedEagerLane> decode_eager_lane(const artifact::LoadedArtifact& artifact,
                                                         const std::filesystem::path& process_directory,
                                                         const eager_v3::EagerV3ExecutionManifest& manifest,
                                                         std::span<const physics::ColorComponent> color_components);

// The lane state and what the entry points read beside it, built once at
// load: the source records and momentum slots the input fill reads, the
// coherent groups, the pack's backend, and the selection work lists.
struct EagerLaneEntryState {
    EagerLaneState lane;
    std::vector<generic_plan::GenericSourceRecordManifest> sources;
    std::vector<engine::GenericMomentumSlot> momentum_slots;
    std::vector<std::uint8_t> incoming;
    std::uint64_t leg_count = 0;
    eager_plan::EagerCoherentGroups coherent;
    std::string backend;

    // Built on the first selected evaluation, then kept: per coherent group,
    // its (helicity, colour component, weight) members.
    std::optional<std::vector<std::vector<physics::ReductionMember>>> selector_members;
    std::vector<std::uint64_t> selected_helicity_indices;
    std::vector<std::uint64_t> selected_color_indices;
    std::vector<std::pair<std::uint32_t, double>> selector_group_scratch;
    std::vector<std::complex<double>> group_sums;
    std::vector<std::uint32_t> active_groups;
};

struct LoadedEagerLane {
    engine::NativeRuntime root;
    std::unique_ptr<engine::LaneEntryPoints> entry_points;
};

// `process_directory` is the directory of the execution manifest; `physics`
// the process physics as read (a copy is taken over by the identity check).
[[nodiscard]] Result<LoadedEagerLane> load_eager_plan_v3(const artifact::LoadedArtifact& artifact,
                                                         const std::filesystem::path& process_directory,
                                                         const eager_v3::EagerV3ExecutionManifest& manifest,
                                                         const physics::ProcessPhysics& physics);

// The entry points over a loaded state; exposed for tests that build a state
// by hand.
[[nodiscard]] std::unique_ptr<engine::LaneEntryPoints> make_eager_lane_entry_points(EagerLaneEntryState state);

// The selection a call's id sets make, shared with the recurrence lane.
using engine::resolve_selected_ids;

// Per coherent group, in group order: with a colour contraction the group's
// normalized helicity weights at colour component 0, otherwise its member
// weights. Integrity "resolved eager metadata is missing coherent group {}".
[[nodiscard]] Result<std::vector<std::vector<physics::ReductionMember>>> collect_eager_group_member_weights(
    std::span<const eager_plan::EagerCoherentGroup> groups, bool contracted, const physics::ResolvedPhysics& physics);

// The ids of the coherent groups a selection touches: a group is active
// when no helicity set is given or one of its physical helicities is in it,
// and likewise for colours; ascending, without repeats. Integrity "resolved
// eager metadata is missing coherent group {}" and "eager coherent group {}
// does not fit the selector-domain ABI".
[[nodiscard]] Status select_eager_active_selector_groups(std::span<const eager_plan::EagerCoherentGroup> groups,
                                                         const physics::ResolvedPhysics& physics,
                                                         const engine::IdSet* helicities, const engine::IdSet* colors,
                                                         std::vector<std::uint32_t>& out);

// The selector rows of one call: every point gets the same row, the groups
// whose selected members' weights do not sum to zero, by ascending id.
struct EagerSelectorRows {
    std::vector<std::uint64_t>& offsets;
    std::vector<std::uint32_t>& group_ids;
    std::vector<double>& weights;
    std::vector<std::pair<std::uint32_t, double>>& scratch;
};
[[nodiscard]] Status build_eager_selector_rows(std::span<const eager_plan::EagerCoherentGroup> groups,
                                               std::span<const std::vector<physics::ReductionMember>> members,
                                               std::span<const std::uint64_t> helicities,
                                               std::span<const std::uint64_t> colors, std::uint64_t points,
                                               const EagerSelectorRows& rows);

// The resolved values of a batch from its amplitudes (amplitude a of point p
// at a x points + p), split over the selected helicities and colour
// components and scaled by `scale`.
[[nodiscard]] Result<std::vector<double>> reduce_eager_resolved_output(
    std::span<const std::complex<double>> amplitudes, std::uint64_t points,
    const eager_plan::EagerCoherentGroups& coherent, double scale, const physics::ResolvedPhysics& physics,
    std::span<const std::uint64_t> helicities, std::span<const std::uint64_t> colors,
    std::vector<std::complex<double>>& scratch);

}  // namespace corvesta::eager_lane
