// The identity of an eager runtime: the decoded plan, its execution manifest
// and the process physics proven to describe the same process (key, process
// text, colour accuracy, external PDG order, DAG counts), the runtime
// normalization read from the plan's IR, the model parameters bound against
// the physics, the momentum slots and the full source records, and the
// physics resolved. Everything after the identity check reads this record.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "core/eager_runtime/eager_plan_v3.hpp"
#include "core/engine/eager_plan/normalization_ir.hpp"
#include "core/engine/eager_plan/parameters.hpp"
#include "core/engine/eager_v3_manifest/eager_v3_decode.hpp"
#include "core/engine/eager_v3_manifest/eager_v3_manifest.hpp"
#include "core/engine/generic_plan/color_topology_replay.hpp"
#include "core/engine/generic_plan/source_fill.hpp"
#include "core/engine/generic_plan/topology_replay_config.hpp"
#include "core/engine/vocabulary/replay_contracts.hpp"
#include "core/engine/vocabulary/sources.hpp"
#include "core/foundations/error.hpp"
#include "core/physics/records.hpp"
#include "core/physics/resolved_physics.hpp"

namespace corvesta::eager_plan {

struct EagerRuntimeIdentity {
    std::optional<generic_plan::LcTopologyReplayManifest> lc_topology_replay_metadata;
    std::optional<generic_plan::ColorTopologyReplayManifest> color_topology_replay_metadata;
    engine::LcTopologyReplayContract lc_topology_replay;
    engine::LcTopologyReplayContract color_topology_replay;
    std::string process;
    std::string process_key;
    std::string color_accuracy;
    std::vector<std::int32_t> external_pdg_order;
    std::vector<generic_plan::GenericSourceRecordManifest> sources;
    std::vector<engine::GenericMomentumSlot> momentum_slots;
    std::vector<std::uint8_t> external_is_initial;
    std::vector<GenericRuntimeModelParameterManifest> model_parameters;
    std::vector<double> model_parameter_values;
    std::shared_ptr<const physics::ResolvedPhysics> resolved_physics;
    std::uint64_t external_count = 0;
    std::uint64_t parameter_count_if_flattened = 0;
    std::uint64_t value_component_count = 0;
    std::uint64_t momentum_component_count = 0;
    std::uint64_t current_count = 0;
    std::uint64_t source_count = 0;
    std::uint64_t stage_count = 0;
    std::uint64_t interaction_count = 0;
    std::uint32_t amplitude_output_count = 0;  // largest closure amplitude index + 1
    std::map<std::int32_t, double> particle_masses;
    std::map<std::int32_t, std::string> particle_mass_parameters;
    double normalization = 1.0;
    double color_factor = 1.0;  // the IR's at leading colour, 1 otherwise
    double average_factor = 1.0;
    double identical_factor = 1.0;
    std::uint64_t qcd_coupling_power = 0;
    std::uint64_t electroweak_coupling_power = 0;
    std::set<std::string, std::less<>> model_parameter_names;
    // Logical parameter name -> runtime parameter indices of its components.
    EagerParameterBindings parameter_components;
};

// The momentum slots of the plan in the form the input fill reads them.
[[nodiscard]] Result<std::vector<engine::GenericMomentumSlot>> build_eager_momentum_slots(const EagerPlanV3& plan,
                                                                                          std::uint64_t external_count);

// `retained` are the decoded plan's retained tables. The physics record is
// consumed.
[[nodiscard]] Result<EagerRuntimeIdentity> check_eager_plan_identity(
    const EagerPlanV3& plan, std::span<const eager_v3::RetainedEagerTable> retained,
    const eager_v3::EagerV3ExecutionManifest& manifest, physics::ProcessPhysics physics);

}  // namespace corvesta::eager_plan
