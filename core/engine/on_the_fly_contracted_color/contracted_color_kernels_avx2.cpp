// The contracted block loop in four-lane AVX2 vectors with inline fused
// multiply-adds; built with -mavx2 -mfma, contraction off, so the only
// fused operations are the three the loop spells.
#include "core/engine/on_the_fly_contracted_color/contracted_color_kernels.hpp"

#if defined(__AVX2__) && defined(__FMA__)
#include <immintrin.h>

#include "core/engine/on_the_fly_contracted_color/contracted_color_kernel_body.hpp"
#endif

namespace corvesta::on_the_fly_contracted_color {

#if defined(__AVX2__) && defined(__FMA__)
namespace {

struct Avx2 {
    using reg = __m256d;
    static constexpr std::size_t lanes = 4;
    static constexpr std::size_t helicity_group = 4;  // helicities whose sums run side by side
    [[gnu::always_inline]] static reg load(const double* p) { return _mm256_loadu_pd(p); }
    [[gnu::always_inline]] static void store(double* p, reg v) { _mm256_storeu_pd(p, v); }
    [[gnu::always_inline]] static reg set1(double x) { return _mm256_set1_pd(x); }
    [[gnu::always_inline]] static reg add(reg x, reg y) { return _mm256_add_pd(x, y); }
    [[gnu::always_inline]] static reg mul(reg x, reg y) { return _mm256_mul_pd(x, y); }
    [[gnu::always_inline]] static reg fmadd(reg x, reg y, reg z) { return _mm256_fmadd_pd(x, y, z); }
    [[gnu::always_inline]] static reg fmsub(reg x, reg y, reg z) { return _mm256_fmsub_pd(x, y, z); }
};

}  // namespace
#endif

const ContractedColorKernels* avx2_fma_contracted_color_kernels() noexcept {
#if defined(__AVX2__) && defined(__FMA__)
    static constexpr ContractedColorKernels table{"avx2-fma", body::accumulate_block<Avx2>,
                                                  body::accumulate_helicities<Avx2>};
    return &table;
#else
    return nullptr;  // not an x86-64 build
#endif
}

}  // namespace corvesta::on_the_fly_contracted_color
