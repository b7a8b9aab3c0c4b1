/*
 * Turns a replay manifest into checked routes, or into an error at the first fault, so a caller
 * gets a complete set of mappings or none. The validator first builds the physical groups and
 * their colour contraction. It then goes through the mappings, runs the label check on each and
 * resolves source ids to positions in the materialised groups. Coverage of the physical groups is
 * tracked across all mappings and settled at the end.
 */
#include "core/evaluator/amplitude/color_replay_routes.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <set>

namespace corvesta::amplitude {

// Pairs (1,2), (2,1), (3,3) give the moves (0,1), (1,0); label 3 takes part in the checks but
// yields no move.
Result<std::vector<std::pair<std::uint64_t, std::uint64_t>>> check_color_topology_replay_label_permutation(
    std::span<const generic_plan::LcTopologyReplayLabelPermutationManifest> pairs) {
    std::set<std::uint64_t> sources, targets;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> moves;
    for (const auto& pair : pairs) {
        const std::uint64_t a = pair.representative_label, b = pair.sector_label;
        // The labels are unsigned here, so a zero would wrap to the largest value at the
        // subtraction below.
        if (a == 0 || b == 0) return fail_artifact("color topology replay label permutations use one-based labels");
        const bool new_source = sources.insert(a - 1).second;
        const bool new_target = targets.insert(b - 1).second;
        if (!new_source || !new_target)
            return fail_artifact("color topology replay label permutation is not one-to-one");
        if (a != b) moves.emplace_back(a - 1, b - 1);
    }
    // Being one-to-one is not enough: the single pair (1,2) has sources {0} and targets {1}, so
    // leg 1 would have no image.
    if (sources != targets) return fail_artifact("color topology replay label permutation is not a permutation");
    std::sort(moves.begin(), moves.end());
    return moves;
}

Result<std::optional<ColorTopologyReplayAmplitudeMapping>> validate_color_topology_replay_amplitude_routes(
    const std::optional<generic_plan::GenericColorTopologyReplayAmplitudeManifest>& replay,
    const std::optional<generic_plan::GenericColorContractionManifest>& contraction,
    std::span<const CoherentAmplitudeGroup> materialized) {
    if (!replay) return std::optional<ColorTopologyReplayAmplitudeMapping>{};
    const auto& r = *replay;
    if (r.contract_version != 1 || r.physical_group_count == 0 || r.physical_group_count != r.physical_groups.size() ||
        r.mappings.empty())
        return fail_artifact("color topology replay amplitude gather has an invalid header");
    const std::uint64_t n = r.physical_group_count;

    // Routes name materialised groups by id but store positions, so a repeated id would leave a
    // route's source ambiguous.
    std::map<std::int64_t, std::uint64_t> source_index;
    for (std::size_t i = 0; i < materialized.size(); ++i)
        if (!source_index.emplace(materialized[i].id, i).second)
            return fail_artifact("color topology replay materialized coherent-group ids are not unique");

    ColorTopologyReplayAmplitudeMapping out;
    out.physical_group_count = n;
    out.physical_groups.reserve(n);
    out.helicities.reserve(n);
    for (std::uint64_t j = 0; j < n; ++j) {
        // Each id must equal its position, which lets a route's target id serve directly as an
        // index later.
        const auto& g = r.physical_groups[j];
        // A positive subnormal weight passes: only zero, negative and non-finite weights are meaningless.
        if (g.group_id < 0 || static_cast<std::uint64_t>(g.group_id) != j || g.color_sector_id < 0 ||
            g.color_word.empty() || g.helicities.empty() || !std::isfinite(g.helicity_weight) ||
            !(g.helicity_weight > 0.0))
            return fail_artifact("color topology replay physical coherent-group metadata is invalid");
        out.physical_groups.push_back(
            {{j}, {g.color_sector_id}, static_cast<std::int64_t>(j), g.helicity_weight, g.helicity_weight});
        out.helicities.push_back(g.helicities);
    }

    // Errors from the contraction builder pass through unchanged; only an empty result becomes the
    // artifact error here.
    auto built = CORVESTA_TRY(compile_color_contraction(contraction, out.physical_groups));
    if (!built) return fail_artifact("color topology replay requires a complete NLC/full color contraction");
    out.contraction = std::move(*built);

    // Shared by all mappings, while used_sources starts afresh for each. With two materialised
    // groups and two mappings, sources 0 and 1 can each be used twice to fill targets 0 to 3, but
    // no target may be filled twice.
    std::vector<std::uint8_t> covered(n, 0);
    out.mappings.reserve(r.mappings.size());
    for (const auto& m : r.mappings) {
        ColorTopologyReplayMapping mapping;
        mapping.moves = CORVESTA_TRY(check_color_topology_replay_label_permutation(m.label_permutation));
        if (m.group_routes.empty()) return fail_artifact("color topology replay mapping contains no amplitude routes");
        std::set<std::uint64_t> used_sources;
        for (const auto& route : m.group_routes) {
            const auto source = source_index.find(route.source_group_id);
            if (source == source_index.end())
                return fail_artifact("color topology replay route names an unknown materialized group");
            // The sign is tested first, since a negative id would turn into a huge unsigned value
            // in the cast.
            if (route.target_group_id < 0 || static_cast<std::uint64_t>(route.target_group_id) >= n)
                return fail_artifact("color topology replay route names an unknown physical group");
            if (route.factor.size() != 2 || !std::isfinite(route.factor[0]) || !std::isfinite(route.factor[1]))
                return fail_artifact("color topology replay amplitude factor must be finite complex data");
            const auto target = static_cast<std::uint64_t>(route.target_group_id);
            const Complex factor(route.factor[0], route.factor[1]);
            // A source left unused by a mapping is accepted; a repeated source, a repeated target
            // or a zero factor is not.
            if (factor == Complex(0.0, 0.0) || !used_sources.insert(source->second).second || covered[target] != 0)
                return fail_artifact("color topology replay amplitude routes are not a bijection");
            covered[target] = 1;
            mapping.routes.push_back({factor, source->second, target});
        }
        // Targets are unique by now, so the order depends only on the routes and not on their
        // order in the manifest.
        std::stable_sort(mapping.routes.begin(), mapping.routes.end(),
                         [](const auto& a, const auto& b) { return a.target < b.target; });
        out.mappings.push_back(std::move(mapping));
    }
    // Together with the duplicate test above, this makes every physical group the target of
    // exactly one route over all mappings.
    if (std::find(covered.begin(), covered.end(), 0) != covered.end())
        return fail_artifact("color topology replay amplitude routes do not cover every physical group");
    out.unit_weights.assign(n, 1.0);
    out.gathered.assign(n, Complex(0.0, 0.0));
    out.materialized.assign(n, 0);
    return std::optional<ColorTopologyReplayAmplitudeMapping>(std::move(out));
}

}  // namespace corvesta::amplitude
