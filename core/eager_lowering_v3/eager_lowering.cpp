/*
 * Turns checked lowering tables into an execution plan, and measures how much of a finished plan
 * each selector needs. The lowering steps of one struct run in a fixed order, because each step
 * reads tables that earlier steps filled: momentum slots, value slots, producing stages and the
 * plan's own rows. Rows are first written without their selector domains, then one backward pass
 * from the closures through the stages works these out and numbers them canonically. The last step
 * moves whole tables out of the input, so no step may read those after it. The census works from
 * the plan alone and reports, for the color and for the helicity selectors, the largest counts
 * that one selector reaches.
 */
#include "core/eager_lowering_v3/eager_lowering.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <span>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/foundations/checked.hpp"
#include "core/foundations/huge_pages.hpp"

namespace corvesta {
namespace {

// One value marks an absent id in the input tables, an empty slot of the interner's index and a
// cache entry not yet filled. A real id must therefore never equal it, which is why numbering code
// here checks for the collision.
constexpr std::uint32_t kMissing = kEagerAbsentId;

// The messages are formed out of line: the checks below run several times
// per invocation, and a body that formats would not be inlined.
[[gnu::cold, gnu::noinline]] std::unexpected<CorvestaError> id_out_of_range(std::string_view what, std::uint64_t id,
                                                                            std::size_t count) {
    return fail_internal(fmt::format("eager lowering {} ID {} is out of range (count {})", what, id, count));
}

// Every id the lowering follows is looked up here.  The reader has checked
// them all, so a miss is a fault of the reader, reported as such.
template <class T>
[[gnu::always_inline]] inline Result<T*> at(std::vector<T>& rows, std::uint64_t id, std::string_view what) {
    // The id is compared as a 64-bit value against the row count before it is used as an index.
    // The pointer handed back points into `rows`, so it holds only until that vector grows or is
    // moved from.
    if (id >= rows.size()) [[unlikely]]
        return id_out_of_range(what, id, rows.size());
    return &rows[id];
}
template <class T>
[[gnu::always_inline]] inline Result<const T*> at(const std::vector<T>& rows, std::uint64_t id, std::string_view what) {
    if (id >= rows.size()) [[unlikely]]
        return id_out_of_range(what, id, rows.size());
    return &rows[id];
}

// Reserves room without changing the vector's size; callers then push rows or resize. An
// allocation failure comes back as an InvalidArgument status, so it travels the same way as the
// other errors of the lowering.
template <class T>
Status reserve_rows(std::vector<T>& out, std::uint64_t count, std::string_view label) {
    try {
        // The 64-bit count is tested before the cast to size_t below, so a count too large for the
        // vector cannot be cut to a small one. The exception thrown here is caught just below and
        // gets the same message form as a failed allocation.
        if (count > out.max_size()) throw std::length_error("byte size overflows");
        out.reserve(static_cast<std::size_t>(count));
    } catch (const std::exception& e) {
        return fail_invalid_argument(fmt::format("could not reserve {} ({} rows): {}", label, count, e.what()));
    }
    // The room reserved is the table's size or a bound near it.
    advise_huge_pages(out);
    return {};
}

// Built only on the failing path: the narrowings sit in loops over table rows.
[[gnu::cold, gnu::noinline]] CorvestaError exceeds_u32(std::string_view what) {
    return CorvestaError::invalid_argument(fmt::format("{} exceeds u32", what));
}

// An ID the plan stores as u32, or "{what} exceeds u32".
inline Result<std::uint32_t> narrow_id(std::uint64_t value, std::string_view what) {
    return narrow_u32_or(value, [what] { return exceeds_u32(what); });
}

// total += add, or `message` when the sum passes u64.
Status accumulate_count(std::uint64_t& total, std::uint64_t add, std::string_view message) {
    // On overflow `total` keeps its old value, so a caller never goes on with a wrapped offset.
    const auto next = checked_add(total, add);
    if (!next) return fail_invalid_argument(std::string(message));
    total = *next;
    return {};
}

// Two messages for the two ways a range can fail: the end cannot be formed in 64 bits, or it can
// but lies past the table.
[[gnu::cold, gnu::noinline]] std::unexpected<CorvestaError> range_fault(std::string_view name, bool overflows) {
    if (overflows) return fail_invalid_argument(fmt::format("{} range exceeds u64", name));
    return fail_invalid_argument(fmt::format("{} range exceeds table bounds", name));
}

// A range (start, count) inside a table of `size` rows.
[[gnu::always_inline]] inline Status range_within(std::uint64_t start, std::uint64_t count, std::uint64_t size,
                                                  std::string_view name) {
    // The end is formed with a checked sum first. A start of 2^64 - 1 with a count of 2 would
    // otherwise wrap to 1 and look like a range inside the table. An empty range passes even when
    // it starts exactly at `size`. Callers loop up to start + count after this with no further
    // check.
    const auto end = checked_add(start, count);
    if (!end) [[unlikely]]
        return range_fault(name, true);
    if (*end > size) [[unlikely]]
        return range_fault(name, false);
    return {};
}

// Both parts must compare equal to zero exactly; there is no tolerance. A negative zero counts as
// zero, a NaN does not. `stages` uses this to leave out invocations and attachments altogether, so
// a tiny but nonzero factor keeps its row.
bool is_zero_factor(const EagerExactFactorRow& f) { return f.real == 0.0 && f.imaginary == 0.0; }

// The value slots of one current, as `value_layout` assigns them. A source current gets just
// `source`; another gets `current`, `propagated` or both. `input` is no slot of its own but
// repeats the one that interactions read, and it stays missing when no interaction reads the
// current.
struct ValueSlots {
    std::uint32_t source = kMissing;
    std::uint32_t current = kMissing;
    std::uint32_t propagated = kMissing;
    std::uint32_t input = kMissing;
};

using Domain = std::vector<std::uint32_t>;
using DomainView = std::span<const std::uint32_t>;

// The hash depends on the order of the members as well as their values, so equal sets hash alike
// only when both lists are sorted the same way. Different lists may share a hash; `intern` settles
// that by comparing members.
std::uint64_t domain_hash(DomainView d) noexcept {
    std::uint64_t h = 0x9e3779b97f4a7c15ull ^ d.size();
    for (std::uint32_t v : d) {
        h ^= v + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2);
        h *= 0xbf58476d1ce4e5b9ull;
    }
    return h ^ (h >> 31);
}

// Every domain the backward pass forms, by content.  Only the emitted ones
// (those a row stores) reach the plan; the others are working unions that a
// slot or a current held.  The ids here are working ids: the plan's ids come
// from the canonical order of the emitted domains, so first-seen order and
// the hash order never show in the output.
//
// The members of all domains lie in one table (a domain is a range of it),
// and the index is an open-addressed table of domain ids beside each
// domain's hash: a new domain costs no allocation of its own and a lookup
// touches the probed ids' hashes before any members.
struct DomainInterner {
    // Storing a new domain may reallocate this table, so a view from `domain` must not be held
    // across a call to `intern`, nor passed to it as the list to store.
    std::vector<std::uint32_t> members;
    // The leading 0 keeps this table one entry longer than the number of domains, so that start[id
    // + 1] exists for the last domain too.
    std::vector<std::uint64_t> start{0};  // domain k is members[start[k], start[k + 1])
    // Kept so that a growing index can be refilled without reading any members again. Its length
    // is also the number of domains.
    std::vector<std::uint64_t> hashes;
    std::vector<std::uint8_t> emitted;
    std::uint64_t emitted_count = 0;
    std::vector<std::uint32_t> index;  // domain ids, kMissing where empty; a power of two long
    // One mark per coherent group (the members are group ids, checked by the
    // reader), so that a union keeps each member once before it is sorted.
    std::vector<std::uint32_t> mark;
    // Raising the epoch makes every earlier mark stale at once, so a union need not clear the
    // table. The value 0 is kept for entries that were never marked.
    std::uint32_t mark_epoch = 0;
    // One mark per domain, so that a union takes each of its parts once.
    std::vector<std::uint32_t> part_mark;
    std::uint32_t part_epoch = 0;

    std::size_t size() const noexcept { return hashes.size(); }
    // Valid for stored ids only; the id is not checked here. The view is lost when a later
    // `intern` grows `members`.
    DomainView domain(std::uint32_t id) const noexcept {
        return DomainView(members.data() + start[id], static_cast<std::size_t>(start[id + 1] - start[id]));
    }

    // Places `id` (hash `h`) in the first free slot of its probe sequence.
    void place(std::uint32_t id, std::uint64_t h) noexcept {
        // The mask replaces a division and is right only because the index length is a power of
        // two: it starts at 64 and doubles. The loop has no other exit than a free slot, so the
        // caller must make sure that there is one.
        const std::size_t mask = index.size() - 1;
        for (std::size_t k = static_cast<std::size_t>(h) & mask;; k = (k + 1) & mask)
            if (index[k] == kMissing) {
                index[k] = id;
                return;
            }
    }

    // Gives the id of the domain with these members, storing it if it is new. Ids are handed out
    // in order of first storage, starting at 0. The list must be ascending and without repeats, or
    // one set could end up under two ids.
    Result<std::uint32_t> intern(DomainView d) {
        const std::uint64_t h = domain_hash(d);
        // The index has no slots before the first domain is stored, and a mask taken from a size
        // of 0 would be useless.
        if (!index.empty()) {
            const std::size_t mask = index.size() - 1;
            for (std::size_t k = static_cast<std::size_t>(h) & mask; index[k] != kMissing; k = (k + 1) & mask) {
                const std::uint32_t id = index[k];
                // Two domains can meet in one probe sequence without sharing a hash. The stored
                // hash rejects nearly all of these before any members are read; a match still
                // needs the full comparison, which also compares the lengths.
                if (hashes[id] != h) continue;
                const DomainView known = domain(id);
                if (std::equal(known.begin(), known.end(), d.begin(), d.end())) return id;
            }
        }
        const std::uint64_t next = size();
        if (!fits_u32_id(next)) return fail_invalid_argument("selector domain working ID exceeds u32");
        try {
            // At most half full, so every probe sequence ends at a free slot.
            if (2 * (next + 1) > index.size()) {
                // With 64 slots, the 32nd domain gives 2 × 32 = 64 and still fits, while the 33rd
                // gives 66 and doubles the index to 128. All older domains are placed anew because
                // their home slots depend on the mask. The new domain is placed only after its
                // rows are stored.
                index.assign(std::max<std::size_t>(64, 2 * index.size()), kMissing);
                for (std::uint32_t k = 0; k < next; ++k) place(k, hashes[k]);
            }
            members.insert(members.end(), d.begin(), d.end());
            start.push_back(members.size());
            hashes.push_back(h);
            emitted.push_back(0);
            // One entry per domain must be added here, since `unite_all` takes the length of this
            // table as the bound for a known id. The value 0 means never marked, as the epoch is
            // at least 1 whenever marks are compared.
            part_mark.push_back(0);
        } catch (const std::exception& e) {
            return fail_invalid_argument(fmt::format("could not reserve selector domain: {}", e.what()));
        }
        place(static_cast<std::uint32_t>(next), h);
        return static_cast<std::uint32_t>(next);
    }

    // Marks a domain as stored by a row; the checks count stored domains.
    Result<std::uint32_t> emit(std::uint32_t id) {
        // Calling this again for the same domain changes nothing, so the count is of distinct
        // domains however many rows store them. The count before the increment is the highest
        // final id needed so far, which is why it is the value tested.
        if (!emitted[id]) {
            if (!fits_u32(emitted_count)) return fail_invalid_argument("selector domain ID exceeds u32");
            if (emitted_count == kMissing)
                return fail_invalid_argument("selector domain ID collides with the missing-ID sentinel");
            emitted[id] = 1;
            ++emitted_count;
        }
        return id;
    }

    // For domains that go straight into a row: the empty one, and the single group of a closure.
    Result<std::uint32_t> intern_emitted(DomainView d) { return emit(CORVESTA_TRY(intern(d))); }

    // The union of the domains `parts` (working ids, any order, repeats
    // allowed), interned.  A repeated part is marked and dropped first, so
    // that it costs nothing, and a single distinct part needs no new list
    // at all; the parts overlap much, so members are marked and only the
    // distinct ones sorted.  The parts' order never shows: the union is
    // sorted whole.
    Result<std::uint32_t> unite_all(std::vector<std::uint32_t>& parts, Domain& scratch) {
        // After 2^32 calls the epoch wraps to 0, and marks from long ago could then match a new
        // epoch. Clearing the table and starting again at 1 rules that out.
        if (++part_epoch == 0) {
            std::fill(part_mark.begin(), part_mark.end(), 0);
            part_epoch = 1;
        }
        std::size_t kept = 0;
        for (std::uint32_t id : parts) {
            // This relies on the empty domain having been interned before any other, so that it
            // owns id 0. `selector_domains` does that as its first use of the interner.
            if (id == 0) continue;  // the empty domain
            if (id >= part_mark.size()) return fail_internal("eager lowering united an unknown selector domain");
            if (part_mark[id] == part_epoch) continue;
            part_mark[id] = part_epoch;
            // The list is compacted in place. The write position never passes the read position,
            // so no part is overwritten before it is read. The caller's list is changed by this,
            // which matters if it is needed again.
            parts[kept++] = id;
        }
        parts.resize(kept);
        // With no part left the union is the empty domain, and with one part it is that part.
        // Neither touches the members.
        if (parts.empty()) return 0u;
        if (parts.size() == 1) return parts.front();
        // The sum of the part sizes is an upper bound for the union, so filling `scratch` below
        // does not have to grow it. Shared members make the real size smaller.
        std::uint64_t total = 0;
        for (std::uint32_t id : parts) total += start[id + 1] - start[id];
        scratch.clear();
        CORVESTA_TRY(reserve_rows(scratch, total, "selector domain union"));
        if (++mark_epoch == 0) {
            std::fill(mark.begin(), mark.end(), 0);
            mark_epoch = 1;
        }
        bool unmarked = false;  // a member without a mark: only a reader fault gives one
        // Parts {1, 3} and {3, 5} push 1, 3 and 5: the second 3 finds its mark already at this
        // epoch and is left out.
        for (std::uint32_t id : parts)
            for (std::uint32_t g : domain(id)) {
                if (g >= mark.size()) {
                    // A group id past the mark table cannot be marked, so it may be pushed more
                    // than once. The flag makes the step after the sort remove such repeats.
                    unmarked = true;
                    scratch.push_back(g);
                } else if (mark[g] != mark_epoch) {
                    mark[g] = mark_epoch;
                    scratch.push_back(g);
                }
            }
        // `intern` compares domains as lists, so the members must be in ascending order for equal
        // sets to be found equal. The order in which parts and members arrived is lost here.
        std::sort(scratch.begin(), scratch.end());
        if (unmarked) scratch.erase(std::unique(scratch.begin(), scratch.end()), scratch.end());
        return intern(scratch);
    }
};

// Domains in canonical order: fewer members first, then by members compared
// from the last one backwards.
bool canonical_domain_less(DomainView a, DomainView b) {
    // Size decides first, so {9} comes before {1, 2}. Among equal sizes the last members are
    // compared first: {1, 5} precedes {2, 5}, because 5 ties and 1 < 2, and both precede {1, 6},
    // because 5 < 6. Two equal domains give false both ways, as a strict order for sorting needs.
    if (a.size() != b.size()) return a.size() < b.size();
    for (std::size_t k = a.size(); k-- > 0;)
        if (a[k] != b[k]) return a[k] < b[k];
    return false;
}

// The steps of one lowering and the tables they share. It holds references to the caller's input
// and plan, which must outlive it. The methods are not independent: they have to be called in the
// order that `lower_eager_plan_v3` uses, each one once.
struct Lowering {
    EagerLoweringTables& in;
    EagerPlanV3& plan;
    // Momentum slot by bitset id, filled by `bitset_slots`. Bitsets that no momentum mask names
    // stay missing, and a current that refers to one of these is refused.
    std::vector<std::uint32_t> bitset_slot;
    // Filled by `value_layout` in the row order of the currents but looked up by current id, so
    // row k of the current table must carry id k.
    std::vector<ValueSlots> slots;
    // For each current, the position in `stage_sizes` of the stage that produces it, or missing
    // when no interaction does. `stages` fills both tables and `producer_order` reads them again.
    std::vector<std::uint32_t> producer_stage;
    std::vector<std::uint32_t> stage_sizes;
    // Each current's momentum slot once found (kMissing: not yet), so that
    // the two per invocation cost one small lookup instead of two.
    std::vector<std::uint32_t> momentum_slots;

    Result<std::uint32_t> momentum_slot_of(std::uint32_t current_id) {
        // An id outside the cache falls through to the checked lookup below, which reports it. A
        // cached slot skips both lookups.
        if (current_id < momentum_slots.size() && momentum_slots[current_id] != kMissing)
            return momentum_slots[current_id];
        const EagerCurrentRow* c = CORVESTA_TRY(at(in.currents, current_id, "current"));
        const std::uint32_t* s = CORVESTA_TRY(at(bitset_slot, c->momentum_mask_bitset_id, "current momentum bitset"));
        if (*s == kMissing)
            return fail_internal(fmt::format("eager lowering current {} bitset has no momentum slot", current_id));
        if (current_id < momentum_slots.size()) momentum_slots[current_id] = *s;
        return *s;
    }

    Result<const EagerExactFactorRow*> factor(std::uint32_t id) { return at(in.exact_factors, id, "exact factor"); }

    Status bitset_slots() {
        // Both tables start out missing throughout, which later steps read as "not named" and "not
        // yet looked up". This has to run before any call of `momentum_slot_of`.
        bitset_slot.assign(in.bitset_ranges.size(), kMissing);
        momentum_slots.assign(in.currents.size(), kMissing);
        for (const EagerMomentumMaskRow& m : in.momentum_masks)
            *CORVESTA_TRY(at(bitset_slot, m.bitset_id, "momentum bitset")) = m.slot_id;
        return {};
    }

    // Lays the components of all currents end to end. Dimensions 4, 1 and 4 give starts 0, 4 and 5
    // and a component count of 9. The start is raised only after the row is pushed, so each row
    // holds the sum of the dimensions before it.
    Status current_layout() {
        CORVESTA_TRY(reserve_rows(plan.currents, in.currents.size(), "current layout"));
        std::uint64_t start = 0;
        for (const EagerCurrentRow& c : in.currents) {
            plan.currents.push_back(
                {c.id, start, c.dimension, CORVESTA_TRY(momentum_slot_of(c.id)), c.is_source ? 1u : 0u});
            CORVESTA_TRY(accumulate_count(start, c.dimension, "current component layout exceeds u64"));
        }
        plan.current_component_count = start;
        return {};
    }

    Status value_layout() {
        // Which currents are read by an interaction and which by a root must be known before any
        // slot is given out, since this decides how many slots a current needs.
        std::vector<std::uint8_t> interaction_input(in.currents.size(), 0), root_input(in.currents.size(), 0);
        for (const EagerInteractionRow& i : in.interactions) {
            *CORVESTA_TRY(at(interaction_input, i.left_current_id, "interaction left current")) = 1;
            *CORVESTA_TRY(at(interaction_input, i.right_current_id, "interaction right current")) = 1;
        }
        for (const EagerRootRow& r : in.roots) {
            *CORVESTA_TRY(at(root_input, r.left_current_id, "root left current")) = 1;
            *CORVESTA_TRY(at(root_input, r.right_current_id, "root right current")) = 1;
        }
        // No current takes more than two slots, so twice the number of currents is an upper bound.
        CORVESTA_TRY(reserve_rows(plan.values, 2ull * in.currents.size(), "value layout"));
        CORVESTA_TRY(reserve_rows(slots, in.currents.size(), "value layout"));
        std::uint64_t start = 0;
        for (const EagerCurrentRow& c : in.currents) {
            // Appends one slot and lays its components after those of the slots before it. The
            // slot's id is its position in `plan.values`, and later steps index by it.
            auto push = [&](EagerValueSlotKind kind) -> Result<std::uint32_t> {
                const std::uint32_t slot = CORVESTA_TRY(narrow_id(plan.values.size(), "value slot ID"));
                plan.values.push_back({slot, c.id, start, c.dimension, kind});
                CORVESTA_TRY(accumulate_count(start, c.dimension, "value component layout exceeds u64"));
                return slot;
            };
            ValueSlots s;
            const bool reads = interaction_input[c.id] != 0;
            // A source needs one slot for all its readers. Its producer is the source fill and not
            // a stage, so it gets neither a current nor a propagated slot.
            if (c.is_source) {
                s.source = CORVESTA_TRY(push(EagerValueSlotKind::Source));
                if (reads) s.input = s.source;
            } else if (reads && c.propagator_kernel_id != kMissing) {
                // The value before propagation gets a slot only when a root reads it, since
                // closures take that value and interactions take the propagated one. A current of
                // dimension 4 read by both therefore takes two slots and 8 components; read by
                // interactions alone, it takes one.
                if (root_input[c.id]) s.current = CORVESTA_TRY(push(EagerValueSlotKind::Current));
                s.propagated = CORVESTA_TRY(push(EagerValueSlotKind::Propagated));
                s.input = s.propagated;
            } else {
                // Reached when no interaction reads the current or when it has no propagator
                // kernel. A single unpropagated slot then serves all readers, even if a kernel is
                // named.
                s.current = CORVESTA_TRY(push(EagerValueSlotKind::Current));
                if (reads) s.input = s.current;
            }
            slots.push_back(s);
        }
        plan.value_component_count = start;
        return {};
    }

    // Gives every momentum mask four components in table order, so the third row starts at 8. The
    // offset follows the row's position, not the slot id stored beside it.
    Status momentum_layout() {
        CORVESTA_TRY(reserve_rows(plan.momenta, in.momentum_masks.size(), "momentum layout"));
        std::uint64_t position = 0;
        for (const EagerMomentumMaskRow& m : in.momentum_masks)
            plan.momenta.push_back({m.slot_id, m.bitset_id, 4 * position++, 4});
        plan.momentum_component_count = 4 * position;
        return {};
    }

    Status source_fill() {
        CORVESTA_TRY(reserve_rows(plan.sources, in.sources.size(), "source fill"));
        for (const EagerSourceRow& s : in.sources) {
            const ValueSlots* v = CORVESTA_TRY(at(slots, s.current_id, "source current"));
            // `value_layout` gives a source slot only to currents flagged as sources. A source row
            // that names another current is refused here, before anything could be written to a
            // missing slot.
            if (v->source == kMissing)
                return fail_invalid_argument(fmt::format("source {} has no source value slot", s.source_id));
            plan.sources.push_back({s.source_id, s.current_id, v->source, s.external_label, s.input_momentum_slot,
                                    s.source_ir_id, s.crossing_ir_id, s.crossing_factor_id, s.declared_state_index});
        }
        return {};
    }

    // A parameter's id is its row position. `coupling_layout` stores the same positions, so the
    // two must go on numbering the rows alike.
    Status parameter_layout() {
        CORVESTA_TRY(reserve_rows(plan.parameters, in.model_parameters.size(), "parameter layout"));
        for (std::size_t p = 0; p < in.model_parameters.size(); ++p) {
            const EagerModelParameterRow& m = in.model_parameters[p];
            plan.parameters.push_back({CORVESTA_TRY(narrow_id(p, "parameter ID")), m.name_string_id, m.kind_string_id,
                                       m.default_factor_id, m.runtime_name_string_id, m.complex_component,
                                       m.derived ? 1u : 0u});
        }
        return {};
    }

    // Finds the parameters behind each coupling in one of two ways. If the first name is a
    // parameter's runtime name, the rows sharing that name supply the real and the imaginary part.
    // Otherwise each name must match one parameter's own name, and its place in the list tells
    // which part it is. A coupling without names keeps both ids missing and has only its constant
    // factor.
    Status coupling_layout() {
        CORVESTA_TRY(reserve_rows(plan.couplings, in.couplings.size(), "coupling layout"));
        for (std::size_t k = 0; k < in.couplings.size(); ++k) {
            const EagerCouplingRow& c = in.couplings[k];
            EagerPlanCouplingRow row{CORVESTA_TRY(narrow_id(k, "coupling ID")), kMissing, kMissing,
                                     c.constant_factor_id};
            const auto names = CORVESTA_TRY(u32_sequence_by_id(in, c.parameter_name_ids_sequence_id));
            // Only the first name decides between the two ways. An absent first name never counts
            // as logical, so a coupling may still name just its imaginary part through the second
            // entry.
            bool logical = false;
            if (!names.empty() && names[0] != kMissing)
                for (const EagerModelParameterRow& m : in.model_parameters)
                    if (m.runtime_name_string_id == names[0]) logical = true;
            if (logical) {
                for (std::size_t p = 0; p < in.model_parameters.size(); ++p) {
                    const EagerModelParameterRow& m = in.model_parameters[p];
                    if (m.runtime_name_string_id != names[0]) continue;
                    const auto part = parameter_complex_component(m.complex_component);
                    // The row's component tells which id to fill. A component that is neither real
                    // nor imaginary gives a null pointer, and a second row for the same part finds
                    // its id already set; both end in the same error.
                    std::uint32_t* component = part == ParameterComplexComponent::Real ? &row.real_parameter_id
                                               : part == ParameterComplexComponent::Imaginary
                                                   ? &row.imaginary_parameter_id
                                                   : nullptr;
                    if (component == nullptr || *component != kMissing)
                        return fail_invalid_argument(
                            fmt::format("coupling {} has ambiguous logical parameter components", k));
                    *component = CORVESTA_TRY(narrow_id(p, "coupling parameter ID"));
                }
                // A logical parameter must supply both parts. One alone is refused rather than
                // taken as a real number.
                if (row.real_parameter_id == kMissing || row.imaginary_parameter_id == kMissing)
                    return fail_invalid_argument(
                        fmt::format("coupling {} logical parameter lacks real/imaginary slots", k));
            } else {
                for (std::size_t e = 0; e < names.size(); ++e) {
                    // An absent entry leaves its part missing without an error. For example, an
                    // absent name followed by a present one sets just the imaginary id.
                    if (names[e] == kMissing) continue;
                    std::size_t matches = 0, match = 0;
                    for (std::size_t p = 0; p < in.model_parameters.size(); ++p)
                        if (in.model_parameters[p].name_string_id == names[e]) ++matches, match = p;
                    // No match and several matches both fail, so `match` is used only when it is
                    // the one row found.
                    if (matches != 1)
                        return fail_invalid_argument(
                            fmt::format("coupling {} parameter name {} is not unique", k, names[e]));
                    const std::uint32_t id = CORVESTA_TRY(narrow_id(match, "coupling parameter ID"));
                    (e == 0 ? row.real_parameter_id : row.imaginary_parameter_id) = id;
                }
            }
            plan.couplings.push_back(row);
        }
        return {};
    }

    // The distinct stage sizes in ascending order.  Interactions come in
    // runs of one stage and there are few stages, so each new size is
    // placed in a short sorted list; an input with many sizes is sorted
    // whole instead.
    Status distinct_stage_sizes() {
        constexpr std::size_t kShortList = 64;
        stage_sizes.clear();
        bool seen = false;
        std::uint32_t last = 0;
        for (const EagerInteractionRow& i : in.interactions) {
            // `seen` is needed because 0 may be a real stage size; without it, a first row of size
            // 0 would be taken for a repeat of the initial `last`.
            if (seen && i.stage_subset_size == last) continue;
            seen = true;
            last = i.stage_subset_size;
            const auto at_or_after = std::lower_bound(stage_sizes.begin(), stage_sizes.end(), last);
            if (at_or_after != stage_sizes.end() && *at_or_after == last) continue;
            // The 65th distinct size ends the insertion into the short list. The list is dropped
            // and rebuilt from all interactions, including those already visited, so the result is
            // the same ascending list on either path.
            if (stage_sizes.size() == kShortList) {
                CORVESTA_TRY(reserve_rows(stage_sizes, in.interactions.size(), "stage sizes"));
                stage_sizes.clear();
                for (const EagerInteractionRow& r : in.interactions) stage_sizes.push_back(r.stage_subset_size);
                std::sort(stage_sizes.begin(), stage_sizes.end());
                stage_sizes.erase(std::unique(stage_sizes.begin(), stage_sizes.end()), stage_sizes.end());
                return {};
            }
            stage_sizes.insert(at_or_after, last);
        }
        return {};
    }

    // Cuts the interactions into stages by their subset size and writes each stage's invocations,
    // attachments and finalizations as one unbroken run in each table. The stage row stores these
    // runs as starts and counts. Selector domains are not known yet; `selector_domains` fills them
    // in later by walking the same runs backwards.
    Status stages() {
        CORVESTA_TRY(distinct_stage_sizes());
        // A stage's position among the few sorted distinct sizes, looked up
        // once per interaction.
        // Consecutive rows mostly share a stage: the last answer is kept.
        std::uint32_t last_size = 0, last_stage = kMissing;
        // The test for a missing `last_stage` keeps the initial size 0 from being taken as an
        // answer already found. A size not in the list cannot come from the interactions it was
        // built from, so it is reported as an internal error.
        auto stage_of = [&](std::uint32_t size) -> Result<std::uint32_t> {
            if (size == last_size && last_stage != kMissing) return last_stage;
            const auto found = std::lower_bound(stage_sizes.begin(), stage_sizes.end(), size);
            if (found == stage_sizes.end() || *found != size)
                return fail_internal(fmt::format("eager lowering stage {} is not a stage", size));
            last_stage =
                CORVESTA_TRY(narrow_id(static_cast<std::uint64_t>(found - stage_sizes.begin()), "producer stage"));
            last_size = size;
            return last_stage;
        };
        // The groups of each stage in group order, counted and then placed
        // (one flat table rather than a growing list per stage).
        std::vector<std::uint32_t> group_stage, group_order;
        // A counting sort, with each count stored one place to the right so that the running sum
        // turns counts into starts. Groups in stages 1, 0, 1 give counts 0, 1, 2, then starts 0,
        // 1, 3, and the group order becomes 1, 0, 2.
        std::vector<std::uint64_t> stage_group_start(stage_sizes.size() + 1, 0);
        CORVESTA_TRY(reserve_rows(group_stage, in.interaction_groups.size(), "stage groups"));
        for (const EagerInteractionGroupRow& group : in.interaction_groups) {
            const EagerInteractionRow* rep = CORVESTA_TRY(
                at(in.interactions, group.representative_interaction_id, "interaction group representative"));
            const std::uint32_t s = CORVESTA_TRY(stage_of(rep->stage_subset_size));
            group_stage.push_back(s);
            ++stage_group_start[s + 1ull];
        }
        for (std::size_t s = 0; s < stage_sizes.size(); ++s) stage_group_start[s + 1] += stage_group_start[s];
        CORVESTA_TRY(reserve_rows(group_order, group_stage.size(), "stage groups"));
        group_order.resize(group_stage.size());
        {
            // A copy of the starts serves as write positions, since the starts themselves are read
            // again below. Walking the groups in order keeps them ascending within each stage.
            std::vector<std::uint64_t> next(stage_group_start.begin(), stage_group_start.end() - 1);
            for (std::size_t g = 0; g < group_stage.size(); ++g)
                group_order[next[group_stage[g]]++] = static_cast<std::uint32_t>(g);
        }
        // Each stage's produced currents in ascending order.  A current has
        // one producing stage (the reader checks it), so the distinct
        // (stage, current) pairs are the produced currents placed by stage.
        producer_stage.assign(in.currents.size(), kMissing);
        for (const EagerInteractionRow& i : in.interactions) {
            const std::uint32_t s = CORVESTA_TRY(stage_of(i.stage_subset_size));
            std::uint32_t& producer =
                *CORVESTA_TRY(at(producer_stage, i.result_current_id, "interaction result current"));
            // Several interactions may write one current, as long as they share a stage. A second
            // stage would leave the current finalized before all its contributions are in.
            if (producer != kMissing && producer != s)
                return fail_internal(
                    fmt::format("eager lowering current {} is produced in two stages", i.result_current_id));
            producer = s;
        }
        // The outputs are counted from all interactions, whatever their factors. A current whose
        // every contribution has a zero factor therefore still gets its finalization, though no
        // attachment writes to it.
        std::vector<std::uint64_t> output_start(stage_sizes.size() + 1, 0);
        for (std::uint32_t s : producer_stage)
            if (s != kMissing) ++output_start[s + 1ull];
        for (std::size_t s = 0; s < stage_sizes.size(); ++s) output_start[s + 1] += output_start[s];
        const std::uint64_t finalization_total = output_start.back();
        std::vector<std::uint32_t> outputs;
        CORVESTA_TRY(reserve_rows(outputs, finalization_total, "stage outputs"));
        outputs.resize(static_cast<std::size_t>(finalization_total));
        {
            std::vector<std::uint64_t> next(output_start.begin(), output_start.end() - 1);
            for (std::size_t c = 0; c < producer_stage.size(); ++c)
                if (producer_stage[c] != kMissing) outputs[next[producer_stage[c]]++] = static_cast<std::uint32_t>(c);
        }
        // The rows are appended to shared tables stage by stage. Groups and members with a zero
        // factor are left out below, so the invocation and attachment counts reserved here are
        // upper bounds.
        CORVESTA_TRY(reserve_rows(plan.stages, stage_sizes.size(), "stages"));
        CORVESTA_TRY(reserve_rows(plan.invocations, in.interaction_groups.size(), "invocations"));
        CORVESTA_TRY(reserve_rows(plan.attachments, in.interactions.size(), "attachments"));
        CORVESTA_TRY(reserve_rows(plan.finalizations, finalization_total, "finalizations"));

        for (std::size_t s = 0; s < stage_sizes.size(); ++s) {
            // The table sizes before the stage adds anything are the starts of its three runs; the
            // differences afterwards are the counts.
            const std::uint64_t invocation_start = plan.invocations.size();
            const std::uint64_t attachment_start = plan.attachments.size();
            const std::uint64_t finalization_start = plan.finalizations.size();
            for (std::uint64_t k = stage_group_start[s]; k < stage_group_start[s + 1]; ++k) {
                const std::uint32_t g = group_order[k];
                const EagerInteractionGroupRow& group = in.interaction_groups[g];
                const EagerInteractionRow* rep = CORVESTA_TRY(
                    at(in.interactions, group.representative_interaction_id, "interaction group representative"));
                // A zero factor on the representative drops the whole group, members included, and
                // no invocation row is written. This comes before anything is appended, so a
                // dropped group leaves no trace in the tables.
                if (is_zero_factor(*CORVESTA_TRY(factor(rep->evaluation_factor_id)))) continue;
                CORVESTA_TRY(range_within(group.member_start, group.member_count, in.interaction_group_members.size(),
                                          "interaction group members"));
                // The kernel's inputs may be stored the other way round. With left 7, right 3 and
                // an order that begins with 1, the first input is 3 and the second is 7. Value
                // slots and momentum slots below both follow this order and so stay paired.
                const bool swapped = rep->canonical_input_order[0] == 1;
                const std::uint32_t first = swapped ? rep->right_current_id : rep->left_current_id;
                const std::uint32_t second = swapped ? rep->left_current_id : rep->right_current_id;
                // The invocation's own attachments begin here and are appended without a break, so
                // this start and a count describe them.
                const std::uint64_t own_start = plan.attachments.size();
                for (std::uint64_t m = 0; m < group.member_count; ++m) {
                    const EagerInteractionRow* member = CORVESTA_TRY(
                        at(in.interactions, in.interaction_group_members[group.member_start + m], "group member"));
                    // A member with a zero factor gets no attachment. The invocation is still
                    // written when no member is left, with an attachment count of 0.
                    if (is_zero_factor(*CORVESTA_TRY(factor(member->evaluation_factor_id)))) continue;
                    // The color and evaluation factors are the member's own, while the
                    // normalization comes from the representative, whose evaluation factor is
                    // stored beside the member's. One kernel evaluation can thus serve members
                    // that differ in their factors.
                    plan.attachments.push_back({member->id, member->result_current_id, member->color_factor_id,
                                                member->evaluation_factor_id, rep->kernel_normalization_factor_id,
                                                rep->evaluation_factor_id, 0});
                }
                const ValueSlots* a = CORVESTA_TRY(at(slots, first, "invocation left current"));
                const ValueSlots* b = CORVESTA_TRY(at(slots, second, "invocation right current"));
                // `value_layout` gives an input slot to every current that an interaction reads,
                // so a missing one here means that the two steps disagree.
                if (a->input == kMissing)
                    return fail_invalid_argument("invocation left current has no input value slot");
                if (b->input == kMissing)
                    return fail_invalid_argument("invocation right current has no input value slot");
                plan.invocations.push_back(
                    {g, rep->kernel_id, a->input, b->input, CORVESTA_TRY(momentum_slot_of(first)),
                     CORVESTA_TRY(momentum_slot_of(second)), rep->coupling_id, rep->output_factor_source, own_start,
                     plan.attachments.size() - own_start, 0});
            }
            for (std::uint64_t k = output_start[s]; k < output_start[s + 1]; ++k) {
                const std::uint32_t c = outputs[k];
                const ValueSlots* v = CORVESTA_TRY(at(slots, c, "stage output current"));
                const EagerCurrentRow* current = CORVESTA_TRY(at(in.currents, c, "stage output current"));
                // A source current has neither slot, so an interaction that writes into a source
                // is refused here.
                if (v->current == kMissing && v->propagated == kMissing)
                    return fail_invalid_argument(fmt::format("stage output current {} has no output value slot", c));
                if (v->propagated != kMissing && current->propagator_kernel_id == kMissing)
                    return fail_invalid_argument(
                        fmt::format("propagated current {} has no prepared propagator kernel", c));
                // The kernel is stored only when there is a propagated slot to fill. A current
                // with a propagator that no interaction reads gets a missing kernel, and its value
                // stays unpropagated. Outputs are visited in ascending current id, so the rows are
                // too.
                plan.finalizations.push_back({v->propagated != kMissing ? current->propagator_kernel_id : kMissing, c,
                                              v->current, v->propagated, CORVESTA_TRY(momentum_slot_of(c)), 0, 0});
            }
            if (plan.invocations.size() < invocation_start) return fail_invalid_argument("invocation range underflow");
            if (plan.attachments.size() < attachment_start) return fail_invalid_argument("attachment range underflow");
            if (plan.finalizations.size() < finalization_start)
                return fail_invalid_argument("finalization range underflow");
            // The stored stage index counts from 1, whereas `producer_stage` holds positions that
            // count from 0.
            plan.stages.push_back({CORVESTA_TRY(narrow_id(s + 1, "stage index")), stage_sizes[s], invocation_start,
                                   plan.invocations.size() - invocation_start, attachment_start,
                                   plan.attachments.size() - attachment_start, finalization_start,
                                   plan.finalizations.size() - finalization_start});
        }
        return {};
    }

    Status closures() {
        CORVESTA_TRY(
            reserve_rows(plan.direct_coefficients, in.contraction_coefficients.size(), "direct closure coefficients"));
        // Maps a contraction id to its run of coefficient rows. Ids 5, 5, 9 give 5 the range with
        // start 0 and count 2, and 9 the range with start 2 and count 1.
        std::map<std::uint32_t, EagerSequenceRange> runs;
        for (std::size_t k = 0; k < in.contraction_coefficients.size(); ++k) {
            const EagerContractionCoefficientRow& c = in.contraction_coefficients[k];
            plan.direct_coefficients.push_back({c.contraction_ir_id, c.component_index, c.factor_id});
            // A change of id opens a new range and replaces any earlier one of that id, so the
            // rows of one contraction must lie next to each other in the table. The row positions
            // are also those of `plan.direct_coefficients`, which is filled in the same loop.
            if (k == 0 || in.contraction_coefficients[k - 1].contraction_ir_id != c.contraction_ir_id)
                runs[c.contraction_ir_id] = {k, 0};
            ++runs[c.contraction_ir_id].count;
        }
        CORVESTA_TRY(reserve_rows(plan.closures, in.roots.size(), "closures"));
        for (const EagerRootRow& r : in.roots) {
            const bool swapped = r.canonical_input_order[0] == 1;
            const std::uint32_t first = swapped ? r.right_current_id : r.left_current_id;
            const std::uint32_t second = swapped ? r.left_current_id : r.right_current_id;
            EagerSequenceRange range{0, 0};
            // A root without a kernel is contracted directly and needs its coefficient range. A
            // root with a kernel keeps the empty range at 0.
            if (r.kernel_id == kMissing) {
                auto found = runs.find(r.contraction_ir_id);
                if (found == runs.end())
                    return fail_invalid_argument(fmt::format("direct root {} has no contraction coefficients", r.id));
                range = found->second;
            }
            auto amplitude_slot = [&](std::uint32_t c) -> Result<std::uint32_t> {
                const EagerCurrentRow* current = CORVESTA_TRY(at(in.currents, c, "root current"));
                const ValueSlots* v = CORVESTA_TRY(at(slots, c, "root current"));
                // Closures read the value before propagation: the source slot of a source, the
                // current slot of any other. `value_layout` keeps a current slot for each
                // non-source current that a root reads, even where interactions use the propagated
                // one.
                const std::uint32_t slot = current->is_source ? v->source : v->current;
                if (slot == kMissing)
                    return fail_invalid_argument(fmt::format("root current {} has no amplitude value slot", c));
                return slot;
            };
            const std::uint32_t a = CORVESTA_TRY(amplitude_slot(first));
            const std::uint32_t b = CORVESTA_TRY(amplitude_slot(second));
            plan.closures.push_back({r.id, r.kernel_id, a, b, r.id, r.coherent_group_id, r.coupling_id,
                                     r.coupling_factor_id, r.output_factor_source, r.color_factor_id,
                                     r.kernel_normalization_factor_id, range.start, range.count, kMissing});
        }
        return {};
    }

    // Works out which coherent groups each row contributes to. Every closure hands its group to
    // the two slots it reads. The stages are then walked from last to first: a finalization unites
    // what the readers of its slots have left there, attachments take over the domain of their
    // result current, and an invocation unites those of its attachments and hands the union on to
    // its input slots. `stages` and `closures` must have filled the plan before.
    Status selector_domains() {
        DomainInterner interner;
        interner.mark.assign(in.coherent_groups.size(), 0);
        // This must be the first domain interned. It gets id 0, and every test for 0 below and in
        // `unite_all` takes that id to be the empty domain.
        CORVESTA_TRY(interner.intern_emitted(DomainView{}));
        // A value slot's working domain is kept as the domains united into
        // it, and formed once, when its finalization reads it: uniting into
        // a growing list each time would cost the list's length per reader.
        // The lists share one table: every closure and invocation names its
        // slots up front, so each slot's room is counted first and filled
        // as the pass forms the domains (a vector per slot cost an
        // allocation per part). A slot's room, where its next part goes and
        // its last part lie together: the pass touches them at random, two
        // slots per invocation, and one cache line then serves them all.
        struct SlotRoom {
            // `end` holds the number of readers while they are counted and becomes the end of the
            // room afterwards. `fill` is where the next part goes.
            std::uint64_t start = 0, end = 0, fill = 0;
            std::uint32_t last = 0;  // the last part stored, 0 (the empty domain, never stored) for none
        };
        std::vector<SlotRoom> rooms;
        std::vector<std::uint32_t> slot_parts;
        {
            CORVESTA_TRY(reserve_rows(rooms, plan.values.size(), "selector domain parts"));
            rooms.resize(plan.values.size());
            const auto room = [&](std::uint32_t slot) {
                // A slot out of range is passed over here without an error; `push_part` looks the
                // same slot up later and reports it.
                if (slot < rooms.size()) ++rooms[slot].end;
            };
            for (const EagerPlanClosureRow& c : plan.closures) room(c.first_value_slot), room(c.second_value_slot);
            for (const EagerPlanInvocationRow& r : plan.invocations)
                room(r.first_input_slot), room(r.second_input_slot);
            std::uint64_t total = 0;
            // Turns the counts into adjoining rooms. Counts 2, 0 and 3 give rooms from 0 to 2,
            // from 2 to 2 and from 2 to 5, with a total of 5. The count must be added before `end`
            // is overwritten.
            for (SlotRoom& r : rooms) {
                r.start = r.fill = total;
                total += r.end;
                r.end = total;
            }
            CORVESTA_TRY(reserve_rows(slot_parts, total, "selector domain parts"));
            slot_parts.resize(static_cast<std::size_t>(total));
        }
        // The working domain of each current, used while its own stage is processed. 0, the empty
        // domain, stands for a current not finalized in that stage.
        std::vector<std::uint32_t> current_domain(plan.currents.size(), 0);
        std::vector<std::uint32_t> parts, slot_list;
        Domain scratch;
        auto push_part = [&](std::uint32_t slot, std::string_view what, std::uint32_t id) -> Status {
            SlotRoom& room = *CORVESTA_TRY(at(rooms, slot, what));
            // The empty domain adds nothing to a union, and storing it would clash with the use of
            // 0 in `last` for "no part yet". The slot is looked up first, so a bad slot is
            // reported even then.
            if (id == 0) return {};
            // Invocations in a row often feed a slot the same domain: a
            // repeat of the slot's last part adds nothing to the union (its
            // parts are deduplicated there) and is not stored again.
            if (room.last == id) return {};
            // Each reader was counted once and pushes at most once per slot it names, so the room
            // suffices unless the counting and the pushing loops fall out of step. The check keeps
            // such a mismatch from writing into the next slot's room.
            if (room.fill >= room.end)
                return fail_internal("eager lowering selector domain parts exceed their counted room");
            slot_parts[room.fill++] = id;
            room.last = id;
            return {};
        };
        for (EagerPlanClosureRow& c : plan.closures) {
            // A closure belongs to exactly one coherent group, so its domain has a single member.
            // Closures of the same group share one interned domain.
            const std::uint32_t single = CORVESTA_TRY(interner.intern_emitted(DomainView(&c.coherent_group_id, 1)));
            c.selector_domain_id = single;
            CORVESTA_TRY(push_part(c.first_value_slot, "closure value slot", single));
            CORVESTA_TRY(push_part(c.second_value_slot, "closure value slot", single));
        }
        // The parts are copied out because `unite_all` compacts the list it is given. A missing
        // slot, such as the propagated slot of a current that is not propagated, has the empty
        // domain.
        auto read_slot = [&](std::uint32_t slot) -> Result<std::uint32_t> {
            if (slot == kMissing) return 0u;
            const SlotRoom& room = *CORVESTA_TRY(at(rooms, slot, "finalization value slot"));
            slot_list.assign(slot_parts.begin() + static_cast<std::ptrdiff_t>(room.start),
                             slot_parts.begin() + static_cast<std::ptrdiff_t>(room.fill));
            return interner.unite_all(slot_list, scratch);
        };
        // The reverse order matters: a slot's parts come from closures and from invocations of
        // later stages, and all of them must be in before its finalization reads the slot.
        // `producer_order` runs after this step and refuses interactions whose inputs do not come
        // from an earlier stage.
        for (std::size_t s = plan.stages.size(); s-- > 0;) {
            const EagerPlanStageRow& stage = plan.stages[s];
            CORVESTA_TRY(range_within(stage.finalization_start, stage.finalization_count, plan.finalizations.size(),
                                      "stage finalizations"));
            CORVESTA_TRY(range_within(stage.attachment_start, stage.attachment_count, plan.attachments.size(),
                                      "stage attachments"));
            CORVESTA_TRY(range_within(stage.invocation_start, stage.invocation_count, plan.invocations.size(),
                                      "stage invocations"));
            // Finalizations come first within a stage because the attachments and invocations
            // below read the current domains set here.
            for (std::uint64_t f = stage.finalization_start; f < stage.finalization_start + stage.finalization_count;
                 ++f) {
                EagerPlanFinalizationRow& row = plan.finalizations[f];
                const std::uint32_t current = CORVESTA_TRY(read_slot(row.current_value_slot));
                const std::uint32_t propagated = CORVESTA_TRY(read_slot(row.propagated_value_slot));
                row.current_domain_id = CORVESTA_TRY(interner.emit(current));
                row.propagated_domain_id = CORVESTA_TRY(interner.emit(propagated));
                std::uint32_t& target = *CORVESTA_TRY(at(current_domain, row.current_id, "finalized current"));
                // If a root of group 2 reads the current slot and interactions leading to groups 0
                // and 1 read the propagated slot, the row stores {2} and {0, 1}, and the current's
                // domain is {0, 1, 2}. The attachments feeding the current need the whole union,
                // as their output goes to both slots.
                parts.assign({current, propagated});
                target = CORVESTA_TRY(interner.unite_all(parts, scratch));
                // Both slots are spent (a slot read again starts empty).
                for (std::uint32_t spent : {row.current_value_slot, row.propagated_value_slot})
                    if (spent != kMissing) {
                        SlotRoom& room = rooms[spent];
                        room.fill = room.start;
                        room.last = 0;
                    }
            }
            for (std::uint64_t a = stage.attachment_start; a < stage.attachment_start + stage.attachment_count; ++a) {
                EagerPlanAttachmentRow& row = plan.attachments[a];
                row.selector_domain_id = CORVESTA_TRY(interner.emit(
                    *CORVESTA_TRY(at(current_domain, row.result_current_id, "attachment result current"))));
            }
            for (std::uint64_t i = stage.invocation_start; i < stage.invocation_start + stage.invocation_count; ++i) {
                EagerPlanInvocationRow& row = plan.invocations[i];
                CORVESTA_TRY(range_within(row.attachment_start, row.attachment_count, plan.attachments.size(),
                                          "invocation attachments"));
                std::uint32_t domain = 0;
                if (row.attachment_count == 1) {
                    // The union of one domain is that domain.
                    domain = *CORVESTA_TRY(at(current_domain, plan.attachments[row.attachment_start].result_current_id,
                                              "attachment result current"));
                } else {
                    parts.clear();
                    for (std::uint64_t a = row.attachment_start; a < row.attachment_start + row.attachment_count; ++a)
                        parts.push_back(*CORVESTA_TRY(
                            at(current_domain, plan.attachments[a].result_current_id, "attachment result current")));
                    domain = CORVESTA_TRY(interner.unite_all(parts, scratch));
                }
                // The union is stored in the invocation and also handed to its inputs, which is
                // how groups travel to earlier stages. An invocation without attachments gets the
                // empty domain and hands on nothing.
                row.selector_domain_id = CORVESTA_TRY(interner.emit(domain));
                CORVESTA_TRY(push_part(row.first_input_slot, "invocation input slot", domain));
                CORVESTA_TRY(push_part(row.second_input_slot, "invocation input slot", domain));
            }
            // Clearing only the currents that this stage finalized costs less than clearing the
            // whole table for every stage.
            for (std::uint64_t f = stage.finalization_start; f < stage.finalization_start + stage.finalization_count;
                 ++f)
                current_domain[plan.finalizations[f].current_id] = 0;
        }
        // Canonical order of the stored domains and their final ids. The
        // interned domains are distinct, so the order is total and any sort
        // gives the one list. Each domain is sorted by its size and its last
        // two members (the canonical comparison's first steps) held beside
        // its id: the members are read only where those tie, not through the
        // interner's tables (a cache miss each) at every comparison.
        struct SortKey {
            // Shorter domains put 0 where a member is lacking. This cannot be confused with a real
            // group 0, since size is compared first and domains of equal size lack the same
            // members.
            std::uint64_t size = 0;
            std::uint32_t last = 0, before_last = 0, id = 0;
        };
        std::vector<SortKey> keys;
        CORVESTA_TRY(reserve_rows(keys, interner.emitted_count, "selector domains"));
        for (std::size_t k = 0; k < interner.size(); ++k) {
            if (!interner.emitted[k]) continue;
            const DomainView d = interner.domain(static_cast<std::uint32_t>(k));
            keys.push_back({d.size(), d.empty() ? 0u : d.back(), d.size() < 2 ? 0u : d[d.size() - 2],
                            static_cast<std::uint32_t>(k)});
        }
        std::sort(keys.begin(), keys.end(), [&](const SortKey& a, const SortKey& b) {
            if (a.size != b.size) return a.size < b.size;
            if (a.last != b.last) return a.last < b.last;
            if (a.before_last != b.before_last) return a.before_last < b.before_last;
            return canonical_domain_less(interner.domain(a.id), interner.domain(b.id));
        });
        std::vector<std::uint32_t> order;
        CORVESTA_TRY(reserve_rows(order, keys.size(), "selector domains"));
        for (const SortKey& key : keys) order.push_back(key.id);
        // The keys are no longer needed, and swapping with an empty vector gives their memory
        // back, which `clear` would not do.
        std::vector<SortKey>().swap(keys);
        // Maps working ids to final ones. Working unions that no row stores stay missing, so
        // `rewrite` can tell a row that refers to one of them.
        std::vector<std::uint32_t> final_id(interner.size(), kMissing);
        std::uint64_t members = 0;
        for (std::size_t k = 0; k < order.size(); ++k) {
            if (!fits_u32(k)) return fail_invalid_argument("final selector domain ID exceeds u32");
            if (k == kMissing)
                return fail_invalid_argument("final selector domain ID collides with the missing-ID sentinel");
            // Stored working domains 0 {}, 1 {7} and 3 {4} get the final ids 0, 2 and 1. The empty
            // domain is always stored and is the smallest, so it keeps id 0 in the plan.
            final_id[order[k]] = static_cast<std::uint32_t>(k);
            const auto next =
                checked_add<std::uint64_t>(members, interner.domain(order[k]).size()).and_then(narrow_size);
            if (!next) return fail_invalid_argument("selector membership count exceeds usize");
            members = *next;
        }
        CORVESTA_TRY(reserve_rows(plan.selector_domains, order.size(), "selector domains"));
        CORVESTA_TRY(reserve_rows(plan.selector_memberships, members, "selector memberships"));
        for (std::uint32_t k : order) {
            const DomainView d = interner.domain(k);
            // The start is the membership count before the insertion, so the range row has to be
            // pushed before its members are appended.
            plan.selector_domains.push_back({plan.selector_memberships.size(), d.size()});
            plan.selector_memberships.insert(plan.selector_memberships.end(), d.begin(), d.end());
        }
        // Replaces a working id by its final one in place. It may run only once for each field: a
        // second pass would read a final id as a working id and could turn it into another domain
        // without any error.
        auto rewrite = [&](std::uint32_t& id) -> Status {
            id = *CORVESTA_TRY(at(final_id, id, "interned selector domain"));
            if (id == kMissing) return fail_internal("eager lowering stored a selector domain it did not emit");
            return {};
        };
        for (auto& r : plan.invocations) CORVESTA_TRY(rewrite(r.selector_domain_id));
        for (auto& r : plan.attachments) CORVESTA_TRY(rewrite(r.selector_domain_id));
        for (auto& r : plan.finalizations) {
            CORVESTA_TRY(rewrite(r.current_domain_id));
            CORVESTA_TRY(rewrite(r.propagated_domain_id));
        }
        for (auto& r : plan.closures) CORVESTA_TRY(rewrite(r.selector_domain_id));
        return {};
    }

    // Checks that each interaction's inputs are finalized before its stage runs. An input made at
    // position 2 may be read from position 3 on, but not at 2. Sources are exempt, as they are
    // filled before any stage. A current that nothing produces has the missing marker, the largest
    // 32-bit value, as its stage and so fails the comparison as well.
    Status producer_order() {
        // The number of stages is narrowed once here, so the cast of each position in the loop
        // cannot lose bits.
        CORVESTA_TRY(narrow_id(stage_sizes.size(), "stage position"));
        for (const EagerInteractionRow& i : in.interactions) {
            // The stage's position among the sorted distinct sizes.
            const auto found = std::lower_bound(stage_sizes.begin(), stage_sizes.end(), i.stage_subset_size);
            if (found == stage_sizes.end() || *found != i.stage_subset_size)
                return fail_internal(fmt::format("eager lowering stage {} is not a stage", i.stage_subset_size));
            const auto position = static_cast<std::uint32_t>(found - stage_sizes.begin());
            for (std::uint32_t c : {i.left_current_id, i.right_current_id}) {
                const EagerCurrentRow* current = CORVESTA_TRY(at(in.currents, c, "interaction input current"));
                if (current->is_source) continue;
                if (!(*CORVESTA_TRY(at(producer_stage, c, "interaction input current")) < position))
                    return fail_invalid_argument(
                        fmt::format("interaction {} consumes current {} before it is finalized", i.id, c));
            }
        }
        return {};
    }

    // Copies both selector tables and makes each row's position its id.
    Status selectors_and_factors() {
        CORVESTA_TRY(reserve_rows(plan.helicity_selectors, in.helicity_selectors.size(), "helicity selectors"));
        for (std::size_t h = 0; h < in.helicity_selectors.size(); ++h) {
            const auto& s = in.helicity_selectors[h];
            plan.helicity_selectors.push_back({CORVESTA_TRY(narrow_id(h, "helicity selector ID")), s.values_sequence_id,
                                               s.representative_sequence_id, s.coefficient_factor_id,
                                               static_cast<std::uint8_t>(s.computed),
                                               static_cast<std::uint8_t>(s.structural_zero)});
        }
        CORVESTA_TRY(reserve_rows(plan.color_selectors, in.color_selectors.size(), "color selectors"));
        for (std::size_t c = 0; c < in.color_selectors.size(); ++c) {
            const auto& s = in.color_selectors[c];
            plan.color_selectors.push_back({CORVESTA_TRY(narrow_id(c, "color selector ID")), s.word_sequence_id,
                                            s.representative_word_sequence_id, s.coefficient_factor_id,
                                            static_cast<std::uint8_t>(s.computed)});
        }
        return {};
    }

    // Writes all reduction entries into one table: for each coherent group its roots and then its
    // selector members, and after all groups the color contraction. Each group row keeps the two
    // ranges that belong to it.
    Status reductions() {
        const std::size_t n = in.coherent_groups.size();
        // Roots and members are first gathered by group, keeping their table order, since the
        // input need not list them group by group.
        std::vector<std::vector<std::uint32_t>> roots_of(n);
        std::vector<std::vector<std::pair<std::uint32_t, std::uint32_t>>> members_of(n);
        for (const EagerRootRow& r : in.roots)
            CORVESTA_TRY(at(roots_of, r.coherent_group_id, "root coherent group"))->push_back(r.id);
        for (const EagerReductionMemberRow& m : in.reduction_members)
            CORVESTA_TRY(at(members_of, m.coherent_group_id, "reduction coherent group"))
                ->emplace_back(m.helicity_selector_id, m.color_selector_id);
        for (const auto& roots : roots_of)
            if (roots.empty()) return fail_invalid_argument("every coherent group must own an amplitude root");
        // Without a contraction table, one diagonal entry per group is written instead, hence the
        // count n.
        const std::uint64_t contraction =
            in.color_contraction.present ? in.color_contraction_entries.size() : static_cast<std::uint64_t>(n);
        // Every input row becomes one entry, so the total is exact. Two groups with 3 roots, 4
        // members and no contraction table give 3 + 4 + 2 = 9 entries.
        std::uint64_t total = in.roots.size();
        CORVESTA_TRY(accumulate_count(total, in.reduction_members.size(), "reduction entry count exceeds usize"));
        CORVESTA_TRY(accumulate_count(total, contraction, "reduction entry count exceeds usize"));
        CORVESTA_TRY(reserve_rows(plan.reduction_groups, n, "reduction groups"));
        CORVESTA_TRY(reserve_rows(plan.reduction_entries, total, "reduction entries"));
        for (const EagerCoherentGroupRow& g : in.coherent_groups) {
            const std::uint64_t root_start = plan.reduction_entries.size();
            for (std::uint32_t r : *CORVESTA_TRY(at(roots_of, g.id, "coherent group")))
                plan.reduction_entries.push_back(
                    {EagerReductionEntryKind::Root, g.id, r, kMissing, kMissing, kMissing});
            const std::uint64_t member_start = plan.reduction_entries.size();
            // `members_of` has the same length as `roots_of`, whose lookup with this id has just
            // passed, so no second check is needed. The operands are the helicity selector and
            // then the color selector; the census depends on that order.
            for (const auto& [h, c] : members_of[g.id])
                plan.reduction_entries.push_back(
                    {EagerReductionEntryKind::SelectorMember, g.id, h, c, kMissing, kMissing});
            plan.reduction_groups.push_back({g.id, root_start, member_start - root_start, member_start,
                                             plan.reduction_entries.size() - member_start, g.helicity_weight_factor_id,
                                             g.all_sector_weight_factor_id});
        }
        const std::uint64_t start = plan.reduction_entries.size();
        if (in.color_contraction.present) {
            for (const EagerColorContractionEntryRow& e : in.color_contraction_entries)
                plan.reduction_entries.push_back({EagerReductionEntryKind::ColorContraction, kMissing, e.left_group_id,
                                                  e.right_group_id, e.weight_factor_id, e.symmetry_factor_id});
        } else {
            // Each group is contracted with itself only, weighted by its all-sector factor and
            // without a symmetry factor.
            for (const EagerCoherentGroupRow& g : in.coherent_groups)
                plan.reduction_entries.push_back({EagerReductionEntryKind::ColorContraction, kMissing, g.id, g.id,
                                                  g.all_sector_weight_factor_id, kMissing});
        }
        if (plan.reduction_entries.size() < start) return fail_invalid_argument("color contraction range underflow");
        plan.color_contraction_entry_start = start;
        plan.color_contraction_entry_count = plan.reduction_entries.size() - start;
        return {};
    }

    // Has to be the last step. It moves the bitset words and both kinds of sequence out of the
    // input, and `coupling_layout`, for one, still reads sequences through it.
    Status catalogs() {
        CORVESTA_TRY(reserve_rows(plan.exact_factors, in.exact_factors.size(), "exact factors"));
        for (std::size_t f = 0; f < in.exact_factors.size(); ++f) {
            const auto& e = in.exact_factors[f];
            plan.exact_factors.push_back({CORVESTA_TRY(narrow_id(f, "exact factor ID")), e.real, e.imaginary,
                                          e.canonical_string_id, e.exact_source, e.exact_ir_id, e.source_ir_id});
        }
        CORVESTA_TRY(reserve_rows(plan.bitset_ranges, in.bitset_ranges.size(), "bitset ranges"));
        CORVESTA_TRY(reserve_rows(plan.bitset_populations, in.bitset_ranges.size(), "bitset ranges"));
        // The word range and the bit count of a bitset go into two tables with the same index, so
        // both must get one row per bitset.
        for (const EagerBitsetRange& b : in.bitset_ranges) {
            plan.bitset_ranges.push_back({b.start, b.count});
            plan.bitset_populations.push_back(b.bit_count);
        }
        plan.bitset_words = std::move(in.bitset_words);
        plan.u32_sequence_ranges = std::move(in.u32_sequence_ranges);
        plan.u32_sequence_values = std::move(in.u32_sequence_values);
        plan.i32_sequence_ranges = std::move(in.i32_sequence_ranges);
        plan.i32_sequence_values = std::move(in.i32_sequence_values);
        // Assigns only the common base part of the two structs; the tables that earlier steps
        // built in the plan are left as they are.
        static_cast<EagerPlanHead&>(plan) = std::move(static_cast<EagerPlanHead&>(in));
        return {};
    }
};

// The (selector, coherent group) pairs naming each selector's groups,
// sorted and distinct.
struct SelectorMap {
    // May be filled in any order and with repeats, but `seal` must run before the census reads it.
    std::vector<std::pair<std::uint32_t, std::uint32_t>> pairs;
    std::size_t selector_count = 0;

    void seal() {
        std::sort(pairs.begin(), pairs.end());
        pairs.erase(std::unique(pairs.begin(), pairs.end()), pairs.end());
        // After sorting, each run of equal first values is one selector. Pairs (4, 0), (2, 1), (4,
        // 0), (4, 3) become (2, 1), (4, 0), (4, 3) with a count of 2. The census numbers the
        // selectors by run, so selector 2 has position 0 and selector 4 position 1.
        selector_count = 0;
        for (std::size_t k = 0; k < pairs.size(); ++k)
            if (k == 0 || pairs[k].first != pairs[k - 1].first) ++selector_count;
    }
};

// Counts of plan rows that matter to a selector. The census result holds the largest value of each
// field on its own, so its three numbers may come from three different selectors.
struct Work {
    std::uint64_t currents = 0, evaluations = 0, attachments = 0;
};

// The work of every selector of `map` at once.  A domain is relevant to the
// selectors of its members' groups; those selector sets (by selector
// position in the map) are formed once per domain, and every invocation,
// attachment and current then adds one to exactly the selectors it counts
// for, so the cost follows the counts instead of selectors x rows.
Result<Work> census_selector_map_work(const EagerPlanV3& plan, const SelectorMap& map) {
    const std::size_t selector_count = map.selector_count;
    // (group, selector position), sorted by group, and where each group's
    // selectors start (groups past the last one named have none). The map's
    // pairs are unique and sorted by selector, so positions come in
    // ascending order: placed by a counting sort on the group, they are in
    // (group, position) order with no comparison sort.
    std::uint32_t largest_group = 0;
    for (const auto& [selector, g] : map.pairs) largest_group = std::max(largest_group, g);
    // Room for the groups 0 to `largest_group` plus one closing entry: a largest group of 3 needs
    // 5 entries. An empty map needs just the closing one, and then no group passes the range test
    // further down.
    const std::uint64_t group_bound = map.pairs.empty() ? 1 : largest_group + 2ull;
    std::vector<std::uint64_t> group_start;
    CORVESTA_TRY(reserve_rows(group_start, group_bound, "selector-work groups"));
    group_start.resize(static_cast<std::size_t>(group_bound), 0);
    // With the pairs (2, 1), (4, 0), (4, 3), the starts become 0, 1, 2, 2, 3, and the sorted list
    // is (0, 1), (1, 0), (3, 1) as (group, position). Group 2 has an empty range because no
    // selector names it.
    for (const auto& [selector, g] : map.pairs) ++group_start[g + 1ull];
    for (std::size_t g = 1; g < group_start.size(); ++g) group_start[g] += group_start[g - 1];
    std::vector<std::pair<std::uint32_t, std::uint32_t>> group_selectors;
    {
        CORVESTA_TRY(reserve_rows(group_selectors, map.pairs.size(), "selector-work groups"));
        group_selectors.resize(map.pairs.size());
        std::vector<std::uint64_t> next(group_start.begin(), group_start.end() - 1);
        std::uint32_t position = 0;
        for (std::size_t k = 0; k < map.pairs.size(); ++k) {
            if (k > 0 && map.pairs[k].first != map.pairs[k - 1].first) ++position;
            const std::uint32_t g = map.pairs[k].second;
            group_selectors[next[g]++] = {g, position};
        }
    }
    // Sources are in every selector's current set.
    std::vector<std::uint8_t> source_current(plan.currents.size(), 0);
    std::uint64_t source_currents = 0;
    for (const EagerPlanSourceRow& src : plan.sources) {
        std::uint8_t* mark = CORVESTA_TRY(at(source_current, src.current_id, "selector-work current"));
        // A current named by several source rows is counted once. The total is added to every
        // selector at the end instead of being counted per selector.
        if (!*mark) *mark = 1, ++source_currents;
    }
    // The selectors each domain is relevant to, flattened.
    std::vector<std::uint64_t> relevant_start(plan.selector_domains.size() + 1, 0);
    std::vector<std::uint32_t> relevant;
    std::vector<std::uint64_t> stamp(selector_count, 0);
    for (std::size_t d = 0; d < plan.selector_domains.size(); ++d) {
        const EagerPlanSelectorDomainRow& row = plan.selector_domains[d];
        CORVESTA_TRY(range_within(row.member_start, row.member_count, plan.selector_memberships.size(),
                                  "selector-work domain memberships"));
        for (std::uint64_t m = row.member_start; m < row.member_start + row.member_count; ++m) {
            const std::uint32_t g = plan.selector_memberships[m];
            if (g >= group_start.size() - 1) continue;  // a group no selector names
            for (std::uint64_t e = group_start[g]; e < group_start[g + 1]; ++e) {
                const std::uint32_t k = group_selectors[e].second;
                // A selector may name several groups of one domain, and the stamp lets it into the
                // domain's list once. The stamps are d + 1 so that the initial 0 matches no
                // domain.
                if (stamp[k] != d + 1) {
                    stamp[k] = d + 1;
                    relevant.push_back(k);
                }
            }
        }
        relevant_start[d + 1] = relevant.size();
    }
    // The missing id is relevant to every selector.
    std::vector<std::uint32_t> every(selector_count);
    for (std::size_t k = 0; k < selector_count; ++k) every[k] = static_cast<std::uint32_t>(k);
    // The spans point into `relevant` and `every`, neither of which changes from here on, so they
    // stay valid through the rest of the function.
    auto selectors_of = [&](std::uint32_t id) -> Result<std::span<const std::uint32_t>> {
        if (id == kMissing) return std::span<const std::uint32_t>(every);
        if (id >= plan.selector_domains.size())
            return fail_invalid_argument("eager selector-work census references an unknown domain");
        return std::span<const std::uint32_t>(relevant.data() + relevant_start[id],
                                              relevant_start[id + 1] - relevant_start[id]);
    };

    std::vector<std::uint64_t> evaluations(selector_count, 0), attachments(selector_count, 0),
        currents(selector_count, 0);
    std::vector<std::uint64_t> counted(selector_count, 0), touched(selector_count, 0);
    // The stamps are used again below with invocation numbers. Left-over domain numbers could
    // equal them and count selectors that do not belong.
    std::fill(stamp.begin(), stamp.end(), 0);
    // Attachments that count for some selector (in table order), each with
    // what the current pass below reads of it: its result current, its
    // invocation's domain, its own domain and its pair.  They are grouped
    // by result current afterwards; carried along, the domains are read in
    // that order instead of through the attachment and invocation tables at
    // random (a cache miss each, a million times per map).
    struct Counting {
        std::uint32_t current = 0, invocation_domain = 0, attachment_domain = 0, pair = kMissing;
    };
    std::vector<Counting> counting;
    CORVESTA_TRY(reserve_rows(counting, plan.attachments.size(), "selector-work attachments"));
    // An invocation with one attachment counts for the selectors of both
    // its domains: most such invocations repeat a (domain, domain) pair, so
    // each distinct pair is intersected once and counted as often as it
    // occurs. A counting attachment names its pair (kMissing: counted alone).
    struct DomainPair {
        std::uint32_t invocation_domain = 0, attachment_domain = 0;
        std::uint64_t occurrences = 0;
        bool counts = false;  // some selector counts it
    };
    std::vector<DomainPair> pairs;
    std::unordered_map<std::uint64_t, std::uint32_t> pair_ids;
    std::vector<std::uint32_t> same_pair(plan.selector_domains.size(), kMissing);
    std::uint64_t pair_epoch = 0;
    std::vector<std::uint64_t> pair_stamp(selector_count, 0);
    // Visits the selectors found in both lists. Neither list holds a repeat, so each common
    // selector is visited once. Each call takes a new epoch and therefore needs no clearing.
    const auto intersect = [&](std::span<const std::uint32_t> a, std::span<const std::uint32_t> b, auto&& visit) {
        ++pair_epoch;
        for (std::uint32_t k : a) pair_stamp[k] = pair_epoch;
        for (std::uint32_t k : b)
            if (pair_stamp[k] == pair_epoch) visit(k);
    };
    for (std::size_t i = 0; i < plan.invocations.size(); ++i) {
        const EagerPlanInvocationRow& inv = plan.invocations[i];
        const auto inv_selectors = CORVESTA_TRY(selectors_of(inv.selector_domain_id));
        // An invocation relevant to no selector adds nothing to any count, so its attachments are
        // not looked at.
        if (inv_selectors.empty()) continue;
        CORVESTA_TRY(range_within(inv.attachment_start, inv.attachment_count, plan.attachments.size(),
                                  "selector-work invocation attachments"));
        if (inv.attachment_count == 1) {
            const std::uint64_t a = inv.attachment_start;
            const EagerPlanAttachmentRow& att = plan.attachments[a];
            // A lone attachment's domain is usually its invocation's own:
            // such a pair is found by the domain id, any other by hashing.
            const bool same = inv.selector_domain_id == att.selector_domain_id &&
                              inv.selector_domain_id < plan.selector_domains.size();
            // Points to the place where the pair's number is or will be kept. Nothing is inserted
            // into either table before the pointer is last used, so it stays valid.
            std::uint32_t* known = nullptr;
            if (same) {
                known = &same_pair[inv.selector_domain_id];
            } else {
                // Packs both 32-bit ids into one key, the invocation's in the upper half, so pairs
                // (3, 5) and (5, 3) remain distinct.
                const std::uint64_t key = std::uint64_t{inv.selector_domain_id} << 32 | att.selector_domain_id;
                known = &pair_ids.try_emplace(key, kMissing).first->second;
            }
            if (*known == kMissing) {
                const auto att_selectors = CORVESTA_TRY(selectors_of(att.selector_domain_id));
                DomainPair pair{inv.selector_domain_id, att.selector_domain_id, 0, false};
                // Here only the existence of a common selector matters. The counters are raised
                // later, once per pair, when the number of occurrences is known.
                intersect(inv_selectors, att_selectors, [&](std::uint32_t) { pair.counts = true; });
                *known = CORVESTA_TRY(narrow_id(pairs.size(), "selector-work domain pair"));
                pairs.push_back(pair);
            }
            const std::uint32_t pair_id = *known;
            DomainPair& pair = pairs[pair_id];
            ++pair.occurrences;
            if (!pair.counts) continue;
            // Called only for its range check. The counting sort further down indexes by this
            // current id without checking it again.
            CORVESTA_TRY(at(source_current, att.result_current_id, "selector-work current"));
            counting.push_back({att.result_current_id, inv.selector_domain_id, att.selector_domain_id, pair_id});
            continue;
        }
        // An invocation with several attachments counts one evaluation per selector but every
        // relevant attachment. If it is relevant to selectors 0 and 1 and its two attachments to
        // {0} and {0, 1}, the attachment counts rise by 2 and 1 and both evaluation counts by 1.
        // Numbers from i + 1 keep clear of the initial 0.
        const std::uint64_t epoch = i + 1;
        for (std::uint32_t k : inv_selectors) stamp[k] = epoch;
        for (std::uint64_t a = inv.attachment_start; a < inv.attachment_start + inv.attachment_count; ++a) {
            const EagerPlanAttachmentRow& att = plan.attachments[a];
            bool any = false;
            for (std::uint32_t k : CORVESTA_TRY(selectors_of(att.selector_domain_id))) {
                if (stamp[k] != epoch) continue;
                if (attachments[k] == kU64Max)
                    return fail_invalid_argument("selector-work attachment count exceeds u64");
                ++attachments[k];
                any = true;
                if (counted[k] != epoch) {
                    counted[k] = epoch;
                    if (evaluations[k] == kU64Max)
                        return fail_invalid_argument("selector-work evaluation count exceeds u64");
                    ++evaluations[k];
                }
            }
            if (!any) continue;
            CORVESTA_TRY(at(source_current, att.result_current_id, "selector-work current"));
            counting.push_back({att.result_current_id, inv.selector_domain_id, att.selector_domain_id, kMissing});
        }
    }
    // Each occurrence is one evaluation with one attachment, so both counters rise by the same
    // amount. A pair that occurs 1000 times and is shared by selectors 2 and 5 adds 1000 to each
    // of these two, with a single intersection.
    for (const DomainPair& pair : pairs) {
        if (!pair.counts) continue;
        const auto inv_selectors = CORVESTA_TRY(selectors_of(pair.invocation_domain));
        const auto att_selectors = CORVESTA_TRY(selectors_of(pair.attachment_domain));
        // The visitor cannot return from the enclosing function, so it leaves its error here, to
        // be passed on once the intersection is done.
        Status overflow;
        intersect(inv_selectors, att_selectors, [&](std::uint32_t k) {
            const auto attached = checked_add<std::uint64_t>(attachments[k], pair.occurrences);
            const auto evaluated = checked_add<std::uint64_t>(evaluations[k], pair.occurrences);
            if (!attached) overflow = fail_invalid_argument("selector-work attachment count exceeds u64");
            else if (!evaluated) overflow = fail_invalid_argument("selector-work evaluation count exceeds u64");
            else attachments[k] = *attached, evaluations[k] = *evaluated;
        });
        CORVESTA_TRY(overflow);
    }
    // Grouped by result current with a counting sort (current ids are dense
    // and were checked above); within a current they stay in table order.
    std::vector<std::uint64_t> current_start(plan.currents.size() + 1, 0);
    for (const Counting& q : counting) ++current_start[q.current + 1ull];
    for (std::size_t c = 0; c < plan.currents.size(); ++c) current_start[c + 1] += current_start[c];
    std::vector<Counting> by_current(counting.size());
    {
        std::vector<std::uint64_t> next(current_start.begin(), current_start.end() - 1);
        for (const Counting& q : counting) by_current[next[q.current]++] = q;
    }
    // Releases the table-order copy before the last pass, as only the grouped one is read from
    // here on.
    std::vector<Counting>().swap(counting);
    // A current counts once per selector that some attachment writing it counts for.
    std::fill(counted.begin(), counted.end(), 0);
    std::uint64_t epoch = 0;
    // A pair already counted for this current adds nothing again.
    std::vector<std::uint64_t> pair_seen(pairs.size(), 0);
    for (std::size_t c = 0; c < plan.currents.size(); ++c) {
        // Source currents are already part of every selector's count, so attachments that write to
        // one must not add it again.
        if (!source_current[c]) {
            for (std::uint64_t q = current_start[c]; q < current_start[c + 1]; ++q) {
                const Counting& row = by_current[q];
                if (row.pair != kMissing) {
                    // The same pair would mark the same selectors for this current again. The
                    // stamp is c + 1, so the next current starts afresh without clearing the
                    // table.
                    if (pair_seen[row.pair] == c + 1ull) continue;
                    pair_seen[row.pair] = c + 1ull;
                }
                // The invocation's selectors, marked with their own epoch.
                ++epoch;
                for (std::uint32_t k : CORVESTA_TRY(selectors_of(row.invocation_domain))) counted[k] = epoch;
                // A selector counts the current when it is in both the invocation's and the
                // attachment's domain. `touched` holds it to once per current, even when several
                // different pairs qualify.
                for (std::uint32_t k : CORVESTA_TRY(selectors_of(row.attachment_domain)))
                    if (counted[k] == epoch && touched[k] != c + 1ull) {
                        touched[k] = c + 1ull;
                        ++currents[k];
                    }
            }
        }
    }
    Work best;
    // Each field takes its own maximum over all selectors. The sources are added here, so a
    // selector with no other current still reports them.
    for (std::size_t k = 0; k < selector_count; ++k) {
        best.currents = std::max(best.currents, source_currents + currents[k]);
        best.evaluations = std::max(best.evaluations, evaluations[k]);
        best.attachments = std::max(best.attachments, attachments[k]);
    }
    return best;
}

}  // namespace

// Takes the tables by value because `catalogs` moves parts of them into the plan. A step that
// fails ends the lowering with its error, and no partly built plan is returned.
Result<EagerPlanV3> lower_eager_plan_v3(EagerLoweringTables tables) {
    EagerPlanV3 plan;
    // The empty lists are the working tables in order of declaration; the steps below fill them.
    Lowering l{tables, plan, {}, {}, {}, {}, {}};
    CORVESTA_TRY(l.bitset_slots());
    CORVESTA_TRY(l.current_layout());
    CORVESTA_TRY(l.value_layout());
    CORVESTA_TRY(l.momentum_layout());
    CORVESTA_TRY(l.source_fill());
    CORVESTA_TRY(l.parameter_layout());
    CORVESTA_TRY(l.coupling_layout());
    // Must follow `value_layout`, whose slots it stores, and come before the three steps that read
    // its stages, rows or producers: `selector_domains`, `producer_order` and, for the slot layout
    // they share, `closures` before the backward pass.
    CORVESTA_TRY(l.stages());
    CORVESTA_TRY(l.closures());
    CORVESTA_TRY(l.selector_domains());
    CORVESTA_TRY(l.producer_order());
    CORVESTA_TRY(l.selectors_and_factors());
    CORVESTA_TRY(l.reductions());
    CORVESTA_TRY(l.catalogs());
    return plan;
}

// Reads each group's selector members from the plan and runs the same census twice, once with the
// color selectors and once with the helicity selectors. The result also carries the plan's full
// row counts, against which the largest counts for one selector can be compared.
Result<eager_manifest::EagerV3SelectorWork> census_eager_selector_work(const EagerPlanV3& plan) {
    SelectorMap helicity, color;
    for (const EagerPlanReductionEntryRow& e : plan.reduction_entries) {
        // Root and contraction entries hold other ids in the same operand fields, so they must be
        // passed over.
        if (e.kind != EagerReductionEntryKind::SelectorMember) continue;
        helicity.pairs.emplace_back(e.operand_0, e.group_id);
        color.pairs.emplace_back(e.operand_1, e.group_id);
    }
    // One pair is added per member entry, so a selector that meets a group in several combinations
    // appears repeatedly. Sealing removes the repeats and counts the selectors, and both must be
    // done before the check below.
    helicity.seal();
    color.seal();
    if (helicity.selector_count == 0 || color.selector_count == 0)
        return fail_invalid_argument("eager selector-work census has no physical selector memberships");
    const Work flows = CORVESTA_TRY(census_selector_map_work(plan, color));
    const Work all = CORVESTA_TRY(census_selector_map_work(plan, helicity));
    return eager_manifest::EagerV3SelectorWork{"pyvorantel-eager-selector-work-v1",
                                               color.selector_count,
                                               flows.currents,
                                               flows.evaluations,
                                               flows.attachments,
                                               helicity.selector_count,
                                               all.currents,
                                               all.evaluations,
                                               all.attachments,
                                               plan.currents.size(),
                                               plan.invocations.size(),
                                               plan.attachments.size()};
}

}  // namespace corvesta
