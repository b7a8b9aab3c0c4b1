/*
 * Contracts complex colour amplitudes with a colour metric and adds the real results to per-point
 * totals or per-helicity values. A batch is checked first, its output is zeroed, and one dense
 * plan is built from the metric and the projection; then each tile has its amplitude buffer
 * prepared, its executor run and its amplitudes reduced. The reduction takes the symmetric-group
 * kernels if the contraction has them, otherwise the planned block loop, otherwise a walk over the
 * metric's entries. The reducers add to the output and never clear it, so whoever calls them
 * directly must supply the starting values. Destination d's n points lie together from d * n in
 * the tile's amplitudes, and a projection entry without a value stands for a zero amplitude.
 */
#include "core/engine/on_the_fly_contracted_color/contracted_color.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string_view>

#include <fmt/format.h>

#include "core/engine/recurrence_backend/color_entry_kernels.hpp"
#include "core/foundations/checked.hpp"
#include "core/foundations/vector_state.hpp"
#include "core/recurrence/color/color_contraction_reduce.hpp"
#include "core/recurrence/on_the_fly/fallible_reserve.hpp"

namespace corvesta::on_the_fly_contracted_color {
namespace {

CorvestaError shape_error() {
    return CorvestaError::invalid_argument(
        "on-the-fly contracted input, output, tile, or normalization shape is invalid");
}
CorvestaError projection_shape_error() {
    return CorvestaError::integrity("on-the-fly contracted amplitude projection has the wrong shape");
}
CorvestaError destination_absent_error() {
    return CorvestaError::integrity("on-the-fly contracted amplitude destination is absent");
}
CorvestaError symmetric_group_destination_absent_error() {
    return CorvestaError::integrity("on-the-fly symmetric-group amplitude destination is absent");
}

// Where helicity h's value of tile point 0 is added and how far apart the
// points are; the whole tile's targets were checked against the output.
struct OutputRun {
    double* first;
    std::size_t stride;
};

// Totals are one value per point, while resolved values are stored point by point with H
// neighbours each. With H = 3, tile_start = 4 and h = 1 the run starts at 4 * 3 + 1 = 13 and steps
// by 3, so it reaches 13, 16, 19.
OutputRun output_run(const ContractedReductionOutput& output, const ContractedReductionTile& tile, std::size_t h) {
    if (output.kind == ContractedOutputKind::Totals) return {output.values.data() + tile.tile_start, 1};
    const std::size_t helicities = tile.projection.helicity_count;
    return {output.values.data() + tile.tile_start * helicities + h, helicities};
}

// Every target of the tile lies inside the output: (start + n) values, or
// (start + n) x H for resolved values.
Status check_output_range(const ContractedReductionOutput& output, const ContractedReductionTile& tile) {
    // Both steps are checked, since a wrapped product could look small enough to pass and let the
    // reducers write outside the output. A tile at 8 with 4 points and 3 resolved helicities needs
    // 12 * 3 = 36 values.
    std::optional<std::uint64_t> end = checked_add(tile.tile_start, std::uint64_t{tile.points});
    if (!end) return fail(shape_error());
    if (output.kind == ContractedOutputKind::Resolved)
        end = checked_mul(*end, std::uint64_t{tile.projection.helicity_count});
    if (!end || *end > output.values.size()) return fail(shape_error());
    return {};
}

// The offset of destination d's row, its n values inside the tile's
// amplitudes.
Result<std::size_t> row_offset(std::uint64_t d, std::size_t n, std::size_t length, CorvestaError (*overflow)(),
                               CorvestaError (*absent)()) {
    // The two error makers are passed in so that the same arithmetic can report which side of a
    // pair, or which reducer, failed.
    const auto offset = checked_mul(d, std::uint64_t{n});
    if (!offset) return fail(overflow());
    // The first test keeps length - offset from wrapping, and the subtraction avoids an offset + n
    // that could itself overflow. With n = 4 and length = 12, d = 2 gives offset 8 with exactly 4
    // values left and passes; d = 3 gives offset 12 with none left and is refused.
    if (*offset > length || length - *offset < n) return fail(absent());
    return static_cast<std::size_t>(*offset);
}

// The tile's amplitudes in one real and one imaginary plane, the rows the
// colour entry loops read.
Status stage_planes(std::span<const std::complex<double>> amplitudes, ContractedReductionScratch& scratch) {
    const std::size_t length = amplitudes.size();
    const auto allocation = [](std::string_view what) {
        return CorvestaError::invalid_argument(
            fmt::format("on-the-fly contracted amplitude workspace allocation failed: {}", what));
    };
    // The planes only grow. Testing the real one is enough because both are resized to the same
    // length, here and in the block loop, and only after both reservations succeeded. Values past
    // this tile's length may be left from earlier use.
    if (scratch.real.size() < length) {
        CORVESTA_TRY(on_the_fly::reserve_fallibly(scratch.real, length, allocation));
        CORVESTA_TRY(on_the_fly::reserve_fallibly(scratch.imaginary, length, allocation));
        scratch.real.resize(length);
        scratch.imaginary.resize(length);
    }
    for (std::size_t i = 0; i < length; ++i) {
        scratch.real[i] = amplitudes[i].real();
        scratch.imaginary[i] = amplitudes[i].imag();
    }
    return {};
}

// The general road: each metric entry is applied to each helicity in turn, adding its weighted
// product of two amplitude rows over the tile's points. Offsets are checked as the entries are
// met, so an error can come after earlier entries have already been added to the output.
Status reduce_dense(const RuntimeColorContraction& contraction, const ContractedReductionTile& tile,
                    ContractedReductionScratch& scratch, const ContractedReductionOutput& output) {
    if (contraction.storage == ColorStorage::ConvolutionKernels)
        return fail_internal("convolution-kernel storage is not a dense logical color matrix; use its runtime reducer");
    auto iter = ColorContractionEntryIter::create(contraction);
    if (!iter) return fail_internal(iter.error().message);
    CORVESTA_TRY(stage_planes(tile.amplitudes, scratch));
    const std::size_t n = tile.points;
    const std::size_t length = tile.amplitudes.size();
    const std::size_t colors = tile.projection.structural_color_count;
    const auto& entries = tile.projection.entries;
    const ColorEntryKernels& kernels = active_color_entry_kernels();
    while (const auto entry = iter->next()) {
        // Both ids index a row of the projection, so they are compared with the colour count
        // before h * colors + l is formed; a larger id would read another helicity's entry.
        const std::uint64_t l = entry->left_destination_id;
        const std::uint64_t r = entry->right_destination_id;
        if (l >= colors || r >= colors)
            return fail_integrity("on-the-fly contracted metric destination is outside its structural basis");
        // Re(w a conj(b)) = fma(m w.re, t1, t2 (-m w.im)), m the multiplier.
        const double a = entry->symmetry_factor * entry->weight.re;
        // With X = left * conj(right), Re(w X) = w.re X.re - w.im X.im, so putting the minus sign
        // into b leaves a plain sum a X.re + b X.im. For m = 1, w = 2 + 3i and X = 1 + i this
        // gives a = 2, b = -3 and the result -1.
        const double b = -entry->symmetry_factor * entry->weight.im;
        for (std::size_t h = 0; h < tile.projection.helicity_count; ++h) {
            const std::optional<std::uint64_t>& left = entries[h * colors + l];
            const std::optional<std::uint64_t>& right = entries[h * colors + r];
            // An absent side makes the product zero. Skipping it leaves the output untouched to
            // the bit and never multiplies a zero by an infinite or NaN partner.
            if (!left || !right) continue;
            const std::size_t lo = CORVESTA_TRY(row_offset(
                *left, n, length, contracted_left_amplitude_offset_overflow_error, destination_absent_error));
            const std::size_t ro = CORVESTA_TRY(row_offset(
                *right, n, length, contracted_right_amplitude_offset_overflow_error, destination_absent_error));
            // One offset serves both planes because they were staged with the amplitudes' own
            // indexing.
            const ColorEntryRows rows{scratch.real.data() + lo, scratch.imaginary.data() + lo, scratch.real.data() + ro,
                                      scratch.imaginary.data() + ro};
            const OutputRun run = output_run(output, tile, h);
            const ColorMemberRun member{run.first, run.stride, tile.normalization};
            kernels.accumulate(a, b, rows, n, &member, 1);
        }
    }
    return {};
}

// Whether no value is -0.
bool no_negative_zero(std::span<const double> values) {
    // -0 compares equal to 0, so the sign bit has to be asked for as well. It matters because -0 +
    // 0 is +0: adding a zero is without effect on other starting values but would change this one.
    return std::ranges::none_of(values, [](double x) { return x == 0.0 && std::signbit(x); });
}

// The tile's outputs: its n values, or its n x H resolved values.
std::span<const double> tile_outputs(const ContractedReductionOutput& output, const ContractedReductionTile& tile) {
    // The subspan relies on check_output_range having passed for this tile.
    const std::size_t per_point = output.kind == ContractedOutputKind::Totals ? 1 : tile.projection.helicity_count;
    return std::span<const double>(output.values).subspan(tile.tile_start * per_point, tile.points * per_point);
}

// The kept helicities of one resolved pass over a block's entries.
inline constexpr std::size_t kResolvedGroup = 16;

// The dense road through the block loop, where the plan serves the tile:
// every row it names inside the tile's values, and, where it reads zeros
// for absent rows, finite weights, values and normalisation and no output
// starting as -0, so that the zeros add nothing. False where the tile must
// walk the entries instead (nothing added then).
Result<bool> reduce_dense_blocks(const ContractedDensePlan& plan, const ContractedReductionTile& tile,
                                 ContractedReductionScratch& scratch, const ContractedReductionOutput& output) {
    constexpr std::size_t P = kContractedBlockPoints;
    const std::size_t n = tile.points;
    const std::span<const std::complex<double>> amplitudes = tile.amplitudes;
    // The plan must have been built for this projection's shape, and its highest row must fit.
    // Twelve amplitudes at n = 4 hold 3 rows, so destination_end = 3 is served and 4 is not; the
    // entry walk then takes the tile and reports a missing row if it meets one. The division needs
    // n nonzero, which the caller has checked.
    if (!plan.usable || plan.helicity_count != tile.projection.helicity_count ||
        plan.structural_color_count != tile.projection.structural_color_count ||
        plan.destination_end > amplitudes.size() / n)
        return false;
    const std::size_t kept = plan.kept_helicities.size();
    // With no helicity kept or no entries there is nothing to add, so the tile counts as done.
    if (kept == 0 || plan.entries.empty()) return true;
    // The scan over the outputs is made only for the two forms whose result could depend on it,
    // and before the first addition changes them.
    const bool outputs_not_negative_zero =
        (plan.padded || plan.real_weights) && no_negative_zero(tile_outputs(output, tile));
    // Absent rows are decided for the whole tile before anything is added;
    // the real-weight form block by block, from the values each gathers.
    if (plan.padded) {
        // The block loop multiplies the zeros put in for absent rows, where the walk skips the
        // pair. Zero times an infinity or NaN is NaN, so weights, normalisation and amplitudes are
        // tested first. The complex values are read as twice as many doubles, real and imaginary
        // in turn.
        const ColorEntryKernels& entry_kernels = active_color_entry_kernels();
        if (!(plan.finite_weights && std::isfinite(tile.normalization) && outputs_not_negative_zero &&
              entry_kernels.bounded(reinterpret_cast<const double*>(amplitudes.data()), 2 * amplitudes.size())))
            return false;
    }
    // One cache line more than the block, whose rows then start on a line:
    // no vector load of the loop straddles two.
    constexpr std::size_t kLine = 64 / sizeof(double);
    const std::size_t length = plan.rows.size() * P + kLine - 1;
    if (scratch.real.size() < length) {
        const auto allocation = [](std::string_view what) {
            return CorvestaError::invalid_argument(
                fmt::format("on-the-fly contracted amplitude workspace allocation failed: {}", what));
        };
        CORVESTA_TRY(on_the_fly::reserve_fallibly(scratch.real, length, allocation));
        CORVESTA_TRY(on_the_fly::reserve_fallibly(scratch.imaginary, length, allocation));
        scratch.real.resize(length);
        scratch.imaginary.resize(length);
    }
    const auto on_a_line = [](std::vector<double>& plane) {
        // The address is counted in doubles modulo the 8 of a line: 3 past a line skips 5 more,
        // and 0 past skips none because of the outer remainder. At most 7 are skipped, which is
        // the kLine - 1 added to the length.
        const std::size_t past = (reinterpret_cast<std::uintptr_t>(plane.data()) / sizeof(double)) % kLine;
        return plane.data() + (kLine - past) % kLine;
    };
    // Taken after the resize, which may move the storage and with it the distance to the next
    // line.
    double* const re = on_a_line(scratch.real);
    double* const im = on_a_line(scratch.imaginary);
    const ContractedColorKernels& kernels = active_contracted_color_kernels();
    // The pass starts out covering the whole kept list, which is what the totals branch uses for
    // each block. The resolved branch narrows it group by group, and one tile never mixes the two.
    ContractedBlockPass pass{plan.entries.data(), plan.entries.size(), kept, re, im, 0, kept, false};
    // A zero b makes the imaginary term a zero only while the amplitudes are finite, and that zero
    // is harmless only if no output starts as -0. The first condition is settled per block below,
    // the second once here.
    const bool real_form = plan.real_weights && outputs_not_negative_zero;
    const double* interleaved = reinterpret_cast<const double*>(amplitudes.data());
    const std::size_t helicities = tile.projection.helicity_count;
    alignas(64) double values[P];
    alignas(64) double resolved[kResolvedGroup * P];
    for (std::size_t b = 0; b * P < n; ++b) {
        // The last block may be short: if P were 8, a tile of 20 points would run as 8, 8 and 4.
        const std::size_t count = std::min(P, n - b * P);
        const bool bounded =
            kernels.gather_block(plan.rows.data(), plan.rows.size(), interleaved, n, b * P, count, re, im);
        pass.real_weights = real_form && bounded;
        const std::size_t first = tile.tile_start + b * P;
        if (output.kind == ContractedOutputKind::Totals) {
            double* out = output.values.data() + first;
            // A full block is added straight into the output. A short one goes through a local
            // block padded with zeros, so that a kernel working on P values cannot touch what
            // follows the tile's last point; only count values are copied back.
            if (count == P) {
                kernels.accumulate_block(pass, out, tile.normalization);
                continue;
            }
            std::fill_n(values, P, 0.0);
            std::copy_n(out, count, values);
            kernels.accumulate_block(pass, values, tile.normalization);
            std::copy_n(values, count, out);
            continue;
        }
        // Each helicity's values lie H apart: copied into blocks of their
        // own, a group of helicities at a time.
        for (std::size_t k0 = 0; k0 < kept; k0 += kResolvedGroup) {
            // Groups bound the local buffer: 20 kept helicities run as 16 and then 4.
            const std::size_t group = std::min(kResolvedGroup, kept - k0);
            std::fill_n(resolved, group * P, 0.0);
            for (std::size_t g = 0; g < group; ++g) {
                // The local block is indexed by position in the kept list, the output by the
                // helicity's own index, so kept_helicities translates between them. Helicities
                // left out of the list are neither read nor written.
                const double* out = output.values.data() + first * helicities + plan.kept_helicities[k0 + g];
                // The current values are loaded first because the kernel adds to them and the
                // result then replaces them in the output.
                for (std::size_t j = 0; j < count; ++j) resolved[g * P + j] = out[j * helicities];
            }
            // This is a position in the kept list, matching the order of the gathered rows, not a
            // helicity index.
            pass.first_helicity = k0;
            pass.helicity_count = group;
            kernels.accumulate_helicities(pass, resolved, tile.normalization);
            for (std::size_t g = 0; g < group; ++g) {
                double* out = output.values.data() + first * helicities + plan.kept_helicities[k0 + g];
                for (std::size_t j = 0; j < count; ++j) out[j * helicities] = resolved[g * P + j];
            }
        }
    }
    return true;
}

// The workspace ready for n lanes: grown when smaller, checked against the
// reducer, its first n reduced lanes zero.
Status prepare_symmetric_group_lanes(const SymmetricGroupColorKernels& kernels, SymmetricGroupColorWorkspace& workspace,
                                     std::size_t n) {
    if (workspace.lane_capacity() < n) workspace = CORVESTA_TRY(SymmetricGroupColorWorkspace::create(kernels, n));
    // Testing n == 0 first keeps n - 1 from wrapping.
    if (n == 0 || n - 1 >= workspace.lane_capacity())
        return fail_invalid_argument("symmetric-group color reduction exceeds its positive lane capacity");
    // A workspace that was already large enough is not rebuilt, so it may belong to another
    // reducer; the check catches that before its lanes are used.
    if (!workspace.matches(kernels)) return fail(symmetric_group_workspace_mismatch_error());
    // This runs once per helicity, so the previous helicity's sum is cleared and cannot leak into
    // the next.
    std::fill_n(workspace.reduced().data(), n, 0.0);
    return {};
}

// Takes one helicity at a time: its amplitudes are gathered into colour lanes, reduced to one real
// value per point, and added to the output with the normalisation. If a later helicity fails, the
// sums of earlier ones are already in the output.
Status reduce_symmetric_group(const RuntimeColorContraction& contraction, const SymmetricGroupColorKernels& kernels,
                              const ContractedReductionTile& tile, SymmetricGroupColorWorkspace* workspace,
                              const ContractedReductionOutput& output) {
    if (!kernels.plan) return fail_integrity("on-the-fly contracted execution does not support Walsh color storage");
    if (workspace == nullptr) return fail_integrity("on-the-fly symmetric-group color workspace is absent");
    const std::size_t colors = tile.projection.structural_color_count;
    // Local group k is payload group ordered_group_ids[k], whose owner slot
    // the load bound: the kernels' lanes follow the payload's group order.
    const std::span<const std::uint32_t> lane_groups = contraction.ordered_group_ids;
    // Colour count, owner slots, group order and kernel size must agree, and each group id must
    // lie below the colour count, because the ids index the projection below without another test.
    if (kernels.local_group_count != contraction.destination_count ||
        colors != contraction.group_destination_ids.size() || colors != kernels.local_group_count ||
        lane_groups.size() != colors || std::ranges::any_of(lane_groups, [&](std::uint32_t g) { return g >= colors; }))
        return fail_integrity("on-the-fly symmetric-group reducer disagrees with its structural owner basis");
    const std::size_t n = tile.points;
    const std::size_t length = tile.amplitudes.size();
    for (std::size_t h = 0; h < tile.projection.helicity_count; ++h) {
        CORVESTA_TRY(prepare_symmetric_group_lanes(kernels, *workspace, n));
        // Colour lane c of point j at c * n + j: its group's amplitudes, zero
        // for a structurally zero query.
        ComplexF64* gathered = workspace->gathered().data();
        for (std::size_t c = 0; c < colors; ++c) {
            ComplexF64* lane = gathered + c * n;
            // The lane order goes through the group order. With 3 colours and ordered_group_ids
            // {2, 0, 1}, lane 0 of helicity 1 reads projection entry 1 * 3 + 2 = 5.
            const std::optional<std::uint64_t>& d = tile.projection.entries[h * colors + lane_groups[c]];
            if (!d) {
                // The lane must be written even when it is zero, since the workspace still holds
                // what the previous helicity gathered.
                std::fill_n(lane, n, ComplexF64{});
                continue;
            }
            const std::size_t offset =
                CORVESTA_TRY(row_offset(*d, n, length, symmetric_group_amplitude_offset_overflow_error,
                                        symmetric_group_destination_absent_error));
            for (std::size_t j = 0; j < n; ++j) {
                const std::complex<double>& a = tile.amplitudes[offset + j];
                lane[j] = ComplexF64{a.real(), a.imag()};
            }
        }
        CORVESTA_TRY(reduce_gathered_symmetric_group_color(kernels, *workspace, n));
        const std::span<const double> reduced = CORVESTA_TRY(workspace->reduced_lane_view(n));
        const OutputRun run = output_run(output, tile, h);
        for (std::size_t j = 0; j < n; ++j) {
            double* o = run.first + j * run.stride;
            *o = *o + tile.normalization * reduced[j];
        }
    }
    return {};
}

}  // namespace

// Checks a selection before anything is prepared for it and returns its query count, helicities
// times colours: 3 helicities and 4 colours give 12.
Result<std::size_t> validate_contracted_selection(const ContractedSelection& s) {
    const std::size_t h = s.helicity_ordinals.size();
    const std::size_t c = s.structural_color_count;
    if (h == 0 || c == 0 || s.point_capacity == 0)
        return fail_invalid_argument(
            "on-the-fly contracted preparation requires helicities, structural colors, and a nonzero point capacity");
    if (s.lane_holds_lc_family) return fail_internal("on-the-fly lane cannot mix LC and contracted retained families");
    // Writing i + 1 < h avoids subtracting from h, and strict order also rules out duplicate
    // helicities.
    for (std::size_t i = 0; i + 1 < h; ++i)
        if (s.helicity_ordinals[i] >= s.helicity_ordinals[i + 1])
            return fail_invalid_argument("on-the-fly contracted helicity ordinals are not strictly increasing");
    const auto product = checked_mul(h, c);
    if (!product) return fail_invalid_argument("on-the-fly contracted query shape exceeds usize");
    const std::size_t queries = *product;
    if (s.destination_mapping.size() != c || s.owner_domain_size != c)
        return fail_integrity("on-the-fly contracted selector or destination shape is inconsistent");
    // C distinct slots below C cover the whole owner domain.
    std::vector<bool> seen(c, false);
    // For 3 colours {2, 0, 1} passes, while {0, 0, 2} stops at the second 0. The range test comes
    // first because the slot indexes seen.
    for (const std::uint32_t slot : s.destination_mapping) {
        if (slot >= c)
            return fail_integrity("on-the-fly contracted destination is outside the structural owner domain");
        if (seen[slot]) return fail_integrity("on-the-fly contracted destination mapping is not one-to-one");
        seen[slot] = true;
    }
    return queries;
}

bool is_supported_contracted_metric(const RuntimeColorContraction& contraction) noexcept {
    if (contraction.component_count != 1) return false;
    // Symmetric-group kernels decide the answer by themselves: with a plan they are accepted
    // whatever the storage, without one they are refused. The tests after it concern metrics that
    // have no such kernels.
    if (const SymmetricGroupColorKernels* kernels = contraction.symmetric_group_kernels())
        return kernels->plan != nullptr;
    if (contraction.factorization || contraction.transformed_kernels) return false;
    return contraction.storage == ColorStorage::Expanded || contraction.storage == ColorStorage::Repeated;
}

Status check_contracted_shapes(const ContractedEvaluationShape& shape, const RuntimeColorContraction& contraction) {
    // The output length must match exactly, not merely suffice: 10 points need 10 totals, or 30
    // resolved values with 3 helicities.
    std::size_t expected = shape.points;
    if (shape.output == ContractedOutputKind::Resolved) {
        const auto resolved = checked_mul(std::size_t{shape.points}, std::size_t{shape.helicity_count});
        if (!resolved) return fail(contracted_resolved_shape_overflow_error());
        expected = *resolved;
    }
    // NaN fails the comparison; -0.0 passes it.
    const bool normalization_valid = std::isfinite(shape.normalization) && shape.normalization >= 0.0;
    // points == 0 is tested first so that the remainder never divides by zero. The momenta must
    // split evenly: 40 values for 10 points means 4 each.
    if (shape.points == 0 || shape.tile_size == 0 || shape.momentum_count % shape.points != 0 ||
        shape.output_length != expected || !normalization_valid)
        return fail(shape_error());
    if (!is_supported_contracted_metric(contraction))
        return fail_integrity("on-the-fly contracted execution requires a supported one-component metric");
    return {};
}

// Gives the executor a span of destinations * points amplitudes in a buffer reused from tile to
// tile. Growing the buffer can move it, so a span from an earlier call must not be kept.
Result<std::span<std::complex<double>>> ContractedAmplitudeWorkspace::prepare_tile(std::uint64_t destinations,
                                                                                   std::uint32_t points, bool zeroed) {
    const auto count = checked_mul(destinations, std::uint64_t{points}).and_then(narrow_size);
    // The count may fit while its size in bytes does not, so both products are checked before
    // anything is reserved.
    if (!count || !checked_mul<std::size_t>(*count, sizeof(std::complex<double>)))
        return fail_invalid_argument("on-the-fly contracted amplitude shape exceeds usize");
    const std::size_t length = *count;
    if (values_.size() < length) {
        CORVESTA_TRY(on_the_fly::reserve_fallibly(values_, length, [](std::string_view what) {
            return CorvestaError::invalid_argument(
                fmt::format("on-the-fly contracted amplitude workspace allocation failed: {}", what));
        }));
        values_.resize(length);
    }
    // A destination the execution does not write reads zero, never a value
    // of an earlier tile.
    if (zeroed) std::fill_n(values_.begin(), length, std::complex<double>{});
    // The buffer never shrinks, so it can be longer than a short last tile; the tile's own length
    // is therefore kept beside it.
    tile_length_ = length;
    return std::span<std::complex<double>>(values_).first(length);
}

// Flattens the metric and the projection into tables for the block loop. Failure is not reported:
// the plan is left unusable, and the reducer falls back to the entry walk, which raises its own
// errors.
void prepare_contracted_dense_plan(const RuntimeColorContraction& contraction,
                                   const ContractedProjectionView& projection, ContractedDensePlan& plan) {
    // usable stays false until the tables are complete, so an early return cannot leave an old
    // plan in force.
    plan.usable = plan.padded = plan.finite_weights = plan.real_weights = false;
    plan.entries.clear();
    plan.kept_helicities.clear();
    plan.rows.clear();
    plan.destination_end = 0;
    const std::size_t helicities = plan.helicity_count = projection.helicity_count;
    const std::size_t colors = plan.structural_color_count = projection.structural_color_count;
    const auto shape = checked_mul(helicities, colors);
    // Colour ids and helicity indices are stored in 32 bits below, so larger counts leave the plan
    // unusable instead of being cut short.
    if (!shape || *shape != projection.entries.size() || helicities > std::numeric_limits<std::uint32_t>::max() ||
        colors > std::numeric_limits<std::uint32_t>::max())
        return;
    if (contraction.symmetric_group_kernels() != nullptr || contraction.walsh_kernels() != nullptr ||
        contraction.storage == ColorStorage::ConvolutionKernels)
        return;
    auto iter = ColorContractionEntryIter::create(contraction);
    if (!iter) return;
    // The tables are no larger than the metric and the projection in hand;
    // running out of memory leaves the plan unusable.
    const Result<bool> built = on_the_fly::guard_allocation(
        [&]() -> Result<bool> {
            bool finite = true;
            bool real = true;
            while (const auto entry = iter->next()) {
                const std::uint64_t l = entry->left_destination_id;
                const std::uint64_t r = entry->right_destination_id;
                if (l >= colors || r >= colors) return false;  // the walk refuses the entry
                // The weights exactly as the walk forms them.
                const double a = entry->symmetry_factor * entry->weight.re;
                const double b = -entry->symmetry_factor * entry->weight.im;
                finite = finite && std::isfinite(a) && std::isfinite(b);
                // A real weight with a positive factor gives b = -0, which still compares equal to
                // 0.0.
                real = real && b == 0.0 && std::isfinite(a);
                plan.entries.push_back({a, b, static_cast<std::uint32_t>(l), static_cast<std::uint32_t>(r)});
            }
            for (std::size_t h = 0; h < helicities; ++h) {
                const auto row = projection.entries.subspan(h * colors, colors);
                // A helicity without a single destination contributes nothing and is dropped here,
                // so the block loop does no work for it.
                if (std::ranges::any_of(row, [](const std::optional<std::uint64_t>& d) { return d.has_value(); }))
                    plan.kept_helicities.push_back(static_cast<std::uint32_t>(h));
            }
            const std::size_t kept = plan.kept_helicities.size();
            plan.rows.assign(colors * kept, ContractedDensePlan::kAbsentRow);
            // The table is turned round from helicity-major to colour-major, so one colour's kept
            // helicities are neighbours. With 2 colours and kept helicities {0, 2}, the projection
            // entry for helicity 2, colour 1 (index 5) lands in rows[1 * 2 + 1], slot 3.
            for (std::size_t c = 0; c < colors; ++c)
                for (std::size_t k = 0; k < kept; ++k) {
                    const std::optional<std::uint64_t>& d = projection.entries[plan.kept_helicities[k] * colors + c];
                    if (!d) {
                        plan.padded = true;
                        continue;
                    }
                    // A destination equal to the marker could not be told from an absent row.
                    if (*d == ContractedDensePlan::kAbsentRow) return false;  // outside every tile
                    plan.rows[c * kept + k] = *d;
                    // One past the highest destination: 0, 5 and 2 give 6, the number of rows a
                    // tile must hold.
                    plan.destination_end = std::max(plan.destination_end, *d + 1);
                }
            plan.finite_weights = finite;
            plan.real_weights = real;
            return true;
        },
        [](std::string_view) { return CorvestaError::internal("on-the-fly contracted plan allocation failed"); });
    // An error and a false result end alike; half-filled tables do no harm because usable is
    // tested before they are read.
    plan.usable = built.value_or(false);
}

// Builds a plan for this one call. Callers with several tiles should build it once and use the
// other overload, as the batch evaluation does.
Status reduce_contracted_color_tile(const RuntimeColorContraction& contraction, const ContractedReductionTile& tile,
                                    SymmetricGroupColorWorkspace* workspace, ContractedReductionScratch& scratch,
                                    const ContractedReductionOutput& output) {
    ContractedDensePlan plan;
    prepare_contracted_dense_plan(contraction, tile.projection, plan);
    return reduce_contracted_color_tile(contraction, plan, tile, workspace, scratch, output);
}

Status reduce_contracted_color_tile(const RuntimeColorContraction& contraction, const ContractedDensePlan& plan,
                                    const ContractedReductionTile& tile, SymmetricGroupColorWorkspace* workspace,
                                    ContractedReductionScratch& scratch, const ContractedReductionOutput& output) {
    const auto shape =
        checked_mul(std::size_t{tile.projection.helicity_count}, std::size_t{tile.projection.structural_color_count});
    if (!shape) return fail(contracted_projection_shape_overflow_error());
    if (*shape != tile.projection.entries.size()) return fail(projection_shape_error());
    // The points test guards the remainder; an even split means the amplitudes are whole rows of n
    // values.
    if (tile.points == 0 || tile.amplitudes.size() % tile.points != 0) return fail(shape_error());
    CORVESTA_TRY(check_output_range(output, tile));
    settle_vector_state();
    // The special kernels are tried before the dense roads, and a kernel set without a plan is
    // refused inside the call.
    if (const SymmetricGroupColorKernels* kernels = contraction.symmetric_group_kernels())
        return reduce_symmetric_group(contraction, *kernels, tile, workspace, output);
    if (contraction.walsh_kernels() != nullptr)
        return fail_integrity("on-the-fly contracted execution does not support Walsh color storage");
    // False means nothing was added, so the entry walk starts from the same output and no
    // contribution is counted twice.
    if (CORVESTA_TRY(reduce_dense_blocks(plan, tile, scratch, output))) return {};
    return reduce_dense(contraction, tile, scratch, output);
}

Status evaluate_contracted_batch(const ContractedBatch& batch, const ContractedTileExecutor& execute,
                                 ContractedColorBuffers& buffers, SymmetricGroupColorWorkspace* workspace,
                                 std::span<double> values, const ContractedTileObserver* observer) {
    if (batch.contraction == nullptr) return fail_internal("contracted batch has no contraction");
    const ContractedEvaluationShape shape{batch.momenta.size(), batch.points, batch.tile_size,     values.size(),
                                          batch.normalization,  batch.output, batch.helicity_count};
    // Must come first: it guarantees nonzero points for the division below and a nonzero tile
    // size, without which the tile loop would not advance.
    CORVESTA_TRY(check_contracted_shapes(shape, *batch.contraction));
    if (batch.output == ContractedOutputKind::Resolved && batch.helicity_count != batch.projection.helicity_count)
        return fail_integrity("on-the-fly contracted resolved helicity shape disagrees with its prepared family");
    // Cleared only after the checks, so a batch refused by them leaves the caller's values as they
    // were; the tiles then add into zeros.
    std::fill(values.begin(), values.end(), 0.0);
    // Sizes the buffer by the number of present entries, which requires destinations to be
    // numbered from 0 without gaps. Two helicities by 3 colours with one absent entry give 5 rows;
    // with 4 points that is 20 amplitudes, and a destination 5 would start at 20 and be refused.
    const std::uint64_t destinations =
        static_cast<std::uint64_t>(std::count_if(batch.projection.entries.begin(), batch.projection.entries.end(),
                                                 [](const std::optional<std::uint64_t>& d) { return d.has_value(); }));
    prepare_contracted_dense_plan(*batch.contraction, batch.projection, buffers.plan);
    const std::size_t per_point = batch.momenta.size() / batch.points;
    // Both bounded by the batch's momenta, which are in memory.
    for (std::size_t start = 0; start < batch.points; start += batch.tile_size) {
        // 10 points in tiles of 4 run as 4, 4 and 2; with 4 momentum values per point the last
        // tile reads 8 of them from index 32.
        const auto n = static_cast<std::uint32_t>(std::min<std::size_t>(batch.tile_size, batch.points - start));
        if (observer && observer->begin) observer->begin();
        // Clearing is skipped only when the executor is declared to write each amplitude; a wrong
        // declaration would let an earlier tile's values into the sums.
        const std::span<std::complex<double>> amplitudes =
            CORVESTA_TRY(buffers.amplitudes.prepare_tile(destinations, n, !batch.executor_stores_every_amplitude));
        CORVESTA_TRY(execute(batch.momenta.subspan(start * per_point, std::size_t{n} * per_point), n, amplitudes));
        const ContractedReductionTile tile{batch.projection, buffers.amplitudes.tile(), n, start, batch.normalization};
        CORVESTA_TRY(reduce_contracted_color_tile(*batch.contraction, buffers.plan, tile, workspace, buffers.scratch,
                                                  {batch.output, values}));
        // Not reached when the tile's execution or reduction fails, so an observer can see a begin
        // without its end.
        if (observer && observer->end) CORVESTA_TRY(observer->end(n));
    }
    return {};
}

}  // namespace corvesta::on_the_fly_contracted_color
