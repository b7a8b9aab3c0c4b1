// The load-time materialisation of a helicity recurrence: one executable
// schedule per physical helicity of the process, so that evaluation never
// searches routes, declared states or physics. A schedule says which state
// and complex factor every generic source takes, which evaluator chunks of
// each stage and of the amplitude stage run, and which factor every
// materialised amplitude root carries. A physical helicity whose selector
// domain only replays another domain holds that (primary) domain's schedule.
//
// The inputs are the manifest records as read and the plan's sources; the
// chunk lists of each selector schedule come from the loader, which proves
// them closed against the stage evaluators first.
#pragma once

#include <complex>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "core/engine/generic_plan/source_fill.hpp"
#include "core/engine/helicity_lane/helicity_recurrence_records.hpp"
#include "core/foundations/error.hpp"
#include "core/physics/records.hpp"
#include "core/physics/source_state.hpp"

namespace corvesta::helicity_lane {

// The state of one generic source in one schedule, after crossing; a factor
// of 0 + 0i marks a source whose current the schedule does not use.
struct ScheduleSourceState {
    physics::GenericSourceSpinState spin_state;
    std::int32_t helicity = 0;
    std::int32_t chirality = 0;
    std::complex<double> factor{0.0, 0.0};
    friend bool operator==(const ScheduleSourceState&, const ScheduleSourceState&) = default;
};

// Immutable once built; shared between the runtime and the evaluations.
struct MaterializedHelicitySchedule {
    std::vector<ScheduleSourceState> source_states;       // one per generic source, in source order
    std::vector<std::vector<std::uint64_t>> stage_chunks;  // ascending, one list per stage
    std::vector<std::uint64_t> amplitude_chunks;           // ascending
    std::vector<std::optional<std::complex<double>>> root_factors;  // one per materialised root
    std::uint64_t selector_domain_id = 0;
    std::uint64_t representative_helicity = 0;  // physical helicity index
    std::set<std::string> representative_helicity_ids;
    bool structural_zero = false;
};

// One selector schedule of the materialisation with the chunk lists the
// loader derived and proved for it.
struct SelectorScheduleChunks {
    std::uint64_t selector_domain_id = 0;
    std::vector<std::uint64_t> active_current_ids;  // strictly ascending
    std::vector<std::uint64_t> active_root_ids;     // strictly ascending
    bool structural_zero = false;
    std::vector<std::vector<std::uint64_t>> stage_chunks;
    std::vector<std::uint64_t> amplitude_chunks;
};

// A generic source as the crossing rules read it: the record's view with its
// declared states (which the view refers to) kept beside it.
struct MaterializationSource {
    std::uint64_t source_id = 0;
    std::uint64_t current_id = 0;
    std::uint64_t leg_label = 0;  // one-based
    std::vector<physics::GenericSourceState> declared_states;
    physics::GenericSourceView view;  // `states` refers to `declared_states`: never copy, build in place
};

// The view of a plan's source record without its declared states (no
// allocation: the per-point source resolution reads it).
[[nodiscard]] physics::GenericSourceView generic_source_view(const generic_plan::GenericSourceRecordManifest& source);

// The same view for the crossing rules, with the declared states, which
// `states` receives and the view refers to.
[[nodiscard]] physics::GenericSourceView generic_source_view(const generic_plan::GenericSourceRecordManifest& source,
                                                             std::vector<physics::GenericSourceState>& states);

// The plan's sources in order, each with its view.
[[nodiscard]] std::vector<std::unique_ptr<MaterializationSource>> materialization_sources(
    std::span<const generic_plan::GenericSourceRecordManifest> sources);

// Per domain its primary domain: the first domain of the route that names
// it as a replay domain, else itself. Integrity for a stale domain id,
// Artifact for a route without domains, a replay domain under two primaries
// or a domain that is both primary and replayed.
[[nodiscard]] Result<std::vector<std::uint64_t>> check_helicity_amplitude_route_domains(
    std::uint64_t domain_count, std::span<const HelicityMaterializedAmplitudeRouteManifest> amplitude_routes);

struct HelicityMaterializationInputs {
    const HelicityRecurrenceManifest* recurrence = nullptr;  // carries the materialisation
    std::span<const SelectorScheduleChunks> schedules;       // parallel to its selector schedules
    std::span<const std::unique_ptr<MaterializationSource>> sources;
    std::uint64_t root_count = 0;  // the amplitude roots the amplitude evaluator produces
    std::span<const physics::Helicity> helicities;  // the physical helicities, by index
    // Entry i: the position, in the alias's leg order, of the artifact's leg i.
    std::optional<std::vector<std::uint64_t>> alias_permutation;
};

// One schedule per physical helicity index (every entry present), built in
// temporaries: an error leaves nothing. Integrity and Artifact errors with
// the texts of the materialisation; the crossing helpers' errors unchanged.
[[nodiscard]] Result<std::vector<std::shared_ptr<const MaterializedHelicitySchedule>>>
build_materialized_helicity_schedules(const HelicityMaterializationInputs& inputs);

}  // namespace corvesta::helicity_lane
