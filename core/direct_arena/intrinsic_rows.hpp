// The point loops of the built-in contribution, finalization and closure
// kernels, written once and compiled once per instruction set
// (intrinsic_rows_*.cpp): each including file names its own namespace in
// CORVESTA_ROW_VARIANT first, so the copies built with different target
// flags never merge at link time.
//
// A row's points are taken in blocks of `Lanes`: one GCC vector per value,
// the arithmetic spelled as in the point-by-point reference (the same
// multiplications, additions and division, lane by lane, in the same
// grouping; no fused forms, the library is built with contraction off), so
// every lane is bit for bit the reference's value at its point. The points
// left over run the same body on plain doubles.
//
// Within a block the loads and stores of each plane row come in the
// reference's order for one point. Planes of one arena either coincide or
// are disjoint over a tile (they start a multiple of the pitch apart), so
// a destination that is also a parent gives the reference's values too;
// the finalization, closure and scatter callers send other layouts to the
// one-point loops. A contribution row whose destination shares no
// component with its parents (nor, for the three-vector vertex, the
// momentum planes with the currents) has nothing to keep in order between
// its destination's stores and its parents' loads: the three-vector,
// tensor-vector and wedge vertices then run a body that stores each
// destination component as it completes (the same values).
#ifndef CORVESTA_ROW_VARIANT
#error "define CORVESTA_ROW_VARIANT to the including file's namespace"
#endif

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "core/direct_arena/intrinsics.hpp"
#include "core/foundations/checked.hpp"
#include "core/foundations/f64_lanes.hpp"

namespace corvesta::direct_arena::intrinsics::CORVESTA_ROW_VARIANT {

template <class T>
struct Cx {
    T re;
    T im;
};

// Re(XY) = Xr·Yr − Xi·Yi, Im(XY) = Xi·Yr + Xr·Yi.
template <class T>
[[gnu::always_inline]] inline Cx<T> mul(Cx<T> x, Cx<T> y) noexcept {
    return {x.re * y.re - x.im * y.im, x.im * y.re + x.re * y.im};
}
template <class T>
[[gnu::always_inline]] inline Cx<T> add(Cx<T> x, Cx<T> y) noexcept {
    return {x.re + y.re, x.im + y.im};
}
template <class T>
[[gnu::always_inline]] inline Cx<T> sub(Cx<T> x, Cx<T> y) noexcept {
    return {x.re - y.re, x.im - y.im};
}
template <class T>
[[gnu::always_inline]] inline Cx<T> scale(T r, Cx<T> x) noexcept {
    return {r * x.re, r * x.im};
}

// ((X0Y0 − X1Y1) − X2Y2) − X3Y3 for complex X, Y.
template <class T>
[[gnu::always_inline]] inline Cx<T> minkowski(const Cx<T>* x, const Cx<T>* y) noexcept {
    return sub(sub(sub(mul(x[0], y[0]), mul(x[1], y[1])), mul(x[2], y[2])), mul(x[3], y[3]));
}
// The same with a real Y.
template <class T>
[[gnu::always_inline]] inline Cx<T> minkowski(const Cx<T>* x, const T* y) noexcept {
    return sub(sub(sub(scale(y[0], x[0]), scale(y[1], x[1])), scale(y[2], x[2])), scale(y[3], x[3]));
}

// Component counts of the left parent, the right parent and the destination.
struct VertexShape {
    std::uint32_t left;
    std::uint32_t right;
    std::uint32_t destination;
};

constexpr VertexShape shape_of(std::uint32_t kind) noexcept {
    switch (kind) {
        case kVertexWeylA:
        case kVertexWeylB: return {2, 4, 2};
        case kVertexTensorVector: return {6, 4, 4};
        case kVertexWedge: return {4, 4, 6};
        default: return {4, 4, 4};
    }
}

// The vertex of `Kind` from its parents (and, for the three-vector vertex,
// the parents' momenta pa, pb), unscaled.
template <std::uint32_t Kind, class T>
[[gnu::always_inline]] inline void vertex_values(const Cx<T>* l, const Cx<T>* r, const T* pa, const T* pb,
                                                 Cx<T>* out) noexcept {
    if constexpr (Kind == kVertexWeylA) {
        const Cx<T> p1v0 = mul(l[0], r[0]), p1v1 = mul(l[0], r[1]), p1v2 = mul(l[0], r[2]), p1v3 = mul(l[0], r[3]);
        const Cx<T> p2v0 = mul(l[1], r[0]), p2v1 = mul(l[1], r[1]), p2v2 = mul(l[1], r[2]), p2v3 = mul(l[1], r[3]);
        out[0] = {(p2v2.re + (p2v1.im + p1v3.im)) - p1v0.im, p1v0.re + (p2v2.im + (-p1v3.re - p2v1.re))};
        out[1] = {((p1v1.im - p1v2.re) - p2v0.im) - p2v3.im, p2v3.re + (p2v0.re + (-p1v2.im - p1v1.re))};
    } else if constexpr (Kind == kVertexWeylB) {
        const Cx<T> p1v0 = mul(l[0], r[0]), p1v1 = mul(l[0], r[1]), p1v2 = mul(l[0], r[2]), p1v3 = mul(l[0], r[3]);
        const Cx<T> p2v0 = mul(l[1], r[0]), p2v1 = mul(l[1], r[1]), p2v2 = mul(l[1], r[2]), p2v3 = mul(l[1], r[3]);
        out[0] = {((-p1v0.im - p2v2.re) - p1v3.im) - p2v1.im, p2v1.re + (p1v3.re + (p1v0.re - p2v2.im))};
        out[1] = {((p1v2.re + p2v3.im) - p1v1.im) - p2v0.im, p2v0.re + (p1v1.re + (p1v2.im - p2v3.re))};
    } else if constexpr (Kind == kVertexTensorVector) {
        out[0] = add(mul(l[2], r[3]), add(mul(l[1], r[2]), mul(l[0], r[1])));
        out[1] = add(mul(l[4], r[3]), add(mul(l[3], r[2]), mul(l[0], r[0])));
        out[2] = add(mul(l[5], r[3]), sub(mul(l[1], r[0]), mul(l[3], r[1])));
        out[3] = sub(sub(mul(l[2], r[0]), mul(l[4], r[1])), mul(l[5], r[2]));
    } else if constexpr (Kind == kVertexWedge) {
        constexpr std::uint32_t pairs[6][2] = {{0, 1}, {0, 2}, {0, 3}, {1, 2}, {1, 3}, {2, 3}};
#pragma GCC unroll 6
        for (int t = 0; t < 6; ++t) {
            const auto mu = pairs[t][0];
            const auto nu = pairs[t][1];
            out[t] = sub(mul(l[mu], r[nu]), mul(r[mu], l[nu]));
        }
    } else {
        const Cx<T> ab = minkowski(l, r);
        const Cx<T> a = minkowski(l, pb);
        const Cx<T> b = minkowski(r, pa);
#pragma GCC unroll 4
        for (int mu = 0; mu < 4; ++mu) {
            const Cx<T> t = sub(mul(r[mu], a), mul(l[mu], b));
            out[mu] = add(add(t, t), scale(pa[mu] - pb[mu], ab));
        }
    }
}

template <class T>
[[gnu::always_inline]] inline T load(const double* at) noexcept {
    T x;
    std::memcpy(&x, at, sizeof x);
    return x;
}
template <class T>
[[gnu::always_inline]] inline void store(double* at, T x) noexcept {
    std::memcpy(at, &x, sizeof x);
}
// A complex result into its real and imaginary rows: written over them, or
// added to what they hold (real row first, as the point-by-point reference).
template <bool Overwrite, class T>
[[gnu::always_inline]] inline void put(double* dr, double* di, T re, T im) noexcept {
    if constexpr (Overwrite) {
        store(dr, re);
        store(di, im);
    } else {
        store(dr, re + load<T>(dr));
        store(di, im + load<T>(di));
    }
}
// x in every lane, without arithmetic (0 + x would turn −0 into +0).
template <class T>
[[gnu::always_inline]] inline T splat(double x) noexcept {
    // Spelled lane by lane: filling a zeroed vector element by element has
    // GCC move a register's low half with the register form of vmovq,
    // which valgrind cannot decode (the instruction counts run under it).
    if constexpr (sizeof(T) == sizeof(double)) {
        return x;
    } else if constexpr (sizeof(T) == 2 * sizeof(double)) {
        return T{x, x};
    } else if constexpr (sizeof(T) == 4 * sizeof(double)) {
        return T{x, x, x, x};
    } else {
        static_assert(sizeof(T) == 8 * sizeof(double));
        return T{x, x, x, x, x, x, x, x};
    }
}
// put<false> into rows that hold zero, without reading them: the value
// plus zero (so a -0 or NaN becomes what the add would make of it).
template <class T>
[[gnu::always_inline]] inline void put_first(double* dr, double* di, T re, T im) noexcept {
    store(dr, re + splat<T>(0.0));
    store(di, im + splat<T>(0.0));
}

// One row's planes at the current point block: the first component of each
// parent, momentum and the destination; component c lies c pitches on.
struct RowPlanes {
    const double* left_real;
    const double* left_imag;
    const double* right_real;
    const double* right_imag;
    const double* left_momentum;
    const double* right_momentum;
    double* destination_real;
    double* destination_imag;
};

// A vertex's parent components at one point block: the left and right
// currents' components a pitch apart, and for the three-vector vertex the
// two momenta.
template <std::uint32_t Kind, class T>
[[gnu::always_inline]] inline void load_parents(const double* left_real, const double* left_imag,
                                                const double* right_real, const double* right_imag,
                                                const double* left_momentum, const double* right_momentum,
                                                std::uint64_t pitch, Cx<T>* l, Cx<T>* r, T* pa, T* pb) noexcept {
    constexpr VertexShape shape = shape_of(Kind);
#pragma GCC unroll 6
    for (std::uint32_t i = 0; i < shape.left; ++i) {
        l[i] = {load<T>(left_real + i * pitch), load<T>(left_imag + i * pitch)};
    }
#pragma GCC unroll 4
    for (std::uint32_t i = 0; i < shape.right; ++i) {
        r[i] = {load<T>(right_real + i * pitch), load<T>(right_imag + i * pitch)};
    }
    if constexpr (Kind == kVertexThreeVector) {
#pragma GCC unroll 4
        for (std::uint32_t c = 0; c < 4; ++c) {
            pa[c] = load<T>(left_momentum + c * pitch);
            pb[c] = load<T>(right_momentum + c * pitch);
        }
    }
}

// The points [0, sizeof(T) / 8) from `p` on of one row: the vertex, times
// the row's scale (cr, ci), stored (Overwrite) or added into the
// destination. The component loops are unrolled by force: left as loops,
// GCC keeps the parents in arrays on the stack and reloads them, which
// costs more than the vertex's arithmetic.
template <std::uint32_t Kind, bool Overwrite, class T>
[[gnu::always_inline]] inline void contribution_points(const RowPlanes& p, std::uint64_t pitch, T cr, T ci) noexcept {
    constexpr VertexShape shape = shape_of(Kind);
    Cx<T> l[6];
    Cx<T> r[4];
    T pa[4];
    T pb[4];
    load_parents<Kind>(p.left_real, p.left_imag, p.right_real, p.right_imag, p.left_momentum, p.right_momentum, pitch,
                       l, r, pa, pb);
    Cx<T> v[6];
    vertex_values<Kind, T>(l, r, pa, pb, v);
#pragma GCC unroll 6
    for (std::uint32_t c = 0; c < shape.destination; ++c) {
        const T re = cr * v[c].re - ci * v[c].im;
        const T im = v[c].im * cr + v[c].re * ci;
        put<Overwrite>(p.destination_real + c * pitch, p.destination_imag + c * pitch, re, im);
    }
}

// ---- rows whose destination shares no plane with a parent ----------------
//
// Such a row needs no parent value after its first store, so each
// destination component is formed from the parent values it uses, read
// where it is formed, and stored when complete: a handful of values stay
// live instead of every parent component (which, kept over the whole
// vertex, are spilled to the stack and reloaded). Every value is the one
// `vertex_values` forms, by the same operations in the same grouping; only
// the order of independent components changes. The stores may alias the
// parents' planes as far as the compiler knows, so a parent read after one
// is read again from its plane, not kept in a register.

// The byte distances of components 1, 3 and 5 from component 0; component
// c of a plane at `at` lies at at + (c·pitch) as one address (base plus a
// scaled index) from these.
struct Pitches {
    std::uint64_t one;
    std::uint64_t three;
    std::uint64_t five;
};

// The distances pass through an empty asm before each destination
// component after the first, so the compiler takes them for new values:
// it forms each component address again in the memory operands of that
// component's loads and stores instead of keeping dozens of addresses
// formed once live over the whole vertex (which spills them).
[[gnu::always_inline]] inline void renew(Pitches& s) noexcept { asm("" : "+r"(s.one), "+r"(s.three), "+r"(s.five)); }

template <std::uint32_t C>
[[gnu::always_inline]] inline const double* component(const double* at, const Pitches& s) noexcept {
    static_assert(C < 6);
    const char* b = reinterpret_cast<const char*>(at);
    if constexpr (C == 0) {
        return at;
    } else if constexpr (C == 1) {
        return reinterpret_cast<const double*>(b + s.one);
    } else if constexpr (C == 2) {
        return reinterpret_cast<const double*>(b + 2 * s.one);
    } else if constexpr (C == 3) {
        return reinterpret_cast<const double*>(b + s.three);
    } else if constexpr (C == 4) {
        return reinterpret_cast<const double*>(b + 4 * s.one);
    } else {
        return reinterpret_cast<const double*>(b + s.five);
    }
}
template <std::uint32_t C>
[[gnu::always_inline]] inline double* component(double* at, const Pitches& s) noexcept {
    return const_cast<double*>(component<C>(static_cast<const double*>(at), s));
}

template <std::uint32_t C, class T>
[[gnu::always_inline]] inline Cx<T> load_cx(const double* re, const double* im, const Pitches& s) noexcept {
    return {load<T>(component<C>(re, s)), load<T>(component<C>(im, s))};
}
template <std::uint32_t C, class T>
[[gnu::always_inline]] inline Cx<T> left_at(const RowPlanes& p, const Pitches& s) noexcept {
    return load_cx<C, T>(p.left_real, p.left_imag, s);
}
template <std::uint32_t C, class T>
[[gnu::always_inline]] inline Cx<T> right_at(const RowPlanes& p, const Pitches& s) noexcept {
    return load_cx<C, T>(p.right_real, p.right_imag, s);
}

// Destination component C from its unscaled vertex value v, as
// `contribution_points` writes it.
template <std::uint32_t C, bool Overwrite, class T>
[[gnu::always_inline]] inline void put(const RowPlanes& p, const Pitches& s, Cx<T> v, T cr, T ci) noexcept {
    const T re = cr * v.re - ci * v.im;
    const T im = v.im * cr + v.re * ci;
    put<Overwrite>(component<C>(p.destination_real, s), component<C>(p.destination_imag, s), re, im);
}

// The three-vector vertex: the three Minkowski products accumulated
// component by component (the left-to-right sums of `minkowski`), then
// each destination component from them and its parents' components read
// again; component 3 first, whose parent values are the last read. Plain
// functions, not lambdas: a lambda's captures keep the sums in memory.
template <class T>
struct MinkowskiSums {
    Cx<T> ab;  // l·r
    Cx<T> a;   // l·pb
    Cx<T> b;   // r·pa
};

template <std::uint32_t C, class T>
[[gnu::always_inline]] inline MinkowskiSums<T> minkowski_step(const RowPlanes& p, const Pitches& s,
                                                              MinkowskiSums<T> m) noexcept {
    const Cx<T> l = left_at<C, T>(p, s);
    const Cx<T> r = right_at<C, T>(p, s);
    const T pa = load<T>(component<C>(p.left_momentum, s));
    const T pb = load<T>(component<C>(p.right_momentum, s));
    if constexpr (C == 0) {
        return {mul(l, r), scale(pb, l), scale(pa, r)};
    } else {
        return {sub(m.ab, mul(l, r)), sub(m.a, scale(pb, l)), sub(m.b, scale(pa, r))};
    }
}

template <std::uint32_t C, bool Overwrite, class T>
[[gnu::always_inline]] inline void three_vector_component(const RowPlanes& p, const Pitches& s,
                                                          const MinkowskiSums<T>& m, T cr, T ci) noexcept {
    const Cx<T> l = left_at<C, T>(p, s);
    const Cx<T> r = right_at<C, T>(p, s);
    const T pa = load<T>(component<C>(p.left_momentum, s));
    const T pb = load<T>(component<C>(p.right_momentum, s));
    const Cx<T> t = sub(mul(r, m.a), mul(l, m.b));
    put<C, Overwrite>(p, s, add(add(t, t), scale(pa - pb, m.ab)), cr, ci);
}

template <bool Overwrite, class T>
[[gnu::always_inline]] inline void three_vector_apart(const RowPlanes& p, Pitches& s, T cr, T ci) noexcept {
    MinkowskiSums<T> m{};
    m = minkowski_step<0, T>(p, s, m);
    m = minkowski_step<1, T>(p, s, m);
    m = minkowski_step<2, T>(p, s, m);
    m = minkowski_step<3, T>(p, s, m);
    three_vector_component<3, Overwrite, T>(p, s, m, cr, ci);
    renew(s);
    three_vector_component<2, Overwrite, T>(p, s, m, cr, ci);
    renew(s);
    three_vector_component<1, Overwrite, T>(p, s, m, cr, ci);
    renew(s);
    three_vector_component<0, Overwrite, T>(p, s, m, cr, ci);
}

// The tensor-vector vertex, one destination component after the other,
// the right parent's four components read first and kept: component D is
// l[i0]·r[j0] + (l[i1]·r[j1] + l[i2]·r[j2]) for D = 0, 1 and
// l[i0]·r[j0] + (l[i1]·r[j1] − l[i2]·r[j2]) for D = 2; component 3 is
// (l[2]·r[0] − l[4]·r[1]) − l[5]·r[2].
template <std::uint32_t D, bool Overwrite, std::uint32_t I0, std::uint32_t I1, std::uint32_t I2, class T>
[[gnu::always_inline]] inline void tensor_vector_component(const RowPlanes& p, const Pitches& s, Cx<T> y0, Cx<T> y1,
                                                           Cx<T> y2, T cr, T ci) noexcept {
    const Cx<T> x0 = mul(left_at<I0, T>(p, s), y0);
    const Cx<T> x1 = mul(left_at<I1, T>(p, s), y1);
    const Cx<T> x2 = mul(left_at<I2, T>(p, s), y2);
    if constexpr (D == 3) {
        put<D, Overwrite>(p, s, sub(sub(x0, x1), x2), cr, ci);
    } else if constexpr (D == 2) {
        put<D, Overwrite>(p, s, add(x0, sub(x1, x2)), cr, ci);
    } else {
        put<D, Overwrite>(p, s, add(x0, add(x1, x2)), cr, ci);
    }
}

template <bool Overwrite, class T>
[[gnu::always_inline]] inline void tensor_vector_apart(const RowPlanes& p, Pitches& s, T cr, T ci) noexcept {
    const Cx<T> r0 = right_at<0, T>(p, s), r1 = right_at<1, T>(p, s), r2 = right_at<2, T>(p, s),
                r3 = right_at<3, T>(p, s);
    tensor_vector_component<0, Overwrite, 2, 1, 0, T>(p, s, r3, r2, r1, cr, ci);
    renew(s);
    tensor_vector_component<1, Overwrite, 4, 3, 0, T>(p, s, r3, r2, r0, cr, ci);
    renew(s);
    tensor_vector_component<2, Overwrite, 5, 1, 3, T>(p, s, r3, r0, r1, cr, ci);
    renew(s);
    tensor_vector_component<3, Overwrite, 2, 4, 5, T>(p, s, r0, r1, r2, cr, ci);
}

// The wedge vertex, one destination component (one index pair) after the
// other, the left parent's four components read first and kept.
template <std::uint32_t D, bool Overwrite, std::uint32_t Mu, std::uint32_t Nu, class T>
[[gnu::always_inline]] inline void wedge_component(const RowPlanes& p, const Pitches& s, Cx<T> lm, Cx<T> ln, T cr,
                                                   T ci) noexcept {
    const Cx<T> x = mul(lm, right_at<Nu, T>(p, s));
    const Cx<T> y = mul(right_at<Mu, T>(p, s), ln);
    put<D, Overwrite>(p, s, sub(x, y), cr, ci);
}

template <bool Overwrite, class T>
[[gnu::always_inline]] inline void wedge_apart(const RowPlanes& p, Pitches& s, T cr, T ci) noexcept {
    const Cx<T> l0 = left_at<0, T>(p, s), l1 = left_at<1, T>(p, s), l2 = left_at<2, T>(p, s), l3 = left_at<3, T>(p, s);
    wedge_component<0, Overwrite, 0, 1, T>(p, s, l0, l1, cr, ci);
    renew(s);
    wedge_component<1, Overwrite, 0, 2, T>(p, s, l0, l2, cr, ci);
    renew(s);
    wedge_component<2, Overwrite, 0, 3, T>(p, s, l0, l3, cr, ci);
    renew(s);
    wedge_component<3, Overwrite, 1, 2, T>(p, s, l1, l2, cr, ci);
    renew(s);
    wedge_component<4, Overwrite, 1, 3, T>(p, s, l1, l3, cr, ci);
    renew(s);
    wedge_component<5, Overwrite, 2, 3, T>(p, s, l2, l3, cr, ci);
}

// The kinds that run an apart body in blocks of `Lanes`. Eight-lane blocks
// (AVX-512: 32 vector registers) hold the whole vertex without a spill;
// there the apart bodies take fewer instructions for the tensor-vector
// and wedge vertices (153 against 166, 159 against 174 a block) but ran
// 10-15% slower on one pinned core (their loads after the block's first
// stores), and the three-vector one takes more (233 against 225).
template <std::uint32_t Kind, std::uint32_t Lanes>
inline constexpr bool kHasApartBody =
    Lanes < 8 && (Kind == kVertexThreeVector || Kind == kVertexTensorVector || Kind == kVertexWedge);

template <std::uint32_t Kind, bool Overwrite, class T>
[[gnu::always_inline]] inline void contribution_points_apart(const RowPlanes& p, Pitches& s, T cr, T ci) noexcept {
    if constexpr (Kind == kVertexThreeVector) {
        three_vector_apart<Overwrite, T>(p, s, cr, ci);
    } else if constexpr (Kind == kVertexTensorVector) {
        tensor_vector_apart<Overwrite, T>(p, s, cr, ci);
    } else {
        static_assert(Kind == kVertexWedge);
        wedge_apart<Overwrite, T>(p, s, cr, ci);
    }
}

template <class T>
[[gnu::always_inline]] inline void advance(RowPlanes& p) noexcept {
    constexpr std::uint64_t step = sizeof(T) / sizeof(double);
    p.left_real += step;
    p.left_imag += step;
    p.right_real += step;
    p.right_imag += step;
    p.left_momentum += step;
    p.right_momentum += step;
    p.destination_real += step;
    p.destination_imag += step;
}

template <std::uint32_t Kind, std::uint32_t Lanes, bool Overwrite, bool Apart>
[[gnu::always_inline]] inline void contribution_row_points(const ContributionRowArgs& a) noexcept {
    using Block = typename simd::F64Vector<Lanes>::type;
    static_assert(sizeof(Block) == Lanes * sizeof(double));
    // Each plane's pointer steps with the points; the pitch passes through
    // an empty asm on every step, so a component's address is its plane's
    // pointer plus a multiple of the pitch, formed in the load: hoisted out
    // of the loop, the dozens of component addresses are spilled and
    // reloaded, which costs more than the vertex's arithmetic.
    RowPlanes p;
    p.left_real = a.current_real + a.left;
    p.left_imag = a.current_imag + a.left;
    p.right_real = a.current_real + a.right;
    p.right_imag = a.current_imag + a.right;
    p.destination_real = a.current_real + a.destination;
    p.destination_imag = a.current_imag + a.destination;
    if constexpr (Kind == kVertexThreeVector) {
        p.left_momentum = a.momentum + a.left_momentum;
        p.right_momentum = a.momentum + a.right_momentum;
    } else {
        // Never read (the view may lend no momentum planes): a pointer
        // that steps inside the current planes.
        p.left_momentum = p.left_real;
        p.right_momentum = p.left_real;
    }
    std::uint64_t q = 0;
    if constexpr (Apart) {
        // The same for the three byte distances the apart bodies address by.
        const std::uint64_t one = a.pitch * sizeof(double);
        const Pitches hoisted{one, 3 * one, 5 * one};
        if constexpr (Lanes > 1) {
            const Block cr = splat<Block>(a.cr);
            const Block ci = splat<Block>(a.ci);
            for (; q + Lanes <= a.points; q += Lanes) {
                Pitches s = hoisted;
                asm("" : "+r"(s.one), "+r"(s.three), "+r"(s.five));
                contribution_points_apart<Kind, Overwrite, Block>(p, s, cr, ci);
                advance<Block>(p);
            }
        }
        for (; q < a.points; ++q) {
            Pitches s = hoisted;
            asm("" : "+r"(s.one), "+r"(s.three), "+r"(s.five));
            contribution_points_apart<Kind, Overwrite, double>(p, s, a.cr, a.ci);
            advance<double>(p);
        }
        return;
    }
    if constexpr (Lanes > 1) {
        const Block cr = splat<Block>(a.cr);
        const Block ci = splat<Block>(a.ci);
        for (; q + Lanes <= a.points; q += Lanes) {
            std::uint64_t pitch = a.pitch;
            asm("" : "+r"(pitch));
            contribution_points<Kind, Overwrite, Block>(p, pitch, cr, ci);
            advance<Block>(p);
        }
    }
    for (; q < a.points; ++q) {
        std::uint64_t pitch = a.pitch;
        asm("" : "+r"(pitch));
        contribution_points<Kind, Overwrite, double>(p, pitch, a.cr, a.ci);
        advance<double>(p);
    }
}

// [a, a + an) and [b, b + bn) of one arena's components share none (the
// row tests proved neither end wraps).
[[gnu::always_inline]] inline bool components_apart(std::uint32_t a, std::uint32_t an, std::uint32_t b,
                                                    std::uint32_t bn) noexcept {
    return std::uint64_t{a} + an <= b || std::uint64_t{b} + bn <= a;
}

// The current planes' fitting components share no double with each other
// (nor, for the three-vector vertex, with the momentum planes'); false when
// an end wraps. Then components of different indexes never share a double.
template <std::uint32_t Kind>
[[gnu::always_inline]] inline bool planes_apart(const ContributionGroupArgs& g) noexcept {
    const auto span_apart = [&](const double* x, std::uint64_t xn, const double* y, std::uint64_t yn) {
        const auto x0 = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(x));
        const auto y0 = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(y));
        const auto bytes = checked_mul<std::uint64_t>(g.pitch, sizeof(double));
        if (!bytes) return false;
        const auto x1 = checked_mul_add<std::uint64_t>(xn, *bytes, x0);
        const auto y1 = checked_mul_add<std::uint64_t>(yn, *bytes, y0);
        return x1 && y1 && (*x1 <= y0 || *y1 <= x0);
    };
    if (!span_apart(g.current_real, g.current_fit, g.current_imag, g.current_fit)) return false;
    if constexpr (Kind == kVertexThreeVector) {
        return span_apart(g.momentum, g.momentum_fit, g.current_real, g.current_fit) &&
               span_apart(g.momentum, g.momentum_fit, g.current_imag, g.current_fit);
    }
    return true;
}

// The tests of one row before its writes, in this order: an absent right
// parent (and for the three-vector vertex an absent momentum) is an invalid
// argument; a factor outside the table, a parent, destination or momentum
// whose components do not all hold the tile's points is out of bounds.
// `last` is the row's last component of a current of n components, which
// must neither wrap 32 bits nor lie past the fitting components.
[[gnu::always_inline]] inline bool current_fits(std::uint32_t first, std::uint32_t n,
                                                std::uint64_t current_fit) noexcept {
    const std::uint64_t last = static_cast<std::uint64_t>(first) + (n - 1);
    return fits_u32(last) && last < current_fit;
}
template <std::uint32_t Kind>
[[gnu::always_inline]] inline std::uint32_t contribution_row_status(const ContributionRow& row,
                                                                    const ContributionGroupArgs& g) noexcept {
    constexpr VertexShape shape = shape_of(Kind);
    if (row.right == kNoRowIndex) return kStatusInvalidArguments;
    if constexpr (Kind == kVertexThreeVector) {
        if (row.left_momentum == kNoRowIndex || row.right_momentum == kNoRowIndex) return kStatusInvalidArguments;
    }
    if (row.factor_index >= g.factor_count) return kStatusOutOfBounds;
    if (!current_fits(row.left, shape.left, g.current_fit) || !current_fits(row.right, shape.right, g.current_fit) ||
        !current_fits(row.destination, shape.destination, g.current_fit))
        return kStatusOutOfBounds;
    if constexpr (Kind == kVertexThreeVector) {
        if (row.left_momentum >= g.momentum_count || row.right_momentum >= g.momentum_count ||
            4ull * row.left_momentum + 3 >= g.momentum_fit || 4ull * row.right_momentum + 3 >= g.momentum_fit)
            return kStatusOutOfBounds;
    }
    return kStatusSuccess;
}

// Every row of one contribution call: each row tested, its scale (the call's
// times the row's factor) formed, its points run, one row after the other,
// without a call between rows.
template <std::uint32_t Kind, std::uint32_t Lanes>
std::uint32_t contribution_rows(const ContributionGroupArgs& args) noexcept {
    const ContributionGroupArgs g = args;  // a copy the stores cannot reach
    ContributionRowArgs a;
    a.current_real = g.current_real;
    a.current_imag = g.current_imag;
    a.momentum = g.momentum;
    a.pitch = g.pitch;
    a.points = g.points;
    const std::uint64_t pitch = g.pitch;
    constexpr VertexShape shape = shape_of(Kind);
    // The apart bodies read parents (and momenta) after the row's first
    // store: only where no plane reaches into another.
    bool apart_planes = false;
    if constexpr (kHasApartBody<Kind, Lanes>) apart_planes = planes_apart<Kind>(g);
    for (std::uint32_t r = 0; r < g.row_count; ++r) {
        ContributionRow row;
        std::memcpy(&row, static_cast<const unsigned char*>(g.rows) + static_cast<std::size_t>(r) * sizeof row,
                    sizeof row);
        const std::uint32_t status = contribution_row_status<Kind>(row, g);
        if (status != kStatusSuccess) return status;
        const double fr = g.factor_real[row.factor_index];
        const double fi = g.factor_imag[row.factor_index];
        a.cr = g.scale_real * fr - g.scale_imag * fi;
        a.ci = fr * g.scale_imag + fi * g.scale_real;
        a.left = static_cast<std::uint64_t>(row.left) * pitch;
        a.right = static_cast<std::uint64_t>(row.right) * pitch;
        a.destination = static_cast<std::uint64_t>(row.destination) * pitch;
        if constexpr (Kind == kVertexThreeVector) {
            a.left_momentum = 4ull * row.left_momentum * pitch;
            a.right_momentum = 4ull * row.right_momentum * pitch;
        }
        const bool overwrite = (row.flags & 1u) != 0;
        if constexpr (kHasApartBody<Kind, Lanes>) {
            if (apart_planes && components_apart(row.destination, shape.destination, row.left, shape.left) &&
                components_apart(row.destination, shape.destination, row.right, shape.right)) {
                if (overwrite) {
                    contribution_row_points<Kind, Lanes, true, true>(a);
                } else {
                    contribution_row_points<Kind, Lanes, false, true>(a);
                }
                continue;
            }
        }
        if (overwrite) {
            contribution_row_points<Kind, Lanes, true, false>(a);
        } else {
            contribution_row_points<Kind, Lanes, false, false>(a);
        }
    }
    return kStatusSuccess;
}

// ---- finalizations ----------------------------------------------------

// The propagator of `Kind` at points [q, q + sizeof(T) / 8), in place: the
// denominator and its reciprocal once per point, then every component.
template <std::uint32_t Kind, class T>
[[gnu::always_inline]] inline void propagator_points(const FinalizationRowArgs& a, std::uint64_t q) noexcept {
    const std::uint64_t pitch = a.pitch;
    const double* pe = a.momentum + a.momentum_row + q;
    const T E = load<T>(pe);
    const T x = load<T>(pe + pitch);
    const T y = load<T>(pe + 2 * pitch);
    const T z = load<T>(pe + 3 * pitch);
    const T den = ((E * E - x * x) - y * y) - z * z;
    const T inv = splat<T>(1.0) / den;
    double* re = a.current_real + a.current + q;
    double* im = a.current_imag + a.current + q;
    if constexpr (Kind == kFinalizationVectorFeynman) {
        // The factor times −i, written so that an infinite part yields NaN.
        const T A = splat<T>(a.fr * 0.0 + a.fi) * inv;
        const T B = inv * splat<T>(a.fi * 0.0 - a.fr);
        for (std::uint64_t c = 0; c < 4; ++c) {
            const T ar = load<T>(re + c * pitch);
            const T br = load<T>(im + c * pitch);
            store(re + c * pitch, ar * A - br * B);
            store(im + c * pitch, br * A + ar * B);
        }
    } else {
        const T jr = splat<T>(a.fr) * inv;
        const T ji = splat<T>(a.fi) * inv;
        const T a1 = load<T>(re), b1 = load<T>(im), a2 = load<T>(re + pitch), b2 = load<T>(im + pitch);
        T p1, q1, p2, q2;
        if constexpr (Kind == kFinalizationWeylA) {
            p1 = (a2 * y + (b2 * x + b1 * z)) - b1 * E;
            q1 = a1 * E + (b2 * y + ((-z) * a1 - a2 * x));
            p2 = ((b1 * x - a1 * y) - E * b2) - b2 * z;
            q2 = a2 * z + (a2 * E + ((-y) * b1 - a1 * x));
        } else {
            p1 = (((-E) * b1 - a2 * y) - b1 * z) - b2 * x;
            q1 = a2 * x + (a1 * z + (a1 * E - b2 * y));
            p2 = ((a1 * y + b2 * z) - b1 * x) - b2 * E;
            q2 = a2 * E + (a1 * x + (y * b1 - z * a2));
        }
        store(re, p1 * jr - q1 * ji);
        store(im, q1 * jr + p1 * ji);
        store(re + pitch, p2 * jr - q2 * ji);
        store(im + pitch, q2 * jr + p2 * ji);
    }
}

// One component of the identity at points [q, q + sizeof(T) / 8), in place.
template <class T>
[[gnu::always_inline]] inline void identity_points(double* re, double* im, T fr, T fi, std::uint64_t q) noexcept {
    const T a = load<T>(re + q);
    const T b = load<T>(im + q);
    store(re + q, fr * a - fi * b);
    store(im + q, a * fi + b * fr);
}

template <std::uint32_t Kind, std::uint32_t Lanes>
void finalization_row(const FinalizationRowArgs& args) noexcept {
    // A copy the stores cannot reach, so the factor and offsets stay in
    // registers over the points.
    const FinalizationRowArgs a = args;
    using Block = typename simd::F64Vector<Lanes>::type;
    static_assert(sizeof(Block) == Lanes * sizeof(double));
    if constexpr (Kind == kFinalizationIdentity) {
        // Component by component, as the row's components are tested.
        const Block fr = splat<Block>(a.fr), fi = splat<Block>(a.fi);
        for (std::uint32_t c = 0; c < a.components; ++c) {
            double* re = a.current_real + a.current + c * a.pitch;
            double* im = a.current_imag + a.current + c * a.pitch;
            std::uint64_t q = 0;
            if constexpr (Lanes > 1) {
                for (; q + Lanes <= a.points; q += Lanes) identity_points<Block>(re, im, fr, fi, q);
            }
            for (; q < a.points; ++q) identity_points<double>(re, im, a.fr, a.fi, q);
        }
    } else {
        std::uint64_t q = 0;
        if constexpr (Lanes > 1) {
            for (; q + Lanes <= a.points; q += Lanes) propagator_points<Kind, Block>(a, q);
        }
        for (; q < a.points; ++q) propagator_points<Kind, double>(a, q);
    }
}

// ---- closure ------------------------------------------------------------

// The terms [j0, j0 + n) of one closure row at points [q, q + sizeof(T) /
// 8): each term's coefficient (c[j], d[j], spread over the lanes) times the
// product of its pair, added to the amplitude in term order. The amplitude
// stays in a register over the terms, which gives the same sums as adding
// term by term in memory while the amplitude planes overlap nothing the
// terms read. A term's pair lies one pitch past the previous term's, so
// the two offsets step by the pitch, and the coefficients are read from
// memory by the multiplications: no per-term address product or
// broadcast.
template <class T>
[[gnu::always_inline]] inline void closure_points(const ClosureRowArgs& a, const T* c, const T* d, std::uint32_t j0,
                                                  std::uint32_t n, std::uint64_t q) noexcept {
    const std::uint64_t pitch = a.pitch;
    double* ar = a.amplitude_real + a.amplitude + q;
    double* ai = a.amplitude_imag + a.amplitude + q;
    T sr = load<T>(ar);
    T si = load<T>(ai);
    std::uint64_t l = a.left + j0 * pitch + q;
    std::uint64_t r = a.right + j0 * pitch + q;
    for (std::uint32_t j = 0; j < n; ++j) {
        const T xr = load<T>(a.current_real + l);
        const T xi = load<T>(a.current_imag + l);
        const T yr = load<T>(a.current_real + r);
        const T yi = load<T>(a.current_imag + r);
        const T ur = xr * yr - xi * yi;
        const T ui = xi * yr + xr * yi;
        sr = sr + (c[j] * ur - d[j] * ui);
        si = si + (ui * c[j] + ur * d[j]);
        l += pitch;
        r += pitch;
    }
    store(ar, sr);
    store(ai, si);
}

// The terms' coefficients (the row factor times each term's factor) are
// formed once per run of up to kClosureTerms terms, not once per point
// block; over a longer row the amplitude goes through memory between runs,
// which keeps every point's sum in term order.
inline constexpr std::uint32_t kClosureTerms = 8;

// A row of exactly four terms (the vector closure's Minkowski product,
// nearly every closure row): the coefficients and sums of the loop below,
// the terms unrolled so that the coefficients stay in registers. Term j's
// pair lies j pitches past the first; the six plane pointers step with the
// points and the distances of one and three pitches pass through an empty
// asm on every step, so each term's value is addressed from them in its
// load (as the apart contribution bodies do): formed once, the sixteen
// term addresses would be spilled and reloaded.
template <std::uint32_t J>
[[gnu::always_inline]] inline const double* term_at(const double* at, std::uint64_t one, std::uint64_t three) noexcept {
    static_assert(J < 4);
    const char* b = reinterpret_cast<const char*>(at);
    if constexpr (J == 0) {
        return at;
    } else if constexpr (J == 1) {
        return reinterpret_cast<const double*>(b + one);
    } else if constexpr (J == 2) {
        return reinterpret_cast<const double*>(b + 2 * one);
    } else {
        return reinterpret_cast<const double*>(b + three);
    }
}

struct ClosurePlanes {
    const double* xr;
    const double* xi;
    const double* yr;
    const double* yi;
    double* ar;
    double* ai;
};

template <std::uint32_t J, class T>
[[gnu::always_inline]] inline void closure_term(const ClosurePlanes& p, std::uint64_t one, std::uint64_t three, T c,
                                                T d, T& sr, T& si) noexcept {
    const T xr = load<T>(term_at<J>(p.xr, one, three));
    const T xi = load<T>(term_at<J>(p.xi, one, three));
    const T yr = load<T>(term_at<J>(p.yr, one, three));
    const T yi = load<T>(term_at<J>(p.yi, one, three));
    const T ur = xr * yr - xi * yi;
    const T ui = xi * yr + xr * yi;
    sr = sr + (c * ur - d * ui);
    si = si + (ui * c + ur * d);
}

template <class T>
[[gnu::always_inline]] inline void closure_points4(const ClosurePlanes& p, std::uint64_t one, std::uint64_t three,
                                                   const T* c, const T* d) noexcept {
    T sr = load<T>(p.ar);
    T si = load<T>(p.ai);
    closure_term<0, T>(p, one, three, c[0], d[0], sr, si);
    closure_term<1, T>(p, one, three, c[1], d[1], sr, si);
    closure_term<2, T>(p, one, three, c[2], d[2], sr, si);
    closure_term<3, T>(p, one, three, c[3], d[3], sr, si);
    store(p.ar, sr);
    store(p.ai, si);
}

template <class T>
[[gnu::always_inline]] inline void advance(ClosurePlanes& p) noexcept {
    constexpr std::uint64_t step = sizeof(T) / sizeof(double);
    p.xr += step;
    p.xi += step;
    p.yr += step;
    p.yi += step;
    p.ar += step;
    p.ai += step;
}

// The four terms' coefficients of a row factor (fr, fi) and its term
// factors, as scalars (cr, ci) and splatted into blocks (cv, dv).
template <std::uint32_t Lanes>
struct ClosureCoefficients4 {
    using Block = typename simd::F64Vector<Lanes>::type;
    double cr[4];
    double ci[4];
    Block cv[4];
    Block dv[4];
};

template <std::uint32_t Lanes>
[[gnu::always_inline]] inline void closure_coefficients4(double fr, double fi, const double* term_real,
                                                         const double* term_imag,
                                                         ClosureCoefficients4<Lanes>& k) noexcept {
    using Block = typename simd::F64Vector<Lanes>::type;
#pragma GCC unroll 4
    for (std::uint32_t j = 0; j < 4; ++j) {
        const double gr = term_real[j];
        const double gi = term_imag[j];
        k.cr[j] = fr * gr - fi * gi;
        k.ci[j] = gi * fr + gr * fi;
        k.cv[j] = splat<Block>(k.cr[j]);
        k.dv[j] = splat<Block>(k.ci[j]);
    }
}

// One four-term row's points from its planes.
template <std::uint32_t Lanes>
[[gnu::always_inline]] inline void closure_planes4(ClosurePlanes p, std::uint64_t points, std::uint64_t one_pitch,
                                                   const ClosureCoefficients4<Lanes>& k) noexcept {
    using Block = typename simd::F64Vector<Lanes>::type;
    const std::uint64_t three_pitches = 3 * one_pitch;
    std::uint64_t q = 0;
    if constexpr (Lanes > 1) {
        for (; q + Lanes <= points; q += Lanes) {
            std::uint64_t one = one_pitch, three = three_pitches;
            asm("" : "+r"(one), "+r"(three));
            closure_points4<Block>(p, one, three, k.cv, k.dv);
            advance<Block>(p);
        }
    }
    for (; q < points; ++q) {
        std::uint64_t one = one_pitch, three = three_pitches;
        asm("" : "+r"(one), "+r"(three));
        closure_points4<double>(p, one, three, k.cr, k.ci);
        advance<double>(p);
    }
}

template <std::uint32_t Lanes>
[[gnu::always_inline]] inline void closure_row4(const ClosureRowArgs& a) noexcept {
    ClosureCoefficients4<Lanes> k;
    closure_coefficients4<Lanes>(a.fr, a.fi, a.term_real, a.term_imag, k);
    closure_planes4<Lanes>({a.current_real + a.left, a.current_imag + a.left, a.current_real + a.right,
                            a.current_imag + a.right, a.amplitude_real + a.amplitude, a.amplitude_imag + a.amplitude},
                           a.points, a.pitch * sizeof(double), k);
}

// The rows of a batch one after another through closure_row4's point
// loops, with its coefficients formed once: per row only the six plane
// pointers are new. Large amplitude planes (see kPrefetchPlaneBytes),
// cleared when the tile starts, have left the caches by the time a row
// reaches its own, so a row then asks for the first line of a later row's
// amplitude in both planes, to be written.
template <std::uint32_t Lanes>
void closure_batch(const ClosureBatchArgs& args) noexcept {
    const ClosureBatchArgs a = args;  // as in finalization_row
    ClosureCoefficients4<Lanes> k;
    closure_coefficients4<Lanes>(a.fr, a.fi, a.term_real, a.term_imag, k);
    const std::uint64_t one_pitch = a.pitch * sizeof(double);
    const std::uint32_t ahead = a.prefetch_rows;
    for (std::uint32_t r = 0; r < a.row_count; ++r) {
        if (ahead != 0 && std::uint64_t{r} + ahead < a.row_count) {
            const std::uint64_t later = a.rows[r + ahead].amplitude;
            __builtin_prefetch(a.amplitude_real + later, 1);
            __builtin_prefetch(a.amplitude_imag + later, 1);
        }
        const ClosureRowOffsets o = a.rows[r];
        closure_planes4<Lanes>(
            {a.current_real + o.left, a.current_imag + o.left, a.current_real + o.right, a.current_imag + o.right,
             a.amplitude_real + o.amplitude, a.amplitude_imag + o.amplitude},
            a.points, one_pitch, k);
    }
}

template <std::uint32_t Lanes>
void closure_row(const ClosureRowArgs& args) noexcept {
    const ClosureRowArgs a = args;  // as in finalization_row
    using Block = typename simd::F64Vector<Lanes>::type;
    static_assert(sizeof(Block) == Lanes * sizeof(double));
    // The vector closure's four Minkowski terms: nearly every closure row.
    if (a.terms == 4) {
        closure_row4<Lanes>(a);
        return;
    }
    for (std::uint32_t j0 = 0; j0 < a.terms; j0 += kClosureTerms) {
        const std::uint32_t n = a.terms - j0 < kClosureTerms ? a.terms - j0 : kClosureTerms;
        double cr[kClosureTerms];
        double ci[kClosureTerms];
        Block cv[kClosureTerms];
        Block dv[kClosureTerms];
        for (std::uint32_t j = 0; j < n; ++j) {
            const double gr = a.term_real[j0 + j];
            const double gi = a.term_imag[j0 + j];
            cr[j] = a.fr * gr - a.fi * gi;
            ci[j] = gi * a.fr + gr * a.fi;
            cv[j] = splat<Block>(cr[j]);
            dv[j] = splat<Block>(ci[j]);
        }
        std::uint64_t q = 0;
        if constexpr (Lanes > 1) {
            for (; q + Lanes <= a.points; q += Lanes) closure_points<Block>(a, cv, dv, j0, n, q);
        }
        for (; q < a.points; ++q) closure_points<double>(a, cr, ci, j0, n, q);
    }
}

// ---- fanout scatter ---------------------------------------------------------

// A scatter value (a, b) times the factor in its form: −1, a real, an
// imaginary or a general factor (one, the default, leaves it as it is).
template <std::uint32_t Form, class T>
[[gnu::always_inline]] inline void scatter_form(T a, T b, T fr, T fi, T& yr, T& yi) noexcept {
    yr = a;
    yi = b;
    if constexpr (Form == kScatterMinusOne) {
        yr = -a;
        yi = -b;
    } else if constexpr (Form == kScatterReal) {
        yr = a * fr;
        yi = b * fr;
    } else if constexpr (Form == kScatterImaginary) {
        yr = -b * fi;
        yi = a * fi;
    } else if constexpr (Form == kScatterGeneral) {
        yr = a * fr - b * fi;
        yi = b * fr + a * fi;
    }
}

// Points [q, q + sizeof(T) / 8) of one scratch component into one target
// component: both scratch values read first, then the real target, then the
// imaginary one, as one point does.
template <std::uint32_t Form, bool Store, class T>
[[gnu::always_inline]] inline void scatter_points(const double* sr, const double* si, double* tr, double* ti, T fr,
                                                  T fi, std::uint64_t q) noexcept {
    const T a = load<T>(sr + q);
    const T b = load<T>(si + q);
    T yr;
    T yi;
    scatter_form<Form>(a, b, fr, fi, yr, yi);
    if constexpr (Store) {
        store(tr + q, yr);
        store(ti + q, yi);
    } else {
        store(tr + q, load<T>(tr + q) + yr);
        store(ti + q, load<T>(ti + q) + yi);
    }
}

template <std::uint32_t Form, bool Store, std::uint32_t Lanes>
[[gnu::always_inline]] inline void scatter_component(const ScatterRowArgs& a, const double* sr, const double* si,
                                                     double* tr, double* ti) noexcept {
    using Block = typename simd::F64Vector<Lanes>::type;
    std::uint64_t q = 0;
    if constexpr (Lanes > 1) {
        const Block fr = splat<Block>(a.fr), fi = splat<Block>(a.fi);
        for (; q + Lanes <= a.points; q += Lanes) scatter_points<Form, Store, Block>(sr, si, tr, ti, fr, fi, q);
    }
    for (; q < a.points; ++q) scatter_points<Form, Store, double>(sr, si, tr, ti, a.fr, a.fi, q);
}

template <std::uint32_t Form, std::uint32_t Lanes>
void scatter_row(const ScatterRowArgs& args) noexcept {
    const ScatterRowArgs a = args;  // as in finalization_row
    for (std::uint32_t j = 0; j < a.components; ++j) {
        const std::uint64_t source = a.source + j * a.pitch;
        const double* sr = a.current_real + source;
        const double* si = a.current_imag + source;
        for (std::uint32_t t = 0; t < a.target_count; ++t) {
            const std::uint64_t target = (static_cast<std::uint64_t>(a.targets[t].destination) + j) * a.pitch;
            double* tr = a.current_real + target;
            double* ti = a.current_imag + target;
            if (a.targets[t].store != 0) {
                scatter_component<Form, true, Lanes>(a, sr, si, tr, ti);
            } else {
                scatter_component<Form, false, Lanes>(a, sr, si, tr, ti);
            }
        }
    }
}

// `count` consecutive values of one target from as many of the source,
// point block after point block.
template <std::uint32_t Form, bool Store, std::uint32_t Lanes, class Block>
[[gnu::always_inline]] inline void scatter_values(const double* sr, const double* si, double* tr, double* ti, Block fr,
                                                  Block fi, double fr1, double fi1, std::uint64_t count) noexcept {
    std::uint64_t q = 0;
    if constexpr (Lanes > 1) {
#pragma GCC unroll 2
        for (; q + Lanes <= count; q += Lanes) scatter_points<Form, Store, Block>(sr, si, tr, ti, fr, fi, q);
    }
    for (; q < count; ++q) scatter_points<Form, Store, double>(sr, si, tr, ti, fr1, fi1, q);
}

// Exactly `Blocks` point blocks of one target, a count known when
// compiled: straight-line code, the values of scatter_values in its order.
// The four plane pointers pass through an empty asm, so each block is
// addressed from them by a constant displacement in its load or store:
// otherwise the compiler forms every block's address first and spills them.
template <std::uint32_t Form, bool Store, std::uint32_t Blocks, class Block>
[[gnu::always_inline]] inline void scatter_blocks(const double* sr, const double* si, double* tr, double* ti, Block fr,
                                                  Block fi) noexcept {
    constexpr std::uint64_t lanes = sizeof(Block) / sizeof(double);
    asm("" : "+r"(sr), "+r"(si), "+r"(tr), "+r"(ti));
#pragma GCC unroll 8
    for (std::uint32_t k = 0; k < Blocks; ++k) scatter_points<Form, Store, Block>(sr, si, tr, ti, fr, fi, k * lanes);
}

// Every component of one target of a bundle: the target's planes found
// once, then component after component, point block after point block.
// `Flat`: the points fill the pitch, so the components lie end to end and
// are one run of components × points values in the same order; `Blocks`,
// when not 0, is that run's length in point blocks (the caller's test).
template <std::uint32_t Form, bool Store, bool Flat, std::uint32_t Blocks, std::uint32_t Lanes, class Block>
[[gnu::always_inline]] inline void scatter_target(const ScatterStepArgs& s, const ScatterBundle& b, Block fr, Block fi,
                                                  std::uint64_t target) noexcept {
    const std::uint64_t pitch = s.pitch;
    const std::uint64_t points = s.points;
    const double* sr = s.current_real + b.source;
    const double* si = s.current_imag + b.source;
    double* tr = s.current_real + target;
    double* ti = s.current_imag + target;
    if constexpr (Flat && Blocks != 0) {
        scatter_blocks<Form, Store, Blocks>(sr, si, tr, ti, fr, fi);
    } else if constexpr (Flat) {
        scatter_values<Form, Store, Lanes>(sr, si, tr, ti, fr, fi, b.fr, b.fi, points * s.components);
    } else {
        for (std::uint32_t j = 0; j < s.components; ++j) {
            scatter_values<Form, Store, Lanes>(sr, si, tr, ti, fr, fi, b.fr, b.fi, points);
            sr += pitch;
            si += pitch;
            tr += pitch;
            ti += pitch;
        }
    }
}

template <std::uint32_t Form, bool Flat, std::uint32_t Blocks, std::uint32_t Lanes>
[[gnu::always_inline]] inline void scatter_bundle(const ScatterStepArgs& s, const ScatterBundle& b) noexcept {
    using Block = typename simd::F64Vector<Lanes>::type;
    const Block fr = splat<Block>(b.fr), fi = splat<Block>(b.fi);
    for (std::uint32_t t = 0; t < b.target_count; ++t) {
        const std::uint64_t target = static_cast<std::uint64_t>(b.targets[t].destination) * s.pitch;
        if (b.targets[t].store != 0) {
            scatter_target<Form, true, Flat, Blocks, Lanes>(s, b, fr, fi, target);
        } else {
            scatter_target<Form, false, Flat, Blocks, Lanes>(s, b, fr, fi, target);
        }
    }
}

template <bool Flat, std::uint32_t Blocks, std::uint32_t Lanes>
[[gnu::always_inline]] inline void scatter_bundles(const ScatterStepArgs& s) noexcept {
    for (std::uint32_t k = 0; k < s.bundle_count; ++k) {
        const ScatterBundle& b = s.bundles[k];
        switch (b.form) {
            case kScatterOne: scatter_bundle<kScatterOne, Flat, Blocks, Lanes>(s, b); break;
            case kScatterMinusOne: scatter_bundle<kScatterMinusOne, Flat, Blocks, Lanes>(s, b); break;
            case kScatterReal: scatter_bundle<kScatterReal, Flat, Blocks, Lanes>(s, b); break;
            case kScatterImaginary: scatter_bundle<kScatterImaginary, Flat, Blocks, Lanes>(s, b); break;
            default: scatter_bundle<kScatterGeneral, Flat, Blocks, Lanes>(s, b); break;
        }
    }
}

// The form is told apart once per bundle, never per point. A tile that
// fills its pitch runs each target as one run of values: the same values in
// the same order, without a component loop, its remainder test and four
// pointer steps a component. The runs of small tiles (8 points of 4
// components: a target is 32 values) are straight-line code of 4 or 8
// blocks, without the loop's counting and remainder test.
template <std::uint32_t Lanes>
void scatter_step(const ScatterStepArgs& args) noexcept {
    const ScatterStepArgs s = args;  // as in finalization_row
    if (s.points == s.pitch) {
        const std::uint64_t values = s.points * s.components;
        if constexpr (Lanes > 1) {
            if (values == 4 * Lanes) {
                scatter_bundles<true, 4, Lanes>(s);
                return;
            }
            if (values == 8 * Lanes) {
                scatter_bundles<true, 8, Lanes>(s);
                return;
            }
        }
        scatter_bundles<true, 0, Lanes>(s);
    } else {
        scatter_bundles<false, 0, Lanes>(s);
    }
}

// ---- fused tile fanout -----------------------------------------------------

// One target of a run at points [q, q + sizeof(T) / 8): each component's
// scaled vertex value (re[c], im[c]) in the scatter's form, stored or added
// (real row first, component after component, as the whole-step scatter
// writes a target).
template <std::uint32_t Form, std::uint32_t Components, class T>
[[gnu::always_inline]] inline void fused_tile_target(double* tr, double* ti, std::uint64_t pitch, const T* re,
                                                     const T* im, bool overwrite, double fr1, double fi1) noexcept {
    T fr{};
    T fi{};
    if constexpr (Form == kScatterReal || Form == kScatterGeneral) fr = splat<T>(fr1);
    if constexpr (Form == kScatterImaginary || Form == kScatterGeneral) fi = splat<T>(fi1);
#pragma GCC unroll 6
    for (std::uint32_t c = 0; c < Components; ++c) {
        T yr;
        T yi;
        scatter_form<Form>(re[c], im[c], fr, fi, yr, yi);
        double* dr = tr + c * pitch;
        double* di = ti + c * pitch;
        if (overwrite) {
            store(dr, yr);
            store(di, yi);
        } else {
            store(dr, load<T>(dr) + yr);
            store(di, load<T>(di) + yi);
        }
    }
}

// One run at points [q, q + sizeof(T) / 8): its vertex from the parents,
// times the run's scale (cr, ci) as `contribution_points` writes it, then
// every target in order.
template <std::uint32_t Kind, class T>
[[gnu::always_inline]] inline void fused_tile_points(const FusedTileStepArgs& s, const FusedTileRun& run, T cr, T ci,
                                                     std::uint64_t q) noexcept {
    constexpr VertexShape shape = shape_of(Kind);
    const std::uint64_t pitch = s.pitch;
    Cx<T> l[6];
    Cx<T> r[4];
    T pa[4];
    T pb[4];
    // Only the three-vector vertex has momentum planes (the others' are null).
    const bool momenta = Kind == kVertexThreeVector;
    load_parents<Kind>(s.current_real + run.left + q, s.current_imag + run.left + q, s.current_real + run.right + q,
                       s.current_imag + run.right + q, momenta ? s.momentum + run.left_momentum + q : nullptr,
                       momenta ? s.momentum + run.right_momentum + q : nullptr, pitch, l, r, pa, pb);
    Cx<T> v[6];
    vertex_values<Kind, T>(l, r, pa, pb, v);
    T re[6];
    T im[6];
#pragma GCC unroll 6
    for (std::uint32_t c = 0; c < shape.destination; ++c) {
        re[c] = cr * v[c].re - ci * v[c].im;
        im[c] = v[c].im * cr + v[c].re * ci;
    }
    for (std::uint32_t w = run.write_start; w < run.write_start + run.write_count; ++w) {
        const FusedTileWrite& x = s.writes[w];
        double* tr = s.current_real + x.destination + q;
        double* ti = s.current_imag + x.destination + q;
        const bool overwrite = x.store != 0;
        switch (x.form) {
            case kScatterOne:
                fused_tile_target<kScatterOne, shape.destination>(tr, ti, pitch, re, im, overwrite, x.fr, x.fi);
                break;
            case kScatterMinusOne:
                fused_tile_target<kScatterMinusOne, shape.destination>(tr, ti, pitch, re, im, overwrite, x.fr, x.fi);
                break;
            case kScatterReal:
                fused_tile_target<kScatterReal, shape.destination>(tr, ti, pitch, re, im, overwrite, x.fr, x.fi);
                break;
            case kScatterImaginary:
                fused_tile_target<kScatterImaginary, shape.destination>(tr, ti, pitch, re, im, overwrite, x.fr, x.fi);
                break;
            default:
                fused_tile_target<kScatterGeneral, shape.destination>(tr, ti, pitch, re, im, overwrite, x.fr, x.fi);
                break;
        }
    }
}

// A run's parents lie anywhere in the tile's currents: where those come
// from memory (see kPrefetchPlaneBytes) the vertex waited on its first
// parent loads for most of its time. The first cache line of each parent
// component (an eight-point tile's whole component) is asked for.
template <std::uint32_t Kind>
[[gnu::always_inline]] inline void prefetch_parents(const FusedTileStepArgs& s, const FusedTileRun& run) noexcept {
    constexpr VertexShape shape = shape_of(Kind);
    const std::uint64_t bytes = s.pitch * sizeof(double);
    const char* lr = reinterpret_cast<const char*>(s.current_real + run.left);
    const char* li = reinterpret_cast<const char*>(s.current_imag + run.left);
    const char* rr = reinterpret_cast<const char*>(s.current_real + run.right);
    const char* ri = reinterpret_cast<const char*>(s.current_imag + run.right);
#pragma GCC unroll 6
    for (std::uint32_t c = 0; c < shape.left; ++c) {
        __builtin_prefetch(lr + c * bytes);
        __builtin_prefetch(li + c * bytes);
    }
#pragma GCC unroll 4
    for (std::uint32_t c = 0; c < shape.right; ++c) {
        __builtin_prefetch(rr + c * bytes);
        __builtin_prefetch(ri + c * bytes);
    }
}

// The runs in order, each over the points in blocks of `Lanes` and then one
// by one; a run's scale is the call's times its representative's factor,
// as `contribution_rows` forms it.
template <std::uint32_t Kind, std::uint32_t Lanes>
void fused_tile_step(const FusedTileStepArgs& args) noexcept {
    const FusedTileStepArgs s = args;  // as in finalization_row
    using Block = typename simd::F64Vector<Lanes>::type;
    static_assert(sizeof(Block) == Lanes * sizeof(double));
    const std::uint64_t known = std::uint64_t{s.run_count} + s.runs_after;
    const std::uint32_t ahead = s.prefetch_runs;
    for (std::uint32_t k = 0; k < s.run_count; ++k) {
        if (ahead != 0 && std::uint64_t{k} + ahead < known) prefetch_parents<Kind>(s, s.runs[k + ahead]);
        const FusedTileRun run = s.runs[k];
        const double cr = s.scale_real * run.fr - s.scale_imag * run.fi;
        const double ci = run.fr * s.scale_imag + run.fi * s.scale_real;
        std::uint64_t q = 0;
        if constexpr (Lanes > 1) {
            const Block crv = splat<Block>(cr);
            const Block civ = splat<Block>(ci);
            for (; q + Lanes <= s.points; q += Lanes) fused_tile_points<Kind, Block>(s, run, crv, civ, q);
        }
        for (; q < s.points; ++q) fused_tile_points<Kind, double>(s, run, cr, ci, q);
    }
}

// A one-point fused fanout batch: each run's vertex once from its
// representative row, then per bundle the call's scale times the bundle's
// factor, and that times the vertex, formed as `contribution_rows` forms
// them for one row at one point, stored or added into every row of the
// bundle. So a lone point gets the bits its row kernel writes.
template <std::uint32_t Kind>
FanoutFault fused_fanout(const FusedFanoutArgs& args) noexcept {
    const FusedFanoutArgs s = args;  // a copy the stores cannot reach
    constexpr VertexShape shape = shape_of(Kind);
    const std::uint64_t pitch = s.pitch;
    const auto fits = [&s](std::uint32_t first, std::uint32_t n) { return std::uint64_t{first} + n <= s.current_fit; };
    const auto momentum_fits = [&s](std::uint32_t m) { return m < s.momentum_count && 4ull * m + 3 < s.momentum_fit; };
    const auto row_at = [&s](std::uint64_t r) {
        ContributionRow row;
        std::memcpy(&row, static_cast<const unsigned char*>(s.rows) + r * sizeof row, sizeof row);
        return row;
    };
    for (std::uint64_t k = 0; k < s.run_count; ++k) {
        const FusedFanoutRun run = s.runs[k];
        const auto rows_end = checked_add(run.first_row, std::uint64_t{run.row_count});
        if (!rows_end) return FanoutFault::RowRangeOverflow;
        if (*rows_end > s.row_count) return FanoutFault::RowRangeOutOfBounds;
        if (run.row_count == 0) return FanoutFault::EmptyRun;
        const ContributionRow rep = row_at(run.first_row);
        if (!fits(rep.left, shape.left) || !fits(rep.right, shape.right) ||
            (Kind == kVertexThreeVector && (!momentum_fits(rep.left_momentum) || !momentum_fits(rep.right_momentum))))
            return FanoutFault::RepresentativeOutside;
        Cx<double> l[6];
        Cx<double> r[4];
        double pa[4];
        double pb[4];
        const bool momenta = Kind == kVertexThreeVector;
        load_parents<Kind>(
            s.current_real + std::uint64_t{rep.left} * pitch, s.current_imag + std::uint64_t{rep.left} * pitch,
            s.current_real + std::uint64_t{rep.right} * pitch, s.current_imag + std::uint64_t{rep.right} * pitch,
            momenta ? s.momentum + 4ull * rep.left_momentum * pitch : nullptr,
            momenta ? s.momentum + 4ull * rep.right_momentum * pitch : nullptr, pitch, l, r, pa, pb);
        Cx<double> v[6];
        vertex_values<Kind, double>(l, r, pa, pb, v);
        const auto bundles_end = checked_add(run.first_bundle, std::uint64_t{run.bundle_count});
        if (!bundles_end) return FanoutFault::BundleRangeOverflow;
        if (*bundles_end > s.bundle_count) return FanoutFault::BundleRangeOutOfBounds;
        for (std::uint64_t b = run.first_bundle; b < *bundles_end; ++b) {
            const FusedFanoutBundle bundle = s.bundles[b];
            if (bundle.factor_index == kNoRowIndex) return FanoutFault::NoFactor;
            if (bundle.factor_index >= s.factor_count) return FanoutFault::FactorOutOfBounds;
            const double fr = s.factor_real[bundle.factor_index];
            const double fi = s.factor_imag[bundle.factor_index];
            const double cr = s.scale_real * fr - s.scale_imag * fi;
            const double ci = fr * s.scale_imag + fi * s.scale_real;
            double dr[shape.destination];
            double di[shape.destination];
#pragma GCC unroll 6
            for (std::uint32_t c = 0; c < shape.destination; ++c) {
                dr[c] = cr * v[c].re - ci * v[c].im;
                di[c] = v[c].im * cr + v[c].re * ci;
            }
            const auto bundle_end = checked_add(bundle.first_row, std::uint64_t{bundle.row_count});
            if (!bundle_end) return FanoutFault::BundleRowRangeOverflow;
            if (*bundle_end > s.row_count) return FanoutFault::BundleRowRangeOutOfBounds;
            for (std::uint64_t w = bundle.first_row; w < *bundle_end; ++w) {
                const ContributionRow row = row_at(w);
                if (!fits(row.destination, shape.destination)) return FanoutFault::DestinationOutside;
                double* tr = s.current_real + std::uint64_t{row.destination} * pitch;
                double* ti = s.current_imag + std::uint64_t{row.destination} * pitch;
                if ((row.flags & 1u) != 0) {
#pragma GCC unroll 6
                    for (std::uint32_t c = 0; c < shape.destination; ++c)
                        put<true>(tr + c * pitch, ti + c * pitch, dr[c], di[c]);
                } else {
#pragma GCC unroll 6
                    for (std::uint32_t c = 0; c < shape.destination; ++c)
                        put<false>(tr + c * pitch, ti + c * pitch, dr[c], di[c]);
                }
            }
        }
    }
    return FanoutFault::Done;
}

// ---- fused fanout over a tile, planned for its pitch ----------------------

// One planned run at points [q, q + sizeof(T) / 8): the vertex from its
// parents, then per bundle the call's scale times the bundle's factor and
// that times the vertex, as `contribution_rows` forms them for each row,
// stored or added into every target in order. `Targets` 1 or 2: one-row
// bundles whose scales (cr, ci) the caller formed; 0: any targets.
template <std::uint32_t Kind, std::uint32_t Targets, class T>
[[gnu::always_inline]] inline void planned_fanout_points(const PlannedFanoutTileArgs& s, const PlannedFanoutRun& run,
                                                         const PlannedFanoutTarget* t, const T* cr, const T* ci,
                                                         std::uint64_t q) noexcept {
    constexpr VertexShape shape = shape_of(Kind);
    const std::uint64_t pitch = s.pitch;
    Cx<T> l[6];
    Cx<T> r[4];
    T pa[4];
    T pb[4];
    const bool momenta = Kind == kVertexThreeVector;
    load_parents<Kind>(s.current_real + run.left + q, s.current_imag + run.left + q, s.current_real + run.right + q,
                       s.current_imag + run.right + q, momenta ? s.momentum + run.left_momentum + q : nullptr,
                       momenta ? s.momentum + run.right_momentum + q : nullptr, pitch, l, r, pa, pb);
    Cx<T> v[6];
    vertex_values<Kind, T>(l, r, pa, pb, v);
    if constexpr (Targets != 0) {
#pragma GCC unroll 2
        for (std::uint32_t b = 0; b < Targets; ++b) {
            double* tr = s.current_real + t[b].destination + q;
            double* ti = s.current_imag + t[b].destination + q;
            if ((t[b].flags & kPlannedStore) != 0) {
#pragma GCC unroll 6
                for (std::uint32_t c = 0; c < shape.destination; ++c)
                    put<true>(tr + c * pitch, ti + c * pitch, cr[b] * v[c].re - ci[b] * v[c].im,
                              v[c].im * cr[b] + v[c].re * ci[b]);
            } else if ((t[b].flags & kPlannedFirstWrite) != 0) {
#pragma GCC unroll 6
                for (std::uint32_t c = 0; c < shape.destination; ++c)
                    put_first(tr + c * pitch, ti + c * pitch, cr[b] * v[c].re - ci[b] * v[c].im,
                              v[c].im * cr[b] + v[c].re * ci[b]);
            } else {
#pragma GCC unroll 6
                for (std::uint32_t c = 0; c < shape.destination; ++c)
                    put<false>(tr + c * pitch, ti + c * pitch, cr[b] * v[c].re - ci[b] * v[c].im,
                               v[c].im * cr[b] + v[c].re * ci[b]);
            }
        }
    } else {
        T dr[shape.destination] = {};
        T di[shape.destination] = {};
        for (std::uint32_t w = 0; w < run.target_count; ++w) {
            const PlannedFanoutTarget x = t[w];
            if (w == 0 || (x.flags & kPlannedSameBundle) == 0) {
                const double fr = s.factor_real[x.factor_index];
                const double fi = s.factor_imag[x.factor_index];
                const T br = splat<T>(s.scale_real * fr - s.scale_imag * fi);
                const T bi = splat<T>(fr * s.scale_imag + fi * s.scale_real);
#pragma GCC unroll 6
                for (std::uint32_t c = 0; c < shape.destination; ++c) {
                    dr[c] = br * v[c].re - bi * v[c].im;
                    di[c] = v[c].im * br + v[c].re * bi;
                }
            }
            double* tr = s.current_real + x.destination + q;
            double* ti = s.current_imag + x.destination + q;
            if ((x.flags & kPlannedStore) != 0) {
#pragma GCC unroll 6
                for (std::uint32_t c = 0; c < shape.destination; ++c)
                    put<true>(tr + c * pitch, ti + c * pitch, dr[c], di[c]);
            } else if ((x.flags & kPlannedFirstWrite) != 0) {
#pragma GCC unroll 6
                for (std::uint32_t c = 0; c < shape.destination; ++c)
                    put_first(tr + c * pitch, ti + c * pitch, dr[c], di[c]);
            } else {
#pragma GCC unroll 6
                for (std::uint32_t c = 0; c < shape.destination; ++c)
                    put<false>(tr + c * pitch, ti + c * pitch, dr[c], di[c]);
            }
        }
    }
}

// A later run's parents and its targets' destinations, which lie anywhere
// in large planes: the first cache line of each component is asked for,
// the destinations' to be written.
template <std::uint32_t Kind>
[[gnu::always_inline]] inline void prefetch_planned_run(const PlannedFanoutTileArgs& s,
                                                        const PlannedFanoutRun& run) noexcept {
    constexpr VertexShape shape = shape_of(Kind);
    const std::uint64_t pitch = s.pitch;
#pragma GCC unroll 6
    for (std::uint32_t c = 0; c < shape.left; ++c) {
        __builtin_prefetch(s.current_real + run.left + c * pitch);
        __builtin_prefetch(s.current_imag + run.left + c * pitch);
    }
#pragma GCC unroll 4
    for (std::uint32_t c = 0; c < shape.right; ++c) {
        __builtin_prefetch(s.current_real + run.right + c * pitch);
        __builtin_prefetch(s.current_imag + run.right + c * pitch);
    }
    for (std::uint32_t w = run.first_target; w < run.first_target + run.target_count; ++w) {
        const std::uint64_t d = s.targets[w].destination;
#pragma GCC unroll 6
        for (std::uint32_t c = 0; c < shape.destination; ++c) {
            __builtin_prefetch(s.current_real + d + c * pitch, 1);
            __builtin_prefetch(s.current_imag + d + c * pitch, 1);
        }
    }
}

// The planned runs in order, each over the points in blocks of `Lanes` and
// then one by one.
template <std::uint32_t Kind, std::uint32_t Lanes>
void planned_fanout_tile(const PlannedFanoutTileArgs& args) noexcept {
    const PlannedFanoutTileArgs s = args;  // a copy the stores cannot reach
    const std::uint64_t points = s.points;
    const std::uint32_t ahead = s.prefetch_runs;
    using Block = typename simd::F64Vector<Lanes>::type;
    static_assert(sizeof(Block) == Lanes * sizeof(double));
    if (ahead != 0)
        for (std::uint64_t k = 0; k < ahead && k < s.run_count; ++k) prefetch_planned_run<Kind>(s, s.runs[k]);
    for (std::uint64_t k = 0; k < s.run_count; ++k) {
        if (ahead != 0 && k + ahead < s.run_count) prefetch_planned_run<Kind>(s, s.runs[k + ahead]);
        const PlannedFanoutRun run = s.runs[k];
        const PlannedFanoutTarget* t = s.targets + run.first_target;
        std::uint64_t q = 0;
        if constexpr (Lanes > 1) {
            const bool single =
                run.target_count == 1 || (run.target_count == 2 && (t[1].flags & kPlannedSameBundle) == 0);
            if (single && points >= Lanes) {
                Block cr[2];
                Block ci[2];
                for (std::uint32_t b = 0; b < run.target_count; ++b) {
                    const double fr = s.factor_real[t[b].factor_index];
                    const double fi = s.factor_imag[t[b].factor_index];
                    cr[b] = splat<Block>(s.scale_real * fr - s.scale_imag * fi);
                    ci[b] = splat<Block>(fr * s.scale_imag + fi * s.scale_real);
                }
                if (run.target_count == 2) {
                    for (; q + Lanes <= points; q += Lanes) planned_fanout_points<Kind, 2, Block>(s, run, t, cr, ci, q);
                } else {
                    for (; q + Lanes <= points; q += Lanes) planned_fanout_points<Kind, 1, Block>(s, run, t, cr, ci, q);
                }
            } else {
                for (; q + Lanes <= points; q += Lanes)
                    planned_fanout_points<Kind, 0, Block>(s, run, t, nullptr, nullptr, q);
            }
        }
        for (; q < points; ++q) planned_fanout_points<Kind, 0, double>(s, run, t, nullptr, nullptr, q);
    }
}

template <std::uint32_t Lanes>
constexpr RowKernelTable make_row_kernel_table(const char* name) noexcept {
    return {{&contribution_rows<kVertexWeylA, Lanes>, &contribution_rows<kVertexWeylB, Lanes>,
             &contribution_rows<kVertexTensorVector, Lanes>, &contribution_rows<kVertexWedge, Lanes>,
             &contribution_rows<kVertexThreeVector, Lanes>},
            {&finalization_row<kFinalizationWeylA, Lanes>, &finalization_row<kFinalizationWeylB, Lanes>,
             &finalization_row<kFinalizationVectorFeynman, Lanes>, &finalization_row<kFinalizationIdentity, Lanes>},
            &closure_row<Lanes>,
            &closure_batch<Lanes>,
            {&scatter_row<kScatterOne, Lanes>, &scatter_row<kScatterMinusOne, Lanes>, &scatter_row<kScatterReal, Lanes>,
             &scatter_row<kScatterImaginary, Lanes>, &scatter_row<kScatterGeneral, Lanes>},
            &scatter_step<Lanes>,
            {nullptr, nullptr, &fused_tile_step<kVertexTensorVector, Lanes>, &fused_tile_step<kVertexWedge, Lanes>,
             &fused_tile_step<kVertexThreeVector, Lanes>},
            {nullptr, nullptr, &fused_fanout<kVertexTensorVector>, &fused_fanout<kVertexWedge>,
             &fused_fanout<kVertexThreeVector>},
            // The wedge's six components beside its parents spill where the
            // row kernel's apart body keeps a component at a time: there
            // its rows stay the row kernel's.
            {nullptr, nullptr, &planned_fanout_tile<kVertexTensorVector, Lanes>,
             kHasApartBody<kVertexWedge, Lanes> ? nullptr : &planned_fanout_tile<kVertexWedge, Lanes>,
             &planned_fanout_tile<kVertexThreeVector, Lanes>},
            name};
}

}  // namespace corvesta::direct_arena::intrinsics::CORVESTA_ROW_VARIANT
