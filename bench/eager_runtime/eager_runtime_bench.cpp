// Times one e+ e- -> mu+ mu- eager runtime at the given batch sizes: the
// whole native evaluation (NativeRuntime::evaluate: argument checks, point
// selectors, batch view, dispatch, lane) and the lane's own call on a batch
// built beforehand, each the least of five measurements (the least disturbed
// run is the closest to the code's own cost). Prints one JSON line per batch
// size.
//
//   eager_runtime_bench ARTIFACT N [N ...]
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "bench/bench_support.hpp"
#include "core/engine/runtime_load/process_load.hpp"

namespace {

using namespace corvesta;

// Centre-of-mass points at 91.1876 GeV, the muons along a fixed sequence of
// directions.
std::vector<double> momenta(std::uint64_t n) {
    std::vector<double> out;
    out.reserve(n * 16);
    const double e = 91.1876 / 2;
    for (std::uint64_t p = 0; p < n; ++p) {
        const double c = -1.0 + 2.0 * (static_cast<double>(p % 997) + 0.5) / 997.0;
        const double s = std::sqrt(1 - c * c), phi = 0.618 * static_cast<double>(p);
        const double d[3] = {s * std::cos(phi), s * std::sin(phi), c};
        out.insert(out.end(),
                   {e, 0, 0, -e, e, 0, 0, e, e, -e * d[0], -e * d[1], -e * d[2], e, e * d[0], e * d[1], e * d[2]});
    }
    return out;
}

double least_seconds_per_call(const std::function<void()>& f) {
    double best = 1e300;
    for (int i = 0; i < 5; ++i) best = std::min(best, bench::seconds_per_call(f));
    return best;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: eager_runtime_bench ARTIFACT N [N ...]\n");
        return 2;
    }
    auto runtime = runtime_load::load_process_artifact_runtime(argv[1], std::nullopt);
    if (!runtime) {
        std::fprintf(stderr, "%s\n", runtime.error().message.c_str());
        return 1;
    }
    for (int a = 2; a < argc; ++a) {
        const std::uint64_t n = std::stoull(argv[a]);
        const std::vector<double> flat = momenta(n);
        std::vector<double> out(n);
        bool ok = true;
        const double facade = least_seconds_per_call(
            [&] { ok = ok && runtime->evaluate({.momenta = flat, .point_count = n}, out).has_value(); });
        const auto batch = engine::MomentumBatch::flat(flat, n, 4, std::nullopt);
        if (!ok || !batch) {
            std::fprintf(stderr, "evaluation failed\n");
            return 1;
        }
        const double lane = least_seconds_per_call([&] {
            ok =
                ok && runtime->dispatch().entry_points->evaluate(*runtime, *batch, {nullptr, nullptr}, out).has_value();
        });
        if (!ok) {
            std::fprintf(stderr, "lane evaluation failed\n");
            return 1;
        }
        std::printf("{\"points\": %llu, \"native_s\": %.9g, \"lane_s\": %.9g}\n", static_cast<unsigned long long>(n),
                    facade, lane);
    }
    return 0;
}
