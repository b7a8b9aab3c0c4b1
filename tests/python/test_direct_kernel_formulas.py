"""A second, independent coding of the built-in Direct-Arena kernels' arithmetic.

tests/support/recurrence/intrinsics.py mirrors the kernels check by check.
This file writes only the value formulas again, from the kernels' documented
groupings, on valid row tables (no index failures), and compares the probe's
planes bit for bit. Two codings written apart make a shared transcription
slip unlikely. NumPy rounds every elementwise operation once and never fuses,
so a kernel that contracts a multiply into an add, or regroups a sum,
differs here in the last bits.

The arena transport (encode_arena / decode_result) is the probe protocol and
is reused; no arithmetic is taken from the other coding.
"""

import os
import struct
import zlib
from pathlib import Path

import numpy as np
import pytest

from tests.support.probe_io import session, vacated, write_new
from tests.support.recurrence import intrinsics as transport

BUILD = os.environ.get("CORVESTA_BUILD_DIR")
PROBE = Path(BUILD, "tests", "core", "recurrence", "direct_runtime", "direct_intrinsics_probe") if BUILD else None

pytestmark = pytest.mark.skipif(PROBE is None or not PROBE.exists(), reason="direct_intrinsics_probe not built")

COMPONENTS = 40
AMPLITUDES = 4
MOMENTA = 3
FACTORS = 8
PAIRS = [(0, 1), (0, 2), (0, 3), (1, 2), (1, 3), (2, 3)]
WIDTHS = {"weyl-vector-a": (2, 4, 2), "weyl-vector-b": (2, 4, 2), "tensor-vector": (6, 4, 4),
          "wedge": (4, 4, 6), "three-vector": (4, 4, 4)}


def u64(x):
    return np.ascontiguousarray(x, dtype=np.float64).view(np.uint64)


# ---- complex arithmetic on (re, im) pairs of point arrays -------------------

def cmul(x, y):
    return (x[0] * y[0] - x[1] * y[1], x[1] * y[0] + x[0] * y[1])


def re_mul(x, y):
    return x[0] * y[0] - x[1] * y[1]


def im_mul(x, y):
    return x[1] * y[0] + x[0] * y[1]


class Planes:
    def __init__(self, a):
        self.a = a
        self.p = a.pitch
        self.n = a.points

    def cur(self, c):
        s = slice(c * self.p, c * self.p + self.n)
        return (self.a.current_real[s].copy(), self.a.current_imag[s].copy())

    def put(self, c, v, overwrite):
        s = slice(c * self.p, c * self.p + self.n)
        if overwrite:
            self.a.current_real[s] = v[0]
            self.a.current_imag[s] = v[1]
        else:
            self.a.current_real[s] = v[0] + self.a.current_real[s]
            self.a.current_imag[s] = v[1] + self.a.current_imag[s]

    def mom(self, m):
        return [self.a.momentum[(4 * m + k) * self.p:(4 * m + k) * self.p + self.n] for k in range(4)]

    def factor(self, i):
        return (self.a.factor_real[i], self.a.factor_imag[i])


# ---- the value formulas ------------------------------------------------------

def closure(a):
    P = Planes(a)
    for left, right, amp, rf, tf, terms in a.rows:
        fr, fi = P.factor(rf)
        for j in range(terms):
            gr, gi = P.factor(tf + j)
            cr, ci = fr * gr - fi * gi, gi * fr + gr * fi
            x, y = P.cur(left + j), P.cur(right + j)
            ur, ui = x[0] * y[0] - x[1] * y[1], x[1] * y[0] + x[0] * y[1]
            s = slice(amp * P.p, amp * P.p + P.n)
            a.amplitude_real[s] += cr * ur - ci * ui
            a.amplitude_imag[s] += ui * cr + ur * ci


def identity(a):
    P = Planes(a)
    for comp, count, _m, f in a.rows:
        fr, fi = P.factor(f)
        for i in range(count):
            x, y = P.cur(comp + i)
            P.put(comp + i, (fr * x - fi * y, x * fi + y * fr), True)


def inverse_denominator(P, m):
    E, x, y, z = P.mom(m)
    return E, x, y, z, 1.0 / (((E * E - x * x) - y * y) - z * z)


def weyl_propagator(form):
    def run(a):
        P = Planes(a)
        for comp, _count, m, f in a.rows:
            fr, fi = P.factor(f)
            E, x, y, z, inv = inverse_denominator(P, m)
            a1, b1 = P.cur(comp)
            a2, b2 = P.cur(comp + 1)
            jr, ji = fr * inv, fi * inv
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
            P.put(comp, (p1 * jr - q1 * ji, q1 * jr + p1 * ji), True)
            P.put(comp + 1, (p2 * jr - q2 * ji, q2 * jr + p2 * ji), True)
    return run


def vector_propagator(a):
    P = Planes(a)
    for comp, _count, m, f in a.rows:
        fr, fi = P.factor(f)
        *_, inv = inverse_denominator(P, m)
        A0, B0 = fr * 0.0 + fi, fi * 0.0 - fr
        A, B = A0 * inv, inv * B0
        for k in range(4):
            x, y = P.cur(comp + k)
            P.put(comp + k, (x * A - y * B, y * A + x * B), True)


def minkowski(X, Y):
    """((X0Y0 - X1Y1) - X2Y2) - X3Y3 for complex X, Y."""
    prods = [cmul(X[k], Y[k]) for k in range(4)]
    return tuple(((prods[0][i] - prods[1][i]) - prods[2][i]) - prods[3][i] for i in (0, 1))


def minkowski_real(X, p):
    prods = [(X[k][0] * p[k], X[k][1] * p[k]) for k in range(4)]
    return tuple(((prods[0][i] - prods[1][i]) - prods[2][i]) - prods[3][i] for i in (0, 1))


def vertex(kind, L, R, pl=None, pr=None):
    if kind == "three-vector":
        AB, aa, bb = minkowski(L, R), minkowski_real(L, pr), minkowski_real(R, pl)
        out = []
        for mu in range(4):
            t1, t2 = cmul(R[mu], aa), cmul(L[mu], bb)
            t = (t1[0] - t2[0], t1[1] - t2[1])
            d = pl[mu] - pr[mu]
            out.append(((t[0] + t[0]) + d * AB[0], (t[1] + t[1]) + d * AB[1]))
        return out
    if kind in ("weyl-vector-a", "weyl-vector-b"):
        s1, s2 = L
        V = R
        Re = lambda s, v: re_mul(s, v)  # noqa: E731
        Im = lambda s, v: im_mul(s, v)  # noqa: E731
        if kind == "weyl-vector-a":
            c1 = ((Re(s2, V[2]) + (Im(s2, V[1]) + Im(s1, V[3]))) - Im(s1, V[0]),
                  Re(s1, V[0]) + (Im(s2, V[2]) + (-Re(s1, V[3]) - Re(s2, V[1]))))
            c2 = (((Im(s1, V[1]) - Re(s1, V[2])) - Im(s2, V[0])) - Im(s2, V[3]),
                  Re(s2, V[3]) + (Re(s2, V[0]) + (-Im(s1, V[2]) - Re(s1, V[1]))))
        else:
            c1 = (((-Im(s1, V[0]) - Re(s2, V[2])) - Im(s1, V[3])) - Im(s2, V[1]),
                  Re(s2, V[1]) + (Re(s1, V[3]) + (Re(s1, V[0]) - Im(s2, V[2]))))
            c2 = (((Re(s1, V[2]) + Im(s2, V[3])) - Im(s1, V[1])) - Im(s2, V[0]),
                  Re(s2, V[0]) + (Re(s1, V[1]) + (Im(s1, V[2]) - Re(s2, V[3]))))
        return [c1, c2]
    if kind == "tensor-vector":
        T, V = L, R
        m = lambda i, j: cmul(T[i], V[j])  # noqa: E731
        out = []
        for part in (0, 1):
            out.append([
                m(2, 3)[part] + (m(1, 2)[part] + m(0, 1)[part]),
                m(4, 3)[part] + (m(3, 2)[part] + m(0, 0)[part]),
                m(5, 3)[part] + (m(1, 0)[part] - m(3, 1)[part]),
                (m(2, 0)[part] - m(4, 1)[part]) - m(5, 2)[part],
            ])
        return list(zip(out[0], out[1]))
    assert kind == "wedge"
    out = []
    for mu, nu in PAIRS:
        x, y = cmul(L[mu], R[nu]), cmul(R[mu], L[nu])
        out.append((x[0] - y[0], x[1] - y[1]))
    return out


def scale_times_one(a):
    kind, index, sr, si = a.scale
    sr, si = np.float64(sr), np.float64(si)
    if kind == 1:
        pr, pi = a.parameter_real[index], a.parameter_imag[index]
        sr, si = sr * pr - si * pi, si * pr + sr * pi
    return sr - si * 0.0, sr * 0.0 + si


def contribution(kind):
    nl, nr, nd = WIDTHS[kind]

    def run(a):
        P = Planes(a)
        s1r, s1i = scale_times_one(a)
        for left, right, lm, rm, dest, f, flags in a.rows:
            fr, fi = P.factor(f)
            cr, ci = s1r * fr - s1i * fi, fr * s1i + fi * s1r
            L = [P.cur(left + k) for k in range(nl)]
            R = [P.cur(right + k) for k in range(nr)]
            V = vertex(kind, L, R, P.mom(lm), P.mom(rm)) if kind == "three-vector" else vertex(kind, L, R)
            for k in range(nd):
                P.put(dest + k, (cr * V[k][0] - ci * V[k][1], V[k][1] * cr + V[k][0] * ci), flags & 1)
    return run


def factor_apply(w, fr, fi):
    a, b = w
    if fi == 0 and fr == 1:
        return a, b
    if fi == 0 and fr == -1:
        return -a, -b
    if fi == 0:
        return a * fr, b * fr
    if fr == 0:
        return -b * fi, a * fi
    return a * fr - b * fi, b * fr + a * fi


def fused(kind, runs, bundles):
    nl, nr, nd = WIDTHS[kind]

    def run(a):
        P = Planes(a)
        s1r, s1i = scale_times_one(a)
        for first_row, first_bundle, _count, nb in runs:
            left, right, lm, rm, *_ = a.rows[first_row]
            L = [P.cur(left + k) for k in range(nl)]
            R = [P.cur(right + k) for k in range(nr)]
            V = vertex(kind, L, R, P.mom(lm), P.mom(rm)) if kind == "three-vector" else vertex(kind, L, R)
            W = [(s1r * v[0] - s1i * v[1], v[1] * s1r + v[0] * s1i) for v in V]
            for b0, bn, f in bundles[first_bundle:first_bundle + nb]:
                D = [factor_apply(w, *P.factor(f)) for w in W]
                for row in a.rows[b0:b0 + bn]:
                    for k in range(nd):
                        P.put(row[4] + k, D[k], row[6] & 1)
    return run


FINALIZERS = {"identity": identity, "weyl-propagator-a": weyl_propagator("a"),
              "weyl-propagator-b": weyl_propagator("b"), "vector-propagator": vector_propagator}


# ---- random valid row tables ------------------------------------------------

def disjoint(rng, widths):
    """First components of blocks of the given widths that never overlap."""
    slots = rng.permutation(COMPONENTS // 6)[:len(widths)]
    return [int(s) * 6 for s in slots]


def random_arena(rng, pitch, points):
    a = transport.random_arena(rng, pitch, points, COMPONENTS, AMPLITUDES, MOMENTA, factors=FACTORS)
    # Exact factors of the special forms the fused factor application
    # singles out, next to general ones.
    a.factor_real[:4] = [1.0, -1.0, 0.0, 2.5]
    a.factor_imag[:4] = [0.0, 0.0, -0.75, 0.0]
    # Signed zeros and wide magnitudes in the planes.
    a.current_real[::7] = -0.0
    a.current_imag[::11] = 0.0
    return a


def finalization_rows(rng, name, count):
    width = {"identity": None, "vector-propagator": 4}.get(name, 2)
    rows = []
    for _ in range(count):
        n = int(rng.integers(1, 7)) if width is None else width
        rows.append((int(rng.integers(0, COMPONENTS - n)), n, int(rng.integers(0, MOMENTA)),
                     int(rng.integers(0, FACTORS))))
    return rows


def contribution_rows(rng, kind, count):
    nl, nr, nd = WIDTHS[kind]
    rows = []
    for _ in range(count):
        left, right, dest = disjoint(rng, (nl, nr, nd))
        rows.append((left, right, int(rng.integers(0, MOMENTA)), int(rng.integers(0, MOMENTA)), dest,
                     int(rng.integers(0, FACTORS)), int(rng.integers(0, 2))))
    return rows


def probe(tmp_path, mode, payload, arena):
    write_new(tmp_path / "in.bin", payload)
    session(PROBE).run_checked([mode, tmp_path / "in.bin", vacated(tmp_path / "out.bin")], timeout=60)
    return transport.decode_result((tmp_path / "out.bin").read_bytes(), arena)


def assert_planes(status, planes, want):
    assert status == 0
    names = ["current real", "current imag", "amplitude real", "amplitude imag"]
    for name, got, exp in zip(names, planes, [want.current_real, want.current_imag,
                                              want.amplitude_real, want.amplitude_imag]):
        bad = np.nonzero(u64(got) != u64(exp))[0]
        assert bad.size == 0, f"{name}: first differing element {bad[:4]}: {got[bad[:4]]} vs {exp[bad[:4]]}"


SHAPES_OF_TILE = [(1, 1), (2, 1), (8, 7), (16, 16), (17, 9), (72, 65)]


@pytest.mark.parametrize("pitch,points", SHAPES_OF_TILE, ids=lambda v: str(v))
@pytest.mark.parametrize("name", ["closure", *FINALIZERS, *WIDTHS])
def test_row_kernels_follow_their_formulas_bit_for_bit(tmp_path, name, pitch, points):
    rng = np.random.default_rng(zlib.crc32(f"formula/{name}/{pitch}/{points}".encode()))
    for _ in range(5):
        a = random_arena(rng, pitch, points)
        count = int(rng.integers(1, 5))
        if name == "closure":
            row = transport.CLOSURE_ROW
            a.rows = []
            for _ in range(count):
                terms = int(rng.integers(1, 4))
                a.rows.append((int(rng.integers(0, COMPONENTS - terms)), int(rng.integers(0, COMPONENTS - terms)),
                               int(rng.integers(0, AMPLITUDES)), int(rng.integers(0, FACTORS)),
                               int(rng.integers(0, FACTORS - terms + 1)), terms))
            fn = closure
        elif name in FINALIZERS:
            row, a.rows, fn = transport.FINALIZATION_ROW, finalization_rows(rng, name, count), FINALIZERS[name]
        else:
            a.scale = (int(rng.integers(0, 2)), int(rng.integers(0, 3)),
                       float(rng.standard_normal()), float(rng.standard_normal()))
            row, a.rows, fn = transport.CONTRIBUTION_ROW, contribution_rows(rng, name, count), contribution(name)
        want = a.copy()
        fn(want)
        status, planes = probe(tmp_path, name, transport.encode_arena(a, row), a)
        assert_planes(status, planes, want)


@pytest.mark.parametrize("kind", ["three-vector", "tensor-vector", "wedge"])
def test_fused_fanouts_follow_their_formulas_bit_for_bit(tmp_path, kind):
    rng = np.random.default_rng(zlib.crc32(f"formula/fused/{kind}".encode()))
    for _ in range(8):
        a = random_arena(rng, int(rng.integers(1, 5)), 1)
        a.scale = (int(rng.integers(0, 2)), int(rng.integers(0, 3)),
                   float(rng.standard_normal()), float(rng.standard_normal()))
        nl, nr, nd = WIDTHS[kind]
        runs, bundles, rows = [], [], []
        for _ in range(int(rng.integers(1, 4))):
            left, right, _ = disjoint(rng, (nl, nr, 1))
            lm, rm = int(rng.integers(0, MOMENTA)), int(rng.integers(0, MOMENTA))
            first_row, first_bundle = len(rows), len(bundles)
            for _ in range(int(rng.integers(1, 4))):
                n = int(rng.integers(1, 3))
                bundles.append((len(rows), n, int(rng.integers(0, FACTORS))))
                for _ in range(n):
                    # Destinations apart from the run's parents.
                    dest = int(rng.choice([c for c in range(0, COMPONENTS - 6, 6)
                                           if c not in (left, right)]))
                    rows.append((left, right, lm, rm, dest, 0, int(rng.integers(0, 2))))
            runs.append((first_row, first_bundle, len(rows) - first_row, len(bundles) - first_bundle))
        a.rows = rows
        want = a.copy()
        fused(kind, runs, bundles)(want)
        status, planes = probe(tmp_path, f"fused-{kind}", transport.encode_fused_fanout(a, runs, bundles), a)
        assert_planes(status, planes, want)

