// The colour entry loop in four-lane AVX2 blocks with inline fused
// multiply-adds; built with -mavx2 -mfma, contraction off, so the only
// fused operations are the three the loop spells.
#include "core/engine/recurrence_backend/color_entry_kernels_internal.hpp"

#if defined(__AVX2__) && defined(__FMA__)
#include <immintrin.h>
#endif

namespace corvesta {

#if defined(__AVX2__) && defined(__FMA__)
namespace {

[[gnu::always_inline]] inline __m256d block_value(__m256d a, __m256d b, const ColorEntryRows& rows, std::size_t p) {
    const __m256d xr = _mm256_loadu_pd(rows.lr + p);
    const __m256d xi = _mm256_loadu_pd(rows.li + p);
    const __m256d yr = _mm256_loadu_pd(rows.rr + p);
    const __m256d yi = _mm256_loadu_pd(rows.ri + p);
    const __m256d t1 = _mm256_fmadd_pd(xr, yr, _mm256_mul_pd(xi, yi));
    const __m256d t2 = _mm256_fmadd_pd(xi, yr, _mm256_mul_pd(_mm256_xor_pd(xr, _mm256_set1_pd(-0.0)), yi));
    return _mm256_fmadd_pd(a, t1, _mm256_mul_pd(t2, b));
}

void accumulate_avx2(double a, double b, const ColorEntryRows& rows, std::size_t n, const ColorMemberRun* members,
                     std::size_t count) {
    const __m256d va = _mm256_set1_pd(a);
    const __m256d vb = _mm256_set1_pd(b);
    std::size_t p = 0;
    for (; p + 4 <= n; p += 4) {
        const __m256d v = block_value(va, vb, rows, p);
        for (std::size_t k = 0; k < count; ++k) {
            const ColorMemberRun& m = members[k];
            const __m256d w = _mm256_set1_pd(m.weight);
            if (m.stride == 1) {
                double* out = m.out + p;
                _mm256_storeu_pd(out, _mm256_add_pd(_mm256_loadu_pd(out), _mm256_mul_pd(w, v)));
            } else {
                alignas(32) double lanes[4];
                _mm256_store_pd(lanes, _mm256_mul_pd(w, v));
                for (std::size_t l = 0; l < 4; ++l) {
                    double* out = m.out + (p + l) * m.stride;
                    *out = *out + lanes[l];
                }
            }
        }
    }
    for (; p < n; ++p) color_entry_point(a, b, rows, p, members, count);
}

void accumulate_entries_avx2(const ColorEntry* entries, std::size_t count, std::size_t n, double* out,
                               const double* weights, std::size_t weight_count) {
    std::size_t p = 0;
    for (; p + 4 <= n; p += 4) {
        __m256d acc = _mm256_loadu_pd(out + p);
        for (std::size_t e = 0; e < count; ++e) {
            const __m256d v = block_value(_mm256_set1_pd(entries[e].a), _mm256_set1_pd(entries[e].b), entries[e].rows, p);
            for (std::size_t k = 0; k < weight_count; ++k) acc = _mm256_add_pd(acc, _mm256_mul_pd(_mm256_set1_pd(weights[k]), v));
        }
        _mm256_storeu_pd(out + p, acc);
    }
    for (; p < n; ++p) color_entries_point(entries, count, p, out, weights, weight_count);
}

void values_avx2(double a, double b, const ColorEntryRows& rows, std::size_t first, std::size_t n, double* v) {
    const __m256d va = _mm256_set1_pd(a);
    const __m256d vb = _mm256_set1_pd(b);
    std::size_t i = 0;
    for (; i + 4 <= n; i += 4) _mm256_storeu_pd(v + i, block_value(va, vb, rows, first + i));
    for (; i < n; ++i) {
        const std::size_t p = first + i;
        v[i] = color_entry_value(a, b, rows.lr[p], rows.li[p], rows.rr[p], rows.ri[p]);
    }
}

}  // namespace
#endif

const ColorEntryKernels* avx2_fma_color_entry_kernels() noexcept {
#if defined(__AVX2__) && defined(__FMA__)
    static constexpr ColorEntryKernels table{"avx2-fma", accumulate_avx2, accumulate_entries_avx2,
                                                     values_avx2};
    return &table;
#else
    return nullptr;  // not an x86-64 build
#endif
}

}  // namespace corvesta
