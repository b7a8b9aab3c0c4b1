// Fused fanout steps: factor application, program ranges, and the proof of
// every representative, destination and momentum index at the step.
#include "core/recurrence/direct_backend/fused_fanout.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "core/foundations/cpu_features.hpp"
#include "tests/support/direct_arena_view.hpp"

namespace corvesta::recurrence::direct_backend {
namespace {
namespace intr = direct_arena::intrinsics;

// Checks the fused fanout of recurrence contributions against hand-worked numbers and against the
// plain row kernels. Rows go through build_fused_fanout_program, which groups them into runs with
// common parents and bundles with a common factor; the program then runs directly, as a one-point
// batch, or as a tile plan made for one pitch. The early tests cover factor products and the
// refusal of broken programs. The later ones share RowKernelFixture and compare results bit for
// bit, starting the reference and the fused run from equal copies of the same planes, because
// accumulating rows depend on what was there before.
TEST(FusedFanoutTest, FactorApplication) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // The expected pair is the complex product (3 − 5i)(fr + i·fi). For fr = 0 and fi = 2 the real
    // part is −(−5)·2 = 10 and the imaginary part 3·2 = 6; for 1 + i they are 3 + 5 = 8 and 3 − 5
    // = −2.
    struct Case {
        double fr, fi, re, im;
    };
    for (const Case& c :
         {Case{1, 0, 3, -5}, Case{-1, 0, -3, 5}, Case{0.5, 0, 1.5, -2.5}, Case{0, 2, 10, 6}, Case{1, 1, 8, -2}}) {
        double re, im;
        apply_direct_factor(3, -5, c.fr, c.fi, re, im);
        // Exact comparison is fine here: every product and sum in the table is a small binary
        // fraction, so nothing rounds.
        EXPECT_EQ(re, c.re);
        EXPECT_EQ(im, c.im);
    }
    double re, im;
    apply_direct_factor(3, -5, nan, 0.0, re, im);  // NaN is neither ±1 nor 0
    // Each part of the product has a term multiplied by the NaN, so both must come out as NaN. A
    // branch that took the factor for a plain sign or a pure imaginary would leave a number in at
    // least one of them.
    EXPECT_TRUE(std::isnan(re) && std::isnan(im));
}

// Twelve current components at pitch 1, so a component number is also an index into cr and ci. The
// failure cases count on these sizes: a six-wide destination fits at 6 but not at 7, and factor
// index 3 is the first one out of range.
struct Arena {
    std::vector<double> cr = std::vector<double>(12, 0.0), ci = std::vector<double>(12, 0.0);
    // The three factors are 1, −1 and 2i, read pairwise from the two vectors.
    std::vector<double> fr{1.0, -1.0, 0.0}, fi{0.0, 0.0, 2.0};
    // The view holds raw pointers into these vectors, so the Arena must outlive it and the vectors
    // must not be resized while it is in use. The momentum fields are left at their defaults,
    // which the three-vector test relies on for its first refusal.
    intr::DirectArenaView view() {
        intr::DirectArenaView v;
        v.current_real = cr.data();
        v.current_imag = ci.data();
        v.current_len = cr.size();
        v.pitch = 1;
        v.factor_real = fr.data();
        v.factor_imag = fi.data();
        v.factor_count = 3;
        return v;
    }
};

TEST(FusedFanoutTest, WedgeScatterAndFailures) {
    const intr::IntrinsicScale scale{0, 0, 1.0, 0.0};
    Arena a;
    // Nonzero parents in components 0..7 that are not multiples of each other, so the wedge does
    // not vanish by itself and the zeros checked below come from cancellation.
    for (int k = 0; k < 8; ++k) {
        a.cr[k] = 1.0 + k;
        a.ci[k] = 0.5 * k;
    }
    // Wedge of components 0..3 and 4..7: destination 6 (overwrite, factor −1)
    // then 6 again (accumulate, factor 1) leaves zero.
    const std::vector<intr::ContributionRow> rows = {{0, 4, 0, 0, 6, 1, 0, 1}, {0, 4, 0, 0, 6, 0, 0, 0}};
    // Both rows have the same parents and momenta, hence one run; their factors differ, hence two
    // bundles. The cases below edit exactly these entries, so the sizes are asserted before any of
    // them is indexed.
    auto program = build_fused_fanout_program(rows, intr::FusedVertex::Wedge);
    ASSERT_EQ(program.runs.size(), 1u);
    ASSERT_EQ(program.bundles.size(), 2u);
    ASSERT_TRUE(fused_vector_wedge_fanout(scale, a.view(), program).has_value());
    // The destination 6..11 overlaps the right parent 4..7 in components 6 and 7. The sum −W + W
    // is exactly zero only if both bundles scatter one W computed before the first write; a wedge
    // evaluated again for the second row would read changed parents.
    for (int k = 6; k < 12; ++k) EXPECT_EQ(a.cr[k], 0.0) << k;

    struct Case {
        const char* name;
        // Each edit starts from a fresh copy of the valid program and breaks one rule, so the
        // message identifies the check that fired. The lambdas capture nothing, which is what lets
        // them convert to a plain function pointer.
        void (*mutate)(FusedFanoutProgram&);
        const char* message;
    };
    // The program has two rows and two bundles, so a count of 3 is the smallest that overruns. A
    // start of UINT64_MAX plus a nonzero count wraps round to a small number, which a bare
    // comparison with the size would accept; it therefore has its own message. Destination 7 needs
    // components 7..12 while the arena ends at 11, and factor 3 is one past the three stored
    // factors.
    for (const Case& c : {
             Case{"no representative",
                  [](FusedFanoutProgram& p) {
                      p.runs[0].row_count = 0;
                      p.runs[0].bundle_count = 0;
                  },
                  "fused fanout run has no representative row"},
             Case{"row range", [](FusedFanoutProgram& p) { p.runs[0].row_count = 3; },
                  "fused fanout row range is out of bounds"},
             Case{"row range wraps", [](FusedFanoutProgram& p) { p.runs[0].first_row = UINT64_MAX; },
                  "fused fanout row range overflows usize"},
             Case{"bundle range", [](FusedFanoutProgram& p) { p.runs[0].bundle_count = 3; },
                  "fused fanout bundle range is out of bounds"},
             Case{"bundle range wraps", [](FusedFanoutProgram& p) { p.runs[0].first_bundle = UINT64_MAX; },
                  "fused fanout bundle range overflows usize"},
             Case{"bundle rows", [](FusedFanoutProgram& p) { p.bundles[1].row_count = 2; },
                  "fused fanout bundle row range is out of bounds"},
             Case{"bundle rows wrap", [](FusedFanoutProgram& p) { p.bundles[0].first_row = UINT64_MAX; },
                  "fused fanout bundle row range overflows usize"},
             Case{"absent factor", [](FusedFanoutProgram& p) { p.bundles[1].factor_index = 0xFFFFFFFFu; },
                  "fused contribution fanout requires an explicit destination factor"},
             Case{"factor past catalog", [](FusedFanoutProgram& p) { p.bundles[0].factor_index = 3; },
                  "fused contribution fanout factor is out of bounds"},
             Case{"destination past the arena", [](FusedFanoutProgram& p) { p.rows[1].destination = 7; },
                  "fused fanout destination is outside the arena"},
             Case{"representative past the arena", [](FusedFanoutProgram& p) { p.rows[0].right = 0xFFFFFFFFu; },
                  "fused fanout representative row is outside the arena"},
         }) {
        SCOPED_TRACE(c.name);
        auto p = program;
        c.mutate(p);
        // Every form of the call gets an arena of its own, so nothing written by one attempt can
        // influence the next.
        Arena fresh;
        const auto r = fused_vector_wedge_fanout(scale, fresh.view(), p);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error(), CorvestaError::integrity(c.message));
        // The one-point batch of a singleton program refuses the same way.
        Arena batch_arena;
        // The batch points at the rows of p, so p has to stay alive and unchanged through the
        // batch call, the planning and the planned run.
        const FanoutBatch batch{p.rows.data(), p.rows.size(), p.runs, p.bundles};
        const auto b = run_fused_fanout_kernel(intr::FusedVertex::Wedge, scale, batch_arena.view(), batch);
        ASSERT_FALSE(b.has_value());
        EXPECT_EQ(b.error(), CorvestaError::integrity(c.message));
        // The tile form refuses a broken program the same way, and runs
        // nothing where the program does not fit the arena it is given.
        Arena tile_arena;
        // Planning sees the program and a pitch but no arena. A range that is wrong within the
        // program can be refused here with the same message, while a limit set by the arena, such
        // as its three factors or twelve components, can only show when the plan runs.
        const auto plan = plan_fanout_tile(intr::FusedVertex::Wedge, batch, 1);
        if (!plan) {
            EXPECT_EQ(plan.error(), CorvestaError::integrity(c.message));
            continue;
        }
        const auto t = run_planned_fanout_tile_kernel(intr::FusedVertex::Wedge, scale, tile_arena.view(), *plan, 1);
        ASSERT_TRUE(t.has_value());
        // The planned kernel has two layers of result: an error, or a bool telling whether it ran.
        // Here it must return a value and that value must be false, which tells the caller to take
        // another route; testing only has_value would mistake a refusal for a completed run.
        EXPECT_FALSE(*t);
        EXPECT_EQ(tile_arena.cr, Arena{}.cr);
    }
}

TEST(FusedFanoutTest, ThreeVectorNeedsMomentaInsideTheArena) {
    const intr::IntrinsicScale scale{0, 0, 1.0, 0.0};
    Arena a;
    std::vector<double> mom(8, 1.0);
    auto v = a.view();
    // The destination 8..11 just fits the twelve components and both parents lie inside them,
    // which leaves the momentum index 2 as the only thing wrong with this row.
    const std::vector<intr::ContributionRow> rows = {{0, 4, 0, 2, 8, 0, 0, 1}};
    const auto program = build_fused_fanout_program(rows, intr::FusedVertex::ThreeVector);
    // The view has no momentum planes yet. That is reported as an evaluation error, since the
    // program itself is not at fault, whereas the bad index further down is an integrity error.
    EXPECT_EQ(fused_three_vector_fanout(scale, v, program).error().kind, CorvestaErrorKind::Evaluation);
    v.momentum = mom.data();
    v.momentum_len = mom.size();
    // Two momenta of four components at pitch 1 use all eight values, so the valid indices are 0
    // and 1 and the row's index 2 is the first one beyond them.
    v.momentum_count = 2;
    v.momentum_components = 4;
    v.momentum_pitch = 1;
    EXPECT_EQ(fused_three_vector_fanout(scale, v, program).error(),
              CorvestaError::integrity("fused fanout representative row is outside the arena"));
    // The row still holds its bad momentum index, yet the scale error is the one returned: the
    // scale is resolved before the representative row is checked. The view supplies no parameter
    // planes for a scale of this form.
    const intr::IntrinsicScale parameter{1, 0, 1.0, 0.0};
    EXPECT_EQ(fused_three_vector_fanout(parameter, v, program).error(),
              CorvestaError::evaluation("fused contribution fanout scale is unavailable"));
}

// Planes of the batch-against-row-kernel checks: 40 components of `pitch`
// points, three four-momenta, a factor of each form, and the row-kernel
// table of every instruction set this host runs.
struct RowKernelFixture {
    static constexpr std::uint32_t kComponents = 40, kMomenta = 3;
    // All planes are sized from the pitch: 40 components per current plane and three momenta of
    // four components, each component holding one value per point.
    explicit RowKernelFixture(std::uint32_t points)
        : pitch(points),
          base_real(kComponents * points),
          base_imag(kComponents * points),
          momenta(4 * kMomenta * points) {
        // Sines and cosines give repeatable values that differ from one slot to the next, so a
        // read at the wrong component or point changes the result instead of passing unnoticed.
        for (std::size_t i = 0; i < base_real.size(); ++i) {
            base_real[i] = std::sin(0.37 * static_cast<double>(i) + 0.1);
            base_imag[i] = std::cos(0.91 * static_cast<double>(i) - 0.4);
        }
        for (std::size_t i = 0; i < momenta.size(); ++i) momenta[i] = 1.0 + std::sin(1.3 * static_cast<double>(i));
        // A set without a table on this host yields a null pointer and is skipped, so tables holds
        // only sets that can be run here.
        for (const auto isa : {BuiltinKernelIsa::Baseline, BuiltinKernelIsa::Avx2Fma, BuiltinKernelIsa::Avx512})
            if (const auto* t = intr::row_kernel_table(isa)) tables.push_back(t);
    }
    // The caller passes the planes to be written, so a reference run and a fused run can work on
    // separate copies while sharing momenta and factors. The view points into both arguments and
    // into the fixture, and all of them must outlive it.
    intr::DirectArenaView view_of(std::vector<double>& re, std::vector<double>& im) {
        return test_support::arena_view(pitch, re, im, momenta, no_parameters, no_parameters, fr, fi);
    }

    std::uint32_t pitch;
    // Both parts of the scale are nonzero, so a kernel that dropped the imaginary part or its sign
    // would give different values.
    intr::IntrinsicScale scale{0, 0, 0.75, -0.5};
    // Read pairwise, the factors are 1, −1, 0.625, 1.5i and −1.25 + 0.375i, one for each form that
    // the factor code may treat separately.
    std::vector<double> fr{1.0, -1.0, 0.625, 0.0, -1.25}, fi{0.0, 0.0, 0.0, 1.5, 0.375};
    std::vector<double> base_real, base_imag, momenta, no_parameters;
    std::vector<const intr::RowKernelTable*> tables;
};

// A one-point batch writes, for every instruction set, the bits the row
// kernel of the same set writes row after row: runs of shared parents,
// bundles of each factor form (1, -1, real, imaginary, general), stores
// and additions, at a pitch above one so a component lies pitches apart.
TEST(FusedFanoutTest, OnePointBatchHasTheRowKernelsBits) {
    // Component c at point q lies at c·3 + q. Component 14 thus starts at 42, and 43 and 44 belong
    // to points that a one-point run must leave alone.
    constexpr std::uint32_t kPitch = 3;
    RowKernelFixture f(kPitch);
    // Parents in components 0..13, destinations from 14 on.
    const std::vector<intr::ContributionRow> rows = {
        {0, 6, 0, 1, 14, 0, 0, 1}, {0, 6, 0, 1, 20, 0, 0, 0},  {0, 6, 0, 1, 26, 1, 0, 1},  {0, 6, 0, 1, 14, 2, 0, 0},
        {0, 6, 2, 1, 32, 3, 0, 1}, {4, 10, 1, 2, 20, 4, 0, 0}, {4, 10, 1, 2, 14, 4, 0, 0}, {4, 10, 1, 2, 26, 3, 0, 0},
    };
    // The destinations 14, 20, 26 and 32 are six apart, the widest output of the three vertices,
    // so they never overlap one another, and 32 + 6 = 38 stays within the 40 components. The same
    // rows can therefore serve all three.
    for (const auto vertex :
         {intr::FusedVertex::TensorVector, intr::FusedVertex::Wedge, intr::FusedVertex::ThreeVector}) {
        const auto program = build_fused_fanout_program(rows, vertex);
        const FanoutBatch batch{program.rows.data(), program.rows.size(), program.runs, program.bundles};
        for (const intr::RowKernelTable* table : f.tables) {
            SCOPED_TRACE(std::string(table->name) + " vertex " + std::to_string(static_cast<int>(vertex)));
            std::vector<double> want_real = f.base_real, want_imag = f.base_imag;
            // The reference goes through the original rows one by one with the same table.
            // Comparing across tables would not work bit for bit, since sets may round
            // differently, for example with fused multiply-add.
            ASSERT_EQ(intr::contribution_kernel_with(*table, static_cast<std::uint32_t>(vertex), &f.scale, rows.data(),
                                                     static_cast<std::uint32_t>(rows.size()), 1,
                                                     f.view_of(want_real, want_imag)),
                      intr::kStatusSuccess);
            std::vector<double> got_real = f.base_real, got_imag = f.base_imag;
            ASSERT_TRUE(run_fused_fanout_kernel_with(*table, vertex, f.scale, f.view_of(got_real, got_imag), batch));
            // Guards against an empty comparison: if the reference wrote nothing, two untouched
            // copies would agree and prove nothing.
            ASSERT_NE(want_real, f.base_real);
            for (std::size_t c = 0; c < RowKernelFixture::kComponents; ++c) {
                const std::size_t at = c * kPitch;  // point 0; the other lanes stay untouched
                // Comparing the bit patterns tells −0.0 from +0.0, which == treats as equal, and
                // lets identical NaNs match, which == never does.
                EXPECT_EQ(std::bit_cast<std::uint64_t>(got_real[at]), std::bit_cast<std::uint64_t>(want_real[at])) << c;
                EXPECT_EQ(std::bit_cast<std::uint64_t>(got_imag[at]), std::bit_cast<std::uint64_t>(want_imag[at])) << c;
                for (std::size_t q = 1; q < kPitch; ++q) {
                    EXPECT_EQ(std::bit_cast<std::uint64_t>(got_real[at + q]),
                              std::bit_cast<std::uint64_t>(f.base_real[at + q]));
                    EXPECT_EQ(std::bit_cast<std::uint64_t>(got_imag[at + q]),
                              std::bit_cast<std::uint64_t>(f.base_imag[at + q]));
                }
            }
        }
    }
}

// A tile batch, and its plan for the pitch, write for every instruction set
// the bits the row kernel of the same set writes row after row at every
// point: 13 points of a 16-point pitch take whole blocks and single points
// in every set. A plan for another pitch, or a row writing its run's
// parent, leaves the batch to the row kernel.
TEST(FusedFanoutTest, TileBatchHasTheRowKernelsBits) {
    constexpr std::uint32_t kPitch = 16, kPoints = 13;
    RowKernelFixture f(kPitch);
    // Parents in components 0..13, destinations from 14 on. The first set's
    // runs take several bundles, one of two rows, and the last adds twice
    // into one destination; the second's take one or two one-row bundles.
    const std::vector<std::vector<intr::ContributionRow>> row_sets = {
        {{0, 6, 0, 1, 14, 0, 0, 1},
         {0, 6, 0, 1, 20, 0, 0, 0},
         {0, 6, 0, 1, 26, 1, 0, 1},
         {0, 6, 0, 1, 14, 2, 0, 0},
         {0, 6, 2, 1, 32, 3, 0, 1},
         {4, 10, 1, 2, 20, 4, 0, 0},
         {4, 10, 1, 2, 14, 4, 0, 0},
         {4, 10, 1, 2, 14, 3, 0, 0}},
        {{0, 6, 0, 1, 14, 0, 0, 1},
         {0, 6, 0, 1, 20, 1, 0, 0},
         {4, 10, 1, 2, 26, 2, 0, 0},
         {4, 10, 1, 2, 14, 3, 0, 1},
         {0, 10, 2, 2, 32, 4, 0, 0}},
    };
    for (const auto& rows : row_sets)
        for (const auto vertex :
             {intr::FusedVertex::TensorVector, intr::FusedVertex::Wedge, intr::FusedVertex::ThreeVector}) {
            const auto program = build_fused_fanout_program(rows, vertex);
            const FanoutBatch batch{program.rows.data(), program.rows.size(), program.runs, program.bundles};
            // Fusable means that no run writes a component it also reads as a parent. It is
            // asserted up front because the planned kernel would otherwise decline and the
            // comparison below would never be made.
            const auto extent = fanout_tile_extent(vertex, batch);
            ASSERT_TRUE(extent.has_value());
            ASSERT_TRUE(extent->fusable);
            for (const intr::RowKernelTable* table : f.tables) {
                SCOPED_TRACE(std::string(table->name) + " vertex " + std::to_string(static_cast<int>(vertex)));
                std::vector<double> want_real = f.base_real, want_imag = f.base_imag;
                ASSERT_EQ(intr::contribution_kernel_with(*table, static_cast<std::uint32_t>(vertex), &f.scale,
                                                         rows.data(), static_cast<std::uint32_t>(rows.size()), kPoints,
                                                         f.view_of(want_real, want_imag)),
                          intr::kStatusSuccess);
                ASSERT_NE(want_real, f.base_real);
                // A set may leave a vertex to its row kernel, and a plan for
                // another pitch runs nothing: nothing is written then.
                const bool runs = table->planned_fanout_tile[static_cast<std::uint32_t>(vertex)] != nullptr;
                // The pitch is part of a plan, as its offsets are component times pitch. Component
                // 14 is offset 224 at pitch 16 but 448 at pitch 32, so a plan for the wrong pitch
                // would address other components if it ran.
                for (const std::uint32_t pitch : {kPitch, 2 * kPitch}) {
                    const auto plan = plan_fanout_tile(vertex, batch, pitch);
                    ASSERT_TRUE(plan.has_value());
                    std::vector<double> planned_real = f.base_real, planned_imag = f.base_imag;
                    const auto planned = run_planned_fanout_tile_kernel_with(
                        *table, vertex, f.scale, f.view_of(planned_real, planned_imag), *plan, kPoints);
                    ASSERT_TRUE(planned.has_value());
                    if (pitch != kPitch || !runs) {
                        EXPECT_FALSE(*planned);
                        EXPECT_EQ(planned_real, f.base_real);
                        continue;
                    }
                    ASSERT_TRUE(*planned);
                    // Bit for bit, and the points past the tile untouched.
                    EXPECT_EQ(std::memcmp(planned_real.data(), want_real.data(), planned_real.size() * sizeof(double)),
                              0);
                    EXPECT_EQ(std::memcmp(planned_imag.data(), want_imag.data(), planned_imag.size() * sizeof(double)),
                              0);

                    // Targets writing a destination before any run touches
                    // it, marked first writes, write over rows of NaN the
                    // bits the row kernel adds into zeroed rows.
                    auto first = *plan;
                    std::vector<double> zeroed_real = f.base_real, zeroed_imag = f.base_imag;
                    std::vector<double> poisoned_real = f.base_real, poisoned_imag = f.base_imag;
                    const auto w = fused_fanout_widths(vertex);
                    // One mark per component, set once a run reads it or a target writes it. Only
                    // a component without a mark may be filled with NaN, as nothing earlier
                    // depends on its old content.
                    std::vector<std::uint8_t> seen(RowKernelFixture::kComponents, 0);
                    std::uint32_t marked = 0;
                    for (const auto& run : first.runs) {
                        // Plan offsets are divided by the pitch to get components back. The run's
                        // parents are marked before its targets are looked at, so a destination
                        // that doubles as a parent is never poisoned.
                        for (std::uint64_t c = 0; c < w[0]; ++c) seen[run.left / kPitch + c] = 1;
                        for (std::uint64_t c = 0; c < w[1]; ++c) seen[run.right / kPitch + c] = 1;
                        for (std::uint32_t t = run.first_target; t < run.first_target + run.target_count; ++t) {
                            auto& target = first.targets[t];
                            const std::uint64_t d = target.destination / kPitch;
                            bool fresh = true;
                            // A target is fresh only if its whole width is unmarked. Its
                            // components are marked straight afterwards, before the skip below, so
                            // that a plain store also counts as the first write for later targets.
                            for (std::uint64_t c = d; c < d + w[2]; ++c) fresh = fresh && seen[c] == 0;
                            for (std::uint64_t c = d; c < d + w[2]; ++c) seen[c] = 1;
                            // A store ignores the old content anyway and needs no mark. In the
                            // second row set both writes of 14 are stores, so the targets marked
                            // are 20, 26 and 32.
                            if (!fresh || (target.flags & intr::kPlannedStore) != 0) continue;
                            target.flags |= intr::kPlannedFirstWrite;
                            ++marked;
                            for (std::uint64_t c = d; c < d + w[2]; ++c) {
                                // Points 0 to 12 get NaN, which would survive any addition and so
                                // reveals a first write that still reads its destination. Points
                                // 13 to 15 get zero in both copies, because they are not written
                                // and the comparison covers them too.
                                for (std::uint32_t q = 0; q < kPitch; ++q) {
                                    zeroed_real[c * kPitch + q] = zeroed_imag[c * kPitch + q] = 0.0;
                                    poisoned_real[c * kPitch + q] = poisoned_imag[c * kPitch + q] =
                                        q < kPoints ? std::numeric_limits<double>::quiet_NaN() : 0.0;
                                }
                            }
                        }
                    }
                    // Without a marked target the NaN run would only repeat the comparison already
                    // made.
                    ASSERT_GT(marked, 0u);
                    ASSERT_EQ(intr::contribution_kernel_with(*table, static_cast<std::uint32_t>(vertex), &f.scale,
                                                             rows.data(), static_cast<std::uint32_t>(rows.size()),
                                                             kPoints, f.view_of(zeroed_real, zeroed_imag)),
                              intr::kStatusSuccess);
                    const auto over_nan = run_planned_fanout_tile_kernel_with(
                        *table, vertex, f.scale, f.view_of(poisoned_real, poisoned_imag), first, kPoints);
                    ASSERT_TRUE(over_nan.has_value() && *over_nan);
                    EXPECT_EQ(
                        std::memcmp(poisoned_real.data(), zeroed_real.data(), poisoned_real.size() * sizeof(double)),
                        0);
                    EXPECT_EQ(
                        std::memcmp(poisoned_imag.data(), zeroed_imag.data(), poisoned_imag.size() * sizeof(double)),
                        0);
                }
            }
            // The second row writing the run's left parent: not fusable.
            std::vector<intr::ContributionRow> shared = rows;
            // Both opening rows read the left parent at component 0, so this destination changes
            // an input of its own run. Row by row, later rows would see the new values, which a
            // result computed once per run cannot reproduce.
            shared[1].destination = 0;
            const auto shared_program = build_fused_fanout_program(shared, vertex);
            const FanoutBatch shared_batch{shared_program.rows.data(), shared_program.rows.size(), shared_program.runs,
                                           shared_program.bundles};
            const auto shared_plan = plan_fanout_tile(vertex, shared_batch, kPitch);
            // Planning succeeds all the same: sharing a component is a legitimate program that
            // cannot be fused, not an error. The planned run then returns false and writes
            // nothing.
            ASSERT_TRUE(shared_plan.has_value());
            EXPECT_FALSE(shared_plan->extent.fusable);
            std::vector<double> got_real = f.base_real, got_imag = f.base_imag;
            const auto ran =
                run_planned_fanout_tile_kernel(vertex, f.scale, f.view_of(got_real, got_imag), *shared_plan, kPoints);
            ASSERT_TRUE(ran.has_value());
            EXPECT_FALSE(*ran);
            EXPECT_EQ(got_real, f.base_real);
        }
}

}  // namespace
}  // namespace corvesta::recurrence::direct_backend
