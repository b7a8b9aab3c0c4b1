"""The builder input "pyvorantel-recurrence-builder-input-v2" and its
fermion-pairing catalogue, written as the engine reads them.

Rows are written as dicts whose catalogue columns hold references made by
`Str`, `Seq`, `Mask`, `Dig` and `Factor`; `BuilderRows.build()` interns every
referenced value into its canonical catalogue (strings and digests in byte
order, u32 sequences lexicographically, masks as unsigned integers, exact
factors by their four integers), replaces the references by ids and returns
the input object with its declared digest. A test edits `rows` (or the built
columns) to make the one fault it is about, then builds again:

    rows = processes.gluons(4).builder_rows()
    rows.tables["parameter_projection"].append({...})
    builder_input = rows.build()
"""

from __future__ import annotations

import copy
from dataclasses import dataclass
from fractions import Fraction
from types import SimpleNamespace
from typing import Dict, List, Optional, Tuple

from .tables import DIGEST, I32, U8, U32, U64, column, table, tables_digest

BUILDER_ABI = "pyvorantel-recurrence-builder-input-v2"
FERMION_PAIRING_ABI = "pyvorantel-recurrence-fermion-pairing-columnar-v1"
U32_MAX = 0xFFFFFFFF

# Table inventory of the builder input: names sorted, columns in order.
BUILDER_SCHEMA: List[Tuple[str, List[Tuple[str, str]]]] = [
    ("bitset_ranges", [("id", U32), ("start", U64), ("count", U64), ("bit_count", U64)]),
    ("bitset_words", [("value", U64)]),
    ("coupling_limits", [("name_string_id", U32), ("minimum", U32), ("maximum", U32)]),
    ("digest_catalog", [("id", U32), ("value", DIGEST)]),
    ("exact_factors", [("id", U32), ("real_numerator_string_id", U32), ("real_denominator_string_id", U32),
                       ("imag_numerator_string_id", U32), ("imag_denominator_string_id", U32)]),
    ("external_legs", [("source_slot", U32), ("public_label", U32), ("physical_pdg", I32), ("outgoing_pdg", I32),
                       ("is_initial", U8), ("is_fermionic", U8), ("source_state_start", U64),
                       ("source_state_count", U64), ("momentum_mask_id", U32), ("support_mask_id", U32)]),
    ("header", [("schema_version", U32), ("abi_string_id", U32), ("process_id_string_id", U32), ("layout", U8),
                ("selected_flow_mode", U8), ("selected_source_mode", U8), ("external_leg_count", U32),
                ("physical_sector_count", U32), ("public_flow_count", U32), ("replay_partition_count", U32),
                ("coupling_limit_count", U32), ("parameter_projection_count", U32),
                ("process_support_mask_id", U32)]),
    ("header_digests", [("role_string_id", U32), ("digest_id", U32)]),
    ("lc_open_strings", [("sector_id", U32), ("ordinal", U32), ("fundamental_source_slot", U32),
                         ("antifundamental_source_slot", U32), ("adjoint_sequence_id", U32),
                         ("singlet_sequence_id", U32)]),
    ("normalization", [("factor_id", U32), ("convention_string_id", U32), ("semantic_digest_id", U32)]),
    ("parameter_projection", [("runtime_slot", U32), ("runtime_name_string_id", U32),
                              ("parameter_template_id", U32), ("prepared_parameter_id", U32), ("component", U32)]),
    ("physical_lc_sectors", [("sector_id", U32), ("public_id_string_id", U32), ("kind", U8),
                             ("closure_source_slot", U32), ("closure_proof_algorithm_string_id", U32),
                             ("closure_proof_digest_id", U32), ("open_string_start", U64),
                             ("open_string_count", U64), ("trace_sequence_id", U32), ("singlet_sequence_id", U32),
                             ("word_sequence_id", U32), ("support_mask_id", U32)]),
    ("public_lc_flows", [("flow_id", U32), ("public_id_string_id", U32), ("construction_sector_id", U32),
                         ("word_sequence_id", U32), ("source_slot_permutation_sequence_id", U32),
                         ("reduction_weight_factor_id", U32)]),
    ("replay_partitions", [("partition_id", U32), ("representative_sector_id", U32),
                           ("materialized_sector_id", U32), ("target_start", U64), ("target_count", U64),
                           ("proof_algorithm_string_id", U32), ("proof_digest_id", U32)]),
    ("replay_targets", [("partition_id", U32), ("sector_id", U32), ("external_permutation_sequence_id", U32),
                        ("source_slot_permutation_sequence_id", U32), ("amplitude_phase_factor_id", U32),
                        ("fermion_sign", I32)]),
    ("selected_public_flow_coverage", [("flow_id", U32)]),
    ("selected_source_coverage", [("source_slot", U32), ("source_state_index", U32)]),
    ("semantic_template_references", [("kind_string_id", U32), ("template_id", U32), ("semantic_digest_id", U32),
                                      ("prepared_kernel_id", U32)]),
    ("source_states", [("source_slot", U32), ("state_index", U32), ("public_helicity", I32), ("chirality", I32),
                       ("spin_state", I32), ("current_state_template_id", U32), ("source_template_id", U32),
                       ("momentum_sign", I32), ("crossing_phase_factor_id", U32)]),
    ("string_bytes", [("value", U8)]),
    ("string_ranges", [("start", U64), ("count", U64)]),
    ("u32_sequence_ranges", [("start", U64), ("count", U64)]),
    ("u32_sequence_values", [("value", U32)]),
]

FERMION_PAIRING_SCHEMA: List[Tuple[str, List[Tuple[str, str]]]] = [
    ("header", [("schema_version", U32), ("abi_string_id", U32), ("process_key_string_id", U32),
                ("proof_algorithm_string_id", U32), ("source_count", U32), ("endpoint_count", U32),
                ("pairing_class_count", U32), ("rule_count", U32), ("endpoint_state_template_count", U64),
                ("endpoint_anti_state_template_count", U64), ("endpoint_basis_count", U64),
                ("endpoint_color_representation_count", U64), ("class_fundamental_slot_count", U64),
                ("class_antifundamental_slot_count", U64), ("class_reference_pairing_count", U64),
                ("rule_class_pairing_index_count", U64), ("rule_endpoint_pairing_count", U64),
                ("rule_source_permutation_count", U64), ("rule_lineage_count", U64), ("exact_integer_count", U32),
                ("exact_integer_limb_count", U64), ("string_count", U32), ("string_byte_count", U64),
                ("no_fermion_line", U32), ("topology_digest", DIGEST), ("semantic_digest", DIGEST)]),
    ("endpoints", [("endpoint_id", U32), ("source_slot", U32), ("public_label", U32), ("species_class_id", U32),
                   ("species_string_id", U32), ("particle_orientation", U8), ("color_orientation", U8),
                   ("state_template_start", U64), ("state_template_count", U64),
                   ("anti_state_template_start", U64), ("anti_state_template_count", U64),
                   ("basis_start", U64), ("basis_count", U64), ("color_representation_start", U64),
                   ("color_representation_count", U64), ("contract_digest", DIGEST)]),
    ("endpoint_state_template_ids", [("string_id", U32)]),
    ("endpoint_anti_state_template_ids", [("string_id", U32)]),
    ("endpoint_basis_ids", [("string_id", U32)]),
    ("endpoint_color_representations", [("value", I32)]),
    ("pairing_classes", [("class_id", U32), ("species_class_id", U32), ("species_string_id", U32),
                         ("fundamental_slot_start", U64), ("fundamental_slot_count", U64),
                         ("antifundamental_slot_start", U64), ("antifundamental_slot_count", U64),
                         ("reference_pairing_start", U64), ("reference_pairing_count", U64),
                         ("pairing_count", U64), ("proof_digest", DIGEST)]),
    ("class_fundamental_slots", [("source_slot", U32)]),
    ("class_antifundamental_slots", [("source_slot", U32)]),
    ("class_reference_pairings", [("fundamental_source_slot", U32), ("antifundamental_source_slot", U32)]),
    ("rules", [("rule_id", U32), ("class_pairing_index_start", U64), ("class_pairing_index_count", U64),
               ("endpoint_pairing_start", U64), ("endpoint_pairing_count", U64),
               ("source_permutation_start", U64), ("source_permutation_count", U64), ("lineage_start", U64),
               ("lineage_count", U64), ("fermion_parity", I32), ("real_numerator_integer_id", U32),
               ("real_denominator_integer_id", U32), ("imag_numerator_integer_id", U32),
               ("imag_denominator_integer_id", U32), ("multiplicity", U64), ("proof_algorithm_string_id", U32),
               ("proof_digest", DIGEST)]),
    ("rule_class_pairing_indices", [("class_id", U32), ("pairing_index", U64)]),
    ("rule_endpoint_pairings", [("fundamental_source_slot", U32), ("antifundamental_source_slot", U32)]),
    ("rule_source_slot_permutations", [("source_slot", U32)]),
    ("rule_lineages", [("line_id", U32)]),
    ("exact_integers", [("integer_id", U32), ("sign", I32), ("limb_start", U64), ("limb_count", U64)]),
    ("exact_integer_limbs", [("value", U64)]),
    ("string_ranges", [("string_id", U32), ("start", U64), ("count", U64)]),
    ("string_bytes", [("value", U8)]),
]


@dataclass(frozen=True)
class Ref:
    """A catalogue value named in a row; `build` replaces it by its id."""
    kind: str
    value: object


def Str(text: str) -> Ref:
    return Ref("string", text)


def Seq(values) -> Ref:
    return Ref("sequence", tuple(int(v) for v in values))


def Mask(bits) -> Ref:
    return Ref("mask", sum(1 << int(b) for b in set(bits)))


def Dig(digest: bytes) -> Ref:
    return Ref("digest", bytes(digest))


def Factor(real, imag=0) -> Ref:
    """An exact complex factor, canonical: reduced, denominators positive."""
    re, im = Fraction(real), Fraction(imag)
    return Ref("factor", (re.numerator, re.denominator, im.numerator, im.denominator))


def _mask_words(value: int) -> List[int]:
    words = []
    while value:
        words.append(value & 0xFFFFFFFFFFFFFFFF)
        value >>= 64
    return words


def _columns(schema, rows: List[dict]):
    return [column(name, dtype, [r[name] for r in rows]) for name, dtype in schema]


def _schema_tables(schema, resolved: Dict[str, List[dict]]):
    """The tables of a schema, in its order, from resolved rows."""
    return [table(name, len(resolved[name]), _columns(columns, resolved[name])) for name, columns in schema]


def _resolve_rows(tables: Dict[str, List[dict]], ids) -> Dict[str, List[dict]]:
    """Every row with its catalogue references replaced by their ids."""
    return {name: [{k: (ids[v.kind][v.value] if isinstance(v, Ref) else v) for k, v in r.items()} for r in rows]
            for name, rows in tables.items()}


def _string_pool(strings: List[str]) -> Tuple[List[dict], List[dict]]:
    """The string_ranges and string_bytes rows of the interned strings."""
    data = b""
    ranges = []
    for s in strings:
        encoded = s.encode()
        ranges.append({"start": len(data), "count": len(encoded)})
        data += encoded
    return ranges, [{"value": byte} for byte in data]


def _exact_factor_rows(factors, sid) -> List[dict]:
    """The exact_factors rows, each component a string id."""
    return [
        {"id": i, "real_numerator_string_id": sid[str(f[0])], "real_denominator_string_id": sid[str(f[1])],
         "imag_numerator_string_id": sid[str(f[2])], "imag_denominator_string_id": sid[str(f[3])]}
        for i, f in enumerate(factors)]


class BuilderRows:
    """The rows of one builder input, before interning."""

    def __init__(self, process_id: str):
        self.process_id = process_id
        self.tables: Dict[str, List[dict]] = {name: [] for name, _ in BUILDER_SCHEMA if name not in _CATALOGUES}
        self.fermion_pairing: Optional[FermionPairingRows] = None
        # Extra catalogue entries that no row names (a test may add one).
        self.extra: List[Ref] = []

    def copy(self) -> "BuilderRows":
        return copy.deepcopy(self)

    # ------------------------------------------------------------------
    def catalogues(self):
        found = {"string": set(), "sequence": set(), "mask": set(), "digest": set(), "factor": set()}

        def visit(v):
            if isinstance(v, Ref):
                found[v.kind].add(v.value)
                if v.kind == "factor":
                    for part in v.value:
                        found["string"].add(str(part))
        for rows in self.tables.values():
            for r in rows:
                for v in r.values():
                    visit(v)
        for v in self.extra:
            visit(v)
        strings = sorted(found["string"], key=lambda s: s.encode())
        sequences = sorted(found["sequence"])
        masks = sorted(found["mask"])
        digests = sorted(found["digest"])
        factors = sorted(found["factor"])
        return strings, sequences, masks, digests, factors

    def resolved_tables(self) -> Dict[str, List[dict]]:
        """Every table as rows of plain integers (catalogues included)."""
        strings, sequences, masks, digests, factors = self.catalogues()
        ids = {
            "string": {s: i for i, s in enumerate(strings)},
            "sequence": {s: i for i, s in enumerate(sequences)},
            "mask": {m: i for i, m in enumerate(masks)},
            "digest": {d: i for i, d in enumerate(digests)},
            "factor": {f: i for i, f in enumerate(factors)},
        }
        out = _resolve_rows(self.tables, ids)
        out["string_ranges"], out["string_bytes"] = _string_pool(strings)
        values: List[int] = []
        out["u32_sequence_ranges"] = []
        for seq in sequences:
            out["u32_sequence_ranges"].append({"start": len(values), "count": len(seq)})
            values.extend(seq)
        out["u32_sequence_values"] = [{"value": v} for v in values]
        words: List[int] = []
        out["bitset_ranges"] = []
        for i, m in enumerate(masks):
            w = _mask_words(m)
            out["bitset_ranges"].append({"id": i, "start": len(words), "count": len(w), "bit_count": bin(m).count("1")})
            words.extend(w)
        out["bitset_words"] = [{"value": w} for w in words]
        out["digest_catalog"] = [{"id": i, "value": d} for i, d in enumerate(digests)]
        sid = ids["string"]
        out["exact_factors"] = _exact_factor_rows(factors, sid)
        return out

    def build_tables(self, resolved: Optional[Dict[str, List[dict]]] = None):
        resolved = resolved if resolved is not None else self.resolved_tables()
        return _schema_tables(BUILDER_SCHEMA, resolved)

    def build(self, resolved: Optional[Dict[str, List[dict]]] = None, **overrides) -> SimpleNamespace:
        """The builder input object, its digest computed over the tables."""
        tables = self.build_tables(resolved)
        result = SimpleNamespace(abi=BUILDER_ABI, digest=tables_digest(BUILDER_ABI, tables), tables=tables)
        if self.fermion_pairing is not None:
            pairing = self.fermion_pairing.build_tables()
            result.fermion_pairing_tables = pairing
            result.fermion_pairing_digest = tables_digest(FERMION_PAIRING_ABI, pairing)
        for key, value in overrides.items():
            setattr(result, key, value)
        return result


_CATALOGUES = {"bitset_ranges", "bitset_words", "digest_catalog", "exact_factors", "string_bytes", "string_ranges",
               "u32_sequence_ranges", "u32_sequence_values"}


class FermionPairingRows:
    """The 19 tables of a fermion-pairing catalogue; strings are texts until built."""

    def __init__(self):
        self.tables: Dict[str, List[dict]] = {name: [] for name, _ in FERMION_PAIRING_SCHEMA
                                              if name not in ("string_ranges", "string_bytes")}

    def resolved_tables(self) -> Dict[str, List[dict]]:
        texts = set()
        for rows in self.tables.values():
            for r in rows:
                for v in r.values():
                    if isinstance(v, Ref):
                        texts.add(v.value)
        strings = sorted(texts, key=lambda s: s.encode())
        sid = {s: i for i, s in enumerate(strings)}
        out = {name: [{k: (sid[v.value] if isinstance(v, Ref) else v) for k, v in r.items()} for r in rows]
               for name, rows in self.tables.items()}
        data = b""
        out["string_ranges"] = []
        for i, s in enumerate(strings):
            b = s.encode()
            out["string_ranges"].append({"string_id": i, "start": len(data), "count": len(b)})
            data += b
        out["string_bytes"] = [{"value": b} for b in data]
        header = out["header"][0] if out["header"] else None
        if header is not None:
            # The counts follow the tables unless a test pinned one.
            counts = {
                "endpoint_count": "endpoints", "pairing_class_count": "pairing_classes", "rule_count": "rules",
                "endpoint_state_template_count": "endpoint_state_template_ids",
                "endpoint_anti_state_template_count": "endpoint_anti_state_template_ids",
                "endpoint_basis_count": "endpoint_basis_ids",
                "endpoint_color_representation_count": "endpoint_color_representations",
                "class_fundamental_slot_count": "class_fundamental_slots",
                "class_antifundamental_slot_count": "class_antifundamental_slots",
                "class_reference_pairing_count": "class_reference_pairings",
                "rule_class_pairing_index_count": "rule_class_pairing_indices",
                "rule_endpoint_pairing_count": "rule_endpoint_pairings",
                "rule_source_permutation_count": "rule_source_slot_permutations",
                "rule_lineage_count": "rule_lineages", "exact_integer_count": "exact_integers",
                "exact_integer_limb_count": "exact_integer_limbs", "string_count": "string_ranges",
                "string_byte_count": "string_bytes",
            }
            for key, name in counts.items():
                if header.get(key) is None:
                    header[key] = len(out[name])
        return out

    def build_tables(self, resolved: Optional[Dict[str, List[dict]]] = None):
        resolved = resolved if resolved is not None else self.resolved_tables()
        return [table(name, len(resolved[name]), _columns(schema, resolved[name]))
                for name, schema in FERMION_PAIRING_SCHEMA]
