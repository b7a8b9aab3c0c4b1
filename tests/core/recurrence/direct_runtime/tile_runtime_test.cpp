// The tile road of the direct runtime: point-count and momentum-length
// errors, kernel statuses reported with role and executor, the cold proof
// of row indexes, the source kernel against the wave functions, and a fuzz
// of crafted programs (run under the sanitizers) that must be refused or run
// without touching memory outside the arena.
#include "core/recurrence/direct_runtime/tile_runtime.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "core/recurrence/direct_backend/source_kernels.hpp"
#include "core/recurrence/direct_runtime/workspace_budget.hpp"
#include "core/wavefunctions/wavefunctions.hpp"
#include "tests/core/recurrence/direct_runtime/direct_tile_program.hpp"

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
        sources.rows = bytes_of(std::vector<db::SourceRow>{{0, 0, 0, 0, 0, 0, 0}, {1, 4, 1, 0, 1, 2, 0},
                                                           {2, 8, 2, 0, 2, 0, 0}});
        sources.row_count = 3;
        auto vertex = make_group(DirectExecutorRole::Contribution, 1, &intr::color_ordered_three_vector_kernel, &scale,
                                 DirectRowLayout::Contribution, 4, true);
        vertex.rows = bytes_of(std::vector<intr::ContributionRow>{{0, 4, 0, 1, 12, 2, 0, 1}});
        vertex.row_count = 1;
        vertex.fused_kind = 4;  // one-point tiles take the fused fanout
        auto propagator = make_group(DirectExecutorRole::Finalization, 2, &intr::vector_propagator_feynman_kernel,
                                     nullptr, DirectRowLayout::VectorPropagator);
        intr::FinalizationRow prow;
        prow.component = 12;
        prow.component_count = 4;
        prow.momentum_index = 3;
        prow.factor_index = 0;
        propagator.rows = bytes_of(std::vector<intr::FinalizationRow>{prow});
        propagator.row_count = 1;
        auto closure = make_group(DirectExecutorRole::Closure, 3, &intr::closure_reduce_kernel, nullptr,
                                  DirectRowLayout::Closure);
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
             Case{"contribution destination", 1, 16, 0xFFFFFFFF, "direct row group 1 row 0 destination is outside the arena"},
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
    const auto base = f.program();
    const auto m = momenta(9, 3, 3);
    int refused = 0, ran = 0;
    for (int trial = 0; trial < 3000; ++trial) {
        auto p = base;
        const int flips = 1 + static_cast<int>(rng() % 3);
        for (int i = 0; i < flips; ++i) {
            auto& g = p.groups[rng() % p.groups.size()];
            const std::size_t at = rng() % g.rows.size();
            g.rows[at] = static_cast<std::uint8_t>(rng() % 4 == 0 ? 0xFF : g.rows[at] + 1 + rng() % 20);
        }
        if (rng() % 8 == 0) p.factor_real.resize(rng() % 3), p.factor_imag.resize(p.factor_real.size());
        auto rt = DirectRecurrenceRuntime::create(std::move(p), 1 + static_cast<std::uint32_t>(rng() % 17), 64);
        if (!rt) {
            ++refused;
            continue;
        }
        (void)rt->evaluate(m, 9);
        ++ran;
    }
    EXPECT_GT(refused, 0);
    EXPECT_GT(ran, 0);
}

}  // namespace
}  // namespace corvesta::recurrence::direct_runtime
