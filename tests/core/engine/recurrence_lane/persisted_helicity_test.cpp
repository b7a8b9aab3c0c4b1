#include "core/engine/recurrence_lane/persisted_helicity.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <set>
#include <functional>
#include <limits>

#include "tests/core/recurrence/direct_helicity_dispatch/helicity_dispatch_fixture.hpp"
#include "tests/core/recurrence/direct_plan/direct_plan_fixture.hpp"

namespace corvesta::recurrence_lane {
namespace {

namespace intr = direct_arena::intrinsics;
namespace otf = on_the_fly;

// Kernels of the fixture plan's three groups over its arena: the
// contribution adds its parents' components into its destination, the
// finalization does nothing, the closure writes amplitude = left + i right
// (first components).  Each counts its calls in the context.
struct Calls {
    // The executors carry a pointer to this struct as their context, so a test can read the counts
    // or change closure_status between tiles. A non-zero status makes the closure kernel fail.
    int contribution = 0, finalization = 0, closure = 0;
    std::uint32_t closure_status = 0;
};

// Copies row r out of an untyped table whose rows lie sizeof(Row) bytes apart. The memcpy avoids
// reading through a cast pointer, which would depend on the table's alignment and type.
template <class Row>
Row row_at(const void* rows, std::uint32_t r) {
    Row row;
    std::memcpy(&row, static_cast<const std::uint8_t*>(rows) + r * sizeof(Row), sizeof(Row));
    return row;
}

std::uint32_t contribution_kernel(const void* context, const void* rows, std::uint32_t count, std::uint32_t n,
                                  intr::DirectArenaView v) {
    // The context arrives as pointer to const, but the Calls object behind it is not const, so
    // casting that away and counting is well defined.
    ++static_cast<Calls*>(const_cast<void*>(context))->contribution;
    for (std::uint32_t r = 0; r < count; ++r) {
        const auto row = row_at<intr::ContributionRow>(rows, r);
        // A current has four components in consecutive rows of the plane, each row pitch values
        // apart. The real plane alone is summed, and the destination is overwritten, so running a
        // tile again does not build up old sums.
        for (std::uint32_t c = 0; c < 4; ++c)
            for (std::uint32_t p = 0; p < n; ++p)
                v.current_real[(row.destination + c) * v.pitch + p] =
                    v.current_real[(row.left + c) * v.pitch + p] + v.current_real[(row.right + c) * v.pitch + p];
    }
    return 0;
}
// Leaves the currents as the contribution wrote them and reports success with status 0; its count
// shows that the group was still scheduled.
std::uint32_t finalization_kernel(const void* context, const void*, std::uint32_t, std::uint32_t,
                                  intr::DirectArenaView) {
    ++static_cast<Calls*>(const_cast<void*>(context))->finalization;
    return 0;
}
std::uint32_t closure_kernel(const void* context, const void* rows, std::uint32_t count, std::uint32_t n,
                             intr::DirectArenaView v) {
    Calls& calls = *static_cast<Calls*>(const_cast<void*>(context));
    ++calls.closure;
    // The call is counted first and the failure returned before any amplitude is written. The lane
    // reports the status in its error text, which the refusals check with the value 7.
    if (calls.closure_status != 0) return calls.closure_status;
    for (std::uint32_t r = 0; r < count; ++r) {
        const auto row = row_at<intr::ClosureReduceRow>(rows, r);
        for (std::uint32_t p = 0; p < n; ++p) {
            // The row's left and right fields index single components, not whole currents, so no
            // component offset is added here as in the contribution kernel.
            v.amplitude_real[row.amplitude_component * v.pitch + p] = v.current_real[row.left_component * v.pitch + p];
            v.amplitude_imag[row.amplitude_component * v.pitch + p] = v.current_real[row.right_component * v.pitch + p];
        }
    }
    return 0;
}

// The fixture's all-flow-union plan as a companion of a one-group colour
// contraction (|A|^2 per point); the source fill writes the energy of each
// source's momentum form into the first component of its current.
struct World {
    // The plan is declared first because the dispatch is initialised from it. The companion then
    // keeps pointers to both, the executors point at calls and the source fill captures this, so a
    // World must stay where it was built and not be copied or moved.
    DirectRecurrencePlan plan = DirectRecurrencePlan::from_parts(test::all_flow_union_parts()).value();
    DirectHelicityDispatch dispatch = test::all_flow_union_dispatch(plan);
    Calls calls;
    int source_fills = 0;
    ContractedColorLane contracted;
    PersistedHelicityLane companion;
    std::vector<physics::Helicity> helicities;

    World() {
        // A single entry of weight 1 pairs local group 0 with itself, which makes the colour sum
        // the squared modulus of the one amplitude.
        contracted.contraction.storage = ColorStorage::Repeated;
        contracted.contraction.entries = {ColorContractionEntry{{1.0, 0.0}, 1.0, 0, 0, 0}};
        companion.plan = &plan;
        companion.dispatch = &dispatch;
        companion.view = PersistedPrimaryColorView{{0}, {0}};
        // Slot 0 has no loaded executor: the sources are filled by the callback below. The
        // remaining slots hold the contribution, finalization and closure kernels.
        companion.executors.roles = {0, 1, 2, 3};
        companion.executors.executors = {std::nullopt, otf::LoadedDirectExecutor{&contribution_kernel, &calls},
                                         otf::LoadedDirectExecutor{&finalization_kernel, &calls},
                                         otf::LoadedDirectExecutor{&closure_kernel, &calls}};
        companion.source_fill = [this](const otf::PersistedActiveFamily& family, const intr::DirectArenaView& v,
                                       std::uint32_t n) -> Status {
            ++source_fills;
            const DirectRecurrencePlanParts& p = plan.parts();
            // A family covers a contiguous range of source selections. Each selection names a
            // dispatch variant, and the variant names the source row that holds the destination
            // and the momentum form.
            for (std::uint64_t s = family.source_selection_start;
                 s < family.source_selection_start + family.source_selection_count; ++s) {
                const DirectSourceRow& row =
                    p.sources[p.source_dispatch_variants[p.resolved_source_selections[s].variant].source_row];
                // All four real components receive the same energy, read from component 0 of the
                // row's momentum form. Currents and momenta have separate pitches, so the two
                // indices must not share one.
                for (std::uint32_t c = 0; c < 4; ++c)
                    for (std::uint32_t q = 0; q < n; ++q)
                        v.current_real[(row.destination + c) * v.pitch + q] =
                            v.momentum[(row.momentum_form * 4) * v.momentum_pitch + q];
            }
            return {};
        };
        // The one public helicity has coefficient 0.5. With the normalization 3 used by tile()
        // each squared amplitude is scaled by 1.5.
        physics::Helicity h;
        h.id = "h0";
        h.computed = true;
        h.coefficient = 0.5;
        helicities.push_back(h);
        // Three parameters of 0.25 in both planes. Loading them here gives the companion a
        // parameter version before the first tile; the tests on changed values start from these
        // numbers.
        std::vector<double> parameters(3, 0.25);
        EXPECT_TRUE(refresh_persisted_helicity_parameters(&companion, parameters, parameters));
    }

    // Point-major momenta: leg 0 has energy 1 + p, leg 1 energy 2 + 3 p.
    static std::vector<double> momenta(std::uint32_t n) {
        // The value of leg l at point p starts at (p * 2 + l) * 4, energy first. Point 2 therefore
        // has energy 3 at index 16 and energy 8 at index 20; the momentum components stay zero.
        std::vector<double> m(n * 2 * 4, 0.0);
        for (std::uint32_t p = 0; p < n; ++p) {
            m[(p * 2 + 0) * 4] = 1.0 + p;
            m[(p * 2 + 1) * 4] = 2.0 + 3.0 * p;
        }
        return m;
    }
    static double expected(std::uint32_t p, double scale) {
        // The amplitude is (e0 + e1) + i e0. Point 0 has energies 1 and 2, so 9 + 1 = 10, or 15 at
        // scale 1.5; point 1 has 2 and 5, so 49 + 4 = 53, or 79.5. The fused form matches the
        // reducer's arithmetic, which lets the tests compare exactly.
        const double e0 = 1.0 + p, e1 = 2.0 + 3.0 * p;
        return std::fma(e0 + e1, e0 + e1, e0 * e0) * scale;
    }
    Status tile(std::uint32_t n, std::vector<double>& out, std::uint64_t base = 0,
                std::optional<PersistedTileCounts>* counts = nullptr) {
        // Runs one tile with normalization 3 and adds its totals to out from index base on.
        // Passing a counts pointer turns profiling on for this tile; by default it is off.
        const std::vector<double> m = momenta(n);
        const PersistedTileRequest request{m, n, 0, 0, 3.0, counts};
        return execute_persisted_helicity_tile(&contracted, &companion, helicities, request,
                                               PointTotalColorSink{out, base});
    }
};

// Follows one companion through a first tile, a shorter one and a larger one, then compares with a
// fresh companion on a single point.
TEST(PersistedHelicityTile, RunsTheFamilyAndContractsItsAmplitudes) {
    World w;
    std::vector<double> out(12, 0.0);
    ASSERT_TRUE(w.tile(5, out, 2));
    // The five totals occupy indices 2 to 6, starting with 15 and 79.5. The zeros checked at 0 and
    // 7 show that the tile stays within its range.
    for (std::uint32_t p = 0; p < 5; ++p) EXPECT_EQ(out[2 + p], World::expected(p, 0.5 * 3.0)) << p;
    EXPECT_EQ(out[0], 0.0);
    EXPECT_EQ(out[7], 0.0);
    EXPECT_EQ(w.calls.contribution, 1);
    EXPECT_EQ(w.calls.finalization, 1);
    EXPECT_EQ(w.calls.closure, 1);
    EXPECT_EQ(w.source_fills, 1);
    // The tile was not profiled, so no counters are kept, though the workspace is bound and the
    // companion is marked warm.
    EXPECT_FALSE(w.companion.last_counters);
    EXPECT_TRUE(w.companion.workspace_bound);
    EXPECT_TRUE(w.companion.warm);
    const auto& workspace = w.companion.state.family()->workspace;
    // Equal versions mean that the workspace holds the current parameters; the arena value read
    // next confirms that they were copied in.
    EXPECT_EQ(workspace.loaded_parameter_version, w.companion.parameter_version);
    EXPECT_EQ(workspace.arena().parameter_real.as_slice()[1], 0.25);

    // A second, shorter tile reuses the family and adds into the output;
    // a larger one grows the workspace.  Values of earlier tiles stay.
    ASSERT_TRUE(w.tile(3, out, 0));
    // The sink adds. Index 2 already held 15 from the first tile's point 0 and now gains 195 from
    // point 2, giving 210, while indices 0 and 1 were still zero.
    for (std::uint32_t p = 0; p < 3; ++p)
        EXPECT_EQ(out[p], World::expected(p, 1.5) + (p >= 2 ? World::expected(p - 2, 1.5) : 0.0));
    std::vector<double> wide(20, 0.0);
    ASSERT_TRUE(w.tile(20, wide));
    // Twenty points exceed the five of the first tile, so the workspace had to grow while the
    // family was kept.
    EXPECT_EQ(w.companion.state.family()->workspace.tile_points(), 20u);
    for (std::uint32_t p = 0; p < 20; ++p) EXPECT_EQ(wide[p], World::expected(p, 1.5));
    // One point: the single-point workspace of a fresh family, same value.
    World one;
    std::vector<double> single(1, 0.0);
    ASSERT_TRUE(one.tile(1, single));
    // A new World is needed because the workspace above is already sized for twenty points; only a
    // family first used with one point shows the stride of 1.
    EXPECT_EQ(one.companion.state.family()->workspace.stride(), 1u);
    EXPECT_EQ(single[0], World::expected(0, 1.5));
}

// The one-point road: a tile of one point offers each contribution group to
// the family's fanout program and a wider tile never does. A program that
// no longer fits its group shows which tiles consult it.
TEST(PersistedHelicityTile, OnlyAOnePointTileRunsTheFanoutProgram) {
    // Both widths get the same damaged fanout program, so the different outcome comes from the
    // tile width alone.
    for (const std::uint32_t n : {1u, 3u}) {
        SCOPED_TRACE("points " + std::to_string(n));
        World w;
        std::vector<double> out(n, 0.0);
        // The first tile builds the family; before it there would be no groups to edit. The
        // reference taken below stays useful because the second tile reuses that family.
        ASSERT_TRUE(w.tile(n, out));
        otf::PersistedActiveFamily& family = *w.companion.state.family();
        std::optional<std::size_t> contribution;
        // Looks for a contribution group that has a loaded executor, since only such a group can
        // show a kernel call in the counter.
        for (std::size_t i = 0; i < family.groups.size(); ++i)
            if (family.groups[i].role == DirectExecutorRole::Contribution && family.executors[i]) contribution = i;
        ASSERT_TRUE(contribution);
        // Makes the index valid even if the family holds fewer programs than groups. Resizing
        // keeps the programs that are already there.
        family.fanouts.groups.resize(family.groups.size());
        recurrence::direct_runtime::SingletonFanoutGroup stale;
        // One row more than the group has, so the program fails its row count check as soon as it
        // is consulted.
        stale.row_count = static_cast<std::uint32_t>(family.groups[*contribution].rows.size()) + 1;
        family.fanouts.groups[*contribution] = stale;
        const int calls = w.calls.contribution;
        const Status st = w.tile(n, out);
        // At one point the mismatch is found before the contribution kernel runs, so its count
        // stays put. The wider tile ignores the program and calls the kernel once more.
        if (n == 1) {
            ASSERT_FALSE(st);
            EXPECT_EQ(st.error().kind, CorvestaErrorKind::Integrity);
            EXPECT_EQ(st.error().message, "singleton fanout rows changed after cold compilation");
            EXPECT_EQ(w.calls.contribution, calls);
        } else {
            ASSERT_TRUE(st) << st.error().message;
            EXPECT_EQ(w.calls.contribution, calls + 1);
        }
    }
}

// Profiling is chosen per tile: a counts pointer fills the companion's counters, and the next tile
// without one clears them again.
TEST(PersistedHelicityTile, CountersOfAProfiledTile) {
    World w;
    std::vector<double> out(4, 0.0);
    std::optional<PersistedTileCounts> counts;
    ASSERT_TRUE(w.tile(4, out, 0, &counts));
    ASSERT_TRUE(w.companion.last_counters);
    // The last counter is 0 here because this tile had to build the workspace; the second tile
    // finds it ready and reports 1.
    EXPECT_EQ(*w.companion.last_counters, (PersistedExecutionCounters{2, 1, 1, 1, 1, 1, 1, 0}));
    ASSERT_TRUE(counts);
    EXPECT_EQ(counts->calls[3], 1u);
    ASSERT_TRUE(w.tile(4, out, 0, &counts));
    EXPECT_EQ((*w.companion.last_counters)[7], 1u);  // the family's workspace was reused
    ASSERT_TRUE(w.tile(4, out, 0));
    EXPECT_FALSE(w.companion.last_counters);
}

// The version rises only when a value differs, and the workspace reloads its parameters when its
// own version falls behind.
TEST(PersistedHelicityTile, ParametersLoadOnlyWhenTheyChange) {
    World w;
    // These are the values that the fixture loaded, so the first refresh finds no difference and
    // keeps the version.
    std::vector<double> real(3, 0.25), imaginary(3, 0.25);
    const std::uint64_t version = w.companion.parameter_version;
    ASSERT_TRUE(refresh_persisted_helicity_parameters(&w.companion, real, imaginary));
    EXPECT_EQ(w.companion.parameter_version, version);
    real[0] = 0.0;
    ASSERT_TRUE(refresh_persisted_helicity_parameters(&w.companion, real, imaginary));
    EXPECT_EQ(w.companion.parameter_version, version + 1);
    real[0] = -0.0;  // equal as a number
    ASSERT_TRUE(refresh_persisted_helicity_parameters(&w.companion, real, imaginary));
    EXPECT_EQ(w.companion.parameter_version, version + 1);

    // The workspace is first filled by this tile, with the value 0 set above. The change to 7 then
    // reaches an existing workspace, which shows that a newer version triggers a reload.
    std::vector<double> out(2, 0.0);
    ASSERT_TRUE(w.tile(2, out));
    EXPECT_EQ(w.companion.state.family()->workspace.arena().parameter_real.as_slice()[0], 0.0);
    real[0] = 7.0;
    ASSERT_TRUE(refresh_persisted_helicity_parameters(&w.companion, real, imaginary));
    ASSERT_TRUE(w.tile(2, out));
    EXPECT_EQ(w.companion.state.family()->workspace.arena().parameter_real.as_slice()[0], 7.0);

    // A fatal assertion in a lambda returns from the lambda alone, so one failed check does not
    // stop those after it.
    const auto expect = [](const Status& st, CorvestaErrorKind kind, const std::string& message) {
        ASSERT_FALSE(st);
        EXPECT_EQ(st.error().kind, kind);
        EXPECT_EQ(st.error().message, message);
    };
    expect(refresh_persisted_helicity_parameters(nullptr, real, imaginary), CorvestaErrorKind::Internal,
           "persisted helicity companion disappeared");
    expect(refresh_persisted_helicity_parameters(&w.companion, real, std::span<const double>(imaginary).first(2)),
           CorvestaErrorKind::InvalidArgument,
           "on-the-fly recurrence: persisted helicity parameter planes have different lengths");
    // The lengths agree again here, so the refusal comes from the value check, which covers the
    // imaginary plane too.
    imaginary[2] = std::numeric_limits<double>::quiet_NaN();
    expect(refresh_persisted_helicity_parameters(&w.companion, real, imaginary), CorvestaErrorKind::InvalidArgument,
           "on-the-fly recurrence: persisted helicity parameter value is not finite");
    // The new value has to differ from the 0.25 held by the companion. Unchanged parameters need
    // no new version, and the limit at the largest 64-bit number would not be reached.
    imaginary[2] = 1.0;
    w.companion.parameter_version = UINT64_MAX;
    expect(refresh_persisted_helicity_parameters(&w.companion, real, imaginary), CorvestaErrorKind::InvalidArgument,
           "on-the-fly recurrence: persisted helicity parameter version exceeds u64");
}

// Each row spoils one part of a fresh fixture and expects the matching error. The zero coefficient
// is given as -0.0, so the check must compare it as a number.
TEST(PersistedHelicityTile, Refusals) {
    const struct {
        const char* label;
        std::function<void(World&)> edit;
        CorvestaErrorKind kind;
        std::string message;
    } rows[] = {
        {"no primary view", [](World& w) { w.companion.view.reset(); }, CorvestaErrorKind::Integrity,
         "persisted helicity companion has no primary local-color view"},
        {"a structural-zero helicity", [](World& w) { w.helicities[0].structural_zero = true; },
         CorvestaErrorKind::Internal, "structural-zero helicity reached persisted color contraction"},
        {"a zero coefficient", [](World& w) { w.helicities[0].coefficient = -0.0; }, CorvestaErrorKind::Internal,
         "structural-zero helicity reached persisted color contraction"},
        {"an absent public helicity", [](World& w) { w.helicities.clear(); }, CorvestaErrorKind::Integrity,
         "persisted selector references an absent public helicity"},
        {"a failing closure kernel", [](World& w) { w.calls.closure_status = 7; }, CorvestaErrorKind::Evaluation,
         "direct recurrence Closure executor 3 returned status 7"},
        {"no source executor", [](World& w) { w.companion.source_fill = nullptr; }, CorvestaErrorKind::Integrity,
         "on-the-fly recurrence: persisted helicity family has no source executor"},
        {"parameters of another length", [](World& w) { w.companion.parameters.pop_back(); },
         CorvestaErrorKind::InvalidArgument,
         "on-the-fly recurrence: persisted helicity received 2 parameters, expected 3"},
        {"a resolved helicity the plan lacks", [](World&) {}, CorvestaErrorKind::InvalidArgument,
         "on-the-fly recurrence: persisted resolved helicity is outside the auxiliary plan"},
    };
    // The loop runs by index because the last row edits nothing: its fault lies in the request,
    // which asks for resolved helicity 1 there and 0 elsewhere. A new row must go before it.
    for (std::size_t i = 0; i < std::size(rows); ++i) {
        const auto& row = rows[i];
        SCOPED_TRACE(row.label);
        World w;
        row.edit(w);
        std::vector<double> out(3, 0.0);
        const std::vector<double> m = World::momenta(3);
        const PersistedTileRequest request{m, 3, 0, i + 1 == std::size(rows) ? 1u : 0u, 1.0, nullptr};
        const Status st = execute_persisted_helicity_tile(&w.contracted, &w.companion, w.helicities, request,
                                                          PointTotalColorSink{out, 0});
        // Stops the test at the first accepted row, since a successful status has no error to read
        // below.
        ASSERT_FALSE(st);
        EXPECT_EQ(st.error().kind, row.kind);
        EXPECT_EQ(st.error().message, row.message);
    }
    // A missing contracted lane is a null argument, which an edit of the fixture cannot produce,
    // so this case has its own call.
    World w;
    std::vector<double> out(3, 0.0);
    const std::vector<double> m = World::momenta(3);
    const Status lost = execute_persisted_helicity_tile(nullptr, &w.companion, w.helicities, {m, 3, 0, 0, 1.0, nullptr},
                                                        PointTotalColorSink{out, 0});
    ASSERT_FALSE(lost);
    EXPECT_EQ(lost.error().kind, CorvestaErrorKind::Internal);
    EXPECT_EQ(lost.error().message, "persisted helicity companion lost its contracted recurrence lane");
}

// Both twins over a batch of 10 points in tiles of 4: the same values, the
// profiled one at its sink's stride and position, with the tiles' work.
TEST(PersistedHelicityFamily, PlainAndProfiledTwins) {
    World w;
    // Ten points in tiles of four run as 4, 4 and 2, so the last tile is shorter than the
    // workspace.
    const std::uint64_t points = 10;
    std::vector<double> staged;
    std::uint64_t staged_tiles = 0;
    // The callback fills one tile starting at batch point first. Its span refers to the shared
    // buffer, which the next call overwrites, so a tile's momenta are valid only until the
    // following tile is staged.
    const PersistedTiling tiling{points, 4,
                                 [&](std::uint64_t first, std::uint64_t n) -> Result<std::span<const double>> {
                                     ++staged_tiles;
                                     staged.assign(n * 2 * 4, 0.0);
                                     for (std::uint64_t p = 0; p < n; ++p) {
                                         // Energies follow the position in the batch, not in the
                                         // tile. The last tile starts at point 8 with energies 9
                                         // and 26, so a wrong offset would change the totals.
                                         staged[(p * 2) * 4] = 1.0 + static_cast<double>(first + p);
                                         staged[(p * 2 + 1) * 4] = 2.0 + 3.0 * static_cast<double>(first + p);
                                     }
                                     return std::span<const double>(staged);
                                 }};
    std::vector<double> out(points, 0.0);
    ASSERT_TRUE(execute_persisted_helicity_family(&w.contracted, &w.companion, w.helicities, tiling, 0, 0, 3.0, out));
    EXPECT_EQ(staged_tiles, 3u);
    EXPECT_EQ(w.calls.closure, 3);
    for (std::uint32_t p = 0; p < points; ++p) EXPECT_EQ(out[p], World::expected(p, 1.5)) << p;
    // The workspace keeps the full tile size of four, although the batch has ten points and its
    // last tile two.
    EXPECT_EQ(w.companion.state.family()->workspace.tile_points(), 4u);

    // Three values per point: the sink writes column 1, so point p goes to p * 3 + 1 and column 0
    // must stay zero. The plain results serve as the expectation, compared exactly.
    std::vector<double> values(points * 3, 0.0);
    const auto profile = execute_persisted_helicity_family_profiled(
        &w.contracted, &w.companion, w.helicities, tiling, 0, 0, 3.0, PersistedResolvedSink{values, 3, 1, 0},
        PersistedProfileTimes{std::chrono::steady_clock::now(), {}});
    ASSERT_TRUE(profile) << profile.error().message;
    for (std::uint32_t p = 0; p < points; ++p) {
        EXPECT_EQ(values[p * 3 + 1], out[p]) << p;
        EXPECT_EQ(values[p * 3], 0.0);
    }
    // The profile adds up over the three tiles: one source call and two source rows in each make 3
    // calls and 6 rows.
    EXPECT_EQ(profile->recurrence_schedule_execution_count, 3u);
    EXPECT_EQ(profile->recurrence_union_schedule_execution_count, 3u);
    EXPECT_EQ(profile->recurrence_source_call_count, 3u);
    EXPECT_EQ(profile->recurrence_source_row_count, 6u);
    EXPECT_EQ(profile->recurrence_union_source_row_count, 6u);
    EXPECT_EQ(profile->recurrence_contribution_call_count, 3u);
    EXPECT_EQ(profile->recurrence_closure_row_count, 3u);
    // Twelve momentum values per point, 120 for the batch. The short last tile counts its two
    // points, not the four it has room for.
    EXPECT_EQ(profile->recurrence_momentum_scalar_value_count, 3u * 4u * points);

    // No points: nothing staged, nothing run.
    std::vector<double> none;
    // Uses the same staging callback, so the counter reset below would still notice a tile being
    // staged.
    const PersistedTiling empty{0, 4, tiling.stage};
    staged_tiles = 0;
    ASSERT_TRUE(execute_persisted_helicity_family(&w.contracted, &w.companion, w.helicities, empty, 0, 0, 3.0, none));
    EXPECT_EQ(staged_tiles, 0u);
}

// Checks which selections take the persisted route: exactly one helicity, no colour selection, a
// companion and a contracted lane. A single helicity that contributes nothing is routed as zero,
// and other selections fall back to the general route.
TEST(PersistedHelicityFamily, SingletonClassification) {
    World w;
    // The map covers public helicities 0 and 1. The third one, created below, has no entry on
    // purpose and serves the out-of-range case at the end.
    w.companion.family_of_public_helicity = {0, 0};
    physics::ResolvedPhysics physics;
    for (int i = 0; i < 3; ++i) {
        physics::Helicity h;
        h.id = "h" + std::to_string(i);
        h.index = static_cast<std::uint64_t>(i);
        h.computed = true;
        h.coefficient = 1.0;
        physics.physics.helicities.push_back(h);
        physics.helicity_index_by_id[h.id] = static_cast<std::uint64_t>(i);
    }
    physics.physics.helicities[1].structural_zero = true;
    using Kind = SingletonHelicityRoute::Kind;
    // The rows keep pointers to these sets, so the sets are named objects that live as long as the
    // table.
    const std::set<std::string> h0{"h0"}, h1{"h1"}, h2{"h2"}, both{"h0", "h2"}, unknown{"h9"};
    const struct {
        const char* label;
        const PersistedHelicityLane* companion;
        bool contracted;
        const std::set<std::string>* helicities;
        bool colors;
        Kind kind;
    } rows[] = {
        {"one helicity", &w.companion, true, &h0, false, Kind::Persisted},
        {"a structural zero", &w.companion, true, &h1, false, Kind::Zero},
        {"two helicities", &w.companion, true, &both, false, Kind::General},
        {"no selection", &w.companion, true, nullptr, false, Kind::General},
        {"a colour selection", &w.companion, true, &h0, true, Kind::General},
        {"no companion", nullptr, true, &h0, false, Kind::General},
        {"leading colour", &w.companion, false, &h0, false, Kind::General},
    };
    // The pair h0 and h2 is classed as general without an error, so the size of the selection is
    // decided before h2 is looked up in the family map.
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        const auto route =
            classify_singleton_recurrence_helicity(row.companion, row.contracted, physics, row.helicities, row.colors);
        ASSERT_TRUE(route) << route.error().message;
        EXPECT_EQ(route->kind, row.kind);
    }
    // NaN does not compare equal to zero, so the helicity keeps its persisted route and is not
    // silently dropped. A coefficient of exactly 0 gives the zero route even without the
    // structural-zero mark.
    physics.physics.helicities[0].coefficient = std::nan("");
    EXPECT_EQ(classify_singleton_recurrence_helicity(&w.companion, true, physics, &h0, false)->kind, Kind::Persisted);
    physics.physics.helicities[0].coefficient = 0.0;
    EXPECT_EQ(classify_singleton_recurrence_helicity(&w.companion, true, physics, &h0, false)->kind, Kind::Zero);
    // Index 2 lies past the two-entry map, which counts as an integrity error of the companion. An
    // id that the physics does not know, as in the next case, is a selector error instead.
    const auto outside = classify_singleton_recurrence_helicity(&w.companion, true, physics, &h2, false);
    ASSERT_FALSE(outside);
    EXPECT_EQ(outside.error().kind, CorvestaErrorKind::Integrity);
    EXPECT_EQ(outside.error().message, "persisted selector public helicity is outside its resolved map");
    const auto missing = classify_singleton_recurrence_helicity(&w.companion, true, physics, &unknown, false);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind, CorvestaErrorKind::Selector);
    EXPECT_EQ(missing.error().message, "unknown resolved helicity id h9");
}

}  // namespace
}  // namespace corvesta::recurrence_lane
