// The recurrence builder: from an authenticated recurrence process and its
// template catalogue, the off-shell currents of the recursion. Source
// currents come from the external legs; stage k = 2 … n − 1 makes every
// current of k external legs from two parent currents of disjoint support
// through the catalogue's transitions, with exact factors; equal currents
// merge by their keys, equal contributions by adding their factors; of the
// contributions that reach one contact term of a contact vertex through its
// contact-orbit steps only one owner is kept; mirror-image adjoint currents
// are folded by the reflection stage, which records a certificate for each
// folded pair. Each lane's sectors are then closed (closure_search.hpp), the
// helicity proofs applied, and the validated recursion program assembled
// (program_finalization.hpp).
//
// Everything is deterministic: current IDs, contribution order, colour-state
// IDs and the construction digest depend only on the inputs, never on the
// order of a hash container (the key index's hash seed is a parameter so
// that tests can prove it).
#pragma once

#include <algorithm>
#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <initializer_list>
#include <iterator>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/foundations/digest.hpp"
#include "core/foundations/error.hpp"
#include "core/recurrence/closure_proof/closure_proof.hpp"
#include "core/recurrence/color/color.hpp"
#include "core/recurrence/construct/construction_telemetry.hpp"
#include "core/recurrence/construct/fermion_ordering.hpp"
#include "core/recurrence/direct_plan/direct_plan.hpp"
#include "core/recurrence/exact/exact_complex_rational.hpp"
#include "core/recurrence/input/recurrence_process.hpp"
#include "core/recurrence/program/recurrence_key.hpp"
#include "core/recurrence/template/template_catalog.hpp"

namespace corvesta::recurrence {

// A resolved helicity's pick for one all-flow-union source slot: the process
// source state (local index) and the spin it is crossed to.
struct RuntimeSourceChoice {
    std::uint32_t source_state = 0;
    std::int32_t crossed_spin = 0;
    friend auto operator<=>(const RuntimeSourceChoice&, const RuntimeSourceChoice&) = default;
};

// The runtime source choices of a binding, by ascending source state; empty
// unless the binding is a runtime dispatch.
[[nodiscard]] std::vector<RuntimeSourceChoice> runtime_source_choices(const RecurrenceSourceBinding& binding);

// The binding of kind 2 for a runtime dispatch domain and its variants.
[[nodiscard]] Result<RecurrenceSourceBinding> build_runtime_source_variants(std::uint32_t dispatch_domain,
                                                                            std::vector<RuntimeSourceVariant> variants);

// A variant as the semantic digests absorb it: its seven 32-bit words in
// record order, then its crossing factor's 64 bytes.
void absorb_runtime_source_variant(SemanticDigestWriter& digest, const RuntimeSourceVariant& variant);

// The helicity value of an all-flow-union source whose variants cross to
// several spins: the source is helicity-parametric.
inline constexpr std::int32_t kDynamicSourceSpin = std::numeric_limits<std::int32_t>::min();

// The rules every key obeys: a source key covers one slot and binds as its
// strategy requires (a fixed template, or under all-flow-union a runtime
// dispatch domain); a stage result binds nothing; supports are strictly
// ascending; a topology-replay ancestry names exactly the support's slots.
[[nodiscard]] Status check_recurrence_key(const RecurrenceKey& key);

// A way of making a current: its parents in contribution order, the
// transition and the colour witness used.
struct RecurrenceContributionKey {
    ParentIds parents;
    std::uint32_t transition = 0;
    std::uint32_t witness = 0;
    friend auto operator<=>(const RecurrenceContributionKey&, const RecurrenceContributionKey&) = default;
};

// A sealed pending contribution: its key and the factor pool row of its
// exact factor.
struct PendingContributionEntry {
    RecurrenceContributionKey key;
    std::uint32_t factor = 0;  // row of the factor pool
};

// Where the sealed entries of one build's tables live: big chunks handed out
// in order, each given back as soon as no table keeps entries in it. A stage
// seals its currents' tables one after another and the finalization takes
// them in the same order, freeing each table as it goes, so the chunks empty
// one by one. Held in a vector each, the freed entries stayed scattered
// among the keys and other small blocks that outlive them, and a big build
// kept their pages to its end, beside the program made from them. A chunk
// grows to the system allocator's largest pooled block, so that it is
// mapped on its own and its pages go back when it is freed; a request of
// more than an eighth of that gets a heap block of its own. The first chunks
// are small and each is twice the last: a small build (the mutation tests
// run thousands) then maps and clears little more than it uses.
class PendingEntryArena {
public:
    static constexpr std::size_t kChunkBytes = std::size_t{32} << 20;
    static constexpr std::size_t kChunkEntries = kChunkBytes / sizeof(PendingContributionEntry);
    static constexpr std::size_t kFirstChunkEntries = (std::size_t{64} << 10) / sizeof(PendingContributionEntry);

    // `chunk_entries` entries a chunk (tests use small chunks).
    explicit PendingEntryArena(std::size_t chunk_entries = kChunkEntries)
        : chunk_entries_(chunk_entries), next_entries_(std::min(chunk_entries, kFirstChunkEntries)) {}
    PendingEntryArena(const PendingEntryArena&) = delete;
    PendingEntryArena& operator=(const PendingEntryArena&) = delete;

    [[nodiscard]] PendingContributionEntry* allocate(std::size_t count);
    void deallocate(PendingContributionEntry* entries, std::size_t count) noexcept;
    // Chunks held now (for tests and measurements).
    [[nodiscard]] std::size_t chunk_count() const noexcept { return chunks_.size(); }

private:
    struct Chunk {
        std::unique_ptr<std::byte[]> storage;  // uninitialised: its tables construct their entries
        std::size_t capacity = 0;              // entries it holds
        std::size_t used = 0, live = 0;        // entries handed out, entries still held
    };
    std::size_t chunk_entries_;  // the largest chunk
    std::size_t next_entries_;   // the next chunk's
    std::map<const std::byte*, Chunk> chunks_;  // by address
    const std::byte* open_ = nullptr;           // the chunk new entries come from
};

// The allocator of a table's sealed entries: from the build's arena when it
// has one, else from the heap. A copied table allocates from the heap.
template <class T>
struct PendingEntryAllocator {
    using value_type = T;
    using propagate_on_container_move_assignment = std::true_type;
    using propagate_on_container_swap = std::true_type;
    using propagate_on_container_copy_assignment = std::false_type;

    PendingEntryAllocator() = default;
    explicit PendingEntryAllocator(PendingEntryArena* a) : arena(a) {}
    template <class U>
    PendingEntryAllocator(const PendingEntryAllocator<U>& other) : arena(other.arena) {}

    [[nodiscard]] T* allocate(std::size_t count) {
        if constexpr (std::is_same_v<T, PendingContributionEntry>)
            if (arena) return arena->allocate(count);
        return std::allocator<T>().allocate(count);
    }
    void deallocate(T* p, std::size_t count) noexcept {
        if constexpr (std::is_same_v<T, PendingContributionEntry>)
            if (arena) return arena->deallocate(p, count);
        std::allocator<T>().deallocate(p, count);
    }
    [[nodiscard]] PendingEntryAllocator select_on_container_copy_construction() const { return {}; }
    template <class U>
    friend bool operator==(const PendingEntryAllocator& a, const PendingEntryAllocator<U>& b) {
        return a.arena == b.arena;
    }

    PendingEntryArena* arena = nullptr;
};

// The distinct exact factors of a build's pending contributions, each held
// once and named by its row: millions of contributions share a few hundred
// values, and a factor held in place was two thirds of a pending entry's
// bytes. A row is never removed or changed, so it names one value for the
// pool's lifetime, and the values stay where they are when the pool grows
// (references to them stay valid). Sums of two rows are remembered, since
// the same pairs of factors meet again and again as candidates merge.
class ExactFactorPool {
public:
    ExactFactorPool() = default;
    // A copy holds the same rows and no entry arena.
    ExactFactorPool(const ExactFactorPool& other) : values_(other.values_), rows_(other.rows_), sums_(other.sums_) {}
    ExactFactorPool& operator=(const ExactFactorPool&) = delete;

    // The row of `value`, entered when it is new. InvalidArgument "pending
    // contribution exact-factor count exceeds u32" when the rows are full.
    [[nodiscard]] Result<std::uint32_t> intern(const ExactComplexRational& value);
    // The row of row `a` + row `b` (the checked sum in that order; a failed
    // sum enters nothing).
    [[nodiscard]] Result<std::uint32_t> sum(std::uint32_t a, std::uint32_t b);
    [[nodiscard]] const ExactComplexRational& operator[](std::uint32_t row) const { return values_[row]; }
    [[nodiscard]] std::size_t size() const noexcept { return values_.size(); }
    // The arena the sealed entries of this pool's tables come from (null:
    // the heap). Set before the first table is made with the pool.
    void use_entry_arena(std::size_t chunk_entries = PendingEntryArena::kChunkEntries) {
        if (!arena_) arena_ = std::make_unique<PendingEntryArena>(chunk_entries);
    }
    [[nodiscard]] PendingEntryArena* entry_arena() const noexcept { return arena_.get(); }

private:
    struct Hash {
        std::size_t operator()(const ExactComplexRational& value) const noexcept;
    };
    std::deque<ExactComplexRational> values_;
    std::unordered_map<ExactComplexRational, std::uint32_t, Hash> rows_;
    std::unordered_map<std::uint64_t, std::uint32_t> sums_;  // (a << 32 | b) -> row
    std::unique_ptr<PendingEntryArena> arena_;
};

// A pending contribution as it is read: its key and its exact factor (both
// in place in the table and its factor pool).
struct PendingContributionRef {
    const RecurrenceContributionKey& first;
    const ExactComplexRational& second;
    friend bool operator==(const PendingContributionRef& a,
                           const std::pair<RecurrenceContributionKey, ExactComplexRational>& b) {
        return a.first == b.first && a.second == b.second;
    }
};

// A current's contributions by key, in key order. While the current's
// stage forms them they are staged in a map (most candidates add to a
// contribution already made, and a sorted array would move its tail on every
// insertion); `seal` then moves them into one sorted array of 24-byte
// entries: at the end of a big build the pending contributions of every
// current are held beside the program made from them. Each entry names its
// factor by its row in a factor pool, which the currents of one build share
// (a table made on its own makes its own pool on first use). Iteration,
// `find`, `emplace` and `erase` see the sealed entries only; `emplace` on a
// sealed table inserts in place, for the few entries of a test or a fold.
class PendingContributions {
public:
    using Entry = PendingContributionEntry;
    using value_type = PendingContributionRef;

    class const_iterator {
    public:
        using iterator_category = std::bidirectional_iterator_tag;
        using value_type = PendingContributionRef;
        using difference_type = std::ptrdiff_t;
        using reference = PendingContributionRef;
        struct pointer {
            PendingContributionRef ref;
            const PendingContributionRef* operator->() const { return &ref; }
        };

        const_iterator() = default;
        const_iterator(const Entry* entry, const ExactFactorPool* pool) : entry_(entry), pool_(pool) {}
        reference operator*() const { return {entry_->key, (*pool_)[entry_->factor]}; }
        pointer operator->() const { return {**this}; }
        const_iterator& operator++() {
            ++entry_;
            return *this;
        }
        const_iterator operator++(int) {
            const const_iterator old = *this;
            ++entry_;
            return old;
        }
        const_iterator& operator--() {
            --entry_;
            return *this;
        }
        const_iterator operator--(int) {
            const const_iterator old = *this;
            --entry_;
            return old;
        }
        friend bool operator==(const const_iterator& a, const const_iterator& b) { return a.entry_ == b.entry_; }
        // The entry in the table's storage.
        [[nodiscard]] const Entry* entry() const { return entry_; }

    private:
        const Entry* entry_ = nullptr;
        const ExactFactorPool* pool_ = nullptr;
    };
    using iterator = const_iterator;

    PendingContributions() = default;
    // An empty table whose factors go to `pool` (and its entries to the
    // pool's entry arena, when it has one).
    explicit PendingContributions(std::shared_ptr<ExactFactorPool> pool)
        : pool_(std::move(pool)), entries_(Allocator(pool_ ? pool_->entry_arena() : nullptr)) {}
    PendingContributions(PendingContributions&&) noexcept = default;
    // The entries go before the pool that may own their arena.
    PendingContributions& operator=(PendingContributions&& other) noexcept {
        if (this != &other) {
            entries_ = std::move(other.entries_);
            staged_ = std::move(other.staged_);
            pool_ = std::move(other.pool_);
        }
        return *this;
    }
    // A copy is deep: its entries, its staged entries and its factor pool
    // are its own.
    PendingContributions(const PendingContributions& other)
        : pool_(other.pool_ ? std::make_shared<ExactFactorPool>(*other.pool_) : nullptr),
          entries_(other.entries_),
          staged_(other.staged_ ? std::make_unique<std::map<RecurrenceContributionKey, std::uint32_t>>(*other.staged_)
                                : nullptr) {}
    PendingContributions& operator=(const PendingContributions& other) {
        if (this != &other) *this = PendingContributions(other);
        return *this;
    }

    // Adds `factor` to the staged contribution `key`; true when the key is
    // neither staged nor sealed.
    [[nodiscard]] Result<bool> add(const RecurrenceContributionKey& key, const ExactComplexRational& factor) {
        return add_row(key, CORVESTA_TRY(pool().intern(factor)));
    }
    // The same for a factor already in this table's pool (`factor_pool`).
    [[nodiscard]] Result<bool> add_row(const RecurrenceContributionKey& key, std::uint32_t row) {
        if (!staged_) staged_ = std::make_unique<std::map<RecurrenceContributionKey, std::uint32_t>>();
        if (const auto it = staged_->find(key); it != staged_->end()) {
            it->second = CORVESTA_TRY(pool().sum(it->second, row));
            return false;
        }
        staged_->emplace(key, row);
        return find(key) == end();  // a sealed key adds its factor when sealed again
    }
    // Moves the staged contributions into the sorted entries (a staged key
    // already sealed adds its factor there).
    [[nodiscard]] Status seal() {
        if (!staged_) return {};
        const auto staged = std::move(staged_);
        if (entries_.empty()) {
            entries_.reserve(staged->size());
            for (const auto& [key, row] : *staged) entries_.push_back({key, row});
            return {};
        }
        for (const auto& [key, row] : *staged) {
            const auto it = lower(key);
            if (it != entries_.end() && it->key == key) it->factor = CORVESTA_TRY(pool().sum(it->factor, row));
            else entries_.insert(it, {key, row});
        }
        return {};
    }
    [[nodiscard]] bool staged() const noexcept { return staged_ != nullptr; }

    [[nodiscard]] std::size_t size() const noexcept { return entries_.size(); }
    [[nodiscard]] bool empty() const noexcept { return entries_.empty(); }
    [[nodiscard]] const_iterator begin() const noexcept { return {entries_.data(), pool_.get()}; }
    [[nodiscard]] const_iterator end() const noexcept { return {entries_.data() + entries_.size(), pool_.get()}; }
    // The sealed entries in key order, their factors rows of `factor_pool`.
    [[nodiscard]] std::span<const Entry> entries() const noexcept { return entries_; }
    // The pool the factors are rows of; null while nothing was entered.
    [[nodiscard]] const ExactFactorPool* factor_pool() const noexcept { return pool_.get(); }
    // Frees the entries (the factor pool, shared with other tables, stays).
    void clear() noexcept {
        Entries(entries_.get_allocator()).swap(entries_);
        staged_.reset();
    }

    [[nodiscard]] const_iterator find(const RecurrenceContributionKey& key) const {
        const auto it = std::as_const(*this).lower(key);
        return it != entries_.end() && it->key == key ? at(it) : end();
    }
    // Enters a sealed contribution unless its key is there.
    [[nodiscard]] Result<std::pair<const_iterator, bool>> emplace(const RecurrenceContributionKey& key,
                                                                  const ExactComplexRational& factor) {
        const auto it = lower(key);
        if (it != entries_.end() && it->key == key) return std::pair(at(it), false);
        const std::uint32_t row = CORVESTA_TRY(pool().intern(factor));
        return std::pair(at(entries_.insert(it, {key, row})), true);
    }
    // Gives the sealed contribution at `it` the factor `factor`.
    [[nodiscard]] Status set_factor(const_iterator it, const ExactComplexRational& factor) {
        const std::uint32_t row = CORVESTA_TRY(pool().intern(factor));
        entries_[static_cast<std::size_t>(it.entry() - entries_.data())].factor = row;
        return {};
    }
    const_iterator erase(const_iterator it) {
        return at(entries_.erase(entries_.begin() + (it.entry() - entries_.data())));
    }
    // Removes the entries `drop` names, visited once each in key order.
    template <class Predicate>
    friend std::size_t erase_if(PendingContributions& table, Predicate drop) {
        auto& entries = table.entries_;
        auto kept = entries.begin();
        for (auto it = entries.begin(); it != entries.end(); ++it) {
            if (drop(PendingContributionRef{it->key, (*table.pool_)[it->factor]})) continue;
            if (kept != it) *kept = *it;
            ++kept;
        }
        const auto removed = static_cast<std::size_t>(entries.end() - kept);
        entries.erase(kept, entries.end());
        return removed;
    }

private:
    ExactFactorPool& pool() {
        if (!pool_) pool_ = std::make_shared<ExactFactorPool>();
        return *pool_;
    }
    // The first entry not before `key`.
    using Allocator = PendingEntryAllocator<Entry>;
    using Entries = std::vector<Entry, Allocator>;

    [[nodiscard]] Entries::iterator lower(const RecurrenceContributionKey& key) {
        return std::lower_bound(entries_.begin(), entries_.end(), key,
                                [](const Entry& entry, const RecurrenceContributionKey& k) { return entry.key < k; });
    }
    [[nodiscard]] Entries::const_iterator lower(const RecurrenceContributionKey& key) const {
        return std::lower_bound(entries_.begin(), entries_.end(), key,
                                [](const Entry& entry, const RecurrenceContributionKey& k) { return entry.key < k; });
    }
    [[nodiscard]] const_iterator at(Entries::const_iterator it) const {
        return {entries_.data() + (it - entries_.begin()), pool_.get()};
    }

    // Declared first, destroyed last: the pool may own the entries' arena.
    std::shared_ptr<ExactFactorPool> pool_;
    Entries entries_;
    std::unique_ptr<std::map<RecurrenceContributionKey, std::uint32_t>> staged_;
};

struct CurrentReflectionProof {
    ExactComplexRational phase = ExactComplexRational::one();
    std::vector<Sha256Digest> lineage;  // ascending, unique
    Sha256Digest subject{};             // identity digest of the colour state
    Sha256Digest digest{};
};

struct RecurrenceCurrent {
    RecurrenceKey key;
    BoxedOptional<ExactComplexRational> source_factor;
    // Kept on the heap: the reflection stage drops the proofs of every
    // current it does not fold, and held in place the proof was a third of
    // each of a big build's millions of rows.
    BoxedOptional<CurrentReflectionProof> reflection_proof;
    std::optional<std::uint32_t> reflection_certificate;
    PendingContributions contributions;
    // The fermion-pairing rules the current is consistent with: those that
    // cross its support as often as its state's fermion line does (ascending).
    std::vector<std::uint32_t> pairing_support;
};

struct FoldedReflectionCertificate {
    std::uint32_t id = 0;
    std::uint32_t canonical_current = 0;  // table positions when the pair was folded
    std::uint32_t reflected_current = 0;
    std::vector<std::uint32_t> source_permutation;
    Sha256Digest canonical_identity{}, reflected_identity{};
    ExactComplexRational canonical_phase, reflected_phase;
    Sha256Digest canonical_proof{}, reflected_proof{};
    Sha256Digest digest{};
};

struct RecurrenceProgram;   // core/recurrence/program
struct RecurrenceClosures;  // core/recurrence/construct/closure_search.hpp

struct RecurrenceConstructionOptions {
    std::uint64_t key_hash_seed = 0;  // seeds the current-key index's hash; never changes the output
    // The caller reads only the program, the telemetry and the digest: each
    // current's pending contributions are freed as soon as the program has
    // taken them, and the builder's tables (currents, colour states,
    // closures, certificates, stage diagnostics) are returned empty, so
    // the builder and the program never add up.
    bool program_only = false;
    // False for a caller that reads no construction digest: it is then not
    // computed and stays zero (it hashes every pending contribution, a
    // second pass over the largest table of a build).
    bool construction_digest = true;
};

struct RecurrenceConstruction {
    std::uint32_t strategy = 0;
    std::uint32_t source_slot_count = 0;
    std::uint64_t source_current_count = 0;
    std::uint64_t retained_public_helicity_count = 1;
    std::uint64_t resident_contribution_count = 0;
    std::vector<std::optional<std::uint32_t>> coupling_limits;
    std::vector<LcColorForest> color_states;
    std::vector<RecurrenceCurrent> currents;
    std::vector<FoldedReflectionCertificate> reflection_certificates;
    std::vector<StageConstructionDiagnostics> stages;
    std::vector<std::uint64_t> lane_current_starts;  // the first stage current of each lane
    RecurrenceConstructionTelemetry telemetry;
    Sha256Digest digest{};  // over everything above but the telemetry
    // The closures after the helicity proofs, and the validated program.
    std::shared_ptr<const RecurrenceClosures> closures;
    std::shared_ptr<RecurrenceProgram> program;
};

[[nodiscard]] Result<RecurrenceConstruction> construct_recurrence_program(
    const RecurrenceProcess& process, const RecurrenceTemplateCatalog& catalog, const RecurrenceProgressSink& progress,
    bool collect_telemetry, const RecurrenceConstructionOptions& options = {});

// The coupling limit of every catalogue coupling-order name (sorted bytewise),
// absent where the process sets none. A process limit whose name the catalogue
// does not know is refused, since ignoring it would silently lift the limit.
[[nodiscard]] Result<std::vector<std::optional<std::uint32_t>>> apply_process_coupling_limits(
    const RecurrenceBuilderTables& process, std::span<const std::string_view> coupling_order_names);

// The ways two parents enter a colour witness: as they are (0), and with the
// left (1), the right (2) or both (3) colour words reversed, for each parent
// that proves its reversal and is an adjoint segment of two slots or more.
[[nodiscard]] std::vector<std::uint8_t> parent_reversal_masks(const LcColorForest& left, const LcColorForest& right,
                                                              bool left_proof, bool right_proof);

// The fermion-pairing rules (ids, ascending) whose endpoint pairs cross the
// support, one slot in and one out, exactly once for a coloured fermion
// state and never for any other; empty without a pairing catalogue.
[[nodiscard]] Result<std::vector<std::uint32_t>> fermion_pairing_support(const FermionPairingColumnarInput* pairing,
                                                                         std::int32_t color_representation,
                                                                         bool fermion,
                                                                         std::span<const std::uint32_t> support);

// The values of the result's support present in both parents' supports.
[[nodiscard]] std::vector<std::uint32_t> intersect_pairing_support(std::span<const std::uint32_t> result,
                                                                   std::span<const std::uint32_t> left,
                                                                   std::span<const std::uint32_t> right);

// The digest a folded reflection certificate carries (and finalization checks).
[[nodiscard]] Result<Sha256Digest> pending_reflection_certificate_digest(
    const FoldedReflectionCertificate& certificate);

// The identity digest of a dynamic colour state.
[[nodiscard]] Result<Sha256Digest> dynamic_lc_color_identity_digest(const LcColorForest& state);

}  // namespace corvesta::recurrence
