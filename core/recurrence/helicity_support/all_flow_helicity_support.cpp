/*
 * Computes, for an all-flow-union program, the resolved helicities in which each current,
 * contribution, closure term and finalization can be nonzero, held as bitsets with one bit per
 * helicity. Source choices first span a Cartesian helicity axis, and each spin of a slot gets its
 * bitset on it. A forward pass then carries supports from sources through contributions to
 * currents, closure terms cut them down and seed the demand, and a backward pass keeps only what a
 * closure term still reaches. Both passes rely on parents preceding their consumers in program
 * order.
 */
#include "core/recurrence/helicity_support/all_flow_helicity_support.hpp"

#include <algorithm>
#include <limits>
#include <map>
#include <optional>

#include <fmt/format.h>

#include "core/foundations/checked.hpp"
#include "core/recurrence/construct/recurrence_construction.hpp"
#include "core/recurrence/input/input_checks.hpp"

namespace corvesta::recurrence {
namespace {

// Marks a transition without an input exchange factor; any other value in that column lets its two
// inputs be swapped.
constexpr std::uint32_t kAbsent = kAbsentU32;

CorvestaError support_error(std::string_view text) { return all_flow_helicity_support_error(text); }
template <class... A>
CorvestaError support_error(fmt::format_string<A...> f, A&&... a) {
    return all_flow_helicity_support_error_from_string(fmt::format(f, std::forward<A>(a)...));
}

// Takes a word count, whereas `full_support` takes a number of helicities.
HelicitySupport empty_support(std::uint32_t words) { return HelicitySupport(words, 0); }

// Bits past `n` in the last word stay clear, so that full sets of the same axis compare and
// intersect without stray helicities. For n = 70 there are two words and the last is (1 << 6) - 1
// = 63; for n = 64 the single word keeps all its bits.
HelicitySupport full_support(std::uint32_t n) {
    const std::uint32_t words = (n + 63) / 64;
    HelicitySupport s(words, ~std::uint64_t{0});
    if (n % 64 != 0) s.back() = (std::uint64_t{1} << (n % 64)) - 1;
    return s;
}

// Union in place. `into` never grows: words of `from` beyond its length are ignored, so both sides
// should be sized for the same axis.
void or_into(HelicitySupport& into, const HelicitySupport& from) {
    for (std::size_t w = 0; w < into.size() && w < from.size(); ++w) into[w] |= from[w];
}

// One pooled sequence of the template input: the range at index `id`
// checked against its pool.
template <class Ranges, class Values>
auto catalog_sequence(const RecurrenceTemplateInput& in, std::uint32_t id, std::string_view label)
    -> Result<std::vector<typename decltype(Values::value)::value_type>> {
    const TableColumns ranges_table = CORVESTA_TRY(TableColumns::of(in, Ranges::name));
    const TableColumns values_table = CORVESTA_TRY(TableColumns::of(in, Values::name));
    const auto ids = CORVESTA_TRY(ranges_table.columns<TemplateIdRangeTable>(&TemplateIdRangeTable::id)).id;
    // Ids are dense, meaning that row `id` must store `id` itself. The bound is tested first, so
    // `ids[id]` is never read out of range.
    if (id >= ranges_table.rows() || ids[id] != id) return fail(support_error("{} sequence {} is absent", label, id));
    const auto ranges = CORVESTA_TRY(
        ranges_table.columns<TemplateIdRangeTable>(&TemplateIdRangeTable::start, &TemplateIdRangeTable::count));
    const auto pool = CORVESTA_TRY(values_table.view<Values>()).value;
    const CheckedRange range = CORVESTA_TRY(check_table_range(ranges.start[id], ranges.count[id], pool.size(), label));
    // The result is a copy of the pool's slice, so the caller may keep it without regard to the
    // table views.
    return std::vector<typename decltype(Values::value)::value_type>(
        pool.begin() + static_cast<std::ptrdiff_t>(range.start), pool.begin() + static_cast<std::ptrdiff_t>(range.end));
}

Result<std::vector<std::uint32_t>> catalog_u32_sequence(const RecurrenceTemplateInput& in, std::uint32_t id,
                                                        std::string_view label) {
    return catalog_sequence<U32SequenceRangesTable, U32SequenceValuesTable>(in, id, label);
}

// The two input states and spins of a quantum flow, by input position: `states[k]` and `spins[k]`
// describe the same input.
struct BinaryFlow {
    std::uint32_t states[2] = {};
    std::int32_t spins[2] = {};
};

// The template tables the projection reads, bound once.
struct CatalogView {
    const RecurrenceTemplateInput* input = nullptr;
    TransitionsTable transitions;
    QuantumFlowsTable flows;

    static Result<CatalogView> bind(const RecurrenceTemplateInput& in) {
        CatalogView v;
        // Only the address is kept, so the template input must outlive the view; later sequence
        // lookups go back through it.
        v.input = &in;
        using T = TransitionsTable;
        using Q = QuantumFlowsTable;
        v.transitions =
            CORVESTA_TRY(CORVESTA_TRY(TableColumns::of(in, T::name))
                             .columns<T>(&T::id, &T::input_state_sequence_id, &T::quantum_flow_template_id,
                                         &T::canonical_input_order_sequence_id, &T::input_exchange_factor_id));
        v.flows = CORVESTA_TRY(CORVESTA_TRY(TableColumns::of(in, Q::name))
                                   .columns<Q>(&Q::id, &Q::input_state_sequence_id, &Q::input_spin_sequence_id));
        return v;
    }

    // Resolves both pooled sequences of a flow and insists on exactly two entries in each before
    // they are copied into the fixed arrays.
    Result<BinaryFlow> resolve_binary_quantum_flow(std::uint32_t flow) const {
        if (flow >= flows.id.size() || flows.id[flow] != flow)
            return fail(support_error("quantum flow {} is absent", flow));
        const auto states =
            CORVESTA_TRY(catalog_u32_sequence(*input, flows.input_state_sequence_id[flow], "quantum-flow input state"));
        const auto spins = CORVESTA_TRY((catalog_sequence<I32SequenceRangesTable, I32SequenceValuesTable>(
            *input, flows.input_spin_sequence_id[flow], "quantum-flow input spin")));
        if (states.size() != 2 || spins.size() != 2) return fail(support_error("quantum flow {} is not binary", flow));
        return BinaryFlow{{states[0], states[1]}, {spins[0], spins[1]}};
    }
};

// One source slot: its choices sorted by source state, the set of helicities belonging to each
// crossed spin, and the id of the single source current that owns the slot. The sets are filled
// only once the size of the whole axis is known.
struct SlotDomain {
    std::vector<RuntimeSourceChoice> choices;
    std::map<std::int32_t, HelicitySupport> spins;
    std::uint32_t current = 0;
};

bool is_source(const ProgramCurrent& c) { return c.key.non_source == 0; }

// State shared by the flow checks. It refers to the program without owning it, and `n`, `words`,
// the spin sets and `slot_of_current` must all be filled before `flow_assignment_support` is
// called.
struct Projection {
    const RecurrenceProgram& program;
    std::uint32_t n = 0;
    std::uint32_t words = 0;
    std::vector<SlotDomain> slots;
    std::vector<std::optional<std::uint32_t>> slot_of_current;

    // 6b: the support of (x0, x1) under a flow with inputs (states, spins).
    Result<HelicitySupport> flow_assignment_support(std::uint32_t x0, std::uint32_t x1, const BinaryFlow& flow) const {
        // Starts from every helicity and lets each input with a dynamic spin narrow the set. With
        // two slots of spins -1, +1 in that order, n = 4: slot 0 at +1 holds 0b1100 and slot 1 at
        // -1 holds 0b0101, so a flow with spins (+1, -1) leaves 0b0100, helicity 2.
        HelicitySupport out = full_support(n);
        bool empty = false;
        const std::uint32_t at[2] = {x0, x1};
        for (int k = 0; k < 2; ++k) {
            if (at[k] >= program.currents.size()) return fail(support_error("flow parent current {} is absent", at[k]));
            if (empty) continue;
            const ProgramCurrent& c = program.currents[at[k]];
            // A state mismatch rules out the whole assignment at once, in which case a later
            // position is not examined.
            if (c.key.current_state != flow.states[k]) return empty_support(words);
            const std::int32_t spin = c.key.helicity.value;
            // A non-source current, or a source with a concrete spin, carries one fixed spin: it
            // either matches for all helicities, leaving the set as it is, or for none.
            if (!is_source(c) || spin != kDynamicSourceSpin) {
                if (spin != flow.spins[k]) return empty_support(words);
                continue;
            }
            if (!slot_of_current[at[k]]) return fail(support_error("source current {} has no source axis", at[k]));
            const SlotDomain& slot = slots[*slot_of_current[at[k]]];
            // A dynamic source takes its spin from the helicity, so the flow's spin selects those
            // helicities in which the slot has it.
            const auto found = slot.spins.find(flow.spins[k]);
            if (found == slot.spins.end()) {
                // Empty, but position 1 is still examined (and can fail).
                out = empty_support(words);
                empty = true;
                continue;
            }
            out = intersect_support(out, found->second);
        }
        return out;
    }
};

// 6a: the (x0, x1) pairs of the stored parents that reconstruct the
// transition's input order.
std::vector<std::pair<std::uint32_t, std::uint32_t>> transition_input_assignments(
    std::uint32_t p0, std::uint32_t p1, const RecurrenceProgram& program, const std::vector<std::uint32_t>& inputs,
    const std::vector<std::uint32_t>& order, bool exchange) {
    std::vector<std::pair<std::uint32_t, std::uint32_t>> out;
    // With exchange allowed both orders stand for the same pair, so the stored parents must be
    // ascending; a descending pair yields no assignment, which the caller reports as an error.
    if (exchange && p0 > p1) return out;
    const std::pair<std::uint32_t, std::uint32_t> candidates[2] = {{p0, p1}, {p1, p0}};
    for (const auto& [x0, x1] : candidates) {
        if (x0 >= program.currents.size() || x1 >= program.currents.size()) continue;
        if (program.currents[x0].key.current_state != inputs[0] || program.currents[x1].key.current_state != inputs[1])
            continue;
        if (!exchange) {
            // `order` says which input each stored parent fills. For order {1, 0} the test asks
            // x[1] == p0 and x[0] == p1, so only the candidate (p1, p0) passes. The caller has
            // already checked that `inputs` has two entries and that `order` is a permutation of 0
            // and 1.
            const std::uint32_t x[2] = {x0, x1};
            if (x[order[0]] != p0 || x[order[1]] != p1) continue;
        }
        // Equal parents make both candidates identical; the second is dropped.
        if (!out.empty() && out.front() == std::pair{x0, x1}) continue;
        out.emplace_back(x0, x1);
    }
    return out;
}

// The distinct runtime parent pairs of a closure term's construction proofs.
Result<std::vector<std::pair<std::uint32_t, std::uint32_t>>> closure_proof_parent_pairs(
    const RecurrenceProgram& program, std::uint32_t term) {
    // The first group recorded for the term is the one used.
    const ClosureProofGroup* group = nullptr;
    for (const ClosureProofGroup& g : program.proofs.groups)
        if (g.fields().runtime_term == term) {
            group = &g;
            break;
        }
    if (group == nullptr) return fail(support_error("closure term {} has no proof group", term));
    const CheckedRange range =
        CORVESTA_TRY(check_table_range(group->fields().contribution_start, group->fields().contribution_count,
                                       program.proofs.contributions.size(), "closure support proof contribution"));
    if (range.start == range.end) return fail(support_error("closure term {} proof group is empty", term));
    std::vector<std::pair<std::uint32_t, std::uint32_t>> out;
    for (std::uint64_t i = range.start; i < range.end; ++i) {
        const auto& parents = program.proofs.contributions[i].fields().runtime_parent_ids;
        if (parents.size() != 2)
            return fail(support_error("closure term {} has a non-binary construction proof", term));
        if (!parents[0] || !parents[1]) return fail(support_error("closure term {} proof lacks runtime parents", term));
        const std::pair pair{*parents[0], *parents[1]};
        // Pairs are ordered, so (3, 5) and (5, 3) both stay, while a repeated (3, 5) is kept once,
        // in first-seen order.
        if (std::ranges::find(out, pair) == out.end()) out.push_back(pair);
    }
    return out;
}

}  // namespace

// Adds the common prefix. The text is passed as a format argument, so braces inside it are printed
// as they stand.
CorvestaError all_flow_helicity_support_error(std::string_view text) {
    return CorvestaError::invalid_argument(fmt::format("recurrence all-flow helicity support: {}", text));
}
CorvestaError all_flow_helicity_support_error_from_string(std::string message) {
    return all_flow_helicity_support_error(std::string_view(message));
}

// The result has the length of the shorter operand; words missing on one side count as absent
// helicities.
HelicitySupport intersect_support(const HelicitySupport& a, const HelicitySupport& b) {
    HelicitySupport out(std::min(a.size(), b.size()));
    for (std::size_t w = 0; w < out.size(); ++w) out[w] = a[w] & b[w];
    return out;
}

// The helicities in which all parents are present. An empty parent list gives the full set, the
// neutral element of intersection.
Result<HelicitySupport> intersect_parent_support(std::span<const std::uint32_t> parents,
                                                 std::span<const HelicitySupport> forward, std::uint32_t n) {
    HelicitySupport out = full_support(n);
    for (const std::uint32_t p : parents) {
        if (p >= forward.size()) return fail(support_error("parent current {} is absent", p));
        out = intersect_support(out, forward[p]);
    }
    return out;
}

Result<AllFlowHelicitySupport> project_all_flow_helicity_support(const RecurrenceProgram& program,
                                                                 const RecurrenceTemplateCatalog& catalog) {
    // 1. Preconditions.
    if (program.strategy != kAllFlowUnion) return fail(support_error("projection requires an all-flow-union program"));
    // A destination with a fixed helicity, like a replay target, has no place on an axis that
    // covers every helicity at once.
    const bool fixed =
        std::ranges::any_of(program.destinations, [](const auto& d) { return d.resolved_helicity.has_value(); });
    if (!program.replay_targets.empty() || fixed)
        return fail(
            support_error("physical all-flow support must not use topology replay or fixed-helicity destinations"));
    const std::size_t currents = program.currents.size();
    // The number of source currents is also the number of slots, so slot numbers must run from 0
    // to `sources` - 1 with one owner each.
    const std::size_t sources = static_cast<std::size_t>(std::ranges::count_if(program.currents, is_source));
    if (currents == 0 || sources == 0) return fail(support_error("all-flow program has no source currents"));

    // 2. Source slots.
    Projection pr{program, 0, 0, {}, {}};
    pr.slots.resize(sources);
    std::vector<bool> owned(sources, false);
    for (const ProgramCurrent& c : program.currents) {
        if (!is_source(c)) continue;
        if (c.key.support.size() != 1)
            return fail(support_error("source current {} does not own exactly one source slot", c.id));
        const std::uint32_t slot = c.key.support[0];
        if (slot >= sources) return fail(support_error("source current {} uses non-dense source slot {}", c.id, slot));
        if (owned[slot]) return fail(support_error("source slot {} has more than one all-flow dispatch current", slot));
        if (c.key.binding.kind != kSourceBindingRuntimeDispatch)
            return fail(support_error("source current {} has no runtime dispatch binding", c.id));
        std::vector<RuntimeSourceChoice> choices = runtime_source_choices(c.key.binding);
        if (choices.empty()) return fail(support_error("source current {} has no runtime source choices", c.id));
        // The dynamic marker means "read the spin from the helicity" in `flow_assignment_support`,
        // so a choice must name a concrete spin to be usable as a key of the spin sets.
        if (std::ranges::any_of(choices, [](const auto& x) { return x.crossed_spin == kDynamicSourceSpin; }))
            return fail(support_error("source slot {} has a non-concrete crossed-spin choice", slot));
        // Sorting fixes the digit order of the slot, so helicity numbers do not depend on the
        // order in which the binding lists its choices. It also brings equal source states
        // together for the neighbour check below.
        std::ranges::stable_sort(choices, {}, &RuntimeSourceChoice::source_state);
        for (std::size_t i = 1; i < choices.size(); ++i)
            if (choices[i].source_state == choices[i - 1].source_state)
                return fail(support_error("source slot {} repeats a source-state choice", slot));
        owned[slot] = true;
        pr.slots[slot] = SlotDomain{std::move(choices), {}, c.id};
    }
    for (std::size_t s = 0; s < sources; ++s)
        if (!owned[s]) return fail(support_error("source slot {} is absent", s));

    // 3. The axis.
    std::uint64_t product = 1;
    // Slots with 2, 2 and 3 choices give 12 helicities. No slot is empty here, so the product is
    // at least 1.
    for (const SlotDomain& s : pr.slots) {
        const auto next = checked_mul(product, static_cast<std::uint64_t>(s.choices.size()));
        if (!next) return fail(support_error("resolved-helicity Cartesian product exceeds u64"));
        product = *next;
    }
    // The axis must have exactly the size the program retained; otherwise bit numbers would not
    // line up with its public helicities.
    if (product != program.retained_public_helicity_count)
        return fail(support_error("runtime source choices span {} helicities, expected {}", product,
                                  program.retained_public_helicity_count));
    pr.n = CORVESTA_TRY(
        narrow_u32_or(product, [] { return support_error("resolved-helicity count exceeds the u32 sidecar domain"); }));
    pr.words = static_cast<std::uint32_t>((product + 63) / 64);

    // 4. Spin maps, by one odometer walk (the last slot fastest).
    for (SlotDomain& s : pr.slots)
        for (const RuntimeSourceChoice& c : s.choices) s.spins.try_emplace(c.crossed_spin, empty_support(pr.words));
    // `digit[s]` is the current choice of slot `s`. With 2 and 3 choices, helicity 4 has digits
    // (1, 1) and helicity 5 has (1, 2).
    std::vector<std::size_t> digit(sources, 0);
    for (std::uint64_t h = 0; h < product; ++h) {
        // Each helicity sets one bit per slot, so the spin sets of a slot are disjoint and
        // together cover the axis.
        for (std::size_t s = 0; s < sources; ++s)
            pr.slots[s].spins[pr.slots[s].choices[digit[s]].crossed_spin][h / 64] |= std::uint64_t{1} << (h % 64);
        // Carries from the last slot towards the first: a digit that is still in range ends the
        // carry, a digit that runs over returns to 0 and passes it on.
        for (std::size_t s = sources; s-- > 0;) {
            if (++digit[s] < pr.slots[s].choices.size()) break;
            digit[s] = 0;
        }
    }

    // 5. Slot of current.
    pr.slot_of_current.assign(currents, std::nullopt);
    // Current ids are not compared with their row numbers until the forward pass is prepared,
    // hence the bound before the store.
    for (std::uint32_t s = 0; s < sources; ++s)
        if (pr.slots[s].current < currents) pr.slot_of_current[pr.slots[s].current] = s;

    const CatalogView cat = CORVESTA_TRY(CatalogView::bind(catalog.input));
    AllFlowHelicitySupport out;
    out.resolved_helicity_count = pr.n;
    out.current_forward_support.assign(currents, empty_support(pr.words));
    // Everything starts empty, so an entry that no later step writes reads as present in no
    // helicity.
    out.contribution_support.assign(program.contributions.size(), empty_support(pr.words));

    // 6. Forward pass.
    const std::size_t contributions = program.contributions.size();
    // IDs are the builder's dense row numbers; they are still bounded here
    // so that no program can steer a store outside the lists.
    for (std::size_t i = 0; i < currents; ++i)
        if (program.currents[i].id != i)
            return fail(support_error("parent current {} is absent", program.currents[i].id));
    for (std::size_t i = 0; i < program.closure_terms.size(); ++i)
        if (program.closure_terms[i].id != i)
            return fail(support_error("closure term {} has no proof group", program.closure_terms[i].id));
    // One sweep is enough because parents come first; a parent placed after its consumer would
    // still have an empty set here and would wipe out the contribution.
    for (const ProgramCurrent& c : program.currents) {
        if (is_source(c)) {
            // A source exists in every helicity. Which spin it has in each of them is decided
            // later, by the flow of the contribution that uses it.
            out.current_forward_support[c.id] = full_support(pr.n);
            continue;
        }
        const CheckedRange range = CORVESTA_TRY(check_table_range(
            c.contribution_offset, c.contribution_count, contributions, "current helicity-support contribution"));
        // A current is present wherever at least one of its contributions is, hence the union; a
        // non-source current without contributions ends up empty.
        HelicitySupport accumulated = empty_support(pr.words);
        for (std::uint64_t r = range.start; r < range.end; ++r) {
            const std::uint32_t id = static_cast<std::uint32_t>(r);
            if (id >= contributions || program.contributions[id].id != id)
                return fail(support_error("contribution {} is absent", id));
            const ProgramContribution& k = program.contributions[id];
            if (k.parents.size() != 2) return fail(support_error("contribution {} is not binary", id));
            const std::uint32_t t = k.transition;
            if (t >= cat.transitions.id.size() || cat.transitions.id[t] != t)
                return fail(support_error("transition {} is absent", t));
            // `field1` holds the contribution's own quantum-flow id; it must agree with the
            // transition's, since the flow is resolved from it below.
            if (cat.transitions.quantum_flow_template_id[t] != k.field1)
                return fail(support_error("contribution {} quantum-flow witness disagrees with transition {}", id, t));
            const auto inputs = CORVESTA_TRY(
                catalog_u32_sequence(*cat.input, cat.transitions.input_state_sequence_id[t], "transition input state"));
            if (inputs.size() != 2) return fail(support_error("transition {} is not binary", t));
            const auto order = CORVESTA_TRY(catalog_u32_sequence(
                *cat.input, cat.transitions.canonical_input_order_sequence_id[t], "transition canonical input order"));
            // Any other pair, such as {0, 0}, would leave an input unassigned, and larger entries
            // would index past the two inputs.
            if (order != std::vector<std::uint32_t>{0, 1} && order != std::vector<std::uint32_t>{1, 0})
                return fail(support_error("transition {} canonical input order is not binary", t));
            const auto assignments =
                transition_input_assignments(k.parents[0], k.parents[1], program, inputs, order,
                                             cat.transitions.input_exchange_factor_id[t] != kAbsent);
            if (assignments.empty())
                return fail(
                    support_error("contribution {} parents cannot reconstruct transition {} input order", id, t));
            const BinaryFlow flow = CORVESTA_TRY(cat.resolve_binary_quantum_flow(k.field1));
            const HelicitySupport parents =
                CORVESTA_TRY(intersect_parent_support(k.parents, out.current_forward_support, pr.n));
            // Either order of the inputs may realise the flow, so the assignments are united
            // before they are cut with the parents' presence: accepted 0b0110 and parents 0b0011
            // leave 0b0010.
            HelicitySupport accepted = empty_support(pr.words);
            for (const auto& [x0, x1] : assignments)
                or_into(accepted, CORVESTA_TRY(pr.flow_assignment_support(x0, x1, flow)));
            out.contribution_support[id] = intersect_support(parents, accepted);
            or_into(accumulated, out.contribution_support[id]);
        }
        out.current_forward_support[c.id] = std::move(accumulated);
    }

    // 7. Closure terms, and the backward supports they start.
    std::vector<HelicitySupport> backward(currents, empty_support(pr.words));
    out.closure_support.assign(program.closure_terms.size(), empty_support(pr.words));
    for (const RuntimeClosureTerm& term : program.closure_terms) {
        HelicitySupport support =
            CORVESTA_TRY(intersect_parent_support(term.parents, out.current_forward_support, pr.n));
        // Without a quantum flow the parents' common presence is the whole condition. With one,
        // the parent pairs come from the construction proofs and each is tested against the flow.
        if (term.quantum_flow) {
            const BinaryFlow flow = CORVESTA_TRY(cat.resolve_binary_quantum_flow(*term.quantum_flow));
            const auto pairs = CORVESTA_TRY(closure_proof_parent_pairs(program, term.id));
            HelicitySupport accepted = empty_support(pr.words);
            for (const auto& [x0, x1] : pairs)
                or_into(accepted, CORVESTA_TRY(pr.flow_assignment_support(x0, x1, flow)));
            support = intersect_support(support, accepted);
        }
        for (const std::uint32_t p : term.parents)
            if (p < currents) or_into(backward[p], support);
        out.closure_support[term.id] = std::move(support);
    }

    // 8. Backward pass: every consumer comes later in program order.
    out.current_support.assign(currents, empty_support(pr.words));
    // In reverse order, `backward[c.id]` is complete when its current is reached, as all consumers
    // have already added their demand.
    for (std::size_t i = currents; i-- > 0;) {
        const ProgramCurrent& c = program.currents[i];
        // Kept are the helicities that can be built and are also needed: forward 0b0110 with
        // backward 0b0011 leaves 0b0010.
        out.current_support[c.id] = intersect_support(backward[c.id], out.current_forward_support[c.id]);
        if (is_source(c)) continue;
        const CheckedRange range = CORVESTA_TRY(check_table_range(
            c.contribution_offset, c.contribution_count, contributions, "backward helicity-support contribution"));
        for (std::uint64_t r = range.start; r < range.end; ++r) {
            // Narrows the forward result in place to its final value before passing it to the
            // parents, so a parent is asked only for helicities this contribution really uses.
            HelicitySupport& k = out.contribution_support[r];
            k = intersect_support(k, out.current_support[c.id]);
            for (const std::uint32_t p : program.contributions[r].parents)
                if (p < currents) or_into(backward[p], k);
        }
    }

    // 9. Finalizations.
    out.finalization_support.assign(program.finalizations.size(), empty_support(pr.words));
    // A finalization inherits the final support of its current; one whose current is out of range
    // keeps the empty set.
    for (const ProgramFinalization& f : program.finalizations)
        if (f.id < out.finalization_support.size() && f.current < currents)
            out.finalization_support[f.id] = out.current_support[f.current];

    // 10. Frozen: no spare capacity.
    for (auto* list : {&out.current_forward_support, &out.current_support, &out.contribution_support,
                       &out.finalization_support, &out.closure_support})
        list->shrink_to_fit();
    return out;
}

}  // namespace corvesta::recurrence
