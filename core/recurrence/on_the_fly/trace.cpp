/*
 * Flattens the live part of a query-local recurrence into a trace: source, contribution,
 * finalization and closure rows that refer to component offsets, momentum forms and factor
 * positions instead of current IDs, together with the digests that identify it.
 * discover_pairing_owners gives one owner per closure, and trace_query_local_recurrence expects
 * those owners in the order of the same closures. The trace first lays out the component arena and
 * the forms, then writes the rows stage by stage. Key digests feed the row digests, these feed
 * sorted multiset digests, and those lead to the proof and trace digests. ContributionRowDigests
 * lets traces over the same currents share row digests between threads. The order in which fields
 * are absorbed is part of each digest's definition, so moving a call changes the result.
 */
#include "core/recurrence/on_the_fly/trace.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <map>

#include "core/foundations/checked.hpp"
#include "core/recurrence/on_the_fly/digest_stream.hpp"
#include "core/recurrence/on_the_fly/fallible_reserve.hpp"
#include "core/recurrence/on_the_fly/on_the_fly_errors.hpp"

namespace corvesta::on_the_fly {

namespace {

// The length goes in before the values, so neighbouring lists cannot run into each other: {1}, {2,
// 3} absorbs 1, 1, 2, 2, 3 while {1, 2}, {3} absorbs 2, 1, 2, 1, 3.
void absorb_u32_list(DigestStream& d, std::span<const std::uint32_t> list) {
    d.u64(list.size());
    for (const std::uint32_t v : list) d.u32(v);
}

// The count is the number of pairs, not of integers: two pairs absorb a 2 followed by four u32
// values.
template <class Pairs>
void absorb_pairs(DigestStream& d, const Pairs& pairs) {
    d.u64(pairs.size());
    for (const auto& [a, b] : pairs) {
        d.u32(a);
        d.u32(b);
    }
}

// Absorbs the forest in its stored order, without sorting. The kind byte keeps two components with
// the same source word but different kinds apart.
void absorb_color_state(DigestStream& d, const LcColorForest& state) {
    d.u32(state.shape_kind());
    d.u64(state.components().size());
    for (const auto& c : state.components()) {
        d.u8(static_cast<std::uint8_t>(c.kind()));
        absorb_u32_list(d, c.source_word());
    }
    d.u64(state.result_ports().size());
    for (const auto& p : state.result_ports()) {
        d.u32(p.component);
        d.u8(p.end);
    }
}

}  // namespace

// The colour state is absorbed by content and not by its interner ID, so the digest does not
// depend on which ID the interner handed out. The ID must still belong to this interner, which is
// tested before the state is looked up.
Result<Sha256Digest> digest_current_key(const RecurrenceKey& key, const DynamicLcColorStateInterner& interner) {
    if (key.color_state >= interner.size())
        return fail(on_the_fly_recurrence_integrity_error("proof current color state is absent"));
    DigestStream d(kCurrentKeyDigestTag);
    d.bytes(key.catalog_block);
    d.u8(key.non_source);
    d.u32(key.current_state);
    absorb_u32_list(d, key.support);
    absorb_pairs(d, key.helicity.ancestry);
    d.u32(static_cast<std::uint32_t>(key.helicity.value));
    // The strategy enters the digest only through this second field: kAllFlowUnion writes a zero
    // length, any other strategy repeats the ancestry. For ancestry {(0, 1)} that is 0 against 1,
    // 0, 1; for an empty ancestry both forms are the same single zero.
    if (key.helicity.strategy == recurrence::kAllFlowUnion) d.u64(0);
    else absorb_pairs(d, key.helicity.ancestry);
    absorb_u32_list(d, key.flavour_flow);
    d.u32(key.quantum_flow);
    absorb_u32_list(d, key.coupling_orders);
    // A fixed template writes 1 and the template ID, and other kinds write a lone 0. Runtime
    // dispatch is refused because a source row of the trace has to name one definite template.
    switch (key.binding.kind) {
        case recurrence::kSourceBindingFixedTemplate:
            d.u8(1);
            d.u32(key.binding.source_template);
            break;
        case recurrence::kSourceBindingRuntimeDispatch:
            return fail(on_the_fly_recurrence_integrity_error(
                "selected on-the-fly current unexpectedly uses runtime source dispatch"));
        default: d.u8(0);
    }
    // Only the propagator's template goes in, with kTraceAbsentU32 for a current that has none;
    // the propagator's `applies` flag is not part of this digest.
    d.u32(key.propagator ? key.propagator->propagator_template : kTraceAbsentU32);
    absorb_color_state(d, interner.state(key.color_state));
    return d.finish();
}

namespace {

// Reserves a trace list's whole room; refused, the same error as its growth.
template <class T>
Status reserve_rows(std::vector<T>& rows, std::size_t n, std::string_view what) {
    return reserve_fallibly(rows, n, [what](std::string_view e) { return query_local_allocation_error(what, e); });
}

// The exact-factor table: one first, then every value once (closure
// coefficients are appended as they stand).
struct FactorTable {
    // A value's position is its factor ID. Closure coefficients are pushed here without passing
    // through `index`, so a value can occur more than once, while `index` knows only the position
    // it was interned at.
    std::vector<ExactComplexRational> values;
    std::map<ExactComplexRational, std::uint32_t> index;

    // Once one() has taken ID 0, interning 1/2, then 1, then 1/2 again returns 1, 0 and 1. The ID
    // is the size before the push, so nothing may be appended between taking it and pushing the
    // value.
    Result<std::uint32_t> intern(const ExactComplexRational& v) {
        if (const auto it = index.find(v); it != index.end()) return it->second;
        const std::uint32_t id = CORVESTA_TRY(on_the_fly_checked_u32(values.size(), "exact factor count"));
        CORVESTA_TRY(reserve_one_more(values, "query-local exact-factor"));
        values.push_back(v);
        try {
            index.emplace(v, id);
        } catch (const std::exception& e) {
            return fail(query_local_allocation_error("query-local exact-factor", e.what()));
        }
        return id;
    }
};

}  // namespace

// Lays the contributions of all currents out in one flat array through a running sum: currents
// with 2, 0 and 3 contributions give first_ = {0, 2, 2, 5} and 5 slots. The extra last entry marks
// the end of the last current. Slots are found by position, so the contribution lists must keep
// their length and order as long as the table is used.
ContributionRowDigests::ContributionRowDigests(std::span<const QueryLocalCurrent> currents) {
    first_.reserve(currents.size() + 1);
    std::size_t total = 0;
    for (const QueryLocalCurrent& c : currents) {
        first_.push_back(total);
        total += c.contributions.size();
    }
    first_.push_back(total);
    // The array form of make_unique value-initialises, so each state starts at 0, meaning free.
    // State 1 means a writer holds the slot, and 2 means its digest can be read.
    state_ = std::make_unique<std::atomic<std::uint8_t>[]>(total);
    digests_ = std::make_unique<Sha256Digest[]>(total);
}

// With first_ = {0, 2, 2, 5}, current 2 at position 1 gives slot 3, current 1 has no slot at all
// because its range is empty, and current 3 is outside the table. Widening before the + 1 keeps
// the largest u32 ID from wrapping to 0.
std::optional<std::size_t> ContributionRowDigests::slot(std::uint32_t current, std::size_t position) const noexcept {
    if (std::size_t{current} + 1 >= first_.size()) return std::nullopt;
    const std::size_t at = first_[current] + position;
    if (at >= first_[current + 1]) return std::nullopt;
    return at;
}

std::optional<Sha256Digest> ContributionRowDigests::find(std::uint32_t current, std::size_t position) const noexcept {
    const auto at = slot(current, position);
    // The acquire load pairs with the release store in publish, so a reader that sees 2 also sees
    // the complete digest. In states 0 and 1 the caller gets nothing and computes the digest
    // itself instead of waiting.
    if (!at || state_[*at].load(std::memory_order_acquire) != 2) return std::nullopt;
    return digests_[*at];
}

void ContributionRowDigests::publish(std::uint32_t current, std::size_t position,
                                     const Sha256Digest& digest) const noexcept {
    const auto at = slot(current, position);
    if (!at) return;
    std::uint8_t free = 0;
    // Only the thread that moves the state from 0 to 1 may write the digest; two writers at once
    // would be a data race. The others leave without waiting, which loses nothing as long as
    // callers publish the same digest for the same slot.
    if (!state_[*at].compare_exchange_strong(free, 1, std::memory_order_acq_rel)) return;
    digests_[*at] = digest;
    // Must come after the digest is written: state 2 is the promise find relies on.
    state_[*at].store(2, std::memory_order_release);
}

// Sorting makes the result independent of the order in which the digests were collected, while
// repeated ones still count: {A, B} and {B, A} agree, {A} and {A, A} do not. The list is taken by
// value, so a caller that passes a copy keeps its own order.
Result<Sha256Digest> digest_sorted_multiset(std::string_view tag, std::vector<Sha256Digest> digests) {
    std::sort(digests.begin(), digests.end());
    DigestStream d(tag);
    d.u64(digests.size());
    for (const Sha256Digest& x : digests) d.bytes(x);
    return d.finish();
}

namespace {

// The reservation error of one of the owner's lists.
auto pairing_allocation(std::string_view what) {
    // The handler holds `what` as a view, so the text must outlive it; the callers here pass
    // string literals.
    return [what](std::string_view e) {
        return on_the_fly_recurrence_argument_error(fmt::format("{} allocation failed: {}", what, e));
    };
}

// Makes one owner per closure, in closure order, which the trace needs when it joins owner i with
// closure i. A closure's completed pairs, each a fundamental slot and its partner, become a source
// permutation, a line number per slot, a sign and a digest.
Result<std::vector<DiscoveredPairingOwner>> discover_owners(const CompactProcessSeed& seed, std::uint32_t source_count,
                                                            std::span<const QueryLocalClosure> closures) {
    std::vector<DiscoveredPairingOwner> out;
    if (closures.empty())
        return fail(on_the_fly_recurrence_integrity_error("canonical projected closure has no Wick lineage"));
    try {
        out.reserve(closures.size());
    } catch (const std::exception& e) {
        return fail(query_local_allocation_error("projected pairing-owner", e.what()));
    }
    for (const QueryLocalClosure& c : closures) {
        // An owner has room for one sign and one digest, so a closure whose contributions carry
        // several lineages cannot be described by it.
        if (c.lineages.size() != 1)
            return fail(on_the_fly_recurrence_integrity_error(fmt::format(
                "canonical projected closure has {} Wick lineages, expected exactly one", c.lineages.size())));
        const PairingLineage& lineage = c.lineages.front();
        DiscoveredPairingOwner owner;
        CORVESTA_TRY(reserve_fallibly(owner.source_permutation, source_count, pairing_allocation("pairing identity")));
        // Starts as the identity. Only the antifundamental slots of the pairing classes are
        // overwritten further down, so all other sources stay mapped to themselves.
        for (std::uint32_t s = 0; s < source_count; ++s) owner.source_permutation.push_back(s);
        CORVESTA_TRY(
            reserve_fallibly(owner.source_lineage, source_count, pairing_allocation("pairing source-lineage")));
        owner.source_lineage.assign(source_count, kTraceAbsentU32);
        // With no pairing classes the owner keeps the identity permutation and no lines, and its
        // sign and digest stay as default-constructed. A completed pair or an open endpoint would
        // then contradict the seed.
        if (seed.pairing_classes.empty()) {
            if (!lineage.completed_pairs.empty() || lineage.open_endpoint)
                return fail(
                    on_the_fly_recurrence_integrity_error("pairing-free query retained a nontrivial closure lineage"));
            out.push_back(std::move(owner));
            continue;
        }
        if (!CORVESTA_TRY(is_complete_pairing_lineage(seed, lineage)))
            return fail(
                on_the_fly_recurrence_integrity_error("canonical projected closure has an incomplete Wick lineage"));
        CORVESTA_TRY(
            reserve_fallibly(owner.lineage, lineage.completed_pairs.size(), pairing_allocation("pairing-lineage")));
        owner.lineage.assign(lineage.completed_pairs.begin(), lineage.completed_pairs.end());
        // A handful of lines: a scan needs no allocation that could fail here.
        const auto partner_of = [&](std::uint32_t fundamental) -> std::optional<std::uint32_t> {
            for (const auto& [f, a] : owner.lineage)
                if (f == fundamental) return a;
            return std::nullopt;
        };
        // partner_of returns the first match, so a fundamental listed twice would silently hide
        // its second partner. The scan rules this out before any partner is read.
        for (std::size_t i = 0; i < owner.lineage.size(); ++i)
            for (std::size_t j = 0; j < i; ++j)
                if (owner.lineage[j].first == owner.lineage[i].first)
                    return fail(on_the_fly_recurrence_integrity_error(
                        "canonical projected closure repeats a fundamental endpoint"));
        DigestStream d(kDiscoveredPairingOwnerTag);
        // One sign and one digest run over all classes: each class with an odd permutation flips
        // the sign once, so two odd classes cancel.
        std::int32_t sign = 1;
        for (const PairingClass& klass : seed.pairing_classes) {
            std::vector<std::uint32_t> selected;
            CORVESTA_TRY(
                reserve_fallibly(selected, klass.fundamental_endpoints.size(), pairing_allocation("selected pairing")));
            // selected[j] is the partner of the class's j-th fundamental endpoint. The order of
            // the seed's endpoints thus fixes the permutation, whatever order the lineage lists
            // its pairs in.
            for (const PairingEndpoint& e : klass.fundamental_endpoints) {
                const std::optional<std::uint32_t> p = partner_of(e.source_slot);
                if (!p)
                    return fail(on_the_fly_recurrence_integrity_error(
                        "canonical Wick lineage omits a pairing-class fundamental"));
                selected.push_back(*p);
            }
            if (selected.size() != klass.antifundamental_endpoints.size())
                return fail(
                    on_the_fly_recurrence_argument_error("discovered pairing length differs from its compact class"));
            std::vector<std::uint32_t> remaining;
            CORVESTA_TRY(reserve_fallibly(remaining, klass.antifundamental_endpoints.size(),
                                          pairing_allocation("pairing reference")));
            for (const PairingEndpoint& e : klass.antifundamental_endpoints) remaining.push_back(e.source_slot);
            std::vector<std::uint32_t> lehmer;
            CORVESTA_TRY(reserve_fallibly(lehmer, selected.size(), pairing_allocation("pairing Lehmer")));
            std::uint64_t digit_sum = 0;
            // Each digit is the partner's place among the antifundamentals not yet used, and the
            // digits add up to the number of inversions. With antifundamentals 1, 3, 5, the
            // partners 5, 1, 3 give digits 2, 0, 0, an even sum that keeps the sign, while 3, 1, 5
            // give 1, 0, 0 and flip it.
            for (const std::uint32_t s : selected) {
                const auto at = std::find(remaining.begin(), remaining.end(), s);
                if (at == remaining.end())
                    return fail(on_the_fly_recurrence_argument_error(
                        "discovered pairing is not a permutation of its compact class"));
                const std::uint32_t digit =
                    CORVESTA_TRY(on_the_fly_checked_u32(at - remaining.begin(), "pairing Lehmer digit"));
                lehmer.push_back(digit);
                digit_sum += digit;
                // The erase must keep the order of what remains; swapping with the last entry
                // would be quicker but would change the later digits and with them the sign.
                remaining.erase(at);
            }
            if (!remaining.empty())
                return fail(on_the_fly_recurrence_argument_error("discovered pairing omits a compact-class endpoint"));
            if (digit_sum % 2 == 1) sign = -sign;
            d.bytes(klass.class_digest);
            d.u64(selected.size());
            for (std::size_t j = 0; j < selected.size(); ++j) {
                d.u32(klass.antifundamental_endpoints[j].source_slot);
                d.u32(selected[j]);
                // Sends the j-th antifundamental slot to the partner of the j-th fundamental:
                // antifundamentals 1, 3 with partners 3, 1 map 1 to 3 and 3 to 1. The bound only
                // protects the write; an endpoint outside the source range is refused further
                // down.
                if (klass.antifundamental_endpoints[j].source_slot < source_count)
                    owner.source_permutation[klass.antifundamental_endpoints[j].source_slot] = selected[j];
            }
            for (const std::uint32_t digit : lehmer) d.u32(digit);
        }
        CORVESTA_TRY(
            checked_bijection_u32("discovered pairing source permutation", owner.source_permutation, source_count));
        // Lines are numbered by their place in the lineage, and a slot on no line keeps
        // kTraceAbsentU32. The pairs (0, 3) and (2, 1) over five sources give 0, 1, 1, 0, absent.
        for (std::size_t i = 0; i < owner.lineage.size(); ++i) {
            const std::uint32_t line = CORVESTA_TRY(on_the_fly_checked_u32(i, "discovered pairing line ID"));
            for (const std::uint32_t slot : {owner.lineage[i].first, owner.lineage[i].second}) {
                if (slot >= source_count)
                    return fail(on_the_fly_recurrence_integrity_error("discovered pairing endpoint is out of range"));
                if (owner.source_lineage[slot] != kTraceAbsentU32)
                    return fail(
                        on_the_fly_recurrence_integrity_error("discovered pairing endpoint belongs to multiple lines"));
                owner.source_lineage[slot] = line;
            }
        }
        // The sign is absorbed last because it is final only after the last class.
        d.i32(sign);
        owner.sign = sign;
        owner.digest = CORVESTA_TRY(d.finish());
        out.push_back(std::move(owner));
    }
    return out;
}

}  // namespace

Result<std::vector<DiscoveredPairingOwner>> discover_pairing_owners(const CompactProcessSeed& seed,
                                                                    std::uint32_t source_count,
                                                                    std::span<const QueryLocalClosure> closures) {
    // The named lists are reserved one by one; what else grows (the digest
    // state) reports as the owner's allocation.
    return guard_allocation(
        [&] { return discover_owners(seed, source_count, closures); },
        [](std::string_view e) { return query_local_allocation_error("projected pairing-owner", e); });
}

// The ascending order of `live` fixes the arena layout, the numbering of forms and the order of
// rows within a stage, so an equal live set over the same currents is laid out the same way. Each
// live ID must be below both the size of `currents` and the constructed count. `owners` must match
// `closures` one for one and ends up in the returned trace.
Result<QueryLocalTrace> trace_query_local_recurrence(const QueryLocalTraceInputs& in,
                                                     std::span<const QueryLocalCurrent> currents,
                                                     std::span<const QueryLocalClosure> closures,
                                                     std::vector<DiscoveredPairingOwner> owners,
                                                     const std::set<std::uint32_t>& live,
                                                     std::uint64_t constructed_current_count,
                                                     std::uint64_t constructed_contribution_count) {
    const auto& catalog = in.templates->catalog;
    const auto& interner = *in.interner;
    if (owners.size() != closures.size())
        return fail(on_the_fly_recurrence_integrity_error(
            "selected closures and resolved pairing owners have different sizes"));
    QueryLocalTrace t;
    try {
        // Live currents: the dense live index by current ID (every live ID is
        // below the currents' count); what is kept per live current (its
        // consecutive component range, form and key digest) is listed in
        // live order.
        constexpr std::uint32_t kNotLive = kTraceAbsentU32;
        // Maps a current ID to its place among the live ones: with four currents and live {1, 3}
        // it holds absent, 0, absent, 1.
        std::vector<std::uint32_t> live_index(currents.size(), kNotLive);
        // Also answers false for an ID beyond the currents. It has to be asked before `range` or
        // `form_of` is used on a parent or closure input, since those index without a check.
        const auto is_live = [&](std::uint32_t id) { return id < live_index.size() && live_index[id] != kNotLive; };
        std::vector<std::pair<std::uint32_t, std::uint32_t>>& ranges = t.live_current_ranges;
        ranges.reserve(live.size());
        t.live_current_keys.reserve(live.size());
        t.live_current_color_states.reserve(live.size());
        const auto range = [&](std::uint32_t id) { return ranges[live_index[id]]; };
        std::uint32_t total = 0;
        std::size_t live_count = 0;
        for (const std::uint32_t id : live) {
            if (id >= currents.size() || id >= constructed_current_count)
                return fail(on_the_fly_recurrence_integrity_error("live current is absent"));
            const RecurrenceKey& key = currents[id].key;
            if (key.current_state >= in.templates->component_counts.size())
                return fail(on_the_fly_recurrence_integrity_error("live current state template is absent"));
            const std::uint32_t c = in.templates->component_counts[key.current_state];
            // Finalization and closure rows store the count in 16 bits, so a larger one would be
            // cut off by their casts.
            if (c > 0xFFFFu)
                return fail(on_the_fly_recurrence_argument_error("on-the-fly current component count exceeds u16"));
            live_index[id] = CORVESTA_TRY(on_the_fly_checked_u32(live_count++, "live current count"));
            // Ranges are packed without gaps: component counts 4, 1, 4 give (0, 4), (4, 1), (5, 4)
            // and a total of 9. The running total is checked for overflow before the next current
            // starts at it.
            ranges.emplace_back(total, c);
            const auto next = checked_add(total, c);
            if (!next)
                return fail(on_the_fly_recurrence_argument_error("on-the-fly current arena exceeds u32 components"));
            total = *next;
            t.live_current_keys.push_back(key);
            if (key.color_state >= interner.size())
                return fail(on_the_fly_recurrence_integrity_error("live current color state is absent"));
            t.live_current_color_states.push_back(interner.state(key.color_state));
        }
        t.current_component_count = total;
        // Momentum forms: one per distinct helicity ancestry, by first appearance.
        // (The ancestries are read in place: only the list keeps copies.)
        using Ancestry = std::vector<std::pair<std::uint32_t, std::uint32_t>>;
        const auto by_value = [](const Ancestry* a, const Ancestry* b) { return *a < *b; };
        // The keys are pointers into `currents`, compared by the lists they point to, so equal
        // ancestries of different currents share a form: ancestries A, B, A give forms 0, 1, 0.
        // The currents must not move while this map is in use.
        std::map<const Ancestry*, std::uint32_t, decltype(by_value)> forms(by_value);
        std::vector<std::uint32_t> live_forms;
        live_forms.reserve(live.size());
        for (const std::uint32_t id : live) {
            const Ancestry& ancestry = currents[id].key.helicity.ancestry;
            if (const auto known = forms.find(&ancestry); known != forms.end()) {
                live_forms.push_back(known->second);
                continue;
            }
            const std::uint32_t form =
                CORVESTA_TRY(on_the_fly_checked_u32(t.momentum_forms.size(), "momentum form count"));
            forms.emplace(&ancestry, form);
            live_forms.push_back(form);
            t.momentum_forms.push_back(ancestry);
        }
        // Room for every row at once: a source or a finalization per live
        // current, its contributions and one row per closure bound them, and
        // growth by doubling would leave much of the rows' room unused.
        std::size_t contribution_bound = 0;
        // Counts the contributions before zero factors and dead parents are dropped, so the number
        // of rows written can only be equal or smaller.
        for (const std::uint32_t id : live) contribution_bound += currents[id].contributions.size();
        CORVESTA_TRY(reserve_rows(t.rows, live.size() + contribution_bound + closures.size(), "query-local trace row"));
        CORVESTA_TRY(reserve_rows(t.cold_contributions, contribution_bound, "query-local cold contribution"));
        FactorTable factors;
        // Done before any other factor so that position 0 holds one in every trace.
        CORVESTA_TRY(factors.intern(ExactComplexRational::one()));
        const Sha256Digest& direct_catalog = in.seed->direct_catalog_digest;
        const auto& executors = in.templates->executors;
        // Read only for live currents.
        const auto form_of = [&](std::uint32_t id) { return live_forms[live_index[id]]; };
        const auto add_row = [&](TraceRow row) -> Status {
            CORVESTA_TRY(reserve_one_more(t.rows, "query-local trace row"));
            t.rows.push_back(std::move(row));
            return {};
        };
        // Sources.
        for (const std::uint32_t id : live) {
            const QueryLocalCurrent& c = currents[id];
            if (c.key.non_source != 0) continue;
            if (c.key.binding.kind != recurrence::kSourceBindingFixedTemplate)
                return fail(on_the_fly_recurrence_integrity_error("selected source has no fixed template binding"));
            const auto contract = executors.sources.find({c.key.binding.source_template, c.key.current_state});
            if (!in.templates->sources.contains({c.key.binding.source_template, c.key.current_state}) ||
                contract == executors.sources.end())
                return fail(on_the_fly_recurrence_integrity_error("source executor contract is absent"));
            if (!c.crossing_phase)
                return fail(on_the_fly_recurrence_integrity_error("source current has no exact factor"));
            const std::uint32_t factor = CORVESTA_TRY(factors.intern(*c.crossing_phase));
            // A source current is supported by its own slot alone, so the front of its support is
            // the source slot.
            TraceSourceRow row{c.key.support.front(),
                               range(id).first,
                               form_of(id),
                               c.key.binding.source_template,
                               static_cast<std::uint32_t>(c.key.helicity.value),
                               factor,
                               0};
            CORVESTA_TRY(
                add_row({row, executor_operation_key(contract->second, direct_catalog, DirectExecutorRole::Source)}));
        }
        std::vector<Sha256Digest> keys;
        keys.reserve(live.size());
        for (const std::uint32_t id : live) {
            const auto& known = in.current_key_digests;
            // `known` is indexed by current ID, while `keys` is filled in live order. A supplied
            // digest is used unchecked, so it must equal what digest_current_key would give for
            // this current; otherwise the proof would depend on whether the caller had it at hand.
            keys.push_back(id < known.size() && known[id]
                               ? *known[id]
                               : CORVESTA_TRY(digest_current_key(currents[id].key, interner)));
        }
        const auto key_digest = [&](std::uint32_t id) -> const Sha256Digest& { return keys[live_index[id]]; };
        // Contributions, stage by stage.
        std::vector<Sha256Digest> contribution_digests;
        CORVESTA_TRY(reserve_rows(contribution_digests, contribution_bound, "query-local contribution row"));
        std::uint32_t stages = 0;
        for (const std::uint32_t id : live) stages = std::max(stages, currents[id].stage);
        // Ascending stages put the rows of a current's parents before the rows that read them,
        // because a current joins parents of smaller support. The walk starts at 1: a live current
        // at stage 0 gets no contribution row here.
        for (std::uint32_t s = 1; s <= stages; ++s)
            for (const std::uint32_t id : live) {
                const QueryLocalCurrent& dest = currents[id];
                if (dest.stage != s) continue;
                bool kept = false;
                std::size_t position = 0;
                for (const auto& [contribution, factor] : dest.contributions) {
                    // Counts skipped contributions too, because the shared digests are addressed
                    // by place in the full list. If the first of three is dropped, the second
                    // still looks up position 1.
                    const std::size_t at = position++;
                    // A zero factor adds nothing, and a parent that is not live has no range in
                    // the arena to read from. The size test comes before parents[0] and parents[1]
                    // are touched.
                    if (!is_nonzero_factor(factor) || contribution.parents.size() != 2 ||
                        !is_live(contribution.parents[0]) || !is_live(contribution.parents[1]))
                        continue;
                    const recurrence::construct_detail::PreparedTransition* transition = nullptr;
                    for (const auto& candidate : catalog.transitions)
                        if (candidate.id == contribution.transition) {
                            transition = &candidate;
                            break;
                        }
                    const auto contract = executors.transitions.find(contribution.transition);
                    // Both records are needed: the prepared transition supplies fields for the row
                    // digest, the contract supplies the row's operation key.
                    if (!transition || contract == executors.transitions.end())
                        return fail(on_the_fly_recurrence_integrity_error("prepared live transition disappeared"));
                    const std::uint32_t factor_id = CORVESTA_TRY(factors.intern(factor));
                    const std::uint32_t first = contribution.parents[0], second = contribution.parents[1];
                    // The last field is 1 on the first row kept for a destination and 0 on the
                    // following ones, so three kept rows carry 1, 0, 0. It follows `kept` and not
                    // the position, so when the first contribution is dropped the mark passes to
                    // the next one kept.
                    TraceContributionRow row{range(first).first,
                                             range(second).first,
                                             form_of(first),
                                             form_of(second),
                                             range(id).first,
                                             factor_id,
                                             0,
                                             kept ? 0u : 1u};
                    CORVESTA_TRY(add_row({row, executor_operation_key(contract->second, direct_catalog,
                                                                      DirectExecutorRole::Contribution)}));
                    ColdContributionIdentity cold{factor, contribution, live_index[first], live_index[second],
                                                  live_index[id]};
                    // Replaces current IDs by live indices, which address the trace's own lists:
                    // with live {1, 3, 7}, parents 3 and 7 become 1 and 2.
                    cold.contribution.parents = {cold.first_parent, cold.second_parent};
                    CORVESTA_TRY(reserve_one_more(t.cold_contributions, "query-local cold contribution"));
                    t.cold_contributions.push_back(std::move(cold));
                    // A row's digest reads only its currents' key digests and
                    // the row itself, so traces over the same currents share it.
                    const ContributionRowDigests* shared = in.contribution_row_digests;
                    std::optional<Sha256Digest> row_digest = shared ? shared->find(id, at) : std::nullopt;
                    if (!row_digest) {
                        DigestStream d(kContributionRowDigestTag);
                        // The currents go in by key digest and the factor by value. Arena offsets,
                        // form numbers and factor IDs depend on the live set of one trace, so
                        // absorbing them would make the shared digests wrong for another trace.
                        d.bytes(key_digest(id));
                        d.bytes(key_digest(contribution.parents[0]));
                        d.bytes(key_digest(contribution.parents[1]));
                        d.u32(contribution.transition);
                        d.u32(dest.key.current_state);
                        d.u32(contribution.witness);
                        d.u32(transition->quantum_flow_template);
                        d.u32(transition->color_contraction);
                        d.bytes(transition->quantum_flow_digest);
                        d.u32(transition->output_projection);
                        d.exact_complex(factor);
                        row_digest = CORVESTA_TRY(d.finish());
                        if (shared) shared->publish(id, at, *row_digest);
                    }
                    CORVESTA_TRY(reserve_one_more(contribution_digests, "query-local contribution row"));
                    contribution_digests.push_back(*row_digest);
                    kept = true;
                }
                // Without a row nothing would be written to this current's components, although
                // later rows may read them.
                if (!kept)
                    return fail(
                        on_the_fly_recurrence_integrity_error("live non-source current has no live contribution"));
                // Follows the current's last contribution because it acts on their sum, in the
                // current's own range. Later stages refer to that same range, so the row must also
                // precede them.
                if (dest.key.propagator && dest.key.propagator->applies) {
                    const OperationKey key = CORVESTA_TRY(find_propagator_executor_contract(
                        executors.propagators, *in.seed, dest.key.propagator->propagator_template));
                    TraceFinalizationRow row{range(id).first, static_cast<std::uint16_t>(range(id).second), form_of(id),
                                             0, 0};
                    CORVESTA_TRY(add_row({row, key}));
                }
            }
        // Closures.
        std::vector<Sha256Digest> closure_digests;
        for (const QueryLocalClosure& c : closures) {
            bool found = false;
            // Only the presence of the template matters here. The lists are grouped by states, so
            // all of them are searched for the ID.
            for (const auto& [states, list] : catalog.closures)
                for (const auto& p : list) found = found || p.template_id == c.identity.closure_template_id;
            const auto contract = executors.closures.find(c.identity.closure_template_id);
            if (!found || contract == executors.closures.end())
                return fail(on_the_fly_recurrence_integrity_error("prepared live closure disappeared"));
            const std::uint32_t left = c.identity.left_input, right = c.identity.right_input;
            // Both inputs must have the same number of components, with one coefficient for each:
            // two inputs of 4 components need exactly 4 coefficients.
            if (!is_live(left) || !is_live(right) || range(left).second != range(right).second ||
                c.component_coefficients.size() != range(left).second)
                return fail(on_the_fly_recurrence_integrity_error(
                    "closure component coefficients do not match parent dimensions"));
            // The row names its coefficients by start and count, so they have to lie side by side
            // and are not interned, which would fold equal ones. With 3 factors in the table,
            // coefficients 1, -1, -1, 1 take positions 3 to 6 and factor_start is 3.
            const std::uint32_t factor_start =
                CORVESTA_TRY(on_the_fly_checked_u32(factors.values.size(), "closure factor start"));
            for (const ExactComplexRational& coefficient : c.component_coefficients) {
                CORVESTA_TRY(reserve_one_more(factors.values, "query-local exact-factor"));
                factors.values.push_back(coefficient);
            }
            // Interned after the block, so that a new value lands behind the coefficients instead
            // of among them. Since the block is unknown to `index`, a factor of -1 not interned
            // earlier gets a new position even if a coefficient equals it.
            const std::uint32_t factor_id = CORVESTA_TRY(factors.intern(c.factor));
            TraceClosureRow row{range(left).first,
                                range(right).first,
                                form_of(c.identity.left_input),
                                form_of(c.identity.right_input),
                                0,
                                factor_id,
                                factor_start,
                                static_cast<std::uint16_t>(range(left).second),
                                0};
            CORVESTA_TRY(
                add_row({row, executor_operation_key(contract->second, direct_catalog, DirectExecutorRole::Closure)}));
            DigestStream d(kClosureRowDigestTag);
            d.bytes(key_digest(left));
            d.bytes(key_digest(right));
            d.u32(c.identity.closure_template_id);
            // An absent flow tag is written as kTraceAbsentU32, so the field takes the same width
            // in each row.
            d.u32(c.identity.flow_tag.value_or(kTraceAbsentU32));
            d.u32(c.identity.closure_slot);
            d.u32(c.identity.color_contraction_id);
            d.exact_complex(c.factor);
            d.u64(c.component_coefficients.size());
            for (const ExactComplexRational& coefficient : c.component_coefficients) d.exact_complex(coefficient);
            CORVESTA_TRY(reserve_one_more(closure_digests, "query-local closure row"));
            closure_digests.push_back(CORVESTA_TRY(d.finish()));
        }
        // Digests.
        t.current_multiset_digest = CORVESTA_TRY(digest_sorted_multiset(kCurrentMultisetDigestTag, keys));
        t.contribution_multiset_digest =
            CORVESTA_TRY(digest_sorted_multiset(kContributionMultisetDigestTag, contribution_digests));
        if (closure_digests.size() != owners.size())
            return fail(
                on_the_fly_recurrence_integrity_error("closure proof and pairing-owner domains have different sizes"));
        std::vector<Sha256Digest> owner_rows;
        // Ties each closure to its own owner before the sorting loses their order. With two
        // separate multisets, swapping the owners of two closures would go unnoticed.
        for (std::size_t i = 0; i < closure_digests.size(); ++i) {
            DigestStream d(kClosurePairingOwnerRowDigestTag);
            d.bytes(closure_digests[i]);
            d.optional_digest(owners[i].digest);
            owner_rows.push_back(CORVESTA_TRY(d.finish()));
        }
        const Sha256Digest owner_multiset =
            CORVESTA_TRY(digest_sorted_multiset(kClosurePairingOwnerMultisetDigestTag, std::move(owner_rows)));
        t.closure_multiset_digest = CORVESTA_TRY(digest_sorted_multiset(kClosureMultisetDigestTag, closure_digests));
        t.source_frame_digest = in.seed->semantic_digest;
        t.selected_query_digest = in.query->digest;
        {
            DigestStream d(kOwnerDigestTag);
            d.bytes(t.source_frame_digest);
            d.bytes(t.selected_query_digest);
            d.u32(in.query->selector.closure_anchor);
            d.bytes(in.query->selector.digest);
            d.bytes(owner_multiset);
            t.owner_digest = CORVESTA_TRY(d.finish());
        }
        // The order of this list is used twice: it is the order absorbed into the proof, and the
        // indices 0 to 4 fill the summary counts below. The constructed counts are included, so
        // two queries with the same live part but a different amount of pruned work have different
        // proofs.
        const std::uint64_t counts[] = {live.size(), contribution_digests.size(), closures.size(),
                                        constructed_current_count, constructed_contribution_count};
        {
            DigestStream d(kStructuralProofDigestTag);
            d.bytes(t.current_multiset_digest);
            d.bytes(t.contribution_multiset_digest);
            d.bytes(t.closure_multiset_digest);
            d.bytes(t.owner_digest);
            for (const std::uint64_t c : counts)
                d.u32(CORVESTA_TRY(on_the_fly_checked_u32(c, "structural proof count")));
            t.structural_proof_digest = CORVESTA_TRY(d.finish());
        }
        t.live_current_count = CORVESTA_TRY(on_the_fly_checked_u32(counts[0], "live current count"));
        t.live_contribution_count = CORVESTA_TRY(on_the_fly_checked_u32(counts[1], "live contribution count"));
        t.live_closure_count = CORVESTA_TRY(on_the_fly_checked_u32(counts[2], "live closure count"));
        t.constructed_current_count = CORVESTA_TRY(on_the_fly_checked_u32(counts[3], "constructed current count"));
        t.constructed_contribution_count =
            CORVESTA_TRY(on_the_fly_checked_u32(counts[4], "constructed contribution count"));
        // Counts entries in the table, not distinct values, because closure coefficients may
        // repeat.
        t.exact_factor_count = CORVESTA_TRY(on_the_fly_checked_u32(factors.values.size(), "exact factor count"));
        t.selected_source_count =
            CORVESTA_TRY(on_the_fly_checked_u32(in.query->source_helicity_states.size(), "selected source count"));
        t.parameter_count = in.templates->parameter_count;
        t.momentum_form_count = CORVESTA_TRY(on_the_fly_checked_u32(t.momentum_forms.size(), "momentum form count"));
        {
            // The structural proof covers what the rows stand for; this digest adds the sizes of
            // the layout, such as the arena's length and the numbers of forms and factors.
            DigestStream d(kStructuralTraceDigestTag);
            d.bytes(t.source_frame_digest);
            d.bytes(t.selected_query_digest);
            d.bytes(t.structural_proof_digest);
            for (const std::uint32_t v : {t.selected_source_count, 4u, t.parameter_count, t.current_component_count, 1u,
                                          t.momentum_form_count, t.exact_factor_count})
                d.u32(v);
            t.structural_trace_digest = CORVESTA_TRY(d.finish());
        }
        // The moves come last because key_digest returns references into `keys`, and the factor
        // count above is read from the table that is emptied here.
        t.live_current_key_digests = std::move(keys);
        t.exact_factors = std::move(factors.values);
        t.pairing_owners = std::move(owners);
    } catch (const std::exception& e) {
        // Exceptions from lists and maps that are not reserved by name, such as the form map, end
        // up here, and the partly filled trace is dropped.
        return fail(query_local_allocation_error("query-local trace", e.what()));
    }
    return t;
}

}  // namespace corvesta::on_the_fly
