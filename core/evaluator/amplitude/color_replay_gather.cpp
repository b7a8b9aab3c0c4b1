/*
 * Fills a points by physical-groups buffer from replayed amplitudes and reduces it to totals or to
 * values resolved by helicity. A round starts with require_replay_amplitude_gather, which sizes
 * and clears the buffer and its marks. The replay functions then write one mapping at a time,
 * differing only in the memory layout they read, and share write_routes for the work. Both
 * reductions first demand that every group has been marked, so a forgotten mapping becomes an
 * error and not a silent zero.
 */
#include "core/evaluator/amplitude/color_replay_gather.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>

#include <fmt/format.h>

#include "core/evaluator/loaded_evaluator.hpp"
#include "core/foundations/checked.hpp"

namespace corvesta::amplitude {
namespace {

std::unexpected<CorvestaError> outside(std::string_view what) {
    return std::unexpected(evaluator::buffer_index_error(what));
}

constexpr std::string_view kNoGather = "color topology replay was requested without its amplitude gather";

// The checks every mapping step makes before it writes, in their order.
Result<const ColorTopologyReplayMapping*> mapping_to_write(const AmplitudeEvaluator& e, std::uint64_t points,
                                                           std::uint64_t m) {
    // The zero test must come before the division. Dividing the buffer size instead of multiplying
    // points by groups avoids overflow: 12 values for 4 groups hold 3 rows. The returned pointer
    // refers into the evaluator's own mapping list and lasts only as long as that list is
    // unchanged.
    if (!e.amplitude_gather) return fail_integrity(kNoGather);
    const auto& g = *e.amplitude_gather;
    if (m >= g.mappings.size())
        return fail_integrity("color topology replay requested an unknown external-label mapping");
    if (g.physical_group_count == 0)
        return fail_integrity("color topology replay physical amplitude scratch is invalid");
    if (g.gathered.size() / g.physical_group_count < points)
        return fail_integrity("color topology replay target row range exceeds its physical scratch");
    return &g.mappings[m];
}

// Writes every route of one mapping into gather rows first .. first +
// points: the source group's members read through `at(point, column)`
// (point relative to `first`), summed in member order, times the route's
// factor. A later tile of a mapping finds its targets marked by the first.
template <class At>
Status write_routes(AmplitudeEvaluator& e, const ColorTopologyReplayMapping& mapping, std::uint64_t first,
                    std::uint64_t points, std::uint64_t width, At at) {
    // Each route is checked in full before its target is marked or written, but routes handled
    // earlier in the loop stay written if a later one fails. After an error the round has to start
    // again from require_replay_amplitude_gather.
    auto& g = *e.amplitude_gather;
    const std::uint64_t n = g.physical_group_count;
    for (const ColorTopologyReplayRoute& route : mapping.routes) {
        if (route.target >= n || route.target >= g.materialized.size())
            return outside("color topology replay target group");
        if (route.source >= e.coherent_groups.size()) return outside("color topology replay source group");
        const CoherentAmplitudeGroup& source = e.coherent_groups[route.source];
        for (const std::uint64_t c : source.members)
            if (c >= width) return outside("color topology replay source member");
        // Row 0 identifies the first tile of a mapping. With tiles at 0 and 4, the first marks the
        // target and the second must find it marked. Two mappings that share a target therefore
        // collide on their first tile, and starting a mapping at row 4 is refused.
        if (first == 0) {
            if (g.materialized[route.target] != 0)
                return fail_integrity("color topology replay attempted to materialize a physical group twice");
            g.materialized[route.target] = 1;
        } else if (g.materialized[route.target] == 0) {
            return fail_integrity("color topology replay direct tiles arrived out of order");
        }
        for (std::uint64_t p = 0; p < points; ++p) {
            Complex sum(0.0, 0.0);
            for (const std::uint64_t c : source.members) sum += at(p, c);
            // The buffer is stored point by point: with 4 groups, row 5 and target 2 land at index
            // 22. The value is assigned and not added, so each target must have a single route.
            g.gathered[(first + p) * n + route.target] = sum * route.factor;
        }
    }
    return {};
}

Status require_every_group(const ColorTopologyReplayAmplitudeMapping& g) {
    if (std::find(g.materialized.begin(), g.materialized.end(), 0) != g.materialized.end())
        return fail_integrity("color topology replay did not materialize every physical amplitude group");
    return {};
}

}  // namespace

// Call once before each round of mappings. Marks left over from an earlier round would make the
// first tile look like a second write to the same group.
Status require_replay_amplitude_gather(AmplitudeEvaluator& e, std::uint64_t points) {
    if (!e.amplitude_gather) return fail_integrity(kNoGather);
    auto& g = *e.amplitude_gather;
    const auto length = checked_mul<std::uint64_t>(points, g.physical_group_count);
    if (!length) return fail_invalid_argument("color topology replay physical amplitude shape overflows usize");
    CORVESTA_TRY(evaluator::resize_buffer(g.gathered, *length, "color topology replay physical amplitudes"));
    // The resize alone need not clear values of an earlier round when the length stays the same.
    std::fill(g.gathered.begin(), g.gathered.end(), Complex(0.0, 0.0));
    g.materialized.assign(g.physical_group_count, 0);
    return {};
}

// Reads the evaluator's own output buffer, laid out point by point with component_count values per
// point, and writes all points as one tile starting at row 0.
Status replay_generic_amplitude_outputs(AmplitudeEvaluator& e, std::uint64_t points, std::uint64_t m) {
    const std::uint64_t w = e.component_count;
    const auto length = checked_mul<std::uint64_t>(points, w);
    if (!length) return fail_invalid_argument("generic amplitude output dimensions overflow");
    if (e.amplitude_outputs.size() != *length)
        return fail_invalid_argument(fmt::format("generic amplitude output buffer has length {}, expected {}",
                                                 e.amplitude_outputs.size(), *length));
    const ColorTopologyReplayMapping* mapping = CORVESTA_TRY(mapping_to_write(e, points, m));
    const std::span<const Complex> a = e.amplitude_outputs;
    return write_routes(e, *mapping, 0, points, w, [&](std::uint64_t p, std::uint64_t c) { return a[p * w + c]; });
}

// Reads separate real and imaginary planes in which each component occupies pitch consecutive
// values. Only the first active ones of these are used, so a partly filled tile leaves its padding
// unread. Tiles of one mapping must begin with the one at row 0.
Status replay_direct_amplitude_tile(AmplitudeEvaluator& e, const DirectReplayTile& tile, std::uint64_t m) {
    const std::uint64_t w = e.component_count;
    // A zero pitch is refused first because the remainder here and the division below would be
    // undefined for it. Planes of 24 values with pitch 8 hold 3 components.
    if (tile.pitch == 0 || tile.active > tile.pitch || tile.real.size() != tile.imaginary.size() ||
        tile.real.size() % tile.pitch != 0)
        return fail_internal("color topology replay direct amplitude planes do not match their shape");
    const std::uint64_t components = tile.real.size() / tile.pitch;
    if (!fits_u32(components)) return fail_invalid_argument("direct plane component count exceeds u32");
    if (components != w) return fail_integrity("color topology replay direct amplitude width is inconsistent");
    if (!e.amplitude_gather) return fail_integrity(kNoGather);
    const auto& g = *e.amplitude_gather;
    if (m >= g.mappings.size())
        return fail_integrity("color topology replay requested an unknown external-label mapping");
    if (g.physical_group_count == 0)
        return fail_integrity("color topology replay physical amplitude scratch is invalid");
    // The end row is checked here in place of mapping_to_write, which knows only a row count
    // starting at 0. The addition is checked because a wrapped sum would look like a small, valid
    // row.
    const auto end = checked_add<std::uint64_t>(tile.first, tile.active);
    if (!end || *end > g.gathered.size() / g.physical_group_count)
        return fail_integrity("color topology replay target row range exceeds its physical scratch");
    const std::uint64_t pitch = tile.pitch;
    return write_routes(e, g.mappings[m], tile.first, tile.active, w, [&](std::uint64_t p, std::uint64_t c) {
        return Complex(tile.real[c * pitch + p], tile.imaginary[c * pitch + p]);
    });
}

// The values are laid out component by component, the transpose of what
// replay_generic_amplitude_outputs reads: with 4 points, point 1 of component 2 is at index 9.
// Swapping the two functions would pass the length check and still read wrong numbers.
Status replay_eager_amplitude_outputs(AmplitudeEvaluator& e, std::span<const Complex> values, std::uint64_t points,
                                      std::uint64_t m) {
    const std::uint64_t w = e.component_count;
    const auto length = checked_mul<std::uint64_t>(points, w);
    if (!length) return fail_invalid_argument("eager amplitude output dimensions overflow");
    if (values.size() != *length)
        return fail_invalid_argument(
            fmt::format("eager amplitude output buffer has length {}, expected {}", values.size(), *length));
    const ColorTopologyReplayMapping* mapping = CORVESTA_TRY(mapping_to_write(e, points, m));
    if (mapping->routes.empty()) return {};
    return write_routes(e, *mapping, 0, points, w,
                        [&](std::uint64_t p, std::uint64_t c) { return values[p + points * c]; });
}

Status reduce_replayed_amplitude_groups(AmplitudeEvaluator& e, std::uint64_t points, std::span<double> output,
                                        double normalization) {
    if (!e.amplitude_gather) return fail_integrity(kNoGather);
    auto& g = *e.amplitude_gather;
    CORVESTA_TRY(require_every_group(g));
    const std::uint64_t n = g.physical_group_count;
    const auto length = checked_mul<std::uint64_t>(points, n);
    if (!length) return fail_invalid_argument("generic amplitude output dimensions overflow");
    // The length must match exactly, whereas the writers accept a larger buffer. Points must
    // therefore be the count given to require_replay_amplitude_gather.
    if (g.gathered.size() != *length)
        return fail_invalid_argument(
            fmt::format("generic amplitude output buffer has length {}, expected {}", g.gathered.size(), *length));
    if (g.unit_weights.size() != n) return outside("color topology replay weight list");
    std::vector<std::optional<std::int64_t>> sectors;
    sectors.reserve(n);
    // Only the first sector of a group is passed on; a group without sectors is passed as no
    // value.
    for (const auto& group : g.physical_groups)
        sectors.emplace_back(group.sectors.empty() ? std::nullopt : std::optional(group.sectors[0]));
    const AmplitudeReductionInputs in{g.gathered,        n,   n, g.unit_weights, g.unit_weights, sectors,
                                      g.physical_groups, true};
    CORVESTA_TRY(reduce_generic_amplitude_groups(in, points, output, std::nullopt, &g.contraction));
    // Scales the finished output in place, after the reduction has written it.
    if (normalization != 1.0)
        for (double& v : output) v *= normalization;
    return {};
}

// Splits each contraction term over the helicities its group stands for and adds it to the
// selected columns. It works in three steps: resolve the selections, compute the share of every
// group, then sum the terms for each point. Failures in the shares or terms are reported before
// any value is accumulated.
Result<ResolvedComponents> gather_replayed_amplitudes(double normalization, AmplitudeEvaluator& e, std::uint64_t points,
                                                      const physics::ResolvedPhysics& physics,
                                                      const IdSelection& helicity_selection,
                                                      const IdSelection& color_selection) {
    if (!e.amplitude_gather) return fail_integrity(kNoGather);
    const auto& g = *e.amplitude_gather;
    CORVESTA_TRY(require_every_group(g));
    const auto& components = physics.physics.color_components;
    if (components.size() != 1 || !physics::is_contracted(components[0]))
        return fail_artifact("color topology replay resolved reduction requires contracted color");
    ResolvedComponents r;
    r.points = points;
    CORVESTA_TRY(resolve_selected_ids(helicity_selection, physics.helicity_index_by_id, "helicity", r.helicities));
    CORVESTA_TRY(resolve_selected_ids(color_selection, physics.color_index_by_id, "color component", r.colors));
    for (const std::uint64_t c : r.colors)
        if (c != 0)
            return std::unexpected(
                CorvestaError::selector("color topology replay exposes one contracted color component"));

    const auto& helicities = physics.physics.helicities;
    // The inverse of the selection: helicity index to output column, with no value for unselected
    // ones. Selecting {4, 1} puts helicity 4 in column 0 and helicity 1 in column 1.
    std::vector<std::optional<std::uint64_t>> position(helicities.size());
    for (std::uint64_t k = 0; k < r.helicities.size(); ++k)
        if (r.helicities[k] < position.size()) position[r.helicities[k]] = k;
    std::map<std::vector<std::int32_t>, std::uint64_t> index_of;
    // emplace keeps the first index if two helicities have the same values.
    for (std::uint64_t h = 0; h < helicities.size(); ++h) index_of.emplace(helicities[h].values, h);

    // Each physical group's share of its helicities: its own configuration
    // and, at reuse weight 2, the flipped one, by their physics weights.
    const std::uint64_t n = g.physical_group_count;
    std::vector<std::vector<std::pair<std::uint64_t, double>>> shares(n);
    // Groups beyond the helicity list keep an empty share list and so add nothing to the result.
    for (std::uint64_t j = 0; j < std::min<std::uint64_t>(n, g.helicities.size()); ++j) {
        std::vector<std::vector<std::int32_t>> configurations{g.helicities[j]};
        const double w = g.physical_groups[j].helicity_weight;
        if (w > 1.0) {
            if (w != 2.0) return fail_artifact("color topology replay has an unsupported helicity reuse weight");
            std::vector<std::int32_t> flipped = g.helicities[j];
            for (auto& v : flipped) v = -v;
            // A configuration of zeros equals its own flip, and adding it again would list the
            // same helicity twice.
            if (flipped != g.helicities[j]) configurations.push_back(std::move(flipped));
        }
        double sum = 0.0;
        for (const auto& configuration : configurations) {
            const auto found = index_of.find(configuration);
            if (found == index_of.end())
                return fail_artifact("color topology replay physical helicity is absent from public metadata");
            const double weight = helicities[found->second].coefficient;
            shares[j].emplace_back(found->second, weight);
            sum += weight;
        }
        // The second test also refuses zero and negative sums, so the division below is well
        // defined. Coefficients 1 and 3 give shares 0.25 and 0.75, which add up to one.
        if (!std::isfinite(sum) || !(sum > 0.0))
            return fail_artifact("color topology replay physical helicity has no positive weight");
        for (auto& share : shares[j]) share.second /= sum;
    }

    const std::vector<ColorContractionTerm> terms = CORVESTA_TRY(logical_contraction_terms(g.contraction));
    for (const auto& t : terms) {
        // With no physical groups the index test is already true, so the division by n is never
        // reached.
        if (t.left >= n || t.right >= n || g.gathered.size() / n < points)
            return outside("color topology replay contraction term");
        // The loop below distributes a term by the shares of its left group alone, which is
        // correct only if the right group has identical shares. Hence the exact comparison of
        // indices and fractions.
        if (shares[t.left] != shares[t.right])
            return fail_artifact("color contraction mixes distinct replayed physical helicities");
    }

    const std::uint64_t nh = r.helicities.size(), nc = r.colors.size();
    // Checked in two steps so that neither the columns per point nor the total can wrap before the
    // buffer is sized.
    const auto per_point = checked_mul<std::uint64_t>(nh, nc);
    const auto total = per_point ? checked_mul<std::uint64_t>(points, *per_point) : std::nullopt;
    if (!total) return fail_invalid_argument("resolved shape overflows usize");
    CORVESTA_TRY(evaluator::assign_zeroed(r.values, *total, "resolved values"));
    // Nothing selected: no values to write, and nothing else is touched.
    if (*per_point == 0) return r;
    for (std::uint64_t p = 0; p < points; ++p) {
        for (const auto& t : terms) {
            const Complex a = g.gathered[p * n + t.left], b = g.gathered[p * n + t.right];
            // The real part of a × conj(b) × weight, written out in real arithmetic. For a = 1 +
            // 2i, b = 3 + i and weight 2 + i, the product a × conj(b) is 5 + 5i and the result is
            // 5 × 2 - 5 × 1 = 5, before the factor and the normalization.
            const double v = ((a.imag() * b.imag() + a.real() * b.real()) * t.weight.real() -
                              (a.imag() * b.real() - a.real() * b.imag()) * t.weight.imag()) *
                             (t.factor * normalization);
            // Shares of unselected helicities are skipped and not redistributed, so selecting one
            // of two partners yields only its own fraction of the term.
            for (const auto& [h, share] : shares[t.left])
                if (position[h]) r.values[p * *per_point + *position[h] * nc] += share * v;
        }
    }
    return r;
}

}  // namespace corvesta::amplitude
