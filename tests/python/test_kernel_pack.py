"""The prepared kernel pack that tests/support/artifact_builder.py writes
with Python's json, read by tests/core/engine/kernel_pack/kernel_pack_probe: it reads,
its kernels pass the backend checks and its block variant the variant
checks, the digests the core computes equal those of json.dumps(sort_keys,
compact, ASCII) and hashlib, the recurrence template is kept byte for byte,
and each fault written into the pack is refused with its exact message."""

import copy
import hashlib
import json
import os
import subprocess
from pathlib import Path

import pytest

from tests.support.artifact_builder import (
    PACK_RECURRENCE_TEMPLATE,
    block_variant,
    canonical_json,
    canonical_line_sha256,
    native_kernel_pack,
    prepared_kernel_pack,
    prepared_kernel_pack_text,
    prepared_pack_payload_paths,
    scalar_contract_digests,
)

_BUILD_DIR = os.environ.get("CORVESTA_BUILD_DIR")
PROBE = Path(_BUILD_DIR) / "tests" / "core" / "engine" / "kernel_pack" / "kernel_pack_probe" if _BUILD_DIR else None

pytestmark = pytest.mark.skipif(PROBE is None or not PROBE.exists(), reason="kernel_pack_probe is not built")


def run_probe(tmp_path, pack, *extra, template=PACK_RECURRENCE_TEMPLATE, text=None):
    path = tmp_path / "eager-kernel-pack.json"
    path.write_text(text if text is not None else prepared_kernel_pack_text(pack, template), encoding="utf-8")
    out = subprocess.run([str(PROBE), str(path), *map(str, extra)], check=True, capture_output=True,
                         text=True, encoding="utf-8").stdout
    return out.splitlines()


def lines_by_key(lines):
    """{("kernel", "3"): "ok", ("variant", "3"): "...", ...}"""
    out = {}
    for line in lines:
        parts = line.split(" ", 2)
        if parts[0] in ("kernel", "variant", "digests"):
            out[(parts[0], parts[1])] = parts[2]
        else:
            out[(parts[0],)] = line[len(parts[0]) + 1:]
    return out


def test_fixture_pack_validates_with_python_digests(tmp_path):
    pack = prepared_kernel_pack()
    got = lines_by_key(run_probe(tmp_path, pack))
    assert got[("read",)] == "ok"
    for kernel in pack["kernels"]:
        kid = str(kernel["kernel_id"])
        assert got[("kernel", kid)] == "ok"
        d = scalar_contract_digests(kernel, pack["optimization_settings"])
        assert got[("digests", kid)] == " ".join([d["base_expression_digest"], d["base_input_contract_digest"],
                                                  d["base_output_contract_digest"],
                                                  d["optimization_settings_digest"]])
    assert got[("variant", "3")] == "ok"
    # Kept as written: key order, blanks and number spellings.
    assert json.loads(got[("template",)]) == PACK_RECURRENCE_TEMPLATE


def test_optimization_settings_digest_ignores_member_order(tmp_path):
    pack = prepared_kernel_pack()
    settings = pack["optimization_settings"]
    reordered = dict(reversed(list(settings.items())))
    pack["optimization_settings"] = reordered
    for item in pack["kernels"] + pack["kernel_variants"]:
        item["f64_evaluator_manifest"]["settings"] = copy.deepcopy(reordered)
    got = lines_by_key(run_probe(tmp_path, pack))
    assert got[("variant", "3")] == "ok"
    assert got[("digests", "3")].split()[3] == canonical_line_sha256(settings)


CANONICAL_VALUES = [
    1e16, 1e-07, 0.0001, 1.2345678901234568e+17, -0.0, 0.0, 1.0, 0.25, 1e300, 1.5e-07, 100, -7, 1e-05, -2.5e-05,
    18446744073709551615, -9223372036854775808, "caf\u00e9", "\U0001f600", "\U0001d49c and \u2028",
    "\x00\x1f\x7f\"\\\t\n\r\b\f", {"b": 1, "a": [True, None]}, {"Z": 1, "a": 2, "ab": 3, "": 4},
    {"probes": [1e16, 1e-07, 0.0001, 1.2345678901234568e+17, -0.0]}, [], {},
]


def test_canonical_digests_match_python(tmp_path):
    values = tmp_path / "values.json"
    values.write_text(json.dumps(CANONICAL_VALUES, ensure_ascii=False), encoding="utf-8")
    lines = [l for l in run_probe(tmp_path, prepared_kernel_pack(), values) if l.startswith("value ")]
    assert len(lines) == len(CANONICAL_VALUES)
    for value, line in zip(CANONICAL_VALUES, lines):
        rendered_json, digest, line_digest = line[len("value "):].rsplit(" ", 2)
        expected = canonical_json(value)
        assert json.loads(rendered_json) == expected, value
        assert digest == hashlib.sha256(expected.encode("ascii")).hexdigest(), value
        assert line_digest == hashlib.sha256((expected + "\n").encode("ascii")).hexdigest(), value
        assert digest != line_digest


def kernel(pack, kernel_id):
    return next(k for k in pack["kernels"] if k["kernel_id"] == kernel_id)


def evaluator(pack, kernel_id):
    return kernel(pack, kernel_id)["f64_evaluator_manifest"]


def variant_evaluator(pack):
    return pack["kernel_variants"][0]["f64_evaluator_manifest"]


def quoted_set(names):
    return "{" + ", ".join(json.dumps(n) for n in sorted(names)) + "}"


JIT_MEMBERS = sorted(["application_abi", "application_path", "backend", "batch_layout", "build_timing",
                      "compiler_type", "direct_table", "element_layout", "endianness", "evaluator_state_path",
                      "evaluator_state_runtime_capability", "input_len", "kind", "label", "optimization_level",
                      "output_len", "plane_application", "required_defuns", "runtime_capability", "settings",
                      "translation_mode", "word_bits"])


def native_pack_without_direct_table(_):
    """The generator's native pack with kernel 3's DirectTable removed."""
    pack = native_kernel_pack()
    del kernel(pack, 3)["f64_evaluator_manifest"]["direct_table"]
    return pack


def set_member(getter, key, value):
    def edit(pack):
        getter(pack)[key] = value
        return pack
    return edit


def drop_member(getter, key):
    def edit(pack):
        del getter(pack)[key]
        return pack
    return edit


def edited(fn):
    def edit(pack):
        fn(pack)
        return pack
    return edit


def reround_settings(pack):
    """The pack writes a settings number as 1.0 where its variant digested 1."""
    settings = pack["optimization_settings"]
    settings["scale"] = 1
    digest = canonical_line_sha256(settings)
    settings["scale"] = 1.0
    for item in pack["kernels"] + pack["kernel_variants"]:
        item["f64_evaluator_manifest"]["settings"] = copy.deepcopy(settings)
    pack["kernel_variants"][0]["optimization_settings_digest"] = digest
    return pack


def model_parameter_block_base(pack):
    k = kernel(pack, 3)
    k["input_contracts"][0] = {"role": "model-parameter", "component": 0, "symbol": "g", "model_parameter_name": "gs",
                               "model_parameter_index": 3}
    pack["kernel_variants"] = [block_variant(k, pack["optimization_settings"])]
    return pack


K3 = lambda p: evaluator(p, 3)  # noqa: E731
K7 = lambda p: evaluator(p, 7)  # noqa: E731
VARIANT = lambda p: p["kernel_variants"][0]  # noqa: E731
REGENERATE = ("Compatibility: prepared kernel 3 has unsupported block variant metadata; regenerate the artifact "
              "with the current `pyvorantel generate`")

FAULTS = [
    # Backend checks of one kernel.
    ("f64 manifest null", set_member(lambda p: kernel(p, 3), "f64_evaluator_manifest", None), ("kernel", "3"),
     "Artifact: prepared kernel 3 f64 evaluator manifest must be an object"),
    ("kind missing", drop_member(K3, "kind"), ("kernel", "3"),
     "Artifact: prepared kernel 3 evaluator field kind must be a nonempty string"),
    ("cpp pack with a cpp evaluator backend",
     edited(lambda p: (set_member(K3, "kind", "compiled-complex-evaluator")(p), set_member(K3, "backend", "cpp")(p),
                       p.__setitem__("backend", "cpp"))), ("kernel", "3"),
     "Integrity: prepared kernel 3 evaluator (compiled-complex-evaluator, cpp) does not match pack backend cpp, "
     "expected (compiled-complex-evaluator, compiled-complex)"),
    ("settings missing", drop_member(K7, "settings"), ("kernel", "7"),
     "Artifact: prepared kernel 7 evaluator lacks settings metadata"),
    ("settings differ", set_member(K7, "settings", {"jit_optimization_level": 2}), ("kernel", "7"),
     "Integrity: prepared kernel 7 evaluator settings do not match its pack"),
    ("build timing as text", set_member(K3, "build_timing", "0.5s"), ("kernel", "3"),
     "Artifact: prepared kernel 3 evaluator build_timing must be an object"),
    ("negative build timing", set_member(K3, "build_timing", {"compile_s": -0.5}), ("kernel", "3"),
     "Artifact: prepared kernel 3 evaluator build timings must be finite nonnegative numbers"),
    ("integer build timing", set_member(K3, "build_timing", {"compile_s": 3}), ("kernel", "3"), "ok"),
    ("no plane application", drop_member(K3, "plane_application"), ("kernel", "3"),
     "Compatibility: prepared JIT kernel 3 predates the TarnEx plane-application ABI; regenerate the prepared model"),
    ("unreadable plane application", edited(lambda p: K3(p)["plane_application"].__setitem__("simd", 1)),
     ("kernel", "3"),
     "Compatibility: prepared JIT kernel 3 has invalid TarnEx plane-application metadata; regenerate the prepared "
     "model: invalid type: integer `1`, expected a boolean"),
    ("plane application of another level", edited(lambda p: K3(p)["plane_application"].__setitem__("optimization_level", 1)),
     ("kernel", "3"), "Compatibility: TarnEx plane application metadata is incompatible; regenerate the artifact"),
    ("extra member", set_member(K3, "comment", "x"), ("kernel", "3"),
     "Artifact: prepared kernel 3 evaluator fields " + quoted_set(JIT_MEMBERS[:] + ["comment"])
     .replace('"direct_table", ', "") + " do not match " + quoted_set(JIT_MEMBERS)),
    ("no label", drop_member(K3, "label"), ("kernel", "3"),
     "Artifact: prepared kernel 3 evaluator fields " + quoted_set([m for m in JIT_MEMBERS if m not in ("label", "direct_table")])
     + " do not match " + quoted_set(JIT_MEMBERS)),
    # The descriptor is read before the level check, so a binary64 level is a reading fault.
    ("binary64 level", set_member(K3, "optimization_level", 2.0), ("kernel", "3"),
     "Serialization: prepared kernel 3 has invalid runtime evaluator metadata: invalid type: floating point `2.0`, "
     "expected u8"),
    ("level 3", set_member(K3, "optimization_level", 3), ("kernel", "3"),
     "Compatibility: prepared kernel 3 must use portable TarnEx optimization level 2"),
    ("other capability", set_member(K3, "runtime_capability", "symbolica.compiled-cpp.complex-f64.v1"), ("kernel", "3"),
     "Compatibility: evaluator declares runtime capability \"symbolica.compiled-cpp.complex-f64.v1\", expected one of "
     "[\"tarnex.application.complex-f64.v1\"]"),
    ("descriptor lengths", set_member(K7, "input_len", 5), ("kernel", "7"),
     "Integrity: prepared kernel 7 evaluator I/O (5, 2) does not match (6, 2)"),
    ("no label text", set_member(K3, "label", ""), ("kernel", "3"),
     "Artifact: prepared kernel 3 evaluator field label must be a nonempty string"),
    ("application ABI of another pack", edited(lambda p: p["dependency_abis"].__setitem__("tarnex_application", "v2")),
     ("kernel", "3"), "Compatibility: prepared kernel 3 TarnEx application ABI does not match its pack"),
    ("direct table with an unknown member", edited(lambda p: K7(p)["direct_table"].__setitem__("x", 1)), ("kernel", "7"),
     "Serialization: prepared eager kernel 7 has invalid DirectTable metadata: unknown field `x`, expected one of "
     "`capability`, `source_application_abi`, `descriptor_abi`, `binding_abi`, `descriptor_path`, "
     "`descriptor_size_bytes`, `descriptor_sha256`, `library_path`, `function_name`, `evaluator_state_sha256`, "
     "`invocation_stride`, `attachment_stride`, `simd_lane_width`, `instruction_count`, `temporary_count`, "
     "`input_complex_count`, `output_complex_count`"),
    ("direct table of other counts", edited(lambda p: K7(p)["direct_table"].__setitem__("output_complex_count", 3)),
     ("kernel", "7"), "Integrity: prepared eager kernel 7 DirectTable I/O (6, 3) does not match (6, 2)"),
    ("direct table digest in capitals", edited(lambda p: K7(p)["direct_table"].__setitem__("descriptor_sha256", "AB" * 32)),
     ("kernel", "7"), "Artifact: eager DirectTable descriptor digest must be a lowercase SHA-256 digest"),
    ("state path differs", set_member(K3, "evaluator_state_path", "exact/other.state"), ("kernel", "3"),
     "Integrity: prepared kernel 3 exact evaluator state does not match its f64 evaluator fallback"),
    ("compiled kernel without a direct table", native_pack_without_direct_table, ("kernel", "3"),
     "Compatibility: prepared eager kernel 3 predates \"eager-direct-arena-v1\"; regenerate the artifact with the "
     "current `pyvorantel generate`"),
    ("compiled kernel with a native direct table", lambda p: native_kernel_pack(), ("kernel", "3"), "ok"),
    # Variant checks.
    ("variant of eight lanes", set_member(VARIANT, "variant_id", "independent-block-8"), ("variant", "3"), REGENERATE),
    ("block size 8", set_member(VARIANT, "block_size", 8), ("variant", "3"), REGENERATE),
    ("variant backend", set_member(VARIANT, "backend", "cpp"), ("variant", "3"),
     "Integrity: prepared kernel 3 block variant backend does not match its JIT pack"),
    ("base with a model-parameter input", model_parameter_block_base, ("variant", "3"),
     "Integrity: prepared kernel 3 block variant lacks its current-only vertex proof"),
    ("arity", set_member(VARIANT, "input_arity", 15), ("variant", "3"),
     "Integrity: prepared kernel 3 block variant does not match its scalar arities"),
    ("lane layout lane-minor", edited(lambda p: VARIANT(p).__setitem__(
        "input_layout", [f"lane:{lane}:{n}" for n in kernel(p, 3)["input_layout"] for lane in range(4)])),
     ("variant", "3"), "Integrity: prepared kernel 3 block variant has an incompatible lane layout"),
    ("digest in capitals", edited(lambda p: VARIANT(p).__setitem__(
        "base_expression_digest", VARIANT(p)["base_expression_digest"].upper())), ("variant", "3"),
     "Integrity: prepared kernel 3 block variant digest does not match its scalar contract"),
    ("settings number written 1.0", reround_settings, ("variant", "3"),
     "Integrity: prepared kernel 3 block variant digest does not match its scalar contract"),
    ("block evaluator null", set_member(VARIANT, "f64_evaluator_manifest", None), ("variant", "3"),
     "Artifact: prepared block evaluator manifest must be an object"),
    ("block evaluator of compiled kind", set_member(variant_evaluator, "kind", "compiled-complex-evaluator"),
     ("variant", "3"), "Integrity: prepared kernel 3 block evaluator does not match its JIT pack"),
    ("block evaluator level 2.0", set_member(variant_evaluator, "optimization_level", 2.0), ("variant", "3"),
     "Compatibility: prepared kernel 3 block evaluator must use portable TarnEx optimization level 2"),
    ("block evaluator without build timing", drop_member(variant_evaluator, "build_timing"), ("variant", "3"),
     "Artifact: prepared block build_timing must be an object"),
    ("block build timing as text", set_member(variant_evaluator, "build_timing", {"compile_s": "1s"}),
     ("variant", "3"), "Artifact: prepared block build timings must be finite nonnegative numbers"),
    ("block application ABI", set_member(variant_evaluator, "application_abi", "tarnex-application-storage-v2"),
     ("variant", "3"), "Compatibility: prepared kernel 3 block evaluator TarnEx ABI does not match its pack"),
    ("block descriptor lengths", set_member(variant_evaluator, "input_len", 15), ("variant", "3"),
     "Integrity: prepared kernel 3 block evaluator I/O (15, 8) does not match (16, 8)"),
    ("block plane application counts", edited(lambda p: variant_evaluator(p)["plane_application"].__setitem__(
        "input_complex_count", 4)), ("variant", "3"),
     "Compatibility: TarnEx plane application metadata is incompatible; regenerate the artifact"),
]


@pytest.mark.parametrize("label,edit,key,expected", FAULTS, ids=[f[0] for f in FAULTS])
def test_pack_faults(tmp_path, label, edit, key, expected):
    pack = edit(prepared_kernel_pack())
    got = lines_by_key(run_probe(tmp_path, pack))
    assert got[("read",)] == "ok"
    assert got[key] == expected


READ_FAULTS = [
    ("trailing value", lambda t: t + " {}", "trailing characters at line "),
    ("extra key", lambda t: t.replace('"eager_kernel_abi"', '"comment": 1, "eager_kernel_abi"', 1),
     "unknown field `comment`, expected one of `eager_kernel_abi`, `backend`, `optimization_settings`, `producer`, "
     "`dependency_abis`, `provenance`, `target`, `resolver_manifest`, `kernels`, `kernel_variants`, "
     "`recurrence_template`, `recurrence_direct_template` at line 2 column 11"),
]


@pytest.mark.parametrize("label,edit,expected", READ_FAULTS, ids=[f[0] for f in READ_FAULTS])
def test_pack_reading_faults(tmp_path, label, edit, expected):
    text = edit(prepared_kernel_pack_text(prepared_kernel_pack()))
    line = run_probe(tmp_path, None, text=text)[0]
    assert line.startswith("read err " + expected), line


def payload_check(tmp_path, pack, root, payload_root, declared):
    lines = run_probe(tmp_path, pack, tmp_path / "no-values.json", root, payload_root, *declared)
    return lines_by_key(lines)[("payloads",)]


@pytest.fixture
def no_values(tmp_path):
    (tmp_path / "no-values.json").write_text("[]")


def test_payload_confinement(tmp_path, no_values):
    pack = prepared_kernel_pack()
    paths = prepared_pack_payload_paths(pack)
    declared = [f"model/eager-kernels/{p}" for p in paths]
    assert payload_check(tmp_path, pack, "/art", "/art/model/eager-kernels", declared) == "ok"
    # The artifact root itself as the payload root.
    assert payload_check(tmp_path, pack, "/art", "/art", paths) == "ok"
    # Components are compared whole.
    assert payload_check(tmp_path, pack, "/a/art", "/a/artifact/model", declared) == \
        "Security: prepared kernel payload root escapes the verified artifact"
    # The first faulty kernel is named.
    missing = [p for p in declared if not p.endswith(("exact/k3.state", "exact/k7.state"))]
    assert payload_check(tmp_path, pack, "/art", "/art/model/eager-kernels", missing) == \
        "Security: evaluator reference \"model/eager-kernels/exact/k3.state\" is not a declared loose or packed " \
        "evaluator payload"
    # A variant is reported only once every kernel passes.
    no_variant = [p for p in declared if "block4" not in p]
    assert payload_check(tmp_path, pack, "/art", "/art/model/eager-kernels", no_variant) == \
        "Security: evaluator reference \"model/eager-kernels/apps/k3-block4.tnx\" is not a declared loose or packed " \
        "evaluator payload"
    # The direct table's descriptor.
    no_descriptor = [p for p in declared if not p.endswith("tables/k7.desc")]
    assert payload_check(tmp_path, pack, "/art", "/art/model/eager-kernels", no_descriptor) == \
        "Security: evaluator reference \"model/eager-kernels/tables/k7.desc\" is not a declared loose or packed " \
        "evaluator payload"


@pytest.mark.parametrize("label,edit,expected", [
    ("empty descriptor path", lambda t: t.update(descriptor_path=""),
     "Security: evaluator-state path \"\" is not a confined relative path"),
    ("descriptor path wins over the library path", lambda t: t.update(library_path="../escape.so"), "ok"),
    ("library path alone", lambda t: (t.pop("descriptor_path"), t.update(library_path="lib/k7.so")),
     "Security: evaluator reference \"model/eager-kernels/lib/k7.so\" is not a declared loose or packed evaluator "
     "payload"),
    ("descriptor path not text", lambda t: t.update(descriptor_path=7),
     "Artifact: prepared kernel 7 DirectTable descriptor path must be text"),
    ("library path null", lambda t: t.pop("descriptor_path"),
     "Artifact: prepared kernel 7 DirectTable library path must be text"),
    ("no payload path", lambda t: (t.pop("descriptor_path"), t.pop("library_path")),
     "Artifact: prepared kernel 7 DirectTable has no payload path"),
], ids=lambda v: v if isinstance(v, str) else "")
def test_payload_confinement_of_direct_tables(tmp_path, no_values, label, edit, expected):
    pack = prepared_kernel_pack()
    edit(evaluator(pack, 7)["direct_table"])
    declared = [f"model/eager-kernels/{p}" for p in prepared_pack_payload_paths(prepared_kernel_pack())]
    assert payload_check(tmp_path, pack, "/art", "/art/model/eager-kernels", declared) == expected


def test_payload_confinement_of_a_compiled_variant_kind(tmp_path, no_values):
    pack = prepared_kernel_pack()
    variant_evaluator(pack)["kind"] = "compiled-complex-evaluator"
    declared = [f"model/eager-kernels/{p}" for p in prepared_pack_payload_paths(prepared_kernel_pack())]
    assert payload_check(tmp_path, pack, "/art", "/art/model/eager-kernels", declared) == \
        "Compatibility: prepared kernel 3 variant independent-block-4 has unsupported evaluator kind " \
        "compiled-complex-evaluator"
