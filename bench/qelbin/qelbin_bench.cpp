// Throughput of the qelbin writer (publication included) and of the verified
// opener, and of the eager runtime container writer on a large plan.
//
//   qelbin_bench [DIRECTORY] [MEBIBYTES]     defaults: the temporary directory, 256
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "core/eager_runtime/eager_container_writer.hpp"
#include "core/foundations/digest.hpp"
#include "core/qelbin/qelbin_reader.hpp"
#include "core/qelbin/qelbin_writer.hpp"

namespace {

using namespace corvesta;
using Clock = std::chrono::steady_clock;

// Publishing, verified opening and eager writing are timed one after another on a steady clock.
// The first two are chained: the summary of the published container gives the file size, the file
// is read back at that size, and the digest of those bytes is what the verified opener must match.
// The eager stage builds its own plan and container. Both containers are removed once measured,
// and a failing step ends the run with exit code 1.
double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

int fail_with(const CorvestaError& error) {
    std::fprintf(stderr, "error: %s\n", error.message.c_str());
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    const std::filesystem::path directory = argc > 1 ? argv[1] : std::filesystem::temp_directory_path();
    const std::size_t mebibytes = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 256;
    const std::size_t total = mebibytes << 20;
    const auto destination = directory / "qelbin-bench.qelbin";

    // 64 members of equal size, odd lengths so every payload needs padding.
    std::vector<std::uint8_t> data(total);
    // The product is formed in 64 bits before the shift, and the cast keeps bits 13 to 20: i = 1
    // gives 2654435761 >> 13 = 324027, stored as 187.
    for (std::size_t i = 0; i < total; ++i) data[i] = static_cast<std::uint8_t>(i * 2654435761u >> 13);
    // One byte less than an equal share makes the length odd. At 256 MiB the share is 4194304
    // bytes, so each member has 4194303, and members start each + 1 bytes apart with one unused
    // byte between them.
    const std::size_t members = 64, each = total / members - 1;
    std::vector<QelbinMemberSpec> specs;
    for (std::size_t m = 0; m < members; ++m) {
        auto spec = new_qelbin_member_spec("member/" + std::to_string(m), QelbinMemberKind::NativeLibrary,
                                           std::span(data).subspan(m * (each + 1), each));
        if (!spec) return fail_with(spec.error());
        specs.push_back(std::move(*spec));
    }
    // The clock starts after the specs are built, so filling the data and preparing the members
    // stay out of the publish time.
    auto start = Clock::now();
    const auto summary = publish_qelbin_container(destination, std::move(specs));
    if (!summary) return fail_with(summary.error());
    const double write_s = seconds_since(start);
    std::printf("publish   %zu MiB in %zu members: %.3f s, %.0f MiB/s\n", mebibytes, members, write_s,
                mebibytes / write_s);

    std::vector<std::uint8_t> file_bytes(summary->file_size);
    {
        OwnedFd fd(::open(destination.c_str(), O_RDONLY | O_CLOEXEC));
        // A short read counts as failure, since a digest over a partly filled buffer would not
        // describe the file.
        if (::pread(fd.get(), file_bytes.data(), file_bytes.size(), 0) != static_cast<ssize_t>(file_bytes.size()))
            return 1;
    }
    // Hashing here comes before the clock restarts, so the open time covers only opening the file
    // and open_verified itself.
    const Sha256Digest expected = sha256(file_bytes);
    start = Clock::now();
    const auto container = QelbinContainer::open_verified(OwnedFd(::open(destination.c_str(), O_RDONLY | O_CLOEXEC)),
                                                          destination.string(), expected);
    if (!container) return fail_with(container.error());
    const double open_s = seconds_since(start);
    std::printf("open      %zu MiB: %.3f s, %.0f MiB/s\n", mebibytes, open_s, mebibytes / open_s);
    std::filesystem::remove(destination);

    // An eager plan with a million rows in each of its two largest tables.
    EagerPlanV3 plan;
    plan.currents.resize(1 << 20);
    plan.invocations.resize(1 << 20);
    // Both tables have 1048576 rows, so one bound serves both.
    for (std::uint32_t i = 0; i < plan.currents.size(); ++i) {
        plan.currents[i].id = i;
        plan.invocations[i].group_id = i;
    }
    const auto eager_destination = directory / "qelbin-bench-eager.qelbin";
    start = Clock::now();
    const auto eager = write_eager_plan_v3_container(eager_plan_v3_view(plan), eager_destination);
    if (!eager) return fail_with(eager.error());
    const double eager_s = seconds_since(start);
    // The rate here uses the size of the written container, while the two rates above use the
    // requested payload size.
    std::printf("eager     %.1f MiB container: %.3f s, %.0f MiB/s\n", eager->size_bytes / 1048576.0, eager_s,
                eager->size_bytes / 1048576.0 / eager_s);
    std::filesystem::remove(eager_destination);
    return 0;
}
