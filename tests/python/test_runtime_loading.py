"""The runtime load road through the C++ runtime-load probe: the artifact
stretch (version gate and the artifact model's checks), the runtime
evaluator manifest and its kinds, execution sets, on-the-fly manifest
checks, the physics bound to its process, the compiled lane's guard, and a
physics document whose counts multiply past what it holds.

Every artifact is written by tests/support/artifact_builder.py; each hostile
case starts from a valid artifact and changes one thing.
"""

from __future__ import annotations

import copy
import dataclasses
import json
import os
import resource
import subprocess
from pathlib import Path
from typing import Callable

import pytest

from tests.support import on_the_fly_artifact as oa
from tests.support.artifact_builder import (
    GG_GG_LC_WORDS,
    GLUONS_4,
    ArtifactBuilder,
    canonical_json,
    on_the_fly_artifact,
    oversized_reduction_physics,
    recurrence_artifact,
    runtime_physics,
)
from tests.support.recurrence import processes as procs

_BUILD_DIR = os.environ.get("CORVESTA_BUILD_DIR")
PROBE = (Path(_BUILD_DIR) / "tests" / "core" / "engine" / "runtime_load" / "runtime_load_probe"
         if _BUILD_DIR else None)

pytestmark = pytest.mark.skipif(PROBE is None or not PROBE.exists(), reason="runtime_load_probe is not built")


def probe(*args, memory_limit: int | None = None) -> dict:
    def limit():
        if memory_limit is not None:
            resource.setrlimit(resource.RLIMIT_AS, (memory_limit, memory_limit))
    done = subprocess.run([str(PROBE), *map(str, args)], capture_output=True, text=True, timeout=60,
                          preexec_fn=limit)
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout)


def refused(result: dict):
    assert not result["ok"], result
    return result["kind"], result["message"]


# -- the artifact stretch: version gate and the artifact model's checks -----


def _schema(value):
    def edit(m):
        if value is _ABSENT:
            del m["schema_version"]
        else:
            m["schema_version"] = value
    return edit


_ABSENT = object()
UNSAFE = ("process artifact schema v{} is unsupported and unsafe to migrate; regenerate it with `pyvorantel "
          "generate` to produce schema v3")
UNSUPPORTED = "unsupported process artifact schema {}; this runtime requires schema v3"


@pytest.mark.parametrize("value, message", [
    (1, UNSAFE.format(1)),
    (2, UNSAFE.format(2)),
    ("3", UNSUPPORTED.format(0)),
    (3.0, UNSUPPORTED.format(0)),
    (-3, UNSUPPORTED.format(0)),
    (_ABSENT, UNSUPPORTED.format(0)),
    (0, UNSUPPORTED.format(0)),
    (4, UNSUPPORTED.format(4)),
], ids=["v1", "v2", "text-3", "float-3", "negative", "absent", "zero", "v4"])
def test_version_gate_runs_first(tmp_path, value, message):
    b = on_the_fly_artifact(tmp_path / "art")
    m = b.manifest()
    _schema(value)(m)
    m["schema_3_does_not_know_this"] = True  # the gate reports the version, not the shape
    text = json.dumps(m).encode() if isinstance(value, float) else None
    root = b.write(manifest=m, manifest_text=text)
    assert refused(probe("load", root)) == ("Compatibility", message)


@pytest.mark.parametrize("text", [b"[1, 2, 3]", b"7", b"\"artifact\""], ids=["array", "number", "string"])
def test_a_manifest_that_is_not_an_object_fails_the_gate_with_version_0(tmp_path, text):
    root = on_the_fly_artifact(tmp_path / "art").write(manifest_text=text)
    assert refused(probe("load", root)) == ("Compatibility", UNSUPPORTED.format(0))


def test_road_refuses_before_the_inventory(tmp_path):
    b = on_the_fly_artifact(tmp_path / "art")
    m = b.manifest()
    m["payloads"].append(copy.deepcopy(m["payloads"][0]))  # a duplicate path the inventory would refuse
    root = b.write(manifest=m)
    kind, message = refused(probe("load", root, "--process", "no_such_process"))
    assert kind == "Selector" and "no_such_process" in message
    kind, message = refused(probe("load", root))  # the inventory, once selection passes
    assert kind == "Security" and "duplicate" in message, message


def test_unsupported_and_legacy_process_capabilities(tmp_path):
    b = on_the_fly_artifact(tmp_path / "art")
    b.process("ee_mumu")["required_runtime_capabilities"] = ["corvesta.future-lane.v9"]
    kind, message = refused(probe("load", b.write()))  # the manifest's own validation
    assert kind == "Artifact" and "corvesta.future-lane.v9" in message
    b.process("ee_mumu")["required_runtime_capabilities"] = ["corvesta.eager-dag.complex-f64.v1"]
    assert refused(probe("load", b.write())) == (
        "Compatibility", "legacy eager plan-v2 artifacts are no longer executable; regenerate the artifact with the "
        "current `pyvorantel generate` before loading it")


def test_a_symbolic_link_on_the_artifact_path_is_refused(tmp_path):
    root = on_the_fly_artifact(tmp_path / "art").write()
    (tmp_path / "link").symlink_to(root)
    kind, message = refused(probe("load", tmp_path / "link"))
    assert kind == "Security" and "contains a symlink" in message


def test_an_artifact_json_that_is_not_a_regular_file_is_refused(tmp_path):
    root = on_the_fly_artifact(tmp_path / "art").write()
    (root / "artifact.json").unlink()
    os.mkfifo(root / "artifact.json")
    kind, message = refused(probe("load", root))
    assert kind == "Security" and message.endswith(" is not a regular file"), message


# -- the runtime evaluator manifest -----------------------------------------


def stops_at_the_skeletons_physics(result, process_id):
    """The skeleton's manifest passes every check of its own, runtime
    metadata included; its physics payload is the native lanes' record, which
    the lane's load (tests/python/test_on_the_fly_load.py) refuses as the
    first thing of the artifact it reads."""
    kind, message = refused(result)
    assert kind == "Serialization"
    assert message.startswith(f"could not parse on-the-fly public metadata processes/{process_id}/physics.json: "
                              "unknown field `color_components`"), message


def test_a_sound_on_the_fly_artifact_reaches_its_lane_and_stops_there(tmp_path):
    root = on_the_fly_artifact(tmp_path / "art").write()
    result = probe("manifest", root)
    assert result == {"kind": "on-the-fly", "key": "ee_mumu", "evaluator_directory": "model", "ok": True}
    stops_at_the_skeletons_physics(probe("load", root), "ee_mumu")


def _header(text: bytes) -> Callable[[ArtifactBuilder], None]:
    def edit(b):
        b.executions["model/execution.json"] = text
    return edit


def _otf(edit: Callable[[dict], None]) -> Callable[[ArtifactBuilder], None]:
    def apply(b):
        edit(b.executions["model/execution.json"])
    return apply


def _declare_manifest_as_state(b):
    b.payload("model/execution.json")["role"] = "evaluator-state"
    b.payload("model/execution.json")["target"] = copy.deepcopy(b.target)


LANE = "evaluator manifest model/execution.json needs the {} lane, which this Corvesta build does not include"
MANIFEST_CASES = [
    ("schema-2", _header(b'{"schema_version":2,"kind":"anything"}'), "Compatibility",
     "internal evaluator schema v2 is unsupported and unsafe to migrate; regenerate the artifact with `pyvorantel "
     "generate`"),
    ("schema-4", _header(b'{"schema_version":4}'), "Compatibility",
     "unsupported internal evaluator schema 4; this runtime requires schema v3"),
    ("schema-absent", _header(b'{"kind":"pyvorantel-runtime-on-the-fly-execution","extra":[1]}'), "Compatibility",
     "unsupported internal evaluator schema 0; this runtime requires schema v3"),
    ("kind-absent", _header(b'{"schema_version":3,"other":{}}'), "Compatibility",
     "unsupported internal evaluator manifest kind "),
    ("kind-unknown", _header(b'{"schema_version":3,"kind":"pyvorantel-runtime-future"}'), "Compatibility",
     "unsupported internal evaluator manifest kind pyvorantel-runtime-future"),
    ("kind-repeated", _header(b'{"schema_version":3,"kind":"a","kind":"b"}'), "Serialization", None),
    ("not-json", _header(b'{"schema_version":3,'), "Serialization", None),
    ("compiled", _header(b'{"schema_version":3,"kind":"pyvorantel-runtime-execution"}'),
     "UnsupportedRuntimeCapability", LANE.format("compiled")),
    # The eager and recurrence readers are built: a bare header is neither
    # an eager nor a recurrence manifest.
    ("eager", _header(b'{"schema_version":3,"kind":"pyvorantel-runtime-eager-execution"}'),
     "Serialization", "could not parse eager plan-v3 execution manifest: "),
    ("recurrence", _header(b'{"schema_version":3,"kind":"pyvorantel-runtime-recurrence-execution"}'),
     "Serialization", "could not parse bounded recurrence execution manifest "),
    # The artifact model's reference check (step 13) refuses it before the
    # evaluator manifest is looked up.
    ("declared-as-state", _declare_manifest_as_state, "Security",
     'referenced payload "model/execution.json" has role EvaluatorState, expected EvaluatorManifest'),
]


@pytest.mark.parametrize("name, edit, kind, message", MANIFEST_CASES, ids=[c[0] for c in MANIFEST_CASES])
def test_runtime_evaluator_manifest_header_and_kinds(tmp_path, name, edit, kind, message):
    b = on_the_fly_artifact(tmp_path / "art")
    edit(b)
    b.write_executions()
    if name == "declared-as-state":
        _declare_manifest_as_state(b)
    got_kind, got_message = refused(probe("manifest", b.write()))
    assert got_kind == kind
    if message is None:
        assert got_message.startswith("could not parse evaluator manifest model/execution.json: ")
    elif message.endswith(" "):
        assert got_message.startswith(message), got_message
    else:
        assert got_message == message


def test_a_direct_manifest_cannot_serve_two_processes(tmp_path):
    b = on_the_fly_artifact(tmp_path / "art", ("p1", "p2"))
    b.executions["model/execution.json"] = b.executions.pop("model/p1/execution.json")
    b.write_executions()
    assert refused(probe("manifest", b.write())) == (
        "Integrity", "a direct execution manifest cannot represent multiple outer processes")


def _set(edit):
    return lambda m: edit(m)


def _cap(accuracy_caps):
    def edit(m):
        m["required_runtime_capabilities"] = list(accuracy_caps)
    return edit


def _seed_container(**changes):
    def edit(m):
        m["runtime_container"].update(changes)
    return edit


def _policy(**changes):
    def edit(m):
        m["selector_policy"].update(changes)
    return edit


def _census(helicities, flows):
    def edit(m):
        m["selector_policy"]["selector_census"] = {"physical_helicity_count": helicities,
                                                   "physical_color_flow_count": flows}
    return edit


def _metadata(**changes):
    def edit(m):
        m["runtime_metadata"].update(changes)
    return edit


def _options(tile, threads):
    def edit(m):
        m["runtime_options"] = {"point_tile_size": tile, "query_construction_threads": threads}
    return edit


def _set_key(key, value):
    def edit(m):
        m[key] = value
    return edit


def _drop_key(key):
    def edit(m):
        del m[key]
    return edit


def _both(first, second):
    def edit(m):
        first(m)
        second(m)
    return edit


FFT = "corvesta.color-contraction.symmetric-group-fft.v1"
BASE = "corvesta.on-the-fly.complex-f64.v1"
CONTRACTED = "corvesta.on-the-fly.contracted-color.v1"
OTF_CASES = [
    ("extra-key", _set_key("surplus", 1), "Serialization", "could not parse on-the-fly execution manifest: "),
    ("missing-metadata", _drop_key("runtime_metadata"), "Serialization",
     "could not parse on-the-fly execution manifest: "),
    # Metadata that is not a record fails the read, before any later check.
    ("metadata-not-a-record", _both(_set_key("runtime_metadata", []), _options(0, 0)), "Serialization",
     "could not parse on-the-fly execution manifest: "),
    ("kind-schema", _set_key("schema_version", 4), "Compatibility",
     "unsupported internal evaluator schema 4; this runtime requires schema v3"),
    ("other-expression", _set_key("process", "e+ e- > ta+ ta-"), "Integrity",
     "on-the-fly execution manifest does not match outer process ee_mumu"),
    ("other-pdg-order", _set_key("external_pdg_order", [11, -11, -13, 13]), "Integrity",
     "on-the-fly execution manifest does not match outer process ee_mumu"),
    ("two-capabilities-for-fft", _set_key("runtime_metadata",
                                          {"color_contraction": {"factorization": {"kind": "symmetric-group-fourier"}}}),
     "Integrity", f'on-the-fly execution must require exactly {{"{FFT}", "{BASE}", "{CONTRACTED}"}}'),
    ("lc-capability-for-full", _cap([BASE, "corvesta.on-the-fly.lc-color.v1"]), "Integrity",
     f'on-the-fly execution must require exactly {{"{BASE}", "{CONTRACTED}"}}'),
    ("duplicate-capability", _cap([BASE, CONTRACTED, BASE]), "Integrity",
     f'on-the-fly execution must require exactly {{"{BASE}", "{CONTRACTED}"}}'),
    ("pack-path-under-root", _set_key("kernel_pack", {"manifest_path": "model/eager-kernels/eager-kernel-pack.json",
                                                      "payload_root": "model/eager-kernels"}),
     "Security", "on-the-fly prepared-kernel paths are not canonical"),
    ("tile-and-threads-zero", _options(0, 0), "Artifact", "on-the-fly point_tile_size must be positive"),
    ("threads-zero", _options(8, 0), "Artifact", "on-the-fly query_construction_threads must be positive"),
    ("reference-word-zero", _policy(reference_color_word=[1, 0]), "Artifact",
     "on-the-fly reference color word must contain unique positive external labels"),
    ("reference-word-repeat", _policy(reference_color_word=[2, 2]), "Artifact",
     "on-the-fly reference color word must contain unique positive external labels"),
    ("census-zero", _census(0, 1), "Artifact", "on-the-fly selector census counts must be positive"),
    ("contracted-two-flows", _census(16, 2), "Integrity", "on-the-fly selector policy disagrees with its color accuracy"),
    ("complete-coverage-for-full", _policy(color_coverage="complete"), "Integrity",
     "on-the-fly selector policy disagrees with its color accuracy"),
    ("folded-reflections", _policy(trace_reflections_folded=True), "Integrity",
     "on-the-fly selector policy disagrees with its color accuracy"),
    # The runtime metadata is read and checked after the selector policy and
    # before the container reference.
    ("policy-before-metadata", _both(_census(0, 1), _metadata(external_legs=[])), "Artifact",
     "on-the-fly selector census counts must be positive"),
    ("metadata-legs-before-container", _both(_metadata(external_legs=[]), _seed_container(storage_abi="qelbin-v2")),
     "Integrity", "on-the-fly external legs do not match the execution PDG order"),
    ("metadata-shape", _metadata(runtime_parameters="aEW"), "Serialization",
     "could not parse on-the-fly execution manifest: "),
    ("full-without-companion", _metadata(color_contraction=None), "Integrity",
     "NLC/full on-the-fly execution requires a color-contraction companion"),
    ("storage-abi", _seed_container(storage_abi="qelbin-v2"), "Compatibility",
     "unsupported on-the-fly runtime-container contract"),
    ("container-name", _seed_container(path="runtime.qelbin"), "Security",
     "on-the-fly runtime container or seed path is not canonical"),
    ("seed-name", _seed_container(seed_member_path="on-the-fly/seed.bin"), "Security",
     "on-the-fly runtime container or seed path is not canonical"),
]


@pytest.mark.parametrize("name, edit, kind, message", OTF_CASES, ids=[c[0] for c in OTF_CASES])
def test_on_the_fly_manifest_checks(tmp_path, name, edit, kind, message):
    b = on_the_fly_artifact(tmp_path / "art")
    edit(b.executions["model/execution.json"])
    b.write_executions()
    got_kind, got_message = refused(probe("manifest", b.write()))
    assert got_kind == kind
    assert got_message.startswith(message) if message.endswith(": ") else got_message == message


def test_nlc_with_a_symmetric_group_factorization_requires_three_capabilities(tmp_path):
    b = on_the_fly_artifact(tmp_path / "art", color_accuracy="nlc")
    for p in b.processes:
        p["required_runtime_capabilities"] = sorted([BASE, CONTRACTED, FFT])
    m = b.executions["model/execution.json"]
    # A sound symmetric-group companion (the generator's, of g g > g g).
    process = dataclasses.replace(procs.gluons(4), process_id="gg_gg")
    m["runtime_metadata"]["color_contraction"] = oa.color_contraction(process, "symmetric-group")[1]
    m["runtime_metadata"]["color_contraction"]["color_accuracy"] = "nlc"
    m["required_runtime_capabilities"] = [FFT, CONTRACTED, BASE]
    b.write_executions()
    assert probe("manifest", b.write())["kind"] == "on-the-fly"


def test_outer_capability_levels_must_agree(tmp_path):
    b = on_the_fly_artifact(tmp_path / "art")
    b.process("ee_mumu")["required_runtime_capabilities"] = [BASE]
    assert refused(probe("manifest", b.write())) == (
        "Integrity", f'outer runtime and direct execution manifest runtime capabilities ["{BASE}"] do not match '
        f'{{"{BASE}", "{CONTRACTED}"}}')


@pytest.mark.parametrize("change, message", [
    (lambda b: b.payload("model/p2/on-the-fly-runtime.qelbin").update(process_id="p1"),
     "on-the-fly runtime container is not owned evaluator state"),
    (lambda b: setattr(b, "payloads", [p for p in b.payloads if p["path"] != "model/p2/on-the-fly-runtime.qelbin"]),
     'artifact path "model/p2/on-the-fly-runtime.qelbin" is not a declared payload'),
], ids=["other-owner", "undeclared"])
def test_the_on_the_fly_container_is_owned_state_of_its_process(tmp_path, change, message):
    b = on_the_fly_artifact(tmp_path / "art", ("p1", "p2"))
    change(b)
    assert refused(probe("manifest", b.write())) == ("Security", message)


# -- execution sets -----------------------------------------------------------


def _entries(b):
    return b.executions["model/execution.json"]["processes"]


def _set_and_entries_require(capabilities):
    def edit(b):
        b.executions["model/execution.json"]["required_runtime_capabilities"] = list(capabilities)
        for entry in _entries(b):
            entry["required_runtime_capabilities"] = list(capabilities)
    return edit


SET_CASES = [
    ("empty", lambda b: _entries(b).clear(), "Compatibility",
     "invalid schema-v3 execution-set manifest; regenerate the artifact"),
    ("unknown-key", lambda b: b.executions["model/execution.json"].update(extra=1), "Serialization",
     "could not parse evaluator process-set manifest model/execution.json: unknown field `extra`"),
    ("duplicate-process", lambda b: _entries(b).append(copy.deepcopy(_entries(b)[0])), "Integrity",
     "execution-set manifest contains duplicate process id p1"),
    ("case-reuse", lambda b: _entries(b)[1].update(manifest_path="P1/execution.json"), "Integrity",
     "execution-set manifest reuses manifest path model/P1/execution.json"),
    ("backslash", lambda b: _entries(b)[1].update(manifest_path="p2\\execution.json"), "Security",
     'evaluator process path "p2\\\\execution.json" is not a confined relative path'),
    ("parent", lambda b: _entries(b)[1].update(manifest_path="../model/p2/execution.json"), "Security",
     'evaluator process path "../model/p2/execution.json" is not a confined relative path'),
    ("absolute", lambda b: _entries(b)[1].update(manifest_path="/model/p2/execution.json"), "Security",
     'evaluator process path "/model/p2/execution.json" is not a confined relative path'),
    ("undeclared", lambda b: _entries(b)[1].update(manifest_path="p2/other.json"), "Security",
     'artifact path "model/p2/other.json" is not a declared payload'),
    ("state-role", lambda b: _entries(b)[1].update(manifest_path="p2/on-the-fly-runtime.qelbin"), "Security",
     "internal evaluator path model/p2/on-the-fly-runtime.qelbin is not an evaluator-manifest payload"),
    ("entry-duplicate-capability", lambda b: _entries(b)[0]["required_runtime_capabilities"].append(BASE),
     "Integrity", "execution-set entry p1 contains duplicate runtime capabilities"),
    ("set-capabilities-absent", lambda b: b.executions["model/execution.json"].pop("required_runtime_capabilities"),
     "Integrity", f'execution-set manifest runtime capabilities [] do not match {{"{BASE}", "{CONTRACTED}"}}'),
    ("set-against-runtime", _set_and_entries_require([BASE]), "Integrity",
     f'outer runtime and execution-set manifest runtime capabilities ["{BASE}", "{CONTRACTED}"] do not match '
     f'{{"{BASE}"}}'),
    ("only-p1", lambda b: _entries(b).pop(), "Integrity",
     "execution-set process ids do not exactly match the outer schema-v3 manifest"),
    ("broken-sibling", lambda b: b.executions["model/p2/execution.json"].update(key="p1"), "Integrity",
     "on-the-fly execution manifest does not match outer process p2"),
    ("nested-set", lambda b: b.executions.__setitem__(
        "model/p2/execution.json", {"schema_version": 3, "kind": "pyvorantel-runtime-execution-set", "processes": []}),
     "Compatibility", "unsupported internal evaluator manifest kind pyvorantel-runtime-execution-set"),
    ("entry-against-process", lambda b: _entries(b)[1].update(required_runtime_capabilities=[BASE]), "Integrity",
     None),
]


@pytest.mark.parametrize("name, edit, kind, message", SET_CASES, ids=[c[0] for c in SET_CASES])
def test_execution_set_checks(tmp_path, name, edit, kind, message):
    b = on_the_fly_artifact(tmp_path / "art", ("p1", "p2"))
    edit(b)
    b.write_executions()
    got_kind, got_message = refused(probe("manifest", b.write(), "--process", "p1"))
    assert got_kind == kind, got_message
    if message is not None:
        assert got_message.startswith(message) if name == "unknown-key" else got_message == message


CONFINED = 'evaluator process path "{}" is not a confined relative path'
UNDECLARED = 'artifact path "model/{}" is not a declared payload'


# Entry paths that leave the set's directory are refused by the path rule;
# forms the rule lets pass (doubled or trailing separators, interior ".", a
# NUL byte) name no declared payload, since declared paths are normalized
# and the lookup is exact.
@pytest.mark.parametrize("path, message", [
    ("./p2/execution.json", CONFINED.format("./p2/execution.json")),
    ("p2/../p2/execution.json", CONFINED.format("p2/../p2/execution.json")),
    ("..", CONFINED.format("..")),
    (".", CONFINED.format(".")),
    ("", CONFINED.format("")),
    ("/", CONFINED.format("/")),
    ("p2\\", CONFINED.format("p2\\\\")),
    ("p2/execution.json\0/../../x", CONFINED.format("p2/execution.json\\0/../../x")),
    ("p2//execution.json", UNDECLARED.format("p2//execution.json")),
    ("p2/./execution.json", UNDECLARED.format("p2/./execution.json")),
    ("p2/execution.json/", UNDECLARED.format("p2/execution.json/")),
    ("p2/execution.json\0", UNDECLARED.format("p2/execution.json\\0")),
], ids=["leading-dot", "parent-inside", "parent", "dot", "empty", "root", "trailing-backslash", "nul-then-parent",
        "doubled-separator", "interior-dot", "trailing-separator", "nul"])
def test_execution_set_entry_paths_stay_confined(tmp_path, path, message):
    b = on_the_fly_artifact(tmp_path / "art", ("p1", "p2"))
    _entries(b)[1]["manifest_path"] = path
    b.write_executions()
    assert refused(probe("manifest", b.write(), "--process", "p1")) == ("Security", message)


@pytest.mark.parametrize("link", ["file", "directory"])
def test_a_symbolic_link_inside_the_artifact_is_refused_when_an_entry_is_read(tmp_path, link):
    root = on_the_fly_artifact(tmp_path / "art", ("p1", "p2")).write()
    if link == "file":
        entry = root / "model/p2/execution.json"
        (root / "model/p2/real.json").write_bytes(entry.read_bytes())
        entry.unlink()
        entry.symlink_to("real.json")
        at = entry
    else:
        (root / "model/p2").rename(root / "elsewhere")
        (root / "model/p2").symlink_to("../elsewhere")
        at = root / "model/p2"
    kind, message = refused(probe("manifest", root, "--process", "p1"))
    assert kind == "Security"
    assert message == f"artifact path {root / 'model/p2/execution.json'} contains a symlink at {at}", message


def test_an_execution_set_returns_the_selected_entry(tmp_path):
    root = on_the_fly_artifact(tmp_path / "art", ("p1", "p2")).write()
    assert probe("manifest", root, "--process", "p2") == {
        "kind": "on-the-fly", "key": "p2", "evaluator_directory": "model/p2", "ok": True}
    assert probe("manifest", root)["key"] == "p1"  # the default process
    stops_at_the_skeletons_physics(probe("load", root, "--process", "p2"), "p2")


# -- the physics bound to the process, and the compiled lane's guard --------


def _physics_artifact(tmp_path, physics: dict, *, color_accuracy="full"):
    b = on_the_fly_artifact(tmp_path / "art", color_accuracy=color_accuracy)
    path = "processes/ee_mumu/physics.json"
    b.payloads = [p for p in b.payloads if p["path"] != path]
    b.add_payload(path, canonical_json(physics).encode(), role="runtime-physics", process_id="ee_mumu")
    return b.write()


MUMU = "e+ e- > mu+ mu-"
MISMATCH = "runtime physics payload processes/ee_mumu/physics.json does not match process ee_mumu"
PHYSICS_CASES = [
    ("other-process", runtime_physics("ee_tautau", MUMU)),
    ("other-expression", runtime_physics("ee_mumu", "e+ e- > mu- mu+")),
    ("other-pdg-order", runtime_physics("ee_mumu", MUMU, (("e-", 11, "initial"), ("e+", -11, "initial"),
                                                          ("mu+", -13, "final"), ("mu-", 13, "final")))),
    ("one-particle-fewer", runtime_physics("ee_mumu", MUMU, (("e+", -11, "initial"), ("e-", 11, "initial"),
                                                             ("mu+", -13, "final")))),
    ("nlc-for-full", runtime_physics("ee_mumu", MUMU, color_accuracy="nlc")),
]


@pytest.mark.parametrize("name, physics", PHYSICS_CASES, ids=[c[0] for c in PHYSICS_CASES])
def test_physics_must_belong_to_the_selected_process(tmp_path, name, physics):
    root = _physics_artifact(tmp_path, physics)
    assert refused(probe("physics", root, "eager")) == ("Integrity", MISMATCH)


def test_the_compiled_lane_refuses_compact_reduction_groups(tmp_path):
    physics = runtime_physics("ee_mumu", MUMU, extensions={"native_reduction_groups": {"path": "x"}})
    root = _physics_artifact(tmp_path, physics)
    assert probe("physics", root, "eager") == {"process_id": "ee_mumu", "particles": 4, "ok": True}
    assert probe("physics", root, "recurrence")["ok"]
    assert refused(probe("physics", root, "compiled")) == (
        "Compatibility", "compact QELBIN-backed reduction groups require eager plan-v3 execution; regenerate this "
        "compiled artifact")
    plain = _physics_artifact(tmp_path / "plain", runtime_physics("ee_mumu", MUMU))
    assert probe("physics", plain, "compiled")["ok"]


# -- the whole road on the recurrence kind -----------------------------------

GG_MISMATCH = "runtime physics payload processes/gg_gg/physics.json does not match process gg_gg"


def _lowered_gluons(root):
    from tests.support.recurrence import artifact, processes
    return artifact.lowered_artifact(root, processes.gluons(4), "qcd").builder


def test_a_sound_recurrence_artifact_runs_the_road_to_its_lane(tmp_path):
    root = _lowered_gluons(tmp_path / "art").write()
    assert probe("manifest", root) == {"kind": "recurrence", "key": "gg_2g", "evaluator_directory": "processes/gg_2g",
                                       "ok": True}
    # Physics read and bound, the process loaded, its lane prepared and the
    # runtime assembled (tests/python/test_recurrence_runtime.py evaluates it).
    assert probe("load", root) == {"ok": True}


def test_a_placeholder_container_is_refused_before_the_lane(tmp_path):
    root = recurrence_artifact(tmp_path / "art").write()
    assert probe("manifest", root)["ok"]
    assert refused(probe("load", root)) == ("Integrity", "recurrence root schedule disagrees with its authenticated "
                                                         "payload")


def test_an_alias_reaches_the_lane_with_the_representatives_physics(tmp_path):
    # The physics is stored in the representative's order and bound to the
    # representative; the alias's order is the runtime assembly's remap.
    b = _lowered_gluons(tmp_path / "art")
    b.add_alias("gg_2g", "gg_2g_swapped", "g g > g g", [1, 0, 2, 3])
    root = b.write()
    assert probe("manifest", root, "--process", "gg_2g_swapped")["key"] == "gg_2g"
    assert probe("load", root, "--process", "gg_2g_swapped") == {"ok": True}


@pytest.mark.parametrize("physics", [
    runtime_physics("gg_gx", "g g > g g", GLUONS_4, color_accuracy="lc", lc_words=GG_GG_LC_WORDS),
    runtime_physics("gg_gg", "g g > g g g", GLUONS_4, color_accuracy="lc", lc_words=GG_GG_LC_WORDS),
    runtime_physics("gg_gg", "g g > g g", GLUONS_4[:2] + (("a", 22, "final"), ("g", 21, "final")),
                    color_accuracy="lc", lc_words=GG_GG_LC_WORDS),
    runtime_physics("gg_gg", "g g > g g", GLUONS_4[:3], color_accuracy="lc", lc_words=[[1, 2, 3], [1, 3, 2]]),
    runtime_physics("gg_gg", "g g > g g", GLUONS_4, color_accuracy="full"),
], ids=["other-process", "other-expression", "other-pdgs", "one-particle-fewer", "full-for-lc"])
def test_the_road_binds_the_physics_to_its_process(tmp_path, physics):
    root = recurrence_artifact(tmp_path / "art", physics=physics).write()
    assert refused(probe("load", root)) == ("Integrity", GG_MISMATCH)


def test_recurrence_containers_are_confined_to_their_roles(tmp_path):
    b = recurrence_artifact(tmp_path / "art")
    schedule = b.executions["processes/gg_gg/execution.json"]["plan"]["runtime_schedule"]["path"]
    b.payload(schedule)["process_id"] = "gg_gg"
    assert refused(probe("manifest", b.write())) == (
        "Security", "recurrence root schedule is not an unbound evaluator-state payload")
    b = recurrence_artifact(tmp_path / "art2")
    del b.payload("processes/gg_gg/recurrence-binding.bin")["process_id"]
    assert refused(probe("manifest", b.write())) == (
        "Security", "recurrence process binding is not owned by its process")


# -- counts that multiply past what a document holds -------------------------


def test_a_small_document_cannot_make_resolution_allocate_its_count_products(tmp_path):
    path = tmp_path / "physics.json"
    path.write_text(json.dumps(oversized_reduction_physics(), separators=(",", ":")))
    assert 1_000_000 < path.stat().st_size < 1_500_000
    # 512 MiB of address space: the 64 million members the document
    # describes (1.5 GB) can never be built, so an attempt would abort.
    kind, message = refused(probe("resolve", path, memory_limit=512 << 20))
    assert kind == "Artifact"
    assert message == ("resolved reduction member table would hold 64000000 (helicity, color) members, more than the "
                       "16000000 allowed for 4000 helicities and 4000 color components")


def test_resolution_within_bounds_still_succeeds(tmp_path):
    record = oversized_reduction_physics(helicities=64, colors=64, groups=0)
    ids_h = [h["id"] for h in record["helicities"]]
    ids_c = [c["id"] for c in record["color_components"]]
    record["reduction"]["groups"] = [
        {"id": f"lc:{k}", "representative_helicity_id": h, "representative_color_id": ids_c[0],
         "physical_helicity_ids": [h], "physical_color_ids": ids_c} for k, h in enumerate(ids_h)]
    path = tmp_path / "physics.json"
    path.write_text(json.dumps(record))
    assert probe("resolve", path) == {"groups": 64, "ok": True}


def test_a_helicity_may_sit_in_several_groups(tmp_path):
    """Full colour: each colour structure of a helicity is a group of its
    own at the one contracted colour, so the groups hold twice as many
    members as there are (helicity, colour) pairs and still resolve."""
    from tests.support.artifact_builder import runtime_physics
    record = runtime_physics("uu_gg", "u u~ > g g", helicity_count=16, groups=[])
    record["reduction"]["groups"] = [
        {"id": f"g:{2 * k + s}", "representative_helicity_id": h["id"], "representative_color_id": "color:singlet",
         "physical_helicity_ids": [h["id"]], "physical_color_ids": ["color:singlet"]}
        for k, h in enumerate(record["helicities"]) for s in (0, 1)]
    path = tmp_path / "physics.json"
    path.write_text(json.dumps(record))
    assert probe("resolve", path) == {"groups": 32, "ok": True}
