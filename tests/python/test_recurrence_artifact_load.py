"""Recurrence artifacts written by the test generator from what
`_lower_recurrence_direct_v2` returns, loaded by the C++ probe up to the
inputs of the recurrence lane's preparation: what the probe reports is
recomputed here from the published plan (independent decoder), the
physics and the manifest, and single edits of the artifact are refused by
the step that sees them."""

import hashlib
import json
import os
import subprocess
from pathlib import Path

import pytest

from tests.support.recurrence import artifact, processes
from tests.support.recurrence import direct_plan as dp
from tests.support.recurrence import direct_templates as dt
from tests.support.recurrence import template_input as ti

_BUILD_DIR = os.environ.get("CORVESTA_BUILD_DIR")
PROBE = (Path(_BUILD_DIR) / "tests" / "core" / "engine" / "recurrence_load" / "recurrence_load_probe"
         if _BUILD_DIR else None)
pytestmark = pytest.mark.skipif(PROBE is None or not PROBE.exists(), reason="recurrence_load_probe is not built")


def prepare(root, *extra) -> dict:
    done = subprocess.run([str(PROBE), "prepare", str(root), *extra], capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout)


def refused(result):
    assert not result["ok"], result
    return result["kind"], result["message"]


@pytest.fixture(scope="module", params=[(lambda: processes.gluons(4), "qcd"), (lambda: processes.gluons(5), "qcd"),
                                        (processes.bhabha, "qed")], ids=["gg-gg", "gg-ggg", "bhabha"])
def lowered(request, tmp_path_factory):
    process, model = request.param
    # Structure only: the lepton kernels may be stand-ins.
    built = artifact.lowered_artifact(tmp_path_factory.mktemp("art"), process(), model, stand_ins=True)
    return built, built.builder.write()


def test_the_lane_inputs_agree_with_the_published_plan_and_the_physics(lowered):
    built, root = lowered
    header, tables = built.plan["header"], built.plan["tables"]
    got = prepare(root)
    assert got["ok"], got
    assert got["key"] == built.manifest["key"]
    assert got["stage_count"] == 1 + max(g["stage"] for g in tables["row_groups"])
    assert got["runtime_layout_digest"] == dp.runtime_layout_digest(built.plan).hex()
    # Every executor the row groups use, once, and nothing else.
    used = {g["executor"]: g["role"] for g in tables["row_groups"] if g["executor"] != dt.U32_MAX}
    assert got["executor_ids"] == sorted(used)
    # Sources run no kernel; every other executor is bound to its intrinsic.
    assert got["bound_executor_ids"] == sorted(e for e, role in used.items() if role != 0)
    # A public flow serves the replay target of its own sector.
    assert got["public_flow_bindings"] == [t["public_flow"] for t in tables["replay_targets"]]
    # Each resolved helicity maps to the physics row carrying its public vector.
    rows = [h["values"] for h in built.physics["helicities"]]
    public = [p["entry"] for p in tables["public_helicities"]]
    expected = [rows.index(public[h["public_value_start"]:h["public_value_start"] + h["public_value_count"]])
                for h in tables["resolved_helicities"]]
    assert got["helicity_mapping"] == expected
    # One dispatch key per (template, spin state) the source rows use.
    sizes = [0] * header["source_templates_or_dispatch_domains"]
    for key in {(s["template"], s["spin_state"]) for s in tables["sources"]}:
        sizes[key[0]] += 1
    assert got["source_domain_sizes"] == sizes
    # Contributions: (fused class, variant, destination components) of the
    # intrinsic each one's template names (the Direct-Arena's table); the
    # generator's stand-in for the others is the three-vector vertex.
    fused = {"tr:gluon+gluon>gluon": (1, 0, 4), "tr:gluon+gluon>gluon-tensor": (0, 1, 6),
             "tr:gluon-tensor+gluon>gluon": (0, 2, 4)}
    catalog = dt.model_catalog(built.model)
    for executor, kind_class, variant, components in got["contributions"]:
        # Every spin combination of a vertex is one template of the vertex.
        name = f"tr:{ti.vertex_of(catalog['templates'][executor]['semantic_template_ids'][0])}"
        expected_class, expected_variant, expected_components = fused.get(name, (1, 0, 4))
        assert (kind_class, components) == (expected_class, expected_components), name
        if kind_class != 2:
            assert variant == expected_variant, name
    n = built.manifest["runtime_metadata"]["normalization"]
    assert got["normalization"] == n["global_coupling_factor"] * n["color_factor"] / (
        n["average_factor"] * n["identical_factor"])
    assert got["prepared_defaults"] == header["parameter_values"]
    assert got["color_contraction"] is False


def _edit_binding(built, offset, value):
    path = f"processes/{built.manifest['key']}/recurrence-binding.bin"
    data = bytearray(built.builder.files[path])
    data[offset] = value
    return path, bytes(data)


def test_edits_are_refused_by_the_step_that_sees_them(tmp_path):
    def fresh(name):
        return artifact.lowered_artifact(tmp_path / name, processes.gluons(4), "qcd")

    # A flipped container byte: the inventory's digest of the whole file.
    built = fresh("container")
    schedule = built.manifest["plan"]["runtime_schedule"]["path"]
    data = bytearray(built.builder.files[schedule])
    data[len(data) // 2] ^= 1
    built.builder.files[schedule] = bytes(data)
    assert refused(prepare(built.builder.write()))[0] == "Integrity"

    # An edited binding that is re-declared: the record in execution.json
    # no longer describes it.
    built = fresh("binding")
    path, data = _edit_binding(built, 40, 2)
    built.builder.files[path] = data
    record = built.builder.payload(path)
    record["size_bytes"], record["sha256"] = len(data), hashlib.sha256(data).hexdigest()
    assert refused(prepare(built.builder.write())) == (
        "Integrity", "recurrence process-binding payload disagrees with execution.json")

    # A public flow listed out of the physics order.
    built = fresh("flows")
    flows = built.manifest["runtime_metadata"]["public_color_flows"]
    flows[0]["public_id"], flows[1]["public_id"] = flows[1]["public_id"], flows[0]["public_id"]
    built.builder.write_executions()
    assert refused(prepare(built.builder.write())) == (
        "Integrity", "recurrence public color-flow binding order disagrees with physics.json")

    # Local vertex couplings are what the prepared kernel calls read.
    built = fresh("couplings")
    built.manifest["runtime_metadata"]["normalization"]["couplings_in_stage_evaluators"] = False
    built.builder.write_executions()
    assert refused(prepare(built.builder.write())) == (
        "Compatibility", "recurrence execution requires local vertex couplings in prepared kernel calls")


def test_a_native_contribution_library_loads_only_once_proven(tmp_path):
    """Bhabha scattering: every contribution runs an exported symbol of a C
    library the generator compiled; its constructor writes a marker file."""
    marker = tmp_path / "constructor-ran"

    def fresh(name):
        return artifact.lowered_artifact(tmp_path / name, processes.bhabha(), "qed", native=True, marker=str(marker))

    # The library declared for other bytes: refused while it is read.
    built = fresh("digest")
    built.builder.payload(artifact.NATIVE_LIBRARY)["sha256"] = "0" * 64
    assert refused(prepare(built.builder.write()))[0] == "Integrity"
    assert not marker.exists()

    # Declared under another role: never read.
    built = fresh("role")
    built.builder.payload(artifact.NATIVE_LIBRARY)["role"] = "api-source"
    kind, message = refused(prepare(built.builder.write()))
    assert kind == "Security" and "is not a declared evaluator-state payload" in message, message
    assert not marker.exists()

    # The entry named with a decimal kernel id, or for another kernel.
    for edit in ("decimal", "kernel"):
        built = fresh(edit)
        record = next(e for e in built.binding["executors"] if e["tag"] == artifact.pb.NATIVE)
        if edit == "decimal":
            record["entry_point"] = f"pyvorantel_recurrence_direct_contribution_k{record['kernel_id']}_v1"
        else:
            record["kernel_id"] += 1
        artifact.rebind(built)
        assert refused(prepare(built.builder.write()))[0] == "Integrity"
        assert not marker.exists(), edit

    built = fresh("sound")
    got = prepare(built.builder.write())
    assert got["ok"], got
    assert marker.exists()
    contributions = sorted(e["id"] for e in built.binding["executors"] if e["tag"] == artifact.pb.NATIVE)
    assert contributions and set(contributions) <= set(got["bound_executor_ids"])
