/*
 * Exercises the contracted colour reduction tiles and the preparation steps around them. Payloads
 * decoded from fixtures become a road of contraction, helicity map, scratch and workspace, and
 * amplitudes laid out in padded planes are then reduced into sinks. Results are held against a
 * dense double sum, against a scalar formula, or against each other through the direct and dense
 * views and with or without an entry program. The other tests edit one field of a valid input and
 * expect a particular error text. An entry program has to be built after the last edit to the
 * contraction and helicity map it is used with.
 */
#include "core/engine/recurrence_backend/color_contraction_routes.hpp"
#include "core/engine/recurrence_backend/color_contraction_tiles.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <random>

#include "tests/core/recurrence/color/color_fixtures.hpp"

namespace corvesta {
namespace {

using test::ColorFixture;
using test::color_fixture;

// A payload that fails to decode is recorded as a non-fatal failure, and an empty contraction is
// returned. The caller therefore keeps running, and its later checks may fail as a consequence of
// the first message.
RuntimeColorContraction decode(const ColorFixture& f) {
    auto decoded = decode_color_contraction_payload(f.bytes());
    EXPECT_TRUE(decoded) << f.label() << ": " << (decoded ? "" : decoded.error().message);
    return decoded ? std::move(*decoded) : RuntimeColorContraction{};
}

// One public helicity per component, each its own single member.
physics::ResolvedPhysics component_physics(std::size_t components, std::vector<double> coefficients = {}) {
    physics::ResolvedPhysics p;
    for (std::size_t c = 0; c < components; ++c) {
        physics::Helicity h;
        h.id = "h" + std::to_string(c);
        h.index = c;
        h.computed = true;
        // Components beyond the end of the coefficient list weigh 1.0, so an empty list gives
        // plain unweighted sums.
        h.coefficient = c < coefficients.size() ? coefficients[c] : 1.0;
        p.physics.helicities.push_back(h);
        // Class c lists the helicities that public helicity c stands for. Here it is just c
        // itself, so the class list stays parallel to the helicity list; tests that need more
        // members append to both.
        p.helicity_classes.push_back({c});
    }
    return p;
}

// Amplitudes of (local group, component) k at point p, shared by every
// payload over the same local matrix, placed at each payload's destinations.
struct LocalAmplitudes {
    std::size_t locals = 0, components = 0, points = 0;
    std::vector<ComplexF64> values;  // [(local * components + component) * points + p]
    // The stride comes from the component count stored here, not from the payload being filled. A
    // payload with one component can therefore read component 0 out of amplitudes drawn for two.
    ComplexF64 at(std::size_t local, std::size_t component, std::size_t p) const {
        return values[(local * components + component) * points + p];
    }
};

// Real and imaginary parts are drawn in storage order from the caller's generator. With a fixed
// seed the values depend on how many draws came before, so adding a draw earlier in a test changes
// every later tile.
LocalAmplitudes random_amplitudes(std::size_t locals, std::size_t components, std::size_t points,
                                  std::mt19937_64& rng) {
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    LocalAmplitudes a{locals, components, points, std::vector<ComplexF64>(locals * components * points)};
    for (ComplexF64& v : a.values) v = {u(rng), u(rng)};
    return a;
}

// Holds one row per amplitude destination, with real and imaginary parts in separate arrays, and
// point p of row r at r * pitch + p. Both views are made from the fields as they stand when asked
// for, so a test edits the planes first and takes the view afterwards.
struct Planes {
    std::vector<double> re, im;
    std::vector<std::uint32_t> keys;
    std::uint32_t pitch = 0, points = 0, rows = 0;
    std::optional<std::uint32_t> key_filter;
    // Passes the key filter and the row keys along with the planes. The dense view carries
    // neither, so a filtered destination can only be expressed through this one.
    DirectTileAmplitudeView direct() const {
        return DirectTileAmplitudeView{key_filter, re, im, keys, std::nullopt, points, pitch, rows};
    }
    ContractedReplayPlanes dense() const { return ContractedReplayPlanes{re, im, points, pitch, rows}; }
};

Planes place(const ColorFixture& f, const LocalAmplitudes& a) {
    Planes planes;
    planes.points = static_cast<std::uint32_t>(a.points);
    // Two padding columns separate the rows, so code that steps by the point count instead of the
    // pitch reads wrong values. With 4 points the pitch is 6 and row 3 starts at 18, not 12.
    planes.pitch = planes.points + 2;
    planes.rows = static_cast<std::uint32_t>(f.destination_count());
    planes.re.assign(planes.rows * planes.pitch, 0.0);
    planes.im.assign(planes.rows * planes.pitch, 0.0);
    // All keys start at 0 and no filter is set, so every row is present until a test sets a filter
    // and changes a key.
    planes.keys.assign(planes.rows, 0);
    // Entry k of this table is the destination row of local group k / components and component k %
    // components. With two components, k = 5 is local group 2, component 1.
    const std::vector<std::uint32_t> destination_of = f.u32s("destination_of");
    const std::size_t components = f.number("component_count");
    for (std::size_t k = 0; k < destination_of.size(); ++k)
        for (std::size_t p = 0; p < a.points; ++p) {
            // Amplitudes are looked up by local group and component, then written at the payload's
            // own row. Two payloads over the same local matrix thus get the same physical input
            // even when they number their destinations differently.
            const ComplexF64 v = a.at(k / components, k % components, p);
            planes.re[destination_of[k] * planes.pitch + p] = v.re;
            planes.im[destination_of[k] * planes.pitch + p] = v.im;
        }
    return planes;
}

// The reference: sum_ij conj(A_i) M_ij A_j with the generator's dense matrix,
// times the coefficient of each destination's helicity; and its scale.
std::pair<double, double> reference_total(const ColorFixture& f, const Planes& planes,
                                          std::span<const std::uint64_t> helicity_of,
                                          const physics::ResolvedPhysics& physics, std::size_t p) {
    const std::size_t d = f.destination_count();
    const std::vector<double>& m = f.destination_matrix();
    double sum = 0, scale = 0;
    for (std::size_t i = 0; i < d; ++i)
        for (std::size_t j = 0; j < d; ++j) {
            // Only pairs with a nonzero matrix element count. The coefficient below is taken from
            // row i alone, which is enough only because nonzero elements join destinations of the
            // same helicity.
            if (m[i * d + j] == 0) continue;
            const double ar = planes.re[i * planes.pitch + p], ai = planes.im[i * planes.pitch + p];
            const double br = planes.re[j * planes.pitch + p], bi = planes.im[j * planes.pitch + p];
            const double c = physics.physics.helicities[helicity_of[i]].coefficient;
            // Keeps only the real part of conj(A_i) A_j. For a real symmetric matrix the imaginary
            // parts of (i, j) and (j, i) cancel, so nothing is lost from the total.
            sum += c * m[i * d + j] * (ar * br + ai * bi);
            // Adds up the magnitudes of the terms. A tolerance of 1e-13 times this sum stays
            // meaningful when large terms cancel to a small total, where a tolerance relative to
            // the total itself would be too strict.
            scale += std::fabs(c * m[i * d + j]) * std::hypot(ar, ai) * std::hypot(br, bi);
        }
    return {sum, scale};
}

// Owns everything a tile call borrows. The inputs made from it point back into it, so a road has
// to outlive them, and its vectors must not be resized between making the inputs and running the
// tile.
struct Road {
    RuntimeColorContraction contraction;
    std::vector<std::uint64_t> helicity_of;
    std::vector<double> scratch_re, scratch_im;
    std::optional<SymmetricGroupColorWorkspace> workspace;
};

// Takes a fixture to the state in which tiles can run: decode, check the reducer, build the
// helicity map, size the scratch, then create a workspace if the reducer is a symmetric-group one.
// Failures up to the map are recorded without stopping, which leaves the map empty.
Road prepare(const ColorFixture& f, std::size_t components) {
    Road road{decode(f), {}, {}, {}, std::nullopt};
    EXPECT_TRUE(check_contracted_color_reducer(road.contraction));
    // Component c is resolved to public helicity c. The map built from this gives each destination
    // its component number as helicity index, matching the list made by component_physics.
    std::vector<std::uint64_t> resolved(components);
    for (std::size_t c = 0; c < components; ++c) resolved[c] = c;
    auto map = build_contracted_helicity_map(road.contraction, resolved, road.contraction.destination_count);
    EXPECT_TRUE(map) << (map ? "" : map.error().message);
    if (map) road.helicity_of = std::move(*map);
    // Room for one value per local group at up to 64 points. Tests that want the entry program's
    // gathered runs on larger tiles replace both scratch arrays themselves.
    road.scratch_re.assign(road.contraction.local_group_count * 64, 0.0);
    road.scratch_im.assign(road.contraction.local_group_count * 64, 0.0);
    if (const SymmetricGroupColorKernels* k = road.contraction.symmetric_group_kernels())
        road.workspace = SymmetricGroupColorWorkspace::create(*k, 1).value();  // grown by the kernel
    return road;
}

// Bundles the road for one tile call. The workspace pointer is null for roads that are not
// symmetric-group ones, and there is neither a selection nor an entry program until the caller
// sets them.
ColorWorkTileInputs inputs_of(Road& road, const physics::ResolvedPhysics& physics, double scale = 1.0) {
    return ColorWorkTileInputs{
        &road.contraction, road.helicity_of, &physics,        scale,
        nullptr,           road.scratch_re,  road.scratch_im, road.workspace ? &*road.workspace : nullptr};
}

// Points of one tile through both views, walking the entries and through
// the entry program a lane would build for the road as it stands, checked
// equal to each other bit for bit.
std::vector<double> totals(Road& road, const Planes& planes, const physics::ResolvedPhysics& physics) {
    // Built on every call from the current entries and map. A test may therefore edit the road
    // between calls without leaving a stale program behind.
    const ColorEntryProgram program = build_color_entry_program(road.contraction, road.helicity_of);
    std::vector<std::vector<double>> outs;
    for (const bool programmed : {false, true}) {
        ColorWorkTileInputs in = inputs_of(road, physics);
        if (programmed) in.entry_program = &program;
        // One extra slot sits in front of the tile's points. With a point base of 1 it must stay
        // zero, which exposes a sink that ignores its base.
        std::vector<double> direct(planes.points + 1, 0.0), dense(planes.points + 1, 0.0);
        PointTotalColorSink direct_sink{direct, 1};
        // The direct view runs first and the dense view second, each into its own output, so the
        // comparison below covers the view while the walk or program choice is held fixed.
        const Status a = color_work_tile_for_points_alt(planes.direct(), in, direct_sink);
        EXPECT_TRUE(a) << (a ? "" : a.error().message);
        PointTotalColorSink dense_sink{dense, 1};
        const Status b = color_work_tile_for_points(planes.dense(), in, dense_sink);
        EXPECT_TRUE(b) << (b ? "" : b.error().message);
        EXPECT_EQ(direct.size(), dense.size());
        EXPECT_EQ(std::memcmp(direct.data(), dense.data(), direct.size() * sizeof(double)), 0);  // bit for bit, NaN too
        EXPECT_EQ(direct[0], 0.0);  // before the point base
        // Moved out only after the comparisons above have read it. Index 0 of outs is the entry
        // walk and index 1 the program.
        outs.push_back(std::move(direct));
    }
    EXPECT_EQ(std::memcmp(outs[0].data(), outs[1].data(), outs[0].size() * sizeof(double)), 0)
        << "program and walk differ";
    // Drops the guard slot, so index p of the result is point p of the tile.
    return std::vector<double>(outs[0].begin() + 1, outs[0].end());
}

// g g -> g g, g g g and g g g g at full colour: the trace-basis colour matrix
// of Gell-Mann traces, through the direct road (expanded and repeated
// storage) and the symmetric-group road (convolution kernels of S_3, S_4 and
// S_5), and the
// Walsh road on q qbar g g systems, all equal the dense reference and each
// other to 1e-13.
TEST(RecurrenceColorWork, ReducersAgreeOnGellMannColourMatrices) {
    std::mt19937_64 rng(3);
    // The first road of a row is the one the others are compared with. The local counts are the
    // factorials 3!, 4! and 5! for the gluon rows and 2^2 and 2^3 for the Walsh rows.
    const struct {
        const char* label;
        std::size_t locals;
        std::vector<const char*> roads;  // same local matrix, two components each
        const char* single_component;  // expanded storage, component 0 only
    } rows[] = {
        {"g g -> g g", 6, {"4 gluons repeated", "4 gluons symmetric group"}, "4 gluons expanded"},
        {"g g -> g g g", 24, {"5 gluons repeated", "5 gluons symmetric group"}, "5 gluons expanded"},
        {"g g -> g g g g", 120, {"6 gluons repeated", "6 gluons symmetric group"}, "6 gluons expanded"},
        {"two q qbar g g systems", 4, {"2 q qbar g g systems repeated", "2 q qbar g g systems Walsh"}, nullptr},
        {"three q qbar g g systems", 8, {"3 q qbar g g systems repeated", "3 q qbar g g systems Walsh"}, nullptr},
    };
    // The two components carry different coefficients, so a reducer that swapped them or dropped a
    // weight would miss the reference.
    const physics::ResolvedPhysics physics = component_physics(2, {0.75, 1.5});
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        for (const std::size_t points : {1u, 7u, 33u}) {
            SCOPED_TRACE(points);
            // Drawn once per row and point count and shared by all roads, which is what makes
            // their totals comparable with each other and not only with their own reference.
            const LocalAmplitudes a = random_amplitudes(row.locals, 2, points, rng);
            std::vector<std::vector<double>> results;
            for (const char* label : row.roads) {
                SCOPED_TRACE(label);
                const ColorFixture& f = color_fixture("gluon", label);
                Road road = prepare(f, 2);
                const Planes planes = place(f, a);
                results.push_back(totals(road, planes, physics));
                for (std::size_t p = 0; p < points; ++p) {
                    // The reference is recomputed for each road from that road's planes and map,
                    // because the destination numbering may differ between payloads.
                    const auto [want, scale] = reference_total(f, planes, road.helicity_of, physics, p);
                    EXPECT_NEAR(results.back()[p], want, 1e-13 * scale) << "point " << p;
                    // Compares with the first road of the row. For the first road itself this
                    // holds trivially; for the next it is the direct check between two reducers.
                    EXPECT_NEAR(results.back()[p], results.front()[p], 1e-13 * scale) << "point " << p;
                }
            }
            if (row.single_component) {
                const ColorFixture& f = color_fixture("gluon", row.single_component);
                // Prepared with one component, so the map knows only helicity 0.
                Road road = prepare(f, 1);
                const physics::ResolvedPhysics one = component_physics(1);
                // The amplitudes still hold two components, but this payload asks for component 0
                // only, and the lookup strides by the stored count of two. The second component is
                // simply never read.
                const Planes planes = place(f, a);
                const std::vector<double> values = totals(road, planes, one);
                for (std::size_t p = 0; p < points; ++p) {
                    const auto [want, scale] = reference_total(f, planes, road.helicity_of, one, p);
                    EXPECT_NEAR(values[p], want, 1e-13 * scale) << "point " << p;
                }
            }
        }
    }
}

// The symmetric-group workspace is grown to the tile by the kernel: a tile of
// 12 points after one of 8 gives the values of a workspace built for 12.
TEST(RecurrenceColorWork, SymmetricGroupWorkspaceGrowsToTheTile) {
    std::mt19937_64 rng(5);
    const ColorFixture& f = color_fixture("gluon", "4 gluons symmetric group");
    const physics::ResolvedPhysics physics = component_physics(2);
    const Planes planes = place(f, random_amplitudes(6, 2, 12, rng));
    Road grown = prepare(f, 2);
    // Replaces the one-lane workspace from prepare by one of 8 lanes, so the 12-point tile below
    // exceeds a capacity larger than the minimum.
    grown.workspace = SymmetricGroupColorWorkspace::create(*grown.contraction.symmetric_group_kernels(), 8).value();
    const std::vector<double> values = totals(grown, planes, physics);
    // Growth goes exactly to the tile's 12 lanes and is visible on the caller's workspace, since
    // the inputs carry a pointer to it and not a copy.
    EXPECT_EQ(grown.workspace->lane_capacity(), 12u);
    Road fresh = prepare(f, 2);
    fresh.workspace = SymmetricGroupColorWorkspace::create(*fresh.contraction.symmetric_group_kernels(), 12).value();
    // Exact equality, not a tolerance: the lane capacity must not influence the arithmetic. Both
    // roads see the same planes and the same coefficients.
    EXPECT_EQ(totals(fresh, planes, physics), values);

    // Calls the kernel directly with a lane count of 0. This is refused as an invalid argument,
    // whereas the refusals of the tiles are of kind Integrity.
    const SymmetricGroupColorContext<DirectTileAmplitudeView> context{&fresh.contraction, 0, nullptr};
    const Status zero =
        reduce_symmetric_group_color_alt(*fresh.contraction.symmetric_group_kernels(), *fresh.workspace, 0, context);
    ASSERT_FALSE(zero);
    EXPECT_EQ(zero.error().kind, CorvestaErrorKind::InvalidArgument);
    EXPECT_EQ(zero.error().message, "symmetric-group color reduction exceeds its positive lane capacity");
}

// The direct road's values are, bit for bit, each logical entry's scalar
// formula added into each point in entry order, whatever code the road runs
// (a vector loop where the processor has one): tiles that end inside and
// across the road's chunks of points, with signed zeros, subnormal and large
// amplitudes among the random ones.
TEST(RecurrenceColorWork, DirectRoadIsTheEntryFormulaInEntryOrder) {
    std::mt19937_64 rng(9);
    const ColorFixture& f = color_fixture("gluon", "5 gluons repeated");
    const physics::ResolvedPhysics physics = component_physics(2, {0.75, 1.5});
    // The sizes sit on both sides of 4 and of 64, and 131 is 2 * 64 + 3, so both full chunks and
    // leftovers of several lengths are run.
    for (const std::size_t points : {1u, 3u, 4u, 5u, 63u, 64u, 65u, 131u}) {
        SCOPED_TRACE(points);
        LocalAmplitudes a = random_amplitudes(24, 2, points, rng);
        // The first nonzero value is the smallest subnormal double. The square of 1e150 is 1e300,
        // still finite, while the square of -2.5e-160 is about 6e-320 and lands among the
        // subnormals.
        const double specials[] = {0.0, -0.0, 4.9e-324, -3.1e-310, 1e150, -2.5e-160};
        // Every fifth value is replaced. As 5 and 6 share no factor, the real index k % 6 goes
        // through all six specials, while the imaginary index k / 5 goes through them the other
        // way: k = 5 takes number 5 as real part and number 1 as imaginary part.
        for (std::size_t k = 0; k < a.values.size(); k += 5) {
            a.values[k].re = specials[k % std::size(specials)];
            a.values[k].im = specials[(k / 5) % std::size(specials)];
        }
        const Planes planes = place(f, a);
        Road road = prepare(f, 2);
        // Gluon colour matrices are real; imaginary weights on some entries
        // reach the Im(conj(A_l) A_r) half of the formula too.
        for (std::size_t k = 0; k < road.contraction.entries.size(); k += 3)
            road.contraction.entries[k].weight.im = 0.375 - 0.125 * (k % 7);
        // Runs after the weights have been edited, so the program inside is built with the
        // imaginary weights too.
        const std::vector<double> values = totals(road, planes, physics);

        std::vector<double> want(points, 0.0);
        // Walks logical entries, meaning each stored entry once per component, with group numbers
        // already turned into destination rows. The sum below depends on this order, because
        // floating-point addition is not associative.
        auto iter = ColorContractionEntryIter::create(road.contraction);
        ASSERT_TRUE(iter);
        std::size_t entries = 0;
        while (const auto e = iter->next()) {
            ++entries;
            const std::size_t l = e->left_destination_id, r = e->right_destination_id;
            const double a_re = e->weight.re * e->symmetry_factor;
            // The minus sign is folded into b, so the entry's value is a * t1 + t2 * b, with t1
            // the real and t2 the imaginary part of A_l conj(A_r). That sum is the real part of
            // weight * A_l * conj(A_r), times the symmetry factor.
            const double b_im = e->weight.im * (-e->symmetry_factor);
            // The helicity is taken from the left destination only; the two sides of an entry
            // share it.
            const double w = physics.physics.helicities[road.helicity_of[l]].coefficient;
            for (std::size_t p = 0; p < points; ++p) {
                const double lr = planes.re[l * planes.pitch + p], li = planes.im[l * planes.pitch + p];
                const double rr = planes.re[r * planes.pitch + p], ri = planes.im[r * planes.pitch + p];
                // The product li * ri is rounded first and the fused step rounds once more.
                // Swapping the two products or using plain additions would change last bits and
                // break the bitwise comparison.
                const double t1 = std::fma(lr, rr, li * ri);
                const double t2 = std::fma(li, rr, (-lr) * ri);
                // The coefficient multiplies the finished entry value, and only then is it added
                // to the point. Applying it to the weight beforehand would round differently.
                want[p] = want[p] + w * std::fma(a_re, t1, t2 * b_im);
            }
        }
        // For 24 local groups the triangle has 300 entries, and two components make 600. The count
        // makes sure the expected sum was formed from the whole matrix and not from a walk that
        // ended early.
        EXPECT_EQ(entries, 2u * (24u * 25u / 2u));  // the upper triangle, off-diagonal entries doubled
        ASSERT_EQ(values.size(), want.size());
        for (std::size_t p = 0; p < points; ++p)
            EXPECT_EQ(std::memcmp(&values[p], &want[p], sizeof(double)), 0)
                << "point " << p << ": " << values[p] << " vs " << want[p];
    }
}

// The entry program a lane builds when it is prepared gives the entry walk's
// outputs bit for bit: random planes at tiles below, at and across the
// vector widths and the program's blocks of points, repeated and expanded
// storage, into outputs that already hold values, for public helicities of
// one member, of two (one output row, two weights) and of more members than
// one batch holds, through the point-total and the resolved sink. The
// scratch holds the rows of 72 points: tiles up to 65 points run gathered
// (65: whole passes, then a block of one point), those of 1000 on the
// planes.
TEST(RecurrenceColorWork, EntryProgramMatchesTheEntryWalk) {
    std::mt19937_64 rng(41);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    const struct {
        const char* fixture;
        std::size_t components;
    } payloads[] = {{"5 gluons repeated", 2},
                    {"6 gluons repeated", 2},
                    {"5 gluons expanded", 1},
                    {"3 q qbar g g systems repeated", 2}};
    for (const auto& payload : payloads) {
        const ColorFixture& f = color_fixture("gluon", payload.fixture);
        Road road = prepare(f, payload.components);
        // Both arrays are replaced before any inputs are made from the road, because reassigning
        // them later could leave those inputs pointing at released memory.
        road.scratch_re.assign(road.contraction.local_group_count * 72, 0.0);
        road.scratch_im.assign(road.contraction.local_group_count * 72, 0.0);
        const ColorEntryProgram program = build_color_entry_program(road.contraction, road.helicity_of);
        // Must hold for the test to mean anything: with an unusable program the tile falls back to
        // the walk, and the walk would be compared with itself.
        ASSERT_TRUE(program.usable) << payload.fixture;
        // Repeated storage's gathered runs read entry records: the
        // comparison below runs them.
        EXPECT_EQ(program.gathered_entries.empty(), road.contraction.storage != ColorStorage::Repeated)
            << payload.fixture;
        EXPECT_EQ(program.blocked_entries.size(), program.gathered_entries.size()) << payload.fixture;
        // A stored triangle lists each row's entries together: the blocked
        // runs load a left row once for several entries.
        if (!program.blocked_entries.empty()) {
            // Requires fewer than half as many left-row loads as entries, so each load serves more
            // than two entries on average.
            EXPECT_LT(2 * program.blocked_lefts.size(), program.blocked_entries.size()) << payload.fixture;
        }
        // The table has one item per local group and component, so dividing by the component count
        // gives the number of local groups.
        const std::size_t locals = f.u32s("destination_of").size() / payload.components;
        for (const std::size_t members : {1u, 2u, 17u}) {
            // Public helicity c holds itself and members - 1 further helicities.
            physics::ResolvedPhysics physics = component_physics(payload.components);
            for (std::size_t c = 0; c < payload.components; ++c) {
                // The public helicities weigh 0.5 and 0.75, and the further members get random
                // weights, so a weight applied to the wrong member shows up in the output.
                physics.physics.helicities[c].coefficient = 0.5 + 0.25 * double(c);
                for (std::size_t k = 1; k < members; ++k) {
                    physics::Helicity h;
                    h.id = "h" + std::to_string(c) + "." + std::to_string(k);
                    // Set before the helicity is appended, so it equals the position the helicity
                    // is about to take. With 2 components and 17 members, class 0 gets 2 to 17 and
                    // class 1 gets 18 to 33.
                    h.index = physics.physics.helicities.size();
                    h.computed = true;
                    h.coefficient = u(rng);
                    // Also uses the size before the append, so the class names the same position
                    // as the index above. Moving it below the append would shift each member by
                    // one.
                    physics.helicity_classes[c].push_back(physics.physics.helicities.size());
                    physics.physics.helicities.push_back(h);
                    // An empty class keeps the class list as long as the helicity list. The added
                    // helicities represent nobody else; they only appear as members of class c.
                    physics.helicity_classes.push_back({});
                }
            }
            const std::size_t stride = physics.physics.helicities.size();
            std::vector<std::optional<std::uint64_t>> positions(stride);
            // Each helicity writes to the column of its own index, so every member's contribution
            // can be compared separately.
            for (std::size_t m = 0; m < stride; ++m) positions[m] = m;
            for (const std::size_t points : {1u, 7u, 8u, 64u, 65u, 1000u}) {
                SCOPED_TRACE(std::string(payload.fixture) + ", " + std::to_string(members) + " members, " +
                             std::to_string(points) + " points");
                const Planes planes = place(f, random_amplitudes(locals, payload.components, points, rng));
                // Holds one row before and one row after the tile, which writes from row 1. Since
                // whole arrays are compared, a stray write by only one of the two paths is caught
                // there as well.
                std::vector<double> start((points + 2) * stride);
                for (double& v : start) v = u(rng);
                std::vector<std::vector<double>> totals_out, resolved_out;
                for (const bool programmed : {false, true}) {
                    // A scale other than 1 makes a path that drops it, or applies it at another
                    // step with different rounding, give different bits.
                    ColorWorkTileInputs in = inputs_of(road, physics, 0.875);
                    if (programmed) in.entry_program = &program;
                    // Takes the leading values of the same random start. Both paths must add to
                    // what is already there, so each needs its own untouched copy.
                    std::vector<double> total(start.begin(), start.begin() + points + 1);
                    PointTotalColorSink total_sink{total, 1};
                    const Status a = color_work_tile_for_points(planes.dense(), in, total_sink);
                    ASSERT_TRUE(a) << a.error().message;
                    std::vector<double> resolved = start;
                    ResolvedColorSink resolved_sink{positions, resolved, 1, stride};
                    const Status b = color_work_tile_for_resolved_alt(planes.direct(), in, resolved_sink);
                    ASSERT_TRUE(b) << b.error().message;
                    totals_out.push_back(std::move(total));
                    resolved_out.push_back(std::move(resolved));
                }
                EXPECT_EQ(
                    std::memcmp(totals_out[0].data(), totals_out[1].data(), totals_out[0].size() * sizeof(double)), 0);
                EXPECT_EQ(std::memcmp(resolved_out[0].data(), resolved_out[1].data(),
                                      resolved_out[0].size() * sizeof(double)),
                          0);
                // Guards against a comparison that passes because neither path wrote anything.
                EXPECT_NE(totals_out[1], std::vector<double>(start.begin(), start.begin() + points + 1));
            }
        }
    }
}

// A real colour matrix (every weight's imaginary part zero) runs its blocked
// entries as a * t1 only where that gives the full formula's bits: totals
// that start as -0 on tiles of zeros where the first entry (an off-diagonal
// one with a < 0, moved to the front) has t1 = +0 and t2 * b = +0 (t2 = -0
// with b = -0 on the tile of signed zeros, t2 = +0 with b = +0 on the tile
// of +0), so that fma(a, t1, t2 * b) is +0 and a * t1 is -0 (the sum keeps
// -0 only in the second); totals starting at +0 or 1 on the same tiles;
// tiles holding a
// value past 2^510, an infinity or a NaN (t2 need not be finite); and random
// tiles. The program's totals equal the walk's bit for bit, through both
// sinks.
TEST(RecurrenceColorWork, RealColourMatricesKeepTheWalksBits) {
    std::mt19937_64 rng(47);
    const ColorFixture& f = color_fixture("gluon", "6 gluons repeated");
    const std::size_t locals = f.u32s("destination_of").size() / 2;
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    physics::ResolvedPhysics physics = component_physics(2, {1.5, 0.75});
    std::vector<std::optional<std::uint64_t>> positions{0, 1};
    // The matrix with an off-diagonal entry with a < 0 moved to the front, and
    // that entry alone, sixteen times (enough entries a row for the blocked
    // road): every later entry of the whole matrix adds a zero that turns a
    // -0 sum into +0 either way, so only the second shows a wrong sign.
    for (const bool alone : {false, true}) {
        Road road = prepare(f, 2);
        auto& entries = road.contraction.entries;
        // Looks for an off-diagonal entry whose a = weight.re * symmetry factor is negative, since
        // only a negative a turns t1 = +0 into a product of -0.
        const auto first = std::find_if(entries.begin(), entries.end(), [](const ColorContractionEntry& e) {
            return e.weight.re * e.symmetry_factor < 0.0 && e.left_group_id != e.right_group_id;
        });
        ASSERT_NE(first, entries.end());
        // Brings the found entry to the front, and the entries that preceded it go to the end. All
        // entries remain, so the matrix is the same and only the order of summation changes.
        std::rotate(entries.begin(), first, entries.end());
        if (alone) {
            entries.assign(16, entries.front());
            // The logical count has to follow the stored entries: 16 entries times 2 components is
            // 32. A count that disagrees with the entries can leave the program unusable.
            road.contraction.logical_entry_count = entries.size() * road.contraction.component_count;
        }
        // The front entry decides which groups get special amplitudes below. With repeated storage
        // its group numbers are local groups, so they can index the amplitudes directly.
        const ColorContractionEntry lead = entries.front();
        road.scratch_re.assign(road.contraction.local_group_count * 72, 0.0);
        road.scratch_im.assign(road.contraction.local_group_count * 72, 0.0);
        const ColorEntryProgram program = build_color_entry_program(road.contraction, road.helicity_of);
        ASSERT_TRUE(program.usable);
        ASSERT_FALSE(program.blocked_entries.empty());
        // Confirms that the program recognised the matrix as real. Without this the shortened
        // formula would not be under test, and the comparisons below would still pass.
        EXPECT_TRUE(program.blocked_real_weights);
        // b = weight.im * (-symmetry factor): t2 = -0 makes t2 * b = +0 for b = -0, t2 = +0 for b = +0.
        const bool b_negative = std::signbit(lead.weight.im * (-lead.symmetry_factor));
        // Sizes below 8, at 8, at 16 and at 16 + 5, so full groups of points and leftovers both
        // meet the zeros and the special values.
        for (const std::size_t points : {3u, 8u, 16u, 21u}) {
            // Zeros, the real parts -0 on the first entry's right group where
            // b is -0 (so t1 = +0 and t2 = -0), all +0 where b is +0.
            LocalAmplitudes zeros{locals, 2, points, std::vector<ComplexF64>(locals * 2 * points)};
            // Recovers the local group from the flat index as (k / points) / 2. With 8 points, k =
            // 35 gives 35 / 8 = 4 and 4 / 2 = 2, so it belongs to local group 2, component 0,
            // point 3.
            for (std::size_t k = 0; k < zeros.values.size(); ++k)
                zeros.values[k] = {b_negative && (k / points) / 2 == lead.right_group_id ? -0.0 : 0.0, 0.0};
            const LocalAmplitudes random = random_amplitudes(locals, 2, points, rng);
            struct Case {
                const char* name;
                LocalAmplitudes amplitudes;
                double start;
            };
            // The start value is part of each case because the sign of a zero contribution is
            // visible only in a sum that is still -0: -0 + -0 stays -0, while -0 + +0 becomes +0.
            std::vector<Case> cases{{"zeros into -0", zeros, -0.0},
                                    {"zeros into +0", zeros, 0.0},
                                    {"zeros into 1", zeros, 1.0},
                                    {"random into -0", random, -0.0},
                                    {"random into 0.5", random, 0.5}};
            // Large and non-finite values matter because b is only a zero: an infinite t2 times
            // zero is NaN, which the full formula adds and a plain a * t1 would leave out.
            for (const double special : {0x1p511, -0x1p600, inf, nan}) {
                LocalAmplitudes a = random;
                // Hits a single point, the middle one, in component 1 of the first entry's left
                // group. With 21 points that is point 10, so the neighbouring points must still
                // come out as ordinary values.
                a.values[(lead.left_group_id * 2 + 1) * points + points / 2].im = special;
                cases.push_back({"one special value", a, 0.25});
            }
            for (const Case& c : cases) {
                SCOPED_TRACE(std::string(alone ? "one entry: " : "the matrix: ") + c.name + ", " +
                             std::to_string(points) + " points");
                const Planes planes = place(f, c.amplitudes);
                std::vector<std::vector<double>> totals_out, resolved_out;
                for (const bool programmed : {false, true}) {
                    ColorWorkTileInputs in = inputs_of(road, physics, 0.875);
                    if (programmed) in.entry_program = &program;
                    // Every slot, including the guard slot before the point base, begins at the
                    // case's start value, so the first addition to a point meets exactly the
                    // intended zero.
                    std::vector<double> total(points + 1, c.start);
                    PointTotalColorSink total_sink{total, 1};
                    const Status a = color_work_tile_for_points(planes.dense(), in, total_sink);
                    ASSERT_TRUE(a) << a.error().message;
                    // Two columns, one per helicity, and one guard row in front, matching the base
                    // of 1 and the stride of 2 given to the sink.
                    std::vector<double> resolved(2 * (points + 1), c.start);
                    ResolvedColorSink resolved_sink{positions, resolved, 1, 2};
                    const Status b = color_work_tile_for_resolved_alt(planes.direct(), in, resolved_sink);
                    ASSERT_TRUE(b) << b.error().message;
                    totals_out.push_back(std::move(total));
                    resolved_out.push_back(std::move(resolved));
                }
                EXPECT_EQ(
                    std::memcmp(totals_out[0].data(), totals_out[1].data(), totals_out[0].size() * sizeof(double)), 0);
                EXPECT_EQ(std::memcmp(resolved_out[0].data(), resolved_out[1].data(),
                                      resolved_out[0].size() * sizeof(double)),
                          0);
            }
        }
    }
}

// A program is built only where the walk runs cleanly, and only used with
// the contraction and helicity map it was built from.
TEST(RecurrenceColorWork, EntryProgramFallsBackToTheWalk) {
    std::mt19937_64 rng(43);
    const ColorFixture& f = color_fixture("gluon", "4 gluons repeated");
    const physics::ResolvedPhysics physics = component_physics(2);
    Road road = prepare(f, 2);
    // A symmetric-group payload stores convolution kernels and no dense logical matrix, so there
    // are no entries to turn into a program.
    EXPECT_FALSE(
        build_color_entry_program(decode(color_fixture("gluon", "4 gluons symmetric group")), road.helicity_of).usable);
    std::vector<std::uint64_t> mixed = road.helicity_of;
    // Slot 3 is local group 1, component 1. Moving its destination to helicity 0 makes entries of
    // component 1 join two helicities, which the walk refuses as well.
    mixed[road.contraction.ordered_destination_ids[3]] = 0;
    EXPECT_FALSE(build_color_entry_program(road.contraction, mixed).usable);
    // A map with one item leaves the other destinations without a helicity, so the builder has to
    // check the map's length before reading it.
    EXPECT_FALSE(build_color_entry_program(road.contraction, std::span(road.helicity_of).first(1)).usable);
    RuntimeColorContraction cut = road.contraction;
    cut.logical_entry_count -= 1;  // the walk stops inside the last component
    EXPECT_FALSE(build_color_entry_program(cut, road.helicity_of).usable);
    RuntimeColorContraction skipping = road.contraction;
    skipping.group_destination_ids.pop_back();  // the walk skips the entries of the last group
    EXPECT_FALSE(build_color_entry_program(skipping, road.helicity_of).usable);

    // A program built from another map is not used: the walk's refusal stands.
    const ColorEntryProgram program = build_color_entry_program(road.contraction, road.helicity_of);
    // The program is valid for the full map. What makes it unusable below is only that the inputs
    // carry a different one.
    ASSERT_TRUE(program.usable);
    const Planes planes = place(f, random_amplitudes(6, 2, 4, rng));
    ColorWorkTileInputs in = inputs_of(road, physics);
    in.entry_program = &program;
    // One item shorter than the map the program was built from, so a single destination loses its
    // helicity. The refusal then comes only when an entry with that destination is reached.
    in.destination_helicities = std::span(road.helicity_of).first(road.helicity_of.size() - 1);
    std::vector<Status> status;
    std::vector<std::vector<double>> outs;
    // Runs once with the mismatched program and once with none. The same message and the same
    // partial output show that the first run took the walk.
    for (const ColorEntryProgram* p : {&program, static_cast<const ColorEntryProgram*>(nullptr)}) {
        in.entry_program = p;
        std::vector<double> out(4, 0.0);
        PointTotalColorSink sink{out, 0};
        status.push_back(color_work_tile_for_points(planes.dense(), in, sink));
        outs.push_back(out);
    }
    ASSERT_FALSE(status[0]);
    ASSERT_FALSE(status[1]);
    EXPECT_EQ(status[0].error().message, status[1].error().message);
    // A refused tile may already have added the entries before the failing one, so the outputs are
    // compared after the failure too and are not assumed to be zero.
    EXPECT_EQ(outs[0], outs[1]);
}

// Selections, inactive helicities and the resolved sink's addressing.
TEST(RecurrenceColorWork, HelicitySelectionAndSinks) {
    std::mt19937_64 rng(7);
    const ColorFixture& f = color_fixture("gluon", "4 gluons repeated");
    const Planes planes = place(f, random_amplitudes(6, 2, 3, rng));
    physics::ResolvedPhysics physics = component_physics(2);
    Road road = prepare(f, 2);
    // The total of both helicities, kept for the profile and resolved checks further down.
    const std::vector<double> both = totals(road, planes, physics);

    // Component 1 alone: structural zero, coefficient 0, or an unselected member.
    physics::ResolvedPhysics zeroed = physics;
    zeroed.physics.helicities[0].structural_zero = true;
    // Becomes the reference for leaving out helicity 0. The other two ways to leave it out must
    // give exactly the same numbers, not merely close ones.
    const std::vector<double> only_one = totals(road, planes, zeroed);
    zeroed = physics;
    zeroed.physics.helicities[0].coefficient = 0.0;
    EXPECT_EQ(totals(road, planes, zeroed), only_one);
    // The selection names helicities by their id string, here the one component_physics gave to
    // component 1.
    const HelicitySelection select_one{"h1"};
    std::vector<double> selected(4, 0.0);
    PointTotalColorSink sink{selected, 1};
    ColorWorkTileInputs in = inputs_of(road, physics);
    in.selection = &select_one;
    ASSERT_TRUE(color_work_tile_for_points_alt(planes.direct(), in, sink));
    EXPECT_EQ(std::vector<double>(selected.begin() + 1, selected.end()), only_one);
    // An empty selection selects nothing and leaves the output at zero. It differs from a null
    // pointer, which sets no restriction.
    const HelicitySelection none{};
    std::vector<double> nothing(4, 0.0);
    PointTotalColorSink empty_sink{nothing, 1};
    in.selection = &none;
    ASSERT_TRUE(color_work_tile_for_points_alt(planes.direct(), in, empty_sink));
    EXPECT_EQ(nothing, std::vector<double>(4, 0.0));
    // The profile members ignore the selection.
    std::vector<double> profile(3, 0.0);
    // The empty selection is still in place here, yet the profile output must equal the total of
    // both helicities. It writes from point base 0 into three plain slots without a guard.
    ASSERT_TRUE(color_work_tile_for_profile_alt(planes.direct(), in, profile, 0));
    EXPECT_EQ(profile, both);
    // A NaN coefficient counts as active.
    physics::ResolvedPhysics nan = physics;
    nan.physics.helicities[0].coefficient = std::numeric_limits<double>::quiet_NaN();
    // Counting a NaN coefficient as inactive would silently hide it, so it has to reach the total
    // instead.
    EXPECT_TRUE(std::isnan(totals(road, planes, nan)[0]));

    // Resolved sink: point p of member m at (base + p) * stride + position.
    std::vector<std::optional<std::uint64_t>> positions{2, 0};
    // Seven rows of three are one row too few. Point 2 with base 5 lands in row 7, and 7 * 3 + 2 =
    // 23 is past the last index, 20.
    std::vector<double> resolved(3 * 7, 0.0);
    ResolvedColorSink rs{positions, resolved, 5, 3};
    in.selection = nullptr;
    const Status st = color_work_tile_for_resolved_alt(planes.direct(), in, rs);
    ASSERT_FALSE(st);  // point 2 of the tile lands past the values
    EXPECT_EQ(st.error().message, "contracted color output position is outside its values");
    resolved.assign(3 * 8, 0.0);
    // The sink must be handed the array again, since enlarging it may have moved its storage.
    rs.values = resolved;
    ASSERT_TRUE(color_work_tile_for_resolved_alt(planes.direct(), in, rs));
    // The two columns of a point add up to its total. A tolerance is needed because the resolved
    // path sums each helicity separately and so rounds differently.
    for (std::size_t p = 0; p < 3; ++p)
        EXPECT_NEAR(resolved[(5 + p) * 3 + 2] + resolved[(5 + p) * 3 + 0], both[p], 1e-13 * std::fabs(both[p]));
    EXPECT_EQ(resolved[(5 + 0) * 3 + 1], 0.0);
    // A selected helicity without a column is an error, not something to skip. No selection is set
    // at this stage, so both helicities count as selected.
    positions[1] = std::nullopt;
    rs.positions = positions;
    const Status unpositioned = color_work_tile_for_resolved_alt(planes.direct(), in, rs);
    ASSERT_FALSE(unpositioned);
    EXPECT_EQ(unpositioned.error().message, "selected contracted helicity has a result position");
}

// The tiles' own refusals (kind Integrity).
TEST(RecurrenceColorWork, TileRefusals) {
    std::mt19937_64 rng(9);
    const physics::ResolvedPhysics physics = component_physics(2);
    // Prepares a valid tile, lets the edit break one thing, and returns the status of the walk and
    // then of the program. The tile is rebuilt for each row, so edits do not leak from one row to
    // the next.
    const auto run = [&](const char* label, const std::function<void(Road&, Planes&, ColorWorkTileInputs&)>& edit) {
        const ColorFixture& f = color_fixture("gluon", label);
        const std::size_t locals = f.u32s("destination_of").size() / 2;
        Planes planes = place(f, random_amplitudes(locals, 2, 4, rng));
        Road road = prepare(f, 2);
        ColorWorkTileInputs in = inputs_of(road, physics);
        // Runs after the inputs are made. In-place changes to the road's map or contraction are
        // still seen through them, but an edit must not resize the map.
        edit(road, planes, in);
        std::vector<Status> status;
        // Walking the entries, then through the program a lane would build
        // for the edited contraction and map (none where the walk would
        // refuse the map).
        const ColorEntryProgram program = build_color_entry_program(road.contraction, in.destination_helicities);
        for (const ColorEntryProgram* p : {static_cast<const ColorEntryProgram*>(nullptr), &program}) {
            in.entry_program = p;
            std::vector<double> out(8, 0.0);
            PointTotalColorSink sink{out, 0};
            status.push_back(color_work_tile_for_points_alt(planes.direct(), in, sink));
        }
        return status;
    };
    // Sets the filter to key 0 and gives one slot's row key 1, so only that destination disappears
    // and all others still pass the filter.
    const auto absent = [](Road& road, Planes& planes, std::uint32_t slot) {
        planes.key_filter = 0;
        planes.keys[road.contraction.ordered_destination_ids[slot]] = 1;
    };
    // Each row names the message that must win. The Walsh scratch row needs 4 local groups times 4
    // points, which is 16 values, and gets 15.
    const struct {
        const char* label;
        const char* fixture;
        std::function<void(Road&, Planes&, ColorWorkTileInputs&)> edit;
        const char* message;
    } rows[] = {
        {"direct, left past the map", "4 gluons repeated",
         [](Road& r, Planes&, ColorWorkTileInputs& in) {
             // With an empty map the first entry's left destination already fails, so nothing is
             // added before the refusal.
             in.destination_helicities = std::span(r.helicity_of).first(0);
         },
         "contracted left destination has no public helicity mapping"},
        {"direct, mixed helicities", "4 gluons repeated",
         [](Road& r, Planes&, ColorWorkTileInputs&) { r.helicity_of[r.contraction.ordered_destination_ids[3]] = 0; },
         "contracted color entry mixes public helicities"},
        {"direct, absent helicity", "4 gluons repeated",
         [](Road& r, Planes&, ColorWorkTileInputs&) {
             // All destinations get the same number, so the check for mixed helicities passes and
             // the one for an absent helicity is reached; only indices 0 and 1 exist.
             for (auto& h : r.helicity_of) h = 7;
         },
         "contracted color entry references an absent public helicity"},
        {"direct, filtered destination", "4 gluons repeated",
         [&](Road& r, Planes& p, ColorWorkTileInputs&) { absent(r, p, 0); },
         "contracted left amplitude destination is absent"},
        {"direct, convolution storage without its reducer", "4 gluons symmetric group",
         [](Road& r, Planes&, ColorWorkTileInputs&) { r.contraction.transformed_kernels.reset(); },
         "convolution-kernel storage is not a dense logical color matrix; use its runtime reducer"},
        {"symmetric group, no workspace", "4 gluons symmetric group",
         [](Road&, Planes&, ColorWorkTileInputs& in) { in.workspace = nullptr; },
         "symmetric-group recurrence color workspace is absent"},
        {"symmetric group, mixed helicities", "4 gluons symmetric group",
         [](Road& r, Planes&, ColorWorkTileInputs&) { r.helicity_of[r.contraction.ordered_destination_ids[2]] = 1; },
         "symmetric-group recurrence local groups mix helicities or lack amplitudes"},
        {"symmetric group, filtered destination", "4 gluons symmetric group",
         [&](Road& r, Planes& p, ColorWorkTileInputs&) { absent(r, p, 2); },
         "symmetric-group recurrence local groups mix helicities or lack amplitudes"},
        {"Walsh, scratch one short", "2 q qbar g g systems Walsh",
         [](Road& r, Planes&, ColorWorkTileInputs& in) { in.real_scratch = std::span(r.scratch_re).first(4 * 4 - 1); },
         "factorized recurrence color workspace is smaller than the point tile"},
        {"Walsh, mixed helicities", "2 q qbar g g systems Walsh",
         [](Road& r, Planes&, ColorWorkTileInputs&) { r.helicity_of[r.contraction.ordered_destination_ids[2]] = 1; },
         "factorized recurrence local groups mix public helicities"},
        {"Walsh, filtered destination", "2 q qbar g g systems Walsh",
         [&](Road& r, Planes& p, ColorWorkTileInputs&) { absent(r, p, 2); },
         "factorized recurrence real amplitude destination is absent"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        // The walk and the program have to give the same refusal, so the expected message is
        // checked for both.
        for (const Status& st : run(row.fixture, row.edit)) {
            // A success holds no error to read, so it is reported and skipped instead of falling
            // through to the checks below.
            if (st) {
                ADD_FAILURE() << "accepted";
                continue;
            }
            EXPECT_EQ(st.error().kind, CorvestaErrorKind::Integrity);
            EXPECT_EQ(st.error().message, row.message);
        }
    }
}

// Rows of the dense planes cut short (the last row's final point missing
// from one plane, a whole row missing, a smaller row count): the dense view
// refuses at the same entry as the direct view, with the same message, after
// adding the same entries before it.
TEST(RecurrenceColorWork, DenseAndDirectViewsRefuseShortPlanesAlike) {
    std::mt19937_64 rng(21);
    const physics::ResolvedPhysics physics = component_physics(2);
    const ColorFixture& f = color_fixture("gluon", "4 gluons repeated");
    const std::size_t locals = f.u32s("destination_of").size() / 2;
    const Planes full = place(f, random_amplitudes(locals, 2, 4, rng));
    // The pitch is 4 + 2, so taking 3 values off the end removes the two padding columns and point
    // 3 of the last row. Taking off only 2 would leave every point readable.
    const struct {
        const char* label;
        std::function<void(Planes&)> cut;
    } cuts[] = {
        {"whole planes", [](Planes&) {}},
        {"imaginary plane without the last row's last point", [](Planes& p) { p.im.resize(p.im.size() - 3); }},
        {"real plane one row short", [](Planes& p) { p.re.resize(p.re.size() - p.pitch); }},
        {"row count one short", [](Planes& p) { --p.rows; }},
        {"half the rows", [](Planes& p) { p.rows /= 2; }},
    };
    for (const auto& c : cuts) {
        SCOPED_TRACE(c.label);
        Planes planes = full;
        c.cut(planes);
        std::vector<Status> status;
        std::vector<std::vector<double>> outs;
        // Each view walking the entries and through the lane's entry program.
        for (const bool programmed : {false, true})
            for (const bool dense : {false, true}) {
                // Prepared again for each run, so no run can pass on scratch contents or a changed
                // map to the next.
                Road road = prepare(f, 2);
                const ColorEntryProgram program = build_color_entry_program(road.contraction, road.helicity_of);
                ASSERT_TRUE(program.usable);
                ColorWorkTileInputs in = inputs_of(road, physics);
                if (programmed) in.entry_program = &program;
                std::vector<double> out(planes.points, 0.0);
                PointTotalColorSink sink{out, 0};
                status.push_back(dense ? color_work_tile_for_points(planes.dense(), in, sink)
                                       : color_work_tile_for_points_alt(planes.direct(), in, sink));
                outs.push_back(out);
            }
        // Run 0 is the direct view with the entry walk. The dense walk, the direct view with the
        // program and the dense view with the program follow in that order, and each is compared
        // with run 0.
        for (std::size_t k = 1; k < status.size(); ++k) {
            SCOPED_TRACE(k);
            ASSERT_EQ(static_cast<bool>(status[0]), static_cast<bool>(status[k]));
            if (!status[0]) {
                EXPECT_EQ(status[0].error().message, status[k].error().message);
            }
            // The outputs must match after a refusal too, which shows that all four runs stopped
            // at the same entry and had added the same ones before it.
            EXPECT_EQ(std::memcmp(outs[0].data(), outs[k].data(), outs[0].size() * sizeof(double)), 0);
        }
        // The uncut case is the control and may succeed. For the others, agreement alone would not
        // be enough, as four runs accepting a short plane would also agree.
        if (std::string(c.label) != "whole planes") {
            EXPECT_FALSE(status[1]) << "a cut plane was accepted";
        }
    }
}

// Preparation refuses a contraction whose reducer would index or size
// buffers from numbers the tiles cannot trust.
TEST(RecurrenceColorWork, PreparationRefusesBrokenReducers) {
    using Edit = std::function<void(RuntimeColorContraction&)>;
    // Gives the edits direct access to the kernels inside the contraction. It needs a
    // symmetric-group payload: std::get throws if the variant holds another kind.
    const auto sg = [](RuntimeColorContraction& c) -> SymmetricGroupColorKernels& {
        return std::get<SymmetricGroupColorKernels>(*c.transformed_kernels);
    };
    const auto walsh = [](RuntimeColorContraction& c) -> WalshColorKernels& {
        return std::get<WalshColorKernels>(*c.transformed_kernels);
    };
    // Many edits go just past a limit. With G = 6 local groups and order 6, two channels need 12,
    // and 2^62 channels times 6 does not fit 64 bits. In the Walsh rows, group 4 of 4 and group 8
    // of 8 are the first numbers past the end.
    const struct {
        const char* label;
        const char* group;
        const char* fixture;
        Edit edit;
        const char* message;
    } rows[] = {
        {"convolution kernels reaching the direct reducer", "gluon", "4 gluons symmetric group",
         [](RuntimeColorContraction& c) { c.transformed_kernels.reset(); },
         "convolution-kernel storage is not a dense logical color matrix; use its runtime reducer"},
        {"group order times channels above G", "gluon", "4 gluons symmetric group",
         [&](RuntimeColorContraction& c) { sg(c).channel_count = 2; },
         "symmetric-group channels exceed the local group domain"},
        {"channel product overflows", "gluon", "4 gluons symmetric group",
         [&](RuntimeColorContraction& c) { sg(c).channel_count = std::size_t{1} << 62; },
         "symmetric-group channels exceed the local group domain"},
        {"residual entry at G", "textbook", "symmetric group, five lines with one residual group",
         [&](RuntimeColorContraction& c) { sg(c).residual_entries.back().right_local_group = c.local_group_count; },
         "symmetric-group residual entry names a local group at or past the local-group count"},
        {"plan local groups differ", "gluon", "4 gluons symmetric group",
         [&](RuntimeColorContraction& c) { sg(c).local_group_count = 7; },
         "symmetric-group recurrence reducer has the wrong local-group domain"},
        {"plan of another degree", "gluon", "4 gluons symmetric group",
         [&](RuntimeColorContraction& c) { sg(c).order = 24; },
         "symmetric-group recurrence reducer has no Fourier plan of its degree"},
        {"Young block past the channels", "gluon", "4 gluons symmetric group",
         [&](RuntimeColorContraction& c) { sg(c).young_blocks[0].right_channel = 1; },
         "symmetric-group Young block does not fit its channels"},
        {"destination table short of G x U", "gluon", "4 gluons symmetric group",
         [](RuntimeColorContraction& c) { c.ordered_destination_ids.pop_back(); },
         "contracted color local groups exceed the local-group destination table"},
        {"Walsh coset naming G", "gluon", "2 q qbar g g systems Walsh",
         [&](RuntimeColorContraction& c) { walsh(c).cosets[0][1] = 4; },
         "factorized recurrence color coset names a local group at or past the local-group count"},
        {"rank-two coset of three", "gluon", "2 q qbar g g systems Walsh",
         [&](RuntimeColorContraction& c) { walsh(c).cosets[0].pop_back(); },
         "rank-two recurrence color factorization has a malformed coset"},
        {"rank-three coset of seven", "gluon", "3 q qbar g g systems Walsh",
         [&](RuntimeColorContraction& c) { walsh(c).cosets[0].pop_back(); },
         "factorized recurrence color coset does not list its group order of local groups"},
        {"Walsh term naming G", "gluon", "3 q qbar g g systems Walsh",
         [&](RuntimeColorContraction& c) { walsh(c).coefficients[0].left_local_group = 8; },
         "factorized recurrence color term names a local group at or past the local-group count"},
        {"Walsh order not a power of two", "gluon", "2 q qbar g g systems Walsh",
         [&](RuntimeColorContraction& c) { walsh(c).order = 6; },
         "factorized recurrence color group order is not a power of two"},
        {"dense entry past the local groups", "gluon", "4 gluons repeated",
         [](RuntimeColorContraction& c) { c.entries[0].right_group_id = 6; },
         "contracted color entry names a group outside its destination map"},
        {"expanded entry past the groups", "gluon", "4 gluons expanded",
         [](RuntimeColorContraction& c) { c.entries[0].right_group_id = 6; },
         "contracted color entry names a group outside its destination map"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        RuntimeColorContraction c = decode(color_fixture(row.group, row.fixture));
        // The untouched payload has to pass first, so that the refusal after the edit can be put
        // down to the edit.
        ASSERT_TRUE(check_contracted_color_reducer(c));
        row.edit(c);
        const Status st = check_contracted_color_reducer(c);
        ASSERT_FALSE(st);
        EXPECT_EQ(st.error().kind, CorvestaErrorKind::Integrity);
        EXPECT_EQ(st.error().message, row.message);
    }
}

// A symmetric-group workspace holds every channel's transform per point, so
// the lane's point tile shrinks to what fits 512 MiB; other reducers keep
// the runtime's width.
TEST(RecurrenceColorWork, ContractedPointTileCapacity) {
    const RuntimeColorContraction direct = decode(color_fixture("gluon", "4 gluons repeated"));
    // A direct reducer keeps the requested 64 points whatever its size, as no workspace grows with
    // the tile.
    EXPECT_EQ(contracted_point_tile_capacity(direct, 64).value(), 64u);
    RuntimeColorContraction c = decode(color_fixture("gluon", "4 gluons symmetric group"));
    EXPECT_EQ(contracted_point_tile_capacity(c, 64).value(), 64u);
    // A reference into the contraction, so changing the counts here changes what the next capacity
    // call sees. No workspace of that size is ever allocated.
    auto& k = std::get<SymmetricGroupColorKernels>(*c.transformed_kernels);
    const std::uint64_t dimension = k.plan->max_block_dimension();
    const std::uint64_t order = k.order;
    // Per lane: every channel's transform, the local groups, one Fourier
    // scratch and the largest block, complex, plus the reduced lane.
    const auto lanes_for = [&](std::uint64_t channels, std::uint64_t locals) {
        // A complex value takes 16 bytes and the reduced lane 8. For order 6, largest block 2,
        // 200,000 channels and 4,800,000 local groups, a lane needs 16 * 6,000,010 + 8 =
        // 96,000,168 bytes, and 512 MiB holds 5 of them.
        return kSymmetricGroupTileMemoryBudget / (16 * (order * channels + locals + order + dimension * dimension) + 8);
    };
    const struct {
        std::uint64_t channels, locals, want;
    } rows[] = {
        {200'000, 4'800'000, lanes_for(200'000, 4'800'000)},  // between 1 and 64
        {10'000'000, 240'000'000, 1},  // one lane is over the budget: still one
    };
    for (const auto& row : rows) {
        k.channel_count = row.channels;
        k.local_group_count = row.locals;
        // These two bounds keep the rows useful: each expected width must really be smaller than
        // the 64 asked for, and never zero.
        EXPECT_GT(row.want, 0u);
        EXPECT_LT(row.want, 64u);
        EXPECT_EQ(contracted_point_tile_capacity(c, 64).value(), row.want) << row.channels;
    }
    // Multiplying by the order leaves the 64-bit range. The capacity call has to report this
    // instead of working out a width from a wrapped size.
    k.channel_count = std::size_t{1} << 62;
    EXPECT_FALSE(contracted_point_tile_capacity(c, 64));
}

TEST(RecurrenceColorWork, ContractedHelicityMap) {
    using Edit = std::function<void(RuntimeColorContraction&, std::vector<std::uint64_t>&)>;
    // Each edit changes the contraction, the component map or neither. In the symmetric-group row
    // five destinations belong to no group and are accepted, while one surplus destination in
    // repeated storage is refused.
    const struct {
        const char* label;
        const char* fixture;
        Edit edit;
        const char* message;  // null: accepted
    } rows[] = {
        {"repeated storage", "4 gluons repeated", [](auto&, auto&) {}, nullptr},
        {"symmetric group without every destination", "4 gluons symmetric group",
         [](RuntimeColorContraction& c, auto&) { c.destination_count += 5; }, nullptr},
        {"destination count above the plan's", "4 gluons symmetric group",
         [](RuntimeColorContraction& c, auto&) { c.destination_count = 0xFFFFFFFFu; },
         "contracted color destinations exceed the Direct plan's amplitude destinations"},
        {"map length", "4 gluons repeated", [](auto&, std::vector<std::uint64_t>& m) { m.push_back(2); },
         "contracted color dimensions disagree with the public helicity map"},
        {"groups against destinations", "4 gluons repeated",
         [](RuntimeColorContraction& c, auto&) { c.destination_count += 1; },
         "contracted color dimensions disagree with the public helicity map"},
        {"component past the map", "4 gluons repeated",
         [](RuntimeColorContraction& c, auto&) { c.group_component_ids[3] = 2; },
         "contracted destination has no public helicity mapping"},
        {"destination past D", "4 gluons repeated",
         [](RuntimeColorContraction& c, auto&) { c.group_destination_ids[3] = c.destination_count; },
         "contracted destination mapping exceeds its authenticated range"},
        {"repeated destination", "4 gluons repeated",
         [](RuntimeColorContraction& c, auto&) { c.group_destination_ids[3] = c.group_destination_ids[4]; },
         "contracted color map repeats an amplitude destination"},
        {"entry across components", "4 gluons repeated",
         [](RuntimeColorContraction& c, auto&) { c.group_component_ids[c.ordered_group_ids[0]] = 1; },
         "contracted color entry mixes different helicity components"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        RuntimeColorContraction c = decode(color_fixture("gluon", row.fixture));
        // The values 4 and 9 differ from the component numbers 0 and 1, so a map that returned
        // components instead of helicities would fail the check below.
        std::vector<std::uint64_t> map{4, 9};
        row.edit(c, map);
        // The last argument stands for the plan's number of destinations, capped at 1000. Small
        // payloads meet it exactly, while a count of 0xFFFFFFFF exceeds it and must be refused.
        const auto built = build_contracted_helicity_map(c, map, std::min<std::uint64_t>(c.destination_count, 1000));
        if (!row.message) {
            ASSERT_TRUE(built) << built.error().message;
            // The map covers every destination, including those that no group refers to.
            EXPECT_EQ(built->size(), c.destination_count);
            for (std::uint32_t g = 0; g < c.group_count; ++g)
                EXPECT_EQ((*built)[c.group_destination_ids[g]], map[c.group_component_ids[g]]);
            continue;
        }
        ASSERT_FALSE(built);
        EXPECT_EQ(built.error().kind, CorvestaErrorKind::Integrity);
        EXPECT_EQ(built.error().message, row.message);
    }
}

// A contracted plan of two physical sectors and two resolved helicities whose
// representative sector 0 replays onto flows 0 and 1 (flow 1 exchanging the
// helicities), and the dense payload over its four colour/helicity slots.
struct ReplayWorld {
    DirectRecurrencePlanParts plan;
    RuntimeColorContraction contraction;
    // Indexed by flow and then by resolved helicity. Flow 0 keeps the helicities and flow 1 swaps
    // them.
    std::vector<std::vector<std::uint32_t>> maps{{0, 1}, {1, 0}};

    ReplayWorld() {
        plan.strategy = RecurrenceStrategy::ContractedColorUnion;
        plan.physical_lc_sectors = 2;
        plan.resolved_helicities.resize(2);
        plan.replay_targets = {ReplayTarget{.public_flow = 0}, ReplayTarget{.public_flow = 1}};
        // Ids 7 and 8 are the two helicities of sector 0. Id 9 lies in sector 1 and is listed
        // between them, so routes have to pick by sector and cannot rely on id or position.
        plan.amplitude_destinations = {AmplitudeDestination{.id = 7, .sector = 0, .helicity = 0},
                                       AmplitudeDestination{.id = 9, .sector = 1, .helicity = 0},
                                       AmplitudeDestination{.id = 8, .sector = 0, .helicity = 1}};
        contraction.destination_count = 4;
        contraction.group_count = 4;
        contraction.sector_count = 2;
        contraction.component_count = 2;
        // Slot p is sector p / 2 and component p % 2, so a slot is sector * 2 + component. Each
        // group points at its own slot, which is the projection the routes are checked against.
        for (std::uint32_t p = 0; p < 4; ++p) {
            contraction.group_sector_ids.push_back(p / 2);
            contraction.group_component_ids.push_back(p % 2);
            contraction.group_destination_ids.push_back(p);
        }
    }

    // Runs the route builder with small stand-alone callbacks: the selector of a flow is the flow
    // number itself, and asking for a flow without a map fails. Edits to the world made beforehand
    // are picked up, as nothing is cached.
    auto routes() const {
        const auto build = [&](std::uint32_t flow) -> Result<std::uint32_t> {
            if (flow >= maps.size()) return fail_integrity("no selector");
            return flow;
        };
        const auto view = [&](const std::uint32_t& flow) { return ContractedSelectorView{flow, 0, maps[flow]}; };
        return build_contracted_replay_routes(plan, contraction, build, view);
    }
};

TEST(RecurrenceColorWork, ContractedReplayRoutes) {
    const ReplayWorld world;
    const auto routes = world.routes();
    ASSERT_TRUE(routes) << routes.error().message;
    ASSERT_EQ(routes->size(), 2u);
    EXPECT_EQ((*routes)[0].selector, 0u);
    EXPECT_EQ((*routes)[0].pairs, (ContractedReplayPairs{{7, 0}, {8, 1}}));
    // Flow 1 swaps the helicities: id 7 with helicity 0 becomes helicity 1 of sector 1, slot 1 * 2
    // + 1 = 3, and id 8 becomes slot 2.
    EXPECT_EQ((*routes)[1].pairs, (ContractedReplayPairs{{7, 3}, {8, 2}}));

    ReplayWorld flat;
    flat.plan.replay_targets.clear();
    // Without replay targets the contraction must have as many destinations as the plan, which
    // lists three. The result is then an empty list and not an error.
    flat.contraction.destination_count = 3;
    const auto none = flat.routes();
    ASSERT_TRUE(none) << none.error().message;
    EXPECT_TRUE(none->empty());

    using Edit = std::function<void(ReplayWorld&)>;
    // Four slots are covered by 2 targets times 2 helicities. Mapping both helicities of flow 1 to
    // 0 reaches slot 2 twice, and mapping one to 2 gives slot 1 * 2 + 2 = 4, the first past the
    // end.
    const struct {
        const char* label;
        Edit edit;
        const char* message;
    } rows[] = {
        {"topology replay", [](ReplayWorld& w) { w.plan.strategy = RecurrenceStrategy::TopologyReplay; },
         "contracted replay routes require a contracted-color plan"},
        {"no targets, other destinations", [](ReplayWorld& w) { w.plan.replay_targets.clear(); },
         "non-replayed contracted color destinations disagree with the Direct plan"},
        {"sector count", [](ReplayWorld& w) { w.contraction.sector_count = 3; },
         "contracted replay domain disagrees with the Direct plan"},
        {"component count", [](ReplayWorld& w) { w.contraction.component_count = 1; },
         "contracted replay domain disagrees with the Direct plan"},
        {"a destination count no target can cover, before any table",
         [](ReplayWorld& w) { w.contraction.destination_count = 0xFFFFFFFFu; },
         "contracted replay routes do not cover every physical color/helicity destination"},
        {"selector error passes through", [](ReplayWorld& w) { w.plan.replay_targets[1].public_flow = 5; },
         "no selector"},
        {"no resolved helicity", [](ReplayWorld& w) { w.plan.amplitude_destinations[2].helicity = kDirectAbsent; },
         "contracted replay destination lacks a resolved helicity"},
        {"helicity not mapped", [](ReplayWorld& w) { w.maps[0] = {0}; },
         "contracted replay destination helicity is not mapped"},
        {"slot reached twice", [](ReplayWorld& w) { w.maps[1] = {0, 0}; },
         "contracted replay route is not a dense physical color/helicity bijection"},
        {"slot past D", [](ReplayWorld& w) { w.maps[1] = {0, 2}; },
         "contracted replay route is not a dense physical color/helicity bijection"},
        {"group against the projection", [](ReplayWorld& w) { w.contraction.group_destination_ids[3] = 2; },
         "contracted replay route disagrees with the direct color projection"},
        {"representative short of a helicity", [](ReplayWorld& w) { w.plan.amplitude_destinations.pop_back(); },
         "contracted replay representative lacks complete helicity coverage"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        ReplayWorld w;
        row.edit(w);
        const auto refused = w.routes();
        if (refused) {
            ADD_FAILURE() << "accepted";
            continue;
        }
        EXPECT_EQ(refused.error().kind, CorvestaErrorKind::Integrity);
        EXPECT_EQ(refused.error().message, row.message);
    }
    // A symmetric-group reducer skips the projection check.
    ReplayWorld sg = world;
    // The same change is refused above when no kernels are set. Here it passes, and even
    // default-constructed kernels are enough for that.
    sg.contraction.group_destination_ids[3] = 2;
    sg.contraction.transformed_kernels = SymmetricGroupColorKernels{};
    EXPECT_TRUE(sg.routes());
}

TEST(RecurrenceColorWork, PersistedPrimaryColorView) {
    const RuntimeColorContraction base =
        decode(color_fixture("gluon", "4 gluons repeated"));  // 6 local groups, 2 components
    std::vector<AmplitudeDestination> companion;
    // One auxiliary destination per sector, with no helicity fixed. The ids start at 100, so an id
    // cannot be mistaken for a sector or a local group number.
    for (std::uint32_t r = 0; r < 6; ++r)
        companion.push_back(AmplitudeDestination{.id = 100 + r, .sector = r, .helicity = kDirectAbsent});
    std::optional<PersistedPrimaryColorView> view;
    ASSERT_TRUE(bind_persisted_primary_color_view(view, companion, base, base.destination_count));
    ASSERT_TRUE(view);
    ASSERT_EQ(view->auxiliary_destinations.size(), 6u);
    ASSERT_EQ(view->local_group_of_destination.size(), base.destination_count);
    for (std::uint32_t k = 0; k < 6; ++k) {
        // Ordered groups come in blocks of one local group each, with the components side by side.
        // Group k * 2 is the first of block k, and its sector picks the auxiliary destination.
        const std::uint32_t group = base.ordered_group_ids[k * 2];
        EXPECT_EQ(view->auxiliary_destinations[k], 100 + base.group_sector_ids[group]);
        for (std::uint32_t j = 0; j < 2; ++j)
            EXPECT_EQ(view->local_group_of_destination[base.group_destination_ids[base.ordered_group_ids[k * 2 + j]]],
                      k);
    }
    // Binding into a view that is already filled is an error of the caller, hence the kind
    // Internal, although the inputs are as valid as the first time.
    const Status twice = bind_persisted_primary_color_view(view, companion, base, base.destination_count);
    ASSERT_FALSE(twice);
    EXPECT_EQ(twice.error().kind, CorvestaErrorKind::Internal);
    EXPECT_EQ(twice.error().message, "persisted selector primary color view was bound twice");

    using Edit = std::function<void(RuntimeColorContraction&, std::vector<AmplitudeDestination>&, std::uint64_t&)>;
    // Unlike the other refusal tables this one also carries the error kind: the storage row is a
    // Compatibility error and the rest are Integrity errors. The first sector number past the end
    // is 6, as sectors run from 0 to 5.
    const struct {
        const char* label;
        Edit edit;
        CorvestaErrorKind kind;
        const char* message;
    } rows[] = {
        {"expanded with two components", [](auto& c, auto&, auto&) { c.storage = ColorStorage::Expanded; },
         CorvestaErrorKind::Compatibility, "expanded persisted helicity color view must contain exactly one component"},
        {"companion short of a local group", [](auto&, auto& a, auto&) { a.pop_back(); }, CorvestaErrorKind::Integrity,
         "persisted selector physical destinations disagree with the primary local color domain"},
        {"an extra owner", [](auto& c, auto&, auto&) { c.sector_owner_ids.back() = 6; }, CorvestaErrorKind::Integrity,
         "primary local color groups do not match its canonical active owners"},
        {"auxiliary with a helicity", [](auto&, auto& a, auto&) { a[2].helicity = 0; }, CorvestaErrorKind::Integrity,
         "persisted selector auxiliary destination fixes a numerical helicity"},
        {"auxiliary sector past K", [](auto&, auto& a, auto&) { a[2].sector = 6; }, CorvestaErrorKind::Integrity,
         "persisted selector auxiliary destination has a non-dense physical sector"},
        {"auxiliary sector repeated", [](auto&, auto& a, auto&) { a[2].sector = 1; }, CorvestaErrorKind::Integrity,
         "persisted selector repeats an auxiliary physical sector"},
        {"ordered table short", [](auto& c, auto&, auto&) { c.ordered_group_ids.resize(11); },
         CorvestaErrorKind::Integrity, "primary ordered color group is absent"},
        {"block across sectors",
         [](auto& c, auto&, auto&) { std::swap(c.ordered_group_ids[1], c.ordered_group_ids[3]); },
         CorvestaErrorKind::Integrity, "primary local color block mixes components or non-owner sectors"},
        {"destination past D",
         [](auto& c, auto&, auto&) { c.group_destination_ids[c.ordered_group_ids[4]] = c.destination_count; },
         CorvestaErrorKind::Integrity, "primary color destination is outside its authenticated domain"},
        {"destination of two local groups",
         [](auto& c, auto&, auto&) {
             // Slot 4 is local group 2, component 0, and slot 0 is local group 0, component 0.
             // Giving both the same destination makes that destination belong to two local groups.
             c.group_destination_ids[c.ordered_group_ids[4]] = c.group_destination_ids[c.ordered_group_ids[0]];
         },
         CorvestaErrorKind::Integrity, "primary color destination maps to multiple local groups"},
        {"destination count above the plan's, before any table",
         [](auto& c, auto&, auto&) { c.destination_count = 0xFFFFFFFFu; }, CorvestaErrorKind::Integrity,
         "contracted color destinations exceed the Direct plan's amplitude destinations"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        RuntimeColorContraction c = base;
        std::vector<AmplitudeDestination> a = companion;
        // The number of destinations the plan is taken to have. It lies well above the fixture's
        // own count, so only the row that raises the count to 0xFFFFFFFF runs into it.
        std::uint64_t limit = 1000;
        row.edit(c, a, limit);
        std::optional<PersistedPrimaryColorView> fresh;
        const Status st = bind_persisted_primary_color_view(fresh, a, c, limit);
        if (st) {
            ADD_FAILURE() << "accepted";
            continue;
        }
        EXPECT_EQ(st.error().kind, row.kind);
        EXPECT_EQ(st.error().message, row.message);
        // A refused bind must leave the view empty. A partly filled one would make a later attempt
        // fail as already bound.
        EXPECT_FALSE(fresh);
    }
}

}  // namespace
}  // namespace corvesta
