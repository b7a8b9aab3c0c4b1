// Calls per second of the tile entries of application images (the eager
// lane's plane kernels, say) on columns that stay in the first-level
// cache: the kernels' own code, without the memory traffic of a real run.
// For each image and each vector form the host runs (four-lane AVX,
// eight-lane AVX-512), the plain and the accumulating tile entry run over
// 64 rows a call (the eager lane's tile), the best and the median of the
// repeats in nanoseconds a call and a row. Every output of both entries
// is checked first against the four-lane plain entry's (same words, bit
// for bit), so that a faster entry is never a wrong one.
//
// Usage: taskset -c N tile_entry_bench [--repeats R] IMAGE...

#include <algorithm>
#include <bit>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "jit/amd/codegen.hpp"
#include "jit/compiler/application_file.hpp"
#include "jit/compiler/native_kernel.hpp"
#include "jit/defuns.hpp"

namespace {

using namespace corvesta;
using namespace corvesta::jit;

constexpr std::uint64_t kRows = 64;

struct Columns {
    std::vector<std::vector<double>> values;
    std::vector<Column> table() {
        std::vector<Column> t;
        for (auto& v : values) t.push_back({v.data(), v.size()});
        return t;
    }
};

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    int repeats = 9;
    std::vector<std::string> images;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--repeats") == 0 && i + 1 < argc) repeats = std::max(1, std::atoi(argv[++i]));
        else images.emplace_back(argv[i]);
    }
    if (images.empty()) {
        std::fputs("usage: tile_entry_bench [--repeats R] IMAGE...\n", stderr);
        return 2;
    }
    for (const std::string& path : images) {
        std::ifstream in(path, std::ios::binary);
        const std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
        auto app = read_application_image(bytes, std::make_shared<const Defuns>());
        if (!app) {
            std::fprintf(stderr, "%s: %s\n", path.c_str(), app.error().message.c_str());
            return 1;
        }
        const auto inputs = static_cast<std::uint32_t>(app->counts().states);
        const auto outputs = static_cast<std::uint32_t>(app->counts().obs);
        const NativeLayout layout{inputs, outputs, 0, 0};
        std::mt19937_64 rng(53);
        Columns start;
        for (std::uint32_t c = 0; c < inputs + outputs; ++c) {
            start.values.emplace_back(kRows);
            for (double& v : start.values.back()) v = std::uniform_real_distribution<double>(-2.0, 2.0)(rng);
        }
        // The reference: the four-lane plain entry's outputs, once.
        std::vector<std::vector<double>> reference;
        for (const NativeForm form : {NativeForm::Avx4, NativeForm::Avx512}) {
            if (!amd::form_runs_on(form, amd::host_x86_features())) continue;
            for (const EntryMode mode : {EntryMode::Tile, EntryMode::TileAccumulate}) {
                auto kernel = NativeKernel::compile(app->mir(), form, layout, false, mode);
                if (!kernel) continue;
                const auto entry = reinterpret_cast<TileEntry>(kernel->entry_address());
                const std::uint64_t groups = kRows / kernel->lanes();
                Columns columns = start;
                auto table = columns.table();
                if (entry(nullptr, table.data(), 0, nullptr, groups) != 0) {
                    std::fprintf(stderr, "%s: a tile entry returned a status\n", path.c_str());
                    return 1;
                }
                std::vector<std::vector<double>> got(columns.values.begin() + inputs, columns.values.end());
                if (mode == EntryMode::TileAccumulate) {
                    // Into zeroed outputs: 0 + (x - 0 × y), 0 + (y + 0 × x)
                    // of the plain entry's pair (x, y).
                    Columns zeroed = start;
                    for (std::uint32_t j = 0; j < outputs; ++j)
                        std::fill(zeroed.values[inputs + j].begin(), zeroed.values[inputs + j].end(), 0.0);
                    auto ztable = zeroed.table();
                    entry(nullptr, ztable.data(), 0, nullptr, groups);
                    got.assign(zeroed.values.begin() + inputs, zeroed.values.end());
                }
                if (reference.empty()) {
                    if (mode != EntryMode::Tile) continue;
                    reference = got;
                }
                std::vector<std::vector<double>> want = reference;
                const double zero = 0.0;
                for (std::uint32_t j = 0; mode == EntryMode::TileAccumulate && j + 1 < outputs; j += 2)
                    for (std::uint64_t r = 0; r < kRows; ++r) {
                        const double x = reference[j][r], y = reference[j + 1][r];
                        want[j][r] = zero + (x - zero * y);
                        want[j + 1][r] = zero + (y + zero * x);
                    }
                for (std::uint32_t j = 0; j < outputs; ++j)
                    if (std::memcmp(got[j].data(), want[j].data(), kRows * sizeof(double)) != 0) {
                        std::fprintf(stderr, "%s: the %s %s entry differs at output %u\n", path.c_str(),
                                     std::string(form_name(form)).c_str(),
                                     mode == EntryMode::Tile ? "tile" : "accumulating", j);
                        return 1;
                    }
                // Timed: as many calls as last 20 ms, a call re-running the
                // same rows (the accumulating entry's sums grow, the work
                // does not change).
                std::vector<double> per_call;
                for (int r = 0; r < repeats; ++r) {
                    std::uint64_t calls = 0;
                    const auto t0 = std::chrono::steady_clock::now();
                    auto t1 = t0;
                    do {
                        for (int k = 0; k < 64; ++k) entry(nullptr, table.data(), 0, nullptr, groups);
                        calls += 64;
                        t1 = std::chrono::steady_clock::now();
                    } while (t1 - t0 < std::chrono::milliseconds(20));
                    per_call.push_back(std::chrono::duration<double, std::nano>(t1 - t0).count() /
                                       static_cast<double>(calls));
                }
                const double best = *std::min_element(per_call.begin(), per_call.end());
                std::printf("%-28s %-7s %-10s %8.1f ns a call (median %8.1f), %6.2f ns a row\n",
                            path.substr(path.find_last_of('/') + 1).c_str(), std::string(form_name(form)).c_str(),
                            mode == EntryMode::Tile ? "tile" : "accumulate", best, median(per_call),
                            best / static_cast<double>(kRows));
            }
        }
    }
    return 0;
}
