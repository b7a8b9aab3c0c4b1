"""Helicities declared structural zeros in the eager QCD artifacts: the
tree amplitudes of massless gluons vanish identically unless at least two
gluons (counted leaving the process) have each helicity, and those of
u u~ -> g g unless the quark line keeps its chirality and the gluons have
opposite helicities. The artifact that computes every helicity finds
exactly those numerically zero (to rounding, ~1e-31 of the total), so the
artifact that declares them structural zeros gives the same totals and
selections bit for bit, the same resolved helicity list, exact zeros in
their resolved columns and the other columns unchanged; with every
helicity declared one, no kernel runs."""

import itertools

import numpy as np
import pytest

from tests.python.test_eager_qcd import two_to_three, two_to_two
from tests.support.artifact_builder import qcd_eager_runtime_artifact
from tests.support.eager_input import HELICITIES, gluons_lc, uu_to_gg

c = pytest.importorskip("pyvorantel._corvesta")

# Per-point selections warn that a selected component reuses a
# representative; the values are what is compared here.
pytestmark = [pytest.mark.xdist_group("eager_qcd_structural_zeros"),
              pytest.mark.filterwarnings("ignore:the selected resolved component reuses")]

# process: (input builder for a structural-zero declaration, points, legs,
# how many helicities vanish: 2^n - 2 - 2n for n gluons, 16 - 4 for u u~ g g)
PROCESSES = {
    "gg_gg": (lambda zeros: gluons_lc(2, structural_zeros=zeros), two_to_two, 4, 10),
    "gg_ggg": (lambda zeros: gluons_lc(3, structural_zeros=zeros), two_to_three, 5, 12),
    "uu_gg": (lambda zeros: uu_to_gg(structural_zeros=zeros), two_to_two, 4, 12),
}


def helicity_id(values):
    return "h" + "".join("p" if v > 0 else "m" for v in values)


@pytest.fixture(scope="module", params=[(p, b) for p in PROCESSES for b in ("cpp", "jit")],
                ids=lambda pb: f"{pb[0]}-{pb[1]}")
def case(request, tmp_path_factory):
    """The process's artifact computing every helicity, the one declaring
    the vanishing ones structural zeros (with its predicate), and for the
    JIT pack the one declaring all of them."""
    process, backend = request.param
    make, points, legs, vanishing = PROCESSES[process]
    tmp = tmp_path_factory.mktemp(f"qcd-zeros-{process}-{backend}")
    forms = {"all": False, "zeros": True}
    if backend == "jit":
        forms["none"] = lambda values: True
    runtimes, zero = {}, None
    for name, zeros in forms.items():
        builder = make(zeros)
        if name == "zeros":
            zero = builder.structural_zero
        runtimes[name] = c.Runtime(str(qcd_eager_runtime_artifact(tmp / name, builder, backend=backend).write()))
    momenta = points(np.random.default_rng(31), 97)
    momenta[:, :2] *= -1  # the incoming momenta back to positive energy
    helicities = [tuple(v) for v in itertools.product(HELICITIES, repeat=legs)]
    return dict(process=process, runtimes=runtimes, zero=zero, momenta=momenta, helicities=helicities,
                vanishing=vanishing)


def test_the_declared_helicities_are_those_that_vanish(case):
    rt, m = case["runtimes"]["all"], case["momenta"]
    total = np.asarray(rt.evaluate(m))
    resolved = rt.evaluate_resolved(m)
    largest = np.abs(np.asarray(resolved.values)).max(axis=2) / total[:, None]
    declared = [h for h in case["helicities"] if case["zero"](h)]
    assert len(declared) == case["vanishing"]
    for k, values in enumerate(case["helicities"]):
        assert resolved.helicity_ids[k] == helicity_id(values)
        if values in declared:
            assert largest[:, k].max() < 1e-24, values
        else:
            assert largest[:, k].max() > 1e-6, values


def selections(case):
    """(name, call) of the roads compared: totals, helicity and flow
    selections, per-point helicities and the profile's values."""
    live = [helicity_id(h) for h in case["helicities"] if not case["zero"](h)]
    dead = [helicity_id(h) for h in case["helicities"] if case["zero"](h)]
    live_indices = [k for k, h in enumerate(case["helicities"]) if not case["zero"](h)]
    roads = [
        ("totals", lambda rt, m: rt.evaluate(m)),
        ("live helicities", lambda rt, m: rt.evaluate(m, helicities=live[::2])),
        ("one live helicity", lambda rt, m: rt.evaluate(m, helicities=[live[-1]])),
        ("with zeros", lambda rt, m: rt.evaluate(m, helicities=[live[0], dead[0], dead[-1]])),
        ("per point", lambda rt, m: rt.evaluate(m, helicity_by_point=[live_indices[p % len(live_indices)]
                                                                      for p in range(len(m))])),
        ("profiled", lambda rt, m: rt.profile(m, include_values=True)["values"]),
    ]
    if case["process"] != "uu_gg":
        roads.append(("one flow", lambda rt, m: rt.evaluate(m, color_flows=["f1_3_2_4" if len(m[0]) == 4
                                                                              else "f1_3_2_5_4"])))
    return roads


def test_declared_zeros_give_the_same_bits_on_every_road(case):
    m = case["momenta"]
    for name, road in selections(case):
        got = np.asarray(road(case["runtimes"]["zeros"], m))
        assert got.tobytes() == np.asarray(road(case["runtimes"]["all"], m)).tobytes(), name


def test_declared_zeros_are_exact_zeros_of_the_same_resolved_list(case):
    m = case["momenta"]
    honest, zeros = (case["runtimes"][k].evaluate_resolved(m) for k in ("all", "zeros"))
    assert zeros.helicity_ids == honest.helicity_ids and zeros.color_ids == honest.color_ids
    h, z = np.asarray(honest.values), np.asarray(zeros.values)
    assert z.shape == h.shape
    for k, values in enumerate(case["helicities"]):
        if case["zero"](values):
            assert np.all(z[:, k].view(np.uint64) == 0), values  # +0.0 everywhere
        else:
            assert z[:, k].tobytes() == h[:, k].tobytes(), values


def test_with_every_helicity_declared_zero_no_kernel_runs(case):
    if "none" not in case["runtimes"]:
        pytest.skip("declared for the JIT pack only")
    m = case["momenta"]
    assert case["runtimes"]["all"].profile(m)["evaluator_backend_call_count"] > 0
    profile = case["runtimes"]["none"].profile(m, include_values=True)
    assert profile["evaluator_backend_call_count"] == 0
    assert np.asarray(profile["values"]).view(np.uint64).max() == 0
    assert np.asarray(case["runtimes"]["none"].evaluate_resolved(m).values).view(np.uint64).max() == 0
