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
#include <string>
#include <variant>
#include <vector>

#include "core/artifact/loaded_artifact.hpp"
#include "core/eager_runtime/eager_plan_v3.hpp"
#include "core/engine/eager_v3_manifest/eager_v3_manifest.hpp"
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
// closure its normalization factor.
struct EagerExactClosure {
    std::variant<std::vector<EagerExactPair>, EagerExactPair> body;
    EagerExactPair color;
    std::uint32_t kernel_id = kEagerAbsentId;
    std::uint32_t left_value_slot = 0;
    std::uint32_t right_value_slot = 0;
    std::uint32_t amplitude_index = 0;
    std::uint32_t coupling_id = kEagerAbsentId;
    std::uint32_t coherent_group_id = 0;
    std::uint32_t selector_domain_id = 0;
    std::uint8_t output_factor_source = 0;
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

// `process_directory` is the directory of the execution manifest.
[[nodiscard]] Result<EagerExactSections> load_eager_exact_sections(const artifact::LoadedArtifact& artifact,
                                                                   const std::filesystem::path& process_directory,
                                                                   const eager_v3::EagerV3ExecutionManifest& manifest,
                                                                   physics::ProcessPhysics physics);

[[nodiscard]] Result<EagerReductionGroupsSection> load_eager_reduction_groups(
    const artifact::LoadedArtifact& artifact, const std::filesystem::path& process_directory,
    const eager_v3::EagerV3ExecutionManifest& manifest, physics::ProcessPhysics physics);

}  // namespace corvesta::eager_lane
