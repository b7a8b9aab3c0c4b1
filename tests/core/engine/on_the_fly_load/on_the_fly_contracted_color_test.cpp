// The symmetric-group colour workspace of an on-the-fly lane: built for the
// bound colour's tile lanes only when the contraction has a symmetric-group
// Fourier plan, and installed in the lane exactly once.
#include <gtest/gtest.h>

#include <memory>

#include "core/engine/on_the_fly_lane/on_the_fly_lane.hpp"
#include "core/engine/on_the_fly_load/on_the_fly_contracted_color.hpp"
#include "core/recurrence/color/symmetric_group_fft.hpp"

namespace corvesta::on_the_fly_lane {
namespace {

// S_3 kernels over two channels: 3! = 6 colours per channel.
SymmetricGroupColorKernels s3_kernels() {
    SymmetricGroupColorKernels kernels;
    kernels.plan = std::make_shared<const SymmetricGroupFftPlan>(SymmetricGroupFftPlan::create(3).value());
    kernels.order = 6;
    kernels.channel_count = 2;
    kernels.local_group_count = 12;
    kernels.degree = 3;
    return kernels;
}

TEST(OnTheFlyContractedColorTest, WorkspaceOnlyForASymmetricGroupPlan) {
    const auto unbound = on_the_fly_symmetric_group_workspace(std::nullopt);
    ASSERT_TRUE(unbound.has_value());
    EXPECT_FALSE(unbound->has_value());

    BoundContractedColor expanded;
    expanded.lane_capacity = 8;
    const auto dense = on_the_fly_symmetric_group_workspace(expanded);
    ASSERT_TRUE(dense.has_value());
    EXPECT_FALSE(dense->has_value());

    BoundContractedColor fourier;
    fourier.lane_capacity = 8;
    fourier.contraction.transformed_kernels = s3_kernels();
    fourier.symmetric_group_lanes = 5;
    const auto built = on_the_fly_symmetric_group_workspace(fourier);
    ASSERT_TRUE(built.has_value()) << built.error().message;
    ASSERT_TRUE(built->has_value());
    EXPECT_TRUE((*built)->matches(s3_kernels()));
    EXPECT_EQ((*built)->lane_capacity(), 5u);
    EXPECT_EQ((*built)->gathered().size(), 12u * 5u);
}

TEST(OnTheFlyContractedColorTest, TheLaneTakesOneWorkspaceOnce) {
    OnTheFlyLaneState lane;
    ASSERT_TRUE(install_symmetric_group_workspace(lane, SymmetricGroupColorWorkspace::create(s3_kernels(), 4).value()));
    const Status second = install_symmetric_group_workspace(lane, SymmetricGroupColorWorkspace::create(s3_kernels(), 9).value());
    ASSERT_FALSE(second.has_value());
    EXPECT_EQ(second.error().kind, CorvestaErrorKind::Internal);
    EXPECT_EQ(second.error().message, "on-the-fly symmetric-group color workspace was installed twice");
    // The installed workspace stays in place.
    ASSERT_TRUE(lane.symmetric_group_workspace.has_value());
    EXPECT_EQ(lane.symmetric_group_workspace->lane_capacity(), 4u);
}

}  // namespace
}  // namespace corvesta::on_the_fly_lane
