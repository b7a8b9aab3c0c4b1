"""An eager artifact of e+ e- -> mu+ mu- written by the test-side generator
(the container from `_lower_eager_runtime_v1`) through the load road: the
eager execution manifest is read in its place, the physics is bound to the
process, the road reaches the eager lane, whose first step asks for the kernel
pack this artifact does not declare; the container is found
through the artifact's declarations and verified against the manifest."""

import copy
import json
import struct
import os
import subprocess
from pathlib import Path

import pytest

from tests.support.artifact_builder import (eager_artifact, lowered_eager_runtime,
                                            prepared_kernel_pack_text, runtime_physics, validated_jit_kernel_pack)
from tests.support.eager_input import ee_to_mumu
from tests.support.eager_interpreter import RECORDS, EagerContainer

BUILD = os.environ.get("CORVESTA_BUILD_DIR")
ROAD = Path(BUILD, "tests", "core", "engine", "runtime_load", "runtime_load_probe") if BUILD else None
EAGER = Path(BUILD, "tests", "core", "engine", "eager_v3_manifest", "eager_v3_manifest_probe") if BUILD else None

pytestmark = pytest.mark.skipif(ROAD is None or not ROAD.exists() or not EAGER.exists(),
                                reason="runtime_load_probe or eager_v3_manifest_probe not built")

MANIFEST = "processes/ee_mumu/execution.json"
NO_PACK = 'artifact path "model/eager-kernel-pack.json" is not a declared payload'
MISMATCH = "runtime physics payload processes/ee_mumu/physics.json does not match process ee_mumu"
MUMU = "e+ e- > mu+ mu-"


@pytest.fixture(scope="module")
def lowered():
    return lowered_eager_runtime(ee_to_mumu().build())


def run(probe, *args):
    done = subprocess.run([str(probe), *map(str, args)], capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout)


def refused(result):
    assert not result["ok"], result
    return result["kind"], result["message"]


def test_a_sound_eager_artifact_runs_the_road_to_its_lane(tmp_path, lowered):
    root = eager_artifact(tmp_path / "art", *lowered).write()
    assert run(ROAD, "manifest", root) == {"kind": "eager", "key": "ee_mumu", "evaluator_directory": "processes/ee_mumu",
                                           "ok": True}
    assert refused(run(ROAD, "load", root)) == ("Security", NO_PACK)
    report = run(EAGER, "container", root)
    assert (report["ok"], report["members"], report["size"]) == (True, 45, len(lowered[1]))


def assert_retained_equal(decoded, independent):
    """Decoded retained tables against the test-side reader's: kept columns
    value for value (binary64 by bits), every other column by its value
    count. Returns the number of kept columns."""
    assert [t["name"] for t in decoded] == list(independent)
    kept = 0
    for table in decoded:
        columns = independent[table["name"]]
        assert [c["name"] for c in table["columns"]] == list(columns)
        for column in table["columns"]:
            values = columns[column["name"]]
            assert column["width"] == (values.shape[1] if values.ndim > 1 else 1)
            assert table["rows"] * column["width"] == values.size
            if isinstance(column["values"], dict):
                assert column["values"] == {"count": values.size}
                continue
            kept += 1
            flat = values.reshape(-1)
            if flat.dtype.kind == "f":
                assert column["values"] == [format(b, "016x") for b in flat.view("<u8").tolist()]
            else:
                assert column["values"] == flat.tolist()
    return kept


def test_retained_tables_equal_an_independent_decode(tmp_path, lowered):
    """The retained tables the engine decodes, table by table and column by
    column, against the test-side reader of the same container written from
    the formats alone."""
    root = eager_artifact(tmp_path / "art", *lowered).write()
    decoded = run(EAGER, "container", root)["retained"]
    assert assert_retained_equal(decoded, EagerContainer(lowered[1]).retained()) > 0


RECORD_MEMBERS = sorted(path for path in RECORDS if path != "metadata/core.bin")


def _as_u64(value):
    """A field as the probe prints it: an i32 by its two's complement, a
    binary64 by its bits."""
    if isinstance(value, float):
        return struct.unpack("<Q", struct.pack("<d", value))[0]
    return value % 2**64


def test_plan_records_equal_an_independent_decode(tmp_path, lowered):
    """Every row of the plan tables, selectors, reductions, exact factors and
    primitive catalogues the engine decodes, field by field in record order,
    against the test-side reader's struct layouts of the same container."""
    root = eager_artifact(tmp_path / "art", *lowered).write()
    decoded = run(EAGER, "container", root)["records"]
    plan = EagerContainer(lowered[1])
    assert sorted(decoded) == RECORD_MEMBERS
    for path in RECORD_MEMBERS:
        independent = [[_as_u64(v) for v in row.values()] for row in plan.records(path)]
        assert decoded[path] == independent, path
    assert all(decoded[p] for p in ("tables/currents.bin", "tables/values.bin", "tables/invocations.bin",
                                    "tables/closures.bin", "tables/stages.bin"))


TEXT_CATALOGS = [("metadata/identity", "-"), ("catalogs/strings", "/"), ("catalogs/exact-ir", "/"),
                 ("catalogs/semantic-limitations", "/"), ("retained/name", "-")]


def test_catalogues_metadata_and_summary_equal_an_independent_decode(tmp_path, lowered):
    """The five text catalogues entry by entry, the 21 metadata counts and the
    twenty summary counts, against the test-side reader."""
    root = eager_artifact(tmp_path / "art", *lowered).write()
    decoded = run(EAGER, "container", root)["catalogs"]
    plan = EagerContainer(lowered[1])
    assert decoded["texts"] == {prefix: plan.texts(f"{prefix}{sep}ranges.bin", f"{prefix}{sep}bytes.bin")
                                for prefix, sep in TEXT_CATALOGS}
    assert decoded["texts"]["metadata/identity"][5:] == ["ee_mumu", lowered[0]["inspection_summary"]["model_name"]]
    (core,) = plan.records("metadata/core.bin")
    assert decoded["metadata"] == list(core[10:31])
    _, count, summary = plan.sections["inspection/summary.bin"]
    assert count == 1 and decoded["summary"] == list(struct.unpack("<20Q", summary))
    assert decoded["summary"][0] == len(plan.records("tables/currents.bin"))


MISSING = 0xFFFFFFFF
INPUT_ROLES = {"current": 0, "left-current": 0, "right-current": 1, "momentum": 2, "left-momentum": 2,
               "right-momentum": 3, "coupling-real": 4, "coupling-imag": 5}
KERNEL_ROLES = {"vertex": 0, "propagator": 1, "closure": 2}


def write_pack(tmp_path, pack):
    path = tmp_path / "eager-kernel-pack.json"
    path.write_text(prepared_kernel_pack_text(pack), encoding="utf-8")
    return path


def expected_specs(pack, referenced):
    """The pack's specs, in pack order, of the kernels the plan names: the
    model-parameter kernel and unnamed kernels are not kept."""
    blocks = {v["base_kernel_id"]: v["block_size"] for v in pack["kernel_variants"]}
    return [{"kernel_id": k["kernel_id"], "role": KERNEL_ROLES[k["contract_kind"]], "output_arity": k["output_arity"],
             "block_size": blocks.get(k["kernel_id"], 1),
             "homogeneous_linear": "prepared-kernel-homogeneous-complex-linear-current-v1" in k["proof_classes"],
             "inputs": [[INPUT_ROLES[i["role"]], i["component"]] for i in k["input_contracts"]]}
            for k in pack["kernels"] if k["kernel_id"] in referenced]


def test_the_decoded_plan_equals_an_independent_decode(tmp_path, lowered):
    """The whole decoded plan of e+ e- -> mu+ mu-, table by table and field by
    field, against the test-side reader of the same container: the record
    tables, the text catalogues, identity, metadata totals and the
    colour-contraction range, the retained tables, the derived counts and
    the kernel specs of the kernels the plan names (a propagator kernel that
    no row names is dropped)."""
    b = eager_artifact(tmp_path / "art", *lowered)
    root = b.write()
    pack = validated_jit_kernel_pack(vertex_ids=(0, 1))
    result = run(EAGER, "plan", root, write_pack(tmp_path, pack))
    assert result["ok"], result
    decoded = result["plan"]
    plan = EagerContainer(lowered[1])

    assert sorted(decoded["records"]) == RECORD_MEMBERS
    for path in RECORD_MEMBERS:
        assert decoded["records"][path] == [[_as_u64(v) for v in row.values()] for row in plan.records(path)], path
    for key, prefix in [("strings", "catalogs/strings"), ("exact_ir", "catalogs/exact-ir"),
                        ("semantic_limitations", "catalogs/semantic-limitations")]:
        assert decoded[key] == plan.texts(f"{prefix}/ranges.bin", f"{prefix}/bytes.bin"), key
    identity = plan.texts("metadata/identity-ranges.bin", "metadata/identity-bytes.bin")
    assert [decoded["process_key"], decoded["model_name"]] == identity[5:] == ["ee_mumu", lowered[0]["inspection_summary"]["model_name"]]
    (core,) = plan.records("metadata/core.bin")
    metadata = core[10:31]
    assert decoded["component_totals"] == list(metadata[1:4])
    assert decoded["color_contraction_entries"] == list(metadata[4:6])
    assert assert_retained_equal(decoded["retained"], plan.retained()) > 0
    assert decoded["lowered_retained_tables"] == 0
    # Momentum slots and bitset values from the words, with Python integers.
    bitsets = [sum(w["value"] << 64 * k for k, w in enumerate(words[r["start"]:r["start"] + r["count"]]))
               for words in [plan.records("catalogs/bitsets/words.bin")]
               for r in plan.records("catalogs/bitsets/ranges.bin")]
    assert decoded["bitset_decimal"] == [str(b) for b in bitsets]
    assert decoded["momentum_slots"] == [
        [m["slot_id"], bitsets[m["bitset_id"]], [k + 1 for k in range(4) if bitsets[m["bitset_id"]] >> k & 1],
         m["component_start"], m["component_start"] + 4] for m in plan.records("tables/momenta.bin")]
    # e+ e- -> mu+ mu- replays no topology: the replay tables read as absent.
    assert decoded["replays"] == {"lc": "none", "contracted_color": "none", "color": "none"}

    closures = plan.records("tables/closures.bin")
    assert decoded["amplitude_count"] == max(c["amplitude_root_id"] for c in closures) + 1
    for key, path in [("value_component_counts", "tables/values.bin"), ("momentum_component_counts", "tables/momenta.bin"),
                      ("current_component_counts", "tables/currents.bin")]:
        assert decoded[key] == [r["component_count"] for r in plan.records(path)], key
    assert decoded["parameter_count"] == len(plan.records("tables/parameters.bin"))
    options = b.executions[MANIFEST]["runtime_options"]
    assert decoded["point_tile_size"] == options["point_tile_size"]
    assert decoded["workspace_bytes"] == options["workspace_mib"] * 2**20

    referenced = {r[k] for path, k in [("tables/invocations.bin", "kernel_id"), ("tables/closures.bin", "kernel_id"),
                                       ("tables/finalizations.bin", "propagator_kernel_id")]
                  for r in plan.records(path)} - {MISSING}
    assert referenced == {0, 1}
    assert decoded["kernel_specs"] == expected_specs(pack, referenced)


PLAN_PACK_CASES = [
    ("a named kernel missing", (1,), "Integrity", "eager plan references missing prepared kernel 0"),
    ("a named vertex as propagator", None, "Integrity", "prepared kernel 1 has role Finalization, expected Vertex"),
]


@pytest.mark.parametrize("name, vertex_ids, kind, message", PLAN_PACK_CASES, ids=[c[0] for c in PLAN_PACK_CASES])
def test_the_plan_kernels_must_be_the_packs(tmp_path, lowered, name, vertex_ids, kind, message):
    if vertex_ids is None:  # kernel 1 declared a propagator
        pack = validated_jit_kernel_pack(vertex_ids=(0,))
        propagator = next(k for k in pack["kernels"] if k["contract_kind"] == "propagator")
        propagator["kernel_id"] = 1
    else:
        pack = validated_jit_kernel_pack(vertex_ids=vertex_ids)
    root = eager_artifact(tmp_path / "art", *lowered).write()
    assert refused(run(EAGER, "plan", root, write_pack(tmp_path, pack))) == (kind, message)


def test_a_bad_value_slot_kind_is_refused_through_the_probe(tmp_path, lowered):
    from tests.support.qelbin import read_qelbin, qelbin_bytes
    members = [(m.path, m.kind, bytearray(m.payload)) for m in read_qelbin(lowered[1])]
    values = next(payload for path, _, payload in members if path == "tables/values.bin")
    values[64 + 20] = 4
    container = qelbin_bytes([(path, kind, bytes(payload)) for path, kind, payload in members])
    result = copy.deepcopy(lowered[0])
    result["runtime_container"]["index_sha256"] = container[-32:].hex()  # the footer's index digest
    b = eager_artifact(tmp_path / "art", result, container)
    assert refused(run(EAGER, "container", b.write())) == ("Compatibility", "unknown eager value-slot kind 4")


PHYSICS_CASES = [
    ("other-process", runtime_physics("ee_tautau", MUMU, color_accuracy="full")),
    ("other-expression", runtime_physics("ee_mumu", "e+ e- > mu- mu+", color_accuracy="full")),
    ("other-pdg-order", runtime_physics("ee_mumu", MUMU, (("e-", 11, "initial"), ("e+", -11, "initial"),
                                                          ("mu+", -13, "final"), ("mu-", 13, "final")),
                                        color_accuracy="full")),
    ("nlc-for-full", runtime_physics("ee_mumu", MUMU, color_accuracy="nlc")),
]


@pytest.mark.parametrize("name, physics", PHYSICS_CASES, ids=[c[0] for c in PHYSICS_CASES])
def test_the_road_binds_the_physics_to_the_eager_process(tmp_path, lowered, name, physics):
    root = eager_artifact(tmp_path / "art", *lowered, physics=physics).write()
    assert refused(run(ROAD, "load", root)) == ("Integrity", MISMATCH)


def test_the_manifest_is_checked_in_the_road(tmp_path, lowered):
    b = eager_artifact(tmp_path / "art", *lowered)
    b.executions[MANIFEST]["runtime_options"]["workspace_mib"] = 0
    b.write_executions()
    assert refused(run(ROAD, "manifest", b.write())) == ("Artifact", "eager workspace_mib must be positive")


def container_case(change):
    def apply(b, manifest):
        change(next(p for p in b.payloads if p["path"] == "processes/ee_mumu/eager-runtime.qelbin"), manifest)
    return apply


DECLARATION = "eager runtime container has an invalid outer payload declaration"
DISAGREES = "eager runtime container metadata disagrees with its authenticated outer payload"
CONTAINER_CASES = [
    ("executable", container_case(lambda p, m: p.update(executable=True)), "Integrity", DECLARATION),
    ("evaluator-manifest role", container_case(lambda p, m: p.update(role="evaluator-manifest")), "Integrity",
     DECLARATION),
    ("json media type", container_case(lambda p, m: p.update(media_type="application/json")), "Integrity", DECLARATION),
    ("digest in capitals", container_case(lambda p, m: m["plan"]["runtime_container"].update(
        sha256=p["sha256"].upper())), "Artifact",
     "eager runtime container SHA-256 must be 64 lowercase hexadecimal characters"),
    ("another digest", container_case(lambda p, m: m["plan"]["runtime_container"].update(sha256="0" * 64)),
     "Integrity", DISAGREES),
    ("another size", container_case(lambda p, m: m["plan"]["runtime_container"].update(
        size_bytes=p["size_bytes"] + 1, unpacked_size_bytes=1)), "Integrity", DISAGREES),
    ("a wrong index digest", container_case(lambda p, m: m["plan"]["runtime_container"].update(
        index_sha256="0" * 64)), "Integrity", "eager runtime QELBIN index digest mismatch"),
]


@pytest.mark.parametrize("name, change, kind, message", CONTAINER_CASES, ids=[c[0] for c in CONTAINER_CASES])
def test_the_container_must_be_the_declared_and_described_one(tmp_path, lowered, name, change, kind, message):
    b = eager_artifact(tmp_path / "art", *lowered)
    change(b, b.executions[MANIFEST])
    b.write_executions()
    assert refused(run(EAGER, "container", b.write())) == (kind, message)


COUNT_CASES = [
    ("value count", "value_count", "execution-manifest inspection count disagrees with QELBIN field 1"),
    ("reduction entries", "reduction_entry_count", "execution-manifest inspection count disagrees with QELBIN field 17"),
    ("momentum components", "momentum_component_count",
     "execution-manifest component counts disagree with QELBIN metadata"),
]


@pytest.mark.parametrize("name, key, message", COUNT_CASES, ids=[c[0] for c in COUNT_CASES])
def test_the_manifest_counts_must_be_the_containers(tmp_path, lowered, name, key, message):
    """Counts the manifest checks only against the container."""
    b = eager_artifact(tmp_path / "art", *lowered)
    b.executions[MANIFEST]["plan"]["inspection_summary"][key] += 1
    b.write_executions()
    assert refused(run(EAGER, "container", b.write())) == ("Integrity", message)


def test_the_identity_catalogue_names_the_manifests_model(tmp_path, lowered):
    b = eager_artifact(tmp_path / "art", *lowered)
    b.executions[MANIFEST]["plan"]["inspection_summary"]["model_name"] = "sm"
    b.write_executions()
    assert refused(run(EAGER, "container", b.write())) == (
        "Integrity", "eager identity entry 6 does not match its manifest contract")
