// The JIT plane-application branch of the eager kernel call: a plain
// attachment (overwrite, factor exactly 1 + 0i) receives the kernel's output
// directly and leaves the traffic counter alone; a row's one accumulating
// attachment of that factor has the kernel's output added in place; every
// other row computes into scratch and scatters through its attachments with
// their factors and accumulate flags.
#include <bit>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/eager_runtime/direct_execution_arena.hpp"
#include "core/evaluator/tarnex_plane_application.hpp"

namespace corvesta::eager_runtime {
namespace {

constexpr std::uint32_t kPoints = 5;

void put(std::vector<std::uint8_t>& t, std::initializer_list<std::uint32_t> v) {
    for (std::uint32_t x : v)
        for (int b = 0; b < 4; ++b) t.push_back(static_cast<std::uint8_t>(x >> (8 * b)));
}

struct Arena {
    EagerDirectArenaBinding binding;
    EagerPreparedCallables callables;
    double* re = nullptr;
    double* im = nullptr;
    std::uint32_t pitch = 0;

    Arena() {
        // out0 = in0: the kernel's output is its input.
        auto image = evaluator::translate_symbolica_plane_application(
            "([('mul', ('out', 0), [('param', 0), ('const', 0)], 0)], 0, [1])", 1, 1, 2, false);
        EXPECT_TRUE(image) << image.error().message;
        auto app = evaluator::load_storage_v3_plane_application(*image, "copy", {1, 1, true});
        EXPECT_TRUE(app) << app.error().message;
        auto prepared = std::make_shared<EagerPreparedTableCallable>();
        prepared->label = "copy";
        prepared->kernel_id = 3;
        prepared->layout = *EagerDirectRowLayout::create(1, 1);
        prepared->plane_kernel = *app;
        callables.emplace(3, prepared);
        auto catalog = *build_eager_direct_plane_catalog(3, 1);
        // Factors: 2, i, 1 + 0i, 1 - 0i.
        binding = *build_eager_direct_table_catalogs(3, 1, kPoints, catalog, false, 0, {}, {2.0, 0.0, 1.0, 1.0},
                                                     {0.0, 1.0, 0.0, -0.0});
        re = binding.workspace.current_real().as_mut_ptr();
        im = binding.workspace.current_imaginary().as_mut_ptr();
        pitch = binding.workspace.pitch();
        for (std::uint32_t p = 0; p < kPoints; ++p) {
            re[p] = 3.0 + p;
            im[p] = 4.0;
            re[2 * pitch + p] = 1.0;
            im[2 * pitch + p] = 1.0;
        }
    }

    // One callable of a single row, kept by the caller so that it can be
    // called again.
    std::vector<EagerDirectCallable> bind(std::initializer_list<std::uint32_t> invocation,
                                          std::initializer_list<std::uint32_t> attachment) {
        std::vector<std::uint8_t> invocations, attachments;
        put(invocations, invocation);
        put(attachments, attachment);
        auto callable = bind_eager_direct_callable(callables, 3, invocations, attachments);
        EXPECT_TRUE(callable) << callable.error().message;
        return {std::move(*callable)};
    }

    Status call(std::initializer_list<std::uint32_t> invocation, std::initializer_list<std::uint32_t> attachment_a,
                std::initializer_list<std::uint32_t> attachment_b = {}) {
        std::vector<std::uint8_t> invocations, attachments;
        put(invocations, invocation);
        put(attachments, attachment_a);
        if (attachment_b.size() != 0) put(attachments, attachment_b);
        auto callable = bind_eager_direct_callable(callables, 3, invocations, attachments);
        if (!callable) return fail(callable.error());
        const std::vector<EagerDirectCallable> list{std::move(*callable)};
        return call_eager_direct_callable(list, binding, kPoints);
    }
};

TEST(EagerTarnexCall, TwoAttachmentsScatterWithFactorsAndFlags) {
    Arena a;
    // Overwrite current 1 with 2 × out; add i × out to current 2.
    ASSERT_TRUE(a.call({0, 1, 0, 2}, {2, 3, 0, 0}, {4, 5, 1, 1}));
    for (std::uint32_t p = 0; p < kPoints; ++p) {
        SCOPED_TRACE(p);
        const double x = 3.0 + p;
        EXPECT_EQ(a.re[a.pitch + p], 2 * x);
        EXPECT_EQ(a.im[a.pitch + p], 8.0);
        EXPECT_EQ(a.re[2 * a.pitch + p], 1.0 - 4.0);  // i (x + 4i) = -4 + x i
        EXPECT_EQ(a.im[2 * a.pitch + p], 1.0 + x);
    }
    EXPECT_EQ(a.binding.traffic_counter, 2u * kPoints * 8 * 3);
}

TEST(EagerTarnexCall, OnlyAnExactUnitFactorWritesDirectly) {
    Arena a;
    ASSERT_TRUE(a.call({0, 1, 0, 1}, {2, 3, 2, 0}));
    EXPECT_EQ(a.binding.traffic_counter, 0u);
    EXPECT_EQ(a.re[a.pitch + 4], 7.0);
    EXPECT_EQ(a.im[a.pitch + 4], 4.0);
    // 1 - 0i is not the plain factor: scratch, then scatter.
    ASSERT_TRUE(a.call({0, 1, 0, 1}, {4, 5, 3, 0}));
    EXPECT_EQ(a.binding.traffic_counter, 2u * kPoints * 8 * 2);
    EXPECT_EQ(a.re[2 * a.pitch + 4], 7.0);
    EXPECT_EQ(a.im[2 * a.pitch + 4], 4.0);
    // An accumulating unit factor adds, its bytes counted as a scatter's.
    ASSERT_TRUE(a.call({0, 1, 0, 1}, {4, 5, 2, 1}));
    EXPECT_EQ(a.re[2 * a.pitch + 4], 14.0);
    EXPECT_EQ(a.binding.traffic_counter, 2u * kPoints * 8 * 4);
}

// A row's one accumulating attachment of the factor 1 + 0i gets the
// kernel's outputs (x, y) added in place as the scatter of that factor adds
// them, re + (x - 0 y) and im + (y + 0 x) (so -0 onto -0 with y < 0 gives
// +0), its bytes counted as the scatter's; while the factor is not exactly
// 1 the row runs into scratch and scatters; and a row adding onto its own
// input adds that input as it was before the row ran.
TEST(EagerTarnexCall, AnAccumulatingUnitFactorAddsAsItsScatterWould) {
    Arena a;
    const std::vector<EagerDirectCallable> list = a.bind({0, 1, 0, 1}, {2, 3, 2, 1});
    for (std::uint32_t p = 0; p < kPoints; ++p) {
        a.re[a.pitch + p] = 0.5;
        a.im[a.pitch + p] = 0.25;
    }
    a.re[0] = -0.0;
    a.im[0] = -2.0;
    a.re[a.pitch] = -0.0;
    ASSERT_TRUE(call_eager_direct_callable(list, a.binding, kPoints));
    EXPECT_EQ(std::bit_cast<std::uint64_t>(a.re[a.pitch]), std::bit_cast<std::uint64_t>(0.0));
    EXPECT_EQ(a.im[a.pitch], 0.25 - 2.0);
    for (std::uint32_t p = 1; p < kPoints; ++p) {
        EXPECT_EQ(a.re[a.pitch + p], 0.5 + (3.0 + p)) << p;
        EXPECT_EQ(a.im[a.pitch + p], 0.25 + 4.0) << p;
    }
    EXPECT_EQ(a.binding.traffic_counter, 2u * kPoints * 8 * 2);
    a.binding.factor_real[2] = 2.0;
    ASSERT_TRUE(call_eager_direct_callable(list, a.binding, kPoints));
    EXPECT_EQ(a.re[a.pitch + 4], 0.5 + 7.0 + 14.0);
    EXPECT_EQ(a.im[a.pitch + 4], 0.25 + 4.0 + 8.0);
    EXPECT_EQ(a.binding.traffic_counter, 2u * kPoints * 8 * 4);
    a.binding.factor_real[2] = 1.0;
    const std::vector<EagerDirectCallable> onto_input = a.bind({0, 1, 0, 1}, {0, 1, 2, 1});
    ASSERT_TRUE(call_eager_direct_callable(onto_input, a.binding, kPoints));
    for (std::uint32_t p = 1; p < kPoints; ++p) {
        EXPECT_EQ(a.re[p], 2 * (3.0 + p)) << p;
        EXPECT_EQ(a.im[p], 8.0) << p;
    }
}

TEST(EagerTarnexCall, RowsNamingPlanesOutsideTheCatalogAreRefused) {
    Arena a;
    auto bad = a.call({0, 99, 0, 1}, {2, 3, 0, 0});
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().kind, CorvestaErrorKind::Integrity);
    auto bad_output = a.call({0, 1, 0, 1}, {2, 77, 0, 0});
    ASSERT_FALSE(bad_output);
}

// The rows are read once and reused by later calls; each call still takes
// the factor as it is then (a plain row goes through scratch while its
// factor is not exactly 1), and a callable run on another binding writes
// that binding's planes.
TEST(EagerTarnexCall, RowsReusedAcrossCallsFollowTheFactorsAndTheBinding) {
    Arena a;
    const std::vector<EagerDirectCallable> list = a.bind({0, 1, 0, 1}, {2, 3, 2, 0});
    ASSERT_TRUE(call_eager_direct_callable(list, a.binding, kPoints));
    EXPECT_EQ(a.re[a.pitch + 4], 7.0);
    EXPECT_EQ(a.binding.traffic_counter, 0u);
    a.binding.factor_real[2] = 2.0;
    ASSERT_TRUE(call_eager_direct_callable(list, a.binding, kPoints));
    EXPECT_EQ(a.re[a.pitch + 4], 14.0);
    EXPECT_EQ(a.im[a.pitch + 4], 8.0);
    EXPECT_EQ(a.binding.traffic_counter, 2u * kPoints * 8 * 2);
    a.binding.factor_real[2] = 1.0;
    a.re[4] = 9.0;
    ASSERT_TRUE(call_eager_direct_callable(list, a.binding, kPoints));
    EXPECT_EQ(a.re[a.pitch + 4], 9.0);
    EXPECT_EQ(a.binding.traffic_counter, 2u * kPoints * 8 * 2);

    Arena b;
    b.re[4] = -5.0;
    a.re[a.pitch + 4] = 0.5;
    ASSERT_TRUE(call_eager_direct_callable(list, b.binding, kPoints));
    EXPECT_EQ(b.re[b.pitch + 4], -5.0);
    EXPECT_EQ(a.re[a.pitch + 4], 0.5);
    // Fewer points than before: only those are written.
    b.re[0] = 11.0;
    b.re[1] = 12.0;
    b.re[b.pitch + 1] = 0.25;
    ASSERT_TRUE(call_eager_direct_callable(list, b.binding, 1));
    EXPECT_EQ(b.re[b.pitch], 11.0);
    EXPECT_EQ(b.re[b.pitch + 1], 0.25);
}

// A kernel of one complex input and output (out = 2 in) through entries
// of its own: a point whose input is negative fails with status 7 on the
// scalar entry, and a vector group holding one fails as a whole; each
// entry counts the points it was called for.
struct CountingEntries {
    static inline std::uint32_t scalar_calls = 0, vector_calls = 0;
    static std::uint64_t scalar(double*, const EagerPlaneDescriptor* t, std::uint64_t p, const double*) {
        ++scalar_calls;
        if (t[0].base[p] < 0) return 7;
        t[2].base[p] = 2 * t[0].base[p];
        t[3].base[p] = 2 * t[1].base[p];
        return 0;
    }
    template <std::uint64_t L>
    static std::uint64_t vector(double*, const EagerPlaneDescriptor* t, std::uint64_t p, const double*) {
        ++vector_calls;
        for (std::uint64_t q = p; q < p + L; ++q)
            if (t[0].base[q] < 0) return 1;
        for (std::uint64_t q = p; q < p + L; ++q) {
            t[2].base[q] = 2 * t[0].base[q];
            t[3].base[q] = 2 * t[1].base[q];
        }
        return 0;
    }
};

struct EntryKernel final : EagerPlaneKernel {
    std::uint64_t lanes = 1;  // 1: no vector entry; 0: no entries at all
    mutable std::uint32_t run_planes_calls = 0;
    std::uint64_t plane_count() const noexcept override { return 4; }
    Status run_planes(const EagerPlaneDescriptor* t, std::uint32_t points) const override {
        ++run_planes_calls;
        for (std::uint32_t p = 0; p < points; ++p)
            if (CountingEntries::scalar(nullptr, t, p, nullptr) != 0) return plane_point_failure(p, 7);
        return {};
    }
    EagerPlaneEntries plane_entries() const noexcept override {
        if (lanes == 0) return {};
        EagerPlaneEntries e;
        e.scalar = &CountingEntries::scalar;
        if (lanes == 2) e.simd = &CountingEntries::vector<2>;
        if (lanes == 4) e.simd = &CountingEntries::vector<4>;
        e.lanes = lanes;
        return e;
    }
};

// One row of `kernel` (out = 2 in): component 0 in, component 1 out with
// the factor 1 + 0i, overwriting, over a workspace of two components and
// `capacity` points; input point p is 1 + p (-1 at `negative`) and 0.25 p,
// the output planes 0.5 until the row writes them.
struct TwiceRow {
    EagerDirectArenaBinding binding;
    std::vector<EagerDirectCallable> list;
    double* re = nullptr;
    double* im = nullptr;
    std::uint32_t pitch = 0;
};

TwiceRow twice_row(std::shared_ptr<const EagerPlaneKernel> kernel, std::uint32_t capacity, int negative = -1) {
    auto prepared = std::make_shared<EagerPreparedTableCallable>();
    prepared->label = "twice";
    prepared->kernel_id = 3;
    prepared->layout = *EagerDirectRowLayout::create(1, 1);
    prepared->plane_kernel = std::move(kernel);
    const EagerPreparedCallables callables{{3, prepared}};
    auto catalog = *build_eager_direct_plane_catalog(2, 1);
    TwiceRow row{*build_eager_direct_table_catalogs(2, 1, capacity, catalog, false, 0, {}, {1.0}, {0.0}), {}};
    row.re = row.binding.workspace.current_real().as_mut_ptr();
    row.im = row.binding.workspace.current_imaginary().as_mut_ptr();
    row.pitch = row.binding.workspace.pitch();
    for (std::uint32_t p = 0; p < capacity; ++p) {
        row.re[p] = p == static_cast<std::uint32_t>(negative) ? -1.0 : 1.0 + p;
        row.im[p] = 0.25 * p;
        row.re[row.pitch + p] = row.im[row.pitch + p] = 0.5;
    }
    std::vector<std::uint8_t> invocations, attachments;
    put(invocations, {0, 1, 0, 1});  // component 0 in; attachment 0, one of it
    put(attachments, {2, 3, 0, 0});  // component 1 out, factor 0 (1 + 0i), overwrite
    auto callable = bind_eager_direct_callable(callables, 3, invocations, attachments);
    EXPECT_TRUE(callable) << callable.error().message;
    if (callable) row.list.push_back(std::move(*callable));
    return row;
}

// The entries are called as run_planes calls them: whole groups of the
// vector width through the vector entry, the rest and any group that fails
// there point by point; the first failing point ends the call with the
// kernel's own failure, the points before it written.
TEST(EagerTarnexCall, EntriesRunThePointsAsRunPlanesDoes) {
    struct Case {
        std::uint64_t lanes;
        std::uint32_t points;
        int negative;  // the first point with a negative input, or -1
        std::uint32_t vector_calls, scalar_calls;
    };
    const std::vector<Case> cases{
        {0, 5, -1, 0, 0}, {1, 5, -1, 0, 5}, {4, 5, -1, 1, 1}, {4, 8, -1, 2, 0}, {4, 3, -1, 0, 3}, {2, 5, -1, 2, 1},
        {4, 9, 5, 2, 2},  {4, 9, 8, 2, 1},  {2, 5, 0, 1, 1},  {1, 5, 2, 0, 3},  {0, 5, 3, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "lanes " << c.lanes << " points " << c.points << " negative " << c.negative);
        auto kernel = std::make_shared<EntryKernel>();
        kernel->lanes = c.lanes;
        TwiceRow row = twice_row(kernel, 9, c.negative);
        ASSERT_EQ(row.list.size(), 1u);
        auto& [binding, list, re, im, pitch] = row;
        CountingEntries::scalar_calls = CountingEntries::vector_calls = 0;
        const Status ran = call_eager_direct_callable(list, binding, c.points);
        const bool fails = c.negative >= 0 && static_cast<std::uint32_t>(c.negative) < c.points;
        ASSERT_EQ(!ran, fails);
        if (fails) {
            EXPECT_EQ(ran.error().message,
                      fmt::format("eager plane kernel returned status 7 at point index {}", c.negative));
        }
        const std::uint32_t written = fails ? static_cast<std::uint32_t>(c.negative) : c.points;
        for (std::uint32_t p = 0; p < 9; ++p) {
            EXPECT_EQ(re[pitch + p], p < written ? 2 * re[p] : 0.5) << p;
            EXPECT_EQ(im[pitch + p], p < written ? 2 * im[p] : 0.5) << p;
        }
        EXPECT_EQ(kernel->run_planes_calls, c.lanes == 0 ? 1u : 0u);
        if (c.lanes != 0) {
            EXPECT_EQ(CountingEntries::vector_calls, c.vector_calls);
            EXPECT_EQ(CountingEntries::scalar_calls, c.scalar_calls);
        }
    }
}

// A kernel (out = 2 in) whose tile entries log each call: which entry, its
// first point and its groups.
struct TileLog {
    char entry;  // 'w' wide, 't' vector tile, 'v' vector, 's' scalar tile, 'p' scalar point
    std::uint64_t point, groups;
    bool operator==(const TileLog&) const = default;
};

struct TileEntries {
    static inline std::vector<TileLog> log;
    static void twice(const EagerPlaneDescriptor* t, std::uint64_t from, std::uint64_t to) {
        for (std::uint64_t q = from; q < to; ++q) {
            t[2].base[q] = 2 * t[0].base[q];
            t[3].base[q] = 2 * t[1].base[q];
        }
    }
    template <char Entry, std::uint64_t L>
    static std::uint64_t tile(double*, const EagerPlaneDescriptor* t, std::uint64_t p, const double*, std::uint64_t g) {
        log.push_back({Entry, p, g});
        twice(t, p, p + L * g);
        return 0;
    }
    static std::uint64_t point(double*, const EagerPlaneDescriptor* t, std::uint64_t p, const double*) {
        log.push_back({'p', p, 1});
        twice(t, p, p + 1);
        return 0;
    }
    static std::uint64_t group(double*, const EagerPlaneDescriptor* t, std::uint64_t p, const double*) {
        log.push_back({'v', p, 1});
        twice(t, p, p + 4);
        return 0;
    }
};

struct TileKernel final : EagerPlaneKernel {
    bool wide = false, tile = false, scalar_tile = false;
    std::uint64_t plane_count() const noexcept override { return 4; }
    Status run_planes(const EagerPlaneDescriptor*, std::uint32_t) const override {
        return fail_internal("run_planes is not the road of a kernel with entries");
    }
    EagerPlaneEntries plane_entries() const noexcept override {
        EagerPlaneEntries e;
        e.scalar = &TileEntries::point;
        e.simd = &TileEntries::group;
        e.lanes = 4;
        if (tile) e.tile_simd = &TileEntries::tile<'t', 4>;
        if (scalar_tile) e.tile_scalar = &TileEntries::tile<'s', 1>;
        if (wide) {
            e.tile_wide = &TileEntries::tile<'w', 8>;
            e.wide_lanes = 8;
        }
        return e;
    }
};

// With tile entries the points go in whole groups of the wide entry first,
// then whole groups of the vector width, then the rest, each through its
// tile entry in one call where the kernel has one (else group by group or
// point by point): every point once, none past the last.
TEST(EagerTarnexCall, TilesTakeWideGroupsThenVectorGroupsThenThePointsLeft) {
    struct Case {
        std::uint32_t points;
        bool wide, tile, scalar_tile;
        std::vector<TileLog> calls;
    };
    const std::vector<Case> cases{
        {21, true, true, true, {{'w', 0, 2}, {'t', 16, 1}, {'s', 20, 1}}},
        {16, true, true, true, {{'w', 0, 2}}},
        {13, true, true, false, {{'w', 0, 1}, {'t', 8, 1}, {'p', 12, 1}}},
        {7, true, true, true, {{'t', 0, 1}, {'s', 4, 3}}},
        {3, true, true, true, {{'s', 0, 3}}},
        {12, true, false, false, {{'w', 0, 1}, {'v', 8, 1}}},
        {21, false, true, true, {{'t', 0, 5}, {'s', 20, 1}}},
        {9, false, false, false, {{'v', 0, 1}, {'v', 4, 1}, {'p', 8, 1}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.points << " points, wide " << c.wide << ", tile " << c.tile
                                        << ", scalar tile " << c.scalar_tile);
        auto kernel = std::make_shared<TileKernel>();
        kernel->wide = c.wide;
        kernel->tile = c.tile;
        kernel->scalar_tile = c.scalar_tile;
        constexpr std::uint32_t kCapacity = 24;
        TwiceRow row = twice_row(kernel, kCapacity);
        ASSERT_EQ(row.list.size(), 1u);
        auto& [binding, list, re, im, pitch] = row;
        TileEntries::log.clear();
        ASSERT_TRUE(call_eager_direct_callable(list, binding, c.points));
        EXPECT_EQ(TileEntries::log, c.calls);
        for (std::uint32_t p = 0; p < kCapacity; ++p) {
            EXPECT_EQ(re[pitch + p], p < c.points ? 2 * re[p] : 0.5) << p;
            EXPECT_EQ(im[pitch + p], p < c.points ? 2 * im[p] : 0.5) << p;
        }
    }
}

// The listing of the antisymmetric product of two four-vectors x and y
// (inputs 0-3 and 4-7): output 4m + n is x_m y_n - x_n y_m. Its code stores
// its first outputs before it has read every input.
std::string antisymmetric_listing() {
    std::string body;
    int temp = 0;
    const auto param = [](int i) { return fmt::format("('param', {})", i); };
    for (int m = 0; m < 4; ++m)
        for (int n = 0; n < 4; ++n) {
            const int a = temp++, b = temp++, c = temp++;
            body += fmt::format("('mul', ('temp', {}), [{}, {}], 0), ", a, param(m), param(4 + n));
            body += fmt::format("('mul', ('temp', {}), [('const', 0), {}, {}], 0), ", b, param(n), param(4 + m));
            body += fmt::format("('add', ('temp', {}), [('temp', {}), ('temp', {})], 0), ", c, a, b);
            body += fmt::format("('assign', ('out', {}), ('temp', {})), ", 4 * m + n, c);
        }
    body.resize(body.size() - 2);
    return fmt::format("([{}], 0, [-1])", body);
}

// A row whose first output lies on its own last input's planes: the
// outputs it computes after that one must still read that input as it was
// before the row ran (a kernel storing its outputs as it makes them would
// read output 0 there instead), at every point of the tile, vector groups
// and the rest: the values of the same row with its outputs written apart.
// Tiles of 11 and 21 points: the row written apart runs through the tile
// entries (wide groups where the host has them, vector groups, the rest),
// the other through the vector and scalar entries.
TEST(EagerTarnexCall, AnOutputOnAnInputPlaneLeavesTheInputReadAsItWas) {
    for (const std::uint32_t kTile : {11u, 21u}) {
        SCOPED_TRACE(testing::Message() << "tile of " << kTile);
        auto image = evaluator::translate_symbolica_plane_application(antisymmetric_listing(), 8, 16, 2, false);
        ASSERT_TRUE(image) << image.error().message;
        auto app = evaluator::load_storage_v3_plane_application(*image, "antisymmetric", {8, 16, true});
        ASSERT_TRUE(app) << app.error().message;
        auto prepared = std::make_shared<EagerPreparedTableCallable>();
        prepared->label = "antisymmetric";
        prepared->kernel_id = 3;
        prepared->layout = *EagerDirectRowLayout::create(8, 16);
        prepared->plane_kernel = *app;
        const EagerPreparedCallables callables{{3, prepared}};
        // Components 0-7 in, the outputs onto `first` .. `first` + 15; returns
        // the outputs' planes, real then imaginary, point by point.
        const auto run = [&](std::uint32_t first) {
            auto catalog = *build_eager_direct_plane_catalog(24, 1);
            auto binding = *build_eager_direct_table_catalogs(24, 1, kTile, catalog, false, 0, {}, {1.0}, {0.0});
            double* re = binding.workspace.current_real().as_mut_ptr();
            double* im = binding.workspace.current_imaginary().as_mut_ptr();
            const std::uint32_t pitch = binding.workspace.pitch();
            for (std::uint32_t p = 0; p < kTile; ++p)
                for (std::uint32_t c = 0; c < 8; ++c) {
                    re[c * pitch + p] = 0.5 + p + 3.0 * c;
                    im[c * pitch + p] = 1.25 - 0.75 * p + c * c;
                }
            std::vector<std::uint8_t> invocations, attachments;
            for (std::uint32_t id = 0; id < 16; ++id) put(invocations, {id});
            put(invocations, {0, 1});
            for (std::uint32_t id = 2 * first; id < 2 * first + 32; ++id) put(attachments, {id});
            put(attachments, {0, 0});  // factor 1, overwrite
            auto callable = bind_eager_direct_callable(callables, 3, invocations, attachments);
            EXPECT_TRUE(callable) << callable.error().message;
            const std::vector<EagerDirectCallable> list{std::move(*callable)};
            EXPECT_TRUE(call_eager_direct_callable(list, binding, kTile));
            std::vector<double> out;
            for (std::uint32_t k = first; k < first + 16; ++k)
                for (std::uint32_t p = 0; p < kTile; ++p) {
                    out.push_back(re[k * pitch + p]);
                    out.push_back(im[k * pitch + p]);
                }
            return out;
        };
        const std::vector<double> apart = run(8), onto_input = run(7);
        ASSERT_EQ(apart.size(), onto_input.size());
        for (std::size_t i = 0; i < apart.size(); ++i)
            EXPECT_EQ(std::bit_cast<std::uint64_t>(onto_input[i]), std::bit_cast<std::uint64_t>(apart[i])) << i;
    }
}

}  // namespace
}  // namespace corvesta::eager_runtime
