// The parallel row runner's workers under failure: an exception inside a
// worker thread (here a failed allocation while a faulting kernel's error is
// built) must come back as the runner's error once every worker is joined,
// never end the process. Its own binary, because it replaces the global
// operator new with one that can be told to fail on worker threads.
#include <atomic>
#include <cstdlib>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "jit/compiler/applet.hpp"
#include "jit/compiler/native_host.hpp"
#include "tests/jit/reference_cases.hpp"
#include "tests/support/jit/shared_programs.hpp"

namespace {
// While set, every allocation made on a thread other than the test's own
// fails: the runner's workers, never the runner's set-up on the calling
// thread.
std::atomic<bool> fail_off_test_thread{false};
thread_local bool on_test_thread = false;
}  // namespace

void* operator new(std::size_t size) {
    if (fail_off_test_thread.load(std::memory_order_relaxed) && !on_test_thread) throw std::bad_alloc();
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace corvesta::jit {
namespace {

using testing::make_config;

bool host_has_native() { return host_forms(Config{}).scalar.has_value(); }

// One parameter, one observable; every row stops the kernel (a return from
// the main body), whose error text does not fit a short string.
Result<Applet> faulting_applet() {
    const Config config = make_config(CompilerType::Native, kDefaultOptions);
    Mir mir(config);
    const auto flows = testing::malformed_subroutine_flows();
    for (const mir::Instruction& i : flows.front().program) CORVESTA_TRY(mir.encode_instruction(i));
    CORVESTA_TRY(mir.encode_instruction(mir::End{}));
    CORVESTA_TRY(mir.rebuild_label_index());
    AssemblyInput input;
    input.config = config;
    input.counts.params = 1;
    input.counts.obs = 1;
    input.stack_words = 4;
    Application app = CORVESTA_TRY(Application::assemble(std::move(input), {}, std::move(mir)));
    return seal(std::move(app));
}

struct FailingWorkerAllocations {
    FailingWorkerAllocations() { fail_off_test_thread = true; }
    ~FailingWorkerAllocations() { fail_off_test_thread = false; }
};

TEST(ParallelRowWorkers, AnExceptionInAWorkerBecomesTheRunnersError) {
    if (!host_has_native()) GTEST_SKIP() << "no x86-64 form runs on this processor";
    on_test_thread = true;
    auto applet = faulting_applet();
    ASSERT_TRUE(applet) << applet.error().message;
    // Enough chunks for a worker per processor; a one-processor host runs
    // them on the calling thread, where nothing fails.
    const std::uint64_t rows = std::uint64_t{applet->lanes()} * 64;
    std::vector<double> in(rows, 1.0), out(rows, 0.0);

    const auto stopped = applet->evaluate_rows_parallel(in, out, rows);
    ASSERT_FALSE(stopped);
    EXPECT_TRUE(stopped.error().message.starts_with("the kernel stopped")) << stopped.error().message;

    Result<std::uint64_t> starved = 0;
    {
        FailingWorkerAllocations failing;
        starved = applet->evaluate_rows_parallel(in, out, rows);
    }
    ASSERT_FALSE(starved);
    if (std::thread::hardware_concurrency() > 1) {
        EXPECT_EQ(starved.error().kind, CorvestaErrorKind::Internal);
        EXPECT_EQ(starved.error().message, "Out of memory: std::bad_alloc in the parallel row runner");
    } else {
        EXPECT_TRUE(starved.error().message.starts_with("the kernel stopped")) << starved.error().message;
    }

    // Sound rows allocate nothing in the workers and run as before.
    auto sound = testing::branching_application(make_config(CompilerType::Native, kDefaultOptions));
    ASSERT_TRUE(sound) << sound.error().message;
    auto sound_applet = seal(std::move(*sound));
    ASSERT_TRUE(sound_applet) << sound_applet.error().message;
    std::vector<double> pairs(2 * rows), serial(rows), parallel(rows);
    for (std::uint64_t r = 0; r < rows; ++r) {
        pairs[2 * r] = static_cast<double>(r % 7) - 3.0;
        pairs[2 * r + 1] = 0.25 * static_cast<double>(r);
    }
    ASSERT_TRUE(sound_applet->evaluate_rows(pairs, serial, rows));
    {
        FailingWorkerAllocations failing;
        const auto ran = sound_applet->evaluate_rows_parallel(pairs, parallel, rows);
        EXPECT_TRUE(ran) << ran.error().message;
    }
    EXPECT_EQ(parallel, serial);
}

}  // namespace
}  // namespace corvesta::jit
