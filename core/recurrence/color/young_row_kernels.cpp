// The butterfly row operations for the x86-64 baseline, one value at a
// time, and the choice of the variant.
#include "core/recurrence/color/young_row_kernels.hpp"

namespace corvesta {
namespace {

void mix_baseline(double* k, double* p, double a, double b, double a2, double b2, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
        const double wk = k[i];
        const double wp = p[i];
        k[i] = b * wp + a * wk;
        p[i] = a2 * wp + b2 * wk;
    }
}

void negate_baseline(double* x, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) x[i] = -x[i];
}

void add_baseline(double* to, const double* from, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) to[i] = to[i] + from[i];
}

}  // namespace

const YoungRowKernels* baseline_young_row_kernels() noexcept {
    static constexpr YoungRowKernels table{"baseline", mix_baseline, negate_baseline, add_baseline};
    return &table;
}

const YoungRowKernels* young_row_kernels(BuiltinKernelIsa variant) noexcept {
    const YoungRowKernels* table = nullptr;
    switch (variant) {
        case BuiltinKernelIsa::Baseline: table = baseline_young_row_kernels(); break;
        case BuiltinKernelIsa::Avx2Fma: table = avx2_young_row_kernels(); break;
        case BuiltinKernelIsa::Avx512: table = avx512_young_row_kernels(); break;
    }
    // A variant above what the host runs is never handed out: its first
    // instruction would fault.
    if (table == nullptr || variant > builtin_kernel_isa(host_cpu_feature_mask())) return nullptr;
    return table;
}

const YoungRowKernels& active_young_row_kernels() noexcept {
    static const YoungRowKernels* const active = [] {
        for (const BuiltinKernelIsa v : {BuiltinKernelIsa::Avx512, BuiltinKernelIsa::Avx2Fma})
            if (const YoungRowKernels* t = young_row_kernels(v)) return t;
        return baseline_young_row_kernels();
    }();
    return *active;
}

}  // namespace corvesta
