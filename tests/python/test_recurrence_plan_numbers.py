"""The first recurrence numbers: plans lowered by _lower_recurrence_direct_v2
against the runtime catalogue, read back by the independent decoder and run
by the NumPy plan interpreter, against the independent colour-ordered
Berends-Giele recursion, Parke-Taylor and the textbook 2 -> 2 results.

Points are flat in phase space with every |s_ij| at least 1% of s, so that
no propagator amplifies rounding past the tolerances. Amplitudes agree with
the recursion within 1e-12 of the largest amplitude at their point; the
closed formulas, whose invariants are computed by cancellation, within
1e-11."""

import itertools
import math
from pathlib import Path

import numpy as np
import pytest

import pyvorantel._corvesta as c
from tests.support.qelbin import read_qelbin
from tests.support.recurrence import berends_giele as bg
from tests.support.recurrence import direct_plan as dp
from tests.support.recurrence import direct_templates as dt
from tests.support.recurrence import lowering
from tests.support.recurrence import plan_interpreter as pi
from tests.support.recurrence import processes
from tests.support.recurrence import template_input as ti

SCHEDULE = lowering.SCHEDULE
OPTIONS = lowering.OPTIONS
ENERGY = 500.0
COUPLING = 1.2  # the value of the model parameter G; amplitudes scale as G^(n-2)


_LOWERED = {}


def lowered(process, model, folder, **options):
    """The decoded plan the lowering published, the catalogue it used and the
    result dictionary; each process is lowered once per option set."""
    key = (process.process_id, tuple(sorted(options.items())))
    if key not in _LOWERED:
        _LOWERED[key] = _lower(process, model, folder, len(_LOWERED), **options)
    return _LOWERED[key]


def _lower(process, model, folder, serial, **options):
    templates = ti.template_rows(model).build()
    catalog = dt.model_catalog(model)
    destination = Path(folder) / f"{process.process_id}-{serial}.qelbin"
    result = c._lower_recurrence_direct_v2(process.builder_rows().build(), templates, dt.canonical(catalog),
                                          templates.prepared_kernel_pack_digest, SCHEDULE, str(destination),
                                          **{**OPTIONS, **options})
    (member,) = read_qelbin(destination.read_bytes())
    return dp.decode(member.payload), catalog, result


def separated_points(n, count, seed):
    """All-outgoing points (the beams with negative energy) with every
    |s_ij| >= s / 100."""
    rng = np.random.default_rng(seed)
    out = []
    while len(out) < count:
        k = bg.all_outgoing_point(ENERGY, n - 2, rng)
        if min(abs(bg.invariant(k, i, j)) for i, j in itertools.combinations(range(n), 2)) >= 0.01 * ENERGY ** 2:
            out.append(k)
    return np.array(out)


def physical(outgoing):
    """Incoming legs with their physical (positive-energy) momenta."""
    p = outgoing.copy()
    p[:, :2] *= -1
    return p


def reference_helicities(public):
    """The all-outgoing helicities of a public configuration: an incoming
    gluon of helicity h is an outgoing one of helicity -h."""
    return tuple(-h if slot < 2 else h for slot, h in enumerate(public))


def gluon_amplitudes(n, folder, count, seed, **options):
    plan, catalog, result = lowered(processes.gluons(n), "qcd", folder, **options)
    k = separated_points(n, count, seed)
    amplitudes = pi.evaluate(plan, catalog, physical(k), [COUPLING, 0.118])
    return plan, result, k, amplitudes


@pytest.fixture(scope="module")
def folder(tmp_path_factory):
    return tmp_path_factory.mktemp("plans")


@pytest.mark.parametrize("n,count", [(4, 1000), (5, 1000), (6, 250)], ids=["gg-gg", "gg-ggg", "gg-gggg"])
def test_gluon_amplitudes_against_berends_giele_and_parke_taylor(folder, n, count):
    process = processes.gluons(n)
    _, _, k, amplitudes = gluon_amplitudes(n, folder, count, seed=40 + n)
    configurations = bg.helicity_configurations(n)
    assert sorted(amplitudes) == list(range(math.factorial(n - 1)))
    for flow in amplitudes.values():
        assert sorted(flow) == configurations
    scale = COUPLING ** (n - 2)
    largest = np.max([np.abs(a) for flow in amplitudes.values() for a in flow.values()], axis=0)
    tolerance = 1e-12 * largest
    checked = {"parke-taylor": 0, "vanishing": 0, "nmhv": 0}
    for flow, by_helicity in amplitudes.items():
        word = process.sectors[flow].word
        legs = [k[:, slot] for slot in word]
        outgoing = np.array([reference_helicities(h) for h in configurations])
        expected = np.abs(bg.ordered_amplitude(legs, [outgoing[:, slot] for slot in word])) * scale
        for row, public in enumerate(configurations):
            got = np.abs(by_helicity[public])
            assert np.all(np.abs(got - expected[row]) <= tolerance), (flow, public)
            ordered = tuple(outgoing[row][slot] for slot in word)
            pt = bg.parke_taylor_magnitude(legs, ordered)
            negatives = ordered.count(-1)
            if pt is not None:
                assert np.all(np.abs(got - pt * scale) <= 10 * tolerance), (flow, public)
                checked["parke-taylor"] += 1
            elif negatives in (0, 1, n - 1, n):
                assert np.all(got <= tolerance), (flow, public)
                checked["vanishing"] += 1
            else:
                assert n == 6 and np.all(got > 1e-9 * largest), (flow, public)
                checked["nmhv"] += 1
    assert checked["parke-taylor"] and checked["vanishing"] and (n < 6 or checked["nmhv"])


def test_gg_to_gg_total(folder):
    _, _, k, amplitudes = gluon_amplitudes(4, folder, 1000, seed=7)
    # |M|^2 summed over colours is N^2 (N^2 - 1) g^4 sum over the six orders,
    # exactly for four gluons; averaged over 4 helicity and 64 colour states.
    summed = sum(np.abs(a) ** 2 for flow in amplitudes.values() for a in flow.values())
    averaged = 9 * 8 * summed / 256
    s, t, u = (bg.invariant([k[:, i] for i in range(4)], 0, j) for j in (1, 2, 3))
    np.testing.assert_allclose(averaged, bg.gg_gg_averaged(s, t, u, g=COUPLING), rtol=1e-11)


def test_gg_to_ggg_leading_colour_sum(folder):
    process = processes.gluons(5)
    _, _, k, amplitudes = gluon_amplitudes(5, folder, 1000, seed=8)
    numerator = sum(bg.invariant([k[:, i] for i in range(5)], i, j) ** 4 for i, j in itertools.combinations(range(5), 2))
    for flow, by_helicity in amplitudes.items():
        legs = [k[:, slot] for slot in process.sectors[flow].word]
        chain = math.prod(bg.invariant(legs, a, (a + 1) % 5) for a in range(5))
        total = sum(np.abs(a) ** 2 for a in by_helicity.values())
        np.testing.assert_allclose(total, 2 * numerator / np.abs(chain) * COUPLING ** 6, rtol=1e-11)


@pytest.mark.parametrize("n", [4, 5], ids=["gg-gg", "gg-ggg"])
def test_relation_modes_give_the_same_numbers(folder, n):
    plan, _, _, baseline = gluon_amplitudes(n, folder, 50, seed=9)
    rows = {}
    for mode in ("diagnostic", "certified-reuse"):
        reduced, result, _, amplitudes = gluon_amplitudes(n, folder, 50, seed=9, relation_discovery_mode=mode)
        assert amplitudes.keys() == baseline.keys()
        for flow, by_helicity in amplitudes.items():
            for helicity, value in by_helicity.items():
                np.testing.assert_allclose(value, baseline[flow][helicity], rtol=0, atol=1e-13)
        rows[mode] = len(reduced["tables"]["contributions"])
    assert rows["diagnostic"] == len(plan["tables"]["contributions"])
    assert rows["certified-reuse"] <= rows["diagnostic"]


def test_lepton_pair_total(folder):
    """The QED model has one lepton state, so the recursion joins the
    incoming electron to either outgoing lepton: the plan computes massless
    Bhabha scattering (the model of test_electron_positron_to_muons keeps
    the flavours apart)."""
    rows = ti.template_rows("qed")
    plan, catalog, _ = lowered(processes.bhabha(), "qed", folder)
    k = separated_points(4, 1000, seed=12)
    e = 0.31
    amplitudes = pi.evaluate(plan, catalog, physical(k), [1 / 132, e], orientation_of=pi.source_orientations(rows),
                             prepared=pi.qed_prepared_kernels(rows))
    # A photon and the closure join only the opposite spins of a lepton pair
    # (counted outgoing): the 6 configurations of the s and t channels keep a
    # destination, and their sum is the whole of Bhabha's.
    assert sorted(amplitudes) == [0] and len(amplitudes[0]) == 6
    averaged = sum(np.abs(a) ** 2 for a in amplitudes[0].values()) / 4
    legs = [k[:, slot] for slot in range(4)]
    # Slots: e+ and e- incoming, then e+ and e-; t between the electrons.
    s, t, u = bg.invariant(legs, 0, 1), bg.invariant(legs, 1, 3), bg.invariant(legs, 1, 2)
    np.testing.assert_allclose(averaged, bg.bhabha_averaged(s, t, u, e), rtol=1e-11)


def test_electron_positron_to_muons(folder):
    """With the muon its own state no vertex joins it to the electron: the
    muon pair comes from the s-channel photon alone, e^4 (1 + cos^2 theta)."""
    rows = ti.template_rows("qed-flavours")
    plan, catalog, _ = lowered(processes.ee_mumu_flavours(), "qed-flavours", folder)
    k = separated_points(4, 1000, seed=13)
    e = 0.31
    amplitudes = pi.evaluate(plan, catalog, physical(k), [1 / 132, e], orientation_of=pi.source_orientations(rows),
                             prepared=pi.qed_prepared_kernels(rows))
    # The muon pair's photon and the electron line's closure take only
    # opposite spins: exactly the 4 non-zero configurations of the 16 keep a
    # destination.
    assert sorted(amplitudes) == [0] and len(amplitudes[0]) == 4
    assert all(h[0] == -h[1] and h[2] == -h[3] for h in amplitudes[0])
    averaged = sum(np.abs(a) ** 2 for a in amplitudes[0].values()) / 4
    p = physical(k)
    # The angle between the incoming electron (slot 1) and the outgoing muon (slot 3).
    cos_theta = np.sum(p[:, 1, 1:] * p[:, 3, 1:], axis=1) / (p[:, 1, 0] * p[:, 3, 0])
    np.testing.assert_allclose(averaged, bg.ee_mumu_averaged(cos_theta, e), rtol=1e-11)
    # None of them vanishes.
    largest = np.max([np.abs(a) for a in amplitudes[0].values()], axis=0)
    assert all(np.all(np.abs(a) > 1e-6 * largest) for a in amplitudes[0].values())
