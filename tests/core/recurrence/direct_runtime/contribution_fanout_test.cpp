// The plan-wide fanout program of contribution groups: how the fanout pass
// cuts a group into steps per selector domain, selecting a whole group or a
// sub-range, the refusals of the pass, the batch flush, the selection and
// the run, and the values of a run (through representatives and the
// scatter, and through the fused kernel for one point) against the plan's
// own rows run by the group's kernel.
#include "core/recurrence/direct_runtime/contribution_fanout.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "core/recurrence/direct_runtime/intrinsic_executors.hpp"
#include "tests/core/recurrence/direct_plan/direct_plan_fixture.hpp"
#include "tests/core/recurrence/direct_runtime/gluon_executor_specs.hpp"
#include "tests/support/direct_arena_view.hpp"
#include "tests/support/outcome_text.hpp"
#include "tests/support/refusal_table.hpp"

namespace corvesta::recurrence::direct_runtime {
namespace {

namespace intr = direct_arena::intrinsics;
using test_support::expect_refusals;
using test_support::outcome;

// The fixture's contribution vertex (parents c0 and c1, momenta 0 and 1),
// its mirror (parents swapped) and the vertex of the third momentum form:
// rows into current 2 (component 8) with exact factor `factor` in selector
// domain `domain`.
DirectContributionRow vertex_one(std::uint32_t factor, std::uint32_t domain = 0) {
    return {0, 4, 0, 1, 8, factor, domain, 0};
}
DirectContributionRow vertex_mirror(std::uint32_t factor, std::uint32_t domain = 0) {
    return {4, 0, 1, 0, 8, factor, domain, 0};
}

// A certified reuse of current 0 into current 2.
constexpr DirectContributionRow kReuse{0, kDirectAbsent, 4, kDirectAbsent, 8, 0, 0, 2};

// The topology-replay fixture with `rows` as its one contribution group (a
// second selector domain holds the same sector).
Result<DirectRecurrencePlan> plan_of_rows(std::vector<DirectContributionRow> rows) {
    auto p = test::topology_replay_parts();
    p.selector_domains.push_back({1, 1});
    p.selector_words.push_back(~std::uint64_t{0});
    p.row_groups[1].row_count = static_cast<std::uint32_t>(rows.size());
    p.contributions = std::move(rows);
    return DirectRecurrencePlan::from_parts(std::move(p));
}

struct FixtureExecutors {
    std::shared_ptr<IntrinsicExecutorSet> set;
    DirectExecutorCatalog catalog;
};

// The fixture's executors (source 0, contribution 1, finalization 2,
// closure 3); `shared` gives the contribution shared-factor metadata and no
// fused capability.
Result<FixtureExecutors> fixture_executors(const DirectRecurrencePlan& plan, bool shared = false) {
    auto set = CORVESTA_TRY(IntrinsicExecutorSet::bind(test::gluon_executor_specs({0, 0, 0.75, -0.25})));
    auto metadata = set->metadata();
    auto capabilities = set->capabilities();
    if (shared) {
        metadata[1]->flags |= kContributionSharedFactor;
        capabilities[1].reset();
    }
    auto catalog =
        CORVESTA_TRY(build_direct_executor_catalog(plan, test::named_digest("direct-template catalog"), set->handles(),
                                                   std::move(metadata), std::move(capabilities)));
    return FixtureExecutors{set, std::move(catalog)};
}

// (kind, plan row start, row count, runs) of each step; then per run its
// bundles' (row, count, factor).
std::string plan_steps_text(const ContributionFanoutProgram& p) {
    std::string out;
    for (const FanoutStep& s : p.steps)
        out += (s.kind == kFanoutBatchStep ? "B" : "D") + std::to_string(s.row_start) + "+" +
               std::to_string(s.row_count) + (s.kind == kFanoutBatchStep ? "/" + std::to_string(s.run_count) : "") +
               " ";
    return out;
}
std::string plan_bundles_text(const ContributionFanoutProgram& p) {
    std::string out;
    for (const auto& b : p.bundles)
        out += std::to_string(b.first_row) + "+" + std::to_string(b.row_count) + "f" +
               (b.factor_index == kAbsentU32 ? std::string("-") : std::to_string(b.factor_index)) + " ";
    return out;
}

TEST(ContributionFanout, ThePassCutsEachSelectorDomainIntoSteps) {
    std::vector<DirectContributionRow> sixty_five;  // 65 runs of two rows
    for (std::uint32_t k = 0; k < 65; ++k) {
        const auto row = k % 2 == 0 ? vertex_one(0) : vertex_mirror(0);
        sixty_five.push_back(row);
        sixty_five.push_back(row);
    }
    struct Case {
        const char* name;
        std::vector<DirectContributionRow> rows;
        bool shared;
        std::string steps;
        std::string bundles;
    };
    const std::vector<Case> cases = {
        {"singles merge into one direct step", {vertex_one(0), vertex_mirror(0), vertex_one(1)}, false, "D0+3 ", ""},
        {"a single never merges across a domain", {vertex_one(0), vertex_mirror(0, 1)}, false, "D0+1 D1+1 ", ""},
        // Outside shared-factor mode factors make bundles, never runs.
        {"a run of three factors, a single, a run of the next domain",
         {vertex_one(0), vertex_one(1), vertex_one(1), vertex_mirror(0), vertex_one(0, 1), vertex_one(2, 1)},
         false,
         "B0+3/1 D3+1 B4+2/1 ",
         "0+1f0 1+2f1 4+1f0 5+1f2 "},
        // In shared-factor mode the factor is part of the key.
        {"shared factors cut runs", {vertex_one(0), vertex_one(1), vertex_one(1)}, true, "D0+1 B1+2/1 ", "1+2f- "},
        // Certified-reuse rows of one key stay singles (the executor without
        // a fused vertex: their second parent is absent).
        {"certified reuses join no run", std::vector<DirectContributionRow>(3, kReuse), true, "D0+3 ", ""},
        {"sixty-five runs", sixty_five, false, "B0+128/64 B128+2/1 ", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto plan = plan_of_rows(c.rows);
        ASSERT_TRUE(plan) << plan.error().message;
        const auto ex = fixture_executors(*plan, c.shared);
        ASSERT_TRUE(ex) << ex.error().message;
        const auto program = build_contribution_fanout_program(*plan, ex->catalog);
        ASSERT_TRUE(program) << program.error().message;
        EXPECT_EQ(plan_steps_text(*program), c.steps);
        if (c.steps.find("B128") == std::string::npos) {
            EXPECT_EQ(plan_bundles_text(*program), c.bundles);
        }
        // One group, whose steps cover its rows.
        ASSERT_EQ(program->groups.size(), 1u);
        EXPECT_EQ(program->groups[0].step_count, program->steps.size());
        EXPECT_EQ(program->scratch_base, 12u);
        EXPECT_EQ(program->private_factor_index, 3u);
        EXPECT_EQ(program->private_factor_used, !c.shared && c.steps.find('B') != std::string::npos);
        const auto whole = select_fanout_steps(*program, plan->parts().row_groups[1]);
        ASSERT_TRUE(whole) << whole.error().message;
        EXPECT_EQ(whole->size(), program->steps.size());
    }
}

// Rows a validated plan holds that the pass still refuses: the plan
// allows a contribution with one parent, the fused vertex needs both.
TEST(ContributionFanout, PassRefusals) {
    struct Row {
        const char* name;
        std::vector<DirectContributionRow> rows;
        const char* message;
    };
    const Row table[] = {
        {"a row without its second parent",
         {vertex_one(0), {0, kDirectAbsent, 0, kDirectAbsent, 8, 0, 0, 0}},
         "direct fused fanout parent component span is incompatible with its intrinsic"},
    };
    expect_refusals(
        table,
        [](const Row& row) -> Status {
            const DirectRecurrencePlan plan = CORVESTA_TRY(plan_of_rows(row.rows));
            const auto ex = CORVESTA_TRY(fixture_executors(plan));
            CORVESTA_TRY(build_contribution_fanout_program(plan, ex.catalog));
            return {};
        },
        CorvestaErrorKind::Integrity);
}

// The plan of three steps B0+3/1 D3+1 B4+2/1, for the selections and runs.
const std::vector<DirectContributionRow> kThreeStepRows = {vertex_one(0),    vertex_one(1),    vertex_one(1),
                                                           vertex_mirror(0), vertex_one(0, 1), vertex_one(2, 1)};

TEST(ContributionFanout, SelectionsTakeWholeStepsOrAreRefused) {
    const auto plan = *plan_of_rows(kThreeStepRows);
    const auto ex = *fixture_executors(plan);
    const ContributionFanoutProgram program = *build_contribution_fanout_program(plan, ex.catalog);
    const DirectRowGroup whole = plan.parts().row_groups[1];
    const auto range = [&](std::uint64_t start, std::uint32_t count) {
        DirectRowGroup g = whole;
        g.row_start = start;
        g.row_count = count;
        return g;
    };
    // The second domain's run, and the single with it.
    const auto tail = select_fanout_steps(program, range(3, 3));
    ASSERT_TRUE(tail) << tail.error().message;
    ASSERT_EQ(tail->size(), 2u);
    EXPECT_EQ((*tail)[0].row_start, 3u);
    EXPECT_EQ((*tail)[1].kind, kFanoutBatchStep);

    struct Row {
        const char* name;
        std::function<void(DirectRowGroup&, ContributionFanoutProgram&)> edit;
        const char* message;
    };
    const Row rows[] = {
        {"a closure group", [](auto& g, auto&) { g.role = DirectExecutorRole::Closure; },
         "direct fanout requested for a non-callable contribution group"},
        {"no executor", [](auto& g, auto&) { g.executor = kDirectAbsent; },
         "direct fanout requested for a non-callable contribution group"},
        {"a range past u64", [](auto& g, auto&) { g.row_start = kU64Max; }, "direct fanout row range overflows u64"},
        {"another stage", [](auto& g, auto&) { g.stage = 2; },
         "direct contribution row group is absent from its fanout program"},
        {"past the group's rows", [](auto& g, auto&) { g.row_count = 7; },
         "direct contribution row group is absent from its fanout program"},
        {"steps past u64", [](auto&, auto& p) { p.groups[0].step_start = kU64Max; },
         "direct fanout step range overflows usize"},
        {"steps past the table", [](auto&, auto& p) { p.groups[0].step_count = 4; },
         "direct fanout group step range is out of bounds"},
        {"inside a batch", [](auto& g, auto&) { g.row_start = 1, g.row_count = 3; },
         "selected direct fanout range does not begin on a step boundary"},
        {"a gap between steps", [](auto&, auto& p) { p.steps[1].row_count = 2; },
         "direct fanout steps do not continuously cover their row group"},
        {"ending inside a batch", [](auto& g, auto&) { g.row_count = 5; },
         "selected direct fanout range does not end on a step boundary"},
        {"an empty group", [](auto& g, auto& p) { p.groups[0].step_count = 0, g.row_count = 0; },
         "selected direct fanout range does not begin on a step boundary"},
        {"coverage past u64",
         [](auto& g, auto& p) {
             p.groups[0] = {kU64Max - 2, 0, 1, 2, 2, 1};
             p.steps[0] = {kFanoutDirectStep, 1, 0, 0, 0, kU64Max - 2, 0, 0};
             p.steps[1] = {kFanoutDirectStep, kU32Max, 0, 0, 0, kU64Max - 1, 0, 0};
             g.row_start = kU64Max - 2;
             g.row_count = 2;
         },
         "direct fanout step coverage overflows u64"},
    };
    expect_refusals(
        rows,
        [&](const Row& row) -> Status {
            DirectRowGroup g = whole;
            ContributionFanoutProgram p = program;
            row.edit(g, p);
            CORVESTA_TRY(select_fanout_steps(p, g));
            return {};
        },
        CorvestaErrorKind::Integrity);
}

TEST(ContributionFanout, BatchFlushRefusals) {
    const std::vector<DirectContributionRow> rows(4, vertex_one(0));
    struct Row {
        const char* name;
        std::uint64_t group_start;
        PendingFanoutRuns pending;
        std::uint32_t components;
        std::uint32_t scratch_base;
        bool shared;
        const char* message;
    };
    const Row table[] = {
        {"a batch start past u64", kU64Max, {{1, 2}}, 4, 12, false, "direct fanout row start overflows u64"},
        {"a run start past u64", 1, {{0, 2}, {kU64Max, 2}}, 4, 12, false, "direct fanout row index overflows usize"},
        {"a run past the table", 0, {{4, 2}}, 4, 12, false, "direct fanout representative row is out of bounds"},
        {"a scratch base past u32",
         0,
         {{0, 2}, {2, 2}},
         4,
         kU32Max - 1,
         false,
         "direct fanout scratch component base exceeds u32"},
        {"a run past u32", 0, {{0, std::uint64_t{1} << 32}}, 4, 12, true, "direct fanout run exceeds u32"},
        {"a batch past u32", 0, {{0, kU32Max}, {1, kU32Max}}, 4, 12, true, "direct fanout batch row count exceeds u32"},
        {"a scratch past u32", 0, {{0, 2}, {2, 2}}, kU32Max, 0, false, "direct fanout scratch size exceeds u32"},
        {"rows past the table", 0, {{2, 3}}, 4, 12, false, "direct fanout row range is out of bounds"},
    };
    expect_refusals(
        table,
        [&](const Row& row) -> Status {
            ContributionFanoutProgram p;
            p.scratch_base = row.scratch_base;
            PendingFanoutRuns pending = row.pending;
            return flush_fanout_batch(rows, row.group_start, row.components, row.shared, pending, p);
        },
        CorvestaErrorKind::Integrity);
}

// The tile planes of `points` points for the fixture's arena and its
// program's scratch, the sources and parameters filled with values that
// make every vertex distinct, the factor planes the plan's exact factors
// and the private unity.
struct FanoutTile {
    std::uint32_t pitch;
    std::vector<double> cr, ci, momentum, pr, pi, fr, fi;
    intr::DirectArenaView view;
    FanoutTile(const DirectRecurrencePlan& plan, const ContributionFanoutProgram& program, std::uint32_t points)
        : pitch(points) {
        const std::uint64_t planes = std::uint64_t{program.scratch_base} + program.scratch_size;
        cr.assign(planes * pitch, 0.0);
        ci.assign(planes * pitch, 0.0);
        for (std::uint64_t c = 0; c < 8 * pitch; ++c) {
            cr[c] = std::sin(0.7 * static_cast<double>(c) + 0.1);
            ci[c] = std::cos(1.3 * static_cast<double>(c) + 0.2);
        }
        momentum.assign(4 * plan.parts().momentum_forms.size() * pitch, 0.0);
        for (std::size_t m = 0; m < momentum.size(); ++m) momentum[m] = 1.0 + 0.37 * static_cast<double>(m % 11);
        pr.assign(plan.parts().parameter_values, 0.5);
        pi.assign(plan.parts().parameter_values, 0.0);
        for (const auto& f : plan.parts().exact_factors) {
            fr.push_back(to_binary64(f.real));
            fi.push_back(to_binary64(f.imag));
        }
        fr.push_back(1.0);
        fi.push_back(0.0);
        view = test_support::arena_view(pitch, cr, ci, momentum, pr, pi, fr, fi);
    }
};

TEST(ContributionFanout, RunsGiveThePlanRowsValues) {
    const auto plan = *plan_of_rows(kThreeStepRows);
    const auto ex = *fixture_executors(plan);
    const ContributionFanoutProgram program = *build_contribution_fanout_program(plan, ex.catalog);
    const auto handle = *ex.catalog.lookup_executor(1, DirectExecutorRole::Contribution);
    const auto& capability = ex.catalog.capability(1);
    ASSERT_TRUE(capability.has_value());
    const DirectRowGroup group = plan.parts().row_groups[1];
    for (const std::uint32_t points : {1u, 3u}) {
        SCOPED_TRACE(points);
        // The plan's rows through the kernel as they stand.
        FanoutTile want(plan, program, points);
        const auto& rows = plan.parts().contributions;
        ASSERT_EQ(handle.entry(handle.context, rows.data(), static_cast<std::uint32_t>(rows.size()), points, want.view),
                  0u);
        const auto check = [&](const FanoutTile& got, const char* road) {
            SCOPED_TRACE(road);
            for (std::uint64_t c = 8 * points; c < 12 * points; ++c) {
                const std::complex<double> a(got.cr[c], got.ci[c]), b(want.cr[c], want.ci[c]);
                EXPECT_LE(std::abs(a - b), 1e-15 * std::abs(b)) << c;
                EXPECT_NE(std::abs(b), 0.0);
            }
        };
        // Representatives and the scatter: 32 bytes per component, row and
        // point of its batch steps; the fused kernel for one point.
        FanoutTile tiled(plan, program, points);
        const auto traffic =
            execute_fanout_group(plan, group, program, handle.entry, handle.context, std::nullopt, tiled.view, points);
        ASSERT_TRUE(traffic) << traffic.error().message;
        EXPECT_EQ(*traffic, std::uint64_t{4} * 5 * points * 32);
        check(tiled, "tiled");
        if (points == 1) {
            FanoutTile fused(plan, program, points);
            const auto none = execute_fanout_group(plan, group, program, handle.entry, handle.context, capability,
                                                   fused.view, points);
            ASSERT_TRUE(none) << none.error().message;
            EXPECT_EQ(*none, 0u);
            check(fused, "fused");
        }
    }
    // A sub-range runs only its steps: the first domain's rows stay as they were.
    FanoutTile part(plan, program, 3);
    DirectRowGroup tail = group;
    tail.row_start = 3;
    tail.row_count = 3;
    ASSERT_TRUE(execute_fanout_group(plan, tail, program, handle.entry, handle.context, std::nullopt, part.view, 3));
    FanoutTile untouched(plan, program, 3);
    std::vector<DirectContributionRow> last(plan.parts().contributions.begin() + 3, plan.parts().contributions.end());
    ASSERT_EQ(handle.entry(handle.context, last.data(), 3, 3, untouched.view), 0u);
    for (std::uint64_t c = 24; c < 36; ++c) {
        const std::complex<double> a(part.cr[c], part.ci[c]), b(untouched.cr[c], untouched.ci[c]);
        EXPECT_LE(std::abs(a - b), 1e-15 * std::abs(b)) << c;
    }
}

std::uint32_t writes_no_rows(const void*, const void*, std::uint32_t, std::uint32_t, intr::DirectArenaView) {
    return 0;
}

TEST(ContributionFanout, RunRefusals) {
    const auto plan = *plan_of_rows(kThreeStepRows);
    const auto ex = *fixture_executors(plan);
    const ContributionFanoutProgram program = *build_contribution_fanout_program(plan, ex.catalog);
    const DirectRowGroup group = plan.parts().row_groups[1];
    struct Row {
        const char* name;
        std::function<void(ContributionFanoutProgram&, FanoutTile&, DirectRowGroup&)> edit;
        const char* message;
    };
    const Row rows[] = {
        {"another plan's program", [](auto& p, auto&, auto&) { p.plan_digest = test::named_digest("other"); },
         "direct contribution fanout program belongs to a different plan"},
        {"more planes than u32", [](auto&, auto& t, auto&) { t.view.current_len = (std::uint64_t{1} << 32) * t.pitch; },
         "direct fanout current plane count exceeds u32"},
        {"a scratch past u32", [](auto& p, auto&, auto&) { p.scratch_size = kU32Max; },
         "direct fanout scratch range overflows u32"},
        {"a scratch past the planes", [](auto&, auto& t, auto&) { t.view.current_len -= t.pitch; },
         "direct fanout scratch range is outside its private current arena"},
        {"a scratch inside the plan's currents", [](auto& p, auto&, auto&) { p.scratch_base = 8; },
         "direct fanout scratch range is outside its private current arena"},
        {"a private factor of -0 imaginary", [](auto&, auto& t, auto&) { t.fi.back() = -0.0; },
         "direct fanout private exact factor is not complex unity"},
        {"no private factor", [](auto&, auto& t, auto&) { t.view.factor_count = 3; },
         "direct fanout private exact factor is not complex unity"},
        {"direct rows past the table",
         [](auto& p, auto&, auto& g) {
             p.groups[0].row_count = 7;
             p.steps[1].row_count = 4;
             g.row_count = 7;
         },
         "direct fanout direct-row range is out of bounds"},
        {"representatives past u64", [](auto& p, auto&, auto&) { p.steps[0].representative_start = kU64Max; },
         "direct fanout representative range overflows usize"},
        {"representatives past the table", [](auto& p, auto&, auto&) { p.steps[2].representative_start = 2; },
         "direct fanout representative range is out of bounds"},
        {"runs past u64", [](auto& p, auto&, auto&) { p.steps[0].run_start = kU64Max; },
         "direct fanout run range overflows usize"},
        {"runs past the table", [](auto& p, auto&, auto&) { p.steps[2].run_start = 2; },
         "direct fanout run range is out of bounds"},
        {"a run wider than u32", [](auto& p, auto&, auto&) { p.steps[0].component_count = kU32Max; },
         "direct fanout source range overflows u32"},
        {"a second run past the scratch", [](auto& p, auto&, auto&) { p.steps[0].run_count = 2; },
         "direct fanout source range is outside its private current arena"},
        {"bundles past u64", [](auto& p, auto&, auto&) { p.runs[0].first_bundle = kU64Max; },
         "direct fanout bundle range overflows usize"},
        {"bundles past the table", [](auto& p, auto&, auto&) { p.runs[1].first_bundle = 3; },
         "direct fanout bundle range is out of bounds"},
        {"bundle rows past u64", [](auto& p, auto&, auto&) { p.bundles[0].first_row = kU64Max; },
         "direct fanout bundle row range overflows usize"},
        {"bundle rows past the table", [](auto& p, auto&, auto&) { p.bundles[0].first_row = 6; },
         "direct fanout bundle row range is out of bounds"},
        {"a factor past the planes", [](auto& p, auto&, auto&) { p.bundles[0].factor_index = 4; },
         "direct fanout scatter factor is out of bounds"},
    };
    expect_refusals(
        rows,
        [&](const Row& row) -> Status {
            ContributionFanoutProgram p = program;
            FanoutTile tile(plan, program, 2);
            DirectRowGroup g = group;
            row.edit(p, tile, g);
            CORVESTA_TRY(execute_fanout_group(plan, g, p, &writes_no_rows, nullptr, std::nullopt, tile.view, 2));
            return {};
        },
        CorvestaErrorKind::Integrity);
}

}  // namespace
}  // namespace corvesta::recurrence::direct_runtime
