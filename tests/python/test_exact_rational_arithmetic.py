"""The checked rational steps of the recurrence construction against Python's
own rationals: every value is the one `fractions.Fraction` gives, reduced with
a positive denominator, and every refusal is the one a plain model of the
steps on unbounded integers predicts (which intermediate leaves the signed
128-bit domain first). Operands sit where the engine changes road (64-bit
parts and 128-bit ones), at the ends of the domain, and anywhere between."""

import math
import os
import random
import subprocess
from fractions import Fraction
from pathlib import Path

import pytest

BUILD = os.environ.get("CORVESTA_BUILD_DIR")
PROBE = Path(BUILD, "tests", "core", "recurrence", "exact", "exact_rational_probe") if BUILD else None

pytestmark = pytest.mark.skipif(PROBE is None or not PROBE.exists(), reason="exact_rational_probe not built")

MAX = 2**127 - 1
MIN = -2**127
SYMMETRIC = "exact rational numerator exceeds the symmetric dependency-free i128 domain"
ADD_NUMERATOR = "exact rational addition numerator overflow"
ADD_DENOMINATOR = "exact rational addition denominator overflow"
MUL_NUMERATOR = "exact rational multiplication numerator overflow"
MUL_DENOMINATOR = "exact rational multiplication denominator overflow"
DIVISION_BY_ZERO = "exact rational division by zero"


class Refused(Exception):
    pass


def fits(v):
    return MIN <= v <= MAX


def checked(v, message):
    if not fits(v):
        raise Refused(message)
    return v


def normalized(n, d):
    if n == MIN:
        raise Refused(SYMMETRIC)
    g = math.gcd(n, d)
    return (0, 1) if n == 0 else (n // g, d // g)


def add(a, b):
    (p, q), (r, s) = a, b
    g = math.gcd(q, s)
    left = checked(p * (s // g), ADD_NUMERATOR)
    right = checked(r * (q // g), ADD_NUMERATOR)
    numerator = checked(left + right, ADD_NUMERATOR)
    denominator = checked((q // g) * s, ADD_DENOMINATOR)
    return normalized(numerator, denominator)


def mul(a, b):
    (p, q), (r, s) = a, b
    if p == 0 or r == 0:
        return (0, 1)
    g1, g2 = math.gcd(p, s), math.gcd(r, q)
    numerator = checked((p // g1) * (r // g2), MUL_NUMERATOR)
    denominator = checked((q // g2) * (s // g1), MUL_DENOMINATOR)
    return normalized(numerator, denominator)


def div(a, b):
    r, s = b
    if r == 0:
        raise Refused(DIVISION_BY_ZERO)
    return mul(a, normalized(s, r) if r > 0 else normalized(-s, -r))


MODEL = {
    "add": (add, lambda x, y: x + y),
    # The subtrahend is reduced as it is negated, before the sum.
    "sub": (lambda a, b: add(a, normalized(-b[0], b[1])), lambda x, y: x - y),
    "mul": (mul, lambda x, y: x * y),
    "div": (div, lambda x, y: x / y),
}

# Magnitudes where a part stops fitting 32, 63, 64 or 127 bits.
EDGE_MAGNITUDES = [0, 1, 2, 3, 6, 2**31 - 1, 2**32 + 1, 2**62, 2**63 - 1, 2**63, 2**63 + 1, 2**64 - 1, 2**64,
                   2**64 + 1, 3 * 2**63, 2**96 + 7, 2**126, 2**126 + 1, MAX - 1, MAX]


def value(n, d):
    """The reduced value n/d (d > 0), as the engine stores it."""
    f = Fraction(n, d)
    return (f.numerator, f.denominator)


def edge_operands():
    out = set()
    for n in EDGE_MAGNITUDES:
        for d in (1, 2, 3, 2**63 - 1, 2**63, 2**64 + 1, MAX):
            for sign in (1, -1):
                out.add(value(sign * n, d))
    return sorted(out)


def factor_shapes():
    """Every integer n/1 and unit fraction 1/d, -1/d over the edge magnitudes:
    the shapes whose fields alone show them reduced."""
    out = {(sign * n, 1) for n in EDGE_MAGNITUDES for sign in (1, -1)}
    out |= {(sign, d) for d in EDGE_MAGNITUDES if d > 0 for sign in (1, -1)}
    return sorted(out)


def unreduced(rng, a):
    """a with both fields scaled by a common factor that keeps them in the domain."""
    n, d = a
    k = rng.choice([k for k in (2, 3, 6, 2**32 + 1, 2**63) if abs(n) * k <= MAX and d * k <= MAX] or [1])
    return (n * k, d * k)


def random_operand(rng, bits):
    n = rng.getrandbits(rng.randint(0, bits)) * rng.choice((1, -1))
    d = max(1, rng.getrandbits(rng.randint(0, bits)))
    return value(n, d)


def operand_pairs(kind):
    rng = random.Random(kind)
    if kind == "edges":
        edges = edge_operands()
        pairs = [(a, b) for a in edges for b in edges if rng.random() < 0.1]
    elif kind == "factor shapes":
        shapes = factor_shapes()
        pairs = [(a, b) for a in shapes for b in shapes]
    elif kind == "unreduced":
        # Values assembled by hand, not reduced: the steps reduce them all the same.
        edges = edge_operands()
        pairs = []
        for _ in range(6000):
            a, b = rng.choice(edges), rng.choice(edges)
            if rng.random() < 0.5:
                a, b = random_operand(rng, 80), random_operand(rng, 80)
            pairs.append((unreduced(rng, a), b) if rng.random() < 0.3 else (unreduced(rng, a), unreduced(rng, b)))
    elif kind == "around 64 bits":
        pairs = [(random_operand(rng, 66), random_operand(rng, 66)) for _ in range(6000)]
    else:
        pairs = [(random_operand(rng, 127), random_operand(rng, 127)) for _ in range(6000)]
    # Products of small parts near the domain's end: results that fit and
    # results one step outside.
    if kind == "around 64 bits":
        for _ in range(2000):
            n = rng.choice((2**63 - 1, 2**63, 2**64 - 1, 2**64)) - rng.randint(0, 3)
            pairs.append((value(rng.choice((1, -1)) * n, 1), value(rng.choice((1, -1)) * (n + rng.randint(0, 3)), 1)))
            pairs.append((value(1, n), value(rng.choice((1, -1)), n + rng.randint(0, 3))))
    return pairs


def run_probe(lines):
    done = subprocess.run([str(PROBE)], input="".join(lines), capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    return done.stdout.splitlines()


@pytest.mark.parametrize("kind", ["edges", "factor shapes", "unreduced", "around 64 bits", "whole domain"])
def test_steps_agree_with_fractions_and_the_step_model(kind):
    pairs = operand_pairs(kind)
    lines, expected = [], []
    for a, b in pairs:
        x, y = Fraction(*a), Fraction(*b)
        for op, (model, exact) in MODEL.items():
            lines.append(f"{op} {a[0]} {a[1]} {b[0]} {b[1]}\n")
            try:
                got = model(a, b)
            except Refused as refusal:
                expected.append(f"error {refusal}")
                continue
            f = exact(x, y)
            assert got == (f.numerator, f.denominator)  # the model itself against Fraction
            expected.append(f"{f.numerator} {f.denominator}")
        lines.append(f"cmp {a[0]} {a[1]} {b[0]} {b[1]}\n")
        expected.append(str((x > y) - (x < y)))
    answers = run_probe(lines)
    assert len(answers) == len(expected)
    wrong = [(line.strip(), got, want) for line, got, want in zip(lines, answers, expected) if got != want]
    assert not wrong, wrong[:10]
    # The operand sets reach both outcomes of every step.
    assert any(a.startswith("error") for a in answers) and any(not a.startswith("error") for a in answers)
