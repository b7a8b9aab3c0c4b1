"""The LC topology replay of an eager artifact through `Runtime`: g g -> g g
at leading colour whose plan computes three of the six colour orderings; the
exchange of the two outgoing gluons replays each onto one of the other
three. Every resolved (helicity, flow) value then equals the value of the
artifact that computes all six orderings (the replayed ordering's value is
the representative's at the exchanged momenta), and the total is the exact
g g -> g g cross section."""

import numpy as np
import pytest

from tests.python.test_eager_qcd import gg_gg_formula, two_to_two
from tests.python.test_eager_qcd_runtime import physical
from tests.support.artifact_builder import qcd_eager_runtime_artifact
from tests.support.eager_input import gluons_lc

c = pytest.importorskip("pyvorantel._corvesta")


@pytest.fixture(scope="module")
def runtimes(tmp_path_factory):
    tmp = tmp_path_factory.mktemp("eager-lc-replay")
    full = qcd_eager_runtime_artifact(tmp / "full", gluons_lc(2)).write()
    replayed = gluons_lc(2, replayed=True)
    assert len(replayed.orderings) == 3 and len(replayed.replayed_orderings) == 3
    root = qcd_eager_runtime_artifact(tmp / "replayed", replayed).write()
    return c.Runtime(str(full)), c.Runtime(str(root))


def test_the_replayed_total_is_the_exact_cross_section(runtimes):
    full, replayed = runtimes
    k = two_to_two(np.random.default_rng(31), 300)
    values = np.asarray(replayed.evaluate(physical(k)))
    assert np.max(np.abs(values / gg_gg_formula(k) - 1)) < 1e-12
    assert np.max(np.abs(values / np.asarray(full.evaluate(physical(k))) - 1)) < 1e-12


@pytest.mark.parametrize("points", [5, 3000], ids=["many-targets-per-run", "one-target-per-run"])
def test_resolved_values_equal_the_computed_orderings(runtimes, points):
    full, replayed = runtimes
    p = physical(two_to_two(np.random.default_rng(points), points))
    expected, resolved = full.evaluate_resolved(p), replayed.evaluate_resolved(p)
    assert (resolved.helicity_ids, resolved.color_ids) == (expected.helicity_ids, expected.color_ids)
    want = np.asarray(expected.values)
    assert np.max(np.abs(np.asarray(resolved.values) - want)) <= 1e-12 * np.max(np.abs(want))


def test_a_replayed_slot_is_its_representative_at_the_exchanged_momenta(runtimes):
    """Flow w replayed from ordering r by the exchange of gluons 3 and 4: its
    value at helicity h is r's value at the momenta with those gluons
    exchanged and at h with their helicities exchanged."""
    _, replayed = runtimes
    p = physical(two_to_two(np.random.default_rng(11), 30))
    swapped = p.copy()
    swapped[:, [2, 3]] = p[:, [3, 2]]
    here, there = replayed.evaluate_resolved(p), replayed.evaluate_resolved(swapped)
    shape = (len(p), len(here.helicity_ids), len(here.color_ids))
    values, exchanged = np.asarray(here.values).reshape(shape), np.asarray(there.values).reshape(shape)
    flow = {tuple(int(leg) for leg in f[1:].split("_")): k for k, f in enumerate(here.color_ids)}
    exchange = {3: 4, 4: 3}
    for word, k in flow.items():
        representative = flow[tuple(exchange.get(leg, leg) for leg in word)]
        for h, hid in enumerate(here.helicity_ids):
            h_exchanged = here.helicity_ids.index(hid[:3] + hid[4] + hid[3])
            assert np.max(np.abs(values[:, h, k] - exchanged[:, h_exchanged, representative])) <= \
                1e-12 * np.max(values), (word, hid)


# A replayed flow is an exact symmetry representative's image: selecting it
# warns once per runtime, which is the facade's business, not this test's.
@pytest.mark.filterwarnings("ignore:the selected resolved component reuses")
def test_selections_are_the_sums_of_their_resolved_values(runtimes):
    full, replayed = runtimes
    p = physical(two_to_two(np.random.default_rng(7), 40))
    resolved = replayed.evaluate_resolved(p)
    values = np.asarray(resolved.values).reshape(len(p), len(resolved.helicity_ids), len(resolved.color_ids))
    # A replayed flow alone, then a computed one with a replayed one.
    for colors in ([resolved.color_ids[1]], resolved.color_ids[:2]):
        chosen = [resolved.color_ids.index(f) for f in colors]
        selected = np.asarray(replayed.evaluate(p, color_flows=colors))
        assert np.max(np.abs(selected - values[:, :, chosen].sum((1, 2)))) <= 1e-12 * np.max(selected), colors
        alone = np.asarray(replayed.evaluate_resolved(p, color_flows=colors).values).reshape(-1)
        assert np.max(np.abs(alone - values[:, :, chosen].reshape(-1))) <= 1e-13 * np.max(alone), colors
    hid = resolved.helicity_ids[3]
    alone = np.asarray(replayed.evaluate(p, helicities=[hid]))
    assert np.max(np.abs(alone - np.asarray(full.evaluate(p, helicities=[hid])))) <= 1e-12 * np.max(np.abs(alone))


def test_profiled_values_equal_the_resolved_totals(runtimes):
    _, replayed = runtimes
    p = physical(two_to_two(np.random.default_rng(3), 16))
    profile = replayed.profile(p, include_values=True)
    assert np.array_equal(np.asarray(profile["values"]), np.asarray(replayed.evaluate_resolved(p).total()))
    assert profile["evaluator_backend_call_count"] >= 1
    assert profile["stage_evaluator_call_time_s"] <= profile["wall_time_s"]


def test_a_replay_exchanging_an_incoming_and_an_outgoing_gluon_is_refused_at_load(tmp_path):
    """The fill signs and crosses every momentum by its leg position, so
    relabelling gluon 1 (incoming) with gluon 3 (outgoing) would evaluate the
    representative at an uncrossed momentum: the load refuses the replay
    rather than return a wrong value."""
    b = gluons_lc(2, replayed=True)
    for row in b.rows["lc_replay_permutations"]:
        moved = {3: 1, 4: 3}  # (3, 4), (4, 3) become (1, 3), (3, 1)
        row.update(representative_label=moved[row["representative_label"]],
                   sector_label=moved[row["sector_label"]])
    with pytest.raises(c.ArtifactError) as caught:
        c.Runtime(str(qcd_eager_runtime_artifact(tmp_path / "crossed", b).write()))
    assert str(caught.value) == \
        "eager LC topology replay mapping 1 moves external leg 3 between incoming and outgoing legs (onto leg 1)"
