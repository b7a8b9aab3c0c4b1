// Small timing helpers shared by the benchmarks.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cmath>
#include <cstdint>
#include <functional>
#include <random>
#include <vector>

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

// The wall time of one call of `f`, in seconds, after one call to warm the
// caches: the calls are repeated, doubling their number, until a run lasts
// a quarter of a second.
inline double seconds_per_call(const std::function<void()>& f) {
    using clock = std::chrono::steady_clock;
    f();
    for (std::size_t n = 1;; n *= 2) {
        const auto t0 = clock::now();
        for (std::size_t i = 0; i < n; ++i) f();
        const double s = std::chrono::duration<double>(clock::now() - t0).count();
        if (s > 0.25) return s / static_cast<double>(n);
    }
}

// `count` massless four-momenta (E, px, py, pz) with each spatial component
// uniform in [-1, 1), from a fixed seed: the same inputs on every run.
inline std::vector<double> random_massless_momenta(std::uint64_t count, std::uint64_t seed = 7) {
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    std::vector<double> momenta(count * 4);
    for (std::uint64_t i = 0; i < count; ++i) {
        const double x = u(rng), y = u(rng), z = u(rng);
        momenta[4 * i] = std::sqrt(x * x + y * y + z * z);
        momenta[4 * i + 1] = x;
        momenta[4 * i + 2] = y;
        momenta[4 * i + 3] = z;
    }
    return momenta;
}

}  // namespace bench
