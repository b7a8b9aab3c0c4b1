// The colour entry loop in eight-lane AVX-512 blocks with inline fused
// multiply-adds; built with -mavx512f -mavx512dq -mavx512vl (and AVX2,
// FMA), contraction off, so the only fused operations are the three the
// loop spells.
#include "core/engine/recurrence_backend/color_entry_kernels_internal.hpp"

#if defined(__AVX512F__) && defined(__AVX512DQ__) && defined(__AVX512VL__)
#include <immintrin.h>
#endif

namespace corvesta {

#if defined(__AVX512F__) && defined(__AVX512DQ__) && defined(__AVX512VL__)
namespace {

[[gnu::always_inline]] inline __m512d block_value(__m512d a, __m512d b, const ColorEntryRows& rows, std::size_t p) {
    const __m512d xr = _mm512_loadu_pd(rows.lr + p);
    const __m512d xi = _mm512_loadu_pd(rows.li + p);
    const __m512d yr = _mm512_loadu_pd(rows.rr + p);
    const __m512d yi = _mm512_loadu_pd(rows.ri + p);
    const __m512d t1 = _mm512_fmadd_pd(xr, yr, _mm512_mul_pd(xi, yi));
    const __m512d t2 = _mm512_fmadd_pd(xi, yr, _mm512_mul_pd(_mm512_xor_pd(xr, _mm512_set1_pd(-0.0)), yi));
    return _mm512_fmadd_pd(a, t1, _mm512_mul_pd(t2, b));
}

void accumulate_avx512(double a, double b, const ColorEntryRows& rows, std::size_t n, const ColorMemberRun* members,
                     std::size_t count) {
    const __m512d va = _mm512_set1_pd(a);
    const __m512d vb = _mm512_set1_pd(b);
    std::size_t p = 0;
    for (; p + 8 <= n; p += 8) {
        const __m512d v = block_value(va, vb, rows, p);
        for (std::size_t k = 0; k < count; ++k) {
            const ColorMemberRun& m = members[k];
            const __m512d w = _mm512_set1_pd(m.weight);
            if (m.stride == 1) {
                double* out = m.out + p;
                _mm512_storeu_pd(out, _mm512_add_pd(_mm512_loadu_pd(out), _mm512_mul_pd(w, v)));
            } else {
                alignas(64) double lanes[8];
                _mm512_store_pd(lanes, _mm512_mul_pd(w, v));
                for (std::size_t l = 0; l < 8; ++l) {
                    double* out = m.out + (p + l) * m.stride;
                    *out = *out + lanes[l];
                }
            }
        }
    }
    for (; p < n; ++p) color_entry_point(a, b, rows, p, members, count);
}

void accumulate_entries_avx512(const ColorEntry* entries, std::size_t count, std::size_t n, double* out,
                               const double* weights, std::size_t weight_count) {
    std::size_t p = 0;
    for (; p + 8 <= n; p += 8) {
        __m512d acc = _mm512_loadu_pd(out + p);
        for (std::size_t e = 0; e < count; ++e) {
            const __m512d v = block_value(_mm512_set1_pd(entries[e].a), _mm512_set1_pd(entries[e].b), entries[e].rows, p);
            for (std::size_t k = 0; k < weight_count; ++k) acc = _mm512_add_pd(acc, _mm512_mul_pd(_mm512_set1_pd(weights[k]), v));
        }
        _mm512_storeu_pd(out + p, acc);
    }
    for (; p < n; ++p) color_entries_point(entries, count, p, out, weights, weight_count);
}

void values_avx512(double a, double b, const ColorEntryRows& rows, std::size_t first, std::size_t n, double* v) {
    const __m512d va = _mm512_set1_pd(a);
    const __m512d vb = _mm512_set1_pd(b);
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) _mm512_storeu_pd(v + i, block_value(va, vb, rows, first + i));
    for (; i < n; ++i) {
        const std::size_t p = first + i;
        v[i] = color_entry_value(a, b, rows.lr[p], rows.li[p], rows.rr[p], rows.ri[p]);
    }
}

}  // namespace
#endif

const ColorEntryKernels* avx512_color_entry_kernels() noexcept {
#if defined(__AVX512F__) && defined(__AVX512DQ__) && defined(__AVX512VL__)
    static constexpr ColorEntryKernels table{"avx512", accumulate_avx512, accumulate_entries_avx512,
                                                     values_avx512};
    return &table;
#else
    return nullptr;  // not an x86-64 build
#endif
}

}  // namespace corvesta
