// Points per second of the compiled Direct-Arena on one core, for the
// plane-arena forms of the golden e+ e- -> mu+ mu- and g g -> g g manifests
// of the test-side generator, native DirectApplications compiled here from
// its C bodies: batches of 1 to 10^6 points, at the single-point tile the
// arena runs without a reducer that widens tiles and at a 64-point tile.
// Each figure is the best of five runs (fewer for the largest batches).
//
//   CORVESTA_SOURCE_DIR=<tree> compiled_arena_bench
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "core/engine/evaluation/compiled_direct_arena.hpp"
#include "tests/core/engine/evaluation/compiled_test_support.hpp"

namespace {

using namespace corvesta;
using namespace corvesta::evaluation;

std::vector<double> points(std::uint64_t n) {
    std::vector<double> v;
    v.reserve(n * 16);
    for (std::uint64_t k = 0; k < n; ++k) {
        // Never exactly forward or backward: g g -> g g diverges there, and a
        // kernel refuses the infinite current it would pass on.
        const double c = 0.98 * std::cos(0.37 * static_cast<double>(k % 997)), s = std::sqrt(1 - c * c), e = 250.0;
        const double phi = 0.11 * static_cast<double>(k % 89);
        const double legs[4][4] = {{e, 0, 0, e},
                                   {e, 0, 0, -e},
                                   {e, -e * s * std::cos(phi), -e * s * std::sin(phi), -e * c},
                                   {e, e * s * std::cos(phi), e * s * std::sin(phi), e * c}};
        for (const auto& leg : legs) v.insert(v.end(), leg, leg + 4);
    }
    return v;
}

}  // namespace

int main() {
    const std::vector<std::uint64_t> batches = {1, 10, 100, 1000, 10000, 100000, 1000000};
    const std::vector<double> all = points(batches.back());
    for (const std::string name : {"ee_mumu", "gg_gg"}) {
        const std::vector<std::uint8_t> library =
            compile_generated_kernels(name + "_bench", name + " kernels plane_arena");
        auto manifest = manifest_records::read_execution_manifest_document(generator(name + " plane_arena"));
        if (library.empty() || !manifest) {
            std::fprintf(stderr, "%s: could not build the kernels or read the manifest\n", name.c_str());
            return 1;
        }
        const evaluator::NativeLibraryLoader libraries = [&](std::string_view) {
            return evaluator::load_native_library_snapshot(library, name + ".so");
        };
        const evaluator::ApplicationPayloadLoader states =
            [](std::string_view path) -> Result<evaluator::ApplicationPayload> {
            const std::string text = "evaluator state of " + std::string(path.substr(6, path.size() - 10)) + "\n";
            return evaluator::ApplicationPayload{std::vector<std::uint8_t>(text.begin(), text.end()),
                                                 std::string(path)};
        };
        for (std::uint32_t tile : {1u, 64u}) {
            auto arena = load_compiled_direct_arena(*manifest, libraries, states, tile);
            if (!arena) {
                std::fprintf(stderr, "%s: %s\n", name.c_str(), arena.error().message.c_str());
                return 1;
            }
            for (std::uint64_t n : batches) {
                const int repeats = n >= 100000 ? 2 : 5;
                double best = 1e300;
                for (int r = 0; r < repeats; ++r) {
                    const auto start = std::chrono::steady_clock::now();
                    auto totals = evaluate_direct_arena_totals(*arena, std::span(all).subspan(0, n * 16), n);
                    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
                    if (!totals) {
                        std::fprintf(stderr, "%s\n", totals.error().message.c_str());
                        return 1;
                    }
                    best = std::min(best, s);
                }
                std::printf("%-8s tile %2u batch %8llu  %12.4g points/s\n", name.c_str(), tile,
                            static_cast<unsigned long long>(n), static_cast<double>(n) / best);
            }
        }
    }
    return 0;
}
