// Colour projection of the pending currents: stage currents whose keys
// differ only in their dynamic colour state and that feed the same sectors
// form one projection class; contributions and closures over classes are
// gathered, and the projection is accepted only when each gathered
// contribution and closure uses every combination of class members exactly
// once (its member tuples are the full product of its parent classes). The
// certificate seals the projection into one self-checking byte string
// (core/recurrence/direct_plan/color_projection_body.hpp): magic, version,
// the records with their semantic digests, the caller's digests and a
// trailing SHA-256 of everything before it.
#pragma once

#include <compare>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <vector>

#include "core/foundations/digest.hpp"
#include "core/foundations/error.hpp"
#include "core/recurrence/construct/closure_search.hpp"
#include "core/recurrence/direct_plan/color_projection_body.hpp"

namespace corvesta::recurrence {

struct ProjectedContributionKey {
    std::uint32_t destination_class = 0;
    std::uint32_t transition = 0;
    std::vector<std::uint32_t> parent_classes;
    std::vector<std::uint32_t> parent_states;
    std::vector<std::vector<MomentumTerm>> parent_momenta;
    std::uint32_t result_state = 0;
    std::uint32_t field3 = 0;
    Sha256Digest value{};
    std::uint32_t field2 = 0;
    ExactRational real = ExactRational::zero(), imag = ExactRational::zero();
    friend auto operator<=>(const ProjectedContributionKey&, const ProjectedContributionKey&) = default;
};

struct ProjectedContribution {
    ProjectedContributionKey key;
    std::uint32_t field1 = 0, witness = 0;  // of the representative contribution
    std::set<std::uint32_t> destination_members;
    std::set<std::vector<std::uint32_t>> member_parent_tuples;
    std::uint32_t representative_destination = 0;
};

struct ProjectedClosureKey {
    std::uint32_t sector = 0;
    Ancestry ancestry;
    std::uint32_t closure_template = 0;
    std::optional<std::uint32_t> quantum_flow;
    std::vector<std::uint32_t> parent_classes;
    ExactRational real = ExactRational::zero(), imag = ExactRational::zero();
    friend auto operator<=>(const ProjectedClosureKey&, const ProjectedClosureKey&) = default;
};

struct ProjectedClosure {
    ClosureGroupKey representative_key;
    ClosureGroup representative;
    ProjectedClosureKey key;
    std::set<std::vector<std::uint32_t>> member_parent_tuples;
};

struct PendingCurrentProjection {
    std::vector<std::vector<std::uint32_t>> class_members;
    std::vector<std::vector<std::uint32_t>> class_selector_domains;
    std::map<std::uint32_t, std::uint32_t> current_classes;
    std::map<ProjectedContributionKey, ProjectedContribution> contributions;
    std::map<ProjectedClosureKey, ProjectedClosure> closures;
};

// `field1` of a contribution is its transition's quantum flow: looked up by
// transition id in `quantum_flows` (absent ids give 0).
[[nodiscard]] Result<std::optional<PendingCurrentProjection>> project_pending_currents(
    std::span<const RecurrenceCurrent> currents, const ClosureMap& closures,
    const std::map<std::uint32_t, std::uint32_t>& quantum_flows = {});

[[nodiscard]] Result<bool> check_rectangular_parent_product(
    std::span<const std::uint32_t> parent_classes, const std::set<std::vector<std::uint32_t>>& tuples,
    const std::map<std::uint32_t, std::uint32_t>& current_classes,
    const std::vector<std::vector<std::uint32_t>>& class_members);

[[nodiscard]] Result<std::vector<std::uint8_t>> build_color_projection_certificates(
    const PendingCurrentProjection& projection, std::span<const RecurrenceCurrent> currents,
    std::span<const LcColorForest> colors, std::span<const Sha256Digest> caller_digests);

}  // namespace corvesta::recurrence
