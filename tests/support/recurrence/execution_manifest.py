"""A skeleton recurrence "execution.json" that passes every manifest check.

:func:`golden_manifest` returns the manifest of a leading-colour gluon process
(g g > g g, topology replay over the six colour orderings) as a plain dict;
tests change one value and hand ``json.dumps`` of it to the engine.
:func:`outer_process` is the matching process entry of "artifact.json".
The variants add the optional parts: a relation-discovery summary with its
commitments recomputed here, and a contracted-colour (nlc) form with its
colour-contraction reference and structural-zero certificate.

    manifest = golden_manifest()
    manifest["runtime_options"]["point_tile_size"] = 0
"""

from __future__ import annotations

import copy
import hashlib
import json

KEY = "gg_gg"
EXPRESSION = "g g > g g"
SECTORS = 6
LC_CAPABILITIES = ["corvesta.recurrence-color.lc.v1", "corvesta.recurrence-direct-arena.complex-f64.v1"]
CONTRACTED_CAPABILITIES = ["corvesta.recurrence-color.contracted.v1", "corvesta.recurrence-direct-arena.complex-f64.v1"]


def digest(name: str) -> str:
    return hashlib.sha256(name.encode()).hexdigest()


def canonical(value) -> bytes:
    """Compact JSON, keys sorted, UTF-8: the form the commitments hash."""
    return json.dumps(value, sort_keys=True, separators=(",", ":"), ensure_ascii=False).encode()


SCHEDULE_DIGEST = digest("root schedule")
SEMANTIC_DIGEST = digest("builder input")


def outer_process(color_accuracy: str = "lc") -> dict:
    return {"id": KEY, "expression": EXPRESSION, "color_accuracy": color_accuracy, "external_pdgs": [21, 21, 21, 21],
            "required_runtime_capabilities": list(LC_CAPABILITIES if color_accuracy == "lc" else CONTRACTED_CAPABILITIES)}


def _identity_bijection(count: int) -> dict:
    return {"count": count, "changes": []}


def _crossing() -> dict:
    return {"momentum_transform": "identity", "helicity_factor": 1, "chirality_factor": 1, "spin_state_factor": 1,
            "phase": [1.0, 0.0]}


def _gluon_template(template_id: int, helicity: int, spin_state: int) -> dict:
    return {
        "source_template_id": template_id, "current_state_template_id": 0, "dimension": 4,
        "helicity": helicity, "chirality": 0, "spin_state": spin_state,
        "source_ir": {
            "identity": {"canonical_id": "g", "species_id": "gluon", "anti_canonical_id": "g", "display_name": "g",
                         "anti_display_name": "g", "pdg_label": 21, "anti_pdg_label": 21,
                         "orientation": "self-conjugate", "self_conjugate": True},
            "statistics": "boson", "wavefunction_family": "vector", "component_dimension": 4,
            "states": [{"helicity": -1, "chirality": 0, "spin_state": 0},
                       {"helicity": 1, "chirality": 0, "spin_state": 1}],
            "crossing": _crossing(), "basis": "helicity", "mass_parameter": None, "width_parameter": None,
        },
        "crossing": _crossing(),
    }


def _schedule() -> dict:
    return {"current_count": 10, "source_row_count": 8, "contribution_count": 12, "finalization_count": 2,
            "amplitude_destination_count": 4, "closure_term_count": 4, "replay_target_count": SECTORS,
            "retained_helicity_count": 16, "resolved_helicity_count": 4, "exact_factor_count": 5}


def _inspection(schedule: dict) -> dict:
    return {
        "execution_mode": "recurrence",
        "recurrence_plan_abi": "pyvorantel-recurrence-plan-v2",
        "runtime_layout_abi": "pyvorantel-recurrence-runtime-layout-v2",
        "direct_template_abi": "pyvorantel-recurrence-direct-template-v1",
        "process_id": KEY,
        "lc_flow_layout": "topology-replay",
        "parameter_count": 2,
        "sector_count": SECTORS,
        "prepared_kernel_count": 0,
        "direct_executor_count": 3,
        "semantic_digest": SEMANTIC_DIGEST,
        "schedule_digest": SCHEDULE_DIGEST,
        "runtime_layout_digest": digest("runtime layout"),
        "schedule": schedule,
        "selector_work_certificate": {
            "schema_version": 1, "binding": "runtime_layout_digest",
            "persisted_union": {"current_count": 10, "semantic_component_count": 20, "source_row_count": 8,
                                "contribution_count": 12, "finalization_count": 2, "closure_count": 4,
                                "row_count": 26},
            "representatives": [
                {"representative_sector_id": 0, "public_flow_count": 4, "current_count": 8,
                 "semantic_component_count": 16, "source_row_count": 8, "contribution_count": 10,
                 "finalization_count": 2, "closure_count": 2, "amplitude_destination_count": 2, "row_count": 22},
                {"representative_sector_id": 3, "public_flow_count": 2, "current_count": 6,
                 "semantic_component_count": 12, "source_row_count": 6, "contribution_count": 6,
                 "finalization_count": 1, "closure_count": 2, "amplitude_destination_count": 2, "row_count": 15},
            ],
        },
        "construction": {"peak_current_count": 14, "peak_contribution_count": 20,
                         "peak_contribution_count_semantics": "resident-pending-contributions-v1",
                         "peak_dynamic_color_state_count": 7, "color_target_prune_count": 3,
                         "candidate_parent_pair_count": 30, "peak_to_final_current_ratio": 1.4,
                         "peak_to_final_contribution_ratio": 1.6666},
        "direct_arena": {"semantic_component_count": 20, "current_arena_components": 12,
                         "arena_component_reuse_count": 8, "momentum_form_count": 11, "selector_domain_count": 2,
                         "cache_footprint_policy": "selector-active-max-v1", "row_group_count": 5,
                         "packed_input_bytes": 0, "packed_output_bytes": 0, "scatter_bytes": 0},
        "runtime_container_member": {"path": "schedule/recurrence-direct-schedule-v2.bin", "size_bytes": 2000,
                                     "sha256": digest("plan member"), "container_size_bytes": 2432},
        "generation_timings_seconds": {"python_extraction": 0.01, "catalog_authentication": 0.002,
                                       "semantic_construction": 0.05, "direct_lowering": 0.03,
                                       "serialization": 0.001, "native_total": 0.09},
    }


def _binding(path: str = "recurrence-binding.bin") -> dict:
    return {
        "abi": "pyvorantel-recurrence-process-binding-v4",
        "process_id": KEY,
        "schedule_digest": SCHEDULE_DIGEST,
        "native_schedule_semantic_digest": digest("native schedule"),
        "process_digest": digest("process"),
        "process_semantic_digest": SEMANTIC_DIGEST,
        "process_support_words": [1],
        "remap": {
            "bijection_digest": digest("bijection"),
            "source_slots": [0, 1, 2, 3],
            "source_momentum_signs": [1, 1, 1, 1],
            "source_helicity_signs": [1, 1, 1, 1],
            "source_state_offsets": [0, 2, 4, 6, 8],
            "source_state_indices": [0, 1, 0, 1, 0, 1, 0, 1],
            "public_flow_ids": list(range(SECTORS)),
            "physical_sector_ids": list(range(SECTORS)),
            "state_templates": _identity_bijection(1),
            "source_templates": _identity_bijection(2),
            "direct_executors": _identity_bijection(3),
            "parameter_slots": _identity_bijection(2),
        },
        "path": path,
        "size_bytes": 180,
        "sha256": digest("binding payload"),
    }


def _plan(capabilities) -> dict:
    return {
        "kind": "pyvorantel-runtime-recurrence-execution",
        "builder_input_abi": "pyvorantel-recurrence-builder-input-v2",
        "recurrence_plan_abi": "pyvorantel-recurrence-plan-v2",
        "runtime_layout_abi": "pyvorantel-recurrence-runtime-layout-v2",
        "direct_template_abi": "pyvorantel-recurrence-direct-template-v1",
        "direct_backend_abi": "corvesta.recurrence-direct-backend.v1",
        "builder_input_sha256": SEMANTIC_DIGEST,
        "prepared_kernel_pack_digest": digest("prepared kernel pack"),
        "direct_template_catalog_digest": digest("direct-template catalog"),
        "required_runtime_capabilities": list(capabilities),
        "runtime_schedule": {
            "kind": "pyvorantel-recurrence-runtime-container", "schema_version": 1, "storage_abi": "qelbin-v1",
            "path": f"recurrence/schedules/{SCHEDULE_DIGEST}/recurrence-runtime.qelbin",
            "plan_member_path": "schedule/recurrence-direct-schedule-v2.bin", "size_bytes": 2432,
            "sha256": digest("container"), "member_count": 1, "unpacked_size_bytes": 2000,
            "index_sha256": digest("container index"),
        },
        "process_binding": _binding(),
        "inspection_summary": _inspection(_schedule()),
    }


def golden_manifest() -> dict:
    return {
        "schema_version": 3,
        "kind": "pyvorantel-runtime-recurrence-execution",
        "required_runtime_capabilities": list(LC_CAPABILITIES),
        "process": EXPRESSION,
        "key": KEY,
        "color_accuracy": "lc",
        "external_pdg_order": [21, 21, 21, 21],
        "builder_input_abi": "pyvorantel-recurrence-builder-input-v2",
        "recurrence_plan_abi": "pyvorantel-recurrence-plan-v2",
        "runtime_layout_abi": "pyvorantel-recurrence-runtime-layout-v2",
        "direct_template_abi": "pyvorantel-recurrence-direct-template-v1",
        "direct_backend_abi": "corvesta.recurrence-direct-backend.v1",
        "compiled_model_digest": digest("compiled model"),
        "recurrence_template_catalog_digest": digest("template catalog"),
        "prepared_kernel_pack_digest": digest("prepared kernel pack"),
        "direct_template_catalog_digest": digest("direct-template catalog"),
        "kernel_pack": {"manifest_path": "model/eager-kernel-pack.json", "payload_root": "model/eager-kernels"},
        "runtime_options": {"point_tile_size": 64, "workspace_mib": 64},
        "runtime_metadata": {
            "public_color_flows": [{"public_id": f"lc-{i}", "construction_sector_id": i, "target_sector_id": i}
                                   for i in range(SECTORS)],
            "runtime_parameters": [
                {"name": "aS", "kind": "real", "parameter_index": 0, "default": 0.118},
                {"name": "g.real", "kind": "complex", "parameter_index": 1, "default": 1.2, "runtime_name": "g",
                 "complex_component": "real"},
                {"name": "g.imag", "kind": "complex", "parameter_index": 2, "default": 0.5, "runtime_name": "g",
                 "complex_component": "imag"},
            ],
            "prepared_parameter_defaults": [[0.118, 0.0], [1.2, 0.5]],
            "parameter_projection": [
                {"runtime_slot": 0, "runtime_name": "aS", "parameter_template_id": 0, "prepared_parameter_id": 0,
                 "component": 0},
                {"runtime_slot": 1, "runtime_name": "g", "parameter_template_id": 1, "prepared_parameter_id": 1,
                 "component": 0},
                {"runtime_slot": 2, "runtime_name": "g", "parameter_template_id": 1, "prepared_parameter_id": 1,
                 "component": 1},
            ],
            "source_templates": [_gluon_template(0, -1, 0), _gluon_template(1, 1, 1)],
            "external_legs": [{"source_slot": i, "public_label": i + 1, "physical_pdg": 21, "outgoing_pdg": 21,
                               "is_initial": i < 2} for i in range(4)],
            "particle_masses": [{"outgoing_pdg": 21, "mass": 0.0}],
            "normalization": {"color_accuracy": "lc", "color_factor": 1.0, "average_factor": 256.0,
                              "identical_factor": 1.0, "global_coupling_factor": 1.0, "qcd_coupling_power": 2,
                              "electroweak_coupling_power": 0, "couplings_in_stage_evaluators": True,
                              "coupling_policy": "qcd-only"},
        },
        "plan": _plan(LC_CAPABILITIES),
        "recurrence_summary": {"lc_flow_layout": "topology-replay",
                               "builder_input_abi": "pyvorantel-recurrence-builder-input-v2",
                               "template_input_abi": "pyvorantel-recurrence-template-input-v1",
                               "current_count": 10, "contribution_count": 12, "closure_term_count": 4},
    }


def relation_discovery(color_accuracy: str = "lc", layout: str = "topology-replay") -> dict:
    """A certified-reuse summary with one exact relation and three rejected hypotheses."""
    probe = {"status": "completed", "precision_digits": 80, "probe_count": 2, "verification_probe_count": 2,
             "effective_projection_count": 2, "seed": 0, "deterministic": True, "candidate_only": False,
             "tested_hypothesis_count": 4, "verification_rejected_count": 3,
             "runtime_parameter_schema_sha256": digest("schema"),
             "candidate_observation_batch_sha256": digest("candidates"),
             "verification_observation_batch_sha256": digest("verification"),
             "decision_sha256": digest("decisions"), "rejection_decision_sha256": digest("rejections")}
    rejected = [{"reason": "numerical mismatch at probe 1"}, {"reason": "phase differs"}, {"reason": "zero norm"}]
    summary = {
        "schema_version": 1, "requested_mode": "certified-reuse", "state": "exact-certified-applied",
        "scope": {"execution_mode": "recurrence", "color_accuracy": color_accuracy,
                  "representation": "recurrence-direct-plan-v2", "lc_flow_layout": layout},
        "probe": probe,
        "certificate_replay": {"algorithm": "recurrence-exact-rational-row-vector-replay-v1", "status": "verified",
                               "certificate_set_sha256": digest("certificate set")},
        "numerical_candidate_count": 4, "uncertified_candidate_count": 3, "rejected_hypothesis_count": 3,
        "exact_certified_relation_count": 1, "applied_relation_count": 1,
        "interaction_evaluation_count_before": 12, "interaction_evaluation_count_after": 11,
        "interaction_evaluation_savings": 1, "current_count_before": 10, "current_count_after": 10,
        "contribution_count_before": 12, "contribution_count_after": 12, "scale_copy_row_count": 1,
        "certificates": [{"algorithm": "recurrence-exact-rational-row-vector-replay-v1", "current_id": 7,
                          "representative_id": 5,
                          "factor_exact_rational": {"real_numerator": "-1", "real_denominator": "2",
                                                    "imag_numerator": "0", "imag_denominator": "1"},
                          "current_term_vector_sha256": digest("current terms"),
                          "representative_term_vector_sha256": digest("representative terms"),
                          "proof_sha256": digest("relation proof")}],
        "certificate_count": 1, "certificates_truncated": False,
        "rejected_candidates": rejected,
        "follow_up_boundary": "none",
    }
    summary["rejected_candidate_diagnostics"] = diagnostics_for(summary)
    return summary


def diagnostics_for(summary: dict) -> dict:
    """The diagnostics whose commitments match ``summary`` as it stands."""
    probe = summary["probe"]
    retained = {"abi": "pyvorantel-rejected-relation-diagnostics-v1",
                "rows": [{"reason": r["reason"]} for r in summary["rejected_candidates"]]}
    census = {"abi": "pyvorantel-relation-discovery-full-census-v1",
              "tested_hypothesis_count": probe["tested_hypothesis_count"],
              "verification_rejected_count": probe["verification_rejected_count"],
              "numerical_candidate_count": summary["numerical_candidate_count"],
              "uncertified_candidate_count": summary["uncertified_candidate_count"],
              "rejected_hypothesis_count": summary["rejected_hypothesis_count"],
              "applied_relation_count": summary["applied_relation_count"],
              "certified_relation_count": summary["exact_certified_relation_count"]}
    for key in ("runtime_parameter_schema_sha256", "candidate_observation_batch_sha256",
                "verification_observation_batch_sha256", "decision_sha256", "rejection_decision_sha256"):
        census[key] = probe.get(key)
    total = summary["rejected_hypothesis_count"]
    return {"total_rejected_hypothesis_count": total, "retained_count": len(summary["rejected_candidates"]),
            "truncated": total > len(summary["rejected_candidates"]),
            "truncation_policy": "first-16-in-canonical-discovery-order-v1",
            "retained_sha256": hashlib.sha256(canonical(retained)).hexdigest(),
            "full_census_sha256": hashlib.sha256(canonical(census)).hexdigest(),
            "full_rejection_sha256": probe["rejection_decision_sha256"]}


def with_relation_discovery() -> dict:
    manifest = golden_manifest()
    manifest["plan"]["inspection_summary"]["relation_discovery"] = relation_discovery()
    return manifest


def contracted_manifest() -> dict:
    """The same process at next-to-leading colour: contracted colour union."""
    m = golden_manifest()
    m["color_accuracy"] = "nlc"
    m["required_runtime_capabilities"] = list(CONTRACTED_CAPABILITIES)
    m["plan"]["required_runtime_capabilities"] = list(CONTRACTED_CAPABILITIES)
    m["runtime_metadata"]["normalization"]["color_accuracy"] = "nlc"
    m["runtime_metadata"]["public_color_flows"] = []
    m["plan"]["process_binding"]["remap"]["public_flow_ids"] = []
    inspection = m["plan"]["inspection_summary"]
    inspection["lc_flow_layout"] = "contracted-color-union"
    inspection["schedule"]["replay_target_count"] = 0
    inspection["schedule"]["amplitude_destination_count"] = 24
    del inspection["selector_work_certificate"]
    inspection["direct_arena"]["cache_footprint_policy"] = None
    inspection["structural_zero_physical_sector_certificate"] = {
        "proof_kind": "complete-recurrence-closure-target-domain-v1", "semantic_digest": digest("structural zero"),
        "sector_count": SECTORS, "resolved_helicity_count": 4, "certified_structural_zero_sector_count": 0}
    m["recurrence_summary"]["lc_flow_layout"] = "contracted-color-union"
    color_sha = digest("color payload")
    m["runtime_metadata"]["color_contraction"] = {
        "abi": "pyvorantel-recurrence-color-contraction-v3", "path": "recurrence-color.bin", "size_bytes": 4096,
        "sha256": color_sha, "color_accuracy": "nlc", "storage": "expanded", "includes_color_factor": True,
        "group_count": 24, "sector_count": SECTORS, "active_sector_count": SECTORS, "component_count": 4,
        "destination_count": 24, "materialized_destination_count": 24, "entry_count": 300,
        "logical_entry_count": 1200, "semantic_digest": color_sha}
    return m


def mutated(manifest: dict) -> dict:
    return copy.deepcopy(manifest)


COMPANION_CAPABILITY = "corvesta.recurrence-helicity-selector-companion.v2"


def helicity_selector_schedule_digest(base_schedule_digest: str, dispatch_sha256: str) -> str:
    identity = {"base_schedule_digest": base_schedule_digest,
                "contract": "pyvorantel-recurrence-helicity-selector-schedule-v1",
                "helicity_dispatch": {"abi": "pyvorantel-recurrence-helicity-dispatch-v1", "sha256": dispatch_sha256}}
    return hashlib.sha256(canonical(identity)).hexdigest()


def companion_manifest() -> dict:
    """The contracted manifest with a persisted helicity-selector companion."""
    m = contracted_manifest()
    capabilities = sorted(CONTRACTED_CAPABILITIES + [COMPANION_CAPABILITY])
    m["required_runtime_capabilities"] = list(capabilities)
    m["plan"]["required_runtime_capabilities"] = list(capabilities)
    m["runtime_metadata"]["color_contraction"]["storage"] = "repeated"
    process_digest = m["plan"]["process_binding"]["process_digest"]
    m["process_digest"] = process_digest

    plan = _plan(capabilities)
    inspection = plan["inspection_summary"]
    inspection["lc_flow_layout"] = "all-flow-union"
    inspection["schedule_digest"] = digest("companion base schedule")
    inspection["runtime_layout_digest"] = digest("companion runtime layout")
    del inspection["selector_work_certificate"]
    inspection["direct_arena"]["cache_footprint_policy"] = None
    schedule = inspection["schedule"]
    schedule.update({"replay_target_count": 0, "amplitude_destination_count": SECTORS, "resolved_helicity_count": 16,
                     "retained_helicity_count": 16})
    dispatch_sha = digest("helicity dispatch")
    root = helicity_selector_schedule_digest(inspection["schedule_digest"], dispatch_sha)
    binding = _binding("helicity-selector-binding.bin")
    binding["schedule_digest"] = root
    binding["native_schedule_semantic_digest"] = inspection["schedule_digest"]
    binding["remap"]["public_flow_ids"] = []
    plan["process_binding"] = binding
    plan["runtime_schedule"]["path"] = f"recurrence/schedules/{root}/recurrence-runtime.qelbin"
    plan["helicity_dispatch"] = {
        "abi": "pyvorantel-recurrence-helicity-dispatch-v1",
        "path": f"recurrence/schedules/{root}/recurrence-helicity-dispatch-v1.bin",
        "size_bytes": 512, "sha256": dispatch_sha, "base_runtime_layout_digest": inspection["runtime_layout_digest"],
        "resolved_helicity_count": 16}
    m["helicity_selector_companion"] = {
        "schema_version": 2, "kind": "pyvorantel-recurrence-helicity-selector-companion-v2",
        "process_digest": process_digest, "plan": plan,
        "color_contraction": {"source": "primary", "view": "primary-local-color-view-v1"}}
    return m


def companion_outer_process() -> dict:
    outer = outer_process("nlc")
    outer["required_runtime_capabilities"] = sorted(CONTRACTED_CAPABILITIES + [COMPANION_CAPABILITY])
    return outer


FFT_CAPABILITY = "corvesta.color-contraction.symmetric-group-fft.v1"


def fft_manifest() -> dict:
    """The contracted manifest whose colour contraction is a symmetric-group
    Fourier factorization (S_2, one coset) over six local groups."""
    m = contracted_manifest()
    capabilities = sorted(CONTRACTED_CAPABILITIES + [FFT_CAPABILITY])
    m["required_runtime_capabilities"] = list(capabilities)
    m["plan"]["required_runtime_capabilities"] = list(capabilities)
    color = m["runtime_metadata"]["color_contraction"]
    color.update({"storage": "convolution-kernels", "entry_count": 20, "logical_entry_count": 80,
                  "factorization": {"kind": "symmetric-group-fourier", "rank": 2, "coset_count": 1},
                  "fft_provenance": {"method": "symmetric-group-fourier", "degree": 2, "channel_count": 1,
                                     "covered_local_group_count": 2, "residual_group_count": 4,
                                     "residual_entry_count": 18, "raw_kernel_bytes": 32,
                                     "transformed_kernel_bytes": 16, "capability": FFT_CAPABILITY}})
    return m


def fft_outer_process() -> dict:
    outer = outer_process("nlc")
    outer["required_runtime_capabilities"] = sorted(CONTRACTED_CAPABILITIES + [FFT_CAPABILITY])
    return outer


VARIANTS = {"golden": golden_manifest, "relation-discovery": with_relation_discovery, "nlc": contracted_manifest,
            "fft": fft_manifest, "companion": companion_manifest}
OUTER = {"golden": lambda: outer_process("lc"), "relation-discovery": lambda: outer_process("lc"),
         "nlc": lambda: outer_process("nlc"), "fft": fft_outer_process, "companion": companion_outer_process}


if __name__ == "__main__":  # python3 -m tests.support.recurrence.execution_manifest VARIANT [outer]
    import sys

    variant = sys.argv[1] if len(sys.argv) > 1 else "golden"
    document = OUTER[variant]() if len(sys.argv) > 2 and sys.argv[2] == "outer" else VARIANTS[variant]()
    sys.stdout.write(json.dumps(document, indent=1))


def all_flow_union_manifest() -> dict:
    """The LC manifest as one all-flow union schedule instead of a replay."""
    m = golden_manifest()
    inspection = m["plan"]["inspection_summary"]
    inspection["lc_flow_layout"] = "all-flow-union"
    inspection["schedule"]["replay_target_count"] = 0
    del inspection["selector_work_certificate"]
    inspection["direct_arena"]["cache_footprint_policy"] = None
    m["recurrence_summary"]["lc_flow_layout"] = "all-flow-union"
    return m


VARIANTS["all-flow-union"] = all_flow_union_manifest
OUTER["all-flow-union"] = lambda: outer_process("lc")
