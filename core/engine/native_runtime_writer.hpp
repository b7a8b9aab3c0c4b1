// Write access to the groups of a NativeRuntime that are fixed once it is
// built: its identity, its plan counts, its lane dispatch and the source of
// its process physics. The code that builds a runtime makes a writer over
// the node it fills: the lanes' loaders (the root node and its nested
// nodes), the runtime assembly and the on-the-fly loader, which assembles
// its own runtime. Everything else reads the groups through the runtime's
// const accessors (the process physics through process_physics()), so a
// search for this header finds every place that may change them.
//
// The one exception is the evaluation itself, which takes the input crossing
// out of the runtime for the length of a call and puts it back unchanged.
#pragma once

#include "core/engine/native_runtime.hpp"

namespace corvesta::engine {

class NativeRuntimeWriter {
public:
    explicit NativeRuntimeWriter(NativeRuntime& runtime) noexcept : runtime_(&runtime) {}

    [[nodiscard]] RuntimeIdentity& identity() const noexcept { return runtime_->identity_; }
    [[nodiscard]] PlanCounts& counts() const noexcept { return runtime_->counts_; }
    [[nodiscard]] LaneDispatch& dispatch() const noexcept { return runtime_->dispatch_; }
    [[nodiscard]] ProcessPhysicsCell& process_physics_cell() const noexcept { return runtime_->process_physics_cell_; }

private:
    NativeRuntime* runtime_;
};

}  // namespace corvesta::engine
