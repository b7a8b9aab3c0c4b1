// JIT P-kernel executors of the recurrence lane, run through their entries
// on small arenas against a point-by-point std::complex reference: the
// statuses, the direct and scratch paths, the cached plane tables (per
// arena, per pitch class, per row-group content), the traffic counters,
// the broadcast cache, the refusal to invalidate tables in use, and the
// guard that turns anything thrown (running out of memory too) into
// status 4.
#include <gtest/gtest.h>

#include <atomic>
#include <bit>
#include <complex>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/evaluator/tarnex_plane_loaders.hpp"
#include "core/recurrence/direct_backend/tarnex_executors.hpp"
#include "tests/support/direct_arena_view.hpp"
#include "tests/support/replaced_allocation.hpp"

// Every allocation of this test binary goes through this, so a test can
// have the allocator refuse the next n allocations (n > 0) or all of them
// (n < 0).
namespace {
std::atomic<long> refusals{0};
}  // namespace

void* replaced_allocate(std::size_t size) {
    long n = refusals.load(std::memory_order_relaxed);
    if (n < 0) throw std::bad_alloc();
    while (n > 0 && !refusals.compare_exchange_weak(n, n - 1)) {}
    if (n > 0) throw std::bad_alloc();
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}

namespace corvesta::recurrence::direct_backend {
namespace {

struct RefuseAllocations {
    explicit RefuseAllocations(long n) { refusals.store(n); }
    ~RefuseAllocations() { refusals.store(0); }
};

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

const ev::CallableScalarProjection kFactorRe{ev::CallableScalarKind::ExactFactor, 0, 0, 0.0},
    kFactorIm{ev::CallableScalarKind::ExactFactor, 1, 0, 0.0};
ev::RecurrencePlaneProjection handle(ev::RecurrenceRowHandle tag, std::uint8_t operand, std::uint16_t component,
                                     bool imaginary) {
    return {tag, operand, component, imaginary};
}

// A contribution: destination += factor · parent0[c] · factor · parameter 1.
std::unique_ptr<ev::RecurrenceTarnexExecutor> loaded_contribution(std::uint16_t component = 1,
                                                                  std::optional<jit::FormChoice> forms = std::nullopt) {
    ev::RecurrencePlaneTables t;
    t.scalar_projections = {kFactorRe,
                            kFactorIm,
                            {ev::CallableScalarKind::Parameter, 0, 1, 0.0},
                            {ev::CallableScalarKind::Parameter, 1, 1, 0.0}};
    t.input_plane_projections = {handle(ev::RecurrenceRowHandle::Parent, 0, component, false),
                                 handle(ev::RecurrenceRowHandle::Parent, 0, component, true),
                                 handle(ev::RecurrenceRowHandle::CurrentDestination, 0, 0, false),
                                 handle(ev::RecurrenceRowHandle::CurrentDestination, 0, 0, true)};
    t.parameter_bindings = {{false, 0}, {false, 1}, {true, 0}, {true, 1}, {true, 2}, {true, 3}};
    t.output_alias_inputs = {2, 3};
    auto loaded = ev::load_recurrence_plane_application(image(kTripleProduct, 3), "contrib", kAbi, 2, false, 1,
                                                        std::move(t), forms);
    EXPECT_TRUE(loaded) << loaded.error().message;
    return loaded ? std::move(*loaded) : nullptr;
}
std::unique_ptr<RecurrenceJitExecutor> contribution(std::uint16_t component = 1,
                                                    std::optional<jit::FormChoice> forms = std::nullopt) {
    return std::make_unique<RecurrenceJitExecutor>(loaded_contribution(component, forms), &keep_error);
}

// A finalization: current[c] = factor · (momentum0.E + 0i) · parameter 0,
// or, `in_place`, factor · current[c] · parameter 0.
std::unique_ptr<RecurrenceJitExecutor> finalization(bool in_place) {
    ev::RecurrencePlaneTables t;
    t.scalar_projections = {kFactorRe,
                            kFactorIm,
                            {ev::CallableScalarKind::Parameter, 0, 0, 0.0},
                            {ev::CallableScalarKind::Parameter, 1, 0, 0.0},
                            {ev::CallableScalarKind::Literal, 0, 0, 0.0}};
    t.input_plane_projections = {handle(ev::RecurrenceRowHandle::Momentum, 0, 0, false),
                                 handle(ev::RecurrenceRowHandle::CurrentDestination, 0, 0, false),
                                 handle(ev::RecurrenceRowHandle::CurrentDestination, 0, 0, true)};
    if (in_place) t.parameter_bindings = {{false, 1}, {false, 2}, {true, 2}, {true, 3}};
    else t.parameter_bindings = {{false, 0}, {true, 4}, {true, 2}, {true, 3}};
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
        intr::DirectArenaView v = test_support::arena_view(pitch, cr, ci, momentum, pr, pi, fr, fi);
        v.amplitude_real = ar.data();
        v.amplitude_imag = ai.data();
        v.amplitude_len = ar.size();
        return v;
    }
    cplx current(std::uint64_t component, std::uint64_t p) const {
        return {cr[component * pitch + p], ci[component * pitch + p]};
    }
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

// Images whose digests were vouched for but whose bytes are hostile: every
// prefix, and every byte of the image flipped in turn. The loader refuses
// what it cannot prove; what it does load has the executor's shape, and
// running it on an arena stays within the arena (the sanitizer build runs
// this) and ends in status 0 or 4, never a crash.
TEST(RecurrenceTarnexExecutor, HostileImagesAreRefusedOrRunWithinTheirPlanes) {
    const std::vector<std::uint8_t> good = image(kTripleProduct, 3);
    ASSERT_FALSE(good.empty());
    const auto tables = [] {
        ev::RecurrencePlaneTables t;
        t.scalar_projections = {kFactorRe,
                                kFactorIm,
                                {ev::CallableScalarKind::Parameter, 0, 1, 0.0},
                                {ev::CallableScalarKind::Parameter, 1, 1, 0.0}};
        t.input_plane_projections = {handle(ev::RecurrenceRowHandle::Parent, 0, 1, false),
                                     handle(ev::RecurrenceRowHandle::Parent, 0, 1, true),
                                     handle(ev::RecurrenceRowHandle::CurrentDestination, 0, 0, false),
                                     handle(ev::RecurrenceRowHandle::CurrentDestination, 0, 0, true)};
        t.parameter_bindings = {{false, 0}, {false, 1}, {true, 0}, {true, 1}, {true, 2}, {true, 3}};
        t.output_alias_inputs = {2, 3};
        return t;
    };
    for (std::size_t cut = 0; cut < good.size(); ++cut) {
        const std::vector<std::uint8_t> prefix(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(cut));
        EXPECT_FALSE(ev::load_recurrence_plane_application(prefix, "k", kAbi, 2, false, 1, tables())) << cut;
    }
    const auto row = contribution_row(0, 3, 1);
    std::size_t loaded = 0;
    for (std::size_t at = 0; at < good.size(); ++at) {
        for (const std::uint8_t mask : {std::uint8_t{0x01}, std::uint8_t{0x80}, std::uint8_t{0xFF}}) {
            std::vector<std::uint8_t> bytes = good;
            bytes[at] ^= mask;
            auto r = ev::load_recurrence_plane_application(bytes, "k", kAbi, 2, false, 1, tables());
            if (!r) {
                EXPECT_FALSE(r.error().message.empty());
                continue;
            }
            ++loaded;
            RecurrenceJitExecutor e(std::move(*r), &keep_error);
            Arena a;
            const Arena before = a;
            g_errors.clear();
            const std::uint32_t status = e.entry()(&e, &row, 1, 8, a.view());
            EXPECT_TRUE(status == 0 || status == 4) << at << " " << status;
            // Generated code is not instrumented: the arena itself shows
            // that only the row's destination (current 3) was written.
            for (std::size_t i = 0; i < a.cr.size(); ++i) {
                if (i / a.pitch == 3) continue;
                ASSERT_EQ(std::bit_cast<std::uint64_t>(a.cr[i]), std::bit_cast<std::uint64_t>(before.cr[i]))
                    << at << " " << i;
                ASSERT_EQ(std::bit_cast<std::uint64_t>(a.ci[i]), std::bit_cast<std::uint64_t>(before.ci[i]))
                    << at << " " << i;
            }
            EXPECT_EQ(a.ar, before.ar);
            EXPECT_EQ(a.ai, before.ai);
            EXPECT_EQ(a.momentum, before.momentum);
        }
    }
    // Some flips only touch bytes the reader does not interpret (a name, a
    // constant): those load, and the loop above ran them.
    RecordProperty("hostile_images_loaded", static_cast<int>(loaded));
}

// Row handles against rows of each role on the test arena (6 currents and 2
// amplitudes of pitch 8, 2 momenta of 4 components): the plane each names,
// or the refusal.
TEST(RecurrenceTarnexExecutor, RowHandlesNameTheirRowsPlanesOrAreRefused) {
    Arena a;
    const intr::DirectArenaView v = a.view();
    const auto c = [](std::uint32_t left, std::uint32_t right, std::uint32_t left_momentum, std::uint32_t destination) {
        intr::ContributionRow r = contribution_row(left, destination, 0);
        r.right = right;
        r.left_momentum = left_momentum;
        return r;
    };
    const intr::ContributionRow both = c(1, 4, 1, 5), first_absent = c(0xFFFFFFFFu, 2, 0, 3),
                                second_absent = c(1, 0xFFFFFFFFu, 0, 3);
    intr::FinalizationRow fin;
    fin.component = 2;
    fin.momentum_index = 1;
    intr::ClosureReduceRow clo;
    clo.left_component = 0;
    clo.right_component = 3;
    clo.amplitude_component = 1;
    std::uint32_t clo_momenta[2] = {1, 0xFFFFFFFFu};
    auto closure_bytes = std::vector<std::uint8_t>(sizeof clo);
    std::memcpy(closure_bytes.data(), &clo, sizeof clo);
    std::memcpy(closure_bytes.data() + 8, clo_momenta, sizeof clo_momenta);
    const auto* con = reinterpret_cast<const std::uint8_t*>(&both);
    const auto* absent = reinterpret_cast<const std::uint8_t*>(&first_absent);
    const auto* one = reinterpret_cast<const std::uint8_t*>(&second_absent);
    const auto* f = reinterpret_cast<const std::uint8_t*>(&fin);
    const std::uint8_t* cl = closure_bytes.data();
    constexpr auto P = ev::RecurrenceRowHandle::Parent, M = ev::RecurrenceRowHandle::Momentum,
                   D = ev::RecurrenceRowHandle::CurrentDestination, A = ev::RecurrenceRowHandle::AmplitudeDestination;
    using R = DirectExecutorRole;
    struct Case {
        std::string name;
        ev::RecurrencePlaneProjection h;
        R role;
        const std::uint8_t* row;
        const double* plane;  // expected start, or null for a refusal
        std::string message;
    };
    const std::vector<Case> cases = {
        {"first parent, real", handle(P, 0, 0, false), R::Contribution, con, a.cr.data() + 8, ""},
        {"second parent, imaginary component 1", handle(P, 1, 1, true), R::Contribution, con, a.ci.data() + 40, ""},
        {"second parent absent", handle(P, 1, 0, false), R::Contribution, one, nullptr,
         "recurrence row has no requested parent"},
        // Only a second parent is ever absent: an all-ones first parent is a
        // row of the arena, far outside it.
        {"first parent all ones", handle(P, 0, 0, false), R::Contribution, absent, nullptr,
         "recurrence plane projection is outside its arena"},
        {"selector 2", handle(P, 2, 0, false), R::Contribution, con, nullptr, "recurrence row has no requested parent"},
        {"finalization second parent", handle(P, 1, 0, false), R::Finalization, f, nullptr,
         "recurrence row has no requested parent"},
        {"finalization parent is its current", handle(P, 0, 1, false), R::Finalization, f, a.cr.data() + 24, ""},
        {"last component of the last current", handle(P, 1, 1, false), R::Contribution, con, a.cr.data() + 40, ""},
        {"one row beyond the currents", handle(P, 1, 2, false), R::Contribution, con, nullptr,
         "recurrence plane projection is outside its arena"},
        {"momentum 1 pz", handle(M, 0, 3, false), R::Contribution, con, a.momentum.data() + 7 * 8, ""},
        {"momentum component 4", handle(M, 0, 4, false), R::Contribution, con, nullptr,
         "recurrence momentum projection is out of bounds"},
        {"second momentum absent", handle(M, 1, 0, false), R::Contribution, con, nullptr,
         "recurrence row has no requested momentum operand"},
        {"finalization second momentum", handle(M, 1, 0, false), R::Finalization, f, nullptr,
         "recurrence row has no requested momentum operand"},
        {"closure first momentum", handle(M, 0, 1, false), R::Closure, cl, a.momentum.data() + 5 * 8, ""},
        {"contribution destination", handle(D, 0, 0, true), R::Contribution, con, a.ci.data() + 40, ""},
        {"finalization destination is its current", handle(D, 0, 3, false), R::Finalization, f, a.cr.data() + 40, ""},
        {"closure current destination", handle(D, 0, 0, false), R::Closure, cl, nullptr,
         "recurrence row has no current destination"},
        {"closure amplitude", handle(A, 0, 0, true), R::Closure, cl, a.ai.data() + 8, ""},
        {"closure amplitude beyond", handle(A, 0, 1, true), R::Closure, cl, nullptr,
         "recurrence plane projection is outside its arena"},
        {"contribution amplitude", handle(A, 0, 0, false), R::Contribution, con, nullptr,
         "recurrence row has no amplitude destination"},
        // A tag no handle has, as a hand-built table could hold it.
        {"unknown tag 4", handle(static_cast<ev::RecurrenceRowHandle>(4), 0, 0, false), R::Contribution, con, nullptr,
         "recurrence row handle kind 4 is unknown"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        auto got = resolve_recurrence_row_handle(k.h, k.role, k.row, v);
        if (k.plane != nullptr) {
            ASSERT_TRUE(got) << got.error().message;
            EXPECT_EQ(*got, k.plane);
        } else {
            ASSERT_FALSE(got);
            EXPECT_EQ(got.error().kind, CorvestaErrorKind::Integrity);
            EXPECT_EQ(got.error().message, k.message);
        }
    }
}

// A failure in the third row of a group: the first two rows' results stay
// in the arena and their traffic is counted; the call returns 4 with the
// message in the sink, and the cached tables serve the next call.
TEST(RecurrenceTarnexExecutor, AFailingThirdRowKeepsTheWorkAndTrafficOfTheFirstTwo) {
    auto e = contribution();
    Arena a, want;
    std::vector<intr::ContributionRow> rows = {contribution_row(0, 3, 1), contribution_row(1, 4, 3),
                                               contribution_row(2, 5, 9)};
    g_errors.clear();
    ASSERT_EQ(tarnex_contribution_executor_entry(e.get(), rows.data(), 3, 8, a.view()), 4u);
    ASSERT_EQ(g_errors.size(), 1u);
    EXPECT_EQ(g_errors[0].kind, CorvestaErrorKind::Integrity);
    EXPECT_EQ(g_errors[0].message, "recurrence exact factor is outside its split-complex catalog");
    apply_contributions(want, {rows[0], rows[1]}, 8);
    expect_near_arena(a, want);
    // Row 0: four planes filled (4 × 64) and read (4 × 8 × 8); row 1: its two
    // new factor planes (2 × 64) and the reads; row 2 fails refreshing its
    // factor. Scratch: two rows of 2 × 8 × 2 × 8.
    EXPECT_EQ(e->broadcast_traffic_bytes(), 256u + 256 + 128 + 256);
    EXPECT_EQ(e->scratch_traffic_bytes(), 2 * 256u);
    rows[2].factor_index = 2;
    ASSERT_EQ(tarnex_contribution_executor_entry(e.get(), rows.data(), 3, 8, a.view()), 0u);
    apply_contributions(want, rows, 8);
    expect_near_arena(a, want);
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
        {"all-ones parent", [](auto&, auto& r, auto&) { r.left = 0xFFFFFFFFu; }, CorvestaErrorKind::Integrity,
         "recurrence plane projection is outside its arena"},
        {"parameter beyond", [](auto& v, auto&, auto&) { v.parameter_count = 1; }, CorvestaErrorKind::Integrity,
         "recurrence model parameter is outside its split-complex catalog"},
        {"null parameter planes", [](auto& v, auto&, auto&) { v.parameter_imag = nullptr; },
         CorvestaErrorKind::Integrity, "recurrence model parameter catalog has a null pointer"},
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

// The refreshes on their own, for the contribution's slots cut down to
// three (the factor's parts and the parameter's real part): the traffic of
// the planes each rewrites at pitch 8, or the refusal of a slot table the
// loader would never build.
TEST(RecurrenceTarnexExecutor, BroadcastRefreshesCountTheirRewritesAndRefuseForeignSlots) {
    Arena a;
    const intr::DirectArenaView v = a.view();
    const auto row = [](std::uint32_t factor) { return contribution_row(0, 3, factor); };
    using Edit = std::function<void(ev::RecurrenceTarnexExecutor&)>;
    const Edit none = [](ev::RecurrenceTarnexExecutor&) {};
    struct Case {
        std::string name;
        Edit edit;  // after the first full refresh
        bool row_local;
        std::vector<std::uint32_t> factors;  // rows refreshed in turn, after a full refresh for factor 1
        std::vector<std::uint64_t> traffic;  // of each of them
        std::string message;                 // of the last, when refused
        CorvestaErrorKind kind = CorvestaErrorKind::Internal;
    };
    const std::vector<Case> cases = {
        {"the same factor, then another, then one part back", none, true, {1, 3, 0}, {0, 128, 64}, ""},
        // Factors 0 (1, 0) and 2 (1, -0): only the imaginary plane changes.
        {"one part of the factor changes", none, true, {0, 2}, {128, 64}, ""},
        {"every slot again", none, false, {1}, {0}, ""},
        {"a row-local parameter",
         [](auto& e) { e.exact_factor_slots = {0, 2}; },
         true,
         {3},
         {},
         "recurrence row-local broadcast is not an exact factor"},
        {"a row-local slot beyond the slots",
         [](auto& e) { e.exact_factor_slots = {3}; },
         true,
         {1},
         {},
         "recurrence exact-factor broadcast slot is outside its catalog"},
        {"a row-local slot of another source",
         [](auto& e) { e.broadcast_scalars[1] = 4; },
         true,
         {1},
         {},
         "recurrence scalar projection is out of bounds",
         CorvestaErrorKind::Integrity},
        {"a slot of another source",
         [](auto& e) { e.broadcast_scalars[2] = 4; },
         false,
         {1},
         {},
         "recurrence scalar projection is out of bounds",
         CorvestaErrorKind::Integrity},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto e = loaded_contribution();
        ASSERT_TRUE(e);
        e->broadcast_scalars = {0, 1, 2};
        RecurrencePlaneWorkspace w;
        ASSERT_TRUE(w.prepare(8, 6, 2, 3));
        const auto first = row(1);
        const auto filled = refresh_recurrence_broadcasts(*e, w, reinterpret_cast<const std::uint8_t*>(&first), v);
        ASSERT_TRUE(filled) << filled.error().message;
        EXPECT_EQ(*filled, 192u);  // three planes of 8 values
        c.edit(*e);
        for (std::size_t i = 0; i < c.factors.size(); ++i) {
            const auto r = row(c.factors[i]);
            const auto* bytes = reinterpret_cast<const std::uint8_t*>(&r);
            const auto got = c.row_local ? refresh_recurrence_row_local_broadcasts(*e, w, bytes, v)
                                         : refresh_recurrence_broadcasts(*e, w, bytes, v);
            if (i < c.traffic.size()) {
                ASSERT_TRUE(got) << got.error().message;
                EXPECT_EQ(*got, c.traffic[i]) << i;
            } else {
                ASSERT_FALSE(got);
                EXPECT_EQ(got.error().kind, c.kind);
                EXPECT_EQ(got.error().message, c.message);
            }
        }
        // The planes hold the last values written: the parameter's real part
        // in slot 2, whatever the rows' factors.
        EXPECT_EQ(w.broadcasts()[2 * 8 + 7], a.pr[1]);
    }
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
        EXPECT_EQ(g_errors[0].message,
                  "recurrence TarnEx executor panicked: recurrence TarnEx row table is already in use");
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

// Running out of memory inside a call (a new row group's key and tables
// are allocated) ends it with status 4 and releases the table, even when
// not even the message can be allocated; the next call runs as if nothing
// had happened.
TEST(RecurrenceTarnexExecutor, RefusedAllocationsEndTheCallWithStatusFour) {
    auto e = contribution();
    Arena a, want;
    const std::vector<intr::ContributionRow> warm = {contribution_row(0, 3, 1)};
    ASSERT_EQ(tarnex_contribution_executor_entry(e.get(), warm.data(), 1, 8, a.view()), 0u);
    apply_contributions(want, warm, 8);
    struct Case {
        std::string name;
        long refusals;
        std::vector<std::string> messages;
    };
    const std::vector<Case> cases = {
        {"the first allocation", 1, {"recurrence TarnEx executor panicked: std::bad_alloc"}},
        {"every allocation", -1, {}},
    };
    std::uint32_t destination = 4;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<intr::ContributionRow> rows = {contribution_row(1, destination++, 3)};
        g_errors.clear();
        g_errors.reserve(4);
        std::uint32_t status = 0;
        {
            const RefuseAllocations refuse(c.refusals);
            status = tarnex_contribution_executor_entry(e.get(), rows.data(), 1, 8, a.view());
        }
        EXPECT_EQ(status, 4u);
        std::vector<std::string> messages;
        for (const CorvestaError& error : g_errors) {
            EXPECT_EQ(error.kind, CorvestaErrorKind::Internal);
            messages.push_back(error.message);
        }
        EXPECT_EQ(messages, c.messages);
        expect_near_arena(a, want);
        ASSERT_EQ(tarnex_contribution_executor_entry(e.get(), rows.data(), 1, 8, a.view()), 0u);
        apply_contributions(want, rows, 8);
        expect_near_arena(a, want);
    }
}

}  // namespace
}  // namespace corvesta::recurrence::direct_backend
