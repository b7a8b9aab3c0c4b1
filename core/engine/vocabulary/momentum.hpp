// One point's external-leg momenta as an evaluation reads them, and the
// iterator that yields them leg by leg for a topology-replay evaluation.
//
// A point is read in one of three forms: plain (four binary64 per leg, legs
// in order, (E, px, py, pz)), crossed (the same data looked up through the
// input crossing map: leg k is the map's target leg times its factor) or
// owned (a list of four-momenta).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/foundations/error.hpp"
#include "core/physics/resolved_physics.hpp"

namespace corvesta::engine {

using FourMomentum = std::array<double, 4>;

class MomentumPointView {
public:
    // `components` holds four values per leg; a trailing partial leg is not a leg.
    [[nodiscard]] static MomentumPointView plain(std::span<const double> components) noexcept;
    // `map` is a checked input crossing map (check_input_crossing_map): one
    // entry per leg, in position order.
    [[nodiscard]] static MomentumPointView crossed(std::span<const double> components,
                                                   std::span<const physics::InputCrossingEntry> map) noexcept;
    [[nodiscard]] static MomentumPointView owned(std::span<const FourMomentum> legs) noexcept;

    [[nodiscard]] std::size_t leg_count() const noexcept;
    // The momentum of leg k, or nothing when the view has no such leg (for
    // the crossed form also when the map's target lies beyond the data).
    [[nodiscard]] std::optional<FourMomentum> leg(std::size_t k) const noexcept;

private:
    enum class Form : std::uint8_t { Plain, Crossed, Owned };
    MomentumPointView() = default;
    Form form_ = Form::Plain;
    std::span<const double> components_;
    std::span<const physics::InputCrossingEntry> map_;
    std::span<const FourMomentum> owned_;
};

// Yields legs 0 to expected - 1 of a view. When the view lacks the leg asked
// for, the Integrity error "validated momentum view is missing an external
// leg during topology replay" is stored in the error slot (replacing what was
// there) and the iteration ends.
class TopologyReplayLegMomentum {
public:
    TopologyReplayLegMomentum(const MomentumPointView& view, std::uint64_t expected,
                              std::optional<CorvestaError>& error_slot) noexcept
        : view_(view), expected_(expected), error_(error_slot) {}

    [[nodiscard]] std::optional<FourMomentum> next();

private:
    const MomentumPointView& view_;
    std::uint64_t expected_;
    std::optional<CorvestaError>& error_;
    std::uint64_t next_leg_ = 0;
};

// A validated, borrowed view of a batch of points: one flat point-major
// buffer (point p's leg l at values[(p * legs + l) * 4 ..], optionally read
// through a checked input crossing map) or a list of per-point leg lists.
// It never owns the data it views.
class MomentumBatch {
public:
    // The flat form, checked in this order: a positive point count
    // ("point_count must be positive"), a shape that fits 64 bits ("momentum
    // shape overflow"), the buffer length ("momenta contain {} values,
    // expected {} for shape ({}, {}, 4)"), all InvalidArgument; a crossing
    // with other than one entry per leg is Integrity "prevalidated input
    // crossing lookup has an inconsistent length".
    [[nodiscard]] static Result<MomentumBatch> flat(
        std::span<const double> values, std::uint64_t point_count, std::uint64_t leg_count,
        std::optional<std::span<const physics::InputCrossingEntry>> crossing);
    // The rows form: InvalidArgument "point_count must be positive" for no
    // points, "momentum point contains {} external legs, expected {}" for the
    // first point with another leg count.
    [[nodiscard]] static Result<MomentumBatch> from_points(std::span<const std::vector<FourMomentum>> points,
                                                           std::uint64_t leg_count);

    [[nodiscard]] std::uint64_t point_count() const noexcept { return point_count_; }
    [[nodiscard]] std::uint64_t leg_count() const noexcept { return leg_count_; }
    [[nodiscard]] bool is_flat() const noexcept { return !rows_form_; }
    [[nodiscard]] std::span<const double> values() const noexcept { return values_; }
    [[nodiscard]] std::optional<std::span<const physics::InputCrossingEntry>> crossing() const noexcept {
        return crossing_;
    }
    [[nodiscard]] std::span<const std::vector<FourMomentum>> points() const noexcept { return points_; }

    // The view of point p (below point_count()).
    [[nodiscard]] MomentumPointView point(std::uint64_t p) const noexcept;
    // Points [start, end) as a batch of their own, sharing the crossing
    // lookup; an empty, reversed or out-of-range range is InvalidArgument
    // "momentum batch subview has an invalid point range", a per-point entry
    // with another leg count "momentum point contains {} external legs,
    // expected {}".
    [[nodiscard]] Result<MomentumBatch> subview(std::uint64_t start, std::uint64_t end) const;

private:
    MomentumBatch() = default;
    bool rows_form_ = false;
    std::span<const double> values_;
    std::optional<std::span<const physics::InputCrossingEntry>> crossing_;
    std::span<const std::vector<FourMomentum>> points_;
    std::uint64_t point_count_ = 0;
    std::uint64_t leg_count_ = 0;
};

// One list of four-momenta per point, legs in batch order, crossing applied.
using PointMomenta = std::vector<std::vector<FourMomentum>>;

// Every point of the batch as its own list of legs (read through the
// crossing lookup when the batch has one).
[[nodiscard]] PointMomenta collect_point_momenta(const MomentumBatch& batch);

// Copies the batch into the on-the-fly lane's point-major workspace: after
// the call its first N x L x 4 values hold leg j of point p at
// (p * L + j) * 4, crossing applied. The workspace only grows (new values
// zero); a longer one keeps its tail. InvalidArgument "on-the-fly momentum
// shape exceeds usize" (N x L above 2^62 - 1), "on-the-fly point-major
// workspace allocation failed: {}"; Integrity "on-the-fly momentum view
// omits an external leg" for a point that lacks a leg (the values before it
// stay written).
[[nodiscard]] Status build_on_the_fly_point_major_momenta(std::vector<double>& workspace, const MomentumBatch& batch);

// Copies point-major momenta (point p, public leg w, component c at
// (p * legs + w) * 4 + c, legs = slots.size()) into the lane's momentum
// workspace component-major: workspace leg i takes public leg slots[i], its
// component c of point p at (i * 4 + c) * points + p. Returns the number of
// scalars written. The workspace only grows (new values zero). InvalidArgument
// "on-the-fly momentum shape exceeds usize", "on-the-fly point-major momenta
// contain {} scalars, expected {}", "on-the-fly momentum workspace allocation
// failed: {}"; Integrity "on-the-fly public momentum slot is out of bounds"
// (the legs before it stay written).
[[nodiscard]] Result<std::uint64_t> fill_on_the_fly_point_major_momenta(std::span<const std::uint32_t> slots,
                                                                        std::span<const double> momenta,
                                                                        std::uint32_t points,
                                                                        std::vector<double>& workspace);

// The legs in order, or the error the iteration recorded.
[[nodiscard]] Result<std::vector<FourMomentum>> topology_replay_leg_momenta(const MomentumPointView& view,
                                                                            std::uint64_t expected);

}  // namespace corvesta::engine
