// The process physics of an on-the-fly runtime, synthesised from its public
// selectors instead of read from a physics file: one helicity per public
// helicity ordinal, one colour component per physical LC flow (reference
// flow first, or grouped by trace reflection) or the single contracted
// component, and the external particles and model parameters of the public
// metadata.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/foundations/error.hpp"
#include "core/physics/records.hpp"
#include "core/recurrence/on_the_fly/lc_ordinals.hpp"

namespace corvesta::on_the_fly_lane {

struct OnTheFlySelectorPhysicsSource {
    const on_the_fly::LcSelectorDomain* domain = nullptr;
    std::uint64_t physical_helicity_count = 0;
    std::uint64_t physical_color_flow_count = 0;
    bool contracted_color = false;
    physics::ColorAccuracy color_accuracy = physics::ColorAccuracy::Lc;
    std::string process_id;
    std::string process;
    std::vector<physics::ExternalParticle> external_particles;
    std::vector<physics::ModelParameter> model_parameters;
};

// The colour ordinal of physical flow `k`: the k-th folded trace when
// reflections are folded; else, with a reference ordinal r, r first and the
// others in ordinal order; else k.
[[nodiscard]] Result<std::uint64_t> physical_color_ordinal(const on_the_fly::LcSelectorDomain& domain, std::uint64_t k);

// The public LC colour id of `position` on the colour axis (through the
// selection when one is given): the flow of its unfolded ordinal, each
// representative label written as the label the user sees. Selector
// "on-the-fly selector: public LC color ordinal is out of bounds"; Integrity
// "on-the-fly selector: representative LC label has no public alias".
[[nodiscard]] Result<std::string> public_lc_color_label(
    const on_the_fly::LcSelectorDomain& domain, const std::optional<std::vector<std::uint64_t>>& color_selection,
    std::uint64_t position);

// The public helicity id of `position` on the helicity axis (through the
// selection when one is given), as the process physics names it. The
// domain's slots are in public order already; `external_permutation` is the
// seed's, whose length every helicity must match. Selector errors of the
// position; Integrity "on-the-fly selector: representative helicity domain
// differs from the public permutation".
[[nodiscard]] Result<std::string> selected_public_helicity_id(
    const on_the_fly::LcSelectorDomain& domain, std::span<const std::uint32_t> external_permutation,
    const std::optional<std::vector<std::uint64_t>>& helicity_selection, std::uint64_t position);

// The record, validated.
[[nodiscard]] Result<physics::ProcessPhysics> build_on_the_fly_selector_physics(
    const OnTheFlySelectorPhysicsSource& source);

}  // namespace corvesta::on_the_fly_lane
