/*
 * Adapts the prepared on-the-fly catalogue to the plain records and services that the global
 * coupling sweep consumes. Creation copies states, transitions and closures into flat vectors
 * whose positions serve as the indices the sweep hands back, and each service uses such an index
 * to reach the prepared record behind it. Colour forests stay in an interner shared by the
 * services, so the sweep carries only a shape and an id. Combining two colour states goes through
 * a memo keyed by witness class and both parent ids. The entry point at the end builds this
 * adapter for non-explicit policies and passes its view to the resolver.
 */
#include "core/recurrence/on_the_fly/coupling_policy/coupling_grammar.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "core/recurrence/construct/closure_search.hpp"
#include "core/recurrence/construct/contact_orbit.hpp"
#include "core/recurrence/construct/transition_binding.hpp"
#include "core/recurrence/input/input_checks.hpp"
#include "core/recurrence/template/template_input.hpp"
#include "core/recurrence/on_the_fly/construction.hpp"
#include "core/recurrence/on_the_fly/fallible_reserve.hpp"
#include "core/recurrence/on_the_fly/on_the_fly_errors.hpp"
#include "core/recurrence/on_the_fly/query_local.hpp"

namespace corvesta::on_the_fly {
namespace {

using recurrence::construct_detail::PreparedClosure;
using recurrence::construct_detail::PreparedTransition;

PairingLineage to_lineage(const GlobalPairingLineage& g) { return {g.pairs, g.open_endpoint}; }
// Takes an rvalue so that the pair list is moved out of the product, while to_lineage above has to
// copy from its const argument.
GlobalPairingLineage to_global(PairingLineage&& l) { return {std::move(l.completed_pairs), l.open_endpoint}; }

// Closed components in the order the query selector lists its blocks.
bool component_less(const LcColorComponent& a, const LcColorComponent& b) {
    // Kind decides first, and the source word breaks ties lexicographically, so a word that is a
    // prefix of another sorts first: 2,5 comes before 2,5,1. Equal kind and word compare false
    // both ways, which keeps this a valid ordering for std::sort.
    if (a.kind() != b.kind()) return a.kind() < b.kind();
    return std::lexicographical_compare(a.source_word().begin(), a.source_word().end(), b.source_word().begin(),
                                        b.source_word().end());
}

CorvestaError allocation_error(std::string_view reason) {
    return on_the_fly_recurrence_argument_error(fmt::format("global coupling grammar allocation failed: {}", reason));
}

// The coupling-order vector of closure row `id`, one entry per model order
// (the builder's bytewise-ascending names).
Result<std::vector<std::uint32_t>> closure_coupling_orders(const recurrence::RecurrenceTemplateInput& in,
                                                           std::span<const std::string_view> strings,
                                                           std::span<const std::string_view> names, std::uint32_t id) {
    using recurrence::TableColumns;
    const TableColumns closures_table = CORVESTA_TRY(TableColumns::of(in, recurrence::ClosuresTable::name));
    // The row number is checked before the column is indexed, as are the set number and the term
    // range below, because each value read from one table is used as an index into the next.
    if (id >= closures_table.rows())
        return fail(on_the_fly_recurrence_integrity_error("global coupling closure row is absent"));
    const std::uint32_t set = CORVESTA_TRY(closures_table.view<recurrence::ClosuresTable>()).coupling_order_set_id[id];
    const TableColumns ranges_table = CORVESTA_TRY(TableColumns::of(in, recurrence::CouplingOrderRangesTable::name));
    const TableColumns terms_table = CORVESTA_TRY(TableColumns::of(in, recurrence::CouplingOrderTermsTable::name));
    if (set >= ranges_table.rows()) return fail_invalid_argument(fmt::format("coupling-order set {} is absent", set));
    const auto ranges = CORVESTA_TRY(ranges_table.view<recurrence::CouplingOrderRangesTable>());
    const recurrence::CheckedRange r = CORVESTA_TRY(
        recurrence::check_table_range(ranges.start[set], ranges.count[set], terms_table.rows(), "coupling-order set"));
    // Orders that the set does not mention keep power 0. With names QCD, QED and a single term QED
    // to the power 2, the result is 0,2.
    std::vector<std::uint32_t> v(names.size(), 0);
    // An empty set is valid and means all zeros, so the terms table is not viewed for it.
    if (r.end == r.start) return v;
    const auto terms = CORVESTA_TRY(terms_table.view<recurrence::CouplingOrderTermsTable>());
    const auto name = terms.name_string_id;
    const auto power = terms.power;
    for (std::uint64_t i = r.start; i < r.end; ++i) {
        if (name[i] >= strings.size())
            return fail(on_the_fly_recurrence_integrity_error("global coupling closure order name is absent"));
        // The binary search relies on names being in ascending byte order. It yields the insertion
        // point when the name is missing, hence the equality test after the end test. A name
        // listed twice in one set keeps the power of its last term.
        const auto pos = std::lower_bound(names.begin(), names.end(), strings[name[i]]);
        if (pos == names.end() || *pos != strings[name[i]])
            return fail_invalid_argument("coupling-order name disappeared");
        v[static_cast<std::size_t>(pos - names.begin())] = power[i];
    }
    return v;
}

}  // namespace

// Builds the records in two passes: first everything the prepared catalogue holds, then the
// closures' coupling orders from the template tables. Positions in states_ and transitions_ equal
// catalogue positions, which is what lets the services index the catalogue directly with the
// numbers the sweep supplies.
Result<std::unique_ptr<OnTheFlyCouplingGrammar>> OnTheFlyCouplingGrammar::create(
    const recurrence::RecurrenceTemplateCatalog& templates, const OnTheFlyGrammar& grammar,
    const CompactProcessSeed& seed) {
    const auto& catalog = grammar.templates.catalog;
    return guard_allocation(
        [&]() -> Result<std::unique_ptr<OnTheFlyCouplingGrammar>> {
            // The constructor is private, so std::make_unique could not call it.
            std::unique_ptr<OnTheFlyCouplingGrammar> out(new OnTheFlyCouplingGrammar(grammar, seed));
            out->states_.reserve(catalog.states.size());
            for (const auto& s : catalog.states) out->states_.push_back({s.statistics, s.color_representation});
            out->transitions_.reserve(catalog.transitions.size());
            for (const PreparedTransition& t : catalog.transitions) {
                GlobalTransition g;
                g.left_state = t.left_state;
                g.right_state = t.right_state;
                g.left_spin = t.left_spin;
                g.right_spin = t.right_spin;
                g.result_state = t.result_state;
                g.result_spin = t.result_spin;
                g.result_quantum_number_flow_id = t.result_quantum_flow;
                g.coupling_orders = t.coupling_orders;
                for (const auto& w : t.witnesses) g.witnesses.push_back({w.left_shape, w.right_shape});
                // Only the presence of an orbit is recorded here; contact_orbit_applies goes back
                // to the prepared transition for its steps.
                g.has_contact_orbit = t.contact_orbit.has_value();
                out->transitions_.push_back(std::move(g));
            }
            // The closures in catalogue order (the catalogue keys them by input pair).
            for (const auto& [pair, listed] : catalog.closures)
                for (const PreparedClosure& p : listed) out->closure_records_.push_back(&p);
            // Closure indices follow ascending template id instead of the input pair. The stable
            // sort keeps records with equal ids in the order they were collected. The vector holds
            // pointers into the catalogue, so sorting moves no closure.
            std::stable_sort(
                out->closure_records_.begin(), out->closure_records_.end(),
                [](const PreparedClosure* a, const PreparedClosure* b) { return a->template_id < b->template_id; });
            out->closures_.reserve(out->closure_records_.size());
            // Walking the sorted pointers gives closures_ and closure_records_ the same index for
            // the same closure, and the output factor check and closing_slot depend on that.
            // Sorting either one alone afterwards would break it.
            for (const PreparedClosure* p : out->closure_records_) {
                GlobalClosure g;
                g.left_state = p->input_states.first;
                g.right_state = p->input_states.second;
                for (const auto& b : p->bindings) g.bindings.push_back({b.input_states, b.input_helicities});
                for (const auto& w : p->witnesses) g.witnesses.push_back({w.left_shape, w.right_shape});
                out->closures_.push_back(std::move(g));
            }
            // The strings are read once, before the loop, and shared by all closure lookups.
            const recurrence::TemplateCatalogues shared =
                CORVESTA_TRY(recurrence::read_template_catalogs(templates.input));
            for (std::size_t c = 0; c < out->closures_.size(); ++c)
                out->closures_[c].coupling_orders =
                    CORVESTA_TRY(closure_coupling_orders(templates.input, shared.strings, catalog.coupling_order_names,
                                                         out->closure_records_[c]->template_id));
            return out;
        },
        allocation_error);
}

// The shape travels beside the id and is not part of what is interned, so one forest can appear
// with different shapes under the same id.
Result<GlobalColorState> OnTheFlyCouplingGrammar::intern(std::uint32_t shape, LcColorForest state) const {
    const std::uint32_t id = CORVESTA_TRY(interner_.intern(std::move(state)));
    return GlobalColorState{shape, id};
}

Result<const LcColorForest*> OnTheFlyCouplingGrammar::color(const GlobalColorState& state) const {
    // The range test runs on the id as stored, before the cast to 32 bits, so an oversized id is
    // refused instead of being cut down to one that exists.
    if (state.state >= interner_.size())
        return fail(on_the_fly_recurrence_integrity_error("global topology color state is absent"));
    return &interner_.state(static_cast<std::uint32_t>(state.state));
}

// An empty optional means that no source contract exists for this pair of source and current state
// templates, which is an ordinary outcome; a state id beyond the catalogue is an integrity error.
// The forest is seeded from the contract for the given slot, then interned under the current
// state's shape.
Result<std::optional<GlobalColorState>> OnTheFlyCouplingGrammar::source_color(const SourceState& state,
                                                                              std::uint32_t slot) const {
    const auto& sources = grammar_.templates.sources;
    const auto contract = sources.find({state.source_template_id, state.current_state_template_id});
    if (contract == sources.end()) return std::optional<GlobalColorState>();
    const auto& states = grammar_.templates.catalog.states;
    if (state.current_state_template_id >= states.size())
        return fail(on_the_fly_recurrence_integrity_error("global topology result state is absent"));
    LcColorForest color =
        CORVESTA_TRY(lc_source_seed_component(contract->second.seed, slot, contract->second.color_representation));
    return std::optional<GlobalColorState>(
        CORVESTA_TRY(intern(states[state.current_state_template_id].shape, std::move(color))));
}

Result<bool> OnTheFlyCouplingGrammar::contact_orbit_applies(const GlobalTransition&, std::size_t transition,
                                                            const GlobalParent& first,
                                                            const GlobalParent& second) const {
    // The transition is looked up by index, and the record parameter stays unnamed because the
    // orbit step exists only in the prepared transition. Without an orbit there is no restriction
    // and the answer is true.
    const PreparedTransition& t = grammar_.templates.catalog.transitions.at(transition);
    if (!t.contact_orbit) return true;
    // A topology of one slot is a source with its binding; any other is formed.
    const auto side = [](const GlobalParent& p) {
        return recurrence::ParentSideView{p.support, p.current_state_template_id, p.support.size() == 1,
                                          p.support.size() != 1};
    };
    // The mapping itself is dropped, since the sweep needs only to know whether one exists.
    // Failing to find one gives false, while an error in the search is passed on.
    const auto mapping = CORVESTA_TRY(recurrence::map_contact_orbit_parents_to_sides(
        t.contact_orbit->step, side(first), side(second), t.left_state, t.right_state));
    return mapping.has_value();
}

Status OnTheFlyCouplingGrammar::check_transition_output_factor(std::size_t transition) const {
    // The resolved factor is discarded; the call matters for the error it returns when the factor
    // cannot be resolved.
    CORVESTA_TRY(resolve_transition_output_factor(grammar_.templates.catalog.transitions.at(transition).binding));
    return {};
}

Status OnTheFlyCouplingGrammar::check_closure_output_factor(std::size_t closure, std::size_t binding) const {
    // closure indexes the sorted records, not the catalogue's map, and binding follows the order
    // in which create copied that closure's bindings.
    CORVESTA_TRY(resolve_closure_output_factor(closure_records_.at(closure)->bindings.at(binding)));
    return {};
}

Result<std::vector<GlobalPairingLineage>> OnTheFlyCouplingGrammar::pairing_lineage_product(
    const GlobalPairingLineage& first, const GlobalPairingLineage& second, bool keep_open) const {
    const PairingLineage left = to_lineage(first), right = to_lineage(second);
    // The free function works on sets of lineages, so each side is passed as a span of one. The
    // namespace qualifier is required: an unqualified name would find this member and hide the
    // free function. The spans point at the two locals, which live until the call has returned.
    std::vector<PairingLineage> product =
        CORVESTA_TRY(on_the_fly::pairing_lineage_product(seed_, std::span(&left, 1), std::span(&right, 1), keep_open));
    std::vector<GlobalPairingLineage> out;
    out.reserve(product.size());
    for (PairingLineage& l : product) out.push_back(to_global(std::move(l)));
    return out;
}

Result<bool> OnTheFlyCouplingGrammar::is_complete_pairing_lineage(const GlobalPairingLineage& lineage) const {
    return on_the_fly::is_complete_pairing_lineage(seed_, to_lineage(lineage));
}

std::vector<std::int32_t> OnTheFlyCouplingGrammar::apply_flavour_flow_operation(
    std::size_t transition, std::span<const std::int32_t> first, std::span<const std::int32_t> second) const {
    // Flavour flows are i32 in the seed and u32 in the builder's keys: the
    // same four bytes either way, so the parents' flows are read in place
    // (a signed and an unsigned type of one width may alias).
    const auto as_u32 = [](std::span<const std::int32_t> f) {
        return std::span<const std::uint32_t>(reinterpret_cast<const std::uint32_t*>(f.data()), f.size());
    };
    const std::vector<std::uint32_t> result = recurrence::transition_result_flavour_flow(
        grammar_.templates.catalog.transitions.at(transition).binding, false, as_u32(first), as_u32(second));
    // The conversion back to signed wraps modulo 2^32, so negative entries survive the round trip:
    // -1 is read as 4294967295 and returns as -1.
    return std::vector<std::int32_t>(result.begin(), result.end());
}

// Gives witnesses that wire colour identically the same small number, so that the wiring memo can
// share results between transitions. The class is found by comparing a signature of the wiring and
// is then cached per transition and witness.
Result<std::uint32_t> OnTheFlyCouplingGrammar::witness_class(std::size_t transition, std::size_t witness) const {
    const auto& transitions = grammar_.templates.catalog.transitions;
    const LcColorWitness& w = transitions.at(transition).witnesses.at(witness).witness;
    // The outer table is sized on first use, and a row is filled with kNoColor only when its
    // transition is first asked for.
    if (witness_classes_.size() != transitions.size()) witness_classes_.assign(transitions.size(), {});
    std::vector<std::uint32_t>& row = witness_classes_[transition];
    if (row.size() <= witness) row.resize(transitions[transition].witnesses.size(), kNoColor);
    if (row[witness] != kNoColor) return row[witness];
    // Everything result_color_shape reads of the witness.
    const LcColorParentPorts& ports = w.wiring();
    // Presence and value of the result shape take separate entries, so an absent shape (0,0)
    // differs from shape 0 (1,0). The pairing count is needed because the lists that follow are
    // flattened: without it, one pairing of four numbers could read the same as two bindings of
    // two numbers. Anything new that result_color_shape depends on must be added here, or distinct
    // wirings would share a memo entry.
    std::vector<std::uint32_t> signature{w.operation() == LcColorComponentOperation::Close ? 1u : 0u,
                                         w.result_shape_kind() ? 1u : 0u,
                                         w.result_shape_kind().value_or(0),
                                         w.parent_reversal_mask(),
                                         ports.parent_order[0],
                                         ports.parent_order[1],
                                         static_cast<std::uint32_t>(ports.pairings.size())};
    for (const LcColorPortPairing& p : ports.pairings)
        signature.insert(signature.end(), {p.parent_a, p.port_a, p.parent_b, p.port_b});
    for (const LcColorPortBinding& b : ports.result_bindings) signature.insert(signature.end(), {b.parent, b.port});
    // A new signature receives the current number of classes as its id, so ids run 0, 1, 2 and so
    // on. For a known signature emplace inserts nothing and found points at the earlier entry.
    const auto [found, added] =
        witness_class_index_.emplace(std::move(signature), static_cast<std::uint32_t>(witness_class_index_.size()));
    row[witness] = found->second;
    return found->second;
}

std::size_t OnTheFlyCouplingGrammar::wiring_hash(std::uint32_t witness_class, std::uint32_t left,
                                                 std::uint32_t right) noexcept {
    // The key is ordered: left 1, right 2 packs to 0x100000002 and the reverse to 0x200000001.
    // After the multiplication left affects only the upper 32 bits, so the shifts below are needed
    // to bring it down into the low bits that the table mask keeps.
    std::uint64_t h = (std::uint64_t{left} << 32 | right) * 0x9e3779b97f4a7c15ULL;
    h ^= (h >> 29) + witness_class * 0xbf58476d1ce4e5b9ULL;
    return static_cast<std::size_t>(h ^ (h >> 32));
}

// Returns null when the wiring was never computed. A slot whose result is kNoColor is a hit,
// recording that the parents do not combine. The pointer is good only until remember_wiring next
// grows the table.
OnTheFlyCouplingGrammar::WiringSlot* OnTheFlyCouplingGrammar::find_wiring(std::uint32_t witness_class,
                                                                          std::uint32_t left,
                                                                          std::uint32_t right) const {
    // With no slots the mask would wrap to the largest value and the probe would index an empty
    // vector.
    if (wirings_.empty()) return nullptr;
    const std::size_t mask = wirings_.size() - 1;
    // Probing is linear and stops at the first empty slot. It terminates because the table is
    // never more than half full, and no entry is removed, so no gap can open in a probe chain.
    for (std::size_t i = wiring_hash(witness_class, left, right) & mask; wirings_[i].class_plus_one != 0;
         i = (i + 1) & mask) {
        WiringSlot& slot = wirings_[i];
        if (slot.class_plus_one == witness_class + 1 && slot.left == left && slot.right == right) return &slot;
    }
    return nullptr;
}

// Inserts without looking for an existing entry, so the caller must have missed in find_wiring
// first; a repeated insert would waste a slot and raise the count.
void OnTheFlyCouplingGrammar::remember_wiring(std::uint32_t witness_class, std::uint32_t left, std::uint32_t right,
                                              std::uint32_t result) const {
    // Growth happens before the insert. The first call creates 1024 slots, which take 512 wirings;
    // the 513th gives 2 * 513 = 1026 > 1024 and doubles the table to 2048. Sizes stay powers of
    // two, as the mask requires.
    if (2 * (wiring_count_ + 1) > wirings_.size()) {
        std::vector<WiringSlot> slots(std::max<std::size_t>(1024, 2 * wirings_.size()));
        const std::size_t mask = slots.size() - 1;
        for (const WiringSlot& slot : wirings_) {
            if (slot.class_plus_one == 0) continue;
            // Positions depend on the mask, so each entry is hashed again for the larger table.
            // The class is stored plus one and has to be reduced before hashing, to match
            // find_wiring.
            std::size_t i = wiring_hash(slot.class_plus_one - 1, slot.left, slot.right) & mask;
            while (slots[i].class_plus_one != 0) i = (i + 1) & mask;
            slots[i] = slot;
        }
        wirings_ = std::move(slots);
    }
    const std::size_t mask = wirings_.size() - 1;
    std::size_t i = wiring_hash(witness_class, left, right) & mask;
    while (wirings_[i].class_plus_one != 0) i = (i + 1) & mask;
    wirings_[i] = WiringSlot{witness_class + 1, left, right, result};
    ++wiring_count_;
}

Result<std::optional<GlobalColorState>> OnTheFlyCouplingGrammar::result_color_shape(
    std::size_t transition, std::size_t witness, const GlobalColorState& first, const GlobalColorState& second) const {
    const PreparedTransition& t = grammar_.templates.catalog.transitions.at(transition);
    // Both ids are resolved even when the memo already has the answer, which is what guarantees
    // that the casts below lose nothing.
    const LcColorForest* left = CORVESTA_TRY(color(first));
    const LcColorForest* right = CORVESTA_TRY(color(second));
    const auto& states = grammar_.templates.catalog.states;
    // Interned ids are below the interner's size, so they fit in u32.
    const auto l = static_cast<std::uint32_t>(first.state), r = static_cast<std::uint32_t>(second.state);
    const std::uint32_t witness_id = CORVESTA_TRY(witness_class(transition, witness));
    std::uint32_t id = kNoColor;
    if (const WiringSlot* found = find_wiring(witness_id, l, r)) {
        id = found->result;
    } else {
        // Both parent forests are read here, before the result is interned, and are not touched
        // afterwards. An empty result is remembered too, so a pair that does not combine is not
        // tried again.
        std::optional<LcColorForest> result =
            CORVESTA_TRY(t.witnesses.at(witness).witness.result_color_shape(*left, *right));
        if (result) id = CORVESTA_TRY(interner_.intern(std::move(*result)));
        // kNoColor is reserved for an absent result, so a real state that received this id would
        // be mistaken for none.
        if (id == kNoColor && result)
            return fail(on_the_fly_recurrence_integrity_error("global topology color state is absent"));
        remember_wiring(witness_id, l, r, id);
    }
    if (id == kNoColor) return std::optional<GlobalColorState>();
    if (t.result_state >= states.size())
        return fail(on_the_fly_recurrence_integrity_error("global topology result state is absent"));
    // The shape comes from this transition's result state and not from the memo, because
    // transitions sharing a witness class may lead to different states.
    return std::optional<GlobalColorState>(GlobalColorState{states[t.result_state].shape, id});
}

Result<std::optional<std::uint32_t>> OnTheFlyCouplingGrammar::closing_slot(std::size_t closure, std::size_t witness,
                                                                           const GlobalColorState& first,
                                                                           const GlobalColorState& second) const {
    const PreparedClosure& p = *closure_records_.at(closure);
    const LcColorForest* left = CORVESTA_TRY(color(first));
    const LcColorForest* right = CORVESTA_TRY(color(second));
    std::vector<LcColorComponent> closed =
        CORVESTA_TRY(p.witnesses.at(witness).witness.closed_components(*left, *right));
    // The selector matcher compares blocks in a fixed order, so the components are sorted before
    // they are handed over.
    std::sort(closed.begin(), closed.end(), component_less);
    const StructuralSelectorMatch m =
        match_structural_selector_blocks(grammar_.selector_shape_mode, grammar_.reference_anchor_slot, seed_, closed);
    // A closure that the selector does not accept gives an empty optional rather than an error;
    // otherwise the result is the anchor reported by the match.
    if (!m.matches) return std::optional<std::uint32_t>();
    return std::optional<std::uint32_t>(m.closure_anchor);
}

Result<OnTheFlyResolvedCouplingPolicyV1> resolve_on_the_fly_coupling_policy(
    const recurrence::RecurrenceTemplateCatalog& catalog, const OnTheFlyGrammar& grammar,
    const CompactProcessSeed& seed) {
    // The explicit policy is resolved from the seed with an empty grammar, so no adapter is built
    // and no template table is read.
    if (seed.coupling_order_policy == CouplingOrderPolicy::Explicit) return resolve_global_coupling_policy(seed, {});
    // The view carries a pointer to the adapter for its services, so the adapter has to stay alive
    // until the resolver returns.
    const std::unique_ptr<OnTheFlyCouplingGrammar> adapter =
        CORVESTA_TRY(OnTheFlyCouplingGrammar::create(catalog, grammar, seed));
    return resolve_global_coupling_policy(seed, adapter->view());
}

}  // namespace corvesta::on_the_fly
