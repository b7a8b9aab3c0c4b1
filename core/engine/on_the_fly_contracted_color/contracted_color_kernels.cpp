// The contracted block loop for the x86-64 baseline, one point per step
// (the fused steps are the library's fma), and the choice of the variant.
#include <cmath>

#include "core/engine/on_the_fly_contracted_color/contracted_color_kernel_body.hpp"
#include "core/foundations/cpu_features.hpp"

namespace corvesta::on_the_fly_contracted_color {
namespace {

// xi * yr - xr * yi as fma(xi, yr, -(xr * yi)): the negation is exact.
struct Scalar {
    using reg = double;
    static constexpr std::size_t lanes = 1;
    static constexpr std::size_t helicity_group = 1;  // helicities whose sums run side by side
    [[gnu::always_inline]] static reg load(const double* p) { return *p; }
    [[gnu::always_inline]] static void store(double* p, reg v) { *p = v; }
    [[gnu::always_inline]] static reg set1(double x) { return x; }
    [[gnu::always_inline]] static reg add(reg x, reg y) { return x + y; }
    [[gnu::always_inline]] static reg mul(reg x, reg y) { return x * y; }
    [[gnu::always_inline]] static reg fmadd(reg x, reg y, reg z) { return std::fma(x, y, z); }
    [[gnu::always_inline]] static reg fmsub(reg x, reg y, reg z) { return std::fma(x, y, -z); }
};

const ContractedColorKernels* variant(BuiltinKernelIsa isa) noexcept {
    const ContractedColorKernels* table = nullptr;
    switch (isa) {
        case BuiltinKernelIsa::Baseline: table = baseline_contracted_color_kernels(); break;
        case BuiltinKernelIsa::Avx2Fma: table = avx2_fma_contracted_color_kernels(); break;
        case BuiltinKernelIsa::Avx512: table = avx512_contracted_color_kernels(); break;
    }
    // A variant above what the host runs is never handed out: its first
    // instruction would fault.
    if (table == nullptr || isa > builtin_kernel_isa(host_cpu_feature_mask())) return nullptr;
    return table;
}

}  // namespace

const ContractedColorKernels* baseline_contracted_color_kernels() noexcept {
    static constexpr ContractedColorKernels table{"baseline", body::gather_points, body::accumulate_block<Scalar>,
                                                  body::accumulate_helicities<Scalar>};
    return &table;
}

const ContractedColorKernels& active_contracted_color_kernels() noexcept {
    static const ContractedColorKernels* const active = [] {
        for (const BuiltinKernelIsa v : {BuiltinKernelIsa::Avx512, BuiltinKernelIsa::Avx2Fma})
            if (const ContractedColorKernels* t = variant(v)) return t;
        return baseline_contracted_color_kernels();
    }();
    return *active;
}

}  // namespace corvesta::on_the_fly_contracted_color
