"""The generator's on-the-fly artifacts, checked independently of the engine
and then handed to it.

The seed: the generator's own encoder (tests/support/on_the_fly_seed.py)
writes a seed assembled by hand; the engine's decoder (through the
on-the-fly probe) decodes it, re-encodes it to the same bytes, and its
inspector's identity JSON equals the generator's and the manifest's record.
The seed's digests are recomputed here with hashlib from the byte streams.

The artifacts (e+ e- > mu+ mu- at LC, g g > g g at LC and at full colour):
every payload is read back with json, hashlib, struct and the qelbin reader
and held against the records that name it; the embedded template catalogue
is authenticated by the engine's catalogue probe; and `Runtime(artifact)`
loads each (tests/python/test_on_the_fly_load.py holds the lane's load).
"""

from __future__ import annotations

import copy
import hashlib
import itertools
import json
import math
import os
import struct
import subprocess
from fractions import Fraction
from pathlib import Path

import pytest

from tests.support import on_the_fly_artifact as oa
from tests.support import on_the_fly_seed as ots
from tests.support.qelbin import read_qelbin

BUILD = os.environ.get("CORVESTA_BUILD_DIR")


def build_tool(*parts):
    if not BUILD:
        pytest.skip("CORVESTA_BUILD_DIR is not set")
    path = Path(BUILD, "tests", "core", *parts)
    assert path.exists(), f"not built: {path}"
    return path


def decode_with_engine(tmp_path, payload: bytes) -> dict:
    src = tmp_path / "seed.bin"
    src.write_bytes(payload)
    probe = build_tool("recurrence", "on_the_fly", "on_the_fly_probe")
    return json.loads(subprocess.run([str(probe), "decode", str(src)], check=True, capture_output=True,
                                     text=True).stdout)


def sha(data: bytes) -> bytes:
    return hashlib.sha256(data).digest()


# ---------------------------------------------------------------------------
# A seed with every optional part: open lines in two pairing classes whose
# species are a text and its one-byte extension, signed flavour flows, a
# mass slot, an explicit policy with a hard cap, a crossing phase -i, a
# permuted gather.


def _state(index, helicity, *, family, orientation, flow, mass=None, phase=ots.ONE, sign=1):
    return ots.SourceState(
        state_index=index, public_helicity=helicity, source_helicity=-helicity, source_template_id=3 + index,
        current_state_template_id=7, source_semantic_digest=sha(b"source%d" % index),
        current_semantic_digest=sha(b"current"), momentum_sign=sign, crossing_phase=phase, spin_state=helicity,
        chirality=-1 if family == ots.WEYL_FERMION else 0, flavour_flow=flow, quantum_number_flow_id=2,
        color_seed_proof_digest=sha(b"proof%d" % index), wavefunction_family=family, orientation=orientation,
        prepared_mass_parameter_slot=mass)


def hand_made_seed() -> ots.CompactProcessSeed:
    contract = [sha(b"contract%d" % k) for k in range(4)]
    fermion = dict(family=ots.DIRAC_FERMION, flow=[-2, 21])
    anchors = [
        ots.SourceAnchor(0, 1, True, ots.FUNDAMENTAL, True, contract[0],
                         [_state(0, -1, orientation=ots.ANTIPARTICLE, sign=-1, phase=(Fraction(0), Fraction(-1)),
                                 **fermion),
                          _state(1, 1, orientation=ots.ANTIPARTICLE, sign=-1, **fermion)]),
        ots.SourceAnchor(1, 2, True, ots.ANTIFUNDAMENTAL, True, contract[1],
                         [_state(0, 1, orientation=ots.PARTICLE, **fermion)]),
        ots.SourceAnchor(2, 3, False, ots.FUNDAMENTAL, True, contract[2],
                         [_state(0, -1, family=ots.WEYL_FERMION, orientation=ots.PARTICLE, flow=[6], mass=1)]),
        ots.SourceAnchor(3, 4, False, ots.ANTIFUNDAMENTAL, True, contract[3],
                         [_state(0, 1, family=ots.WEYL_FERMION, orientation=ots.ANTIPARTICLE, flow=[-6], mass=1)]),
        ots.SourceAnchor(4, 5, False, ots.ADJOINT, False, None,
                         [_state(k, h, family=ots.VECTOR, orientation=ots.SELF_CONJUGATE, flow=[21])
                          for k, h in enumerate((-1, 1))]),
        ots.SourceAnchor(5, 6, False, ots.COLORLESS, False, None,
                         [_state(2, 0, family=ots.SCALAR, orientation=ots.SELF_CONJUGATE, flow=[25],
                                 phase=(Fraction(3, 5), Fraction(4, 5)))]),
    ]
    classes = [
        ots.PairingClass("q", sha(b"species q"), [ots.PairingEndpoint(0, contract[0])],
                         [ots.PairingEndpoint(1, contract[1])]),
        ots.PairingClass("qq", sha(b"species qq"), [ots.PairingEndpoint(2, contract[2])],
                         [ots.PairingEndpoint(3, contract[3])]),
    ]
    return ots.CompactProcessSeed(
        *(sha(b"digest%d" % k) for k in range(6)), normalization_convention="raw \u00e9", source_anchors=anchors,
        external_gather_permutation=[2, 0, 1, 5, 4, 3], coupling_order_policy=ots.EXPLICIT,
        coupling_hierarchies=[1, 3], coupling_limits=[None, 4], pairing_classes=classes)


# The seeds by name: the artifacts' seeds are made of the model catalogues
# (not the JIT kernels), a second of work that only the worker running
# their test does, not every process at collection.
SEED_PROCESSES = {"hand-made": None, "ee_mumu": (oa.procs.ee_mumu_flavours, "qed-flavours"),
                  "gg_gg": (lambda: oa.procs.gluons(4), "qcd")}


def seed_named(name: str) -> ots.CompactProcessSeed:
    if SEED_PROCESSES[name] is None:
        return hand_made_seed()
    process, model = SEED_PROCESSES[name]
    made = oa.sc.model_catalog(model)
    direct = oa.dt.model_catalog(model)
    direct["recurrence_template_catalog_digest"] = made.catalog["header"]["catalog_digest"]
    catalogs = oa.Catalogs(model, made.catalog, made.rows, oa.dt.seal(direct), {})
    return oa.process_seed(process(), catalogs)


def stream_digest(seed: ots.CompactProcessSeed) -> bytes:
    """The seed digest from its byte stream, written out here once more."""
    def opt(v, enc):
        return b"\x00" if v is None else b"\x01" + enc(v)
    p = lambda f, v: struct.pack("<" + f, v)  # noqa: E731
    s = b"pyvorantel-on-the-fly-process-seed-v2\x00" + b"".join(seed.digests())
    conv = seed.normalization_convention.encode()
    s += p("Q", len(conv)) + conv + p("Q", len(seed.source_anchors))
    for a in seed.source_anchors:
        s += p("I", a.source_slot) + p("I", a.public_label) + bytes([a.color_role, a.is_fermion, a.is_initial])
        s += opt(a.pairing_contract_digest, lambda d: d) + p("Q", len(a.states))
        for st in a.states:
            s += struct.pack("<IiiII", st.state_index, st.public_helicity, st.source_helicity,
                             st.source_template_id, st.current_state_template_id)
            s += st.source_semantic_digest + st.current_semantic_digest + p("i", st.momentum_sign)
            re, im = st.crossing_phase
            s += b"".join(v.to_bytes(16, "little", signed=True)
                          for v in (re.numerator, re.denominator, im.numerator, im.denominator))
            s += struct.pack("<ii", st.spin_state, st.chirality) + p("Q", len(st.flavour_flow))
            s += b"".join(p("i", f) for f in st.flavour_flow) + p("I", st.quantum_number_flow_id)
            s += st.color_seed_proof_digest + bytes([st.wavefunction_family, st.orientation])
            s += opt(st.prepared_mass_parameter_slot, lambda v: p("I", v))
    s += p("Q", len(seed.external_gather_permutation)) + b"".join(p("I", v) for v in seed.external_gather_permutation)
    s += bytes([seed.coupling_order_policy]) + p("Q", len(seed.coupling_hierarchies))
    for h, limit in zip(seed.coupling_hierarchies, seed.coupling_limits):
        s += p("I", h) + opt(limit, lambda v: p("I", v))
    s += p("Q", len(seed.pairing_classes))
    for c in seed.pairing_classes:
        sp = c.species.encode()
        cs = b"pyvorantel-on-the-fly-pairing-class-v1\x00" + p("Q", len(sp)) + sp + c.species_semantic_digest
        for endpoints in (c.fundamental_endpoints, c.antifundamental_endpoints):
            cs += p("Q", len(endpoints)) + b"".join(p("I", e.source_slot) + e.source_contract_digest for e in endpoints)
        s += sha(cs)
    return sha(s)


@pytest.mark.parametrize("name", list(SEED_PROCESSES))
def test_the_engine_decodes_the_generators_seed_and_re_encodes_it_byte_for_byte(tmp_path, name):
    seed = seed_named(name)
    assert ots.check_canonical(seed) is None
    payload = ots.encode_seed(seed)
    assert payload[:8] == b"QELOTFSD" and struct.unpack_from("<II", payload, 8) == (1, 2)
    assert len(payload) == ots.encoded_length(seed)
    assert ots.decode_seed(payload) == seed
    result = decode_with_engine(tmp_path, payload)
    assert result["ok"], result
    assert result["payload"] == payload.hex()
    assert result["semantic_digest"] == stream_digest(seed).hex() == ots.seed_semantic_digest(seed).hex()
    assert result["identity"] == ots.seed_identity_json(seed)
    # Changing one public helicity changes the digest the engine computes.
    seed = copy.deepcopy(seed)
    seed.source_anchors[-1].states[-1].public_helicity += 2
    assert decode_with_engine(tmp_path, ots.encode_seed(seed))["semantic_digest"] != result["semantic_digest"]


def test_flavour_flows_are_signed_on_both_sides(tmp_path):
    seed = hand_made_seed()
    payload = ots.encode_seed(seed)
    # The first flavour entry of anchor 0's first state: -2 as four bytes of two's complement.
    anchor0 = 216 + len(seed.normalization_convention.encode()) + 8
    # slot, label, three flags, presence and digest, state count; then
    # five 4-byte fields, two digests, the sign, the phase, spin and chirality.
    first_flow = anchor0 + 12 + 32 + 8 + 20 + 64 + 4 + 64 + 8
    assert struct.unpack_from("<Qi", payload, first_flow) == (2, -2)
    again = bytes.fromhex(decode_with_engine(tmp_path, payload)["payload"])
    assert struct.unpack_from("<Qi", again, first_flow) == (2, -2)
    assert ots.decode_seed(again).source_anchors[0].states[0].flavour_flow == [-2, 21]


@pytest.mark.parametrize("edit, message", [
    (lambda p: p + b"\x00", "payload contains 1 trailing bytes"),
    # The last endpoint count is bounded before its endpoint is read.
    (lambda p: p[:-1], "antifundamental pairing endpoints count cannot fit in the remaining payload"),
    (lambda p: p[:208] + struct.pack("<Q", 2 ** 64 - 1) + p[216:],
     "normalization convention byte range overflows u64"),
], ids=["trailing-byte", "truncated", "huge-convention"])
def test_the_engine_refuses_a_broken_generator_seed(tmp_path, edit, message):
    result = decode_with_engine(tmp_path, edit(ots.encode_seed(hand_made_seed())))
    assert not result["ok"] and result["kind"] == "InvalidArgument"
    assert result["message"].startswith("on-the-fly process-seed codec: " + message), result


# ---------------------------------------------------------------------------
# The artifacts


ARTIFACTS = oa.MILESTONE_ARTIFACTS


@pytest.fixture(scope="module", params=list(ARTIFACTS))
def written(request, tmp_path_factory):
    built = ARTIFACTS[request.param](tmp_path_factory.mktemp(request.param) / "art")
    return request.param, built, built.write()


def payload_records(root: Path) -> dict:
    manifest = json.loads((root / "artifact.json").read_text())
    return {p["path"]: p for p in manifest["payloads"]}


def parse_seed(data: bytes) -> dict:
    """The seed's fields read with struct, the identity's view of it."""
    pos = 216 + struct.unpack_from("<Q", data, 208)[0]
    out = {"digests": [data[16 + 32 * k:48 + 32 * k] for k in range(6)], "anchors": []}

    def take(fmt):
        nonlocal pos
        values = struct.unpack_from("<" + fmt, data, pos)
        pos += struct.calcsize("<" + fmt)
        return values if len(values) > 1 else values[0]

    for _ in range(take("Q")):
        slot, label, initial, role, fermion, present = take("IIBBBB")
        pos += 32 * present
        states = []
        for _ in range(take("Q")):
            index, public, _source, source_template, current_template = take("IiiII")
            source_digest, current_digest = data[pos:pos + 32], data[pos + 32:pos + 64]
            pos += 64 + 4 + 64 + 8
            flow = [take("i") for _ in range(take("Q"))]
            pos += 4
            proof = data[pos:pos + 32]
            pos += 32 + 2
            mass = take("I") if take("B") else None
            states.append({"state_index": index, "public_helicity": public, "prepared_mass_parameter_slot": mass,
                           "templates": (source_template, current_template), "digests": (source_digest, current_digest),
                           "flow": flow, "proof": proof})
        out["anchors"].append({"slot": slot, "label": label, "initial": bool(initial), "role": role,
                               "fermion": fermion, "states": states})
    out["gather"] = [take("I") for _ in range(take("Q"))]
    return out


def test_every_payload_is_declared_with_its_size_digest_and_role(written):
    name, built, root = written
    records = payload_records(root)
    for path, record in records.items():
        data = (root / path).read_bytes()
        assert (record["size_bytes"], record["sha256"]) == (len(data), hashlib.sha256(data).hexdigest()), path
    manifest = json.loads((root / "artifact.json").read_text())
    (process,) = manifest["processes"]
    key = process["id"]
    execution = json.loads((root / manifest["runtime"]["evaluator_manifest_path"]).read_text())
    assert sorted(process["required_runtime_capabilities"]) == sorted(execution["required_runtime_capabilities"])
    owned = lambda r, role, media: (r["role"], r["media_type"], r["executable"], r.get("process_id")) == (  # noqa: E731
        role, media, False, key)
    directory = manifest["runtime"]["evaluator_manifest_path"].rsplit("/", 1)[0]
    assert owned(records[process["physics_path"]], "runtime-physics", "application/json")
    assert owned(records[f"{directory}/on-the-fly-runtime.qelbin"], "evaluator-state", "application/octet-stream")
    assert records["model/eager-kernel-pack.json"]["role"] == "evaluator-manifest"
    if execution["color_accuracy"] == "full":
        assert owned(records[f"{directory}/on-the-fly-color.bin"], "evaluator-state", "application/octet-stream")
    # Every prepared call of the direct catalogue is a declared JIT image under the payload root.
    pack = json.loads((root / "model/eager-kernel-pack.json").read_text())
    direct = pack["recurrence_direct_template"]
    for t in direct["templates"]:
        binding = t["payload_binding"]
        if binding["kind"] == "prepared-direct-call":
            image = records[f"model/eager-kernels/{binding['source_application_path']}"]
            assert image["role"] == "evaluator-state" and image["sha256"] == binding["source_application_sha256"]


def test_execution_manifest_and_public_metadata_hold_the_specified_members(written):
    name, built, root = written
    manifest = json.loads((root / "artifact.json").read_text())
    (process,) = manifest["processes"]
    execution = json.loads((root / manifest["runtime"]["evaluator_manifest_path"]).read_text())
    assert sorted(execution) == sorted([
        "schema_version", "kind", "required_runtime_capabilities", "process", "key", "color_accuracy",
        "external_pdg_order", "kernel_pack", "runtime_options", "selector_policy", "runtime_metadata",
        "runtime_container"])
    assert (execution["schema_version"], execution["kind"]) == (3, "pyvorantel-runtime-on-the-fly-execution")
    assert (execution["key"], execution["process"], execution["color_accuracy"], execution["external_pdg_order"]) == (
        process["id"], process["expression"], process["color_accuracy"], process["external_pdgs"])
    full = execution["color_accuracy"] == "full"
    caps = {"corvesta.on-the-fly.complex-f64.v1",
            "corvesta.on-the-fly.contracted-color.v1" if full else "corvesta.on-the-fly.lc-color.v1"}
    if name.endswith("fft"):
        caps.add("corvesta.color-contraction.symmetric-group-fft.v1")
    assert set(execution["required_runtime_capabilities"]) == caps
    assert execution["kernel_pack"] == {"manifest_path": "model/eager-kernel-pack.json",
                                        "payload_root": "model/eager-kernels"}
    options = execution["runtime_options"]
    assert options["point_tile_size"] > 0 and options["query_construction_threads"] >= 1
    policy = execution["selector_policy"]
    n = len(process["external_pdgs"])
    gluons = process["external_pdgs"].count(21)
    flows = 1 if full or not gluons else math.factorial(gluons - 1)
    assert policy == {"color_coverage": "contracted" if full else "complete", "color_basis": "trace",
                      "reference_color_word": None, "trace_reflections_folded": False,
                      "selector_census": {"physical_helicity_count": 2 ** n, "physical_color_flow_count": flows}}
    metadata = execution["runtime_metadata"]
    # (written as canonical JSON: members in byte order)
    assert sorted(metadata) == sorted(["runtime_parameters", "prepared_parameter_defaults", "parameter_projection",
                              "external_legs", "particle_masses", "normalization", "process_seed_identity",
                              "color_contraction"])
    rows = metadata["parameter_projection"]
    assert [r["runtime_slot"] for r in rows] == list(range(len(rows)))
    assert [r["runtime_name"].encode() for r in rows] == sorted(r["runtime_name"].encode() for r in rows)
    assert [p["name"] for p in metadata["runtime_parameters"]] == [r["runtime_name"] for r in rows]
    for p, r in zip(metadata["runtime_parameters"], rows):
        assert p["default"] == metadata["prepared_parameter_defaults"][r["prepared_parameter_id"]][r["component"]]
    assert metadata["normalization"]["color_accuracy"] == execution["color_accuracy"]
    assert metadata["normalization"]["couplings_in_stage_evaluators"] is True
    assert (metadata["color_contraction"] is None) == (not full)
    assert execution["runtime_container"] == {
        "kind": "pyvorantel-on-the-fly-runtime-container", "schema_version": 1, "storage_abi": "qelbin-v1",
        "path": "on-the-fly-runtime.qelbin", "seed_member_path": "on-the-fly/process-seed-v1.bin"}

    public = json.loads((root / process["physics_path"]).read_text())
    assert sorted(public) == sorted(["schema_version", "kind", "process_id", "process", "color_accuracy",
                                     "external_particles", "model_parameters"])
    assert (public["schema_version"], public["kind"]) == (1, "pyvorantel-on-the-fly-public-metadata")
    assert (public["process_id"], public["process"], public["color_accuracy"]) == (
        process["id"], process["expression"], process["color_accuracy"])
    legs = metadata["external_legs"]
    assert len(public["external_particles"]) == len(legs) == n >= 3
    for i, (particle, leg) in enumerate(zip(public["external_particles"], legs)):
        assert (particle["index"], particle["label"], particle["momentum_slot"], particle["pdg"]) == (
            i, i + 1, i, process["external_pdgs"][i])
        assert particle["particle"] and particle["pdg"] == leg["physical_pdg"]
        assert particle["role"] == ("initial" if leg["is_initial"] else "final")
        assert particle["momentum_components"] == ["E", "px", "py", "pz"]
    names = [p["name"] for p in public["model_parameters"]]
    assert len(set(names)) == len(names) and all(names)


def test_the_container_holds_the_seed_that_the_manifest_identifies(written, tmp_path):
    name, built, root = written
    manifest = json.loads((root / "artifact.json").read_text())
    execution_path = manifest["runtime"]["evaluator_manifest_path"]
    execution = json.loads((root / execution_path).read_text())
    directory = execution_path.rsplit("/", 1)[0]
    (member,) = read_qelbin((root / directory / "on-the-fly-runtime.qelbin").read_bytes())
    assert (member.path, member.kind) == ("on-the-fly/process-seed-v1.bin", 9)
    seed = parse_seed(member.payload)
    pack = json.loads((root / "model/eager-kernel-pack.json").read_text())
    catalog, direct = pack["recurrence_template"], pack["recurrence_direct_template"]
    header = catalog["header"]
    identity = execution["runtime_metadata"]["process_seed_identity"]
    assert [d.hex() for d in seed["digests"][1:5]] == [
        header["compiled_model_digest"], header["catalog_digest"], header["prepared_kernel_pack_digest"],
        direct["catalog_digest"]]
    assert identity["abi"] == "pyvorantel-on-the-fly-process-seed-identity-v1"
    assert [identity[k] for k in ("process_digest", "compiled_model_digest", "recurrence_template_catalog_digest",
                                  "prepared_kernel_pack_digest", "recurrence_direct_template_catalog_digest")] == [
        d.hex() for d in seed["digests"][:5]]
    assert identity["external_permutation"] == seed["gather"]
    assert identity["external_sources"] == [
        {"source_slot": a["slot"], "public_label": a["label"], "is_initial": a["initial"],
         "states": [{k: s[k] for k in ("state_index", "public_helicity", "prepared_mass_parameter_slot")}
                    for s in a["states"]]} for a in seed["anchors"]]
    legs = execution["runtime_metadata"]["external_legs"]
    assert [(a["slot"], a["label"], a["initial"]) for a in seed["anchors"]] == [
        (leg["source_slot"], leg["public_label"], leg["is_initial"]) for leg in legs]
    # The engine's inspector agrees, semantic digest included, and so does
    # the census of the public axes the engine binds to this seed.
    result = decode_with_engine(tmp_path, member.payload)
    assert result["ok"] and json.loads(result["identity"]) == identity
    census = execution["selector_policy"]["selector_census"]
    contracted = execution["color_accuracy"] in ("nlc", "full")
    assert (census["physical_helicity_count"], census["physical_color_flow_count"]) == (
        result["helicity_count"], 1 if contracted else result["color_count"])

    # Each state names its templates by position in the catalogue's sorted
    # tables and carries their digests, flavour flow and colour-seed proof.
    sources, states = catalog["sources"], catalog["current_states"]
    assert [s["template_id"].encode() for s in sources] == sorted(s["template_id"].encode() for s in sources)
    for a in seed["anchors"]:
        for s in a["states"]:
            source, current = sources[s["templates"][0]], states[s["templates"][1]]
            assert source["state_template_id"] == current["template_id"]
            assert (s["digests"][0].hex(), s["digests"][1].hex()) == (source["semantic_digest"],
                                                                      current["semantic_digest"])
            assert s["flow"] == source["flavour_flow"] and s["proof"].hex() == source["lc_color_seed"]["proof_digest"]
            assert a["role"] == {1: 0, 8: 3}[current["color_representation"]]
            assert a["fermion"] == (current["statistics"] == "fermion")
    if name.startswith("ee_mumu"):
        assert sorted(s["flow"][0] for a in seed["anchors"] for s in a["states"][:1]) == [-13, -11, 11, 13]


def _canonical(value) -> bytes:
    return json.dumps(value, sort_keys=True, separators=(",", ":"), ensure_ascii=True).encode()


def test_the_kernel_pack_carries_both_catalogues_with_their_digests(written, tmp_path):
    name, built, root = written
    pack = json.loads((root / "model/eager-kernel-pack.json").read_text())
    catalog, direct = pack["recurrence_template"], pack["recurrence_direct_template"]
    unsealed = dict(catalog, header={k: v for k, v in catalog["header"].items() if k != "catalog_digest"})
    assert hashlib.sha256(_canonical(unsealed)).hexdigest() == catalog["header"]["catalog_digest"]
    for row in catalog["sources"] + catalog["transitions"]:
        assert hashlib.sha256(_canonical({k: v for k, v in row.items() if k != "semantic_digest"})).hexdigest() == \
            row["semantic_digest"]
    assert hashlib.sha256(json.dumps({k: v for k, v in direct.items() if k != "catalog_digest"}, sort_keys=True,
                                     separators=(",", ":"), ensure_ascii=False).encode()).hexdigest() == \
        direct["catalog_digest"]
    assert direct["recurrence_template_catalog_digest"] == catalog["header"]["catalog_digest"]
    assert direct["compiled_model_digest"] == catalog["header"]["compiled_model_digest"]
    assert direct["prepared_kernel_pack_digest"] == catalog["header"]["prepared_kernel_pack_digest"]
    assert pack["provenance"]["prepared_kernel_pack_digest"] == direct["prepared_kernel_pack_digest"]
    assert pack["provenance"]["direct_template_catalog_digest"] == direct["catalog_digest"]
    assert pack["target"]["portable"] and pack["backend"] == "jit"
    # Each prepared call binds against its pack kernel: one plane application
    # of the template's shape, naming the template's source application.
    kernels = {k["kernel_id"]: k for k in pack["kernels"]}
    for t in direct["templates"]:
        binding = t["payload_binding"]
        if binding["kind"] != "prepared-direct-call":
            continue
        plane = kernels[binding["prepared_kernel_id"]]["f64_evaluator_manifest"]["plane_application"]
        assert plane["application_path"] == binding["source_application_path"]
        assert (plane["input_complex_count"], plane["output_complex_count"]) == (
            len(binding["parameter_bindings"]) // 2, len(binding["output_alias_inputs"]) // 2)
        assert (plane["input_plane_count"], plane["output_plane_count"], plane["optimization_level"],
                plane["compression"]) == (2 * plane["input_complex_count"], 2 * plane["output_complex_count"], 2,
                                          False)
    # QED covers e, mu and the photon with its six vertices; g g > g g runs
    # the built-in gluon kernels.
    vertices = {(tuple(t["input_state_template_ids"]), t["result_state_template_id"]) for t in catalog["transitions"]}
    if name.startswith("ee_mumu"):
        assert {s["particle_id"] for s in catalog["current_states"]} == {11, -11, 13, -13, 22}
        assert len(vertices) == 6
    else:
        intrinsics = {t["payload_binding"]["runtime_template"] for t in direct["templates"]}
        assert "corvesta.recurrence-intrinsic.color-ordered-three-vector.v1" in intrinsics
    # The engine authenticates the embedded template catalogue.
    doc = json.dumps(catalog, ensure_ascii=False).encode()
    src = tmp_path / "catalog.bin"
    src.write_bytes(struct.pack("<I", len(doc)) + doc)
    probe = build_tool("recurrence", "template_json", "semantic_catalog_probe")
    out = subprocess.run([str(probe), str(src)], check=True, capture_output=True, text=True).stdout
    assert out == f"ok {catalog['header']['catalog_digest']}\n"


def test_the_full_colour_payload_is_the_su3_matrix_over_the_lc_owners(written, tmp_path):
    name, built, root = written
    manifest = json.loads((root / "artifact.json").read_text())
    execution = json.loads((root / manifest["runtime"]["evaluator_manifest_path"]).read_text())
    record = execution["runtime_metadata"]["color_contraction"]
    if record is None:  # leading colour carries no colour payload
        assert not any(p["path"].endswith("on-the-fly-color.bin") for p in manifest["payloads"])
        return
    directory = manifest["runtime"]["evaluator_manifest_path"].rsplit("/", 1)[0]
    data = (root / directory / record["path"]).read_bytes()
    assert record["path"] == "on-the-fly-color.bin" and record["abi"] == "pyvorantel-recurrence-color-contraction-v3"
    assert record["sha256"] == record["semantic_digest"] == hashlib.sha256(data).hexdigest()
    assert record["size_bytes"] == len(data)
    assert data[:8] == b"QELRCLR3"
    (version, _header, storage, accuracy, flags, groups, sectors, components, _local, destinations, kind, _rank,
     entry_stride, _factor_stride) = struct.unpack_from("<14I", data, 8)
    entries, _factors, _cosets, coset_indices, logical, owners, _body = struct.unpack_from("<7Q", data, 64)
    owners_t = math.factorial(3)  # (n - 1)! trace owners of four gluons
    assert (version, accuracy, flags & 1, components) == (3, 2, 1, 1)
    assert groups == destinations == sectors == owners == owners_t
    assert (record["group_count"], record["sector_count"], record["active_sector_count"], record["destination_count"],
            record["component_count"], record["entry_count"], record["logical_entry_count"]) == (
        groups, sectors, groups, destinations, 1, entries, logical)
    assert record["includes_color_factor"] is True and entries == logical > 0
    words = 4 * groups + owners + coset_indices
    tail = struct.unpack_from(f"<{words}I", data, len(data) - 4 * words)
    ordered, dests, group_sectors, group_components, sector_owners = (
        tail[k * groups:(k + 1) * groups] for k in range(5))
    assert list(ordered) == list(dests) == list(group_sectors) == list(sector_owners) == list(range(groups))
    assert list(group_components) == [0] * groups
    if record["storage"] == "expanded":
        assert storage == 1 and kind == 0 and "factorization" not in record
        # The entries fold, over i <= j, the SU(3) matrix of the engine's LC
        # owners: C_st = sum over colours of conj(Tr_s) Tr_t, Tr_w the trace
        # of Gell-Mann generators (Tr(T^a T^b) = delta^ab) in the order of
        # flow word w.
        import numpy as np
        from tests.support.recurrence import color_reference as cr
        (member,) = read_qelbin((root / directory / "on-the-fly-runtime.qelbin").read_bytes())
        flows = decode_with_engine(tmp_path, member.payload)["flows"]
        assert len(flows) == groups
        traces = cr.trace_tensor(4)
        vectors = np.array([np.einsum(traces, [leg - 1 for leg in w], [0, 1, 2, 3]).reshape(-1) for w in flows])
        matrix = np.conj(vectors) @ vectors.T
        assert np.allclose(matrix.imag, 0.0)
        matrix = matrix.real
        folded = {}
        for k in range(entries):
            left, right, weight, imag, symmetry, _ = struct.unpack_from("<IIdddI", data, 120 + entry_stride * k)
            folded[(left, right)] = weight * symmetry
            assert imag == 0.0
        for i, j in itertools.combinations_with_replacement(range(groups), 2):
            expected = matrix[i, j] * (1 if i == j else 2)
            assert folded.get((i, j), 0.0) == pytest.approx(expected, abs=1e-12)
    else:
        assert record["storage"] == "convolution-kernels"
        assert record["factorization"]["kind"] == "symmetric-group-fourier" and record["fft_provenance"]


def test_the_engine_validates_the_kernel_pack(written):
    name, built, root = written
    import pyvorantel._corvesta as c
    # The preflight reads and validates the pack as a loader does, then loads
    # the pack's own row evaluators, which the on-the-fly lane never runs and
    # the artifact does not carry: reaching that step means validation passed.
    with pytest.raises(c.ArtifactError) as caught:
        c._preflight_eager_kernel_pack(str(root / "model/eager-kernel-pack.json"), str(root / "model/eager-kernels"))
    assert str(caught.value).startswith("evaluator payload model/eager-kernels/apps/"), caught.value


def test_runtime_loads_each_artifact(written):
    name, built, root = written
    import pyvorantel._corvesta as c
    runtime = c.Runtime(str(root))
    assert json.loads(runtime.metadata_json())["execution_mode"] == "on-the-fly"
