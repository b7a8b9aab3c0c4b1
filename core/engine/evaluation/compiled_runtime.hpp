// The compiled lane's reference road: a compiled runtime built on the dense
// (row) branch, whose stages run as row kernels over one working row per
// point, followed by the amplitude stage and the generic amplitude
// reduction. No artifact reaches this branch on its own: artifacts run on
// the compiled Direct-Arena. It is selected by the build option
// `CompiledBuildOptions::dense_reference_road`, which only tests set, so that
// the production road can be compared with it.
//
// A working row is the global input vector of the stage evaluators: the
// value components (sources first), then four components per momentum slot,
// then the model parameters as (value, 0).
//
//     auto runtime = load_generic_dag_runtime(std::move(manifest), libraries, {.dense_reference_road = true});
//     auto totals = evaluate_dense_totals(*runtime, momenta, n);   // one value per point
#pragma once

#include <complex>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/engine/manifest_records/execution_manifest.hpp"
#include "core/engine/momentum.hpp"
#include "core/engine/sources.hpp"
#include "core/evaluator/amplitude/amplitude_evaluator.hpp"
#include "core/evaluator/evaluator_stage.hpp"
#include "core/foundations/error.hpp"

namespace corvesta::evaluation {

using Complex = std::complex<double>;

struct CompiledBuildOptions {
    // Build the dense branch (row kernels) instead of the compiled
    // Direct-Arena; for the reference road of the tests only.
    bool dense_reference_road = false;
};

struct CompiledSource {
    engine::GenericSourceDescriptor descriptor;
    std::uint64_t start = 0;  // value-slot range in the row
    std::uint64_t end = 0;
};

struct CompiledRuntime {
    std::string process;
    std::vector<CompiledSource> sources;
    std::vector<engine::GenericMomentumSlot> momentum_slots;
    std::vector<std::uint8_t> incoming_legs;  // one flag per external leg
    std::uint64_t external_leg_count = 0;
    std::uint64_t row_length = 0;
    std::uint64_t momentum_block_offset = 0;
    std::uint64_t momentum_block_length = 0;
    std::vector<Complex> row_buffer;
    bool row_buffer_needs_clear = false;
    std::vector<double> model_parameter_values;
    std::vector<evaluator::EvaluatorStage> stages;
    std::optional<amplitude::AmplitudeEvaluator> amplitude_evaluator;
    std::vector<double> point_totals;
    double normalization_factor = 1.0;
};

// Validation first (core/engine/validation); a manifest that fails it builds
// nothing. Without `dense_reference_road` the build is refused: this build
// carries the compiled Direct-Arena elsewhere.
[[nodiscard]] Result<CompiledRuntime> load_generic_dag_runtime(
    manifest_records::ExecutionManifest manifest, const evaluator::NativeLibraryLoader& libraries,
    CompiledBuildOptions options, const evaluator::ApplicationPayloadLoader& applications = {});

// What every road of a validated manifest shares: the sources, momentum
// slots, model parameters and the normalisation (its identical and average
// factors finite and nonzero, its colour and coupling factors finite;
// Artifact otherwise).
[[nodiscard]] Result<CompiledRuntime> build_compiled_runtime_inputs(const manifest_records::ExecutionManifest& manifest);

// The working row of one point: source wave functions, momentum slots and
// model parameters; `row` is exactly one row long.
[[nodiscard]] Status fill_generic_row(const CompiledRuntime& runtime, const engine::MomentumPointView& view,
                                      std::span<Complex> row);

// The dense branch of the build, on a validated manifest.
[[nodiscard]] Result<CompiledRuntime> build_dense_compiled_runtime(
    const manifest_records::ExecutionManifest& manifest, const evaluator::NativeLibraryLoader& libraries,
    const evaluator::ApplicationPayloadLoader& applications = {});

// Fills the rows of N points from flat momenta (N × legs × 4 values, leg j of
// point p at (p × legs + j) × 4), runs every stage and the amplitude stage;
// the amplitudes are then in the amplitude evaluator.
[[nodiscard]] Status run_generic_stages(CompiledRuntime& runtime, std::span<const double> momenta, std::uint64_t n);

// run_generic_stages, then the reduction and the normalisation: one value per point.
[[nodiscard]] Result<std::vector<double>> evaluate_dense_totals(CompiledRuntime& runtime, std::span<const double> momenta,
                                                                std::uint64_t n);

}  // namespace corvesta::evaluation
