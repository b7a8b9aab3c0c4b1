// The replayed amplitude gather against a naive reference: two mappings of
// random representative amplitudes routed onto four physical groups give
// the totals Σ f·Re(w·A_L·conj A_R) of the routed amplitudes (point-major
// stage outputs and component-major eager outputs alike); the resolved
// values share each group's contribution over its physical helicities and
// sum to the totals; selections that resolve to nothing give no values and
// succeed; misuse of the gather is refused with its own message.
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "core/evaluator/amplitude/color_replay_gather.hpp"
#include "tests/support/refusal_table.hpp"

namespace corvesta::amplitude {
namespace {

namespace gp = generic_plan;

// The manifest names source groups by id and physical groups by position. Mapping 0 routes source
// 9 to group 1 with factor 0.5 and source 7 to group 0 with factor 1. Mapping 1 routes source 7 to
// group 3 with factor -1 and source 9 to group 2 with factor i. Together the two mappings reach
// each of the four groups exactly once, which the gather insists on. physical() repeats these
// factors by hand, so a change here needs the same change there.
gp::GenericColorTopologyReplayAmplitudeManifest replay() {
    gp::GenericColorTopologyReplayAmplitudeManifest r;
    r.contract_version = 1;
    r.physical_group_count = 4;
    // All four groups carry the same helicity configuration. Groups 0 and 1 have reuse weight 2
    // and groups 2 and 3 have weight 1, so the resolved tests see both ways of sharing.
    for (std::int64_t j = 0; j < 4; ++j)
        r.physical_groups.push_back({j, {1, -1, 1, -1}, j % 2, {1, 2}, j < 2 ? 2.0 : 1.0});
    r.mappings.push_back({{}, {{9, 1, {0.5, 0.0}}, {7, 0, {1.0, 0.0}}}});
    r.mappings.push_back({{{1, 2}, {2, 1}}, {{7, 3, {-1.0, 0.0}}, {9, 2, {0.0, 1.0}}}});
    return r;
}

// The diagonal weights are 1, 1.5, 2 and 2.5. The cross terms join 0 with 1 and 2 with 3, so no
// term crosses between groups of different reuse weight, which the resolved gather would refuse.
// The complex weight on the pair (0, 1) makes a swapped left and right index, or a missing
// conjugate, change the total.
gp::GenericColorContractionManifest contraction() {
    gp::GenericColorContractionManifest c;
    c.supported = true;
    c.group_count = 4;
    for (std::int64_t j = 0; j < 4; ++j)
        c.entries.push_back({j, j, {1.0 + 0.5 * static_cast<double>(j), 0.0}, std::nullopt, 1.0});
    // The last value multiplies the real part. With 2, one stored entry counts for itself and its
    // conjugate mirror, since z + conj z = 2·Re z.
    c.entries.push_back({0, 1, {0.25, -0.125}, std::nullopt, 2.0});
    c.entries.push_back({2, 3, {-1.0 / 3.0, 0.0}, std::nullopt, 2.0});
    return c;
}

// Both arguments default to the accepted records. A test that edits one passes it here, and the
// edited record must still get through route validation.
AmplitudeEvaluator evaluator(const gp::GenericColorContractionManifest& c = contraction(),
                             const gp::GenericColorTopologyReplayAmplitudeManifest& r = replay()) {
    AmplitudeEvaluator e;
    e.component_count = 3;
    // Each point has three stage components. Group id 7 sums components 0 and 1, and group id 9 is
    // component 2 alone. The groups must be set before the routes are validated, because
    // validation resolves the source ids against them.
    e.coherent_groups = {{{0, 1}, {}, 7, 1.0, 1.0}, {{2}, {}, 9, 1.0, 1.0}};
    auto gather = validate_color_topology_replay_amplitude_routes(r, c, e.coherent_groups);
    EXPECT_TRUE(gather) << gather.error().message;
    e.amplitude_gather = std::move(*gather);
    return e;
}

// A fixed seed repeats the same values within a build, and the tests use a different seed for each
// vector so that the two mappings cannot be confused. The order of the two draws in one
// emplace_back is unspecified in C++, so expectations are computed from the returned vector and
// not written down as numbers.
std::vector<Complex> random_gather_amplitudes(std::uint64_t count, unsigned seed) {
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    std::vector<Complex> a;
    for (std::uint64_t i = 0; i < count; ++i) a.emplace_back(u(rng), u(rng));
    return a;
}

// Five points of three components make the 15 values that the length messages in MisuseIsRefused
// expect.
constexpr std::uint64_t kPoints = 5;

// Physical amplitudes by hand: per point, the routed group sums.
std::vector<std::array<Complex, 4>> physical(std::span<const Complex> m0, std::span<const Complex> m1) {
    // Group 2 is filled after group 3 below, but the order has no effect because each entry is
    // assigned once.
    std::vector<std::array<Complex, 4>> out(kPoints);
    for (std::uint64_t p = 0; p < kPoints; ++p) {
        // Point-major layout keeps the three components of a point together. Point 2 occupies
        // indices 6, 7 and 8, so its physical group 1 is 0.5 times m0[8].
        const auto row = [&](std::span<const Complex> a, std::uint64_t c) { return a[p * 3 + c]; };
        out[p][0] = row(m0, 0) + row(m0, 1);
        out[p][1] = 0.5 * row(m0, 2);
        out[p][3] = -(row(m1, 0) + row(m1, 1));
        out[p][2] = Complex(0.0, 1.0) * row(m1, 2);
    }
    return out;
}

// On the diagonal with a real weight this reduces to f·w·|a|². Off the diagonal the conjugate
// belongs to the right index, so exchanging l and r changes the result when w has an imaginary
// part.
double term(const std::array<Complex, 4>& a, std::uint64_t l, std::uint64_t r, Complex w, double f) {
    return f * (w * a[l] * std::conj(a[r])).real();
}

// The helper returns void because the fatal ASSERT macros need it. On success both mappings are
// gathered and the evaluator is ready to be reduced.
void run_point_major(AmplitudeEvaluator& e, std::span<const Complex> m0, std::span<const Complex> m1) {
    // The gather is sized once, before the first mapping. Both mappings then write into the same
    // scratch, each to its own two groups.
    ASSERT_TRUE(require_replay_amplitude_gather(e, kPoints));
    for (std::uint64_t m = 0; m < 2; ++m) {
        // Both mappings pass through the one amplitude_outputs buffer, so each must be replayed
        // before the next assignment overwrites it.
        e.amplitude_outputs.assign((m == 0 ? m0 : m1).begin(), (m == 0 ? m0 : m1).end());
        const Status st = replay_generic_amplitude_outputs(e, kPoints, m);
        ASSERT_TRUE(st) << st.error().message;
    }
}

TEST(ColorReplayGather, TotalsEqualTheContractionOfTheRoutedAmplitudes) {
    const auto m0 = random_gather_amplitudes(kPoints * 3, 1), m1 = random_gather_amplitudes(kPoints * 3, 2);
    const auto a = physical(m0, m1);
    AmplitudeEvaluator e = evaluator();
    run_point_major(e, m0, m1);
    std::vector<double> totals(kPoints), doubled(kPoints);
    // Reducing twice from one gather also shows that a reduction leaves the gathered amplitudes
    // intact for the next one.
    ASSERT_TRUE(reduce_replayed_amplitude_groups(e, kPoints, totals, 1.0));
    ASSERT_TRUE(reduce_replayed_amplitude_groups(e, kPoints, doubled, 2.0));
    for (std::uint64_t p = 0; p < kPoints; ++p) {
        double expected = 0.0;
        // The weight 1 + 0.5·j repeats the diagonal of contraction(), and the cross terms below
        // repeat its last two entries.
        for (std::uint64_t j = 0; j < 4; ++j) expected += term(a[p], j, j, 1.0 + 0.5 * static_cast<double>(j), 1.0);
        expected += term(a[p], 0, 1, {0.25, -0.125}, 2.0) + term(a[p], 2, 3, -1.0 / 3.0, 2.0);
        EXPECT_NEAR(totals[p], expected, 1e-13 * std::abs(expected));
        // Doubling a double is exact, so the normalisation is checked without a tolerance.
        EXPECT_EQ(doubled[p], 2.0 * totals[p]);
    }
    // This is a copy, kept to compare with the second evaluator's gather.
    const auto point_major = e.amplitude_gather->gathered;

    // The eager lane's component-major outputs gather to the same amplitudes.
    AmplitudeEvaluator eager = evaluator();
    ASSERT_TRUE(require_replay_amplitude_gather(eager, kPoints));
    for (std::uint64_t m = 0; m < 2; ++m) {
        const auto& src = m == 0 ? m0 : m1;
        // Transposes from point-major to component-major. With p = 1 and c = 2 the value moves
        // from index 1·3 + 2 = 5 to index 1 + 5·2 = 11.
        std::vector<Complex> component_major(src.size());
        for (std::uint64_t p = 0; p < kPoints; ++p)
            for (std::uint64_t c = 0; c < 3; ++c) component_major[p + kPoints * c] = src[p * 3 + c];
        const Status st = replay_eager_amplitude_outputs(eager, component_major, kPoints, m);
        ASSERT_TRUE(st) << st.error().message;
    }
    // The comparison is exact, so both lanes must sum the members and apply the factor with the
    // same rounding. A reordered sum in one lane could fail here while still being numerically
    // fine.
    EXPECT_EQ(eager.amplitude_gather->gathered, point_major);

    // The representative amplitudes alone mean nothing: the plain reductions refuse them.
    std::vector<double> plain(kPoints);
    // The evaluator has both mappings gathered at this point, so the refusal does not come from an
    // incomplete gather.
    const Status refused = reduce_generic_amplitudes(e, kPoints, plain, std::nullopt);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, kReplayedGroupsOnly);
}

// The second helicity is the first with every sign flipped. All groups of replay() carry the first
// configuration, so the second gets values only through reuse weight 2. The coefficients 1 and 3
// give uneven shares of 1/4 and 3/4, which would expose an equal split or swapped shares. The
// single contracted colour is what the resolved gather requires.
physics::ResolvedPhysics resolved_physics() {
    physics::ResolvedPhysics r;
    physics::Helicity a, b;
    a.id = "h+-";
    a.index = 0;
    a.values = {1, -1, 1, -1};
    a.coefficient = 1.0;
    b.id = "h-+";
    b.index = 1;
    b.values = {-1, 1, -1, 1};
    b.coefficient = 3.0;
    r.physics.helicities = {a, b};
    r.physics.color_components = {physics::ContractedColor{"full", 0, ""}};
    r.helicity_index_by_id = {{"h+-", 0}, {"h-+", 1}};
    r.color_index_by_id = {{"full", 0}};
    return r;
}

TEST(ColorReplayGather, ResolvedValuesShareEachGroupOverItsHelicities) {
    const auto m0 = random_gather_amplitudes(kPoints * 3, 3), m1 = random_gather_amplitudes(kPoints * 3, 4);
    const auto a = physical(m0, m1);
    AmplitudeEvaluator e = evaluator();
    run_point_major(e, m0, m1);
    const auto physics = resolved_physics();
    auto r = gather_replayed_amplitudes(2.0, e, kPoints, physics, std::nullopt, std::nullopt);
    ASSERT_TRUE(r) << r.error().message;
    ASSERT_EQ(r->helicities, (std::vector<std::uint64_t>{0, 1}));
    ASSERT_EQ(r->colors, (std::vector<std::uint64_t>{0}));
    // Values are point-major with one colour, so helicity h of point p sits at p·2 + h.
    ASSERT_EQ(r->values.size(), kPoints * 2);
    std::vector<double> totals(kPoints), resolved_totals(kPoints);
    // The normalisation 2.0 must match the one given to the resolved gather, or the two totals
    // would differ by a factor.
    ASSERT_TRUE(reduce_replayed_amplitude_groups(e, kPoints, totals, 2.0));
    ASSERT_TRUE(reduce_resolved_components(*r, resolved_totals));
    for (std::uint64_t p = 0; p < kPoints; ++p) {
        // Groups 0 and 1 (reuse weight 2) stand for both helicities in the
        // ratio 1 : 3 of their weights; groups 2 and 3 for the first only.
        const double pair01 =
            term(a[p], 0, 0, 1.0, 1.0) + term(a[p], 1, 1, 1.5, 1.0) + term(a[p], 0, 1, {0.25, -0.125}, 2.0);
        const double pair23 =
            term(a[p], 2, 2, 2.0, 1.0) + term(a[p], 3, 3, 2.5, 1.0) + term(a[p], 2, 3, -1.0 / 3.0, 2.0);
        // Helicity 0 gets a quarter of the first pair plus all of the second, and helicity 1 the
        // remaining three quarters of the first. The shares 0.25 and 0.75 add to one, which is why
        // summing over helicities restores the total.
        EXPECT_NEAR(r->values[p * 2 + 0], 2.0 * (0.25 * pair01 + pair23), 1e-13);
        EXPECT_NEAR(r->values[p * 2 + 1], 2.0 * 0.75 * pair01, 1e-13);
        EXPECT_NEAR(resolved_totals[p], totals[p], 1e-13 * std::abs(totals[p]));
    }

    // One helicity selected: its values only, at position 0.
    auto one = gather_replayed_amplitudes(2.0, e, kPoints, physics, std::set<std::string>{"h-+"}, std::nullopt);
    ASSERT_TRUE(one) << one.error().message;
    ASSERT_EQ(one->values.size(), kPoints);
    // The selected helicity keeps its 3/4 share. Selecting does not renormalise the shares over
    // the chosen helicities, so the values agree exactly with the unrestricted gather.
    for (std::uint64_t p = 0; p < kPoints; ++p) EXPECT_EQ(one->values[p], r->values[p * 2 + 1]);

    // Selections resolving to nothing: no values, zero totals, success.
    for (const auto& [name, h, c] : {std::tuple{"no helicity", IdSelection(std::set<std::string>{}), IdSelection()},
                                     std::tuple{"no colour", IdSelection(), IdSelection(std::set<std::string>{})}}) {
        SCOPED_TRACE(name);
        auto none = gather_replayed_amplitudes(2.0, e, kPoints, physics, h, c);
        ASSERT_TRUE(none) << none.error().message;
        EXPECT_TRUE(none->values.empty());
        // The point count survives an empty selection, although there are no values to derive it
        // from.
        EXPECT_EQ(none->points, kPoints);
        // The 7.0 is a marker: the reduction has to write zeros itself, since leaving the buffer
        // alone would fail the comparison.
        std::vector<double> zero(kPoints, 7.0);
        ASSERT_TRUE(reduce_resolved_components(*none, zero));
        EXPECT_EQ(zero, std::vector<double>(kPoints, 0.0));
    }
}

TEST(ColorReplayGather, MisuseIsRefused) {
    const auto m0 = random_gather_amplitudes(kPoints * 3, 5);
    const auto physics = resolved_physics();
    std::vector<double> out(kPoints);
    struct Case {
        const char* name;
        std::function<Status(AmplitudeEvaluator&)> run;
        CorvestaErrorKind kind;
        std::string message;
    };
    // Prepares an evaluator up to the point where a mapping can be replayed. Cases that need a
    // wrong size or a missing gather skip it.
    const auto fill = [&](AmplitudeEvaluator& e) {
        e.amplitude_outputs = m0;
        return require_replay_amplitude_gather(e, kPoints);
    };
    // Drops the values and keeps the error, so that the resolved gather fits the Status signature
    // of the table.
    const auto resolved = [&](AmplitudeEvaluator& e, IdSelection h, IdSelection c) -> Status {
        auto r = gather_replayed_amplitudes(1.0, e, kPoints, physics, h, c);
        if (!r) return std::unexpected(r.error());
        return {};
    };
    const auto I = CorvestaErrorKind::Integrity;
    const std::vector<Case> cases = {
        {"a mapping twice",
         [&](AmplitudeEvaluator& e) -> Status {
             CORVESTA_TRY(fill(e));
             // The first replay fills groups 0 and 1, and the second meets them already filled.
             CORVESTA_TRY(replay_generic_amplitude_outputs(e, kPoints, 0));
             return replay_generic_amplitude_outputs(e, kPoints, 0);
         },
         I, "color topology replay attempted to materialize a physical group twice"},
        {"a mapping left out",
         [&](AmplitudeEvaluator& e) -> Status {
             CORVESTA_TRY(fill(e));
             // Mapping 0 alone leaves groups 2 and 3 unfilled.
             CORVESTA_TRY(replay_generic_amplitude_outputs(e, kPoints, 0));
             return reduce_replayed_amplitude_groups(e, kPoints, out, 1.0);
         },
         I, "color topology replay did not materialize every physical amplitude group"},
        {"resolved with a mapping left out",
         [&](AmplitudeEvaluator& e) -> Status {
             CORVESTA_TRY(fill(e));
             return resolved(e, std::nullopt, std::nullopt);
         },
         I, "color topology replay did not materialize every physical amplitude group"},
        {"unknown mapping",
         [&](AmplitudeEvaluator& e) -> Status {
             CORVESTA_TRY(fill(e));
             // The mappings are numbered from zero, so 2 is the first index past the end.
             return replay_generic_amplitude_outputs(e, kPoints, 2);
         },
         I, "color topology replay requested an unknown external-label mapping"},
        {"gather sized for fewer points",
         [&](AmplitudeEvaluator& e) -> Status {
             e.amplitude_outputs = m0;
             // The outputs hold five points but the scratch holds four, so the row range is what
             // fails and not the buffer length.
             CORVESTA_TRY(require_replay_amplitude_gather(e, kPoints - 1));
             return replay_generic_amplitude_outputs(e, kPoints, 0);
         },
         I, "color topology replay target row range exceeds its physical scratch"},
        {"short stage output",
         [&](AmplitudeEvaluator& e) -> Status {
             CORVESTA_TRY(fill(e));
             e.amplitude_outputs.pop_back();
             return replay_generic_amplitude_outputs(e, kPoints, 0);
         },
         CorvestaErrorKind::InvalidArgument, "generic amplitude output buffer has length 14, expected 15"},
        {"short eager output",
         [&](AmplitudeEvaluator& e) -> Status {
             CORVESTA_TRY(fill(e));
             // Three values are enough for one point, while five points need 15.
             return replay_eager_amplitude_outputs(e, std::span<const Complex>(m0).first(3), kPoints, 0);
         },
         CorvestaErrorKind::InvalidArgument, "eager amplitude output buffer has length 3, expected 15"},
        {"no gather",
         [&](AmplitudeEvaluator& e) -> Status {
             e.amplitude_gather.reset();
             return require_replay_amplitude_gather(e, kPoints);
         },
         I, "color topology replay was requested without its amplitude gather"},
        {"shape overflow", [&](AmplitudeEvaluator& e) { return require_replay_amplitude_gather(e, UINT64_MAX / 2); },
         CorvestaErrorKind::InvalidArgument, "color topology replay physical amplitude shape overflows usize"},
        {"route edited past the stage outputs",
         [&](AmplitudeEvaluator& e) -> Status {
             CORVESTA_TRY(fill(e));
             // The routes hold the position of a source group, and its members are looked up
             // during the replay, so an edit made after validation is still noticed. Components
             // run from 0 to 2, so member 3 lies one past the row.
             e.coherent_groups[1].members = {3};
             return replay_generic_amplitude_outputs(e, kPoints, 0);
         },
         CorvestaErrorKind::Internal, "color topology replay source member index lies outside its buffer"},
        {"route edited past the physical groups",
         [&](AmplitudeEvaluator& e) -> Status {
             CORVESTA_TRY(fill(e));
             // Routes are sorted by target, so this one pointed at group 0. Valid targets end at
             // 3.
             e.amplitude_gather->mappings[0].routes[0].target = 4;
             return replay_generic_amplitude_outputs(e, kPoints, 0);
         },
         CorvestaErrorKind::Internal, "color topology replay target group index lies outside its buffer"},
    };
    test_support::expect_refusals(cases, [&](const Case& c) {
        // Cases edit the evaluator they are given, so each starts from a new one.
        AmplitudeEvaluator e = evaluator();
        return c.run(e);
    });
}

// These records pass route validation and gather normally. The faults concern how a group is
// shared over helicities and colours, so they surface only in the resolved gather.
TEST(ColorReplayGather, ResolvedRefusesWhatItCannotShare) {
    const auto m0 = random_gather_amplitudes(kPoints * 3, 6), m1 = random_gather_amplitudes(kPoints * 3, 7);
    struct Case {
        const char* name;
        std::function<void(gp::GenericColorTopologyReplayAmplitudeManifest&, gp::GenericColorContractionManifest&,
                           physics::ResolvedPhysics&)>
            edit;
        CorvestaErrorKind kind;
        const char* error;
    };
    using R = gp::GenericColorTopologyReplayAmplitudeManifest&;
    using C = gp::GenericColorContractionManifest&;
    using P = physics::ResolvedPhysics&;
    const auto A = CorvestaErrorKind::Artifact;
    // The route builder accepts a reuse weight of 1.5 because it is positive and finite, but
    // sharing does not support it. The configuration {1, 1, 1, 1} matches neither public helicity.
    // With the first coefficient at zero, groups 2 and 3 have no other helicity to take their
    // contribution. The added entry joins group 1, shared 1/4 to 3/4, with group 2, which belongs
    // wholly to the first helicity, so no single split fits the term.
    const std::vector<Case> cases = {
        {"reuse weight 1.5", [](R r, C, P) { r.physical_groups[2].helicity_weight = 1.5; }, A,
         "color topology replay has an unsupported helicity reuse weight"},
        {"helicity absent", [](R r, C, P) { r.physical_groups[3].helicities = {1, 1, 1, 1}; }, A,
         "color topology replay physical helicity is absent from public metadata"},
        {"no positive weight", [](R, C, P p) { p.physics.helicities[0].coefficient = 0.0; }, A,
         "color topology replay physical helicity has no positive weight"},
        {"term across helicity shares", [](R, C c, P) { c.entries.push_back({1, 2, {1.0, 0.0}, std::nullopt, 2.0}); },
         A, "color contraction mixes distinct replayed physical helicities"},
        {"not contracted colour",
         [](R, C, P p) { p.physics.color_components.push_back(physics::ContractedColor{"x", 1, ""}); }, A,
         "color topology replay resolved reduction requires contracted color"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = replay();
        auto k = contraction();
        auto p = resolved_physics();
        // The edits come before the evaluator is built, because it takes its gather from the
        // edited manifest and contraction.
        c.edit(r, k, p);
        AmplitudeEvaluator e = evaluator(k, r);
        run_point_major(e, m0, m1);
        auto out = gather_replayed_amplitudes(1.0, e, kPoints, p, std::nullopt, std::nullopt);
        ASSERT_FALSE(out);
        EXPECT_EQ(out.error().kind, c.kind);
        EXPECT_EQ(out.error().message, c.error);
    }
    // A reuse weight of 2 on an all-zero configuration stands for itself once.
    auto r = replay();
    // Flipping the signs of an all-zero configuration gives the same configuration, so the weight
    // 2 must not count it twice or look for a partner.
    for (auto& g : r.physical_groups) g.helicities = {0, 0, 0, 0};
    auto p = resolved_physics();
    // The first public helicity has to be all-zero as well, or the groups would be refused as
    // absent from the metadata.
    p.physics.helicities[0].values = {0, 0, 0, 0};
    AmplitudeEvaluator e = evaluator(contraction(), r);
    run_point_major(e, m0, m1);
    auto out = gather_replayed_amplitudes(1.0, e, kPoints, p, std::nullopt, std::nullopt);
    ASSERT_TRUE(out) << out.error().message;
    std::vector<double> totals(kPoints);
    ASSERT_TRUE(reduce_replayed_amplitude_groups(e, kPoints, totals, 1.0));
    for (std::uint64_t q = 0; q < kPoints; ++q) {
        // The whole total lands on the first helicity. The second matches no group and stays
        // exactly zero.
        EXPECT_NEAR(out->values[q * 2], totals[q], 1e-13 * std::abs(totals[q]));
        EXPECT_EQ(out->values[q * 2 + 1], 0.0);
    }
}

}  // namespace
}  // namespace corvesta::amplitude
