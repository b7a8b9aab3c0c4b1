// The projection loop for the x86-64 baseline (the library's fma per
// point), and the choice of the variant.
#include "core/engine/on_the_fly_evaluation/projection_kernels.hpp"

#include <cmath>

#include "core/foundations/cpu_features.hpp"

namespace corvesta::on_the_fly_evaluation {
namespace {

void add_squares(const std::complex<double>* a, std::size_t count, double weight, double* out, std::size_t stride) {
    for (std::size_t j = 0; j < count; ++j) {
        const double squared = std::fma(a[j].real(), a[j].real(), a[j].imag() * a[j].imag());
        out[j * stride] = out[j * stride] + squared * weight;
    }
}

}  // namespace

const ProjectionKernels* baseline_projection_kernels() noexcept {
    static constexpr ProjectionKernels table{"baseline", add_squares};
    return &table;
}

const ProjectionKernels& active_projection_kernels() noexcept {
    static const ProjectionKernels* const active = [] {
        // A variant above what the host runs is never handed out: its first
        // instruction would fault.
        const BuiltinKernelIsa isa = builtin_kernel_isa(host_cpu_feature_mask());
        const ProjectionKernels* avx2 = avx2_fma_projection_kernels();
        if (avx2 != nullptr && isa >= BuiltinKernelIsa::Avx2Fma) return avx2;
        return baseline_projection_kernels();
    }();
    return *active;
}

}  // namespace corvesta::on_the_fly_evaluation
