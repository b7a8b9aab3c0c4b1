/*
 * Runs one tile of a batch through an eager invocation schedule and carries data in and out of the
 * arena planes. Batch arrays are first checked for shape, then a tile's slice of points is
 * scattered into the current planes, where component c starts at c × pitch. Coupling rows and
 * factor planes depend on the model parameters rather than on the tile's points, so they are
 * written separately from the tile fill, and both must be in place before the stages run. The
 * stages turn current planes into amplitude planes, which are then either reduced to one real
 * value per point or copied back into a batch array. Errors stop the work where they occur and
 * leave planes already written as they are.
 */
#include "core/eager_runtime/direct_execution_arena.hpp"

#include <cmath>
#include <cstring>

#include <fmt/format.h>

#include "core/eager_runtime/direct_execution_rows.hpp"
#include "core/foundations/checked.hpp"
#include "core/foundations/shared_errors.hpp"

namespace corvesta::eager_runtime {

namespace {

// The semantic id `lower + index`, below `upper`.
Result<std::uint32_t> semantic_id(std::uint32_t lower, std::uint32_t upper, std::uint64_t index,
                                  std::string_view name) {
    // The sum is taken in 64 bits so that a large index cannot wrap back into the range. With
    // lower 10 and upper 14, index 3 gives id 13, while index 4 gives 14 and fails; the error
    // reports the index, not the id. Passing the bound also makes the narrowing below lossless,
    // since `upper` itself has 32 bits.
    const std::uint64_t id = std::uint64_t{lower} + index;
    if (id >= upper) return fail(eager_direct_id_out_of_bounds_error(name, index));
    return static_cast<std::uint32_t>(id);
}

// Requires `length` to be exactly points × per_point. The product is checked because a wrapped one
// could match a short array, and the tile copies later index that array without bounds checks.
Status check_length(std::string_view name, std::uint64_t points, std::uint64_t per_point, std::uint64_t length) {
    const auto expected = checked_mul<std::uint64_t>(points, per_point);
    if (!expected) return fail_invalid_argument(fmt::format("eager direct {} length overflows", name));
    if (*expected != length)
        return fail_invalid_argument(
            fmt::format("eager direct {} has length {}, expected {}", name, length, *expected));
    return {};
}

// A complex value counts as finite only if both parts are; a NaN or infinity in either one rejects
// it.
bool finite(Complex z) { return std::isfinite(z.real()) && std::isfinite(z.imag()); }

}  // namespace

// Checks whole-batch lengths, before any tile is formed. The two optional lengths belong to
// outputs: an absent one skips its check, whereas a present one must match exactly, zero included.
Status check_eager_batch_inputs(const EagerBatchShape& shape, std::uint64_t points, std::uint64_t initial_length,
                                std::uint64_t momentum_length, std::span<const Complex> parameters,
                                std::optional<std::uint64_t> amplitude_length,
                                std::optional<std::uint64_t> reduced_length) {
    if (points == 0) return fail_invalid_argument("eager direct evaluation requires at least one point");
    if (!fits_u32(points)) return fail(eager_direct_count_exceeds_u32_error("point"));
    CORVESTA_TRY(check_length("initial values", points, shape.initial_components_per_point, initial_length));
    CORVESTA_TRY(check_length("momenta", points, shape.momentum_components_per_point, momentum_length));
    // A wrong parameter count and a non-finite parameter share one flag and one message, so the
    // error does not tell which of the two occurred.
    bool parameters_valid = parameters.size() == shape.parameter_count;
    for (const Complex& p : parameters) parameters_valid = parameters_valid && finite(p);
    if (!parameters_valid) return fail_invalid_argument("eager direct model parameters have an invalid shape or value");
    if (amplitude_length) {
        const auto expected = checked_mul<std::uint64_t>(points, shape.amplitude_count);
        if (!expected) return fail_invalid_argument("eager direct amplitude length overflows");
        if (*expected != *amplitude_length)
            return fail_invalid_argument(
                fmt::format("eager direct amplitudes have length {}, expected {}", *amplitude_length, *expected));
    }
    if (reduced_length && *reduced_length != points)
        return fail_invalid_argument("eager direct reduced output has the wrong length");
    return {};
}

// Each slot is turned into a semantic id, the id and a component number into an arena component
// through `intervals`, and that component's row takes `count` points from the batch. Only the
// value slots in `loaded_slots` are filled, but every momentum slot is.
Status fill_eager_tile_inputs(const EagerSemanticIdRanges& ranges, std::span<const DirectArenaInterval> intervals,
                              DirectArenaWorkspace& workspace, std::span<const std::uint32_t> loaded_slots,
                              std::span<const EagerSlotRows> value_slot_rows,
                              std::span<const EagerSlotRows> momentum_slot_rows, bool shared_zero,
                              std::uint64_t batch_points, std::uint64_t first, std::uint32_t count,
                              std::span<const Complex> initial_values, std::span<const double> momenta) {
    const std::size_t pitch = workspace.pitch();
    double* re = workspace.current_real().as_mut_ptr();
    double* im = workspace.current_imaginary().as_mut_ptr();
    const auto split = active_eager_row_kernels().split;
    for (const std::uint32_t k : loaded_slots) {
        // The id must fall inside the value range, so a slot number that would run into the
        // currents' ids is refused before its rows are looked up.
        const std::uint32_t id = CORVESTA_TRY(semantic_id(ranges.values(), ranges.currents(), k, "value"));
        if (k >= value_slot_rows.size()) return fail(eager_direct_id_out_of_bounds_error("value", k));
        const EagerSlotRows rows = value_slot_rows[k];
        for (std::uint64_t j = 0; j < rows.count; ++j) {
            // `j` counts from the start of the slot, not of the batch array; the arena lookup
            // takes this slot-relative number in 32 bits.
            const std::uint32_t component = CORVESTA_TRY(
                narrow_u32_or(j, [] { return eager_direct_count_exceeds_u32_error("initial value component"); }));
            const std::size_t c = CORVESTA_TRY(eager_direct_component(intervals, id, component));
            // The batch keeps all points of one component together, so a tile's slice is
            // contiguous. With rows.first 2, j 1, 100 batch points and first 32, it starts at
            // complex entry 3 × 100 + 32 = 332. The cast relies on std::complex<double> being laid
            // out as a (real, imaginary) pair of doubles.
            const double* source =
                reinterpret_cast<const double*>(initial_values.data() + (rows.first + j) * batch_points + first);
            // The interleaved pairs are separated here into the real and the imaginary plane, both
            // at the same component offset.
            split(source, re + c * pitch, im + c * pitch, count);
        }
    }
    // Momentum ids start at ranges.momenta() and end where the real coupling parts begin, so a
    // table with too many slots fails rather than overwriting coupling rows.
    for (std::uint64_t slot = 0; slot < momentum_slot_rows.size(); ++slot) {
        if (!fits_u32(slot)) return fail(eager_direct_count_exceeds_u32_error("momentum slot"));
        const std::uint32_t id = CORVESTA_TRY(semantic_id(ranges.momenta(), ranges.coupling_real(), slot, "momentum"));
        const EagerSlotRows rows = momentum_slot_rows[slot];
        for (std::uint64_t k = 0; k < rows.count; ++k) {
            const std::uint32_t component = CORVESTA_TRY(
                narrow_u32_or(k, [] { return eager_direct_count_exceeds_u32_error("momentum component"); }));
            const std::size_t c = CORVESTA_TRY(eager_direct_component(intervals, id, component));
            const double* source = momenta.data() + (rows.first + k) * batch_points + first;
            // Momenta are real doubles, so a plain copy into the real plane is enough. An empty
            // tile skips the call because memcpy needs valid pointers even for zero bytes.
            if (count != 0) std::memcpy(re + c * pitch, source, std::size_t{count} * sizeof(double));
            if (!shared_zero) std::fill_n(im + c * pitch, count, 0.0);
        }
    }
    return {};
}

// Rows are found by position: coupling i takes the i-th id of the real range and the i-th of the
// imaginary range, and parameter i the i-th of its own. The result counts plane rows, not
// couplings: with 3 couplings, 2 parameters, no `changed` and the shared-zero flag clear it is 3 ×
// 4 + 2 × 2 = 16; with the flag set it is 3 × 2 + 2 × 2 = 10.
Result<std::uint64_t> write_eager_coupling_rows(const EagerSemanticIdRanges& ranges,
                                                std::span<const DirectArenaInterval> intervals,
                                                DirectArenaWorkspace& workspace,
                                                std::span<const EagerCouplingRecord> couplings,
                                                std::span<const Complex> parameters, bool shared_zero,
                                                const std::vector<bool>* changed) {
    const std::size_t pitch = workspace.pitch();
    // Dereferences `changed`, so it may be called only after the null test, which the condition
    // below does first. An absent or out-of-range parameter index counts as unchanged, in step
    // with `part`, which uses the coupling's default for it. `changed` needs a flag for every
    // parameter.
    const auto parameter_changed = [&](std::uint32_t parameter) {
        return parameter != kAbsentU32 && parameter < parameters.size() && (*changed)[parameter];
    };
    double* re = workspace.current_real().as_mut_ptr();
    double* im = workspace.current_imaginary().as_mut_ptr();
    // The value is the same at every point, so the row is filled to the full pitch rather than to
    // a tile's point count; it then serves a tile of any size without being rewritten.
    const auto fill_row = [&](double* plane, std::size_t component, double value) {
        std::fill_n(plane + component * pitch, pitch, value);
    };
    std::uint64_t rows = 0;
    for (std::uint64_t i = 0; i < couplings.size(); ++i) {
        if (!fits_u32(i)) return fail(eager_direct_count_exceeds_u32_error("coupling"));
        const EagerCouplingRecord& coupling = couplings[i];
        // A coupling without parameters keeps the rows it was first given.
        if (changed != nullptr && !parameter_changed(coupling.real_parameter) &&
            !parameter_changed(coupling.imaginary_parameter))
            continue;
        // Uses the real part of the parameter for either half of the coupling; the parameter's
        // imaginary part does not enter.
        const auto part = [&](std::uint32_t parameter, double fallback) {
            return parameter != kAbsentU32 && parameter < parameters.size() ? parameters[parameter].real() : fallback;
        };
        const std::uint32_t real_id =
            CORVESTA_TRY(semantic_id(ranges.coupling_real(), ranges.coupling_imaginary(), i, "coupling-real"));
        const std::uint32_t imaginary_id =
            CORVESTA_TRY(semantic_id(ranges.coupling_imaginary(), ranges.parameters(), i, "coupling-imag"));
        const std::size_t cr = CORVESTA_TRY(eager_direct_component(intervals, real_id, 0));
        const std::size_t ci = CORVESTA_TRY(eager_direct_component(intervals, imaginary_id, 0));
        // Both halves of a coupling are real numbers held in the real plane, in two separate
        // components. The imaginary half is therefore not at `cr` in the imaginary plane, and a
        // reader must address it by its own id.
        fill_row(re, cr, part(coupling.real_parameter, coupling.real));
        fill_row(re, ci, part(coupling.imaginary_parameter, coupling.imaginary));
        rows += 2;
        if (!shared_zero) {
            fill_row(im, cr, 0.0);
            fill_row(im, ci, 0.0);
            rows += 2;
        }
    }
    // Unlike the coupling halves, a parameter is a full complex value in one component, so its
    // imaginary row carries data and is written whatever the shared-zero flag says.
    for (std::uint64_t i = 0; i < parameters.size(); ++i) {
        if (!fits_u32(i)) return fail(eager_direct_count_exceeds_u32_error("model parameter"));
        if (changed != nullptr && !(*changed)[i]) continue;
        const std::uint32_t id = CORVESTA_TRY(semantic_id(ranges.parameters(), ranges.end(), i, "parameter"));
        const std::size_t c = CORVESTA_TRY(eager_direct_component(intervals, id, 0));
        fill_row(re, c, parameters[i].real());
        fill_row(im, c, parameters[i].imag());
        rows += 2;
    }
    return rows;
}

// Fills entry i of the two factor planes from factor i, scaled by a coupling part where the factor
// asks for one. The planes may be longer than `factors`; entries past its end keep their old
// contents. Since the scale depends on the parameters, the planes have to be rewritten when a
// parameter used by a coupling changes.
Status write_eager_factor_planes(std::span<const EagerCouplingRecord> couplings,
                                 std::span<const EagerDirectFactor> factors, EagerDirectArenaBinding& binding,
                                 std::span<const Complex> parameters) {
    if (factors.size() > binding.factor_real.size())
        return fail_internal("eager direct selected factors exceed the persistent catalog");
    for (std::size_t i = 0; i < factors.size(); ++i) {
        const EagerDirectFactor& f = factors[i];
        double scale = 1.0;
        // A constant factor keeps scale 1 and never looks at its coupling id; if it still names a
        // coupling part as its source, the record contradicts itself and is refused.
        if (f.kind == EagerDirectFactorKind::Constant) {
            if (f.output_factor_source != OutputFactorSource::None)
                return fail_integrity("constant eager direct factor has a dynamic source");
        } else {
            if (f.coupling_id >= couplings.size()) return fail_internal("eager direct factor lost its coupling");
            const EagerCouplingRecord& c = couplings[f.coupling_id];
            const auto part = [&](std::uint32_t parameter, double fallback) {
                return parameter != kAbsentU32 && parameter < parameters.size() ? parameters[parameter].real()
                                                                                : fallback;
            };
            // A non-constant factor may also have no source, which leaves it unscaled, though its
            // coupling id must still be valid.
            switch (f.output_factor_source) {
                case OutputFactorSource::None: scale = 1.0; break;
                case OutputFactorSource::CouplingReal: scale = part(c.real_parameter, c.real); break;
                case OutputFactorSource::CouplingImaginary: scale = part(c.imaginary_parameter, c.imaginary); break;
                default: return fail_integrity("eager direct factor has an invalid output-factor source");
            }
        }
        // The scale is real and multiplies both parts: a factor 0.5 − 2i with a coupling part of 3
        // is stored as 1.5 and −6.
        binding.factor_real[i] = f.factor_real * scale;
        binding.factor_imaginary[i] = f.factor_imaginary * scale;
    }
    return {};
}

// Runs the callables in list order and stops at the first failure, so later ones may rely on what
// earlier ones wrote. An empty list succeeds before the point count is looked at, hence even with
// zero points.
Status call_eager_direct_callable(std::span<const EagerDirectCallable> callables, EagerDirectArenaBinding& binding,
                                  std::uint32_t points) {
    if (callables.empty()) return {};
    if (points == 0) return fail_invalid_argument("eager direct-table point count must be positive");
    const std::uint32_t active = binding.workspace.active_points();
    for (const EagerDirectCallable& callable : callables) {
        if (points > active)
            return fail_invalid_argument(
                fmt::format("eager direct-table point range {}..{} exceeds active tile {}", 0, points, active));
        const EagerPreparedTableCallable& prepared = *callable.prepared;
        // A callable with a plane kernel has its own calling path; all others go through the
        // native entry point and its call view.
        if (prepared.plane_kernel) {
            CORVESTA_TRY(call_eager_tarnex_callable(callable, binding, points));
            continue;
        }
        // The view holds raw pointers into the callable's tables and the binding's address and
        // factor arrays, so none of these may be resized during the call. Its last two values are
        // the half-open point range 0..points. The field order is part of the contract with the
        // entry point.
        const EagerNativeCallView view{
            callable.invocation_table.data(),
            static_cast<std::uint32_t>(callable.invocation_rows.size()),
            prepared.layout.invocation_stride,
            callable.attachment_table.data(),
            static_cast<std::uint32_t>(callable.attachment_rows.size()),
            prepared.layout.attachment_stride,
            binding.plane_addresses.data(),
            static_cast<std::uint32_t>(binding.plane_addresses.size()),
            static_cast<std::uint32_t>(binding.scalar_addresses.size()),
            binding.scalar_addresses.empty() ? nullptr : binding.scalar_addresses.data(),
            binding.factor_real.data(),
            binding.factor_imaginary.data(),
            static_cast<std::uint32_t>(binding.factor_real.size()),
            0,
            points,
        };
        const std::uint32_t status = prepared.entry(&view);
        // Zero alone means success; each other status is turned into an error that names the
        // callable by its label.
        switch (status) {
            case 0: break;
            case 1:
                return fail_internal(
                    fmt::format("eager Direct-Arena callable {} has an invalid context", prepared.label));
            case 2:
                return fail_integrity(
                    fmt::format("eager Direct-Arena callable {} rejected its authenticated call view", prepared.label));
            case 3:
                return fail_evaluation(
                    fmt::format("eager Direct-Arena callable {} failed during generated execution", prepared.label));
            default:
                return fail_evaluation(
                    fmt::format("eager Direct-Arena callable {} returned unknown status {}", prepared.label, status));
        }
    }
    return {};
}

// Copies take effect in list order, so a later copy sees the result of an earlier one. The real
// plane is done completely before the imaginary one, which changes nothing because no copy crosses
// planes.
void copy_eager_current_components(std::span<const EagerComponentCopy> copies, DirectArenaWorkspace& workspace,
                                   std::uint32_t points) {
    const std::size_t pitch = workspace.pitch();
    if (points == 0) return;
    for (double* plane : {workspace.current_real().as_mut_ptr(), workspace.current_imaginary().as_mut_ptr()})
        for (const EagerComponentCopy& copy : copies) {
            // A full tile's components are one block of the plane: two
            // blocks apart move at once, overlapping ones component by
            // component as below.
            const std::uint64_t source = copy.source, destination = copy.destination, width = copy.width;
            // One block move is possible only for a full tile: with fewer points it would also
            // carry the unused tail of each row. Source 4 and width 3 are clear of destination 7
            // (4 + 3 ≤ 7), but not of destination 2 (2 + 3 > 4), and memcpy does not allow
            // overlap. The 64-bit values keep these sums from wrapping.
            if (points == pitch && (source + width <= destination || destination + width <= source)) {
                std::memcpy(plane + std::size_t{copy.destination} * pitch, plane + std::size_t{copy.source} * pitch,
                            std::size_t{copy.width} * pitch * sizeof(double));
                continue;
            }
            // Ascending order lets a block shift down over itself: from 4 to 2 with width 3 the
            // moves are 4→2, 5→3, 6→4, and component 4 has been read before it is overwritten.
            for (std::uint32_t n = 0; n < copy.width; ++n) {
                const double* from = plane + (std::size_t{copy.source} + n) * pitch;
                double* to = plane + (std::size_t{copy.destination} + n) * pitch;
                // A component copied onto itself stays as it is; distinct
                // components never overlap (one pitch apart at least).
                if (from != to) std::memcpy(to, from, std::size_t{points} * sizeof(double));
            }
        }
}

void run_eager_direct_closures(std::span<const EagerDirectClosure> closures, DirectArenaWorkspace& workspace,
                               std::span<Complex> scratch, std::uint32_t points) {
    // Each point's sum is kept in registers rather than in the scratch: it
    // starts at +0 and takes the terms in the same order, so the values are
    // those of a sum through the scratch.
    (void)scratch;
    // Currents are passed read-only and amplitudes writable, since the closures turn the former
    // into the latter.
    const EagerRowPlanes planes{workspace.current_real().as_ptr(), workspace.current_imaginary().as_ptr(),
                                workspace.amplitude_real().as_mut_ptr(), workspace.amplitude_imaginary().as_mut_ptr(),
                                workspace.pitch()};
    active_eager_row_kernels().closures(closures, planes, points);
}

// Within a stage the copies run after the invocations and before the finalizations, so a
// finalization finds the copied values in their destination components. Stages follow one another
// in schedule order, and the closures come last because they work on the currents that the stages
// leave behind. A failing callable ends the tile before any later step.
Status run_eager_direct_stages(const EagerInvocationSchedule& schedule, EagerDirectArenaBinding& binding,
                               std::span<Complex> scratch, std::uint32_t points) {
    for (const EagerScheduleStage& stage : schedule.stages) {
        CORVESTA_TRY(call_eager_direct_callable(stage.invocation_callables, binding, points));
        copy_eager_current_components(stage.copies, binding.workspace, points);
        CORVESTA_TRY(call_eager_direct_callable(stage.finalization_callables, binding, points));
    }
    CORVESTA_TRY(call_eager_direct_callable(schedule.closure_callables, binding, points));
    run_eager_direct_closures(schedule.direct_closures, binding.workspace, scratch, points);
    return {};
}

void reduce_eager_amplitudes(std::span<const EagerReductionGroup> groups, std::span<const EagerReductionEntry> entries,
                             const DirectArenaWorkspace& workspace, std::span<Complex> scratch,
                             std::span<double> values, std::uint32_t points) {
    if (points == 0) return;
    // The group sums are kept split in the scratch: group g's real row at
    // 2g × pitch doubles and its imaginary row after it, within the g-th
    // pitch of complex entries.
    const EagerRowPlanes planes{workspace.current_real().as_ptr(), workspace.current_imaginary().as_ptr(),
                                const_cast<double*>(workspace.amplitude_real().as_ptr()),
                                const_cast<double*>(workspace.amplitude_imaginary().as_ptr()), workspace.pitch()};
    // The plane view is shared with the closures and so wants writable amplitude pointers,
    // although the workspace is const here; the reduction must only read through them. `scratch`
    // needs groups × pitch complex entries: at pitch 8, group 2 has its real row at doubles 32 to
    // 39 and its imaginary row at 40 to 47, which are complex entries 16 to 23.
    active_eager_row_kernels().reduce(groups, entries, planes, reinterpret_cast<double*>(scratch.data()), values.data(),
                                      points);
}

// Joins the split planes into complex batch entries. The arena steps by pitch and the batch by
// `batch_points`: with 100 batch points and first 64, point 5 of amplitude 2 goes from plane entry
// 2 × pitch + 5 to out[269]. Tiles over disjoint point ranges write disjoint entries.
void copy_eager_amplitudes_out(const DirectArenaWorkspace& workspace, std::uint64_t amplitude_count,
                               std::uint64_t batch_points, std::uint64_t first, std::uint32_t points,
                               std::span<Complex> out) {
    const std::size_t pitch = workspace.pitch();
    for (std::uint64_t a = 0; a < amplitude_count; ++a)
        for (std::uint32_t p = 0; p < points; ++p)
            out[first + a * batch_points + p] = Complex(workspace.amplitude_real().as_ptr()[a * pitch + p],
                                                        workspace.amplitude_imaginary().as_ptr()[a * pitch + p]);
}

// A selected amplitude keeps its own index in `out` instead of being packed by its position in the
// selection, so `out` must reach up to the highest selected amplitude. Entries of unselected
// amplitudes are left untouched, and a repeated index just writes the same values again.
void copy_selected_eager_amplitudes_out(const DirectArenaWorkspace& workspace, std::span<const std::uint64_t> selected,
                                        std::uint64_t batch_points, std::uint64_t first, std::uint32_t points,
                                        std::span<Complex> out) {
    const std::size_t pitch = workspace.pitch();
    for (const std::uint64_t a : selected)
        for (std::uint32_t p = 0; p < points; ++p)
            out[first + a * batch_points + p] = Complex(workspace.amplitude_real().as_ptr()[a * pitch + p],
                                                        workspace.amplitude_imaginary().as_ptr()[a * pitch + p]);
}

}  // namespace corvesta::eager_runtime
