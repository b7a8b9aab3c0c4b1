"""QCD through the eager lowering: colour-ordered Berends-Giele currents of
the test-side builder (three- and four-gluon vertices, the latter through an
auxiliary tensor current, quark lines, propagated finalizations over several
stages) lowered by _lower_eager_runtime_v1 and evaluated by the NumPy
interpreter of the container, against textbook results: the exact
leading-colour g g -> g g, Parke-Taylor magnitudes of every partial
amplitude, u u~ -> g g through its colour matrix, and the leading-colour
g g -> g g g against a Parke-Taylor sum."""

import itertools
import math

import numpy as np
import pytest

import pyvorantel._corvesta as c
from tests.support.eager_input import (G_S, HELICITIES, QQ_GG_COLOR_MATRIX, gluons_lc, lc_color_weight,
                                       uu_to_gg)
from tests.support.eager_interpreter import (METRIC, QCD_KERNELS, QCD_PROPAGATORS, EagerContainer,
                                             evaluate, group_amplitudes, qcd_wave_function)

AVERAGE_GG = 4 * 64
AVERAGE_QQ = 4 * 9


def lowered(builder, tmp_path, name):
    destination = tmp_path / f"{name}.qelbin"
    c._lower_eager_runtime_v1(builder.build(), destination)
    return EagerContainer(destination.read_bytes())


def interpret(plan, k, wave_function=qcd_wave_function):
    return evaluate(plan, k, kernels=QCD_KERNELS, wave_function=wave_function, propagators=QCD_PROPAGATORS)


def amplitudes(plan, k, wave_function=qcd_wave_function):
    return group_amplitudes(plan, k, kernels=QCD_KERNELS, wave_function=wave_function, propagators=QCD_PROPAGATORS)


def two_to_two(rng, n, max_cosine=0.9):
    """Massless 2 -> 2 points in the centre-of-mass frame, every momentum
    leaving the process (the incoming ones negated), scattered by angles of
    |cos theta| <= `max_cosine` (closer to the beam, the textbook formulas'
    own t and u lose the digits that the comparison asks for)."""
    def unit(count):
        v = rng.normal(size=(count, 3))
        return v / np.linalg.norm(v, axis=1)[:, None]

    axis, direction = unit(n), unit(n)
    for _ in range(100):
        far = np.abs(np.sum(axis * direction, 1)) > max_cosine
        if not far.any():
            break
        direction[far] = unit(int(far.sum()))
    energy = rng.uniform(0.5, 500.0, size=n)

    def four(d):
        return np.concatenate([energy[:, None], energy[:, None] * d], 1)

    return np.stack([-four(-axis), -four(axis), four(-direction), four(direction)], 1)


def two_to_three(rng, n, min_fraction=0.01):
    """Massless 2 -> 3 points (RAMBO: isotropic momenta boosted and scaled
    to the centre-of-mass energy), every momentum leaving the process, whose
    invariants |s_ij| all exceed `min_fraction` s (nearer a collinear or
    soft limit the Parke-Taylor reference loses the digits compared)."""
    k = _rambo_two_to_three(rng, 4 * n)
    s = np.abs(invariant(k, 0, 1))
    smallest = np.min([np.abs(invariant(k, i, j)) for i in range(5) for j in range(i + 1, 5)], axis=0)
    k = k[smallest > min_fraction * s]
    assert len(k) >= n
    return k[:n]


def _rambo_two_to_three(rng, n):
    energy = rng.uniform(10.0, 1000.0, size=n)
    cos_theta = rng.uniform(-1, 1, size=(n, 3))
    phi = rng.uniform(0, 2 * np.pi, size=(n, 3))
    e = -np.log(rng.uniform(size=(n, 3)) * rng.uniform(size=(n, 3)))
    sin_theta = np.sqrt(1 - cos_theta ** 2)
    q = np.stack([e, e * sin_theta * np.cos(phi), e * sin_theta * np.sin(phi), e * cos_theta], 2)
    total = q.sum(1)
    mass = np.sqrt(total[:, 0] ** 2 - np.sum(total[:, 1:] ** 2, 1))
    b = -total[:, 1:] / mass[:, None]
    x, gamma = 2 * energy / mass, total[:, 0] / mass
    bq = np.einsum("pi,pni->pn", b, q[:, :, 1:])
    out_e = x[:, None] * (gamma[:, None] * q[:, :, 0] + bq)
    out_v = x[:, None, None] * (q[:, :, 1:] + b[:, None, :] * q[:, :, :1]
                                + (bq / (1 + gamma[:, None]))[:, :, None] * b[:, None, :])
    final = np.concatenate([out_e[:, :, None], out_v], 2)
    zero = np.zeros_like(energy)
    initial = np.stack([np.stack([energy, zero, zero, energy], 1), np.stack([energy, zero, zero, -energy], 1)], 1)
    return np.concatenate([-initial, final], 1)


def invariant(k, i, j):
    return 2 * np.sum(METRIC * k[:, i] * k[:, j], 1)


def parke_taylor(k, hels, word):
    """|<ij>^4 / prod <l, l+1>| over the ordering `word` for the pair (i, j)
    of the only two legs of one helicity (MHV or anti-MHV), else 0; with
    |<ab>|^2 = |s_ab|."""
    n = len(word)
    denominator = np.prod([np.sqrt(np.abs(invariant(k, word[a], word[(a + 1) % n]))) for a in range(n)], axis=0)
    for sign in (-1, 1):
        pair = [leg for leg in range(n) if hels[leg] == sign]
        if len(pair) == 2:
            return invariant(k, *pair) ** 2 / denominator
    return np.zeros(k.shape[0])


@pytest.fixture(scope="module")
def gg_gg(tmp_path_factory):
    b = gluons_lc(2)
    return b, lowered(b, tmp_path_factory.mktemp("qcd"), "gg_gg")


def gg_gg_formula(k):
    s, t = invariant(k, 0, 1), invariant(k, 0, 2)
    u = -s - t
    return 4.5 * G_S ** 4 * (3 - t * u / s ** 2 - s * u / t ** 2 - s * t / u ** 2)


def test_gg_gg_at_leading_colour_equals_the_exact_cross_section(gg_gg):
    b, plan = gg_gg
    assert b.normalization == {"color_factor": 72.0, "average_factor": 256.0}
    k = two_to_two(np.random.default_rng(11), 1000)
    value = interpret(plan, k) * lc_color_weight(4) / AVERAGE_GG
    assert np.max(np.abs(value / gg_gg_formula(k) - 1)) < 1e-12
    # 30.375 g^4 at 90 degrees, any energy.
    right_angle = np.array([[[-7.0, 0, 0, -7.0], [-7.0, 0, 0, 7.0], [7.0, 7.0, 0, 0], [7.0, -7.0, 0, 0]]])
    assert interpret(plan, right_angle)[0] * 72 / 256 == pytest.approx(30.375 * G_S ** 4, rel=1e-13)


@pytest.mark.parametrize("final_gluons", [2, 3], ids=["gg_gg", "gg_ggg"])
def test_every_partial_amplitude_has_its_parke_taylor_magnitude(final_gluons, gg_gg, tmp_path):
    """Per (helicity, ordering): MHV and anti-MHV amplitudes have the
    Parke-Taylor magnitude times g^(n-2) (trace normalisation delta^ab),
    every other one vanishes to 1e-12 of the largest."""
    if final_gluons == 2:
        b, plan = gg_gg
        k = two_to_two(np.random.default_rng(12), 20)
    else:
        b = gluons_lc(3)
        plan = lowered(b, tmp_path, "gg_ggg")
        k = two_to_three(np.random.default_rng(13), 6)
    n = 2 + final_gluons
    got = amplitudes(plan, k)
    assert sorted(got) == list(range(len(b.group_keys))) == list(range(2 ** n * math.factorial(n - 1)))
    expected = {g: G_S ** (n - 2) * parke_taylor(k, hels, word) for g, (hels, word) in enumerate(b.group_keys)}
    largest = np.max([np.abs(a) for a in got.values()], axis=0)
    nonzero = 0
    for g, (hels, word) in enumerate(b.group_keys):
        assert np.max(np.abs(np.abs(got[g]) - expected[g]) / largest) < 1e-12, (hels, word)
        nonzero += bool(np.any(expected[g]))
    # n = 4: the six two-minus assignments; n = 5: ten MHV and ten anti-MHV.
    assert nonzero == {4: 6, 5: 20}[n] * math.factorial(n - 1)


@pytest.mark.parametrize("process", ["gg_gg", "uu_gg"])
def test_partial_amplitudes_are_gauge_invariant(process, gg_gg, tmp_path):
    """A gluon polarization replaced by its momentum (the Ward identity)
    makes every colour-ordered amplitude vanish."""
    if process == "gg_gg":
        plan = gg_gg[1]
    else:
        plan = lowered(uu_to_gg(), tmp_path, "uu_gg")
    k = two_to_two(np.random.default_rng(14), 10)
    physical = amplitudes(plan, k)

    def longitudinal(source, current, p):
        if source["external_label"] == 3:
            return p.astype(complex)
        return qcd_wave_function(source, current, p)

    scale = np.max([np.abs(a) for a in physical.values()], axis=0)
    for g, a in amplitudes(plan, k, longitudinal).items():
        assert np.max(np.abs(a) / scale / np.abs(k[:, 3, 0])) < 1e-12, g


def test_uu_gg_at_full_colour_through_its_colour_matrix(tmp_path):
    b = uu_to_gg()
    plan = lowered(b, tmp_path, "uu_gg")
    # The contraction entries carry the colour matrix per helicity pair of
    # colour structures.
    factors = [complex(f["real"], f["imaginary"]) for f in plan.records("catalogs/exact-factors.bin")]
    entries = [e for e in plan.records("reductions/entries.bin") if e["kind"] == 3]
    assert len(entries) == 16 * 4
    structure = {g: key for g, key in enumerate(b.group_keys)}
    for e in entries:
        (hl, wl), (hr, wr) = structure[e["operand_0"]], structure[e["operand_1"]]
        assert hl == hr
        orderings = [(2, 3), (3, 2)]
        assert factors[e["operand_2"]] == QQ_GG_COLOR_MATRIX[orderings.index(wl)][orderings.index(wr)]
    k = two_to_two(np.random.default_rng(15), 1000)
    s, t = invariant(k, 0, 1), invariant(k, 0, 2)
    u = -s - t
    expected = G_S ** 4 * ((32 / 27) * (t ** 2 + u ** 2) / (t * u) - (8 / 3) * (t ** 2 + u ** 2) / s ** 2)
    value = interpret(plan, k) / AVERAGE_QQ
    assert np.max(np.abs(value / expected - 1)) < 1e-12
    # Without the interference of the two structures the value is another.
    got = amplitudes(plan, k)
    diagonal = sum(QQ_GG_COLOR_MATRIX[0][0] * np.abs(got[g]) ** 2 for g in range(len(b.group_keys)))
    assert np.max(np.abs(diagonal / AVERAGE_QQ / expected - 1)) > 0.05


def test_gg_ggg_at_leading_colour_equals_the_parke_taylor_sum(tmp_path):
    b = gluons_lc(3)
    assert b.normalization == {"color_factor": 216.0, "average_factor": 256.0}
    plan = lowered(b, tmp_path, "gg_ggg")
    k = two_to_three(np.random.default_rng(16), 40)
    assert np.max(np.abs(k.sum(1))) < 1e-9
    value = interpret(plan, k) * 216 / 256
    reference = sum(parke_taylor(k, hels, word) ** 2 for word in b.orderings
                    for hels in itertools.product(HELICITIES, repeat=5))
    reference = G_S ** 6 * lc_color_weight(5) * reference / AVERAGE_GG
    assert np.max(np.abs(value / reference - 1)) < 1e-12
