// The source anchors of a compact process seed, built from a seed source
// projection and proved against the prepared template catalogue, the
// direct-template catalogue, the fermion-pairing endpoints and the parameter
// projection. Every value a state stores is either copied from the
// projection after it was checked against its templates, or read from the
// templates themselves.
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <string_view>
#include <vector>

#include "core/foundations/digest.hpp"
#include "core/foundations/error.hpp"
#include "core/recurrence/construct/construction_catalog.hpp"
#include "core/recurrence/direct_lowering/direct_template_catalog.hpp"
#include "core/recurrence/on_the_fly/seed_builder/seed_projection.hpp"
#include "core/recurrence/on_the_fly/seed_codec.hpp"
#include "core/recurrence/template/template_catalog.hpp"

namespace corvesta::on_the_fly {

// A pairing endpoint of the projection: its colour role (Fundamental or
// Antifundamental) and its source contract digest.
struct SeedPairingEndpoint {
    SourceColorRole role = SourceColorRole::Fundamental;
    Sha256Digest contract_digest{};
};
using SeedPairingEndpointMap = std::map<std::uint32_t, SeedPairingEndpoint>;

// The template catalogue as the seed builder reads it: the validated
// tables, their shared catalogues (strings, digests, exact factors) and the
// builder's typed records (sources with their prepared LC colour seeds, the
// model-order names bytewise ascending). Resolved once per build call.
struct SeedTemplateCatalog {
    const recurrence::RecurrenceTemplateCatalog* catalog = nullptr;
    recurrence::TemplateCatalogues catalogues;
    recurrence::construct_detail::ConstructionCatalog records;
};

[[nodiscard]] Result<SeedTemplateCatalog> resolve_seed_template_catalog(
    const recurrence::RecurrenceTemplateCatalog& catalog);

// 64 lowercase hexadecimal characters, not all zero: InvalidArgument
// "on-the-fly recurrence: {label} must be a lowercase SHA-256 digest", or
// Integrity "semantic digest must not be all zero".
[[nodiscard]] Result<Sha256Digest> parse_seed_digest_hex(std::string_view text, std::string_view label);

// One anchor per projection anchor, in input order, each with its states in
// input order (the seed validation puts both in canonical order).
[[nodiscard]] Result<std::vector<SourceAnchor>> build_seed_source_anchors(
    std::span<const SourceAnchorProjection> external_sources, std::span<const ParameterProjection> parameter_projection,
    const SeedTemplateCatalog& templates, const recurrence::DirectTemplateCatalog& direct,
    const SeedPairingEndpointMap& endpoints);

// The load's check of a decoded seed's states, the one the build makes: the
// helicities, spin state, chirality, momentum sign and crossing phase each
// state stores follow from its source template crossed by the template's
// contract, and its orientation is its current-state template's. Refused
// with the build's errors.
[[nodiscard]] Status check_seed_source_states(std::span<const SourceAnchor> anchors,
                                              const recurrence::RecurrenceTemplateCatalog& catalog);

}  // namespace corvesta::on_the_fly
