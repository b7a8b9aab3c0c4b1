"""`Runtime(artifact)` on recurrence artifacts whose prepared kernels are JIT
P-kernels: e+ e- -> mu+ mu- with the QED vertices and the photon
propagator, g g -> t tbar at full colour with the massive top's vertex and
propagators, written as Symbolica listings (tests/support/recurrence/
jit_kernels.py), compiled by `_compile_tarnex_plane_application_v2` and
bound by the JIT records of a portable executor pack, so the artifact holds
no native code; g g -> t tbar and the LC gluon processes also with the
built-in gluon kernels (three-gluon vertex, the four-gluon vertex's wedge
and tensor halves, the gluon propagator) bound as JIT P-kernels.

References: the same processes through the native kernels of the
generator's C library (native_kernels.py) and the engine's built-in
kernels; the textbook e^4 (1 + cos^2 theta), the textbook g g -> t tbar
formula, the textbook g g -> g g cross section and the Parke-Taylor LC sum
of g g -> g g g; u u~ -> u u~ at leading and full colour against its
amplitudes written out with explicit spinors here."""

import hashlib
import itertools
from pathlib import Path

import numpy as np
import pytest

from tests.python.test_recurrence_runtime import E, cos_theta, lepton_points
from tests.python import test_recurrence_runtime as gluon_runtime
from tests.python import test_recurrence_top_runtime as top_runtime
from tests.support.recurrence import artifact, processes
from tests.support.recurrence import berends_giele as bg
from tests.support.recurrence import jit_kernels as jk
from tests.support.recurrence import process_binding as pb

c = pytest.importorskip("pyvorantel._corvesta")

TOLERANCE = 1e-13


def jit_artifact(folder):
    return artifact.lowered_artifact(folder, processes.ee_mumu_flavours(), "qed-flavours", parameters={1: E},
                                     prepared="jit")


@pytest.fixture(scope="module")
def runtimes(tmp_path_factory):
    jit = jit_artifact(tmp_path_factory.mktemp("jit"))
    native = artifact.lowered_artifact(tmp_path_factory.mktemp("native"), processes.ee_mumu_flavours(),
                                       "qed-flavours", parameters={1: E}, prepared=True)
    return jit, c.Runtime(str(jit.builder.write())), c.Runtime(str(native.builder.write()))


def relative(a, b):
    a, b = np.asarray(a), np.asarray(b)
    return np.max(np.abs(a - b) / np.maximum(np.abs(b), 1e-300))


def test_the_artifact_binds_every_prepared_kernel_as_a_plane_application(runtimes):
    jit, _, _ = runtimes
    records = [e for e in jit.binding["executors"] if e["tag"] != pb.NONE and e["tag"] != pb.INTRINSIC]
    assert records and all(e["tag"] == pb.JIT for e in records)
    assert {e["role"] for e in records} == {pb.CONTRIBUTION, pb.FINALIZATION}
    assert jit.binding["backend"] == 0 and jit.binding["portable"] == 1
    paths = [p["path"] for p in jit.builder.payloads]
    assert not any(p.endswith(".so") for p in paths)
    assert all(e["source_path"] in paths for e in records)


def check_jit_catalog(lowered):
    """The catalogue the plan was lowered against is a portable O2 JIT
    catalogue, and the template of every JIT-bound executor calls the
    record's own image (its bytes hashed here) as a TarnEx plane
    application, with no native entry point."""
    catalog = lowered.lowering_catalog
    assert catalog["catalog_digest"] == lowered.result["direct_template_catalog_digest"]
    assert (catalog["backend"], catalog["target_triple"], catalog["portable"], catalog["optimization_level"]) == \
        ("jit", "tarnex-storage-v3-portable", True, 2)
    root = lowered.builder.root
    for record in (e for e in lowered.binding["executors"] if e["tag"] == pb.JIT):
        template = catalog["templates"][record["id"]]
        b = template["payload_binding"]
        assert (template["backend"], b["kind"], b["prepared_kernel_id"]) == ("jit", "prepared-direct-call",
                                                                            record["kernel_id"])
        assert b["source_application_abi"] == b["direct_application_abi"] == jk.PLANE_ABI
        assert "native_entry_point" not in b
        assert b["source_application_path"] == record["source_path"] and b["payload_paths"] == [record["source_path"]]
        image = Path(root, record["source_path"]).read_bytes()
        assert b["source_application_sha256"] == hashlib.sha256(image).hexdigest()
        assert b["source_application_sha256"] == record["source_digest"].hex()
        assert b["input_plane_count"] == len(b["input_plane_projections"]) == len(record["plane"])


def test_the_plan_was_lowered_against_the_jit_catalogue(runtimes):
    check_jit_catalog(runtimes[0])


@pytest.mark.parametrize("count", [1, 3, 4, 63, 64, 65, 1000])
def test_jit_pkernels_give_the_native_values(runtimes, count):
    _, jit, native = runtimes
    p = lepton_points(count, 700 + count)
    values = np.asarray(jit.evaluate(p))
    assert relative(values, native.evaluate(p)) < TOLERANCE
    assert relative(values, bg.ee_mumu_averaged(cos_theta(p), E)) < 1e-12


def test_resolved_values_and_selections_agree_with_the_native_kernels(runtimes):
    _, jit, native = runtimes
    p = lepton_points(40, 71)
    a, b = jit.evaluate_resolved(p), native.evaluate_resolved(p)
    assert a.helicity_ids == b.helicity_ids
    # Vanishing helicities are zero in both up to rounding: compare on the
    # scale of the largest value.
    va, vb = np.asarray(a.values), np.asarray(b.values)
    assert np.max(np.abs(va - vb)) <= TOLERANCE * np.max(np.abs(vb))
    alive = ["hmpmp", "hpmpm"]
    assert relative(jit.evaluate(p, helicities=alive), native.evaluate(p, helicities=alive)) < TOLERANCE


def test_a_charge_update_reaches_the_broadcast_coupling(runtimes):
    """The coupling is a broadcast plane of the vertex P-kernels, cached by
    its bits: a new value must be written, and the old one again after."""
    _, jit, _ = runtimes
    p = lepton_points(20, 72)
    before = np.asarray(jit.evaluate(p))
    jit.set_model_parameter("p1", 2 * E)
    try:
        assert np.max(np.abs(np.asarray(jit.evaluate(p)) / before / 16 - 1)) < 1e-12
    finally:
        jit.set_model_parameter("p1", E)
    assert np.array_equal(np.asarray(jit.evaluate(p)), before)


@gluon_runtime.needs_probe
@pytest.mark.parametrize("count", [5, 100])
def test_the_lane_profile_sums_the_executors_traffic(runtimes, tmp_path, count):
    """Every JIT row goes through scratch planes (contributions always, the
    in-place propagator too): 16 bytes per output plane and point, 8 planes
    (4 complex outputs) each. Broadcast planes, once filled, are read at 8
    bytes per plane, point and row: the vertex has 2 (the coupling's real
    and imaginary parts), the propagator 1 (the literal zero imaginary part
    of its momentum). 100 points run as two tiles (64 + 36)."""
    jit, runtime, _ = runtimes
    p = lepton_points(count, 74)
    got = gluon_runtime.lane_probe("traffic", jit.builder.root, gluon_runtime.momenta_file(tmp_path, p), count)
    tiles = -(-count // 64)
    contributions, finalizations = got["contribution_rows"] // tiles, got["finalization_rows"] // tiles
    assert contributions and finalizations
    assert got["scratch"] == 2 * 8 * 8 * count * (contributions + finalizations)
    assert got["broadcast"] == 8 * count * (2 * contributions + 1 * finalizations)
    # The facade's report admits executor traffic (it refuses boundary and
    # packet traffic only).
    profile = runtime.profile(p, include_values=True)
    assert profile["recurrence_contribution_row_count"] == got["contribution_rows"]


def _first_record(lowered):
    return next(e for e in lowered.binding["executors"] if e["tag"] == pb.JIT)


def _flip_image_byte(lowered, root):
    path = Path(root, _first_record(lowered)["source_path"])
    data = bytearray(path.read_bytes())
    data[len(data) // 2] ^= 0x01
    path.write_bytes(bytes(data))


def _redeclare_other_image(lowered, root):
    """An image the inventory vouches for, but not the one the record names."""
    record = _first_record(lowered)
    other = next(e for e in lowered.binding["executors"] if e["tag"] == pb.JIT and e["source_path"] != record["source_path"])
    data = Path(root, other["source_path"]).read_bytes()
    lowered.builder.payloads = [p for p in lowered.builder.payloads if p["path"] != record["source_path"]]
    lowered.builder.add_payload(record["source_path"], data, role="evaluator-state",
                                media_type="application/octet-stream")
    lowered.builder.write()


def _record_names_other_image(lowered, root):
    """A record re-declared with another kernel's image and digest: the image
    has the other kernel's planes."""
    record = _first_record(lowered)
    other = next(e for e in lowered.binding["executors"] if e["tag"] == pb.JIT and e["role"] != record["role"])
    record["source_path"], record["source_digest"] = other["source_path"], other["source_digest"]
    artifact.rebind(lowered)
    lowered.builder.write()


def _record_writes_a_parent(lowered, root):
    record = next(e for e in lowered.binding["executors"] if e["tag"] == pb.JIT and e["role"] == pb.CONTRIBUTION)
    assert record["plane"][0][0] == jk.PARENT
    record["aliases"] = [0] + record["aliases"][1:]
    artifact.rebind(lowered)
    lowered.builder.write()


def _record_with_level_3(lowered, root):
    _first_record(lowered)["level"] = 3
    artifact.rebind(lowered)
    lowered.builder.write()


def _declare_image(lowered, root, data):
    """The first JIT record's image replaced by `data`, declared in the
    inventory and named by the record with its own digest, so that only the
    image reader stands between the bytes and the JIT."""
    record = _first_record(lowered)
    lowered.builder.payloads = [p for p in lowered.builder.payloads if p["path"] != record["source_path"]]
    lowered.builder.add_payload(record["source_path"], data, role="evaluator-state",
                                media_type="application/octet-stream")
    record["source_digest"] = hashlib.sha256(data).digest()
    artifact.rebind(lowered)
    lowered.builder.write()


def _image(lowered, root):
    return Path(root, _first_record(lowered)["source_path"]).read_bytes()


HOSTILE_IMAGES = [
    pytest.param(lambda d: d[:15], "ArtifactError", "TarnEx plane application {path} is truncated before its storage-v3 header",
                 id="header-cut"),
    pytest.param(lambda d: d[:len(d) // 2], "CompatibilityError",
                 "could not load TarnEx storage-v3 plane application {path}: ", id="half-an-image"),
    pytest.param(lambda d: d[:-1], "CompatibilityError",
                 "could not load TarnEx storage-v3 plane application {path}: ", id="last-byte-cut"),
    pytest.param(lambda d: d + b"\0", "ArtifactError",
                 "TarnEx plane application {path} has 1 unauthenticated trailing bytes", id="one-trailing-byte"),
    pytest.param(lambda d: d[:16] + b"\xff" * (len(d) - 16), "CompatibilityError",
                 "could not load TarnEx storage-v3 plane application {path}: ", id="body-all-ones"),
    pytest.param(lambda d: bytes(8) + d[8:], "CompatibilityError",
                 "TarnEx plane application {path} has invalid application magic", id="no-magic"),
]


@pytest.mark.parametrize("damage,error,message", HOSTILE_IMAGES)
def test_a_hostile_image_with_a_matching_digest_is_refused_by_the_reader(tmp_path, damage, error, message):
    """Digests vouch for bytes, not for their sense: an image the inventory
    and the record both declare, cut short, extended, or with counts that
    point far beyond it, is refused before any of it is compiled or run."""
    lowered = jit_artifact(tmp_path / "art")
    root = lowered.builder.write()
    _declare_image(lowered, root, damage(_image(lowered, root)))
    with pytest.raises(getattr(c, error)) as caught:
        c.Runtime(str(root))
    assert message.format(path=_first_record(lowered)["source_path"]) in str(caught.value), str(caught.value)


REFUSALS = [
    pytest.param(_flip_image_byte, "ArtifactError", "sha256 mismatch", id="image-byte-flip"),
    pytest.param(_redeclare_other_image, "ArtifactError",
                 'process Direct-Arena source application "{path}" has the wrong digest', id="image-not-the-records"),
    pytest.param(_record_names_other_image, "CompatibilityError", "input planes, expected", id="other-kernels-image"),
    pytest.param(_record_writes_a_parent, "ArtifactError",
                 "recurrence P-kernel output does not map to the expected split-complex destination",
                 id="output-into-a-parent"),
    pytest.param(_record_with_level_3, "ArtifactError",
                 "recurrence process-executor binding does not match its role/backend", id="level-3"),
]


@pytest.mark.parametrize("edit,error,message", REFUSALS)
def test_a_damaged_jit_artifact_is_refused(tmp_path, edit, error, message):
    lowered = jit_artifact(tmp_path / "art")
    root = lowered.builder.write()
    edit(lowered, root)
    with pytest.raises(getattr(c, error)) as caught:
        c.Runtime(str(root))
    message = message.format(path=_first_record(lowered)["source_path"])
    assert message in str(caught.value), str(caught.value)


def test_an_executor_failure_during_evaluation_is_an_error_not_a_crash(tmp_path):
    """A propagator record reading the second momentum of its rows, which
    finalization rows do not have: the record loads (its tables are in
    bounds), every call of the executor ends with status 4, and the
    evaluation raises the executor's message; the runtime stays usable."""
    lowered = jit_artifact(tmp_path / "art")
    record = next(e for e in lowered.binding["executors"] if e["tag"] == pb.JIT and e["role"] == pb.FINALIZATION)
    record["plane"] = [(tag, 1, comp, imag) if tag == jk.MOMENTUM else (tag, op, comp, imag)
                       for tag, op, comp, imag in record["plane"]]
    artifact.rebind(lowered)
    runtime = c.Runtime(str(lowered.builder.write()))
    p = lepton_points(5, 73)
    for _ in range(2):
        with pytest.raises(c.ArtifactError) as caught:
            runtime.evaluate(p)
        message = str(caught.value)
        assert message.startswith("direct recurrence Finalization executor "), message
        assert message.endswith("failed: recurrence row has no requested momentum operand"), message


# ---- g g -> t tbar and the LC gluon processes ---------------------------------

TOP_MASS = 173.0
BUILTIN_GLUON_KERNELS = {"corvesta.recurrence-intrinsic.color-ordered-three-vector.v1",
                         "corvesta.recurrence-intrinsic.vector-wedge-vector.v1",
                         "corvesta.recurrence-intrinsic.antisymmetric-tensor-vector.v1",
                         "corvesta.recurrence-intrinsic.vector-propagator-feynman.v1"}


def top_artifact(folder, prepared):
    ids = artifact.prepared_parameter_ids(top_runtime.MODEL)
    parameters = {ids["param:G"]: top_runtime.G, ids["param:MT"]: TOP_MASS, ids["param:aS"]: 0.118}
    return artifact.lowered_artifact(folder, processes.gg_ttbar(), top_runtime.MODEL, prepared=prepared,
                                     parameters=parameters, color="full")


@pytest.fixture(scope="module")
def top_runtimes(tmp_path_factory):
    """native: the top's kernels from the C library, the gluon's built in;
    jit: the top's as JIT P-kernels; jit-all: the gluon's too."""
    out = {}
    for prepared in (True, "jit", "jit-all"):
        lowered = top_artifact(tmp_path_factory.mktemp("top"), prepared)
        out["native" if prepared is True else prepared] = (lowered, c.Runtime(str(lowered.builder.write())))
    return out


def test_the_top_artifacts_bind_what_each_catalogue_names(top_runtimes):
    native = {e["id"]: e for e in top_runtimes["native"][0].binding["executors"]}
    prepared = {i for i, e in native.items() if e["tag"] == pb.NATIVE}
    gluon = {i for i, e in native.items() if e["tag"] == pb.INTRINSIC and e["template"] in BUILTIN_GLUON_KERNELS}
    assert prepared and gluon
    for name, jit_gluons in (("jit", False), ("jit-all", True)):
        records = {e["id"]: e for e in top_runtimes[name][0].binding["executors"]}
        assert records.keys() == native.keys()
        assert {i for i, e in records.items() if e["tag"] == pb.JIT} == (prepared | gluon if jit_gluons else prepared)
        assert all(records[i] == native[i] for i in native if i not in prepared and not (jit_gluons and i in gluon))
        assert not any(p["path"].endswith(".so") for p in top_runtimes[name][0].builder.payloads)
        check_jit_catalog(top_runtimes[name][0])


def combridge(outgoing, mass, g):
    """Spin- and colour-averaged g g -> Q Qbar in Mandelstam form (Combridge),
    written apart from the scaled-invariant form of the other reference:
    g^4/8 {6(m²-t)(m²-u)/s² - m²(s-4m²)/(3(m²-t)(m²-u))
           + 4/3 [(m²-t)(m²-u) - 2m²(m²+t)]/(m²-t)² + (t <-> u)
           - 3 [(m²-t)(m²-u) + m²(u-t)]/(s(m²-t)) - (t <-> u)}."""
    def dot(a, b):
        return a[:, 0] * b[:, 0] - np.sum(a[:, 1:] * b[:, 1:], axis=1)
    k1, k2, k3 = -outgoing[:, 0], -outgoing[:, 1], outgoing[:, 2]
    s, t = dot(k1 + k2, k1 + k2), dot(k1 - k3, k1 - k3)
    m2 = mass * mass
    u = 2 * m2 - s - t
    a, b = m2 - t, m2 - u
    braces = (6 * a * b / s ** 2 - m2 * (s - 4 * m2) / (3 * a * b)
              + 4 / 3 * (a * b - 2 * m2 * (m2 + t)) / a ** 2 + 4 / 3 * (a * b - 2 * m2 * (m2 + u)) / b ** 2
              - 3 * (a * b + m2 * (u - t)) / (s * a) - 3 * (a * b + m2 * (t - u)) / (s * b))
    return g ** 4 / 8 * braces


@pytest.mark.parametrize("name", ["jit", "jit-all"])
@pytest.mark.parametrize("count", [1, 3, 64, 65, 1000])
def test_gg_to_ttbar_through_jit_pkernels_is_the_native_and_textbook_result(top_runtimes, name, count):
    """1 and 3 points run the scalar kernels alone, 64 the host's widest
    lanes, 65 and 1000 both."""
    outgoing, physical, energy = bg.gg_ttbar_points(TOP_MASS, count, seed=count + 5)
    values = np.asarray(top_runtimes[name][1].evaluate(physical))
    assert relative(values, top_runtimes["native"][1].evaluate(physical)) < TOLERANCE
    assert relative(values, top_runtime.textbook(outgoing, energy, TOP_MASS)) < 1e-12
    assert relative(values, combridge(outgoing, TOP_MASS, top_runtime.G)) < 1e-12


def test_gg_to_ttbar_resolved_values_agree_with_the_native_kernels(top_runtimes):
    _, physical, _ = bg.gg_ttbar_points(TOP_MASS, 30, seed=17)
    native = top_runtimes["native"][1].evaluate_resolved(physical)
    for name in ("jit", "jit-all"):
        jit = top_runtimes[name][1].evaluate_resolved(physical)
        assert jit.helicity_ids == native.helicity_ids
        va, vb = np.asarray(jit.values), np.asarray(native.values)
        assert np.max(np.abs(va - vb)) <= TOLERANCE * np.max(np.abs(vb)), name


@pytest.mark.parametrize("name,n", [("gg_gg", 4), ("gg_ggg", 5)])
def test_lc_gluon_processes_through_jit_gluon_kernels(tmp_path, name, n):
    """Every contribution and propagator a JIT P-kernel (the closure stays
    built in), on the LC topology-replay road."""
    runtimes = {}
    for prepared in (False, "jit-all"):
        lowered = artifact.lowered_artifact(tmp_path / str(prepared), processes.gluons(n), "qcd", prepared=prepared,
                                            parameters={0: gluon_runtime.G})
        runtimes[prepared] = c.Runtime(str(lowered.builder.write()))
    tags = {e["tag"] for e in lowered.binding["executors"] if e["role"] in (pb.CONTRIBUTION, pb.FINALIZATION)}
    assert tags == {pb.JIT}
    p = gluon_runtime.points(n, 200, 44 + n)
    values = np.asarray(runtimes["jit-all"].evaluate(p))
    assert relative(values, runtimes[False].evaluate(p)) < TOLERANCE
    reference = np.array([gluon_runtime.gg_gg_reference(q) for q in p]) if n == 4 else gluon_runtime.lc_sum(p, n)
    assert relative(values, reference) < 1e-12


@pytest.mark.parametrize("prepared", ["jit", "jit-all"])
def test_uubar_to_gg_through_massless_quark_pkernels_is_the_textbook_result(tmp_path, prepared):
    """The massless quark line's vertex and propagator, which the native
    library does not run, as JIT P-kernels at full colour: the spin- and
    colour-averaged q qbar -> g g is the crossing of g g -> q qbar (same
    invariants, averaged over 36 instead of 256)."""
    lowered = artifact.lowered_artifact(tmp_path / "art", processes.uubar_gg(), "qcd", prepared=prepared,
                                        parameters={0: gluon_runtime.G}, color="full")
    runtime = c.Runtime(str(lowered.builder.write()))
    check_jit_catalog(lowered)
    assert {e["role"] for e in lowered.binding["executors"] if e["tag"] == pb.JIT} == {pb.CONTRIBUTION,
                                                                                       pb.FINALIZATION}
    p = gluon_runtime.points(4, 200, 46)
    values = np.asarray(runtime.evaluate(p))
    k = [gluon_runtime.outgoing(q) for q in p]
    reference = np.array([bg.gg_qqbar_averaged(bg.invariant(x, 0, 1), bg.invariant(x, 0, 2), bg.invariant(x, 0, 3),
                                               gluon_runtime.G) * 256 / 36 for x in k])
    assert relative(values, reference) < 1e-12


@pytest.mark.parametrize("color", ["lc", "full"])
def test_a_quark_process_without_prepared_kernels_is_refused_by_the_generator(tmp_path, color):
    """Without its prepared kernels the quark vertex would be bound to a
    built-in gluon stand-in: an artifact that loads and evaluates nonsense."""
    with pytest.raises(ValueError, match=r"is a prepared kernel call: build the artifact with prepared kernels"):
        artifact.lowered_artifact(tmp_path / "art", processes.uubar_gg(), "qcd", parameters={0: gluon_runtime.G},
                                  color=color)
    assert not (tmp_path / "art").exists()


def test_the_helicity_selector_companion_runs_jit_pkernels(tmp_path):
    """g g -> g g g at full colour with its helicity-selector companion, every
    kernel but sources and closures a JIT P-kernel: a call selecting one
    helicity runs that helicity's persisted family, whose new workspace and
    rows reset the executors' row tables. Every helicity, twice over (each
    family replaces the previous one), equals the general route of the
    built-in kernels on the scale of the totals (vanishing helicities are
    zero up to rounding in both)."""
    built = {}
    for name, prepared, companion in (("jit", "jit-all", True), ("builtin", False, False)):
        lowered = artifact.lowered_artifact(tmp_path / name, processes.gluons(5), "qcd", parameters={0: gluon_runtime.G},
                                            color="full", prepared=prepared, companion=companion)
        built[name] = (lowered, c.Runtime(str(lowered.builder.write())))
    assert pb.JIT in {e["tag"] for e in built["jit"][0].binding["executors"]}
    jit, general = built["jit"][1], built["builtin"][1]
    p = gluon_runtime.points(5, 70, 91)
    scale = np.max(np.abs(np.asarray(general.evaluate(p))))
    ids = [gluon_runtime.helicity_id(h) for h in bg.helicity_configurations(5)]
    for _ in range(2):
        for h in ids:
            values = np.asarray(jit.evaluate(p, helicities=[h]))
            assert np.max(np.abs(values - np.asarray(general.evaluate(p, helicities=[h])))) <= TOLERANCE * scale, h
    profile = jit.profile(p, helicities=[ids[3]])
    assert profile["recurrence_union_schedule_execution_count"] > 0  # the persisted family ran


# u u~ -> u u~ written out with explicit massless spinors (Dirac
# representation), independent of the engine and of the generator's
# reference module: slot 0 the incoming u, 1 the incoming u~, 2 the outgoing
# u, 3 the outgoing u~.
GAMMA0 = np.diag([1, 1, -1, -1]).astype(complex)
SIGMA = [np.array([[0, 1], [1, 0]], complex), np.array([[0, -1j], [1j, 0]]), np.array([[1, 0], [0, -1]], complex)]
GAMMA = [GAMMA0] + [np.block([[np.zeros((2, 2)), s], [-s, np.zeros((2, 2))]]) for s in SIGMA]
MINKOWSKI = np.array([1.0, -1.0, -1.0, -1.0])
GELL_MANN = np.array([
    [[0, 1, 0], [1, 0, 0], [0, 0, 0]], [[0, -1j, 0], [1j, 0, 0], [0, 0, 0]], [[1, 0, 0], [0, -1, 0], [0, 0, 0]],
    [[0, 0, 1], [0, 0, 0], [1, 0, 0]], [[0, 0, -1j], [0, 0, 0], [1j, 0, 0]], [[0, 0, 0], [0, 0, 1], [0, 1, 0]],
    [[0, 0, 0], [0, 0, -1j], [0, 1j, 0]], np.diag([1, 1, -2]) / np.sqrt(3)], dtype=complex)
T = GELL_MANN / 2  # Tr(T^a T^b) = delta^ab / 2


def _spinor_pair(p):
    """The two solutions of p-slash w = 0 for a massless p, each with
    w-bar gamma^0 w = 2E: u (spin up, down) and v (likewise)."""
    energy = p[0]
    sigma_p = sum(p[1 + i] * SIGMA[i] for i in range(3)) / energy
    basis = np.eye(2)
    us = [np.sqrt(energy) * np.concatenate([chi, sigma_p @ chi]) for chi in basis]
    vs = [np.sqrt(energy) * np.concatenate([sigma_p @ eta, eta]) for eta in basis]
    return us, vs


def _bar(w):
    return np.conj(w) @ GAMMA0


def _chain(left, right):
    """left-bar gamma^mu right, index up."""
    return np.array([_bar(left) @ GAMMA[m] @ right for m in range(4)])


def _minkowski(a, b):
    return float(np.sum(MINKOWSKI * a * b)) if np.isrealobj(a) else np.sum(MINKOWSKI * a * b)


def uubar_uubar_reference(p, g):
    """(LC total, full-colour total) of u u~ -> u u~, averaged over the 36
    initial spins and colours: D_t = g^2 [u3 g^mu u1][v2 g_mu v4] / t and
    D_s = g^2 [v2 g^mu u1][u3 g_mu v4] / s with the Fermi sign between them;
    at leading colour N^2 (|D_t|^2 + |D_s|^2) / 144, at full colour the
    colour sum of T^a T^a D_t - T^a T^a D_s over all colour indices."""
    p1, p2, p3, p4 = (np.asarray(q, dtype=float) for q in p)
    s, t = _minkowski(p1 + p2, p1 + p2), _minkowski(p1 - p3, p1 - p3)
    (u1, _), (_, v2), (u3, _), (_, v4) = _spinor_pair(p1), _spinor_pair(p2), _spinor_pair(p3), _spinor_pair(p4)
    # Colour tensors over (i3, i1, j2, j4): incoming quark i1, antiquark j2.
    t_colour = np.einsum("aki,ajl->kijl", T, T)  # T^a_{i3 i1} T^a_{j2 j4}
    s_colour = np.einsum("aji,akl->kijl", T, T)  # T^a_{j2 i1} T^a_{i3 j4}
    lc = full = 0.0
    for a, b, c, d in itertools.product(range(2), repeat=4):
        d_t = g * g * _minkowski(_chain(u3[c], u1[a]), _chain(v2[b], v4[d])) / t
        d_s = g * g * _minkowski(_chain(v2[b], u1[a]), _chain(u3[c], v4[d])) / s
        lc += 9 * (abs(d_t) ** 2 + abs(d_s) ** 2) / 144
        full += np.sum(np.abs(t_colour * d_t - s_colour * d_s) ** 2) / 36
    return lc, full


def test_uubar_uubar_reference_is_the_textbook_identical_quark_result():
    # The spinor reference at full colour against the standard formula
    # (4/9)[(s^2 + u^2)/t^2 + (u^2 + t^2)/s^2] - (8/27) u^2/(s t), times g^4.
    g = gluon_runtime.G
    for q in gluon_runtime.points(4, 5, 61):
        k = gluon_runtime.outgoing(q)
        p = [-k[0], -k[1], k[2], k[3]]
        s, t, u = bg.invariant(k, 0, 1), bg.invariant(k, 0, 2), bg.invariant(k, 0, 3)
        textbook = g ** 4 * ((4 / 9) * ((s * s + u * u) / t ** 2 + (u * u + t * t) / s ** 2) - (8 / 27) * u * u / (s * t))
        assert uubar_uubar_reference(p, g)[1] == pytest.approx(textbook, rel=1e-12)


@pytest.mark.parametrize("color", ["lc", "full"])
def test_uubar_to_uubar_through_massless_quark_pkernels_is_the_spinor_result(tmp_path, color):
    """Two quark lines exchanging a gluon in the t or the s channel: at
    leading colour each line pairing is one flow of colour weight N^2, at
    full colour the two pairings are contracted with the colour matrix of
    their T^a T^a exchanges."""
    lowered = artifact.lowered_artifact(tmp_path / "art", processes.uubar_uubar(), "qcd", prepared="jit",
                                        parameters={0: gluon_runtime.G}, color=color)
    runtime = c.Runtime(str(lowered.builder.write()))
    p = gluon_runtime.points(4, 100, 47)
    values = np.asarray(runtime.evaluate(p))
    index = 0 if color == "lc" else 1
    reference = np.array([uubar_uubar_reference(list(q), gluon_runtime.G)[index] for q in p])
    assert relative(values, reference) < 1e-12
