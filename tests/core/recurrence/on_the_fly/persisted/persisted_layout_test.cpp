/*
 * Exercises the persisted helicity layout from its smallest lookups up to a whole family: binding
 * executors to row groups, finding live currents, checking momentum terms, building stages, and
 * validating a layout against a plan and its dispatch. The larger tests share a small world
 * holding plan, dispatch, executor context and state. That state carries over from one validation
 * to the next, so the steps inside those tests depend on their order. Refusals are mostly checked
 * by error kind and exact message, so rewording a message in the library breaks these tests.
 */
#include "core/recurrence/on_the_fly/persisted/persisted_layout.hpp"

#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "tests/core/recurrence/direct_helicity_dispatch/helicity_dispatch_fixture.hpp"
#include "tests/core/recurrence/direct_plan/direct_plan_fixture.hpp"
#include "tests/support/outcome_text.hpp"
#include "tests/support/refusal_table.hpp"

namespace corvesta::on_the_fly {
namespace {

// Ignores its arguments and returns 0. It gives the loaded executors a non-null entry of the
// kernel signature to bind.
std::uint32_t no_op_kernel(const void*, const void*, std::uint32_t, std::uint32_t,
                           direct_arena::intrinsics::DirectArenaView) {
    return 0;
}

// Executor index i is authenticated for role i, with 0 for source, 1 for contribution, 2 for
// finalization and 3 for closure. Slot 0 has no loaded executor because a source resolves through
// the context's source_binding instead. Tests break one entry at a time from this valid start.
DirectExecutorContext fixture_executors() {
    DirectExecutorContext c;
    c.roles = {0, 1, 2, 3};
    c.executors = {std::nullopt, LoadedDirectExecutor{&no_op_kernel, &c}, LoadedDirectExecutor{&no_op_kernel, nullptr},
                   LoadedDirectExecutor{&no_op_kernel, nullptr}};
    return c;
}

// Members are initialized in declaration order, and the dispatch is built from the plan, so plan
// must stay above dispatch. The state starts empty and keeps what each validate call leaves in it.
struct World {
    DirectRecurrencePlan plan = DirectRecurrencePlan::from_parts(test::all_flow_union_parts()).value();
    DirectHelicityDispatch dispatch = test::all_flow_union_dispatch(plan);
    DirectExecutorContext context = fixture_executors();
    PersistedHelicityState state;
    // An error means refusal, false means that the family was built anew, and true means that the
    // existing one was kept, even if its workspace had to grow.
    Result<bool> validate(std::uint32_t helicity, std::uint32_t points) {
        return validate_persisted_helicity_layout(state, plan, dispatch, helicity, points, {&context, {}});
    }
};

// One state is taken through build, reuse, growth, refusal and rebuild. Each block starts from
// what the block before left, so reordering them changes the expected numbers.
TEST(PersistedHelicityLayout, BuildsThenReusesTheFamily) {
    World w;
    auto built = w.validate(0, 5);
    ASSERT_TRUE(built) << built.error().message;
    EXPECT_FALSE(*built);
    ASSERT_TRUE(w.state.layout());
    EXPECT_EQ(w.state.layout()->resolved_helicity_count, 1u);
    EXPECT_EQ(w.state.layout()->momentum_forms.size(), 3u);
    const PersistedActiveFamily& family = *w.state.family();
    ASSERT_EQ(family.groups.size(), 3u);
    EXPECT_EQ(family.groups[0].storage, PersistedRowStorage::Contribution);
    EXPECT_EQ(family.groups[1].storage, PersistedRowStorage::Finalization);
    EXPECT_EQ(family.groups[2].storage, PersistedRowStorage::Closure);
    for (const PersistedFamilyGroup& g : family.groups) EXPECT_EQ(g.rows, std::vector<std::uint64_t>{0});
    EXPECT_EQ(family.active_currents, (std::vector<std::uint32_t>{0, 1, 2}));
    EXPECT_EQ(family.active_component_count, 12u);
    EXPECT_EQ(family.source_selection_start, 0u);
    EXPECT_EQ(family.source_selection_count, 2u);
    ASSERT_EQ(family.executors.size(), 3u);
    EXPECT_EQ(family.executors[0]->handle, &w.context);
    EXPECT_EQ(family.workspace.tile_points(), 5u);
    // The strides in these tests fit rounding the points up to a multiple of eight: 5 points give
    // 8, and 17 points give 24 further down.
    EXPECT_EQ(family.workspace.stride(), 8u);
    // The workspace counts current components, not currents, so this equals active_component_count
    // and not the 3 entries of active_currents.
    EXPECT_EQ(family.workspace.shape().current_count, 12u);

    // The same helicity with no more points reuses the workspace as it is.
    const double* planes = family.workspace.arena().current_real.as_ptr();
    auto reused = w.validate(0, 5);
    ASSERT_TRUE(reused);
    EXPECT_TRUE(*reused);
    EXPECT_EQ(w.state.family()->workspace.arena().current_real.as_ptr(), planes);
    ASSERT_TRUE(w.validate(0, 2));
    // A request for 2 points does not shrink the workspace; it stays sized for the 5 it already
    // holds.
    EXPECT_EQ(w.state.family()->workspace.tile_points(), 5u);
    // More points grow it.
    auto grown = w.validate(0, 17);
    ASSERT_TRUE(grown);
    // Still true, because growing replaces only the workspace size and keeps the family.
    EXPECT_TRUE(*grown);
    EXPECT_EQ(w.state.family()->workspace.tile_points(), 17u);
    EXPECT_EQ(w.state.family()->workspace.stride(), 24u);

    // A helicity the plan does not have leaves the family as it was.
    auto outside = w.validate(1, 4);
    ASSERT_FALSE(outside);
    EXPECT_EQ(outside.error().kind, CorvestaErrorKind::InvalidArgument);
    EXPECT_EQ(outside.error().message,
              "on-the-fly recurrence: persisted resolved helicity is outside the auxiliary plan");
    EXPECT_EQ(w.state.family()->workspace.tile_points(), 17u);

    // A plan of another layout drops the family and lays out anew.
    DirectRecurrencePlanParts moved = test::all_flow_union_parts();
    // Changing the tile size is enough to give the plan another runtime-layout digest, which is
    // what ties a dispatch and a stored layout to their plan.
    moved.point_tile_size = 32;
    const DirectRecurrencePlan relaid = DirectRecurrencePlan::from_parts(moved).value();
    DirectHelicityDispatchParts relaid_dispatch_parts = test::all_flow_union_dispatch_parts(relaid);
    const DirectHelicityDispatch relaid_dispatch = validate_helicity_dispatch(relaid_dispatch_parts).value();
    auto stale = validate_persisted_helicity_layout(w.state, relaid, w.dispatch, 0, 4, {&w.context, {}});
    ASSERT_FALSE(stale);  // the old dispatch no longer fits the plan: nothing changes
    EXPECT_EQ(stale.error().message, "recurrence helicity dispatch runtime-layout digest does not match its plan");
    // The dispatch has to be checked before the stored layout is dropped; otherwise a refused call
    // would already have lost the old layout.
    EXPECT_EQ(w.state.layout()->runtime_layout_digest, w.plan.runtime_layout_digest());
    auto rebuilt = validate_persisted_helicity_layout(w.state, relaid, relaid_dispatch, 0, 4, {&w.context, {}});
    ASSERT_TRUE(rebuilt) << rebuilt.error().message;
    EXPECT_FALSE(*rebuilt);
    EXPECT_EQ(w.state.layout()->runtime_layout_digest, relaid.runtime_layout_digest());
    // The rebuilt workspace is sized from this call's 4 points and does not inherit the 17 of the
    // dropped family.
    EXPECT_EQ(w.state.family()->workspace.tile_points(), 4u);
}

// Takes check_last_execution through its states in turn: no layout, a layout without a family, a
// family not yet executed, an execution of another size, a match, and a record cleared again.
TEST(PersistedHelicityLayout, LastExecution) {
    World w;
    // ASSERT_FALSE returns from the lambda only, so a failure here skips its remaining checks
    // while the test goes on. It also requires the lambda to return void.
    const auto expect = [](const Result<PersistedExecutionView>& r, const char* message) {
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, CorvestaErrorKind::Integrity);
        EXPECT_EQ(r.error().message, std::string("on-the-fly recurrence: ") + message);
    };
    expect(w.state.check_last_execution(3), "persisted helicity layout disappeared");
    // A layout whose family failed to build: the layout stays, no family.
    w.context.roles[2] = 3;
    ASSERT_FALSE(w.validate(0, 3));
    ASSERT_TRUE(w.state.layout());
    expect(w.state.check_last_execution(3), "persisted helicity active family is absent");
    w.context = fixture_executors();
    ASSERT_TRUE(w.validate(0, 3));
    expect(w.state.check_last_execution(3), "persisted helicity tile is not the last successful execution");
    // Records an execution of 3 points without running one. The check wants the same count, not
    // merely enough: asking for 2 is refused although 3 were executed.
    w.state.family()->workspace.mark_executed(3);
    expect(w.state.check_last_execution(2), "persisted helicity tile is not the last successful execution");
    auto view = w.state.check_last_execution(3);
    ASSERT_TRUE(view);
    EXPECT_EQ(view->points, 3u);
    EXPECT_EQ(view->pitch, 8u);
    EXPECT_EQ(view->amplitude_count, 1u);
    // The span covers whole padded rows: 1 amplitude times the pitch of 8 gives 8 values, of which
    // 3 belong to points.
    EXPECT_EQ(view->amplitude_real.size(), 8u);
    EXPECT_EQ(view->active_current_count, 3u);
    // Loading parameters clears the record of the execution.
    const std::vector<std::complex<double>> parameters(3);
    ASSERT_TRUE(w.state.family()->workspace.load_parameters(parameters));
    expect(w.state.check_last_execution(3), "persisted helicity tile is not the last successful execution");
}

// Each row spoils the context of a fresh World before its first validation, so no earlier family
// can hide the refusal. Cutting the role table to 3 entries leaves indices 0 to 2, and index 3 is
// then reported just like an entry explicitly marked as having no role.
TEST(PersistedHelicityLayout, ExecutorBindingRefusals) {
    const struct {
        const char* label;
        std::function<void(DirectExecutorContext&)> edit;
        std::string message;
    } rows[] = {
        {"closure executor authenticated as finalization", [](auto& c) { c.roles[3] = 2; },
         "persisted direct executor 3 has role 2, expected 3"},
        {"finalization executor without a role", [](auto& c) { c.roles[2] = kNoAuthenticatedRole; },
         "persisted direct executor 2 has no authenticated role"},
        {"short role table", [](auto& c) { c.roles.resize(3); },
         "persisted direct executor 3 has no authenticated role"},
        {"contribution executor not loaded", [](auto& c) { c.executors[1].reset(); },
         "persisted direct executor 1 is not loaded"},
    };
    test_support::expect_refusals(
        rows,
        [](const auto& row) {
            World w;
            row.edit(w.context);
            auto refused = w.validate(0, 4);
            EXPECT_FALSE(w.state.family());  // a refused layout leaves no family behind
            return refused;
        },
        CorvestaErrorKind::Integrity);
    World w;
    // A null context is refused with kind Internal, so it stands outside the table, whose rows
    // must all give Integrity.
    auto none = validate_persisted_helicity_layout(w.state, w.plan, w.dispatch, 0, 4, {nullptr, {}});
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().kind, CorvestaErrorKind::Internal);
}

TEST(PersistedExecutorBinding, GroupsAndReuse) {
    const DirectExecutorContext context = fixture_executors();
    // The bit of value 2 marks a row as certified reuse. 3 still contains it, so the first list
    // qualifies as a whole, while the single 0 in the second disqualifies its group.
    const std::vector<std::uint32_t> reuse = {2, 3, 2}, mixed = {2, 0, 2};
    const struct {
        const char* label;
        // The initializers give role, executor index, storage and per-row flags. Only a
        // contribution group may use kNoPersistedExecutor to mean reuse; for a finalization group
        // the sentinel is looked up as an ordinary index, which is why 4294967295 appears in that
        // message.
        PersistedRowGroup group;
        const char* message;  // null: accepted
    } rows[] = {
        {"certified reuse", {1, kNoPersistedExecutor, 0, reuse}, nullptr},
        {"one row without the reuse bit",
         {1, kNoPersistedExecutor, 0, mixed},
         "on-the-fly recurrence: missing-executor persisted group is not certified reuse"},
        {"reuse with other storage",
         {1, kNoPersistedExecutor, 1, reuse},
         "on-the-fly recurrence: certified-reuse persisted group has non-contribution storage"},
        {"a finalization group without an executor",
         {2, kNoPersistedExecutor, 1, reuse},
         "persisted direct executor 4294967295 has no authenticated role"},
        {"index 3 requested as contribution", {1, 3, 0, reuse}, "persisted direct executor 3 has role 3, expected 1"},
        {"a source group without its binding", {0, 0, 1, reuse}, "on-the-fly source-domain binding is absent"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        // A valid finalization group comes first, so the group under test sits at index 1 and is
        // reached only after another has been bound.
        const std::vector<PersistedRowGroup> groups = {{2, 2, 1, reuse}, row.group};
        auto bound = check_persisted_reuse_groups(groups, context);
        if (!row.message) {
            ASSERT_TRUE(bound) << bound.error().message;
            ASSERT_EQ(bound->size(), 2u);
            EXPECT_TRUE((*bound)[0]);
            // A reuse group yields an empty entry rather than none, which keeps results aligned
            // with group indices.
            EXPECT_FALSE((*bound)[1]);
            continue;
        }
        ASSERT_FALSE(bound);
        EXPECT_EQ(bound.error().kind, CorvestaErrorKind::Integrity);
        EXPECT_EQ(bound.error().message, row.message);
    }
    // A copy, because the table above relies on the original context having no source binding.
    DirectExecutorContext with_sources = context;
    int binding = 0;
    with_sources.source_binding = &binding;
    // Role 0 resolves to the source binding even though executors[0] is empty, and the handle is
    // the binding pointer itself.
    auto source = resolve_persisted_direct_executor(with_sources, 0, 0);
    ASSERT_TRUE(source);
    EXPECT_EQ(source->kind, ResolvedExecutorKind::SourceBinding);
    EXPECT_EQ(source->handle, &binding);
    EXPECT_NE(source->entry, nullptr);
}

TEST(PersistedCurrentLookups, LiveCurrentsAndRowCurrents) {
    // Base 0: current 0 defined at stage 0 (live to 2), current 1 at stage 3
    // (live to 4); base 4: current 2 at stage 1 (live to 1); base 8: current
    // 3 recorded under another index.
    const std::vector<PersistedCurrentRecord> currents = {{0, 0, 2}, {1, 3, 4}, {2, 1, 1}, {7, 0, 9}};
    // Currents 0 and 1 share base 0 with disjoint live ranges, so the stage decides. At stage 3
    // current 0 has ended at 2 and current 1 is chosen; at stage 5 both have ended and the lookup
    // fails. A base absent from the map, such as 6, gets a different message from a base with no
    // live current.
    const PersistedCurrentsByBase by_base = {{0, {0, 1}}, {4, {2}}, {8, {3}}};
    const struct {
        std::uint32_t stage, base;
        std::optional<std::uint32_t> current;
        const char* message;
    } rows[] = {
        {0, 0, 0u, nullptr},
        {2, 0, 0u, nullptr},
        {3, 0, 1u, nullptr},
        {4, 0, 1u, nullptr},
        {5, 0, std::nullopt,
         "on-the-fly recurrence: persisted contribution parent references no current live at its stage"},
        {0, 4, std::nullopt,
         "on-the-fly recurrence: persisted contribution parent references no current live at its stage"},
        {1, 4, 2u, nullptr},
        {2, 4, std::nullopt,
         "on-the-fly recurrence: persisted contribution parent references no current live at its stage"},
        {1, 6, std::nullopt,
         "on-the-fly recurrence: persisted contribution parent references a missing current component base"},
        {1, 8, std::nullopt, "on-the-fly recurrence: persisted current index has a noncanonical semantic ID"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(testing::Message() << "stage " << row.stage << " base " << row.base);
        auto found = resolve_live_persisted_current(by_base, currents, row.stage, row.base, "contribution parent");
        if (row.current) {
            ASSERT_TRUE(found) << found.error().message;
            EXPECT_EQ(*found, *row.current);
            continue;
        }
        ASSERT_FALSE(found);
        EXPECT_EQ(found.error().kind, CorvestaErrorKind::Integrity);
        EXPECT_EQ(found.error().message, row.message);
    }
    const PersistedRowCurrentMap map = {{{0, 4}, 1}, {{1, 0}, 2}, {{1, 8}, 5}};
    EXPECT_EQ(lookup_persisted_row_current(map, {1, 8}, "finalization row").value(), 5u);
    EXPECT_EQ(lookup_persisted_row_current(map, {0, 4}, "finalization row").value(), 1u);
    // Stage 1 and base 4 each occur in the map, but not as one key; the lookup needs the exact
    // pair.
    auto missing = lookup_persisted_row_current(map, {1, 4}, "contribution destination");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message,
              "on-the-fly recurrence: persisted contribution destination references no current defined at its stage");
}

// The canonical form of a momentum the layout copies its forms into.
TEST(MomentumTerms, CanonicalForm) {
    using recurrence::MomentumTerm;
    using recurrence::MomentumTerms;
    // A term is a source slot and a coefficient. Slots may leave gaps and coefficients may be
    // negative, but slots must rise strictly and no coefficient may be zero.
    const std::vector<MomentumTerm> ordered = {{0, 1}, {2, -1}, {5, 3}};
    EXPECT_EQ(MomentumTerms::create(ordered).value().terms().size(), 3u);
    EXPECT_TRUE(MomentumTerms::create({}));
    // In {2, 1}, {1, 0} the second term is both zero and out of order, and the zero is what gets
    // reported. A repeated slot is refused, not summed, even where its coefficients would cancel,
    // as 1 and -1 do.
    const struct {
        std::vector<MomentumTerm> terms;
        const char* message;
    } rows[] = {
        {{{0, 0}}, "momentum term 0 has zero coefficient"},
        {{{0, 1}, {3, 0}}, "momentum term 1 has zero coefficient"},
        {{{2, 1}, {1, 0}}, "momentum term 1 has zero coefficient"},
        {{{0, 1}, {2, 1}, {2, -1}}, "momentum terms are not strictly source-slot ordered at row 2"},
        {{{4, 1}, {1, 1}}, "momentum terms are not strictly source-slot ordered at row 1"},
    };
    test_support::expect_refusals(
        rows, [](const auto& row) { return MomentumTerms::create(row.terms); }, CorvestaErrorKind::InvalidArgument);
}

// The one-point stages of a family bind one resolved executor per group, a
// closure group always one of its own (certified reuse covers contribution
// groups only), and the workspace's momentum forms fit the kernels' u32.
TEST(PersistedFamilyStages, GroupsAndExecutorsAgree) {
    const DirectRecurrencePlanParts parts = test::all_flow_union_parts();
    PersistedFamilyGroup closure;
    closure.role = DirectExecutorRole::Closure;
    closure.storage = PersistedRowStorage::Closure;
    const std::vector<PersistedFamilyGroup> one_closure = {closure};
    // The first list has no entries and the second has one empty entry. The difference separates a
    // count mismatch from a closure group that has its entry but no executor.
    const std::vector<std::optional<ResolvedDirectExecutor>> none, one_absent(1);
    constexpr std::string_view kPrefix = "Integrity: on-the-fly recurrence: ";
    const struct {
        const char* name;
        // The spans only view the vectors declared above, which must therefore outlive the table.
        std::span<const PersistedFamilyGroup> groups;
        std::span<const std::optional<ResolvedDirectExecutor>> executors;
        // The refused value, 1 << 32, is one more than the largest u32, 4294967295; the shift is
        // done in 64 bits because a 32-bit one could not hold it.
        std::uint64_t momentum_forms;
        std::string_view message;  // empty: built
    } cases[] = {
        {"no groups", {}, none, 4, ""},
        {"a group without its executor entry", one_closure, none, 4,
         "persisted family resolved group count is inconsistent"},
        {"an executor entry without its group",
         {},
         one_absent,
         4,
         "persisted family resolved group count is inconsistent"},
        {"a closure group unbound", one_closure, one_absent, 4, "persisted closure group has no resolved executor"},
        {"momentum forms past u32", {}, none, std::uint64_t{1} << 32, "persisted momentum-form count exceeds u32"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PersistedFamilyShape shape;
        shape.momentum_form_count = c.momentum_forms;
        const auto built = build_persisted_family_stages(parts, c.groups, c.executors, shape);
        // The outcome is compared as one text, "ok" or the error kind followed by its message,
        // which is why kPrefix begins with "Integrity: ".
        EXPECT_EQ(test_support::outcome(built),
                  c.message.empty() ? "ok" : std::string(kPrefix) + std::string(c.message));
    }
}

}  // namespace
}  // namespace corvesta::on_the_fly
