// The colour entry loop in eight-lane AVX-512 blocks with inline fused
// multiply-adds; built with -mavx512f -mavx512dq -mavx512vl (and AVX2,
// FMA), contraction off, so the only fused operations are the three the
// loop spells.
#include "core/engine/recurrence_backend/color_entry_kernels_internal.hpp"

#if defined(__AVX512F__) && defined(__AVX512DQ__) && defined(__AVX512VL__)
#include <immintrin.h>

#include "core/engine/recurrence_backend/color_entry_kernel_body.hpp"
#endif

namespace corvesta {

#if defined(__AVX512F__) && defined(__AVX512DQ__) && defined(__AVX512VL__)
namespace {

struct Avx512 {
    using reg = __m512d;
    static constexpr std::size_t lanes = 8;
    static constexpr std::size_t block_vectors = 2;  // a program's points per pass over its entries: 16
    static constexpr std::size_t blocked_pass = 2;  // point blocks per pass over a blocked run: 16 points
    [[gnu::always_inline]] static reg load(const double* p) { return _mm512_loadu_pd(p); }
    [[gnu::always_inline]] static void store(double* p, reg v) { _mm512_storeu_pd(p, v); }
    [[gnu::always_inline]] static void store_aligned(double* p, reg v) { _mm512_store_pd(p, v); }
    [[gnu::always_inline]] static reg set1(double x) { return _mm512_set1_pd(x); }
    [[gnu::always_inline]] static reg add(reg x, reg y) { return _mm512_add_pd(x, y); }
    [[gnu::always_inline]] static reg mul(reg x, reg y) { return _mm512_mul_pd(x, y); }
    [[gnu::always_inline]] static reg fmadd(reg x, reg y, reg z) { return _mm512_fmadd_pd(x, y, z); }
    [[gnu::always_inline]] static reg fmsub(reg x, reg y, reg z) { return _mm512_fmsub_pd(x, y, z); }
    // Lane masks of |x| <= kColorRowBound (false for a NaN), and-ed.
    using mask = __mmask8;
    [[gnu::always_inline]] static mask all_set() { return 0xFF; }
    [[gnu::always_inline]] static mask and_within(mask m, reg x) {
        return _mm512_mask_cmp_pd_mask(m, _mm512_abs_pd(x), _mm512_set1_pd(kColorRowBound), _CMP_LE_OQ);
    }
    [[gnu::always_inline]] static bool all(mask m) { return m == 0xFF; }
};

}  // namespace
#endif

const ColorEntryKernels* avx512_color_entry_kernels() noexcept {
#if defined(__AVX512F__) && defined(__AVX512DQ__) && defined(__AVX512VL__)
    static constexpr ColorEntryKernels table{"avx512",
                                             color_entry_body::accumulate<Avx512>,
                                             color_entry_body::accumulate_entries<Avx512>,
                                             color_entry_body::values<Avx512>,
                                             color_entry_body::accumulate_program<Avx512>,
                                             color_entry_body::accumulate_program_members<Avx512>,
                                             color_entry_body::accumulate_blocked<Avx512>,
                                             color_entry_body::bounded<Avx512>};
    return &table;
#else
    return nullptr;  // not an x86-64 build
#endif
}

}  // namespace corvesta
