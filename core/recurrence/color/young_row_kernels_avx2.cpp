// The butterfly row operations and stages in four-lane AVX2 blocks, and the
// dense colour blocks four lanes at a time with inline fused multiply-adds;
// built with -mavx2 -mfma, contraction off, so the only fused operations
// are the ones the body spells.
#include "core/recurrence/color/young_row_kernels.hpp"

#if defined(__AVX2__) && defined(__FMA__)
#include <immintrin.h>

#include "core/recurrence/color/young_row_kernel_body.hpp"
#endif

namespace corvesta {

#if defined(__AVX2__) && defined(__FMA__)
namespace {

struct Avx2 {
    using reg = __m256d;
    static constexpr std::size_t lanes = 4;
    [[gnu::always_inline]] static reg load(const double* p) { return _mm256_loadu_pd(p); }
    [[gnu::always_inline]] static void store(double* p, reg v) { _mm256_storeu_pd(p, v); }
    [[gnu::always_inline]] static reg set1(double x) { return _mm256_set1_pd(x); }
    [[gnu::always_inline]] static reg add(reg x, reg y) { return _mm256_add_pd(x, y); }
    [[gnu::always_inline]] static reg sub(reg x, reg y) { return _mm256_sub_pd(x, y); }
    [[gnu::always_inline]] static reg mul(reg x, reg y) { return _mm256_mul_pd(x, y); }
    [[gnu::always_inline]] static reg negate(reg x) { return _mm256_xor_pd(x, _mm256_set1_pd(-0.0)); }
    [[gnu::always_inline]] static reg fmadd(reg x, reg y, reg z) { return _mm256_fmadd_pd(x, y, z); }
    // Four complex values as their real and imaginary parts, lanes in the
    // order 0, 2, 1, 3 (the unpacks work within 128-bit halves); the sums
    // take the same order, a permutation that undoes itself.
    [[gnu::always_inline]] static void load_complex(const double* p, reg& re, reg& im) {
        const reg lo = _mm256_loadu_pd(p);
        const reg hi = _mm256_loadu_pd(p + 4);
        re = _mm256_unpacklo_pd(lo, hi);
        im = _mm256_unpackhi_pd(lo, hi);
    }
    [[gnu::always_inline]] static reg load_sums(const double* p) {
        return _mm256_permute4x64_pd(_mm256_loadu_pd(p), 0xD8);
    }
    [[gnu::always_inline]] static void store_sums(double* p, reg v) {
        _mm256_storeu_pd(p, _mm256_permute4x64_pd(v, 0xD8));
    }
};

}  // namespace
#endif

const YoungRowKernels* avx2_young_row_kernels() noexcept {
#if defined(__AVX2__) && defined(__FMA__)
    static constexpr YoungRowKernels table{"avx2-fma",
                                           young_row_body::mix<Avx2>,
                                           young_row_body::negate<Avx2>,
                                           young_row_body::add<Avx2>,
                                           young_row_body::stage<Avx2>,
                                           young_row_body::dense_block<Avx2>};
    return &table;
#else
    return nullptr;  // not an x86-64 build
#endif
}

}  // namespace corvesta
