/*
 * Builds a stage from its manifest and runs it over point-major state rows, gathering inputs from
 * the state and scattering outputs back into it. The builder turns slots into pairs sorted by
 * evaluator output, splits them by leaf and derives copy runs from them. With an input map and
 * several leaves, a full run lets each leaf write into the state through its own chunk map;
 * otherwise the batch evaluator fills output_buffer and the whole output map scatters it. The
 * active-chunk run goes leaf by leaf. Runs reuse scratch buffers inside the stage, so two runs of
 * one stage must not overlap.
 */
#include "core/evaluator/evaluator_stage.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "core/evaluator/aosoa.hpp"
#include "core/foundations/checked.hpp"

namespace corvesta::evaluator {

namespace {

// The length must match exactly, so 4 points of width 3 need 12 values, no more and no fewer. The
// product is checked for overflow first, because a wrapped product could equal the length of a
// short buffer. The plain n × w products further down rely on this check.
Status check_state(std::uint64_t n, std::uint64_t w, std::size_t length) {
    const auto total = checked_mul<std::uint64_t>(n, w);
    if (!total) return fail_invalid_argument("stage state length overflows usize");
    if (length != *total)
        return fail_invalid_argument(fmt::format("stage state has length {}, expected {}", length, *total));
    return {};
}

// Writes rows of `width` outputs into the state rows through pairs or runs;
// every component was checked below w at build, each write is checked again.
Status assign_outputs(std::span<const Complex> out, std::uint64_t n, std::uint64_t width,
                      std::span<const IndexPair> pairs, std::span<const PairRun> runs, std::span<Complex> state,
                      std::uint64_t w) {
    // Neither product can wrap: n × w passed check_state, and n × width is the checked size to
    // which the output buffer was resized.
    if (out.size() < n * width || state.size() < n * w) return std::unexpected(buffer_index_error("stage output row"));
    for (std::uint64_t p = 0; p < n; ++p) {
        // Empty runs mean that coalescing saved nothing, so the pairs are followed one value at a
        // time. Both forms describe the same copy.
        if (!runs.empty()) {
            for (const PairRun& r : runs) {
                // Each start is compared before it is subtracted, so the differences cannot wrap.
                // With width 4, a run starting at output 3 with length 2 is refused, since 2
                // exceeds the one column left.
                if (r.first > width || r.length > width - r.first || r.second > w || r.length > w - r.second)
                    return std::unexpected(buffer_index_error("stage output run"));
                std::copy_n(out.begin() + static_cast<std::ptrdiff_t>(p * width + r.first), r.length,
                            state.begin() + static_cast<std::ptrdiff_t>(p * w + r.second));
            }
        } else {
            for (const auto& [o, s] : pairs) {
                if (o >= width || s >= w) return std::unexpected(buffer_index_error("stage output component"));
                // With width 2 and w 5, the pair (1, 3) at point 2 copies out[5] to state[13].
                state[p * w + s] = out[p * width + o];
            }
        }
    }
    return {};
}

// Packs the mapped components of each point into dense rows as wide as the map. With w 6 and map
// {4, 5, 0}, point 1 reads state[10], state[11] and state[6] into out[3] to out[5]. The caller
// must already know that the source holds n rows of w values, because the checks here cover
// columns and not rows.
Status gather_inputs(std::span<const Complex> state, std::uint64_t n, std::uint64_t w,
                     std::span<const std::uint64_t> map, std::span<const IndexRun> runs, std::vector<Complex>& out) {
    const auto total = checked_mul<std::uint64_t>(n, map.size());
    if (!total) return fail_invalid_argument("selected stage input length overflows usize");
    // Resizing may move the storage of `out`, so `state` must not view that same buffer. Callers
    // keep to this by gathering stage inputs into parameter_buffer and leaf inputs into
    // gather_buffer.
    CORVESTA_TRY(resize_buffer(out, *total, "stage parameters"));
    const std::uint64_t m = map.size();
    for (std::uint64_t p = 0; p < n; ++p) {
        if (!runs.empty()) {
            for (const IndexRun& r : runs) {
                // The same subtract-after-compare order as in assign_outputs, on the state side
                // against w and on the gathered side against m.
                if (r.outer_start > w || r.length > w - r.outer_start || r.inner_start > m ||
                    r.length > m - r.inner_start)
                    return std::unexpected(buffer_index_error("stage input run"));
                std::copy_n(state.begin() + static_cast<std::ptrdiff_t>(p * w + r.outer_start), r.length,
                            out.begin() + static_cast<std::ptrdiff_t>(p * m + r.inner_start));
            }
        } else {
            for (std::uint64_t k = 0; k < m; ++k) {
                if (map[k] >= w) return std::unexpected(buffer_index_error("stage input component"));
                out[p * m + k] = state[p * w + map[k]];
            }
        }
    }
    return {};
}

// Leaf j's parameters gathered from evaluator rows of `stride` values.
Result<std::span<const Complex>> leaf_rows(LoadedEvaluator& e, std::size_t j, std::uint64_t n,
                                           std::span<const Complex> rows, std::uint64_t stride) {
    // Without a map the leaf reads the rows in place and nothing is copied. With one, the returned
    // span views gather_buffer and holds until the next leaf gathers.
    const auto& map = e.leaf_input_maps[j];
    if (!map) return rows;
    CORVESTA_TRY(gather_inputs(rows, n, stride, *map, e.leaf_input_runs[j], e.gather_buffer));
    return std::span<const Complex>(e.gather_buffer);
}

// Chunk c over the n rows of `stride` values and its outputs into the state;
// with a clock, its gather, call and assignment are charged to `t`.
Status run_chunk(EvaluatorStage& s, std::size_t c, std::uint64_t n, std::span<const Complex> rows, std::uint64_t stride,
                 std::span<Complex> state, std::uint64_t w, PhaseClock* clock, StageEvaluationTiming* t) {
    // The leaf's results go to a scratch buffer first and reach the state afterwards. That matters
    // when `rows` views the state itself, as it does for active chunks without an input map: the
    // leaf must not read values it has just written.
    LoadedEvaluator& e = s.evaluator;
    EvaluatorLeaf& leaf = e.leaves[c];
    const std::uint64_t width = leaf_output_len(leaf);
    // Stage runs take the lane-group road for every JIT chunk that fills a
    // group, whatever its size; the plain road when its SIMD run fails.
    if (aosoa_eligible(leaf, n, false)) {
        // A view of the leaf's map, not a copy; left empty, it means the leaf takes the whole row.
        std::optional<std::span<const std::uint64_t>> map;
        if (e.leaf_input_maps[c]) map = *e.leaf_input_maps[c];
        // A false result falls through to the plain road. The state has not been written at that
        // point, so the plain road starts from the same inputs.
        if (CORVESTA_TRY(run_aosoa_route(e, c, n, rows, stride, map, clock, t != nullptr ? &t->batch : nullptr))) {
            phase_start(clock);
            CORVESTA_TRY(scatter_aosoa_outputs(e.aosoa_outputs, n, width, aosoa_lanes(leaf), w, state,
                                               s.chunk_output_maps[c], s.chunk_output_runs[c]));
            if (t != nullptr) CORVESTA_TRY(phase_end(clock, t->output_assign));
            return {};
        }
    }
    phase_start(clock);
    const std::span<const Complex> p = CORVESTA_TRY(leaf_rows(e, c, n, rows, stride));
    if (t != nullptr) {
        CORVESTA_TRY(phase_end(clock, t->batch.leaf_input_pack));
        // Without a leaf map `p` is the caller's rows, so no components were copied and none are
        // counted.
        if (e.leaf_input_maps[c]) t->batch.leaf_input_copy_component_count += p.size();
    }
    // Catches rows whose width is not the leaf's input width, which can slip through when there is
    // no leaf map. For 3 points and a leaf of 4 inputs, 12 values are needed; rows of stride 5
    // would give 15 and are refused.
    const auto expected = checked_mul<std::uint64_t>(n, leaf_input_len(leaf));
    if (!expected || p.size() != *expected) {
        return fail_artifact(fmt::format("mapped evaluator parameter buffer has length {}, expected {}", p.size(),
                                         expected ? *expected : 0));
    }
    const auto out = checked_mul<std::uint64_t>(n, width);
    if (!out) return fail_invalid_argument("stage chunk output length overflows usize");
    // The leaf call demands a buffer of exactly n × width values, so the buffer is resized for
    // each leaf and may also shrink in size.
    CORVESTA_TRY(resize_buffer(e.leaf_output_buffer, *out, "leaf output"));
    // Restarted here so that checking and resizing are charged to neither the input pack nor the
    // backend call.
    phase_start(clock);
    CORVESTA_TRY(call_evaluator_leaf(leaf, n, p, e.leaf_output_buffer));
    if (t != nullptr) {
        CORVESTA_TRY(phase_end(clock, t->batch.backend_call));
        ++t->batch.backend_call_count;
    }
    phase_start(clock);
    CORVESTA_TRY(
        assign_outputs(e.leaf_output_buffer, n, width, s.chunk_output_maps[c], s.chunk_output_runs[c], state, w));
    if (t != nullptr) CORVESTA_TRY(phase_end(clock, t->output_assign));
    return {};
}

// run_chunk indexes the maps and the runs by leaf number without a test of its own, so there must
// be one of each per leaf.
Status check_chunk_layout(const EvaluatorStage& s) {
    if (s.chunk_output_maps.size() != s.evaluator.leaves.size() ||
        s.chunk_output_runs.size() != s.evaluator.leaves.size())
        return fail_invalid_argument("stage chunk-output layout does not match evaluator chunks");
    return {};
}

}  // namespace

// Takes over the evaluator and moves it into the stage at the end. Slots become (output,
// component) pairs, the pairs are sorted and matched against the leaves, and the input map is
// built when the layout asks for one. An error returns before any stage exists.
Result<EvaluatorStage> build_generic_stage_evaluator(const GenericSerializedStageEvaluatorManifest& m,
                                                     LoadedEvaluator evaluator, std::uint64_t w) {
    const std::string& label = m.evaluator_label;
    EvaluatorStage s;
    std::vector<IndexPair> pairs;
    for (const auto& slot : m.output_slots) {
        if (slot.output_stop < slot.output_start)
            return fail_invalid_argument(fmt::format("generic stage {} has an invalid output slot range", label));
        if (slot.component_stop < slot.component_start)
            return fail_invalid_argument(fmt::format("generic stage {} has an invalid component slot range", label));
        // Both ranges were found not to be reversed, so neither difference can wrap.
        const std::uint64_t length = slot.output_stop - slot.output_start;
        if (length != slot.component_stop - slot.component_start)
            return fail_invalid_argument(
                fmt::format("generic stage {} output slot length does not match component length", label));
        if (slot.component_stop > w)
            return fail_invalid_argument(
                fmt::format("generic stage {} maps a component outside the stage state", label));
        // The pairs are bounded by the state width, which the caller sized.
        if (length > w)
            return fail_invalid_argument(
                fmt::format("generic stage {} maps a component outside the stage state", label));
        // Ranges are half open: outputs 2 to 5 onto components 10 to 13 give (2, 10), (3, 11) and
        // (4, 12).
        for (std::uint64_t i = 0; i < length; ++i) pairs.emplace_back(slot.output_start + i, slot.component_start + i);
        // Tested after each slot rather than once at the end, so a long slot list cannot grow the
        // pairs beyond output_len by more than one slot.
        if (pairs.size() > evaluator.output_len)
            return fail_invalid_argument("stage output layout length does not match evaluator output length");
    }
    // The tiling check below compares a pair's position with its output, which works only on
    // sorted pairs. Slots may therefore appear in the manifest in any order.
    std::stable_sort(pairs.begin(), pairs.end(),
                     [](const IndexPair& a, const IndexPair& b) { return a.first < b.first; });
    // For other layouts the whole state row is the evaluator input, and the two widths must agree.
    if (m.parameter_layout == "stage-local-value-momentum") {
        // Dense means one component per parameter: bounding the map by the
        // components read from the document also bounds its allocation.
        if (m.parameter_count != m.input_components.size())
            return fail_invalid_argument(fmt::format("generic stage {} local parameter map is not dense", label));
        std::vector<std::uint64_t> map(m.parameter_count, 0);
        // As many entries as parameters, none out of range and none repeated, means every
        // parameter gets a component and no zero from the initial fill survives. With 3
        // parameters, indices 0, 2, 2 fail at the second 2.
        std::vector<bool> seen(m.parameter_count, false);
        for (const auto& c : m.input_components) {
            if (c.parameter_index >= m.parameter_count || seen[c.parameter_index]) {
                return fail_invalid_argument(
                    fmt::format("generic stage {} local parameter index {} is outside or repeats its parameter map",
                                label, c.parameter_index));
            }
            if (c.global_component >= w)
                return fail_invalid_argument(
                    fmt::format("generic stage {} maps a component outside the stage state", label));
            seen[c.parameter_index] = true;
            map[c.parameter_index] = c.global_component;
        }
        if (map.size() != evaluator.input_len)
            return fail_invalid_argument(
                fmt::format("stage input-component map has length {}, expected {}", map.size(), evaluator.input_len));
        // The runs are derived first, because the next line moves the map away.
        s.input_runs = coalesce_index_runs(map);
        s.input_map = std::move(map);
    } else if (w != evaluator.input_len) {
        return fail_invalid_argument(fmt::format(
            "evaluator input length {} does not match stage state parameter count {}", evaluator.input_len, w));
    }
    std::uint64_t leaf_total = 0;
    for (const auto& leaf : evaluator.leaves) leaf_total += leaf_output_len(leaf);  // tiles output_len: no overflow
    // Equal totals also keep pairs[q] in range in the loop below, which advances q once per leaf
    // output.
    if (leaf_total != pairs.size())
        return fail_invalid_argument("stage output layout length does not match evaluator output length");
    std::size_t q = 0;
    for (const auto& leaf : evaluator.leaves) {
        std::vector<IndexPair> chunk;
        for (std::uint64_t i = 0; i < leaf_output_len(leaf); ++i, ++q) {
            // Since the pairs are sorted, this one comparison finds both gaps and duplicates:
            // outputs 0, 1, 1 fail at q = 2, and 0, 2 fail at q = 1.
            if (pairs[q].first != q)
                return fail_invalid_argument("stage output columns are not contiguous in evaluator order");
            // Outputs are renumbered within the leaf. With leaves of 2 and 3 outputs, pair 3
            // becomes output 1 of the second leaf.
            chunk.emplace_back(i, pairs[q].second);
        }
        s.chunk_output_runs.push_back(coalesce_pair_runs(chunk));
        s.chunk_output_maps.push_back(std::move(chunk));
    }
    s.output_runs = coalesce_pair_runs(pairs);
    s.output_map = std::move(pairs);
    // Moved last, since the leaves are still read while the pairs are split.
    s.evaluator = std::move(evaluator);
    return s;
}

namespace {

// Capacities, not sizes, because a resize within the existing capacity allocates nothing. The
// parameter buffer is kept apart from the evaluator's scratch: a full run reports it in its own
// count, an active-chunk run adds it to the batch count.
struct StageCapacities {
    std::size_t parameters, gather, leaf_output, aosoa_parameters, aosoa_outputs;
    explicit StageCapacities(const EvaluatorStage& s)
        : parameters(s.parameter_buffer.capacity()),
          gather(s.evaluator.gather_buffer.capacity()),
          leaf_output(s.evaluator.leaf_output_buffer.capacity()),
          aosoa_parameters(s.evaluator.aosoa_parameters.capacity()),
          aosoa_outputs(s.evaluator.aosoa_outputs.capacity()) {}
    // The evaluator's scratch whose capacity changed since.
    [[nodiscard]] std::uint64_t evaluator_changed(const LoadedEvaluator& e) const {
        // A buffer that grew for several leaves still counts once, so the result lies between 0
        // and 4.
        return (e.gather_buffer.capacity() != gather ? 1u : 0u) +
               (e.leaf_output_buffer.capacity() != leaf_output ? 1u : 0u) +
               (e.aosoa_parameters.capacity() != aosoa_parameters ? 1u : 0u) +
               (e.aosoa_outputs.capacity() != aosoa_outputs ? 1u : 0u);
    }
};

Status evaluator_stage(EvaluatorStage& s, std::uint64_t n, std::uint64_t w, std::span<Complex> state, PhaseClock* clock,
                       StageEvaluationTiming* t) {
    LoadedEvaluator& e = s.evaluator;
    const StageCapacities before(s);
    // Every road reads the state through its rows, so its shape is checked
    // first, whatever the number of leaves.
    CORVESTA_TRY(check_state(n, w, state.size()));
    // Without an input map the batch call below receives the state itself and checks that it holds
    // n × input_len values.
    std::span<const Complex> rows = state;
    if (s.input_map) {
        phase_start(clock);
        CORVESTA_TRY(gather_inputs(state, n, w, *s.input_map, s.input_runs, s.parameter_buffer));
        if (t != nullptr) {
            CORVESTA_TRY(phase_end(clock, t->stage_input_pack));
            t->stage_input_component_count = s.parameter_buffer.size();
            t->stage_scratch_reallocation_count = s.parameter_buffer.capacity() != before.parameters ? 1 : 0;
        }
        rows = s.parameter_buffer;
        // The chunks read parameter_buffer, a snapshot taken before the first write, so they may
        // write into the state one after another without affecting each other. Without an input
        // map there is no such snapshot, and several leaves take the batch road instead. An error
        // in a later chunk leaves the outputs of earlier chunks in the state.
        if (e.leaves.size() > 1) {
            CORVESTA_TRY(check_chunk_layout(s));
            const auto expected = checked_mul<std::uint64_t>(n, e.input_len);
            if (!expected || s.parameter_buffer.size() != *expected)
                return fail_invalid_argument(fmt::format("parameter buffer has length {}, expected {}",
                                                         s.parameter_buffer.size(), expected ? *expected : 0));
            for (std::size_t c = 0; c < e.leaves.size(); ++c)
                CORVESTA_TRY(run_chunk(s, c, n, rows, e.input_len, state, w, clock, t));
            if (t != nullptr) {
                t->batch.evaluator_call = t->batch.leaf_input_pack;
                CORVESTA_TRY(t->batch.evaluator_call.add(t->batch.backend_call));
                t->batch.scratch_reallocation_count += before.evaluator_changed(e);
                t->output_assign_component_count = n * s.output_map.size();  // assigned into the state: no overflow
            }
            return {};
        }
    }
    // The batch collects all outputs in output_buffer before the state is touched, so a failing
    // evaluation leaves the state as it was.
    if (t != nullptr) {
        t->batch = CORVESTA_TRY(evaluate_compiled_evaluator_batch_timed(e, n, rows, s.output_buffer));
    } else {
        CORVESTA_TRY(evaluate_compiled_evaluator_batch(e, n, rows, s.output_buffer));
    }
    phase_start(clock);
    CORVESTA_TRY(assign_outputs(s.output_buffer, n, e.output_len, s.output_map, s.output_runs, state, w));
    if (t != nullptr) {
        CORVESTA_TRY(phase_end(clock, t->output_assign));
        t->output_assign_component_count = n * s.output_map.size();
    }
    return {};
}

// Shapes, maps and the active list are checked before the first chunk, because chunks change the
// state as they go. An empty list passes these checks and leaves the state untouched.
Status evaluator_stage_active_chunks(EvaluatorStage& s, std::uint64_t n, std::uint64_t w, std::span<Complex> state,
                                     std::span<const std::uint64_t> active, PhaseClock* clock,
                                     StageEvaluationTiming* t) {
    LoadedEvaluator& e = s.evaluator;
    const StageCapacities before(s);
    CORVESTA_TRY(check_chunk_layout(s));
    CORVESTA_TRY(check_active_chunks(active, e.leaves.size()));
    CORVESTA_TRY(check_state(n, w, state.size()));
    // The width is given anew with each run and may differ from the one the stage was built for,
    // so the map is tested again against this `w`.
    if (!s.input_map) {
        if (w != e.input_len)
            return fail_invalid_argument(
                fmt::format("evaluator input length {} does not match stage state parameter count {}", e.input_len, w));
    } else {
        if (s.input_map->size() != e.input_len)
            return fail_invalid_argument(
                fmt::format("stage input-component map has length {}, expected {}", s.input_map->size(), e.input_len));
        if (!std::all_of(s.input_map->begin(), s.input_map->end(), [w](std::uint64_t i) { return i < w; }))
            return fail_invalid_argument("stage input-component map references state outside the parameter layout");
    }
    for (std::uint64_t c : active) {
        // The chunk reads the state as it is now: earlier chunks' outputs included.
        std::span<const Complex> rows = state;
        std::uint64_t stride = w;
        if (s.input_map) {
            phase_start(clock);
            // The whole input map is gathered again for each active chunk. Moving this out of the
            // loop would feed later chunks values from before the earlier ones wrote.
            CORVESTA_TRY(gather_inputs(state, n, w, *s.input_map, s.input_runs, s.parameter_buffer));
            if (t != nullptr) {
                CORVESTA_TRY(phase_end(clock, t->batch.leaf_input_pack));
                // A leaf with its own map has its smaller copy counted by the plain road of
                // run_chunk instead. For 10 points, a stage map of 6 and a leaf map of 2, that
                // adds 20 and not 80.
                if (!e.leaf_input_maps[c]) t->batch.leaf_input_copy_component_count += s.parameter_buffer.size();
            }
            rows = s.parameter_buffer;
            stride = e.input_len;
        }
        CORVESTA_TRY(run_chunk(s, c, n, rows, stride, state, w, clock, t));
        if (t != nullptr) t->output_assign_component_count += n * s.chunk_output_maps[c].size();
    }
    if (t != nullptr) {
        t->batch.evaluator_call = t->batch.backend_call;
        t->stage_input_pack = t->batch.leaf_input_pack;
        t->batch.scratch_reallocation_count +=
            (s.parameter_buffer.capacity() != before.parameters ? 1 : 0) + before.evaluator_changed(e);
    }
    return {};
}

}  // namespace

Status run_evaluator_stage(EvaluatorStage& s, std::uint64_t n, std::uint64_t w, std::span<Complex> state) {
    return evaluator_stage(s, n, w, state, nullptr, nullptr);
}

Result<StageEvaluationTiming> run_evaluator_stage_timed(EvaluatorStage& s, std::uint64_t n, std::uint64_t w,
                                                        std::span<Complex> state) {
    PhaseClock clock;
    StageEvaluationTiming t;
    CORVESTA_TRY(evaluator_stage(s, n, w, state, &clock, &t));
    return t;
}

Status run_evaluator_stage_active_chunks(EvaluatorStage& s, std::uint64_t n, std::uint64_t w, std::span<Complex> state,
                                         std::span<const std::uint64_t> active) {
    return evaluator_stage_active_chunks(s, n, w, state, active, nullptr, nullptr);
}

Result<StageEvaluationTiming> run_evaluator_stage_active_chunks_timed(EvaluatorStage& s, std::uint64_t n,
                                                                      std::uint64_t w, std::span<Complex> state,
                                                                      std::span<const std::uint64_t> active) {
    PhaseClock clock;
    StageEvaluationTiming t;
    CORVESTA_TRY(evaluator_stage_active_chunks(s, n, w, state, active, &clock, &t));
    return t;
}

}  // namespace corvesta::evaluator
