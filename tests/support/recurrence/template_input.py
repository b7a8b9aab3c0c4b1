"""The template input "pyvorantel-recurrence-template-input-v1" of a model,
written as the engine reads it: 33 tables sorted by name, shared catalogues in
canonical order, the header with its envelope digests, and the content digest
(declared twice, as `digest` and `canonical_digest`) computed with hashlib:

    SHA-256( u64-length-prefixed ABI | catalog digest | compiled-model digest
             | prepared-kernel-pack digest | the 33 tables as a table list )

Rows name catalogue values with the references of builder_input (`Str`, `Dig`,
`Seq`, `Factor`) and with `I32Seq`, `Flavour`, `Couplings` and `QuantumFlow`
here; `TemplateRows.build()` interns them. Template tables are sorted by their
template name, so a template's id is the rank of its name; the models below
list the names the builder inputs of processes.py refer to.

The tables grow with the reader: parameters and current states are written
for QED and QCD; the other template tables are empty so far.
"""

from __future__ import annotations

import copy
import functools
import pickle
from fractions import Fraction
from types import SimpleNamespace
from typing import Dict, List, Optional, Tuple

from .builder_input import (U32_MAX, Dig, Factor, Ref, Seq, Str, _exact_factor_rows, _resolve_rows, _schema_tables,
                            _string_pool)
from .tables import DIGEST, I32, U8, U32, U64, digest_of, tables_digest

TEMPLATE_INPUT_ABI = "pyvorantel-recurrence-template-input-v1"


def I32Seq(values) -> Ref:
    return Ref("i32seq", tuple(int(v) for v in values))


def Flavour(values) -> Ref:
    return Ref("flavour", tuple(int(v) for v in values))


def Couplings(pairs) -> Ref:
    return Ref("couplings", tuple((str(n), int(p)) for n, p in pairs))


def QuantumFlow(pairs) -> Ref:
    return Ref("qnflow", tuple((str(n), str(e)) for n, e in pairs))


def Labels(texts) -> Ref:
    """A u32 sequence of string ids, one per text."""
    return Ref("labels", tuple(str(t) for t in texts))


def Digests(digests) -> Ref:
    """A u32 sequence of digest ids, one per digest."""
    return Ref("digests", tuple(bytes(d) for d in digests))


def FlavourIds(flows) -> Ref:
    """A u32 sequence of flavour-flow ids, one per flow."""
    return Ref("flavourids", tuple(tuple(int(v) for v in f) for f in flows))


def QuantumIds(flows) -> Ref:
    """A u32 sequence of quantum-number-flow ids, one per flow."""
    return Ref("qnids", tuple(tuple((str(n), str(e)) for n, e in f) for f in flows))


def FactorIds(factors) -> Ref:
    """A u32 sequence of exact-factor ids, one per (canonical) factor."""
    return Ref("factorids", tuple(Factor(f).value for f in factors))


def _id_range():
    return [("id", U32), ("start", U64), ("count", U64)]


TEMPLATE_SCHEMA: List[Tuple[str, List[Tuple[str, str]]]] = [
    ("catalog_header", [(c, U32) for c in (
        "schema_version", "abi_string_id", "canonicalization_abi_string_id", "exact_scalar_abi_string_id",
        "compiled_model_digest_id", "prepared_kernel_pack_digest_id", "catalog_digest_id", "parameter_count",
        "current_state_count", "source_count", "quantum_flow_count", "contact_orbit_certificate_count",
        "contact_orbit_step_count", "transition_count", "propagator_count", "closure_count",
        "color_contraction_count", "symmetry_proof_count", "runtime_helicity_contract_count",
        "evaluator_binding_count")]),
    ("closures", [("id", U32), ("template_string_id", U32), ("input_state_sequence_id", U32),
                  ("result_state_template_id", U32), ("evaluator_binding_id", U32),
                  ("canonical_input_order_sequence_id", U32), ("coupling_parameter_sequence_id", U32),
                  ("coupling_order_set_id", U32), ("eligible_quantum_flow_sequence_id", U32),
                  ("color_contraction_template_id", U32), ("binding_coupling_factor_id", U32),
                  ("exact_factor_id", U32), ("output_factor_source", U8), ("equivalence_class_string_id", U32),
                  ("input_exchange_factor_id", U32), ("projection_string_id", U32),
                  ("component_coefficient_sequence_id", U32), ("chirality_relation_string_id", U32),
                  ("metric_signature_string_id", U32), ("semantic_digest_id", U32)]),
    ("color_contractions", [("id", U32), ("template_string_id", U32), ("rule_kind_string_id", U32),
                            ("input_representation_sequence_id", U32), ("has_output_representation", U8),
                            ("output_representation", I32), ("ordered_open_string_arity", U32),
                            ("exact_coefficient_factor_id", U32), ("witness_start", U64), ("witness_count", U64),
                            ("nc_term_start", U64), ("nc_term_count", U64), ("expression_digest_id", U32),
                            ("semantic_digest_id", U32)]),
    ("color_nc_terms", [("color_contraction_id", U32), ("exponent", I32), ("factor_id", U32)]),
    ("contact_orbit_certificates", [("id", U32), ("template_string_id", U32), ("algorithm_string_id", U32),
                                    ("algorithm_version", U32), ("term_id", U32), ("vertex_string_id", U32),
                                    ("particle_string_sequence_id", U32), ("evaluator_class_string_id", U32),
                                    ("physical_leg_equivalence_sequence_id", U32),
                                    ("reconstruction_factor_id", U32), ("semantic_digest_id", U32)]),
    ("contact_orbit_steps", [("id", U32), ("template_string_id", U32), ("certificate_id", U32), ("stage", U8),
                             ("result_leg", U8), ("left_covered_leg_sequence_id", U32),
                             ("right_covered_leg_sequence_id", U32), ("source_particle_leg_sequence_id", U32),
                             ("reconstruction_factor_id", U32), ("semantic_digest_id", U32)]),
    ("coupling_order_ranges", _id_range()),
    ("coupling_order_terms", [("set_id", U32), ("name_string_id", U32), ("power", U32)]),
    ("current_states", [("id", U32), ("template_string_id", U32), ("particle_id", I32), ("anti_particle_id", I32),
                        ("species_string_id", U32), ("orientation", U8), ("statistics", U8),
                        ("color_representation", I32), ("basis_string_id", U32),
                        ("tensor_ordering_sequence_id", U32), ("dimension", U32), ("chirality", I32),
                        ("lc_color_shape_string_id", U32), ("auxiliary_kind_string_id", U32),
                        ("mass_parameter_id", U32), ("width_parameter_id", U32), ("semantic_digest_id", U32)]),
    ("digest_catalog", [("id", U32), ("value", DIGEST)]),
    ("evaluator_bindings", [("id", U32), ("resolver_key_string_id", U32), ("prepared_kernel_id", U32),
                            ("contract_kind", U8), ("callable_signature_digest_id", U32),
                            ("input_state_sequence_id", U32), ("output_state_template_id", U32),
                            ("input_layout_sequence_id", U32), ("output_layout_sequence_id", U32),
                            ("exact_expression_digest_sequence_id", U32), ("semantic_template_sequence_id", U32),
                            ("callable_kind", U8), ("runtime_template_string_id", U32),
                            ("semantic_digest_id", U32)]),
    ("exact_factors", [("id", U32), ("real_numerator_string_id", U32), ("real_denominator_string_id", U32),
                       ("imag_numerator_string_id", U32), ("imag_denominator_string_id", U32)]),
    ("flavour_flow_ranges", _id_range()),
    ("flavour_flow_values", [("value", I32)]),
    ("i32_sequence_ranges", _id_range()),
    ("i32_sequence_values", [("value", I32)]),
    ("lc_color_transition_witnesses", [("color_contraction_id", U32), ("ordinal", U32),
                                       ("left_shape_string_id", U32), ("right_shape_string_id", U32),
                                       ("input_permutation", U8), ("reverse_parent_mask", U8),
                                       ("component_operation", U8), ("result_component_kind", U8),
                                       ("result_component_role", U8), ("result_shape_string_id", U32),
                                       ("exact_factor_id", U32), ("proof_digest_id", U32),
                                       ("input_port_pairing_sequence_id", U32),
                                       ("result_port_binding_sequence_id", U32), ("provenance_sequence_id", U32)]),
    ("parameters", [("id", U32), ("template_string_id", U32), ("name_string_id", U32), ("kind", U8),
                    ("value_type", U8), ("mutable", U8), ("default_factor_id", U32),
                    ("exact_expression_digest_id", U32), ("dependency_sequence_id", U32),
                    ("prepared_parameter_id", U32), ("semantic_digest_id", U32)]),
    ("propagators", [("id", U32), ("template_string_id", U32), ("state_template_id", U32),
                     ("applies_propagator", U8), ("evaluator_binding_id", U32),
                     ("numerator_expression_digest_id", U32), ("denominator_expression_digest_id", U32),
                     ("mass_parameter_id", U32), ("width_parameter_id", U32), ("gauge_string_id", U32),
                     ("linearity_proof_template_id", U32), ("semantic_digest_id", U32)]),
    ("quantum_flows", [("id", U32), ("template_string_id", U32), ("input_state_sequence_id", U32),
                       ("input_spin_sequence_id", U32), ("input_flavour_sequence_id", U32),
                       ("input_quantum_sequence_id", U32), ("flavour_flow_operation_string_id", U32),
                       ("quantum_number_flow_operation_string_id", U32), ("coupling_order_set_id", U32),
                       ("result_state_template_id", U32), ("result_spin_state", I32),
                       ("result_flavour_flow_id", U32), ("result_quantum_number_flow_id", U32),
                       ("exact_coupling_factor_id", U32), ("predicate_digest_id", U32),
                       ("semantic_digest_id", U32)]),
    ("quantum_number_flow_ranges", _id_range()),
    ("quantum_number_flow_terms", [("flow_id", U32), ("name_string_id", U32), ("expression_string_id", U32)]),
    ("runtime_helicity_contracts", [("id", U32), ("template_string_id", U32), ("full_state_template_id", U32),
                                    ("variant_offset", U32), ("variant_count", U32),
                                    ("proof_algorithm_string_id", U32), ("proof_digest_id", U32),
                                    ("semantic_digest_id", U32)]),
    ("runtime_helicity_embeddings", [("variant_id", U32), ("full_component", U32), ("source_component", U32),
                                     ("factor_id", U32)]),
    ("runtime_helicity_projections", [("variant_id", U32), ("source_component", U32), ("full_component", U32)]),
    ("runtime_helicity_variants", [("id", U32), ("contract_id", U32), ("source_template_id", U32),
                                   ("source_state_template_id", U32), ("embedding_offset", U32),
                                   ("embedding_count", U32), ("projection_offset", U32), ("projection_count", U32),
                                   ("proof_digest_id", U32)]),
    ("sources", [("id", U32), ("template_string_id", U32), ("state_template_id", U32), ("crossing_string_id", U32),
                 ("wavefunction_family_string_id", U32), ("helicity", I32), ("spin_state", I32),
                 ("flavour_flow_id", U32), ("quantum_number_flow_id", U32), ("lc_color_seed_operation", U8),
                 ("lc_color_seed_shape_string_id", U32), ("lc_color_seed_component_kind", U8),
                 ("lc_color_seed_component_role", U8), ("lc_color_seed_proof_digest_id", U32),
                 ("lc_color_seed_provenance_sequence_id", U32), ("wavefunction_expression_digest_id", U32),
                 ("evaluator_binding_id", U32), ("mass_parameter_id", U32), ("width_parameter_id", U32),
                 ("semantic_digest_id", U32)]),
    ("string_bytes", [("value", U8)]),
    ("string_ranges", [("start", U64), ("count", U64)]),
    ("symmetry_proofs", [("id", U32), ("template_string_id", U32), ("proof_algorithm_string_id", U32),
                         ("subject_template_sequence_id", U32), ("input_permutation_sequence_id", U32),
                         ("exact_phase_factor_id", U32), ("expression_digest_sequence_id", U32),
                         ("witness_digest_id", U32), ("semantic_digest_id", U32)]),
    ("transitions", [("id", U32), ("template_string_id", U32), ("input_state_sequence_id", U32),
                     ("result_state_template_id", U32), ("quantum_flow_template_id", U32),
                     ("evaluator_binding_id", U32), ("canonical_input_order_sequence_id", U32),
                     ("momentum_convention_sequence_id", U32), ("coupling_parameter_sequence_id", U32),
                     ("coupling_order_set_id", U32), ("color_contraction_template_id", U32),
                     ("binding_coupling_factor_id", U32), ("exact_factor_id", U32), ("output_factor_source", U8),
                     ("equivalence_class_string_id", U32), ("input_exchange_factor_id", U32),
                     ("output_projection_string_id", U32), ("contact_orbit_step_sequence_id", U32),
                     ("contact_orbit_step_semantic_digest_sequence_id", U32), ("semantic_digest_id", U32)]),
    ("u32_sequence_ranges", _id_range()),
    ("u32_sequence_values", [("value", U32)]),
]

_CATALOGUE_TABLES = {"string_ranges", "string_bytes", "digest_catalog", "u32_sequence_ranges", "u32_sequence_values",
                     "i32_sequence_ranges", "i32_sequence_values", "flavour_flow_ranges", "flavour_flow_values",
                     "coupling_order_ranges", "coupling_order_terms", "quantum_number_flow_ranges",
                     "quantum_number_flow_terms", "exact_factors"}

# Header count columns and their tables.
_COUNTS = [("parameter_count", "parameters"), ("current_state_count", "current_states"),
           ("source_count", "sources"), ("quantum_flow_count", "quantum_flows"),
           ("contact_orbit_certificate_count", "contact_orbit_certificates"),
           ("contact_orbit_step_count", "contact_orbit_steps"), ("transition_count", "transitions"),
           ("propagator_count", "propagators"), ("closure_count", "closures"),
           ("color_contraction_count", "color_contractions"), ("symmetry_proof_count", "symmetry_proofs"),
           ("runtime_helicity_contract_count", "runtime_helicity_contracts"),
           ("evaluator_binding_count", "evaluator_bindings")]


def _signed_key(seq):
    return tuple(seq)


class TemplateRows:
    """The rows of one template input, before interning."""

    def __init__(self, model: str):
        self.model = model
        self.tables: Dict[str, List[dict]] = {n: [] for n, _ in TEMPLATE_SCHEMA if n not in _CATALOGUE_TABLES}
        self.extra: List[Ref] = []
        self.closure_flow_names: Dict[int, List[str]] = {}  # closure id -> its quantum-flow names
        self.catalog_digest = digest_of(f"template-catalog:{model}")
        self.compiled_model_digest = digest_of(f"compiled-model:{model}")
        self.prepared_kernel_pack_digest = digest_of(f"kernel-pack:{model}")

    def copy(self) -> "TemplateRows":
        return copy.deepcopy(self)

    def resolved_tables(self) -> Dict[str, List[dict]]:
        found = {k: set() for k in ("string", "digest", "sequence", "i32seq", "flavour", "couplings", "qnflow",
                                    "factor", "labels", "digests", "flavourids", "qnids", "factorids")}
        header = self.tables["catalog_header"]
        for d in (self.catalog_digest, self.compiled_model_digest, self.prepared_kernel_pack_digest):
            found["digest"].add(d)

        def visit(v):
            if not isinstance(v, Ref):
                return
            found[v.kind].add(v.value)
            if v.kind == "factor":
                found["string"].update(str(p) for p in v.value)
            elif v.kind == "labels":
                found["string"].update(v.value)
            elif v.kind == "digests":
                found["digest"].update(v.value)
            elif v.kind == "factorids":
                found["factor"].update(v.value)
                for f in v.value:
                    found["string"].update(str(p) for p in f)
            elif v.kind == "flavourids":
                found["flavour"].update(v.value)
            elif v.kind == "qnids":
                found["qnflow"].update(v.value)
                for f in v.value:
                    for name, expr in f:
                        found["string"].update((name, expr))
            elif v.kind in ("couplings", "qnflow"):
                for name, second in v.value:
                    found["string"].add(name)
                    if v.kind == "qnflow":
                        found["string"].add(second)
        for rows in self.tables.values():
            for r in rows:
                for v in r.values():
                    visit(v)
        for v in self.extra:
            visit(v)
        strings = sorted(found["string"], key=str.encode)
        sid = {s: i for i, s in enumerate(strings)}
        for labels in found["labels"]:
            found["sequence"].add(tuple(sid[x] for x in labels))
        digest_order = sorted(found["digest"])
        did = {d: i for i, d in enumerate(digest_order)}
        for digests in found["digests"]:
            found["sequence"].add(tuple(did[d] for d in digests))
        flavour_order = sorted(found["flavour"])
        qn_order = sorted(found["qnflow"], key=lambda s: [(sid[n], sid[e]) for n, e in s])
        fid = {f: i for i, f in enumerate(flavour_order)}
        qid = {q: i for i, q in enumerate(qn_order)}
        for flows in found["flavourids"]:
            found["sequence"].add(tuple(fid[f] for f in flows))
        factor_order = sorted(found["factor"])
        xid = {f: i for i, f in enumerate(factor_order)}
        for fs in found["factorids"]:
            found["sequence"].add(tuple(xid[f] for f in fs))
        for flows in found["qnids"]:
            found["sequence"].add(tuple(qid[q] for q in flows))
        order = {
            "string": strings,
            "digest": digest_order,
            "sequence": sorted(found["sequence"]),
            "i32seq": sorted(found["i32seq"]),
            "flavour": flavour_order,
            "couplings": sorted(found["couplings"], key=lambda s: [(sid[n], p) for n, p in s]),
            "qnflow": qn_order,
            "factor": factor_order,
        }
        ids = {k: {v: i for i, v in enumerate(vs)} for k, vs in order.items()}
        ids["labels"] = {labels: ids["sequence"][tuple(sid[x] for x in labels)] for labels in found["labels"]}
        ids["digests"] = {ds: ids["sequence"][tuple(did[d] for d in ds)] for ds in found["digests"]}
        ids["flavourids"] = {fs: ids["sequence"][tuple(fid[f] for f in fs)] for fs in found["flavourids"]}
        ids["qnids"] = {qs: ids["sequence"][tuple(qid[q] for q in qs)] for qs in found["qnids"]}
        ids["factorids"] = {fs: ids["sequence"][tuple(xid[f] for f in fs)] for fs in found["factorids"]}
        out = _resolve_rows(self.tables, ids)
        out["string_ranges"], out["string_bytes"] = _string_pool(strings)
        out["digest_catalog"] = [{"id": i, "value": d} for i, d in enumerate(order["digest"])]

        def pool(kind, range_table, value_table):
            values: List[int] = []
            out[range_table] = []
            for i, seq in enumerate(order[kind]):
                out[range_table].append({"id": i, "start": len(values), "count": len(seq)})
                values.extend(seq)
            out[value_table] = [{"value": v} for v in values]
        pool("sequence", "u32_sequence_ranges", "u32_sequence_values")
        pool("i32seq", "i32_sequence_ranges", "i32_sequence_values")
        pool("flavour", "flavour_flow_ranges", "flavour_flow_values")
        out["coupling_order_ranges"], out["coupling_order_terms"] = [], []
        for i, s in enumerate(order["couplings"]):
            out["coupling_order_ranges"].append({"id": i, "start": len(out["coupling_order_terms"]), "count": len(s)})
            out["coupling_order_terms"].extend({"set_id": i, "name_string_id": sid[n], "power": p} for n, p in s)
        out["quantum_number_flow_ranges"], out["quantum_number_flow_terms"] = [], []
        for i, s in enumerate(order["qnflow"]):
            out["quantum_number_flow_ranges"].append(
                {"id": i, "start": len(out["quantum_number_flow_terms"]), "count": len(s)})
            out["quantum_number_flow_terms"].extend(
                {"flow_id": i, "name_string_id": sid[n], "expression_string_id": sid[e]} for n, e in s)
        out["exact_factors"] = _exact_factor_rows(order["factor"], sid)
        if out["catalog_header"]:
            h = out["catalog_header"][0]
            did = ids["digest"]
            h.setdefault("compiled_model_digest_id", did[self.compiled_model_digest])
            h.setdefault("prepared_kernel_pack_digest_id", did[self.prepared_kernel_pack_digest])
            h.setdefault("catalog_digest_id", did[self.catalog_digest])
            for key, name in _COUNTS:
                if h.get(key) is None:
                    h[key] = len(out[name])
            out["catalog_header"] = [{c: h[c] for c, _ in TEMPLATE_SCHEMA[0][1]}]
        return out

    def build_tables(self, resolved: Optional[Dict[str, List[dict]]] = None):
        resolved = resolved if resolved is not None else self.resolved_tables()
        return _schema_tables(TEMPLATE_SCHEMA, resolved)

    def build(self, resolved: Optional[Dict[str, List[dict]]] = None, **overrides) -> SimpleNamespace:
        tables = self.build_tables(resolved)
        digest = tables_digest(TEMPLATE_INPUT_ABI, tables, self.catalog_digest, self.compiled_model_digest,
                               self.prepared_kernel_pack_digest)
        result = SimpleNamespace(abi=TEMPLATE_INPUT_ABI, digest=digest, canonical_digest=digest,
                                 catalog_digest=self.catalog_digest.hex(),
                                 compiled_model_digest=self.compiled_model_digest.hex(),
                                 prepared_kernel_pack_digest=self.prepared_kernel_pack_digest.hex(), tables=tables)
        for key, value in overrides.items():
            setattr(result, key, value)
        return result


# ----------------------------------------------------------------------
# Models

# (template name, particle, antiparticle, species, orientation, statistics, colour, basis, dimension, shape, aux)
CURRENT_STATE_MODELS = {
    "qed": [("cs:antilepton", -11, 11, "lepton", 1, 1, 1, "dirac", 4, "singlet-forest", None),
            ("cs:lepton", 11, -11, "lepton", 0, 1, 1, "dirac", 4, "singlet-forest", None),
            ("cs:photon", 22, 22, "photon", 2, 0, 1, "lorentz", 4, "singlet-forest", None)],
    "qcd": [("cs:antiquark", -2, 2, "quark", 1, 1, -3, "dirac", 4, "antifundamental-open-string", None),
            ("cs:gluon", 21, 21, "gluon", 2, 0, 8, "lorentz", 4, "adjoint-segment", None),
            ("cs:gluon-tensor", 21, 21, "gluon", 2, 0, 8, "antisymmetric-lorentz", 6, "adjoint-segment",
             "auxiliary-tensor"),
            ("cs:quark", 2, -2, "quark", 0, 1, 3, "dirac", 4, "fundamental-open-string", None)],
    # QED with the electron and the muon as separate states, so that no
    # vertex joins the two flavours.
    "qed-flavours": [(f"cs:{anti}{name}", -pdg if anti else pdg, pdg if anti else -pdg, name, 1 if anti else 0, 1, 1,
                      "dirac", 4, "singlet-forest", None)
                     for name, pdg in (("electron", 11), ("muon", 13)) for anti in ("", "anti")]
                    + [("cs:photon", 22, 22, "photon", 2, 0, 1, "lorentz", 4, "singlet-forest", None)],
    # A real scalar with a cubic and a certified quartic contact interaction.
    "scalar": [("cs:phi", 25, 25, "phi", 2, 0, 1, "scalar", 1, "singlet-forest", None)],
    # A real scalar whose only interaction is a quartic contact, carried by a
    # contact orbit through an auxiliary pair state: one step per transition.
    "phi4": [("cs:phi", 25, 25, "phi", 2, 0, 1, "scalar", 1, "singlet-forest", None),
             ("cs:phi-pair", 25, 25, "phi", 2, 0, 1, "scalar", 1, "singlet-forest", "contact-pair")],
}
COUPLING_NAMES = {"qed": "QED", "qed-flavours": "QED", "qcd": "QCD", "scalar": "QS", "phi4": "QS"}

# (template name, public name, kind, value type, default, dependencies by name)
PARAMETER_MODELS = {
    "qed": [("param:aEW", "aEW", 0, 0, Fraction(1, 132), []), ("param:ee", "ee", 1, 0, None, ["param:aEW"])],
    "qed-flavours": [("param:aEW", "aEW", 0, 0, Fraction(1, 132), []),
                     ("param:ee", "ee", 1, 0, None, ["param:aEW"])],
    "qcd": [("param:G", "G", 1, 0, None, ["param:aS"]), ("param:aS", "aS", 0, 0, Fraction(118, 1000), [])],
    "scalar": [("param:lambda", "lambda", 0, 0, Fraction(1, 10), [])],
    "phi4": [("param:lambda", "lambda", 0, 0, Fraction(1, 10), [])],
}

# Prepared kernels of the propagators: ids from 10 up, one per current state.
PROPAGATOR_KERNELS = 10

# The current states that external legs of each model carry, with their family.
EXTERNAL_STATES = {"qed": [("cs:antilepton", "fermion"), ("cs:lepton", "fermion")],
                   "qed-flavours": [(f"cs:{anti}{name}", "fermion") for name in ("electron", "muon")
                                    for anti in ("", "anti")],
                   "qcd": [("cs:antiquark", "fermion"), ("cs:gluon", "vector"), ("cs:quark", "fermion")],
                   "scalar": [("cs:phi", "scalar")], "phi4": [("cs:phi", "scalar")]}
FLAVOUR_MODELS = {"qed": [[-11], [11], [-13], [13], [22]], "qed-flavours": [[-11], [11], [-13], [13], [22]], "qcd": [[-2], [2], [21]], "scalar": [[25]],
                  "phi4": [[25]]}
COUPLING_MODELS = {"qed": [[("QED", 1)], [("QED", 2)]], "qed-flavours": [[("QED", 1)], [("QED", 2)]], "qcd": [[("QCD", 1)], [("QCD", 2)]],
                   "scalar": [[("QS", 1)], [("QS", 2)]], "phi4": [[("QS", 1)], [("QS", 2)]]}


def _certified_seed(shape: Ref) -> dict:
    """The only LC colour seed a source of that shape may carry."""
    word = shape.value
    operation, kind, role = {"singlet-forest": (0, 255, 2), "adjoint-segment": (1, 1, 0)}.get(word, (1, 0, 0))
    return {"lc_color_seed_operation": operation, "lc_color_seed_shape_string_id": shape,
            "lc_color_seed_component_kind": kind, "lc_color_seed_component_role": role}


# The vertices of each model as (inputs, result, colour inputs, colour output,
# witness operation, component kind, pairings, bindings, coupling parameter).
# An adjoint word exposes its end as port 0 and its start as port 1; the
# gluon vertices join the left word's end to the right word's start, so the
# result reads left then right and exposes its end and start in that order:
# QED's f f~ -> photon and f photon -> f (either orientation); QCD's three-gluon vertex, the four-gluon vertex carried
# through the auxiliary tensor (V V -> T, T V -> V), q q~ -> g, and the
# gluon's absorption by a quark line: a quark's end joins the gluon's start
# (q g -> q reads quark then gluon), the gluon's end joins an antiquark's
# start (q~ g -> q~ reads gluon then antiquark, so its witness takes its
# parents in the order right, left).
WITNESS_PARENT_ORDER = {"antiquark+gluon>antiquark": 1}
VERTEX_MODELS = {
    "qed": [(("cs:lepton", "cs:antilepton"), "cs:photon", (1, 1), 1, 4, 255, [], [], "param:ee"),
            (("cs:lepton", "cs:photon"), "cs:lepton", (1, 1), 1, 4, 255, [], [], "param:ee"),
            (("cs:antilepton", "cs:photon"), "cs:antilepton", (1, 1), 1, 4, 255, [], [], "param:ee")],
    "qed-flavours": [vertex for name in ("electron", "muon") for vertex in (
        ((f"cs:{name}", f"cs:anti{name}"), "cs:photon", (1, 1), 1, 4, 255, [], [], "param:ee"),
        ((f"cs:{name}", "cs:photon"), f"cs:{name}", (1, 1), 1, 4, 255, [], [], "param:ee"),
        ((f"cs:anti{name}", "cs:photon"), f"cs:anti{name}", (1, 1), 1, 4, 255, [], [], "param:ee"))],
    "qcd": [(("cs:gluon", "cs:gluon"), "cs:gluon", (8, 8), 8, 0, 1, [0, 0, 1, 1], [1, 0, 0, 1], "param:G"),
            (("cs:gluon", "cs:gluon"), "cs:gluon-tensor", (8, 8), 8, 0, 1, [0, 0, 1, 1], [1, 0, 0, 1], "param:G"),
            (("cs:gluon-tensor", "cs:gluon"), "cs:gluon", (8, 8), 8, 0, 1, [0, 0, 1, 1], [1, 0, 0, 1], "param:G"),
            (("cs:quark", "cs:antiquark"), "cs:gluon", (3, -3), 8, 0, 1, [], [0, 0, 1, 0], "param:G"),
            (("cs:quark", "cs:gluon"), "cs:quark", (3, 8), 3, 0, 0, [0, 0, 1, 1], [1, 0], "param:G"),
            (("cs:antiquark", "cs:gluon"), "cs:antiquark", (-3, 8), -3, 0, 0, [1, 0, 0, 0], [1, 1], "param:G")],
    "scalar": [(("cs:phi", "cs:phi"), "cs:phi", (1, 1), 1, 4, 255, [], [], "param:lambda")],
    "phi4": [(("cs:phi", "cs:phi"), "cs:phi-pair", (1, 1), 1, 4, 255, [], [], "param:lambda"),
             (("cs:phi-pair", "cs:phi"), "cs:phi", (1, 1), 1, 4, 255, [], [], "param:lambda")],
}
# The contact orbit of the phi4 model: one four-leg vertex (legs 0, 1, 2
# joined into the result leg 3), realised by a partial step that pairs legs
# 0 and 1 and a final step that joins the pair with leg 2, each by its own
# transition: (transition name, stage, left covered, right covered,
# source-particle legs).
CONTACT_ORBIT_MODELS = {
    "phi4": [("phi+phi>phi-pair", 0, [0], [1], [0, 1, -1]),
             ("phi-pair+phi>phi", 1, [0, 1], [2], [-1, 2, 3])],
}
VERTEX_KERNELS = 20
SHAPES = {1: "singlet-forest", 3: "fundamental-open-string", -3: "antifundamental-open-string", 8: "adjoint-segment"}


# QCD with one massive quark, the top: the QCD states, vertices and
# closures with the quark renamed, its current states, sources and
# propagator bound to the mass parameter MT.
def _top(value):
    if isinstance(value, str):
        return value.replace("quark", "top")
    if isinstance(value, tuple):
        return tuple(_top(v) for v in value)
    return value


CURRENT_STATE_MODELS["qcd-top"] = [(_top(c[0]), {2: 6, -2: -6}.get(c[1], c[1]), {2: 6, -2: -6}.get(c[2], c[2]),
                                    _top(c[3]), *c[4:]) for c in CURRENT_STATE_MODELS["qcd"]]
COUPLING_NAMES["qcd-top"] = "QCD"
PARAMETER_MODELS["qcd-top"] = PARAMETER_MODELS["qcd"] + [("param:MT", "MT", 0, 0, Fraction(173), [])]
EXTERNAL_STATES["qcd-top"] = [(_top(name), family) for name, family in EXTERNAL_STATES["qcd"]]
FLAVOUR_MODELS["qcd-top"] = [[-6], [6], [21]]
COUPLING_MODELS["qcd-top"] = COUPLING_MODELS["qcd"]
VERTEX_MODELS["qcd-top"] = [(_top(v[0]), _top(v[1]), *v[2:]) for v in VERTEX_MODELS["qcd"]]
WITNESS_PARENT_ORDER["antitop+gluon>antitop"] = 1
# The mass parameter of each massive current state, by model.
MASS_PARAMETERS = {"qcd-top": {"cs:top": "param:MT", "cs:antitop": "param:MT"}}
QCD_MODELS = ("qcd", "qcd-top")


# Spin states of the currents. A source carries the helicity of its leg
# counted outgoing (an initial fermion's is negated by the crossing; bosons
# keep their public helicity, which their wave functions take); a formed
# boson current carries spin 0, a formed fermion current the helicity of the
# line's end it continues. The massless vertices conserve chirality along a
# fermion line, so every vertex has one transition per spin combination its
# inputs can take: f f~ -> V pairs opposite helicities (2), f V -> f keeps
# the line's helicity whatever the boson's (6), V V -> V takes any two boson
# spins (9). Scalars carry spin 1 throughout (1).
SPIN_LETTERS = {-1: "m", 0: "z", 1: "p"}
SCALAR_MODELS = ("scalar", "phi4")


def spin_variants(model: str, inputs, info) -> List[Tuple[int, int, int]]:
    """(left spin, right spin, result spin) of each transition of a vertex.
    A massive line does not conserve helicity: a formed massive fermion
    current carries spin 0 (no fixed helicity), and its vertices take a
    fermion input of any spin."""
    if model in SCALAR_MODELS:
        return [(1, 1, 1)]
    fermion = [info[s][5] == 1 for s in inputs]
    massive = MASS_PARAMETERS.get(model, {})
    if any(s in massive for s in inputs):
        return [(a, b, 0) for a in (-1, 0, 1) for b in (-1, 0, 1)]
    if fermion[0] and fermion[1]:
        return [(h, -h, 0) for h in (-1, 1)]
    if fermion[0]:
        return [(h, x, h) for h in (-1, 1) for x in (-1, 0, 1)]
    return [(a, b, 0) for a in (-1, 0, 1) for b in (-1, 0, 1)]


def transition_template_name(vertex: str, left: int, right: int) -> str:
    return f"tr:{vertex}/{SPIN_LETTERS[left]}{SPIN_LETTERS[right]}"


def vertex_of(template_name: str) -> str:
    """The vertex "a+b>c" a transition template "tr:a+b>c/xy" realises."""
    return template_name[len("tr:"):].split("/")[0]


def vertex_transitions(model: str, vertex: str) -> List[str]:
    """The transition templates of one vertex, in template order."""
    ids, _ = template_catalog_view(model)
    return sorted((n for n in ids["transition"] if vertex_of(n) == vertex), key=str.encode)


def _vertices(model, rows, states, state_ids, pid, bindings):
    """Quantum flows, colour contractions and transitions of the model's
    vertices: one colour contraction and one evaluator binding per vertex,
    one quantum flow and transition per spin combination."""
    t = rows.tables
    info = {c[0]: c for c in states}
    coupling = Couplings([(COUPLING_NAMES[model], 1)])
    charge = QuantumFlow([("charge", "0")])
    vertices = sorted(VERTEX_MODELS[model], key=lambda v: f"{v[0][0]}+{v[0][1]}>{v[1]}".encode())
    transitions = sorted(((v, spins) for v in vertices for spins in spin_variants(model, v[0], info)),
                         key=lambda e: transition_template_name(f"{e[0][0][0][3:]}+{e[0][0][1][3:]}>{e[0][1][3:]}",
                                                                e[1][0], e[1][1]).encode())
    for c, (inputs, result, reps, out, operation, kind, pairings, port_bindings, parameter) in enumerate(vertices):
        name = f"{inputs[0][3:]}+{inputs[1][3:]}>{result[3:]}"
        input_ids = [state_ids[s] for s in inputs]
        # Colour orders of the result: the inputs' words joined as declared
        # and, for the gluon vertices, joined the other way round as well,
        # where the odd vertex read with its inputs exchanged gives -1:
        # (pairings, bindings, factor).
        orders = [(pairings, port_bindings, 1)]
        if reps == (8, 8):
            orders.append(([1, 0, 0, 1], [0, 0, 1, 1], -1))
        k = c
        t["color_contractions"].append({
            "id": k, "template_string_id": Str(f"color:{name}"), "rule_kind_string_id": Str("lc-vertex"),
            "input_representation_sequence_id": I32Seq(reps), "has_output_representation": 1,
            "output_representation": out, "ordered_open_string_arity": 0, "exact_coefficient_factor_id": Factor(1),
            "witness_start": len(t["lc_color_transition_witnesses"]), "witness_count": len(orders),
            "nc_term_start": 0, "nc_term_count": 0,
            "expression_digest_id": Dig(digest_of(f"color-expression:{model}:{name}")),
            "semantic_digest_id": Dig(semantic_digest(model, "color-contraction", k))})
        for ordinal, (witness_pairings, witness_bindings, factor) in enumerate(orders):
            t["lc_color_transition_witnesses"].append({
                "color_contraction_id": k, "ordinal": ordinal, "left_shape_string_id": Str(SHAPES[reps[0]]),
                "right_shape_string_id": Str(SHAPES[reps[1]]),
                "input_permutation": WITNESS_PARENT_ORDER.get(name, 0), "reverse_parent_mask": 0,
                "component_operation": operation, "result_component_kind": kind,
                "result_component_role": 2 if operation == 4 else (1 if out in (1, -1) else 0),
                "result_shape_string_id": Str(SHAPES[out]), "exact_factor_id": Factor(factor),
                "proof_digest_id": Dig(digest_of(f"witness-proof:{model}:{name}:{ordinal}")),
                "input_port_pairing_sequence_id": Seq(witness_pairings),
                "result_port_binding_sequence_id": Seq(witness_bindings),
                "provenance_sequence_id": Labels(["origin", "generator"])})
    owners = {}  # vertex name -> its transition rows
    for k, (vertex, (left, right, result_spin)) in enumerate(transitions):
        inputs, result, parameter = vertex[0], vertex[1], vertex[8]
        name = f"{inputs[0][3:]}+{inputs[1][3:]}>{result[3:]}"
        spins = f"{SPIN_LETTERS[left]}{SPIN_LETTERS[right]}"
        input_ids = [state_ids[s] for s in inputs]
        flavours = [(info[s][1],) for s in inputs]
        t["quantum_flows"].append({
            "id": k, "template_string_id": Str(f"qf:{name}/{spins}"), "input_state_sequence_id": Seq(input_ids),
            "input_spin_sequence_id": I32Seq([left, right]), "input_flavour_sequence_id": FlavourIds(flavours),
            "input_quantum_sequence_id": QuantumIds([charge.value, charge.value]),
            "flavour_flow_operation_string_id": Str("constant-result"),
            "quantum_number_flow_operation_string_id": Str("particle-static-result"), "coupling_order_set_id": coupling,
            "result_state_template_id": state_ids[result], "result_spin_state": result_spin,
            "result_flavour_flow_id": Flavour([info[result][1]]), "result_quantum_number_flow_id": charge,
            "exact_coupling_factor_id": Factor(1),
            "predicate_digest_id": Dig(digest_of(f"predicate:{model}:{name}/{spins}")),
            "semantic_digest_id": Dig(semantic_digest(model, "quantum-flow", k))})
        row = {
            "id": k, "template_string_id": Str(transition_template_name(name, left, right)),
            "input_state_sequence_id": Seq(input_ids),
            "result_state_template_id": state_ids[result], "quantum_flow_template_id": k, "evaluator_binding_id": None,
            "canonical_input_order_sequence_id": Seq([0, 1]),
            "momentum_convention_sequence_id": Labels(["outgoing", "outgoing"]),
            "coupling_parameter_sequence_id": Seq([pid[parameter]]), "coupling_order_set_id": coupling,
            "color_contraction_template_id": vertices.index(vertex), "binding_coupling_factor_id": Factor(1),
            "exact_factor_id": Factor(1),
            "output_factor_source": 0, "equivalence_class_string_id": Str(f"vertex:{name}"),
            "input_exchange_factor_id": U32_MAX, "output_projection_string_id": Str("identity"),
            "contact_orbit_step_sequence_id": Seq([]), "contact_orbit_step_semantic_digest_sequence_id": Seq([]),
            "semantic_digest_id": Dig(semantic_digest(model, "transition", k))}
        t["transitions"].append(row)
        owners.setdefault(name, []).append(row)
    # One evaluator binding per vertex serves all of its spin combinations.
    for c, (inputs, result, *_rest) in enumerate(vertices):
        name = f"{inputs[0][3:]}+{inputs[1][3:]}>{result[3:]}"
        input_ids = [state_ids[s] for s in inputs]
        rbasis, rdim = info[result][7], info[result][8]
        in_labels = [f"{info[s][7]}:{x}" for s in inputs for x in range(info[s][8])]
        out_labels = [f"{rbasis}:{x}" for x in range(rdim)]
        served = sorted((r["template_string_id"].value for r in owners[name]), key=str.encode)
        bindings.append((owners[name], {
            "resolver_key_string_id": f"bind:tr:{name}", "prepared_kernel_id": VERTEX_KERNELS + c, "contract_kind": 1,
            "callable_signature_digest_id": Dig(digest_of(f"signature:{model}:tr:{name}")),
            "input_state_sequence_id": Seq(input_ids), "output_state_template_id": state_ids[result],
            "input_layout_sequence_id": Labels(in_labels), "output_layout_sequence_id": Labels(out_labels),
            "exact_expression_digest_sequence_id": Digests(
                digest_of(f"expression:{model}:tr:{name}:{x}") for x in range(rdim)),
            "semantic_template_sequence_id": Labels(served), "callable_kind": 0,
            "runtime_template_string_id": U32_MAX}))


# The closure of each model: two currents contracted into the amplitude by
# the core's own closure template (the lepton line closed on its antilepton
# for QED, the colour-ordered V . V for QCD): (input states, colour
# representation, component kind, pairings).
# QCD also closes a quark line's end on the start of its antiquark into one
# open string. Closures are listed in template-name order.
CLOSURE_MODELS = {"qed": [(("cs:lepton", "cs:antilepton"), (1, 1), 255, [])],
                  "qed-flavours": [((f"cs:{name}", f"cs:anti{name}"), (1, 1), 255, []) for name in ("electron", "muon")],
                  "qcd": [(("cs:gluon", "cs:gluon"), (8, 8), 2, [0, 0, 1, 1, 0, 1, 1, 0]),
                          (("cs:quark", "cs:antiquark"), (3, -3), 0, [0, 0, 1, 0])],
                  "scalar": [(("cs:phi", "cs:phi"), (1, 1), 255, [])],
                  "phi4": [(("cs:phi", "cs:phi"), (1, 1), 255, [])]}
CLOSURE_MODELS["qcd-top"] = [(_top(c[0]), *c[1:]) for c in CLOSURE_MODELS["qcd"]]


# A massless vector coupling keeps a fermion line's chirality, so the two ends
# of a fermion line that a closure joins carry opposite helicities counted
# outgoing, as the two inputs of f f~ -> V do. Such a closure is a prepared
# closure: one quantum flow per spin pair it admits, each with the closure's
# result-state contract (the pair's vector channel: photon, gluon), so the
# builder pairs the spins of anchor and complement at the closure. Its
# prepared kernel is the same component-wise contraction the core's closure
# reduction computes; the direct-template catalogue binds it to that built-in.
PAIRED_CLOSURE_RESULT = {"qed": "cs:photon", "qed-flavours": "cs:photon", "qcd": "cs:gluon"}
CLOSURE_KERNELS = 30


def _closures_and_proofs(model, rows, states, state_ids, pid, bindings):
    t = rows.tables
    for closure_id, closure in enumerate(CLOSURE_MODELS[model]):
        _closure(model, rows, states, state_ids, bindings, closure_id, closure)
    _sort_quantum_flows(model, rows)
    _sort_color_contractions(model, rows)
    _symmetry_proofs(model, rows)


def _closure_flows(model, info, state_ids, name, state, other):
    """The quantum flows of a spin-pairing closure: (h, -h) for h = -1, 1."""
    result = PAIRED_CLOSURE_RESULT[model]
    charge = QuantumFlow([("charge", "0")])
    flows = []
    for h in (-1, 1):
        spins = f"{SPIN_LETTERS[h]}{SPIN_LETTERS[-h]}"
        flows.append({
            "id": None, "template_string_id": Str(f"qf:{name}/{spins}"),
            "input_state_sequence_id": Seq([state_ids[state], state_ids[other]]),
            "input_spin_sequence_id": I32Seq([h, -h]),
            "input_flavour_sequence_id": FlavourIds([(info[state][1],), (info[other][1],)]),
            "input_quantum_sequence_id": QuantumIds([charge.value, charge.value]),
            "flavour_flow_operation_string_id": Str("constant-result"),
            "quantum_number_flow_operation_string_id": Str("particle-static-result"),
            "coupling_order_set_id": Couplings([]),
            "result_state_template_id": state_ids[result], "result_spin_state": 0,
            "result_flavour_flow_id": Flavour([info[result][1]]), "result_quantum_number_flow_id": charge,
            "exact_coupling_factor_id": Factor(1),
            "predicate_digest_id": Dig(digest_of(f"predicate:{model}:{name}/{spins}")), "semantic_digest_id": None})
    return flows


def _sort_quantum_flows(model, rows):
    """Quantum flows in template-name order, renumbered with their users (the
    transitions' flow and the closures' eligible lists)."""
    t = rows.tables
    flows = t["quantum_flows"]
    order = sorted(range(len(flows)), key=lambda i: flows[i]["template_string_id"].value.encode())
    renumber = {flows[old]["template_string_id"].value: new for new, old in enumerate(order)}
    by_id = {f["id"]: f["template_string_id"].value for f in flows if f["id"] is not None}
    t["quantum_flows"] = [flows[i] for i in order]
    for new, f in enumerate(t["quantum_flows"]):
        f["id"] = new
        f["semantic_digest_id"] = Dig(semantic_digest(model, "quantum-flow", new))
    for tr in t["transitions"]:
        tr["quantum_flow_template_id"] = renumber[by_id[tr["quantum_flow_template_id"]]]
    for c in t["closures"]:
        names = rows.closure_flow_names.get(c["id"], [])
        c["eligible_quantum_flow_sequence_id"] = Seq(sorted(renumber[n] for n in names))


def _closure(model, rows, states, state_ids, bindings, closure_id, closure):
    t = rows.tables
    info = {c[0]: c for c in states}
    (state, other), reps, kind, pairings = closure
    name = f"closure:{state[3:]}.{other[3:]}"
    k = len(t["color_contractions"])
    t["color_contractions"].append({
        "id": k, "template_string_id": Str(f"color:{name}"), "rule_kind_string_id": Str("lc-closure"),
        "input_representation_sequence_id": I32Seq(list(reps)), "has_output_representation": 0,
        "output_representation": 0, "ordered_open_string_arity": 0, "exact_coefficient_factor_id": Factor(1),
        "witness_start": len(t["lc_color_transition_witnesses"]), "witness_count": 1, "nc_term_start": 0,
        "nc_term_count": 0, "expression_digest_id": Dig(digest_of(f"color-expression:{model}:{name}")),
        "semantic_digest_id": None})
    t["lc_color_transition_witnesses"].append({
        "color_contraction_id": k, "ordinal": 0, "left_shape_string_id": Str(SHAPES[reps[0]]),
        "right_shape_string_id": Str(SHAPES[reps[1]]), "input_permutation": 0, "reverse_parent_mask": 0,
        "component_operation": 5, "result_component_kind": kind, "result_component_role": 2,
        "result_shape_string_id": U32_MAX, "exact_factor_id": Factor(1),
        "proof_digest_id": Dig(digest_of(f"witness-proof:{model}:{name}")), "input_port_pairing_sequence_id": Seq(pairings),
        "result_port_binding_sequence_id": Seq([]), "provenance_sequence_id": Labels(["origin", "generator"])})
    t["closures"].append({"name": name, "state": state, "other": other, "contraction": k})
    _closure_row(model, rows, info, state_ids, bindings, closure_id)


def _sort_color_contractions(model, rows):
    t = rows.tables
    # Colour contractions are sorted by name with their witnesses in the same order.
    order = sorted(range(len(t["color_contractions"])), key=lambda i: t["color_contractions"][i]["template_string_id"].value.encode())
    contractions = [t["color_contractions"][i] for i in order]
    owned = {i: [w for w in t["lc_color_transition_witnesses"] if w["color_contraction_id"] == i] for i in order}
    renumber = {old: new for new, old in enumerate(order)}
    witnesses = []
    for new, (old, c) in enumerate(zip(order, contractions)):
        c["id"], c["witness_start"] = new, len(witnesses)
        c["semantic_digest_id"] = Dig(semantic_digest(model, "color-contraction", new))
        for w in owned[old]:
            w["color_contraction_id"] = new
            witnesses.append(w)
    for tr in t["transitions"]:
        tr["color_contraction_template_id"] = renumber[tr["color_contraction_template_id"]]
    for c in t["closures"]:
        c["color_contraction_template_id"] = renumber[c["color_contraction_template_id"]]
    t["color_contractions"], t["lc_color_transition_witnesses"] = contractions, witnesses


def _closure_row(model, rows, info, state_ids, bindings, closure_id):
    t = rows.tables
    pending = t["closures"].pop()
    name, state, other, k = pending["name"], pending["state"], pending["other"], pending["contraction"]
    sid, oid = state_ids[state], state_ids[other]
    basis, dim = info[state][7], info[state][8]
    # A barred spinor meets its partner component by component; a vector
    # (or scalar) closure is the Minkowski product.
    coefficients = [1] * dim if basis == "dirac" else [1, -1, -1, -1][:dim]
    paired = model in PAIRED_CLOSURE_RESULT and info[state][5] == 1
    # A closure contracts two currents without a vertex: it takes no
    # coupling parameter, so it adds no coupling order (e+ e- -> mu+ mu- is
    # of order e^2, the order its currents reach). Two adjoint segments
    # meeting in a plain contraction anchor a cyclic trace.
    adjoint = state == other and info[state][6] == 8 and info[state][10] is None and not paired
    if paired:
        flows = _closure_flows(model, info, state_ids, name, state, other)
        t["quantum_flows"].extend(flows)
        rows.closure_flow_names[closure_id] = [f["template_string_id"].value for f in flows]
    row = {
        "id": closure_id, "template_string_id": Str(name), "input_state_sequence_id": Seq([sid, oid]),
        "result_state_template_id": state_ids[PAIRED_CLOSURE_RESULT[model]] if paired else U32_MAX,
        "evaluator_binding_id": None,
        "canonical_input_order_sequence_id": Seq([0, 1]), "coupling_parameter_sequence_id": Seq([]),
        "coupling_order_set_id": Couplings([]),
        "eligible_quantum_flow_sequence_id": Seq([]), "color_contraction_template_id": k,
        "binding_coupling_factor_id": Factor(1), "exact_factor_id": Factor(1), "output_factor_source": 0,
        "equivalence_class_string_id": Str("direct-contraction" if adjoint
                                           else f"closure:{state[3:]}" if state == other else name),
        "input_exchange_factor_id": U32_MAX,
        "projection_string_id": Str("identity"), "component_coefficient_sequence_id": FactorIds(coefficients),
        "chirality_relation_string_id": Str("any"), "metric_signature_string_id": Str("mostly-minus"),
        "semantic_digest_id": Dig(semantic_digest(model, "closure", closure_id))}
    t["closures"].append(row)
    signature = digest_of(f"signature:{model}:{name}")
    labels = [f"{basis}:{c}" for c in range(dim)]
    bindings.append((row, {
        "resolver_key_string_id": f"bind:{name}", "prepared_kernel_id": CLOSURE_KERNELS + closure_id if paired else U32_MAX,
        "contract_kind": 3,
        "callable_signature_digest_id": Dig(signature), "input_state_sequence_id": Seq([sid, oid]),
        "output_state_template_id": U32_MAX, "input_layout_sequence_id": Labels([f"left:{x}" for x in labels] +
                                                                                [f"right:{x}" for x in labels]),
        "output_layout_sequence_id": Labels(["amplitude"]),
        "exact_expression_digest_sequence_id": Digests([digest_of(f"expression:{model}:{name}")]),
        "semantic_template_sequence_id": Labels([name]), "callable_kind": 0 if paired else 1,
        "runtime_template_string_id": U32_MAX if paired else Str(f"corvesta.closure-reduce.v1:{signature.hex()[:24]}")}))


def _symmetry_proofs(model, rows):
    t = rows.tables
    if model == "scalar":
        _contact_orbit(model, rows)
    if model in QCD_MODELS:
        # The colour-ordered three-gluon vertex changes sign when its inputs
        # are exchanged: one proof per transition (spin combination), in
        # template order, each with its own name and witness.
        subjects = sorted((r["template_string_id"].value for r in t["transitions"]
                           if vertex_of(r["template_string_id"].value) == "gluon+gluon>gluon"), key=str.encode)
        for k, subject in enumerate(subjects):
            spins = subject.split("/")[1]
            t["symmetry_proofs"].append({
                "id": k, "template_string_id": Str(f"proof:three-gluon-word-reversal/{spins}"),
                "proof_algorithm_string_id": Str("canonical-current-word-reversal-v1"),
                "subject_template_sequence_id": Labels([subject]),
                "input_permutation_sequence_id": Seq([1, 0]), "exact_phase_factor_id": Factor(-1),
                "expression_digest_sequence_id": Digests([digest_of(f"expression:{model}:three-gluon")]),
                "witness_digest_id": Dig(digest_of(f"proof-witness:{model}:three-gluon/{spins}")),
                "semantic_digest_id": Dig(semantic_digest(model, "symmetry-proof", k))})




def _contact_orbits(model, rows):
    """The contact-orbit certificate and steps of the model, each step bound
    to the one transition that realises it."""
    steps = CONTACT_ORBIT_MODELS.get(model)
    if not steps:
        return
    t = rows.tables
    t["contact_orbit_certificates"].append({
        "id": 0, "template_string_id": Str(f"coc:{model}"), "algorithm_string_id": Str("compiler-certified-contact-orbit"),
        "algorithm_version": 2, "term_id": 0, "vertex_string_id": Str(f"vertex:{model}"),
        "particle_string_sequence_id": Labels(["phi"] * 4),
        "evaluator_class_string_id": Str("constant-scalar-literal-singlet-self-conjugate-boson"),
        "physical_leg_equivalence_sequence_id": Seq([0, 0, 0, 0]), "reconstruction_factor_id": Factor(1),
        "semantic_digest_id": Dig(semantic_digest(model, "contact-orbit-certificate", 0))})
    by_name = {vertex_of(r["template_string_id"].value): r for r in t["transitions"]}
    for k, (name, stage, left, right, legs) in enumerate(sorted(steps, key=lambda s: f"cos:{s[0]}".encode())):
        digest = semantic_digest(model, "contact-orbit-step", k)
        t["contact_orbit_steps"].append({
            "id": k, "template_string_id": Str(f"cos:{name}"), "certificate_id": 0, "stage": stage, "result_leg": 3,
            "left_covered_leg_sequence_id": Seq(left), "right_covered_leg_sequence_id": Seq(right),
            "source_particle_leg_sequence_id": I32Seq(legs), "reconstruction_factor_id": Factor(1),
            "semantic_digest_id": Dig(digest)})
        by_name[name]["contact_orbit_step_sequence_id"] = Seq([k])
        by_name[name]["contact_orbit_step_semantic_digest_sequence_id"] = Digests([digest])


def _contact_orbit(model, rows):
    """The quartic contact of four scalars, certified as rebuilt from a partial
    step (legs 0, 1 into 2's place) and a final step (0 1 | 2 into leg 3).
    A certified transition realises exactly one step, and the one-state
    model has no transition that realises either: the cubic vertex is an
    ordinary transition, so the certificate and its steps are declared but
    bound by none (the quartic contact runs on the phi4 model, whose pair
    state gives each step its own transition)."""
    t = rows.tables
    t["contact_orbit_certificates"].append({
        "id": 0, "template_string_id": Str("coc:phi4"), "algorithm_string_id": Str("compiler-certified-contact-orbit"),
        "algorithm_version": 2, "term_id": 0, "vertex_string_id": Str("vertex:phi4"),
        "particle_string_sequence_id": Labels(["phi"] * 4),
        "evaluator_class_string_id": Str("constant-scalar-literal-singlet-self-conjugate-boson"),
        "physical_leg_equivalence_sequence_id": Seq([0, 0, 0, 0]), "reconstruction_factor_id": Factor(1),
        "semantic_digest_id": Dig(semantic_digest(model, "contact-orbit-certificate", 0))})
    steps = [("cos:phi4:final", 1, 3, [0, 1], [2], [-1, 2, 3]), ("cos:phi4:partial", 0, 2, [0], [1], [0, 1, -1])]
    for i, (name, stage, result, left, right, legs) in enumerate(steps):
        t["contact_orbit_steps"].append({
            "id": i, "template_string_id": Str(name), "certificate_id": 0, "stage": stage, "result_leg": result,
            "left_covered_leg_sequence_id": Seq(left), "right_covered_leg_sequence_id": Seq(right),
            "source_particle_leg_sequence_id": I32Seq(legs), "reconstruction_factor_id": Factor(1),
            "semantic_digest_id": Dig(semantic_digest(model, "contact-orbit-step", i))})


RUNTIME_HELICITY_PROOF = "canonical-runtime-helicity-contract-v1"


def runtime_helicity_contracts(rows: TemplateRows) -> TemplateRows:
    """Adds the runtime-helicity contracts of an all-flow-union catalogue:
    one per external current state and crossing (the full state is the
    leg's own state), whose variants are its helicity source templates, one
    each, embedded into the full state and projected back component by
    component with factor 1."""
    t = rows.tables
    model = rows.model
    states = current_state_ids(model)
    dimension = {r["id"]: r["dimension"] for r in t["current_states"]}
    sources = source_ids(model)
    contracts = sorted({(state, crossing) for state, _ in EXTERNAL_STATES[model] for crossing in ("incoming", "outgoing")},
                       key=lambda c: f"rhc:{c[0][3:]}:{c[1]}".encode())
    for c, (state, crossing) in enumerate(contracts):
        name = f"rhc:{state[3:]}:{crossing}"
        helicity_sources = sorted((i, n) for n, i in sources.items() if n.startswith(f"src:{state[3:]}:{crossing}:"))
        t["runtime_helicity_contracts"].append({
            "id": c, "template_string_id": Str(name), "full_state_template_id": states[state],
            "variant_offset": len(t["runtime_helicity_variants"]), "variant_count": len(helicity_sources),
            "proof_algorithm_string_id": Str(RUNTIME_HELICITY_PROOF),
            "proof_digest_id": Dig(digest_of(f"runtime-helicity-proof:{model}:{name}")),
            "semantic_digest_id": Dig(semantic_digest(model, "runtime-helicity-contract", c))})
        for source, source_name_ in helicity_sources:
            v = len(t["runtime_helicity_variants"])
            dim = dimension[states[state]]
            t["runtime_helicity_variants"].append({
                "id": v, "contract_id": c, "source_template_id": source, "source_state_template_id": states[state],
                "embedding_offset": len(t["runtime_helicity_embeddings"]), "embedding_count": dim,
                "projection_offset": len(t["runtime_helicity_projections"]), "projection_count": dim,
                "proof_digest_id": Dig(digest_of(f"runtime-helicity-variant-proof:{model}:{source_name_}"))})
            for k in range(dim):
                t["runtime_helicity_embeddings"].append(
                    {"variant_id": v, "full_component": k, "source_component": k, "factor_id": Factor(1)})
                t["runtime_helicity_projections"].append({"variant_id": v, "source_component": k, "full_component": k})
    return rows


@functools.lru_cache(maxsize=None)
def template_catalog_view(model: str):
    """Per kind, the template ids by name and the prepared kernel that serves
    each name (U32_MAX: the core's own template, or no binding)."""
    rows = template_rows(model)
    ids = {kind: {r["template_string_id"].value: r["id"] for r in rows.tables[table]}
           for kind, table in (("transition", "transitions"), ("propagator", "propagators"),
                               ("closure", "closures"), ("parameter", "parameters"))}
    kernels = {}
    for b in rows.tables["evaluator_bindings"]:
        for name in b["semantic_template_sequence_id"].value:
            kernels[name] = b["prepared_kernel_id"]
    return ids, kernels


def current_state_ids(model: str) -> Dict[str, int]:
    names = sorted((c[0] for c in CURRENT_STATE_MODELS[model]), key=str.encode)
    return {n: i for i, n in enumerate(names)}


def source_name(state: str, initial: bool, helicity: int) -> str:
    return f"src:{state[3:]}:{'incoming' if initial else 'outgoing'}:{'m' if helicity < 0 else 'p'}"


def source_ids(model: str) -> Dict[str, int]:
    names = sorted((source_name(cs, initial, h) for cs, _ in EXTERNAL_STATES[model] for initial in (True, False)
                    for h in (-1, 1)), key=str.encode)
    return {n: i for i, n in enumerate(names)}


def semantic_digest(model: str, kind: str, template_id: int) -> bytes:
    return digest_of(f"semantic:{model}:{kind}:{template_id}")


def _mass_parameter(model: str, state: str, pid: Dict[str, int]) -> int:
    name = MASS_PARAMETERS.get(model, {}).get(state)
    return U32_MAX if name is None else pid[name]


# The rows of each model this process made, pickled: some 800 calls a run
# ask for the rows of a handful of models (to build, read a parameter or
# edit them), and an unpickled copy costs half of making them again. Every
# caller gets rows of its own to edit.
_TEMPLATE_ROWS: Dict[str, bytes] = {}


def template_rows(model: str) -> TemplateRows:
    stored = _TEMPLATE_ROWS.get(model)
    if stored is None:
        stored = _TEMPLATE_ROWS[model] = pickle.dumps(_template_rows(model), protocol=pickle.HIGHEST_PROTOCOL)
    return pickle.loads(stored)


# One copy of each model's rows for the helpers that only read them (a
# parameter's id, a state's orientation, the kernels the bindings name):
# some 400 calls a run, each of which paid an unpickled copy for one look.
_SHARED_ROWS: Dict[str, TemplateRows] = {}


def shared_template_rows(model: str) -> TemplateRows:
    """The rows of `model`, one instance a process that every caller shares:
    read them, never edit them (template_rows gives a copy to edit)."""
    rows = _SHARED_ROWS.get(model)
    if rows is None:
        rows = _SHARED_ROWS[model] = template_rows(model)
    return rows


def _template_rows(model: str) -> TemplateRows:
    rows = TemplateRows(model)
    t = rows.tables
    params = sorted(PARAMETER_MODELS[model], key=lambda p: p[0].encode())
    pid = {p[0]: i for i, p in enumerate(params)}
    for i, (name, public, kind, value_type, default, deps) in enumerate(params):
        t["parameters"].append({
            "id": i, "template_string_id": Str(name), "name_string_id": Str(public), "kind": kind,
            "value_type": value_type, "mutable": 1 if kind == 0 else 0,
            "default_factor_id": Factor(default) if default is not None else U32_MAX,
            "exact_expression_digest_id": Dig(digest_of(f"expression:{model}:{name}")) if kind == 1 else U32_MAX,
            "dependency_sequence_id": Seq(sorted(pid[d] for d in deps)), "prepared_parameter_id": i,
            "semantic_digest_id": Dig(semantic_digest(model, "parameter", i))})
    states = sorted(CURRENT_STATE_MODELS[model], key=lambda c: c[0].encode())
    for i, (name, particle, anti, species, orientation, statistics, color, basis, dim, shape, aux) in enumerate(states):
        t["current_states"].append({
            "id": i, "template_string_id": Str(name), "particle_id": particle, "anti_particle_id": anti,
            "species_string_id": Str(species), "orientation": orientation, "statistics": statistics,
            "color_representation": color, "basis_string_id": Str(basis),
            "tensor_ordering_sequence_id": Labels(f"{basis}:{k}" for k in range(dim)), "dimension": dim, "chirality": 0,
            "lc_color_shape_string_id": Str(shape), "auxiliary_kind_string_id": Str(aux) if aux else U32_MAX,
            "mass_parameter_id": _mass_parameter(model, name, pid), "width_parameter_id": U32_MAX,
            "semantic_digest_id": Dig(semantic_digest(model, "current-state", i))})
    bindings = []  # (template row, binding row), given ids once sorted by resolver key
    state_rows = {name: r for name, r in zip((c[0] for c in states), t["current_states"])}
    state_ids = current_state_ids(model)
    families = dict(EXTERNAL_STATES[model])
    for name, i in sorted(source_ids(model).items(), key=lambda item: item[1]):
        _, state_word, crossing, sign = name.split(":")
        state = f"cs:{state_word}"
        cs = state_rows[state]
        family = families[state]
        basis, dim = next((c[7], c[8]) for c in states if c[0] == state)
        signature = digest_of(f"signature:{model}:source-fill:{family}:{basis}")
        t["sources"].append({
            "id": i, "template_string_id": Str(name), "state_template_id": state_ids[state],
            "crossing_string_id": Str(crossing), "wavefunction_family_string_id": Str(family),
            "helicity": -1 if sign == "m" else 1, "spin_state": -1 if sign == "m" else 1,
            "flavour_flow_id": Flavour([cs["particle_id"]]), "quantum_number_flow_id": QuantumFlow([("charge", "0")]),
            **_certified_seed(cs["lc_color_shape_string_id"]),
            "lc_color_seed_proof_digest_id": Dig(digest_of(f"seed-proof:{model}:{name}")),
            "lc_color_seed_provenance_sequence_id": Labels(["origin", "generator"]),
            "wavefunction_expression_digest_id": Dig(digest_of(f"wavefunction:{model}:{name}")),
            "evaluator_binding_id": None, "mass_parameter_id": _mass_parameter(model, state, pid),
            "width_parameter_id": U32_MAX, "semantic_digest_id": Dig(semantic_digest(model, "source", i))})
        # Each source is filled by the core's own source template of its family.
        bindings.append((t["sources"][-1], {
            "resolver_key_string_id": f"bind:{name}", "prepared_kernel_id": U32_MAX,
            "contract_kind": 0, "callable_signature_digest_id": Dig(signature),
            "input_state_sequence_id": Seq([]), "output_state_template_id": state_ids[state],
            "input_layout_sequence_id": Labels(["momentum"]),
            "output_layout_sequence_id": Labels(f"{basis}:{k}" for k in range(dim)),
            "exact_expression_digest_sequence_id": Digests(
                digest_of(f"expression:{model}:source-fill:{family}:{basis}:{k}") for k in range(dim)),
            "semantic_template_sequence_id": Labels([name]), "callable_kind": 1,
            "runtime_template_string_id": Str(f"corvesta.source-fill.{family}.v1:{signature.hex()[:24]}")}))
    # One propagator per current state: the Feynman propagators on prepared
    # kernels, the identity for the auxiliary tensor.
    for k, (name, *_rest) in enumerate(states):
        basis, dim, aux = _rest[6], _rest[7], _rest[9]
        state_id = state_ids[name]
        prop_name = f"prop:{name[3:]}"
        active = aux is None
        row = {"id": None, "template_string_id": Str(prop_name), "state_template_id": state_id,
               "applies_propagator": int(active), "evaluator_binding_id": U32_MAX,
               "numerator_expression_digest_id": Dig(digest_of(f"numerator:{model}:{name}")) if active else U32_MAX,
               "denominator_expression_digest_id": Dig(digest_of(f"denominator:{model}:{name}")) if active else U32_MAX,
               "mass_parameter_id": _mass_parameter(model, name, pid), "width_parameter_id": U32_MAX,
               "gauge_string_id": Str("feynman") if active else U32_MAX, "linearity_proof_template_id": U32_MAX,
               "semantic_digest_id": None}
        t["propagators"].append(row)
        if active:
            labels = [f"{basis}:{c}" for c in range(dim)]
            bindings.append((row, {
                "resolver_key_string_id": f"bind:{prop_name}", "prepared_kernel_id": PROPAGATOR_KERNELS + k,
                "contract_kind": 2, "callable_signature_digest_id": Dig(digest_of(f"signature:{model}:{prop_name}")),
                "input_state_sequence_id": Seq([state_id]), "output_state_template_id": state_id,
                "input_layout_sequence_id": Labels(labels), "output_layout_sequence_id": Labels(labels),
                "exact_expression_digest_sequence_id": Digests(
                    digest_of(f"expression:{model}:{prop_name}:{c}") for c in range(dim)),
                "semantic_template_sequence_id": Labels([prop_name]), "callable_kind": 0,
                "runtime_template_string_id": U32_MAX}))
    _vertices(model, rows, states, state_ids, pid, bindings)
    _contact_orbits(model, rows)
    _closures_and_proofs(model, rows, states, state_ids, pid, bindings)
    t["propagators"].sort(key=lambda r: r["template_string_id"].value.encode())
    for i, row in enumerate(t["propagators"]):
        row["id"] = i
        row["semantic_digest_id"] = Dig(semantic_digest(model, "propagator", i))
    bindings.sort(key=lambda b: b[1]["resolver_key_string_id"].encode())
    for i, (owner, binding) in enumerate(bindings):
        for row in owner if isinstance(owner, list) else [owner]:
            row["evaluator_binding_id"] = i
        binding["resolver_key_string_id"] = Str(binding["resolver_key_string_id"])
        t["evaluator_bindings"].append({"id": i, **binding,
                                        "semantic_digest_id": Dig(semantic_digest(model, "evaluator-binding", i))})
    rows.extra += [Flavour(f) for f in FLAVOUR_MODELS[model]]
    rows.extra += [Couplings(c) for c in COUPLING_MODELS[model]]
    rows.extra += [QuantumFlow([("charge", "0")])]
    t["catalog_header"].append({
        "schema_version": 2, "abi_string_id": Str("pyvorantel-recurrence-template-v1"),
        "canonicalization_abi_string_id": Str("pyvorantel-canonical-json-v1"),
        "exact_scalar_abi_string_id": Str("pyvorantel-exact-complex-rational-v1")})
    return rows
