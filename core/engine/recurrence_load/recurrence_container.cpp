/*
 * Opens a shared recurrence schedule and turns it into the compact plan and executor pack of one
 * process. The manifest records are first checked against each other without touching a file; then
 * the declared payload, the container and its members are compared with those records. Only after
 * that is the plan decoded, remapped to the process and compacted, and the executor pack is
 * checked last because it is measured against the compacted plan. The order matters, as later
 * steps use pointers, sizes and digests that earlier ones have checked.
 */
#include "core/engine/recurrence_load/recurrence_container.hpp"

#include <bit>
#include <map>
#include <set>

#include <fmt/format.h>

#include "core/engine/recurrence_load/process_remap.hpp"
#include "core/engine/recurrence_manifest/recurrence_manifest_checks.hpp"
#include "core/foundations/checked.hpp"
#include "core/foundations/diagnostics.hpp"
#include "core/qelbin/qelbin_reader.hpp"
#include "core/recurrence/direct_plan/direct_codec.hpp"
#include "core/recurrence/direct_plan/direct_plan_container.hpp"

namespace corvesta {
namespace {

// Identifiers are compared as whole strings, so a record with another version suffix is refused
// instead of being read as this one.
constexpr std::string_view kContainerKind = "pyvorantel-recurrence-runtime-container";
constexpr std::string_view kBindingAbi = "pyvorantel-recurrence-process-binding-v4";
constexpr std::string_view kDispatchAbi = "pyvorantel-recurrence-helicity-dispatch-v1";
constexpr std::string_view kProofKind = "exact-rectangular-sum-projection";

// The directory is named by the schedule digest, so the container and the dispatch of one schedule
// share it: digest ab12 and name x.bin give recurrence/schedules/ab12/x.bin.
std::string schedule_path(std::string_view digest, std::string_view name) {
    return fmt::format("recurrence/schedules/{}/{}", digest, name);
}

}  // namespace

Status check_recurrence_container_records(const RecurrenceRuntimeContainerRequest& q) {
    // These three are required and are dereferenced below. The certificate and the dispatch may be
    // null, which means the plan has none.
    if (!q.runtime_container || !q.process_binding || !q.plan_member)
        return fail_internal("recurrence runtime container request is incomplete");
    const auto& c = *q.runtime_container;
    const auto& b = *q.process_binding;
    const auto& m = *q.plan_member;
    // The format is tested before the contents, so an unsupported container is reported as a
    // compatibility failure and not as inconsistent metadata.
    if (c.kind != kContainerKind || c.schema_version != 1 || c.storage_abi != "qelbin-v1" ||
        c.plan_member_path != kDirectPlanMemberPath)
        return fail_compatibility("unsupported process-ready recurrence schedule contract");
    // The expected path is built from the binding's digest, which ties the container to its
    // binding. The members must also fit in the file: 900 unpacked bytes in a 1000-byte container
    // pass, 1100 do not.
    if (c.path != schedule_path(b.schedule_digest, "recurrence-runtime.qelbin") ||
        (c.member_count != 1 && c.member_count != 2) || c.size_bytes == 0 || c.unpacked_size_bytes == 0 ||
        c.unpacked_size_bytes > c.size_bytes)
        return fail_integrity("process-ready recurrence schedule metadata is inconsistent");
    // Only the form of each digest is tested here; the parsed values are dropped.
    for (const std::string* text : {&c.sha256, &c.index_sha256, &b.schedule_digest, &b.native_schedule_semantic_digest,
                                    &b.process_digest, &b.process_semantic_digest, &b.sha256})
        CORVESTA_TRY(parse_recurrence_sha256_hex(*text));
    // Bits are counted over all support words because exactly one may be set in total. As the last
    // word must also be non-zero, that bit lies in the last word: {0, 4} passes, {4, 0} fails on
    // its zero tail and {1, 4} on its two bits.
    std::uint64_t population = 0;
    for (const auto w : b.process_support_words) population += static_cast<std::uint64_t>(std::popcount(w));
    const std::string_view binding_file =
        q.helicity_selector_plan ? "helicity-selector-binding.bin" : "recurrence-binding.bin";
    // Emptiness is tested before the last word is read, since reading the back of an empty vector
    // is undefined.
    if (b.abi != kBindingAbi || b.path != binding_file || b.process_id != q.process_id || b.size_bytes == 0 ||
        b.process_support_words.empty() || b.process_support_words.back() == 0 || population != 1)
        return fail_integrity("process-ready recurrence binding metadata is inconsistent");
    CORVESTA_TRY(validate_process_ready_bijections(b.remap));
    // The container size is recorded twice, in the plan member and in the container record, and
    // the two must agree.
    if (m.path != kDirectPlanMemberPath || m.size_bytes == 0 || m.container_size_bytes != c.size_bytes ||
        m.size_bytes > m.container_size_bytes)
        return fail_integrity("process-ready recurrence plan-member metadata is inconsistent");
    CORVESTA_TRY(parse_recurrence_sha256_hex(m.sha256));
    // The size stays 0 without a certificate, so the sum below covers both cases.
    std::uint64_t certificate_bytes = 0;
    if (const auto* cert = q.color_projection_certificate) {
        if (cert->path != kColorProjectionMemberPath || cert->schema_version != 1 || cert->proof_kind != kProofKind ||
            !cert->publishable || cert->size_bytes == 0)
            return fail_compatibility("unsupported process-ready recurrence projection certificate");
        CORVESTA_TRY(parse_recurrence_sha256_hex(cert->sha256));
        certificate_bytes = cert->size_bytes;
    }
    // The sum is checked for overflow so that a wrapped total cannot happen to equal the recorded
    // size.
    const auto member_bytes = checked_add<std::uint64_t>(m.size_bytes, certificate_bytes);
    if (!member_bytes) return fail_artifact("recurrence member sizes overflow u64");
    const std::uint64_t members = q.color_projection_certificate ? 2 : 1;
    // The container may hold nothing besides the plan and the optional certificate. A plan of 700
    // bytes with a certificate of 200 needs 900 unpacked bytes and two members; alone it needs 700
    // and one.
    if (*member_bytes != c.unpacked_size_bytes || c.member_count != members)
        return fail_integrity("process-ready recurrence QELBIN member inventory is inconsistent");
    // A dispatch must be present exactly when one of the two roles asks for it, so a dispatch
    // without a role and a role without a dispatch both fail.
    if ((q.helicity_dispatch != nullptr) != (q.helicity_selector_plan || q.union_dispatch))
        return fail_integrity("process-ready recurrence plan has the wrong helicity-dispatch role");
    if (const auto* d = q.helicity_dispatch) {
        if (d->abi != kDispatchAbi ||
            d->path != schedule_path(b.schedule_digest, "recurrence-helicity-dispatch-v1.bin") || d->size_bytes == 0 ||
            !fits_u32(d->resolved_helicity_count))
            return fail_compatibility("unsupported process-ready recurrence helicity dispatch");
        CORVESTA_TRY(parse_recurrence_sha256_hex(d->sha256));
        CORVESTA_TRY(parse_recurrence_sha256_hex(d->base_runtime_layout_digest));
    }
    return {};
}

Status check_recurrence_executor_packs(const RecurrenceProcessExecutorPack& pack, const DirectRecurrencePlan& plan,
                                       const Sha256Digest& prepared, const Sha256Digest& catalog,
                                       const Sha256Digest& layout) {
    const auto& parts = plan.parts();
    const std::uint32_t count = parts.direct_executors;
    // The prepared-pack and catalog digests must be equal in the pack, the caller's arguments and
    // the plan. The layout is compared only between pack and caller, because the caller passes the
    // layout of the schedule before its remap.
    if (pack.executor_domain != count || pack.prepared_kernel_pack_digest != prepared ||
        prepared != parts.prepared_pack_digest || pack.direct_template_catalog_digest != catalog ||
        catalog != parts.direct_template_catalog_digest || pack.runtime_layout_digest != layout)
        return fail_integrity("recurrence process-executor identities disagree with the remapped plan");
    std::map<std::uint32_t, const RecurrenceProcessExecutor*> by_id;
    // Inserting an id that is already present does nothing, so a repeat leaves the map smaller
    // than the list: ids 0, 2, 2 give two entries for three executors. The map points into the
    // pack and copies no executor.
    for (const auto& e : pack.executors) by_id.emplace(e.id, &e);
    if (by_id.size() < pack.executors.size())
        return fail_integrity("recurrence process-executor pack repeats an executor ID");
    for (const auto& [id, e] : by_id)
        if (id >= count) return fail_integrity("recurrence process-executor pack contains an out-of-range executor ID");
    std::map<std::uint32_t, DirectExecutorRole> required;
    for (const auto& group : parts.row_groups) {
        // A row group without an executor asks nothing of the pack and is passed over before the
        // range test.
        if (group.executor == kDirectAbsent) continue;
        if (group.executor >= count)
            return fail_integrity("recurrence plan references an executor outside its complete catalog");
        // The first group that uses an executor fixes its role, and every later group using it
        // must agree.
        const auto [it, inserted] = required.emplace(group.executor, group.role);
        if (!inserted && it->second != group.role)
            return fail_integrity(fmt::format("recurrence executor {} is used with multiple roles", group.executor));
    }
    // Both maps iterate in ascending id order, so comparing them pairwise compares the id sets;
    // testing the sizes first keeps the comparison from running past the end of the second map. If
    // the plan needs {0, 2}, a pack with {0, 1, 2} fails just as one with {0} does.
    const bool same_ids =
        required.size() == by_id.size() && std::equal(required.begin(), required.end(), by_id.begin(),
                                                      [](const auto& a, const auto& b) { return a.first == b.first; });
    if (!same_ids) return fail_integrity("recurrence process-executor pack has a missing or extra required executor");
    for (const auto& [id, e] : by_id)
        if (e->role != required.at(id))
            return fail_integrity(fmt::format("recurrence executor {} has the wrong role", id));
    return {};
}

Result<ProcessBoundRecurrenceSchedule> open_recurrence_runtime_container(const artifact::LoadedArtifact& artifact,
                                                                         const std::filesystem::path& process_root,
                                                                         const RecurrenceRuntimeContainerRequest& q) {
    // This has to come first, because the three references below dereference pointers that it
    // checks for null.
    CORVESTA_TRY(check_recurrence_container_records(q));
    const auto& c = *q.runtime_container;
    const auto& b = *q.process_binding;
    const auto& m = *q.plan_member;
    const auto* cert = q.color_projection_certificate;

    const artifact::Payload* entry = CORVESTA_TRY(artifact::find_declared_payload(artifact, c.path));
    // The root schedule is shared between processes, so its payload entry must name no process,
    // and its size and digest must repeat those of the container record.
    if (entry->role != artifact::PayloadRole::EvaluatorState || entry->media_type != "application/octet-stream" ||
        entry->process_id.has_value() || entry->executable || entry->size_bytes != c.size_bytes ||
        entry->sha256 != c.sha256)
        return fail_integrity("recurrence root schedule disagrees with its authenticated payload");

    const RecurrenceProcessIdentity identity{q.process_id,
                                             q.compiled_model_digest,
                                             q.recurrence_template_catalog_digest,
                                             q.prepared_kernel_pack_digest,
                                             q.direct_template_catalog_digest,
                                             &b};
    // One decoded binding supplies both the remap applied to the plan and the executor pack
    // checked at the end.
    auto payload = CORVESTA_TRY(decode_recurrence_process_binding(artifact, process_root, identity));

    const Sha256Digest expected = CORVESTA_TRY(parse_recurrence_sha256_hex(c.sha256));
    auto file = CORVESTA_TRY(artifact::open_declared_payload(artifact, c.path));
    const std::string display = (artifact.root / c.path).string();
    const QelbinContainer container =
        CORVESTA_TRY(QelbinContainer::open_verified(std::move(file.file), display, expected));
    // The record check made the unpacked size equal the plan plus any certificate, so comparing it
    // with the container's payload total carries that sum over to the real file.
    if (container.bytes().size() != c.size_bytes || container.file_size() != c.size_bytes ||
        to_hex(container.index_sha256()) != c.index_sha256 || container.member_count() != c.member_count ||
        container.total_payload_length() != c.unpacked_size_bytes)
        return fail_integrity("recurrence runtime QELBIN metadata disagrees with execution.json");

    const QelbinMemberEntry* plan_entry = CORVESTA_TRY(container.find_member(kDirectPlanMemberPath));
    // The member kind is tested before size and digest, so a member of the wrong kind is reported
    // as incompatible and not as corrupted.
    if (plan_entry->member_kind.value() != QelbinMemberKind::RecurrenceDirectPlan)
        return fail_compatibility("recurrence runtime QELBIN contains an incompatible plan member");
    if (plan_entry->payload_length != m.size_bytes || to_hex(plan_entry->payload_sha256) != m.sha256)
        return fail_integrity("recurrence DirectPlan member disagrees with execution.json");
    // No search for an undeclared certificate is needed: without one the records allow a single
    // member, and the plan has already been found.
    if (cert != nullptr) {
        const QelbinMemberEntry* cert_entry = CORVESTA_TRY(container.find_member(kColorProjectionMemberPath));
        if (cert_entry->member_kind.value() != QelbinMemberKind::RecurrenceColorProjectionCertificate)
            return fail_compatibility("recurrence runtime QELBIN contains an incompatible projection certificate");
        if (cert_entry->payload_length != cert->size_bytes || to_hex(cert_entry->payload_sha256) != cert->sha256)
            return fail_integrity("recurrence color-projection certificate disagrees with execution.json");
        const auto body = CORVESTA_TRY(container.member_payload(kColorProjectionMemberPath));
        CORVESTA_TRY(check_color_projection_certificate_body(body));
    }
    const auto plan_bytes = CORVESTA_TRY(container.member_payload(kDirectPlanMemberPath));
    DirectRecurrencePlan root = CORVESTA_TRY(decode_direct_plan(plan_bytes));
    // The binding records the digest of the shared schedule, so it is compared before the remap
    // renames slots.
    if (to_hex(root.parts().semantic_digest) != b.native_schedule_semantic_digest)
        return fail_integrity("recurrence native schedule semantic digest disagrees with its process binding");
    if (to_hex(root.parts().prepared_pack_digest) != q.prepared_kernel_pack_digest ||
        to_hex(root.parts().direct_template_catalog_digest) != q.direct_template_catalog_digest)
        return fail_integrity("direct recurrence plan authentication digests disagree with execution.json");
    // The layout digest is taken now because the next line moves the root plan away, and the
    // executor pack is checked against this layout.
    const Sha256Digest root_layout = root.runtime_layout_digest();
    DirectRecurrencePlan bound = CORVESTA_TRY(bind_root_schedule_to_process(std::move(root), payload.remap));
    // Compaction follows the remap, which needs the plan still complete.
    DirectRecurrencePlan compact = std::move(bound).compact_for_runtime();
    // The digests are parsed again because the executor check compares binary values, while the
    // request carries text.
    const Sha256Digest prepared = CORVESTA_TRY(require_nonzero_labelled_digest(
        CORVESTA_TRY(parse_recurrence_sha256_hex(q.prepared_kernel_pack_digest)), "prepared-kernel pack"));
    const Sha256Digest catalog = CORVESTA_TRY(require_nonzero_labelled_digest(
        CORVESTA_TRY(parse_recurrence_sha256_hex(q.direct_template_catalog_digest)), "direct-template catalog"));
    // Row groups, roles and executor count come from the compacted plan, so this also confirms
    // that every executor the plan will use is in the pack.
    CORVESTA_TRY(check_recurrence_executor_packs(payload.executors, compact, prepared, catalog, root_layout));
    return ProcessBoundRecurrenceSchedule{std::move(compact), std::move(payload.executors)};
}

}  // namespace corvesta
