"""`_build_recurrence_bootstrap_v1` and the bootstrap road of `Runtime(...)`
on recurrence artifacts of the test-side generator (g g -> g g,
g g -> g g g, e+ e- -> mu+ mu- with prepared QED kernels).

The image is checked with Python's struct and hashlib (header, body digest,
the digests of both sources in the body); the bootstrap road must give the
ordinary road's values bit for bit, and refuse an image whose sources were
edited afterwards."""

import hashlib
import json
import os
import struct

import numpy as np
import pytest

from tests.python.test_recurrence_runtime import lepton_points, points
from tests.support.recurrence import artifact, processes
from tests.support.recurrence import berends_giele as bg

c = pytest.importorskip("pyvorantel._corvesta")

TOP_MODEL, TOP_MASS = "qcd-top", 173.0
TOP_IDS = artifact.prepared_parameter_ids(TOP_MODEL)

CASES = {
    "gg_gg": lambda root: artifact.lowered_artifact(root, processes.gluons(4), "qcd", parameters={0: 1.2177}),
    "gg_ggg": lambda root: artifact.lowered_artifact(root, processes.gluons(5), "qcd", parameters={0: 1.2177}),
    "ee_mumu": lambda root: artifact.lowered_artifact(root, processes.ee_mumu_flavours(), "qed-flavours",
                                                      parameters={1: 0.31}, prepared=True),
    # Portable JIT kernels: the prepared calls run JIT images read through
    # the evaluator payload container.
    "ee_mumu_jit": lambda root: artifact.lowered_artifact(root, processes.ee_mumu_flavours(), "qed-flavours",
                                                          parameters={1: 0.31}, prepared="jit"),
    # Contracted colour: one contracted physics component, the colour
    # contraction payload read through the image's recipe.
    "gg_gg_full": lambda root: artifact.lowered_artifact(root, processes.gluons(4), "qcd", parameters={0: 1.2177},
                                                         color="full"),
    "gg_ggg_full_fourier": lambda root: artifact.lowered_artifact(root, processes.gluons(5), "qcd",
                                                                  parameters={0: 1.2177}, color="full",
                                                                  reducer="symmetric-group"),
    # All-flow union: one recursion over every flow, sources dispatched per
    # resolved helicity; the recipe's domains hold union keys and its flow
    # mapping the destination sectors.
    "gg_ggg_union": lambda root: artifact.lowered_artifact(root, processes.gluons(5), "qcd", parameters={0: 1.2177},
                                                           layout="union"),
    "ee_mumu_union": lambda root: artifact.lowered_artifact(root, processes.ee_mumu_flavours(), "qed-flavours",
                                                            parameters={1: 0.31}, prepared=True, layout="union"),
    # A helicity-selector companion: the recipe carries the companion's plan,
    # source domains and helicity rows, and one selected helicity runs the
    # companion's persisted family.
    "gg_ggg_full_companion": lambda root: artifact.lowered_artifact(root, processes.gluons(5), "qcd",
                                                                    parameters={0: 1.2177}, color="full",
                                                                    companion=True),
    # Massive tops: the recipe's mass tables hold the top mass and its
    # parameter name.
    "gg_tt_full": lambda root: artifact.lowered_artifact(
        root, processes.gg_ttbar(0), TOP_MODEL, prepared=True, color="full",
        parameters={TOP_IDS["param:G"]: 1.2, TOP_IDS["param:MT"]: TOP_MASS, TOP_IDS["param:aS"]: 0.118}),
}


def build_inputs(lowered, root):
    """The three byte strings the generator hands to the builder."""
    key = lowered.manifest["key"]
    context = lowered.builder.bootstrap_context(key, root)
    execution = (root / f"processes/{key}/execution.json").read_bytes()
    physics = (root / context["process"]["physics_path"]).read_bytes()
    return context, execution, physics


def build_image(context, execution, physics):
    return c._build_recurrence_bootstrap_v1(json.dumps(context).encode(), execution, physics)


@pytest.fixture(scope="module", params=sorted(CASES))
def case(request, tmp_path_factory):
    name = request.param
    lowered = CASES[name](tmp_path_factory.mktemp(name))
    root = lowered.builder.write().resolve()
    context, execution, physics = build_inputs(lowered, root)
    ordinary = c.Runtime(str(root))
    image = build_image(context, execution, physics)
    lowered.builder.install_bootstrap(lowered.manifest["key"], image)
    return name, lowered, root, ordinary, image, execution, physics, context


def test_image_is_what_an_independent_reader_expects(case):
    name, lowered, root, _, image, execution, physics, context = case
    magic, version, flags, header_length, body_length = struct.unpack_from("<8sHHIQ", image, 0)
    assert (magic, version, flags, header_length) == (b"QELRBIN1", 1, 0, 64)
    assert body_length == len(image) - 64
    body = image[64:]
    assert image[24:56] == hashlib.sha256(body).digest()
    assert image[56:64] == bytes(8)
    assert body[0] == 1  # body schema
    key = lowered.manifest["key"]
    # The two source references: path, then the 64 hexadecimal digest.
    for path, data in ((f"processes/{key}/execution.json", execution),
                       (lowered.builder.process(key)["physics_path"], physics)):
        reference = bytes([len(path)]) + path.encode() + bytes([64]) + hashlib.sha256(data).hexdigest().encode()
        assert reference in body, path
    # The physics section, at the end of the body, length-prefixed.
    at = body.rindex(b"QELRPHM1")
    assert struct.unpack_from("<HHI", body, at + 8) == (1, 0, len(body) - at - 16)
    # The mass tables: (PDG, mass) then (PDG, parameter name), PDG ascending;
    # the top's mass is the value of its mass parameter.
    if name == "gg_tt_full":
        mass_name = f"p{TOP_IDS['param:MT']}"
        values = b"".join(bytes([zz(pdg)]) + struct.pack("<d", mass)
                          for pdg, mass in ((-6, TOP_MASS), (6, TOP_MASS), (21, 0.0)))
        names = b"".join(bytes([zz(pdg)]) + text(mass_name) for pdg in (-6, 6))
        assert body.count(b"\x03" + values + b"\x02" + names) == 1
    # The builder is deterministic.
    again = build_image(context, execution, physics)
    assert again == image


# ---- an independent reader of the image, written from its format ---------

PAYLOAD_ROLES = ["configuration-requested", "configuration-effective", "compiled-model", "runtime-physics",
         "evaluator-manifest", "evaluator-state", "model-parameters", "validation-momenta",
         "structural-source-proof", "api-source", "api-build-file", "sdk-metadata"]
PARAMETER_KINDS = ["normalization", "mass", "width", "coupling", "external", "derived"]


class Reader:
    """The image's record encoding: varints (FB u16, FC u32, FD u64), zig-zag
    signed values, one-byte booleans and options, length-prefixed texts and
    counted lists."""

    def __init__(self, data, at=0):
        self.data, self.at = data, at

    def take(self, n):
        assert self.at + n <= len(self.data), "truncated"
        out = self.data[self.at:self.at + n]
        self.at += n
        return out

    def varint(self):
        marker = self.take(1)[0]
        if marker <= 250:
            return marker
        return struct.unpack("<" + {251: "H", 252: "I", 253: "Q"}[marker], self.take({251: 2, 252: 4, 253: 8}[marker]))[0]

    def signed(self):
        u = self.varint()
        return (u >> 1) ^ -(u & 1)

    def boolean(self):
        b = self.take(1)[0]
        assert b in (0, 1)
        return b == 1

    def text(self):
        return self.take(self.varint()).decode("utf-8")

    def f64(self):
        return struct.unpack("<d", self.take(8))[0]

    def option(self, read):
        return read() if self.boolean() else None

    def many(self, read):
        return [read() for _ in range(self.varint())]

    def compact(self):
        tag = self.varint()
        if tag == 0:
            return None
        if tag == 1:
            return self.boolean()
        if tag in (2, 3):
            return self.varint() if tag == 2 else self.signed()
        if tag == 4:
            return struct.unpack("<d", struct.pack("<Q", self.varint()))[0]
        if tag == 5:
            return self.text()
        if tag == 6:
            return self.many(self.compact)
        assert tag == 7, tag
        return self.compact_object()

    def compact_object(self):
        entries = self.many(lambda: (self.text(), self.compact()))
        keys = [k.encode() for k, _ in entries]
        assert keys == sorted(set(keys)), "keys strictly ascending by bytes"
        return dict(entries)


def read_target(r):
    return {"triple": r.text(), "cpu_features": r.many(r.text)}


def read_artifact_records(r):
    producer = {"distribution": r.text(), "version": r.text()}
    versions = {k: r.varint() for k in ("python_api", "toml", "compiled_model", "process_artifact", "runtime_physics")}
    versions["symbolica_serialization"] = r.option(r.text)
    versions["c_abi"] = r.varint()
    producer.update(versions=versions, target=read_target(r), git_revision=r.option(r.text),
                    native_build_inputs_sha256=r.option(r.text))
    runtime = {"engine": r.text(), "engine_version": r.text(), "evaluator_manifest_path": r.text(),
               "required_runtime_capabilities": r.many(r.text), "api_bundle_path": r.option(r.text)}
    process = {"id": r.text(), "expression": r.text(), "color_accuracy": r.text(), "external_pdgs": r.many(r.signed),
               "physics_path": r.text(), "required_runtime_capabilities": r.many(r.text),
               "aliases": r.many(lambda: {"id": r.text(), "expression": r.text(), "external_pdgs": r.many(r.signed),
                                          "external_permutation": r.many(r.varint)})}
    payloads = r.many(lambda: {"path": r.text(), "role": PAYLOAD_ROLES[r.varint()], "media_type": r.text(),
                               "size_bytes": r.varint(), "sha256": r.text(), "executable": r.boolean(),
                               "target": r.option(lambda: read_target(r)), "process_id": r.option(r.text)})
    container = {k: (r.text() if k in ("kind", "storage_abi", "path", "index_sha256") else r.varint())
                 for k in ("kind", "schema_version", "storage_abi", "path", "member_count", "unpacked_size_bytes",
                           "index_sha256")}
    return producer, runtime, process, payloads, container


def read_physics_section(section):
    assert section[:8] == b"QELRPHM1"
    version, flags, length = struct.unpack_from("<HHI", section, 8)
    assert (version, flags, length + 16) == (1, 0, len(section))
    r = Reader(section, 16)
    p = {"schema_version": r.varint(), "kind": r.text(), "process_id": r.text(), "process": r.text(),
         "color_accuracy": ["lc", "nlc", "full"][r.varint()],
         "coverage": {"helicities": r.text(), "color": r.text(), "color_kind": r.text(),
                      "structural_zero_helicity_count": r.varint()}}
    p["external_particles"] = r.many(lambda: {
        "index": r.varint(), "label": r.varint(), "particle": r.text(), "pdg": r.signed(),
        "role": ["initial", "final"][r.varint()], "momentum_slot": r.varint(),
        "momentum_components": [r.text() for _ in range(4)]})
    p["helicities"] = r.many(lambda: {
        "id": r.text(), "index": r.varint(), "values": r.many(r.signed), "computed": r.boolean(),
        "structural_zero": r.boolean(), "representative_id": r.text(), "coefficient": r.f64()})

    def component():
        if r.varint() == 0:
            return {"kind": "lc-flow", "id": r.text(), "index": r.varint(), "word": r.many(r.varint),
                    "computed": r.boolean(), "representative_id": r.text(), "coefficient": r.f64()}
        return {"kind": "contracted-color", "id": r.text(), "index": r.varint(), "description": r.text()}
    p["color_components"] = r.many(component)
    p["reduction"] = {"kind": ["lc-diagonal", "contracted-color"][r.varint()], "groups": r.many(lambda: {
        "id": r.text(), "representative_helicity_id": r.text(), "representative_color_id": r.text(),
        "physical_helicity_ids": r.many(r.text), "physical_color_ids": r.many(r.text)})}
    p["model_parameters"] = r.many(lambda: {
        "name": r.text(), "kind": PARAMETER_KINDS[r.varint()], "default_real": r.f64(),
        "default_imaginary": r.f64(), "mutable": r.boolean()})
    p["selectors"] = {"helicity": r.boolean(), "color_flow": r.boolean(), "contracted_color": r.boolean()}
    p["extensions"] = r.compact_object()
    assert r.at == len(section), "no byte left over"
    return p


def with_defaults(record, optional):
    return {**{k: None for k in optional}, **record}


def test_an_independent_reader_finds_the_artifact_records_and_the_physics(case):
    """The body decoded here member by member: its artifact records are the
    build context's, its sources the files' digests, and its physics section
    (the last member, length-prefixed) decodes to the physics JSON, every
    byte used."""
    name, lowered, root, _, image, execution, physics, context = case
    body = image[64:]
    r = Reader(body)
    assert r.varint() == 1
    producer, runtime, process, payloads, container = read_artifact_records(r)
    given = context["producer"]
    assert producer == with_defaults({**given, "versions": with_defaults(given["versions"], ["symbolica_serialization"])},
                                     ["git_revision", "native_build_inputs_sha256"])
    assert runtime == with_defaults(context["runtime"], ["api_bundle_path"])
    assert process == context["process"]
    assert payloads == [with_defaults(p, ["target", "process_id"]) for p in context["payloads"]]
    assert container == context["evaluator_payload_container"]
    key = lowered.manifest["key"]
    sources = [(r.text(), r.text()), (r.text(), r.text())]
    assert sources == [(f"processes/{key}/execution.json", hashlib.sha256(execution).hexdigest()),
                       (context["process"]["physics_path"], hashlib.sha256(physics).hexdigest())]
    # The recipe follows; the physics bytes close the body.
    at = body.rindex(b"QELRPHM1")
    section = body[at:]
    n = len(section)
    length = bytes([n]) if n <= 250 else b"\xfb" + struct.pack("<H", n) if n < 1 << 16 else b"\xfc" + struct.pack("<I", n)
    assert body[:at].endswith(length)
    expected = json.loads(physics)
    decoded = read_physics_section(section)
    assert decoded == expected
    # Floats keep their bits (a -0.0 would compare equal to 0.0 above).
    bits = lambda values: [struct.pack("<d", v) for v in values]  # noqa: E731
    assert bits(h["coefficient"] for h in decoded["helicities"]) == bits(h["coefficient"] for h in expected["helicities"])


def test_bootstrap_road_equals_the_ordinary_road_bit_for_bit(case):
    name, _, root, ordinary, _, _, _, _ = case
    booted = c.Runtime(str(root))
    if name.startswith("ee_mumu"):
        p = lepton_points(64, 7)
    elif name == "gg_tt_full":
        p = bg.gg_ttbar_points(TOP_MASS, 64, 7)[1]
    else:
        p = points({"gg_gg": 4, "gg_ggg": 5, "gg_gg_full": 4, "gg_ggg_full_fourier": 5, "gg_ggg_union": 5,
                    "gg_ggg_full_companion": 5}[name], 64, 7)
    expected = np.asarray(ordinary.evaluate(p))
    got = np.asarray(booted.evaluate(p))
    assert np.all(np.isfinite(expected)) and np.any(expected != 0)
    assert got.tobytes() == expected.tobytes()
    resolved_a = ordinary.evaluate_resolved(p[:8])
    resolved_b = booted.evaluate_resolved(p[:8])
    assert np.asarray(resolved_b.values).tobytes() == np.asarray(resolved_a.values).tobytes()
    # One selected helicity (the companion's persisted route where there is
    # one).
    for h in (resolved_a.helicity_ids[0], resolved_a.helicity_ids[-1]):
        assert (np.asarray(booted.evaluate(p, helicities=[h])).tobytes()
                == np.asarray(ordinary.evaluate(p, helicities=[h])).tobytes())
    assert booted.process_id == ordinary.process_id


@pytest.mark.parametrize("source", ["execution", "physics"])
def test_an_edited_source_cannot_ride_on_the_image(tmp_path, source):
    lowered = CASES["gg_gg"](tmp_path / "art")
    root = lowered.builder.write().resolve()
    context, execution, physics = build_inputs(lowered, root)
    key = lowered.manifest["key"]
    lowered.builder.install_bootstrap(key, build_image(context, execution, physics))
    path = f"processes/{key}/execution.json" if source == "execution" else context["process"]["physics_path"]
    target = root / path
    edited = target.read_bytes().replace(b"}", b" }", 1)
    target.write_bytes(edited)
    with pytest.raises(c.ArtifactError) as raised:
        c.Runtime(str(root))
    assert str(raised.value) == (f"recurrence bootstrap source {path} no longer matches the SHA-256 its image "
                                 "records; rebuild the image")


def _cut_in_half(data):
    return data[:len(data) // 2]


def _one_bit_flipped(data):
    return data[:-1] + bytes([data[-1] ^ 1])


CONTAINER = "model/evaluators.qelbin"


# A runtime whose kernels are prepared (native or JIT) reads through the
# evaluator payload container, so the bootstrap road opens it and holds it
# to its declared digest; the built-in gluon kernels read nothing from it.
@pytest.mark.parametrize("name,edit,message", [
    ("ee_mumu", _cut_in_half, f'payload "{CONTAINER}" has size 80, expected 160'),
    ("ee_mumu_jit", _cut_in_half, f'payload "{CONTAINER}" has size 80, expected 160'),
    ("ee_mumu", _one_bit_flipped, "qelbin container {root}/" + CONTAINER + " payload digest mismatch"),
    ("gg_gg", _cut_in_half, None),
], ids=["native-cut", "jit-cut", "native-flipped", "intrinsic-cut"])
def test_a_damaged_evaluator_container_is_refused_where_the_runtime_reads_it(tmp_path, name, edit, message):
    lowered = CASES[name](tmp_path / "art")
    root = lowered.builder.write().resolve()
    context, execution, physics = build_inputs(lowered, root)
    lowered.builder.install_bootstrap(lowered.manifest["key"], build_image(context, execution, physics))
    path = root / CONTAINER
    assert path.stat().st_size == 160
    path.write_bytes(edit(path.read_bytes()))
    if message is None:
        c.Runtime(str(root))
        return
    with pytest.raises(c.ArtifactError) as raised:
        c.Runtime(str(root))
    assert str(raised.value) == message.format(root=root)


def test_builder_arguments_and_context_refusals(tmp_path):
    lowered = CASES["gg_gg"](tmp_path / "art")
    root = lowered.builder.write().resolve()
    context, execution, physics = build_inputs(lowered, root)
    with pytest.raises(TypeError, match="argument 'execution_json' must be bytes, not str"):
        c._build_recurrence_bootstrap_v1(json.dumps(context).encode(), execution.decode(), physics)
    with pytest.raises(TypeError, match="argument 'context_json' must be bytes, not bytearray"):
        c._build_recurrence_bootstrap_v1(bytearray(json.dumps(context).encode()), execution, physics)
    with pytest.raises(c.CompatibilityError, match=r"^unsupported recurrence bootstrap build-context schema 2; "
                                                   r"expected 1$"):
        build_image({**context, "schema_version": 2}, b"not even json", physics)
    for bad in ({**context, "extra": 1}, {**context, "schema_version": 65536}, {**context, "schema_version": -1}):
        with pytest.raises(c.ArtifactError, match="^could not parse recurrence bootstrap build context: "):
            build_image(bad, execution, physics)
    key = lowered.manifest["key"]
    declared = [dict(p) for p in context["payloads"]]
    for p in declared:
        if p["path"] == f"processes/{key}/execution.json":
            p["sha256"] = p["sha256"].upper()
    with pytest.raises(c.ArtifactError, match=f"^recurrence bootstrap source processes/{key}/execution.json "
                                              "disagrees with its staged payload declaration$"):
        build_image({**context, "payloads": declared}, execution, physics)


def test_staging_root_must_be_a_canonical_directory_the_caller_owns(tmp_path):
    lowered = CASES["gg_gg"](tmp_path / "art")
    root = lowered.builder.write().resolve()
    context, execution, physics = build_inputs(lowered, root)
    link = tmp_path / "link"
    link.symlink_to(root)
    shared = tmp_path / "shared"
    shared.mkdir()
    os.chmod(shared, 0o777)
    group = tmp_path / "group"
    group.mkdir()
    os.chmod(group, 0o770)
    plain = tmp_path / "plain"
    plain.write_bytes(b"")
    cases = [
        (os.path.relpath(root), f"recurrence bootstrap staging root {os.path.relpath(root)} must be an absolute path"),
        (str(link), f"recurrence bootstrap staging root {link} is not canonical: it resolves to {root}"),
        (str(root) + "/.", f"recurrence bootstrap staging root {root}/. is not canonical: it resolves to {root}"),
        (str(root / "processes" / ".." ), f"recurrence bootstrap staging root {root}/processes/.. is not canonical: "
                                          f"it resolves to {root}"),
        (str(shared), f"recurrence bootstrap staging root {shared} is writable by other users"),
        (str(group), f"recurrence bootstrap staging root {group} is writable by other users"),
        (str(plain), f"recurrence bootstrap staging root {plain} is not a directory"),
    ]
    for staged_root, message in cases:
        with pytest.raises(c.ArtifactError) as raised:
            build_image({**context, "staged_root": staged_root}, execution, physics)
        assert str(raised.value) == message
    assert build_image(context, execution, physics)[:8] == b"QELRBIN1"


def reseal(image: bytes) -> bytes:
    body = image[64:]
    return image[:16] + struct.pack("<Q", len(body)) + hashlib.sha256(body).digest() + image[56:64] + body


def test_a_recipe_that_disagrees_with_its_artifact_is_refused(tmp_path):
    lowered = CASES["gg_gg"](tmp_path / "art")
    root = lowered.builder.write().resolve()
    context, execution, physics = build_inputs(lowered, root)
    image = build_image(context, execution, physics)
    # The recipe's normalization colour factor N^2 (N^2 - 1) = 72, as binary64.
    factor = struct.pack("<d", 72.0)
    assert image.count(factor) == 1
    edited = reseal(image.replace(factor, struct.pack("<d", 73.0)))
    lowered.builder.install_bootstrap(lowered.manifest["key"], edited)
    key = lowered.manifest["key"]
    with pytest.raises(c.ArtifactError, match=f"^recurrence bootstrap recipe of process {key} disagrees with the "
                                              "artifact it was built from$"):
        c.Runtime(str(root))
    # An unsealed edit is refused by the body digest before anything is read.
    lowered.builder.install_bootstrap(key, image.replace(factor, struct.pack("<d", 73.0)))
    with pytest.raises(c.ArtifactError, match="body SHA-256 mismatch$"):
        c.Runtime(str(root))


# ---- the stored tables, edited one at a time ------------------------------
#
# The image's record encoding (a value below 251 is one byte, a signed value
# zig-zag encoded first, a text its length then its bytes, a list its count
# then its members) lets each stored table of the g g -> g g recipe be
# written here from the artifact alone, found once in the body, and replaced
# by an edited table; the resealed image must be refused with the message
# that names the table.


def zz(value):
    return 2 * value if value >= 0 else -2 * value - 1


def text(value):
    return bytes([len(value)]) + value.encode()


def count(values, each):
    return bytes([len(values)]) + b"".join(each(v) for v in values)


def source_entry(spin, helicity=None, mass=None):
    """A gluon source entry: fixed key, crossed spin state, vector family,
    self-conjugate, helicity, chirality 0, mass slot."""
    helicity = spin if helicity is None else helicity
    slot = b"\x00" if mass is None else b"\x01" + bytes([mass])
    return bytes([0, zz(spin), zz(helicity), 3, 2, zz(helicity), 0]) + slot


def stored_tables(lowered):
    """The recipe's source domains, external roles, particle masses and
    public axes (flow sectors, flow ids, helicity rows), as the builder must
    store them."""
    metadata = lowered.manifest["runtime_metadata"]
    header, tables = lowered.plan["header"], lowered.plan["tables"]
    spins = {t["source_template_id"]: t["spin_state"] for t in metadata["source_templates"]}
    domains = [[source_entry(spins[d])] if d in spins else [] for d in range(header["source_templates_or_dispatch_domains"])]
    pool = [row["entry"] for row in tables["public_helicities"]]
    physics_rows = [h["values"] for h in lowered.physics["helicities"]]
    rows = [physics_rows.index(pool[h["public_value_start"]:h["public_value_start"] + h["public_value_count"]])
            for h in tables["resolved_helicities"]]
    flows = [f["construction_sector_id"] for f in metadata["public_color_flows"]]
    ids = [f["public_id"] for f in metadata["public_color_flows"]]
    return domains, rows, flows, ids


def encode_domains(domains):
    return bytes([len(domains)]) + b"".join(bytes([len(d)]) + b"".join(d) for d in domains)


def encode_axes(flows, ids, rows):
    return count(flows, lambda v: bytes([v])) + count(ids, text) + count(rows, lambda v: bytes([v]))


def edited_domains(edit):
    def apply(lowered, body):
        domains, _, _, _ = stored_tables(lowered)
        return encode_domains(domains), encode_domains(edit([list(d) for d in domains]))
    return apply


def edited_axes(edit):
    def apply(lowered, body):
        _, rows, flows, ids = stored_tables(lowered)
        return encode_axes(flows, ids, rows), encode_axes(*edit(list(flows), list(ids), list(rows)))
    return apply


def edited_bytes(old, new):
    return lambda lowered, body: (old(lowered), new(lowered))


def capabilities(lowered):
    return count(lowered.manifest["required_runtime_capabilities"], text)


ROLES = b"\x04\x01\x01\x00\x00"
MASS = b"\x01\x2a" + struct.pack("<d", 0.0)
FACTORS = struct.pack("<d", 72.0) + struct.pack("<d", 256.0)
CAPABILITIES = '["corvesta.recurrence-color.lc.v1", "corvesta.recurrence-direct-arena.complex-f64.v1"]'

EDITS = {
    # source domains (four templates used, domains 0-3 and 8-11 unused)
    "domain-count": (edited_domains(lambda d: d[:-1]), c.ArtifactError,
                     "process-ready source-domain count disagrees with the recurrence plan"),
    "mass-slot-out-of-bounds": (edited_domains(lambda d: d[:4] + [[source_entry(-1, mass=2)]] + d[5:]),
                                c.ArtifactError, "process-ready source domain 4 is non-canonical or out of bounds"),
    "unsorted-entries": (edited_domains(lambda d: d[:4] + [[source_entry(-1), source_entry(-1)]] + d[5:]),
                         c.ArtifactError, "process-ready source domain 4 is non-canonical or out of bounds"),
    "foreign-key": (edited_domains(lambda d: d[:4] + [[source_entry(3)]] + d[5:]), c.ArtifactError,
                    "process-ready source domain 4 does not exactly cover its plan keys"),
    "extra-key": (edited_domains(lambda d: d[:4] + [[source_entry(-1), source_entry(1)]] + d[5:]), c.ArtifactError,
                  "process-ready source domain 4 does not exactly cover its plan keys"),
    "unused-pair": (edited_domains(lambda d: d[:11] + [[source_entry(-1), source_entry(1)]]), c.ArtifactError,
                    "process-ready unused source domain 11 is not a singleton"),
    "unused-foreign": (edited_domains(lambda d: d[:11] + [[source_entry(-1, helicity=3)]]), c.ArtifactError,
                       "process-ready unused source domain 11 is not an inert referenced source"),
    # an inert entry passes the table check; the recipe no longer equals
    # what the artifact derives
    "unused-inert": (edited_domains(lambda d: d[:11] + [[source_entry(1)]]), c.ArtifactError,
                     "recurrence bootstrap recipe of process {key} disagrees with the artifact it was built from"),
    # public colour flows
    "flow-ids-swapped": (edited_axes(lambda f, i, r: (f, [i[1], i[0]] + i[2:], r)), c.ArtifactError,
                         "process-ready recurrence flow IDs disagree with the physics axis"),
    "flow-repeated": (edited_axes(lambda f, i, r: ([f[0]] + f[:-1], i, r)), c.ArtifactError,
                      "process-ready recurrence flow mapping references an absent plan sector"),
    "flow-outside": (edited_axes(lambda f, i, r: ([6] + f[1:], i, r)), c.ArtifactError,
                     "process-ready recurrence flow mapping references an absent plan sector"),
    "flow-dropped": (edited_axes(lambda f, i, r: (f[:-1], i[:-1], r)), c.ArtifactError,
                     "process-ready recurrence flow mapping does not cover the LC physics axis"),
    # resolved helicities
    "helicity-size": (edited_axes(lambda f, i, r: (f, i, r[:-1])), c.ArtifactError,
                      "process-ready helicity mapping has the wrong size"),
    "helicity-repeated": (edited_axes(lambda f, i, r: (f, i, [r[0]] + r[:-1])), c.ArtifactError,
                          "process-ready recurrence helicity mapping repeats a physics row"),
    "helicity-outside": (edited_axes(lambda f, i, r: (f, i, [200] + r[1:])), c.ArtifactError,
                         "process-ready recurrence helicity mapping is outside the physics axis"),
    "helicity-swapped": (edited_axes(lambda f, i, r: (f, i, [r[1], r[0]] + r[2:])), c.ArtifactError,
                         "process-ready recurrence helicity mapping disagrees with the direct plan"),
    # the recipe's own metadata
    "capability-order": (edited_bytes(capabilities, lambda l: count(
        l.manifest["required_runtime_capabilities"][::-1], text)), c.CompatibilityError,
        f"process-ready recurrence must require exactly {CAPABILITIES}"),
    "external-roles": (edited_bytes(lambda l: ROLES, lambda l: b"\x04\x01\x00\x01\x00"), c.ArtifactError,
                       "process-ready recurrence external roles disagree with authenticated physics"),
    "negative-mass": (edited_bytes(lambda l: MASS, lambda l: b"\x01\x2a" + struct.pack("<d", -1.0)), c.ArtifactError,
                      "process-ready recurrence particle mass entries are not canonical"),
    "zero-average": (edited_bytes(lambda l: FACTORS, lambda l: FACTORS[:8] + struct.pack("<d", 0.0)), c.ArtifactError,
                     "process-ready recurrence normalization is inconsistent"),
}


@pytest.fixture(scope="module")
def gg_image(tmp_path_factory):
    lowered = CASES["gg_gg"](tmp_path_factory.mktemp("edits") / "art")
    root = lowered.builder.write().resolve()
    image = build_image(*build_inputs(lowered, root))
    return lowered, root, image


@pytest.mark.parametrize("edit", sorted(EDITS))
def test_an_edited_stored_table_is_refused_by_its_own_check(gg_image, edit):
    lowered, root, image = gg_image
    apply, error, message = EDITS[edit]
    body = image[64:]
    old, new = apply(lowered, body)
    # The stored table is the one written here from the artifact, found once;
    # the capability list is also the outer runtime's and process's, the
    # recipe's is last.
    assert body.count(old) == (3 if edit == "capability-order" else 1), edit
    at = body.rindex(old)
    key = lowered.manifest["key"]
    lowered.builder.install_bootstrap(key, reseal(image[:64] + body[:at] + new + body[at + len(old):]))
    try:
        with pytest.raises(error) as raised:
            c.Runtime(str(root))
        assert str(raised.value) == message.format(key=key)
    finally:
        lowered.builder.install_bootstrap(key, image)
    assert c.Runtime(str(root)).process_id == key


def test_the_outer_runtime_must_require_what_the_recipe_requires(gg_image):
    """The image's runtime section (its first capability list, ahead of the
    process's and the recipe's) losing a capability the recipe requires is
    refused, as the ordinary road refuses such an artifact."""
    lowered, root, image = gg_image
    body = image[64:]
    required = lowered.manifest["required_runtime_capabilities"]
    old = count(required, text)
    assert body.count(old) == 3
    at = body.index(old)
    key = lowered.manifest["key"]
    lowered.builder.install_bootstrap(key, reseal(image[:64] + body[:at] + count(required[:1], text)
                                                  + body[at + len(old):]))
    try:
        with pytest.raises(c.ArtifactError) as raised:
            c.Runtime(str(root))
        assert str(raised.value) == (
            f'outer runtime and recurrence process-ready recipe runtime capabilities ["{required[0]}"] do not '
            "match {" + ", ".join(f'"{r}"' for r in sorted(required)) + "}")
    finally:
        lowered.builder.install_bootstrap(key, image)


def test_a_contracted_image_exposes_no_public_flow(tmp_path):
    lowered = CASES["gg_gg_full"](tmp_path / "art")
    root = lowered.builder.write().resolve()
    image = build_image(*build_inputs(lowered, root))
    body = image[64:]
    _, rows, flows, ids = stored_tables(lowered)
    assert flows == [] and ids == []
    old = encode_axes(flows, ids, rows)
    assert body.count(old) == 1
    key = lowered.manifest["key"]
    at = body.index(old)
    flow = lowered.physics["color_components"][0]["id"]
    lowered.builder.install_bootstrap(key, reseal(image[:64] + body[:at] + encode_axes([], [flow], rows)
                                                  + body[at + len(old):]))
    with pytest.raises(c.ArtifactError) as raised:
        c.Runtime(str(root))
    assert str(raised.value) == "process-ready contracted recurrence has an invalid public color axis"


def test_an_edited_colour_payload_cannot_ride_on_the_image(tmp_path):
    lowered = CASES["gg_gg_full"](tmp_path / "art")
    root = lowered.builder.write().resolve()
    key = lowered.manifest["key"]
    lowered.builder.install_bootstrap(key, build_image(*build_inputs(lowered, root)))
    path = f"processes/{key}/{lowered.manifest['runtime_metadata']['color_contraction']['path']}"
    payload = bytearray((root / path).read_bytes())
    expected = hashlib.sha256(payload).hexdigest()
    payload[-1] ^= 1
    (root / path).write_bytes(bytes(payload))
    with pytest.raises(c.ArtifactError) as raised:
        c.Runtime(str(root))
    assert str(raised.value) == (f'payload "{path}" sha256 mismatch: expected {expected}, found '
                                 f"{hashlib.sha256(payload).hexdigest()}")


def test_a_union_flow_mapping_may_share_a_sector_but_must_cover_them_all(tmp_path):
    lowered = CASES["gg_ggg_union"](tmp_path / "art")
    root = lowered.builder.write().resolve()
    image = build_image(*build_inputs(lowered, root))
    assert lowered.plan["header"]["strategy"] == 1
    body = image[64:]
    _, rows, flows, ids = stored_tables(lowered)
    old = encode_axes(flows, ids, rows)
    assert body.count(old) == 1
    at = body.index(old)
    key = lowered.manifest["key"]
    # Every flow on the first destination sector: no sector is absent, but
    # the others are never reached.
    edited = encode_axes([flows[0]] * len(flows), ids, rows)
    lowered.builder.install_bootstrap(key, reseal(image[:64] + body[:at] + edited + body[at + len(old):]))
    with pytest.raises(c.ArtifactError) as raised:
        c.Runtime(str(root))
    assert str(raised.value) == "process-ready recurrence flow mapping does not cover the plan destinations"


def test_an_edited_companion_is_refused_by_its_own_check(tmp_path):
    """The companion closes the recipe: its primary process digest, its plan
    binding, its source domains, then one physics row per resolved helicity
    (one byte each here) right before the physics section's length."""
    lowered = CASES["gg_ggg_full_companion"](tmp_path / "art")
    root = lowered.builder.write().resolve()
    image = build_image(*build_inputs(lowered, root))
    body = image[64:]
    key = lowered.manifest["key"]
    digest = lowered.manifest["helicity_selector_companion"]["process_digest"].encode()
    # The primary plan's binding, the companion and the companion plan's
    # binding hold the primary process digest.
    at = [i for i in range(len(body)) if body.startswith(digest, i)]
    assert len(at) == 3 and body[at[1] - 2:at[1]] == b"\x01\x40"
    rows = len(lowered.physics["helicities"])
    physics_at = body.rindex(b"QELRPHM1")
    length = len(body) - physics_at
    prefix = 1 if length <= 250 else 3 if length < 1 << 16 else 5
    mapping_at = physics_at - prefix - rows
    assert body[mapping_at - 1] == rows and sorted(body[mapping_at:mapping_at + rows]) == list(range(rows))
    swapped = bytes([body[mapping_at + 1], body[mapping_at]])
    edits = {
        "digest": (at[1], b"0" * 64, "recurrence helicity-selector companion is bound to a different primary process"),
        "helicity rows": (mapping_at, swapped, "process-ready recurrence helicity mapping disagrees with the direct plan"),
    }
    for name, (where, new, message) in edits.items():
        edited = body[:where] + new + body[where + len(new):]
        lowered.builder.install_bootstrap(key, reseal(image[:64] + edited))
        with pytest.raises(c.ArtifactError) as raised:
            c.Runtime(str(root))
        assert str(raised.value) == message, name
