"""The compiled-lane execution manifest ("pyvorantel-runtime-execution",
schema 3) against its reader and the generic-DAG validation: the golden
manifest of tests/support/compiled_manifest.py reads in both JSON forms and
validates, and tables of single changes to it are refused with exactly the
text, kind and position of the first check that the change breaks, in the
validation's order. Reader faults carry the line and column of the JSON
token where they were found, computed here from the text Python wrote."""

import copy
import json
import os
import subprocess
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT))

from tests.support import compiled_manifest as cm  # noqa: E402

BUILD = os.environ.get("CORVESTA_BUILD_DIR")
PROBE = Path(BUILD, "tests", "core", "engine", "validation", "compiled_manifest_probe") if BUILD else None

pytestmark = pytest.mark.skipif(PROBE is None or not PROBE.exists(), reason="compiled_manifest_probe not built")

REGENERATE = "; regenerate the artifact with pyVoranTel 0.1.0 or newer"


def run(tmp_path, text, command="validate"):
    path = tmp_path / "execution.json"
    path.write_text(text if isinstance(text, str) else json.dumps(text))
    out = subprocess.run([str(PROBE), command, str(path)], check=True, capture_output=True, text=True).stdout
    return json.loads(out)


def golden():
    return cm.ee_mumu_execution()


def plan(m):
    return m["runtime_schema"]


def set_summary(m, key, value):
    """A DAG-summary count changed together with the census that repeats it."""
    m["dag_summary"][key] = value
    m["materialization_census"]["final"][key] = value
    m["materialization_census"]["peak"][key] = value


def evaluators(m):
    return m["compiled"]["stage_evaluators"]


def test_golden_manifest_reads_and_validates(tmp_path):
    report = run(tmp_path, golden())
    assert report["ok"], report
    assert report["manifest"] == golden()


def test_array_form_reads_like_the_object(tmp_path):
    assert run(tmp_path, cm.positional_form(golden()))["manifest"] == golden()


def test_absent_optional_members_take_their_absent_values(tmp_path):
    m = golden()
    for key in ("required_runtime_capabilities", "color_contraction_payload", "physics_reduction",
                "helicity_sum_execution", "helicity_selector_executions", "color_selector_executions"):
        del m[key]
    for key in ("model", "model_parameters", "normalization", "helicity_recurrence"):
        del plan(m)[key]
    for key in ("runtime_unavailable_message", "lc_topology_replay", "color_topology_replay", "helicity_recurrence",
                "model_parameter_evaluator", "momentum_slot_ids"):
        del m["compiled"][key]
    back = run(tmp_path, m, "read")["manifest"]
    assert back["required_runtime_capabilities"] == [] and back["helicity_selector_executions"] == []
    assert back["helicity_sum_execution"] is None and back["physics_reduction"] is None
    assert plan(back)["model"] is None and plan(back)["model_parameters"] == [] and plan(back)["normalization"] is None
    assert back["compiled"]["momentum_slot_ids"] is None


def test_defaults_of_the_plan_records(tmp_path):
    m = golden()
    plan(m)["normalization"] = {}
    plan(m)["model"] = {}
    back = plan(run(tmp_path, m, "read")["manifest"])
    assert back["normalization"] == {"color_factor": 1.0, "global_coupling_factor": 1.0, "average_factor": 1.0,
                                     "identical_factor": 1.0, "qcd_coupling_power": 0, "electroweak_coupling_power": 0}
    assert back["model"] == {"particles": []}
    plan(m)["normalization"] = {"color_factor": 3}
    assert plan(run(tmp_path, m, "read")["manifest"])["normalization"]["color_factor"] == 3.0


def test_census_keys_written_twice_keep_the_last_value(tmp_path):
    text = json.dumps(golden()).replace('"final": {', '"final": {"source_count": 99, ', 1)
    report = run(tmp_path, text)
    assert report["ok"], report
    assert report["manifest"]["materialization_census"]["final"]["source_count"] == 8


def test_helicity_recurrence_records_read_in_both_forms(tmp_path):
    m = golden()
    m["compiled"]["helicity_recurrence"] = cm.helicity_recurrence(materialized=True)
    back = run(tmp_path, m, "read")["manifest"]["compiled"]["helicity_recurrence"]
    assert back == cm.helicity_recurrence(materialized=True)
    positional = cm.positional_form(golden())
    positional[7][5] = cm.positional_form(cm.helicity_recurrence(materialized=True))
    assert run(tmp_path, positional, "read")["manifest"]["compiled"]["helicity_recurrence"] == back
    # The object form of the strategy and of the schedule mode.
    m["compiled"]["helicity_recurrence"]["materialization"]["strategy"] = {"retained-proof-graph": None}
    m["helicity_selector_executions"] = [{"selector_domain_ids": [0], "schedule_mode": {"nested-runtime": None},
                                         "execution": golden()}]
    back = run(tmp_path, m, "read")["manifest"]
    assert back["compiled"]["helicity_recurrence"]["materialization"]["strategy"] == "retained-proof-graph"
    assert back["helicity_selector_executions"][0]["schedule_mode"] == "nested-runtime"
    del m["helicity_selector_executions"][0]["schedule_mode"]
    assert run(tmp_path, m, "read")["manifest"]["helicity_selector_executions"][0]["schedule_mode"] == "parent-closure"


# ---------------------------------------------------------------------------
# Reader faults: (mutation giving the text, message, the text the column is
# measured to the end of, or None for the end of the text).

MANIFEST_KEYS = ("`schema_version`, `kind`, `required_runtime_capabilities`, `process`, `key`, `color_accuracy`, "
                 "`external_pdg_order`, `compiled`, `dag_summary`, `materialization_census`, `runtime_schema`, "
                 "`color_contraction_payload`, `physics_reduction`, `helicity_sum_execution`, "
                 "`helicity_selector_executions`, `color_selector_executions`")
SET_KEYS = ("`kind`, `runtime_available`, `runtime_unavailable_message`, `lc_topology_replay`, "
            "`color_topology_replay`, `helicity_recurrence`, `model_parameter_evaluator`, `stage_evaluators`, "
            "`momentum_slot_ids`")


def _dumps_with(m, path, value):
    target = m
    for key in path[:-1]:
        target = target[key]
    target[path[-1]] = value
    return json.dumps(m)


def _replace_first(old, new):
    def make():
        text = json.dumps(golden())
        assert old in text
        return text.replace(old, new, 1), new
    return make


def _member(path, value, anchor=None):
    """The member at `path` set to `value`; the column is the end of the
    member's text (`anchor`, default its key and value)."""
    def make():
        text = _dumps_with(golden(), path, value)
        return text, anchor if anchor is not None else f'"{path[-1]}": {json.dumps(value)}'
    return make


def _without(path):
    """The member at `path` removed: the column is the closing brace of its record."""
    def make():
        m = golden()
        target = m
        for key in path[:-1]:
            target = target[key]
        del target[path[-1]]
        record = json.dumps(target)
        return json.dumps(m), record
    return make


def _text(text_fn, anchor=None):
    def make():
        text = text_fn()
        return text, anchor
    return make


def _positional(path, length):
    """The record at `path` in array form, cut to `length` values."""
    def make():
        m = golden()
        target = m
        for key in path[:-1]:
            target = target[key]
        record = cm.positional_form(target[path[-1]])[:length]
        target[path[-1]] = record
        return json.dumps(m), json.dumps(record)
    return make


def _whole_positional(length):
    def make():
        record = cm.positional_form(golden())[:length]
        return json.dumps(record), None
    return make


def _in_recurrence(mutate, anchor_fn=None):
    """A helicity recurrence record on the evaluator set, changed by `mutate`."""
    def make():
        m = golden()
        record = cm.helicity_recurrence(materialized=True)
        anchor = mutate(record)
        m["compiled"]["helicity_recurrence"] = record
        return json.dumps(m), anchor
    return make


def _recurrence_edit(path, value):
    def mutate(record):
        target = record
        for key in path[:-1]:
            target = target[key]
        target[path[-1]] = value
        return f'"{path[-1]}": {json.dumps(value)}'
    return mutate


def _recurrence_drop(path):
    def mutate(record):
        target = record
        for key in path[:-1]:
            target = target[key]
        del target[path[-1]]
        return json.dumps(target)
    return mutate


def _recurrence_positional(path, length):
    def mutate(record):
        target = record
        for key in path[:-1]:
            target = target[key]
        cut = cm.positional_form(target[path[-1]])[:length]
        target[path[-1]] = cut
        return json.dumps(cut)
    return mutate


READER_CASES = [
    pytest.param(_replace_first('{"schema_version": 3', '{"Kind": null, "schema_version": 3'),
                 f"unknown field `Kind`, expected one of {MANIFEST_KEYS}", '{"Kind"', id="manifest-unknown-key"),
    pytest.param(_replace_first('"key": "ee_mumu"', '"key": "ee_mumu", "key"'), "duplicate field `key`",
                 '"key": "ee_mumu", "key"', id="manifest-duplicate-key"),
    pytest.param(_without(["runtime_schema"]), "missing field `runtime_schema`", None, id="manifest-missing"),
    pytest.param(_member(["schema_version"], 3.0), "invalid type: floating point `3.0`, expected u32", '3.0',
                 id="schema-version-fraction"),
    pytest.param(_member(["schema_version"], -1), "invalid value: integer `-1`, expected u32", '-1',
                 id="schema-version-negative"),
    pytest.param(_member(["schema_version"], 4294967296),
                 "invalid value: integer `4294967296`, expected u32", '4294967296', id="schema-version-wide"),
    pytest.param(_member(["external_pdg_order"], [-11, 2147483648, -13, 13]),
                 "invalid value: integer `2147483648`, expected i32", '[-11, 2147483648', id="pdg-wide"),
    pytest.param(_member(["required_runtime_capabilities"], None),
                 "invalid type: null, expected a sequence", '"required_runtime_capabilities": null',
                 id="capabilities-null"),
    pytest.param(_member(["helicity_selector_executions"], None),
                 "invalid type: null, expected a sequence", '"helicity_selector_executions": null',
                 id="selectors-null"),
    pytest.param(_member(["dag_summary"], None), "invalid type: null, expected struct ExecutionSummary",
                 '"dag_summary": null', id="summary-null"),
    pytest.param(_without(["dag_summary", "truncated"]), "missing field `truncated`", None, id="summary-missing"),
    pytest.param(_without(["materialization_census", "final_equals_peak"]), "missing field `final_equals_peak`",
                 None, id="census-missing"),
    pytest.param(_member(["materialization_census", "final", "source_count"], 1.5),
                 "invalid type: floating point `1.5`, expected u64", '"source_count": 1.5', id="census-count-type"),
    pytest.param(_member(["color_contraction_payload"], {"path": "p", "digest": "d"}),
                 "unknown field `digest`, expected `path`", '"digest"', id="payload-unknown-key"),
    pytest.param(_member(["color_selector_executions"], [[1]]),
                 "invalid length 1, expected struct ColorSelectorExecutionManifest with 2 elements", '[[1]',
                 id="color-selector-short"),
    pytest.param(_member(["color_selector_executions"], [{"materialized_sector_id": -1}]),
                 "missing field `execution`", '{"materialized_sector_id": -1}', id="color-selector-missing"),
    pytest.param(_member(["helicity_selector_executions"], [{"selector_domain_ids": [-1]}]),
                 "invalid value: integer `-1`, expected usize", '"selector_domain_ids": [-1', id="helicity-selector-domain"),
    pytest.param(_member(["helicity_selector_executions"], [{"selector_domain_ids": [], "schedule_mode": "Nested"}]),
                 "unknown variant `Nested`, expected `parent-closure` or `nested-runtime`", '"Nested"',
                 id="schedule-mode-unknown"),
    pytest.param(_whole_positional(10), "invalid length 10, expected struct ExecutionManifest with 16 elements",
                 None, id="manifest-array-10"),
    pytest.param(_positional(["runtime_schema"], 14), "invalid length 14, expected struct ExecutionPlan with 16 elements",
                 None, id="plan-array-14"),
    pytest.param(_positional(["runtime_schema"], 6), "invalid length 8, expected struct ExecutionPlan with 16 elements",
                 None, id="plan-array-6"),
    pytest.param(_positional(["compiled"], 5),
                 "invalid length 7, expected struct EvaluatorSetManifestWire with 9 elements", None, id="set-array-5"),
    pytest.param(_positional(["compiled"], 2),
                 "invalid length 2, expected struct EvaluatorSetManifestWire with 9 elements", None, id="set-array-2"),
    pytest.param(_member(["runtime_schema", "model_parameters"], None), "invalid type: null, expected a sequence",
                 '"model_parameters": null', id="plan-parameters-null"),
    pytest.param(_member(["runtime_schema", "normalization"], {"qcd_coupling_power": 2.0}),
                 "invalid type: floating point `2.0`, expected usize", '2.0', id="coupling-power-fraction"),
    pytest.param(_member(["runtime_schema", "normalization"], {"qcd_coupling_power": -1}),
                 "invalid value: integer `-1`, expected usize", '"qcd_coupling_power": -1', id="coupling-power-negative"),
    pytest.param(_replace_first('"stages": [{"stage_index": 1', '"stages": [], "stages": [{"stage_index": 1'),
                 "duplicate field `stages`", '"stages": [], "stages"', id="plan-duplicate-stages"),
    pytest.param(_member(["compiled", "runtime_available"], "true"),
                 'invalid type: string "true", expected a boolean', '"runtime_available": "true"',
                 id="set-available-string"),
    pytest.param(_member(["compiled", "momentum_slot_ids"], [0, 1.5]),
                 "invalid type: floating point `1.5`, expected usize", '1.5', id="set-slot-fraction"),
    pytest.param(_replace_first('"kind": "generic-dag-stage-blueprint"', '"kind": "generic-dag-stage-blueprint", "Kind": 0'),
                 f"unknown field `Kind`, expected one of {SET_KEYS}", '"Kind"', id="set-unknown-key"),
    pytest.param(_in_recurrence(_recurrence_drop(["kind"])), "missing field `kind`", None,
                 id="recurrence-missing-kind"),
    pytest.param(_in_recurrence(_recurrence_positional(["selector_domains", 0, "source_states", 0], 1)),
                 "invalid length 1, expected struct HelicitySelectorSourceStateManifest with 2 elements", None,
                 id="recurrence-source-state-short"),
    pytest.param(_in_recurrence(_recurrence_edit(["recurrence_classes", 0, "members", 0, "factor"], [1])),
                 "invalid length 1, expected an array of length 2", '"factor": [1]', id="recurrence-factor-short"),
    pytest.param(_in_recurrence(_recurrence_edit(["source_state_mappings", 0, "spin_state"], 1.5)),
                 "data did not match any variant of untagged enum GenericSourceSpinStateManifest", None,
                 id="recurrence-spin-state"),
    pytest.param(_in_recurrence(_recurrence_drop(["recurrence_classes", 0, "proof", "digest"])),
                 "missing field `digest`", None, id="proof-missing-digest"),
    pytest.param(_in_recurrence(_recurrence_edit(["proof_counts", "residual_current_count"], -1)),
                 "invalid value: integer `-1`, expected usize", '"residual_current_count": -1',
                 id="proof-count-negative"),
    pytest.param(_in_recurrence(_recurrence_edit(["materialization", "strategy"], "Quotient")),
                 "unknown variant `Quotient`, expected `quotient` or `retained-proof-graph`", '"Quotient"',
                 id="strategy-unknown"),
    pytest.param(_in_recurrence(_recurrence_edit(["materialization", "source_routes", 0, "helicity"], 2147483648)),
                 "invalid value: integer `2147483648`, expected i32", '"helicity": 2147483648', id="route-helicity-wide"),
    pytest.param(_in_recurrence(_recurrence_positional(["materialization"], 2)),
                 "invalid length 3, expected struct HelicityRecurrenceMaterializationManifest with 11 elements", None,
                 id="materialization-array-2"),
    pytest.param(_in_recurrence(_recurrence_positional(["amplitude_classes"], 0)), None, None,
                 id="recurrence-empty-list-reads"),
]


def _column(text, anchor):
    """The reader's column: the byte offset just after the anchor's first
    occurrence (the whole text when there is no anchor), on line 1."""
    if anchor is None:
        return len(text)
    return text.index(anchor) + len(anchor)


@pytest.mark.parametrize("make, message, anchor", READER_CASES)
def test_reader_faults(tmp_path, make, message, anchor):
    """`anchor` names the token where the fault is found; without one, the
    mutation tells (the record whose closing brace or bracket ends it)."""
    text, made_anchor = make()
    anchor = anchor if anchor is not None else made_anchor
    report = run(tmp_path, text, "read")
    if message is None:
        assert report["ok"], report
        return
    assert report["ok"] is False and report["stage"] == "read", report
    assert report["message"] == message
    assert report["line"] == 1
    expected_column = _column(text, anchor)
    # A missing member is found at the closing brace of its record, which
    # ends the anchor; every other fault at the end of the offending token.
    assert report["column"] == expected_column, (report, text[max(0, report["column"] - 40):report["column"]])


def test_text_after_the_manifest_is_left_to_the_document_reader(tmp_path):
    report = run(tmp_path, json.dumps(golden()) + " x", "read")
    assert report["message"] == "trailing characters"


def test_nesting_beyond_the_budget_is_refused(tmp_path):
    report = run(tmp_path, '{"helicity_sum_execution":' * 200, "read")
    assert report["message"] == "recursion limit exceeded"
