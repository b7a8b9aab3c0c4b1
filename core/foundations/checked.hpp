// Checked narrowings, gatherings, sums and collection steps.
//
// The loaders, lanes and builders turn one list into another again and
// again: 64-bit positions into the u32 identifiers of the binary side, listed
// indices into table entries, counts into totals.  Every such step lives here
// with its rule and its exact message, so that no caller casts or adds
// unchecked:
//
//  * a step walks its input once, front to back; the first element that
//    fails ends it with that element's error and whatever was built is dropped;
//  * narrowing compares the exact 64-bit value with 4294967295 before
//    narrowing, numbering checks the identifier it is about to assign, so no
//    identifier ever wraps;
//  * sums fail on the first carry in the width of their result.
//
// Inputs are the values a step reads, not the callers' records: a step that
// reads one field per record takes a range of that field's values (callers
// pass `std::views::transform(records, &Record::field)`), and a step that
// reads several takes a range of the small struct declared beside it.
// Element types are those the step's integer type holds unchanged
// (integer_ranges.hpp); a wider value is narrowed here first, never cast.
// Indices that a step looks up without a failure message of its own must
// have been validated by the caller (they are asserted, not checked).
#pragma once

#include <algorithm>
#include <bit>
#include <cassert>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <limits>
#include <map>
#include <optional>
#include <ranges>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/foundations/error.hpp"
#include "core/foundations/integer_limits.hpp"
#include "core/foundations/integer_ranges.hpp"

namespace corvesta {

// ---------------------------------------------------------------------------
// Primitives

[[nodiscard]] constexpr std::optional<std::uint32_t> narrow_u32(std::uint64_t value) noexcept {
    if (!fits_u32(value)) return std::nullopt;
    return static_cast<std::uint32_t>(value);
}

// a + b, a - b and a * b in the width and signedness of T, or nothing when
// the exact value does not fit T.  Both operands are of T: a caller with a
// narrower operand widens it first (std::uint64_t{count}), so that no value
// is ever cut down on its way in.
template <std::integral T>
[[nodiscard]] constexpr std::optional<T> checked_add(T a, T b) noexcept {
    T out;
    if (__builtin_add_overflow(a, b, &out)) return std::nullopt;
    return out;
}

template <std::integral T>
[[nodiscard]] constexpr std::optional<T> checked_sub(T a, T b) noexcept {
    T out;
    if (__builtin_sub_overflow(a, b, &out)) return std::nullopt;
    return out;
}

template <std::integral T>
[[nodiscard]] constexpr std::optional<T> checked_mul(T a, T b) noexcept {
    T out;
    if (__builtin_mul_overflow(a, b, &out)) return std::nullopt;
    return out;
}

// a * b + c (the position of element c of row a in rows of b), or nothing
// when the product or the sum does not fit T.
template <std::integral T>
[[nodiscard]] constexpr std::optional<T> checked_mul_add(T a, T b, T c) noexcept {
    const std::optional<T> product = checked_mul(a, b);
    if (!product) return std::nullopt;
    return checked_add(*product, c);
}

// The exact product of unsigned factors of T (the shape of a table of
// several axes), or nothing when it does not fit T.  A zero factor makes the
// product zero wherever it stands, even after factors whose product alone
// would not fit.  The factors come as a braced list, so that a wider or
// signed value does not compile instead of being cut down.
template <std::unsigned_integral T>
[[nodiscard]] constexpr std::optional<T> checked_product(std::initializer_list<T> factors) noexcept {
    for (const T factor : factors)
        if (factor == 0) return T{0};
    T product = 1;
    for (const T factor : factors) {
        const std::optional<T> next = checked_mul(product, factor);
        if (!next) return std::nullopt;
        product = *next;
    }
    return product;
}

// A u64 as a size or index of memory, or nothing where size_t is narrower
// than the value (a count read from a file that this host cannot address).
[[nodiscard]] constexpr std::optional<std::size_t> narrow_size(std::uint64_t value) noexcept {
    if (value > std::numeric_limits<std::size_t>::max()) return std::nullopt;
    return static_cast<std::size_t>(value);
}

// The exact product of u64 factors as a size of memory, or nothing when it
// exceeds size_t.
[[nodiscard]] constexpr std::optional<std::size_t> checked_size_product(
    std::initializer_list<std::uint64_t> factors) noexcept {
    const std::optional<std::uint64_t> product = checked_product(factors);
    if (!product) return std::nullopt;
    return narrow_size(*product);
}

// a + b and a * b held at the largest value of T instead of wrapping: the
// running counters of profiles and traffic, which report "at least this
// much" once they reach the top rather than failing the work they count.
template <std::unsigned_integral T>
[[nodiscard]] constexpr T saturating_add(T a, T b) noexcept {
    return checked_add(a, b).value_or(std::numeric_limits<T>::max());
}

template <std::unsigned_integral T>
[[nodiscard]] constexpr T saturating_mul(T a, T b) noexcept {
    return checked_mul(a, b).value_or(std::numeric_limits<T>::max());
}

// A u64 narrowed to u32, or the caller's error.
template <class MakeError>
[[nodiscard]] Result<std::uint32_t> narrow_u32_or(std::uint64_t value, MakeError&& make_error) {
    if (const auto narrowed = narrow_u32(value)) return *narrowed;
    return fail(std::forward<MakeError>(make_error)());
}

// The checked sum of a range of unsigned values in the width T.
template <std::unsigned_integral T, IntegerRangeOf<T> R, class MakeError>
[[nodiscard]] Result<T> checked_sum(R&& values, MakeError&& make_error) {
    T total = 0;
    for (auto&& v : values) {
        const auto next = checked_add<T>(total, T{v});
        if (!next) return fail(make_error());
        total = *next;
    }
    return total;
}

namespace checked_detail {
[[nodiscard]] CorvestaError public_slot_exceeds_u32();
[[nodiscard]] CorvestaError external_source_slot_exceeds_u32();
[[nodiscard]] CorvestaError exact_factor_id_exceeds_u32();
[[nodiscard]] CorvestaError projected_query_local_current_id_exceeds_u32();
[[nodiscard]] CorvestaError projected_query_local_current_ids_unallocated(std::uint64_t count, std::string_view reason);
[[nodiscard]] CorvestaError eager_coherent_group_outside_abi(std::uint64_t group);
[[nodiscard]] CorvestaError direct_arena_value_without_range(std::uint64_t value_number);
[[nodiscard]] CorvestaError unknown_slot(std::string_view what, std::uint64_t slot);
[[nodiscard]] CorvestaError amplitude_selector_sector_out_of_bounds();
[[nodiscard]] CorvestaError unknown_lc_color_id_label();
[[nodiscard]] CorvestaError closure_reflection_permutation_uncovered();
[[nodiscard]] CorvestaError closure_reflection_omits_source_slot();
[[nodiscard]] CorvestaError recurrence_runtime_member_sizes_overflow();
[[nodiscard]] CorvestaError eager_amplitude_count_exceeds_u32();
[[nodiscard]] CorvestaError unsupported_lc_witness_representation();
[[nodiscard]] CorvestaError direct_arena_request_count_overflow();
[[nodiscard]] CorvestaError direct_arena_byte_count_overflow();
[[nodiscard]] CorvestaError color_target_prune_count_overflow();
[[nodiscard]] CorvestaError retained_column_count_overflow();
[[nodiscard]] CorvestaError bitset_population_overflow(std::uint64_t bitset);
[[nodiscard]] CorvestaError closure_proof_contribution_count_overflow();
[[nodiscard]] CorvestaError persisted_current_component_count_overflow();
[[nodiscard]] CorvestaError selected_position_out_of_bounds(std::string_view name, bool with_selection);
}  // namespace checked_detail

// ---------------------------------------------------------------------------
// Narrowing and numbering

// The public slots as u32, in order; Integrity "on-the-fly selector: public
// slot exceeds u32".
template <U64Range R>
[[nodiscard]] Result<std::vector<std::uint32_t>> collect_public_slots_as_u32(R&& public_slots) {
    std::vector<std::uint32_t> out;
    for (const std::uint64_t slot : public_slots)
        out.push_back(CORVESTA_TRY(narrow_u32_or(slot, checked_detail::public_slot_exceeds_u32)));
    return out;
}

// The positions start + i of the legs whose source flag is 1 (i counts every
// leg from 0), as u32; InvalidArgument "external source slot exceeds u32".
template <IntegerRangeOf<std::uint8_t> R>
[[nodiscard]] Result<std::vector<std::uint32_t>> collect_external_source_slots_as_u32(R&& source_flags,
                                                                                      std::uint64_t start) {
    std::vector<std::uint32_t> out;
    std::uint64_t i = 0;
    for (const std::uint8_t flag : source_flags) {
        if (flag == 1) {
            const auto position = checked_add<std::uint64_t>(start, i);
            if (!position) return fail(checked_detail::external_source_slot_exceeds_u32());
            out.push_back(CORVESTA_TRY(narrow_u32_or(*position, checked_detail::external_source_slot_exceeds_u32)));
        }
        ++i;
    }
    return out;
}

template <class Entry>
struct NumberedEntry {
    Entry entry;
    std::uint32_t id;

    friend bool operator==(const NumberedEntry&, const NumberedEntry&) = default;
};

// Each entry with the identifier base + position; InvalidArgument "exact
// factor ID exceeds u32" for the first identifier beyond u32.
template <std::ranges::input_range R>
[[nodiscard]] auto collect_exact_factor_ids_as_u32(R&& entries, std::uint64_t base)
    -> Result<std::vector<NumberedEntry<std::ranges::range_value_t<R>>>> {
    std::vector<NumberedEntry<std::ranges::range_value_t<R>>> out;
    std::uint64_t position = 0;
    for (auto&& entry : entries) {
        const auto id = checked_add<std::uint64_t>(base, position);
        if (!id) return fail(checked_detail::exact_factor_id_exceeds_u32());
        const std::uint32_t id32 = CORVESTA_TRY(narrow_u32_or(*id, checked_detail::exact_factor_id_exceeds_u32));
        out.push_back({entry, id32});
        ++position;
    }
    return out;
}

// The ordered set {0, ..., count - 1} of u32 identifiers; InvalidArgument
// "on-the-fly recurrence: projected query-local current ID exceeds u32";
// room the allocator refuses, InvalidArgument "on-the-fly recurrence: could
// not allocate {} projected query-local current IDs: {}" (count, reason).
[[nodiscard]] Result<std::set<std::uint32_t>> collect_projected_query_local_current_ids(std::uint64_t count);

// The coherent group numbers as an ordered set of u32 (repeats kept once);
// Integrity "eager coherent group {} does not fit the selector-domain ABI".
template <U64Range R>
[[nodiscard]] Result<std::set<std::uint32_t>> collect_eager_coherent_groups(R&& group_numbers) {
    std::vector<std::uint32_t> narrowed;
    for (const std::uint64_t group : group_numbers)
        narrowed.push_back(CORVESTA_TRY(
            narrow_u32_or(group, [group] { return checked_detail::eager_coherent_group_outside_abi(group); })));
    std::sort(narrowed.begin(), narrowed.end());
    return std::set<std::uint32_t>(narrowed.begin(), narrowed.end());
}

// ---------------------------------------------------------------------------
// Gathering

// The assigned physical ranges of values first_value, first_value + 1, ...;
// InvalidArgument "direct-arena value {} was not assigned a physical range"
// naming the first value without one.
template <std::ranges::input_range R>
    requires requires(std::ranges::range_reference_t<R> r) {
        r.has_value();
        *r;
    }
[[nodiscard]] auto collect_direct_arena_value_ranges(R&& assigned_ranges, std::uint64_t first_value)
    -> Result<std::vector<typename std::remove_cvref_t<std::ranges::range_reference_t<R>>::value_type>> {
    std::vector<typename std::remove_cvref_t<std::ranges::range_reference_t<R>>::value_type> out;
    std::uint64_t value_number = first_value;
    for (auto&& assigned : assigned_ranges) {
        if (!assigned.has_value()) return fail(checked_detail::direct_arena_value_without_range(value_number));
        out.push_back(*assigned);
        ++value_number;
    }
    return out;
}

namespace checked_detail {
template <class Table>
[[nodiscard]] auto gather_slot_range(std::uint32_t first, std::uint32_t end, const Table& table, std::string_view what)
    -> Result<std::vector<std::ranges::range_value_t<const Table>>> {
    std::vector<std::ranges::range_value_t<const Table>> out;
    const auto size = static_cast<std::uint64_t>(std::ranges::size(table));
    for (std::uint32_t slot = first; slot < end; ++slot) {
        if (slot >= size) return fail(unknown_slot(what, slot));
        out.push_back(std::ranges::begin(table)[slot]);
    }
    return out;
}
}  // namespace checked_detail

// The table's entries first .. end - 1; Artifact "eager direct value
// references unknown slot {}" for the first slot beyond the table.
template <std::ranges::random_access_range Table>
    requires std::ranges::sized_range<Table>
[[nodiscard]] auto collect_eager_direct_value_slots(std::uint32_t first, std::uint32_t end, const Table& slots) {
    return checked_detail::gather_slot_range(first, end, slots, "eager direct value");
}

// The same for momentum slots: "eager direct momentum references unknown slot {}".
template <std::ranges::random_access_range Table>
    requires std::ranges::sized_range<Table>
[[nodiscard]] auto collect_eager_direct_momentum_slots(std::uint32_t first, std::uint32_t end, const Table& slots) {
    return checked_detail::gather_slot_range(first, end, slots, "eager direct momentum");
}

// The ordinal of a selected position: with an explicit selection, its entry
// at the position; without one, the position itself when it is below the
// domain size.  Selector "on-the-fly selector: selected {} position is out of
// bounds" / "on-the-fly selector: {} position is out of bounds" with `name`.
[[nodiscard]] Result<std::uint64_t> resolve_selected_ordinal(std::optional<std::span<const std::uint64_t>> selection,
                                                             std::uint64_t domain_size, std::uint64_t position,
                                                             std::string_view name);

// The colour ordinals of the positions first .. end - 1, resolved with the
// name "color"; the first failure is returned unchanged.
[[nodiscard]] Result<std::vector<std::uint64_t>> collect_selected_color_ordinals(
    std::uint64_t first, std::uint64_t end, std::optional<std::span<const std::uint64_t>> selection,
    std::uint64_t domain_size);

// One entry of an eager plan's exact factor table: the binary64 parts.
struct EagerFactorParts {
    double real = 0.0;
    double imag = 0.0;
};

// A binary64 value kept exactly in a text: "binary64:" and the sixteen
// lowercase hexadecimal digits of its bit pattern (1.0 gives
// binary64:3ff0000000000000).
[[nodiscard]] std::string binary64_exact_text(double value);

struct Binary64TextPair {
    std::string real;
    std::string imag;

    friend bool operator==(const Binary64TextPair&, const Binary64TextPair&) = default;
};

// The exact texts of factor `index` of the table; Integrity "eager {} factor
// is absent" beyond the table, "eager {} factor is not finite" when either
// part is infinite or NaN (tested before any text is made).
[[nodiscard]] Result<Binary64TextPair> eager_factor_binary64_texts(std::span<const EagerFactorParts> factors,
                                                                   std::uint32_t index, std::string_view name);

// What a coupling contributes: its factor index and its two companion fields.
struct EagerCouplingFactorRef {
    std::uint32_t factor_index = 0;
    std::uint32_t first_companion = 0;
    std::uint32_t second_companion = 0;
};

struct EagerCouplingFactorTexts {
    Binary64TextPair factor;
    std::uint32_t first_companion = 0;
    std::uint32_t second_companion = 0;

    friend bool operator==(const EagerCouplingFactorTexts&, const EagerCouplingFactorTexts&) = default;
};

// Per coupling, in order, its factor's exact texts (under the name
// "coupling") and its companion pair unchanged.
template <std::ranges::input_range R>
    requires std::convertible_to<std::ranges::range_reference_t<R>, EagerCouplingFactorRef>
[[nodiscard]] Result<std::vector<EagerCouplingFactorTexts>> collect_eager_coupling_factors(
    R&& couplings, std::span<const EagerFactorParts> factors) {
    std::vector<EagerCouplingFactorTexts> out;
    for (const EagerCouplingFactorRef coupling : couplings) {
        Binary64TextPair texts = CORVESTA_TRY(eager_factor_binary64_texts(factors, coupling.factor_index, "coupling"));
        out.push_back({std::move(texts), coupling.first_companion, coupling.second_companion});
    }
    return out;
}

// Per amplitude, the sector its index names in the table of optional
// sectors; InvalidArgument "recurrence direct lowering: amplitude selector
// sector is out of bounds" for an index beyond the table or an empty entry.
template <U32Range R>
[[nodiscard]] Result<std::vector<std::uint32_t>> collect_amplitude_selector_sectors(
    R&& sector_indices, std::span<const std::optional<std::uint32_t>> sectors) {
    std::vector<std::uint32_t> out;
    for (const std::uint32_t index : sector_indices) {
        if (index >= sectors.size() || !sectors[index].has_value())
            return fail(checked_detail::amplitude_selector_sector_out_of_bounds());
        out.push_back(*sectors[index]);
    }
    return out;
}

// Per external label of an LC colour ID, its mapped value; Selector
// "on-the-fly selector: LC color ID contains an unknown external label".
template <U32Range R, class Map>
    requires LosslessIntegerConversion<typename Map::mapped_type, std::uint32_t>
[[nodiscard]] Result<std::vector<std::uint32_t>> map_lc_color_id_labels(R&& labels, const Map& label_map) {
    std::vector<std::uint32_t> out;
    for (const std::uint32_t label : labels) {
        const auto it = label_map.find(label);
        if (it == label_map.end()) return fail(checked_detail::unknown_lc_color_id_label());
        out.push_back(it->second);
    }
    return out;
}

// word[p] for each position p of the permutation, in permutation order;
// InvalidArgument "closure reflection permutation does not cover its trace
// word" for the first position beyond the word.
[[nodiscard]] Result<std::vector<std::uint32_t>> apply_closure_reflection_permutation(
    std::span<const std::uint32_t> permutation, std::span<const std::uint32_t> word);

// table[p] for each listed position p; Integrity "on-the-fly recurrence:
// closure reflection omits a source slot" for a position beyond the table.
[[nodiscard]] Result<std::vector<std::uint32_t>> collect_closure_reflection_source_slots(
    std::span<const std::uint32_t> positions, std::span<const std::uint32_t> source_slots);

// ---------------------------------------------------------------------------
// Checked sums and folds

// Without the member, the prepared result unchanged (even an error); with it,
// total + its payload size; Artifact "recurrence runtime member sizes
// overflow u64".
[[nodiscard]] Result<std::uint64_t> add_recurrence_runtime_member_size(std::optional<std::uint64_t> member_payload_size,
                                                                       Result<std::uint64_t> prepared,
                                                                       std::uint64_t total);

// The amplitude count from the largest index the plan's rows reference: 0
// without rows, else largest + 1; Artifact "eager amplitude count exceeds
// u32" for the largest index 4294967295.
[[nodiscard]] Result<std::uint32_t> count_eager_amplitudes_checked(std::optional<std::uint32_t> largest_index);

// The representation weight of one LC colour witness component: code 1
// weighs 0, codes 3 and -3 weigh 1, code 8 weighs 2.
[[nodiscard]] constexpr std::optional<std::uint64_t> lc_color_representation_weight(std::int32_t code) noexcept {
    switch (code) {
        case 1: return 0;
        case 3:
        case -3: return 1;
        case 8: return 2;
        default: return std::nullopt;
    }
}

// The summed weights; InvalidArgument "LC color witness uses an unsupported
// representation" for any other code.
template <IntegerRangeOf<std::int32_t> R>
[[nodiscard]] Result<std::uint64_t> sum_lc_color_witness_representation_weights(R&& codes) {
    std::uint64_t total = 0;
    for (const std::int32_t code : codes) {
        const auto weight = lc_color_representation_weight(code);
        if (!weight) return fail(checked_detail::unsupported_lc_witness_representation());
        total += *weight;  // at most 2 per element: cannot carry
    }
    return total;
}

// One buffer request of a compiled Direct-Arena schema.
struct DirectArenaBufferRequest {
    std::uint64_t allocation_marker = 0;  // nonzero: the buffer is allocated
    std::uint64_t value_count = 0;        // binary64 values requested
};

struct DirectArenaAllocationTotals {
    std::uint64_t request_count = 0;
    std::uint64_t byte_count = 0;

    friend bool operator==(const DirectArenaAllocationTotals&, const DirectArenaAllocationTotals&) = default;
};

// Applies one request: +1 request if allocated, then +8 bytes per value
// (the request count first, so a request overflowing both reports it).
// InvalidArgument "Direct-Arena allocation request count overflows u64",
// "Direct-Arena requested byte count overflows u64".
[[nodiscard]] Result<DirectArenaAllocationTotals> add_direct_arena_buffer_request(
    DirectArenaAllocationTotals totals, const DirectArenaBufferRequest& request);

// Applies every present request in order to the starting pair (the schema's
// fixed planes); absent requests add nothing.  Callers walk the stage groups'
// requests group by group first, then the schema's separate requests, e.g.
// by calling this twice.
template <std::ranges::input_range R>
    requires std::convertible_to<std::ranges::range_reference_t<R>, std::optional<DirectArenaBufferRequest>>
[[nodiscard]] Result<DirectArenaAllocationTotals> direct_arena_allocation_byte_count(DirectArenaAllocationTotals start,
                                                                                     R&& requests) {
    DirectArenaAllocationTotals totals = start;
    for (const std::optional<DirectArenaBufferRequest> request : requests)
        if (request) totals = CORVESTA_TRY(add_direct_arena_buffer_request(totals, *request));
    return totals;
}

// Sum of per-target prune counts; InvalidArgument "recurrence color-target
// prune count exceeds usize".
template <U64Range R>
[[nodiscard]] Result<std::uint64_t> sum_color_target_prune_counts(R&& prune_counts) {
    return checked_sum<std::uint64_t>(std::forward<R>(prune_counts), checked_detail::color_target_prune_count_overflow);
}

// Sum of the retained tables' column counts; Artifact "decoded retained
// column count exceeds usize".
template <U64Range R>
[[nodiscard]] Result<std::uint64_t> sum_retained_column_counts(R&& column_counts) {
    return checked_sum<std::uint64_t>(std::forward<R>(column_counts), checked_detail::retained_column_count_overflow);
}

// Number of set bits of one bitset; InvalidArgument "bitset {} population
// count exceeds u64".
[[nodiscard]] Result<std::uint64_t> sum_bitset_population_checked(std::span<const std::uint64_t> words,
                                                                  std::uint64_t bitset_number);

// Sum of the closure proofs' contribution counts in key order;
// InvalidArgument "closure proof-contribution count exceeds usize".
template <U64Range R>
[[nodiscard]] Result<std::uint64_t> sum_closure_proof_contribution_counts(R&& contribution_counts) {
    return checked_sum<std::uint64_t>(std::forward<R>(contribution_counts),
                                      checked_detail::closure_proof_contribution_count_overflow);
}

// Sum, as u32, of the component counts of the named persisted currents;
// Integrity "on-the-fly recurrence: persisted active current component count
// exceeds u32".  The ids name entries of the table (validated by the caller).
template <U32Range Ids, IntegerTableOf<std::uint16_t> Counts>
[[nodiscard]] Result<std::uint32_t> sum_persisted_current_components(Ids&& current_ids,
                                                                     const Counts& component_counts) {
    std::uint32_t total = 0;
    for (const std::uint32_t id : current_ids) {
        assert(id < std::ranges::size(component_counts));
        const std::uint16_t count = std::ranges::begin(component_counts)[id];
        const auto next = checked_add<std::uint32_t>(total, count);
        if (!next) return fail(checked_detail::persisted_current_component_count_overflow());
        total = *next;
    }
    return total;
}

// What an entry contributes to `sum_unassigned_entry_sizes`.
struct EntryAssignmentSize {
    bool assigned = false;
    std::uint64_t size = 0;
};

// The sum of the sizes of the listed entries that have no assignment.  The
// sum is not checked (the sizes are row counts of one runtime, far below the
// u64 range); indices are the caller's validated ones.
template <U64Range Indices, std::ranges::random_access_range Entries>
    requires std::convertible_to<std::ranges::range_reference_t<Entries>, EntryAssignmentSize>
[[nodiscard]] std::uint64_t sum_unassigned_entry_sizes(Indices&& indices, const Entries& entries) {
    std::uint64_t total = 0;
    for (const std::uint64_t index : indices) {
        assert(index < std::ranges::size(entries));
        const EntryAssignmentSize entry = std::ranges::begin(entries)[static_cast<std::ptrdiff_t>(index)];
        if (!entry.assigned) total += entry.size;
    }
    return total;
}

// Raises the count of each listed id by one per occurrence (a new id enters
// with count 1) and returns the map.
template <U32Range Ids>
[[nodiscard]] std::map<std::uint32_t, std::uint64_t> count_ids_into_ordered_map(
    Ids&& ids, std::map<std::uint32_t, std::uint64_t> counts) {
    for (const std::uint32_t id : ids) ++counts[id];
    return counts;
}

// ---------------------------------------------------------------------------
// Floating sums (no failure)

// The binary64 sum of the `coefficient` of the helicities at the listed
// positions, added in list order to -0.0 (so the empty sum keeps its sign);
// with a selection, only helicities whose `id` is selected take part.
// Helicity records are read through their `id` and `coefficient` members;
// `selected` is an ordered set of ids, or null when there is no selection.
template <U64Range Positions, std::ranges::random_access_range Helicities, class IdSet = std::set<std::string>>
[[nodiscard]] double sum_selected_helicity_coefficients(Positions&& positions, const Helicities& helicities,
                                                        const IdSet* selected) {
    double sum = -0.0;
    for (const std::uint64_t position : positions) {
        assert(position < std::ranges::size(helicities));
        const auto& helicity = std::ranges::begin(helicities)[static_cast<std::ptrdiff_t>(position)];
        if (selected != nullptr && selected->find(helicity.id) == selected->end()) continue;
        sum += helicity.coefficient;
    }
    return sum;
}

// The same with the helicity records of a process physics record (its
// `helicities` member).
template <U64Range Positions, class Physics, class IdSet = std::set<std::string>>
[[nodiscard]] double sum_selected_physical_coefficients(Positions&& positions, const Physics& physics,
                                                        const IdSet* selected) {
    return sum_selected_helicity_coefficients(std::forward<Positions>(positions), physics.helicities, selected);
}

// ---------------------------------------------------------------------------
// Collections under an invariant

// For each index, the only element of the list it names; nothing as soon as
// a named list does not hold exactly one element (a grouping not made of
// single indices).  Indices are the caller's validated ones.
template <U64Range Indices, std::ranges::random_access_range Lists>
[[nodiscard]] auto collect_singleton_entries(Indices&& indices, const Lists& lists)
    -> std::optional<std::vector<std::ranges::range_value_t<std::ranges::range_value_t<Lists>>>> {
    std::vector<std::ranges::range_value_t<std::ranges::range_value_t<Lists>>> out;
    for (const std::uint64_t index : indices) {
        assert(index < std::ranges::size(lists));
        const auto& list = std::ranges::begin(lists)[static_cast<std::ptrdiff_t>(index)];
        if (std::ranges::size(list) != 1) return std::nullopt;
        out.push_back(*std::ranges::begin(list));
    }
    return out;
}

// Moves every record out of its slot, in order.  The slots come from a
// permutation the caller has validated as complete, so none is empty.
template <class T>
[[nodiscard]] std::vector<T> unwrap_permuted_entries(std::vector<std::optional<T>>&& slots) {
    std::vector<T> out;
    out.reserve(slots.size());
    for (auto& slot : slots) {
        assert(slot.has_value());
        out.push_back(std::move(*slot));
    }
    return out;
}

// ---------------------------------------------------------------------------
// Builders

// One input component of a compiled selector stage as the chunk builder reads it.
struct CompiledSelectorStageInput {
    std::string_view kind;                  // "value", "momentum" or "model_parameter"
    std::uint64_t value_slot = 0;           // read for "value" inputs
    std::uint64_t global_value_component = 0;  // read for "value" inputs
};

namespace checked_detail {
enum class StageChunkFault : std::uint8_t {
    AbsentInput,
    AbsentValueSlot,
    UnownedGlobalComponent,
    DependenciesDisagree,
    StaleCurrent,
    UnsupportedKind,
};
[[nodiscard]] CorvestaError compiled_selector_stage_error(StageChunkFault fault, std::string_view stage_id,
                                                          std::uint64_t number, std::string_view kind);
}  // namespace checked_detail

// Per chunk of a compiled selector stage, in order, the ordered set of
// currents its value inputs depend on (momentum and model-parameter inputs
// add nothing).  Reads: the stage id; its chunks (a range of ranges of u64
// input indices); its input table (a random-access range of
// std::optional<CompiledSelectorStageInput>); the map from u64 value slot to
// u64 current (find/end); the owners of the global value components (a
// random-access range of std::optional<u64> currents); the current count.
// Artifact errors,
// the stage id quoted:
//   "compiled selector stage {} chunk references an absent input component"
//   "compiled selector stage {} references absent value slot {}"
//   "compiled selector stage {} references unowned global value component {}"
//   "compiled selector stage {} value-slot and global-component dependencies disagree"
//   "compiled selector stage {} references stale current {}"
//   "compiled selector stage {} has unsupported input kind {}" (kind quoted)
template <std::ranges::input_range Chunks, std::ranges::random_access_range Inputs, class SlotToCurrent,
          std::ranges::random_access_range GlobalOwners>
[[nodiscard]] Result<std::vector<std::set<std::uint64_t>>> build_compiled_selector_stage_chunks(
    std::string_view stage_id, const Chunks& chunks, const Inputs& inputs, const SlotToCurrent& slot_to_current,
    const GlobalOwners& global_owners, std::uint64_t current_count) {
    using checked_detail::StageChunkFault;
    const auto error = [stage_id](StageChunkFault fault, std::uint64_t number = 0, std::string_view kind = {}) {
        return fail(checked_detail::compiled_selector_stage_error(fault, stage_id, number, kind));
    };
    const auto input_count = static_cast<std::uint64_t>(std::ranges::size(inputs));
    const auto global_count = static_cast<std::uint64_t>(std::ranges::size(global_owners));
    std::vector<std::set<std::uint64_t>> out;
    for (const auto& chunk : chunks) {
        std::set<std::uint64_t> currents;
        for (const std::uint64_t input_index : chunk) {
            if (input_index >= input_count) return error(StageChunkFault::AbsentInput);
            const std::optional<CompiledSelectorStageInput> input =
                std::ranges::begin(inputs)[static_cast<std::ptrdiff_t>(input_index)];
            if (!input.has_value()) return error(StageChunkFault::AbsentInput);
            if (input->kind == "value") {
                const auto mapped = slot_to_current.find(input->value_slot);
                if (mapped == slot_to_current.end()) return error(StageChunkFault::AbsentValueSlot, input->value_slot);
                const std::uint64_t global = input->global_value_component;
                if (global >= global_count) return error(StageChunkFault::UnownedGlobalComponent, global);
                const std::optional<std::uint64_t> owner =
                    std::ranges::begin(global_owners)[static_cast<std::ptrdiff_t>(global)];
                if (!owner.has_value()) return error(StageChunkFault::UnownedGlobalComponent, global);
                const std::uint64_t current = mapped->second;
                if (current != *owner) return error(StageChunkFault::DependenciesDisagree);
                if (current >= current_count) return error(StageChunkFault::StaleCurrent, current);
                currents.insert(current);
            } else if (input->kind != "momentum" && input->kind != "model_parameter") {
                return error(StageChunkFault::UnsupportedKind, 0, input->kind);
            }
        }
        out.push_back(std::move(currents));
    }
    return out;
}

// Pulls queries from a sequence until it ends, in order; the first failure
// it yields ends the collection unchanged.  `next()` returns nothing at the
// end of the sequence, else one Result.  (The sequence's size hint is not
// used to reserve: it can be far larger than what the sequence yields
// before an error.)
template <class Next>
    requires requires(Next& next) {
        { next() } -> std::same_as<std::optional<Result<typename std::invoke_result_t<Next&>::value_type::value_type>>>;
    }
[[nodiscard]] auto collect_selected_lc_queries(Next&& next)
    -> Result<std::vector<typename std::invoke_result_t<Next&>::value_type::value_type>> {
    std::vector<typename std::invoke_result_t<Next&>::value_type::value_type> out;
    while (auto item = next()) {
        if (!item->has_value()) return fail(std::move(*item).error());
        out.push_back(std::move(**item));
    }
    return out;
}

// ---------------------------------------------------------------------------
// The same steps under the names some callers use.

}  // namespace corvesta
