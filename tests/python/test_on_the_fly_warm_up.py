"""The warm-up of an on-the-fly runtime pays the lane's one-time costs on one
point: it prepares the process, builds the selection's query family in
chunks on a bounded pool and evaluates the point, telling a Python callback
which stage it is in. What it leaves retained is what a first `evaluate`
would leave, so the next `evaluate` builds nothing and gives the values of a
runtime that never warmed up (the batch road), bit for bit."""

import json
import os
import sys
import threading

import numpy as np
import pytest

from tests.python.test_recurrence_runtime import G, points
from tests.support import on_the_fly_artifact as oa

c = pytest.importorskip("pyvorantel._corvesta")

EVENT_KEYS = ["schema_version", "kind", "stage", "completed", "total", "elapsed_seconds", "current_rss_bytes",
              "peak_rss_bytes", "workers", "message"]
RESULT_KEYS = ["schema_version", "elapsed_seconds", "query_count", "warmed_query_count", "current_rss_bytes",
               "peak_rss_bytes", "already_warm", "first_evaluation_completed"]
STAGES = ["process_preparation", "query_family", "family_finalization", "first_evaluation"]
CANCELLED = "on-the-fly warm-up cancelled by its progress observer"
WRONG_ANSWER = "on-the-fly warm-up progress callback must return bool or None"


def census(runtime) -> dict:
    return json.loads(runtime._on_the_fly_runtime_state_census_json())


@pytest.fixture(scope="module")
def ggg_artifact(tmp_path_factory):
    """g g -> g g g at leading colour: 32 x 24 = 768 queries, far more than
    any worker budget, so the family is built in many chunks."""
    return oa.gg_ggg_artifact(tmp_path_factory.mktemp("gg_ggg")).write()


def fresh(path):
    runtime = c.Runtime(str(path))
    runtime.set_model_parameter("G", G)
    return runtime


@pytest.fixture(scope="module")
def cold(ggg_artifact):
    """Totals and census of a runtime that evaluated without a warm-up."""
    p = points(5, 6, seed=3)
    runtime = fresh(ggg_artifact)
    return p, np.asarray(runtime.evaluate(p)), census(runtime)


class Recorder:
    def __init__(self, answer=lambda event: None):
        self.events, self.threads, self.answer = [], [], answer

    def __call__(self, text):
        assert type(text) is str
        event = json.loads(text)
        assert list(event) == EVENT_KEYS and event["schema_version"] == 1
        self.events.append(event)
        self.threads.append(threading.get_ident())
        return self.answer(event)


def test_events_follow_the_stages_and_the_next_evaluate_builds_nothing(ggg_artifact, cold):
    p, cold_totals, cold_census = cold
    runtime = fresh(ggg_artifact)
    record = Recorder()
    report_text = runtime._on_the_fly_warm_up_f64_json(p[:1], None, None, record, n_cores=2)
    report = json.loads(report_text)
    assert list(report) == RESULT_KEYS
    assert report["query_count"] == report["warmed_query_count"] == 768
    assert report["already_warm"] is False and report["first_evaluation_completed"] is True
    assert report["peak_rss_bytes"] >= report["current_rss_bytes"] > 0

    events = record.events
    # Only the calling thread ever runs Python, whatever the pool's workers do.
    assert set(record.threads) == {threading.get_ident()}
    # Two workers asked for; the pool never takes more than the CPUs this
    # process may run on (one under `taskset -c 0`).
    assert all(e["workers"] == min(2, len(os.sched_getaffinity(0))) for e in events)
    stage_of = [STAGES.index(e["stage"]) for e in events]
    assert stage_of == sorted(stage_of)
    for stage in STAGES:
        kinds = [e["kind"] for e in events if e["stage"] == stage]
        assert kinds[0] == "start" and kinds[-1] == "end" and kinds.count("start") == kinds.count("end") == 1
    updates = [e for e in events if e["kind"] == "update"]
    assert updates and all(e["stage"] == "query_family" for e in updates)
    assert all(b["elapsed_seconds"] - a["elapsed_seconds"] >= 0.25 for a, b in zip(updates, updates[1:]))
    assert [u["completed"] for u in updates] == sorted(u["completed"] for u in updates)
    assert (events[-1]["kind"], events[-1]["stage"], events[-1]["completed"], events[-1]["total"]) == \
        ("end", "first_evaluation", 1, 1)

    warmed = census(runtime)
    assert warmed == cold_census  # the same family, census digest included
    assert np.array_equal(np.asarray(runtime.evaluate(p)), cold_totals)
    assert census(runtime) == warmed

    # A second warm-up finds everything retained.
    again = Recorder()
    second = json.loads(runtime._on_the_fly_warm_up_f64_json(p[:1], progress_callback=again, n_cores=2))
    assert (second["already_warm"], second["warmed_query_count"], second["query_count"]) == (True, 0, 768)
    first = again.events[0]
    assert (first["stage"], first["completed"], first["message"]) == \
        ("process_preparation", 1, "process preparation already retained")
    assert [e["message"] for e in again.events[2:6]] == [
        "query family already retained", "query family reused",
        "family finalization already retained", "family finalization reused"]
    assert census(runtime)["process_preparation_count"] == 1


def stop_at(kind, stage):
    return lambda event: not (event["kind"] == kind and event["stage"] == stage)


@pytest.mark.parametrize("kind, stage", [
    ("start", "process_preparation"),
    ("update", "query_family"),
    ("start", "family_finalization"),
    ("start", "first_evaluation"),
])
def test_false_at_a_cancellable_event_cancels_and_leaves_the_runtime_usable(ggg_artifact, cold, kind, stage):
    p, cold_totals, _ = cold
    runtime = fresh(ggg_artifact)
    record = Recorder(stop_at(kind, stage))
    with pytest.raises(c.EvaluationError, match=f"^{CANCELLED}$"):
        runtime._on_the_fly_warm_up_f64_json(p[:1], progress_callback=record, n_cores=2)
    assert (record.events[-1]["kind"], record.events[-1]["stage"]) == (kind, stage)
    state = census(runtime)
    assert (state["pending_family_count"], state["retained_family_count"], state["retained_selection_count"]) == \
        (0, 0, 0)
    assert np.array_equal(np.asarray(runtime.evaluate(p)), cold_totals)


@pytest.mark.parametrize("answer", [True, None])
def test_true_and_none_go_on_and_false_at_the_last_event_is_ignored(ggg_artifact, answer):
    runtime = fresh(ggg_artifact)
    p = points(5, 1, seed=5)
    record = Recorder(lambda event: False if event["stage"] == "first_evaluation" and event["kind"] == "end"
                      else answer)
    report = json.loads(runtime._on_the_fly_warm_up_f64_json(p, progress_callback=record, n_cores=3))
    assert report["first_evaluation_completed"] is True
    assert census(runtime)["retained_selection_count"] == 1


@pytest.mark.parametrize("returned", [1, np.bool_(True), "yes"])
def test_another_answer_type_raises_type_error(ggg_artifact, returned):
    runtime = fresh(ggg_artifact)
    with pytest.raises(TypeError, match=f"^{WRONG_ANSWER}$"):
        runtime._on_the_fly_warm_up_f64_json(points(5, 1, seed=5), progress_callback=lambda text: returned)


def test_a_raised_exception_is_raised_as_it_is_and_at_the_last_event_only_reported(ggg_artifact, monkeypatch):
    runtime = fresh(ggg_artifact)
    p = points(5, 1, seed=5)
    raised = KeyError("mine")

    def first(text):
        raise raised

    with pytest.raises(KeyError) as caught:
        runtime._on_the_fly_warm_up_f64_json(p, progress_callback=first)
    assert caught.value is raised

    hooked = []
    monkeypatch.setattr(sys, "unraisablehook", hooked.append)

    def last(text):
        event = json.loads(text)
        if (event["kind"], event["stage"]) == ("end", "first_evaluation"):
            raise raised

    assert json.loads(runtime._on_the_fly_warm_up_f64_json(p, progress_callback=last))["already_warm"] is False
    assert len(hooked) == 1 and hooked[0].exc_value is raised


def test_the_callback_cannot_use_its_runtime(ggg_artifact):
    runtime = fresh(ggg_artifact)
    with pytest.raises(Exception) as caught:
        runtime._on_the_fly_warm_up_f64_json(points(5, 1, seed=5),
                                             progress_callback=lambda text: runtime.metadata_json())
    assert "borrow" in str(caught.value) or "already" in str(caught.value)


@pytest.mark.parametrize("n_cores, error", [
    (True, TypeError), (2.0, TypeError), ("2", TypeError), (np.int64(2), TypeError),
    (0, ValueError), (-3, ValueError), (2**64, ValueError),
])
def test_n_cores_must_be_a_positive_int(ggg_artifact, n_cores, error):
    runtime = fresh(ggg_artifact)
    text = ("n_cores must be a positive integer or None" if error is TypeError
            else "n_cores must be a positive integer fitting the platform's usize")
    with pytest.raises(error, match=f"^{text}$"):
        runtime._on_the_fly_warm_up_f64_json(points(5, 1, seed=5), n_cores=n_cores)
    assert census(runtime)["process_preparation_count"] == 0


def test_argument_checks_run_in_order(ggg_artifact):
    runtime = fresh(ggg_artifact)
    with pytest.raises(ValueError, match=r"^on-the-fly warm_up requires exactly one phase-space point, received 2$"):
        runtime._on_the_fly_warm_up_f64_json(points(5, 2, seed=5), progress_callback=5)
    with pytest.raises(TypeError, match="^on-the-fly warm_up progress_callback must be callable or None$"):
        runtime._on_the_fly_warm_up_f64_json(points(5, 1, seed=5), progress_callback=5)
    assert census(runtime)["process_preparation_count"] == 0


def test_without_a_callback_no_memory_is_sampled_and_a_selection_is_warmed(tmp_path):
    built = oa.ee_mumu_artifact(tmp_path / "ee")
    runtime = c.Runtime(str(built.write()))
    helicities = [h["id"] for h in json.loads(runtime.physics_json())["helicities"]][:3]
    p = points(4, 4, seed=11)
    report = json.loads(runtime._on_the_fly_warm_up_f64_json(p[:1], helicities))
    assert report["current_rss_bytes"] is None and report["peak_rss_bytes"] is None
    assert report["query_count"] == report["warmed_query_count"] == 3
    warmed = census(runtime)
    runtime.evaluate(p, helicities=helicities)
    assert census(runtime) == warmed


def test_contracted_colour_warms_up_and_refuses_colour_ids(tmp_path):
    path = oa.gg_gg_artifact(tmp_path / "full", "full").write()
    p = points(4, 5, seed=13)
    cold_runtime = fresh(path)
    cold_totals = np.asarray(cold_runtime.evaluate(p))
    runtime = fresh(path)
    with pytest.raises(c.SelectorError, match="^on-the-fly contracted color does not expose a color selector$"):
        runtime._on_the_fly_warm_up_f64_json(p[:1], None, ["flow:1,2,3,4"])
    assert census(runtime)["process_preparation_count"] == 1  # the refusal comes after the preparation
    report = json.loads(runtime._on_the_fly_warm_up_f64_json(p[:1], progress_callback=Recorder()))
    assert report["query_count"] == 16 * 6
    warmed = census(runtime)
    assert warmed == census(cold_runtime)
    assert np.array_equal(np.asarray(runtime.evaluate(p)), cold_totals)
    assert census(runtime) == warmed
