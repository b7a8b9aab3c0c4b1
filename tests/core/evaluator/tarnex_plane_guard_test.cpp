// The guard around the SIMD preparation of a JIT plane application: with the
// allocator refusing one allocation at each point of the preparation in
// turn, every run ends either with its kernel (the refusal fell where the
// JIT turns it into an absent kernel) or with the Compatibility error
// naming the action and the thrown text; nothing unwinds past the guard.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <set>
#include <string>
#include <vector>

#include "core/evaluator/tarnex_plane_application.hpp"
#include "jit/compiler/application_file.hpp"
#include "jit/defuns.hpp"
#include "tests/support/replaced_allocation.hpp"

// Every allocation of this binary goes through here: with `allowed` at k
// >= 0, k more allocations succeed and the next one is refused (once).
namespace {
std::atomic<long> allowed{-1};
std::atomic<bool> refused{false};
}  // namespace

void* replaced_allocate(std::size_t size) {
    if (allowed.load(std::memory_order_relaxed) >= 0 && allowed.fetch_sub(1) == 0) {
        refused.store(true);
        throw std::bad_alloc();
    }
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}

namespace corvesta::evaluator {
namespace {

struct RefuseAfter {
    explicit RefuseAfter(long k) {
        refused.store(false);
        allowed.store(k);
    }
    ~RefuseAfter() { allowed.store(-1); }
};

TEST(TarnexPlaneGuard, RefusedAllocationsWhilePreparingSimdBecomeThePanicError) {
    using jit::NativeForm;
    if (!jit::host_runs(NativeForm::Avx4)) GTEST_SKIP() << "this processor has no SIMD form for plane applications";
    // out0 = p0 * p1
    const auto bytes = translate_symbolica_plane_application(
        "([('mul', ('out', 0), [('param', 0), ('param', 1)], 0)], 0, [])", 2, 1, 2, false);
    ASSERT_TRUE(bytes) << bytes.error().message;
    std::size_t consumed = 0;
    auto app = jit::read_application_image(*bytes, std::make_shared<const jit::Defuns>(), consumed);
    ASSERT_TRUE(app) << app.error().message;
    auto simd = prepare_plane_application_simd_guarded("k", *app, NativeForm::Avx4);
    ASSERT_TRUE(simd) << simd.error().message;
    ASSERT_TRUE(*simd);
    EXPECT_EQ((*simd)->lanes(), 4u);
    const std::string panic = "TarnEx panicked while trying to prepare SIMD for plane application k: std::bad_alloc";
    std::size_t panics = 0;
    bool reached_the_end = false;
    for (long k = 0; k < 100000 && !reached_the_end; ++k) {
        SCOPED_TRACE(k);
        Result<std::optional<jit::NativeKernel>> got = std::optional<jit::NativeKernel>{};
        {
            const RefuseAfter refuse(k);
            got = prepare_plane_application_simd_guarded("k", *app, NativeForm::Avx4);
            reached_the_end = !refused.load();
        }
        if (!got) {
            EXPECT_EQ(got.error().kind, CorvestaErrorKind::Compatibility);
            EXPECT_EQ(got.error().message, panic);
            ++panics;
        }
        if (reached_the_end) {
            ASSERT_TRUE(got);
            EXPECT_TRUE(*got);
        }
    }
    EXPECT_TRUE(reached_the_end);
    EXPECT_GT(panics, 0u);
    // No form asked for: nothing is built and nothing can be thrown.
    auto none = prepare_plane_application_simd_guarded("k", *app, std::nullopt);
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);
}

// The whole load under the same refusals: reading the image is not guarded
// (a refusal there leaves the loader as the exception), the SIMD kernel and
// the seal each name their own action.
TEST(TarnexPlaneGuard, LoadingNamesTheStageARefusedAllocationStopped) {
    if (!jit::host_runs(jit::NativeForm::Avx4))
        GTEST_SKIP() << "this processor has no SIMD form for plane applications";
    const auto bytes = translate_symbolica_plane_application(
        "([('mul', ('out', 0), [('param', 0), ('param', 1)], 0)], 0, [])", 2, 1, 2, false);
    ASSERT_TRUE(bytes) << bytes.error().message;
    const PlaneApplicationLayout layout{2, 1, true};
    const jit::FormChoice forms{jit::NativeForm::Scalar, jit::NativeForm::Avx4};
    std::set<std::string> messages;
    bool reached_the_end = false;
    for (long k = 0; k < 100000 && !reached_the_end; ++k) {
        Result<std::shared_ptr<const TarnexPlaneApplication>> got = fail_internal("not run");
        bool thrown = false;
        {
            const RefuseAfter refuse(k);
            try {
                got = load_storage_v3_plane_application(*bytes, "k", layout, forms);
            } catch (const std::bad_alloc&) {
                thrown = true;
            }
            reached_the_end = !refused.load();
        }
        if (!thrown && !got) messages.insert(got.error().message);
    }
    EXPECT_TRUE(reached_the_end);
    EXPECT_TRUE(
        messages.contains("TarnEx panicked while trying to prepare SIMD for plane application k: std::bad_alloc"));
    EXPECT_TRUE(messages.contains("TarnEx panicked while trying to seal plane application k: std::bad_alloc"));
}

}  // namespace
}  // namespace corvesta::evaluator
