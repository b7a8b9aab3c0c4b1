// Running an eager invocation schedule on one tile of the Direct-Arena:
// batch checks, the fill of a tile's inputs, the factor planes, the kernel
// callables, component copies, direct closures, and the reduction and
// export of the tile's amplitudes.
//
// Batch arrays are component-major over the whole batch: component c of
// point p of an N-point batch is entry c × N + p; complex batch values are
// (real, imaginary) pairs.
#pragma once

#include <complex>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/eager_runtime/direct_invocation_arena.hpp"
#include "core/foundations/error.hpp"
#include "core/foundations/integer_limits.hpp"

namespace corvesta::eager_runtime {

using Complex = std::complex<double>;

// Seven bounds b0 ≤ … ≤ b6: value slots, currents, momenta, coupling real
// parts, coupling imaginary parts, parameters.
struct EagerSemanticIdRanges {
    std::uint32_t bounds[7] = {};
    [[nodiscard]] std::uint32_t values() const noexcept { return bounds[0]; }
    [[nodiscard]] std::uint32_t currents() const noexcept { return bounds[1]; }
    [[nodiscard]] std::uint32_t momenta() const noexcept { return bounds[2]; }
    [[nodiscard]] std::uint32_t coupling_real() const noexcept { return bounds[3]; }
    [[nodiscard]] std::uint32_t coupling_imaginary() const noexcept { return bounds[4]; }
    [[nodiscard]] std::uint32_t parameters() const noexcept { return bounds[5]; }
    [[nodiscard]] std::uint32_t end() const noexcept { return bounds[6]; }
};

// A (first component, component count) range of a slot in a batch array.
struct EagerSlotRows {
    std::uint64_t first = 0;
    std::uint64_t count = 0;
};

struct EagerBatchShape {
    std::uint64_t initial_components_per_point = 0;
    std::uint64_t momentum_components_per_point = 0;
    std::uint64_t parameter_count = 0;
    std::uint64_t amplitude_count = 0;
};

[[nodiscard]] Status check_eager_batch_inputs(const EagerBatchShape& shape, std::uint64_t points,
                                              std::uint64_t initial_length, std::uint64_t momentum_length,
                                              std::span<const Complex> parameters,
                                              std::optional<std::uint64_t> amplitude_length,
                                              std::optional<std::uint64_t> reduced_length);

// Initial values and momenta of tile points [first, first + count).  With
// the shared-zero flag clear (every native pack) the imaginary rows of the
// momentum components are zeroed: nothing else clears them between tiles.
[[nodiscard]] Status fill_eager_tile_inputs(const EagerSemanticIdRanges& ranges,
                                            std::span<const DirectArenaInterval> intervals,
                                            DirectArenaWorkspace& workspace,
                                            std::span<const std::uint32_t> loaded_slots,
                                            std::span<const EagerSlotRows> value_slot_rows,
                                            std::span<const EagerSlotRows> momentum_slot_rows, bool shared_zero,
                                            std::uint64_t batch_points, std::uint64_t first, std::uint32_t count,
                                            std::span<const Complex> initial_values, std::span<const double> momenta);

// A coupling: default parts and the model parameters that replace them.
struct EagerCouplingRecord {
    double real = 0.0;
    double imaginary = 0.0;
    std::uint32_t real_parameter = kAbsentU32;
    std::uint32_t imaginary_parameter = kAbsentU32;
};

// The coupling and model-parameter rows of the current planes, over the
// whole pitch.  With the shared-zero flag clear the imaginary rows of the
// coupling parts are zeroed too.  With `changed` (one flag per parameter)
// only the parameters that changed and the couplings that reference one of
// them are written; without it every row is.  Returns the rows written.
[[nodiscard]] Result<std::uint64_t> write_eager_coupling_rows(const EagerSemanticIdRanges& ranges,
                                                              std::span<const DirectArenaInterval> intervals,
                                                              DirectArenaWorkspace& workspace,
                                                              std::span<const EagerCouplingRecord> couplings,
                                                              std::span<const Complex> parameters, bool shared_zero,
                                                              const std::vector<bool>* changed = nullptr);

[[nodiscard]] Status write_eager_factor_planes(std::span<const EagerCouplingRecord> couplings,
                                               std::span<const EagerDirectFactor> factors,
                                               EagerDirectArenaBinding& binding, std::span<const Complex> parameters);

// One JIT plane-application callable over the tile's first `points`
// points (direct_execution_arena_tarnex.cpp).
[[nodiscard]] Status call_eager_tarnex_callable(const EagerDirectCallable& callable, EagerDirectArenaBinding& binding,
                                                std::uint32_t points);
[[nodiscard]] Status call_eager_direct_callable(std::span<const EagerDirectCallable> callables,
                                                EagerDirectArenaBinding& binding, std::uint32_t points);

void copy_eager_current_components(std::span<const EagerComponentCopy> copies, DirectArenaWorkspace& workspace,
                                   std::uint32_t points);
void run_eager_direct_closures(std::span<const EagerDirectClosure> closures, DirectArenaWorkspace& workspace,
                               std::span<Complex> scratch, std::uint32_t points);

[[nodiscard]] Status run_eager_direct_stages(const EagerInvocationSchedule& schedule, EagerDirectArenaBinding& binding,
                                             std::span<Complex> scratch, std::uint32_t points);

struct EagerReductionGroup {
    std::vector<std::uint32_t> amplitudes;
    std::uint32_t group_id = 0;
};
struct EagerReductionEntry {
    Complex weight;
    std::uint32_t left = 0;
    std::uint32_t right = 0;
};

// value[p] = Σ_e Re(w_e · S_left(p) · conj(S_right(p))); group sums live in
// `scratch` (group g at g × pitch).
void reduce_eager_amplitudes(std::span<const EagerReductionGroup> groups, std::span<const EagerReductionEntry> entries,
                             const DirectArenaWorkspace& workspace, std::span<Complex> scratch,
                             std::span<double> values, std::uint32_t points);

void copy_eager_amplitudes_out(const DirectArenaWorkspace& workspace, std::uint64_t amplitude_count,
                               std::uint64_t batch_points, std::uint64_t first, std::uint32_t points,
                               std::span<Complex> out);
void copy_selected_eager_amplitudes_out(const DirectArenaWorkspace& workspace, std::span<const std::uint64_t> selected,
                                        std::uint64_t batch_points, std::uint64_t first, std::uint32_t points,
                                        std::span<Complex> out);

}  // namespace corvesta::eager_runtime
