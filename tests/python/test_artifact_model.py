"""Opening artifacts end to end through the C++ artifact probe: the
hand-written fixture, a table of hostile artifacts, evaluator payload
containers, recurrence bootstraps and bootstrap staging.

Every artifact is written by tests/support/artifact_builder.py; each hostile
case starts from a valid artifact and changes one thing.
"""

from __future__ import annotations

import hashlib
import json
import os
import shutil
import subprocess
from dataclasses import dataclass
from pathlib import Path
from typing import Callable, Optional, Sequence

import pytest

from tests.support.artifact_builder import (
    ArtifactBuilder,
    canonical_json,
    runtime_payload_identity,
    sha256_hex,
)

SOURCE_DIR = Path(os.environ.get("CORVESTA_SOURCE_DIR", Path(__file__).resolve().parents[2]))
FIXTURE = SOURCE_DIR / "tests" / "fixtures" / "artifacts" / "ee_leptons"
_BUILD_DIR = os.environ.get("CORVESTA_BUILD_DIR")
PROBE = Path(_BUILD_DIR) / "tests" / "core" / "artifact" / "artifact_probe" if _BUILD_DIR else None

pytestmark = pytest.mark.skipif(PROBE is None or not PROBE.exists(), reason="artifact_probe is not built")

IDENTITY_PREDATES = (
    "artifact predates the required runtime-payload identity contract; regenerate it with the current pyVoranTel"
)
MANIFEST_KEYS = (
    "one of `schema_version`, `kind`, `artifact_id`, `created_utc`, `producer`, `model`, `configuration`, "
    "`processes`, `default_process_id`, `runtime`, `payloads`, `dependencies`, `extensions`"
)


def probe(*args) -> dict:
    done = subprocess.run([str(PROBE), *map(str, args)], capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout)


def refused(result: dict):
    assert not result["ok"], result
    return result["kind"], result["message"]


# -- the hand-written fixture ------------------------------------------------


def fixture_manifest() -> dict:
    return json.loads((FIXTURE / "artifact.json").read_text())


@pytest.mark.parametrize(
    "request_text, selected, expression, pdgs, permutation, alias, concrete",
    [
        (None, "ee_mumu", "e+ e- > mu+ mu-", [-11, 11, -13, 13], [0, 1, 2, 3], None, False),
        ("ee_tautau", "ee_tautau", "e+ e- > ta+ ta-", [-11, 11, -15, 15], [0, 1, 2, 3], None, False),
        ("ee_mumu_swapped", "ee_mumu_swapped", "e- e+ > mu+ mu-", [11, -11, -13, 13], [1, 0, 2, 3], "ee_mumu_swapped",
         False),
        ("  e+ e-   >  ta+ ta- ", "ee_tautau", "e+ e- > ta+ ta-", [-11, 11, -15, 15], [0, 1, 2, 3], None, False),
        ("e+ e- > ta- ta+", "ee_tautau", "e+ e- > ta- ta+", [-11, 11, 15, -15], [0, 1, 3, 2], None, True),
    ],
    ids=["default", "process-id", "alias-id", "expression-text", "concrete-expression"],
)
def test_fixture_selects_its_processes(request_text, selected, expression, pdgs, permutation, alias, concrete):
    args = ["open", FIXTURE] + (["--process", request_text] if request_text is not None else [])
    result = probe(*args)
    assert result["ok"], result
    s = result["selection"]
    assert (s["selected_id"], s["expression"], s["external_pdgs"], s["external_permutation"], s["alias"],
            s["concrete"]) == (selected, expression, pdgs, permutation, alias, concrete)


def test_fixture_inventory_and_reads_match_the_files():
    manifest = fixture_manifest()
    paths = sorted(p["path"] for p in manifest["payloads"])
    reads = [arg for p in paths for arg in ("--read", p)]
    result = probe("open", FIXTURE / "artifact.json", *reads, "--open", "model/execution.json")
    assert result["ok"], result
    assert result["root"] == str(FIXTURE.resolve())
    assert result["payloads"] == paths
    for read in result["reads"][:-1]:
        data = (FIXTURE / read["path"]).read_bytes()
        assert (read["size"], read["sha256"]) == (len(data), hashlib.sha256(data).hexdigest())
    assert result["reads"][-1]["size"] == (FIXTURE / "model/execution.json").stat().st_size
    # Reading something that is not in the inventory is refused, even a real file.
    assert refused(probe("open", FIXTURE, "--read", "artifact.json")) == (
        "Security", 'artifact path "artifact.json" is not a declared payload')
    assert refused(probe("open", FIXTURE, "--read", "Model/execution.json")) == (
        "Security", 'artifact path "Model/execution.json" is not a declared payload')


def test_fixture_identity_is_its_artifact_id(tmp_path):
    manifest = fixture_manifest()
    payloads = sorted(manifest["payloads"], key=lambda p: p["path"].encode())
    assert runtime_payload_identity(payloads) == manifest["artifact_id"]
    listing = tmp_path / "payloads.json"
    listing.write_text(json.dumps(payloads))
    result = probe("identity", listing)
    assert result["identity"] == manifest["artifact_id"]


def test_identity_document_agrees_with_python_json(tmp_path):
    payloads = [
        {"path": "a/caf\u00e9\U0001f600\u000b.bin", "role": "evaluator-state", "media_type": "x/\"y\"",
         "size_bytes": 2**64 - 1, "sha256": "0" * 64, "executable": True,
         "target": {"triple": "x86_64-unknown-linux-gnu", "cpu_features": ["sse2", "avx"]}, "process_id": "p"},
        {"path": "b", "role": "sdk-metadata", "media_type": "m", "size_bytes": 0, "sha256": "1" * 64,
         "executable": False},
    ]
    listing = tmp_path / "payloads.json"
    listing.write_text(json.dumps(payloads))
    result = probe("identity", listing)
    assert result["identity"] == runtime_payload_identity(payloads)
    assert result["document"].endswith('],"schema_version":1}\n')


# -- hostile artifacts -------------------------------------------------------


def rename_payload(b: ArtifactBuilder, old: str, new: str):
    record = b.payload(old)
    b.files[new] = b.files.pop(old)
    b.modes[new] = b.modes.pop(old)
    record["path"] = new


def replace_with_symlink(root: Path, path: str):
    target = root / (path + ".real")
    (root / path).rename(target)
    (root / path).symlink_to(target)


def replace_directory_with_symlink(root: Path, directory: str):
    real = root / (directory + "-real")
    (root / directory).rename(real)
    (root / directory).symlink_to(real)


PHYSICS = "processes/ee_mumu/physics.json"


@dataclass
class Hostile:
    """One refused artifact: `builder` edits the valid artifact before it is
    written, `text` turns its manifest dict into the text of "artifact.json"
    (canonical JSON unless given), `after` changes the written directory, and
    `args` are further probe arguments.  The message may hold {root}, {size},
    {sha}, {found} and {column}, filled in from the written artifact."""

    id: str
    kind: str
    message: str
    builder: Optional[Callable] = None
    text: Optional[Callable] = None
    after: Optional[Callable] = None
    args: Sequence[str] = ()
    column: Optional[Callable] = None  # text -> the column the reader reports


def with_null_physics_target(manifest):
    for p in manifest["payloads"]:
        if p["path"] == PHYSICS:
            p["target"] = None
    return canonical_json(manifest)


def tamper(root: Path):
    (root / PHYSICS).write_bytes((root / PHYSICS).read_bytes().replace(b"ee_mumu", b"ee_MUMU"))


HOSTILE = [
    Hostile("dotdot", "Security", 'payload path "config/../x.toml" is not a normalized confined relative path',
            builder=lambda b: rename_payload(b, "config/effective.toml", "config/../x.toml")),
    Hostile("absolute", "Security", 'payload path "/etc/passwd" is not a normalized confined relative path',
            builder=lambda b: b.payloads.append(dict(b.payload(PHYSICS), path="/etc/passwd"))),
    Hostile("backslash", "Security", 'payload path "config\\\\effective.toml" is not a normalized confined relative path',
            builder=lambda b: rename_payload(b, "config/effective.toml", "config\\effective.toml")),
    Hostile("case-collision", "Security", 'duplicate or case-colliding payload path "Data/x.bin"',
            builder=lambda b: (b.add_payload("data/X.bin", b"x", role="model-parameters"),
                               b.add_payload("Data/x.bin", b"y", role="model-parameters"))),
    Hostile("reserved-name", "Security", "artifact.json is reserved for the artifact manifest",
            builder=lambda b: b.add_payload("artifact.json", b"{}", role="sdk-metadata")),
    Hostile("undeclared-reference", "Security",
            'referenced artifact path "config/requested.toml" is not a declared payload',
            builder=lambda b: b.payloads.remove(b.payload("config/requested.toml"))),
    Hostile("undeclared-read", "Security", 'artifact path "config/other.toml" is not a declared payload',
            args=["--read", "config/other.toml"]),
    Hostile("wrong-role", "Security",
            'referenced payload "model/execution.json" has role ModelParameters, expected EvaluatorManifest',
            builder=lambda b: b.payload("model/execution.json").update(role="model-parameters")),
    Hostile("physics-of-another-process", "Artifact", f'payload "{PHYSICS}" belongs to process "other", expected "ee_mumu"',
            builder=lambda b: b.payload(PHYSICS).update(process_id="other")),
    Hostile("executable-physics", "Security", f'payload "{PHYSICS}" has role RuntimePhysics, which may not be executable',
            builder=lambda b: b.payload(PHYSICS).update(executable=True)),
    Hostile("state-without-target", "Artifact", 'evaluator-state payload "model/k.bin" is missing required target metadata',
            builder=lambda b: b.add_payload("model/k.bin", b"k", role="evaluator-state", target=None)),
    Hostile("symlinked-file", "Security", f"artifact path {{root}}/{PHYSICS} contains a symlink at {{root}}/{PHYSICS}",
            after=lambda root: replace_with_symlink(root, PHYSICS), args=["--read", PHYSICS]),
    Hostile("symlinked-directory", "Security",
            f"artifact path {{root}}/{PHYSICS} contains a symlink at {{root}}/processes/ee_mumu",
            after=lambda root: replace_directory_with_symlink(root, "processes/ee_mumu"), args=["--read", PHYSICS]),
    Hostile("symlinked-manifest", "Security",
            "artifact path {root}/artifact.json contains a symlink at {root}/artifact.json",
            after=lambda root: replace_with_symlink(root, "artifact.json")),
    Hostile("directory-payload", "Security", f'payload "{PHYSICS}" is not a regular file',
            after=lambda root: ((root / PHYSICS).unlink(), (root / PHYSICS).mkdir()), args=["--read", PHYSICS]),
    Hostile("fifo-payload", "Security", f'payload "{PHYSICS}" is not a regular file',
            after=lambda root: ((root / PHYSICS).unlink(), os.mkfifo(root / PHYSICS)), args=["--read", PHYSICS]),
    Hostile("fifo-manifest", "Security", "artifact manifest {root}/artifact.json is not a regular file",
            after=lambda root: ((root / "artifact.json").unlink(), os.mkfifo(root / "artifact.json"))),
    Hostile("size-mismatch", "Integrity", f'payload "{PHYSICS}" has size {{size_plus_one}}, expected {{size}}',
            after=lambda root: (root / PHYSICS).write_bytes((root / PHYSICS).read_bytes() + b" "),
            args=["--read", PHYSICS]),
    Hostile("digest-mismatch", "Integrity", f'payload "{PHYSICS}" sha256 mismatch: expected {{sha}}, found {{found}}',
            after=tamper, args=["--read", PHYSICS]),
    Hostile("digest-mismatch-on-open", "Integrity",
            f'payload "{PHYSICS}" sha256 mismatch: expected {{sha}}, found {{found}}',
            after=tamper, args=["--open", PHYSICS]),
    Hostile("mode-mismatch", "Security", f'payload "{PHYSICS}" executable mode is true, but the manifest declares false',
            after=lambda root: os.chmod(root / PHYSICS, 0o654), args=["--read", PHYSICS]),
    Hostile("missing-file", "Security", f'could not resolve payload "{PHYSICS}": No such file or directory (os error 2)',
            after=lambda root: (root / PHYSICS).unlink(), args=["--read", PHYSICS]),
    Hostile("unknown-key", "Serialization",
            "artifact manifest {root}/artifact.json does not conform to schema v3: unknown field `zz`, "
            f"expected {MANIFEST_KEYS} at line 1 column {{column}}",
            text=lambda m: canonical_json({**m, "zz": 1}), column=lambda t: t.find('"zz"') + 4),
    Hostile("repeated-key", "Serialization",
            "artifact manifest {root}/artifact.json does not conform to schema v3: duplicate field `kind` at line 1 "
            "column {column}",
            text=lambda m: canonical_json(m)[:-1] + ',"kind":"pyvorantel-process"}',
            column=lambda t: t.rfind('"kind"') + 6),
    Hostile("missing-member", "Serialization",
            "artifact manifest {root}/artifact.json does not conform to schema v3: missing field `runtime` at line 1 "
            "column {column}",
            text=lambda m: canonical_json({k: v for k, v in m.items() if k != "runtime"}), column=len),
    Hostile("not-json", "Serialization",
            "could not parse artifact manifest {root}/artifact.json as JSON: EOF while parsing a value at line 1 "
            "column 20",
            text=lambda m: '{"schema_version":3,'),
    Hostile("schema-v2", "Compatibility",
            "process artifact schema v2 is unsupported and unsafe to migrate; regenerate it with `pyvorantel "
            "generate` to produce schema v3",
            text=lambda m: canonical_json({**m, "schema_version": 2})),
    Hostile("schema-v4", "Compatibility", "unsupported process artifact schema 4; this runtime requires schema v3",
            text=lambda m: canonical_json({**m, "schema_version": 4})),
    Hostile("no-identity-marker", "Compatibility", IDENTITY_PREDATES,
            builder=lambda b: b.extensions.pop("artifact_identity")),
    Hostile("null-payload-target", "Artifact", "payloads[3].target may be omitted but may not be null",
            text=with_null_physics_target),
    Hostile("foreign-target", "Compatibility",
            'producer target "aarch64-unknown-linux-gnu" is incompatible with runtime target '
            '"x86_64-unknown-linux-gnu"',
            builder=lambda b: b.target.update(triple="aarch64-unknown-linux-gnu")),
    Hostile("missing-cpu-feature", "Compatibility", 'producer requires unavailable CPU features ["neon"]',
            builder=lambda b: b.target.update(triple="x86_64-unknown-linux-gnu", cpu_features=["neon", "sse2"])),
    Hostile("unknown-process", "Selector", 'unknown process id or alias id "ee_tautau"',
            args=["--process", "ee_tautau"]),
]


@pytest.mark.parametrize("case", HOSTILE, ids=[c.id for c in HOSTILE])
def test_hostile_artifacts_are_refused(tmp_path, case):
    b = ArtifactBuilder.minimal(tmp_path / "art")
    if case.builder is not None:
        case.builder(b)
    text = (case.text or canonical_json)(b.manifest())
    root = b.write(manifest_text=text.encode()).resolve()
    physics = (root / PHYSICS).read_bytes()
    if case.after is not None:
        case.after(root)
    expected = case.message.format(
        root=root, size=len(physics), size_plus_one=len(physics) + 1, sha=sha256_hex(physics),
        found=sha256_hex(physics.replace(b"ee_mumu", b"ee_MUMU")),
        column=case.column(text) if case.column else None)
    assert refused(probe("open", root, *case.args)) == (case.kind, expected)


@pytest.mark.parametrize("stage", ["inspected", "opened"])
def test_payload_swapped_between_resolving_and_opening(tmp_path, stage):
    b = ArtifactBuilder.minimal(tmp_path / "art")
    root = b.write().resolve()
    # Same size and bytes: only the file's identity tells it apart.
    decoy = root / "decoy.json"
    decoy.write_bytes((root / PHYSICS).read_bytes())
    result = probe("open", root, "--read", PHYSICS, "--swap", stage, root / PHYSICS, decoy)
    assert refused(result) == ("Security", f'payload "{PHYSICS}" was replaced while being opened')


def test_payload_growing_while_read(tmp_path):
    root = ArtifactBuilder.minimal(tmp_path / "art").write().resolve()
    size = (root / PHYSICS).stat().st_size
    result = probe("open", root, "--read", PHYSICS, "--append", "before-read", root / PHYSICS)
    assert refused(result) == (
        "Integrity", f'payload "{PHYSICS}" changed while being read: expected {size} bytes, read {size + 1}')


@pytest.mark.parametrize("stage", ["inspected", "opened"])
def test_manifest_swapped_between_inspection_and_open(tmp_path, stage):
    root = ArtifactBuilder.minimal(tmp_path / "art").write().resolve()
    decoy = root / "decoy.json"
    shutil.copyfile(root / "artifact.json", decoy)
    result = probe("open", root, "--swap", stage, root / "artifact.json", decoy)
    assert refused(result) == ("Security", f"artifact manifest {root}/artifact.json was replaced while being opened")


def test_symlink_on_the_artifact_path(tmp_path):
    root = ArtifactBuilder.minimal(tmp_path / "art").write()
    (tmp_path / "link").symlink_to(root)
    assert refused(probe("open", tmp_path / "link")) == (
        "Security", f"artifact path {tmp_path}/link contains a symlink at {tmp_path}/link")
    assert refused(probe("open", tmp_path / "link" / "artifact.json")) == (
        "Security", f"artifact path {tmp_path}/link/artifact.json contains a symlink at {tmp_path}/link")


def test_locating_the_manifest(tmp_path):
    root = ArtifactBuilder.minimal(tmp_path / "art").write()
    assert probe("open", root)["root"] == probe("open", root / "artifact.json")["root"] == str(root.resolve())
    shutil.copyfile(root / "artifact.json", root / "manifest.json")
    assert refused(probe("open", root / "manifest.json")) == ("Artifact", "artifact manifest must be named artifact.json")
    (tmp_path / "empty").mkdir()
    assert refused(probe("open", tmp_path / "empty")) == ("Artifact", "artifact directory does not contain artifact.json")
    os.mkfifo(tmp_path / "fifo")
    assert refused(probe("open", tmp_path / "fifo")) == (
        "Security", f"artifact path {tmp_path}/fifo is neither a regular file nor a directory")


# -- evaluator payload containers --------------------------------------------

CONTAINER = "model/evaluators.qelbin"
MEMBERS = [("kernels/a.bin", 1, b"alpha"), ("kernels/b.bin", 10, b"beta-beta")]


def container_artifact(tmp_path, members=MEMBERS, **record):
    b = ArtifactBuilder.minimal(tmp_path / "art")
    b.add_container(CONTAINER, members, record=record or None)
    return b


@pytest.mark.parametrize(
    "members, record, after, kind, message",
    [
        (MEMBERS, {}, None, None, None),
        ([], {}, None, None, None),
        (MEMBERS, {"member_count": 3}, None,
         "Integrity", "evaluator payload container metadata disagrees with its authenticated index"),
        (MEMBERS, {"index_sha256": "0" * 64}, None,
         "Integrity", "evaluator payload container metadata disagrees with its authenticated index"),
        (MEMBERS, {"unpacked_size_bytes": 13}, None,
         "Integrity", "evaluator payload container unpacked size disagrees with its index"),
        (MEMBERS, {"index_sha256": "A" * 64}, None,
         "Artifact", "evaluator payload container index_sha256 must be 64 lowercase hexadecimal characters"),
        (MEMBERS, {"schema_version": 2}, None,
         "Compatibility", "unsupported evaluator payload container kind/version/ABI: "
                          "pyvorantel-evaluator-payload-container/2/qelbin-v1"),
        (MEMBERS, {"path": "model/other.qelbin"}, None,
         "Security", 'evaluator payload container "model/other.qelbin" is not a declared payload'),
        (MEMBERS, {"path": "model/../x"}, None,
         "Security", 'evaluator payload container path "model/../x" is not a normalized confined relative path'),
        (MEMBERS, {"extra": 1}, None,
         "Artifact", 'artifact extension "evaluator_payload_container" is invalid: unknown field `extra`, expected '
                     "one of `kind`, `schema_version`, `storage_abi`, `path`, `member_count`, `unpacked_size_bytes`, "
                     "`index_sha256`"),
        ([("processes/ee_mumu/physics.json", 1, b"x")], {}, None,
         "Integrity", 'invalid packed evaluator member "processes/ee_mumu/physics.json"'),
        ([("kernels/a.bin", 1, b"a"), ("tables/t.bin", 5, b"t")], {}, None,
         "Integrity", 'invalid packed evaluator member "tables/t.bin"'),
        (MEMBERS, {}, lambda root: (root / CONTAINER).write_bytes(
            (root / CONTAINER).read_bytes().replace(b"alpha", b"ALPHA")),
         "Integrity", "qelbin container {root}/model/evaluators.qelbin payload digest mismatch"),
    ],
    ids=["valid", "empty", "member-count", "index-digest", "unpacked-size", "upper-case-digest", "schema-version",
         "undeclared", "unconfined", "eighth-member", "shadows-a-payload", "member-kind-5", "tampered"],
)
def test_evaluator_payload_container(tmp_path, members, record, after, kind, message):
    root = container_artifact(tmp_path, members, **record).write().resolve()
    if after is not None:
        after(root)
    result = probe("open", root)
    if kind is None:
        assert result["ok"], result
        assert result["container_members"] == len(members)
    else:
        assert refused(result) == (kind, message.format(root=root))


# Every member kind qelbin defines: evaluator state (TarnEx applications,
# exact states, colour payloads) is packed; a native library, eager runtime
# records and recurrence plans, certificates and seeds are not.
@pytest.mark.parametrize(
    "member_kind, packed",
    [(1, True), (2, True), (3, False), (4, False), (5, False), (7, False), (8, False), (9, False), (10, True)],
    ids=["tarnex-application", "symbolica-exact-state", "native-library", "eager-metadata", "eager-table",
         "direct-plan", "projection-certificate", "process-seed", "color-contraction"],
)
def test_evaluator_payload_container_member_kinds(tmp_path, member_kind, packed):
    members = [("kernels/a.bin", 1, b"alpha"), ("kernels/m.bin", member_kind, b"member")]
    result = probe("open", container_artifact(tmp_path, members).write().resolve())
    if packed:
        assert result["ok"], result
        assert result["container_members"] == 2
    else:
        assert refused(result) == ("Integrity", 'invalid packed evaluator member "kernels/m.bin"')


def test_container_must_be_an_artifact_wide_octet_stream(tmp_path):
    b = container_artifact(tmp_path)
    b.payload(CONTAINER)["process_id"] = "ee_mumu"
    assert refused(probe("open", b.write())) == (
        "Artifact", "evaluator payload container must be a root evaluator-state octet-stream payload")


# -- recurrence bootstraps ---------------------------------------------------


def bootstrap_artifact(tmp_path, **options):
    b = ArtifactBuilder.minimal(tmp_path / "art")
    root = b.write_bootstrap("ee_mumu", **options).resolve()
    return b, root


def test_bootstrap_is_discovered_and_proves_its_identity(tmp_path):
    b, root = bootstrap_artifact(tmp_path)
    for args in ([], ["--process", "ee_mumu"]):
        result = probe("bootstrap", root, *args)
        assert result["ok"] and result["found"], result
        assert result["process_id"] == "ee_mumu"
        assert result["artifact_id"] == json.loads((root / "artifact.json").read_text())["artifact_id"]
        assert b.bootstrap_path("ee_mumu") in result["payloads"]
        assert result["image_size"] == (root / b.bootstrap_path("ee_mumu")).stat().st_size
    # The ordinary road still opens the same directory.
    assert probe("open", root)["ok"]


@pytest.mark.parametrize(
    "args", [["--process", "e+ e- > mu+ mu-"], ["--process", "other"]], ids=["expression-request", "no-bootstrap"])
def test_bootstrap_road_not_taken(tmp_path, args):
    _, root = bootstrap_artifact(tmp_path)
    result = probe("bootstrap", root, *args)
    assert result == {"ok": True, "found": False}


def test_no_processes_directory_means_no_bootstrap(tmp_path):
    b = ArtifactBuilder.minimal(tmp_path / "art", process_id="p1")
    b.process("p1")["physics_path"] = "physics/p1.json"
    rename_payload(b, "processes/p1/physics.json", "physics/p1.json")
    assert probe("bootstrap", b.write()) == {"ok": True, "found": False}


def edit_body(**changes):
    def edit(body):
        for key, value in changes.items():
            if callable(value):
                value(body)
            else:
                body[key] = value
    return edit


def add_own_record(body):
    own = dict(body["payloads"][0], path="processes/ee_mumu/recurrence-bootstrap.bin")
    body["payloads"] = sorted(body["payloads"] + [own], key=lambda p: p["path"])


@pytest.mark.parametrize(
    "options, after, kind, message",
    [
        (dict(include_in_identity=False), None,
         "Integrity", "recurrence bootstrap payload identity {identity} disagrees with artifact manifest identity {id}"),
        (dict(body_edit=edit_body(payloads=lambda b: b["payloads"].reverse())), None,
         "Integrity", "recurrence bootstrap payload inventory must be strictly path-sorted"),
        (dict(body_edit=add_own_record), None,
         "Integrity", "recurrence bootstrap inventory illegally contains its own record "
                      "processes/ee_mumu/recurrence-bootstrap.bin"),
        (dict(body_edit=edit_body(process=lambda b: b.update(process=dict(b["process"], id="ee_other")))), None,
         "Integrity", "recurrence bootstrap at processes/ee_mumu/recurrence-bootstrap.bin belongs to process ee_other"),
        (dict(body_edit=edit_body(physics_source=("processes/ee_mumu/physics.json", "0" * 64))), None,
         "Integrity", "recurrence bootstrap source processes/ee_mumu/physics.json disagrees with its payload "
                      "declaration"),
        (dict(body_edit=edit_body(execution_source=("model/none.json", "0" * 64))), None,
         "Security", "recurrence bootstrap source model/none.json is not a declared payload"),
        (dict(body_edit=edit_body(body_schema=2)), None,
         "Compatibility", "unsupported recurrence bootstrap body schema 2; expected 1"),
        (dict(image_edit=lambda image: image[:70] + bytes([image[70] ^ 1]) + image[71:]), None,
         "Integrity", "pyvorantel-recurrence-bootstrap-image-v1 body SHA-256 mismatch"),
        (dict(), lambda root: os.chmod(root / "processes/ee_mumu/recurrence-bootstrap.bin", 0o744),
         "Security", "recurrence bootstrap {root}/processes/ee_mumu/recurrence-bootstrap.bin must not be executable"),
        (dict(), lambda root: (root / "processes/ee_mumu/recurrence-bootstrap.bin").write_bytes(b""),
         "Artifact", "recurrence bootstrap {root}/processes/ee_mumu/recurrence-bootstrap.bin is empty"),
        (dict(), lambda root: replace_directory_with_symlink(root, "processes"),
         "Security", "recurrence process root {root}/processes must be a regular non-symlink directory"),
        (dict(), lambda root: ((root / "processes/ee_x").mkdir(), shutil.copyfile(
            root / "processes/ee_mumu/recurrence-bootstrap.bin", root / "processes/ee_x/recurrence-bootstrap.bin")),
         "Integrity", "default recurrence bootstrap selection is ambiguous"),
    ],
    ids=["identity", "unsorted-inventory", "own-record", "other-process", "source-digest", "source-undeclared",
         "body-schema", "body-digest", "executable", "empty", "symlinked-process-root", "ambiguous"],
)
def test_bootstrap_refusals(tmp_path, options, after, kind, message):
    b, root = bootstrap_artifact(tmp_path, **options)
    if after is not None:
        after(root)
    result = probe("bootstrap", root)
    manifest_id = json.loads((root / "artifact.json").read_text())["artifact_id"]
    # The builder declares the image too, so its payload list is the merged inventory.
    identity = runtime_payload_identity(b.sorted_payloads())
    assert refused(result) == (kind, message.format(root=root, identity=identity, id=manifest_id))


def test_ignored_process_directories(tmp_path):
    _, root = bootstrap_artifact(tmp_path)
    image = root / "processes/ee_mumu/recurrence-bootstrap.bin"
    (root / "processes/not an id").mkdir()
    shutil.copyfile(image, root / "processes/not an id/recurrence-bootstrap.bin")
    (root / "processes/plain-file").write_bytes(b"x")
    assert probe("bootstrap", root)["found"]
    (root / "processes/link").symlink_to(root / "processes/ee_mumu")
    assert refused(probe("bootstrap", root)) == (
        "Security", f"recurrence process directory {root}/processes/link must not be a symlink")


def test_bootstrap_swapped_after_opening(tmp_path):
    _, root = bootstrap_artifact(tmp_path)
    image = root / "processes/ee_mumu/recurrence-bootstrap.bin"
    decoy = root / "decoy.bin"
    shutil.copyfile(image, decoy)
    result = probe("bootstrap", root, "--swap", "opened", image, decoy)
    assert refused(result) == ("Security", f"recurrence bootstrap {image} was replaced while being opened")
    shutil.copyfile(image, decoy)
    grown = probe("bootstrap", root, "--append", "before-read", image)
    assert refused(grown) == ("Integrity", f"recurrence bootstrap {image} changed while being read")
    # Grown between the first inspection and the open: the open file's size
    # differs from the inspected one.
    image.write_bytes(decoy.read_bytes())
    grown_early = probe("bootstrap", root, "--append", "inspected", image)
    assert refused(grown_early) == ("Integrity", f"recurrence bootstrap {image} changed while being opened")
    # Swapped for a copy of equal size before the open: the open file is not
    # the inspected one.
    image.write_bytes(decoy.read_bytes())
    swapped_early = probe("bootstrap", root, "--swap", "inspected", image, decoy)
    assert refused(swapped_early) == ("Security", f"recurrence bootstrap {image} was replaced while being opened")


# -- staging -----------------------------------------------------------------


def staging_context(b: ArtifactBuilder) -> dict:
    manifest = b.manifest()
    return {
        "producer": manifest["producer"],
        "runtime": manifest["runtime"],
        "process": manifest["processes"][0],
        "payloads": manifest["payloads"],
        "evaluator_payload_container": {
            "kind": "pyvorantel-evaluator-payload-container", "schema_version": 1, "storage_abi": "qelbin-v1",
            "path": CONTAINER, "member_count": 0, "unpacked_size_bytes": 0, "index_sha256": "0" * 64},
    }


def test_staging_builds_an_artifact_without_writing(tmp_path):
    b = ArtifactBuilder.minimal(tmp_path / "stage")
    b.add_container(CONTAINER, [])
    root = tmp_path / "stage"
    root.mkdir()
    context = tmp_path / "context.json"
    context.write_text(json.dumps(staging_context(b)))
    result = probe("stage", root, context)
    assert result["ok"], result
    assert result["artifact_id"] == "0" * 64
    assert result["manifest_exists"] is False
    assert CONTAINER in result["payloads"]
    assert list(root.iterdir()) == []

    (tmp_path / "plain").write_bytes(b"")
    assert refused(probe("stage", tmp_path / "plain", context)) == (
        "Artifact", f"recurrence bootstrap staging root {tmp_path}/plain is not a directory")
    ctx = staging_context(b)
    ctx["producer"]["versions"]["c_abi"] = 2
    context.write_text(json.dumps(ctx))
    assert refused(probe("stage", root, context)) == (
        "Compatibility", "recurrence bootstrap C ABI version 2 is incompatible with 1")
    ctx = staging_context(b)
    ctx["process"]["physics_path"] = "processes/other/physics.json"
    context.write_text(json.dumps(ctx))
    assert refused(probe("stage", root, context)) == (
        "Security", "recurrence bootstrap process ee_mumu physics path must be processes/ee_mumu/physics.json")
