// Small timing helper shared by the benchmarks.
#pragma once

#include <algorithm>
#include <chrono>

namespace bench {

// The shortest wall time of `repeats` runs of `f`, in seconds: the least
// disturbed run is the closest to the code's own cost.
template <class F>
double best_seconds(F&& f, int repeats) {
    double best = 1e300;
    for (int i = 0; i < repeats; ++i) {
        const auto t0 = std::chrono::steady_clock::now();
        f();
        const auto t1 = std::chrono::steady_clock::now();
        best = std::min(best, std::chrono::duration<double>(t1 - t0).count());
    }
    return best;
}

}  // namespace bench
