/*
 * Copies a batch of momenta into a flat array while exchanging some external legs. The leg count
 * and the label pairs are checked first, then the output is sized, and then each point is written
 * in two passes: every leg in its own position, then the paired positions over it. The batch is
 * only read, and an error in the checks leaves the output as it was.
 */
#include "core/engine/vocabulary/topology_replay_momenta.hpp"

#include <set>

#include <fmt/format.h>

#include "core/foundations/checked.hpp"

namespace corvesta::engine {

Status replay_lc_topology_momenta(const MomentumBatch& batch, std::uint64_t legs, LabelPairs pairs,
                                  std::vector<double>& out) {
    if (batch.leg_count() != legs)
        return fail_invalid_argument(
            fmt::format("LC topology replay input has {} external legs, expected {}", batch.leg_count(), legs));
    std::set<std::uint64_t> labels;
    for (const auto& [label, leg] : pairs) {
        if (label >= legs || leg >= legs)
            return fail_invalid_argument(
                "LC topology replay label permutation references an out-of-range external leg");
        // Only labels must be unique; one leg may fill several positions.
        if (!labels.insert(label).second)
            return fail_invalid_argument(
                "LC topology replay label permutation contains a duplicate representative label");
    }
    const auto row = checked_mul<std::uint64_t>(legs, 4);
    const auto total = row ? checked_mul<std::uint64_t>(batch.point_count(), *row) : std::nullopt;
    if (!total) return fail_invalid_argument("LC topology replay batch overflows");
    // A failed allocation is reported as an overflow, not thrown.
    try {
        out.resize(*total);
    } catch (const std::exception&) {
        return fail_invalid_argument("LC topology replay batch overflows");
    }
    for (std::uint64_t p = 0; p < batch.point_count(); ++p) {
        const MomentumPointView view = batch.point(p);
        // With 5 legs a row has 20 doubles, so point 2 starts at 40.
        double* base = out.data() + p * *row;
        for (std::uint64_t k = 0; k < legs; ++k) {
            const auto m = view.leg(k);
            if (!m) return fail_integrity("validated momentum view is missing an external leg during topology replay");
            std::copy(m->begin(), m->end(), base + k * 4);
        }
        for (const auto& [label, leg] : pairs) {
            const auto m = view.leg(leg);
            if (!m)
                return std::unexpected(
                    CorvestaError::integrity("validated momentum view is missing a permuted external leg"));
            std::copy(m->begin(), m->end(), base + label * 4);
        }
    }
    return {};
}

}  // namespace corvesta::engine
