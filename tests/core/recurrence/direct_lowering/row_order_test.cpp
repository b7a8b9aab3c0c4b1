// The final order of lowered rows: shared operands first, certified-reuse
// rows after them, helicity locality among operand blocks, and the write
// order of contribution rows.
#include <gtest/gtest.h>

#include "core/recurrence/direct_lowering/row_order.hpp"

namespace corvesta::recurrence {
namespace {

// Checks the sorting passes that put lowered rows into their final order. The helper row builds a
// two-parent contribution row, and order_of reads back the contribution ids, so an expected order
// can be written as a plain list. The passes work in place and in sequence:
// order_contribution_rows forms the operand blocks, after which either the locality pass moves
// blocks or the write-order pass sets flags. Locality is computed from the program and the rows
// before it is applied.
LoweredContributionRow row(std::uint32_t contribution, std::uint32_t p0, std::uint32_t p1, std::uint32_t result) {
    LoweredContributionRow r;
    r.contribution = contribution;
    r.row.parent0 = p0;
    r.row.parent1 = p1;
    r.parents[0] = p0;
    r.parents[1] = p1;
    r.parent_count = 2;
    r.result_current = result;
    r.stage = 1;
    r.executor = 3;
    return r;
}

std::vector<std::uint32_t> order_of(const std::vector<LoweredContributionRow>& rows) {
    std::vector<std::uint32_t> out;
    for (const auto& r : rows) out.push_back(r.contribution);
    return out;
}

TEST(ContributionRowOrder, SharedOperandsFirstThenCertifiedReuse) {
    std::vector<LoweredContributionRow> rows = {row(0, 0, 1, 5), row(1, 8, 9, 6), row(2, 8, 9, 7), row(3, 2, 3, 7)};
    // Row 3 starts with the initializes flag set although it will not be the first write of
    // current 7, so the marking pass must clear stale flags as well as set new ones.
    rows[3].row.flags = kContributionCertifiedReuse | kContributionInitializes;
    order_contribution_rows(rows);
    // Rows 1 and 2 share operands 8 and 9 and lead, the reuse row 3 follows, and row 0, which
    // shares its operands with no other row, ends the list.
    EXPECT_EQ(order_of(rows), (std::vector<std::uint32_t>{1, 2, 3, 0}));
    // Marking must come after the sort, since the first writer of a current depends on the final
    // order.
    mark_contribution_write_order(rows);
    EXPECT_EQ(rows[1].row.flags & kContributionInitializes, 1u);  // first row of current 7
    EXPECT_EQ(rows[2].row.flags & kContributionInitializes, 0u);  // second row of current 7
    EXPECT_EQ(rows[0].row.flags & kContributionInitializes, 1u);
}

RecurrenceProgram locality_program(std::uint32_t helicities) {
    RecurrenceProgram p;
    p.strategy = kTopologyReplay;
    p.currents.resize(12);
    p.resolved_helicities.resize(helicities);
    for (std::uint32_t h = 0; h < 2; ++h) {
        AmplitudeDestination d;
        d.id = h;
        // Destination h serves helicity h, so a closure's destination decides which helicity its
        // parents belong to.
        d.resolved_helicity = h;
        p.destinations.push_back(d);
    }
    return p;
}

TEST(ContributionRowOrder, HelicityLocalityOrdersOperandBlocks) {
    // Block A: one row into 9 (helicity 0); block B: two rows into 10
    // (helicity 1); block C: two rows into 11 (helicity 0).
    RecurrenceProgram p = locality_program(2);
    RuntimeClosureTerm c0, c1, c2;
    c0.parents = {9};
    c0.destination = 0;
    c1.parents = {10};
    c1.destination = 1;
    c2.parents = {11};
    c2.destination = 0;
    p.closure_terms = {c0, c1, c2};
    std::vector<LoweredContributionRow> rows = {row(0, 0, 1, 9), row(1, 2, 3, 10), row(2, 2, 3, 10), row(3, 4, 5, 11),
                                                row(4, 4, 5, 11)};
    auto locality = compute_fixed_helicity_locality(p, rows);
    ASSERT_TRUE(locality.has_value()) << locality.error().message;
    ASSERT_TRUE(locality->has_value());
    // Bit h of the word stands for helicity h. Entry 0 leads through current 9 to destination 0,
    // giving 1; entry 2 leads through current 10 to destination 1, giving 2.
    EXPECT_EQ((*locality)->of(0)[0], 1u);
    EXPECT_EQ((*locality)->of(2)[0], 2u);
    order_contribution_rows(rows);
    order_rows_by_helicity_locality(rows, **locality);
    // Block C (helicity 0) moves ahead of block B (helicity 1). Block A also has helicity 0, but
    // its single row stays behind the shared blocks.
    EXPECT_EQ(order_of(rows), (std::vector<std::uint32_t>{3, 4, 1, 2, 0}));

    // A run holding a certified-reuse row keeps its order.
    std::vector<LoweredContributionRow> kept = rows;
    kept[4].row.flags = kContributionCertifiedReuse;
    order_rows_by_helicity_locality(kept, **locality);
    EXPECT_EQ(order_of(kept), order_of(rows));

    // One resolved helicity, or all-flow union: no locality.
    EXPECT_FALSE(compute_fixed_helicity_locality(locality_program(1), rows).value().has_value());
    RecurrenceProgram unioned = locality_program(2);
    unioned.strategy = kAllFlowUnion;
    EXPECT_FALSE(compute_fixed_helicity_locality(unioned, rows).value().has_value());
}

TEST(ContributionRowOrder, LocalityRequiresTopologicalRows) {
    RecurrenceProgram p = locality_program(2);
    // The row reads current 7 and also writes it, so no order of the currents could place the
    // parent before the result.
    std::vector<LoweredContributionRow> rows = {row(0, 7, 1, 7)};
    EXPECT_EQ(compute_fixed_helicity_locality(p, rows).error().message,
              "recurrence direct lowering: fixed-helicity locality requires topologically ordered current "
              "dependencies");
    // A certified-reuse row is exempt from the dependency order, so the same parents now pass.
    rows[0].row.flags = kContributionCertifiedReuse;
    EXPECT_TRUE(compute_fixed_helicity_locality(p, rows).has_value());
    // The exemption does not cover bounds: the program has 12 currents, and result 40 is refused
    // even on a reuse row.
    rows[0].result_current = 40;
    EXPECT_EQ(compute_fixed_helicity_locality(p, rows).error().message,
              "recurrence direct lowering: fixed-helicity locality result is outside the program");
}

TEST(OtherRowOrders, SourcesFinalizationsAndClosures) {
    std::vector<LoweredClosureRow> closures(3);
    closures[0].amplitude_destination = 1;
    closures[0].closure = 0;
    closures[1].amplitude_destination = 0;
    closures[1].closure = 2;
    closures[1].executor = 9;
    closures[2].amplitude_destination = 0;
    closures[2].closure = 1;
    closures[2].executor = 2;
    // The destination decides first, so closure 0 with destination 1 goes last. Within destination
    // 0, executor and closure number agree on the order.
    order_closure_rows(closures);
    EXPECT_EQ(closures[0].closure, 1u);
    EXPECT_EQ(closures[1].closure, 2u);
    EXPECT_EQ(closures[2].closure, 0u);

    std::vector<LoweredSourceRow> sources(3);
    sources[0].current = 2;
    sources[0].executor = 1;
    sources[1].current = 0;
    sources[1].executor = 1;
    sources[1].row.selector_domain = 4;
    sources[2].current = 1;
    sources[2].executor = 0;
    // Executor 0 comes first. Within executor 1, current 2 precedes current 0, whose row has
    // selector domain 4, so the domain weighs more than the current number.
    order_source_rows(sources, std::nullopt);
    EXPECT_EQ(sources[0].current, 1u);
    EXPECT_EQ(sources[1].current, 2u);
    EXPECT_EQ(sources[2].current, 0u);
}

}  // namespace
}  // namespace corvesta::recurrence
