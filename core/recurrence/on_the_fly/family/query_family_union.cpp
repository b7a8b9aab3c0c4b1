/*
 * Merges the traces of single queries into one table of currents and turns that table into
 * executable row groups. accumulate_query_trace takes one trace at a time: it maps the trace's own
 * current numbers to union IDs, builds a definition per live current and either stores it or
 * compares it with the one already stored. finish_query_family checks and counts the union, then
 * passes it to build_query_family_union, which lays out components, emits rows and compares them
 * with the census. The accumulator's members carry the state between calls. Finishing moves the
 * table and closures out, so it comes once, after the last trace.
 */
#include "core/recurrence/on_the_fly/family/query_family_union.hpp"

#include <algorithm>
#include <exception>
#include <tuple>

#include <fmt/format.h>

#include "core/foundations/checked.hpp"
#include "core/recurrence/on_the_fly/family/query_family_schedule.hpp"
#include "core/recurrence/on_the_fly/on_the_fly_errors.hpp"
#include "core/recurrence/on_the_fly/query_local.hpp"

namespace corvesta::on_the_fly {
namespace {

// Reserves room up front, so up to n appends to an empty list need no further allocation. An
// exception from the allocation is turned into an argument error naming `what`, which keeps
// failures on the Result path.
template <class T>
Status reserve_list(std::vector<T>& list, std::size_t n, std::string_view what) {
    try {
        list.reserve(n);
    } catch (const std::exception& e) {
        return fail(on_the_fly_recurrence_argument_error(fmt::format("{} allocation failed: {}", what, e.what())));
    }
    return {};
}

// The stage is the number of supporting sources less one: a current resting on one source is in
// stage 0, one resting on three is in stage 2. Empty support is refused first, because 0 - 1 would
// wrap to a huge unsigned value.
Result<std::uint32_t> stage_of(const RecurrenceKey& key) {
    if (key.support.empty())
        return fail(on_the_fly_recurrence_integrity_error("query-family current has empty source support"));
    const std::uint64_t stage = key.support.size() - 1;
    return narrow_u32_or(stage,
                         [] { return on_the_fly_recurrence_argument_error("query-family current stage exceeds u32"); });
}

Result<std::uint32_t> to_u32(std::uint64_t value, std::string_view label) {
    return narrow_u32_or(value, [label] { return on_the_fly_recurrence_u32_overflow_error(label); });
}

// The signed momentum of each of the trace's forms, taken from the live
// currents: a form is a helicity ancestry, and every current with that
// ancestry carries the same sum of its sources' momenta.
std::vector<std::optional<MomentumFormTerms>> trace_form_terms(const QueryLocalTrace& trace) {
    // Ancestry to form ID. emplace keeps the first ID when two forms list the same ancestry, so a
    // later duplicate gets no terms here.
    std::map<std::vector<std::pair<std::uint32_t, std::uint32_t>>, std::uint32_t> id_of;
    for (std::size_t f = 0; f < trace.momentum_forms.size(); ++f)
        id_of.emplace(trace.momentum_forms[f], static_cast<std::uint32_t>(f));
    // Entries start empty and stay so when no live current has the form's ancestry. That is no
    // error by itself; clone_momentum_form reports it if a row refers to such a form.
    std::vector<std::optional<MomentumFormTerms>> terms(trace.momentum_forms.size());
    for (const RecurrenceKey& key : trace.live_current_keys) {
        // The first live current with a given ancestry supplies the terms and later ones are
        // skipped, which relies on their carrying the same sum.
        const auto it = id_of.find(key.helicity.ancestry);
        if (it != id_of.end() && !terms[it->second]) terms[it->second] = key.momentum;
    }
    return terms;
}

// Returns the terms themselves rather than the ID. Form IDs number one trace's list, so two
// queries may give the same momentum different IDs; definitions that hold the terms can be
// compared across queries. An ID past the list and a form without terms give the same error.
Result<MomentumFormTerms> clone_momentum_form(std::span<const std::optional<MomentumFormTerms>> forms, std::uint32_t id,
                                              std::string_view label) {
    if (id >= forms.size() || !forms[id])
        return fail(on_the_fly_recurrence_integrity_error(fmt::format("{} momentum form is absent", label)));
    return *forms[id];
}

// Looks up a factor by its trace-local ID and returns the value, for the same reason as with
// momentum forms: the ID means nothing outside its trace, while the exact value can be compared
// between traces.
Result<ExactComplexRational> factor_at(const QueryLocalTrace& trace, std::uint32_t id, std::string_view label) {
    if (id >= trace.exact_factors.size())
        return fail(on_the_fly_recurrence_integrity_error(fmt::format("{} exact factor is absent", label)));
    return trace.exact_factors[id];
}

// (component base, live current) pairs, ascending by base.
using OffsetIndex = std::vector<std::pair<std::uint32_t, std::uint32_t>>;

// False when the base is already listed. A trace lists its ranges in
// ascending order, so the usual insertion is an append.
bool insert_offset(OffsetIndex& index, std::uint32_t offset, std::uint32_t current) {
    // With bases 0, 4, 8 listed, 12 is appended here without a search. Base 6 takes the path below
    // and lands between 4 and 8, and base 4 is refused as a repeat. The list has to stay sorted
    // because both this function and current_at search it by bisection.
    if (index.empty() || index.back().first < offset) {
        index.emplace_back(offset, current);
        return true;
    }
    const auto at = std::lower_bound(index.begin(), index.end(), offset,
                                     [](const auto& entry, std::uint32_t o) { return entry.first < o; });
    if (at != index.end() && at->first == offset) return false;
    index.emplace(at, offset, current);
    return true;
}

// Finds the current that starts exactly at `offset`. An offset inside a range is not resolved to
// its owner: with bases 0 and 4, offset 5 is an error and so is offset 2.
Result<std::uint32_t> current_at(const OffsetIndex& by_offset, std::uint32_t offset, std::string_view label) {
    const auto it = std::lower_bound(by_offset.begin(), by_offset.end(), offset,
                                     [](const auto& entry, std::uint32_t o) { return entry.first < o; });
    if (it == by_offset.end() || it->first != offset)
        return fail(on_the_fly_recurrence_integrity_error(fmt::format("{} current component base is absent", label)));
    return it->second;
}

}  // namespace

// Copies the seven fields that identify a row's executor. The key becomes part of the definitions
// and is what resolve_family_executor later looks up, so a field of the operation left out here
// can neither tell two definitions apart nor influence which executor is found.
QueryFamilyExecutorKey family_executor_key(const OperationKey& key) {
    QueryFamilyExecutorKey k;
    k.catalog_digest = key.template_catalog_digest;
    k.role = static_cast<std::uint16_t>(key.role);
    k.binding_role = key.binding_role;
    k.executor_template_id = key.executor_template_id;
    k.template_semantic_digest = key.template_semantic_digest;
    k.evaluator_binding = key.evaluator_binding_id;
    k.binding_semantic_digest = key.binding_semantic_digest;
    return k;
}

// The first field that differs decides, and two contributions tie only when all five tie. A field
// left out here would let contributions that differ in it alone count as equal.
std::strong_ordering operator<=>(const ExactContribution& a, const ExactContribution& b) noexcept {
    if (auto c = a.key <=> b.key; c != 0) return c;
    if (auto c = a.contribution <=> b.contribution; c != 0) return c;
    if (auto c = a.factor <=> b.factor; c != 0) return c;
    if (auto c = a.word <=> b.word; c != 0) return c;
    return a.parent_forms <=> b.parent_forms;
}

QueryFamilyAccumulator::QueryFamilyAccumulator(const Sha256Digest& prepared_catalog_digest)
    : hasher_(prepared_catalog_digest) {}

// Adds one query and returns its amplitude destination. Members change while the trace is being
// read and nothing is rolled back on an error, so an accumulator that has returned an error must
// not be used further. The catalog has to be the one later given to finish_query_family: closure
// executors are resolved in both places and their groups compared.
Result<std::uint32_t> QueryFamilyAccumulator::accumulate_query_trace(
    const recurrence::PreparedDirectTemplateCatalog& catalog, const QueryLocalTrace& t,
    const QueryProjectionProof& proof) {
    QueryFamilyCensus& c = census_;
    // Source count, parameter count and number of momentum components, in that order;
    // finish_query_family reads them back by position. The first trace fixes the shape and later
    // traces must match it, since one family has a single value for each.
    const std::array<std::uint32_t, 3> shape{t.selected_source_count, t.parameter_count, 4};
    if (!frame_shape_) frame_shape_ = shape;
    if (*frame_shape_ != shape)
        return fail(
            on_the_fly_recurrence_integrity_error("query-family traces do not share one source-frame workspace shape"));
    hasher_.absorb_query(t.source_frame_digest, t.selected_query_digest, t.structural_trace_digest, proof);
    source_frames_.insert(t.source_frame_digest);
    // A query digest may enter once, whatever its source frame. finish_query_family relies on this
    // when it compares the set of queries with the set of closed queries.
    if (!selected_queries_.insert(t.selected_query_digest).second)
        return fail(on_the_fly_recurrence_argument_error("query-family repeats a selected query"));
    if (proof.applied != 0)
        CORVESTA_TRY(add_census_count(c.projection_applied_query_count, 1, "projection-applied query count"));
    CORVESTA_TRY(
        add_census_count(c.projection_pre_current_count, proof.pre.current_count, "projection pre-current count"));
    CORVESTA_TRY(add_census_count(c.projection_pre_contribution_count, proof.pre.contribution_count,
                                  "projection pre-contribution count"));
    CORVESTA_TRY(
        add_census_count(c.projection_pre_closure_count, proof.pre.closure_count, "projection pre-closure count"));
    CORVESTA_TRY(
        add_census_count(c.projection_post_current_count, proof.post.current_count, "projection post-current count"));
    CORVESTA_TRY(add_census_count(c.projection_post_contribution_count, proof.post.contribution_count,
                                  "projection post-contribution count"));
    CORVESTA_TRY(
        add_census_count(c.projection_post_closure_count, proof.post.closure_count, "projection post-closure count"));
    // The proof's counts after projection must be those of the trace at hand. Without this, the
    // projection counts just added to the census could belong to some other trace.
    if (proof.post.current_count != t.live_current_count ||
        proof.post.contribution_count != t.live_contribution_count || proof.post.closure_count != t.live_closure_count)
        return fail(
            on_the_fly_recurrence_integrity_error("query-local projection proof does not describe its retained trace"));
    const std::uint32_t n = t.live_current_count;
    // The three columns are indexed side by side by live current number below, so their lengths
    // have to agree before the loop starts.
    if (t.live_current_keys.size() != n || t.live_current_color_states.size() != n || t.live_current_ranges.size() != n)
        return fail(
            on_the_fly_recurrence_integrity_error("query-local current identity columns have inconsistent lengths"));
    CORVESTA_TRY(add_census_count(c.dynamic_current_occurrence_count, n, "dynamic current occurrence count"));

    // Indexed by the trace's own current number and giving the union ID. If a second trace of
    // three currents shares one with a first trace that took IDs 0, 1 and 2, its map may read 1,
    // 3, 4.
    std::vector<std::uint32_t> union_of;
    // Each live current's union entry: its normalized key is read there
    // (entries stay where they are as others are added, rehash or not).
    std::vector<std::pair<const UnionCurrentKey, UnionCurrentEntry>*> entries;
    CORVESTA_TRY(reserve_list(union_of, n, "query-family current map"));
    CORVESTA_TRY(reserve_list(entries, n, "query-family current key"));
    OffsetIndex by_offset;
    CORVESTA_TRY(reserve_list(by_offset, n, "query-family current map"));
    const auto key_of = [&](std::uint32_t i) -> const RecurrenceKey& { return entries[i]->first.key; };
    for (std::uint32_t i = 0; i < n; ++i) {
        const auto [offset, count] = t.live_current_ranges[i];
        // Rows name currents by component base, so two currents at one base could not be told
        // apart, and an empty range would own no component.
        if (count == 0 || !insert_offset(by_offset, offset, i))
            return fail(
                on_the_fly_recurrence_integrity_error("query-local current component ranges are empty or ambiguous"));
        CORVESTA_TRY(add_census_count(c.dynamic_current_component_occurrence_count, count,
                                      "dynamic current component occurrence count"));
        // The interner is a member and outlives the trace, so the colour ID can take part in a key
        // shared by all the queries. It stands in for the trace's own colour component in that
        // key.
        const std::uint32_t color = CORVESTA_TRY(interner_.intern(t.live_current_color_states[i]));
        // The probe joins the trace's key with the interned colour, so the rebuilt key is made
        // only when the current is new. Currents of different source frames never meet, because
        // the frame digest is part of both probe and key.
        auto it = table_.find(UnionCurrentProbe{t.source_frame_digest, t.live_current_keys[i], color});
        if (it == table_.end()) {
            // The ID is the table size before insertion, so IDs run 0, 1, 2 in order of first
            // sight. They stay dense because no entry is removed until finishing, and
            // build_query_family_union uses them directly as array indices.
            const std::uint32_t candidate =
                CORVESTA_TRY(on_the_fly_checked_u32(table_.size(), "query-family union current count"));
            it = table_
                     .try_emplace(
                         UnionCurrentKey{t.source_frame_digest, t.live_current_keys[i].rebuild_with_component(color)},
                         UnionCurrentEntry{candidate, {}})
                     .first;
        }
        union_of.push_back(it->second.id);
        entries.push_back(&*it);
    }
    // One definition per live current, filled from the rows in whatever order they come and
    // compared with the union only after the last row. The component count is taken from the
    // range, so it takes part in that comparison too.
    std::vector<CurrentDefinition> definitions(n);
    for (std::uint32_t i = 0; i < n; ++i) definitions[i].component_count = t.live_current_ranges[i].second;

    const std::vector<std::optional<MomentumFormTerms>> forms = trace_form_terms(t);
    // Position in the cold identities. They hold one entry per contribution row, in row order, so
    // this advances on contribution rows and on no others; the check after the loop catches
    // entries left over.
    std::size_t cold = 0;
    for (const TraceRow& row : t.rows) {
        const QueryFamilyExecutorKey executor_key = family_executor_key(row.operation);
        if (const auto* s = std::get_if<TraceSourceRow>(&row.fields)) {
            const std::uint32_t d = CORVESTA_TRY(current_at(by_offset, s->destination_offset, "source destination"));
            SourceDefinition def{CORVESTA_TRY(factor_at(t, s->exact_factor, "source")),
                                 CORVESTA_TRY(clone_momentum_form(forms, s->momentum_form, "source")),
                                 s->source_slot,
                                 s->source_template,
                                 s->helicity,
                                 s->reserved,
                                 executor_key};
            // A current has at most one source row. A second one would otherwise silently replace
            // the first.
            if (definitions[d].source)
                return fail(on_the_fly_recurrence_integrity_error("query-local current repeats its source row"));
            definitions[d].source = std::move(def);
            CORVESTA_TRY(add_census_count(c.dynamic_source_rows, 1, "dynamic source rows"));
        } else if (const auto* r = std::get_if<TraceContributionRow>(&row.fields)) {
            if (cold >= t.cold_contributions.size())
                return fail(
                    on_the_fly_recurrence_integrity_error("query-local contribution has no cold semantic identity"));
            const ColdContributionIdentity& identity = t.cold_contributions[cold];
            const std::uint32_t d =
                CORVESTA_TRY(current_at(by_offset, r->destination_offset, "contribution destination"));
            // The identity names its destination by live current number while the row names it by
            // component base. Both must lead to the same current, or the row has been paired with
            // the wrong identity.
            if (d != identity.destination)
                return fail(on_the_fly_recurrence_integrity_error(
                    "query-local contribution row disagrees with its cold identity"));
            const ExactComplexRational factor = CORVESTA_TRY(factor_at(t, r->exact_factor, "contribution"));
            if (factor != identity.factor)
                return fail(on_the_fly_recurrence_integrity_error(
                    "query-local contribution row disagrees with its cold identity"));
            const std::uint32_t p0 = CORVESTA_TRY(current_at(by_offset, r->first_offset, "contribution parent 0"));
            const std::uint32_t p1 = CORVESTA_TRY(current_at(by_offset, r->second_offset, "contribution parent 1"));
            // The row may hold the two parents in either order, because an executor can take them
            // swapped. The definition keeps the identity's order, and build_query_family_union
            // applies the executor's permutation again when it writes the row.
            const bool same_pair = (p0 == identity.first_parent && p1 == identity.second_parent) ||
                                   (p0 == identity.second_parent && p1 == identity.first_parent);
            if (!same_pair || r->first_contribution > 1 || identity.contribution.parents.size() != 2)
                return fail(on_the_fly_recurrence_integrity_error(
                    "query-local contribution physical row is not its semantic binary row"));
            ExactContribution contribution;
            contribution.key = executor_key;
            contribution.contribution = identity.contribution;
            for (std::size_t k = 0; k < 2; ++k) {  // binary, checked above
                std::uint32_t& parent = contribution.contribution.parents[k];
                if (parent >= n)
                    return fail(on_the_fly_recurrence_integrity_error(
                        "query-local contribution physical row is not its semantic binary row"));
                // The momentum has to be read before the next line, which overwrites the parent's
                // number. Until then `parent` counts the trace's live currents and indexes its
                // keys; afterwards it is a union ID. With union_of[2] = 7 and union_of[5] = 9,
                // parents 2 and 5 become 7 and 9, and so compare equal to the same pair seen in
                // another query.
                contribution.parent_forms[k] = t.live_current_keys[parent].momentum;
                parent = union_of[parent];
            }
            contribution.factor = factor;
            contribution.word = r->reserved;
            // A contribution equal in every compared field is an error rather than dropped, since
            // dropping it would change the sum the current stands for.
            if (!definitions[d].contributions.insert(std::move(contribution)).second)
                return fail(
                    on_the_fly_recurrence_integrity_error("query-local current repeats an exact contribution row"));
            CORVESTA_TRY(add_census_count(c.dynamic_contribution_rows, 1, "dynamic contribution rows"));
            ++cold;
        } else if (const auto* f = std::get_if<TraceFinalizationRow>(&row.fields)) {
            const std::uint32_t d =
                CORVESTA_TRY(current_at(by_offset, f->destination_offset, "finalization destination"));
            FinalizationDefinition def{CORVESTA_TRY(factor_at(t, f->exact_factor, "finalization")),
                                       CORVESTA_TRY(clone_momentum_form(forms, f->momentum_form, "finalization")),
                                       f->reserved, executor_key, f->component_count};
            // The finalization must cover the whole current, and a current has at most one.
            if (f->component_count != definitions[d].component_count || definitions[d].finalization)
                return fail(
                    on_the_fly_recurrence_integrity_error("query-local current has an invalid finalization row"));
            definitions[d].finalization = std::move(def);
            CORVESTA_TRY(add_census_count(c.dynamic_finalization_rows, 1, "dynamic finalization rows"));
        } else {
            const auto& k = std::get<TraceClosureRow>(row.fields);
            if (k.reserved != 0)
                return fail(
                    on_the_fly_recurrence_integrity_error("query-local closure does not target its sole amplitude"));
            const std::uint32_t left = CORVESTA_TRY(current_at(by_offset, k.left_offset, "closure parent 0"));
            const std::uint32_t right = CORVESTA_TRY(current_at(by_offset, k.right_offset, "closure parent 1"));
            // The sum is taken in 64 bits. In 32 bits a start near the top of the range could wrap
            // to a small number, pass this test and send the copy below past the end of the
            // factors.
            if (std::uint64_t{k.factor_start} + k.component_count > t.exact_factors.size())
                return fail(on_the_fly_recurrence_integrity_error("closure component-factor span is absent"));
            FamilyClosureRow closure;
            closure.component_factors.assign(t.exact_factors.begin() + k.factor_start,
                                             t.exact_factors.begin() + k.factor_start + k.component_count);
            // A closure can run once both parents are complete, so it takes the later of their
            // stages: parents resting on two and three sources are in stages 1 and 2, which gives
            // 2.
            closure.stage = std::max(CORVESTA_TRY(stage_of(key_of(left))), CORVESTA_TRY(stage_of(key_of(right))));
            closure.left_form = CORVESTA_TRY(clone_momentum_form(forms, k.left_form, "closure parent 0"));
            closure.right_form = CORVESTA_TRY(clone_momentum_form(forms, k.right_form, "closure parent 1"));
            closure.factor = CORVESTA_TRY(factor_at(t, k.exact_factor, "closure"));
            closure.source_frame = t.source_frame_digest;
            closure.selected_query = t.selected_query_digest;
            closure.left = union_of[left];
            closure.right = union_of[right];
            closure.word = k.reserved_word;
            // The query count is raised only at the end of this function, so all closures of one
            // trace share a destination: 0 for the first query, 1 for the second.
            closure.destination = c.query_count;
            closure.key = executor_key;
            closure.component_count = k.component_count;
            const ResolvedFamilyExecutor executor = CORVESTA_TRY(resolve_family_executor(catalog, executor_key));
            // Closures are never merged between queries, so their groups can be recorded here. The
            // groups of the other three roles wait for finish_query_family, where each union
            // current is visited once. Slots 0 to 3 stand for source, contribution, finalization
            // and closure.
            executor_groups_[3].emplace(t.source_frame_digest, closure.stage, executor.executor);
            try {
                closures_.push_back(std::move(closure));
            } catch (const std::exception& e) {
                return fail(on_the_fly_recurrence_argument_error(
                    fmt::format("query-family closure allocation failed: {}", e.what())));
            }
            CORVESTA_TRY(add_census_count(c.dynamic_closure_rows, 1, "dynamic closure rows"));
        }
    }
    if (cold != t.cold_contributions.size())
        return fail(
            on_the_fly_recurrence_integrity_error("query-local cold contribution identities outnumber direct rows"));

    for (std::uint32_t i = 0; i < n; ++i) {
        CurrentDefinition& def = definitions[i];
        // A source current has a source row and neither contributions nor finalization. Any other
        // current has at least one contribution and no source row, and its finalization is
        // optional.
        if (key_of(i).non_source != 0) {
            if (def.source || def.contributions.empty())
                return fail(on_the_fly_recurrence_integrity_error(
                    "query-family non-source current has no contribution definition"));
        } else if (!def.source || !def.contributions.empty() || def.finalization) {
            return fail(
                on_the_fly_recurrence_integrity_error("query-family source current has a non-source definition"));
        }
        const auto it = entries[i];
        if (it->second.id != union_of[i])
            return fail(
                on_the_fly_recurrence_integrity_error("query-family normalized current changed its union identity"));
        // The first current to reach the entry gives it its definition, and each later one must
        // match it exactly. This is what allows one computation to serve several queries: equal
        // keys with unequal rows are an error, never a choice between the two. `def` is moved from
        // in the first case, so it must not be read afterwards.
        if (!it->second.definition) {
            it->second.definition = std::move(def);
        } else if (*it->second.definition != def) {
            return fail(on_the_fly_recurrence_integrity_error(
                fmt::format("query-family semantic current {} has conflicting definitions", union_of[i])));
        }
    }
    // Read before the count goes up, so it equals the destination already written into this
    // trace's closures.
    const std::uint32_t destination = c.query_count;
    CORVESTA_TRY(add_census_count(c.query_count, 1, "query-family query count"));
    CORVESTA_TRY(add_census_count(c.union_amplitude_destination_count, 1, "query-family amplitude destination count"));
    return destination;
}

// Closes the accumulator: fills in the union's side of the census, then builds the family. At
// least one query must have been added. The table and the closures are moved out, so no trace can
// be added afterwards.
Result<QueryFamily> QueryFamilyAccumulator::finish_query_family(
    const recurrence::PreparedDirectTemplateCatalog& catalog) {
    QueryFamilyCensus& c = census_;
    if (c.query_count == 0 || !frame_shape_)
        return fail(on_the_fly_recurrence_argument_error("query-family census requires at least one query"));
    const Sha256Digest digest = CORVESTA_TRY(hasher_.finish(c.query_count));
    c.source_frame_partition_count = CORVESTA_TRY(to_u32(source_frames_.size(), "source-frame partition count"));
    std::set<Sha256Digest> closed_queries;
    std::set<std::uint32_t> destinations;
    for (const FamilyClosureRow& row : closures_) {
        closed_queries.insert(row.selected_query);
        destinations.insert(row.destination);
    }
    // The set iterates in ascending order, so its members must read 0, 1, 2 and so on. For two
    // queries, {0, 2} has the right size but fails at 2, where 1 was expected. Comparing the query
    // sets as well catches a query that has no closure.
    bool dense = destinations.size() == c.query_count;
    std::uint32_t expected = 0;
    for (const std::uint32_t d : destinations) dense = dense && d == expected++;
    if (closed_queries != selected_queries_ || !dense)
        return fail(on_the_fly_recurrence_integrity_error(
            "query-family closures do not retain one distinct destination per requested query"));
    // The walk and the builder read the currents in key order.
    UnionCurrentTable table;
    try {
        while (!table_.empty()) {
            // Extracting a node lets key and definition be moved instead of copied, as a key still
            // inside the table is const. IDs travel with their entries, so from here on key order
            // and ID order may differ.
            auto node = table_.extract(table_.begin());
            table.emplace(std::move(node.key()), std::move(node.mapped()));
        }
    } catch (const std::exception& e) {
        return fail(on_the_fly_recurrence_argument_error(
            fmt::format("query-family current map allocation failed: {}", e.what())));
    }
    // Each union current is counted once however many queries use it, which is where the union
    // counts part from the dynamic ones. The executor groups are sets of frame, stage and
    // executor, so rows agreeing in all three count as one call group.
    for (const auto& [key, entry] : table) {
        if (!entry.definition)
            return fail(on_the_fly_recurrence_integrity_error("query-family union current has no semantic definition"));
        const CurrentDefinition& def = *entry.definition;
        CORVESTA_TRY(add_census_count(c.union_unique_current_component_count, def.component_count,
                                      "union current component count"));
        const std::uint32_t stage = CORVESTA_TRY(stage_of(key.key));
        if (def.source) {
            CORVESTA_TRY(add_census_count(c.union_source_rows, 1, "union source rows"));
            executor_groups_[0].emplace(key.source_frame, stage,
                                        CORVESTA_TRY(resolve_family_executor(catalog, def.source->key)).executor);
        }
        for (const ExactContribution& contribution : def.contributions) {
            CORVESTA_TRY(add_census_count(c.union_contribution_rows, 1, "union contribution rows"));
            executor_groups_[1].emplace(key.source_frame, stage,
                                        CORVESTA_TRY(resolve_family_executor(catalog, contribution.key)).executor);
        }
        if (def.finalization) {
            CORVESTA_TRY(add_census_count(c.union_finalization_rows, 1, "union finalization rows"));
            executor_groups_[2].emplace(key.source_frame, stage,
                                        CORVESTA_TRY(resolve_family_executor(catalog, def.finalization->key)).executor);
        }
    }
    c.union_unique_current_count = CORVESTA_TRY(to_u32(table.size(), "union current count"));
    // Each closure belongs to one query and is kept as it is, so the union has as many closure
    // rows as the traces had together.
    c.union_closure_rows = c.dynamic_closure_rows;
    c.source_rows = c.dynamic_source_rows;
    c.contribution_rows = c.dynamic_contribution_rows;
    c.finalization_rows = c.dynamic_finalization_rows;
    c.closure_rows = c.dynamic_closure_rows;
    c.union_source_executor_call_groups =
        CORVESTA_TRY(to_u32(executor_groups_[0].size(), "union source executor groups"));
    c.union_contribution_executor_call_groups =
        CORVESTA_TRY(to_u32(executor_groups_[1].size(), "union contribution executor groups"));
    c.union_finalization_executor_call_groups =
        CORVESTA_TRY(to_u32(executor_groups_[2].size(), "union finalization executor groups"));
    c.union_closure_executor_call_groups =
        CORVESTA_TRY(to_u32(executor_groups_[3].size(), "union closure executor groups"));
    // The counts are checked before the build, which takes several of them as the truth to compare
    // its own results with.
    CORVESTA_TRY(check_query_family_census_consistency(c));
    QueryFamily family = CORVESTA_TRY(
        build_query_family_union(catalog, c, (*frame_shape_)[0], static_cast<std::uint16_t>((*frame_shape_)[2]),
                                 (*frame_shape_)[1], std::move(table), std::move(closures_)));
    // The builder is not given the digest, so it is set on the finished family.
    family.census_digest = digest;
    return family;
}

// Turns definitions into rows. The table is taken by value and must outlive the pointers in key_at
// and def_at, which point into it; the rows themselves refer to currents by component base and no
// longer need it.
Result<QueryFamily> build_query_family_union(const recurrence::PreparedDirectTemplateCatalog& catalog,
                                             const QueryFamilyCensus& census, std::uint32_t selected_source_count,
                                             std::uint16_t momentum_components, std::uint32_t parameter_count,
                                             UnionCurrentTable table, std::vector<FamilyClosureRow> closures) {
    const std::size_t n = table.size();
    // Step 1: the definitions placed at their dense IDs.
    std::vector<const UnionCurrentKey*> key_at(n, nullptr);
    // The table iterates in key order, but parents and closures name currents by ID, so the
    // definitions are put back in ID order. A null pointer marks an ID not yet seen and doubles as
    // the test for repeats.
    std::vector<const CurrentDefinition*> def_at(n, nullptr);
    for (const auto& [key, entry] : table) {
        if (!entry.definition)
            return fail(on_the_fly_recurrence_integrity_error("query-family union current has no semantic definition"));
        if (entry.id >= n)
            return fail(on_the_fly_recurrence_integrity_error("query-family union current ID is out of bounds"));
        if (def_at[entry.id] != nullptr)
            return fail(on_the_fly_recurrence_integrity_error("query-family union current ID repeats a definition"));
        key_at[entry.id] = &key;
        def_at[entry.id] = &*entry.definition;
    }
    for (std::size_t id = 0; id < n; ++id)
        if (def_at[id] == nullptr)
            return fail(
                on_the_fly_recurrence_integrity_error("query-family union current IDs are not dense zero-based"));

    // Step 2: component bases and stages.
    std::vector<std::uint32_t> base, count, stage;
    CORVESTA_TRY(reserve_list(base, n, "query-family component-base"));
    CORVESTA_TRY(reserve_list(count, n, "query-family component-count"));
    CORVESTA_TRY(reserve_list(stage, n, "query-family stage"));
    std::uint64_t total = 0;
    for (std::size_t id = 0; id < n; ++id) {
        // Currents lie one after another in ID order: component counts 4, 4 and 1 give bases 0, 4
        // and 8 and a total of 9. The cast loses nothing, because the total was checked to fit in
        // 32 bits after the previous current was added.
        base.push_back(static_cast<std::uint32_t>(total));
        count.push_back(def_at[id]->component_count);
        total += def_at[id]->component_count;
        if (!fits_u32(total))
            return fail(on_the_fly_recurrence_argument_error("query-family current component count exceeds u32"));
        stage.push_back(CORVESTA_TRY(stage_of(key_at[id]->key)));
    }
    if (total != census.union_unique_current_component_count)
        return fail(
            on_the_fly_recurrence_integrity_error("query-family materialized current shape differs from its census"));

    // Step 3: rows of the currents.
    QueryFamilyTables tables;
    FamilyRowsByKey rows;
    for (std::size_t i = 0; i < n; ++i) {
        const std::uint32_t id = CORVESTA_TRY(to_u32(i, "query-family current ID"));
        const CurrentDefinition& def = *def_at[i];
        const Sha256Digest& frame = key_at[i]->source_frame;
        if (def.source) {
            if (stage[i] != 0)
                return fail(
                    on_the_fly_recurrence_integrity_error("query-family source current is not in support stage zero"));
            const ResolvedFamilyExecutor executor = CORVESTA_TRY(resolve_family_executor(catalog, def.source->key));
            // Only contributions may have their parents swapped. Source, finalization and closure
            // rows are written in the order given, so for them anything but the identity
            // permutation is refused.
            if (executor.parent_permutation != recurrence::ParentPermutation{0, 1})
                return fail(
                    on_the_fly_recurrence_integrity_error("query-family source executor has a parent permutation"));
            BuildSourceRow row;
            row.keys = {frame, 0, executor.executor, def.source->key};
            row.row.source_word0 = def.source->source_slot;
            row.row.destination_base = base[i];
            row.row.momentum_form = CORVESTA_TRY(tables.intern_momentum_form(def.source->form));
            row.row.source_word1 = def.source->source_template;
            row.row.source_word2 = def.source->helicity;
            row.row.exact_factor = CORVESTA_TRY(tables.intern_exact_factor(def.source->factor));
            row.row.source_word3 = def.source->word;
            // Rows are collected by stage, frame and executor, the same three values the census
            // counted as call groups. This is why the group counts can be compared at the end.
            rows.sources[{0, frame, executor.executor}].push_back(std::move(row));
            // A source current has no contributions or finalization, as accumulate_query_trace has
            // checked, so the rest of the loop body does not apply to it.
            continue;
        }
        for (const ExactContribution& contribution : def.contributions) {
            if (contribution.contribution.parents.size() != 2)
                return fail(on_the_fly_recurrence_integrity_error("query-family direct contribution is not binary"));
            for (const std::uint32_t parent : contribution.contribution.parents) {
                if (parent >= n)
                    return fail(on_the_fly_recurrence_integrity_error("query-family contribution parent is absent"));
                // Parents must lie in a strictly earlier stage. Running the stages in ascending
                // order then completes each parent before it is read, and no current can depend on
                // itself, directly or through others.
                if (stage[parent] >= stage[i])
                    return fail(on_the_fly_recurrence_integrity_error(
                        "query-family contribution parent is not in an earlier support stage"));
            }
            const ResolvedFamilyExecutor executor = CORVESTA_TRY(resolve_family_executor(catalog, contribution.key));
            // Index of the parent that goes first in the row. For the swapped permutation it is 1,
            // so stored parents 7 and 9 are written as 9 and 7. The momentum forms below use the
            // same index; choosing them any other way would pair a parent with the other one's
            // momentum.
            std::size_t first = 0;
            if (executor.parent_permutation == recurrence::ParentPermutation{1, 0}) {
                first = 1;
            } else if (executor.parent_permutation != recurrence::ParentPermutation{0, 1}) {
                return fail(on_the_fly_recurrence_integrity_error(
                    "query-family contribution has an invalid prepared parent permutation"));
            }
            const std::uint32_t a = contribution.contribution.parents[first],
                                b = contribution.contribution.parents[1 - first];
            BuildContributionRow row;
            row.keys = {frame, stage[i], executor.executor, contribution.key};
            row.row.first_parent_base = base[a];
            row.row.second_parent_base = base[b];
            row.row.first_parent_form = CORVESTA_TRY(tables.intern_momentum_form(contribution.parent_forms[first]));
            row.row.second_parent_form =
                CORVESTA_TRY(tables.intern_momentum_form(contribution.parent_forms[1 - first]));
            row.row.destination_base = base[i];
            row.row.exact_factor = CORVESTA_TRY(tables.intern_exact_factor(contribution.factor));
            row.row.contribution_word = contribution.word;
            row.row.flags = 0;
            // The union ID is kept beside the row, which itself records only the destination's
            // component base.
            row.destination_current = id;
            row.permutation = executor.parent_permutation;
            rows.contributions[{stage[i], frame, executor.executor}].push_back(std::move(row));
        }
        if (def.finalization) {
            const ResolvedFamilyExecutor executor =
                CORVESTA_TRY(resolve_family_executor(catalog, def.finalization->key));
            if (executor.parent_permutation != recurrence::ParentPermutation{0, 1})
                return fail(on_the_fly_recurrence_integrity_error(
                    "query-family finalization executor has a parent permutation"));
            BuildFinalizationRow row;
            row.keys = {frame, stage[i], executor.executor, def.finalization->key};
            row.row.destination_base = base[i];
            row.row.component_count = def.finalization->component_count;
            row.row.momentum_form = CORVESTA_TRY(tables.intern_momentum_form(def.finalization->form));
            row.row.exact_factor = CORVESTA_TRY(tables.intern_exact_factor(def.finalization->factor));
            // The word is split in two, low 32 bits first: a value of 2^32 + 2 gives word0 = 2 and
            // word1 = 1. Closures split theirs the same way.
            row.row.word0 = static_cast<std::uint32_t>(def.finalization->word);
            row.row.word1 = static_cast<std::uint32_t>(def.finalization->word >> 32);
            rows.finalizations[{stage[i], frame, executor.executor}].push_back(std::move(row));
        }
    }

    // Step 4: closures.
    for (const FamilyClosureRow& closure : closures) {
        if (closure.left >= n)
            return fail(on_the_fly_recurrence_integrity_error("query-family closure parent 0 is absent"));
        if (closure.right >= n)
            return fail(on_the_fly_recurrence_integrity_error("query-family closure parent 1 is absent"));
        // Both parents and the list of component factors must have the closure's length, so that
        // each component has a partner on either side and a factor of its own.
        if (count[closure.left] != closure.component_count || count[closure.right] != closure.component_count ||
            closure.component_factors.size() != closure.component_count)
            return fail(on_the_fly_recurrence_integrity_error(
                "query-family closure component shape disagrees with its parents"));
        const ResolvedFamilyExecutor executor = CORVESTA_TRY(resolve_family_executor(catalog, closure.key));
        if (executor.parent_permutation != recurrence::ParentPermutation{0, 1})
            return fail(
                on_the_fly_recurrence_integrity_error("query-family closure executor has a parent permutation"));
        BuildClosureRow row;
        row.row.exact_factor = CORVESTA_TRY(tables.intern_exact_factor(closure.factor));
        row.row.factor_block = CORVESTA_TRY(tables.intern_exact_factor_block(closure.component_factors));
        // The stage was recorded from the trace's currents. Working it out again from the union's
        // stages confirms that the union IDs still lead to currents of the same depth.
        if (std::max(stage[closure.left], stage[closure.right]) != closure.stage)
            return fail(
                on_the_fly_recurrence_integrity_error("query-family closure stage changed after current remapping"));
        row.row.first_parent_form = CORVESTA_TRY(tables.intern_momentum_form(closure.left_form));
        row.row.second_parent_form = CORVESTA_TRY(tables.intern_momentum_form(closure.right_form));
        row.keys = {closure.source_frame, closure.stage, executor.executor, closure.key};
        row.row.first_parent_base = base[closure.left];
        row.row.second_parent_base = base[closure.right];
        row.row.amplitude_destination = closure.destination;
        row.row.component_count = closure.component_count;
        row.row.word0 = static_cast<std::uint32_t>(closure.word);
        row.row.word1 = static_cast<std::uint32_t>(closure.word >> 32);
        rows.closures[{closure.stage, closure.source_frame, executor.executor}].push_back(std::move(row));
    }

    // Steps 5 and 6: groups, schedule and the census's group counts.
    std::vector<QueryFamilyRowGroup> groups = CORVESTA_TRY(group_query_family_rows(std::move(rows)));
    // Runs on the finished groups, before anything is moved into the family, so a schedule that
    // fails the check is never returned.
    CORVESTA_TRY(check_query_family_schedule(schedule_view(groups)));
    std::array<std::uint64_t, kDirectExecutorRoleCount> per_role{};
    for (const QueryFamilyRowGroup& g : groups)
        if (is_direct_executor_role(g.role)) ++per_role[g.role];
    const std::array<std::uint32_t, 4> counted{CORVESTA_TRY(to_u32(per_role[0], "source group count")),
                                               CORVESTA_TRY(to_u32(per_role[1], "contribution group count")),
                                               CORVESTA_TRY(to_u32(per_role[2], "finalization group count")),
                                               CORVESTA_TRY(to_u32(per_role[3], "closure group count"))};
    // The census counted these groups from the definitions, while these counts come from the rows
    // actually emitted. A difference means that rows were lost, split or resolved to another
    // executor on the way.
    if (counted[0] != census.union_source_executor_call_groups ||
        counted[1] != census.union_contribution_executor_call_groups ||
        counted[2] != census.union_finalization_executor_call_groups ||
        counted[3] != census.union_closure_executor_call_groups)
        return fail(
            on_the_fly_recurrence_integrity_error("query-family executable groups differ from the structural census"));

    QueryFamily family;
    // Rows hold indices into these two tables, so the tables are read only after the last row has
    // been interned.
    family.momentum_forms = tables.momentum_forms();
    family.exact_factors = tables.exact_factors();
    family.row_groups = std::move(groups);
    family.census = census;
    family.selected_source_count = selected_source_count;
    family.parameter_count = parameter_count;
    family.component_count = static_cast<std::uint32_t>(total);
    family.amplitude_destination_count = census.union_amplitude_destination_count;
    family.momentum_components = momentum_components;
    return family;
}

}  // namespace corvesta::on_the_fly
