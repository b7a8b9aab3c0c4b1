"""`Runtime(artifact)` on compiled artifacts whose helicity sum is materialised
as a helicity recurrence (tests/support/compiled_manifest.py
`with_helicity_recurrence`, both strategies): every value equals the same
artifact without the recurrence, e+ e- -> mu+ mu- gives e^4 (1 + cos^2 theta)
with its four analytic helicity shares and exactly 0.0 for the twelve
structural zeros, g g -> g g its colour flows; single selections reproduce
their columns, a replay domain answers with its primary's values, and a
broken materialisation is refused at load with its message."""

import math
import sys
from pathlib import Path

import numpy as np
import pytest

ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT))

from tests.support import compiled_manifest as cm  # noqa: E402
from tests.python.test_compiled_runtime import E4, random_momenta  # noqa: E402

c = pytest.importorskip("pyvorantel._corvesta")

STRATEGIES = ["retained-proof-graph", "quotient"]
LIVE = [5, 6, 9, 10]  # -+-+, -++-, +--+, +-+-


def values_of(resolved):
    return np.asarray(resolved["values"] if isinstance(resolved, dict) else resolved.values)


@pytest.fixture(scope="module")
def ee(tmp_path_factory):
    """The plain live-root artifact and one with the recurrence per strategy."""
    def build(name, **kwargs):
        return c.Runtime(str(cm.compiled_artifact(tmp_path_factory.mktemp(name) / "art", live_only=True, **kwargs).write()))
    return {"plain": build("plain"), **{s: build(s, helicity_lane=s) for s in STRATEGIES}}


@pytest.fixture(scope="module")
def gg(tmp_path_factory):
    def build(name, **kwargs):
        return c.Runtime(str(cm.compiled_artifact(tmp_path_factory.mktemp(name) / "art", process="gg_gg", **kwargs).write()))
    return {"plain": build("gg_plain"), "lane": build("gg_lane", helicity_lane="quotient")}


def helicity_ids():
    return [h["id"] for h in cm.ee_mumu_live_physics()["helicities"]]


@pytest.mark.parametrize("strategy", STRATEGIES)
def test_e_e_values_equal_the_artifact_without_the_recurrence(ee, strategy):
    momenta, cos = random_momenta(257, 41)
    plain, lane = ee["plain"], ee[strategy]
    totals = np.asarray(lane.evaluate(momenta))
    assert np.array_equal(totals, np.asarray(plain.evaluate(momenta)))
    assert np.max(np.abs(totals - E4 * (1 + cos ** 2))) < 1e-12
    resolved = values_of(lane.evaluate_resolved(momenta))
    assert np.array_equal(resolved, values_of(plain.evaluate_resolved(momenta)))
    for n in (1, 7, 8):
        assert np.array_equal(np.asarray(lane.evaluate(momenta[:n])), totals[:n]), n


@pytest.mark.parametrize("strategy", STRATEGIES)
def test_e_e_helicity_columns_are_analytic_and_structural_zeros_exactly_zero(ee, strategy):
    momenta, cos = random_momenta(64, 42)
    lane, ids = ee[strategy], helicity_ids()
    per_helicity = values_of(lane.evaluate_resolved(momenta)).reshape(64, 16)
    shares = {"t": E4 * ((1 - cos) / 2) ** 2, "u": E4 * ((1 + cos) / 2) ** 2}
    found = []
    for k in range(16):
        column = per_helicity[:, k]
        single = np.asarray(lane.evaluate(momenta, helicities=[ids[k]]))
        assert np.array_equal(single, column), ids[k]
        alone = values_of(lane.evaluate_resolved(momenta, helicities=[ids[k]])).reshape(-1)
        assert np.array_equal(alone, column), ids[k]
        if k in LIVE:
            found += [name for name, share in shares.items() if np.allclose(column, share, rtol=1e-12, atol=0)]
        else:
            # Never computed: 0.0, not -0.0 and not a rounding residue.
            assert np.all(column == 0.0) and not np.any(np.signbit(column)), ids[k]
    assert sorted(found) == ["t", "t", "u", "u"]
    pair = values_of(lane.evaluate_resolved(momenta, helicities=[ids[6], ids[0]])).reshape(64, 2)
    assert np.array_equal(pair, per_helicity[:, [0, 6]])
    assert np.array_equal(np.asarray(lane.evaluate(momenta, helicities=[ids[k] for k in LIVE])),
                          np.asarray(lane.evaluate(momenta)))


def test_gluon_values_and_single_flows_equal_the_artifact_without_the_recurrence(gg):
    momenta, _ = random_momenta(33, 43, sqrt_s=500.0)
    plain, lane = gg["plain"], gg["lane"]
    totals = np.asarray(lane.evaluate(momenta))
    # The same values summed helicity by helicity rather than group by group.
    assert np.allclose(totals, np.asarray(plain.evaluate(momenta)), rtol=1e-13, atol=0)
    resolved = values_of(lane.evaluate_resolved(momenta))
    assert np.array_equal(resolved, values_of(plain.evaluate_resolved(momenta)))
    flows = [col["id"] for col in cm.gg_gg_physics()["color_components"]]
    per = resolved.reshape(33, 16, len(flows))
    for k, flow in enumerate(flows):
        # One flow runs only its sector's leaves; its values are the column's.
        alone = values_of(lane.evaluate_resolved(momenta, color_flows=[flow])).reshape(33, 16)
        assert np.array_equal(alone, per[:, :, k]), flow
        assert np.allclose(np.asarray(lane.evaluate(momenta, color_flows=[flow])), per[:, :, k].sum(axis=1),
                           rtol=1e-14, atol=0), flow
    h = cm.gg_gg_physics()["helicities"][3]["id"]
    single = np.asarray(lane.evaluate(momenta, helicities=[h], color_flows=[flows[2]]))
    assert np.array_equal(single, per[:, 3, 2])


def replay_live_domain(m):
    """Helicity +-+- (domain 30) replays -+-+ (domain 25): root 0's route
    names both, root 3 has none, domain 30's schedule runs root 0's closure."""
    mat = m["runtime_schema"]["helicity_recurrence"]["materialization"]
    routes = mat["amplitude_routes"]
    routes[0]["selector_domain_ids"] = [25, 30]
    del routes[3]
    schedules = {s["selector_domain_id"]: s for s in mat["selector_schedules"]}
    schedules[30].update(active_current_ids=list(schedules[25]["active_current_ids"]), active_root_ids=[0])


def test_a_replayed_helicity_answers_with_its_primary_domain_under_its_own_index(ee, tmp_path):
    lane = c.Runtime(str(cm.compiled_artifact(tmp_path / "art", live_only=True, helicity_lane=STRATEGIES[0],
                                              edit=replay_live_domain).write()))
    momenta, _ = random_momenta(16, 44)
    per = values_of(lane.evaluate_resolved(momenta)).reshape(16, 16)
    assert np.array_equal(per[:, 10], per[:, 5])
    # Parity: the replayed helicity's own amplitude has the same modulus.
    expected = values_of(ee["plain"].evaluate_resolved(momenta)).reshape(16, 16)
    assert np.allclose(per[:, 10], expected[:, 10], rtol=1e-12, atol=0)
    assert np.array_equal(np.asarray(lane.evaluate(momenta, helicities=[helicity_ids()[10]])), per[:, 5])


def routes_by_declared_states(m):
    """No source routes: every active source takes its one declared state of
    the domain's helicity."""
    m["runtime_schema"]["helicity_recurrence"]["materialization"]["source_routes"] = []


def test_sources_without_routes_take_their_declared_state(ee, tmp_path):
    lane = c.Runtime(str(cm.compiled_artifact(tmp_path / "art", live_only=True, helicity_lane=STRATEGIES[0],
                                              edit=routes_by_declared_states).write()))
    momenta, _ = random_momenta(16, 45)
    assert np.array_equal(values_of(lane.evaluate_resolved(momenta)), values_of(ee["plain"].evaluate_resolved(momenta)))


def _materialization(m):
    return m["runtime_schema"]["helicity_recurrence"]["materialization"]


def _schedule(m, d):
    return next(s for s in _materialization(m)["selector_schedules"] if s["selector_domain_id"] == d)


def swap_schedules(m):
    s = _materialization(m)["selector_schedules"]
    s[0], s[1] = s[1], s[0]


def unordered_currents(m):
    _schedule(m, 25)["active_current_ids"].reverse()


def zero_domain_not_zero(m):
    _schedule(m, 20)["structural_zero"] = False


def root_without_route(m):
    del _materialization(m)["amplitude_routes"][0]


def parent_missing(m):
    _schedule(m, 25)["active_current_ids"].remove(14)


def photon_missing(m):
    _schedule(m, 25)["active_current_ids"].remove(9)


def stale_replay_domain(m):
    _materialization(m)["amplitude_routes"][0]["selector_domain_ids"] = [25, 999]


def repeated_source_route(m):
    routes = _materialization(m)["source_routes"]
    routes.append(dict(routes[0]))


def stale_declared_state(m):
    _materialization(m)["source_routes"][0]["declared_state_index"] = 5


def unknown_helicity_values(m):
    m["runtime_schema"]["helicity_recurrence"]["selector_domains"][20]["source_states"][0]["helicity"] = 3


def two_domains_one_helicity(m):
    states = m["runtime_schema"]["helicity_recurrence"]["selector_domains"]
    states[20]["source_states"] = [dict(s) for s in states[25]["source_states"]]


def replay_under_two_primaries(m):
    routes = _materialization(m)["amplitude_routes"]
    routes[0]["selector_domain_ids"] = [25, 26]
    routes[3]["selector_domain_ids"] = [30, 26]
    schedules = {s["selector_domain_id"]: s for s in _materialization(m)["selector_schedules"]}
    schedules[26].update(active_current_ids=sorted(set(schedules[25]["active_current_ids"]) |
                                                   set(schedules[30]["active_current_ids"]) |
                                                   set(schedules[26]["active_current_ids"])),
                         active_root_ids=[0, 1, 3])


def recurrence_in_the_evaluator_set_only(m):
    m["compiled"]["helicity_recurrence"] = m["runtime_schema"]["helicity_recurrence"]
    m["runtime_schema"]["helicity_recurrence"] = None


@pytest.mark.parametrize("edit,error,message", [
    pytest.param(swap_schedules, "ArtifactError",
                 "helicity materialized selector schedules must cover complete domains in order", id="schedule-order"),
    pytest.param(unordered_currents, "ArtifactError",
                 "helicity selector schedule 25 active current ids contain stale, duplicate, or unordered ids",
                 id="unordered-currents"),
    pytest.param(zero_domain_not_zero, "ArtifactError",
                 "helicity selector schedule 20 disagrees with structural-zero proof coverage", id="structural-zero"),
    pytest.param(root_without_route, "ArtifactError",
                 "helicity selector schedule 25 active roots disagree with amplitude routes", id="route-coverage"),
    pytest.param(parent_missing, "ArtifactError", "helicity selector schedule 25 omits a parent of active root 0",
                 id="root-parent"),
    pytest.param(photon_missing, "ArtifactError",
                 "helicity selector schedule 25 stage 1 evaluator chunk 2 is missing compiled ancestors [9]", id="closure"),
    pytest.param(stale_replay_domain, "ArtifactError", "helicity amplitude route references stale replay domain 999",
                 id="stale-replay-domain"),
    pytest.param(replay_under_two_primaries, "ArtifactError",
                 "helicity replay domain 26 maps to inconsistent execution domains 25 and 30", id="two-primaries"),
    pytest.param(repeated_source_route, "ArtifactError", "active materialized source 0 has multiple routes for helicity -1",
                 id="repeated-source-route"),
    pytest.param(stale_declared_state, "ValueError", "generic source 0 has no declared state 5", id="declared-state"),
    pytest.param(unknown_helicity_values, "ArtifactError", "helicity selector domain 20 has no physical metadata entry",
                 id="no-physical-helicity"),
    pytest.param(two_domains_one_helicity, "ArtifactError", "physical helicity hmpmp has multiple recurrence schedules",
                 id="one-helicity-twice"),
    pytest.param(recurrence_in_the_evaluator_set_only, "CompatibilityError",
                 "the compiled Direct-Arena of this build does not run a helicity materialisation outside the runtime "
                 "schema", id="outside-the-plan"),
])
def test_materialisation_refusals(tmp_path, edit, error, message):
    root = cm.compiled_artifact(tmp_path / "art", live_only=True, helicity_lane=STRATEGIES[0], edit=edit).write()
    with pytest.raises(ValueError if error == "ValueError" else getattr(c, error)) as raised:
        c.Runtime(str(root))
    assert str(raised.value).startswith(message)
