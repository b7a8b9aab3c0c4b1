"""NumPy codings of the built-in Direct-Arena kernels, for the cross-checks.

Each function mirrors one kernel on split-complex planes held as float64
arrays (component-major, element c * pitch + p), vectorised over the active
points. NumPy evaluates every elementwise operation with one IEEE rounding
and never fuses a multiply with an add, so writing each sum and product in
the kernels' grouping gives bit-identical results. The functions mutate the
plane arrays in place and return the kernel status; the argument and index
checks are those of the kernels, so the status tables can be compared too.

The probe protocol (:func:`encode_arena`, :func:`decode_result`) is the input
and output format of tests/core/recurrence/direct_runtime/direct_intrinsics_probe.
"""

from __future__ import annotations

import struct
from dataclasses import dataclass, field

import numpy as np

U32_MAX = 0xFFFFFFFF
U64_MAX = (1 << 64) - 1

CLOSURE_ROW = struct.Struct("<II8xIIIH10x")  # 40 bytes
FINALIZATION_ROW = struct.Struct("<IH2xII8x")  # 24 bytes
CONTRIBUTION_ROW = struct.Struct("<IIIIII4xI")  # 32 bytes


@dataclass
class Arena:
    pitch: int
    points: int
    current_real: np.ndarray
    current_imag: np.ndarray
    amplitude_real: np.ndarray
    amplitude_imag: np.ndarray
    momentum: np.ndarray
    momentum_count: int
    parameter_real: np.ndarray
    parameter_imag: np.ndarray
    factor_real: np.ndarray
    factor_imag: np.ndarray
    scale: tuple | None = None  # (kind, parameter_index, real, imag)
    rows: list = field(default_factory=list)

    def copy(self) -> "Arena":
        c = Arena(**{k: (v.copy() if isinstance(v, np.ndarray) else v) for k, v in self.__dict__.items()})
        c.rows = list(self.rows)
        return c


def random_arena(rng, pitch, points, components, amplitudes, momenta, parameters=3, factors=6):
    def r(n):
        return rng.standard_normal(n) * rng.choice([1e-3, 1.0, 1e3], n)

    return Arena(
        pitch=pitch,
        points=points,
        current_real=r(components * pitch),
        current_imag=r(components * pitch),
        amplitude_real=r(amplitudes * pitch),
        amplitude_imag=r(amplitudes * pitch),
        momentum=r(4 * momenta * pitch),
        momentum_count=momenta,
        parameter_real=r(parameters),
        parameter_imag=r(parameters),
        factor_real=r(factors),
        factor_imag=r(factors),
    )


def encode_arena(arena: Arena, row_struct: struct.Struct) -> bytes:
    rows = b"".join(row_struct.pack(*row) for row in arena.rows)
    kind, index, sr, si = arena.scale if arena.scale is not None else (0, 0, 0.0, 0.0)
    head = struct.pack(
        "<IIIIQQQIIIIIIdd",
        arena.pitch,
        arena.points,
        len(arena.rows),
        row_struct.size,
        arena.current_real.size,
        arena.amplitude_real.size,
        arena.momentum.size,
        arena.momentum_count,
        arena.parameter_real.size,
        arena.factor_real.size,
        1 if arena.scale is not None else 0,
        kind,
        index,
        sr,
        si,
    )
    planes = [
        arena.current_real,
        arena.current_imag,
        arena.amplitude_real,
        arena.amplitude_imag,
        arena.momentum,
        arena.parameter_real,
        arena.parameter_imag,
        arena.factor_real,
        arena.factor_imag,
    ]
    return head + b"".join(np.ascontiguousarray(p, dtype="<f8").tobytes() for p in planes) + rows


def decode_result(data: bytes, arena: Arena):
    (status,) = struct.unpack_from("<I", data)
    at = 4
    out = []
    for n in (arena.current_real.size,) * 2 + (arena.amplitude_real.size,) * 2:
        out.append(np.frombuffer(data, dtype="<f8", count=n, offset=at).copy())
        at += 8 * n
    return status, out


# ---- index checks ----------------------------------------------------------


def _component_base(component, pitch, points, length):
    start = component * pitch
    if start > U64_MAX or start + points > U64_MAX or start + points > length:
        return None
    return start


def _fits(first, n, pitch, points, length):
    last = first + n - 1
    if last > U32_MAX:
        return False
    return _component_base(last, pitch, points, length) is not None


def _momentum_fits(m, a: Arena):
    return m < a.momentum_count and _component_base(4 * m + 3, a.pitch, a.points, a.momentum.size) is not None


# ---- complex helpers (vectors of points) ------------------------------------


def _mul(x, y):
    return (x[0] * y[0] - x[1] * y[1], x[1] * y[0] + x[0] * y[1])


def _add(x, y):
    return (x[0] + y[0], x[1] + y[1])


def _sub(x, y):
    return (x[0] - y[0], x[1] - y[1])


def _real_times(r, x):
    return (r * x[0], r * x[1])


def _load(a: Arena, first, n):
    p, q = a.pitch, a.points
    return [(a.current_real[(first + i) * p : (first + i) * p + q].copy(), a.current_imag[(first + i) * p : (first + i) * p + q].copy()) for i in range(n)]


def _momentum(a: Arena, m):
    p, q = a.pitch, a.points
    return [a.momentum[(4 * m + c) * p : (4 * m + c) * p + q] for c in range(4)]


# ---- closure ------------------------------------------------------------------


def closure_reduce(a: Arena):
    if a.points == 0 or a.points > a.pitch:
        return 2
    p, q = a.pitch, a.points
    for left, right, amp, row_factor, term_factor, term_count in a.rows:
        if right == U32_MAX or term_count == 0 or row_factor >= a.factor_real.size:
            return 2
        if term_factor + term_count > U32_MAX or term_factor + term_count > a.factor_real.size:
            return 4
        ab = _component_base(amp, p, q, a.amplitude_real.size)
        if ab is None:
            return 4
        fr, fi = a.factor_real[row_factor], a.factor_imag[row_factor]
        for j in range(term_count):
            lb = _component_base(left + j, p, q, a.current_real.size)
            rb = _component_base(right + j, p, q, a.current_real.size)
            if lb is None or rb is None:
                return 4
            gr, gi = a.factor_real[term_factor + j], a.factor_imag[term_factor + j]
            cr = fr * gr - fi * gi
            ci = gi * fr + gr * fi
            xr, xi = a.current_real[lb : lb + q], a.current_imag[lb : lb + q]
            yr, yi = a.current_real[rb : rb + q], a.current_imag[rb : rb + q]
            ur = xr * yr - xi * yi
            ui = xi * yr + xr * yi
            a.amplitude_real[ab : ab + q] += cr * ur - ci * ui
            a.amplitude_imag[ab : ab + q] += ui * cr + ur * ci
    return 0


# ---- finalizations --------------------------------------------------------------


def identity_finalize(a: Arena):
    if not a.rows or a.points == 0 or a.points > a.pitch:
        return 2
    p, q = a.pitch, a.points
    for component, count, _momentum_index, factor in a.rows:
        if count == 0 or factor >= a.factor_real.size:
            return 4
        fr, fi = a.factor_real[factor], a.factor_imag[factor]
        for i in range(count):
            b = _component_base(component + i, p, q, a.current_real.size)
            if b is None:
                return 4
            x = a.current_real[b : b + q].copy()
            y = a.current_imag[b : b + q].copy()
            a.current_real[b : b + q] = fr * x - fi * y
            a.current_imag[b : b + q] = x * fi + y * fr
    return 0


def _propagator_row_ok(a: Arena, row, count):
    component, n, m, factor = row
    if n != count or factor >= a.factor_real.size:
        return False
    if count == 2 and component == U32_MAX:
        return False
    if count == 4 and component >= U32_MAX - 2:
        return False
    if _component_base(component + count - 1, a.pitch, a.points, a.current_real.size) is None:
        return False
    return _momentum_fits(m, a)


def _denominator(a: Arena, m):
    E, x, y, z = _momentum(a, m)
    den = ((E * E - x * x) - y * y) - z * z
    with np.errstate(divide="ignore", invalid="ignore"):
        return (E, x, y, z), 1.0 / den


def weyl_propagator(a: Arena, form: str):
    if not a.rows or a.points == 0 or a.points > a.pitch:
        return 2
    p, q = a.pitch, a.points
    for row in a.rows:
        if not _propagator_row_ok(a, row, 2):
            return 4
        component, _, m, factor = row
        fr, fi = a.factor_real[factor], a.factor_imag[factor]
        (E, x, y, z), inv = _denominator(a, m)
        with np.errstate(invalid="ignore", over="ignore"):
            jr = fr * inv
            ji = fi * inv
            (a1, b1), (a2, b2) = _load(a, component, 2)
            if form == "a":
                p1 = (a2 * y + (b2 * x + b1 * z)) - b1 * E
                q1 = a1 * E + (b2 * y + ((-z) * a1 - a2 * x))
                p2 = ((b1 * x - a1 * y) - E * b2) - b2 * z
                q2 = a2 * z + (a2 * E + ((-y) * b1 - a1 * x))
            else:
                p1 = (((-E) * b1 - a2 * y) - b1 * z) - b2 * x
                q1 = a2 * x + (a1 * z + (a1 * E - b2 * y))
                p2 = ((a1 * y + b2 * z) - b1 * x) - b2 * E
                q2 = a2 * E + (a1 * x + (y * b1 - z * a2))
            b0 = component * p
            b1_ = b0 + p
            a.current_real[b0 : b0 + q] = p1 * jr - q1 * ji
            a.current_imag[b0 : b0 + q] = q1 * jr + p1 * ji
            a.current_real[b1_ : b1_ + q] = p2 * jr - q2 * ji
            a.current_imag[b1_ : b1_ + q] = q2 * jr + p2 * ji
    return 0


def vector_propagator(a: Arena):
    if not a.rows or a.points == 0 or a.points > a.pitch:
        return 2
    p, q = a.pitch, a.points
    for row in a.rows:
        if not _propagator_row_ok(a, row, 4):
            return 4
        component, _, m, factor = row
        fr, fi = a.factor_real[factor], a.factor_imag[factor]
        a0 = fr * 0.0 + fi
        b0 = fi * 0.0 - fr
        _, inv = _denominator(a, m)
        with np.errstate(invalid="ignore", over="ignore"):
            A = a0 * inv
            B = inv * b0
            for c in range(4):
                b = (component + c) * p
                x = a.current_real[b : b + q].copy()
                y = a.current_imag[b : b + q].copy()
                a.current_real[b : b + q] = x * A - y * B
                a.current_imag[b : b + q] = y * A + x * B
    return 0


# ---- contributions ------------------------------------------------------------------

SHAPES = {"weyl-vector-a": (2, 4, 2), "weyl-vector-b": (2, 4, 2), "tensor-vector": (6, 4, 4), "wedge": (4, 4, 6), "three-vector": (4, 4, 4)}
TENSOR_PAIRS = [(0, 1), (0, 2), (0, 3), (1, 2), (1, 3), (2, 3)]


def _minkowski(x, y, real_y=False):
    prod = (lambda u, v: _real_times(v, u)) if real_y else _mul
    return _sub(_sub(_sub(prod(x[0], y[0]), prod(x[1], y[1])), prod(x[2], y[2])), prod(x[3], y[3]))


def vertex(kind, l, r, pa=None, pb=None):
    """The vertex of one contribution, component lists of (re, im) pairs."""
    if kind in ("weyl-vector-a", "weyl-vector-b"):
        m1 = [_mul(l[0], r[i]) for i in range(4)]
        m2 = [_mul(l[1], r[i]) for i in range(4)]
        if kind == "weyl-vector-a":
            return [
                ((m2[2][0] + (m2[1][1] + m1[3][1])) - m1[0][1], m1[0][0] + (m2[2][1] + (-m1[3][0] - m2[1][0]))),
                (((m1[1][1] - m1[2][0]) - m2[0][1]) - m2[3][1], m2[3][0] + (m2[0][0] + (-m1[2][1] - m1[1][0]))),
            ]
        return [
            (((-m1[0][1] - m2[2][0]) - m1[3][1]) - m2[1][1], m2[1][0] + (m1[3][0] + (m1[0][0] - m2[2][1]))),
            (((m1[2][0] + m2[3][1]) - m1[1][1]) - m2[0][1], m2[0][0] + (m1[1][0] + (m1[2][1] - m2[3][0]))),
        ]
    if kind == "tensor-vector":
        T, V = l, r
        return [
            _add(_mul(T[2], V[3]), _add(_mul(T[1], V[2]), _mul(T[0], V[1]))),
            _add(_mul(T[4], V[3]), _add(_mul(T[3], V[2]), _mul(T[0], V[0]))),
            _add(_mul(T[5], V[3]), _sub(_mul(T[1], V[0]), _mul(T[3], V[1]))),
            _sub(_sub(_mul(T[2], V[0]), _mul(T[4], V[1])), _mul(T[5], V[2])),
        ]
    if kind == "wedge":
        return [_sub(_mul(l[mu], r[nu]), _mul(r[mu], l[nu])) for mu, nu in TENSOR_PAIRS]
    ab = _minkowski(l, r)
    a = _minkowski(l, pb, real_y=True)
    b = _minkowski(r, pa, real_y=True)
    out = []
    for mu in range(4):
        t = _sub(_mul(r[mu], a), _mul(l[mu], b))
        out.append(_add(_add(t, t), _real_times(pa[mu] - pb[mu], ab)))
    return out


def contribution(a: Arena, kind: str):
    if a.scale is None:
        return 1
    if not a.rows or a.points == 0 or a.points > a.pitch:
        return 2
    p, q = a.pitch, a.points
    skind, index, sr, si = a.scale
    if skind == 1:
        if index >= a.parameter_real.size:
            return 4
        pr, pi = a.parameter_real[index], a.parameter_imag[index]
        sr, si = sr * pr - si * pi, si * pr + sr * pi
    with np.errstate(invalid="ignore", over="ignore"):
        s1r = sr - si * 0.0
        s1i = sr * 0.0 + si
    nl, nr, nd = SHAPES[kind]
    for left, right, lm, rm, dest, factor, flags in a.rows:
        if right == U32_MAX:
            return 2
        if kind == "three-vector" and (lm == U32_MAX or rm == U32_MAX):
            return 2
        if factor >= a.factor_real.size:
            return 4
        length = a.current_real.size
        if not (_fits(left, nl, p, q, length) and _fits(right, nr, p, q, length) and _fits(dest, nd, p, q, length)):
            return 4
        if kind == "three-vector" and not (_momentum_fits(lm, a) and _momentum_fits(rm, a)):
            return 4
        fr, fi = a.factor_real[factor], a.factor_imag[factor]
        with np.errstate(invalid="ignore", over="ignore"):
            cr = s1r * fr - s1i * fi
            ci = fr * s1i + fi * s1r
            pa = _momentum(a, lm) if kind == "three-vector" else None
            pb = _momentum(a, rm) if kind == "three-vector" else None
            v = vertex(kind, _load(a, left, nl), _load(a, right, nr), pa, pb)
            for c in range(nd):
                b = (dest + c) * p
                re = cr * v[c][0] - ci * v[c][1]
                im = v[c][1] * cr + v[c][0] * ci
                if flags & 1:
                    a.current_real[b : b + q] = re
                    a.current_imag[b : b + q] = im
                else:
                    a.current_real[b : b + q] = re + a.current_real[b : b + q]
                    a.current_imag[b : b + q] = im + a.current_imag[b : b + q]
    return 0


def vector_vertex_current(A, p, k, B, U, C, W):
    """(p − k)·A + 2(B·U − C·W) in the helpers' order; complex as (re, im)."""
    out = []
    for mu in range(4):
        x = (U[mu][0] * B[0] - U[mu][1] * B[1], U[mu][0] * B[1] + U[mu][1] * B[0])
        y = (W[mu][0] * C[0] - W[mu][1] * C[1], W[mu][0] * C[1] + W[mu][1] * C[0])
        d = (x[0] - y[0], x[1] - y[1])
        diff = p[mu] - k[mu]
        out.append(((d[0] + d[0]) + diff * A[0], (d[1] + d[1]) + diff * A[1]))
    return out


KERNELS = {
    "closure": (closure_reduce, CLOSURE_ROW),
    "identity": (identity_finalize, FINALIZATION_ROW),
    "weyl-propagator-a": (lambda a: weyl_propagator(a, "a"), FINALIZATION_ROW),
    "weyl-propagator-b": (lambda a: weyl_propagator(a, "b"), FINALIZATION_ROW),
    "vector-propagator": (vector_propagator, FINALIZATION_ROW),
    **{k: ((lambda kind: lambda a: contribution(a, kind))(k), CONTRIBUTION_ROW) for k in SHAPES},
}


# ---- direct and terminal interactions ----------------------------------------------

INTERACTION_ROW = struct.Struct("<12I")


@dataclass
class InteractionProgram:
    rows: list  # 12-word tuples
    vector_outputs: list  # (component, f vertex, f first tensor, f second tensor, overwrite)
    tensor_outputs: list = field(default_factory=list)  # (component, factor, overwrite)
    terminal_rows: list = field(default_factory=list)  # (current component, amplitude component, factor)
    closure_component: int = 0
    closure_factor: int = 0
    deferred_first_part: bool = False
    color: tuple = (0, 0, 1.0, 0.0)  # scales (kind, parameter index, real, imaginary)
    tensor_vector: tuple = (0, 0, 1.0, 0.0)
    wedge: tuple | None = None


def apply_factor(x, fr, fi):
    """The fanout scatter's five factor forms."""
    a, b = x
    if fi == 0.0 and fr == 1.0:
        return (a, b)
    if fi == 0.0 and fr == -1.0:
        return (-a, -b)
    if fi == 0.0:
        return (a * fr, b * fr)
    if fr == 0.0:
        return (-b * fi, a * fi)
    return (a * fr - b * fi, b * fr + a * fi)


def _resolve_scale(a: Arena, scale):
    kind, index, sr, si = scale
    if kind != 1:
        return sr, si
    pr, pi = a.parameter_real[index], a.parameter_imag[index]
    return sr * pr - si * pi, si * pr + sr * pi


def _interaction_contract(t, x):
    return [
        _add(_add(_mul(t[2], x[3]), _mul(t[1], x[2])), _mul(t[0], x[1])),
        _add(_add(_mul(t[4], x[3]), _mul(t[3], x[2])), _mul(t[0], x[0])),
        _add(_mul(t[5], x[3]), _sub(_mul(t[1], x[0]), _mul(t[3], x[1]))),
        _sub(_sub(_mul(t[2], x[0]), _mul(t[4], x[1])), _mul(t[5], x[2])),
    ]


def interaction(a: Arena, p: InteractionProgram):
    """The direct interaction of a one-point stage and, with terminal rows,
    the terminal interaction, on lane 0 (a.points is 1); valid programs only."""
    assert a.points == 1
    pitch = a.pitch
    fr_all, fi_all = a.factor_real, a.factor_imag
    sc = _resolve_scale(a, p.color)
    st = _resolve_scale(a, p.tensor_vector)
    sw = _resolve_scale(a, p.wedge) if p.tensor_outputs else None
    terminal = bool(p.terminal_rows)

    def load(c):
        return (a.current_real[c * pitch], a.current_imag[c * pitch])

    def write(c, d, overwrite):
        if overwrite:
            a.current_real[c * pitch], a.current_imag[c * pitch] = d
        else:
            a.current_real[c * pitch] = a.current_real[c * pitch] + d[0]
            a.current_imag[c * pitch] = a.current_imag[c * pitch] + d[1]

    closing = []
    if terminal:
        for k in range(4):
            cr, ci = load(p.closure_component + k)
            fr, fi = fr_all[p.closure_factor + k], fi_all[p.closure_factor + k]
            closing.append((cr * fr - ci * fi, ci * fr + cr * fi))
    for w in p.rows:
        shape = w[1] & 0xFF
        A = [load(w[4] + k) for k in range(4)]
        B = [load(w[5] + k) for k in range(4)]
        pa = [a.momentum[(4 * w[6] + c) * pitch] for c in range(4)]
        pb = [a.momentum[(4 * w[7] + c) * pitch] for c in range(4)]
        v = vertex("three-vector", A, B, pa, pb)
        parts = [[(sc[0] * x[0] - sc[1] * x[1], x[1] * sc[0] + x[0] * sc[1]) for x in v]]

        def tensor_part(first, x):
            o = _interaction_contract([load(first + k) for k in range(6)], x)
            return [(y[0] * st[0] - st[1] * y[1], y[1] * st[0] + st[1] * y[0]) for y in o]

        if shape == 3:
            parts.append(tensor_part(w[2], B if (w[3] & 0xFF) != 0 else A))
        elif shape != 2:
            parts.append(tensor_part(w[0], B if shape & 1 else A))
            parts.append(tensor_part(w[2], B if w[3] & 1 else A))
        wedge = None
        if p.tensor_outputs and w[11] > w[10]:
            wedge = [(sw[0] * x[0] - x[1] * sw[1], sw[0] * x[1] + x[0] * sw[1]) for x in vertex("wedge", A, B)]

        def combine(applied):
            if not p.deferred_first_part:
                d = applied[0]
                for x in applied[1:]:
                    d = _add(d, x)
                return d
            d = (0.0, 0.0)
            for x in applied[1:]:
                d = _add(d, x)
            return _add(d, applied[0])

        for component, f1, f2, f3, overwrite in p.vector_outputs[w[8]:w[9]]:
            fs = (f1, f2, f3)[:len(parts)]
            if terminal:
                applied = []
                for part, f in zip(parts, fs):
                    s_ = _add(_mul(closing[0], part[0]), (0.0, 0.0))
                    for k in range(1, 4):
                        s_ = _add(s_, _mul(closing[k], part[k]))
                    applied.append(apply_factor(s_, fr_all[f], fi_all[f]))
                write(component, combine(applied), overwrite)
            else:
                for k in range(4):
                    applied = [apply_factor(part[k], fr_all[f], fi_all[f]) for part, f in zip(parts, fs)]
                    write(component + k, combine(applied), overwrite)
        for component, f, overwrite in p.tensor_outputs[w[10]:w[11]]:
            for k in range(6):
                write(component + k, apply_factor(wedge[k], fr_all[f], fi_all[f]), overwrite)
    for current, amplitude, f in p.terminal_rows:
        y = apply_factor(load(current), fr_all[f], fi_all[f])
        a.amplitude_real[amplitude * pitch] = a.amplitude_real[amplitude * pitch] + y[0]
        a.amplitude_imag[amplitude * pitch] = a.amplitude_imag[amplitude * pitch] + y[1]


def fused_fanout(a: Arena, kind: str, runs, bundles):
    """A one-point fused fanout of contribution kind `kind` (a.rows the
    group's rows, runs (first row, first bundle, rows, bundles), bundles
    (first row, rows, factor)); valid programs only."""
    assert a.points == 1
    pitch = a.pitch
    sr, si = _resolve_scale(a, a.scale)
    s1r, s1i = sr - si * 0.0, sr * 0.0 + si
    nl, nr, nd = SHAPES[kind]
    for first_row, first_bundle, _rows, bundle_count in runs:
        left, right, lm, rm = a.rows[first_row][:4]
        pa = [a.momentum[(4 * lm + c) * pitch] for c in range(4)] if kind == "three-vector" else None
        pb = [a.momentum[(4 * rm + c) * pitch] for c in range(4)] if kind == "three-vector" else None
        load = lambda first, n: [(a.current_real[(first + i) * pitch], a.current_imag[(first + i) * pitch])  # noqa: E731
                                 for i in range(n)]
        v = vertex(kind, load(left, nl), load(right, nr), pa, pb)
        w = [(s1r * x[0] - s1i * x[1], x[1] * s1r + x[0] * s1i) for x in v]
        for bfirst, bcount, factor in bundles[first_bundle:first_bundle + bundle_count]:
            d = [apply_factor(x, a.factor_real[factor], a.factor_imag[factor]) for x in w]
            for row in a.rows[bfirst:bfirst + bcount]:
                dest, flags = row[4], row[6]
                for k in range(nd):
                    at = (dest + k) * pitch
                    if flags & 1:
                        a.current_real[at], a.current_imag[at] = d[k]
                    else:
                        a.current_real[at] = a.current_real[at] + d[k][0]
                        a.current_imag[at] = a.current_imag[at] + d[k][1]


def encode_fused_fanout(arena: Arena, runs, bundles) -> bytes:
    """The probe's "fused-KIND" input."""
    tail = [struct.pack("<II", len(runs), len(bundles))]
    tail += [struct.pack("<QQII", *r) for r in runs]
    tail += [struct.pack("<QII", *b) for b in bundles]
    return encode_arena(arena, CONTRIBUTION_ROW) + b"".join(tail)


def encode_interaction(arena: Arena, p: InteractionProgram) -> bytes:
    """The probe's "interaction" input: the arena with the colour scale and
    the interaction rows, then the rest of the program."""
    arena = arena.copy()
    arena.scale, arena.rows = p.color, p.rows
    head = encode_arena(arena, INTERACTION_ROW)
    wedge = p.wedge if p.wedge is not None else (0, 0, 0.0, 0.0)
    tail = [struct.pack("<IIdd", *p.tensor_vector), struct.pack("<I", 1 if p.wedge is not None else 0),
            struct.pack("<IIdd", *wedge),
            struct.pack("<11I", len(p.vector_outputs), len(p.tensor_outputs), len(p.terminal_rows),
                        p.closure_component, p.closure_factor, arena.amplitude_real.size // arena.pitch,
                        arena.current_real.size // arena.pitch, arena.momentum_count, arena.parameter_real.size,
                        arena.factor_real.size, 1 if p.deferred_first_part else 0)]
    tail += [struct.pack("<5I", *o) for o in p.vector_outputs]
    tail += [struct.pack("<3I", *o) for o in p.tensor_outputs]
    tail += [struct.pack("<3I", *t) for t in p.terminal_rows]
    return head + b"".join(tail)


# ---- complex store helpers ------------------------------------------------------


def store_scaled(real, imag, pitch, a, b, values, cr, ci):
    """values: list of (x, y); returns the status, planes mutated."""
    for m, (x, y) in enumerate(values):
        d = (a + m) * pitch + b
        if d > U64_MAX or d >= real.size:
            return 4
        real[d] = cr * x - ci * y
        imag[d] = x * ci + y * cr
    return 0


def store_projected(real, imag, pitch, a, b, factors, entries, cr, ci, src_re, src_im):
    """factors None: the scalar store (implicit 1 + 0i)."""
    for i, (ordinal, f, s) in enumerate(entries):
        if ordinal != i or s >= src_re.size:
            return 4
        d = (a + i) * pitch + b
        if d > U64_MAX or d >= real.size:
            return 4
        if f != U32_MAX and (f != 0 if factors is None else f >= len(factors)):
            return 4
        if f == U32_MAX:
            real[d] = 0.0
            imag[d] = 0.0
            continue
        x, y = src_re[s], src_im[s]
        with np.errstate(invalid="ignore", over="ignore"):
            tr = cr * x - ci * y
            ti = x * ci + y * cr
            if factors is None:
                real[d] = tr - ti * 0.0
                imag[d] = tr * 0.0 + ti
            else:
                fr, fi = factors[f]
                real[d] = fr * tr - ti * fi
                imag[d] = tr * fi + fr * ti
    return 0


def encode_store(projected, n, a, b, pitch, cr, ci, block, entries, src_re, src_im, real, imag):
    head = struct.pack("<5IQdd", projected, n, a, b, pitch, real.size, cr, ci)
    flat = np.array([v for pair in block for v in pair], dtype="<f8")
    body = flat.tobytes() + struct.pack("<I", len(entries)) + b"".join(struct.pack("<3I", *e) for e in entries)
    body += struct.pack("<I", src_re.size) + src_re.astype("<f8").tobytes() + src_im.astype("<f8").tobytes()
    return head + body + real.astype("<f8").tobytes() + imag.astype("<f8").tobytes()
