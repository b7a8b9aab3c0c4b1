/*
 * Evaluates one helicity schedule at a time on the arena: the sources take the schedule's
 * helicities, chiralities and weights, its leaves run tile by tile, and a reduction lambda turns
 * each tile's amplitude planes into normalised values before the next tile overwrites them. One
 * road returns values per point and selected colour, a second assembles such blocks over a
 * helicity selection, and a third adds one total per point into the caller's span through a cached
 * reduction plan. They write to the arena's planes and to the reducer's workspace or plan cache,
 * so an arena can serve only one call at a time.
 */
#include "core/engine/evaluation/compiled_helicity_execution.hpp"

#include <algorithm>
#include <exception>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "core/evaluator/amplitude/color_contraction.hpp"
#include "core/evaluator/loaded_evaluator.hpp"
#include "core/foundations/checked.hpp"

namespace corvesta::evaluation {
namespace {

// The schedule's state for every source, in source order.
Result<std::vector<CompiledWeightedSourceState>> weighted_source_states(
    const helicity_lane::MaterializedHelicitySchedule& schedule, const std::vector<CompiledSource>& sources) {
    // Sources and states are paired by position alone, so the counts must agree before the loop
    // indexes both with i.
    if (schedule.source_states.size() != sources.size())
        return fail_invalid_argument(fmt::format("runtime source-state count {} does not match source count {}",
                                                 schedule.source_states.size(), sources.size()));
    std::vector<CompiledWeightedSourceState> states;
    states.reserve(sources.size());
    for (std::size_t i = 0; i < sources.size(); ++i) {
        // The arena's descriptor is copied and only the copy's helicity and chirality are
        // replaced, so the default states kept in the arena survive the run.
        CompiledWeightedSourceState state{sources[i].descriptor, schedule.source_states[i].factor};
        state.state.helicity = schedule.source_states[i].helicity;
        state.state.chirality = schedule.source_states[i].chirality;
        states.push_back(state);
    }
    return states;
}

// G_g(p): the occupied members' amplitudes times their factors, summed from
// 0 in member order, each product (re fr - im fi, re fi + im fr) unfused.
// Read in place from a tile's amplitude planes (root m of tile point p at
// m × pitch + p).
Complex group_value(const CompiledAmplitudeTile& t, std::uint32_t p, const amplitude::CoherentAmplitudeGroup& g,
                    const std::vector<std::optional<Complex>>& factors) {
    // The caller guarantees that each member lies below both the factor count and the component
    // count. With pitch 32, member 2 at tile point 5 is read at 2 × 32 + 5 = 69. An amplitude 1 +
    // 2i with factor 0 + 1i contributes -2 to re and 1 to im.
    double re = 0.0, im = 0.0;
    for (std::uint64_t m : g.members) {
        // A root without a factor plays no part in this helicity; a group with no occupied member
        // sums to exactly zero.
        if (!factors[m]) continue;
        const Complex x(t.real[m * t.pitch + p], t.imaginary[m * t.pitch + p]);
        const double fr = factors[m]->real(), fi = factors[m]->imag();
        re = re + (x.real() * fr - x.imag() * fi);
        im = im + (x.real() * fi + x.imag() * fr);
    }
    return {re, im};
}

}  // namespace

// Values come back point-major, one per selected colour, for the single helicity h. With a lane
// the leaves come from the schedule's selector domain, narrowed by `sectors`; without one the
// arena's full schedule runs and `sectors` is not consulted.
Result<amplitude::ResolvedComponents> evaluate_direct_arena_helicity(
    CompiledDirectArena& arena, const HelicityLane* lane, const engine::MomentumBatch& batch,
    const physics::ResolvedPhysics& physics, const amplitude::IdSelection& colors,
    const std::optional<std::vector<std::uint64_t>>& sectors,
    const helicity_lane::MaterializedHelicitySchedule& schedule, std::uint64_t h, double* reduction_seconds) {
    amplitude::ResolvedComponents r;
    CORVESTA_TRY(amplitude::resolve_selected_ids(colors, physics.color_index_by_id, "color component", r.colors));
    r.helicities = {h};
    const std::uint64_t n = batch.point_count();
    r.points = n;
    const std::uint64_t s_count = r.colors.size();
    const auto values = checked_mul<std::uint64_t>(n, s_count);
    if (!values) return fail_invalid_argument("resolved shape overflows usize");
    CORVESTA_TRY(evaluator::assign_zeroed(r.values, *values, "resolved values"));
    const std::uint64_t domain = schedule.selector_domain_id;
    // Keeps a share of the narrowed schedule for the whole call: its cache is bounded and may drop
    // the entry, while `run` is only a raw pointer into it.
    std::shared_ptr<const CompiledDirectArenaSchedule> selected;
    const CompiledDirectArenaSchedule* run = &arena.schedule;
    if (lane != nullptr) {
        selected = CORVESTA_TRY(prepare_compiled_direct_arena_sector_schedule(arena, lane->arena_schedules,
                                                                              lane->sector_schedules, domain, sectors));
        const auto own = lane->arena_schedules.find(domain);
        // A null `selected` means no sector selection, and then the domain's own schedule is
        // required. The test must come before the assignment below, which dereferences `own`
        // exactly in that case.
        if (!selected && own == lane->arena_schedules.end())
            return fail_integrity(fmt::format(
                "compiled Direct-Arena has no cold-bound helicity schedule for selector domain {}", domain));
        run = selected ? selected.get() : &own->second;
    }
    // An empty batch returns here with its ids resolved and its schedule found, so an unknown
    // colour or domain still fails, but the shape checks below are not reached.
    if (n == 0) return r;
    const std::vector<CompiledSource>& sources = arena.inputs.sources;
    const std::vector<CompiledWeightedSourceState> states = CORVESTA_TRY(weighted_source_states(schedule, sources));
    amplitude::AmplitudeEvaluator& e = arena.reducer;
    const std::uint64_t k = arena.amplitude_components;
    if (k != e.component_count)
        return fail_invalid_argument(
            fmt::format("direct amplitude plane count is {}, expected {}", k, e.component_count));
    // group_value indexes the factors with the same root number as the planes, so there must be
    // one entry per amplitude component, occupied or not.
    if (schedule.root_factors.size() != k)
        return fail_integrity(
            fmt::format("helicity recurrence route table has {} roots, expected {}", schedule.root_factors.size(), k));
    if (h >= physics.helicity_count())
        return fail_selector(fmt::format("runtime helicity index {} is out of range", h));
    // With planes of exactly k × pitch values and, as checked next, members below k, the largest
    // index read is (k - 1) × pitch + pitch - 1, the last element. These checks run once here
    // because the point loops make none.
    const auto planes = checked_mul<std::uint64_t>(k, arena.pitch);
    if (!planes || arena.amplitude_real.size() != *planes || arena.amplitude_imaginary.size() != *planes)
        return fail_internal("compiled Direct-Arena amplitude planes do not match their shape");
    const std::uint64_t c_count = physics.color_count();
    for (const auto& g : e.coherent_groups)
        for (std::uint64_t m : g.members)
            if (m >= k) return fail_internal("coherent group member lies outside the amplitude planes");
    const double norm = arena.inputs.normalization_factor;
    std::vector<double> buffer;
    // One slot per physical colour, not per selected colour, reused for each point; the selection
    // is applied only when a point's values are copied out.
    CORVESTA_TRY(evaluator::assign_zeroed(buffer, c_count, "resolved colour buffer"));
    if (!e.contraction) {
        if (!e.coherent)
            return fail_invalid_argument("materialized helicity reduction requires coherent amplitude-group metadata");
        struct Contributing {
            const amplitude::CoherentAmplitudeGroup* group;
            std::vector<physics::ColorWeight> terms;
        };
        // The groups that take part in h are found once, before any tile runs, each with its own
        // copy of its colour weights. The entries point into the reducer's group list, which must
        // not be resized while the run is under way.
        std::vector<Contributing> contributing;
        for (const auto& g : e.coherent_groups) {
            const physics::ResolvedReductionGroup* resolved = CORVESTA_TRY(resolved_reduction_group(physics, g.id));
            if (helicity_reaches_group(g, *resolved, h, schedule.root_factors))
                contributing.push_back({&g, resolved->color_weights});
        }
        for (const auto& c : contributing)
            for (const auto& t : c.terms)
                if (t.color_index >= c_count) return fail_internal("colour term lies outside the colour axis");
        // Each tile is reduced in place before the next one runs.
        CORVESTA_TRY(run_direct_arena_tiles(
            arena, batch, *run,
            timed_tile_reduction(
                [&](const CompiledAmplitudeTile& tile) -> Status {
                    // Only the active points are reduced; a tile may hold fewer than pitch. The
                    // planes are indexed by the position i in the tile and the result by the
                    // position p in the batch: in a tile with first 64 and active 6, i = 5 is
                    // point 69.
                    for (std::uint32_t i = 0; i < tile.active; ++i) {
                        const std::uint64_t p = tile.first + i;
                        // The colour sums accumulate, so the previous point's values must be
                        // cleared first.
                        std::fill(buffer.begin(), buffer.end(), 0.0);
                        for (const auto& c : contributing) {
                            const Complex v = group_value(tile, i, *c.group, schedule.root_factors);
                            // The squared modulus is multiplied by the already formed product of
                            // group weight and normalisation. For v = 3 + 4i, weight 2 and
                            // normalisation 0.5 this gives 25 × 1 = 25, and a colour term of
                            // weight 0.5 then adds 12.5. The totals road below groups its factors
                            // the same way; regrouping only one of them could make the two differ
                            // in the last bits.
                            const double x =
                                (v.imag() * v.imag() + v.real() * v.real()) * (c.group->all_sector_weight * norm);
                            for (const auto& t : c.terms) buffer[t.color_index] += t.weight * x;
                        }
                        // Maps physical colours to selection positions: with r.colors = {2, 0},
                        // point 3 stores buffer[2] at index 6 and buffer[0] at index 7.
                        for (std::uint64_t q = 0; q < s_count; ++q) r.values[p * s_count + q] = buffer[r.colors[q]];
                    }
                    return {};
                },
                reduction_seconds),
            &states));
        return r;
    }
    // From here on the reducer has a colour contraction, so groups interfere: a point's value
    // needs all group sums together, and the terms joining them are derived once for h before the
    // tiles run.
    const ContractedHelicityTerms contracted =
        CORVESTA_TRY(contracted_helicity_terms(e, physics, h, schedule.root_factors));
    amplitude::CompiledColorContraction& contraction = *e.contraction;
    const std::uint64_t groups = e.coherent_groups.size();
    // Holds one complex sum per coherent group and is overwritten at each point. It must have its
    // size before the run, since the lambda writes it by group index.
    CORVESTA_TRY(evaluator::resize_buffer(contraction.workspace, groups, "colour contraction workspace"));
    CORVESTA_TRY(run_direct_arena_tiles(
        arena, batch, *run,
        timed_tile_reduction(
            [&](const CompiledAmplitudeTile& tile) -> Status {
                for (std::uint32_t i = 0; i < tile.active; ++i) {
                    const std::uint64_t p = tile.first + i;
                    // Inactive groups are written as zero rather than skipped, because the
                    // workspace would otherwise hold whatever an earlier use left there.
                    for (std::uint64_t g = 0; g < groups; ++g)
                        contraction.workspace[g] =
                            contracted.active[g] ? group_value(tile, i, e.coherent_groups[g], schedule.root_factors)
                                                 : Complex();
                    // The contracted value belongs to colour slot 0; the other slots are not
                    // written on this road and keep the zeros set at allocation.
                    buffer[0] = contracted_helicity_value(contraction.workspace, contracted, norm);
                    for (std::uint64_t q = 0; q < s_count; ++q) r.values[p * s_count + q] = buffer[r.colors[q]];
                }
                return {};
            },
            reduction_seconds),
        &states));
    return r;
}

// Each selected helicity is a turn of its own: `route` is asked first, and only when it returns
// nothing does the arena run. The result is ordered by point, then helicity, then colour.
Result<amplitude::ResolvedComponents> evaluate_materialized_helicity_selection(
    CompiledDirectArena& arena, const HelicityLane& lane, const engine::MomentumBatch& batch,
    const physics::ResolvedPhysics& physics, const amplitude::IdSelection& helicities,
    const amplitude::IdSelection& colors, const std::optional<std::vector<std::uint64_t>>& sectors,
    const HelicityScheduleRoute& route, double* reduction_seconds) {
    amplitude::ResolvedComponents out;
    CORVESTA_TRY(amplitude::resolve_selected_ids(helicities, physics.helicity_index_by_id, "helicity", out.helicities));
    CORVESTA_TRY(amplitude::resolve_selected_ids(colors, physics.color_index_by_id, "color component", out.colors));
    const std::uint64_t n = batch.point_count();
    out.points = n;
    const std::uint64_t nh = out.helicities.size(), nc = out.colors.size();
    // `block` is the number of values per point. Both products are checked, because either one
    // could overflow and leave the buffer too small for the copies below.
    const auto block = checked_mul<std::uint64_t>(nh, nc);
    const auto total = block ? checked_mul<std::uint64_t>(n, *block) : std::nullopt;
    if (!total) return fail_invalid_argument("resolved shape overflows usize");
    // The zeros are also results: a structurally zero helicity leaves its part of the block
    // untouched.
    CORVESTA_TRY(evaluator::assign_zeroed(out.values, *total, "resolved values"));
    for (std::uint64_t hp = 0; hp < nh; ++hp) {
        const std::uint64_t c = out.helicities[hp];
        const auto& id = physics.physics.helicities[c].id;
        if (c >= lane.schedules.size() || !lane.schedules[c])
            return fail_integrity(fmt::format("physical helicity {} has no compiled recurrence schedule", id));
        // Held for the turn: the schedule is shared with the runtime.
        const std::shared_ptr<const helicity_lane::MaterializedHelicitySchedule> schedule = lane.schedules[c];
        // No route is asked and no leaf runs for such a helicity.
        if (schedule->structural_zero) continue;
        std::optional<amplitude::ResolvedComponents> routed = CORVESTA_TRY(route(*schedule));
        amplitude::ResolvedComponents e =
            routed
                ? std::move(*routed)
                : CORVESTA_TRY(evaluate_direct_arena_helicity(arena, &lane, batch, physics, colors, sectors, *schedule,
                                                              schedule->representative_helicity, reduction_seconds));
        // The values were computed for the schedule's representative helicity, which may differ
        // from c, so the returned id is compared with the representative. The length check keeps
        // the copy below within e.values, whichever road produced them.
        if (e.helicities != std::vector<std::uint64_t>{schedule->representative_helicity} || e.colors != out.colors ||
            e.points != n || e.values.size() != n * nc)
            return fail_integrity("materialized helicity schedule returned an inconsistent resolved shape");
        // With one helicity the block already has the final layout, so it is returned without a
        // copy, relabelled from the representative to the helicity that was asked for.
        if (nh == 1) {
            e.helicities = {c};
            return e;
        }
        // Spreads the helicity's rows over the points. With 3 helicities and 2 colours a block is
        // 6 values, so point 1 of the helicity at position 2 moves from index 2 to index 1 × 6 + 2
        // × 2 = 10.
        for (std::uint64_t p = 0; p < n; ++p)
            std::copy_n(e.values.begin() + static_cast<std::ptrdiff_t>(p * nc), nc,
                        out.values.begin() + static_cast<std::ptrdiff_t>(p * *block + hp * nc));
    }
    return out;
}

}  // namespace corvesta::evaluation

namespace corvesta::evaluation {

// Totals are added to `values`, which is never cleared here: a caller wanting this helicity alone
// must pass zeros, and one summing helicities can pass the same span again. The reduction plan is
// settled before any tile runs, even for an empty batch.
Status evaluate_direct_arena_helicity_totals(CompiledDirectArena& arena, const HelicityLane* lane,
                                             const engine::MomentumBatch& batch,
                                             const physics::ResolvedPhysics& physics,
                                             const amplitude::IdSelection& colors,
                                             const helicity_lane::MaterializedHelicitySchedule& schedule,
                                             std::uint64_t h, std::span<double> values, double* reduction_seconds) {
    const std::uint64_t n = batch.point_count();
    if (values.size() != n)
        return fail_invalid_argument(
            fmt::format("materialized-helicity output has length {}, expected {}", values.size(), n));
    amplitude::AmplitudeEvaluator& e = arena.reducer;
    const std::uint64_t domain = schedule.selector_domain_id;
    const auto& components = physics.physics.color_components;
    // Only this selection may use the per-domain index, since an index entry records the physics
    // serial, the helicity and the slot but not the colours a plan was made for.
    const bool default_selection = !colors && components.size() == 1 && physics::is_contracted(components[0]);
    std::uint64_t slot = 0;
    if (default_selection) {
        // A hit also needs the plan's route table: a domain's schedule is
        // rebuilt (a process alias) under the same physics serial.
        const auto& index = e.plan_index;
        // The order of the tests matters: each size comparison guards the element access after it,
        // and plan_serves finally checks the plan itself, as the slot may since have been given to
        // another one.
        const bool hit = domain < index.size() && index[domain].occupied &&
                         index[domain].physics_serial == physics.resolution_serial && index[domain].helicity == h &&
                         index[domain].slot < e.plan_cache.size() &&
                         amplitude::plan_serves(e.plan_cache[index[domain].slot], physics.resolution_serial, h,
                                                schedule.root_factors, std::vector<std::uint64_t>{0});
        if (hit) {
            slot = index[domain].slot;
        } else {
            slot = CORVESTA_TRY(
                amplitude::reduce_materialized_helicity_routes(e, physics, h, schedule.root_factors, colors));
            // The index is sized by domain ids, which come from the artifact:
            // it grows only while they stay near the lane's own schedule
            // count; a far id simply compiles through the cache search.
            const std::uint64_t bound = 4 * (lane ? lane->arena_schedules.size() + lane->schedules.size() : 0) + 64;
            // With 3 arena schedules and 5 helicity schedules the bound is 4 × 8 + 64 = 96, so
            // domain 95 may grow the index and 96 may not. Without a lane the bound is 64. A
            // domain that is not indexed still has a valid `slot` for this call.
            if (domain < e.plan_index.size() || domain < bound) {
                if (domain >= e.plan_index.size()) e.plan_index.resize(domain + 1);
                e.plan_index[domain] = {true, physics.resolution_serial, h, slot};
            }
        }
    } else {
        slot =
            CORVESTA_TRY(amplitude::reduce_materialized_helicity_routes(e, physics, h, schedule.root_factors, colors));
    }
    if (n == 0) return {};
    const CompiledDirectArenaSchedule* run = &arena.schedule;
    if (lane != nullptr) {
        const auto own = lane->arena_schedules.find(domain);
        if (own == lane->arena_schedules.end())
            return fail_integrity(fmt::format(
                "compiled Direct-Arena has no cold-bound helicity schedule for selector domain {}", domain));
        run = &own->second;
    }
    const std::vector<CompiledSource>& sources = arena.inputs.sources;
    const std::vector<CompiledWeightedSourceState> states = CORVESTA_TRY(weighted_source_states(schedule, sources));
    const std::uint64_t k = e.component_count;
    if (arena.amplitude_components != k)
        return fail_invalid_argument(
            fmt::format("direct amplitude plane count is {}, expected {}", arena.amplitude_components, k));
    const double norm = arena.inputs.normalization_factor;
    // Scratch kept outside the lambda so that later tiles can reuse its storage. The lambda holds
    // these and the other locals by reference, so it must not outlive this call.
    std::vector<double> re, im, totals;
    return run_direct_arena_tiles(
        arena, batch, *run,
        timed_tile_reduction(
            [&](const CompiledAmplitudeTile& tile) -> Status {
                if (tile.components != k)
                    return fail_invalid_argument(
                        fmt::format("direct amplitude plane count is {}, expected {}", tile.components, k));
                if (slot >= e.plan_cache.size())
                    return fail_integrity(fmt::format("materialized-helicity direct-total plan {} is not bound", slot));
                const amplitude::MaterializedHelicityPlan& plan = e.plan_cache[slot];
                const std::uint64_t t = tile.active;
                // Keeps the writes to `values` inside the caller's span, and keeps a point index
                // below the pitch so that it cannot run into the next component's row.
                if (tile.first + t > n || tile.pitch < t)
                    return fail_internal("compiled Direct-Arena tile lies outside the batch");
                // A consistent plan never leaves its lists or the planes.
                for (const auto& g : plan.group_plans)
                    if (g.first > g.last || g.last > plan.member_routes.size() || (g.identity && g.single_root >= k))
                        return fail_internal("materialized-helicity group plan lies outside its member routes");
                for (const auto& m : plan.member_routes)
                    if (m.root >= k) return fail_internal("materialized-helicity member route lies outside the planes");
                // The sum of one group at tile point p, from a single root for an identity plan
                // and otherwise from its range of member routes. It relies on the range and root
                // checks just above.
                const auto value = [&](const amplitude::MaterializedGroupPlan& g, std::uint64_t p) -> Complex {
                    if (g.identity) {
                        const double r = tile.real[g.single_root * tile.pitch + p],
                                     i = tile.imaginary[g.single_root * tile.pitch + p];
                        // These are the terms of a full multiplication by 1 + 0i. They matter for
                        // non-finite amplitudes: an infinite i makes i * 0.0 NaN, which returning
                        // {r, i} would hide.
                        return {r - i * 0.0, r * 0.0 + i};
                    }
                    double vr = 0.0, vi = 0.0;
                    // The range is half open: first 4 and last 6 read routes 4 and 5, and equal
                    // bounds give zero.
                    for (std::uint64_t q = g.first; q < g.last; ++q) {
                        const auto& m = plan.member_routes[q];
                        const double r = tile.real[m.root * tile.pitch + p],
                                     i = tile.imaginary[m.root * tile.pitch + p];
                        vr = vr + (r * m.factor_real - i * m.factor_imaginary);
                        vi = vi + (i * m.factor_real + r * m.factor_imaginary);
                    }
                    return {vr, vi};
                };
                CORVESTA_TRY(evaluator::assign_zeroed(totals, t, "materialized-helicity totals"));
                if (!plan.contracted) {
                    // Each colour range is summed in `totals` on its own and only then added to
                    // the output, so `totals` is cleared per range. Adding the entries straight to
                    // `values` would change the order of the additions and with it the rounding.
                    for (const auto& [start, end] : plan.color_ranges) {
                        if (start > end || end > plan.color_entries.size())
                            return fail_internal("materialized-helicity colour range lies outside its entries");
                        std::fill(totals.begin(), totals.end(), 0.0);
                        for (std::uint64_t q = start; q < end; ++q) {
                            const auto& entry = plan.color_entries[q];
                            if (entry.group_plan >= plan.group_plans.size())
                                return fail_internal("materialized-helicity colour route names a missing group plan");
                            const auto& g = plan.group_plans[entry.group_plan];
                            for (std::uint64_t p = 0; p < t; ++p) {
                                const Complex v = value(g, p);
                                totals[p] +=
                                    ((v.imag() * v.imag() + v.real() * v.real()) * (g.all_sector_weight * norm)) *
                                    entry.weight;
                            }
                        }
                        for (std::uint64_t p = 0; p < t; ++p) values[tile.first + p] += totals[p];
                    }
                    return {};
                }
                // Every group sum is stored first, because a term reads two groups and a group may
                // occur in several terms. Rows are t long here, not pitch: with t = 6, group 2 at
                // point 1 sits at 2 × 6 + 1 = 13.
                const std::uint64_t groups = plan.group_plans.size();
                const auto rows = checked_mul<std::uint64_t>(groups, t);
                if (!rows) return fail_invalid_argument("materialized-helicity group scratch shape overflows usize");
                CORVESTA_TRY(evaluator::assign_zeroed(re, *rows, "materialized-helicity group scratch"));
                CORVESTA_TRY(evaluator::assign_zeroed(im, *rows, "materialized-helicity group scratch"));
                for (std::uint64_t g = 0; g < groups; ++g)
                    for (std::uint64_t p = 0; p < t; ++p) {
                        const Complex v = value(plan.group_plans[g], p);
                        re[g * t + p] = v.real();
                        im[g * t + p] = v.imag();
                    }
                for (const auto& term : plan.terms) {
                    if (term.left >= groups || term.right >= groups)
                        return fail_internal("materialized-helicity term names a missing group plan");
                    for (std::uint64_t p = 0; p < t; ++p) {
                        const double xr = re[term.left * t + p], xi = im[term.left * t + p];
                        const double yr = re[term.right * t + p], yi = im[term.right * t + p];
                        // r and x are the real and imaginary parts of left times the conjugate of
                        // right, and the line adding to `totals` keeps the real part of weight
                        // times that product. For left 1 + 2i and right 3 + 1i, r = 5 and x = 5;
                        // weight 2 + 1i then gives 2 × 5 - 1 × 5 = 5. Swapping left and right
                        // flips the sign of x, so their order matters when the weight is complex.
                        const double r = xr * yr + xi * yi;
                        const double x = xi * yr - xr * yi;
                        totals[p] += (norm * term.factor) * (term.weight.real() * r - term.weight.imag() * x);
                    }
                }
                // The tile's sum reaches the output only after all terms have passed their checks,
                // so a term naming a missing group leaves this tile's values unchanged.
                for (std::uint64_t p = 0; p < t; ++p) values[tile.first + p] += totals[p];
                return {};
            },
            reduction_seconds),
        &states);
}

}  // namespace corvesta::evaluation
