// Nanoseconds per row-point of the built-in contribution kernels, per kind
// and instruction-set variant the host runs, on one tile: `points` points
// (pitch = points), `rows` rows of random parents and destinations over an
// arena of `components` components (the default's planes, 2 x 8 x 512 x 64
// doubles = 4 MiB, sit in this machine's L2/L3 as a replay tile does), half
// the rows overwriting their destination. Beside each time the
// floating-point operations a row-point needs (the vertex, the row scale
// and the accumulation, as the kernels spell them) and their rate.
//
//     taskset -c 5 build/check/bench/recurrence/vertex_kernel_bench [points] [rows] [components]
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

#include "bench/bench_support.hpp"
#include "core/direct_arena/intrinsics.hpp"
#include "core/foundations/cpu_features.hpp"

namespace {

using namespace corvesta;
using namespace corvesta::direct_arena::intrinsics;

struct Kind {
    std::uint32_t kind;
    const char* name;
    std::uint32_t span;  // the widest current the vertex reads or writes
    double flops;        // per row-point, with the row scale and a half of rows accumulating
};

// Vertex operations + 6 per destination component for the scale + 2 per
// component for the half of rows that add.
constexpr Kind kKinds[] = {
    {kVertexWeylA, "weyl-a", 4, 62 + 2 * 6 + 2 * 1},
    {kVertexWeylB, "weyl-b", 4, 62 + 2 * 6 + 2 * 1},
    {kVertexTensorVector, "tensor-vector", 6, 88 + 4 * 6 + 4 * 1},
    {kVertexWedge, "wedge", 6, 84 + 6 * 6 + 6 * 1},
    {kVertexThreeVector, "three-vector", 4, 142 + 4 * 6 + 4 * 1},
};

}  // namespace

int main(int argc, char** argv) {
    const std::uint32_t points = argc > 1 ? static_cast<std::uint32_t>(std::atoi(argv[1])) : 64;
    const std::uint32_t rows = argc > 2 ? static_cast<std::uint32_t>(std::atoi(argv[2])) : 2000;
    const std::uint32_t components = argc > 3 ? static_cast<std::uint32_t>(std::atoi(argv[3])) : 4096;
    const std::uint32_t pitch = points;
    const std::uint32_t momenta = 64;
    std::mt19937_64 rng(17);
    std::normal_distribution<double> normal;
    std::vector<double> re(static_cast<std::size_t>(components) * pitch), im(re.size());
    std::vector<double> momentum(4ull * momenta * pitch);
    for (auto& x : re) x = normal(rng);
    for (auto& x : im) x = normal(rng);
    for (auto& x : momentum) x = normal(rng);
    const double factor_real[2] = {0.7, -1.1};
    const double factor_imag[2] = {0.2, 0.3};
    DirectArenaView view;
    view.current_real = re.data();
    view.current_imag = im.data();
    view.current_len = re.size();
    view.pitch = pitch;
    view.momentum = momentum.data();
    view.momentum_len = momentum.size();
    view.momentum_count = momenta;
    view.momentum_components = 4;
    view.momentum_pitch = pitch;
    view.factor_real = factor_real;
    view.factor_imag = factor_imag;
    view.factor_count = 2;
    const IntrinsicScale scale{kScaleFixed, 0, 1e-3, 0.0};  // keeps the accumulating values bounded

    const CpuFeatureMask host = host_cpu_feature_mask();
    std::printf("points %u, rows %u, components %u; host variant %d\n", points, rows, components,
                static_cast<int>(builtin_kernel_isa(host)));
    const BuiltinKernelIsa variants[] = {BuiltinKernelIsa::Baseline, BuiltinKernelIsa::Avx2Fma,
                                         BuiltinKernelIsa::Avx512};
    const char* names[] = {"baseline", "avx2-fma", "avx512"};
    for (const Kind& k : kKinds) {
        std::uniform_int_distribution<std::uint32_t> component(0, components - k.span);
        std::uniform_int_distribution<std::uint32_t> which(0, momenta - 1);
        std::vector<ContributionRow> table(rows);
        for (std::uint32_t r = 0; r < rows; ++r) {
            table[r].left = component(rng);
            table[r].right = component(rng);
            table[r].left_momentum = which(rng);
            table[r].right_momentum = which(rng);
            table[r].destination = component(rng);
            table[r].factor_index = r & 1u;
            table[r].flags = (r >> 1) & 1u;
        }
        for (int v = 0; v < 3; ++v) {
            const RowKernelTable* loops = row_kernel_table(variants[v]);
            if (loops == nullptr) continue;
            std::uint32_t status = 0;
            const double s = bench::seconds_per_call(
                [&] { status |= contribution_kernel_with(*loops, k.kind, &scale, table.data(), rows, points, view); });
            if (status != 0) {
                std::printf("%s %s: status %u\n", k.name, names[v], status);
                return 1;
            }
            const double ns = s * 1e9 / (static_cast<double>(rows) * points);
            std::printf("%-14s %-9s %7.3f ns/row-point, %5.0f flop/row-point, %5.2f Gflop/s\n", k.name, names[v], ns,
                        k.flops, k.flops / ns);
        }
    }
    return 0;
}
