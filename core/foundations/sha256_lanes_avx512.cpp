// SHA-256 with AVX-512 instructions, built with -mavx2 -mfma -mavx512f
// -mavx512dq -mavx512vl: sixteen messages a step in 512-bit registers, and
// eight in 256-bit registers with the same instructions. Both rotate in one
// instruction and form the three-input xor, choice and majority in one
// ternary-logic instruction each.
#include "core/foundations/detail/sha256_lane_kernels.hpp"

#if defined(__AVX512F__) && defined(__AVX512VL__)
// GCC 12's rotation intrinsics pass an undefined vector as their unused
// merge source, which its flow analysis reports as a read of an
// uninitialised value in every caller; no value of it reaches a result.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <immintrin.h>

#include "core/foundations/detail/sha256_lane_body.hpp"
#include "core/foundations/detail/sha256_lane_words.hpp"
#endif

namespace corvesta::sha256_lanes_detail {

#if defined(__AVX512F__) && defined(__AVX512VL__)
namespace {

// The truth tables of the ternary-logic instruction (operands x, y, z).
constexpr int kXor3 = 0x96;
constexpr int kChoose = 0xCA;    // x ? y : z
constexpr int kMajority = 0xE8;  // at least two of x, y, z

struct Avx512x16 {
    using reg = __m512i;
    static constexpr std::size_t lanes = 16;
    [[gnu::always_inline]] static reg load(const std::uint32_t* p) { return _mm512_loadu_si512(p); }
    [[gnu::always_inline]] static void store(std::uint32_t* p, reg v) { _mm512_storeu_si512(p, v); }
    [[gnu::always_inline]] static reg broadcast(std::uint32_t k) { return _mm512_set1_epi32(static_cast<int>(k)); }
    [[gnu::always_inline]] static reg add(reg x, reg y) { return _mm512_add_epi32(x, y); }
    template <int n>
    [[gnu::always_inline]] static reg rotr(reg x) {
        return _mm512_ror_epi32(x, n);
    }
    template <int n>
    [[gnu::always_inline]] static reg shr(reg x) {
        return _mm512_srli_epi32(x, n);
    }
    [[gnu::always_inline]] static reg xor3(reg x, reg y, reg z) { return _mm512_ternarylogic_epi32(x, y, z, kXor3); }
    [[gnu::always_inline]] static reg choose(reg e, reg f, reg g) {
        return _mm512_ternarylogic_epi32(e, f, g, kChoose);
    }
    [[gnu::always_inline]] static reg majority(reg a, reg b, reg c) {
        return _mm512_ternarylogic_epi32(a, b, c, kMajority);
    }
    // Lanes 0..7 and 8..15 are transposed as two sets of eight and joined.
    [[gnu::always_inline]] static void load_block(const std::uint8_t* const* data, std::size_t offset, reg (&w)[16]) {
        for (std::size_t half = 0; half < 2; ++half) {
            __m256i low[8], high[8];
            sha256_lane_words::transpose8(data, offset + 32 * half, low);
            sha256_lane_words::transpose8(data + 8, offset + 32 * half, high);
            for (std::size_t j = 0; j < 8; ++j)
                w[8 * half + j] = _mm512_inserti64x4(_mm512_zextsi256_si512(low[j]), high[j], 1);
        }
    }
};

struct Avx512x8 {
    using reg = __m256i;
    static constexpr std::size_t lanes = 8;
    [[gnu::always_inline]] static reg load(const std::uint32_t* p) {
        return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    }
    [[gnu::always_inline]] static void store(std::uint32_t* p, reg v) {
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v);
    }
    [[gnu::always_inline]] static reg broadcast(std::uint32_t k) { return _mm256_set1_epi32(static_cast<int>(k)); }
    [[gnu::always_inline]] static reg add(reg x, reg y) { return _mm256_add_epi32(x, y); }
    template <int n>
    [[gnu::always_inline]] static reg rotr(reg x) {
        return _mm256_ror_epi32(x, n);
    }
    template <int n>
    [[gnu::always_inline]] static reg shr(reg x) {
        return _mm256_srli_epi32(x, n);
    }
    [[gnu::always_inline]] static reg xor3(reg x, reg y, reg z) { return _mm256_ternarylogic_epi32(x, y, z, kXor3); }
    [[gnu::always_inline]] static reg choose(reg e, reg f, reg g) {
        return _mm256_ternarylogic_epi32(e, f, g, kChoose);
    }
    [[gnu::always_inline]] static reg majority(reg a, reg b, reg c) {
        return _mm256_ternarylogic_epi32(a, b, c, kMajority);
    }
    [[gnu::always_inline]] static void load_block(const std::uint8_t* const* data, std::size_t offset, reg (&w)[16]) {
        sha256_lane_words::transpose8(data, offset, w);
        sha256_lane_words::transpose8(data, offset + 32, w + 8);
    }
};

void compress_x16(std::uint32_t* state, const std::uint8_t* const* data, std::size_t blocks) {
    sha256_lane_body::compress<Avx512x16>(state, data, blocks);
}
void compress_x8(std::uint32_t* state, const std::uint8_t* const* data, std::size_t blocks) {
    sha256_lane_body::compress<Avx512x8>(state, data, blocks);
}

}  // namespace

std::span<const LaneKernel> avx512_lane_kernels() noexcept {
    static constexpr LaneKernel kernels[] = {
        {"avx512-x16", 16, kAvx512x16LaneBlockCost, compress_x16},
        {"avx512-x8", 8, kAvx512x8LaneBlockCost, compress_x8},
    };
    return kernels;
}

#else

std::span<const LaneKernel> avx512_lane_kernels() noexcept { return {}; }

#endif

}  // namespace corvesta::sha256_lanes_detail
