// Eager point inputs: the source schedule (grouping and its refusals), the
// value rows of Dirac sources against the wave-function kernels bit for bit,
// the momentum rows, the refusal of a schedule that does not belong to the
// sources it is asked to fill, and the tile fill against the batch-wide one.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <functional>
#include <random>
#include <string>

#include "core/engine/eager_plan/source_inputs.hpp"
#include "core/wavefunctions/wavefunctions.hpp"
#include "tests/support/refusal_table.hpp"

namespace corvesta::eager_plan {
namespace {

namespace gp = generic_plan;
using engine::FourMomentum;

// A massless Dirac source on `leg` (zero-based) at helicity h, in value
// components [4 * slot, 4 * slot + 4); incoming legs carry the negating
// crossing, as the plan's initial-state sources do.
gp::GenericSourceRecordManifest dirac(std::uint64_t slot, std::uint64_t leg, std::int32_t pdg, std::int32_t h,
                                      bool incoming) {
    // Tests change single fields of this record afterwards, so the places that state the same fact
    // (ids, orientation, dimension) are filled consistently here.
    gp::GenericSourceRecordManifest s;
    s.source_id = slot;
    // Leg labels are one-based in the plan, so leg 0 gets label 1; the fill refuses label 0.
    s.leg_label = leg + 1;
    s.source_kind = "external-wavefunction";
    s.particle_id = pdg;
    s.anti_particle_id = -pdg;
    // The sign of the pdg number decides the orientation: 11 gives Particle, -11 gives
    // Antiparticle. The spinor test below picks its reference kernel by the same sign.
    s.source_orientation =
        pdg < 0 ? gp::GenericParticleOrientation::Antiparticle : gp::GenericParticleOrientation::Particle;
    s.source_ir.identity.pdg_label = pdg;
    s.source_ir.identity.anti_pdg_label = -pdg;
    s.source_ir.identity.orientation = s.source_orientation;
    s.source_ir.wavefunction_family = gp::GenericWavefunctionFamily::Fermion;
    s.source_ir.component_dimension = 4;
    s.applied_crossing.momentum_transform =
        incoming ? gp::GenericMomentumTransform::NegateFourMomentum : gp::GenericMomentumTransform::Identity;
    // Grouping compares the phase by its bits, so the second entry has to be +0.0 in all records
    // that are meant to share a group.
    s.applied_crossing.phase = {1.0, 0.0};
    s.source_helicity = h;
    // The slot width has to equal the dimension, or the schedule refuses the source. Slot 2 covers
    // components 8 to 11, the stop value 12 being exclusive.
    s.dimension = 4;
    s.value_slot.component_start = 4 * slot;
    s.value_slot.component_stop = 4 * slot + 4;
    return s;
}

// Sources that differ only in id and value slot describe the same spinor. The schedule puts them
// in one group, which records a representative source and the start component of each member.
TEST(EagerSourceSchedule, GroupsEquivalentSources) {
    const auto a = dirac(0, 0, 11, 1, true);
    auto b = dirac(2, 0, 11, 1, true);
    EXPECT_EQ(build_eager_source_schedule({}, 0)->max_width, 0u);
    const std::vector<gp::GenericSourceRecordManifest> same{a, b};
    const auto one = build_eager_source_schedule(same, 12);
    ASSERT_TRUE(one.has_value());
    ASSERT_EQ(one->groups.size(), 1u);
    // Source a fills components 0 to 3 and b fills 8 to 11, so the members start at 0 and 8, and
    // the 12 components passed in are just enough for b.
    EXPECT_EQ(one->groups[0].member_starts, (std::vector<std::uint64_t>{0, 8}));
    EXPECT_EQ(one->groups[0].source_index, 0u);
    EXPECT_EQ(one->max_width, 4u);
    // -0.0 == 0.0 holds, yet the bits differ, and the sign of a zero in the phase can change the
    // sign of zeros in the result. The two sources must therefore not share a group.
    b.applied_crossing.phase[1] = -0.0;
    const std::vector<gp::GenericSourceRecordManifest> signed_zero{a, b};
    EXPECT_EQ(build_eager_source_schedule(signed_zero, 12)->groups.size(), 2u);

    struct Case {
        const char* name;
        std::vector<gp::GenericSourceRecordManifest> sources;
        std::uint64_t components;
        CorvestaErrorKind kind;
        std::string message;
    };
    // This source is valid by itself, with components 8 and 9 and dimension 2. The dimension is
    // not part of what makes sources equivalent, so it joins a's group and clashes with a's width
    // of 4.
    auto narrow = dirac(2, 0, 11, 1, true);
    narrow.value_slot.component_stop = 10;
    narrow.dimension = 2;
    // Here the record contradicts itself: the slot spans components 4 to 7 while the dimension
    // says 2.
    auto off_width = dirac(1, 0, 11, 1, true);
    off_width.dimension = 2;
    const std::vector<Case> cases = {
        {"beyond the row",
         {dirac(2, 0, 11, 1, true)},
         11,
         CorvestaErrorKind::Artifact,
         "eager source 2 has an invalid value-slot range"},
        {"width not the dimension",
         {off_width},
         12,
         CorvestaErrorKind::Artifact,
         "eager source 1 has an invalid value-slot range"},
        {"equivalent of another width",
         {a, narrow},
         12,
         CorvestaErrorKind::Internal,
         "equivalent eager sources have inconsistent dimensions"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto r = build_eager_source_schedule(c.sources, c.components);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().kind, c.kind);
        EXPECT_EQ(r.error().message, c.message);
    }
    // The slot that overran 11 components ends exactly at 12 and is accepted: the stop value may
    // equal the number of components.
    EXPECT_TRUE(build_eager_source_schedule(std::vector{dirac(2, 0, 11, 1, true)}, 12).has_value());
}

// Four legs with two helicities each give sources 0 to 7, where a source's index is 2 * leg + (h
// == 1) and its slot equals its index. Source 8 repeats source 3 in a slot of its own, which makes
// nine sources, 36 value components and eight groups. Tests alter single members and then ask for
// layout().
struct EeMumu {
    std::vector<gp::GenericSourceRecordManifest> sources;
    std::vector<engine::GenericMomentumSlot> slots;
    // One flag per leg in leg order: the legs labelled 1 and 2 are incoming and are subtracted in
    // the momentum sums.
    std::vector<std::uint8_t> incoming{1, 1, 0, 0};
    physics::SourceMassTable masses;

    EeMumu() {
        const std::int32_t pdgs[] = {-11, 11, -13, 13};
        for (std::uint64_t leg = 0; leg < 4; ++leg)
            for (const std::int32_t h : {-1, 1}) sources.push_back(dirac(sources.size(), leg, pdgs[leg], h, leg < 2));
        // The same electron twice: one group, two members.
        sources.push_back(dirac(8, 1, 11, 1, true));
        // A slot is its leg labels, its id and a range of four components. The last one has no
        // legs and has to come out as zeros.
        slots = {{{1, 2}, 0, 0, 4}, {{2, 3}, 1, 4, 8}, {{}, 2, 8, 12}};
    }
    // The counts are the legs, the value components (nine sources of 4) and the momentum
    // components (three slots of 4). They are fixed numbers, so a test that gives other slots sets
    // momentum_components itself. The layout holds the address of masses and must not outlive this
    // object.
    EagerInputLayout layout() const { return {sources, slots, incoming, 4, 36, 12, &masses}; }
};

// The reference is computed for each point and source straight from the kernels, while the fill
// works through groups of sources. Agreement in every bit shows that grouping and batching leave
// the arithmetic unchanged.
TEST(EagerInputs, SourceRowsAreTheDiracSpinorsOfTheCrossedMomenta) {
    std::mt19937_64 rng(20261217);
    std::uniform_real_distribution<double> d(-40.0, 40.0);
    constexpr std::uint64_t kPoints = 16;
    std::vector<double> flat;
    for (std::uint64_t p = 0; p < kPoints * 4; ++p) {
        const double x = d(rng), y = d(rng), z = d(rng);
        // The energy is |p|, which puts each leg on the massless shell that the mass 0.0 in the
        // kernel calls assumes. The legs are drawn independently and do not conserve momentum; the
        // fill does not ask for that.
        flat.insert(flat.end(), {std::sqrt(x * x + y * y + z * z), x, y, z});
    }
    const auto batch = engine::MomentumBatch::flat(flat, kPoints, 4, std::nullopt);
    ASSERT_TRUE(batch.has_value()) << batch.error().message;
    const EeMumu process;
    EagerInputBuffers buffers;
    ASSERT_TRUE(fill_eager_inputs(process.layout(), *batch, buffers).has_value());
    // Source 8 shares the group of source 3, hence eight groups for nine sources. The loop below
    // still checks both of their rows.
    ASSERT_EQ(buffers.schedule->groups.size(), 8u);
    for (std::uint64_t p = 0; p < kPoints; ++p)
        for (const auto& s : process.sources) {
            SCOPED_TRACE(fmt::format("point {} source {}", p, s.source_id));
            const std::uint64_t leg = s.leg_label - 1;
            FourMomentum momentum{};
            // The flat input is ordered by point, then leg, then component. The crossing flips all
            // four components of an incoming leg, the energy included.
            for (int c = 0; c < 4; ++c) momentum[c] = flat[(p * 4 + leg) * 4 + c] * (leg < 2 ? -1.0 : 1.0);
            std::array<std::complex<double>, 4> expected{};
            if (s.particle_id < 0) wavefunctions::dirac_antiparticle_spinor(momentum, s.source_helicity, 0.0, expected);
            else wavefunctions::dirac_particle_spinor(momentum, s.source_helicity, 0.0, expected);
            for (std::uint64_t r = 0; r < 4; ++r) {
                // The output is ordered the other way round, by component and then point: the
                // first component of source 8 at point 3 is at 32 * 16 + 3 = 515.
                const auto got = buffers.values[(s.value_slot.component_start + r) * kPoints + p];
                // Comparing bit patterns tells -0.0 from +0.0, which == on doubles does not.
                EXPECT_EQ(std::bit_cast<std::uint64_t>(got.real()), std::bit_cast<std::uint64_t>(expected[r].real()));
                EXPECT_EQ(std::bit_cast<std::uint64_t>(got.imag()), std::bit_cast<std::uint64_t>(expected[r].imag()));
            }
        }
    // Slot 0 is -(p1 + p2) (both incoming), slot 1 is p3 - p2, slot 2 empty.
    for (std::uint64_t p = 0; p < kPoints; ++p)
        for (std::uint64_t c = 0; c < 4; ++c) {
            const auto leg = [&](std::uint64_t l) { return flat[(p * 4 + l) * 4 + c]; };
            EXPECT_EQ(buffers.momenta[c * kPoints + p], -leg(0) - leg(1));
            EXPECT_EQ(buffers.momenta[(4 + c) * kPoints + p], -leg(1) + leg(2));
            EXPECT_EQ(buffers.momenta[(8 + c) * kPoints + p], 0.0);
        }
}

// A flat batch longer than one fill block, with an odd tail, and momenta
// holding signed zeros: every momentum row is the sum a plain loop forms
// (from +0, the legs in the slot's order, incoming ones subtracted), bit
// for bit, whatever the number and signs of its legs; the value rows are
// those the per-point views give.
TEST(EagerInputs, FlatBlockFillMatchesPlainSumsAndThePointViews) {
    constexpr std::uint64_t kPoints = 301;
    std::mt19937_64 rng(7);
    std::uniform_real_distribution<double> d(-9.0, 9.0);
    std::vector<double> flat;
    std::vector<std::vector<FourMomentum>> points(kPoints);
    for (std::uint64_t p = 0; p < kPoints; ++p)
        for (int leg = 0; leg < 4; ++leg) {
            double x = d(rng), y = d(rng), z = d(rng);
            // The strides overlap, so zeros of both signs also meet in one momentum: point 35 has
            // x = +0.0 and y = -0.0. At multiples of 11 the sign of z alternates from leg to leg.
            if (p % 7 == 0) x = 0.0;
            if (p % 5 == 0) y = -0.0;
            if (p % 11 == 0) z = leg % 2 == 0 ? 0.0 : -0.0;
            points[p].push_back({std::sqrt(x * x + y * y + z * z), x, y, z});
            flat.insert(flat.end(), points[p].back().begin(), points[p].back().end());
        }
    EeMumu process;
    // The slots take zero to three legs, with all incoming, all outgoing and mixed signs. In {4,
    // 1, 3} the order counts: floating-point addition is not associative, so (p4 - p1) + p3 can
    // differ in its last bits from the same legs summed in label order.
    process.slots = {{{1}, 0, 0, 4},      {{3}, 1, 4, 8},         {{3, 4}, 2, 8, 12}, {{1, 2}, 3, 12, 16},
                     {{2, 3}, 4, 16, 20}, {{4, 1, 3}, 5, 20, 24}, {{}, 6, 24, 28}};
    EagerInputLayout layout = process.layout();
    // Seven slots of four components need 28, not the 12 that layout() states.
    layout.momentum_components = 28;
    EagerInputBuffers plain, viewed;
    const auto batch = engine::MomentumBatch::flat(flat, kPoints, 4, std::nullopt);
    ASSERT_TRUE(fill_eager_inputs(layout, *batch, plain).has_value());
    // The same momenta now come in as one leg list per point, so both the value rows and the sums
    // have to match those of the flat batch.
    ASSERT_TRUE(fill_eager_inputs_profiled(layout, points, kPoints, viewed).has_value());
    const auto bits = [](double x) { return std::bit_cast<std::uint64_t>(x); };
    ASSERT_EQ(plain.values.size(), viewed.values.size());
    for (std::size_t i = 0; i < plain.values.size(); ++i) {
        ASSERT_EQ(bits(plain.values[i].real()), bits(viewed.values[i].real())) << i;
        ASSERT_EQ(bits(plain.values[i].imag()), bits(viewed.values[i].imag())) << i;
    }
    for (const auto& slot : process.slots)
        for (std::uint64_t p = 0; p < kPoints; ++p)
            for (std::uint64_t c = 0; c < 4; ++c) {
                // Starting from +0.0 matters even for a single leg: an outgoing -0.0 gives 0.0 +
                // -0.0 = +0.0, and an incoming +0.0 gives 0.0 - 0.0 = +0.0. Copying the first leg
                // or negating the second would leave -0.0 in both cases and fail the bit
                // comparison.
                double sum = 0.0;
                for (const std::uint64_t label : slot.external_labels) {
                    const double v = points[p][label - 1][c];
                    sum = process.incoming[label - 1] != 0 ? sum - v : sum + v;
                }
                const std::uint64_t at = (slot.component_start + c) * kPoints + p;
                ASSERT_EQ(bits(plain.momenta[at]), bits(sum))
                    << "slot " << slot.momentum_slot_id << " point " << p << " component " << c;
                ASSERT_EQ(bits(viewed.momenta[at]), bits(sum));
            }
}

TEST(EagerInputs, ProfiledFillWritesWhatThePlainFillWrites) {
    std::vector<std::vector<FourMomentum>> points;
    std::vector<double> flat;
    for (int p = 0; p < 3; ++p) {
        points.emplace_back();
        for (int leg = 0; leg < 4; ++leg) {
            const double x = 1.5 * p + leg, y = 0.5 - leg, z = 2.0 + p;
            points.back().push_back({std::sqrt(x * x + y * y + z * z), x, y, z});
            flat.insert(flat.end(), points.back().back().begin(), points.back().back().end());
        }
    }
    const EeMumu process;
    EagerInputBuffers plain, profiled;
    ASSERT_TRUE(
        fill_eager_inputs(process.layout(), *engine::MomentumBatch::flat(flat, 3, 4, std::nullopt), plain).has_value());
    const auto times = fill_eager_inputs_profiled(process.layout(), points, 3, profiled);
    ASSERT_TRUE(times.has_value()) << times.error().message;
    // A short fill may measure as zero on a coarse clock, so only the sign of the times is
    // checked.
    EXPECT_GE(times->source_seconds, 0.0);
    EXPECT_GE(times->momentum_seconds, 0.0);
    EXPECT_EQ(plain.values, profiled.values);
    EXPECT_EQ(plain.momenta, profiled.momenta);
    // Sources 0 to 3 sit on labels 1 and 2, which point 1 still has; source 4 is the first on
    // label 3 and so the one named. Points 0 and 2 are complete, so looking at the first point
    // alone would not find this.
    points[1].resize(2);  // legs 3 and 4 missing at point 1
    EagerInputBuffers short_point;
    const auto r = fill_eager_inputs_profiled(process.layout(), points, 3, short_point);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, "generic source 4 refers to absent external label 3");
}

TEST(EagerInputs, Refusals) {
    const std::vector<double> flat(16, 1.0);
    const auto batch = engine::MomentumBatch::flat(flat, 1, 4, std::nullopt);
    ASSERT_TRUE(batch.has_value());
    EeMumu process;
    {
        // A schedule kept from a larger source list is refused, not read past.
        EagerInputBuffers buffers;
        // The first fill leaves its schedule in the buffers, and a later fill with the same
        // buffers takes it over instead of building one. A kept schedule therefore has to be
        // checked against the sources and the layout it is used with.
        ASSERT_TRUE(fill_eager_inputs(process.layout(), *batch, buffers).has_value());
        EeMumu fewer;
        // Three sources remain, while the representatives in the kept schedule reach up to index
        // 7.
        fewer.sources.resize(3);
        const auto r = fill_eager_inputs(fewer.layout(), *batch, buffers);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().kind, CorvestaErrorKind::Internal);
        EXPECT_EQ(r.error().message, "eager source schedule names an absent representative source");
    }
    {
        // A schedule kept from a layout with more value components is
        // refused, not written past the smaller value buffer.
        EagerInputBuffers buffers;
        ASSERT_TRUE(fill_eager_inputs(process.layout(), *batch, buffers).has_value());
        EagerInputLayout narrower = process.layout();
        // The sources are all present, but their slots reach component 35, beyond a row of 20. A
        // newly built schedule would report an invalid value-slot range; this message comes from
        // the check on the kept one.
        narrower.value_components = 20;
        const auto r = fill_eager_inputs(narrower, *batch, buffers);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().kind, CorvestaErrorKind::Internal);
        EXPECT_EQ(r.error().message, "eager source schedule names a value range beyond the layout");
    }
    struct Case {
        const char* name;
        std::function<void(EeMumu&)> mutate;
        std::string message;
    };
    // Label 9 in the first case is out of range too, but the zero label is what gets reported.
    // Label 5 is one-based yet exceeds the four legs. A stop of 11 leaves slot 2 with components 8
    // to 10, one short of a four-momentum.
    const std::vector<Case> cases = {
        {"zero label", [](EeMumu& e) { e.slots[1].external_labels = {0, 9}; }, "generic momentum labels are one-based"},
        {"label beyond the legs", [](EeMumu& e) { e.slots[1].external_labels = {5}; },
         "generic momentum slot 1 refers to unknown external label 5"},
        {"three components", [](EeMumu& e) { e.slots[2].component_stop = 11; },
         "generic momentum slot 2 has an invalid component range"},
        {"source on no leg", [](EeMumu& e) { e.sources[3].leg_label = 0; }, "generic source leg labels are one-based"},
    };
    test_support::expect_refusals(cases, [&](const Case& c) {
        EeMumu changed;
        c.mutate(changed);
        // Each case gets its own buffers, since a schedule kept from another case would be reused.
        EagerInputBuffers buffers;
        return fill_eager_inputs(changed.layout(), *batch, buffers);
    });
    const auto three = engine::MomentumBatch::flat(std::vector<double>(12, 1.0), 1, 3, std::nullopt);
    ASSERT_TRUE(three.has_value());
    EagerInputBuffers buffers;
    const auto r = fill_eager_inputs(process.layout(), *three, buffers);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, "eager momentum input has 3 external legs, expected 4");
}

// The tile fill against the batch-wide fill it replaces: for 1, 7 and 301
// points, tiles of 64 and of 5 points (a partial last tile), momenta with
// signed zeros, points on the beam axis and a NaN, every row a tile loads
// holds the batch-wide fill's values bit for bit, the imaginary momentum
// rows +0; rows it does not load are never written, and a group whose
// first member is not loaded still reaches its loaded member.
TEST(EagerInputs, TileFillWritesWhatTheBatchFillWritesIntoEachTile) {
    const auto bits = [](double x) { return std::bit_cast<std::uint64_t>(x); };
    EeMumu process;
    process.slots = {{{1, 2}, 0, 0, 4}, {{2, 3}, 1, 4, 8}, {{4, 1, 3}, 2, 8, 12}, {{3}, 3, 12, 16}};
    EagerInputLayout layout = process.layout();
    layout.momentum_components = 16;
    // Not loaded: source 2 (components 8..11), source 3 (12..15, the first
    // member of the group source 8 joins) and slot 3 (12..15).
    const auto value_loaded = [](std::uint64_t v) { return v < 8 || v >= 16; };
    const auto momentum_loaded = [](std::uint64_t c) { return c < 12; };
    // A cell that still holds this marker was not written. It is recognised by its exact bits,
    // which is why the comparisons go through bits().
    const double kGarbage = std::bit_cast<double>(std::uint64_t{0x7ff4dead0000beefULL});
    for (const std::uint64_t points : {1, 7, 301}) {
        std::mt19937_64 rng(points);
        std::uniform_real_distribution<double> d(-9.0, 9.0);
        std::vector<double> flat;
        for (std::uint64_t p = 0; p < points; ++p)
            for (int leg = 0; leg < 4; ++leg) {
                double x = d(rng), y = d(rng), z = d(rng);
                // With x and y zero the leg lies on the beam axis. Where p % 5 is 1 as well, first
                // at point 31, z is -0.0 too and the whole momentum vanishes.
                if (p % 7 == 3) x = leg % 2 == 0 ? 0.0 : -0.0, y = -0.0;
                if (p % 5 == 1) z = -0.0;
                double e = std::sqrt(x * x + y * y + z * z);
                // The first NaN comes at point 12, so only the 301-point batch has any. It sits on
                // label 3, which sources 4 and 5 and several momentum slots read.
                if (p % 13 == 12 && leg == 2) e = std::nan("");
                flat.insert(flat.end(), {e, x, y, z});
            }
        const auto batch = engine::MomentumBatch::flat(flat, points, 4, std::nullopt);
        ASSERT_TRUE(batch.has_value());
        EagerInputBuffers plain;
        ASSERT_TRUE(fill_eager_inputs(layout, *batch, plain).has_value());
        for (const std::uint64_t tile : {64, 5}) {
            SCOPED_TRACE(fmt::format("{} points, tiles of {}", points, tile));
            EagerInputBuffers buffers;
            EagerTileFill fill;
            const auto prepared = prepare_eager_tile_fill(layout, *batch, buffers, fill);
            // There are two answers in one: the outer value says that no error arose, the inner
            // true that the tile fill takes this batch. An inner false leaves the batch to the
            // batch-wide fill.
            ASSERT_TRUE(prepared.has_value() && *prepared);
            // This makes 2 * 36 + 2 * 16 = 104 rows of one tile each: real and imaginary values,
            // then real and imaginary momenta.
            std::vector<double> planes((2 * layout.value_components + 2 * layout.momentum_components) * tile);
            // A null pointer marks a component as not loaded. Its plane exists all the same and
            // holds the marker, so a write that strays out of a neighbouring row would show.
            std::vector<double*> rows(2 * layout.value_components + 2 * layout.momentum_components, nullptr);
            const auto row = [&](std::size_t i) { return planes.data() + i * tile; };
            const std::size_t vc = layout.value_components, mc = layout.momentum_components;
            for (std::size_t v = 0; v < vc; ++v)
                if (value_loaded(v)) rows[v] = row(v), rows[vc + v] = row(vc + v);
            for (std::size_t c = 0; c < mc; ++c)
                if (momentum_loaded(c))
                    rows[2 * vc + c] = row(2 * vc + c), rows[2 * vc + mc + c] = row(2 * vc + mc + c);
            const std::span<double* const> all(rows);
            const EagerTileTargets targets{all.subspan(0, vc), all.subspan(vc, vc), all.subspan(2 * vc, mc),
                                           all.subspan(2 * vc + mc, mc)};
            ASSERT_TRUE(eager_tile_targets_covered(fill, targets));
            for (std::uint64_t first = 0; first < points; first += tile) {
                // 301 points make four tiles of 64 and one of 45, or sixty tiles of 5 and one of a
                // single point.
                const std::uint64_t n = std::min(tile, points - first);
                // The planes serve one tile after another. Without this reset, cells beyond a
                // short last tile would still hold the results of the tile before.
                std::fill(planes.begin(), planes.end(), kGarbage);
                ASSERT_TRUE(fill_eager_tile(fill, first, n, targets));
                for (std::size_t v = 0; v < vc; ++v)
                    for (std::uint64_t t = 0; t < tile; ++t) {
                        // Cells from n up to the tile length must stay untouched; in the last tile
                        // of 64 those are points 45 to 63.
                        const bool written = value_loaded(v) && t < n;
                        const auto want =
                            written ? plain.values[v * points + first + t] : std::complex<double>(kGarbage, kGarbage);
                        ASSERT_EQ(bits(row(v)[t]), bits(want.real())) << "value " << v << " point " << first + t;
                        ASSERT_EQ(bits(row(vc + v)[t]), bits(want.imag())) << "value " << v << " point " << first + t;
                    }
                for (std::size_t c = 0; c < mc; ++c)
                    for (std::uint64_t t = 0; t < tile; ++t) {
                        const bool written = momentum_loaded(c) && t < n;
                        ASSERT_EQ(bits(row(2 * vc + c)[t]),
                                  bits(written ? plain.momenta[c * points + first + t] : kGarbage))
                            << "momentum " << c << " point " << first + t;
                        ASSERT_EQ(bits(row(2 * vc + mc + c)[t]), bits(written ? 0.0 : kGarbage));
                    }
            }
            // The tile fill writes straight into the targets and keeps only its preparation in the
            // buffers, so both batch-wide arrays stay empty.
            ASSERT_TRUE(buffers.values.empty() && buffers.momenta.empty());
        }
    }
}

// The tile fill's other two roads against the batch-wide fill: the
// points' own leg lists (the profiled evaluation's form) filled tile by
// tile, in the two timed halves, and tiles gathered from a flat batch by a
// list of points (scattered, repeated, out of order): every loaded row
// holds the batch-wide values of the tile's points bit for bit. Momenta
// hold signed zeros, points on the beam axis and a NaN.
TEST(EagerInputs, TileFillOfPointListsAndOfGatheredPoints) {
    const auto bits = [](double x) { return std::bit_cast<std::uint64_t>(x); };
    EeMumu process;
    process.slots = {{{1, 2}, 0, 0, 4}, {{2, 3}, 1, 4, 8}, {{4, 1, 3}, 2, 8, 12}, {{3}, 3, 12, 16}};
    EagerInputLayout layout = process.layout();
    layout.momentum_components = 16;
    const std::size_t vc = layout.value_components, mc = layout.momentum_components;
    // 65 points leave a last tile of a single point, 301 points one of 45.
    for (const std::uint64_t points : {1, 7, 65, 301}) {
        std::mt19937_64 rng(points + 3);
        std::uniform_real_distribution<double> d(-9.0, 9.0);
        std::vector<double> flat;
        std::vector<std::vector<FourMomentum>> lists(points);
        for (std::uint64_t p = 0; p < points; ++p)
            for (int leg = 0; leg < 4; ++leg) {
                double x = d(rng), y = d(rng), z = d(rng);
                if (p % 7 == 3) x = leg % 2 == 0 ? 0.0 : -0.0, y = -0.0;
                if (p % 5 == 1) z = -0.0;
                double e = std::sqrt(x * x + y * y + z * z);
                if (p % 13 == 12 && leg == 2) e = std::nan("");
                flat.insert(flat.end(), {e, x, y, z});
                lists[p].push_back({e, x, y, z});
            }
        const auto batch = engine::MomentumBatch::flat(flat, points, 4, std::nullopt);
        ASSERT_TRUE(batch.has_value());
        EagerInputBuffers plain;
        ASSERT_TRUE(fill_eager_inputs(layout, *batch, plain).has_value());
        constexpr std::uint64_t kTile = 64;
        std::vector<double> planes((2 * vc + 2 * mc) * kTile);
        std::vector<double*> rows(2 * vc + 2 * mc);
        // Every row has a target in this test, so the checks below need no case for components
        // that are not loaded.
        for (std::size_t i = 0; i < rows.size(); ++i) rows[i] = planes.data() + i * kTile;
        const std::span<double* const> all(rows);
        const EagerTileTargets targets{all.subspan(0, vc), all.subspan(vc, vc), all.subspan(2 * vc, mc),
                                       all.subspan(2 * vc + mc, mc)};
        // Point t of the tile is batch point `at(t)`.
        const auto expect_tile = [&](std::uint64_t n, const std::function<std::uint64_t(std::uint64_t)>& at) {
            // An ASSERT inside a lambda leaves only the lambda, so after a mismatch the
            // surrounding loops go on to the next tile.
            for (std::size_t v = 0; v < vc; ++v)
                for (std::uint64_t t = 0; t < n; ++t) {
                    const auto want = plain.values[v * points + at(t)];
                    ASSERT_EQ(bits(rows[v][t]), bits(want.real())) << "value " << v << " tile point " << t;
                    ASSERT_EQ(bits(rows[vc + v][t]), bits(want.imag())) << "value " << v << " tile point " << t;
                }
            for (std::size_t c = 0; c < mc; ++c)
                for (std::uint64_t t = 0; t < n; ++t) {
                    ASSERT_EQ(bits(rows[2 * vc + c][t]), bits(plain.momenta[c * points + at(t)]))
                        << "momentum " << c << " tile point " << t;
                    ASSERT_EQ(bits(rows[2 * vc + mc + c][t]), bits(0.0));
                }
        };
        {
            SCOPED_TRACE(fmt::format("{} points as leg lists", points));
            EagerInputBuffers buffers;
            EagerTileFill fill;
            const auto prepared = prepare_eager_tile_fill_points(layout, lists, points, buffers, fill);
            ASSERT_TRUE(prepared.has_value() && *prepared);
            ASSERT_TRUE(eager_tile_targets_covered(fill, targets));
            for (std::uint64_t first = 0; first < points; first += kTile) {
                const std::uint64_t n = std::min(kTile, points - first);
                std::fill(planes.begin(), planes.end(), -1.0);
                // The momentum half reads the legs its source half read.
                if (first == 0) {
                    // Right after the preparation no legs have been read, so the momentum half has
                    // nothing to add up and returns false.
                    ASSERT_FALSE(fill_eager_tile_momenta(fill, n, targets));
                }
                ASSERT_TRUE(fill_eager_tile_sources(fill, first, n, targets));
                // The count has to be the one the source half was given. The refused call does no
                // damage: the right count still works directly after it.
                ASSERT_FALSE(fill_eager_tile_momenta(fill, n + 1, targets));
                ASSERT_TRUE(fill_eager_tile_momenta(fill, n, targets));
                expect_tile(n, [&](std::uint64_t t) { return first + t; });
            }
            ASSERT_TRUE(buffers.values.empty() && buffers.momenta.empty());
        }
        {
            SCOPED_TRACE(fmt::format("{} points gathered", points));
            EagerInputBuffers buffers;
            EagerTileFill fill;
            const auto prepared = prepare_eager_tile_fill(layout, *batch, buffers, fill);
            ASSERT_TRUE(prepared.has_value() && *prepared);
            std::vector<std::uint64_t> order;
            // The list moves in steps of 37, with one more at every fourth, and wraps around: for
            // 301 points it begins 0, 37, 74, 111, 149 and falls back to 34 at k = 9. It has
            // points + points / 3 entries, 401 in that case, so some points must occur twice.
            for (std::uint64_t k = 0; k < points + points / 3; ++k) order.push_back((k * 37 + k / 4) % points);
            for (std::size_t first = 0; first < order.size(); first += kTile) {
                const std::size_t n = std::min<std::size_t>(kTile, order.size() - first);
                const std::span<const std::uint64_t> tile(order.data() + first, n);
                std::fill(planes.begin(), planes.end(), -1.0);
                ASSERT_TRUE(fill_eager_tile_indexed(fill, tile, targets));
                expect_tile(n, [&](std::uint64_t t) { return tile[t]; });
            }
            // The index equal to the point count is one past the end. A single bad index refuses
            // the tile, although index 0 beside it is valid.
            const std::vector<std::uint64_t> beyond{0, points};
            EXPECT_FALSE(fill_eager_tile_indexed(fill, beyond, targets));
        }
    }
    // Leg lists the fill does not take: none, fewer than asked for, a point
    // short of a leg.
    EagerInputBuffers buffers;
    EagerTileFill fill;
    std::vector<std::vector<FourMomentum>> lists(3, std::vector<FourMomentum>(4, FourMomentum{1.0, 0.0, 0.0, 1.0}));
    EXPECT_FALSE(*prepare_eager_tile_fill_points(layout, lists, 0, buffers, fill));
    EXPECT_FALSE(*prepare_eager_tile_fill_points(layout, lists, 4, buffers, fill));
    lists[1].pop_back();
    EXPECT_FALSE(*prepare_eager_tile_fill_points(layout, lists, 3, buffers, fill));
    // Point 1 is still short of a leg, but only as many lists as asked for are looked at, so a
    // request for one point is accepted.
    EXPECT_TRUE(*prepare_eager_tile_fill_points(layout, lists, 1, buffers, fill));
}

// The batches and targets the tile fill leaves to the batch-wide fill.
TEST(EagerInputs, TileFillDeclines) {
    const std::vector<double> flat(16, 1.0);
    const auto batch = engine::MomentumBatch::flat(flat, 1, 4, std::nullopt);
    ASSERT_TRUE(batch.has_value());
    const EeMumu process;
    const EagerInputLayout layout = process.layout();
    // Declining means returning false without an error, which lets the caller turn to the
    // batch-wide fill; an error does not count as declining here.
    const auto declines = [&](const EagerInputLayout& l, const engine::MomentumBatch& b) {
        EagerInputBuffers buffers;
        EagerTileFill fill;
        const auto r = prepare_eager_tile_fill(l, b, buffers, fill);
        return r.has_value() && !*r;
    };
    std::vector<std::vector<FourMomentum>> viewed(1, std::vector<FourMomentum>(4, FourMomentum{1.0, 0.0, 0.0, 1.0}));
    // A batch built from leg lists is declined even though its momenta are complete. Such lists
    // have their own entry, prepare_eager_tile_fill_points.
    EXPECT_TRUE(declines(layout, *engine::MomentumBatch::from_points(viewed, 4)));
    EXPECT_TRUE(declines(layout, *engine::MomentumBatch::flat(std::vector<double>(12, 1.0), 1, 3, std::nullopt)));
    EeMumu twice;
    // Sources 2 and 8 have opposite helicities and so belong to different groups, yet both would
    // now write components 8 to 11. The result would depend on the order of writing.
    twice.sources[8].value_slot = twice.sources[2].value_slot;  // two members of one component
    EXPECT_TRUE(declines(twice.layout(), *batch));
    EeMumu bad_slot;
    // The unknown label 5 is only declined, so its message is left to fill_eager_inputs. The leg
    // label 0 below is an error at once.
    bad_slot.slots[1].external_labels = {5};
    EXPECT_TRUE(declines(bad_slot.layout(), *batch));
    // Errors before any point are the batch-wide fill's.
    EeMumu fewer;
    fewer.sources[3].leg_label = 0;
    EagerInputBuffers buffers;
    EagerTileFill fill;
    const auto r = prepare_eager_tile_fill(fewer.layout(), *batch, buffers, fill);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, "generic source leg labels are one-based");

    // Targets the fill cannot serve: a row count other than the layout's, a
    // loaded component no source writes.
    EagerInputLayout wider = layout;
    // Components 36 to 39 now exist in the layout, but the nine sources end at 35 and none of them
    // writes there.
    wider.value_components = 40;
    ASSERT_TRUE(*prepare_eager_tile_fill(wider, *batch, buffers, fill));
    std::vector<double> plane(2 * 40 + 2 * 12);
    std::vector<double*> rows(2 * 40 + 2 * 12, nullptr);
    const std::span<double* const> all(rows);
    // All row pointers are null, so nothing is loaded and the components without a source do not
    // matter.
    EXPECT_TRUE(eager_tile_targets_covered(
        fill, {all.subspan(0, 40), all.subspan(40, 40), all.subspan(80, 12), all.subspan(92, 12)}));
    // 36 value rows do not match the layout's 40, and that alone refuses the targets although none
    // of the rows is loaded.
    EXPECT_FALSE(eager_tile_targets_covered(
        fill, {all.subspan(0, 36), all.subspan(40, 36), all.subspan(80, 12), all.subspan(92, 12)}));
    // This loads component 38, with its real part in row 38 and its imaginary part in row 40 + 38
    // = 78. The fill would leave both cells unwritten, so it must not report the targets as
    // covered.
    rows[38] = &plane[0], rows[78] = &plane[1];
    EXPECT_FALSE(eager_tile_targets_covered(
        fill, {all.subspan(0, 40), all.subspan(40, 40), all.subspan(80, 12), all.subspan(92, 12)}));
}

}  // namespace
}  // namespace corvesta::eager_plan
