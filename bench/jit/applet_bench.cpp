// Rows per second of sealed applets: the e+ e- -> mu+ mu- vertex kernels
// (Symbolica listings through the composer) over rows of parameters, on the
// interpreter row by row, the serial runner and the threaded runner; and
// the time to write and read back their application images.
//
//   applet_bench [rows]
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "bench/bench_support.hpp"
#include "jit/compiler/applet.hpp"
#include "jit/compiler/application_file.hpp"
#include "jit/compiler/symbolica.hpp"

#include "tests/jit/reference_records.hpp"

namespace {

using namespace corvesta;
using namespace corvesta::jit;

using bench::seconds_per_call;

}  // namespace

int main(int argc, char** argv) {
    const std::size_t rows = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 65536;
    std::printf("%zu rows; rows per second, millions\n", rows);
    std::printf("%-10s %6s %10s %10s %10s %14s\n", "kernel", "lanes", "interp", "serial", "threads", "image r+w (us)");
    std::vector<std::string> seen;
    for (const auto& c : testing::kVertexCases) {
        // The case table may hold several entries under one name, and only the first of them is
        // measured.
        if (std::find(seen.begin(), seen.end(), c.name) != seen.end()) continue;
        seen.emplace_back(c.name);
        Config config;
        config.ty = CompilerType::Native;
        config.options = kDefaultOptions | kOptDirect | kOptUseThreads;
        auto app = read_symbolica_model(config, c.listing, c.params.size());
        if (!app) return std::fprintf(stderr, "%s\n", app.error().message.c_str()), 1;
        const auto image = write_application_image(*app);
        if (!image) return 1;
        // One call reads the image and writes it again, so the printed time covers both
        // directions. The first write, which made the image, is not timed.
        const double image_s = seconds_per_call([&] {
            auto again = read_application_image(*image, nullptr);
            if (!again) std::abort();
            (void)write_application_image(*again);
        });
        // Both counts are copied out here because app is moved from when it is sealed below. They
        // also fix the buffer layout: rows lie one after another, so row r starts at r * p in the
        // input.
        const std::size_t p = app->counts().params, o = app->counts().obs;
        // The fixed seed gives each kernel the same number sequence, so figures can be compared
        // between runs of one build.
        std::mt19937_64 rng(5);
        std::uniform_real_distribution<double> d(-1.0, 1.0);
        std::vector<double> in(rows * p), out(rows * o);
        for (double& x : in) x = d(rng);
        const std::size_t slice = std::min<std::size_t>(rows, 2048);
        // The interpreter runs at most 2048 rows a call, and dividing by the slice gives seconds
        // per row. The two timings below are seconds per call over all rows, hence 1 / interp but
        // n / serial in the table.
        const double interp =
            seconds_per_call([&] {
                for (std::size_t r = 0; r < slice; ++r) {
                    std::copy_n(in.begin() + static_cast<std::ptrdiff_t>(r * p), p, app->params().begin());
                    (void)app->run();
                }
            }) /
            static_cast<double>(slice);
        // Sealing consumes the application, so the image, the counts and the interpreter timing
        // must come first.
        auto applet = seal(std::move(*app));
        if (!applet) return std::fprintf(stderr, "%s\n", applet.error().message.c_str()), 1;
        const double serial = seconds_per_call([&] { (void)applet->evaluate_rows(in, out, rows); });
        const double threads = seconds_per_call([&] { (void)applet->evaluate_rows_parallel(in, out, rows); });
        const double n = static_cast<double>(rows);
        // For example, 65536 rows in 0.008192 s are 8 million rows per second and print as 8.00.
        std::printf("%-10s %6u %10.2f %10.2f %10.2f %14.1f\n", c.name, applet->lanes(), 1.0 / interp / 1e6,
                    n / serial / 1e6, n / threads / 1e6, image_s * 1e6);
    }
    return 0;
}
