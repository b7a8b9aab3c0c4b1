/*
 * Builds the errors of the checked steps and runs those steps that need no template. The functions
 * in checked_detail tie one kind and one wording to each fault, and both the header's templates
 * and the steps below draw on them. A step tests a position or a sum before using it, returns at
 * the first failure and drops the partial result it held locally. Nothing is kept between calls,
 * so the steps can run in any order; the colour gathering goes through the single-position lookup,
 * and the sums go through the header's checked arithmetic.
 */
#include "core/foundations/checked.hpp"

#include <cmath>
#include <new>

#include <fmt/format.h>

#include "core/foundations/diagnostics.hpp"

namespace corvesta {
namespace checked_detail {
namespace {

// The factories below all end here; the text is taken by value and moved on, so a formatted
// message is not copied at this step.
CorvestaError error(CorvestaErrorKind kind, std::string message) { return CorvestaError(kind, std::move(message)); }

}  // namespace

// Handed by name to narrow_u32_or, which calls it only after the narrowing has failed, so slots
// that fit build no message.
CorvestaError public_slot_exceeds_u32() {
    return error(CorvestaErrorKind::Integrity, "on-the-fly selector: public slot exceeds u32");
}
CorvestaError external_source_slot_exceeds_u32() {
    return error(CorvestaErrorKind::InvalidArgument, "external source slot exceeds u32");
}
CorvestaError exact_factor_id_exceeds_u32() {
    return error(CorvestaErrorKind::InvalidArgument, "exact factor ID exceeds u32");
}
CorvestaError projected_query_local_current_id_exceeds_u32() {
    return error(CorvestaErrorKind::InvalidArgument,
                 "on-the-fly recurrence: projected query-local current ID exceeds u32");
}
// The reason is formatted into the message here, so a view of an exception's text has to stay
// valid only until this returns.
CorvestaError projected_query_local_current_ids_unallocated(std::uint64_t count, std::string_view reason) {
    return error(CorvestaErrorKind::InvalidArgument,
                 fmt::format("on-the-fly recurrence: could not allocate {} projected query-local current IDs: {}",
                             count, reason));
}
CorvestaError eager_coherent_group_outside_abi(std::uint64_t group) {
    return error(CorvestaErrorKind::Integrity,
                 fmt::format("eager coherent group {} does not fit the selector-domain ABI", group));
}
CorvestaError direct_arena_value_without_range(std::uint64_t value_number) {
    return error(CorvestaErrorKind::InvalidArgument,
                 fmt::format("direct-arena value {} was not assigned a physical range", value_number));
}
// The caller's `what` starts the sentence: "eager direct value" with slot 9 gives "eager direct
// value references unknown slot 9", which lets the value and momentum gatherings share one
// wording.
CorvestaError unknown_slot(std::string_view what, std::uint64_t slot) {
    return error(CorvestaErrorKind::Artifact, fmt::format("{} references unknown slot {}", what, slot));
}
CorvestaError amplitude_selector_sector_out_of_bounds() {
    return error(CorvestaErrorKind::InvalidArgument,
                 "recurrence direct lowering: amplitude selector sector is out of bounds");
}
CorvestaError unknown_lc_color_id_label() {
    return error(CorvestaErrorKind::Selector, "on-the-fly selector: LC color ID contains an unknown external label");
}
CorvestaError closure_reflection_permutation_uncovered() {
    return error(CorvestaErrorKind::InvalidArgument, "closure reflection permutation does not cover its trace word");
}
CorvestaError closure_reflection_omits_source_slot() {
    return error(CorvestaErrorKind::Integrity, "on-the-fly recurrence: closure reflection omits a source slot");
}
CorvestaError recurrence_runtime_member_sizes_overflow() {
    return error(CorvestaErrorKind::Artifact, "recurrence runtime member sizes overflow u64");
}
CorvestaError eager_amplitude_count_exceeds_u32() {
    return error(CorvestaErrorKind::Artifact, "eager amplitude count exceeds u32");
}
CorvestaError unsupported_lc_witness_representation() {
    return error(CorvestaErrorKind::InvalidArgument, "LC color witness uses an unsupported representation");
}
CorvestaError direct_arena_request_count_overflow() {
    return error(CorvestaErrorKind::InvalidArgument, "Direct-Arena allocation request count overflows u64");
}
CorvestaError direct_arena_byte_count_overflow() {
    return error(CorvestaErrorKind::InvalidArgument, "Direct-Arena requested byte count overflows u64");
}
CorvestaError color_target_prune_count_overflow() {
    return error(CorvestaErrorKind::InvalidArgument, "recurrence color-target prune count exceeds usize");
}
CorvestaError retained_column_count_overflow() {
    return error(CorvestaErrorKind::Artifact, "decoded retained column count exceeds usize");
}
CorvestaError bitset_population_overflow(std::uint64_t bitset) {
    return error(CorvestaErrorKind::InvalidArgument, fmt::format("bitset {} population count exceeds u64", bitset));
}
CorvestaError closure_proof_contribution_count_overflow() {
    return error(CorvestaErrorKind::InvalidArgument, "closure proof-contribution count exceeds usize");
}
CorvestaError persisted_current_component_count_overflow() {
    return error(CorvestaErrorKind::Integrity,
                 "on-the-fly recurrence: persisted active current component count exceeds u32");
}
// The flag tells which bound refused the position: true for the length of an explicit selection,
// false for the domain size.
CorvestaError selected_position_out_of_bounds(std::string_view name, bool with_selection) {
    return error(CorvestaErrorKind::Selector,
                 with_selection ? fmt::format("on-the-fly selector: selected {} position is out of bounds", name)
                                : fmt::format("on-the-fly selector: {} position is out of bounds", name));
}

// `number` is a slot, a component or a current depending on the fault, and `kind` is read only for
// UnsupportedKind. Faults that use neither leave them at the caller's defaults.
CorvestaError compiled_selector_stage_error(StageChunkFault fault, std::string_view stage_id, std::uint64_t number,
                                            std::string_view kind) {
    const std::string id = quoted_text(stage_id);
    std::string message;
    // There is no default case, so a compiler that checks enum switches can point out a new fault
    // without a text; such a fault would otherwise leave the message empty.
    switch (fault) {
        // Covers both an index beyond the input table and a table entry that is empty.
        case StageChunkFault::AbsentInput:
            message = fmt::format("compiled selector stage {} chunk references an absent input component", id);
            break;
        case StageChunkFault::AbsentValueSlot:
            message = fmt::format("compiled selector stage {} references absent value slot {}", id, number);
            break;
        case StageChunkFault::UnownedGlobalComponent:
            message =
                fmt::format("compiled selector stage {} references unowned global value component {}", id, number);
            break;
        // The slot map and the owner table named different currents for one input; the message
        // carries neither of them.
        case StageChunkFault::DependenciesDisagree:
            message =
                fmt::format("compiled selector stage {} value-slot and global-component dependencies disagree", id);
            break;
        case StageChunkFault::StaleCurrent:
            message = fmt::format("compiled selector stage {} references stale current {}", id, number);
            break;
        case StageChunkFault::UnsupportedKind:
            message = fmt::format("compiled selector stage {} has unsupported input kind {}", id, quoted_text(kind));
            break;
    }
    return error(CorvestaErrorKind::Artifact, std::move(message));
}

}  // namespace checked_detail

Result<std::set<std::uint32_t>> collect_projected_query_local_current_ids(std::uint64_t count) {
    // The identifiers 0 .. count - 1 all fit exactly when count <= 2^32; the
    // bound is checked before anything is built, so a huge count costs nothing.
    if (count > kU32Max + 1) return fail(checked_detail::projected_query_local_current_id_exceeds_u32());
    // Up to 2^32 nodes: room the allocator refuses is an error, not an abort.
    try {
        // The set lives inside the try block, so nodes already built are released when a later
        // allocation throws.
        std::set<std::uint32_t> ids;
        // The identifiers rise, so the end is the right hint each time and an insertion takes
        // amortized constant time instead of a search. The counter is 64 bits wide because at
        // count 2^32 a u32 counter would wrap to 0 and the loop would not end.
        for (std::uint64_t id = 0; id < count; ++id) ids.emplace_hint(ids.end(), static_cast<std::uint32_t>(id));
        return ids;
    } catch (const std::bad_alloc& e) {
        return fail(checked_detail::projected_query_local_current_ids_unallocated(count, e.what()));
    }
}

// With a selection, domain_size is not consulted and the entry comes back as stored: {7, 2} at
// position 1 gives 2, and position 2 fails. Without one, a domain of 3 gives 2 for position 2 and
// refuses 3. A selection that is present but empty refuses every position, unlike an absent one.
Result<std::uint64_t> resolve_selected_ordinal(std::optional<std::span<const std::uint64_t>> selection,
                                               std::uint64_t domain_size, std::uint64_t position,
                                               std::string_view name) {
    if (selection.has_value()) {
        if (position >= selection->size()) return fail(checked_detail::selected_position_out_of_bounds(name, true));
        // The cast loses nothing, since the position was just shown to be below a size_t.
        return (*selection)[static_cast<std::size_t>(position)];
    }
    if (position >= domain_size) return fail(checked_detail::selected_position_out_of_bounds(name, false));
    return position;
}

// An empty range, first >= end, gives an empty list without testing any position.
Result<std::vector<std::uint64_t>> collect_selected_color_ordinals(
    std::uint64_t first, std::uint64_t end, std::optional<std::span<const std::uint64_t>> selection,
    std::uint64_t domain_size) {
    // Nothing is reserved from end - first: that difference would wrap when first is above end,
    // and could be huge before the first position is tested.
    std::vector<std::uint64_t> ordinals;
    for (std::uint64_t position = first; position < end; ++position)
        ordinals.push_back(CORVESTA_TRY(resolve_selected_ordinal(selection, domain_size, position, "color")));
    return ordinals;
}

// Works on the bits, so -0.0 (8000000000000000) stays distinct from 0.0, and zero padding keeps
// each text at 25 characters.
std::string binary64_exact_text(double value) {
    return fmt::format("binary64:{:016x}", std::bit_cast<std::uint64_t>(value));
}

Result<Binary64TextPair> eager_factor_binary64_texts(std::span<const EagerFactorParts> factors, std::uint32_t index,
                                                     std::string_view name) {
    // Must come before the lookup, because indexing a span is not guaranteed to check its bound.
    if (index >= factors.size())
        return fail(CorvestaErrorKind::Integrity, fmt::format("eager {} factor is absent", name));
    const EagerFactorParts& factor = factors[index];
    // The refusal has to happen here, since the text form would write an infinity or NaN like any
    // other bit pattern.
    if (!std::isfinite(factor.real) || !std::isfinite(factor.imag))
        return fail(CorvestaErrorKind::Integrity, fmt::format("eager {} factor is not finite", name));
    return Binary64TextPair{binary64_exact_text(factor.real), binary64_exact_text(factor.imag)};
}

// The result has the length of the permutation, not of the word: {2, 0, 1} over {5, 6, 7} gives
// {7, 5, 6}. Only the upper bound is tested, so a position listed twice yields its entry twice.
Result<std::vector<std::uint32_t>> apply_closure_reflection_permutation(std::span<const std::uint32_t> permutation,
                                                                        std::span<const std::uint32_t> word) {
    std::vector<std::uint32_t> out;
    out.reserve(permutation.size());
    for (const std::uint32_t position : permutation) {
        if (position >= word.size()) return fail(checked_detail::closure_reflection_permutation_uncovered());
        out.push_back(word[position]);
    }
    return out;
}

// Same walk as the permutation step, but a position out of range is an Integrity error here, not
// InvalidArgument. Positions {1, 1} over slots {40, 41} give {41, 41}.
Result<std::vector<std::uint32_t>> collect_closure_reflection_source_slots(
    std::span<const std::uint32_t> positions, std::span<const std::uint32_t> source_slots) {
    std::vector<std::uint32_t> out;
    out.reserve(positions.size());
    for (const std::uint32_t position : positions) {
        if (position >= source_slots.size()) return fail(checked_detail::closure_reflection_omits_source_slot());
        out.push_back(source_slots[position]);
    }
    return out;
}

Result<std::uint64_t> add_recurrence_runtime_member_size(std::optional<std::uint64_t> member_payload_size,
                                                         Result<std::uint64_t> prepared, std::uint64_t total) {
    // Absence is what counts, not size: a present size of 0 returns `total`. Once a size is
    // present, `prepared` is ignored, even if it holds an error, so total 100 and size 24 give
    // 124.
    if (!member_payload_size.has_value()) return prepared;
    const auto sum = checked_add<std::uint64_t>(total, *member_payload_size);
    if (!sum) return fail(checked_detail::recurrence_runtime_member_sizes_overflow());
    return *sum;
}

Result<std::uint32_t> count_eager_amplitudes_checked(std::optional<std::uint32_t> largest_index) {
    // No index and index 0 are different cases: the first counts 0 amplitudes, the second 1.
    if (!largest_index.has_value()) return 0u;
    // Tested before the addition, which in u32 would wrap to 0 and report an empty plan.
    if (*largest_index == kU32Max) return fail(checked_detail::eager_amplitude_count_exceeds_u32());
    return *largest_index + 1;
}

// The totals are a copy, so a failure in the byte step leaves the caller's pair untouched although
// the count was already raised here. From {2, 16}, a request for 3 values gives {3, 40} when
// marked as allocated and {2, 40} when not.
Result<DirectArenaAllocationTotals> add_direct_arena_buffer_request(DirectArenaAllocationTotals totals,
                                                                    const DirectArenaBufferRequest& request) {
    // Any nonzero marker adds exactly one request; its value is not added.
    if (request.allocation_marker != 0) {
        const auto count = checked_add<std::uint64_t>(totals.request_count, 1);
        if (!count) return fail(checked_detail::direct_arena_request_count_overflow());
        totals.request_count = *count;
    }
    // The product alone fails from 2^61 values on, since 2^61 times 8 is 2^64.
    const auto bytes = checked_mul<std::uint64_t>(request.value_count, sizeof(double));
    // An overflowed product is passed on as an empty sum, so the single test below catches both
    // failures.
    const auto sum = bytes ? checked_add<std::uint64_t>(totals.byte_count, *bytes) : std::nullopt;
    if (!sum) return fail(checked_detail::direct_arena_byte_count_overflow());
    totals.byte_count = *sum;
    return totals;
}

// Counts word by word through a lazy view, without a list of counts in between: words 0b1011 and
// 0b1 give 3 + 1 = 4, and no words give 0. The bitset number serves only the error text.
Result<std::uint64_t> sum_bitset_population_checked(std::span<const std::uint64_t> words, std::uint64_t bitset_number) {
    // std::popcount returns int; the cast is needed because checked_sum adds unsigned values and
    // its braces refuse a narrowing conversion.
    const auto population = [](std::uint64_t w) { return static_cast<std::uint64_t>(std::popcount(w)); };
    return checked_sum<std::uint64_t>(words | std::views::transform(population), [bitset_number] {
        return checked_detail::bitset_population_overflow(bitset_number);
    });
}

}  // namespace corvesta
