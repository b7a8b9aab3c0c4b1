// SHA-256 eight messages at a time in AVX2 registers, built with -mavx2.
// AVX2 has no 32-bit rotation, so each rotation is two shifts and an or.
#include "core/foundations/detail/sha256_lane_kernels.hpp"

#if defined(__AVX2__)
#include <immintrin.h>

#include "core/foundations/detail/sha256_lane_body.hpp"
#include "core/foundations/detail/sha256_lane_words.hpp"
#endif

namespace corvesta::sha256_lanes_detail {

#if defined(__AVX2__)
namespace {

struct Avx2 {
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
        return _mm256_or_si256(_mm256_srli_epi32(x, n), _mm256_slli_epi32(x, 32 - n));
    }
    template <int n>
    [[gnu::always_inline]] static reg shr(reg x) {
        return _mm256_srli_epi32(x, n);
    }
    [[gnu::always_inline]] static reg xor3(reg x, reg y, reg z) { return _mm256_xor_si256(_mm256_xor_si256(x, y), z); }
    // (e and f) or (not e and g), as g xor (e and (f xor g)).
    [[gnu::always_inline]] static reg choose(reg e, reg f, reg g) {
        return _mm256_xor_si256(g, _mm256_and_si256(e, _mm256_xor_si256(f, g)));
    }
    // (a and b) or (c and (a or b)).
    [[gnu::always_inline]] static reg majority(reg a, reg b, reg c) {
        return _mm256_or_si256(_mm256_and_si256(a, b), _mm256_and_si256(c, _mm256_or_si256(a, b)));
    }

    [[gnu::always_inline]] static void load_block(const std::uint8_t* const* data, std::size_t offset, reg (&w)[16]) {
        sha256_lane_words::transpose8(data, offset, w);
        sha256_lane_words::transpose8(data, offset + 32, w + 8);
    }
};

void compress_avx2(std::uint32_t* state, const std::uint8_t* const* data, std::size_t blocks) {
    sha256_lane_body::compress<Avx2>(state, data, blocks);
}

}  // namespace

std::span<const LaneKernel> avx2_lane_kernels() noexcept {
    static constexpr LaneKernel kernels[] = {{"avx2-x8", 8, kAvx2x8LaneBlockCost, compress_avx2}};
    return kernels;
}

#else

std::span<const LaneKernel> avx2_lane_kernels() noexcept { return {}; }

#endif

}  // namespace corvesta::sha256_lanes_detail
