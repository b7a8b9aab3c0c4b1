"""The recurrence execution manifest ("execution.json") against its checks:
the skeletons of tests/support/recurrence/execution_manifest.py load, and a
table of single changes to them is refused with exactly the message and kind
of the first check that the change breaks, in the loader's order."""

import json
import os
import subprocess
from pathlib import Path

import pytest

from tests.support import probe_io
from tests.support.recurrence import execution_manifest as em

BUILD = os.environ.get("CORVESTA_BUILD_DIR")
PROBE = Path(BUILD, "tests", "core", "engine", "recurrence_manifest", "recurrence_manifest_probe") if BUILD else None

pytestmark = pytest.mark.skipif(PROBE is None or not PROBE.exists(), reason="recurrence_manifest_probe not built")

PARSE = 'could not parse bounded recurrence execution manifest "processes/gg_gg/execution.json": '
D = em.digest


def run(tmp_path, manifest, outer):
    text = manifest if isinstance(manifest, (str, bytes)) else json.dumps(manifest)
    (tmp_path / "execution.json").write_bytes(text.encode() if isinstance(text, str) else text)
    (tmp_path / "outer.json").write_text(json.dumps(outer))
    return probe_report(["parse", tmp_path / "execution.json", tmp_path / "outer.json"])


def probe_report(args):
    """The report of a probe run (the worker's probe session) that ended well."""
    done = probe_io.session(PROBE).run(args, timeout=60)
    assert done.returncode == 0, done.stdout + done.stderr
    return json.loads(done.stdout)


BASES = {
    "lc": (em.golden_manifest, lambda: em.outer_process("lc")),
    "rd": (em.with_relation_discovery, lambda: em.outer_process("lc")),
    "nlc": (em.contracted_manifest, lambda: em.outer_process("nlc")),
    "fft": (em.fft_manifest, em.fft_outer_process),
    "companion": (em.companion_manifest, em.companion_outer_process),
    "afu": (em.all_flow_union_manifest, lambda: em.outer_process("lc")),
}


@pytest.mark.parametrize("base", sorted(BASES))
def test_skeletons_load(tmp_path, base):
    make, outer = BASES[base]
    report = run(tmp_path, make(), outer())
    assert report["ok"], report
    assert report["key"] == "gg_gg" and report["templates"] == 2


def test_a_run_in_the_session_is_the_run_alone(tmp_path):
    """The worker's probe session (probe_io.session) gives every run the
    exit status and output of that run alone, a refused or malformed one
    between included."""
    broken = em.golden_manifest()
    broken["color_accuracy"] = "LC"
    runs = [(em.golden_manifest(), em.outer_process("lc")), (broken, em.outer_process("lc")),
            ("{", em.outer_process("lc")), (em.contracted_manifest(), em.outer_process("nlc"))]
    for i, (manifest, outer) in enumerate(runs):
        folder = tmp_path / str(i)
        folder.mkdir()
        (folder / "execution.json").write_text(manifest if isinstance(manifest, str) else json.dumps(manifest))
        (folder / "outer.json").write_text(json.dumps(outer))
        args = ["parse", folder / "execution.json", folder / "outer.json"]
        served = probe_io.session(PROBE).run(args, timeout=60)
        alone = subprocess.run([str(PROBE), *args], capture_output=True, text=True, timeout=60)
        assert (served.returncode, served.stdout, served.stderr) == (alone.returncode, alone.stdout, alone.stderr), i
    malformed = probe_io.session(PROBE).run(["parse", tmp_path / "0" / "execution.json"], timeout=60)
    assert (malformed.returncode, malformed.stdout) == (2, "")
    assert malformed.stderr.startswith("usage: recurrence_manifest_probe parse")


def test_array_form_reads_like_the_object(tmp_path):
    manifest = em.golden_manifest()
    fields = ["schema_version", "kind", "required_runtime_capabilities", "process", "key", "color_accuracy",
              "external_pdg_order", "process_digest", "builder_input_abi", "recurrence_plan_abi", "runtime_layout_abi",
              "direct_template_abi", "direct_backend_abi", "compiled_model_digest",
              "recurrence_template_catalog_digest", "prepared_kernel_pack_digest", "direct_template_catalog_digest",
              "kernel_pack", "runtime_options", "runtime_metadata", "helicity_selector_companion", "plan",
              "recurrence_summary"]
    array = [manifest.get(f) for f in fields]
    assert run(tmp_path, array, em.outer_process())["ok"]
    short = run(tmp_path, array[:22], em.outer_process())
    assert short["kind"] == "Serialization"
    assert short["message"].startswith(
        PARSE + "invalid length 22, expected struct RecurrenceExecutionManifest with 23 elements")


# --- helpers for the table -------------------------------------------------

def at(path, value):
    def change(m):
        node = m
        for key in path[:-1]:
            node = node[key]
        node[path[-1]] = value
    return change


def drop(path):
    def change(m):
        node = m
        for key in path[:-1]:
            node = node[key]
        del node[path[-1]]
    return change


def both(*changes):
    def change(m):
        for c in changes:
            c(m)
    return change


def raw(text):
    return text


P = ["plan"]
I = ["plan", "inspection_summary"]
S = I + ["schedule"]
B = ["plan", "process_binding"]
R = B + ["remap"]
C = ["plan", "runtime_schedule"]
M = ["runtime_metadata"]
T0 = M + ["source_templates", 0]
IR = T0 + ["source_ir"]
N = M + ["normalization"]
CC = M + ["color_contraction"]
RD = I + ["relation_discovery"]
PR = RD + ["probe"]
K = ["helicity_selector_companion"]
KP = K + ["plan"]

LC_LIST = '["corvesta.recurrence-color.lc.v1", "corvesta.recurrence-direct-arena.complex-f64.v1"]'


def reseal_diagnostics(change):
    """Applies ``change`` to the relation-discovery summary, then recomputes
    its diagnostics so that only the changed check can fail."""
    def apply(m):
        change(m)
        rd = m["plan"]["inspection_summary"]["relation_discovery"]
        rd["rejected_candidate_diagnostics"] = em.diagnostics_for(rd)
    return apply


# (name, base, change or raw text, kind, message; a message ending in "..."
# is compared as a prefix, for the reader's positioned texts)
CASES = [
    # 1. parse
    ("empty text", "lc", raw(""), "Serialization", PARSE + "..."),
    ("two values", "lc", raw(json.dumps(em.golden_manifest()) + " {}"), "Serialization", PARSE + "..."),
    ("empty object", "lc", raw("{}"), "Serialization", PARSE + "missing field `schema_version` at line 1 column 2"),
    ("only schema", "lc", raw('{"schema_version": 3}'), "Serialization", PARSE + "missing field `kind` at line 1 column 21"),
    ("schema above u32", "lc", at(["schema_version"], 4294967296), "Serialization",
     PARSE + "invalid value: integer `4294967296`, expected u32..."),
    ("schema as float", "lc", at(["schema_version"], 3.0), "Serialization",
     PARSE + "invalid type: floating point `3.0`, expected u32..."),
    ("pdg beyond i32", "lc", at(["external_pdg_order", 0], 2147483648), "Serialization",
     PARSE + "invalid value: integer `2147483648`, expected i32..."),
    ("case of kind", "lc", raw('{"Kind": 1}'), "Serialization",
     PARSE + "unknown field `Kind`, expected one of `schema_version`, `kind`, `required_runtime_capabilities`, ..."),
    ("duplicate null digest", "lc", raw('{"process_digest": null, "process_digest": null}'), "Serialization",
     PARSE + "duplicate field `process_digest`..."),
    ("nested reader", "lc", at(T0 + ["source_ir", "states", 0, "spin_state"], 1.5), "Serialization",
     PARSE + "data did not match any variant of untagged enum RecurrenceSourceSpinState..."),
    ("crossing phase", "lc", at(T0 + ["crossing", "phase"], [1.0]), "Serialization",
     PARSE + "recurrence crossing phase must be a complex-f64 pair..."),
    ("layout name", "lc", at(I + ["lc_flow_layout"], "all-flow"), "Serialization",
     PARSE + "unknown variant `all-flow`, expected one of `topology-replay`, `all-flow-union`, `contracted-color-union`..."),
    # 2. kind and schema, then 3. the outer process
    ("schema 2", "lc", at(["schema_version"], 2), "Compatibility",
     'unsupported recurrence execution kind "pyvorantel-runtime-recurrence-execution" schema 2; regenerate the artifact'),
    ("other lane", "lc", both(at(["kind"], "pyvorantel-runtime-execution"), at(["key"], "other")), "Compatibility",
     'unsupported recurrence execution kind "pyvorantel-runtime-execution" schema 3; regenerate the artifact'),
    ("key", "lc", at(["key"], "other"), "Integrity", 'recurrence execution manifest does not match outer process "gg_gg"'),
    ("pdg order", "lc", at(["external_pdg_order"], [21, 21, 21, -21]), "Integrity",
     'recurrence execution manifest does not match outer process "gg_gg"'),
    # 5.-7. capabilities and ABIs
    ("capability order", "lc", at(["required_runtime_capabilities"], list(reversed(em.LC_CAPABILITIES))), "Compatibility",
     "recurrence execution manifest must require exactly " + LC_LIST),
    ("extra capability", "lc", at(["required_runtime_capabilities"], em.LC_CAPABILITIES + [em.FFT_CAPABILITY]),
     "Compatibility", "recurrence execution manifest must require exactly " + LC_LIST),
    ("abi before digest", "lc", both(at(["direct_backend_abi"], "x"), at(["compiled_model_digest"], "X")),
     "Compatibility",
     'recurrence execution manifest has unsupported Direct-Arena v2 direct backend ABI "x"; regenerate the recurrence artifact'),
    ("plan abi", "lc", at(["recurrence_plan_abi"], "pyvorantel-recurrence-plan-v1"), "Compatibility",
     'recurrence execution manifest has unsupported Direct-Arena v2 plan ABI "pyvorantel-recurrence-plan-v1"; '
     "regenerate the recurrence artifact"),
    # 8.-11.
    ("upper-case digest", "lc", at(["compiled_model_digest"], D("compiled model").upper()), "Artifact",
     "recurrence compiled model SHA-256 must be 64 lowercase hexadecimal characters"),
    ("short digest", "lc", at(["direct_template_catalog_digest"], D("x")[:63]), "Artifact",
     "recurrence direct-template catalog SHA-256 must be 64 lowercase hexadecimal characters"),
    ("kernel pack", "lc", at(["kernel_pack", "manifest_path"], "model/eager-kernels/kernel-pack.json"), "Security",
     "recurrence kernel-pack paths are not canonical"),
    ("tile", "lc", at(["runtime_options", "point_tile_size"], 0), "Artifact", "recurrence point_tile_size must be positive"),
    ("workspace", "lc", at(["runtime_options", "workspace_mib"], 0), "Artifact", "recurrence workspace_mib must be positive"),
    # 12. the nested plan
    ("plan kind", "lc", at(P + ["kind"], "x"), "Compatibility", 'unsupported recurrence plan kind "x"'),
    ("nested abi", "lc", at(P + ["direct_template_abi"], "y"), "Compatibility",
     'nested recurrence plan has unsupported Direct-Arena v2 direct template ABI "y"; regenerate the recurrence artifact'),
    ("builder digest", "lc", at(P + ["builder_input_sha256"], "z"), "Artifact",
     "recurrence builder input SHA-256 must be 64 lowercase hexadecimal characters"),
    ("pack digest differs", "lc", at(P + ["prepared_kernel_pack_digest"], D("other")), "Integrity",
     "recurrence prepared-kernel pack digest differs between execution and plan metadata"),
    ("catalog digest differs", "lc", at(P + ["direct_template_catalog_digest"], D("other")), "Integrity",
     "recurrence direct-template catalog digest differs between execution and plan metadata"),
    ("plan capabilities", "lc", at(P + ["required_runtime_capabilities"], em.LC_CAPABILITIES[:1]), "Compatibility",
     "nested recurrence plan must require exactly " + LC_LIST),
    ("primary dispatch", "lc", at(P + ["helicity_dispatch"], {"abi": "a", "path": "p", "size_bytes": 1, "sha256": "s",
                                                             "base_runtime_layout_digest": "b",
                                                             "resolved_helicity_count": 1}),
     "Integrity", "primary recurrence plan must not carry a helicity dispatch"),
    ("container kind", "lc", at(C + ["kind"], "k"), "Compatibility", 'unsupported recurrence runtime container kind "k"'),
    ("container schema", "lc", at(C + ["schema_version"], 2), "Compatibility", "unsupported recurrence runtime container schema 2"),
    ("storage abi", "lc", at(C + ["storage_abi"], "zip"), "Compatibility", 'unsupported recurrence runtime storage ABI "zip"'),
    ("container path", "lc", at(C + ["path"], f"recurrence/schedules/{D('a')[:62]}../recurrence-runtime.qelbin"),
     "Security", "recurrence root schedule path is not canonical"),
    ("plan member path", "lc", at(C + ["plan_member_path"], "schedule/x.bin"), "Security",
     'Direct-Arena v2 schedule member path must be exactly "schedule/recurrence-direct-schedule-v2.bin"'),
    ("member count", "lc", at(C + ["member_count"], 3), "Integrity",
     "Direct-Arena v2 recurrence runtime container must declare one or two members"),
    ("container size", "lc", at(C + ["size_bytes"], 0), "Artifact", "recurrence runtime container size must be positive"),
    ("unpacked size", "lc", at(C + ["unpacked_size_bytes"], 2433), "Artifact",
     "recurrence runtime unpacked size is outside canonical bounds"),
    ("index digest", "lc", at(C + ["index_sha256"], ""), "Artifact",
     "recurrence runtime index SHA-256 must be 64 lowercase hexadecimal characters"),
    ("binding contract", "lc", at(B + ["path"], "helicity-selector-binding.bin"), "Compatibility",
     "unsupported recurrence process-binding contract"),
    ("binding process", "lc", at(B + ["process_id"], "other"), "Integrity", "recurrence process binding has the wrong process ID"),
    ("binding digest", "lc", at(B + ["process_semantic_digest"], "q"), "Artifact",
     "recurrence process semantic binding SHA-256 must be 64 lowercase hexadecimal characters"),
    ("source slots", "lc", at(R + ["source_slots"], [0, 1, 1, 3]), "Integrity",
     "recurrence source-slot remap is not a dense zero-based permutation"),
    ("sign", "lc", at(R + ["source_momentum_signs", 2], 0), "Integrity", "recurrence process binding has invalid source signs"),
    ("offsets", "lc", at(R + ["source_state_offsets"], [0, 2, 1, 6, 8]), "Integrity", "recurrence source-state remap offsets are invalid"),
    ("state remap", "lc", at(R + ["source_state_indices"], [0, 1, 0, 1, 1, 1, 0, 1]), "Integrity",
     "recurrence source-state remap is not a dense zero-based permutation"),
    ("bijection change", "lc", at(R + ["source_templates"], {"count": 2, "changes": [[1, 1]]}), "Integrity",
     "recurrence source-template remap contains a noncanonical change"),
    ("bijection order", "lc", at(R + ["direct_executors"], {"count": 3, "changes": [[1, 2], [0, 1]]}), "Integrity",
     "recurrence direct-executor remap contains a noncanonical change"),
    ("bijection not permutation", "lc", at(R + ["direct_executors"], {"count": 3, "changes": [[0, 1]]}), "Integrity",
     "recurrence direct-executor remap is not a dense zero-based permutation"),
    ("support words", "lc", at(B + ["process_support_words"], [1, 1]), "Integrity",
     "recurrence process binding has invalid support words or size metadata"),
    ("binding size", "lc", at(B + ["size_bytes"], 0), "Integrity",
     "recurrence process binding has invalid support words or size metadata"),
    ("inspection format", "lc", at(I + ["execution_mode"], "eager"), "Compatibility",
     "recurrence inspection summary does not match Direct-Arena v2"),
    ("inspection process", "lc", at(I + ["process_id"], "other"), "Integrity",
     "recurrence inspection process id does not match its execution manifest"),
    ("inspection digest", "lc", at(I + ["runtime_layout_digest"], "r"), "Artifact",
     "recurrence Direct-Arena runtime layout SHA-256 must be 64 lowercase hexadecimal characters"),
    ("resolved helicities", "lc", at(S + ["resolved_helicity_count"], 17), "Integrity",
     "recurrence resolved helicities exceed retained helicities"),
    ("construction", "lc", at(I + ["construction", "peak_to_final_current_ratio"], 0.5), "Integrity",
     "recurrence construction summary is inconsistent with the final schedule"),
    ("arena overflow", "lc", at(I + ["direct_arena", "arena_component_reuse_count"], 2 ** 64 - 1), "Artifact",
     "recurrence Direct-Arena component count overflows u64"),
    ("arena reuse", "lc", at(I + ["direct_arena", "arena_component_reuse_count"], 7), "Integrity",
     "recurrence Direct-Arena component reuse count is inconsistent"),
    ("scatter bytes", "lc", at(I + ["direct_arena", "scatter_bytes"], 1), "Compatibility",
     "Direct-Arena v2 must not declare packed input, packed output, or scatter bytes"),
    ("footprint policy", "lc", at(I + ["direct_arena", "cache_footprint_policy"], "persisted-arena-v1"), "Integrity",
     "recurrence Direct-Arena cache-footprint policy disagrees with its flow layout"),
    ("certificate without policy", "lc", at(I + ["direct_arena", "cache_footprint_policy"], None), "Integrity",
     "recurrence selector-work certificate and cache-footprint policy must be declared together"),
    ("certificate identity", "lc", at(I + ["selector_work_certificate", "binding"], "other"), "Compatibility",
     "recurrence selector-work certificate identity is unsupported"),
    ("persisted union", "lc", at(I + ["selector_work_certificate", "persisted_union", "row_count"], 25), "Integrity",
     "recurrence persisted selector-work summary disagrees with the inspection schedule"),
    ("no representatives", "lc", at(I + ["selector_work_certificate", "representatives"], []), "Integrity",
     "recurrence selector-work representatives disagree with the flow layout"),
    ("representative", "lc", at(I + ["selector_work_certificate", "representatives", 1, "row_count"], 16), "Integrity",
     "recurrence selector-work representative is inconsistent"),
    ("duplicate representative", "lc", at(I + ["selector_work_certificate", "representatives", 1,
                                               "representative_sector_id"], 0), "Integrity",
     "recurrence selector-work representative sector is duplicated"),
    ("representative flows", "lc", at(I + ["selector_work_certificate", "representatives", 1, "public_flow_count"], 1),
     "Integrity", "recurrence selector-work public-flow count disagrees with replay targets"),
    ("member path", "lc", at(I + ["runtime_container_member", "path"], "x"), "Security",
     'Direct-Arena v2 inspection member path must be exactly "schedule/recurrence-direct-schedule-v2.bin"'),
    ("member size", "lc", at(I + ["runtime_container_member", "size_bytes"], 0), "Artifact",
     "Direct-Arena v2 plan member size is outside canonical bounds"),
    ("member container", "lc", at(I + ["runtime_container_member", "container_size_bytes"], 1999), "Artifact",
     "Direct-Arena v2 plan member/container sizes are inconsistent"),
    ("projection contract", "lc", at(I + ["color_projection_certificate"], {
        "path": "proof/recurrence-color-projection-v1.bin", "schema_version": 2,
        "proof_kind": "exact-rectangular-sum-projection", "publishable": True, "size_bytes": 70, "sha256": D("p")}),
     "Compatibility", "unsupported recurrence color-projection certificate contract"),
    ("projection publishable", "lc", at(I + ["color_projection_certificate"], {
        "path": "proof/recurrence-color-projection-v1.bin", "schema_version": 1,
        "proof_kind": "exact-rectangular-sum-projection", "publishable": False, "size_bytes": 70, "sha256": D("p")}),
     "Integrity", "recurrence color-projection certificate metadata is not publishable"),
    ("structural zero on lc", "lc", at(I + ["structural_zero_physical_sector_certificate"], {
        "proof_kind": "complete-recurrence-closure-target-domain-v1", "semantic_digest": D("z"), "sector_count": 6,
        "resolved_helicity_count": 4, "certified_structural_zero_sector_count": 0}), "Integrity",
     "structural-zero physical-sector certificate is restricted to contracted recurrence"),
    ("timings", "lc", at(I + ["generation_timings_seconds", "serialization"], -1.0), "Artifact",
     "recurrence Direct-Arena generation timings must be finite and nonnegative"),
    ("top-level counts", "lc", both(at(S + ["finalization_count"], 11),
                                    at(I + ["selector_work_certificate", "persisted_union", "finalization_count"], 11),
                                    at(I + ["selector_work_certificate", "persisted_union", "row_count"], 35)),
     "Integrity", "recurrence inspection schedule disagrees with its top-level counts"),
    ("binding schedule", "lc", at(B + ["schedule_digest"], D("elsewhere")), "Integrity",
     "recurrence schedule/process binding disagrees with inspection metadata"),
    ("schedule path", "lc", both(at(B + ["schedule_digest"], D("elsewhere")), at(I + ["schedule_digest"], D("elsewhere"))),
     "Integrity", "recurrence root schedule path disagrees with its binding digest"),
    ("member metadata", "lc", at(C + ["member_count"], 2), "Integrity",
     "Direct-Arena v2 plan member metadata disagrees with its recurrence runtime container"),
    # 13. recurrence summary input ABIs
    ("template input abi", "lc", at(["recurrence_summary", "template_input_abi"], "t"), "Compatibility",
     "unsupported recurrence template input ABI t"),
    # 14. runtime metadata
    ("flow count", "lc", both(at(S + ["replay_target_count"], 5),
                              at(I + ["selector_work_certificate", "representatives", 1, "public_flow_count"], 1)),
     "Integrity",
     "recurrence public color-flow count does not match the Direct-Arena replay count"),
    ("empty flow id", "lc", at(M + ["public_color_flows", 2, "public_id"], ""), "Artifact",
     "recurrence public color-flow ID is empty"),
    ("flow ids", "lc", at(M + ["public_color_flows", 2, "public_id"], "lc-1"), "Artifact",
     "recurrence public color-flow IDs are not unique"),
    ("flow sector", "lc", at(M + ["public_color_flows", 2, "construction_sector_id"], 6), "Integrity",
     "recurrence public color flow references an absent construction sector"),
    ("flow target", "lc", at(M + ["public_color_flows", 1, "target_sector_id"], 2), "Integrity",
     "recurrence public color-flow target sectors are not dense or in range"),
    ("lc with reference", "lc", at(CC, em.contracted_manifest()["runtime_metadata"]["color_contraction"]), "Artifact",
     "LC recurrence must not carry a contracted-color payload"),
    ("defaults count", "lc", at(I + ["parameter_count"], 3), "Integrity",
     "recurrence prepared-parameter defaults do not match the plan parameter count"),
    ("projection slot", "lc", at(M + ["parameter_projection", 1, "runtime_slot"], 2), "Artifact",
     "recurrence runtime parameter slots must be dense and ordered from zero"),
    ("projection component", "lc", at(M + ["parameter_projection", 2, "component"], 2), "Artifact",
     "recurrence runtime parameter component must be zero or one"),
    ("projection absent", "lc", at(M + ["parameter_projection", 1, "prepared_parameter_id"], 2), "Integrity",
     "recurrence parameter projection references an absent parameter"),
    ("projection order", "lc", at(M + ["parameter_projection", 0, "runtime_name"], "h"), "Artifact",
     "recurrence parameter projection is not in strict name/component order"),
    ("projection start", "lc", at(M + ["parameter_projection", 1, "component"], 1), "Artifact",
     "recurrence parameter projection must begin each parameter at component zero"),
    ("projection pair", "lc", at(M + ["parameter_projection", 2, "prepared_parameter_id"], None), "Integrity",
     "recurrence complex parameter projection rows are inconsistent"),
    ("parameters cover", "lc", drop(M + ["runtime_parameters", 2]), "Integrity",
     "recurrence runtime parameters do not cover the parameter projection"),
    ("parameter index", "lc", at(M + ["runtime_parameters", 1, "parameter_index"], 5), "Artifact",
     "recurrence runtime parameter indices must be dense and match projection slots"),
    ("parameter kind", "lc", at(M + ["runtime_parameters", 0, "kind"], ""), "Artifact", "recurrence runtime parameter kind is empty"),
    ("half complex", "lc", at(M + ["runtime_parameters", 1, "complex_component"], None), "Artifact",
     "recurrence runtime_name and complex_component must be both present or both absent"),
    ("real parameter", "lc", at(M + ["runtime_parameters", 0, "name"], "alphaS"), "Integrity",
     "recurrence real runtime parameter disagrees with its projection"),
    ("complex name", "lc", at(M + ["runtime_parameters", 2, "name"], "g.im"), "Integrity",
     "recurrence complex runtime parameter disagrees with its projection"),
    ("complex kinds", "lc", at(M + ["runtime_parameters", 2, "kind"], "other"), "Integrity",
     "recurrence complex runtime parameter components have different kinds"),
    ("parameter default", "lc", at(M + ["runtime_parameters", 2, "default"], 0.25), "Integrity",
     "recurrence runtime parameter default disagrees with its prepared default"),
    # a real parameter cannot report or clear an imaginary part of its
    # prepared value
    ("imaginary under a real parameter", "lc", at(M + ["prepared_parameter_defaults", 0, 1], 1e-3), "Integrity",
     "recurrence runtime parameter default disagrees with its prepared default"),
    ("no templates", "lc", at(M + ["source_templates"], []), "Artifact", "recurrence runtime metadata has no source templates"),
    ("template order", "lc", at(M + ["source_templates", 1, "source_template_id"], 0), "Artifact",
     "recurrence source templates are not in strict source-template ID order"),
    ("template dimension", "lc", at(M + ["source_templates", 1, "dimension"], 0), "Artifact",
     "recurrence source template 1 has an unsupported dimension"),
    ("identity text", "lc", at(IR + ["identity", "display_name"], ""), "Artifact", "recurrence source 0 display name is empty"),
    ("anti pdg", "lc", at(IR + ["identity", "anti_pdg_label"], 0), "Artifact",
     "recurrence source 0 has an invalid antiparticle relation"),
    ("orientation", "lc", at(IR + ["identity", "orientation"], "particle"), "Artifact",
     "recurrence source 0 orientation is inconsistent with its antiparticle relation"),
    ("basis", "lc", at(IR + ["basis"], ""), "Artifact", "recurrence source 0 basis is empty"),
    ("mass parameter", "lc", at(IR + ["mass_parameter"], ""), "Artifact", "recurrence source 0 mass parameter is empty"),
    ("component dimension", "lc", at(IR + ["component_dimension"], 2 ** 32), "Artifact",
     "recurrence source 0 has an unsupported component dimension"),
    ("no states", "lc", at(IR + ["states"], []), "Artifact", "recurrence source 0 has no declared SourceIR states"),
    ("declared crossing", "lc", at(IR + ["crossing", "phase"], [0.0, 0.0]), "Artifact",
     "recurrence source 0 has invalid declared CrossingIR metadata"),
    ("statistics", "lc", at(IR + ["statistics"], "fermion"), "Artifact",
     "recurrence source 0 statistics disagree with its wavefunction family"),
    ("family dimension", "lc", both(at(IR + ["component_dimension"], 3), at(T0 + ["dimension"], 3)), "Artifact",
     "recurrence source 0 has an unsupported wavefunction family/dimension pair"),
    ("helicity range", "lc", at(IR + ["states", 1, "helicity"], 2), "Artifact",
     "recurrence source 0 SourceIR state 1 is outside the supported helicity/chirality range"),
    ("structured spin", "lc", at(IR + ["states", 1, "spin_state"], []), "Artifact",
     "recurrence source 0 SourceIR state 1 has invalid structured spin metadata"),
    ("duplicate state", "lc", at(IR + ["states", 1], {"helicity": -1, "chirality": 0, "spin_state": 0}), "Artifact",
     "recurrence source 0 contains duplicate SourceIR states"),
    ("template crossing", "lc", at(T0 + ["crossing", "helicity_factor"], 2), "Artifact",
     "recurrence source 0 has invalid source-template CrossingIR metadata"),
    ("template disagrees", "lc", at(T0 + ["crossing", "phase"], [-1.0, 0.0]), "Integrity",
     "recurrence source template 0 disagrees with its typed SourceIR"),
    ("template state", "lc", at(T0 + ["spin_state"], 1), "Artifact",
     "recurrence source template 0 state is not declared by its typed SourceIR"),
    ("leg count", "lc", drop(M + ["external_legs", 3]), "Integrity",
     "recurrence runtime external legs do not match the execution PDG order"),
    ("leg labels", "lc", at(M + ["external_legs", 1, "public_label"], 1), "Artifact",
     "recurrence external source slots or public labels are not canonical"),
    ("leg pdg", "lc", at(M + ["external_legs", 2, "physical_pdg"], 22), "Integrity",
     "recurrence external physical PDGs disagree with the execution manifest"),
    ("leg order", "lc", both(at(M + ["external_legs", 1, "is_initial"], False), at(M + ["external_legs", 2, "is_initial"], True)),
     "Artifact", "recurrence initial-state legs must precede final-state legs"),
    ("leg template", "lc", at(M + ["external_legs", 3, "outgoing_pdg"], 22), "Integrity",
     "recurrence external outgoing PDG 22 has no source template"),
    ("mass order", "lc", at(M + ["particle_masses"], [{"outgoing_pdg": 21, "mass": 0.0}, {"outgoing_pdg": 5, "mass": 4.7}]),
     "Artifact", "recurrence particle masses are not in strict outgoing-PDG order"),
    ("negative mass", "lc", at(M + ["particle_masses", 0, "mass"], -1e-300), "Artifact",
     "recurrence particle masses must be finite and nonnegative"),
    ("mass cover", "lc", at(M + ["particle_masses"], [{"outgoing_pdg": 21, "mass": -0.0}, {"outgoing_pdg": 22, "mass": 0.0}]),
     "Integrity", "recurrence particle masses do not cover exactly the source-template particles"),
    ("normalization accuracy", "lc", at(N + ["color_accuracy"], "nlc"), "Integrity",
     "recurrence normalization color accuracy disagrees with the process"),
    ("normalization positive", "lc", at(N + ["average_factor"], 0), "Artifact",
     "recurrence averaging and identical-particle factors must be positive"),
    ("normalization powers", "lc", drop(N + ["electroweak_coupling_power"]), "Artifact",
     "recurrence normalization coupling powers must be both present or both absent"),
    ("coupling policy", "lc", at(N + ["coupling_policy"], ""), "Artifact", "recurrence normalization coupling policy is empty"),
    # contracted colour
    ("contracted flows", "nlc", both(at(M + ["public_color_flows"], [{"public_id": "x", "construction_sector_id": 0,
                                                                   "target_sector_id": 0}])),
     "Integrity", "recurrence public color-flow count does not match the Direct-Arena replay count"),
    ("contracted accuracy", "nlc", both(at(["color_accuracy"], "lc"), at(["required_runtime_capabilities"], em.LC_CAPABILITIES),
                                        at(P + ["required_runtime_capabilities"], em.LC_CAPABILITIES)),
     "Artifact", "contracted recurrence metadata requires NLC/full color and no public color-flow axis"),
    ("missing reference", "nlc", at(CC, None), "Artifact", "NLC/full recurrence has no contracted-color payload reference"),
    ("missing structural zero", "nlc", drop(I + ["structural_zero_physical_sector_certificate"]), "Integrity",
     "contracted recurrence inspection omitted its structural-zero physical-sector certificate"),
    ("structural zero domain", "nlc", at(I + ["structural_zero_physical_sector_certificate", "certified_structural_zero_sector_count"], 7),
     "Integrity", "recurrence structural-zero physical-sector proof disagrees with its inspection domain"),
    ("color contract", "nlc", at(CC + ["path"], "color.bin"), "Compatibility",
     "unsupported recurrence color-contraction payload contract"),
    ("color storage", "nlc", at(CC + ["storage"], "packed"), "Integrity",
     "recurrence color-contraction summary has incompatible accuracy or storage"),
    ("color factor", "nlc", at(CC + ["includes_color_factor"], False), "Integrity",
     "NLC/full recurrence color contraction must include the color factor"),
    ("factorization", "nlc", at(CC + ["factorization"], {"kind": "klein-four-walsh", "rank": 3, "coset_count": 1}),
     "Integrity", "recurrence color factorization summary is inconsistent"),
    ("convolution storage", "nlc", at(CC + ["storage"], "convolution-kernels"), "Integrity",
     "recurrence convolution-kernel storage requires symmetric-group Fourier factorization"),
    ("non-FFT provenance", "nlc", at(CC + ["fft_provenance"], em.fft_manifest()["runtime_metadata"]["color_contraction"]["fft_provenance"]),
     "Integrity", "recurrence non-FFT color summary carries FFT provenance"),
    ("color digests differ", "nlc", at(CC + ["semantic_digest"], D("other")), "Integrity",
     "recurrence color-contraction summary is inconsistent with the Direct-Arena schedule"),
    ("color destinations", "nlc", at(CC + ["destination_count"], 23), "Integrity",
     "recurrence color-contraction summary is inconsistent with the Direct-Arena schedule"),
    ("missing provenance", "fft", at(CC + ["fft_provenance"], None), "Integrity",
     "recurrence symmetric-group Fourier summary is missing FFT provenance"),
    ("fft provenance", "fft", at(CC + ["fft_provenance", "raw_kernel_bytes"], 16), "Integrity",
     "recurrence symmetric-group FFT provenance is inconsistent"),
    ("fft rectangular", "fft", at(CC + ["component_count"], 5), "Integrity",
     "recurrence symmetric-group component map is not rectangular"),
    ("fft capability", "fft", at(["required_runtime_capabilities"], em.CONTRACTED_CAPABILITIES), "Compatibility",
     'recurrence execution manifest must require exactly ["corvesta.color-contraction.symmetric-group-fft.v1", '
     '"corvesta.recurrence-color.contracted.v1", "corvesta.recurrence-direct-arena.complex-f64.v1"]'),
    # relation discovery
    ("rd schema", "rd", at(RD + ["schema_version"], 2), "Compatibility", "unsupported recurrence relation-discovery summary schema"),
    ("rd scope", "rd", at(RD + ["scope", "lc_flow_layout"], "all-flow-union"), "Compatibility",
     "unsupported recurrence relation-discovery scope"),
    ("rd state", "rd", at(RD + ["state"], ""), "Artifact", "recurrence relation-discovery state is empty"),
    ("rd probe", "rd", at(PR + ["precision_digits"], 79), "Integrity", "recurrence relation-discovery probe contract is invalid"),
    ("rd digest", "rd", at(PR + ["decision_sha256"], "d"), "Artifact",
     "recurrence full hypothesis decisions SHA-256 must be 64 lowercase hexadecimal characters"),
    ("rd census", "rd", at(PR + ["decision_sha256"], None), "Integrity",
     "recurrence authenticated raw rejection census is inconsistent"),
    ("rd underflow", "rd", at(PR + ["tested_hypothesis_count"], 0), "Integrity", "recurrence raw rejection count underflows"),
    ("rd certified", "rd", at(RD + ["scale_copy_row_count"], 0), "Integrity",
     "certified recurrence relation-discovery counts disagree"),
    ("rd diagnostic", "rd", at(RD + ["requested_mode"], "diagnostic"), "Integrity",
     "diagnostic recurrence relation discovery altered the schedule"),
    ("rd schedule", "rd", at(RD + ["interaction_evaluation_savings"], 2), "Integrity",
     "recurrence relation-discovery summary disagrees with the schedule"),
    ("rd samples", "rd", at(RD + ["certificates_truncated"], True), "Integrity",
     "recurrence relation-discovery bounded samples are inconsistent"),
    ("rd replay", "rd", at(RD + ["certificate_replay", "status"], "no-certified-relations"), "Compatibility",
     "unsupported recurrence relation-certificate replay contract"),
    ("rd sample", "rd", at(RD + ["certificates", 0, "representative_id"], 7), "Integrity",
     "recurrence relation-certificate sample is inconsistent"),
    ("rd factor text", "rd", at(RD + ["certificates", 0, "factor_exact_rational", "real_numerator"], "12a"), "Artifact",
     "recurrence relation real numerator is not a bounded integer"),
    ("rd factor empty", "rd", at(RD + ["certificates", 0, "factor_exact_rational", "imag_denominator"], ""), "Artifact",
     "recurrence relation imaginary denominator is empty"),
    ("rd denominator", "rd", at(RD + ["certificates", 0, "factor_exact_rational", "real_denominator"], "-0"), "Artifact",
     "recurrence relation factor denominator is zero"),
    ("rd reason", "rd", reseal_diagnostics(at(RD + ["rejected_candidates", 1, "reason"], "")), "Artifact",
     "recurrence relation-discovery rejection reason is empty"),
    ("rd diagnostics missing", "rd", at(RD + ["rejected_candidate_diagnostics"], None), "Integrity",
     "full recurrence numerical probes require rejected-candidate diagnostics"),
    ("rd diagnostics", "rd", at(RD + ["rejected_candidate_diagnostics", "truncated"], True), "Integrity",
     "recurrence relation-discovery rejection diagnostics are inconsistent"),
    ("rd retained", "rd", at(RD + ["rejected_candidates", 1, "reason"], "phase differs!"), "Integrity",
     "recurrence retained rejection diagnostics commitment is inconsistent"),
    ("rd census commitment", "rd", at(RD + ["rejected_candidate_diagnostics", "full_rejection_sha256"], D("x")),
     "Integrity", "recurrence full rejection census or decision commitment is inconsistent"),

    # further messages, each reached by the smallest change that gets past
    # the earlier checks
    ("selector plan without dispatch", "companion", at(KP + ["helicity_dispatch"], None), "Integrity",
     "recurrence helicity-selector plan requires a helicity dispatch"),
    ("member sizes overflow", "lc", both(at(I + ["runtime_container_member", "size_bytes"], 2 ** 64 - 1),
                                          at(I + ["runtime_container_member", "container_size_bytes"], 2 ** 64 - 1),
                                          at(I + ["color_projection_certificate"], {
                                              "path": "proof/recurrence-color-projection-v1.bin", "schema_version": 1,
                                              "proof_kind": "exact-rectangular-sum-projection", "publishable": True,
                                              "size_bytes": 70, "sha256": D("p")})),
     "Artifact", "recurrence runtime member sizes overflow u64"),
    ("union sectors", "afu", at(M + ["public_color_flows", 5, "construction_sector_id"], 4), "Integrity",
     "recurrence public color flows do not cover every Direct-Arena construction sector"),
    ("union without flows", "afu", both(at(M + ["public_color_flows"], []), at(R + ["public_flow_ids"], []),
                                        at(I + ["sector_count"], 0), at(R + ["physical_sector_ids"], [])),
     "Artifact", "LC recurrence runtime metadata requires public physical color flows"),
    ("union policy", "afu", at(I + ["direct_arena", "cache_footprint_policy"], "selector-active-max-v1"), "Integrity",
     "recurrence Direct-Arena cache-footprint policy disagrees with its flow layout"),
    ("projection name", "lc", both(at(M + ["parameter_projection", 0, "runtime_name"], ""),
                                   at(M + ["runtime_parameters", 0, "name"], "")), "Artifact",
     "recurrence runtime parameter name is empty"),
    ("complex public name", "lc", at(M + ["runtime_parameters", 0], {"name": ".real", "kind": "real",
                                                                      "parameter_index": 0, "default": 0.118,
                                                                      "runtime_name": "", "complex_component": "real"}),
     "Artifact", "recurrence runtime parameter public name is empty"),
    ("self-conjugate fermion", "lc", both(at(IR + ["statistics"], "fermion"), at(IR + ["wavefunction_family"], "fermion")),
     "Artifact", "recurrence source 0 is an unsupported self-conjugate fermion source"),
    ("replay destination overflow", "nlc", both(at(S + ["replay_target_count"], 1), at(I + ["sector_count"], 2 ** 63),
                                                at(I + ["structural_zero_physical_sector_certificate", "sector_count"], 2 ** 63)),
     "Artifact", "recurrence replay color-contraction destination count overflows"),
    ("selector row overflow", "lc", at(I + ["selector_work_certificate", "persisted_union", "closure_count"], 2 ** 64 - 1),
     "Artifact", "recurrence selector row count overflows u64"),
    ("structural zero proof", "nlc", at(I + ["structural_zero_physical_sector_certificate", "proof_kind"], "p"),
     "Compatibility", "unsupported recurrence structural-zero physical-sector proof"),
    ("rd raw overflow", "rd", at(PR + ["verification_rejected_count"], 2 ** 64 - 1), "Integrity",
     "recurrence raw candidate count overflows"),
    ("rd boundary", "rd", at(RD + ["follow_up_boundary"], ""), "Artifact", "recurrence relation-discovery follow-up boundary is empty"),
    ("rd candidate-only", "rd", both(at(PR + ["candidate_only"], True), at(RD + ["rejected_candidate_diagnostics"], None),
                                     at(RD + ["rejected_candidates", 0, "reason"], "")), "Artifact",
     "recurrence relation-discovery rejection reason is empty"),
    # 15.-16. companion
    ("digest without companion", "lc", at(["process_digest"], D("process")), "Integrity",
     "recurrence process digest must appear exactly with its helicity-selector companion"),
    ("companion digest", "companion", at(["process_digest"], D("other process")), "Integrity",
     "recurrence companion process digest disagrees with the primary process binding"),
    ("companion schema", "companion", at(K + ["schema_version"], 3), "Compatibility",
     "unsupported persisted recurrence helicity-selector companion; regenerate the artifact"),
    ("companion process", "companion", at(KP + ["process_binding", "process_digest"], D("other process")), "Integrity",
     "recurrence helicity-selector companion disagrees with the primary process digest"),
    ("companion binding file", "companion", at(KP + ["process_binding", "path"], "recurrence-binding.bin"), "Compatibility",
     "unsupported recurrence process-binding contract"),
    ("dispatch abi", "companion", at(KP + ["helicity_dispatch", "abi"], "v0"), "Compatibility",
     'unsupported recurrence helicity-dispatch ABI "v0"'),
    ("dispatch count", "companion", at(KP + ["helicity_dispatch", "resolved_helicity_count"], 2 ** 32), "Artifact",
     "recurrence helicity-dispatch size or resolved-helicity count is outside its wire domain"),
    ("dispatch layout", "companion", at(KP + ["helicity_dispatch", "base_runtime_layout_digest"], D("x")), "Integrity",
     "recurrence helicity dispatch disagrees with its base runtime layout or helicity domain"),
    ("dispatch root", "companion", at(KP + ["helicity_dispatch", "sha256"], D("other dispatch")), "Integrity",
     "recurrence helicity-selector root digest does not bind its Direct plan and dispatch"),
    ("dispatch path", "companion", at(KP + ["helicity_dispatch", "path"], "recurrence-helicity-dispatch-v1.bin"), "Security",
     "recurrence helicity-dispatch path is not canonical"),
    ("companion union", "companion", at(KP + ["inspection_summary", "schedule", "amplitude_destination_count"], 5), "Integrity",
     "recurrence helicity-selector plan is not a dense physical all-flow union"),
    ("companion helicities", "companion",
     both(at(KP + ["inspection_summary", "schedule", "resolved_helicity_count"], 8),
          at(KP + ["inspection_summary", "schedule", "retained_helicity_count"], 8),
          at(KP + ["helicity_dispatch", "resolved_helicity_count"], 8)),
     "Integrity", "recurrence helicity-selector plan does not retain its full resolved-helicity domain"),
    ("companion identities", "companion", at(KP + ["inspection_summary", "direct_executor_count"], 4), "Integrity",
     "recurrence helicity-selector model identities disagree with the primary recurrence plan"),
    ("companion view", "companion", at(K + ["color_contraction", "view"], "v"), "Compatibility",
     "unsupported recurrence helicity-selector color view"),
    ("companion reducer", "companion", at(CC + ["storage"], "expanded"), "Integrity",
     "recurrence helicity-selector primary local-color group shape or reducer mode is incompatible"),
    ("companion on lc", "lc", both(at(["process_digest"], D("process")),
                                   at(["helicity_selector_companion"], em.companion_manifest()["helicity_selector_companion"]),
                                   at(["required_runtime_capabilities"], sorted(em.LC_CAPABILITIES + [em.COMPANION_CAPABILITY])),
                                   at(P + ["required_runtime_capabilities"], sorted(em.LC_CAPABILITIES + [em.COMPANION_CAPABILITY]))),
     "Integrity", "only contracted recurrence may carry a persisted helicity-selector companion"),
    # 17.-18. cross-checks
    ("binding domains", "lc", at(R + ["public_flow_ids"], [0, 1, 2, 3, 4]), "Integrity",
     "recurrence process binding domains disagree with runtime metadata"),
    ("sector domain", "nlc", at(R + ["physical_sector_ids"], [0, 1, 2, 3, 4]), "Integrity",
     "recurrence process binding domains disagree with runtime metadata"),
    ("inspection counts", "lc", at(["recurrence_summary", "closure_term_count"], 5), "Integrity",
     "recurrence inspection counts disagree with the recurrence summary"),
]


@pytest.mark.parametrize("case", CASES, ids=[c[0] for c in CASES])
def test_mutated_manifest_is_refused_by_the_first_broken_check(tmp_path, case):
    name, base, change, kind, message = case
    make, outer = BASES[base]
    if callable(change):
        manifest = make()
        change(manifest)
        outer_entry = outer()
        # The outer process follows the manifest's colour identity where a case changes it.
        if name in ("contracted accuracy", "companion on lc"):
            outer_entry = em.outer_process("lc")
            outer_entry["required_runtime_capabilities"] = manifest["required_runtime_capabilities"]
        report = run(tmp_path, manifest, outer_entry)
    else:
        report = run(tmp_path, change, outer())
    assert not report["ok"], name
    assert report["kind"] == kind, (name, report)
    if message.endswith("..."):
        assert report["message"].startswith(message[:-3]), (name, report["message"])
    else:
        assert report["message"] == message, name


# (name, change): each loads. A complex parameter given by its real part only
# keeps the imaginary part of its prepared default (0.5 here).
PREPARED_IMAGINARY_PARTS_THAT_LOAD = [
    ("signed zero under a real parameter", at(M + ["prepared_parameter_defaults", 0, 1], -0.0)),
    ("complex parameter given by its real part only",
     both(drop(M + ["runtime_parameters", 2]), drop(M + ["parameter_projection", 2]))),
    ("real parameter beside a complex one given by its real part only",
     both(drop(M + ["runtime_parameters", 2]), drop(M + ["parameter_projection", 2]),
          at(M + ["parameter_projection", 0, "prepared_parameter_id"], 1),
          at(M + ["runtime_parameters", 0, "default"], 1.2))),
]


@pytest.mark.parametrize("name,change", PREPARED_IMAGINARY_PARTS_THAT_LOAD,
                         ids=[c[0] for c in PREPARED_IMAGINARY_PARTS_THAT_LOAD])
def test_a_prepared_imaginary_part_some_parameter_may_carry_loads(tmp_path, name, change):
    manifest = em.golden_manifest()
    change(manifest)
    assert run(tmp_path, manifest, em.outer_process("lc"))["ok"], name


def test_outer_process_capabilities_are_checked_after_the_manifest_list(tmp_path):
    outer = em.outer_process()
    outer["required_runtime_capabilities"] = em.LC_CAPABILITIES[:1]
    report = run(tmp_path, em.golden_manifest(), outer)
    assert report == {"ok": False, "kind": "Compatibility",
                      "message": "outer recurrence process must require exactly " + LC_LIST}
    outer = em.outer_process()
    outer["color_accuracy"] = "LC"
    manifest = em.golden_manifest()
    manifest["color_accuracy"] = "LC"
    report = run(tmp_path, manifest, outer)
    assert report == {"ok": False, "kind": "Compatibility",
                      "message": 'recurrence execution manifest has unsupported recurrence color accuracy "LC"'}
    outer = em.outer_process()
    outer["external_pdgs"] = []
    manifest = em.golden_manifest()
    manifest["external_pdg_order"] = []
    report = run(tmp_path, manifest, outer)
    assert report == {"ok": False, "kind": "Artifact", "message": "recurrence execution manifest has no external particles"}


# --- through the artifact's payload inventory -------------------------------

from tests.support.artifact_builder import ArtifactBuilder


def _artifact_with_manifest(root, text: bytes):
    b = ArtifactBuilder.minimal(root, process_id=em.KEY)
    process = b.process(em.KEY)
    process["expression"] = em.EXPRESSION
    process["external_pdgs"] = [21, 21, 21, 21]
    b.add_payload(f"processes/{em.KEY}/execution.json", text, role="evaluator-manifest", process_id=em.KEY)
    return b


def load(root):
    return probe_report(["load", root, em.KEY])


def test_manifest_is_read_through_the_inventory(tmp_path):
    root = _artifact_with_manifest(tmp_path / "art", json.dumps(em.golden_manifest()).encode()).write()
    report = load(root)
    assert report["ok"], report
    assert report["flows"] == em.SECTORS


def test_manifest_above_the_size_limit_is_refused_before_reading(tmp_path):
    limit = 64 << 20
    text = json.dumps(em.golden_manifest()).encode()
    padded = text + b" " * (limit + 1 - len(text))
    root = _artifact_with_manifest(tmp_path / "art", padded).write()
    report = load(root)
    assert report == {"ok": False, "kind": "Artifact",
                      "message": f"recurrence execution manifest processes/{em.KEY}/execution.json declares "
                                 f"{limit + 1} bytes, above the {limit}-byte limit"}
    # At the limit itself the manifest reads (trailing whitespace is allowed).
    root = _artifact_with_manifest(tmp_path / "art2", padded[:-1]).write()
    assert load(root)["ok"]


def test_undeclared_manifest_is_refused(tmp_path):
    b = _artifact_with_manifest(tmp_path / "art", b"{}")
    b.payloads = [p for p in b.payloads if not p["path"].endswith("/execution.json")]
    del b.files[f"processes/{em.KEY}/execution.json"]
    report = load(b.write())
    assert not report["ok"]
    assert report["kind"] == "Security", report
    assert "is not a declared payload" in report["message"]
