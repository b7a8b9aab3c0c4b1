// The butterfly row operations over blocks of V::lanes values, written once
// for every instruction-set variant: each variant's file defines V (its
// register type, loads, stores, broadcasts, products, sums and negation as
// always-inline intrinsics) and includes this body under its own compiler
// flags. The last values of a row take the scalar steps.
#pragma once

#include <cstddef>

namespace corvesta::young_row_body {

template <class V>
void mix(double* k, double* p, double a, double b, double a2, double b2, std::size_t n) {
    constexpr std::size_t W = V::lanes;
    const auto va = V::set1(a);
    const auto vb = V::set1(b);
    const auto va2 = V::set1(a2);
    const auto vb2 = V::set1(b2);
    std::size_t i = 0;
    for (; i + W <= n; i += W) {
        const auto wk = V::load(k + i);
        const auto wp = V::load(p + i);
        V::store(k + i, V::add(V::mul(vb, wp), V::mul(va, wk)));
        V::store(p + i, V::add(V::mul(va2, wp), V::mul(vb2, wk)));
    }
    for (; i < n; ++i) {
        const double wk = k[i];
        const double wp = p[i];
        k[i] = b * wp + a * wk;
        p[i] = a2 * wp + b2 * wk;
    }
}

template <class V>
void negate(double* x, std::size_t n) {
    constexpr std::size_t W = V::lanes;
    std::size_t i = 0;
    for (; i + W <= n; i += W) V::store(x + i, V::negate(V::load(x + i)));
    for (; i < n; ++i) x[i] = -x[i];
}

template <class V>
void add(double* to, const double* from, std::size_t n) {
    constexpr std::size_t W = V::lanes;
    std::size_t i = 0;
    for (; i + W <= n; i += W) V::store(to + i, V::add(V::load(to + i), V::load(from + i)));
    for (; i < n; ++i) to[i] = to[i] + from[i];
}

}  // namespace corvesta::young_row_body
