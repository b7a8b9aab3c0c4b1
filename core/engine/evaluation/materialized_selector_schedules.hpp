// The selector schedules of a materialised helicity recurrence, checked
// against the plan and the stage evaluators: each complete selector domain's
// active currents and roots, the evaluator chunks that compute them (per
// stage and for the amplitude stage), proven closed, and the per-helicity
// schedules of the helicity lane built from them at load.
//
//     auto lane = load_helicity_lane(manifest, arena, physics.helicities);
//     // lane->schedules[h]: physical helicity h's schedule
//     // lane->arena_schedules.at(domain): the leaves it runs
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <vector>

#include "core/engine/evaluation/compiled_color_selectors.hpp"
#include "core/engine/evaluation/compiled_direct_arena.hpp"
#include "core/engine/helicity_lane/materialization.hpp"
#include "core/engine/manifest_records/execution_manifest.hpp"
#include "core/foundations/error.hpp"
#include "core/physics/records.hpp"

namespace corvesta::evaluation {

// What the schedule checks read of the final plan.
struct HelicityScheduleSchema {
    std::vector<bool> is_source;  // per current
    std::vector<std::pair<std::uint64_t, std::uint64_t>> roots;  // (left, right) current per root
    std::optional<RuntimeSchemaSlots> schema_slots;
    std::map<std::uint64_t, std::uint64_t> source_leg_labels;  // source current -> one-based leg label
};

// One entry per selector schedule, in order. Artifact errors with the
// messages of the materialised selector schedules; the closure check's
// errors unchanged.
[[nodiscard]] Result<std::vector<helicity_lane::SelectorScheduleChunks>> load_materialized_selector_schedules(
    std::span<const helicity_lane::HelicitySelectorDomainManifest> domains,
    const helicity_lane::HelicityRecurrenceMaterializationManifest& materialization,
    const HelicityScheduleSchema& schema, const std::set<std::uint64_t>& complete_domains,
    const std::set<std::uint64_t>& structural_zero_domains);

// The helicity lane of one compiled runtime: a schedule per physical
// helicity and the arena schedule of every executed selector domain.
struct HelicityLane {
    std::vector<std::shared_ptr<const helicity_lane::MaterializedHelicitySchedule>> schedules;
    std::map<std::uint64_t, CompiledDirectArenaSchedule> arena_schedules;
    // The colour sectors' arena schedules under the lane's domain keys, for
    // the selected-sector schedules.
    std::map<std::uint64_t, CompiledDirectArenaSchedule> sector_schedules;
    // What the schedules are built from, kept for the rebuild against the
    // runtime's own physics (a process alias permutes the helicity labels).
    std::shared_ptr<const helicity_lane::HelicityRecurrenceManifest> recurrence;
    std::vector<helicity_lane::SelectorScheduleChunks> chunks;
    std::vector<std::unique_ptr<helicity_lane::MaterializationSource>> sources;
};

// None when the plan carries no materialised helicity recurrence. The
// selector schedules are checked (above), the per-helicity schedules built
// against `helicities` (the physical helicities), every executed domain's
// leaves proven on the arena.
// The lane's per-helicity schedules built again against `helicities` (the
// runtime's physical helicities) with the process alias's label
// permutation, when the runtime was selected through one: entry i is the
// position, in the alias's leg order, of the artifact's leg i. Each newly
// executed domain's leaves are proven on the arena. An error leaves the
// lane as it was.
[[nodiscard]] Status rebuild_helicity_schedules(HelicityLane& lane, CompiledDirectArena& arena,
                                                std::span<const physics::Helicity> helicities,
                                                std::optional<std::span<const std::uint64_t>> alias_permutation);

// The checked selector schedules of a plan that materialises its helicity
// recurrence, in order (none for any other plan); both roads build their
// per-helicity schedules from them.
[[nodiscard]] Result<std::optional<std::vector<helicity_lane::SelectorScheduleChunks>>> load_helicity_schedule_chunks(
    const manifest_records::ExecutionManifest& manifest);

[[nodiscard]] Result<std::optional<HelicityLane>> load_helicity_lane(
    const manifest_records::ExecutionManifest& manifest, CompiledDirectArena& arena,
    std::span<const physics::Helicity> helicities);

}  // namespace corvesta::evaluation
