// The contracted block loop in eight-lane AVX-512 vectors with inline fused
// multiply-adds; built with -mavx512f -mavx512dq -mavx512vl (and AVX2,
// FMA), contraction off, so the only fused operations are the three the
// loop spells.
#include "core/engine/on_the_fly_contracted_color/contracted_color_kernels.hpp"

#if defined(__AVX512F__) && defined(__AVX512DQ__) && defined(__AVX512VL__)
#include <immintrin.h>

#include "core/engine/on_the_fly_contracted_color/contracted_color_kernel_body.hpp"
#endif

namespace corvesta::on_the_fly_contracted_color {

#if defined(__AVX512F__) && defined(__AVX512DQ__) && defined(__AVX512VL__)
namespace {

struct Avx512 {
    using reg = __m512d;
    static constexpr std::size_t lanes = 8;
    static constexpr std::size_t helicity_group = 8;  // helicities whose sums run side by side
    [[gnu::always_inline]] static reg load(const double* p) { return _mm512_loadu_pd(p); }
    [[gnu::always_inline]] static void store(double* p, reg v) { _mm512_storeu_pd(p, v); }
    [[gnu::always_inline]] static reg set1(double x) { return _mm512_set1_pd(x); }
    [[gnu::always_inline]] static reg add(reg x, reg y) { return _mm512_add_pd(x, y); }
    [[gnu::always_inline]] static reg mul(reg x, reg y) { return _mm512_mul_pd(x, y); }
    [[gnu::always_inline]] static reg fmadd(reg x, reg y, reg z) { return _mm512_fmadd_pd(x, y, z); }
    [[gnu::always_inline]] static reg fmsub(reg x, reg y, reg z) { return _mm512_fmsub_pd(x, y, z); }
};

}  // namespace
#endif

const ContractedColorKernels* avx512_contracted_color_kernels() noexcept {
#if defined(__AVX512F__) && defined(__AVX512DQ__) && defined(__AVX512VL__)
    static constexpr ContractedColorKernels table{"avx512", body::accumulate_block<Avx512>,
                                                  body::accumulate_helicities<Avx512>};
    return &table;
#else
    return nullptr;  // not an x86-64 build
#endif
}

}  // namespace corvesta::on_the_fly_contracted_color
