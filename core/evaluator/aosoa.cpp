/*
 * Converts point-major complex rows to and from lane-group blocks of doubles, and runs JIT leaves
 * over such blocks. The path is an eligibility test, packing, the leaf run, then unpacking into
 * amplitude rows or scattering into a stage state. The route function joins the packing and the
 * run and keeps both blocks in buffers of the evaluator, so its outputs must be read before
 * another routed leaf overwrites them. It does not test eligibility itself. Block lengths are
 * computed with overflow checks and compared with the spans before the loops index them.
 */
#include "core/evaluator/aosoa.hpp"

#include <algorithm>
#include <limits>
#include <variant>

#include <fmt/format.h>

#include "core/foundations/checked.hpp"

namespace corvesta::evaluator {

namespace {

// Has to pass before `group_count` or `aosoa_value` is reached, since both divide by the lane
// count.
Status require_lanes(std::uint64_t lanes) {
    if (lanes == 0) return fail_invalid_argument("AoSoA lane count must be positive");
    return {};
}

// Rounds up without forming n + lanes - 1, which could wrap for a large n. Ten points in 4 lanes
// give 2 + 1 = 3 groups.
std::uint64_t group_count(std::uint64_t n, std::uint64_t lanes) { return n / lanes + (n % lanes != 0 ? 1 : 0); }

// groups × components × 2 × lanes, or none when it overflows.
std::optional<std::uint64_t> aosoa_length(std::uint64_t groups, std::uint64_t components, std::uint64_t lanes) {
    // Once a step overflows, the later ones are skipped and the empty result is returned. For 3
    // groups, 2 components and 4 lanes the length is 3 × 2 × 2 × 4 = 48 doubles.
    auto length = checked_mul<std::uint64_t>(groups, components);
    if (length) length = checked_mul<std::uint64_t>(*length, 2);
    if (length) length = checked_mul<std::uint64_t>(*length, lanes);
    return length;
}

// An overflowing expected length counts as a mismatch, and the message then shows the largest
// 64-bit value in its place. The caller must have checked the lane count first.
Status require_output_block(std::span<const double> aosoa, std::uint64_t n, std::uint64_t components,
                            std::uint64_t lanes) {
    const auto expected = aosoa_length(group_count(n, lanes), components, lanes);
    if (!expected || aosoa.size() != *expected)
        return fail_integrity(fmt::format("AoSoA evaluator output has length {}, expected {}", aosoa.size(),
                                          expected ? *expected : kU64Max));
    return {};
}

// Component k of real point p in the AoSoA block (p < n, k < components).
Complex aosoa_value(std::span<const double> aosoa, std::uint64_t p, std::uint64_t k, std::uint64_t components,
                    std::uint64_t lanes) {
    // With 3 components and 4 lanes, component 1 of point 5 lies in group 1, lane 1: the real part
    // is at (1 × 3 + 1) × 8 + 1 = 33 and the imaginary part at 37.
    const std::uint64_t g = p / lanes, l = p % lanes;
    const std::uint64_t base = (g * components + k) * 2 * lanes + l;
    return {aosoa[base], aosoa[base + lanes]};
}

}  // namespace

// Validates the source shape and the map before resizing `aosoa`, so those failures leave the
// block as it was. Callers need the returned group count to size the output block and to run the
// leaf.
Result<std::uint64_t> pack_aosoa_parameters(std::span<const Complex> source, std::uint64_t n, std::uint64_t width,
                                            std::uint64_t components, std::uint64_t lanes,
                                            std::optional<std::span<const std::uint64_t>> map,
                                            std::vector<double>& aosoa) {
    // An empty batch has no last point to repeat as padding, and n - 1 below would wrap around.
    if (n == 0) return fail_invalid_argument("AoSoA parameter packing requires a non-empty SIMD batch");
    CORVESTA_TRY(require_lanes(lanes));
    const auto expected = checked_mul<std::uint64_t>(n, width);
    if (!expected) return fail_invalid_argument("source parameter length overflows usize");
    if (source.size() != *expected)
        return fail_invalid_argument(
            fmt::format("source parameter buffer has length {}, expected {}", source.size(), *expected));
    // Bounding the map entries here is what keeps the unchecked read of `source` in range. A
    // column may appear more than once.
    if (map) {
        if (map->size() != components ||
            std::any_of(map->begin(), map->end(), [width](std::uint64_t i) { return i >= width; }))
            return fail_integrity("AoSoA leaf input mapping is inconsistent with source parameters");
    } else if (width != components) {
        return fail_integrity("AoSoA identity leaf input length does not match source parameters");
    }
    const std::uint64_t groups = group_count(n, lanes);
    const auto length = aosoa_length(groups, components, lanes);
    if (!length) return fail_invalid_argument("parameter AoSoA buffer length overflows usize");
    CORVESTA_TRY(resize_buffer(aosoa, *length, "parameter AoSoA buffer"));
    for (std::uint64_t g = 0; g < groups; ++g) {
        for (std::uint64_t k = 0; k < components; ++k) {
            const std::uint64_t column = map ? (*map)[k] : k;
            // A component occupies 2 × lanes consecutive doubles, the real parts first.
            double* block = aosoa.data() + (g * components + k) * 2 * lanes;
            // With n = 5 and 4 lanes, the second group takes point 4 in each of its lanes, so the
            // leaf computes on real input there instead of stale buffer contents.
            for (std::uint64_t l = 0; l < lanes; ++l) {
                // The padding lanes of the last group repeat the last point.
                const std::uint64_t p = std::min(g * lanes + l, n - 1);
                const Complex z = source[p * width + column];
                block[l] = z.real();
                block[lanes + l] = z.imag();
            }
        }
    }
    return groups;
}

// Writes just the columns given by `column` and `components`, so several chunks can fill different
// parts of the same amplitude rows. The other columns keep their values.
Status unpack_aosoa_outputs(std::span<const double> aosoa, std::uint64_t n, std::uint64_t components,
                            std::uint64_t lanes, std::uint64_t row_width, std::uint64_t column,
                            std::span<Complex> output) {
    const auto expected = checked_mul<std::uint64_t>(n, row_width);
    if (!expected) return fail_invalid_argument("amplitude output length overflows usize");
    CORVESTA_TRY(require_lanes(lanes));
    if (output.size() != *expected)
        return fail_invalid_argument(
            fmt::format("amplitude output has length {}, expected {}", output.size(), *expected));
    // The sum is formed with a check first; a wrapped end could otherwise pass the comparison with
    // the row width.
    const auto end = checked_add<std::uint64_t>(column, components);
    if (!end) return fail_invalid_argument("amplitude output range overflows usize");
    if (*end > row_width) return fail_integrity("AoSoA evaluator output range exceeds the amplitude row");
    CORVESTA_TRY(require_output_block(aosoa, n, components, lanes));
    for (std::uint64_t p = 0; p < n; ++p)
        for (std::uint64_t k = 0; k < components; ++k)
            output[p * row_width + column + k] = aosoa_value(aosoa, p, k, components, lanes);
    return {};
}

// Copies chunk outputs to the state components named by the map and leaves the others alone. A run
// with first = 2, second = 7 and length = 3 copies outputs 2, 3, 4 to state components 7, 8, 9.
// The run bounds are tested by subtraction, which cannot wrap because the start was compared with
// the limit just before.
Status scatter_aosoa_outputs(std::span<const double> aosoa, std::uint64_t n, std::uint64_t components,
                             std::uint64_t lanes, std::uint64_t width, std::span<Complex> state,
                             std::span<const IndexPair> pairs, std::span<const PairRun> runs) {
    const auto expected = checked_mul<std::uint64_t>(n, width);
    if (!expected) return fail_invalid_argument("stage state length overflows usize");
    CORVESTA_TRY(require_lanes(lanes));
    if (state.size() != *expected)
        return fail_invalid_argument(fmt::format("stage state has length {}, expected {}", state.size(), *expected));
    CORVESTA_TRY(require_output_block(aosoa, n, components, lanes));
    // The maps were checked against the chunk and the state when the stage
    // was built; they are checked again before the first write.
    for (const PairRun& r : runs)
        if (r.first > components || r.length > components - r.first || r.second > width || r.length > width - r.second)
            return fail(buffer_index_error("AoSoA output run"));
    // The pairs are checked only when there are no runs, since otherwise they are not read.
    if (runs.empty())
        for (const auto& [o, s] : pairs)
            if (o >= components || s >= width) return fail(buffer_index_error("AoSoA output component"));
    for (std::uint64_t p = 0; p < n; ++p) {
        if (!runs.empty()) {
            for (const PairRun& r : runs)
                for (std::uint64_t i = 0; i < r.length; ++i)
                    state[p * width + r.second + i] = aosoa_value(aosoa, p, r.first + i, components, lanes);
        } else {
            for (const auto& [o, s] : pairs) state[p * width + s] = aosoa_value(aosoa, p, o, components, lanes);
        }
    }
    return {};
}

// Any other kind of leaf gets 1, for which a lane group shrinks to a single point.
std::uint64_t aosoa_lanes(const EvaluatorLeaf& leaf) noexcept {
    const auto* jit = std::get_if<TarnexApplicationLeaf>(&leaf);
    return jit != nullptr ? jit->applet.lanes() : 1;
}

// With 4 lanes a batch of 3 points is refused and one of 4 accepted. Under the size threshold, 20
// inputs and 12 outputs just qualify, as their sum is 32.
bool aosoa_eligible(const EvaluatorLeaf& leaf, std::uint64_t n, bool size_threshold) noexcept {
    const auto* jit = std::get_if<TarnexApplicationLeaf>(&leaf);
    if (jit == nullptr || !jit->applet.can_simd() || jit->applet.use_threads()) return false;
    const std::uint64_t lanes = jit->applet.lanes();
    if (lanes < 2 || n < lanes) return false;
    if (!size_threshold) return true;
    const auto size = checked_add<std::uint64_t>(jit->input_len, jit->output_len);
    // A sum that overflows is larger than the threshold by definition, so it counts as reaching
    // it.
    return !size || *size >= kAosoaSizeThreshold;  // saturating
}

// Transposes one group at a time into rows, evaluates it and transposes the result back. A false
// result can come after some groups have been written, so `outputs` must then be ignored.
Result<bool> run_tarnex_leaf_aosoa(const EvaluatorLeaf& leaf, std::uint64_t groups, std::span<const double> parameters,
                                   std::span<double> outputs) {
    const auto* jit = std::get_if<TarnexApplicationLeaf>(&leaf);
    if (jit == nullptr || !jit->applet.can_simd()) return false;
    const std::uint64_t lanes = jit->applet.lanes();
    const std::uint64_t c = jit->input_len, d = jit->output_len;
    const auto complex_lanes = checked_mul<std::uint64_t>(lanes, 2);
    if (!complex_lanes) return fail_invalid_argument("TarnEx AoSoA complex lane count overflows usize");
    // Computes components × 2 × lanes before multiplying by the group count, so the per-group size
    // is known to fit even when `groups` is zero.
    auto block_of = [&](std::uint64_t components) -> std::optional<std::uint64_t> {
        const auto per_group = checked_mul<std::uint64_t>(components, *complex_lanes);
        if (!per_group) return std::nullopt;
        return checked_mul<std::uint64_t>(groups, *per_group);
    };
    const auto parameter_length = block_of(c);
    if (!parameter_length) return fail_invalid_argument("TarnEx AoSoA parameter buffer length overflows usize");
    const auto output_length = block_of(d);
    if (!output_length) return fail_invalid_argument("TarnEx AoSoA output buffer length overflows usize");
    if (parameters.size() != *parameter_length)
        return fail_invalid_argument(
            fmt::format("AoSoA parameter buffer has length {}, expected {}", parameters.size(), *parameter_length));
    if (outputs.size() != *output_length)
        return fail_invalid_argument(
            fmt::format("AoSoA output buffer has length {}, expected {}", outputs.size(), *output_length));
    // An empty block counts as handled, without a call to the applet.
    if (groups == 0) return true;
    // One group as the applet's rows: lane l is row l, complex component k
    // its parameters 2k (real) and 2k + 1 (imaginary). The group sizes are
    // at most the whole blocks, whose lengths were just checked.
    std::vector<double> rows_in, rows_out;
    // The two row buffers hold a single group and are reused across the loop, so their size does
    // not grow with the batch.
    CORVESTA_TRY(resize_buffer(rows_in, c * *complex_lanes, "AoSoA lane-group rows"));
    CORVESTA_TRY(resize_buffer(rows_out, d * *complex_lanes, "AoSoA lane-group rows"));
    for (std::uint64_t g = 0; g < groups; ++g) {
        const double* in = parameters.data() + g * c * *complex_lanes;
        for (std::uint64_t k = 0; k < c; ++k)
            for (std::uint64_t l = 0; l < lanes; ++l) {
                // For c = 3 and 4 lanes, component 1 of lane 2 moves from in[10] to rows_in[14],
                // and its imaginary part from in[14] to rows_in[15].
                rows_in[l * 2 * c + 2 * k] = in[2 * k * lanes + l];
                rows_in[l * 2 * c + 2 * k + 1] = in[2 * k * lanes + lanes + l];
            }
        // Stops at the first failing group; the outputs of earlier groups are already in place.
        if (!jit->applet.evaluate_rows(rows_in, rows_out, lanes)) return false;
        double* out = outputs.data() + g * d * *complex_lanes;
        for (std::uint64_t k = 0; k < d; ++k)
            for (std::uint64_t l = 0; l < lanes; ++l) {
                // The reverse transposition, with the output count d as row width. For d = 2 and 4
                // lanes, component 1 of lane 3 moves from rows_out[14] to out[11], and its
                // imaginary part from rows_out[15] to out[15].
                out[2 * k * lanes + l] = rows_out[l * 2 * d + 2 * k];
                out[2 * k * lanes + lanes + l] = rows_out[l * 2 * d + 2 * k + 1];
            }
    }
    return true;
}

// Packs, sizes the output block and runs the leaf, in that order, because the output size depends
// on the group count that packing returns. Timings are recorded when `t` is given.
Result<bool> run_aosoa_route(LoadedEvaluator& e, std::size_t j, std::uint64_t n, std::span<const Complex> source,
                             std::uint64_t width, std::optional<std::span<const std::uint64_t>> map, PhaseClock* clock,
                             EvaluatorBatchTiming* t) {
    if (j >= e.leaves.size()) return fail(buffer_index_error("AoSoA leaf"));
    const EvaluatorLeaf& leaf = e.leaves[j];
    const std::uint64_t lanes = aosoa_lanes(leaf);
    phase_start(clock);
    const std::uint64_t groups =
        CORVESTA_TRY(pack_aosoa_parameters(source, n, width, leaf_input_len(leaf), lanes, map, e.aosoa_parameters));
    if (t != nullptr) {
        CORVESTA_TRY(phase_end(clock, t->leaf_input_pack));
        // Two doubles make one complex component, and padding lanes are included: 5 points of 3
        // components in 4 lanes count as 48 / 2 = 24, not 15.
        t->leaf_input_copy_component_count += e.aosoa_parameters.size() / 2;
    }
    const auto length = aosoa_length(groups, leaf_output_len(leaf), lanes);
    // The number of groups times outputs must also fit a signed 64-bit integer, a tighter limit
    // than the one the checked product applies.
    const auto outputs_per_group = checked_mul<std::uint64_t>(groups, leaf_output_len(leaf));
    if (!length || !outputs_per_group ||
        *outputs_per_group > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        return fail_invalid_argument("output AoSoA buffer length overflows usize");
    CORVESTA_TRY(resize_buffer(e.aosoa_outputs, *length, "output AoSoA buffer"));
    phase_start(clock);
    const bool handled = CORVESTA_TRY(run_tarnex_leaf_aosoa(leaf, groups, e.aosoa_parameters, e.aosoa_outputs));
    if (t != nullptr) {
        // A run that returned false is timed and counted too.
        CORVESTA_TRY(phase_end(clock, t->backend_call));
        ++t->backend_call_count;
    }
    // On false the contents of `e.aosoa_outputs` are not a result, and the caller has to evaluate
    // the leaf another way.
    return handled;
}

}  // namespace corvesta::evaluator
