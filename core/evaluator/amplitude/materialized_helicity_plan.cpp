/*
 * Finds or builds the plan that reduces one physical helicity from amplitude roots carrying
 * optional complex factors. The entry point checks its input, resolves the colour selection and
 * flattens the present factors into a key, which it compares with the plans cached in the
 * evaluator. On a miss a new plan is built and appended, or overwrites an older one in turn once
 * the cache is full. The result is a slot number, which stays tied to that plan only until the
 * slot is overwritten.
 */
#include "core/evaluator/amplitude/materialized_helicity_plan.hpp"

#include <algorithm>
#include <bit>
#include <exception>
#include <utility>

#include <fmt/format.h>

#include "core/evaluator/amplitude/amplitude_evaluator.hpp"
#include "core/evaluator/amplitude/color_contraction.hpp"
#include "core/evaluator/amplitude/resolved_amplitudes.hpp"
#include "core/physics/resolved_physics.hpp"

namespace corvesta::amplitude {
namespace {

// Plain equality would treat 0.0 and -0.0 as the same factor, and a NaN would never match itself,
// so its plan would be rebuilt on each call.
bool same_bits(double a, double b) { return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b); }

// The size test comes before the loop because the loop indexes both lists with the same counter.
bool same_key(const MaterializedHelicityPlan& plan, const physics::ResolvedPhysics& physics, std::uint64_t h,
              const std::vector<MaterializedMemberRoute>& key, const std::vector<std::uint64_t>& colors) {
    if (plan.physics_serial != physics.resolution_serial || plan.helicity != h || plan.colors != colors ||
        plan.root_factors.size() != key.size())
        return false;
    for (std::size_t i = 0; i < key.size(); ++i) {
        const auto& a = plan.root_factors[i];
        const auto& b = key[i];
        if (a.root != b.root || !same_bits(a.factor_real, b.factor_real) ||
            !same_bits(a.factor_imaginary, b.factor_imaginary))
            return false;
    }
    return true;
}

// Compacts the coherent groups to those that contribute at helicity h, then expresses the colour
// sum in positions of that compact list. The evaluator is only read, so a failure leaves its cache
// as it was.
Result<MaterializedHelicityPlan> build_plan(const AmplitudeEvaluator& e, const physics::ResolvedPhysics& physics,
                                            std::uint64_t h,
                                            const std::vector<std::optional<std::complex<double>>>& root_factors,
                                            std::vector<MaterializedMemberRoute> key,
                                            std::vector<std::uint64_t> colors) {
    MaterializedHelicityPlan plan;
    plan.physics_serial = physics.resolution_serial;
    plan.helicity = h;
    // Per coherent group, the group plan position (none when not planned).
    std::vector<std::optional<std::uint64_t>> planned(e.coherent_groups.size());
    // Gets one entry per coherent group, skipped ones included, so that records[g] lines up with
    // planned[g]. The pointers refer into the physics map and are not kept in the plan.
    std::vector<const physics::ResolvedReductionGroup*> records;
    for (std::size_t g = 0; g < e.coherent_groups.size(); ++g) {
        const CoherentAmplitudeGroup& group = e.coherent_groups[g];
        const auto found = physics.resolved_reduction_groups.find(group.id);
        if (found == physics.resolved_reduction_groups.end())
            return fail_invalid_argument(fmt::format("resolved metadata is missing coherent group {}", group.id));
        records.push_back(&found->second);
        const auto& mask = found->second.helicity_mask;
        // A helicity beyond the end of the mask counts as inactive, not as an error.
        if (h >= mask.size() || mask[h] == 0) continue;
        const std::uint64_t first = plan.member_routes.size();
        // A member without a factor is skipped, but one outside the table is a fault. Members 2,
        // 5, 7 with factors on 2 and 7 give two routes, stored as the half-open range first to
        // first + 2.
        for (std::uint64_t m : group.members) {
            if (m >= root_factors.size())
                return fail_integrity(
                    fmt::format("coherent group {} references missing amplitude root {}", group.id, m));
            if (const auto& f = root_factors[m]) plan.member_routes.push_back({f->real(), f->imag(), m});
        }
        const std::uint64_t last = plan.member_routes.size();
        // A group with no routes stays unplanned, so the colour step below leaves it out.
        if (last == first) continue;
        const MaterializedMemberRoute& one = plan.member_routes[first];
        // True only for a single route whose factor is exactly 1 + 0i, where the group sum is that
        // root unchanged; an imaginary part of -0.0 does not qualify.
        const bool identity =
            last - first == 1 && same_bits(one.factor_real, 1.0) && same_bits(one.factor_imaginary, 0.0);
        planned[g] = plan.group_plans.size();
        plan.group_plans.push_back({identity, one.root, first, last, group.all_sector_weight});
    }
    if (!e.contraction) {
        if (!e.coherent)
            return fail_invalid_argument("materialized helicity reduction requires coherent amplitude-group metadata");
        for (std::uint64_t c : colors) {
            // Each selected colour gets one range, in selection order. A colour that no planned
            // group feeds gets an empty range, so ranges and colours stay aligned.
            const std::uint64_t start = plan.color_entries.size();
            for (std::size_t g = 0; g < planned.size(); ++g) {
                if (!planned[g]) continue;
                for (const auto& t : records[g]->color_weights)
                    if (t.color_index == c) plan.color_entries.push_back({*planned[g], t.weight});
            }
            plan.color_ranges.emplace_back(start, plan.color_entries.size());
        }
    } else {
        const auto& components = physics.physics.color_components;
        if (components.size() != 1 || !physics::is_contracted(components[0]))
            return fail_invalid_argument(
                "materialized-helicity color contraction requires one contracted color component");
        if (e.coherent_groups.size() != e.contraction->group_count)
            return fail_invalid_argument("colour contraction group count does not match coherent groups");
        // The one contracted component has index 0, so an empty selection is refused as well.
        if (colors != std::vector<std::uint64_t>{0})
            return fail_selector("materialized-helicity color selection does not match the contracted axis");
        plan.contracted = true;
        for (const ColorContractionTerm& t : CORVESTA_TRY(logical_contraction_terms(*e.contraction))) {
            if (t.left >= planned.size() || t.right >= planned.size())
                return fail_internal("colour contraction term lies outside the coherent groups");
            // A term needs both of its groups, so it is dropped if either is unplanned. With
            // groups 0 and 2 planned at positions 0 and 1, term (0,2) becomes (0,1) and term (1,2)
            // disappears.
            if (planned[t.left] && planned[t.right])
                plan.terms.push_back({*planned[t.left], *planned[t.right], t.weight, t.factor});
        }
    }
    plan.root_factors = std::move(key);
    plan.colors = std::move(colors);
    return plan;
}

}  // namespace

// Matches a plan against the sparse factor table directly, without building a key. The plan's
// entries are in ascending root order, so one forward pass is enough.
bool plan_serves(const MaterializedHelicityPlan& plan, std::uint64_t physics_serial, std::uint64_t h,
                 const std::vector<std::optional<std::complex<double>>>& root_factors,
                 const std::vector<std::uint64_t>& colors) {
    if (plan.physics_serial != physics_serial || plan.helicity != h || plan.colors != colors) return false;
    std::size_t i = 0;
    for (std::uint64_t m = 0; m < root_factors.size(); ++m) {
        const auto& f = root_factors[m];
        if (!f) continue;
        if (i == plan.root_factors.size()) return false;
        const auto& a = plan.root_factors[i++];
        if (a.root != m || !same_bits(a.factor_real, f->real()) || !same_bits(a.factor_imaginary, f->imag()))
            return false;
    }
    // Entries left over mean the plan uses a root the table no longer supplies: a plan for roots 1
    // and 4 does not serve a table holding only root 1.
    return i == plan.root_factors.size();
}

Result<std::uint64_t> reduce_materialized_helicity_routes(
    AmplitudeEvaluator& e, const physics::ResolvedPhysics& physics, std::uint64_t h,
    const std::vector<std::optional<std::complex<double>>>& root_factors, const IdSelection& colors) {
    if (root_factors.size() != e.component_count)
        return fail_integrity(fmt::format("helicity recurrence route table has {} roots, expected {}",
                                          root_factors.size(), e.component_count));
    const std::uint64_t helicities = physics.helicity_count();
    if (h >= helicities) return fail_selector(fmt::format("runtime helicity index {} is out of range", h));
    std::vector<std::uint64_t> selected;
    CORVESTA_TRY(resolve_selected_ids(colors, physics.color_index_by_id, "color component", selected));
    // The capacity follows the helicity count within 16 to 512 and never shrinks: 4 helicities
    // give 16, 100 give 100, 2000 give 512.
    e.plan_cache_capacity =
        std::max(e.plan_cache_capacity, std::min<std::uint64_t>(std::max<std::uint64_t>(helicities, 16), 512));
    std::vector<MaterializedMemberRoute> key;
    for (std::uint64_t m = 0; m < root_factors.size(); ++m)
        if (const auto& f = root_factors[m]) key.push_back({f->real(), f->imag(), m});
    for (std::uint64_t slot = 0; slot < e.plan_cache.size(); ++slot)
        if (same_key(e.plan_cache[slot], physics, h, key, selected)) return slot;
    // The key and the selection are moved from here, so the cache search above has to come first.
    MaterializedHelicityPlan plan =
        CORVESTA_TRY(build_plan(e, physics, h, root_factors, std::move(key), std::move(selected)));
    // Growing the vector may throw; the exception is turned into an error result here.
    try {
        if (e.plan_cache.size() < e.plan_cache_capacity) {
            e.plan_cache.push_back(std::move(plan));
            return e.plan_cache.size() - 1;
        }
    } catch (const std::exception&) {
        return fail_invalid_argument("materialized-helicity plan cache cannot grow");
    }
    // The cache is full here and the capacity is at least 16, so the modulus is not zero.
    const std::uint64_t slot = e.plan_cache_cursor % e.plan_cache.size();
    e.plan_cache[slot] = std::move(plan);
    // Index entries that still point at this slot would lead to the new plan under an old lookup,
    // so they are cleared.
    for (auto& entry : e.plan_index)
        if (entry.occupied && entry.slot == slot) entry = MaterializedPlanIndexEntry{};
    // Slots are replaced in rotation: with 16 plans, slot 15 is followed by slot 0.
    e.plan_cache_cursor = (slot + 1) % e.plan_cache.size();
    return slot;
}

}  // namespace corvesta::amplitude
