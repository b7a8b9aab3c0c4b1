"""`Runtime(artifact)` on eager QCD artifacts of the test-side generator: the
colour-ordered Berends-Giele currents of tests/support/eager_input lowered by
the module, their native kernels compiled here, loaded and evaluated through
the public class. g g -> g g at leading colour (exact) against the textbook
cross section, its resolved values against Parke-Taylor magnitudes and its
colour-flow selections against the total; u u~ -> g g at full colour through
the colour matrix the artifact carries; g g -> g g g at leading colour
against an independent Parke-Taylor sum."""

import itertools

import numpy as np
import pytest

from tests.python.test_eager_qcd import (gg_gg_formula, invariant, parke_taylor, two_to_three,
                                         two_to_two)
from tests.support.artifact_builder import qcd_eager_runtime_artifact
from tests.support.eager_input import G_S, HELICITIES, gluons_lc, lc_color_weight, uu_to_gg

c = pytest.importorskip("pyvorantel._corvesta")


@pytest.fixture(scope="module")
def runtimes(tmp_path_factory):
    tmp = tmp_path_factory.mktemp("qcd-runtime")
    out = {}
    for name, builder in (("gg_gg", gluons_lc(2)), ("uu_gg", uu_to_gg()), ("gg_ggg", gluons_lc(3))):
        root = qcd_eager_runtime_artifact(tmp / name, builder).write()
        out[name] = (builder, c.Runtime(str(root)))
    return out


def physical(k):
    """The momenta as the runtime takes them: the incoming ones back to
    positive energy."""
    p = k.copy()
    p[:, :2] *= -1
    return p


def test_gg_gg_at_leading_colour_equals_the_exact_cross_section(runtimes):
    _, runtime = runtimes["gg_gg"]
    k = two_to_two(np.random.default_rng(21), 1000)
    values = np.asarray(runtime.evaluate(physical(k)))
    assert np.max(np.abs(values / gg_gg_formula(k) - 1)) < 1e-12
    right_angle = np.array([[[7.0, 0, 0, 7.0], [7.0, 0, 0, -7.0], [7.0, 7.0, 0, 0], [7.0, -7.0, 0, 0]]])
    assert runtime.evaluate(right_angle)[0] == pytest.approx(30.375 * G_S ** 4, rel=1e-12)


def test_gg_gg_resolved_values_have_parke_taylor_magnitudes(runtimes):
    """Each resolved value is the normalization (colour weight 72 over the
    average 256) times |A|^2 of one (helicity, ordering): |A| is g^2 times
    the Parke-Taylor magnitude for the MHV assignments (two negative
    helicities of gluons all leaving the process) and vanishes to 1e-12 of
    the largest otherwise."""
    builder, runtime = runtimes["gg_gg"]
    k = two_to_two(np.random.default_rng(22), 50)
    resolved = runtime.evaluate_resolved(physical(k))
    values = np.asarray(resolved.values)
    assert values.shape == (50, 16, 6)
    assert resolved.color_ids == ["f" + "_".join(str(leg + 1) for leg in word) for word in builder.orderings]
    magnitudes = np.sqrt(np.abs(values) * 256 / lc_color_weight(4))
    largest = magnitudes.reshape(50, -1).max(axis=1)
    for h, hels in enumerate(itertools.product(HELICITIES, repeat=4)):
        assert resolved.helicity_ids[h] == "h" + "".join("p" if x > 0 else "m" for x in hels)
        # The runtime names an incoming gluon by its physical helicity, the
        # opposite of its helicity as an outgoing one.
        outgoing = tuple(-x if leg < 2 else x for leg, x in enumerate(hels))
        for f, word in enumerate(builder.orderings):
            expected = G_S ** 2 * parke_taylor(k, outgoing, word)
            assert np.max(np.abs(magnitudes[:, h, f] - expected) / largest) < 1e-12, (hels, word)
    assert np.max(np.abs(np.asarray(resolved.total()) / gg_gg_formula(k) - 1)) < 1e-12


def test_gg_gg_colour_flow_selections_sum_to_the_total(runtimes):
    builder, runtime = runtimes["gg_gg"]
    p = physical(two_to_two(np.random.default_rng(23), 40))
    total = np.asarray(runtime.evaluate(p))
    flows = ["f" + "_".join(str(leg + 1) for leg in word) for word in builder.orderings]
    single = [np.asarray(runtime.evaluate(p, color_flows=[f])) for f in flows]
    assert all(np.all(s > 0) for s in single)
    assert np.max(np.abs(sum(single) / total - 1)) < 1e-12
    two = np.asarray(runtime.evaluate(p, color_flows=flows[:2]))
    assert np.max(np.abs(two / (single[0] + single[1]) - 1)) < 1e-12


def test_uu_gg_at_full_colour_equals_the_textbook_cross_section(runtimes):
    _, runtime = runtimes["uu_gg"]
    k = two_to_two(np.random.default_rng(24), 1000)
    s, t = invariant(k, 0, 1), invariant(k, 0, 2)
    u = -s - t
    expected = G_S ** 4 * ((32 / 27) * (t ** 2 + u ** 2) / (t * u) - (8 / 3) * (t ** 2 + u ** 2) / s ** 2)
    values = np.asarray(runtime.evaluate(physical(k)))
    assert np.max(np.abs(values / expected - 1)) < 1e-12


def test_gg_ggg_at_leading_colour_equals_the_parke_taylor_sum(runtimes):
    builder, runtime = runtimes["gg_ggg"]
    k = two_to_three(np.random.default_rng(25), 200)
    reference = sum(parke_taylor(k, hels, word) ** 2 for word in builder.orderings
                    for hels in itertools.product(HELICITIES, repeat=5))
    reference = G_S ** 6 * lc_color_weight(5) * reference / 256
    values = np.asarray(runtime.evaluate(physical(k)))
    assert np.max(np.abs(values / reference - 1)) < 1e-12


@pytest.mark.parametrize("name", ["gg_gg", "uu_gg", "gg_ggg"])
def test_values_are_lorentz_invariant(runtimes, name):
    """Every momentum rotated and boosted (rapidity up to 2): the same
    values to 1e-12."""
    from tests.python.test_eager_runtime import lorentz_transform
    _, runtime = runtimes[name]
    rng = np.random.default_rng(26)
    p = physical(two_to_three(rng, 50) if name == "gg_ggg" else two_to_two(rng, 50))
    values = np.asarray(runtime.evaluate(p))
    for seed in range(3):
        moved = np.einsum("ij,plj->pli", lorentz_transform(seed), p)
        assert np.max(np.abs(np.asarray(runtime.evaluate(moved)) / values - 1)) < 1e-12, seed


def helicity_id(hels):
    return "h" + "".join("p" if x > 0 else "m" for x in hels)


def test_uu_gg_helicity_selections_and_resolved_values_agree_with_the_total(runtimes):
    """At full colour the two colour structures of a helicity are two
    coherent groups tied by the colour matrix: each helicity's resolved value
    (at the one contracted colour) equals its single selection, the values sum
    to the total, and a helicity the physics does not produce vanishes."""
    _, runtime = runtimes["uu_gg"]
    p = physical(two_to_two(np.random.default_rng(27), 30))
    total = np.asarray(runtime.evaluate(p))
    resolved = runtime.evaluate_resolved(p)
    values = np.asarray(resolved.values)
    assert values.shape == (30, 16, 1)
    assert resolved.color_ids == ["color:singlet"]
    assert np.max(np.abs(values.sum(axis=(1, 2)) / total - 1)) < 1e-12
    assert np.max(np.abs(np.asarray(resolved.total()) / total - 1)) < 1e-12
    for h, hels in enumerate(itertools.product(HELICITIES, repeat=4)):
        hid = helicity_id(hels)
        assert resolved.helicity_ids[h] == hid
        single = np.asarray(runtime.evaluate(p, helicities=[hid]))
        assert np.allclose(single, values[:, h, 0], rtol=1e-12, atol=1e-14 * np.max(total)), hid
        alone = runtime.evaluate_resolved(p, helicities=[hid])
        assert np.asarray(alone.values).shape == (30, 1, 1)
        assert np.allclose(np.asarray(alone.values)[:, 0, 0], values[:, h, 0], rtol=1e-12, atol=0)
    nonzero = [h for h in range(16) if np.max(values[:, h, 0]) > 1e-12 * np.max(total)]
    # Massless quarks keep their helicity along the line and the gluons need
    # opposite helicities or the MHV sign pattern: four assignments remain.
    assert len(nonzero) == 4


def test_gg_gg_resolved_values_equal_the_single_selections(runtimes):
    """Every (helicity, colour flow) value of `evaluate_resolved` equals the
    evaluation that selects that helicity and that flow alone, and the values
    add up to the total."""
    builder, runtime = runtimes["gg_gg"]
    p = physical(two_to_two(np.random.default_rng(28), 20))
    total = np.asarray(runtime.evaluate(p))
    values = np.asarray(runtime.evaluate_resolved(p).values)
    assert np.max(np.abs(values.sum(axis=(1, 2)) / total - 1)) < 1e-12
    flows = ["f" + "_".join(str(leg + 1) for leg in word) for word in builder.orderings]
    scale = np.max(total)
    for h, hels in enumerate(itertools.product(HELICITIES, repeat=4)):
        for f, flow in enumerate(flows):
            single = np.asarray(runtime.evaluate(p, helicities=[helicity_id(hels)], color_flows=[flow]))
            assert np.max(np.abs(single - values[:, h, f])) <= 1e-12 * scale, (hels, flow)


@pytest.mark.parametrize("name", ["gg_gg", "uu_gg"])
def test_a_selected_run_after_other_runs_equals_a_fresh_runtime(runtimes, tmp_path, name):
    """Amplitudes a selection leaves uncomputed keep what an earlier call
    left in the lane's buffers; nothing may read them. A selected run after
    full and differently selected runs at other momenta gives the values of
    a fresh runtime, bit for bit."""
    builder, used = runtimes[name]
    root = qcd_eager_runtime_artifact(tmp_path / name, gluons_lc(2) if name == "gg_gg" else uu_to_gg()).write()
    fresh = c.Runtime(str(root))
    rng = np.random.default_rng(29)
    p = physical(two_to_two(rng, 17))
    other = physical(two_to_two(rng, 17))
    chosen = helicity_id((1, -1, 1, -1)) if name == "uu_gg" else helicity_id((-1, -1, 1, 1))
    used.evaluate(other)
    used.evaluate_resolved(other)
    used.evaluate(other, helicities=[helicity_id((1, 1, -1, -1))])
    assert np.array_equal(np.asarray(used.evaluate(p, helicities=[chosen])),
                          np.asarray(fresh.evaluate(p, helicities=[chosen])))
    assert np.array_equal(np.asarray(used.evaluate_resolved(p, helicities=[chosen]).values),
                          np.asarray(fresh.evaluate_resolved(p, helicities=[chosen]).values))
