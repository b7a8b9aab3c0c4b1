"""The Python surface of `Runtime` and the value classes on the real module:
signatures, classes that cannot be made or changed from Python, the
construction arguments, and every error kind that a real artifact produces
on the load road, raised as the class its kind maps to with the message
that the C++ load probe reports for the same artifact.

No lane of this build loads an artifact to the end yet; what needs a live
runtime is checked in tests/python/embedded_module_test.cpp over a stand-in
lane. Artifacts are written by tests/support/artifact_builder.py."""

from __future__ import annotations

import copy
import inspect
import json
import os
import pathlib
import subprocess

import pytest

import pyvorantel._corvesta as c
from tests.support.artifact_builder import (
    GG_GG_LC_WORDS,
    GLUONS_4,
    eager_artifact,
    lowered_eager_runtime,
    on_the_fly_artifact,
    recurrence_artifact,
    runtime_physics,
)
from tests.support.eager_input import ee_to_mumu

BUILD = os.environ.get("CORVESTA_BUILD_DIR")
PROBE = pathlib.Path(BUILD, "tests", "core", "engine", "runtime_load", "runtime_load_probe") if BUILD else None

# -- signatures --------------------------------------------------------------

SELECTIONS = "helicities=None, color_flows=None"
PER_POINT = "helicity_by_point=None, color_flow_by_point=None"
METHOD_SIGNATURES = {
    "load": "(artifact, *, process=None, model_parameters=None, mute_warnings=False)",
    "metadata_json": "(self, /)",
    "save": "(self, /, path)",
    "load_cache": "(self, /, path)",
    "_on_the_fly_benchmark_context_json": "(self, /, color_flow_ids=None)",
    "_on_the_fly_selector_ordinals_json": "(self, /, helicity_ids=None, color_flow_ids=None)",
    "_on_the_fly_runtime_state_census_json": "(self, /)",
    "_on_the_fly_warm_up_f64_json": "(self, /, momenta, helicity_ids=None, color_flow_ids=None, "
                                    "progress_callback=None, *, n_cores=None)",
    "physics_json": "(self, /)",
    "_exact_runtime_state_json": "(self, /)",
    "evaluate": f"(self, /, momenta, *, {SELECTIONS}, {PER_POINT}, precision=16)",
    "_benchmark_f64_wall_time": f"(self, /, momenta, repetitions, *, {SELECTIONS}, {PER_POINT}, precision=16)",
    "_profile_arena_repeated": f"(self, /, momenta, repetitions, *, {SELECTIONS}, precision=16, include_values=False)",
    "profile": f"(self, /, momenta, *, {SELECTIONS}, {PER_POINT}, precision=16, include_values=False)",
    "profile_repeated": f"(self, /, momenta, repetitions, *, {SELECTIONS}, {PER_POINT}, precision=16, "
                        "include_values=False)",
    "evaluate_profile": f"(self, /, momenta, *, {SELECTIONS}, {PER_POINT}, precision=16, include_values=False)",
    "evaluate_resolved": f"(self, /, momenta, *, {SELECTIONS}, precision=16)",
    "evaluate_with_prec": "(self, /, momenta, decimal_digit_precision)",
    "evaluate_resolved_with_prec": f"(self, /, momenta, decimal_digit_precision, {SELECTIONS})",
    "set_model_parameters": "(self, /, mapping)",
    "clear": "(self, /)",
    "set_model_parameter": "(self, /, name, value)",
    "mute_warnings": "(self, /)",
    "unmute_warnings": "(self, /)",
    "take_warnings": "(self, /)",
}


@pytest.mark.parametrize("name", list(METHOD_SIGNATURES))
def test_runtime_method_signatures(name):
    method = getattr(c.Runtime, name)
    assert str(inspect.signature(method)) == METHOD_SIGNATURES[name]
    assert method.__name__ == name


def test_runtime_methods_are_listed_in_table_order():
    methods = [n for n, v in vars(c.Runtime).items() if callable(v) or isinstance(v, staticmethod)]
    methods = [n for n in methods if not n.startswith("__")]
    assert methods == list(METHOD_SIGNATURES)


def test_runtime_class():
    assert str(inspect.signature(c.Runtime)) == "(artifact, *, process=None, model_parameters=None, mute_warnings=False)"
    assert c.Runtime.__text_signature__ == METHOD_SIGNATURES["load"]
    assert c.Runtime.__module__ == "pyvorantel._corvesta" and c.Runtime.__bases__ == (object,)
    assert isinstance(inspect.getattr_static(c.Runtime, "load"), staticmethod)
    for getter in ("process", "artifact_id", "process_id", "color_accuracy", "physics"):
        assert inspect.isdatadescriptor(inspect.getattr_static(c.Runtime, getter)), getter
    assert not hasattr(c.Runtime, "__dict__") or "__dict__" not in c.Runtime.__dict__
    with pytest.raises(TypeError):
        type("Derived", (c.Runtime,), {})


GETTERS = {
    "ProcessPhysics": ["process_id", "process", "color_accuracy", "helicity_coverage", "color_coverage", "color_kind",
                       "structural_zero_helicity_count", "external_particles", "helicities", "color_flows",
                       "contracted_color_components", "reduction", "model_parameters", "selector_capabilities"],
    "ExternalParticle": ["index", "label", "name", "pdg_id", "state", "momentum_slot"],
    "HelicityConfiguration": ["id", "index", "values", "computed", "structural_zero", "representative_id",
                              "coefficient"],
    "ColorFlow": ["id", "index", "word", "computed", "representative_id", "coefficient"],
    "ContractedColorComponent": ["id", "index", "description"],
    "ReductionGroup": ["id", "representative_helicity_id", "representative_color_id", "physical_helicity_ids",
                       "physical_color_ids"],
    "PhysicsReduction": ["kind", "groups"],
    "ModelParameter": ["name", "kind", "default_real", "default_imaginary", "mutable"],
    "ResolvedEvaluation": ["values", "shape", "helicity_ids", "color_ids", "color_flow_ids", "color_accuracy",
                           "precision"],
}


@pytest.mark.parametrize("name", list(GETTERS))
def test_value_classes_cannot_be_made_changed_or_derived(name):
    cls = getattr(c, name)
    assert cls.__module__ == "pyvorantel._corvesta" and cls.__bases__ == (object,)
    assert [n for n, v in vars(cls).items() if inspect.isdatadescriptor(v) and not n.startswith("__")] == GETTERS[name]
    with pytest.raises(TypeError):
        cls()
    with pytest.raises(TypeError):
        type("Derived", (cls,), {})
    with pytest.raises(TypeError):
        setattr(cls, GETTERS[name][0], None)  # the class itself is immutable
    assert cls.__doc__ is None


def test_resolved_evaluation_total_signature():
    assert str(inspect.signature(c.ResolvedEvaluation.total)) == "(self, /)"


# -- construction arguments ---------------------------------------------------

PATH_PREFIX = "artifact must be a string or path-like object: "


@pytest.mark.parametrize("args, kwargs, message", [
    ((), {}, "Runtime() missing required argument 'artifact'"),
    (("a", "b"), {}, "Runtime() takes 1 positional argument but 2 were given"),
    (("a",), {"colour": 1}, "Runtime() got an unexpected keyword argument 'colour'"),
    (("a",), {"artifact": "b"}, "Runtime() got multiple values for argument 'artifact'"),
    (("a",), {"process": 3}, "argument 'process': expected str, not 'int'"),
    (("a",), {"mute_warnings": None}, "argument 'mute_warnings': expected bool, not 'NoneType'"),
    (("a",), {"mute_warnings": 1}, "argument 'mute_warnings': expected bool, not 'int'"),
    ((3,), {}, PATH_PREFIX + "TypeError: expected str, bytes or os.PathLike object, not int"),
    ((b"dir",), {}, PATH_PREFIX + "TypeError: 'bytes' object cannot be converted to 'str'"),
], ids=["missing", "surplus", "unknown", "twice", "process", "mute-none", "mute-int", "int-path", "bytes-path"])
@pytest.mark.parametrize("make", [c.Runtime, c.Runtime.load], ids=["class", "load"])
def test_construction_arguments_are_refused_before_anything_is_read(make, args, kwargs, message):
    expected = message.replace("Runtime()", "load()") if make is c.Runtime.load else message
    with pytest.raises(TypeError) as caught:
        make(*args, **kwargs)
    assert str(caught.value) == expected


# -- error kinds through real failing loads -----------------------------------

CLASS_OF_KIND = {
    "InvalidArgument": ValueError,
    "Artifact": c.ArtifactError, "Security": c.ArtifactError, "Integrity": c.ArtifactError,
    "Serialization": c.ArtifactError,
    "Compatibility": c.CompatibilityError, "UnsupportedPrecision": c.CompatibilityError,
    "UnsupportedRuntimeCapability": c.CompatibilityError,
    "Evaluation": c.EvaluationError, "Internal": c.EvaluationError,
    "Selector": c.SelectorError, "ModelParameter": c.ModelParameterError,
}


@pytest.fixture(scope="module")
def lowered():
    return lowered_eager_runtime(ee_to_mumu().build())


def _schema_one(tmp):
    b = on_the_fly_artifact(tmp)
    m = b.manifest()
    m["schema_version"] = 1
    return b.write(manifest=m), None


def _future_capability(tmp):
    b = on_the_fly_artifact(tmp)
    b.process("ee_mumu")["required_runtime_capabilities"] = ["corvesta.future-lane.v9"]
    return b.write(), None


def _duplicate_payload(tmp):
    b = on_the_fly_artifact(tmp)
    m = b.manifest()
    m["payloads"].append(copy.deepcopy(m["payloads"][0]))
    return b.write(manifest=m), None


def _unknown_process(tmp):
    return on_the_fly_artifact(tmp).write(), "no_such_process"


def _broken_manifest(tmp):
    b = on_the_fly_artifact(tmp)
    b.executions["model/execution.json"] = b'{"schema_version":3,'
    b.write_executions()
    return b.write(), None


def _symlink(tmp):
    root = on_the_fly_artifact(tmp / "art").write()
    (tmp / "link").symlink_to(root)
    return tmp / "link", None


def _on_the_fly(tmp):
    # The skeleton's placeholder runtime metadata, refused by the lane's load.
    return on_the_fly_artifact(tmp).write(), None


def _recurrence(tmp):
    return recurrence_artifact(tmp).write(), None


def _physics_of_another_process(tmp):
    physics = runtime_physics("gg_other", "g g > g g", GLUONS_4, color_accuracy="lc", lc_words=GG_GG_LC_WORDS)
    return recurrence_artifact(tmp, physics=physics).write(), None


def _missing(tmp):
    return tmp / "absent", None


LOAD_FAILURES = [
    ("schema-1", _schema_one), ("future-capability", _future_capability), ("duplicate-payload", _duplicate_payload),
    ("unknown-process", _unknown_process), ("broken-manifest", _broken_manifest), ("symlink", _symlink),
    ("on-the-fly-lane", _on_the_fly), ("recurrence-lane", _recurrence), ("missing", _missing),
    ("physics-of-another-process", _physics_of_another_process),
]


def test_the_failing_loads_cover_the_kinds_a_load_can_report(tmp_path):
    if PROBE is None or not PROBE.exists():
        pytest.skip("runtime_load_probe is not built")
    kinds = {probe_load(*make(tmp_path / name))[0] for name, make in LOAD_FAILURES}
    # No row reaches a lane this build lacks (the on-the-fly lane loads).
    assert kinds == {"Compatibility", "Artifact", "Security", "Selector", "Serialization", "Integrity"}


def probe_load(root, process):
    args = [str(PROBE), "load", str(root)] + (["--process", process] if process else [])
    done = subprocess.run(args, capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    result = json.loads(done.stdout)
    assert not result["ok"], result
    return result["kind"], result["message"]


@pytest.mark.skipif(PROBE is None or not PROBE.exists(), reason="runtime_load_probe is not built")
@pytest.mark.parametrize("name, make", LOAD_FAILURES, ids=[n for n, _ in LOAD_FAILURES])
def test_a_failing_load_raises_the_class_of_its_kind(tmp_path, name, make):
    root, process = make(tmp_path)
    kind, message = probe_load(root, process)
    with pytest.raises(Exception) as caught:
        c.Runtime(str(root), process=process)
    assert type(caught.value) is CLASS_OF_KIND[kind], (kind, caught.value)
    assert caught.value.args == (message,)


# An eager artifact without its kernel pack: the road reaches the eager lane,
# whose first step asks for the pack.
EAGER_LANE = 'artifact path "model/eager-kernel-pack.json" is not a declared payload'


def test_an_eager_artifact_stops_at_its_lane_whatever_form_the_path_takes(tmp_path, lowered):
    root = eager_artifact(tmp_path / "art", *lowered).write()
    forms = [str(root), root, root / "artifact.json", str(root / "artifact.json")]
    for form in forms:
        for make in (c.Runtime, c.Runtime.load):
            with pytest.raises(c.ArtifactError) as caught:
                make(form)
            assert str(caught.value) == EAGER_LANE
    # The load reports its own error before the model parameters are looked at.
    with pytest.raises(c.ArtifactError):
        c.Runtime(root, model_parameters={"x": True})
    with pytest.raises(c.ArtifactError):
        c.Runtime(root, process="ee_mumu", model_parameters=[("x", 1.0)], mute_warnings=True)
    # A process given as an expression takes the same road.
    with pytest.raises(c.ArtifactError) as caught:
        c.Runtime(root, process="e+ e- > mu+ mu-")
    assert str(caught.value) == EAGER_LANE
