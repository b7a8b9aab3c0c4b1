"""The compact process seed of the on-the-fly lane, written on the test side
from its byte layout alone (it shares nothing with the engine's codec).

A seed is assembled by hand as a small data model (`CompactProcessSeed`
with its `SourceAnchor`, `SourceState`, `PairingClass` and
`PairingEndpoint` records); this module turns it into

  - the payload bytes: `encode_seed(seed) -> bytes` ("QELOTFSD", schema 1,
    semantic hash revision 2, little-endian, no padding, counts as u64, the
    crossing phase as four i128, optional values behind a presence byte);
  - its digests with hashlib: `pairing_class_digest(cls) -> bytes` and
    `seed_semantic_digest(seed) -> bytes`, SHA-256 over their byte streams
    (tags "pyvorantel-on-the-fly-pairing-class-v1" and
    "pyvorantel-on-the-fly-process-seed-v2", each followed by one zero byte;
    the anchor's colour role, fermion flag and initial flag in that order;
    the pairing classes by their class digests);
  - its identity record: `seed_identity(seed) -> dict` (keys in declaration
    order) and `seed_identity_json(seed) -> str` (compact, as the engine's
    inspector writes it);
  - `decode_seed(payload) -> CompactProcessSeed`, the inverse of
    `encode_seed` for well-formed payloads (raises ValueError otherwise), so
    that a test can decode a seed, change one field and encode it again.

Flavour flows are signed 32-bit values. The writer emits the canonical
orders (anchors by slot, states by index, classes by species bytes,
endpoints by slot) only if the seed is built in them: `check_canonical`
says which rule a hand-made seed breaks.

    seed = CompactProcessSeed(digests=..., anchors=[...], ...)
    payload = encode_seed(seed)
    identity = seed_identity(seed)
"""

from __future__ import annotations

import hashlib
import json
import struct
from dataclasses import dataclass, field
from fractions import Fraction
from typing import Dict, List, Optional, Tuple

MAGIC = b"QELOTFSD"
SCHEMA_VERSION = 1
SEMANTIC_HASH_REVISION = 2
SEED_MEMBER_PATH = "on-the-fly/process-seed-v1.bin"
SEED_MEMBER_KIND = 9
IDENTITY_ABI = "pyvorantel-on-the-fly-process-seed-identity-v1"
PAIRING_CLASS_TAG = b"pyvorantel-on-the-fly-pairing-class-v1\x00"
SEED_TAG = b"pyvorantel-on-the-fly-process-seed-v2\x00"

# Codes of the one-byte enumerations.
COLORLESS, FUNDAMENTAL, ANTIFUNDAMENTAL, ADJOINT = 0, 1, 2, 3
SCALAR, WEYL_FERMION, DIRAC_FERMION, VECTOR, SPIN2 = 0, 1, 2, 3, 4
PARTICLE, ANTIPARTICLE, SELF_CONJUGATE = 0, 1, 2
MINIMAL, EXPLICIT = 0, 1

ONE = (Fraction(1), Fraction(0))


@dataclass
class SourceState:
    state_index: int
    public_helicity: int
    source_helicity: int
    source_template_id: int
    current_state_template_id: int
    source_semantic_digest: bytes
    current_semantic_digest: bytes
    momentum_sign: int
    crossing_phase: Tuple[Fraction, Fraction]  # (real, imaginary)
    spin_state: int
    chirality: int
    flavour_flow: List[int]
    quantum_number_flow_id: int
    color_seed_proof_digest: bytes
    wavefunction_family: int
    orientation: int
    prepared_mass_parameter_slot: Optional[int] = None


@dataclass
class SourceAnchor:
    source_slot: int
    public_label: int
    is_initial: bool
    color_role: int
    is_fermion: bool
    pairing_contract_digest: Optional[bytes]
    states: List[SourceState]


@dataclass
class PairingEndpoint:
    source_slot: int
    source_contract_digest: bytes


@dataclass
class PairingClass:
    species: str
    species_semantic_digest: bytes
    fundamental_endpoints: List[PairingEndpoint]
    antifundamental_endpoints: List[PairingEndpoint]


@dataclass
class CompactProcessSeed:
    process_digest: bytes
    model_digest: bytes
    template_catalog_digest: bytes
    prepared_pack_digest: bytes
    direct_catalog_digest: bytes
    normalization_semantic_digest: bytes
    normalization_convention: str
    source_anchors: List[SourceAnchor]
    external_gather_permutation: List[int]
    coupling_order_policy: int = MINIMAL
    coupling_hierarchies: List[int] = field(default_factory=lambda: [1])
    coupling_limits: List[Optional[int]] = field(default_factory=lambda: [None])
    pairing_classes: List[PairingClass] = field(default_factory=list)

    def digests(self) -> List[bytes]:
        return [self.process_digest, self.model_digest, self.template_catalog_digest, self.prepared_pack_digest,
                self.direct_catalog_digest, self.normalization_semantic_digest]


# -- field encodings ----------------------------------------------------------

def u8(v: int) -> bytes:
    return struct.pack("<B", v)


def u32(v: int) -> bytes:
    return struct.pack("<I", v)


def i32(v: int) -> bytes:
    return struct.pack("<i", v)


def u64(v: int) -> bytes:
    return struct.pack("<Q", v)


def i128(v: int) -> bytes:
    return v.to_bytes(16, "little", signed=True)


def text(t: str) -> bytes:
    b = t.encode("utf-8")
    return u64(len(b)) + b


def optional(value, encode) -> bytes:
    return b"\x00" if value is None else b"\x01" + encode(value)


def exact_complex(value: Tuple[Fraction, Fraction]) -> bytes:
    # Fraction keeps the canonical form: reduced, denominator positive, 0/1.
    re, im = (Fraction(v) for v in value)
    return i128(re.numerator) + i128(re.denominator) + i128(im.numerator) + i128(im.denominator)


def _endpoints(endpoints: List[PairingEndpoint]) -> bytes:
    return u64(len(endpoints)) + b"".join(u32(e.source_slot) + e.source_contract_digest for e in endpoints)


def _state(s: SourceState) -> bytes:
    return b"".join([
        u32(s.state_index), i32(s.public_helicity), i32(s.source_helicity), u32(s.source_template_id),
        u32(s.current_state_template_id), s.source_semantic_digest, s.current_semantic_digest, i32(s.momentum_sign),
        exact_complex(s.crossing_phase), i32(s.spin_state), i32(s.chirality),
        u64(len(s.flavour_flow)), b"".join(i32(f) for f in s.flavour_flow), u32(s.quantum_number_flow_id),
        s.color_seed_proof_digest, u8(s.wavefunction_family), u8(s.orientation),
        optional(s.prepared_mass_parameter_slot, u32)])


def encode_seed(seed: CompactProcessSeed) -> bytes:
    """The payload of `seed` in layout order."""
    out = [MAGIC, u32(SCHEMA_VERSION), u32(SEMANTIC_HASH_REVISION), *seed.digests(),
           text(seed.normalization_convention), u64(len(seed.source_anchors))]
    for a in seed.source_anchors:
        out += [u32(a.source_slot), u32(a.public_label), u8(int(a.is_initial)), u8(a.color_role), u8(int(a.is_fermion)),
                optional(a.pairing_contract_digest, lambda d: d), u64(len(a.states))]
        out += [_state(s) for s in a.states]
    out += [u64(len(seed.external_gather_permutation)), *(u32(p) for p in seed.external_gather_permutation)]
    out += [u8(seed.coupling_order_policy), u64(len(seed.coupling_limits))]
    for hierarchy, limit in zip(seed.coupling_hierarchies, seed.coupling_limits):
        out += [u32(hierarchy), optional(limit, u32)]
    out.append(u64(len(seed.pairing_classes)))
    for c in seed.pairing_classes:
        out += [text(c.species), c.species_semantic_digest, _endpoints(c.fundamental_endpoints),
                _endpoints(c.antifundamental_endpoints)]
    return b"".join(out)


def encoded_length(seed: CompactProcessSeed) -> int:
    """The exact length by the size formula (not by encoding)."""
    n = 216 + len(seed.normalization_convention.encode("utf-8")) + 8
    for a in seed.source_anchors:
        # slot, label, three flags, presence byte and the state count
        n += 20 + (32 if a.pairing_contract_digest is not None else 0)
        for s in a.states:
            n += 207 + 4 * len(s.flavour_flow) + (4 if s.prepared_mass_parameter_slot is not None else 0)
    n += 8 + 4 * len(seed.external_gather_permutation) + 1
    n += 8 + sum(5 + (4 if limit is not None else 0) for limit in seed.coupling_limits)
    n += 8 + sum(8 + len(c.species.encode("utf-8")) + 32 + 8 + 36 * len(c.fundamental_endpoints) + 8
                 + 36 * len(c.antifundamental_endpoints) for c in seed.pairing_classes)
    return n


# -- digests -----------------------------------------------------------------

def pairing_class_digest(c: PairingClass) -> bytes:
    stream = PAIRING_CLASS_TAG + text(c.species) + c.species_semantic_digest
    stream += _endpoints(c.fundamental_endpoints) + _endpoints(c.antifundamental_endpoints)
    return hashlib.sha256(stream).digest()


def seed_semantic_digest(seed: CompactProcessSeed) -> bytes:
    out = [SEED_TAG, *seed.digests(), text(seed.normalization_convention), u64(len(seed.source_anchors))]
    for a in seed.source_anchors:
        # The digest's own order: colour role, fermion flag, initial flag.
        out += [u32(a.source_slot), u32(a.public_label), u8(a.color_role), u8(int(a.is_fermion)),
                u8(int(a.is_initial)), optional(a.pairing_contract_digest, lambda d: d), u64(len(a.states))]
        out += [_state(s) for s in a.states]
    out += [u64(len(seed.external_gather_permutation)), *(u32(p) for p in seed.external_gather_permutation)]
    out += [u8(seed.coupling_order_policy), u64(len(seed.coupling_hierarchies))]
    for hierarchy, limit in zip(seed.coupling_hierarchies, seed.coupling_limits):
        out += [u32(hierarchy), optional(limit, u32)]
    out += [u64(len(seed.pairing_classes)), *(pairing_class_digest(c) for c in seed.pairing_classes)]
    return hashlib.sha256(b"".join(out)).digest()


# -- identity ------------------------------------------------------------------

def seed_identity(seed: CompactProcessSeed) -> Dict:
    """The identity record of the seed, keys in declaration order."""
    return {
        "abi": IDENTITY_ABI,
        "process_digest": seed.process_digest.hex(),
        "compiled_model_digest": seed.model_digest.hex(),
        "recurrence_template_catalog_digest": seed.template_catalog_digest.hex(),
        "prepared_kernel_pack_digest": seed.prepared_pack_digest.hex(),
        "recurrence_direct_template_catalog_digest": seed.direct_catalog_digest.hex(),
        "semantic_digest": seed_semantic_digest(seed).hex(),
        "external_permutation": list(seed.external_gather_permutation),
        "external_sources": [
            {"source_slot": a.source_slot, "public_label": a.public_label, "is_initial": bool(a.is_initial),
             "states": [{"state_index": s.state_index, "public_helicity": s.public_helicity,
                         "prepared_mass_parameter_slot": s.prepared_mass_parameter_slot} for s in a.states]}
            for a in seed.source_anchors],
    }


def seed_identity_json(seed: CompactProcessSeed) -> str:
    return json.dumps(seed_identity(seed), separators=(",", ":"), ensure_ascii=False)


# -- canonical orders ----------------------------------------------------------

def check_canonical(seed: CompactProcessSeed) -> Optional[str]:
    """The first canonical-order rule the seed breaks, or None."""
    if any(a.source_slot != i for i, a in enumerate(seed.source_anchors)):
        return "anchors not in dense slot order"
    for a in seed.source_anchors:
        indexes = [s.state_index for s in a.states]
        if indexes != sorted(set(indexes)):
            return "states not in strict index order"
    species = [c.species.encode("utf-8") for c in seed.pairing_classes]
    if species != sorted(set(species)):
        return "pairing classes not in strict species order"
    for c in seed.pairing_classes:
        for endpoints in (c.fundamental_endpoints, c.antifundamental_endpoints):
            slots = [e.source_slot for e in endpoints]
            if slots != sorted(set(slots)):
                return "endpoints not in strict slot order"
    if sorted(seed.external_gather_permutation) != list(range(len(seed.source_anchors))):
        return "gather permutation is not a bijection of the slots"
    if len(seed.coupling_hierarchies) != len(seed.coupling_limits):
        return "one hard cap per hierarchy"
    return None


# -- decoding (for edits of well-formed payloads) -------------------------------

class _Reader:
    def __init__(self, data: bytes):
        self.data, self.pos = data, 0

    def take(self, n: int) -> bytes:
        if self.pos + n > len(self.data):
            raise ValueError(f"seed payload ends at byte {len(self.data)}, needs {self.pos + n}")
        chunk = self.data[self.pos:self.pos + n]
        self.pos += n
        return chunk

    def unpack(self, fmt: str):
        return struct.unpack("<" + fmt, self.take(struct.calcsize("<" + fmt)))[0]

    def i128(self) -> int:
        return int.from_bytes(self.take(16), "little", signed=True)

    def text(self) -> str:
        return self.take(self.unpack("Q")).decode("utf-8")

    def optional(self, read):
        presence = self.unpack("B")
        if presence not in (0, 1):
            raise ValueError(f"malformed presence byte {presence}")
        return read() if presence else None


def decode_seed(payload: bytes) -> CompactProcessSeed:
    r = _Reader(payload)
    if r.take(8) != MAGIC or r.unpack("I") != SCHEMA_VERSION or r.unpack("I") != SEMANTIC_HASH_REVISION:
        raise ValueError("not an on-the-fly process seed v1")
    digests = [r.take(32) for _ in range(6)]
    convention = r.text()
    anchors = []
    for _ in range(r.unpack("Q")):
        slot, label, initial, role, fermion = r.unpack("I"), r.unpack("I"), r.unpack("B"), r.unpack("B"), r.unpack("B")
        contract = r.optional(lambda: r.take(32))
        states = []
        for _ in range(r.unpack("Q")):
            head = [r.unpack("I"), r.unpack("i"), r.unpack("i"), r.unpack("I"), r.unpack("I"), r.take(32), r.take(32),
                    r.unpack("i")]
            rn, rd, imn, imd = (r.i128() for _ in range(4))
            spin, chirality = r.unpack("i"), r.unpack("i")
            flow = [r.unpack("i") for _ in range(r.unpack("Q"))]
            states.append(SourceState(*head, (Fraction(rn, rd), Fraction(imn, imd)), spin, chirality, flow,
                                      r.unpack("I"), r.take(32), r.unpack("B"), r.unpack("B"),
                                      r.optional(lambda: r.unpack("I"))))
        anchors.append(SourceAnchor(slot, label, bool(initial), role, bool(fermion), contract, states))
    gather = [r.unpack("I") for _ in range(r.unpack("Q"))]
    policy = r.unpack("B")
    rows = [(r.unpack("I"), r.optional(lambda: r.unpack("I"))) for _ in range(r.unpack("Q"))]
    classes = []
    for _ in range(r.unpack("Q")):
        species, species_digest = r.text(), r.take(32)
        lists = [[PairingEndpoint(r.unpack("I"), r.take(32)) for _ in range(r.unpack("Q"))] for _ in range(2)]
        classes.append(PairingClass(species, species_digest, *lists))
    if r.pos != len(payload):
        raise ValueError(f"{len(payload) - r.pos} trailing bytes after the seed")
    return CompactProcessSeed(*digests, convention, anchors, gather, policy, [h for h, _ in rows],
                              [limit for _, limit in rows], classes)
