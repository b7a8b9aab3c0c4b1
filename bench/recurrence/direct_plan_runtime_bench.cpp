// Points per second of the direct plan runtime on one core for lowered
// leading-colour gluon plans (every replay target, i.e. every colour flow
// and helicity) and for e+ e- -> mu+ mu- (Dirac sources, native prepared
// QED kernels compiled beside the plan), with the time per row-group role.
// Write the plans first:
//   PYTHONPATH=build/check/python python3 -m tests.support.recurrence.intrinsic_executors /tmp/direct-plans
//   direct_plan_runtime_bench /tmp/direct-plans/gg-gg.plan ... /tmp/direct-plans/ee-mumu.plan
// (each PLAN beside its executor file NAME.txt and catalogue NAME.catalog.json).
// Options before the plans: points=N (8192 by default) and tile=T (one tile
// size instead of 8, 16, 64 and 256), so that the six-gluon plan's many
// flows fit a short run.
#include <cmath>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "bench/bench_support.hpp"
#include "core/recurrence/direct_plan/direct_codec.hpp"
#include "core/recurrence/direct_runtime/plan_runtime.hpp"
#include "tests/core/recurrence/direct_runtime/intrinsic_executor_file.hpp"

using namespace corvesta;
using namespace corvesta::recurrence::direct_runtime;

int main(int argc, char** argv) {
    std::uint64_t kPoints = 8192;
    std::vector<std::uint32_t> tiles{8, 16, 64, 256};
    int a = 1;
    for (; a < argc; ++a) {
        const std::string option = argv[a];
        if (option.starts_with("points=")) kPoints = std::stoull(option.substr(7));
        else if (option.starts_with("tile=")) tiles = {static_cast<std::uint32_t>(std::stoul(option.substr(5)))};
        else break;
    }
    if (kPoints == 0) return std::printf("points must be positive\n"), 1;
    const char* roles[4] = {"source", "contribution", "finalization", "closure"};
    for (; a < argc; ++a) {
        std::ifstream f(argv[a], std::ios::binary);
        const std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(f), {}};
        std::string executors = argv[a];
        executors = executors.substr(0, executors.rfind('.')) + ".txt";
        for (std::uint32_t tile : tiles) {
            auto plan = decode_direct_plan(bytes);
            if (!plan) return std::printf("%s\n", plan.error().message.c_str()), 1;
            auto bound = testing::read_intrinsic_executor_file(executors.c_str());
            if (!bound) return std::printf("%s\n", bound.error().message.c_str()), 1;
            DirectBackendOptions options;
            options.point_tile_size = tile;
            const std::vector<std::complex<double>> parameters{{1.2, 0.0}, {0.118, 0.0}};
            auto rt = build_direct_plan_runtime(std::move(*plan), bound->template_digest, std::move(bound->binding),
                                                parameters, options);
            if (!rt) return std::printf("%s\n", rt.error().message.c_str()), 1;
            const std::uint64_t legs = rt->plan().parts().external_sources;
            const std::vector<double> momenta = bench::random_massless_momenta(kPoints * legs);
            const auto targets = static_cast<std::uint32_t>(rt->replay_selectors().size());
            auto all = [&](DirectRoleProfile* profile) {
                for (std::uint32_t t = 0; t < targets; ++t) (void)rt->evaluate_replay(t, momenta, kPoints, profile);
            };
            const double s = bench::best_seconds([&] { all(nullptr); }, 3);
            DirectRoleProfile profile;
            all(&profile);
            double total = 0;
            for (auto ns : profile.nanoseconds) total += static_cast<double>(ns);
            std::printf("%s tile %u (%u flows, %zu runs): %.3g points/s;", argv[a], rt->tiles().tile_capacity(),
                        targets, rt->run_groups().size(), kPoints / s);
            for (int r = 0; r < 4; ++r)
                std::printf(" %s %.1f%% (%.3g ns/point)", roles[r], 100.0 * profile.nanoseconds[r] / total,
                            static_cast<double>(profile.nanoseconds[r]) / kPoints);
            std::printf("\n");
        }
    }
    return 0;
}
