"""`_load_recurrence_exact_sections_v1` on recurrence artifacts of the
test-side generator (g g -> g g, and e+ e- -> mu+ mu- with native and with
JIT prepared kernels): the dictionary's keys,
identities and every table row equal what the independent plan decoder
(tests/support/recurrence/direct_plan, struct only) reads from the container
the generator wrote, the exact factors equal its i128 words as fractions, the
executors are the templates of the Direct-Arena catalogue the generator put
into the prepared kernel pack, and the public flows are the physics' flow
positions of the flows the manifest binds; then a table of crafted artifacts gives the
exception class and message of each refusal."""
import copy
import json
from fractions import Fraction

import pytest

from tests.support.artifact_builder import on_the_fly_artifact, qed_eager_runtime_artifact
from tests.support.compiled_manifest import compiled_artifact
from tests.support.recurrence import artifact, processes
from tests.support.recurrence import direct_plan as dp

c = pytest.importorskip("pyvorantel._corvesta")
LOAD = c._load_recurrence_exact_sections_v1

KEYS = ["abi", "runtime_layout_abi", "process_id", "strategy", "semantic_digest", "runtime_layout_digest", "counts",
        "currents", "sources", "contributions", "finalizations", "closures", "row_groups", "momentum_forms",
        "momentum_terms", "replay_targets", "source_permutations", "replay_momentum_signs", "replay_helicity_map",
        "source_state_assignments", "source_dispatch_variants", "source_embeddings", "source_projections",
        "resolved_source_selections", "amplitude_destinations", "resolved_helicities", "public_helicities",
        "exact_factors", "public_flow_ids", "executors"]

# Dictionary key -> the decoder's field names in the row's order.
ROWS = {
    "currents": ("semantic_id", "node_kind", "stage", "state_template", "component_base", "component_count",
                 "momentum_form", "selector_domain", "first_use", "last_use", "source_row", "finalization_row"),
    "sources": ("slot", "destination", "momentum_form", "template", "spin_state", "exact_factor", "selector_domain"),
    "contributions": ("parent0", "parent1", "momentum0", "momentum1", "destination", "exact_factor",
                      "selector_domain", "flags"),
    "finalizations": ("component_base", "component_count", "momentum_form", "exact_factor", "selector_domain",
                      "flags"),
    "closures": ("parent0", "parent1", "momentum0", "momentum1", "destination", "exact_factor",
                 "component_factor_start", "component_count", "selector_domain", "flags"),
    "row_groups": ("stage", "role", "operation", "executor", "row_start", "row_count"),
    "momentum_forms": ("term_start", "term_count"),
    "momentum_terms": ("source", "coefficient"),
    "replay_targets": ("public_flow", "representative", "permutation_start", "permutation_count",
                       "helicity_map_start", "helicity_map_count", "phase_factor", "multiplicity", "selector_domain"),
    "source_state_assignments": ("source_slot", "index"),
    "source_embeddings": ("full_component", "source_component", "factor"),
    "source_projections": ("source_component", "full_component"),
    "resolved_source_selections": ("slot", "variant"),
    "amplitude_destinations": ("closure_start", "closure_count", "id", "sector", "helicity", "selector_domain"),
    "resolved_helicities": ("source_state_start", "source_selection_start", "public_value_start", "id",
                            "source_state_count", "source_selection_count", "public_value_count", "selector_domain"),
}
LISTS = ("source_permutations", "replay_momentum_signs", "replay_helicity_map", "public_helicities")
VARIANT = ("embedding_start", "projection_start", "source_row", "domain", "runtime_variant", "source_state_index",
           "source_template", "source_state", "crossed_state", "crossed_spin_state", "direct_executor",
           "crossing_factor", "embedding_count", "projection_count")

CASES = {
    "gg_gg": lambda root: artifact.lowered_artifact(root, processes.gluons(4), "qcd", parameters={0: 1.2177}),
    "ee_mumu": lambda root: artifact.lowered_artifact(root, processes.ee_mumu_flavours(), "qed-flavours",
                                                      parameters={1: 0.31}, prepared=True),
    # A portable artifact: its pack is the portable O2 JIT pack carrying the
    # JIT catalogue the plan was lowered against.
    "ee_mumu_jit": lambda root: artifact.lowered_artifact(root, processes.ee_mumu_flavours(), "qed-flavours",
                                                          parameters={1: 0.31}, prepared="jit"),
}


@pytest.fixture(scope="module", params=sorted(CASES))
def case(request, tmp_path_factory):
    lowered = CASES[request.param](tmp_path_factory.mktemp(request.param) / "art")
    root = lowered.builder.write()
    return lowered, root, LOAD(root, lowered.manifest["key"])


def test_the_sections_equal_the_independent_reading_of_the_plan(case):
    lowered, _, d = case
    header, tables = lowered.plan["header"], lowered.plan["tables"]
    assert list(d) == KEYS
    assert d["abi"] == "pyvorantel-recurrence-exact-sections-v1"
    assert d["runtime_layout_abi"] == "pyvorantel-recurrence-runtime-layout-v2"
    assert d["process_id"] == lowered.manifest["key"]
    assert d["strategy"] == "topology-replay"
    assert d["semantic_digest"] == header["semantic_digest"].hex()
    assert d["runtime_layout_digest"] == header["runtime_layout_digest"].hex() == dp.runtime_layout_digest(
        lowered.plan).hex()
    assert d["counts"] == (header["current_arena_components"], header["amplitude_destinations"],
                           header["parameter_values"], header["external_sources"])
    for key, fields in ROWS.items():
        assert d[key] == [tuple(row[f] for f in fields) for row in tables[key]], key
    for key in LISTS:
        assert d[key] == [row["entry"] for row in tables[key]], key
    assert d["source_dispatch_variants"] == [[row[f] for f in VARIANT] for row in tables["source_dispatch_variants"]]
    assert d["currents"] and d["closures"] and d["replay_targets"]
    # Four decimal texts per factor: real numerator and denominator, then
    # imaginary ones, equal as fractions to the stored i128 words.
    decoded = [row["value"] for row in tables["exact_factors"]]
    assert [(Fraction(int(a), int(b)), Fraction(int(x), int(y))) for a, b, x, y in d["exact_factors"]] == [
        (Fraction(a, b), Fraction(x, y)) for a, b, x, y in decoded]
    assert all(isinstance(t, str) for f in d["exact_factors"] for t in f)
    # Read back from the artifact, the sections are the very dictionary the
    # lowering returned for the plan it wrote.
    assert d == lowered.result["exact_sections"]


def test_executors_are_the_catalogue_in_the_pack_and_flows_the_physics(case):
    lowered, root, d = case
    pack = json.loads((root / "model/eager-kernel-pack.json").read_text(encoding="utf-8"))
    templates = pack["recurrence_direct_template"]["templates"]
    assert pack["recurrence_direct_template"] == lowered.catalog
    assert d["executors"] == [
        (t["direct_executor_id"], t["role"], t["destination_operation"], t["parent_component_counts"],
         t["destination_component_count"], t["momentum_operand_count"], t["payload_binding"]["prepared_kernel_id"],
         t["payload_binding"]["runtime_template"]) for t in templates]
    assert [e[0] for e in d["executors"]] == list(range(len(templates)))
    public = {f["construction_sector_id"]: f["public_id"]
              for f in lowered.manifest["runtime_metadata"]["public_color_flows"]}
    # Each replay target's public flow is the position, among the physics'
    # colour components, of the flow the manifest binds its sector to.
    flows = [f["id"] for f in lowered.physics["color_components"]]
    assert d["public_flow_ids"] == [flows.index(public[t["public_flow"]])
                                    for t in lowered.plan["tables"]["replay_targets"]]


def test_a_jit_artifact_serves_its_portable_catalogue(tmp_path):
    lowered = CASES["ee_mumu_jit"](tmp_path / "art")
    root = lowered.builder.write()
    d = LOAD(root, lowered.manifest["key"])
    pack = json.loads((root / "model/eager-kernel-pack.json").read_text(encoding="utf-8"))
    assert (pack["backend"], pack["target"]["portable"], pack["target"]["target_triple"]) == (
        "jit", True, "tarnex-storage-v3-portable")
    catalog = pack["recurrence_direct_template"]
    assert (catalog["backend"], catalog["portable"], catalog["optimization_level"]) == ("jit", True, 2)
    assert catalog["catalog_digest"] == lowered.manifest["direct_template_catalog_digest"]
    # Each prepared call the plan's executors make names a P-kernel image
    # the artifact declares, by its digest.
    declared = {p["path"]: p["sha256"] for p in lowered.builder.payloads}
    used = {e["id"] for e in lowered.binding["executors"] if e["tag"] == artifact.pb.JIT}
    assert used
    for executor in used:
        binding = catalog["templates"][executor]["payload_binding"]
        assert binding["direct_application_abi"] == "pyvorantel-tarnex-plane-application-v2"
        assert declared[binding["source_application_path"]] == binding["source_application_sha256"]
        assert d["executors"][executor][6] == binding["prepared_kernel_id"]
    # A target-native pack on the portable artifact is refused.
    native = artifact.recurrence_kernel_pack(artifact.dt.model_catalog("qed-flavours"),
                                             lowered.result["prepared_kernel_pack_digest"])
    artifact.install_kernel_pack(lowered.builder, artifact.recurrence_kernel_pack_text(native, lowered.catalog))
    root = lowered.builder.write()
    with pytest.raises(c.CompatibilityError) as raised:
        LOAD(root, lowered.manifest["key"])
    assert str(raised.value) == ("portable-64le recurrence artifacts require an authenticated portable O2 TarnEx "
                                 "prepared kernel pack; C++ and ASM packs remain target-specific")


def test_a_contracted_colour_plan_binds_no_public_flow(tmp_path):
    lowered = artifact.lowered_artifact(tmp_path / "art", processes.gluons(4), "qcd", parameters={0: 1.2177},
                                        color="full")
    d = LOAD(lowered.builder.write(), lowered.manifest["key"])
    header, tables = lowered.plan["header"], lowered.plan["tables"]
    assert d["strategy"] == "contracted-color-union" and header["strategy"] == 2
    assert d["public_flow_ids"] == []
    assert d["runtime_layout_digest"] == dp.runtime_layout_digest(lowered.plan).hex()
    for key in ("amplitude_destinations", "resolved_helicities"):
        assert d[key] == [tuple(row[f] for f in ROWS[key]) for row in tables[key]], key
    assert d["replay_targets"] == []
    assert d == lowered.result["exact_sections"]


def test_an_all_flow_union_plan_serves_its_variants_and_bound_flows(tmp_path):
    lowered = artifact.lowered_artifact(tmp_path / "art", processes.gluons(4), "qcd", parameters={0: 1.2177},
                                        layout="union")
    d = LOAD(lowered.builder.write(), lowered.manifest["key"])
    tables = lowered.plan["tables"]
    assert d["strategy"] == "all-flow-union" and lowered.plan["header"]["strategy"] == 1
    assert d["source_dispatch_variants"] == [[row[f] for f in VARIANT] for row in tables["source_dispatch_variants"]]
    assert d["source_dispatch_variants"] and d["replay_targets"] == []
    # A union binds each public flow to its construction sector.
    assert d["public_flow_ids"] == [f["construction_sector_id"]
                                    for f in lowered.manifest["runtime_metadata"]["public_color_flows"]]
    assert sorted(set(d["public_flow_ids"])) == sorted({row["sector"] for row in tables["amplitude_destinations"]})
    assert d == lowered.result["exact_sections"]


def test_path_forms_keywords_and_argument_types(case):
    lowered, root, d = case
    key = lowered.manifest["key"]
    assert LOAD(artifact_root=str(root / "artifact.json"), process_id=key) == d
    assert LOAD(bytes(root), key) == d
    assert LOAD.__text_signature__ == "(artifact_root, process_id)"
    for args in ((1, key), (root, 1)):
        with pytest.raises(TypeError):
            LOAD(*args)


def _pack(lowered):
    return artifact.recurrence_kernel_pack(lowered.catalog, lowered.result["prepared_kernel_pack_digest"])


def _without_catalog(lowered):
    pack = _pack(lowered)
    del pack["recurrence_direct_template"]
    artifact.install_kernel_pack(lowered.builder, artifact.recurrence_kernel_pack_text(pack, None))


def _unauthenticated(lowered):
    pack = _pack(lowered)
    del pack["provenance"]["direct_template_catalog_digest"]
    artifact.install_kernel_pack(lowered.builder, artifact.recurrence_kernel_pack_text(pack, lowered.catalog))


def _edited_catalog(lowered):
    catalog = copy.deepcopy(lowered.catalog)
    catalog["templates"][0]["template_id"] += "-edited"
    artifact.install_kernel_pack(lowered.builder, artifact.recurrence_kernel_pack_text(_pack(lowered), catalog))


def _missing_pack(lowered):
    lowered.builder.payloads = [p for p in lowered.builder.payloads if p["path"] != "model/eager-kernel-pack.json"]
    del lowered.builder.files["model/eager-kernel-pack.json"]


def _alias(lowered):
    key = lowered.manifest["key"]
    lowered.builder.add_alias(key, f"{key}_swapped", lowered.builder.process(key)["expression"], [1, 0, 2, 3])
    return f"{key}_swapped"


@pytest.mark.parametrize("craft, error, message", [
    (_without_catalog, c.CompatibilityError,
     "prepared model has no Direct-Arena recurrence template catalog; recompile the model"),
    (_unauthenticated, c.ArtifactError, "prepared kernel-pack provenance does not authenticate the Direct-Arena catalog"),
    (_edited_catalog, c.ArtifactError, "Direct-Arena catalog digest does not match its canonical metadata"),
    (_missing_pack, c.ArtifactError, 'artifact path "model/eager-kernel-pack.json" is not a declared payload'),
    (_alias, ValueError, "compact recurrence exact sections must be requested by representative process ID"),
], ids=["no-catalogue", "unauthenticated", "edited-catalogue", "missing-pack", "alias"])
def test_crafted_artifacts_are_refused(tmp_path, craft, error, message):
    lowered = CASES["gg_gg"](tmp_path / "art")
    process = craft(lowered) or lowered.manifest["key"]
    root = lowered.builder.write()
    with pytest.raises(error) as raised:
        LOAD(root, process)
    assert str(raised.value) == message


@pytest.mark.parametrize("build, process, message", [
    (lambda root: qed_eager_runtime_artifact(root).write(), "ee_mumu",
     "compact recurrence exact-section loading requires a recurrence artifact"),
    (lambda root: compiled_artifact(root).write(), "ee_mumu",
     "compact recurrence exact-section loading requires a recurrence artifact"),
    (lambda root: on_the_fly_artifact(root).write(), "ee_mumu",
     "compact recurrence exact-section loading is unavailable for on-the-fly artifacts"),
], ids=["eager", "compiled", "on-the-fly"])
def test_other_lanes_are_refused(tmp_path, build, process, message):
    root = build(tmp_path / "art")
    with pytest.raises(c.CompatibilityError) as raised:
        LOAD(root, process)
    assert str(raised.value) == message
