// One physical helicity on the compiled Direct-Arena through a materialised
// helicity recurrence (the generator's e+ e- plan of the four live roots):
// the root-factor rule, a schedule with no occupied root,
// the route-table, source-state and helicity-index refusals, and the lane's
// selection of no helicity; and every schedule run on the dense reference
// road (no arena), checked against the arena's values.
#include <gtest/gtest.h>

#include <bit>
#include <complex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/engine/evaluation/compiled_direct_arena.hpp"
#include "core/engine/evaluation/compiled_helicity_execution.hpp"
#include "core/engine/evaluation/materialized_selector_schedules.hpp"
#include "core/evaluator/amplitude/materialized_helicity_plan.hpp"
#include "core/physics/physics_json.hpp"
#include "tests/core/engine/evaluation/compiled_test_support.hpp"

namespace corvesta::evaluation {
namespace {

namespace hl = helicity_lane;

// Holds one generated process loaded along two roads, so the tests can push the same helicity
// schedule through both and compare the values. The helpers run, run_dense and totals take a
// schedule from the lane, often a copy with one table altered, and return values or an error for
// the test to check. One instance is built on first use and shared by the tests in this process.
// Runs write into the dense runtime's evaluator and into the plan cache of the arena's reducer, so
// a test that takes a part out must put it back.
struct Loaded {
    CompiledDirectArena arena;
    HelicityLane lane;
    physics::ResolvedPhysics physics;
    CompiledRuntime dense;  // the same manifest without an arena
};

// Null when the generator or a C compiler is missing.
Loaded* loaded() {
    static std::optional<Loaded> cache;
    // Set before any loading starts, so a failed attempt is not repeated. The test that asks first
    // records the failed expectations, and later callers get null at once and skip.
    static bool tried = false;
    if (tried) return cache ? &*cache : nullptr;
    tried = true;
    const std::vector<std::uint8_t> kernels = compile_generated_kernels("ee_mumu_plane", "ee_mumu kernels plane_arena");
    const std::string text = generator("ee_mumu live_only plane_arena helicity_lane");
    if (kernels.empty() || text.empty()) return nullptr;
    auto m = manifest_records::read_execution_manifest_document(text);
    EXPECT_TRUE(m) << m.error().to_string();
    // The path argument is ignored: any library the manifest asks for is served from the same
    // compiled bytes. The bytes are captured by reference, so this loader can only be called while
    // this function is still running.
    const evaluator::NativeLibraryLoader libraries = [&kernels](std::string_view) {
        return evaluator::load_native_library_snapshot(kernels, "ee_mumu.so");
    };
    const evaluator::ApplicationPayloadLoader states =
        [](std::string_view path) -> Result<evaluator::ApplicationPayload> {
        // The prefix "state/" has 6 characters and the suffix ".bin" has 4, hence the 10. A path
        // "state/abc.bin" has 13 characters, so substr(6, 3) gives "abc". A path not of this form
        // would be cut in the wrong place.
        const std::string f(path.substr(6, path.size() - 10));  // state/{f}.bin
        // The payload is text made from the file name, so each state gets its own bytes without a
        // file on disk.
        const std::string bytes = "evaluator state of " + f + "\n";
        return evaluator::ApplicationPayload{std::vector<std::uint8_t>(bytes.begin(), bytes.end()), std::string(path)};
    };
    auto arena = load_compiled_direct_arena(*m, libraries, states);
    EXPECT_TRUE(arena) << arena.error().message;
    auto physics = physics::read_process_physics_json(generator("live_physics"));
    EXPECT_TRUE(physics);
    auto resolved = physics::resolve_physics(*physics);
    EXPECT_TRUE(resolved) << resolved.error().message;
    // The lane is built from the manifest and the arena while both are still in place; the
    // manifest is moved away by the dense load below, and the arena into the cache at the end.
    auto lane = load_helicity_lane(*m, *arena, resolved->physics.helicities);
    // Two levels are tested: the load can fail with an error, or succeed without yielding a lane.
    // Only the first has a message to print.
    EXPECT_TRUE(lane && *lane) << (lane ? "no lane" : lane.error().message);
    if (!arena || !resolved || !lane || !*lane) return nullptr;
    // This load comes last among the manifest's users because it consumes the manifest. It gets
    // the same library and state loaders as the arena, so a difference in values comes from the
    // road taken and not from the inputs.
    auto dense = load_generic_dag_runtime(
        std::move(*m), libraries, {.dense_reference_road = true, .helicities = resolved->physics.helicities}, states);
    EXPECT_TRUE(dense) << dense.error().message;
    if (!dense) return nullptr;
    // The cache is filled only when every part has loaded, so a caller that gets a pointer can use
    // all four members without checking them.
    cache.emplace(Loaded{std::move(*arena), std::move(**lane), std::move(*resolved), std::move(*dense)});
    return &*cache;
}

// The helicity index most tests work on. It has to be one with nonzero values, since scaling
// checks on a zero amplitude would pass whatever the factor did.
constexpr std::uint64_t kLive = 5;  // -+-+

// Three events of four legs with four components each, laid out one after another: 3 * 4 * 4 = 48
// numbers. Component c of leg j in event k sits at 16 * k + 4 * j + c, so event 1, leg 2 starts at
// 24.
std::vector<double> momenta() {
    const std::vector<Momenta> events{event(91.2, 0.3, 0.2), event(91.2, -0.7, 1.1), event(91.2, 0.9, 2.5)};
    return flat(events);
}

// Runs the schedule on the arena over the first n of the three events, so n must not exceed 3.
// When h is given it replaces the schedule's own helicity index, which lets a test pair a valid
// schedule with an index that does not belong to it.
Result<amplitude::ResolvedComponents> run(Loaded& l, const hl::MaterializedHelicitySchedule& schedule,
                                          std::uint64_t n = 3, std::optional<std::uint64_t> h = std::nullopt) {
    static const std::vector<double> p = momenta();
    // A batch holds at least one point.
    const engine::MomentumBatch batch =
        CORVESTA_TRY(engine::MomentumBatch::flat(std::span(p).first(n * 16), n, 4, std::nullopt));
    return evaluate_direct_arena_helicity(l.arena, &l.lane, batch, l.physics, std::nullopt, std::nullopt, schedule,
                                          h.value_or(schedule.representative_helicity));
}

// The dense road's run of one schedule, reduced to its helicity's values.
Result<amplitude::ResolvedComponents> run_dense(Loaded& l, const hl::MaterializedHelicitySchedule& schedule,
                                                bool dense_form = false) {
    static const std::vector<double> p = momenta();
    const engine::MomentumBatch batch = CORVESTA_TRY(engine::MomentumBatch::flat(p, 3, 4, std::nullopt));
    // The stages leave their amplitudes in the dense runtime's evaluator, and the reduction below
    // reads them from there. The order is therefore fixed, and a failed stage run returns here
    // before stale amplitudes can be reduced.
    CORVESTA_TRY(run_generic_stages_for_helicity_schedule(l.dense, batch, std::nullopt, schedule, dense_form));
    return reduce_materialized_helicity_resolved(*l.dense.amplitude_evaluator, 3, l.physics,
                                                 schedule.representative_helicity, schedule.root_factors,
                                                 l.dense.normalization_factor, std::nullopt);
}

// Reads the two bit patterns as integers. Neighbouring finite doubles of one sign have
// neighbouring patterns, so the difference counts the representable steps between them: 1.0 and
// the next double above it give 1. The count has this meaning only when both values have the same
// sign.
std::uint64_t ulp_distance(double a, double b) {
    const auto x = std::bit_cast<std::int64_t>(a), y = std::bit_cast<std::int64_t>(b);
    // The larger pattern comes first in the subtraction, so the result does not depend on the
    // order of the arguments.
    return x > y ? static_cast<std::uint64_t>(x - y) : static_cast<std::uint64_t>(y - x);
}

// Row kernels and plane kernels share their C bodies; the reference road
// agrees with the arena to 2 ulp, and so does every schedule run on it.
TEST(DenseHelicitySchedule, EverySchedulesValuesMatchTheArenaSparseDenseAndProfiled) {
    Loaded* l = loaded();
    if (l == nullptr) GTEST_SKIP() << "no generator or C compiler";
    // Schedules are paired by position below, so both loads must have produced the same number of
    // them.
    ASSERT_EQ(l->dense.helicity_schedules.size(), l->lane.schedules.size());
    // The profiled entry point takes nested four-momenta instead of a flat batch, so the same 48
    // numbers are regrouped by event and leg.
    std::vector<std::vector<engine::FourMomentum>> points;
    const std::vector<double> p = momenta();
    for (std::size_t k = 0; k < 3; ++k) {
        points.emplace_back();
        for (std::size_t leg = 0; leg < 4; ++leg)
            points.back().push_back(
                {p[16 * k + 4 * leg], p[16 * k + 4 * leg + 1], p[16 * k + 4 * leg + 2], p[16 * k + 4 * leg + 3]});
    }
    std::size_t live = 0;
    for (std::size_t h = 0; h < l->lane.schedules.size(); ++h) {
        SCOPED_TRACE("helicity " + std::to_string(h));
        const hl::MaterializedHelicitySchedule& schedule = *l->lane.schedules[h];
        const hl::MaterializedHelicitySchedule& own = *l->dense.helicity_schedules[h];
        // The tables must agree before the values are compared; otherwise a difference in values
        // could come from two different plans and not from the two roads.
        ASSERT_EQ(own.source_states, schedule.source_states);
        ASSERT_EQ(own.stage_chunks, schedule.stage_chunks);
        ASSERT_EQ(own.amplitude_chunks, schedule.amplitude_chunks);
        ASSERT_EQ(own.root_factors, schedule.root_factors);
        // A structural zero has its tables compared but is not run, and so it does not enter the
        // live count either.
        if (schedule.structural_zero) continue;
        const auto arena = run(*l, schedule);
        ASSERT_TRUE(arena) << arena.error().message;
        const auto sparse = run_dense(*l, schedule);
        ASSERT_TRUE(sparse) << sparse.error().message;
        // The last argument asks for the dense form, which runs the chunks outside the schedule as
        // well.
        const auto every = run_dense(*l, schedule, true);
        ASSERT_TRUE(every) << every.error().message;
        EXPECT_EQ(every->values, sparse->values);  // the chunks outside the schedule do not reach its roots
        EXPECT_EQ(sparse->helicities, arena->helicities);
        // A fatal check, because the loop below indexes both vectors with one counter.
        ASSERT_EQ(sparse->values.size(), arena->values.size());
        for (std::size_t k = 0; k < arena->values.size(); ++k)
            EXPECT_LE(ulp_distance(sparse->values[k], arena->values[k]), 2u) << "point " << k;
        // Only the first event decides whether a helicity counts as live. A schedule that runs but
        // gives exactly 0 there is not counted.
        live += arena->values[0] > 0.0 ? 1 : 0;
        const auto profiled = run_generic_stages_for_helicity_schedule_profiled(
            l->dense, points, l->physics, std::nullopt, std::nullopt, schedule, false);
        ASSERT_TRUE(profiled) << profiled.error().message;
        EXPECT_EQ(profiled->first.values, sparse->values);
        // The factor 3 is the number of events: the state holds one row of row_length components
        // for each.
        EXPECT_EQ(profiled->second.state_component_count, 3 * l->dense.row_length);
        // The reduction is part of the timed run, so the whole can take no less time than that
        // part. No absolute time is checked, since that would depend on the machine.
        EXPECT_GE(profiled->second.wall_time_s, profiled->second.reduction_time_s);
        EXPECT_EQ(profiled->second.resolved_reduction_materialization_inclusive_time_s,
                  profiled->second.reduction_time_s);
    }
    EXPECT_EQ(live, 4u);  // the four live configurations of e+ e- -> mu+ mu-
}

// Every root is linear in each external source: a source factor i leaves
// |A|^2 as it is, 2 quadruples it, and 0 clears the slots (also after a
// run that filled them) so the helicity's values vanish.
TEST(DenseHelicitySchedule, SourceFactorsScaleTheWaveFunctionsExactly) {
    Loaded* l = loaded();
    if (l == nullptr) GTEST_SKIP() << "no generator or C compiler";
    const hl::MaterializedHelicitySchedule& schedule = *l->lane.schedules[kLive];
    const auto base = run_dense(*l, schedule);
    ASSERT_TRUE(base) << base.error().message;
    // A zero here would make the factor 4 check below pass for any factor, because 4 * 0 = 0.
    for (double v : base->values) EXPECT_GT(v, 0.0);
    // Changes a copy, so the lane's schedule, which other tests share, keeps its factors. Take an
    // amplitude (3, 4) with square 25: the factor i gives (-4, 3), again 25, and the factor 2
    // gives (6, 8), which is 100.
    const auto with_factor = [&](std::complex<double> f) {
        hl::MaterializedHelicitySchedule s = schedule;
        s.source_states[0].factor *= f;
        return run_dense(*l, s);
    };
    const auto turned = with_factor({0.0, 1.0});
    ASSERT_TRUE(turned);
    EXPECT_EQ(turned->values, base->values);
    const auto doubled = with_factor({2.0, 0.0});
    ASSERT_TRUE(doubled);
    // Exact equality is justified because multiplying by 2 or 4 changes only the exponent of a
    // double and rounds nothing.
    for (std::size_t p = 0; p < 3; ++p) EXPECT_EQ(doubled->values[p], 4.0 * base->values[p]);
    // Runs after the nonzero factors on the same runtime, so wave functions left over from those
    // runs would show up as nonzero values here.
    const auto cleared = with_factor({0.0, 0.0});
    ASSERT_TRUE(cleared);
    EXPECT_EQ(cleared->values, std::vector<double>(3, 0.0));
}

// The amplitudes themselves, not only |A|^2: a factor i on one live source
// turns every amplitude (x, y) into exactly (-y, x). The muons' spinors
// carry an azimuthal phase, so a conjugated or misordered product shows.
TEST(DenseHelicitySchedule, AFactorIOnALiveSourceTurnsEveryAmplitude) {
    Loaded* l = loaded();
    if (l == nullptr) GTEST_SKIP() << "no generator or C compiler";
    const hl::MaterializedHelicitySchedule& schedule = *l->lane.schedules[kLive];
    static const std::vector<double> p = momenta();
    const engine::MomentumBatch batch = *engine::MomentumBatch::flat(p, 3, 4, std::nullopt);
    // Returns a copy of the outputs. The next run writes into the same evaluator, so a reference
    // to the base amplitudes would end up being compared with itself.
    const auto amplitudes = [&](const hl::MaterializedHelicitySchedule& s) -> Result<std::vector<Complex>> {
        CORVESTA_TRY(run_generic_stages_for_helicity_schedule(l->dense, batch, std::nullopt, s, false));
        return l->dense.amplitude_evaluator->amplitude_outputs;
    };
    const auto base = amplitudes(schedule);
    ASSERT_TRUE(base) << base.error().message;
    std::size_t live = 0;
    for (std::size_t k = 0; k < schedule.source_states.size(); ++k) {
        // A zero factor stays zero when multiplied by i, so such a source cannot turn the
        // amplitudes and is left out. Of the 8 sources, 4 remain.
        if (schedule.source_states[k].factor == Complex{}) continue;
        SCOPED_TRACE("source " + std::to_string(k));
        ++live;
        hl::MaterializedHelicitySchedule s = schedule;
        s.source_states[k].factor *= Complex(0.0, 1.0);
        const auto turned = amplitudes(s);
        ASSERT_TRUE(turned) << turned.error().message;
        ASSERT_EQ(turned->size(), base->size());
        std::size_t nonzero = 0;
        for (std::size_t a = 0; a < base->size(); ++a) {
            // For a base amplitude (3, 4) the expected value is (-4, 3). A conjugated factor would
            // give (4, -3) instead, which has the same square and would go unnoticed in a test of
            // the squares alone.
            EXPECT_EQ((*turned)[a], Complex(-(*base)[a].imag(), (*base)[a].real())) << "amplitude " << a;
            nonzero += (*base)[a] != Complex{} ? 1 : 0;
        }
        // Zero amplitudes satisfy the comparison above trivially, since -0.0 equals 0.0, so at
        // least one nonzero amplitude is required for the turn to mean anything.
        EXPECT_GT(nonzero, 0u);
    }
    EXPECT_EQ(live, 4u);  // one helicity state per external leg
}

// Each case damages one table of a working schedule and checks both the kind and the full text of
// the error.
TEST(DenseHelicitySchedule, Refusals) {
    Loaded* l = loaded();
    if (l == nullptr) GTEST_SKIP() << "no generator or C compiler";
    const hl::MaterializedHelicitySchedule& schedule = *l->lane.schedules[kLive];
    hl::MaterializedHelicitySchedule few_sources = schedule;
    few_sources.source_states.pop_back();
    hl::MaterializedHelicitySchedule extra_stage = schedule;
    extra_stage.stage_chunks.emplace_back();
    // The expected text is built from the schedule, because the domain id and the stage count come
    // from the generated manifest. The added closure makes the reported count one more than the
    // expected one.
    const std::string closures = "helicity schedule " + std::to_string(schedule.selector_domain_id) + " has " +
                                 std::to_string(schedule.stage_chunks.size() + 1) + " stage closures, expected " +
                                 std::to_string(schedule.stage_chunks.size());
    struct Case {
        const hl::MaterializedHelicitySchedule* schedule;
        CorvestaErrorKind kind;
        std::string message;
    };
    const Case cases[] = {
        {&few_sources, CorvestaErrorKind::InvalidArgument,
         "runtime source-state count 7 does not match source count 8"},
        {&extra_stage, CorvestaErrorKind::Integrity, closures},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        const auto r = run_dense(*l, *c.schedule);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, c.kind);
        EXPECT_EQ(r.error().message, c.message);
    }
    // A runtime without its stage evaluators is refused before anything is written.
    auto stages = std::exchange(l->dense.stages, std::nullopt);
    static const std::vector<double> p = momenta();
    const engine::MomentumBatch batch = *engine::MomentumBatch::flat(p, 3, 4, std::nullopt);
    const Status refused = run_generic_stages_for_helicity_schedule(l->dense, batch, std::nullopt, schedule, false);
    // The evaluators go back before the assertions. A failed ASSERT leaves the test at once, and
    // later tests would then find the shared runtime without its stages.
    l->dense.stages = std::move(stages);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, CorvestaErrorKind::InvalidArgument);
    EXPECT_EQ(refused.error().message, "generic DAG schema-v3 artifact for " + l->dense.process +
                                           " loaded successfully, but it has no serialized generic stage evaluators");
    // Only the text of this error is checked, by building it directly; no input here provokes the
    // overflow.
    EXPECT_EQ(runtime_state_length_overflow_error().message, "runtime state length overflows");
}

TEST(DirectArenaHelicity, RootFactorsScaleTheGroupsAndAnEmptyRouteGivesZeros) {
    Loaded* l = loaded();
    if (l == nullptr) GTEST_SKIP() << "no generator or C compiler";
    const hl::MaterializedHelicitySchedule& schedule = *l->lane.schedules[kLive];
    const auto base = run(*l, schedule);
    ASSERT_TRUE(base) << base.error().message;
    ASSERT_EQ(base->values.size(), 3u);
    EXPECT_EQ(base->helicities, std::vector<std::uint64_t>{kLive});
    for (double v : base->values) EXPECT_GT(v, 0.0);
    // Multiplies the occupied routes only. An empty entry means the root is not routed, and it
    // must stay empty so that the set of roots is unchanged and only their size differs.
    const auto scaled = [&](std::complex<double> f) {
        hl::MaterializedHelicitySchedule s = schedule;
        for (auto& r : s.root_factors)
            if (r) r = *r * f;
        return run(*l, s);
    };
    // |i A|^2 = |A|^2 exactly; |2 A|^2 = 4 |A|^2 exactly (powers of two).
    const auto turned = scaled({0.0, 1.0});
    ASSERT_TRUE(turned);
    EXPECT_EQ(turned->values, base->values);
    const auto doubled = scaled({2.0, 0.0});
    ASSERT_TRUE(doubled);
    for (std::size_t p = 0; p < 3; ++p) EXPECT_EQ(doubled->values[p], 4.0 * base->values[p]);
    // With every route cleared, the run still succeeds and returns one zero for each of the three
    // events, not an error or an empty vector.
    hl::MaterializedHelicitySchedule none = schedule;
    for (auto& r : none.root_factors) r.reset();
    const auto zeros = run(*l, none);
    ASSERT_TRUE(zeros);
    EXPECT_EQ(zeros->values, std::vector<double>(3, 0.0));
}

TEST(DirectArenaHelicity, Refusals) {
    Loaded* l = loaded();
    if (l == nullptr) GTEST_SKIP() << "no generator or C compiler";
    const hl::MaterializedHelicitySchedule& schedule = *l->lane.schedules[kLive];
    hl::MaterializedHelicitySchedule short_table = schedule;
    short_table.root_factors.pop_back();
    hl::MaterializedHelicitySchedule few_sources = schedule;
    few_sources.source_states.pop_back();
    struct Case {
        const hl::MaterializedHelicitySchedule* schedule;
        // When empty, the schedule's own helicity index is used, so the first two cases fail on
        // their damaged table alone.
        std::optional<std::uint64_t> h;
        CorvestaErrorKind kind;
        const char* message;
    };
    const Case cases[] = {
        {&short_table, std::nullopt, CorvestaErrorKind::Integrity,
         "helicity recurrence route table has 3 roots, expected 4"},
        {&few_sources, std::nullopt, CorvestaErrorKind::InvalidArgument,
         "runtime source-state count 7 does not match source count 8"},
        {&schedule, 16, CorvestaErrorKind::Selector, "runtime helicity index 16 is out of range"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        const auto r = run(*l, *c.schedule, 3, c.h);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, c.kind);
        EXPECT_EQ(r.error().message, c.message);
    }
}

TEST(DirectArenaHelicity, TheLaneSelectsNothingForAnEmptyHelicitySelection) {
    Loaded* l = loaded();
    if (l == nullptr) GTEST_SKIP() << "no generator or C compiler";
    const std::vector<double> p = momenta();
    const auto batch = engine::MomentumBatch::flat(p, 3, 4, std::nullopt);
    ASSERT_TRUE(batch);
    // This route callback succeeds but carries no components, so it cannot supply values that the
    // checks below would mistake for a selection.
    const HelicityScheduleRoute home = [](const hl::MaterializedHelicitySchedule&) {
        return Result<std::optional<amplitude::ResolvedComponents>>(std::nullopt);
    };
    // The empty set is an actual selection of no helicity, unlike the nullopt arguments after it,
    // which give no selection at all.
    const auto r = evaluate_materialized_helicity_selection(l->arena, l->lane, *batch, l->physics,
                                                            std::set<std::string>{}, std::nullopt, std::nullopt, home);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_TRUE(r->values.empty());
    EXPECT_TRUE(r->helicities.empty());
    // The color list still holds its one entry although no helicity is left, so an empty result is
    // empty along the helicity axis only.
    EXPECT_EQ(r->colors, std::vector<std::uint64_t>{0});
}

// Runs the totals entry point over the three events, so values needs length 3. The results are
// added to what it already holds, and a caller wanting plain values must pass zeros. As in run, h
// can replace the schedule's helicity index.
Status totals(Loaded& l, const hl::MaterializedHelicitySchedule& schedule, std::span<double> values,
              std::optional<std::uint64_t> h = std::nullopt) {
    static const std::vector<double> p = momenta();
    const engine::MomentumBatch batch = CORVESTA_TRY(engine::MomentumBatch::flat(p, 3, 4, std::nullopt));
    return evaluate_direct_arena_helicity_totals(l.arena, &l.lane, batch, l.physics, std::nullopt, schedule,
                                                 h.value_or(schedule.representative_helicity), values);
}

// The totals add into the caller's values, through one plan per helicity
// and root-factor table that the domain's index entry finds again.
TEST(DirectArenaHelicityTotals, AddTheHelicityThroughOneCachedPlan) {
    Loaded* l = loaded();
    if (l == nullptr) GTEST_SKIP() << "no generator or C compiler";
    // A reference to the reducer inside the shared arena, so the cache seen here also carries
    // plans left by earlier calls.
    amplitude::AmplitudeEvaluator& e = l->arena.reducer;
    const hl::MaterializedHelicitySchedule& schedule = *l->lane.schedules[kLive];
    const auto resolved = run(*l, schedule);
    ASSERT_TRUE(resolved) << resolved.error().message;
    // Starting from 1.0 tells adding from overwriting: a result of 0.5 must leave 1.5, while an
    // overwrite would leave 0.5.
    std::vector<double> values(3, 1.0);
    ASSERT_TRUE(totals(*l, schedule, values));
    for (std::size_t p = 0; p < 3; ++p) EXPECT_EQ(values[p], 1.0 + resolved->values[p]) << p;
    const std::uint64_t cached = e.plan_cache.size();
    const std::uint64_t domain = schedule.selector_domain_id;
    ASSERT_LT(domain, e.plan_index.size());
    // Copied, because later calls through the same domain replace the entry in the index.
    const amplitude::MaterializedPlanIndexEntry entry = e.plan_index[domain];
    EXPECT_TRUE(entry.occupied);
    EXPECT_EQ(entry.helicity, kLive);
    // The entry also records which resolved physics the plan was made for, in addition to the
    // helicity.
    EXPECT_EQ(entry.physics_serial, l->physics.resolution_serial);
    // The one live group of this helicity has a single member of factor 1.
    const amplitude::MaterializedHelicityPlan& plan = e.plan_cache[entry.slot];
    ASSERT_EQ(plan.group_plans.size(), 1u);
    EXPECT_TRUE(plan.group_plans[0].identity);
    std::vector<double> again(3, 0.0);
    ASSERT_TRUE(totals(*l, schedule, again));
    // An unchanged size shows that the second call reused the plan and did not append another for
    // the same key.
    EXPECT_EQ(e.plan_cache.size(), cached);
    for (std::size_t p = 0; p < 3; ++p) EXPECT_EQ(again[p], resolved->values[p]) << p;
    // Another helicity through the same domain misses and takes the entry.
    std::vector<double> other(3, 0.0);
    // The same schedule and root factors with helicity index 0 form a different key, so the entry
    // for helicity 5 must not answer this call.
    ASSERT_TRUE(totals(*l, schedule, other, 0));
    EXPECT_EQ(e.plan_index[domain].helicity, 0u);
    // A doubled route is another key: 4 |A|^2 exactly, and a non-identity group.
    hl::MaterializedHelicitySchedule doubled = schedule;
    for (auto& r : doubled.root_factors)
        if (r) r = *r * 2.0;
    std::vector<double> four(3, 0.0);
    ASSERT_TRUE(totals(*l, doubled, four));
    for (std::size_t p = 0; p < 3; ++p) EXPECT_EQ(four[p], 4.0 * resolved->values[p]) << p;
    // The member factor is now 2 and no longer 1, so the plan cannot take the group's value
    // unscaled. The slot is read from the index again because the last call changed the entry.
    EXPECT_FALSE(e.plan_cache[e.plan_index[domain].slot].group_plans[0].identity);
    // The domain's entry now names the doubled plan; the original table is
    // not served by it.
    std::vector<double> back(3, 0.0);
    // The helicity and the domain match the doubled plan, and only the root factors differ. A
    // lookup that ignored them would return 4 times the expected values here.
    ASSERT_TRUE(totals(*l, schedule, back));
    for (std::size_t p = 0; p < 3; ++p) EXPECT_EQ(back[p], resolved->values[p]) << p;
}

// Sixteen helicities keep sixteen plans: a seventeenth key evicts the
// oldest slot and clears the index entries naming it.
TEST(DirectArenaHelicityTotals, TheCacheIsBoundedAndEvictsInRing) {
    Loaded* l = loaded();
    if (l == nullptr) GTEST_SKIP() << "no generator or C compiler";
    amplitude::AmplitudeEvaluator& e = l->arena.reducer;
    const hl::MaterializedHelicitySchedule& schedule = *l->lane.schedules[kLive];
    std::vector<double> values(3, 0.0);
    ASSERT_TRUE(totals(*l, schedule, values));
    // The factors run from 3 to 42 and are all different, so each round brings a new key. Forty
    // keys exceed the 16 slots, and the ring wraps whatever the earlier tests left in the cache.
    for (int k = 0; k < 40; ++k) {
        hl::MaterializedHelicitySchedule s = schedule;
        for (auto& r : s.root_factors)
            if (r) r = *r * (3.0 + k);
        // Calls the plan lookup directly, without a momentum batch, since only the slot it hands
        // back matters here.
        const auto slot =
            amplitude::reduce_materialized_helicity_routes(e, l->physics, kLive, s.root_factors, std::nullopt);
        ASSERT_TRUE(slot) << slot.error().message;
        ASSERT_LT(*slot, 16u);
    }
    EXPECT_EQ(e.plan_cache_capacity, 16u);
    EXPECT_EQ(e.plan_cache.size(), 16u);
    for (const auto& entry : e.plan_index) {
        if (entry.occupied) {
            // An occupied entry must name a slot that still holds a plan for its helicity. An
            // entry left behind by an eviction could point at a plan for another one.
            EXPECT_EQ(e.plan_cache[entry.slot].helicity, entry.helicity);
        }
    }
    // The index still finds a plan of the same helicity, or compiles it anew.
    std::vector<double> again(3, 0.0);
    ASSERT_TRUE(totals(*l, schedule, again));
    // The comparison is exact, so turning over the cache must not change even the last bit of the
    // result.
    EXPECT_EQ(again, values);
}

TEST(DirectArenaHelicityTotals, Refusals) {
    Loaded* l = loaded();
    if (l == nullptr) GTEST_SKIP() << "no generator or C compiler";
    const hl::MaterializedHelicitySchedule& schedule = *l->lane.schedules[kLive];
    hl::MaterializedHelicitySchedule short_table = schedule;
    short_table.root_factors.pop_back();
    std::vector<double> three(3, 0.0), two(2, 0.0);
    struct Case {
        const hl::MaterializedHelicitySchedule* schedule;
        // A span, so the case writes through to the vector declared above, and the check after the
        // loop sees anything a refused call might have added.
        std::span<double> values;
        std::optional<std::uint64_t> h;
        CorvestaErrorKind kind;
        const char* message;
    };
    const Case cases[] = {
        {&schedule, two, std::nullopt, CorvestaErrorKind::InvalidArgument,
         "materialized-helicity output has length 2, expected 3"},
        // The table is checked before the helicity index.
        {&short_table, three, 16, CorvestaErrorKind::Integrity,
         "helicity recurrence route table has 3 roots, expected 4"},
        {&schedule, three, 16, CorvestaErrorKind::Selector, "runtime helicity index 16 is out of range"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        const Status r = totals(*l, *c.schedule, c.values, c.h);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, c.kind);
        EXPECT_EQ(r.error().message, c.message);
    }
    // Both cases that passed this vector were refused, and a refusal must leave the caller's
    // totals untouched.
    EXPECT_EQ(three, std::vector<double>(3, 0.0));
}

}  // namespace
}  // namespace corvesta::evaluation
