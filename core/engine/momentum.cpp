/*
 * Gives one way to read a point's external-leg momenta whichever of the three storage forms holds
 * them. The factories record a form tag and borrow the caller's spans without copying, so those
 * arrays must outlive the view. Bounds are checked on access and not at construction. The replay
 * iterator walks a view leg by leg and reports a gap through an error slot, which the collecting
 * function turns into its result.
 */
#include "core/engine/momentum.hpp"

namespace corvesta::engine {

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
        case Form::Plain: return components_.size() / 4;
        case Form::Crossed: return map_.size();
        case Form::Owned: return owned_.size();
    }
    return 0;
}

std::optional<FourMomentum> MomentumPointView::leg(std::size_t k) const noexcept {
    if (k >= leg_count()) return std::nullopt;
    const auto stored = [this](std::uint64_t leg) -> std::optional<FourMomentum> {
        // The division drops a trailing partial leg: 10 values hold legs 0 and 1, and leg 2 is
        // refused.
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
            // The factor multiplies the energy as well as the three momentum components, on a
            // copy, so the borrowed data stay unchanged.
            for (double& component : *p) component = e.factor * component;
            return p;
        }
        case Form::Owned: return owned_[k];
    }
    return std::nullopt;
}

std::optional<FourMomentum> TopologyReplayLegMomentum::next() {
    if (next_leg_ >= expected_) return std::nullopt;
    auto p = view_.leg(next_leg_);
    if (!p) {
        error_ = CorvestaError::integrity("validated momentum view is missing an external leg during topology replay");
        // Jumping to the end makes later calls return nothing without writing the error slot
        // again.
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
    // The loop ends the same way after the last leg and after a missing one, so the slot decides;
    // on error the legs gathered so far are dropped.
    if (error) return fail(std::move(*error));
    return out;
}

}  // namespace corvesta::engine
