// Relation discovery inside a lowering: two currents built from the same
// parents with factors 3/2 and -3/2 are related by -1; "diagnostic" reports
// the saving, "certified-reuse" replaces the second current's row by one
// scale-copy row from the first.
#include <gtest/gtest.h>

#include "core/recurrence/direct_lowering/arena.hpp"
#include "core/recurrence/direct_lowering/relation_application.hpp"

namespace corvesta::recurrence {
namespace {

// A real factor n/d with zero imaginary part, so `q(-1)` is minus one. The `.value()` call needs a
// nonzero denominator.
ExactComplexRational q(Int128 n, Int128 d = 1) {
    return {ExactRational::new_normalized(n, d).value(), ExactRational::zero()};
}

// A hand-made lowering with four currents. 0 and 1 are sources on one leg each; 2 and 3 both cover
// legs {0, 1}, and each is fed by a single contribution from parents 0 and 1. Only the factor
// separates them, so current 3 is minus one times current 2.
struct Fixture {
    RecurrenceProgram program;
    direct_arena::DirectArenaLayout arena;
    MomentumFormTables forms;
    // One entry per current, all equal, so the selector domains give no reason to keep currents 2
    // and 3 apart.
    std::vector<std::uint32_t> domains = {0, 0, 0, 0};
    ExactFactorTable factors;
    std::vector<LoweredContributionRow> rows;

    // The program has to be complete before the arena, momentum forms and factors are computed
    // from it, and the rows come last because they look up entries in those tables.
    Fixture() {
        for (std::uint32_t i = 0; i < 4; ++i) {
            ProgramCurrent c;
            c.id = i;
            c.key.support = i < 2 ? std::vector<std::uint32_t>{i} : std::vector<std::uint32_t>{0, 1};
            c.key.momentum = i < 2 ? std::vector<MomentumTerm>{{i, 1}} : std::vector<MomentumTerm>{{0, 1}, {1, 1}};
            c.key.non_source = i < 2 ? 0 : 1;
            // Current 2 owns contribution 0 and current 3 owns contribution 1; sources have an
            // empty range.
            c.contribution_offset = i < 2 ? 0 : i - 2;
            c.contribution_count = i < 2 ? 0 : 1;
            program.currents.push_back(c);
        }
        // `r` is the result current. Subtracting 2 gives both the contribution's id and the index
        // of its factor, so these stay in step with the offsets set above.
        for (std::uint32_t r = 2; r < 4; ++r) {
            ProgramContribution k;
            k.id = r - 2;
            k.result = r;
            k.parents = {0, 1};
            k.factor = r - 2;
            program.contributions.push_back(k);
            program.contribution_factors.push_back(r == 2 ? q(3, 2) : q(-3, 2));
        }
        // Four currents with four components each. The second number returns later as the length
        // of a scale copy and as the component count in the evidence.
        arena = build_direct_arena_layout(program, std::vector<std::uint32_t>(4, 4)).value();
        forms = build_momentum_form_table(program, 2).value();
        factors = seed_exact_factor_table(program).value();
        // Fills the rows by hand in place of the contribution lowering. The two rows agree in
        // parents, momenta, executor and stage and differ only in contribution, result,
        // destination and factor.
        for (const ProgramContribution& k : program.contributions) {
            LoweredContributionRow row;
            row.row.parent0 = arena.intervals[0].base;
            row.row.parent1 = arena.intervals[1].base;
            row.row.momentum0 = lookup_momentum_form(forms, program.currents[0].key.momentum).value();
            row.row.momentum1 = lookup_momentum_form(forms, program.currents[1].key.momentum).value();
            row.row.destination = arena.intervals[k.result].base;
            // A lookup and not an insertion: the factor must already have been seeded from the
            // program's contribution factors.
            row.row.exact_factor = lookup_exact_factor(factors, program.contribution_factors.at(k.factor)).value();
            row.parents[0] = 0;
            row.parents[1] = 1;
            row.parent_count = 2;
            // The same executor in both rows, so they describe the same interaction. A fold must
            // later replace this index with `kDirectAbsent`.
            row.executor = 5;
            row.contribution = k.id;
            row.result_current = k.result;
            row.stage = 1;
            rows.push_back(row);
        }
    }

    // Runs discovery on the fixture's own rows and factors, which certified reuse rewrites in
    // place, so each check starts from a new fixture. The result has two layers: an error for
    // refused input, and an empty optional when the mode is off.
    Result<std::optional<RelationDiscoveryOutcome>> apply(RelationDiscoveryMode mode,
                                                          std::optional<NumericalRelationEvidence> evidence = {}) {
        RelationDiscoveryPolicy policy;
        policy.mode = mode;
        policy.evidence = std::move(evidence);
        return apply_relation_evidence({program, arena, forms, domains, policy, schedule}, rows, {}, factors);
    }

    // Used both for the lowering and, through `fixture_evidence`, for the evidence, which is
    // refused if the two disagree.
    Sha256Digest schedule{};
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
    // Two evaluations become one, since current 3 could be had by scaling current 2. The
    // contribution count stays at 2 because the scale copy is still a row.
    EXPECT_EQ((*report)->interaction_evaluation_count_after, 1u);
    EXPECT_EQ((*report)->contribution_count_after, 2u);
    // Diagnostic mode only reports the saving; the rows remain as they were.
    EXPECT_EQ(diagnostic.rows.size(), 2u);
    ASSERT_EQ((*report)->discovery.certificates.size(), 1u);
    // The factor takes the representative to the related current: -3/2 divided by 3/2 is -1.
    EXPECT_EQ((*report)->discovery.certificates[0].factor, q(-1));

    Fixture reuse;
    report = reuse.apply(RelationDiscoveryMode::CertifiedReuse);
    ASSERT_TRUE(report.has_value()) << report.error().message;
    EXPECT_EQ((*report)->state, "exact-certified-applied");
    EXPECT_EQ((*report)->scale_copy_row_count, 1u);
    // The second row is replaced, not removed, so the number of rows doesn't change.
    ASSERT_EQ(reuse.rows.size(), 2u);
    const LoweredContributionRow& copy = reuse.rows[1];
    EXPECT_EQ(copy.row.flags, 3u);
    EXPECT_EQ(copy.parent_count, 1u);
    // A scale copy calls no contribution executor, so the index 5 set by the fixture is gone.
    EXPECT_EQ(copy.executor, kDirectAbsent);
    // The copy reads what the first row has written, so it must come after that row.
    EXPECT_EQ(copy.row.parent0, reuse.arena.intervals[2].base);
    EXPECT_EQ(copy.row.destination, reuse.arena.intervals[3].base);
    EXPECT_EQ(copy.row.momentum0, 4u);  // the number of components to copy
    EXPECT_EQ(reuse.factors.factors[copy.row.exact_factor], q(-1));
}

TEST(RelationApplication, MalformedRowsAreRefused) {
    Fixture f;
    // A row has room for two parents, so a count of three is out of range.
    f.rows[0].parent_count = 3;
    EXPECT_EQ(f.apply(RelationDiscoveryMode::Diagnostic).error().message,
              "recurrence direct lowering: relation draft parent range is invalid");
    Fixture g;
    // The fixture has currents 0 to 3, so 9 names none of them.
    g.rows[1].result_current = 9;
    EXPECT_EQ(g.apply(RelationDiscoveryMode::Diagnostic).error().message,
              "recurrence direct lowering: relation result current is absent");
}

// Authenticated evidence for the fixture: current 2 is zero with itself as
// execution representative (the first current of its contract), current 3
// is the opposite of current 2.
NumericalRelationEvidence fixture_evidence(const Sha256Digest& schedule) {
    // The same default policy that `apply` starts from. Copying its tolerances, seed, precision
    // and probe counts is what makes the evidence fit; a change to any one of them alone would be
    // a mismatch.
    const RelationDiscoveryPolicy policy;
    // Sixty-four lowercase hex characters, the form of a SHA-256 digest. For these fields only the
    // form matters in the tests here.
    const std::string d(64, 'a');
    NumericalRelationEvidence ev;
    ev.schedule_semantic_digest = to_hex(schedule);
    for (std::string* t :
         {&ev.baseline_runtime_layout_digest, &ev.source_semantics_sha256, &ev.certificate_set_sha256,
          &ev.runtime_parameter_schema_sha256, &ev.candidate_observation_batch_sha256,
          &ev.verification_observation_batch_sha256, &ev.decision_sha256, &ev.rejection_decision_sha256})
        *t = d;
    ev.certificate_algorithm = std::string(kNumericalCertificateAlgorithm);
    // The last three numbers are the current, its execution representative and its component
    // count. A zero relation has no representative and runs on itself; the opposite one below
    // names current 2 for both.
    AuthenticatedNumericalRelation zero{ExactComplexRational::zero(), std::nullopt, "zero", d, d, d, 2, 2, 4};
    AuthenticatedNumericalRelation opposite{q(-1), 2u, "opposite", d, d, d, 3, 2, 4};
    // Relations must be listed by increasing current id; one of the refusal cases swaps these two.
    ev.relations = {zero, opposite};
    ev.relative_tolerance_binary64 = policy.relative_tolerance;
    ev.absolute_tolerance_binary64 = policy.absolute_tolerance;
    ev.seed = policy.seed;
    // The counters have to add up. Two relations and one verification rejection make three
    // numerical candidates, and those two relations with three rejected hypotheses make five
    // tested.
    ev.verification_rejected_count = 1;
    ev.numerical_candidate_count = 3;
    ev.tested_hypothesis_count = 5;
    ev.rejected_hypothesis_count = 3;
    ev.precision_digits = policy.precision_digits;
    ev.probe_count = policy.probe_count;
    ev.verification_probe_count = policy.verification_probe_count;
    // The evidence keeps this mode even where the test applies it under Diagnostic, and it is
    // accepted there too.
    ev.requested_mode = RelationDiscoveryMode::CertifiedReuse;
    return ev;
}

TEST(RelationApplication, EvidenceRelationsFoldWithZerosWrittenWithoutReading) {
    Fixture f;
    auto report = f.apply(RelationDiscoveryMode::CertifiedReuse, fixture_evidence(f.schedule));
    ASSERT_TRUE(report.has_value()) << report.error().message;
    const RelationDiscoveryOutcome& out = **report;
    EXPECT_EQ(out.algorithm, kNumericalCertificateAlgorithm);
    EXPECT_EQ(out.state, "exact-certified-applied");
    EXPECT_EQ(out.applied_relation_count, 2u);
    // Discovery counts only the candidates that reached verification: three tested, one rejected.
    // The evidence's wider totals, three rejected out of five, are kept in the separate fields
    // checked below.
    EXPECT_EQ(out.discovery.tested_hypothesis_count, 3u);
    EXPECT_EQ(out.discovery.rejected_hypothesis_count, 1u);
    EXPECT_EQ(out.discovery.total_rejected_hypothesis_count, 3u);
    EXPECT_EQ(out.discovery.effective_projection_count, 8u);
    EXPECT_EQ(out.evidence_tested_hypothesis_count, 5u);
    ASSERT_EQ(f.rows.size(), 2u);  // both contribution rows became scale copies
    const LoweredContributionRow& zero = f.rows[0];
    // The zero current reads only itself (its executor writes zeros without
    // reading): never a slot that no row has written yet.
    EXPECT_EQ(zero.row.parent0, f.arena.intervals[2].base);
    EXPECT_EQ(zero.row.destination, f.arena.intervals[2].base);
    EXPECT_EQ(zero.parents[0], 2u);
    EXPECT_TRUE(f.factors.factors[zero.row.exact_factor].is_zero());
    const LoweredContributionRow& opposite = f.rows[1];
    // Reads current 2, which the row before it has just filled with zeros. This is why the zero
    // relation has to come first.
    EXPECT_EQ(opposite.row.parent0, f.arena.intervals[2].base);
    EXPECT_EQ(opposite.row.destination, f.arena.intervals[3].base);
    EXPECT_EQ(f.factors.factors[opposite.row.exact_factor], q(-1));

    Fixture diagnostic;
    report = diagnostic.apply(RelationDiscoveryMode::Diagnostic, fixture_evidence(diagnostic.schedule));
    ASSERT_TRUE(report.has_value()) << report.error().message;
    EXPECT_EQ((*report)->state, "diagnostic-only");
    // Both currents would be produced by scale copies, so no interaction would be left to
    // evaluate, yet the two original rows stay in place.
    EXPECT_EQ((*report)->interaction_evaluation_count_after, 0u);
    EXPECT_EQ(diagnostic.rows.size(), 2u);
}

TEST(RelationApplication, EvidenceThatDoesNotFitTheLoweringIsRefused) {
    using Edit = void (*)(NumericalRelationEvidence&);
    // A case starts from valid evidence and breaks one thing. The message leaves out the common
    // prefix, which the loop adds.
    struct Case {
        const char* message;
        Edit edit;
    };
    // Some numbers behind the refusals: UINT64_MAX rejections plus two relations no longer fit the
    // counter, and two candidates are too few for two relations and one rejection. Current 4 and
    // representative 7 lie outside the range 0 to 3, and a component count of 3 disagrees with the
    // arena width of 4.
    const Case cases[] = {
        {"numerical evidence selects a different semantic schedule",
         [](NumericalRelationEvidence& e) { e.schedule_semantic_digest[0] = 'f'; }},
        {"numerical evidence candidate count overflows usize",
         [](NumericalRelationEvidence& e) { e.verification_rejected_count = UINT64_MAX; }},
        {"numerical evidence probe contract or counters are inconsistent",
         [](NumericalRelationEvidence& e) { e.numerical_candidate_count = 2; }},
        {"numerical evidence probe contract or counters are inconsistent",
         [](NumericalRelationEvidence& e) { e.seed ^= 1; }},
        {"numerical evidence probe contract or counters are inconsistent",
         [](NumericalRelationEvidence& e) { e.absolute_tolerance_binary64 = -e.absolute_tolerance_binary64; }},
        {"numerical evidence decision digest is not a lowercase SHA-256",
         [](NumericalRelationEvidence& e) { e.decision_sha256[3] = 'A'; }},
        {"numerical evidence mappings are not in increasing current order",
         [](NumericalRelationEvidence& e) { std::swap(e.relations[0], e.relations[1]); }},
        {"numerical evidence current is absent", [](NumericalRelationEvidence& e) { e.relations[1].current_id = 4; }},
        {"numerical evidence execution representative is absent",
         [](NumericalRelationEvidence& e) { e.relations[1].execution_representative_id = 7; }},
        {"numerical evidence violates its exact current contract",
         [](NumericalRelationEvidence& e) { e.relations[0].component_count = 3; }},
        {"numerical evidence violates its exact current contract",
         [](NumericalRelationEvidence& e) {
             // Both ids are changed together, so the relation still represents itself and the
             // refusal comes from current 1 being a source.
             e.relations[0].current_id = 1;  // a source
             e.relations[0].execution_representative_id = 1;
         }},
        {"numerical evidence relation kind is unsupported",
         [](NumericalRelationEvidence& e) { e.relations[1].kind = "Opposite"; }},
        {"numerical evidence relation factor is not exact ±1/zero",
         [](NumericalRelationEvidence& e) { e.relations[1].factor = q(1); }},
        {"zero-current evidence has an invalid representative",
         [](NumericalRelationEvidence& e) { e.relations[0].execution_representative_id = 3; }},
        {"zero-current evidence has an invalid representative",
         [](NumericalRelationEvidence& e) { e.relations[0].representative_id = 2; }},
        {"equal/opposite evidence is not topologically ordered",
         [](NumericalRelationEvidence& e) { e.relations[1].representative_id.reset(); }},
        {"equal/opposite evidence is not topologically ordered",
         [](NumericalRelationEvidence& e) {
             // An equal or opposite current must be copied from an earlier one. Naming current 3
             // as its own source would make the row read the interval it is about to write.
             e.relations[1].execution_representative_id = 3;
             e.relations[1].representative_id = 3;
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        // New rows and factors for each case, so nothing left over from one refusal can affect the
        // next.
        Fixture f;
        NumericalRelationEvidence ev = fixture_evidence(f.schedule);
        c.edit(ev);
        auto r = f.apply(RelationDiscoveryMode::CertifiedReuse, std::move(ev));
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().message, std::string("recurrence relation discovery: ") + c.message);
        EXPECT_EQ(r.error().kind, CorvestaErrorKind::InvalidArgument);
    }
}

}  // namespace
}  // namespace corvesta::recurrence
