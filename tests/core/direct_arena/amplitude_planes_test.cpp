/*
 * Checks how a pair of real and imaginary amplitude planes is accepted as a reduction view, and
 * which error each bad shape gives. The first tests call check_direct_amplitude_planes on spans
 * over aligned storage, varying length, pitch, active points and base address. The last goes
 * through DirectArenaWorkspace, which must be given its active point count before it can hand out
 * a view. Error texts are compared in full, so the order of the checks is part of what is tested:
 * lengths, active points, whole components, stride, then the real and the imaginary base.
 */
#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "core/direct_arena/amplitude_planes.hpp"
#include "core/direct_arena/storage.hpp"

namespace corvesta::direct_arena {
namespace {

// Two aligned planes of `n` scalars each, with room for one-value shifts.
struct PlanePair {
    DirectArenaPlane real = *allocate_direct_arena_storage(kCapacity, "real");
    DirectArenaPlane imaginary = *allocate_direct_arena_storage(kCapacity, "imaginary");
    // Shift plus length must stay within this capacity, as subspan requires. The longest plane
    // taken is 72 values, and the furthest shifted one ends at 3 + 64 = 67.
    static constexpr std::uint64_t kCapacity = 80;

    // A shift of one double moves the base by 8 bytes, so shifts of 1 to 7 break the 64-byte
    // alignment while the length stays as asked.
    std::span<const double> re(std::uint64_t n, std::uint64_t shift = 0) const {
        return real.as_slice().subspan(shift, n);
    }
    std::span<const double> im(std::uint64_t n, std::uint64_t shift = 0) const {
        return imaginary.as_slice().subspan(shift, n);
    }
};

TEST(DirectAmplitudePlanes, AcceptedShapesGiveTheirComponentCount) {
    const PlanePair planes;
    struct Case {
        std::uint64_t length;
        std::uint32_t pitch, active, components;
    };
    // The component count is length over pitch, whatever the active count: 64 / 16 = 4 for both 9
    // and 16 active points, and 72 / 8 = 9. An active count equal to the pitch is still accepted.
    for (const Case c : {Case{64, 16, 9, 4}, Case{64, 16, 16, 4}, Case{8, 8, 1, 1}, Case{72, 8, 8, 9}}) {
        SCOPED_TRACE(::testing::Message() << c.length << "/" << c.pitch << "/" << c.active);
        const auto view = check_direct_amplitude_planes(planes.re(c.length), planes.im(c.length), c.pitch, c.active);
        ASSERT_TRUE(view) << view.error().message;
        // The view refers to the caller's planes rather than to a copy, so its base pointers must
        // be the same.
        EXPECT_EQ(view->real.data(), planes.real.as_ptr());
        EXPECT_EQ(view->imaginary.data(), planes.imaginary.as_ptr());
        EXPECT_EQ(view->scalar_length, c.length);
        EXPECT_EQ(view->component_count, c.components);
        EXPECT_EQ(view->pitch, c.pitch);
        EXPECT_EQ(view->active_points, c.active);
    }
}

TEST(DirectAmplitudePlanes, RefusalsInTheirOrder) {
    const PlanePair planes;
    struct Case {
        const char* name;
        std::span<const double> real, imaginary;
        std::uint32_t pitch, active;
        std::string message;
    };
    const std::string stride = "direct amplitude point stride does not preserve per-plane alignment";
    const std::string active = "direct amplitude active point count is outside its physical pitch";
    // Several cases break more than one rule, and the message shows which check ran first. A zero
    // pitch with one active point fails as active above pitch, before any division by the pitch.
    // Length 64 with pitch 12 leaves a remainder of 4, while 48 / 12 = 4 is whole and so reaches
    // the stride check. Empty planes get the alignment message although their base was not
    // shifted.
    const Case cases[] = {
        {"lengths disagree", planes.re(64), planes.im(56), 8, 1,
         "direct amplitude real and imaginary plane lengths disagree"},
        // The length check comes before every other one, even a zero pitch.
        {"lengths disagree before pitch", planes.re(64), planes.im(56), 0, 0,
         "direct amplitude real and imaginary plane lengths disagree"},
        {"active above pitch", planes.re(64), planes.im(64), 16, 17, active},
        {"active zero", planes.re(64), planes.im(64), 16, 0, active},
        {"zero pitch", planes.re(64), planes.im(64), 0, 1, active},
        {"partial component", planes.re(64), planes.im(64), 12, 9,
         "direct amplitude reduction scalar length 64 is not a whole number of point-contiguous planes with stride 12"},
        {"pitch not a multiple of 8", planes.re(48), planes.im(48), 12, 9, stride},
        {"single-point pitch", planes.re(8), planes.im(8), 1, 1, stride},
        {"empty planes", planes.re(0), planes.im(0), 8, 1, "direct amplitude real plane base is not 64-byte aligned"},
        {"real base shifted", planes.re(64, 1), planes.im(64), 8, 8,
         "direct amplitude real plane base is not 64-byte aligned"},
        {"imaginary base shifted", planes.re(64), planes.im(64, 3), 8, 8,
         "direct amplitude imaginary plane base is not 64-byte aligned"},
        // Both bases shifted: the real plane is named first.
        {"both shifted", planes.re(64, 1), planes.im(64, 1), 8, 8,
         "direct amplitude real plane base is not 64-byte aligned"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto view = check_direct_amplitude_planes(c.real, c.imaginary, c.pitch, c.active);
        // Must stop the case here on failure, since the error may be read only when there is no
        // view.
        ASSERT_FALSE(view);
        EXPECT_EQ(view.error().kind, CorvestaErrorKind::InvalidArgument);
        EXPECT_EQ(view.error().message, c.message);
    }
}

TEST(DirectAmplitudePlanes, ComponentCountBeyondU32IsRefused) {
    // The check reads no scalar, so a view whose length names 2^32 components
    // of pitch 8 is enough to reach the count check; nothing is dereferenced.
    const PlanePair planes;
    // 2^35 scalars at pitch 8 make 2^32 components, one more than a u32 holds. The one is widened
    // to 64 bits first because shifting a 32-bit value by 32 is undefined.
    const std::uint64_t length = (std::uint64_t{1} << 32) * 8;
    const std::span<const double> real(planes.real.as_ptr(), length), imaginary(planes.imaginary.as_ptr(), length);
    const auto view = check_direct_amplitude_planes(real, imaginary, 8, 1);
    ASSERT_FALSE(view);
    EXPECT_EQ(view.error().kind, CorvestaErrorKind::InvalidArgument);
    EXPECT_EQ(view.error().message, "direct plane component count exceeds u32");
    // One component fewer, 2^32 - 1 = 4294967295, is the largest accepted count, so the two halves
    // of the test pin the limit from both sides.
    const std::span<const double> widest_real(planes.real.as_ptr(), length - 8),
        widest_imaginary(planes.imaginary.as_ptr(), length - 8);
    const auto widest = check_direct_amplitude_planes(widest_real, widest_imaginary, 8, 1);
    ASSERT_TRUE(widest) << widest.error().message;
    EXPECT_EQ(widest->component_count, 4294967295u);
}

TEST(DirectArenaWorkspace, AmplitudeReductionViewOfTheActiveTile) {
    // Three amplitude components with a capacity of 5 points: the checks below expect the pitch
    // rounded up to 8, giving 3 * 8 = 24 scalars a plane.
    auto w = DirectArenaWorkspace::create(2, 3, 5);
    ASSERT_TRUE(w);
    // Before the first tile there are no active points to reduce.
    auto before = w->amplitude_reduction_view();
    ASSERT_FALSE(before);
    EXPECT_EQ(before.error().message, "direct amplitude active point count is outside its physical pitch");

    ASSERT_TRUE(w->set_active_points(5));
    // Component 2, point 4 lies at 2 * 8 + 4 = 20. Writing it through the workspace and reading it
    // back through the view shows that both use the same layout and storage.
    w->amplitude_real().as_mut_slice()[2 * 8 + 4] = 1.5;
    w->amplitude_imaginary().as_mut_slice()[2 * 8 + 4] = -2.5;
    const auto view = w->amplitude_reduction_view();
    ASSERT_TRUE(view) << view.error().message;
    EXPECT_EQ(view->real.data(), w->amplitude_real().as_ptr());
    EXPECT_EQ(view->imaginary.data(), w->amplitude_imaginary().as_ptr());
    EXPECT_EQ(view->scalar_length, 24u);
    EXPECT_EQ(view->component_count, 3u);
    EXPECT_EQ(view->pitch, 8u);
    EXPECT_EQ(view->active_points, 5u);
    EXPECT_EQ(view->real[2 * view->pitch + 4], 1.5);
    EXPECT_EQ(view->imaginary[2 * view->pitch + 4], -2.5);

    struct Case {
        const char* name;
        std::uint32_t amplitude_components, capacity, pitch;
        std::string message;
    };
    // allocate_planes takes the pitch as given, so these layouts can be built successfully and are
    // refused only when the reduction view is asked for.
    const Case refused[] = {
        // The single-point layout keeps no per-plane alignment to reduce on.
        {"single-point layout", 3, 1, 1, "direct amplitude point stride does not preserve per-plane alignment"},
        {"no amplitude components", 0, 5, 8, "direct amplitude real plane base is not 64-byte aligned"},
    };
    for (const Case& c : refused) {
        SCOPED_TRACE(c.name);
        auto workspace = DirectArenaWorkspace::allocate_planes(1, c.amplitude_components, c.capacity, c.pitch);
        ASSERT_TRUE(workspace) << workspace.error().message;
        // One active point is within both pitches, so the active count check passes and the later
        // stride and base checks are reached.
        ASSERT_TRUE(workspace->set_active_points(1));
        const auto r = workspace->amplitude_reduction_view();
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, CorvestaErrorKind::InvalidArgument);
        EXPECT_EQ(r.error().message, c.message);
    }
}

}  // namespace
}  // namespace corvesta::direct_arena
