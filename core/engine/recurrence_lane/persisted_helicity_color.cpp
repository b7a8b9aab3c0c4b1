/*
 * Contracts the persisted amplitude rows of one helicity into one real value per point and adds
 * the scaled values to a sink. contract_persisted_helicity_color chooses the reducer from the
 * kernels the contraction holds: symmetric-group first, then Walsh, and otherwise the direct walk
 * over stored entries. The reducers reach amplitude rows through slot_row, which turns a view slot
 * into bounds-checked pointers, and write through SinkWriter::add. The symmetric-group and Walsh
 * reducers work in buffers of the lane, so two calls must not use one lane at the same time. The
 * sink is added to and is not cleared here, so its starting values are the caller's choice.
 */
#include "core/engine/recurrence_lane/persisted_helicity_color.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <utility>

#include "core/foundations/checked.hpp"
#include "core/recurrence/color/color_contraction_reduce.hpp"
#include "core/recurrence/on_the_fly/on_the_fly_errors.hpp"

namespace corvesta::recurrence_lane {
namespace {

using on_the_fly::on_the_fly_recurrence_integrity_error;

// Values of one entry or term are formed this many points at a time on the
// stack, then added into the sink.
inline constexpr std::size_t kChunk = 64;

CorvestaError sink_outside_error() {
    return CorvestaError::integrity("persisted helicity color sink is outside its values");
}

// Adds scale × run[i] at tile point first + i; the whole run's range is
// checked before anything is written.
struct SinkWriter {
    // Held by reference: the writer must not outlive the sink it was built from. Here it lives for
    // one contraction call.
    const PersistedColorSink& sink;
    double scale;

    Status add(std::uint64_t first, std::span<const double> run) const {
        // An empty run returns before the range checks, because run.size() - 1 would otherwise
        // wrap to the largest value and be reported as out of range.
        if (run.empty()) return {};
        if (const auto* total = std::get_if<PointTotalColorSink>(&sink)) {
            // With point_base 128, first 64 and a run of 64, start is 192 and last is 255, so
            // values needs at least 256 entries. An overflow in either addition leaves last empty
            // and fails like an index past the end.
            const auto start = checked_add(total->point_base, first);
            const auto last = start ? checked_add<std::uint64_t>(*start, run.size() - 1) : std::nullopt;
            if (!last || *last >= total->values.size()) return fail(sink_outside_error());
            double* out = total->values.data() + *start;
            for (std::size_t i = 0; i < run.size(); ++i) out[i] = out[i] + run[i] * scale;
            return {};
        }
        const PersistedResolvedSink& resolved = std::get<PersistedResolvedSink>(sink);
        const auto first_point = checked_add(resolved.point_base, first);
        const auto last_point = first_point ? checked_add<std::uint64_t>(*first_point, run.size() - 1) : std::nullopt;
        // Checking the last point's index covers the run, since the index grows with the point.
        // With row_stride 6, position 2 and last point 9 it is 9 * 6 + 2 = 56.
        const auto last =
            last_point ? checked_mul_add(*last_point, resolved.row_stride, resolved.position) : std::nullopt;
        if (!last || *last >= resolved.values.size()) return fail(sink_outside_error());
        const std::uint64_t point = *first_point;
        double* out = resolved.values.data();
        for (std::size_t i = 0; i < run.size(); ++i) {
            // Plain arithmetic is enough here: the largest index of the run was formed with
            // overflow checks above.
            const std::uint64_t index = (point + i) * resolved.row_stride + resolved.position;
            out[index] = out[index] + run[i] * scale;
        }
        return {};
    }
};

// The row of view slot k, checked against both planes (real first).
Result<std::pair<const double*, const double*>> slot_row(const PersistedPrimaryColorView& view,
                                                         const PersistedAmplitudes& a, std::uint64_t k) {
    if (k >= view.auxiliary_destinations.size())
        return fail_integrity("primary color entry owner is outside its local-color view");
    const std::uint64_t d = view.auxiliary_destinations[k];
    // d and pitch are u32 values: the row's end fits 64 bits.
    const std::uint64_t start = d * a.pitch;
    // The end counts points and not pitch, so the last row needs no padding after it. With pitch
    // 8, points 5 and d = 2 the row is [16, 21).
    const std::uint64_t end = start + a.points;
    if (end > a.real.size())
        return fail(on_the_fly_recurrence_integrity_error("persisted amplitude real destination is out of bounds"));
    if (end > a.imaginary.size())
        return fail(
            on_the_fly_recurrence_integrity_error("persisted amplitude imaginary destination is out of bounds"));
    return std::pair(a.real.data() + start, a.imaginary.data() + start);
}

// Re(w · L · conj(R)) per point, with the weight's parts given.
void pair_values(const double* lr, const double* li, const double* rr, const double* ri, double wr, double minus_wi,
                 std::size_t count, double* v) {
    for (std::size_t p = 0; p < count; ++p) {
        // t1 and t2 are the real and imaginary parts of L · conj(R), so the real part of the
        // weighted product is wr * t1 - wi * t2; that is why the caller passes the negated
        // imaginary weight. For L = 1 + 2i, R = 3 + 4i and w = 2 + i: t1 = 11, t2 = 2 and v = 22 -
        // 2 = 20.
        const double t1 = std::fma(lr[p], rr[p], li[p] * ri[p]);
        const double t2 = std::fma(li[p], rr[p], (-lr[p]) * ri[p]);
        v[p] = std::fma(wr, t1, t2 * minus_wi);
    }
}

// Takes the stored entries in order and adds each entry's contribution for the whole tile before
// moving on. An entry goes from group id to view slot to amplitude row, and nothing is copied: the
// products are formed straight from the persisted planes.
Status direct_reducer(const RuntimeColorContraction& c, const PersistedPrimaryColorView& view,
                      const PersistedAmplitudes& a, const SinkWriter& out) {
    const PrimaryColorEntryContext context{&c, view.auxiliary_destinations, view.local_group_of_destination};
    const std::size_t n = a.points;
    for (const ColorContractionEntry& entry : c.entries) {
        const std::uint32_t left = CORVESTA_TRY(resolve_primary_color_entry(context, entry.left_group_id));
        const std::uint32_t right = CORVESTA_TRY(resolve_primary_color_entry(context, entry.right_group_id));
        const auto [lr, li] = CORVESTA_TRY(slot_row(view, a, left));
        const auto [rr, ri] = CORVESTA_TRY(slot_row(view, a, right));
        const double wr = entry.weight.re * entry.symmetry_factor;
        // The symmetry factor multiplies both parts of the weight. A weight of 0.5 + 0.25i with
        // factor 2 gives wr = 1 and minus_wi = -0.5.
        const double minus_wi = -(entry.weight.im * entry.symmetry_factor);
        double v[kChunk];
        // A tile of 150 points is handled as runs of 64, 64 and 22, so v never needs more than
        // kChunk values.
        for (std::size_t first = 0; first < n; first += kChunk) {
            const std::size_t count = std::min(kChunk, n - first);
            pair_values(lr + first, li + first, rr + first, ri + first, wr, minus_wi, count, v);
            CORVESTA_TRY(out.add(first, std::span<const double>(v, count)));
        }
    }
    return {};
}

Status symmetric_group_reducer(ContractedColorLane& lane, const SymmetricGroupColorKernels& plan,
                               const PersistedPrimaryColorView& view, const PersistedAmplitudes& a,
                               const SinkWriter& out) {
    // The growth step below assigns into an existing workspace, so an absent one is refused here.
    // ensure_symmetric_group_workspace is the function that creates it.
    if (!lane.workspace) return fail_integrity("symmetric-group recurrence color workspace is absent");
    if (view.auxiliary_destinations.size() != plan.local_group_count)
        return fail_integrity("symmetric-group primary local-color view has the wrong domain");
    const std::size_t n = a.points;
    // The larger workspace is complete before it replaces the old one, so a failed creation leaves
    // the lane as it was.
    if (lane.workspace->lane_capacity() < n) {
        auto fresh = SymmetricGroupColorWorkspace::create(plan, n);
        if (!fresh) return fail(std::move(fresh.error()));
        *lane.workspace = std::move(*fresh);
    }
    SymmetricGroupColorWorkspace& workspace = *lane.workspace;
    // A tile of zero points is an error on this route, while the direct and Walsh reducers accept
    // one and add nothing.
    if (n == 0 || n > workspace.lane_capacity())
        return fail_invalid_argument("symmetric-group color reduction exceeds its positive lane capacity");
    // Capacity alone does not show that the workspace was laid out for this plan, so the match is
    // tested separately, after a possible replacement.
    if (!workspace.matches(plan)) return fail(symmetric_group_workspace_mismatch_error());
    // Clears this tile's n values only. Later entries may still hold a longer earlier tile, and
    // the view taken below asks for n.
    std::fill(workspace.reduced().begin(), workspace.reduced().begin() + static_cast<std::ptrdiff_t>(n), 0.0);
    ComplexF64* gathered = workspace.gathered().data();
    for (std::size_t k = 0; k < plan.local_group_count; ++k) {
        const auto [re, im] = CORVESTA_TRY(slot_row(view, a, k));
        // Lanes are packed with stride n and not with the workspace capacity: for n = 10, group 2
        // fills entries 20 to 29. The reduction is given the same n and must agree with this
        // packing.
        ComplexF64* lanes = gathered + k * n;
        for (std::size_t p = 0; p < n; ++p) lanes[p] = ComplexF64{re[p], im[p]};
    }
    CORVESTA_TRY(reduce_gathered_symmetric_group_color(plan, workspace, n));
    const std::span<const double> reduced = CORVESTA_TRY(workspace.reduced_lane_view(n));
    return out.add(0, reduced);
}

Status walsh_reducer(ContractedColorLane& lane, const WalshColorKernels& walsh, const PersistedPrimaryColorView& view,
                     const PersistedAmplitudes& a, const SinkWriter& out) {
    const std::uint64_t groups = view.auxiliary_destinations.size();
    const std::size_t n = a.points;
    // Each scratch plane needs one row of n values per local group: 8 groups at 32 points take 256
    // doubles in the real plane and 256 in the imaginary one.
    const auto product = checked_mul(groups, std::uint64_t{n});
    if (!product) return fail_integrity("factorized primary local-color scratch length overflows");
    const std::uint64_t length = *product;
    if (lane.scratch_real.size() < length || lane.scratch_imaginary.size() < length)
        return fail_integrity("factorized primary local-color workspace has the wrong shape");
    double* re = lane.scratch_real.data();
    double* im = lane.scratch_imaginary.data();
    for (std::uint64_t k = 0; k < groups; ++k) {
        const auto [row_re, row_im] = CORVESTA_TRY(slot_row(view, a, k));
        if (n == 0) continue;
        // The rows are copied because the transforms work in place and the persisted amplitudes
        // must stay unchanged for their other readers.
        std::memcpy(re + k * n, row_re, n * sizeof(double));
        std::memcpy(im + k * n, row_im, n * sizeof(double));
    }
    // The preparation proved every coset and term against the local groups;
    // a broken proof is refused here rather than read past the scratch.
    const auto outside = [&](std::uint32_t g) { return g >= groups; };
    const auto broken = [] { return fail_internal("factorized primary color names a local group outside its view"); };
    // Order 4 has its own transform, which takes cosets of exactly four groups and one plane at a
    // time. Other orders from 2 up use the butterflies on both planes together, and there a coset
    // may be longer than the order. Orders 0 and 1 leave the gathered rows as they are.
    if (walsh.order == 4) {
        for (const std::vector<std::uint32_t>& coset : walsh.cosets) {
            if (coset.size() != 4) return fail_integrity("rank-two color factorization has a malformed coset");
            if (std::any_of(coset.begin(), coset.end(), outside)) return broken();
            rank_two_transform(coset, walsh.amplitude_scale, re, n);
            rank_two_transform(coset, walsh.amplitude_scale, im, n);
        }
    } else if (walsh.order >= 2) {
        for (const std::vector<std::uint32_t>& coset : walsh.cosets) {
            if (coset.size() < walsh.order || std::any_of(coset.begin(), coset.begin() + walsh.order, outside))
                return broken();
            walsh_butterflies(coset, walsh.order, re, im, n);
        }
    }
    // Starts after the coset loop has ended, because a term reads transformed rows and its two
    // groups are looked up independently of the cosets.
    for (const WalshColorCoefficient& term : walsh.coefficients) {
        if (outside(term.left_local_group) || outside(term.right_local_group)) return broken();
        const double* lr = re + term.left_local_group * n;
        const double* li = im + term.left_local_group * n;
        const double* rr = re + term.right_local_group * n;
        const double* ri = im + term.right_local_group * n;
        double v[kChunk];
        for (std::size_t first = 0; first < n; first += kChunk) {
            const std::size_t count = std::min(kChunk, n - first);
            pair_values(lr + first, li + first, rr + first, ri + first, term.value.re, -term.value.im, count, v);
            CORVESTA_TRY(out.add(first, std::span<const double>(v, count)));
        }
    }
    return {};
}

}  // namespace

// Turns a group id of a stored entry into a slot of the view. Expanded storage goes through two
// tables, group to primary destination and destination to local owner; repeated storage uses the
// id itself as the slot. With group_destination_ids[3] = 7 and local_owner[7] = 2, expanded id 3
// gives slot 2.
Result<std::uint32_t> resolve_primary_color_entry(const PrimaryColorEntryContext& context, std::uint32_t index) {
    const RuntimeColorContraction& c = *context.contraction;
    if (c.storage == ColorStorage::Expanded) {
        if (index >= c.group_destination_ids.size())
            return fail_integrity("expanded primary color entry references an absent group");
        const std::uint32_t d = c.group_destination_ids[index];
        if (d >= context.local_owner.size())
            return fail_integrity("expanded primary color destination is out of bounds");
        // A destination can exist without belonging to a local group. Passing the absent marker on
        // would make it look like a slot number.
        if (context.local_owner[d] == kDirectAbsent)
            return fail_integrity("expanded primary color destination has no local owner");
        return context.local_owner[d];
    }
    if (c.storage == ColorStorage::Repeated) {
        if (index >= context.slots.size())
            return fail_integrity("repeated primary color entry is outside its local group domain");
        return index;
    }
    return fail_internal("factorized primary color reached the direct reducer");
}

Status ensure_symmetric_group_workspace(ContractedColorLane& lane, std::uint64_t points) {
    const SymmetricGroupColorKernels* plan = lane.contraction.symmetric_group_kernels();
    if (plan == nullptr) return {};
    // A workspace with enough capacity is kept without comparing it with the plan; the reducer
    // makes that comparison before using it.
    if (lane.workspace && lane.workspace->lane_capacity() >= points) return {};
    auto fresh = SymmetricGroupColorWorkspace::create(*plan, static_cast<std::size_t>(points));
    if (!fresh) return fail(std::move(fresh.error()));
    lane.workspace = std::move(*fresh);
    return {};
}

Status contract_persisted_helicity_color(ContractedColorLane& lane, const PersistedPrimaryColorView& view,
                                         const PersistedAmplitudes& amplitudes, double scale,
                                         const PersistedColorSink& sink) {
    const SinkWriter out{sink, scale};
    if (const SymmetricGroupColorKernels* plan = lane.contraction.symmetric_group_kernels())
        return symmetric_group_reducer(lane, *plan, view, amplitudes, out);
    if (const WalshColorKernels* walsh = lane.contraction.walsh_kernels())
        return walsh_reducer(lane, *walsh, view, amplitudes, out);
    return direct_reducer(lane.contraction, view, amplitudes, out);
}

}  // namespace corvesta::recurrence_lane
