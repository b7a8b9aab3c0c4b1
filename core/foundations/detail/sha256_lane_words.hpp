// Loading a 64-byte block of eight messages as transposed big-endian words,
// shared by the AVX2 and AVX-512 lane variants (each file that includes it
// is built with at least -mavx2).
#pragma once

#include <immintrin.h>

#include <cstddef>
#include <cstdint>

namespace corvesta::sha256_lane_words {

// Eight words of each of eight lanes, byte-swapped and transposed: out[j]
// holds word j of lanes 0..7. Within 128-bit halves the 32-bit and then
// the 64-bit unpacks gather four lanes of a word; the last step joins the
// halves of lanes 0..3 and 4..7.
[[gnu::always_inline]] inline void transpose8(const std::uint8_t* const* rows, std::size_t offset, __m256i* out) {
    const __m256i swap = _mm256_setr_epi8(3, 2, 1, 0, 7, 6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12, 3, 2, 1, 0, 7, 6, 5, 4,
                                          11, 10, 9, 8, 15, 14, 13, 12);
    __m256i r[8];
    for (int l = 0; l < 8; ++l)
        r[l] = _mm256_shuffle_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(rows[l] + offset)), swap);
    const __m256i t0 = _mm256_unpacklo_epi32(r[0], r[1]), t1 = _mm256_unpackhi_epi32(r[0], r[1]);
    const __m256i t2 = _mm256_unpacklo_epi32(r[2], r[3]), t3 = _mm256_unpackhi_epi32(r[2], r[3]);
    const __m256i t4 = _mm256_unpacklo_epi32(r[4], r[5]), t5 = _mm256_unpackhi_epi32(r[4], r[5]);
    const __m256i t6 = _mm256_unpacklo_epi32(r[6], r[7]), t7 = _mm256_unpackhi_epi32(r[6], r[7]);
    const __m256i u0 = _mm256_unpacklo_epi64(t0, t2), u1 = _mm256_unpackhi_epi64(t0, t2);
    const __m256i u2 = _mm256_unpacklo_epi64(t1, t3), u3 = _mm256_unpackhi_epi64(t1, t3);
    const __m256i v0 = _mm256_unpacklo_epi64(t4, t6), v1 = _mm256_unpackhi_epi64(t4, t6);
    const __m256i v2 = _mm256_unpacklo_epi64(t5, t7), v3 = _mm256_unpackhi_epi64(t5, t7);
    out[0] = _mm256_permute2x128_si256(u0, v0, 0x20), out[4] = _mm256_permute2x128_si256(u0, v0, 0x31);
    out[1] = _mm256_permute2x128_si256(u1, v1, 0x20), out[5] = _mm256_permute2x128_si256(u1, v1, 0x31);
    out[2] = _mm256_permute2x128_si256(u2, v2, 0x20), out[6] = _mm256_permute2x128_si256(u2, v2, 0x31);
    out[3] = _mm256_permute2x128_si256(u3, v3, 0x20), out[7] = _mm256_permute2x128_si256(u3, v3, 0x31);
}

}  // namespace corvesta::sha256_lane_words
