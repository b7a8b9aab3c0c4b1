#!/usr/bin/env python3
"""Writes the reference table of the JIT's expression-model and kernel tests.

usage: generate_model_reference.py > tests/jit/model_reference.inc

Two tables:
  - kModelCases: expression models (JSON written with Python's json) with
    state and parameter values and the observables and derivatives that a
    direct Python evaluation of the same equations (math, cmath) gives;
  - kVertexCases: the two vertex kernels of e+ e- -> mu+ mu- (photon
    exchange) as Symbolica instruction listings over real and imaginary parts,
    with inputs and the currents of the vertex formula evaluated in Python with
    complex numbers:
        K0: J12^mu = (L gamma^mu R) / q^2, q = pL + pR (16 complex inputs)
        K1: J34^mu =  L gamma^mu R                      (8 complex inputs)
    L is the barred (row) spinor, R the column spinor, gamma in the chiral
    representation, q^2 = q0^2 - q1^2 - q2^2 - q3^2;
  - kScatteringCases: the kernel inputs of all 16 helicity configurations of
    e+ e- -> mu+ mu- (massless, centre-of-mass frame, the spinors of the
    chiral representation), whose contracted currents average to
    e^4 (1 + cos^2 theta), e^2 = 4 pi alpha, alpha = 1/132.507;
  - kHashCases: SipHash-1-3 with zero keys of a few byte strings.
"""
import cmath
import json
import math
import random

# --- expression models ---------------------------------------------------------


def V(n):
    return {"type": "Var", "name": n}


def C(v):
    return {"type": "Const", "val": v}


def T(op, *args):
    return {"type": "Tree", "op": op, "args": list(args)}


SPECIAL = {"type": "Special"}


def eq(lhs, rhs):
    return {"lhs": lhs, "rhs": rhs}


def label(i):
    return eq(SPECIAL, {"type": "Label", "id": i})


def branch(i):
    return eq(SPECIAL, {"type": "Branch", "id": i})


def branch_if(cond, i, is_else):
    return eq(SPECIAL, {"type": "BranchIf", "cond": cond, "id": i, "is_else": is_else})


def model(params, states, obs, odes=()):
    return {"iv": {"name": "t"}, "params": [{"name": p} for p in params],
            "states": [{"name": s} for s in states], "algs": [], "odes": list(odes), "obs": list(obs)}


def D(x):
    return T("Differential", V(x))


x, k, v, w = V("x"), V("k"), V("v"), V("w")


def heaviside(a, h):
    return 0.0 if a < 0 else (h if a == 0 else 1.0)


CASES = []


def case(name, m, inputs, evaluate):
    for states, params in inputs:
        obs, diffs = evaluate(*states, *params)
        CASES.append((name, json.dumps(m), states, params, obs, diffs))


case("arithmetic",
     model(["k"], ["x"],
           [eq(V("y"), T("divide", T("times", T("plus", x, k), T("minus", x, C(2))), C(3))),
            eq(V("z"), T("neg", T("times", x, k)))],
           [eq(D("x"), T("neg", T("times", k, x)))]),
     [([1.5], [0.25]), ([-3.0], [2.0])],
     lambda x, k: ([(x + k) * (x - 2) / 3, -(x * k)], [-(k * x)]))

case("powers",
     model([], ["x"],
           [eq(V("p2"), T("power", x, C(2))), eq(V("p5"), T("power", x, C(5))),
            eq(V("pm2"), T("power", x, C(-2))), eq(V("ph"), T("power", x, C(0.5))),
            eq(V("p15"), T("power", x, C(1.5))), eq(V("pc"), T("power", C(2), C(3))),
            eq(V("pf"), T("power", x, C(2.5))), eq(V("p0"), T("power", x, C(0))),
            eq(V("pm7"), T("power", x, C(-7)))]),
     [([1.7], []), ([0.3], [])],
     lambda x: ([x ** 2, x ** 5, x ** -2, math.sqrt(x), x * math.sqrt(x), 8.0, x ** 2.5, 1.0, x ** -7], []))

# Powers of 1.5 nested forty deep: each level reads its base twice (x times
# root(x)), which must not double the tree at every level.
P = x
for _ in range(40):
    P = T("power", P, C(1.5))


def power_chain(y):
    for _ in range(40):
        y = y * math.sqrt(y)
    return y


case("nested_powers_of_one_and_a_half",
     model([], ["x"], [eq(V("y"), P)]),
     [([1.0000001], []), ([0.9999999], [])],
     lambda x: ([power_chain(x)], []))

# The remainder of an integer power: reduced at every product for a positive
# exponent, computed whole for a negative one.
case("remainders_of_powers",
     model(["k"], ["x"],
           [eq(V("r5"), T("rem", T("power", x, C(5)), k)),
            eq(V("rm5"), T("rem", T("power", x, C(-5)), k))]),
     [([3.0], [7.0]), ([0.5], [3.0]), ([2.0], [5.0])],
     lambda x, k: ([(x ** 5) % k, (x ** -5) % k], []))

case("functions",
     model(["k"], ["x"],
           [eq(V("s"), T("sin", x)), eq(V("c"), T("times", T("cos", x), T("exp", k))),
            eq(V("l"), T("ln", x)), eq(V("r"), T("root", T("plus", x, k))),
            eq(V("a"), T("abs", T("minus", k, x))), eq(V("f"), T("floor", T("times", x, C(3)))),
            eq(V("t"), T("atan2", x, k))]),
     [([0.75], [0.5]), ([2.5], [-1.25])],
     lambda x, k: ([math.sin(x), math.cos(x) * math.exp(k), math.log(x), math.sqrt(x + k), abs(k - x),
                    math.floor(x * 3), math.atan2(x, k)], []))

case("min_max_heaviside",
     model(["k"], ["x"],
           [eq(V("hi"), T("max", x, k)), eq(V("lo"), T("min", x, k)),
            eq(V("h"), T("heaviside", T("minus", x, C(1)), k)),
            eq(V("m3"), T("max", x, k, T("times", x, k)))]),
     [([1.0], [0.5]), ([3.0], [0.5]), ([-2.0], [4.0])],
     lambda x, k: ([max(x, k), min(x, k), heaviside(x - 1, k), max(x, k, x * k)], []))

case("ifelse",
     model([], ["x"],
           [eq(V("y"), T("ifelse", T("gt", x, C(1)), T("times", x, C(2)), T("plus", x, C(10)))),
            eq(V("z"), T("ifelse", T("eq", x, C(1)), C(7), T("ifelse", T("lt", x, C(0)), C(-1), C(1))))]),
     [([3.0], []), ([1.0], []), ([-0.5], []), ([0.5], [])],
     lambda x: ([x * 2 if x > 1 else x + 10, 7.0 if x == 1 else (-1.0 if x < 0 else 1.0)], []))

case("loops",
     model([], ["x"],
           [eq(V("s"), T("Sum", T("times", V("i"), x), V("i"), C(1), C(5))),
            eq(V("p"), T("Product", T("plus", V("j"), x), V("j"), C(1), C(3))),
            eq(V("n"), T("Sum", T("times", V("a"), T("Sum", V("b"), V("b"), C(1), V("a"))), V("a"), C(1), C(4)))]),
     [([0.5], []), ([2.0], [])],
     lambda x: ([sum(i * x for i in range(1, 6)), math.prod(j + x for j in range(1, 4)),
                 float(sum(a * sum(range(1, a + 1)) for a in range(1, 5)))], []))

case("control_flow",
     model([], ["x"],
           [eq(V("y"), T("times", x, C(2))),
            branch_if(T("gt", x, C(0)), 1, True),
            eq(V("y"), T("times", x, C(3))),
            label(1),
            eq(V("z"), T("plus", V("y"), C(1))),
            eq(V("u"), x),
            branch(2),
            eq(V("u"), C(100)),
            label(2)]),
     [([2.0], []), ([-2.0], [])],
     lambda x: ([2 * x if x > 0 else 3 * x, (2 * x if x > 0 else 3 * x) + 1, x], []))

case("branch_when_zero",
     model([], ["x"],
           [eq(V("y"), C(1)),
            branch_if(T("gt", x, C(0)), 3, False),
            eq(V("y"), C(2)),
            label(3)]),
     [([2.0], []), ([-2.0], []), ([0.0], [])],
     lambda x: ([2.0 if x > 0 else 1.0], []))

# Conditions that call functions: a branch on sin(x) and a loop whose last
# index value is a call.
case("branch_on_a_call",
     model([], ["x"],
           [eq(V("y"), C(1)),
            branch_if(T("gt", T("sin", x), C(0)), 4, True),
            eq(V("y"), C(2)),
            label(4),
            eq(V("s"), T("Sum", V("i"), V("i"), C(1), T("floor", T("exp", x))))]),
     [([1.0], []), ([-1.0], []), ([2.5], [])],
     lambda x: ([1.0 if math.sin(x) > 0 else 2.0,
                 float(sum(range(1, max(1, math.floor(math.exp(x))) + 1)))], []))

E = T("plus", T("times", T("plus", T("times", x, k), x), k), C(1))  # (x k + x) k + 1
case("calls_and_common_subexpressions",
     model(["k"], ["x"],
           [eq(V("y1"), T("times", T("sin", T("plus", T("times", x, k), x)), E)),
            eq(V("y2"), T("divide", E, T("plus", E, T("sin", T("plus", T("times", x, k), x))))),
            eq(V("y3"), T("minus", T("times", E, E), T("cos", E)))]),
     [([0.4], [1.5]), ([-1.1], [0.7])],
     lambda x, k: (lambda e, s: ([s * e, e / (e + s), e * e - math.cos(e)], []))(
         (x * k + x) * k + 1, math.sin(x * k + x)))

# A repeated expression whose first use lies in a region that the branch skips.
case("common_subexpression_in_a_skipped_region",
     model(["k"], ["x"],
           [branch_if(T("gt", x, C(0)), 1, True),
            eq(V("y1"), T("times", E, C(2))),
            label(1),
            eq(V("y2"), T("plus", E, C(1))),
            eq(V("y3"), T("plus", E, C(2)))]),
     [([0.4], [1.5]), ([-1.1], [0.7])],
     lambda x, k: (lambda e: ([0.0 if x > 0 else 2 * e, e + 1, e + 2], []))((x * k + x) * k + 1))

# A repeated expression over a variable that a statement between its uses
# writes: the later uses see the new value.
case("common_subexpression_across_an_assignment",
     model(["k"], ["x"],
           [eq(V("y"), T("times", E, C(2))),
            eq(V("x"), T("times", x, C(2))),
            eq(V("z"), T("plus", E, C(1))),
            eq(V("w"), T("plus", E, C(2)))]),
     [([0.4], [1.5]), ([-1.1], [0.7])],
     lambda x, k: (lambda e0, e1: ([2 * e0, e1 + 1, e1 + 2], []))((x * k + x) * k + 1, (2 * x * k + 2 * x) * k + 1))

# A repeated expression first met after a label that a branch jumps past:
# the path through the branch reaches the later use without the first one.
case("common_subexpression_behind_a_jumped_label",
     model(["k"], ["x"],
           [label(0),
            branch_if(T("gt", x, C(0)), 1, True),
            eq(V("y1"), T("times", E, C(2))),
            branch(2),
            label(1),
            eq(V("y2"), T("plus", E, C(1))),
            label(2)]),
     [([0.4], [1.5]), ([-1.1], [0.7])],
     lambda x, k: (lambda e: ([0.0 if x > 0 else 2 * e, e + 1 if x > 0 else 0.0], []))((x * k + x) * k + 1))

# A repeated expression inside a loop whose body writes one of its
# variables: every turn sees the value of that turn.
case("common_subexpression_in_a_loop_that_writes_its_variable",
     model(["k"], ["x"],
           [eq(V("n"), C(0)),
            eq(V("s"), C(0)),
            eq(V("a"), T("times", E, C(2))),
            eq(V("b"), T("plus", E, C(1))),
            label(1),
            eq(V("s"), T("plus", V("s"), E)),
            eq(V("x"), T("times", x, C(2))),
            eq(V("n"), T("plus", V("n"), C(1))),
            branch_if(T("lt", V("n"), C(3)), 1, True)]),
     [([0.4], [1.5]), ([-1.1], [0.7])],
     lambda x, k: (lambda e: ([3.0, sum(e(x * 2 ** i) for i in range(3)), 2 * e(x), e(x) + 1], []))(
         lambda y: (y * k + y) * k + 1))

case("call_across_an_assignment",
     model([], ["x"],
           [eq(V("y"), T("sin", x)),
            eq(V("x"), T("times", x, C(2))),
            eq(V("z"), T("sin", x))]),
     [([0.4], []), ([-1.1], [])],
     lambda x: ([math.sin(x), math.sin(2 * x)], []))


def split_complex(ar, ai, br, bi):
    z = complex(ar, ai) * complex(br, bi)
    q = complex(ar, ai) / complex(br, bi)
    return [z.real, z.imag, abs(z), q.real, q.imag, cmath.phase(z)], []


a_r, a_i, b_r, b_i = V("ar"), V("ai"), V("br"), V("bi")
den = T("plus", T("times", b_r, b_r), T("times", b_i, b_i))
re_ = T("minus", T("times", a_r, b_r), T("times", a_i, b_i))
im_ = T("plus", T("times", a_r, b_i), T("times", a_i, b_r))
case("complex_arithmetic_in_parts",
     model(["ar", "ai", "br", "bi"], [],
           [eq(V("re"), re_), eq(V("im"), im_),
            eq(V("mod"), T("root", T("plus", T("times", re_, re_), T("times", im_, im_)))),
            eq(V("qre"), T("divide", T("plus", T("times", a_r, b_r), T("times", a_i, b_i)), den)),
            eq(V("qim"), T("divide", T("minus", T("times", a_i, b_r), T("times", a_r, b_i)), den)),
            eq(V("arg"), T("atan2", im_, re_))]),
     [([], [0.3, -1.2, 2.5, 0.75]), ([], [-1.0, 0.5, -0.25, -2.0])],
     split_complex)

case("oscillator",
     model(["w"], ["x", "v"], [eq(V("energy"), T("plus", T("times", v, v), T("times", T("times", w, w), T("times", x, x))))],
           [eq(D("x"), v), eq(D("v"), T("neg", T("times", T("times", w, w), x)))]),
     [([0.5, -1.5], [2.0])],
     lambda x, v, w: ([v * v + (w * w) * (x * x)], [v, -((w * w) * x)]))


# --- vertex kernels ------------------------------------------------------------

class Listing:
    """Emits a Symbolica instruction listing over real values."""

    def __init__(self):
        self.lines = []
        self.temps = 0
        self.constants = ["-1"]

    def temp(self):
        self.temps += 1
        return f"('temp', {self.temps - 1})"

    def add(self, *args):
        d = self.temp()
        self.lines.append(f"('add', {d}, [{', '.join(args)}], 0)")
        return d

    def mul(self, *args):
        d = self.temp()
        self.lines.append(f"('mul', {d}, [{', '.join(args)}], 0)")
        return d

    def neg(self, a):
        return self.mul(a, "('const', 0)")

    def recip(self, a):
        d = self.temp()
        self.lines.append(f"('pow', {d}, {a}, -1, False)")
        return d

    def out(self, i, a):
        self.lines.append(f"('assign', ('out', {i}), {a})")

    def text(self):
        return "([" + ",\n".join(self.lines) + "], 0, [" + ", ".join(self.constants) + "])\n"


def cmul(em, a, b):
    return (em.add(em.mul(a[0], b[0]), em.neg(em.mul(a[1], b[1]))),
            em.add(em.mul(a[0], b[1]), em.mul(a[1], b[0])))


I2 = [[1, 0], [0, 1]]
SIGMA = [[[0, 1], [1, 0]], [[0, -1j], [1j, 0]], [[1, 0], [0, -1]]]


def gamma(mu):
    g = [[0] * 4 for _ in range(4)]
    for r in range(2):
        for c in range(2):
            if mu == 0:
                g[r][c + 2] = I2[r][c]
                g[r + 2][c] = I2[r][c]
            else:
                g[r][c + 2] = SIGMA[mu - 1][r][c]
                g[r + 2][c] = -SIGMA[mu - 1][r][c]
    return g


GAMMA = [gamma(mu) for mu in range(4)]


def current_listing(em, L, R):
    """J^mu = sum L_j gamma^mu_jk R_k in parts; coefficients are 1, -1, i, -i."""
    out = []
    for mu in range(4):
        re_terms, im_terms = [], []
        for j in range(4):
            for c in range(4):
                g = complex(GAMMA[mu][j][c])
                if g == 0:
                    continue
                pr, pi = cmul(em, L[j], R[c])
                if g == 1:
                    re_terms.append(pr); im_terms.append(pi)
                elif g == -1:
                    re_terms.append(em.neg(pr)); im_terms.append(em.neg(pi))
                elif g == 1j:
                    re_terms.append(em.neg(pi)); im_terms.append(pr)
                else:
                    re_terms.append(pi); im_terms.append(em.neg(pr))
        out.append((em.add(*re_terms), em.add(*im_terms)))
    return out


def param(i):
    return f"('param', {i})"


def complex_inputs(first, n):
    return [(param(2 * (first + i)), param(2 * (first + i) + 1)) for i in range(n)]


def vertex_k0():
    em = Listing()
    L, R = complex_inputs(0, 4), complex_inputs(4, 4)
    pl, pr = complex_inputs(8, 4), complex_inputs(12, 4)
    J = current_listing(em, L, R)
    q = [(em.add(pl[m][0], pr[m][0]), em.add(pl[m][1], pr[m][1])) for m in range(4)]
    sq = [cmul(em, q[m], q[m]) for m in range(4)]
    q2 = (em.add(sq[0][0], em.neg(sq[1][0]), em.neg(sq[2][0]), em.neg(sq[3][0])),
          em.add(sq[0][1], em.neg(sq[1][1]), em.neg(sq[2][1]), em.neg(sq[3][1])))
    # 1/q2 = conj(q2) / |q2|^2
    inv_norm = em.recip(em.add(em.mul(q2[0], q2[0]), em.mul(q2[1], q2[1])))
    inv = (em.mul(q2[0], inv_norm), em.neg(em.mul(q2[1], inv_norm)))
    for mu in range(4):
        re, im = cmul(em, J[mu], inv)
        em.out(2 * mu, re)
        em.out(2 * mu + 1, im)
    return em.text()


def vertex_k1():
    em = Listing()
    J = current_listing(em, complex_inputs(0, 4), complex_inputs(4, 4))
    for mu in range(4):
        em.out(2 * mu, J[mu][0])
        em.out(2 * mu + 1, J[mu][1])
    return em.text()


def current(L, R):
    return [sum(L[j] * GAMMA[mu][j][c] * R[c] for j in range(4) for c in range(4)) for mu in range(4)]


def vertex_cases():
    rng = random.Random(20261217)
    out = []

    def rc():
        return complex(rng.uniform(-1, 1), rng.uniform(-1, 1))

    k0, k1 = vertex_k0(), vertex_k1()
    for _ in range(3):
        L, R, pl, pr = [rc() for _ in range(4)], [rc() for _ in range(4)], [rc() for _ in range(4)], [rc() for _ in range(4)]
        q = [pl[m] + pr[m] for m in range(4)]
        q2 = q[0] ** 2 - q[1] ** 2 - q[2] ** 2 - q[3] ** 2
        J = [c / q2 for c in current(L, R)]
        out.append(("K0", k0, [p for z in L + R + pl + pr for p in (z.real, z.imag)],
                    [p for z in J for p in (z.real, z.imag)]))
    for _ in range(3):
        L, R = [rc() for _ in range(4)], [rc() for _ in range(4)]
        J = current(L, R)
        out.append(("K1", k1, [p for z in L + R for p in (z.real, z.imag)], [p for z in J for p in (z.real, z.imag)]))
    return out


# --- e+ e- -> mu+ mu- through the two vertex kernels -------------------------------

ALPHA = 1 / 132.507
E2 = 4 * math.pi * ALPHA


def weyl(n, sign):
    """The eigenvector of n.sigma with eigenvalue sign, for a unit vector n."""
    theta = math.acos(max(-1.0, min(1.0, n[2])))
    phi = math.atan2(n[1], n[0])
    if sign > 0:
        return [math.cos(theta / 2), cmath.exp(1j * phi) * math.sin(theta / 2)]
    return [-cmath.exp(-1j * phi) * math.sin(theta / 2), math.cos(theta / 2)]


def u_spinor(E, n, sign):
    xi, r = weyl(n, sign), math.sqrt(2 * E)
    return [0, 0, r * xi[0], r * xi[1]] if sign > 0 else [r * xi[0], r * xi[1], 0, 0]


def v_spinor(E, n, sign):
    eta, r = weyl(n, sign), math.sqrt(2 * E)
    return [0, 0, -r * eta[0], -r * eta[1]] if sign > 0 else [r * eta[0], r * eta[1], 0, 0]


def bar(psi):
    """psi^dagger gamma^0 as a row."""
    c = [complex(z).conjugate() for z in psi]
    return [c[2], c[3], c[0], c[1]]


def physics_cases():
    out = []
    for cos_theta in (0.3, -0.5):
        sin_theta = math.sqrt(1 - cos_theta ** 2)
        E = 1.7
        n2, n1 = (0.0, 0.0, 1.0), (0.0, 0.0, -1.0)            # e-, e+
        n4 = (sin_theta, 0.0, cos_theta)                      # mu-
        n3 = (-sin_theta, 0.0, -cos_theta)                    # mu+
        mom = lambda n: [E, E * n[0], E * n[1], E * n[2]]
        p1, p2 = mom(n1), mom(n2)
        configs, total = [], 0.0
        for h1 in (1, -1):
            for h2 in (1, -1):
                for h3 in (1, -1):
                    for h4 in (1, -1):
                        L12, R12 = bar(v_spinor(E, n1, h1)), u_spinor(E, n2, h2)
                        L34, R34 = bar(u_spinor(E, n4, h4)), v_spinor(E, n3, h3)
                        q = [p1[m] + p2[m] for m in range(4)]
                        s = q[0] ** 2 - q[1] ** 2 - q[2] ** 2 - q[3] ** 2
                        j12 = [c / s for c in current(L12, R12)]
                        j34 = current(L34, R34)
                        amp = E2 * (j12[0] * j34[0] - j12[1] * j34[1] - j12[2] * j34[2] - j12[3] * j34[3])
                        total += abs(amp) ** 2
                        k0 = [complex(z) for z in L12 + R12 + p1 + p2]
                        k1 = [complex(z) for z in L34 + R34]
                        configs.append(([p for z in k0 for p in (z.real, z.imag)], [p for z in k1 for p in (z.real, z.imag)]))
        expected = E2 ** 2 * (1 + cos_theta ** 2)
        assert abs(total / 4 - expected) < 1e-12 * expected, (total / 4, expected)
        out.append((cos_theta, expected, configs))
    return out


# --- SipHash-1-3 with zero keys (the structural hash of expression trees) ----------

MASK = (1 << 64) - 1


def rotl(x, b):
    return ((x << b) | (x >> (64 - b))) & MASK


def siphash13(data):
    v = [0x736F6D6570736575, 0x646F72616E646F6D, 0x6C7967656E657261, 0x7465646279746573]

    def sipround():
        v[0] = (v[0] + v[1]) & MASK; v[1] = rotl(v[1], 13); v[1] ^= v[0]; v[0] = rotl(v[0], 32)
        v[2] = (v[2] + v[3]) & MASK; v[3] = rotl(v[3], 16); v[3] ^= v[2]
        v[0] = (v[0] + v[3]) & MASK; v[3] = rotl(v[3], 21); v[3] ^= v[0]
        v[2] = (v[2] + v[1]) & MASK; v[1] = rotl(v[1], 17); v[1] ^= v[2]; v[2] = rotl(v[2], 32)

    full = len(data) - len(data) % 8
    for i in range(0, full, 8):
        m = int.from_bytes(data[i:i + 8], "little")
        v[3] ^= m; sipround(); v[0] ^= m
    last = ((len(data) & 0xFF) << 56) | int.from_bytes(data[full:], "little")
    v[3] ^= last; sipround(); v[0] ^= last
    v[2] ^= 0xFF
    for _ in range(3):
        sipround()
    return v[0] ^ v[1] ^ v[2] ^ v[3]


HASH_INPUTS = [b"", b"abcdefg", b"abcdefgh", bytes(range(15)),
               (3).to_bytes(8, "little") + b"var" + b"x" + b"\xff",
               (5).to_bytes(8, "little") + b"const" + (7).to_bytes(4, "little")]


def h(v):
    return float(v).hex()


def vec(values):
    return "{" + ", ".join(h(v) for v in values) + "}"


def raw(text):
    return 'R"json(' + text + ')json"'


def main():
    lines = ["// Generated by tests/support/jit/generate_model_reference.py; do not edit by hand.",
             "// clang-format off",
             "inline const std::vector<ModelCase> kModelCases = {"]
    for name, text, states, params, obs, diffs in CASES:
        lines.append(f'    {{"{name}", {raw(text)},')
        lines.append(f"     {vec(states)}, {vec(params)}, {vec(obs)}, {vec(diffs)}}},")
    lines.append("};")
    lines.append("inline const std::vector<VertexCase> kVertexCases = {")
    for name, text, params, expected in vertex_cases():
        lines.append(f'    {{"{name}", {raw(text)},')
        lines.append(f"     {vec(params)},")
        lines.append(f"     {vec(expected)}}},")
    lines.append("};")
    lines.append("inline const std::vector<ScatteringCase> kScatteringCases = {")
    for cos_theta, expected, configs in physics_cases():
        lines.append(f"    {{{h(cos_theta)}, {h(E2)}, {h(expected)}, {{")
        for k0, k1 in configs:
            lines.append(f"        {{{vec(k0)},")
            lines.append(f"         {vec(k1)}}},")
        lines.append("    }},")
    lines.append("};")
    lines.append("inline const std::vector<HashCase> kHashCases = {")
    for data in HASH_INPUTS:
        escaped = "".join("\\x%02x" % b for b in data)
        lines.append('    {std::string("%s", %d), 0x%016xULL},' % (escaped, len(data), siphash13(data)))
    lines.append("};")
    print("\n".join(lines))


if __name__ == "__main__":
    main()
