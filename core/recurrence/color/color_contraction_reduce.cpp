/*
 * Turns one colour component's amplitude rows into one real value per lane. Both public reductions
 * run the same template, which replaces a workspace that is too small, clears the reduced lanes,
 * gathers each local group's two rows as complex values and hands over to the gathered reduction.
 * From there on only the plan and the workspace are read, and the residual pairs and Young blocks
 * add into the same lanes, so the clearing must come first. Row pointers are formed without
 * checks, so the availability test for the same destination and plane has to pass beforehand.
 */
#include "core/recurrence/color/color_contraction_reduce.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include "core/foundations/checked.hpp"

namespace corvesta {
namespace {

// Only the active points must fit, not the whole pitch: with d = 2, pitch = 8 and 5 points the row
// ends at 21, so a plane of 21 values is long enough. An overflowing end counts as not fitting.
bool row_fits(std::uint64_t d, std::uint64_t pitch, std::uint64_t points, std::size_t plane_length) noexcept {
    const auto end = checked_mul_add(d, pitch, points);
    return end && *end <= plane_length;
}

bool present(const DirectTileAmplitudeView& view, std::uint64_t d) noexcept {
    // Without a list no destination is filtered out here, while an empty list rejects them all.
    // The search needs the list in ascending order.
    if (!view.present_destinations) return true;
    return std::binary_search(view.present_destinations->begin(), view.present_destinations->end(), d,
                              [](std::uint64_t a, std::uint64_t b) { return a < b; });
}

template <class View>
Status reduce(const SymmetricGroupColorKernels& plan, SymmetricGroupColorWorkspace& workspace, std::uint64_t lanes,
              const SymmetricGroupColorContext<View>& context) {
    // The new workspace is moved in only once it exists, so a failed creation leaves the caller's
    // one as it was. With zero lanes this test is false, and the next one refuses them.
    if (workspace.lane_capacity() < lanes) {
        auto fresh = SymmetricGroupColorWorkspace::create(plan, static_cast<std::size_t>(lanes));
        if (!fresh) return fail(std::move(fresh.error()));
        workspace = std::move(*fresh);
    }
    if (lanes == 0 || lanes > workspace.lane_capacity())
        return fail_invalid_argument("symmetric-group color reduction exceeds its positive lane capacity");
    if (!workspace.matches(plan)) return fail(symmetric_group_workspace_mismatch_error());
    const std::size_t n = static_cast<std::size_t>(lanes);
    double* reduced = workspace.reduced().data();
    std::fill(reduced, reduced + n, 0.0);

    const RuntimeColorContraction& contraction = *context.contraction;
    const View& view = *context.view;
    const std::span<const std::uint32_t> table = contraction.ordered_destination_ids;
    const std::uint64_t components = contraction.component_count;
    ComplexF64* gathered = workspace.gathered().data();
    for (std::uint64_t g = 0; g < plan.local_group_count; ++g) {
        // With 3 components, component 1 of local group 2 reads slot 2 * 3 + 1 = 7.
        const auto slot = checked_mul_add(g, components, std::uint64_t{context.component});
        if (!slot || *slot >= table.size())
            return fail_integrity("symmetric-group recurrence local group has no amplitude destination");
        const std::uint64_t d = table[*slot];
        if (!amplitude_row_available(view, d, AmplitudePlane::Real))
            return fail_integrity("symmetric-group recurrence real amplitude destination is absent");
        if (!amplitude_row_available(view, d, AmplitudePlane::Imaginary))
            return fail_integrity("symmetric-group recurrence imaginary amplitude destination is absent");
        // The availability tests cover just the active points, so more lanes than that would read
        // past the checked part of the row.
        if (n > active_points_of(view))
            return fail_integrity("symmetric-group recurrence real amplitude tile is too short");
        const double* re = amplitude_row(view, d, AmplitudePlane::Real);
        const double* im = amplitude_row(view, d, AmplitudePlane::Imaginary);
        // Groups are packed by the lanes in use, not by the capacity; the gathered reduction must
        // be given the same n to find them.
        ComplexF64* out = gathered + g * n;
        for (std::size_t i = 0; i < n; ++i) out[i] = ComplexF64{re[i], im[i]};
    }

    return reduce_gathered_symmetric_group_color(plan, workspace, n);
}

}  // namespace

Status reduce_gathered_symmetric_group_color(const SymmetricGroupColorKernels& plan,
                                             SymmetricGroupColorWorkspace& workspace, std::size_t n) {
    if (n == 0 || n > workspace.lane_capacity() || !workspace.matches(plan))
        return fail_internal("symmetric-group color lanes were gathered outside their workspace");
    double* reduced = workspace.reduced().data();
    const ComplexF64* gathered = workspace.gathered().data();
    // Re(w * L * conj(R)) per lane: t1 = Re(L conj R), t2 = Im(L conj R).
    for (const ResidualColorEntry& entry : plan.residual_entries) {
        const ComplexF64* left = gathered + static_cast<std::size_t>(entry.left_local_group) * n;
        const ComplexF64* right = gathered + static_cast<std::size_t>(entry.right_local_group) * n;
        for (std::size_t i = 0; i < n; ++i) {
            const double t1 = std::fma(left[i].re, right[i].re, left[i].im * right[i].im);
            const double t2 = std::fma(left[i].im, right[i].re, (-left[i].re) * right[i].im);
            // With L = 1 + 2i, R = 3 + 4i and w = 2 + i, t1 = 11 and t2 = 2, so the lane gains 2 *
            // 11 - 1 * 2 = 20.
            reduced[i] += std::fma(entry.weight.re, t1, (-entry.weight.im) * t2);
        }
    }

    // Each channel owns plan.order consecutive local groups of n lanes, so channel c starts at
    // value c * count in both buffers.
    const std::size_t count = n * plan.order;
    for (std::size_t c = 0; c < plan.channel_count; ++c)
        CORVESTA_TRY(plan.plan->transform(n, workspace.gathered().subspan(c * count, count),
                                          workspace.transformed().subspan(c * count, count),
                                          workspace.fft_workspace()));
    if (plan.diagonal_factors) contract_young_blocks_factorized(plan, workspace, n, count, *plan.diagonal_factors);
    else contract_young_blocks(plan, workspace, n, count);
    return {};
}

bool amplitude_row_available(const ContractedReplayPlanes& view, std::uint64_t d, AmplitudePlane plane) noexcept {
    if (d >= view.row_count) return false;
    return row_fits(d, view.pitch, view.active_points,
                    plane == AmplitudePlane::Real ? view.real.size() : view.imaginary.size());
}

bool amplitude_row_available(const DirectTileAmplitudeView& view, std::uint64_t d, AmplitudePlane plane) noexcept {
    // The bound on d comes first because the unchecked arithmetic below relies on it, and the key
    // table's length is tested before the filter indexes it.
    if (d >= view.row_count || !present(view, d) || d >= view.destination_keys.size()) return false;
    if (view.key_filter && view.destination_keys[d] != *view.key_filter) return false;
    // u32 quantities: d * pitch + points cannot overflow 64 bits.
    const std::uint64_t end = d * view.pitch + view.active_points;
    return end <= (plane == AmplitudePlane::Real ? view.real.size() : view.imaginary.size());
}

const double* amplitude_row(const ContractedReplayPlanes& view, std::uint64_t d, AmplitudePlane plane) noexcept {
    return (plane == AmplitudePlane::Real ? view.real.data() : view.imaginary.data()) + d * view.pitch;
}

const double* amplitude_row(const DirectTileAmplitudeView& view, std::uint64_t d, AmplitudePlane plane) noexcept {
    return (plane == AmplitudePlane::Real ? view.real.data() : view.imaginary.data()) + d * view.pitch;
}

Status reduce_symmetric_group_color(const SymmetricGroupColorKernels& plan, SymmetricGroupColorWorkspace& workspace,
                                    std::uint64_t lanes,
                                    const SymmetricGroupColorContext<ContractedReplayPlanes>& context) {
    return reduce(plan, workspace, lanes, context);
}

Status reduce_symmetric_group_color_alt(const SymmetricGroupColorKernels& plan, SymmetricGroupColorWorkspace& workspace,
                                        std::uint64_t lanes,
                                        const SymmetricGroupColorContext<DirectTileAmplitudeView>& context) {
    return reduce(plan, workspace, lanes, context);
}

}  // namespace corvesta
