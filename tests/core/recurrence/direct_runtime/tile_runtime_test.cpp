// The tile road of the direct runtime: point-count and momentum-length
// errors, kernel statuses reported with role and executor, the cold proof
// of row indexes, the source kernel against the wave functions, and a fuzz
// of crafted programs (run under the sanitizers) that must be refused or run
// without touching memory outside the arena.
#include "core/recurrence/direct_runtime/tile_runtime.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <functional>
#include <random>

#include "core/recurrence/direct_backend/source_kernels.hpp"
#include "core/recurrence/direct_runtime/workspace_budget.hpp"
#include "core/wavefunctions/wavefunctions.hpp"
#include "tests/core/recurrence/direct_runtime/direct_tile_program.hpp"
#include "tests/support/refusal_table.hpp"

namespace corvesta::recurrence::direct_runtime {
namespace {
namespace intr = direct_arena::intrinsics;
namespace db = direct_backend;

template <class Row>
std::vector<std::uint8_t> bytes_of(const std::vector<Row>& rows) {
    std::vector<std::uint8_t> out(rows.size() * sizeof(Row));
    std::memcpy(out.data(), rows.data(), out.size());
    return out;
}

DirectTileRowGroup make_group(DirectExecutorRole role, std::uint32_t id, intr::DirectExecutorEntry entry,
                              const void* context, DirectRowLayout layout, std::uint32_t widths = 0,
                              bool momenta = false) {
    DirectTileRowGroup g;
    g.role = role;
    g.executor_id = id;
    g.entry = entry;
    g.context = context;
    g.layout = layout;
    g.left_width = g.right_width = g.destination_width = widths;
    g.uses_momenta = momenta;
    return g;
}

// Three massless vector sources (legs 0..2), one three-vector contribution
// J01 into components 12..15, a vector propagator on it and a closure of
// J01 with leg 2 into amplitude 0.
struct Fixture {
    db::SourceBindingEntry bindings[3];
    db::SourceBindingTable table{};
    db::SourceBindingTables tables{};
    intr::IntrinsicScale scale{0, 0, 0.5, 0.25};

    DirectTileProgram program() {
        for (std::uint32_t s = 0; s < 3; ++s) bindings[s] = {0, s, 0, 0, 0, s, s == 0 ? -1 : 1, 0, 3u << 8};
        table = {bindings, 3};
        tables = {&table, 1};
        DirectTileProgram p;
        p.external_source_count = 3;
        p.momentum_terms = {{0, 1}, {1, 1}, {2, 1}, {0, 1}, {1, 1}};
        p.momentum_forms = {{0, 1}, {1, 1}, {2, 1}, {3, 2}};
        p.current_components = 16;
        p.amplitude_components = 1;
        p.factor_real = {1.0, -1.0, 0.0, -1.0, -1.0};
        p.factor_imag = {0.0, 0.0, 1.0, 0.0, 0.0};
        p.amplitude_clear = {{0, 1}};
        auto sources = make_group(DirectExecutorRole::Source, 0, &db::source_wavefunction_kernel, &tables,
                                  DirectRowLayout::Source);
        sources.rows =
            bytes_of(std::vector<db::SourceRow>{{0, 0, 0, 0, 0, 0, 0}, {1, 4, 1, 0, 1, 2, 0}, {2, 8, 2, 0, 2, 0, 0}});
        sources.row_count = 3;
        auto vertex = make_group(DirectExecutorRole::Contribution, 1, &intr::color_ordered_three_vector_kernel, &scale,
                                 DirectRowLayout::Contribution, 4, true);
        vertex.rows = bytes_of(std::vector<intr::ContributionRow>{{0, 4, 0, 1, 12, 2, 0, 1}});
        vertex.row_count = 1;
        vertex.fused_kind = FusedVertex::ThreeVector;  // one-point tiles take the fused fanout
        auto propagator = make_group(DirectExecutorRole::Finalization, 2, &intr::vector_propagator_feynman_kernel,
                                     nullptr, DirectRowLayout::VectorPropagator);
        intr::FinalizationRow prow;
        prow.component = 12;
        prow.component_count = 4;
        prow.momentum_index = 3;
        prow.factor_index = 0;
        propagator.rows = bytes_of(std::vector<intr::FinalizationRow>{prow});
        propagator.row_count = 1;
        auto closure =
            make_group(DirectExecutorRole::Closure, 3, &intr::closure_reduce_kernel, nullptr, DirectRowLayout::Closure);
        intr::ClosureReduceRow crow;
        crow.left_component = 12;
        crow.right_component = 8;
        crow.amplitude_component = 0;
        crow.row_factor = 0;
        crow.term_factor = 0;
        crow.term_count = 4;
        closure.rows = bytes_of(std::vector<intr::ClosureReduceRow>{crow});
        closure.row_count = 1;
        p.groups = {sources, vertex, propagator, closure};
        return p;
    }

    // The vertex group as one run of three rows (two factor bundles) and a
    // row of another vertex: a fanout program on tiles of several points.
    DirectTileProgram program_with_repeated_vertex(bool shared) {
        auto p = program();
        auto& vertex = p.groups[1];
        vertex.rows = bytes_of(std::vector<intr::ContributionRow>{{0, 4, 0, 1, 12, 2, 0, 1},
                                                                  {0, 4, 0, 1, 12, 0, 0, 0},
                                                                  {0, 4, 0, 1, 12, 0, 0, 0},
                                                                  {4, 0, 1, 0, 12, 3, 0, 0}});
        vertex.row_count = 4;
        vertex.shared_factor = shared;
        return p;
    }
};

std::vector<double> momenta(std::uint64_t points, std::uint64_t legs, std::uint32_t seed) {
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    std::vector<double> out(points * legs * 4);
    for (std::uint64_t i = 0; i < points * legs; ++i) {
        const double x = u(rng), y = u(rng), z = u(rng);
        out[4 * i] = std::sqrt(x * x + y * y + z * z);
        out[4 * i + 1] = x;
        out[4 * i + 2] = y;
        out[4 * i + 3] = z;
    }
    return out;
}

TEST(DirectTileRuntimeTest, PointCountAndMomentumLengthErrors) {
    Fixture f;
    auto rt = DirectRecurrenceRuntime::create(f.program(), 16, 64).value();
    EXPECT_EQ(rt.check_point_count(0).error(),
              CorvestaError::invalid_argument("direct recurrence execution runtime: point count must be positive"));
    EXPECT_EQ(rt.check_point_count(17).error().message,
              "direct recurrence execution runtime: point count 17 exceeds point tile size 16");
    EXPECT_EQ(rt.fill_identity_momenta(2, std::vector<double>(23)).error().message,
              "direct recurrence execution runtime: point-major external momentum length is 23, expected 24");
    EXPECT_EQ(DirectRecurrenceRuntime::create(f.program(), 16, 16385).error().kind, CorvestaErrorKind::Artifact);
    // The per-tile momentum staging holds 4 values per external source and
    // point; a plan's source count is a bare u32, so it counts against the
    // same limit: 8 points × (2^29 sources × 4 + the fixture's 50 plane and
    // momentum scalars) × 8 bytes is 128 GiB and 3200 bytes, 131073 MiB.
    auto many = f.program();
    many.external_source_count = 1u << 29;
    const auto refused = DirectRecurrenceRuntime::create(std::move(many), 8, 64);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(),
              CorvestaError::artifact("direct recurrence workspace of 131073 MiB exceeds the limit of 16384 MiB"));
}

TEST(DirectTileRuntimeTest, SourcesEqualTheWaveFunctionsTimesTheirFactor) {
    Fixture f;
    auto rt = DirectRecurrenceRuntime::create(f.program(), 8, 64).value();
    const auto m = momenta(5, 3, 1);
    ASSERT_TRUE(rt.evaluate(m, 5).has_value());
    const auto& ws = rt.workspace();
    for (std::uint32_t q = 0; q < 5; ++q) {
        for (std::uint32_t leg = 0; leg < 2; ++leg) {
            const double* k = &m[(q * 3 + leg) * 4];
            std::array<std::complex<double>, 4> eps;
            wavefunctions::massless_vector_polarization({k[0], k[1], k[2], k[3]}, leg == 0 ? -1 : 1, eps);
            const std::complex<double> factor = leg == 0 ? 1.0 : std::complex<double>(0.0, 1.0);
            for (std::uint32_t c = 0; c < 4; ++c) {
                const std::size_t at = (4 * leg + c) * rt.pitch() + q;
                const std::complex<double> got(ws.current_real().as_slice()[at], ws.current_imaginary().as_slice()[at]);
                EXPECT_LE(std::abs(got - factor * eps[c]), 1e-15) << q << " " << leg << " " << c;
            }
        }
    }
}

TEST(DirectTileRuntimeTest, KernelStatusNamesRoleAndExecutor) {
    Fixture f;
    auto p = f.program();
    // Binding id 7 is absent from the table: the source kernel returns 4.
    db::SourceRow row{0, 0, 0, 0, 7, 0, 0};
    std::memcpy(p.groups[0].rows.data(), &row, sizeof row);
    auto rt = DirectRecurrenceRuntime::create(std::move(p), 8, 64).value();
    EXPECT_EQ(rt.evaluate(momenta(3, 3, 2), 3).error(),
              CorvestaError::evaluation("direct recurrence Source executor 0 returned status 4"));
}

// The profiled twins count what the plain road does, and only they touch
// the accumulators.
TEST(DirectTileRuntimeTest, ProfiledTwinsAdvanceTheCounters) {
    Fixture f;
    auto rt = DirectRecurrenceRuntime::create(f.program(), 8, 64).value();
    const auto m = momenta(5, 3, 4);
    ASSERT_TRUE(rt.evaluate(m, 5).has_value());
    EXPECT_EQ(rt.profile(), DirectRuntimeProfile{});
    const auto plain = rt.evaluate(m, 5).value();
    // Five points: one tile of 5; then one point: the fused fanout.
    ASSERT_EQ(rt.evaluate(m, 5, true).value(), plain);
    const std::vector<double> one(m.begin(), m.begin() + 12);
    ASSERT_TRUE(rt.evaluate(one, 1, true).has_value());
    const DirectRuntimeProfile& p = rt.profile();
    EXPECT_EQ(p.tiles_executed, 2u);
    EXPECT_EQ(p.momentum_fill_calls, 2u);
    EXPECT_EQ(p.momentum_forms_filled, 8u);
    EXPECT_EQ(p.momentum_terms_filled, 10u);
    EXPECT_EQ(p.momentum_values_filled, 4u * 4 * 5 + 4u * 4 * 1);
    // Rows per group: 3 sources, 1 vertex, 1 propagator, 1 closure.
    const std::uint64_t calls[4] = {2, 2, 2, 2}, rows[4] = {6, 2, 2, 2};
    for (int r = 0; r < 4; ++r) {
        SCOPED_TRACE(r);
        EXPECT_EQ(p.role_counters.calls[r], calls[r]);
        EXPECT_EQ(p.role_counters.rows[r], rows[r]);
    }
    EXPECT_EQ(p.role_counters.fused_fanout_groups, 1u);
    EXPECT_EQ(p.role_counters.scatter_bytes, 4u * 16);
    EXPECT_EQ(p.kernel_calls, (DirectExecutorCallCounters{8, 12, 4 * 5 + 4 * 1}));
    EXPECT_EQ(p.replay_mapping_calls, 0u);
    ASSERT_TRUE(rt.scale_amplitudes_profiled(std::vector<std::uint32_t>{0}, 1, 1.0, 0.0));
    EXPECT_EQ(rt.profile().replay_mapping_calls, 1u);
    EXPECT_EQ(rt.profile().replay_values_mapped, 1u);
    DirectRoleProfile share;
    add_profile_difference(DirectRuntimeProfile{}, rt.profile(), share);
    EXPECT_EQ(share.tiles, 2u);
    EXPECT_EQ(share.rows[0], 6u);
    EXPECT_EQ(share.calls[3], 2u);

    // A failing tile: its run is timed and its calls counted, but it is not
    // an executed tile.
    auto bad = f.program();
    db::SourceRow row{0, 0, 0, 0, 7, 0, 0};
    std::memcpy(bad.groups[0].rows.data(), &row, sizeof row);
    auto failing = DirectRecurrenceRuntime::create(std::move(bad), 8, 64).value();
    ASSERT_FALSE(failing.evaluate(m, 5, true).has_value());
    EXPECT_EQ(failing.profile().tiles_executed, 0u);
    EXPECT_EQ(failing.profile().role_counters.calls[0], 1u);
    EXPECT_EQ(failing.profile().kernel_calls.calls, 1u);
    EXPECT_EQ(failing.profile().momentum_fill_calls, 1u);
}

// Rows repeating one vertex run it once per run into the private scratch
// and scatter it with each row's factor; a row with another vertex stays a
// direct step.  Tiles of several points equal the plain rows.
TEST(DirectTileRuntimeTest, FanoutProgramsEqualThePlainRows) {
    Fixture f;
    const auto with_rows = [&](bool shared) { return f.program_with_repeated_vertex(shared); };
    const auto m = momenta(13, 3, 9);
    auto plain = DirectRecurrenceRuntime::create(with_rows(false), 8, 64, true, false, 0, false).value();
    EXPECT_EQ(plain.tiled_fanout(1), nullptr);
    const auto want = plain.evaluate(m, 13).value();
    for (const bool shared : {false, true}) {
        SCOPED_TRACE(shared);
        auto rt = DirectRecurrenceRuntime::create(with_rows(shared), 8, 64).value();
        const auto* program = rt.tiled_fanout(1);
        ASSERT_NE(program, nullptr);
        // One run of three rows (two factor bundles), or in shared-factor
        // mode a single, a run of the two equal factors; then the other vertex.
        ASSERT_EQ(program->steps.size(), shared ? 3u : 2u);
        EXPECT_EQ(program->runs.size(), 1u);
        EXPECT_EQ(program->bundles.size(), shared ? 1u : 2u);
        EXPECT_EQ(program->uses_private_factor, !shared);
        EXPECT_EQ(program->scratch_base, 16u);
        EXPECT_EQ(rt.program().current_components, 20u);
        EXPECT_EQ(rt.program().factor_real.size(), shared ? 5u : 6u);
        const auto got = rt.evaluate(m, 13).value();
        ASSERT_EQ(got.size(), want.size());
        for (std::size_t i = 0; i < got.size(); ++i)
            EXPECT_NEAR(std::abs(got[i] - want[i]), 0.0, 1e-14 * std::abs(want[i]));
    }
    // Runs are maximal: 65 rows of one vertex are one run in one batch.
    std::vector<intr::ContributionRow> rows(65, intr::ContributionRow{0, 4, 0, 1, 12, 0, 0, 0});
    auto one = db::build_tiled_fanout_program(rows, 4, false, 16, 5).value();
    EXPECT_EQ(one.steps.size(), 1u);
    EXPECT_EQ(one.runs[0].row_count, 65u);
    // Alternating vertices are 65 runs of two: two batch steps of 64 and 1.
    std::vector<intr::ContributionRow> pairs;
    for (std::uint32_t r = 0; r < 65; ++r)
        for (int twice = 0; twice < 2; ++twice) pairs.push_back({r % 2 == 0 ? 0u : 4u, 4, 0, 1, 12, 0, 0, 0});
    auto batches = db::build_tiled_fanout_program(pairs, 4, false, 16, 5).value();
    ASSERT_EQ(batches.steps.size(), 2u);
    EXPECT_EQ(batches.steps[0].run_count, 64u);
    EXPECT_EQ(batches.steps[1].run_count, 1u);
    EXPECT_EQ(batches.scratch_size, 64u * 4);
    // A certified-reuse row never joins a run.
    std::vector<intr::ContributionRow> reuse(2, intr::ContributionRow{0, 4, 0, 1, 12, 0, 0, 2});
    EXPECT_FALSE(db::build_tiled_fanout_program(reuse, 4, false, 16, 5).value().has_batches());
}

// A native library's vertex runs its rows as they stand where they give the
// fanout's bits: factors of exactly 1 and -1, or rows that share their
// factor per run; a run whose rows differ in another factor keeps the
// fanout. Either way every value equals, bit for bit, the fanout road's.
TEST(DirectTileRuntimeTest, NativeVerticesRunTheirRowsWhereTheyGiveTheFanoutsBits) {
    struct Case {
        const char* label;
        std::uint32_t factors[4];  // indices into the fixture's factors 1, -1, i, -1, -1
        bool shared;
        bool rows_directly;
    };
    const Case cases[] = {
        {"factors 1 and -1", {1, 0, 0, 3}, false, true},
        {"an imaginary factor", {2, 0, 0, 3}, false, false},
        {"rows sharing their factor per run", {2, 0, 0, 3}, true, true},
    };
    Fixture f;
    const auto m = momenta(13, 3, 9);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const auto program = [&](bool native) {
            auto p = f.program_with_repeated_vertex(c.shared);
            auto& vertex = p.groups[1];
            std::vector<intr::ContributionRow> rows(vertex.row_count);
            std::memcpy(rows.data(), vertex.rows.data(), vertex.rows.size());
            for (std::size_t r = 0; r < rows.size(); ++r) rows[r].factor_index = c.factors[r];
            vertex.rows = bytes_of(rows);
            vertex.native_library = native;
            return p;
        };
        auto fanout = DirectRecurrenceRuntime::create(program(false), 8, 64).value();
        auto native = DirectRecurrenceRuntime::create(program(true), 8, 64).value();
        ASSERT_NE(fanout.tiled_fanout(1), nullptr);
        EXPECT_EQ(native.tiled_fanout(1) == nullptr, c.rows_directly);
        const auto want = fanout.evaluate(m, 13).value();
        const auto got = native.evaluate(m, 13).value();
        ASSERT_EQ(got.size(), want.size());
        for (std::size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(std::bit_cast<std::uint64_t>(got[i].real()), std::bit_cast<std::uint64_t>(want[i].real())) << i;
            EXPECT_EQ(std::bit_cast<std::uint64_t>(got[i].imag()), std::bit_cast<std::uint64_t>(want[i].imag())) << i;
        }
    }
}

// A runtime gathers its fanout scatters for the pitch its tiles of several
// points run in: the tile pitch, or in the packed single-point layout the
// tiled storage's once the first such tile builds it; either way the
// values are those of a runtime that starts tiled.
TEST(DirectTileRuntimeTest, FanoutScattersAreGatheredForTheTilesPitch) {
    Fixture f;
    auto tiled = DirectRecurrenceRuntime::create(f.program_with_repeated_vertex(false), 8, 64).value();
    auto packed = DirectRecurrenceRuntime::create(f.program_with_repeated_vertex(false), 8, 64, true, true).value();
    ASSERT_NE(tiled.tiled_fanout(1), nullptr);
    EXPECT_EQ(tiled.tiled_fanout(1)->prepared.pitch, tiled.pitch());
    EXPECT_EQ(packed.tiled_fanout(1)->prepared.pitch, 1u);
    std::uint32_t seed = 3;
    bool several_points_seen = false;
    for (const std::uint32_t n : {1u, 5u, 8u, 1u}) {
        SCOPED_TRACE(n);
        const auto m = momenta(n, 3, ++seed);
        EXPECT_EQ(packed.evaluate(m, n).value(), tiled.evaluate(m, n).value());
        several_points_seen = several_points_seen || n > 1;
        EXPECT_EQ(packed.tiled_fanout(1)->prepared.pitch, several_points_seen ? tiled.pitch() : 1u);
    }
    for (const auto* rt : {&tiled, &packed}) {
        const auto& program = *rt->tiled_fanout(1);
        for (std::size_t s = 0; s < program.steps.size(); ++s)
            EXPECT_EQ(program.prepared.steps[s].ready, program.steps[s].batch);
    }
}

// The outcome of a call without its value, so calls of any result type
// share one table.
template <class T>
Status outcome(const Result<T>& r) {
    if (r) return {};
    return fail(r.error());
}

// Every refusal of a fanout program, while it is built and while it
// scatters, with its whole text: each index is checked before it is used.
// Two built-in contribution groups of one stage whose runs each feed a pair
// of destinations, every destination receiving rows of both groups with
// inexact factors (so their order shows in the bits).  With `stage_b` other
// than 1 the groups are two spans too small to block; `read_back` makes a
// row of the second group read a destination of the first.
DirectTileProgram blocked_program(Fixture& f, std::uint16_t stage_b, bool read_back, bool swap_groups = false) {
    auto p = f.program();
    constexpr std::uint32_t kPairs = 64;
    const std::uint32_t parents[6][2] = {{0, 4}, {4, 0}, {0, 8}, {8, 0}, {4, 8}, {8, 4}};
    p.factor_real = {1.0, 0.3, -1.7, 0.1, 2.9, 1.3};
    p.factor_imag = {0.0, 0.0, 0.7, 0.0, -0.2, 0.0};
    p.current_components = 12 + 8 * kPairs;
    p.groups.resize(1);
    for (std::uint32_t k = 0; k < 2; ++k) {
        std::vector<intr::ContributionRow> rows;
        for (std::uint32_t d = 0; d < kPairs; ++d)
            for (std::uint32_t v = 0; v < 6; ++v)
                for (std::uint32_t t = 0; t < 2; ++t) {
                    const std::uint32_t destination = 12 + 8 * d + 4 * t;
                    const std::uint32_t factor = 1 + (v + t + k) % 5;
                    const bool first = k == 0 && v == 0;
                    rows.push_back({parents[v][0], parents[v][1], parents[v][0] / 4, parents[v][1] / 4, destination,
                                    factor, 0, first ? 1u : 0u});
                }
        if (read_back && k == 1) rows[5].left = 12;
        auto g = make_group(DirectExecutorRole::Contribution, 1 + k, &intr::color_ordered_three_vector_kernel, &f.scale,
                            DirectRowLayout::Contribution, 4, true);
        g.stage = k == 0 ? 1 : stage_b;
        g.rows = bytes_of(rows);
        g.row_count = static_cast<std::uint32_t>(rows.size());
        p.groups.push_back(g);
    }
    if (swap_groups) std::swap(p.groups[1], p.groups[2]);
    return p;
}

// The plan's current components (the fanout scratch after them is private).
std::vector<double> current_planes(const DirectRecurrenceRuntime& rt, std::uint32_t components) {
    const std::size_t values = static_cast<std::size_t>(components) * rt.pitch();
    const auto re = rt.workspace().current_real().as_slice().first(values);
    const auto im = rt.workspace().current_imaginary().as_slice().first(values);
    std::vector<double> out(re.begin(), re.end());
    out.insert(out.end(), im.begin(), im.end());
    return out;
}

// A whole-program tile runs a span of one stage's built-in contribution
// groups block by block: the same bits as the groups one after the other,
// the profile's counts unchanged; a span whose rows read what it writes
// runs unblocked.
TEST(DirectTileRuntimeTest, BlockedSpansGiveTheGroupsValuesInTheirOrder) {
    Fixture f;
    const auto m = momenta(64, 3, 5);
    const auto run = [&](DirectTileProgram program, std::size_t spans) {
        auto rt = DirectRecurrenceRuntime::create(std::move(program), 64, 64).value();
        EXPECT_EQ(rt.tile_capacity(), 64u);
        EXPECT_EQ(rt.blocked_spans().size(), spans);
        EXPECT_TRUE(rt.fill_identity_momenta(64, m));
        EXPECT_TRUE(rt.execute_tile_profiled(64));
        return std::pair{current_planes(rt, 12 + 8 * 64), rt.profile().role_counters};
    };
    struct Case {
        const char* name;
        bool read_back;
    };
    for (const Case c : {Case{"independent rows", false}, Case{"a row reads the span", true}}) {
        SCOPED_TRACE(c.name);
        const auto [want, want_counts] = run(blocked_program(f, 2, c.read_back), 0);
        const auto [got, got_counts] = run(blocked_program(f, 1, c.read_back), c.read_back ? 0 : 1);
        ASSERT_EQ(got.size(), want.size());
        EXPECT_EQ(std::memcmp(got.data(), want.data(), got.size() * sizeof(double)), 0);
        EXPECT_EQ(got_counts, want_counts);
    }
    // The fixture sees the order: the groups the other way round differ.
    const auto [want, counts] = run(blocked_program(f, 2, false), 0);
    const auto [swapped, swapped_counts] = run(blocked_program(f, 2, false, true), 0);
    EXPECT_NE(std::memcmp(swapped.data(), want.data(), want.size() * sizeof(double)), 0);
}

// The closure group after a blocked span joins it and closes each block's
// currents after the block, which only it reads and which therefore share
// one range of the arena block after block: the amplitudes' bits are those
// of the groups one after the other, and the profile's counts too.  Each
// of 32 amplitudes takes rows of inexact factors from both blocks (the
// span's 64 destination pairs, each of its own value, fill two), in the
// order the case lists them: against the block order a row waits for the
// later block, where its current's share of the range holds another's, so
// the currents keep their own places.  A row of sources alone reads
// nothing the span writes.
TEST(DirectTileRuntimeTest, ClosuresAfterABlockedSpanRunWithItsBlocks) {
    Fixture f;
    constexpr std::uint32_t kAmplitudes = 32;
    const auto m = momenta(64, 3, 7);
    const auto with_closures = [&](std::uint16_t stage_b, bool reversed, bool sources_row) {
        auto p = blocked_program(f, stage_b, false);
        // Factors that vary with the destination pair.
        for (auto& g : p.groups) {
            if (g.layout != DirectRowLayout::Contribution) continue;
            for (std::uint32_t i = 0; i < g.row_count; ++i) {
                intr::ContributionRow r;
                std::memcpy(&r, g.rows.data() + i * sizeof r, sizeof r);
                r.factor_index = 1 + (r.factor_index - 1 + (r.destination - 12) / 8) % 5;
                std::memcpy(g.rows.data() + i * sizeof r, &r, sizeof r);
            }
        }
        p.amplitude_components = kAmplitudes;
        p.amplitude_clear = {{0, kAmplitudes}};
        std::vector<intr::ClosureReduceRow> rows;
        for (std::uint32_t i = 0; i < 128; ++i) {
            const std::uint32_t k = reversed ? 127 - i : i;  // destination pair k / 2, half k % 2
            intr::ClosureReduceRow r;
            r.left_component = 4 * ((k / 2) % 3);
            r.right_component = 12 + 4 * k;
            r.amplitude_component = (k / 2) % kAmplitudes;
            r.row_factor = 1 + k % 5;
            r.term_factor = k % 2;
            r.term_count = 4;
            rows.push_back(r);
            if (sources_row && i == 64) rows.push_back({0, 4, {}, 3, 2, 1, 4, {}});
        }
        auto closure =
            make_group(DirectExecutorRole::Closure, 3, &intr::closure_reduce_kernel, nullptr, DirectRowLayout::Closure);
        closure.stage = 3;
        closure.rows = bytes_of(rows);
        closure.row_count = static_cast<std::uint32_t>(rows.size());
        p.groups.push_back(closure);
        return p;
    };
    const auto run = [&](DirectTileProgram program, std::uint32_t span_groups) {
        auto rt = DirectRecurrenceRuntime::create(std::move(program), 64, 64).value();
        EXPECT_EQ(rt.blocked_spans().size(), span_groups == 0 ? 0u : 1u);
        if (span_groups != 0 && !rt.blocked_spans().empty()) {
            EXPECT_EQ(rt.blocked_spans()[0].group_count, span_groups);
        }
        EXPECT_TRUE(rt.fill_identity_momenta(64, m));
        EXPECT_TRUE(rt.execute_tile_profiled(64));
        std::vector<double> out;
        for (std::uint32_t a = 0; a < kAmplitudes; ++a)
            for (std::uint32_t q = 0; q < 64; ++q) {
                out.push_back(rt.amplitude(a, q).real());
                out.push_back(rt.amplitude(a, q).imag());
            }
        return std::pair{out, rt.profile().role_counters};
    };
    struct Case {
        const char* name;
        bool reversed, sources_row;
    };
    for (const Case c : {Case{"rows in block order", false, false}, Case{"rows against block order", true, false},
                         Case{"a row of sources between", false, true}}) {
        SCOPED_TRACE(c.name);
        const auto [want, want_counts] = run(with_closures(2, c.reversed, c.sources_row), 0);
        const auto [got, got_counts] = run(with_closures(1, c.reversed, c.sources_row), 3);
        ASSERT_EQ(got.size(), want.size());
        EXPECT_EQ(std::memcmp(got.data(), want.data(), got.size() * sizeof(double)), 0);
        EXPECT_EQ(got_counts, want_counts);
    }
    // The fixture sees the order of an amplitude's rows.
    const auto [forward, forward_counts] = run(with_closures(2, false, false), 0);
    const auto [backward, backward_counts] = run(with_closures(2, true, false), 0);
    EXPECT_NE(std::memcmp(forward.data(), backward.data(), forward.size() * sizeof(double)), 0);
}

TEST(DirectTileRuntimeTest, FanoutRefusalsNameTheirCauseExactly) {
    // Two runs of two rows each (vertices 0 and 4), one batch step.
    std::vector<intr::ContributionRow> two_runs;
    for (const std::uint32_t left : {0u, 0u, 4u, 4u}) two_runs.push_back({left, 4, 0, 1, 12, 0, 0, 0});
    // A plain program over 4 rows writing components 12..15, scratch 16..19.
    std::vector<double> re(8 * 24), im(8 * 24), fr{1.0}, fi{0.0};
    intr::DirectArenaView view{};
    view.current_real = re.data();
    view.current_imag = im.data();
    view.current_len = re.size();
    view.pitch = 8;
    view.factor_real = fr.data();
    view.factor_imag = fi.data();
    view.factor_count = 1;
    const auto scatter = [&](std::function<void(db::TiledFanoutProgram&)> edit) -> Status {
        db::TiledFanoutProgram program = db::build_tiled_fanout_program(two_runs, 4, false, 16, 0).value();
        edit(program);
        return db::scatter_fanout_runs(program, program.steps.at(0), view, 3);
    };
    const struct {
        const char* name;
        std::function<Status()> call;
        const char* message;
    } cases[] = {
        {"second run's scratch base past u32",
         [&] { return outcome(db::build_tiled_fanout_program(two_runs, 4, false, UINT32_MAX - 2, 0)); },
         "direct fanout scratch component base exceeds u32"},
        {"batch scratch past u32",
         [&] { return outcome(db::build_tiled_fanout_program(two_runs, 0x80000000u, false, 0, 0)); },
         "direct fanout scratch size exceeds u32"},
        {"runs past the run table", [&] { return scatter([](auto& p) { p.runs.pop_back(); }); },
         "direct fanout run range is out of bounds"},
        {"scratch below the private arena", [&] { return scatter([](auto& p) { p.runs[0].scratch_base = 12; }); },
         "direct fanout source range is outside its private current arena"},
        {"scratch past the current planes", [&] { return scatter([](auto& p) { p.runs[1].scratch_base = 21; }); },
         "direct fanout source range is outside its private current arena"},
        {"bundles past the bundle table", [&] { return scatter([](auto& p) { p.bundles.pop_back(); }); },
         "direct fanout bundle range is out of bounds"},
        {"bundle rows past the group", [&] { return scatter([](auto& p) { p.bundles[0].row_count = 5; }); },
         "direct fanout bundle row range is out of bounds"},
        {"bundle factor past the factor planes", [&] { return scatter([](auto& p) { p.bundles[0].factor = 1; }); },
         "direct fanout scatter factor is out of bounds"},
    };
    test_support::expect_refusals(cases, [](const auto& c) { return c.call(); }, CorvestaErrorKind::Integrity);
    EXPECT_TRUE(scatter([](auto&) {}));
}

// The scatter of a batch step, value by value: bundle after bundle, each
// component, each point, the scratch value times the bundle's factor into
// every row's destination (stored for an initializing row, else added).
// The first `bundles` bundles of the step only.
void reference_scatter(const db::TiledFanoutProgram& p, const db::FanoutStep& step,
                       const std::vector<intr::ContributionRow>& rows, const intr::DirectArenaView& v, std::uint32_t n,
                       std::size_t bundles) {
    std::size_t done = 0;
    for (std::uint32_t r = step.run_start; r < step.run_start + step.run_count; ++r) {
        const db::FanoutRun& run = p.runs[r];
        for (std::uint32_t b = run.bundle_start; b < run.bundle_start + run.bundle_count; ++b, ++done) {
            if (done == bundles) return;
            const db::FanoutBundle& bundle = p.bundles[b];
            const double fr = v.factor_real[bundle.factor], fi = v.factor_imag[bundle.factor];
            for (std::uint64_t j = 0; j < p.component_count; ++j)
                for (std::uint64_t k = 0; k < n; ++k) {
                    const std::uint64_t from = (run.scratch_base + j) * v.pitch + k;
                    const double a = v.current_real[from], c = v.current_imag[from];
                    double yr = a * fr - c * fi, yi = c * fr + a * fi;  // the general form
                    if (fi == 0.0 && fr == 1.0) yr = a, yi = c;
                    else if (fi == 0.0 && fr == -1.0) yr = -a, yi = -c;
                    else if (fi == 0.0) yr = a * fr, yi = c * fr;
                    else if (fr == 0.0) yr = -c * fi, yi = a * fi;
                    for (std::uint32_t row = bundle.row_start; row < bundle.row_start + bundle.row_count; ++row) {
                        const std::uint64_t at = (rows[row].destination + j) * v.pitch + k;
                        const bool store = (rows[row].flags & 1u) != 0;
                        v.current_real[at] = store ? yr : v.current_real[at] + yr;
                        v.current_imag[at] = store ? yi : v.current_imag[at] + yi;
                    }
                }
        }
    }
}

// Scatters give the value-by-value planes bit for bit whatever their
// destinations: apart, several targets of one bundle overlapping by a
// component, a destination inside the scratch (a later run's source), and
// a failing bundle keeps exactly the earlier bundles' writes.
TEST(DirectTileRuntimeTest, FanoutScattersAreTheValueByValueScatter) {
    // Rows: left parent (the run), destination, factor, initializing.
    struct Row {
        std::uint32_t left, destination, factor;
        bool store;
    };
    const struct {
        const char* name;
        std::vector<Row> rows;
    } layouts[] = {
        {"apart",
         {{0, 0, 0, true}, {0, 0, 0, false}, {0, 4, 1, false}, {0, 8, 2, false}, {4, 8, 3, false}, {4, 12, 4, true}}},
        {"overlapping", {{0, 0, 4, true}, {0, 1, 4, false}, {0, 2, 4, false}, {4, 3, 1, false}, {4, 12, 0, false}}},
        {"into the scratch", {{0, 0, 2, true}, {0, 20, 2, false}, {4, 4, 3, false}, {4, 8, 3, false}}},
    };
    std::vector<double> fr{1.0, -1.0, 0.5, 0.0, 0.75}, fi{0.0, 0.0, 0.0, 1.5, -0.5};
    for (const auto& layout : layouts) {
        std::vector<intr::ContributionRow> rows;
        for (const Row& r : layout.rows)
            rows.push_back({r.left, 4, 0, 1, r.destination, r.factor, 0, r.store ? 1u : 0u});
        for (const bool failing : {false, true}) {
            auto program = db::build_tiled_fanout_program(rows, 4, false, 16, 5).value();
            ASSERT_EQ(program.steps.size(), 1u);
            ASSERT_TRUE(program.steps[0].batch);
            if (failing) program.bundles.back().factor = 7;
            for (const std::uint32_t n : {1u, 7u, 8u}) {
                SCOPED_TRACE(std::string(layout.name) + (failing ? ", failing" : "") + ", " + std::to_string(n));
                const auto planes = [&](std::vector<double>& re, std::vector<double>& im) {
                    re.resize(8 * 24);
                    im.resize(8 * 24);
                    for (std::size_t i = 0; i < re.size(); ++i) {
                        re[i] = std::sin(1.0 + 0.37 * static_cast<double>(i));
                        im[i] = std::cos(2.0 + 0.11 * static_cast<double>(i));
                    }
                    intr::DirectArenaView v{};
                    v.current_real = re.data();
                    v.current_imag = im.data();
                    v.current_len = re.size();
                    v.pitch = 8;
                    v.factor_real = fr.data();
                    v.factor_imag = fi.data();
                    v.factor_count = fr.size();
                    return v;
                };
                std::vector<double> want_re, want_im, got_re, got_im;
                reference_scatter(program, program.steps[0], rows, planes(want_re, want_im), n,
                                  failing ? program.bundles.size() - 1 : program.bundles.size());
                const Status done = db::scatter_fanout_runs(program, program.steps[0], planes(got_re, got_im), n);
                EXPECT_EQ(done.has_value(), !failing);
                if (failing) {
                    EXPECT_EQ(done.error().message, "direct fanout scatter factor is out of bounds");
                }
                std::size_t differing = 0;
                for (std::size_t i = 0; i < got_re.size(); ++i)
                    differing += (std::bit_cast<std::uint64_t>(got_re[i]) != std::bit_cast<std::uint64_t>(want_re[i])) +
                                 (std::bit_cast<std::uint64_t>(got_im[i]) != std::bit_cast<std::uint64_t>(want_im[i]));
                EXPECT_EQ(differing, 0u);
            }
        }
    }
}

// Which bundles a program proves for the whole-step loops when it is
// built: each bundle is one run of rows (one vertex, one factor), width 4,
// the scratch from component 100.  A bundle is proven when each target ends
// at or below the scratch and any two start at the same component or at
// least 4 apart, in whatever order the rows name them and however many.
TEST(DirectTileRuntimeTest, FanoutBundlesAreProvenWholeWhenTheyAreBuilt) {
    std::vector<std::uint32_t> twenty_apart, twenty_two_apart;
    for (std::uint32_t k = 20; k-- > 0;) twenty_apart.push_back(4 * k);
    for (std::uint32_t k = 0; k < 20; ++k) twenty_two_apart.push_back(2 * k);
    const struct {
        const char* name;
        std::vector<std::uint32_t> destinations;
        bool whole;
    } cases[] = {
        {"one target", {0}, true},
        {"a full width apart", {0, 4, 8}, true},
        {"one destination twice", {8, 8}, true},
        {"apart out of order", {12, 0, 30, 6}, true},
        {"twenty a width apart, in reverse", twenty_apart, true},
        {"ending at the scratch", {96}, true},
        {"overlapping by one component", {0, 3}, false},
        {"overlapping, first and last", {2, 8, 16, 24, 0}, false},
        {"twenty two apart", twenty_two_apart, false},
        {"overlapping the scratch", {97}, false},
        {"inside the scratch", {104}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Two rows of another vertex first, so the bundle is not the first.
        std::vector<intr::ContributionRow> rows{{4, 4, 0, 1, 0, 1, 0, 1}, {4, 4, 0, 1, 0, 1, 0, 0}};
        for (const std::uint32_t d : c.destinations) rows.push_back({0, 4, 0, 1, d, 2, 0, 0});
        if (rows.size() == 3) rows.push_back(rows.back());  // a run needs two rows
        const auto p = db::build_tiled_fanout_program(rows, 4, false, 100, 9).value();
        ASSERT_EQ(p.bundles.size(), 2u);
        EXPECT_TRUE(p.bundles[0].whole);
        EXPECT_EQ(p.bundles[1].whole, c.whole);
        ASSERT_EQ(p.targets.size(), rows.size());
        for (std::size_t r = 0; r < rows.size(); ++r) {
            EXPECT_EQ(p.targets[r].destination, rows[r].destination);
            EXPECT_EQ(p.targets[r].store, rows[r].flags & 1u);
        }
        std::uint64_t end = 4;  // the first bundle's destination 0
        if (c.whole)
            for (const std::uint32_t d : c.destinations) end = std::max<std::uint64_t>(end, d + 4);
        EXPECT_EQ(p.whole_end, end);
    }
}

// Planes of `components` components of pitch 8, component i holding
// sin(offset + re_step i) + cos(offset + 1 + im_step i) i, and a view of them
// with the given factor catalogue.
intr::DirectArenaView planes_with(std::uint32_t components, double offset, double re_step, double im_step,
                                  std::vector<double>& re, std::vector<double>& im, std::vector<double>& fr,
                                  std::vector<double>& fi) {
    re.resize(8 * static_cast<std::size_t>(components));
    im.resize(re.size());
    for (std::size_t i = 0; i < re.size(); ++i) {
        re[i] = std::sin(offset + re_step * static_cast<double>(i));
        im[i] = std::cos((offset + 1.0) + im_step * static_cast<double>(i));
    }
    intr::DirectArenaView v{};
    v.current_real = re.data();
    v.current_imag = im.data();
    v.current_len = re.size();
    v.pitch = 8;
    v.factor_real = fr.data();
    v.factor_imag = fi.data();
    v.factor_count = static_cast<std::uint32_t>(fr.size());
    return v;
}

// Planes of 24 components of pitch 8 with values of their own.
intr::DirectArenaView filled_planes(std::vector<double>& re, std::vector<double>& im, std::vector<double>& fr,
                                    std::vector<double>& fi) {
    return planes_with(24, 1.0, 0.37, 0.11, re, im, fr, fi);
}

// Values that differ in a bit; any two NaNs count as equal (the sign and
// payload of a NaN product are not the arithmetic's to fix).
std::size_t differing_values(const std::vector<double>& a, const std::vector<double>& b) {
    std::size_t out = 0;
    for (std::size_t i = 0; i < a.size(); ++i)
        out += std::bit_cast<std::uint64_t>(a[i]) != std::bit_cast<std::uint64_t>(b[i]) &&
               !(std::isnan(a[i]) && std::isnan(b[i]));
    return out;
}

// A bundle the build does not prove runs target by target in the
// value-by-value order, also beside proven bundles of the same step; the
// store into 0 followed by adds into 1 and 2 would leave other values if
// the whole-step loops took it (shown by marking it proven by hand).
TEST(DirectTileRuntimeTest, FanoutBundlesNotProvenKeepTheValueByValueOrder) {
    std::vector<intr::ContributionRow> rows;
    for (const auto& [left, destination, factor, store] : {std::tuple{0u, 0u, 4u, true},
                                                           {0u, 1u, 4u, false},
                                                           {0u, 2u, 4u, false},
                                                           {0u, 8u, 1u, false},
                                                           {4u, 8u, 2u, true},
                                                           {4u, 12u, 2u, false}})
        rows.push_back({left, 4, 0, 1, destination, factor, 0, store ? 1u : 0u});
    std::vector<double> fr{1.0, -1.0, 0.5, 0.0, 0.75}, fi{0.0, 0.0, 0.0, 1.5, -0.5};
    const auto program = db::build_tiled_fanout_program(rows, 4, false, 16, 5).value();
    ASSERT_EQ(program.bundles.size(), 3u);
    EXPECT_FALSE(program.bundles[0].whole);
    EXPECT_TRUE(program.bundles[1].whole);
    EXPECT_TRUE(program.bundles[2].whole);
    std::vector<double> want_re, want_im;
    reference_scatter(program, program.steps[0], rows, filled_planes(want_re, want_im, fr, fi), 7,
                      program.bundles.size());
    for (const bool forced : {false, true}) {
        SCOPED_TRACE(forced ? "marked proven by hand" : "as built");
        auto p = program;
        p.bundles[0].whole = forced;
        std::vector<double> got_re, got_im;
        ASSERT_TRUE(db::scatter_fanout_runs(p, p.steps[0], filled_planes(got_re, got_im, fr, fi), 7));
        const std::size_t differing = differing_values(got_re, want_re) + differing_values(got_im, want_im);
        if (forced) {
            EXPECT_GT(differing, 0u);
        } else {
            EXPECT_EQ(differing, 0u);
        }
    }
}

// A scatter takes the form bound with the catalogue only for the value it
// was bound with: a view holding other values at the same indexes (one
// turned real, a real turned general, a NaN) scatters with theirs.
TEST(DirectTileRuntimeTest, FanoutFormsBoundAtLoadFollowTheViewsFactors) {
    std::vector<intr::ContributionRow> rows;
    for (const auto& [left, destination, factor] :
         {std::tuple{0u, 0u, 0u}, {0u, 4u, 0u}, {0u, 8u, 2u}, {4u, 12u, 3u}, {4u, 0u, 3u}})
        rows.push_back({left, 4, 0, 1, destination, factor, 0, 0});
    std::vector<double> bound_re{1.0, -1.0, 0.5, 0.0}, bound_im{0.0, 0.0, 0.0, 1.5};
    auto program = db::build_tiled_fanout_program(rows, 4, false, 16, 4).value();
    db::bind_tiled_fanout_factors(program, bound_re, bound_im);
    ASSERT_EQ(program.bundles.size(), 3u);
    EXPECT_EQ(program.bundles[0].form, intr::kScatterOne);
    EXPECT_EQ(program.bundles[1].form, intr::kScatterReal);
    EXPECT_EQ(program.bundles[2].form, intr::kScatterImaginary);
    const struct {
        const char* name;
        std::vector<double> fr, fi;
    } catalogues[] = {
        {"the bound values", bound_re, bound_im},
        {"other values", {0.25, -1.0, 0.5, 0.75}, {0.0, 0.0, -2.0, 1.5}},
        {"a NaN", {std::nan(""), -1.0, 0.5, 0.0}, {0.0, 0.0, 0.0, std::nan("")}},
    };
    for (const auto& c : catalogues) {
        SCOPED_TRACE(c.name);
        std::vector<double> fr = c.fr, fi = c.fi, want_re, want_im, got_re, got_im;
        reference_scatter(program, program.steps[0], rows, filled_planes(want_re, want_im, fr, fi), 8,
                          program.bundles.size());
        ASSERT_TRUE(db::scatter_fanout_runs(program, program.steps[0], filled_planes(got_re, got_im, fr, fi), 8));
        EXPECT_EQ(differing_values(got_re, want_re) + differing_values(got_im, want_im), 0u);
    }
}

// Planes of `components` components of pitch 8 with values of their own.
intr::DirectArenaView planes_of(std::uint32_t components, std::vector<double>& re, std::vector<double>& im,
                                std::vector<double>& fr, std::vector<double>& fi) {
    return planes_with(components, 0.5, 0.29, 0.13, re, im, fr, fi);
}

// A program's scatters gathered once for a pitch and catalogue give the
// value-by-value planes bit for bit, step by step (a step of 64 runs and
// one of 6, bundles with and without a factor, every factor form), and a
// step the per-call road would not run whole (a bundle not proven, a
// destination in the scratch, a factor outside the catalogue) is not
// gathered and keeps that road's values and refusal.
TEST(DirectTileRuntimeTest, GatheredFanoutScattersEqualTheValueByValueScatter) {
    std::vector<intr::ContributionRow> seventy;
    for (std::uint32_t k = 0; k < 70; ++k) {
        seventy.push_back({4 * k, 4, 0, 1, 4 * (k % 4), k % 5, 0, k % 3 == 0 ? 1u : 0u});
        seventy.push_back({4 * k, 4, 0, 1, 4 * ((k + 1) % 4), (k + 2) % 5, 0, 0});
    }
    const auto rows_of = [](std::initializer_list<std::array<std::uint32_t, 4>> list) {
        std::vector<intr::ContributionRow> out;  // left, destination, factor, store
        for (const auto& [left, destination, factor, store] : list)
            out.push_back({left, 4, 0, 1, destination, factor, 0, store});
        return out;
    };
    const struct {
        const char* name;
        std::vector<intr::ContributionRow> rows;
        bool shared_factor;
        std::vector<bool> gathered;  // per step
        const char* refusal;
    } cases[] = {
        {"apart",
         rows_of({{0, 0, 0, 1}, {0, 4, 1, 0}, {0, 8, 2, 0}, {4, 8, 3, 1}, {4, 12, 4, 0}}),
         false,
         {true},
         nullptr},
        {"seventy runs", seventy, false, {true, true}, nullptr},
        {"shared factors", rows_of({{0, 0, 2, 1}, {0, 4, 2, 0}, {4, 8, 3, 0}, {4, 12, 3, 1}}), true, {true}, nullptr},
        {"a bundle not proven",
         rows_of({{0, 0, 4, 1}, {0, 1, 4, 0}, {4, 8, 2, 0}, {4, 12, 2, 0}}),
         false,
         {false},
         nullptr},
        {"into the scratch",
         rows_of({{0, 0, 2, 1}, {0, 20, 2, 0}, {4, 4, 3, 0}, {4, 8, 3, 0}}),
         false,
         {false},
         nullptr},
        {"a factor outside the catalogue",
         rows_of({{0, 0, 1, 1}, {0, 4, 1, 0}, {4, 8, 9, 0}, {4, 12, 9, 0}}),
         false,
         {false},
         "direct fanout scatter factor is out of bounds"},
    };
    std::vector<double> fr{1.0, -1.0, 0.5, 0.0, 0.75}, fi{0.0, 0.0, 0.0, 1.5, -0.5};
    for (const auto& c : cases) {
        auto program = db::build_tiled_fanout_program(c.rows, 4, c.shared_factor, 16, 5).value();
        db::bind_tiled_fanout_factors(program, fr, fi);
        db::prepare_tiled_fanout_scatter(program, 8, fr, fi);
        ASSERT_EQ(program.steps.size(), c.gathered.size()) << c.name;
        const std::uint32_t components = 16 + program.scratch_size;
        for (std::size_t s = 0; s < program.steps.size(); ++s)
            for (const std::uint32_t n : {1u, 7u, 8u}) {
                SCOPED_TRACE(std::string(c.name) + ", step " + std::to_string(s) + ", " + std::to_string(n) +
                             " points");
                EXPECT_EQ(program.prepared.steps[s].ready, c.gathered[s]);
                std::vector<double> want_re, want_im, got_re, got_im;
                std::vector<double> plain_re, plain_im;
                const db::FanoutStep& step = program.steps[s];
                // The reference reads the factor of every bundle; a shared
                // factor bundle scatters with the identity.
                std::vector<double> one_re{1.0}, one_im{0.0};
                auto reference = program;
                if (c.shared_factor)
                    for (auto& b : reference.bundles) b.factor = 0;
                std::size_t bundles = 0;
                for (std::uint32_t r = step.run_start; r < step.run_start + step.run_count; ++r)
                    bundles += program.runs[r].bundle_count;
                if (c.refusal != nullptr) bundles = 1;  // the first bundle writes before the refusal
                intr::DirectArenaView want = planes_of(components, want_re, want_im, fr, fi);
                if (c.shared_factor) want.factor_real = one_re.data(), want.factor_imag = one_im.data();
                reference_scatter(reference, step, c.rows, want, n, bundles);
                const Status done =
                    db::scatter_fanout_runs(program, step, planes_of(components, got_re, got_im, fr, fi), n);
                // The same program without its gathered steps: the per-call road.
                auto plain = program;
                plain.prepared = {};
                const Status plain_done = db::scatter_fanout_runs(plain, plain.steps[s],
                                                                  planes_of(components, plain_re, plain_im, fr, fi), n);
                EXPECT_EQ(done.has_value(), c.refusal == nullptr);
                EXPECT_EQ(plain_done.has_value(), c.refusal == nullptr);
                if (c.refusal != nullptr) {
                    EXPECT_EQ(done.error().message, c.refusal);
                }
                EXPECT_EQ(differing_values(got_re, want_re) + differing_values(got_im, want_im), 0u);
                EXPECT_EQ(differing_values(got_re, plain_re) + differing_values(got_im, plain_im), 0u);
            }
    }
}

// The fused road of a tensor-vector fanout (each run's vertex given to its
// targets in one pass) leaves every value below the scratch as the
// representatives followed by the scatter leave it, bit for bit, for full
// and partial tiles, also where targets of two bundles overlap in part; a
// step whose target is a later run's parent, or whose bundle is not proven
// whole, is not gathered (its representatives and scatter run), and the
// road is refused for a view of another catalogue, coinciding real and
// imaginary planes, another pitch, or a vertex of another width.
TEST(DirectTileRuntimeTest, FusedFanoutStepsGiveTheRepresentativesAndScatterValues) {
    // Rows of (left, destination, factor, store) over the right parent 12;
    // tensors of six components at 0 and 6, vectors from 16 on.
    const auto rows_of = [](std::initializer_list<std::array<std::uint32_t, 4>> list) {
        std::vector<intr::ContributionRow> out;
        for (const auto& [left, destination, factor, store] : list)
            out.push_back({left, 12, 0, 1, destination, factor, 0, store});
        return out;
    };
    const struct {
        const char* name;
        std::vector<intr::ContributionRow> rows;
        bool fused;
    } cases[] = {
        {"apart", rows_of({{0, 16, 0, 1}, {0, 20, 1, 1}, {6, 16, 2, 0}, {6, 24, 3, 1}, {6, 24, 4, 0}}), true},
        {"every form", rows_of({{0, 16, 0, 1}, {0, 20, 1, 0}, {0, 24, 2, 1}, {6, 20, 3, 0}, {6, 24, 4, 0}}), true},
        {"a target that a later run reads", rows_of({{0, 16, 0, 1}, {0, 6, 1, 1}, {6, 20, 2, 1}, {6, 24, 3, 1}}),
         false},
        {"a bundle not proven", rows_of({{0, 16, 0, 1}, {0, 17, 0, 0}, {6, 20, 2, 1}, {6, 24, 3, 1}}), false},
        {"targets of two bundles less than a width apart",
         rows_of({{0, 16, 0, 1}, {0, 18, 1, 1}, {6, 20, 2, 0}, {6, 24, 3, 1}}), true},
    };
    // Identity, minus one, real, imaginary, general, and the private unity.
    std::vector<double> fr{1.0, -1.0, 0.5, 0.0, 0.75, 1.0}, fi{0.0, 0.0, 0.0, 1.5, -0.5, 0.0};
    const intr::IntrinsicScale scale{intr::kScaleFixed, 0, 1.25, -0.375};
    constexpr std::uint32_t kBases = 28;
    for (const auto& c : cases) {
        auto program = db::build_tiled_fanout_program(c.rows, 4, false, kBases, 5).value();
        db::bind_tiled_fanout_factors(program, fr, fi);
        db::prepare_tiled_fanout_scatter(program, 8, fr, fi);
        db::prepare_fused_tile_fanout(program, intr::kVertexTensorVector, 8, fr, fi);
        ASSERT_EQ(program.steps.size(), 1u) << c.name;
        EXPECT_EQ(program.fused.steps[0].ready, c.fused) << c.name;
        const std::uint32_t components = kBases + program.scratch_size;
        for (const std::uint32_t n : {1u, 5u, 8u}) {
            SCOPED_TRACE(std::string(c.name) + ", " + std::to_string(n) + " points");
            const db::FanoutStep& step = program.steps[0];
            std::vector<double> want_re, want_im, got_re, got_im;
            const intr::DirectArenaView want = planes_of(components, want_re, want_im, fr, fi);
            ASSERT_EQ(intr::antisymmetric_tensor_vector_kernel(
                          &scale, program.representatives.data() + step.representative_start, step.run_count, n, want),
                      intr::kStatusSuccess);
            ASSERT_TRUE(db::scatter_fanout_runs(program, step, want, n));
            const intr::DirectArenaView got = planes_of(components, got_re, got_im, fr, fi);
            intr::FusedTileStepArgs args;
            const intr::FusedTileStepLoop loop = db::fused_tile_loop(program, &scale, got, n, args);
            ASSERT_EQ(loop != nullptr, c.fused);
            if (loop == nullptr) continue;
            args.runs = program.fused.runs.data() + program.fused.steps[0].first;
            args.run_count = program.fused.steps[0].count;
            loop(args);
            // The fused road writes no scratch.
            want_re.resize(8 * kBases), want_im.resize(8 * kBases), got_re.resize(8 * kBases),
                got_im.resize(8 * kBases);
            EXPECT_EQ(differing_values(got_re, want_re) + differing_values(got_im, want_im), 0u);
        }
    }
    auto program = db::build_tiled_fanout_program(cases[0].rows, 4, false, kBases, 5).value();
    db::prepare_fused_tile_fanout(program, intr::kVertexTensorVector, 8, fr, fi);
    std::vector<double> re, im, other_re = fr, other_im = fi;
    intr::FusedTileStepArgs args;
    EXPECT_NE(db::fused_tile_loop(program, &scale, planes_of(kBases + 8, re, im, fr, fi), 8, args), nullptr);
    EXPECT_EQ(db::fused_tile_loop(program, &scale, planes_of(kBases + 8, re, im, other_re, other_im), 8, args),
              nullptr);
    intr::DirectArenaView one_plane = planes_of(kBases + 8, re, im, fr, fi);
    one_plane.current_imag = one_plane.current_real;
    EXPECT_EQ(db::fused_tile_loop(program, &scale, one_plane, 8, args), nullptr);
    intr::DirectArenaView wide = planes_of(kBases + 8, re, im, fr, fi);
    wide.pitch = 4;
    EXPECT_EQ(db::fused_tile_loop(program, &scale, wide, 4, args), nullptr);
    db::prepare_fused_tile_fanout(program, intr::kVertexWedge, 8, fr, fi);  // six components, not four
    EXPECT_FALSE(program.fused.active);
}

// Gathered scatters are taken only for the pitch, catalogue and target
// table they were gathered for: one gathered with other factor values in
// the same catalogue scatters with those values (which is how the test sees
// the gathered road taken), while a view of another catalogue, another
// pitch or a copy of the program scatters with the view's values.
TEST(DirectTileRuntimeTest, GatheredFanoutScattersNeedTheirPitchCatalogueAndTargets) {
    const std::vector<intr::ContributionRow> rows{
        {0, 4, 0, 1, 0, 0, 0, 1}, {0, 4, 0, 1, 4, 1, 0, 0}, {4, 4, 0, 1, 8, 2, 0, 0}, {4, 4, 0, 1, 12, 2, 0, 1}};
    std::vector<double> gathered_re{0.25, -1.0, 0.0}, gathered_im{0.0, 0.0, 2.0};
    std::vector<double> view_re{1.5, 0.5, -0.75}, view_im{-0.5, 0.0, 0.0};
    auto program = db::build_tiled_fanout_program(rows, 4, false, 16, 3).value();
    ASSERT_EQ(program.steps.size(), 1u);
    const auto scatter = [&](const db::TiledFanoutProgram& p, std::vector<double>& fr, std::vector<double>& fi,
                             std::uint32_t pitch, std::vector<double>& re, std::vector<double>& im) {
        intr::DirectArenaView v = planes_of(24, re, im, fr, fi);
        v.pitch = pitch;
        return db::scatter_fanout_runs(p, p.steps[0], v, 4);
    };
    const auto reference = [&](std::vector<double>& fr, std::vector<double>& fi, std::uint32_t pitch,
                               std::vector<double>& re, std::vector<double>& im) {
        intr::DirectArenaView v = planes_of(24, re, im, fr, fi);
        v.pitch = pitch;
        v.current_len = re.size();
        reference_scatter(program, program.steps[0], rows, v, 4, program.bundles.size());
    };
    // Gathered with one catalogue's values, which then change in place.
    std::vector<double> in_place_re = gathered_re, in_place_im = gathered_im;
    db::prepare_tiled_fanout_scatter(program, 8, in_place_re, in_place_im);
    ASSERT_TRUE(program.prepared.steps[0].ready);
    in_place_re = view_re;
    in_place_im = view_im;
    const auto copy = program;
    const struct {
        const char* name;
        const db::TiledFanoutProgram* program;
        std::vector<double>* fr;
        std::vector<double>* fi;
        std::uint32_t pitch;
        bool gathered_values;
    } cases[] = {
        {"the gathered pitch and catalogue", &program, &in_place_re, &in_place_im, 8, true},
        {"another catalogue", &program, &view_re, &view_im, 8, false},
        {"another pitch", &program, &in_place_re, &in_place_im, 6, false},
        {"a copy of the program", &copy, &in_place_re, &in_place_im, 8, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<double> got_re, got_im, want_re, want_im;
        ASSERT_TRUE(scatter(*c.program, *c.fr, *c.fi, c.pitch, got_re, got_im));
        if (c.gathered_values) reference(gathered_re, gathered_im, c.pitch, want_re, want_im);
        else reference(*c.fr, *c.fi, c.pitch, want_re, want_im);
        EXPECT_EQ(differing_values(got_re, want_re) + differing_values(got_im, want_im), 0u);
    }
}

// A replay tile runs only on the momentum forms filled for its own
// selector and point count.
TEST(DirectTileRuntimeTest, ReplayTilesNeedTheirOwnSelectorsFill) {
    Fixture f;
    auto rt = DirectRecurrenceRuntime::create(f.program(), 8, 64, true, true).value();
    const std::vector<std::uint32_t> permutation{0, 1, 2}, groups{0, 1, 2, 3};
    const std::vector<std::int32_t> signs{1, 1, 1};
    const std::vector<std::pair<std::uint32_t, std::uint32_t>> clear{{0, 1}};
    const auto point_major = momenta(5, 3, 7);
    // Leg-major tiles of 5 and of 1 point.
    std::vector<double> five(60), one(12);
    for (std::uint32_t leg = 0; leg < 3; ++leg)
        for (std::uint32_t mu = 0; mu < 4; ++mu) {
            for (std::uint32_t p = 0; p < 5; ++p) five[(4 * leg + mu) * 5 + p] = point_major[(p * 3 + leg) * 4 + mu];
            one[4 * leg + mu] = point_major[leg * 4 + mu];
        }
    const DirectReplayKey a{0, 0}, b{1, 0};
    const std::string refused =
        "direct recurrence execution runtime: replay tile momentum forms were not filled for this selector and point "
        "count";
    ASSERT_TRUE(rt.fill_replay_momenta(5, five, permutation, signs, a));
    EXPECT_TRUE(rt.execute_selected_tile(5, groups, clear, {}, a));
    EXPECT_EQ(rt.execute_selected_tile(5, groups, clear, {}, b).error().message, refused);
    ASSERT_TRUE(rt.fill_identity_momenta(5, five));
    EXPECT_EQ(rt.execute_selected_tile(5, groups, clear, {}, a).error().message, refused);
    EXPECT_TRUE(rt.execute_selected_tile(5, groups, clear));
    // A one-point replay fill keeps its key across the switch to the packed
    // layout; a five-point one does not survive it.
    ASSERT_TRUE(rt.fill_replay_momenta(1, one, permutation, signs, b));
    EXPECT_TRUE(rt.execute_selected_tile(1, groups, clear, {}, b));
    ASSERT_TRUE(rt.fill_replay_momenta(5, five, permutation, signs, a));
    EXPECT_EQ(rt.execute_selected_tile(1, groups, clear, {}, a).error().message, refused);
    EXPECT_EQ(rt.fill_record().points, 0u);
}

TEST(DirectTileRuntimeTest, DurationsCarryAndSaturate) {
    DirectDuration d;
    d.add(std::chrono::nanoseconds(999'999'999));
    d.add(std::chrono::nanoseconds(2));
    EXPECT_EQ(d, (DirectDuration{1, 1}));
    d.add(std::chrono::nanoseconds(-5));  // a clock that went backwards adds nothing
    EXPECT_EQ(d.total_nanoseconds(), 1'000'000'001u);
    std::uint64_t c = UINT64_MAX - 1;
    add_saturating(c, 5);
    EXPECT_EQ(c, UINT64_MAX);
}

TEST(DirectTileRuntimeTest, ColdProofRefusesEveryOutOfArenaIndex) {
    struct Case {
        const char* name;
        std::size_t group;
        std::size_t offset;
        std::uint32_t value;
        const char* message;
    };
    for (const Case& c : {
             Case{"source component", 0, 4, 16, "direct row group 0 row 0 component is outside the arena"},
             Case{"source momentum", 0, 8, 4, "direct row group 0 row 0 momentum is outside the arena"},
             Case{"contribution right", 1, 4, 13, "direct row group 1 row 0 parent is outside the arena"},
             Case{"contribution destination", 1, 16, 0xFFFFFFFF,
                  "direct row group 1 row 0 destination is outside the arena"},
             Case{"contribution factor", 1, 20, 5, "direct row group 1 row 0 factor is outside the arena"},
             Case{"contribution momentum", 1, 12, 4, "direct row group 1 row 0 momentum is outside the arena"},
             Case{"propagator momentum", 2, 8, 4, "direct row group 2 row 0 momentum is outside the arena"},
             Case{"closure amplitude", 3, 16, 1, "direct row group 3 row 0 destination is outside the arena"},
             Case{"closure right", 3, 4, 0xFFFFFFFF, "direct row group 3 row 0 component is outside the arena"},
         }) {
        SCOPED_TRACE(c.name);
        Fixture f;
        auto p = f.program();
        std::memcpy(p.groups[c.group].rows.data() + c.offset, &c.value, 4);
        const auto r = DirectRecurrenceRuntime::create(std::move(p), 8, 64);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error(), CorvestaError::integrity(c.message));
    }
    Fixture f;
    auto p = f.program();
    p.groups[1].row_count = 2;  // the table holds one row
    EXPECT_EQ(DirectRecurrenceRuntime::create(std::move(p), 8, 64).error().message,
              "direct row group 1 row table does not hold 2 rows");
}

TEST(DirectTileRuntimeTest, AFusedGroupMustHaveItsVertexShape) {
    // The fused fanout of one-point tiles writes and reads the widths of its
    // vertex kind without testing indexes, so the cold proof is only sound
    // for a group proved with those widths.  A three-vector group declared
    // two components wide, its destination at the plane's last two
    // components, would write two components past the plane.
    struct Case {
        const char* name;
        std::uint32_t left, right, destination, kind;
    };
    for (const Case& c : {Case{"narrow destination", 4, 4, 2, 4}, Case{"narrow parent", 4, 2, 4, 4},
                          Case{"tensor-vector widths for a three-vector", 6, 4, 4, 4},
                          Case{"three-vector widths for a wedge", 4, 4, 4, 3}}) {
        SCOPED_TRACE(c.name);
        Fixture f;
        auto p = f.program();
        auto& vertex = p.groups[1];
        vertex.left_width = c.left;
        vertex.right_width = c.right;
        vertex.destination_width = c.destination;
        vertex.fused_kind = fused_vertex_of(c.kind);
        intr::ContributionRow row{0, 4, 0, 1, 16 - c.destination, 2, 0, 1};
        std::memcpy(vertex.rows.data(), &row, sizeof row);
        const auto r = DirectRecurrenceRuntime::create(std::move(p), 8, 64, true);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error(), CorvestaError::integrity("direct row group 1 cannot be fused"));
    }
}

// evaluate_tile reads the momenta point-major, the public fills
// component-major: for tiles of 5, 8, 1 and 3 points (a smaller tile after
// a larger one, the packed layout and back, a signed zero among the
// momenta) both fill every momentum row with the same bits, and the planes
// evaluate_tile returns are the amplitude arena of that tile.
TEST(DirectTileRuntimeTest, PointMajorTilesFillTheComponentMajorFormsBitForBit) {
    Fixture f, g;
    auto read = DirectRecurrenceRuntime::create(f.program(), 8, 64, true, true).value();
    auto filled = DirectRecurrenceRuntime::create(g.program(), 8, 64, true, true).value();
    std::uint32_t seed = 40;
    for (std::uint32_t n : {5u, 8u, 1u, 3u}) {
        SCOPED_TRACE(n);
        auto point_major = momenta(n, 3, ++seed);
        point_major[4 * n * 3 - 1] = -0.0;
        std::vector<double> component_major(point_major.size());
        for (std::uint32_t leg = 0; leg < 3; ++leg)
            for (std::uint32_t mu = 0; mu < 4; ++mu)
                for (std::uint32_t p = 0; p < n; ++p)
                    component_major[(4 * leg + mu) * n + p] = point_major[(p * 3 + leg) * 4 + mu];
        const DirectAmplitudePlanes planes = read.evaluate_tile(point_major, n).value();
        ASSERT_TRUE(filled.fill_identity_momenta(n, component_major));
        const auto a = read.momentum_plane().as_slice(), b = filled.momentum_plane().as_slice();
        ASSERT_EQ(a.size(), b.size());
        EXPECT_EQ(std::memcmp(a.data(), b.data(), a.size() * sizeof(double)), 0);
        EXPECT_EQ(read.fill_record().points, n);
        ASSERT_TRUE(filled.execute_tile(n));
        EXPECT_EQ(planes.points, n);
        EXPECT_EQ(planes.components, 1u);
        EXPECT_EQ(planes.pitch, read.pitch());
        EXPECT_EQ(planes.real.data(), read.workspace().amplitude_real().as_ptr());
        EXPECT_EQ(planes.imaginary.data(), read.workspace().amplitude_imaginary().as_ptr());
        for (std::uint32_t p = 0; p < n; ++p) {
            EXPECT_EQ(std::bit_cast<std::uint64_t>(planes.real[p]),
                      std::bit_cast<std::uint64_t>(filled.amplitude(0, p).real()));
            EXPECT_EQ(std::bit_cast<std::uint64_t>(planes.imaginary[p]),
                      std::bit_cast<std::uint64_t>(filled.amplitude(0, p).imag()));
        }
    }
    EXPECT_EQ(read.evaluate_tile(std::vector<double>(36 * 3), 9).error().message,
              "direct recurrence execution runtime: point count 9 exceeds point tile size 8");
}

// Forms that extend another form's terms start from its row. The plan:
// [0 1] extends [0], [0 1 2] extends [0 1], a second [0 1] copies the
// first, [2 0] extends [2]; [1 2 0] (no [1 2]) and [-0 1] (no [-0]) start
// from zero, and so does the empty form. The fill, identity and replayed, against the plain sum
// from zero in term order, bit for bit, with signed zeros among the momenta
// (0 + -0 is +0, which a copy of the momentum would not give).
TEST(DirectTileRuntimeTest, FormsExtendingAnotherFormGiveTheSumFromZeroBitForBit) {
    Fixture f;
    auto program = f.program();
    // Forms 4 [0 1 2], 5 [], 6 [0 1] (form 3's own terms), 7 [2 0], 8 [1 2 0],
    // 9 [-0 1] (leg 0 with coefficient -1).
    program.momentum_terms.insert(program.momentum_terms.end(),
                                  {{0, 1}, {1, 1}, {2, 1}, {2, 1}, {0, 1}, {1, 1}, {2, 1}, {0, 1}, {0, -1}, {1, 1}});
    program.momentum_forms.insert(program.momentum_forms.end(), {{5, 3}, {8, 0}, {3, 2}, {8, 2}, {10, 3}, {13, 2}});
    const auto plan = plan_form_fills(program.momentum_terms, program.momentum_forms);
    ASSERT_EQ(plan.size(), 10u);
    std::vector<DirectFormFill> by_form(10);
    for (const DirectFormFill& fill : plan) by_form[fill.form] = fill;
    const auto from = [&](std::uint32_t k) { return by_form[k].from; };
    const auto added = [&](std::uint32_t k) { return by_form[k].end_term - by_form[k].first_term; };
    EXPECT_EQ(from(0), kFormFromZero);
    EXPECT_EQ(from(3), 0u);
    EXPECT_EQ(added(3), 1u);
    EXPECT_EQ(from(4), 3u);
    EXPECT_EQ(added(4), 1u);
    EXPECT_EQ(from(5), kFormFromZero);
    EXPECT_EQ(added(5), 0u);
    EXPECT_EQ(from(6), 3u);
    EXPECT_EQ(added(6), 0u);
    EXPECT_EQ(from(7), 2u);
    EXPECT_EQ(added(7), 1u);
    EXPECT_EQ(from(8), kFormFromZero);
    EXPECT_EQ(added(8), 3u);
    EXPECT_EQ(from(9), kFormFromZero);
    EXPECT_EQ(added(9), 2u);
    // Every form after the one it extends.
    std::vector<bool> done(10, false);
    for (const DirectFormFill& fill : plan) {
        if (fill.from != kFormFromZero) {
            EXPECT_TRUE(done[fill.from]) << fill.form;
        }
        done[fill.form] = true;
    }

    auto rt = DirectRecurrenceRuntime::create(program, 8, 64).value();
    const std::uint32_t n = 7;
    auto point_major = momenta(n, 3, 77);
    point_major[1] = -0.0;                // leg 0, x, point 0
    point_major[(2 * 3 + 1) * 4] = -0.0;  // leg 1, t, point 2
    std::vector<double> component_major(point_major.size());
    for (std::uint32_t leg = 0; leg < 3; ++leg)
        for (std::uint32_t mu = 0; mu < 4; ++mu)
            for (std::uint32_t p = 0; p < n; ++p)
                component_major[(4 * leg + mu) * n + p] = point_major[(p * 3 + leg) * 4 + mu];
    const std::vector<std::uint32_t> permutation{2, 0, 1};
    const std::vector<std::int32_t> signs{-1, 1, -1};
    for (const bool replay : {false, true}) {
        SCOPED_TRACE(replay);
        if (replay) {
            ASSERT_TRUE(rt.fill_replay_momenta(n, component_major, permutation, signs, DirectReplayKey{}));
        } else {
            ASSERT_TRUE(rt.evaluate_tile(point_major, n));
        }
        const double* plane = rt.momentum_plane().as_ptr();
        for (std::uint32_t k = 0; k < 10; ++k)
            for (std::uint32_t mu = 0; mu < 4; ++mu)
                for (std::uint32_t p = 0; p < n; ++p) {
                    const auto& form = program.momentum_forms[k];
                    double want = 0.0;
                    for (std::uint32_t t = form.term_start; t < form.term_start + form.term_count; ++t) {
                        const auto& term = program.momentum_terms[t];
                        const std::uint32_t leg = replay ? permutation[term.source_slot] : term.source_slot;
                        const double c = replay ? static_cast<double>(term.coefficient) * signs[term.source_slot]
                                                : static_cast<double>(term.coefficient);
                        want = want + point_major[(p * 3 + leg) * 4 + mu] * c;
                    }
                    EXPECT_EQ(std::bit_cast<std::uint64_t>(plane[(4 * k + mu) * rt.pitch() + p]),
                              std::bit_cast<std::uint64_t>(want))
                        << k << " " << mu << " " << p;
                }
    }
}

TEST(DirectTileRuntimeTest, PackedSingletonLayoutSwitching) {
    Fixture f, g;
    auto packed = DirectRecurrenceRuntime::create(f.program(), 8, 64, true, true).value();
    auto tiled = DirectRecurrenceRuntime::create(g.program(), 8, 64).value();
    EXPECT_TRUE(packed.packed_singleton_active());
    EXPECT_EQ(packed.pitch(), 1u);
    const std::uint64_t initial = packed.allocation_requests();
    std::uint64_t after_first_switch = 0;
    std::uint32_t seed = 10;
    for (std::uint32_t n : {1u, 5u, 1u, 5u}) {
        SCOPED_TRACE(n);
        const auto m = momenta(n, 3, ++seed);
        const auto a = packed.evaluate(m, n).value();
        const auto b = tiled.evaluate(m, n).value();
        EXPECT_EQ(a, b);
        EXPECT_EQ(packed.packed_singleton_active(), n == 1);
        EXPECT_EQ(packed.pitch(), n == 1 ? 1u : 8u);
        if (n == 5 && after_first_switch == 0) after_first_switch = packed.allocation_requests();
    }
    EXPECT_GT(after_first_switch, initial);  // the tiled storage is built once
    EXPECT_EQ(packed.allocation_requests(), after_first_switch);
    // Back to one point: point zero of every momentum row comes along.
    std::vector<double> zero;
    for (std::size_t r = 0; r < 16; ++r) zero.push_back(packed.momentum_plane().as_slice()[r * packed.pitch()]);
    ASSERT_TRUE(packed.select_direct_point_layout(1).has_value());
    for (std::size_t r = 0; r < 16; ++r) EXPECT_EQ(packed.momentum_plane().as_slice()[r], zero[r]);
    EXPECT_EQ(tiled.select_direct_point_layout(1), Status{});
    EXPECT_EQ(tiled.pitch(), 8u);
}

TEST(DirectTileRuntimeTest, ParameterPlanes) {
    Fixture f;
    auto p = f.program();
    p.parameter_real = {0.0};
    p.parameter_imag = {0.0};
    f.scale = {1, 0, 1.0, 0.0};  // the vertex is scaled by parameter 0
    auto rt = DirectRecurrenceRuntime::create(std::move(p), 8, 64).value();
    const auto m = momenta(3, 3, 4);
    const auto off = rt.evaluate(m, 3).value();
    for (const auto& a : off) EXPECT_EQ(a, std::complex<double>(0.0, 0.0));
    const std::complex<double> g[1] = {{2.0, 0.0}};
    ASSERT_TRUE(rt.fill_recurrence_parameter_planes(g).has_value());
    const auto on = rt.evaluate(m, 3).value();
    for (const auto& a : on) EXPECT_NE(a, std::complex<double>(0.0, 0.0));
    EXPECT_EQ(rt.fill_recurrence_parameter_planes({}).error().message,
              "direct recurrence execution runtime: parameter count 0 differs from the plan's 1");
}

// Random byte flips in every row table and catalogue count: the runtime is
// refused or runs; under the sanitizers any read or write outside the arena
// fails the test.
TEST(DirectTileRuntimeTest, FuzzedProgramsStayInsideTheArena) {
    std::mt19937_64 rng(12345);
    Fixture f;
    // The second base runs its vertex group through a fanout program.
    const DirectTileProgram bases[2] = {f.program(), f.program_with_repeated_vertex(false)};
    const auto m = momenta(9, 3, 3);
    const auto one = momenta(1, 3, 4);
    int refused = 0, ran = 0;
    for (int trial = 0; trial < 6000; ++trial) {
        const auto& base = bases[trial % 2];
        auto p = base;
        const int flips = 1 + static_cast<int>(rng() % 3);
        for (int i = 0; i < flips; ++i) {
            auto& g = p.groups[rng() % p.groups.size()];
            const std::size_t at = rng() % g.rows.size();
            g.rows[at] = static_cast<std::uint8_t>(rng() % 4 == 0 ? 0xFF : g.rows[at] + 1 + rng() % 20);
        }
        if (rng() % 8 == 0) p.factor_real.resize(rng() % 3), p.factor_imag.resize(p.factor_real.size());
        if (rng() % 4 == 0) {
            // The vertex group's declared shape, which the cold proof and the
            // fused and tiled fanouts size their ranges by.
            auto& vertex = p.groups[1];
            std::uint32_t* widths[] = {&vertex.left_width, &vertex.right_width, &vertex.destination_width};
            *widths[rng() % 3] = static_cast<std::uint32_t>(rng() % 8);
            if (rng() % 2 == 0) vertex.fused_kind = fused_vertex_of(2 + static_cast<std::uint32_t>(rng() % 3));
            if (rng() % 2 == 0 && vertex.destination_width <= p.current_components) {
                // The destination flush with the end of the plane.
                const std::uint32_t last = p.current_components - vertex.destination_width;
                std::memcpy(vertex.rows.data() + 16, &last, 4);
            }
        }
        auto rt = DirectRecurrenceRuntime::create(std::move(p), 1 + static_cast<std::uint32_t>(rng() % 17), 64);
        if (!rt) {
            ++refused;
            continue;
        }
        // One-point tiles take the fused fanouts, which test no index.
        (void)rt->evaluate(m, 9);
        (void)rt->evaluate(one, 1);
        ++ran;
    }
    EXPECT_GT(refused, 0);
    EXPECT_GT(ran, 0);
}

}  // namespace
}  // namespace corvesta::recurrence::direct_runtime
