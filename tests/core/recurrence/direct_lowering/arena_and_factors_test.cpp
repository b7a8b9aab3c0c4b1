// Direct-Arena liveness of program currents, the exact-factor table and the
// shared lowering checks, on small hand-made programs.
#include <gtest/gtest.h>

#include "core/recurrence/direct_lowering/arena.hpp"
#include "core/recurrence/direct_lowering/closure_blocks.hpp"
#include "core/recurrence/direct_lowering/current_records.hpp"
#include "core/recurrence/direct_lowering/exact_factor_table.hpp"
#include "core/recurrence/direct_lowering/lowered_rows.hpp"

namespace corvesta::recurrence {
namespace {

// Builds (n/d) + (in/id)i, so q(3) is purely real and q(0, 1, 1) is i. Both parts go through
// new_normalized, so q(2, 4) and q(1, 2) compare equal, which the factor-table test depends on.
ExactComplexRational q(Int128 n, Int128 d = 1, Int128 in = 0, Int128 id = 1) {
    return {ExactRational::new_normalized(n, d).value(), ExactRational::new_normalized(in, id).value()};
}

// Fills in the id and support and leaves the other fields at their defaults. Tests that need a
// momentum, a state or a source factor set it afterwards.
ProgramCurrent current(std::uint32_t id, std::vector<std::uint32_t> support) {
    ProgramCurrent c;
    c.id = id;
    c.key.support = std::move(support);
    return c;
}

// The contribution's own id is not set here, so error messages that name a contribution show the
// default id unless the test assigns one.
ProgramContribution contribution(std::uint32_t result, std::vector<std::uint32_t> parents) {
    ProgramContribution k;
    k.result = result;
    k.parents.assign(parents.begin(), parents.end());
    return k;
}

TEST(DirectArenaLayoutOfCurrents, LivenessDecidesSharing) {
    // Sources 0..3 (use 1); 4 = (0, 1) at use 2; 5 = (4, 2) at use 3; 6 =
    // (5, 3) at use 4.  Source 3 is read at use 4, so 4 (use 2..3) cannot take
    // its components; 6 starts at use 4 after 4 was released and reuses them.
    RecurrenceProgram p;
    // The support size decides the use at which a current is first live: one source gives use 1,
    // and the four sources of current 6 give use 4.
    p.currents = {current(0, {0}),    current(1, {1}),       current(2, {2}),         current(3, {3}),
                  current(4, {0, 1}), current(5, {0, 1, 2}), current(6, {0, 1, 2, 3})};
    p.contributions = {contribution(4, {0, 1}), contribution(5, {4, 2}), contribution(6, {5, 3})};
    // Equal counts of 4 make every block interchangeable in size, so only the lifetimes decide
    // which currents can share.
    const std::vector<std::uint32_t> counts(7, 4);
    auto layout = build_direct_arena_layout(p, counts);
    ASSERT_TRUE(layout.has_value()) << layout.error().message;
    const auto& iv = layout->intervals;
    EXPECT_EQ(iv[3].first, 1u);
    EXPECT_EQ(iv[3].last, 4u);
    // Lifetimes include both ends. Current 4 is written at use 2 and read by 5 at use 3, so its
    // block is free only from use 4 on.
    EXPECT_EQ(iv[4].first, 2u);
    EXPECT_EQ(iv[4].last, 3u);
    EXPECT_EQ(iv[6].last, 4u);  // read by nothing
    // Sources 0 and 1 are still read at use 2 while 4 is being written, so the result must not
    // overlap its own parents. Sources 2 and 3 are read later still.
    for (std::uint32_t s = 0; s < 4; ++s) EXPECT_NE(iv[4].base, iv[s].base);
    // 5 (use 3) takes the block of the released sources 0 and 1; 6 takes the
    // exact fit left by 4.
    EXPECT_EQ(iv[5].base, iv[0].base);
    EXPECT_EQ(iv[6].base, iv[4].base);
    // Five blocks of 4: one for each of the four sources and one for current 4. Currents 5 and 6
    // add nothing because they reuse released blocks.
    EXPECT_EQ(layout->physical_component_count, 20u);
    // The unshared total, 7 currents times 4 components.
    EXPECT_EQ(layout->semantic_component_count, 28u);

    // A closure parent lives until the closure event and is never shared.
    RuntimeClosureTerm closure;
    closure.parents = {6, 3};
    p.closure_terms = {closure};
    layout = build_direct_arena_layout(p, counts);
    ASSERT_TRUE(layout.has_value());
    // The closure event comes one after the largest use, here 4 + 1 = 5. Both parents are extended
    // to it, although 6 had no reader before and 3 was last read at use 4.
    EXPECT_EQ(layout->intervals[6].last, 5u);
    EXPECT_EQ(layout->intervals[3].last, 5u);
}

TEST(DirectArenaLayoutOfCurrents, Refusals) {
    RecurrenceProgram p;
    // The ids 0, 2, 1 do not match their positions. The first call still reports the count
    // mismatch, so the catalog size is checked before the ids.
    p.currents = {current(0, {0}), current(2, {1}), current(1, {0, 1})};
    EXPECT_EQ(build_direct_arena_layout(p, std::vector<std::uint32_t>(2, 1)).error().message,
              "direct-arena component-count catalog has 2 rows for 3 currents");
    EXPECT_EQ(build_direct_arena_layout(p, std::vector<std::uint32_t>(3, 1)).error().message,
              "direct-arena lowering requires dense semantic current IDs");
    // Ids now equal positions, which lets the calls below get past the density check and reach the
    // later ones.
    p.currents[1].id = 1;
    p.currents[2].id = 2;
    EXPECT_EQ(build_direct_arena_layout(p, std::vector<std::uint32_t>{1, 0, 1}).error().message,
              "direct-arena current 1 has no components");
    // Only ids 0 to 2 exist, so result 7 is out of range while its parent 0 is valid.
    p.contributions = {contribution(7, {0})};
    EXPECT_EQ(build_direct_arena_layout(p, std::vector<std::uint32_t>(3, 1)).error().message,
              "direct-arena contribution result current is absent");
    // Here the result and the first parent exist and only parent 9 does not, which isolates the
    // parent check.
    p.contributions = {contribution(2, {0, 9})};
    EXPECT_EQ(build_direct_arena_layout(p, std::vector<std::uint32_t>(3, 1)).error().message,
              "direct-arena contribution parent current is absent");
    // The fields are first use, last use, value id and component count, as the message shows with
    // 3, 2 and 5.
    const direct_arena::DirectArenaValueLifetime backwards[] = {{3, 2, 5, 1}};
    EXPECT_EQ(assign_direct_arena_values(backwards).error().message,
              "direct-arena value 5 starts at 3 after its last use 2");
    const direct_arena::DirectArenaValueLifetime empty[] = {{0, 1, 5, 0}};
    // Compares the whole error, so the invalid-argument kind is pinned here as well as the text.
    EXPECT_EQ(assign_direct_arena_values(empty).error(),
              CorvestaError::invalid_argument("direct-arena value 5 has no components"));
}

TEST(ExactFactorTable, SeededInExactOrderAfterOne) {
    RecurrenceProgram p;
    ProgramCurrent c = current(0, {0});
    // This factor equals the one that is always seeded first, so it must not produce a second row.
    c.source_factor = q(1);
    p.currents = {c};
    p.contributions = {contribution(0, {}), contribution(0, {})};
    // Rows 1 and 3 of the contributions' table: the rows no contribution
    // names are not seeded.
    p.contribution_factors = {q(7), q(-1), q(5), q(2, 4)};
    // A contribution holds an index into contribution_factors, not a value: 1 selects -1 and 3
    // selects 2/4. The finalization and the closure below hold their factors directly.
    p.contributions[0].factor = 1;
    p.contributions[1].factor = 3;
    ProgramFinalization f;
    f.factor = q(0, 1, 1);
    p.finalizations = {f};
    RuntimeClosureTerm closure;
    // The same value as the reduced 2/4 of contribution_factors, so the two collapse into one row.
    closure.factor = q(1, 2);
    p.closure_terms = {closure};
    auto table = seed_exact_factor_table(p);
    ASSERT_TRUE(table.has_value());
    // One is pinned to row 0 ahead of the sorted remainder -1, i, 1/2. The unnamed 7 and 5 are
    // missing.
    EXPECT_EQ(table->factors, (std::vector<ExactComplexRational>{q(1), q(-1), q(0, 1, 1), q(1, 2)}));
    EXPECT_EQ(intern_exact_factor(q(-1), *table).value(), 1u);
    EXPECT_EQ(table->factors.size(), 4u);
    // New keys go at the end even when they sort earlier. Inserting -i before i would shift rows
    // whose indices may already have been handed out.
    EXPECT_EQ(intern_exact_factor(q(0, 1, -1), *table).value(), 4u);  // a new key, appended
    EXPECT_TRUE(ExactFactorOrder{}(q(0, 1, -1), q(0, 1, 1)));
    // Lookup reports a missing factor as an error, whereas interning would append it.
    EXPECT_EQ(lookup_exact_factor(*table, q(3)).error().message,
              "recurrence direct lowering: semantic exact factor was not interned");
    // Row 0 holds one even when the program names no factor at all.
    EXPECT_EQ(seed_exact_factor_table(RecurrenceProgram{}).value().factors, (std::vector<ExactComplexRational>{q(1)}));
    // Index 4 is one past the four rows. The message says contribution 0 because it prints the id,
    // which the helper left at its default, and not position 1.
    p.contributions[1].factor = 4;
    EXPECT_EQ(seed_exact_factor_table(p).error().message,
              "recurrence direct lowering: contribution 0 exact factor 4 is absent");
}

TEST(LoweringChecks, CountsAndParentMomenta) {
    // The largest u32 value is accepted; one more is refused instead of wrapping to 0.
    EXPECT_EQ(checked_u32_count("source row", 4294967295ull).value(), 4294967295u);
    EXPECT_EQ(checked_u32_count("source row", 4294967296ull).error().message,
              "recurrence direct lowering: source row count exceeds u32");
    std::vector<ProgramCurrent> currents = {current(0, {0}), current(1, {1})};
    currents[0].key.momentum = {{0, 1}};
    currents[1].key.momentum = {{1, 1}, {2, -1}};
    // Result 2 has no entry in currents, yet the final call succeeds, so this check looks only at
    // the parents.
    ProgramContribution k = contribution(2, {0, 1});
    k.id = 5;
    // The program's momentum table: row 1 is current 1's terms out of order.
    const std::vector<std::vector<MomentumTerm>> momenta = {{{0, 1}}, {{2, -1}, {1, 1}}, {{1, 1}, {2, -1}}};
    // One momentum row for two parents: the lists run in parallel and must have equal length.
    k.parent_momenta = {0};
    EXPECT_EQ(check_contribution_parent_momenta(currents, momenta, k).error().message,
              "recurrence direct lowering: contribution 5 parent-momentum arity is inconsistent");
    // Row 0 matches parent 0, so the failure falls on parent 1. Row 1 has the right terms in
    // another order, which shows that the comparison is by sequence and not by set.
    k.parent_momenta = {0, 1};
    EXPECT_EQ(check_contribution_parent_momenta(currents, momenta, k).error().message,
              "recurrence direct lowering: contribution 5 parent 1 momentum does not match current 1");
    // The table has rows 0 to 2, so 3 is the first index outside it.
    k.parent_momenta = {0, 3};
    EXPECT_EQ(check_contribution_parent_momenta(currents, momenta, k).error().message,
              "recurrence direct lowering: contribution 5 parent 1 momentum 3 is absent");
    k.parent_momenta = {0, 2};
    EXPECT_TRUE(check_contribution_parent_momenta(currents, momenta, k).has_value());
}

TEST(LoweredRowGroups, RunsOfEqualStageAndExecutorThenSorted) {
    // Closure rows of destinations 0, 1, 2 where 0 and 2 share executor 7:
    // two groups of 7, since the rows of 1 lie between them.
    std::vector<LoweredClosureRow> closures(4);
    // Equal neighbours form a run: rows 0 and 1, then row 2, then row 3.
    const std::uint32_t executors[] = {7, 7, 8, 7};
    for (std::size_t i = 0; i < 4; ++i) {
        closures[i].executor = executors[i];
        closures[i].stage = 3;
    }
    std::vector<LoweredContributionRow> contributions(3);
    contributions[0].stage = 1;
    contributions[1].stage = 1;
    // The executors are all left at their default, so the stage change alone splits these rows
    // into runs of 2 and 1.
    contributions[2].stage = 2;
    std::vector<LoweredSourceRow> sources(2);
    for (auto& s : sources) s.executor = 0;
    std::vector<DirectRowGroup> groups;
    // The three builders append to the same vector, while the row starts they write count within
    // each builder's own table.
    ASSERT_TRUE(build_source_row_groups(sources, groups).has_value());
    ASSERT_TRUE(build_contribution_row_groups(contributions, groups).has_value());
    ASSERT_TRUE(build_closure_row_groups(closures, groups).has_value());
    sort_row_groups(groups);
    using R = DirectExecutorRole;
    using O = DestinationOperation;
    // The fields are stage, role, operation, executor, first row and row count. At stage 3 the
    // order is 7, 8, 7, so sorting keeps first rows ascending and does not bring equal executors
    // together.
    const std::vector<DirectRowGroup> expected = {
        {0, R::Source, O::Initialize, 0, 0, 2},  {1, R::Contribution, O::Add, 0, 0, 2},
        {2, R::Contribution, O::Add, 0, 2, 1},   {3, R::Closure, O::ClosureAdd, 7, 0, 2},
        {3, R::Closure, O::ClosureAdd, 8, 2, 1}, {3, R::Closure, O::ClosureAdd, 7, 3, 1}};
    EXPECT_EQ(groups, expected);
}

TEST(CurrentRecords, FromArenaFormsAndDomains) {
    RecurrenceProgram p;
    p.currents = {current(0, {0}), current(1, {1}), current(2, {0, 1})};
    p.currents[0].key.momentum = {{0, 1}};
    p.currents[1].key.momentum = {{1, 1}};
    p.currents[2].key.momentum = {{0, 1}, {1, 1}};
    p.currents[2].key.non_source = 1;
    p.currents[2].key.current_state = 4;
    p.contributions = {contribution(2, {0, 1})};
    auto arena = build_direct_arena_layout(p, std::vector<std::uint32_t>{4, 4, 4});
    ASSERT_TRUE(arena.has_value());
    auto forms = build_momentum_form_table(p, 2);
    ASSERT_TRUE(forms.has_value());
    // This list and the two below have one entry per current, in id order. Current 2 therefore
    // gets domain 3, no source row and finalization row 0.
    const std::vector<std::uint32_t> domains = {0, 0, 3};
    const std::vector<std::uint32_t> sources = {0, 1, kDirectAbsent};
    const std::vector<std::uint32_t> finals = {kDirectAbsent, kDirectAbsent, 0};
    const CurrentRecordInputs in{*arena, *forms, domains, sources, finals};
    auto c = lower_current_record(p.currents[2], in);
    ASSERT_TRUE(c.has_value()) << c.error().message;
    EXPECT_EQ(c->node_kind, DirectNodeKind::Propagated);
    // Stages count from zero: a support of two sources gives 2 - 1 = 1.
    EXPECT_EQ(c->stage, 1u);
    EXPECT_EQ(c->state_template, 4u);
    EXPECT_EQ(c->momentum_form, lookup_momentum_form(*forms, p.currents[2].key.momentum).value());
    EXPECT_EQ(c->selector_domain, 3u);
    // Arena uses count from one and record uses from zero, so arena use 2 becomes 1.
    EXPECT_EQ(c->first_use, 1u);
    EXPECT_EQ(c->source_row, kDirectAbsent);
    EXPECT_EQ(c->finalization_row, 0u);
    auto s = lower_current_record(p.currents[0], in);
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ(s->first_use, 0u);
    // Source 0 is read by current 2 at arena use 2, which is stage 1.
    EXPECT_EQ(s->last_use, 1u);
    // A support of 65536 gives stage 65535, the largest u16. One more source is refused, and the 9
    // only names the current in the message.
    EXPECT_EQ(current_stage_from_support(65536, 9).value(), 65535u);
    EXPECT_EQ(current_stage_from_support(65537, 9).error().message,
              "recurrence direct lowering: current 9 stage exceeds u16");
    // An empty support has no stage, since 0 - 1 would fall below zero. The same holds for arena
    // use 0 below.
    EXPECT_EQ(current_stage_from_support(0, 9).error().message,
              "recurrence direct lowering: current 9 has empty source support");
    EXPECT_EQ(direct_stage_from_arena_use(0, "arena first use").error().message,
              "recurrence direct lowering: arena first use precedes direct stage zero");

    std::vector<recurrence::ResolvedHelicity> helicities(3);
    helicities[0].source_states = {{0, 1}, {1, 0}};
    helicities[0].public_values = {-1, 1};
    helicities[1].id = 1;
    // This helicity has a source state but no public values, which tests that the two flattened
    // lists advance independently.
    helicities[1].source_states = {{0, 0}};
    helicities[2].id = 2;
    helicities[2].public_values = {1};
    auto flat = flatten_resolved_helicities(helicities);
    ASSERT_TRUE(flat.has_value());
    EXPECT_EQ(flat->records[1].public_value_count, 0u);
    // An empty range still gets a valid start, 2, which is also where the next record begins
    // because nothing was added.
    EXPECT_EQ(flat->records[1].public_value_start, flat->records[2].public_value_start);
    // Two states from the first helicity plus one from the second.
    EXPECT_EQ(flat->records[2].source_state_start, 3u);
    EXPECT_EQ(flat->public_helicities, (std::vector<std::int32_t>{-1, 1, 1}));
    EXPECT_EQ(flat->source_state_assignments[1], (SourceStateAssignment{1, 0}));
}

TEST(ClosureBlocks, DistinctBlocksStoredOnceAndNeverAsParts) {
    // Two factors are already present, so the first block starts at row 2. The returned pair is
    // the start row and the length.
    std::vector<ExactComplexRational> factors = {q(1), q(-1)};
    ComponentFactorBlockIndex index;
    const std::vector<ExactComplexRational> abc = {q(1), q(-1), q(1, 2)};
    const std::vector<ExactComplexRational> ab = {q(1), q(-1)};
    EXPECT_EQ(intern_component_factor_block(abc, factors, index).value(),
              (std::pair<std::uint32_t, std::uint16_t>{2, 3}));
    EXPECT_EQ(intern_component_factor_block(abc, factors, index).value(),
              (std::pair<std::uint32_t, std::uint16_t>{2, 3}));
    // A prefix of a stored block, equal to seeded factors too, is a new block.
    EXPECT_EQ(intern_component_factor_block(ab, factors, index).value(),
              (std::pair<std::uint32_t, std::uint16_t>{5, 2}));
    // 2 seeded + 3 for abc + 2 for ab. The repeated abc added nothing.
    EXPECT_EQ(factors.size(), 7u);
    EXPECT_EQ(intern_component_factor_block({}, factors, index).error().message,
              "recurrence direct lowering: closure component-factor block is empty");
    // One more than a u16 length can hold.
    const std::vector<ExactComplexRational> wide(65536, q(3));
    EXPECT_EQ(intern_component_factor_block(wide, factors, index).error().message,
              "recurrence direct lowering: closure component count exceeds u16");
    // Refused blocks leave the factor list as it was, with no partly appended rows.
    EXPECT_EQ(factors.size(), 7u);
}

TEST(ClosureBlocks, DestinationsOwnContiguousRuns) {
    std::vector<AmplitudeDestination> destinations(3);
    for (std::uint32_t i = 0; i < 3; ++i) destinations[i].id = i;
    // Destination 0 claims closure rows 0 and 1, destination 1 claims none and destination 2
    // claims row 2, which matches the order of the rows below.
    destinations[0].closure_count = 2;
    destinations[0].resolved_helicity = 4;
    destinations[2].closure_count = 1;
    std::vector<LoweredClosureRow> closures(3);
    closures[0].amplitude_destination = 0;
    closures[1].amplitude_destination = 0;
    closures[2].amplitude_destination = 2;
    const std::vector<std::uint32_t> domains = {0, 1, 2};
    auto lowered = lower_amplitude_destinations(destinations, closures, domains);
    ASSERT_TRUE(lowered.has_value()) << lowered.error().message;
    EXPECT_EQ((*lowered)[0].helicity, 4u);
    // The start is the running row position after destination 0's two rows, even though the run is
    // empty.
    EXPECT_EQ((*lowered)[1].closure_start, 2u);  // owns no row
    EXPECT_EQ((*lowered)[1].closure_count, 0u);
    EXPECT_EQ((*lowered)[1].helicity, kDirectAbsent);
    EXPECT_EQ((*lowered)[2].selector_domain, 2u);
    // Destinations are matched to rows in list order. With 2 now first, the next row belongs to
    // destination 0, so 2 finds none of the one row it expects.
    std::reverse(destinations.begin(), destinations.end());
    EXPECT_EQ(lower_amplitude_destinations(destinations, closures, domains).error().message,
              "recurrence direct lowering: amplitude destination 2 lowered 0 closure rows, expected 1");
    closures[2].amplitude_destination = 9;
    // After the reversal these are destinations 0 and 1. Leaving out 2 avoids its count error, so
    // the walk ends with row 2 unclaimed and reaches the final ownership check.
    destinations = {destinations[2], destinations[1]};
    EXPECT_EQ(lower_amplitude_destinations(destinations, closures, domains).error().message,
              "recurrence direct lowering: closure rows are not fully owned by amplitude destinations");
}

}  // namespace
}  // namespace corvesta::recurrence
