/*
 * Builds, combines and numbers colour states, each a list of strands (words of source slots) and a
 * list of ports naming strand ends. The create() functions check their input and bring it to one
 * form, and the states made by reversal, wiring and seeding all pass through
 * LcColorForest::create. A witness first reverses the parents its mask names, then has
 * LcColorWiring::apply join strands at paired ports, close strands into traces and expose the
 * bound ports of the child. Wiring works in tables shared by the calls of one thread and renumbers
 * ports after each join, so the pairings must be handled before the result bindings. The interner
 * gives equal states one ID by hash and comparison.
 */
#include "core/recurrence/color/color.hpp"

#include <algorithm>
#include <limits>
#include <unordered_set>

#include <fmt/format.h>

namespace corvesta {
namespace {

// 2^32, one past the largest u32. List sizes are held below it so that each index fits a u32, and
// as an interner capacity it allows the IDs 0 to 4294967295.
constexpr std::uint64_t kU32Domain = std::uint64_t{1} << 32;

// Start of the lexicographically least rotation of a word (two-candidate
// scan; the word's slots are compared as unsigned 32-bit numbers).
std::size_t least_rotation_start(std::span<const std::uint32_t> word) {
    // The word must not be empty, as the result is taken modulo `n`. For {3, 1, 2} the starts (i,
    // j) go from (0, 1) to (2, 1) to (3, 1); `i` has then run off the end, and start 1 gives {1,
    // 2, 3}.
    const std::size_t n = word.size();
    std::size_t i = 0;
    std::size_t j = 1;
    std::size_t k = 0;
    while (i < n && j < n && k < n) {
        const std::uint32_t a = word[(i + k) % n];
        const std::uint32_t b = word[(j + k) % n];
        // The two rotations agree so far, so only the compared length grows. If it reaches `n` the
        // rotations are equal and either start will do.
        if (a == b) {
            ++k;
            continue;
        }
        // Rotation `i` loses after `k` equal slots. The starts i+1 to i+k lose in the same way to
        // the matching starts after `j`, so all k+1 are skipped at once, which keeps the scan
        // linear.
        if (a > b) {
            i = i + k + 1;
            // The candidates must stay different: a start compared with itself would agree to the
            // end and stop the scan before other starts had been tried.
            if (i == j) ++i;
        } else {
            j = j + k + 1;
            if (j == i) ++j;
        }
        k = 0;
    }
    // A candidate that ran past the word has lost, so the smaller one is the answer.
    return std::min(i, j) % n;
}

// The words and port lists of a colour state are a few entries long, and the
// construction builds hundreds of thousands of states: up to this many
// entries a scan of the earlier ones finds a repeat without the node a hash
// set allocates for each entry; longer lists (only a hand-made or hostile
// input has them) are sorted or hashed, so no check is quadratic in them.
constexpr std::size_t kShortListLimit = 32;

bool has_repeated_slot(std::span<const std::uint32_t> slots) {
    // At most 32 * 31 / 2 = 496 comparisons, with no allocation. Empty and one-entry lists skip
    // the loop and have no repeat.
    if (slots.size() <= kShortListLimit) {
        for (std::size_t i = 1; i < slots.size(); ++i)
            for (std::size_t j = 0; j < i; ++j)
                if (slots[i] == slots[j]) return true;
        return false;
    }
    // Sorts a copy because the order of the caller's slots has meaning. Equal slots then lie side
    // by side, and one pass finds them.
    std::vector<std::uint32_t> sorted(slots.begin(), slots.end());
    std::sort(sorted.begin(), sorted.end());
    return std::adjacent_find(sorted.begin(), sorted.end()) != sorted.end();
}

// The shifted seed enters each step, so the order in which values are mixed matters. Where
// std::size_t is narrower than 64 bits, the cast keeps only the low bits.
inline void hash_mix(std::size_t& seed, std::uint64_t value) {
    seed ^= static_cast<std::size_t>(value + 0x9e3779b97f4a7c15ull + (seed << 6) + (seed >> 2));
}

}  // namespace

// ---- Components and forests ------------------------------------------------

Result<LcColorComponent> LcColorComponent::create(LcComponentKind kind, std::vector<std::uint32_t> source_word) {
    if (source_word.empty()) return fail_invalid_argument("an LC color component cannot have an empty source word");
    if (source_word.size() >= kU32Domain) return fail_invalid_argument("LC color component exceeds the u32 ABI domain");
    if (has_repeated_slot(source_word))
        return fail_invalid_argument("an LC color component cannot contain a source slot more than once");
    // A trace is a cycle with no first slot, so one rotation is picked to stand for all: {3, 1, 2}
    // and {2, 3, 1} both become {1, 2, 3} and compare equal. The words of other kinds keep their
    // order, since their two ends are distinct.
    if (kind == LcComponentKind::Trace && source_word.size() > 1) {
        const std::size_t start = least_rotation_start(source_word);
        std::rotate(source_word.begin(), source_word.begin() + static_cast<std::ptrdiff_t>(start), source_word.end());
    }
    // Asks for the spare capacity of the caller's vector to be given back, as states may be kept
    // for long; the library is free to ignore this.
    source_word.shrink_to_fit();
    return LcColorComponent(kind, std::move(source_word));
}

void write_diagnostic(DiagnosticWriter& w, const LcColorComponent& component) {
    const std::vector<std::uint32_t> slots(component.source_word().begin(), component.source_word().end());
    write_record(w, diagnostic_names::kLCColorComponent.type, diagnostic_names::kLCColorComponent.fields,
                 static_cast<std::uint8_t>(component.kind()), slots);
}

Result<LcColorForest> LcColorForest::create(std::uint32_t shape_kind, std::vector<LcColorPort> result_ports,
                                            std::vector<LcColorComponent> components) {
    if (components.size() >= kU32Domain) return fail_invalid_argument("LC color forest exceeds the u32 ABI domain");
    {
        // Each component has already refused repeats within its own word. This pass over all words
        // together finds a slot shared by two components.
        std::size_t slot_count = 0;
        for (const LcColorComponent& component : components) slot_count += component.source_word().size();
        // Up to 32 slots are gathered on the stack and more than that in the vector. The array is
        // not initialised, and only its first `filled` entries may be read.
        std::array<std::uint32_t, kShortListLimit> short_slots;
        std::vector<std::uint32_t> long_slots;
        if (slot_count > kShortListLimit) long_slots.reserve(slot_count);
        std::size_t filled = 0;
        for (const LcColorComponent& component : components)
            for (const std::uint32_t slot : component.source_word()) {
                if (slot_count > kShortListLimit) long_slots.push_back(slot);
                else short_slots[filled++] = slot;
            }
        const std::span<const std::uint32_t> slots = slot_count > kShortListLimit
                                                         ? std::span<const std::uint32_t>(long_slots)
                                                         : std::span<const std::uint32_t>(short_slots.data(), filled);
        if (has_repeated_slot(slots))
            return fail_invalid_argument("a dynamic LC color state cannot duplicate colored source slots");
    }
    // Each port is checked in turn, so the first faulty port names the fault.
    std::unordered_set<std::uint64_t> endpoints;
    // Chosen once for the whole list: short lists compare each port with the earlier ones and
    // leave `endpoints` empty, longer ones go through the set.
    const bool short_ports = result_ports.size() <= kShortListLimit;
    for (std::size_t i = 0; i < result_ports.size(); ++i) {
        const LcColorPort& port = result_ports[i];
        // The range test must come before the kind test, which uses the port's component as an
        // index.
        if (port.component >= components.size())
            return fail_invalid_argument("LC color result port is outside the color forest");
        // A trace is closed and has no end left to which a port could be bound.
        if (components[port.component].kind() == LcComponentKind::Trace)
            return fail_invalid_argument("a closed LC trace cannot expose a result port");
        // The set's key puts the end in the low 8 bits and the component above it: component 3,
        // end 1 gives 3 * 256 + 1 = 769. The cast to 64 bits comes before the shift, so a large
        // component number loses no bits.
        const bool repeated =
            short_ports ? std::any_of(result_ports.begin(), result_ports.begin() + static_cast<std::ptrdiff_t>(i),
                                      [&](const LcColorPort& earlier) { return earlier == port; })
                        : !endpoints.insert((static_cast<std::uint64_t>(port.component) << 8) | port.end).second;
        if (repeated) return fail_invalid_argument("two LC color result ports cannot bind the same strand endpoint");
    }
    LcColorForest forest;
    // The component is recorded only when all ports lie on one strand; with no ports, or with
    // ports on several strands, it stays unset. The test for an empty list is needed because
    // all_of holds for one, and front() would then have no element to read. This must also run
    // before the ports are moved away below.
    if (!result_ports.empty() && std::all_of(result_ports.begin(), result_ports.end(), [&](const LcColorPort& p) {
            return p.component == result_ports.front().component;
        }))
        forest.port_component_ = result_ports.front().component;
    forest.result_ports_ = std::move(result_ports);
    forest.components_ = std::move(components);
    forest.shape_kind_ = shape_kind;
    return forest;
}

// Gives the state read backwards: the order of the components, each word, the order of the ports
// and the end each port names are all reversed. The shape kind is carried over.
Result<LcColorForest> LcColorForest::from_components(const LcColorForest& state) {
    const std::size_t count = state.components_.size();
    std::vector<LcColorComponent> components;
    components.reserve(count);
    for (std::size_t i = count; i-- > 0;) {
        const LcColorComponent& old = state.components_[i];
        std::vector<std::uint32_t> word(old.source_word().rbegin(), old.source_word().rend());
        // create() turns a reversed trace back to its least rotation: {1, 2, 3} reversed is {3, 2,
        // 1}, which is kept as {1, 3, 2}.
        components.push_back(CORVESTA_TRY(LcColorComponent::create(old.kind(), std::move(word))));
    }
    std::vector<LcColorPort> ports;
    ports.reserve(state.result_ports_.size());
    // Ports are listed in reverse too, so with two ports, port 0 of the new state comes from port
    // 1 of the old. Pairings made for a reversed parent must count its ports in this new order.
    for (std::size_t i = state.result_ports_.size(); i-- > 0;) {
        const LcColorPort& old = state.result_ports_[i];
        // A port naming no component (impossible in a valid state) is left for create() to refuse.
        const std::uint32_t component =
            old.component < count ? static_cast<std::uint32_t>(count - 1 - old.component) : old.component;
        // Reading a strand backwards exchanges its start and end. With two components, the port
        // {0, 1} becomes {1, 0}.
        ports.push_back({component, static_cast<std::uint8_t>(1 - old.end)});
    }
    return create(state.shape_kind_, std::move(ports), std::move(components));
}

// Gives a word only when the state is a single adjoint segment. The span looks into this forest's
// own storage and must not be used after the forest is gone or changed.
std::optional<std::span<const std::uint32_t>> LcColorForest::adjoint_word() const noexcept {
    if (components_.size() != 1 || components_.front().kind() != LcComponentKind::AdjointSegment) return std::nullopt;
    return components_.front().source_word();
}

// Each list's length is mixed in ahead of its entries, so the same slots split differently among
// components feed different values to the hash. Ports and components are mixed in order, since
// states that differ only in that order are numbered differently by wiring.
std::size_t LcColorForest::hash() const noexcept {
    std::size_t seed = 0x51ed27u;
    hash_mix(seed, shape_kind_);
    // Bit 32 marks that a component is present, so component 0 enters as 2^32 and cannot be taken
    // for the 0 of an unset one.
    hash_mix(seed, port_component_ ? (std::uint64_t{1} << 32) | *port_component_ : 0);
    hash_mix(seed, result_ports_.size());
    for (const LcColorPort& port : result_ports_)
        hash_mix(seed, (static_cast<std::uint64_t>(port.component) << 8) | port.end);
    hash_mix(seed, components_.size());
    for (const LcColorComponent& component : components_) {
        // The kind sits from bit 40 upwards, clear of the word's length, which create() holds
        // below 2^32.
        hash_mix(seed, static_cast<std::uint64_t>(component.kind()) << 40 | component.source_word().size());
        for (const std::uint32_t slot : component.source_word()) hash_mix(seed, slot);
    }
    return seed;
}

// ---- Parent ports and wiring -------------------------------------------------

Result<LcColorParentPorts> LcColorParentPorts::create(std::array<std::uint8_t, 2> parent_order,
                                                      std::vector<LcColorPortPairing> pairings,
                                                      std::vector<LcColorPortBinding> result_bindings) {
    if (!(parent_order == std::array<std::uint8_t, 2>{0, 1} || parent_order == std::array<std::uint8_t, 2>{1, 0}))
        return fail_invalid_argument("LC color component parent order must be [0, 1] or [1, 0]");
    // One set serves both the pairings and the bindings, so a port can be used once in all.
    // Whether the named parents and ports exist cannot be known here; consume_port() checks that
    // when the wiring meets real parents.
    std::unordered_set<std::uint16_t> used;
    // The parent goes in the high byte and the port in the low one: parent 1, port 2 gives 258.
    const auto key = [](std::uint8_t parent, std::uint8_t port) {
        return static_cast<std::uint16_t>(parent << 8 | port);
    };
    for (const LcColorPortPairing& pairing : pairings) {
        const std::uint16_t a = key(pairing.parent_a, pairing.port_a);
        const std::uint16_t b = key(pairing.parent_b, pairing.port_b);
        // Tested before the set is touched, so that a self-pairing gets its own message and is not
        // reported as a port used by two pairings.
        if (a == b) return fail_invalid_argument("an LC color port cannot be paired with itself");
        if (!used.insert(a).second || !used.insert(b).second)
            return fail_invalid_argument("an LC color parent port is consumed by more than one pairing");
    }
    for (const LcColorPortBinding& binding : result_bindings)
        if (!used.insert(key(binding.parent, binding.port)).second)
            return fail_invalid_argument("an LC color parent port is both paired and exposed as a result port");
    return LcColorParentPorts{parent_order, std::move(pairings), std::move(result_bindings)};
}

namespace {

// A working copy of a parent's port. `component` counts in the combined list of both parents, and
// it and `end` are rewritten as joins move or reverse the strand.
struct WiringPort {
    std::uint32_t component;
    std::uint8_t end;
    bool consumed;
};

// Finds a port by parent and position and marks it used. The pointer stays good while the tables
// are not resized, which holds in apply() once they have been filled.
Result<WiringPort*> consume_port(std::array<std::vector<WiringPort>, 2>& tables, std::uint8_t parent,
                                 std::uint8_t port) {
    // The parent number is tested first, since it is the index used by the second test.
    if (parent > 1 || port >= tables[parent].size())
        return fail_invalid_argument("LC color wiring references an absent parent result port");
    WiringPort& entry = tables[parent][port];
    if (entry.consumed) return fail_invalid_argument("LC color wiring consumes one parent result port twice");
    entry.consumed = true;
    return &entry;
}

// Goes through create() so that a reversed trace is rotated into its standard form again.
Result<LcColorComponent> reversed_component(const LcColorComponent& component) {
    std::vector<std::uint32_t> word(component.source_word().rbegin(), component.source_word().rend());
    return LcColorComponent::create(component.kind(), std::move(word));
}

// A component of the child being wired: a parent's, borrowed (most come
// through unchanged and are copied once, into the child), or one a join or
// a closure made. A joined strand is read where it lies, never copied.
struct WiredComponent {
    // Points into a parent forest, which must outlive the wiring. In an entry whose strand was
    // joined into another, both members are empty and get() must not be called.
    const LcColorComponent* parent = nullptr;
    std::optional<LcColorComponent> made;

    // A component made by the wiring takes the place of the borrowed one, so later pairings read
    // the strand as it has become.
    [[nodiscard]] const LcColorComponent& get() const { return made ? *made : *parent; }
};

// The wiring's working tables, kept per thread and reused: a sweep wires
// colour states by the million, and these were most of each wiring's
// allocations. Nothing in them outlives one apply().
struct WiringScratch {
    // After a call the entries may still point into that call's parents; the next one clears the
    // list before reading it.
    std::vector<WiredComponent> components;
    std::array<std::vector<WiringPort>, 2> tables;
    std::vector<bool> taken;
    std::vector<std::uint32_t> new_index;
};

// One table set per thread means that a wiring must not be started on the same thread while
// another still holds these references. The functions apply() calls do not start one.
WiringScratch& wiring_scratch() {
    thread_local WiringScratch scratch;
    return scratch;
}

// Appends the strand's word, read backwards when `reverse`. A component's
// reversed word is a valid word of its kind; only a trace's is then turned
// to its least rotation, which the component's own constructor does.
Status append_strand(std::vector<std::uint32_t>& word, const LcColorComponent& strand, bool reverse) {
    // The strand's storage must not be part of `word`, since growing `word` could move it. apply()
    // passes a fresh vector, which meets this.
    const std::span<const std::uint32_t> slots = strand.source_word();
    if (!reverse) {
        word.insert(word.end(), slots.begin(), slots.end());
    } else if (strand.kind() != LcComponentKind::Trace) {
        word.insert(word.end(), slots.rbegin(), slots.rend());
    } else {
        const LcColorComponent reversed = CORVESTA_TRY(reversed_component(strand));
        word.insert(word.end(), reversed.source_word().begin(), reversed.source_word().end());
    }
    return {};
}

}  // namespace

Result<LcColorForest> LcColorWiring::apply(const LcColorParentPorts& ports, const LcColorForest& left,
                                           const LcColorForest& right, std::uint32_t shape_kind) {
    const std::array<std::uint8_t, 2> order = ports.parent_order;
    // Tested again here because the offsets below rest on it: with an order such as {0, 0} the
    // second parent's components would never enter the combined list.
    if (!(order == std::array<std::uint8_t, 2>{0, 1} || order == std::array<std::uint8_t, 2>{1, 0}))
        return fail_invalid_argument("LC color component parent order must be [0, 1] or [1, 0]");
    const std::array<const LcColorForest*, 2> parents{&left, &right};

    // Components of the parent named first, then of the other; each parent's
    // port table moved into the combined indexing.
    WiringScratch& scratch = wiring_scratch();
    std::vector<WiredComponent>& components = scratch.components;
    components.clear();
    components.reserve(left.components().size() + right.components().size());
    std::array<std::size_t, 2> offset{};
    for (const std::uint8_t p : order) {
        // With the order {1, 0}, two components on the left and three on the right, the right
        // parent takes indices 0 to 2 and the left 3 and 4, so offset[1] is 0 and offset[0] is 3.
        offset[p] = components.size();
        for (const LcColorComponent& component : parents[p]->components())
            components.push_back(WiredComponent{&component, std::nullopt});
    }
    std::array<std::vector<WiringPort>, 2>& tables = scratch.tables;
    std::size_t total_ports = 0;
    // The tables are filled by parent number, not by `order`: in pairings and bindings, parent 0
    // is the left and parent 1 the right, whichever comes first in the combined list.
    for (std::size_t p = 0; p < 2; ++p) {
        tables[p].clear();
        tables[p].reserve(parents[p]->result_ports().size());
        for (const LcColorPort& port : parents[p]->result_ports())
            tables[p].push_back({static_cast<std::uint32_t>(port.component + offset[p]), port.end, false});
        total_ports += tables[p].size();
    }
    // A pairing uses two ports and a binding one, so parents with three ports in all fit one
    // pairing and one binding. As consume_port() refuses to use a port twice, equal totals mean
    // that none is left over.
    if (total_ports != 2 * ports.pairings.size() + ports.result_bindings.size())
        return fail_invalid_argument("LC color wiring does not consume every parent result port exactly once");

    // A joined strand lives on at min(a, b); only max(a, b) is taken.
    std::vector<bool>& taken = scratch.taken;
    taken.assign(components.size(), false);
    const auto live = [&](std::uint32_t index) { return index < components.size() && !taken[index]; };
    for (const LcColorPortPairing& pairing : ports.pairings) {
        WiringPort* first = CORVESTA_TRY(consume_port(tables, pairing.parent_a, pairing.port_a));
        WiringPort* second = CORVESTA_TRY(consume_port(tables, pairing.parent_b, pairing.port_b));
        // These are current indices and ends, not those of the parents: each earlier join has
        // already rewritten the ports that were still unused.
        const std::uint32_t a = first->component;
        const std::uint32_t b = second->component;
        const std::uint8_t ea = first->end;
        const std::uint8_t eb = second->end;
        // Both ports lie on one strand, either from the start or through earlier joins, so pairing
        // them closes that strand into a trace.
        if (a == b) {
            if (ea == eb) return fail_invalid_argument("LC color wiring cannot join the same endpoint of one strand");
            // A trace has no ends, so a port still waiting on this strand would have nothing to
            // name. Both paired ports are marked consumed by now and do not count.
            for (const auto& table : tables)
                for (const WiringPort& port : table)
                    if (!port.consumed && port.component == a)
                        return fail_invalid_argument(
                            "LC color wiring closes a strand that still exposes a result port");
            if (!live(a)) return fail_invalid_argument("LC color wiring closes an absent strand");
            // The word may belong to the very component that is about to be replaced. It is copied
            // into a new vector before `made` is assigned, so the span is not read after its
            // storage has gone.
            const std::span<const std::uint32_t> word = components[a].get().source_word();
            components[a].made = CORVESTA_TRY(
                LcColorComponent::create(LcComponentKind::Trace, std::vector<std::uint32_t>(word.begin(), word.end())));
            continue;
        }
        if (!live(a)) return fail_invalid_argument("LC color wiring joins an absent left strand");
        if (!live(b)) return fail_invalid_argument("LC color wiring joins an absent right strand");
        // The join reads A towards its paired end and B away from its paired end.
        const bool reverse_a = ea == kLcStrandStart;
        const bool reverse_b = eb == kLcStrandEnd;
        // These refer to entries of `components` that are overwritten below, so the word and the
        // kind must be worked out first.
        const LcColorComponent& strand_a = components[a].get();
        const LcColorComponent& strand_b = components[b].get();
        std::vector<std::uint32_t> word;
        word.reserve(strand_a.source_word().size() + strand_b.source_word().size());
        CORVESTA_TRY(append_strand(word, strand_a, reverse_a));
        CORVESTA_TRY(append_strand(word, strand_b, reverse_b));
        // Two adjoint segments join to an adjoint segment; with any other pair of kinds the result
        // is an open string.
        const LcComponentKind kind =
            strand_a.kind() == LcComponentKind::AdjointSegment && strand_b.kind() == LcComponentKind::AdjointSegment
                ? LcComponentKind::AdjointSegment
                : LcComponentKind::OpenString;
        const std::uint32_t kept = std::min(a, b);
        const std::uint32_t dropped = std::max(a, b);
        LcColorComponent joined = CORVESTA_TRY(LcColorComponent::create(kind, std::move(word)));
        components[kept].made = std::move(joined);
        // Emptied so that a strand made earlier is released now. The slot itself stays, because
        // removing it would shift the indices held by the ports.
        components[dropped] = WiredComponent{};
        taken[dropped] = true;
        for (auto& table : tables)
            for (WiringPort& port : table) {
                // Unused ports of both strands now belong to the joined one. If A = {1, 2} was
                // reversed, a port at its end beside slot 2 is at the start of the new word, so
                // its end is flipped along with the strand.
                if (port.consumed || (port.component != a && port.component != b)) continue;
                const bool reversed = port.component == a ? reverse_a : reverse_b;
                port.component = kept;
                if (reversed) port.end = static_cast<std::uint8_t>(1 - port.end);
            }
    }

    std::vector<LcColorPort> result_ports;
    result_ports.reserve(ports.result_bindings.size());
    // Runs after all pairings, when components and ends have settled. The order of the bindings
    // becomes the order of the child's ports, by which later wirings will address them.
    for (const LcColorPortBinding& binding : ports.result_bindings) {
        const WiringPort* port = CORVESTA_TRY(consume_port(tables, binding.parent, binding.port));
        result_ports.push_back({port->component, port->end});
    }
    for (const auto& table : tables)
        for (const WiringPort& port : table)
            if (!port.consumed) return fail_invalid_argument("LC color wiring leaves an unconsumed parent result port");

    std::vector<std::uint32_t>& new_index = scratch.new_index;
    // Maps combined indices to those of the child; the largest u32 stays at the entries that were
    // dropped. If three components were combined and index 1 was joined into 0, then 0 maps to 0
    // and 2 maps to 1.
    new_index.assign(components.size(), std::numeric_limits<std::uint32_t>::max());
    std::vector<LcColorComponent> kept_components;
    kept_components.reserve(components.size());
    for (std::size_t i = 0; i < components.size(); ++i) {
        if (taken[i]) continue;
        new_index[i] = static_cast<std::uint32_t>(kept_components.size());
        WiredComponent& component = components[i];
        // What the wiring made is moved out, as the scratch has no more use for it; what was
        // borrowed is copied, since the parents stay with the caller.
        if (component.made) kept_components.push_back(std::move(*component.made));
        else kept_components.push_back(*component.parent);
    }
    // Until here the ports hold combined indices. The range is tested before `taken` is read, and
    // the translation comes last.
    for (LcColorPort& port : result_ports) {
        if (port.component >= components.size())
            return fail_invalid_argument("LC color result port references an absent component");
        if (taken[port.component]) return fail_invalid_argument("LC color result port references a consumed component");
        port.component = new_index[port.component];
    }
    // create() checks the child as a whole, and thereby refuses parents that share a source slot
    // even when their strands were not joined to each other.
    return LcColorForest::create(shape_kind, std::move(result_ports), std::move(kept_components));
}

// ---- Witnesses and seeds -----------------------------------------------------

Result<LcColorWitness> LcColorWitness::check_contract(
    std::array<std::uint8_t, 2> input_permutation, std::uint8_t parent_reversal_mask,
    LcColorComponentOperation operation, std::optional<LcComponentKind> result_component_kind,
    std::optional<LcComponentRole> result_component_role, std::optional<std::uint32_t> result_shape_kind,
    LcColorParentPorts wiring, ExactComplexRational exact_factor, ProofDigest proof_digest) {
    if (!(input_permutation == std::array<std::uint8_t, 2>{0, 1} ||
          input_permutation == std::array<std::uint8_t, 2>{1, 0}))
        return fail_invalid_argument("LC color witness input permutation must be [0, 1] or [1, 0]");
    // One bit for each parent, so 0 to 3 are the valid masks: 1 reverses the first, 2 the second
    // and 3 both.
    if (parent_reversal_mask >= 4) return fail_invalid_argument("LC color witness has an invalid parent-reversal mask");
    // A complex factor is zero only when both numerators are, so a purely imaginary factor passes.
    if (exact_factor.real.numerator == 0 && exact_factor.imag.numerator == 0)
        return fail_invalid_argument("an executable LC color witness cannot have zero factor");
    // Each operation fixes which of the optional result fields must be set and which must be
    // unset.
    switch (operation) {
        case LcColorComponentOperation::InheritLeft:
        case LcColorComponentOperation::InheritRight:
            // Comparing the optional role with Active also refuses a role that is not set.
            if (!result_shape_kind || result_component_kind || result_component_role != LcComponentRole::Active)
                return fail_invalid_argument("an LC inheritance witness requires an active result role and shape");
            break;
        case LcColorComponentOperation::ConcatenateJoin:
            if (!result_component_kind || !result_component_role || !result_shape_kind)
                return fail_invalid_argument("an LC join witness requires result component, role, and shape contracts");
            break;
        // The result component kind is not tested for a closure, so it may be set or not.
        case LcColorComponentOperation::Close:
            if (result_component_role || result_shape_kind)
                return fail_invalid_argument("an LC closure witness cannot declare an active result color state");
            break;
        case LcColorComponentOperation::ConcatenateKeep:
        case LcColorComponentOperation::Empty:
            if (!result_shape_kind || result_component_kind || result_component_role)
                return fail_invalid_argument("a passive LC witness requires only a result shape contract");
            break;
        // Reached by a number outside the enumeration, as a cast can produce one.
        default: return fail_invalid_argument("LC color witness has an unknown component operation");
    }
    LcColorWitness witness;
    witness.exact_factor_ = exact_factor;
    witness.proof_digest_ = proof_digest;
    witness.wiring_ = std::move(wiring);
    witness.result_shape_kind_ = result_shape_kind;
    witness.input_permutation_ = input_permutation;
    witness.parent_reversal_mask_ = parent_reversal_mask;
    witness.operation_ = operation;
    witness.result_component_kind_ = result_component_kind;
    witness.result_component_role_ = result_component_role;
    return witness;
}

namespace {

// The parents as a witness reads them: a parent whose bit of the mask is set
// is reversed into a state of its own, the other is read where it lies (the
// construction applies witnesses to states it keeps, and copying both parents
// for every application was most of its allocations).
struct OrientedParents {
    // `first` and `second` may point into these two members, so a filled object must not be copied
    // or moved: the pointers would go on naming the old one. orient_parents() therefore fills an
    // object owned by the caller.
    std::optional<LcColorForest> reversed_first;
    std::optional<LcColorForest> reversed_second;
    const LcColorForest* first = nullptr;
    const LcColorForest* second = nullptr;
};

Status orient_parents(OrientedParents& out, std::uint8_t reversal_mask, const LcColorForest& left,
                      const LcColorForest& right) {
    out.first = &left;
    out.second = &right;
    // Bit 0 belongs to the left parent and bit 1 to the right. The mask only turns the parents
    // round and never exchanges them.
    if (reversal_mask & 1u) {
        out.reversed_first.emplace(CORVESTA_TRY(LcColorForest::from_components(left)));
        out.first = &*out.reversed_first;
    }
    if (reversal_mask & 2u) {
        out.reversed_second.emplace(CORVESTA_TRY(LcColorForest::from_components(right)));
        out.second = &*out.reversed_second;
    }
    return {};
}

}  // namespace

Result<std::vector<LcColorComponent>> LcColorWitness::closed_components(const LcColorForest& left,
                                                                        const LcColorForest& right) const {
    if (operation_ != LcColorComponentOperation::Close)
        return fail_invalid_argument("closed-components is available only for an LC closure witness");
    // Declared before the wiring and kept until it returns, because apply() reads any reversed
    // parent from inside this object.
    OrientedParents parents;
    CORVESTA_TRY(orient_parents(parents, parent_reversal_mask_, left, right));
    // The shape kind 0 goes no further: only the components are returned and the child forest is
    // dropped.
    const LcColorForest child = CORVESTA_TRY(LcColorWiring::apply(wiring_, *parents.first, *parents.second, 0));
    // A closure must use up all ports. Bindings in the wiring would expose some, and that is
    // refused here, when the witness is applied.
    if (!child.result_ports().empty()) return fail_invalid_argument("an LC closure leaves an exposed color port");
    return std::vector<LcColorComponent>(child.components().begin(), child.components().end());
}

Result<std::optional<LcColorForest>> LcColorWitness::result_color_shape(const LcColorForest& left,
                                                                        const LcColorForest& right) const {
    if (operation_ == LcColorComponentOperation::Close) {
        // The closure is carried out for its checks alone and its components are dropped. An empty
        // optional then means a valid closure with no active state, while a failed one returns an
        // error.
        CORVESTA_TRY(closed_components(left, right));
        return std::optional<LcColorForest>();
    }
    // Guards the dereference below; of the operations check_contract() accepts, only a closure may
    // lack a shape kind, and that has already returned.
    if (!result_shape_kind_) return fail_invalid_argument("a passive LC witness requires only a result shape contract");
    OrientedParents parents;
    CORVESTA_TRY(orient_parents(parents, parent_reversal_mask_, left, right));
    return std::optional<LcColorForest>(
        CORVESTA_TRY(LcColorWiring::apply(wiring_, *parents.first, *parents.second, *result_shape_kind_)));
}

Result<LcColorForest> lc_source_seed_component(const LcSourceSeed& seed, std::uint32_t source_slot,
                                               std::int32_t representation) {
    // An empty seed gives a state with no strands and no ports, so only the singlet representation
    // can go with it.
    if (seed.operation == LcSourceSeedOperation::Empty) {
        if (representation != kColorSinglet)
            return fail_invalid_argument("an empty LC source seed requires the singlet representation");
        return LcColorForest::create(seed.output_shape_kind, {}, {});
    }
    if (seed.operation != LcSourceSeedOperation::Singleton)
        return fail_internal("an LC source seed has an unknown operation");
    // A validated singleton seed always declares its component kind.
    if (!seed.component_kind) return fail_internal("a singleton LC source seed declares no component kind");
    LcColorComponent component = CORVESTA_TRY(LcColorComponent::create(*seed.component_kind, {source_slot}));
    std::vector<LcColorPort> ports;
    // The representation decides which ends of the one-slot strand are open. The adjoint has both,
    // and their order counts: port 0 is the strand's end and port 1 its start, and pairings refer
    // to them by these numbers.
    switch (representation) {
        case kColorAntifundamental: ports = {{0, kLcStrandStart}}; break;
        case kColorFundamental: ports = {{0, kLcStrandEnd}}; break;
        case kColorAdjoint: ports = {{0, kLcStrandEnd}, {0, kLcStrandStart}}; break;
        default:
            return fail_invalid_argument(
                fmt::format("a singleton LC source seed has unsupported representation {}", representation));
    }
    // The singleton seeds that get this far have at least one port, so a role other than Active,
    // or none at all, would contradict them.
    if (seed.component_role != LcComponentRole::Active)
        return fail_invalid_argument("a colored LC source seed must expose active result ports");
    std::vector<LcColorComponent> components;
    components.push_back(std::move(component));
    return LcColorForest::create(seed.output_shape_kind, std::move(ports), std::move(components));
}

// ---- Interner ----------------------------------------------------------------

DynamicLcColorStateInterner::DynamicLcColorStateInterner(std::uint64_t id_capacity)
    : states_(std::make_unique<std::vector<LcColorForest>>()),
      id_capacity_(std::min<std::uint64_t>(id_capacity, kU32Domain)) {}

template <class State>
Result<std::uint32_t> DynamicLcColorStateInterner::intern_state(State&& state) {
    // Taken first, while the state is whole, since it may be moved from at the end.
    const std::size_t hash = state.hash();
    // The hash only narrows the search; equality with the stored state decides, so two different
    // states with one hash still get different IDs.
    if (const auto found = index_.find(hash, [&](std::size_t id) { return (*states_)[id] == state; }))
        return static_cast<std::uint32_t>(*found);
    const std::uint64_t id = states_->size();
    // Tested only for a new state: when the interner is full, states it already knows still get
    // their IDs.
    if (id >= id_capacity_) return fail_invalid_argument("dynamic LC color-state interner exceeds u32");
    // The ID is the position the state takes in `states_` on the next line, so the two lines must
    // stay together. IDs therefore run from 0 without gaps, in order of first sight.
    index_.insert(hash, id);
    states_->push_back(std::forward<State>(state));
    return static_cast<std::uint32_t>(id);
}

// Copies the state only if it is new; a known one costs just the lookup.
Result<std::uint32_t> DynamicLcColorStateInterner::intern(const LcColorForest& state) { return intern_state(state); }

// Moves the state in if it is new. If an equal one is already held, the caller's object is left as
// it was.
Result<std::uint32_t> DynamicLcColorStateInterner::intern(LcColorForest&& state) {
    return intern_state(std::move(state));
}

}  // namespace corvesta
