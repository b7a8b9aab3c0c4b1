// The union helicity selector and the resolved source-selection range it
// names, on the all-flow-union fixture plan (two sources, one resolved
// helicity selecting variant v for slot v).
#include <gtest/gtest.h>

#include <complex>
#include <functional>

#include <fmt/format.h>

#include "core/recurrence/direct_runtime/intrinsic_executors.hpp"
#include "core/recurrence/direct_runtime/plan_runtime.hpp"
#include "core/recurrence/direct_runtime/union_sources.hpp"
#include "tests/core/recurrence/direct_plan/direct_plan_fixture.hpp"
#include "tests/core/recurrence/direct_runtime/gluon_executor_specs.hpp"

namespace corvesta::recurrence::direct_runtime {
namespace {

// A valid selector comes from `make_union_helicity_selector`; `check_union_helicity_selector` must
// then refuse copies of it that differ in one field. Because the rest of the copy still matches
// the plan, the expected message shows which field the check compared. The last part uses a plan
// of the other kind, which is refused when the selector is made.
TEST(UnionSources, TheSelectorOfAPresentHelicityIsItsPlansRange) {
    const auto plan = DirectRecurrencePlan::from_parts(test::all_flow_union_parts());
    ASSERT_TRUE(plan) << plan.error().message;
    const auto selector = make_union_helicity_selector(*plan, 0);
    ASSERT_TRUE(selector) << selector.error().message;
    EXPECT_EQ(selector->source_selection_start, 0u);
    EXPECT_EQ(selector->source_selection_count, 2u);
    EXPECT_EQ(selector->runtime_layout_digest, plan->runtime_layout_digest());

    struct Case {
        const char* name;
        std::function<void(UnionHelicitySelector&)> edit;
        CorvestaErrorKind kind;
        std::string message;
    };
    // The digest edit flips the lowest bit of one element, so the result is sure to differ from
    // the plan's digest. The start and count edits would describe the ranges [1, 3) and [0, 1)
    // instead of [0, 2); both are caught by comparison with the plan's own range, hence their
    // shared message.
    const std::vector<Case> cases = {
        {"other plan", [](auto& s) { s.runtime_layout_digest[0] ^= 1; }, CorvestaErrorKind::Integrity,
         "direct recurrence union helicity selector belongs to a different plan"},
        {"absent helicity", [](auto& s) { s.resolved_helicity = 1; }, CorvestaErrorKind::Integrity,
         "direct recurrence union helicity selector references an absent helicity"},
        {"start", [](auto& s) { s.source_selection_start = 1; }, CorvestaErrorKind::Integrity,
         "direct recurrence union helicity selector ranges do not match the plan"},
        {"count", [](auto& s) { s.source_selection_count = 1; }, CorvestaErrorKind::Integrity,
         "direct recurrence union helicity selector ranges do not match the plan"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The edit goes into a fresh copy, so one case's change cannot leak into the next and
        // trigger an earlier refusal there.
        UnionHelicitySelector edited = *selector;
        c.edit(edited);
        const auto refused = check_union_helicity_selector(*plan, edited);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().kind, c.kind);
        EXPECT_EQ(refused.error().message, c.message);
    }

    // A wrong kind of plan is the caller's mistake and gives InvalidArgument, whereas a selector
    // that disagrees with its plan, as in the cases above, gives Integrity.
    const auto replay = DirectRecurrencePlan::from_parts(test::topology_replay_parts());
    ASSERT_TRUE(replay);
    const auto refused = make_union_helicity_selector(*replay, 0);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, CorvestaErrorKind::InvalidArgument);
    EXPECT_EQ(
        refused.error().message,
        "direct recurrence execution runtime: union helicity selector requires an all-flow-union recurrence plan");
}

TEST(UnionSources, SelectionRangesOutsideThePlanAreRefused) {
    const auto plan = DirectRecurrencePlan::from_parts(test::all_flow_union_parts());
    ASSERT_TRUE(plan);
    struct Case {
        const char* name;
        std::uint64_t start;
        std::uint32_t count;
        std::string message;
    };
    // Each range breaks one rule while passing those tested before it. A count of 1 from start 0
    // lies inside the table but leaves one of the two sources without a variant. The largest
    // 64-bit start plus 2 wraps to 1, which would look in bounds if the sum were not checked for
    // overflow. Start 1 with count 2 ends at 3, one past the two entries.
    const std::vector<Case> cases = {
        {"one source", 0, 1, "direct recurrence union helicity does not select every external source"},
        {"overflow", ~std::uint64_t{0}, 2, "direct recurrence union source-selection range overflows usize"},
        {"past the end", 1, 2, "direct recurrence union source-selection range is out of bounds"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto refused = resolve_union_source_selection(*plan, c.start, c.count);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().kind, CorvestaErrorKind::Integrity);
        EXPECT_EQ(refused.error().message, c.message);
    }
    EXPECT_EQ(cold_bound_union_source_error("x").message, "cold-bound recurrence union source: x");
}

// Builds a runtime that is ready to evaluate: plan, executor set, catalog, backend, then
// parameters. A failure at one of these steps is returned to the caller, which is why the tests
// assert on the result first. `dispatcher` may be empty, which gives a runtime without union
// sources. `keep` is whatever the dispatcher's context needs to stay alive.
Result<DirectPlanRuntime> compile(DirectRecurrencePlanParts parts, std::optional<UnionSourceDispatcher> dispatcher,
                                  std::shared_ptr<const void> keep = nullptr) {
    auto plan = CORVESTA_TRY(DirectRecurrencePlan::from_parts(std::move(parts)));
    auto set = CORVESTA_TRY(IntrinsicExecutorSet::bind(test::gluon_executor_specs({1, 0, 0.0, 0.5})));
    // The catalog reads the plan, so it has to be built before the plan is moved into the backend
    // below.
    auto catalog = CORVESTA_TRY(build_direct_executor_catalog(plan, test::named_digest("direct-template catalog"),
                                                              set->handles(), set->metadata(), set->capabilities()));
    DirectBackendOptions options;
    options.union_sources = dispatcher;
    // The backend takes a single owner pointer. This pair lets it hold both the executor set,
    // whose handles went into the catalog, and `keep`, so the locals here can go out of scope
    // while the runtime lives on.
    struct Owners {
        std::shared_ptr<IntrinsicExecutorSet> set;
        std::shared_ptr<const void> keep;
    };
    auto owner = std::make_shared<Owners>(Owners{set, std::move(keep)});
    auto runtime = CORVESTA_TRY(compile_direct_backend(std::move(plan), std::move(catalog), 4, owner, options));
    CORVESTA_TRY(runtime.bind_parameters(std::vector<std::complex<double>>(3, {1.0, 0.0})));
    return runtime;
}

// The union plan whose variant v embeds the whole gluon of source row v
// (component j into component j, factor 1), times the crossing factor
// -3/2 + i/3, with the helicity of the replay fixture's row v.
DirectRecurrencePlanParts gluon_union_parts() {
    DirectRecurrencePlanParts p = test::all_flow_union_parts();
    // The fixture's own entries must go first: the offsets set below count from the start of empty
    // tables.
    p.source_embeddings.clear();
    p.source_projections.clear();
    for (std::uint32_t v = 0; v < 2; ++v) {
        SourceDispatchVariant& d = p.source_dispatch_variants[v];
        // Variant 0 takes entries 0 to 3 and variant 1 entries 4 to 7. Both tables grow by one
        // entry per component, so the same start and count serve for embeddings and projections. A
        // change to the inner loop's length has to be matched in the offsets and the counts.
        d.embedding_start = d.projection_start = 4 * v;
        d.embedding_count = d.projection_count = 4;
        for (std::uint32_t j = 0; j < 4; ++j) {
            p.source_embeddings.push_back({j, j, 0});
            p.source_projections.push_back({j, j});
        }
    }
    return p;
}

// One state for each of the plan's two source rows, with opposite signs in the fourth and seventh
// fields. The result of `bind` is dereferenced unchecked, so these states have to stay bindable.
// Callers pass the returned pointer to `compile` twice over: as the dispatcher and as the object
// to keep alive.
std::shared_ptr<const UnionSourceBindings> gluon_bindings() {
    const std::vector<UnionSourceState> states = {{0, 0, 0, -1, 3, 0, -1, 0, {}}, {1, 1, 1, 1, 3, 0, 1, 0, {}}};
    return *UnionSourceBindings::bind(states);
}

// Point-major momenta of two massless legs, three points.
std::vector<double> two_leg_momenta() {
    // Each row is one point: two legs of four components, energy first. The legs are massless in
    // exact integers, for example 13² = 3² + 4² + 12², so no rounding enters through the input.
    return {3.0,  1.0, 2.0, 2.0,  4.0, 0.0,  0.0, 4.0,  //
            5.0,  3.0, 0.0, 4.0,  2.0, 0.0,  2.0, 0.0,  //
            13.0, 3.0, 4.0, 12.0, 1.0, -1.0, 0.0, 0.0};
}

TEST(UnionSourceFill, EqualsTheFixedSourceRecursionTimesTheCrossingFactors) {
    // The replay fixture with the identity replay evaluates the same
    // recursion with fixed sources; the union fill multiplies each source by
    // the crossing factor, and the closure reads source 0 again beside the
    // current built from both: the amplitude takes the factor three times.
    auto fixed_parts = test::topology_replay_parts();
    // The identity permutation and two positive signs leave the legs and their momenta as given,
    // so the replay adds no factor or exchange of its own to the reference value.
    fixed_parts.source_permutations = {0, 1};
    fixed_parts.replay_momentum_signs = {1, 1};
    auto fixed = compile(std::move(fixed_parts), std::nullopt);
    ASSERT_TRUE(fixed) << fixed.error().message;
    const auto bindings = gluon_bindings();
    auto runtime = compile(gluon_union_parts(), bindings->dispatcher(), bindings);
    ASSERT_TRUE(runtime) << runtime.error().message;
    EXPECT_TRUE(runtime->has_union_sources());

    const std::vector<double> momenta = two_leg_momenta();
    const auto want = fixed->evaluate_replay(0, momenta, 3);
    ASSERT_TRUE(want) << want.error().message;
    const auto selector = make_union_helicity_selector(runtime->plan(), 0);
    ASSERT_TRUE(selector);
    // The cube of this factor is -2.875 + 2.21296...i, of modulus about 3.63. Being complex and
    // not of unit modulus, it exposes a lost factor, an extra one or a conjugated one.
    const std::complex<double> crossing{-1.5, 1.0 / 3.0};
    // The same evaluation runs without and with a profile, since the timed path must give the same
    // amplitudes as the untimed one.
    for (const bool profiled : {false, true}) {
        SCOPED_TRACE(profiled);
        DirectRoleProfile profile;
        const auto got = runtime->evaluate_union(*selector, momenta, 3, profiled ? &profile : nullptr);
        ASSERT_TRUE(got) << got.error().message;
        ASSERT_EQ(got->size(), want->size());
        for (std::size_t k = 0; k < got->size(); ++k) {
            // The tolerance below is relative, so two zero amplitudes would pass it. This lower
            // bound makes sure there is something to compare.
            EXPECT_GT(std::abs((*want)[k]), 1e-3) << k;
            EXPECT_LE(std::abs((*got)[k] - crossing * crossing * crossing * (*want)[k]), 1e-13 * std::abs((*want)[k]))
                << k;
        }
        if (profiled) {
            EXPECT_EQ(profile.calls[0], 1u);
        }
    }
    // Two evaluations ran, and both count as selections. Fills and tiles stand at 1 because they
    // are counted in the profiled pass; its three points fit into one tile.
    const auto& totals = runtime->profile();
    EXPECT_EQ(totals.union_fills, 1u);
    EXPECT_EQ(totals.union_selections, 2u);
    EXPECT_EQ(totals.union_tiles, 1u);
}

// A dispatcher whose status the test chooses.
std::uint32_t g_status = 0;
// Ignores its arguments and writes no source values, which is why a null context will do. The
// status is read at call time, so a test can change `g_status` between fills of the same runtime.
std::uint32_t fixed_status(const void*, const void*, std::uint32_t, const void*, std::uint32_t, const void*,
                           direct_arena::intrinsics::DirectArenaView, std::uint32_t, const void*, std::uint32_t,
                           std::uint32_t) {
    return g_status;
}

TEST(UnionSourceFill, RefusalsComeBeforeTheDispatcherAndItsStatusIsReported) {
    const std::vector<double> tile(8, 1.0);  // one point, component-major
    {
        auto runtime = compile(gluon_union_parts(), std::nullopt);
        ASSERT_TRUE(runtime) << runtime.error().message;
        const auto selector = *make_union_helicity_selector(runtime->plan(), 0);
        const auto got = runtime->fill_union_sources(selector, 1, tile);
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().kind, CorvestaErrorKind::InvalidArgument);
        EXPECT_EQ(got.error().message,
                  "direct recurrence execution runtime: all-flow-union recurrence runtime has no source dispatcher");
        // This runtime still has no dispatcher, yet the selector's error is the one returned: the
        // selector is checked before the dispatcher is looked for.
        UnionHelicitySelector other = selector;
        other.resolved_helicity = 1;
        EXPECT_EQ(runtime->fill_union_sources(other, 1, tile).error().message,
                  "direct recurrence union helicity selector references an absent helicity");
    }
    auto runtime = compile(gluon_union_parts(), UnionSourceDispatcher{&fixed_status, nullptr});
    ASSERT_TRUE(runtime);
    const auto selector = *make_union_helicity_selector(runtime->plan(), 0);
    // 0xFFFFFFFD is 2^32 - 3, which the message must show as the signed value -3.
    g_status = 0xFFFFFFFDu;
    const auto negative = runtime->fill_union_sources(selector, 1, tile);
    ASSERT_FALSE(negative);
    EXPECT_EQ(negative.error().kind, CorvestaErrorKind::Evaluation);
    EXPECT_EQ(negative.error().message, "direct recurrence union source dispatcher returned status -3");
    g_status = 3;
    // The last argument turns profiling on. The fill before it ran without, so the counters below
    // see one kernel call and not two.
    const auto three = runtime->fill_union_sources(selector, 1, tile, true);
    ASSERT_FALSE(three);
    EXPECT_EQ(three.error().message, "direct recurrence union source dispatcher returned status 3");
    // Timed and counted as a kernel call, but no fill and no tile.
    EXPECT_EQ(runtime->profile().kernel_calls.calls, 1u);
    EXPECT_EQ(runtime->profile().union_fills, 0u);
    EXPECT_EQ(runtime->profile().union_tiles, 0u);
    EXPECT_EQ(runtime->profile().tiles_executed, 0u);
    // The same runtime succeeds once the status is zero, so a refused fill leaves it usable. The
    // two rows counted are the two sources at one point; the refused fills added none.
    g_status = 0;
    ASSERT_TRUE(runtime->fill_union_sources(selector, 1, tile, true));
    EXPECT_EQ(runtime->profile().union_fills, 1u);
    EXPECT_EQ(runtime->profile().union_tiles, 1u);
    EXPECT_EQ(runtime->profile().role_counters.rows[0], 2u);
}

TEST(UnionSourceFill, TheBuiltInDispatcherRefusesTablesItCannotServe) {
    struct Case {
        const char* name;
        std::function<void(DirectRecurrencePlanParts&)> edit;
        std::vector<UnionSourceState> states;
        std::uint32_t status;
    };
    const std::vector<UnionSourceState> good = {{0, 0, 0, -1, 3, 0, -1, 0, {}}, {1, 1, 1, 1, 3, 0, 1, 0, {}}};
    // The plan is the same in these cases and the bound states vary, so the status depends on the
    // bindings alone. The first case turns the fourth field of row 0 from -1 to 1, the second
    // leaves out row 1, and the third binds a state of another kind to a row with four components.
    const std::vector<Case> cases = {
        // The kernel compares the variant's crossed spin state with the bound one.
        {"other crossed state", [](auto&) {}, {{0, 0, 0, 1, 3, 0, -1, 0, {}}, {1, 1, 1, 1, 3, 0, 1, 0, {}}}, 3},
        {"no binding of row 1", [](auto&) {}, {{0, 0, 0, -1, 3, 0, -1, 0, {}}}, 4},
        {"scalar binding for four components", [](auto&) {}, {{0, 0, 0, -1, 0, 0, 0, 0, {}}, good[1]}, 3},
    };
    const std::vector<double> tile(8, 1.0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto parts = gluon_union_parts();
        c.edit(parts);
        // Binding and compiling both accept these states. The mismatch with the plan's variants
        // comes to light when a fill reaches the dispatcher.
        const auto bindings = *UnionSourceBindings::bind(c.states);
        auto runtime = compile(std::move(parts), bindings->dispatcher(), bindings);
        ASSERT_TRUE(runtime) << runtime.error().message;
        const auto selector = *make_union_helicity_selector(runtime->plan(), 0);
        const auto got = runtime->fill_union_sources(selector, 1, tile);
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().message,
                  fmt::format("direct recurrence union source dispatcher returned status {}", c.status));
    }
    // An empty list and a duplicate can be recognised without a plan, so `bind` refuses them
    // itself.
    EXPECT_EQ(UnionSourceBindings::bind({}).error().message, "union source bindings: no union source state is bound");
    const std::vector<UnionSourceState> twice = {good[0], good[0]};
    EXPECT_EQ(UnionSourceBindings::bind(twice).error().message,
              "union source bindings: a runtime variant is bound twice");
}

}  // namespace
}  // namespace corvesta::recurrence::direct_runtime
