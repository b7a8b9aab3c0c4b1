"""The one test-side generator of artifact directories.

It writes "artifact.json" and its payload files with the sizes, SHA-256
digests and runtime-payload identity that the engine checks, so that a test
starts from a valid artifact and changes exactly the one thing it is about:

    from tests.support.artifact_builder import ArtifactBuilder

    b = ArtifactBuilder.minimal(tmp_path / "art")           # one valid process
    b.add_alias("ee_mumu", "ee_mumu_swapped", "e- e+ > mu+ mu-", [1, 0, 2, 3])
    b.payload("processes/ee_mumu/physics.json")["size_bytes"] += 1   # a lie
    root = b.write()

`manifest()` returns the manifest as a dict (build it, edit it, pass it to
`write(manifest=...)`) for faults that the builder would not produce itself.
The builder is independent of the engine: digests come from hashlib, the
identity document and canonical JSON from Python's json module, bootstrap
images from the record layout written out here by hand.
"""

from __future__ import annotations

import copy
import hashlib
import json
import os
import struct
from pathlib import Path
from typing import Any, Dict, Iterable, List, Optional, Sequence

from tests.support.qelbin import qelbin_bytes

PORTABLE_TARGET = {"triple": "portable-64le", "cpu_features": []}
NATIVE_TRIPLE = "x86_64-unknown-linux-gnu"

RUNTIME_ROLES = frozenset(
    {"compiled-model", "runtime-physics", "evaluator-manifest", "evaluator-state", "model-parameters"}
)
PAYLOAD_ROLES = (
    "configuration-requested",
    "configuration-effective",
    "compiled-model",
    "runtime-physics",
    "evaluator-manifest",
    "evaluator-state",
    "model-parameters",
    "validation-momenta",
    "structural-source-proof",
    "api-source",
    "api-build-file",
    "sdk-metadata",
)
DEFAULT_CAPABILITIES = ("corvesta.recurrence-color.lc.v1", "corvesta.recurrence-direct-arena.complex-f64.v1")
IDENTITY_MARKER = {"kind": "pyvorantel-runtime-payload-identity", "schema_version": 1}


def sha256_hex(data: bytes) -> str:
    return hashlib.sha256(data).hexdigest()


def canonical_json(value: Any) -> str:
    """Sorted keys, no whitespace, ASCII only (the form manifests are written in)."""
    return json.dumps(value, sort_keys=True, separators=(",", ":"), ensure_ascii=True)


def runtime_payload_identity_document(payloads: Iterable[Dict[str, Any]]) -> bytes:
    """The identity document over the runtime payloads, in the order given."""
    entries = []
    for p in payloads:
        if p["role"] not in RUNTIME_ROLES:
            continue
        entry = {k: p[k] for k in ("executable", "media_type", "path", "role", "sha256", "size_bytes")}
        if p.get("process_id") is not None:
            entry["process_id"] = p["process_id"]
        if p.get("target") is not None:
            entry["target"] = {"cpu_features": list(p["target"]["cpu_features"]), "triple": p["target"]["triple"]}
        entries.append(entry)
    document = {"kind": IDENTITY_MARKER["kind"], "payloads": entries, "schema_version": 1}
    return (canonical_json(document) + "\n").encode("ascii")


def runtime_payload_identity(payloads: Iterable[Dict[str, Any]]) -> str:
    """The artifact id under the runtime-payload identity contract."""
    return sha256_hex(runtime_payload_identity_document(payloads))


class ArtifactBuilder:
    """An artifact directory under construction: payload files with their
    records, processes with aliases, and the other manifest sections."""

    def __init__(self, root: os.PathLike, *, kind: str = "pyvorantel-process", target: Optional[dict] = None):
        self.root = Path(root)
        self.kind = kind
        self.target = copy.deepcopy(target if target is not None else PORTABLE_TARGET)
        self.files: Dict[str, bytes] = {}
        self.modes: Dict[str, int] = {}
        self.payloads: List[Dict[str, Any]] = []
        self.processes: List[Dict[str, Any]] = []
        self.default_process_id: Optional[str] = None
        self.dependencies: List[Dict[str, Any]] = []
        self.extensions: Dict[str, Any] = {"artifact_identity": dict(IDENTITY_MARKER)}
        self.created_utc = "2024-05-01T12:00:00Z"
        self.requested_path = "config/requested.toml"
        self.effective_path = "config/effective.toml"
        self.evaluator_manifest_path = "model/execution.json"
        self.artifact_id: Optional[str] = None  # None: the identity digest

    # -- construction -----------------------------------------------------

    @classmethod
    def minimal(cls, root: os.PathLike, *, process_id: str = "ee_mumu", kind: str = "pyvorantel-process",
                target: Optional[dict] = None) -> "ArtifactBuilder":
        """A valid artifact of one process e+ e- > mu+ mu- with its
        configuration files, evaluator manifest and physics record."""
        b = cls(root, kind=kind, target=target)
        b.add_payload(b.requested_path, b"[model]\nname = \"sm\"\n", role="configuration-requested",
                      media_type="application/toml")
        b.add_payload(b.effective_path, b"[model]\nname = \"sm\"\nrestriction = \"none\"\n",
                      role="configuration-effective", media_type="application/toml")
        b.add_payload(b.evaluator_manifest_path, b'{"kind":"pyvorantel-runtime-recurrence-execution"}\n',
                      role="evaluator-manifest")
        b.add_process(process_id, "e+ e- > mu+ mu-", [-11, 11, -13, 13])
        return b

    def add_payload(self, path: str, data: bytes, *, role: str, media_type: str = "application/json",
                    executable: bool = False, target: Any = "default", process_id: Optional[str] = None,
                    mode: Optional[int] = None) -> Dict[str, Any]:
        """Adds a file and its payload record (size and digest from the data).
        Evaluator-state payloads get the producer's target unless one is given."""
        if target == "default":
            target = copy.deepcopy(self.target) if role == "evaluator-state" else None
        record: Dict[str, Any] = {
            "path": path,
            "role": role,
            "media_type": media_type,
            "size_bytes": len(data),
            "sha256": sha256_hex(data),
            "executable": executable,
        }
        if target is not None:
            record["target"] = target
        if process_id is not None:
            record["process_id"] = process_id
        self.files[path] = data
        self.modes[path] = mode if mode is not None else (0o755 if executable else 0o644)
        self.payloads.append(record)
        return record

    def payload(self, path: str) -> Dict[str, Any]:
        for p in self.payloads:
            if p["path"] == path:
                return p
        raise KeyError(path)

    def add_process(self, process_id: str, expression: str, pdgs: Sequence[int], *, color_accuracy: str = "lc",
                    capabilities: Sequence[str] = DEFAULT_CAPABILITIES, physics: Optional[bytes] = None,
                    physics_path: Optional[str] = None) -> Dict[str, Any]:
        """Adds a process and its runtime-physics payload."""
        physics_path = physics_path or f"processes/{process_id}/physics.json"
        if physics is None:
            physics = canonical_json({"kind": "pyvorantel-resolved-physics", "process_id": process_id}).encode()
        process = {
            "id": process_id,
            "expression": expression,
            "color_accuracy": color_accuracy,
            "external_pdgs": list(pdgs),
            "physics_path": physics_path,
            "required_runtime_capabilities": list(capabilities),
            "aliases": [],
        }
        self.processes.append(process)
        self.add_payload(physics_path, physics, role="runtime-physics", process_id=process_id)
        return process

    def add_alias(self, process_id: str, alias_id: str, expression: str, permutation: Sequence[int],
                  pdgs: Optional[Sequence[int]] = None) -> Dict[str, Any]:
        """Adds an alias; its PDG codes follow from the permutation unless given."""
        process = self.process(process_id)
        if pdgs is None:
            placed = [0] * len(permutation)
            for k, position in enumerate(permutation):
                placed[position] = process["external_pdgs"][k]
            pdgs = placed
        alias = {"id": alias_id, "expression": expression, "external_pdgs": list(pdgs),
                 "external_permutation": list(permutation)}
        process["aliases"].append(alias)
        return alias

    def process(self, process_id: str) -> Dict[str, Any]:
        for p in self.processes:
            if p["id"] == process_id:
                return p
        raise KeyError(process_id)

    def add_container(self, path: str, members: Sequence[tuple], *, record: Optional[dict] = None) -> Dict[str, Any]:
        """Adds an evaluator payload container (a qelbin file of `members`,
        (logical path, kind, bytes) each) and its manifest extension."""
        data = qelbin_bytes(members)
        self.add_payload(path, data, role="evaluator-state", media_type="application/octet-stream")
        index_sha256 = data[-32:].hex()  # the footer ends with the index digest
        extension = {
            "kind": "pyvorantel-evaluator-payload-container",
            "schema_version": 1,
            "storage_abi": "qelbin-v1",
            "path": path,
            "member_count": len(members),
            "unpacked_size_bytes": sum(len(m[2]) for m in members),
            "index_sha256": index_sha256,
        }
        if record:
            extension.update(record)
        self.extensions["evaluator_payload_container"] = extension
        return extension

    # -- output -----------------------------------------------------------

    def capabilities(self) -> List[str]:
        union = set()
        for p in self.processes:
            union.update(p["required_runtime_capabilities"])
        return sorted(union)

    def sorted_payloads(self) -> List[Dict[str, Any]]:
        return sorted(self.payloads, key=lambda p: p["path"].encode())

    def manifest(self) -> Dict[str, Any]:
        """The manifest as a dict (a deep copy: editing it changes nothing here)."""
        payloads = copy.deepcopy(self.payloads)
        artifact_id = self.artifact_id or runtime_payload_identity(self.sorted_payloads())
        manifest: Dict[str, Any] = {
            "schema_version": 3,
            "kind": self.kind,
            "artifact_id": artifact_id,
            "created_utc": self.created_utc,
            "producer": {
                "distribution": "pyvorantel",
                "version": "1.0.0",
                "versions": {"python_api": 1, "toml": 1, "compiled_model": 9, "process_artifact": 3,
                             "runtime_physics": 1, "symbolica_serialization": None, "c_abi": 1},
                "target": copy.deepcopy(self.target),
                "git_revision": None,
                "native_build_inputs_sha256": None,
            },
            "model": {"name": "sm", "source_kind": "built-in-sm", "content_sha256": "ab" * 32,
                      "compiled_schema_version": 9, "restriction": None},
            "configuration": {"toml_schema_version": 1, "requested_path": self.requested_path,
                              "effective_path": self.effective_path, "adjustments": []},
            "processes": copy.deepcopy(self.processes),
            "runtime": {"engine": "corvesta", "engine_version": "1.0.0",
                        "evaluator_manifest_path": self.evaluator_manifest_path,
                        "required_runtime_capabilities": self.capabilities(), "api_bundle_path": None},
            "payloads": payloads,
            "dependencies": copy.deepcopy(self.dependencies),
            "extensions": copy.deepcopy(self.extensions),
        }
        if self.default_process_id is not None:
            manifest["default_process_id"] = self.default_process_id
        return manifest

    def write(self, *, manifest: Any = None, manifest_text: Optional[bytes] = None) -> Path:
        """Writes every payload file and "artifact.json" (canonical JSON of
        `manifest`, or the given bytes as they stand); returns the root."""
        self.root.mkdir(parents=True, exist_ok=True)
        for path, data in self.files.items():
            target = self.root / path
            target.parent.mkdir(parents=True, exist_ok=True)
            if target.is_symlink() or target.exists():
                target.unlink()
            target.write_bytes(data)
            os.chmod(target, self.modes[path])
        if manifest_text is None:
            manifest_text = canonical_json(self.manifest() if manifest is None else manifest).encode("ascii")
        (self.root / "artifact.json").write_bytes(manifest_text)
        return self.root

    # -- recurrence bootstraps -------------------------------------------

    def bootstrap_path(self, process_id: str) -> str:
        return f"processes/{process_id}/recurrence-bootstrap.bin"

    def write_bootstrap(self, process_id: str, *, execution_path: Optional[str] = None, tail: bytes = b"\x01",
                        body_edit=None, image_edit=None, include_in_identity: bool = True) -> Path:
        """Writes the artifact with a recurrence bootstrap image for the
        process: the image carries the artifact's records (the payload list
        without the image itself), and "artifact.json" declares the image too
        and gets the identity of the inventory with the image's record.  `tail` stands for
        the process-ready recipe and physics section that follow the records
        (the artifact model does not read them)."""
        process = self.process(process_id)
        # A bootstrap is built from the process's own execution manifest and
        # names the artifact's evaluator payload container.
        execution_path = execution_path or f"processes/{process_id}/execution.json"
        if not any(p["path"] == execution_path for p in self.payloads):
            self.add_payload(execution_path, b'{"kind":"pyvorantel-runtime-recurrence-execution"}\n',
                             role="evaluator-manifest", process_id=process_id)
        if "evaluator_payload_container" not in self.extensions:
            self.add_container("model/evaluators.qelbin", [])
        inventory = self.sorted_payloads()
        container = self.extensions["evaluator_payload_container"]
        body = {
            "producer": self.manifest()["producer"],
            "runtime": self.manifest()["runtime"],
            "process": process,
            "payloads": inventory,
            "container": container,
            "execution_source": (execution_path, self.payload(execution_path)["sha256"]),
            "physics_source": (process["physics_path"], self.payload(process["physics_path"])["sha256"]),
        }
        if body_edit is not None:
            body_edit(body)
        body_bytes = encode_bootstrap_body(body) + tail
        image = bootstrap_image(body_bytes)
        if image_edit is not None:
            image = image_edit(image)
        own = {"path": self.bootstrap_path(process_id), "role": "evaluator-state",
               "media_type": "application/octet-stream", "size_bytes": len(image), "sha256": sha256_hex(image),
               "executable": False, "target": copy.deepcopy(body["producer"]["target"]), "process_id": process_id}
        merged = sorted(inventory + ([own] if include_in_identity else []), key=lambda p: p["path"].encode())
        self.artifact_id = runtime_payload_identity(merged)
        # "artifact.json" declares the image like any other payload.
        self.payloads.append(own)
        self.files[own["path"]] = image
        self.modes[own["path"]] = 0o644
        return self.write()


# -- the bootstrap record encoding ------------------------------------------

def varint(value: int) -> bytes:
    if value <= 250:
        return bytes([value])
    if value < 1 << 16:
        return b"\xfb" + struct.pack("<H", value)
    if value < 1 << 32:
        return b"\xfc" + struct.pack("<I", value)
    return b"\xfd" + struct.pack("<Q", value)


def zigzag32(value: int) -> bytes:
    return varint((value << 1) ^ (value >> 31))


def text(value: str) -> bytes:
    data = value.encode("utf-8")
    return varint(len(data)) + data


def option(value, encode) -> bytes:
    return b"\x00" if value is None else b"\x01" + encode(value)


def strings(values: Sequence[str]) -> bytes:
    return varint(len(values)) + b"".join(text(v) for v in values)


def encode_target(t: dict) -> bytes:
    return text(t["triple"]) + strings(t["cpu_features"])


def encode_payload(p: dict) -> bytes:
    return (text(p["path"]) + varint(PAYLOAD_ROLES.index(p["role"])) + text(p["media_type"]) +
            varint(p["size_bytes"]) + text(p["sha256"]) + bytes([1 if p["executable"] else 0]) +
            option(p.get("target"), encode_target) + option(p.get("process_id"), text))


def encode_bootstrap_body(body: dict) -> bytes:
    """Body schema 1 and the artifact records, in the image's member order."""
    pr, rt, proc, c = body["producer"], body["runtime"], body["process"], body["container"]
    v = pr["versions"]
    out = varint(body.get("body_schema", 1))
    out += text(pr["distribution"]) + text(pr["version"])
    out += b"".join(varint(v[k]) for k in ("python_api", "toml", "compiled_model", "process_artifact",
                                           "runtime_physics"))
    out += option(v.get("symbolica_serialization"), text) + varint(v["c_abi"])
    out += encode_target(pr["target"]) + option(pr.get("git_revision"), text)
    out += option(pr.get("native_build_inputs_sha256"), text)
    out += text(rt["engine"]) + text(rt["engine_version"]) + text(rt["evaluator_manifest_path"])
    out += strings(rt["required_runtime_capabilities"]) + option(rt.get("api_bundle_path"), text)
    out += text(proc["id"]) + text(proc["expression"]) + text(proc["color_accuracy"])
    out += varint(len(proc["external_pdgs"])) + b"".join(zigzag32(x) for x in proc["external_pdgs"])
    out += text(proc["physics_path"]) + strings(proc["required_runtime_capabilities"])
    out += varint(len(proc["aliases"]))
    for a in proc["aliases"]:
        out += text(a["id"]) + text(a["expression"])
        out += varint(len(a["external_pdgs"])) + b"".join(zigzag32(x) for x in a["external_pdgs"])
        out += varint(len(a["external_permutation"])) + b"".join(varint(x) for x in a["external_permutation"])
    out += varint(len(body["payloads"])) + b"".join(encode_payload(p) for p in body["payloads"])
    out += text(c["kind"]) + varint(c["schema_version"]) + text(c["storage_abi"]) + text(c["path"])
    out += varint(c["member_count"]) + varint(c["unpacked_size_bytes"]) + text(c["index_sha256"])
    for path, digest in (body["execution_source"], body["physics_source"]):
        out += text(path) + text(digest)
    return out


def bootstrap_image(body: bytes) -> bytes:
    """The 64-byte header ("QELRBIN1", version 1, flags 0, header length 64,
    body length, body SHA-256, 8 zero bytes) followed by the body."""
    header = b"QELRBIN1" + struct.pack("<HHIQ", 1, 0, 64, len(body)) + hashlib.sha256(body).digest() + bytes(8)
    return header + body
