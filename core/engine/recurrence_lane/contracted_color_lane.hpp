// The colour work of a contracted-colour recurrence lane: a plan built over
// every physical colour sector at once whose amplitude destinations are
// contracted with the process's colour matrix, read from its
// colour-contraction payload, by the payload's reducer (a dense matrix, the
// Walsh transform over its cosets or the Fourier transform of S_n).
//
// A plan with replay targets computes only its representative sectors; each
// target replays one representative onto its public flow, and the replayed
// amplitudes fill the dense (flow, resolved helicity) slots the payload's
// destinations name, in the same planes a plan without replay fills from
// its own destinations.
//
// Preparation checks the contraction once against what the tiles rely on
// (color_contraction_routes.hpp) and against the plan, then sizes every
// plane, scratch and workspace from numbers the plan's bytes or the payload's
// bytes bound; evaluation allocates nothing per tile.
#pragma once

#include <complex>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/engine/recurrence_backend/color_entry_program.hpp"
#include "core/foundations/error.hpp"
#include "core/recurrence/color/color_contraction.hpp"
#include "core/recurrence/color/color_contraction_reduce.hpp"
#include "core/recurrence/direct_plan/direct_plan.hpp"
#include "core/recurrence/direct_runtime/plan_runtime.hpp"

namespace corvesta::recurrence_lane {

// One replay target of a replayed contracted plan: the target's amplitudes
// (in the order of its representative's destinations) that fill each dense
// colour/helicity slot of the planes.
struct ContractedReplayGather {
    std::uint32_t target = 0;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> positions;  // (amplitude position, slot)
};

struct ContractedColorLane {
    RuntimeColorContraction contraction;
    // Public helicity index per contracted amplitude destination.
    std::vector<std::uint64_t> destination_helicities;
    // One tile of replayed amplitudes, destination-major: row d holds
    // `pitch` points (empty without replay).
    std::vector<double> plane_real, plane_imaginary;
    std::uint64_t pitch = 0;
    // Local-group scratch of the Walsh road (local groups × pitch).
    std::vector<double> scratch_real, scratch_imaginary;
    std::optional<SymmetricGroupColorWorkspace> workspace;
    // The direct road's entries, flat, for this contraction and helicity map.
    ColorEntryProgram entry_program;
    // Empty for a plan without replay targets.
    std::vector<ContractedReplayGather> replay_sources;
};

// Integrity refusals of check_contracted_color_reducer, of the replay routes
// and of the helicity map; Integrity "contracted color destinations disagree
// with the Direct plan's dense amplitude destinations" when a destination's
// position is not its id; without replay, Integrity "contracted color group
// disagrees with its Direct-plan amplitude destination" when a group names
// an amplitude of another sector or resolved helicity; with replay,
// Integrity "contracted replay source amplitude destination is absent" when
// a route's destination is not among its target's amplitudes, and the
// errors of finding a flow's replay target (build_flow_replay_targets).
[[nodiscard]] Result<ContractedColorLane> prepare_contracted_color_lane(
    const recurrence::direct_runtime::DirectPlanRuntime& runtime, RuntimeColorContraction contraction,
    std::span<const std::uint64_t> resolved_helicity_map, std::uint64_t tile_capacity);

// The colour work's view of one tile of a plan without replay: the plan
// runtime's own amplitude planes (DirectPlanRuntime::evaluate_tile), row d
// amplitude destination d, read in place.  Integrity "contracted color tile
// does not match its amplitude destinations" when the planes hold another
// number of destinations than the contraction, more points than the lane's
// tile or rows that do not fit them.
[[nodiscard]] Result<ContractedReplayPlanes> contracted_tile_planes(
    const ContractedColorLane& lane, const recurrence::direct_runtime::DirectAmplitudePlanes& planes);

// Copies one replay target's amplitudes of a tile (point-major, `width` per
// point) into the slots its gather names.
[[nodiscard]] Status stage_contracted_replay_amplitudes(ContractedColorLane& lane, const ContractedReplayGather& source,
                                                        std::span<const std::complex<double>> amplitudes,
                                                        std::uint64_t width, std::uint64_t points);

}  // namespace corvesta::recurrence_lane
