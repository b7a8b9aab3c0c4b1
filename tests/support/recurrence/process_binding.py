"""A writer of recurrence process bindings ("QELRDBN4", version 4) and of the
matching `RecurrenceProcessBinding` record of "execution.json".

The payload is a 344-byte little-endian header (counts, backend, target
shape, eight 32-byte identities) followed by the process id, the executor
target, length-prefixed CPU features, support words, the remap tables and the
executor records; :func:`encode` writes it from a plain dict and returns the
byte offset of every executor record, so tests can mutate one field in place.

    binding = sample_binding("native")
    payload, offsets = encode(binding)
    record = binding_record(binding, payload)
"""

from __future__ import annotations

import hashlib
import struct
from typing import Any, Dict, List, Tuple

MAGIC = b"QELRDBN4"
HEADER_BYTES = 344
NO_PARAMETER = 0xFFFFFFFF
ABI = "pyvorantel-recurrence-process-binding-v4"

# role codes and binding tags of an executor record
SOURCE, CONTRIBUTION, FINALIZATION, CLOSURE = 0, 1, 2, 3
NONE, INTRINSIC, JIT, NATIVE = 0, 1, 2, 3


def _text(value: str) -> bytes:
    data = value.encode()
    return struct.pack("<I", len(data)) + data


def _digest(name: str) -> bytes:
    return hashlib.sha256(name.encode()).digest()


def encode_executor(e: Dict[str, Any]) -> bytes:
    """One executor record; `e` has id, role, tag, flags, components and the
    tag's tail fields."""
    tag = e["tag"]
    if tag == NONE:
        tail = b""
    elif tag == INTRINSIC:
        scale = e.get("scale")  # None or (real_bits, imag_bits, parameter or None)
        real, imag, param = scale if scale else (0, 0, None)
        tail = struct.pack("<B3xQQI", 1 if scale else 0, real, imag, NO_PARAMETER if param is None else param)
        tail += _text(e["template"])
    elif tag == JIT:
        tail = struct.pack("<IIB3x", e["kernel_id"], e.get("level", 2), e.get("compressed", 0)) + e["source_digest"]
        tail += _text(e["source_path"]) + _text(e["source_abi"])
        pb, pp, sp, al = e.get("parameter_bindings", []), e.get("plane", []), e.get("scalar", []), e.get("aliases", [])
        tail += struct.pack("<IIII", len(pb), len(pp), len(sp), len(al))
        tail += b"".join(struct.pack("<B3xI", kind, index) for kind, index in pb)
        tail += b"".join(struct.pack("<BBHB3x", t, op, comp, imag) for t, op, comp, imag in pp)
        tail += b"".join(struct.pack("<BBHIQ", t, imag, 0, index, bits) for t, imag, index, bits in sp)
        tail += b"".join(struct.pack("<I", a) for a in al)
    else:
        coupling = e.get("coupling")
        real, imag = coupling if coupling else (0, 0)
        tail = struct.pack("<IB3xQQ", e["kernel_id"], 1 if coupling else 0, real, imag)
        tail += _text(e["library_path"]) + _text(e["entry_point"])
    body = struct.pack("<IBBHI", e["id"], e["role"], tag, e.get("flags", 0), e.get("components", 4)) + tail
    return struct.pack("<I", 4 + len(body)) + body


def encode(b: Dict[str, Any]) -> Tuple[bytes, List[int]]:
    r = b["remap"]
    bij = [r["state_templates"], r["source_templates"], r["direct_executors"], r["parameter_slots"]]
    pid = b["process_id"].encode()
    target = b["target"].encode()
    head = MAGIC + struct.pack("<IIIIIIII", 4, HEADER_BYTES, len(pid), len(b["support_words"]), len(target),
                               len(b["cpu_features"]), len(b["executors"]), b["executor_domain"])
    head += struct.pack("<BBBB", b["backend"], b["portable"], 64, 0)
    head += struct.pack("<11I", len(r["source_slots"]), len(r["public_flow_ids"]), len(r["physical_sector_ids"]),
                        *[x["count"] for x in bij], *[len(x["changes"]) for x in bij])
    for name in ("schedule_digest", "process_semantic_digest", "compiled_model_digest",
                 "recurrence_template_catalog_digest", "prepared_kernel_pack_digest", "direct_template_catalog_digest",
                 "runtime_layout_digest", "process_digest"):
        head += b[name]
    assert len(head) == HEADER_BYTES
    out = head + pid + target + b"".join(_text(f) for f in b["cpu_features"])
    out += struct.pack(f"<{len(b['support_words'])}Q", *b["support_words"])
    out += struct.pack(f"<{len(r['source_slots'])}I", *r["source_slots"])
    out += struct.pack(f"<{len(r['source_momentum_signs'])}i", *r["source_momentum_signs"])
    out += struct.pack(f"<{len(r['source_helicity_signs'])}i", *r["source_helicity_signs"])
    for name in ("source_state_offsets", "source_state_indices", "public_flow_ids", "physical_sector_ids"):
        out += struct.pack(f"<{len(r[name])}I", *r[name])
    for x in bij:
        out += b"".join(struct.pack("<II", f, t) for f, t in x["changes"])
    offsets = []
    for e in b["executors"]:
        offsets.append(len(out))
        out += encode_executor(e)
    return out, offsets


def binding_record(b: Dict[str, Any], payload: bytes) -> Dict[str, Any]:
    """The "execution.json" record that describes the payload."""
    r = b["remap"]
    return {
        "abi": ABI, "process_id": b["process_id"], "schedule_digest": b["schedule_digest"].hex(),
        "native_schedule_semantic_digest": b["native_schedule_semantic_digest"].hex(),
        "process_digest": b["process_digest"].hex(), "process_semantic_digest": b["process_semantic_digest"].hex(),
        "process_support_words": list(b["support_words"]),
        "remap": {"bijection_digest": r["bijection_digest"].hex(),
                  **{k: list(r[k]) for k in ("source_slots", "source_momentum_signs", "source_helicity_signs",
                                             "source_state_offsets", "source_state_indices", "public_flow_ids",
                                             "physical_sector_ids")},
                  **{k: {"count": r[k]["count"], "changes": [list(c) for c in r[k]["changes"]]}
                     for k in ("state_templates", "source_templates", "direct_executors", "parameter_slots")}},
        "path": b.get("path", "recurrence-binding.bin"), "size_bytes": len(payload),
        "sha256": hashlib.sha256(payload).hexdigest(),
    }


def identity_remap(sources: int, states_per_source: int, flows: int, sectors: int, domains) -> Dict[str, Any]:
    return {
        "bijection_digest": _digest("bijection"),
        "source_slots": list(range(sources)), "source_momentum_signs": [1] * sources,
        "source_helicity_signs": [1] * sources,
        "source_state_offsets": [i * states_per_source for i in range(sources + 1)],
        "source_state_indices": list(range(states_per_source)) * sources,
        "public_flow_ids": list(range(flows)), "physical_sector_ids": list(range(sectors)),
        **{k: {"count": c, "changes": []}
           for k, c in zip(("state_templates", "source_templates", "direct_executors", "parameter_slots"), domains)},
    }


def sample_binding(kind: str = "native") -> Dict[str, Any]:
    """A process of two sources and four executors (source, contribution,
    finalization, closure).  "native" binds the contribution to a prepared
    kernel of a native library (backend 1); "portable" to a JIT application
    (backend 0, portable target)."""
    remap = identity_remap(2, 2, 1, 1, (2, 1, 4, 3))
    remap["source_slots"] = [1, 0]
    remap["state_templates"]["changes"] = [[0, 1], [1, 0]]
    executors = [
        {"id": 0, "role": SOURCE, "tag": NONE},
        {"id": 1, "role": CONTRIBUTION, "tag": INTRINSIC, "scale": (0x3FF4000000000000, 0, 2),
         "template": "vector-vector-to-vector"},
        {"id": 2, "role": FINALIZATION, "tag": INTRINSIC, "template": "vector-propagator"},
        {"id": 3, "role": CLOSURE, "tag": INTRINSIC, "template": "vector-closure"},
    ]
    if kind == "native":
        executors[1] = {"id": 1, "role": CONTRIBUTION, "tag": NATIVE, "kernel_id": 17,
                        "coupling": (0x3FE0000000000000, 0x8000000000000000),
                        "library_path": "model/eager-kernels/recurrence.so",
                        "entry_point": "pyvorantel_recurrence_direct_contribution_k00000011_v1"}
        backend, portable, target = 1, 0, "x86_64-unknown-linux-gnu"
    else:
        executors[1] = {"id": 1, "role": CONTRIBUTION, "tag": JIT, "kernel_id": 12, "level": 2,
                        "source_digest": _digest("jit source"), "source_path": "model/eager-kernels/k12.tarnex",
                        "source_abi": "tarnex-storage-v3-portable", "parameter_bindings": [(0, 1), (1, 0)],
                        "plane": [(0, 1, 3, 1), (1, 0, 2, 0), (2, 0, 1, 1)],
                        "scalar": [(1, 1, 2, 0), (2, 0, 0, 0x4000000000000000)], "aliases": [2]}
        backend, portable, target = 0, 1, "tarnex-storage-v3-portable"
    return {
        "process_id": "e+e-_mu+mu-", "target": target, "cpu_features": [], "backend": backend, "portable": portable,
        "support_words": [0, 1 << 3], "executor_domain": 4, "remap": remap, "executors": executors,
        "schedule_digest": _digest("schedule"), "process_semantic_digest": _digest("process semantic"),
        "native_schedule_semantic_digest": _digest("semantic"),
        "compiled_model_digest": _digest("compiled model"),
        "recurrence_template_catalog_digest": _digest("recurrence-template catalog"),
        "prepared_kernel_pack_digest": _digest("prepared pack"),
        "direct_template_catalog_digest": _digest("direct-template catalog"),
        "runtime_layout_digest": _digest("runtime layout"), "process_digest": _digest("process"),
    }


def fixture_document(b: Dict[str, Any], payload: bytes, offsets: List[int]) -> Dict[str, Any]:
    """What the C++ tests need beside the payload: the manifest's identity of
    the process, the artifact target and where each record starts."""
    return {
        "process_id": b["process_id"], "compiled_model_digest": b["compiled_model_digest"].hex(),
        "recurrence_template_catalog_digest": b["recurrence_template_catalog_digest"].hex(),
        "prepared_kernel_pack_digest": b["prepared_kernel_pack_digest"].hex(),
        "direct_template_catalog_digest": b["direct_template_catalog_digest"].hex(),
        "artifact_triple": "portable-64le" if b["backend"] == 0 else "x86_64-unknown-linux-gnu",
        "record_offsets": offsets, "jit_list_offsets": _jit_list_offsets(b, offsets),
        "binding": binding_record(b, payload),
    }


def _jit_list_offsets(b: Dict[str, Any], offsets: List[int]) -> List[int]:
    """Start of the parameter bindings, plane and scalar projections and
    output aliases of the first JIT record (empty without one)."""
    for e, at in zip(b["executors"], offsets):
        if e["tag"] == JIT:
            start = at + 60 + 4 + len(e["source_path"].encode()) + 4 + len(e["source_abi"].encode()) + 16
            plane = start + 8 * len(e.get("parameter_bindings", []))
            scalar = plane + 8 * len(e.get("plane", []))
            return [start, plane, scalar, scalar + 16 * len(e.get("scalar", []))]
    return []
