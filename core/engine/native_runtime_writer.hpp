// Write access to a NativeRuntime, in two parts, so that a search for this
// header finds every place that may change a runtime:
//
// NativeRuntimeWriter: the parts that are fixed once the runtime is built:
// its lane, colour accuracy, legs and PDG order, reduction override,
// resolved physics and nested runtimes, its identity, its plan counts, its
// lane dispatch, the source of its process physics, the LC topology replay
// state, the model parameters and the normalization as the lane's loader
// fills them, and the fresh start of its warnings at assembly. The code that
// builds a runtime makes a writer over the node it fills: the lanes' loaders
// (the root node and its nested nodes), the runtime assembly, the physics
// install (resolved physics, reduction overrides, an alias's PDG order and
// replay relabelling) and the on-the-fly loader, which assembles its own
// runtime. Everything else reads them through the runtime's const accessors
// (the process physics through process_physics()). An on-the-fly runtime's
// resolved physics is made on first use, once, by the facade.
//
// NativeRuntimeStateWriter: the state that changes after load, each part
// with its owner: the caches (filled by the LC replay contract, emptied by
// the physics install and a replay install), the model parameter values and
// particle masses and the normalization factor (model-parameter updates;
// the compiled lane's unselected profile road clears its LC sector slot for
// the length of a call), and the scratch (replaced at assembly; taken by a
// call through TakenCallState).
//
// TakenCallState: the facade's evaluation takes the scratch and the input
// crossing out of the runtime for the length of a call and puts both back
// unchanged.
#pragma once

#include <map>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/engine/native_runtime.hpp"

namespace corvesta::engine {

class NativeRuntimeWriter {
public:
    explicit NativeRuntimeWriter(NativeRuntime& runtime) noexcept : runtime_(&runtime) {}

    [[nodiscard]] ExecutionLane& lane() const noexcept { return runtime_->lane_; }
    [[nodiscard]] physics::ColorAccuracy& color_accuracy() const noexcept { return runtime_->color_accuracy_; }
    [[nodiscard]] std::uint64_t& external_leg_count() const noexcept { return runtime_->external_leg_count_; }
    [[nodiscard]] std::vector<std::int32_t>& external_pdgs() const noexcept { return runtime_->external_pdgs_; }
    [[nodiscard]] std::optional<physics::Reduction>& reduction_override() const noexcept {
        return runtime_->reduction_override_;
    }
    [[nodiscard]] std::shared_ptr<const physics::ResolvedPhysics>& resolved_physics() const noexcept {
        return runtime_->resolved_physics_;
    }
    [[nodiscard]] NestedRuntimes& nested() const noexcept { return runtime_->nested_; }
    [[nodiscard]] RuntimeIdentity& identity() const noexcept { return runtime_->identity_; }
    [[nodiscard]] PlanCounts& counts() const noexcept { return runtime_->counts_; }
    [[nodiscard]] LaneDispatch& dispatch() const noexcept { return runtime_->dispatch_; }
    [[nodiscard]] ProcessPhysicsCell& process_physics_cell() const noexcept { return runtime_->process_physics_cell_; }
    // Set by the compiled and eager lanes' loaders from the replay contract;
    // an alias relabels the mappings.
    [[nodiscard]] LcTopologyReplayState& lc_topology_replay() const noexcept { return runtime_->lc_topology_replay_; }
    // Filled by the lane's loader; afterwards only the values, the masses
    // and the factor change (NativeRuntimeStateWriter).
    [[nodiscard]] ModelParameters& model() const noexcept { return runtime_->model_; }
    [[nodiscard]] Normalization& normalization() const noexcept { return runtime_->normalization_; }
    // The assembly starts a node's warnings afresh; the runtime's own
    // operations queue, mute and take them afterwards.
    [[nodiscard]] RuntimeWarnings& warnings() const noexcept { return runtime_->warnings_; }

private:
    NativeRuntime* runtime_;
};

class NativeRuntimeStateWriter {
public:
    explicit NativeRuntimeStateWriter(NativeRuntime& runtime) noexcept : runtime_(&runtime) {}

    [[nodiscard]] PhysicsCaches& caches() const noexcept { return runtime_->caches_; }
    [[nodiscard]] std::vector<double>& model_values() const noexcept { return runtime_->model_.values; }
    [[nodiscard]] std::map<std::int32_t, double>& particle_masses() const noexcept {
        return runtime_->model_.particle_masses;
    }
    [[nodiscard]] double& normalization_factor() const noexcept { return runtime_->normalization_.factor; }
    [[nodiscard]] RuntimeScratch& scratch() const noexcept { return runtime_->scratch_; }

private:
    NativeRuntime* runtime_;
};

// The hand-back runs in a destructor, so it must not allocate: move
// assignment of the scratch's containers swaps their storage, while a move
// construction (and so std::swap) makes a fresh std::deque map for the
// moved-from side and can throw.
static_assert(std::is_nothrow_move_assignable_v<PointSelectorScratch>);
static_assert(std::is_nothrow_move_assignable_v<std::optional<physics::InputCrossingMap>>);

// Takes the scratch and the crossing map out of the runtime for one call and
// puts them back on every way out (the runtime holds an empty scratch and no
// map meanwhile). Only the construction allocates (the empty scratch), before
// anything has been taken.
class TakenCallState {
public:
    explicit TakenCallState(NativeRuntime& runtime) : runtime_(runtime) {
        scratch_ = std::move(NativeRuntimeStateWriter(runtime).scratch().point_selectors);
        std::optional<physics::InputCrossingMap>& crossing = NativeRuntimeWriter(runtime).dispatch().input_crossing;
        crossing_ = std::move(crossing);
        crossing.reset();
    }
    ~TakenCallState() {
        trim_point_selector_scratch(scratch_);
        NativeRuntimeStateWriter(runtime_).scratch().point_selectors = std::move(scratch_);
        NativeRuntimeWriter(runtime_).dispatch().input_crossing = std::move(crossing_);
    }
    TakenCallState(const TakenCallState&) = delete;
    TakenCallState& operator=(const TakenCallState&) = delete;

    PointSelectorScratch& scratch() noexcept { return scratch_; }
    const std::optional<physics::InputCrossingMap>& crossing() const noexcept { return crossing_; }

private:
    NativeRuntime& runtime_;
    PointSelectorScratch scratch_;
    std::optional<physics::InputCrossingMap> crossing_;
};

}  // namespace corvesta::engine
