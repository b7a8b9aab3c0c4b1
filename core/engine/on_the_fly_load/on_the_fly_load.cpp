#include "core/engine/on_the_fly_load/on_the_fly_load.hpp"

#include <algorithm>

#include "core/engine/on_the_fly_lane/on_the_fly_lane.hpp"

namespace corvesta::on_the_fly_lane {

bool is_contracted_color_accuracy(std::string_view name) noexcept { return name == "full" || name == "nlc"; }

OnTheFlySelectionFlags on_the_fly_selection_flags(const artifact::ProcessSelection& selection,
                                                  std::span<const RecurrenceExternalLeg> external_legs) {
    const std::span<const std::uint64_t> permutation = selection.external_permutation;
    OnTheFlySelectionFlags flags;
    flags.remap = selection.alias.has_value() || selection.concrete;
    flags.identity_permutation = true;
    for (std::size_t i = 0; i < permutation.size(); ++i) flags.identity_permutation &= permutation[i] == i;
    if (flags.remap) {
        const std::size_t initial = static_cast<std::size_t>(
            std::count_if(external_legs.begin(), external_legs.end(), [](const auto& leg) { return leg.is_initial; }));
        // Positions beyond the end of the permutation count as fixed.
        flags.final_state_only = true;
        for (std::size_t i = 0; i < std::min(initial, permutation.size()); ++i)
            flags.final_state_only &= permutation[i] == i;
    }
    return flags;
}

Status check_selector_census(const runtime_load::OnTheFlySelectorCensus& census, std::uint64_t public_helicity_count,
                             std::uint64_t public_color_flow_count, std::string_view color_accuracy) {
    const std::uint64_t expected_flows = is_contracted_color_accuracy(color_accuracy) ? 1 : public_color_flow_count;
    if (census.physical_helicity_count != public_helicity_count || census.physical_color_flow_count != expected_flows)
        return fail(selector_census_mismatch_error());
    return {};
}

}  // namespace corvesta::on_the_fly_lane
