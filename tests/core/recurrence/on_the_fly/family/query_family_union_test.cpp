// The union of a family's traces: a toy trace of three sources, one
// composite current of the first two and one closure with the third, in
// several variants.  Shared currents merge once, every query keeps its own
// closure and destination, and a trace that breaks the rules the family
// relies on is refused with the message that names the rule.
#include "core/recurrence/on_the_fly/family/query_family_union.hpp"

#include <functional>
#include <optional>
#include <span>
#include <thread>
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "core/recurrence/on_the_fly/family/streamed_query_family.hpp"

namespace corvesta::on_the_fly {
namespace {

using recurrence::DirectTemplateMapping;
using recurrence::DirectTemplateMappingKey;

// Every byte is v, so two digests are equal exactly when their fill values are.
Sha256Digest filled_digest(std::uint8_t v) {
    Sha256Digest d{};
    d.fill(v);
    return d;
}

ExactComplexRational exact_value(Int128 n, Int128 d = 1) {
    return {*ExactRational::new_normalized(n, d), *ExactRational::new_normalized(0, 1)};
}

// Shared by the operation keys and the prepared catalog, so that an operation names the same
// catalog digest as the accumulator is opened with.
constexpr std::uint8_t kCatalog = 7;

// One number serves as both evaluator binding and executor template. It has to be one of the
// bindings mapped in catalog(): 1 source, 2 contribution, 3 closure, 4 finalization.
OperationKey operation_key(DirectExecutorRole role, std::uint32_t binding) {
    OperationKey k;
    k.template_catalog_digest = filled_digest(kCatalog);
    k.role = role;
    k.binding_role = static_cast<std::uint8_t>(role);
    k.evaluator_binding_id = binding;
    k.executor_template_id = binding;
    return k;
}

// Covers the four bindings that the toy traces and their edits use. The contribution's parent
// permutation is the one thing a test can vary.
recurrence::PreparedDirectTemplateCatalog catalog(recurrence::ParentPermutation contribution = {0, 1}) {
    const std::vector<DirectTemplateMapping> mappings{
        {DirectTemplateMappingKey::evaluator(DirectExecutorRole::Source, 1), 0, {0, 1}},
        {DirectTemplateMappingKey::evaluator(DirectExecutorRole::Contribution, 2), 1, contribution},
        {DirectTemplateMappingKey::evaluator(DirectExecutorRole::Finalization, 4), 3, {0, 1}},
        {DirectTemplateMappingKey::evaluator(DirectExecutorRole::Closure, 3), 2, {0, 1}},
    };
    auto built = recurrence::PreparedDirectTemplateCatalog::build(filled_digest(kCatalog), mappings);
    EXPECT_TRUE(built) << built.error().message;
    return std::move(*built);
}

// Slots 0 and 1 get momentum coefficient -1 and later slots +1. The ancestry entry follows the
// helicity for slot 2 alone, giving 1 for +1 and 0 for -1. For example, support {0, 1} yields
// momentum terms (0, -1), (1, -1) and ancestry (0, 0), (1, 0), so c01 has the same key whatever
// helicity slot 2 has.
RecurrenceKey current_key(std::vector<std::uint32_t> support, std::int32_t helicity) {
    RecurrenceKey k;
    k.non_source = support.size() > 1 ? 1 : 0;
    k.support = support;
    for (const std::uint32_t s : support) {
        k.momentum.push_back({s, s < 2 ? -1 : 1});
        k.helicity.ancestry.push_back({s, s == 2 ? static_cast<std::uint32_t>(helicity > 0) : 0u});
    }
    k.helicity.value = helicity;
    return k;
}

// Live currents s0, s1, s2 (slot 2 at `helicity`), then c01 = V(s0, s1);
// the closure joins c01 with s2 into the query's amplitude.  Two components
// per current; momentum form i is current i's ancestry.
QueryLocalTrace toy_trace(std::uint8_t query, std::int32_t helicity = 1) {
    QueryLocalTrace t;
    t.live_current_keys = {current_key({0}, 1), current_key({1}, 1), current_key({2}, helicity),
                           current_key({0, 1}, 1)};
    t.live_current_color_states.assign(4, *LcColorForest::create(1, {}, {}));  // colourless
    // Pairs of first component and component count. The ranges have to be disjoint and non-empty,
    // because rows name currents by offset: offset 6 must lead back to c01 and to nothing else.
    t.live_current_ranges = {{0, 2}, {2, 2}, {4, 2}, {6, 2}};
    for (const RecurrenceKey& k : t.live_current_keys) t.momentum_forms.push_back(k.helicity.ancestry);
    // Index 0 is the sources' factor, index 1 the contribution's, and indices 2 and 3 are the
    // closure's block of one factor per component. The 1 at index 2 repeats index 0 so that the
    // block can stand by itself.
    t.exact_factors = {exact_value(1), exact_value(3), exact_value(1), exact_value(-1)};
    for (std::uint32_t i = 0; i < 3; ++i)
        t.rows.push_back({TraceSourceRow{i, 2 * i, i, 0, 1, 0, 0}, operation_key(DirectExecutorRole::Source, 1)});
    // Reads offsets 0 and 2, with forms 0 and 1, and writes offset 6 with factor index 1, which is
    // 3. The last field marks the first contribution to its destination.
    t.rows.push_back(
        {TraceContributionRow{0, 2, 0, 1, 6, 1, 0, 1}, operation_key(DirectExecutorRole::Contribution, 2)});
    t.rows.push_back({TraceClosureRow{6, 4, 3, 2, 0, 0, 2, 2, 0}, operation_key(DirectExecutorRole::Closure, 3)});
    // The same contribution again, named by current index instead of component offset: parents 0
    // and 1 are offsets 0 and 2, destination 3 is offset 6. Row and identity must tell the same
    // story, so an edit to the factor has to change both.
    ColdContributionIdentity cold;
    cold.factor = exact_value(3);
    cold.contribution.parents = {0, 1};
    cold.first_parent = 0;
    cold.second_parent = 1;
    cold.destination = 3;
    t.cold_contributions = {cold};
    // The frame digest is the same for all queries, which lets their currents merge, since the
    // union key pairs the frame digest with the current key. The query digest differs per query,
    // because a repeated one is refused.
    t.source_frame_digest = filled_digest(1);
    t.selected_query_digest = filled_digest(static_cast<std::uint8_t>(100 + query));
    t.structural_trace_digest = filled_digest(static_cast<std::uint8_t>(150 + query));
    t.selected_source_count = 3;
    t.parameter_count = 1;
    // These counts must match the graph in the projection proof; proof_of copies them from here.
    t.live_current_count = 4;
    t.live_contribution_count = 1;
    t.live_closure_count = 1;
    return t;
}

// Before and after are equal, which describes a projection that removed nothing. The proof is a
// snapshot, so a later change of the trace's counts leaves it behind.
QueryProjectionProof proof_of(const QueryLocalTrace& t) {
    QueryProjectionProof p;
    p.pre = {t.live_current_count, t.live_contribution_count, t.live_closure_count};
    p.post = p.pre;
    return p;
}

TEST(QueryFamilyUnion, SharedCurrentsMergeAndEveryQueryKeepsItsDestination) {
    const auto cat = catalog();
    QueryFamilyAccumulator acc(cat.catalog_digest());
    // The second query differs only in the helicity of slot 2.
    const QueryLocalTrace a = toy_trace(0, 1), b = toy_trace(1, -1);
    // The returned number is the query's position in the family, and the same number turns up
    // below as its amplitude destination.
    ASSERT_EQ(*acc.accumulate_query_trace(cat, a, proof_of(a)), 0u);
    ASSERT_EQ(*acc.accumulate_query_trace(cat, b, proof_of(b)), 1u);
    auto family = acc.finish_query_family(cat);
    ASSERT_TRUE(family) << family.error().message;
    const QueryFamilyCensus& c = family->census;
    EXPECT_EQ(c.query_count, 2u);
    EXPECT_EQ(c.union_unique_current_count, 5u);  // s0, s1, s2+, c01, s2-
    EXPECT_EQ(c.union_unique_current_component_count, 10u);
    // Both queries bring the c01 contribution, which counts 2 before merging and 1 after. Sources
    // count 4 because s0 and s1 merge while the two helicities of s2 stay apart.
    EXPECT_EQ(c.dynamic_contribution_rows, 2u);
    EXPECT_EQ(c.union_contribution_rows, 1u);
    EXPECT_EQ(c.union_source_rows, 4u);
    EXPECT_EQ(c.union_closure_rows, 2u);
    EXPECT_EQ(c.union_amplitude_destination_count, 2u);
    EXPECT_EQ(family->component_count, 10u);
    EXPECT_EQ(family->amplitude_destination_count, 2u);

    // IDs by first appearance: s2- is union current 4, at base 8.
    std::vector<StoredClosureRow> closures;
    // Rows of one kind may be spread over several groups, so they are gathered by type before
    // being checked.
    std::vector<StoredContributionRow> contributions;
    for (const QueryFamilyRowGroup& g : family->row_groups) {
        if (const auto* r = std::get_if<std::vector<StoredClosureRow>>(&g.rows))
            closures.insert(closures.end(), r->begin(), r->end());
        if (const auto* r = std::get_if<std::vector<StoredContributionRow>>(&g.rows))
            contributions.insert(contributions.end(), r->begin(), r->end());
    }
    ASSERT_EQ(closures.size(), 2u);
    EXPECT_EQ(closures[0].amplitude_destination, 0u);
    EXPECT_EQ(closures[1].amplitude_destination, 1u);
    EXPECT_EQ((std::pair{closures[0].first_parent_base, closures[0].second_parent_base}), (std::pair{6u, 4u}));
    // In its own trace the second query has s2 at offset 4. The union already holds s2+ there, so
    // the offset is translated to base 8, while c01 keeps 6 for both queries.
    EXPECT_EQ((std::pair{closures[1].first_parent_base, closures[1].second_parent_base}), (std::pair{6u, 8u}));
    ASSERT_EQ(contributions.size(), 1u);
    EXPECT_EQ((std::pair{contributions[0].first_parent_base, contributions[0].second_parent_base}),
              (std::pair{0u, 2u}));
    // The closure's component factors form a block of their own: [1, -1].
    const auto& f = family->exact_factors;
    ASSERT_GE(f.size(), closures[0].factor_block + 2u);
    EXPECT_EQ(f[closures[0].factor_block], exact_value(1));
    EXPECT_EQ(f[closures[0].factor_block + 1], exact_value(-1));
    EXPECT_EQ(f[contributions[0].exact_factor], exact_value(3));

    // The digest is the census hasher's over the two queries in order.
    QueryFamilyAccumulator again(cat.catalog_digest());
    ASSERT_TRUE(again.accumulate_query_trace(cat, a, proof_of(a)));
    ASSERT_TRUE(again.accumulate_query_trace(cat, b, proof_of(b)));
    EXPECT_EQ(again.finish_query_family(cat)->census_digest, family->census_digest);
    // The queries are the same but folded in the other order. The digest must change, since a
    // query's position decides its amplitude destination.
    QueryFamilyAccumulator swapped(cat.catalog_digest());
    ASSERT_TRUE(swapped.accumulate_query_trace(cat, b, proof_of(b)));
    ASSERT_TRUE(swapped.accumulate_query_trace(cat, a, proof_of(a)));
    EXPECT_NE(swapped.finish_query_family(cat)->census_digest, family->census_digest);
}

// The streamed build constructs a chunk of queries on as many workers as
// it has and folds the traces into the family afterwards: the family, and
// the census digest that names its queries, must be the same whatever the
// worker count and whatever order the workers finish in.
TEST(QueryFamilyUnion, StreamedFamilyDoesNotDependOnTheWorkerCount) {
    const auto cat = catalog();
    constexpr std::uint64_t kSlots = 11;
    // Two neighbouring slots in the middle yield no trace, so later slots and family positions
    // drift apart by two.
    const auto zero = [](std::uint64_t slot) { return slot == 3 || slot == 4; };
    // Even slots take helicity +1 and odd slots -1, so the first appearance of a current, and with
    // it the numbering, depends on the folding order.
    const auto trace_of = [](std::uint64_t slot) {
        return toy_trace(static_cast<std::uint8_t>(slot), slot % 2 == 0 ? 1 : -1);
    };

    // The reference: the non-zero slots folded in slot order on this thread.
    QueryFamilyAccumulator reference(cat.catalog_digest());
    for (std::uint64_t slot = 0; slot < kSlots; ++slot) {
        if (zero(slot)) continue;
        const QueryLocalTrace t = trace_of(slot);
        ASSERT_TRUE(reference.accumulate_query_trace(cat, t, proof_of(t)));
    }
    auto expected = reference.finish_query_family(cat);
    ASSERT_TRUE(expected) << expected.error().message;
    EXPECT_EQ(expected->census.query_count, kSlots - 2);

    // One worker gives chunks of a single query. Eight workers do not divide the eleven slots, so
    // a partly filled chunk occurs too.
    for (const std::size_t workers : {1u, 2u, 8u}) {
        SCOPED_TRACE(workers);
        QueryFamilyAccumulator acc(cat.catalog_digest());
        StreamedFamilySteps steps;
        steps.query_of_slot = [](std::uint64_t slot) -> Result<DecodedLcQuery> {
            DecodedLcQuery q;
            q.digest[0] = static_cast<std::uint8_t>(slot);
            // The slot number is carried in the query itself, because construct_chunk receives
            // queries without their slots and reads it back from here.
            q.external_permutation = {static_cast<std::uint32_t>(slot)};
            return q;
        };
        steps.construct_chunk =
            [&](std::span<const DecodedLcQuery> chunk) -> Result<std::vector<QueryConstructionOutcome>> {
            EXPECT_LE(chunk.size(), workers);
            std::vector<QueryConstructionOutcome> out(chunk.size());
            std::vector<std::thread> pool;
            // The last query of a chunk is started first, so workers finish
            // out of slot order.
            for (std::size_t i = chunk.size(); i-- > 0;)
                pool.emplace_back([&, i] {
                    // The result vector has its full size before a thread starts, and thread i
                    // writes element i alone. No lock is needed, and results land in slot order
                    // whatever order the threads finish in.
                    QueryConstructionOutcome& o = out[i];
                    o.query = chunk[i];
                    const std::uint64_t slot = chunk[i].external_permutation[0];
                    // Leaving the recurrence empty is how a query reports that it is zero; it
                    // keeps its query but brings no trace to fold.
                    if (zero(slot)) return;
                    o.recurrence.emplace();
                    o.recurrence->trace = trace_of(slot);
                    // Selected and projected graph are the same, in line with projected being
                    // false: the projection was collected but changed nothing.
                    o.recurrence->selected_graph = proof_of(o.recurrence->trace).pre;
                    o.recurrence->projected_graph = o.recurrence->selected_graph;
                    o.recurrence->projection_collected = true;
                    o.recurrence->projected = false;
                });
            // The threads hold references to out and chunk, so they must all be joined before this
            // function returns.
            for (std::thread& t : pool) t.join();
            return out;
        };
        // The catalog is complete from the start, so opening and extending the binding have
        // nothing to do in this test.
        steps.open_binding = [] { return Status{}; };
        steps.extend_binding = [](std::span<const StreamedTrace>) { return Status{}; };
        steps.accumulate = [&](const StreamedTrace& t) -> Status {
            CORVESTA_TRY(acc.accumulate_query_trace(cat, t.outcome->recurrence->trace, t.proof));
            return {};
        };
        steps.query_count = [&] { return acc.census().query_count; };
        std::vector<std::optional<std::uint64_t>> projection(kSlots);
        StreamedFamilyProgress progress;
        progress.projection = &projection;
        StreamedQuerySlots slots;
        slots.slot_count = kSlots;
        auto built = build_streamed_query_family(slots, workers, steps, progress);
        ASSERT_TRUE(built) << built.error().message;
        ASSERT_TRUE(*built);
        auto family = acc.finish_query_family(cat);
        ASSERT_TRUE(family) << family.error().message;
        // The digest depends on the order of the queries, so equality here shows that traces were
        // folded in slot order and not in the order the workers finished.
        EXPECT_EQ(family->census_digest, expected->census_digest);
        EXPECT_EQ(family->census.query_count, expected->census.query_count);
        EXPECT_EQ(family->census.union_unique_current_count, expected->census.union_unique_current_count);
        EXPECT_EQ(family->census.union_closure_rows, expected->census.union_closure_rows);
        EXPECT_EQ(family->row_groups.size(), expected->row_groups.size());
        // Slots 0, 1 and 2 take positions 0, 1 and 2, slots 3 and 4 take none, so slot 5 gets
        // position 3.
        EXPECT_EQ(projection[5], std::optional<std::uint64_t>(3));  // after the two zero slots
    }
}

TEST(QueryFamilyUnion, ASwappedPreparedParentOrderSwapsTheRowsParents) {
    // The trace lists offsets (0, 2), and the prepared executor wants its parents the other way
    // round, so the union row must read (2, 0).
    const auto cat = catalog({1, 0});
    QueryFamilyAccumulator acc(cat.catalog_digest());
    const QueryLocalTrace a = toy_trace(0);
    ASSERT_TRUE(acc.accumulate_query_trace(cat, a, proof_of(a)));
    auto family = acc.finish_query_family(cat);
    ASSERT_TRUE(family) << family.error().message;
    for (const QueryFamilyRowGroup& g : family->row_groups)
        if (const auto* r = std::get_if<std::vector<StoredContributionRow>>(&g.rows)) {
            ASSERT_EQ(r->size(), 1u);
            EXPECT_EQ((std::pair{(*r)[0].first_parent_base, (*r)[0].second_parent_base}), (std::pair{2u, 0u}));
            const auto& forms = family->momentum_forms;
            // The forms must move together with the bases. The first parent is now s1, whose key
            // holds the momentum term of slot 1 with coefficient -1.
            EXPECT_EQ(forms[(*r)[0].first_parent_form], (MomentumFormTerms{{1, -1}}));
        }
}

struct Refusal {
    std::string name;
    std::function<void(QueryLocalTrace& second)> edit;  // applied to the second query's trace
    std::string message;
};

TEST(QueryFamilyUnion, BrokenTracesAreRefusedWithTheRuleTheyBreak) {
    const std::string p = "on-the-fly recurrence: ";
    // Each edit breaks one rule in an otherwise valid second trace. The closure span, for
    // instance, starts at 3 and needs two factors, but the table ends at index 3.
    const std::vector<Refusal> cases{
        {"repeated query", [](QueryLocalTrace& t) { t.selected_query_digest = filled_digest(100); },
         p + "query-family repeats a selected query"},
        {"conflicting definition",
         [](QueryLocalTrace& t) {
             // Factor table and cold identity change together, so the trace still agrees with
             // itself. The conflict arises against the first query, which defined c01, union
             // current 3, with factor 3.
             t.exact_factors[1] = exact_value(5);
             t.cold_contributions[0].factor = exact_value(5);
         },
         p + "query-family semantic current 3 has conflicting definitions"},
        {"ambiguous ranges", [](QueryLocalTrace& t) { t.live_current_ranges[1] = {0, 2}; },
         p + "query-local current component ranges are empty or ambiguous"},
        {"first-contribution flag 2",
         [](QueryLocalTrace& t) { std::get<TraceContributionRow>(t.rows[3].fields).first_contribution = 2; },
         p + "query-local contribution physical row is not its semantic binary row"},
        {"source finalized",
         [](QueryLocalTrace& t) {
             // Inserted after the three source rows and before the contribution, this finalization
             // targets offset 0, which is s0.
             t.rows.insert(t.rows.begin() + 3, TraceRow{TraceFinalizationRow{0, 2, 0, 0, 0},
                                                        operation_key(DirectExecutorRole::Finalization, 4)});
         },
         p + "query-family source current has a non-source definition"},
        {"proof of another graph", [](QueryLocalTrace& t) { t.live_contribution_count = 2; },
         p + "query-local projection proof does not describe its retained trace"},
        {"contribution without identity", [](QueryLocalTrace& t) { t.cold_contributions.clear(); },
         p + "query-local contribution has no cold semantic identity"},
        {"frame shape", [](QueryLocalTrace& t) { t.parameter_count = 2; },
         p + "query-family traces do not share one source-frame workspace shape"},
        {"closure span", [](QueryLocalTrace& t) { std::get<TraceClosureRow>(t.rows[4].fields).factor_start = 3; },
         p + "closure component-factor span is absent"},
    };
    const auto cat = catalog();
    for (const Refusal& r : cases) {
        // A new accumulator per case keeps a refused trace from influencing the next one.
        QueryFamilyAccumulator acc(cat.catalog_digest());
        const QueryLocalTrace first = toy_trace(0);
        ASSERT_TRUE(acc.accumulate_query_trace(cat, first, proof_of(first))) << r.name;
        // Uses the default helicity, so all four currents coincide with those of the first query
        // and any changed definition meets an existing one.
        QueryLocalTrace second = toy_trace(1);
        // Taken before the edit on purpose: the case that raises the contribution count to 2 then
        // disagrees with a proof that still says 1.
        const QueryProjectionProof proof = proof_of(second);
        r.edit(second);
        auto refused = acc.accumulate_query_trace(cat, second, proof);
        ASSERT_FALSE(refused) << r.name;
        EXPECT_EQ(refused.error().message, r.message) << r.name;
    }
    // A contribution listing its parents the other way round is the same binary row.
    QueryFamilyAccumulator acc(cat.catalog_digest());
    QueryLocalTrace reversed = toy_trace(0);
    auto& row = std::get<TraceContributionRow>(reversed.rows[3].fields);
    // Just the offsets trade places, from (0, 2) to (2, 0); the cold identity still lists parents
    // 0 and 1.
    std::swap(row.first_offset, row.second_offset);
    EXPECT_TRUE(acc.accumulate_query_trace(cat, reversed, proof_of(reversed)));
    EXPECT_TRUE(acc.finish_query_family(cat));
}

// Goes past the accumulator and hands the builder tables written by hand, because traces folded in
// the normal way number their currents by first appearance.
TEST(QueryFamilyUnion, TheBuilderRefusesTablesThatAreNotDenseDefinitions) {
    const auto cat = catalog();
    const auto definition = [] {
        CurrentDefinition d;
        d.component_count = 2;
        SourceDefinition s;
        s.factor = exact_value(1);
        s.form = {{0, 1}};
        s.key = family_executor_key(operation_key(DirectExecutorRole::Source, 1));
        d.source = s;
        return d;
    };
    // Entry i describes slot i and takes the ID ids[i]. All definitions are identical, so the
    // cases differ in their IDs or in what is altered afterwards.
    const auto table = [&](std::vector<std::uint32_t> ids) {
        UnionCurrentTable t;
        for (std::uint32_t slot = 0; slot < ids.size(); ++slot)
            t.emplace(UnionCurrentKey{filled_digest(1), current_key({slot}, 1)},
                      UnionCurrentEntry{ids[slot], definition()});
        return t;
    };
    QueryFamilyCensus census;
    // Two currents of two components each, the same 4 that is passed to the builder as an
    // argument.
    census.union_unique_current_component_count = 4;
    const std::string p = "on-the-fly recurrence: ";
    // A table of two entries allows the IDs 0 and 1, so 2 lies outside.
    EXPECT_EQ(build_query_family_union(cat, census, 2, 4, 1, table({0, 2}), {}).error().message,
              p + "query-family union current ID is out of bounds");
    // ID 1 is within bounds both times; the second use is what gets refused. Together with the
    // bounds rule this makes the IDs dense.
    EXPECT_EQ(build_query_family_union(cat, census, 2, 4, 1, table({1, 1}), {}).error().message,
              p + "query-family union current ID repeats a definition");
    UnionCurrentTable undefined = table({0, 1});
    // The IDs are valid here, so the missing definition is the one thing left to refuse.
    undefined.begin()->second.definition.reset();
    EXPECT_EQ(build_query_family_union(cat, census, 2, 4, 1, std::move(undefined), {}).error().message,
              p + "query-family union current has no semantic definition");
    // Two equal source definitions intern one form and one factor; the
    // census must count the one source group the rows make.
    census.union_source_executor_call_groups = 1;
    UnionCurrentTable shared = table({0, 1});
    for (auto& [k, e] : shared) e.definition->source->form = {{0, 1}};
    auto family = build_query_family_union(cat, census, 2, 4, 1, std::move(shared), {});
    ASSERT_TRUE(family) << family.error().message;
    EXPECT_EQ(family->momentum_forms.size(), 1u);
    EXPECT_EQ(family->exact_factors.size(), 1u);
    // Both sources share stage and executor and so make one group. A census that claims two must
    // be refused even though the table itself is sound; it is built anew because the earlier one
    // was moved away.
    census.union_source_executor_call_groups = 2;
    EXPECT_EQ(build_query_family_union(cat, census, 2, 4, 1, table({0, 1}), {}).error().message,
              p + "query-family executable groups differ from the structural census");
}

}  // namespace
}  // namespace corvesta::on_the_fly
