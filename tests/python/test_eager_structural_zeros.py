"""Helicities declared structural zeros on the eager lane: an e+ e- ->
mu+ mu- artifact that declares the 12 configurations which vanish for
massless fermions structural zeros gives, on every evaluation road, the same
bits as the artifact that computes all 16 (their roots are exactly zero);
their resolved values are 0. A configuration that does not vanish but is
declared a structural zero is not evaluated: its resolved value is 0 and
the totals lack its share; with every configuration declared one, no kernel
runs at all."""

import numpy as np
import pytest

from tests.support.artifact_builder import qed_eager_runtime_artifact
from tests.support.eager_input import ee_mumu_vanishes

c = pytest.importorskip("pyvorantel._corvesta")

# The per-point and selected roads warn that a selected component reuses a
# representative; the values are what is compared here.
pytestmark = [pytest.mark.xdist_group("eager_structural_zeros"),
              pytest.mark.filterwarnings("ignore:the selected resolved component reuses")]

LIVE = ["hmpmp", "hmppm", "hpmmp", "hpmpm"]
LIE = (-1, 1, 1, -1)  # hmppm, which does not vanish


def momenta(n, seed):
    """Centre-of-mass points of random energy with the muons along random
    directions, the beams along z."""
    rng = np.random.default_rng(seed)
    direction = rng.normal(size=(n, 3))
    direction /= np.linalg.norm(direction, axis=1)[:, None]
    energy = rng.uniform(0.5, 500.0, size=n)
    beam = np.tile([0.0, 0.0, 1.0], (n, 1))

    def four(d):
        return np.concatenate([energy[:, None], energy[:, None] * d], 1)

    return np.stack([four(-beam), four(beam), four(-direction), four(direction)], 1)


def values_of(helicity):
    return [1 if ch == "p" else -1 for ch in helicity[1:]]


@pytest.fixture(scope="module", params=["cpp", "jit"])
def runtimes(request, tmp_path_factory):
    """Per kernel pack: the artifact computing all 16 helicities, the one
    declaring the 12 vanishing ones structural zeros, the one declaring a
    live one (hmppm) as well, and the one declaring all 16."""
    tmp = tmp_path_factory.mktemp(f"zeros-{request.param}")
    forms = {"all": False, "zeros": True, "lie": lambda v: ee_mumu_vanishes(v) or tuple(v) == LIE,
             "none": lambda v: True}
    return {name: c.Runtime(str(qed_eager_runtime_artifact(tmp / name, backend=request.param,
                                                           structural_zeros=zeros).write()))
            for name, zeros in forms.items()}


def resolved(runtime, points, **selection):
    return np.asarray(runtime.evaluate_resolved(points, **selection).values)


# Every road of an evaluation, as (name, call).
ROADS = [
    ("totals", lambda rt, m: np.asarray(rt.evaluate(m))),
    ("selected live", lambda rt, m: np.asarray(rt.evaluate(m, helicities=LIVE))),
    ("selected one", lambda rt, m: np.asarray(rt.evaluate(m, helicities=["hpmmp"]))),
    ("selected with zeros", lambda rt, m: np.asarray(rt.evaluate(m, helicities=["hpmmp", "hpppp", "hmmpm"]))),
    ("per point", lambda rt, m: np.asarray(rt.evaluate(m, helicity_by_point=[(5 * p) % 16 for p in range(len(m))]))),
    ("resolved", lambda rt, m: resolved(rt, m)),
    ("resolved selected", lambda rt, m: resolved(rt, m, helicities=["hmppm", "hmmmm"])),
    ("profiled", lambda rt, m: np.asarray(rt.profile(m, include_values=True)["values"])),
]


@pytest.mark.parametrize("points", [1, 7, 65, 301])
@pytest.mark.parametrize("name,road", ROADS, ids=[r[0] for r in ROADS])
def test_declared_zeros_give_the_same_bits_on_every_road(runtimes, name, road, points):
    m = momenta(points, points)
    assert road(runtimes["zeros"], m).tobytes() == road(runtimes["all"], m).tobytes(), name


def test_the_vanishing_helicities_are_exactly_zero_where_computed(runtimes):
    honest = runtimes["all"].evaluate_resolved(momenta(301, 3))
    values = np.asarray(honest.values)[:, :, 0]
    for k, helicity in enumerate(honest.helicity_ids):
        if ee_mumu_vanishes(values_of(helicity)):
            assert np.all(values[:, k].view(np.uint64) == 0), helicity  # +0.0 at every point
        else:
            assert np.all(values[:, k] > 0), helicity
    assert sorted(h for h in honest.helicity_ids if not ee_mumu_vanishes(values_of(h))) == LIVE


def test_declared_zeros_keep_the_resolved_helicity_list(runtimes):
    m = momenta(9, 4)
    for name in ("zeros", "lie", "none"):
        out = runtimes[name].evaluate_resolved(m)
        assert out.helicity_ids == runtimes["all"].evaluate_resolved(m).helicity_ids, name
        assert np.asarray(out.values).shape == (9, 16, 1), name


def test_a_live_helicity_declared_zero_is_not_evaluated(runtimes):
    m = momenta(65, 5)
    honest, lie = runtimes["all"].evaluate_resolved(m), runtimes["lie"].evaluate_resolved(m)
    h, v = np.asarray(honest.values)[:, :, 0], np.asarray(lie.values)[:, :, 0]
    k = honest.helicity_ids.index("hmppm")
    assert np.all(h[:, k] > 0) and np.all(v[:, k].view(np.uint64) == 0)
    others = [j for j in range(16) if j != k]
    assert v[:, others].tobytes() == h[:, others].tobytes()
    totals = np.asarray(runtimes["lie"].evaluate(m))
    expected = np.asarray(runtimes["all"].evaluate(m)) - h[:, k]
    assert np.max(np.abs(totals / expected - 1)) < 1e-12
    selected = np.asarray(runtimes["lie"].evaluate(m, helicities=["hmppm"]))
    assert selected.view(np.uint64).tolist() == [0] * 65


def test_with_every_helicity_declared_zero_no_kernel_runs(runtimes):
    m = momenta(65, 6)
    assert runtimes["all"].profile(m)["evaluator_backend_call_count"] > 0
    profile = runtimes["none"].profile(m, include_values=True)
    assert profile["evaluator_backend_call_count"] == 0
    assert np.asarray(profile["values"]).view(np.uint64).tolist() == [0] * 65
    assert np.asarray(runtimes["none"].evaluate(m)).view(np.uint64).tolist() == [0] * 65
    assert np.asarray(resolved(runtimes["none"], m)).view(np.uint64).max() == 0
