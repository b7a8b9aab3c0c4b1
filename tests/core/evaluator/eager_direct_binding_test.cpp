// The checks a callable's rows pass against the arena binding before a
// kernel may be called with them, and the text fields of native tables.
#include <bit>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/eager_runtime/direct_invocation_arena.hpp"
#include "core/evaluator/eager_direct_binding.hpp"

namespace corvesta::evaluator {
namespace {

using namespace corvesta::eager_runtime;

// Packs 32-bit words into bytes, lowest byte first whatever the host's own order: 9 becomes 09 00
// 00 00. A row here is four words, so 16 bytes. An invocation row starts with its two input planes
// and ends with its number of attachments; an attachment row holds two destination planes, a
// factor and an operation.
std::vector<std::uint8_t> rows(std::initializer_list<std::uint32_t> words) {
    std::vector<std::uint8_t> out;
    for (std::uint32_t w : words)
        for (int b = 0; b < 4; ++b) out.push_back(static_cast<std::uint8_t>(w >> (8 * b)));
    return out;
}

// Stands for a JIT plane application: only its presence matters here.
struct IdlePlaneKernel final : EagerPlaneKernel {
    // Two input and two output planes, in line with the layout of one complex input and one
    // complex output that Arena gives its callable.
    std::uint64_t plane_count() const noexcept override { return 4; }
    Status run_planes(const EagerPlaneDescriptor*, std::uint32_t) const override { return {}; }
};

// Holds one callable under id 1 together with a small arena, so that a test varies only the rows
// and the point count. The binding is kept between calls to check, which lets a test see what an
// earlier call reserved.
struct Arena {
    EagerPreparedCallables prepared;
    EagerDirectArenaBinding binding;
    explicit Arena(bool shared_zero = false, bool plane_kernel = false) {
        auto p = std::make_shared<EagerPreparedTableCallable>();
        p->label = "k";
        p->kernel_id = 1;
        p->layout = *EagerDirectRowLayout::create(1, 1);
        // The presence of this pointer is what makes the callable count as JIT; without it the
        // callable stands for a native table.
        if (plane_kernel) p->plane_kernel = std::make_shared<IdlePlaneKernel>();
        prepared = {{1, p}};
        const auto catalog = *build_eager_direct_plane_catalog(3, 1);  // planes 0..5 current, 6..7 amplitude
        // Two factor entries are supplied, so factor indices 0 and 1 are valid and 2 is the first
        // one refused. With shared_zero set, plane 5 becomes read-only while the plane count stays
        // at 8.
        binding = *build_eager_direct_table_catalogs(3, 1, 5, catalog, shared_zero, 5, {}, {1.0, 2.0}, {0.0, 0.0});
    }
    // Goes through the same two steps in order: the rows are bound to the callable, then checked
    // against the arena. An error from the first step is passed on unchanged. The default of 5
    // points fills the active tile exactly.
    Status check(std::vector<std::uint8_t> invocations, std::vector<std::uint8_t> attachments,
                 std::uint32_t points = 5) {
        auto callable = bind_eager_direct_callable(prepared, 1, std::move(invocations), std::move(attachments));
        if (!callable) return fail(callable.error());
        return prepare_eager_pkernel_descriptors(*callable, binding, points);
    }
};

TEST(EagerPKernelDescriptors, RowsAgainstTheArena) {
    Arena arena;
    // Reads planes 0 and 1 and overwrites planes 2 and 3 using factor 1. The rows below are
    // variations of this accepted pair.
    EXPECT_TRUE(arena.check(rows({0, 1, 0, 1}), rows({2, 3, 1, 0})));
    struct Case {
        std::vector<std::uint8_t> invocations, attachments;
        std::uint32_t points;
        const char* message;
    };
    // Each case breaks one rule. Planes run from 0 to 7, so 8 is the first index out of range. An
    // output may not share a plane with an input of its invocation, nor with another attachment of
    // it: in the last case the destinations 2, 3 and 4, 3 meet at plane 3, component 1 of both.
    const std::vector<Case> cases{
        {rows({0, 1, 0, 1}), rows({2, 3, 0, 0}), 0, "eager direct-table point count must be positive"},
        {rows({0, 1, 0, 1}), rows({2, 3, 0, 0}), 6, "eager direct-table point range 0..6 exceeds active tile 5"},
        {rows({0, 9, 0, 1}), rows({2, 3, 0, 0}), 5,
         "eager invocation 0 input binding 1 references plane 9, catalog has 8"},
        {rows({0, 1, 0, 1}), rows({2, 8, 0, 0}), 5,
         "eager attachment 0 destination component 1 references plane 8, catalog has 8"},
        {rows({0, 1, 0, 1}), rows({2, 3, 2, 0}), 5, "eager attachment 0 factor 2 exceeds 2"},
        {rows({0, 1, 0, 1}), rows({2, 3, 0, 2}), 5,
         "eager attachment 0 operation 2 is not overwrite(0) or accumulate(1)"},
        {rows({0, 1, 0, 1}), rows({0, 3, 0, 0}), 5,
         "eager invocation 0 input binding 0 overlaps attachment 0 destination component 0"},
        {rows({0, 1, 0, 2}), rows({2, 3, 0, 0, 4, 3, 0, 1}), 5,
         "eager invocation 0 attachment 0 destination component 1 overlaps attachment 1 destination component 1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        const auto e = arena.check(c.invocations, c.attachments, c.points).error();
        EXPECT_EQ(e.message, c.message);
    }
    Arena zero(true);
    // Planes 4 and 5 are both within the catalog and overlap no input, so only the read-only rule
    // can refuse them. Plane 4 passes, and the error names component 1.
    EXPECT_EQ(zero.check(rows({0, 1, 0, 1}), rows({4, 5, 0, 0})).error().message,
              "eager attachment 0 destination component 1 references read-only shared-zero plane 5");
}

// Binding a JIT callable reserves the one descriptor table and the output
// scratch planes of a call, so the workspace's byte count includes them and
// a call allocates nothing; a native table reserves neither.
TEST(EagerPKernelDescriptors, ReservesJitDescriptorsAndScratch) {
    for (const bool jit : {false, true}) {
        SCOPED_TRACE(jit ? "jit" : "native");
        Arena arena(false, jit);
        // Taken before the first binding, so that the later difference is what the binding itself
        // reserved.
        const auto before = *count_eager_direct_workspace_bytes(arena.binding, 0, 0, 0);
        // Uses 3 points, fewer than the tile holds, to show that the scratch is sized by the tile
        // capacity and not by the points of this call.
        ASSERT_TRUE(arena.check(rows({0, 1, 0, 1}), rows({2, 3, 1, 0}), 3));
        const std::uint64_t pitch = arena.binding.workspace.tile_capacity();
        // The comparison is itself a bool, so this also demands that the native table stays below
        // four descriptors.
        EXPECT_EQ(arena.binding.descriptor_storage.capacity() >= 4, jit);
        EXPECT_EQ(arena.binding.scratch_storage.size(), jit ? 2 * pitch : 0);
        // Compares bits because -0.0 == 0.0 holds for doubles; only a positive zero passes. For
        // the native table the loop has nothing to visit.
        for (double v : arena.binding.scratch_storage) EXPECT_EQ(std::bit_cast<std::uint64_t>(v), 0u);
        const auto after = *count_eager_direct_workspace_bytes(arena.binding, 0, 0, 0);
        // Two scratch planes of 8-byte doubles take 16 bytes per point of pitch, and the 64 allows
        // for the four descriptors. For the native table the count must stay below this bound.
        EXPECT_EQ(after >= before + 64 + 16 * pitch, jit);
        // A later binding keeps what is there.
        const double* scratch = arena.binding.scratch_storage.data();
        ASSERT_TRUE(arena.check(rows({0, 1, 0, 1}), rows({2, 3, 1, 0}), 1));
        // An unchanged address shows that binding again with fewer points neither shrank nor
        // reallocated the scratch, so pointers into it stay valid.
        EXPECT_EQ(arena.binding.scratch_storage.data(), scratch);
    }
}

TEST(NativeCompiledDirectMetadata, RecordChecks) {
    // The third field is the semantics word, 63 being the six low bits all set. The fourth to
    // sixth are the input plane, scalar input and output plane counts, equal to the 4, 1 and 2
    // passed to the check.
    const NativeCompiledDirectApplicationMetadata good{1, 32, 63, 4, 1, 2, 4, 0};
    EXPECT_TRUE(check_native_compiled_direct_application_metadata(good, 4, 1, 2, "lib"));
    struct Case {
        NativeCompiledDirectApplicationMetadata record;
        const char* message;
    };
    // Each record differs from the good one in a single field. 31 lacks the highest of the six
    // bits, 62 lacks the lowest, and 127 has a seventh, so testing for the required bits with a
    // mask alone would let the last one through.
    for (const Case& c : std::vector<Case>{
             {{2, 32, 63, 4, 1, 2, 4, 0}, "native compiled DirectApplication lib has incompatible v1 metadata"},
             {{1, 32, 63, 4, 1, 2, 4, 1}, "native compiled DirectApplication lib has incompatible v1 metadata"},
             {{1, 33, 63, 4, 1, 2, 4, 0}, "native compiled DirectApplication lib has incompatible v1 metadata"},
             {{1, 32, 31, 4, 1, 2, 4, 0},
              "native compiled DirectApplication lib does not certify split-plane, point-contiguous, factor-free "
              "overwrite, no-alias and noexcept semantics"},
             // The word must be the six bits exactly: one missing, or one
             // more than a library may certify, is refused alike.
             {{1, 32, 62, 4, 1, 2, 4, 0},
              "native compiled DirectApplication lib does not certify split-plane, point-contiguous, factor-free "
              "overwrite, no-alias and noexcept semantics"},
             {{1, 32, 127, 4, 1, 2, 4, 0},
              "native compiled DirectApplication lib does not certify split-plane, point-contiguous, factor-free "
              "overwrite, no-alias and noexcept semantics"},
             {{1, 32, 63, 4, 2, 2, 4, 0},
              "native compiled DirectApplication lib scalar input count 2 does not match binding count 1"},
             {{1, 32, 63, 4, 1, 2, 0, 0}, "native compiled DirectApplication lib has invalid declared lane width 0"},
             {{1, 32, 63, 4, 1, 2, 3, 0}, "native compiled DirectApplication lib has invalid declared lane width 3"}}) {
        SCOPED_TRACE(c.message);
        EXPECT_EQ(check_native_compiled_direct_application_metadata(c.record, 4, 1, 2, "lib").error().message,
                  c.message);
    }
    // These widths are accepted with the plane counts left unchanged, so the lane width is judged
    // by itself.
    for (std::uint32_t lanes : {1u, 2u, 4u, 8u}) {
        auto r = good;
        r.simd_lane_width = lanes;
        EXPECT_TRUE(check_native_compiled_direct_application_metadata(r, 4, 1, 2, "lib"));
    }
}

TEST(CompiledCurrentBinding, PhysicalMapping) {
    alignas(64) static double planes[4][64];
    // Each plane entry spans 8 doubles. The current planes thus hold 48 / 8 = 6 entries and the
    // second pair 16 / 8 = 2.
    const direct_arena::DirectArenaAbiPlanes view{planes[0], planes[1], 48, planes[2], planes[3], 16, 8};
    // Logical index 0 lives at physical entry 5, and -1 marks logical index 1 as having no place.
    const std::vector<std::int32_t> mapping{5, -1};
    // Packs the arena into the low byte, the part from bit 8 and the index from bit 32, so
    // binding(0, 1, 1) is 0x100000100.
    const auto binding = [](std::uint64_t arena, std::uint64_t part, std::uint64_t index) {
        return arena | (part << 8) | (index << 32);
    };
    // Index 0 maps to entry 5, which starts at 5 * 8 = 40 and is the last entry of the plane.
    EXPECT_EQ(*resolve_compiled_current_binding(binding(0, 0, 0), view, mapping), planes[0] + 40);
    EXPECT_EQ(resolve_compiled_current_binding(binding(0, 0, 1), view, mapping).error().message,
              "compiled current binding 1 has no physical mapping");
    // Index 2 lies past the end of the two-entry mapping and is refused in the same way as an
    // entry of -1.
    EXPECT_EQ(resolve_native_compiled_current_binding(binding(0, 1, 2), view, mapping).error().message,
              "native compiled current binding 2 has no physical mapping");
    // An empty mapping means that logical and physical indices are the same, so index 1 lands at
    // 8. That differs from a mapping that is present but too short.
    EXPECT_EQ(*resolve_compiled_current_binding(binding(0, 1, 1), view, {}), planes[1] + 8);
    // Arena 1 does not go through the mapping: index 1 resolves here although the mapping holds -1
    // for it.
    EXPECT_EQ(*resolve_compiled_current_binding(binding(1, 1, 1), view, mapping), planes[3] + 8);
}

TEST(NativeDirectTableText, NullAndInvalidText) {
    EXPECT_EQ(*read_native_direct_table_text("abc", "t", "function name"), "abc");
    // A null pointer gets its own message, separate from the decoding errors below.
    EXPECT_EQ(read_native_direct_table_text(nullptr, "t", "function name").error().message,
              "native eager DirectTable t has a null function name");
    // The byte 0xff cannot occur in UTF-8, so decoding stops at index 1, after the valid `a`.
    const auto bad = read_native_direct_table_text("a\xff", "t", "target triple").error();
    EXPECT_EQ(bad.kind, CorvestaErrorKind::Integrity);
    EXPECT_TRUE(bad.message.starts_with("native eager DirectTable t has non-UTF-8 target triple: ")) << bad.message;
    // The decoder's own description of the first bad sequence.
    EXPECT_EQ(bad.message,
              "native eager DirectTable t has non-UTF-8 target triple: invalid utf-8 sequence of 1 bytes "
              "from index 1");
    // The byte 0xe2 opens a three-byte sequence, but the text ends after one continuation byte.
    // This is reported as incomplete, not invalid, from index 2 where the sequence starts.
    EXPECT_EQ(read_native_direct_table_text("ab\xe2\x82", "t", "function name").error().message,
              "native eager DirectTable t has non-UTF-8 function name: incomplete utf-8 byte sequence from index 2");
}

}  // namespace
}  // namespace corvesta::evaluator
