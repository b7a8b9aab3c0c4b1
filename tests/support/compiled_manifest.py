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
import hashlib
import math
import pickle
from pathlib import Path
from typing import Any, Dict, List, Optional

from tests.support.artifact_builder import (PLAN_RAW_MEMBERS, PLANE_APPLICATION_ABI, _identity_crossing, _slot_ref,
                                           _value_ref, plan_positional_form, plane_application)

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


def _copy_document(document: Any) -> Any:
    """An independent copy of a manifest (dictionaries, lists and plain
    values): the same as copy.deepcopy, shared members shared alike, in a
    fifth of its time on the large gluon manifests."""
    return pickle.loads(pickle.dumps(document, protocol=pickle.HIGHEST_PROTOCOL))


# Particle identities by outgoing PDG code.
_SPECIES = {11: ("e-", "e+", "electron"), 13: ("mu-", "mu+", "muon")}
_SELF_CONJUGATE = {21: ("g", "gluon"), 22: ("a", "photon")}


def identity(pdg: int) -> Dict[str, Any]:
    """The typed identity of the particle with outgoing PDG code `pdg`."""
    if pdg in _SELF_CONJUGATE:
        name, species = _SELF_CONJUGATE[pdg]
        return {"canonical_id": name, "species_id": species, "anti_canonical_id": name, "display_name": name.upper(),
                "anti_display_name": name.upper(), "pdg_label": pdg, "anti_pdg_label": pdg,
                "orientation": "self-conjugate", "self_conjugate": True}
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


JIT_CAPABILITY = "tarnex.application.complex-f64.v1"
# The optimization level the row images of the tests are compiled at.
JIT_ROW_LEVEL = 2


def _jit_leaf(function: str, inputs: int, outputs: int) -> Dict[str, Any]:
    """A JIT row application leaf whose image is "kernels/{function}.tarnex"."""
    return {"kind": "tarnex-application-evaluator", "runtime_capability": JIT_CAPABILITY,
            "application_path": f"kernels/{function}.tarnex", "application_abi": "tarnex-application-storage-v3",
            "input_len": inputs, "output_len": outputs, "element_layout": "complex-f64", "batch_layout": "row-major",
            "compiler_type": "native", "translation_mode": "indirect", "optimization_level": JIT_ROW_LEVEL,
            "word_bits": 64, "endianness": "little", "required_defuns": [], "plane_application": None,
            "evaluator_state_path": None, "evaluator_state_runtime_capability": None}


# The Symbolica listing of the e+ e- > mu+ mu- root: fo4 . J over complex
# parameters (fo4 at 0-3, J at 4-7), one complex output.
EE_ROOT_LISTING = ("([" + ", ".join(f"('mul', ('temp', {a}), [('param', {a}), ('param', {4 + a})], 0)" for a in range(4))
                   + ", ('add', ('temp', 4), [('temp', 0), ('temp', 1), ('temp', 2), ('temp', 3)], 0)"
                   + ", ('assign', ('out', 0), ('temp', 4))], 0, [])")


def _leaf(function: str, inputs: int, outputs: int, library: str) -> Dict[str, Any]:
    return {"kind": "compiled-complex-evaluator", "runtime_capability": NATIVE_CAPABILITY, "function_name": function,
            "input_len": inputs, "output_len": outputs, "library_path": library,
            "evaluator_state_path": None, "number_type": "complex", "native_direct_application": None}


def _chunked(leaves: List[Dict[str, Any]], input_len: int, maps: List[List[int]]) -> Dict[str, Any]:
    return {"kind": "chunked-symbolica-evaluator", "required_runtime_capabilities": [NATIVE_CAPABILITY],
            "input_len": input_len, "chunk_input_indices": maps, "chunks": leaves}


class _Dag:
    """A fully resident generic DAG written to the rules of the validation:
    currents and value slots numbered in order, sources first; momentum
    slots for the legs and then for every composite mask in order of first
    use; one stage evaluator per stage, one native leaf per result current
    (its interactions' inputs in ascending global order), and one leaf per
    amplitude root; every leaf's outputs tile its stage's outputs."""

    def __init__(self, *, process: str, key: str, pdgs: List[int], roles: List[str], particles: List[Dict[str, Any]],
                 model_parameters: List[Dict[str, Any]], normalization: Dict[str, Any], color_accuracy: str,
                 library: str) -> None:
        self.process, self.key, self.pdgs, self.roles = process, key, pdgs, roles
        self.prefix = key  # of every leaf's function name
        self.particles, self.model_parameters, self.normalization = particles, model_parameters, normalization
        self.color_accuracy, self.library = color_accuracy, library
        self.plan = _Plan()
        self.sources: Dict[Any, int] = {}
        self.source_ir: Dict[int, Dict[str, Any]] = {}
        self.masks: List[int] = [1 << leg for leg in range(len(pdgs))]
        self.stages: List[Dict[int, List[Dict[str, Any]]]] = []  # per stage: result current -> interactions
        self.roots: List[Dict[str, Any]] = []
        # Per leaf: its function, kind, input map and where each operand
        # (a value slot, a momentum slot, the parameters) starts in its row.
        self.leaf_layouts: List[Dict[str, Any]] = []

    def outgoing_pdg(self, leg: int) -> int:
        pdg = self.pdgs[leg]
        return -pdg if self.roles[leg] == "initial" and pdg not in _SELF_CONJUGATE else pdg

    def add_sources(self, family: str, statistics: str, basis: str, helicities: Any = HELICITIES) -> None:
        """Every leg in each of `helicities`: by default both, source
        2 leg + (h > 0); one helicity gives one source per leg, which
        declares both states all the same."""
        for leg in range(len(self.pdgs)):
            for h in helicities:
                self.sources[(leg, h)] = self.plan.current(source=True, pdg=self.outgoing_pdg(leg), mask=1 << leg,
                                                           labels=[leg + 1], spin=h)
            self.source_ir[leg] = {"family": family, "statistics": statistics, "basis": basis}
        for cid in range(len(self.plan.currents)):
            self.plan.value(cid, "source", "identity")
            self.plan.values[-1]["propagator"]["basis"] = self.source_ir[cid // len(helicities)]["basis"]

    def current(self, *, pdg: int, legs: List[int], spin: Any, variant: str, kind: str) -> Any:
        mask = sum(1 << leg for leg in legs)
        if mask not in self.masks:
            self.masks.append(mask)
        cid = self.plan.current(source=False, pdg=pdg, mask=mask, labels=[leg + 1 for leg in legs], spin=spin)
        return cid, self.plan.value(cid, variant, kind)

    def interaction(self, stage: int, left: Any, right: Any, result: Any, kernel: str, extra: Any = ()) -> None:
        """`extra` value slots are read by the result current's leaf beside
        the interactions' operands (a contact term of three currents)."""
        while len(self.stages) <= stage:
            self.stages.append({})
        self.stages[stage].setdefault(result[0], []).append({"left": left, "right": right, "result": result,
                                                             "kernel": kernel, "extra": list(extra)})

    def root(self, left: Any, right: Any, *, basis: str, coefficients: List[List[float]], group: Any,
             sector: Any = None) -> None:
        self.roots.append({"left": left, "right": right, "basis": basis, "coefficients": coefficients, "group": group,
                           "sector": sector})

    def build(self) -> Dict[str, Any]:
        plan = self.plan
        slot_of = {mask: i for i, mask in enumerate(self.masks)}
        momentum_slots = [{"momentum_slot_id": i, "momentum_mask": mask,
                           "external_labels": [leg + 1 for leg in range(len(self.pdgs)) if mask >> leg & 1],
                           "component_start": 4 * i, "component_stop": 4 * i + 4, "real_valued": True}
                          for i, mask in enumerate(self.masks)]
        value_components = len(plan.values) * DIM
        source_components = len(self.sources) * DIM
        momentum_parameters = 4 * len(momentum_slots)
        flattened = source_components + momentum_parameters + len(self.model_parameters)
        layout = {"source_component_parameter_count": source_components,
                  "momentum_parameter_count": momentum_parameters,
                  "model_parameter_count": len(self.model_parameters), "parameter_count_if_flattened": flattened,
                  "value_component_count": value_components, "source_components_complex": True,
                  "momentum_components_real": True, "real_valued_inputs": list(range(source_components, flattened))}
        total = value_components + momentum_parameters + len(self.model_parameters)

        def value_inputs(vid: int) -> List[int]:
            start = plan.values[vid]["component_start"]
            return list(range(start, start + DIM))

        def momentum_inputs(cid: int) -> List[int]:
            slot = slot_of[plan.currents[cid]["external_mask"]]
            return list(range(value_components + 4 * slot, value_components + 4 * slot + 4))

        parameter_inputs = list(range(value_components + momentum_parameters, total))

        source_records = []
        parameter = 0
        for (leg, h), cid in self.sources.items():
            pdg = self.outgoing_pdg(leg)
            ir = self.source_ir[leg]
            # One source IR per particle: its declared crossing is the
            # incoming one when any leg of the particle is incoming; a
            # final-state leg applies the identity whatever is declared.
            incoming = any(self.roles[k] == "initial" and self.outgoing_pdg(k) == pdg for k in range(len(self.pdgs)))
            declared = negate_crossing() if incoming else _identity_crossing()
            crossing = declared if self.roles[leg] == "initial" else _identity_crossing()
            source_ir = {"identity": identity(pdg), "statistics": ir["statistics"], "wavefunction_family": ir["family"],
                         "component_dimension": DIM,
                         "states": [{"helicity": st, "chirality": 0, "spin_state": st} for st in HELICITIES],
                         "crossing": declared, "basis": ir["basis"], "mass_parameter": None, "width_parameter": None}
            source_records.append({
                "source_id": cid, "current_id": cid, "current_component_start": plan.currents[cid]["component_start"],
                "current_component_stop": plan.currents[cid]["component_stop"], "value_slot": plan.value_ref(cid),
                "source_parameter_start": parameter, "source_parameter_stop": parameter + DIM, "leg_label": leg + 1,
                "input_momentum_slot": leg, "side": self.roles[leg],
                "crossing": "negate-incoming-momentum" if self.roles[leg] == "initial" else "identity",
                "physical_pdg": self.pdgs[leg], "outgoing_pdg": pdg, "particle_id": pdg,
                "anti_particle_id": identity(pdg)["anti_pdg_label"], "source_kind": "external-wavefunction",
                "wavefunction_kind": ir["family"], "source_orientation": identity(pdg)["orientation"],
                "source_basis": ir["basis"], "source_ir": source_ir, "applied_crossing": copy.deepcopy(crossing),
                "source_helicity": h, "chirality": 0, "spin_state": h, "dimension": DIM,
                "helicity_ancestry": hex(1 << cid), "color_state": {"singlet": True}})
            parameter += DIM

        stages, evaluators, iid = [], [], 0
        for k, by_result in enumerate(self.stages):
            interactions, leaves, maps, out_slots = [], [], [], []
            for result_cid, group in by_result.items():
                inputs = set()
                for x in group:
                    (lc, lv), (rc, rv), (_, res_v) = x["left"], x["right"], x["result"]
                    propagated = plan.values[res_v]["variant"] == "propagated"
                    interactions.append({
                        "interaction_id": iid, "vertex_kind": 1,
                        "vertex_particles": [plan.currents[c]["particle_id"] for c in (lc, rc, result_cid)],
                        "left_current_id": lc, "right_current_id": rc, "result_current_id": result_cid,
                        "left_slot": plan.slot_ref(lc), "right_slot": plan.slot_ref(rc),
                        "result_slot": plan.slot_ref(result_cid), "left_value_slot": plan.value_ref(lv),
                        "right_value_slot": plan.value_ref(rv), "result_value_slots": [plan.value_ref(res_v)],
                        "result_requires_propagated_value": propagated,
                        "result_requires_unpropagated_value": not propagated,
                        "momentum_slots": {"left": slot_of[plan.currents[lc]["external_mask"]],
                                           "right": slot_of[plan.currents[rc]["external_mask"]],
                                           "result": slot_of[plan.currents[result_cid]["external_mask"]]},
                        "coupling": [0.0, -E_CHARGE], "color_weight": [1.0, 0.0],
                        "accumulation": "sum-into-result-current", "lowering": _lowering(x["kernel"]),
                        "full_tensor_network_ready": True})
                    iid += 1
                    inputs.update(value_inputs(lv) + value_inputs(rv) + momentum_inputs(lc) + momentum_inputs(rc))
                    for _, ev in x["extra"]:
                        inputs.update(value_inputs(ev))
                res_v = group[0]["result"][1]
                n = len(leaves)
                name = f"{self.prefix}_{group[0]['kernel']}_{n}"
                leaves.append(_leaf(name, len(inputs) + len(parameter_inputs), DIM, self.library))
                maps.append(sorted(inputs) + parameter_inputs)
                offset = {g: maps[-1].index(g) for g in maps[-1]}
                self.leaf_layouts.append({
                    "function": name, "kind": group[0]["kernel"],
                    "interactions": [{"left": offset[value_inputs(x["left"][1])[0]],
                                      "right": offset[value_inputs(x["right"][1])[0]],
                                      "left_momentum": offset[momentum_inputs(x["left"][0])[0]],
                                      "right_momentum": offset[momentum_inputs(x["right"][0])[0]],
                                      "extra": [offset[value_inputs(ev)[0]] for _, ev in x["extra"]]} for x in group],
                    "parameters": offset[parameter_inputs[0]] if parameter_inputs else None})
                out_slots.append({"value_slot_id": res_v, "current_id": result_cid,
                                  "variant": plan.values[res_v]["variant"],
                                  "component_start": plan.values[res_v]["component_start"],
                                  "component_stop": plan.values[res_v]["component_stop"], "output_start": n * DIM,
                                  "output_stop": (n + 1) * DIM, "color_selector_domain_ids": []})
            in_currents = sorted({x["left"][0] for g in by_result.values() for x in g}
                                 | {x["right"][0] for g in by_result.values() for x in g})
            in_values = sorted({x["left"][1] for g in by_result.values() for x in g}
                               | {x["right"][1] for g in by_result.values() for x in g})
            out_values = [g[0]["result"][1] for g in by_result.values()]
            stages.append({"stage_index": k + 1, "stage_kind": "current-combine", "subset_size": k + 2,
                           "input_current_ids": in_currents, "output_current_ids": list(by_result),
                           "input_value_slot_ids": in_values, "output_value_slot_ids": out_values,
                           "interaction_count": len(interactions), "interactions_compacted": False,
                           "interaction_ids": [], "interactions": interactions})
            evaluators.append(self._evaluator(k + 1, "current-combine", k + 2, f"{self.key}.stage{k + 1}", out_slots,
                                              len(out_slots) * DIM, in_values, out_values,
                                              [x["interaction_id"] for x in interactions], leaves, maps, total,
                                              value_components, momentum_parameters))

        roots, leaves, maps, out_slots = [], [], [], []
        for i, r in enumerate(self.roots):
            (lc, lv), (rc, rv) = r["left"], r["right"]
            contraction = {"name": f"{r['basis']}-product", "left_basis": r["basis"], "right_basis": r["basis"],
                           "coefficients": r["coefficients"], "chirality_relation": "any", "metric_signature": None}
            roots.append({"output_index": i, "root_id": i, "kind": "direct-contraction", "left_current_id": lc,
                          "right_current_id": rc, "left_slot": plan.slot_ref(lc), "right_slot": plan.slot_ref(rc),
                          "left_value_slot": plan.value_ref(lv), "right_value_slot": plan.value_ref(rv),
                          "vertex_kind": None, "vertex_particles": None, "coupling": [1.0, 0.0],
                          "color_weight": [1.0, 0.0], "color_sector_id": r["sector"],
                          "contraction": contraction["name"], "contraction_ir": contraction,
                          "coherent_group_id": r["group"], "helicity_weight": 1.0, "all_sector_weight": None})
            leaves.append(_leaf(f"{self.prefix}_root_{i}", 2 * DIM, 1, self.library))
            maps.append(sorted(value_inputs(lv) + value_inputs(rv)))
            self.leaf_layouts.append({"function": f"{self.prefix}_root_{i}", "kind": "root",
                                    "left": maps[-1].index(value_inputs(lv)[0]),
                                    "right": maps[-1].index(value_inputs(rv)[0])})
            out_slots.append({"value_slot_id": -1, "current_id": -1, "variant": "amplitude-root",
                              "component_start": i, "component_stop": i + 1, "output_start": i, "output_stop": i + 1,
                              "color_selector_domain_ids": []})
        amplitude_evaluator = self._evaluator(0, "amplitude-roots", None, f"{self.key}.amplitudes", out_slots,
                                              len(roots), [], [], [], leaves, maps, total, value_components,
                                              momentum_parameters)
        stage_evaluators = {
            "kind": "generic-dag-stage-evaluator-artifacts", "required_runtime_capabilities": [NATIVE_CAPABILITY],
            "runtime_available": True, "runtime_unavailable_message": None, "parameter_count": total,
            "value_parameter_count": value_components, "momentum_parameter_count": momentum_parameters,
            "model_parameter_count": len(self.model_parameters),
            "real_valued_inputs": list(range(value_components, total)), "parameter_layout": "global-value-momentum",
            "stage_count": len(stages) + 1, "stages": evaluators, "amplitude_stage": amplitude_evaluator}
        interactions = sum(st["interaction_count"] for st in stages)
        summary = {"current_count": len(plan.currents), "source_count": len(self.sources),
                   "interaction_count": interactions, "interaction_evaluation_count": interactions,
                   "amplitude_root_count": len(roots), "truncated": False}
        census_counts = {k: summary[k] for k in sorted(summary) if k != "truncated"}
        runtime_schema = {
            "schema_version": 3, "kind": "pyvorantel-runtime-execution-plan", "process_key": self.key,
            "process": self.process,
            "external_particles": [{"label": leg + 1, "index": leg, "pdg": self.pdgs[leg],
                                    "outgoing_pdg": self.outgoing_pdg(leg), "role": self.roles[leg],
                                    "momentum_slot": leg} for leg in range(len(self.pdgs))],
            "model": {"particles": self.particles}, "model_parameters": self.model_parameters,
            "normalization": self.normalization, "parameter_layout": layout,
            "current_storage": {"component_count": len(plan.currents) * DIM, "number_type": "complex",
                                "metadata_compacted": False, "current_slots": plan.currents},
            "value_storage": {"component_count": value_components, "number_type": "complex",
                              "metadata_compacted": False, "value_slots": plan.values},
            "source_fill": {"source_count": len(source_records), "sources": source_records},
            "momentum_slots": momentum_slots, "stages": stages,
            "amplitude_stage": {"stage_kind": "amplitude-roots", "output_count": len(roots),
                                "color_contraction": None, "color_topology_replay": None, "roots": roots},
            "helicity_recurrence": None,
        }
        compiled = {"kind": "generic-dag-stage-blueprint", "runtime_available": True,
                    "runtime_unavailable_message": None, "lc_topology_replay": None, "color_topology_replay": None,
                    "helicity_recurrence": None, "model_parameter_evaluator": None,
                    "stage_evaluators": stage_evaluators, "momentum_slot_ids": list(range(len(momentum_slots)))}
        return {
            "schema_version": 3, "kind": "pyvorantel-runtime-execution",
            "required_runtime_capabilities": [NATIVE_CAPABILITY], "process": self.process, "key": self.key,
            "color_accuracy": self.color_accuracy, "external_pdg_order": list(self.pdgs), "compiled": compiled,
            "dag_summary": summary,
            "materialization_census": {"abi": CENSUS_ABI, "basis": CENSUS_BASIS, "final": dict(census_counts),
                                       "peak": dict(census_counts), "final_equals_peak": True},
            "runtime_schema": runtime_schema, "color_contraction_payload": None, "physics_reduction": None,
            "helicity_sum_execution": None, "helicity_selector_executions": [], "color_selector_executions": [],
        }

    def _evaluator(self, index, kind, subset, label, out_slots, length, in_values, out_values, interaction_ids,
                   leaves, maps, total, value_components, momentum_parameters) -> Dict[str, Any]:
        return {"stage_index": index, "stage_kind": kind, "subset_size": subset, "evaluator_label": label,
                "parameter_layout": "global-value-momentum", "output_length": length, "output_slots": out_slots,
                "input_value_slot_ids": in_values, "output_value_slot_ids": out_values,
                "interaction_ids": interaction_ids, "input_components": [], "parameter_count": total,
                "value_parameter_count": value_components, "momentum_parameter_count": momentum_parameters,
                "model_parameter_count": len(self.model_parameters),
                "real_valued_inputs": list(range(value_components, total)), "expression_ready": True, "blockers": [],
                "evaluator": _chunked(leaves, total, maps), "compiled_plane_arena": None}


def ee_mumu_live(key: tuple) -> bool:
    """Whether helicities (h1, h2, h3, h4) give a non-vanishing massless
    amplitude: opposite helicities on each fermion line."""
    return key[0] == -key[1] and key[2] == -key[3]


def ee_mumu_execution(jit_roots: bool = False, jit_stages: bool = False, live_only: bool = False) -> Dict[str, Any]:
    """The golden compiled-lane manifest of e+ e- > mu+ mu-; with
    `jit_roots` the amplitude stage's leaves are JIT row applications of
    `EE_ROOT_LISTING` instead of native kernels, with `jit_stages` every
    leaf is one (`ee_mumu_listing` gives each kernel's listing). With
    `live_only` only the four non-vanishing roots are written, each in the
    coherent group numbered by its helicity's index (`ee_mumu_live_physics`)."""
    dag = _Dag(process=PROCESS, key=PROCESS_KEY, pdgs=list(PDGS), roles=list(ROLES),
               particles=[{"pdg": 11, "mass": 0.0, "mass_parameter": None},
                          {"pdg": 13, "mass": 0.0, "mass_parameter": None},
                          {"pdg": 22, "mass": 0.0, "mass_parameter": None}],
               model_parameters=[{"name": "EE", "kind": "coupling_component", "parameter_index": 0,
                                  "default": E_CHARGE, "pdg": None, "runtime_name": None, "complex_component": None}],
               normalization={"color_factor": 1.0, "global_coupling_factor": 1.0, "average_factor": 4.0,
                              "identical_factor": 1.0, "qcd_coupling_power": 0, "electroweak_coupling_power": 4},
               color_accuracy="full", library="kernels/ee_mumu.so")
    dag.add_sources("fermion", "fermion", "dirac")
    photons = {(h1, h2): dag.current(pdg=22, legs=[0, 1], spin=[h1, h2], variant="propagated", kind="vector")
               for h1 in HELICITIES for h2 in HELICITIES}
    muons = {key + (h3,): dag.current(pdg=-13, legs=[0, 1, 2], spin=list(key) + [h3], variant="unpropagated",
                                      kind="dirac-fermion")
             for key in photons for h3 in HELICITIES}
    source = {key: (cid, cid) for key, cid in dag.sources.items()}  # a source's value slot has its id
    for (h1, h2), photon in photons.items():
        dag.interaction(0, source[(0, h1)], source[(1, h2)], photon, "photon")
    for key, muon in muons.items():
        dag.interaction(1, photons[key[:2]], source[(2, key[2])], muon, "muon")
    for key, muon in muons.items():
        for h4 in HELICITIES:
            index = sum(1 << (3 - leg) for leg, h in enumerate(key + (h4,)) if h > 0)
            if live_only and not ee_mumu_live(key + (h4,)):
                continue
            dag.root(muon, source[(3, h4)], basis="dirac", coefficients=[[1.0, 0.0]] * DIM,
                     group=index if live_only else len(dag.roots))
    manifest = dag.build()
    if jit_roots or jit_stages:
        evaluators = manifest["compiled"]["stage_evaluators"]
        stages = evaluators["stages"] + [evaluators["amplitude_stage"]] if jit_stages else [evaluators["amplitude_stage"]]
        for stage in stages:
            tree = stage["evaluator"]
            tree["chunks"] = [_jit_leaf(leaf["function_name"], leaf["input_len"], leaf["output_len"])
                              for leaf in tree["chunks"]]
            tree["required_runtime_capabilities"] = [JIT_CAPABILITY]
        # The lists name exactly the evaluators the content holds.
        used = [JIT_CAPABILITY] if jit_stages else sorted([NATIVE_CAPABILITY, JIT_CAPABILITY])
        for holder in (manifest, evaluators):
            holder["required_runtime_capabilities"] = list(used)
    return manifest


def ee_mumu_listing(kind: str) -> str:
    """The Symbolica listing of one kernel kind of `ee_mumu_execution()`, the
    same arithmetic as its C body ("photon", "muon" or "root")."""
    from tests.support.artifact_builder import _DIRAC, SymbolicaListing
    if kind == "root":
        return EE_ROOT_LISTING
    s = SymbolicaListing()
    e = s.param(16)
    if kind == "photon":
        # e (fo1 gamma^mu fi2) / (p1 + p2)^2
        q = [s.add(s.param(8 + m), s.param(12 + m)) for m in range(4)]
        sign = [s.const(1), s.const(-1), s.const(-1), s.const(-1)]
        scale = s.mul(e, s.inv(s.add(*[s.mul(sign[m], q[m], q[m]) for m in range(4)])))
        for m in range(4):
            terms = [s.mul(s.param(a), s.param(4 + b)) if _DIRAC[m][a][b] == 1 else
                     s.mul(s.const(_DIRAC[m][a][b]), s.param(a), s.param(4 + b))
                     for a in range(4) for b in range(4) if _DIRAC[m][a][b] != 0]
            s.out(m, s.mul(scale, s.add(*terms)))
        return s.text()
    # muon: e sum_nu eta_nu P^nu (gamma^nu fi3)_a
    for a in range(4):
        terms = []
        for nu in range(4):
            for b in range(4):
                g = _DIRAC[nu][a][b] * (1 if nu == 0 else -1)
                if g != 0:
                    terms.append(s.mul(s.param(4 + nu), s.param(b)) if g == 1 else
                                 s.mul(s.const(g), s.param(4 + nu), s.param(b)))
        s.out(a, s.mul(e, s.add(*terms)))
    return s.text()


def gg_gg_execution() -> Dict[str, Any]:
    """The golden compiled-lane manifest of g g > g g at leading colour:
    colour-ordered currents over the orderings (a, b, c, 4), a, b, c a
    permutation of legs 1-3: 24 two-gluon currents J_ab (propagated, Feynman
    gauge), 48 three-gluon amputated currents J_abc = V(J_ab, c) + V(a, J_bc)
    and 96 roots J_abc . eps_4, each its own coherent group, the ordering its
    colour sector."""
    return _gg_gg_dag()[1]


def _gg_gg_dag(sectors: Any = None, prefix: Optional[str] = None, helicity: Any = None) -> Any:
    """The writer of the gluon manifest and the manifest; the writer keeps
    the operand layout of every leaf for the kernels. With `sectors` (sector
    indices of `gg_gg_orderings()`) only those orderings are computed: their
    two-gluon currents, three-gluon currents and roots, the roots numbered in
    order, each keeping its ordering's sector id. `prefix` names the leaves'
    functions (the process key by default). With `helicity` (the helicities
    of legs 1-4) only that configuration's roots are kept, one per ordering,
    coherent groups in ordering order."""
    import itertools
    dag = _Dag(process="g g > g g", key="gg_gg", pdgs=[21, 21, 21, 21], roles=["initial", "initial", "final", "final"],
               particles=[{"pdg": 21, "mass": 0.0, "mass_parameter": None}],
               model_parameters=[{"name": "G", "kind": "coupling_component", "parameter_index": 0, "default": 1.2177,
                                  "pdg": None, "runtime_name": None, "complex_component": None}],
               normalization={"color_factor": 72.0, "global_coupling_factor": 1.0, "average_factor": 256.0,
                              "identical_factor": 1.0, "qcd_coupling_power": 4, "electroweak_coupling_power": 0},
               color_accuracy="lc", library="kernels/gg_gg.so")
    if prefix is not None:
        dag.prefix = prefix
    dag.add_sources("vector", "boson", "vector")
    source = {key: (cid, cid) for key, cid in dag.sources.items()}
    orderings = list(itertools.permutations(range(3)))
    computed = range(len(orderings)) if sectors is None else sorted(sectors)
    needed = sorted({pair for k in computed for pair in (orderings[k][:2], orderings[k][1:])},
                    key=list(itertools.permutations(range(3), 2)).index)
    pairs = {}
    for a, b in needed:
        for ha in HELICITIES:
            for hb in HELICITIES:
                # Spin states in label order, as the legs are listed.
                pairs[(a, b, ha, hb)] = dag.current(pdg=21, legs=sorted([a, b]),
                                                    spin=[h for _, h in sorted(zip([a, b], [ha, hb]))],
                                                    variant="propagated", kind="vector")
                dag.interaction(0, source[(a, ha)], source[(b, hb)], pairs[(a, b, ha, hb)], "pair")
    metric = [[1.0, 0.0], [-1.0, 0.0], [-1.0, 0.0], [-1.0, 0.0]]
    for sector in computed:
        a, b, c = orderings[sector]
        for ha in HELICITIES:
            for hb in HELICITIES:
                for hc in HELICITIES:
                    triple = dag.current(pdg=21, legs=[0, 1, 2],
                                         spin=[h for _, h in sorted(zip([a, b, c], [ha, hb, hc]))],
                                         variant="unpropagated", kind="vector")
                    dag.interaction(1, pairs[(a, b, ha, hb)], source[(c, hc)], triple, "triple")
                    dag.interaction(1, source[(a, ha)], pairs[(b, c, hb, hc)], triple, "triple",
                                    extra=[source[(b, hb)]])
                    for h4 in HELICITIES:
                        if helicity is not None and (ha, hb, hc, h4) != (helicity[a], helicity[b], helicity[c],
                                                                         helicity[3]):
                            continue
                        dag.root(triple, source[(3, h4)], basis="vector", coefficients=metric, group=len(dag.roots),
                                 sector=sector)
    manifest = dag.build()
    return dag, manifest


# The LC topology replay of the gluon manifest: the exchange of the two
# outgoing gluons (one-based labels 3 and 4) takes each computed ordering
# to one of the others, so three orderings stand for all six.
GG_GG_LC_REPLAY_EXCHANGE = ((3, 4), (4, 3))


def gg_gg_lc_replay_orderings() -> Dict[int, int]:
    """Every sector of `gg_gg_orderings()` and the sector that computes it:
    itself for the computed ones (those the exchange does not reach from an
    earlier one), the sector it is the exchange's image of for the others."""
    words = gg_gg_orderings()
    swap = dict(GG_GG_LC_REPLAY_EXCHANGE)
    out: Dict[int, int] = {}
    for k, word in enumerate(words):
        image = [swap.get(leg, leg) for leg in word]
        j = image.index(1)
        image = image[j:] + image[:j]
        r = words.index(image)
        out[k] = out[r] if r in out and out[r] == r else k
    return out


def gg_gg_lc_replay_execution() -> Dict[str, Any]:
    """The gluon manifest computing only the orderings of
    `gg_gg_lc_replay_orderings()` that stand for themselves, with an enabled
    LC topology replay contract (version 2): per computed sector one group
    reaching itself through the identity and its image through the exchange
    of the outgoing gluons, each with factor 1."""
    owner = gg_gg_lc_replay_orderings()
    computed = sorted(k for k, r in owner.items() if k == r)
    _, manifest = _gg_gg_dag(computed)
    groups = []
    for r in computed:
        members = [r] + [k for k, o in owner.items() if o == r and k != r]
        groups.append({
            "representative_sector_id": r, "materialized_sector_id": r, "active_sector_ids": members,
            "proof": {"status": "proven", "algorithm": "test-gluon-exchange", "digest": "ab" * 32},
            "sector_permutations": [
                {"sector_id": k, "weight": 1.0, "sign": 1, "factor": [1.0, 0.0],
                 "label_permutation": [] if k == r else [{"representative_label": a, "sector_label": b}
                                                         for a, b in GG_GG_LC_REPLAY_EXCHANGE]}
                for k in members]})
    manifest["compiled"]["lc_topology_replay"] = {
        "enabled": True, "mode": "external-label-permutation", "contract_version": 2,
        "physical_sector_count": len(owner), "replayed_sector_count": len(owner),
        "materialized_sector_ids": computed, "residual_sector_ids": [], "groups": groups}
    return manifest



def topology_replay_record(kind: str = "color") -> Dict[str, Any]:
    """The evaluator set's proof of a proven two-sector topology replay (the
    record at `compiled.color_topology_replay` for `kind` "color", contract
    version 3 at full colour; at `compiled.lc_topology_replay` for "lc",
    version 2): one group whose representative sector 0 reaches sector 1
    through the exchange of the incoming legs, both with factor 1."""
    swap = [{"representative_label": 1, "sector_label": 2}, {"representative_label": 2, "sector_label": 1}]
    group = {"representative_sector_id": 0, "materialized_sector_id": 0, "active_sector_ids": [0, 1],
             "proof": {"status": "proven", "algorithm": "orbit-search", "digest": "ab" * 32},
             "sector_permutations": [{"sector_id": 0, "weight": 1.0, "sign": 1, "factor": [1.0, 0.0],
                                      "label_permutation": []},
                                     {"sector_id": 1, "weight": 1.0, "sign": 1, "factor": [1.0, 0.0],
                                      "label_permutation": swap}]}
    record = {"enabled": True, "mode": "external-label-permutation", "contract_version": 2 if kind == "lc" else 3,
              "physical_sector_count": 2, "replayed_sector_count": 2, "materialized_sector_ids": [0],
              "residual_sector_ids": [], "groups": [group]}
    if kind != "lc":
        record["color_accuracy"] = "full"
    return record

PLANE_ARENA_CAPABILITY = "compiled-plane-arena-v1"
NATIVE_DIRECT_ABI = "pyvorantel-native-compiled-direct-application-v1"
# The lane width the plane entries of the generated C bodies are written for.
DIRECT_LANE_WIDTH = 4


def direct_application(function: str, input_kinds: List[str], outputs: int, library: str) -> Dict[str, Any]:
    """The native DirectApplication descriptor of one leaf: a complex value
    input takes two planes (real, imaginary), a momentum component one real
    plane, a model parameter one scalar; no temporaries."""
    planes = sum(2 if k == "value" else 1 for k in input_kinds if k != "model_parameter")
    return {"application_abi": NATIVE_DIRECT_ABI, "function_name": function,
            "source_path": library.rsplit(".", 1)[0] + ".c", "library_path": library,
            "target": {"triple": "x86_64-unknown-linux-gnu", "cpu_features": []},
            "evaluator_state_sha256": hashlib.sha256(evaluator_state_payload(function)).hexdigest(),
            "instruction_count": 1, "temporary_count": 0, "input_plane_count": planes,
            "scalar_input_count": input_kinds.count("model_parameter"), "output_plane_count": 2 * outputs,
            "simd_lane_width": DIRECT_LANE_WIDTH, "logical_stack_bytes": DIRECT_LANE_WIDTH * 16 * outputs,
            "output_semantics": "factor-free-overwrite"}


COMPILED_PLANE_KERNEL_ABI = "pyvorantel-compiled-plane-kernel-v2"


def plane_application_path(leaf: Dict[str, Any]) -> str:
    """Where the plane image of a JIT leaf lies: "planes/{function}.tnx"
    beside its row image "kernels/{function}.tarnex"."""
    return "planes/" + leaf["application_path"].rsplit("/", 1)[-1].rsplit(".", 1)[0] + ".tnx"


def evaluator_state_payload(function: str) -> bytes:
    """The evaluator-state bytes a leaf's descriptor digests."""
    return f"evaluator state of {function}\n".encode()


def plane_arena_execution(manifest: Dict[str, Any]) -> Dict[str, Any]:
    """The manifest with every stage in the stage-local layout (a stage reads
    the global components its leaves use, in ascending order) and the
    complete compiled-plane-arena-v1 contract: native DirectApplications on
    every leaf and plane bindings equal to the DAG's inputs and outputs."""
    m = _copy_document(manifest)
    plan = m["runtime_schema"]
    v = plan["value_storage"]["component_count"]
    mo = plan["parameter_layout"]["momentum_parameter_count"]
    slots = plan["value_storage"]["value_slots"]
    evaluators = m["compiled"]["stage_evaluators"]

    def component(g: int, index: int) -> Dict[str, Any]:
        if g < v:
            slot = next(x for x in slots if x["component_start"] <= g < x["component_stop"])
            kind, source, offset = "value", slot["value_slot_id"], g - slot["component_start"]
        elif g < v + mo:
            kind, source, offset = "momentum", (g - v) // 4, (g - v) % 4
        else:
            kind, source, offset = "model_parameter", g - v - mo, 0
        return {"kind": kind, "source_id": source, "component": offset, "global_component": g,
                "parameter_index": index, "real_valued": kind != "value"}

    stages = evaluators["stages"] + [evaluators["amplitude_stage"]]
    for n, stage in enumerate(stages):
        tree = stage["evaluator"]
        used = sorted({g for indices in tree["chunk_input_indices"] for g in indices})
        local = {g: k for k, g in enumerate(used)}
        inputs = [component(g, k) for k, g in enumerate(used)]
        maps = [[local[g] for g in indices] for indices in tree["chunk_input_indices"]]
        stage.update({"parameter_layout": "stage-local-value-momentum", "input_components": inputs,
                      "parameter_count": len(used), "value_parameter_count": sum(g < v for g in used),
                      "momentum_parameter_count": sum(v <= g < v + mo for g in used),
                      "model_parameter_count": sum(g >= v + mo for g in used),
                      "real_valued_inputs": [k for k, g in enumerate(used) if g >= v]})
        tree["input_len"] = len(used)
        tree["chunk_input_indices"] = maps
        arena = "amplitude" if n == len(stages) - 1 else "current"
        leaves, start = [], 0
        jit = all(leaf["kind"] == "tarnex-application-evaluator" for leaf in tree["chunks"])
        for leaf, indices in zip(tree["chunks"], maps):
            if jit:
                # A JIT row leaf becomes the plane application of the same
                # listing, at the row image's level.
                path = plane_application_path(leaf)
                leaf["plane_application"] = dict(plane_application(path, leaf["input_len"], leaf["output_len"]),
                                                 optimization_level=leaf["optimization_level"])
                bound = (path, PLANE_APPLICATION_ABI, leaf["optimization_level"])
            else:
                leaf["evaluator_state_path"] = f"state/{leaf['function_name']}.bin"
                leaf["native_direct_application"] = direct_application(
                    leaf["function_name"], [inputs[k]["kind"] for k in indices], leaf["output_len"], leaf["library_path"])
                bound = (leaf["library_path"], NATIVE_DIRECT_ABI, 3)
            leaves.append({"application_path": bound[0], "source_application_abi": bound[1],
                           "optimization_level": bound[2], "direct_codegen_optimization_level": bound[2],
                           "input_len": leaf["input_len"], "output_len": leaf["output_len"], "input_indices": indices,
                           "output_start": start, "output_stop": start + leaf["output_len"]})
            start += leaf["output_len"]
        outputs = [{"output_index": s["output_start"] + k, "arena": arena, "component": s["component_start"] + k}
                   for s in stage["output_slots"] for k in range(s["output_stop"] - s["output_start"])]
        stage["compiled_plane_arena"] = {
            "schema_version": 1, "kind": "compiled-plane-arena-stage",
            "application_abi": COMPILED_PLANE_KERNEL_ABI if jit else NATIVE_DIRECT_ABI,
            "source_application_abi": PLANE_APPLICATION_ABI if jit else NATIVE_DIRECT_ABI, "element_layout": "split-complex-component-major",
            "output_operation": "overwrite", "output_factor": "identity", "input_output_aliasing": "forbidden",
            "output_output_aliasing": "forbidden",
            "input_bindings": [{key: c[key] for key in ("parameter_index", "kind", "source_id", "component",
                                                          "global_component", "real_valued")} for c in inputs],
            "output_bindings": sorted(outputs, key=lambda b: b["output_index"]), "leaves": leaves}
    evaluators.update({"parameter_layout": "stage-local-value-momentum", "parameter_count": 0,
                       "value_parameter_count": 0, "momentum_parameter_count": 0, "model_parameter_count": 0,
                       "real_valued_inputs": []})
    for holder in (m, evaluators):
        holder["required_runtime_capabilities"] = sorted(set(holder["required_runtime_capabilities"]) |
                                                         {PLANE_ARENA_CAPABILITY})
    return m



def direct_application_c_source(manifest: Dict[str, Any]) -> str:
    """The native DirectApplication entries of every leaf of a plane-arena
    manifest, appended to the row kernels of the same bodies: each entry
    gathers one point's inputs from its planes (a value from its real and
    imaginary planes, a momentum component from its real plane, a model
    parameter from its scalar), calls the row entry, and scatters the
    outputs to their real and imaginary planes (a point where an input plane
    holds a non-finite value fails the call with status 2); the metadata record is
    version 1, 32 bytes, every semantics flag, the leaf's counts and the
    lane width its descriptor declares."""
    evaluators = manifest["compiled"]["stage_evaluators"]
    out = ["typedef struct { uint32_t v[8]; } corvesta_direct_metadata;"]
    for stage in evaluators["stages"] + [evaluators["amplitude_stage"]]:
        kinds = [c["kind"] for c in stage["input_components"]]
        tree = stage["evaluator"]
        for leaf, indices in zip(tree["chunks"], tree["chunk_input_indices"]):
            if leaf["kind"] != "compiled-complex-evaluator":
                continue
            d, name = leaf["native_direct_application"], leaf["function_name"]
            gather, plane, scalar = [], 0, 0
            for k, index in enumerate(indices):
                if kinds[index] == "value":
                    gather.append(f"in[{k}] = CMPLX(ip[{plane}][p], ip[{plane + 1}][p]);")
                    plane += 2
                elif kinds[index] == "momentum":
                    gather.append(f"in[{k}] = CMPLX(ip[{plane}][p], 0.0);")
                    plane += 1
                else:
                    gather.append(f"in[{k}] = CMPLX(*sp[{scalar}], 0.0);")
                    scalar += 1
            o = leaf["output_len"]
            entry = f"{name}_direct_application_v1"
            out.append(
                f"int32_t {entry}(const double* const* ip, uint32_t ni, const double* const* sp, uint32_t ns, "
                f"double* const* op, uint32_t no, uint32_t first, uint32_t count) {{\n"
                f"  if (ni != {plane}u || ns != {scalar}u || no != {2 * o}u) return 1;\n"
                f"  double _Complex in[{len(indices)}], out[{o}];\n"
                f"  for (uint32_t p = first; p < first + count; ++p) {{\n"
                f"    for (uint32_t k = 0; k < ni; ++k) if (!isfinite(ip[k][p])) return 2;\n    " + " ".join(gather) + "\n"
                f"    {name}_complexf64(in, 0, out);\n"
                f"    for (uint32_t k = 0; k < {o}u; ++k) {{ op[2 * k][p] = creal(out[k]); op[2 * k + 1][p] = cimag(out[k]); }}\n"
                f"  }}\n  return 0;\n}}")
            out.append(f"void {entry}_metadata(corvesta_direct_metadata* m) {{ "
                       f"const uint32_t v[8] = {{1u, 32u, 63u, {d['input_plane_count']}u, {d['scalar_input_count']}u, "
                       f"{d['output_plane_count']}u, {d['simd_lane_width']}u, 0u}}; "
                       f"for (int k = 0; k < 8; ++k) m->v[k] = v[k]; }}")
    return "\n".join(out) + "\n"



# The derived coupling of `with_derived_coupling`: e = sqrt(4 pi / aEWM1).
DERIVED_COUPLING_FUNCTION = f"{PROCESS_KEY}_model_parameters"
DERIVED_COUPLING_C = (f"uint64_t {DERIVED_COUPLING_FUNCTION}_complexf64_get_buffer_len(void) {{ return 0u; }}\n"
                      f"void {DERIVED_COUPLING_FUNCTION}_complexf64(const double _Complex* in, double _Complex* scratch, "
                      "double _Complex* out) { (void)scratch; out[0] = csqrt(4.0 * 3.14159265358979323846 / in[0]); }\n")


def with_derived_coupling(manifest: Dict[str, Any]) -> Dict[str, Any]:
    """The e+ e- manifest (any layout) with the coupling EE derived from a
    new external parameter aEWM1 (default 1/alpha, model-parameter index 1,
    read by no stage) by the pack's model-parameter evaluator, one native
    leaf computing sqrt(4 pi / aEWM1)."""
    plan = manifest["runtime_schema"]
    ee = plan["model_parameters"][0]
    ee.update({"kind": "derived_parameter_component", "runtime_name": "EE", "complex_component": "real"})
    plan["model_parameters"].append({"name": "aEWM1", "kind": "external_parameter", "parameter_index": 1,
                                     "default": 1.0 / ALPHA, "pdg": None, "runtime_name": "aEWM1",
                                     "complex_component": "real"})
    layout = plan["parameter_layout"]
    layout["real_valued_inputs"].append(layout["parameter_count_if_flattened"])
    layout["parameter_count_if_flattened"] += 1
    layout["model_parameter_count"] += 1
    manifest["required_runtime_capabilities"] = sorted(set(manifest["required_runtime_capabilities"]) |
                                                       {NATIVE_CAPABILITY})
    manifest["compiled"]["model_parameter_evaluator"] = {
        "kind": "generic-model-parameter-evaluator", "required_runtime_capabilities": [NATIVE_CAPABILITY],
        "input_parameter_indices": [1],
        "outputs": [{"runtime_name": "EE", "output_index": 0, "real_parameter_index": 0, "imag_parameter_index": None}],
        "evaluator": _leaf(DERIVED_COUPLING_FUNCTION, 1, 1, "kernels/ee_mumu.so")}
    return manifest


def with_massive_muons(manifest: Dict[str, Any], mass: float) -> Dict[str, Any]:
    """The e+ e- manifest with muons of `mass`, named by a new particle-mass
    parameter MMU (model-parameter index 1, read by no stage): the muon
    wave functions of the sources take it."""
    plan = manifest["runtime_schema"]
    for particle in plan["model"]["particles"]:
        if particle["pdg"] == 13:
            particle.update(mass=mass, mass_parameter="MMU")
    plan["model_parameters"].append({"name": "MMU", "kind": "particle_mass", "parameter_index": 1, "default": mass,
                                     "pdg": 13, "runtime_name": "MMU", "complex_component": "real"})
    layout = plan["parameter_layout"]
    layout["real_valued_inputs"].append(layout["parameter_count_if_flattened"])
    layout["parameter_count_if_flattened"] += 1
    layout["model_parameter_count"] += 1
    return manifest


def with_included_color_factor(manifest: Dict[str, Any], color_factor: float = 3.0) -> Dict[str, Any]:
    """The manifest with a supported diagonal colour contraction over its
    coherent groups (weight 1 each) that declares the colour factor
    included, beside a plan colour factor that must then not be applied
    (at load or when a model-parameter update recomputes the factor)."""
    plan = manifest["runtime_schema"]
    groups = sorted({root["coherent_group_id"] for root in plan["amplitude_stage"]["roots"]})
    # No coupling powers: an update recomputes the factor from the plan's.
    plan["normalization"].update(color_factor=color_factor, qcd_coupling_power=0, electroweak_coupling_power=0)
    plan["amplitude_stage"]["color_contraction"] = {
        "supported": True, "reason": None, "group_count": len(groups), "includes_color_factor": True,
        "entries": [{"left_group_id": g, "right_group_id": g, "weight": [1.0, 0.0], "exact_weight": None,
                     "symmetry_factor": 1.0} for g in groups],
        "repeated_block": None}
    return manifest


def gg_gg_orderings() -> List[List[int]]:
    """The colour orderings (a, b, c, 4) of the gluon manifest, sector by
    sector, as LC words of one-based legs rotated to start at leg 1."""
    import itertools
    words = []
    for perm in itertools.permutations(range(3)):
        word = [leg + 1 for leg in perm] + [4]
        k = word.index(1)
        words.append(word[k:] + word[:k])
    return words


def gg_gg_physics(replayed: bool = False) -> Dict[str, Any]:
    """Leading-colour physics of the gluon manifest: one LC flow per
    ordering and one reduction group per root (root k: ordering k // 16,
    helicities (h_a, h_b, h_c, h_4) of legs a, b, c, 4 in nested order).
    With `replayed`, that of `gg_gg_lc_replay_execution()`: groups for the
    computed orderings' roots only, and every other ordering's flow not
    computed, represented by the flow of the ordering that replays it."""
    from tests.support.artifact_builder import GLUONS_4, runtime_physics
    words = gg_gg_orderings()
    physics = runtime_physics("gg_gg", "g g > g g", GLUONS_4, color_accuracy="lc", lc_words=words)
    colors = [c["id"] for c in physics["color_components"]]
    owner = gg_gg_lc_replay_orderings() if replayed else {k: k for k in range(len(words))}
    for k, flow in enumerate(physics["color_components"]):
        if owner[k] != k:
            flow.update(computed=False, representative_id=colors[owner[k]])
    physics["reduction"]["groups"] = _gg_gg_groups(physics, [k for k in range(len(words)) if owner[k] == k])
    return physics


def _gg_gg_groups(physics: Dict[str, Any], sectors: List[int]) -> List[Dict[str, Any]]:
    """One reduction group per root of the manifest computing `sectors`,
    numbered from 0 in root order: root k of sector r has the helicities
    (h_a, h_b, h_c, h_4) of legs a, b, c, 4 in nested order and r's flow."""
    import itertools
    by_values = {tuple(h["values"]): h["id"] for h in physics["helicities"]}
    colors = [c["id"] for c in physics["color_components"]]
    orderings = list(itertools.permutations(range(3)))
    groups = []
    for sector in sectors:
        perm = orderings[sector]
        for spins in itertools.product(HELICITIES, repeat=4):
            values = [0] * 4
            for leg, h in zip(list(perm) + [3], spins):
                values[leg] = h
            hid = by_values[tuple(values)]
            groups.append({"id": f"g:{len(groups)}", "representative_helicity_id": hid,
                           "representative_color_id": colors[sector], "physical_helicity_ids": [hid],
                           "physical_color_ids": [colors[sector]]})
    return groups


# The one helicity configuration (legs 1-4) of the full-colour gluon
# manifests: every colour ordering's amplitude is nonzero there.
GG_GG_FULL_COLOR_HELICITY = (-1, 1, -1, 1)
SYMMETRIC_GROUP_FFT_CAPABILITY = "corvesta.color-contraction.symmetric-group-fft.v1"
FFT_PAYLOAD_PATH = "color/contraction.qelclr"
QELBIN_COLOR_CONTRACTION_KIND = 10


def gluon_trace_color_matrix(legs: int = 3) -> List[List[Any]]:
    """The SU(3) trace-basis colour matrix of legs + 1 gluons over the
    orderings of the first `legs` legs (the last fixed; by cyclicity the same
    matrix as the Gell-Mann reference's, which fixes the first), exact."""
    from tests.support.recurrence import color_reference
    return color_reference.trace_basis_color_matrix_exact(legs + 1)


def gluon_trace_kernel(legs: int = 3) -> List[Any]:
    """The colour matrix as a convolution over S_legs (checked per pair)."""
    from tests.support.recurrence import color_reference
    return color_reference.trace_basis_kernel(gluon_trace_color_matrix(legs))


def symmetric_group_fft_payload(kernel: List[Any], destinations: List[int], sectors: List[int], *,
                                degree: int = 3) -> bytes:
    """The symmetric-group FFT diagnostic's colour-contraction payload."""
    from tests.support.recurrence import color_payload
    return color_payload.symmetric_group_payload(kernel, destinations, sectors, degree).encode()


# The one helicity configuration (legs 1-5) of the full-colour g g > g g g
# manifests.
GG_GGG_FULL_COLOR_HELICITY = (-1, 1, -1, 1, 1)


def _full_color_dag(process: str) -> Any:
    if process == "gg_ggg":
        return _gg_ggg_dag(GG_GGG_FULL_COLOR_HELICITY)
    return _gg_gg_dag(helicity=GG_GG_FULL_COLOR_HELICITY)


def full_color_permuted_legs(process: str) -> int:
    """The legs the colour orderings permute (the last leg is fixed)."""
    return 4 if process == "gg_ggg" else 3


def gg_gg_full_color_execution(color: str = "fft", process: str = "gg_gg") -> Dict[str, Any]:
    """The plane-arena gluon manifest of one helicity configuration
    (`GG_GG_FULL_COLOR_HELICITY`, or `GG_GGG_FULL_COLOR_HELICITY` for
    process "gg_ggg") at full colour: one root per ordering and coherent
    group, the ordering its colour sector, colour factor 1 (the colour sum
    lives in the contraction). With `color` "fft" the contraction is
    payload-only and the manifest names the symmetric-group FFT payload at
    `FFT_PAYLOAD_PATH`; with "matrix" the contraction lists the trace-basis
    colour matrix as entries."""
    manifest = plane_arena_execution(_full_color_dag(process)[1])
    manifest["color_accuracy"] = "full"
    plan = manifest["runtime_schema"]
    plan["normalization"]["color_factor"] = 1.0
    stage = plan["amplitude_stage"]
    groups = len(stage["roots"])
    contraction = {"supported": True, "reason": None, "group_count": groups, "includes_color_factor": True,
                   "entries": [], "repeated_block": None}
    if color == "fft":
        manifest["color_contraction_payload"] = {"path": FFT_PAYLOAD_PATH}
        manifest["required_runtime_capabilities"] = sorted(manifest["required_runtime_capabilities"]
                                                           + [SYMMETRIC_GROUP_FFT_CAPABILITY])
    else:
        matrix = gluon_trace_color_matrix(legs=full_color_permuted_legs(process))
        for i in range(groups):
            for j in range(i, groups):
                contraction["entries"].append({
                    "left_group_id": i, "right_group_id": j, "weight": [float(matrix[i][j]), 0.0],
                    "exact_weight": None, "symmetry_factor": 1.0 if i == j else 2.0})
    stage["color_contraction"] = contraction
    return manifest


def full_color_fft_payload(process: str = "gg_gg") -> bytes:
    """The symmetric-group FFT payload of the full-colour manifest: the
    trace-basis kernel, each ordering's coherent group and sector."""
    roots = gg_gg_full_color_execution("fft", process)["runtime_schema"]["amplitude_stage"]["roots"]
    legs = full_color_permuted_legs(process)
    return symmetric_group_fft_payload(gluon_trace_kernel(legs=legs), [r["coherent_group_id"] for r in roots],
                                       [r["color_sector_id"] for r in roots], degree=legs)


def gg_gg_full_color_physics(process: str = "gg_gg") -> Dict[str, Any]:
    """Full-colour physics of the one-helicity gluon manifests: the one
    computed helicity (selected coverage), the contracted colour, and one
    reduction group per root over both."""
    from tests.support.artifact_builder import GLUONS_4, runtime_physics
    five = process == "gg_ggg"
    particles = GLUONS_4 + (("g", 21, "final"),) if five else GLUONS_4
    physics = runtime_physics(process, "g g > g g g" if five else "g g > g g", particles, color_accuracy="full")
    helicity = GG_GGG_FULL_COLOR_HELICITY if five else GG_GG_FULL_COLOR_HELICITY
    chosen = [h for h in physics["helicities"] if tuple(h["values"]) == helicity]
    chosen[0]["index"] = 0
    physics["helicities"] = chosen
    physics["coverage"]["helicities"] = "selected"
    hid, color = chosen[0]["id"], physics["color_components"][0]["id"]
    physics["reduction"]["groups"] = [
        {"id": f"g:{k}", "representative_helicity_id": hid, "representative_color_id": color,
         "physical_helicity_ids": [hid], "physical_color_ids": [color]} for k in range(math.factorial(4 if five else 3))]
    return physics


# The colour topology replay of g g > g g at full colour: the relabellings
# that keep every leg on its side (the exchange of the incoming gluons, of
# the outgoing ones, and both) take the orderings (1, 2, 3, 4) and
# (1, 3, 2, 4) onto all six, so a representative stage computing those two
# stands for every physical group.
GG_GG_COLOR_REPLAY_SECTORS = (0, 1)
GG_GG_COLOR_REPLAY_MAPPINGS = ({}, {0: 1, 1: 0}, {2: 3, 3: 2}, {0: 1, 1: 0, 2: 3, 3: 2})


def _gg_gg_spin_index(perm: Any, values: Any) -> int:
    """The position of a root among its ordering's sixteen: helicities of
    legs a, b, c, 4 in nested order, minus before plus."""
    index = 0
    for leg in list(perm) + [3]:
        index = 2 * index + HELICITIES.index(values[leg])
    return index


def gg_gg_color_replay_routes() -> List[Any]:
    """The mappings of the full-colour replay in the order the replay
    contract lists them (by their sorted zero-based moves): per mapping its
    one-based label pairs and its routes (representative root, physical
    group, factor 1). Representative leg x takes physical leg pi(x), so its
    root of ordering (a, b, c, 4) and helicities g is the physical amplitude
    of ordering (pi(a), pi(b), pi(c), pi(4)) with helicity g(x) on leg pi(x).
    Physical group 16 s + k is ordering s's root k of `gg_gg_execution()`; a
    route reaching a group an earlier mapping reached is left out."""
    import itertools
    orderings = list(itertools.permutations(range(3)))
    reps = [(s, spins) for s in GG_GG_COLOR_REPLAY_SECTORS for spins in itertools.product(HELICITIES, repeat=4)]
    mappings = sorted(GG_GG_COLOR_REPLAY_MAPPINGS, key=lambda pi: sorted(pi.items()))
    reached, out = set(), []
    for pi in mappings:
        move = lambda leg: pi.get(leg, leg)  # noqa: E731
        routes = []
        for source, (s, spins) in enumerate(reps):
            word = [move(leg) for leg in list(orderings[s]) + [3]]
            k = word.index(3)
            word = word[k + 1:] + word[:k]
            target_sector = orderings.index(tuple(word))
            rep_values = [0] * 4
            for leg, h in zip(list(orderings[s]) + [3], spins):
                rep_values[leg] = h
            values = [0] * 4
            for leg in range(4):
                values[move(leg)] = rep_values[leg]
            target = 16 * target_sector + _gg_gg_spin_index(orderings[target_sector], values)
            if target not in reached:
                reached.add(target)
                routes.append((source, target, (1.0, 0.0)))
        out.append(([(a + 1, b + 1) for a, b in sorted(pi.items()) if a != b], routes))
    return out


def gg_gg_physical_groups() -> List[Dict[str, Any]]:
    """The 96 physical groups of g g > g g at full colour: group 16 s + k has
    ordering s's root k's helicities (legs 1-4), sector s and its word."""
    import itertools
    orderings = list(itertools.permutations(range(3)))
    words = gg_gg_orderings()
    out = []
    for s, perm in enumerate(orderings):
        for spins in itertools.product(HELICITIES, repeat=4):
            values = [0] * 4
            for leg, h in zip(list(perm) + [3], spins):
                values[leg] = h
            out.append({"group_id": len(out), "helicities": values, "color_sector_id": s, "color_word": words[s],
                        "helicity_weight": 1.0})
    return out


def gg_gg_block_contraction() -> Dict[str, Any]:
    """The trace-basis colour matrix of four gluons within each helicity:
    physical groups i of ordering s and j of ordering r with the same
    helicities pair with weight C[s][r] (twice off the diagonal, each pair
    once); the colour factor is included."""
    matrix = gluon_trace_color_matrix(legs=3)
    groups = gg_gg_physical_groups()
    entries = []
    for i, left in enumerate(groups):
        for j in range(i, len(groups)):
            right = groups[j]
            if left["helicities"] == right["helicities"]:
                s, r = left["color_sector_id"], right["color_sector_id"]
                entries.append({"left_group_id": i, "right_group_id": j, "weight": [float(matrix[s][r]), 0.0],
                                "exact_weight": None, "symmetry_factor": 1.0 if i == j else 2.0})
    return {"supported": True, "reason": None, "group_count": len(groups), "includes_color_factor": True,
            "entries": entries, "repeated_block": None}


def gg_gg_color_replay_execution(replayed: bool = True) -> Dict[str, Any]:
    """g g > g g at full colour over every helicity, contracted with the
    trace-basis colour matrix per helicity (`gg_gg_block_contraction`).
    With `replayed` the amplitude stage computes only the orderings of
    `GG_GG_COLOR_REPLAY_SECTORS` and carries the colour topology replay
    onto the 96 physical groups (`gg_gg_color_replay_routes`) with its proof
    (contract version 3, one group whose sectors are the mappings); without
    it every ordering is computed, one coherent group per root."""
    _, manifest = _gg_gg_dag(list(GG_GG_COLOR_REPLAY_SECTORS) if replayed else None)
    manifest = plane_arena_execution(manifest)
    manifest["color_accuracy"] = "full"
    plan = manifest["runtime_schema"]
    plan["normalization"]["color_factor"] = 1.0
    stage = plan["amplitude_stage"]
    if not replayed:
        stage["color_contraction"] = gg_gg_block_contraction()
        return manifest
    mappings = gg_gg_color_replay_routes()
    stage["color_contraction"] = gg_gg_block_contraction()
    stage["color_topology_replay"] = {
        "contract_version": 1, "physical_group_count": 96, "physical_groups": gg_gg_physical_groups(),
        "mappings": [{"label_permutation": [{"representative_label": a, "sector_label": b} for a, b in pairs],
                      "group_routes": [{"source_group_id": src, "target_group_id": dst, "factor": list(f)}
                                       for src, dst, f in routes]} for pairs, routes in mappings]}
    manifest["compiled"]["color_topology_replay"] = {
        "enabled": True, "mode": "external-label-permutation", "contract_version": 3, "color_accuracy": "full",
        "physical_sector_count": len(mappings), "replayed_sector_count": len(mappings), "materialized_sector_ids": [0],
        "residual_sector_ids": [],
        "groups": [{"representative_sector_id": 0, "materialized_sector_id": 0,
                    "active_sector_ids": list(range(len(mappings))),
                    "proof": {"status": "proven", "algorithm": "test-gluon-relabelling", "digest": "ab" * 32},
                    "sector_permutations": [
                        {"sector_id": m, "weight": 1.0, "sign": 1, "factor": [1.0, 0.0],
                         "label_permutation": [{"representative_label": a, "sector_label": b} for a, b in pairs]}
                        for m, (pairs, _) in enumerate(mappings)]}]}
    return manifest


def gg_gg_color_replay_physics(replayed: bool = True) -> Dict[str, Any]:
    """Full-colour physics of `gg_gg_color_replay_execution(replayed)`: every
    helicity, the contracted colour, one reduction group per root (the
    root's helicity, the contracted colour)."""
    import itertools
    from tests.support.artifact_builder import GLUONS_4, runtime_physics
    physics = runtime_physics("gg_gg", "g g > g g", GLUONS_4, color_accuracy="full")
    by_values = {tuple(h["values"]): h["id"] for h in physics["helicities"]}
    color = physics["color_components"][0]["id"]
    orderings = list(itertools.permutations(range(3)))
    groups = []
    for s in (GG_GG_COLOR_REPLAY_SECTORS if replayed else range(6)):
        for spins in itertools.product(HELICITIES, repeat=4):
            values = [0] * 4
            for leg, h in zip(list(orderings[s]) + [3], spins):
                values[leg] = h
            hid = by_values[tuple(values)]
            groups.append({"id": f"g:{len(groups)}", "representative_helicity_id": hid,
                           "representative_color_id": color, "physical_helicity_ids": [hid],
                           "physical_color_ids": [color]})
    physics["reduction"]["groups"] = groups
    return physics


def _gg_ggg_dag(helicity: Any) -> Any:
    """The writer and manifest of g g > g g g in one helicity configuration
    (`helicity`, legs 1-5): colour-ordered currents over the orderings
    (a, b, c, d, 5) of legs 1-4, every current in the configuration's
    helicities only: 12 two-gluon currents J_ab and 24 three-gluon currents
    J_abc (propagated, Feynman gauge), 24 amputated four-gluon currents
    J_abcd (three-gluon vertices over every split, four-gluon vertices over
    every triple of neighbours) and 24 roots J_abcd . eps_5, each its own
    coherent group, the ordering its colour sector. Every current's leaf
    (kinds "gluon2" to "gluon4" by stage) holds its interactions' three-gluon vertices, its contact operands
    (three each, on the interaction that carries them) and, when
    propagated, the propagator of the current's momentum."""
    import itertools
    dag = _Dag(process="g g > g g g", key="gg_ggg", pdgs=[21] * 5,
               roles=["initial", "initial", "final", "final", "final"],
               particles=[{"pdg": 21, "mass": 0.0, "mass_parameter": None}],
               model_parameters=[{"name": "G", "kind": "coupling_component", "parameter_index": 0, "default": 1.2177,
                                  "pdg": None, "runtime_name": None, "complex_component": None}],
               normalization={"color_factor": 1.0, "global_coupling_factor": 1.0, "average_factor": 256.0,
                              "identical_factor": 1.0, "qcd_coupling_power": 6, "electroweak_coupling_power": 0},
               color_accuracy="full", library="kernels/gg_ggg.so")
    dag.add_sources("vector", "boson", "vector")
    src = {leg: (dag.sources[(leg, helicity[leg])],) * 2 for leg in range(5)}
    spin = [helicity[leg] for leg in range(5)]
    pairs, triples = {}, {}
    for a, b in itertools.permutations(range(4), 2):
        pairs[(a, b)] = dag.current(pdg=21, legs=sorted([a, b]), spin=[spin[a], spin[b]], variant="propagated",
                                    kind="vector")
        dag.interaction(0, src[a], src[b], pairs[(a, b)], "gluon2")
    for a, b, c in itertools.permutations(range(4), 3):
        triples[(a, b, c)] = dag.current(pdg=21, legs=sorted([a, b, c]), spin=[spin[a], spin[b], spin[c]],
                                         variant="propagated", kind="vector")
        dag.interaction(1, pairs[(a, b)], src[c], triples[(a, b, c)], "gluon3", extra=[src[a], src[b], src[c]])
        dag.interaction(1, src[a], pairs[(b, c)], triples[(a, b, c)], "gluon3")
    metric = [[1.0, 0.0], [-1.0, 0.0], [-1.0, 0.0], [-1.0, 0.0]]
    for sector, (a, b, c, d) in enumerate(itertools.permutations(range(4))):
        quad = dag.current(pdg=21, legs=[0, 1, 2, 3], spin=[spin[a], spin[b], spin[c], spin[d]],
                           variant="unpropagated", kind="vector")
        dag.interaction(2, src[a], triples[(b, c, d)], quad, "gluon4", extra=[src[a], src[b], pairs[(c, d)]])
        dag.interaction(2, pairs[(a, b)], pairs[(c, d)], quad, "gluon4", extra=[src[a], pairs[(b, c)], src[d]])
        dag.interaction(2, triples[(a, b, c)], src[d], quad, "gluon4", extra=[pairs[(a, b)], src[c], src[d]])
        dag.root(quad, src[4], basis="vector", coefficients=metric, group=len(dag.roots), sector=sector)
    return dag, dag.build()


def gg_ggg_kernels_c_source() -> str:
    """The C source of every leaf of the one-helicity g g > g g g manifest."""
    dag, manifest = _gg_ggg_dag(GG_GGG_FULL_COLOR_HELICITY)
    propagated = {}
    for stage in manifest["compiled"]["stage_evaluators"]["stages"]:
        for leaf, slot in zip(stage["evaluator"]["chunks"], stage["output_slots"]):
            propagated[leaf["function_name"]] = slot["variant"] == "propagated"
    out = [_GG_PRELUDE]
    for layout in dag.leaf_layouts:
        name = layout["function"]
        out.append(f"uint64_t {name}_complexf64_get_buffer_len(void) {{ return 0u; }}")
        head = f"void {name}_complexf64(const cx* in, cx* scratch, cx* out) {{\n  (void)scratch;\n"
        if layout["kind"] == "root":
            out.append(head + f"  out[0] = dot(in + {layout['left']}, in + {layout['right']});\n}}")
            continue
        body = ["  double p[4], q[4], k[4];", f"  cx g = in[{layout['parameters']}];",
                "  for (int m = 0; m < 4; ++m) out[m] = 0;"]
        for x in layout["interactions"]:
            body.append(f"  momentum(in + {x['left_momentum']}, p); momentum(in + {x['right_momentum']}, q);")
            body.append(f"  vertex3(in + {x['left']}, p, in + {x['right']}, q, g / sqrt(2.0), out);")
            if x["extra"]:
                ea, eb, ec = x["extra"]
                body.append(f"  {{ const cx* ea = in + {ea}; const cx* eb = in + {eb}; const cx* ec = in + {ec};")
                body.append("    cx ac = dot(ea, ec), ab = dot(ea, eb), bc = dot(eb, ec);")
                body.append("    for (int m = 0; m < 4; ++m) out[m] += g * g * 0.5 * (2.0 * ac * eb[m] - ab * ec[m] - bc * ea[m]); }")
        if propagated[name]:
            x = layout["interactions"][0]
            body.append(f"  momentum(in + {x['left_momentum']}, p); momentum(in + {x['right_momentum']}, q);")
            body.append("  for (int m = 0; m < 4; ++m) k[m] = p[m] + q[m];")
            body.append("  { double k2 = rdot(k, k); for (int m = 0; m < 4; ++m) out[m] /= k2; }")
        out.append(head + "\n".join(body) + "\n}")
    return "\n".join(out) + "\n"


def tag_color_selectors(manifest: Dict[str, Any]) -> Dict[str, Any]:
    """A plane-arena manifest with every output slot tagged by the colour
    sectors it serves: an amplitude root by its `color_sector_id`, a current
    by every sector of the chunks that read it, walking the stages back from
    the amplitude stage (a current nobody reads serves no sector)."""
    plan = manifest["runtime_schema"]
    current_of_slot = {v["value_slot_id"]: v["current_id"] for v in plan["value_storage"]["value_slots"]}
    evaluators = manifest["compiled"]["stage_evaluators"]
    sectors_of_current: Dict[int, set] = {}

    def read_by_chunks(stage: Dict[str, Any], chunk_sectors: List[set]) -> None:
        inputs = stage["input_components"]
        for sectors, indices in zip(chunk_sectors, stage["evaluator"]["chunk_input_indices"]):
            for k in indices:
                if inputs[k]["kind"] == "value":
                    sectors_of_current.setdefault(current_of_slot[inputs[k]["source_id"]], set()).update(sectors)

    def chunk_of(stage: Dict[str, Any]) -> List[int]:
        """The chunk of every output position."""
        owner = []
        for k, leaf in enumerate(stage["evaluator"]["chunks"]):
            owner += [k] * leaf["output_len"]
        return owner

    amplitude = evaluators["amplitude_stage"]
    roots = plan["amplitude_stage"]["roots"]
    sector_of_output = {r["output_index"]: r["color_sector_id"] for r in roots}
    chunks = [set() for _ in amplitude["evaluator"]["chunks"]]
    owner = chunk_of(amplitude)
    for slot in amplitude["output_slots"]:
        ids = sorted({sector_of_output[c] for c in range(slot["component_start"], slot["component_stop"])})
        slot["color_selector_domain_ids"] = ids
        for o in range(slot["output_start"], slot["output_stop"]):
            chunks[owner[o]].update(ids)
    read_by_chunks(amplitude, chunks)
    for stage in reversed(evaluators["stages"]):
        chunks = [set() for _ in stage["evaluator"]["chunks"]]
        owner = chunk_of(stage)
        for slot in stage["output_slots"]:
            ids = sorted(sectors_of_current.get(slot["current_id"], set()))
            slot["color_selector_domain_ids"] = ids
            for o in range(slot["output_start"], slot["output_stop"]):
                chunks[owner[o]].update(ids)
        read_by_chunks(stage, chunks)
    return manifest


def nested_execution(manifest: Dict[str, Any], reduction: Dict[str, Any], global_factor: float = 1.0) -> Dict[str, Any]:
    """A nested execution of the same plan (helicity sum or colour selector):
    a copy of `manifest` without auxiliary executions, with `reduction` as
    its physics reduction override and its global coupling factor scaled by
    `global_factor`, so that a test sees which runtime answered."""
    nested = _copy_document(manifest)
    nested.update(helicity_sum_execution=None, helicity_selector_executions=[], color_selector_executions=[],
                  physics_reduction=copy.deepcopy(reduction))
    nested["runtime_schema"]["normalization"]["global_coupling_factor"] *= global_factor
    return nested


HELICITY_DUAL_LANE_CAPABILITY = "corvesta.compiled.helicity-dual-lane.v1"
COLOR_TOPOLOGY_LANES_CAPABILITY = "corvesta.compiled.color-topology-lanes.v1"
RUNTIME_SELECTORS_CAPABILITY = "corvesta.compiled.runtime-selectors.v1"


def declare_nested_capabilities(manifest: Dict[str, Any]) -> Dict[str, Any]:
    """`manifest`'s capability list joined by what its nested executions
    make it use: a helicity-sum execution its own list and the dual lane;
    colour-selector executions their lists, the colour-topology lanes and
    the runtime selectors."""
    used = set(manifest["required_runtime_capabilities"])
    if manifest.get("helicity_sum_execution"):
        used |= set(manifest["helicity_sum_execution"]["required_runtime_capabilities"]) | {HELICITY_DUAL_LANE_CAPABILITY}
    if manifest.get("color_selector_executions"):
        for entry in manifest["color_selector_executions"]:
            used |= set(entry["execution"]["required_runtime_capabilities"])
        used |= {COLOR_TOPOLOGY_LANES_CAPABILITY, RUNTIME_SELECTORS_CAPABILITY}
    manifest["required_runtime_capabilities"] = sorted(used)
    return manifest


# The physics record's name of each plan parameter kind the goldens use.
_PHYSICS_PARAMETER_KINDS = {"coupling_component": "coupling", "external_parameter": "external", "particle_mass": "mass",
                            "derived_parameter_component": "derived"}


def ee_mumu_live_physics() -> Dict[str, Any]:
    """Full-colour physics of e+ e- > mu+ mu- whose twelve vanishing
    helicities are structural zeros (never computed, coefficient 0) and
    whose four live ones have one reduction group each, numbered by the
    helicity's index."""
    from tests.support.artifact_builder import runtime_physics
    physics = runtime_physics(PROCESS_KEY, PROCESS, color_accuracy="full")
    groups = []
    for h in physics["helicities"]:
        if ee_mumu_live(tuple(h["values"])):
            groups.append({"id": f"g:{h['index']}", "representative_helicity_id": h["id"],
                           "representative_color_id": "color:singlet", "physical_helicity_ids": [h["id"]],
                           "physical_color_ids": ["color:singlet"]})
        else:
            h.update(computed=False, structural_zero=True, coefficient=0.0)
    physics["coverage"]["structural_zero_helicity_count"] = 16 - len(groups)
    physics["reduction"]["groups"] = groups
    return physics


def _digest(text: str) -> str:
    return hashlib.sha256(text.encode()).hexdigest()


def with_helicity_recurrence(manifest: Dict[str, Any], strategy: str = "retained-proof-graph") -> Dict[str, Any]:
    """The manifest's plan with a proven, materialised helicity recurrence
    (`strategy` "retained-proof-graph" or "quotient"; every current and every
    root its own class, so both keep the plan as it is): one selector domain
    per helicity assignment of a current's legs, in order of first use, then
    one complete domain per helicity of the process in index order; a
    complete domain no root serves is a structural zero; each other complete
    domain's schedule holds its roots and every current they depend on.
    A current's helicities are its spin-state list in label order."""
    plan = manifest["runtime_schema"]
    n = len(plan["external_particles"])
    currents = plan["current_storage"]["current_slots"]
    sources = {s["current_id"]: s for s in plan["source_fill"]["sources"]}
    roots = plan["amplitude_stage"]["roots"]

    def assignment(cid: int) -> tuple:
        c = currents[cid]
        spin = c["spin_state"] if isinstance(c["spin_state"], list) else [c["spin_state"]]
        return tuple(zip(c["external_labels"], spin))

    domains: List[tuple] = []
    for c in currents:
        if assignment(c["current_id"]) not in domains:
            domains.append(assignment(c["current_id"]))
    complete = [tuple((leg + 1, 1 if (k >> (n - 1 - leg)) & 1 else -1) for leg in range(n)) for k in range(2 ** n)]
    domains += complete
    domain_of = {a: d for d, a in enumerate(domains)}
    parents: Dict[int, set] = {}
    for stage in plan["stages"]:
        for x in stage["interactions"]:
            parents.setdefault(x["result_current_id"], set()).update({x["left_current_id"], x["right_current_id"]})

    def ancestors(cid: int) -> set:
        out, todo = set(), [cid]
        while todo:
            c = todo.pop()
            if c not in out:
                out.add(c)
                todo += list(parents.get(c, ()))
        return out

    def root_domain(r: Dict[str, Any]) -> int:
        return domain_of[tuple(sorted(set(assignment(r["left_current_id"])) | set(assignment(r["right_current_id"]))))]

    proof = {"status": "proven", "algorithm": "canonical-source-transition-dependency-shape-v1",
             "transition_contract_ids": []}
    classes, mappings, routes = [], [], []
    for c in currents:
        cid = c["current_id"]
        digest = _digest(f"current {cid}")
        classes.append({"class_id": "helicity-current-sha256:" + digest, "representative_current_id": cid,
                        "external_labels": list(c["external_labels"]), "source_class": c["is_source"],
                        "members": [{"current_id": cid, "selector_domain_id": domain_of[assignment(cid)],
                                     "factor": [1.0, 0.0]}], "proof": dict(proof, digest=digest)})
        if c["is_source"]:
            s = sources[cid]
            state = next(k for k, st in enumerate(s["source_ir"]["states"]) if st["helicity"] == s["source_helicity"])
            mapping = {"current_id": cid, "external_label": s["leg_label"], "helicity": s["source_helicity"],
                       "chirality": s["chirality"], "spin_state": s["spin_state"], "declared_state_index": state,
                       "selector_domain_id": domain_of[assignment(cid)],
                       "recurrence_class_id": "helicity-current-sha256:" + digest, "representative_current_id": cid,
                       "source_contract_digest": _digest(f"source {cid}"), "factor": [1.0, 0.0]}
            mappings.append(mapping)
            routes.append({"materialized_current_id": cid, "external_label": s["leg_label"],
                           "helicity": s["source_helicity"], "chirality": s["chirality"], "spin_state": s["spin_state"],
                           "declared_state_index": state, "selector_domain_id": mapping["selector_domain_id"],
                           "factor": [1.0, 0.0]})
    amplitude_classes, amplitude_routes = [], []
    served: Dict[int, List[int]] = {}
    for i, r in enumerate(roots):
        d = root_domain(r)
        served.setdefault(d, []).append(i)
        digest = _digest(f"root {i}")
        amplitude_classes.append({"class_id": "helicity-amplitude-sha256:" + digest, "representative_root_id": i,
                                  "members": [{"root_id": i, "selector_domain_ids": [d], "factor": [1.0, 0.0]}],
                                  "proof": dict(proof, digest=digest)})
        amplitude_routes.append({"materialized_root_id": i, "selector_domain_ids": [d],
                                 "factor": [1.0 / math.sqrt(r["helicity_weight"]), 0.0], "residual": False})
    first_complete = len(domains) - len(complete)
    zeros = [d for d in range(first_complete, len(domains)) if d not in served]
    schedules = []
    for d in range(first_complete, len(domains)):
        active = set()
        for i in served.get(d, []):
            active |= ancestors(roots[i]["left_current_id"]) | ancestors(roots[i]["right_current_id"])
        schedules.append({"selector_domain_id": d, "active_current_ids": sorted(active),
                          "active_root_ids": served.get(d, []), "structural_zero": d in zeros})
    plan["helicity_recurrence"] = {
        "kind": "pyvorantel-helicity-recurrence", "contract_version": 1,
        "proof_algorithm": "canonical-source-transition-dependency-shape-v1", "current_count": len(currents),
        "amplitude_root_count": len(roots),
        "proof_counts": {"recurrence_class_count": len(classes), "optimized_recurrence_class_count": 0,
                         "optimized_current_count": 0, "residual_current_count": 0,
                         "amplitude_class_count": len(amplitude_classes), "optimized_amplitude_class_count": 0,
                         "residual_amplitude_count": 0, "source_state_mapping_count": len(mappings),
                         "physical_helicity_count": len(complete), "structural_zero_helicity_count": len(zeros)},
        "selector_domains": [{"id": d, "complete": len(a) == n,
                              "source_states": [{"external_label": label, "helicity": h} for label, h in a]}
                             for d, a in enumerate(domains)],
        "source_state_mappings": mappings, "recurrence_classes": classes, "amplitude_classes": amplitude_classes,
        "residual_current_ids": [], "residual_root_ids": [], "structural_zero_selector_domain_ids": zeros,
        "diagnostics": [],
        "materialization": {
            "kind": "pyvorantel-helicity-recurrence-materialization", "contract_version": 1, "strategy": strategy,
            "proof_current_count": len(currents), "proof_root_count": len(roots),
            "materialized_current_count": len(currents), "materialized_root_count": len(roots),
            "proof_to_materialized_current": list(range(len(currents))), "source_routes": routes,
            "amplitude_routes": amplitude_routes, "selector_schedules": schedules},
    }
    return manifest


def ee_mumu_quotient_execution() -> Dict[str, Any]:
    """e+ e- > mu+ mu- as the quotient of its helicity recurrence: the final
    plan holds one source per leg (declaring both helicities), one photon
    current J12, one muon current J123 and one root, and its recurrence
    (strategy "quotient") proves the live-root plan of `ee_mumu_execution`
    (20 currents, 4 roots) onto it: every leg's two sources, the four
    photons and the eight muons are one class each with factor 1, the four
    roots one amplitude class; each live helicity's schedule runs the whole
    final plan with its own source states. The one coherent group is "g:0"
    (`ee_mumu_quotient_physics`)."""
    dag = _Dag(process=PROCESS, key=PROCESS_KEY, pdgs=list(PDGS), roles=list(ROLES),
               particles=[{"pdg": 11, "mass": 0.0, "mass_parameter": None},
                          {"pdg": 13, "mass": 0.0, "mass_parameter": None},
                          {"pdg": 22, "mass": 0.0, "mass_parameter": None}],
               model_parameters=[{"name": "EE", "kind": "coupling_component", "parameter_index": 0,
                                  "default": E_CHARGE, "pdg": None, "runtime_name": None, "complex_component": None}],
               normalization={"color_factor": 1.0, "global_coupling_factor": 1.0, "average_factor": 4.0,
                              "identical_factor": 1.0, "qcd_coupling_power": 0, "electroweak_coupling_power": 4},
               color_accuracy="full", library="kernels/ee_mumu.so")
    dag.add_sources("fermion", "fermion", "dirac", helicities=(-1,))
    source = {leg: (cid, cid) for (leg, _), cid in dag.sources.items()}
    photon = dag.current(pdg=22, legs=[0, 1], spin=[-1, 1], variant="propagated", kind="vector")
    muon = dag.current(pdg=-13, legs=[0, 1, 2], spin=[-1, 1, -1], variant="unpropagated", kind="dirac-fermion")
    dag.interaction(0, source[0], source[1], photon, "photon")
    dag.interaction(1, photon, source[2], muon, "muon")
    dag.root(muon, source[3], basis="dirac", coefficients=[[1.0, 0.0]] * DIM, group=0)
    manifest = dag.build()
    proof = with_helicity_recurrence(ee_mumu_execution(live_only=True), "quotient")["runtime_schema"]["helicity_recurrence"]
    image = {c: c // 2 for c in range(8)} | {c: 4 for c in range(8, 12)} | {c: 5 for c in range(12, 20)}
    classes = []
    for m in range(6):
        merged = [c for c in proof["recurrence_classes"] if image[c["representative_current_id"]] == m]
        digest = _digest(f"class {m}")
        classes.append(dict(merged[0], class_id="helicity-current-sha256:" + digest,
                            members=[x for c in merged for x in c["members"]], proof=dict(merged[0]["proof"], digest=digest)))
    class_of = {x["current_id"]: c for c in classes for x in c["members"]}
    routes = []
    for mapping in proof["source_state_mappings"]:
        c = class_of[mapping["current_id"]]
        mapping.update(recurrence_class_id=c["class_id"], representative_current_id=c["representative_current_id"],
                       declared_state_index=0 if mapping["helicity"] < 0 else 1)
        routes.append({"materialized_current_id": image[mapping["current_id"]], "external_label": mapping["external_label"],
                       "helicity": mapping["helicity"], "chirality": mapping["chirality"],
                       "spin_state": mapping["spin_state"], "declared_state_index": mapping["declared_state_index"],
                       "selector_domain_id": mapping["selector_domain_id"], "factor": [1.0, 0.0]})
    members = [x for c in proof["amplitude_classes"] for x in c["members"]]
    digest = _digest("roots")
    amplitude = dict(proof["amplitude_classes"][0], class_id="helicity-amplitude-sha256:" + digest, members=members,
                     proof=dict(proof["amplitude_classes"][0]["proof"], digest=digest))
    mat = proof["materialization"]
    mat.update(materialized_current_count=6, materialized_root_count=1,
               proof_to_materialized_current=[image[c] for c in range(20)], source_routes=routes,
               amplitude_routes=[{"materialized_root_id": 0, "selector_domain_ids": x["selector_domain_ids"],
                                  "factor": [1.0, 0.0], "residual": False} for x in members])
    for schedule in mat["selector_schedules"]:
        if not schedule["structural_zero"]:
            schedule.update(active_current_ids=list(range(6)), active_root_ids=[0])
    proof.update(recurrence_classes=classes, amplitude_classes=[amplitude])
    proof["proof_counts"].update(recurrence_class_count=6, optimized_recurrence_class_count=6, optimized_current_count=20,
                                 amplitude_class_count=1, optimized_amplitude_class_count=1)
    manifest["runtime_schema"]["helicity_recurrence"] = proof
    return manifest


def ee_mumu_quotient_physics() -> Dict[str, Any]:
    """`ee_mumu_live_physics` with one reduction group "g:0" for the four
    live helicities, the one coherent group of the quotient plan."""
    physics = ee_mumu_live_physics()
    live = [g["physical_helicity_ids"][0] for g in physics["reduction"]["groups"]]
    physics["reduction"]["groups"] = [{"id": "g:0", "representative_helicity_id": live[0],
                                       "representative_color_id": "color:singlet", "physical_helicity_ids": live,
                                       "physical_color_ids": ["color:singlet"]}]
    return physics


HELICITY_SELECTOR_UNION_CAPABILITY = "corvesta.compiled.helicity-selector-union.v1"


def with_helicity_selector_execution(manifest: Dict[str, Any], mode: str, domains: List[int], reduction: Dict[str, Any],
                                     global_factor: float = 1.0) -> Dict[str, Any]:
    """A manifest carrying a materialised recurrence with one helicity-selector
    execution serving `domains` in `mode` ("nested-runtime": a copy of the
    manifest with its recurrence; "parent-closure": a copy without it), its
    reduction override `reduction` and its global factor scaled by
    `global_factor`; the capabilities declared as the content uses them."""
    nested = nested_execution(manifest, reduction, global_factor)
    if mode == "parent-closure":
        nested["runtime_schema"]["helicity_recurrence"] = None
    manifest["helicity_selector_executions"] = [{"selector_domain_ids": list(domains), "schedule_mode": mode,
                                                 "execution": nested}]
    manifest["required_runtime_capabilities"] = sorted(
        set(manifest["required_runtime_capabilities"]) | set(nested["required_runtime_capabilities"]) |
        {HELICITY_SELECTOR_UNION_CAPABILITY, RUNTIME_SELECTORS_CAPABILITY})
    return manifest


def complete_selector_domain(process: str, index: int) -> int:
    """The selector-domain id of physical helicity `index` in the manifest
    `with_helicity_recurrence` writes for `process` ("gg_gg", else the
    live-root e+ e-): the complete domains come last."""
    manifest = gg_gg_execution() if process == "gg_gg" else ee_mumu_execution(live_only=True)
    domains = with_helicity_recurrence(manifest)["runtime_schema"]["helicity_recurrence"]["selector_domains"]
    return len(domains) - 16 + index


def _unedited_manifest(process: str, jit_roots: bool, jit_stages: bool, sector_runtimes: Optional[float],
                       full_color: Any, live_only: bool, helicity_lane: Any) -> tuple:
    """The manifest of compiled_artifact before its `edit`, and the C
    source of the sector plans' own kernels."""
    replayed = process == "gg_gg_lc_replay"
    colour_replay = {"gg_gg_color_replay": True, "gg_gg_full_color_all": False}.get(process)
    gluons = process == "gg_gg" or replayed or colour_replay is not None
    quotient = process == "ee_mumu_quotient"
    if colour_replay is not None:
        manifest = gg_gg_color_replay_execution(colour_replay)
    elif full_color is not None:
        manifest = gg_gg_full_color_execution(full_color, process)
    elif replayed:
        manifest = plane_arena_execution(gg_gg_lc_replay_execution())
    else:
        manifest = plane_arena_execution(gg_gg_execution() if gluons else ee_mumu_quotient_execution() if quotient
                                         else ee_mumu_execution(jit_roots, jit_stages, live_only))
    extra_kernels = ""
    if replayed and sector_runtimes is not None:
        tag_color_selectors(manifest)
        physics_of_plan = gg_gg_physics(replayed=True)
        executions = []
        for sector in manifest["compiled"]["lc_topology_replay"]["materialized_sector_ids"]:
            prefix = f"gg_gg_s{sector}"
            own = plane_arena_execution(_gg_gg_dag([sector], prefix)[1])
            reduction = dict(physics_of_plan["reduction"], groups=_gg_gg_groups(physics_of_plan, [sector]))
            executions.append({"materialized_sector_id": sector,
                               "execution": nested_execution(own, reduction, sector_runtimes)})
            # The metadata record's type is declared once, by the primary's entries.
            entries = direct_application_c_source(own).split("\n", 1)[1]
            extra_kernels += gg_gg_kernels_c_source([sector], prefix, prelude=False) + entries
        manifest["color_selector_executions"] = executions
        declare_nested_capabilities(manifest)
    if helicity_lane is not None:
        with_helicity_recurrence(manifest, helicity_lane)
    return manifest, extra_kernels


# The unedited manifests of compiled_artifact this process made, pickled,
# keyed by the arguments that make them: the compiled lane's test files
# build the same gluon plans again and again, each edited its own way (a
# tenth to a third of a second each, in the plane-arena rewrite and the
# sector plans), and an unpickled copy costs milliseconds.
_UNEDITED_MANIFESTS: Dict[bytes, bytes] = {}


def _manifest_before_edit(*arguments: Any) -> tuple:
    try:
        key = pickle.dumps(arguments, protocol=pickle.HIGHEST_PROTOCOL)
    except (pickle.PicklingError, TypeError, AttributeError):
        return _unedited_manifest(*arguments)
    stored = _UNEDITED_MANIFESTS.get(key)
    if stored is None:
        stored = _UNEDITED_MANIFESTS[key] = pickle.dumps(_unedited_manifest(*arguments),
                                                          protocol=pickle.HIGHEST_PROTOCOL)
    return pickle.loads(stored)


# The builders compiled_artifact made in this process, pickled, keyed by
# its pickled arguments: the test files of the compiled lane build the same
# gluon artifacts again and again (a tenth to a third of a second each, in
# the plane-arena rewrite, the kernel sources and the payload records), and
# an unpickled copy costs milliseconds. A builder made with an `edit` (a
# callable, which cannot be keyed) is made afresh.
_COMPILED_ARTIFACTS: Dict[bytes, bytes] = {}


def compiled_artifact(root: Any, *, compiler: str = "cc", edit: Any = None, process: str = "ee_mumu",
                      jit_roots: bool = False, jit_stages: bool = False, sector_runtimes: Optional[float] = None,
                      full_color: Any = None, live_only: bool = False, helicity_lane: Any = None) -> Any:
    """The builder of `_compiled_artifact` under `root`; the same arguments
    without `edit` give an independent copy of the first one this process
    built (its root set to `root`)."""
    arguments = dict(compiler=compiler, process=process, jit_roots=jit_roots, jit_stages=jit_stages,
                     sector_runtimes=sector_runtimes, full_color=full_color, live_only=live_only,
                     helicity_lane=helicity_lane)
    key = None
    if edit is None:
        try:
            key = pickle.dumps(sorted(arguments.items()), protocol=pickle.HIGHEST_PROTOCOL)
        except (pickle.PicklingError, TypeError, AttributeError):
            key = None
    stored = _COMPILED_ARTIFACTS.get(key) if key is not None else None
    if stored is None:
        built = _compiled_artifact(root, edit=edit, **arguments)
        if key is None:
            return built
        stored = _COMPILED_ARTIFACTS[key] = pickle.dumps(built, protocol=pickle.HIGHEST_PROTOCOL)
    built = pickle.loads(stored)
    built.root = Path(root)
    return built


def _compiled_artifact(root: Any, *, compiler: str = "cc", edit: Any = None, process: str = "ee_mumu",
                       jit_roots: bool = False, jit_stages: bool = False, sector_runtimes: Optional[float] = None,
                       full_color: Any = None, live_only: bool = False, helicity_lane: Any = None) -> Any:
    """A complete compiled artifact of e+ e- > mu+ mu- that `Runtime` loads:
    the plane-arena form of the golden manifest (passed to `edit` first when
    given) at "processes/ee_mumu/execution.json", its row and DirectApplication
    kernels compiled here with `compiler` into the declared library
    "processes/ee_mumu/kernels/ee_mumu.so", every leaf's evaluator state
    beside it, and full-colour physics with one reduction group per root
    declaring the plan's model parameters.
    With `live_only` the plan has only the four non-vanishing roots and the
    physics is `ee_mumu_live_physics()`; with `helicity_lane` (a strategy)
    the plan carries `with_helicity_recurrence`.
    With `process` "gg_gg" the same for g g > g g at leading colour, with
    `gg_gg_physics()`; with "gg_gg_lc_replay" for `gg_gg_lc_replay_execution()`
    with `gg_gg_physics(replayed=True)`, and with `sector_runtimes` its stages
    tagged by sector and one colour-selector execution per computed sector
    (before `edit`): a plan computing that sector alone (its leaves' own
    functions "gg_gg_s{sector}_…" in the same library) reduced over just its
    roots, its global factor times `sector_runtimes`. With `jit_roots` the e+ e- amplitude stage's leaves are
    JIT plane applications of `EE_ROOT_LISTING`, compiled here by the
    module's `_compile_tarnex_plane_application_v2` and declared at their
    "planes/" paths; with `jit_stages` every leaf is, from `ee_mumu_listing`.
    With "gg_gg_color_replay" the full-colour colour topology replay of
    `gg_gg_color_replay_execution()`, with "gg_gg_full_color_all" the same
    process computing every ordering, both over every helicity with
    `gg_gg_color_replay_physics`.
    With `full_color` "fft" or "matrix" (process "gg_gg" or "gg_ggg") the
    one-helicity full-colour gluon manifest of `gg_gg_full_color_execution`
    with `gg_gg_full_color_physics(process)`; for "fft" the symmetric-group
    payload of the trace-basis kernel is a colour-contraction member of the
    artifact's evaluators.qelbin.
    The builder is returned unwritten (call `write()`)."""
    import json

    from tests.support.artifact_builder import (NATIVE_TRIPLE, ArtifactBuilder, add_native_library, canonical_json,
                                                runtime_physics)
    replayed = process == "gg_gg_lc_replay"
    colour_replay = {"gg_gg_color_replay": True, "gg_gg_full_color_all": False}.get(process)
    gluons = process == "gg_gg" or replayed or colour_replay is not None
    quotient = process == "ee_mumu_quotient"
    manifest, extra_kernels = _manifest_before_edit(process, jit_roots, jit_stages, sector_runtimes, full_color,
                                                    live_only, helicity_lane)
    if edit is not None:
        edit(manifest)
    key, expression, pdgs = manifest["key"], manifest["process"], manifest["external_pdg_order"]
    b = ArtifactBuilder(root, target={"triple": NATIVE_TRIPLE, "cpu_features": []})
    b.add_payload(b.requested_path, b"[model]\nname = \"qed\"\n", role="configuration-requested",
                  media_type="application/toml")
    b.add_payload(b.effective_path, b"[model]\nname = \"qed\"\n", role="configuration-effective",
                  media_type="application/toml")
    if colour_replay is not None:
        physics = gg_gg_color_replay_physics(colour_replay)
    elif full_color is not None:
        physics = gg_gg_full_color_physics(process)
    elif gluons:
        physics = gg_gg_physics(replayed)
    else:
        physics = ee_mumu_quotient_physics() if quotient else (
            ee_mumu_live_physics() if live_only else runtime_physics(PROCESS_KEY, PROCESS, color_accuracy="full"))
    # Every model parameter of the plan, mutable unless derived.
    physics["model_parameters"] = [
        {"name": p["runtime_name"] or p["name"], "kind": _PHYSICS_PARAMETER_KINDS[p["kind"]],
         "default_real": p["default"], "default_imaginary": 0.0, "mutable": p["kind"] != "derived_parameter_component"}
        for p in manifest["runtime_schema"]["model_parameters"]]
    b.add_process(key, expression, pdgs, color_accuracy=manifest["color_accuracy"],
                  capabilities=manifest["required_runtime_capabilities"], physics=canonical_json(physics).encode())
    directory = f"processes/{key}"
    b.evaluator_manifest_path = f"{directory}/execution.json"
    b.add_payload(b.evaluator_manifest_path, json.dumps(manifest).encode(), role="evaluator-manifest")
    computed = sorted({k for k, r in gg_gg_lc_replay_orderings().items() if k == r}) if replayed else None
    if colour_replay:
        computed = list(GG_GG_COLOR_REPLAY_SECTORS)
    helicity = GG_GG_FULL_COLOR_HELICITY if full_color is not None else None
    if process == "gg_ggg":
        rows = gg_ggg_kernels_c_source()
    else:
        rows = (gg_gg_kernels_c_source(computed, helicity=helicity) if gluons
                else ee_mumu_kernels_c_source() + DERIVED_COUPLING_C)
    if full_color == "fft":
        b.add_container("model/evaluators.qelbin", [(f"{directory}/{FFT_PAYLOAD_PATH}", QELBIN_COLOR_CONTRACTION_KIND,
                                                     full_color_fft_payload(process))])
    source = rows + direct_application_c_source(manifest) + extra_kernels
    add_native_library(b, f"{directory}/kernels", key, source, compiler=compiler, process_id=key)
    evaluators = manifest["compiled"]["stage_evaluators"]
    stages = evaluators["stages"] + [evaluators["amplitude_stage"]]
    if replayed and sector_runtimes is not None:
        for entry in manifest["color_selector_executions"]:
            own = entry["execution"]["compiled"]["stage_evaluators"]
            stages += own["stages"] + [own["amplitude_stage"]]
    for stage in stages:
        for leaf in stage["evaluator"]["chunks"]:
            if leaf["kind"] == "tarnex-application-evaluator":
                import pyvorantel._corvesta as module
                kind = leaf["application_path"].rsplit("/", 1)[-1].split("_")[-2]
                image = module._compile_tarnex_plane_application_v2(ee_mumu_listing(kind), leaf["input_len"],
                                                                    leaf["output_len"], leaf["optimization_level"], False)
                b.add_payload(f"{directory}/{leaf['plane_application']['application_path']}", image,
                              role="evaluator-state", media_type="application/octet-stream", process_id=key)
                # The row image the descriptor names is declared too (every
                # evaluator file is confined at load); the arena runs the
                # plane image only, so the same listing's image stands in.
                b.add_payload(f"{directory}/{leaf['application_path']}", image, role="evaluator-state",
                              media_type="application/octet-stream", process_id=key)
                continue
            b.add_payload(f"{directory}/{leaf['evaluator_state_path']}", evaluator_state_payload(leaf["function_name"]),
                          role="evaluator-state", media_type="application/octet-stream", process_id=key)
    return b


# The census counts are free-key maps: they keep their object form.
MANIFEST_RAW_MEMBERS = PLAN_RAW_MEMBERS | {"final", "peak"}


def positional_form(manifest: Dict[str, Any]) -> Any:
    """The array form of a whole manifest written in declaration order."""
    return plan_positional_form(manifest, raw_members=MANIFEST_RAW_MEMBERS)


def _main() -> None:
    """`python3 -m tests.support.compiled_manifest [ee_mumu|gg_gg] [jit_roots|jit_stages] [live_only] [plane_arena] [helicity_lane] [color_selectors] [positional|kernels|physics|live_physics|root_listing|photon_listing|muon_listing|plane_arena_refusals]`
    prints the manifest on one line, the C source of its kernels, the
    contract refusals (per case a JSON line of its id, kind, message and
    whether it validates, then its manifest), or the
    physics record of e+ e- > mu+ mu- (one reduction group per helicity,
    group k serving root k; with gg_gg_lc_replay that of
    `gg_gg_physics(replayed=True)`; `live_physics`: `ee_mumu_live_physics()`);
    `artifact DIRECTORY [gg_gg|gg_gg_lc_replay] [sector_runtimes]` writes the
    complete compiled artifact of `compiled_artifact` there (sector runtimes
    scaled by 3) and prints its root. `[gg_gg|gg_ggg] full_color_fft|full_color_matrix`
    prints the one-helicity full-colour manifest (`kernels` beside it: its
    kernels, plane entries included), `[gg_ggg] fft_payload` the hex of its
    symmetric-group FFT payload."""
    import json
    import sys
    if len(sys.argv) > 2 and sys.argv[1] == "artifact":
        from pathlib import Path
        named = [p for p in ("gg_gg", "gg_gg_lc_replay") if p in sys.argv[3:]]
        sectors = 3.0 if "sector_runtimes" in sys.argv[3:] else None
        print(compiled_artifact(Path(sys.argv[2]), process=named[0] if named else "ee_mumu",
                                sector_runtimes=sectors).write())
        return
    if "physics" in sys.argv[1:] and "gg_gg_lc_replay" in sys.argv[1:]:
        print(json.dumps(gg_gg_physics(replayed=True)))
        return
    full_color = next((kind for kind in ("fft", "matrix") if f"full_color_{kind}" in sys.argv[1:]), None)
    gluon_process = "gg_ggg" if "gg_ggg" in sys.argv[1:] else "gg_gg"
    if "fft_payload" in sys.argv[1:]:
        print(full_color_fft_payload(gluon_process).hex())
        return
    if full_color is not None:
        manifest = gg_gg_full_color_execution(full_color, gluon_process)
        if "kernels" in sys.argv[1:]:
            rows = (gg_ggg_kernels_c_source() if gluon_process == "gg_ggg"
                    else gg_gg_kernels_c_source(helicity=GG_GG_FULL_COLOR_HELICITY))
            sys.stdout.write(rows + direct_application_c_source(manifest))
        else:
            print(json.dumps(manifest))
        return
    if "live_physics" in sys.argv[1:]:
        print(json.dumps(ee_mumu_live_physics()))
        return
    if "physics" in sys.argv[1:]:
        from tests.support.artifact_builder import runtime_physics
        print(json.dumps(runtime_physics(PROCESS_KEY, PROCESS, color_accuracy="full")))
        return
    if "kernels" in sys.argv[1:]:
        sys.stdout.write(gg_gg_kernels_c_source() if "gg_gg" in sys.argv[1:] else ee_mumu_kernels_c_source())
        if "plane_arena" in sys.argv[1:]:
            golden = gg_gg_execution() if "gg_gg" in sys.argv[1:] else ee_mumu_execution()
            sys.stdout.write(direct_application_c_source(plane_arena_execution(golden)))
        return
    if "plane_arena_refusals" in sys.argv[1:]:
        for case, jit, mutate, kind, message, validates in plane_arena_contract_refusals():
            print(json.dumps({"id": case, "kind": kind, "message": message, "validates": validates}))
            print(json.dumps(plane_arena_contract_refusal_manifest(jit, mutate)))
        return
    if "root_listing" in sys.argv[1:]:
        print(EE_ROOT_LISTING)
        return
    for kind in ("photon", "muon"):
        if f"{kind}_listing" in sys.argv[1:]:
            print(ee_mumu_listing(kind))
            return
    manifest = gg_gg_execution() if "gg_gg" in sys.argv[1:] else ee_mumu_execution("jit_roots" in sys.argv[1:],
                                                                                 "jit_stages" in sys.argv[1:],
                                                                                 "live_only" in sys.argv[1:])
    if "plane_arena" in sys.argv[1:]:
        manifest = plane_arena_execution(manifest)
    if "helicity_lane" in sys.argv[1:]:
        manifest = with_helicity_recurrence(manifest)
    if "color_selectors" in sys.argv[1:]:
        manifest = tag_color_selectors(manifest)
    if "positional" in sys.argv[1:]:
        manifest = positional_form(manifest)
    print(json.dumps(manifest))


# ---------------------------------------------------------------------------
# Single changes to the plane-arena forms of e+ e- > mu+ mu- that break the
# compiled-plane-arena-v1 contract, each with the kind and text of the first
# check it breaks. Rows whose `validates` is False break the manifest's own
# validation as well: they are for the contract's checks on records the
# validation would already refuse (the contract must still refuse them and
# read nothing out of bounds).

PLANE_ARENA_INCOMPLETE = ("compiled-plane-arena-v1 capability, fused direct-capable leaves, and stage bindings do not "
                          "form one complete execution contract")
PHOTON_STAGE_LABEL = f"{PROCESS_KEY}.stage1"


def _arena_stage(m: Dict[str, Any], n: int = 0) -> Dict[str, Any]:
    se = m["compiled"]["stage_evaluators"]
    return (se["stages"] + [se["amplitude_stage"]])[n]


def _arena_contract(m: Dict[str, Any], n: int = 0) -> Dict[str, Any]:
    return _arena_stage(m, n)["compiled_plane_arena"]


def _drop_capability(m):
    m["required_runtime_capabilities"].remove(PLANE_ARENA_CAPABILITY)


def _drop_stage_capability(m):
    m["compiled"]["stage_evaluators"]["required_runtime_capabilities"].remove(PLANE_ARENA_CAPABILITY)


def _drop_stage_evaluators(m):
    m["compiled"]["stage_evaluators"] = None


def _only_first_stage_bound(m):
    """Nothing declared, one stage bound: neither the old form nor the contract."""
    _drop_capability(m)
    _drop_stage_capability(m)
    for n in (1, 2):
        _arena_stage(m, n)["compiled_plane_arena"] = None


def _unbind_amplitude_stage(m):
    m["compiled"]["stage_evaluators"]["amplitude_stage"]["compiled_plane_arena"] = None


def _row_only_leaf(m):
    _arena_stage(m)["evaluator"]["chunks"][0]["native_direct_application"] = None


def _set_contract(n, key, value):
    def mutate(m):
        _arena_contract(m, n)[key] = value
    return mutate


def _set_leaf(key, value, n=0):
    def mutate(m):
        _arena_contract(m, n)["leaves"][0][key] = value
    return mutate


def _set_selection(ids):
    def mutate(m):
        m["compiled"]["momentum_slot_ids"] = ids
    return mutate


def _drop_last_input_binding(m):
    _arena_contract(m)["input_bindings"].pop()


def _repeat_last_output_binding(m):
    _arena_contract(m)["output_bindings"].append(dict(_arena_contract(m)["output_bindings"][-1]))


def _flip_input_binding(m):
    b = _arena_contract(m)["input_bindings"][0]
    b["real_valued"] = not b["real_valued"]


def _swap_input_bindings(m):
    b = _arena_contract(m)["input_bindings"]
    b[0], b[1] = b[1], b[0]


def _set_input_index(k, index):
    """The DAG names input component k at another parameter index."""
    def mutate(m):
        _arena_stage(m)["input_components"][k]["parameter_index"] = index
    return mutate


def _huge_value_storage(m):
    m["runtime_schema"]["value_storage"]["component_count"] = 2 ** 33


def _shift_output_binding(m):
    _arena_contract(m)["output_bindings"][0]["component"] += 1


def _output_to_wrong_arena(m):
    _arena_contract(m)["output_bindings"][0]["arena"] = "amplitude"


def _edit_output_slot(n, k, **fields):
    def mutate(m):
        slots = _arena_stage(m, n)["output_slots"]
        slots[k if k >= 0 else len(slots) + k].update(fields)
    return mutate


def _lengthen_slot_components(m):
    _arena_stage(m)["output_slots"][0]["component_stop"] += 1


def _slot_past_outputs(m):
    slot = _arena_stage(m)["output_slots"][-1]
    slot["output_stop"] += 1
    slot["component_stop"] += 1


def _amplitude_slot_past_planes(m):
    slot = _arena_stage(m, 2)["output_slots"][-1]
    slot["component_start"] += 100
    slot["component_stop"] += 100


def _slots_write_one_component(m):
    a, b = _arena_stage(m)["output_slots"][:2]
    b["component_start"], b["component_stop"] = a["component_start"], a["component_stop"]


def _read_own_output(m):
    """The first value input of stage 1 names a component stage 1 writes (in
    the DAG and the bindings alike)."""
    written = _arena_stage(m)["output_slots"][0]["component_start"]
    for record in (_arena_stage(m)["input_components"][0], _arena_contract(m)["input_bindings"][0]):
        record["global_component"] = written


def _momentum_from_value_planes(m):
    """A momentum input whose global component lies among the value planes."""
    k = next(i for i, c in enumerate(_arena_stage(m)["input_components"]) if c["kind"] == "momentum")
    for record in (_arena_stage(m)["input_components"][k], _arena_contract(m)["input_bindings"][k]):
        record["global_component"] = 0


def _drop_leaf_binding(m):
    _arena_contract(m)["leaves"].pop()


def _leaf_reads_other_inputs(m):
    leaf = _arena_contract(m)["leaves"][0]
    leaf["input_indices"] = leaf["input_indices"][1:] + leaf["input_indices"][:1]


def _jit_root_level(level):
    """The first JIT root at `level` in its descriptor, its plane metadata and its binding."""
    def mutate(m):
        leaf = _arena_stage(m, 2)["evaluator"]["chunks"][0]
        leaf["optimization_level"] = level
        leaf["plane_application"]["optimization_level"] = level
        bound = _arena_contract(m, 2)["leaves"][0]
        bound["optimization_level"] = bound["direct_codegen_optimization_level"] = level
    return mutate


def _jit_root_without_plane_application(m):
    _arena_stage(m, 2)["evaluator"]["chunks"][0]["plane_application"] = None


def plane_arena_contract_refusals() -> List[Any]:
    """(id, jit_roots, mutate, kind, message, validates) for each refusal;
    `jit_roots` selects the form whose roots are JIT plane applications."""
    incompatible = f"compiled plane-arena stage {PHOTON_STAGE_LABEL} has an incompatible direct ABI; regenerate the artifact"
    incomplete = f"compiled plane-arena stage {PHOTON_STAGE_LABEL} has incomplete direct bindings"
    inputs_disagree = f"compiled plane-arena stage {PHOTON_STAGE_LABEL} input bindings disagree with the DAG"
    outputs_disagree = f"compiled plane-arena stage {PHOTON_STAGE_LABEL} output bindings disagree with the DAG"
    leaves_disagree = f"compiled plane-arena stage {PHOTON_STAGE_LABEL} leaf bindings disagree with its source payload"
    stale = "compiled momentum-slot ids contain stale, duplicate, or unordered ids"
    omits = "compiled momentum-slot selection omits a leaf input"
    levels = "compiled-plane-arena-v1 supports compiled JIT optimization levels 0 through 3"
    rows = [
        ("declared-without-stage-evaluators", False, _drop_stage_evaluators, "Integrity",
         "compiled-plane-arena-v1 is declared without fused stage evaluators", False),
        ("manifest-capability-missing", False, _drop_capability, "Integrity", PLANE_ARENA_INCOMPLETE, True),
        ("stage-evaluator-capability-missing", False, _drop_stage_capability, "Integrity", PLANE_ARENA_INCOMPLETE, True),
        ("undeclared-with-one-stage-bound", False, _only_first_stage_bound, "Integrity", PLANE_ARENA_INCOMPLETE, True),
        ("amplitude-stage-unbound", False, _unbind_amplitude_stage, "Integrity", PLANE_ARENA_INCOMPLETE, True),
        ("leaf-without-direct-application", False, _row_only_leaf, "Integrity", PLANE_ARENA_INCOMPLETE, True),
        ("no-momentum-selection", False, _set_selection(None), "Compatibility",
         "compiled execution omits generation-time momentum-slot selection; regenerate the artifact", True),
        ("selection-repeats", False, _set_selection([0, 2, 2]), "Artifact", stale, True),
        ("selection-descends", False, _set_selection([1, 0]), "Artifact", stale, True),
        ("selection-stale", False, _set_selection([0, 1, 2, 3, 4, 5, 6]), "Artifact", stale, True),
        ("selection-huge-id", False, _set_selection([2 ** 64 - 1]), "Artifact", stale, True),
        ("empty-selection", False, _set_selection([]), "Integrity", omits, True),
        ("selection-omits-photon-momentum", False, _set_selection([0, 1, 2, 3]), "Integrity", omits, True),
        *[(f"abi-{key}", False, _set_contract(0, key, value), "Compatibility", incompatible, True)
          for key, value in [("schema_version", 2), ("kind", "compiled-plane-arena"),
                             ("application_abi", NATIVE_DIRECT_ABI[:-1] + "2"),
                             ("source_application_abi", PLANE_APPLICATION_ABI),
                             ("element_layout", "interleaved-complex"), ("output_operation", "accumulate"),
                             ("output_factor", "coupling"), ("input_output_aliasing", "allowed"),
                             ("output_output_aliasing", "allowed")]],
        ("abi-mixed-jit-and-native", False, _set_contract(0, "application_abi", COMPILED_PLANE_KERNEL_ABI),
         "Compatibility", incompatible, True),
        ("input-binding-missing", False, _drop_last_input_binding, "Integrity", incomplete, True),
        ("output-binding-repeated", False, _repeat_last_output_binding, "Integrity", incomplete, True),
        ("no-leaves", False, _set_contract(0, "leaves", []), "Integrity", incomplete, True),
        ("value-planes-beyond-u32", False, _huge_value_storage, "Integrity",
         "compiled plane-arena plane or scalar address space exceeds u32", False),
        ("input-index-beyond-bindings", False, _set_input_index(0, 10 ** 6), "Integrity",
         "compiled plane-arena input binding index is out of bounds", False),
        ("input-index-huge", False, _set_input_index(0, 2 ** 64 - 1), "Integrity",
         "compiled plane-arena input binding index is out of bounds", False),
        ("input-index-repeated", False, _set_input_index(1, 0), "Integrity",
         "compiled plane-arena input bindings contain duplicates", False),
        ("input-field", False, _flip_input_binding, "Integrity", inputs_disagree, True),
        ("input-order", False, _swap_input_bindings, "Integrity", inputs_disagree, True),
        ("output-slot-reversed", False, _edit_output_slot(0, 0, output_start=4, output_stop=0), "Integrity",
         "compiled plane-arena output binding range is invalid", False),
        ("output-slot-components-reversed", False, _edit_output_slot(0, 0, component_start=36, component_stop=32),
         "Integrity", "compiled plane-arena output binding range is invalid", False),
        ("output-slot-components-longer", False, _lengthen_slot_components, "Integrity",
         "compiled plane-arena output binding range is invalid", True),
        ("output-slot-past-outputs", False, _slot_past_outputs, "Integrity",
         "compiled plane-arena output binding is out of bounds", False),
        ("output-slot-at-u64-end", False,
         _edit_output_slot(0, -1, output_start=2 ** 64 - 5, output_stop=2 ** 64 - 1, component_start=2 ** 64 - 5,
                           component_stop=2 ** 64 - 1), "Integrity",
         "compiled plane-arena output binding is out of bounds", False),
        ("amplitude-slot-past-planes", False, _amplitude_slot_past_planes, "Integrity",
         "compiled plane-arena output binding is out of bounds", True),
        ("output-slots-write-one-component", False, _slots_write_one_component, "Integrity",
         "compiled plane-arena output bindings alias", True),
        ("output-component", False, _shift_output_binding, "Integrity", outputs_disagree, True),
        ("output-arena", False, _output_to_wrong_arena, "Integrity", outputs_disagree, True),
        ("stage-reads-its-output", False, _read_own_output, "Integrity",
         "compiled plane-arena fused stage aliases an input and output plane", True),
        ("leaf-binding-missing", False, _drop_leaf_binding, "Integrity",
         "compiled plane-arena leaf bindings do not cover the evaluator", True),
        ("leaf-level", False, _set_leaf("optimization_level", 2), "Integrity",
         "compiled plane-arena leaf optimization level disagrees with its source payload", True),
        ("leaf-codegen-level", False, _set_leaf("direct_codegen_optimization_level", 2), "Compatibility",
         "compiled plane-arena leaf direct code generation must match its standard P-kernel optimization level", True),
        *[(f"leaf-{key}", False, _set_leaf(key, value), "Integrity", leaves_disagree, True)
          for key, value in [("application_path", "kernels/other.so"), ("input_len", 16), ("output_len", 3),
                             ("output_start", 1), ("output_stop", 5), ("source_application_abi", PLANE_APPLICATION_ABI)]],
        ("leaf-input-indices", False, _leaf_reads_other_inputs, "Integrity", leaves_disagree, True),
        ("momentum-in-value-planes", False, _momentum_from_value_planes, "Integrity",
         "compiled leaf momentum input is outside momentum planes", True),
        ("jit-leaf-without-plane-application", True, _jit_root_without_plane_application, "Compatibility",
         "compiled TarnEx leaf predates the standard plane application ABI; regenerate the artifact", True),
        ("jit-leaf-level-4", True, _jit_root_level(4), "Compatibility", levels, True),
        ("jit-leaf-level-255", True, _jit_root_level(255), "Compatibility", levels, True),
    ]
    return rows


def plane_arena_contract_refusal_manifest(jit_roots: bool, mutate: Any) -> Dict[str, Any]:
    m = plane_arena_execution(ee_mumu_execution(jit_roots=jit_roots))
    mutate(m)
    return m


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
    out = ["#include <complex.h>", "#include <math.h>", "#include <stdint.h>", _GAMMA_C]
    for name in names:
        kind = name.split("_")[-2]
        out.append(f"uint64_t {name}_complexf64_get_buffer_len(void) {{ return 0u; }}")
        out.append(f"void {name}_complexf64(const double _Complex* in, double _Complex* scratch, double _Complex* out) "
                   f"{{ (void)scratch;{_BODIES[kind]}\n}}")
    return "\n".join(out) + "\n"


# The kernels of the golden g g > g g manifest: colour-ordered rules with
# Tr(TaTb) = delta (three-vertex (i/sqrt 2)[g(P-Q) + 2gQ - 2gP], four-vertex
# (i/2)[2gg - gg - gg]), every overall i dropped, all momenta outgoing. Each
# leaf reads its operands at the offsets the generator laid out for it.
#
#   pair   J_ab  = g/sqrt2 V(e_a, k_a; e_b, k_b) / (k_a + k_b)^2
#   triple Jt_abc = g/sqrt2 [V(J_ab, P_ab; e_c, k_c) + V(e_a, k_a; J_bc, P_bc)]
#                  + g^2/2 [2 (e_a.e_c) e_b - (e_a.e_b) e_c - (e_b.e_c) e_a]
#   root   A     = Jt . e_4

_GG_PRELUDE = """
#include <complex.h>
#include <math.h>
#include <stdint.h>
typedef double _Complex cx;
static cx dot(const cx* a, const cx* b) { return a[0]*b[0] - a[1]*b[1] - a[2]*b[2] - a[3]*b[3]; }
static double rdot(const double* a, const double* b) { return a[0]*b[0] - a[1]*b[1] - a[2]*b[2] - a[3]*b[3]; }
static void momentum(const cx* in, double* k) { for (int m = 0; m < 4; ++m) k[m] = creal(in[m]); }
/* out += c [ (J.K)(P - Q) + 2 (Q.J) K - 2 (P.K) J ] */
static void vertex3(const cx* j, const double* p, const cx* k, const double* q, cx c, cx* out) {
  cx jk = dot(j, k), qj = 0, pk = 0;
  for (int m = 0; m < 4; ++m) { double e = m == 0 ? 1.0 : -1.0; qj += e * q[m] * j[m]; pk += e * p[m] * k[m]; }
  for (int m = 0; m < 4; ++m) out[m] += c * (jk * (p[m] - q[m]) + 2.0 * qj * k[m] - 2.0 * pk * j[m]);
}
"""


def gg_gg_kernels_c_source(sectors: Any = None, prefix: Optional[str] = None, prelude: bool = True,
                           helicity: Any = None) -> str:
    """The C source of every leaf of `gg_gg_execution()` (of the manifest
    computing only `sectors`, its functions named by `prefix`, when given;
    of the one-helicity manifest of `helicity` when given), after the
    helpers they share unless `prelude` is false."""
    dag, _ = _gg_gg_dag(sectors, prefix, helicity)
    out = [_GG_PRELUDE] if prelude else []
    for layout in dag.leaf_layouts:
        name = layout["function"]
        out.append(f"uint64_t {name}_complexf64_get_buffer_len(void) {{ return 0u; }}")
        head = f"void {name}_complexf64(const cx* in, cx* scratch, cx* out) {{\n  (void)scratch;\n"
        if layout["kind"] == "pair":
            x = layout["interactions"][0]
            body = (f"  double ka[4], kb[4], p[4]; momentum(in + {x['left_momentum']}, ka); "
                    f"momentum(in + {x['right_momentum']}, kb);\n"
                    f"  for (int m = 0; m < 4; ++m) {{ p[m] = ka[m] + kb[m]; out[m] = 0; }}\n"
                    f"  cx g = in[{layout['parameters']}];\n"
                    f"  vertex3(in + {x['left']}, ka, in + {x['right']}, kb, g / sqrt(2.0) / rdot(p, p), out);\n")
        elif layout["kind"] == "triple":
            x0, x1 = layout["interactions"]
            body = (f"  double p0[4], q0[4], p1[4], q1[4];\n"
                    f"  momentum(in + {x0['left_momentum']}, p0); momentum(in + {x0['right_momentum']}, q0);\n"
                    f"  momentum(in + {x1['left_momentum']}, p1); momentum(in + {x1['right_momentum']}, q1);\n"
                    f"  cx g = in[{layout['parameters']}];\n"
                    f"  for (int m = 0; m < 4; ++m) out[m] = 0;\n"
                    f"  vertex3(in + {x0['left']}, p0, in + {x0['right']}, q0, g / sqrt(2.0), out);\n"
                    f"  vertex3(in + {x1['left']}, p1, in + {x1['right']}, q1, g / sqrt(2.0), out);\n"
                    f"  const cx* ea = in + {x1['left']}; const cx* eb = in + {x1['extra'][0]}; "
                    f"const cx* ec = in + {x0['right']};\n"
                    f"  cx ac = dot(ea, ec), ab = dot(ea, eb), bc = dot(eb, ec);\n"
                    f"  for (int m = 0; m < 4; ++m) out[m] += g * g * 0.5 * (2.0 * ac * eb[m] - ab * ec[m] - bc * ea[m]);\n")
        else:
            body = f"  out[0] = dot(in + {layout['left']}, in + {layout['right']});\n"
        out.append(head + body + "}")
    return "\n".join(out) + "\n"


if __name__ == "__main__":
    _main()
