// The seed source projection: the JSON document from which the seed builder
// makes the compact process seed of one process, and the crossing contract
// that the template catalogue holds per source template.
//
// The reader tests form only (members, JSON types, widths, enumeration
// words); what the values mean is tested by the seed builder and the seed
// source builder. Every record is an object of its members in any order or
// an array of them in declaration order; optional members may be absent or
// null; an enumeration word is a string or a one-key object whose value is
// null. Faults carry " at line {} column {}".
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/foundations/color_orientation.hpp"
#include "core/foundations/error.hpp"
#include "core/json/record.hpp"
#include "core/recurrence/exact/exact_complex_rational.hpp"
#include "core/recurrence/on_the_fly/source_masses.hpp"

namespace corvesta {

// The projections' names of a colour orientation, which the record readers
// find beside the orientation itself (argument-dependent lookup).
const json::EnumNames<ColorOrientation>& json_enum(json::Tag<ColorOrientation>);

}  // namespace corvesta

namespace corvesta::on_the_fly {

enum class ProjectionCouplingOrderPolicy : std::uint8_t { Minimal = 0, Explicit = 1 };
enum class MomentumTransform : std::uint8_t { Identity = 0, NegateFourMomentum = 1 };

// An exact complex factor as four decimal texts; converted by the consumer.
struct ExactFactorProjection : ExactFactorDecimals {};

struct SourceStateProjection {
    std::uint32_t state_index = 0;
    std::int32_t public_helicity = 0;
    std::int32_t source_helicity = 0;
    std::uint32_t source_template_id = 0;
    std::uint32_t current_state_template_id = 0;
    std::int32_t momentum_sign = 0;
    ExactFactorProjection crossing_phase;
    std::int32_t spin_state = 0;
    std::int32_t chirality = 0;
};

struct SourceAnchorProjection {
    std::uint32_t source_slot = 0;
    std::uint32_t public_label = 0;
    bool is_initial = false;
    std::vector<SourceStateProjection> states;
};

struct CouplingHierarchyProjection {
    std::string name;
    std::uint32_t hierarchy = 0;
};

struct CouplingLimitProjection {
    std::string name;
    std::uint32_t maximum = 0;
};

struct PairingEndpointProjection {
    std::uint32_t source_slot = 0;
    ColorOrientation color_orientation = ColorOrientation::Fundamental;
    std::string contract_digest;
};

struct PairingClassProjection {
    std::string species;
    std::string proof_digest;
    std::vector<std::uint32_t> fundamental_source_slots;
    std::vector<std::uint32_t> antifundamental_source_slots;
};

struct FermionPairingProjection {
    std::vector<PairingEndpointProjection> endpoints;
    std::vector<PairingClassProjection> classes;
};

struct NormalizationProjection {
    ExactFactorProjection factor;
    std::string convention;
    std::string semantic_digest;
};

struct OnTheFlyProcessSeedProjectionV1 {
    std::uint32_t schema_version = 0;
    std::string process_digest;
    std::vector<std::uint32_t> external_permutation;
    std::vector<SourceAnchorProjection> external_sources;
    std::vector<ParameterProjection> parameter_projection;
    ProjectionCouplingOrderPolicy coupling_order_policy = ProjectionCouplingOrderPolicy::Minimal;
    std::vector<CouplingHierarchyProjection> coupling_hierarchies;
    std::vector<CouplingLimitProjection> coupling_limits;
    std::optional<FermionPairingProjection> fermion_pairing;
    NormalizationProjection normalization;
};

// The crossing contract of a source template.
struct SourceCrossingProjection {
    MomentumTransform momentum_transform = MomentumTransform::Identity;
    std::int32_t helicity_factor = 0;
    std::int32_t chirality_factor = 0;
    std::int32_t spin_state_factor = 0;
    ExactFactorProjection phase;
};

const json::EnumNames<ProjectionCouplingOrderPolicy>& json_enum(json::Tag<ProjectionCouplingOrderPolicy>);
const json::EnumNames<MomentumTransform>& json_enum(json::Tag<MomentumTransform>);
const json::Record<ExactFactorProjection>& json_record(json::Tag<ExactFactorProjection>);
const json::Record<SourceStateProjection>& json_record(json::Tag<SourceStateProjection>);
const json::Record<SourceAnchorProjection>& json_record(json::Tag<SourceAnchorProjection>);
const json::Record<ParameterProjection>& json_record(json::Tag<ParameterProjection>);
const json::Record<CouplingHierarchyProjection>& json_record(json::Tag<CouplingHierarchyProjection>);
const json::Record<CouplingLimitProjection>& json_record(json::Tag<CouplingLimitProjection>);
const json::Record<PairingEndpointProjection>& json_record(json::Tag<PairingEndpointProjection>);
const json::Record<PairingClassProjection>& json_record(json::Tag<PairingClassProjection>);
const json::Record<FermionPairingProjection>& json_record(json::Tag<FermionPairingProjection>);
const json::Record<NormalizationProjection>& json_record(json::Tag<NormalizationProjection>);
const json::Record<OnTheFlyProcessSeedProjectionV1>& json_record(json::Tag<OnTheFlyProcessSeedProjectionV1>);
const json::Record<SourceCrossingProjection>& json_record(json::Tag<SourceCrossingProjection>);

// One whole projection document (bytes of UTF-8 JSON; whitespace may
// surround it); the reader's message with its position on failure.
[[nodiscard]] json::ReadResult<OnTheFlyProcessSeedProjectionV1> read_seed_projection(
    std::span<const std::uint8_t> bytes);
// One whole crossing contract (text).
[[nodiscard]] json::ReadResult<SourceCrossingProjection> read_source_crossing_projection(std::string_view text);

// The factor as an exact complex rational; InvalidArgument "on-the-fly
// recurrence: {label} is invalid: {conversion message}" when a part is
// malformed, has a non-positive denominator or leaves the i128 domain (the
// imaginary part is not converted once the real part fails).
[[nodiscard]] Result<ExactComplexRational> exact_complex_from_projection(const ExactFactorProjection& factor,
                                                                         std::string_view label);

}  // namespace corvesta::on_the_fly
