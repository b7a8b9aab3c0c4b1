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

// The legs in order, or the error the iteration recorded.
[[nodiscard]] Result<std::vector<FourMomentum>> topology_replay_leg_momenta(const MomentumPointView& view,
                                                                            std::uint64_t expected);

}  // namespace corvesta::engine
