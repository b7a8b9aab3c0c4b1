// The fixed errors of the loaders and builders that neighbour runtime
// loading: arithmetic, bounds and format faults, one builder per message,
// so every loader reports the same words with the same kind. The raising
// code returns the error at once. A builder that takes the text of an
// underlying error embeds it; the colour-contraction digest builder drops
// it.
#pragma once

#include <string_view>

#include <fmt/format.h>

#include "core/foundations/error.hpp"

namespace corvesta::runtime_load::loader_errors {

// Building the error raises nothing; the value has to be returned, and nodiscard draws a compiler
// warning when a call drops it. The kind is Artifact here but Integrity for the packed evaluator
// size below, although both texts name the same u64 limit, so the kind cannot be worked out from
// the type of overflow.
[[nodiscard]] inline CorvestaError qelbin_member_length_exceeds_u64() {
    return CorvestaError::artifact("qelbin member length exceeds u64");
}
[[nodiscard]] inline CorvestaError packed_evaluator_size_exceeds_u64() {
    return CorvestaError::integrity("packed evaluator size exceeds u64");
}
// The only InvalidArgument in this header. Changing the kind would change what a caller that
// branches on kinds sees, even with the text left alone.
[[nodiscard]] inline CorvestaError on_the_fly_momentum_shape_exceeds_usize() {
    return CorvestaError::invalid_argument("on-the-fly momentum shape exceeds usize");
}
// Unsigned addition wraps silently, so a range end has to be tested before the sum is used: in 64
// bits, a start of 2^64 - 1 plus a length of 2 gives 1, which would pass a later bounds check.
[[nodiscard]] inline CorvestaError evaluator_leaf_output_range_overflows_usize() {
    return CorvestaError::artifact("evaluator leaf output range overflows usize");
}
// A u32 ends at 4294967295. The comparison belongs in the wider type, before the cast, because
// 4294967296 cast to u32 becomes 0 and no longer looks too large.
[[nodiscard]] inline CorvestaError compiled_direct_arena_tile_capacity_exceeds_u32() {
    return CorvestaError::integrity("compiled Direct-Arena tile capacity exceeds u32");
}
[[nodiscard]] inline CorvestaError compiled_direct_arena_amplitude_plane_count_exceeds_u32() {
    return CorvestaError::integrity("compiled Direct-Arena amplitude plane count exceeds u32");
}
[[nodiscard]] inline CorvestaError compiled_momentum_arena_length_overflows() {
    return CorvestaError::integrity("compiled momentum arena length overflows");
}
[[nodiscard]] inline CorvestaError compiled_momentum_form_count_exceeds_u32() {
    return CorvestaError::integrity("compiled momentum form count exceeds u32");
}
[[nodiscard]] inline CorvestaError compiled_model_parameter_count_exceeds_u32() {
    return CorvestaError::integrity("compiled model parameter count exceeds u32");
}
// Products wrap as sums do: 2^33 times 2^31 is 2^64, which a u64 stores as 0, so an unchecked
// footprint could look tiny instead of huge.
[[nodiscard]] inline CorvestaError compiled_direct_arena_persistent_scalar_footprint_overflows() {
    return CorvestaError::integrity("compiled Direct-Arena persistent scalar footprint overflows");
}
[[nodiscard]] inline CorvestaError compiled_direct_arena_physical_per_point_shape_overflows() {
    return CorvestaError::integrity("compiled Direct-Arena physical per-point shape overflows");
}
[[nodiscard]] inline CorvestaError compiled_direct_arena_source_working_set_overflows() {
    return CorvestaError::integrity("compiled Direct-Arena source working set overflows");
}
// An underflow is as silent as an overflow for unsigned counts: 2 - 3 in u64 gives
// 18446744073709551615. The operands have to be compared before the subtraction.
[[nodiscard]] inline CorvestaError recurrence_raw_rejection_count_underflows() {
    return CorvestaError::integrity("recurrence raw rejection count underflows");
}
// Artifact, while the overflow of the raw candidate count just below is Integrity; keep the two
// apart when editing either.
[[nodiscard]] inline CorvestaError recurrence_relation_discovery_contribution_count_overflows() {
    return CorvestaError::artifact("recurrence relation-discovery contribution count overflows");
}
[[nodiscard]] inline CorvestaError recurrence_raw_candidate_count_overflows() {
    return CorvestaError::integrity("recurrence raw candidate count overflows");
}
// The inner text is passed as a format argument, not as part of the format string, so braces
// inside it are printed as they stand. It is copied into the new string during the call, so the
// view need not outlive the call.
[[nodiscard]] inline CorvestaError could_not_canonicalize_recurrence_retained_rejection_diagnostics(
    std::string_view inner) {
    return CorvestaError::artifact(
        fmt::format("could not canonicalize recurrence retained rejection diagnostics: {}", inner));
}
[[nodiscard]] inline CorvestaError could_not_canonicalize_recurrence_rejection_census(std::string_view inner) {
    return CorvestaError::artifact(fmt::format("could not canonicalize recurrence rejection census: {}", inner));
}
// One text serves both the NLC and the full case, so the message alone does not tell which of them
// was being loaded.
[[nodiscard]] inline CorvestaError nlc_full_recurrence_has_no_contracted_color_payload_reference() {
    return CorvestaError::artifact("NLC/full recurrence has no contracted-color payload reference");
}
// Artifact, unlike the u32 limits on the Direct-Arena tile capacity and amplitude plane count
// above, which are Integrity.
[[nodiscard]] inline CorvestaError recurrence_direct_arena_sector_count_exceeds_u32() {
    return CorvestaError::artifact("recurrence Direct-Arena sector count exceeds u32");
}
// The text is fixed and carries no row number, so the message does not say which row failed.
[[nodiscard]] inline CorvestaError recurrence_source_row_is_outside_the_process_source_remap() {
    return CorvestaError::integrity("recurrence source row is outside the process source remap");
}
[[nodiscard]] inline CorvestaError recurrence_replay_target_is_outside_the_public_flow_remap() {
    return CorvestaError::integrity("recurrence replay target is outside the public-flow remap");
}
// An overflowing range is Artifact, while a range that is representable but lies outside the root
// schedule is Integrity, as in the next builder. The overflow test has to come first, since a
// wrapped end can fall back inside the schedule.
[[nodiscard]] inline CorvestaError recurrence_replay_permutation_range_overflows() {
    return CorvestaError::artifact("recurrence replay permutation range overflows");
}
[[nodiscard]] inline CorvestaError recurrence_replay_permutation_is_outside_the_root_schedule() {
    return CorvestaError::integrity("recurrence replay permutation is outside the root schedule");
}
[[nodiscard]] inline CorvestaError recurrence_replay_momentum_signs_are_outside_the_root_schedule() {
    return CorvestaError::integrity("recurrence replay momentum signs are outside the root schedule");
}
[[nodiscard]] inline CorvestaError recurrence_replay_source_is_outside_the_process_remap() {
    return CorvestaError::integrity("recurrence replay source is outside the process remap");
}
[[nodiscard]] inline CorvestaError recurrence_replay_momentum_sign_overflows() {
    return CorvestaError::integrity("recurrence replay momentum sign overflows");
}
// Follows the same split as the replay permutation: Artifact for the overflow, Integrity for a
// vector outside the root schedule.
[[nodiscard]] inline CorvestaError recurrence_public_helicity_range_overflows() {
    return CorvestaError::artifact("recurrence public-helicity range overflows");
}
[[nodiscard]] inline CorvestaError recurrence_public_helicity_vector_is_outside_the_root_schedule() {
    return CorvestaError::integrity("recurrence public-helicity vector is outside the root schedule");
}
[[nodiscard]] inline CorvestaError recurrence_public_helicity_overflows() {
    return CorvestaError::integrity("recurrence public helicity overflows");
}
// The source-state assignment has the same pair again, followed by separate texts for the later
// lookups in the remap, so the message shows how far the resolution got.
[[nodiscard]] inline CorvestaError recurrence_source_state_assignment_range_overflows() {
    return CorvestaError::artifact("recurrence source-state assignment range overflows");
}
[[nodiscard]] inline CorvestaError recurrence_source_state_assignment_range_is_outside_the_root_schedule() {
    return CorvestaError::integrity("recurrence source-state assignment range is outside the root schedule");
}
[[nodiscard]] inline CorvestaError recurrence_source_state_assignment_is_outside_the_process_remap() {
    return CorvestaError::integrity("recurrence source-state assignment is outside the process remap");
}
// Kept apart from the missing limit below, so the text tells which of the two bounds could not be
// found.
[[nodiscard]] inline CorvestaError recurrence_source_state_assignment_has_no_remap_offset() {
    return CorvestaError::integrity("recurrence source-state assignment has no remap offset");
}
[[nodiscard]] inline CorvestaError recurrence_source_state_assignment_has_no_remap_limit() {
    return CorvestaError::integrity("recurrence source-state assignment has no remap limit");
}
[[nodiscard]] inline CorvestaError recurrence_source_state_assignment_is_outside_its_state_remap() {
    return CorvestaError::integrity("recurrence source-state assignment is outside its state remap");
}
// This and the next two truncation errors share a kind and differ only in the piece they name,
// which is the sole hint to where the input ended.
[[nodiscard]] inline CorvestaError truncated_recurrence_process_binding() {
    return CorvestaError::artifact("truncated recurrence process binding");
}
[[nodiscard]] inline CorvestaError truncated_executor_backend() {
    return CorvestaError::artifact("truncated executor backend");
}
[[nodiscard]] inline CorvestaError truncated_recurrence_process_executor_target() {
    return CorvestaError::artifact("truncated recurrence process-executor target");
}
// The offending bytes are left out of the text, so the message itself stays plain ASCII.
[[nodiscard]] inline CorvestaError recurrence_executor_target_is_not_utf_8() {
    return CorvestaError::artifact("recurrence executor target is not UTF-8");
}
[[nodiscard]] inline CorvestaError recurrence_source_state_offset_count_overflows() {
    return CorvestaError::artifact("recurrence source-state offset count overflows");
}
// Reports an absent offset list, whereas the builder above reports a count too large to represent.
[[nodiscard]] inline CorvestaError recurrence_source_state_remap_has_no_offsets() {
    return CorvestaError::artifact("recurrence source-state remap has no offsets");
}
// Helicity, spin state and chirality each have their own text with the same Integrity kind, so the
// message identifies the field.
[[nodiscard]] inline CorvestaError recurrence_source_helicity_overflows() {
    return CorvestaError::integrity("recurrence source helicity overflows");
}
[[nodiscard]] inline CorvestaError recurrence_source_spin_state_overflows() {
    return CorvestaError::integrity("recurrence source spin state overflows");
}
[[nodiscard]] inline CorvestaError recurrence_source_chirality_overflows() {
    return CorvestaError::integrity("recurrence source chirality overflows");
}
// The only Serialization error in this header; the parser's own text follows the colon.
[[nodiscard]] inline CorvestaError could_not_parse_recurrence_prepared_kernel_pack(std::string_view inner) {
    return CorvestaError::serialization(fmt::format("could not parse recurrence prepared kernel pack: {}", inner));
}
[[nodiscard]] inline CorvestaError source_state_remap_range_is_out_of_bounds() {
    return CorvestaError::integrity("source-state remap range is out of bounds");
}
[[nodiscard]] inline CorvestaError recurrence_member_sizes_overflow_u64() {
    return CorvestaError::artifact("recurrence member sizes overflow u64");
}
// The digest builder at the end returns this same error, so a change of text or kind here changes
// both.
[[nodiscard]] inline CorvestaError recurrence_color_contraction_payload_has_an_invalid_semantic_digest() {
    return CorvestaError::integrity("recurrence color-contraction payload has an invalid semantic digest");
}
// Differs from the earlier public-helicity range error only by the missing word "recurrence"; both
// are Artifact, so the text alone separates them.
[[nodiscard]] inline CorvestaError public_helicity_range_overflows() {
    return CorvestaError::artifact("public-helicity range overflows");
}
// The inner error's text is not kept: the digest fault is reported alone.
[[nodiscard]] inline CorvestaError recurrence_color_contraction_payload_digest(std::string_view /*inner*/) {
    // Delegating keeps the wording in one place, and leaving the parameter unnamed avoids an
    // unused-parameter warning.
    return recurrence_color_contraction_payload_has_an_invalid_semantic_digest();
}

}  // namespace corvesta::runtime_load::loader_errors
