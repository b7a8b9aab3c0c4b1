#pragma once

#include <cstddef>
#include <cstring>

namespace corvesta::simd {

// The vector of L doubles and the integer vector of the same width (a lane
// mask or index). GCC takes a vector size only from a constant, not from a
// template argument, so each width is spelled out.
template <std::size_t L>
struct F64Vector;
template <>
struct F64Vector<1> {
    using type = double;
    using mask = long long;
};
template <>
struct F64Vector<2> {
    using type = double __attribute__((vector_size(16)));
    using mask = long long __attribute__((vector_size(16)));
};
template <>
struct F64Vector<4> {
    using type = double __attribute__((vector_size(32)));
    using mask = long long __attribute__((vector_size(32)));
};
template <>
struct F64Vector<8> {
    using type = double __attribute__((vector_size(64)));
    using mask = long long __attribute__((vector_size(64)));
};

// Loads, stores and broadcasts of L doubles at a time. The instruction-set
// variants include this header into translation units compiled for
// different targets: the functions have internal linkage so that each
// variant keeps its own code (a shared inline copy could hand one target's
// instructions to another).
namespace {

template <std::size_t L>
struct F64Lanes {
    using V = typename F64Vector<L>::type;
    using M = typename F64Vector<L>::mask;
    static V load(const double* p) {
        V v;
        std::memcpy(&v, p, sizeof v);
        return v;
    }
    static void store(double* p, V v) { std::memcpy(p, &v, sizeof v); }
    // Lane by lane: the element-wise fill is what every variant compiles to
    // the same arithmetic (and what valgrind can decode).
    static V all(double x) {
        V v;
        for (std::size_t i = 0; i < L; ++i) v[i] = x;
        return v;
    }
};

}  // namespace
}  // namespace corvesta::simd
