"""Eager artifacts whose kernel pack has backend "jit": every kernel a JIT
plane application compiled from a Symbolica listing by the module's
`_compile_tarnex_plane_application_v2`, carried with the descriptor of
`_eager_direct_descriptor_v1` and no native library. They must give the
values of the native pack (C kernels of the same physics) to 1e-13, through
`Runtime` and through the eager lane probe at every plane-application width
this host has; tampered images and descriptors are refused before any code
is built from them."""
import json
import subprocess

import numpy as np
import pytest

from tests.python.test_eager_native_totals import (LANE_PROBE, PLAN_PROBE, batch_inputs,
                                                   random_momenta)
from tests.python.test_eager_qcd import gg_gg_formula, two_to_two
from tests.support.artifact_builder import (jit_runtime_kernel_pack, prepared_kernel_pack_text,
                                            qcd_eager_runtime_artifact, qed_eager_runtime_artifact,
                                            qed_plan_probe_artifact, write_eager_kernel_pack)
from tests.support.eager_input import gluons_lc

c = pytest.importorskip("pyvorantel._corvesta")

TOLERANCE = 1e-13


def relative(a, b):
    return np.max(np.abs(np.asarray(a) / np.asarray(b) - 1))


@pytest.fixture(scope="module")
def qed(tmp_path_factory):
    tmp = tmp_path_factory.mktemp("eager-jit")
    return (qed_eager_runtime_artifact(tmp / "jit", backend="jit").write(),
            qed_eager_runtime_artifact(tmp / "cpp").write())


def test_jit_artifact_carries_no_native_code(qed):
    jit_root, _ = qed
    pack = json.loads((jit_root / "model/eager-kernel-pack.json").read_text(encoding="utf-8"))
    assert pack["backend"] == "jit"
    files = [p.name for p in jit_root.rglob("*") if p.is_file()]
    assert not [f for f in files if f.endswith((".so", ".c", ".dylib"))]
    for kernel in pack["kernels"]:
        table = kernel["f64_evaluator_manifest"]["direct_table"]
        descriptor = (jit_root / "model/eager-kernels" / table["descriptor_path"]).read_bytes()
        image = (jit_root / "model/eager-kernels" /
                 kernel["f64_evaluator_manifest"]["plane_application"]["application_path"]).read_bytes()
        assert descriptor[:8] == b"QELETD01" and len(descriptor) == table["descriptor_size_bytes"] == 64
        import hashlib
        assert descriptor[32:] == hashlib.sha256(image).digest()


def test_qed_jit_pack_gives_the_native_values(qed):
    jit_root, cpp_root = qed
    momenta, expected = random_momenta(1000, 7)
    jit_values = np.asarray(c.Runtime(str(jit_root)).evaluate(momenta))
    cpp_values = np.asarray(c.Runtime(str(cpp_root)).evaluate(momenta))
    assert relative(jit_values, cpp_values) < TOLERANCE
    assert relative(jit_values, expected) < 1e-11


@pytest.fixture(scope="module")
def probe_artifact(tmp_path_factory):
    """One artifact holding both packs' payloads, for the lane probe."""
    if LANE_PROBE is None or not LANE_PROBE.exists() or not PLAN_PROBE.exists():
        pytest.skip("eager probes not built")
    tmp = tmp_path_factory.mktemp("eager-jit-probe")
    root, paths, done = qed_plan_probe_artifact(tmp, PLAN_PROBE, planes=True)
    assert done.returncode == 0, done.stderr
    return root, paths, json.loads(done.stdout), tmp


def lane_totals(probe_artifact, kernels, tile, inputs, lanes=None):
    root, paths, _, _ = probe_artifact
    args = [str(LANE_PROBE), "totals", str(root), str(paths["plan"]), str(paths[kernels]), str(tile), str(inputs)]
    done = subprocess.run(args + ([str(lanes)] if lanes else []), capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr + done.stdout
    return json.loads(done.stdout)


@pytest.mark.parametrize("lanes", [1, 4])
@pytest.mark.parametrize("tile,points", [(64, 1), (64, 7), (64, 65), (5, 9), (64, 1000)])
def test_every_plane_width_gives_the_native_values(probe_artifact, lanes, tile, points):
    _, _, dump, tmp = probe_artifact
    momenta, expected = random_momenta(points, 97 * points + tile)
    inputs = tmp / f"inputs-{tile}-{points}.bin"
    inputs.write_bytes(batch_inputs(dump, momenta))
    out = lane_totals(probe_artifact, "jit", tile, inputs, lanes)
    if not out.get("ok") and "no 4-lane form" in json.dumps(out):
        pytest.skip("this host has no four-lane form")
    native = lane_totals(probe_artifact, "native", tile, inputs)
    assert out["tile"] == tile
    assert relative(out["totals"], native["totals"]) < TOLERANCE
    assert relative(out["totals"], expected) < 1e-11


@pytest.mark.parametrize("process", ["gg_gg", "gg_ggg", "uu_gg"])
def test_qcd_jit_packs_give_the_native_values(tmp_path, process):
    from tests.python.test_eager_qcd import two_to_three
    from tests.support.eager_input import uu_to_gg
    make = {"gg_gg": lambda: gluons_lc(2), "gg_ggg": lambda: gluons_lc(3), "uu_gg": uu_to_gg}[process]
    jit_root = qcd_eager_runtime_artifact(tmp_path / "jit", make(), backend="jit").write()
    cpp_root = qcd_eager_runtime_artifact(tmp_path / "cpp", make()).write()
    rng = np.random.default_rng(5)
    k = two_to_three(rng, 200) if process == "gg_ggg" else two_to_two(rng, 500)
    p = k.copy()
    p[:, :2] *= -1
    jit_values = np.asarray(c.Runtime(str(jit_root)).evaluate(p))
    cpp_values = np.asarray(c.Runtime(str(cpp_root)).evaluate(p))
    assert relative(jit_values, cpp_values) < TOLERANCE
    if process == "gg_gg":
        assert relative(jit_values, gg_gg_formula(k)) < 1e-12


def _redeclare(builder, path, data):
    builder.payloads = [p for p in builder.payloads if p["path"] != path]
    builder.add_payload(path, data, role="evaluator-state", media_type="application/octet-stream")


def _descriptor(image, inputs, outputs):
    """The 64-byte plane-table descriptor, written from its layout."""
    import hashlib
    import struct
    return (b"QELETD01" + struct.pack("<6I", 1, 64, inputs, outputs, 8 * inputs + 8, 8 * outputs + 8)
            + hashlib.sha256(image).digest())


PLANES_K0 = "model/eager-kernels/planes/k0.tnx"
TABLE_K0 = "model/eager-kernels/tables/k0.desc"


def test_descriptor_layout_is_independent_of_the_module(qed):
    jit_root, _ = qed
    image = (jit_root / PLANES_K0).read_bytes()
    assert (jit_root / TABLE_K0).read_bytes() == _descriptor(image, 16, 4)


@pytest.mark.parametrize("case,kind,message", [
    ("image changed on disk", c.ArtifactError, None),
    ("image re-declared with a byte appended", c.ArtifactError,
     "eager plane-table descriptor tables/k0.desc does not authenticate its P-kernel source"),
    ("descriptor re-made for the longer image", c.ArtifactError,
     "TarnEx plane application {image} has 1 unauthenticated trailing bytes"),
    ("descriptor with foreign strides", c.ArtifactError,
     "eager plane-table descriptor tables/k0.desc has inconsistent canonical row strides"),
    ("manifest declares compression", c.ArtifactError,
     "eager TarnEx plane application {image} stores compression false, but its authenticated prepared-kernel "
     "manifest declares compression true; regenerate the prepared model"),
    ("descriptor declared one byte longer", c.ArtifactError,
     "eager DirectTable descriptor for kernel 0 has size 64, expected Some(65)"),
    ("descriptor digest of another descriptor", c.ArtifactError,
     "eager DirectTable descriptor digest mismatch for kernel 0"),
    # Prepared JIT kernels are portable O2 applications, even where the
    # image stores the level its manifest declares.
    ("kernel at level 3", c.CompatibilityError,
     "TarnEx plane application metadata is incompatible; regenerate the artifact"),
])
def test_tampered_jit_kernels_are_refused(tmp_path, case, kind, message):
    builder = qed_eager_runtime_artifact(tmp_path / "art", backend="jit")
    image = builder.files[PLANES_K0]
    descriptor = None
    pack_edits = {
        "manifest declares compression": lambda e: e["plane_application"].update(compression=True),
        "descriptor declared one byte longer": lambda e: e["direct_table"].update(descriptor_size_bytes=65),
        "descriptor digest of another descriptor": lambda e: e["direct_table"].update(descriptor_sha256="ab" * 32),
        "kernel at level 3": lambda e: (e["plane_application"].update(optimization_level=3),
                                        e.update(optimization_level=3)),
    }
    if case in pack_edits:
        pack = builder.native_kernel_pack
        pack_edits[case](next(k for k in pack["kernels"] if k["kernel_id"] == 0)["f64_evaluator_manifest"])
        write_eager_kernel_pack(builder, pack)
    elif case != "image changed on disk":
        _redeclare(builder, PLANES_K0, image + b"\0")
    if case == "descriptor re-made for the longer image":
        descriptor = _descriptor(image + b"\0", 16, 4)
    elif case == "descriptor with foreign strides":
        _redeclare(builder, PLANES_K0, image)
        descriptor = bytearray(_descriptor(image, 16, 4))
        descriptor[24] += 4
        descriptor = bytes(descriptor)
    if descriptor is not None:
        import hashlib
        _redeclare(builder, TABLE_K0, descriptor)
        pack = builder.native_kernel_pack
        k0 = next(k for k in pack["kernels"] if k["kernel_id"] == 0)
        k0["f64_evaluator_manifest"]["direct_table"]["descriptor_sha256"] = hashlib.sha256(descriptor).hexdigest()
        write_eager_kernel_pack(builder, pack)
    root = builder.write()
    if case == "image changed on disk":
        data = bytearray((root / PLANES_K0).read_bytes())
        data[40] ^= 1
        (root / PLANES_K0).write_bytes(bytes(data))
    with pytest.raises(kind) as raised:
        c.Runtime(str(root))
    if message is not None:
        assert str(raised.value) == message.format(image=root / PLANES_K0)


LISTING = "([('mul', ('out', 0), [('param', 0), ('param', 1)], 0)], 0, [])"


@pytest.mark.parametrize("call,error,text", [
    (lambda: c._compile_tarnex_plane_application_v2(" \n \t", 1, 1, 2, False), ValueError,
     "Symbolica instruction representation must not be empty"),
    (lambda: c._compile_tarnex_plane_application_v2(LISTING, 2, 1, 4, False), ValueError,
     "TarnEx optimization level 4 is unsupported; expected 0 through 3"),
    (lambda: c._compile_tarnex_plane_application_v2(LISTING, 2, 1, 256, False), OverflowError, "optimization_level"),
    (lambda: c._compile_tarnex_plane_application_v2(LISTING, -1, 1, 2, False), OverflowError, "input_complex_count"),
    (lambda: c._compile_tarnex_plane_application_v2(LISTING, 2, 1, 2, 1), TypeError, "compress"),
    (lambda: c._eager_direct_descriptor_v1(bytearray(b"x" * 16), 2, 1), TypeError, "source_application"),
    (lambda: c._eager_direct_descriptor_v1(b"", 2 ** 32, 1), OverflowError, "input_complex_count"),
    (lambda: c._eager_direct_descriptor_v1(b"\0" * 15, 2, 1), c.ArtifactError,
     "TarnEx plane application <prepared eager application> is truncated before its storage-v3 header"),
], ids=["empty", "level 4", "level 256", "negative count", "int compress", "bytearray", "count 2^32", "short"])
def test_bridge_argument_refusals(call, error, text):
    with pytest.raises(error) as raised:
        call()
    if error in (ValueError, c.ArtifactError):
        assert str(raised.value) == text
    else:
        assert f"while processing '{text}'" in getattr(raised.value, "__notes__", [])


def test_bridges_accept_index_objects_and_numpy_booleans():
    image = c._compile_tarnex_plane_application_v2(LISTING, np.uint64(2), 1, np.int8(2), np.bool_(True))
    descriptor = c._eager_direct_descriptor_v1(image, np.uint32(2), 1)
    assert descriptor[:8] == b"QELETD01" and len(descriptor) == 64
    # 2^32 inputs convert for the compiler (the listing then fails to match).
    with pytest.raises(c.CorvestaError):
        c._compile_tarnex_plane_application_v2(LISTING, 2 ** 32, 1, 2, False)


def qcd_batch_inputs(dump, k):
    """The probe's batch for momenta that all leave the process: value rows
    from the QCD wave functions, momentum rows the sums of the slots' legs."""
    import struct
    from tests.support.eager_interpreter import qcd_wave_function
    plan, identity = dump["plan"], dump["identity"]
    points = k.shape[0]
    values = np.zeros((plan["value_component_count"], points), complex)
    moment = np.zeros((plan["momentum_component_count"], points))
    for slot in identity["momentum_slots"]:
        legs = [label - 1 for label in slot["external_labels"]]
        moment[slot["component_start"]:slot["component_stop"]] = k[:, legs, :].sum(axis=1).T
    for record in identity["sources"]:
        source = {"external_label": record["leg_label"] - 1}
        current = {"particle_id": record["particle_id"], "source_helicity": record["source_helicity"]}
        start, stop = record["value_slot"]["component_start"], record["value_slot"]["component_stop"]
        values[start:stop] = qcd_wave_function(source, current, k[:, source["external_label"], :]).T
    return struct.pack("<Q", points) + values.astype(np.complex128).tobytes() + moment.astype(np.float64).tobytes()


def test_gg_gg_every_plane_width_gives_the_native_values(tmp_path):
    if LANE_PROBE is None or not LANE_PROBE.exists() or not PLAN_PROBE.exists():
        pytest.skip("eager probes not built")
    from tests.support.artifact_builder import qcd_jit_kernel_pack, qcd_kernel_couplings, qcd_kernel_listing
    input_builder = gluons_lc(2)
    builder = qcd_eager_runtime_artifact(tmp_path / "art", input_builder)
    couplings = qcd_kernel_couplings(input_builder)
    plan_pack = qcd_jit_kernel_pack(list(couplings))
    jit = jit_runtime_kernel_pack(builder, plan_pack,
                                  {kid: qcd_kernel_listing(kid, value) for kid, value in couplings.items()})
    root = builder.write()
    paths = {"plan": tmp_path / "plan.json", "jit": tmp_path / "jit.json", "native": tmp_path / "native.json"}
    for name, pack in (("plan", plan_pack), ("jit", jit), ("native", builder.native_kernel_pack)):
        paths[name].write_text(prepared_kernel_pack_text(pack), encoding="utf-8")
    physics = next(root.glob("processes/*/physics.json"))
    done = subprocess.run([str(PLAN_PROBE), "executable", str(root), str(paths["plan"]), str(physics)],
                          capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    k = two_to_two(np.random.default_rng(9), 67)
    inputs = tmp_path / "inputs.bin"
    inputs.write_bytes(qcd_batch_inputs(json.loads(done.stdout), k))
    probe = (root, paths, None, tmp_path)
    native = lane_totals(probe, "native", 64, inputs)
    assert native["ok"], native
    for lanes in (1, 4):
        out = lane_totals(probe, "jit", 64, inputs, lanes)
        if not out.get("ok") and "no 4-lane form" in json.dumps(out):
            continue
        assert relative(out["totals"], native["totals"]) < TOLERANCE, lanes
    assert relative(native["totals"], gg_gg_formula(k)) < 1e-11
