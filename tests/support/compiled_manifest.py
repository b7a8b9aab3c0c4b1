"""Compiled-lane execution manifests ("pyvorantel-runtime-execution", schema 3)
for tests: the fully resident generic DAG of e+ e- > mu+ mu- by photon
exchange, written to the rules the generic-DAG validation checks.

The plan (legs 1 e+, 2 e-, 3 mu+, 4 mu-, massless):
  - 8 sources: every leg in both helicities (source 2*(leg-1) + (h > 0)),
    Dirac spinors of 4 complex components; incoming legs carry the crossing
    that negates their momentum;
  - stage 1: the 4 photon currents J12 of the electron line, one per
    helicity pair, propagated in Feynman gauge;
  - stage 2: the 8 amputated muon currents J123 = J12 x leg 3;
  - amplitude stage: 16 direct contractions J123 . leg 4, each its own
    coherent group.
Each stage evaluator is a chunked evaluator with one native compiled
leaf per interaction (`{function}_complexf64`), each leaf reading its own
strictly increasing block of the global input vector (value components,
then four momentum components per momentum slot, then the model
parameter), its outputs tiling the stage outputs exactly.

`ee_mumu_execution()` returns the manifest as a dict written in the
declaration order of every record, so `plan_positional_form` gives the
array form of the same manifest.
"""
from __future__ import annotations

import copy
import math
from typing import Any, Dict, List

from tests.support.artifact_builder import (PLAN_RAW_MEMBERS, _identity_crossing, _slot_ref, _value_ref,
                                           plan_positional_form)

ALPHA = 1.0 / 132.507
E_CHARGE = math.sqrt(4.0 * math.pi * ALPHA)
PROCESS = "e+ e- > mu+ mu-"
PROCESS_KEY = "ee_mumu"
PDGS = [-11, 11, -13, 13]
ROLES = ["initial", "initial", "final", "final"]
HELICITIES = (-1, 1)
DIM = 4  # Dirac spinors and photon currents both have four components
CENSUS_ABI = "pyvorantel-fully-resident-materialization-census-v1"
CENSUS_BASIS = "immutable-fully-resident-compiled-dag"
NATIVE_CAPABILITY = "symbolica.compiled-cpp.complex-f64.v1"

# Particle identities by outgoing PDG code.
_SPECIES = {11: ("e-", "e+", "electron"), 13: ("mu-", "mu+", "muon")}


def identity(pdg: int) -> Dict[str, Any]:
    """The typed identity of the particle with outgoing PDG code `pdg`."""
    if pdg == 22:
        return {"canonical_id": "a", "species_id": "photon", "anti_canonical_id": "a", "display_name": "A",
                "anti_display_name": "A", "pdg_label": 22, "anti_pdg_label": 22, "orientation": "self-conjugate",
                "self_conjugate": True}
    particle, anti, species = _SPECIES[abs(pdg)]
    if pdg < 0:
        particle, anti = anti, particle
    return {"canonical_id": particle, "species_id": species, "anti_canonical_id": anti, "display_name": particle,
            "anti_display_name": anti, "pdg_label": pdg, "anti_pdg_label": -pdg,
            "orientation": "particle" if pdg > 0 else "antiparticle", "self_conjugate": False}


def negate_crossing() -> Dict[str, Any]:
    return dict(_identity_crossing(), momentum_transform="negate-four-momentum")


def _outgoing_pdg(leg: int) -> int:
    return -PDGS[leg] if ROLES[leg] == "initial" else PDGS[leg]


def _propagator(pdg: int, kind: str) -> Dict[str, Any]:
    source = kind == "identity"
    vector = kind == "vector"
    return {"identity": identity(pdg), "particle_id": pdg, "chirality": 0, "kind": kind, "backend": "builtin",
            "basis": "vector" if vector else "dirac", "applies_propagator": not source,
            "kernel": {"identity": "external_source", "vector": "vector_feynman_propagator"}.get(kind, "dirac_propagator"),
            "full_tensor_network_ready": True, "mass_class": "not-applicable" if source else "massless",
            "gauge": "feynman" if vector else None, "numerator": None if source else "-i*g",
            "denominator": None if source else "p^2", "mass_parameter": None, "width_parameter": None,
            "custom_source": None, "auxiliary_policy": "external-source" if source else None,
            "goldstone_policy": "not-applicable", "description": f"{kind} propagator"}


class _Plan:
    """Currents and value slots in order; component ranges tile both storages."""

    def __init__(self) -> None:
        self.currents: List[Dict[str, Any]] = []
        self.values: List[Dict[str, Any]] = []

    def current(self, *, source: bool, pdg: int, mask: int, labels: List[int], spin: Any) -> int:
        cid = len(self.currents)
        start = cid * DIM
        self.currents.append({
            "current_id": cid, "component_start": start, "component_stop": start + DIM, "dimension": DIM,
            "is_source": source, "particle_id": pdg, "external_mask": mask, "external_labels": labels,
            "helicity_ancestry": hex(1 << cid), "chirality": 0, "spin_state": spin, "flavour_flow": [pdg],
            "color_state": {"singlet": True}, "momentum_mask": mask, "auxiliary_kind": None})
        return cid

    def value(self, cid: int, variant: str, kind: str) -> int:
        c = self.currents[cid]
        vid = len(self.values)
        start = vid * DIM
        self.values.append({
            "value_slot_id": vid, "current_id": cid, "variant": variant, "component_start": start,
            "component_stop": start + DIM, "dimension": DIM, "current_component_start": c["component_start"],
            "current_component_stop": c["component_stop"], "is_source": c["is_source"],
            "applies_propagator": variant == "propagated", "particle_id": c["particle_id"],
            "external_mask": c["external_mask"], "external_labels": list(c["external_labels"]),
            "momentum_mask": c["momentum_mask"], "chirality": 0, "propagator": _propagator(c["particle_id"], kind)})
        return vid

    def slot_ref(self, cid: int) -> Dict[str, Any]:
        return _slot_ref(cid, self.currents[cid]["component_start"], DIM)

    def value_ref(self, vid: int) -> Dict[str, Any]:
        v = self.values[vid]
        return _value_ref(vid, v["current_id"], v["variant"], v["component_start"], DIM)


def _lowering(kernel: str) -> Dict[str, Any]:
    return {"kind": 1, "backend": "tensor-network", "tensor_names": ["gamma"], "expression_head": "ffv",
            "full_tensor_network_ready": True, "description": "fermion-fermion-vector vertex", "kernel": kernel,
            "input_roles": ["left", "right"], "output_role": "result", "coupling_mode": "multiply"}


def _leaf(function: str, inputs: int, outputs: int) -> Dict[str, Any]:
    return {"kind": "compiled-complex-evaluator", "runtime_capability": NATIVE_CAPABILITY, "function_name": function,
            "input_len": inputs, "output_len": outputs, "library_path": "kernels/ee_mumu.so",
            "evaluator_state_path": None, "number_type": "complex", "native_direct_application": None}


def _chunked(leaves: List[Dict[str, Any]], input_len: int, maps: List[List[int]]) -> Dict[str, Any]:
    return {"kind": "chunked-symbolica-evaluator", "required_runtime_capabilities": [NATIVE_CAPABILITY],
            "input_len": input_len, "chunk_input_indices": maps, "chunks": leaves}


def ee_mumu_execution() -> Dict[str, Any]:
    """The golden compiled-lane manifest of e+ e- > mu+ mu-."""
    plan = _Plan()
    legs = range(4)
    sources = {}  # (leg, helicity) -> current id
    for leg in legs:
        for h in HELICITIES:
            sources[(leg, h)] = plan.current(source=True, pdg=_outgoing_pdg(leg), mask=1 << leg, labels=[leg + 1],
                                             spin=h)
    for cid in range(len(plan.currents)):
        plan.value(cid, "source", "identity")
    photons = {}
    for h1 in HELICITIES:
        for h2 in HELICITIES:
            photons[(h1, h2)] = plan.current(source=False, pdg=22, mask=3, labels=[1, 2], spin=[h1, h2])
    photon_value = {key: plan.value(cid, "propagated", "vector") for key, cid in photons.items()}
    muons = {}
    for key in photons:
        for h3 in HELICITIES:
            muons[key + (h3,)] = plan.current(source=False, pdg=-13, mask=7, labels=[1, 2, 3], spin=list(key) + [h3])
    muon_value = {key: plan.value(cid, "unpropagated", "dirac-fermion") for key, cid in muons.items()}

    # Momentum slots: the four legs, then p1 + p2 and p1 + p2 + p3.
    slot_masks = [(1, [1]), (2, [2]), (4, [3]), (8, [4]), (3, [1, 2]), (7, [1, 2, 3])]
    momentum_slots = [{"momentum_slot_id": i, "momentum_mask": mask, "external_labels": labels,
                       "component_start": 4 * i, "component_stop": 4 * i + 4, "real_valued": True}
                      for i, (mask, labels) in enumerate(slot_masks)]
    value_components = len(plan.values) * DIM
    source_components = len(sources) * DIM
    momentum_parameters = 4 * len(momentum_slots)
    model_parameters = [{"name": "EE", "kind": "coupling_component", "parameter_index": 0, "default": E_CHARGE,
                         "pdg": None, "runtime_name": None, "complex_component": None}]
    flattened = source_components + momentum_parameters + len(model_parameters)
    layout = {"source_component_parameter_count": source_components, "momentum_parameter_count": momentum_parameters,
              "model_parameter_count": len(model_parameters), "parameter_count_if_flattened": flattened,
              "value_component_count": value_components, "source_components_complex": True,
              "momentum_components_real": True, "real_valued_inputs": list(range(source_components, flattened))}
    total = value_components + momentum_parameters + len(model_parameters)

    def value_inputs(vid: int) -> List[int]:
        start = plan.values[vid]["component_start"]
        return list(range(start, start + DIM))

    def momentum_inputs(slot: int) -> List[int]:
        return list(range(value_components + 4 * slot, value_components + 4 * slot + 4))

    coupling_input = value_components + momentum_parameters

    source_records = []
    parameter = 0
    for (leg, h), cid in sources.items():
        pdg = _outgoing_pdg(leg)
        crossing = negate_crossing() if ROLES[leg] == "initial" else _identity_crossing()
        source_ir = {"identity": identity(pdg), "statistics": "fermion", "wavefunction_family": "fermion",
                     "component_dimension": DIM,
                     "states": [{"helicity": s, "chirality": 0, "spin_state": s} for s in HELICITIES],
                     "crossing": crossing, "basis": "dirac", "mass_parameter": None, "width_parameter": None}
        source_records.append({
            "source_id": cid, "current_id": cid, "current_component_start": plan.currents[cid]["component_start"],
            "current_component_stop": plan.currents[cid]["component_stop"], "value_slot": plan.value_ref(cid),
            "source_parameter_start": parameter, "source_parameter_stop": parameter + DIM, "leg_label": leg + 1,
            "input_momentum_slot": leg, "side": ROLES[leg],
            "crossing": "negate-incoming-momentum" if ROLES[leg] == "initial" else "identity",
            "physical_pdg": PDGS[leg], "outgoing_pdg": pdg, "particle_id": pdg, "anti_particle_id": -pdg,
            "source_kind": "external-wavefunction", "wavefunction_kind": "fermion",
            "source_orientation": identity(pdg)["orientation"], "source_basis": "dirac", "source_ir": source_ir,
            "applied_crossing": copy.deepcopy(crossing), "source_helicity": h, "chirality": 0, "spin_state": h,
            "dimension": DIM, "helicity_ancestry": hex(1 << cid), "color_state": {"singlet": True}})
        parameter += DIM

    def interaction(iid: int, left: int, right: int, result: int, left_value: int, right_value: int,
                    result_value: int, slots: List[int], propagated: bool, kernel: str) -> Dict[str, Any]:
        return {"interaction_id": iid, "vertex_kind": 1,
                "vertex_particles": [plan.currents[left]["particle_id"], plan.currents[right]["particle_id"],
                                     plan.currents[result]["particle_id"]],
                "left_current_id": left, "right_current_id": right, "result_current_id": result,
                "left_slot": plan.slot_ref(left), "right_slot": plan.slot_ref(right),
                "result_slot": plan.slot_ref(result), "left_value_slot": plan.value_ref(left_value),
                "right_value_slot": plan.value_ref(right_value), "result_value_slots": [plan.value_ref(result_value)],
                "result_requires_propagated_value": propagated, "result_requires_unpropagated_value": not propagated,
                "momentum_slots": {"left": slots[0], "right": slots[1], "result": slots[2]},
                "coupling": [0.0, -E_CHARGE], "color_weight": [1.0, 0.0], "accumulation": "sum-into-result-current",
                "lowering": _lowering(kernel), "full_tensor_network_ready": True}

    stage1, stage2 = [], []
    leaves1, maps1, leaves2, maps2 = [], [], [], []
    out_slots1, out_slots2 = [], []
    for (h1, h2), cid in photons.items():
        left, right = sources[(0, h1)], sources[(1, h2)]
        k = len(stage1)
        stage1.append(interaction(k, left, right, cid, left, right, photon_value[(h1, h2)], [0, 1, 4], True,
                                  "photon_current"))
        leaves1.append(_leaf(f"ee_photon_{k}", 2 * DIM + 8 + 1, DIM))
        maps1.append(value_inputs(left) + value_inputs(right) + momentum_inputs(0) + momentum_inputs(1)
                     + [coupling_input])
        vid = photon_value[(h1, h2)]
        out_slots1.append({"value_slot_id": vid, "current_id": cid, "variant": "propagated",
                           "component_start": plan.values[vid]["component_start"],
                           "component_stop": plan.values[vid]["component_stop"], "output_start": k * DIM,
                           "output_stop": (k + 1) * DIM, "color_selector_domain_ids": []})
    for key, cid in muons.items():
        photon, source = photons[key[:2]], sources[(2, key[2])]
        k = len(stage2)
        pv = photon_value[key[:2]]
        stage2.append(interaction(len(stage1) + k, photon, source, cid, pv, source, muon_value[key], [4, 2, 5],
                                  False, "muon_current"))
        leaves2.append(_leaf(f"ee_muon_{k}", 2 * DIM + 8 + 1, DIM))
        # Ascending: the source's components come before the photon's.
        maps2.append(value_inputs(source) + value_inputs(pv) + momentum_inputs(2) + momentum_inputs(4)
                     + [coupling_input])
        vid = muon_value[key]
        out_slots2.append({"value_slot_id": vid, "current_id": cid, "variant": "unpropagated",
                           "component_start": plan.values[vid]["component_start"],
                           "component_stop": plan.values[vid]["component_stop"], "output_start": k * DIM,
                           "output_stop": (k + 1) * DIM, "color_selector_domain_ids": []})

    contraction = {"name": "spinor-product", "left_basis": "dirac", "right_basis": "dirac",
                   "coefficients": [[1.0, 0.0]] * DIM, "chirality_relation": "any", "metric_signature": None}
    roots, leaves3, maps3, out_slots3 = [], [], [], []
    for key, cid in muons.items():
        for h4 in HELICITIES:
            i = len(roots)
            source = sources[(3, h4)]
            roots.append({"output_index": i, "root_id": i, "kind": "direct-contraction", "left_current_id": cid,
                          "right_current_id": source, "left_slot": plan.slot_ref(cid),
                          "right_slot": plan.slot_ref(source), "left_value_slot": plan.value_ref(muon_value[key]),
                          "right_value_slot": plan.value_ref(source), "vertex_kind": None, "vertex_particles": None,
                          "coupling": [1.0, 0.0], "color_weight": [1.0, 0.0], "color_sector_id": None,
                          "contraction": "spinor-product", "contraction_ir": copy.deepcopy(contraction),
                          "coherent_group_id": i, "helicity_weight": 1.0, "all_sector_weight": None})
            leaves3.append(_leaf(f"ee_root_{i}", 2 * DIM, 1))
            maps3.append(value_inputs(source) + value_inputs(muon_value[key]))
            out_slots3.append({"value_slot_id": -1, "current_id": -1, "variant": "amplitude-root",
                               "component_start": i, "component_stop": i + 1, "output_start": i, "output_stop": i + 1,
                               "color_selector_domain_ids": []})

    def stage_record(index: int, subset: int, inputs: List[int], outputs: List[int], in_values: List[int],
                     out_values: List[int], interactions: List[Dict[str, Any]]) -> Dict[str, Any]:
        return {"stage_index": index, "stage_kind": "current-combine", "subset_size": subset,
                "input_current_ids": inputs, "output_current_ids": outputs, "input_value_slot_ids": in_values,
                "output_value_slot_ids": out_values, "interaction_count": len(interactions),
                "interactions_compacted": False, "interaction_ids": [], "interactions": interactions}

    leg12 = [sources[(leg, h)] for leg in (0, 1) for h in HELICITIES]
    leg3 = [sources[(2, h)] for h in HELICITIES]
    stages = [
        stage_record(1, 2, leg12, list(photons.values()), leg12, list(photon_value.values()), stage1),
        stage_record(2, 3, list(photons.values()) + leg3, list(muons.values()), list(photon_value.values()) + leg3,
                     list(muon_value.values()), stage2),
    ]

    def evaluator(index: int, kind: str, subset: Any, label: str, out_slots: List[Dict[str, Any]], length: int,
                  in_values: List[int], out_values: List[int], interaction_ids: List[int],
                  leaves: List[Dict[str, Any]], maps: List[List[int]]) -> Dict[str, Any]:
        return {"stage_index": index, "stage_kind": kind, "subset_size": subset, "evaluator_label": label,
                "parameter_layout": "global-value-momentum", "output_length": length, "output_slots": out_slots,
                "input_value_slot_ids": in_values, "output_value_slot_ids": out_values,
                "interaction_ids": interaction_ids, "input_components": [], "parameter_count": total,
                "value_parameter_count": value_components, "momentum_parameter_count": momentum_parameters,
                "model_parameter_count": len(model_parameters),
                "real_valued_inputs": list(range(value_components, total)), "expression_ready": True, "blockers": [],
                "evaluator": _chunked(leaves, total, maps), "compiled_plane_arena": None}

    stage_evaluators = {
        "kind": "generic-dag-stage-evaluator-artifacts", "required_runtime_capabilities": [NATIVE_CAPABILITY],
        "runtime_available": True, "runtime_unavailable_message": None, "parameter_count": total,
        "value_parameter_count": value_components, "momentum_parameter_count": momentum_parameters,
        "model_parameter_count": len(model_parameters), "real_valued_inputs": list(range(value_components, total)),
        "parameter_layout": "global-value-momentum", "stage_count": len(stages) + 1,
        "stages": [
            evaluator(1, "current-combine", 2, "ee_mumu.stage1", out_slots1, len(out_slots1) * DIM,
                      stages[0]["input_value_slot_ids"], stages[0]["output_value_slot_ids"],
                      [x["interaction_id"] for x in stage1], leaves1, maps1),
            evaluator(2, "current-combine", 3, "ee_mumu.stage2", out_slots2, len(out_slots2) * DIM,
                      stages[1]["input_value_slot_ids"], stages[1]["output_value_slot_ids"],
                      [x["interaction_id"] for x in stage2], leaves2, maps2),
        ],
        "amplitude_stage": evaluator(0, "amplitude-roots", None, "ee_mumu.amplitudes", out_slots3, len(roots),
                                     [], [], [], leaves3, maps3),
    }
    amplitude_stage = {"stage_kind": "amplitude-roots", "output_count": len(roots), "color_contraction": None,
                       "color_topology_replay": None, "roots": roots}
    interactions = len(stage1) + len(stage2)
    summary = {"current_count": len(plan.currents), "source_count": len(sources), "interaction_count": interactions,
               "interaction_evaluation_count": interactions, "amplitude_root_count": len(roots), "truncated": False}
    census_counts = {k: summary[k] for k in sorted(summary) if k != "truncated"}
    runtime_schema = {
        "schema_version": 3, "kind": "pyvorantel-runtime-execution-plan", "process_key": PROCESS_KEY,
        "process": PROCESS,
        "external_particles": [{"label": leg + 1, "index": leg, "pdg": PDGS[leg], "outgoing_pdg": _outgoing_pdg(leg),
                                "role": ROLES[leg], "momentum_slot": leg} for leg in legs],
        "model": {"particles": [{"pdg": 11, "mass": 0.0, "mass_parameter": None},
                                {"pdg": 13, "mass": 0.0, "mass_parameter": None},
                                {"pdg": 22, "mass": 0.0, "mass_parameter": None}]},
        "model_parameters": model_parameters,
        "normalization": {"color_factor": 1.0, "global_coupling_factor": 1.0, "average_factor": 0.25,
                          "identical_factor": 1.0, "qcd_coupling_power": 0, "electroweak_coupling_power": 4},
        "parameter_layout": layout,
        "current_storage": {"component_count": len(plan.currents) * DIM, "number_type": "complex",
                            "metadata_compacted": False, "current_slots": plan.currents},
        "value_storage": {"component_count": value_components, "number_type": "complex",
                          "metadata_compacted": False, "value_slots": plan.values},
        "source_fill": {"source_count": len(source_records), "sources": source_records},
        "momentum_slots": momentum_slots,
        "stages": stages,
        "amplitude_stage": amplitude_stage,
        "helicity_recurrence": None,
    }
    compiled = {"kind": "generic-dag-stage-blueprint", "runtime_available": True,
                "runtime_unavailable_message": None, "lc_topology_replay": None, "color_topology_replay": None,
                "helicity_recurrence": None, "model_parameter_evaluator": None,
                "stage_evaluators": stage_evaluators, "momentum_slot_ids": list(range(len(momentum_slots)))}
    return {
        "schema_version": 3, "kind": "pyvorantel-runtime-execution",
        "required_runtime_capabilities": [NATIVE_CAPABILITY], "process": PROCESS, "key": PROCESS_KEY,
        "color_accuracy": "full", "external_pdg_order": list(PDGS), "compiled": compiled, "dag_summary": summary,
        "materialization_census": {"abi": CENSUS_ABI, "basis": CENSUS_BASIS, "final": dict(census_counts),
                                   "peak": dict(census_counts), "final_equals_peak": True},
        "runtime_schema": runtime_schema, "color_contraction_payload": None, "physics_reduction": None,
        "helicity_sum_execution": None, "helicity_selector_executions": [], "color_selector_executions": [],
    }


# The census counts are free-key maps: they keep their object form.
MANIFEST_RAW_MEMBERS = PLAN_RAW_MEMBERS | {"final", "peak"}


def positional_form(manifest: Dict[str, Any]) -> Any:
    """The array form of a whole manifest written in declaration order."""
    return plan_positional_form(manifest, raw_members=MANIFEST_RAW_MEMBERS)


def _main() -> None:
    """`python3 -m tests.support.compiled_manifest [ee_mumu] [positional|kernels]`
    prints the manifest on one line, or the C source of its kernels."""
    import json
    import sys
    if "kernels" in sys.argv[1:]:
        sys.stdout.write(ee_mumu_kernels_c_source())
        return
    manifest = ee_mumu_execution()
    if "positional" in sys.argv[1:]:
        manifest = positional_form(manifest)
    print(json.dumps(manifest))


def helicity_recurrence(materialized: bool = False) -> Dict[str, Any]:
    """A helicity recurrence record of sound shape (one complete selector
    domain, one source class of one member, one residual root), with a
    materialisation when asked; for the readers and the nesting rules."""
    proof = {"status": "proven", "algorithm": "canonical-source-transition-dependency-shape-v1",
             "digest": "0" * 64, "transition_contract_ids": ["t:a", "t:b"]}
    record = {
        "kind": "pyvorantel-helicity-recurrence", "contract_version": 1,
        "proof_algorithm": "canonical-source-transition-dependency-shape-v1", "current_count": 1,
        "amplitude_root_count": 1,
        "proof_counts": {"recurrence_class_count": 1, "optimized_recurrence_class_count": 0,
                         "optimized_current_count": 0, "residual_current_count": 0, "amplitude_class_count": 0,
                         "optimized_amplitude_class_count": 0, "residual_amplitude_count": 1,
                         "source_state_mapping_count": 1, "physical_helicity_count": 1,
                         "structural_zero_helicity_count": 0},
        "selector_domains": [{"id": 0, "complete": True, "source_states": [{"external_label": 1, "helicity": -1}]}],
        "source_state_mappings": [{"current_id": 0, "external_label": 1, "helicity": -1, "chirality": 0,
                                   "spin_state": -1, "declared_state_index": 0, "selector_domain_id": 0,
                                   "recurrence_class_id": "helicity-current-sha256:" + "0" * 64,
                                   "representative_current_id": 0, "source_contract_digest": "1" * 64,
                                   "factor": [1.0, 0.0]}],
        "recurrence_classes": [{"class_id": "helicity-current-sha256:" + "0" * 64, "representative_current_id": 0,
                                "external_labels": [1], "source_class": True,
                                "members": [{"current_id": 0, "selector_domain_id": 0, "factor": [1.0, 0.0]}],
                                "proof": dict(proof)}],
        "amplitude_classes": [],
        "residual_current_ids": [], "residual_root_ids": [0], "structural_zero_selector_domain_ids": [],
        "diagnostics": ["sample"],
        "materialization": None,
    }
    if materialized:
        record["materialization"] = {
            "kind": "pyvorantel-helicity-recurrence-materialization", "contract_version": 1,
            "strategy": "retained-proof-graph", "proof_current_count": 1, "proof_root_count": 1,
            "materialized_current_count": 1, "materialized_root_count": 1, "proof_to_materialized_current": [0],
            "source_routes": [{"materialized_current_id": 0, "external_label": 1, "helicity": -1, "chirality": 0,
                               "spin_state": [1, -1], "declared_state_index": 0, "selector_domain_id": 0,
                               "factor": [0, 1]}],
            "amplitude_routes": [{"materialized_root_id": 0, "selector_domain_ids": [0], "factor": [1.0, 0.0],
                                  "residual": True}],
            "selector_schedules": [{"selector_domain_id": 0, "active_current_ids": [0], "active_root_ids": [0],
                                    "structural_zero": False}],
        }
    return record


# ---------------------------------------------------------------------------
# The native kernels of the golden e+ e- > mu+ mu- manifest: one C body per
# kernel kind, each leaf an entry "{function}_complexf64" with its scratch
# length "{function}_complexf64_get_buffer_len". The sources arrive in the
# form the source fill writes them (barred outgoing-flow and incoming-flow
# Dirac spinors in the chiral basis, gamma^0 = [[0, 1], [1, 0]],
# gamma^k = [[0, sigma^k], [-sigma^k, 0]]).
#
#   photon (fo1, fi2, p1, p2, e): P^mu = e (fo1 gamma^mu fi2) / (p1 + p2)^2
#   muon   (fi3, P, p3, p12, e):  J_a  = e sum_nu eta_nu P^nu (gamma^nu fi3)_a
#   root   (fo4, J):              A    = fo4 . J

_GAMMA_C = """
static const double _Complex I_ = 1.0 * _Complex_I;
static double _Complex gamma_entry(int mu, int a, int b) {
  static const int m0[4][4] = {{0,0,1,0},{0,0,0,1},{1,0,0,0},{0,1,0,0}};
  static const int m1[4][4] = {{0,0,0,1},{0,0,1,0},{0,-1,0,0},{-1,0,0,0}};
  static const int m3[4][4] = {{0,0,1,0},{0,0,0,-1},{-1,0,0,0},{0,1,0,0}};
  static const int m2[4][4] = {{0,0,0,-1},{0,0,1,0},{0,1,0,0},{-1,0,0,0}};
  switch (mu) {
    case 0: return m0[a][b];
    case 1: return m1[a][b];
    case 2: return m2[a][b] * I_;
    default: return m3[a][b];
  }
}
static const double eta_[4] = {1.0, -1.0, -1.0, -1.0};
"""

_BODIES = {
    "photon": """
  double q[4]; for (int k = 0; k < 4; ++k) q[k] = creal(in[8 + k]) + creal(in[12 + k]);
  double q2 = q[0]*q[0] - q[1]*q[1] - q[2]*q[2] - q[3]*q[3];
  double _Complex e = in[16];
  for (int mu = 0; mu < 4; ++mu) {
    double _Complex j = 0;
    for (int a = 0; a < 4; ++a) for (int b = 0; b < 4; ++b) j += in[a] * gamma_entry(mu, a, b) * in[4 + b];
    out[mu] = e * j / q2;
  }""",
    "muon": """
  double _Complex e = in[16];
  for (int a = 0; a < 4; ++a) {
    double _Complex s = 0;
    for (int nu = 0; nu < 4; ++nu) for (int b = 0; b < 4; ++b) s += eta_[nu] * in[4 + nu] * gamma_entry(nu, a, b) * in[b];
    out[a] = e * s;
  }""",
    "root": """
  double _Complex s = 0;
  for (int a = 0; a < 4; ++a) s += in[a] * in[4 + a];
  out[0] = s;""",
}


def ee_mumu_kernels_c_source() -> str:
    """The C source of every leaf of `ee_mumu_execution()`."""
    manifest = ee_mumu_execution()
    names = []
    stage_evaluators = manifest["compiled"]["stage_evaluators"]
    for record in stage_evaluators["stages"] + [stage_evaluators["amplitude_stage"]]:
        names += [leaf["function_name"] for leaf in record["evaluator"]["chunks"]]
    out = ["#include <complex.h>", "#include <stdint.h>", _GAMMA_C]
    for name in names:
        kind = name.split("_")[1]
        out.append(f"uint64_t {name}_complexf64_get_buffer_len(void) {{ return 0u; }}")
        out.append(f"void {name}_complexf64(const double _Complex* in, double _Complex* scratch, double _Complex* out) "
                   f"{{ (void)scratch;{_BODIES[kind]}\n}}")
    return "\n".join(out) + "\n"


if __name__ == "__main__":
    _main()
