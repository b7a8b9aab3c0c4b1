/*
 * Projects a compact process seed onto a readable JSON identity, and separately ties a seed to the
 * template catalogue it is to be used with. For the JSON, a payload first goes through the
 * decoder, the seed is copied into plain identity records, and the record tables give the key for
 * each member as those records are written out. The catalogue check takes a seed that is already
 * built, compares digests and dimensions, and hands back the resolved catalogue on success.
 */
#include "core/recurrence/on_the_fly/seed_identity.hpp"

#include <exception>

#include <fmt/format.h>

#include "core/foundations/digest.hpp"
#include "core/json/json.hpp"
#include "core/recurrence/on_the_fly/on_the_fly_errors.hpp"

namespace corvesta::on_the_fly {

// The projection is partial: the normalization, coupling-order and pairing-class members are not
// copied. Anchors and states keep the seed's order, so for a validated seed the sources come out
// by slot and the states by increasing index.
OnTheFlyProcessSeedIdentityV1 OnTheFlyProcessSeedIdentityV1::from_seed(const CompactProcessSeed& seed) {
    OnTheFlyProcessSeedIdentityV1 id;
    id.abi = std::string(kProcessSeedIdentityAbi);
    id.process_digest = to_hex(seed.process_digest);
    id.compiled_model_digest = to_hex(seed.model_digest);
    id.recurrence_template_catalog_digest = to_hex(seed.template_catalog_digest);
    id.prepared_kernel_pack_digest = to_hex(seed.prepared_pack_digest);
    id.recurrence_direct_template_catalog_digest = to_hex(seed.direct_catalog_digest);
    // Copied, not recomputed: the value is the one validation stored, so a seed assembled without
    // validation would show whatever digest it holds.
    id.semantic_digest = to_hex(seed.semantic_digest);
    id.external_permutation = seed.external_gather_permutation;
    id.external_sources.reserve(seed.source_anchors.size());
    for (const SourceAnchor& anchor : seed.source_anchors) {
        // Initialised by position, so the order must follow the struct's members; slot and label
        // are both u32 in the seed, and swapping them would still compile. The state list starts
        // empty and is filled below.
        OnTheFlyProcessSeedSourceIdentityV1 source{anchor.source_slot, anchor.public_label, anchor.is_initial, {}};
        source.states.reserve(anchor.states.size());
        for (const SourceState& state : anchor.states)
            source.states.push_back({state.state_index, state.public_helicity, state.prepared_mass_parameter_slot});
        id.external_sources.push_back(std::move(source));
    }
    return id;
}

const json::Record<OnTheFlyProcessSeedStateIdentityV1>& json_record(json::Tag<OnTheFlyProcessSeedStateIdentityV1>) {
    using M = OnTheFlyProcessSeedStateIdentityV1;
    // Built once, on the first call, and shared afterwards, so the returned reference stays valid.
    // The mass slot is optional in the seed, hence defaulted and not required like its neighbours.
    static const json::Record<M> r(
        "OnTheFlyProcessSeedStateIdentityV1",
        {json::required("state_index", &M::state_index), json::required("public_helicity", &M::public_helicity),
         json::defaulted("prepared_mass_parameter_slot", &M::prepared_mass_parameter_slot)});
    return r;
}

const json::Record<OnTheFlyProcessSeedSourceIdentityV1>& json_record(json::Tag<OnTheFlyProcessSeedSourceIdentityV1>) {
    using M = OnTheFlyProcessSeedSourceIdentityV1;
    static const json::Record<M> r(
        "OnTheFlyProcessSeedSourceIdentityV1",
        {json::required("source_slot", &M::source_slot), json::required("public_label", &M::public_label),
         json::required("is_initial", &M::is_initial), json::required("states", &M::states)});
    return r;
}

const json::Record<OnTheFlyProcessSeedIdentityV1>& json_record(json::Tag<OnTheFlyProcessSeedIdentityV1>) {
    using M = OnTheFlyProcessSeedIdentityV1;
    // These keys are the external names and need not match the seed's: its model_digest, for
    // example, appears as compiled_model_digest.
    static const json::Record<M> r(
        "OnTheFlyProcessSeedIdentityV1",
        {json::required("abi", &M::abi), json::required("process_digest", &M::process_digest),
         json::required("compiled_model_digest", &M::compiled_model_digest),
         json::required("recurrence_template_catalog_digest", &M::recurrence_template_catalog_digest),
         json::required("prepared_kernel_pack_digest", &M::prepared_kernel_pack_digest),
         json::required("recurrence_direct_template_catalog_digest", &M::recurrence_direct_template_catalog_digest),
         json::required("semantic_digest", &M::semantic_digest),
         json::required("external_permutation", &M::external_permutation),
         json::required("external_sources", &M::external_sources)});
    return r;
}

std::string write_process_seed_identity_json(const OnTheFlyProcessSeedIdentityV1& identity) {
    return json::to_json(json::to_value(identity));
}

// A decoder refusal is returned before the try block is entered, so only exceptions from the
// projection or the JSON writing become serialization errors.
Result<std::string> inspect_on_the_fly_process_seed(std::span<const std::uint8_t> payload) {
    const CompactProcessSeed seed = CORVESTA_TRY(decode_on_the_fly_process_seed(payload));
    try {
        return write_process_seed_identity_json(OnTheFlyProcessSeedIdentityV1::from_seed(seed));
    } catch (const std::exception& e) {
        return fail_serialization(fmt::format("could not serialize on-the-fly process-seed identity: {}", e.what()));
    }
}

Result<recurrence::construct_detail::ConstructionCatalog> check_compact_seed_identity(
    const recurrence::RecurrenceTemplateCatalog& catalog, const CompactProcessSeed& seed) {
    // All three digests before anything of the catalogue is resolved: a seed
    // of another pack is refused as such, not by what its tables hold.
    const recurrence::TemplateInputSummary& header = catalog.summary;
    if (header.catalog_digest != seed.template_catalog_digest || header.compiled_model_digest != seed.model_digest ||
        header.prepared_kernel_pack_digest != seed.prepared_pack_digest)
        return fail(on_the_fly_recurrence_integrity_error(
            "compact seed belongs to a different model/template/prepared catalog"));
    recurrence::construct_detail::ConstructionCatalog resolved =
        CORVESTA_TRY(recurrence::construct_detail::read_construction_catalog(catalog));
    // The limits carry no names, so only their number can be compared, and only once the catalogue
    // is resolved: a seed with two limits is refused by a catalogue naming three orders.
    if (seed.coupling_limits.size() != resolved.coupling_order_names.size())
        return fail(on_the_fly_recurrence_integrity_error(
            "compact coupling-limit dimension differs from the template catalog"));
    return resolved;
}

}  // namespace corvesta::on_the_fly
