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

// Whole blocks in four loads per row, split into real and imaginary
// values by unpacking and one lane permutation each; a block of fewer
// points one value at a time.
bool gather_block(const std::uint64_t* rows, std::size_t row_count, const double* amplitudes, std::size_t n,
                  std::size_t first, std::size_t count, double* re, double* im) {
    constexpr std::size_t P = kContractedBlockPoints;
    static_assert(P == 8);
    if (count != P) return body::gather_points(rows, row_count, amplitudes, n, first, count, re, im);
    const __m256d sign = _mm256_set1_pd(-0.0);
    const __m256d bound = _mm256_set1_pd(kColorRowBound);
    __m256d within = _mm256_castsi256_pd(_mm256_set1_epi64x(-1));
    const auto check = [&](__m256d x) {
        within = _mm256_and_pd(within, _mm256_cmp_pd(_mm256_andnot_pd(sign, x), bound, _CMP_LE_OQ));
    };
    for (std::size_t i = 0; i < row_count; ++i) {
        if (rows[i] == kContractedAbsentRow) {
            for (std::size_t h = 0; h < P; h += 4) {
                _mm256_storeu_pd(re + i * P + h, _mm256_setzero_pd());
                _mm256_storeu_pd(im + i * P + h, _mm256_setzero_pd());
            }
            continue;
        }
        const double* from = amplitudes + 2 * (rows[i] * n + first);
        for (std::size_t h = 0; h < P; h += 4) {
            // (r0 i0 r1 i1), (r2 i2 r3 i3) -> (r0 r2 r1 r3), (i0 i2 i1 i3) -> in order.
            const __m256d a = _mm256_loadu_pd(from + 2 * h);
            const __m256d b = _mm256_loadu_pd(from + 2 * h + 4);
            const __m256d r = _mm256_permute4x64_pd(_mm256_unpacklo_pd(a, b), 0xD8);
            const __m256d m = _mm256_permute4x64_pd(_mm256_unpackhi_pd(a, b), 0xD8);
            _mm256_storeu_pd(re + i * P + h, r);
            _mm256_storeu_pd(im + i * P + h, m);
            check(r);
            check(m);
        }
    }
    return _mm256_movemask_pd(within) == 0xF;
}

}  // namespace
#endif

const ContractedColorKernels* avx2_fma_contracted_color_kernels() noexcept {
#if defined(__AVX2__) && defined(__FMA__)
    static constexpr ContractedColorKernels table{"avx2-fma", gather_block, body::accumulate_block<Avx2>,
                                                  body::accumulate_helicities<Avx2>};
    return &table;
#else
    return nullptr;  // not an x86-64 build
#endif
}

}  // namespace corvesta::on_the_fly_contracted_color
