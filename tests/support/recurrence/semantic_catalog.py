"""The semantic recurrence-template catalogue as the generator writes it: a
header and thirteen tables of template rows, each row carrying its semantic
digest and the header the catalogue digest, both SHA-256 (hashlib) over the
test side's canonical dump (tests/support/canonical_json.py):

    row digest        the row without "semantic_digest"
    catalogue digest  the whole catalogue without the header's "catalog_digest"
"""

from __future__ import annotations

import copy
from types import SimpleNamespace
from typing import Any, Dict, List

from tests.support.canonical_json import canonical_sha256_hex

TEMPLATE_ABI = "pyvorantel-recurrence-template-v1"
CANONICAL_JSON_ABI = "pyvorantel-canonical-json-v1"
EXACT_SCALAR_ABI = "pyvorantel-exact-complex-rational-v1"

# (table member, record kind, identity key), in the catalogue's order.
TABLES = [
    ("parameters", "parameter", "template_id"),
    ("current_states", "current-state", "template_id"),
    ("sources", "source", "template_id"),
    ("quantum_flows", "quantum-flow", "template_id"),
    ("contact_orbit_certificates", "contact-orbit-certificate", "template_id"),
    ("contact_orbit_steps", "contact-orbit-step", "template_id"),
    ("transitions", "transition", "template_id"),
    ("propagators", "propagator", "template_id"),
    ("closures", "closure", "template_id"),
    ("color_contractions", "color-contraction", "template_id"),
    ("symmetry_proofs", "symmetry-proof", "template_id"),
    ("runtime_helicity_contracts", "runtime-helicity-contract", "template_id"),
    ("evaluator_bindings", "evaluator-binding", "resolver_key"),
]


def empty_catalog(compiled_model_digest: str, prepared_kernel_pack_digest: str) -> Dict[str, Any]:
    catalog: Dict[str, Any] = {"header": {
        "abi": TEMPLATE_ABI, "canonicalization_abi": CANONICAL_JSON_ABI, "exact_scalar_abi": EXACT_SCALAR_ABI,
        "compiled_model_digest": compiled_model_digest, "prepared_kernel_pack_digest": prepared_kernel_pack_digest,
        "catalog_digest": "0" * 64}}
    for member, _, _ in TABLES:
        catalog[member] = []
    return catalog


def row_digest(row: Dict[str, Any]) -> str:
    return canonical_sha256_hex({k: v for k, v in row.items() if k != "semantic_digest"})


def catalog_digest(catalog: Dict[str, Any]) -> str:
    unsealed = dict(catalog)
    unsealed["header"] = {k: v for k, v in catalog["header"].items() if k != "catalog_digest"}
    return canonical_sha256_hex(unsealed)


def sort_rows(catalog: Dict[str, Any]) -> None:
    """Every table in strict byte order of its identities."""
    for member, _, key in TABLES:
        catalog[member].sort(key=lambda row: row[key].encode("utf-8"))


def seal(catalog: Dict[str, Any], rows: bool = True) -> Dict[str, Any]:
    """Recomputes the row digests (unless told not to) and the catalogue digest, in place."""
    if rows:
        for member, _, _ in TABLES:
            for row in catalog[member]:
                row["semantic_digest"] = row_digest(row)
    catalog["header"]["catalog_digest"] = catalog_digest(catalog)
    return catalog


def sealed_copy(catalog: Dict[str, Any]) -> Dict[str, Any]:
    return seal(copy.deepcopy(catalog))


def rows_of(catalog: Dict[str, Any], member: str) -> List[Dict[str, Any]]:
    return catalog[member]


def read_parameter_ids(catalog: Dict[str, Any]) -> set:
    """The template ids of the parameters a value reads: a state's,
    source's or propagator's mass or width, a transition's or closure's
    coupling. A parameter that only others depend on (aEW under ee) moves
    nothing unless a derivation kernel computes them from it."""
    read = set()
    for member, rows in catalog.items():
        if member == "parameters" or not isinstance(rows, list):
            continue
        for row in rows:
            if not isinstance(row, dict):
                continue
            read.update(row[k] for k in ("mass_parameter_id", "width_parameter_id") if row.get(k) is not None)
            read.update(row.get("coupling_parameter_ids") or ())
    return read


# ----------------------------------------------------------------------
# The catalogue of a model: the templates template_input.template_rows
# writes as template-input tables, written as semantic records, and the same
# rows re-sealed with the records' digests so that both roads describe one
# catalogue.

PARAMETER_KINDS = ["external", "derived", "constant"]
VALUE_TYPES = ["real", "complex"]
ORIENTATIONS = ["particle", "antiparticle", "self-conjugate"]
STATISTICS = ["boson", "fermion"]
SEED_OPERATIONS = ["empty", "singleton"]
COMPONENT_KINDS = {0: "open-string", 1: "adjoint-segment", 2: "trace", 255: None}
COMPONENT_ROLES = ["active", "passive", "none"]
OUTPUT_FACTOR_SOURCES = ["none", "coupling-real", "coupling-imag"]
STAGES = ["partial", "final"]
WITNESS_OPERATIONS = ["concatenate-join", "concatenate-keep", "inherit-left", "inherit-right", "empty", "close"]
CONTRACT_KINDS = ["source", "vertex", "propagator", "closure", "model-parameter"]
CALLABLE_KINDS = ["prepared-kernel", "corvesta-template"]

_U32_MAX = 4294967295


def _factor(ref) -> Dict[str, str]:
    rn, rd, im, idn = ref.value if hasattr(ref, "value") else ref
    return {"real_numerator": str(rn), "real_denominator": str(rd), "imag_numerator": str(im),
            "imag_denominator": str(idn)}


def _hex(ref) -> str:
    return bytes(ref.value).hex()


def _text(ref):
    """A string reference, or None for the absent marker."""
    return None if ref == _U32_MAX else ref.value


def _pairs(flat, width):
    return [list(flat[i:i + width]) for i in range(0, len(flat), width)]


def _records(rows) -> Dict[str, List[Dict[str, Any]]]:
    """The semantic records of resolved-free template rows (values still
    references), each with an empty semantic digest."""
    t = rows.tables
    name = {table: {r["id"]: r["template_string_id"].value for r in t[table]}
            for table in ("parameters", "current_states", "sources", "quantum_flows", "contact_orbit_certificates",
                          "contact_orbit_steps", "color_contractions", "symmetry_proofs")}
    key = {r["id"]: r["resolver_key_string_id"].value for r in t["evaluator_bindings"]}

    def ref(table, i):
        return None if i == _U32_MAX else name[table][i]

    def refs(table, seq):
        return [name[table][i] for i in seq.value]

    def binding(i):
        return None if i == _U32_MAX else key[i]

    def head(kind, identity):
        return {"record_kind": kind, "semantic_digest": "", "template_id": identity}

    out: Dict[str, List[Dict[str, Any]]] = {member: [] for member, _, _ in TABLES}
    for r in t["parameters"]:
        out["parameters"].append({
            **head("parameter", r["template_string_id"].value), "name": r["name_string_id"].value,
            "parameter_kind": PARAMETER_KINDS[r["kind"]], "value_type": VALUE_TYPES[r["value_type"]],
            "mutable": bool(r["mutable"]),
            "default_value": None if r["default_factor_id"] == _U32_MAX else _factor(r["default_factor_id"]),
            "exact_expression_digest": None if r["exact_expression_digest_id"] == _U32_MAX
            else _hex(r["exact_expression_digest_id"]),
            "dependency_parameter_ids": refs("parameters", r["dependency_sequence_id"]),
            "prepared_parameter_id": None if r["prepared_parameter_id"] == _U32_MAX else r["prepared_parameter_id"]})
    for r in t["current_states"]:
        out["current_states"].append({
            **head("current-state", r["template_string_id"].value), "particle_id": r["particle_id"],
            "anti_particle_id": r["anti_particle_id"], "species_id": r["species_string_id"].value,
            "orientation": ORIENTATIONS[r["orientation"]], "statistics": STATISTICS[r["statistics"]],
            "color_representation": r["color_representation"], "basis": r["basis_string_id"].value,
            "tensor_ordering": list(r["tensor_ordering_sequence_id"].value), "dimension": r["dimension"],
            "chirality": r["chirality"], "lc_color_shape_kind": r["lc_color_shape_string_id"].value,
            "auxiliary_kind": _text(r["auxiliary_kind_string_id"]),
            "mass_parameter_id": ref("parameters", r["mass_parameter_id"]),
            "width_parameter_id": ref("parameters", r["width_parameter_id"])})
    for r in t["sources"]:
        out["sources"].append({
            **head("source", r["template_string_id"].value),
            "state_template_id": name["current_states"][r["state_template_id"]],
            "crossing": r["crossing_string_id"].value, "wavefunction_family": r["wavefunction_family_string_id"].value,
            "helicity": r["helicity"], "spin_state": r["spin_state"], "flavour_flow": list(r["flavour_flow_id"].value),
            "quantum_number_flow": [list(p) for p in r["quantum_number_flow_id"].value],
            "lc_color_seed": {
                "operation": SEED_OPERATIONS[r["lc_color_seed_operation"]],
                "output_shape_kind": r["lc_color_seed_shape_string_id"].value,
                "component_kind": COMPONENT_KINDS[r["lc_color_seed_component_kind"]],
                "component_role": COMPONENT_ROLES[r["lc_color_seed_component_role"]],
                "proof_digest": _hex(r["lc_color_seed_proof_digest_id"]),
                "provenance": _pairs(r["lc_color_seed_provenance_sequence_id"].value, 2)},
            "wavefunction_expression_digest": _hex(r["wavefunction_expression_digest_id"]),
            "evaluator_resolver_key": binding(r["evaluator_binding_id"]),
            "mass_parameter_id": ref("parameters", r["mass_parameter_id"]),
            "width_parameter_id": ref("parameters", r["width_parameter_id"])})
    for r in t["quantum_flows"]:
        out["quantum_flows"].append({
            **head("quantum-flow", r["template_string_id"].value),
            "input_state_template_ids": refs("current_states", r["input_state_sequence_id"]),
            "input_spin_states": list(r["input_spin_sequence_id"].value),
            "input_flavour_flows": [list(f) for f in r["input_flavour_sequence_id"].value],
            "input_quantum_number_flows": [[list(p) for p in f] for f in r["input_quantum_sequence_id"].value],
            "flavour_flow_operation": r["flavour_flow_operation_string_id"].value,
            "quantum_number_flow_operation": r["quantum_number_flow_operation_string_id"].value,
            "coupling_orders": [list(c) for c in r["coupling_order_set_id"].value],
            "result_state_template_id": name["current_states"][r["result_state_template_id"]],
            "result_spin_state": r["result_spin_state"],
            "result_flavour_flow": list(r["result_flavour_flow_id"].value),
            "result_quantum_number_flow": [list(p) for p in r["result_quantum_number_flow_id"].value],
            "exact_coupling": _factor(r["exact_coupling_factor_id"]), "predicate_digest": _hex(r["predicate_digest_id"])})
    for r in t["contact_orbit_certificates"]:
        out["contact_orbit_certificates"].append({
            **head("contact-orbit-certificate", r["template_string_id"].value),
            "algorithm": r["algorithm_string_id"].value, "algorithm_version": r["algorithm_version"],
            "term_id": r["term_id"], "vertex": r["vertex_string_id"].value,
            "particles": list(r["particle_string_sequence_id"].value),
            "evaluator_class": r["evaluator_class_string_id"].value,
            "physical_leg_equivalence_classes": list(r["physical_leg_equivalence_sequence_id"].value),
            "reconstruction_factor": _factor(r["reconstruction_factor_id"])})
    for r in t["contact_orbit_steps"]:
        out["contact_orbit_steps"].append({
            **head("contact-orbit-step", r["template_string_id"].value),
            "certificate_template_id": name["contact_orbit_certificates"][r["certificate_id"]],
            "stage": STAGES[r["stage"]], "result_leg": r["result_leg"],
            "left_covered_legs": list(r["left_covered_leg_sequence_id"].value),
            "right_covered_legs": list(r["right_covered_leg_sequence_id"].value),
            "source_particle_legs": list(r["source_particle_leg_sequence_id"].value),
            "reconstruction_factor": _factor(r["reconstruction_factor_id"])})
    for r in t["transitions"]:
        out["transitions"].append({
            **head("transition", r["template_string_id"].value),
            "input_state_template_ids": refs("current_states", r["input_state_sequence_id"]),
            "result_state_template_id": name["current_states"][r["result_state_template_id"]],
            "quantum_flow_template_id": name["quantum_flows"][r["quantum_flow_template_id"]],
            "evaluator_resolver_key": binding(r["evaluator_binding_id"]),
            "canonical_input_order": list(r["canonical_input_order_sequence_id"].value),
            "momentum_convention": list(r["momentum_convention_sequence_id"].value),
            "coupling_parameter_ids": refs("parameters", r["coupling_parameter_sequence_id"]),
            "coupling_orders": [list(c) for c in r["coupling_order_set_id"].value],
            "color_contraction_template_id": name["color_contractions"][r["color_contraction_template_id"]],
            "binding_coupling": _factor(r["binding_coupling_factor_id"]), "exact_factor": _factor(r["exact_factor_id"]),
            "output_factor_source": OUTPUT_FACTOR_SOURCES[r["output_factor_source"]],
            "equivalence_class": r["equivalence_class_string_id"].value,
            "input_exchange_factor": None if r["input_exchange_factor_id"] == _U32_MAX
            else _factor(r["input_exchange_factor_id"]),
            "output_projection": r["output_projection_string_id"].value,
            "contact_orbit_step_template_ids": refs("contact_orbit_steps", r["contact_orbit_step_sequence_id"]),
            # Filled with the steps' own digests once they are sealed.
            "contact_orbit_step_semantic_digests": []})
    for r in t["propagators"]:
        out["propagators"].append({
            **head("propagator", r["template_string_id"].value),
            "state_template_id": name["current_states"][r["state_template_id"]],
            "applies_propagator": bool(r["applies_propagator"]),
            "evaluator_resolver_key": binding(r["evaluator_binding_id"]),
            "numerator_expression_digest": None if r["numerator_expression_digest_id"] == _U32_MAX
            else _hex(r["numerator_expression_digest_id"]),
            "denominator_expression_digest": None if r["denominator_expression_digest_id"] == _U32_MAX
            else _hex(r["denominator_expression_digest_id"]),
            "mass_parameter_id": ref("parameters", r["mass_parameter_id"]),
            "width_parameter_id": ref("parameters", r["width_parameter_id"]),
            "gauge": _text(r["gauge_string_id"]),
            "linearity_proof_template_id": ref("symmetry_proofs", r["linearity_proof_template_id"])})
    for r in t["closures"]:
        out["closures"].append({
            **head("closure", r["template_string_id"].value),
            "input_state_template_ids": refs("current_states", r["input_state_sequence_id"]),
            "result_state_template_id": ref("current_states", r["result_state_template_id"]),
            "evaluator_resolver_key": binding(r["evaluator_binding_id"]),
            "canonical_input_order": list(r["canonical_input_order_sequence_id"].value),
            "coupling_parameter_ids": refs("parameters", r["coupling_parameter_sequence_id"]),
            "coupling_orders": [list(c) for c in r["coupling_order_set_id"].value],
            "eligible_quantum_flow_template_ids": refs("quantum_flows", r["eligible_quantum_flow_sequence_id"]),
            "color_contraction_template_id": name["color_contractions"][r["color_contraction_template_id"]],
            "binding_coupling": _factor(r["binding_coupling_factor_id"]), "exact_factor": _factor(r["exact_factor_id"]),
            "output_factor_source": OUTPUT_FACTOR_SOURCES[r["output_factor_source"]],
            "equivalence_class": r["equivalence_class_string_id"].value,
            "input_exchange_factor": None if r["input_exchange_factor_id"] == _U32_MAX
            else _factor(r["input_exchange_factor_id"]),
            "projection": r["projection_string_id"].value,
            "component_coefficients": [_factor(f) for f in r["component_coefficient_sequence_id"].value],
            "chirality_relation": r["chirality_relation_string_id"].value,
            "metric_signature": _text(r["metric_signature_string_id"])})
    for r in t["color_contractions"]:
        witnesses = []
        for w in sorted((w for w in t["lc_color_transition_witnesses"] if w["color_contraction_id"] == r["id"]),
                        key=lambda w: w["ordinal"]):
            witness = {
                "component_operation": WITNESS_OPERATIONS[w["component_operation"]],
                "exact_factor": _factor(w["exact_factor_id"]),
                "input_permutation": [[0, 1], [1, 0]][w["input_permutation"]],
                "input_shape_kinds": [w["left_shape_string_id"].value, w["right_shape_string_id"].value],
                "proof_digest": _hex(w["proof_digest_id"]),
                "provenance": _pairs(w["provenance_sequence_id"].value, 2),
                "result_component_kind": COMPONENT_KINDS[w["result_component_kind"]],
                "result_component_role": COMPONENT_ROLES[w["result_component_role"]],
                "result_shape_kind": _text(w["result_shape_string_id"]),
                "reverse_parent_mask": w["reverse_parent_mask"]}
            pairings = w["input_port_pairing_sequence_id"].value
            port_bindings = w["result_port_binding_sequence_id"].value
            # Both port lists empty: the canonical form omits both.
            if pairings or port_bindings:
                witness["input_port_pairings"] = [_pairs(p, 2) for p in _pairs(pairings, 4)]
                witness["result_port_bindings"] = _pairs(port_bindings, 2)
            witnesses.append(witness)
        terms = [[n["exponent"], _factor(n["factor_id"])] for n in t["color_nc_terms"]
                 if n["color_contraction_id"] == r["id"]]
        out["color_contractions"].append({
            **head("color-contraction", r["template_string_id"].value), "rule_kind": r["rule_kind_string_id"].value,
            "input_representations": list(r["input_representation_sequence_id"].value),
            "output_representation": r["output_representation"] if r["has_output_representation"] else None,
            "ordered_open_string_arity": r["ordered_open_string_arity"],
            "exact_coefficient": _factor(r["exact_coefficient_factor_id"]), "nc_polynomial": terms,
            "expression_digest": _hex(r["expression_digest_id"]), "transition_witnesses": witnesses})
    for r in t["symmetry_proofs"]:
        out["symmetry_proofs"].append({
            **head("symmetry-proof", r["template_string_id"].value),
            "proof_algorithm": r["proof_algorithm_string_id"].value,
            "subject_template_ids": list(r["subject_template_sequence_id"].value),
            "input_permutation": list(r["input_permutation_sequence_id"].value),
            "exact_phase": _factor(r["exact_phase_factor_id"]),
            "expression_digests": [bytes(d).hex() for d in r["expression_digest_sequence_id"].value],
            "witness_digest": _hex(r["witness_digest_id"])})
    for r in t["runtime_helicity_contracts"]:
        variants = []
        for v in t["runtime_helicity_variants"][r["variant_offset"]:r["variant_offset"] + r["variant_count"]]:
            embeddings = t["runtime_helicity_embeddings"][v["embedding_offset"]:v["embedding_offset"] + v["embedding_count"]]
            projections = t["runtime_helicity_projections"][v["projection_offset"]:v["projection_offset"] + v["projection_count"]]
            variants.append({
                "source_template_id": name["sources"][v["source_template_id"]],
                "source_state_template_id": name["current_states"][v["source_state_template_id"]],
                "embedding_source_components": [None if e["source_component"] == _U32_MAX else e["source_component"]
                                                for e in sorted(embeddings, key=lambda e: e["full_component"])],
                "embedding_factors": [_factor(e["factor_id"]) for e in sorted(embeddings, key=lambda e: e["full_component"])],
                "projection_full_components": [p["full_component"]
                                               for p in sorted(projections, key=lambda p: p["source_component"])],
                "proof_digest": _hex(v["proof_digest_id"])})
        out["runtime_helicity_contracts"].append({
            **head("runtime-helicity-contract", r["template_string_id"].value),
            "full_state_template_id": name["current_states"][r["full_state_template_id"]], "variants": variants,
            "proof_algorithm": r["proof_algorithm_string_id"].value, "proof_digest": _hex(r["proof_digest_id"])})
    for r in t["evaluator_bindings"]:
        out["evaluator_bindings"].append({
            "record_kind": "evaluator-binding", "semantic_digest": "", "resolver_key": r["resolver_key_string_id"].value,
            "prepared_kernel_id": None if r["prepared_kernel_id"] == _U32_MAX else r["prepared_kernel_id"],
            "contract_kind": CONTRACT_KINDS[r["contract_kind"]],
            "callable_signature": _hex(r["callable_signature_digest_id"]),
            "input_state_template_ids": refs("current_states", r["input_state_sequence_id"]),
            "output_state_template_id": ref("current_states", r["output_state_template_id"]),
            "input_layout": list(r["input_layout_sequence_id"].value),
            "output_layout": list(r["output_layout_sequence_id"].value),
            "exact_expression_digests": [bytes(d).hex() for d in r["exact_expression_digest_sequence_id"].value],
            "semantic_template_ids": list(r["semantic_template_sequence_id"].value),
            "callable_kind": CALLABLE_KINDS[r["callable_kind"]],
            "runtime_template": _text(r["runtime_template_string_id"])})
    return out


def _factor_texts(f) -> List[str]:
    return [f["real_numerator"], f["real_denominator"], f["imag_numerator"], f["imag_denominator"]]


def catalog_strings(catalog: Dict[str, Any]) -> List[str]:
    """The texts the conversion gathers into the template input's string
    catalogue, field by field as the catalogue's records define them: the
    input ABI and the header's three ABIs, named texts of every record, and
    the four decimal texts of every exact factor."""
    h = catalog["header"]
    found = {"pyvorantel-recurrence-template-input-v1", h["abi"], h["canonicalization_abi"], h["exact_scalar_abi"]}

    def add(*texts):
        found.update(t for t in texts if t is not None)

    def pair_texts(pairs):
        for a, b in pairs:
            add(a, b)

    for r in catalog["parameters"]:
        add(r["template_id"], r["name"], *r["dependency_parameter_ids"])
    for r in catalog["current_states"]:
        add(r["template_id"], r["species_id"], r["basis"], r["lc_color_shape_kind"], *r["tensor_ordering"],
            r.get("auxiliary_kind"), r.get("mass_parameter_id"), r.get("width_parameter_id"))
    for r in catalog["sources"]:
        seed = r["lc_color_seed"]
        add(r["template_id"], r["crossing"], r["wavefunction_family"], r["evaluator_resolver_key"],
            seed["output_shape_kind"])
        pair_texts(seed["provenance"])
        pair_texts(r["quantum_number_flow"])
    for r in catalog["quantum_flows"]:
        add(r["template_id"], r["flavour_flow_operation"], r["quantum_number_flow_operation"])
        for flow in r["input_quantum_number_flows"]:
            pair_texts(flow)
        pair_texts(r["result_quantum_number_flow"])
        add(*(c[0] for c in r["coupling_orders"]))
    for r in catalog["contact_orbit_certificates"]:
        add(r["template_id"], r["algorithm"], r["vertex"], r["evaluator_class"], *r["particles"])
    for r in catalog["contact_orbit_steps"]:
        add(r["template_id"], r["certificate_template_id"], r["stage"])
    for r in catalog["transitions"]:
        add(r["template_id"], r["evaluator_resolver_key"], r["output_factor_source"], r["equivalence_class"],
            r["output_projection"], *r["momentum_convention"], *(c[0] for c in r["coupling_orders"]))
    for r in catalog["propagators"]:
        add(r["template_id"], r.get("evaluator_resolver_key"), r.get("gauge"))
    for r in catalog["closures"]:
        add(r["template_id"], r["evaluator_resolver_key"], r["output_factor_source"], r["equivalence_class"],
            r["projection"], r["chirality_relation"], *(c[0] for c in r["coupling_orders"]), r.get("metric_signature"))
    for r in catalog["color_contractions"]:
        add(r["template_id"], r["rule_kind"])
        for w in r["transition_witnesses"]:
            add(*w["input_shape_kinds"], w.get("result_shape_kind"))
            pair_texts(w["provenance"])
    for r in catalog["symmetry_proofs"]:
        add(r["template_id"], r["proof_algorithm"], *r["subject_template_ids"])
    for r in catalog["runtime_helicity_contracts"]:
        add(r["template_id"], r["full_state_template_id"], r["proof_algorithm"])
        for v in r["variants"]:
            add(v["source_template_id"], v["source_state_template_id"])
    for r in catalog["evaluator_bindings"]:
        add(r["resolver_key"], *r["input_layout"], *r["output_layout"], *r["semantic_template_ids"],
            r.get("runtime_template"))
    for f in _exact_factors(catalog):
        add(*_factor_texts(f))
    return sorted(found, key=lambda s: s.encode("utf-8"))


def _exact_factors(catalog: Dict[str, Any]):
    for r in catalog["parameters"]:
        if r.get("default_value") is not None:
            yield r["default_value"]
    for r in catalog["transitions"]:
        yield r["binding_coupling"]
        yield r["exact_factor"]
        if r.get("input_exchange_factor") is not None:
            yield r["input_exchange_factor"]
    for table in ("contact_orbit_certificates", "contact_orbit_steps"):
        for r in catalog[table]:
            yield r["reconstruction_factor"]
    for r in catalog["quantum_flows"]:
        yield r["exact_coupling"]
    for r in catalog["closures"]:
        yield r["binding_coupling"]
        yield r["exact_factor"]
        if r.get("input_exchange_factor") is not None:
            yield r["input_exchange_factor"]
        yield from r["component_coefficients"]
    for r in catalog["color_contractions"]:
        yield r["exact_coefficient"]
        yield from (term[1] for term in r["nc_polynomial"])
        yield from (w["exact_factor"] for w in r["transition_witnesses"])
    for r in catalog["symmetry_proofs"]:
        yield r["exact_phase"]
    for r in catalog["runtime_helicity_contracts"]:
        for v in r["variants"]:
            yield from v["embedding_factors"]


def model_catalog(model: str, runtime_helicity: bool = False):
    """The sealed semantic catalogue of a model (`catalog`) and the model's
    template rows (`rows`, template_input.TemplateRows) re-sealed with the
    catalogue's digests: each row's semantic digest is its record's, the
    catalogue digest the catalogue's, the string catalogue also holds the
    texts the records carry beyond the rows (an output-factor source word,
    say), and the catalogue values that no template names are dropped, since
    a semantic catalogue cannot carry them. Both describe one template
    catalogue; `rows.build()` writes it as template-input tables."""
    from . import template_input as ti

    rows = ti.template_rows(model).copy()
    if runtime_helicity:
        ti.runtime_helicity_contracts(rows)
    catalog = empty_catalog(rows.compiled_model_digest.hex(), rows.prepared_kernel_pack_digest.hex())
    catalog.update(_records(rows))
    step_digests = [row_digest(r) for r in catalog["contact_orbit_steps"]]
    step_index = {r["template_id"]: i for i, r in enumerate(catalog["contact_orbit_steps"])}
    for r in catalog["transitions"]:
        r["contact_orbit_step_semantic_digests"] = [step_digests[step_index[s]]
                                                    for s in r["contact_orbit_step_template_ids"]]
    seal(catalog)
    for member, _, _ in TABLES:
        for row, record in zip(rows.tables[member], catalog[member]):
            row["semantic_digest_id"] = ti.Dig(bytes.fromhex(record["semantic_digest"]))
    for row, record in zip(rows.tables["transitions"], catalog["transitions"]):
        row["contact_orbit_step_semantic_digest_sequence_id"] = ti.Digests(
            bytes.fromhex(d) for d in record["contact_orbit_step_semantic_digests"])
    rows.catalog_digest = bytes.fromhex(catalog["header"]["catalog_digest"])
    rows.extra = [ti.Str(s) for s in catalog_strings(catalog)]
    return SimpleNamespace(catalog=catalog, rows=rows)


def scaled_catalog(catalog: Dict[str, Any], copies: int) -> Dict[str, Any]:
    """`copies` disjoint copies of a catalogue in one: copy k > 0 has every
    text that is an identity of some table (and so every reference to it)
    suffixed with "~k"; rows sorted again and every digest recomputed."""
    identities = {r[key] for member, _, key in TABLES for r in catalog[member]}
    out = copy.deepcopy(catalog)

    def renamed(value, suffix):
        if isinstance(value, str):
            return value + suffix if value in identities else value
        if isinstance(value, list):
            return [renamed(v, suffix) for v in value]
        if isinstance(value, dict):
            return {k: (v if k in ("record_kind", "semantic_digest") else renamed(v, suffix)) for k, v in value.items()}
        return value

    for k in range(1, copies):
        for member, _, _ in TABLES:
            out[member].extend(renamed(r, f"~{k}") for r in catalog[member])
    sort_rows(out)
    step_digests = {}
    for r in out["contact_orbit_steps"]:
        step_digests[r["template_id"]] = row_digest(r)
    for r in out["transitions"]:
        r["contact_orbit_step_semantic_digests"] = [step_digests[s] for s in r["contact_orbit_step_template_ids"]]
    return seal(out)


def main(argv) -> int:
    """Writes, for QED and QCD, MODEL.semantic.json (the sealed catalogue)
    and MODEL.semantic_template.bin (its rows as a template stream, see
    write_fixtures), the same for QCD with its runtime-helicity contracts
    (qcd_helicity) and for phi4 (its contact orbit), and
    qcd_x10.semantic.json (ten copies of QCD's).

        python -m tests.support.recurrence.semantic_catalog OUTPUT_DIR
    """
    import json
    from pathlib import Path

    from .write_fixtures import template_stream

    out = Path(argv[1])
    out.mkdir(parents=True, exist_ok=True)
    for model, name, helicity in (("qed", "qed", False), ("qcd", "qcd", False), ("qcd", "qcd_helicity", True),
                                  ("phi4", "phi4", False)):
        made = model_catalog(model, runtime_helicity=helicity)
        model = name
        (out / f"{model}.semantic.json").write_text(json.dumps(made.catalog, indent=1, ensure_ascii=False),
                                                    encoding="utf-8")
        (out / f"{model}.semantic_template.bin").write_bytes(template_stream(made.rows.build()))
    (out / "qcd_x10.semantic.json").write_text(json.dumps(scaled_catalog(model_catalog("qcd").catalog, 10)),
                                               encoding="utf-8")
    return 0


if __name__ == "__main__":
    import sys

    sys.exit(main(sys.argv))
