/*
 * Checks that contracting one helicity's colour from a companion's amplitude rows gives the same
 * per-point totals as the contracted lane's own colour work. A decoded payload becomes a lane, a
 * view maps its local groups to companion rows, and one set of random amplitudes is written both
 * to the primary destinations and to those rows. The two results are then compared point by point.
 * Further tests hand-build small lanes with known sums, damage one input at a time to pin the
 * error kind and text, and check how the symmetric-group workspace is sized. Lane, view and tile
 * must come from the same contraction, because the view's rows decide how large the tile's planes
 * are.
 */
#include "core/engine/recurrence_lane/persisted_helicity_color.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <random>

#include "tests/core/recurrence/color/color_fixtures.hpp"

namespace corvesta::recurrence_lane {
namespace {

using test::ColorFixture;
using test::color_fixture;

// The primary lane of a payload: the contraction, its helicity map (one
// public helicity per component), Walsh scratch for 64 points and, for a
// symmetric-group payload, a one-lane workspace that the tiles must grow.
ContractedColorLane primary_lane(const ColorFixture& f, std::size_t components) {
    ContractedColorLane lane;
    // The checks here are EXPECT rather than ASSERT because the function returns a value, and a
    // fatal gtest assertion needs a void function. A payload that fails to decode therefore
    // records the failure and yields a default lane.
    auto decoded = decode_color_contraction_payload(f.bytes());
    EXPECT_TRUE(decoded) << f.label();
    if (!decoded) return lane;
    lane.contraction = std::move(*decoded);
    EXPECT_TRUE(check_contracted_color_reducer(lane.contraction));
    std::vector<std::uint64_t> resolved(components);
    // The identity map: component c resolves to public helicity c, so activating helicity 0 later
    // selects component 0, which is the component copied to the companion rows.
    for (std::size_t c = 0; c < components; ++c) resolved[c] = c;
    lane.destination_helicities =
        build_contracted_helicity_map(lane.contraction, resolved, lane.contraction.destination_count).value();
    // Room for 64 points per local group is enough for the five-point tiles of the refusals. The
    // 70-point tile of the comparison needs more, so that test resizes both planes itself.
    lane.scratch_real.assign(lane.contraction.local_group_count * 64, 0.0);
    lane.scratch_imaginary.assign(lane.contraction.local_group_count * 64, 0.0);
    if (const SymmetricGroupColorKernels* k = lane.contraction.symmetric_group_kernels())
        lane.workspace = SymmetricGroupColorWorkspace::create(*k, 1).value();
    return lane;
}

// The companion's view: local group k's auxiliary destination is an odd row
// counted from the end, so no view row coincides with its primary row.
PersistedPrimaryColorView companion_view(const RuntimeColorContraction& c) {
    // Expanded storage refers to groups through the full group table, so its view needs an entry
    // for every group; the other storages work on local groups alone.
    const std::uint32_t k_count = c.storage == ColorStorage::Expanded ? c.group_count : c.local_group_count;
    std::vector<AmplitudeDestination> companion;
    // With three groups the ids come out as 5, 3, 1. Local group 0 thus has the highest row, and
    // the even rows between stay unused, so reading by group number instead of through the view
    // lands on a wrong row.
    for (std::uint32_t r = 0; r < k_count; ++r)
        companion.push_back(
            AmplitudeDestination{.id = 2 * (k_count - 1 - r) + 1, .sector = r, .helicity = kDirectAbsent});
    std::optional<PersistedPrimaryColorView> view;
    // Binding checks the destinations against the contraction. On failure the message is recorded
    // and the default view is returned, so the caller's own assertions still run.
    const Status bound = bind_persisted_primary_color_view(view, companion, c, c.destination_count);
    EXPECT_TRUE(bound) << (bound ? "" : bound.error().message);
    return view.value_or(PersistedPrimaryColorView{});
}

// Owns one real and one imaginary plane. The value of row r at point p sits at r * pitch + p, and
// a pitch above the point count leaves padding after each row. Edits to the planes or the point
// count must come before persisted() is called, since it passes on what the tile holds at that
// moment.
struct Tile {
    std::vector<double> re, im;
    std::uint32_t pitch = 0, points = 0;
    PersistedAmplitudes persisted() const { return {re, im, pitch, points}; }
};

// Random amplitudes of every (local group, component) at the primary
// destinations, and component 0's at the view's rows of the family.
std::pair<Tile, Tile> amplitudes(const RuntimeColorContraction& c, const PersistedPrimaryColorView& view,
                                 std::uint32_t points, std::mt19937_64& rng) {
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    const std::size_t components = c.component_count;
    // The destination ids are ordered by local group and then component, so entry k * components +
    // j belongs to group k and component j, and dividing by the component count gives the number
    // of groups.
    const std::size_t locals = c.ordered_destination_ids.size() / components;
    // This tile pads its rows by two values and the family tile by three, so code that used the
    // wrong pitch would pick up different numbers from row 1 on.
    Tile primary{{}, {}, points + 2, points};
    primary.re.assign(c.destination_count * primary.pitch, 0.0);
    primary.im = primary.re;
    Tile family{{}, {}, points + 3, points};
    // The family needs rows up to the highest one the view names, inclusive: a view of rows 5, 3,
    // 1 needs six.
    const std::uint32_t rows =
        *std::max_element(view.auxiliary_destinations.begin(), view.auxiliary_destinations.end()) + 1;
    family.re.assign(rows * family.pitch, std::numeric_limits<double>::quiet_NaN());  // only view rows are read
    family.im = family.re;
    for (std::size_t k = 0; k < locals; ++k)
        for (std::size_t j = 0; j < components; ++j)
            for (std::uint32_t p = 0; p < points; ++p) {
                // Two numbers are drawn for each group, component and point, including components
                // that the family skips below. Payloads with the same groups and component count
                // therefore get identical amplitudes from equal generators, while a different
                // component count shifts the stream.
                const double re = u(rng), im = u(rng);
                const std::size_t d = c.ordered_destination_ids[k * components + j];
                primary.re[d * primary.pitch + p] = re;
                primary.im[d * primary.pitch + p] = im;
                if (j != 0) continue;
                const std::size_t row = view.auxiliary_destinations[k];
                family.re[row * family.pitch + p] = re;
                family.im[row * family.pitch + p] = im;
            }
    return {primary, family};
}

// The contracted lane's own colour work over the primary tile, with
// helicity 0 alone active (coefficient `coefficient`) and scale `normalization`.
std::vector<double> primary_totals(ContractedColorLane& lane, const Tile& primary, double coefficient,
                                   double normalization) {
    // Component 0 carries the coefficient; the others are marked structural zeros with coefficient
    // 0. Random amplitudes stored for those components must then leave the totals unchanged.
    physics::ResolvedPhysics physics;
    for (std::size_t c = 0; c < lane.contraction.component_count; ++c) {
        physics::Helicity h;
        h.id = "h" + std::to_string(c);
        h.index = c;
        h.computed = true;
        h.structural_zero = c != 0;
        h.coefficient = c == 0 ? coefficient : 0.0;
        physics.physics.helicities.push_back(h);
        physics.helicity_classes.push_back({c});
    }
    // The reference run has its own workspace, sized for the whole tile. Using lane.workspace here
    // would enlarge it, and the caller could no longer tell whether the persisted contraction grew
    // it.
    std::optional<SymmetricGroupColorWorkspace> workspace;
    if (const SymmetricGroupColorKernels* k = lane.contraction.symmetric_group_kernels())
        workspace = SymmetricGroupColorWorkspace::create(*k, primary.points).value();
    const ColorWorkTileInputs in{
        &lane.contraction,      lane.destination_helicities,      &physics, normalization, nullptr, lane.scratch_real,
        lane.scratch_imaginary, workspace ? &*workspace : nullptr};
    std::vector<double> out(primary.points, 0.0);
    PointTotalColorSink sink{out, 0};
    // The planes take the point count before the pitch, the reverse of the order in Tile.
    const ContractedReplayPlanes planes{primary.re, primary.im, primary.points, primary.pitch,
                                        lane.contraction.destination_count};
    const Status st = color_work_tile_for_points(planes, in, sink);
    EXPECT_TRUE(st) << (st ? "" : st.error().message);
    return out;
}

// A family's single helicity through the companion view equals the
// contracted lane's colour work on the same amplitudes for that helicity,
// through the direct (expanded and repeated storage), symmetric-group
// (S_3, S_4, S_5) and Walsh (rank two and three) reducers, to 1e-13; the
// reducers over one local matrix agree with each other to 1e-13.
TEST(PersistedHelicityColor, EqualsTheContractedColorWork) {
    std::mt19937_64 rng(11);
    // A payload with two components also joins the comparison between reducers; the expanded ones
    // have a single component and are checked against their own primary totals.
    const struct {
        const char* label;
        std::vector<std::pair<const char*, std::size_t>> payloads;  // (fixture, components)
    } rows[] = {
        {"g g -> g g", {{"4 gluons repeated", 2}, {"4 gluons symmetric group", 2}, {"4 gluons expanded", 1}}},
        {"g g -> g g g", {{"5 gluons repeated", 2}, {"5 gluons symmetric group", 2}, {"5 gluons expanded", 1}}},
        {"g g -> g g g g", {{"6 gluons repeated", 2}, {"6 gluons symmetric group", 2}, {"6 gluons expanded", 1}}},
        {"two q qbar g g systems", {{"2 q qbar g g systems repeated", 2}, {"2 q qbar g g systems Walsh", 2}}},
        {"three q qbar g g systems", {{"3 q qbar g g systems repeated", 2}, {"3 q qbar g g systems Walsh", 2}}},
    };
    const double coefficient = 0.75, normalization = 1.25;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        // The sizes cover a single point, odd tile lengths and 70, which is beyond the 64 points
        // that the scratch was first given.
        for (const std::uint32_t points : {1u, 7u, 33u, 70u}) {
            SCOPED_TRACE(points);
            std::vector<std::vector<double>> results;
            std::vector<double> scales;
            std::mt19937_64 shared = rng;  // the same local amplitudes for every payload of the row
            for (const auto& [label, components] : row.payloads) {
                SCOPED_TRACE(label);
                const ColorFixture& f = color_fixture("gluon", label);
                ContractedColorLane lane = primary_lane(f, components);
                // Sets the scratch to exactly the local groups times the points, so a reducer that
                // needed more than this would be refused or overrun.
                lane.scratch_real.resize(lane.contraction.local_group_count * points);
                lane.scratch_imaginary.resize(lane.contraction.local_group_count * points);
                const PersistedPrimaryColorView view = companion_view(lane.contraction);
                // Drawing from a copy leaves the shared generator at its starting state for the
                // next payload of the row.
                std::mt19937_64 local = shared;
                const auto [primary, family] = amplitudes(lane.contraction, view, points, local);
                const std::vector<double> want = primary_totals(lane, primary, coefficient, normalization);
                // One extra leading value: the sink starts at index 1, so point p lands in got[p +
                // 1] and got[0] must keep its zero.
                std::vector<double> got(points + 1, 0.0);
                // The persisted call takes one combined scale, here 0.75 * 1.25 = 0.9375, where
                // the primary work receives the coefficient and the normalization separately.
                const Status st = contract_persisted_helicity_color(
                    lane, view, family.persisted(), coefficient * normalization, PointTotalColorSink{got, 1});
                ASSERT_TRUE(st) << st.error().message;
                EXPECT_EQ(got[0], 0.0);
                // The tolerance follows the largest total of the tile. Cancellation can make a
                // single point's total small, and a tolerance relative to that point would then be
                // too strict for rounding.
                double scale = 0;
                for (std::uint32_t p = 0; p < points; ++p) scale = std::max(scale, std::fabs(want[p]));
                for (std::uint32_t p = 0; p < points; ++p)
                    EXPECT_NEAR(got[p + 1], want[p], 1e-13 * scale) << "point " << p;
                // The lane was built with room for one point, so for larger tiles this holds only
                // if the contraction enlarged the workspace.
                if (lane.contraction.symmetric_group_kernels()) {
                    EXPECT_GE(lane.workspace->lane_capacity(), points);
                }
                // With one component the amplitudes come from other positions of the random
                // stream, so an expanded result cannot be compared with the two-component ones.
                if (components == 2) {
                    results.push_back(std::vector<double>(got.begin() + 1, got.end()));
                    scales.push_back(scale);
                }
            }
            for (std::size_t r = 1; r < results.size(); ++r)
                for (std::uint32_t p = 0; p < points; ++p) EXPECT_NEAR(results[r][p], results[0][p], 1e-13 * scales[0]);
            // The payloads drew from copies, so the generator has to be moved on here; without it
            // each point count would start from the same amplitudes.
            rng.discard(1000);
        }
    }
}

// Uses a hand-built lane whose answer is known, to pin where the resolved sink writes, what it
// does when the run does not fit, and that NaN is passed through.
TEST(PersistedHelicityColor, ResolvedSinkAndSingleEntry) {
    // One repeated entry (weight 1, symmetry factor 1, slot 0 with itself)
    // adds scale * fma(Lr, Lr, Li * Li) at each point.
    ContractedColorLane lane;
    lane.contraction.storage = ColorStorage::Repeated;
    lane.contraction.entries = {ColorContractionEntry{{1.0, 0.0}, 1.0, 0, 0, 0}};
    // Local group 0 reads companion row 1. Row 0 of the planes below is filled with nines, which
    // would show in the result if it were read.
    const PersistedPrimaryColorView view{{1}, {0}};
    const std::vector<double> re = {9, 9, 9, 0.3, -1.7, 2.5}, im = {9, 9, 9, 1.1, 0.6, -0.2};
    const PersistedAmplitudes a{re, im, 3, 3};
    std::vector<double> values(4 * 3, 0.0);
    // The sink has stride 3, column 2 and first row 1, so the points land at indices 5, 8 and 11
    // of the 12 values. At point 0 the value is (0.09 + 1.21) * 0.5, about 0.65.
    ASSERT_TRUE(contract_persisted_helicity_color(lane, view, a, 0.5, PersistedResolvedSink{values, 3, 2, 1}));
    for (std::size_t p = 0; p < 3; ++p) {
        // Exact equality holds because the expectation repeats the same fused operation and scales
        // afterwards; writing it as two products and a sum could round differently.
        EXPECT_EQ(values[(1 + p) * 3 + 2], std::fma(re[3 + p], re[3 + p], im[3 + p] * im[3 + p]) * 0.5);
        EXPECT_EQ(values[(1 + p) * 3 + 0], 0.0);
    }
    EXPECT_EQ(values[2], 0.0);
    // A run that would end past the values writes nothing.
    std::vector<double> short_values(3 * 3, 0.0);
    const Status outside =
        contract_persisted_helicity_color(lane, view, a, 0.5, PersistedResolvedSink{short_values, 3, 2, 1});
    ASSERT_FALSE(outside);
    EXPECT_EQ(outside.error().message, "persisted helicity color sink is outside its values");
    // Indices 5 and 8 would fit in the nine values and only 11 would not, yet none is written: the
    // range is checked before the first point is added.
    EXPECT_EQ(short_values, std::vector<double>(9, 0.0));
    // A NaN amplitude gives NaN values.
    std::vector<double> nan_re = re;
    // Index 4 is point 1 of row 1, since the pitch is 3.
    nan_re[4] = std::numeric_limits<double>::quiet_NaN();
    std::vector<double> out(3, 0.0);
    ASSERT_TRUE(contract_persisted_helicity_color(lane, view, {nan_re, im, 3, 3}, 1.0, PointTotalColorSink{out, 0}));
    EXPECT_TRUE(std::isnan(out[1]));
}

// Each row applies one edit to valid inputs and expects a particular error kind and message. The
// exact text matters, as several of these edits share a kind and differ only in which check caught
// them.
TEST(PersistedHelicityColor, Refusals) {
    std::mt19937_64 rng(13);
    using Edit = std::function<void(ContractedColorLane&, PersistedPrimaryColorView&, Tile&)>;
    const struct {
        const char* label;
        const char* fixture;
        std::size_t components;
        Edit edit;
        CorvestaErrorKind kind;
        const char* message;
    } rows[] = {
        {"real plane one value short", "4 gluons repeated", 2,
         [](auto&, auto& v, Tile& t) { t.re.resize(v.auxiliary_destinations[0] * t.pitch + t.points - 1); },
         CorvestaErrorKind::Integrity, "on-the-fly recurrence: persisted amplitude real destination is out of bounds"},
        {"imaginary plane one value short", "4 gluons repeated", 2,
         [](auto&, auto& v, Tile& t) { t.im.resize(v.auxiliary_destinations[0] * t.pitch + t.points - 1); },
         CorvestaErrorKind::Integrity,
         "on-the-fly recurrence: persisted amplitude imaginary destination is out of bounds"},
        {"both planes short: the real plane first", "4 gluons symmetric group", 2,
         [](auto&, auto&, Tile& t) {
             // The pitch is 5 + 3 = 8, so both planes keep row 0 alone. View rows are odd, hence
             // all of them are now out of bounds, and the expected text shows that the real plane
             // is reported first.
             t.re.resize(t.pitch);
             t.im.resize(t.pitch);
         },
         CorvestaErrorKind::Integrity, "on-the-fly recurrence: persisted amplitude real destination is out of bounds"},
        {"expanded entry past the group map", "4 gluons expanded", 1,
         [](auto& l, auto&, auto&) { l.contraction.entries[0].right_group_id = 1000; }, CorvestaErrorKind::Integrity,
         "expanded primary color entry references an absent group"},
        {"expanded destination past the owner table", "4 gluons expanded", 1,
         [](auto&, auto& v, auto&) { v.local_group_of_destination.clear(); }, CorvestaErrorKind::Integrity,
         "expanded primary color destination is out of bounds"},
        {"expanded destination without owner", "4 gluons expanded", 1,
         [](auto& l, auto& v, auto&) {
             // Follows entry 0 to its left group and on to that group's destination, then clears
             // the owner there, so the first lookup of the reduction meets the gap.
             v.local_group_of_destination[l.contraction.group_destination_ids[l.contraction.entries[0].left_group_id]] =
                 kDirectAbsent;
         },
         CorvestaErrorKind::Integrity, "expanded primary color destination has no local owner"},
        {"repeated entry outside the local groups", "4 gluons repeated", 2,
         [](auto& l, auto&, auto&) { l.contraction.entries[0].left_group_id = 6; }, CorvestaErrorKind::Integrity,
         "repeated primary color entry is outside its local group domain"},
        {"convolution storage without its reducer", "4 gluons symmetric group", 2,
         [](auto& l, auto&, auto&) {
             // Without transformed kernels the work goes to the direct reducer. One entry is kept
             // because that reducer accepts this storage when there are no entries at all.
             l.contraction.transformed_kernels.reset();
             l.contraction.entries.resize(1);
         },
         CorvestaErrorKind::Internal, "factorized primary color reached the direct reducer"},
        {"no symmetric-group workspace", "4 gluons symmetric group", 2,
         [](auto& l, auto&, auto&) { l.workspace.reset(); }, CorvestaErrorKind::Integrity,
         "symmetric-group recurrence color workspace is absent"},
        {"view of the wrong domain", "4 gluons symmetric group", 2,
         [](auto&, auto& v, auto&) { v.auxiliary_destinations.pop_back(); }, CorvestaErrorKind::Integrity,
         "symmetric-group primary local-color view has the wrong domain"},
        {"an empty tile", "4 gluons symmetric group", 2, [](auto&, auto&, Tile& t) { t.points = 0; },
         CorvestaErrorKind::InvalidArgument, "symmetric-group color reduction exceeds its positive lane capacity"},
        {"a workspace of another plan", "4 gluons symmetric group", 2,
         [](auto& l, auto&, auto&) {
             // The other plan's workspace gets eight lanes, more than the tile's five points, so
             // its capacity cannot be the reason for the refusal.
             const ColorFixture& other = color_fixture("gluon", "5 gluons symmetric group");
             l.workspace = SymmetricGroupColorWorkspace::create(
                               *decode_color_contraction_payload(other.bytes())->symmetric_group_kernels(), 8)
                               .value();
         },
         CorvestaErrorKind::Integrity, "symmetric-group color workspace does not match its contraction plan"},
        {"Walsh scratch short", "2 q qbar g g systems Walsh", 2,
         [](auto& l, auto&, Tile& t) { l.scratch_imaginary.resize(4 * t.points - 1); }, CorvestaErrorKind::Integrity,
         "factorized primary local-color workspace has the wrong shape"},
        {"rank-two coset of three", "2 q qbar g g systems Walsh", 2,
         [](auto& l, auto&, auto&) {
             std::get<WalshColorKernels>(*l.contraction.transformed_kernels).cosets[0].pop_back();
         },
         CorvestaErrorKind::Integrity, "rank-two color factorization has a malformed coset"},
        {"a term past the local groups", "3 q qbar g g systems Walsh", 2,
         [](auto& l, auto&, auto&) {
             std::get<WalshColorKernels>(*l.contraction.transformed_kernels).coefficients[0].right_local_group = 8;
         },
         CorvestaErrorKind::Internal, "factorized primary color names a local group outside its view"},
    };
    // Lane, view and tile are built anew in every pass, so an edit cannot carry over into the next
    // row.
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        const ColorFixture& f = color_fixture("gluon", row.fixture);
        ContractedColorLane lane = primary_lane(f, row.components);
        PersistedPrimaryColorView view = companion_view(lane.contraction);
        Tile family = amplitudes(lane.contraction, view, 5, rng).second;
        // The edit comes before persisted() is called, so the contraction sees the shortened
        // planes or the changed point count.
        row.edit(lane, view, family);
        std::vector<double> out(5, 0.0);
        const Status st =
            contract_persisted_helicity_color(lane, view, family.persisted(), 1.0, PointTotalColorSink{out, 0});
        // An accepted edit has no error to read. It is recorded as a failure and the loop goes on,
        // so one run reports all rows that misbehave.
        if (st) {
            ADD_FAILURE() << "accepted";
            continue;
        }
        EXPECT_EQ(st.error().kind, row.kind);
        EXPECT_EQ(st.error().message, row.message);
    }
}

// Covers the accepted side of several limits: a plane with no padding after its last row, a
// reduction with no entries, and Walsh kernels that have nothing to transform.
TEST(PersistedHelicityColor, EdgesOfTheRowsAndTransforms) {
    std::mt19937_64 rng(17);
    {
        // A view row that ends exactly at the end of both planes is read.
        SCOPED_TRACE("row ends at the planes");
        ContractedColorLane lane = primary_lane(color_fixture("gluon", "4 gluons repeated"), 2);
        const PersistedPrimaryColorView view = companion_view(lane.contraction);
        Tile family = amplitudes(lane.contraction, view, 4, rng).second;
        const std::size_t last =
            *std::max_element(view.auxiliary_destinations.begin(), view.auxiliary_destinations.end());
        // Drops the padding behind the highest view row. With four points the pitch is 7, so three
        // values go; cutting one more would be the short plane that the refusals expect to fail.
        family.re.resize(last * family.pitch + family.points);
        family.im.resize(last * family.pitch + family.points);
        std::vector<double> out(4, 0.0);
        EXPECT_TRUE(
            contract_persisted_helicity_color(lane, view, family.persisted(), 1.0, PointTotalColorSink{out, 0}));
    }
    {
        // Convolution storage on the direct reducer with no entries adds nothing.
        SCOPED_TRACE("convolution without entries");
        ContractedColorLane lane = primary_lane(color_fixture("gluon", "4 gluons symmetric group"), 2);
        const PersistedPrimaryColorView view = companion_view(lane.contraction);
        const Tile family = amplitudes(lane.contraction, view, 4, rng).second;
        // Clearing the entries is what makes this succeed; the same lane with one entry left is
        // refused as factorized colour on the direct reducer.
        lane.contraction.transformed_kernels.reset();
        lane.contraction.entries.clear();
        std::vector<double> out(4, 0.0);
        EXPECT_TRUE(
            contract_persisted_helicity_color(lane, view, family.persisted(), 1.0, PointTotalColorSink{out, 0}));
        EXPECT_EQ(out, std::vector<double>(4, 0.0));
    }
    {
        // Coset size 1, or no cosets: no transform, the terms are still added.
        SCOPED_TRACE("Walsh without a transform");
        ContractedColorLane lane;
        WalshColorKernels walsh;
        walsh.order = 1;
        walsh.coefficients = {WalshColorCoefficient{{2.0, 0.0}, 0, 1}};
        lane.contraction.transformed_kernels = walsh;
        // Two local groups times two points need four scratch values per plane.
        lane.scratch_real.assign(4, 0.0);
        lane.scratch_imaginary.assign(4, 0.0);
        const PersistedPrimaryColorView view{{0, 1}, {}};
        const std::vector<double> re = {1.0, 2.0, 3.0, 4.0}, im = {0.5, -1.0, 0.25, 2.0};
        // The order is changed in place on the same lane, while the output is fresh for each pass
        // because the sink adds to what is there.
        for (const std::size_t order : {1u, 8u}) {
            std::get<WalshColorKernels>(*lane.contraction.transformed_kernels).order = order;  // no cosets at 8
            std::vector<double> out(2, 0.0);
            ASSERT_TRUE(
                contract_persisted_helicity_color(lane, view, {re, im, 2, 2}, 1.0, PointTotalColorSink{out, 0}));
            // Point 0 gives 2 * (1 * 3 + 0.5 * 0.25) = 6.25 and point 1 gives 2 * (2 * 4 - 1 * 2)
            // = 12. The weight's imaginary part is zero, so the second product adds only a signed
            // zero.
            for (std::size_t p = 0; p < 2; ++p)
                EXPECT_EQ(out[p], std::fma(2.0, std::fma(re[p], re[2 + p], im[p] * im[2 + p]),
                                           -0.0 * std::fma(im[p], re[2 + p], -re[p] * im[2 + p])));
        }
    }
}

// Sizing grows a workspace that is too small, keeps one that is large enough, and creates one of
// exactly the requested size when there is none.
TEST(PersistedHelicityColor, SymmetricGroupWorkspaceIsSizedForTheTile) {
    ContractedColorLane lane = primary_lane(color_fixture("gluon", "4 gluons symmetric group"), 2);
    ASSERT_TRUE(ensure_symmetric_group_workspace(lane, 12));
    EXPECT_EQ(lane.workspace->lane_capacity(), 12u);
    ASSERT_TRUE(ensure_symmetric_group_workspace(lane, 5));
    EXPECT_EQ(lane.workspace->lane_capacity(), 12u);  // never shrinks
    lane.workspace.reset();
    ASSERT_TRUE(ensure_symmetric_group_workspace(lane, 3));
    EXPECT_EQ(lane.workspace->lane_capacity(), 3u);

    // A lane without symmetric-group kernels needs no workspace: the call succeeds and leaves it
    // empty.
    ContractedColorLane direct = primary_lane(color_fixture("gluon", "4 gluons repeated"), 2);
    ASSERT_TRUE(ensure_symmetric_group_workspace(direct, 12));
    EXPECT_FALSE(direct.workspace);
}

}  // namespace
}  // namespace corvesta::recurrence_lane
