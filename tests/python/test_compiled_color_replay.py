"""The colour topology replay of a compiled artifact through `Runtime`: g g ->
g g at full colour whose amplitude stage computes two of the six colour
orderings, (1, 2, 3, 4) and (1, 3, 2, 4), for every helicity. The relabellings
that keep each gluon on its side (the incoming pair exchanged, the outgoing
pair, both) route each representative root onto one of the 96 physical
groups (ordering, helicity), which the trace-basis colour matrix contracts
within each helicity. The totals are then the exact cross section and those
of the artifact that computes all six orderings with the same contraction."""

import numpy as np
import pytest

from tests.python.test_compiled_runtime import random_momenta
from tests.support import compiled_manifest as cm
from tests.support.recurrence.berends_giele import gg_gg_averaged

c = pytest.importorskip("pyvorantel._corvesta")

G = 1.2177  # the manifest's default coupling


@pytest.fixture(scope="module")
def runtimes(tmp_path_factory):
    tmp = tmp_path_factory.mktemp("compiled-color-replay")
    replayed = cm.compiled_artifact(tmp / "replayed", process="gg_gg_color_replay").write()
    computed = cm.compiled_artifact(tmp / "computed", process="gg_gg_full_color_all").write()
    return c.Runtime(str(replayed)), c.Runtime(str(computed))


def gluon_formula(cos, sqrt_s):
    s = sqrt_s ** 2
    return gg_gg_averaged(s, -s * (1 - cos) / 2, -s * (1 + cos) / 2, G)


def test_the_generator_routes_two_orderings_onto_every_physical_group():
    m = cm.gg_gg_color_replay_execution()
    stage = m["runtime_schema"]["amplitude_stage"]
    assert {r["color_sector_id"] for r in stage["roots"]} == {0, 1} and len(stage["roots"]) == 32
    targets = [r["target_group_id"] for mapping in stage["color_topology_replay"]["mappings"]
               for r in mapping["group_routes"]]
    assert sorted(targets) == list(range(96))
    # The colour matrix checked apart from the generator's colour reference:
    # with Tr(T^a T^b) = delta^ab, (N^2-1)(N^4-3N^2+3)/N^2 on the diagonal,
    # (N^2-1)(N^2+3)/N^2 for the reversed ordering, (N^2-1)(3-N^2)/N^2 else.
    n = 3
    expected = {0: (n * n - 1) * (n ** 4 - 3 * n * n + 3) / n ** 2, 5: (n * n - 1) * (n * n + 3) / n ** 2}
    weights = {(e["left_group_id"], e["right_group_id"]): e["weight"][0] for e in stage["color_contraction"]["entries"]}
    for sector in range(6):
        assert weights[(0, 16 * sector)] == pytest.approx(expected.get(sector, (n * n - 1) * (3 - n * n) / n ** 2),
                                                           rel=1e-15)


def test_the_replayed_total_is_the_exact_cross_section(runtimes):
    replayed, computed = runtimes
    momenta, cos = random_momenta(200, 61, sqrt_s=1000.0)
    momenta[0, 2:] = [[500.0, 500.0, 0.0, 0.0], [500.0, -500.0, 0.0, 0.0]]  # the first point at 90 degrees
    cos[0] = 0.0
    values = np.asarray(replayed.evaluate(momenta))
    assert values == pytest.approx(gluon_formula(cos, 1000.0), rel=1e-12)
    assert values[0] == pytest.approx(30.375 * G ** 4, rel=1e-12)
    assert values == pytest.approx(np.asarray(computed.evaluate(momenta)), rel=1e-13)
    profile = replayed.profile(momenta, include_values=True)
    assert np.array_equal(np.asarray(profile["values"]), values)
    # One run of the representative stage per mapping: every leaf once per
    # point and mapping (one-point tiles).
    evaluators = cm.gg_gg_color_replay_execution()["compiled"]["stage_evaluators"]
    leaves = sum(len(s["evaluator"]["chunks"]) for s in evaluators["stages"] + [evaluators["amplitude_stage"]])
    assert profile["compiled_direct_arena_call_count"] == len(cm.GG_GG_COLOR_REPLAY_MAPPINGS) * len(momenta) * leaves


@pytest.mark.parametrize("points", [3, 40])
def test_resolved_values_sum_to_the_totals_and_match_the_computed_orderings(runtimes, points):
    replayed, computed = runtimes
    momenta, _ = random_momenta(points, 62 + points, sqrt_s=400.0)
    resolved = replayed.evaluate_resolved(momenta)
    assert len(resolved.helicity_ids) == 16 and resolved.color_ids == ["color:singlet"]
    got = np.asarray(resolved.values).reshape(points, 16)
    totals = np.asarray(replayed.evaluate(momenta))
    assert got.sum(axis=1) == pytest.approx(totals, rel=1e-13)
    # Each helicity's colour sum, formed from the computed orderings' roots.
    for k, hid in enumerate(resolved.helicity_ids):
        want = np.asarray(computed.evaluate(momenta, helicities=[hid]))
        assert np.max(np.abs(got[:, k] - want)) <= 1e-13 * np.max(totals)
        assert np.array_equal(np.asarray(replayed.evaluate(momenta, helicities=[hid])), got[:, k])
    # Two helicities named out of order: their columns, in axis order.
    chosen = replayed.evaluate_resolved(momenta, helicities=[resolved.helicity_ids[5], resolved.helicity_ids[2]])
    assert chosen.helicity_ids == [resolved.helicity_ids[2], resolved.helicity_ids[5]]
    assert np.array_equal(np.asarray(chosen.values).reshape(points, 2), got[:, [2, 5]])


def test_the_contracted_colour_axis_takes_no_flow_selection(runtimes):
    replayed, _ = runtimes
    momenta, _ = random_momenta(4, 63, sqrt_s=400.0)
    for flows in (["color:singlet"], ["f1_2_3_4"]):
        with pytest.raises(c.SelectorError) as raised:
            replayed.evaluate_resolved(momenta, color_flows=flows)
        assert str(raised.value) == ("LC color-flow selection is unavailable for NLC/full artifacts; their resolved "
                                     "color axis is contracted")


def _mutated(tmp_path, name, mutate):
    return cm.compiled_artifact(tmp_path / name, process="gg_gg_color_replay", edit=mutate).write()


def _route(m, mapping, k):
    return m["runtime_schema"]["amplitude_stage"]["color_topology_replay"]["mappings"][mapping]["group_routes"][k]


def test_a_route_factor_scales_its_physical_group(tmp_path, runtimes):
    """A factor of -1 on every route of the exchange of the incoming gluons
    flips the sign of the physical groups it reaches; the colour terms
    between them and the others change sign, so every total moves. The same
    factor on every route of every mapping leaves each term alone."""
    replayed, _ = runtimes
    momenta, _ = random_momenta(6, 64, sqrt_s=400.0)
    plain = np.asarray(replayed.evaluate(momenta))

    def flip(m):
        for r in m["runtime_schema"]["amplitude_stage"]["color_topology_replay"]["mappings"][1]["group_routes"]:
            r["factor"] = [-1.0, 0.0]
    flipped = np.asarray(c.Runtime(str(_mutated(tmp_path, "flip", flip))).evaluate(momenta))
    assert np.all(np.abs(flipped - plain) > 1e-6 * plain)

    def flip_all(m):
        for mapping in m["runtime_schema"]["amplitude_stage"]["color_topology_replay"]["mappings"]:
            for r in mapping["group_routes"]:
                r["factor"] = [-1.0, 0.0]
    # A common sign of every physical group leaves every colour term alone.
    same = np.asarray(c.Runtime(str(_mutated(tmp_path, "flip_all", flip_all))).evaluate(momenta))
    assert same == pytest.approx(plain, rel=1e-15)


def _duplicate_target(m):
    _route(m, 3, 0)["target_group_id"] = _route(m, 0, 0)["target_group_id"]


def _proof_disagrees(m):
    """The gather's last mapping exchanges legs 2 and 3, the proof's 3 and 4."""
    m["runtime_schema"]["amplitude_stage"]["color_topology_replay"]["mappings"][3]["label_permutation"] = [
        {"representative_label": 2, "sector_label": 3}, {"representative_label": 3, "sector_label": 2}]


def _across_sides(m):
    for record in (m["runtime_schema"]["amplitude_stage"]["color_topology_replay"]["mappings"][3],
                   m["compiled"]["color_topology_replay"]["groups"][0]["sector_permutations"][3]):
        record["label_permutation"] = [{"representative_label": 2, "sector_label": 3},
                                       {"representative_label": 3, "sector_label": 2}]


# The route and binding checks have their own tables beside the code; these
# rows pin that the generator's artifact reaches them through Runtime.
@pytest.mark.parametrize("mutate, kind, message", [
    (_duplicate_target, c.ArtifactError, "color topology replay amplitude routes are not a bijection"),
    (_proof_disagrees, c.ArtifactError, "color topology replay proof and amplitude gather mappings disagree"),
    (_across_sides, c.ArtifactError, "compiled color topology replay mapping 3 moves external leg 3 between incoming "
                                     "and outgoing legs (onto leg 2)"),
], ids=["duplicate-target", "proof-disagrees", "across-sides"])
def test_broken_replays_are_refused_at_load(tmp_path, mutate, kind, message):
    path = _mutated(tmp_path, "broken", mutate)
    with pytest.raises(kind) as raised:
        c.Runtime(str(path))
    assert str(raised.value) == message
