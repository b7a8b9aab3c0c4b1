// The sections the package's generator reads back from a built eager
// artifact without building a runtime: the exact sections of a process (its
// exact schema, reduction groups, selector groups and domains, and its plan's
// coupling, stage, invocation, attachment, finalization and closure rows
// with every factor as the exact text of its binary64 bits), and the
// reduction groups alone.
//
// Both open the artifact's members as the eager plan load does and check
// them the same way (kernel pack, verified container, decoded plan, colour
// and helicity selectors against the physics, reduction groups, plan
// identity), but prepare no backend. The reduction-groups loader reads only
// the selector and reduction members of the container; the other tables are
// checked by their headers and row counts alone.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "core/artifact/loaded_artifact.hpp"
#include "core/eager_runtime/eager_plan_v3.hpp"
#include "core/engine/eager_v3_manifest/eager_v3_manifest.hpp"
#include "core/engine/generic_plan/color_contraction.hpp"
#include "core/engine/generic_plan/color_topology_replay.hpp"
#include "core/foundations/error.hpp"
#include "core/json/value.hpp"
#include "core/physics/records.hpp"

namespace corvesta::eager_lane {

// A complex factor as its two binary64 texts, real part first.
using EagerExactPair = std::array<std::string, 2>;

struct EagerExactCoupling {
    std::uint32_t real_parameter_id = kEagerAbsentId;
    std::uint32_t imaginary_parameter_id = kEagerAbsentId;
    EagerExactPair factor;
};

struct EagerExactAttachment {
    std::array<EagerExactPair, 3> factors;  // colour, evaluation, kernel normalization
    EagerExactPair representative;
    std::uint32_t result_current_id = 0;
    std::uint32_t selector_domain_id = 0;
};

// A direct closure carries its coefficients in component order; a kernel
// closure its normalization factor. The row's IDs and slots are read from
// the row as it is stored.
struct EagerExactClosure {
    std::variant<std::vector<EagerExactPair>, EagerExactPair> body;
    EagerExactPair color;
    EagerPlanClosureRow row;
};

struct EagerExactSections {
    std::string key;  // the process id
    json::Value exact_schema;
    json::Value reduction_groups;  // the physics' reduction groups, expanded
    std::vector<std::uint32_t> selector_group_ids;
    std::vector<std::vector<std::uint32_t>> selector_domains;
    std::vector<EagerExactCoupling> couplings;
    std::vector<EagerPlanStageRow> stages;
    std::vector<EagerPlanInvocationRow> invocations;
    std::vector<EagerExactAttachment> attachments;
    std::vector<EagerPlanFinalizationRow> finalizations;
    std::vector<EagerExactClosure> closures;
};

struct EagerReductionGroupsSection {
    std::string key;
    json::Value reduction_groups;
};

// ---------------------------------------------------------------------------
// Row mappers: one plan row (or one record of the colour replay rebuilt from
// the retained tables) in its exact form, every factor as the binary64 texts
// of its bits; the first failing row ends the loader.

// Integrity "eager exact color-contraction range contains another entry
// kind"; the factor lookups' messages under "color-contraction weight" and
// "color symmetry factor"; an exact weight when the factor has one.
[[nodiscard]] Result<json::Value> eager_exact_contraction_entry_json(const EagerPlanReductionEntryRow& entry,
                                                                     const EagerPlanV3& plan);
// Integrity "eager exact color replay symmetry factor is invalid" (before
// the weight is looked at) and "eager exact {} factor is not complex data /
// is not finite" under "color replay contraction"; the repeated form with
// "eager exact repeated color symmetry factor is invalid" and "repeated
// color replay contraction".
[[nodiscard]] Result<json::Value> exact_color_replay_contraction_entry(
    const generic_plan::GenericColorContractionEntryManifest& entry);
[[nodiscard]] Result<json::Value> exact_repeated_color_contraction_entry(
    const generic_plan::GenericRepeatedColorContractionEntryManifest& entry);
// Each route's factor under "color replay route".
[[nodiscard]] Result<json::Value> exact_color_replay_mapping(
    const generic_plan::GenericColorTopologyReplayMappingManifest& mapping);
// Integrity "eager exact color replay helicity weight is invalid" unless the
// weight is finite and above zero.
[[nodiscard]] Result<json::Value> exact_color_replay_physical_group(
    const generic_plan::GenericColorTopologyReplayPhysicalGroupManifest& group);
// Artifact "eager direct closure coefficients range overflows", Integrity
// "... range is out of bounds", "eager exact direct coefficients are not
// component ordered"; the factor lookups under "closure color", "direct
// coefficient", "closure normalization".
[[nodiscard]] Result<EagerExactClosure> exact_closure_record(const EagerPlanClosureRow& row, const EagerPlanV3& plan);
// Integrity "eager exact attachment representative factor is zero" after
// the representative's own lookup; then colour, evaluation, normalization.
[[nodiscard]] Result<EagerExactAttachment> exact_attachment_record(const EagerPlanAttachmentRow& row,
                                                                   std::span<const EagerPlanExactFactorRow> factors);
// Artifact "eager selector-domain members range overflows", Integrity
// "... range is out of bounds".
[[nodiscard]] Result<std::vector<std::uint32_t>> selector_domain_members(const EagerPlanSelectorDomainRow& row,
                                                                         std::span<const std::uint32_t> memberships);

// `process_directory` is the directory of the execution manifest.
[[nodiscard]] Result<EagerExactSections> load_eager_exact_sections(const artifact::LoadedArtifact& artifact,
                                                                   const std::filesystem::path& process_directory,
                                                                   const eager_v3::EagerV3ExecutionManifest& manifest,
                                                                   physics::ProcessPhysics physics);

[[nodiscard]] Result<EagerReductionGroupsSection> load_eager_reduction_groups(
    const artifact::LoadedArtifact& artifact, const std::filesystem::path& process_directory,
    const eager_v3::EagerV3ExecutionManifest& manifest, physics::ProcessPhysics physics);

}  // namespace corvesta::eager_lane
