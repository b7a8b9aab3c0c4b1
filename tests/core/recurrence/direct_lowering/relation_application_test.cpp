// Relation discovery inside a lowering: two currents built from the same
// parents with factors 3/2 and -3/2 are related by -1; "diagnostic" reports
// the saving, "certified-reuse" replaces the second current's row by one
// scale-copy row from the first.
#include <gtest/gtest.h>

#include "core/recurrence/direct_lowering/arena.hpp"
#include "core/recurrence/direct_lowering/relation_application.hpp"

namespace corvesta::recurrence {
namespace {

ExactComplexRational q(Int128 n, Int128 d = 1) { return {ExactRational::new_normalized(n, d).value(), ExactRational::zero()}; }

struct Fixture {
    RecurrenceProgram program;
    direct_arena::DirectArenaLayout arena;
    MomentumFormTables forms;
    std::vector<std::uint32_t> domains = {0, 0, 0, 0};
    ExactFactorTable factors;
    std::vector<LoweredContributionRow> rows;

    Fixture() {
        for (std::uint32_t i = 0; i < 4; ++i) {
            ProgramCurrent c;
            c.id = i;
            c.key.support = i < 2 ? std::vector<std::uint32_t>{i} : std::vector<std::uint32_t>{0, 1};
            c.key.momentum = i < 2 ? std::vector<MomentumTerm>{{i, 1}} : std::vector<MomentumTerm>{{0, 1}, {1, 1}};
            c.key.non_source = i < 2 ? 0 : 1;
            c.contribution_offset = i < 2 ? 0 : i - 2;
            c.contribution_count = i < 2 ? 0 : 1;
            program.currents.push_back(c);
        }
        for (std::uint32_t r = 2; r < 4; ++r) {
            ProgramContribution k;
            k.id = r - 2;
            k.result = r;
            k.parents = {0, 1};
            k.factor = r == 2 ? q(3, 2) : q(-3, 2);
            program.contributions.push_back(k);
        }
        arena = build_direct_arena_layout(program, std::vector<std::uint32_t>(4, 4)).value();
        forms = build_momentum_form_table(program, 2).value();
        factors = seed_exact_factor_table(program).value();
        for (const ProgramContribution& k : program.contributions) {
            LoweredContributionRow row;
            row.row.parent0 = arena.intervals[0].base;
            row.row.parent1 = arena.intervals[1].base;
            row.row.momentum0 = lookup_momentum_form(forms, program.currents[0].key.momentum).value();
            row.row.momentum1 = lookup_momentum_form(forms, program.currents[1].key.momentum).value();
            row.row.destination = arena.intervals[k.result].base;
            row.row.exact_factor = lookup_exact_factor(factors, k.factor).value();
            row.parents[0] = 0;
            row.parents[1] = 1;
            row.parent_count = 2;
            row.executor = 5;
            row.contribution = k.id;
            row.result_current = k.result;
            row.stage = 1;
            rows.push_back(row);
        }
    }

    Result<std::optional<RelationDiscoveryOutcome>> apply(RelationDiscoveryMode mode) {
        RelationDiscoveryPolicy policy;
        policy.mode = mode;
        return apply_relation_evidence({program, arena, forms, domains, policy}, rows, {}, factors);
    }
};

TEST(RelationApplication, DiagnosticReportsAndCertifiedReuseFolds) {
    Fixture off;
    const auto untouched = off.rows.size();
    EXPECT_FALSE(off.apply(RelationDiscoveryMode::Off).value().has_value());
    EXPECT_EQ(off.rows.size(), untouched);

    Fixture diagnostic;
    auto report = diagnostic.apply(RelationDiscoveryMode::Diagnostic);
    ASSERT_TRUE(report.has_value()) << report.error().message;
    ASSERT_TRUE(report->has_value());
    EXPECT_EQ((*report)->state, "diagnostic-only");
    EXPECT_EQ((*report)->exact_certified_relation_count, 1u);
    EXPECT_EQ((*report)->applied_relation_count, 0u);
    EXPECT_EQ((*report)->interaction_evaluation_count_after, 1u);
    EXPECT_EQ((*report)->contribution_count_after, 2u);
    EXPECT_EQ(diagnostic.rows.size(), 2u);
    ASSERT_EQ((*report)->discovery.certificates.size(), 1u);
    EXPECT_EQ((*report)->discovery.certificates[0].factor, q(-1));

    Fixture reuse;
    report = reuse.apply(RelationDiscoveryMode::CertifiedReuse);
    ASSERT_TRUE(report.has_value()) << report.error().message;
    EXPECT_EQ((*report)->state, "exact-certified-applied");
    EXPECT_EQ((*report)->scale_copy_row_count, 1u);
    ASSERT_EQ(reuse.rows.size(), 2u);
    const LoweredContributionRow& copy = reuse.rows[1];
    EXPECT_EQ(copy.row.flags, 3u);
    EXPECT_EQ(copy.parent_count, 1u);
    EXPECT_EQ(copy.executor, kDirectAbsent);
    EXPECT_EQ(copy.row.parent0, reuse.arena.intervals[2].base);
    EXPECT_EQ(copy.row.destination, reuse.arena.intervals[3].base);
    EXPECT_EQ(copy.row.momentum0, 4u);  // the number of components to copy
    EXPECT_EQ(reuse.factors.factors[copy.row.exact_factor], q(-1));
}

TEST(RelationApplication, MalformedRowsAreRefused) {
    Fixture f;
    f.rows[0].parent_count = 3;
    EXPECT_EQ(f.apply(RelationDiscoveryMode::Diagnostic).error().message,
              "recurrence direct lowering: relation draft parent range is invalid");
    Fixture g;
    g.rows[1].result_current = 9;
    EXPECT_EQ(g.apply(RelationDiscoveryMode::Diagnostic).error().message,
              "recurrence direct lowering: relation result current is absent");
}

}  // namespace
}  // namespace corvesta::recurrence
