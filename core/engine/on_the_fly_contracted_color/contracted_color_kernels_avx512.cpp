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

// Whole blocks in two loads per row, split into real and imaginary
// values by two permutations; a block of fewer points one value at a time.
bool gather_block(const std::uint64_t* rows, std::size_t row_count, const double* amplitudes, std::size_t n,
                  std::size_t first, std::size_t count, double* re, double* im) {
    constexpr std::size_t P = kContractedBlockPoints;
    static_assert(P == 8);
    if (count != P) return body::gather_points(rows, row_count, amplitudes, n, first, count, re, im);
    const __m512i real_lanes = _mm512_setr_epi64(0, 2, 4, 6, 8, 10, 12, 14);
    const __m512i imaginary_lanes = _mm512_setr_epi64(1, 3, 5, 7, 9, 11, 13, 15);
    const __m512d bound = _mm512_set1_pd(kColorRowBound);
    __mmask8 within = 0xFF;
    for (std::size_t i = 0; i < row_count; ++i) {
        if (rows[i] == kContractedAbsentRow) {
            _mm512_storeu_pd(re + i * P, _mm512_setzero_pd());
            _mm512_storeu_pd(im + i * P, _mm512_setzero_pd());
            continue;
        }
        const double* from = amplitudes + 2 * (rows[i] * n + first);
        const __m512d low = _mm512_loadu_pd(from);
        const __m512d high = _mm512_loadu_pd(from + P);
        const __m512d r = _mm512_permutex2var_pd(low, real_lanes, high);
        const __m512d m = _mm512_permutex2var_pd(low, imaginary_lanes, high);
        _mm512_storeu_pd(re + i * P, r);
        _mm512_storeu_pd(im + i * P, m);
        within = _mm512_mask_cmp_pd_mask(within, _mm512_abs_pd(r), bound, _CMP_LE_OQ);
        within = _mm512_mask_cmp_pd_mask(within, _mm512_abs_pd(m), bound, _CMP_LE_OQ);
    }
    return within == 0xFF;
}

}  // namespace
#endif

const ContractedColorKernels* avx512_contracted_color_kernels() noexcept {
#if defined(__AVX512F__) && defined(__AVX512DQ__) && defined(__AVX512VL__)
    static constexpr ContractedColorKernels table{"avx512", gather_block, body::accumulate_block<Avx512>,
                                                  body::accumulate_helicities<Avx512>};
    return &table;
#else
    return nullptr;  // not an x86-64 build
#endif
}

}  // namespace corvesta::on_the_fly_contracted_color
