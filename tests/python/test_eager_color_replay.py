"""The colour topology replay of an eager artifact through `Runtime`: the
plan of e+ e- -> mu+ mu- serves as the representative, replayed under the
identity (every coherent group onto its own physical group) and under the
exchange of mu+ and mu- (every group onto a second copy, times 2i). With a
diagonal contraction each value is the plain value at the momenta plus four
times the plain value at the exchanged momenta; 1 + cos^2 theta is even, so
the total is five times the textbook value. A replay the reducer refuses,
and one the replay contract does not prove, are refused at load."""

import numpy as np
import pytest

from tests.support.artifact_builder import qed_eager_runtime_artifact
from tests.support.eager_input import ee_to_mumu
from tests.python.test_eager_runtime import random_momenta

c = pytest.importorskip("pyvorantel._corvesta")

GROUPS = 16
EXCHANGE = [(3, 4), (4, 3)]  # one-based: mu+ and mu- trade places
EXCHANGE_FACTOR = 2j


def replayed_lowering(*, exchange_routes=None, pairs=EXCHANGE, proven_exchange=None, proven=True, replayed=True):
    """ee_to_mumu with the two-mapping replay; `exchange_routes` replaces
    the exchange mapping's routes, `pairs` its label pairs (and those its
    contract proves), `proven_exchange` the label pairs its contract proves;
    without `proven` the contract is left out, without `replayed` the replay
    (its contract stays)."""
    b = ee_to_mumu()
    physical = [(b.group_helicities(g), [1], 1.0) for g in range(GROUPS)] * 2
    identity = ([], [(g, g, 1.0) for g in range(GROUPS)])
    exchange = (pairs, exchange_routes or [(g, GROUPS + g, EXCHANGE_FACTOR) for g in range(GROUPS)])
    b.color_topology_replay([identity, exchange], physical)
    if proven_exchange is not None:
        pairs = b.rows["lc_replay_permutations"]
        for row, (a, s) in zip(pairs[-len(proven_exchange):], proven_exchange):
            row.update(representative_label=a, sector_label=s)
    if not proven:
        for table in ("lc_replay_metadata", "lc_replay_partitions", "lc_replay_members", "lc_replay_permutations"):
            del b.rows[table]
    if not replayed:
        for table in [t for t in b.rows if t.startswith("color_replay_")]:
            del b.rows[table]
    return b.build()


@pytest.fixture(scope="module")
def runtimes(tmp_path_factory):
    tmp = tmp_path_factory.mktemp("eager-color-replay")
    plain = qed_eager_runtime_artifact(tmp / "plain").write()
    replayed = qed_eager_runtime_artifact(tmp / "replayed", lowering_input=replayed_lowering()).write()
    return c.Runtime(str(plain)), c.Runtime(str(replayed))


def exchanged(momenta):
    swapped = momenta.copy()
    swapped[:, [2, 3]] = momenta[:, [3, 2]]
    return swapped


def test_the_replayed_total_is_the_sum_over_its_mappings(runtimes):
    plain, replayed = runtimes
    momenta, textbook = random_momenta(200, 20261219, beam_axis="random")
    values = np.asarray(replayed.evaluate(momenta))
    direct = np.asarray(plain.evaluate(momenta)) + abs(EXCHANGE_FACTOR) ** 2 * np.asarray(plain.evaluate(exchanged(momenta)))
    assert np.max(np.abs(values / direct - 1)) < 1e-12
    assert np.max(np.abs(values / (5 * textbook) - 1)) < 1e-12


def test_resolved_values_are_the_mappings_per_helicity(runtimes):
    plain, replayed = runtimes
    momenta, _ = random_momenta(50, 5, beam_axis="random")
    resolved = replayed.evaluate_resolved(momenta)
    here, there = plain.evaluate_resolved(momenta), plain.evaluate_resolved(exchanged(momenta))
    assert (resolved.helicity_ids, resolved.color_ids) == (here.helicity_ids, here.color_ids)
    expected = np.asarray(here.values) + 4 * np.asarray(there.values)
    assert np.max(np.abs(np.asarray(resolved.values) - expected)) <= 1e-12 * np.max(np.abs(expected))
    totals = np.asarray(replayed.evaluate(momenta))
    assert np.max(np.abs(np.asarray(resolved.total()) / totals - 1)) < 1e-12

    # A helicity selection is the sum of its resolved values.
    chosen = resolved.helicity_ids[:3]
    values = np.asarray(resolved.values).reshape(len(momenta), len(resolved.helicity_ids))
    selected = np.asarray(replayed.evaluate(momenta, helicities=chosen))
    assert np.max(np.abs(selected - values[:, :3].sum(1))) <= 1e-12 * np.max(np.abs(selected))


def test_profiled_values_equal_the_resolved_totals(runtimes):
    _, replayed = runtimes
    momenta, _ = random_momenta(20, 9)
    profile = replayed.profile(momenta, include_values=True)
    assert np.array_equal(np.asarray(profile["values"]), np.asarray(replayed.evaluate_resolved(momenta).total()))
    assert profile["evaluator_backend_call_count"] == 2
    assert profile["stage_evaluator_call_time_s"] <= profile["wall_time_s"]


@pytest.mark.parametrize("lowering, error, message", [
    pytest.param(lambda: replayed_lowering(exchange_routes=[(99, GROUPS + g, 1.0) for g in range(GROUPS)]),
                 c.ArtifactError, "color topology replay route names an unknown materialized group",
                 id="route-from-an-unknown-group"),
    pytest.param(lambda: replayed_lowering(exchange_routes=[(g, GROUPS + g, 1.0) for g in range(GROUPS - 1)]),
                 c.ArtifactError, "color topology replay amplitude routes do not cover every physical group",
                 id="a-physical-group-unrouted"),
    pytest.param(lambda: replayed_lowering(proven_exchange=[(1, 2), (2, 1)]),
                 c.ArtifactError, "eager color replay proof mappings do not match amplitude gather mappings",
                 id="contract-proves-another-exchange"),
    # Legs enter the fill signed and crossed by their position: exchanging
    # e+ (incoming) with mu+ (outgoing) would need a crossing the mapping
    # does not carry, so the value would be wrong.
    pytest.param(lambda: replayed_lowering(pairs=[(1, 3), (3, 1)]), c.ArtifactError,
                 "eager color topology replay mapping 1 moves external leg 3 between incoming and outgoing legs "
                 "(onto leg 1)", id="an-incoming-and-an-outgoing-leg-exchanged"),
    pytest.param(lambda: replayed_lowering(pairs=[(4, 5), (5, 4)]), c.ArtifactError,
                 "eager color topology replay mapping 1 references external leg 5 of a 4-leg process",
                 id="a-label-beyond-the-legs"),
    pytest.param(lambda: replayed_lowering(proven=False), c.ArtifactError,
                 "eager color replay proof and amplitude gather disagree", id="replay-without-its-contract"),
    pytest.param(lambda: replayed_lowering(replayed=False), c.ArtifactError,
                 "eager color replay proof and amplitude gather disagree", id="contract-without-its-replay"),
])
def test_a_replay_the_load_refuses(tmp_path, lowering, error, message):
    with pytest.raises(error) as caught:
        c.Runtime(str(qed_eager_runtime_artifact(tmp_path / "art", lowering_input=lowering()).write()))
    assert str(caught.value) == message
