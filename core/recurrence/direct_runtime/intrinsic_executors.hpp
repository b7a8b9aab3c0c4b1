// Direct executors made of the engine's built-in kernels alone: the source
// wave functions, the contribution vertices with their intrinsic scales, the
// propagator and identity finalizations and the closure reduction.
//
// The set owns every context its handles point to (the scale records and
// the source binding tables) at stable addresses, so it must outlive the
// catalogue built from it; the direct plan runtime keeps it alive.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/direct_arena/intrinsics.hpp"
#include "core/foundations/error.hpp"
#include "core/json/value.hpp"
#include "core/recurrence/direct_backend/source_kernels.hpp"
#include "core/recurrence/direct_runtime/executor_catalog.hpp"

namespace corvesta::recurrence::direct_runtime {

inline constexpr std::string_view kSourceFillPrefix = "corvesta.source-fill.";

// The particle a source row's (template, spin state) stands for.
struct IntrinsicSourceState {
    std::uint32_t source_template = 0;
    std::int32_t spin_state = 0;
    std::uint8_t spin = 0;         // 0 scalar, 1 Weyl, 2 Dirac, 3 vector, 4 spin-2
    std::uint8_t orientation = 0;  // 0 particle, 1 antiparticle
    std::int32_t helicity = 0;
    std::int32_t chirality = 0;
    std::optional<std::uint32_t> mass_parameter;  // massless without
};

// One executor ID.  An empty intrinsic ID leaves the executor not loaded.
struct IntrinsicExecutorSpec {
    DirectExecutorRole role = DirectExecutorRole::Source;
    std::string intrinsic_id;
    direct_arena::intrinsics::IntrinsicScale scale{};  // contributions
    std::vector<IntrinsicSourceState> sources;         // sources
};

// The executor of one direct template whose payload binding is a built-in
// intrinsic: the binding is proved first (bind_recurrence_plane_binding_v2),
// then its runtime template and, for a contribution, its intrinsic scale are
// taken.  A source comes back without states: the particles of its
// (template, spin state) pairs come from the process's source bindings.
// Compatibility "Direct-Arena template {} is not a built-in intrinsic" for a
// prepared call.
[[nodiscard]] Result<IntrinsicExecutorSpec> intrinsic_executor_spec(const json::Object& template_object);

class IntrinsicExecutorSet {
public:
    // Sources need an ID beginning "corvesta.source-fill." and at least one
    // state (no two with the same template and spin state, templates below
    // 65536); contributions a
    // contribution intrinsic and a finite scale; finalizations and closures
    // one of their intrinsics.  Errors are those of the intrinsic selection,
    // or InvalidArgument "intrinsic executor {}: {}".
    [[nodiscard]] static Result<std::shared_ptr<IntrinsicExecutorSet>> bind(
        std::span<const IntrinsicExecutorSpec> specs);

    // The three lists `build_direct_executor_catalog` takes, by executor ID.
    [[nodiscard]] std::vector<DirectExecutorHandle> handles() const;
    [[nodiscard]] std::vector<std::optional<ContributionMetadata>> metadata() const;
    [[nodiscard]] std::vector<std::optional<ContributionIntrinsicCapability>> capabilities() const;

private:
    struct Executor {
        DirectExecutorHandle handle;
        std::optional<ContributionMetadata> metadata;
        std::optional<ContributionIntrinsicCapability> capability;
    };
    std::vector<Executor> executors_;
    // Stable storage of the contexts.
    std::vector<std::unique_ptr<direct_arena::intrinsics::IntrinsicScale>> scales_;
    std::vector<std::unique_ptr<std::vector<direct_backend::SourceBindingEntry>>> entries_;
    std::vector<std::unique_ptr<std::vector<direct_backend::SourceBindingTable>>> tables_;
    std::vector<std::unique_ptr<direct_backend::SourceBindingTables>> source_contexts_;
};

// The row shape an intrinsic contribution kernel reads: parent and
// destination widths and whether it reads momenta; none for other kernels.
struct ContributionKernelShape {
    std::uint32_t vertex_kind = 0;
    std::uint32_t left = 0, right = 0, destination = 0;
    bool uses_momenta = false;
};
[[nodiscard]] std::optional<ContributionKernelShape> intrinsic_contribution_shape(
    direct_arena::intrinsics::DirectExecutorEntry entry) noexcept;

}  // namespace corvesta::recurrence::direct_runtime
