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
    representation, q^2 = q0^2 - q1^2 - q2^2 - q3^2.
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
    print("\n".join(lines))


if __name__ == "__main__":
    main()
