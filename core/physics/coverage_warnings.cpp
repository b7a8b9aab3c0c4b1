/*
 * Decides which coverage warnings an evaluation carries, and turns a selection of a whole axis
 * into no selection. The first two warnings depend on the artifact's coverage alone, the third on
 * the selected ids, looked up through the index maps. No state is kept, so limiting repeats is
 * left to the caller.
 */
#include "core/physics/coverage_warnings.hpp"

#include <variant>

namespace corvesta::physics {
namespace {

// An absent or empty list selects nothing here. An id the map lacks, or whose index lies past the
// table, is passed over, not reported.
bool selects_uncomputed(const ResolvedPhysics& resolved, const std::optional<std::vector<std::string>>& helicity_ids,
                        const std::optional<std::vector<std::string>>& color_ids) {
    if (helicity_ids)
        for (const auto& id : *helicity_ids) {
            const auto it = resolved.helicity_index_by_id.find(id);
            if (it != resolved.helicity_index_by_id.end() && it->second < resolved.physics.helicities.size() &&
                !resolved.physics.helicities[it->second].computed)
                return true;
        }
    if (color_ids)
        for (const auto& id : *color_ids) {
            const auto it = resolved.color_index_by_id.find(id);
            if (it == resolved.color_index_by_id.end() || it->second >= resolved.physics.color_components.size())
                continue;
            // Null for a contracted colour, which therefore never triggers the warning.
            const auto* flow = std::get_if<LcColorFlow>(&resolved.physics.color_components[it->second]);
            if (flow && !flow->computed) return true;
        }
    return false;
}

}  // namespace

std::vector<EvaluationWarning> decide_coverage_warnings(const ResolvedPhysics& resolved,
                                                        const std::optional<std::vector<std::string>>& helicity_ids,
                                                        const std::optional<std::vector<std::string>>& color_ids) {
    std::vector<EvaluationWarning> out;
    const auto& coverage = resolved.physics.coverage;
    if (coverage.helicities != "complete") out.push_back(kIncompleteHelicityCoverage);
    if (resolved.physics.color_accuracy == ColorAccuracy::Lc && coverage.color != "complete")
        out.push_back(kIncompleteColorCoverage);
    if (selects_uncomputed(resolved, helicity_ids, color_ids)) out.push_back(kReductionOnlySelection);
    return out;
}

std::optional<std::set<std::string>> same_key_set(std::optional<std::set<std::string>> selection,
                                                  const std::map<std::string, std::uint64_t>& id_map) {
    // Keys are unique on both sides, so equal sizes and every id found mean equal sets: {a, b}
    // against keys a, b, c stops at the sizes, {a, d} against a, b stops at d.
    if (!selection || selection->size() != id_map.size()) return selection;
    for (const auto& id : *selection)
        if (!id_map.contains(id)) return selection;
    return std::nullopt;
}

}  // namespace corvesta::physics
