"""The LC topology replay of a compiled artifact through `Runtime`: g g -> g g
at leading colour whose compiled plan computes three of the six colour
orderings; the exchange of the two outgoing gluons replays each onto one of
the other three. Every resolved (helicity, flow) value then equals the value
of the artifact that computes all six orderings, and the total is the exact
g g -> g g cross section."""

import functools
import operator

import numpy as np
import pytest

from tests.python.test_compiled_runtime import random_momenta
from tests.support import compiled_manifest as cm
from tests.support.recurrence.berends_giele import gg_gg_averaged

c = pytest.importorskip("pyvorantel._corvesta")

G = 1.2177  # the manifest's default coupling


@pytest.fixture(scope="module")
def runtimes(tmp_path_factory):
    tmp = tmp_path_factory.mktemp("compiled-lc-replay")
    full = cm.compiled_artifact(tmp / "full", process="gg_gg").write()
    replayed = cm.compiled_artifact(tmp / "replayed", process="gg_gg_lc_replay").write()
    return c.Runtime(str(full)), c.Runtime(str(replayed))


def gluon_formula(cos, sqrt_s):
    s = sqrt_s ** 2
    return gg_gg_averaged(s, -s * (1 - cos) / 2, -s * (1 + cos) / 2, G)


def test_the_generator_computes_three_orderings_and_replays_three():
    owner = cm.gg_gg_lc_replay_orderings()
    assert sorted(k for k, r in owner.items() if k == r) == [0, 1, 2]
    m = cm.gg_gg_lc_replay_execution()
    assert len(m["runtime_schema"]["amplitude_stage"]["roots"]) == 3 * 16
    assert {r["color_sector_id"] for r in m["runtime_schema"]["amplitude_stage"]["roots"]} == {0, 1, 2}


def test_the_replayed_total_is_the_exact_cross_section(runtimes):
    full, replayed = runtimes
    momenta, cos = random_momenta(300, 41, sqrt_s=1000.0)
    momenta[0, 2:] = [[500.0, 500.0, 0.0, 0.0], [500.0, -500.0, 0.0, 0.0]]  # the first point at 90 degrees
    cos[0] = 0.0
    values = np.asarray(replayed.evaluate(momenta))
    assert values == pytest.approx(gluon_formula(cos, 1000.0), rel=1e-12)
    assert values[0] == pytest.approx(30.375 * G ** 4, rel=1e-12)
    assert values == pytest.approx(np.asarray(full.evaluate(momenta)), rel=1e-13)
    profile = replayed.profile(momenta, include_values=True)
    assert np.array_equal(np.asarray(profile["values"]), values)


@pytest.mark.parametrize("points", [5, 3000], ids=["many-mappings-per-run", "one-mapping-per-run"])
def test_resolved_values_equal_the_computed_orderings_and_sum_to_the_totals(runtimes, points):
    full, replayed = runtimes
    momenta, _ = random_momenta(points, points, sqrt_s=500.0)
    expected, resolved = full.evaluate_resolved(momenta), replayed.evaluate_resolved(momenta)
    assert (resolved.helicity_ids, resolved.color_ids) == (expected.helicity_ids, expected.color_ids)
    want, got = np.asarray(expected.values), np.asarray(resolved.values)
    assert np.max(np.abs(got - want)) <= 1e-13 * np.max(np.abs(want))
    totals = got.reshape(points, -1).sum(axis=1)
    assert totals == pytest.approx(np.asarray(replayed.evaluate(momenta)), rel=1e-13)


def test_a_replayed_flow_is_its_representative_at_the_exchanged_momenta(runtimes):
    """Flow w replayed from ordering r by the exchange of gluons 3 and 4: its
    value at helicity h is r's value at the momenta with those gluons
    exchanged and at h with their helicities exchanged."""
    _, replayed = runtimes
    p, _ = random_momenta(30, 12, sqrt_s=300.0)
    swapped = p.copy()
    swapped[:, [2, 3]] = p[:, [3, 2]]
    here, there = replayed.evaluate_resolved(p), replayed.evaluate_resolved(swapped)
    shape = (len(p), len(here.helicity_ids), len(here.color_ids))
    values, exchanged = np.asarray(here.values).reshape(shape), np.asarray(there.values).reshape(shape)
    flow = {tuple(int(leg) for leg in f[1:].split("_")): k for k, f in enumerate(here.color_ids)}
    exchange = {3: 4, 4: 3}
    for word, k in flow.items():
        image = [exchange.get(leg, leg) for leg in word]
        image = tuple(image[image.index(1):] + image[:image.index(1)])
        for h, hid in enumerate(here.helicity_ids):
            h_exchanged = here.helicity_ids.index(hid[:3] + hid[4] + hid[3])
            assert np.max(np.abs(values[:, h, k] - exchanged[:, h_exchanged, flow[image]])) <= \
                1e-12 * np.max(values), (word, hid)


# A replayed flow is an exact symmetry representative's image: selecting it
# warns once per runtime, which is the facade's business, not this test's.
@pytest.mark.filterwarnings("ignore:the selected resolved component reuses")
def test_selections_equal_those_of_the_artifact_computing_every_ordering(runtimes):
    full, replayed = runtimes
    momenta, _ = random_momenta(40, 9, sqrt_s=200.0)
    flows = [f["id"] for f in cm.gg_gg_physics()["color_components"]]
    helicities = [h["id"] for h in cm.gg_gg_physics()["helicities"]]
    cases = [dict(color_flows=[f]) for f in flows] + [
        dict(color_flows=flows[2:5]), dict(helicities=helicities[3:9]),
        dict(helicities=[helicities[5]], color_flows=[flows[4]])]
    for kwargs in cases:
        want = np.asarray(full.evaluate(momenta, **kwargs))
        assert np.asarray(replayed.evaluate(momenta, **kwargs)) == pytest.approx(want, rel=1e-13), kwargs
        # The whole axis selected is no selection.
    assert np.asarray(replayed.evaluate(momenta, color_flows=flows)) == pytest.approx(
        np.asarray(replayed.evaluate(momenta)), rel=1e-15)


@pytest.mark.filterwarnings("ignore:the selected resolved component reuses")
def test_the_routed_totals_are_the_general_replay_bit_for_bit(runtimes):
    """`evaluate` reduces the arena's planes straight into the replay's
    targets; `evaluate_resolved` builds the representative's resolved values
    and carries them through the same routes: the same sums in the same
    order."""
    _, replayed = runtimes
    momenta, _ = random_momenta(25, 17, sqrt_s=700.0)
    flows = [f["id"] for f in cm.gg_gg_physics()["color_components"]]
    helicities = [h["id"] for h in cm.gg_gg_physics()["helicities"]]
    for kwargs in [{}, dict(color_flows=flows[1:4]), dict(helicities=helicities[2:11])]:
        resolved = replayed.evaluate_resolved(momenta, **kwargs)
        # Summed one value after the other, as both routes sum.
        sums = [functools.reduce(operator.add, row, -0.0)
                for row in np.asarray(resolved.values).reshape(len(momenta), -1).tolist()]
        assert np.array_equal(np.asarray(replayed.evaluate(momenta, **kwargs)), sums), kwargs


@pytest.mark.filterwarnings("ignore:the selected resolved component reuses")
def test_a_replayed_flow_alone_is_its_representative_evaluated_at_the_exchanged_momenta(runtimes):
    """Summed over helicities, flow w = exchange(r) at p is flow r at p with
    the outgoing gluons exchanged, on the artifact computing every ordering."""
    full, replayed = runtimes
    momenta, _ = random_momenta(30, 23, sqrt_s=400.0)
    swapped = momenta.copy()
    swapped[:, [2, 3]] = momenta[:, [3, 2]]
    owner = cm.gg_gg_lc_replay_orderings()
    flows = [f["id"] for f in cm.gg_gg_physics()["color_components"]]
    for k, r in owner.items():
        if k == r:
            continue
        got = np.asarray(replayed.evaluate(momenta, color_flows=[flows[k]]))
        assert got == pytest.approx(np.asarray(full.evaluate(swapped, color_flows=[flows[r]])), rel=1e-12), flows[k]


def with_sector_runtimes(factor):
    """Colour-selector executions for the computed sectors: plain copies of
    the plan (no replay of their own) whose global factor is `factor`, so a
    test sees which runtime answered; the stages tagged by sector."""
    def edit(m):
        cm.tag_color_selectors(m)
        plain = {k: v for k, v in m.items()}
        plain["compiled"] = dict(m["compiled"], lc_topology_replay=None)
        reduction = cm.gg_gg_physics(replayed=True)["reduction"]
        m["color_selector_executions"] = [
            {"materialized_sector_id": sector, "execution": cm.nested_execution(plain, reduction, factor)}
            for sector in m["compiled"]["lc_topology_replay"]["materialized_sector_ids"]]
        cm.declare_nested_capabilities(m)
    return edit


@pytest.mark.filterwarnings("ignore:the selected resolved component reuses")
@pytest.mark.parametrize("own_plans", [False, True], ids=["copies-routed", "one-sector-plans-direct-totals"])
def test_a_single_flow_runs_on_its_sectors_own_runtime(tmp_path, runtimes, own_plans):
    """Sector runtimes that copy the whole plan answer a flow through the
    routed reduction of their amplitudes; those computing their sector alone
    and reducing just its groups answer it with their own plain totals."""
    full, _ = runtimes
    if own_plans:
        builder = cm.compiled_artifact(tmp_path / "art", process="gg_gg_lc_replay", sector_runtimes=3.0)
    else:
        builder = cm.compiled_artifact(tmp_path / "art", process="gg_gg_lc_replay", edit=with_sector_runtimes(3.0))
    replayed = c.Runtime(str(builder.write()))
    momenta, _ = random_momenta(20, 29, sqrt_s=600.0)
    flows = [f["id"] for f in cm.gg_gg_physics()["color_components"]]
    # One flow: its sector's runtime (3x); two flows: the replaying runtime.
    for flow in flows:
        got = np.asarray(replayed.evaluate(momenta, color_flows=[flow]))
        assert got == pytest.approx(3.0 * np.asarray(full.evaluate(momenta, color_flows=[flow])), rel=1e-12), flow
    assert np.asarray(replayed.evaluate(momenta, color_flows=flows[:2])) == pytest.approx(
        np.asarray(full.evaluate(momenta, color_flows=flows[:2])), rel=1e-12)
    assert np.asarray(replayed.evaluate(momenta)) == pytest.approx(np.asarray(full.evaluate(momenta)), rel=1e-13)


def crossing_mapping(m):
    """The exchange of an incoming and an outgoing gluon instead."""
    for group in m["compiled"]["lc_topology_replay"]["groups"]:
        for permutation in group["sector_permutations"]:
            if permutation["label_permutation"]:
                permutation["label_permutation"] = [{"representative_label": 2, "sector_label": 3},
                                                    {"representative_label": 3, "sector_label": 2}]


def unnamed_materialized_sector(m):
    """A residual sector that no amplitude root computes."""
    replay = m["compiled"]["lc_topology_replay"]
    replay["physical_sector_count"] += 1
    replay["residual_sector_ids"] = [6]
    replay["materialized_sector_ids"] = sorted(replay["materialized_sector_ids"] + [6])


@pytest.mark.parametrize("edit,error,message", [
    pytest.param(crossing_mapping, "ArtifactError",
                 "compiled LC topology replay mapping 1 moves external leg 3 between incoming and outgoing legs "
                 "(onto leg 2)", id="mapping-crosses-leg-roles"),
    pytest.param(unnamed_materialized_sector, "ArtifactError",
                 "LC topology replay materialized sector 6 is absent from the amplitude groups",
                 id="materialized-sector-without-groups"),
])
def test_load_refusals(tmp_path, edit, error, message):
    root = cm.compiled_artifact(tmp_path / "art", process="gg_gg_lc_replay", edit=edit).write()
    with pytest.raises(getattr(c, error)) as raised:
        c.Runtime(str(root))
    assert str(raised.value) == message
