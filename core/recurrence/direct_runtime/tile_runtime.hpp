// Tile execution of a direct recurrence program on the Direct-Arena.
//
// A program is what cold compilation binds from a direct plan: the momentum
// forms (signed sums of external legs), the row groups with their executor
// entries and contexts, the parameter and factor catalogues and the ranges
// of amplitude components to clear per tile.  The runtime cuts a batch into
// tiles of the derived tile capacity and, per tile, fills the momentum forms
// from the external momenta, clears the amplitude ranges and runs the row
// groups in stored order (sources, contributions, finalizations, closures),
// each through its executor; a non-zero kernel status ends the tile with an
// Evaluation error naming the role and executor.
//
// Every row group is proven against the arena when the runtime is created:
// its rows are read with the kernel's own row layout and each component,
// destination and momentum index is checked against the current, amplitude
// and momentum planes and the catalogues, so the kernels' own checks are a
// second line, never the only one.
#pragma once

#include <complex>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "core/direct_arena/intrinsics.hpp"
#include "core/direct_arena/storage.hpp"
#include "core/foundations/error.hpp"
#include "core/recurrence/direct_backend/fused_fanout.hpp"
#include "core/recurrence/direct_plan/direct_plan.hpp"

namespace corvesta::recurrence::direct_runtime {

// "direct recurrence execution runtime: {text}", InvalidArgument.
[[nodiscard]] CorvestaError direct_runtime_error(std::string_view text);

struct DirectTileMomentumTerm {
    std::uint32_t source_slot = 0;
    std::int32_t coefficient = 0;
};
struct DirectTileMomentumForm {
    std::uint32_t term_start = 0;
    std::uint32_t term_count = 0;
};

// The row layout a group's kernel reads, for the cold proof of its indexes.
enum class DirectRowLayout : std::uint8_t {
    Source,            // SourceRow; component count from the binding (proved by the kernel)
    Finalization,      // FinalizationRow, any component count (identity)
    WeylPropagator,    // FinalizationRow, 2 components
    VectorPropagator,  // FinalizationRow, 4 components
    Contribution,      // ContributionRow with the (left, right, destination) widths below
    Closure,           // ClosureReduceRow
    CertifiedReuse,    // ContributionRow copies run inside the runtime (no entry)
};

struct DirectTileRowGroup {
    DirectExecutorRole role = DirectExecutorRole::Source;
    std::uint16_t stage = 0;
    std::uint32_t executor_id = 0;
    direct_arena::intrinsics::DirectExecutorEntry entry = nullptr;
    const void* context = nullptr;  // owned by the caller; outlives the runtime
    DirectRowLayout layout = DirectRowLayout::Finalization;
    std::uint32_t left_width = 0, right_width = 0, destination_width = 0;  // Contribution
    bool uses_momenta = false;                                             // Contribution
    // Contribution kinds 2 to 4 (u32::MAX: none): one-point tiles run the
    // group as a fused fanout (one vertex per distinct input, scattered).
    std::uint32_t fused_kind = 0xFFFFFFFFu;
    std::vector<std::uint8_t> rows;
    std::uint32_t row_count = 0;
};

struct DirectTileProgram {
    std::uint32_t external_source_count = 0;
    std::vector<DirectTileMomentumTerm> momentum_terms;
    std::vector<DirectTileMomentumForm> momentum_forms;
    std::uint32_t current_components = 0;
    std::uint32_t amplitude_components = 0;
    std::vector<double> parameter_real, parameter_imag;
    std::vector<double> factor_real, factor_imag;
    std::vector<DirectTileRowGroup> groups;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> amplitude_clear;  // [start, end)
};

// Current-arena components [start, start + count) zeroed before the first
// contribution group of `stage`: currents that a selected run only adds to.
struct DirectStageClear {
    std::uint16_t stage = 0;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> ranges;  // (start, count)
};

// Time and row counts per role, filled by the profiled tile road.
struct DirectRoleProfile {
    std::uint64_t nanoseconds[4] = {};
    std::uint64_t rows[4] = {};
    std::uint64_t points[4] = {};
    std::uint64_t tiles = 0;
};

class DirectRecurrenceRuntime {
public:
    // Proves the program against the arena and allocates one tile's storage.
    // The tile holds `point_tile_size` points, shrunk by the workspace budget
    // (`workspace_mib`, at most 16384) and the cache fit of the
    // `cache_resident_planes` scalars one point keeps hot (0: every plane).
    [[nodiscard]] static Result<DirectRecurrenceRuntime> create(DirectTileProgram program,
                                                                std::uint32_t point_tile_size,
                                                                std::uint32_t workspace_mib,
                                                                bool fuse_single_points = true,
                                                                bool packed_singleton = false,
                                                                std::uint64_t cache_resident_planes = 0);

    // Brings the runtime into the layout a call of n points needs: one point
    // runs in the packed single-point storage (pitch 1), more in the tiled
    // one, built on the first multi-point call and kept; a switch copies
    // point zero of every momentum row and swaps the storages.  A runtime
    // created without `packed_singleton` never switches.
    [[nodiscard]] Status select_direct_point_layout(std::uint32_t n);
    // The model parameters (one complex value each).
    // InvalidArgument "direct recurrence execution runtime: parameter count {} differs from the plan's {}".
    [[nodiscard]] Status fill_recurrence_parameter_planes(std::span<const std::complex<double>> values);
    [[nodiscard]] bool packed_singleton_active() const noexcept { return packed_active_; }
    [[nodiscard]] std::uint64_t allocation_requests() const noexcept { return allocation_requests_; }

    [[nodiscard]] Status check_point_count(std::uint32_t n) const;
    // Momenta of one tile: value (leg s, component μ, point p) at (4s + μ)·n + p.
    [[nodiscard]] Status fill_identity_momenta(std::uint32_t n, std::span<const double> momenta);
    // The same with source slot s reading external leg permutation[s] and each
    // term's coefficient times signs[s] (a replayed colour flow).  Both lists
    // cover every source slot and name legs below the external source count.
    [[nodiscard]] Status fill_replay_momenta(std::uint32_t n, std::span<const double> momenta,
                                             std::span<const std::uint32_t> permutation,
                                             std::span<const std::int32_t> signs);
    [[nodiscard]] Status execute_tile(std::uint32_t n, DirectRoleProfile* profile = nullptr);
    // Runs only the listed row groups (in the listed order) after clearing
    // only the listed amplitude ranges: one representative sector's work.
    // Stage clears (sorted by stage) zero their ranges before each stage's
    // first contribution group.
    [[nodiscard]] Status execute_selected_tile(std::uint32_t n, std::span<const std::uint32_t> groups,
                                               std::span<const std::pair<std::uint32_t, std::uint32_t>> clear,
                                               std::span<const DirectStageClear> stage_clear = {},
                                               DirectRoleProfile* profile = nullptr);
    // The same over groups outside the program (a destination selection),
    // proved with `prove_external_groups` first; they run as plain rows.
    [[nodiscard]] Status prove_external_groups(std::span<const DirectTileRowGroup> groups) const;
    [[nodiscard]] Status execute_external_tile(std::uint32_t n, std::span<const DirectTileRowGroup> groups,
                                               std::span<const std::pair<std::uint32_t, std::uint32_t>> clear,
                                               std::span<const DirectStageClear> stage_clear,
                                               DirectRoleProfile* profile = nullptr);
    // Multiplies amplitude components `destinations` of the first n points by
    // (fr, fi): real ← fr·a − fi·b, imaginary ← b·fr + a·fi.
    [[nodiscard]] Status scale_amplitudes(std::span<const std::uint32_t> destinations, std::uint32_t n, double fr,
                                          double fi);
    // Component c of point p of the last tile.
    [[nodiscard]] std::complex<double> amplitude(std::uint32_t component, std::uint32_t point) const noexcept;
    [[nodiscard]] const DirectTileProgram& program() const noexcept { return program_; }

    // Point-major batch (point, leg, component) → amplitudes (point, component).
    [[nodiscard]] Result<std::vector<std::complex<double>>> evaluate(std::span<const double> momenta,
                                                                     std::uint64_t points,
                                                                     DirectRoleProfile* profile = nullptr);

    [[nodiscard]] std::uint32_t tile_capacity() const noexcept { return tile_capacity_; }
    [[nodiscard]] const direct_arena::DirectArenaPlane& momentum_plane() const noexcept { return momentum_; }
    [[nodiscard]] std::uint32_t pitch() const noexcept { return workspace_.pitch(); }
    [[nodiscard]] const direct_arena::DirectArenaWorkspace& workspace() const noexcept { return workspace_; }

private:
    DirectRecurrenceRuntime() = default;
    [[nodiscard]] direct_arena::intrinsics::DirectArenaView bound_view();

    DirectTileProgram program_;
    direct_arena::DirectArenaWorkspace workspace_;
    direct_arena::DirectArenaPlane momentum_;
    std::vector<double> tile_momenta_;
    std::vector<direct_backend::FusedFanoutProgram> fanouts_;  // per group; empty when not fused
    std::uint32_t tile_capacity_ = 0;
    std::uint32_t filled_points_ = 0;
    direct_arena::DirectArenaWorkspace alternate_workspace_;
    direct_arena::DirectArenaPlane alternate_momentum_;
    bool has_alternate_ = false;
    bool switchable_ = false;
    bool packed_active_ = false;
    std::uint64_t allocation_requests_ = 0;

    [[nodiscard]] Status fill_momenta(std::uint32_t n, std::span<const double> momenta,
                                      std::span<const std::uint32_t> permutation, std::span<const std::int32_t> signs);
    [[nodiscard]] Status check_ranges(std::span<const std::pair<std::uint32_t, std::uint32_t>> clear,
                                      std::span<const DirectStageClear> stage_clear) const;
    template <class Group>
    [[nodiscard]] Status run_groups(std::uint32_t n, std::size_t count, Group group,
                                    std::span<const std::pair<std::uint32_t, std::uint32_t>> clear,
                                    std::span<const DirectStageClear> stage_clear, DirectRoleProfile* profile);
    void swap_point_storage() noexcept;
    void copy_point_zero_momenta() noexcept;
};

// Proves every index of a group's rows against an arena of these shapes.
// Integrity "direct row group {} row {} {} is outside the arena".
[[nodiscard]] Status prove_row_group(const DirectTileRowGroup& group, std::size_t group_index,
                                     std::uint64_t current_components, std::uint64_t amplitude_components,
                                     std::uint64_t momentum_forms, std::uint64_t factor_count);

}  // namespace corvesta::recurrence::direct_runtime
