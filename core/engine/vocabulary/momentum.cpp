/*
 * Reads external-leg momenta out of borrowed storage and copies them into the layouts an
 * evaluation works on. MomentumBatch checks the shape once, in flat() or from_points(); point()
 * then hands out a MomentumPointView, whose leg() hides whether the numbers come straight from the
 * buffer, through the crossing map or from a list. The collecting and building functions walk from
 * batch to view to leg, while the fill function takes a raw buffer and a slot table instead.
 * Batches and views hold only spans, so the caller's storage must outlive them.
 */
#include "core/engine/vocabulary/momentum.hpp"

#include <algorithm>
#include <exception>
#include <string_view>

#include <fmt/format.h>

#include "core/foundations/checked.hpp"

namespace corvesta::engine {

// Each factory sets only the spans its form reads; form_ later decides which of them is consulted,
// and the others stay empty.
MomentumPointView MomentumPointView::plain(std::span<const double> components) noexcept {
    MomentumPointView v;
    v.form_ = Form::Plain;
    v.components_ = components;
    return v;
}

MomentumPointView MomentumPointView::crossed(std::span<const double> components,
                                             std::span<const physics::InputCrossingEntry> map) noexcept {
    MomentumPointView v;
    v.form_ = Form::Crossed;
    v.components_ = components;
    v.map_ = map;
    return v;
}

MomentumPointView MomentumPointView::owned(std::span<const FourMomentum> legs) noexcept {
    MomentumPointView v;
    v.form_ = Form::Owned;
    v.owned_ = legs;
    return v;
}

std::size_t MomentumPointView::leg_count() const noexcept {
    switch (form_) {
        // The division rounds down: 11 values give 11 / 4 = 2 legs.
        case Form::Plain: return components_.size() / 4;
        // Counts map entries, not stored legs, so a crossed view can count a leg that leg() then
        // fails to find in the data.
        case Form::Crossed: return map_.size();
        case Form::Owned: return owned_.size();
    }
    return 0;
}

std::optional<FourMomentum> MomentumPointView::leg(std::size_t k) const noexcept {
    // Bounds k for the direct map_[k] and owned_[k] reads below. stored() needs its own check
    // because a crossing target is a different index from k.
    if (k >= leg_count()) return std::nullopt;
    const auto stored = [this](std::uint64_t leg) -> std::optional<FourMomentum> {
        if (leg >= components_.size() / 4) return std::nullopt;
        const double* p = components_.data() + leg * 4;
        return FourMomentum{p[0], p[1], p[2], p[3]};
    };
    switch (form_) {
        case Form::Plain: return stored(k);
        case Form::Crossed: {
            const physics::InputCrossingEntry& e = map_[k];
            auto p = stored(e.target);
            if (!p) return std::nullopt;
            // The factor multiplies all four components, energy included: with target 1 and factor
            // -1, k reads stored leg 1, (5, 0, 3, 4), as (-5, -0, -3, -4). p is a copy, so the
            // caller's buffer is untouched.
            for (double& component : *p) component = e.factor * component;
            return p;
        }
        case Form::Owned: return owned_[k];
    }
    return std::nullopt;
}

// An empty result means either that the legs are used up or that one was missing; only the error
// slot tells the two apart, so a caller has to look at it after the loop.
std::optional<FourMomentum> TopologyReplayLegMomentum::next() {
    if (next_leg_ >= expected_) return std::nullopt;
    auto p = view_.leg(next_leg_);
    if (!p) {
        error_ = CorvestaError::integrity("validated momentum view is missing an external leg during topology replay");
        // Jumping to the end makes later calls stop at the first test, so a failed iteration
        // cannot resume or write the error again.
        next_leg_ = expected_;
        return std::nullopt;
    }
    ++next_leg_;
    return p;
}

Result<std::vector<FourMomentum>> topology_replay_leg_momenta(const MomentumPointView& view, std::uint64_t expected) {
    std::optional<CorvestaError> error;
    TopologyReplayLegMomentum legs(view, expected, error);
    std::vector<FourMomentum> out;
    while (auto p = legs.next()) out.push_back(*p);
    // Must come before the return: legs gathered ahead of a missing one are dropped rather than
    // passed on as a short list.
    if (error) return fail(std::move(*error));
    return out;
}

Result<MomentumBatch> MomentumBatch::flat(std::span<const double> values, std::uint64_t point_count,
                                          std::uint64_t leg_count,
                                          std::optional<std::span<const physics::InputCrossingEntry>> crossing) {
    if (point_count == 0) return fail_invalid_argument("point_count must be positive");
    // Both products are checked, so a wrapped shape cannot happen to match the buffer length.
    // Three points of two legs need 3 * (2 * 4) = 24 values.
    const auto expected = checked_mul(leg_count, std::uint64_t{4}).and_then([&](std::uint64_t stride) {
        return checked_mul(point_count, stride);
    });
    if (!expected) return fail_invalid_argument("momentum shape overflow");
    if (values.size() != *expected)
        return fail_invalid_argument(fmt::format("momenta contain {} values, expected {} for shape ({}, {}, 4)",
                                                 values.size(), *expected, point_count, leg_count));
    // Only the number of entries is compared here; whether a target lies inside the data is tested
    // when a leg is read.
    if (crossing && crossing->size() != leg_count)
        return fail_integrity("prevalidated input crossing lookup has an inconsistent length");
    MomentumBatch batch;
    batch.values_ = values;
    batch.crossing_ = crossing;
    batch.point_count_ = point_count;
    batch.leg_count_ = leg_count;
    return batch;
}

// Checks the length of each row but copies none: both the outer list and its rows stay with the
// caller. crossing_ is left unset, since this form is read without a crossing.
Result<MomentumBatch> MomentumBatch::from_points(std::span<const std::vector<FourMomentum>> points,
                                                 std::uint64_t leg_count) {
    if (points.empty()) return fail_invalid_argument("point_count must be positive");
    for (const auto& rows : points)
        if (rows.size() != leg_count)
            return fail_invalid_argument(
                fmt::format("momentum point contains {} external legs, expected {}", rows.size(), leg_count));
    MomentumBatch batch;
    batch.rows_form_ = true;
    batch.points_ = points;
    batch.point_count_ = points.size();
    batch.leg_count_ = leg_count;
    return batch;
}

MomentumPointView MomentumBatch::point(std::uint64_t p) const noexcept {
    if (rows_form_) return MomentumPointView::owned(points_[p]);
    // The row offset is not checked, so p must be below point_count(). The product cannot wrap for
    // such p, because flat() has already matched the whole shape to the buffer length.
    const auto row = values_.subspan(p * leg_count_ * 4, leg_count_ * 4);
    if (crossing_) return MomentumPointView::crossed(row, *crossing_);
    return MomentumPointView::plain(row);
}

Result<MomentumBatch> MomentumBatch::subview(std::uint64_t start, std::uint64_t end) const {
    if (start >= end || end > point_count_)
        return fail_invalid_argument("momentum batch subview has an invalid point range");
    // The rows are borrowed, so their lengths are tested again for the points about to be shared;
    // the flat form has no per-point lengths to test.
    if (rows_form_)
        for (std::uint64_t p = start; p < end; ++p)
            if (points_[p].size() != leg_count_)
                return fail_invalid_argument(fmt::format("momentum point contains {} external legs, expected {}",
                                                         points_[p].size(), leg_count_));
    // Copying the whole batch carries over the form, the leg count and the crossing; only the
    // point count and the data span are narrowed.
    MomentumBatch sub = *this;
    sub.point_count_ = end - start;
    // With two legs, points [1, 3) of a flat batch become the 16 values that start at value 8.
    if (rows_form_) sub.points_ = points_.subspan(start, end - start);
    else sub.values_ = values_.subspan(start * leg_count_ * 4, (end - start) * leg_count_ * 4);
    return sub;
}

PointMomenta collect_point_momenta(const MomentumBatch& batch) {
    // Sized to the point count up front, so points[p] exists and each leg list only has to reserve
    // its own legs.
    PointMomenta points(batch.point_count());
    for (std::uint64_t p = 0; p < batch.point_count(); ++p) {
        const MomentumPointView view = batch.point(p);
        std::vector<FourMomentum>& legs = points[p];
        legs.reserve(batch.leg_count());
        // A validated batch has every leg of every point.
        for (std::uint64_t j = 0; j < batch.leg_count(); ++j) legs.push_back(view.leg(j).value_or(FourMomentum{}));
    }
    return points;
}

namespace {

// Grows `workspace` to at least `length` values (new ones zero), never
// shrinking it; an allocation the system refuses is an error naming `what`.
Status grow_workspace(std::vector<double>& workspace, std::size_t length, std::string_view what) {
    // Leaves a workspace that is already long enough alone, old values included, so callers must
    // overwrite the part they use.
    if (workspace.size() >= length) return {};
    try {
        workspace.resize(length, 0.0);
    } catch (const std::exception& e) {
        return fail_invalid_argument(fmt::format("{} allocation failed: {}", what, e.what()));
    }
    return {};
}

CorvestaError momentum_shape_error() {
    return CorvestaError::invalid_argument("on-the-fly momentum shape exceeds usize");
}

}  // namespace

Status build_on_the_fly_point_major_momenta(std::vector<double>& workspace, const MomentumBatch& batch) {
    const std::uint64_t points = batch.point_count();
    const std::uint64_t legs = batch.leg_count();
    // Below 2^62 four binary64 per leg still fit the address width.
    const auto point_legs = checked_mul(points, legs);
    // The bound keeps the multiplication by 4 below from wrapping: 4 * (2^62 - 1) is 2^64 - 4,
    // whereas 2^62 legs would wrap to 0.
    if (!point_legs || *point_legs > (std::uint64_t{1} << 62) - 1) return fail(momentum_shape_error());
    const std::size_t length = static_cast<std::size_t>(*point_legs * 4);
    CORVESTA_TRY(grow_workspace(workspace, length, "on-the-fly point-major workspace"));
    for (std::uint64_t p = 0; p < points; ++p) {
        const MomentumPointView view = batch.point(p);
        for (std::uint64_t j = 0; j < legs; ++j) {
            const std::optional<FourMomentum> leg = view.leg(j);
            if (!leg) return fail_integrity("on-the-fly momentum view omits an external leg");
            // With three legs, leg 1 of point 2 starts at (2 * 3 + 1) * 4 = 28.
            std::copy(leg->begin(), leg->end(), workspace.begin() + static_cast<std::ptrdiff_t>((p * legs + j) * 4));
        }
    }
    return {};
}

Result<std::uint64_t> fill_on_the_fly_point_major_momenta(std::span<const std::uint32_t> slots,
                                                          std::span<const double> momenta, std::uint32_t points,
                                                          std::vector<double>& workspace) {
    const std::size_t legs = slots.size();
    const auto checked_stride = checked_mul(legs, std::size_t{4});
    // An overflow in the stride skips the second product and ends in the same shape error. points
    // is widened first, so the product is formed in size_t.
    const auto checked_length = checked_stride ? checked_mul(*checked_stride, std::size_t{points}) : std::nullopt;
    if (!checked_length) return fail(momentum_shape_error());
    const std::size_t stride = *checked_stride;
    const std::size_t length = *checked_length;
    if (momenta.size() != length)
        return fail_invalid_argument(
            fmt::format("on-the-fly point-major momenta contain {} scalars, expected {}", momenta.size(), length));
    // Growing can move the storage, so momenta must not be a view into this workspace.
    CORVESTA_TRY(grow_workspace(workspace, length, "on-the-fly momentum workspace"));
    for (std::size_t i = 0; i < legs; ++i) {
        // A slot is an index among the public legs of one point, so it is tested against the leg
        // count before it enters the read offset.
        const std::size_t w = slots[i];
        if (w >= legs) return fail_integrity("on-the-fly public momentum slot is out of bounds");
        for (std::size_t c = 0; c < 4; ++c) {
            // Each component of a leg gets a run of `points` consecutive values. With two legs,
            // five points and slots[1] = 0, component 2 of leg 1 fills values 30 to 34, and point
            // 3 lands at 33, read from 3 * 8 + 0 * 4 + 2 = 26.
            double* row = workspace.data() + (i * 4 + c) * points;
            for (std::size_t p = 0; p < points; ++p) row[p] = momenta[p * stride + w * 4 + c];
        }
    }
    // This is the length written, not workspace.size(), which can be larger after an earlier call.
    return static_cast<std::uint64_t>(length);
}

}  // namespace corvesta::engine
