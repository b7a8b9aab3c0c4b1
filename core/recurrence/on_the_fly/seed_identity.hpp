// The identity of a compact process seed outside its binary form: the small
// record that the on-the-fly execution manifest carries to name the seed its
// container must hold, and that seed inspection prints as compact JSON.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/foundations/error.hpp"
#include "core/json/record.hpp"
#include "core/recurrence/construct/construction_catalog.hpp"
#include "core/recurrence/on_the_fly/seed_codec.hpp"
#include "core/recurrence/template/template_catalog.hpp"

namespace corvesta::on_the_fly {

inline constexpr std::string_view kProcessSeedIdentityAbi = "pyvorantel-on-the-fly-process-seed-identity-v1";

struct OnTheFlyProcessSeedStateIdentityV1 {
    std::uint32_t state_index = 0;
    std::int32_t public_helicity = 0;
    std::optional<std::uint32_t> prepared_mass_parameter_slot;

    friend bool operator==(const OnTheFlyProcessSeedStateIdentityV1&,
                           const OnTheFlyProcessSeedStateIdentityV1&) = default;
};

struct OnTheFlyProcessSeedSourceIdentityV1 {
    std::uint32_t source_slot = 0;
    std::uint32_t public_label = 0;
    bool is_initial = false;
    std::vector<OnTheFlyProcessSeedStateIdentityV1> states;

    friend bool operator==(const OnTheFlyProcessSeedSourceIdentityV1&,
                           const OnTheFlyProcessSeedSourceIdentityV1&) = default;
};

// Fields in declaration order, which is also the order they are written in.
// The digests are lowercase hexadecimal text; the normalization digest is
// not part of the identity.
struct OnTheFlyProcessSeedIdentityV1 {
    std::string abi;
    std::string process_digest;
    std::string compiled_model_digest;
    std::string recurrence_template_catalog_digest;
    std::string prepared_kernel_pack_digest;
    std::string recurrence_direct_template_catalog_digest;
    std::string semantic_digest;
    std::vector<std::uint32_t> external_permutation;
    std::vector<OnTheFlyProcessSeedSourceIdentityV1> external_sources;

    [[nodiscard]] static OnTheFlyProcessSeedIdentityV1 from_seed(const CompactProcessSeed& seed);

    friend bool operator==(const OnTheFlyProcessSeedIdentityV1&, const OnTheFlyProcessSeedIdentityV1&) = default;
};

// The JSON records: every key required except `prepared_mass_parameter_slot`
// (absent or null: none); unknown, repeated and missing keys are refused by
// name; each record may also be an array of its values in declaration order.
const json::Record<OnTheFlyProcessSeedStateIdentityV1>& json_record(json::Tag<OnTheFlyProcessSeedStateIdentityV1>);
const json::Record<OnTheFlyProcessSeedSourceIdentityV1>& json_record(json::Tag<OnTheFlyProcessSeedSourceIdentityV1>);
const json::Record<OnTheFlyProcessSeedIdentityV1>& json_record(json::Tag<OnTheFlyProcessSeedIdentityV1>);

// Compact JSON: no whitespace, keys in declaration order, an absent mass
// slot as null.
[[nodiscard]] std::string write_process_seed_identity_json(const OnTheFlyProcessSeedIdentityV1& identity);

// Decodes the payload (its refusals unchanged) and returns the identity's JSON text.
[[nodiscard]] Result<std::string> inspect_on_the_fly_process_seed(std::span<const std::uint8_t> payload);

// The seed against the template catalogue a runtime holds, before the
// process is prepared from the two or a saved cache is restored onto them:
// the seed's catalogue, compiled-model and prepared-pack digests must be the
// catalogue's own, and its coupling limits must give one entry per model
// order of the catalogue. The result is the catalogue resolved (strings,
// digests, exact factors, model-order names; it refers to `catalog`), what
// the preparation builds on. Integrity "on-the-fly recurrence: compact seed
// belongs to a different model/template/prepared catalog", "on-the-fly
// recurrence: compact coupling-limit dimension differs from the template
// catalog"; the catalogue's own refusals pass through unchanged.
[[nodiscard]] Result<recurrence::construct_detail::ConstructionCatalog> check_compact_seed_identity(
    const recurrence::RecurrenceTemplateCatalog& catalog, const CompactProcessSeed& seed);

}  // namespace corvesta::on_the_fly
