// The SHA-256 lane variants against the library digest: MB/s over equal
// messages that fill every lane, and the step cost each variant's schedule
// weighs (the time of a step, a block of every lane, over the time of one
// block through the library digest). Then the one-call schedule over the
// members of the g g -> 5 g eager container's sizes (47% of its bytes in
// one member), against the library digest one member after another.
//
//     taskset -c 7 build/check/bench/foundations/sha256_lanes_bench [MiB per lane]
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench/bench_support.hpp"
#include "core/foundations/digest.hpp"
#include "core/foundations/sha256_lanes.hpp"

using namespace corvesta;

namespace {

std::vector<std::uint8_t> bytes_of(std::size_t n) {
    std::vector<std::uint8_t> out(n);
    for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(i * 131 + (i >> 9));
    return out;
}

// Each message a window of one long buffer, read by copying.
double seconds_for(std::span<const std::uint64_t> lengths, const std::vector<std::uint8_t>& source,
                   std::string_view variant, std::span<std::uint8_t> scratch) {
    const Sha256MessageReader read = [&](std::size_t, std::uint64_t offset, std::span<std::uint8_t> into) -> Status {
        std::memcpy(into.data(), source.data() + offset, into.size());
        return {};
    };
    return bench::best_seconds(
        [&] {
            auto digests = sha256_messages(lengths, read, scratch, variant);
            if (!digests) std::abort();
        },
        1);
}

}  // namespace

int main(int argc, char** argv) {
    const std::size_t lane_mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 8;
    const std::size_t lane_bytes = lane_mib << 20;
    const auto source = bytes_of(lane_bytes);
    std::vector<std::uint8_t> scratch(std::size_t{1} << 20);

    for (std::string_view variant : sha256_lane_variants()) {
        if (!sha256_lane_variant_runs(variant)) {
            std::printf("%.*s: not run by this host\n", static_cast<int>(variant.size()), variant.data());
            continue;
        }
        const std::size_t lanes = variant.ends_with("x16") ? 16 : 8;
        const std::vector<std::uint64_t> lengths(lanes, lane_bytes);
        // The library digest and the lanes alternate, so that a change of
        // the machine's load between them moves both.
        double s = 1e300, one = 1e300;
        for (int r = 0; r < 5; ++r) {
            one = std::min(one, bench::best_seconds([&] { (void)sha256(source); }, 1));
            s = std::min(s, seconds_for(lengths, source, variant, scratch));
        }
        std::printf("%.*s: %.0f MB/s over %zu lanes (library %.0f MB/s), step cost %.2f library blocks\n",
                    static_cast<int>(variant.size()), variant.data(), lanes * lane_bytes / s / 1e6, lanes,
                    lane_bytes / one / 1e6, s / one);
    }

    // The member sizes of the g g -> 5 g eager container, largest first.
    const std::vector<std::uint64_t> members = {
        65361472, 32680768, 6635584, 5898304, 5898304, 4423744, 3731008, 3198352, 3198352, 2909264, 1967864,
        1599208,  20224,    17344,   11600,   3656,    3136,    3064,    2624,    2424,    1000,    500};
    std::uint64_t total = 0;
    for (auto m : members) total += m;
    const auto big = bytes_of(static_cast<std::size_t>(members[0]));
    std::vector<std::uint64_t> scaled(members);
    double sequential = 1e300, scheduled = 1e300;
    for (int r = 0; r < 3; ++r) {
        sequential = std::min(sequential, bench::best_seconds(
                                              [&] {
                                                  for (auto m : members)
                                                      (void)sha256(std::span(big).first(static_cast<std::size_t>(m)));
                                              },
                                              1));
        scheduled = std::min(scheduled, seconds_for(scaled, big, {}, scratch));
    }
    std::printf("container members (%.1f MB): one at a time %.3f s, scheduled %.3f s\n", total / 1e6, sequential,
                scheduled);
    return 0;
}
