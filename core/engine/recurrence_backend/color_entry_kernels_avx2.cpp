// The colour entry loop in four-lane AVX2 blocks with inline fused
// multiply-adds; built with -mavx2 -mfma, contraction off, so the only
// fused operations are the three the loop spells.
#include "core/engine/recurrence_backend/color_entry_kernels_internal.hpp"

#if defined(__AVX2__) && defined(__FMA__)
#include <immintrin.h>

#include "core/engine/recurrence_backend/color_entry_kernel_body.hpp"
#endif

namespace corvesta {

#if defined(__AVX2__) && defined(__FMA__)
namespace {

struct Avx2 {
    using reg = __m256d;
    static constexpr std::size_t lanes = 4;
    static constexpr std::size_t block_vectors = 4;  // a program's points per pass over its entries: 16
    static constexpr std::size_t blocked_pass = 2;  // point blocks per pass over a blocked run: 16 points
    [[gnu::always_inline]] static reg load(const double* p) { return _mm256_loadu_pd(p); }
    [[gnu::always_inline]] static void store(double* p, reg v) { _mm256_storeu_pd(p, v); }
    [[gnu::always_inline]] static void store_aligned(double* p, reg v) { _mm256_store_pd(p, v); }
    [[gnu::always_inline]] static reg set1(double x) { return _mm256_set1_pd(x); }
    [[gnu::always_inline]] static reg add(reg x, reg y) { return _mm256_add_pd(x, y); }
    [[gnu::always_inline]] static reg mul(reg x, reg y) { return _mm256_mul_pd(x, y); }
    [[gnu::always_inline]] static reg fmadd(reg x, reg y, reg z) { return _mm256_fmadd_pd(x, y, z); }
    [[gnu::always_inline]] static reg fmsub(reg x, reg y, reg z) { return _mm256_fmsub_pd(x, y, z); }
    // Lane masks of |x| <= kColorRowBound (false for a NaN), and-ed.
    using mask = __m256d;
    [[gnu::always_inline]] static mask all_set() { return _mm256_castsi256_pd(_mm256_set1_epi64x(-1)); }
    [[gnu::always_inline]] static mask and_within(mask m, reg x) {
        const reg magnitude = _mm256_andnot_pd(_mm256_set1_pd(-0.0), x);
        return _mm256_and_pd(m, _mm256_cmp_pd(magnitude, _mm256_set1_pd(kColorRowBound), _CMP_LE_OQ));
    }
    [[gnu::always_inline]] static bool all(mask m) { return _mm256_movemask_pd(m) == 0xF; }
};

}  // namespace
#endif

const ColorEntryKernels* avx2_fma_color_entry_kernels() noexcept {
#if defined(__AVX2__) && defined(__FMA__)
    static constexpr ColorEntryKernels table{"avx2-fma",
                                             color_entry_body::accumulate<Avx2>,
                                             color_entry_body::accumulate_entries<Avx2>,
                                             color_entry_body::values<Avx2>,
                                             color_entry_body::accumulate_program<Avx2>,
                                             color_entry_body::accumulate_program_members<Avx2>,
                                             color_entry_body::accumulate_blocked<Avx2>,
                                             color_entry_body::bounded<Avx2>};
    return &table;
#else
    return nullptr;  // not an x86-64 build
#endif
}

}  // namespace corvesta
