"""Validation of the prepared kernel pack of an eager plan and the kernel
specs classified from it: the generator's JIT pack validates, and a table of
single edits to it is refused with exactly the kind and message of the first
check the edit breaks (including those of the shared backend and variant
checks, which pass through unchanged)."""

import copy
import json
import os
from pathlib import Path

import pytest

from tests.support.artifact_builder import (kernel_input, native_kernel_pack, prepared_kernel,
                                            prepared_kernel_pack_text, validated_jit_kernel_pack)
from tests.support.probe_io import session

BUILD = os.environ.get("CORVESTA_BUILD_DIR")
PROBE = Path(BUILD, "tests", "core", "engine", "eager_v3_manifest", "eager_v3_manifest_probe") if BUILD else None

pytestmark = pytest.mark.skipif(PROBE is None or not PROBE.exists(), reason="eager_v3_manifest_probe not built")

PORTABLE = ("portable-64le {} artifacts require an authenticated portable O2 TarnEx prepared kernel pack; C++ and "
            "ASM packs remain target-specific")


def run(tmp_path, pack, *extra):
    (tmp_path / "pack.json").write_text(prepared_kernel_pack_text(pack), encoding="utf-8")
    out = session(PROBE).run(["pack", tmp_path / "pack.json", *extra], timeout=120, check=True).stdout
    return json.loads(out)


def test_generated_pack_validates_and_classifies_its_kernels(tmp_path):
    report = run(tmp_path, validated_jit_kernel_pack())
    assert report["ok"], report
    # The vertex (block of its variant), the propagator (linear, "current"
    # reads as the left current, "momentum" as the left momentum); the
    # model-parameter kernel gets no spec.
    vertex, propagator = report["specs"]
    pack = validated_jit_kernel_pack()
    assert vertex == {"kernel_id": 3, "role": 0, "output_arity": 2,
                      "block_size": pack["kernel_variants"][0]["block_size"], "homogeneous_linear": False,
                      "inputs": [[0, 0], [0, 1], [1, 0], [1, 1]]}
    assert propagator == {"kernel_id": 7, "role": 1, "output_arity": 2, "block_size": 1, "homogeneous_linear": True,
                          "inputs": [[0, 0], [0, 1], [2, 0], [2, 1], [2, 2], [2, 3]]}
    assert run(tmp_path, pack, "portable-64le")["ok"]
    assert report["table"] == report["specs"]


def test_closure_kernels_and_coupling_inputs(tmp_path):
    """A closure kernel gets role 2; its coupling inputs keep their component
    in the spec and read index 0 in the Direct-Arena kernel table."""
    pack = validated_jit_kernel_pack()
    pack["kernels"].append(prepared_kernel(
        11, "closure", "close(j,c)",
        [kernel_input("left-current", 0, "a"), kernel_input("coupling-real", 2, "cr"),
         kernel_input("coupling-imag", 2, "ci")], ["closure:0"], ["a*cr"], [], pack["optimization_settings"]))
    report = run(tmp_path, pack)
    assert report["ok"], report
    spec, row = report["specs"][-1], report["table"][-1]
    assert (spec["kernel_id"], spec["role"], spec["block_size"]) == (11, 2, 1)
    assert spec["inputs"] == [[0, 0], [4, 2], [5, 2]]
    assert row["inputs"] == [[0, 0], [4, 0], [5, 0]]


def settings_everywhere(change):
    def apply(pack):
        change(pack["optimization_settings"])
        for item in pack["kernels"] + pack["kernel_variants"]:
            change(item["f64_evaluator_manifest"]["settings"])
    return apply


def kernel(index, change):
    return lambda pack: change(pack["kernels"][index])


def setter(key, value):
    def apply(record):
        record[key] = value
    return apply


# (name, edit, kind, message)
MUTATIONS = [
    ("abi before backend", lambda p: p.update(eager_kernel_abi="v0", backend="llvm"), "Compatibility",
     'unsupported eager kernel ABI "v0"'),
    ("backend", setter("backend", "llvm"), "Artifact", 'unsupported prepared backend "llvm"'),
    ("empty settings", setter("optimization_settings", {}), "Artifact",
     "prepared kernel pack optimization_settings must be a nonempty object"),
    ("empty provenance", setter("provenance", {}), "Artifact", "prepared kernel pack provenance must be a nonempty object"),
    ("resolver abi in an array", setter("resolver_manifest", {"abi": ["pyvorantel-prepared-kernel-catalog-v1"]}),
     "Compatibility", "prepared kernel resolver manifest has an unsupported ABI"),
    ("no kernels", lambda p: p.update(kernels=[], kernel_variants=[]), "Artifact", "prepared kernel pack is empty"),
    ("big endian", lambda p: p["target"].update(endianness="big"), "Compatibility",
     "prepared eager kernels require a 64-bit little-endian target"),
    ("unsorted features", lambda p: p["target"].update(cpu_features=["avx2", "avx"]), "Integrity",
     "prepared target CPU features must be sorted and unique"),
    ("repeated feature", lambda p: p["target"].update(cpu_features=["avx", "avx"]), "Integrity",
     "prepared target CPU features must be sorted and unique"),
    ("JIT target for cpp", setter("backend", "cpp"), "Compatibility",
     'prepared cpp kernels target "tarnex-storage-v3-portable" with features [], incompatible with host '
     '"x86_64-unknown-linux-gnu"'),
    ("application abi", settings_everywhere(lambda s: s.pop("tarnex_application")), "Compatibility",
     "prepared JIT kernels declare an unsupported TarnEx application ABI"),
    ("plane application abi", settings_everywhere(lambda s: s.update(tarnex_plane_application="v1")), "Compatibility",
     "prepared JIT kernels declare an unsupported TarnEx plane-application ABI; regenerate the prepared model"),
    ("JIT features", lambda p: p["target"].update(cpu_features=["avx"]), "Compatibility",
     'prepared JIT kernels target "tarnex-storage-v3-portable", expected portable target "tarnex-storage-v3-portable"'),
    ("JIT level as a float", settings_everywhere(lambda s: s.update(jit_optimization_level=2.0)), "Compatibility",
     "prepared JIT kernels must use portable TarnEx optimization level 2"),
    ("repeated kernel id", kernel(1, setter("kernel_id", 3)), "Integrity", "prepared kernel pack repeats kernel id 3"),
    ("repeated signature", kernel(1, setter("canonical_signature", "ffv(\u03c8\u0304,\u03c8)")), "Integrity",
     "prepared kernel signatures must be nonempty and unique"),
    ("arity mismatch", kernel(1, lambda k: k.update(output_arity=3)), "Integrity",
     "prepared kernel 7 has inconsistent input/output arities"),
    ("no exact state", kernel(2, setter("exact_evaluator_state_path", "")), "Integrity",
     "prepared kernel 9 lacks exact evaluator state"),
    ("proof classes unsorted", kernel(0, setter("proof_classes", ["b", "a"])), "Integrity",
     "prepared kernel 3 proof classes must be sorted and unique"),
    ("linearity proof on a vertex", kernel(0, setter("proof_classes",
                                                     ["prepared-kernel-homogeneous-complex-linear-current-v1"])),
     "Integrity", 'prepared kernel 3 applies a current-linearity proof to "vertex"'),
    ("block proof with a momentum input", kernel(1, lambda k: k.update(
        contract_kind="vertex", proof_classes=["prepared-kernel-independent-current-block-v1"])), "Integrity",
     "prepared kernel 7 applies an independent-block proof to a non-current vertex"),
    ("settings differing from the pack", kernel(1, lambda k: k["f64_evaluator_manifest"]["settings"].update(note="x")),
     "Integrity", "prepared kernel 7 evaluator settings do not match its pack"),
    ("a state path that differs", kernel(1, lambda k: k["f64_evaluator_manifest"].update(
        evaluator_state_path="exact/k7-other.state")), "Integrity",
     "prepared kernel 7 exact evaluator state does not match its f64 evaluator fallback"),
    ("repeated variant", lambda p: p["kernel_variants"].append(copy.deepcopy(p["kernel_variants"][0])), "Integrity",
     None),
    ("variant of a missing kernel", lambda p: p["kernel_variants"][0].update(base_kernel_id=11), "Integrity",
     None),
]


@pytest.mark.parametrize("name,change,kind,message", MUTATIONS, ids=[m[0] for m in MUTATIONS])
def test_one_edit_is_refused_with_its_message(tmp_path, name, change, kind, message):
    pack = validated_jit_kernel_pack()
    change(pack)
    report = run(tmp_path, pack)
    assert not report["ok"], name
    assert report["kind"] == kind, report
    if message is None:
        variant = json.dumps(pack["kernel_variants"][0]["variant_id"], ensure_ascii=False)
        message = {"repeated variant": f"prepared kernel pack repeats variant {variant} for kernel 3",
                   "variant of a missing kernel": f"prepared variant {variant} references missing kernel 11"}[name]
    assert report["message"] == message


def evaluator_of(index, change):
    return lambda pack: change(pack["kernels"][index]["f64_evaluator_manifest"])


# Edits of a native ("cpp") pack for this host.
NATIVE_MUTATIONS = [
    ("missing direct_table", evaluator_of(0, lambda m: m.pop("direct_table")), "Compatibility",
     'prepared eager kernel 3 predates "eager-direct-arena-v1"; regenerate the artifact with the current '
     "`pyvorantel generate`"),
    ("a TarnEx capability", evaluator_of(0, lambda m: m.update(runtime_capability="tarnex.application.complex-f64.v1")),
     "Compatibility", 'evaluator declares runtime capability "tarnex.application.complex-f64.v1", expected one of '
     '["symbolica.compiled-cpp.complex-f64.v1", "symbolica.compiled-asm.complex-f64.v1"]'),
    ("a JIT plane application as its DirectTable", evaluator_of(1, lambda m: m["direct_table"].update(
        source_application_abi="pyvorantel-tarnex-plane-application-v2", descriptor_path="tables/k7.desc",
        descriptor_size_bytes=96, descriptor_sha256="0" * 64)), "Compatibility",
     "prepared native kernel 7 does not provide a native eager DirectTable"),
    ("a state path that differs", evaluator_of(2, lambda m: m.update(evaluator_state_path="exact/k9.bin")),
     "Integrity", "prepared kernel 9 exact evaluator state does not match its f64 evaluator fallback"),
    ("a block variant", lambda p: p["kernel_variants"].append(
        validated_jit_kernel_pack()["kernel_variants"][0]), "Integrity",
     "prepared C++/ASM packs cannot contain JIT block variants"),
]


def test_a_native_pack_for_this_host_validates(tmp_path):
    report = run(tmp_path, native_kernel_pack())
    assert report["ok"], report
    assert [s["kernel_id"] for s in report["specs"]] == [3, 7]
    assert all(s["block_size"] == 1 for s in report["specs"])
    assert run(tmp_path, native_kernel_pack("asm"))["ok"]
    assert run(tmp_path, native_kernel_pack(), "portable-64le")["message"] == PORTABLE.format("eager")


@pytest.mark.parametrize("name,change,kind,message", NATIVE_MUTATIONS, ids=[m[0] for m in NATIVE_MUTATIONS])
def test_one_edit_of_a_native_pack_is_refused_with_its_message(tmp_path, name, change, kind, message):
    pack = native_kernel_pack()
    change(pack)
    report = run(tmp_path, pack)
    assert (report["ok"], report.get("kind"), report.get("message")) == (False, kind, message)


def test_portable_artifacts_need_a_portable_o2_jit_pack(tmp_path):
    pack = validated_jit_kernel_pack()
    assert run(tmp_path, pack, "x86_64-unknown-linux-gnu")["ok"]
    settings_everywhere(lambda s: s.update(jit_optimization_level=1))(pack)
    report = run(tmp_path, pack, "portable-64le")
    # The level is validated first, so the pack fails before the portable rule.
    assert report["message"] == "prepared JIT kernels must use portable TarnEx optimization level 2"


KERNEL_INPUT_MUTATIONS = [
    ("empty symbol", {"symbol": ""}, "Integrity", "prepared kernel input symbol must be nonempty"),
    ("role in capitals", {"role": "Current"}, "Artifact", "unsupported prepared kernel input role Current"),
    ("current with a parameter index", {"model_parameter_index": 4}, "Integrity",
     "only prepared model-parameter inputs may carry parameter metadata"),
]


@pytest.mark.parametrize("name,change,kind,message", KERNEL_INPUT_MUTATIONS, ids=[m[0] for m in KERNEL_INPUT_MUTATIONS])
def test_kernel_specs_refuse_bad_inputs(tmp_path, name, change, kind, message):
    pack = validated_jit_kernel_pack()
    pack["kernels"][1]["input_contracts"][0].update(change)
    report = run(tmp_path, pack)
    # The backend checks read the same inputs; where they pass, the spec
    # classification names the fault.
    assert report["ok"] is False
    assert (report["kind"], report["message"]) == (kind, message)
