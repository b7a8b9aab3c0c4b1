"""The helicity-selector companion of a contracted-colour recurrence
artifact: beside the full-colour plan, the same process lowered under
all-flow union with its resolved-helicity dispatch.  A call that selects one
helicity runs that helicity's persisted family of the companion alone and
contracts its amplitudes with the primary colour matrix.

References: the general contracted-colour route of the same artifact
without a companion (every helicity, both reducers, to 1e-13), the totals
of the companion runtime itself, and the route's own counters."""

import json

import numpy as np
import pytest

from tests.python.test_recurrence_runtime import G, helicity_id, points
from tests.support.recurrence import artifact, processes
from tests.support.recurrence import berends_giele as bg

c = pytest.importorskip("pyvorantel._corvesta")

REDUCERS = ("direct", "symmetric-group")


def lowered(root, n, reducer, companion):
    return artifact.lowered_artifact(root, processes.gluons(n), "qcd", parameters={0: G}, color="full",
                                     reducer=reducer, companion=companion)


@pytest.fixture(scope="module")
def runtimes(tmp_path_factory):
    out = {}
    for reducer in REDUCERS:
        for companion in (True, False):
            built = lowered(tmp_path_factory.mktemp(f"{reducer}{companion}"), 5, reducer, companion)
            out[reducer, companion] = c.Runtime(str(built.builder.write()))
    return out


def close(actual, expected, tolerance=1e-13):
    scale = max(float(np.max(np.abs(expected))), np.finfo(float).tiny)
    assert float(np.max(np.abs(np.asarray(actual) - np.asarray(expected)))) <= tolerance * scale


@pytest.mark.parametrize("reducer", REDUCERS)
def test_every_helicity_of_the_persisted_route_equals_the_general_route(runtimes, reducer):
    persisted, general = runtimes[reducer, True], runtimes[reducer, False]
    momenta = points(5, 70, seed=91)
    ids = [helicity_id(h) for h in bg.helicity_configurations(5)]
    for h in ids:
        close(persisted.evaluate(momenta, helicities=[h]), general.evaluate(momenta, helicities=[h]))
    # Selections of several helicities and the totals take the general route.
    total = np.asarray(persisted.evaluate(momenta))
    close(total, general.evaluate(momenta))
    close(sum(np.asarray(persisted.evaluate(momenta, helicities=[h])) for h in ids), total)


def test_six_gluons_every_helicity(tmp_path):
    persisted = c.Runtime(str(lowered(tmp_path / "p", 6, "symmetric-group", True).builder.write()))
    general = c.Runtime(str(lowered(tmp_path / "g", 6, "symmetric-group", False).builder.write()))
    momenta = points(6, 9, seed=96)
    ids = [helicity_id(h) for h in bg.helicity_configurations(6)]
    values = [np.asarray(persisted.evaluate(momenta, helicities=[h])) for h in ids]
    for h, v in zip(ids, values):
        close(v, general.evaluate(momenta, helicities=[h]))
    close(sum(values), general.evaluate(momenta))


@pytest.mark.parametrize("reducer", REDUCERS)
def test_resolved_values_sum_to_the_totals_and_one_helicity_is_persisted(runtimes, reducer):
    runtime = runtimes[reducer, True]
    momenta = points(5, 37, seed=92)
    total = np.asarray(runtime.evaluate(momenta))
    resolved = runtime.evaluate_resolved(momenta)
    close(np.asarray(resolved.values).sum(axis=(1, 2)), total)
    for h in resolved.helicity_ids[:: 7]:
        single = runtime.evaluate_resolved(momenta, helicities=[h])
        assert single.helicity_ids == [h]
        values = np.asarray(single.values)
        assert values.shape == (37, 1, 1)
        close(values[:, 0, 0], runtime.evaluate(momenta, helicities=[h]))
        close(values[:, 0, 0], np.asarray(resolved.values)[:, resolved.helicity_ids.index(h), 0])


def test_the_profile_counts_the_persisted_family(runtimes):
    runtime = runtimes["direct", True]
    momenta = points(5, 130, seed=93)
    h = helicity_id(bg.helicity_configurations(5)[3])
    profile = runtime.profile(momenta, helicities=[h], include_values=True)
    close(profile["values"], runtime.evaluate(momenta, helicities=[h]))
    one = runtime.profile(momenta[:1], helicities=[h])
    assert one["recurrence_union_schedule_execution_count"] == 1
    assert one["recurrence_union_source_row_count"] == 5  # one source selection per leg
    tiles = profile["recurrence_union_schedule_execution_count"]
    assert tiles > 1 and profile["recurrence_schedule_execution_count"] == tiles
    assert profile["recurrence_union_source_row_count"] == 5 * tiles
    for role in ("contribution", "finalization", "closure"):
        assert profile[f"recurrence_{role}_call_count"] == tiles * one[f"recurrence_{role}_call_count"]
        assert profile[f"recurrence_{role}_row_count"] == tiles * one[f"recurrence_{role}_row_count"]
    assert profile["recurrence_momentum_scalar_value_count"] == 130 * one["recurrence_momentum_scalar_value_count"]
    general = runtimes["direct", False].profile(momenta, helicities=[h], include_values=True)
    assert general["recurrence_union_schedule_execution_count"] == 0


def test_tiles_and_parameter_changes(runtimes):
    persisted, general = runtimes["symmetric-group", True], runtimes["symmetric-group", False]
    h = helicity_id(bg.helicity_configurations(5)[5])
    for count in (1, 63, 65, 130):
        batch = points(5, count, seed=94)
        values = np.asarray(persisted.evaluate(batch, helicities=[h]))
        one_by_one = np.array([np.asarray(persisted.evaluate(batch[i:i + 1], helicities=[h]))[0] for i in range(count)])
        close(values, one_by_one, 1e-14)
        close(values, general.evaluate(batch, helicities=[h]))
    batch = points(5, 20, seed=95)
    before = np.asarray(persisted.evaluate(batch, helicities=[h]))
    for runtime in (persisted, general):
        runtime.set_model_parameter("p0", 2 * G)
    try:
        after = np.asarray(persisted.evaluate(batch, helicities=[h]))
        close(after, general.evaluate(batch, helicities=[h]))
        close(after, before * 2 ** 6)  # three-gluon vertices: |M|^2 grows as G^6
    finally:
        for runtime in (persisted, general):
            runtime.set_model_parameter("p0", G)
    close(persisted.evaluate(batch, helicities=[h]), before, 1e-15)


def test_a_companion_of_another_process_is_refused(tmp_path):
    built = lowered(tmp_path / "a", 4, "direct", True)
    built.manifest["helicity_selector_companion"]["plan"]["process_binding"]["process_digest"] = "0" * 64
    built.builder.write_executions()
    with pytest.raises(c.ArtifactError, match="recurrence helicity-selector companion disagrees with the primary process digest"):
        c.Runtime(str(built.builder.write()))
    with pytest.raises(ValueError, match="contracted-colour primary plan"):
        artifact.lowered_artifact(tmp_path / "b", processes.gluons(4), "qcd", companion=True)


def test_the_state_census_describes_the_persisted_family(tmp_path, runtimes):
    assert runtimes["direct", False]._on_the_fly_runtime_state_census_json() is None
    runtime = c.Runtime(str(lowered(tmp_path, 5, "direct", True).builder.write()))

    def census():
        text = runtime._on_the_fly_runtime_state_census_json()
        state = json.loads(text)
        assert text == json.dumps(state, separators=(",", ":"), sort_keys=True)
        return state

    fresh = census()
    assert fresh["kind"] == "corvesta-on-the-fly-runtime-state-census-v1"
    assert fresh["process_id"] == runtime.process_id
    assert (fresh["family_cache_limit"], fresh["family_cache_policy"]) == (1, "last-family-only")
    assert fresh["active_family_union_census"] is None
    assert all(v == 0 for k, v in fresh.items() if k.endswith("_count") and k != "family_cache_limit")

    momenta = points(5, 30, seed=95)
    h = helicity_id(bg.helicity_configurations(5)[3])
    runtime.evaluate(momenta, helicities=[h])
    state = census()
    assert state.keys() == fresh.keys()
    for key in ("process_preparation_count", "retained_family_count", "retained_selection_count",
                "retained_executor_handle_count"):
        assert state[key] == 1, key
    for key in ("pending_family_count", "retained_query_local_trace_count", "retained_embedded_lookup_key_count"):
        assert state[key] == 0, key
    family = state["active_family_union_census"]
    assert family["basis"] == "shared-query-family-union-v1" and family["scope"] == "active-family-union"
    # One query per colour flow of the helicity: (5 - 1)! flows.
    assert family["query_count"] == family["union_amplitude_destination_count"] == 24
    assert state["retained_request_count"] == state["retained_amplitude_destination_count"] == 24
    assert state["semantic_executor_binding_count"] >= 1
    assert family["union_unique_current_count"] >= 5 and family["union_unique_current_component_count"] >= 20
    # The census counts what one tile of the family runs.
    one = runtime.profile(momenta[:1], helicities=[h])
    assert family["union_source_rows"] == one["recurrence_union_source_row_count"] == 5
    assert family["union_source_executor_call_groups"] == 1
    for role in ("contribution", "finalization", "closure"):
        assert family[f"union_{role}_executor_call_groups"] == one[f"recurrence_{role}_call_count"], role
        assert family[f"union_{role}_rows"] == one[f"recurrence_{role}_row_count"], role
    # The general route leaves the family as it was.
    runtime.evaluate(momenta)
    assert census() == state
