// The SHA-256 compression function over several independent messages at
// once, one message a vector lane, written once over a lane type `L` and
// compiled per instruction set (sha256_lanes_avx2.cpp,
// sha256_lanes_avx512.cpp). Every variant performs the same 32-bit additions,
// rotations and bit selections in the same order; only the width and the
// instructions that spell them differ.
//
// A lane type provides `reg` (one 32-bit word per lane), `lanes`,
// load/store of a state row, `broadcast`, `add`, `rotr<n>`, `shr<n>`,
// `xor3`, `choose`, `majority`, and `load_block`, which reads one 64-byte
// block of every lane's message and leaves its sixteen big-endian words
// transposed: register j holds word j of every lane.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace corvesta::sha256_lane_body {

// The largest x with x^power <= value, by bisection (used in constant
// evaluation, for the tables below).
constexpr unsigned __int128 integer_root(unsigned __int128 value, int power) {
    unsigned __int128 low = 0, high = std::uint64_t{1} << 42;
    while (low < high) {
        const unsigned __int128 mid = (low + high + 1) / 2;
        unsigned __int128 p = 1;
        for (int i = 0; i < power; ++i) p *= mid;
        if (p <= value) low = mid;
        else high = mid - 1;
    }
    return low;
}

template <std::size_t N>
constexpr std::array<std::uint32_t, N> first_primes() {
    std::array<std::uint32_t, N> primes{};
    std::size_t found = 0;
    for (std::uint32_t candidate = 2; found < N; ++candidate) {
        bool prime = true;
        for (std::uint32_t d = 2; d * d <= candidate; ++d)
            if (candidate % d == 0) prime = false;
        if (prime) primes[found++] = candidate;
    }
    return primes;
}

// The round constants are the first 32 bits of the fractional parts of the
// cube roots of the first 64 primes; the initial state those of the square
// roots of the first 8. Derived here rather than typed in, so a mistyped
// digit cannot hide in a table of hexadecimal words.
inline constexpr std::array<std::uint32_t, 64> kRoundConstants = [] {
    std::array<std::uint32_t, 64> k{};
    const auto primes = first_primes<64>();
    for (std::size_t i = 0; i < 64; ++i)
        k[i] = static_cast<std::uint32_t>(integer_root(static_cast<unsigned __int128>(primes[i]) << 96, 3));
    return k;
}();
inline constexpr std::array<std::uint32_t, 8> kInitialState = [] {
    std::array<std::uint32_t, 8> h{};
    const auto primes = first_primes<8>();
    for (std::size_t i = 0; i < 8; ++i)
        h[i] = static_cast<std::uint32_t>(integer_root(static_cast<unsigned __int128>(primes[i]) << 64, 2));
    return h;
}();

template <class L>
struct Rounds {
    using reg = typename L::reg;

    [[gnu::always_inline]] static reg big_sigma0(reg x) {
        return L::xor3(L::template rotr<2>(x), L::template rotr<13>(x), L::template rotr<22>(x));
    }
    [[gnu::always_inline]] static reg big_sigma1(reg x) {
        return L::xor3(L::template rotr<6>(x), L::template rotr<11>(x), L::template rotr<25>(x));
    }
    [[gnu::always_inline]] static reg small_sigma0(reg x) {
        return L::xor3(L::template rotr<7>(x), L::template rotr<18>(x), L::template shr<3>(x));
    }
    [[gnu::always_inline]] static reg small_sigma1(reg x) {
        return L::xor3(L::template rotr<17>(x), L::template rotr<19>(x), L::template shr<10>(x));
    }

    // One round; the eight working words rotate by the caller's argument
    // order, so only `d` and `h` are written.
    [[gnu::always_inline]] static void round(reg a, reg b, reg c, reg& d, reg e, reg f, reg g, reg& h, reg w,
                                             std::uint32_t k) {
        // The terms that wait on `e` join last: `e` is the round's latest
        // input, and each addition after it lengthens the chain of rounds.
        const reg t1 = L::add(L::add(L::add(h, L::add(w, L::broadcast(k))), L::choose(e, f, g)), big_sigma1(e));
        d = L::add(d, t1);
        h = L::add(t1, L::add(big_sigma0(a), L::majority(a, b, c)));
    }
};

// Compresses `blocks` consecutive 64-byte blocks of each lane's message
// (lane l's from data[l]) into `state`, eight rows of L::lanes words (row j
// holds word j of every lane's chaining value).
template <class L>
void compress(std::uint32_t* state, const std::uint8_t* const* data, std::size_t blocks) {
    using reg = typename L::reg;
    using R = Rounds<L>;
    reg a = L::load(state + 0 * L::lanes), b = L::load(state + 1 * L::lanes), c = L::load(state + 2 * L::lanes),
        d = L::load(state + 3 * L::lanes), e = L::load(state + 4 * L::lanes), f = L::load(state + 5 * L::lanes),
        g = L::load(state + 6 * L::lanes), h = L::load(state + 7 * L::lanes);
    for (std::size_t block = 0; block < blocks; ++block) {
        reg w[16];
        L::load_block(data, block * 64, w);
        const reg a0 = a, b0 = b, c0 = c, d0 = d, e0 = e, f0 = f, g0 = g, h0 = h;
#pragma GCC unroll 8
        for (int t = 0; t < 64; t += 8) {
            if (t >= 16) {
#pragma GCC unroll 8
                for (int i = 0; i < 8; ++i) {
                    const int j = (t + i) & 15;
                    w[j] = L::add(L::add(w[j], R::small_sigma0(w[(j + 1) & 15])),
                                  L::add(w[(j + 9) & 15], R::small_sigma1(w[(j + 14) & 15])));
                }
            }
            const int j = t & 15;
            const std::uint32_t* k = kRoundConstants.data() + t;
            R::round(a, b, c, d, e, f, g, h, w[j + 0], k[0]);
            R::round(h, a, b, c, d, e, f, g, w[j + 1], k[1]);
            R::round(g, h, a, b, c, d, e, f, w[j + 2], k[2]);
            R::round(f, g, h, a, b, c, d, e, w[j + 3], k[3]);
            R::round(e, f, g, h, a, b, c, d, w[j + 4], k[4]);
            R::round(d, e, f, g, h, a, b, c, w[j + 5], k[5]);
            R::round(c, d, e, f, g, h, a, b, w[j + 6], k[6]);
            R::round(b, c, d, e, f, g, h, a, w[j + 7], k[7]);
        }
        a = L::add(a, a0), b = L::add(b, b0), c = L::add(c, c0), d = L::add(d, d0);
        e = L::add(e, e0), f = L::add(f, f0), g = L::add(g, g0), h = L::add(h, h0);
    }
    L::store(state + 0 * L::lanes, a), L::store(state + 1 * L::lanes, b), L::store(state + 2 * L::lanes, c);
    L::store(state + 3 * L::lanes, d), L::store(state + 4 * L::lanes, e), L::store(state + 5 * L::lanes, f);
    L::store(state + 6 * L::lanes, g), L::store(state + 7 * L::lanes, h);
}

}  // namespace corvesta::sha256_lane_body
