// The source kernel against the wave functions it names, per spin kind and
// orientation, and its status table.
#include "core/recurrence/direct_backend/source_kernels.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <complex>
#include <functional>
#include <vector>

#include "core/wavefunctions/wavefunctions.hpp"
#include "tests/support/direct_arena_view.hpp"

namespace corvesta::recurrence::direct_backend {
namespace {
namespace intr = direct_arena::intrinsics;
namespace wf = wavefunctions;
using C = std::complex<double>;

// Points per plane in the small fixture. Component c at point q sits at index c * kPitch + q, so
// with pitch 3 the value of component 2 at point 1 is element 7.
constexpr std::uint32_t kPitch = 3;

// Backing storage for one kernel call: 16 current planes, one momentum, two parameters and two
// factors. Index 1 for the momentum, 2 for a parameter or factor and 16 for a component are
// therefore the first invalid ones, which the status tests rely on.
struct Bench {
    std::vector<SourceBindingEntry> entries;
    SourceBindingTable table{};
    SourceBindingTables tables{};
    // Sixteen planes hold the largest wave function, the spin-2 tensor, from component 0. The -7
    // fill makes a component the kernel skipped show up as a wrong value.
    std::vector<double> cr = std::vector<double>(16 * kPitch, -7.0), ci = std::vector<double>(16 * kPitch, -7.0);
    std::vector<double> mom = std::vector<double>(4 * kPitch);
    // Parameter 0 is a zero mass and parameter 1 the mass 0.3 that the reference calls pass
    // literally; the two must change together.
    std::vector<double> pr{0.0, 0.3}, pi{0.0, 0.0};
    // Factor 0 is exactly 1, which the union test needs for its row. Factor 1, 0.25 - 0.5i, has
    // two different nonzero parts, so a swapped part or a lost sign changes the result.
    std::vector<double> fr{1.0, 0.25}, fi{0.0, -0.5};
    Bench() {
        // One row per point, energy first: a general point, one of negative energy and one on the
        // -z axis.
        const double p[3][4] = {{5.0, 1.0, -2.0, 3.0}, {-4.0, 0.5, 0.5, -2.0}, {2.0, 0.0, 0.0, -1.5}};
        // Transposes the points into component planes: p[1][3] = -2.0 lands in mom[3 * 3 + 1],
        // element 10.
        for (std::uint32_t q = 0; q < kPitch; ++q)
            for (int c = 0; c < 4; ++c) mom[c * kPitch + q] = p[q][c];
    }
    // Fills table and tables as a side effect, so it must run after entries is set and before a
    // kernel reads tables. The pointers lead into this object and its vectors: moving the Bench or
    // growing a vector afterwards would leave them stale.
    intr::DirectArenaView view() {
        table = {entries.data(), static_cast<std::uint32_t>(entries.size())};
        tables = {&table, 1};
        return test_support::arena_view(kPitch, cr, ci, mom, pr, pi, fr, fi);
    }
    // Gathers one point back out of the planes, so the reference sees the same doubles as the
    // kernel.
    wf::FourMomentum momentum(std::uint32_t q) const {
        return {mom[q], mom[kPitch + q], mom[2 * kPitch + q], mom[3 * kPitch + q]};
    }
};

// Builds a kind 0 entry whose id serves both as lookup key and as payload id. The last word packs
// the orientation in its low byte and the spin kind in the next one: spin 3 with orientation 0
// gives 0x300, spin 2 with orientation 2 gives 0x202.
SourceBindingEntry binding(std::uint32_t id, std::uint8_t spin, std::uint8_t orientation, std::int32_t helicity,
                           std::uint32_t mass_kind = 0, std::uint32_t mass_parameter = 0, std::int32_t chirality = 0) {
    return {0,
            id,
            0,
            mass_kind,
            mass_parameter,
            id,
            helicity,
            chirality,
            static_cast<std::uint32_t>(orientation) | (static_cast<std::uint32_t>(spin) << 8)};
}

TEST(SourceKernelTest, EqualsTheWaveFunctionsTimesTheFactor) {
    using Reference = std::function<void(const wf::FourMomentum&, std::vector<C>&)>;
    struct Case {
        const char* name;
        SourceBindingEntry entry;
        std::size_t n;
        Reference reference;
    };
    // The spin kinds run from 0 for the scalar to 4 for spin-2, and orientation 1 selects the
    // antiparticle spinor. The zero-mass vector has mass kind 1 like the massive one but names
    // parameter 0, so the massless form has to follow from the parameter's value, not from the
    // mass kind.
    const std::vector<Case> cases = {
        {"scalar", binding(0, 0, 0, 0), 1, [](auto&, auto& w) { w = {C(1.0, 0.0)}; }},
        {"weyl particle", binding(1, 1, 0, 1, 0, 0, 1), 2,
         [](auto& p, auto& w) { wf::weyl_particle_spinor(p, 1, 1, std::span<C, 2>(w.data(), 2)); }},
        {"weyl antiparticle", binding(2, 1, 1, -1, 0, 0, -1), 2,
         [](auto& p, auto& w) { wf::weyl_antiparticle_spinor(p, -1, -1, std::span<C, 2>(w.data(), 2)); }},
        {"dirac particle", binding(3, 2, 0, 1, 1, 1), 4,
         [](auto& p, auto& w) { wf::dirac_particle_spinor(p, 1, 0.3, std::span<C, 4>(w.data(), 4)); }},
        {"dirac antiparticle", binding(4, 2, 1, -1, 1, 1), 4,
         [](auto& p, auto& w) { wf::dirac_antiparticle_spinor(p, -1, 0.3, std::span<C, 4>(w.data(), 4)); }},
        {"massive vector", binding(5, 3, 0, 0, 1, 1), 4,
         [](auto& p, auto& w) { wf::massive_vector_polarization(p, 0, 0.3, std::span<C, 4>(w.data(), 4)); }},
        {"vector with a zero mass parameter", binding(6, 3, 0, -1, 1, 0), 4,
         [](auto& p, auto& w) { wf::massless_vector_polarization(p, -1, std::span<C, 4>(w.data(), 4)); }},
        {"spin-2", binding(7, 4, 0, 2), 16,
         [](auto& p, auto& w) { (void)wf::spin2_polarization_tensor(p, 2, 0.0, std::span<C, 16>(w.data(), 16)); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bench b;
        b.entries = {c.entry};
        // In order after the leading zero: destination component 0, momentum 0, table 0, the
        // binding id, factor 1, and a closing zero.
        const SourceRow row{0, 0, 0, 0, c.entry.first_id, 1, 0};
        // Taking the address of b.tables in the same call as b.view() is fine in either evaluation
        // order: the arguments are all evaluated before the kernel body reads through the pointer.
        ASSERT_EQ(source_wavefunction_kernel(&b.tables, &row, 1, kPitch, b.view()), intr::kStatusSuccess);
        for (std::uint32_t q = 0; q < kPitch; ++q) {
            // Sized for the largest form; the shorter ones fill the first n elements through a
            // fixed-size span.
            std::vector<C> w(16);
            c.reference(b.momentum(q), w);
            for (std::size_t k = 0; k < c.n; ++k) {
                const C want = C(0.25, -0.5) * w[k];
                const C got(b.cr[k * kPitch + q], b.ci[k * kPitch + q]);
                // The bound is absolute for values up to 1 and relative above, so small components
                // are not held to a relative precision they may lack after cancellation.
                EXPECT_LE(std::abs(got - want), 1e-15 * std::max(1.0, std::abs(want))) << q << " " << k;
            }
        }
    }
}

// Several rows in one call over a tile of many points, each written as
// (fr wr - fi wi, wr fi + wi fr) of its own point's wave function, bit for
// bit; the points past the tile, the components past a row's and the
// rows after a failing row are left as they were, the rows before it
// written.
TEST(SourceKernelTest, RowsOfManyPointsBitForBit) {
    // 37 and the 29 points used below are odd, so a loop working in groups of 2, 4 or 8 points has
    // a remainder to handle in both cases.
    constexpr std::uint32_t kWide = 37;
    using Wave = std::function<bool(const wf::FourMomentum&, std::vector<C>&)>;
    // A null wave marks a form the kernel must refuse; the check below reads it as the start of
    // the failure.
    struct Form {
        SourceBindingEntry entry;
        std::size_t n;
        Wave wave;
    };
    // Each form's position equals its binding id, so the entries stay sorted and a row can name a
    // form by index. The void wave functions are joined to true by a comma to give the bool that
    // Wave returns.
    const std::vector<Form> forms = {
        {binding(0, 0, 0, 0), 1, [](auto&, auto& w) { return w[0] = C(1.0, 0.0), true; }},
        {binding(1, 1, 0, -1, 0, 0, -1), 2,
         [](auto& p, auto& w) { return wf::weyl_particle_spinor(p, -1, -1, std::span<C, 2>(w.data(), 2)), true; }},
        {binding(2, 1, 1, 1, 0, 0, 1), 2,
         [](auto& p, auto& w) { return wf::weyl_antiparticle_spinor(p, 1, 1, std::span<C, 2>(w.data(), 2)), true; }},
        {binding(3, 2, 0, -1, 1, 1), 4,
         [](auto& p, auto& w) { return wf::dirac_particle_spinor(p, -1, 0.3, std::span<C, 4>(w.data(), 4)), true; }},
        {binding(4, 2, 1, 1, 1, 1), 4,
         [](auto& p, auto& w) { return wf::dirac_antiparticle_spinor(p, 1, 0.3, std::span<C, 4>(w.data(), 4)), true; }},
        {binding(5, 3, 0, 1, 1, 1), 4,
         [](auto& p, auto& w) {
             return wf::massive_vector_polarization(p, 1, 0.3, std::span<C, 4>(w.data(), 4)), true;
         }},
        {binding(6, 3, 0, 1), 4,
         [](auto& p, auto& w) { return wf::massless_vector_polarization(p, 1, std::span<C, 4>(w.data(), 4)), true; }},
        {binding(7, 4, 0, -1, 1, 1), 16,
         [](auto& p, auto& w) {
             // Unlike the others, this reference can report failure; its outcome goes to the
             // ASSERT_TRUE below, so a refused tensor cannot pass as an expected value.
             return wf::spin2_polarization_tensor(p, -1, 0.3, std::span<C, 16>(w.data(), 16)).has_value();
         }},
        {binding(8, 2, 2, 1), 4, nullptr},  // orientation 2: status 3 before the row's first point
    };
    struct Case {
        const char* name;
        std::vector<std::uint32_t> rows;  // form indices, one row each
        std::uint32_t points;
        std::uint32_t expected;
    };
    // The second case reverses the forms, so they meet other components, momenta and factors than
    // in the first. The last puts a valid row after the failing one, to show that nothing beyond
    // the failure is written.
    for (const Case& c : {
             Case{"every form, the whole tile", {0, 1, 2, 3, 4, 5, 6, 7}, kWide, 0},
             Case{"every form, fewer points than the pitch", {7, 6, 5, 4, 3, 2, 1, 0}, 29, 0},
             Case{"one point", {3, 6}, 1, 0},
             Case{"a failing row after two", {6, 3, 8, 4}, kWide, 3},
         }) {
        SCOPED_TRACE(c.name);
        std::vector<SourceBindingEntry> entries;
        for (const Form& f : forms) entries.push_back(f.entry);
        const SourceBindingTable table{entries.data(), static_cast<std::uint32_t>(entries.size())};
        const SourceBindingTables tables{&table, 1};
        // Two external momenta: massive-like and massless-like points, some of
        // negative energy, one on the -z axis, one with NaN components.
        std::vector<double> mom(8 * kWide);
        // Energies are 3 + q, negated where q % 5 is 3. At q = 4 the second momentum is (7, 0, 0,
        // -7), exactly on the -z axis.
        for (std::uint32_t q = 0; q < kWide; ++q) {
            const double t = 0.37 * q;
            const double e = (q % 5 == 3 ? -1.0 : 1.0) * (3.0 + q);
            const double p[2][4] = {{e, std::sin(t), -2.0 * std::cos(t), 0.5 * q - 7.0},
                                    {e, q == 4 ? 0.0 : std::cos(t), q == 4 ? 0.0 : std::sin(2 * t), -e}};
            for (int m = 0; m < 2; ++m)
                for (int k = 0; k < 4; ++k) mom[(4 * m + k) * kWide + q] = p[m][k];
        }
        // Spoils component 2 of momentum 0 at point 11, so the rows with an even index meet the
        // NaN.
        mom[2 * kWide + 11] = std::nan("");
        // Row r at component 20 r, its factor r % 3, its momentum r % 2.
        const std::uint32_t components = 20 * static_cast<std::uint32_t>(c.rows.size());
        // Rows start 20 components apart but write at most 16, which leaves at least four
        // untouched planes after each. Different fills for the two parts reveal a write to the
        // wrong one.
        std::vector<double> cr(components * kWide, -7.0), ci(components * kWide, -9.0);
        std::vector<double> pr{0.0, 0.3}, pi{0.0, 0.0};
        // The zero parts of factors 1 and 2 make products that are signed zeros, which the
        // comparison of bits tells apart.
        std::vector<double> fr{0.7, -1.25, 0.0}, fi{0.3, 0.0, -1.0};
        auto view = test_support::arena_view(kWide, cr, ci, mom, pr, pi, fr, fi);
        std::vector<SourceRow> rows;
        // Row 5, for example, writes from component 100 with momentum 1 and factor 2.
        for (std::uint32_t r = 0; r < c.rows.size(); ++r)
            rows.push_back({0, 20 * r, r % 2, 0, forms[c.rows[r]].entry.first_id, r % 3, 0});
        ASSERT_EQ(
            source_wavefunction_kernel(&tables, rows.data(), static_cast<std::uint32_t>(rows.size()), c.points, view),
            c.expected);
        bool failed = false;
        for (std::uint32_t r = 0; r < c.rows.size(); ++r) {
            const Form& f = forms[c.rows[r]];
            // Stays set once a refused form is met, so that row and the later ones are expected to
            // hold the fill. This depends on r being the outer loop, in row order.
            failed = failed || !f.wave;
            for (std::uint32_t k = 0; k < 20; ++k)
                for (std::uint32_t q = 0; q < kWide; ++q) {
                    double want_re = -7.0, want_im = -9.0;
                    // The loops also visit planes past the form's size and points past the tile;
                    // there the fill values remain the expectation.
                    if (!failed && k < f.n && q < c.points) {
                        const std::uint32_t m = r % 2;
                        std::vector<C> w(16);
                        ASSERT_TRUE(f.wave({mom[(4 * m) * kWide + q], mom[(4 * m + 1) * kWide + q],
                                            mom[(4 * m + 2) * kWide + q], mom[(4 * m + 3) * kWide + q]},
                                           w));
                        const double a = fr[r % 3], b = fi[r % 3], wr = w[k].real(), wi = w[k].imag();
                        // For the scalar, the wave 1 + 0i is written into the formula. Factor 1,
                        // (-1.25, 0), gives -1.25 and an imaginary part of -0.0 + 0.0 = +0.0.
                        want_re = f.n == 1 ? a - b * 0.0 : a * wr - b * wi;
                        want_im = f.n == 1 ? a * 0.0 + b : wr * b + wi * a;
                    }
                    const std::size_t at = (20 * r + k) * std::size_t{kWide} + q;
                    // Comparing bits lets equal NaNs match, which a comparison of doubles would
                    // not, and separates -0.0 from +0.0.
                    EXPECT_EQ(std::bit_cast<std::uint64_t>(cr[at]), std::bit_cast<std::uint64_t>(want_re))
                        << r << " " << k << " " << q;
                    EXPECT_EQ(std::bit_cast<std::uint64_t>(ci[at]), std::bit_cast<std::uint64_t>(want_im))
                        << r << " " << k << " " << q;
                }
        }
    }
}

// Each failing case departs from the valid call so as to provoke one status: 1 for a missing
// context, 2 for too many points, 3 for a binding that cannot be evaluated, 4 for an index or
// range outside its table.
TEST(SourceKernelTest, StatusTable) {
    struct Case {
        const char* name;
        SourceBindingEntry entry;
        SourceRow row;
        std::uint32_t points;
        bool context;
        std::uint32_t expected;
    };
    const SourceRow ok{0, 0, 0, 0, 9, 0, 0};
    const auto vec = binding(9, 3, 0, 1);
    // A vector fills four components, so starting at 13 it would need plane 16 of planes 0 to 15;
    // 12 is the last start that fits. The null context comes with zero points and must still give
    // status 1.
    for (const Case& c : {
             Case{"valid", vec, ok, kPitch, true, 0},
             Case{"null context", vec, ok, 0, false, 1},
             Case{"point_count pitch+1", vec, ok, kPitch + 1, true, 2},
             Case{"absent binding", vec, SourceRow{0, 0, 0, 0, 8, 0, 0}, kPitch, true, 4},
             Case{"table index = count", vec, SourceRow{0, 0, 0, 1, 9, 0, 0}, kPitch, true, 4},
             Case{"last factor + 1", vec, SourceRow{0, 0, 0, 0, 9, 2, 0}, kPitch, true, 4},
             Case{"momentum index = count", vec, SourceRow{0, 0, 1, 0, 9, 0, 0}, kPitch, true, 4},
             Case{"component past the plane", vec, SourceRow{0, 13, 0, 0, 9, 0, 0}, kPitch, true, 4},
             Case{"mass parameter = count", binding(9, 3, 0, 1, 1, 2), ok, kPitch, true, 4},
             Case{"self-conjugate weyl", binding(9, 1, 2, 1), ok, kPitch, true, 3},
             Case{"self-conjugate dirac", binding(9, 2, 2, 1), ok, kPitch, true, 3},
             Case{"massless spin-2 helicity 1", binding(9, 4, 0, 1), ok, kPitch, true, 3},
             Case{"unknown spin kind", binding(9, 5, 0, 1), ok, kPitch, true, 3},
         }) {
        SCOPED_TRACE(c.name);
        Bench b;
        b.entries = {c.entry};
        auto v = b.view();
        EXPECT_EQ(source_wavefunction_kernel(c.context ? &b.tables : nullptr, &c.row, 1, c.points, v), c.expected);
    }
}

// Payload ids differ between entries, so they tell which one was found. Stored unsigned, -5 is
// 4294967291 yet stands before 3; a binary search comparing unsigned ids would look on the wrong
// side.
TEST(SourceKernelTest, BindingLookupOrder) {
    // Kind 0 sorted by signed id, then kind 1 by (first, second).
    std::vector<SourceBindingEntry> entries = {{0, static_cast<std::uint32_t>(-5), 0, 0, 0, 1, 0, 0, 0},
                                               {0, 3, 0, 0, 0, 2, 0, 0, 0},
                                               {1, 3, 1, 0, 0, 3, 0, 0, 0},
                                               {1, 3, 9, 0, 0, 4, 0, 0, 0},
                                               {1, 4, 0, 0, 0, 5, 0, 0, 0}};
    const SourceBindingTable t{entries.data(), static_cast<std::uint32_t>(entries.size())};
    EXPECT_EQ(find_prepared_binding_entry(t, 0, static_cast<std::uint32_t>(-5), 0)->payload_id, 1u);
    EXPECT_EQ(find_prepared_binding_entry(t, 0, 3, 0)->payload_id, 2u);
    EXPECT_EQ(find_prepared_binding_entry(t, 1, 3, 9)->payload_id, 4u);
    EXPECT_EQ(find_prepared_binding_entry(t, 1, 4, 0)->payload_id, 5u);
    // The key (3, 2) falls between the stored (3, 1) and (3, 9), so a search that stops at the
    // nearest entry without checking equality would fail here.
    EXPECT_FALSE(find_prepared_binding_entry(t, 1, 3, 2).has_value());
    // Id 4 exists under kind 1 alone; the kind is part of the key.
    EXPECT_FALSE(find_prepared_binding_entry(t, 0, 4, 0).has_value());
    EXPECT_FALSE(find_prepared_binding_entry(SourceBindingTable{}, 0, 0, 0).has_value());
}

// Stands in for the record as the kernel reads it, so field order and widths matter. The unread
// words are padding that keeps the later fields at their offsets.
struct UnionRecord {
    std::uint64_t first_selector = 0;
    std::uint32_t unread0[2] = {};
    std::uint32_t source_row = 0;
    std::uint32_t table = 0;
    std::uint32_t binding_id = 0;
    std::uint32_t unread1[4] = {};
    std::uint32_t payload_id = 0;
    std::uint32_t unread2 = 0;
    std::uint32_t factor_index = 0;
    std::uint32_t selector_count = 0;
    std::uint32_t component_count = 0;
};
// The fields add up to 8 + 8 + 12 + 16 + 20 = 64 bytes. This catches a change of size, but not two
// swapped fields of equal width.
static_assert(sizeof(UnionRecord) == kUnionSourceRecordBytes);

// A step names a record, the record names a source row and a binding, and its selectors distribute
// the wave's components to destinations counted from the row's component. Every case starts from
// the same valid call and changes at most one thing.
TEST(SourceKernelTest, UnionDispatch) {
    struct Case {
        const char* name;
        // A plain function pointer is enough because the lambdas capture nothing.
        void (*mutate)(Bench&, SourceRow&, UnionRecord&, std::vector<UnionSourceSelector>&, UnionSourceStep&);
        std::uint32_t expected;
        bool context = true;
        std::uint32_t points = kPitch;
    };
    // The row's own factor must be exactly 1: even an imaginary part of 1e-16 is refused. Starting
    // at component 14, the third selector would write plane 16, one past the last.
    for (const Case& c : {
             Case{"valid", [](auto&, auto&, auto&, auto&, auto&) {}, 0},
             Case{"null context", [](auto&, auto&, auto&, auto&, auto&) {}, 1, false},
             Case{"point_count pitch+1", [](auto&, auto&, auto&, auto&, auto&) {}, 2, true, kPitch + 1},
             Case{"record factor = count", [](auto&, auto&, auto& r, auto&, auto&) { r.factor_index = 2; }, 4},
             Case{"step out of order", [](auto&, auto&, auto&, auto&, auto& st) { st.ordinal = 1; }, 2},
             Case{"record index = count", [](auto&, auto&, auto&, auto&, auto& st) { st.record = 1; }, 4},
             Case{"row factor 1 + 1e-16 i", [](auto& b, auto&, auto&, auto&, auto&) { b.fi[0] = 1e-16; }, 3},
             Case{"payload differs", [](auto&, auto&, auto& r, auto&, auto&) { r.payload_id = 9; }, 3},
             Case{"component count differs", [](auto&, auto&, auto& r, auto&, auto&) { r.component_count = 2; }, 3},
             Case{"absent binding", [](auto&, auto&, auto& r, auto&, auto&) { r.binding_id = 8; }, 4},
             Case{"selector range", [](auto&, auto&, auto& r, auto&, auto&) { r.selector_count = 4; }, 4},
             Case{"wave component 4", [](auto&, auto&, auto&, auto& s, auto&) { s[2].wave_component = 4; }, 4},
             Case{"selector factor = count", [](auto&, auto&, auto&, auto& s, auto&) { s[0].factor_index = 2; }, 4},
             Case{"destination past the plane", [](auto&, auto& row, auto&, auto&, auto&) { row.component = 14; }, 4},
         }) {
        SCOPED_TRACE(c.name);
        Bench b;
        // Kind 1 key (source row 0, id 3): a massless vector of helicity 1.
        b.entries = {{1, 0, 3, 0, 0, 5, 1, 0, 3u << 8}};
        SourceRow row{0, 2, 0, 0, 0, 0, 0};
        UnionRecord record;
        record.source_row = 0;
        record.binding_id = 3;
        record.payload_id = 5;
        record.factor_index = 1;
        record.selector_count = 3;
        record.component_count = 4;
        // Destination offset, wave component, factor. The all-ones component selects no wave
        // component and writes zero.
        std::vector<UnionSourceSelector> selectors = {{0, 1, 0}, {1, 0xFFFFFFFFu, 0}, {2, 3, 1}};
        UnionSourceStep step{0, 0};
        // Runs before view(), so the view and the tables are built from the changed Bench.
        c.mutate(b, row, record, selectors, step);
        const auto v = b.view();
        const std::uint32_t status = union_source_dispatch_kernel(c.context ? &b.tables : nullptr, &row, 1, &record, 1,
                                                                  selectors.data(), v, 3, &step, 1, c.points);
        EXPECT_EQ(status, c.expected);
        if (c.expected != 0) continue;
        for (std::uint32_t q = 0; q < kPitch; ++q) {
            std::array<C, 4> eps;
            wf::massless_vector_polarization(b.momentum(q), 1, eps);
            const C record_factor(0.25, -0.5);
            // The third value carries both the record's and the selector's factor: (0.25 - 0.5i)
            // squared is -0.1875 - 0.25i.
            const C want[3] = {record_factor * eps[1], C(0.0, 0.0), record_factor * C(0.25, -0.5) * eps[3]};
            for (std::uint32_t j = 0; j < 3; ++j) {
                const C got(b.cr[(2 + j) * kPitch + q], b.ci[(2 + j) * kPitch + q]);
                EXPECT_LE(std::abs(got - want[j]), 1e-15) << q << " " << j;
            }
        }
    }
}

}  // namespace
}  // namespace corvesta::recurrence::direct_backend
