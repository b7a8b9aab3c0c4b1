"""Process models for the recurrence inputs: e+ e- -> mu+ mu- (colourless
leptons), colour-ordered gluon scattering with 4 to 7 legs (one single-trace
sector per cyclic order, topology replay over the final-state gluons) and
u u~ -> g g (one open colour line per gluon order, with its fermion-pairing
catalogue).

Legs are numbered by source slot, initial legs first; public labels are
slot + 1. Every identity digest (model, catalogue, templates, proofs) is named
by a text through `digest_of`, so the template input of the same model (see
template_input.py) carries the very same digests.
"""

from __future__ import annotations

import copy
import hashlib
import itertools
import json
from dataclasses import dataclass, field
from typing import Dict, List, Optional, Sequence, Tuple

from .builder_input import (FERMION_PAIRING_ABI, U32_MAX, BuilderRows, Dig, Factor, FermionPairingRows, Mask, Seq,
                            Str, BUILDER_ABI)
from .tables import digest_of
from .template_input import (current_state_ids, semantic_digest, source_ids, source_name,
                             template_catalog_view, vertex_of)

PAIRING_PROOF = "canonical-external-fermion-pairing-v1"
ANCHOR_V2 = "canonical-lc-closure-anchor-v2"
ANCHOR_V3 = "canonical-lc-closure-anchor-v3"
ANCHOR_V4 = "canonical-lc-closure-anchor-v4"
REPLAY_PROOF = "canonical-topology-replay-v1"



@dataclass
class Leg:
    pdg: int               # physical particle
    initial: bool
    kind: str              # "gluon", "lepton", "quark", "scalar"
    helicities: Tuple[int, ...] = (-1, 1)
    species: str = ""      # a fermion's own current state ("electron"), else its kind's

    @property
    def fermionic(self) -> bool:
        return self.kind in ("lepton", "quark")

    def spin_state(self, helicity: int) -> int:
        """The spin state of a source: a fermion's helicity counted outgoing
        (negated on an initial leg, so that the chirality rules of the
        vertices hold for every crossing), a boson's public helicity."""
        return -helicity if self.fermionic and self.initial else helicity

    @property
    def outgoing_pdg(self) -> int:
        return -self.pdg if self.initial and self.fermionic else self.pdg

    @property
    def current_state(self) -> str:
        """The name of the leg's current-state template in its model."""
        if self.kind == "gluon":
            return "cs:gluon"
        if self.kind == "scalar":
            return "cs:phi"
        particle = self.species or ("lepton" if self.kind == "lepton" else "quark")
        return f"cs:{particle}" if self.outgoing_pdg > 0 else f"cs:anti{particle}"


def closure_proof_v3(sector_id: int, blocks: List[List[int]], word: List[int], closure: int, legs: Sequence[Leg],
                     singlets: List[int]) -> bytes:
    """The v3 closure-anchor proof document, as compact JSON with sorted keys."""
    m = min(word)
    first = next(i for i, b in enumerate(blocks) if m in b)
    rotated = blocks[first:] + blocks[:first]
    document = {
        "algorithm": ANCHOR_V3,
        "closure_block_source_slots": rotated,
        "closure_source_slot": closure,
        "closure_traversal_source_slots": [s for b in rotated for s in b],
        "component_order_policy": ("exact-ordered-components" if len(blocks) < 2
                                   else "independent-open-string-block-permutation"),
        "distinguished_source_block": rotated[0],
        "distinguished_source_slot": m,
        "external_source_count": len(legs),
        "fermionic_source_slots": [i for i, leg in enumerate(legs) if leg.fermionic],
        "open_string_count": len(blocks),
        "physical_block_source_slots": blocks,
        "policy": "minimum-coloured-source-slot-open-line-block-rotation",
        "process_source_label_order": [i + 1 for i in range(len(legs))],
        "sector_id": sector_id,
        "sector_kind": "open-lines",
        "selected_closure_block": rotated[-1],
        "singlet_source_slots": singlets,
        "word_source_slots": word,
    }
    return hashlib.sha256(json.dumps(document, separators=(",", ":"), sort_keys=True).encode()).digest()


@dataclass
class Sector:
    kind: int                      # 0 singlet, 1 open lines, 2 single trace
    word: List[int]
    closure: int
    algorithm: str
    trace: List[int] = field(default_factory=list)
    singlets: List[int] = field(default_factory=list)
    open_strings: List[Tuple[int, List[int], int]] = field(default_factory=list)  # (fundamental, adjoints, anti)


@dataclass
class ProcessModel:
    process_id: str
    model: str                     # names the compiled model and its catalogue
    legs: List[Leg]
    sectors: List[Sector]
    coupling: Tuple[str, int]
    normalization: Tuple[int, int]
    replay: bool                   # partitions over the final-state orders

    # Identities shared with the template input of the model.
    @property
    def model_catalog_digest(self) -> bytes:
        return digest_of(f"compiled-model:{self.model}")

    @property
    def prepared_catalog_digest(self) -> bytes:
        return digest_of(f"template-catalog:{self.model}")

    def semantic_digest(self, kind: str, template_id: int) -> bytes:
        return semantic_digest(self.model, kind, template_id)

    def current_state_id(self, leg: Leg) -> int:
        return current_state_ids(self.model)[leg.current_state]

    def source_template_key(self, leg: Leg, helicity: int) -> str:
        return source_name(leg.current_state, leg.initial, helicity)

    def source_templates(self) -> Dict[str, int]:
        """The source templates the legs use, by name, with their ids in the model."""
        ids = source_ids(self.model)
        return {self.source_template_key(leg, h): ids[self.source_template_key(leg, h)]
                for leg in self.legs for h in leg.helicities}

    def used_templates(self) -> Dict[str, List[str]]:
        """The vertex, propagator, closure and coupling templates the recursion uses, by kind."""
        used = self._used_vertices()
        ids, _ = template_catalog_view(self.model)
        used["transition"] = sorted((name for name in ids["transition"] if vertex_of(name) in used["transition"]),
                                    key=str.encode)
        return used

    def _used_vertices(self) -> Dict[str, List[str]]:
        """As used_templates, with each transition named by its vertex."""
        states = {leg.current_state for leg in self.legs}
        if self.model == "qed":
            return {"transition": ["antilepton+photon>antilepton", "lepton+antilepton>photon",
                                   "lepton+photon>lepton"], "closure": ["closure:lepton.antilepton"],
                    "propagator": ["prop:antilepton", "prop:lepton", "prop:photon"], "parameter": ["param:ee"]}
        if self.model == "qed-flavours":
            ids, _ = template_catalog_view(self.model)
            return {"transition": sorted({vertex_of(name) for name in ids["transition"]}),
                    "closure": sorted(ids["closure"]),
                    "propagator": [name for name in sorted(ids["propagator"]) if name != "prop:photon"] + ["prop:photon"],
                    "parameter": ["param:ee"]}
        if self.model == "phi4":
            return {"transition": ["phi+phi>phi-pair", "phi-pair+phi>phi"], "closure": ["closure:phi.phi"],
                    "propagator": ["prop:phi", "prop:phi-pair"], "parameter": ["param:lambda"]}
        used = {"transition": ["gluon+gluon>gluon", "gluon+gluon>gluon-tensor", "gluon-tensor+gluon>gluon"],
                "closure": ["closure:gluon.gluon"], "propagator": ["prop:gluon", "prop:gluon-tensor"],
                "parameter": ["param:G"]}
        for quark in ("quark", "top"):
            if f"cs:{quark}" in states:
                used["transition"] += [f"anti{quark}+gluon>anti{quark}", f"{quark}+anti{quark}>gluon",
                                       f"{quark}+gluon>{quark}"]
                used["closure"].append(f"closure:{quark}.anti{quark}")
                used["propagator"] += [f"prop:anti{quark}", f"prop:{quark}"]
        if self.model == "qcd-top":
            used["parameter"].append("param:MT")
        return used

    def template_references(self) -> List[Tuple[str, int, int]]:
        """(kind, template id, prepared kernel or U32_MAX), in canonical order."""
        refs = {("current-state", self.current_state_id(leg), U32_MAX) for leg in self.legs}
        refs |= {("source", i, U32_MAX) for i in self.source_templates().values()}
        ids, kernels = template_catalog_view(self.model)
        for kind, names in self.used_templates().items():
            refs |= {(kind, ids[kind][name], kernels.get(name, U32_MAX)) for name in names}
        return sorted(refs, key=lambda r: (r[0].encode(), r[1]))

    @property
    def has_fermion_pairing(self) -> bool:
        return any(s.kind == 1 for s in self.sectors)

    # ------------------------------------------------------------------
    def builder_rows(self) -> BuilderRows:
        rows = BuilderRows(self.process_id)
        t = rows.tables
        n = len(self.legs)
        one = Factor(1)
        sources = self.source_templates()
        state = 0
        for slot, leg in enumerate(self.legs):
            t["external_legs"].append({
                "source_slot": slot, "public_label": slot + 1, "physical_pdg": leg.pdg,
                "outgoing_pdg": leg.outgoing_pdg, "is_initial": int(leg.initial), "is_fermionic": int(leg.fermionic),
                "source_state_start": state, "source_state_count": len(leg.helicities),
                "momentum_mask_id": Mask([slot]), "support_mask_id": Mask([slot])})
            for k, h in enumerate(leg.helicities):
                t["source_states"].append({
                    "source_slot": slot, "state_index": k, "public_helicity": h,
                    "chirality": 0, "spin_state": leg.spin_state(h),  # the Dirac states carry no fixed chirality
                    "current_state_template_id": self.current_state_id(leg),
                    "source_template_id": sources[self.source_template_key(leg, h)],
                    "momentum_sign": -1 if leg.initial else 1, "crossing_phase_factor_id": one})
                state += 1
        labels = lambda word: ",".join(str(s + 1) for s in word) if word else "singlet"
        for i, sector in enumerate(self.sectors):
            if sector.algorithm == ANCHOR_V3:
                blocks = [[f, *adj, a] for f, adj, a in sector.open_strings]
                proof = closure_proof_v3(i, blocks, sector.word, sector.closure, self.legs, sector.singlets)
            else:
                proof = digest_of(f"closure-proof:{self.process_id}:{i}")
            t["physical_lc_sectors"].append({
                "sector_id": i, "public_id_string_id": Str(f"sector:{labels(sector.word)}"), "kind": sector.kind,
                "closure_source_slot": sector.closure, "closure_proof_algorithm_string_id": Str(sector.algorithm),
                "closure_proof_digest_id": Dig(proof), "open_string_start": len(t["lc_open_strings"]),
                "open_string_count": len(sector.open_strings), "trace_sequence_id": Seq(sector.trace),
                "singlet_sequence_id": Seq(sector.singlets), "word_sequence_id": Seq(sector.word),
                "support_mask_id": Mask(range(n))})
            for k, (f, adj, a) in enumerate(sector.open_strings):
                t["lc_open_strings"].append({
                    "sector_id": i, "ordinal": k, "fundamental_source_slot": f, "antifundamental_source_slot": a,
                    "adjoint_sequence_id": Seq(adj), "singlet_sequence_id": Seq([])})
            t["public_lc_flows"].append({
                "flow_id": i, "public_id_string_id": Str(f"flow:{labels(sector.word)}"), "construction_sector_id": i,
                "word_sequence_id": Seq(sector.word), "source_slot_permutation_sequence_id": Seq(range(n)),
                "reduction_weight_factor_id": one})
        if self.replay:
            # One partition per class of sectors that relabelling the
            # final-state legs maps onto each other, materialized at its
            # first sector (an initial leg never trades places with a final one).
            by_word = {tuple(s.word): i for i, s in enumerate(self.sectors)}
            finals = [s for s, leg in enumerate(self.legs) if not leg.initial]
            covered = set()
            for first, sector in enumerate(self.sectors):
                if first in covered:
                    continue
                targets = []
                for order in itertools.permutations(finals):
                    perm = list(range(n))
                    for src, dst in zip(finals, order):
                        perm[src] = dst
                    word = tuple(perm[s] for s in sector.word)
                    if word in by_word and by_word[word] not in covered:
                        targets.append((by_word[word], perm))
                covered.update(t[0] for t in targets)
                partition = len(t["replay_partitions"])
                t["replay_partitions"].append({
                    "partition_id": partition, "representative_sector_id": first, "materialized_sector_id": first,
                    "target_start": len(t["replay_targets"]), "target_count": len(targets),
                    "proof_algorithm_string_id": Str(REPLAY_PROOF),
                    "proof_digest_id": Dig(digest_of(f"replay-proof:{self.process_id}:{partition}"))})
                for sector_id, perm in targets:
                    t["replay_targets"].append({
                        "partition_id": partition, "sector_id": sector_id, "external_permutation_sequence_id": Seq(perm),
                        "source_slot_permutation_sequence_id": Seq(perm), "amplitude_phase_factor_id": one,
                        "fermion_sign": 1})
        name, maximum = self.coupling
        t["coupling_limits"].append({"name_string_id": Str(name), "minimum": 0, "maximum": maximum})
        roles = {"color-plan": digest_of(f"color-plan:{self.process_id}"),
                 "model-catalog": self.model_catalog_digest,
                 "prepared-catalog": self.prepared_catalog_digest,
                 "process": digest_of(f"process:{self.process_id}")}
        if self.has_fermion_pairing:
            roles["fermion-pairing-topology"] = digest_of(f"fermion-pairing-topology:{self.process_id}")
            roles["fermion-pairing-semantic"] = digest_of(f"fermion-pairing-semantic:{self.process_id}")
        for role in sorted(roles, key=str.encode):
            t["header_digests"].append({"role_string_id": Str(role), "digest_id": Dig(roles[role])})
        for kind, template_id, kernel in self.template_references():
            t["semantic_template_references"].append({
                "kind_string_id": Str(kind), "template_id": template_id,
                "semantic_digest_id": Dig(self.semantic_digest(kind, template_id)), "prepared_kernel_id": kernel})
        t["normalization"].append({"factor_id": Factor(*self._normalization_fraction()),
                                   "convention_string_id": Str("spin-color-average"),
                                   "semantic_digest_id": Dig(digest_of(f"normalization:{self.process_id}"))})
        t["header"].append({
            "schema_version": 1, "abi_string_id": Str(BUILDER_ABI), "process_id_string_id": Str(self.process_id),
            "layout": 0, "selected_flow_mode": 0, "selected_source_mode": 0, "external_leg_count": n,
            "physical_sector_count": len(self.sectors), "public_flow_count": len(self.sectors),
            "replay_partition_count": len(t["replay_partitions"]), "coupling_limit_count": 1,
            "parameter_projection_count": 0, "process_support_mask_id": Mask(range(n))})
        if self.has_fermion_pairing:
            rows.fermion_pairing = self.fermion_pairing_rows(roles)
        return rows

    def _normalization_fraction(self):
        from fractions import Fraction
        return (Fraction(self.normalization[0], self.normalization[1]),)

    def fermion_pairing_rows(self, roles: Dict[str, bytes]) -> FermionPairingRows:
        """One pairing class per quark species; rules are every product of class pairings."""
        fp = FermionPairingRows()
        t = fp.tables
        ends = {}
        for sector in self.sectors:
            for f, _, a in sector.open_strings:
                ends[f], ends[a] = 0, 1
        species = "q"
        fundamental = sorted(s for s, o in ends.items() if o == 0)
        antifundamental = sorted(s for s, o in ends.items() if o == 1)
        for slot in sorted(ends):
            leg = self.legs[slot]
            base = len(t["endpoint_state_template_ids"])
            for name in (f"{leg.current_state}-state-minus", f"{leg.current_state}-state-plus"):
                t["endpoint_state_template_ids"].append({"string_id": Str(name)})
            anti = len(t["endpoint_anti_state_template_ids"])
            t["endpoint_anti_state_template_ids"].append({"string_id": Str(f"{leg.current_state}-anti-state")})
            basis = len(t["endpoint_basis_ids"])
            t["endpoint_basis_ids"].append({"string_id": Str("helicity-basis")})
            color = len(t["endpoint_color_representations"])
            t["endpoint_color_representations"].append({"value": 3 if ends[slot] == 0 else -3})
            t["endpoints"].append({
                "endpoint_id": len(t["endpoints"]), "source_slot": slot, "public_label": slot + 1,
                "species_class_id": 0, "species_string_id": Str(species),
                "particle_orientation": 0 if leg.outgoing_pdg > 0 else 1, "color_orientation": ends[slot],
                "state_template_start": base, "state_template_count": 2, "anti_state_template_start": anti,
                "anti_state_template_count": 1, "basis_start": basis, "basis_count": 1,
                "color_representation_start": color, "color_representation_count": 1,
                "contract_digest": digest_of(f"endpoint-contract:{self.process_id}:{slot}")})
        pairs = len(fundamental)
        count = 1
        for k in range(2, pairs + 1):
            count *= k
        t["class_fundamental_slots"] = [{"source_slot": s} for s in fundamental]
        t["class_antifundamental_slots"] = [{"source_slot": s} for s in antifundamental]
        t["class_reference_pairings"] = [{"fundamental_source_slot": f, "antifundamental_source_slot": a}
                                         for f, a in zip(fundamental, antifundamental)]
        t["pairing_classes"].append({
            "class_id": 0, "species_class_id": 0, "species_string_id": Str(species), "fundamental_slot_start": 0,
            "fundamental_slot_count": pairs, "antifundamental_slot_start": 0, "antifundamental_slot_count": pairs,
            "reference_pairing_start": 0, "reference_pairing_count": pairs, "pairing_count": count,
            "proof_digest": digest_of(f"pairing-class:{self.process_id}")})
        t["exact_integers"] = [{"integer_id": 0, "sign": 0, "limb_start": 0, "limb_count": 0},
                               {"integer_id": 1, "sign": 1, "limb_start": 0, "limb_count": 1},
                               {"integer_id": 2, "sign": -1, "limb_start": 1, "limb_count": 1}]
        t["exact_integer_limbs"] = [{"value": 1}, {"value": 1}]
        n = len(self.legs)
        for r, order in enumerate(itertools.permutations(range(pairs))):
            line = [(fundamental[k], antifundamental[order[k]]) for k in range(pairs)]
            inversions = sum(1 for i in range(pairs) for j in range(i + 1, pairs) if order[i] > order[j])
            parity = -1 if inversions % 2 else 1
            lineage = [U32_MAX] * n
            for index, (f, a) in enumerate(line):
                lineage[f] = lineage[a] = index
            t["rule_class_pairing_indices"].append({"class_id": 0, "pairing_index": r})
            pair_start = len(t["rule_endpoint_pairings"])
            for f, a in line:
                t["rule_endpoint_pairings"].append({"fundamental_source_slot": f, "antifundamental_source_slot": a})
            perm_start = len(t["rule_source_slot_permutations"])
            t["rule_source_slot_permutations"].extend({"source_slot": s} for s in range(n))
            lineage_start = len(t["rule_lineages"])
            t["rule_lineages"].extend({"line_id": v} for v in lineage)
            t["rules"].append({
                "rule_id": r, "class_pairing_index_start": r, "class_pairing_index_count": 1,
                "endpoint_pairing_start": pair_start, "endpoint_pairing_count": pairs,
                "source_permutation_start": perm_start, "source_permutation_count": n,
                "lineage_start": lineage_start, "lineage_count": n, "fermion_parity": parity,
                "real_numerator_integer_id": 1 if parity == 1 else 2, "real_denominator_integer_id": 1,
                "imag_numerator_integer_id": 0, "imag_denominator_integer_id": 1, "multiplicity": 1,
                "proof_algorithm_string_id": Str(PAIRING_PROOF),
                "proof_digest": digest_of(f"pairing-rule:{self.process_id}:{r}")})
        t["header"].append({
            "schema_version": 1, "abi_string_id": Str(FERMION_PAIRING_ABI), "process_key_string_id": Str(self.process_id),
            "proof_algorithm_string_id": Str(PAIRING_PROOF), "source_count": n, "endpoint_count": None,
            "pairing_class_count": None, "rule_count": None, "endpoint_state_template_count": None,
            "endpoint_anti_state_template_count": None, "endpoint_basis_count": None,
            "endpoint_color_representation_count": None, "class_fundamental_slot_count": None,
            "class_antifundamental_slot_count": None, "class_reference_pairing_count": None,
            "rule_class_pairing_index_count": None, "rule_endpoint_pairing_count": None,
            "rule_source_permutation_count": None, "rule_lineage_count": None, "exact_integer_count": None,
            "exact_integer_limb_count": None, "string_count": None, "string_byte_count": None,
            "no_fermion_line": U32_MAX, "topology_digest": roles["fermion-pairing-topology"],
            "semantic_digest": roles["fermion-pairing-semantic"]})
        return fp


def bhabha() -> ProcessModel:
    """e+ e- -> e+ e- on the one-species "qed" model, whose only lepton
    state is the electron: the recursion joins the incoming electron to
    either outgoing lepton, Bhabha's s and t channels (ee_mumu_flavours is
    e+ e- -> mu+ mu-)."""
    legs = [Leg(-11, True, "lepton"), Leg(11, True, "lepton"), Leg(-11, False, "lepton"), Leg(11, False, "lepton")]
    # A colourless process: one all-singlet sector anchored at the first fermion.
    sector = Sector(kind=0, word=[], closure=0, algorithm=ANCHOR_V2, singlets=[0, 1, 2, 3])
    return ProcessModel("bhabha", "qed", legs, [sector], ("QED", 2), (1, 4), replay=False)


def ee_mumu_flavours() -> ProcessModel:
    """e+ e- -> mu+ mu- with the electron and the muon as separate states of
    the "qed-flavours" model: the muon pair couples to the electrons only
    through the s-channel photon."""
    legs = [Leg(-11, True, "lepton", species="electron"), Leg(11, True, "lepton", species="electron"),
            Leg(-13, False, "lepton", species="muon"), Leg(13, False, "lepton", species="muon")]
    sector = Sector(kind=0, word=[], closure=0, algorithm=ANCHOR_V2, singlets=[0, 1, 2, 3])
    return ProcessModel("ee_mumu_flavours", "qed-flavours", legs, [sector], ("QED", 2), (1, 4), replay=False)


def gluons(n: int) -> ProcessModel:
    """g g -> (n - 2) g: (n - 1)! single traces anchored at slot 0."""
    legs = [Leg(21, True, "gluon"), Leg(21, True, "gluon")] + [Leg(21, False, "gluon") for _ in range(n - 2)]
    sectors = [Sector(kind=2, word=[0, *rest], closure=0, algorithm=ANCHOR_V4, trace=[0, *rest])
               for rest in itertools.permutations(range(1, n))]
    return ProcessModel(f"gg_{n - 2}g", "qcd", legs, sectors, ("QCD", n - 2), (1, 256), replay=True)


def forward_word(word: Sequence[int]) -> bool:
    """Whether `word` reads forward: its smallest slot first appears before
    its largest slot last appears (of a word and its reversal, exactly one
    reads forward)."""
    lowest = list(word).index(min(word))
    highest = len(word) - 1 - list(word)[::-1].index(max(word))
    return lowest < highest


def mirror_classes(process: ProcessModel) -> ProcessModel:
    """A pure-gluon process with one sector of each mirror pair: the traces
    whose word after the anchor reads forward. Reversing a trace's order
    multiplies its amplitude by (-1)^n, so the two have one squared modulus
    and the LC sum is twice the sum over these sectors."""
    if not all(leg.pdg == 21 for leg in process.legs) or any(s.kind != 2 for s in process.sectors):
        raise ValueError("mirror classes of sectors need a pure-gluon process of single traces")
    out = copy.copy(process)
    out.sectors = [s for s in process.sectors if forward_word(s.word[1:])]
    out.replay = False
    return out


def uubar_gg() -> ProcessModel:
    """u u~ -> g g: one open line through the gluons in either order, from the
    incoming antiquark's slot 1 (an outgoing quark, fundamental) to the
    incoming quark's slot 0 (antifundamental when crossed)."""
    legs = [Leg(2, True, "quark"), Leg(-2, True, "quark"), Leg(21, False, "gluon"), Leg(21, False, "gluon")]
    sectors = [Sector(kind=1, word=[1, a, b, 0], closure=0, algorithm=ANCHOR_V3, open_strings=[(1, [a, b], 0)])
               for a, b in ((2, 3), (3, 2))]
    return ProcessModel("uubar_gg", "qcd", legs, sectors, ("QCD", 2), (1, 36), replay=True)


def gg_ttbar(extra_gluons: int = 0) -> ProcessModel:
    """g g -> t t~ (+ gluons) on the massive-top model: one open line through
    the gluons in every order, from the outgoing top's slot 2 (fundamental)
    to the outgoing antitop's slot 3 (antifundamental); extra final gluons
    take the slots from 4 on."""
    legs = [Leg(21, True, "gluon"), Leg(21, True, "gluon"), Leg(6, False, "quark", species="top"),
            Leg(-6, False, "quark", species="top")] + [Leg(21, False, "gluon") for _ in range(extra_gluons)]
    gluon_slots = [0, 1] + [4 + k for k in range(extra_gluons)]
    sectors = [Sector(kind=1, word=[2, *order, 3], closure=3, algorithm=ANCHOR_V3, open_strings=[(2, list(order), 3)])
               for order in itertools.permutations(gluon_slots)]
    name = "gg_ttbar" + "g" * extra_gluons
    return ProcessModel(name, "qcd-top", legs, sectors, ("QCD", 2 + extra_gluons), (1, 256), replay=False)


def uubar_uubar() -> ProcessModel:
    """u u~ -> u u~: two open lines from the fundamental slots 1 and 2 (the
    incoming antiquark and the outgoing quark) to the antifundamental slots
    0 and 3, paired either way, so the pairing catalogue carries an odd rule
    (fermion parity -1)."""
    legs = [Leg(2, True, "quark"), Leg(-2, True, "quark"), Leg(2, False, "quark"), Leg(-2, False, "quark")]
    sectors = [Sector(kind=1, word=[1, 0, 2, 3], closure=3, algorithm=ANCHOR_V3,
                      open_strings=[(1, [], 0), (2, [], 3)]),
               Sector(kind=1, word=[1, 3, 2, 0], closure=3, algorithm=ANCHOR_V3,
                      open_strings=[(1, [], 3), (2, [], 0)])]
    return ProcessModel("uubar_uubar", "qcd", legs, sectors, ("QCD", 2), (1, 36), replay=False)


def phi4(n: int) -> ProcessModel:
    """phi phi -> (n - 2) phi of the quartic contact model: one colourless sector."""
    legs = [Leg(25, i < 2, "scalar", helicities=(1,)) for i in range(n)]
    sector = Sector(kind=0, word=[], closure=0, algorithm=ANCHOR_V2, singlets=list(range(n)))
    return ProcessModel(f"phiphi_{n - 2}phi", "phi4", legs, [sector], ("QS", 2 * n), (1, 2), replay=False)


def all_processes() -> List[ProcessModel]:
    return [bhabha(), gluons(4), gluons(5), gluons(6), gluons(7), uubar_gg(), uubar_uubar()]
