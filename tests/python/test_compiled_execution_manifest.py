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
from pathlib import Path

import pytest

from tests.support import compiled_manifest as cm
from tests.support import probe_io

BUILD = os.environ.get("CORVESTA_BUILD_DIR")
PROBE = Path(BUILD, "tests", "core", "engine", "validation", "compiled_manifest_probe") if BUILD else None

pytestmark = pytest.mark.skipif(PROBE is None or not PROBE.exists(), reason="compiled_manifest_probe not built")

REGENERATE = "; regenerate the artifact with pyVoranTel 0.1.0 or newer"


def run(tmp_path, text, command="validate"):
    path = tmp_path / "execution.json"
    path.write_text(text if isinstance(text, str) else json.dumps(text))
    done = probe_io.session(PROBE).run([command, path], timeout=60)
    assert done.returncode == 0, done.stdout + done.stderr
    return json.loads(done.stdout)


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


def test_a_run_in_the_session_is_the_run_alone(tmp_path):
    """The worker's probe session (probe_io.session) gives every run the
    exit status and output of that run alone: nothing a run leaves in the
    probe changes the next, a refused one between included."""
    broken = golden()
    broken["dag_summary"]["source_count"] = 7
    runs = [("validate", golden()), ("read", json.dumps(golden()) + " x"), ("validate", broken),
            ("arena", golden()), ("contract", cm.positional_form(golden())), ("validate", None)]
    for i, (command, text) in enumerate(runs):
        path = tmp_path / f"execution-{i}.json"  # none for the last run: an empty document
        if text is not None:
            path.write_text(text if isinstance(text, str) else json.dumps(text))
        served = probe_io.session(PROBE).run([command, path], timeout=60)
        alone = subprocess.run([str(PROBE), command, str(path)], capture_output=True, text=True, timeout=60)
        assert (served.returncode, served.stdout, served.stderr) == (alone.returncode, alone.stdout, alone.stderr), i


def test_golden_manifest_reads_and_validates(tmp_path):
    report = run(tmp_path, golden())
    assert report["ok"], report
    assert report["manifest"] == golden()


def test_gluon_golden_manifest_reads_and_validates(tmp_path):
    manifest = cm.gg_gg_execution()
    report = run(tmp_path, manifest)
    assert report["ok"], report
    assert report["manifest"] == manifest
    assert run(tmp_path, cm.positional_form(manifest))["manifest"] == manifest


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


def _seventeen_values():
    """The array form with one value too many: refused at the first byte of
    that value (the opening bracket of the trailing empty list)."""
    text = json.dumps(cm.positional_form(golden()) + [[]])
    return text, text[:-2]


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
    pytest.param(_seventeen_values, "trailing characters", None, id="manifest-array-17"),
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


# ---------------------------------------------------------------------------
# Validation: (change to the golden manifest, kind, message). Indices name
# the golden plan: sources 0-7 (leg l, helicity h at 2(l-1) + (h > 0)),
# photons 8-11, muon currents 12-19; value slots likewise; interactions 0-3
# in stage 1 and 4-11 in stage 2; roots 0-15.

def _set(*path_value):
    *path, value = path_value

    def mutate(m):
        target = m
        for key in path[:-1]:
            target = target[key]
        target[path[-1]] = value
    return mutate


def _apply(*mutations):
    def mutate(m):
        for f in mutations:
            f(m)
    return mutate


def _schema(*path_value):
    return _set("runtime_schema", *path_value)


def _summary(key, value):
    return lambda m: set_summary(m, key, value)


def _first_interaction(*path_value):
    return _schema("stages", 0, "interactions", 0, *path_value)


def _root(i, *path_value):
    return _schema("amplitude_stage", "roots", i, *path_value)


def _value_slot(i, *path_value):
    return _schema("value_storage", "value_slots", i, *path_value)


def _current_slot(i, *path_value):
    return _schema("current_storage", "current_slots", i, *path_value)


def _source(i, *path_value):
    return _schema("source_fill", "sources", i, *path_value)


def _stage_evaluator(k, *path_value):
    return _set("compiled", "stage_evaluators", "stages", k, *path_value)


def _stage_local(*mutations):
    """The golden manifest in the stage-local layout (each stage reads its own
    local input vector), then the changes."""
    def mutate(m):
        local = cm.plane_arena_execution(m)
        m.clear()
        m.update(local)
        for f in mutations:
            f(m)
    return mutate


def _local_input(k, key, value):
    return _stage_evaluator(1, "input_components", k, key, value)


def _drop_last_local_input(m):
    evaluators(m)["stages"][1]["input_components"].pop()


def _relabel(m):
    for i, label in enumerate([1, 2, 4, 3]):
        plan(m)["external_particles"][i]["label"] = label


def _drop_last_momentum_slot(m):
    plan(m)["momentum_slots"].pop()


def _compact_first_stage(ids):
    def mutate(m):
        stage = plan(m)["stages"][0]
        stage["interactions_compacted"] = True
        stage["interaction_ids"] = ids
        stage["interactions"] = []
    return mutate


def _nested(key, make):
    def mutate(m):
        m[key] = make()
    return mutate


def _sum_with(**members):
    def make():
        nested = golden()
        nested.update(members)
        return nested
    return make


def _selector(domains, mode=None, **members):
    record = {"selector_domain_ids": domains, "execution": None}
    if mode is not None:
        record["schedule_mode"] = mode

    def make():
        r = dict(record)
        r["execution"] = _sum_with(**members)()
        return r
    return make


def _materialized():
    nested = golden()
    plan(nested)["helicity_recurrence"] = cm.helicity_recurrence(materialized=True)
    return nested


def _with_payload(path, **members):
    def mutate(m):
        m["color_contraction_payload"] = {"path": path}
        m.update(members)
    return mutate


A, C, I = "Artifact", "Compatibility", "Integrity"

VALIDATION_CASES = [
    # the manifest, its plan and its evaluator set
    pytest.param(_set("schema_version", 2), C,
                 "unsupported execution manifest kind pyvorantel-runtime-execution schema 2" + REGENERATE,
                 id="manifest-schema"),
    pytest.param(_apply(_set("schema_version", 2), _schema("kind", "other")), C,
                 "unsupported execution manifest kind pyvorantel-runtime-execution schema 2" + REGENERATE,
                 id="manifest-before-plan"),
    pytest.param(_schema("kind", "pyvorantel-runtime-execution"), C,
                 "unsupported execution-plan kind pyvorantel-runtime-execution schema 3" + REGENERATE, id="plan-kind"),
    pytest.param(_schema("process_key", "ee_mumu_2"), A, "generic runtime schema process identity does not match manifest",
                 id="plan-identity"),
    pytest.param(_set("compiled", "kind", "generic-dag"), A,
                 "schema-v3 execution manifests require a generic-dag-stage-blueprint", id="set-kind"),
    pytest.param(_set("compiled", "stage_evaluators", None), A,
                 "schema-v3 execution manifest has no serialized stage evaluators; regenerate the artifact",
                 id="set-no-stage-evaluators"),
    pytest.param(_set("compiled", "runtime_available", False), A,
                 "schema-v3 execution manifest has no serialized stage evaluators; regenerate the artifact",
                 id="set-unavailable"),
    pytest.param(_set("dag_summary", "truncated", True), A,
                 "generic DAG schema-v3 artifact was truncated during current construction", id="summary-truncated"),
    pytest.param(_summary("interaction_evaluation_count", 13), I,
                 "generic DAG interaction-evaluation count exceeds its interaction count", id="summary-evaluations"),
    pytest.param(_set("materialization_census", "abi", "v0"), C,
                 "compiled materialization census ABI or basis is unsupported", id="census-abi"),
    pytest.param(_set("materialization_census", "final", "extra", 0), I,
                 "compiled materialization census disagrees with the persisted DAG", id="census-extra-key"),
    pytest.param(_set("materialization_census", "final_equals_peak", False), I,
                 "compiled materialization census disagrees with the persisted DAG", id="census-flag"),
    pytest.param(_set("materialization_census", "peak", "source_count", 9), I,
                 "compiled materialization census disagrees with the persisted DAG", id="census-peak"),
    # external particles
    pytest.param(_set("external_pdg_order", [-11, 11, -13]), A,
                 "generic runtime schema external particle count does not match external_pdg_order",
                 id="particle-count"),
    pytest.param(_set("external_pdg_order", [-11, 11, -13, 14]), A, "generic external particle metadata mismatch at index 3",
                 id="particle-pdg"),
    pytest.param(_relabel, A, "generic external particle labels must be contiguous; got 4 at index 2", id="particle-labels"),
    pytest.param(_schema("external_particles", 1, "role", "incoming"), A,
                 "generic external particle 1 has invalid role or outgoing PDG", id="particle-role"),
    # runtime schema
    pytest.param(_schema("parameter_layout", "momentum_components_real", False), A,
                 "generic runtime schema requires complex source components and real momenta", id="layout-real"),
    pytest.param(_schema("parameter_layout", "parameter_count_if_flattened", 58), A,
                 "generic runtime schema flattened parameter count is inconsistent", id="layout-flattened"),
    pytest.param(_drop_last_momentum_slot, A,
                 "generic runtime schema momentum parameter count does not match momentum slots", id="layout-momenta"),
    pytest.param(_schema("parameter_layout", "real_valued_inputs", list(range(33, 58))), A,
                 "generic runtime schema real-valued input indices are inconsistent", id="layout-real-inputs"),
    pytest.param(_schema("model_parameters", []), A, "generic runtime schema model-parameter count is inconsistent",
                 id="layout-model-count"),
    pytest.param(_schema("model_parameters", 0, "runtime_name", "ee"), A,
                 "generic runtime schema contains invalid model-parameter metadata", id="model-parameter-half-complex"),
    pytest.param(_schema("model_parameters", 0, "parameter_index", 1), A,
                 "generic runtime schema contains invalid model-parameter metadata", id="model-parameter-index"),
    # current storage
    pytest.param(_schema("current_storage", "number_type", "real"), A, "generic current storage must use complex number type",
                 id="current-number-type"),
    pytest.param(_summary("current_count", 21), A, "generic current slot count does not match DAG summary",
                 id="current-count"),
    pytest.param(_current_slot(3, "current_id", 4), A, "generic current slot id mismatch at index 3", id="current-id"),
    pytest.param(_current_slot(3, "component_stop", 17), A, "generic current slot 3 has inconsistent component range",
                 id="current-range"),
    pytest.param(_current_slot(3, "external_mask", 0), A, "generic current slot 3 has invalid physics identity",
                 id="current-identity"),
    pytest.param(_current_slot(3, "chirality", 2), A, "generic current slot 3 has invalid quantum-flow metadata",
                 id="current-chirality"),
    pytest.param(_current_slot(3, "helicity_ancestry", "0x00"), A, "generic current slot 3 is missing current-index metadata",
                 id="current-ancestry"),
    pytest.param(_current_slot(3, "flavour_flow", []), A, "generic current slot 3 has invalid quantum-flow metadata",
                 id="current-flavour"),
    pytest.param(_current_slot(3, "spin_state", None), A, "generic current slot 3 has invalid spin/auxiliary metadata",
                 id="current-spin"),
    pytest.param(_apply(_current_slot(3, "spin_state", None), _current_slot(3, "external_labels", []),
                        _schema("current_storage", "metadata_compacted", True)), A,
                 "generic value slot 3 does not preserve its current identity", id="current-compacted-skips-metadata"),
    pytest.param(_schema("current_storage", "component_count", 81), A, "generic current storage component_count is inconsistent",
                 id="current-component-count"),
    # value storage and propagators
    pytest.param(_schema("value_storage", "number_type", "real"), A, "generic value storage must use complex number type",
                 id="value-number-type"),
    pytest.param(_schema("parameter_layout", "value_component_count", 84), A,
                 "generic value component count does not match parameter layout", id="value-layout"),
    pytest.param(_value_slot(9, "component_start", 37), A, "generic value slot 9 has inconsistent component range",
                 id="value-range"),
    pytest.param(_value_slot(9, "current_id", 20), A, "generic value slot 9 references missing current 20", id="value-current"),
    pytest.param(_value_slot(9, "is_source", True), A, "generic value slot 9 does not match its current slot",
                 id="value-is-source"),
    pytest.param(_value_slot(9, "momentum_mask", 4), A, "generic value slot 9 does not preserve its current identity",
                 id="value-identity"),
    pytest.param(_value_slot(9, "propagator", "backend", ""), A, "generic value slot 9 has inconsistent propagator identity",
                 id="propagator-identity"),
    pytest.param(_value_slot(9, "propagator", "identity", "orientation", "particle"), A,
                 "generic value slot 9 has inconsistent propagator orientation", id="propagator-orientation"),
    pytest.param(_value_slot(9, "propagator", "numerator", ""), A, "generic value slot 9 has empty propagator metadata",
                 id="propagator-empty"),
    pytest.param(_value_slot(9, "propagator", "kind", "scalar"), A,
                 "generic value slot 9 propagator dimension does not match its current", id="propagator-dimension"),
    pytest.param(_value_slot(9, "propagator", "full_tensor_network_ready", False), A,
                 "generic value slot 9 has an incomplete propagator contract", id="propagator-contract"),
    pytest.param(_value_slot(2, "propagator", "gauge", "feynman"), A, "generic value slot 2 has an invalid identity propagator",
                 id="propagator-identity-gauge"),
    pytest.param(_value_slot(12, "propagator", "gauge", "feynman"), A,
                 "generic value slot 12 has an invalid standard propagator", id="propagator-standard"),
    pytest.param(_value_slot(9, "propagator", "gauge", "de-donder"), A, "generic value slot 9 has an invalid vector propagator",
                 id="propagator-vector"),
    pytest.param(_value_slot(9, "propagator", "mass_class", "not-applicable"), A,
                 "generic value slot 9 has an invalid propagator mass class", id="propagator-mass-class"),
    pytest.param(_value_slot(9, "propagator", "goldstone_policy", "absorbed"), A,
                 "generic value slot 9 has an invalid Goldstone policy", id="propagator-goldstone"),
    pytest.param(_value_slot(9, "propagator", "goldstone_policy", "model-supplied"), A,
                 "generic value slot 9 has an invalid model-supplied Goldstone policy", id="propagator-model-goldstone"),
    pytest.param(_value_slot(9, "variant", "Propagated"), A, "generic value slot 9 has unsupported variant Propagated",
                 id="value-variant"),
    pytest.param(_value_slot(9, "applies_propagator", False), A, "generic propagated value slot 9 is inconsistent",
                 id="value-propagated"),
    pytest.param(_schema("value_storage", "component_count", 76), A, "generic value component count does not match parameter layout",
                 id="value-component-count-layout-first"),
    pytest.param(_schema("value_storage", "value_slots", []), A, "generic value storage has no value slots",
                 id="value-no-slots"),
    pytest.param(_value_slot(9, "variant", "unpropagated"), A, "generic unpropagated value slot 9 is inconsistent",
                 id="value-unpropagated"),
    pytest.param(_apply(_schema("value_storage", "component_count", 84), _schema("parameter_layout", "value_component_count", 84)),
                 A, "generic value storage component_count is inconsistent", id="value-component-count-slots"),
    pytest.param(_value_slot(9, "propagator", "kind", "custom"), A, "generic value slot 9 has an invalid custom propagator",
                 id="propagator-custom"),
    # sources
    pytest.param(_schema("source_fill", "source_count", 7), A, "generic source count does not match DAG summary",
                 id="source-count"),
    pytest.param(_source(5, "source_id", 6), A, "generic source id mismatch at index 5", id="source-id"),
    pytest.param(_source(5, "current_id", 25), A, "generic source 5 references missing current 25", id="source-current"),
    pytest.param(_source(5, "current_id", 8), A, "generic source 5 does not match its current slot", id="source-slot"),
    pytest.param(_source(5, "source_parameter_start", 21), A, "generic source 5 has inconsistent component offsets",
                 id="source-offsets"),
    pytest.param(_source(5, "value_slot", "variant", "propagated"), A,
                 "generic value slot reference for current 5 uses variant propagated, expected source",
                 id="source-value-variant"),
    pytest.param(_source(5, "source_kind", "internal"), A, "unsupported generic source kind internal", id="source-kind"),
    pytest.param(_source(5, "side", "incoming"), A, "generic source 5 has invalid side incoming", id="source-side"),
    pytest.param(_source(5, "helicity_ancestry", "-3"), A, "generic source 5 has invalid physics metadata",
                 id="source-physics"),
    pytest.param(_source(5, "source_ir", "identity", "species_id", ""), A,
                 "generic source 5 has incomplete typed particle identity", id="source-typed-identity"),
    pytest.param(_source(5, "applied_crossing", "helicity_factor", -1), A,
                 "generic source 5 final-state applied crossing is not identity", id="source-final-crossing"),
    pytest.param(_source(1, "applied_crossing", "phase", [0.0, 1.0]), A,
                 "generic source 1 applied crossing does not match its declared SourceIR crossing",
                 id="source-initial-crossing"),
    pytest.param(_source(1, "crossing", "identity"), A,
                 "generic source 1 flattened field crossing disagrees with typed metadata", id="source-flattened-crossing"),
    pytest.param(_source(5, "source_ir", "basis", "chiral"), A,
                 "generic source 5 flattened field source_basis disagrees with typed metadata", id="source-basis"),
    pytest.param(_apply(_source(5, "source_ir", "basis", "chiral"), _source(5, "source_basis", "chiral")), A,
                 "generic source 5 disagrees with canonical SourceIR metadata for momentum slot 2",
                 id="source-canonical-slot"),
    pytest.param(_source(5, "source_helicity", 2), A,
                 "generic source 5 current state is not declared by its typed SourceIR", id="source-state-undeclared"),
    pytest.param(_source(5, "input_momentum_slot", 4), A, "generic source 5 references missing momentum slot 4",
                 id="source-momentum-slot"),
    pytest.param(_source(5, "leg_label", 4), A, "generic source 5 does not match its external particle",
                 id="source-particle"),
    pytest.param(_apply(_schema("parameter_layout", "source_component_parameter_count", 36),
                        _schema("parameter_layout", "parameter_count_if_flattened", 61),
                        _schema("parameter_layout", "real_valued_inputs", list(range(36, 61)))), A,
                 "generic source parameter count does not match source records", id="source-parameter-count"),
    # momentum slots
    pytest.param(_schema("momentum_slots", 4, "component_stop", 21), A, "generic momentum slot 4 is inconsistent",
                 id="momentum-slot"),
    pytest.param(_schema("momentum_slots", 5, "external_labels", [1, 2, 5]), A,
                 "generic momentum slot 5 has invalid external label 5", id="momentum-label"),
    # stages and interactions
    pytest.param(_schema("stages", 0, "stage_index", 0), A, "generic stage 0 is inconsistent", id="stage-index"),
    pytest.param(_schema("stages", 1, "subset_size", 1), A, "generic stage 2 is inconsistent", id="stage-subset"),
    pytest.param(_compact_first_stage([0, 1, 2]), A, "generic compact stage 1 has inconsistent interaction metadata",
                 id="stage-compact-count"),
    pytest.param(_compact_first_stage([0, 1, 1, 3]), A, "generic compact stage 1 repeats interaction 1",
                 id="stage-compact-repeat"),
    pytest.param(_compact_first_stage([4, 5, 6, 7]), A, "generic stage 2 repeats interaction 4",
                 id="stage-repeat-across-forms"),
    pytest.param(_schema("stages", 0, "output_current_ids", [8, 20]), A, "generic stage 1 references invalid current 20",
                 id="stage-current"),
    pytest.param(_schema("stages", 0, "input_value_slot_ids", [0, 30]), A, "generic stage 1 references invalid value slot 30",
                 id="stage-value-slot"),
    pytest.param(_schema("stages", 1, "interactions", 1, "interaction_id", 4), A, "generic stage 2 repeats interaction 4",
                 id="interaction-repeat"),
    pytest.param(_first_interaction("result_current_id", 20), A, "generic interaction 0 references invalid current 20",
                 id="interaction-current"),
    pytest.param(_first_interaction("momentum_slots", "result", 6), A, "generic interaction 0 references invalid momentum slot 6",
                 id="interaction-momentum"),
    pytest.param(_first_interaction("result_slot", "component_start", 33), A,
                 "generic slot reference for current 8 is inconsistent", id="interaction-slot-ref"),
    pytest.param(_schema("stages", 1, "interactions", 0, "left_value_slot", "variant", "unpropagated"), A,
                 "generic value slot reference for current 8 uses variant unpropagated, expected propagated",
                 id="interaction-input-variant"),
    pytest.param(_first_interaction("result_value_slots", []), A, "generic interaction 0 has no result value slots",
                 id="interaction-no-results"),
    pytest.param(_first_interaction("vertex_kind", -1), A, "generic interaction 0 has invalid vertex kind -1",
                 id="interaction-vertex-kind"),
    pytest.param(_first_interaction("lowering", "input_roles", ["left"]), A,
                 "generic interaction 0 has inconsistent model/lowering metadata", id="interaction-lowering"),
    pytest.param(_first_interaction("result_requires_unpropagated_value", True), A,
                 "generic interaction 0 declares an unpropagated result without an unpropagated slot",
                 id="interaction-unpropagated-result"),
    pytest.param(_schema("stages", 1, "interactions", 0, "result_requires_propagated_value", True), A,
                 "generic interaction 4 declares a propagated result without a propagated slot",
                 id="interaction-propagated-result"),
    pytest.param(_apply(_first_interaction("full_tensor_network_ready", False),
                        _first_interaction("lowering", "full_tensor_network_ready", False)), A,
                 "generic interaction 0 is not ready for tensor-network lowering", id="interaction-not-ready"),
    pytest.param(_schema("stages", 0, "output_current_ids", [9, 10, 11]), A,
                 "generic interaction 0 is not listed in its stage inputs/outputs", id="interaction-not-listed"),
    pytest.param(_schema("stages", 0, "output_value_slot_ids", [9, 10, 11]), A,
                 "generic interaction 0 value slots are not listed in its stage inputs/outputs",
                 id="interaction-values-not-listed"),
    pytest.param(_summary("interaction_count", 13), A, "generic stage interaction count does not match DAG summary",
                 id="interaction-total"),
    # amplitude roots
    pytest.param(_schema("amplitude_stage", "output_count", 15), A, "generic amplitude stage output count is inconsistent",
                 id="root-count"),
    pytest.param(_root(3, "root_id", 4), A, "generic amplitude root index mismatch at output 3", id="root-index"),
    pytest.param(_root(3, "right_current_id", 20), A, "generic amplitude root 3 references invalid current", id="root-current"),
    pytest.param(_root(3, "kind", "loop"), A, "generic amplitude root 3 has unsupported kind loop", id="root-kind"),
    pytest.param(_root(3, "coupling", [1.0]), A, "generic amplitude root 3 has inconsistent physics metadata",
                 id="root-physics"),
    pytest.param(_root(3, "vertex_kind", 1), A, "generic direct-contraction root 3 carries vertex metadata",
                 id="root-direct-vertex"),
    pytest.param(_root(3, "kind", "vertex-closure"), A, "generic vertex-closure root 3 has an invalid vertex kind",
                 id="root-closure-kind"),
    pytest.param(_apply(_root(3, "kind", "vertex-closure"), _root(3, "vertex_kind", 1)), A,
                 "generic vertex-closure root 3 is missing vertex particles", id="root-closure-particles"),
    pytest.param(_apply(_root(3, "kind", "vertex-closure"), _root(3, "vertex_kind", 1), _root(3, "vertex_particles", [11, -11, 22])),
                 A, "generic vertex-closure root 3 vertex 1 does not match its input currents", id="root-closure-vertex"),
    pytest.param(_root(3, "right_value_slot", "variant", "propagated"), A,
                 "generic value slot reference for current 7 uses variant propagated, expected source",
                 id="root-value-variant"),
    pytest.param(_root(3, "contraction_ir", "coefficients", [[0.0, 0.0]] * 4), A,
                 "generic amplitude root 3 has invalid typed contraction metadata", id="root-zero-contraction"),
    pytest.param(_root(3, "contraction", "dot"), A,
                 "generic amplitude root 3 contraction projection does not match ContractionIR", id="root-projection"),
    pytest.param(_root(3, "contraction_ir", "coefficients", [[1.0, 0.0]] * 3), A,
                 "generic amplitude root 3 ContractionIR does not match its value slots", id="root-ir-dimension"),
    pytest.param(_root(3, "contraction_ir", "right_basis", "vector"), A,
                 "generic amplitude root 3 ContractionIR does not match its value slots", id="root-ir-basis"),
    # the symmetric-group FFT diagnostic
    pytest.param(_with_payload(""), C, "compiled symmetric-group FFT payload has an empty path", id="fft-empty-path"),
    pytest.param(_with_payload("color.qelbin", color_accuracy="lc"), C,
                 "compiled symmetric-group FFT diagnostic supports only selected-helicity FullColour total execution "
                 "without selector or topology-replay lanes", id="fft-lc"),
    pytest.param(_with_payload("color.qelbin"), I, "compiled symmetric-group FFT payload has no amplitude contraction metadata",
                 id="fft-no-contraction"),
    pytest.param(_apply(_with_payload("color.qelbin"),
                        _schema("amplitude_stage", "color_contraction",
                                {"supported": True, "reason": None, "group_count": 0, "includes_color_factor": False,
                                 "entries": [], "repeated_block": None})), I,
                 "compiled symmetric-group FFT diagnostic requires a compact payload-only amplitude contraction",
                 id="fft-not-compact"),
    # serialized stage evaluators
    pytest.param(_set("compiled", "stage_evaluators", "stage_count", 2), A,
                 "generic stage evaluator artifact header is inconsistent with runtime schema", id="evaluators-header"),
    pytest.param(_set("compiled", "stage_evaluators", "real_valued_inputs", list(range(1, 106))), A,
                 "generic stage evaluator artifact header is inconsistent with runtime schema",
                 id="evaluators-real-inputs"),
    pytest.param(_stage_evaluator(1, "expression_ready", False), A,
                 "generic serialized stage evaluator ee_mumu.stage2 is inconsistent", id="evaluator-not-ready"),
    pytest.param(_stage_evaluator(1, "subset_size", None), A,
                 "generic serialized stage evaluator ee_mumu.stage2 is inconsistent", id="evaluator-subset"),
    pytest.param(_stage_evaluator(1, "parameter_layout", "stage-local-value-momentum"), A,
                 "generic serialized stage evaluator ee_mumu.stage2 has no local input components", id="evaluator-local-empty"),
    pytest.param(_stage_local(_local_input(0, "kind", "spinor")), A, "generic serialized stage evaluator ee_mumu.stage2 has invalid local input kind spinor",
                 id="evaluator-local-kind"),
    pytest.param(_stage_local(_local_input(1, "parameter_index", 0)), A, "generic serialized stage evaluator ee_mumu.stage2 has invalid local input component map",
                 id="evaluator-local-repeated-index"),
    pytest.param(_stage_local(_local_input(1, "global_component", 105)), A, "generic serialized stage evaluator ee_mumu.stage2 has invalid local input component map",
                 id="evaluator-local-global-range"),
    pytest.param(_stage_local(_local_input(0, "real_valued", True)), A, "generic serialized stage evaluator ee_mumu.stage2 marks a complex local input as real",
                 id="evaluator-local-complex-real"),
    pytest.param(_stage_local(_drop_last_local_input), A,
                 "generic serialized stage evaluator ee_mumu.stage2 local input map is not dense", id="evaluator-local-not-dense"),
    pytest.param(_stage_local(_stage_evaluator(1, "real_valued_inputs", [])), A, "generic serialized stage evaluator ee_mumu.stage2 local real-input metadata is inconsistent",
                 id="evaluator-local-real-inputs"),
    pytest.param(_stage_local(_stage_evaluator(1, "value_parameter_count", 99)), A,
                 "generic serialized stage evaluator ee_mumu.stage2 has inconsistent local evaluator input metadata",
                 id="evaluator-local-counts"),
    pytest.param(_stage_evaluator(1, "output_slots", []), A,
                 "generic serialized stage evaluator ee_mumu.stage2 has no output slots", id="evaluator-no-outputs"),
    pytest.param(_stage_evaluator(1, "output_slots", 2, "output_stop", 40), A,
                 "generic serialized stage evaluator ee_mumu.stage2 has invalid output slot", id="evaluator-output-slot"),
    pytest.param(_stage_evaluator(1, "output_slots", 2, "variant", "amplitude-root"), A,
                 "generic serialized stage evaluator ee_mumu.stage2 has invalid current output slot metadata",
                 id="evaluator-current-metadata"),
    pytest.param(_set("compiled", "stage_evaluators", "amplitude_stage", "output_slots", 0, "current_id", 0), A,
                 "generic serialized amplitude evaluator has invalid output slot metadata", id="evaluator-amplitude-slot"),
    pytest.param(_stage_evaluator(1, "output_length", 36), A,
                 "generic serialized stage evaluator ee_mumu.stage2 output slots do not cover evaluator outputs",
                 id="evaluator-coverage"),
    pytest.param(_stage_evaluator(1, "evaluator", "input_len", 104), A,
                 "chunked evaluator input map is inconsistent with child inputs", id="evaluator-shape-error"),
    pytest.param(_stage_evaluator(1, "evaluator", "chunks", 0, "output_len", 3), A,
                 "generic serialized stage evaluator ee_mumu.stage2 has inconsistent evaluator IO", id="evaluator-io"),
    pytest.param(_stage_evaluator(1, "evaluator", "input_len", 106), A,
                 "generic serialized stage evaluator ee_mumu.stage2 has inconsistent global evaluator input length",
                 id="evaluator-global-input-length"),
    pytest.param(_stage_evaluator(1, "interaction_ids", [5, 4, 6, 7, 8, 9, 10, 11]), A,
                 "generic serialized stage evaluator ee_mumu.stage2 does not match runtime stage slots",
                 id="evaluator-stage-slots"),
    pytest.param(_set("compiled", "stage_evaluators", "amplitude_stage", "output_value_slot_ids", [12]), A,
                 "generic serialized amplitude evaluator does not match amplitude stage", id="evaluator-amplitude"),
    # auxiliary executions
    pytest.param(_nested("helicity_sum_execution", _sum_with(helicity_sum_execution=golden())), I,
                 "compiled helicity-sum execution contains a recursively nested auxiliary execution",
                 id="helicity-sum-nested"),
    pytest.param(_nested("helicity_sum_execution", _sum_with(schema_version=4)), C,
                 "unsupported execution manifest kind pyvorantel-runtime-execution schema 4" + REGENERATE,
                 id="helicity-sum-validated"),
    pytest.param(lambda m: m.update(helicity_selector_executions=[_selector([7])(), _selector([3, 7])()]), I,
                 "compiled helicity-selector executions contain duplicate selector domain 7", id="selector-duplicate"),
    pytest.param(lambda m: m.update(helicity_selector_executions=[_selector([1], helicity_sum_execution=golden())()]),
                 I, "compiled helicity-selector execution contains an unsupported auxiliary execution",
                 id="selector-auxiliary"),
    pytest.param(lambda m: m.update(helicity_selector_executions=[
        _selector([1], helicity_selector_executions=[_selector([2])()])()]), I,
        "only a nested-runtime helicity-selector execution may contain closure lanes", id="selector-closure-lanes"),
    pytest.param(lambda m: m.update(helicity_selector_executions=[_selector([1], "nested-runtime")()]), I,
                 "nested-runtime helicity-selector execution requires helicity materialization",
                 id="selector-nested-runtime"),
    pytest.param(lambda m: m.update(helicity_selector_executions=[
        {"selector_domain_ids": [1], "schedule_mode": "parent-closure", "execution": _materialized()}]), I,
        "parent-closure helicity-selector execution cannot contain helicity materialization",
        id="selector-parent-closure"),
    pytest.param(lambda m: m.update(color_selector_executions=[
        {"materialized_sector_id": -1, "execution": golden()}, {"materialized_sector_id": -1, "execution": golden()}]),
        I, "compiled color-selector executions contain duplicate materialized sector -1", id="color-selector-duplicate"),
    pytest.param(lambda m: m.update(color_selector_executions=[
        {"materialized_sector_id": 0, "execution": _sum_with(color_selector_executions=[])()} ,
        {"materialized_sector_id": 1, "execution": _sum_with(helicity_sum_execution=golden())()}]),
        I, "compiled color-selector execution cannot contain auxiliary executions", id="color-selector-auxiliary"),
]

VALID_CHANGES = [
    pytest.param(_summary("interaction_evaluation_count", 12), id="evaluations-equal-interactions"),
    pytest.param(_value_slot(9, "propagator", "gauge", "unitary"), id="vector-unitary"),
    pytest.param(_apply(_value_slot(9, "propagator", "gauge", "unitary"),
                        _value_slot(9, "propagator", "goldstone_policy", "absorbed")), id="goldstone-unitary"),
    pytest.param(_compact_first_stage([0, 1, 2, 3]), id="compact-stage"),
    pytest.param(_current_slot(3, "helicity_ancestry", "0x1F"), id="ancestry-hex"),
    pytest.param(_current_slot(3, "helicity_ancestry", 12), id="ancestry-number"),
    pytest.param(_root(3, "contraction_ir", "chirality_relation", "opposite"), id="chirality-opposite-zero"),
    pytest.param(lambda m: m.update(helicity_sum_execution=_sum_with(color_selector_executions=[
        {"materialized_sector_id": 2, "execution": golden()}])()), id="helicity-sum-with-color-selectors"),
    pytest.param(lambda m: m.update(helicity_selector_executions=[
        {"selector_domain_ids": [1], "schedule_mode": "nested-runtime", "execution": _materialized()}]),
        id="selector-nested-runtime-materialized"),
    pytest.param(lambda m: plan(m).update(helicity_recurrence=cm.helicity_recurrence()), id="plan-recurrence"),
    pytest.param(_stage_local(), id="stage-local-layout"),
]


@pytest.mark.parametrize("mutate, kind, message", VALIDATION_CASES)
def test_validation_refusals(tmp_path, mutate, kind, message):
    m = golden()
    mutate(m)
    report = run(tmp_path, m)
    assert report == {"ok": False, "stage": "validate", "kind": kind, "message": message}


@pytest.mark.parametrize("mutate", VALID_CHANGES)
def test_changes_that_stay_valid(tmp_path, mutate):
    m = golden()
    mutate(m)
    report = run(tmp_path, m)
    assert report["ok"], report
