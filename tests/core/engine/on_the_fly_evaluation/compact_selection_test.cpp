// The compact-ordinal road of the per-point selectors: whole-call ids become
// sorted public ordinals (through an alias too), and its refusals, none of
// which a Python call reaches: the facade refuses a runtime of another lane
// before any lane work, and a contracted lane, whose colour axis is the
// contraction, names no colour ordinal.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/engine/native_runtime.hpp"
#include "core/engine/native_runtime_writer.hpp"
#include "core/engine/on_the_fly_evaluation/lc_evaluation.hpp"
#include "core/engine/on_the_fly_evaluation/lc_preparation.hpp"
#include "core/recurrence/on_the_fly/lc_ordinals.hpp"
#include "tests/core/engine/stand_in_lane.hpp"
#include "tests/core/recurrence/on_the_fly/seed_fixture.hpp"

namespace corvesta::on_the_fly_evaluation {

using on_the_fly_lane::OnTheFlyLaneState;
namespace {

namespace otf = on_the_fly;
using engine::CompactSelectorOrdinals;
using engine::IdSet;
using Ordinals = std::optional<std::vector<std::uint64_t>>;

// The shared seed of both tests: four gluons whose public colour is bound to six flows with
// ordinals 0 to 5. The check is an EXPECT because gtest's ASSERT macros return void and cannot
// stand in a function that returns a value.
otf::LcSelectorDomain four_gluons() {
    const otf::CompactProcessSeed seed = otf::test_fixture::make_seed({"GGGG", {}, {}, {}, {}});
    auto domain = otf::bind_lc_public_color(seed, {});
    EXPECT_TRUE(domain.has_value()) << domain.error().message;
    return *domain;
}

// Reduces results with different value types to one optional error, so that unrelated calls can
// sit in the same column of a table. An empty optional means the call succeeded, which the refusal
// loop reports as a failure under the case's name.
template <class R>
std::optional<CorvestaError> error_of(const R& result) {
    if (result) return std::nullopt;
    return result.error();
}

// Expected helicity ordinals read the signs as binary digits, first leg most significant and +1 as
// one: -1,-1,-1,+1 is 0001 = 1, -1,+1,+1,-1 is 0110 = 6 and four plus signs are 15. Flows keep leg
// 1 in front and count the orders of the other three lexicographically, from 1,2,3,4 = 0 to
// 1,4,3,2 = 5.
TEST(CompactSelectionTest, WholeCallIdsBecomeSortedPublicOrdinals) {
    const otf::LcSelectorDomain domain = four_gluons();
    // The alias swaps the first two legs. A flow id given through it therefore has labels 1 and 2
    // exchanged before it is looked up: flow:2,1,3,4 becomes 1,2,3,4, ordinal 0, and flow:2,3,4,1
    // becomes 1,3,4,2, ordinal 3.
    const auto aliased = otf::map_artifact_alias_permutation(domain, std::vector<std::uint64_t>{1, 0, 2, 3});
    ASSERT_TRUE(aliased.has_value()) << aliased.error().message;
    struct Case {
        const char* name;
        const otf::LcSelectorDomain* domain;
        bool contracted;
        std::optional<IdSet> helicities;
        std::optional<IdSet> colors;
        // No value here means that the axis was not restricted, which differs from an empty list
        // of ordinals. The resolver has to hand that distinction through unchanged.
        Ordinals helicity_ordinals;
        Ordinals color_ordinals;
    };
    // The ids of the first and third rows are written in the reverse of their ordinal order, so a
    // resolver that kept the order of writing would not give the ascending lists expected here.
    // The contracted row selects helicities only, as a colour selection would be refused on that
    // lane.
    const std::vector<Case> cases = {
        {"both axes", &domain, false, IdSet{"h:+1,+1,+1,+1", "h:-1,-1,-1,+1"}, IdSet{"flow:1,4,3,2", "flow:1,2,3,4"},
         Ordinals{{1, 15}}, Ordinals{{0, 5}}},
        {"whole axes", &domain, false, std::nullopt, std::nullopt, std::nullopt, std::nullopt},
        {"flows named through the alias", &*aliased, false, std::nullopt, IdSet{"flow:2,3,4,1", "flow:2,1,3,4"},
         std::nullopt, Ordinals{{0, 3}}},
        {"contracted helicities", &domain, true, IdSet{"h:-1,+1,+1,-1"}, std::nullopt, Ordinals{{6}}, std::nullopt},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        // The resolver takes nullable pointers, so an unrestricted axis is passed as null and not
        // as an empty set.
        const auto got = resolve_on_the_fly_compact_ordinals(
            *k.domain, k.contracted, k.helicities ? &*k.helicities : nullptr, k.colors ? &*k.colors : nullptr);
        ASSERT_TRUE(got.has_value()) << got.error().message;
        EXPECT_EQ(got->helicities, k.helicity_ordinals);
        EXPECT_EQ(got->colors, k.color_ordinals);
    }
}

TEST(CompactSelectionTest, RefusalsOfTheCompactRoad) {
    // A compiled runtime and one that claims the on-the-fly lane without its
    // entry points; both carry the stand-in lane, which must never be asked.
    engine::NativeRuntime compiled, foreign;
    // The execution lane is set directly through the writer, so the second runtime can claim the
    // on-the-fly lane without being prepared for it. Both must give the same message, which shows
    // that the claimed lane kind alone is not enough to pass.
    engine::NativeRuntimeWriter(compiled).lane() = engine::ExecutionLane::Compiled;
    engine::NativeRuntimeWriter(foreign).lane() = engine::ExecutionLane::OnTheFly;
    engine::testing::StandInLane* stand_ins[2] = {};
    std::size_t n = 0;
    for (engine::NativeRuntime* rt : {&compiled, &foreign}) {
        // Two legs and a two by two physics table agree with the batch below, so the calls are not
        // turned away for a mismatched shape before they reach the lane check.
        engine::NativeRuntimeWriter(*rt).external_leg_count() = 2;
        engine::NativeRuntimeWriter(*rt).resolved_physics() = engine::testing::stand_in_physics(2, 2);
        stand_ins[n++] = &engine::testing::install_stand_in_lane(*rt);
    }
    // One point of two legs with four components each, hence eight numbers. The values are
    // irrelevant because no kernel may run.
    const std::vector<double> momenta(8, 1.0);
    const auto batch = engine::MomentumBatch::flat(momenta, 1, 2, std::nullopt);
    ASSERT_TRUE(batch.has_value()) << batch.error().message;
    const std::vector<std::vector<engine::FourMomentum>> rows(1, std::vector<engine::FourMomentum>(2));
    std::vector<double> out(1, 0.0);
    const IdSet helicity{"h0"};

    // A contracted lane of four gluons' six structural colours.
    const otf::LcSelectorDomain domain = four_gluons();
    // A default lane has no pending or retained state, so anything found in it at the end must
    // have come from the refused calls.
    OnTheFlyLaneState lane;
    const OnTheFlyLcContext context{&lane, nullptr, &domain};
    const RuntimeColorContraction contraction;
    // One destination for each of the six flows that four gluons have, 3! orders of the last three
    // legs, so that the contraction's shape agrees with the domain.
    const std::vector<std::uint32_t> destinations = {0, 1, 2, 3, 4, 5};
    const OnTheFlyContractedContext contracted{&contraction, destinations, 4};
    // Helicities are left unrestricted and a single colour ordinal is named. Ordinal 0 would be
    // valid on an uncontracted lane, so the refusal can only come from naming a colour at all.
    const CompactSelectorOrdinals one_flow{std::nullopt, std::vector<std::uint64_t>{0}};
    const IdSet flow{"flow:1,2,3,4"};

    const std::string counts = "compact selector counts require an on-the-fly execution lane";
    const std::string ordinals = "compact selector ordinals require an on-the-fly execution lane";
    const std::string per_point = "on-the-fly contracted color does not expose per-point color ordinals";
    // The initializers run all the calls before the first assertion. A call that wrongly succeeds
    // leaves its error empty and is caught by the ASSERT in the loop.
    const struct {
        const char* name;
        std::optional<CorvestaError> error;
        CorvestaErrorKind kind;
        std::string message;
    } cases[] = {
        {"counts of a compiled runtime", error_of(engine::compact_selector_counts(compiled)),
         CorvestaErrorKind::Internal, counts},
        {"counts of a lane without the compact road", error_of(engine::compact_selector_counts(foreign)),
         CorvestaErrorKind::Internal, counts},
        {"ordinals of a compiled runtime",
         error_of(engine::resolve_compact_selector_ordinals(compiled, &helicity, nullptr)), CorvestaErrorKind::Internal,
         ordinals},
        {"ordinals of a lane without the compact road",
         error_of(engine::resolve_compact_selector_ordinals(foreign, nullptr, nullptr)), CorvestaErrorKind::Internal,
         ordinals},
        {"compact total of a compiled runtime",
         error_of(engine::evaluate_on_the_fly_compact_total(compiled, *batch, {}, out)), CorvestaErrorKind::Internal,
         ordinals},
        {"compact total of a lane without the compact road",
         error_of(engine::evaluate_on_the_fly_compact_total(foreign, *batch, {}, out)), CorvestaErrorKind::Internal,
         ordinals},
        {"profiled compact total of a compiled runtime",
         error_of(engine::profile_on_the_fly_compact_total(compiled, rows, {})), CorvestaErrorKind::Internal, ordinals},
        {"colour ordinals begun on a contracted lane",
         error_of(begin_on_the_fly_compact_selection(context, &contracted, one_flow, 1)), CorvestaErrorKind::Selector,
         per_point},
        {"colour ordinals totalled on a contracted lane",
         error_of(evaluate_on_the_fly_compact_lane_total(context, &contracted, compiled, *batch, one_flow, out)),
         CorvestaErrorKind::Selector, per_point},
        {"colour ordinals profiled on a contracted lane",
         error_of(profile_on_the_fly_compact_lane_total(context, &contracted, compiled, *batch, one_flow, out)),
         CorvestaErrorKind::Selector, per_point},
        {"colour ids resolved on a contracted lane",
         error_of(resolve_on_the_fly_compact_ordinals(domain, true, nullptr, &flow)), CorvestaErrorKind::Selector,
         "on-the-fly contracted color does not expose color selector ordinals"},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(c.error.has_value()) << c.name;
        // Kind and message are compared separately: a runtime of the wrong lane is an Internal
        // error, while a colour selection on a contracted lane is a Selector error, the kind that
        // concerns the caller's choice.
        EXPECT_EQ(c.error->kind, c.kind) << c.name;
        EXPECT_EQ(c.error->message, c.message) << c.name;
    }
    // An empty log shows that the lane check came before any dispatch, for the compiled runtime as
    // well as for the one that only claims the lane.
    for (const engine::testing::StandInLane* stand_in : stand_ins) EXPECT_TRUE(stand_in->calls.empty());
    // The refused total left nothing pending and nothing selected.
    EXPECT_FALSE(lane.selections.pending.has_value());
    // A selection recorded before the refusal would name a family that was never run, so both the
    // pending and the retained side must still be empty.
    EXPECT_TRUE(lane.selections.retained.empty());
    EXPECT_FALSE(lane.lc.pending.has_value());
}

}  // namespace
}  // namespace corvesta::on_the_fly_evaluation
