// Points per second of a recurrence artifact's runtime on one core at a
// batch of 10^4 points: NativeRuntime::evaluate (the facade's checks, the
// lane's tiling, momentum staging and mapping of every destination onto
// the public axes, the direct runtime underneath) beside the lane's direct
// plan runtime alone over the same points (every replay target, no
// mapping), and the share of the time spent above the direct runtime.
// Write the artifacts first (bench/recurrence/runtime_bench.py does both):
//   recurrence_runtime_bench ARTIFACT...
#include <cstdio>
#include <vector>

#include "bench/bench_support.hpp"
#include "core/engine/recurrence_lane/recurrence_lane_entry_points.hpp"
#include "core/engine/runtime_load/process_load.hpp"

using namespace corvesta;

int main(int argc, char** argv) {
    constexpr std::uint64_t kPoints = 10000;
    for (int a = 1; a < argc; ++a) {
        auto rt = runtime_load::load_process_artifact_runtime(argv[a], std::nullopt, std::nullopt);
        if (!rt) return std::printf("%s\n", rt.error().message.c_str()), 1;
        recurrence_lane::RecurrenceLaneState* lane = recurrence_lane::recurrence_lane_state(*rt);
        if (lane == nullptr) return std::printf("%s: not a recurrence runtime\n", argv[a]), 1;
        const std::uint64_t legs = rt->external_leg_count();
        const std::vector<double> momenta = bench::random_massless_momenta(kPoints * legs);
        std::vector<double> out(kPoints);
        const int repeats = legs > 5 ? 1 : 3;
        const double facade = bench::best_seconds(
            [&] { (void)rt->evaluate({.momenta = momenta, .point_count = kPoints}, out); }, repeats);
        const auto targets = static_cast<std::uint32_t>(lane->runtime->replay_selectors().size());
        const double direct = bench::best_seconds(
            [&] {
                for (std::uint32_t t = 0; t < targets; ++t) (void)lane->runtime->evaluate_replay(t, momenta, kPoints);
            },
            repeats);
        std::printf(
            "%s: %zu legs, %u flows, tile %llu: Runtime.evaluate %.3g points/s, direct runtime %.3g points/s, "
            "facade and lane share %.1f%%\n",
            rt->identity().representative_process.c_str(), static_cast<std::size_t>(legs), targets,
            static_cast<unsigned long long>(lane->point_tile_capacity), kPoints / facade, kPoints / direct,
            100.0 * (facade - direct) / facade);
    }
    return 0;
}
