#include "core/engine/evaluation/compiled_direct_arena.hpp"

#include <algorithm>
#include <limits>
#include <new>
#include <optional>
#include <set>
#include <tuple>
#include <utility>

#include <fmt/format.h>

#include "core/engine/evaluation/plane_arena_contract.hpp"
#include "core/engine/topology_replay_momenta.hpp"
#include "core/evaluator/amplitude/color_replay_gather.hpp"
#include "core/engine/replay_contracts.hpp"
#include "core/engine/validation/generic_dag_validation.hpp"
#include "core/evaluator/serialized_tree.hpp"
#include "core/foundations/checked.hpp"
#include "core/foundations/digest.hpp"

namespace corvesta::evaluation {

namespace {

using evaluator::CompiledComplex;
using evaluator::CompiledPlaneArenaStageManifest;
using evaluator::GenericSerializedStageEvaluatorManifest;

std::unexpected<CorvestaError> integrity(std::string m) { return std::unexpected(CorvestaError::integrity(m)); }
std::unexpected<CorvestaError> internal(std::string m) { return std::unexpected(CorvestaError::internal(m)); }
std::unexpected<CorvestaError> invalid(std::string m) { return std::unexpected(CorvestaError::invalid_argument(m)); }

// Planes are sized once, at load; a size the machine cannot hold is an
// error, never an abort.
Status allocate_planes(std::vector<double>& planes, std::uint64_t components, std::uint32_t pitch, std::string_view what) {
    const auto length = checked_mul<std::uint64_t>(components, pitch);
    if (!length) return internal(fmt::format("compiled Direct-Arena {} size overflows", what));
    try {
        planes.assign(*length, 0.0);
    } catch (const std::bad_alloc&) {
        return internal(fmt::format("could not allocate compiled Direct-Arena {} of {} values", what, *length));
    } catch (const std::length_error&) {
        return internal(fmt::format("could not allocate compiled Direct-Arena {} of {} values", what, *length));
    }
    return {};
}

// Until the replay and helicity-materialisation roads of the arena exist,
// each is refused by name rather than evaluated without its replay.
// The amplitude stage's gather and the evaluator set's colour replay
// contract must describe the same mappings: the contract is what the
// artifact proves, the gather is what runs.
Status check_color_topology_replay_proof(const manifest_records::ExecutionManifest& m,
                                         const amplitude::AmplitudeEvaluator& reducer) {
    const bool active = m.compiled.color_topology_replay && m.compiled.color_topology_replay->enabled;
    if (!active) {
        if (reducer.amplitude_gather)
            return std::unexpected(CorvestaError::artifact("amplitude color replay is present without its proof certificate"));
        return {};
    }
    const auto contract = CORVESTA_TRY(engine::check_color_topology_replay_binding(
        m.compiled.color_topology_replay ? &*m.compiled.color_topology_replay : nullptr, m.color_accuracy));
    if (!reducer.amplitude_gather)
        return std::unexpected(CorvestaError::artifact("color topology replay proof has no amplitude-level gather"));
    const auto& mappings = reducer.amplitude_gather->mappings;
    bool same = mappings.size() == contract.label_permutations.size();
    for (std::size_t i = 0; same && i < mappings.size(); ++i) {
        const auto& pairs = contract.label_permutations[i];
        same = pairs.size() == mappings[i].moves.size();
        for (std::size_t k = 0; same && k < pairs.size(); ++k)
            same = pairs[k].representative_label == mappings[i].moves[k].first &&
                   pairs[k].sector_label == mappings[i].moves[k].second;
    }
    if (!same) return std::unexpected(CorvestaError::artifact("color topology replay proof and amplitude gather mappings disagree"));
    return {};
}

Status refuse_unbuilt_routes(const manifest_records::ExecutionManifest& m) {
    const auto compatibility = [](std::string_view what) {
        return std::unexpected(CorvestaError::compatibility(
            fmt::format("the compiled Direct-Arena of this build does not run {}; regenerate the artifact without it", what)));
    };
    if (m.compiled.lc_topology_replay && m.compiled.lc_topology_replay->enabled) return compatibility("LC topology replay");
    const bool materialized = (m.compiled.helicity_recurrence && m.compiled.helicity_recurrence->materialization) ||
                              (m.runtime_schema.helicity_recurrence && m.runtime_schema.helicity_recurrence->materialization);
    if (materialized) return compatibility("materialised helicity recurrences");
    if (!m.helicity_selector_executions.empty()) return compatibility("helicity-selector executions");
    return {};
}

// The evaluator state a DirectApplication was generated from, proven by its
// digest: the descriptor's form check alone lets any well-formed digest pass.
Status check_evaluator_state(const CompiledComplex& leaf, const evaluator::ApplicationPayloadLoader& payloads) {
    const auto& app = *leaf.native_direct_application;
    if (!leaf.evaluator_state_path)
        return integrity(fmt::format("native compiled DirectApplication {} names no evaluator-state payload", leaf.function_name));
    if (!payloads)
        return integrity(fmt::format("native compiled DirectApplication {} evaluator-state payload {} cannot be read",
                                     leaf.function_name, *leaf.evaluator_state_path));
    const evaluator::ApplicationPayload payload = CORVESTA_TRY(payloads(*leaf.evaluator_state_path));
    if (sha256_hex(std::span<const std::uint8_t>(payload.bytes)) != app.evaluator_state_sha256)
        return integrity(fmt::format("native compiled DirectApplication {} evaluator-state digest does not match payload {}",
                                     leaf.function_name, *leaf.evaluator_state_path));
    return {};
}

struct PlaneKey {
    bool amplitude = false;
    bool imaginary = false;
    std::uint64_t component = 0;
    auto operator<=>(const PlaneKey&) const = default;
};

Result<CompiledDirectLeafBinding> bind_leaf(CompiledDirectArena& a, const CompiledPlaneArenaStageManifest& p,
                                            const evaluator::EvaluatorLeafLayout& layout,
                                            const evaluator::NativeLibraryLoader& libraries,
                                            const evaluator::ApplicationPayloadLoader& payloads) {
    const auto* leaf = std::get_if<CompiledComplex>(&layout.node->node());
    if (leaf == nullptr || !leaf->native_direct_application)
        return std::unexpected(CorvestaError::compatibility(
            "compiled Direct-Arena JIT plane applications are not part of this build; use a native kernel pack"));
    const auto& app = *leaf->native_direct_application;
    CORVESTA_TRY(check_evaluator_state(*leaf, payloads));
    CompiledDirectLeafBinding b;
    b.function_name = leaf->function_name;
    const std::uint64_t v = a.value_components, m = a.momentum_components, am = a.amplitude_components;
    std::set<PlaneKey> read;
    for (std::uint64_t index : layout.input_map) {
        if (index >= p.input_bindings.size()) return integrity("compiled leaf input index is outside its bindings");
        const auto& binding = p.input_bindings[index];
        const std::uint64_t g = binding.global_component;
        if (binding.kind == "value") {
            if (g >= v) return integrity(fmt::format("native compiled input binding {} is outside the value planes", index));
            b.input_planes.push_back(a.current_real.data() + g * a.pitch);
            b.input_planes.push_back(a.current_imaginary.data() + g * a.pitch);
            read.insert({false, false, g});
            read.insert({false, true, g});
        } else if (binding.kind == "momentum") {
            if (g < v || g - v >= m) return integrity("compiled leaf momentum input is outside momentum planes");
            b.input_planes.push_back(a.momentum.data() + (g - v) * a.pitch);
        } else {
            const std::uint64_t k = g - v - m;
            if (g < v + m || k >= a.inputs.model_parameter_values.size())
                return integrity(fmt::format("native compiled parameter binding {} is out of bounds", index));
            b.scalar_inputs.push_back(a.inputs.model_parameter_values.data() + k);
        }
    }
    std::set<PlaneKey> written;
    for (std::uint64_t o = layout.output_start; o < layout.output_end; ++o) {
        const std::uint64_t k = o - layout.output_start;
        if (o >= p.output_bindings.size()) return internal("compiled leaf output lies outside its stage bindings");
        const auto& binding = p.output_bindings[o];
        const bool amplitude = binding.arena == "amplitude";
        if (binding.component >= (amplitude ? am : v))
            return integrity(fmt::format("native compiled output binding {} is outside its arena", k));
        for (bool imaginary : {false, true}) {
            const PlaneKey key{amplitude, imaginary, binding.component};
            if (!written.insert(key).second)
                return integrity(fmt::format("native compiled output binding {} aliases an earlier output", k));
            if (read.contains(key)) return integrity(fmt::format("native compiled output binding {} aliases an input plane", k));
        }
        auto& re = amplitude ? a.amplitude_real : a.current_real;
        auto& im = amplitude ? a.amplitude_imaginary : a.current_imaginary;
        b.output_planes.push_back(re.data() + binding.component * a.pitch);
        b.output_planes.push_back(im.data() + binding.component * a.pitch);
    }
    const auto counts = CORVESTA_TRY(evaluator::check_native_compiled_direct_counts(
        b.input_planes.size(), b.scalar_inputs.size(), b.output_planes.size()));
    if (b.output_planes.empty()) return integrity("native compiled DirectApplication must expose an output");
    b.library = CORVESTA_TRY(libraries(leaf->library_path));
    const std::string entry_name = leaf->function_name + "_direct_application_v1";
    void* metadata_symbol =
        CORVESTA_TRY(evaluator::resolve_native_compiled_direct_symbol(*b.library, entry_name + "_metadata"));
    void* entry_symbol = CORVESTA_TRY(evaluator::resolve_native_compiled_direct_symbol(*b.library, entry_name));
    evaluator::NativeCompiledDirectApplicationMetadata record{};
    reinterpret_cast<NativeDirectApplicationMetadataFunction>(metadata_symbol)(&record);
    CORVESTA_TRY(evaluator::check_native_compiled_direct_application_metadata(
        record, counts.input_planes, counts.scalar_inputs, counts.output_planes, b.library->description()));
    // The plane tables are laid out for the lane width the descriptor
    // declares; a library built for another width would read past them.
    if (record.simd_lane_width != app.simd_lane_width)
        return integrity(fmt::format(
            "native compiled DirectApplication {} lane width {} does not match its descriptor's simd_lane_width {}",
            b.library->description(), record.simd_lane_width, app.simd_lane_width));
    b.lane_width = record.simd_lane_width;
    b.entry = reinterpret_cast<NativeDirectApplicationEntry>(entry_symbol);
    return b;
}

}  // namespace

Result<CompiledDirectArena> load_compiled_direct_arena(const manifest_records::ExecutionManifest& manifest,
                                                       const evaluator::NativeLibraryLoader& libraries,
                                                       const evaluator::ApplicationPayloadLoader& payloads,
                                                       std::uint32_t tile_points) {
    CORVESTA_TRY(validation::validate_generic_dag_execution(manifest));
    if (!CORVESTA_TRY(load_compiled_plane_arena(manifest)))
        return std::unexpected(CorvestaError::artifact(fmt::format(
            "generic DAG schema-v3 artifact for {} loaded successfully, but it has no serialized generic stage evaluators",
            manifest.process)));
    CORVESTA_TRY(refuse_unbuilt_routes(manifest));
    if (tile_points == 0) return invalid("compiled Direct-Arena tile must hold at least one point");
    CompiledDirectArena a;
    a.inputs = CORVESTA_TRY(build_compiled_runtime_inputs(manifest));
    const auto& plan = manifest.runtime_schema;
    a.pitch = tile_points;
    a.value_components = plan.value_storage.component_count;
    a.momentum_components = plan.parameter_layout.momentum_parameter_count;
    a.amplitude_components = plan.amplitude_stage.output_count;
    // The current space is the value-storage space, and the working row
    // starts with it: both see the sources at the same components.
    if (a.inputs.momentum_block_offset != a.value_components)
        return integrity("compiled Direct-Arena current space differs from the value storage");
    CORVESTA_TRY(allocate_planes(a.current_real, a.value_components, a.pitch, "current planes"));
    CORVESTA_TRY(allocate_planes(a.current_imaginary, a.value_components, a.pitch, "current planes"));
    CORVESTA_TRY(allocate_planes(a.amplitude_real, a.amplitude_components, a.pitch, "amplitude planes"));
    CORVESTA_TRY(allocate_planes(a.amplitude_imaginary, a.amplitude_components, a.pitch, "amplitude planes"));
    CORVESTA_TRY(allocate_planes(a.momentum, a.momentum_components, a.pitch, "momentum planes"));
    CORVESTA_TRY(evaluator::resize_buffer(a.row, a.inputs.row_length, "compiled Direct-Arena working row"));
    const auto& artifacts = *manifest.compiled.stage_evaluators;
    a.reducer = CORVESTA_TRY(amplitude::build_amplitude_evaluator(plan.amplitude_stage, artifacts.amplitude_stage));
    CORVESTA_TRY(check_color_topology_replay_proof(manifest, a.reducer));
    if (a.reducer.component_count != a.amplitude_components)
        return integrity("compiled Direct-Arena amplitude planes do not match the amplitude reducer");
    std::vector<const GenericSerializedStageEvaluatorManifest*> stages;
    for (const auto& stage : artifacts.stages) stages.push_back(&stage);
    stages.push_back(&artifacts.amplitude_stage);
    for (const auto* stage : stages) {
        const auto layout = CORVESTA_TRY(evaluator::build_evaluator_leaf_layout(stage->evaluator));
        for (const auto& leaf : layout)
            a.leaves.push_back(CORVESTA_TRY(bind_leaf(a, *stage->compiled_plane_arena, leaf, libraries, payloads)));
    }
    return a;
}

Status run_direct_arena(CompiledDirectArena& a, std::span<const double> momenta, std::uint64_t n) {
    const engine::MomentumBatch batch =
        CORVESTA_TRY(engine::MomentumBatch::flat(momenta, n, a.inputs.external_leg_count, std::nullopt));
    return run_direct_arena(a, batch);
}

Status run_direct_arena(CompiledDirectArena& a, const engine::MomentumBatch& batch) {
    const std::uint64_t n = batch.point_count();
    if (batch.leg_count() != a.inputs.external_leg_count)
        return invalid(fmt::format("momentum batch has {} legs, expected {}", batch.leg_count(), a.inputs.external_leg_count));
    const std::uint64_t am = a.amplitude_components;
    const auto amplitudes = checked_mul<std::uint64_t>(n, am);
    if (!amplitudes) return invalid("generic amplitude output dimensions overflow");
    CORVESTA_TRY(evaluator::resize_buffer(a.reducer.amplitude_outputs, *amplitudes, "amplitude outputs"));
    const std::uint64_t v = a.value_components;
    for (std::uint64_t first = 0; first < n; first += a.pitch) {
        const auto active = static_cast<std::uint32_t>(std::min<std::uint64_t>(a.pitch, n - first));
        for (std::uint32_t p = 0; p < active; ++p) {
            CORVESTA_TRY(fill_generic_row(a.inputs, batch.point(first + p), a.row));
            for (const CompiledSource& s : a.inputs.sources) {
                if (s.end > v) return internal("compiled Direct-Arena source lies outside the current planes");
                for (std::uint64_t c = s.start; c < s.end; ++c) {
                    a.current_real[c * a.pitch + p] = a.row[c].real();
                    a.current_imaginary[c * a.pitch + p] = a.row[c].imag();
                }
            }
            for (std::uint64_t c = 0; c < a.momentum_components; ++c) a.momentum[c * a.pitch + p] = a.row[v + c].real();
        }
        for (CompiledDirectLeafBinding& leaf : a.leaves) {
            const std::int32_t status = leaf.entry(
                leaf.input_planes.data(), static_cast<std::uint32_t>(leaf.input_planes.size()), leaf.scalar_inputs.data(),
                static_cast<std::uint32_t>(leaf.scalar_inputs.size()), leaf.output_planes.data(),
                static_cast<std::uint32_t>(leaf.output_planes.size()), 0, active);
            ++a.counters.leaf_calls;
            if (status != 0)
                return std::unexpected(CorvestaError::evaluation(fmt::format(
                    "native compiled DirectApplication {} failed with status {} on a tile of {} points", leaf.function_name,
                    status, active)));
        }
        for (std::uint64_t c = 0; c < am; ++c)
            for (std::uint32_t p = 0; p < active; ++p)
                a.reducer.amplitude_outputs[(first + p) * am + c] =
                    Complex(a.amplitude_real[c * a.pitch + p], a.amplitude_imaginary[c * a.pitch + p]);
        ++a.counters.tiles;
        a.counters.points += active;
    }
    return {};
}

Status run_direct_arena_color_replay(CompiledDirectArena& a, const engine::MomentumBatch& batch, std::vector<double>& scratch) {
    amplitude::AmplitudeEvaluator& e = a.reducer;
    const std::uint64_t n = batch.point_count();
    const std::uint64_t legs = a.inputs.external_leg_count;
    CORVESTA_TRY(amplitude::require_replay_amplitude_gather(e, n));
    const std::uint64_t mappings = e.amplitude_gather->mappings.size();
    for (std::uint64_t m = 0; m < mappings; ++m) {
        const auto& moves = e.amplitude_gather->mappings[m].moves;
        if (moves.empty()) {
            CORVESTA_TRY(run_direct_arena(a, batch));
        } else {
            CORVESTA_TRY(engine::replay_lc_topology_momenta(batch, legs, moves, scratch));
            const engine::MomentumBatch permuted = CORVESTA_TRY(engine::MomentumBatch::flat(scratch, n, legs, std::nullopt));
            CORVESTA_TRY(run_direct_arena(a, permuted));
        }
        CORVESTA_TRY(amplitude::replay_generic_amplitude_outputs(e, n, m));
    }
    return {};
}

Result<std::vector<double>> evaluate_direct_arena_totals(CompiledDirectArena& a, std::span<const double> momenta,
                                                         std::uint64_t n) {
    CORVESTA_TRY(run_direct_arena(a, momenta, n));
    std::vector<double> totals(n);
    CORVESTA_TRY(amplitude::reduce_generic_amplitudes(a.reducer, n, totals, std::nullopt));
    for (double& t : totals) t *= a.inputs.normalization_factor;
    return totals;
}

}  // namespace corvesta::evaluation
