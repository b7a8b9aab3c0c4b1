/*
 * Reads a process's execution manifest from the artifact and accepts it only if its parts agree
 * with each other and with the outer process. The loader looks up the payload, refuses an
 * oversized one, reads it and hands the bytes to the parser. The parser first settles kind, schema
 * and process, then checks capabilities, digests and the nested plan, and only afterwards the
 * metadata, companion and counts that are compared with that plan. The first failing check ends
 * the run, so a caller receives a fully checked manifest or one error.
 */
#include "core/engine/recurrence_manifest/recurrence_manifest.hpp"

#include <fmt/format.h>

#include "core/artifact/process_identity.hpp"
#include "core/foundations/diagnostics.hpp"
#include "core/foundations/shared_errors.hpp"
#include "core/recurrence/input/input_checks.hpp"
#include "core/engine/recurrence_manifest/recurrence_manifest_checks.hpp"

namespace corvesta {

Result<RecurrenceExecutionManifest> parse_recurrence_execution_manifest(std::span<const std::uint8_t> text,
                                                                        std::string_view label,
                                                                        const artifact::ArtifactProcess& outer) {
    // The view borrows the caller's bytes without copying them; the records are then moved out of
    // the parse result into m.
    auto parsed = read_recurrence_execution_manifest_json(
        std::string_view(reinterpret_cast<const char*>(text.data()), text.size()));
    if (!parsed)
        return fail(CorvestaErrorKind::Serialization,
                    fmt::format("could not parse bounded recurrence execution manifest {}: {}", quoted_text(label),
                                parsed.error().to_string()));
    RecurrenceExecutionManifest m = std::move(*parsed);

    // Kind and schema come before the other checks so that an artifact of another generation gets
    // the message to regenerate it, not an integrity error about some field whose form differs.
    if (!m.is(3, "pyvorantel-runtime-recurrence-execution"))
        return fail(CorvestaErrorKind::Compatibility,
                    fmt::format("unsupported recurrence execution kind {} schema {}; regenerate the artifact",
                                quoted_text(m.kind), m.schema_version));
    if (!artifact::declares_process(outer, m))
        return fail(
            CorvestaErrorKind::Integrity,
            fmt::format("recurrence execution manifest does not match outer process {}", quoted_text(outer.id)));

    // color points into m, so m must not be moved or have its metadata replaced while the pointer
    // is in use.
    const RecurrenceColorContractionReference* color =
        m.runtime_metadata.color_contraction ? &*m.runtime_metadata.color_contraction : nullptr;
    // This flag and has_companion decide which capabilities are required, so they are read from
    // the metadata before it has been checked. A wrong factorization is still caught later, by
    // check_recurrence_runtime_metadata.
    const bool symmetric_group_fft =
        color != nullptr && color->factorization && color->factorization->kind == "symmetric-group-fourier";
    const bool has_companion = m.helicity_selector_companion.has_value();

    CORVESTA_TRY(check_recurrence_runtime_capabilities(m.required_runtime_capabilities, m.color_accuracy,
                                                       symmetric_group_fft, has_companion,
                                                       "recurrence execution manifest"));
    // The outer process must list exactly the same capabilities as the manifest, because both
    // calls derive the required list from the same accuracy and flags.
    CORVESTA_TRY(check_recurrence_runtime_capabilities(outer.required_runtime_capabilities, m.color_accuracy,
                                                       symmetric_group_fft, has_companion, "outer recurrence process"));
    CORVESTA_TRY(check_recurrence_direct_arena_abis(m.builder_input_abi, m.recurrence_plan_abi, m.runtime_layout_abi,
                                                    m.direct_template_abi, m.direct_backend_abi,
                                                    "recurrence execution manifest"));
    CORVESTA_TRY(decode_validated_sha256_hex(m.compiled_model_digest, "recurrence compiled model"));
    CORVESTA_TRY(decode_validated_sha256_hex(m.recurrence_template_catalog_digest, "recurrence template catalog"));
    CORVESTA_TRY(decode_validated_sha256_hex(m.prepared_kernel_pack_digest, "recurrence prepared-kernel pack"));
    CORVESTA_TRY(decode_validated_sha256_hex(m.direct_template_catalog_digest, "recurrence direct-template catalog"));
    if (m.kernel_pack.manifest_path != "model/eager-kernel-pack.json" ||
        m.kernel_pack.payload_root != "model/eager-kernels")
        return fail(noncanonical_kernel_pack_paths_error());
    CORVESTA_TRY(check_u32_identifier_count("external PDG order", m.external_pdg_order.size()));
    if (m.external_pdg_order.empty()) return fail_artifact("recurrence execution manifest has no external particles");
    CORVESTA_TRY(check_recurrence_runtime_options(m.runtime_options.point_tile_size, m.runtime_options.workspace_mib));
    // The final false marks this as the primary plan. It selects the primary's binding file name
    // and its rule for helicity dispatches; the companion's plan passes through the same function
    // with true.
    CORVESTA_TRY(check_recurrence_execution_kinds(
        m.plan, RecurrencePlanExpectation{m.key, m.prepared_kernel_pack_digest, m.direct_template_catalog_digest,
                                          m.color_accuracy, symmetric_group_fft, has_companion, false}));
    CORVESTA_TRY(recurrence::check_recurrence_input_abi_kind(m.recurrence_summary.builder_input_abi,
                                                             m.recurrence_summary.template_input_abi));
    const RecurrenceInspectionSummary& inspection = m.plan.inspection_summary;
    // This has to follow the plan check, since the metadata is measured against the plan's
    // inspection summary, which that check has validated.
    CORVESTA_TRY(
        check_recurrence_runtime_metadata(m.runtime_metadata, m.external_pdg_order, m.color_accuracy, inspection));
    // The digest exists to tie a companion to this process, so one without the other is refused in
    // both directions.
    if (m.process_digest.has_value() != has_companion)
        return fail_integrity("recurrence process digest must appear exactly with its helicity-selector companion");
    if (m.process_digest) {
        CORVESTA_TRY(decode_validated_sha256_hex(*m.process_digest, "recurrence process"));
        if (*m.process_digest != m.plan.process_binding.process_digest)
            return fail_integrity("recurrence companion process digest disagrees with the primary process binding");
    }
    // The companion is read after the primary plan and metadata, because it is compared with their
    // helicity counts, kernel counts, support words and color reducer.
    if (has_companion)
        CORVESTA_TRY(read_helicity_selector_companion(*m.helicity_selector_companion, m, symmetric_group_fft));
    // Six public flows need six remapped flow IDs. Contracted color is exempt from that half of
    // the test because its metadata has no public flows, but the physical-sector count is compared
    // for every layout.
    const RecurrenceProcessRemap& remap = m.plan.process_binding.remap;
    if ((inspection.lc_flow_layout != RecurrenceLcFlowLayout::ContractedColorUnion &&
         remap.public_flow_ids.size() != m.runtime_metadata.public_color_flows.size()) ||
        remap.physical_sector_ids.size() != inspection.sector_count)
        return fail_integrity("recurrence process binding domains disagree with runtime metadata");
    // The summary repeats figures that the inspection also holds. They are compared so that code
    // reading either copy sees the same layout and the same current, contribution and closure
    // counts.
    const RecurrenceSummary& summary = m.recurrence_summary;
    if (inspection.lc_flow_layout != summary.lc_flow_layout ||
        inspection.schedule.current_count != summary.current_count ||
        inspection.schedule.contribution_count != summary.contribution_count ||
        inspection.schedule.closure_term_count != summary.closure_term_count)
        return fail_integrity("recurrence inspection counts disagree with the recurrence summary");
    return m;
}

Result<RecurrenceExecutionManifest> load_recurrence_execution_manifest(const artifact::LoadedArtifact& artifact,
                                                                       const artifact::ArtifactProcess& outer) {
    // The label is both the inventory key and the name shown in parse errors, so a message points
    // at the payload's path.
    const std::string label = fmt::format("processes/{}/execution.json", outer.id);
    const artifact::Payload* payload = CORVESTA_TRY(artifact::find_declared_payload(artifact, label));
    // The declared size is tested before the read, so an oversized entry costs neither memory nor
    // parsing time. A payload of exactly the limit is still accepted.
    if (payload->size_bytes > kRecurrenceExecutionManifestMaxBytes)
        return fail_artifact(fmt::format("recurrence execution manifest {} declares {} bytes, above the {}-byte limit",
                                         label, payload->size_bytes, kRecurrenceExecutionManifestMaxBytes));
    const std::vector<std::uint8_t> text = CORVESTA_TRY(artifact::read_declared_payload(artifact, label));
    return parse_recurrence_execution_manifest(text, label, outer);
}

}  // namespace corvesta
