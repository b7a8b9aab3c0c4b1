"""`Runtime(artifact)` on compiled artifacts whose helicity sum is materialised
as a helicity recurrence (tests/support/compiled_manifest.py
`with_helicity_recurrence`, both strategies): every value equals the same
artifact without the recurrence, e+ e- -> mu+ mu- gives e^4 (1 + cos^2 theta)
with its four analytic helicity shares and exactly 0.0 for the twelve
structural zeros, g g -> g g its colour flows; single selections reproduce
their columns, a replay domain answers with its primary's values, and a
broken materialisation is refused at load with its message."""

import copy
import math

import numpy as np
import pytest

from tests.support import compiled_manifest as cm
from tests.python.test_compiled_runtime import E4, random_momenta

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


@pytest.fixture(scope="module")
def full(tmp_path_factory):
    """The artifact of all sixteen roots, without the recurrence."""
    return c.Runtime(str(cm.compiled_artifact(tmp_path_factory.mktemp("full") / "art").write()))


@pytest.mark.parametrize("strategy", STRATEGIES)
def test_e_e_values_equal_the_artifact_without_the_recurrence(ee, full, strategy):
    momenta, cos = random_momenta(257, 41)
    plain, lane = ee["plain"], ee[strategy]
    totals = np.asarray(lane.evaluate(momenta))
    assert np.array_equal(totals, np.asarray(plain.evaluate(momenta)))
    assert np.allclose(totals, np.asarray(full.evaluate(momenta)), rtol=1e-13, atol=0)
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


@pytest.mark.parametrize("runtime, selection", [
    pytest.param("ee-quotient", {}, id="ee-totals"),
    pytest.param("ee-quotient", {"helicities": ["h5"]}, id="ee-one-helicity"),
    pytest.param("ee-retained-proof-graph", {}, id="ee-retained-totals"),
    pytest.param("gg", {}, id="gg-totals"),
    pytest.param("gg", {"helicities": ["h3"]}, id="gg-one-helicity"),
])
def test_profile_values_are_the_evaluated_values(ee, gg, runtime, selection):
    lane = gg["lane"] if runtime == "gg" else ee[runtime[3:]]
    ids = [h["id"] for h in (cm.gg_gg_physics() if runtime == "gg" else cm.ee_mumu_live_physics())["helicities"]]
    chosen = {k: [ids[int(v[1:])] for v in vs] for k, vs in selection.items()}
    momenta, _ = random_momenta(7, 49, sqrt_s=500.0)
    profile = lane.profile(momenta, include_values=True, **chosen)
    assert np.array_equal(np.asarray(profile["values"]), np.asarray(lane.evaluate(momenta, **chosen)))
    # The schedules' reductions are timed apart from their arena runs, and
    # the lane's orchestration is what remains of the wall time.
    assert 0 < profile["reduction_time_s"] < profile["wall_time_s"]
    assert profile["orchestration_time_s"] + profile["reduction_time_s"] <= profile["wall_time_s"]
    assert profile["compiled_direct_arena_call_count"] > 0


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


def schedule_without_root(m):
    _schedule(m, 25)["active_root_ids"] = []


def route_to_another_spin_state(m):
    """Proof mapping and route agree, but not with the source's SourceIR."""
    r = m["runtime_schema"]["helicity_recurrence"]
    for record in (r["source_state_mappings"][0], _materialization(m)["source_routes"][0]):
        record["spin_state"] = 7


def _recurrence(m):
    return m["runtime_schema"]["helicity_recurrence"]


def other_kind(m):
    _recurrence(m)["kind"] = "other"


def next_version(m):
    _recurrence(m).update(kind="other", contract_version=2)
    _recurrence(m)["kind"] = "pyvorantel-helicity-recurrence"


def next_materialization_version(m):
    _materialization(m)["contract_version"] = 2


def gapped_domain_ids(m):
    _recurrence(m)["selector_domains"][1]["id"] = 2


def negative_zero_representative(m):
    _recurrence(m)["recurrence_classes"][0]["members"][0]["factor"] = [1.0, -0.0]


def zero_member_factor(m):
    _recurrence(m)["recurrence_classes"][0]["members"][0]["factor"] = [0.0, 0.0]


def uppercase_digest(m):
    c = _recurrence(m)["recurrence_classes"][0]
    c["proof"]["digest"] = c["proof"]["digest"].upper()


def repeated_class_id(m):
    classes = _recurrence(m)["recurrence_classes"]
    classes[1]["class_id"], classes[1]["proof"] = classes[0]["class_id"], dict(classes[0]["proof"])


def source_class_of_two_legs(m):
    _recurrence(m)["recurrence_classes"][0]["external_labels"] = [1, 2]


def unmapped_source(m):
    del _recurrence(m)["source_state_mappings"][0]
    del _materialization(m)["source_routes"][0]


def zero_and_covered(m):
    _recurrence(m)["structural_zero_selector_domain_ids"].insert(5, 25)


def uncovered_complete_domain(m):
    _recurrence(m)["structural_zero_selector_domain_ids"].remove(20)


def wrong_counts(m):
    _recurrence(m)["proof_counts"]["recurrence_class_count"] += 1


def retained_factor_off_by_an_ulp(m):
    _materialization(m)["amplitude_routes"][0]["factor"] = [1.0000000000000002, 0.0]


def quotient_factor_off(m):
    _materialization(m)["strategy"] = "quotient"
    _materialization(m)["amplitude_routes"][0]["factor"] = [1.0 + 1e-13, 0.0]


def split_identity_map(m):
    _materialization(m)["proof_to_materialized_current"][0] = 1


def quotient_split_class(m):
    _materialization(m)["strategy"] = "quotient"
    _materialization(m)["proof_to_materialized_current"][0] = 1


def overflowing_crossing(m):
    source = m["runtime_schema"]["source_fill"]["sources"][0]
    source["applied_crossing"]["helicity_factor"] = 2 ** 31 - 1
    source["source_ir"]["states"][0]["helicity"] = -2


def _classes(m):
    return _recurrence(m)["recurrence_classes"]


def unmaterialized_counts(m):
    _recurrence(m).update(materialization=None, current_count=_recurrence(m)["current_count"] + 1)


def complete_single_leg_domain(m):
    _recurrence(m)["selector_domains"][0]["complete"] = True


def domain_label_beyond_the_legs(m):
    _recurrence(m)["selector_domains"][0]["source_states"][0]["external_label"] = 9


def class_without_members(m):
    _classes(m)[0]["members"] = []


def class_with_stale_current(m):
    _classes(m)[0]["members"].append({"current_id": 999, "selector_domain_id": 0, "factor": [1.0, 0.0]})


def member_in_unknown_domain(m):
    _classes(m)[0]["members"][0]["selector_domain_id"] = 999


def member_in_another_domain(m):
    _classes(m)[0]["members"][0]["selector_domain_id"] = 25


def current_in_two_classes(m):
    _classes(m)[1]["members"].append({"current_id": 0, "selector_domain_id": 0, "factor": [2.0, 0.0]})


def representative_outside_its_class(m):
    _classes(m)[0]["representative_current_id"] = 1


def residual_class_member(m):
    _recurrence(m)["residual_current_ids"] = [0]


def mapping_twice(m):
    _recurrence(m)["source_state_mappings"].append(dict(_recurrence(m)["source_state_mappings"][0]))


def mapping_of_another_helicity(m):
    _recurrence(m)["source_state_mappings"][0]["helicity"] = 1


def amplitude_stale_root(m):
    _recurrence(m)["amplitude_classes"][0]["members"][0]["root_id"] = 99


def amplitude_root_twice(m):
    classes = _recurrence(m)["amplitude_classes"]
    classes[1]["members"].append(dict(classes[0]["members"][0]))


def residual_amplitude_member(m):
    _recurrence(m)["residual_root_ids"] = [0]


def unproven_root(m):
    del _recurrence(m)["amplitude_classes"][0]


def materialization_kind(m):
    _materialization(m)["kind"] = "other"


def materialization_proof_counts(m):
    _materialization(m)["proof_root_count"] += 1


def materialization_counts(m):
    _materialization(m)["materialized_current_count"] += 1


def short_current_map(m):
    _materialization(m)["proof_to_materialized_current"].pop()


def unmaterialized_recurrence(m):
    _recurrence(m)["materialization"] = None


def repeated_source_record(m):
    sources = m["runtime_schema"]["source_fill"]["sources"]
    sources.append(dict(sources[0]))


def undecodable_spin_state(m):
    m["runtime_schema"]["source_fill"]["sources"][0]["spin_state"] = "up"


def structured_state_negated(m):
    source = m["runtime_schema"]["source_fill"]["sources"][0]
    source["applied_crossing"]["spin_state_factor"] = -1
    source["source_ir"]["states"][0]["spin_state"] = [1, -1]


def other_proof_algorithm(m):
    _recurrence(m)["proof_algorithm"] = "other"


def pending_proof(m):
    _classes(m)[0]["proof"]["status"] = "pending"


def uncovered_current(m):
    del _classes(m)[8]
    _recurrence(m)["proof_counts"]["recurrence_class_count"] -= 1


def mapping_of_an_unknown_domain(m):
    _recurrence(m)["source_state_mappings"][0]["selector_domain_id"] = 999


def route_and_mapping_to_a_stale_state(m):
    for record in (_recurrence(m)["source_state_mappings"][0], _materialization(m)["source_routes"][0]):
        record["declared_state_index"] = 5


def repeated_amplitude_class_id(m):
    classes = _recurrence(m)["amplitude_classes"]
    classes[1]["class_id"], classes[1]["proof"] = classes[0]["class_id"], dict(classes[0]["proof"])


def amplitude_class_without_members(m):
    _recurrence(m)["amplitude_classes"][0]["members"] = []


def amplitude_representative_outside(m):
    _recurrence(m)["amplitude_classes"][0]["representative_root_id"] = 1


def unmaterialized_root_weight(m):
    unmaterialized_recurrence(m)
    m["runtime_schema"]["amplitude_stage"]["roots"][0]["helicity_weight"] = 2.0


def unmaterialized_mapping_state(m):
    unmaterialized_recurrence(m)
    _recurrence(m)["source_state_mappings"][0]["declared_state_index"] = 1


def selector_in_parent_closure_with_materialization(m):
    _selector(m)["schedule_mode"] = "parent-closure"


def selector_in_parent_closure_with_replay(kind):
    def edit(m):
        _selector(m)["schedule_mode"] = "parent-closure"
        nested = _selector(m)["execution"]
        nested["runtime_schema"]["helicity_recurrence"] = None
        nested["compiled"][f"{kind}_topology_replay"] = cm.topology_replay_record(kind)
    return edit


def selector_with_its_own_helicity_sum(m):
    _selector(m)["execution"]["helicity_sum_execution"] = copy.deepcopy(_selector(m)["execution"])


def selector_other_complete_domains(m):
    _nested_recurrence(m)["selector_domains"][25]["source_states"][0]["helicity"] = 1


def selector_without_its_schedule(m):
    schedules = _nested_recurrence(m)["materialization"]["selector_schedules"]
    schedules[:] = [s for s in schedules if s["selector_domain_id"] != 25]


def stale_schedule_root(m):
    _schedule(m, 25)["active_root_ids"] = [99]


def schedule_without_a_source(m):
    """Leg 1's source leaves the schedule; no root reads it directly."""
    _schedule(m, 25)["active_current_ids"].pop(0)


def stage_output_moved_off_a_current(m):
    """Stage two's slot of current 14 (a parent of root 0) names current 13:
    the evaluator still runs, but no chunk writes 14 any more."""
    for slot in m["compiled"]["stage_evaluators"]["stages"][1]["output_slots"]:
        if slot["current_id"] == 14:
            slot["current_id"] = 13


def stale_residual_current(m):
    _recurrence(m)["residual_current_ids"] = [999]


def stale_residual_root(m):
    _recurrence(m)["residual_root_ids"] = [999]


def stale_structural_zero(m):
    _recurrence(m)["structural_zero_selector_domain_ids"] = [999]


def mapping_of_a_stale_current(m):
    _recurrence(m)["source_state_mappings"][0]["current_id"] = 999


def unmaterialized_stale_declared_state(m):
    unmaterialized_recurrence(m)
    _recurrence(m)["source_state_mappings"][0]["declared_state_index"] = 5


def source_class_left_residual(m):
    """Current 0, the e+ source at helicity -1, taken out of its class and
    its mapping and left residual."""
    r = _recurrence(m)
    r["recurrence_classes"] = [k for k in r["recurrence_classes"] if k["representative_current_id"] != 0]
    r["residual_current_ids"] = [0]
    del r["source_state_mappings"][0]
    if r["materialization"] is not None:
        del r["materialization"]["source_routes"][0]
    r["proof_counts"].update(recurrence_class_count=r["proof_counts"]["recurrence_class_count"] - 1,
                             residual_current_count=1, source_state_mapping_count=7)


def unmaterialized_residual_source(m):
    unmaterialized_recurrence(m)
    source_class_left_residual(m)


def unmaterialized_residual_root_parent(m):
    unmaterialized_recurrence(m)
    residual_root_parent(m)


def unmaterialized_unanchored_replay_domain(m):
    """Root 0's only domain asks leg 1 for a helicity no source maps."""
    unmaterialized_recurrence(m)
    _recurrence(m)["selector_domains"][25]["source_states"][0]["helicity"] = 3


def unmaterialized_unanchored_unserved_domain(m):
    """Structural zero 20 no longer declared, and not directly executable."""
    unmaterialized_recurrence(m)
    _recurrence(m)["selector_domains"][20]["source_states"][0]["helicity"] = 3
    _recurrence(m)["structural_zero_selector_domain_ids"].remove(20)


def proof_root_beyond_the_plan(m):
    """A fifth proof root, residual, that the four-root plan cannot retain."""
    r = _recurrence(m)
    r.update(amplitude_root_count=5, residual_root_ids=[4])
    r["proof_counts"]["residual_amplitude_count"] = 1
    _materialization(m)["proof_root_count"] = 5


def set_record(path, key, value):
    """One field of one record of the recurrence, a path of keys and indices
    from it, set to `value`."""
    def edit(m):
        record = _recurrence(m)
        for step in path:
            record = record[step]
        record[key] = value
    return edit


def undecodable_spin_state_without_a_recurrence(m):
    """The sources cross and decode even when no recurrence reads them."""
    m["runtime_schema"]["helicity_recurrence"] = None
    undecodable_spin_state(m)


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
    pytest.param(root_without_route, "ArtifactError", "retained helicity amplitude routes must cover every proof root",
                 id="route-coverage"),
    pytest.param(schedule_without_root, "ArtifactError",
                 "helicity selector schedule 25 active roots disagree with amplitude routes", id="schedule-roots"),
    pytest.param(parent_missing, "ArtifactError", "helicity selector schedule 25 omits a parent of active root 0",
                 id="root-parent"),
    pytest.param(photon_missing, "ArtifactError",
                 "helicity selector schedule 25 stage 1 evaluator chunk 2 is missing compiled ancestors [9]", id="closure"),
    pytest.param(stale_replay_domain, "ArtifactError",
                 "retained helicity amplitude route 0 requires distinct ordered complete selector domains",
                 id="stale-replay-domain"),
    pytest.param(replay_under_two_primaries, "ArtifactError",
                 "retained helicity amplitude route 0 disagrees with its proof root", id="unproven-replay"),
    pytest.param(repeated_source_route, "ArtifactError",
                 "helicity materialized source routes do not cover every proof source mapping", id="repeated-source-route"),
    pytest.param(stale_declared_state, "ArtifactError",
                 "helicity materialized source route for proof current 0 is inconsistent", id="declared-state"),
    pytest.param(route_to_another_spin_state, "ArtifactError",
                 "helicity materialized source route for current 0 disagrees with SourceIR", id="source-route-state"),
    pytest.param(unknown_helicity_values, "ArtifactError", "helicity selector domain 20 has no physical metadata entry",
                 id="no-physical-helicity"),
    pytest.param(two_domains_one_helicity, "ArtifactError", "helicity selector domains repeat a source-state assignment",
                 id="one-helicity-twice"),
    pytest.param(other_kind, "ArtifactError", "unsupported helicity recurrence kind other", id="kind"),
    pytest.param(next_version, "CompatibilityError",
                 "unsupported helicity recurrence contract version 2; regenerate the artifact", id="contract-version"),
    pytest.param(next_materialization_version, "CompatibilityError",
                 "unsupported helicity recurrence materialization contract version 2; regenerate the artifact",
                 id="materialization-version"),
    pytest.param(gapped_domain_ids, "ArtifactError",
                 "helicity selector domain ids must be contiguous; expected 1, got 2", id="domain-ids"),
    pytest.param(negative_zero_representative, "ArtifactError",
                 "helicity recurrence representative current 0 must carry the identity factor", id="identity-factor"),
    pytest.param(zero_member_factor, "ArtifactError", "helicity recurrence current 0 has an invalid recurrence factor",
                 id="zero-factor"),
    pytest.param(uppercase_digest, "ArtifactError",
                 f"helicity-current-sha256:{cm._digest('current 0')} requires a lowercase SHA-256 digest", id="digest"),
    pytest.param(repeated_class_id, "ArtifactError", "helicity recurrence class ids must be unique", id="class-ids"),
    pytest.param(source_class_of_two_legs, "ArtifactError",
                 f"helicity source recurrence class helicity-current-sha256:{cm._digest('current 0')} must cover exactly "
                 "one external label", id="source-class-labels"),
    pytest.param(unmapped_source, "ArtifactError",
                 "helicity source-state mappings do not exactly cover proven source-class currents", id="mappings"),
    pytest.param(zero_and_covered, "ArtifactError",
                 "structural-zero helicity domains must be complete and disjoint from amplitude coverage",
                 id="zero-and-covered"),
    pytest.param(uncovered_complete_domain, "ArtifactError",
                 "helicity amplitude and structural-zero domains do not cover every complete selector domain",
                 id="complete-coverage"),
    pytest.param(wrong_counts, "ArtifactError",
                 "helicity recurrence proof counts do not match validated manifest contents", id="proof-counts"),
    pytest.param(retained_factor_off_by_an_ulp, "ArtifactError",
                 "retained helicity amplitude route 0 disagrees with its proof root", id="retained-factor"),
    pytest.param(quotient_factor_off, "ArtifactError",
                 "helicity materialized amplitude route 0 disagrees with its proof member", id="quotient-factor"),
    pytest.param(split_identity_map, "ArtifactError",
                 "retained helicity materialization requires an identity current map", id="retained-map"),
    pytest.param(quotient_split_class, "ArtifactError",
                 "helicity materialized current 1 is shared by distinct proof classes", id="quotient-shared"),
    pytest.param(overflowing_crossing, "ArtifactError",
                 "helicity recurrence source current 0 has an invalid declared state: source crossing overflows the "
                 "helicity state", id="crossing"),
    pytest.param(unmaterialized_counts, "ArtifactError", "helicity recurrence counts do not match the final runtime schema",
                 id="plan-counts"),
    pytest.param(complete_single_leg_domain, "ArtifactError",
                 "helicity selector domain 0 has inconsistent complete coverage", id="complete-flag"),
    pytest.param(domain_label_beyond_the_legs, "ArtifactError",
                 "helicity selector domain 0 contains invalid, duplicate, or unordered external labels", id="domain-labels"),
    pytest.param(class_without_members, "ArtifactError",
                 f"helicity recurrence class helicity-current-sha256:{cm._digest('current 0')} has no members",
                 id="no-members"),
    pytest.param(class_with_stale_current, "ArtifactError",
                 f"helicity recurrence class helicity-current-sha256:{cm._digest('current 0')} references stale current id "
                 "999", id="stale-current"),
    pytest.param(member_in_unknown_domain, "ArtifactError",
                 "helicity recurrence current 0 references unknown selector domain 999", id="member-domain"),
    pytest.param(member_in_another_domain, "ArtifactError",
                 f"helicity recurrence current 0 does not match class helicity-current-sha256:{cm._digest('current 0')}",
                 id="member-labels"),
    pytest.param(current_in_two_classes, "ArtifactError", "helicity recurrence current 0 belongs to multiple classes",
                 id="member-of-two-classes"),
    pytest.param(representative_outside_its_class, "ArtifactError",
                 f"helicity recurrence representative current 1 is not a member of class helicity-current-sha256:"
                 f"{cm._digest('current 0')}", id="representative"),
    pytest.param(residual_class_member, "ArtifactError",
                 "helicity residual current 0 overlaps a proven recurrence class", id="residual-current"),
    pytest.param(mapping_twice, "ArtifactError", "helicity source current 0 has multiple state mappings", id="mapping-twice"),
    pytest.param(mapping_of_another_helicity, "ArtifactError",
                 "helicity source mapping current 0 is inconsistent with its recurrence class, selector domain, or SourceIR",
                 id="mapping-helicity"),
    pytest.param(amplitude_stale_root, "ArtifactError",
                 f"helicity amplitude class helicity-amplitude-sha256:{cm._digest('root 0')} references stale root id 99",
                 id="stale-root"),
    pytest.param(amplitude_root_twice, "ArtifactError", "helicity amplitude root 0 belongs to multiple classes",
                 id="root-twice"),
    pytest.param(residual_amplitude_member, "ArtifactError", "helicity residual root 0 overlaps a proven amplitude class",
                 id="residual-root"),
    pytest.param(unproven_root, "ArtifactError",
                 "helicity amplitude classes and residual roots do not cover the proof DAG", id="root-coverage"),
    pytest.param(materialization_kind, "ArtifactError", "unsupported helicity recurrence materialization kind other",
                 id="materialization-kind"),
    pytest.param(materialization_proof_counts, "ArtifactError",
                 "helicity materialization proof counts do not match the recurrence proof DAG", id="materialization-proof"),
    pytest.param(materialization_counts, "ArtifactError",
                 "helicity materialization counts do not match the final runtime schema", id="materialization-counts"),
    pytest.param(short_current_map, "ArtifactError",
                 "helicity proof-to-materialized current map has a stale id or incorrect length", id="current-map"),
    pytest.param(repeated_source_record, "ArtifactError", "helicity recurrence runtime schema repeats source current 0",
                 id="repeated-source"),
    pytest.param(undecodable_spin_state, "ArtifactError", "helicity recurrence source current 0 has an invalid spin state",
                 id="spin-state"),
    pytest.param(structured_state_negated, "ArtifactError",
                 "helicity recurrence source current 0 has an invalid declared state: crossing cannot multiply a "
                 "structured source spin state", id="structured-crossing"),
    pytest.param(other_proof_algorithm, "ArtifactError", "unsupported helicity recurrence proof algorithm other",
                 id="proof-algorithm"),
    pytest.param(pending_proof, "ArtifactError",
                 f"helicity recurrence class helicity-current-sha256:{cm._digest('current 0')} has invalid proof metadata",
                 id="proof-status"),
    pytest.param(uncovered_current, "ArtifactError",
                 "helicity recurrence classes and residual currents do not cover the proof DAG", id="current-coverage"),
    pytest.param(mapping_of_an_unknown_domain, "ArtifactError",
                 "helicity source mapping current 0 references unknown selector domain 999", id="mapping-domain"),
    pytest.param(route_and_mapping_to_a_stale_state, "ArtifactError",
                 "helicity materialized source route for current 0 has stale declared state index 5",
                 id="route-declared-state"),
    pytest.param(repeated_amplitude_class_id, "ArtifactError", "helicity amplitude recurrence class ids must be unique",
                 id="amplitude-class-ids"),
    pytest.param(amplitude_class_without_members, "ArtifactError",
                 f"helicity amplitude class helicity-amplitude-sha256:{cm._digest('root 0')} has no members",
                 id="amplitude-members"),
    pytest.param(amplitude_representative_outside, "ArtifactError",
                 f"helicity amplitude representative root 1 is not a member of class helicity-amplitude-sha256:"
                 f"{cm._digest('root 0')}", id="amplitude-representative"),
    pytest.param(unmaterialized_root_weight, "ArtifactError",
                 "helicity amplitude root 0 selector coverage disagrees with its final runtime helicity weight",
                 id="root-weight"),
    pytest.param(unmaterialized_mapping_state, "ArtifactError",
                 "helicity source mapping current 0 is inconsistent with its SourceIR", id="mapping-source-ir"),
    pytest.param(stale_schedule_root, "ArtifactError",
                 "helicity selector schedule 25 active root ids contain stale, duplicate, or unordered ids",
                 id="schedule-root-ids"),
    pytest.param(schedule_without_a_source, "ArtifactError",
                 "helicity selector schedule 25 source-label coverage disagrees with its complete domain",
                 id="schedule-source-labels"),
    pytest.param(stage_output_moved_off_a_current, "ArtifactError",
                 "helicity selector schedule 25 has active non-source currents without compiled stage output coverage: "
                 "[14]", id="schedule-stage-coverage"),
    pytest.param(stale_residual_current, "ArtifactError",
                 "helicity recurrence residual current ids contain stale, duplicate, or unordered ids",
                 id="residual-current-ids"),
    pytest.param(stale_residual_root, "ArtifactError",
                 "helicity recurrence residual root ids contain stale, duplicate, or unordered ids", id="residual-root-ids"),
    pytest.param(stale_structural_zero, "ArtifactError",
                 "structural-zero helicity selector domain ids contain stale, duplicate, or unordered ids",
                 id="structural-zero-ids"),
    pytest.param(mapping_of_a_stale_current, "ArtifactError",
                 "helicity source mapping references residual or stale current 999", id="mapping-current"),
    pytest.param(unmaterialized_stale_declared_state, "ArtifactError",
                 "helicity source mapping current 0 has stale declared state index 5", id="mapping-declared-state"),
    pytest.param(unmaterialized_residual_source, "ArtifactError",
                 "helicity recurrence leaves a final runtime source current residual", id="residual-source"),
    pytest.param(unmaterialized_residual_root_parent, "ArtifactError",
                 "proven helicity amplitude root 0 depends on a residual current", id="residual-root-parent"),
    pytest.param(unmaterialized_unanchored_replay_domain, "ArtifactError",
                 "helicity selector domain 25 has no directly executable source-state anchor in its certified amplitude "
                 "replay group", id="unanchored-replay"),
    pytest.param(unmaterialized_unanchored_unserved_domain, "ArtifactError",
                 "helicity selector domain 20 is neither directly executable nor covered by a certified amplitude replay "
                 "group", id="unserved-domain"),
    pytest.param(proof_root_beyond_the_plan, "ArtifactError",
                 "retained helicity materialization must preserve every proof current and root", id="retained-preserve"),
    pytest.param(set_record(["recurrence_classes", 0], "external_labels", [0]), "ArtifactError",
                 f"helicity recurrence class helicity-current-sha256:{cm._digest('current 0')} contains invalid, "
                 "duplicate, or unordered external labels", id="class-labels"),
    pytest.param(set_record(["source_state_mappings", 0], "factor", [0.0, 0.0]), "ArtifactError",
                 "helicity source mapping for current 0 has an invalid recurrence factor", id="mapping-factor"),
    pytest.param(set_record(["source_state_mappings", 0], "source_contract_digest", "0" * 63), "ArtifactError",
                 "helicity source mapping for current 0 requires a lowercase SHA-256 digest", id="mapping-digest"),
    pytest.param(set_record(["amplitude_classes", 0, "members", 0], "factor", [0.0, 0.0]), "ArtifactError",
                 "helicity amplitude root 0 has an invalid recurrence factor", id="amplitude-factor"),
    pytest.param(set_record(["amplitude_classes", 0, "members", 0], "selector_domain_ids", [0]), "ArtifactError",
                 "helicity amplitude root 0 requires distinct ordered complete selector domains", id="amplitude-domains"),
    pytest.param(set_record(["materialization", "source_routes", 0], "factor", [0.0, 0.0]), "ArtifactError",
                 "helicity materialized source route for proof current 0 has an invalid recurrence factor",
                 id="source-route-factor"),
    pytest.param(set_record(["amplitude_classes", 0, "proof"], "status", "pending"), "ArtifactError",
                 f"helicity recurrence class helicity-amplitude-sha256:{cm._digest('root 0')} has invalid proof metadata",
                 id="amplitude-proof-status"),
    pytest.param(undecodable_spin_state_without_a_recurrence, "ArtifactError",
                 "helicity recurrence source current 0 has an invalid spin state", id="spin-state-without-recurrence"),
    pytest.param(recurrence_in_the_evaluator_set_only, "CompatibilityError",
                 "the compiled Direct-Arena of this build does not run a helicity materialisation outside the runtime "
                 "schema", id="outside-the-plan"),
])
def test_materialisation_refusals(tmp_path, edit, error, message):
    root = cm.compiled_artifact(tmp_path / "art", live_only=True, helicity_lane=STRATEGIES[0], edit=edit).write()
    with pytest.raises(ValueError if error == "ValueError" else getattr(c, error)) as raised:
        c.Runtime(str(root))
    assert str(raised.value).startswith(message)


def residual_root_parent(m):
    """Current 14, the left parent of root 0, left residual."""
    r = _recurrence(m)
    r["recurrence_classes"] = [k for k in r["recurrence_classes"] if k["representative_current_id"] != 14]
    r["residual_current_ids"] = [14]
    r["proof_counts"].update(recurrence_class_count=r["proof_counts"]["recurrence_class_count"] - 1,
                             residual_current_count=1)


def doubled_root_weight(m):
    m["runtime_schema"]["amplitude_stage"]["roots"][0]["helicity_weight"] = 2.0


def zero_root_weight(m):
    m["runtime_schema"]["amplitude_stage"]["roots"][0]["helicity_weight"] = 0.0


def repeated_output_index(m):
    m["runtime_schema"]["amplitude_stage"]["roots"][1]["output_index"] = 0


def source_mapped_onto_a_photon(m):
    """The quotient map exchanges source 0 and photon 8."""
    current_map = _materialization(m)["proof_to_materialized_current"]
    current_map[0], current_map[8] = current_map[8], current_map[0]


def residual_onto_a_class_image(m):
    """Current 12 (read by no root) left residual and mapped onto current 13."""
    r = _recurrence(m)
    r["recurrence_classes"] = [k for k in r["recurrence_classes"] if k["representative_current_id"] != 12]
    r["residual_current_ids"] = [12]
    r["proof_counts"].update(recurrence_class_count=r["proof_counts"]["recurrence_class_count"] - 1,
                             residual_current_count=1)
    _materialization(m)["proof_to_materialized_current"][12] = 13


def merged_electron_sources(m):
    """The two e+ sources proven one class under the identity map: final
    current 1 is left to nothing."""
    r = _recurrence(m)
    first, second = r["recurrence_classes"][0], r["recurrence_classes"].pop(1)
    first["members"] += second["members"]
    r["source_state_mappings"][1].update(recurrence_class_id=first["class_id"], representative_current_id=0)
    _materialization(m)["proof_to_materialized_current"][1] = 0
    _materialization(m)["source_routes"][1]["materialized_current_id"] = 0
    r["proof_counts"].update(recurrence_class_count=19, optimized_recurrence_class_count=1, optimized_current_count=2)


def source_record_dropped(m):
    """Final current 0 stays flagged a source but loses its source record."""
    del m["runtime_schema"]["source_fill"]["sources"][0]


def source_record_on_a_photon(m):
    """A second record, a copy of source 0's, fills photon current 8."""
    sources = m["runtime_schema"]["source_fill"]["sources"]
    sources.append(dict(copy.deepcopy(sources[0]), current_id=8))


def photon_flagged_a_source(m):
    m["runtime_schema"]["current_storage"]["current_slots"][8]["is_source"] = True


def unmaterialized_source_record_dropped(m):
    unmaterialized_recurrence(m)
    source_record_dropped(m)


def residual_last_root(flag, domains):
    """Root 3 left residual and its helicity (domain 30) declared a
    structural zero; its route marked `flag` over `domains`."""
    def edit(m):
        r = _recurrence(m)
        del r["amplitude_classes"][3]
        r["residual_root_ids"] = [3]
        r["structural_zero_selector_domain_ids"] = sorted(r["structural_zero_selector_domain_ids"] + [30])
        r["proof_counts"].update(amplitude_class_count=3, residual_amplitude_count=1, structural_zero_helicity_count=13)
        _materialization(m)["amplitude_routes"][3].update(residual=flag, selector_domain_ids=domains)
    return edit


def zero_route_factor(m):
    _materialization(m)["amplitude_routes"][0]["factor"] = [0.0, 0.0]


@pytest.mark.parametrize("edit,strategy,message", [
    pytest.param(residual_root_parent, "retained-proof-graph",
                 "proven retained helicity amplitude root 0 depends on a residual current", id="retained-residual-parent"),
    pytest.param(residual_root_parent, "quotient",
                 "proven helicity materialized amplitude root 0 depends on a residual current", id="quotient-residual-parent"),
    pytest.param(doubled_root_weight, "quotient",
                 "helicity materialized amplitude root 0 is inconsistent with the final runtime schema",
                 id="quotient-root-weight"),
    pytest.param(zero_root_weight, "retained-proof-graph",
                 "retained helicity amplitude root 0 is inconsistent with the final runtime schema",
                 id="retained-root-weight"),
    pytest.param(repeated_output_index, "retained-proof-graph",
                 "retained helicity amplitude root 1 is inconsistent with the final runtime schema",
                 id="retained-output-index"),
    pytest.param(source_mapped_onto_a_photon, "quotient",
                 f"helicity materialized current 8 does not match proof class helicity-current-sha256:"
                 f"{cm._digest('current 0')}", id="quotient-class-image"),
    pytest.param(residual_onto_a_class_image, "quotient",
                 "helicity residual proof current 12 overlaps another materialized current", id="quotient-residual-image"),
    pytest.param(source_class_left_residual, "retained-proof-graph",
                 "retained helicity residual current 0 is an unrouted source", id="retained-residual-source"),
    pytest.param(source_class_left_residual, "quotient",
                 "helicity residual proof current 0 materializes as an unrouted source", id="quotient-residual-source"),
    pytest.param(merged_electron_sources, "quotient",
                 "helicity proof-to-materialized current map does not cover every final current", id="quotient-cover"),
    pytest.param(residual_last_root(True, [29, 30]), "quotient",
                 "helicity residual materialized amplitude route 3 is inconsistent", id="quotient-residual-route"),
    pytest.param(residual_last_root(True, [30]), "quotient",
                 "helicity materialized amplitude routes do not cover exactly the nonzero complete selector domains",
                 id="quotient-route-domains"),
    pytest.param(residual_last_root(True, [30]), "retained-proof-graph",
                 "retained helicity amplitude routes do not cover exactly the nonzero complete selector domains",
                 id="retained-route-domains"),
    pytest.param(source_record_dropped, "retained-proof-graph",
                 "helicity materialized source route targets non-source current 0", id="retained-route-target"),
    pytest.param(source_record_on_a_photon, "quotient",
                 "helicity materialized source routes do not cover every final runtime source", id="quotient-final-sources"),
    pytest.param(residual_last_root(True, [0]), "quotient",
                 "helicity residual materialized amplitude route 3 requires distinct ordered complete selector domains",
                 id="quotient-residual-route-domains"),
    pytest.param(lambda m: _materialization(m)["amplitude_routes"][0].update(selector_domain_ids=[]), "quotient",
                 "helicity materialized amplitude route 0 requires distinct ordered complete selector domains",
                 id="quotient-route-no-domains"),
    pytest.param(photon_flagged_a_source, "retained-proof-graph",
                 f"retained helicity current 8 does not match proof class helicity-current-sha256:{cm._digest('current 8')}",
                 id="retained-class-image"),
    pytest.param(unmaterialized_source_record_dropped, "retained-proof-graph",
                 "helicity source mapping current 0 is not a runtime source", id="mapping-without-source"),
    pytest.param(zero_route_factor, "quotient",
                 "helicity materialized amplitude route 0 has an invalid recurrence factor", id="quotient-route-factor"),
])
def test_current_map_and_amplitude_route_refusals_of_either_strategy(tmp_path, edit, strategy, message):
    root = cm.compiled_artifact(tmp_path / "art", live_only=True, helicity_lane=strategy, edit=edit).write()
    with pytest.raises(c.ArtifactError) as raised:
        c.Runtime(str(root))
    assert str(raised.value) == message


# -- helicity-selector executions ---------------------------------------------

def selector_artifact(tmp_path, process, mode, helicities, factor=2.0):
    reduction = (cm.gg_gg_physics() if process == "gg_gg" else cm.ee_mumu_live_physics())["reduction"]
    domains = [cm.complete_selector_domain(process, k) for k in helicities]
    root = cm.compiled_artifact(tmp_path / mode / "art", process=process, live_only=process != "gg_gg",
                                helicity_lane="quotient",
                                edit=lambda m: cm.with_helicity_selector_execution(m, mode, domains, reduction, factor))
    return c.Runtime(str(root.write()))


@pytest.mark.parametrize("mode", ["nested-runtime", "parent-closure"])
def test_a_helicity_selector_execution_answers_for_its_domains(gg, tmp_path, mode):
    """The execution's global factor is doubled: its helicities come back
    doubled, every other one as the plain artifact gives it. A
    parent-closure execution is not used under a colour selection."""
    served = [3, 12]
    lane = selector_artifact(tmp_path, "gg_gg", mode, served)
    momenta, _ = random_momenta(9, 46, sqrt_s=500.0)
    plain = values_of(gg["plain"].evaluate_resolved(momenta)).reshape(9, 16, 6)
    routed = values_of(lane.evaluate_resolved(momenta)).reshape(9, 16, 6)
    assert np.array_equal(routed[:, served], 2.0 * plain[:, served])
    assert np.array_equal(np.delete(routed, served, 1), np.delete(plain, served, 1))
    ids = [h["id"] for h in cm.gg_gg_physics()["helicities"]]
    assert np.allclose(np.asarray(lane.evaluate(momenta, helicities=[ids[3]])), 2.0 * plain[:, 3].sum(axis=1),
                       rtol=1e-14, atol=0)
    flow = cm.gg_gg_physics()["color_components"][0]["id"]
    one_flow = values_of(lane.evaluate_resolved(momenta, color_flows=[flow])).reshape(9, 16)
    factor = 2.0 if mode == "nested-runtime" else 1.0
    assert np.array_equal(one_flow[:, 3], factor * plain[:, 3, 0])
    # One helicity and one flow straight into totals: the same route rules.
    assert np.allclose(np.asarray(lane.evaluate(momenta, helicities=[ids[3]], color_flows=[flow])),
                       factor * plain[:, 3, 0], rtol=1e-14, atol=0)
    assert np.allclose(np.asarray(lane.evaluate(momenta, helicities=[ids[4]])), plain[:, 4].sum(axis=1),
                       rtol=1e-14, atol=0)
    # Unselected totals add every helicity's totals along the same routes;
    # the profile gives the same values.
    totals = np.asarray(lane.evaluate(momenta))
    assert np.allclose(totals, routed.reshape(9, -1).sum(axis=1), rtol=1e-14, atol=0)
    assert np.array_equal(np.asarray(lane.profile(momenta, include_values=True)["values"]), totals)


def test_nested_runtime_and_parent_closure_executions_give_the_same_values(gg, tmp_path):
    momenta, _ = random_momenta(9, 47, sqrt_s=500.0)
    values = [values_of(selector_artifact(tmp_path, "gg_gg", mode, [5, 10], factor=1.0).evaluate_resolved(momenta))
              for mode in ("nested-runtime", "parent-closure")]
    assert np.array_equal(values[0], values[1])
    assert np.array_equal(values[0], values_of(gg["plain"].evaluate_resolved(momenta)))


def test_a_nested_runtime_serves_e_e_while_a_parent_closure_leaves_the_contracted_colour_at_home(ee, tmp_path):
    momenta, _ = random_momenta(9, 48)
    plain = values_of(ee["plain"].evaluate_resolved(momenta)).reshape(9, 16)
    for mode, factor in (("nested-runtime", 2.0), ("parent-closure", 1.0)):
        lane = selector_artifact(tmp_path, "ee_mumu", mode, [5, 0])
        routed = values_of(lane.evaluate_resolved(momenta)).reshape(9, 16)
        assert np.array_equal(routed[:, 5], factor * plain[:, 5]), mode
        assert np.array_equal(np.delete(routed, 5, 1), np.delete(plain, 5, 1)), mode
        # A single helicity goes straight into totals along the same route.
        ids = [h["id"] for h in cm.ee_mumu_live_physics()["helicities"]]
        for k, f in ((5, factor), (0, 1.0 if mode == "parent-closure" else factor), (6, 1.0)):
            assert np.array_equal(np.asarray(lane.evaluate(momenta, helicities=[ids[k]])), f * plain[:, k]), (mode, k)
        # The totals are the helicities' values added in helicity order.
        in_order = np.zeros(9)
        for k in range(16):
            in_order += routed[:, k]
        assert np.array_equal(np.asarray(lane.evaluate(momenta)), in_order), mode


def _selector(m):
    return m["helicity_selector_executions"][0]


def _nested_recurrence(m):
    return _selector(m)["execution"]["runtime_schema"]["helicity_recurrence"]


def selector_without_domains(m):
    _selector(m)["selector_domain_ids"] = []


def selector_unknown_domain(m):
    _selector(m)["selector_domain_ids"] = [999]


def selector_incomplete_domain(m):
    _selector(m)["selector_domain_ids"] = [0]


def selector_domain_twice(m):
    _selector(m)["selector_domain_ids"] = [25, 25]


def selector_without_reduction(m):
    _selector(m)["execution"]["physics_reduction"] = None


def selector_other_process(m):
    _selector(m)["execution"]["key"] = "other"


def selector_other_layout(m):
    _selector(m)["schedule_mode"] = "parent-closure"
    _selector(m)["execution"]["runtime_schema"]["helicity_recurrence"] = None
    _selector(m)["execution"]["runtime_schema"]["parameter_layout"]["real_valued_inputs"].pop()


def selector_other_structural_zeros(m):
    _nested_recurrence(m)["structural_zero_selector_domain_ids"].pop()


def selector_structural_zero_beyond_its_domains(m):
    _nested_recurrence(m)["structural_zero_selector_domain_ids"].append(4096)


def selector_primary_without_materialization(m):
    m["runtime_schema"]["helicity_recurrence"]["materialization"] = None


def selector_in_parent_closure_with_closure_lanes(m):
    inner = copy.deepcopy(_selector(m))
    _selector(m)["schedule_mode"] = "parent-closure"
    _selector(m)["execution"]["helicity_selector_executions"] = [inner]


def selector_nested_runtime_without_materialization(m):
    _nested_recurrence(m)["materialization"] = None


@pytest.mark.parametrize("edit,message", [
    pytest.param(selector_without_domains, "compiled helicity-selector execution 0 has no selector domains", id="no-domains"),
    pytest.param(selector_unknown_domain, "compiled helicity-selector execution 0 references unknown selector domain 999",
                 id="unknown-domain"),
    pytest.param(selector_incomplete_domain,
                 "compiled helicity-selector execution 0 references incomplete selector domain 0", id="incomplete-domain"),
    pytest.param(selector_domain_twice, "compiled helicity-selector executions contain duplicate selector domain 25",
                 id="domain-twice"),
    pytest.param(selector_without_reduction, "compiled helicity-selector execution has no reduction override",
                 id="no-reduction"),
    pytest.param(selector_other_process, "compiled helicity-selector execution does not match its primary process contract",
                 id="process-contract"),
    pytest.param(selector_other_layout,
                 "parent-closure helicity-selector execution layout does not match its primary execution", id="layout"),
    pytest.param(selector_other_structural_zeros,
                 "nested-runtime helicity-selector execution 0 disagrees with the primary structural-zero domain contract",
                 id="structural-zero-contract"),
    pytest.param(selector_structural_zero_beyond_its_domains,
                 "helicity-selector structural-zero domain 4096 lies beyond 36 selector domains", id="zero-id-beyond"),
    pytest.param(selector_in_parent_closure_with_materialization,
                 "parent-closure helicity-selector execution cannot contain helicity materialization",
                 id="parent-closure-materialization"),
    pytest.param(selector_in_parent_closure_with_replay("color"),
                 "parent-closure helicity-selector execution cannot own colour-topology replay",
                 id="parent-closure-colour-replay"),
    pytest.param(selector_in_parent_closure_with_replay("lc"),
                 "parent-closure helicity-selector execution cannot own colour-topology replay",
                 id="parent-closure-lc-replay"),
    pytest.param(selector_with_its_own_helicity_sum,
                 "compiled helicity-selector execution cannot contain a helicity-sum or color-selector auxiliary execution",
                 id="auxiliary"),
    pytest.param(selector_other_complete_domains,
                 "nested-runtime helicity-selector execution 0 disagrees with the primary complete-helicity domain contract",
                 id="complete-contract"),
    pytest.param(selector_without_its_schedule,
                 "nested-runtime helicity-selector execution 0 has no materialized schedule for selector domain 25",
                 id="no-schedule"),
    pytest.param(selector_primary_without_materialization,
                 "compiled helicity-selector executions require primary helicity materialization", id="primary"),
    pytest.param(selector_in_parent_closure_with_closure_lanes,
                 "only a nested-runtime helicity-selector execution may contain closure lanes", id="closure-lanes"),
    pytest.param(selector_nested_runtime_without_materialization,
                 "nested-runtime helicity-selector execution requires helicity materialization",
                 id="nested-runtime-materialization"),
])
def test_helicity_selector_execution_refusals(tmp_path, edit, message):
    reduction = cm.ee_mumu_live_physics()["reduction"]

    def build(m):
        cm.with_helicity_selector_execution(m, "nested-runtime", [25], reduction)
        edit(m)

    root = cm.compiled_artifact(tmp_path / "art", live_only=True, helicity_lane="quotient", edit=build).write()
    with pytest.raises(c.ArtifactError) as raised:
        c.Runtime(str(root))
    assert str(raised.value) == message


def test_a_recurrence_without_materialisation_is_proven_against_the_plan_and_evaluates_as_it(ee, tmp_path):
    root = cm.compiled_artifact(tmp_path / "art", live_only=True, helicity_lane="quotient", edit=unmaterialized_recurrence)
    lane = c.Runtime(str(root.write()))
    momenta, _ = random_momenta(16, 49)
    assert np.array_equal(values_of(lane.evaluate_resolved(momenta)), values_of(ee["plain"].evaluate_resolved(momenta)))


# -- a true quotient: one source per leg, one current per class ---------------

def quotient_artifact(tmp_path, edit=None):
    return c.Runtime(str(cm.compiled_artifact(tmp_path / "q" / "art", process="ee_mumu_quotient", edit=edit).write()))


def test_the_quotient_plan_gives_every_helicity_of_the_full_plan(ee, tmp_path):
    """Six final currents and one root evaluate the four live helicities,
    each schedule with its own source states: the values of the twenty
    current plan, bit for bit."""
    lane = quotient_artifact(tmp_path)
    momenta, cos = random_momenta(129, 50)
    assert np.array_equal(values_of(lane.evaluate_resolved(momenta)), values_of(ee["plain"].evaluate_resolved(momenta)))
    assert np.max(np.abs(np.asarray(lane.evaluate(momenta)) - E4 * (1 + cos ** 2))) < 1e-12
    ids = helicity_ids()
    for k in LIVE:
        assert np.array_equal(np.asarray(lane.evaluate(momenta, helicities=[ids[k]])),
                              np.asarray(ee["plain"].evaluate(momenta, helicities=[ids[k]]))), ids[k]


def doubled_positive_electron(m):
    """Proof current 1 (e+ at helicity +1) is twice its class's
    representative: member, mapping and route all carry the factor 2."""
    r = m["runtime_schema"]["helicity_recurrence"]
    for member in r["recurrence_classes"][0]["members"]:
        if member["current_id"] == 1:
            member["factor"] = [2.0, 0.0]
    r["source_state_mappings"][1]["factor"] = [2.0, 0.0]
    r["materialization"]["source_routes"][1]["factor"] = [2.0, 0.0]


def test_a_proven_source_factor_reaches_the_helicities_it_serves(ee, tmp_path):
    lane = quotient_artifact(tmp_path, doubled_positive_electron)
    momenta, _ = random_momenta(33, 51)
    routed = values_of(lane.evaluate_resolved(momenta)).reshape(33, 16)
    plain = values_of(ee["plain"].evaluate_resolved(momenta)).reshape(33, 16)
    for k in range(16):
        # Helicities with the e+ (leg 1) at +1: indices 8 and up.
        assert np.array_equal(routed[:, k], (4.0 if k >= 8 else 1.0) * plain[:, k]), k


def unproven_source_factor(m):
    m["runtime_schema"]["helicity_recurrence"]["materialization"]["source_routes"][1]["factor"] = [2.0, 0.0]


def split_source_class(m):
    m["runtime_schema"]["helicity_recurrence"]["materialization"]["proof_to_materialized_current"][1] = 1


def one_state_for_both_electron_sources(m):
    """Proof currents 0 and 1 (one class, one final source) both mapped and
    routed to leg 1 at helicity -1 in domain 0: two proof mappings, one
    physical state."""
    r = m["runtime_schema"]["helicity_recurrence"]
    next(x for x in r["recurrence_classes"][0]["members"] if x["current_id"] == 1)["selector_domain_id"] = 0
    for records in (r["source_state_mappings"], r["materialization"]["source_routes"]):
        records[1].update({k: v for k, v in records[0].items() if k not in ("current_id", "factor")})


def root_routed_twice(m):
    routes = m["runtime_schema"]["helicity_recurrence"]["materialization"]["amplitude_routes"]
    routes.append(copy.deepcopy(routes[0]))


@pytest.mark.parametrize("edit,message", [
    pytest.param(unproven_source_factor, "helicity materialized source route for proof current 1 is inconsistent",
                 id="route-factor"),
    pytest.param(one_state_for_both_electron_sources,
                 "helicity materialized source routes contain a duplicate physical state", id="duplicate-physical-state"),
    pytest.param(root_routed_twice,
                 "helicity materialized amplitude routes do not match proof class and residual coverage",
                 id="root-routed-twice"),
    pytest.param(split_source_class, "helicity recurrence class helicity-current-sha256:"
                 f"{cm._digest('class 0')} is split across materialized currents", id="split-class"),
])
def test_quotient_refusals(tmp_path, edit, message):
    with pytest.raises(c.ArtifactError) as raised:
        quotient_artifact(tmp_path, edit)
    assert str(raised.value).startswith(message)


@pytest.mark.parametrize("strategy", STRATEGIES)
def test_a_process_alias_reads_its_own_leg_order_and_helicity_labels(tmp_path, strategy):
    """Through an alias listing both pairs the other way round, the
    runtime takes the momenta and the helicity labels in the alias's order:
    every helicity of the representative, named by its permuted labels,
    gives the representative's column, the structural zeros stay 0.0."""
    perm = [1, 0, 3, 2]
    b = cm.compiled_artifact(tmp_path / "art", live_only=True, helicity_lane=strategy)
    b.add_alias(cm.PROCESS_KEY, "ee_mumu_swapped", "e- e+ > mu- mu+", perm)
    root = b.write()
    base, alias = c.Runtime(str(root)), c.Runtime(str(root), process="ee_mumu_swapped")
    momenta, _ = random_momenta(40, 44)
    swapped = momenta[:, [perm.index(j) for j in range(4)]]
    assert np.array_equal(np.asarray(alias.evaluate(swapped)), np.asarray(base.evaluate(momenta)))
    for h in cm.ee_mumu_live_physics()["helicities"]:
        labels = [0] * 4
        for i, v in enumerate(h["values"]):
            labels[perm[i]] = v
        alias_id = "h:" + ",".join(f"{v:+d}" for v in labels)
        column = np.asarray(base.evaluate(momenta, helicities=[h["id"]]))
        assert np.array_equal(np.asarray(alias.evaluate(swapped, helicities=[alias_id])), column), alias_id


# -- LC topology replay beside the materialisation -----------------------------

@pytest.fixture(scope="module")
def lc_lanes(tmp_path_factory):
    """g g -> g g with three orderings computed and three LC-replayed: the
    plain replay artifact, and the replay carrying the recurrence in each
    strategy, with and without one colour-selector runtime per sector."""
    def build(name, **kwargs):
        root = cm.compiled_artifact(tmp_path_factory.mktemp(name) / "art", process="gg_gg_lc_replay", **kwargs)
        return c.Runtime(str(root.write()))
    lanes = {(s, sectors): build(f"lc_{s}_{sectors}", helicity_lane=s, sector_runtimes=sectors)
             for s in STRATEGIES for sectors in (None, 1.0)}
    return {"plain": build("lc_plain"), **lanes}


LC_LANES = [pytest.param((s, sectors), id=f"{s}-{'sector-runtimes' if sectors else 'one-arena'}")
            for s in STRATEGIES for sectors in (None, 1.0)]


@pytest.mark.parametrize("which", LC_LANES)
def test_an_lc_replayed_lane_equals_the_plain_replay_and_every_ordering(gg, lc_lanes, which):
    """The representatives run through the schedules (a quotient plan run as
    written would give other values): totals, resolved values and the
    profile equal the replay without the recurrence and the artifact
    computing every ordering."""
    lane, replay, full = lc_lanes[which], lc_lanes["plain"], gg["plain"]
    momenta, _ = random_momenta(11, 52, sqrt_s=500.0)
    totals = np.asarray(lane.evaluate(momenta))
    assert np.allclose(totals, np.asarray(replay.evaluate(momenta)), rtol=1e-13, atol=0)
    assert np.allclose(totals, np.asarray(full.evaluate(momenta)), rtol=1e-12, atol=0)
    resolved = values_of(lane.evaluate_resolved(momenta))
    reference = values_of(full.evaluate_resolved(momenta))
    # Vanishing helicities carry rounding noise of order 1e-33: compared
    # against the scale of the totals.
    assert np.max(np.abs(resolved - reference)) <= 1e-12 * np.max(totals)
    assert np.array_equal(np.asarray(lane.profile(momenta, include_values=True)["values"]), totals)


# A replayed flow is an exact symmetry representative's image: selecting it
# warns once per runtime, which is the facade's business, not this test's.
@pytest.mark.filterwarnings("ignore:the selected resolved component reuses")
@pytest.mark.parametrize("which", LC_LANES)
def test_an_lc_replayed_lane_answers_every_selection_as_every_ordering_does(gg, lc_lanes, which):
    lane, full = lc_lanes[which], gg["plain"]
    momenta, _ = random_momenta(6, 53, sqrt_s=500.0)
    scale = np.max(np.asarray(full.evaluate(momenta)))
    helicities = [h["id"] for h in cm.gg_gg_physics()["helicities"]]
    flows = [col["id"] for col in cm.gg_gg_physics()["color_components"]]
    selections = ([dict(helicities=[h]) for h in helicities] + [dict(color_flows=[f]) for f in flows] +
                  [dict(helicities=[helicities[5]], color_flows=[flows[4]]), dict(color_flows=flows[2:5]),
                   dict(helicities=helicities[3:9]), dict(helicities=[helicities[10]], color_flows=flows[:2])])
    for chosen in selections:
        got, want = np.asarray(lane.evaluate(momenta, **chosen)), np.asarray(full.evaluate(momenta, **chosen))
        assert np.max(np.abs(got - want)) <= 1e-12 * scale, chosen
        got = values_of(lane.evaluate_resolved(momenta, **chosen))
        want = values_of(full.evaluate_resolved(momenta, **chosen))
        assert got.shape == want.shape and np.max(np.abs(got - want)) <= 1e-12 * scale, chosen
