/*
 * Turns the amplitude outputs of a batch of points into squared values per selected helicity and
 * colour component. Ids are first resolved to ascending positions, and inverse lookups then tell
 * where a physics index sits in the selection. Without a contraction, a group's coherent sum is
 * squared and spread over its reduction members by weight; with one, pairs of group sums are
 * multiplied per contraction term and routed to helicities in a single colour column. The
 * amplitude stage must have filled the evaluator's outputs beforehand, and the contraction route
 * overwrites the contraction workspace. The resulting buffer can then be folded into one total per
 * point.
 */
#include "core/evaluator/amplitude/resolved_amplitudes.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "core/evaluator/loaded_evaluator.hpp"
#include "core/foundations/checked.hpp"
#include "core/foundations/diagnostics.hpp"

namespace corvesta::amplitude {

namespace {

// Inverts a selection: entry i holds the place of physics index i in `selected`, or none. With
// selected = {1, 3} and count = 4 the result is {none, 0, none, 1}. Indices at or beyond `count`
// are dropped.
std::vector<std::optional<std::uint64_t>> positions(std::span<const std::uint64_t> selected, std::uint64_t count) {
    std::vector<std::optional<std::uint64_t>> lookup(count);
    for (std::uint64_t k = 0; k < selected.size(); ++k)
        if (selected[k] < count) lookup[selected[k]] = k;
    return lookup;
}

// Adds the group's members from the point's row, which starts at `base`. A member outside the
// buffer clears `ok`, and nothing here sets it back, so a caller can share one flag over a whole
// loop and test it once at the end.
Complex group_sum(std::span<const Complex> a, std::uint64_t base, const CoherentAmplitudeGroup& g, bool& ok) {
    Complex s{};
    for (std::uint64_t m : g.members) {
        if (base + m >= a.size()) {
            ok = false;
            return {};
        }
        s += a[base + m];
    }
    return s;
}

}  // namespace

// Without a selection the positions are counted from 0 up to the map's size, which relies on the
// map's indices being dense. After a failure `out` may hold the ids resolved so far and must not
// be used.
Status resolve_selected_ids(const IdSelection& selection, const std::map<std::string, std::uint64_t>& ids,
                            std::string_view kind, std::vector<std::uint64_t>& out) {
    out.clear();
    if (!selection) {
        for (std::uint64_t k = 0; k < ids.size(); ++k) out.push_back(k);
        return {};
    }
    for (const std::string& id : *selection) {  // ascending byte order
        const auto found = ids.find(id);
        if (found == ids.end())
            return std::unexpected(
                CorvestaError::selector(fmt::format("unknown resolved {} id {}", kind, quoted_text(id))));
        out.push_back(found->second);
    }
    // The set walks ids by name, not by index: if "a" maps to 2 and "b" to 0, the list is 2, 0
    // until it is sorted. The ascending order fixes the layout of the value buffer.
    std::sort(out.begin(), out.end());
    return {};
}

// The shape products are checked and compared with the buffer length before the loop, so p × k + j
// can neither wrap nor leave `values`. On a failure `output` is untouched.
Status reduce_resolved_components(const ResolvedComponents& r, std::span<double> output) {
    if (output.size() != r.points)
        return fail_invalid_argument(
            fmt::format("evaluation output has length {}, expected {}", output.size(), r.points));
    const auto k = checked_mul<std::uint64_t>(r.helicities.size(), r.colors.size());
    if (!k) return fail_integrity("resolved component shape overflows usize");
    const auto total = checked_mul<std::uint64_t>(r.points, *k);
    if (!total) return fail_integrity("resolved value shape overflows usize");
    if (r.values.size() != *total)
        return std::unexpected(
            CorvestaError::integrity("resolved evaluation has an inconsistent component buffer length"));
    for (std::uint64_t p = 0; p < r.points; ++p) {
        // An empty helicity or colour selection has nothing to add; without this branch the point
        // would get the negative zero the sum starts from.
        if (*k == 0) {
            output[p] = 0.0;
            continue;
        }
        // Negative zero is the neutral start of a floating-point sum: a point whose values are all
        // -0.0 keeps that sign, whereas a start from +0.0 would lose it.
        double sum = -0.0;
        for (std::uint64_t j = 0; j < *k; ++j) sum += r.values[p * *k + j];
        output[p] = sum;
    }
    return {};
}

Result<std::vector<double>> reduce_resolved_into_point_totals(const ResolvedComponents& r) {
    std::vector<double> totals(r.points, 0.0);
    CORVESTA_TRY(reduce_resolved_components(r, totals));
    return totals;
}

// Runs in two steps: the routing of groups to selected cells is worked out once, then applied to
// each point. `e` is taken by mutable reference because the contraction route writes its
// workspace.
Result<ResolvedComponents> evaluate_resolved_amplitudes(double normalization, AmplitudeEvaluator& e, std::uint64_t n,
                                                        const physics::ResolvedPhysics& physics,
                                                        const IdSelection& helicity_selection,
                                                        const IdSelection& color_selection) {
    if (e.amplitude_gather) return fail_integrity(kReplayedGroupsOnly);
    const std::uint64_t k = e.component_count;
    const auto amplitudes = checked_mul<std::uint64_t>(n, k);
    if (!amplitudes) return fail_invalid_argument("generic amplitude output dimensions overflow");
    // An exact length of n × k lets the row offsets p × k used below stay within range without a
    // check of their own.
    if (e.amplitude_outputs.size() != *amplitudes)
        return fail_invalid_argument(fmt::format("generic amplitude output buffer has length {}, expected {}",
                                                 e.amplitude_outputs.size(), *amplitudes));
    ResolvedComponents r;
    r.points = n;
    CORVESTA_TRY(resolve_selected_ids(helicity_selection, physics.helicity_index_by_id, "helicity", r.helicities));
    CORVESTA_TRY(resolve_selected_ids(color_selection, physics.color_index_by_id, "color component", r.colors));
    const auto helicity_at = positions(r.helicities, physics.helicity_count());
    const auto color_at = positions(r.colors, physics.color_count());
    const std::uint64_t nh = r.helicities.size(), nc = r.colors.size();
    const auto per_point = checked_mul<std::uint64_t>(nh, nc);
    if (!per_point) return fail_invalid_argument("resolved shape overflows usize");
    // N × nh × nc is checked too: the values are sized by it.
    const auto values = checked_mul<std::uint64_t>(n, *per_point);
    if (!values) return fail_invalid_argument("resolved shape overflows usize");
    // Zeroing matters because the loops below accumulate: several groups or terms may land on the
    // same cell.
    CORVESTA_TRY(evaluator::assign_zeroed(r.values, *values, "resolved values"));
    bool ok = true;
    const std::span<const Complex> a = e.amplitude_outputs;
    if (!e.contraction) {
        if (!e.coherent) return fail_invalid_argument("resolved evaluation requires coherent amplitude-group metadata");
        // `h` and `c` are positions within the selection, not physics indices, so they address the
        // value buffer directly.
        struct Term {
            std::uint64_t h, c;
            double weight;
        };
        // Runs parallel to `e.coherent_groups`. A group without selected members still gets an
        // empty list, which keeps the index `gi` aligned.
        std::vector<std::vector<Term>> terms;
        for (const auto& g : e.coherent_groups) {
            const auto found = physics.resolved_reduction_groups.find(g.id);
            if (found == physics.resolved_reduction_groups.end())
                return fail_invalid_argument(fmt::format("resolved metadata is missing coherent group {}", g.id));
            std::vector<Term> selected;
            for (const auto& member : found->second.members) {
                if (member.helicity_index >= helicity_at.size() || member.color_index >= color_at.size()) continue;
                const auto h = helicity_at[member.helicity_index];
                const auto c = color_at[member.color_index];
                if (h && c) selected.push_back({*h, *c, member.weight});
            }
            terms.push_back(std::move(selected));
        }
        for (std::uint64_t p = 0; p < n; ++p) {
            for (std::size_t gi = 0; gi < e.coherent_groups.size(); ++gi) {
                const auto& g = e.coherent_groups[gi];
                const Complex s = group_sum(a, p * k, g, ok);
                // For s = 3 + 4i, an all-sector weight of 2 and a normalization of 0.5, v is 25 ×
                // 1 = 25; a member of weight 0.25 then adds 6.25 to its cell.
                const double v = (s.real() * s.real() + s.imag() * s.imag()) * (g.all_sector_weight * normalization);
                for (const Term& t : terms[gi]) r.values[p * *per_point + t.h * nc + t.c] += t.weight * v;
            }
        }
        // Checked after the loop, so values built from an incomplete sum are discarded with `r`
        // and do not reach the caller.
        if (!ok) return std::unexpected(evaluator::buffer_index_error("amplitude"));
        return r;
    }
    const auto& components = physics.physics.color_components;
    if (components.size() != 1 || !physics::is_contracted(components[0]))
        return fail_invalid_argument("resolved NLC/full evaluation requires one contracted color component");
    CompiledColorContraction& c = *e.contraction;
    const std::uint64_t g_count = e.coherent_groups.size();
    // Term indices address both the coherent groups and the workspace row, so the two counts have
    // to agree.
    if (g_count != c.group_count)
        return fail_invalid_argument("colour contraction group count does not match coherent groups");
    const std::vector<ColorContractionTerm> logical = CORVESTA_TRY(logical_contraction_terms(c));
    std::vector<std::vector<std::pair<std::uint64_t, double>>> routes;
    for (const auto& t : logical) {
        if (t.left >= g_count || t.right >= g_count)
            return std::unexpected(evaluator::buffer_index_error("colour contraction term"));
        const auto left = physics.resolved_reduction_groups.find(e.coherent_groups[t.left].id);
        const auto right = physics.resolved_reduction_groups.find(e.coherent_groups[t.right].id);
        if (left == physics.resolved_reduction_groups.end())
            return fail_invalid_argument(
                fmt::format("resolved metadata is missing coherent group {}", e.coherent_groups[t.left].id));
        if (right == physics.resolved_reduction_groups.end())
            return fail_invalid_argument(
                fmt::format("resolved metadata is missing coherent group {}", e.coherent_groups[t.right].id));
        // Both groups of a term must cover the same helicities with equal weights, because the
        // route below is built from the left group alone and applied to the product of both.
        if (left->second.helicity_indices != right->second.helicity_indices)
            return fail_invalid_argument("colour contraction mixed distinct physical helicities");
        if (left->second.helicity_weights != right->second.helicity_weights)
            return fail_invalid_argument("colour contraction groups have inconsistent helicity weights");
        // Pairs of selected helicity position and weight. Unselected helicities are left out, and
        // an empty route is still stored so that `routes` stays parallel to `logical`.
        std::vector<std::pair<std::uint64_t, double>> route;
        for (const auto& w : left->second.helicity_weights)
            if (w.helicity_index < helicity_at.size() && helicity_at[w.helicity_index])
                route.emplace_back(*helicity_at[w.helicity_index], w.weight);
        routes.push_back(std::move(route));
    }
    const auto ws = checked_mul<std::uint64_t>(n, g_count);
    if (!ws) return fail_invalid_argument("generic amplitude output dimensions overflow");
    CORVESTA_TRY(evaluator::resize_buffer(c.workspace, *ws, "colour contraction workspace"));
    // The one contracted component has index 0; its position when selected.
    const bool contracted_selected = !r.colors.empty();
    const std::uint64_t c0 = 0;
    for (std::uint64_t p = 0; p < n; ++p) {
        for (std::uint64_t g = 0; g < g_count; ++g)
            c.workspace[p * g_count + g] = group_sum(a, p * k, e.coherent_groups[g], ok);
        // With no colour selected the value buffer has no cells to write. The group sums above are
        // formed regardless, so a member index outside the amplitudes is still reported.
        if (!contracted_selected) continue;
        for (std::size_t ti = 0; ti < logical.size(); ++ti) {
            const auto& t = logical[ti];
            // The value is the real part of conj(weight) × conj(left) × right. For left = 1 + 2i
            // and right = 3 + i the product `pl` is 5 - 5i; a weight of 2 + i gives 10 - 5 = 5,
            // which the factor and normalization then scale.
            const Complex pl = std::conj(c.workspace[p * g_count + t.left]) * c.workspace[p * g_count + t.right];
            const double v = t.factor * normalization * (t.weight.real() * pl.real() + t.weight.imag() * pl.imag());
            for (const auto& [h, w] : routes[ti]) r.values[p * *per_point + h * nc + c0] += w * v;
        }
    }
    if (!ok) return std::unexpected(evaluator::buffer_index_error("amplitude"));
    return r;
}

}  // namespace corvesta::amplitude
