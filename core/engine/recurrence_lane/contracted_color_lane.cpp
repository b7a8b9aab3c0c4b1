#include "core/engine/recurrence_lane/contracted_color_lane.hpp"

#include <complex>
#include <utility>

#include "core/engine/recurrence_backend/color_contraction_routes.hpp"
#include "core/engine/recurrence_lane/recurrence_lane.hpp"
#include "core/foundations/checked.hpp"

namespace corvesta::recurrence_lane {

namespace {

CorvestaError replay_destination_absent() {
    return CorvestaError::integrity("contracted replay source amplitude destination is absent");
}

// Without replay every group names the plan's own amplitude destination of
// its sector and resolved helicity; the decoder cannot know the plan, and a
// group bound to another helicity's or sector's amplitude would contract
// amplitudes that do not interfere (a wrong value, no error).
Status check_groups_name_their_destinations(const DirectRecurrencePlanParts& plan,
                                            const RuntimeColorContraction& contraction) {
    const std::uint64_t groups = contraction.group_destination_ids.size();
    if (contraction.group_sector_ids.size() != groups || contraction.group_component_ids.size() != groups)
        return fail_integrity("contracted color group tables disagree in length");
    for (std::uint64_t g = 0; g < groups; ++g) {
        const std::uint32_t d = contraction.group_destination_ids[g];
        if (d >= plan.amplitude_destinations.size() ||
            plan.amplitude_destinations[d].sector != contraction.group_sector_ids[g] ||
            plan.amplitude_destinations[d].helicity != contraction.group_component_ids[g])
            return fail_integrity("contracted color group disagrees with its Direct-plan amplitude destination");
    }
    return {};
}

// With replay a group's destination is the dense slot of its flow and
// resolved helicity.  The routes check that for a dense matrix only (group
// p at slot p); the symmetric-group reducer reads the groups' destinations
// too, and a payload that swapped two of them loaded and contracted
// amplitudes with the wrong colour rows (a wrong value, no error).
Status check_groups_name_their_slots(const RuntimeColorContraction& contraction, std::uint64_t resolved_helicities) {
    const std::uint64_t groups = contraction.group_destination_ids.size();
    if (contraction.group_sector_ids.size() != groups || contraction.group_component_ids.size() != groups)
        return fail_integrity("contracted color group tables disagree in length");
    for (std::uint64_t g = 0; g < groups; ++g) {
        const std::uint64_t component = contraction.group_component_ids[g];
        const std::optional<std::uint64_t> slot =
            checked_mul<std::uint64_t>(contraction.group_sector_ids[g], resolved_helicities);
        if (component >= resolved_helicities || !slot || *slot + component != contraction.group_destination_ids[g])
            return fail_integrity("contracted replay color group disagrees with its color/helicity slot");
    }
    return {};
}

// The replay routes of a replayed plan, each pair's source destination
// turned into its position among the target's amplitudes (the order in
// which the runtime returns them).
Result<std::vector<ContractedReplayGather>> build_replay_gathers(const rd::DirectPlanRuntime& runtime,
                                                                 const RuntimeColorContraction& contraction) {
    const auto& selectors = runtime.replay_selectors();
    const auto target_of_flow = [&](std::uint32_t flow) -> Result<std::uint32_t> {
        const std::uint32_t flows[1] = {flow};
        return CORVESTA_TRY(build_flow_replay_targets(runtime, flows)).front();
    };
    const auto view = [&](std::uint32_t target) {
        const rd::DirectReplaySelector& s = selectors[target];
        return ContractedSelectorView{s.public_flow, s.representative, s.helicity_map};
    };
    auto routes =
        CORVESTA_TRY(build_contracted_replay_routes(runtime.plan().parts(), contraction, target_of_flow, view));
    std::vector<ContractedReplayGather> out;
    out.reserve(routes.size());
    for (const auto& route : routes) {
        const std::vector<std::uint32_t>& amplitudes = selectors[route.selector].destinations;
        ContractedReplayGather gather{route.selector, {}};
        gather.positions.reserve(route.pairs.size());
        for (const auto& [destination, slot] : route.pairs) {
            const auto found = std::ranges::find(amplitudes, destination);
            if (found == amplitudes.end()) return fail(replay_destination_absent());
            gather.positions.emplace_back(static_cast<std::uint32_t>(found - amplitudes.begin()), slot);
        }
        out.push_back(std::move(gather));
    }
    return out;
}

}  // namespace

Result<ContractedColorLane> prepare_contracted_color_lane(const rd::DirectPlanRuntime& runtime,
                                                          RuntimeColorContraction contraction,
                                                          std::span<const std::uint64_t> resolved_helicity_map,
                                                          std::uint64_t tile_capacity) {
    const DirectRecurrencePlanParts& plan = runtime.plan().parts();
    // The reducer's own preconditions come first: nothing below sizes a
    // buffer from the contraction before they hold.
    CORVESTA_TRY(check_contracted_color_reducer(contraction));
    const bool non_replayed = CORVESTA_TRY(check_contracted_replay_domain(plan, contraction));
    for (std::size_t i = 0; i < plan.amplitude_destinations.size(); ++i)
        if (plan.amplitude_destinations[i].id != i)
            return fail_integrity(
                "contracted color destinations disagree with the Direct plan's dense amplitude destinations");
    std::vector<ContractedReplayGather> replay_sources;
    if (non_replayed) {
        CORVESTA_TRY(check_groups_name_their_destinations(plan, contraction));
    } else {
        replay_sources = CORVESTA_TRY(build_replay_gathers(runtime, contraction));
        CORVESTA_TRY(check_groups_name_their_slots(contraction, plan.resolved_helicities.size()));
    }
    ContractedColorLane lane;
    lane.destination_helicities = CORVESTA_TRY(
        build_contracted_helicity_map(contraction, resolved_helicity_map, contracted_destination_limit(plan)));
    // D equals the plan's destination count without replay and is at most
    // targets x resolved helicities with it (the domain check); G is bounded
    // by the payload's bytes and the tile capacity by the runtime.
    const std::optional<std::uint64_t> planes =
        checked_mul<std::uint64_t>(contraction.destination_count, tile_capacity);
    const std::optional<std::uint64_t> scratch =
        checked_mul<std::uint64_t>(contraction.local_group_count, tile_capacity);
    if (!planes || !scratch || *planes >= (std::uint64_t{1} << 58) || *scratch >= (std::uint64_t{1} << 58))
        return fail_artifact("contracted color tile workspace overflows usize");
    lane.pitch = tile_capacity;
    // Without replay the colour work reads the runtime's amplitude planes
    // in place (contracted_tile_planes): the lane's own planes hold only
    // replayed amplitudes.
    if (!non_replayed) {
        lane.plane_real.assign(*planes, 0.0);
        lane.plane_imaginary.assign(*planes, 0.0);
    }
    lane.scratch_real.assign(*scratch, 0.0);
    lane.scratch_imaginary.assign(*scratch, 0.0);
    if (const SymmetricGroupColorKernels* kernels = contraction.symmetric_group_kernels())
        lane.workspace = CORVESTA_TRY(SymmetricGroupColorWorkspace::create(*kernels, tile_capacity));
    lane.entry_program = build_color_entry_program(contraction, lane.destination_helicities);
    lane.contraction = std::move(contraction);
    lane.replay_sources = std::move(replay_sources);
    return lane;
}

Result<ContractedReplayPlanes> contracted_tile_planes(const ContractedColorLane& lane,
                                                      const rd::DirectAmplitudePlanes& planes) {
    const std::uint64_t d_count = lane.contraction.destination_count;
    // Row d of the view is amplitude component d: every component the plan
    // computes, each row whole inside both planes.
    const std::optional<std::uint64_t> length = checked_mul<std::uint64_t>(planes.components, planes.pitch);
    if (planes.points > lane.pitch || planes.points > planes.pitch || planes.components != d_count || !length ||
        planes.real.size() < *length || planes.imaginary.size() < *length)
        return fail_integrity("contracted color tile does not match its amplitude destinations");
    return ContractedReplayPlanes{planes.real, planes.imaginary, planes.points, planes.pitch, d_count};
}

}  // namespace corvesta::recurrence_lane

namespace corvesta::recurrence_lane {

Status stage_contracted_replay_amplitudes(ContractedColorLane& lane, const ContractedReplayGather& source,
                                          std::span<const std::complex<double>> amplitudes, std::uint64_t width,
                                          std::uint64_t points) {
    const std::uint64_t d_count = lane.contraction.destination_count;
    if (points > lane.pitch) return fail_integrity("contracted replay amplitude workspace is too small");
    if (amplitudes.size() != points * width) return fail(replay_destination_absent());
    for (const auto& [position, slot] : source.positions) {
        if (position >= width || slot >= d_count) return fail(replay_destination_absent());
        double* re = lane.plane_real.data() + static_cast<std::size_t>(slot) * lane.pitch;
        double* im = lane.plane_imaginary.data() + static_cast<std::size_t>(slot) * lane.pitch;
        for (std::uint64_t p = 0; p < points; ++p) {
            re[p] = amplitudes[p * width + position].real();
            im[p] = amplitudes[p * width + position].imag();
        }
    }
    return {};
}

}  // namespace corvesta::recurrence_lane
