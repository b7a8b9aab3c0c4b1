// The butterfly row operations and stages in eight-lane AVX-512 blocks, and
// the dense colour blocks eight lanes at a time with inline fused
// multiply-adds; built with -mavx512f -mavx512dq -mavx512vl (and AVX2, FMA),
// contraction off.
#include "core/recurrence/color/young_row_kernels.hpp"

#if defined(__AVX512F__) && defined(__AVX512DQ__) && defined(__AVX512VL__)
#include <immintrin.h>

#include "core/recurrence/color/young_row_kernel_body.hpp"
#endif

namespace corvesta {

#if defined(__AVX512F__) && defined(__AVX512DQ__) && defined(__AVX512VL__)
namespace {

struct Avx512 {
    using reg = __m512d;
    static constexpr std::size_t lanes = 8;
    [[gnu::always_inline]] static reg load(const double* p) { return _mm512_loadu_pd(p); }
    [[gnu::always_inline]] static void store(double* p, reg v) { _mm512_storeu_pd(p, v); }
    [[gnu::always_inline]] static reg set1(double x) { return _mm512_set1_pd(x); }
    [[gnu::always_inline]] static reg add(reg x, reg y) { return _mm512_add_pd(x, y); }
    [[gnu::always_inline]] static reg sub(reg x, reg y) { return _mm512_sub_pd(x, y); }
    [[gnu::always_inline]] static reg mul(reg x, reg y) { return _mm512_mul_pd(x, y); }
    [[gnu::always_inline]] static reg negate(reg x) { return _mm512_xor_pd(x, _mm512_set1_pd(-0.0)); }
    [[gnu::always_inline]] static reg fmadd(reg x, reg y, reg z) { return _mm512_fmadd_pd(x, y, z); }
    // Eight complex values as their real and imaginary parts, lanes in order.
    [[gnu::always_inline]] static void load_complex(const double* p, reg& re, reg& im) {
        const reg lo = _mm512_loadu_pd(p);
        const reg hi = _mm512_loadu_pd(p + 8);
        re = _mm512_permutex2var_pd(lo, _mm512_setr_epi64(0, 2, 4, 6, 8, 10, 12, 14), hi);
        im = _mm512_permutex2var_pd(lo, _mm512_setr_epi64(1, 3, 5, 7, 9, 11, 13, 15), hi);
    }
    [[gnu::always_inline]] static reg load_sums(const double* p) { return _mm512_loadu_pd(p); }
    [[gnu::always_inline]] static void store_sums(double* p, reg v) { _mm512_storeu_pd(p, v); }
};

}  // namespace
#endif

const YoungRowKernels* avx512_young_row_kernels() noexcept {
#if defined(__AVX512F__) && defined(__AVX512DQ__) && defined(__AVX512VL__)
    static constexpr YoungRowKernels table{"avx512",
                                           young_row_body::mix<Avx512>,
                                           young_row_body::negate<Avx512>,
                                           young_row_body::add<Avx512>,
                                           young_row_body::stage<Avx512>,
                                           young_row_body::dense_block<Avx512>};
    return &table;
#else
    return nullptr;  // not an x86-64 build
#endif
}

}  // namespace corvesta
