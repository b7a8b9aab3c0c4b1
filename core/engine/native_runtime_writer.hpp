// Write access to the parts of a NativeRuntime that are fixed once it is
// built: its lane, colour accuracy, legs and PDG order, reduction override,
// resolved physics and nested runtimes, its identity, its plan counts, its
// lane dispatch and the source of its process physics, and the fresh start
// of its warnings at assembly. The code that builds a runtime makes a
// writer over the node it fills: the lanes' loaders (the root node and its
// nested nodes), the runtime assembly, the physics install
// (resolved physics, reduction overrides, an alias's PDG order) and the
// on-the-fly loader, which assembles its own runtime. Everything else reads
// them through the runtime's const accessors (the process physics through
// process_physics()), so a search for this header finds every place that may
// change them.
//
// Two exceptions, both in the facade: the evaluation takes the input
// crossing out of the runtime for the length of a call and puts it back
// unchanged, and an on-the-fly runtime's resolved physics is made on first
// use, once.
#pragma once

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
    // The assembly starts a node's warnings afresh; the runtime's own
    // operations queue, mute and take them afterwards.
    [[nodiscard]] RuntimeWarnings& warnings() const noexcept { return runtime_->warnings_; }

private:
    NativeRuntime* runtime_;
};

}  // namespace corvesta::engine
