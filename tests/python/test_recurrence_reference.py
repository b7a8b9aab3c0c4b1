"""The independent colour-ordered recursion of the test-side generator
against textbook results: Parke-Taylor magnitudes, vanishing all-plus and
one-minus amplitudes, reference-vector independence, the g g -> g g total
and the five-gluon leading-colour sum."""

import itertools
import math

import numpy as np
import pytest

from tests.support.recurrence import berends_giele as bg


@pytest.mark.parametrize("n", [4, 5, 6])
def test_magnitudes_against_parke_taylor_and_vanishing_configurations(n):
    rng = np.random.default_rng(100 + n)
    configurations = bg.helicity_configurations(n)
    by_leg = [np.array([h[leg] for h in configurations]) for leg in range(n)]
    for _ in range(20):
        k = bg.all_outgoing_point(500.0, n - 2, rng)
        assert np.allclose(sum(k), 0, atol=1e-9)
        # Every configuration at once: the values of the configurations one
        # by one, bit for bit (test_many_points_at_once_...).
        amplitudes = np.asarray(bg.ordered_amplitude(k, by_leg))
        assert amplitudes.shape == (len(configurations),)
        values = {h: abs(a) for h, a in zip(configurations, amplitudes.tolist())}
        largest = max(values.values())
        for h, value in values.items():
            expected = bg.parke_taylor_magnitude(k, h)
            negatives = h.count(-1)
            if expected is not None:
                assert value == pytest.approx(expected, rel=1e-10), h
            elif negatives in (0, 1, n - 1, n):
                assert value <= 1e-12 * largest, h
            else:
                assert n == 6 and value > 1e-6 * largest, h  # NMHV


def test_amplitudes_do_not_depend_on_the_reference_vectors():
    rng = np.random.default_rng(7)
    k = bg.all_outgoing_point(300.0, 4, rng)
    h = (-1, 1, -1, 1, 1, -1)
    first = abs(bg.ordered_amplitude(k, h))
    references = [k[(i + 3) % 6] for i in range(6)]
    assert abs(bg.ordered_amplitude(k, h, references)) == pytest.approx(first, rel=1e-10)


def test_gg_to_gg_total_from_the_ordered_amplitudes():
    nc = 3
    for cos_theta in (-0.7, 0.0, 0.3, 0.9):
        sin_theta = math.sqrt(1 - cos_theta ** 2)
        e = 45.6
        k = [np.array([-e, 0, 0, -e]), np.array([-e, 0, 0, e]),
             np.array([e, e * sin_theta, 0, e * cos_theta]), np.array([e, -e * sin_theta, 0, -e * cos_theta])]
        total = sum(abs(bg.ordered_amplitude([k[i] for i in order], [h[i] for i in order])) ** 2
                    for h in bg.helicity_configurations(4) for order in bg.orderings(4))
        averaged = nc ** 2 * (nc ** 2 - 1) * total / (4 * 64)
        s = bg.invariant(k, 0, 1)
        t = bg.invariant(k, 0, 2)
        u = bg.invariant(k, 0, 3)
        assert averaged == pytest.approx(bg.gg_gg_averaged(s, t, u), rel=1e-12)
    assert bg.gg_gg_averaged(1.0, -0.5, -0.5) == pytest.approx(30.375)


def test_five_gluon_leading_colour_sum():
    rng = np.random.default_rng(11)
    # All 32 configurations at once, one per leading entry (the batched
    # recursion equals the one-by-one one: test_many_points_at_once_...).
    configurations = bg.helicity_configurations(5)
    by_leg = [np.array([h[leg] for h in configurations]) for leg in range(5)]
    for _ in range(5):
        k = bg.all_outgoing_point(1000.0, 3, rng)
        numerator = sum(bg.invariant(k, i, j) ** 4 for i, j in itertools.combinations(range(5), 2))
        for order in bg.orderings(5):
            ordered = [k[i] for i in order]
            amplitudes = np.asarray(bg.ordered_amplitude(ordered, by_leg))
            assert amplitudes.shape == (len(configurations),)
            total = sum(abs(a) ** 2 for a in amplitudes.tolist())
            chain = math.prod(bg.invariant(ordered, a, (a + 1) % 5) for a in range(5))
            assert total == pytest.approx(2 * numerator / abs(chain), rel=1e-10)


@pytest.mark.parametrize("n", [4, 6])
def test_many_points_at_once_equal_the_points_one_by_one(n):
    """The references over a leading axis of points (and of helicity
    configurations) run the same operations as a single point, so the
    values are bit for bit those of the points one by one."""
    rng = np.random.default_rng(300 + n)
    points = np.array([bg.balanced_point(700.0, n - 2, rng) for _ in range(5)])
    configurations = bg.helicity_configurations(n)[::3]
    together = bg.ordered_amplitudes(points, configurations)
    assert together.shape == (len(configurations), len(points))
    legs = [points[:, i] for i in range(n)]
    references = [legs[(i + 2) % n] for i in range(n)]
    with_references = bg.ordered_amplitudes(legs, configurations, references)
    for p, point in enumerate(points):
        for row, h in enumerate(configurations):
            assert together[row, p] == bg.ordered_amplitude(point, h), (p, h)
            assert with_references[row, p] == bg.ordered_amplitude(point, h, [point[(i + 2) % n] for i in range(n)])
        for h in configurations:
            alone, many = bg.parke_taylor_magnitude(point, h), bg.parke_taylor_magnitude(legs, h)
            assert (alone is None) == (many is None), h
            if alone is not None:
                assert many[p] == alone, (p, h)
    # The Minkowski product of real and complex vectors, against its definition.
    a = rng.normal(size=(3, 4)) + 1j * rng.normal(size=(3, 4))
    for x, y in ((a, np.conj(a)), (a.real, a.imag)):
        want = [x[i, 0] * y[i, 0] - x[i, 1] * y[i, 1] - x[i, 2] * y[i, 2] - x[i, 3] * y[i, 3] for i in range(3)]
        np.testing.assert_allclose(bg.mdot(x, y), want, rtol=1e-14)
