// The coverage warnings of a selection-bearing evaluation. An artifact may
// represent some helicities or colour components by exact symmetry
// representatives instead of computing them; the user is told, once per
// runtime and kind, that the answer covers only what the artifact holds.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/physics/resolved_physics.hpp"

namespace corvesta::physics {

struct EvaluationWarning {
    std::string_view code;
    std::string_view message;
    friend bool operator==(const EvaluationWarning&, const EvaluationWarning&) = default;
};

inline constexpr EvaluationWarning kIncompleteHelicityCoverage{
    "incomplete-helicity-coverage", "resolved evaluation contains only the helicities represented by this artifact"};
inline constexpr EvaluationWarning kIncompleteColorCoverage{
    "incomplete-color-coverage", "resolved evaluation contains only the color components represented by this artifact"};
inline constexpr EvaluationWarning kReductionOnlySelection{
    "reduction-only-selection", "the selected resolved component reuses an exact symmetry representative"};

// The warnings that apply, in the order helicity coverage, colour coverage
// (LC physics only), reduction-only selection (the first selected id the maps
// know whose component is not computed; the contracted colour component
// always counts as computed).
[[nodiscard]] std::vector<EvaluationWarning> decide_coverage_warnings(
    const ResolvedPhysics& resolved, const std::optional<std::vector<std::string>>& helicity_ids,
    const std::optional<std::vector<std::string>>& color_ids);

// Absent when the selection names exactly the map's keys (a selection of the
// whole axis counts as none), else the selection unchanged.
[[nodiscard]] std::optional<std::set<std::string>> same_key_set(std::optional<std::set<std::string>> selection,
                                                                const std::map<std::string, std::uint64_t>& id_map);

}  // namespace corvesta::physics
