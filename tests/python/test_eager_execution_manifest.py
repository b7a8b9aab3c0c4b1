"""The eager execution manifest ("execution.json") against its reader: the
manifest the test-side generator writes from a real lowering of
e+ e- -> mu+ mu- reads, and a table of single edits to it is refused with
exactly the kind and message of the first check the edit breaks."""

import copy
import json
import os
from pathlib import Path

import pytest

from tests.support.artifact_builder import EAGER_CAPABILITIES, eager_execution, lowered_eager_runtime
from tests.support.eager_input import ee_to_mumu
from tests.support.probe_io import session

BUILD = os.environ.get("CORVESTA_BUILD_DIR")
PROBE = Path(BUILD, "tests", "core", "engine", "eager_v3_manifest", "eager_v3_manifest_probe") if BUILD else None

pytestmark = pytest.mark.skipif(PROBE is None or not PROBE.exists(), reason="eager_v3_manifest_probe not built")

PARSE = "could not parse eager plan-v3 execution manifest: "
LEGACY = ("legacy eager plan-v2 artifacts are unsupported by the compact eager runtime; regenerate the artifact "
          "with `pyvorantel generate`")
EXACTLY = ('{} must require exactly ["eager-direct-arena-v1", '
           '"corvesta.eager-runtime-layout.complex-f64.v1"]')
PREDATES = ('{} predates "eager-direct-arena-v1"; regenerate the eager artifact with the current '
            '`pyvorantel generate` before loading it')
CENSUS = "eager materialization census disagrees with the persisted plan"
SELECTOR = "eager selector-work counts exceed or disagree with the persisted plan"
UNPACKED = "eager runtime unpacked size must be nonzero and not exceed the container size"


def outer_process():
    return {"id": "ee_mumu", "expression": "e+ e- > mu+ mu-", "color_accuracy": "full",
            "external_pdgs": [-11, 11, -13, 13], "required_runtime_capabilities": list(EAGER_CAPABILITIES)}


@pytest.fixture(scope="module")
def base():
    return eager_execution(outer_process(), *lowered_eager_runtime(ee_to_mumu().build()))


def run(tmp_path, manifest, outer=None):
    text = manifest if isinstance(manifest, (str, bytes)) else json.dumps(manifest)
    (tmp_path / "execution.json").write_bytes(text.encode() if isinstance(text, str) else text)
    (tmp_path / "outer.json").write_text(json.dumps(outer or outer_process()))
    out = session(PROBE).run(["parse", tmp_path / "execution.json", tmp_path / "outer.json"], timeout=120,
                             check=True).stdout
    return json.loads(out)


def test_generated_manifest_reads(tmp_path, base):
    report = run(tmp_path, base)
    assert report["ok"], report
    assert report["key"] == "ee_mumu" and report["invocation_count"] == 8 and report["selector_work"]


def test_array_forms_read_like_objects(tmp_path, base):
    manifest = copy.deepcopy(base)
    summary = manifest["plan"]["inspection_summary"]
    del summary["selector_work"]
    manifest["plan"]["inspection_summary"] = list(summary.values())          # 23 values: no selector work
    manifest["dag_summary"] = list(manifest["dag_summary"].values())
    report = run(tmp_path, list(manifest.values()))
    assert report["ok"] and not report["selector_work"], report
    manifest["plan"]["inspection_summary"] = manifest["plan"]["inspection_summary"][:22]
    report = run(tmp_path, manifest)
    assert report["kind"] == "Serialization"
    assert "invalid length 22, expected struct EagerV3InspectionSummary with 24 elements" in report["message"]


def edit(path, value):
    def apply(m):
        *parents, last = path
        node = m
        for key in parents:
            node = node[key]
        if value is DELETE:
            del node[last]
        elif callable(value):
            node[last] = value(node[last])
        else:
            node[last] = value
    return apply


DELETE = object()
PLAN = ("plan",)
CONTAINER = ("plan", "runtime_container")
INSPECTION = ("plan", "inspection_summary")
WORK = ("plan", "inspection_summary", "selector_work")
CENSUS_FINAL = ("plan", "materialization_census", "final")

# (name, edit of the manifest, expected kind, expected message or (prefix,) for reader faults)
MUTATIONS = [
    ("legacy marker in an unknown member", edit(("legacy",), "pyvorantel-eager-plan-v2"), "Compatibility", LEGACY),
    ("legacy dag capability", edit(("required_runtime_capabilities",), ["corvesta.eager-dag.complex-f64.v1"]),
     "Compatibility", LEGACY),
    ("unknown member", edit(("schema",), 3), "Serialization", (PARSE, "unknown field `schema`")),
    ("missing member", edit(("dag_summary",), DELETE), "Serialization", (PARSE, "missing field `dag_summary`")),
    ("negative count", edit(("dag_summary", "current_count"), -1), "Serialization", (PARSE,)),
    ("container schema beyond u16", edit(CONTAINER + ("schema_version",), 65536), "Serialization", (PARSE,)),
    ("kind", edit(("kind",), "pyvorantel-runtime-execution"), "Compatibility",
     'unsupported eager execution kind "pyvorantel-runtime-execution" schema 3; regenerate the artifact'),
    ("schema 2", edit(("schema_version",), 2), "Compatibility",
     'unsupported eager execution kind "pyvorantel-runtime-eager-execution" schema 2; regenerate the artifact'),
    ("another process", edit(("key",), "ee_ee"), "Integrity",
     'eager plan-v3 execution manifest does not match outer process "ee_mumu"'),
    ("process named by its id", edit(("process",), "ee_mumu"), "Integrity",
     'eager plan-v3 execution manifest does not match outer process "ee_mumu"'),
    ("pdg prefix", edit(("external_pdg_order",), [-11, 11, -13]), "Integrity",
     'eager plan-v3 execution manifest does not match outer process "ee_mumu"'),
    ("capabilities swapped", edit(("required_runtime_capabilities",), list(reversed(EAGER_CAPABILITIES))),
     "Compatibility", EXACTLY.format("eager execution manifest")),
    ("layout capability alone", edit(("required_runtime_capabilities",), [EAGER_CAPABILITIES[1]]),
     "Compatibility", PREDATES.format("eager execution manifest")),
    ("plan abi", edit(("eager_plan_abi",), "pyvorantel-eager-plan-v4"), "Compatibility",
     'unsupported eager plan ABI "pyvorantel-eager-plan-v4"'),
    ("kernel pack inside its payload root", edit(("kernel_pack", "manifest_path"), "model/eager-kernels/kernel-pack.json"),
     "Security", "eager plan-v3 kernel-pack paths are not canonical"),
    ("kernel payload root", edit(("kernel_pack", "payload_root"), "model/kernels"),
     "Security", "eager plan-v3 kernel-pack paths are not canonical"),
    ("zero options", edit(("runtime_options",), {"point_tile_size": 0, "workspace_mib": 0}), "Artifact",
     "eager point_tile_size must be positive"),
    ("zero workspace", edit(("runtime_options", "workspace_mib"), 0), "Artifact", "eager workspace_mib must be positive"),
    ("plan kind", edit(PLAN + ("kind",), "eager"), "Compatibility", 'unsupported eager plan kind "eager"'),
    ("nested plan abi", edit(PLAN + ("eager_plan_abi",), "v3"), "Compatibility", 'unsupported nested eager plan ABI "v3"'),
    ("lowering abi", edit(PLAN + ("lowering_input_abi",), "x"), "Compatibility",
     'unsupported eager lowering input ABI "x"'),
    ("layout abi", edit(PLAN + ("runtime_layout_abi",), "x"), "Compatibility", 'unsupported eager runtime layout ABI "x"'),
    ("uppercase lowering digest", edit(PLAN + ("lowering_input_sha256",), str.upper), "Artifact",
     "eager lowering input SHA-256 must be 64 lowercase hexadecimal characters"),
    ("short lowering digest", edit(PLAN + ("lowering_input_sha256",), lambda d: d[:63]), "Artifact",
     "eager lowering input SHA-256 must be 64 lowercase hexadecimal characters"),
    ("nested capabilities empty", edit(PLAN + ("required_runtime_capabilities",), []), "Compatibility",
     EXACTLY.format("nested eager plan")),
    ("container kind", edit(CONTAINER + ("kind",), "qelbin"), "Compatibility",
     'unsupported eager runtime container kind "qelbin"'),
    ("container schema 2", edit(CONTAINER + ("schema_version",), 2), "Compatibility",
     "unsupported eager runtime container schema 2"),
    ("container storage", edit(CONTAINER + ("storage_abi",), "qelbin-v2"), "Compatibility",
     'unsupported eager runtime storage ABI "qelbin-v2"'),
    ("container path", edit(CONTAINER + ("path",), "../eager-runtime.qelbin"), "Security",
     "eager runtime container path must be exactly eager-runtime.qelbin"),
    ("container members", edit(CONTAINER + ("member_count",), 44), "Integrity",
     "eager runtime container must declare exactly 45 members"),
    ("empty container", edit(CONTAINER + ("size_bytes",), 0), "Artifact", "eager runtime container must not be empty"),
    ("unpacked above size", edit(CONTAINER + ("unpacked_size_bytes",), lambda _: None), "Artifact", UNPACKED),
    ("unpacked zero", edit(CONTAINER + ("unpacked_size_bytes",), 0), "Artifact", UNPACKED),
    ("container digest", edit(CONTAINER + ("sha256",), "0" * 64 + "0"), "Artifact",
     "eager runtime container SHA-256 must be 64 lowercase hexadecimal characters"),
    ("index digest", edit(CONTAINER + ("index_sha256",), "G" * 64), "Artifact",
     "eager runtime index SHA-256 must be 64 lowercase hexadecimal characters"),
    ("inspection mode", edit(INSPECTION + ("execution_mode",), "recurrence"), "Compatibility",
     "eager inspection summary ABI does not match plan-v3"),
    ("inspection process in upper case", edit(INSPECTION + ("process_id",), "EE_MUMU"), "Integrity",
     "eager inspection process id does not match its execution manifest"),
    ("empty model name", edit(INSPECTION + ("model_name",), ""), "Artifact", "eager inspection model name must not be empty"),
    ("selector abi", edit(WORK + ("abi",), "v2"), "Compatibility", "eager selector-work summary ABI is unsupported"),
    ("selector work above contracted", edit(WORK + ("all_flow_evaluation_count",), lambda v: 9), "Integrity", SELECTOR),
    ("contracted below plan", edit(WORK + ("contracted_current_count",), lambda v: v - 1), "Integrity", SELECTOR),
    ("truncated dag", edit(("dag_summary", "truncated"), True), "Compatibility",
     "truncated DAGs cannot be loaded as eager plan-v3 artifacts"),
    ("evaluations above interactions", edit(("dag_summary", "interaction_count"), 7), "Integrity",
     "eager DAG interaction-evaluation count exceeds its interaction count"),
    ("a ninth census key", edit(CENSUS_FINAL + ("value_count",), 32), "Integrity", CENSUS),
    ("a census key missing", edit(CENSUS_FINAL + ("source_count",), DELETE), "Integrity", CENSUS),
    ("final not peak", edit(("plan", "materialization_census", "final_equals_peak"), False), "Integrity", CENSUS),
    ("census abi", edit(("plan", "materialization_census", "abi"), "x"), "Compatibility",
     "eager materialization census ABI or basis is unsupported"),
]


@pytest.mark.parametrize("name,change,kind,message", MUTATIONS, ids=[m[0] for m in MUTATIONS])
def test_one_edit_is_refused_with_its_message(tmp_path, base, name, change, kind, message):
    manifest = copy.deepcopy(base)
    if name == "unpacked above size":
        manifest["plan"]["runtime_container"]["unpacked_size_bytes"] = manifest["plan"]["runtime_container"]["size_bytes"] + 1
    else:
        change(manifest)
    report = run(tmp_path, manifest)
    assert not report["ok"], name
    assert report["kind"] == kind, report
    if isinstance(message, tuple):
        assert report["message"].startswith(message[0]) and all(m in report["message"] for m in message[1:]), report
    else:
        assert report["message"] == message


def test_count_edges(tmp_path, base):
    # Unpacked size equal to the file size and selector work equal to the plan pass.
    manifest = copy.deepcopy(base)
    container = manifest["plan"]["runtime_container"]
    container["unpacked_size_bytes"] = container["size_bytes"]
    manifest["plan"]["inspection_summary"]["selector_work"]["all_flow_current_count"] = 16
    assert run(tmp_path, manifest)["ok"]
    # A census naming current_count twice keeps the later value.
    text = json.dumps(base).replace('"final": {', '"final": {"current_count": 99, ', 1)
    assert run(tmp_path, text)["ok"]
    # The inspection counts against the DAG summary, once the census agrees.
    manifest = copy.deepcopy(base)
    for record in (manifest["dag_summary"], manifest["plan"]["materialization_census"]["final"],
                   manifest["plan"]["materialization_census"]["peak"]):
        record["source_count"] = 7
    report = run(tmp_path, manifest)
    assert (report["kind"], report["message"]) == ("Integrity", "eager plan-v3 inspection counts disagree with the DAG summary")


def test_outer_process_capabilities_are_held_to_the_same_rule(tmp_path, base):
    # The artifact manifest keeps a process's list in byte order; as a set it
    # is the same requirement.
    outer = outer_process()
    outer["required_runtime_capabilities"] = sorted(EAGER_CAPABILITIES)
    assert run(tmp_path, base, outer)["ok"]
    outer["required_runtime_capabilities"] = [EAGER_CAPABILITIES[1]]
    report = run(tmp_path, base, outer)
    assert (report["kind"], report["message"]) == ("Compatibility", PREDATES.format("outer eager process"))


def test_legacy_scan_runs_before_the_reader(tmp_path):
    report = run(tmp_path, '{"kind": "corvesta.eager-dag.complex-f64.v1", ')
    assert (report["kind"], report["message"]) == ("Compatibility", LEGACY)
