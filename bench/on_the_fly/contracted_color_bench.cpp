// The contracted lane's dense colour reduction of one point tile: a real
// symmetric metric over C owner slots (its upper triangle, off-diagonal
// entries once with multiplier 2, as the generator's full-colour payloads
// store it) contracted for H helicities whose every colour has a
// destination, onto totals and onto per-helicity values.
//
//   on_the_fly_contracted_color_bench [C H POINTS REPEATS]
//
// Defaults: 120 slots, 64 helicities and 64 points, the shape of g g -> 4 g
// at full colour under the generator's point tile. Prints, per output kind,
// the best and median seconds of one tile's reduction (each repeat
// reduces the tile ten times) and a digest of the values, which a change to
// the loop must keep.
#include <algorithm>
#include <bit>
#include <chrono>
#include <complex>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <random>
#include <vector>

#include "core/engine/on_the_fly_contracted_color/contracted_color.hpp"

namespace {

using namespace corvesta;
using namespace corvesta::on_the_fly_contracted_color;

RuntimeColorContraction metric(std::uint32_t colors, std::mt19937_64& rng) {
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    RuntimeColorContraction c;
    c.storage = ColorStorage::Expanded;
    c.component_count = 1;
    c.color_accuracy = PayloadColorAccuracy::Full;
    c.includes_color_factor = true;
    c.group_count = c.sector_count = c.destination_count = colors;
    for (std::uint32_t g = 0; g < colors; ++g) {
        c.group_destination_ids.push_back(g);
        c.ordered_group_ids.push_back(g);
    }
    for (std::uint32_t l = 0; l < colors; ++l)
        for (std::uint32_t r = l; r < colors; ++r)
            c.entries.push_back({ComplexF64{u(rng), 0.0}, l == r ? 1.0 : 2.0, l, r, 0});
    c.entry_count = c.logical_entry_count = c.entries.size();
    return c;
}

// FNV-1a over the values' bits.
std::uint64_t digest(const std::vector<double>& values) {
    std::uint64_t h = 0xcbf29ce484222325ull;
    for (const double v : values) {
        h ^= std::bit_cast<std::uint64_t>(v);
        h *= 0x100000001b3ull;
    }
    return h;
}

}  // namespace

int main(int argc, char** argv) {
    const std::uint32_t colors = argc > 1 ? static_cast<std::uint32_t>(std::atoi(argv[1])) : 120;
    const std::size_t helicities = argc > 2 ? static_cast<std::size_t>(std::atoi(argv[2])) : 64;
    const std::uint32_t points = argc > 3 ? static_cast<std::uint32_t>(std::atoi(argv[3])) : 64;
    const int repeats = argc > 4 ? std::atoi(argv[4]) : 5;
    constexpr int kCallsPerRepeat = 10;
    std::mt19937_64 rng(7);
    const RuntimeColorContraction contraction = metric(colors, rng);
    std::vector<std::optional<std::uint64_t>> projection(helicities * colors);
    for (std::size_t i = 0; i < projection.size(); ++i) projection[i] = i;
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    std::vector<std::complex<double>> amplitudes(projection.size() * points);
    for (std::complex<double>& a : amplitudes) a = {u(rng), u(rng)};
    const ContractedReductionTile tile{{helicities, colors, projection}, amplitudes, points, 0, 0.5};
    ContractedReductionScratch scratch;
    for (const ContractedOutputKind kind : {ContractedOutputKind::Totals, ContractedOutputKind::Resolved}) {
        std::vector<double> values(kind == ContractedOutputKind::Totals ? points : points * helicities);
        std::vector<double> seconds;
        for (int r = 0; r < repeats; ++r) {
            std::fill(values.begin(), values.end(), 0.0);
            const auto start = std::chrono::steady_clock::now();
            for (int call = 0; call < kCallsPerRepeat; ++call) {
                const Status status = reduce_contracted_color_tile(contraction, tile, nullptr, scratch, {kind, values});
                if (!status) {
                    std::fprintf(stderr, "%s\n", status.error().message.c_str());
                    return 1;
                }
            }
            seconds.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() /
                              kCallsPerRepeat);
        }
        std::sort(seconds.begin(), seconds.end());
        std::printf("%s: C %u, H %zu, %u points: best %.6f s, median %.6f s per tile, digest %016llx\n",
                    kind == ContractedOutputKind::Totals ? "totals" : "resolved", colors, helicities, points,
                    seconds.front(), seconds[seconds.size() / 2], static_cast<unsigned long long>(digest(values)));
    }
    return 0;
}
