/*
 * Tests the aligned planes of doubles that hold currents, amplitudes and momenta, from single
 * allocations up to the views built over them. A workspace is created from component counts and a
 * tile capacity, rounds that capacity up to its pitch, and gives out a view once an active point
 * count has been set. The view tests describe planes over plain buffers and over owning
 * structures, and check lengths, pitch, alignment and overlap. Refusals are compared by kind and
 * message text, so rewording an error breaks these tests.
 */
#include <algorithm>
#include <cstdint>
#include <span>
#include <string>

#include <gtest/gtest.h>

#ifdef __GLIBC__
#include <malloc.h>
#endif

#include "core/direct_arena/abi.hpp"
#include "core/direct_arena/storage.hpp"

namespace corvesta::direct_arena {
namespace {

void expect_error(const CorvestaError& e, CorvestaErrorKind kind, const std::string& message) {
    EXPECT_EQ(e.kind, kind);
    EXPECT_EQ(e.message, message);
}

TEST(DirectArenaPlane, WindowIsAlignedAndZeroed) {
    for (std::uint64_t n : {1u, 7u, 8u, 800u}) {
        SCOPED_TRACE(n);
        auto plane = allocate_direct_arena_storage(n, "test");
        ASSERT_TRUE(plane) << plane.error().message;
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(plane->as_ptr()) % 64, 0u);
        EXPECT_EQ(plane->len(), n);
        // Eight doubles fill 64 bytes, so an offset of at most 7 values is enough to reach the
        // next boundary.
        EXPECT_LE(plane->start(), 7u);
        for (double v : plane->as_slice()) EXPECT_EQ(v, 0.0);
    }
    // A length of zero succeeds with a null pointer, so success alone does not mean there is an
    // address to read.
    auto empty = allocate_direct_arena_storage(0, "test");
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->as_ptr(), nullptr);
    EXPECT_EQ(empty->start(), 0u);
}

// Windows of a megabyte and more (a g g -> g g g tile's current planes
// are 4 MB each), around the block size from which the storage is placed
// on huge pages: zeroed, aligned and whole, also when the allocator hands
// back memory a released window had filled. glibc maps blocks this large
// afresh, zero already, unless told to keep them on its heap, where a
// released block is handed out again as it was left (and not given back to
// the system); the settings hold for the rest of this program. A
// sanitizer's allocator ignores them and fills the start of a fresh
// block with garbage itself.
TEST(DirectArenaPlane, LargeWindowsAreZeroedAlsoInReusedMemory) {
#ifdef __GLIBC__
    (void)mallopt(M_MMAP_THRESHOLD, 32 << 20);
    (void)mallopt(M_TRIM_THRESHOLD, 256 << 20);
#endif
    // 2 MiB hold 262144 doubles. The lengths below are half of that, one whose block stays a
    // single value short of 2 MiB once the slack is added, one whose block reaches it exactly, and
    // two beyond it.
    constexpr std::uint64_t kHugePageValues = (std::uint64_t{2} << 20) / sizeof(double);
    for (std::uint64_t n : {kHugePageValues / 2, kHugePageValues - kPlaneSlackValues - 1,
                            kHugePageValues - kPlaneSlackValues, kHugePageValues + 1, 3 * kHugePageValues + 5}) {
        SCOPED_TRACE(n);
        // The plane is filled with -1.5 and released at the end of the round, so the second round,
        // asking for the same length, can receive that very block with its old contents.
        for (int round = 0; round < 2; ++round) {
            auto plane = allocate_direct_arena_storage(n, "test");
            ASSERT_TRUE(plane) << plane.error().message;
            EXPECT_EQ(reinterpret_cast<std::uintptr_t>(plane->as_ptr()) % 64, 0u);
            EXPECT_EQ(plane->len(), n);
            EXPECT_LE(plane->start(), 7u);
            std::span<double> values = plane->as_mut_slice();
            const auto nonzero = std::find_if(values.begin(), values.end(), [](double v) { return v != 0.0; });
            EXPECT_EQ(nonzero, values.end()) << "round " << round << ": value " << (nonzero - values.begin());
            // Every value writable; the next round's window may reuse them.
            std::fill(values.begin(), values.end(), -1.5);
            EXPECT_EQ(values.back(), -1.5);
        }
    }
}

// A window placed lines into its block (as a workspace's large imaginary
// planes are) is aligned, zeroed and writable to its last value, small or on
// huge pages, also in memory a released window had filled.
TEST(DirectArenaPlane, SkippedWindowsAreAlignedZeroedAndWhole) {
    constexpr std::uint64_t kHugePageValues = (std::uint64_t{2} << 20) / sizeof(double);
    for (const std::uint64_t skip : {std::uint64_t{1}, kImaginarySkipLines}) {
        for (std::uint64_t n : {1u, 9u, 1000u}) {
            // One line is 8 values, so the second base plus slack and skip comes to exactly 2 MiB,
            // and the n values on top carry the block just past it.
            for (const std::uint64_t base : {std::uint64_t{0}, kHugePageValues - kPlaneSlackValues - 8 * skip}) {
                SCOPED_TRACE(std::to_string(skip) + " lines, " + std::to_string(base + n) + " values");
                for (int round = 0; round < 2; ++round) {
                    auto plane = allocate_direct_arena_storage(base + n, "test", skip);
                    ASSERT_TRUE(plane) << plane.error().message;
                    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(plane->as_ptr()) % 64, 0u);
                    EXPECT_EQ(plane->len(), base + n);
                    std::span<double> values = plane->as_mut_slice();
                    EXPECT_EQ(std::find_if(values.begin(), values.end(), [](double v) { return v != 0.0; }),
                              values.end());
                    std::fill(values.begin(), values.end(), -1.5);
                    EXPECT_EQ(values.back(), -1.5);
                }
            }
        }
    }
    // The skip is counted in lines of 8 values, and 2^61 lines times 8 no longer fit in 64 bits.
    expect_error(allocate_direct_arena_storage(8, "x", UINT64_MAX / 8 + 1).error(), CorvestaErrorKind::InvalidArgument,
                 "x arena length overflows usize");
    // Here the skip is small, but its 64 values and 7 of slack carry the sum one past the largest
    // 64-bit number. Without the skip this length would pass the overflow check.
    expect_error(allocate_direct_arena_storage(UINT64_MAX - 70, "x", 8).error(), CorvestaErrorKind::InvalidArgument,
                 "x arena length overflows usize");
}

// The real and imaginary part of one component, read and written
// together by every kernel, never share cache sets in a workspace whose
// planes are large: their addresses differ modulo a way of either cache
// (4 KiB of the first level's, 64 KiB of the second's), at g g -> g g g
// size (7822 components of a 64-point pitch) and at the smallest skipped
// size, for current and amplitude planes alike.
TEST(DirectArenaWorkspace, LargePlanesKeepAComponentsPartsInDifferentCacheSets) {
    for (const std::uint32_t components : {7822u, 128u}) {
        SCOPED_TRACE(components);
        auto w = DirectArenaWorkspace::create(components, components, 64);
        ASSERT_TRUE(w) << w.error().message;
        // Comparing the two start addresses is enough, because a component sits at the same offset
        // in both planes. The unsigned difference wraps when the imaginary plane lies higher, yet
        // the remainder still tells whether they differ, since the way is a power of two.
        const auto apart = [](const DirectArenaPlane& re, const DirectArenaPlane& im, std::uint64_t way) {
            return (reinterpret_cast<std::uintptr_t>(re.as_ptr()) - reinterpret_cast<std::uintptr_t>(im.as_ptr())) %
                       way !=
                   0;
        };
        for (const std::uint64_t way : {std::uint64_t{4} << 10, std::uint64_t{64} << 10}) {
            EXPECT_TRUE(apart(w->current_real(), w->current_imaginary(), way)) << way;
            EXPECT_TRUE(apart(w->amplitude_real(), w->amplitude_imaginary(), way)) << way;
        }
        // Four planes with their slack at 8 bytes a value: for 128 components 4 * (8192 + 7) * 8 =
        // 262368. The lines skipped in front of a plane have no term in this total.
        EXPECT_EQ(w->allocated_bytes(), 4 * (std::uint64_t{components} * 64 + kPlaneSlackValues) * 8);
    }
}

TEST(DirectArenaPlane, HugeLengthsFail) {
    // With 7 values of slack, UINT64_MAX - 6 wraps to zero and is caught as an overflow. One value
    // less just fits in 64 bits, gets past that check and fails at the allocation itself, which is
    // why the kind changes to Internal.
    expect_error(allocate_direct_arena_storage(UINT64_MAX - 6, "x").error(), CorvestaErrorKind::InvalidArgument,
                 "x arena length overflows usize");
    const auto e = allocate_direct_arena_storage(UINT64_MAX - 7, "x").error();
    EXPECT_EQ(e.kind, CorvestaErrorKind::Internal);
    EXPECT_TRUE(e.message.starts_with("could not allocate Direct-Arena x storage: ")) << e.message;
}

TEST(DirectArenaPlane, ComponentRanges) {
    EXPECT_EQ(*direct_plane_component_count(800, 8), 100u);
    // Ranges count values and exclude their end: components 98 and 99 at a stride of 8 cover 98 *
    // 8 = 784 up to 800. A third one would end at component 101 where the plane holds 100.
    EXPECT_EQ(*direct_plane_component_range(800, 8, 98, 2, "p"), (DirectPlaneValueRange{784, 800}));
    expect_error(direct_plane_component_range(800, 8, 98, 3, "p").error(), CorvestaErrorKind::InvalidArgument,
                 "direct p component range 98..101 is out of bounds");
    expect_error(direct_plane_component_range(800, 8, 4294967295u, 1, "p").error(), CorvestaErrorKind::InvalidArgument,
                 "direct p component range overflows u32");
}

TEST(DirectArenaWorkspace, PitchAndAccounting) {
    struct Case {
        std::uint32_t capacity, pitch;
    };
    // The pitch is the capacity rounded up to a multiple of 8, so 9 gives 16. The largest such
    // multiple in u32 is 4294967288; with zero components it needs no storage, so it can be tried
    // here. One point more would round up to 2^32 and is refused below.
    for (const Case c : {Case{1, 8}, Case{8, 8}, Case{9, 16}, Case{4294967288u, 4294967288u}}) {
        SCOPED_TRACE(c.capacity);
        auto w = DirectArenaWorkspace::create(0, 0, c.capacity);
        ASSERT_TRUE(w) << w.error().message;
        EXPECT_EQ(w->pitch(), c.pitch);
        EXPECT_EQ(w->allocation_requests(), 0u);
        EXPECT_EQ(w->allocated_bytes(), 0u);
    }
    expect_error(DirectArenaWorkspace::create(1, 1, 4294967289u).error(), CorvestaErrorKind::InvalidArgument,
                 "aligned Direct-Arena point stride exceeds u32");
    expect_error(DirectArenaWorkspace::create(1, 1, 0).error(), CorvestaErrorKind::InvalidArgument,
                 "Direct-Arena workspace tile capacity must be positive");

    // Capacity 5 gives pitch 8, so two current components take 16 values and three amplitude
    // components 24. With 7 values of slack in each plane that is 2 * 23 + 2 * 31 = 108 doubles,
    // or 864 bytes.
    auto w = DirectArenaWorkspace::create(2, 3, 5);
    ASSERT_TRUE(w);
    EXPECT_EQ(w->pitch(), 8u);
    EXPECT_EQ(w->current_real().len(), 16u);
    EXPECT_EQ(w->amplitude_imaginary().len(), 24u);
    EXPECT_EQ(w->allocation_requests(), 4u);
    EXPECT_EQ(w->allocated_bytes(), 864u);
    EXPECT_EQ(w->active_points(), 0u);

    // A new workspace has no active points, so set_active_points has to succeed before a view can
    // be taken.
    expect_error(active_tile_view(*w).error(), CorvestaErrorKind::InvalidArgument,
                 "Direct-Arena workspace view requires an active tile");
    expect_error(w->set_active_points(0).error(), CorvestaErrorKind::InvalidArgument,
                 "Direct-Arena workspace point count 0 is outside 1..=5");
    // Six points would fit the pitch of 8, but the limit is the capacity that was asked for.
    expect_error(w->set_active_points(6).error(), CorvestaErrorKind::InvalidArgument,
                 "Direct-Arena workspace point count 6 is outside 1..=5");
    ASSERT_TRUE(w->set_active_points(5));
    auto view = active_tile_view(*w);
    ASSERT_TRUE(view) << view.error().message;
    EXPECT_EQ(view->pitch, 8u);
}

TEST(ClearSplitPlaneRange, ClearsOnlyTheActivePrefix) {
    std::vector<double> re(32, 1.0), im(32, 2.0);
    // Of four components with pitch 8, components 1 to 3 are cleared for 5 active points.
    // Component 0 and the padding values 5 to 7 of each row have to keep their old contents.
    ASSERT_TRUE(clear_split_plane_range(re, im, 4, 8, 5, 1, 3, "amplitude arena"));
    for (std::size_t i = 0; i < 32; ++i) {
        SCOPED_TRACE(i);
        const bool cleared = i >= 8 && i % 8 < 5;
        EXPECT_EQ(re[i], cleared ? 0.0 : 1.0);
        EXPECT_EQ(im[i], cleared ? 0.0 : 2.0);
    }
    struct Bad {
        std::uint32_t active, first, count;
        std::size_t len;
        const char* message;
    };
    for (const Bad b :
         {Bad{9, 0, 1, 32, "direct amplitude arena clear requires an active count within its physical pitch"},
          Bad{5, 0, 0, 32, "direct amplitude arena clear range must contain a component"},
          Bad{5, 0, 1, 31, "direct amplitude arena split storage has an inconsistent length"},
          Bad{5, 2, 3, 32, "direct amplitude arena clear range is out of bounds"}}) {
        SCOPED_TRACE(b.message);
        std::vector<double> r(b.len, 1.0), i(32, 1.0);
        expect_error(clear_split_plane_range(r, i, 4, 8, b.active, b.first, b.count, "amplitude arena").error(),
                     CorvestaErrorKind::InvalidArgument, b.message);
        // A refused call has to leave the data as it was, so the arguments must be checked before
        // the first write.
        for (double v : r) EXPECT_EQ(v, 1.0);
    }
}

TEST(DirectArenaViews, AbiPlaneChecks) {
    alignas(64) static double buffer[512];
    double* b = buffer;
    const auto check = [](DirectArenaAbiPlanes p) { return bind_direct_arena_abi_planes(p); };
    EXPECT_TRUE(check({nullptr, nullptr, 0, nullptr, nullptr, 0, 3}));
    expect_error(check({nullptr, nullptr, 0, nullptr, nullptr, 0, 0}).error(), CorvestaErrorKind::InvalidArgument,
                 "direct current arena point stride must be positive");
    EXPECT_TRUE(check({b, b + 1, 1, b + 2, b + 3, 1, 1}).error().message.ends_with("64-byte aligned"));
    // Four doubles are 32 bytes, so every second component would start off a 64-byte boundary.
    expect_error(check({b, b + 64, 16, b + 128, b + 192, 16, 4}).error(), CorvestaErrorKind::InvalidArgument,
                 "direct arena point stride does not preserve 64-byte plane alignment");
    EXPECT_TRUE(check({b, b + 64, 16, b + 128, b + 192, 16, 16}));
    expect_error(
        check({b, b + 64, 20, b + 128, b + 192, 16, 8}).error(), CorvestaErrorKind::InvalidArgument,
        "direct current arena scalar length 20 is not a whole number of point-contiguous planes with stride 8");
    // Amplitude real exactly where current imaginary ends passes; eight scalars earlier overlaps.
    EXPECT_TRUE(check({b, b + 16, 16, b + 32, b + 64, 16, 8}));
    expect_error(check({b, b + 16, 16, b + 24, b + 64, 16, 8}).error(), CorvestaErrorKind::InvalidArgument,
                 "direct current imaginary and amplitude real ranges overlap");

    // The four planes fill values 0 to 64 and the momenta 128 to 288, since 5 * 4 * 8 = 160. The
    // refusals below each change one part of this valid setup.
    const DirectArenaAbiPlanes abi{b, b + 16, 16, b + 32, b + 48, 16, 8};
    const DirectMomentumView momentum{b + 128, 160, 5, 4, 8};
    const DirectSplitScalars none{};
    // Parameters need no 64-byte alignment, as the odd offset 301 shows.
    EXPECT_TRUE(bind_direct_arena_view(abi, momentum, {b + 301, b + 305, 3}, none));
    expect_error(bind_direct_arena_view(abi, {b + 128, 152, 5, 4, 8}, none, none).error(),
                 CorvestaErrorKind::InvalidArgument,
                 "direct momentum view requires exactly 160 scalars but exposes 152");
    // Factor values 60 and 61 fall into the imaginary amplitudes at 48 to 64. Writing those
    // amplitudes would change an input that is meant to be read only.
    expect_error(bind_direct_arena_view(abi, momentum, none, {b + 60, b + 400, 2}).error(),
                 CorvestaErrorKind::InvalidArgument,
                 "mutable direct amplitude imaginary range overlaps read-only direct factor real range");
    expect_error(bind_direct_arena_view({b, b + 32, 32, b + 64, b + 96, 32, 16}, momentum, none, none).error(),
                 CorvestaErrorKind::InvalidArgument, "direct arena pitch 16 does not match momentum pitch 8");
}

TEST(DirectArenaViews, NinePlaneOwners) {
    DirectArenaStorage storage;
    const auto plane = [](std::uint64_t n) { return *allocate_direct_arena_storage(n, "test"); };
    storage.current_real = plane(16);
    storage.current_imaginary = plane(16);
    storage.amplitude_real = plane(8);
    storage.amplitude_imaginary = plane(8);
    storage.momentum = plane(5 * 4 * 8);
    storage.parameter_real = plane(3);
    storage.parameter_imaginary = plane(3);
    storage.factor_real = plane(1);
    storage.factor_imaginary = plane(1);
    storage.momentum_form_count = 5;
    storage.lorentz_component_count = 4;
    storage.pitch = 8;
    auto view = workspace_view(storage);
    ASSERT_TRUE(view) << view.error().message;
    EXPECT_EQ(view->parameters.count, 3u);
    EXPECT_EQ(view->abi.current_len, 16u);
    // The shape fields are stored apart from the planes and can drift from them: 4 forms now ask
    // for 4 * 4 * 8 = 128 values while the plane still holds 160.
    storage.momentum_form_count = 4;
    expect_error(workspace_view(storage).error(), CorvestaErrorKind::InvalidArgument,
                 "direct momentum view requires exactly 128 scalars but exposes 160");

    PersistedDirectArena persisted;
    persisted.current_real = plane(8);
    persisted.current_imaginary = plane(8);
    persisted.momentum = plane(4 * 8);
    persisted.pitch = 8;
    EXPECT_TRUE(workspace_view(persisted, 1, 4));
    // This owner gets its momentum shape from the caller, and a form count of 2^32 would become
    // zero if it were narrowed to u32 unchecked. The kind is Integrity here, not InvalidArgument.
    expect_error(workspace_view(persisted, std::uint64_t{1} << 32, 4).error(), CorvestaErrorKind::Integrity,
                 "on-the-fly recurrence: persisted momentum-form count exceeds u32");
    const auto slices = plane_slices(persisted, 1, 4);
    // Slot 4 is the momentum plane with 1 * 4 * 8 = 32 values. Slot 5 has no storage behind it in
    // this owner, so its base is null.
    EXPECT_EQ(slices.planes[4].len, 32u);
    EXPECT_EQ(slices.planes[5].base, nullptr);
}

TEST(DirectArenaViews, ComponentPlaneAndRowFields) {
    alignas(64) static double buffer[64];
    const DirectArenaAbiPlanes view{buffer, buffer + 24, 24, nullptr, nullptr, 0, 8};
    // Selector 0 picks the real currents, where component 2 starts at 2 * 8 = 16.
    auto last = direct_arena_component_plane(view, 0, 2);
    ASSERT_TRUE(last);
    EXPECT_EQ(last->base, buffer + 16);
    EXPECT_EQ(last->len, 8u);
    // Every component is its own row of one pitch, not the rest of the plane.
    auto first = direct_arena_component_plane(view, 1, 0);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->base, buffer + 24);
    EXPECT_EQ(first->len, 8u);
    expect_error(direct_arena_component_plane(view, 1, 3).error(), CorvestaErrorKind::InvalidArgument,
                 "direct current imaginary component range 3..4 is out of bounds");
    expect_error(direct_arena_component_plane(view, 4, 0).error(), CorvestaErrorKind::InvalidArgument,
                 "direct arena plane selector 4 is unknown");
    expect_error(direct_arena_component_plane(view, UINT32_MAX, 0).error(), CorvestaErrorKind::InvalidArgument,
                 "direct arena plane selector 4294967295 is unknown");

    // Two rows of four bytes, each a u32 with its lowest byte first, so row 1 reads bytes 4 to 8
    // and gives 2. Starting any later in that row would run past the end of the table.
    const std::vector<std::uint8_t> table{1, 0, 0, 0, 2, 0, 0, 0};
    EXPECT_EQ(*read_eager_row_field(table, 1, 4, 0), 2u);
    expect_error(read_eager_row_field(table, 1, 4, 1).error(), CorvestaErrorKind::Integrity,
                 "eager row field is truncated");
    expect_error(read_eager_row_field(table, UINT64_MAX, 2, 0).error(), CorvestaErrorKind::Integrity,
                 "eager row field offset overflows");
}

}  // namespace
}  // namespace corvesta::direct_arena
