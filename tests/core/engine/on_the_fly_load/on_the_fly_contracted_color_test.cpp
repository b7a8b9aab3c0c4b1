// The symmetric-group colour workspace of an on-the-fly lane: built for the
// bound colour's tile lanes only when the contraction has a symmetric-group
// Fourier plan, and installed in the lane exactly once.
#include <gtest/gtest.h>

#include <limits>
#include <map>
#include <memory>
#include <new>
#include <optional>
#include <utility>
#include <vector>

#include "core/engine/on_the_fly_lane/on_the_fly_lane.hpp"
#include "core/engine/on_the_fly_load/on_the_fly_contracted_color.hpp"
#include "core/recurrence/color/symmetric_group_fft.hpp"
#include "tests/support/countdown_allocation.hpp"

namespace corvesta::on_the_fly_load {

using on_the_fly_lane::OnTheFlyLaneState;
using on_the_fly_lane::install_symmetric_group_workspace;
namespace {

// S_3 kernels over two channels: 3! = 6 colours per channel.
SymmetricGroupColorKernels s3_kernels() {
    SymmetricGroupColorKernels kernels;
    // Each call builds a new plan object, so two results of this helper have equal shapes but
    // share no plan pointer.
    kernels.plan = std::make_shared<const SymmetricGroupFftPlan>(SymmetricGroupFftPlan::create(3).value());
    kernels.order = 6;
    kernels.channel_count = 2;
    // Order times channels: 6 * 2 = 12. It has to move together with the two fields above, and the
    // gathered() size checked below is a multiple of it.
    kernels.local_group_count = 12;
    kernels.degree = 3;
    return kernels;
}

TEST(OnTheFlyContractedColorTest, WorkspaceOnlyForASymmetricGroupPlan) {
    // The answer has two layers: the Result tells whether building failed, the optional inside it
    // whether there is a workspace at all. A null binding is a success with an empty optional, so
    // both layers are checked, in that order.
    const auto unbound = on_the_fly_symmetric_group_workspace(nullptr);
    ASSERT_TRUE(unbound.has_value());
    EXPECT_FALSE(unbound->has_value());

    // The lane capacity is set but transformed_kernels is not: a nonzero capacity alone must not
    // bring a workspace into being.
    BoundContractedColor expanded;
    expanded.lane_capacity = 8;
    const auto dense = on_the_fly_symmetric_group_workspace(&expanded);
    ASSERT_TRUE(dense.has_value());
    EXPECT_FALSE(dense->has_value());

    BoundContractedColor fourier;
    fourier.lane_capacity = 8;
    fourier.contraction.transformed_kernels = s3_kernels();
    // Lane capacity 8 and tile lanes 5 differ, so the checks below tell which one sizes the
    // workspace. It is 5, giving 12 * 5 = 60 gathered entries; with equal values a mix-up would go
    // unnoticed.
    fourier.symmetric_group_lanes = 5;
    const auto built = on_the_fly_symmetric_group_workspace(&fourier);
    ASSERT_TRUE(built.has_value()) << built.error().message;
    ASSERT_TRUE(built->has_value());
    // The kernels compared here carry a plan object of their own, so matches() has to hold for
    // equal kernels and not just for the same pointer.
    EXPECT_TRUE((*built)->matches(s3_kernels()));
    EXPECT_EQ((*built)->lane_capacity(), 5u);
    EXPECT_EQ((*built)->gathered().size(), 12u * 5u);
}

TEST(OnTheFlyContractedColorTest, TheLaneTakesOneWorkspaceOnce) {
    OnTheFlyLaneState lane;
    // The capacities, 4 here and 9 in the second call, are what later shows which workspace the
    // lane holds; the kernels are equal in both.
    ASSERT_TRUE(install_symmetric_group_workspace(lane, SymmetricGroupColorWorkspace::create(s3_kernels(), 4).value()));
    const Status second =
        install_symmetric_group_workspace(lane, SymmetricGroupColorWorkspace::create(s3_kernels(), 9).value());
    // A second install is refused even though its kernels equal the first ones. Stopping here also
    // guards the reads of error() below, which need a failed status.
    ASSERT_FALSE(second.has_value());
    EXPECT_EQ(second.error().kind, CorvestaErrorKind::Internal);
    EXPECT_EQ(second.error().message, "on-the-fly symmetric-group color workspace was installed twice");
    // The installed workspace stays in place.
    ASSERT_TRUE(lane.symmetric_group_workspace.has_value());
    EXPECT_EQ(lane.symmetric_group_workspace->lane_capacity(), 4u);
}

}  // namespace
}  // namespace corvesta::on_the_fly_load

namespace corvesta::on_the_fly_load {
namespace {

// Two structural owners; with `open_lines` fundamental anchors each owner
// owns open_lines! physical sectors.
struct Owners {
    RuntimeColorContraction c;
    on_the_fly::CompactProcessSeed seed;
    std::string accuracy = "full";
    std::optional<RecurrenceColorContractionReference> reference;
    // The values built here bind for (false, 0), (false, 2) and (true, 0). The refusal tests start
    // from one of these and then break a single field, so a change here must keep all three valid.
    explicit Owners(bool convolution = false, std::uint32_t open_lines = 0) {
        c.storage = convolution ? ColorStorage::ConvolutionKernels : ColorStorage::Expanded;
        if (convolution)
            c.factorization = ContractionFactorization{{}, 1, 3, ContractionFactorizationKind::SymmetricGroupFourier};
        c.color_accuracy = PayloadColorAccuracy::Full;
        c.includes_color_factor = true;
        c.component_count = 1;
        c.group_count = c.destination_count = 2;
        // Two owners times 2! sectors makes 4 for two open lines. For 0 or 1 lines the factorial
        // is 1 and 2 sectors remain, so the helper suits open_lines up to 2; three lines would
        // need 2 * 3! = 12.
        c.sector_count = open_lines == 2 ? 4 : 2;
        // The owners repeat in blocks: sectors 0 and 1 are the first block, 2 and 3 the second, so
        // owner 0 has sectors 0 and 2 and owner 1 has 1 and 3.
        c.sector_owner_ids =
            open_lines == 2 ? std::vector<std::uint32_t>{0, 1, 0, 1} : std::vector<std::uint32_t>{0, 1};
        // Groups in reverse: group 0 feeds owner 1, group 1 owner 0.
        c.group_sector_ids = convolution ? std::vector<std::uint32_t>{1, 0} : std::vector<std::uint32_t>{0, 1};
        c.group_component_ids = {0, 0};
        // Has to agree with group_sector_ids above: group 0 takes sector 1, whose owner is 1, so
        // its destination is 1 too. Changing one of the two lists alone makes the convolution
        // binding fail.
        c.group_destination_ids = convolution ? std::vector<std::uint32_t>{1, 0} : std::vector<std::uint32_t>{0, 1};
        c.ordered_group_ids = {0, 1};
        // Each open line adds a pair of anchors, fundamental at the even index and antifundamental
        // at the odd one. open_lines = 2 gives four anchors, two of them fundamental; 0 leaves the
        // seed without anchors.
        for (std::uint32_t i = 0; i < 2 * open_lines; ++i) {
            on_the_fly::SourceAnchor a;
            a.color_role =
                i % 2 ? on_the_fly::SourceColorRole::Antifundamental : on_the_fly::SourceColorRole::Fundamental;
            seed.source_anchors.push_back(a);
        }
    }
    // Hands over the addresses of seed and reference, so this object has to live through the call.
    // The final 16 comes back as the bound lane_capacity.
    Result<BoundContractedColor> bind() {
        return bind_loaded_contracted_color(c, {"gg_gg", accuracy, &seed, 2, &reference, 16});
    }
};

TEST(OnTheFlyContractedColorTest, GroupOwnerMapKeepsTheLastGroupOfAnOwner) {
    using Map = std::map<std::uint32_t, std::uint32_t>;
    struct Case {
        const char* name;
        std::vector<std::uint32_t> owners;
        std::vector<std::uint32_t> components;
        Map expected;
    };
    // A later group overwrites the entry of its owner: for {4, 9, 4}, group 0 sets owner 4 to 0,
    // group 1 sets owner 9 to 1, and group 2 changes owner 4 to 2. With only two components the
    // third group is not counted, so owner 4 stays at 0.
    const std::vector<Case> cases = {
        {"no groups", {}, {}, {}},
        {"owners out of order", {7, 3, 5}, {0, 0, 0}, {{3, 1}, {5, 2}, {7, 0}}},
        {"repeated owner", {4, 9, 4}, {0, 0, 0}, {{4, 2}, {9, 1}}},
        {"shorter component map", {4, 9, 4}, {0, 0}, {{4, 0}, {9, 1}}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        const auto map = build_contracted_group_owner_map(k.owners, k.components);
        ASSERT_TRUE(map.has_value()) << map.error().message;
        EXPECT_EQ(*map, k.expected);
    }
    // Three good groups come first and the bad component 2 sits last, so the whole map is refused
    // and not merely cut short at the bad group.
    const std::vector<std::uint32_t> owners = {1, 2, 3, 4};
    const std::vector<std::uint32_t> components = {0, 0, 0, 2};
    const auto refused = build_contracted_group_owner_map(owners, components);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind, CorvestaErrorKind::Integrity);
    EXPECT_EQ(refused.error().message, "on-the-fly contracted group has a nonzero component");
}

TEST(OnTheFlyContractedColorTest, OwnersGiveTheDestinationOrder) {
    const auto expanded = Owners().bind();
    ASSERT_TRUE(expanded.has_value()) << expanded.error().message;
    EXPECT_EQ(expanded->destination_map, (std::vector<std::uint32_t>{0, 1}));
    EXPECT_EQ(expanded->lane_capacity, 16u);
    EXPECT_FALSE(expanded->symmetric_group_lanes.has_value());
    // Two open lines: every owner owns 2! sectors.
    const auto aliased = Owners(false, 2).bind();
    ASSERT_TRUE(aliased.has_value()) << aliased.error().message;
    // Four sectors but still two destinations: the groups name sectors 0 and 1, and the aliases 2
    // and 3 add none.
    EXPECT_EQ(aliased->destination_map, (std::vector<std::uint32_t>{0, 1}));
    // Convolution kernels: per destination the group that feeds it.
    const auto kernels = Owners(true).bind();
    ASSERT_TRUE(kernels.has_value()) << kernels.error().message;
    // The index is the destination and the value is the group: destination 0 is fed by group 1,
    // destination 1 by group 0.
    EXPECT_EQ(kernels->destination_map, (std::vector<std::uint32_t>{1, 0}));
}

TEST(OnTheFlyContractedColorTest, EachRefusalOfTheOwnerBinding) {
    struct Case {
        const char* name;
        bool convolution;
        std::uint32_t open_lines;
        // A plain function pointer, so the lambdas in the table cannot capture; an edit gets at
        // its data through the Owners argument.
        void (*edit)(Owners&);
        const char* message;
    };
    // The message tells which check has to catch the broken field. Uneven owner classes: {0, 1, 0,
    // 0} gives owner 0 three sectors and owner 1 one, where 2! each is due. Owner without group:
    // sectors 0 and 5 are distinct, yet owner 1 is left unserved. Destinations against the owners:
    // {0, 1} is complete and one-to-one but contradicts the group sectors {1, 0}.
    const std::vector<Case> cases = {
        {"lc", false, 0, [](Owners& o) { o.accuracy = "lc"; },
         "LC on-the-fly execution unexpectedly loaded contracted color"},
        {"nlc payload", false, 0, [](Owners& o) { o.c.color_accuracy = PayloadColorAccuracy::Nlc; },
         "on-the-fly contracted color payload disagrees with the compact structural owner basis"},
        {"nlc settings", false, 0, [](Owners& o) { o.accuracy = "nlc"; },
         "on-the-fly contracted color payload disagrees with the compact structural owner basis"},
        {"repeated storage", false, 0, [](Owners& o) { o.c.storage = ColorStorage::Repeated; },
         "on-the-fly contracted color payload disagrees with the compact structural owner basis"},
        {"uneven owner classes", false, 2, [](Owners& o) { o.c.sector_owner_ids = {0, 1, 0, 0}; },
         "on-the-fly contracted owner classes disagree with whole-open-line block aliases"},
        {"nonzero component", false, 0, [](Owners& o) { o.c.group_component_ids = {0, 1}; },
         "on-the-fly contracted group has a nonzero component"},
        {"one sector twice", false, 0, [](Owners& o) { o.c.group_sector_ids = {0, 0}; },
         "on-the-fly contracted groups do not cover every structural owner once"},
        {"owner without group", false, 0, [](Owners& o) { o.c.group_sector_ids = {0, 5}; },
         "on-the-fly contracted owner has no component-zero group"},
        {"expanded destinations swapped", false, 0, [](Owners& o) { o.c.group_destination_ids = {1, 0}; },
         "on-the-fly contracted destination order disagrees with the compact structural owner basis"},
        {"destination beyond the owners", true, 0, [](Owners& o) { o.c.group_destination_ids = {2, 0}; },
         "on-the-fly symmetric-group destination is outside the owner domain"},
        {"destination twice", true, 0, [](Owners& o) { o.c.group_destination_ids = {0, 0}; },
         "on-the-fly symmetric-group destination projection is not one-to-one"},
        {"destination missing", true, 0, [](Owners& o) { o.c.group_destination_ids = {0}; },
         "on-the-fly symmetric-group destination projection is incomplete"},
        {"destinations against the owners", true, 0, [](Owners& o) { o.c.group_destination_ids = {0, 1}; },
         "on-the-fly symmetric-group projection disagrees with the authenticated owner sectors"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        // A new Owners for each row, edited before bind(), keeps one row's change out of the next.
        Owners o(k.convolution, k.open_lines);
        k.edit(o);
        const auto bound = o.bind();
        // A row that binds against expectation ends the whole test, because there is no error to
        // read; the rows after it are then not run.
        ASSERT_FALSE(bound.has_value());
        EXPECT_EQ(bound.error().kind, CorvestaErrorKind::Integrity);
        EXPECT_EQ(bound.error().message, k.message);
    }
}

// Binds `o` once counting the binding's allocations, then once per
// allocation with that one refused (the payload is copied into the call with
// the allocator open); returns how many refusals escaped as exceptions.
long long refused_bindings(const Owners& o) {
    const auto attempt = [&] {
        // The order matters: the countdown is switched off with -1, the payload is copied, and the
        // saved value is put back just before the call. Otherwise the copy's own allocations would
        // use up the countdown, and a refusal there would leave the lambda as an exception and be
        // counted against the binding.
        const long long countdown = std::exchange(g_countdown, -1);
        RuntimeColorContraction copy = o.c;
        g_countdown = countdown;
        return bind_loaded_contracted_color(std::move(copy), {"gg_gg", o.accuracy, &o.seed, 2, &o.reference, 16});
    };
    long long thrown = 0;
    const auto counted = refuse_each_allocation(attempt, [&](long long k, const auto& outcome) {
        SCOPED_TRACE(k);
        // An empty outcome means that an exception left the lambda. It is counted for the caller
        // to judge, and there is no Result to look into.
        if (!outcome) {
            ++thrown;
            return;
        }
        EXPECT_FALSE(outcome->has_value());
        // EXPECT does not stop the callback, so this return keeps error() from being read on a
        // success.
        if (outcome->has_value()) return;
        EXPECT_EQ(outcome->error().kind, CorvestaErrorKind::Artifact);
        EXPECT_TRUE(outcome->error().message.starts_with("could not reserve on-the-fly contracted "))
            << outcome->error().message;
        EXPECT_TRUE(outcome->error().message.ends_with(": std::bad_alloc")) << outcome->error().message;
    });
    // The run without a refusal has to bind and to allocate at least once. With no allocation
    // there would be nothing to refuse, and a count of zero escapes would prove nothing.
    EXPECT_TRUE(counted.reference.has_value());
    EXPECT_GT(counted.allocations, 0);
    return thrown;
}

TEST(OnTheFlyContractedColorTest, ARefusedAllocationOfTheOwnerBindingIsAnError) {
    struct Case {
        const char* name;
        bool convolution;
        std::uint32_t open_lines;
    };
    const std::vector<Case> cases = {
        {"expanded storage", false, 0},
        {"two open lines", false, 2},
        {"convolution kernels", true, 0},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        EXPECT_EQ(refused_bindings(Owners(k.convolution, k.open_lines)), 0);
    }
    // The group owner map alone.
    const std::vector<std::uint32_t> owners = {4, 9, 4};
    const std::vector<std::uint32_t> components = {0, 0, 0};
    // The input vectors are built before this line, so the refused allocation is one made while
    // building the map.
    g_countdown = 0;
    // Stays empty if std::bad_alloc escapes, which the check after the catch turns into a test
    // failure.
    std::optional<Result<std::map<std::uint32_t, std::uint32_t>>> map;
    try {
        map.emplace(build_contracted_group_owner_map(owners, components));
    } catch (const std::bad_alloc&) {}
    // Switched off before the assertions, because gtest may allocate while it reports.
    g_countdown = -1;
    ASSERT_TRUE(map.has_value());
    ASSERT_FALSE(map->has_value());
    EXPECT_EQ(map->error().kind, CorvestaErrorKind::Artifact);
    EXPECT_EQ(map->error().message, "could not reserve on-the-fly contracted group owner map: std::bad_alloc");
}

}  // namespace
}  // namespace corvesta::on_the_fly_load
