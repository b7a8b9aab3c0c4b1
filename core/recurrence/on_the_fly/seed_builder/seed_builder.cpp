/*
 * Turns source projections in JSON, together with the template catalogs, into encoded process
 * seeds. check_prepared_kernel_pack_digest starts from texts, loads both catalogs and passes them
 * to build_on_the_fly_process_seeds, which reads, builds and encodes the batch in separate phases.
 * The first failure ends the call, so a caller gets either the seeds of the whole batch or one
 * error naming the failed step. Within build_seed the map of pairing endpoints comes first,
 * because source anchors and pairing classes are both resolved against it.
 */
#include "core/recurrence/on_the_fly/seed_builder/seed_builder.hpp"

#include <algorithm>
#include <map>
#include <set>
#include <string>

#include <fmt/format.h>

#include "core/json/json.hpp"
#include "core/recurrence/input/builder_rows.hpp"
#include "core/recurrence/on_the_fly/on_the_fly_errors.hpp"
#include "core/recurrence/on_the_fly/fallible_reserve.hpp"
#include "core/recurrence/on_the_fly/seed_builder/seed_projection.hpp"
#include "core/recurrence/on_the_fly/seed_builder/semantic_catalog_load.hpp"
#include "core/recurrence/on_the_fly/seed_builder/source_builder.hpp"
#include "core/recurrence/on_the_fly/seed_codec.hpp"

namespace corvesta::on_the_fly {
namespace {

// An error wrapped under a message naming its item; the kind is kept.
CorvestaError wrapped(const CorvestaError& inner, std::string message) { return {inner.kind, std::move(message)}; }

Result<OnTheFlyProcessSeedProjectionV1> read_projection(std::span<const std::uint8_t> text) {
    // Empty input gets its own message here and does not reach the JSON reader.
    if (text.empty())
        return fail(on_the_fly_recurrence_argument_error("on-the-fly source projection JSON must not be empty"));
    json::ReadResult<OnTheFlyProcessSeedProjectionV1> read = read_seed_projection(text);
    if (!read)
        return fail(on_the_fly_recurrence_argument_error(
            fmt::format("invalid on-the-fly source projection JSON: {}", read.error().to_string())));
    // The version can be judged only after a successful read, so a text of another version that
    // does not fit this layout is reported as invalid JSON instead.
    if (read->schema_version != 1)
        return fail(on_the_fly_recurrence_argument_error(
            fmt::format("unsupported on-the-fly source projection schema version {}", read->schema_version)));
    return std::move(*read);
}

// A class projection names only slots; the contract digest placed in the class comes from the
// endpoint map. Listing a slot as fundamental or antifundamental is therefore a claim, which must
// agree with the role that the slot's own endpoint row gave.
Result<PairingEndpoint> resolve_pairing_class_endpoint(const SeedPairingEndpointMap& endpoints, std::uint32_t slot,
                                                       SourceColorRole role) {
    const auto e = endpoints.find(slot);
    if (e == endpoints.end()) return fail(on_the_fly_recurrence_integrity_error("pairing class endpoint is absent"));
    if (e->second.role != role)
        return fail(on_the_fly_recurrence_integrity_error("pairing class endpoint role changed"));
    return PairingEndpoint{slot, e->second.contract_digest};
}

Result<PairingClass> build_pairing_class_from_projection(const PairingClassProjection& p,
                                                         const SeedPairingEndpointMap& endpoints) {
    const Sha256Digest proof = CORVESTA_TRY(parse_seed_digest_hex(p.proof_digest, "pairing class proof digest"));
    std::vector<PairingEndpoint> fundamental, antifundamental;
    const auto allocation = [](std::string_view e) {
        return on_the_fly_recurrence_argument_error(fmt::format("pairing-class allocation failed: {}", e));
    };
    // Room for both lists is requested before any endpoint is resolved, so a refused allocation is
    // reported under the pairing-class message.
    CORVESTA_TRY(reserve_fallibly(fundamental, p.fundamental_source_slots.size(), allocation));
    CORVESTA_TRY(reserve_fallibly(antifundamental, p.antifundamental_source_slots.size(), allocation));
    for (std::uint32_t slot : p.fundamental_source_slots)
        fundamental.push_back(
            CORVESTA_TRY(resolve_pairing_class_endpoint(endpoints, slot, SourceColorRole::Fundamental)));
    for (std::uint32_t slot : p.antifundamental_source_slots)
        antifundamental.push_back(
            CORVESTA_TRY(resolve_pairing_class_endpoint(endpoints, slot, SourceColorRole::Antifundamental)));
    // The class rules (nonempty species, balanced unique endpoints, sorted
    // by slot) and the class digest are the seed validation's own.
    return validate_pairing_classes(p.species, proof, std::move(fundamental), std::move(antifundamental));
}

// Steps of one seed; the caller wraps a failure with the seed's index.
Result<CompactProcessSeed> build_seed(const OnTheFlyProcessSeedProjectionV1& p, const SeedTemplateCatalog& templates,
                                      const recurrence::DirectTemplateCatalog& direct, const Sha256Digest& pack) {
    // The permutation has to be a bijection over the external sources. It is checked before any
    // other work and copied unchanged into the seed at the end.
    CORVESTA_TRY(checked_bijection_u32("source-projection external permutation", p.external_permutation,
                                       p.external_sources.size()));
    // Maps a source slot to its role and contract digest. Without a fermion pairing it stays
    // empty, and the seed gets no pairing classes.
    SeedPairingEndpointMap endpoints;
    if (p.fermion_pairing)
        for (const PairingEndpointProjection& e : p.fermion_pairing->endpoints) {
            const Sha256Digest digest =
                CORVESTA_TRY(parse_seed_digest_hex(e.contract_digest, "pairing endpoint contract digest"));
            // An orientation other than Fundamental is taken as Antifundamental.
            const SourceColorRole role = e.color_orientation == ColorOrientation::Fundamental
                                             ? SourceColorRole::Fundamental
                                             : SourceColorRole::Antifundamental;
            // emplace leaves an existing entry alone and reports it, so a repeated slot is an
            // error and cannot silently replace the first contract.
            if (!endpoints.emplace(e.source_slot, SeedPairingEndpoint{role, digest}).second)
                return fail(on_the_fly_recurrence_integrity_error("pairing endpoint repeats a source slot"));
        }
    // Serves only to find duplicates. The conditions are evaluated left to right, so a row enters
    // the set only with component 0 and a prepared parameter id. Two such rows for template 7
    // fail, while a second row for template 7 with component 1 passes.
    std::set<std::uint32_t> real_parameters;
    for (const ParameterProjection& row : p.parameter_projection)
        if (row.component == 0 && row.prepared_parameter_id &&
            !real_parameters.insert(row.parameter_template_id).second)
            return fail(
                on_the_fly_recurrence_integrity_error("parameter projection repeats a real prepared parameter"));

    CompactProcessSeedParts parts;
    // Needs the finished endpoint map, so this must stay after the loop that fills it.
    parts.source_anchors = CORVESTA_TRY(
        build_seed_source_anchors(p.external_sources, p.parameter_projection, templates, direct, endpoints));
    if (p.fermion_pairing) {
        CORVESTA_TRY(reserve_fallibly(parts.pairing_classes, p.fermion_pairing->classes.size(), [](std::string_view e) {
            return on_the_fly_recurrence_argument_error(fmt::format("pairing-class allocation failed: {}", e));
        }));
        for (const PairingClassProjection& c : p.fermion_pairing->classes)
            parts.pairing_classes.push_back(CORVESTA_TRY(build_pairing_class_from_projection(c, endpoints)));
    }

    // The transparent comparison allows the lookups by string_view below without building a
    // std::string for each.
    std::map<std::string, std::uint32_t, std::less<>> hierarchies, limits;
    // The name and weight tests stand before emplace, so an invalid row is never stored; a
    // repeated name then fails in emplace itself.
    for (const CouplingHierarchyProjection& h : p.coupling_hierarchies)
        if (h.name.empty() || h.hierarchy == 0 || !hierarchies.emplace(h.name, h.hierarchy).second)
            return fail(on_the_fly_recurrence_argument_error(
                "coupling hierarchies require nonempty unique names and positive weights"));
    // Unlike a hierarchy weight, a maximum of zero is accepted and kept as a real limit.
    for (const CouplingLimitProjection& l : p.coupling_limits)
        if (l.name.empty() || !limits.emplace(l.name, l.maximum).second)
            return fail(
                on_the_fly_recurrence_argument_error("coupling limits require nonempty unique model-order names"));
    const std::vector<std::string_view>& orders = templates.records.coupling_order_names;
    // The binary search is valid only while coupling_order_names is in ascending order. Checking
    // names here matters because the loops below look up by model order and would pass over an
    // unknown limit without noticing it.
    for (const auto& [name, maximum] : limits)
        if (!std::binary_search(orders.begin(), orders.end(), std::string_view(name)))
            return fail(on_the_fly_recurrence_integrity_error(
                "source projection names a coupling limit absent from the template catalog"));
    const auto policy_rows = [](std::string_view e) {
        return on_the_fly_recurrence_argument_error(fmt::format("coupling-policy allocation failed: {}", e));
    };
    CORVESTA_TRY(reserve_fallibly(parts.coupling_hierarchies, orders.size(), policy_rows));
    CORVESTA_TRY(reserve_fallibly(parts.coupling_limits, orders.size(), policy_rows));
    // Both policy lists are filled in the sequence of orders, so one index means the same model
    // order in each. A missing hierarchy is an error.
    for (std::string_view name : orders) {
        const auto h = hierarchies.find(name);
        if (h == hierarchies.end())
            return fail(on_the_fly_recurrence_integrity_error(
                fmt::format("source projection has no coupling hierarchy for model order {}", name)));
        parts.coupling_hierarchies.push_back(h->second);
    }
    // A missing limit is legal and becomes nullopt, which keeps it distinct from a limit of zero.
    // With orders A and B and a single limit of 2 on B, the list is {nullopt, 2}.
    for (std::string_view name : orders) {
        const auto l = limits.find(name);
        parts.coupling_limits.push_back(l == limits.end() ? std::nullopt : std::optional<std::uint32_t>(l->second));
    }
    // Each model order has found its hierarchy by now, so a differing size means that the
    // projection names a surplus one: three hierarchies against two orders fail here.
    if (hierarchies.size() != orders.size() || limits.size() > orders.size())
        return fail(on_the_fly_recurrence_integrity_error(
            "source projection names a coupling hierarchy or limit absent from the template catalog"));

    parts.normalization_factor =
        CORVESTA_TRY(exact_complex_from_projection(p.normalization.factor, "on-the-fly normalization factor"));
    parts.process_digest = CORVESTA_TRY(parse_seed_digest_hex(p.process_digest, "process digest"));
    parts.normalization_semantic_digest =
        CORVESTA_TRY(parse_seed_digest_hex(p.normalization.semantic_digest, "normalization semantic digest"));
    // The model, template, pack and direct digests come from the catalogs and the caller, not from
    // the projection. The seed thus records the inputs it was really built from.
    const recurrence::TemplateInputSummary& header = templates.catalog->summary;
    parts.model_digest = header.compiled_model_digest;
    parts.template_catalog_digest = header.catalog_digest;
    parts.prepared_pack_digest = pack;
    parts.direct_catalog_digest = direct.catalog_digest;
    parts.normalization_convention = p.normalization.convention;
    parts.external_gather_permutation = p.external_permutation;
    // Reduced to a flag: any policy other than Explicit is stored as false.
    parts.explicit_policy = p.coupling_order_policy == ProjectionCouplingOrderPolicy::Explicit;
    // parts is moved from here, so every field has to be set before this call.
    return validate_on_the_fly_process_seed(std::move(parts));
}

}  // namespace

// Output i belongs to projection i. An empty batch still has its pack digest compared and its
// templates resolved, and can fail on either; otherwise it gives an empty list.
Result<std::vector<std::vector<std::uint8_t>>> build_on_the_fly_process_seeds(
    std::span<const std::vector<std::uint8_t>> projections, const recurrence::RecurrenceTemplateCatalog& catalog,
    const recurrence::DirectTemplateCatalog& direct, const Sha256Digest& prepared_pack_digest) {
    // Phase 1: every projection is read before any seed is built.
    std::vector<OnTheFlyProcessSeedProjectionV1> read;
    if (!projections.empty())
        CORVESTA_TRY(reserve_fallibly(read, projections.size(), [](std::string_view e) {
            return CorvestaError::invalid_argument(fmt::format("process-projection allocation failed: {}", e));
        }));
    for (std::size_t i = 0; i < projections.size(); ++i) {
        // An allocation failure inside the reader becomes an error value, so it gets the same
        // index wrapping as a malformed projection.
        Result<OnTheFlyProcessSeedProjectionV1> p = guard_allocation(
            [&] { return read_projection(projections[i]); },
            [](std::string_view e) {
                return CorvestaError::invalid_argument(fmt::format("process-projection allocation failed: {}", e));
            });
        if (!p)
            return fail(wrapped(p.error(), fmt::format("on-the-fly process seed projection at index {} failed: {}", i,
                                                       p.error().message)));
        read.push_back(std::move(*p));
    }

    // Phase 2: what every seed shares.
    if (prepared_pack_digest != catalog.summary.prepared_kernel_pack_digest)
        return fail(on_the_fly_recurrence_integrity_error(
            "on-the-fly source projection names a different prepared-kernel pack"));
    // Resolved once and shared by all seeds of the batch, after the pack comparison has shown that
    // the catalog belongs to the requested pack.
    const SeedTemplateCatalog templates = CORVESTA_TRY(resolve_seed_template_catalog(catalog));
    std::vector<CompactProcessSeed> seeds;
    CORVESTA_TRY(reserve_fallibly(seeds, read.size(), [](std::string_view e) {
        return on_the_fly_recurrence_argument_error(fmt::format("process-seed allocation failed: {}", e));
    }));

    // Phase 3: every seed is built and validated before any is encoded.
    for (std::size_t i = 0; i < read.size(); ++i) {
        Result<CompactProcessSeed> seed = guard_allocation(
            [&] { return build_seed(read[i], templates, direct, prepared_pack_digest); },
            [](std::string_view e) {
                return on_the_fly_recurrence_argument_error(fmt::format("process-seed allocation failed: {}", e));
            });
        // The message quotes the digest as the projection wrote it, so it can be shown even when
        // parsing that digest is what failed.
        if (!seed)
            return fail(
                wrapped(seed.error(), fmt::format("on-the-fly process seed at index {} (process digest {}) failed: {}",
                                                  i, read[i].process_digest, seed.error().message)));
        seeds.push_back(std::move(*seed));
    }

    // Phase 4: encoding, each seed into a buffer of exactly its length.
    std::vector<std::vector<std::uint8_t>> encoded;
    CORVESTA_TRY(reserve_fallibly(encoded, seeds.size(), [](std::string_view e) {
        return CorvestaError::invalid_argument(fmt::format("encoded process-seed allocation failed: {}", e));
    }));
    for (std::size_t i = 0; i < seeds.size(); ++i) {
        // Seeds are encoded in the order they were built, so the index in an error still points to
        // the caller's projection.
        Result<std::vector<std::uint8_t>> bytes = encode_on_the_fly_process_seed(seeds[i]);
        if (!bytes)
            return fail(wrapped(bytes.error(), fmt::format("on-the-fly process seed encoding at index {} failed: {}", i,
                                                           bytes.error().message)));
        encoded.push_back(std::move(*bytes));
    }
    return encoded;
}

// Runs the whole way from texts to encoded seeds; the digest comparison is one step of it. The
// digest is parsed first, so a malformed one fails before either catalog is read.
Result<std::vector<std::vector<std::uint8_t>>> check_prepared_kernel_pack_digest(
    std::span<const std::vector<std::uint8_t>> projections, std::string_view template_catalog_json,
    std::string_view direct_template_catalog_json, std::string_view prepared_kernel_pack_digest) {
    const Sha256Digest pack =
        CORVESTA_TRY(recurrence::parse_semantic_digest_hex(prepared_kernel_pack_digest, "prepared kernel pack digest"));
    json::ReadResult<json::Value> value = json::parse_value_detailed(template_catalog_json);
    if (!value)
        return fail_invalid_argument(
            fmt::format("recurrence-template catalog is not valid JSON: {}", value.error().to_string()));
    const recurrence::RecurrenceTemplateCatalog catalog = CORVESTA_TRY(load_semantic_catalog_json(*value));
    // Compared before the direct catalog is touched, because the digests from this catalog's
    // summary are what the direct catalog is read against. build_on_the_fly_process_seeds repeats
    // the comparison, since it can also be called with catalogs that did not pass through here.
    if (catalog.summary.prepared_kernel_pack_digest != pack)
        return fail_integrity("recurrence-template catalog prepared-kernel pack differs from the requested pack");
    // The template catalog must be loaded by this point: its own digest and its model digest are
    // arguments here, which fixes the order of the two loads.
    const recurrence::DirectTemplateCatalog direct = CORVESTA_TRY(recurrence::read_direct_template_catalog(
        direct_template_catalog_json, pack, catalog.summary.catalog_digest, catalog.summary.compiled_model_digest));
    return build_on_the_fly_process_seeds(projections, catalog, direct, pack);
}

}  // namespace corvesta::on_the_fly
