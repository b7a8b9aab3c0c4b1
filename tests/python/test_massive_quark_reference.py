"""The massive quark line of the test-side Berends-Giele reference: Dirac
spinors and their spin sums, the textbook g g -> t tbar result at 1000 points
for several masses (and its massless limit, g g -> q qbar), and gauge and
reference-vector independence with a third gluon."""

import itertools
import math

import numpy as np
import pytest

from tests.support.recurrence import berends_giele as bg
from tests.support.recurrence import color_reference as cr


def _on_shell(rng, mass, points):
    """Random real momenta of one mass, shape (points, 4)."""
    space = rng.normal(size=(points, 3)) * 300.0
    energy = np.sqrt(np.sum(space ** 2, axis=1) + mass ** 2)
    return np.concatenate([energy[:, None], space], axis=1)


@pytest.mark.parametrize("mass", [0.0, 4.7, 173.0])
def test_spinors_solve_the_dirac_equation_and_sum_to_the_projectors(mass):
    p = _on_shell(np.random.default_rng(3), mass, 50)
    slash = bg.slash(p)
    unit = np.eye(4)
    u_sum = 0
    v_sum = 0
    for spin in (-1, 1):
        u = bg.dirac_u(p, mass, spin)
        v = bg.dirac_v(p, mass, spin)
        assert np.allclose(np.einsum("pab,pb->pa", slash - mass * unit, u), 0, atol=1e-9)
        assert np.allclose(np.einsum("pab,pb->pa", slash + mass * unit, v), 0, atol=1e-9)
        assert np.allclose(np.einsum("pa,pa->p", bg.dirac_bar(u), u), 2 * mass, atol=1e-9)
        u_sum = u_sum + np.einsum("pa,pb->pab", u, bg.dirac_bar(u))
        v_sum = v_sum + np.einsum("pa,pb->pab", v, bg.dirac_bar(v))
    assert np.allclose(u_sum, slash + mass * unit, atol=1e-9)
    assert np.allclose(v_sum, slash - mass * unit, atol=1e-9)
    # gamma^mu gamma^nu + gamma^nu gamma^mu = 2 g^mu nu.
    anti = np.einsum("mab,nbc->mnac", bg.DIRAC, bg.DIRAC) + np.einsum("nab,mbc->mnac", bg.DIRAC, bg.DIRAC)
    assert np.allclose(anti, 2 * np.einsum("mn,ac->mnac", np.diag(bg.METRIC), unit))


colour_summed = cr.quark_line_color_summed


@pytest.mark.parametrize("mass", [0.0, 4.7, 173.0, 400.0])
def test_gg_to_ttbar_is_the_textbook_result_at_1000_points(mass):
    rng = np.random.default_rng(int(mass * 10) + 1)
    points = 1000
    threshold = max(2 * mass, 20.0)
    energy = threshold * (1.0 + 4.0 * rng.random(points)) + 1e-3
    cos_theta = rng.uniform(-0.98, 0.98, points)
    phi = rng.uniform(0, 2 * math.pi, points)
    k = [np.array(v) for v in zip(*[bg.gg_ttbar_point(e, mass, c, f) for e, c, f in zip(energy, cos_theta, phi)])]
    gluons, top, antitop = k[:2], k[2], k[3]
    # Each gluon keeps its reference (the other beam) in every ordering.
    averaged = colour_summed(gluons, top, antitop, mass, [k[1], k[0]]) / (4 * 64)
    s = energy ** 2
    tau1 = 2 * bg.mdot(-k[0], top) / s
    tau2 = 2 * bg.mdot(-k[1], top) / s
    expected = bg.gg_ttbar_averaged(tau1, tau2, 4 * mass ** 2 / s)
    assert np.allclose(averaged, expected, rtol=1e-11, atol=0)


def test_the_massless_limit_is_g_g_to_q_qbar():
    rng = np.random.default_rng(5)
    for _ in range(20):
        s = rng.uniform(10, 1e4)
        tau1 = rng.uniform(0.01, 0.99)
        t, u = -tau1 * s, -(1 - tau1) * s
        assert bg.gg_ttbar_averaged(tau1, 1 - tau1, 0.0) == pytest.approx(bg.gg_qqbar_averaged(s, t, u), rel=1e-13)


def test_gg_to_ttbar_g_is_gauge_invariant_and_reference_independent():
    rng = np.random.default_rng(9)
    mass = 173.0
    for _ in range(5):
        k = bg.gg_ttbar_gluons_point(rng, mass, 1)
        assert np.allclose(sum(k), 0, atol=1e-9)
        gluons, top, antitop = [k[0], k[1], k[4]], k[2], k[3]
        first = colour_summed(gluons, top, antitop, mass, [k[1], k[4], k[0]])
        second = colour_summed(gluons, top, antitop, mass, [k[4], k[0], k[1]])
        assert first == pytest.approx(second, rel=1e-10)
        # A gluon's polarisation replaced by its momentum: every ordered amplitude vanishes.
        eps = [bg.polarisation(g, 1, r) for g, r in zip(gluons, [k[1], k[4], k[0]])]
        scale = 0.0
        for order in itertools.permutations(range(3)):
            ordered = [gluons[i] for i in order]
            current, _ = bg.gluon_currents(ordered, [gluons[0] if i == 0 else eps[i] for i in order])
            amplitude = _line(top, antitop, ordered, current, mass)
            reference = _line(top, antitop, ordered, bg.gluon_currents(ordered, [eps[i] for i in order])[0], mass)
            scale = max(scale, abs(reference))
            assert abs(amplitude) <= 1e-10 * scale


def _line(top, antitop, gluons, current, mass):
    """The quark line closed over given gluon currents (as quark_line_amplitude)."""
    n = len(gluons)
    bar = [bg.dirac_bar(bg.dirac_u(top, mass, 1))]
    for j in range(1, n):
        row = sum(bar[i] @ bg.quark_gluon_vertex(current[i, j - 1]) for i in range(j))
        bar.append(row @ bg.quark_propagator(top + sum(gluons[:j]), mass))
    v = bg.dirac_v(antitop, mass, -1)
    return sum(bar[i] @ bg.quark_gluon_vertex(current[i, n - 1]) @ v for i in range(n))
