/*
 * Builds partial results for growing sets of external source slots and joins them, by dynamic
 * programming, into the tables of a recursion program. A Builder makes the one-slot source
 * currents, then in each lane pairs smaller currents into supports of 2 to n-1 slots, one stage
 * per size, and searches the lane's closures. The shared table is currents_: its positions serve
 * as IDs for the key index, the support buckets and the contributions, so work that moves entries
 * has to follow work that still holds old IDs. Free functions supply key checks, digests,
 * reflection proofs and coupling sums. Finalization comes last, over whatever the lanes left.
 */
#include "core/recurrence/construct/recurrence_construction.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <set>
#include <tuple>

#include "core/foundations/checked.hpp"
#include "core/foundations/color_representation.hpp"
#include "core/foundations/particle_statistics.hpp"
#include "core/recurrence/construct/closure_anchors.hpp"
#include "core/recurrence/construct/closure_search.hpp"
#include "core/recurrence/construct/color_postings.hpp"
#include "core/recurrence/construct/program_finalization.hpp"
#include "core/recurrence/construct/runtime_sources.hpp"
#include "core/recurrence/construct/construction_catalog.hpp"
#include "core/recurrence/construct/lane_compaction.hpp"
#include "core/recurrence/construct/parent_pairs.hpp"
#include "core/recurrence/construct/stage_operations.hpp"
#include "core/recurrence/construct/structural_demand.hpp"
#include "core/recurrence/input/input_checks.hpp"

namespace corvesta::recurrence {

using namespace construct_detail;

// Bump allocation from the open chunk: the next `count` entries are handed out and `used` moves
// past them. When the open chunk lacks room a new one is opened and the old one stays in the map
// until its entries have come back. Room left at the end of the old chunk is not offered again
// while that chunk is closed.
PendingContributionEntry* PendingEntryArena::allocate(std::size_t count) {
    // Requests above an eighth of a full chunk go straight to the heap. deallocate makes the same
    // test on its own `count`, so an allocation must be returned with the count it was made with;
    // with chunk_entries_ at 4096, 512 entries come from a chunk and 513 from the heap, and a
    // wrong count would pick the wrong owner.
    if (count > chunk_entries_ / 8) return std::allocator<PendingContributionEntry>().allocate(count);
    auto open = chunks_.find(open_);
    if (open == chunks_.end() || open->second.capacity - open->second.used < count) {
        Chunk chunk;
        // The chunk sizes start small, so a request can exceed the next planned size; the maximum
        // makes the new chunk fit it. With next_entries_ at 64 and a request of 100, the chunk
        // holds 100 entries and the next one is planned at 128.
        chunk.capacity = std::max(next_entries_, count);
        next_entries_ = std::min(chunk_entries_, 2 * next_entries_);
        // The bytes are left uninitialized, since entries are constructed by whoever asked for the
        // room. Capacity is counted in entries throughout and turned into bytes only here and in
        // the address test of deallocate.
        chunk.storage = std::make_unique_for_overwrite<std::byte[]>(chunk.capacity * sizeof(PendingContributionEntry));
        const std::byte* start = chunk.storage.get();
        // The start address is read before the chunk moves into the map. Moving the unique_ptr
        // leaves the heap block where it is, so `start` remains the right key and the pointers
        // already handed out from other chunks are untouched.
        open = chunks_.emplace(start, std::move(chunk)).first;
        open_ = start;
    }
    Chunk& chunk = open->second;
    auto* out = reinterpret_cast<PendingContributionEntry*>(chunk.storage.get()) + chunk.used;
    chunk.used += count;
    chunk.live += count;
    return out;
}

// Finds the owning chunk from the address alone and counts the entries back. Single holes are not
// reused: a chunk is reclaimed as a whole once its live count reaches zero, either by starting
// over or by leaving the map.
void PendingEntryArena::deallocate(PendingContributionEntry* entries, std::size_t count) noexcept {
    if (count > chunk_entries_ / 8) return std::allocator<PendingContributionEntry>().deallocate(entries, count);
    const auto* at = reinterpret_cast<const std::byte*>(entries);
    // The map is ordered by start address, so the owner is the last chunk starting at or before
    // the entry. With chunks at 1000 and 5000 and an entry at 1400, upper_bound gives 5000 and the
    // step back gives 1000; an address before the first chunk has no step back to take and is
    // ignored.
    auto it = chunks_.upper_bound(at);
    if (it == chunks_.begin()) return;
    --it;
    // Being above a chunk's start does not put an address inside it, since there may be gaps
    // between chunks. Without this end test such an address would lower the live count of a chunk
    // that does not own it.
    if (at >= it->first + it->second.capacity * sizeof(PendingContributionEntry)) return;
    Chunk& chunk = it->second;
    // The minimum keeps the unsigned count from wrapping below zero, which would leave the chunk
    // looking occupied for good.
    chunk.live -= std::min(chunk.live, count);
    if (chunk.live != 0) return;
    // The open chunk starts over; any other goes back.
    if (it->first == open_) chunk.used = 0;
    else chunks_.erase(it);
}

// Mixes the low and high 64-bit words of the four 128-bit parts, in a fixed order. The parts are
// cast to unsigned before the shift, so a negative numerator enters by its bit pattern. The steps
// are those of KeyHash::mix, except that the last shift is applied once at the end.
std::size_t ExactFactorPool::Hash::operator()(const ExactComplexRational& value) const noexcept {
    std::uint64_t h = 0x243f6a8885a308d3ull;
    for (const Int128 part :
         {value.real.numerator, value.real.denominator, value.imag.numerator, value.imag.denominator})
        for (const std::uint64_t word : {static_cast<std::uint64_t>(static_cast<UInt128>(part)),
                                         static_cast<std::uint64_t>(static_cast<UInt128>(part) >> 64)}) {
            h ^= word + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2);
            h ^= h >> 31;
            h *= 0xbf58476d1ce4e5b9ull;
        }
    return static_cast<std::size_t>(h ^ (h >> 29));
}

// Gives equal values one row, so that contributions can hold a u32 instead of four 128-bit
// numbers. Rows are handed out densely in the order the values first appear, and a row stays tied
// to its value for the life of the pool.
Result<std::uint32_t> ExactFactorPool::intern(const ExactComplexRational& value) {
    if (const auto it = rows_.find(value); it != rows_.end()) return it->second;
    // The count before the push is the row about to be given out, so testing it here is what makes
    // the narrowing cast below lossless.
    if (!fits_u32_id(values_.size()))
        return fail_invalid_argument("pending contribution exact-factor count exceeds u32");
    const auto row = static_cast<std::uint32_t>(values_.size());
    values_.push_back(value);
    rows_.emplace(value, row);
    return row;
}

// Adds two pooled values by row and remembers the answer, so a repeated pair costs one lookup and
// no rational arithmetic. Both rows must already be in the pool, since they index values_
// unchecked. An overflow of the exact addition is returned as an error and leaves nothing in the
// memo.
Result<std::uint32_t> ExactFactorPool::sum(std::uint32_t a, std::uint32_t b) {
    // The first row takes the upper 32 bits and the second the lower: rows 1 and 2 give
    // 4294967298. The pair is ordered, so (2, 1) gets a memo entry of its own, though the
    // interning leads both to the same result row.
    const std::uint64_t pair = std::uint64_t{a} << 32 | b;
    if (const auto it = sums_.find(pair); it != sums_.end()) return it->second;
    // The sum is formed in a local copy: it must not alter the pooled value, and intern may append
    // to values_ while it reads `total`.
    ExactComplexRational total = values_[a];
    CORVESTA_TRY(ExactComplexRational::checked_add_assign(total, values_[b]));
    const std::uint32_t row = CORVESTA_TRY(intern(total));
    sums_.emplace(pair, row);
    return row;
}

// The order and width of these writes are part of construction_digest, which calls this for the
// variants of a key's binding. Reordering or widening a field changes that digest for builds with
// run-time dispatched sources.
void absorb_runtime_source_variant(SemanticDigestWriter& digest, const RuntimeSourceVariant& v) {
    digest.u32(v.process_source_state);
    digest.i32(v.public_helicity);
    digest.u32(v.runtime_helicity_variant_id);
    digest.u32(v.source_template_id);
    digest.u32(v.source_state_template_id);
    digest.u32(v.effective_state_template_id);
    digest.i32(v.spin_class);
    digest.factor(v.crossing_factor);
}

// Bindings of another kind yield an empty list rather than an error. The choices come back sorted
// by their own ordering, whatever the order of the variants, and repeats are kept.
std::vector<RuntimeSourceChoice> runtime_source_choices(const RecurrenceSourceBinding& binding) {
    std::vector<RuntimeSourceChoice> choices;
    if (binding.kind != kSourceBindingRuntimeDispatch) return choices;
    choices.reserve(binding.variants.size());
    for (const RuntimeSourceVariant& v : binding.variants) choices.push_back({v.process_source_state, v.spin_class});
    std::sort(choices.begin(), choices.end());
    return choices;
}

// Checks the variants of one dispatch domain and packs them into a binding. Process source states
// must already be strictly ascending, variant IDs must be distinct in whatever order, and
// templates may repeat. States 0, 1, 2 with variant IDs 7, 3, 5 and templates 4, 4, 9 pass, and
// the binding lists the templates as 4, 9 while the variants keep their given order.
Result<RecurrenceSourceBinding> build_runtime_source_variants(std::uint32_t dispatch_domain,
                                                              std::vector<RuntimeSourceVariant> variants) {
    if (dispatch_domain == kNone)
        return fail_invalid_argument("runtime source-dispatch domain reserves the u32 sentinel");
    if (!fits_u32(variants.size()))
        return fail_invalid_argument(
            fmt::format("{} length {} exceeds u32", "runtime source variants", variants.size()));
    if (variants.empty()) return fail_invalid_argument("runtime source-dispatch domain requires concrete variants");
    // The order is required of the caller and not made here, as the variants are stored as given.
    // States 0, 2, 2 fail at row 2, so this test rejects duplicates along with disorder.
    for (std::size_t i = 1; i < variants.size(); ++i)
        if (variants[i].process_source_state <= variants[i - 1].process_source_state)
            return fail_invalid_argument(
                fmt::format("{} are not strictly ordered at row {}", "runtime source-state variants", i));
    std::vector<std::uint32_t> ids;
    std::vector<std::uint32_t> templates;
    for (const RuntimeSourceVariant& v : variants) {
        ids.push_back(v.runtime_helicity_variant_id);
        templates.push_back(v.source_template_id);
    }
    // After the sort only a repeated ID can fail the comparison, so this is a test of uniqueness.
    // The row in the message is a position in the sorted list, not the position of the variant.
    std::sort(ids.begin(), ids.end());
    for (std::size_t i = 1; i < ids.size(); ++i)
        if (ids[i] <= ids[i - 1])
            return fail_invalid_argument(
                fmt::format("{} are not strictly ordered at row {}", "runtime-helicity variant IDs", i));
    std::sort(templates.begin(), templates.end());
    templates.erase(std::unique(templates.begin(), templates.end()), templates.end());
    RecurrenceSourceBinding binding;
    binding.kind = kSourceBindingRuntimeDispatch;
    binding.dispatch_domain = dispatch_domain;
    binding.source_template_ids = std::move(templates);
    // The binding lives on inside the source's key in the current table, so the vector's spare
    // capacity is given up before it is stored.
    variants.shrink_to_fit();
    binding.variants = std::move(variants);
    return binding;
}

// Rules a key has to meet before insert_source_key enters it. `non_source` zero marks a source: it
// covers one slot and carries the binding its strategy calls for. Other keys must have a default
// binding, because a leftover one would split equal currents into different keys.
Status check_recurrence_key(const RecurrenceKey& key) {
    const std::pair<std::size_t, std::string_view> lengths[] = {{key.support.size(), "support source slots"},
                                                                {key.flavour_flow.size(), "flavour flow"},
                                                                {key.coupling_orders.size(), "coupling orders"}};
    for (const auto& [length, label] : lengths)
        if (!fits_u32(length)) return fail_invalid_argument(fmt::format("{} length {} exceeds u32", label, length));
    // Strict order makes the support a canonical set: one set of slots has one spelling, so key
    // equality is set equality. A support of 1, 3, 3 fails at row 2.
    for (std::size_t i = 1; i < key.support.size(); ++i)
        if (key.support[i] <= key.support[i - 1])
            return fail_invalid_argument(
                fmt::format("{} are not strictly ordered at row {}", "support source slots", i));
    if (key.non_source == 0) {
        if (key.support.size() != 1)
            return fail_invalid_argument("source recurrence key must cover exactly one external source slot");
        // The two union strategies differ in what a source stands for: an all-flow source holds a
        // domain of variants chosen at run time, while the other strategies tie a source to one
        // template. The default branch takes the contracted-colour strategy, as run refuses
        // strategy numbers above it.
        switch (key.helicity.strategy) {
            case kTopologyReplay:
                if (key.binding.kind != kSourceBindingFixedTemplate)
                    return fail_invalid_argument("topology-replay source requires one fixed source template");
                break;
            case kAllFlowUnion:
                if (key.binding.kind != kSourceBindingRuntimeDispatch)
                    return fail_invalid_argument("all-flow-union source requires a runtime dispatch domain");
                break;
            default:
                if (key.binding.kind != kSourceBindingFixedTemplate)
                    return fail_invalid_argument("contracted-color-union source requires one fixed source template");
        }
    } else if (key.binding != RecurrenceSourceBinding{}) {
        return fail_invalid_argument("non-source recurrence key must not carry source binding state");
    }
    // Under topology replay the ancestry names its slots in the same order as the support, one
    // entry per slot; support 0, 2 needs ancestry slots 0, 2. The size comparison comes first and
    // `covers` guards the loop, so a short ancestry is rejected without being indexed past its
    // end.
    if (key.helicity.strategy == kTopologyReplay) {
        bool covers = key.helicity.ancestry.size() == key.support.size();
        for (std::size_t i = 0; covers && i < key.support.size(); ++i)
            covers = key.helicity.ancestry[i].first == key.support[i];
        if (!covers)
            return fail_invalid_argument("topology-replay helicity ancestry must cover every local source slot");
    }
    return {};
}

// Turns the process's named limits into caps aligned with the catalogue's coupling orders. `names`
// must be sorted, as it is searched by bisection. With names a and b and a single row capping b at
// 2, the result is no cap for a and 2 for b; add_coupling_order_vectors_into reads the missing
// value as unlimited.
Result<std::vector<std::optional<std::uint32_t>>> apply_process_coupling_limits(
    const RecurrenceBuilderTables& process, std::span<const std::string_view> names) {
    std::vector<std::optional<std::uint32_t>> limits(names.size());
    const ProcessCatalogs catalogs = CORVESTA_TRY(resolve_process_catalogs(process));
    for (const BuilderCouplingLimitRow& row : process.coupling_limits) {
        if (row.name_string_id >= catalogs.strings.size())
            return fail_invalid_argument(
                fmt::format("{} string {} is absent", "process coupling limit", row.name_string_id));
        const std::string_view name = catalogs.strings[row.name_string_id];
        // The minimum is compared with the maximum and then goes no further: the result carries
        // maxima alone.
        if (row.minimum > row.maximum)
            return fail_invalid_argument(
                fmt::format("coupling limit {} minimum {} exceeds maximum {}", name, row.minimum, row.maximum));
        // lower_bound returns the place a name would take, even when it is absent, so the equality
        // test is needed to tell a match from a neighbour. A limit on an unknown order fails,
        // since it could not be enforced.
        const auto it = std::lower_bound(names.begin(), names.end(), name);
        if (it == names.end() || *it != name)
            return fail_invalid_argument(
                fmt::format("coupling limit {} names no coupling order of the template catalogue", name));
        limits[static_cast<std::size_t>(it - names.begin())] = row.maximum;
    }
    return limits;
}

// Covers both members, their identities, phases and proofs, and the slot mapping, but neither the
// certificate's `id` nor its `digest`. The certificate must have its other fields filled before
// this is called; make_folded_reflection_certificate does so as its last step.
Result<Sha256Digest> pending_reflection_certificate_digest(const FoldedReflectionCertificate& c) {
    SemanticDigestWriter sha("pyvorantel-recurrence-pending-reflection-certificate-v1");
    sha.u32(c.canonical_current);
    sha.u32(c.reflected_current);
    sha.digest(c.canonical_identity);
    sha.digest(c.reflected_identity);
    sha.factor(c.canonical_phase);
    sha.factor(c.reflected_phase);
    sha.digest(c.canonical_proof);
    sha.digest(c.reflected_proof);
    sha.u32_list(c.source_permutation);
    sha.u8(0);  // not a fixed point
    sha.u32(2);  // orbit size
    return sha.finish();
}

// Digests a colour state by its structure, without its interned ID, so the identity does not
// depend on the order in which states were met. Reflection proofs carry it as their subject, and
// the fold can compare it with the colour a current has now.
Result<Sha256Digest> dynamic_lc_color_identity_digest(const LcColorForest& state) {
    SemanticDigestWriter sha("pyvorantel-recurrence-dynamic-lc-color-identity-v1");
    sha.u32(state.shape_kind());
    sha.u32(state.port_component().value_or(kNone));
    sha.u64(state.components().size());
    for (const LcColorComponent& c : state.components()) {
        sha.u8(static_cast<std::uint8_t>(c.kind()));
        // The word length goes in ahead of the slots, so that components 1, 2 and 3 do not write
        // the same stream of numbers as components 1 and 2, 3.
        sha.u64(c.source_word().size());
        for (std::uint32_t s : c.source_word()) sha.u32(s);
    }
    sha.u64(state.result_ports().size());
    for (const LcColorPort& p : state.result_ports()) {
        sha.u32(p.component);
        sha.u8(p.end);
    }
    return sha.finish();
}

namespace {

// Seeded hash of a key; only lookups use it, never the output.
struct KeyHash {
    std::uint64_t seed = 0;
    // Each step depends on the hash so far, so the same values in another order generally give
    // another result. Callers therefore have to feed the fields in one fixed order.
    static std::uint64_t mix(std::uint64_t h, std::uint64_t v) {
        h ^= v + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2);
        h ^= h >> 31;
        h *= 0xbf58476d1ce4e5b9ull;
        return h ^ (h >> 29);
    }
    // Some parts of a key stay out of the hash: list lengths, the binding's template list and its
    // variants. Equal keys still hash alike, which is what the index needs; keys that collide are
    // told apart by the full comparison in KeyIndex::locate.
    std::size_t operator()(const RecurrenceKey& k) const noexcept {
        std::uint64_t h = mix(seed, k.non_source);
        // The catalogue block is the same for every key of a build: its
        // bytes enter as four words rather than one by one.
        for (std::size_t w = 0; w + 8 <= k.catalog_block.size(); w += 8) {
            std::uint64_t word;
            // Copying the eight bytes avoids reading a byte array through a u64 pointer, which
            // alignment and aliasing rules would not allow. The word's value depends on the
            // machine's byte order, which is harmless for a lookup hash.
            std::memcpy(&word, k.catalog_block.data() + w, 8);
            h = mix(h, word);
        }
        h = mix(mix(h, k.current_state), k.color_state);
        for (std::uint32_t s : k.support) h = mix(h, s);
        for (const MomentumTerm& t : k.momentum)
            h = mix(mix(h, t.source_slot), static_cast<std::uint32_t>(t.coefficient));
        h = mix(mix(h, k.helicity.strategy), static_cast<std::uint32_t>(k.helicity.value));
        for (const auto& [slot, index] : k.helicity.ancestry) h = mix(mix(h, slot), index);
        for (std::uint32_t f : k.flavour_flow) h = mix(h, f);
        h = mix(h, k.quantum_flow);
        for (std::uint32_t c : k.coupling_orders) h = mix(h, c);
        h = mix(mix(mix(h, k.binding.kind), k.binding.source_template), k.binding.dispatch_domain);
        // A key without a propagator mixes nothing here. The two cases remain distinct keys
        // through equality, whatever their hashes turn out to be.
        if (k.propagator) h = mix(mix(h, k.propagator->propagator_template), k.propagator->applies + 1u);
        return static_cast<std::size_t>(h);
    }
};

// The current-key index: current IDs under their key's hash, each key read
// from the current table when compared, so that a key is stored once (a
// hash-map copy of every key was a fifth of a large build's bytes). Open
// addressing with linear probing; the hashes are kept, so that growing
// never reads a key and an ID may be entered just before its current takes
// its place in the table. It offers the slice of a map's interface the
// builder and the reflection fold use. Only the sources' count is known
// before their keys enter; a lane's currents grow it by doubling.
class KeyIndex {
public:
    // What a lookup found: `second` the current ID.
    struct Hit {
        std::uint32_t second = 0;
        bool found = false;
        // Returning itself lets `it->second` read as it would on a map iterator, so code written
        // for a map works on a Hit held by value.
        const Hit* operator->() const { return this; }
        // Two misses are equal whatever their `second` holds, which is what makes `find(key) !=
        // end()` the test for a hit.
        friend bool operator==(const Hit& a, const Hit& b) {
            return a.found == b.found && (!a.found || a.second == b.second);
        }
    };

    // Keeps a pointer to the vector object and not to its elements, so growth of the table is
    // harmless, but the vector itself must stay at its address. Copies of the index share that
    // pointer and read the same table.
    KeyIndex(const std::vector<RecurrenceCurrent>& currents, KeyHash hash) : currents_(&currents), hash_(hash) {}

    [[nodiscard]] Hit end() const { return {}; }
    [[nodiscard]] Hit find(const RecurrenceKey& key) const {
        // An empty table has no slots to mask with: size() - 1 would wrap to the largest value and
        // locate would read out of bounds.
        if (slots_.empty()) return {};
        const std::size_t at = locate(key, hash_(key));
        return slots_[at].id < kTombstone ? Hit{slots_[at].id, true} : Hit{};
    }
    // Enters `id` under `key` unless the key is there already.
    std::pair<Hit, bool> emplace(const RecurrenceKey& key, std::uint32_t id) {
        // The search comes first and may read the keys of currents already in the table. The key
        // of `id` itself is not read here, which is why callers can enter an ID one step before
        // its current is appended.
        if (const Hit hit = find(key); hit.found) return {hit, false};
        // Keeps at least a quarter of the slots empty, counting tombstones as occupied, so that
        // probes end. With 16 slots the twelfth entry fits (12 * 4 = 48 is not above 48) and the
        // thirteenth grows the table (52 is). An index with no slots grows on its first entry.
        if ((used_ + 1) * 4 > slots_.size() * 3) grow();
        const std::uint64_t hash = hash_(key);
        // The first slot on the probe that holds no live ID will do, an erased one included: the
        // search above has shown the key absent, so no equal key can lie further along.
        std::size_t at = hash & (slots_.size() - 1);
        while (slots_[at].id < kTombstone) at = (at + 1) & (slots_.size() - 1);
        // A reused tombstone is already part of `used_`; only a slot that was empty adds to it.
        // Counting both would make the table grow early.
        if (slots_[at].id == kEmpty) ++used_;
        slots_[at] = {hash, id};
        return {Hit{id, true}, true};
    }
    // Room for `count` entries in all: entering that many grows nothing.
    void reserve(std::size_t count) {
        // Sizes stay powers of two, as the probes mask instead of dividing. For 13 entries, 16
        // slots take 12 and are too few, so 32 are made, which take 24. A smaller request than the
        // present table changes nothing.
        std::size_t size = 16;
        while (size / 4 * 3 < count) size *= 2;  // emplace grows past three quarters
        if (size > slots_.size()) rehash(size);
    }
    // Forgets every entry and frees the slots.
    void release() {
        // Swapping with a temporary gives the memory back; clear() would keep the capacity. An
        // index released this way can be used again, since find and emplace both handle zero
        // slots.
        std::vector<Slot>().swap(slots_);
        used_ = 0;
    }
    // Must be called while the current still holds the key at its ID, as locate compares against
    // the table. The return value is the number of entries removed, 0 or 1, as with a map.
    std::size_t erase(const RecurrenceKey& key) {
        if (slots_.empty()) return 0;
        const std::size_t at = locate(key, hash_(key));
        if (slots_[at].id >= kTombstone) return 0;
        // The slot cannot be marked empty, because an empty slot ends a probe: keys placed beyond
        // it after a collision would no longer be found.
        slots_[at].id = kTombstone;  // still counted in `used_` until the table grows
        return 1;
    }

private:
    // Both markers lie above the live IDs, so `id < kTombstone` tells a live slot from either
    // marker in one comparison.
    static constexpr std::uint32_t kTombstone = kAbsentU32 - 1, kEmpty = kAbsentU32;
    struct Slot {
        std::uint64_t hash = 0;
        std::uint32_t id = kEmpty;
    };
    // The slot holding the key, or the empty slot that ends its probe.
    std::size_t locate(const RecurrenceKey& key, std::uint64_t hash) const {
        std::size_t at = hash & (slots_.size() - 1);
        for (;; at = (at + 1) & (slots_.size() - 1)) {
            const Slot& slot = slots_[at];
            if (slot.id == kEmpty) return at;
            // The order of the tests matters. A tombstone's ID indexes no current, so it has to be
            // excluded before the table is read, and the stored hash screens out most slots before
            // the costly comparison of whole keys.
            if (slot.id != kTombstone && slot.hash == hash && (*currents_)[slot.id].key == key) return at;
        }
    }
    // Twice the live entries' room (at least 16 slots), without tombstones.
    void grow() {
        // Counts live entries instead of using `used_`, so a table crowded with tombstones can be
        // rebuilt at the same size. One live entry among eleven tombstones gives 2 * 8 = 16,
        // within 16 * 3, and stays at 16 slots; twelve live ones give 13 * 8 = 104, which 32 * 3 =
        // 96 misses, so 64 are made.
        std::size_t live = 0;
        for (const Slot& slot : slots_) live += slot.id < kTombstone;
        std::size_t size = 16;
        while (size * 3 < (live + 1) * 8) size *= 2;
        rehash(size);
    }
    // The live entries moved to `size` slots (a power of two that holds
    // them), without tombstones.
    void rehash(std::size_t size) {
        std::vector<Slot> old(size);
        // After the swap `old` holds the former slots and slots_ the fresh empty ones, so the move
        // needs no second buffer. Positions come from the stored hashes, hence no current is
        // looked at.
        old.swap(slots_);
        std::size_t live = 0;
        for (const Slot& slot : old) {
            if (slot.id >= kTombstone) continue;
            std::size_t at = slot.hash & (slots_.size() - 1);
            while (slots_[at].id != kEmpty) at = (at + 1) & (slots_.size() - 1);
            slots_[at] = slot;
            ++live;
        }
        // Tombstones were left behind, so the occupied count starts again from the live entries.
        used_ = live;
    }

    const std::vector<RecurrenceCurrent>* currents_;
    KeyHash hash_;
    std::vector<Slot> slots_;
    std::size_t used_ = 0;  // live entries and tombstones
};

// The status has to be checked by the caller. These counts are not all decoration: resident_ goes
// through here and is later compared with the table, and the pruned total feeds progress reports
// with telemetry off too.
Status count(std::uint64_t& counter, std::uint64_t amount, std::string_view name) {
    return add_telemetry_count(counter, amount, name);
}

}  // namespace

// A current reached again keeps its reflection proof only when the new road
// proves the same phase and subject; the lineages then unite (sorted, each
// once) and the proof digest is taken again.  Any other proof drops it.
template <class Kept>
Status merge_reflection_proof_into(Kept& kept, const std::optional<CurrentReflectionProof>& proof) {
    // A dropped proof does not return: an empty `kept` fails this test as well, so later merges
    // leave it empty. A proof thus survives only if every road that reached the current agreed
    // with it, in whatever order the roads came.
    if (!(kept && proof && kept->phase == proof->phase && kept->subject == proof->subject)) {
        kept.reset();
        return {};
    }
    if (kept->phase.is_zero()) return fail_invalid_argument("current reflection proof has zero phase");
    auto& lineage = kept->lineage;
    // The union is kept sorted so that the digest does not depend on which road came first:
    // lineages a, c and b, c give a, b, c either way round.
    lineage.insert(lineage.end(), proof->lineage.begin(), proof->lineage.end());
    std::sort(lineage.begin(), lineage.end());
    lineage.erase(std::unique(lineage.begin(), lineage.end()), lineage.end());
    kept->digest = CORVESTA_TRY(current_reflection_proof_digest(kept->phase, lineage, kept->subject));
    return {};
}

Status merge_current_reflection_proof(std::optional<CurrentReflectionProof>& kept,
                                      const std::optional<CurrentReflectionProof>& proof) {
    return merge_reflection_proof_into(kept, proof);
}

Status merge_current_reflection_proof(BoxedOptional<CurrentReflectionProof>& kept,
                                      const std::optional<CurrentReflectionProof>& proof) {
    return merge_reflection_proof_into(kept, proof);
}

// Accepts a colour state that can be read backwards: a single adjoint segment with its two open
// ends at opposite ends of component 0. Callers choose the length. Sources use 1 to start a proof;
// the reversal masks use 2, because a word of one slot reads the same in both directions and
// reversing it would repeat the same case.
bool reversible_adjoint_segment(const LcColorForest& s, std::size_t minimum_length) {
    if (s.components().size() != 1 || s.components()[0].kind() != LcComponentKind::AdjointSegment) return false;
    if (s.components()[0].source_word().size() < minimum_length) return false;
    if (s.port_component() != std::optional<std::uint32_t>(0)) return false;
    const auto ports = s.result_ports();
    if (ports.size() != 2 || ports[0].component != 0 || ports[1].component != 0) return false;
    return ports[0].end != ports[1].end;
}

// Pairs two mirror currents into a certificate after checking that they really form an orbit of
// two. The slot mapping follows from laying the two adjoint words side by side. With five sources,
// canonical word 1, 2, 3 and reflected word 3, 2, 1, slot 1 maps to 3, 2 to 2 and 3 to 1, giving
// 0, 3, 2, 1, 4.
Result<FoldedReflectionCertificate> make_folded_reflection_certificate(
    std::uint32_t id, std::uint32_t canonical_current, std::uint32_t reflected_current,
    const CurrentReflectionProof& canonical, const CurrentReflectionProof& reflected,
    const LcColorForest& canonical_color, const LcColorForest& reflected_color, std::uint32_t source_count) {
    if (canonical_current == reflected_current || canonical.subject == reflected.subject)
        return fail_invalid_argument("folded reflection certificate requires two distinct orbit members");
    // Reflecting twice must return the starting current with factor one, so the phases have to
    // multiply to exactly one: -1 with -1 passes, -1 with 1 does not. The arithmetic is exact, so
    // there is no tolerance.
    if (!(CORVESTA_TRY(ExactComplexRational::checked_mul(canonical.phase, reflected.phase)) ==
          ExactComplexRational::one()))
        return fail_invalid_argument("folded reflection certificate phases are not reciprocal");
    const auto cw = canonical_color.adjoint_word();
    if (!cw) return fail_invalid_argument("canonical reflection color has no adjoint word");
    const auto rw = reflected_color.adjoint_word();
    if (!rw) return fail_invalid_argument("reflected reflection color has no adjoint word");
    if (cw->size() != rw->size())
        return fail_invalid_argument("reflection color words have inconsistent source counts");
    FoldedReflectionCertificate cert;
    cert.id = id;
    cert.canonical_current = canonical_current;
    cert.reflected_current = reflected_current;
    cert.source_permutation.resize(source_count);
    // Starts as the identity, so slots outside the colour words map to themselves and the list
    // covers the full set of sources.
    for (std::uint32_t s = 0; s < source_count; ++s) cert.source_permutation[s] = s;
    for (std::size_t q = 0; q < cw->size(); ++q) {
        // Guards the index written just below. The values taken from the reflected word need no
        // test of their own here, since a slot out of range shows up in the permutation check.
        if ((*cw)[q] >= source_count) return fail_invalid_argument("reflection word references an absent source slot");
        cert.source_permutation[(*cw)[q]] = (*rw)[q];
    }
    // Sorting must give 0, 1, 2 and so on. A reflected word 3, 3, 1 against 1, 2, 3 in five slots
    // gives 0, 3, 3, 1, 4, which sorts to 0, 1, 3, 3, 4 and fails at slot 2.
    std::vector<std::uint32_t> sorted = cert.source_permutation;
    std::sort(sorted.begin(), sorted.end());
    for (std::uint32_t s = 0; s < source_count; ++s)
        if (sorted[s] != s) return fail_invalid_argument("reflection source mapping is not a complete permutation");
    cert.canonical_identity = canonical.subject;
    cert.reflected_identity = reflected.subject;
    cert.canonical_phase = canonical.phase;
    cert.reflected_phase = reflected.phase;
    cert.canonical_proof = canonical.digest;
    cert.reflected_proof = reflected.digest;
    // Taken last, as the digest reads the fields set above.
    cert.digest = CORVESTA_TRY(pending_reflection_certificate_digest(cert));
    return cert;
}

// "forward" when the smallest slot first appears before the largest slot last appears.
bool forward_reflection_orientation(std::span<const std::uint32_t> word) {
    // The word must not be empty, since the largest element is dereferenced below. For 2, 5, 1, 4
    // the smallest slot is at position 2 and the largest at 1, so the word is not forward; its
    // reverse 4, 1, 5, 2 has them at 1 and 2 and is. A word of one slot compares 0 with 0 and is
    // not forward.
    const auto lo = std::min_element(word.begin(), word.end());
    const auto hi = std::max_element(word.begin(), word.end());
    // max_element would give the first occurrence, while the rule asks for the last, so the loop
    // overwrites the position at each match.
    std::size_t last_hi = 0;
    for (std::size_t i = 0; i < word.size(); ++i)
        if (word[i] == *hi) last_hi = i;
    return static_cast<std::size_t>(lo - word.begin()) < last_hi;
}

// What the contact-orbit side mapping reads of a current.
ParentSideView contact_orbit_side_view(const RecurrenceKey& key) {
    // The flags sort a current into bound source or built result and cannot both hold. A source
    // without a binding, or a built current that carries one, sets neither.
    return {key.support, key.current_state, key.non_source == 0 && key.binding.kind != kSourceBindingNone,
            key.non_source == 1 && key.binding.kind == kSourceBindingNone};
}

// A parent meets a transition's required helicity when its spin state is
// that helicity; a run-time dispatched source (strategy 1, unresolved spin)
// meets any.
bool parent_meets_transition_helicity(std::int32_t required, const RecurrenceKey& parent) {
    // All three conditions are needed for the wildcard. A built current, or a source of another
    // strategy, whose spin value is the lowest i32 is still compared with `required` like any
    // other number.
    if (parent.helicity.value == std::numeric_limits<std::int32_t>::min() &&
        parent.helicity.strategy == kAllFlowUnion && parent.non_source == 0)
        return true;
    return parent.helicity.value == required;
}

// Support, momentum, colour state and helicity ancestry are left out, so two parents that differ
// just in those have equal parts here.
ContactOrbitParentParts contact_orbit_parent_parts(const RecurrenceKey& key) {
    return {key.current_state, key.non_source,   key.helicity.value,
            key.flavour_flow,  key.quantum_flow, key.coupling_orders};
}

// Starts a reflection proof at a source, from which derive_result_reflection_proof builds those of
// larger currents. A colour state that cannot be reversed gives an empty result, not an error, and
// currents built on that source then have no proof either.
Result<std::optional<CurrentReflectionProof>> source_color_reflection_proof(const LcColorForest& interned,
                                                                            std::uint32_t slot,
                                                                            const Sha256Digest& seed_proof) {
    if (!reversible_adjoint_segment(interned, 1)) return std::optional<CurrentReflectionProof>();
    const Sha256Digest identity = CORVESTA_TRY(dynamic_lc_color_identity_digest(interned));
    SemanticDigestWriter root("pyvorantel-recurrence-source-color-reflection-root-v1");
    root.u32(slot);
    root.digest(seed_proof);
    root.digest(identity);
    CurrentReflectionProof p;
    // The lineage begins with one root digest that ties together the slot, the seed's proof and
    // the colour state; later merges and joins add to it.
    p.lineage = {CORVESTA_TRY(root.finish())};
    p.subject = identity;
    p.digest = CORVESTA_TRY(current_reflection_proof_digest(p.phase, p.lineage, p.subject));
    return std::optional<CurrentReflectionProof>(std::move(p));
}

// The part of a contribution's factor that does not depend on the colour witness: transition
// factor, exchange factor of the input order, coupling witness and fermion sign. match_pair forms
// it once per transition and multiplies in the witness factor and the reversal phase afterwards.
Result<ExactComplexRational> transition_base_factor(const construct_detail::PreparedTransition& t,
                                                    const OrderedTransitionInputs& ordered,
                                                    const ExactComplexRational& sign) {
    const ExactComplexRational coupling_witness = CORVESTA_TRY(check_transition_coupling_witness(t.binding));
    ExactComplexRational base = CORVESTA_TRY(ExactComplexRational::checked_mul(t.factor, ordered.exchange_factor));
    base = CORVESTA_TRY(ExactComplexRational::checked_mul(base, coupling_witness));
    return ExactComplexRational::checked_mul(base, sign);
}

// Prepares the colours a witness sees under a mask: bit 0 reverses the left parent, bit 1 the
// right, and each reversal costs the phase of that parent's proof. Mask 3 gives the product of
// both phases. A proof pointer may be null only while its bit is clear, which reversal_masks
// ensures by setting bits for parents with a proof.
Status mask_parent_colors(std::uint8_t mask, const LcColorForest& left, const LcColorForest& right,
                          const CurrentReflectionProof* left_proof, const CurrentReflectionProof* right_proof,
                          MaskedParentColors& out) {
    // These point at the caller's states, so the interner must not grow while `out` is in use.
    out.left = &left;
    out.right = &right;
    out.left_reflected.reset();
    out.right_reflected.reset();
    out.phase = ExactComplexRational::one();
    if (mask & 1u) {
        out.left_reflected = CORVESTA_TRY(left.reflect());
        // The pointer now refers to storage inside `out` itself. Copying or moving the structure
        // after this would leave the copy pointing at the original.
        out.left = &*out.left_reflected;
        out.phase = CORVESTA_TRY(ExactComplexRational::checked_mul(out.phase, left_proof->phase));
    }
    if (mask & 2u) {
        out.right_reflected = CORVESTA_TRY(right.reflect());
        out.right = &*out.right_reflected;
        out.phase = CORVESTA_TRY(ExactComplexRational::checked_mul(out.phase, right_proof->phase));
    }
    return {};
}

// Writes the key a transition's result would have, into a buffer that is used over and over. The
// field order does not matter, but completeness does: the buffer holds either the previous key or
// the remains of one that was moved into a current, so a field added to the key needs a line here
// as well.
void assemble_transition_result_key(RecurrenceKey& key, const construct_detail::ConstructionCatalog& catalog,
                                    const construct_detail::PreparedTransition& t, const RecurrenceKey& left,
                                    const RecurrenceKey& right, std::uint32_t color_id, bool all_flow_union,
                                    std::span<const std::uint32_t> coupling_orders, bool before_last_stage) {
    key.catalog_block = catalog.block;
    key.non_source = 1;
    // The merges below append, so the lists they fill must be emptied first. Clearing keeps the
    // capacity, which is what makes reuse of the buffer worthwhile.
    key.support.clear();
    key.momentum.clear();
    key.helicity.ancestry.clear();
    key.binding = RecurrenceSourceBinding{};
    key.propagator.reset();
    key.current_state = t.result_state;
    key.color_state = color_id;
    // Both supports are sorted, so the merge is sorted too: 0, 3 with 1 gives 0, 1, 3. std::merge
    // keeps repeats, so the strict order a key needs rests on the parents having no slot in
    // common.
    std::merge(left.support.begin(), left.support.end(), right.support.begin(), right.support.end(),
               std::back_inserter(key.support));
    std::merge(left.momentum.begin(), left.momentum.end(), right.momentum.begin(), right.momentum.end(),
               std::back_inserter(key.momentum));
    // Taken from the left parent alone; match_pair has already refused parents whose strategies
    // differ.
    key.helicity.strategy = left.helicity.strategy;
    key.helicity.value = t.result_spin;
    std::merge(left.helicity.ancestry.begin(), left.helicity.ancestry.end(), right.helicity.ancestry.begin(),
               right.helicity.ancestry.end(), std::back_inserter(key.helicity.ancestry));
    key.flavour_flow = transition_result_flavour_flow(t.binding, all_flow_union, left.flavour_flow, right.flavour_flow);
    key.quantum_flow = t.result_quantum_flow;
    key.coupling_orders.assign(coupling_orders.begin(), coupling_orders.end());
    // A current of the last stage gets no propagator, nor does a state without an entry in the
    // catalogue. With five sources, sizes 2 and 3 may carry one and size 4 does not. The binding
    // is part of the key, so it has to be set before the lookup.
    if (!catalog.propagators.empty() && before_last_stage)
        if (auto p = catalog.propagators.find(t.result_state); p != catalog.propagators.end())
            key.propagator = PropagatorBinding{p->second.first, p->second.second};
}

// Adds the orders of both parents and the transition, and answers whether the sum stays within the
// caps. Orders 1 and 1 joined by a transition of order 1 give 3, which a cap of 2 turns into
// false. Exceeding a cap is an ordinary rejection; mismatched lengths or a sum beyond u32 are
// errors.
Result<bool> add_coupling_order_vectors_into(std::vector<std::uint32_t>& sum, std::span<const std::uint32_t> left,
                                             std::span<const std::uint32_t> right,
                                             std::span<const std::uint32_t> transition,
                                             std::span<const std::optional<std::uint32_t>> caps) {
    const std::size_t m = transition.size();
    if (left.size() != m || right.size() != m || caps.size() != m)
        return fail_invalid_argument("coupling-order vectors have inconsistent dimensions");
    sum.assign(m, 0);
    for (std::size_t i = 0; i < m; ++i) {
        // Summed in 64 bits, where three u32 values cannot overflow, and then narrowed with a
        // check.
        const std::uint64_t s = std::uint64_t{left[i]} + right[i] + transition[i];
        sum[i] = CORVESTA_TRY(
            narrow_u32_or(s, [] { return CorvestaError::invalid_argument("coupling order exceeds u32"); }));
        // Returning early leaves the remaining entries at zero, so `sum` is meaningful only when
        // the answer is true.
        if (caps[i] && sum[i] > *caps[i]) return false;
    }
    return true;
}

// The allocating form of the function above: an empty optional stands for a cap exceeded.
Result<std::optional<std::vector<std::uint32_t>>> add_coupling_order_vectors(
    std::span<const std::uint32_t> left, std::span<const std::uint32_t> right,
    std::span<const std::uint32_t> transition, std::span<const std::optional<std::uint32_t>> caps) {
    std::vector<std::uint32_t> sum;
    if (!CORVESTA_TRY(add_coupling_order_vectors_into(sum, left, right, transition, caps)))
        return std::optional<std::vector<std::uint32_t>>();
    return std::optional<std::vector<std::uint32_t>>(std::move(sum));
}

// A result can be reversed only if both parents and the transition can, so one missing proof gives
// none. Phases multiply: parents at -1 and 1 with a reversal at -1 give 1. The lineage is the
// union of the parents' lineages and the reversal's digest.
Result<std::optional<CurrentReflectionProof>> derive_result_reflection_proof(const CurrentReflectionProof* left,
                                                                             const CurrentReflectionProof* right,
                                                                             const TransitionReflectionProof* reversal,
                                                                             const LcColorForest& result) {
    if (!left || !right || !reversal) return std::optional<CurrentReflectionProof>();
    CurrentReflectionProof p;
    p.phase = CORVESTA_TRY(ExactComplexRational::checked_mul(left->phase, right->phase));
    p.phase = CORVESTA_TRY(ExactComplexRational::checked_mul(p.phase, reversal->phase));
    if (p.phase.is_zero()) return fail_invalid_argument("current reflection proof has zero phase");
    p.lineage = left->lineage;
    p.lineage.insert(p.lineage.end(), right->lineage.begin(), right->lineage.end());
    p.lineage.push_back(reversal->digest);
    std::sort(p.lineage.begin(), p.lineage.end());
    p.lineage.erase(std::unique(p.lineage.begin(), p.lineage.end()), p.lineage.end());
    // The subject names the result's own colour state and not a parent's.
    // merge_reflection_proof_into compares it when the same current is reached by another road.
    p.subject = CORVESTA_TRY(dynamic_lc_color_identity_digest(result));
    p.digest = CORVESTA_TRY(current_reflection_proof_digest(p.phase, p.lineage, p.subject));
    return std::optional<CurrentReflectionProof>(std::move(p));
}

// Lists the pairing rules compatible with a set of slots. A pair is cut when one endpoint lies
// inside the set and the other outside; a coloured fermion needs exactly one cut pair and anything
// else needs none. With pairs (0, 1) and (2, 3) and support 0, 2, 3, one pair is cut, so the rule
// serves a coloured fermion only. Without a pairing table the list is empty.
Result<std::vector<std::uint32_t>> fermion_pairing_support(const FermionPairingColumnarInput* pairing,
                                                           std::int32_t color_representation, bool fermion,
                                                           std::span<const std::uint32_t> support) {
    std::vector<std::uint32_t> out;
    if (!pairing) return out;
    const std::uint64_t expected = fermion && color_representation != kColorSinglet ? 1 : 0;
    const std::set<std::uint32_t> in(support.begin(), support.end());
    for (const FermionRuleRow& rule : pairing->rules) {
        const CheckedRange r = CORVESTA_TRY(check_table_range(rule.endpoint_pairing.start, rule.endpoint_pairing.count,
                                                              pairing->rule_endpoint_pairings.size(),
                                                              "fermion pairing rule endpoint pairs"));
        std::uint64_t crossings = 0;
        for (std::uint64_t i = r.start; i < r.end; ++i) {
            const FermionSlotPair& p = pairing->rule_endpoint_pairings[i];
            // The comparison of the two membership tests is true when exactly one endpoint is
            // inside, and adds 1 as an integer.
            crossings += in.contains(p.fundamental_source_slot) != in.contains(p.antifundamental_source_slot);
        }
        if (crossings == expected) out.push_back(rule.rule_id);
    }
    // Sorted and without repeats, because intersect_pairing_support searches these lists by
    // bisection and unite merges them as sets.
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

// Keeps a rule only if the result and both parents allow it; 1, 2, 4 against 1, 4 and 2, 4 leaves
// 4. The parents' lists must be sorted, and the output keeps the order of `result`.
std::vector<std::uint32_t> intersect_pairing_support(std::span<const std::uint32_t> result,
                                                     std::span<const std::uint32_t> left,
                                                     std::span<const std::uint32_t> right) {
    std::vector<std::uint32_t> out;
    for (std::uint32_t v : result)
        if (std::binary_search(left.begin(), left.end(), v) && std::binary_search(right.begin(), right.end(), v))
            out.push_back(v);
    return out;
}

namespace {
// Used when a current is reached again. Along one road rules are intersected, but across roads
// they are united, since a rule needs just one road that allows it. Both inputs must be sorted,
// and the output is sorted with each rule once.
std::vector<std::uint32_t> unite(const std::vector<std::uint32_t>& a, const std::vector<std::uint32_t>& b) {
    std::vector<std::uint32_t> out;
    std::set_union(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(out));
    return out;
}
}  // namespace

namespace {
// The masks of parent_reversal_masks in a fixed buffer, so that a candidate
// pair allocates nothing for them.
struct ReversalMasks {
    // Four entries suffice, one for each combination of two bits. The first is zero from the
    // start, so the unreversed case is present even when neither parent can be reversed.
    std::array<std::uint8_t, 4> masks{0};
    std::size_t count = 1;
    [[nodiscard]] std::span<const std::uint8_t> view() const { return {masks.data(), count}; }
};

ReversalMasks reversal_masks(const LcColorForest& left, const LcColorForest& right, bool left_proof, bool right_proof) {
    ReversalMasks out;
    if (left_proof && reversible_adjoint_segment(left, 2)) out.masks[out.count++] = 1;
    // Doubles the list by adding bit 1 to the masks already present, with their number fixed in
    // `n` because `count` grows inside the loop. If both parents qualify, 0, 1 becomes 0, 1, 2, 3;
    // if only the right does, 0 becomes 0, 2.
    if (right_proof && reversible_adjoint_segment(right, 2))
        for (std::size_t i = 0, n = out.count; i < n; ++i)
            out.masks[out.count++] = static_cast<std::uint8_t>(out.masks[i] | 2u);
    return out;
}
}  // namespace

std::vector<std::uint8_t> parent_reversal_masks(const LcColorForest& left, const LcColorForest& right, bool left_proof,
                                                bool right_proof) {
    const ReversalMasks masks = reversal_masks(left, right, left_proof, right_proof);
    return {masks.view().begin(), masks.view().end()};
}

namespace {

// A set of sectors built together from the sources. The lanes are built one after another, each
// with its own demand, colour postings and currents.
struct Lane {
    std::vector<std::uint32_t> sectors;
    // Runs parallel to `sectors`, so a sector without words still needs its empty entry.
    std::vector<std::vector<ColorWord>> sector_words;  // per sector of the lane: the words its colour posts
};

// What a witness made of a colour pair under a mask, for the builder's memo.
struct ColorResultKey {
    std::uint32_t transition = 0;  // position in the catalogue's transitions
    std::uint32_t witness = 0;     // position in the transition's witnesses
    std::uint32_t mask = 0;
    std::uint32_t left = 0, right = 0;  // interned colour states
    friend bool operator==(const ColorResultKey&, const ColorResultKey&) = default;
    struct Hash {
        std::size_t operator()(const ColorResultKey& k) const noexcept {
            std::uint64_t h = KeyHash::mix(KeyHash::mix(k.transition, k.witness), k.mask);
            return static_cast<std::size_t>(KeyHash::mix(KeyHash::mix(h, k.left), k.right));
        }
    };
};
struct ColorResult {
    // This kNone is the kind of a witness that yields no colour state. Within the structure it
    // hides the u32 sentinel of the same name used elsewhere in the file.
    static constexpr std::uint8_t kNone = 0, kInterned = 1, kUnaccepted = 2;
    std::uint8_t kind = kNone;
    std::uint32_t row = 0;  // the interned state, or the row of the refused ones
};

class Builder {
public:
    // The process, templates, catalogue, strings and progress sink are held by reference and have
    // to outlive the builder. The options are read here and not kept.
    Builder(const RecurrenceProcess& process, const RecurrenceTemplateInput& templates,
            const ConstructionCatalog& catalog, const ProcessCatalogs& strings, const RecurrenceProgressSink& progress,
            bool telemetry, const RecurrenceConstructionOptions& options)
        : process_(process.input),
          templates_(templates),
          catalog_(catalog),
          strings_(strings),
          progress_(progress),
          telemetry_on_(telemetry),
          program_only_(options.program_only),
          digest_wanted_(options.construction_digest),
          index_(currents_, KeyHash{options.key_hash_seed}) {}

    Result<RecurrenceConstruction> run();

private:
    Status fermion_ordering_precheck();
    Result<std::vector<std::uint32_t>> selected_source_states(std::uint32_t slot) const;
    Status construct_source_currents();
    // The interned colour state of a source of `source` at `slot`, with its reflection proof.
    Result<std::pair<std::uint32_t, std::optional<CurrentReflectionProof>>> source_color_state(
        std::uint32_t slot, const SourceRecord& source);
    Status insert_fixed_source_current(std::uint32_t slot, const BuilderSourceStateRow& state);
    Status insert_runtime_source_current(std::uint32_t slot, const RuntimeSource& source);
    // Enters a source key, or merges it into the current that has it.
    Status insert_source_key(RecurrenceKey key, std::optional<ExactComplexRational> factor,
                             std::optional<CurrentReflectionProof> proof);
    Result<std::vector<Lane>> build_lanes();
    Status build_structural_feasibility_index();
    Status prepare_lane(const Lane& lane);
    Status report(RecurrenceProgressEvent event);
    Status run_lane(const Lane& lane, std::uint64_t stage_offset, bool several_lanes, std::uint64_t source_count);
    Status run_stage(std::uint64_t k, std::uint64_t stage_index, std::vector<TransientSupportBucket>& transient);
    Status match_pair(std::uint64_t k, std::uint32_t lo, std::uint32_t hi, StageConstructionDiagnostics& d);
    Status reflection_stage(std::uint32_t stage_start, std::uint64_t k);
    Status stage_contact_orbit_contributions(std::uint32_t first);
    // Over the builder's tables as the construction returns them.
    Result<Sha256Digest> construction_digest(std::uint64_t source_count, std::uint64_t retained) const;
    // The permutations come out in the order of replay_targets_, as fresh copies for each call.
    std::vector<std::vector<std::uint32_t>> replay_permutations() const {
        std::vector<std::vector<std::uint32_t>> out;
        for (const RecurrenceReplayTarget& t : replay_targets_) out.push_back(t.source_permutation);
        return out;
    }

    const RecurrenceBuilderTables& process_;
    const RecurrenceTemplateInput& templates_;
    const ConstructionCatalog& catalog_;
    const ProcessCatalogs& strings_;
    const RecurrenceProgressSink& progress_;
    bool telemetry_on_;
    bool program_only_;
    bool digest_wanted_;

    std::uint32_t strategy_ = 0;
    std::uint32_t n_ = 0;
    // Indexed by current-state ID, in the catalogue's order.
    std::vector<FermionOrderingState> ordering_states_;
    FermionOrderingSourceFlags flags_;
    std::vector<std::optional<std::uint32_t>> limits_;
    DynamicLcColorStateInterner interner_;
    // Sources come first, followed by the currents of the lanes. Growth moves the elements, so
    // references into it do not survive an insertion.
    std::vector<RecurrenceCurrent> currents_;
    // Holds the address of currents_ in this same object, so a builder must not be copied or moved
    // once constructed.
    KeyIndex index_;
    // Entry k - 1 lists the IDs of currents whose support has k slots. Bucket 0 holds the sources
    // and is shared by the lanes.
    std::vector<std::vector<std::uint32_t>> buckets_;
    TransientCurrentSupportIndex transient_index_;
    // How many contributions the currents hold at the moment. Insertions raise it and the later
    // selections lower it; run counts the table again and fails if the two disagree.
    std::uint64_t resident_ = 0;
    std::vector<FoldedReflectionCertificate> certificates_;
    std::vector<StageConstructionDiagnostics> stages_;
    RecurrenceConstructionTelemetry telemetry_;
    std::uint64_t stage_total_ = 0, phase_total_ = 0, prune_total_ = 0;
    // What the structural grammar and the colour postings allow, for the
    // whole construction and for the lane being built.
    std::vector<StructuralTransitionRow> structural_rows_;
    StructuralFeasibility feasibility_;
    StructuralDemand demand_;
    std::optional<MaterializedLcSectorIndex> postings_;
    // Closures and what the program needs beyond the currents.
    std::vector<RecurrenceReplayTarget> replay_targets_;
    std::optional<PreparedSectors> prepared_sectors_;
    RecurrenceClosures closures_;
    // The table size at which each lane began, recorded before its first stage.
    std::vector<std::uint64_t> lane_starts_;
    // Buffers match_pair reuses for every candidate pair.
    std::vector<std::uint32_t> scratch_orders_, scratch_support_;
    // One key buffer serves all candidates, so its content is meaningful only between assembling a
    // key and looking it up or moving it into a current.
    RecurrenceKey scratch_key_;
    RecurrenceContributionKey scratch_contribution_;
    // The one pool of every stage current's contribution factors.
    std::shared_ptr<ExactFactorPool> factor_pool_ = [] {
        // Ownership is shared because the currents made with this pool are moved into the result
        // and outlive the builder.
        auto pool = std::make_shared<ExactFactorPool>();
        pool->use_entry_arena();
        return pool;
    }();
    // The colour result of each (transition, witness, mask, left colour,
    // right colour) met in the lane: the interned state, or one the lane's
    // postings refused (kept here, since only accepted states are interned).
    // Unreserved: how many a lane meets is known only once it has run.
    std::unordered_map<ColorResultKey, ColorResult, ColorResultKey::Hash> color_results_;
    // Rows of the kUnaccepted entries above index this vector, so the two are emptied together.
    std::vector<LcColorForest> unaccepted_results_;
};

// Fills in the totals that belong to the builder, so callers set only what is special to their
// step. With no sink this succeeds at once; with one, an error it returns stops the construction.
Status Builder::report(RecurrenceProgressEvent event) {
    event.phase_total = phase_total_;
    event.stage_total = stage_total_;
    event.current_count = currents_.size();
    event.contribution_count = resident_;
    event.dynamic_color_state_count = interner_.size();
    if (!progress_) return {};
    return progress_(event);
}

// Settles, before any sign is computed, which slots need explicit ordering signs. Coloured fermion
// legs must be endpoints of the pairing table, singlet fermion legs must not, and bosons may not
// appear there. The singlet fermions are the ones flagged. It also proves that row i of the legs
// is slot i, on which later indexing by slot relies.
Status Builder::fermion_ordering_precheck() {
    std::vector<std::uint8_t> marked(n_, 0);
    // Without a pairing table nothing is marked, and a coloured fermion leg then fails the
    // ownership test at the end of the loop.
    const bool authenticated = process_.fermion_pairing.has_value();
    if (authenticated)
        for (const FermionEndpointRow& e : process_.fermion_pairing->endpoints) {
            if (e.source_slot >= n_) return fail_invalid_argument("fermion-ordering endpoint source slot is absent");
            if (marked[e.source_slot])
                return fail_invalid_argument("fermion-ordering endpoint source slot is authenticated twice");
            marked[e.source_slot] = 1;
        }
    flags_.flags.assign(n_, 0);
    for (std::uint32_t i = 0; i < n_; ++i) {
        const BuilderExternalLegRow& leg = process_.external_legs[i];
        if (leg.source_slot != i)
            return fail_invalid_argument("fermion-ordering source slot disagrees with the process table");
        const CheckedRange r =
            CORVESTA_TRY(check_table_range(leg.source_state_start, leg.source_state_count,
                                           process_.source_states.size(), "fermion-ordering source-state range"));
        std::vector<std::int32_t> reps;
        for (std::uint64_t s = r.start; s < r.end; ++s) {
            const BuilderSourceStateRow& st = process_.source_states[s];
            if (st.source_slot != i)
                return fail_invalid_argument("fermion-ordering source state belongs to a different source slot");
            // Checked ahead of the read just below, which takes the representation straight from
            // the catalogue by this ID.
            if (st.current_state_template_id >= catalog_.states.size())
                return fail_invalid_argument("fermion-ordering source current state is absent from the template");
            reps.push_back(catalog_.states[st.current_state_template_id].color_representation);
        }
        if (leg.is_fermionic == 0) {
            if (marked[i])
                return fail_invalid_argument("fermion-ordering endpoint authentication selected a bosonic source");
            continue;
        }
        for (std::int32_t rep : reps)
            if (!is_fundamental_endpoint(rep) && rep != kColorSinglet)
                return fail_invalid_argument(
                    fmt::format("external-fermion ordering does not support fermion color representation {}", rep));
        // Also protects reps[0] on the next line, since a leg with no states would leave the list
        // empty.
        if (reps.empty())
            return fail_invalid_argument("external-fermion ordering fermion source has no authenticated state");
        const bool singlet = reps[0] == kColorSinglet;
        for (std::int32_t rep : reps)
            if ((rep == kColorSinglet) != singlet)
                return fail_invalid_argument("external-fermion ordering source states have mixed color-sign ownership");
        if (marked[i] && singlet)
            return fail_invalid_argument("fermion-ordering authenticated colored endpoint has singlet source states");
        if (!marked[i] && !singlet)
            return fail_invalid_argument("fermion-ordering fundamental source lacks authenticated endpoint ownership");
        // `flags` answers for a slot and `any` for the whole process. A coloured fermion is left
        // at 0 here because its endpoint is owned by the pairing table.
        flags_.flags[i] = singlet ? 1 : 0;
        flags_.any = flags_.any || singlet;
    }
    return {};
}

// Returns positions within the leg's own range and not rows of the state table: a leg with two
// states starting at row 6 gives 0, 1, which construct_source_currents turns into rows 6 and 7. In
// generation-selected mode the positions follow the coverage table, repeats included, and a slot
// without coverage is an error.
Result<std::vector<std::uint32_t>> Builder::selected_source_states(std::uint32_t slot) const {
    if (slot >= n_) return fail_invalid_argument("recurrence source slot is absent");
    const bool generation_selected =
        CORVESTA_TRY(check_zero_or_one_flag(process_.header[0].selected_source_mode, "header.selected_source_mode"));
    std::vector<std::uint32_t> out;
    if (generation_selected) {
        for (const BuilderSelectedSourceCoverageRow& row : process_.selected_source_coverage)
            if (row.source_slot == slot) out.push_back(row.source_state_index);
        if (out.empty())
            return fail_invalid_argument(
                fmt::format("generation-selected recurrence coverage has no state for source slot {}", slot));
        return out;
    }
    const std::uint64_t count = process_.external_legs[slot].source_state_count;
    // The loop below counts in u32. A larger total would make its counter wrap before reaching the
    // end.
    if (!fits_u32(count)) return fail_invalid_argument("source-state index exceeds the u32 ID domain");
    for (std::uint32_t i = 0; i < count; ++i) out.push_back(i);
    return out;
}

Result<std::pair<std::uint32_t, std::optional<CurrentReflectionProof>>> Builder::source_color_state(
    std::uint32_t slot, const SourceRecord& source) {
    const CurrentStateRecord& canonical = catalog_.states[source.state];
    LcColorForest color = CORVESTA_TRY(lc_source_seed_component(source.seed, slot, canonical.color_representation));
    const std::uint32_t color_id = CORVESTA_TRY(interner_.intern(color));
    // The reference is taken after the interning, which may move the stored states, and is used
    // before anything else is interned.
    const LcColorForest& interned = interner_.state(color_id);
    std::optional<CurrentReflectionProof> proof =
        CORVESTA_TRY(source_color_reflection_proof(interned, slot, source.seed_proof));
    return std::pair(color_id, std::move(proof));
}

// One current per selected state, with its helicity fixed in the key through spin state and
// ancestry. The caller has checked the source template's bounds. States that produce the same key
// are merged by insert_source_key.
Status Builder::insert_fixed_source_current(std::uint32_t slot, const BuilderSourceStateRow& state) {
    const std::uint32_t source_template = state.source_template_id;
    const SourceRecord& source = catalog_.sources[source_template];
    auto [color_id, proof] = CORVESTA_TRY(source_color_state(slot, source));
    if (state.crossing_phase_factor_id >= strings_.factors.size())
        return fail_invalid_argument(
            fmt::format("{} factor {} is absent", "source crossing phase", state.crossing_phase_factor_id));
    // A source has a single momentum term, hence the term number in the message. A zero
    // coefficient would make the slot vanish from the momentum of every current built on it.
    if (state.momentum_sign == 0) return fail_invalid_argument("momentum term 0 has zero coefficient");
    RecurrenceKey key;
    key.catalog_block = catalog_.block;
    key.non_source = 0;
    key.current_state = state.current_state_template_id;
    key.color_state = color_id;
    key.support = {slot};
    key.momentum = {{slot, state.momentum_sign}};
    // The single ancestry pair names this slot, as check_recurrence_key demands of a
    // topology-replay source.
    key.helicity = {strategy_, state.spin_state, {{slot, state.state_index}}};
    key.flavour_flow = source.flavour_flow;
    key.quantum_flow = source.quantum_flow;
    // One zero per coupling order of the catalogue, so that the vectors already have matching
    // lengths when two currents are joined.
    key.coupling_orders.assign(catalog_.coupling_order_names.size(), 0);
    key.binding = {1, source_template};
    return insert_source_key(std::move(key), strings_.factors[state.crossing_phase_factor_id], std::move(proof));
}

// One current stands for a whole dispatch domain, so colour, flavour and quantum flow are read
// from the group's reference template and the individual states stay in the binding's variants.
Status Builder::insert_runtime_source_current(std::uint32_t slot, const RuntimeSource& runtime) {
    const SourceRecord& reference = catalog_.sources[runtime.source_template];
    auto [color_id, proof] = CORVESTA_TRY(source_color_state(slot, reference));
    RecurrenceSourceBinding binding = CORVESTA_TRY(build_runtime_source_variants(runtime.contract, runtime.variants));
    if (runtime.momentum_sign == 0) return fail_invalid_argument("momentum term 0 has zero coefficient");
    RecurrenceKey key;
    key.catalog_block = catalog_.block;
    key.non_source = 0;
    key.current_state = runtime.full_state;
    key.color_state = color_id;
    key.support = {slot};
    key.momentum = {{slot, runtime.momentum_sign}};
    // The ancestry stays empty because the state is chosen at run time; joining such currents
    // merges empty lists, so their results have none either.
    key.helicity = {kAllFlowUnion, runtime.spin_class, {}};
    key.flavour_flow = reference.flavour_flow;
    key.quantum_flow = reference.quantum_flow;
    key.coupling_orders.assign(catalog_.coupling_order_names.size(), 0);
    key.binding = std::move(binding);
    // The crossing phases stay with the variants: the current has no factor.
    return insert_source_key(std::move(key), std::nullopt, std::move(proof));
}

// Enters a source key once. Meeting it again, for instance through a coverage row listed twice,
// unites the pairing rules and merges the proofs, but the exact factor must agree, since one
// current can carry only one.
Status Builder::insert_source_key(RecurrenceKey key, std::optional<ExactComplexRational> factor,
                                  std::optional<CurrentReflectionProof> proof) {
    CORVESTA_TRY(check_recurrence_key(key));
    const CurrentStateRecord& record = catalog_.states[key.current_state];
    std::vector<std::uint32_t> pairing = CORVESTA_TRY(
        fermion_pairing_support(process_.fermion_pairing ? &*process_.fermion_pairing : nullptr,
                                record.color_representation, is_fermion_code(record.statistics), key.support));
    if (auto it = index_.find(key); it != index_.end()) {
        RecurrenceCurrent& c = currents_[it->second];
        c.pairing_support = unite(c.pairing_support, pairing);
        if (!(c.source_factor == factor))
            return fail_invalid_argument("equivalent source currents have different exact factors");
        return merge_current_reflection_proof(c.reflection_proof, proof);
    }
    if (!fits_u32_id(currents_.size())) return fail_invalid_argument("recurrence current count exceeds u32");
    const auto id = static_cast<std::uint32_t>(currents_.size());
    // The index takes the key first because the lines below move it away. The ID points one past
    // the table until the push, and nothing looks a key up in between.
    index_.emplace(key, id);
    RecurrenceCurrent current;
    current.key = std::move(key);
    current.source_factor = std::move(factor);
    current.reflection_proof = std::move(proof);
    current.pairing_support = std::move(pairing);
    currents_.push_back(std::move(current));
    // Sources have one slot, so they belong to the first bucket. Their support keys are added by
    // run once the sources are complete.
    buckets_[0].push_back(id);
    return {};
}

Status Builder::construct_source_currents() {
    for (std::uint32_t slot = 0; slot < n_; ++slot) {
        const BuilderExternalLegRow& leg = process_.external_legs[slot];
        const CheckedRange r =
            CORVESTA_TRY(check_table_range(leg.source_state_start, leg.source_state_count,
                                           process_.source_states.size(), "recurrence source-state range"));
        const std::vector<std::uint32_t> selected = CORVESTA_TRY(selected_source_states(slot));
        std::vector<const BuilderSourceStateRow*> states;
        for (std::uint32_t p : selected) {
            // The sum is formed in 64 bits and tested against the table before the row is read,
            // since a coverage row may name a position the leg does not have.
            const std::uint64_t row = r.start + p;
            if (row >= process_.source_states.size())
                return fail_invalid_argument("retained recurrence source state is absent");
            const BuilderSourceStateRow& s = process_.source_states[row];
            if (s.source_template_id >= catalog_.sources.size())
                return fail_invalid_argument("source template is absent");
            CORVESTA_TRY(resolve_source_current_state_templates(
                leg.is_initial != 0, s.source_template_id, s.chirality, s.current_state_template_id,
                catalog_.sources[s.source_template_id].state, catalog_.states));
            states.push_back(&s);
        }
        // A leg without selected states is skipped under the fixed-template strategies but refused
        // by the all-flow union, which needs a dispatch domain for every slot.
        if (states.empty()) {
            if (strategy_ == kAllFlowUnion)
                return fail_invalid_argument("all-flow-union source has no certified runtime-helicity dispatch domain");
            continue;
        }
        if (strategy_ != kAllFlowUnion) {
            for (const BuilderSourceStateRow* s : states) CORVESTA_TRY(insert_fixed_source_current(slot, *s));
            continue;
        }
        // All-flow union: one runtime source per certifying contract, every
        // group of the leg checked before any of its currents is made.
        const std::vector<RuntimeSourceGroup> groups = CORVESTA_TRY(group_runtime_sources(states, catalog_));
        std::vector<RuntimeSource> sources;
        for (const RuntimeSourceGroup& group : groups)
            sources.push_back(CORVESTA_TRY(build_runtime_source(group, catalog_, strings_)));
        for (const RuntimeSource& source : sources) CORVESTA_TRY(insert_runtime_source_current(slot, source));
    }
    return {};
}

// Decides which sectors share a lane and lists the colour words each sector accepts. Replay
// targets on two or more materialized sectors give one lane apiece; otherwise a single lane holds
// them all. Materialized sectors 0 and 3 make two lanes, while an all-flow union of six sectors
// makes one.
Result<std::vector<Lane>> Builder::build_lanes() {
    // The sectors constructed: every sector, or under topology replay the
    // sectors the replay targets materialize.
    std::set<std::uint32_t> sectors;
    const std::uint64_t targets = replay_targets_.size();
    if (strategy_ == kAllFlowUnion || targets == 0) {
        for (const BuilderPhysicalLcSectorRow& s : process_.physical_lc_sectors) sectors.insert(s.sector_id);
    } else {
        // Several targets may be replayed from the same sector. The set keeps that sector once and
        // puts the lanes in ascending order.
        for (const RecurrenceReplayTarget& t : replay_targets_) sectors.insert(t.materialized_sector);
    }
    std::vector<std::vector<std::uint32_t>> groups;
    if (strategy_ != kAllFlowUnion && targets > 0 && sectors.size() >= 2)
        for (std::uint32_t s : sectors) groups.push_back({s});
    else groups.emplace_back(sectors.begin(), sectors.end());
    std::vector<Lane> lanes;
    for (auto& group : groups) {
        Lane lane;
        lane.sectors = group;
        for (std::uint32_t id : group) {
            // The ID is used directly as a row of the sector table, so it must lie within it.
            if (id >= process_.physical_lc_sectors.size())
                return fail_invalid_argument(fmt::format("construction sector {} is absent", id));
            const BuilderPhysicalLcSectorRow& sector = process_.physical_lc_sectors[id];
            const LcSectorKind sector_kind = CORVESTA_TRY(decode_lc_sector_kind(sector.kind));
            std::vector<ColorWord> words;
            if (sector_kind == LcSectorKind::SingleTrace) {
                const auto trace =
                    CORVESTA_TRY(process_sequence(process_, sector.trace_sequence_id, "LC sector trace"));
                words.push_back({{trace.begin(), trace.end()}, 2});
            } else if (sector_kind == LcSectorKind::OpenLines) {
                const CheckedRange r =
                    CORVESTA_TRY(check_table_range(sector.open_string_start, sector.open_string_count,
                                                   process_.lc_open_strings.size(), "LC open strings"));
                for (std::uint64_t i = r.start; i < r.end; ++i) {
                    const BuilderLcOpenStringRow& s = process_.lc_open_strings[i];
                    const auto adjoints =
                        CORVESTA_TRY(process_sequence(process_, s.adjoint_sequence_id, "LC open-string adjoints"));
                    // An open string is spelled from its fundamental end through the adjoints to
                    // its antifundamental end: ends 0 and 1 with adjoints 2, 3 give 0, 2, 3, 1.
                    std::vector<std::uint32_t> word{s.fundamental_source_slot};
                    word.insert(word.end(), adjoints.begin(), adjoints.end());
                    word.push_back(s.antifundamental_source_slot);
                    words.push_back({std::move(word), 0});
                }
            }
            // Pushed for every sector, even one that gave no words, to keep the words aligned with
            // `lane.sectors`.
            lane.sector_words.push_back(std::move(words));
        }
        lanes.push_back(std::move(lane));
    }
    return lanes;
}

// The structural grammar: which (state, spin) each support can reach from
// the sources through the transitions' quantum flows, each source entering
// with the spin state of its helicity identity.
Status Builder::build_structural_feasibility_index() {
    // Has to run while currents_ holds the sources alone, as each entry becomes a seed. The result
    // depends on nothing lane-specific, so it is computed once and each lane derives its demand
    // from it.
    structural_rows_.clear();
    for (const PreparedTransition& t : catalog_.transitions)
        structural_rows_.push_back(
            {t.left_state, t.left_spin, t.right_state, t.right_spin, t.result_state, t.result_spin});
    std::vector<StructuralSeedCurrent> seeds;
    for (const RecurrenceCurrent& c : currents_)
        seeds.push_back({c.key.support, c.key.current_state, c.key.helicity.value, c.key.non_source != 0});
    auto clock = start_construction_timer(telemetry_on_);
    feasibility_ = CORVESTA_TRY(build_structural_feasibility(n_, structural_rows_, seeds));
    add_elapsed_nanoseconds(telemetry_.words[kStructuralFeasibilityNanoseconds], clock);
    if (telemetry_on_) {
        auto& w = telemetry_.words;
        w[kStructuralFeasibleSupportCount] = feasibility_.states.size();
        std::uint64_t decompositions = 0;
        for (const auto& [support, splits] : feasibility_.decompositions)
            CORVESTA_TRY(
                add_telemetry_count(decompositions, splits.size(), "telemetry structural decomposition count"));
        w[kStructuralDecompositionCount] = decompositions;
        w[kStructuralForwardTransitionProbeCount] = feasibility_.forward_probe_count;
    }
    return {};
}

// A lane's demand (what a closure of its sectors can still use, walking back
// through the recorded splits) and its colour postings.
Status Builder::prepare_lane(const Lane& lane) {
    // One anchor per physical sector in table order, also for sectors outside the lane; the lane's
    // own sectors are passed separately below.
    std::vector<std::uint32_t> anchors;
    for (const BuilderPhysicalLcSectorRow& s : process_.physical_lc_sectors) anchors.push_back(s.closure_source_slot);
    std::vector<StructuralClosureRow> closures;
    for (const auto& [states, flows] : catalog_.closure_grammar) closures.push_back({states, flows});
    std::vector<StructuralQuantumFlow> flows;
    for (const QuantumFlowInputs& q : catalog_.quantum_flow_inputs) flows.push_back({q.states, q.spins});
    auto clock = start_construction_timer(telemetry_on_);
    // Cuts the general feasibility down to what this lane can use. match_pair consults it before
    // doing colour work, so it must be in place before the first stage.
    demand_ = CORVESTA_TRY(
        derive_structural_demand(n_, anchors, closures, flows, structural_rows_, feasibility_, lane.sectors));
    add_elapsed_nanoseconds(telemetry_.words[kStructuralDemandNanoseconds], clock);
    if (telemetry_on_) {
        auto& w = telemetry_.words;
        CORVESTA_TRY(add_telemetry_count(w[kStructuralDemandSupportCount], demand_.size(),
                                         "telemetry structural-demand support count"));
        for (const auto& [support, states] : demand_)
            CORVESTA_TRY(add_telemetry_count(w[kStructuralDemandStateCount], states.size(),
                                             "telemetry structural-demand state count"));
    }
    clock = start_construction_timer(telemetry_on_);
    // The memo answers for the lane's postings only.
    color_results_ = {};
    // Goes together with the memo just cleared: an entry of kind kUnaccepted would otherwise name
    // a row that no longer exists.
    std::vector<LcColorForest>().swap(unaccepted_results_);
    // The former lane's index is destroyed before the next is built, so that the two do not occupy
    // memory together.
    postings_.reset();
    postings_.emplace(CORVESTA_TRY(MaterializedLcSectorIndex::build(lane.sector_words, telemetry_on_)));
    add_elapsed_nanoseconds(telemetry_.words[kColorTargetIndexNanoseconds], clock);
    return {};
}

// Tries every transition on one pair of parents and records the results. The tests run from cheap
// to costly: state pair, contact orbit, helicity, coupling caps, structural demand, then the
// colour witnesses. A failed test skips the transition and is no error. What passes is entered as
// a new current or as a contribution to one that has the same key.
Status Builder::match_pair(std::uint64_t k, std::uint32_t lo, std::uint32_t hi, StageConstructionDiagnostics& d) {
    CORVESTA_TRY(count(d.parent_pair_count, 1, "recurrence parent-pair count"));
    const std::uint32_t lo_state = currents_[lo].key.current_state, hi_state = currents_[hi].key.current_state;
    // The transition index is keyed by the two states in ascending order, so states 7, 3 and 3, 7
    // find the same list. The orientation is restored for each transition below.
    const auto found = catalog_.transition_index.find({std::min(lo_state, hi_state), std::max(lo_state, hi_state)});
    if (found == catalog_.transition_index.end() || found->second.empty()) return {};
    CORVESTA_TRY(count(d.transition_index_hit_count, 1, "recurrence transition-index hit count"));
    CORVESTA_TRY(count(d.transition_candidate_count, found->second.size(), "recurrence transition-candidate count"));
    for (std::size_t position : found->second) {
        const PreparedTransition& t = catalog_.transitions[position];
        CORVESTA_TRY(count(d.state_order_count, 1, "recurrence state-order count"));
        // Turns the pair to fit the transition's own left and right. For a transition from states
        // 5 and 2, with 2 at `lo` and 5 at `hi`, the left parent is `hi`. A transition fitting
        // neither way round means the index is corrupt, which is an error.
        std::uint32_t left = lo, right = hi;
        if (t.left_state == lo_state && t.right_state == hi_state) {
        } else if (lo_state == hi_state || !(t.left_state == hi_state && t.right_state == lo_state)) {
            return fail_invalid_argument("recurrence transition state index is inconsistent");
        } else {
            left = hi;
            right = lo;
        }
        // The parents are read in place; making a result below may grow the
        // current table, so the pointers are taken again after each insertion.
        const RecurrenceCurrent* lptr = &currents_[left];
        const RecurrenceCurrent* rptr = &currents_[right];
        if (t.contact_orbit) {
            const auto mapping = CORVESTA_TRY(
                map_contact_orbit_parents_to_sides(t.contact_orbit->step, contact_orbit_side_view(lptr->key),
                                                   contact_orbit_side_view(rptr->key), t.left_state, t.right_state));
            if (!mapping) continue;
        }
        if (!parent_meets_transition_helicity(t.left_spin, lptr->key) ||
            !parent_meets_transition_helicity(t.right_spin, rptr->key))
            continue;
        CORVESTA_TRY(count(d.quantum_match_count, 1, "recurrence quantum-match count"));
        std::vector<std::uint32_t>& orders = scratch_orders_;
        // Leaves the sum in `orders`, which the key assembly reads further down for each witness,
        // so nothing in between may reuse this buffer.
        if (!CORVESTA_TRY(add_coupling_order_vectors_into(orders, lptr->key.coupling_orders, rptr->key.coupling_orders,
                                                          t.coupling_orders, limits_)))
            continue;
        CORVESTA_TRY(count(d.coupling_match_count, 1, "recurrence coupling-match count"));
        if (lptr->key.helicity.strategy != rptr->key.helicity.strategy)
            return fail_invalid_argument("cannot merge recurrence helicity identities from different strategies");
        {
            // The united support is needed here just for the demand lookup. Asking now spares the
            // sign, the factors and the colour work for results that no closure of the lane could
            // use.
            std::vector<std::uint32_t>& support = scratch_support_;
            support.clear();
            std::merge(lptr->key.support.begin(), lptr->key.support.end(), rptr->key.support.begin(),
                       rptr->key.support.end(), std::back_inserter(support));
            if (!structural_demand_contains(demand_, TransientSupportKey::of(n_, support), t.result_state,
                                            t.result_spin))
                continue;
        }
        if (telemetry_on_) CORVESTA_TRY(count(d.transition_accept_count, 1, "recurrence transition-accept count"));
        const ExactComplexRational sign = CORVESTA_TRY(
            external_fermion_ordering_sign(ordering_states_, lptr->key.current_state, rptr->key.current_state,
                                           lptr->key.support, rptr->key.support, flags_));
        // The parents in the transition's input order, the exchange factor
        // that order costs, and the factor the binding coupling selects.
        const OrderedTransitionInputs ordered = order_transition_inputs(t.binding, left, right);
        // Common to all witnesses and masks of this transition, so it is formed outside both
        // loops.
        const ExactComplexRational base = CORVESTA_TRY(transition_base_factor(t, ordered, sign));
        if (lptr->key.color_state >= interner_.size())
            return fail_invalid_argument("left dynamic color state disappeared");
        if (rptr->key.color_state >= interner_.size())
            return fail_invalid_argument("right dynamic color state disappeared");
        const std::uint32_t left_shape = catalog_.states[lptr->key.current_state].shape;
        const std::uint32_t right_shape = catalog_.states[rptr->key.current_state].shape;
        const auto reversal = catalog_.reversal_proofs.find(t.id);
        // The masks are plain bytes computed from the colour states, so they stay valid when the
        // interner or the current table grows inside the loops.
        const ReversalMasks reversal_choices =
            reversal_masks(interner_.state(lptr->key.color_state), interner_.state(rptr->key.color_state),
                           lptr->reflection_proof.has_value(), rptr->reflection_proof.has_value());
        const std::span<const std::uint8_t> masks = reversal_choices.view();
        for (const PreparedWitness& w : t.witnesses) {
            if (w.left_shape != left_shape || w.right_shape != right_shape) continue;
            CORVESTA_TRY(count(d.color_shape_match_count, 1, "recurrence color-shape-match count"));
            for (const std::uint8_t mask : masks) {
                // A witness's result depends on the parents' colour states
                // and the mask alone: the currents of one colour pair (every
                // helicity of it) share one result, made once. The interned
                // states are read in place until the interning below (which
                // may grow the interner's storage) and taken again each
                // round. A parent folded onto its mirror also enters
                // reversed, at its proof's phase.
                const ColorResultKey memo_key{static_cast<std::uint32_t>(position),
                                              static_cast<std::uint32_t>(&w - t.witnesses.data()), mask,
                                              lptr->key.color_state, rptr->key.color_state};
                // The phase is worked out in both branches below, as it belongs to the parents'
                // proofs and not to their colours: two pairs of one colour combination can share a
                // memo entry and still differ in phase.
                ExactComplexRational phase = ExactComplexRational::one();
                std::uint32_t color_id = 0;
                if (const auto known = color_results_.find(memo_key); known != color_results_.end()) {
                    if (mask & 1u)
                        phase = CORVESTA_TRY(ExactComplexRational::checked_mul(phase, lptr->reflection_proof->phase));
                    if (mask & 2u)
                        phase = CORVESTA_TRY(ExactComplexRational::checked_mul(phase, rptr->reflection_proof->phase));
                    // The reference stays good through this branch because nothing is added to the
                    // memo here; interning touches other storage.
                    ColorResult& r = known->second;
                    if (r.kind == ColorResult::kNone) continue;
                    CORVESTA_TRY(count(d.color_result_count, 1, "recurrence color-result count"));
                    const LcColorForest& state =
                        r.kind == ColorResult::kInterned ? interner_.state(r.row) : unaccepted_results_[r.row];
                    // Asked again, so that the postings count every candidate.
                    if (!CORVESTA_TRY(postings_->accepts_color_state(state))) {
                        CORVESTA_TRY(count(d.color_target_prune_count, 1, "recurrence color-target prune count"));
                        continue;
                    }
                    // A state that was refused and is now accepted is interned from a copy, and
                    // the memo entry is rewritten to name its interned ID. The copy leaves the
                    // rows of unaccepted_results_ as they were.
                    if (r.kind == ColorResult::kUnaccepted)
                        r = {ColorResult::kInterned, CORVESTA_TRY(interner_.intern(LcColorForest(state)))};
                    color_id = r.row;
                } else {
                    MaskedParentColors colors;
                    CORVESTA_TRY(mask_parent_colors(
                        mask, interner_.state(lptr->key.color_state), interner_.state(rptr->key.color_state),
                        lptr->reflection_proof.get(), rptr->reflection_proof.get(), colors));
                    phase = colors.phase;
                    std::optional<LcColorForest> result =
                        CORVESTA_TRY(w.witness.result_color_shape(*colors.left, *colors.right));
                    // The witness finds no colour result for this pair. That outcome is remembered
                    // as well, so the next pair of the same colours skips the witness at once.
                    if (!result) {
                        color_results_.emplace(memo_key, ColorResult{});
                        continue;
                    }
                    CORVESTA_TRY(count(d.color_result_count, 1, "recurrence color-result count"));
                    if (!CORVESTA_TRY(postings_->accepts_color_state(*result))) {
                        CORVESTA_TRY(count(d.color_target_prune_count, 1, "recurrence color-target prune count"));
                        if (!fits_u32_id(unaccepted_results_.size()))
                            return fail_invalid_argument("recurrence colour-result memo exceeds u32");
                        // The row recorded is the vector's size before the push, which is the
                        // position the refused state takes two lines further on.
                        color_results_.emplace(memo_key,
                                               ColorResult{ColorResult::kUnaccepted,
                                                           static_cast<std::uint32_t>(unaccepted_results_.size())});
                        unaccepted_results_.push_back(std::move(*result));
                        continue;
                    }
                    // From here on the pointers in `colors` may be stale, since interning can move
                    // the states they refer to. The phase was copied out earlier for that reason.
                    color_id = CORVESTA_TRY(interner_.intern(std::move(*result)));
                    color_results_.emplace(memo_key, ColorResult{ColorResult::kInterned, color_id});
                }
                // Completes the factor of the contribution: base, witness factor, then the phase
                // for parents that entered reversed. All three products are exact and fail on
                // overflow.
                ExactComplexRational factor =
                    CORVESTA_TRY(ExactComplexRational::checked_mul(base, w.witness.exact_factor()));
                factor = CORVESTA_TRY(ExactComplexRational::checked_mul(factor, phase));
                // The result's reflection proof: present when both parents and the
                // transition prove their reversal.
                const RecurrenceCurrent& lp = *lptr;
                const RecurrenceCurrent& rp = *rptr;
                std::optional<CurrentReflectionProof> proof = CORVESTA_TRY(derive_result_reflection_proof(
                    lp.reflection_proof.get(), rp.reflection_proof.get(),
                    reversal != catalog_.reversal_proofs.end() ? &reversal->second : nullptr,
                    interner_.state(color_id)));
                // The result's key is assembled in a buffer the builder keeps,
                // so that a lookup that finds its current allocates nothing.
                RecurrenceKey& key = scratch_key_;
                // The last argument is false for the final stage alone: with five sources it holds
                // for k = 2 and 3, and at k = 4 the result gets no propagator.
                assemble_transition_result_key(key, catalog_, t, lp.key, rp.key, color_id,
                                               lp.key.helicity.strategy == kAllFlowUnion, orders, k + 1 < n_);
                const CurrentStateRecord& record = catalog_.states[key.current_state];
                // The rules that fit the result's own slots, cut down to those both parents still
                // allow. An empty list is kept as it is and does not drop the candidate.
                std::vector<std::uint32_t> pairing = intersect_pairing_support(
                    CORVESTA_TRY(fermion_pairing_support(
                        process_.fermion_pairing ? &*process_.fermion_pairing : nullptr, record.color_representation,
                        is_fermion_code(record.statistics), key.support)),
                    lp.pairing_support, rp.pairing_support);
                CORVESTA_TRY(count(d.current_key_lookup_count, 1, "recurrence current-key lookup count"));
                std::uint32_t id;
                // The same key reached from another pair, transition, witness or mask. The current
                // stays as it is except that its rules are widened and its proof must agree with
                // the new one or is dropped.
                if (auto it = index_.find(key); it != index_.end()) {
                    id = it->second;
                    RecurrenceCurrent& c = currents_[id];
                    c.pairing_support = unite(c.pairing_support, pairing);
                    CORVESTA_TRY(merge_current_reflection_proof(c.reflection_proof, proof));
                } else {
                    if (!fits_u32_id(currents_.size()))
                        return fail_invalid_argument("recurrence current count exceeds u32");
                    id = static_cast<std::uint32_t>(currents_.size());
                    // Comes before the key is moved into the current below. The ID names a place
                    // the table does not have yet, so no lookup may happen until the push.
                    index_.emplace(key, id);
                    RecurrenceCurrent c;
                    c.key = std::move(key);
                    c.contributions = PendingContributions(factor_pool_);
                    c.reflection_proof = std::move(proof);
                    c.pairing_support = std::move(pairing);
                    // The new current is not put into a bucket here, so it cannot become a parent
                    // within its own stage; run_stage does that once the pairs are exhausted.
                    currents_.push_back(std::move(c));
                    // Read from the stored current, since the buffer's key has been moved away.
                    transient_index_.keys.push_back(TransientSupportKey::of(n_, currents_.back().key.support));
                    // The push may have moved the table, which leaves `lp` and `rp` dangling as
                    // well. They are bound anew at the next mask; after this point only the IDs
                    // and these two pointers may be used.
                    lptr = &currents_[left];
                    rptr = &currents_[right];
                }
                CORVESTA_TRY(count(d.contribution_attempt_count, 1, "recurrence contribution attempt count"));
                // Looked up through a kept key: only a new contribution allocates.
                RecurrenceContributionKey& contribution = scratch_contribution_;
                // The parents stand in the transition's input order, not as lo and hi. The mask is
                // not part of this key, so two masks of one witness that lead to the same current
                // meet in one contribution.
                contribution.parents = {ordered.first, ordered.second};
                contribution.transition = t.id;
                contribution.witness = w.ordinal;
                // True means that a new contribution was stored, and resident_ counts just those.
                // An attempt that joined an existing one shows up as the difference between
                // attempts and insertions in run_stage.
                if (CORVESTA_TRY(currents_[id].contributions.add(contribution, factor)))
                    CORVESTA_TRY(count(resident_, 1, "resident recurrence contribution count"));
            }
        }
    }
    return {};
}

// Runs the generic fold of mirror currents over the stage's new entries. The Hooks give it the
// builder's side of the work: wording of errors, numbering of certificates, and upkeep of the
// bucket, support keys and contribution count as currents are dropped or kept.
Status Builder::reflection_stage(std::uint32_t stage_start, std::uint64_t k) {
    struct Hooks {
        Builder& b;
        std::uint32_t stage_start;
        std::uint64_t k;
        static CorvestaError fault(ReflectionFoldFault f, std::string_view label) {
            switch (f) {
                case ReflectionFoldFault::StageBeyondStorage:
                    return CorvestaError::invalid_argument("recurrence reflection stage starts beyond current storage");
                case ReflectionFoldFault::ColorDisappeared:
                    return CorvestaError::invalid_argument("reflection current color state disappeared");
                case ReflectionFoldFault::MirrorColorDisappeared:
                    return CorvestaError::invalid_argument("reversed reflection color state disappeared");
                case ReflectionFoldFault::ProofDisappeared:
                    return CorvestaError::invalid_argument(fmt::format("{} reflection proof disappeared", label));
                case ReflectionFoldFault::MemberColorDisappeared:
                    return CorvestaError::invalid_argument(fmt::format("{} reflection color disappeared", label));
                case ReflectionFoldFault::StaleIdentity:
                    return CorvestaError::invalid_argument(
                        fmt::format("{} reflection proof carries a stale dynamic color identity", label));
                case ReflectionFoldFault::CertificateColorDisappeared:
                    return CorvestaError::invalid_argument("reflection current color disappeared");
                case ReflectionFoldFault::CanonicalIdExceedsU32:
                    return CorvestaError::invalid_argument("canonical reflection current ID exceeds u32");
                case ReflectionFoldFault::ReflectedIdExceedsU32:
                    return CorvestaError::invalid_argument("reflected reflection current ID exceeds u32");
                case ReflectionFoldFault::DependsOnStage:
                    return CorvestaError::invalid_argument(
                        "recurrence stage current depends on another current in the same stage");
                case ReflectionFoldFault::CurrentIdExceedsU32:
                    return CorvestaError::invalid_argument("recurrence current count exceeds u32");
                case ReflectionFoldFault::DuplicateCurrent:
                    return CorvestaError::invalid_argument(
                        "recurrence reflection reconciliation produced a duplicate current");
            }
            // Reached only by a value outside the enumeration, as each case above returns.
            return CorvestaError::internal("unknown reflection fold fault");
        }
        static CorvestaError allocation_failure(std::string_view what) {
            return CorvestaError::invalid_argument(
                fmt::format("recurrence reflection stage allocation failed: {}", what));
        }
        // A certificate's ID is its position in certificates_. It holds only if attach stores the
        // certificate before another ID is asked for.
        Result<std::uint32_t> certificate_id(std::size_t) const {
            if (!fits_u32_id(b.certificates_.size()))
                return fail_invalid_argument("pending reflection certificate count exceeds u32");
            return static_cast<std::uint32_t>(b.certificates_.size());
        }
        Status attach(RecurrenceCurrent& canonical, FoldedReflectionCertificate&& cert) {
            canonical.reflection_certificate = cert.id;
            b.certificates_.push_back(std::move(cert));
            return {};
        }
        // Answers false when the key is present already, leaving the earlier entry as it was.
        static Result<bool> index(KeyIndex& index, const RecurrenceKey& key, std::uint32_t id) {
            return index.emplace(key, id).second;
        }
        // Takes the stage's currents out of the bookkeeping so that keep can enter the survivors
        // afresh. The support keys are cut back to the first current of the stage, and the keys of
        // earlier stages stay.
        Status begin_reconciliation() {
            b.transient_index_.keys.resize(stage_start);
            b.buckets_[k - 1].clear();
            return {};
        }
        Status drop(const RecurrenceCurrent& c) {
            // Tested before subtracting, as the unsigned count would wrap and the mistake would
            // surface only in the recount at the end of run.
            if (c.contributions.size() > b.resident_)
                return fail_invalid_argument("resident recurrence contribution count underflowed");
            b.resident_ -= c.contributions.size();
            return {};
        }
        Status keep(std::uint32_t id, const RecurrenceCurrent& c) {
            // Both lists are appended to, so survivors must arrive in ascending order of their new
            // IDs; otherwise the support keys would no longer line up with the currents.
            b.buckets_[k - 1].push_back(id);
            b.transient_index_.keys.push_back(TransientSupportKey::of(b.n_, c.key.support));
            return {};
        }
    };
    Hooks hooks{*this, stage_start, k};
    return fold_stage_reflections(currents_, stage_start, interner_, index_, n_, hooks);
}

Status Builder::stage_contact_orbit_contributions(std::uint32_t first) {
    return select_stage_contact_orbit_owners(currents_, first, catalog_.transitions, resident_);
}

// Builds the currents with k slots. The order of the steps matters: pairs are matched,
// contributions sealed, contact-orbit owners selected, mirrors folded, and only then is bucket k
// indexed for later stages, which must see the survivors under their final IDs.
Status Builder::run_stage(std::uint64_t k, std::uint64_t stage_index, std::vector<TransientSupportBucket>& transient) {
    StageConstructionDiagnostics d;
    d.target_size = k;
    d.candidate_parent_pair_count = CORVESTA_TRY(stage_candidate_total(buckets_, k));
    RecurrenceProgressEvent event;
    event.step = "recurrence stage";
    event.stage_index = stage_index;
    event.subset_size = k;
    event.candidate_parent_pair_total = d.candidate_parent_pair_count;
    // The largest u64 is passed on unchanged because adding one would wrap to zero. Otherwise
    // stages count from 1 and phase 1 is the source construction, so the first stage is phase 2.
    event.phase_index = stage_index == kU64Max ? kU64Max : stage_index + 1;
    event.color_target_prune_count = prune_total_;
    CORVESTA_TRY(report(event));
    // The first new ID and the contribution count before the stage. Everything from start_count on
    // belongs to this stage, which the sealing, the selection and the fold rely on.
    const std::uint64_t start_count = currents_.size(), start_resident = resident_;
    auto clock = start_construction_timer(telemetry_on_);
    ParentPairCounters counters;
    const std::vector<StageParentPairPlan> plans =
        CORVESTA_TRY(build_stage_parent_pair_plans(transient, buckets_, transient_index_, k, counters));
    d.support_bucket_count = counters.support_bucket_count;
    d.support_bucket_probe_count = counters.support_bucket_probe_count;
    d.support_bucket_cache_hit_count = counters.support_bucket_cache_hit_count;
    add_elapsed_nanoseconds(d.support_indexing_nanoseconds, clock);
    clock = start_construction_timer(telemetry_on_);
    StageParentPairs pairs(plans);
    // Long stages report progress at most every quarter second, checked
    // every 16384 candidates.
    constexpr std::uint64_t kProgressStride = 16384;
    std::uint64_t threshold = kProgressStride;
    auto last_report = ConstructionClock::now();
    while (true) {
        const std::optional<ParentPair> pair = CORVESTA_TRY(pairs.next());
        if (!pair) break;
        if (pair->candidate >= threshold) {
            const auto now = ConstructionClock::now();
            if (now >= last_report && now - last_report >= std::chrono::milliseconds(250)) {
                RecurrenceProgressEvent tick = event;
                tick.periodic = true;
                tick.candidate_parent_pair_count = pair->candidate;
                // Clamped instead of checked: this number is only shown to the listener, and the
                // true total is added with a check at the end of the stage.
                tick.color_target_prune_count = saturating_add<std::uint64_t>(prune_total_, d.color_target_prune_count);
                CORVESTA_TRY(report(tick));
            }
            last_report = now;
            // The next check falls on the multiple of the stride after this candidate, even if
            // candidates were skipped: 40000 lies past 32768, so the threshold becomes 49152.
            const std::uint64_t floor = pair->candidate / kProgressStride * kProgressStride;
            threshold = saturating_add<std::uint64_t>(floor, kProgressStride);
        }
        CORVESTA_TRY(match_pair(k, pair->lo, pair->hi, d));
    }
    // The stage is formed: its currents' contributions go from their maps
    // to sorted arrays before anything reads them.
    for (std::size_t id = start_count; id < currents_.size(); ++id) CORVESTA_TRY(currents_[id].contributions.seal());
    CORVESTA_TRY(stage_contact_orbit_contributions(static_cast<std::uint32_t>(start_count)));
    add_elapsed_nanoseconds(d.candidate_processing_nanoseconds, clock);
    // The stage's new currents, in creation order, form bucket k until the
    // reflection stage refills it with the survivors.
    if (!fits_u32(currents_.size())) return fail_invalid_argument("recurrence current count exceeds u32");
    // The bucket must be filled before the fold, since the fold's hooks clear it and enter the
    // survivors.
    for (std::uint64_t id = start_count; id < currents_.size(); ++id)
        buckets_[k - 1].push_back(static_cast<std::uint32_t>(id));
    if (telemetry_on_) {
        // Derived from the counters and not counted separately. It works because, once the
        // coupling caps are met, the structural demand is the one test that skips a transition
        // before it is accepted. These differences are taken before the fold, which changes both
        // currents_ and resident_.
        d.structural_reject_count = d.coupling_match_count - d.transition_accept_count;
        d.current_insert_count = currents_.size() - start_count;
        d.current_key_clone_count = d.current_insert_count;
        // A lookup either hits or leads to an insertion, so the hits are what remains.
        d.current_key_hit_count = d.current_key_lookup_count - d.current_insert_count;
        d.contribution_insert_count = resident_ - start_resident;
        d.contribution_merge_count = d.contribution_attempt_count - d.contribution_insert_count;
    } else {
        d.current_key_lookup_count = 0;
    }
    // The stage's closing reports carry the whole candidate total, so that a
    // listener sees every stage end at the same count however long it took.
    RecurrenceProgressEvent closing = event;
    closing.candidate_parent_pair_count = d.candidate_parent_pair_count;
    closing.color_target_prune_count = saturating_add<std::uint64_t>(prune_total_, d.color_target_prune_count);
    CORVESTA_TRY(report(closing));
    CORVESTA_TRY(reflection_stage(static_cast<std::uint32_t>(start_count), k));
    clock = start_construction_timer(telemetry_on_);
    // Indexes bucket k as the fold left it. Doing this earlier would offer later stages currents
    // that have been dropped or renumbered.
    CORVESTA_TRY(rebuild_transient_support_bucket(transient, buckets_, transient_index_, k));
    add_elapsed_nanoseconds(d.support_indexing_nanoseconds, clock);
    const auto prune_total = checked_add<std::uint64_t>(prune_total_, d.color_target_prune_count);
    if (!prune_total) return fail_invalid_argument("recurrence color-target prune count exceeds usize");
    prune_total_ = *prune_total;
    // The closing report is sent a second time after the fold, now with the survivors' count and
    // the prune total carried forward to the next stage.
    closing.color_target_prune_count = prune_total_;
    CORVESTA_TRY(report(closing));
    if (telemetry_on_) CORVESTA_TRY(record_stage_telemetry(telemetry_, d));
    stages_.push_back(d);
    return {};
}

Status Builder::run_lane(const Lane& lane, std::uint64_t stage_offset, bool several_lanes, std::uint64_t source_count) {
    // Each lane starts from the sources alone: its own key index and buckets.
    CORVESTA_TRY(prepare_lane(lane));
    // Copies of the state that holds the sources only. Results of one lane must not be found by
    // the next, which has another demand and would take an incomplete current for a finished one.
    // The copied index still reads the same current table.
    const KeyIndex master = index_;
    const auto master_buckets = buckets_;
    // Keeps bucket 0, the sources, and empties those for larger supports.
    for (std::size_t b = 1; b < buckets_.size(); ++b) buckets_[b].clear();
    std::vector<TransientSupportBucket> transient =
        CORVESTA_TRY(index_transient_support_buckets(buckets_, transient_index_));
    const std::size_t first_stage = stages_.size();
    const std::uint64_t lane_start = currents_.size();
    lane_starts_.push_back(lane_start);
    // The sizes run from 2 to n - 1, since the last slot is left for the closure: five sources
    // give stages 2, 3 and 4, and two sources give none.
    for (std::uint64_t k = 2; k + 1 <= n_; ++k) {
        // Numbers the stages across lanes from 1. With three stages per lane the second lane has
        // offset 3, so its stage for k = 2 is number 4.
        const std::uint64_t stage_index = stage_offset + (k - 1);
        CORVESTA_TRY(run_stage(k, stage_index, transient));
    }
    // Restored before the compaction further down, which may move the lane's currents: by then the
    // index and buckets name the sources alone.
    index_ = master;
    buckets_ = master_buckets;
    if (telemetry_on_) {  // the lane's colour postings and their acceptance counters
        const ColorPostingSummary summary = CORVESTA_TRY(postings_->summarize());
        auto& w = telemetry_.words;
        // Words 30..38, added in this order so that an overflow names the
        // first counter that could not take its amount.
        const std::tuple<std::size_t, std::uint64_t, std::string_view> counts[] = {
            {32, summary.bucket_count, "telemetry color-fragment bucket count"},
            {30, summary.cache_hits, "telemetry color-acceptance cache-hit count"},
            {31, summary.cache_misses, "telemetry color-acceptance cache-miss count"},
            {33, summary.fragment_lookups, "telemetry color-fragment hash-lookup count"},
            {34, summary.incidence_count, "telemetry color-posting incidence count"},
            {35, summary.sparse_bucket_count, "telemetry sparse color-posting bucket count"},
            {36, summary.dense_bucket_count, "telemetry dense color-posting bucket count"},
            {37, summary.sparse_bytes, "telemetry sparse color-posting bytes"},
            {38, summary.dense_bytes, "telemetry dense color-posting bytes"}};
        for (const auto& [word, amount, label] : counts) CORVESTA_TRY(add_telemetry_count(w[word], amount, label));
    }
    // The lane's closures: with several lanes a closure takes the sources
    // and the lane's own currents only.
    auto clock = start_construction_timer(telemetry_on_);
    // The inputs view the builder's tables in place, so nothing may be appended to them until the
    // search has returned.
    ClosureSearchInputs in;
    in.strategy = strategy_;
    in.process = &process_;
    in.strings = &strings_;
    in.catalog = &catalog_;
    in.sectors = &*prepared_sectors_;
    in.currents = currents_;
    in.colors = interner_.states();
    in.certificates = certificates_;
    in.ordering_states = ordering_states_;
    in.ordering_flags = &flags_;
    // With several lanes the closures draw on two ranges, the sources below source_count and the
    // lane's own currents from lane_start on. The currents of earlier lanes lie between the two
    // and are passed over.
    in.selection = {several_lanes, source_count, lane_start, currents_.size()};
    in.telemetry = telemetry_on_ ? &telemetry_ : nullptr;
    const std::set<std::uint32_t> lane_sectors(lane.sectors.begin(), lane.sectors.end());
    LaneClosureResult result = CORVESTA_TRY(construct_amplitude_closures(
        in, lane_sectors, std::span<const StageConstructionDiagnostics>(stages_).subspan(first_stage)));
    add_elapsed_nanoseconds(telemetry_.words[kClosureProcessingNanoseconds], clock);
    if (several_lanes) {
        // Isolated lanes take their helicity proofs here, so that the
        // compaction keeps only what the surviving closures reach.
        result.closures = CORVESTA_TRY(
            replay_global_helicity_flip_topology(strategy_, process_, replay_permutations(), std::move(result.closures),
                                                 closures_.has_helicity_support, closures_.has_helicity_equivalence));
        // Works on the closures that the helicity proofs left, hence the order of the two calls.
        // It takes resident_ along because the contributions it removes must leave the count too.
        CORVESTA_TRY(compact_recurrence_lane(currents_, {source_count, lane_start, currents_.size()}, result.closures,
                                             resident_));
    }
    // A group's terms grew by doubling as the search met them; from here to
    // the closure proofs they are only read, so their spare room goes now.
    // The groups then move over as their nodes (a key already there keeps
    // its group), not as copies of their keys.
    for (auto& [key, group] : result.closures) group.terms.shrink_to_fit();
    closures_.groups.merge(result.closures);
    closures_.visited.insert(result.visited.begin(), result.visited.end());
    closures_.owners.insert(closures_.owners.end(), result.owners.begin(), result.owners.end());
    return {};
}

// A digest of the construction's tables, for comparing two builds. It covers the header numbers,
// limits, colour states, currents with their contributions, and certificates. Closures, stage
// counters, lane starts and telemetry stay out, so turning telemetry on does not alter it. List
// lengths precede their entries so that neighbouring lists cannot run into one another.
Result<Sha256Digest> Builder::construction_digest(std::uint64_t source_count, std::uint64_t retained) const {
    SemanticDigestWriter sha("pyvorantel-recurrence-construction-v1");
    sha.u32(strategy_);
    sha.u32(n_);
    sha.u64(source_count);
    sha.u64(retained);
    sha.u64(limits_.size());
    for (const auto& l : limits_) sha.u32(l.value_or(kNone));
    sha.u64(interner_.size());
    // The states enter by structure and in interning order; the currents below refer to them by
    // position in that same order.
    for (const LcColorForest& s : interner_.states()) sha.digest(CORVESTA_TRY(dynamic_lc_color_identity_digest(s)));
    sha.u64(currents_.size());
    for (const RecurrenceCurrent& cur : currents_) {
        const RecurrenceKey& k = cur.key;
        sha.digest(k.catalog_block);
        sha.u8(k.non_source);
        sha.u32(k.current_state);
        sha.u32(k.color_state);
        sha.u64(k.support.size());
        for (std::uint32_t s : k.support) sha.u32(s);
        sha.u64(k.momentum.size());
        for (const MomentumTerm& t : k.momentum) {
            sha.u32(t.source_slot);
            // A signed coefficient is written through its unsigned bit pattern: -1 goes in as
            // 4294967295. The helicity value is treated the same way.
            sha.u32(static_cast<std::uint32_t>(t.coefficient));
        }
        sha.u32(k.helicity.strategy);
        sha.u32(static_cast<std::uint32_t>(k.helicity.value));
        sha.u64(k.helicity.ancestry.size());
        for (const auto& [slot, index] : k.helicity.ancestry) {
            sha.u32(slot);
            sha.u32(index);
        }
        sha.u64(k.flavour_flow.size());
        for (std::uint32_t f : k.flavour_flow) sha.u32(f);
        sha.u32(k.quantum_flow);
        sha.u64(k.coupling_orders.size());
        for (std::uint32_t o : k.coupling_orders) sha.u32(o);
        sha.u32(k.binding.kind);
        sha.u32(k.binding.source_template);
        sha.u32(k.binding.dispatch_domain);
        sha.u32_list(k.binding.source_template_ids);
        sha.u64(k.binding.variants.size());
        for (const RuntimeSourceVariant& v : k.binding.variants) absorb_runtime_source_variant(sha, v);
        sha.u32(k.propagator ? k.propagator->propagator_template : kNone);
        // 0xFF takes the place of the flag when there is no propagator, so both writes happen for
        // every current and the stream keeps its layout.
        sha.u8(k.propagator ? k.propagator->applies : 0xFF);
        sha.u8(cur.source_factor ? 1 : 0);
        if (cur.source_factor) sha.factor(*cur.source_factor);
        sha.digest(cur.reflection_proof ? cur.reflection_proof->digest : Sha256Digest{});
        sha.u32(cur.reflection_certificate.value_or(kNone));
        sha.u64(cur.pairing_support.size());
        for (std::uint32_t rule : cur.pairing_support) sha.u32(rule);
        sha.u64(cur.contributions.size());
        for (const auto& [key, factor] : cur.contributions) {
            sha.u64(key.parents.size());
            for (std::uint32_t p : key.parents) sha.u32(p);
            sha.u32(key.transition);
            sha.u32(key.witness);
            sha.factor(factor);
        }
    }
    sha.u64(certificates_.size());
    for (const FoldedReflectionCertificate& cert : certificates_) {
        sha.u32(cert.id);
        sha.u32(cert.canonical_current);
        sha.u32(cert.reflected_current);
        sha.digest(cert.digest);
    }
    return sha.finish();
}

// Carries out a whole build: checks, limits and lanes, then sources, then the lanes one by one,
// then the release of the stage tables and the finalization. Strategy and leg count are settled
// first, because the steps after them read strategy_ and n_ as given.
Result<RecurrenceConstruction> Builder::run() {
    if (process_.header.size() != 1) return fail_invalid_argument("recurrence process requires one header row");
    strategy_ = process_.header[0].layout;
    if (strategy_ > kContractedColorUnion)
        return fail_invalid_argument(fmt::format("unsupported recurrence strategy {}", strategy_));
    n_ = CORVESTA_TRY(narrow_u32_or(process_.external_legs.size(), [] {
        return CorvestaError::invalid_argument("fermion-ordering source slot exceeds u32");
    }));
    for (const CurrentStateRecord& s : catalog_.states)
        ordering_states_.push_back({s.color_representation, s.orientation, s.statistics});
    CORVESTA_TRY(fermion_ordering_precheck());
    for (const BuilderSemanticTemplateReferenceRow& ref : process_.semantic_template_references) {
        if (ref.kind_string_id >= strings_.strings.size())
            return fail_invalid_argument(
                fmt::format("{} string {} is absent", "semantic template kind", ref.kind_string_id));
        const std::string_view kind = strings_.strings[ref.kind_string_id];
        // A proof name with a known prefix but an unknown rest stops the build, since ignoring it
        // would drop a claim the process makes. Kinds without these prefixes concern other readers
        // and are passed over.
        if (kind.starts_with("helicity-support:") && kind != "helicity-support:pure-massless-adjoint-tree-v1")
            return fail_invalid_argument(fmt::format("unsupported recurrence helicity-support proof {}", kind));
        if (kind.starts_with("helicity-equivalence:") && kind != "helicity-equivalence:global-flip-v1")
            return fail_invalid_argument(fmt::format("unsupported recurrence helicity-equivalence proof {}", kind));
        closures_.has_helicity_support |= kind == "helicity-support:pure-massless-adjoint-tree-v1";
        closures_.has_helicity_equivalence |= kind == "helicity-equivalence:global-flip-v1";
    }
    // The proofs may also travel as header-digest roles.
    for (const BuilderHeaderDigestRow& row : process_.header_digests) {
        if (row.role_string_id >= strings_.strings.size())
            return fail_invalid_argument(
                fmt::format("{} string {} is absent", "header digest role", row.role_string_id));
        const std::string_view role = strings_.strings[row.role_string_id];
        // These lines can switch a proof on but not off, so it is enough that either table names
        // it.
        closures_.has_helicity_support |= role == "helicity-support:pure-massless-adjoint-tree-v1";
        closures_.has_helicity_equivalence |= role == "helicity-equivalence:global-flip-v1";
    }
    std::uint64_t retained = 1;
    std::uint64_t selected_total = 0;  // at most the rows of the process tables
    for (std::uint32_t slot = 0; slot < n_; ++slot) {
        const std::uint64_t selected = CORVESTA_TRY(selected_source_states(slot)).size();
        // Multiplies the selected states of the slots: four slots with two states each retain 16
        // combinations. A slot with none makes the product zero.
        const auto next = checked_mul(retained, selected);
        if (!next) return fail_invalid_argument("retained public-helicity count exceeds u64");
        retained = *next;
        selected_total += selected;
    }
    CORVESTA_TRY(prove_closure_anchors(process_, strings_.strings, templates_));
    limits_ = CORVESTA_TRY(apply_process_coupling_limits(process_, catalog_.coupling_order_names));
    // Needed before build_lanes, which takes the sectors to construct from these targets.
    replay_targets_ = CORVESTA_TRY(build_replay_targets(strategy_, process_, strings_));
    prepared_sectors_ = CORVESTA_TRY(prepare_physical_lc_sectors(strategy_, process_));
    const std::vector<Lane> lanes = CORVESTA_TRY(build_lanes());

    // One bucket for each support size from 1 to n, with size k at position k - 1.
    buckets_.assign(n_, {});
    transient_index_.domain = n_;
    // A source current comes from a selected source-state row (the all-flow
    // union makes one per group of them), and rows selected twice share
    // theirs: the sources' keys enter without regrowing the index.
    index_.reserve(std::min<std::uint64_t>(selected_total, process_.source_states.size()));
    CORVESTA_TRY(construct_source_currents());
    // Sources are entered without support keys, so the keys are added here in ID order; match_pair
    // appends those of later currents itself.
    for (const RecurrenceCurrent& c : currents_)
        transient_index_.keys.push_back(TransientSupportKey::of(n_, c.key.support));
    CORVESTA_TRY(build_structural_feasibility_index());
    // The sizes 2 to n - 1 make n - 2 stages, so five sources need 3. The test keeps the unsigned
    // difference from wrapping when there are fewer than two.
    const std::uint64_t stages_per_lane = n_ >= 2 ? n_ - 2 : 0;
    const auto stage_total = checked_mul<std::uint64_t>(lanes.size(), stages_per_lane);
    if (!stage_total) return fail_invalid_argument("recurrence construction stage count exceeds usize");
    stage_total_ = *stage_total;
    // Three phases stand outside the stages: sources, closure and finalization. With 3 stages the
    // phases are 1 for the sources, 2 to 4 for the stages, 5 for the closure and 6 for the
    // finalization.
    phase_total_ = saturating_add<std::uint64_t>(stage_total_, 3);
    {
        RecurrenceProgressEvent event;
        event.step = "source construction";
        event.phase_index = 1;
        event.subset_size = 1;
        CORVESTA_TRY(report(event));
    }
    // Fixed before the lanes run: IDs below it are sources and belong to every lane, and each
    // lane's own currents start at or above it.
    const std::uint64_t source_count = currents_.size();
    for (std::size_t lane = 0; lane < lanes.size(); ++lane) {
        const auto stage_offset = checked_mul<std::uint64_t>(lane, stages_per_lane);
        if (!stage_offset) return fail_invalid_argument("recurrence construction stage offset exceeds usize");
        CORVESTA_TRY(run_lane(lanes[lane], *stage_offset, lanes.size() >= 2, source_count));
    }
    // The stage-only tables go before the closures are finalized: the
    // program is made from the currents, colour states, closures and
    // certificates alone, and it is the largest allocation of a build.
    postings_.reset();
    color_results_ = {};
    std::vector<LcColorForest>().swap(unaccepted_results_);
    demand_ = {};
    feasibility_ = {};
    std::vector<StructuralTransitionRow>().swap(structural_rows_);
    transient_index_ = {};
    std::vector<std::vector<std::uint32_t>>().swap(buckets_);
    // The last user of the keys by lookup has finished, and what follows reads currents by ID
    // alone.
    index_.release();
    std::uint64_t resident = 0;
    // Counts the contributions afresh and compares them with the running total. A difference means
    // that a selection, fold or compaction removed or added entries without telling resident_.
    for (const RecurrenceCurrent& c : currents_) {
        const auto next = checked_add<std::uint64_t>(resident, c.contributions.size());
        if (!next) return fail_invalid_argument("resident recurrence contribution count exceeds usize");
        resident = *next;
    }
    if (resident != resident_)
        return fail_invalid_argument("resident recurrence contribution count disagrees with pending storage");
    for (const char* step : {"amplitude closure", "schedule finalization"}) {
        RecurrenceProgressEvent event;
        event.step = step;
        event.phase_index = std::string_view(step) == "amplitude closure"
                                ? saturating_add<std::uint64_t>(stage_total_, 2)
                                : phase_total_;
        event.color_target_prune_count = prune_total_;
        CORVESTA_TRY(report(event));
    }
    if (telemetry_on_) {
        auto& w = telemetry_.words;
        w[kConstructedCurrentCount] = currents_.size();
        w[kConstructedContributionCount] = resident_;
        w[kConstructedInteractionCount] = resident_;
        w[kConstructedDynamicColorStateCount] = interner_.size();
        std::uint64_t lookups = w[kSupportBucketProbeCount];
        // Words 30, 31 and 33 are the acceptance cache's hits and misses and the fragment lookups,
        // summed over the lanes in run_lane. Changing those positions there means changing them
        // here.
        for (std::size_t word : {std::size_t{30}, std::size_t{31}, std::size_t{33}})
            CORVESTA_TRY(add_telemetry_count(lookups, w[word], "telemetry indexed hash-lookup count"));
        w[kIndexedHashLookupCount] = lookups;
    }
    // A single lane's helicity proofs (several lanes took theirs each), then the program.
    if (lanes.size() < 2)
        closures_.groups = CORVESTA_TRY(replay_global_helicity_flip_topology(
            strategy_, process_, replay_permutations(), std::move(closures_.groups), closures_.has_helicity_support,
            closures_.has_helicity_equivalence));
    // The digest covers the pending contributions; a program-only build
    // frees them while finalizing, so it takes the digest first.
    std::optional<Sha256Digest> digest;
    if (program_only_ && digest_wanted_) digest = CORVESTA_TRY(construction_digest(source_count, retained));
    auto emission = start_construction_timer(telemetry_on_);
    ProgramFinalizationInputs fin;
    fin.strategy = strategy_;
    fin.process = &process_;
    // Copied out of the interner, so that a program-only build can drop the interner before the
    // program is made.
    fin.color_states.assign(interner_.states().begin(), interner_.states().end());
    // A program-only build reads no colour state of the interner again (its
    // digest is taken): its copy and index go before the program is made.
    if (program_only_) interner_ = DynamicLcColorStateInterner();
    fin.currents = currents_;
    // Permits the finalization to free contributions as it goes. A build that returns its currents
    // leaves this null, as they must come out whole.
    if (program_only_) fin.releasable_currents = &currents_;
    fin.catalog = &catalog_;
    // A program-only build hands its closures over: nothing reads them
    // afterwards, and the finalization frees them before its proof set.
    if (program_only_) fin.closures = std::move(closures_.groups);
    else fin.borrowed_closures = &closures_.groups;
    fin.visited = closures_.visited;
    fin.owners = closures_.owners;
    // The lanes appended their owners in lane order; sorting by sector pair makes the list
    // independent of how the lanes were split.
    std::sort(fin.owners.begin(), fin.owners.end());
    fin.replay_targets = replay_targets_;
    fin.retained_public_helicity_count = retained;
    fin.certificates = certificates_;
    auto program = std::make_shared<RecurrenceProgram>(CORVESTA_TRY(finalize_recurrence_program(std::move(fin))));
    add_elapsed_nanoseconds(telemetry_.words[kCanonicalEmissionNanoseconds], emission);
    if (telemetry_on_) {
        auto& w = telemetry_.words;
        w[kEmittedCurrentCount] = program->currents.size();
        w[kEmittedContributionCount] = program->contributions.size();
        w[kEmittedInteractionCount] = program->contributions.size();
        w[kEmittedFinalizationCount] = program->finalizations.size();
        w[kEmittedClosureCount] = program->closure_terms.size();
    }
    // Reached by builds that keep their tables, because a program-only build with a digest wanted
    // has taken it already. The interner, currents and contributions are therefore still complete
    // here.
    if (!digest && digest_wanted_) digest = CORVESTA_TRY(construction_digest(source_count, retained));
    RecurrenceConstruction out;
    out.program = std::move(program);
    out.closures = std::make_shared<RecurrenceClosures>(std::move(closures_));
    out.strategy = strategy_;
    out.source_slot_count = n_;
    out.source_current_count = source_count;
    out.retained_public_helicity_count = retained;
    out.resident_contribution_count = resident_;
    out.coupling_limits = limits_;
    out.color_states.assign(interner_.states().begin(), interner_.states().end());
    // The tables are moved out only after the program and the digest have read them.
    out.currents = std::move(currents_);
    out.reflection_certificates = std::move(certificates_);
    out.stages = std::move(stages_);
    out.lane_current_starts = std::move(lane_starts_);
    out.telemetry = telemetry_;
    if (digest) out.digest = *digest;
    // A program-only result keeps the program, the counts, the limits and the telemetry. The swaps
    // free the memory of the rest at once instead of leaving emptied vectors with their capacity.
    if (program_only_) {
        std::vector<LcColorForest>().swap(out.color_states);
        std::vector<RecurrenceCurrent>().swap(out.currents);
        std::vector<FoldedReflectionCertificate>().swap(out.reflection_certificates);
        std::vector<StageConstructionDiagnostics>().swap(out.stages);
        out.closures.reset();
    }
    return out;
}

}  // namespace

// Entry point: reads the template catalogue and the process strings, then lets one builder do the
// work. An error from any step is returned in place of a partial result.
Result<RecurrenceConstruction> construct_recurrence_program(const RecurrenceProcess& process,
                                                            const RecurrenceTemplateCatalog& catalog,
                                                            const RecurrenceProgressSink& progress,
                                                            bool collect_telemetry,
                                                            const RecurrenceConstructionOptions& options) {
    auto clock = start_construction_timer(collect_telemetry);
    const ConstructionCatalog prepared = CORVESTA_TRY(read_construction_catalog(catalog));
    const ProcessCatalogs strings = CORVESTA_TRY(resolve_process_catalogs(process.input));
    // The builder refers to `prepared` and `strings` without copying them. Both are declared ahead
    // of it, so they are destroyed after it.
    Builder builder(process, catalog.input, prepared, strings, progress, collect_telemetry, options);
    RecurrenceConstruction out = CORVESTA_TRY(builder.run());
    add_elapsed_nanoseconds(out.telemetry.words[kTransitionCatalogNanoseconds], clock);
    return out;
}

}  // namespace corvesta::recurrence
