/*
 * Fetches the dispatch payload a plan's reference names and returns it only once the inventory
 * entry, the decoded content, the plan and the reference's summary agree.
 */
#include "core/engine/recurrence_load/helicity_dispatch_load.hpp"

#include "core/foundations/digest.hpp"

namespace corvesta {

Result<DirectHelicityDispatch> load_recurrence_helicity_dispatch(
    const artifact::LoadedArtifact& artifact, const DirectRecurrencePlan& plan,
    const std::optional<RecurrenceHelicityDispatchReference>& reference) {
    // A missing reference is an error here, not an empty dispatch.
    if (!reference) return fail_integrity("recurrence helicity-selector plan has no exact helicity dispatch");
    const artifact::Payload* entry = CORVESTA_TRY(artifact::find_declared_payload(artifact, reference->path));
    // Checked before any byte is read: the inventory entry is what vouches
    // for the file.
    if (entry->role != artifact::PayloadRole::EvaluatorState || entry->media_type != "application/octet-stream" ||
        entry->process_id || entry->executable || entry->size_bytes != reference->size_bytes ||
        entry->sha256 != reference->sha256)
        return fail_integrity("recurrence helicity dispatch disagrees with its authenticated payload");
    const std::vector<std::uint8_t> bytes = CORVESTA_TRY(artifact::read_declared_payload(artifact, reference->path));
    DirectHelicityDispatch dispatch = CORVESTA_TRY(decode_helicity_dispatch(bytes));
    CORVESTA_TRY(validate_helicity_dispatch_for_plan(dispatch, plan));
    // The dispatch holds its layout digest as raw bytes and the reference as text, hence the hex
    // conversion; the count is compared in 64 bits. This needs the decoded dispatch, so it comes
    // last.
    if (to_hex(dispatch.runtime_layout_digest()) != reference->base_runtime_layout_digest ||
        std::uint64_t{dispatch.resolved_helicity_count()} != reference->resolved_helicity_count)
        return fail_integrity("decoded recurrence helicity dispatch disagrees with its bounded summary");
    return dispatch;
}

}  // namespace corvesta
