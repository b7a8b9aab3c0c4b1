// One stage of the compiled lane's row road: a loaded evaluator over a
// point-major state of `w` complex values per point, reading its inputs
// from the state (the whole row, or the components a stage-local parameter
// map names) and scattering its outputs into the state's value components.
//
// `build_generic_stage_evaluator` checks every map against the widths it
// addresses (state row, evaluator rows, leaf rows) once, so the runs can
// trust them; a run still reads and writes through checked positions and
// reports a broken map as an Internal error.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/evaluator/descriptors.hpp"
#include "core/evaluator/loaded_evaluator.hpp"
#include "core/foundations/error.hpp"

namespace corvesta::evaluator {

struct EvaluatorStage {
    std::optional<std::vector<std::uint64_t>> input_map;  // none: the state row is the evaluator input row
    std::vector<IndexRun> input_runs;
    std::vector<Complex> parameter_buffer;
    LoadedEvaluator evaluator;
    std::vector<Complex> output_buffer;
    std::vector<IndexPair> output_map;  // (evaluator output, state component)
    std::vector<PairRun> output_runs;
    std::vector<std::vector<IndexPair>> chunk_output_maps;  // (chunk output, state component)
    std::vector<std::vector<PairRun>> chunk_output_runs;
};

// The stage of one serialized stage evaluator over state rows of
// `state_width` values. InvalidArgument for slots whose ranges are reversed
// or differ in length ("generic stage {} has an invalid output slot range",
// "... invalid component slot range", "... output slot length does not match
// component length"), outputs that do not tile the evaluator outputs ("stage
// output layout length does not match evaluator output length", "stage
// output columns are not contiguous in evaluator order"), and, before anything
// is written, a stage-local parameter index at or beyond `parameter_count`
// or given twice ("generic stage {} local parameter index {} is outside or
// repeats its parameter map"), a map that is not dense, and any input or
// output component at or beyond the state width ("generic stage {} maps a
// component outside the stage state").
[[nodiscard]] Result<EvaluatorStage> build_generic_stage_evaluator(
    const GenericSerializedStageEvaluatorManifest& manifest, LoadedEvaluator evaluator, std::uint64_t state_width);

// Every chunk over the n rows of `state` (n × w values).
[[nodiscard]] Status run_evaluator_stage(EvaluatorStage& stage, std::uint64_t n, std::uint64_t w,
                                         std::span<Complex> state);

// Only the chunks listed in `active` (strictly increasing), each reading the
// state as it is when the chunk runs.
[[nodiscard]] Status run_evaluator_stage_active_chunks(EvaluatorStage& stage, std::uint64_t n, std::uint64_t w,
                                                       std::span<Complex> state, std::span<const std::uint64_t> active);

// What a timed stage run returns: the batch phases of its evaluator (all
// chunks of a single leaf, or without an input map: the timed batch
// evaluation; a chunked run: summed over the chunks, the evaluator call being
// leaf pack + backend call; active chunks: summed over them, the evaluator
// call being the backend call), then the stage's own phases:
//   stage_input_pack: sizing and filling the parameter buffer (active
//     chunks: their leaf input pack, they read the state directly);
//   output_assign: writing outputs into the state rows;
//   stage_input_component_count: n × |input map| (active chunks: 0);
//   output_assign_component_count: n × the outputs assigned;
//   stage_scratch_reallocation_count: 1 when the parameter buffer's
//     capacity changed (active chunks: 0).
struct StageEvaluationTiming {
    EvaluatorBatchTiming batch;
    corvesta::ProfileDuration stage_input_pack;
    corvesta::ProfileDuration output_assign;
    std::uint64_t stage_input_component_count = 0;
    std::uint64_t output_assign_component_count = 0;
    std::uint64_t stage_scratch_reallocation_count = 0;
};

// The same runs, same checks and messages, with their phases timed.
[[nodiscard]] Result<StageEvaluationTiming> run_evaluator_stage_timed(EvaluatorStage& stage, std::uint64_t n,
                                                                      std::uint64_t w, std::span<Complex> state);
[[nodiscard]] Result<StageEvaluationTiming> run_evaluator_stage_active_chunks_timed(
    EvaluatorStage& stage, std::uint64_t n, std::uint64_t w, std::span<Complex> state,
    std::span<const std::uint64_t> active);

}  // namespace corvesta::evaluator
