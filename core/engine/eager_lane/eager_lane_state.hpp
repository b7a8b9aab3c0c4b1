// The eager lane of a runtime: the executable plan, its prepared
// Direct-Arena backend and the batch buffers every evaluation reuses, and
// the plain route (no helicity or colour selection) from a momentum batch to
// one normalised total per point.
//
// The lane state is built once when the plan is loaded and borrowed
// exclusively by each evaluation; buffers keep their capacity between calls
// and the next call overwrites them.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "core/engine/eager_plan/color_replay_reducer.hpp"
#include "core/engine/eager_plan/executable_plan.hpp"
#include "core/engine/eager_plan/parameters.hpp"
#include "core/engine/eager_plan/source_inputs.hpp"
#include "core/engine/eager_lane/eager_direct_scheduler.hpp"
#include "core/engine/vocabulary/momentum.hpp"
#include "core/foundations/error.hpp"

namespace corvesta::eager_lane {

struct EagerLaneState {
    std::unique_ptr<eager_plan::EagerExecutablePlan> plan;  // the scheduler points into it
    std::optional<EagerDirectArenaScheduler> scheduler;     // absent when the plan has none
    eager_plan::EagerParameterProjectionTable parameter_projection;
    eager_plan::EagerInputBuffers inputs;  // initial values and momenta, component-major
    eager_plan::EagerTileFill tile_fill;    // the plain road's fill straight into the tiles
    std::vector<Complex> parameter_values;
    std::vector<Complex> amplitudes;
    std::vector<double> outputs;
    std::uint64_t amplitude_count_per_point = 0;
    bool selector_domains = false;
    std::vector<std::uint64_t> selector_offsets;
    std::vector<std::uint32_t> selector_ids;
    std::vector<double> selector_weights;
    // A colour topology replay evaluates the plan once per mapping of its
    // reducer, at the mapping's relabelled momenta (held in replay_momenta),
    // and gathers the physical groups from those runs.
    std::optional<eager_plan::EagerColorReplayReducer> color_replay;
    std::vector<double> replay_momenta;
    bool color_topology_replay = false;
    // The LC topology replay reaches the public slots through the
    // representative sectors the plan computes (the runtime keeps its contract).
    bool lc_topology_replay = false;
};

[[nodiscard]] EagerLaneState make_eager_lane_state(std::unique_ptr<eager_plan::EagerExecutablePlan> plan,
                                                   std::optional<EagerDirectArenaScheduler> scheduler,
                                                   eager_plan::EagerParameterProjectionTable parameter_projection);

// The tile fill of either form of batch without an input crossing: the
// flat form, or the points' own leg lists (those of a gathered group).
[[nodiscard]] Result<bool> prepare_eager_lane_tile_fill(const eager_plan::EagerInputLayout& layout,
                                                        const engine::MomentumBatch& batch,
                                                        eager_plan::EagerInputBuffers& buffers,
                                                        eager_plan::EagerTileFill& fill);

// The unselected evaluation: the batch's inputs and parameters filled, the
// totals run tile by tile, each total times `normalization`.  The caller's
// output is written only after success.
[[nodiscard]] Status evaluate_eager_plain(EagerLaneState& lane, const eager_plan::EagerInputLayout& layout,
                                          const engine::MomentumBatch& batch, std::span<const double> model_parameters,
                                          double normalization, std::span<double> output);

}  // namespace corvesta::eager_lane
