// The binding phase of a direct lowering on a small hand-made catalogue: each
// broken option, digest, slot, mapping or current fails with its message and
// in the phase order (the first failure wins); and the finalization rows of a
// hand-made program: factor one without propagator makes no row, other
// factors use the identity finalizer, propagated currents their propagator.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "core/recurrence/direct_lowering/lowering_driver.hpp"
#include "tests/support/refusal_table.hpp"

namespace corvesta::recurrence {
namespace {

using DriverRole = corvesta::DirectExecutorRole;

// The arguments are the real numerator and denominator, then the imaginary ones. driver_factor(-1)
// is -1 and driver_factor(0, 1, 1) is i.
ExactComplexRational driver_factor(Int128 n, Int128 d = 1, Int128 in = 0, Int128 id = 1) {
    return {ExactRational::new_normalized(n, d).value(), ExactRational::new_normalized(in, id).value()};
}

// Repeating one byte makes a digest easy to recognise in a message: digest(7) prints as 07
// thirty-two times.
Sha256Digest digest(std::uint8_t fill) {
    Sha256Digest d{};
    d.fill(fill);
    return d;
}

// Bindings: 0 source, 1 contribution, 2 finalization, 3 closure, 4 model
// parameter.  Propagator 0 (active, state 1) uses binding 2; propagator 1 is
// inactive.  Parameter slots 1, none, 0.
struct DriverFixture {
    std::vector<std::uint32_t> slots = {1, 0xFFFFFFFFu, 0};
    // The position is the binding id and the value its contract kind. Kinds 0 to 3 each require a
    // mapping of the matching role, while kind 4, the model parameter, must have none.
    std::vector<std::uint8_t> contract_kinds = {0, 1, 2, 3, 4};
    // Each mapping leads from a key to an executor id. The identity key belongs to no evaluator
    // binding and leads to executor 4, which the finalization test expects for a factor without
    // propagator.
    std::vector<DirectTemplateMapping> mappings = {
        {DirectTemplateMappingKey::evaluator(DriverRole::Source, 0), 0, {0, 1}},
        {DirectTemplateMappingKey::evaluator(DriverRole::Contribution, 1), 1, {1, 0}},
        {DirectTemplateMappingKey::evaluator(DriverRole::Finalization, 2), 2, {0, 1}},
        {DirectTemplateMappingKey::evaluator(DriverRole::Closure, 3), 3, {0, 1}},
        {DirectTemplateMappingKey::identity(), 4, {0, 1}},
    };
    // Digest 7 must equal the kernel pack digest set in templates(), and digest 5 the one that
    // check() gives the executor catalogue. Changing one side alone makes every case fail early.
    DirectLoweringOptions options{digest(9), digest(7), digest(5), 64, 16};
    RecurrenceProgram program;

    // Currents 0 and 1 are sources in state 0, each with its own support and momentum. Current 2
    // is not a source: it is in state 1, and its support and momentum combine both.
    DriverFixture() {
        for (std::uint32_t id = 0; id < 3; ++id) {
            ProgramCurrent c;
            c.id = id;
            c.key.catalog_block = digest(3);
            c.key.current_state = id == 2 ? 1 : 0;
            c.key.non_source = id == 2;
            c.key.support = id == 2 ? std::vector<std::uint32_t>{0, 1} : std::vector<std::uint32_t>{id};
            c.key.momentum = id == 2 ? std::vector<MomentumTerm>{{0, 1}, {1, 1}} : std::vector<MomentumTerm>{{id, 1}};
            program.currents.push_back(c);
        }
    }

    // Builds the catalogue from the fixture's current fields at each call, so a case can edit
    // slots or contract_kinds first and have the edit take effect.
    [[nodiscard]] RecurrenceTemplateCatalog templates() const {
        RecurrenceTemplateCatalog catalog;
        RecurrenceTemplateInput& in = catalog.input;
        in.catalog_digest = digest(3);
        in.prepared_kernel_pack_digest = digest(7);
        std::vector<std::uint32_t> parameter_ids = {0, 1, 2};
        in.add_table(RecurrenceTable(
            "parameters", 3,
            {RecurrenceColumn::make("id", parameter_ids), RecurrenceColumn::make("prepared_parameter_id", slots)}));
        // The ids are dense and follow the length of contract_kinds, so shortening that vector
        // removes bindings and appending to it adds binding 5.
        std::vector<std::uint32_t> binding_ids(contract_kinds.size());
        for (std::uint32_t i = 0; i < binding_ids.size(); ++i) binding_ids[i] = i;
        in.add_table(RecurrenceTable(
            "evaluator_bindings", contract_kinds.size(),
            {RecurrenceColumn::make("id", binding_ids), RecurrenceColumn::make("contract_kind", contract_kinds)}));
        // State 0 has one component and state 1 has four. State 2 is therefore the first absent
        // one.
        in.add_table(RecurrenceTable("current_states", 2,
                                     {RecurrenceColumn::make("dimension", std::vector<std::uint32_t>{1, 4})}));
        // The two propagators share state and binding and differ only in applies_propagator, so
        // choosing propagator 1 fails for being inactive and for no other reason.
        in.add_table(
            RecurrenceTable("propagators", 2,
                            {RecurrenceColumn::make("state_template_id", std::vector<std::uint32_t>{1, 1}),
                             RecurrenceColumn::make("applies_propagator", std::vector<std::uint8_t>{1, 0}),
                             RecurrenceColumn::make("evaluator_binding_id", std::vector<std::uint32_t>{2, 2})}));
        return catalog;
    }

    // Builds the executor catalogue from the edited mappings and then runs the checks. If that
    // build fails, its error is returned and the binding checks do not run.
    [[nodiscard]] Status check() const {
        const PreparedDirectTemplateCatalog executors =
            CORVESTA_TRY(PreparedDirectTemplateCatalog::build(digest(5), mappings));
        return check_direct_lowering_bindings(program, templates(), executors, options);
    }
};

TEST(DirectLoweringBindings, EachBrokenBindingFailsWithItsMessageInPhaseOrder) {
    // The unedited fixture must pass; otherwise a refusal below could come from the fixture and
    // not from the edit.
    ASSERT_TRUE(DriverFixture().check().has_value()) << DriverFixture().check().error().message;
    const std::string prefix = "recurrence direct lowering: ";
    struct Case {
        const char* name;
        std::function<void(DriverFixture&)> edit;
        std::string message;
    };
    const Case cases[] = {
        {"zero tile",
         [](DriverFixture& f) {
             // Both the tile size and the pack digest are broken here, and the message about sizes
             // must win. The other cases with two edits likewise show which of two phases runs
             // first.
             f.options.point_tile_size = 0;
             f.options.prepared_kernel_pack_digest = digest(1);
         },
         prefix + "point tile size and workspace MiB must both be positive"},
        {"zero workspace", [](DriverFixture& f) { f.options.workspace_mib = 0; },
         prefix + "point tile size and workspace MiB must both be positive"},
        {"pack digest one byte off",
         [](DriverFixture& f) {
             // Only the last byte changes, from 7 to 8, so the comparison must cover all 32 bytes.
             // The direct catalogue digest is wrong as well, but is checked later.
             f.options.prepared_kernel_pack_digest[31] = 8;
             f.options.direct_template_catalog_digest = digest(1);
         },
         prefix + "prepared-pack digest " +
             "0707070707070707070707070707070707070707070707070707070707070708 does not match validated template pack "
             "0707070707070707070707070707070707070707070707070707070707070707"},
        {"direct catalogue digest", [](DriverFixture& f) { f.options.direct_template_catalog_digest = digest(0xab); },
         prefix + "direct-template catalog digest " +
             "abababababababababababababababababababababababababababababababab does not match resolver catalog "
             "0505050505050505050505050505050505050505050505050505050505050505"},
        {"slot claimed twice",
         [](DriverFixture& f) {
             // Parameters 0 and 1 both claim slot 1. The unsupported kind 9 on binding 0 must not
             // be reported, because slots are checked before bindings.
             f.slots = {1, 1, 0};
             f.contract_kinds[0] = 9;
         },
         prefix + "prepared runtime parameter slot 1 is assigned more than once"},
        {"slot at the parameter count", [](DriverFixture& f) { f.slots = {3, 1, 0}; },
         prefix + "parameter template 0 prepared runtime slot 3 is out of bounds 3"},
        {"mapping beyond the bindings", [](DriverFixture& f) { f.contract_kinds.resize(3); },
         prefix + "prepared direct-template mapping references absent evaluator binding 3"},
        {"mapped model parameter",
         [](DriverFixture& f) {
             // The executor catalogue accepts this mapping; it is the binding check that refuses
             // it, since binding 4 has the model-parameter kind.
             f.mappings.push_back({DirectTemplateMappingKey::evaluator(DriverRole::Closure, 4), 3, {0, 1}});
         },
         prefix + "model-parameter evaluator binding 4 cannot be a direct row executor"},
        {"mapped unknown contract kind", [](DriverFixture& f) { f.contract_kinds[3] = 5; },
         "unsupported evaluator contract kind 5"},
        {"role differs from contract", [](DriverFixture& f) { f.contract_kinds[3] = 2; },
         prefix + "prepared direct-template mapping for evaluator binding 3 has role Closure, expected Finalization"},
        {"unmapped binding", [](DriverFixture& f) { f.contract_kinds.push_back(1); },
         prefix + "prepared direct-template catalog has no Contribution mapping for evaluator binding 5"},
        {"unmapped unknown kind", [](DriverFixture& f) { f.contract_kinds.push_back(7); },
         "unsupported evaluator contract kind 7"},
        {"current of another catalogue", [](DriverFixture& f) { f.program.currents[1].key.catalog_block[0] ^= 1; },
         prefix + "current 1 template-catalog digest does not match the validated catalog"},
    };
    test_support::expect_refusals(
        cases,
        [](const Case& c) {
            // Every case edits its own fixture, so the edits do not add up.
            DriverFixture f;
            c.edit(f);
            return f.check();
        },
        CorvestaErrorKind::InvalidArgument);
}

TEST(DirectLoweringBindings, EvaluatorBindingRolesAndComponentCounts) {
    const RecurrenceTemplateCatalog catalog = DriverFixture().templates();
    // The binding id comes back only if its contract kind fits the requested role. Binding 2 is a
    // finalization, so asking for it as a closure fails. The text argument only names the user of
    // the binding in messages.
    EXPECT_EQ(evaluator_binding_for_role(catalog.input, 2, DriverRole::Finalization, "finalization").value(), 2u);
    EXPECT_EQ(evaluator_binding_for_role(catalog.input, 2, DriverRole::Closure, "closure").error().message,
              "recurrence direct lowering: closure evaluator binding 2 has the wrong direct role");
    EXPECT_EQ(evaluator_binding_for_role(catalog.input, 5, DriverRole::Source, "source").error().message,
              "recurrence direct lowering: source references absent evaluator binding 5");
    // The absent marker is recognised before the range check, which would otherwise report it as
    // an absent binding with a huge id.
    EXPECT_EQ(evaluator_binding_for_role(catalog.input, 0xFFFFFFFFu, DriverRole::Source, "source").error().message,
              "recurrence direct lowering: source has no prepared evaluator binding to use as a provisional direct "
              "executor");
    DriverFixture f;
    // The counts come from the state of each current: states 0, 0 and 1 give 1, 1 and 4.
    EXPECT_EQ(current_component_counts(f.program, catalog.input).value(), (std::vector<std::uint32_t>{1, 1, 4}));
    f.program.currents[0].key.current_state = 2;
    EXPECT_EQ(current_component_counts(f.program, catalog.input).error().message,
              "recurrence direct lowering: state template 2 is absent from the validated catalog");
}

TEST(DirectLoweringFinalizations, RowsFollowPropagatorOrFactor) {
    DriverFixture f;
    const RecurrenceTemplateCatalog catalog = f.templates();
    const PreparedDirectTemplateCatalog executors = PreparedDirectTemplateCatalog::build(digest(5), f.mappings).value();
    // Current 0 finalized by one (no row), current 1 by -1 and current 2 by i
    // through its propagator.
    f.program.finalizations = {{driver_factor(1), 0, 0, std::nullopt},
                               {driver_factor(-1), 1, 1, std::nullopt},
                               {driver_factor(0, 1, 1), 2, 2, 0u}};
    direct_arena::DirectArenaLayout arena;
    // The currents take components 0, 1 and 2 to 5. The base 2 and width 4 of the last one must
    // reappear in its row.
    arena.intervals = {{1, 2, 0, 0, 1}, {1, 2, 1, 1, 1}, {2, 3, 2, 2, 4}};
    const MomentumFormTables forms = build_momentum_form_table(f.program, 2).value();
    // The table is seeded from the program, so the finalizations have to be set first; the lookup
    // of -1 below depends on it.
    const ExactFactorTable factors = seed_exact_factor_table(f.program).value();
    const std::vector<std::uint32_t> domains = {0, 0, 0};
    const RowLoweringInputs inputs{catalog.input, executors, arena, forms, factors, domains};
    const auto rows = lower_finalization_rows(f.program, inputs);
    ASSERT_TRUE(rows.has_value()) << rows.error().message;
    // Three finalizations give two rows, so a row's index is not its finalization's index: row 0
    // belongs to current 1.
    ASSERT_EQ(rows->size(), 2u);
    EXPECT_EQ((*rows)[0].current, 1u);
    EXPECT_EQ((*rows)[0].executor, 4u);  // the identity finalizer
    EXPECT_EQ((*rows)[0].row.exact_factor, lookup_exact_factor(factors, driver_factor(-1)).value());
    EXPECT_EQ((*rows)[1].current, 2u);
    // Propagator 0 names binding 2, and the finalization mapping of that binding leads to executor
    // 2.
    EXPECT_EQ((*rows)[1].executor, 2u);
    EXPECT_EQ((*rows)[1].stage, 1u);
    EXPECT_EQ((*rows)[1].row.component_base, 2u);
    EXPECT_EQ((*rows)[1].row.component_count, 4u);
    EXPECT_EQ((*rows)[1].row.momentum_form, lookup_momentum_form(forms, f.program.currents[2].key.momentum).value());

    // Propagator 1 exists and has the right state but is not applied, which is refused differently
    // from an id beyond the two-row table, tried next.
    f.program.finalizations[2].propagator = 1u;
    EXPECT_EQ(lower_finalization_rows(f.program, inputs).error().message,
              "recurrence direct lowering: finalization 2 does not match an active propagator for current 2");
    f.program.finalizations[2].propagator = 2u;
    EXPECT_EQ(lower_finalization_rows(f.program, inputs).error().message,
              "recurrence direct lowering: finalization 2 references absent propagator template 2");
    // Dropping the propagator makes finalization 2 valid again, so the current id 3, one past the
    // last current, is the only defect left.
    f.program.finalizations[2].propagator = std::nullopt;
    f.program.finalizations[1].current = 3;
    EXPECT_EQ(lower_finalization_rows(f.program, inputs).error().message,
              "recurrence direct lowering: finalization current is absent");
}

}  // namespace
}  // namespace corvesta::recurrence

namespace corvesta::recurrence {
namespace {

// A parent pair that does not fit gives false, so a caller can go on to another candidate, while a
// malformed contract gives an error.
TEST(DirectLoweringRows, BinaryParentStatesFollowTheCanonicalOrder) {
    const std::vector<std::uint32_t> states = {5, 7}, straight = {0, 1}, crossed = {1, 0};
    struct Case {
        const char* name;
        std::vector<std::uint32_t> order, parents;
        bool exchange, expected;
    };
    // The order says which parent goes to which state. With {1, 0}, state 5 is compared with
    // parent 1 and state 7 with parent 0, so {7, 5} matches without exchange. The exchange flag
    // also accepts the swapped pair.
    const Case cases[] = {
        {"in order", straight, {5, 7}, false, true},
        {"reversed without exchange", straight, {7, 5}, false, false},
        {"reversed with exchange", straight, {7, 5}, true, true},
        {"canonical order swaps the inputs", crossed, {7, 5}, false, true},
        {"one parent never matches", straight, {5}, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(match_binary_parent_states(states, c.order, c.exchange, c.parents).value(), c.expected);
    }
    EXPECT_EQ(match_binary_parent_states(std::vector<std::uint32_t>{5}, straight, false, states).error().message,
              "recurrence direct lowering: direct parent-state contract is not binary");
    // {0, 0} uses input 0 twice and leaves out input 1, so it is not a permutation.
    EXPECT_EQ(match_binary_parent_states(states, std::vector<std::uint32_t>{0, 0}, false, states).error().message,
              "recurrence direct lowering: direct canonical input order is not a binary permutation");
}

TEST(DirectLoweringRows, ClosureRowsBindToTheirProofGroups) {
    // Two runtime terms, group 0 for term 1 and group 1 for term 0.
    RecurrenceProgram program;
    program.closure_terms.resize(2);
    for (std::uint32_t group = 0; group < 2; ++group) {
        ClosureProofGroupFields fields;
        fields.id = group;
        // Groups and terms are crossed on purpose: with equal numbers, a mix-up of group id and
        // term id would go unnoticed.
        fields.runtime_term = 1 - group;
        program.proofs.groups.push_back(ClosureProofGroup::create(fields).value());
    }
    const std::vector<ExactComplexRational> factors = {driver_factor(1), driver_factor(-1)};
    const std::vector<SelectorDomain> domains = {{0, 1}};
    const std::vector<std::uint64_t> words = {~std::uint64_t{0}};
    // Makes one row per listed closure term, in the given order, each using both component factors
    // from index 0.
    auto rows_for = [](std::vector<std::uint32_t> closures) {
        std::vector<LoweredClosureRow> rows;
        for (std::uint32_t closure : closures) {
            LoweredClosureRow row;
            row.closure = closure;
            row.row.component_factor_start = 0;
            row.row.component_count = 2;
            rows.push_back(row);
        }
        return rows;
    };
    // Binding writes into the rows, so they cannot be const, and each case below builds its own.
    auto rows = rows_for({0, 1});
    const auto groups = bind_closure_proof_groups(program, rows, factors, domains, words);
    ASSERT_TRUE(groups) << groups.error().message;
    // The row's flags receive the id of its proof group: row 0 is term 0, which belongs to group
    // 1. The link back is direct_row, so group 0, for term 1, points to row 1.
    EXPECT_EQ(rows[0].row.flags, 1u);
    EXPECT_EQ(rows[1].row.flags, 0u);
    EXPECT_EQ((*groups)[0].fields().direct_row, 1u);
    EXPECT_EQ((*groups)[1].fields().direct_row, 0u);
    // The group also records digests of the component factors and selector words its row uses, so
    // the proof is tied to the row's contents and not only to its index.
    EXPECT_EQ((*groups)[0].fields().component_factor_digest, closure_component_factors_digest(factors).value());
    EXPECT_EQ((*groups)[0].fields().selector_domain_digest, closure_selector_domain_digest(words).value());

    const std::string prefix = "recurrence direct lowering: ";
    // Terms and rows must pair up one to one. A repeated term is refused here, and a term without
    // a row in the next case.
    auto twice = rows_for({0, 0});
    EXPECT_EQ(bind_closure_proof_groups(program, twice, factors, domains, words).error().message,
              prefix + "semantic closure term 0 lowered more than once");
    auto missing = rows_for({1});
    EXPECT_EQ(bind_closure_proof_groups(program, missing, factors, domains, words).error().message,
              prefix + "not every semantic closure term was lowered to a direct row");
    auto wide = rows_for({0, 1});
    // Start 0 with count 3 goes past the two factors.
    wide[1].row.component_count = 3;
    EXPECT_EQ(bind_closure_proof_groups(program, wide, factors, domains, words).error().message,
              prefix + "closure component-factor range is out of bounds");
    // Removes group 1, the one for term 0, so row 0 has nothing to bind to.
    program.proofs.groups.pop_back();
    auto orphan = rows_for({0, 1});
    EXPECT_EQ(bind_closure_proof_groups(program, orphan, factors, domains, words).error().message,
              prefix + "semantic closure term 0 has no proof group");
}

}  // namespace
}  // namespace corvesta::recurrence
