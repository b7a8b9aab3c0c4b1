/*
 * Turns the root node that a lane's loader built into a finished runtime: the node is moved into a
 * local, filled through a writer, and returned only once each step has succeeded. An alias
 * selection first replaces the representative's physics and ids with its own; the physics is then
 * resolved and installed, the lane state builds its helicity routes, and the SIMD width is chosen.
 * Identity and lane fields follow, and model parameters go last. The order matters, because later
 * steps read the remapped physics and the selection's permutation before both are moved away.
 */
#include "core/engine/native_runtime_assembly.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "core/engine/native_runtime_writer.hpp"
#include "core/engine/model_parameter_update.hpp"
#include "core/engine/native_runtime_remap.hpp"
#include "core/engine/physics_install.hpp"
#include "core/physics/resolved_physics.hpp"

namespace corvesta::engine {
namespace {

// The inner error's kind with the outer context in front of its message.
CorvestaError in_context(std::string_view context, const CorvestaError& inner) {
    return {inner.kind, fmt::format("{}: {}", context, inner.message)};
}

// False for an empty permutation and for the identity; [0, 2, 1] gives true at i = 1.
bool moves_legs(std::span<const std::uint64_t> permutation) {
    for (std::size_t i = 0; i < permutation.size(); ++i)
        if (permutation[i] != i) return true;
    return false;
}

// The leading particles whose role is initial (counting stops at the first
// final-state particle).
std::size_t leading_initial_count(const physics::ProcessPhysics& physics) {
    std::size_t count = 0;
    while (count < physics.external_particles.size() &&
           physics.external_particles[count].role == physics::ParticleRole::Initial)
        ++count;
    return count;
}

// Position i of the representative maps to position i of the alias; a
// shorter list maps only its own positions.
IdRemapping helicity_id_map(const physics::ProcessPhysics& from, const physics::ProcessPhysics& to) {
    IdRemapping map;
    // Pairing by position works because the remap rewrites entries in place and never reorders the
    // list. If two entries share an old id, emplace keeps the first pairing.
    const std::size_t n = std::min(from.helicities.size(), to.helicities.size());
    for (std::size_t i = 0; i < n; ++i) map.emplace(from.helicities[i].id, to.helicities[i].id);
    return map;
}

// Works like helicity_id_map, but the id has to be fetched through color_component_id because a
// component is a variant of flow or contracted colour.
IdRemapping color_id_map(const physics::ProcessPhysics& from, const physics::ProcessPhysics& to) {
    IdRemapping map;
    const std::size_t n = std::min(from.color_components.size(), to.color_components.size());
    for (std::size_t i = 0; i < n; ++i)
        map.emplace(physics::color_component_id(from.color_components[i]),
                    physics::color_component_id(to.color_components[i]));
    return map;
}

}  // namespace

Result<NativeRuntime> assemble_native_runtime(std::string artifact_id, artifact::ProcessSelection selection,
                                              physics::ProcessPhysics physics, std::string representative_process_key,
                                              NativeRuntime compiled, ExecutionLane lane,
                                              std::unique_ptr<LaneEntryPoints> lane_state,
                                              std::optional<std::filesystem::path> model_parameter_json,
                                              const ProcessorFeatures& features) {
    // The on-the-fly road fills its runtime itself: no physics is remapped
    // or resolved there, so assembling it here would give it a state it
    // must not have.
    if (lane == ExecutionLane::OnTheFly)
        return fail_internal("an on-the-fly runtime is put together by runtime loading, not assembled");
    NativeRuntime runtime = std::move(compiled);
    NativeRuntimeWriter writer(runtime);
    writer.identity().process = selection.expression;
    writer.identity().process_key = selection.selected_id;
    writer.identity().representative_process_id = selection.process.id;

    // A concrete selection takes the same road as a named alias, even when its permutation is the
    // identity.
    const bool alias = selection.alias.has_value() || selection.concrete;
    const std::span<const std::uint64_t> permutation = selection.external_permutation;
    const bool moving = moves_legs(permutation);
    bool initial_fixed = false;
    if (alias) {
        // The permutation has not been validated yet at this point, so the count is capped by its
        // length to keep the loop in range. With two initial particles, [0, 1, 3, 2] leaves
        // initial_fixed true, while [1, 0, 2, 3] makes it false.
        const std::size_t initial = std::min(leading_initial_count(physics), permutation.size());
        initial_fixed = true;
        for (std::size_t i = 0; i < initial; ++i) initial_fixed = initial_fixed && permutation[i] == i;
    }

    std::optional<physics::InputCrossingMap> crossing;
    if (alias) {
        // The representative's physics is passed by value and stays intact here, since both id
        // maps below need the old and the new lists side by side. It is replaced only after the
        // runtime's own metadata has been rewritten.
        auto remapped = remap_process_selection(physics, selection);
        if (!remapped) return fail(in_context("could not remap process physics metadata", remapped.error()));
        const IdRemapping helicities = helicity_id_map(physics, *remapped);
        const IdRemapping colors = color_id_map(physics, *remapped);
        if (Status s = lc_topology_replay_public_label_permutation(runtime, permutation); !s)
            return fail(in_context("could not remap process execution metadata", s.error()));
        CORVESTA_TRY(apply_reduction_overrides(runtime, helicities, colors));
        physics = std::move(*remapped);
        propagate_id_list_to_state_tree(runtime, selection.external_pdgs);
        // An identity permutation leaves the crossing absent. Otherwise entry i pairs i with
        // permutation[i] and a factor of 1.0, so [0, 1, 3, 2] gives {2, 3, 1.0} and {3, 2, 1.0}
        // for the last two legs.
        if (moving) {
            physics::InputCrossingMap entries;
            entries.reserve(permutation.size());
            for (std::size_t i = 0; i < permutation.size(); ++i) entries.push_back({i, permutation[i], 1.0});
            crossing = std::move(entries);
        }
    }
    writer.dispatch().input_crossing =
        CORVESTA_TRY(physics::check_input_crossing_map(std::move(crossing), runtime.external_leg_count()));

    // Resolving comes after the remap, so that for an alias the installed physics carries the
    // alias's ids and particle order.
    auto resolved = std::make_shared<const physics::ResolvedPhysics>(CORVESTA_TRY(physics::resolve_physics(physics)));
    CORVESTA_TRY(install_resolved_physics(runtime, std::move(resolved)));

    std::uint64_t width = 1;
    switch (lane) {
        case ExecutionLane::Compiled: {
            if (lane_state) {
                // Absent for a plain selection; an alias passes its permutation even if that is
                // the identity.
                std::optional<std::span<const std::uint64_t>> routed;
                if (alias) routed = permutation;
                CORVESTA_TRY(lane_state->build_materialized_helicity_routes(runtime, routed));
            }
            width = selector_simd_lane_width_for(lane, runtime_uses_jit_kernels(runtime), {}, features);
            break;
        }
        case ExecutionLane::Eager:
        case ExecutionLane::Recurrence: {
            const std::optional<std::string> backend =
                lane_state ? lane_state->metadata().prepared_backend : std::nullopt;
            width = selector_simd_lane_width_for(lane, false, backend.value_or(std::string()), features);
            break;
        }
        case ExecutionLane::OnTheFly: break;  // refused above
    }

    // The span `permutation` views this vector, so the move has to wait until the remap, the
    // crossing and the helicity routes have read it.
    writer.identity().external_permutation = std::move(selection.external_permutation);
    if (alias) {
        writer.identity().permutation_alias_of = representative_process_key;
        // Recorded in addition to the general alias entry, and only when the permutation leaves
        // the leading initial particles in place. Both entries copy the key, which is moved from
        // just below.
        if (initial_fixed) writer.identity().final_state_permutation_alias_of = representative_process_key;
    }
    writer.identity().representative_process_key = std::move(representative_process_key);
    writer.process_physics_cell().source = nullptr;
    // The last use of `physics`; the resolved form was already built from it above, so it can be
    // moved into the cell.
    writer.process_physics_cell().value = std::make_shared<const physics::ProcessPhysics>(std::move(physics));
    writer.warnings() = RuntimeWarnings{};
    NativeRuntimeStateWriter(runtime).scratch().point_selectors = PointSelectorScratch{};
    writer.dispatch().selector_simd_lane_width = width;
    writer.identity().artifact_id = std::move(artifact_id);
    writer.lane() = lane;
    writer.dispatch().entry_points = std::move(lane_state);

    if (model_parameter_json) CORVESTA_TRY(read_model_parameter_json(runtime, *model_parameter_json));
    return runtime;
}

}  // namespace corvesta::engine
