/*
 * Builds the query-local recurrence of one decoded query. Control enters at
 * construct_query_local_recurrence, which checks that seed, policy and query belong together and
 * that the query already has its certified closure anchor, then passes the policy's coupling
 * limits to build_query_local_recurrence. That step makes one source current per selected state
 * and sweeps them, or takes an equal sweep from SharedQuerySweeps, then selects closures, finds
 * live currents, tries a projection and traces the chosen graph. Currents, closures and live sets
 * refer to each other by position in the currents vector, so they must be replaced together. Swept
 * data is shared between queries and is not modified after the sweep returns.
 */
#include "core/recurrence/on_the_fly/construction.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "core/foundations/checked.hpp"
#include "core/recurrence/construct/stage_operations.hpp"
#include "core/recurrence/on_the_fly/on_the_fly_errors.hpp"
#include "core/recurrence/on_the_fly/projection.hpp"
#include "core/recurrence/on_the_fly/query_closures.hpp"
#include "core/recurrence/on_the_fly/sweep.hpp"

namespace corvesta::on_the_fly {

namespace {

// Declared ahead because the public wrapper calls it before its body appears. Both unnamed
// namespaces in this source are the same namespace, so the later definition matches this
// declaration.
Result<QueryConstructionOutcome> construct_checked_query(const QueryConstructionInputs& in, DecodedLcQuery query);

// Picks the anchor for a query without colour blocks: the first fermion in seed order, else the
// first source, else 0 when the seed has no sources. That last 0 names no real source, so callers
// still have to check it against the selected sources.
std::uint32_t first_closure_anchor_source(const CompactProcessSeed& seed) {
    for (const SourceAnchor& a : seed.source_anchors)
        if (a.is_fermion) return a.source_slot;
    return seed.source_anchors.empty() ? 0 : seed.source_anchors.front().source_slot;
}

}  // namespace

// Derives the closure anchor from the selector's colour blocks in one of three ways (no blocks, no
// pairing classes, pairing classes), after which a full adjoint trace may override the result. Any
// shape that yields no anchor returns the default, with matches false and anchor 0, so the anchor
// has meaning only when matches is true.
StructuralSelectorMatch match_structural_selector_blocks(std::uint32_t selector_flag, std::uint32_t selector_slot,
                                                         const CompactProcessSeed& seed,
                                                         std::span<const LcColorComponent> blocks) {
    StructuralSelectorMatch no;
    if (!prove_selector_physical_shape(seed, blocks)) return no;
    StructuralSelectorMatch out{true, 0};
    if (blocks.empty()) {
        out.closure_anchor = first_closure_anchor_source(seed);
    } else if (seed.pairing_classes.empty()) {
        // Without pairing classes the last slot of the first block's word closes the query: the
        // word {0, 3, 2} gives anchor 2. An empty word has no last slot, and calling back() on it
        // would be undefined.
        if (blocks.front().source_word().empty()) return no;
        out.closure_anchor = blocks.front().source_word().back();
    } else {
        // With pairing classes the order in which the blocks arrive must not affect the anchor.
        // The words are therefore sorted and then rotated so that the one holding the smallest
        // coloured slot comes first.
        const std::set<std::uint32_t> colored = collect_colored_source_slots(seed);
        if (colored.empty()) return no;
        const std::uint32_t reference = *colored.begin();
        std::vector<std::vector<std::uint32_t>> words;
        for (const LcColorComponent& b : blocks) words.emplace_back(b.source_word().begin(), b.source_word().end());
        std::sort(words.begin(), words.end());
        const auto holder = std::find_if(words.begin(), words.end(), [&](const auto& w) {
            return std::find(w.begin(), w.end(), reference) != w.end();
        });
        if (holder == words.end()) return no;
        // The anchor is the last slot of the word that ends up last. With coloured slots 1 to 4
        // and words {3, 1} and {2, 4}, sorting gives {2, 4}, {3, 1}; the reference slot 1 sits in
        // {3, 1}, so the rotation gives {3, 1}, {2, 4} and the anchor is 4. With a single word the
        // rotation changes nothing and its own last slot is taken.
        std::rotate(words.begin(), holder, words.end());
        if (words.back().empty()) return no;
        out.closure_anchor = words.back().back();
    }
    // When the low bit of the flag is set, a single trace as long as the source list may use the
    // fixed selector slot instead. This needs every source to be adjoint and the slot to be the
    // smallest in the word: for the word {0, 2, 1} and selector slot 0 the anchor becomes 0, where
    // the last-slot rule had given 1. If any condition fails, the anchor found above stands.
    if ((selector_flag & 1u) != 0 && blocks.size() == 1 && blocks.front().kind() == LcComponentKind::Trace &&
        blocks.front().source_word().size() == seed.source_anchors.size()) {
        bool adjoint = true;
        for (const SourceAnchor& a : seed.source_anchors) adjoint = adjoint && a.color_role == SourceColorRole::Adjoint;
        const auto word = blocks.front().source_word();
        if (adjoint && !word.empty() && *std::min_element(word.begin(), word.end()) == selector_slot)
            out.closure_anchor = selector_slot;
    }
    return out;
}

Result<DecodedLcQuery> check_decoded_query_shape(std::uint32_t selector_flag, std::uint32_t selector_slot,
                                                 const CompactProcessSeed& seed, DecodedLcQuery query) {
    const StructuralSelectorMatch match =
        match_structural_selector_blocks(selector_flag, selector_slot, seed, query.selector.components);
    if (!match.matches)
        return fail(on_the_fly_recurrence_integrity_error("decoded query lost its physical selector shape"));
    // The anchor must be one of the query's own selected sources, since the closure step later
    // looks for a source current at exactly that slot. This also rejects the fallback anchor 0
    // when no source is selected.
    const bool selected =
        std::any_of(query.source_helicity_states.begin(), query.source_helicity_states.end(),
                    [&](const SelectedSourceState& s) { return s.source_slot == match.closure_anchor; });
    if (!selected)
        return fail(on_the_fly_recurrence_integrity_error(
            "certified query closure anchor is outside its selected source domain"));
    // The digest is recomputed after the anchor is changed so that the two stay in step. A query
    // that already carries the certified anchor comes back unchanged, which is what lets
    // construct_checked_query detect a non-canonical query by comparing the two.
    if (match.closure_anchor != query.selector.closure_anchor) {
        query.selector.closure_anchor = match.closure_anchor;
        query.digest = CORVESTA_TRY(digest_decoded_lc_query(query));
    }
    return query;
}

namespace {

// Step 7: the anchor's source current and the complement currents.
Result<std::pair<std::uint32_t, std::vector<std::uint32_t>>> find_closure_partners(
    std::span<const QueryLocalCurrent> currents, std::uint32_t n, std::uint32_t a) {
    // The complement is every slot in 0 to n - 1 except the anchor: n = 4 and a = 1 give {0, 2,
    // 3}. This relies on the selected sources occupying the slots 0 to n - 1.
    std::vector<std::uint32_t> complement;
    for (std::uint32_t s = 0; s < n; ++s)
        if (s != a) complement.push_back(s);
    std::optional<std::size_t> anchor_id;
    for (std::size_t id = 0; id < currents.size(); ++id) {
        const RecurrenceKey& key = currents[id].key;
        // A source current has non_source 0 and a support of just its own slot, as step 4 writes
        // them. The scan runs to the end rather than stopping at the first hit, so that a second
        // match is reported as an error instead of being ignored.
        if (key.non_source != 0 || key.support.size() != 1 || key.support[0] != a) continue;
        if (anchor_id)
            return fail(
                on_the_fly_recurrence_argument_error("decoded closure anchor does not identify exactly one source"));
        anchor_id = id;
    }
    if (!anchor_id)
        return fail(
            on_the_fly_recurrence_argument_error("decoded closure anchor does not identify exactly one source"));
    const std::uint32_t anchor_current = CORVESTA_TRY(on_the_fly_checked_u32(*anchor_id, "closure anchor current ID"));
    std::vector<std::uint32_t> complements = CORVESTA_TRY(collect_closure_complement_currents(currents, complement));
    return std::pair(anchor_current, std::move(complements));
}

// Steps 4 to 6: the source currents in query order, the sweep and the
// constructed-contribution total.
Result<std::shared_ptr<const SweptQueryCurrents>> sweep_query_sources(
    const QueryConstructionInputs& in, std::span<const std::optional<std::uint32_t>> limits,
    const DecodedLcQuery& query, bool single_trace) {
    const CompactProcessSeed& seed = *in.seed;
    const OnTheFlyCompactTemplates& templates = in.grammar->templates;
    const std::size_t orders = seed.coupling_limits.size();
    try {
        auto swept = std::make_shared<SweptQueryCurrents>();
        auto shared_interner = std::make_shared<DynamicLcColorStateInterner>();
        DynamicLcColorStateInterner& interner = *shared_interner;
        std::vector<QueryLocalCurrent>& currents = swept->currents;
        QueryLocalKeyIndex index;
        // 4. Source currents, in query order.
        for (const SelectedSourceState& selected : query.source_helicity_states) {
            // The selected slot is used directly as an index into source_anchors, so it has to be
            // bounded before the lookup below.
            if (selected.source_slot >= seed.source_anchors.size())
                return fail(
                    on_the_fly_recurrence_argument_error("selected source slot is absent from the compact seed"));
            const SourceAnchor& anchor = seed.source_anchors[selected.source_slot];
            const SourceState* state = nullptr;
            for (const SourceState& s : anchor.states)
                if (s.state_index == selected.state_index && s.public_helicity == selected.public_helicity) {
                    state = &s;
                    break;
                }
            if (!state)
                return fail(on_the_fly_recurrence_argument_error(
                    fmt::format("source slot {} has no state {} with public helicity {}", anchor.source_slot,
                                selected.state_index, selected.public_helicity)));
            const auto contract = templates.sources.find({state->source_template_id, state->current_state_template_id});
            if (contract == templates.sources.end())
                return fail(on_the_fly_recurrence_integrity_error("selected source has no prepared source contract"));
            const std::uint32_t slot = anchor.source_slot;
            LcColorForest color = CORVESTA_TRY(
                lc_source_seed_component(contract->second.seed, slot, contract->second.color_representation));
            const std::uint32_t color_id = CORVESTA_TRY(interner.intern(std::move(color)));
            QueryLocalCurrent current;
            // Reflection proofs are made only in single-trace mode. The mode therefore changes the
            // currents themselves, which is why it is part of the shared-sweep key.
            if (single_trace)
                current.reflection_proof = CORVESTA_TRY(recurrence::source_color_reflection_proof(
                    interner.state(color_id), slot, state->color_seed_proof_digest));
            if (state->momentum_sign != 1 && state->momentum_sign != -1)
                return fail(CorvestaErrorKind::InvalidArgument, "momentum term 0 has zero coefficient");
            RecurrenceKey& key = current.key;
            // The key is what identifies a current in the index, so every field that distinguishes
            // two sources has to be filled before the key is checked and inserted.
            key.catalog_block = seed.template_catalog_digest;
            key.non_source = 0;
            key.current_state = state->current_state_template_id;
            key.color_state = color_id;
            key.support = {slot};
            key.momentum = {{slot, state->momentum_sign}};
            key.helicity = {0, state->spin_state, {{slot, state->state_index}}};
            // The cast keeps the bit pattern of a negative flavour, so -1 is stored as 4294967295
            // and distinct flavours stay distinct.
            for (const std::int32_t f : state->flavour_flow) key.flavour_flow.push_back(static_cast<std::uint32_t>(f));
            key.quantum_flow = state->quantum_number_flow_id;
            // A source has used no couplings yet, so it starts with one zero for each coupling
            // limit of the seed.
            key.coupling_orders.assign(orders, 0);
            key.binding = {1, state->source_template_id};
            CORVESTA_TRY(recurrence::check_recurrence_key(key));
            // The ID is the position the current will take, so it must be read before the
            // push_back below. Index and vector agree only if each inserted key is followed by
            // exactly one push.
            const std::uint32_t id = CORVESTA_TRY(on_the_fly_checked_u32(currents.size(), "query-local current count"));
            if (!index.emplace(key, id).second)
                return fail(
                    on_the_fly_recurrence_integrity_error("selected source construction produced a duplicate current"));
            PairingLineage lineage;
            // Only a source with an open-line colour role records itself as an open endpoint.
            // Other sources still get one lineage, with the endpoint left at its default.
            if (is_open_line_role(anchor.color_role)) lineage.open_endpoint = slot;
            current.pairing_lineages = {lineage};
            current.crossing_phase = state->crossing_phase;
            CORVESTA_TRY(reserve_one_more(currents, "query-local current"));
            currents.push_back(std::move(current));
        }
        const auto n = static_cast<std::uint32_t>(query.source_helicity_states.size());
        const std::uint32_t a = query.selector.closure_anchor;
        // 5. Sweep.
        QueryLocalSweepInputs sweep{&templates, &seed, limits, n, a, single_trace};
        CORVESTA_TRY(sweep_query_local_currents(sweep, interner, index, currents));
        // 6. Constructed contributions.
        std::uint64_t constructed = 0;
        for (const QueryLocalCurrent& c : currents) {
            const auto next = checked_add<std::uint64_t>(constructed, c.contributions.size());
            // The sum is checked for overflow, so a total that does not fit in 64 bits fails
            // instead of wrapping to a small count.
            if (!next)
                return fail(on_the_fly_recurrence_argument_error("constructed contribution count exceeds usize"));
            constructed = *next;
        }
        swept->constructed_contribution_count = constructed;
        // The closure walk up to the query's colour, when step 7 finds the
        // partners (else each query reports why at step 7).
        if (auto partners = find_closure_partners(currents, n, a)) {
            const QueryClosureInputs closure_inputs{&templates, &seed, &query, single_trace};
            // The partners are read here and moved into the result only afterwards. A failure to
            // find partners is dropped at this point, whereas a failure to prepare the candidates
            // fails the whole sweep.
            swept->closures = CORVESTA_TRY(prepare_query_local_closure_candidates(closure_inputs, currents, interner,
                                                                                  partners->first, partners->second));
            swept->closure_partners = std::move(*partners);
        }
        swept->key_digests.reserve(currents.size());
        for (const QueryLocalCurrent& c : currents) {
            // A key that cannot be digested leaves an empty entry instead of failing the sweep.
            // The list thus keeps one entry per current and can be indexed by current ID.
            auto digest = digest_current_key(c.key, interner);
            swept->key_digests.push_back(digest ? std::optional(*digest) : std::nullopt);
        }
        swept->row_digests = ContributionRowDigests(currents);
        // Moving the shared pointer leaves the interner object where it is; from here on the swept
        // result owns it and exposes it as const.
        swept->interner = std::move(shared_interner);
        return std::shared_ptr<const SweptQueryCurrents>(std::move(swept));
    } catch (const std::exception& e) {
        return fail(query_local_allocation_error("query-local construction", e.what()));
    }
}

}  // namespace

// Runs the numbered steps for one query. Broken inputs and failed steps return an error, while a
// query without closures returns an empty optional, which is a valid result.
Result<std::optional<QueryLocalRecurrence>> build_query_local_recurrence(
    const QueryConstructionInputs& in, std::span<const std::optional<std::uint32_t>> limits,
    const DecodedLcQuery& query) {
    using Built = std::optional<QueryLocalRecurrence>;
    const CompactProcessSeed& seed = *in.seed;
    const OnTheFlyGrammar& grammar = *in.grammar;
    const OnTheFlyCompactTemplates& templates = grammar.templates;
    // 1. The query must belong to the seed.
    if (query.seed_digest != seed.semantic_digest)
        return fail(on_the_fly_recurrence_integrity_error("decoded query belongs to a different compact seed"));
    // 2. Single-trace mode: a canonical trace over adjoint sources only, when folding is allowed.
    const auto& components = query.selector.components;
    // The cheap conditions come first. Besides the trace shape they require the word to be
    // non-empty, which the min_element dereference below depends on.
    bool single_trace = in.fold_reflections && grammar.selector_shape_mode == 1 && components.size() == 1 &&
                        query.selector.closure_anchor == grammar.reference_anchor_slot &&
                        components[0].kind() == LcComponentKind::Trace && !components[0].source_word().empty() &&
                        components[0].source_word().size() == seed.source_anchors.size();
    if (single_trace) {
        const auto word = components[0].source_word();
        single_trace = *std::min_element(word.begin(), word.end()) == grammar.reference_anchor_slot;
        for (const SourceAnchor& a : seed.source_anchors)
            single_trace = single_trace && a.color_role == SourceColorRole::Adjoint;
        // Derives the anchor again from the blocks and keeps the mode only if it agrees with the
        // grammar's reference slot. Any disagreement falls back to the general path rather than
        // failing.
        const StructuralSelectorMatch m =
            match_structural_selector_blocks(1, grammar.reference_anchor_slot, seed, components);
        single_trace = single_trace && m.matches && m.closure_anchor == grammar.reference_anchor_slot;
    }
    // 3. Coupling limits.
    const std::size_t orders = seed.coupling_limits.size();
    // Each source current gets one coupling order per seed limit, so the resolved limits must have
    // the same length before they reach the sweep or the table key.
    if (limits.size() != orders)
        return fail(
            on_the_fly_recurrence_integrity_error("resolved coupling-limit dimension differs from the compact seed"));
    QueryLocalRecurrence out;
    try {
        // 4-6. The source currents and their sweep, shared with the queries swept alike.
        const auto sweep = [&] { return sweep_query_sources(in, limits, query, single_trace); };
        std::shared_ptr<const SweptQueryCurrents> swept;
        if (in.sweeps != nullptr) {
            // Seed and grammar are compared by address, while limits and sources are copied so
            // that the key can outlive this call. The query's colour components are left out on
            // purpose, letting queries that differ only in colour flow find the same entry.
            // Anything new that affects the sweep must be added to this key, or queries would
            // receive currents built for other inputs.
            SharedQuerySweeps::Key key{in.seed,
                                       in.grammar,
                                       {limits.begin(), limits.end()},
                                       query.source_helicity_states,
                                       query.selector.closure_anchor,
                                       single_trace};
            swept = CORVESTA_TRY(in.sweeps->find_or_build(key, sweep));
        } else {
            swept = CORVESTA_TRY(sweep());
        }
        out.interner = QueryColorStates(swept->interner);
        const std::uint64_t constructed = swept->constructed_contribution_count;
        // A view into the shared sweep, valid while swept is held. It is redirected to the
        // projected currents further down when a projection exists.
        std::span<const QueryLocalCurrent> currents = swept->currents;
        std::shared_ptr<std::vector<QueryLocalCurrent>> projected_currents;
        const auto n = static_cast<std::uint32_t>(query.source_helicity_states.size());
        const std::uint32_t a = query.selector.closure_anchor;
        // 7. Anchor and complement currents.
        const auto [anchor_current, complements] =
            swept->closure_partners ? *swept->closure_partners : CORVESTA_TRY(find_closure_partners(currents, n, a));
        // 8-9. Closures, in identity order.
        QueryClosureInputs closure_inputs{&templates, &seed, &query, single_trace};
        std::vector<QueryLocalClosure> closures =
            swept->closures ? CORVESTA_TRY(select_prepared_query_local_closures(
                                  closure_inputs, currents, out.interner.interner(), *swept->closures))
                            : CORVESTA_TRY(select_query_local_closures(
                                  closure_inputs, currents, out.interner.interner(), anchor_current, complements));
        // No closure means the query is structurally zero. Returning here skips liveness,
        // projection and trace, and finish_query_construction turns the empty value into an
        // outcome without a recurrence.
        if (closures.empty()) return Built();
        // 10-11. Liveness and the selected graph.
        std::set<std::uint32_t> live = CORVESTA_TRY(collect_live_query_local_currents(currents, closures));
        out.selected_graph = CORVESTA_TRY(selected_graph_counts(currents, closures.size(), live));
        // These totals cover all constructed currents, dead ones included, so they must be taken
        // before currents may be redirected to the projected graph.
        out.constructed_current_count = currents.size();
        for (const QueryLocalCurrent& c : currents) {
            out.reflection_proof_count += c.reflection_proof ? 1 : 0;
            out.folded_reflection_count += c.folded_reflection ? 1 : 0;
        }
        // 12-13. Projection.
        std::optional<ProjectedQueryLocalGraph> projected =
            CORVESTA_TRY(project_query_local_recurrence(currents, closures, live));
        // A projection replaces currents and closures together, because the new closures refer to
        // positions in the new vector. The old live IDs no longer apply, so the set is rebuilt to
        // hold every projected current: three projected currents give {0, 1, 2}.
        if (projected) {
            projected_currents = std::make_shared<std::vector<QueryLocalCurrent>>(std::move(projected->currents));
            currents = *projected_currents;
            closures = std::move(projected->closures);
            live.clear();
            for (std::size_t id = 0; id < currents.size(); ++id)
                live.insert(CORVESTA_TRY(on_the_fly_checked_u32(id, "projected query-local current ID")));
        }
        // Set to true or false, never left empty, since finish_query_construction treats an empty
        // value as a projection that was not decided.
        out.projected = projected.has_value();
        out.projected_graph = CORVESTA_TRY(selected_graph_counts(currents, closures.size(), live));
        // 14-15. Pairing owners and the trace.
        std::vector<DiscoveredPairingOwner> owners = CORVESTA_TRY(discover_pairing_owners(seed, n, closures));
        QueryLocalTraceInputs trace_inputs{&templates, &seed, &query, &out.interner.interner()};
        // The cached digests are indexed by swept current ID, so they fit only the unprojected
        // graph. After a projection the same IDs denote other currents, and the trace inputs are
        // left without cached digests.
        if (!projected) {
            trace_inputs.current_key_digests = swept->key_digests;
            trace_inputs.contribution_row_digests = &swept->row_digests;
        }
        out.trace = CORVESTA_TRY(trace_query_local_recurrence(trace_inputs, currents, closures, std::move(owners), live,
                                                              out.constructed_current_count, constructed));
        out.projection_collected = true;
        // Without a projection this is an aliasing pointer: it points at the currents vector but
        // shares ownership of the whole swept result. The currents therefore survive eviction of
        // the sweep from the shared table.
        out.currents = projected_currents
                           ? QueryLiveCurrents(std::move(projected_currents), live)
                           : QueryLiveCurrents(
                                 std::shared_ptr<const std::vector<QueryLocalCurrent>>(swept, &swept->currents), live);
        out.closures = std::move(closures);
        // Moved last because the live-current view above still copies its IDs from this set.
        out.live = std::move(live);
    } catch (const std::exception& e) {
        return fail(query_local_allocation_error("query-local construction", e.what()));
    }
    return Built(std::move(out));
}

// Uses two locks. The table mutex covers only the lookup and the reordering, and the entry's own
// mutex is held during the build, so a long sweep blocks workers wanting that sweep but not those
// wanting another.
SharedQuerySweeps::Swept SharedQuerySweeps::find_or_build(const Key& key, const std::function<Swept()>& build) {
    std::shared_ptr<Entry> entry;
    try {
        const std::lock_guard lock(mutex_);
        const auto found =
            std::find_if(entries_.begin(), entries_.end(), [&](const auto& e) { return e.first == key; });
        if (found != entries_.end()) {
            // The entry is copied before the rotation, after which found refers to a different
            // element. The hit moves to the back as most recently used: with A, B, C stored, a hit
            // on A leaves B, C, A.
            entry = found->second;
            std::rotate(found, found + 1, entries_.end());
        } else {
            entry = std::make_shared<Entry>();
            // The front element is the least recently used one. Erasing it drops only the table's
            // reference, so workers already holding that entry can still finish building or
            // reading it.
            if (entries_.size() >= capacity_) entries_.erase(entries_.begin());
            entries_.emplace_back(key, entry);
        }
    } catch (const std::exception& e) {
        return fail(query_local_allocation_error("shared query sweep", e.what()));
    }
    // Workers asking for the same sweep wait here for the one building it.
    const std::lock_guard lock(entry->mutex);
    // The first worker through the lock fills the entry, and later ones find it filled. An error
    // returned by the build is stored like a success and is counted too. If the build throws, the
    // entry stays empty and the next caller tries again.
    if (!entry->swept) {
        entry->swept.emplace(build());
        built_.fetch_add(1, std::memory_order_relaxed);
    }
    return *entry->swept;
}

Result<QueryConstructionOutcome> finish_query_construction(DecodedLcQuery query,
                                                           std::optional<QueryLocalRecurrence> recurrence) {
    QueryConstructionOutcome outcome{std::move(query), std::nullopt, false};
    // A structurally zero query is a success with no recurrence and projected left false.
    if (!recurrence) return outcome;
    if (!recurrence->projected)
        return fail(on_the_fly_recurrence_integrity_error("compact query projection proof was not collected"));
    // Read before the recurrence is moved into the outcome on the next line.
    outcome.projected = *recurrence->projected;
    outcome.recurrence = std::move(recurrence);
    return outcome;
}

Result<QueryConstructionOutcome> construct_query_local_recurrence(const QueryConstructionInputs& in,
                                                                  DecodedLcQuery query) {
    // Nothing unwinds out of a construction: the lane runs it on pool workers.
    try {
        return construct_checked_query(in, std::move(query));
    } catch (const std::exception& e) {
        return fail(query_local_allocation_error("query-local construction", e.what()));
    }
}

namespace {

// Checks run from the cheapest comparison to the shape check, and all come before any current is
// built. The limits handed to the builder are the policy's own, whose length has just been
// compared with the seed's.
Result<QueryConstructionOutcome> construct_checked_query(const QueryConstructionInputs& in, DecodedLcQuery query) {
    const CompactProcessSeed& seed = *in.seed;
    if (seed.direct_catalog_digest != in.prepared_direct_catalog_digest)
        return fail(on_the_fly_recurrence_integrity_error(
            "compact query direct-template catalog differs from its prepared catalog"));
    if (in.policy->seed_digest != seed.semantic_digest ||
        in.policy->coupling_limits.size() != seed.coupling_limits.size())
        return fail(
            on_the_fly_recurrence_integrity_error("resolved coupling policy belongs to a different compact seed"));
    // Works on a copy, so the caller's query remains available for comparison. The certified
    // version is used only for that test: a query whose anchor would have to change is refused,
    // not silently corrected.
    const DecodedLcQuery canonical = CORVESTA_TRY(
        check_decoded_query_shape(in.grammar->selector_shape_mode, in.grammar->reference_anchor_slot, seed, query));
    if (!(canonical == query))
        return fail(on_the_fly_recurrence_integrity_error(
            "decoded query was not canonicalized at its prepared-grammar boundary"));
    std::optional<QueryLocalRecurrence> built =
        CORVESTA_TRY(build_query_local_recurrence(in, in.policy->coupling_limits, query));
    // The query may be moved only now, since the builder read it by reference.
    return finish_query_construction(std::move(query), std::move(built));
}

}  // namespace

}  // namespace corvesta::on_the_fly
