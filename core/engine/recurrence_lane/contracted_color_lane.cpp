#include "core/engine/recurrence_lane/contracted_color_lane.hpp"

#include <complex>
#include <utility>

#include "core/engine/recurrence_backend/color_contraction_routes.hpp"
#include "core/foundations/checked.hpp"

namespace corvesta::recurrence_lane {

Result<ContractedColorLane> prepare_contracted_color_lane(const DirectRecurrencePlanParts& plan,
                                                          RuntimeColorContraction contraction,
                                                          std::span<const std::uint64_t> resolved_helicity_map,
                                                          std::uint64_t tile_capacity) {
    // The reducer's own preconditions come first: nothing below sizes a
    // buffer from the contraction before they hold.
    CORVESTA_TRY(check_contracted_color_reducer(contraction));
    const bool non_replayed = CORVESTA_TRY(check_contracted_replay_domain(plan, contraction));
    if (!non_replayed)
        return fail(CorvestaError::compatibility(
            "the recurrence lane of this build runs contracted-color plans without topology replay only"));
    for (std::size_t i = 0; i < plan.amplitude_destinations.size(); ++i)
        if (plan.amplitude_destinations[i].id != i)
            return fail(CorvestaError::integrity(
                "contracted color destinations disagree with the Direct plan's dense amplitude destinations"));
    // Without replay every group names the plan's own amplitude destination
    // of its sector and resolved helicity; the decoder cannot know the plan,
    // and a group bound to another helicity's or sector's amplitude would
    // contract amplitudes that do not interfere (a wrong value, no error).
    const std::uint64_t groups = contraction.group_destination_ids.size();
    if (contraction.group_sector_ids.size() != groups || contraction.group_component_ids.size() != groups)
        return fail(CorvestaError::integrity("contracted color group tables disagree in length"));
    for (std::uint64_t g = 0; g < groups; ++g) {
        const std::uint32_t d = contraction.group_destination_ids[g];
        if (d >= plan.amplitude_destinations.size() ||
            plan.amplitude_destinations[d].sector != contraction.group_sector_ids[g] ||
            plan.amplitude_destinations[d].helicity != contraction.group_component_ids[g])
            return fail(CorvestaError::integrity(
                "contracted color group disagrees with its Direct-plan amplitude destination"));
    }
    ContractedColorLane lane;
    lane.destination_helicities = CORVESTA_TRY(
        build_contracted_helicity_map(contraction, resolved_helicity_map, contracted_destination_limit(plan)));
    // D equals the plan's destination count here (the domain check), G is
    // bounded by the payload's bytes and the tile capacity by the runtime.
    const std::optional<std::uint64_t> planes = checked_mul<std::uint64_t>(contraction.destination_count, tile_capacity);
    const std::optional<std::uint64_t> scratch = checked_mul<std::uint64_t>(contraction.local_group_count, tile_capacity);
    if (!planes || !scratch || *planes >= (std::uint64_t{1} << 58) || *scratch >= (std::uint64_t{1} << 58))
        return fail(CorvestaError::artifact("contracted color tile workspace overflows usize"));
    lane.pitch = tile_capacity;
    lane.plane_real.assign(*planes, 0.0);
    lane.plane_imaginary.assign(*planes, 0.0);
    lane.scratch_real.assign(*scratch, 0.0);
    lane.scratch_imaginary.assign(*scratch, 0.0);
    if (const SymmetricGroupColorKernels* kernels = contraction.symmetric_group_kernels())
        lane.workspace = CORVESTA_TRY(SymmetricGroupColorWorkspace::create(*kernels, tile_capacity));
    lane.contraction = std::move(contraction);
    return lane;
}

Status stage_contracted_amplitudes(ContractedColorLane& lane, std::span<const std::complex<double>> amplitudes,
                                   std::uint64_t points) {
    const std::uint64_t d_count = lane.contraction.destination_count;
    if (points > lane.pitch || amplitudes.size() != points * d_count)
        return fail(CorvestaError::integrity("contracted color tile does not match its amplitude destinations"));
    for (std::uint64_t p = 0; p < points; ++p)
        for (std::uint64_t d = 0; d < d_count; ++d) {
            lane.plane_real[d * lane.pitch + p] = amplitudes[p * d_count + d].real();
            lane.plane_imaginary[d * lane.pitch + p] = amplitudes[p * d_count + d].imag();
        }
    return {};
}

}  // namespace corvesta::recurrence_lane
