// Points per second of the direct recurrence tile runtime on one core, with
// the time per row-group role, for the hand-built leading-colour gluon
// programs.  Write the programs first:
//   python3 -m tests.support.recurrence.direct_tiles /tmp/direct-programs
//   direct_runtime_bench /tmp/direct-programs/gg-gg.bin ...
#include <cmath>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <random>
#include <string>

#include "bench/bench_support.hpp"
#include "tests/core/recurrence/direct_runtime/direct_tile_program.hpp"

using namespace corvesta::recurrence::direct_runtime;

// Each program file is run at four tile sizes, with a fresh program and runtime for each.
// Unprofiled evaluations give the points per second; one further evaluation with profiling on
// gives the split by role, so the cost of profiling stays out of the headline rate. The first
// error ends the whole run.
int main(int argc, char** argv) {
    constexpr std::uint64_t kPoints = 65536;
    const char* roles[4] = {"source", "contribution", "finalization", "closure"};
    for (int a = 1; a < argc; ++a) {
        std::ifstream f(argv[a], std::ios::binary);
        const std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(f), {}};
        for (std::uint32_t tile : {8u, 16u, 64u, 256u}) {
            testing::ProgramContexts ctx;
            // The program is read again for each tile size because create takes it by move. ctx is
            // declared first and so is destroyed after the program and the runtime.
            auto program = testing::read_tile_program(bytes, ctx);
            if (!program) {
                std::printf("%s: %s\n", argv[a], program.error().message.c_str());
                return 1;
            }
            const std::uint64_t legs = program->external_source_count;
            const std::vector<double> momenta = bench::random_massless_momenta(kPoints * legs);
            // Taken before the move below, like legs, because program must not be read afterwards.
            const std::size_t groups = program->groups.size();
            auto rt = DirectRecurrenceRuntime::create(std::move(*program), tile, 64);
            if (!rt) {
                std::printf("%s\n", rt.error().message.c_str());
                return 1;
            }
            const double s = bench::best_seconds([&] { (void)rt->evaluate(momenta, kPoints); }, 3);
            // This snapshot must precede the profiled evaluation: the difference of the two
            // profiles then covers that evaluation alone.
            const DirectRuntimeProfile before = rt->profile();
            (void)rt->evaluate(momenta, kPoints, true);
            DirectRoleProfile profile;
            add_profile_difference(before, rt->profile(), profile);
            double total = 0;
            for (auto ns : profile.nanoseconds) total += static_cast<double>(ns);
            std::printf("%s tile %u (%zu groups): %.3g points/s;", argv[a], rt->tile_capacity(), groups, kPoints / s);
            // The index r pairs each name in roles with its nanoseconds entry, so both must keep
            // the same order. With 65536 points, 6553600 ns in a role prints as 100 ns/point.
            for (int r = 0; r < 4; ++r)
                std::printf(" %s %.1f%% (%.3g ns/point)", roles[r], 100.0 * profile.nanoseconds[r] / total,
                            static_cast<double>(profile.nanoseconds[r]) / kPoints);
            std::printf("\n");
        }
    }
    return 0;
}
