// Conversions between the engine's 128-bit integers and GMP, the
// independent big-integer reference of the exact-arithmetic tests.
#pragma once

#include <gmpxx.h>

#include <cstdint>
#include <random>
#include <string>

#include "core/recurrence/exact/exact_rational.hpp"

namespace corvesta::testing {

inline mpz_class to_mpz(Int128 value) {
    const UInt128 magnitude =
        value < 0 ? static_cast<UInt128>(0) - static_cast<UInt128>(value) : static_cast<UInt128>(value);
    mpz_class out = static_cast<unsigned long>(static_cast<std::uint64_t>(magnitude >> 64));
    out <<= 64;
    out += static_cast<unsigned long>(static_cast<std::uint64_t>(magnitude));
    return value < 0 ? mpz_class(-out) : out;
}

inline mpq_class to_mpq(const ExactRational& r) {
    mpq_class q(to_mpz(r.numerator), to_mpz(r.denominator));
    q.canonicalize();
    return q;
}

inline const mpz_class& int128_max_mpz() {
    static const mpz_class v = to_mpz(kInt128Max);
    return v;
}
inline const mpz_class& int128_min_mpz() {
    static const mpz_class v = to_mpz(kInt128Min);
    return v;
}
inline bool fits_int128(const mpz_class& v) { return v >= int128_min_mpz() && v <= int128_max_mpz(); }

// Random 128-bit integers spread over all magnitudes, with extra weight at
// the ends of the range, where overflow handling matters.
class Int128Source {
public:
    explicit Int128Source(std::uint64_t seed) : rng_(seed) {}

    UInt128 bits(unsigned count) {
        if (count == 0) return 0;
        UInt128 v = (static_cast<UInt128>(rng_()) << 64) | rng_();
        if (count < 128) v &= (static_cast<UInt128>(1) << count) - 1;
        return v | (static_cast<UInt128>(1) << (count - 1));
    }

    // A nonnegative value below 2^127.
    Int128 magnitude() {
        switch (rng_() % 8) {
            case 0: return kInt128Max - static_cast<Int128>(rng_() % 1000);
            case 1: return static_cast<Int128>(rng_() % 100);
            default: return static_cast<Int128>(bits(static_cast<unsigned>(rng_() % 128)));
        }
    }
    Int128 signed_value() {
        const Int128 m = magnitude();
        return (rng_() & 1) ? -m : m;
    }
    Int128 positive() {
        const Int128 m = magnitude();
        return m == 0 ? 1 : m;
    }
    std::uint64_t next() { return rng_(); }

private:
    std::mt19937_64 rng_;
};

}  // namespace corvesta::testing
