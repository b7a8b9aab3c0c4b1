// The amplitude evaluator of a compiled runtime on the dense (row) road:
// the amplitude stage's evaluator, the gather of its parameters from the
// stage's input rows, the permutation of its raw outputs into amplitude
// components, the per-root weights and colour sectors, the coherent groups
// (amplitudes summed before squaring) and the colour contraction; and the
// reduction of the amplitudes of N points to one value per point.
//
// Amplitudes are complex binary64, point-major: component k of point p at
// p × component_count + k. No normalisation is applied here.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string_view>
#include <vector>

#include "core/engine/generic_plan/amplitude_stage.hpp"
#include "core/evaluator/amplitude/color_contraction.hpp"
#include "core/direct_arena/amplitude_planes.hpp"
#include "core/evaluator/amplitude/color_replay_routes.hpp"
#include "core/evaluator/amplitude/materialized_helicity_plan.hpp"
#include "core/evaluator/descriptors.hpp"
#include "core/evaluator/loaded_evaluator.hpp"
#include "core/foundations/error.hpp"

namespace corvesta::amplitude {

struct AmplitudeEvaluator {
    std::optional<CompiledColorContraction> contraction;
    // A colour topology replay's routes onto the physical groups; with one,
    // `contraction` is absent and the amplitudes are reduced only through it.
    std::optional<ColorTopologyReplayAmplitudeMapping> amplitude_gather;
    std::vector<double> helicity_weights;
    std::vector<double> all_sector_weights;
    std::vector<std::optional<std::int64_t>> root_color_sectors;
    std::vector<CoherentAmplitudeGroup> coherent_groups;
    std::vector<evaluator::IndexRun> input_runs;
    std::vector<Complex> gathered_inputs;
    std::vector<Complex> raw_outputs;
    std::vector<Complex> amplitude_outputs;
    std::optional<std::vector<std::uint64_t>> input_gather;
    std::uint64_t input_width = 0;
    std::optional<std::vector<std::uint64_t>> output_mapping;
    std::optional<evaluator::LoadedEvaluator> dense_evaluator;
    std::uint64_t component_count = 0;
    bool coherent = false;
    // Compiled reductions of materialised helicities, and the slot the
    // default selection last used per selector domain.
    std::vector<MaterializedHelicityPlan> plan_cache;
    std::uint64_t plan_cache_capacity = 0;
    std::uint64_t plan_cache_cursor = 0;
    std::vector<MaterializedPlanIndexEntry> plan_index;
};

// A replay's representative amplitudes mean nothing until they are
// gathered onto the physical groups; the plain reductions refuse them.
inline constexpr std::string_view kReplayedGroupsOnly =
    "colour topology replay amplitudes are reduced only through their physical groups";

// The root's coherent group id: none, an integer, or decimal text; an
// InvalidArgument error otherwise.
[[nodiscard]] Result<std::optional<std::int64_t>> coherent_group_id(
    const generic_plan::GenericAmplitudeRootManifest& root);

// The evaluator without its dense evaluator (a plane-arena reducer). Every
// component count and map is bounded by the records read from the document
// before anything is sized by it. With a decoded FFT diagnostic payload the
// contraction is the FFT diagnostic (Compatibility "compiled symmetric-group
// FFT diagnostic does not support colour-topology replay" beside a replay).
[[nodiscard]] Result<AmplitudeEvaluator> build_amplitude_evaluator(
    const generic_plan::GenericAmplitudeStageManifest& stage,
    const evaluator::GenericSerializedStageEvaluatorManifest& stage_evaluator,
    std::shared_ptr<const RuntimeColorContraction> fft_payload = nullptr);

// The same with the stage's evaluator loaded (native libraries by `libraries`).
[[nodiscard]] Result<AmplitudeEvaluator> build_dense_amplitude_evaluator(
    const generic_plan::GenericAmplitudeStageManifest& stage,
    const evaluator::GenericSerializedStageEvaluatorManifest& stage_evaluator,
    const evaluator::NativeLibraryLoader& libraries, const evaluator::ApplicationPayloadLoader& applications = {});

// The binary64 scalars per point that the amplitude reduction needs on a
// compiled Direct-Arena: the group sums (two scalars per member of the
// largest coherent group), the reduction's own planes (two per physical
// group of a replay, per group of a contraction, or one pair for coherent
// groups) and one total, plus `resolved_extra` for a resolved reduction;
// at least the routed reduction's S + 3 + sources + targets when either
// routed count is non-zero. Every sum and product is checked: Integrity
// "compiled Direct-Arena {contracted,total,resolved,routed}-reduction
// footprint overflows".
[[nodiscard]] Result<std::uint64_t> amplitude_reduction_footprint(const AmplitudeEvaluator& e,
                                                                  std::uint64_t resolved_extra,
                                                                  std::uint64_t routed_sources,
                                                                  std::uint64_t routed_targets);

// Sizes the FFT diagnostic's symmetric-group workspace for `lane_capacity`
// lanes (a new workspace replaces the old one); nothing without an FFT
// diagnostic. Integrity "compiled symmetric-group FFT payload lost its
// runtime reducer"; the workspace's own errors unchanged.
[[nodiscard]] Status prepare_symmetric_group_workspace(AmplitudeEvaluator& e, std::uint64_t lane_capacity);

// One tile of `planes.active_points` points reduced by the FFT diagnostic
// into `output` (one value per point, normalisation not applied): each local
// slot gathers its coherent group's summed amplitude from the planes, the
// direct terms, the transforms and the Young-block contraction add into the
// reduced lanes. A workspace with fewer lanes than the tile is replaced by
// one of the tile's size. Integrity for a lost reducer, a workspace that was
// never prepared or does not match the reducer, and a binding that is
// incomplete or leaves the coherent groups; InvalidArgument for an output
// that is not one value per point.
[[nodiscard]] Status reduce_symmetric_group_fft_tile(AmplitudeEvaluator& e,
                                                     const direct_arena::DirectAmplitudePlanes& planes,
                                                     std::span<double> output);

// N points of input rows (`input` holds N rows of equal width) into
// `amplitude_outputs`. An input whose length is not a multiple of N is
// refused ("amplitude evaluator parameter buffer has an inconsistent batch
// size"), as is an input row narrower than the gather reads.
[[nodiscard]] Status evaluate_dense_amplitudes(AmplitudeEvaluator& e, std::uint64_t n, std::span<const Complex> input);

// What the profiled forms report: the evaluator's timing, the gather and
// output-mapping phases (zero when there is none), the values they moved and
// whether the gather buffer had to grow.
struct DenseAmplitudeProfile {
    evaluator::EvaluatorBatchTiming stage_timing;
    ProfileDuration gather;
    ProfileDuration mapping;
    std::uint64_t gathered_values = 0;  // N × input width when gathered
    std::uint64_t mapped_values = 0;    // N × components with an output mapping
    bool gather_buffer_grew = false;
};

// evaluate_dense_amplitudes with its phases timed; Integrity "compiled
// plane-arena reducer cannot profile a dense amplitude evaluator".
[[nodiscard]] Result<DenseAmplitudeProfile> profile_dense_amplitudes(AmplitudeEvaluator& e, std::uint64_t n,
                                                                     std::span<const Complex> input);

// Only the evaluator chunks in `active` (strictly ascending) run; the
// components of the others are zero. Integrity "compiled plane-arena reducer
// cannot execute selected dense amplitude chunks", and the chunk
// evaluation's refusals.
[[nodiscard]] Status evaluate_selected_amplitudes(AmplitudeEvaluator& e, std::uint64_t n,
                                                  std::span<const Complex> input,
                                                  std::span<const std::uint64_t> active);
// The same, timed (the gather is the chunk evaluation's own leaf input
// pack); Integrity "compiled plane-arena reducer cannot profile selected
// dense amplitude chunks".
[[nodiscard]] Result<DenseAmplitudeProfile> profile_selected_amplitudes(AmplitudeEvaluator& e, std::uint64_t n,
                                                                        std::span<const Complex> input,
                                                                        std::span<const std::uint64_t> active);

// One value per point into `output` (length N): weighted squared moduli of
// the coherent-group sums, or the colour contraction of the group sums.
[[nodiscard]] Status reduce_generic_amplitudes(AmplitudeEvaluator& e, std::uint64_t n, std::span<double> output,
                                               const std::optional<std::set<std::int64_t>>& selection);

struct AmplitudeReductionInputs {
    std::span<const Complex> amplitudes;
    std::uint64_t stride = 0;
    std::uint64_t components = 0;
    std::span<const double> helicity_weights;
    std::span<const double> all_sector_weights;
    std::span<const std::optional<std::int64_t>> component_sectors;
    std::span<const CoherentAmplitudeGroup> groups;
    bool coherent = false;
};

[[nodiscard]] Status reduce_generic_amplitude_groups(const AmplitudeReductionInputs& in, std::uint64_t n,
                                                     std::span<double> output,
                                                     const std::optional<std::set<std::int64_t>>& selection,
                                                     CompiledColorContraction* contraction);

}  // namespace corvesta::amplitude
