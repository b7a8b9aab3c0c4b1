// JIT P-kernel executors of the recurrence lane, run through their entries
// on small arenas against a point-by-point std::complex reference: the
// statuses, the direct and scratch paths, the cached plane tables (per
// arena, per pitch class, per row-group content), the traffic counters,
// the broadcast cache, the refusal to invalidate tables in use, and the
// guard that turns anything thrown into status 4.
#include <gtest/gtest.h>

#include <complex>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/evaluator/tarnex_plane_loaders.hpp"
#include "core/recurrence/direct_backend/tarnex_executors.hpp"

namespace corvesta::recurrence::direct_backend {
namespace {

using cplx = std::complex<double>;
namespace ev = evaluator;
constexpr std::string_view kAbi = "pyvorantel-tarnex-plane-application-v2";

// out0 = p0 * p1 * p2
constexpr std::string_view kTripleProduct =
    "([('mul', ('temp', 0), [('param', 0), ('param', 1)], 0), "
    "('mul', ('out', 0), [('temp', 0), ('param', 2)], 0)], 0, [])";
// out0 = p0 * p1
constexpr std::string_view kProduct = "([('mul', ('out', 0), [('param', 0), ('param', 1)], 0)], 0, [])";

thread_local std::vector<CorvestaError> g_errors;
void keep_error(CorvestaError e) noexcept { g_errors.push_back(std::move(e)); }

std::vector<std::uint8_t> image(std::string_view listing, std::uint64_t inputs) {
    auto b = ev::translate_symbolica_plane_application(listing, inputs, 1, 2, false);
    EXPECT_TRUE(b) << b.error().message;
    return b ? *b : std::vector<std::uint8_t>{};
}

const ev::CallableScalarProjection kFactorRe{1, 0, 0, 0.0}, kFactorIm{1, 1, 0, 0.0};
ev::RecurrencePlaneProjection handle(std::uint8_t tag, std::uint8_t operand, std::uint16_t component, bool imaginary) {
    return {tag, operand, component, imaginary};
}

// A contribution: destination += factor · parent0[c] · factor · parameter 1.
std::unique_ptr<RecurrenceJitExecutor> contribution(std::uint16_t component = 1,
                                                    std::optional<jit::amd::FormChoice> forms = std::nullopt) {
    ev::RecurrencePlaneTables t;
    t.scalar_projections = {kFactorRe, kFactorIm, {0, 0, 1, 0.0}, {0, 1, 1, 0.0}};
    t.input_plane_projections = {handle(ev::kRowHandleParent, 0, component, false),
                                 handle(ev::kRowHandleParent, 0, component, true),
                                 handle(ev::kRowHandleCurrentDestination, 0, 0, false),
                                 handle(ev::kRowHandleCurrentDestination, 0, 0, true)};
    t.parameter_bindings = {{false, 0}, {false, 1}, {true, 0}, {true, 1}, {true, 2}, {true, 3}};
    t.output_alias_inputs = {2, 3};
    auto loaded = ev::load_recurrence_plane_application(image(kTripleProduct, 3), "contrib", kAbi, 2, false, 1,
                                                         std::move(t), forms);
    EXPECT_TRUE(loaded) << loaded.error().message;
    return std::make_unique<RecurrenceJitExecutor>(std::move(*loaded), &keep_error);
}

// A finalization: current[c] = factor · (momentum0.E + 0i) · parameter 0,
// or, `in_place`, factor · current[c] · parameter 0.
std::unique_ptr<RecurrenceJitExecutor> finalization(bool in_place) {
    ev::RecurrencePlaneTables t;
    t.scalar_projections = {kFactorRe, kFactorIm, {0, 0, 0, 0.0}, {0, 1, 0, 0.0}, {2, 0, 0, 0.0}};
    t.input_plane_projections = {handle(ev::kRowHandleMomentum, 0, 0, false),
                                 handle(ev::kRowHandleCurrentDestination, 0, 0, false),
                                 handle(ev::kRowHandleCurrentDestination, 0, 0, true)};
    if (in_place)
        t.parameter_bindings = {{false, 1}, {false, 2}, {true, 2}, {true, 3}};
    else
        t.parameter_bindings = {{false, 0}, {true, 4}, {true, 2}, {true, 3}};
    t.output_alias_inputs = {1, 2};
    auto loaded = ev::load_recurrence_plane_application(image(kProduct, 2), "final", kAbi, 2, false, 2, std::move(t));
    EXPECT_TRUE(loaded) << loaded.error().message;
    return std::make_unique<RecurrenceJitExecutor>(std::move(*loaded), &keep_error);
}

struct Arena {
    std::uint32_t pitch = 8;
    std::vector<double> cr, ci, ar, ai, momentum;
    std::vector<double> pr{0.5, 1.25, -2.0}, pi{0.0, -0.75, 0.5};
    std::vector<double> fr{1.0, 0.5, 1.0, 1.0}, fi{0.0, 0.25, -0.0, 2.0};
    explicit Arena(std::uint32_t p = 8, std::uint32_t currents = 6) : pitch(p) {
        cr.resize(std::size_t{currents} * p);
        ci.resize(cr.size());
        ar.resize(2 * std::size_t{p});
        ai.resize(ar.size());
        momentum.resize(8 * std::size_t{p});
        for (std::size_t i = 0; i < cr.size(); ++i) {
            cr[i] = 0.1 * double(i) - 1.0;
            ci[i] = 0.05 * double(i % 7) + 0.3;
        }
        for (std::size_t i = 0; i < momentum.size(); ++i) momentum[i] = 1.0 + 0.5 * double(i);
    }
    intr::DirectArenaView view() {
        intr::DirectArenaView v;
        v.current_real = cr.data();
        v.current_imag = ci.data();
        v.current_len = cr.size();
        v.amplitude_real = ar.data();
        v.amplitude_imag = ai.data();
        v.amplitude_len = ar.size();
        v.pitch = pitch;
        v.momentum = momentum.data();
        v.momentum_len = momentum.size();
        v.momentum_count = 2;
        v.momentum_components = 4;
        v.momentum_pitch = pitch;
        v.parameter_real = pr.data();
        v.parameter_imag = pi.data();
        v.parameter_count = static_cast<std::uint32_t>(pr.size());
        v.factor_real = fr.data();
        v.factor_imag = fi.data();
        v.factor_count = static_cast<std::uint32_t>(fr.size());
        return v;
    }
    cplx current(std::uint64_t component, std::uint64_t p) const { return {cr[component * pitch + p], ci[component * pitch + p]}; }
    cplx factor(std::uint32_t f) const { return {fr[f], fi[f]}; }
    cplx parameter(std::uint32_t k) const { return {pr[k], pi[k]}; }
};

intr::ContributionRow contribution_row(std::uint32_t parent, std::uint32_t destination, std::uint32_t factor,
                                       bool overwrite = false) {
    intr::ContributionRow r;
    r.left = parent;
    r.right = 0xFFFFFFFFu;
    r.left_momentum = 0;
    r.right_momentum = 0xFFFFFFFFu;
    r.destination = destination;
    r.factor_index = factor;
    r.flags = overwrite ? 1 : 0;
    return r;
}

// What the contribution rows leave in the currents, point by point.
void apply_contributions(Arena& a, const std::vector<intr::ContributionRow>& rows, std::uint32_t points,
                         std::uint16_t component = 1) {
    for (const auto& r : rows)
        for (std::uint32_t p = 0; p < points; ++p) {
            const cplx kernel = a.current(r.left + component, p) * a.factor(r.factor_index) * a.parameter(1);
            const cplx f = a.factor(r.factor_index);
            const cplx scaled{f.real() * kernel.real() - f.imag() * kernel.imag(),
                              f.real() * kernel.imag() + f.imag() * kernel.real()};
            const std::size_t at = std::size_t{r.destination} * a.pitch + p;
            const cplx v = r.flags == 1 ? scaled : cplx{a.cr[at], a.ci[at]} + scaled;
            a.cr[at] = v.real();
            a.ci[at] = v.imag();
        }
}

void expect_near_arena(const Arena& got, const Arena& want) {
    ASSERT_EQ(got.cr.size(), want.cr.size());
    for (std::size_t i = 0; i < got.cr.size(); ++i) {
        EXPECT_NEAR(got.cr[i], want.cr[i], 1e-13 * (1 + std::abs(want.cr[i]))) << i;
        EXPECT_NEAR(got.ci[i], want.ci[i], 1e-13 * (1 + std::abs(want.ci[i]))) << i;
    }
}

TEST(RecurrenceTarnexExecutor, ContributionsMatchTheReferenceAndCountTheirTraffic) {
    auto e = contribution();
    Arena a, want;
    // Rows 0 and 1 share factor 1; row 2 has factor 3 (both parts differ);
    // row 3 overwrites.
    const std::vector<intr::ContributionRow> rows = {contribution_row(0, 3, 1), contribution_row(1, 3, 1),
                                                     contribution_row(2, 4, 3), contribution_row(0, 5, 1, true)};
    ASSERT_EQ(e->entry()(e.get(), rows.data(), 4, 8, a.view()), 0u);
    apply_contributions(want, rows, 8);
    expect_near_arena(a, want);
    // Four broadcast slots of pitch 8: the first row writes all four planes
    // (4 × 64 bytes), row 1 none, row 2 both factor planes, row 3 both again;
    // every row reads 4 × 8 × 8 bytes; every row goes through two scratch
    // planes, written and read (2 × 8 × 2 × 8 bytes).
    EXPECT_EQ(e->broadcast_traffic_bytes(), 256u + 0 + 128 + 128 + 4 * 256u);
    EXPECT_EQ(e->scratch_traffic_bytes(), 4 * 256u);
    // A second call over 5 points: row 0 rewrites the factor planes left by
    // row 3 only if they differ (they do not: both factor 1).
    ASSERT_EQ(e->entry()(e.get(), rows.data(), 4, 5, a.view()), 0u);
    apply_contributions(want, rows, 5);
    expect_near_arena(a, want);
    EXPECT_EQ(e->broadcast_traffic_bytes(), 1536u + 0 + 0 + 128 + 128 + 4 * 4 * 8 * 5u);
    EXPECT_EQ(e->scratch_traffic_bytes(), 1024u + 4 * 2 * 8 * 2 * 5u);
    EXPECT_EQ(e->workspace(1).group_count(), 1u);

    // A lane's profile reads the sum over its executors (a null entry
    // counts nothing): here a second executor ran one row over 8 points,
    // filling its four broadcast planes (256 bytes) and reading them (256).
    auto other = contribution();
    Arena b;
    ASSERT_EQ(other->entry()(other.get(), rows.data(), 1, 8, b.view()), 0u);
    const std::vector<const RecurrenceJitExecutor*> executors = {e.get(), nullptr, other.get()};
    const RecurrenceJitTraffic sum = sum_recurrence_jit_traffic(executors);
    EXPECT_EQ(sum.scratch_bytes, 1664u + 256);
    EXPECT_EQ(sum.broadcast_bytes, 2432u + 256 + 256);
}

TEST(RecurrenceTarnexExecutor, EverySimdWidthOfTheHostGivesTheReferenceValues) {
    const std::vector<intr::ContributionRow> rows = {contribution_row(0, 3, 1), contribution_row(1, 4, 3),
                                                     contribution_row(3, 5, 2, true)};
    for (const std::uint64_t lanes : ev::host_plane_lane_widths()) {
        SCOPED_TRACE(lanes);
        auto forms = ev::plane_forms_for_lane_width(lanes);
        ASSERT_TRUE(forms) << forms.error().message;
        auto e = contribution(1, *forms);
        EXPECT_EQ(e->loaded().application->lane_count(), lanes);
        // 8 points are whole groups of every width; 7 leave a scalar tail.
        for (const std::uint32_t points : {8u, 7u}) {
            Arena a, want;
            ASSERT_EQ(tarnex_contribution_executor_entry(e.get(), rows.data(), 3, points, a.view()), 0u);
            apply_contributions(want, rows, points);
            expect_near_arena(a, want);
        }
    }
}

TEST(RecurrenceTarnexExecutor, StatusesOfTheEntries) {
    auto e = contribution();
    Arena a;
    const Arena before = a;
    const auto row = contribution_row(0, 3, 1);
    struct Case {
        std::string name;
        intr::DirectExecutorEntry entry;
        const void* state;
        const void* rows;
        std::uint32_t row_count, points;
        std::uint32_t status;
    };
    const std::vector<Case> cases = {
        {"null state despite null rows", &tarnex_contribution_executor_entry, nullptr, nullptr, 0, 0, 1},
        {"null rows", &tarnex_contribution_executor_entry, e.get(), nullptr, 1, 8, 2},
        {"zero rows", &tarnex_contribution_executor_entry, e.get(), &row, 0, 8, 2},
        {"zero points", &tarnex_contribution_executor_entry, e.get(), &row, 1, 0, 2},
        {"closure entry, contribution state", &tarnex_closure_executor_entry, e.get(), &row, 1, 8, 3},
        {"finalization entry, contribution state", &tarnex_finalization_executor_entry, e.get(), &row, 1, 8, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        g_errors.clear();
        EXPECT_EQ(c.entry(c.state, c.rows, c.row_count, c.points, a.view()), c.status);
        EXPECT_TRUE(g_errors.empty());
        EXPECT_EQ(a.cr, before.cr);
        EXPECT_EQ(e->workspace(1).group_count(), 0u);
    }

    // Status 4: the error goes to the sink.
    struct Failure {
        std::string name;
        std::function<void(intr::DirectArenaView&, intr::ContributionRow&, std::uint32_t&)> edit;
        CorvestaErrorKind kind;
        std::string message;
    };
    const std::vector<Failure> failures = {
        {"points beyond the pitch", [](auto&, auto&, auto& n) { n = 9; }, CorvestaErrorKind::InvalidArgument,
         "recurrence TarnEx point range or momentum stride is invalid"},
        {"momentum pitch", [](auto& v, auto&, auto&) { v.momentum_pitch = 4; }, CorvestaErrorKind::InvalidArgument,
         "recurrence TarnEx point range or momentum stride is invalid"},
        {"factor beyond", [](auto&, auto& r, auto&) { r.factor_index = 4; }, CorvestaErrorKind::Integrity,
         "recurrence exact factor is outside its split-complex catalog"},
        {"parent beyond the arena", [](auto&, auto& r, auto&) { r.left = 5; }, CorvestaErrorKind::Integrity,
         "recurrence plane projection is outside its arena"},
        {"destination beyond the arena", [](auto&, auto& r, auto&) { r.destination = 6; }, CorvestaErrorKind::Integrity,
         "recurrence plane projection is outside its arena"},
        {"absent parent", [](auto&, auto& r, auto&) { r.left = 0xFFFFFFFFu; }, CorvestaErrorKind::Integrity,
         "recurrence row has no requested parent"},
        {"parameter beyond", [](auto& v, auto&, auto&) { v.parameter_count = 1; }, CorvestaErrorKind::Integrity,
         "recurrence model parameter is outside its split-complex catalog"},
        {"null parameter planes", [](auto& v, auto&, auto&) { v.parameter_imag = nullptr; }, CorvestaErrorKind::Integrity,
         "recurrence model parameter catalog has a null pointer"},
    };
    for (const Failure& f : failures) {
        SCOPED_TRACE(f.name);
        g_errors.clear();
        intr::DirectArenaView v = a.view();
        intr::ContributionRow r = row;
        std::uint32_t n = 8;
        f.edit(v, r, n);
        EXPECT_EQ(tarnex_contribution_executor_entry(e.get(), &r, 1, n, v), 4u);
        ASSERT_EQ(g_errors.size(), 1u);
        EXPECT_EQ(g_errors[0].kind, f.kind);
        EXPECT_EQ(g_errors[0].message, f.message);
        EXPECT_EQ(a.cr, before.cr);
    }
    // The point count equal to the pitch passes; the executor still works
    // after every failure.
    g_errors.clear();
    EXPECT_EQ(tarnex_contribution_executor_entry(e.get(), &row, 1, 8, a.view()), 0u);
    EXPECT_TRUE(g_errors.empty());
}

TEST(RecurrenceTarnexExecutor, PlaneTablesAreCachedPerArenaPitchClassAndRowContent) {
    auto e = contribution();
    Arena a, want;
    std::vector<intr::ContributionRow> rows = {contribution_row(0, 3, 1), contribution_row(2, 4, 2)};
    ASSERT_EQ(tarnex_contribution_executor_entry(e.get(), rows.data(), 2, 8, a.view()), 0u);
    apply_contributions(want, rows, 8);
    RecurrencePlaneWorkspace& w = e->workspace(1);
    ASSERT_EQ(w.group_count(), 1u);
    // Two tables per row (scaled only for contributions): 2 × 6+2 planes × 16.
    EXPECT_EQ(w.descriptor_cache_bytes(), 2u * 8 * 16);
    const ev::TarnexRawPlane* cached = w.groups()[0].rows[0].scaled_table.entries.data();

    // The same rows copied elsewhere: the same group, tables not rebuilt.
    std::vector<intr::ContributionRow> moved = rows;
    ASSERT_EQ(tarnex_contribution_executor_entry(e.get(), moved.data(), 2, 8, a.view()), 0u);
    apply_contributions(want, moved, 8);
    EXPECT_EQ(w.group_count(), 1u);
    EXPECT_EQ(w.groups()[0].rows[0].scaled_table.entries.data(), cached);

    // Other rows in the same place: their own tables (keyed by the rows'
    // address, they would reuse the first rows' planes and write current 3).
    rows[0].destination = 5;
    ASSERT_EQ(tarnex_contribution_executor_entry(e.get(), rows.data(), 2, 8, a.view()), 0u);
    apply_contributions(want, rows, 8);
    EXPECT_EQ(w.group_count(), 2u);
    expect_near_arena(a, want);

    // Pitch 1 uses the other table and leaves this one alone.
    Arena narrow(1), narrow_want(1);
    ASSERT_EQ(tarnex_contribution_executor_entry(e.get(), rows.data(), 2, 1, narrow.view()), 0u);
    apply_contributions(narrow_want, rows, 1);
    expect_near_arena(narrow, narrow_want);
    EXPECT_EQ(e->workspace(0).group_count(), 1u);
    EXPECT_EQ(w.group_count(), 2u);

    // Another arena of the same shape drops the groups and builds again.
    Arena other, other_want;
    ASSERT_EQ(tarnex_contribution_executor_entry(e.get(), rows.data(), 2, 8, other.view()), 0u);
    apply_contributions(other_want, rows, 8);
    expect_near_arena(other, other_want);
    EXPECT_EQ(w.group_count(), 1u);

    // A fifth group starts the hash index; every group is found again.
    std::vector<std::vector<intr::ContributionRow>> groups;
    for (std::uint32_t d = 0; d < 6; ++d) groups.push_back({contribution_row(d % 3, 3 + d % 3, d % 4)});
    for (const auto& g : groups) {
        ASSERT_EQ(tarnex_contribution_executor_entry(e.get(), g.data(), 1, 8, other.view()), 0u);
        apply_contributions(other_want, g, 8);
    }
    EXPECT_TRUE(w.indexed());
    const std::size_t count = w.group_count();
    EXPECT_EQ(count, 7u);
    for (const auto& g : groups) {
        ASSERT_EQ(tarnex_contribution_executor_entry(e.get(), g.data(), 1, 8, other.view()), 0u);
        apply_contributions(other_want, g, 8);
    }
    EXPECT_EQ(w.group_count(), count);
    expect_near_arena(other, other_want);
}

TEST(RecurrenceTarnexExecutor, FinalizationsWriteDirectlyOnlyForAnExactUnitFactorAndDisjointPlanes) {
    struct Case {
        std::string name;
        bool in_place;
        std::uint32_t factor;
        bool direct;
    };
    // Factors: 0 (1, +0), 2 (1, -0), 1 (0.5, 0.25).
    const std::vector<Case> cases = {{"unit factor", false, 0, true},
                                     {"negative zero", false, 2, false},
                                     {"scaled", false, 1, false},
                                     {"in place, unit factor", true, 0, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto e = finalization(c.in_place);
        Arena a;
        const Arena before = a;
        intr::FinalizationRow row;
        row.component = 2;
        row.momentum_index = 1;
        row.factor_index = c.factor;
        ASSERT_EQ(tarnex_finalization_executor_entry(e.get(), &row, 1, 8, a.view()), 0u);
        EXPECT_EQ(e->workspace(1).groups()[0].rows[0].direct_table.has_value(), !c.in_place);
        EXPECT_EQ(e->scratch_traffic_bytes(), c.direct ? 0u : 2u * 8 * 2 * 8);
        for (std::uint32_t p = 0; p < 8; ++p) {
            const cplx input = c.in_place ? before.current(2, p) : cplx{before.momentum[4 * 8 + p], 0.0};
            const cplx want = a.factor(c.factor) * (input * a.parameter(0));
            EXPECT_NEAR(a.current(2, p).real(), want.real(), 1e-13);
            EXPECT_NEAR(a.current(2, p).imag(), want.imag(), 1e-13);
        }
    }
}

TEST(RecurrenceTarnexExecutor, BroadcastPlanesAreRewrittenOnlyWhenTheirBitsChange) {
    RecurrencePlaneWorkspace w;
    ASSERT_TRUE(w.prepare(8, 2, 2, 3));
    std::uint64_t bytes = 0;
    for (std::uint64_t s = 0; s < 3; ++s) {
        auto r = w.refresh_broadcast_plane(s, 0.0);
        ASSERT_TRUE(r);
        EXPECT_TRUE(r->second);
        bytes += r->second ? 8 * 8 : 0;
    }
    EXPECT_EQ(bytes, 192u);
    EXPECT_FALSE(w.refresh_broadcast_plane(1, 0.0)->second);
    auto negative = w.refresh_broadcast_plane(1, -0.0);
    ASSERT_TRUE(negative);
    EXPECT_TRUE(negative->second);
    EXPECT_TRUE(std::signbit(negative->first[7]));
    // A reset keeps the planes and the cache; new sizes drop both.
    w.reset();
    EXPECT_FALSE(w.refresh_broadcast_plane(1, -0.0)->second);
    ASSERT_TRUE(w.prepare(4, 2, 2, 3));
    EXPECT_TRUE(w.refresh_broadcast_plane(1, -0.0)->second);
    auto outside = w.refresh_broadcast_plane(3, 1.0);
    ASSERT_FALSE(outside);
    EXPECT_EQ(outside.error().message, "broadcast plane is outside its persistent workspace");
}

TEST(RecurrenceTarnexExecutor, InvalidationIsRefusedWhileATableIsInUse) {
    auto first = contribution();
    auto second = contribution();
    Arena a;
    const auto row = contribution_row(0, 3, 1);
    for (auto* e : {first.get(), second.get()})
        ASSERT_EQ(tarnex_contribution_executor_entry(e, &row, 1, 8, a.view()), 0u);
    std::vector<RecurrenceJitExecutor*> all = {first.get(), second.get()};
    {
        const auto held = second->acquire(1);
        ASSERT_TRUE(held);
        auto refused = invalidate_recurrence_tarnex_row_tables(all);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().kind, CorvestaErrorKind::Internal);
        EXPECT_EQ(refused.error().message, "cannot invalidate recurrence TarnEx row tables during an active call");
        EXPECT_EQ(first->workspace(1).group_count(), 0u);   // visited before: reset
        EXPECT_EQ(second->workspace(1).group_count(), 1u);  // in use: untouched
        // A call into the table in use fails instead of sharing it.
        g_errors.clear();
        EXPECT_EQ(tarnex_contribution_executor_entry(second.get(), &row, 1, 8, a.view()), 4u);
        ASSERT_EQ(g_errors.size(), 1u);
        EXPECT_EQ(g_errors[0].kind, CorvestaErrorKind::Internal);
        EXPECT_EQ(g_errors[0].message, "recurrence TarnEx executor panicked: recurrence TarnEx row table is already in use");
        // The other pitch class is free.
        Arena narrow(1);
        EXPECT_EQ(tarnex_contribution_executor_entry(second.get(), &row, 1, 1, narrow.view()), 0u);
    }
    EXPECT_TRUE(invalidate_recurrence_tarnex_row_tables(all));
    EXPECT_TRUE(invalidate_recurrence_tarnex_row_tables(all));
    EXPECT_EQ(second->workspace(1).group_count(), 0u);
    EXPECT_EQ(second->workspace(0).group_count(), 0u);
}

TEST(RecurrenceTarnexExecutor, AnythingThrownBecomesStatusFourAndReleasesTheTable) {
    auto e = contribution();
    struct Case {
        std::string name;
        std::function<void()> thrower;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"exception", [] { throw std::length_error("vector too long"); },
         "recurrence TarnEx executor panicked: vector too long"},
        {"not an exception", [] { throw 7; }, "recurrence TarnEx executor panicked: non-string panic payload"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        g_errors.clear();
        const std::uint32_t status = guard_recurrence_executor_call(&keep_error, [&]() -> Status {
            const auto lease = e->acquire(1);
            c.thrower();
            return {};
        });
        EXPECT_EQ(status, 4u);
        ASSERT_EQ(g_errors.size(), 1u);
        EXPECT_EQ(g_errors[0].kind, CorvestaErrorKind::Internal);
        EXPECT_EQ(g_errors[0].message, c.message);
        EXPECT_TRUE(e->acquire(1));  // released by the unwinding
    }
}

}  // namespace
}  // namespace corvesta::recurrence::direct_backend
