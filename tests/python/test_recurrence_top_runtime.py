"""Top-quark pair production through `Runtime(artifact)` on the recurrence
lane: g g -> t tbar (g) on the massive-top model, lowered over all colour
sectors at once, the top's vertices and propagators called from the
generator's native kernel library (verified against its declared digest
before it loads), the massive sources bound to the runtime mass parameter,
and the amplitudes contracted at full colour with the Gell-Mann colour
matrix of the quark line (direct and symmetric-group reducers).

References: the textbook spin- and colour-averaged g g -> t tbar formula
(its massless limit is g g -> q qbar), and for g g -> t tbar g the massive
Berends-Giele recursion contracted with the same colour matrix in NumPy and
a Feynman-rule recursion with explicit colour indices."""

import math

import numpy as np
import pytest

from tests.support.recurrence import artifact, processes
from tests.support.recurrence import berends_giele as bg
from tests.support.recurrence import color_dressed as cd
from tests.support.recurrence import color_reference as cr

c = pytest.importorskip("pyvorantel._corvesta")

MODEL = "qcd-top"
G = 1.2


def top_runtime(root, mass, extra_gluons=0, reducer="direct", color="full"):
    ids = artifact.prepared_parameter_ids(MODEL)
    parameters = {ids["param:G"]: G, ids["param:MT"]: mass, ids["param:aS"]: 0.118}
    lowered = artifact.lowered_artifact(root, processes.gg_ttbar(extra_gluons), MODEL, prepared=True,
                                        parameters=parameters, color=color, reducer=reducer)
    return c.Runtime(str(lowered.builder.write()))


def ttbar_points(mass, count, seed):
    return bg.gg_ttbar_points(mass, count, seed)


def textbook(outgoing, energy, mass):
    s = energy ** 2
    tau1 = 2 * bg.mdot(-outgoing[:, 0], outgoing[:, 2]) / s
    tau2 = 2 * bg.mdot(-outgoing[:, 1], outgoing[:, 2]) / s
    return bg.gg_ttbar_averaged(tau1, tau2, 4 * mass ** 2 / s, G)


@pytest.mark.parametrize("mass", [4.7, 173.0, 400.0])
def test_gg_to_ttbar_is_the_textbook_result(tmp_path, mass):
    outgoing, physical, energy = ttbar_points(mass, 1000, seed=int(mass) + 11)
    expected = textbook(outgoing, energy, mass)
    values = {reducer: np.asarray(top_runtime(tmp_path / reducer, mass, reducer=reducer).evaluate(physical))
              for reducer in ("direct", "symmetric-group")}
    np.testing.assert_allclose(values["direct"], expected, rtol=1e-11)
    np.testing.assert_allclose(values["symmetric-group"], values["direct"], rtol=1e-13)


def test_gg_to_ttbar_g_equals_the_massive_berends_giele_reference(tmp_path):
    mass = 173.0
    rng = np.random.default_rng(29)
    outgoing = np.array([bg.gg_ttbar_gluons_point(rng, mass, 1) for _ in range(40)])
    physical = outgoing.copy()
    physical[:, :2] *= -1
    k = [outgoing[:, slot] for slot in range(5)]
    gluons, references = [k[0], k[1], k[4]], [k[1], k[4], k[0]]
    # Spins averaged over 4, colours over 64.
    expected = G ** 6 * cr.quark_line_color_summed(gluons, k[2], k[3], mass, references) / 256
    values = {reducer: np.asarray(top_runtime(tmp_path / reducer, mass, 1, reducer=reducer).evaluate(physical))
              for reducer in ("direct", "symmetric-group")}
    np.testing.assert_allclose(values["direct"], expected, rtol=1e-10)
    np.testing.assert_allclose(values["symmetric-group"], values["direct"], rtol=1e-13)
    # Feynman rules with explicit colour indices, no colour-ordered
    # amplitude and no colour matrix (a few points: it is slow).
    dressed = cd.top_pair_color_summed([k[0][:3], k[1][:3], k[4][:3]], k[2][:3], k[3][:3], mass, G) / 256
    np.testing.assert_allclose(values["direct"][:3], dressed, rtol=1e-10)


def test_gg_to_ttbar_gg_through_the_walsh_reducer(tmp_path):
    """Four gluons on the top line: 24 sectors, whose colour matrix the
    Walsh reducer factorises over the Klein four-group of gluon
    relabellings; it equals the massive Berends-Giele reference and the
    direct and symmetric-group reducers."""
    mass = 173.0
    rng = np.random.default_rng(31)
    outgoing = np.array([bg.gg_ttbar_gluons_point(rng, mass, 2) for _ in range(6)])
    physical = outgoing.copy()
    physical[:, :2] *= -1
    k = [outgoing[:, slot] for slot in range(6)]
    gluons, references = [k[0], k[1], k[4], k[5]], [k[1], k[4], k[5], k[0]]
    expected = G ** 8 * cr.quark_line_color_summed(gluons, k[2], k[3], mass, references) / 256
    values = {reducer: np.asarray(top_runtime(tmp_path / reducer, mass, 2, reducer=reducer).evaluate(physical))
              for reducer in ("direct", "walsh", "symmetric-group")}
    np.testing.assert_allclose(values["walsh"], expected, rtol=1e-10)
    np.testing.assert_allclose(values["walsh"], values["direct"], rtol=1e-13)
    np.testing.assert_allclose(values["symmetric-group"], values["direct"], rtol=1e-13)
