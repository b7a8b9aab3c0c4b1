/*
 * Reads two payloads of a recurrence process and releases each only after its declarations have
 * been checked. Both loaders work from the outside in: they settle the path, find it in the
 * artifact's inventory, compare the entry's metadata, and only then read and decode bytes. The
 * kernel pack is further validated and matched to the producer's target, while the colour
 * contraction is compared field by field with the summary in its reference. The first disagreement
 * returns an error, so no partly checked result reaches the caller.
 */
#include "core/engine/recurrence_load/recurrence_payloads.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "core/engine/eager_v3_manifest/eager_v3_kernel_pack.hpp"
#include "core/engine/recurrence_load/process_binding.hpp"
#include "core/evaluator/payload_paths.hpp"
#include "core/foundations/digest.hpp"
#include "core/foundations/utf8.hpp"

namespace corvesta {

Result<PreparedKernelPack> load_recurrence_prepared_kernel_pack(const artifact::LoadedArtifact& artifact,
                                                                std::string_view manifest_path,
                                                                std::string_view payload_root) {
    const std::string path = CORVESTA_TRY(
        evaluator::check_declared_relative_path(manifest_path, "recurrence prepared kernel-pack manifest path"));
    // The path goes into the inventory lookup as text, so its encoding is settled before the
    // search.
    if (!is_valid_utf8(std::string_view(path)))
        return fail_security("recurrence kernel-pack manifest path is not valid UTF-8");
    const artifact::Payload* entry = CORVESTA_TRY(artifact::find_declared_payload(artifact, path));
    // The role is checked before reading, so a declared payload of another kind is never parsed as
    // a kernel pack.
    if (entry->role != artifact::PayloadRole::EvaluatorManifest)
        return fail_security("recurrence kernel-pack manifest is not an evaluator-manifest payload");
    PreparedKernelPack pack;
    // The raw bytes stay in the returned pack beside the parsed manifest, so a caller has both
    // without a second read.
    pack.manifest_bytes = CORVESTA_TRY(artifact::read_declared_payload(artifact, path));
    auto parsed = kernel_pack::parse_prepared_kernel_pack(std::span<const std::uint8_t>(pack.manifest_bytes));
    // The parser's error is wrapped by hand instead of being passed on, which reports it as a
    // serialization failure that names this pack and keeps the original text.
    if (!parsed)
        return fail_serialization(
            fmt::format("could not parse recurrence prepared kernel pack: {}", parsed.error().to_string()));
    pack.manifest = std::move(*parsed);
    CORVESTA_TRY(eager_v3::validate_prepared_kernel_pack(pack.manifest));
    CORVESTA_TRY(
        eager_v3::require_portable_tarnex_kernel_pack(pack.manifest, artifact.manifest.producer.target, "recurrence"));
    const std::string root =
        CORVESTA_TRY(evaluator::check_declared_relative_path(payload_root, "recurrence prepared kernel payload root"));
    // The join has to follow the relative-path check: joining an absolute right-hand path would
    // discard the artifact root altogether.
    pack.payload_root = artifact.root / root;
    return pack;
}

namespace {

// Indexed by the numeric value of the decoded factorization kind, so the order has to follow that
// enumeration: kind 1 selects "elementary-abelian-walsh".
constexpr std::string_view kFactorizationNames[] = {"klein-four-walsh", "elementary-abelian-walsh",
                                                    "symmetric-group-fourier"};

CorvestaError summary_disagrees() {
    return CorvestaError::integrity("recurrence color-contraction payload disagrees with its bounded summary");
}

// The name execution.json gives a storage the decoder accepted.
std::string_view storage_name(ColorStorage storage) {
    // There is no default case; the return after the switch serves only a value outside the three
    // listed.
    switch (storage) {
        case ColorStorage::Expanded: return "expanded";
        case ColorStorage::Repeated: return "repeated";
        case ColorStorage::ConvolutionKernels: return "convolution-kernels";
    }
    return {};
}

}  // namespace

Result<RuntimeColorContraction> load_recurrence_color_contraction_payload(
    const artifact::LoadedArtifact& artifact, const std::filesystem::path& process_root, std::string_view process_id,
    const RecurrenceColorContractionReference& reference) {
    // The reference gives a path inside the process directory, but the inventory is searched by a
    // path that starts with the process's own relative root, so that root is prepended.
    // generic_string keeps forward slashes on every platform.
    const std::filesystem::path relative = CORVESTA_TRY(recurrence_process_relative_root(artifact, process_root));
    const std::string path = (relative / reference.path).generic_string();
    if (!is_valid_utf8(std::string_view(path))) return fail_security("recurrence color payload path is not UTF-8");
    const artifact::Payload* entry = CORVESTA_TRY(artifact::find_declared_payload(artifact, path));
    // The optional process id is tested before it is dereferenced, and the order of the conditions
    // guarantees that. Size and hash are compared as declarations here, so a mismatch is found
    // before the payload is read.
    if (entry->role != artifact::PayloadRole::EvaluatorState || entry->media_type != "application/octet-stream" ||
        !entry->process_id || *entry->process_id != process_id || entry->size_bytes != reference.size_bytes ||
        entry->sha256 != reference.sha256)
        return fail_integrity("recurrence color-contraction payload disagrees with execution.json");
    const std::vector<std::uint8_t> bytes = CORVESTA_TRY(artifact::read_declared_payload(artifact, path));
    // Computed afresh from the bytes just read; decoding starts only once its hex form equals the
    // declared semantic digest.
    const Sha256Digest digest = sha256(std::span<const std::uint8_t>(bytes));
    if (std::ranges::all_of(digest, [](std::uint8_t b) { return b == 0; }))
        return fail_integrity("recurrence color-contraction payload has an invalid semantic digest");
    if (to_hex(digest) != reference.semantic_digest)
        return fail_integrity("recurrence color-contraction payload digest is inconsistent");
    RuntimeColorContraction decoded = CORVESTA_TRY(decode_color_contraction_payload(bytes));

    // A sector counts as active when it is its own owner. With owners {0, 0, 2, 2}, sectors 0 and
    // 2 own themselves, so the count is 2.
    std::uint64_t active = 0;
    for (std::size_t s = 0; s < decoded.sector_owner_ids.size(); ++s)
        if (decoded.sector_owner_ids[s] == s) ++active;
    // Every decoded accuracy other than Nlc is compared as "full".
    const std::string_view accuracy = decoded.color_accuracy == PayloadColorAccuracy::Nlc ? "nlc" : "full";
    if (reference.color_accuracy != accuracy || reference.storage != storage_name(decoded.storage) ||
        reference.active_sector_count != active || reference.group_count != decoded.group_count ||
        reference.sector_count != decoded.sector_count || reference.component_count != decoded.component_count ||
        reference.destination_count != decoded.destination_count || reference.entry_count != decoded.entry_count ||
        reference.logical_entry_count != decoded.logical_entry_count ||
        reference.includes_color_factor != decoded.includes_color_factor)
        return fail(summary_disagrees());

    const auto& declared = reference.factorization;
    const auto& held = decoded.factorization;
    // Both sides may lack a factorization, but one side alone is a disagreement. When both have
    // one, the kind is bounded before it indexes the name table: with three names, kind 3 fails
    // the comparison without reading past the end.
    bool agrees = declared.has_value() == held.has_value();
    if (agrees && held) {
        const auto kind = static_cast<std::uint32_t>(held->kind);
        agrees = kind < std::size(kFactorizationNames) && declared->kind == kFactorizationNames[kind] &&
                 declared->rank == held->rank && declared->coset_count == held->coset_count;
    }
    if (!agrees) return fail_integrity("recurrence color-contraction factorization disagrees with its bounded summary");
    return decoded;
}

}  // namespace corvesta
