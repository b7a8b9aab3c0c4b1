"""The compiled-plane-arena-v1 contract of compiled manifests: the plane-arena
forms of both golden manifests of tests/support/compiled_manifest.py satisfy
it, the plain goldens are told to regenerate, and single changes to the
contract are refused with exactly the kind and text of the first check that
they break (the manifest otherwise still validates)."""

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

INCOMPLETE = ("compiled-plane-arena-v1 capability, fused direct-capable leaves, and stage bindings do not form one "
              "complete execution contract")
PHOTONS = f"{cm.PROCESS_KEY}.stage1"


def arena(tmp_path, manifest):
    path = tmp_path / "execution.json"
    path.write_text(json.dumps(manifest))
    out = subprocess.run([str(PROBE), "arena", str(path)], check=True, capture_output=True, text=True).stdout
    report = json.loads(out)
    report.pop("manifest", None)
    return report


def stage(m, n=0):
    se = m["compiled"]["stage_evaluators"]
    return (se["stages"] + [se["amplitude_stage"]])[n]


def contract(m, n=0):
    return stage(m, n)["compiled_plane_arena"]


def amplitude(m):
    return m["compiled"]["stage_evaluators"]["amplitude_stage"]


@pytest.mark.parametrize("make", [cm.ee_mumu_execution, cm.gg_gg_execution], ids=["ee_mumu", "gg_gg"])
def test_plane_arena_goldens_satisfy_the_contract(tmp_path, make):
    assert arena(tmp_path, cm.plane_arena_execution(make())) == {"ok": True, "arena": True}


def test_goldens_without_the_contract_must_be_regenerated(tmp_path):
    assert arena(tmp_path, cm.ee_mumu_execution()) == {
        "ok": False, "stage": "arena", "kind": "Compatibility",
        "message": "this compiled f64 artifact predates compiled-plane-arena-v1; regenerate it with `pyvorantel "
                   "generate` using the current pyVoranTel build"}


def drop_capability(m):
    m["required_runtime_capabilities"].remove(cm.PLANE_ARENA_CAPABILITY)


def drop_stage_capability(m):
    m["compiled"]["stage_evaluators"]["required_runtime_capabilities"].remove(cm.PLANE_ARENA_CAPABILITY)


def unbind_amplitude_stage(m):
    amplitude(m)["compiled_plane_arena"] = None


def row_only_leaf(m):
    stage(m)["evaluator"]["chunks"][0]["native_direct_application"] = None


def set_contract(n, key, value):
    def mutate(m):
        contract(m, n)[key] = value
    return mutate


def set_leaf(key, value, n=0):
    def mutate(m):
        contract(m, n)["leaves"][0][key] = value
    return mutate


def set_selection(ids):
    def mutate(m):
        m["compiled"]["momentum_slot_ids"] = ids
    return mutate


def drop_last_input_binding(m):
    contract(m)["input_bindings"].pop()


def flip_input_binding(m):
    b = contract(m)["input_bindings"][0]
    b["real_valued"] = not b["real_valued"]


def swap_input_bindings(m):
    b = contract(m)["input_bindings"]
    b[0], b[1] = b[1], b[0]


def shift_output_binding(m):
    contract(m)["output_bindings"][0]["component"] += 1


def output_to_wrong_arena(m):
    contract(m)["output_bindings"][0]["arena"] = "amplitude"


def read_own_output(m):
    """The first value input of stage 1 names a component stage 1 writes (in
    the DAG and the bindings alike)."""
    written = stage(m)["output_slots"][0]["component_start"]
    for record in (stage(m)["input_components"][0], contract(m)["input_bindings"][0]):
        record["global_component"] = written


def momentum_from_value_planes(m):
    """A momentum input whose global component lies among the value planes."""
    k = next(i for i, c in enumerate(stage(m)["input_components"]) if c["kind"] == "momentum")
    for record in (stage(m)["input_components"][k], contract(m)["input_bindings"][k]):
        record["global_component"] = 0


def drop_leaf_binding(m):
    contract(m)["leaves"].pop()


def leaf_reads_other_inputs(m):
    leaf = contract(m)["leaves"][0]
    leaf["input_indices"] = leaf["input_indices"][1:] + leaf["input_indices"][:1]


REFUSALS = [
    pytest.param(drop_capability, "Integrity", INCOMPLETE, id="manifest-capability-missing"),
    pytest.param(drop_stage_capability, "Integrity", INCOMPLETE, id="stage-evaluator-capability-missing"),
    pytest.param(unbind_amplitude_stage, "Integrity", INCOMPLETE, id="amplitude-stage-unbound"),
    pytest.param(row_only_leaf, "Integrity", INCOMPLETE, id="leaf-without-direct-application"),
    pytest.param(set_selection(None), "Compatibility",
                 "compiled execution omits generation-time momentum-slot selection; regenerate the artifact",
                 id="no-momentum-selection"),
    pytest.param(set_selection([0, 2, 2]), "Artifact",
                 "compiled momentum-slot ids contain stale, duplicate, or unordered ids", id="selection-repeats"),
    pytest.param(set_selection([0, 1, 2, 3, 4, 5, 6]), "Artifact",
                 "compiled momentum-slot ids contain stale, duplicate, or unordered ids", id="selection-stale"),
    pytest.param(set_selection([]), "Integrity", "compiled momentum-slot selection omits a leaf input",
                 id="empty-selection"),
    pytest.param(set_selection([0, 1, 2, 3]), "Integrity", "compiled momentum-slot selection omits a leaf input",
                 id="selection-omits-photon-momentum"),
    *[pytest.param(set_contract(0, key, value), "Compatibility",
                   f"compiled plane-arena stage {PHOTONS} has an incompatible direct ABI; regenerate the artifact",
                   id=f"abi-{key}")
      for key, value in [("schema_version", 2), ("kind", "compiled-plane-arena"),
                         ("application_abi", cm.NATIVE_DIRECT_ABI[:-1] + "2"),
                         ("source_application_abi", "pyvorantel-tarnex-plane-application-v2"),
                         ("element_layout", "interleaved-complex"), ("output_operation", "accumulate"),
                         ("output_factor", "coupling"), ("input_output_aliasing", "allowed"),
                         ("output_output_aliasing", "allowed")]],
    pytest.param(set_contract(0, "application_abi", "pyvorantel-compiled-plane-kernel-v2"), "Compatibility",
                 f"compiled plane-arena stage {PHOTONS} has an incompatible direct ABI; regenerate the artifact",
                 id="abi-mixed-jit-and-native"),
    pytest.param(drop_last_input_binding, "Integrity",
                 f"compiled plane-arena stage {PHOTONS} has incomplete direct bindings", id="input-binding-missing"),
    pytest.param(set_contract(0, "leaves", []), "Integrity",
                 f"compiled plane-arena stage {PHOTONS} has incomplete direct bindings", id="no-leaves"),
    pytest.param(flip_input_binding, "Integrity",
                 f"compiled plane-arena stage {PHOTONS} input bindings disagree with the DAG", id="input-field"),
    pytest.param(swap_input_bindings, "Integrity",
                 f"compiled plane-arena stage {PHOTONS} input bindings disagree with the DAG", id="input-order"),
    pytest.param(shift_output_binding, "Integrity",
                 f"compiled plane-arena stage {PHOTONS} output bindings disagree with the DAG", id="output-component"),
    pytest.param(output_to_wrong_arena, "Integrity",
                 f"compiled plane-arena stage {PHOTONS} output bindings disagree with the DAG", id="output-arena"),
    pytest.param(read_own_output, "Integrity", "compiled plane-arena fused stage aliases an input and output plane",
                 id="stage-reads-its-output"),
    pytest.param(drop_leaf_binding, "Integrity", "compiled plane-arena leaf bindings do not cover the evaluator",
                 id="leaf-binding-missing"),
    pytest.param(set_leaf("optimization_level", 2), "Integrity",
                 "compiled plane-arena leaf optimization level disagrees with its source payload", id="leaf-level"),
    pytest.param(set_leaf("direct_codegen_optimization_level", 2), "Compatibility",
                 "compiled plane-arena leaf direct code generation must match its standard P-kernel optimization level",
                 id="leaf-codegen-level"),
    *[pytest.param(set_leaf(key, value), "Integrity",
                   f"compiled plane-arena stage {PHOTONS} leaf bindings disagree with its source payload",
                   id=f"leaf-{key}")
      for key, value in [("application_path", "kernels/other.so"), ("input_len", 16), ("output_len", 3),
                         ("output_start", 1), ("output_stop", 5),
                         ("source_application_abi", "pyvorantel-tarnex-plane-application-v2")]],
    pytest.param(leaf_reads_other_inputs, "Integrity",
                 f"compiled plane-arena stage {PHOTONS} leaf bindings disagree with its source payload",
                 id="leaf-input-indices"),
    pytest.param(momentum_from_value_planes, "Integrity", "compiled leaf momentum input is outside momentum planes",
                 id="momentum-in-value-planes"),
]


@pytest.mark.parametrize("mutate,kind,message", REFUSALS)
def test_contract_refusals(tmp_path, mutate, kind, message):
    m = cm.plane_arena_execution(cm.ee_mumu_execution())
    mutate(m)
    assert arena(tmp_path, m) == {"ok": False, "stage": "arena", "kind": kind, "message": message}
