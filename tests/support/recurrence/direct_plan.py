"""An independent decoder, encoder and digester of direct recurrence plans.

The binary form ("QELRDAP2", version 2) is a 280-byte header, 27 u64 table
counts and 27 table bodies, little-endian, with no padding.  Tables are read
into lists of dicts keyed by field name; :func:`encode` writes such a dict
back, so tests can decode an engine-written payload, change one field and
hand the re-encoded bytes back to the engine.

The runtime-layout digest absorbs the same fields in its own order (its
field table differs from the stored one for currents and replay targets and
never absorbs reserved fields); the closure-proof digests follow their own
byte layouts.  All three are computed here with hashlib from those layouts.

    plan = decode(payload)
    assert runtime_layout_digest(plan) == plan["header"]["runtime_layout_digest"]
"""

from __future__ import annotations

import copy
import hashlib
import itertools
import struct
from typing import Any, Dict, List

MAGIC = b"QELRDAP2"
ABSENT = 0xFFFFFFFF

# Field types: u16 u32 i32 u64, r16/r32 reserved (zero), c64 an exact complex
# factor (four i128), d32 a digest, o32 optional u32 (None when absent),
# s32 / so32 / sd32 sequences of u32, optional u32 and digests.
_FMT = {"u16": "<H", "u32": "<I", "i32": "<i", "u64": "<Q", "r16": "<H", "r32": "<I", "o32": "<I"}

HEADER = [
    ("strategy", "u32"), ("point_tile_size", "u32"), ("workspace_mib", "u32"),
    ("current_arena_components", "u32"), ("physical_lc_sectors", "u32"), ("retained_helicities", "u64"),
    ("amplitude_destinations", "u32"), ("parameter_values", "u32"), ("external_sources", "u32"),
    ("state_templates", "u32"), ("source_templates", "u32"), ("source_templates_or_dispatch_domains", "u32"),
    ("runtime_helicity_contracts", "u32"), ("runtime_helicity_variants", "u32"), ("direct_executors", "u32"),
    ("semantic_digest", "d32"), ("prepared_pack_digest", "d32"), ("direct_template_catalog_digest", "d32"),
    ("runtime_layout_digest", "d32"), ("closure_proof_digest", "d32"),
    ("closure_candidate_domain_count", "u64"), ("closure_candidate_domain_digest", "d32"),
]

# (name, stored fields, digest fields or None for the four proof tables)
TABLES = [
    ("currents",
     [("semantic_id", "u32"), ("node_kind", "u16"), ("stage", "u16"), ("state_template", "u32"),
      ("component_base", "u32"), ("component_count", "u16"), ("reserved", "r16"), ("momentum_form", "u32"),
      ("selector_domain", "u32"), ("first_use", "u32"), ("last_use", "u32"), ("source_row", "u32"),
      ("finalization_row", "u32")],
     ["semantic_id:u32", "node_kind:u16", "state_template:u32", "component_base:u32", "component_count:u16",
      "momentum_form:u32", "stage:u16", "selector_domain:u32", "first_use:u32", "last_use:u32", "source_row:u32",
      "finalization_row:u32"]),
    ("sources",
     [("slot", "u32"), ("destination", "u32"), ("momentum_form", "u32"), ("template", "u32"), ("spin_state", "i32"),
      ("exact_factor", "u32"), ("selector_domain", "u32")], None),
    ("contributions",
     [("parent0", "u32"), ("parent1", "u32"), ("momentum0", "u32"), ("momentum1", "u32"), ("destination", "u32"),
      ("exact_factor", "u32"), ("selector_domain", "u32"), ("flags", "u32")], None),
    ("finalizations",
     [("component_base", "u32"), ("component_count", "u16"), ("reserved", "r16"), ("momentum_form", "u32"),
      ("exact_factor", "u32"), ("selector_domain", "u32"), ("flags", "u32")], None),
    ("closures",
     [("parent0", "u32"), ("parent1", "u32"), ("momentum0", "u32"), ("momentum1", "u32"), ("destination", "u32"),
      ("exact_factor", "u32"), ("component_factor_start", "u32"), ("component_count", "u16"), ("reserved", "r16"),
      ("selector_domain", "u32"), ("flags", "u32")], None),
    ("row_groups",
     [("stage", "u16"), ("role", "u16"), ("operation", "u16"), ("reserved", "r16"), ("executor", "u32"),
      ("row_start", "u64"), ("row_count", "u32"), ("trailing_reserved", "r32")], None),
    ("momentum_forms", [("term_start", "u64"), ("term_count", "u32"), ("reserved", "r32")], None),
    ("momentum_terms", [("source", "u32"), ("coefficient", "i32")], None),
    ("selector_domains", [("word_start", "u64"), ("word_count", "u32"), ("reserved", "r32")], None),
    ("selector_words", [("word", "u64")], None),
    ("replay_targets",
     [("public_flow", "u32"), ("representative", "u32"), ("permutation_start", "u64"), ("permutation_count", "u32"),
      ("helicity_map_start", "u64"), ("helicity_map_count", "u32"), ("phase_factor", "u32"),
      ("multiplicity", "u32"), ("selector_domain", "u32")],
     ["public_flow:u32", "representative:u32", "permutation_start:u64", "helicity_map_start:u64",
      "permutation_count:u32", "helicity_map_count:u32", "phase_factor:u32", "multiplicity:u32",
      "selector_domain:u32"]),
    ("source_permutations", [("entry", "u32")], None),
    ("replay_momentum_signs", [("entry", "i32")], None),
    ("replay_helicity_map", [("entry", "u32")], None),
    ("amplitude_destinations",
     [("closure_start", "u64"), ("id", "u32"), ("sector", "u32"), ("helicity", "u32"), ("closure_count", "u32"),
      ("selector_domain", "u32"), ("reserved", "r32")], None),
    ("resolved_helicities",
     [("source_state_start", "u64"), ("source_selection_start", "u64"), ("public_value_start", "u64"),
      ("id", "u32"), ("source_state_count", "u32"), ("source_selection_count", "u32"),
      ("public_value_count", "u32"), ("selector_domain", "u32")], None),
    ("source_state_assignments", [("source_slot", "u32"), ("index", "u32")], None),
    ("source_dispatch_variants",
     [("embedding_start", "u64"), ("projection_start", "u64"), ("source_row", "u32"), ("domain", "u32"),
      ("runtime_variant", "u32"), ("source_state_index", "u32"), ("source_template", "u32"),
      ("source_state", "u32"), ("crossed_state", "u32"), ("crossed_spin_state", "i32"), ("direct_executor", "u32"),
      ("crossing_factor", "u32"), ("embedding_count", "u32"), ("projection_count", "u32")], None),
    ("source_embeddings", [("full_component", "u32"), ("source_component", "u32"), ("factor", "u32")], None),
    ("source_projections", [("source_component", "u32"), ("full_component", "u32")], None),
    ("resolved_source_selections", [("slot", "u32"), ("variant", "u32")], None),
    ("public_helicities", [("entry", "i32")], None),
    ("exact_factors", [("value", "c64")], None),
    ("closure_proof_contributions",
     [("id", "u32"), ("target_sector", "u32"), ("target_destination", "o32"), ("target_helicity", "o32"),
      ("template", "u32"), ("template_semantic_digest", "d32"), ("quantum_flow", "o32"),
      ("builder_parent_ids", "s32"), ("runtime_parent_ids", "so32"), ("parent_semantic_digests", "sd32"),
      ("parent_color_digests", "sd32"), ("construction_parent_permutation", "s32"),
      ("reconstruction_parent_permutation", "s32"), ("evaluator_parent_permutation", "s32"),
      ("color_witness_term", "u32"), ("color_witness_proof_digest", "d32"), ("three_line_certificate", "o32"),
      ("pairing_certificates", "s32"), ("reflection_certificate", "o32"), ("factor", "c64"),
      ("multiplicity", "u32")], None),
    ("closure_proof_groups",
     [("id", "u32"), ("runtime_term", "o32"), ("direct_row", "o32"), ("contribution_start", "u64"),
      ("contribution_count", "u64"), ("summed_factor", "c64"), ("component_factor_digest", "d32"),
      ("candidate_selector_digest", "d32"), ("selector_domain_digest", "d32")], None),
    ("reflection_certificates",
     [("id", "u32"), ("orbit_identity", "d32"), ("reciprocal_identity", "d32"), ("source_permutation", "s32"),
      ("exact_phase", "c64"), ("fixed_point", "u32"), ("orbit_size", "u32"), ("proof_algorithm", "u32"),
      ("proof_digest", "d32")], None),
    ("three_line_certificates",
     [("id", "u32"), ("sector", "u32"), ("kind", "u32"), ("sink_block", "u32"), ("reference_block_order", "s32"),
      ("witness_block_order", "s32"), ("block_permutation", "s32"), ("reference_source_order", "s32"),
      ("witness_source_order", "s32"), ("source_position_permutation", "s32"),
      ("closure_anchor_source_slot", "u32"), ("pairing_rule", "u32"), ("proof_digest", "d32")], None),
]
TABLE_NAMES = [name for name, _, _ in TABLES]
# Wire record sizes of the fixed tables, by the stored field table.
_WIDTH = {"u16": 2, "r16": 2, "u32": 4, "i32": 4, "r32": 4, "o32": 4, "u64": 8, "d32": 32, "c64": 64}
RECORD_SIZES = [sum(_WIDTH[t] for _, t in fields) for _, fields, _ in TABLES[:23]]
HEADER_SIZE = 280
COUNTS_OFFSET = 280
BODIES_OFFSET = 280 + 8 * 27


class PlanFormatError(ValueError):
    """Bytes that are not a direct plan payload."""


class _Reader:
    def __init__(self, data: bytes):
        self.data = data
        self.pos = 0

    def take(self, n: int) -> bytes:
        if self.pos + n > len(self.data):
            raise PlanFormatError(f"truncated at byte {self.pos}: need {n}, have {len(self.data) - self.pos}")
        out = self.data[self.pos:self.pos + n]
        self.pos += n
        return out

    def value(self, kind: str):
        if kind in _FMT:
            (v,) = struct.unpack(_FMT[kind], self.take(struct.calcsize(_FMT[kind])))
            return None if kind == "o32" and v == ABSENT else v
        if kind == "d32":
            return self.take(32)
        if kind == "c64":
            return tuple(int.from_bytes(self.take(16), "little", signed=True) for _ in range(4))
        (n,) = struct.unpack("<Q", self.take(8))
        element = {"s32": "u32", "so32": "o32", "sd32": "d32"}[kind]
        return [self.value(element) for _ in range(n)]


def _put(kind: str, value) -> bytes:
    if kind == "o32":
        return struct.pack("<I", ABSENT if value is None else value)
    if kind in _FMT:
        return struct.pack(_FMT[kind], value)
    if kind == "d32":
        assert len(value) == 32
        return bytes(value)
    if kind == "c64":
        return b"".join(int(v).to_bytes(16, "little", signed=True) for v in value)
    element = {"s32": "u32", "so32": "o32", "sd32": "d32"}[kind]
    return struct.pack("<Q", len(value)) + b"".join(_put(element, v) for v in value)


class _Framing(Exception):
    """A framing fault met by the fast row reader; the field-by-field reader
    then decodes again to name it."""


_CODE = {"u16": "H", "r16": "H", "u32": "I", "i32": "i", "r32": "I", "o32": "I", "u64": "Q", "d32": "32s", "c64": "64s"}
_ELEMENT = {"s32": "u32", "so32": "o32", "sd32": "d32"}


def _c64(raw: bytes):
    # Four calls written out: a generator over the four parts cost twice
    # as much, on plans with a hundred thousand exact factors.
    f = int.from_bytes
    return (f(raw[0:16], "little", signed=True), f(raw[16:32], "little", signed=True),
            f(raw[32:48], "little", signed=True), f(raw[48:64], "little", signed=True))


def _fixups(run):
    """(position, converter) of the fields of a fixed run whose stored form
    is not their value: absent optionals and exact factors."""
    out = []
    for i, (_, kind) in enumerate(run):
        if kind == "o32":
            out.append((i, lambda v: None if v == ABSENT else v))
        elif kind == "c64":
            out.append((i, _c64))
    return out


def _table_reader(fields):
    """A reader of `count` rows of `fields` from a byte offset: a table of
    fixed-width fields is one struct pass over its block, otherwise each
    run of fixed fields is one unpack and each sequence a count and one
    unpack of its elements; the values are those of _Reader.value field by
    field."""
    segments, run = [], []
    for field, kind in fields:
        if kind in _ELEMENT:
            if run:
                segments.append(("fixed", run))
                run = []
            segments.append(("sequence", (field, _ELEMENT[kind])))
        else:
            run.append((field, kind))
    if run:
        segments.append(("fixed", run))
    compiled = []
    for what, body in segments:
        if what == "fixed":
            layout = struct.Struct("<" + "".join(_CODE[k] for _, k in body))
            compiled.append((what, layout, ([f for f, _ in body], _fixups(body))))
        else:
            compiled.append((what, body, None))
    count_struct = struct.Struct("<Q")

    def converted(values, fixups):
        if not fixups:
            return values
        values = list(values)
        for i, convert in fixups:
            values[i] = convert(values[i])
        return values

    if len(compiled) == 1 and compiled[0][0] == "fixed":
        _, layout, (names, fixups) = compiled[0]

        def read_fixed(data: bytes, pos: int, count: int):
            end = pos + count * layout.size
            if end > len(data):
                raise _Framing
            unpacked = layout.iter_unpack(data[pos:end])
            # Most tables store every field as its value: one dict a row,
            # with no call between (a third of the decode's time went to
            # that call when a plan has tens of thousands of rows).
            if not fixups:
                return list(map(dict, map(zip, itertools.repeat(names), unpacked))), end
            rows = [dict(zip(names, converted(values, fixups))) for values in unpacked]
            return rows, end

        return read_fixed

    # Every field's name in stored order: a row's values are gathered in
    # one list and zipped with them once.
    names = [field for field, _ in fields]

    def read(data: bytes, pos: int, count: int):
        rows = []
        length = len(data)
        for _ in range(count):
            values = []
            for what, a, b in compiled:
                if what == "fixed":
                    if pos + a.size > length:
                        raise _Framing
                    values.extend(converted(a.unpack_from(data, pos), b[1]))
                    pos += a.size
                else:
                    _, element = a
                    if pos + 8 > length:
                        raise _Framing
                    (n,) = count_struct.unpack_from(data, pos)
                    pos += 8
                    width = 32 if element == "d32" else 4
                    if pos + n * width > length:
                        raise _Framing
                    if element == "d32":
                        values.append([data[pos + 32 * i:pos + 32 * (i + 1)] for i in range(n)])
                    else:
                        items = list(struct.unpack_from(f"<{n}I", data, pos))
                        if element == "o32":
                            items = [None if v == ABSENT else v for v in items]
                        values.append(items)
                    pos += n * width
            rows.append(dict(zip(names, values)))
        return rows, pos

    return read


_TABLE_READERS = [_table_reader(fields) for _, fields, _ in TABLES]


def _decode_fast(payload: bytes) -> Dict[str, Any]:
    data = bytes(payload)
    r = _Reader(data)
    if r.take(8) != MAGIC:
        raise _Framing
    version, flags = struct.unpack("<II", r.take(8))
    header = {"version": version, "header_flags": flags}
    for name, kind in HEADER:
        header[name] = r.value(kind)
    counts = list(struct.unpack("<27Q", r.take(8 * 27)))
    pos = r.pos
    tables = {}
    for (name, _, _), read, count in zip(TABLES, _TABLE_READERS, counts):
        tables[name], pos = read(data, pos, count)
    if pos != len(data):
        raise _Framing
    return {"header": header, "tables": tables}


def decode(payload: bytes) -> Dict[str, Any]:
    """The header and the 27 tables; raises PlanFormatError on framing faults only."""
    try:
        return _decode_fast(payload)
    except (_Framing, PlanFormatError, struct.error):
        return decode_field_by_field(payload)


def decode_field_by_field(payload: bytes) -> Dict[str, Any]:
    """decode one field at a time: the slow reader that names a framing
    fault by its byte offset."""
    r = _Reader(payload)
    if r.take(8) != MAGIC:
        raise PlanFormatError("not a QELRDAP2 payload")
    version, flags = struct.unpack("<II", r.take(8))
    header = {"version": version, "header_flags": flags}
    for name, kind in HEADER:
        header[name] = r.value(kind)
    counts = list(struct.unpack("<27Q", r.take(8 * 27)))
    tables = {}
    for (name, fields, _), count in zip(TABLES, counts):
        tables[name] = [{field: r.value(kind) for field, kind in fields} for _ in range(count)]
    if r.pos != len(payload):
        raise PlanFormatError(f"{len(payload) - r.pos} trailing bytes")
    return {"header": header, "tables": tables}


def encode(plan: Dict[str, Any], counts: Dict[str, int] | None = None) -> bytes:
    """The payload of ``plan``; ``counts`` overrides stored table counts."""
    header = plan["header"]
    out = [MAGIC, struct.pack("<II", header["version"], header["header_flags"])]
    out += [_put(kind, header[name]) for name, kind in HEADER]
    counts = counts or {}
    out += [struct.pack("<Q", counts.get(name, len(plan["tables"][name]))) for name in TABLE_NAMES]
    for name, fields, _ in TABLES:
        for row in plan["tables"][name]:
            out += [_put(kind, row[field]) for field, kind in fields]
    return b"".join(out)


def mutated(plan: Dict[str, Any]) -> Dict[str, Any]:
    return copy.deepcopy(plan)


# ---------------------------------------------------------------------------
# Digests

class _Digest:
    def __init__(self, tag: str):
        self.h = hashlib.sha256(tag.encode("ascii") + b"\0")

    def put(self, kind: str, value) -> None:
        if kind == "u8":
            self.h.update(struct.pack("<B", value))
        elif kind in ("o32",):
            self.h.update(struct.pack("<I", ABSENT if value is None else value))
        elif kind == "od32":
            self.h.update(bytes(32) if value is None else value)
        elif kind in _FMT:
            self.h.update(struct.pack(_FMT[kind], value))
        elif kind == "d32":
            self.h.update(value)
        elif kind == "c64":
            self.h.update(_put("c64", value))
        elif kind in ("s32", "so32", "sd32", "s64"):
            self.h.update(struct.pack("<Q", len(value)))
            element = {"s32": "u32", "so32": "o32", "sd32": "d32", "s64": "u64"}[kind]
            for v in value:
                self.put(element, v)
        else:
            raise ValueError(kind)

    def digest(self) -> bytes:
        out = self.h.digest()
        if out == bytes(32):
            raise ValueError("semantic digest must not be all zero")
        return out


def runtime_layout_digest(plan: Dict[str, Any]) -> bytes:
    h = _Digest("pyvorantel-recurrence-runtime-layout-v2")
    hd = plan["header"]
    h.put("u32", hd["strategy"])
    for name in ("semantic_digest", "prepared_pack_digest", "direct_template_catalog_digest"):
        h.put("d32", hd[name])
    for name in ("point_tile_size", "workspace_mib", "current_arena_components", "physical_lc_sectors",
                 "amplitude_destinations", "parameter_values", "external_sources", "state_templates",
                 "source_templates", "source_templates_or_dispatch_domains", "runtime_helicity_contracts",
                 "runtime_helicity_variants", "direct_executors"):
        h.put("u32", hd[name])
    h.put("u64", hd["retained_helicities"])
    for name, fields, digest_fields in TABLES[:23]:
        rows = plan["tables"][name]
        h.put("u64", len(rows))
        order = [tuple(f.split(":")) for f in digest_fields] if digest_fields else [
            (f, k) for f, k in fields if not k.startswith("r")]
        for row in rows:
            for field, kind in order:
                h.put(kind, row[field])
    h.put("d32", hd["closure_proof_digest"])
    return h.digest()


def selector_domain_digest(words: List[int]) -> bytes:
    h = _Digest("pyvorantel-recurrence-closure-selector-domain-v2")
    h.put("s64", words)
    return h.digest()


def component_factors_digest(factors: List[tuple]) -> bytes:
    h = _Digest("pyvorantel-recurrence-closure-component-factors-v2")
    h.put("u64", len(factors))
    for f in factors:
        h.put("c64", f)
    return h.digest()


def parent_current_digest(current: int, state_template: int, color_state: int) -> bytes:
    h = _Digest("recurrence-closure-parent-current-v2")
    for v in (current, state_template, color_state):
        h.put("u32", v)
    return h.digest()


def _put_three_line_fields(h: _Digest, cert: Dict[str, Any]) -> None:
    """The traversal fields, as the certificate and closure-proof digests take them."""
    h.put("u32", cert["sector"])
    h.put("u8", cert["kind"])
    h.put("u32", cert["sink_block"])
    for name in ("reference_block_order", "witness_block_order", "block_permutation", "reference_source_order",
                 "witness_source_order", "source_position_permutation"):
        h.put("s32", cert[name])
    h.put("u32", cert["closure_anchor_source_slot"])
    h.put("u32", cert["pairing_rule"])


def three_line_digest(cert: Dict[str, Any]) -> bytes:
    h = _Digest("pyvorantel-recurrence-three-line-traversal-v1")
    _put_three_line_fields(h, cert)
    return h.digest()


def candidate_digest(selector: bytes, c: Dict[str, Any], three_line: bytes | None, reflection: bytes | None) -> bytes:
    h = _Digest("pyvorantel-recurrence-closure-candidate-v1")
    h.put("d32", selector)
    h.put("u32", c["target_sector"])
    h.put("u32", c["template"])
    h.put("d32", c["template_semantic_digest"])
    h.put("o32", c["quantum_flow"])
    for name in ("builder_parent_ids", "construction_parent_permutation", "reconstruction_parent_permutation",
                 "evaluator_parent_permutation", "pairing_certificates"):
        h.put("s32", c[name])
    h.put("sd32", c["parent_semantic_digests"])
    h.put("sd32", c["parent_color_digests"])
    h.put("u32", c["color_witness_term"])
    h.put("d32", c["color_witness_proof_digest"])
    h.put("od32", three_line)
    h.put("od32", reflection)
    h.put("c64", c["factor"])
    h.put("u32", c["multiplicity"])
    return h.digest()


def candidate_domain_digest(candidates: List[bytes]) -> tuple:
    h = _Digest("pyvorantel-recurrence-closure-candidate-domain-v1")
    h.put("sd32", sorted(candidates))
    return h.digest(), len(candidates)


def plan_candidate_domain(tables: Dict[str, list]) -> tuple:
    candidates = []
    for g in tables["closure_proof_groups"]:
        for c in tables["closure_proof_contributions"][g["contribution_start"]:g["contribution_start"] + g["contribution_count"]]:
            three = None if c["three_line_certificate"] is None else tables["three_line_certificates"][c["three_line_certificate"]]["proof_digest"]
            refl = None if c["reflection_certificate"] is None else tables["reflection_certificates"][c["reflection_certificate"]]["proof_digest"]
            candidates.append(candidate_digest(g["candidate_selector_digest"], c, three, refl))
    return candidate_domain_digest(candidates)


def closure_proof_digest(tables: Dict[str, list]) -> bytes:
    h = _Digest("pyvorantel-recurrence-closure-proof-v2")
    rows = tables["closure_proof_contributions"]
    h.put("u64", len(rows))
    for c in rows:
        for name, kind in (("id", "u32"), ("target_sector", "u32"), ("target_destination", "o32"),
                           ("target_helicity", "o32"), ("template", "u32"), ("template_semantic_digest", "d32"),
                           ("quantum_flow", "o32"), ("builder_parent_ids", "s32"),
                           ("construction_parent_permutation", "s32"), ("reconstruction_parent_permutation", "s32"),
                           ("evaluator_parent_permutation", "s32"), ("runtime_parent_ids", "so32"),
                           ("parent_semantic_digests", "sd32"), ("parent_color_digests", "sd32"),
                           ("color_witness_term", "u32"), ("color_witness_proof_digest", "d32"),
                           ("three_line_certificate", "o32"), ("pairing_certificates", "s32"),
                           ("reflection_certificate", "o32"), ("factor", "c64"), ("multiplicity", "u32")):
            h.put(kind, c[name])
    groups = tables["closure_proof_groups"]
    h.put("u64", len(groups))
    for g in groups:
        for name, kind in (("id", "u32"), ("runtime_term", "o32"), ("direct_row", "o32"),
                           ("contribution_start", "u64"), ("contribution_count", "u64"), ("summed_factor", "c64"),
                           ("component_factor_digest", "d32"), ("candidate_selector_digest", "d32"),
                           ("selector_domain_digest", "d32")):
            h.put(kind, g[name])
    reflections = tables["reflection_certificates"]
    h.put("u64", len(reflections))
    for r in reflections:
        h.put("u32", r["id"])
        h.put("d32", r["orbit_identity"])
        h.put("d32", r["reciprocal_identity"])
        h.put("s32", r["source_permutation"])
        h.put("c64", r["exact_phase"])
        h.put("u8", r["fixed_point"])
        for name in ("orbit_size", "proof_algorithm"):
            h.put("u32", r[name])
        h.put("d32", r["proof_digest"])
    certs = tables["three_line_certificates"]
    h.put("u64", len(certs))
    for t in certs:
        h.put("u32", t["id"])
        _put_three_line_fields(h, t)
        h.put("d32", t["proof_digest"])
    digest, count = plan_candidate_domain(tables)
    h.put("u64", count)
    h.put("d32", digest)
    return h.digest()


def reseal(plan: Dict[str, Any]) -> Dict[str, Any]:
    """Recomputes the header's proof and layout digests after a table change."""
    tables = plan["tables"]
    hd = plan["header"]
    hd["closure_candidate_domain_digest"], hd["closure_candidate_domain_count"] = plan_candidate_domain(tables)
    hd["closure_proof_digest"] = closure_proof_digest(tables)
    hd["runtime_layout_digest"] = runtime_layout_digest(plan)
    return plan
