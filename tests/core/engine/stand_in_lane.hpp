// A lane that exists only in the tests: it evaluates a point as a fixed,
// selection-dependent function of its momenta and records every call, so the
// facade's checks, grouping and dispatch can be tested before any real lane
// is built.
#pragma once

#include <cmath>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/engine/native_runtime_writer.hpp"
#include "core/engine/native_runtime.hpp"

namespace corvesta::engine::testing {

// Supplies a fake evaluation lane whose results are simple arithmetic on momenta and selected ids,
// so a test can work out the expected number by hand. Plain, resolved and profiled evaluations
// share one point formula, which keeps their values comparable. A test builds physics with
// consecutive indices, installs the lane into a runtime, sets a failure or arena counters if
// wanted, then calls through the runtime and inspects what the lane recorded. The lane reads the
// physics from the runtime on evaluation, so the runtime must hold it by then.
struct StandInCall {
    std::uint64_t point_count = 0;
    std::optional<IdSet> helicities;
    std::optional<IdSet> colors;
};

// The value of one point: a weight per selected id times the leg sum, so
// every selection and every momentum component shows in the result.
inline double stand_in_point_value(const MomentumPointView& view, const physics::ResolvedPhysics& physics,
                                   const IdSet* helicities, const IdSet* colors) {
    double legs = 0.0;
    for (std::size_t l = 0; l < view.leg_count(); ++l) {
        const auto p = *view.leg(l);
        // The leg factor makes swapped legs show, and the unequal component factors do the same
        // for swapped components. Momentum (8, 4, 4, 8) gives 8 + 2 + 1 + 1 = 12 as the first leg
        // and 24 as the second.
        legs += (l + 1) * (p[0] + 0.5 * p[1] + 0.25 * p[2] + 0.125 * p[3]);
    }
    double weight = 0.0;
    for (const auto& h : physics.physics.helicities) {
        // A null set means no filter, while an empty set rejects every id and leaves the weight at
        // 0.
        if (helicities && !helicities->contains(h.id)) continue;
        for (const auto& c : physics.physics.color_components) {
            const std::string& id = physics::color_component_id(c);
            if (colors && !colors->contains(id)) continue;
            // Helicity index 1 with colour index 2 adds 2 * 1.2 = 2.4. Weights add up over pairs,
            // so resolved values summed over a selection match the plain value up to rounding.
            weight += std::pow(2.0, static_cast<double>(h.index)) *
                      (1.0 + 0.1 * static_cast<double>(physics::color_component_index(c)));
        }
    }
    return weight * legs;
}

class StandInLane : public LaneEntryPoints {
public:
    std::vector<StandInCall> calls;
    // When set, evaluate and evaluate_resolved_profiled return this error; the other two
    // evaluations do not consult it.
    std::optional<CorvestaError> fail_with;
    // A compiled Direct-Arena's running counters: present, every plain
    // evaluation moves them by a fixed amount per point.
    std::optional<DirectArenaSnapshot> arena;
    // Counted apart from calls, because the resolved evaluations append nothing there.
    std::uint64_t resolved_profiled_calls = 0;

    Status evaluate(NativeRuntime& runtime, const MomentumBatch& batch, const LaneSelection& selection,
                    std::span<double> output) override {
        const auto [helicities, colors] = selection;
        // The id sets are copied because the selection only points to them and the record outlives
        // the call. Recording comes before the failure check, so a refused call is still listed.
        calls.push_back({batch.point_count(), helicities ? std::optional(*helicities) : std::nullopt,
                         colors ? std::optional(*colors) : std::nullopt});
        if (fail_with) return std::unexpected(*fail_with);
        // The counters move only once the forced failure is ruled out, but before the output
        // length is checked. With 3 points of 2 legs, source_bytes grows by 144 and momentum_bytes
        // by 192, while the parameter, call and boundary steps stay the same for any batch size.
        if (arena) {
            const std::uint64_t n = batch.point_count();
            arena->source_bytes += 16 * 3 * n;
            arena->momentum_bytes += 8 * 4 * batch.leg_count() * n;
            arena->parameter_bytes += 16 * 2;
            arena->state_clear_bytes += 16 * 5 * n;
            arena->call_count += 2;
            arena->boundary_input_bytes += 100;
        }
        if (output.size() != batch.point_count())
            return std::unexpected(CorvestaError::internal("stand-in output length"));
        for (std::uint64_t p = 0; p < batch.point_count(); ++p)
            output[p] = stand_in_point_value(batch.point(p), *runtime_physics(runtime), helicities, colors);
        return {};
    }

    Result<ResolvedLaneValues> evaluate_resolved(NativeRuntime& runtime, const MomentumBatch& batch,
                                                 const LaneSelection& selection) override {
        const auto [helicities, colors] = selection;
        const auto& physics = *runtime_physics(runtime);
        ResolvedLaneValues out;
        out.point_count = batch.point_count();
        // Indices follow the order of the physics lists, not of the selection, and a selected id
        // the physics lacks adds no entry.
        for (const auto& h : physics.physics.helicities)
            if (!helicities || helicities->contains(h.id)) out.helicity_indices.push_back(h.index);
        for (const auto& c : physics.physics.color_components)
            if (!colors || colors->contains(physics::color_component_id(c)))
                out.color_indices.push_back(physics::color_component_index(c));
        // Colour runs fastest, then helicity, then point. With 2 helicities and 3 colours
        // selected, point 1, second helicity, first colour lands at 1 * 6 + 1 * 3 + 0 = 9.
        for (std::uint64_t p = 0; p < batch.point_count(); ++p)
            for (auto h : out.helicity_indices)
                for (auto c : out.color_indices) {
                    // The stored index is used as a position in the list, so each entry's index
                    // must equal its place there, as stand_in_physics arranges. One-element sets
                    // isolate a single pair's contribution.
                    const IdSet hs{physics.physics.helicities[h].id};
                    const IdSet cs{physics::color_component_id(physics.physics.color_components[c])};
                    out.values.push_back(stand_in_point_value(batch.point(p), physics, &hs, &cs));
                }
        return out;
    }

    Result<std::pair<std::vector<double>, EvaluationProfile>> evaluate_profiled(
        NativeRuntime& runtime, std::span<const std::vector<FourMomentum>> points,
        const LaneSelection& selection) override {
        const auto [helicities, colors] = selection;
        calls.push_back({points.size(), helicities ? std::optional(*helicities) : std::nullopt,
                         colors ? std::optional(*colors) : std::nullopt});
        std::vector<double> values;
        for (const auto& legs : points)
            values.push_back(
                stand_in_point_value(MomentumPointView::owned(legs), *runtime_physics(runtime), helicities, colors));
        EvaluationProfile profile;
        profile.final_output_copy_value_count = points.size();
        // Integer division ties the reported capacity to the batch size: 3 points give 21, and
        // more than 64 give 0.
        profile.compiled_direct_arena_minimum_effective_tile_capacity = 64 / points.size();
        return std::pair{std::move(values), std::move(profile)};
    }

    Result<std::pair<ResolvedLaneValues, EvaluationProfile>> evaluate_resolved_profiled(
        NativeRuntime& runtime, std::span<const std::vector<FourMomentum>> points,
        const LaneSelection& selection) override {
        ++resolved_profiled_calls;
        if (fail_with) return std::unexpected(*fail_with);
        auto batch = MomentumBatch::from_points(points, runtime.external_leg_count());
        if (!batch) return std::unexpected(batch.error());
        auto resolved = evaluate_resolved(runtime, *batch, selection);
        if (!resolved) return std::unexpected(resolved.error());
        EvaluationProfile profile;
        profile.resolved_materialized_component_count = resolved->values.size();
        return std::pair{std::move(*resolved), std::move(profile)};
    }

    Result<std::optional<DirectArenaSnapshot>> direct_arena_snapshot(const NativeRuntime&) override { return arena; }

private:
    // The facade holds the physics for the call; the runtime keeps it too.
    static const physics::ResolvedPhysics* runtime_physics(NativeRuntime& runtime) {
        return runtime.resolved_physics().get();
    }
};

// Resolved physics with `helicities` helicity configurations "h0".. and
// `colors` LC flows "c0".., everything computed and complete unless changed.
inline std::shared_ptr<physics::ResolvedPhysics> stand_in_physics(std::size_t helicities, std::size_t colors) {
    auto resolved = std::make_shared<physics::ResolvedPhysics>();
    auto& p = resolved->physics;
    p.color_accuracy = physics::ColorAccuracy::Lc;
    p.coverage.helicities = "complete";
    p.coverage.color = "complete";
    p.selectors.helicity = true;
    p.selectors.color_flow = true;
    for (std::size_t i = 0; i < helicities; ++i) {
        physics::Helicity h;
        h.id = "h" + std::to_string(i);
        h.index = i;
        h.computed = true;
        p.helicities.push_back(h);
        // The map must agree with both the index and the list position, so an id lookup leads to
        // the same entry.
        resolved->helicity_index_by_id[h.id] = i;
    }
    for (std::size_t i = 0; i < colors; ++i) {
        physics::LcColorFlow c;
        c.id = "c" + std::to_string(i);
        c.index = i;
        c.computed = true;
        p.color_components.push_back(c);
        resolved->color_index_by_id[c.id] = i;
    }
    return resolved;
}

// A runtime of `legs` legs with the stand-in lane installed; the lane stays
// owned by the runtime and is returned for inspection.
inline StandInLane& install_stand_in_lane(NativeRuntime& runtime) {
    auto lane = std::make_unique<StandInLane>();
    // The reference is taken before ownership moves. Moving the pointer leaves the lane object in
    // place, so the reference holds for as long as the runtime keeps this lane.
    StandInLane& ref = *lane;
    NativeRuntimeWriter(runtime).dispatch().entry_points = std::move(lane);
    return ref;
}

}  // namespace corvesta::engine::testing
