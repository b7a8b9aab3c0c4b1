// The compiled lane's reference road: a compiled runtime built on the dense
// (row) branch, whose stages run as row kernels over one working row per
// point, followed by the amplitude stage and the generic amplitude
// reduction. No artifact reaches this branch on its own: artifacts run on
// the compiled Direct-Arena. It is selected by the build option
// `CompiledBuildOptions::dense_reference_road`, which only tests set, so that
// the production road can be compared with it.
//
// A working row is the global input vector of the stage evaluators: the
// value components (sources first), then four components per momentum slot,
// then the model parameters as (value, 0).
//
//     auto runtime = load_generic_dag_runtime(std::move(manifest), libraries, {.dense_reference_road = true});
//     auto totals = evaluate_dense_totals(*runtime, momenta, n);   // one value per point
#pragma once

#include <complex>
#include <exception>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/engine/lc_replay_contract.hpp"
#include "core/engine/manifest_records/execution_manifest.hpp"
#include "core/engine/vocabulary/momentum.hpp"
#include "core/engine/vocabulary/profiles.hpp"
#include "core/engine/vocabulary/sources.hpp"
#include "core/evaluator/amplitude/amplitude_evaluator.hpp"
#include "core/evaluator/amplitude/resolved_amplitudes.hpp"
#include "core/engine/generic_plan/source_fill.hpp"
#include "core/engine/helicity_lane/materialization.hpp"
#include "core/evaluator/evaluator_stage.hpp"
#include "core/foundations/error.hpp"
#include "core/physics/records.hpp"
#include "core/physics/resolved_physics.hpp"
#include "core/physics/source_state.hpp"

namespace corvesta::evaluation {

using Complex = std::complex<double>;

struct CompiledBuildOptions {
    // Build the dense branch (row kernels) instead of the compiled
    // Direct-Arena; for the reference road of the tests only.
    bool dense_reference_road = false;
    // The physical helicities a plan that materialises its helicity
    // recurrence builds its per-helicity schedules against.
    std::span<const physics::Helicity> helicities{};
};

struct CompiledSource {
    engine::GenericSourceDescriptor descriptor;
    std::uint64_t start = 0;  // value-slot range in the row
    std::uint64_t end = 0;
    // Whose mass the wave function takes (the particle's, else the
    // antiparticle's): looked up again when a model-parameter update
    // changes the masses.
    std::int32_t particle_id = 0;
    std::int32_t anti_particle_id = 0;
};

// The plan's particle masses by PDG code (of two entries with the same code
// the later one wins); empty without the model's particle list.
[[nodiscard]] physics::SourceMassTable compiled_particle_masses(const manifest_records::ExecutionPlan& plan);

// The evaluator chunks that feed one materialized colour sector: per stage
// (in stage order) and for the amplitude stage, ascending chunk indices.
// Built once at load and shared read-only.
struct MaterializedColorSchedule {
    std::vector<std::vector<std::uint64_t>> stage_chunks;
    std::vector<std::uint64_t> amplitude_chunks;
};

// A runtime whose stage evaluators are tagged with colour-selector domains
// can run only the chunks of the selected sectors.
struct CompiledColorSelector {
    std::uint64_t stage_count = 0;
    std::map<std::int64_t, std::shared_ptr<const MaterializedColorSchedule>> schedules;
};

// The union of the schedules of a sector selection: per stage and for the
// amplitude stage, strictly ascending chunk indices.
struct CompiledColorSelection {
    std::vector<std::vector<std::uint64_t>> stage_chunks;
    std::vector<std::uint64_t> amplitude_indices;
    friend bool operator==(const CompiledColorSelection&, const CompiledColorSelection&) = default;
};

struct CompiledRuntime {
    std::string process;
    std::vector<CompiledSource> sources;
    std::vector<engine::GenericMomentumSlot> momentum_slots;
    std::vector<std::uint8_t> incoming_legs;  // one flag per external leg
    std::uint64_t external_leg_count = 0;
    std::uint64_t row_length = 0;
    std::uint64_t momentum_block_offset = 0;
    std::uint64_t momentum_block_length = 0;
    std::vector<Complex> row_buffer;
    bool row_buffer_needs_clear = false;
    std::vector<double> model_parameter_values;
    // Absent when the runtime was built without serialized stage evaluators
    // (an empty list is a plan whose amplitude stage reads sources alone).
    std::optional<std::vector<evaluator::EvaluatorStage>> stages;
    std::optional<amplitude::AmplitudeEvaluator> amplitude_evaluator;
    std::vector<double> point_totals;
    double normalization_factor = 1.0;
    std::optional<CompiledColorSelector> color_selector;
    std::vector<double> replay_momentum_scratch;  // one mapping's relabelled momenta
    // The plan's source records in source order and the masses their wave
    // functions take: a helicity schedule resolves every source at its own
    // state.
    std::vector<generic_plan::GenericSourceRecordManifest> source_records;
    physics::SourceMassTable particle_masses;
    // One schedule per physical helicity index when the plan materialises
    // its helicity recurrence; empty otherwise.
    std::vector<std::shared_ptr<const helicity_lane::MaterializedHelicitySchedule>> helicity_schedules;
};

// Validation first (core/engine/validation); a manifest that fails it builds
// nothing. Without `dense_reference_road` the build is refused: this build
// carries the compiled Direct-Arena elsewhere.
[[nodiscard]] Result<CompiledRuntime> load_generic_dag_runtime(
    manifest_records::ExecutionManifest manifest, const evaluator::NativeLibraryLoader& libraries,
    CompiledBuildOptions options, const evaluator::ApplicationPayloadLoader& applications = {});

// What every road of a validated manifest shares: the sources, momentum
// slots, model parameters and the normalisation (its identical and average
// factors finite and nonzero, its colour and coupling factors finite;
// Artifact otherwise).
[[nodiscard]] Result<CompiledRuntime> build_compiled_runtime_inputs(
    const manifest_records::ExecutionManifest& manifest);

// The three parts of the working row of one point (`row` exactly one row
// long): the source wave functions (InvalidArgument "generic source {} has an
// invalid value-slot range" for a range outside the row), the momentum
// slots, and the model parameters as (value, 0) after the momentum block
// (InvalidArgument "generic model-parameter block exceeds runtime row length").
[[nodiscard]] Status fill_generic_sources(const CompiledRuntime& runtime, const engine::MomentumPointView& view,
                                          std::span<Complex> row);
[[nodiscard]] Status fill_generic_momenta(const CompiledRuntime& runtime, const engine::MomentumPointView& view,
                                          std::span<Complex> row);
[[nodiscard]] Status fill_generic_model_parameters(const CompiledRuntime& runtime, std::span<Complex> row);

// Without a colour selector: none, whatever the sectors. Otherwise the union
// of the sectors' schedules: InvalidArgument "compiled color selection
// requires at least one materialized sector" for an empty set; Integrity
// "compiled color selector has no schedule for materialized sector {}" and
// "compiled color selector sector {} has inconsistent stage coverage".
[[nodiscard]] Result<std::optional<CompiledColorSelection>> find_color_selector_sector_schedule(
    const CompiledRuntime& runtime, const std::set<std::int64_t>& sectors);

// The colour factor the normalisation applies: 1.0 without a plan
// normalisation or when the amplitude stage's colour contraction is
// supported and includes the colour factor, else the plan's.
[[nodiscard]] double compiled_color_factor_used(const manifest_records::ExecutionPlan& plan);

// The replays a manifest proves, checked against what runs (both roads, at
// load): the LC contract's mappings keep every momentum on its side of the
// process; an amplitude-stage gather needs the evaluator set's colour replay
// proof (Artifact "amplitude color replay is present without its proof
// certificate"), the proof needs the gather ("color topology replay proof
// has no amplitude-level gather"), the two name the same mappings ("color
// topology replay proof and amplitude gather mappings disagree"), and those
// keep every momentum on its side too ("compiled {LC,color} topology replay
// mapping {} moves external leg {} between incoming and outgoing legs (onto
// leg {})").
[[nodiscard]] Status check_compiled_replay_contracts(const manifest_records::ExecutionManifest& manifest,
                                                     const engine::LcTopologyReplayContract& lc,
                                                     const amplitude::AmplitudeEvaluator& reducer,
                                                     std::span<const std::uint8_t> incoming_legs);

// The dense branch of the build, on a validated manifest. A manifest whose
// output slots name colour sectors gets its compiled colour selector here,
// one closed schedule per sector (checked against the LC topology replay's
// sectors when it lists any). The symmetric-group FFT diagnostic is refused
// (Compatibility "compiled symmetric-group FFT diagnostic requires
// compiled-plane-arena-v1" without the plane arena, "the dense reference
// road does not run the symmetric-group FFT colour diagnostic" with it).
// A plan that materialises its helicity recurrence gets one schedule per
// helicity of `helicities` (the physical helicities, by index).
[[nodiscard]] Result<CompiledRuntime> build_dense_compiled_runtime(
    const manifest_records::ExecutionManifest& manifest, const evaluator::NativeLibraryLoader& libraries,
    const evaluator::ApplicationPayloadLoader& applications = {}, std::span<const physics::Helicity> helicities = {});

// Fills one working row per point of the batch (three passes: sources,
// momentum slots, model parameters), runs the stages and the amplitude
// stage; the amplitudes of the N points are then in the amplitude evaluator.
// With sectors and a colour selector only the chunks the selector schedules
// for them run (the rows then keep stale cells of the others, so the next
// run starts from zeros); without a selector the sectors are ignored.
// InvalidArgument "generic DAG schema-v3 artifact for {} loaded successfully,
// but it has no serialized generic stage evaluators" on a runtime without
// the stage-evaluator list or the amplitude evaluator.
[[nodiscard]] Status run_generic_stages(CompiledRuntime& runtime, const engine::MomentumBatch& batch,
                                        const std::optional<std::set<std::int64_t>>& sectors = std::nullopt);
// The same over flat momenta (N × legs × 4 values, leg j of point p at
// (p × legs + j) × 4).
[[nodiscard]] Status run_generic_stages(CompiledRuntime& runtime, std::span<const double> momenta, std::uint64_t n);

// The profiled twin over one leg list per point: the same run, then the
// reduction into `point_totals` (the sectors, when given, as its LC
// colour-sector selection), the normalisation, and the totals with the
// run's profile (every phase on one clock; the Direct-Arena counters 0).
[[nodiscard]] Result<engine::ProfiledLaneOutcome> run_generic_stages_profiled(
    CompiledRuntime& runtime, std::span<const std::vector<engine::FourMomentum>> points,
    const std::optional<std::set<std::int64_t>>& sectors = std::nullopt);

// The colour topology replay on the dense road: the representative
// amplitude stage once per mapping of the amplitude evaluator's gather, at
// the mapping's relabelled momenta (the identity reuses the caller's batch),
// each mapping's group sums routed onto the physical groups.
//
// Mapping `mapping` of the replay for a batch already relabelled for it.
[[nodiscard]] Status replay_color_topology_mapping(CompiledRuntime& runtime, const engine::MomentumBatch& batch,
                                                   std::uint64_t mapping);
// One value per point into `output`: the physical groups reduced through the
// replay's contraction, times the normalisation. InvalidArgument "color
// topology replay output shape is inconsistent" for an output that is not
// one value per point; Integrity "color topology replay has no executable
// amplitude stage" without an amplitude evaluator.
[[nodiscard]] Status evaluate_color_topology_replay(CompiledRuntime& runtime, const engine::MomentumBatch& batch,
                                                    std::span<double> output);
// The replayed amplitudes per selected physical helicity on the one
// contracted colour component; Artifact "color topology replay requires
// resolved physics metadata" without `physics`.
[[nodiscard]] Result<amplitude::ResolvedComponents> evaluate_color_topology_replay_resolved(
    CompiledRuntime& runtime, const engine::MomentumBatch& batch, const physics::ResolvedPhysics* physics,
    const amplitude::IdSelection& helicities, const amplitude::IdSelection& colors);

// One helicity schedule's run: every point's row filled with the schedule's
// source states (a factor of exactly 0 leaves the source's slots zero, one
// of exactly 1 the wave function unscaled, any other multiplies it), the
// momentum slots and the model parameters; then every chunk of every stage
// (`dense`) or only the schedule's chunks, narrowed to the colour selector's
// schedule of `lc_sectors` when given, and the amplitude stage likewise. The
// amplitudes stay in the amplitude evaluator. InvalidArgument "runtime
// state length overflows", "runtime source-state count {} does not match
// source count {}" and the row fills' messages; Integrity "helicity
// schedule {} has {} stage closures, expected {}".
[[nodiscard]] Status run_generic_stages_for_helicity_schedule(
    CompiledRuntime& runtime, const engine::MomentumBatch& batch,
    const std::optional<std::set<std::uint64_t>>& lc_sectors,
    const helicity_lane::MaterializedHelicitySchedule& schedule, bool dense);

// The profiled twin over one leg list per point: the same run, then the
// amplitudes reduced with the schedule's root factors into the values of
// its representative helicity over the selected colour components, with
// the run's profile.
[[nodiscard]] Result<std::pair<amplitude::ResolvedComponents, engine::EvaluationProfile>>
run_generic_stages_for_helicity_schedule_profiled(CompiledRuntime& runtime,
                                                  std::span<const std::vector<engine::FourMomentum>> points,
                                                  const physics::ResolvedPhysics& physics,
                                                  const amplitude::IdSelection& color_flows,
                                                  const std::optional<std::set<std::uint64_t>>& lc_sectors,
                                                  const helicity_lane::MaterializedHelicitySchedule& schedule,
                                                  bool dense);

// InvalidArgument "runtime state length overflows".
[[nodiscard]] CorvestaError runtime_state_length_overflow_error();

// The reduction group of coherent group `id`, refused when the resolved
// physics lacks it.
[[nodiscard]] Result<const physics::ResolvedReductionGroup*> resolved_reduction_group(
    const physics::ResolvedPhysics& physics, std::int64_t id);

// Whether physical helicity `h` reaches group `g`: its reduction group's
// mask holds `h` and one of its members has a root factor.
[[nodiscard]] bool helicity_reaches_group(const amplitude::CoherentAmplitudeGroup& g,
                                          const physics::ResolvedReductionGroup& resolved, std::uint64_t h,
                                          std::span<const std::optional<Complex>> root_factors);

// The groups helicity `h` reaches and the colour-contraction terms of the
// one contracted colour component, checked against the groups.
struct ContractedHelicityTerms {
    std::vector<bool> active;
    std::vector<amplitude::ColorContractionTerm> terms;
};
[[nodiscard]] Result<ContractedHelicityTerms> contracted_helicity_terms(
    const amplitude::AmplitudeEvaluator& e, const physics::ResolvedPhysics& physics, std::uint64_t h,
    std::span<const std::optional<Complex>> root_factors);

// One point's contracted value from its group sums, each term scaled by
// `scale` times its factor; terms touching a group the helicity misses add
// nothing.
[[nodiscard]] inline double contracted_helicity_value(std::span<const Complex> sums, const ContractedHelicityTerms& c,
                                                      double scale) {
    double total = 0.0;
    for (const auto& t : c.terms) {
        if (!c.active[t.left] || !c.active[t.right]) continue;
        const Complex x = sums[t.left], y = sums[t.right];
        const double re = x.real() * y.real() + x.imag() * y.imag();
        const double ix = x.imag() * y.real() - x.real() * y.imag();
        total += (scale * t.factor) * (t.weight.real() * re - t.weight.imag() * ix);
    }
    return total;
}

// The amplitudes of the last run reduced with `root_factors` (a root
// without a factor does not contribute) into the values of physical
// helicity `h` over the selected colour components, scaled by
// `output_scale`: the coherent groups' weighted squared sums, or their
// colour contraction on a contracted colour axis.
[[nodiscard]] Result<amplitude::ResolvedComponents> reduce_materialized_helicity_resolved(
    const amplitude::AmplitudeEvaluator& evaluator, std::uint64_t n, const physics::ResolvedPhysics& physics,
    std::uint64_t h, std::span<const std::optional<Complex>> root_factors, double output_scale,
    const amplitude::IdSelection& colors);

// run_generic_stages, then the reduction and the normalisation: one value per point.
[[nodiscard]] Result<std::vector<double>> evaluate_dense_totals(CompiledRuntime& runtime,
                                                                std::span<const double> momenta, std::uint64_t n);

}  // namespace corvesta::evaluation
