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
from typing import Any, Callable, Dict, Iterable, List, Optional, Sequence

from tests.support.canonical_json import canonical_dumps

from tests.support.probe_io import run_checked
from tests.support.qelbin import qelbin_bytes, read_qelbin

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
    return canonical_dumps(value)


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
        # Each file is unlinked before it is written, "artifact.json" too:
        # a file rewritten in place is truncated, which costs a wait on the
        # disk (tests/support/probe_io.py), and builders are written again
        # for every edit a test makes.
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
        target = self.root / "artifact.json"
        if target.is_symlink() or target.exists():
            target.unlink()
        target.write_bytes(manifest_text)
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
        return self.install_bootstrap(process_id, image, inventory, include_in_identity=include_in_identity,
                                      target=body["producer"]["target"])

    def bootstrap_context(self, process_id: str, staged_root) -> dict:
        """The build context of `_build_recurrence_bootstrap_v1` for the
        process, over this artifact written at `staged_root` (the payload list
        without any image; an empty evaluator payload container is added when
        the artifact has none)."""
        if "evaluator_payload_container" not in self.extensions:
            self.add_container("model/evaluators.qelbin", [])
        # The image's sources are the process's own: its execution manifest
        # is declared for the process.
        for payload in self.payloads:
            if payload["path"] == f"processes/{process_id}/execution.json":
                payload["process_id"] = process_id
        self.write()
        manifest = self.manifest()
        return {"schema_version": 1, "staged_root": str(staged_root), "producer": manifest["producer"],
                "runtime": manifest["runtime"], "process": self.process(process_id),
                "payloads": self.sorted_payloads(),
                "evaluator_payload_container": self.extensions["evaluator_payload_container"]}

    def install_bootstrap(self, process_id: str, image: bytes, inventory=None, *,
                          include_in_identity: bool = True, target=None) -> Path:
        """Declares `image` as the process's bootstrap and writes the artifact,
        whose id becomes the identity of the inventory with the image's record
        (an image installed before is replaced)."""
        self.payloads = [p for p in self.payloads if p["path"] != self.bootstrap_path(process_id)]
        inventory = self.sorted_payloads() if inventory is None else inventory
        own = {"path": self.bootstrap_path(process_id), "role": "evaluator-state",
               "media_type": "application/octet-stream", "size_bytes": len(image), "sha256": sha256_hex(image),
               "executable": False,
               "target": copy.deepcopy(self.manifest()["producer"]["target"] if target is None else target),
               "process_id": process_id}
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


# ---------------------------------------------------------------------------
# Generic evaluation plan (schema version 3) member records
#
# A small scalar 2 -> 2 plan fragment: four scalar legs (PDG 25, self-
# conjugate), the model's particle and parameters, the parameter layout, the
# current and value storage, the source fill, the momentum slots, one stage
# combining legs 1 and 2 with one interaction, and an amplitude stage with two
# roots and an expanded-plus-repeated colour contraction. Every key is written
# (defaults included) in the declaration order of its record, so that
# `plan_positional_form` gives the array form of the same records.

PLAN_RAW_MEMBERS = frozenset({"helicity_ancestry", "spin_state", "color_state", "coherent_group_id"})


def _scalar_identity() -> Dict[str, Any]:
    return {"canonical_id": "h", "species_id": "higgs", "anti_canonical_id": "h", "display_name": "H",
            "anti_display_name": "H", "pdg_label": 25, "anti_pdg_label": 25, "orientation": "self-conjugate",
            "self_conjugate": True}


def _identity_crossing() -> Dict[str, Any]:
    return {"momentum_transform": "identity", "helicity_factor": 1, "chirality_factor": 1, "spin_state_factor": 1,
            "phase": [1.0, 0.0]}


def _slot_ref(current: int, start: int, dim: int = 1) -> Dict[str, Any]:
    return {"current_id": current, "component_start": start, "component_stop": start + dim, "dimension": dim}


def _value_ref(slot: int, current: int, variant: str, start: int, dim: int = 1) -> Dict[str, Any]:
    return {"value_slot_id": slot, "current_id": current, "variant": variant, "component_start": start,
            "component_stop": start + dim, "dimension": dim}


def _propagator(kind: str) -> Dict[str, Any]:
    scalar = kind == "scalar"
    return {"identity": _scalar_identity(), "particle_id": 25, "chirality": 0, "kind": kind,
            "backend": "builtin", "basis": "scalar", "applies_propagator": scalar,
            "kernel": "scalar_propagator" if scalar else "identity", "full_tensor_network_ready": True,
            "mass_class": "massive" if scalar else "not-applicable", "gauge": None,
            "numerator": "1" if scalar else None, "denominator": "p^2-MH^2+i*MH*WH" if scalar else None,
            "mass_parameter": "MH" if scalar else None, "width_parameter": "WH" if scalar else None,
            "custom_source": None, "auxiliary_policy": None if scalar else "pass-through",
            "goldstone_policy": "not-applicable", "description": "scalar propagator" if scalar else "external source"}


def generic_plan_fragment() -> Dict[str, Any]:
    """The member records of a small scalar 2 -> 2 generic plan, keyed by plan member."""
    legs = [1, 2, 3, 4]
    external = [{"label": leg, "index": leg - 1, "pdg": 25, "outgoing_pdg": 25,
                 "role": "initial" if leg <= 2 else "final", "momentum_slot": leg - 1} for leg in legs]
    model_particles = [{"pdg": 25, "mass": 125.0, "mass_parameter": "MH"}, {"pdg": 22, "mass": 0, "mass_parameter": None}]
    model_parameters = [
        {"name": "MH", "kind": "particle_mass", "parameter_index": 0, "default": 125, "pdg": 25,
         "runtime_name": None, "complex_component": None},
        {"name": "WH", "kind": "particle_width", "parameter_index": 1, "default": 0.00407, "pdg": None,
         "runtime_name": None, "complex_component": None},
        {"name": "lam_re", "kind": "coupling_component", "parameter_index": 2, "default": -0.1, "pdg": None,
         "runtime_name": "lam", "complex_component": "real"},
    ]
    # 4 source components, 5 momentum slots of 4 real components, 3 model parameters.
    layout = {"source_component_parameter_count": 4, "momentum_parameter_count": 20, "model_parameter_count": 3,
              "parameter_count_if_flattened": 27, "value_component_count": 6, "source_components_complex": True,
              "momentum_components_real": True, "real_valued_inputs": list(range(4, 27))}
    masks = [1, 2, 4, 8, 3]
    labels = [[1], [2], [3], [4], [1, 2]]
    current_slots = [
        {"current_id": i, "component_start": i, "component_stop": i + 1, "dimension": 1, "is_source": i < 4,
         "particle_id": 25, "external_mask": masks[i], "external_labels": labels[i],
         "helicity_ancestry": "0x1" if i < 4 else 1, "chirality": 0, "spin_state": 0,
         "flavour_flow": [25], "color_state": {"singlet": True} if i < 4 else [0, []],
         "momentum_mask": masks[i], "auxiliary_kind": None}
        for i in range(5)
    ]
    current_storage = {"component_count": 5, "number_type": "complex", "metadata_compacted": False,
                       "current_slots": current_slots}
    value_slots = [
        {"value_slot_id": i, "current_id": i, "variant": "source", "component_start": i, "component_stop": i + 1,
         "dimension": 1, "current_component_start": i, "current_component_stop": i + 1, "is_source": True,
         "applies_propagator": False, "particle_id": 25, "external_mask": masks[i], "external_labels": labels[i],
         "momentum_mask": masks[i], "chirality": 0, "propagator": _propagator("identity")}
        for i in range(4)
    ]
    value_slots += [
        {"value_slot_id": 4, "current_id": 4, "variant": "unpropagated", "component_start": 4, "component_stop": 5,
         "dimension": 1, "current_component_start": 4, "current_component_stop": 5, "is_source": False,
         "applies_propagator": False, "particle_id": 25, "external_mask": 3, "external_labels": [1, 2],
         "momentum_mask": 3, "chirality": 0, "propagator": _propagator("scalar")},
        {"value_slot_id": 5, "current_id": 4, "variant": "propagated", "component_start": 5, "component_stop": 6,
         "dimension": 1, "current_component_start": 4, "current_component_stop": 5, "is_source": False,
         "applies_propagator": True, "particle_id": 25, "external_mask": 3, "external_labels": [1, 2],
         "momentum_mask": 3, "chirality": 0, "propagator": _propagator("scalar")},
    ]
    value_storage = {"component_count": 6, "number_type": "complex", "metadata_compacted": False,
                     "value_slots": value_slots}
    state = {"helicity": 0, "chirality": 0, "spin_state": 0}
    source_ir = {"identity": _scalar_identity(), "statistics": "boson", "wavefunction_family": "scalar",
                 "component_dimension": 1, "states": [state], "crossing": _identity_crossing(), "basis": "scalar",
                 "mass_parameter": "MH", "width_parameter": None}
    sources = [
        {"source_id": i, "current_id": i, "current_component_start": i, "current_component_stop": i + 1,
         "value_slot": _value_ref(i, i, "source", i), "source_parameter_start": i, "source_parameter_stop": i + 1,
         "leg_label": i + 1, "input_momentum_slot": i, "side": "initial" if i < 2 else "final",
         "crossing": "identity", "physical_pdg": 25, "outgoing_pdg": 25, "particle_id": 25, "anti_particle_id": 25,
         "source_kind": "external-wavefunction", "wavefunction_kind": "scalar", "source_orientation": "self-conjugate",
         "source_basis": "scalar", "source_ir": source_ir, "applied_crossing": _identity_crossing(),
         "source_helicity": 0, "chirality": 0, "spin_state": 0 if i != 3 else [0], "dimension": 1,
         "helicity_ancestry": "0x1" if i % 2 == 0 else 1, "color_state": {"singlet": True}}
        for i in range(4)
    ]
    source_fill = {"source_count": 4, "sources": sources}
    momentum_slots = [
        {"momentum_slot_id": i, "momentum_mask": masks[i], "external_labels": labels[i], "component_start": 4 * i,
         "component_stop": 4 * i + 4, "real_valued": True}
        for i in range(5)
    ]
    lowering = {"kind": 1, "backend": "tensor-network", "tensor_names": [], "expression_head": "sss",
                "full_tensor_network_ready": True, "description": "scalar cubic vertex", "kernel": "sss_current",
                "input_roles": ["left", "right"], "output_role": "result", "coupling_mode": "multiply"}
    interaction = {"interaction_id": 0, "vertex_kind": 1, "vertex_particles": [25, 25, 25], "left_current_id": 0,
                   "right_current_id": 1, "result_current_id": 4, "left_slot": _slot_ref(0, 0),
                   "right_slot": _slot_ref(1, 1), "result_slot": _slot_ref(4, 4),
                   "left_value_slot": _value_ref(0, 0, "source", 0), "right_value_slot": _value_ref(1, 1, "source", 1),
                   "result_value_slots": [_value_ref(4, 4, "unpropagated", 4), _value_ref(5, 4, "propagated", 5)],
                   "result_requires_propagated_value": True, "result_requires_unpropagated_value": True,
                   "momentum_slots": {"left": 0, "right": 1, "result": 4}, "coupling": [0.0, -0.1],
                   "color_weight": [1.0, 0.0], "accumulation": "sum-into-result-current", "lowering": lowering,
                   "full_tensor_network_ready": True}
    stage = {"stage_index": 1, "stage_kind": "current-combine", "subset_size": 2, "input_current_ids": [0, 1],
             "output_current_ids": [4], "input_value_slot_ids": [0, 1], "output_value_slot_ids": [4, 5],
             "interaction_count": 1, "interactions_compacted": False, "interaction_ids": [],
             "interactions": [interaction]}
    scalar_projection = {"name": "scalar", "left_basis": "scalar", "right_basis": "scalar",
                         "coefficients": [[1.0, 0.0]], "chirality_relation": "any", "metric_signature": None}
    roots = [
        {"output_index": 0, "root_id": 0, "kind": "vertex-closure", "left_current_id": 4, "right_current_id": 2,
         "left_slot": _slot_ref(4, 4), "right_slot": _slot_ref(2, 2),
         "left_value_slot": _value_ref(5, 4, "propagated", 5), "right_value_slot": _value_ref(2, 2, "source", 2),
         "vertex_kind": 1, "vertex_particles": [25, 25, 25], "coupling": [0.0, -0.1], "color_weight": [1.0, 0.0],
         "color_sector_id": 0, "contraction": "scalar", "contraction_ir": scalar_projection,
         "coherent_group_id": 0, "helicity_weight": 1.0, "all_sector_weight": None},
        {"output_index": 1, "root_id": 1, "kind": "direct-contraction", "left_current_id": 4, "right_current_id": 3,
         "left_slot": _slot_ref(4, 4), "right_slot": _slot_ref(3, 3),
         "left_value_slot": _value_ref(4, 4, "unpropagated", 4), "right_value_slot": _value_ref(3, 3, "source", 3),
         "vertex_kind": None, "vertex_particles": None, "coupling": [1.0, 0.0], "color_weight": [0.5, -0.25],
         "color_sector_id": None, "contraction": "dot",
         "contraction_ir": dict(scalar_projection, name="dot", chirality_relation="equal", metric_signature="euclidean"),
         "coherent_group_id": "-7", "helicity_weight": 0.25, "all_sector_weight": 0.5},
    ]
    color_contraction = {
        "supported": True, "reason": None, "group_count": 2, "includes_color_factor": False,
        "entries": [{"left_group_id": 0, "right_group_id": -7, "weight": [1.0, 0.0],
                     "exact_weight": ["1", "1", "0", "1"], "symmetry_factor": 2.0}],
        "repeated_block": {"component_count": 2, "component_group_ids": [0, -7, 1, 2],
                           "entries": [{"left_group_index": 0, "right_group_index": 1, "weight": [0.5, 0.5],
                                        "exact_weight": None, "symmetry_factor": 1.0}],
                           "factorized_block": {"kind": "elementary-abelian-walsh", "rank": 1, "cosets": [[0, 1]]}},
    }
    amplitude_stage = {"stage_kind": "amplitude-roots", "output_count": 2, "color_contraction": color_contraction,
                       "color_topology_replay": None, "roots": roots}
    return {"external_particles": external, "model_particles": model_particles,
            "model_parameters": model_parameters, "parameter_layout": layout, "current_storage": current_storage,
            "value_storage": value_storage, "source_fill": source_fill, "momentum_slots": momentum_slots,
            "stages": [stage], "amplitude_stage": amplitude_stage}


def plan_positional_form(value: Any, raw: bool = False, raw_members: frozenset = PLAN_RAW_MEMBERS) -> Any:
    """The array form of plan records written in declaration order: every
    object becomes the list of its values, except the members kept as raw
    JSON values (or free-key maps), named by `raw_members`, which stand as
    they are."""
    if raw:
        return value
    if isinstance(value, dict):
        return [plan_positional_form(v, k in raw_members, raw_members) for k, v in value.items()]
    if isinstance(value, list):
        return [plan_positional_form(v, False, raw_members) for v in value]
    return value


# -- prepared kernel packs ---------------------------------------------------
#
# "model/eager-kernel-pack.json" of a JIT pack: kernels with their f64
# evaluator manifests, block variants with the digests of their base kernel,
# written with Python's json. Digests follow the canonical manifest JSON
# (json.dumps sorted, compact, ASCII) and hashlib.

PACK_TEMPLATE_PLACEHOLDER = "@@recurrence-template@@"
PLANE_APPLICATION_ABI = "pyvorantel-tarnex-plane-application-v2"
TARNEX_STORAGE_ABI = "tarnex-application-storage-v3"


def canonical_line_sha256(value: Any) -> str:
    """SHA-256 of the canonical manifest JSON followed by one line feed."""
    return sha256_hex((canonical_json(value) + "\n").encode("ascii"))


def lane_layout(layout: Sequence[str]) -> List[str]:
    return [f"lane:{lane}:{name}" for lane in range(4) for name in layout]


def plane_application(path: str, inputs: int, outputs: int) -> Dict[str, Any]:
    return {
        "application_path": path, "application_abi": PLANE_APPLICATION_ABI, "storage_abi": TARNEX_STORAGE_ABI,
        "element_layout": "split-complex-plane-major", "descriptor_order": "inputs-re-im-then-outputs-re-im",
        "input_complex_count": inputs, "output_complex_count": outputs, "input_plane_count": 2 * inputs,
        "output_plane_count": 2 * outputs, "compiler_type": "native",
        "translation_mode": "symbolica-structured-instructions", "optimization_level": 2, "simd": True,
        "complex": True, "fast_math": True, "fast_complex": False, "compression": False, "threading": False,
        "direct_arena": True, "source_digest": sha256_hex(path.encode()),
        "target": {"word_bits": 64, "endianness": "little"},
    }


def jit_f64_evaluator(name: str, inputs: int, outputs: int, settings: Any, state_path: str,
                      direct_table: bool = False) -> Dict[str, Any]:
    """The 22-member f64 evaluator manifest of a JIT kernel (21 without the
    direct table)."""
    m = {
        "kind": "tarnex-application-evaluator", "backend": "jit", "label": name, "settings": copy.deepcopy(settings),
        "build_timing": {"compile_s": 0.25, "lower_s": 0, "seal_s": -0.0},
        "runtime_capability": "tarnex.application.complex-f64.v1", "application_path": f"apps/{name}.tnx",
        "application_abi": TARNEX_STORAGE_ABI, "input_len": inputs, "output_len": outputs,
        "element_layout": "complex-f64", "batch_layout": "row-major", "compiler_type": "native",
        "translation_mode": "indirect", "optimization_level": 2, "word_bits": 64, "endianness": "little",
        "required_defuns": [], "plane_application": plane_application(f"planes/{name}.tnx", inputs, outputs),
        "evaluator_state_path": state_path, "evaluator_state_runtime_capability": None,
    }
    if direct_table:
        m["direct_table"] = {
            "capability": "eager-direct-arena-v1", "source_application_abi": PLANE_APPLICATION_ABI,
            "descriptor_abi": "pyvorantel-eager-plane-table-descriptor-v1",
            "binding_abi": "pyvorantel-eager-plane-table-binding-v2", "descriptor_path": f"tables/{name}.desc",
            "descriptor_size_bytes": 96, "descriptor_sha256": sha256_hex(name.encode()), "library_path": None,
            "function_name": None, "evaluator_state_sha256": None, "invocation_stride": None,
            "attachment_stride": None, "simd_lane_width": None, "instruction_count": None, "temporary_count": None,
            "input_complex_count": inputs, "output_complex_count": outputs,
        }
    return m


def kernel_input(role: str, component: int, symbol: str, name: Optional[str] = None,
                 index: Optional[int] = None) -> Dict[str, Any]:
    return {"role": role, "component": component, "symbol": symbol, "model_parameter_name": name,
            "model_parameter_index": index}


def prepared_kernel(kernel_id: int, contract_kind: str, signature: str, inputs: List[Dict[str, Any]],
                    output_layout: List[str], expressions: List[str], proof_classes: List[str], settings: Any,
                    direct_table: bool = False) -> Dict[str, Any]:
    state = f"exact/k{kernel_id}.state"
    return {
        "kernel_id": kernel_id, "contract_kind": contract_kind, "canonical_signature": signature,
        "input_arity": len(inputs), "output_arity": len(output_layout),
        "input_layout": [f"{i['role']}:{i['component']}" for i in inputs], "input_contracts": inputs,
        "output_layout": output_layout, "exact_expressions": expressions, "proof_classes": proof_classes,
        "exact_evaluator_state_path": state,
        "f64_evaluator_manifest": jit_f64_evaluator(f"k{kernel_id}", len(inputs), len(output_layout), settings, state,
                                                    direct_table),
    }


def scalar_contract_digests(kernel: Dict[str, Any], settings: Any) -> Dict[str, str]:
    """The four digests a block variant declares of its base kernel."""
    return {
        "base_expression_digest": canonical_line_sha256({"exact_expressions": kernel["exact_expressions"]}),
        "base_input_contract_digest": canonical_line_sha256({
            "input_arity": kernel["input_arity"], "input_layout": kernel["input_layout"],
            "input_contracts": kernel["input_contracts"]}),
        "base_output_contract_digest": canonical_line_sha256({
            "output_arity": kernel["output_arity"], "output_layout": kernel["output_layout"]}),
        "optimization_settings_digest": canonical_line_sha256(settings),
    }


def block_variant(kernel: Dict[str, Any], settings: Any) -> Dict[str, Any]:
    n, m = kernel["input_arity"], kernel["output_arity"]
    d = scalar_contract_digests(kernel, settings)
    evaluator = jit_f64_evaluator(f"k{kernel['kernel_id']}-block4", 4 * n, 4 * m, settings,
                                  f"exact/k{kernel['kernel_id']}-block4.state")
    return {
        "variant_id": "independent-block-4", "variant_abi": "pyvorantel-prepared-kernel-variant-v2",
        "kind": "independent-block", "block_size": 4, "lane_layout": "lane-major",
        "base_kernel_id": kernel["kernel_id"], "base_canonical_signature": kernel["canonical_signature"],
        "base_expression_digest": d["base_expression_digest"],
        "base_input_contract_digest": d["base_input_contract_digest"],
        "base_output_contract_digest": d["base_output_contract_digest"], "backend": "jit",
        "optimization_settings_digest": d["optimization_settings_digest"], "input_arity": 4 * n,
        "output_arity": 4 * m, "input_lane_stride": n, "output_lane_stride": m,
        "input_layout": lane_layout(kernel["input_layout"]), "output_layout": lane_layout(kernel["output_layout"]),
        "f64_evaluator_manifest": evaluator,
    }


# Written as stored: keys in descending order, two blanks after a comma,
# numbers as written.
PACK_RECURRENCE_TEMPLATE = '{"z": 1.50,  "a": [1,  2e0]}'


def prepared_kernel_pack(*, extra_settings: Optional[Dict[str, Any]] = None,
                         vertex_ids: Sequence[int] = (3,)) -> Dict[str, Any]:
    """A valid JIT pack: a vertex kernel with its block variant, a
    propagator kernel with a direct table, and the model-parameter kernel.
    Texts hold non-ASCII characters and characters above U+FFFF, and the
    optimisation settings binary64 values whose canonical text differs from
    their shortest text. `extra_settings` joins the optimisation settings
    of the pack and of every kernel. `vertex_ids` are the vertex kernels'
    ids (one vertex kernel each, the first with the block variant)."""
    settings = {"jit_optimization_level": 2, "probes": [1e16, 1e-07, 0.0001, 5e-05, 1.2345678901234568e+17, -0.0],
                "note": "caf\u00e9 \U0001d49c", **(extra_settings or {})}
    vertices = [prepared_kernel(
        kernel_id, "vertex", "ffv(\u03c8\u0304,\u03c8)" + ("" if n == 0 else f"#{n}"),
        [kernel_input("left-current", 0, "\u03c8\u0304\u2080"), kernel_input("left-current", 1, "\u03c8\u0304\u2081"),
         kernel_input("right-current", 0, "\U0001d49c0"), kernel_input("right-current", 1, "\U0001d49c1")],
        ["current:0", "current:1"], ["\u03c8\u0304\u2080*\U0001d49c0", "\u03c8\u0304\u2081*\U0001d49c1"],
        ["prepared-kernel-independent-current-block-v1"], settings) for n, kernel_id in enumerate(vertex_ids)]
    propagator = prepared_kernel(
        7, "propagator", "prop(f)",
        [kernel_input("current", 0, "j0"), kernel_input("current", 1, "j1")]
        + [kernel_input("momentum", c, f"p{c}") for c in range(4)],
        ["current:0", "current:1"], ["(p0*j0)/(p0^2-p1^2)", "j1"],
        ["prepared-kernel-homogeneous-complex-linear-current-v1"], settings, direct_table=True)
    derivation = prepared_kernel(
        9, "model-parameter", "derive(alpha_s)",
        [kernel_input("model-parameter", 0, "gs", "gs", 3), kernel_input("model-parameter", 0, "mz", "MZ", 1)],
        ["model-parameter:alpha_s"], ["gs^2/(4*pi)"], [], settings)
    return {
        "eager_kernel_abi": "pyvorantel-eager-kernel-v1", "backend": "jit", "optimization_settings": settings,
        "producer": {"name": "pyvorantel", "version": "1.0.0"},
        "dependency_abis": {"tarnex_application": TARNEX_STORAGE_ABI,
                            "tarnex_plane_application": PLANE_APPLICATION_ABI},
        "provenance": {"model": "sm"},
        "target": {"portable": True, "word_bits": 64, "endianness": "little",
                   "target_triple": "tarnex-storage-v3-portable", "cpu_features": []},
        "resolver_manifest": {"abi": "pyvorantel-prepared-kernel-catalog-v1"},
        "kernels": [*vertices, propagator, derivation],
        "kernel_variants": [block_variant(vertices[0], settings)],
        "recurrence_template": PACK_TEMPLATE_PLACEHOLDER,
    }


def validated_jit_kernel_pack(vertex_ids: Sequence[int] = (3,)) -> Dict[str, Any]:
    """The JIT pack above with the TarnEx ABIs in its optimisation settings,
    as the full pack validation requires of a JIT pack."""
    return prepared_kernel_pack(extra_settings={"tarnex_application": TARNEX_STORAGE_ABI,
                                                "tarnex_plane_application": PLANE_APPLICATION_ABI},
                                vertex_ids=vertex_ids)


def qed_jit_kernel_pack() -> Dict[str, Any]:
    """The validated JIT pack with the two vertex kernels of e+ e- -> mu+ mu-
    in the shapes the lowered plan calls them: kernel 0 reads both fermion
    currents and both momenta (the photon propagator sits inside it), kernel
    1 both currents; each writes a four-component current. No block variant."""
    pack = validated_jit_kernel_pack(vertex_ids=(0, 1))
    settings = pack["optimization_settings"]
    roles = [("left-current", "l"), ("right-current", "r"), ("left-momentum", "p"), ("right-momentum", "q")]

    def vertex(kernel_id, used):
        inputs = [kernel_input(role, c, f"{symbol}{c}") for role, symbol in roles[:used] for c in range(4)]
        return prepared_kernel(kernel_id, "vertex", f"qed-current-{kernel_id}", inputs,
                               [f"current:{c}" for c in range(4)], [f"j{c}" for c in range(4)], [], settings)

    pack["kernels"] = [vertex(0, 4), vertex(1, 2)] + [k for k in pack["kernels"] if k["contract_kind"] != "vertex"]
    pack["kernel_variants"] = []
    return pack


def compiled_f64_evaluator(kernel: Dict[str, Any], settings: Any, backend: str = "cpp") -> Dict[str, Any]:
    """The 13-member f64 evaluator manifest of a Symbolica-compiled kernel,
    with its native eager DirectTable."""
    name = f"k{kernel['kernel_id']}"
    inputs, outputs = kernel["input_arity"], kernel["output_arity"]
    return {
        "kind": "compiled-complex-evaluator", "backend": "compiled-complex", "settings": copy.deepcopy(settings),
        "build_timing": {"compile_s": 1.5}, "evaluator_state_path": kernel["exact_evaluator_state_path"],
        "function_name": name, "input_len": inputs, "output_len": outputs, "library_path": f"lib/{name}.so",
        "number_type": "complex", "runtime_capability": f"symbolica.compiled-{backend}.complex-f64.v1",
        "source_path": f"src/{name}.cpp",
        "direct_table": {
            "capability": "eager-direct-arena-v1", "source_application_abi": "pyvorantel-eager-native-direct-table-v1",
            "descriptor_abi": "pyvorantel-eager-plane-table-descriptor-v1",
            "binding_abi": "pyvorantel-eager-plane-table-binding-v2", "library_path": f"lib/{name}-direct.so",
            "function_name": f"pyvorantel_eager_direct_table_k{kernel['kernel_id']:08x}_v1",
            "evaluator_state_sha256": sha256_hex(name.encode()), "invocation_stride": 4, "attachment_stride": 2,
            "simd_lane_width": 4, "input_complex_count": inputs, "output_complex_count": outputs,
        },
    }


def native_kernel_pack(backend: str = "cpp", vertex_ids: Sequence[int] = (3,)) -> Dict[str, Any]:
    """The kernels of `prepared_kernel_pack` as a valid native pack for this
    host: compiled evaluators, each with a native DirectTable, no block
    variants."""
    pack = prepared_kernel_pack(vertex_ids=vertex_ids)
    pack.update(backend=backend, kernel_variants=[],
                target={"portable": False, "word_bits": 64, "endianness": "little", "target_triple": NATIVE_TRIPLE,
                        "cpu_features": []})
    for k in pack["kernels"]:
        k["f64_evaluator_manifest"] = compiled_f64_evaluator(k, pack["optimization_settings"], backend)
    return pack


# -- native eager DirectTable kernels ----------------------------------------

NATIVE_DIRECT_TABLE_ABI = "pyvorantel-eager-native-direct-table-v1"
NATIVE_KERNEL_ROOT = "model/eager-kernels"

# The view, the metadata record and the row reader of every native
# DirectTable library (direct_table_view.h, shared with the C++ tests),
# with the Dirac matrices.
_DIRECT_TABLE_PRELUDE_C = (
    "\n#include <complex.h>\n#include <stdint.h>\n"
    + Path(__file__).with_name("direct_table_view.h").read_text(encoding="utf-8")
    + r"""/* The Dirac matrices in the chiral representation. */
static const double complex G[4][4][4] = {
  {{0,0,1,0},{0,0,0,1},{1,0,0,0},{0,1,0,0}},
  {{0,0,0,1},{0,0,1,0},{0,-1,0,0},{-1,0,0,0}},
  {{0,0,0,-I},{0,0,I,0},{0,I,0,0},{-I,0,0,0}},
  {{0,0,1,0},{0,0,0,-1},{-1,0,0,0},{0,1,0,0}},
};
"""
)

_QED_DIRECT_TABLE_C = _DIRECT_TABLE_PRELUDE_C + r"""static const double COUPLING = COUPLING_VALUE;
/* psi-bar gamma^m psi in chiral two-component form.  In the Weyl basis
   gamma^m = ((0, sigma^m), (sigmabar^m, 0)), so the current pairs the upper
   (left-handed) pair of one spinor only with the lower (right-handed) pair
   of the other: bar_L sigma^m psi_R + bar_R sigmabar^m psi_L.  Every entry of
   sigma = (1, sx, sy, sz) is 0 or a unit or an imaginary unit, so the four
   components need eight complex products P_ac = bar_a psi_c and signs:
     J0 = P02 + P13 + P20 + P31        J3 = P02 - P13 - P20 + P31
     J1 = P03 + P12 - P21 - P30        J2 = -i (P03 - P12 - P21 + P30)
   The terms are summed in the order of the full 4x4 contraction over G, and
   a unit factor times a product is that product exactly, so for finite
   spinors the roundings are those of the dense form. */
/* One body for a point (T double) and for four points side by side (T a
   vector of four doubles, whose operators work element by element with the
   same IEEE roundings), so that both run the same arithmetic. */
typedef double vec4 __attribute__((vector_size(32)));
#define DEFINE_CURRENT(NAME, T)                                                                                  \
  static inline __attribute__((always_inline)) void NAME(const T* br, const T* bi, const T* sr, const T* si,   \
                                                          const T* scaled, T* jr, T* ji) {                      \
    const T scale = *scaled;                                                                                    \
    const T p02r = br[0] * sr[2] - bi[0] * si[2], p02i = br[0] * si[2] + bi[0] * sr[2];                         \
    const T p13r = br[1] * sr[3] - bi[1] * si[3], p13i = br[1] * si[3] + bi[1] * sr[3];                         \
    const T p20r = br[2] * sr[0] - bi[2] * si[0], p20i = br[2] * si[0] + bi[2] * sr[0];                         \
    const T p31r = br[3] * sr[1] - bi[3] * si[1], p31i = br[3] * si[1] + bi[3] * sr[1];                         \
    const T p03r = br[0] * sr[3] - bi[0] * si[3], p03i = br[0] * si[3] + bi[0] * sr[3];                         \
    const T p12r = br[1] * sr[2] - bi[1] * si[2], p12i = br[1] * si[2] + bi[1] * sr[2];                         \
    const T p21r = br[2] * sr[1] - bi[2] * si[1], p21i = br[2] * si[1] + bi[2] * sr[1];                         \
    const T p30r = br[3] * sr[0] - bi[3] * si[0], p30i = br[3] * si[0] + bi[3] * sr[0];                         \
    jr[0] = scale * (((p02r + p13r) + p20r) + p31r);                                                            \
    ji[0] = scale * (((p02i + p13i) + p20i) + p31i);                                                            \
    jr[1] = scale * (((p03r + p12r) - p21r) - p30r);                                                            \
    ji[1] = scale * (((p03i + p12i) - p21i) - p30i);                                                            \
    jr[2] = scale * (((p03i - p12i) - p21i) + p30i);                                                            \
    ji[2] = scale * (((p12r - p03r) + p21r) - p30r);                                                            \
    jr[3] = scale * (((p02r - p13r) - p20r) + p31r);                                                            \
    ji[3] = scale * (((p02i - p13i) - p20i) + p31i);                                                            \
  }
/* The current at one point (or four) from the barred spinor (br, bi) and
   the spinor (sr, si), times `*scaled`. */
DEFINE_CURRENT(current, double)
DEFINE_CURRENT(current4, vec4)
/* Four doubles from and to any address (statement expressions rather than
   functions: no vector is passed by value). */
#define load4(p) ({ vec4 v_; __builtin_memcpy(&v_, (p), sizeof v_); v_; })
#define store4(p, v) do { const vec4 v_ = (v); __builtin_memcpy((p), &v_, sizeof v_); } while (0)
/* Points are taken in chunks: the current of a whole chunk is formed first
   (inputs read once per point, four points at a time, the last few one by
   one), then each attachment writes its planes over the chunk.  A point's
   inputs are read before any of its outputs is written, as when one point
   is done at a time, and the attachments still write each point in their
   order. */
enum { CHUNK = 32 };
typedef struct { const double* in[32]; double jr[4][CHUNK], ji[4][CHUNK]; } chunk_t;
static inline __attribute__((always_inline)) void point_current(chunk_t* c, uint32_t p, uint32_t k, int propagate) {
  const double* const* in = c->in;
  const double br[4] = {in[0][p], in[2][p], in[4][p], in[6][p]}, bi[4] = {in[1][p], in[3][p], in[5][p], in[7][p]};
  const double sr[4] = {in[8][p], in[10][p], in[12][p], in[14][p]}, si[4] = {in[9][p], in[11][p], in[13][p], in[15][p]};
  double scale = COUPLING;
  if (propagate) {
    const double q0 = in[16][p] + in[24][p], q1 = in[18][p] + in[26][p], q2 = in[20][p] + in[28][p],
                 q3 = in[22][p] + in[30][p];
    scale /= q0*q0 - q1*q1 - q2*q2 - q3*q3;
  }
  double jr[4], ji[4];
  current(br, bi, sr, si, &scale, jr, ji);
  for (int m = 0; m < 4; ++m) { c->jr[m][k] = jr[m]; c->ji[m][k] = ji[m]; }
}
static inline __attribute__((always_inline)) void point_current4(chunk_t* c, uint32_t p, uint32_t k, int propagate) {
  const double* const* in = c->in;
  const vec4 br[4] = {load4(in[0] + p), load4(in[2] + p), load4(in[4] + p), load4(in[6] + p)};
  const vec4 bi[4] = {load4(in[1] + p), load4(in[3] + p), load4(in[5] + p), load4(in[7] + p)};
  const vec4 sr[4] = {load4(in[8] + p), load4(in[10] + p), load4(in[12] + p), load4(in[14] + p)};
  const vec4 si[4] = {load4(in[9] + p), load4(in[11] + p), load4(in[13] + p), load4(in[15] + p)};
  vec4 scale = {COUPLING, COUPLING, COUPLING, COUPLING};
  if (propagate) {
    const vec4 q0 = load4(in[16] + p) + load4(in[24] + p), q1 = load4(in[18] + p) + load4(in[26] + p),
               q2 = load4(in[20] + p) + load4(in[28] + p), q3 = load4(in[22] + p) + load4(in[30] + p);
    scale /= q0*q0 - q1*q1 - q2*q2 - q3*q3;
  }
  vec4 jr[4], ji[4];
  current4(br, bi, sr, si, &scale, jr, ji);
  for (int m = 0; m < 4; ++m) { store4(&c->jr[m][k], jr[m]); store4(&c->ji[m][k], ji[m]); }
}
static inline __attribute__((always_inline)) void chunk_points(chunk_t* c, uint32_t p0, uint32_t n, int propagate) {
  uint32_t k = 0;
  for (; k + 4 <= n; k += 4) point_current4(c, p0 + k, k, propagate);
  for (; k < n; ++k) point_current(c, p0 + k, k, propagate);
}
/* The propagator's branch taken once per chunk, so that the point loop has
   none. */
static inline __attribute__((always_inline)) void chunk_current(chunk_t* c, uint32_t p0, uint32_t n, int propagate) {
  if (propagate) chunk_points(c, p0, n, 1);
  else chunk_points(c, p0, n, 0);
}
static inline __attribute__((always_inline)) void chunk_write(const chunk_t* c, double* re, double* im, int m, double fr,
                                                              double fi, uint32_t accumulate, uint32_t n) {
  /* (fr + i fi) (jr + i ji), four points at a time, then one by one. */
  const double* jr = c->jr[m];
  const double* ji = c->ji[m];
  uint32_t k = 0;
  if (accumulate) {
    for (; k + 4 <= n; k += 4) {
      const vec4 a = load4(jr + k), b = load4(ji + k);
      store4(re + k, load4(re + k) + (fr * a - fi * b));
      store4(im + k, load4(im + k) + (fr * b + fi * a));
    }
    for (; k < n; ++k) {
      re[k] += fr * jr[k] - fi * ji[k];
      im[k] += fr * ji[k] + fi * jr[k];
    }
  } else {
    for (; k + 4 <= n; k += 4) {
      const vec4 a = load4(jr + k), b = load4(ji + k);
      store4(re + k, fr * a - fi * b);
      store4(im + k, fr * b + fi * a);
    }
    for (; k < n; ++k) {
      re[k] = fr * jr[k] - fi * ji[k];
      im[k] = fr * ji[k] + fi * jr[k];
    }
  }
}
/* e psi-bar gamma^mu psi for each point, divided by (p1 + p2)^2 when the
   kernel carries the photon propagator; written through the attachments.
   Every id of a row is checked before any plane is written.  On x86-64
   compiled for AVX2 and for the baseline, the loader picking one for the
   host once; elsewhere the vectors take the target's own registers. */
#if defined(__x86_64__)
#define ROW_VARIANTS __attribute__((target_clones("avx2", "default")))
#else
#define ROW_VARIANTS
#endif
ROW_VARIANTS static uint32_t run(const view_t* v, uint32_t inputs, int propagate) {
  if (!v) return 1;
  const uint32_t in_planes = 2 * inputs;
  if (v->invocation_stride != 4 * (in_planes + 2) || v->attachment_stride != 4 * (8 + 2) || v->first_point != 0) return 2;
  const uint32_t n = v->point_count;
  chunk_t c;
  for (uint32_t r = 0; r < v->invocation_rows; ++r) {
    const uint8_t* row = v->invocations + (uint64_t)r * v->invocation_stride;
    for (uint32_t k = 0; k < in_planes; ++k) {
      const uint32_t id = field(row, k);
      if (id >= v->plane_count || v->planes[id].len < n) return 2;
      c.in[k] = v->planes[id].base;
    }
    const uint64_t start = field(row, in_planes), count = field(row, in_planes + 1);
    if (start + count > v->attachment_rows) return 2;
    for (uint64_t a = start; a < start + count; ++a) {
      const uint8_t* att = v->attachments + a * v->attachment_stride;
      if (field(att, 8) >= v->factor_count) return 2;
      for (uint32_t k = 0; k < 8; ++k) {
        const uint32_t id = field(att, k);
        if (id >= v->plane_count || v->planes[id].len < n) return 2;
      }
    }
    for (uint32_t p0 = 0; p0 < n; p0 += CHUNK) {
      const uint32_t left = n - p0;
      if (left >= CHUNK) chunk_current(&c, p0, CHUNK, propagate);
      else chunk_current(&c, p0, left, propagate);
      for (uint64_t a = start; a < start + count; ++a) {
        const uint8_t* att = v->attachments + a * v->attachment_stride;
        const uint32_t f = field(att, 8), accumulate = field(att, 9);
        for (int m = 0; m < 4; ++m) {
          double* re = v->planes[field(att, 2*m)].base + p0;
          double* im = v->planes[field(att, 2*m+1)].base + p0;
          if (left >= CHUNK) chunk_write(&c, re, im, m, v->factor_re[f], v->factor_im[f], accumulate, CHUNK);
          else chunk_write(&c, re, im, m, v->factor_re[f], v->factor_im[f], accumulate, left);
        }
      }
    }
  }
  return 0;
}
/* The same vertex as a compiled complex evaluator over one point: the
   inputs in contract order (barred spinor, spinor, then with the propagator
   the two momenta, whose real parts are read), the four outputs. */
static void evaluate(const double complex* in, double complex* out, int propagate) {
  double scale = COUPLING;
  if (propagate) {
    double q[4];
    for (int m = 0; m < 4; ++m) q[m] = creal(in[8 + m]) + creal(in[12 + m]);
    scale /= q[0]*q[0] - q[1]*q[1] - q[2]*q[2] - q[3]*q[3];
  }
  double br[4], bi[4], sr[4], si[4], jr[4], ji[4];
  for (int a = 0; a < 4; ++a) { br[a] = creal(in[a]); bi[a] = cimag(in[a]); sr[a] = creal(in[4+a]); si[a] = cimag(in[4+a]); }
  current(br, bi, sr, si, &scale, jr, ji);
  for (int m = 0; m < 4; ++m) out[m] = CMPLX(jr[m], ji[m]);
}
"""


def native_direct_table_symbol(kernel_id: int) -> str:
    return f"pyvorantel_eager_direct_table_k{kernel_id:08x}_v1"


# A derivation kernel of a native pack: the runtime parameters it reads (in
# input order), the derived parameters it writes (in output order) and a C
# statement over `const double complex* in` and `double complex* out`.
DerivationKernelSpec = tuple  # (inputs, outputs, body)
DERIVATION_KERNEL_ID = 9


def add_native_library(builder: "ArtifactBuilder", directory: str, stem: str, source: str, *,
                       compiler: str = "cc", process_id: Optional[str] = None,
                       marker: Optional[os.PathLike] = None) -> None:
    """Compiles the C `source` with `compiler` into a shared library and adds
    the source and the library as evaluator-state payloads of `builder`
    ("`directory`/`stem`.c" and "`directory`/`stem`.so"). With `marker` the
    library creates that file when it is loaded (its constructor runs)."""
    from tests.support.c_library import compiled_library, fill_path_slot, load_marker_source

    # Many artifacts of a test run carry the same kernels: each library is
    # compiled once a run, the marker written into its bytes afterwards.
    if marker is not None:
        source += load_marker_source()
    library = compiled_library(compiler, ["-O2", "-ffp-contract=off", "-fPIC", "-shared"], source, stem)
    if marker is not None:
        source, library = fill_path_slot(source, library, marker)
    builder.add_payload(f"{directory}/{stem}.c", source.encode(), role="evaluator-state", media_type="text/x-c",
                        process_id=process_id)
    builder.add_payload(f"{directory}/{stem}.so", library, role="evaluator-state",
                        media_type="application/octet-stream", process_id=process_id)


def qed_native_kernel_pack(builder: "ArtifactBuilder", jit_pack: Dict[str, Any], *, coupling: float,
                           compiler: str = "cc", marker: Optional[os.PathLike] = None,
                           derivation: Optional[DerivationKernelSpec] = None) -> Dict[str, Any]:
    """The native twin of `qed_jit_kernel_pack`: both vertex kernels as
    DirectTable functions of one C library compiled here with the system
    compiler (the coupling e inside the kernels), declared with its source and
    one evaluator-state file per kernel as payloads of `builder` under
    "model/eager-kernels"; returns the pack with backend "cpp" whose kernels
    carry native direct-table contracts. With `marker` the library creates
    that file when it is loaded (its constructor runs), which shows whether
    a refused artifact's code ever ran."""
    pack = copy.deepcopy(jit_pack)
    pack["backend"] = "cpp"
    pack["target"] = dict(pack["target"], portable=False, target_triple=NATIVE_TRIPLE)
    source = _QED_DIRECT_TABLE_C.replace("COUPLING_VALUE", repr(coupling))
    kernels = []
    for kernel in pack["kernels"]:
        if kernel["contract_kind"] != "vertex":
            continue
        kid, inputs = kernel["kernel_id"], len(kernel["input_contracts"])
        state = f"native evaluator state of QED kernel {kid}\n".encode()
        state_path = f"state-k{kid}.bin"
        builder.add_payload(f"{NATIVE_KERNEL_ROOT}/{state_path}", state, role="evaluator-state",
                            media_type="application/octet-stream")
        name = native_direct_table_symbol(kid)
        source += (f'static const metadata_t metadata_{kid} = {{64, 1, 31, {8 * inputs + 8}, 40, {inputs}, 4, 4, '
                   f'"{NATIVE_DIRECT_TABLE_ABI}", "{name}", "{NATIVE_TRIPLE}", "{sha256_hex(state)}"}};\n'
                   f"const metadata_t* {name}_metadata_v1(void) {{ return &metadata_{kid}; }}\n"
                   f"uint32_t {name}(const view_t* v) {{ return run(v, {inputs}, {1 if inputs == 16 else 0}); }}\n"
                   # The compiled evaluator "k{kid}" the kernel's f64 evaluator names.
                   f"uint64_t k{kid}_complexf64_get_buffer_len(void) {{ return 0u; }}\n"
                   f"void k{kid}_complexf64(const double complex* in, double complex* s, double complex* out) "
                   f"{{ (void)s; evaluate(in, out, {1 if inputs == 16 else 0}); }}\n")
        kernel = copy.deepcopy(kernel)
        kernel["exact_evaluator_state_path"] = state_path
        # A compiled evaluator whose files are the library, its source and
        # the kernel's state, so that the pack passes the full validation.
        evaluator = compiled_f64_evaluator(kernel, pack["optimization_settings"], pack["backend"])
        evaluator.update(evaluator_state_path=state_path, library_path="qed-kernels.so", source_path="qed-kernels.c")
        kernel["f64_evaluator_manifest"] = {**evaluator, "direct_table": {
            "capability": "eager-direct-arena-v1", "source_application_abi": NATIVE_DIRECT_TABLE_ABI,
            "descriptor_abi": "pyvorantel-eager-plane-table-descriptor-v1",
            "binding_abi": "pyvorantel-eager-plane-table-binding-v2", "library_path": "qed-kernels.so",
            "function_name": name, "evaluator_state_sha256": sha256_hex(state),
            "invocation_stride": 8 * inputs + 8, "attachment_stride": 40, "simd_lane_width": 4,
            "input_complex_count": inputs, "output_complex_count": 4}}
        kernels.append(kernel)
    if derivation is not None:
        # The model-parameter kernel: a compiled complex evaluator
        # "k9_complexf64" of the same library, no DirectTable.
        names, outputs, body = derivation
        kid = DERIVATION_KERNEL_ID
        inputs = [kernel_input("model-parameter", 0, f"x{k}", name, k) for k, name in enumerate(names)]
        kernel = prepared_kernel(kid, "model-parameter", f"derive({', '.join(outputs)})", inputs,
                                 [f"model-parameter:{o}" for o in outputs], list(outputs), [],
                                 pack["optimization_settings"])
        state = f"native evaluator state of the derivation kernel {kid}\n".encode()
        state_path = f"state-k{kid}.bin"
        builder.add_payload(f"{NATIVE_KERNEL_ROOT}/{state_path}", state, role="evaluator-state",
                            media_type="application/octet-stream")
        kernel["exact_evaluator_state_path"] = state_path
        evaluator = compiled_f64_evaluator(kernel, pack["optimization_settings"], pack["backend"])
        evaluator.update(evaluator_state_path=state_path, library_path="qed-kernels.so", source_path="qed-kernels.c")
        # Every kernel of an eager pack declares its DirectTable; the plan
        # never invokes this one, so the table is never bound.
        evaluator["direct_table"].update(library_path="qed-kernels.so", evaluator_state_sha256=sha256_hex(state),
                                         invocation_stride=8 * len(names) + 8, attachment_stride=8 * len(outputs) + 8)
        kernel["f64_evaluator_manifest"] = evaluator
        source += (f"uint64_t k{kid}_complexf64_get_buffer_len(void) {{ return 0u; }}\n"
                   f"void k{kid}_complexf64(const double complex* in, double complex* s, double complex* out) "
                   f"{{ (void)s; {body} }}\n")
        kernels.append(kernel)
    pack["kernels"] = kernels
    add_native_library(builder, NATIVE_KERNEL_ROOT, "qed-kernels", source, compiler=compiler, marker=marker)
    return pack


def prepared_kernel_pack_text(pack: Dict[str, Any], template: str = PACK_RECURRENCE_TEMPLATE) -> str:
    """The pack as the generator writes it (indented, UTF-8), with the
    recurrence template placed as its own source text."""
    text = json.dumps(pack, indent=2, ensure_ascii=False)
    return text.replace(json.dumps(PACK_TEMPLATE_PLACEHOLDER), template)


def prepared_pack_payload_paths(pack: Dict[str, Any]) -> List[str]:
    """Every payload path the pack names, relative to its payload root."""
    paths = []
    for item in pack["kernels"] + pack.get("kernel_variants", []):
        m = item["f64_evaluator_manifest"]
        if "exact_evaluator_state_path" in item:
            paths.append(item["exact_evaluator_state_path"])
        paths += [m["application_path"], m["plane_application"]["application_path"], m["evaluator_state_path"]]
        if isinstance(m.get("direct_table"), dict) and m["direct_table"].get("descriptor_path"):
            paths.append(m["direct_table"]["descriptor_path"])
    return sorted(set(paths))


# -- runtime physics and runtime evaluator manifests -------------------------

ParticleSpec = tuple  # (name, pdg, "initial" | "final")

EE_MUMU_PARTICLES = (("e+", -11, "initial"), ("e-", 11, "initial"), ("mu+", -13, "final"), ("mu-", 13, "final"))


def _helicity_id(values: Sequence[int]) -> str:
    return "h" + "".join("p" if v > 0 else "m" for v in values)


def runtime_physics(process_id: str, expression: str, particles: Sequence[ParticleSpec] = EE_MUMU_PARTICLES, *,
                    color_accuracy: str = "full", lc_words: Optional[Sequence[Sequence[int]]] = None,
                    helicity_count: Optional[int] = None, groups: Optional[List[Dict[str, Any]]] = None,
                    extensions: Optional[Dict[str, Any]] = None,
                    structural_zero: Optional[Callable[[Sequence[int]], bool]] = None) -> Dict[str, Any]:
    """A valid "physics.json" record: every helicity (of the first
    `helicity_count` sign vectors) computed with coefficient 1, except those
    whose values `structural_zero` accepts, which are structural zeros (not
    computed, coefficient 0, their own representative); one contracted
    colour component for "nlc"/"full", else one LC flow per word; by default
    one reduction group per computed helicity over every colour component."""
    n = len(particles)
    helicities = []
    for k in range(helicity_count if helicity_count is not None else 2 ** n):
        values = [1 if (k >> (n - 1 - i)) & 1 else -1 for i in range(n)]
        hid = _helicity_id(values)
        zero = structural_zero is not None and structural_zero(values)
        helicities.append({"id": hid, "index": k, "values": values, "computed": not zero, "structural_zero": zero,
                           "representative_id": hid, "coefficient": 0.0 if zero else 1.0})
    lc = color_accuracy == "lc"
    if lc:
        words = lc_words if lc_words is not None else [list(range(1, n + 1))]
        colors = [{"kind": "lc-flow", "id": "f" + "_".join(map(str, w)), "index": k, "word": list(w),
                   "computed": True, "representative_id": "f" + "_".join(map(str, w)), "coefficient": 1.0}
                  for k, w in enumerate(words)]
    else:
        colors = [{"kind": "contracted-color", "id": "color:singlet", "index": 0,
                   "description": "contracted colour of the whole process"}]
    color_ids = [c["id"] for c in colors]
    if groups is None:
        groups = [{"id": f"g:{k}", "representative_helicity_id": h["id"], "representative_color_id": color_ids[0],
                   "physical_helicity_ids": [h["id"]], "physical_color_ids": list(color_ids)}
                  for k, h in enumerate(helicities) if h["computed"]]
    return {
        "schema_version": 1,
        "kind": "pyvorantel-resolved-physics",
        "process_id": process_id,
        "process": expression,
        "color_accuracy": color_accuracy,
        "coverage": {"helicities": "complete", "color": "complete" if lc else "contracted",
                     "color_kind": "physical-lc-flows" if lc else "contracted-color",
                     "structural_zero_helicity_count": sum(h["structural_zero"] for h in helicities)},
        "external_particles": [
            {"index": i, "label": i + 1, "particle": name, "pdg": pdg, "role": role, "momentum_slot": i,
             "momentum_components": ["E", "px", "py", "pz"]}
            for i, (name, pdg, role) in enumerate(particles)],
        "helicities": helicities,
        "color_components": colors,
        "reduction": {"kind": "lc-diagonal" if lc else "contracted-color", "groups": groups},
        "model_parameters": [],
        "selectors": {"helicity": True, "color_flow": lc, "contracted_color": False},
        "extensions": dict(extensions or {}),
    }


def oversized_reduction_physics(helicities: int = 4000, colors: int = 4000, groups: int = 4) -> Dict[str, Any]:
    """An LC physics record of twelve gluons (colour words over the first
    nine) whose few reduction groups each
    list every helicity and every colour flow: about 1.2 MB of JSON that
    describes helicities x colours members per group."""
    import itertools
    particles = [("g", 21, "initial")] * 2 + [("g", 21, "final")] * 10
    words = [[1, 2] + list(w) for w in itertools.islice(itertools.permutations(range(3, 10)), colors)]
    record = runtime_physics("gg_10g", "g g > g g g g g g g g g g", particles, color_accuracy="lc", lc_words=words,
                             helicity_count=helicities, groups=[])
    for k, h in enumerate(record["helicities"]):  # short ids keep the document small
        h["id"] = h["representative_id"] = f"h{k}"
    for k, c in enumerate(record["color_components"]):
        c["id"] = c["representative_id"] = f"c{k}"
    helicity_ids = [h["id"] for h in record["helicities"]]
    color_ids = [c["id"] for c in record["color_components"]]
    record["reduction"]["groups"] = [
        {"id": f"lc:{k}", "representative_helicity_id": helicity_ids[0], "representative_color_id": color_ids[0],
         "physical_helicity_ids": helicity_ids, "physical_color_ids": color_ids} for k in range(groups)]
    return record


ON_THE_FLY_CAPABILITIES = {
    "lc": ("corvesta.on-the-fly.complex-f64.v1", "corvesta.on-the-fly.lc-color.v1"),
    "nlc": ("corvesta.on-the-fly.complex-f64.v1", "corvesta.on-the-fly.contracted-color.v1"),
    "full": ("corvesta.on-the-fly.complex-f64.v1", "corvesta.on-the-fly.contracted-color.v1"),
}


def on_the_fly_execution(process: Dict[str, Any]) -> Dict[str, Any]:
    """A valid on-the-fly execution manifest for an outer process record."""
    accuracy = process["color_accuracy"]
    lc = accuracy == "lc"
    return {
        "schema_version": 3,
        "kind": "pyvorantel-runtime-on-the-fly-execution",
        "required_runtime_capabilities": list(ON_THE_FLY_CAPABILITIES[accuracy]),
        "process": process["expression"],
        "key": process["id"],
        "color_accuracy": accuracy,
        "external_pdg_order": list(process["external_pdgs"]),
        "kernel_pack": {"manifest_path": "model/eager-kernel-pack.json", "payload_root": "model/eager-kernels"},
        "runtime_options": {"point_tile_size": 64, "query_construction_threads": 2},
        "selector_policy": {"color_coverage": "complete" if lc else "contracted", "color_basis": "trace",
                            "reference_color_word": None, "trace_reflections_folded": False,
                            "selector_census": {"physical_helicity_count": 16, "physical_color_flow_count": 1}},
        "runtime_metadata": {"color_contraction": None},
        "runtime_container": {"kind": "pyvorantel-on-the-fly-runtime-container", "schema_version": 1,
                              "storage_abi": "qelbin-v1", "path": "on-the-fly-runtime.qelbin",
                              "seed_member_path": "on-the-fly/process-seed-v1.bin"},
    }


EAGER_CAPABILITIES = ("eager-direct-arena-v1", "corvesta.eager-runtime-layout.complex-f64.v1")


def eager_execution(process: Dict[str, Any], lowering_result: Dict[str, Any], container: bytes, *,
                    interaction_count: Optional[int] = None) -> Dict[str, Any]:
    """The eager execution manifest ("execution.json") of an outer process
    record, from the result dictionary of `_lower_eager_runtime_v1` and the
    container file it wrote (size and digest from hashlib). The DAG summary
    and the materialization census are derived from the inspection counts:
    every interaction of the DAG is evaluated unless `interaction_count`
    says the DAG holds more."""
    summary = copy.deepcopy(lowering_result["inspection_summary"])
    interactions = summary["invocation_count"] if interaction_count is None else interaction_count
    dag = {"current_count": summary["current_count"], "source_count": summary["source_count"],
           "interaction_count": interactions, "interaction_evaluation_count": summary["invocation_count"],
           "amplitude_root_count": summary["closure_count"], "truncated": False}
    census = {"amplitude_root_count": dag["amplitude_root_count"], "current_count": dag["current_count"],
              "interaction_count": interactions, "source_count": dag["source_count"],
              **{k: summary[k] for k in ("attachment_count", "closure_count", "finalization_count",
                                         "invocation_count")}}
    record = lowering_result["runtime_container"]
    runtime_container = {"kind": record["kind"], "schema_version": record["schema_version"],
                         "storage_abi": record["storage_abi"], "path": "eager-runtime.qelbin",
                         "size_bytes": len(container), "sha256": sha256_hex(container),
                         "member_count": record["member_count"],
                         "unpacked_size_bytes": record["unpacked_size_bytes"],
                         "index_sha256": record["index_sha256"]}
    return {
        "schema_version": 3,
        "kind": "pyvorantel-runtime-eager-execution",
        "required_runtime_capabilities": list(EAGER_CAPABILITIES),
        "process": process["expression"],
        "key": process["id"],
        "color_accuracy": process["color_accuracy"],
        "external_pdg_order": list(process["external_pdgs"]),
        "eager_plan_abi": "pyvorantel-eager-plan-v3",
        "kernel_pack": {"manifest_path": "model/eager-kernel-pack.json", "payload_root": "model/eager-kernels"},
        "runtime_options": {"point_tile_size": 64, "workspace_mib": 64},
        "plan": {
            "kind": "pyvorantel-runtime-eager-execution",
            "eager_plan_abi": lowering_result["eager_plan_abi"],
            "lowering_input_abi": lowering_result["lowering_input_abi"],
            "lowering_input_sha256": lowering_result["lowering_input_sha256"],
            "runtime_layout_abi": lowering_result["runtime_layout_abi"],
            "required_runtime_capabilities": list(lowering_result["required_runtime_capabilities"]),
            "runtime_container": runtime_container,
            "inspection_summary": summary,
            "materialization_census": {"abi": "pyvorantel-fully-resident-materialization-census-v1",
                                       "basis": "immutable-fully-resident-eager-plan",
                                       "final": dict(census), "peak": dict(census), "final_equals_peak": True},
        },
        "dag_summary": dag,
    }


def on_the_fly_artifact(root: os.PathLike, process_ids: Sequence[str] = ("ee_mumu",), *,
                        color_accuracy: str = "full") -> "ArtifactBuilder":
    """An artifact whose processes (e+ e- > mu+ mu-, sharing one expression
    but not one id) evaluate on the on-the-fly lane: a direct manifest at
    "model/execution.json" for one process, else an execution set there with
    one manifest per process at "model/<id>/execution.json"; each runtime
    container lies beside its manifest, owned by its process. Manifests are kept in `b.executions` (path -> record);
    call `b.write_executions()` after editing them. The container is a
    placeholder: artifacts the lane can load, with a real seed and both
    catalogues, come from tests/support/on_the_fly_artifact.py."""
    b = ArtifactBuilder(root, kind="pyvorantel-process" if len(process_ids) == 1 else "pyvorantel-process-set")
    b.add_payload(b.requested_path, b"[model]\nname = \"sm\"\n", role="configuration-requested",
                  media_type="application/toml")
    b.add_payload(b.effective_path, b"[model]\nname = \"sm\"\n", role="configuration-effective",
                  media_type="application/toml")
    b.executions = {}
    for pid in process_ids:
        expression = "e+ e- > mu+ mu-"
        process = b.add_process(pid, expression, [-11, 11, -13, 13], color_accuracy=color_accuracy,
                                capabilities=ON_THE_FLY_CAPABILITIES[color_accuracy],
                                physics=canonical_json(runtime_physics(pid, expression,
                                                                       color_accuracy=color_accuracy)).encode())
        direct = len(process_ids) == 1
        directory = "model" if direct else f"model/{pid}"
        b.executions[f"{directory}/execution.json"] = on_the_fly_execution(process)
        container = f"{directory}/on-the-fly-runtime.qelbin"
        b.add_payload(container, b"QELBIN-placeholder", role="evaluator-state",
                      media_type="application/octet-stream", process_id=pid)
    if len(process_ids) > 1:
        b.default_process_id = process_ids[0]
        b.executions["model/execution.json"] = {
            "schema_version": 3,
            "kind": "pyvorantel-runtime-execution-set",
            "required_runtime_capabilities": sorted(ON_THE_FLY_CAPABILITIES[color_accuracy]),
            "processes": [{"process_id": pid, "manifest_path": f"{pid}/execution.json",
                           "required_runtime_capabilities": list(ON_THE_FLY_CAPABILITIES[color_accuracy])}
                          for pid in process_ids],
        }
    b.write_executions()
    return b


def _write_executions(self: "ArtifactBuilder") -> None:
    """(Re)declares every manifest of `self.executions` (a dict is written as
    canonical JSON, bytes as they stand) with role "evaluator-manifest"."""
    for path, record in self.executions.items():
        data = record if isinstance(record, bytes) else canonical_json(record).encode()
        self.payloads = [p for p in self.payloads if p["path"] != path]
        self.add_payload(path, data, role="evaluator-manifest")


ArtifactBuilder.write_executions = _write_executions


def _replace_payload(self: "ArtifactBuilder", path: str, data: bytes) -> Dict[str, Any]:
    """Re-declares the payload at `path` with `data`, keeping its role,
    media type, target and process."""
    old = self.payload(path)
    self.payloads = [p for p in self.payloads if p["path"] != path]
    extra = {k: old[k] for k in ("target", "process_id") if k in old}
    if "target" not in extra:
        extra["target"] = None
    return self.add_payload(path, data, role=old["role"], media_type=old["media_type"],
                            executable=old["executable"], **extra)


ArtifactBuilder.replace_payload = _replace_payload


def replace_eager_container(builder: "ArtifactBuilder", lowering_result: Dict[str, Any], container: bytes,
                            process_id: str = "ee_mumu") -> None:
    """Puts `container` (a crafted eager runtime container) in place of the
    process's and rewrites its execution manifest for it: size and digest
    from the bytes, index digest from the footer, unpacked size from the
    members, the rest from `lowering_result`."""
    result = copy.deepcopy(lowering_result)
    members = read_qelbin(container, verify_member_digests=False)
    result["runtime_container"]["index_sha256"] = container[-32:].hex()  # the footer ends with it
    result["runtime_container"]["unpacked_size_bytes"] = sum(len(m.payload) for m in members)
    builder.replace_payload(f"processes/{process_id}/eager-runtime.qelbin", container)
    path = f"processes/{process_id}/execution.json"
    builder.executions[path] = eager_execution(builder.process(process_id), result, container)
    builder.write_executions()


GLUONS_4 = (("g", 21, "initial"), ("g", 21, "initial"), ("g", 21, "final"), ("g", 21, "final"))
GG_GG_LC_WORDS = ([1, 2, 3, 4], [1, 2, 4, 3], [1, 3, 2, 4], [1, 3, 4, 2], [1, 4, 2, 3], [1, 4, 3, 2])


def recurrence_artifact(root: os.PathLike, *, physics: Optional[Dict[str, Any]] = None) -> "ArtifactBuilder":
    """An artifact of g g > g g on the recurrence lane: the skeleton
    recurrence manifest of tests/support/recurrence at
    "processes/gg_gg/execution.json" (kept in `b.executions`), its root
    schedule (unbound evaluator state) and process binding (owned by the
    process) as placeholder payloads, and LC physics over the six colour
    orderings unless `physics` is given."""
    from tests.support.recurrence import execution_manifest as em
    b = ArtifactBuilder(root)
    b.add_payload(b.requested_path, b"[model]\nname = \"sm\"\n", role="configuration-requested",
                  media_type="application/toml")
    b.add_payload(b.effective_path, b"[model]\nname = \"sm\"\n", role="configuration-effective",
                  media_type="application/toml")
    outer = em.outer_process()
    if physics is None:
        physics = runtime_physics(outer["id"], outer["expression"], GLUONS_4, color_accuracy="lc",
                                  lc_words=GG_GG_LC_WORDS)
    b.add_process(outer["id"], outer["expression"], outer["external_pdgs"], color_accuracy=outer["color_accuracy"],
                  capabilities=outer["required_runtime_capabilities"], physics=canonical_json(physics).encode())
    manifest = em.golden_manifest()
    directory = f"processes/{outer['id']}"
    b.evaluator_manifest_path = f"{directory}/execution.json"
    b.executions = {b.evaluator_manifest_path: manifest}
    b.add_payload(manifest["plan"]["runtime_schedule"]["path"], b"QELBIN-schedule", role="evaluator-state",
                  media_type="application/octet-stream")
    b.add_payload(f"{directory}/{manifest['plan']['process_binding']['path']}", b"binding", role="evaluator-state",
                  media_type="application/octet-stream", process_id=outer["id"])
    b.write_executions()
    return b


def eager_artifact(root: os.PathLike, lowering_result: Dict[str, Any], container: bytes, *,
                   physics: Optional[Dict[str, Any]] = None, process_id: str = "ee_mumu",
                   expression: str = "e+ e- > mu+ mu-", pdgs: Sequence[int] = (-11, 11, -13, 13),
                   color_accuracy: str = "full", model_name: str = "qed") -> "ArtifactBuilder":
    """An artifact of e+ e- > mu+ mu- on the eager lane, for the native
    target: the container that `_lower_eager_runtime_v1` wrote (`container`,
    its bytes) at "processes/ee_mumu/eager-runtime.qelbin" as the process's
    evaluator state, its execution manifest beside it (kept in
    `b.executions`; call `b.write_executions()` after editing it), and full
    colour physics unless `physics` is given; `process_id`, `expression`,
    `pdgs`, `color_accuracy` and `model_name` describe another process."""
    b = ArtifactBuilder(root, target={"triple": NATIVE_TRIPLE, "cpu_features": []})
    configuration = f"[model]\nname = \"{model_name}\"\n".encode()
    b.add_payload(b.requested_path, configuration, role="configuration-requested", media_type="application/toml")
    b.add_payload(b.effective_path, configuration, role="configuration-effective", media_type="application/toml")
    pid = process_id
    if physics is None:
        physics = runtime_physics(pid, expression, color_accuracy=color_accuracy)
    # The artifact keeps the process's capabilities in byte order.
    process = b.add_process(pid, expression, list(pdgs), color_accuracy=color_accuracy,
                            capabilities=sorted(EAGER_CAPABILITIES), physics=canonical_json(physics).encode())
    directory = f"processes/{pid}"
    b.evaluator_manifest_path = f"{directory}/execution.json"
    b.executions = {b.evaluator_manifest_path: eager_execution(process, lowering_result, container)}
    b.add_payload(f"{directory}/eager-runtime.qelbin", container, role="evaluator-state",
                  media_type="application/octet-stream", process_id=pid)
    b.write_executions()
    b.lowering_result = lowering_result  # for `replace_eager_container`
    return b


EAGER_KERNEL_PACK_PATH = "model/eager-kernel-pack.json"


def qed_runtime_physics(*, alpha: float, structural_zeros=None, mutable: bool = False) -> Dict[str, Any]:
    """The full-colour physics of e+ e- > mu+ mu- with its one normalization
    parameter "normalization.alpha_ew" at `alpha`, `mutable` only where a
    value depends on it (the coupling convention's normalization, or a
    derivation kernel that reads it): with e inside the kernels an update
    would move nothing. The helicities that `structural_zeros` selects (as
    for `ee_to_mumu`) are structural zeros."""
    from tests.support.eager_input import structural_zero_predicate
    physics = runtime_physics("ee_mumu", "e+ e- > mu+ mu-", color_accuracy="full",
                              structural_zero=structural_zero_predicate(structural_zeros))
    physics["model_parameters"] = [{"name": "normalization.alpha_ew", "kind": "normalization", "default_real": alpha,
                                    "default_imaginary": 0.0, "mutable": mutable}]
    return physics


def lowered_eager_runtime(lowering_input: Any) -> tuple:
    """The extension's lowering of `lowering_input` into a temporary
    container: its result dictionary and the container's bytes."""
    import tempfile

    import pyvorantel._corvesta as module
    with tempfile.TemporaryDirectory() as work:
        destination = Path(work, "eager-runtime.qelbin")
        result = module._lower_eager_runtime_v1(lowering_input, destination)
        return result, destination.read_bytes()


def lowered_qed_eager_artifact(tmp: Path, *, alpha: float):
    """The extension's lowering of tests.support.eager_input.ee_to_mumu
    (container at tmp/"eager-runtime.qelbin") as an eager artifact builder
    under tmp/"art" with qed_runtime_physics(alpha), and the path of that
    physics written as tmp/"physics.json" for the probes."""
    import pyvorantel._corvesta as c
    from tests.support.eager_input import ee_to_mumu
    destination = tmp / "eager-runtime.qelbin"
    result = c._lower_eager_runtime_v1(ee_to_mumu().build(), destination)
    physics = qed_runtime_physics(alpha=alpha)
    physics_path = tmp / "physics.json"
    physics_path.write_text(json.dumps(physics), encoding="utf-8")
    return eager_artifact(tmp / "art", result, destination.read_bytes(), physics=physics), physics_path


def qed_plan_probe_artifact(tmp: Path, plan_probe: os.PathLike, *, planes: bool = False):
    """The artifact of `lowered_qed_eager_artifact(tmp)` holding the payloads
    of the native pack (and with `planes` those of the JIT plane
    applications as well), written; every pack beside it as
    tmp/"<name>-pack.json" ("plan": the pack the plan is built from,
    "native", "jit"); and the plan probe's finished "executable" run over
    it. Returns the root, the pack paths by name and that run."""
    import subprocess

    from tests.support.eager_input import ALPHA, E_CHARGE
    builder, physics_path = lowered_qed_eager_artifact(tmp, alpha=ALPHA)
    plan_pack = qed_jit_kernel_pack()
    packs = {"plan": plan_pack, "native": qed_native_kernel_pack(builder, plan_pack, coupling=E_CHARGE)}
    if planes:
        packs["jit"] = jit_runtime_kernel_pack(builder, plan_pack, {0: qed_vertex_listing(16, E_CHARGE),
                                                                    1: qed_vertex_listing(8, E_CHARGE)})
    root = builder.write()
    paths = {}
    for name, pack in packs.items():
        paths[name] = tmp / f"{name}-pack.json"
        paths[name].write_text(prepared_kernel_pack_text(pack), encoding="utf-8")
    done = subprocess.run([str(plan_probe), "executable", str(root), str(paths["plan"]), str(physics_path)],
                          capture_output=True, text=True, timeout=60)
    return root, paths, done


def write_eager_kernel_pack(builder: "ArtifactBuilder", pack: Dict[str, Any]) -> None:
    """(Re)declares `pack` as the artifact's eager kernel pack."""
    builder.payloads = [p for p in builder.payloads if p["path"] != EAGER_KERNEL_PACK_PATH]
    builder.add_payload(EAGER_KERNEL_PACK_PATH, prepared_kernel_pack_text(pack).encode("utf-8"),
                        role="evaluator-manifest")
    builder.native_kernel_pack = pack


def qed_eager_runtime_artifact(root: os.PathLike, *, coupling_convention: bool = False, compiler: str = "cc",
                               lowering_input=None, marker: Optional[os.PathLike] = None,
                               physics_parameters: Sequence[Dict[str, Any]] = (),
                               derivation: Optional[DerivationKernelSpec] = None,
                               backend: str = "cpp", row_image_probe: Optional[os.PathLike] = None,
                               structural_zeros=None) -> "ArtifactBuilder":
    """A complete eager artifact of e+ e- > mu+ mu- that `Runtime` loads: the
    lowering input of `tests.support.eager_input.ee_to_mumu` lowered by the
    module's `_lower_eager_runtime_v1`, its native DirectTable kernels
    compiled here with `compiler` into a declared library, the native pack at
    "model/eager-kernel-pack.json", the execution manifest and the physics.
    With `coupling_convention` the kernels carry 1/sqrt(2) per vertex and the
    normalization the couplings (see `ee_to_mumu`), so that
    "normalization.alpha_ew" is mutable and scales |M|^2 as alpha^2;
    otherwise the kernels carry e and it is immutable. `lowering_input` replaces the default input; `marker` goes to
    `qed_native_kernel_pack`; `physics_parameters` join the physics' model
    parameters (for an input that declares more); `derivation` adds the
    pack's model-parameter kernel (see `qed_native_kernel_pack`). The builder is returned unwritten (call
    `write()`), so that a test can still edit it; its pack is kept in
    `native_kernel_pack` (re-declare an edited one with
    `write_eager_kernel_pack`). With `backend` "jit" the kernels are JIT plane
    applications compiled from Symbolica listings of the same physics
    (`jit_runtime_kernel_pack`, which `row_image_probe` passes to) and no
    native code is built. `structural_zeros` goes to `ee_to_mumu` and
    `qed_runtime_physics` (see `EE_MUMU_STRUCTURAL_ZEROS` for the default)."""
    from tests.support.eager_input import ALPHA, CONVENTION_VERTEX, E_CHARGE, ee_to_mumu
    if lowering_input is None:
        lowering_input = ee_to_mumu(coupling_convention=coupling_convention, structural_zeros=structural_zeros).build()
    result, container = lowered_eager_runtime(lowering_input)
    reads_alpha = coupling_convention or (derivation is not None and "normalization.alpha_ew" in derivation[0])
    physics = qed_runtime_physics(alpha=ALPHA, structural_zeros=structural_zeros, mutable=reads_alpha)
    physics["model_parameters"] += [dict(p) for p in physics_parameters]
    builder = eager_artifact(root, result, container, physics=physics)
    coupling = CONVENTION_VERTEX if coupling_convention else E_CHARGE
    if backend == "jit":
        if derivation is not None:
            raise ValueError("the JIT QED pack has no derivation kernel")
        pack = jit_runtime_kernel_pack(builder, qed_jit_kernel_pack(),
                                       {kid: qed_vertex_listing(n, coupling) for kid, n in ((0, 16), (1, 8))},
                                       row_image_probe=row_image_probe)
    else:
        pack = qed_native_kernel_pack(builder, qed_jit_kernel_pack(), coupling=coupling, compiler=compiler,
                                      marker=marker, derivation=derivation)
    write_eager_kernel_pack(builder, pack)
    return builder



# -- JIT eager kernel packs ----------------------------------------------------

# The Dirac matrices of _DIRECT_TABLE_PRELUDE_C, entry by entry.
_DIRAC = [
    [[1 if (a, c) in ((0, 2), (1, 3), (2, 0), (3, 1)) else 0 for c in range(4)] for a in range(4)],
    [[{(0, 3): 1, (1, 2): 1, (2, 1): -1, (3, 0): -1}.get((a, c), 0) for c in range(4)] for a in range(4)],
    [[{(0, 3): -1j, (1, 2): 1j, (2, 1): 1j, (3, 0): -1j}.get((a, c), 0) for c in range(4)] for a in range(4)],
    [[{(0, 2): 1, (1, 3): -1, (2, 0): -1, (3, 1): 1}.get((a, c), 0) for c in range(4)] for a in range(4)],
]


def symbolica_constant_text(value: complex) -> str:
    """A constant of a Symbolica listing: exact binary fractions, the
    imaginary part marked with 𝑖."""
    from fractions import Fraction
    value = complex(value)
    re, im = Fraction(value.real), Fraction(value.imag)
    if im == 0:
        return str(re)
    imag = f"{abs(im.numerator)}𝑖/{im.denominator}"
    if re == 0:
        return ("-" if im < 0 else "") + imag
    return f"{re}{'-' if im < 0 else '+'}{imag}"


class SymbolicaListing:
    """A Symbolica instruction listing built instruction by instruction:
    `param(i)`, `const(value)` and the results of `add`/`mul`/`inv` are
    slots; `out(k, slot)` assigns output k."""

    def __init__(self) -> None:
        self.instructions: List[str] = []
        self.constants: List[str] = []
        self.temps = 0

    @staticmethod
    def param(i: int) -> str:
        return f"('param', {i})"

    def const(self, value: complex) -> str:
        text = symbolica_constant_text(value)
        if text not in self.constants:
            self.constants.append(text)
        return f"('const', {self.constants.index(text)})"

    def _temp(self) -> str:
        self.temps += 1
        return f"('temp', {self.temps - 1})"

    def _op(self, name: str, args: Sequence[str], dst: Optional[str] = None) -> str:
        dst = dst or self._temp()
        self.instructions.append(f"('{name}', {dst}, [{', '.join(args)}], 0)")
        return dst

    def add(self, *args: str) -> str:
        return args[0] if len(args) == 1 else self._op("add", args)

    def mul(self, *args: str) -> str:
        return args[0] if len(args) == 1 else self._op("mul", args)

    def inv(self, base: str) -> str:
        dst = self._temp()
        self.instructions.append(f"('pow', {dst}, {base}, -1, False)")
        return dst

    def out(self, k: int, value: str) -> None:
        self.instructions.append(f"('assign', ('out', {k}), {value})")

    def text(self) -> str:
        return f"([{', '.join(self.instructions)}], 0, [{', '.join(self.constants)}])"


def qed_vertex_listing(inputs: int, coupling: float) -> str:
    """What _QED_DIRECT_TABLE_C computes, as a listing: coupling times the
    current of the left and right spinors, divided by the square of the sum
    of the two momenta when the kernel reads them (16 inputs)."""
    s = SymbolicaListing()
    b = [s.param(c) for c in range(4)]
    r = [s.param(4 + c) for c in range(4)]
    scale = s.const(coupling)
    if inputs == 16:
        q = [s.add(s.param(8 + m), s.param(12 + m)) for m in range(4)]
        sign = [s.const(1), s.const(-1), s.const(-1), s.const(-1)]
        q2 = s.add(*[s.mul(sign[m], q[m], q[m]) for m in range(4)])
        scale = s.mul(scale, s.inv(q2))
    for m in range(4):
        terms = []
        for a in range(4):
            for c in range(4):
                g = _DIRAC[m][a][c]
                if g == 1:
                    terms.append(s.mul(b[a], r[c]))
                elif g != 0:
                    terms.append(s.mul(s.const(g), b[a], r[c]))
        s.out(m, s.mul(scale, s.add(*terms)))
    return s.text()


def jit_row_image(row_image_probe: os.PathLike, listing: str, inputs: int) -> bytes:
    """The row application image (complex, not for the plane arena) of the
    Symbolica `listing` over `inputs` complex parameters, compiled by
    `row_image_probe` (the built tests/jit/jit_row_image_probe) as a
    generator compiles a JIT kernel's row evaluator."""
    import tempfile
    with tempfile.TemporaryDirectory() as work:
        source, out = Path(work, "listing.txt"), Path(work, "row.tnx")
        source.write_text(listing, encoding="utf-8")
        run_checked([row_image_probe, source, inputs, out], timeout=60)
        return out.read_bytes()


def jit_runtime_kernel_pack(builder: "ArtifactBuilder", jit_pack: Dict[str, Any], listings: Dict[int, str], *,
                            optimization_level: int = 2, compress: bool = False,
                            row_image_probe: Optional[os.PathLike] = None) -> Dict[str, Any]:
    """`jit_pack` with each kernel of `listings` compiled from its Symbolica
    listing by the module's `_compile_tarnex_plane_application_v2`, its
    plane-table descriptor made by `_eager_direct_descriptor_v1`, both (and
    the kernel's evaluator state) declared as payloads of `builder` under
    "model/eager-kernels"; kernels without a listing are dropped. The
    descriptor is its own payload, named by the kernel's direct table.
    The kernel's row evaluator gets the plane image too, unless
    `row_image_probe` (the built tests/jit/jit_row_image_probe) compiles the
    listing into a row application for it, as a generator does."""
    import pyvorantel._corvesta as module
    pack = copy.deepcopy(jit_pack)
    kernels = []
    for kernel in pack["kernels"]:
        kid = kernel["kernel_id"]
        if kid not in listings:
            continue
        n, m = kernel["input_arity"], kernel["output_arity"]
        image = module._compile_tarnex_plane_application_v2(listings[kid], n, m, optimization_level, compress)
        descriptor = module._eager_direct_descriptor_v1(image, n, m)
        row_image = image if row_image_probe is None else jit_row_image(row_image_probe, listings[kid], n)
        evaluator = kernel["f64_evaluator_manifest"]
        plane = evaluator["plane_application"]
        plane.update(optimization_level=optimization_level, compression=compress,
                     source_digest=sha256_hex(listings[kid].encode("utf-8")))
        evaluator["optimization_level"] = optimization_level
        evaluator["direct_table"] = {
            "capability": "eager-direct-arena-v1", "source_application_abi": PLANE_APPLICATION_ABI,
            "descriptor_abi": "pyvorantel-eager-plane-table-descriptor-v1",
            "binding_abi": "pyvorantel-eager-plane-table-binding-v2", "descriptor_path": f"tables/k{kid}.desc",
            "descriptor_size_bytes": len(descriptor), "descriptor_sha256": sha256_hex(descriptor),
            "library_path": None, "function_name": None, "evaluator_state_sha256": None, "invocation_stride": None,
            "attachment_stride": None, "simd_lane_width": None, "instruction_count": None, "temporary_count": None,
            "input_complex_count": n, "output_complex_count": m}
        for path, data in ((plane["application_path"], image), (evaluator["application_path"], row_image),
                           (f"tables/k{kid}.desc", descriptor),
                           (kernel["exact_evaluator_state_path"], listings[kid].encode("utf-8"))):
            builder.add_payload(f"{NATIVE_KERNEL_ROOT}/{path}", data, role="evaluator-state",
                                media_type="application/octet-stream")
        kernels.append(kernel)
    pack["kernels"] = kernels
    return pack

# -- QCD eager artifacts -------------------------------------------------------

# The kernels of tests.support.eager_input's colour-ordered QCD currents, for
# momenta that all leave the process; each body maps the complex inputs (in
# input-contract order) to the outputs, which the run scales by the
# kernel's coupling.
_QCD_DIRECT_TABLE_C = _DIRECT_TABLE_PRELUDE_C + r"""
static const double M[4] = {1, -1, -1, -1};
static double complex mdot(const double complex* a, const double complex* b) {
  return a[0]*b[0] - a[1]*b[1] - a[2]*b[2] - a[3]*b[3];
}
typedef void (*body_t)(const double complex* in, double complex* out);
/* (A.B)(P-Q) + B (2Q+P).A - A (2P+Q).B */
static void three_gluon(const double complex* x, double complex* o) {
  const double complex *a = x, *b = x + 4, *p = x + 8, *q = x + 12;
  double complex u[4], w[4];
  for (int m = 0; m < 4; ++m) { u[m] = 2*q[m] + p[m]; w[m] = 2*p[m] + q[m]; }
  const double complex ab = mdot(a, b), ua = mdot(u, a), wb = mdot(w, b);
  for (int m = 0; m < 4; ++m) o[m] = ab*(p[m] - q[m]) + b[m]*ua - a[m]*wb;
}
/* A^mu B^nu - A^nu B^mu, row-major */
static void gluon_tensor(const double complex* x, double complex* o) {
  for (int m = 0; m < 4; ++m) for (int n = 0; n < 4; ++n) o[4*m+n] = x[m]*x[4+n] - x[n]*x[4+m];
}
/* H^{mu nu} C_nu */
static void tensor_vector(const double complex* x, double complex* o) {
  for (int m = 0; m < 4; ++m) {
    double complex t = 0;
    for (int n = 0; n < 4; ++n) t += x[4*m+n]*M[n]*x[16+n];
    o[m] = t;
  }
}
/* A_mu H^{mu nu} */
static void vector_tensor(const double complex* x, double complex* o) {
  for (int n = 0; n < 4; ++n) {
    double complex t = 0;
    for (int m = 0; m < 4; ++m) t += M[m]*x[m]*x[4+4*m+n];
    o[n] = t;
  }
}
static void slash_times(const double complex* v, const double complex* psi, double complex* o) {
  for (int i = 0; i < 4; ++i) {
    double complex t = 0;
    for (int k = 0; k < 4; ++k) for (int m = 0; m < 4; ++m) t += M[m]*v[m]*G[m][i][k]*psi[k];
    o[i] = t;
  }
}
/* gamma.J psi */
static void quark_gluon(const double complex* x, double complex* o) { slash_times(x, x + 4, o); }
/* -i J / P^2 */
static void gluon_propagator(const double complex* x, double complex* o) {
  const double q2 = creal(mdot(x + 4, x + 4));
  for (int m = 0; m < 4; ++m) o[m] = -I*x[m]/q2;
}
/* -i Pslash psi / P^2 */
static void quark_propagator(const double complex* x, double complex* o) {
  const double q2 = creal(mdot(x + 4, x + 4));
  double complex t[4];
  slash_times(x + 4, x, t);
  for (int i = 0; i < 4; ++i) o[i] = -I*t[i]/q2;
}
static uint32_t run(const view_t* v, uint32_t inputs, uint32_t outputs, double complex coupling, body_t body) {
  if (!v) return 1;
  if (inputs > 20 || outputs > 16) return 2;
  const uint32_t in_planes = 2 * inputs;
  if (v->invocation_stride != 4 * (in_planes + 2) || v->attachment_stride != 4 * (2 * outputs + 2) ||
      v->first_point != 0) return 2;
  for (uint32_t r = 0; r < v->invocation_rows; ++r) {
    const uint8_t* row = v->invocations + (uint64_t)r * v->invocation_stride;
    uint32_t id[40];
    for (uint32_t k = 0; k < in_planes; ++k) { id[k] = field(row, k); if (id[k] >= v->plane_count) return 2; }
    const uint64_t start = field(row, in_planes), count = field(row, in_planes + 1);
    if (start + count > v->attachment_rows) return 2;
    for (uint32_t p = 0; p < v->point_count; ++p) {
      double complex in[20], out[16];
      for (uint32_t k = 0; k < inputs; ++k) in[k] = v->planes[id[2*k]].base[p] + I * v->planes[id[2*k+1]].base[p];
      body(in, out);
      for (uint64_t a = start; a < start + count; ++a) {
        const uint8_t* att = v->attachments + a * v->attachment_stride;
        const uint32_t f = field(att, 2*outputs), accumulate = field(att, 2*outputs + 1);
        if (f >= v->factor_count) return 2;
        const double complex factor = coupling * (v->factor_re[f] + I * v->factor_im[f]);
        for (uint32_t m = 0; m < outputs; ++m) {
          const uint32_t re = field(att, 2*m), im = field(att, 2*m+1);
          if (re >= v->plane_count || im >= v->plane_count) return 2;
          const double complex x = factor * out[m];
          if (accumulate) { v->planes[re].base[p] += creal(x); v->planes[im].base[p] += cimag(x); }
          else { v->planes[re].base[p] = creal(x); v->planes[im].base[p] = cimag(x); }
        }
      }
    }
  }
  return 0;
}
"""

# kernel id: (contract kind, input roles with their widths, output width, C body)
QCD_KERNEL_SHAPES = {
    10: ("vertex", (("left-current", 4), ("right-current", 4), ("left-momentum", 4), ("right-momentum", 4)), 4,
         "three_gluon"),
    11: ("vertex", (("left-current", 4), ("right-current", 4)), 16, "gluon_tensor"),
    12: ("vertex", (("left-current", 16), ("right-current", 4)), 4, "tensor_vector"),
    13: ("vertex", (("left-current", 4), ("right-current", 4)), 4, "quark_gluon"),
    14: ("propagator", (("current", 4), ("momentum", 4)), 4, "gluon_propagator"),
    15: ("propagator", (("current", 4), ("momentum", 4)), 4, "quark_propagator"),
    16: ("vertex", (("left-current", 4), ("right-current", 16)), 4, "vector_tensor"),
}


def qcd_jit_kernel_pack(kernel_ids: Sequence[int]) -> Dict[str, Any]:
    """The validated JIT pack with the QCD kernels `kernel_ids` in the shapes
    of QCD_KERNEL_SHAPES (no block variant)."""
    pack = validated_jit_kernel_pack(vertex_ids=(0,))
    settings = pack["optimization_settings"]
    kernels = []
    for kid in sorted(kernel_ids):
        kind, roles, outputs, body = QCD_KERNEL_SHAPES[kid]
        inputs = [kernel_input(role, c, f"{role}{c}") for role, width in roles for c in range(width)]
        kernels.append(prepared_kernel(kid, kind, f"qcd-{body}", inputs, [f"current:{c}" for c in range(outputs)],
                                       [f"o{c}" for c in range(outputs)], [], settings))
    pack["kernels"] = kernels
    pack["kernel_variants"] = []
    return pack



def qcd_kernel_listing(kernel_id: int, coupling: complex) -> str:
    """What the body of QCD kernel `kernel_id` in _QCD_DIRECT_TABLE_C
    computes, times `coupling`, as a Symbolica listing."""
    _, roles, outputs, body = QCD_KERNEL_SHAPES[kernel_id]
    s = SymbolicaListing()
    x = [s.param(i) for i in range(sum(w for _, w in roles))]
    metric = [s.const(1), s.const(-1), s.const(-1), s.const(-1)]

    def mdot(a, b):
        return s.add(*[s.mul(metric[m], a[m], b[m]) for m in range(4)])

    def slash_times(v, psi):
        out = []
        for i in range(4):
            terms = []
            for k in range(4):
                for m in range(4):
                    g = _DIRAC[m][i][k]
                    if g != 0:
                        terms.append(s.mul(s.const(g * (1 if m == 0 else -1)), v[m], psi[k]))
            out.append(s.add(*terms))
        return out

    two = s.const(2)
    if body == "three_gluon":
        a, b, p, q = x[0:4], x[4:8], x[8:12], x[12:16]
        u = [s.add(s.mul(two, q[m]), p[m]) for m in range(4)]
        w = [s.add(s.mul(two, p[m]), q[m]) for m in range(4)]
        ab, ua, wb = mdot(a, b), mdot(u, a), mdot(w, b)
        minus = s.const(-1)
        o = [s.add(s.mul(ab, s.add(p[m], s.mul(minus, q[m]))), s.mul(b[m], ua), s.mul(minus, a[m], wb))
             for m in range(4)]
    elif body == "gluon_tensor":
        minus = s.const(-1)
        o = [s.add(s.mul(x[m], x[4 + n]), s.mul(minus, x[n], x[4 + m])) for m in range(4) for n in range(4)]
    elif body == "tensor_vector":
        o = [s.add(*[s.mul(metric[n], x[4 * m + n], x[16 + n]) for n in range(4)]) for m in range(4)]
    elif body == "vector_tensor":
        o = [s.add(*[s.mul(metric[m], x[m], x[4 + 4 * m + n]) for m in range(4)]) for n in range(4)]
    elif body == "quark_gluon":
        o = slash_times(x[0:4], x[4:8])
    elif body == "gluon_propagator":
        inverse = s.inv(mdot(x[4:8], x[4:8]))
        o = [s.mul(s.const(-1j), x[m], inverse) for m in range(4)]
    elif body == "quark_propagator":
        inverse = s.inv(mdot(x[4:8], x[4:8]))
        o = [s.mul(s.const(-1j), t, inverse) for t in slash_times(x[4:8], x[0:4])]
    else:
        raise ValueError(body)
    assert len(o) == outputs
    scale = s.const(coupling)
    for k, value in enumerate(o):
        s.out(k, s.mul(scale, value))
    return s.text()

def _c_complex(value: complex) -> str:
    value = complex(value)
    return f"({value.real!r} + I * {value.imag!r})"


def qcd_native_kernel_pack(builder: "ArtifactBuilder", couplings: Dict[int, complex], *,
                           compiler: str = "cc") -> Dict[str, Any]:
    """The native twin of `qcd_jit_kernel_pack(couplings)`: every kernel a
    DirectTable function of one C library compiled here, its coupling (the
    lowering input's coupling of the kernel's interactions, 1 for a
    propagator) inside it; declared under "model/eager-kernels" as
    `qed_native_kernel_pack` declares its library."""
    pack = qcd_jit_kernel_pack(list(couplings))
    pack["backend"] = "cpp"
    pack["target"] = dict(pack["target"], portable=False, target_triple=NATIVE_TRIPLE)
    source = _QCD_DIRECT_TABLE_C
    kernels = []
    for kernel in pack["kernels"]:
        kid = kernel["kernel_id"]
        _, _, outputs, body = QCD_KERNEL_SHAPES[kid]
        inputs = len(kernel["input_contracts"])
        state = f"native evaluator state of QCD kernel {kid}\n".encode()
        state_path = f"state-k{kid}.bin"
        builder.add_payload(f"{NATIVE_KERNEL_ROOT}/{state_path}", state, role="evaluator-state",
                            media_type="application/octet-stream")
        name = native_direct_table_symbol(kid)
        source += (f'static const metadata_t metadata_{kid} = {{64, 1, 31, {8 * inputs + 8}, {8 * outputs + 8}, '
                   f'{inputs}, {outputs}, 4, "{NATIVE_DIRECT_TABLE_ABI}", "{name}", "{NATIVE_TRIPLE}", '
                   f'"{sha256_hex(state)}"}};\n'
                   f"const metadata_t* {name}_metadata_v1(void) {{ return &metadata_{kid}; }}\n"
                   f"uint32_t {name}(const view_t* v) {{ return run(v, {inputs}, {outputs}, "
                   f"{_c_complex(couplings[kid])}, {body}); }}\n")
        kernel["exact_evaluator_state_path"] = state_path
        evaluator = compiled_f64_evaluator(kernel, pack["optimization_settings"], pack["backend"])
        evaluator.update(evaluator_state_path=state_path, library_path="qcd-kernels.so", source_path="qcd-kernels.c")
        kernel["f64_evaluator_manifest"] = {**evaluator, "direct_table": {
            "capability": "eager-direct-arena-v1", "source_application_abi": NATIVE_DIRECT_TABLE_ABI,
            "descriptor_abi": "pyvorantel-eager-plane-table-descriptor-v1",
            "binding_abi": "pyvorantel-eager-plane-table-binding-v2", "library_path": "qcd-kernels.so",
            "function_name": name, "evaluator_state_sha256": sha256_hex(state),
            "invocation_stride": 8 * inputs + 8, "attachment_stride": 8 * outputs + 8, "simd_lane_width": 4,
            "input_complex_count": inputs, "output_complex_count": outputs}}
        kernels.append(kernel)
    pack["kernels"] = kernels
    add_native_library(builder, NATIVE_KERNEL_ROOT, "qcd-kernels", source, compiler=compiler)
    return pack


QCD_PROCESSES = {
    # process key: expression, outgoing-order particles
    "gg_2g": ("g g > g g", GLUONS_4),
    "gg_3g": ("g g > g g g", GLUONS_4 + (("g", 21, "final"),)),
    "uu_gg": ("u u~ > g g", (("u", 2, "initial"), ("u~", -2, "initial"), ("g", 21, "final"), ("g", 21, "final"))),
}


def qcd_kernel_couplings(builder) -> Dict[int, complex]:
    """The coupling of each kernel of a QCD input builder: its interactions'
    coupling (one per kernel), 1 for a propagator."""
    from tests.support.eager_input import MISSING
    couplings: Dict[int, complex] = {}
    factors = builder.rows["exact_factors"]
    for row in builder.rows["interactions"]:
        f = factors[row["coupling_factor_id"]]
        value = complex(f["real"], f["imaginary"])
        if couplings.setdefault(row["kernel_id"], value) != value:
            raise ValueError(f"kernel {row['kernel_id']} is called with two couplings")
    for row in builder.rows["currents"]:
        if row["propagator_kernel_id"] != MISSING:
            couplings[row["propagator_kernel_id"]] = 1.0
    return couplings


def qcd_eager_runtime_artifact(root: os.PathLike, builder, *, compiler: str = "cc",
                               backend: str = "cpp") -> "ArtifactBuilder":
    """A complete eager artifact of a QCD process of
    `tests.support.eager_input` (`gluons_lc` or `uu_to_gg`, the unbuilt
    input builder `builder`): the input lowered by the module, the native
    kernels with the couplings of the input, the physics (leading-colour
    flows of the builder's orderings, those it replays not computed and
    represented by their replaying ordering, or the contracted colour) and the
    manifests. Returned unwritten, like `qed_eager_runtime_artifact`; with
    `backend` "jit" the kernels are plane applications compiled from
    `qcd_kernel_listing`."""
    pid = builder.process_key
    expression, particles = QCD_PROCESSES[pid]
    result, container = lowered_eager_runtime(builder.build())
    lc = bool(getattr(builder, "orderings", None))
    accuracy = "lc" if lc else "full"

    def flow_id(word):
        return "f" + "_".join(str(leg + 1) for leg in word)

    # A replayed ordering is a flow of the physics that no coherent group
    # computes: its representative is the ordering that replays it.
    replayed = getattr(builder, "replayed_orderings", {})
    words = [[leg + 1 for leg in word] for word in getattr(builder, "all_orderings", builder.orderings)] if lc else None
    # One reduction group per coherent group, named by its evaluator id: the
    # lane looks every coherent group up by that id. At full colour the two
    # colour structures of a helicity are two groups naming the same
    # helicity and the one contracted colour; the colour contraction ties
    # them, so each must carry that helicity (and its weight) alone.
    # The helicities the input declares structural zeros are zeros of the
    # physics too, and no reduction group names their coherent groups.
    zero = getattr(builder, "structural_zero", None)
    groups = []
    for g, (hels, word) in enumerate(builder.group_keys):
        if zero is not None and zero(hels):
            continue
        hid = _helicity_id(hels)
        cid = flow_id(word) if lc else "color:singlet"
        groups.append({"id": f"g:{g}", "representative_helicity_id": hid, "representative_color_id": cid,
                       "physical_helicity_ids": [hid], "physical_color_ids": [cid]})
    physics = runtime_physics(pid, expression, particles, color_accuracy=accuracy, lc_words=words, groups=groups,
                              structural_zero=zero)
    for flow in physics["color_components"]:
        word = tuple(leg - 1 for leg in flow.get("word", ()))
        if word in replayed:
            flow.update(computed=False, representative_id=flow_id(replayed[word]))
    b = eager_artifact(root, result, container, physics=physics, process_id=pid, expression=expression,
                       pdgs=[pdg for _, pdg, _ in particles], color_accuracy=accuracy, model_name=builder.model_name)
    couplings = qcd_kernel_couplings(builder)
    if backend == "jit":
        pack = jit_runtime_kernel_pack(b, qcd_jit_kernel_pack(list(couplings)),
                                       {kid: qcd_kernel_listing(kid, value) for kid, value in couplings.items()})
    else:
        pack = qcd_native_kernel_pack(b, couplings, compiler=compiler)
    write_eager_kernel_pack(b, pack)
    return b
