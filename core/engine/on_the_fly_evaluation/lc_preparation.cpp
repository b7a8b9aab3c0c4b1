/*
 * Turns a selection of helicities and colours into a list of queries and prepares the family of
 * recurrences that answers them, left pending on the lane for the caller to commit or abandon. A
 * request is compared with the pending and retained selections first, and its queries are decoded
 * when neither fits. The queries are then compared with the pending and retained families before
 * anything is built, by the batch road, or by the streamed road when an observer is given. Both
 * roads need the lane's grammar and coupling policy, which are made on first use and kept. All
 * this state lives in the lane behind the context, so the order of discarding, building and
 * recording matters.
 */
#include "core/engine/on_the_fly_evaluation/lc_preparation.hpp"

#include <algorithm>
#include <chrono>
#include <exception>
#include <utility>

#include <fmt/format.h>

#include "core/engine/vocabulary/momentum.hpp"
#include "core/engine/on_the_fly_evaluation/family_commit.hpp"
#include "core/engine/on_the_fly_evaluation/selection_preparation.hpp"
#include "core/engine/on_the_fly_evaluation/lc_totals.hpp"
#include "core/engine/on_the_fly_evaluation/request_chunks.hpp"
#include "core/engine/on_the_fly_lane/on_the_fly_selectors.hpp"
#include "core/foundations/checked.hpp"
#include "core/recurrence/on_the_fly/construction.hpp"
#include "core/recurrence/on_the_fly/family/query_family_execution.hpp"
#include "core/recurrence/on_the_fly/coupling_policy/coupling_grammar.hpp"
#include "core/recurrence/on_the_fly/family/query_family_census.hpp"
#include "core/recurrence/on_the_fly/on_the_fly_errors.hpp"
#include "core/recurrence/on_the_fly/family/streamed_query_family.hpp"
#include "core/recurrence/on_the_fly/query_construction_pool.hpp"

namespace corvesta::on_the_fly_evaluation {

using on_the_fly_contracted_color::ContractedSelection;
using on_the_fly_contracted_color::validate_contracted_selection;
using on_the_fly_lane::LcFamilyRecord;
using on_the_fly_lane::OnTheFlyLaneState;
using on_the_fly_lane::OnTheFlyPreparedSelection;
using on_the_fly_lane::OnTheFlySelectionCache;
using on_the_fly_lane::public_lc_color_label;
using on_the_fly_lane::selected_public_helicity_id;

namespace {

namespace otf = on_the_fly;
using Clock = std::chrono::steady_clock;

// Returns null when no family is selected or the index no longer fits the list. The pointer leads
// into the vector, so it must not be held across a change to that vector.
LcFamilyRecord* selected_retained(OnTheFlyLaneState& lane) {
    if (!lane.lc.selected || *lane.lc.selected >= lane.lc.retained.size()) return nullptr;
    return &lane.lc.retained[*lane.lc.selected];
}

// Sweeps a request keeps for its queries: one per worker in flight and one
// to spare, since the queries of one helicity come one after another.
std::size_t shared_sweep_capacity(std::size_t workers) { return std::max<std::size_t>(workers, 1) + 1; }

// The queries built one after another, or on a pool of at most one worker
// per query; results keep query order whatever the completion order.
Result<std::vector<otf::QueryConstructionOutcome>> construct_batch(const otf::QueryConstructionInputs& inputs,
                                                                   std::span<const otf::LcQueryWithTargets> queries,
                                                                   std::uint32_t threads) {
    // A zero count is an error here, whereas the streamed road raises a zero budget to one worker.
    if (threads == 0)
        return fail(
            otf::on_the_fly_recurrence_argument_error("on-the-fly query construction thread count must be positive"));
    std::vector<otf::QueryConstructionOutcome> outcomes;
    try {
        outcomes.reserve(queries.size());
    } catch (const std::exception& e) {
        return fail_invalid_argument(fmt::format("on-the-fly trace-family allocation failed: {}", e.what()));
    }
    // With one thread or one query a pool would gain nothing. This path stops at the first query
    // that fails, while the pool path below runs its batch before looking at errors.
    if (threads == 1 || queries.size() == 1) {
        for (const otf::LcQueryWithTargets& q : queries)
            outcomes.push_back(CORVESTA_TRY(otf::construct_query_local_recurrence(inputs, q.query)));
        return outcomes;
    }
    // For example, 8 threads and 3 queries give a pool of 3 workers.
    const std::size_t workers = std::min<std::size_t>(threads, queries.size());
    auto pool = otf::create_query_construction_pool(workers);
    if (!pool)
        return fail_internal(
            fmt::format("could not create bounded on-the-fly query construction pool: {}", pool.error().message));
    // One slot per query, fixed in size before the pool starts. Each job writes just its own
    // index, so the slots need no lock, and a slot still empty afterwards means its job did not
    // run.
    std::vector<std::optional<Result<otf::QueryConstructionOutcome>>> results(queries.size());
    // The job is noexcept, so an exception leaving it would end the process. Standard exceptions
    // are therefore turned into an error in the query's own slot.
    pool->run_parallel(queries.size(), [&](std::size_t i) noexcept {
        try {
            results[i] = otf::construct_query_local_recurrence(inputs, queries[i].query);
        } catch (const std::exception& e) {
            results[i] = fail_internal(fmt::format("on-the-fly query construction failed: {}", e.what()));
        }
    });
    // Slots are read in query order, so when several queries fail the error reported is that of
    // the lowest index, whichever worker finished first.
    for (auto& r : results) {
        if (!r) return fail_internal("on-the-fly query construction left a query unbuilt");
        if (!*r) return fail(std::move(r->error()));
        outcomes.push_back(std::move(**r));
    }
    return outcomes;
}

// The batch road: construct, gather the traces, bind, census and commit.
struct BuiltFamily {
    // Entry i is the destination of query i in the family, or null when that query is structurally
    // zero and has no destination.
    std::vector<std::optional<std::uint64_t>> projection;
    // Stays false when every query is structurally zero: there is then a projection but no
    // workspace to run.
    bool executable = false;
    // True when the census or commit step found that a retained family already serves these
    // traces, so no new one is pending.
    bool retained_hit = false;
};

// Unlike the streamed road, this one holds the outcomes of all the queries at once, because the
// binding and the census each take the full list of traces.
Result<BuiltFamily> build_batch_family(const OnTheFlyLcContext& ctx, std::span<const otf::LcQueryWithTargets> queries,
                                       std::uint32_t point_capacity) {
    OnTheFlyLaneState& lane = *ctx.lane;
    // Must come first: the checks and inputs below dereference the grammar and the coupling policy
    // that this call creates.
    CORVESTA_TRY(ensure_on_the_fly_process_prepared(ctx));
    if (!lane.coupling_policy) return fail_internal("on-the-fly coupling policy disappeared after preparation");
    if (!lane.grammar) return fail_internal("on-the-fly grammar disappeared after preparation");
    std::vector<otf::LcQueryWithTargets> checked;
    checked.reserve(queries.size());  // the request's own queries
    for (const otf::LcQueryWithTargets& q : queries)
        checked.push_back(
            {CORVESTA_TRY(otf::check_decoded_query_shape(lane.grammar->selector_shape_mode,
                                                         lane.grammar->reference_anchor_slot, lane.seed, q.query)),
             q.targets});
    // The colour flows of one helicity sweep alike: the request builds each sweep once.
    otf::SharedQuerySweeps sweeps(shared_sweep_capacity(lane.effective_construction_threads));
    // The inputs hold pointers into the lane and to the local sweeps, so the grammar and policy
    // must not be replaced while construction runs.
    const otf::QueryConstructionInputs inputs{
        ctx.templates,  lane.direct_templates.catalog_digest(), &lane.seed, &*lane.coupling_policy,
        &*lane.grammar, ctx.domain->trace_reflections_folded,   &sweeps};
    std::vector<otf::QueryConstructionOutcome> outcomes =
        CORVESTA_TRY(construct_batch(inputs, checked, lane.effective_construction_threads));
    // The loop below pairs outcome i with checked query i, so a different count would pair the
    // wrong ones or run past the end.
    if (outcomes.size() != checked.size())
        return fail_integrity("on-the-fly batch trace builder changed the query count");
    BuiltFamily built;
    std::vector<QueryTraceView> views;
    try {
        built.projection.assign(checked.size(), std::nullopt);
        views.reserve(checked.size());
    } catch (const std::exception& e) {
        return fail_invalid_argument(fmt::format("on-the-fly trace-family allocation failed: {}", e.what()));
    }
    // Destinations are numbered over the nonzero queries alone. With four queries of which the
    // second is zero, the projection becomes 0, null, 1, 2 and three views are gathered.
    for (std::size_t i = 0; i < outcomes.size(); ++i) {
        const otf::QueryConstructionOutcome& outcome = outcomes[i];
        // An outcome without a recurrence marks a structural zero. Its query is still compared
        // with the one asked for, so a mixed-up result cannot pass as a zero.
        if (!outcome.recurrence) {
            if (!(outcome.query == checked[i].query))
                return fail_integrity("on-the-fly structural-zero query changed during construction");
            continue;
        }
        if (!(outcome.query == checked[i].query))
            return fail_integrity("on-the-fly trace query changed during construction");
        built.projection[i] = views.size();
        // The view points at the trace inside the outcomes vector, which must stay unchanged until
        // the binding and the census below have finished.
        views.push_back({&outcome.recurrence->trace, CORVESTA_TRY(otf::query_projection_proof(*outcome.recurrence))});
    }
    // Nothing is bound for an all-zero request, and the caller recognises it by the executable
    // flag still being false.
    if (views.empty()) return built;  // every query structurally zero
    CORVESTA_TRY(bind_family_transaction(lane, views));
    built.retained_hit = CORVESTA_TRY(census_one_shot_query_family(lane, views, point_capacity));
    // A newly built family is pending, while a cache hit is served by the active retained one, so
    // both places are searched for the workspace.
    const otf::QueryFamilyWorkspace* ws = lane.families.pending();
    if (ws == nullptr) {
        const auto active = lane.families.active_index();
        if (active && *active < lane.families.retained().size()) ws = &lane.families.retained()[*active];
    }
    if (ws == nullptr || !ws->census) return fail_integrity("on-the-fly prepared family has no work census");
    // The projection stores positions counted by the views, so the family must keep exactly that
    // many destinations. If two queries were merged into one, the later positions would point at
    // the wrong amplitude.
    if (ws->census->union_amplitude_destination_count != views.size())
        return fail_integrity("on-the-fly family does not retain one destination per nonzero query");
    // A hit means a retained family serves. A family still pending, or no active index, would
    // contradict that.
    if (built.retained_hit && (lane.families.has_pending() || !lane.families.active_index()))
        return fail_integrity("on-the-fly cache hit has no retained executor handle");
    built.executable = true;
    return built;
}

// Gives the workspace that answers the current request: the pending one if there is one, otherwise
// the active retained one, and null when neither exists. The pointer leads into the lane's
// families and is for immediate use.
const otf::QueryFamilyWorkspace* serving_workspace(OnTheFlyLaneState& lane) {
    if (const otf::QueryFamilyWorkspace* p = lane.families.pending()) return p;
    const auto active = lane.families.active_index();
    if (active && *active < lane.families.retained().size()) return &lane.families.retained()[*active];
    return nullptr;
}

// The warm-up road: the queries are built in chunks of at most the pool's
// workers and each chunk is bound and folded into the family before the next
// one starts, so only one chunk of recursions is alive at a time and the
// observer hears of the progress between chunks, on this thread.
Result<BuiltFamily> build_streamed_family(const OnTheFlyLcContext& ctx,
                                          std::span<const otf::LcQueryWithTargets> queries,
                                          std::uint32_t point_capacity, std::uint32_t budget,
                                          otf::WarmUpProgressObserver& observer) {
    using otf::WarmUpEventKind;
    using otf::WarmUpStage;
    OnTheFlyLaneState& lane = *ctx.lane;
    const std::uint64_t n = queries.size();
    // The stage opens before process preparation, so the observer hears of the work even when the
    // grammar has yet to be made. An error further down returns without sending the matching End
    // event from here.
    CORVESTA_TRY(otf::notify_warm_up_progress(observer, WarmUpEventKind::Start, WarmUpStage::QueryFamily, 0, n,
                                              std::nullopt, true));
    CORVESTA_TRY(ensure_on_the_fly_process_prepared(ctx));
    if (!lane.coupling_policy) return fail_internal("on-the-fly coupling policy disappeared after preparation");
    if (!lane.grammar) return fail_internal("on-the-fly grammar disappeared after preparation");
    // At least one worker and at most one per query: a budget of 8 for 3 queries gives 3, and a
    // budget of 0 gives 1.
    const std::size_t workers = std::max<std::size_t>(1, std::min<std::size_t>(queries.size(), budget));
    otf::QueryConstructionPool pool = CORVESTA_TRY(otf::create_query_construction_pool(workers));
    BuiltFamily built;
    try {
        built.projection.assign(queries.size(), std::nullopt);
    } catch (const std::exception& e) {
        return fail_invalid_argument(fmt::format("on-the-fly LC warm-up projection allocation failed: {}", e.what()));
    }
    // Sized from the pool's real worker count, not from the budget. Four workers give room for
    // five sweeps.
    otf::SharedQuerySweeps sweeps(shared_sweep_capacity(pool.worker_count()));
    const otf::QueryConstructionInputs inputs{
        ctx.templates,  lane.direct_templates.catalog_digest(), &lane.seed, &*lane.coupling_policy,
        &*lane.grammar, ctx.domain->trace_reflections_folded,   &sweeps};
    otf::QueryFamilyAccumulator accumulator(lane.direct_templates.catalog_digest());
    // The steps are callbacks that capture this function's locals by reference, so they are valid
    // just for the build call below and must not be stored beyond it.
    otf::StreamedFamilySteps steps;
    // A slot is an index into the request's queries. Each shape is checked when its slot is asked
    // for, where the batch road checks them all before constructing any.
    steps.query_of_slot = [&](std::uint64_t slot) -> Result<otf::DecodedLcQuery> {
        return otf::check_decoded_query_shape(lane.grammar->selector_shape_mode, lane.grammar->reference_anchor_slot,
                                              lane.seed, queries[slot].query);
    };
    steps.construct_chunk = [&](std::span<const otf::DecodedLcQuery> chunk) {
        return otf::run_streamed_query_chunk(pool, chunk, [&](const otf::DecodedLcQuery& q) {
            return otf::construct_query_local_recurrence(inputs, q);
        });
    };
    // Checks the prepared pack before any trace is bound. The progress record notes that the
    // binding was opened, and the finalization below relies on that note.
    steps.open_binding = [&] { return check_family_prepared_pack(lane); };
    steps.extend_binding = [&](std::span<const otf::StreamedTrace> traces) -> Status {
        // These views point into the outcomes of the current chunk, so they are rebuilt for every
        // call and used up before it returns.
        std::vector<QueryTraceView> views;
        try {
            views.reserve(traces.size());
        } catch (const std::exception& e) {
            return fail_invalid_argument(
                fmt::format("on-the-fly LC warm-up trace-chunk allocation failed: {}", e.what()));
        }
        for (const otf::StreamedTrace& t : traces) views.push_back({&t.outcome->recurrence->trace, t.proof});
        return extend_family_transaction(lane, views);
    };
    // Folds one trace into the running census, which lets the chunk's recurrences be released
    // without losing what the commit needs from them.
    steps.accumulate = [&](const otf::StreamedTrace& t) -> Status {
        CORVESTA_TRY(accumulator.accumulate_query_trace(lane.direct_templates, t.outcome->recurrence->trace, t.proof));
        return {};
    };
    steps.query_count = [&] { return accumulator.census().query_count; };
    otf::StreamedFamilyProgress progress;
    progress.projection = &built.projection;
    progress.observer = &observer;
    const otf::StreamedQuerySlots slots{otf::StreamedFamilyInstance::LeadingColor, n, 1, 0, {}};
    const bool any_trace = CORVESTA_TRY(otf::build_streamed_query_family(slots, pool.worker_count(), steps, progress));
    // The cursor has to have passed all n queries. Stopping short would leave null entries in the
    // projection that look like structural zeros.
    if (progress.cursor != n)
        return fail_integrity("on-the-fly LC warm-up streamed construction omitted a selected query");
    CORVESTA_TRY(otf::notify_warm_up_progress(observer, WarmUpEventKind::End, WarmUpStage::QueryFamily, n, n,
                                              std::nullopt, true));
    // Finalization is reported as a single unit of work, going from 0 of 1 to 1 of 1, and this
    // pair is sent for an all-zero request too.
    CORVESTA_TRY(otf::notify_warm_up_progress(observer, WarmUpEventKind::Start, WarmUpStage::FamilyFinalization, 0, 1,
                                              std::nullopt, true));
    if (any_trace) {
        if (!progress.binding_opened)
            return fail_integrity("on-the-fly LC warm-up streamed family has no semantic binding transaction");
        // The commit works from the accumulated census, since the traces themselves are no longer
        // all held. It reports whether a retained family already matched.
        built.retained_hit = CORVESTA_TRY(commit_streamed_query_family(lane, accumulator, point_capacity));
        const otf::QueryFamilyWorkspace* ws = serving_workspace(lane);
        if (ws == nullptr || !ws->census) return fail_integrity("on-the-fly LC warm-up family has no work census");
        // The queries that kept a destination are counted from the projection. A projection of 0,
        // null, 1 gives 2, and the family must then hold two destinations.
        const auto present = static_cast<std::uint64_t>(
            std::ranges::count_if(built.projection, [](const auto& d) { return d.has_value(); }));
        if (ws->census->union_amplitude_destination_count != present)
            return fail_integrity("on-the-fly LC warm-up family does not retain one destination per nonzero query");
        built.executable = true;
    } else if (progress.binding_opened || lane.pending_bindings) {
        // Without a single trace there is no family for bindings to belong to, so an opened or
        // leftover binding transaction means the lane's state no longer agrees with the result.
        return fail_integrity("on-the-fly LC warm-up all-zero family retained semantic bindings");
    }
    CORVESTA_TRY(otf::notify_warm_up_progress(observer, WarmUpEventKind::End, WarmUpStage::FamilyFinalization, 1, 1,
                                              std::nullopt, true));
    return built;
}

// The error to report after a failed step is the step's own: the discard of
// what it left behind always drops the pending state, and a row-table reset
// that fails on the way stays owed by the arena (settled before the next JIT
// run) instead of hiding why the step failed.
CorvestaError discard_after(OnTheFlyLaneState& lane, CorvestaError error) {
    (void)discard_pending_lc_family(lane);
    return error;
}

// Compares by label, so an active selection can be recognised without resolving the ids again.
// Order does not matter. An axis left open matches an open axis only: a set that happens to name
// every label does not match a selection made without one.
bool label_match(const OnTheFlyPreparedSelection& s, const engine::IdSet* helicities, const engine::IdSet* colors) {
    const auto axis = [](const std::optional<std::vector<std::uint64_t>>& requested,
                         const std::vector<std::string>& labels, const engine::IdSet* set) {
        if (!requested) return set == nullptr;
        if (set == nullptr || set->size() != labels.size()) return false;
        return std::ranges::all_of(labels, [&](const std::string& l) { return set->contains(l); });
    };
    return axis(s.requested_helicity_ordinals, s.helicity_labels, helicities) &&
           axis(s.requested_color_ordinals, s.color_labels, colors);
}

// Compares the axes as they were requested, not as they were expanded. Order counts, so the lists
// 0, 2 and 2, 0 are different selections, and an open axis equals just another open axis.
bool ordinal_match(const OnTheFlyPreparedSelection& s, const otf::ResolvedPublicSelection& r) {
    return s.requested_helicity_ordinals == r.helicity_ordinals && s.requested_color_ordinals == r.color_indices;
}

}  // namespace

// A negative difference counts as zero before the change to unsigned, where it would turn into a
// huge value. As an example, 2,500,000,123 ns becomes 2 s and 500,000,123 ns.
engine::RecurrenceDuration elapsed_since(Clock::time_point start) {
    const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count();
    const std::uint64_t ns = elapsed < 0 ? 0 : static_cast<std::uint64_t>(elapsed);
    return {ns / 1'000'000'000, static_cast<std::uint32_t>(ns % 1'000'000'000)};
}

// Makes the grammar and the coupling policy once per lane; later calls return at the first check.
// Both are built in locals and stored together at the end, so a failure leaves the lane unprepared
// and the next call can try again.
Status ensure_on_the_fly_process_prepared(const OnTheFlyLcContext& ctx) {
    OnTheFlyLaneState& lane = *ctx.lane;
    if (lane.grammar && lane.coupling_policy) return {};
    // The two are set as a pair, so finding just one of them is reported as an internal error and
    // not repaired.
    if (lane.grammar || lane.coupling_policy)
        return fail_internal("on-the-fly process preparation is only partially initialized");
    const Clock::time_point start = Clock::now();
    otf::OnTheFlyGrammar grammar = CORVESTA_TRY(otf::prepare_on_the_fly_grammar(*ctx.templates, lane.seed));
    otf::OnTheFlyResolvedCouplingPolicyV1 policy =
        CORVESTA_TRY(otf::resolve_on_the_fly_coupling_policy(*ctx.templates, grammar, lane.seed));
    // Checked before anything is stored, so reaching the limit changes nothing in the lane.
    if (lane.process_preparation_count == kU64Max)
        return fail_internal("on-the-fly process preparation count exceeds u64");
    ++lane.process_preparation_count;
    lane.grammar = std::move(grammar);
    lane.coupling_policy = std::move(policy);
    lane.process_preparation_duration = elapsed_since(start);
    return {};
}

// Equality is positional: the same queries in another order, or the same targets in another order
// within a query, count as different. The stored projection is indexed by query position, so a
// looser comparison would hand out wrong destinations.
bool lc_queries_equal(std::span<const otf::LcQueryWithTargets> a, std::span<const otf::LcQueryWithTargets> b) noexcept {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (!(a[i].query == b[i].query) || a[i].targets.size() != b[i].targets.size()) return false;
        for (std::size_t t = 0; t < a[i].targets.size(); ++t) {
            const otf::ReductionTarget &x = a[i].targets[t], &y = b[i].targets[t];
            if (x.helicity_position != y.helicity_position || x.color_position != y.color_position ||
                !(x.weight == y.weight))
                return false;
        }
    }
    return true;
}

// Tries the cheapest source first: the selected retained family, then the pending one, then the
// retained one with its handle reactivated, and last a new build. The result is true when a
// retained family serves. A build leaves its record in the pending slot, and nothing is committed
// here.
Result<bool> prepare_on_the_fly_lc_queries(const OnTheFlyLcContext& ctx, std::vector<otf::LcQueryWithTargets> queries,
                                           std::uint32_t point_capacity, std::optional<std::uint32_t> worker_budget,
                                           otf::WarmUpProgressObserver* observer) {
    OnTheFlyLaneState& lane = *ctx.lane;
    if (queries.empty() || point_capacity == 0)
        return fail_invalid_argument("on-the-fly LC preparation requires queries and a nonzero point capacity");
    // Queries carry the digest of the process seed they were decoded from. Those of another seed
    // are refused before any cache is consulted or changed.
    for (const otf::LcQueryWithTargets& q : queries)
        if (q.query.seed_digest != lane.seed.semantic_digest)
            return fail_integrity("on-the-fly LC query belongs to a different compact process seed");
    if (!lane.lc.pending) {
        // Served as it stands only when its capacity already suffices. If it is too small, control
        // falls through to the reactivation below, which asks for the larger capacity.
        if (LcFamilyRecord* retained = selected_retained(lane);
            retained && lc_queries_equal(retained->queries, queries) && retained->point_capacity >= point_capacity) {
            CORVESTA_TRY(otf::retain_query_family(observer, queries.size()));
            return true;
        }
    } else if (lc_queries_equal(lane.lc.pending->queries, queries)) {
        LcFamilyRecord& pending = *lane.lc.pending;
        // Capacity grows but does not shrink: a pending family for 64 points is resized for a
        // request of 256 and left alone for one of 32. An all-zero family has no workspace, so for
        // it just the recorded number changes.
        if (pending.has_executable_family && pending.point_capacity < point_capacity) {
            if (Result<bool> grown = lane.families.resize_query_family(point_capacity); !grown)
                return fail(discard_after(lane, std::move(grown).error()));
        }
        pending.point_capacity = std::max(pending.point_capacity, point_capacity);
        CORVESTA_TRY(otf::retain_query_family(observer, queries.size()));
        return false;
    }
    // From here on the pending family belongs to other queries, or there is none. It is dropped
    // before the retained one is reactivated or a new one is built, so that two families do not
    // compete for the pending slot.
    CORVESTA_TRY(discard_pending_lc_family(lane));
    // The streamed road treats bindings found beside an all-zero family as an error, so none may
    // be carried over from an earlier request.
    lane.pending_bindings.reset();
    if (LcFamilyRecord* retained = selected_retained(lane); retained && lc_queries_equal(retained->queries, queries)) {
        bool served = true;
        // A record without an arena handle has nothing to reactivate and serves directly. With a
        // handle, the lane's families decide whether the retained workspace can serve at this
        // capacity.
        if (retained->arena_handle)
            served = CORVESTA_TRY(lane.families.reactivate_query_family_handle(
                retained->arena_handle->first, retained->arena_handle->second, point_capacity));
        retained->point_capacity = std::max(retained->point_capacity, point_capacity);
        CORVESTA_TRY(otf::retain_query_family(observer, queries.size()));
        return served;
    }
    // Room for one record is claimed before the costly build, so a shortage of memory shows up
    // before that work is done.
    if (lane.lc.retained.capacity() == 0) {
        try {
            lane.lc.retained.reserve(1);
        } catch (const std::exception& e) {
            return fail_invalid_argument(fmt::format("on-the-fly retained-family allocation failed: {}", e.what()));
        }
    }
    // The observer alone decides the road. A worker budget has no effect without one, and with an
    // observer but no budget the lane's own thread count is used.
    Result<BuiltFamily> built =
        observer != nullptr
            ? build_streamed_family(ctx, queries, point_capacity,
                                    worker_budget.value_or(lane.effective_construction_threads), *observer)
            : build_batch_family(ctx, queries, point_capacity);
    if (!built) return fail(discard_after(lane, std::move(built).error()));
    LcFamilyRecord record;
    // Moved only now, because both builders read the queries through a span. What they return
    // holds no reference to them.
    record.queries = std::move(queries);
    record.projection = std::move(built->projection);
    record.has_executable_family = built->executable;
    if (built->executable) {
        // Both builders set the executable flag only after finding this workspace and its census,
        // so the pointer is not null here.
        const otf::QueryFamilyWorkspace* ws = serving_workspace(lane);
        record.census = ws->census;
        record.census_digest = ws->census_digest;
    }
    record.point_capacity = point_capacity;
    lane.lc.pending = std::move(record);
    return built->retained_hit;
}

// The pending selection takes precedence over the last retained one. The result is null when there
// is neither, or when the remembered index no longer fits the list.
OnTheFlyPreparedSelection* active_selection(OnTheFlyLaneState& lane) {
    OnTheFlySelectionCache& c = lane.selections;
    if (c.pending) return &*c.pending;
    if (c.last && *c.last < c.retained.size()) return &c.retained[*c.last];
    return nullptr;
}

// A null set means the axis is open and stays null. An empty set becomes an empty list, which is a
// different request.
std::optional<std::vector<std::string>> as_list(const engine::IdSet* set) {
    if (set == nullptr) return std::nullopt;
    return std::vector<std::string>(set->begin(), set->end());
}

// Lays the queries out with helicity as the outer axis and colour as the inner one. With 2
// helicities and 3 colours there are 6 queries, and query 4 is helicity position 1, colour
// position 1.
Result<OnTheFlySelectionQueries> collect_selected_lc_queries(
    const otf::LcSelectorDomain& domain, const otf::CompactProcessSeed& seed,
    std::optional<std::vector<std::uint64_t>> helicity_ordinals,
    std::optional<std::vector<std::uint64_t>> color_indices) {
    OnTheFlySelectionQueries out;
    OnTheFlyPreparedSelection& s = out.selection;
    // An open axis runs over the whole domain, a given one over its listed ordinals.
    const std::uint64_t h_count = helicity_ordinals ? helicity_ordinals->size() : domain.public_helicity_count;
    const std::uint64_t c_count = color_indices ? color_indices->size() : domain.unfolded_color_count;
    for (std::uint64_t p = 0; p < h_count; ++p) {
        const std::uint64_t o = CORVESTA_TRY(
            otf::resolve_selected_position(helicity_ordinals, domain.public_helicity_count, p, "helicity"));
        s.helicity_ordinals.push_back(o);
        s.helicity_labels.push_back(
            CORVESTA_TRY(selected_public_helicity_id(domain, seed.external_gather_permutation, helicity_ordinals, p)));
    }
    for (std::uint64_t p = 0; p < c_count; ++p) {
        const std::uint64_t o =
            CORVESTA_TRY(otf::resolve_selected_position(color_indices, domain.unfolded_color_count, p, "color"));
        s.color_ordinals.push_back(o);
        s.color_labels.push_back(CORVESTA_TRY(public_lc_color_label(domain, color_indices, p)));
    }
    // The product is checked before it is used as a size, since a wrapped value would disagree
    // with the number of queries the loops below produce.
    const std::optional<std::size_t> n = checked_size_product({h_count, c_count});
    if (!n) return fail_selector("on-the-fly selector: selected LC query count exceeds usize");
    out.queries.reserve(*n);  // bounded by the resolved axes
    for (std::uint64_t h = 0; h < h_count; ++h)
        for (std::uint64_t c = 0; c < c_count; ++c) {
            otf::DecodedLcQuery q =
                CORVESTA_TRY(otf::decode_lc_query(domain, seed, s.helicity_ordinals[h], s.color_ordinals[c]));
            // The target holds positions within the selection, not ordinals of the domain. If
            // ordinals 5 and 9 are selected, the query for 9 writes to position 1.
            out.queries.push_back(CORVESTA_TRY(otf::reduce_on_the_fly_lc_query_targets(std::move(q), {{h, c, 1.0}})));
        }
    // Moved last, because the loops above still look up positions through these lists. An open
    // axis is kept as null so that later matching can tell it from an explicit list.
    s.requested_helicity_ordinals = std::move(helicity_ordinals);
    s.requested_color_ordinals = std::move(color_indices);
    s.query_count = *n;
    return out;
}

// Every colour destination gets its own query, but all of them reduce onto one colour position.
// With 2 helicities and 6 destinations there are 12 queries, and the last 6 all add to helicity
// position 1, colour position 0.
Result<OnTheFlySelectionQueries> collect_contracted_selection_queries(
    const otf::LcSelectorDomain& domain, const otf::CompactProcessSeed& seed, const OnTheFlyContractedContext& color,
    std::optional<std::vector<std::uint64_t>> helicity_ordinals, std::uint32_t capacity) {
    OnTheFlySelectionQueries out;
    OnTheFlyPreparedSelection& s = out.selection;
    const std::size_t c_count = color.destination_map.size();
    const std::uint64_t h_count = helicity_ordinals ? helicity_ordinals->size() : domain.public_helicity_count;
    for (std::uint64_t p = 0; p < h_count; ++p) {
        const std::uint64_t o = CORVESTA_TRY(
            otf::resolve_selected_position(helicity_ordinals, domain.public_helicity_count, p, "helicity"));
        s.helicity_ordinals.push_back(o);
        s.helicity_labels.push_back(
            CORVESTA_TRY(selected_public_helicity_id(domain, seed.external_gather_permutation, helicity_ordinals, p)));
    }
    s.color_ordinals = {0};
    s.color_labels = {"color:contracted"};
    const ContractedSelection check{s.helicity_ordinals, c_count, color.destination_map, capacity, c_count, false};
    // The validation supplies the query count and has to come before the reserve and the loops
    // that depend on it.
    s.query_count = CORVESTA_TRY(validate_contracted_selection(check));
    out.queries.reserve(s.query_count);  // validated: H x C fits
    for (std::uint64_t h = 0; h < h_count; ++h)
        for (std::uint64_t c = 0; c < c_count; ++c) {
            otf::DecodedLcQuery q = CORVESTA_TRY(otf::decode_lc_query(domain, seed, s.helicity_ordinals[h], c));
            out.queries.push_back(CORVESTA_TRY(otf::reduce_on_the_fly_lc_query_targets(std::move(q), {{h, 0, 1.0}})));
        }
    // The requested colour list is left null, so label_match accepts this selection only for a
    // request without a colour set.
    s.requested_helicity_ordinals = std::move(helicity_ordinals);
    return out;
}

// The new selection's axes and queries, prepared into the pending family
// (a warm-up passes its worker budget and observer).
// Matched, reused or built by the requested ordinals alone.
Result<SelectionPrepared> prepare_selection_ordinals(const OnTheFlyLcContext& ctx,
                                                     otf::ResolvedPublicSelection resolved, std::uint32_t points,
                                                     std::optional<std::uint32_t> budget,
                                                     otf::WarmUpProgressObserver* observer) {
    OnTheFlyLaneState& lane = *ctx.lane;
    const otf::LcSelectorDomain& domain = *ctx.domain;
    OnTheFlySelectionCache& cache = lane.selections;
    // The pending selection is reused with its family grown for the points, but reported as not
    // reused, since that flag speaks of retained selections.
    if (cache.pending && ordinal_match(*cache.pending, resolved)) {
        CORVESTA_TRY(grow_lc_family_for_points(lane, points));
        CORVESTA_TRY(otf::retain_query_family(observer, cache.pending->query_count));
        return SelectionPrepared{cache.pending->query_count, false};
    }
    // The pending selection and its family go together. Keeping either one would let a later match
    // pair a selection with the wrong family.
    CORVESTA_TRY(discard_pending_lc_family(lane));
    cache.pending.reset();
    // Here the queries need not be decoded again: equal ordinals on the same lane give the same
    // queries, so growing the capacity is enough.
    if (cache.last && *cache.last < cache.retained.size() && ordinal_match(cache.retained[*cache.last], resolved)) {
        CORVESTA_TRY(grow_lc_family_for_points(lane, points));
        CORVESTA_TRY(otf::retain_query_family(observer, cache.retained[*cache.last].query_count));
        return SelectionPrepared{cache.retained[*cache.last].query_count, true};
    }
    if (cache.retained.capacity() == 0) {
        try {
            cache.retained.reserve(1);
        } catch (const std::exception& e) {
            return fail_invalid_argument(fmt::format("on-the-fly prepared-selection allocation failed: {}", e.what()));
        }
    }
    OnTheFlySelectionQueries collected = CORVESTA_TRY(collect_selected_lc_queries(
        domain, lane.seed, std::move(resolved.helicity_ordinals), std::move(resolved.color_indices)));
    const std::uint64_t query_count = collected.selection.query_count;
    // Whether a retained family served is not passed on. Requests written differently can lead to
    // the same queries, so the family may be reused while the selection is still new.
    CORVESTA_TRY(prepare_on_the_fly_lc_queries(ctx, std::move(collected.queries), points, budget, observer));
    // Recorded only after the family is ready, so a failed preparation leaves no new selection
    // that a later request could match.
    cache.pending = std::move(collected.selection);
    return SelectionPrepared{query_count, false};
}

Result<SelectionPrepared> prepare_selection(const OnTheFlyLcContext& ctx, const engine::IdSet* helicities,
                                            const engine::IdSet* colors, std::uint32_t points,
                                            std::optional<std::uint32_t> budget,
                                            otf::WarmUpProgressObserver* observer) {
    otf::ResolvedPublicSelection resolved =
        CORVESTA_TRY(otf::resolve_on_the_fly_public_selection(*ctx.domain, as_list(helicities), as_list(colors)));
    return prepare_selection_ordinals(ctx, std::move(resolved), points, budget, observer);
}

// Prepares the request's selection for its first chunk; the chunks are
// sized from the family that serves it once it is there.
Status begin_selection(const OnTheFlyLcContext& ctx, const engine::IdSet* helicities, const engine::IdSet* colors,
                       std::uint64_t point_count) {
    // The lane counts points in 32 bits, so a request for 4,294,967,296 points fails here instead
    // of wrapping to 0.
    const std::uint32_t points = CORVESTA_TRY(narrow_u32_or(
        point_count, [] { return CorvestaError::invalid_argument("on-the-fly point count exceeds u32"); }));
    const std::uint32_t first = on_the_fly_first_chunk_capacity(*ctx.lane, points);
    // The label comparison comes first because it needs no resolving. When it fails, the ordinals
    // get a second chance to match after the ids are resolved.
    if (OnTheFlyPreparedSelection* active = active_selection(*ctx.lane);
        active && label_match(*active, helicities, colors))
        return grow_lc_family_for_points(*ctx.lane, first);
    // Passing neither budget nor observer sends an ordinary evaluation down the batch road.
    CORVESTA_TRY(prepare_selection(ctx, helicities, colors, first));
    return {};
}

// A failed call leaves no pending selection or family behind; the retained
// ones stay usable.  The call's own error is reported (see discard_after).
CorvestaError abandon_pending_on_the_fly_selection(OnTheFlyLaneState& lane, CorvestaError error) {
    // The selection is cleared before the family is discarded, so it is gone even if the discard
    // runs into an error of its own.
    lane.selections.pending.reset();
    return discard_after(lane, std::move(error));
}

Result<engine::CompactSelectorOrdinals> resolve_on_the_fly_compact_ordinals(const on_the_fly::LcSelectorDomain& domain,
                                                                            bool contracted,
                                                                            const engine::IdSet* helicities,
                                                                            const engine::IdSet* colors) {
    // A contracted lane has a single colour position, so even an empty colour set is refused; the
    // caller must pass null.
    if (contracted && colors)
        return fail_selector("on-the-fly contracted color does not expose color selector ordinals");
    const otf::ResolvedPublicSelection resolved =
        CORVESTA_TRY(otf::resolve_on_the_fly_public_selection(domain, as_list(helicities), as_list(colors)));
    engine::CompactSelectorOrdinals out;
    // An axis that was open in the request stays without a list here, so it still stands for the
    // whole domain and is not expanded.
    out.helicities = resolved.helicity_ordinals;
    out.colors = resolved.color_indices;
    return out;
}

// Forgets every prepared family and selection but keeps the grammar and the coupling policy. The
// two steps that can fail come first, so a failure there leaves the retained records in place.
Status clear_on_the_fly_lc_state(OnTheFlyLaneState& lane) {
    CORVESTA_TRY(discard_pending_lc_family(lane));
    CORVESTA_TRY(lane.families.next_query_family_generation());
    lane.lc.retained.clear();
    // The selected value is an index into the list just cleared, so it has to go with it.
    lane.lc.selected.reset();
    reset_semantic_bindings(lane);
    // A cached selection is answered without rebuilding its queries, so one that outlived its
    // family would be matched with nothing behind it.
    lane.selections = {};
    return {};
}

}  // namespace corvesta::on_the_fly_evaluation
