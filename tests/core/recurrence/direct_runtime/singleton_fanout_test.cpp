// One-point fanout programs of contribution groups: how rows fall into
// direct and batch steps, which descriptors get no program, the refusals
// of the compiler and of the runner, and the values of a run against the
// group's own built-in kernel on the same point.
#include "core/recurrence/direct_runtime/singleton_fanout.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "tests/support/direct_arena_view.hpp"
#include "tests/support/outcome_text.hpp"

namespace corvesta::recurrence::direct_runtime {
namespace {

namespace db = direct_backend;
namespace intr = direct_arena::intrinsics;
using test_support::outcome;

// A current of four components can start at 60 at the latest, since 60 + 4 = 64. A parent at 61 or
// a destination at 62 therefore runs past the end.
constexpr std::uint32_t kCurrents = 64;  // arena components of the fixtures
// Its address is the context of the capability, of the descriptor and of the plain kernel call, so
// a fused run and the kernel it is compared with use the same scale.
const intr::IntrinsicScale kScale{intr::kScaleFixed, 0, 0.75, -0.25};

db::ContributionIntrinsicCapability three_vector() {
    db::ContributionIntrinsicCapability cap;
    cap.context = &kScale;
    cap.parent_component_counts[0] = cap.parent_component_counts[1] = 4;
    cap.vertex_kind = intr::kVertexThreeVector;
    cap.destination_component_count = 4;
    cap.interaction_part = db::kInteractionPartVector;
    cap.kind = 1;
    return cap;
}

// Rows of the three-vector vertex: (parent 0, parent 1, destination,
// factor, flags), momenta 0 and 1.
DirectContributionRow row(std::uint32_t a, std::uint32_t b, std::uint32_t destination, std::uint32_t factor,
                          std::uint32_t flags = 0) {
    // The seventh field is the selector domain; rows in domain 7 are written out in full in the
    // tables. Flag 1 makes a row overwrite its destination, 0 makes it add, and 2 marks certified
    // reuse.
    return {a, b, 0, 1, destination, factor, 0, flags};
}

// The descriptor holds a span over the rows, so the caller's vector must stay alive and in place
// while the descriptor is used.
db::RowGroupDescriptor descriptor(std::span<const DirectContributionRow> rows) {
    db::RowGroupDescriptor d;
    d.kind = db::kDescriptorContribution;
    d.rows = rows;
    d.handle_role = DirectExecutorRole::Contribution;
    // The same kernel that the one-point test calls directly for its reference values.
    d.function = &intr::color_ordered_three_vector_kernel;
    d.context = &kScale;
    d.capability = three_vector();
    d.metadata = db::ContributionMetadata{4, 0};
    d.executor = 3;
    d.role = DirectExecutorRole::Contribution;
    return d;
}

// Compiles a single group against 64 current components, two momentum forms, no parameters and
// four factors by default. Momentum form 2, factor 9 or one required parameter therefore lie
// outside what the planes offer.
Result<SingletonFanoutProgram> compile(const db::RowGroupDescriptor& d, std::uint32_t factors = 4) {
    return compile_fused_fanout_group(std::span(&d, 1), kCurrents, 2, 0, factors);
}

// (kind, row start, row count, run count) of each step.
std::string steps_text(const SingletonFanoutProgram& p) {
    // A direct step on row 4 reads "D4+1 " and a batch of three rows from row 1 in one run reads
    // "B1+3/1 ". The trailing space is part of the expected texts.
    std::string out;
    for (const SingletonFanoutStep& s : p.steps)
        out += (s.kind == kSingletonBatchStep ? "B" : "D") + std::to_string(s.row_start) + "+" +
               std::to_string(s.row_count) + (s.kind == kSingletonBatchStep ? "/" + std::to_string(s.run_count) : "") +
               " ";
    return out;
}

TEST(SingletonFanout, RowsFallIntoDirectAndBatchSteps) {
    std::vector<DirectContributionRow> sixty_five;  // 65 runs of two rows
    for (std::uint32_t k = 0; k < 65; ++k) {
        // The right parent alternates between 4 and 8, so neighbouring pairs never share both
        // parents and stay separate runs. The 65 runs make 130 rows; a batch takes up to 64 runs,
        // which gives 128 rows and then a second batch for the last two.
        sixty_five.push_back(row(0, 4 + (k % 2) * 4, 16, 0));
        sixty_five.push_back(row(0, 4 + (k % 2) * 4, 20, 1));
    }
    struct Case {
        const char* name;
        std::vector<DirectContributionRow> rows;
        std::string steps;  // empty: no program
    };
    // Rows without a usable run get no program at all, and this is not an error. A destination at
    // 62 would end at 66, past the arena's 64. A destination at 2 covers 2 to 5 and overlaps the
    // left parent at 0 to 3; one at 6 covers 6 to 9 and overlaps the right parent at 4 to 7.
    const std::vector<Case> cases = {
        {"singles only", {row(0, 4, 16, 0), row(4, 8, 20, 0), row(8, 12, 24, 0)}, ""},
        {"a run between singles",
         {row(0, 4, 16, 0), row(4, 8, 20, 0), row(4, 8, 24, 1), row(4, 8, 28, 1), row(8, 12, 32, 0)},
         "D0+1 B1+3/1 D4+1 "},
        // Factors make bundles, never runs; selector domains do not cut batches.
        {"two runs in one batch",
         {row(0, 4, 16, 0), row(0, 4, 20, 2), {4, 8, 0, 1, 24, 1, 7, 0}, {4, 8, 0, 1, 28, 1, 7, 0}},
         "B0+4/2 "},
        // Nor do they cut direct steps: the single of domain 7 joins the one before it.
        {"singles of two domains in one direct step",
         {row(0, 4, 16, 0), row(0, 4, 20, 1), row(4, 8, 24, 0), {8, 12, 0, 1, 28, 0, 7, 0}},
         "B0+2/1 D2+2 "},
        {"a certified-reuse row", {row(0, 4, 16, 0), row(0, 4, 20, 0, 2), row(0, 4, 24, 0)}, ""},
        {"sixty-five runs", sixty_five, "B0+128/64 B128+2/1 "},
        {"factor outside the planes", {row(0, 4, 16, 0), row(0, 4, 20, 9)}, ""},
        {"destination past the arena", {row(0, 4, 16, 0), row(0, 4, 62, 0)}, ""},
        // A run whose rows write its own parents stays with the executor.
        {"a run writing its left parent",
         {row(0, 4, 16, 0), row(0, 4, 2, 1), row(4, 8, 24, 0), row(4, 8, 28, 1)},
         "D0+2 B2+2/1 "},
        {"a run writing into its right parent", {row(0, 4, 16, 0), row(0, 4, 6, 0), row(8, 12, 20, 0)}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto program = compile(descriptor(c.rows));
        ASSERT_TRUE(program) << program.error().message;
        ASSERT_EQ(program->groups.size(), 1u);
        // Compilation succeeds either way; an empty optional in the group's slot is what says
        // there is no program.
        EXPECT_EQ(program->groups[0].has_value(), !c.steps.empty());
        EXPECT_EQ(steps_text(*program), c.steps);
    }
    // The two-run batch: one bundle per factor of each run.
    const std::vector<DirectContributionRow> two = {row(0, 4, 16, 0), row(0, 4, 20, 2), row(4, 8, 24, 1),
                                                    row(4, 8, 28, 1)};
    const auto program = compile(descriptor(two));
    ASSERT_TRUE(program);
    // The first run has factors 0 and 2 and so two bundles; the second uses factor 1 twice and
    // needs one, which makes three.
    ASSERT_EQ(program->bundles.size(), 3u);
    EXPECT_EQ(program->bundles[1].first_row, 1u);
    EXPECT_EQ(program->bundles[2].row_count, 2u);
}

TEST(SingletonFanout, CompilerRefusalsAndSkippedDescriptors) {
    // Two rows with the same parents form one run, so the unedited fixture compiles to a program.
    const std::vector<DirectContributionRow> pair = {row(0, 4, 16, 0), row(0, 4, 20, 1)};
    struct Case {
        const char* name;
        std::function<void(db::RowGroupDescriptor&, std::vector<DirectContributionRow>&)> edit;
        std::string outcome;  // "ok": compiled; "none": no program
    };
    // Two outcomes are kept apart: rows or handles that contradict the descriptor are an Integrity
    // error, while a group that fusing does not cover yields no program. Parent 61 fails because
    // 61 + 4 = 65 exceeds the 64 components.
    const std::vector<Case> cases = {
        {"as built", [](auto&, auto&) {}, "ok"},
        {"parent span past the arena", [](auto&, auto& r) { r[0].parent1 = 61; },
         "Integrity: direct fused fanout parent component span is incompatible with its intrinsic"},
        {"absent parent", [](auto&, auto& r) { r[1].parent1 = kDirectAbsent; },
         "Integrity: direct fused fanout parent component span is incompatible with its intrinsic"},
        {"momentum form past the planes", [](auto&, auto& r) { r[1].momentum1 = 2; },
         "Integrity: direct fused fanout momentum forms are incompatible with its intrinsic"},
        {"no raw handle", [](auto& d, auto&) { d.handle_role.reset(); },
         "Integrity: singleton fanout group has no raw contribution handle"},
        {"a closure handle", [](auto& d, auto&) { d.handle_role = DirectExecutorRole::Closure; },
         "Integrity: singleton fanout group has a non-contribution raw handle"},
        {"no metadata", [](auto& d, auto&) { d.metadata.reset(); }, "none"},
        {"no capability", [](auto& d, auto&) { d.capability.reset(); }, "none"},
        {"a closure group", [](auto& d, auto&) { d.kind = db::kDescriptorClosure; }, "none"},
        {"parameters the planes lack", [](auto& d, auto&) { d.capability->required_parameter_count = 1; }, "none"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<DirectContributionRow> rows = pair;
        db::RowGroupDescriptor d = descriptor(rows);
        c.edit(d, rows);
        // The span is taken again after the edit, so it stays right even if an edit resizes the
        // vector.
        d.rows = rows;
        const auto program = compile(d);
        std::string got = outcome(program);
        // A success is split further, because a compiled group and a skipped one both report ok.
        if (program) got = program->groups[0] ? "ok" : "none";
        EXPECT_EQ(got, c.outcome);
    }
}

// A current arena of one point whose parent currents hold distinct values;
// momenta 0 and 1 a pair of four-vectors, factors four complex numbers.
struct Planes {
    std::vector<double> cr = std::vector<double>(kCurrents), ci = std::vector<double>(kCurrents);
    std::vector<double> momentum{101.5, 3.25, -7.0, 12.0, 88.0, -4.5, 9.75, -1.25};
    // Left empty to match the parameter count of 0 that compile passes.
    std::vector<double> pr, pi;
    // Read in pairs, the factors are 1, -0.5 + 0.25i, 0.3 - 1.7i and 2i, for factor indices 0 to
    // 3.
    std::vector<double> fr{1.0, -0.5, 0.3, 0.0}, fi{0.0, 0.25, -1.7, 2.0};
    Planes() {
        // The first 16 components hold the four parent currents at 0, 4, 8 and 12. Their values
        // differ by component, so reading a wrong parent changes the result.
        for (std::uint32_t k = 0; k < 16; ++k) {
            cr[k] = 0.1 + 0.37 * k;
            ci[k] = -0.2 + 0.11 * k * k;
        }
        for (std::uint32_t k = 16; k < kCurrents; ++k) cr[k] = ci[k] = 5.0 + k;  // overwritten or added into
    }
    // The view writes through to these vectors, so the object must outlive it, and results are
    // read from cr and ci afterwards.
    intr::DirectArenaView view() { return test_support::arena_view(1, cr, ci, momentum, pr, pi, fr, fi); }
};

// The runner and the kernel take rows as raw bytes, so the rows are copied out unchanged at
// sizeof(DirectContributionRow) apiece.
std::vector<std::uint8_t> packed(std::span<const DirectContributionRow> rows) {
    std::vector<std::uint8_t> out(rows.size() * sizeof(DirectContributionRow));
    std::memcpy(out.data(), rows.data(), out.size());
    return out;
}

// A batch step holds contiguous runs of two rows or more, each cut into
// bundles of one factor; a refused batch keeps its pending runs.
TEST(SingletonFanout, BatchFlushTakesContiguousReusableRuns) {
    // Rows 0 and 1 share parents 0 and 4; rows 2 to 5 share parents 0 and 8 and carry factors 1,
    // 1, 2, 2.
    const std::vector<DirectContributionRow> rows = {row(0, 4, 8, 0),  row(0, 4, 12, 0), row(0, 8, 16, 1),
                                                     row(0, 8, 20, 1), row(0, 8, 24, 2), row(0, 8, 28, 2)};
    using Pending = std::vector<std::pair<std::uint32_t, std::uint32_t>>;
    constexpr std::string_view kScattered =
        "Integrity: singleton fanout pending runs are not contiguous reusable classes";
    // A pending run is a first row and a row count. The accepted pair covers rows 0 to 1 and 2 to
    // 5, with one bundle for the first run and two for the second. After {0, 2} the next run must
    // start at 2, so 3 leaves a gap; {4, 4} would end at 8 in a group of six rows.
    const struct {
        const char* name;
        Pending pending;
        std::string_view outcome;
        const char* steps;  // after a flush that is accepted
        std::size_t bundles;
    } cases[] = {
        {"nothing pending", {}, "ok", "", 0},
        {"two runs back to back", {{0, 2}, {2, 4}}, "ok", "B0+6/2 ", 3},
        {"a gap between runs", {{0, 2}, {3, 3}}, kScattered, "", 0},
        {"a run of one row", {{0, 1}, {1, 2}}, kScattered, "", 0},
        {"a later run out of order", {{2, 2}, {0, 2}}, kScattered, "", 0},
        {"a run past the group's rows", {{4, 4}}, "Integrity: direct fanout row range is out of bounds", "", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SingletonFanoutProgram p;
        // Work on a copy, because an accepted flush empties the list and the table's own entry is
        // needed for the comparison after a refusal.
        Pending pending = c.pending;
        const Status flushed = flush_singleton_fanout_batch(rows, pending, p.steps, p.runs, p.bundles);
        EXPECT_EQ(outcome(flushed), c.outcome);
        if (!flushed) {
            EXPECT_EQ(pending, c.pending);
            continue;
        }
        EXPECT_TRUE(pending.empty());
        EXPECT_EQ(steps_text(p), c.steps);
        EXPECT_EQ(p.bundles.size(), c.bundles);
    }
    std::vector<db::FusedFanoutRun> runs;
    std::vector<db::FusedFanoutBundle> bundles;
    // The start plus two rows wraps around 64 bits, and the refusal comes before a run or bundle
    // is appended.
    EXPECT_EQ(outcome(push_fanout_run(rows, UINT64_MAX, 2, runs, bundles)),
              "Integrity: direct fanout row range overflows usize");
    EXPECT_TRUE(runs.empty() && bundles.empty());
}

TEST(SingletonFanout, OnePointRunWritesTheKernelsBits) {
    struct Case {
        const char* name;
        std::vector<DirectContributionRow> rows;
        std::string steps;
    };
    // In the first case rows 0 and 2 both go to destination 16: the first overwrites and the later
    // one adds, so the result depends on keeping row order.
    const std::vector<Case> cases = {
        // Runs with factors 1, a general one, an imaginary one and
        // -0.5 + 0.25i, initialising and accumulating rows, singles between.
        {"runs and singles",
         {row(0, 4, 16, 0, 1), row(0, 4, 20, 1, 1), row(0, 4, 16, 2), row(4, 8, 24, 3, 1), row(8, 12, 28, 2, 1),
          row(8, 12, 32, 2, 1), row(8, 12, 24, 1), row(12, 0, 36, 0, 1)},
         "B0+3/1 D3+1 B4+3/1 D7+1 "},
        // The second row overwrites the run's right parent: the third must
        // read the new parent, as the kernel and a batch of points do.
        {"a run writing its own parent",
         {row(0, 4, 16, 0, 1), row(0, 4, 4, 1, 1), row(0, 4, 20, 2), row(8, 12, 24, 3, 1), row(8, 12, 28, 2)},
         "D0+3 B3+2/1 "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const db::RowGroupDescriptor d = descriptor(c.rows);
        const auto program = compile(d);
        ASSERT_TRUE(program) << program.error().message;
        EXPECT_EQ(steps_text(*program), c.steps);
        const std::vector<std::uint8_t> bytes = packed(c.rows);

        // Two identically filled arenas, one for the fused steps and one for the plain kernel.
        Planes fused, plain;
        const auto ran = run_singleton_fanout_steps(*program, 0, bytes.data(), c.rows.size(), fused.view());
        ASSERT_TRUE(ran) << ran.error().message;
        EXPECT_TRUE(*ran);
        ASSERT_EQ(intr::color_ordered_three_vector_kernel(&kScale, bytes.data(),
                                                          static_cast<std::uint32_t>(c.rows.size()), 1, plain.view()),
                  0u);
        // Comparing bit patterns also tells 0.0 from -0.0, which == does not. The loop covers the
        // whole arena, so a stray write outside the destinations shows up too.
        for (std::uint32_t k = 0; k < kCurrents; ++k) {
            EXPECT_EQ(std::bit_cast<std::uint64_t>(fused.cr[k]), std::bit_cast<std::uint64_t>(plain.cr[k])) << k;
            EXPECT_EQ(std::bit_cast<std::uint64_t>(fused.ci[k]), std::bit_cast<std::uint64_t>(plain.ci[k])) << k;
        }
        // Component 16 starts at 5 + 16 = 21. Without this check, two runs that both wrote nothing
        // would pass.
        EXPECT_NE(fused.cr[16], 21.0);  // the rows wrote
    }
    const std::vector<DirectContributionRow> rows = {
        row(0, 4, 16, 0, 1),  row(0, 4, 20, 1, 1),  row(0, 4, 16, 2),  row(4, 8, 24, 3, 1),
        row(8, 12, 28, 2, 1), row(8, 12, 32, 2, 1), row(8, 12, 24, 1), row(12, 0, 36, 0, 1),
    };
    const auto program = compile(descriptor(rows));
    ASSERT_TRUE(program);
    const std::vector<std::uint8_t> bytes = packed(rows);

    // A descriptor without a program is the caller's to run.
    Planes untouched;
    // The program has one group, at index 0, so index 1 has no steps. The runner answers with a
    // successful false and leaves the arena untouched.
    const auto none = run_singleton_fanout_steps(*program, 1, bytes.data(), rows.size(), untouched.view());
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);
    EXPECT_EQ(untouched.cr[16], 21.0);
}

TEST(SingletonFanout, RunnerRefusesAProgramThatNoLongerFitsItsRows) {
    const std::vector<DirectContributionRow> rows = {row(0, 4, 16, 0, 1), row(0, 4, 20, 1, 1), row(8, 12, 24, 0, 1)};
    const auto compiled = compile(descriptor(rows));
    ASSERT_TRUE(compiled);
    // The edits below address steps, runs and bundles by index, so the layout is pinned first: one
    // batch of two rows, then one direct row.
    ASSERT_EQ(steps_text(*compiled), "B0+2/1 D2+1 ");
    const std::vector<std::uint8_t> bytes = packed(rows);
    struct Case {
        const char* name;
        std::function<void(SingletonFanoutProgram&, std::uint64_t&)> edit;
        std::string outcome;
    };
    // An edit breaks one rule of the compiled tables. The batch ends at row 2, so a second step
    // starting at 3 leaves a gap, and two direct rows from there would end at 4 in a group of
    // three. For the coverage overflow, 2 + 4294967295 no longer fits 32 bits.
    const std::vector<Case> cases = {
        {"as compiled", [](auto&, auto&) {}, "ok"},
        {"rows changed", [](auto&, std::uint64_t& n) { n = 2; },
         "Integrity: singleton fanout rows changed after cold compilation"},
        {"step range wraps", [](auto& p, auto&) { p.groups[0]->step_start = UINT64_MAX; },
         "Integrity: singleton fanout step range overflows"},
        {"step range past the table", [](auto& p, auto&) { p.groups[0]->step_count = 3; },
         "Integrity: singleton fanout step range is out of bounds"},
        {"handle of another role", [](auto& p, auto&) { p.groups[0]->raw_handle_role = DirectExecutorRole::Closure; },
         "Integrity: singleton fanout raw handle changed role"},
        {"a gap between steps", [](auto& p, auto&) { p.steps[1].row_start = 3; },
         "Integrity: singleton fanout steps do not continuously cover their row group"},
        {"run range wraps", [](auto& p, auto&) { p.steps[0].run_start = UINT64_MAX; },
         "Integrity: singleton fanout run range overflows"},
        {"run range past the table", [](auto& p, auto&) { p.steps[0].run_count = 2; },
         "Integrity: singleton fanout run range is out of bounds"},
        {"direct rows past the group", [](auto& p, auto&) { p.steps[1].row_count = 2; },
         "Integrity: singleton fanout direct range is out of bounds"},
        {"coverage wraps", [](auto& p, auto&) { p.steps[1] = {kSingletonBatchStep, 2, UINT32_MAX, 1, 0}; },
         "Integrity: singleton fanout step coverage overflows u32"},
        {"steps end short", [](auto& p, auto&) { p.groups[0]->step_count = 1; },
         "Integrity: singleton fanout steps do not cover their row group"},
        {"run past the batch rows", [](auto& p, auto&) { p.runs[0].row_count = 4; },
         "Integrity: fused fanout row range is out of bounds"},
        {"bundle past the batch rows", [](auto& p, auto&) { p.bundles[1].row_count = 3; },
         "Integrity: fused fanout bundle row range is out of bounds"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh copy for each case, so that one edit does not carry over to the next.
        SingletonFanoutProgram program = *compiled;
        std::uint64_t n = rows.size();
        c.edit(program, n);
        Planes planes;
        EXPECT_EQ(outcome(run_singleton_fanout_steps(program, 0, bytes.data(), n, planes.view())), c.outcome);
    }
}

}  // namespace
}  // namespace corvesta::recurrence::direct_runtime
