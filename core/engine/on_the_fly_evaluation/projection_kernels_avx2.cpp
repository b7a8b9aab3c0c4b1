// The projection loop in four-lane AVX2 vectors with the fused
// multiply-add inline; built with -mavx2 -mfma, contraction off, so the
// only fused operation is the one the loop spells.
#include "core/engine/on_the_fly_evaluation/projection_kernels.hpp"

#if defined(__AVX2__) && defined(__FMA__)
#include <cmath>

#include <immintrin.h>
#endif

namespace corvesta::on_the_fly_evaluation {

#if defined(__AVX2__) && defined(__FMA__)
namespace {

void add_squares(const std::complex<double>* a, std::size_t count, double weight, double* out, std::size_t stride) {
    std::size_t j = 0;
    if (stride == 1) {
        const auto* from = reinterpret_cast<const double*>(a);
        const __m256d w = _mm256_set1_pd(weight);
        for (; j + 4 <= count; j += 4) {
            // (r0 i0 r1 i1), (r2 i2 r3 i3) -> (r0 r2 r1 r3), (i0 i2 i1 i3) -> in order.
            const __m256d x = _mm256_loadu_pd(from + 2 * j);
            const __m256d y = _mm256_loadu_pd(from + 2 * j + 4);
            const __m256d re = _mm256_permute4x64_pd(_mm256_unpacklo_pd(x, y), 0xD8);
            const __m256d im = _mm256_permute4x64_pd(_mm256_unpackhi_pd(x, y), 0xD8);
            const __m256d squared = _mm256_fmadd_pd(re, re, _mm256_mul_pd(im, im));
            _mm256_storeu_pd(out + j, _mm256_add_pd(_mm256_loadu_pd(out + j), _mm256_mul_pd(squared, w)));
        }
    }
    for (; j < count; ++j) {
        const double squared = std::fma(a[j].real(), a[j].real(), a[j].imag() * a[j].imag());
        out[j * stride] = out[j * stride] + squared * weight;
    }
}

}  // namespace
#endif

const ProjectionKernels* avx2_fma_projection_kernels() noexcept {
#if defined(__AVX2__) && defined(__FMA__)
    static constexpr ProjectionKernels table{"avx2-fma", add_squares};
    return &table;
#else
    return nullptr;  // not an x86-64 build
#endif
}

}  // namespace corvesta::on_the_fly_evaluation
