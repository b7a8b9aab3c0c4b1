"""Eager lowering inputs ("pyvorantel-eager-lowering-input-v1") built from a
small description of a process.

The column schema comes from the one checked-in schema file that the engine
embeds; the digest is recomputed here with hashlib from the format alone.

    b = ee_to_mumu()                  # an EagerInputBuilder
    tables = b.tables()               # {table: {column: writeable ndarray}}
    tables["currents"]["dimension"][3] = 0
    lowering_input = make_input(tables, process_key=b.process_key, model_name=b.model_name, ...)

or simply ``b.build()`` for the unmodified input.
"""

from __future__ import annotations

import hashlib
import json
import math
import struct
from dataclasses import dataclass, field
from fractions import Fraction
from pathlib import Path
from typing import Callable, Dict, List, Optional, Sequence

import numpy as np

ROOT = Path(__file__).resolve().parents[2]
SCHEMA_PATH = ROOT / "core" / "eager_lowering_v3" / "eager_input_schema_v1.json"
ABI = "pyvorantel-eager-lowering-input-v1"
MISSING = 0xFFFFFFFF
ALPHA = 1.0 / 132.507
E_CHARGE = math.sqrt(4.0 * math.pi * ALPHA)

DTYPES = {"|u1": np.uint8, "<u4": np.uint32, "<u8": np.uint64, "<i4": np.int32, "<f8": np.float64}


def load_schema() -> dict:
    return json.loads(SCHEMA_PATH.read_text())


def _text(value: str) -> bytes:
    data = value.encode()
    return struct.pack("<Q", len(data)) + data


def schema_fingerprint(tables: Sequence[dict]) -> str:
    """The fingerprint of a schema given as [{"name", "columns": [[name, dtype, trailing], ...]}]."""
    h = hashlib.sha256(struct.pack("<Q", len(tables)))
    for table in tables:
        h.update(_text(table["name"]) + struct.pack("<I", len(table["columns"])))
        for name, dtype, trailing in table["columns"]:
            h.update(_text(name) + _text(dtype) + bytes([1 + len(trailing)]))
            h.update(b"".join(struct.pack("<Q", d) for d in trailing))
    return h.hexdigest()


@dataclass
class Column:
    name: str
    values: np.ndarray


@dataclass
class Table:
    name: str
    row_count: int
    columns: List[Column]


@dataclass
class LoweringInput:
    abi: str
    process_key: str
    model_name: str
    string_catalog: List[str]
    canonical_ir_catalog: List[str]
    semantic_limitations: List[str]
    tables: List[Table]
    digest: str = ""


def input_digest(value: LoweringInput) -> str:
    h = hashlib.sha256()
    for text in (value.abi, value.process_key, value.model_name):
        h.update(_text(text))
    for catalog in (value.string_catalog, value.canonical_ir_catalog):
        h.update(struct.pack("<Q", len(catalog)))
        for entry in catalog:
            h.update(_text(entry))
    h.update(struct.pack("<Q", len(value.tables)))
    for table in value.tables:
        h.update(_text(table.name) + struct.pack("<Q", table.row_count) + struct.pack("<I", len(table.columns)))
        for column in table.columns:
            array = column.values
            h.update(_text(column.name) + _text(array.dtype.str) + bytes([array.ndim]))
            h.update(b"".join(struct.pack("<Q", d) for d in array.shape))
            h.update(np.ascontiguousarray(array).tobytes())
    for entry in value.semantic_limitations:
        h.update(_text(entry))
    return h.hexdigest()


def make_input(tables: Dict[str, Dict[str, np.ndarray]], *, process_key: str, model_name: str,
               string_catalog: Sequence[str], canonical_ir_catalog: Sequence[str],
               semantic_limitations: Sequence[str], row_counts: Optional[Dict[str, int]] = None,
               digest: Optional[str] = None) -> LoweringInput:
    """Freezes the columns (read-only arrays), in schema order, and digests them."""
    out = []
    for name in sorted(tables, key=lambda n: n.encode()):
        columns = []
        for column, values in tables[name].items():
            array = np.ascontiguousarray(values)
            array.setflags(write=False)
            columns.append(Column(column, array))
        rows = (row_counts or {}).get(name, len(columns[0].values) if columns else 0)
        out.append(Table(name, rows, columns))
    value = LoweringInput(ABI, process_key, model_name, list(string_catalog), list(canonical_ir_catalog),
                          list(semantic_limitations), out)
    value.digest = input_digest(value) if digest is None else digest
    return value


def _popcount(words: Sequence[int]) -> int:
    return sum(bin(w).count("1") for w in words)


def _words(legs: Sequence[int]) -> List[int]:
    value = 0
    for leg in legs:
        value |= 1 << leg
    words = []
    while value:
        words.append(value & 0xFFFFFFFFFFFFFFFF)
        value >>= 64
    return words


# The identity crossing as a canonical crossing IR; its phase equals the
# exact factor 1 + 0i bit for bit.
def crossing_ir(momentum_transform: str) -> str:
    return json.dumps({"momentum_transform": momentum_transform, "helicity_factor": 1, "chirality_factor": 1,
                       "spin_state_factor": 1, "phase": [1.0, 0.0]}, sort_keys=True, separators=(",", ":"))


IDENTITY_CROSSING_IR = crossing_ir("identity")
# An incoming particle enters as its outgoing antiparticle at the negated
# momentum.
INCOMING_CROSSING_IR = crossing_ir("negate-four-momentum")

LEPTONS = {11: ("e-", "e+", "electron"), 13: ("mu-", "mu+", "muon")}


def lepton_source_ir(pdg: int, helicities: Sequence[int], crossing: str = IDENTITY_CROSSING_IR) -> str:
    """The canonical source IR of a massless charged lepton leaving the
    process with code `pdg` (an incoming lepton enters as its crossed,
    outgoing antiparticle, with `crossing` INCOMING_CROSSING_IR), one declared
    state per helicity, spin state equal to the helicity."""
    particle, antiparticle, species = LEPTONS[abs(pdg)]
    if pdg < 0:
        particle, antiparticle = antiparticle, particle
    identity = {"canonical_id": particle, "species_id": species, "anti_canonical_id": antiparticle,
                "display_name": particle, "anti_display_name": antiparticle, "pdg_label": pdg, "anti_pdg_label": -pdg,
                "orientation": "particle" if pdg > 0 else "antiparticle", "self_conjugate": False}
    return json.dumps({"identity": identity, "statistics": "fermion", "wavefunction_family": "fermion",
                       "component_dimension": 4,
                       "states": [{"helicity": h, "chirality": 0, "spin_state": h} for h in helicities],
                       "crossing": json.loads(crossing), "basis": "chiral", "mass_parameter": None,
                       "width_parameter": None}, sort_keys=True, separators=(",", ":"))


class EagerInputBuilder:
    """Collects a process description and lays it out as the 64 tables."""

    def __init__(self, process_key: str, model_name: str):
        self.process_key = process_key
        self.model_name = model_name
        self.strings: List[str] = []
        self.irs: List[str] = []
        self.semantic_limitations = ["exact factors are binary64 projections"]
        self.rows: Dict[str, List[dict]] = {}
        self.factor_ids: Dict[tuple, int] = {}
        self.bitset_ids: Dict[tuple, int] = {}
        self.u32_ids: Dict[tuple, int] = {}
        self.i32_ids: Dict[tuple, int] = {}
        self.group_members: List[List[int]] = []
        self.coefficients: Dict[int, List[int]] = {}
        self.helicity_ids: Dict[tuple, int] = {}
        self.flow_ids: Dict[tuple, int] = {}
        self.color_contraction: Optional[List[tuple]] = None
        # The runtime normalization IR's members (absent ones default to 1
        # and 0 at load).
        self.normalization: Dict[str, float] = {}

    # -- catalogues --------------------------------------------------------
    def _row(self, table: str, **columns) -> int:
        rows = self.rows.setdefault(table, [])
        rows.append(columns)
        return len(rows) - 1

    def string(self, text: str) -> int:
        if text not in self.strings:
            self.strings.append(text)
        return self.strings.index(text)

    def ir(self, text: str) -> int:
        if text not in self.irs:
            self.irs.append(text)
        return self.irs.index(text)

    def factor(self, value: complex, exact: Optional[tuple] = None) -> int:
        """The id of the exact factor `value`; with `exact`, a pair of
        fractions.Fraction (real, imaginary part), the factor's exact source
        is that rational, written as its "rational-complex" IR."""
        value = complex(value)
        key = (value.real, value.imag)
        if key not in self.factor_ids:
            text = repr(value.real) if value.imag == 0 else repr(value)
            source, ir = 0, f"(factor {text})"
            if exact is not None:
                parts = [str(x) for q in exact for x in (q.numerator, q.denominator)]
                source, ir = 1, json.dumps({"source": {"kind": "rational-complex", "value": parts}})
            self.factor_ids[key] = self._row("exact_factors", real=value.real, imaginary=value.imag,
                                             canonical_string_id=self.string(text), exact_source=source,
                                             exact_ir_id=self.ir(ir), source_ir_id=MISSING)
        return self.factor_ids[key]

    def bitset(self, legs: Sequence[int]) -> int:
        key = tuple(sorted(set(legs)))
        if key not in self.bitset_ids:
            self.bitset_ids[key] = len(self.bitset_ids)
        return self.bitset_ids[key]

    def u32_sequence(self, values: Sequence[int]) -> int:
        key = tuple(values)
        if key not in self.u32_ids:
            self.u32_ids[key] = len(self.u32_ids)
        return self.u32_ids[key]

    def i32_sequence(self, values: Sequence[int]) -> int:
        key = tuple(values)
        if key not in self.i32_ids:
            self.i32_ids[key] = len(self.i32_ids)
        return self.i32_ids[key]

    # -- the process ---------------------------------------------------------
    def current(self, legs: Sequence[int], dimension: int, *, propagator_kernel: int = MISSING,
                particle: int = 0, source_leg: Optional[int] = None, helicity: int = 0,
                source_ir: Optional[str] = None, declared_state: Optional[int] = None,
                spin_state: Optional[Sequence[int]] = None, crossing: str = IDENTITY_CROSSING_IR) -> int:
        """A current; with ``source_leg`` it is a source current filled by that leg.

        ``source_ir`` (a canonical source IR text) with ``declared_state`` (the
        index of the source's state in it) and ``spin_state`` (its spin state
        as a list) describe the source as the loader rebuilds it; without
        them the source IR is a placeholder text."""
        current = len(self.rows.get("currents", []))
        spin_sequence = self.u32_sequence([]) if spin_state is None else self.i32_sequence(list(spin_state))
        self._row("currents", id=current, dimension=dimension, is_source=int(source_leg is not None),
                  momentum_mask_bitset_id=self.bitset(legs), propagator_ir_id=self.ir(f"(propagator {particle})"),
                  propagator_kernel_id=propagator_kernel, particle_id=particle,
                  source_leg_label=MISSING if source_leg is None else source_leg, source_helicity=helicity,
                  chirality=0, spin_state_sequence_id=spin_sequence,
                  helicity_ancestry_bitset_id=self.bitset(legs))
        if source_leg is not None:
            source = len(self.rows.get("sources", []))
            typed = source_ir is not None
            self._row("sources", source_id=source, current_id=current, external_label=source_leg,
                      input_momentum_slot=source_leg,
                      source_ir_id=self.ir(source_ir if typed else f"(wavefunction {particle} {helicity})"),
                      crossing_ir_id=self.ir(crossing if typed else "(crossing identity)"),
                      crossing_factor_id=self.factor(1),
                      declared_state_index=source if declared_state is None else declared_state)
        return current

    def coupling(self, constant: complex, parameter_names: Sequence[int] = ()) -> int:
        return self._row("couplings", constant_factor_id=self.factor(constant),
                         parameter_name_ids_sequence_id=self.u32_sequence(list(parameter_names)))

    def parameter(self, name: str, value: float, *, kind: str = "external", runtime_name: Optional[str] = None,
                  component: int = -1, derived: bool = False, pdg: int = 0) -> int:
        return self._row("model_parameters", name_string_id=self.string(name), kind_string_id=self.string(kind),
                         default_value=float(value), default_factor_id=self.factor(value),
                         runtime_name_string_id=MISSING if runtime_name is None else self.string(runtime_name),
                         complex_component=component, derived=int(derived), pdg=pdg)

    def interaction(self, stage: int, left: int, right: int, result: int, *, kernel: int, coupling: int,
                    group: Optional[int] = None, order=(0, 1), color: complex = 1, evaluation: complex = 1,
                    normalization: complex = 1, output_factor_source: int = 0) -> int:
        """An interaction; ``group`` names an earlier interaction group to join, else it opens its own."""
        interaction = len(self.rows.get("interactions", []))
        if group is None:
            group = len(self.group_members)
            self.group_members.append([])
        self.group_members[group].append(interaction)
        coupling_row = self.rows["couplings"][coupling]
        self._row("interactions", id=interaction, stage_subset_size=stage, left_current_id=left,
                  right_current_id=right, result_current_id=result, coupling_id=coupling,
                  coupling_factor_id=coupling_row["constant_factor_id"], color_factor_id=self.factor(color),
                  evaluation_factor_id=self.factor(evaluation), evaluation_group_id=group,
                  full_tensor_network_ready=1, kernel_id=kernel, canonical_input_order=list(order),
                  kernel_normalization_factor_id=self.factor(normalization),
                  output_factor_source=output_factor_source)
        return interaction

    def contraction(self, name: str, coefficients: Sequence[complex]) -> int:
        ir = self.ir(name)
        self.coefficients[ir] = [self.factor(c) for c in coefficients]
        return ir

    def coherent_group(self, *, helicities: Sequence[int], flow: Sequence[int] = (), helicity_weight: complex = 1,
                       all_sector_weight: complex = 1, color_sector: int = 0, color_copy: int = 0,
                       structural_zero: bool = False) -> int:
        """A coherent group of the helicity `helicities` and the colour
        flow `flow` (a leading-colour ordering, or () for the contracted
        colour), in colour sector `color_sector`. Groups of one helicity and
        one flow (the colour structures of a contracted component) take
        their own colour selector rows of that flow, numbered by
        `color_copy`. With `structural_zero` the helicity's selector (made
        by its first group) is a structural zero: not computed, coefficient
        0."""
        group = len(self.rows.get("coherent_groups", []))
        self._row("coherent_groups", id=group, helicity_weight_factor_id=self.factor(helicity_weight),
                  all_sector_weight_factor_id=self.factor(all_sector_weight), color_sector_id=color_sector)
        key = tuple(helicities)
        if key not in self.helicity_ids:
            sequence = self.i32_sequence(list(key))
            self.helicity_ids[key] = self._row("helicity_selectors", values_sequence_id=sequence,
                                               representative_sequence_id=sequence,
                                               coefficient_factor_id=self.factor(0 if structural_zero else 1),
                                               computed=int(not structural_zero),
                                               structural_zero=int(structural_zero))
        flow = tuple(flow)
        if (flow, color_copy) not in self.flow_ids:
            sequence = self.u32_sequence(list(flow))
            self.flow_ids[flow, color_copy] = self._row("color_selectors", word_sequence_id=sequence,
                                            representative_word_sequence_id=sequence,
                                            coefficient_factor_id=self.factor(1), computed=1)
        self._row("reduction_members", coherent_group_id=group, helicity_selector_id=self.helicity_ids[key],
                  color_selector_id=self.flow_ids[flow, color_copy])
        return group

    def root(self, left: int, right: int, group: int, *, contraction: int, kernel: int = MISSING, order=(0, 1),
             color: complex = 1, coupling: Optional[int] = None, helicity_weight: complex = 1,
             normalization: complex = 1, output_factor_source: int = 0) -> int:
        root = len(self.rows.get("roots", []))
        constant = self.factor(1) if coupling is None else self.rows["couplings"][coupling]["constant_factor_id"]
        self._row("roots", id=root, left_current_id=left, right_current_id=right, color_factor_id=self.factor(color),
                  contraction_ir_id=contraction, coupling_id=MISSING if coupling is None else coupling,
                  coupling_factor_id=constant, helicity_weight_factor_id=self.factor(helicity_weight),
                  coherent_group_id=group, kernel_id=kernel, canonical_input_order=list(order),
                  kernel_normalization_factor_id=self.factor(normalization),
                  output_factor_source=output_factor_source)
        return root

    def group_helicities(self, group: int) -> tuple:
        """The helicities of coherent group `group` (of its first member)."""
        member = next(m for m in self.rows["reduction_members"] if m["coherent_group_id"] == group)
        return next(k for k, v in self.helicity_ids.items() if v == member["helicity_selector_id"])

    def color_topology_replay(self, mappings: Sequence[tuple], physical_groups: Sequence[tuple], *,
                              contraction: Optional[Sequence[tuple]] = None,
                              proof: tuple = ("eager-test-color-replay", "ab" * 32)) -> None:
        """A colour topology replay: the plan's groups are one representative
        ordering, replayed once per mapping.

        `mappings` are (label pairs, routes): one-based (representative,
        sector) leg labels, then (source coherent group, target physical
        group, factor) routes; `physical_groups` are (helicities, colour word,
        helicity weight) in group order; `contraction` the expanded
        (left, right, weight) entries over the physical groups (the diagonal
        with weight 1 by default). The replay contract that proves it is
        written beside it: one partition whose sector t, materialized from
        sector 0, is reached by mapping t with factor 1."""
        if contraction is None:
            contraction = [(j, j, 1) for j in range(len(physical_groups))]
        self._row("color_replay_metadata", present=1, contract_version=1, physical_group_count=len(physical_groups),
                  mapping_count=len(mappings))
        for j, (helicities, word, weight) in enumerate(physical_groups):
            self._row("color_replay_physical_groups", group_id=j, color_sector_id=0,
                      color_word_sequence_id=self.u32_sequence(list(word)),
                      helicity_values_sequence_id=self.i32_sequence(list(helicities)),
                      helicity_weight_factor_id=self.factor(weight))
        permutations = routes = 0
        for pairs, mapping_routes in mappings:
            self._row("color_replay_mappings", permutation_start=permutations, permutation_count=len(pairs),
                      route_start=routes, route_count=len(mapping_routes))
            for a, b in pairs:
                self._row("color_replay_permutations", representative_label=a, sector_label=b)
            for source, target, factor in mapping_routes:
                self._row("color_replay_routes", source_group_id=source, target_group_id=target,
                          factor_id=self.factor(factor))
            permutations += len(pairs)
            routes += len(mapping_routes)
        self._row("color_replay_contraction_metadata", present=1, repeated=0, includes_color_factor=1,
                  group_count=len(physical_groups), component_count=0)
        for left, right, weight in contraction:
            self._row("color_replay_contraction_entries", left_group_id=left, right_group_id=right,
                      left_group_index=MISSING, right_group_index=MISSING, weight_factor_id=self.factor(weight),
                      symmetry_factor_id=self.factor(1))
        self.replay_contract(2, {0: [(sector, pairs) for sector, (pairs, _) in enumerate(mappings)]},
                             physical_sector_count=len(mappings), proof=proof)

    def replay_contract(self, kind: int, partitions: Dict[int, Sequence[tuple]], *, physical_sector_count: int,
                        residual: Sequence[int] = (),
                        proof: tuple = ("eager-test-color-replay", "ab" * 32)) -> None:
        """The retained topology replay contract of kind `kind` (1 LC, 2
        contracted colour): per representative sector (materialized as
        itself) its members (sector, one-based label pairs), each reached
        with factor 1 and sign +1."""
        materialized = sorted(set(partitions) | set(residual))
        self._row("lc_replay_metadata", present=1, replay_kind=kind,
                  physical_sector_ids_sequence_id=self.u32_sequence(list(range(physical_sector_count))),
                  materialized_sector_ids_sequence_id=self.u32_sequence(materialized))
        members = permutations = 0
        for representative, sectors in partitions.items():
            self._row("lc_replay_partitions", representative_sector_id=representative,
                      materialized_sector_id=representative, member_start=members, member_count=len(sectors),
                      proof_algorithm_string_id=self.string(proof[0]), proof_digest_string_id=self.string(proof[1]))
            for sector, pairs in sectors:
                self._row("lc_replay_members", sector_id=sector, factor_id=self.factor(1), sign=1,
                          permutation_start=permutations, permutation_count=len(pairs))
                for a, b in pairs:
                    self._row("lc_replay_permutations", representative_label=a, sector_label=b)
                permutations += len(pairs)
            members += len(sectors)
        for sector in residual:
            self._row("lc_replay_residual_sectors", sector_id=sector)

    @staticmethod
    def _weight(weight) -> tuple:
        """A colour weight as the arguments of `factor`: a Fraction gives its
        binary64 value and its exact rational, anything else the value."""
        if isinstance(weight, Fraction):
            return (float(weight), (weight, Fraction(0)))
        return (weight,)

    # -- layout --------------------------------------------------------------
    def tables(self) -> Dict[str, Dict[str, np.ndarray]]:
        """Every table of the schema as writeable column arrays."""
        # The contraction weights are interned before the rows are taken.
        for _, _, weight in self.color_contraction or ():
            self.factor(*self._weight(weight))
        self.factor(1)
        rows = {k: list(v) for k, v in self.rows.items()}
        normalization_ir = self.ir(json.dumps(self.normalization, sort_keys=True, separators=(",", ":")))
        # Momentum slots: every current bitset, by population then value.
        bitsets = sorted(self.bitset_ids, key=lambda legs: (len(legs), len(_words(legs)), _words(legs)[::-1]))
        rows["momentum_masks"] = [dict(slot_id=i, bitset_id=self.bitset_ids[legs]) for i, legs in enumerate(bitsets)]
        words, ranges = [], []
        for legs in sorted(self.bitset_ids, key=self.bitset_ids.get):
            w = _words(legs)
            ranges.append(dict(start=len(words), count=len(w), bit_count=_popcount(w)))
            words += w
        rows["bitset_ranges"] = ranges
        rows["bitset_words"] = [dict(value=w) for w in words]
        for prefix, ids in (("u32", self.u32_ids), ("i32", self.i32_ids)):
            values, seq_ranges = [], []
            for key in sorted(ids, key=ids.get):
                seq_ranges.append(dict(start=len(values), count=len(key)))
                values += list(key)
            rows[f"{prefix}_sequence_ranges"] = seq_ranges
            rows[f"{prefix}_sequence_values"] = [dict(value=v) for v in values]
        # The plan invokes groups stage by stage in group order: groups are
        # numbered by their stage first.
        stage_order = sorted(range(len(self.group_members)),
                             key=lambda g: (rows["interactions"][self.group_members[g][0]]["stage_subset_size"], g))
        renumbered = {old: new for new, old in enumerate(stage_order)}
        rows["interactions"] = [dict(row, evaluation_group_id=renumbered[row["evaluation_group_id"]])
                                for row in rows.get("interactions", [])]
        members, groups = [], []
        for group in (self.group_members[g] for g in stage_order):
            groups.append(dict(representative_interaction_id=group[0], member_start=len(members), member_count=len(group)))
            members += group
        rows["interaction_groups"] = groups
        rows["interaction_group_members"] = [dict(interaction_id=i) for i in members]
        rows["contraction_coefficients"] = [dict(contraction_ir_id=ir, component_index=k, factor_id=f)
                                            for ir in sorted(self.coefficients)
                                            for k, f in enumerate(self.coefficients[ir])]
        if self.color_contraction is None:
            rows["color_contraction_metadata"] = [dict(present=0, supported=1, group_count=0, includes_color_factor=0)]
            rows["color_contraction_entries"] = []
        else:
            rows["color_contraction_metadata"] = [dict(present=1, supported=1, group_count=len(rows["coherent_groups"]),
                                                       includes_color_factor=1)]
            rows["color_contraction_entries"] = [
                dict(left_group_id=l, right_group_id=r, weight_factor_id=self.factor(*self._weight(w)),
                     symmetry_factor_id=self.factor(1))
                for l, r, w in self.color_contraction]
        rows["metadata"] = [dict(normalization_ir_id=normalization_ir)]
        # Without a topology replay: an absent replay names no sector sequences.
        rows.setdefault("lc_replay_metadata", [dict(present=0, replay_kind=0, physical_sector_ids_sequence_id=MISSING,
                                                    materialized_sector_ids_sequence_id=MISSING)])
        out = {}
        for table in load_schema()["tables"]:
            name = table["name"]
            table_rows = rows.get(name)
            if table_rows is None:
                table_rows = [{}] if name.endswith("_metadata") else []
            columns = {}
            for column, dtype, trailing in table["columns"]:
                values = [row.get(column, 0) for row in table_rows]
                columns[column] = np.array(values, dtype=DTYPES[dtype]).reshape([len(table_rows), *trailing])
            out[name] = columns
        return out

    def input_arguments(self) -> dict:
        return dict(process_key=self.process_key, model_name=self.model_name, string_catalog=self.strings,
                    canonical_ir_catalog=self.irs, semantic_limitations=self.semantic_limitations)

    def build(self) -> LoweringInput:
        tables = self.tables()  # may intern more texts; digest after
        return make_input(tables, **self.input_arguments())


# Kernels of the photon-exchange process e+ e- -> mu+ mu-: K0 closes the
# electron line into the photon current over q^2, K1 the muon line.
KERNEL_ELECTRON_CURRENT = 0
KERNEL_MUON_CURRENT = 1
HELICITIES = (-1, 1)


def ee_mumu_vanishes(values: Sequence[int]) -> bool:
    """Whether the e+ e- -> mu+ mu- helicity configuration `values` (e+, e-,
    mu+, mu-) vanishes identically for massless fermions: a vector coupling
    preserves chirality, so v-bar(e+) gamma^mu u(e-) is zero unless the
    incoming pair has opposite helicities, and likewise u-bar(mu-) gamma^mu
    v(mu+) for the outgoing pair; 12 of the 16 configurations vanish."""
    return values[0] == values[1] or values[2] == values[3]


# Whether the e+ e- -> mu+ mu- artifacts declare the vanishing helicities
# structural zeros (their roots then never run) by default: not, since tests
# read all 16 as computed (16 reduction groups, colour replays over every
# helicity); the README example and the eager runtime benchmark ask for them.
EE_MUMU_STRUCTURAL_ZEROS = False


def structural_zero_predicate(structural_zeros, vanishes: Callable[[Sequence[int]], bool] = ee_mumu_vanishes,
                              default: bool = EE_MUMU_STRUCTURAL_ZEROS) -> Callable[[Sequence[int]], bool]:
    """The helicity values an artifact declares structural zeros: None for
    `default`, True for those that `vanishes` (by default those of e+ e- ->
    mu+ mu-), False for none, or a function of the values (a test may
    declare a live one too)."""
    if structural_zeros is None:
        structural_zeros = default
    if callable(structural_zeros):
        return structural_zeros
    return vanishes if structural_zeros else (lambda values: False)


# The vertex factor of the runtime coupling convention: the normalization
# recomputes a_ew = 8 pi alpha_ew (not 4 pi), so a plain vertex gamma^mu
# carries 1/sqrt(2) for the squared amplitude to come out as e^4 (...).
CONVENTION_VERTEX = 1.0 / math.sqrt(2.0)


def convention_global_coupling(alpha: float = ALPHA) -> float:
    """The global coupling factor (8 pi alpha)^2 of electroweak power 2 at `alpha`."""
    return (8.0 * math.pi * alpha) ** 2


def ee_to_mumu(*, coupling_convention: bool = False, structural_zeros=None) -> EagerInputBuilder:
    """e+ e- -> mu+ mu- by photon exchange, massless; legs e+, e-, mu+, mu- (0..3).

    Couplings are constant factors e at each vertex; the roots contract the
    two currents with the metric (1, -1, -1, -1) directly.  Each coherent
    group is one helicity configuration; dividing by the average 4 gives
    e^4 (1 + cos^2 theta).

    With `coupling_convention` the vertices carry 1/sqrt(2) instead of e and
    the normalization holds the couplings: electroweak power 2 and the
    global factor (8 pi alpha)^2, which a change of "normalization.alpha_ew"
    recomputes.

    With `structural_zeros` (default EE_MUMU_STRUCTURAL_ZEROS) the helicity
    selectors of the configurations that `ee_mumu_vanishes` are structural
    zeros (with a function of the helicity values instead of a bool, those
    it accepts); their groups and roots stay in the input."""
    zero_values = structural_zero_predicate(structural_zeros)
    b = EagerInputBuilder("ee_mumu", "qed")
    # The codes of the particles leaving the process: the incoming e+ e-
    # cross into an outgoing e- e+.
    outgoing = (11, -11, -13, 13)
    crossings = (INCOMING_CROSSING_IR, INCOMING_CROSSING_IR, IDENTITY_CROSSING_IR, IDENTITY_CROSSING_IR)
    sources = {(leg, h): b.current([leg], 4, particle=outgoing[leg], source_leg=leg, helicity=h,
                                   source_ir=lepton_source_ir(outgoing[leg], HELICITIES, crossings[leg]),
                                   declared_state=HELICITIES.index(h), spin_state=[h], crossing=crossings[leg])
               for leg in range(4) for h in HELICITIES}
    vertex = b.coupling(CONVENTION_VERTEX if coupling_convention else E_CHARGE)
    j12, j34 = {}, {}
    for h1 in HELICITIES:
        for h2 in HELICITIES:
            j12[h1, h2] = b.current([0, 1], 4, particle=22)
            b.interaction(2, sources[0, h1], sources[1, h2], j12[h1, h2], kernel=KERNEL_ELECTRON_CURRENT,
                          coupling=vertex)
    for h3 in HELICITIES:
        for h4 in HELICITIES:
            j34[h3, h4] = b.current([2, 3], 4, particle=22)
            # The kernel takes the mu- (barred) spinor first.
            b.interaction(2, sources[2, h3], sources[3, h4], j34[h3, h4], kernel=KERNEL_MUON_CURRENT,
                          coupling=vertex, order=(1, 0))
    metric = b.contraction("(contract (metric 1 -1 -1 -1))", [1, -1, -1, -1])
    for h1 in HELICITIES:
        for h2 in HELICITIES:
            for h3 in HELICITIES:
                for h4 in HELICITIES:
                    zero = zero_values((h1, h2, h3, h4))
                    group = b.coherent_group(helicities=(h1, h2, h3, h4), structural_zero=zero)
                    b.root(j12[h1, h2], j34[h3, h4], group, contraction=metric)
    b.parameter("alpha", ALPHA, kind="normalization", runtime_name="normalization.alpha_ew", component=0, pdg=0)
    b.normalization = {"average_factor": 4.0}
    if coupling_convention:
        b.normalization.update(global_coupling_factor=convention_global_coupling(), electroweak_coupling_power=2)
    return b


def many_interactions(count: int, *, groups: int = 16, states: int = 1000) -> EagerInputBuilder:
    """A stress input of ``count`` interactions in one stage: ``states`` source
    states on each of two legs feed ``groups`` currents, each closed with a
    third leg's source into its own coherent group (kernels as in ee_to_mumu)."""
    b = EagerInputBuilder("stress", "qed")
    left = [b.current([0], 4, particle=-11, source_leg=0, helicity=1) for _ in range(states)]
    right = [b.current([1], 4, particle=11, source_leg=1, helicity=1) for _ in range(states)]
    closing = b.current([2], 4, particle=22, source_leg=2, helicity=1)
    vertex = b.coupling(E_CHARGE)
    results = [b.current([0, 1], 4, particle=22) for _ in range(groups)]
    for k in range(count):
        b.interaction(2, left[k % states], right[(k // states) % states], results[k % groups],
                      kernel=KERNEL_ELECTRON_CURRENT, coupling=vertex)
    metric = b.contraction("(contract (metric 1 -1 -1 -1))", [1, -1, -1, -1])
    for g in range(groups):
        b.root(results[g], closing, b.coherent_group(helicities=(g,)), contraction=metric)
    return b


# -- QCD: colour-ordered Berends-Giele currents ---------------------------------
#
# Every leg leaves the process (an incoming leg enters at its negated
# momentum), and a current over the legs S carries P_S, the sum of their
# outgoing momenta, into its vertex.  The colour-ordered vertices are those
# of the trace basis; `scale` is 1/sqrt(2) for Tr(T^a T^b) = delta^ab and 1
# for delta^ab / 2:
#   three-gluon   i g scale [ (A.B)(P-Q) + B (2Q+P).A - A (2P+Q).B ]
#   four-gluon    -(i g^2 / 2) [ T(A,B).C + A.T(B,C) ], T(A,B) = A B - B A,
#                 through the auxiliary antisymmetric tensor current
#                 H = g T(A,B) (16 components, no propagator) read by the
#                 tensor-vector vertex -(i g / 2) H.C and the vector-tensor
#                 vertex -(i g / 2) A.H
#   quark-gluon   i g (2 scale^2)^(1/2) gamma.J psi
#   propagators   -i J / P^2 (gluon), -i Pslash psi / P^2 (quark)
# Roots read unpropagated currents: an amplitude is the vertex sum of the
# current of every leg but the last one contracted with the last one.
G_S = math.sqrt(4.0 * math.pi * 0.118)
N_COLORS = 3
KERNEL_THREE_GLUON = 10
KERNEL_GLUON_TENSOR = 11
KERNEL_TENSOR_VECTOR = 12
KERNEL_QUARK_GLUON = 13
KERNEL_GLUON_PROPAGATOR = 14
KERNEL_QUARK_PROPAGATOR = 15
KERNEL_VECTOR_TENSOR = 16
QUARKS = {2: ("u", "u~", "up")}


def fermion_source_ir(pdg: int, helicities: Sequence[int], crossing: str = IDENTITY_CROSSING_IR) -> str:
    """`lepton_source_ir` for quarks too (the quark's colour is carried by
    the colour selectors, not by its wave function)."""
    if abs(pdg) in LEPTONS:
        return lepton_source_ir(pdg, helicities, crossing)
    particle, antiparticle, species = QUARKS[abs(pdg)]
    if pdg < 0:
        particle, antiparticle = antiparticle, particle
    text = lepton_source_ir(11 if pdg > 0 else -11, helicities, crossing)
    record = json.loads(text)
    record["identity"].update(canonical_id=particle, species_id=species, anti_canonical_id=antiparticle,
                              display_name=particle, anti_display_name=antiparticle, pdg_label=pdg,
                              anti_pdg_label=-pdg)
    return json.dumps(record, sort_keys=True, separators=(",", ":"))


def gluon_source_ir(helicities: Sequence[int], crossing: str = IDENTITY_CROSSING_IR) -> str:
    """The canonical source IR of a massless gluon (self-conjugate vector),
    one declared state per helicity."""
    identity = {"canonical_id": "g", "species_id": "gluon", "anti_canonical_id": "g", "display_name": "g",
                "anti_display_name": "g", "pdg_label": 21, "anti_pdg_label": 21, "orientation": "self-conjugate",
                "self_conjugate": True}
    return json.dumps({"identity": identity, "statistics": "boson", "wavefunction_family": "vector",
                       "component_dimension": 4,
                       "states": [{"helicity": h, "chirality": 0, "spin_state": h} for h in helicities],
                       "crossing": json.loads(crossing), "basis": "helicity", "mass_parameter": None,
                       "width_parameter": None}, sort_keys=True, separators=(",", ":"))


def lc_color_weight(legs: int) -> int:
    """N^(n-2) (N^2 - 1): the leading-colour weight of |A(sigma)|^2 for n
    gluons with Tr(T^a T^b) = delta^ab."""
    return N_COLORS ** (legs - 2) * (N_COLORS ** 2 - 1)


class GluonCurrents:
    """Colour-ordered gluon currents over words of legs, shared between the
    orderings that contain the word, one per helicity assignment of its legs."""

    def __init__(self, b: EagerInputBuilder, sources: Dict[tuple, int], *, g: float, scale: float, root_size: int):
        self.b, self.sources, self.root_size = b, sources, root_size
        self.three = b.coupling(1j * g * scale)
        self.tensor_coupling = b.coupling(g)
        self.quartic = b.coupling(-0.5j * g)
        self.vectors: Dict[tuple, int] = {}
        self.tensors: Dict[tuple, int] = {}

    def vector(self, word: tuple, hels: tuple) -> int:
        if len(word) == 1:
            return self.sources[word[0], hels[0]]
        key = (word, hels)
        if key in self.vectors:
            return self.vectors[key]
        # The current of every leg but one is read by roots alone and keeps
        # its vertex sum unpropagated.
        propagator = MISSING if len(word) >= self.root_size else KERNEL_GLUON_PROPAGATOR
        parts = [(self.vector(word[:k], hels[:k]), self.vector(word[k:], hels[k:])) for k in range(1, len(word))]
        quartic = [(self.tensor(word[:k], hels[:k]), self.vector(word[k:], hels[k:]))
                   for k in range(2, len(word))]
        swapped = [(self.vector(word[:k], hels[:k]), self.tensor(word[k:], hels[k:]))
                   for k in range(1, len(word) - 1)]
        current = self.b.current(list(word), 4, particle=21, propagator_kernel=propagator)
        stage = len(word)
        for left, right in parts:
            self.b.interaction(stage, left, right, current, kernel=KERNEL_THREE_GLUON, coupling=self.three)
        for left, right in quartic:
            self.b.interaction(stage, left, right, current, kernel=KERNEL_TENSOR_VECTOR, coupling=self.quartic)
        for left, right in swapped:
            self.b.interaction(stage, left, right, current, kernel=KERNEL_VECTOR_TENSOR, coupling=self.quartic)
        self.vectors[key] = current
        return current

    def tensor(self, word: tuple, hels: tuple) -> int:
        key = (word, hels)
        if key in self.tensors:
            return self.tensors[key]
        parts = [(self.vector(word[:k], hels[:k]), self.vector(word[k:], hels[k:])) for k in range(1, len(word))]
        current = self.b.current(list(word), 16, particle=21)
        for left, right in parts:
            self.b.interaction(len(word), left, right, current, kernel=KERNEL_GLUON_TENSOR,
                               coupling=self.tensor_coupling)
        self.tensors[key] = current
        return current


def _gluon_sources(b: EagerInputBuilder, legs: Sequence[int], incoming: int) -> Dict[tuple, int]:
    def crossing(leg):
        return INCOMING_CROSSING_IR if leg < incoming else IDENTITY_CROSSING_IR

    # One canonical IR per particle: it declares the crossing of an
    # incoming gluon, which outgoing ones do not apply.
    return {(leg, h): b.current([leg], 4, particle=21, source_leg=leg, helicity=h,
                                source_ir=gluon_source_ir(HELICITIES, INCOMING_CROSSING_IR),
                                declared_state=HELICITIES.index(h), spin_state=[h], crossing=crossing(leg))
            for leg in legs for h in HELICITIES}


# The LC topology replay of g g -> g g: the exchange of the two outgoing
# gluons (one-based labels 3 and 4) takes each materialized ordering to
# another one, so three orderings stand for all six.
GG_GG_REPLAY_EXCHANGE = ((3, 4), (4, 3))


def gluons_vanish(values: Sequence[int], incoming: int = 2) -> bool:
    """Whether the tree-level all-gluon amplitudes of the helicity
    configuration `values` vanish identically: they do when, counted
    leaving the process (an incoming gluon's helicity negated), fewer than
    two gluons have one helicity or fewer than two the other (the
    Parke-Taylor amplitudes need two of each at least); 12 of the 32
    configurations of g g -> g g g, 10 of the 16 of g g -> g g."""
    outgoing = [-h if leg < incoming else h for leg, h in enumerate(values)]
    minus = outgoing.count(-1)
    return minus < 2 or len(outgoing) - minus < 2


def uu_gg_vanishes(values: Sequence[int]) -> bool:
    """Whether the u u~ -> g g helicity configuration `values` (u, u~, g, g)
    vanishes identically at tree level for massless quarks: the vector
    couplings keep the quark line's chirality (the incoming pair has
    opposite helicities), and with it the amplitude needs one outgoing
    gluon of each helicity; 12 of the 16 configurations vanish."""
    return values[0] == values[1] or values[2] == values[3]


def gluons_lc(final_gluons: int = 2, *, g: float = G_S, replayed: bool = False,
              structural_zeros=False) -> EagerInputBuilder:
    """g g -> n g at leading colour: legs 0, 1 incoming, 2.. outgoing; one
    coherent group per (helicity assignment, ordering 1 sigma(2..n)) with the
    ordering as its colour flow; the colour weight N^(n-2)(N^2-1) is the
    normalization's colour factor and the average 4 x 64 its average (no
    identical-particle factor for the final gluons).

    With `replayed` (g g -> g g only) the plan computes the orderings that
    the exchange of the outgoing gluons does not reach from an earlier one;
    `replayed_orderings` maps each other ordering to the one it replays, and
    the LC topology replay contract reaches it through that exchange.

    With `structural_zeros` (True: those that `gluons_vanish`, or a
    function of the helicity values) those helicities' selectors are
    structural zeros; their groups and roots stay in the input, and
    `structural_zero` holds the predicate for the physics to declare the
    same helicities."""
    import itertools
    n = 2 + final_gluons
    zero = structural_zero_predicate(structural_zeros, gluons_vanish, default=False)
    if replayed and structural_zeros:
        raise ValueError("a replayed input computes every helicity")
    b = EagerInputBuilder(f"gg_{final_gluons}g", "qcd")
    sources = _gluon_sources(b, range(n), 2)
    currents = GluonCurrents(b, sources, g=g, scale=1 / math.sqrt(2), root_size=n - 1)
    metric = b.contraction("(contract (metric 1 -1 -1 -1))", [1, -1, -1, -1])
    orderings = [(0,) + sigma for sigma in itertools.permutations(range(1, n))]
    b.orderings, b.all_orderings, b.replayed_orderings = orderings, orderings, {}
    if replayed:
        if n != 4:
            raise ValueError("the replayed orderings are those of g g -> g g")
        swap = {2: 3, 3: 2}
        b.orderings = []
        for word in orderings:
            image = tuple(swap.get(leg, leg) for leg in word)
            if image in b.orderings:
                b.replayed_orderings[word] = image
            else:
                b.orderings.append(word)
        partitions = {orderings.index(word): [(orderings.index(word), [])] for word in b.orderings}
        for word, representative in b.replayed_orderings.items():
            partitions[orderings.index(representative)].append((orderings.index(word), list(GG_GG_REPLAY_EXCHANGE)))
        b.replay_contract(1, partitions, physical_sector_count=len(orderings))
    b.group_keys = []
    for hels in itertools.product(HELICITIES, repeat=n):
        for word in b.orderings:
            ordered = tuple(hels[leg] for leg in word)
            group = b.coherent_group(helicities=hels, flow=[leg + 1 for leg in word],
                                     color_sector=orderings.index(word), structural_zero=zero(hels))
            b.group_keys.append((hels, word))
            b.root(currents.vector(word[:-1], ordered[:-1]), sources[word[-1], ordered[-1]], group,
                   contraction=metric)
    b.normalization = {"color_factor": float(lc_color_weight(n)), "average_factor": 256.0}
    b.structural_zero = zero
    return b


# The colour matrix of the two orderings T^a3 T^a4, T^a4 T^a3 of q qbar -> g g
# with Tr(T^a T^b) = delta^ab / 2.
QQ_GG_COLOR_MATRIX = ((16 / 3, -2 / 3), (-2 / 3, 16 / 3))
QQ_GG_COLOR_MATRIX_EXACT = ((Fraction(16, 3), Fraction(-2, 3)), (Fraction(-2, 3), Fraction(16, 3)))


def uu_to_gg(*, g: float = G_S, exact_color_weights: bool = False, structural_zeros=False) -> EagerInputBuilder:
    """u u~ -> g g at full colour: legs u, u~ incoming, two gluons outgoing.
    Per helicity assignment two coherent groups, the partial amplitudes of
    the colour structures (T^a2 T^a3) and (T^a3 T^a2) read from the u~ end of
    the quark line, contracted with QQ_GG_COLOR_MATRIX; averaged over 4 x 9. With `exact_color_weights` the matrix's factors
    carry their rationals as exact sources. `structural_zeros` as for
    `gluons_lc`, with `uu_gg_vanishes`."""
    import itertools
    zero = structural_zero_predicate(structural_zeros, uu_gg_vanishes, default=False)
    matrix = QQ_GG_COLOR_MATRIX_EXACT if exact_color_weights else QQ_GG_COLOR_MATRIX
    b = EagerInputBuilder("uu_gg", "qcd")
    outgoing = (-2, 2)  # the incoming u and u~ leave as u~ and u
    quark = {(leg, h): b.current([leg], 4, particle=outgoing[leg], source_leg=leg, helicity=h,
                                 source_ir=fermion_source_ir(outgoing[leg], HELICITIES, INCOMING_CROSSING_IR),
                                 declared_state=HELICITIES.index(h), spin_state=[h], crossing=INCOMING_CROSSING_IR)
             for leg in (0, 1) for h in HELICITIES}
    sources = {**quark, **_gluon_sources(b, (2, 3), 0)}
    gluons = GluonCurrents(b, sources, g=g, scale=1.0, root_size=4)
    emission = b.coupling(1j * g)
    spinor = b.contraction("(contract spinor)", [1, 1, 1, 1])
    # psi(0; x): the u line after emitting gluon x, propagated.
    emitted = {}
    for h0, hx, x in itertools.product(HELICITIES, HELICITIES, (2, 3)):
        current = b.current([0, x], 4, particle=2, propagator_kernel=KERNEL_QUARK_PROPAGATOR)
        b.interaction(2, sources[x, hx], quark[0, h0], current, kernel=KERNEL_QUARK_GLUON, coupling=emission)
        emitted[h0, x, hx] = current
    b.group_keys = []
    b.color_contraction = []
    for hels in itertools.product(HELICITIES, repeat=4):
        h0, h1, h2, h3 = hels
        groups = []
        # (T^a T^b) from the u~ end: b is emitted first from the u, then a.
        for a, b_ in ((2, 3), (3, 2)):
            ha, hb = hels[a], hels[b_]
            line = b.current([0, 2, 3], 4, particle=2)
            b.interaction(3, sources[a, ha], emitted[h0, b_, hb], line, kernel=KERNEL_QUARK_GLUON, coupling=emission)
            b.interaction(3, gluons.vector((a, b_), (ha, hb)), quark[0, h0], line, kernel=KERNEL_QUARK_GLUON,
                          coupling=emission)
            # Both structures belong to the one contracted colour component.
            group = b.coherent_group(helicities=hels, color_copy=len(groups), structural_zero=zero(hels))
            b.group_keys.append((hels, (a, b_)))
            b.root(quark[1, h1], line, group, contraction=spinor)
            groups.append(group)
        for i, left in enumerate(groups):
            for j, right in enumerate(groups):
                b.color_contraction.append((left, right, matrix[i][j]))
    b.normalization = {"average_factor": 36.0}
    b.structural_zero = zero
    return b
