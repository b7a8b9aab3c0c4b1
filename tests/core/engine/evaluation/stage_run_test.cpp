// The generic stage run of the dense reference road: the colour-selector
// schedules (the union of the selected sectors' chunks, and a selected run
// of one colour ordering of g g → g g, which must reproduce that ordering's
// amplitudes bit for bit and leave the others zero), the zero-fill that
// follows a selected run, and the profiled twin (its totals equal the plain
// run's, its counters the work the layout implies, its phases fit its wall
// time).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "core/engine/evaluation/compiled_runtime.hpp"
#include "core/engine/vocabulary/profiles.hpp"
#include "core/evaluator/native_library.hpp"
#include "tests/core/engine/evaluation/compiled_test_support.hpp"

namespace corvesta::evaluation {
namespace {

Result<CompiledRuntime> dense_runtime(const std::string& process) {
    static std::map<std::string, std::vector<std::uint8_t>> libraries;
    auto& bytes = libraries[process];
    if (bytes.empty()) bytes = compile_generated_kernels(process, process + " kernels");
    if (bytes.empty()) return std::unexpected(CorvestaError::internal("no C compiler"));
    auto manifest = manifest_records::read_execution_manifest_document(generator(process));
    if (!manifest) return std::unexpected(CorvestaError::internal(manifest.error().to_string()));
    const std::string expected_path = "kernels/" + process + ".so";
    return load_generic_dag_runtime(
        std::move(*manifest),
        [&bytes, expected_path,
         process](std::string_view path) -> Result<std::shared_ptr<evaluator::NativeEvaluatorLibrary>> {
            if (path != expected_path) return std::unexpected(CorvestaError::artifact("unexpected library path"));
            return evaluator::load_native_library_snapshot(bytes, process + ".so");
        },
        {.dense_reference_road = true});
}

std::shared_ptr<const MaterializedColorSchedule> schedule(std::vector<std::vector<std::uint64_t>> stages,
                                                          std::vector<std::uint64_t> amplitudes) {
    return std::make_shared<const MaterializedColorSchedule>(
        MaterializedColorSchedule{std::move(stages), std::move(amplitudes)});
}

TEST(ColorSelectorSchedule, UnionOfTheSelectedSectors) {
    CompiledRuntime r;
    // Without a selector every sector set is ignored, the empty one too.
    auto none = find_color_selector_sector_schedule(r, {});
    ASSERT_TRUE(none);
    EXPECT_FALSE(none->has_value());
    r.color_selector = CompiledColorSelector{2, {}};
    r.color_selector->schedules[-4] = schedule({{0, 3}, {}}, {5});
    r.color_selector->schedules[7] = schedule({{1, 3}, {2}}, {0, 5});
    r.color_selector->schedules[9] = schedule({{0}}, {1});
    auto both = find_color_selector_sector_schedule(r, {-4, 7});
    ASSERT_TRUE(both) << both.error().message;
    ASSERT_TRUE(both->has_value());
    EXPECT_EQ(**both, (CompiledColorSelection{{{0, 1, 3}, {2}}, {0, 5}}));

    struct Case {
        const char* name;
        std::set<std::int64_t> sectors;
        CorvestaErrorKind kind;
        std::string message;
    };
    const Case refused[] = {
        {"empty",
         {},
         CorvestaErrorKind::InvalidArgument,
         "compiled color selection requires at least one materialized sector"},
        // The smallest sector without a schedule is named.
        {"missing",
         {-4, 3, 5, 7},
         CorvestaErrorKind::Integrity,
         "compiled color selector has no schedule for materialized sector 3"},
        {"stage coverage",
         {7, 9},
         CorvestaErrorKind::Integrity,
         "compiled color selector sector 9 has inconsistent stage coverage"},
    };
    for (const Case& c : refused) {
        SCOPED_TRACE(c.name);
        auto result = find_color_selector_sector_schedule(r, c.sectors);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().kind, c.kind);
        EXPECT_EQ(result.error().message, c.message);
    }
}

std::vector<Momenta> gluon_events() {
    std::vector<Momenta> events;
    for (int k = 0; k < 7; ++k) events.push_back(event(500.0, -0.8 + 0.23 * k, 0.3 + 0.5 * k));
    return events;
}

// The chunks of colour ordering σ = (a, b, c, 4) of the gluon manifest: the
// two-gluon currents J_ab and J_bc of stage 1 (four helicity pairs each, in
// the order of the ordered leg pairs), its eight three-gluon currents of
// stage 2 and its sixteen roots.
std::shared_ptr<const MaterializedColorSchedule> ordering_schedule(int sigma) {
    static constexpr int kOrderings[6][3] = {{0, 1, 2}, {0, 2, 1}, {1, 0, 2}, {1, 2, 0}, {2, 0, 1}, {2, 1, 0}};
    static constexpr int kPairs[6][2] = {{0, 1}, {0, 2}, {1, 0}, {1, 2}, {2, 0}, {2, 1}};
    auto pair_index = [](int a, int b) {
        for (int k = 0; k < 6; ++k)
            if (kPairs[k][0] == a && kPairs[k][1] == b) return std::uint64_t(k);
        return std::uint64_t(99);
    };
    const auto& o = kOrderings[sigma];
    std::set<std::uint64_t> pairs;
    for (std::uint64_t q : {pair_index(o[0], o[1]), pair_index(o[1], o[2])})
        for (std::uint64_t h = 0; h < 4; ++h) pairs.insert(q * 4 + h);
    std::vector<std::uint64_t> triples, roots;
    for (std::uint64_t k = 0; k < 8; ++k) triples.push_back(sigma * 8 + k);
    for (std::uint64_t k = 0; k < 16; ++k) roots.push_back(sigma * 16 + k);
    return schedule({{pairs.begin(), pairs.end()}, triples}, roots);
}

TEST(GenericStageRun, ASelectedOrderingReproducesItsAmplitudesAlone) {
    auto runtime = dense_runtime("gg_gg");
    if (!runtime && runtime.error().message == "no C compiler") GTEST_SKIP() << "no C compiler";
    ASSERT_TRUE(runtime) << runtime.error().message;
    const std::vector<Momenta> events = gluon_events();
    const std::vector<double> momenta = flat(events);
    const std::uint64_t n = events.size();
    auto batch = engine::MomentumBatch::flat(momenta, n, 4, std::nullopt);
    ASSERT_TRUE(batch);
    auto first = run_generic_stages(*runtime, *batch);
    ASSERT_TRUE(first) << first.error().message;
    const std::vector<Complex> dense = runtime->amplitude_evaluator->amplitude_outputs;
    EXPECT_FALSE(runtime->row_buffer_needs_clear);
    // A sector set without a selector is ignored: the run stays dense.
    ASSERT_TRUE(run_generic_stages(*runtime, *batch, std::set<std::int64_t>{}));
    EXPECT_EQ(runtime->amplitude_evaluator->amplitude_outputs, dense);
    EXPECT_FALSE(runtime->row_buffer_needs_clear);

    runtime->color_selector = CompiledColorSelector{2, {}};
    for (int sigma = 0; sigma < 6; ++sigma) runtime->color_selector->schedules[sigma] = ordering_schedule(sigma);
    for (const std::set<std::int64_t>& sectors : {std::set<std::int64_t>{3}, std::set<std::int64_t>{0, 5}}) {
        SCOPED_TRACE(::testing::Message() << "sectors " << *sectors.begin() << " .. " << *sectors.rbegin());
        ASSERT_TRUE(run_generic_stages(*runtime, *batch, sectors));
        EXPECT_TRUE(runtime->row_buffer_needs_clear);
        const auto& selected = runtime->amplitude_evaluator->amplitude_outputs;
        ASSERT_EQ(selected.size(), dense.size());
        for (std::uint64_t p = 0; p < n; ++p)
            for (std::uint64_t k = 0; k < 96; ++k) {
                const bool live = sectors.contains(static_cast<std::int64_t>(k / 16));
                ASSERT_EQ(selected[p * 96 + k], live ? dense[p * 96 + k] : Complex{}) << "point " << p << " root " << k;
            }
        // Reduced with the same sectors: the selected orderings' share.
        std::vector<double> share(n);
        ASSERT_TRUE(amplitude::reduce_generic_amplitudes(*runtime->amplitude_evaluator, n, share, sectors));
        for (std::uint64_t p = 0; p < n; ++p) {
            double want = 0.0;
            for (std::uint64_t k = 0; k < 96; ++k)
                if (sectors.contains(static_cast<std::int64_t>(k / 16))) want += std::norm(dense[p * 96 + k]);
            EXPECT_NEAR(share[p], want, 1e-14 * want) << p;
        }
        // The profiled twin runs the same chunks and reduces with the same
        // sectors; it starts from zeros after the selected run.
        std::vector<std::vector<engine::FourMomentum>> points;
        for (const auto& ev : events) points.emplace_back(ev.begin(), ev.end());
        auto profiled = run_generic_stages_profiled(*runtime, points, sectors);
        ASSERT_TRUE(profiled) << profiled.error().message;
        for (std::uint64_t p = 0; p < n; ++p) EXPECT_EQ(profiled->first[p], share[p] * runtime->normalization_factor);
        EXPECT_EQ(profiled->second.state_clear_component_count, n * runtime->row_length);
        EXPECT_EQ(profiled->second.evaluator_backend_call_count,
                  8 * sectors.size() + 8 * sectors.size() + 16 * sectors.size());
    }
    // The dense run after a selected one starts from zeros and gives the
    // dense amplitudes again.
    runtime->row_buffer.assign(runtime->row_buffer.size(), Complex(7.0, 7.0));
    runtime->row_buffer_needs_clear = true;
    ASSERT_TRUE(run_generic_stages(*runtime, *batch));
    EXPECT_EQ(runtime->amplitude_evaluator->amplitude_outputs, dense);
    // A selector built for another stage list is refused before any row is written.
    runtime->color_selector->stage_count = 1;
    for (auto& [sector, s] : runtime->color_selector->schedules) s = schedule({{0}}, {0});
    auto wrong = run_generic_stages(*runtime, *batch, std::set<std::int64_t>{1});
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error().kind, CorvestaErrorKind::Integrity);
    EXPECT_EQ(wrong.error().message, "compiled color selector covers 1 stages, the runtime runs 2");
}

// A runtime missing its stage-evaluator list or its amplitude evaluator is
// refused before any row is sized, also when only one of the two is gone.
TEST(GenericStageRun, ARuntimeWithoutStageEvaluatorsIsRefused) {
    auto runtime = dense_runtime("ee_mumu");
    if (!runtime && runtime.error().message == "no C compiler") GTEST_SKIP() << "no C compiler";
    ASSERT_TRUE(runtime) << runtime.error().message;
    const std::vector<double> momenta = flat(std::vector<Momenta>{event(91.2, 0.3, 0.2)});
    auto batch = engine::MomentumBatch::flat(momenta, 1, 4, std::nullopt);
    ASSERT_TRUE(batch);
    const std::string message = "generic DAG schema-v3 artifact for " + runtime->process +
                                " loaded successfully, but it has no serialized generic stage evaluators";
    auto stages = std::move(runtime->stages);
    runtime->stages.reset();
    auto amplitudes = std::move(runtime->amplitude_evaluator);
    runtime->amplitude_evaluator.reset();
    const std::uint64_t buffered = runtime->row_buffer.size();
    struct Case {
        const char* name;
        bool stages, amplitudes;
    };
    for (const Case c : {Case{"no stage list", false, true}, Case{"no amplitude evaluator", true, false},
                         Case{"neither", false, false}}) {
        SCOPED_TRACE(c.name);
        if (c.stages) runtime->stages = std::move(stages);
        if (c.amplitudes) runtime->amplitude_evaluator = std::move(amplitudes);
        auto refused = run_generic_stages(*runtime, *batch);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().kind, CorvestaErrorKind::InvalidArgument);
        EXPECT_EQ(refused.error().message, message);
        EXPECT_EQ(runtime->row_buffer.size(), buffered);
        if (c.stages) stages = std::move(runtime->stages), runtime->stages.reset();
        if (c.amplitudes) amplitudes = std::move(runtime->amplitude_evaluator), runtime->amplitude_evaluator.reset();
    }
    // Both back: the run goes through.
    runtime->stages = std::move(stages);
    runtime->amplitude_evaluator = std::move(amplitudes);
    EXPECT_TRUE(run_generic_stages(*runtime, *batch));
    // What every road shares, without the dense branch's stages.
    auto manifest = manifest_records::read_execution_manifest_document(generator("ee_mumu"));
    ASSERT_TRUE(manifest);
    auto inputs = build_compiled_runtime_inputs(*manifest);
    ASSERT_TRUE(inputs) << inputs.error().message;
    auto bare = run_generic_stages(*inputs, *batch);
    ASSERT_FALSE(bare);
    EXPECT_EQ(bare.error().message, message);
}

TEST(GenericStageRun, ProfiledTwinEqualsThePlainRunAndCountsItsWork) {
    auto runtime = dense_runtime("ee_mumu");
    if (!runtime && runtime.error().message == "no C compiler") GTEST_SKIP() << "no C compiler";
    ASSERT_TRUE(runtime) << runtime.error().message;
    std::vector<Momenta> events;
    for (int k = 0; k < 9; ++k) events.push_back(event(91.2, -0.9 + 0.2 * k, 0.1 * k));
    const std::uint64_t n = events.size();
    const std::vector<double> momenta = flat(events);
    auto plain = evaluate_dense_totals(*runtime, momenta, n);
    ASSERT_TRUE(plain) << plain.error().message;
    std::vector<std::vector<engine::FourMomentum>> points;
    for (const auto& ev : events) points.emplace_back(ev.begin(), ev.end());
    auto profiled = run_generic_stages_profiled(*runtime, points);
    ASSERT_TRUE(profiled) << profiled.error().message;
    EXPECT_EQ(profiled->first, *plain);
    const engine::EvaluationProfile& p = profiled->second;
    const std::uint64_t row = runtime->row_length;
    EXPECT_EQ(p.state_component_count, n * row);
    EXPECT_EQ(p.state_clear_component_count, 0u);  // the plain run before left the rows clean
    EXPECT_EQ(p.source_component_count, n * 8 * 4);  // eight Dirac sources
    EXPECT_EQ(p.momentum_component_count, n * runtime->momentum_block_length);
    EXPECT_EQ(p.model_parameter_component_count, n * runtime->model_parameter_values.size());
    EXPECT_EQ(p.reduction_input_component_count, n * 16);
    // 4 photon currents, 8 muon currents, 16 roots: one leaf call each.
    EXPECT_EQ(p.evaluator_backend_call_count, 4u + 8u + 16u);
    EXPECT_EQ(p.stage_output_assign_component_count, n * (4 + 8) * 4);
    EXPECT_EQ(p.stage_evaluator_call_by_stage_time_s.size(), runtime->stages->size());
    EXPECT_EQ(p.stage_output_assign_by_stage_time_s.size(), runtime->stages->size());
    EXPECT_EQ(p.compiled_direct_arena_call_count, 0u);
    EXPECT_GT(p.wall_time_s, 0.0);
    EXPECT_TRUE(
        engine::check_profile_phases(engine::ProfileLaneTable::Compiled, engine::ProfileReport::from_profile(p)));
    // The normalisation is applied once, also by the twin.
    auto again = run_generic_stages_profiled(*runtime, points);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->first, *plain);
    EXPECT_EQ(runtime->point_totals, *plain);
    EXPECT_EQ(run_generic_stages_profiled(*runtime, {}).error().message, "point_count must be positive");
    std::vector<std::vector<engine::FourMomentum>> short_point = {std::vector<engine::FourMomentum>(3)};
    EXPECT_EQ(run_generic_stages_profiled(*runtime, short_point).error().message,
              "momentum point contains 3 external legs, expected 4");
}

}  // namespace
}  // namespace corvesta::evaluation
