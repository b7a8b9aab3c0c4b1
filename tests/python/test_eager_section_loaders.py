"""The generator's section loaders `_load_eager_exact_sections_v1` and
`_load_eager_reduction_groups_v1` on real eager artifacts of the test-side
generator: every row they return equals the same row read by the
independent Python reader of the container (tests/support/eager_interpreter,
written from the formats alone) with its factors written as the bits that
struct gives, the schema's layout, particles and parameters equal the
container's tables and the physics the generator wrote, and the reduction
groups equal the physics file's; then a table of crafted artifacts gives each
loader's specified exception class and message."""

import json
import os
import struct
from fractions import Fraction

import pytest

from tests.support.artifact_builder import (qcd_eager_runtime_artifact, qed_eager_runtime_artifact,
                                            recurrence_artifact, on_the_fly_artifact, replace_eager_container,
                                            canonical_json)
from tests.support.compiled_manifest import compiled_artifact
from tests.support.eager_input import ee_to_mumu, uu_to_gg, gluons_lc, QQ_GG_COLOR_MATRIX
from tests.support.eager_interpreter import EagerContainer
from tests.support.qelbin import qelbin_bytes, read_qelbin

c = pytest.importorskip("pyvorantel._corvesta")

MISSING = 0xFFFFFFFF
CONTAINER = "processes/ee_mumu/eager-runtime.qelbin"
PHYSICS = "processes/ee_mumu/physics.json"
EXACT_KEYS = ["abi", "runtime_layout_abi", "process_id", "exact_schema", "reduction_groups", "selector_group_ids",
              "selector_domains", "couplings", "stages", "invocations", "attachments", "finalizations", "closures"]
SCHEMA_KEYS = ["amplitude_stage", "color_topology_replay", "current_storage", "external_particles", "kind",
               "lc_topology_replay", "model", "model_parameters", "momentum_slots", "parameter_layout", "source_fill",
               "value_storage"]


def bits(value: float) -> str:
    return "binary64:%016x" % struct.unpack("<Q", struct.pack("<d", value))[0]


@pytest.fixture(scope="module")
def qed(tmp_path_factory):
    root = qed_eager_runtime_artifact(tmp_path_factory.mktemp("qed") / "art").write()
    return root, EagerContainer((root / CONTAINER).read_bytes())


@pytest.fixture(scope="module")
def qed_sections(qed):
    return c._load_eager_exact_sections_v1(str(qed[0]), "ee_mumu")


def test_the_tables_equal_the_independent_reading_of_the_container(qed, qed_sections):
    root, plan = qed
    s = qed_sections
    assert list(s) == EXACT_KEYS
    assert s["abi"] == "pyvorantel-eager-exact-sections-v1"
    assert s["runtime_layout_abi"] == "pyvorantel-eager-runtime-layout-v1"
    assert s["process_id"] == "ee_mumu"
    factors = plan.records("catalogs/exact-factors.bin")

    def pair(i):
        return (bits(factors[i]["real"]), bits(factors[i]["imaginary"]))

    groups = plan.records("reductions/groups.bin")
    assert s["selector_group_ids"] == [g["group_id"] for g in groups]
    memberships = [m["group_id"] for m in plan.records("selectors/memberships.bin")]
    assert s["selector_domains"] == [memberships[d["member_start"]:d["member_start"] + d["member_count"]]
                                     for d in plan.records("selectors/domains.bin")]
    assert s["couplings"] == [(r["real_parameter_id"], r["imaginary_parameter_id"], *pair(r["constant_factor_id"]))
                              for r in plan.records("tables/couplings.bin")]
    assert s["stages"] == [(r["stage_subset_size"], r["invocation_start"], r["invocation_count"], r["attachment_start"],
                            r["attachment_count"], r["finalization_start"], r["finalization_count"])
                           for r in plan.records("tables/stages.bin")]
    assert s["invocations"] == [(r["kernel_id"], r["first_input_slot"], r["second_input_slot"],
                                 r["first_momentum_slot"], r["second_momentum_slot"], r["coupling_id"],
                                 r["output_factor_source"], r["attachment_start"], r["attachment_count"],
                                 r["selector_domain_id"]) for r in plan.records("tables/invocations.bin")]
    assert s["attachments"] == [(r["result_current_id"], [pair(r["color_factor_id"]), pair(r["evaluation_factor_id"]),
                                                          pair(r["kernel_normalization_factor_id"])],
                                 pair(r["representative_evaluation_factor_id"]), r["selector_domain_id"])
                                for r in plan.records("tables/attachments.bin")]
    assert s["finalizations"] == [tuple(r.values()) for r in plan.records("tables/finalizations.bin")]
    coefficients = plan.records("tables/direct-coefficients.bin")
    closures = plan.records("tables/closures.bin")
    expected = []
    for r in closures:
        direct = r["kernel_id"] == MISSING
        cut = coefficients[r["coefficient_start"]:r["coefficient_start"] + r["coefficient_count"]]
        expected.append((r["kernel_id"], r["first_value_slot"], r["second_value_slot"], r["amplitude_root_id"],
                         r["coupling_id"], r["coherent_group_id"], [pair(r["color_factor_id"])],
                         None if direct else pair(r["kernel_normalization_factor_id"]),
                         [pair(k["factor_id"]) for k in cut] if direct else None, r["selector_domain_id"],
                         r["output_factor_source"]))
    assert s["closures"] == expected
    # The QED closures are direct metric contractions (1, -1, -1, -1).
    assert [x[8] for x in s["closures"]][0] == [(bits(v), bits(0.0)) for v in (1.0, -1.0, -1.0, -1.0)]

    # Roots: one per closure, the weights of its group, its colour sector.
    stage = s["exact_schema"]["amplitude_stage"]
    assert list(stage) == ["color_contraction", "color_topology_replay", "output_count", "roots", "stage_kind"]
    assert stage["stage_kind"] == "amplitude-roots" and stage["color_topology_replay"] is None
    assert stage["output_count"] == max(r["amplitude_root_id"] for r in closures) + 1
    sectors = plan.retained()["coherent_groups"]["color_sector_id"]
    by_group = {g["group_id"]: (g, int(sectors[k])) for k, g in enumerate(groups)}
    assert stage["roots"] == [{"all_sector_weight": bits(factors[by_group[r["coherent_group_id"]][0]
                                                                 ["all_sector_weight_factor_id"]]["real"]),
                               "coherent_group_id": r["coherent_group_id"],
                               "color_sector_id": by_group[r["coherent_group_id"]][1],
                               "helicity_weight": bits(factors[by_group[r["coherent_group_id"]][0]
                                                               ["helicity_weight_factor_id"]]["real"]),
                               "kind": "direct-contraction", "output_index": r["amplitude_root_id"],
                               "root_id": r["root_id"]} for r in closures]
    # Full colour, no replay: the plan's own contraction range.
    metadata = plan.records("metadata/core.bin")[0][-21:]
    entries = plan.records("reductions/entries.bin")[metadata[4]:metadata[4] + metadata[5]]
    assert stage["color_contraction"] == {"entries": [
        {"exact_weight": None, "left_group_id": e["operand_0"], "right_group_id": e["operand_1"],
         "symmetry_factor": bits(1.0) if e["operand_3"] == MISSING else bits(factors[e["operand_3"]]["real"]),
         "weight": list(pair(e["operand_2"]))} for e in entries]}
    assert len(entries) == 16


def test_the_schema_describes_the_containers_layout_and_the_generators_physics(qed, qed_sections):
    root, plan = qed
    schema = qed_sections["exact_schema"]
    assert list(schema) == SCHEMA_KEYS
    assert schema["kind"] == "pyvorantel-eager-exact-schema-v1"
    assert schema["lc_topology_replay"] is None and schema["color_topology_replay"] is None
    sources = plan.records("tables/sources.bin")
    source_currents = {r["current_id"] for r in sources}
    currents = plan.records("tables/currents.bin")
    assert schema["current_storage"] == {
        "component_count": sum(r["component_count"] for r in currents),
        "current_slots": [{"component_start": r["component_start"],
                           "component_stop": r["component_start"] + r["component_count"], "current_id": r["id"],
                           "dimension": r["component_count"], "is_source": r["id"] in source_currents}
                          for r in currents]}
    values = plan.records("tables/values.bin")
    variants = {1: "source", 2: "unpropagated", 3: "propagated"}
    value_components = sum(r["component_count"] for r in values)
    assert schema["value_storage"] == {
        "component_count": value_components,
        "value_slots": [{"component_start": r["component_start"],
                         "component_stop": r["component_start"] + r["component_count"], "current_id": r["current_id"],
                         "dimension": r["component_count"], "value_slot_id": r["slot"],
                         "variant": variants[r["kind"]]} for r in values]}
    ranges = plan.records("catalogs/bitsets/ranges.bin")
    words = [w["value"] for w in plan.records("catalogs/bitsets/words.bin")]
    momenta = plan.records("tables/momenta.bin")
    slots = []
    for r in momenta:
        word = words[ranges[r["bitset_id"]]["start"]]
        slots.append({"component_start": r["component_start"], "component_stop": r["component_start"] + 4,
                      "external_labels": [k + 1 for k in range(64) if word >> k & 1], "momentum_mask": word,
                      "momentum_slot_id": r["slot_id"], "real_valued": True})
    assert schema["momentum_slots"] == slots
    physics = json.loads((root / PHYSICS).read_text())
    assert schema["external_particles"] == [{k: p[k] for k in ("index", "label", "momentum_slot", "pdg", "role")}
                                            for p in physics["external_particles"]]
    parameters = plan.records("tables/parameters.bin")
    assert schema["parameter_layout"] == {
        "model_parameter_count": len(parameters), "momentum_parameter_count": sum(r["component_count"] for r in momenta),
        "parameter_count_if_flattened": value_components + sum(r["component_count"] for r in momenta) + len(parameters),
        "value_component_count": value_components}
    # The one runtime parameter: the physics' normalization coupling at its default.
    [parameter] = schema["model_parameters"]
    [declared] = physics["model_parameters"]
    assert (parameter["runtime_name"], parameter["kind"], parameter["default"], parameter["complex_component"]) == \
        (declared["name"], declared["kind"], declared["default_real"], "real")
    assert schema["model"] == {"particles": []}  # massless leptons: no mass parameters
    fill = schema["source_fill"]
    assert fill["source_count"] == len(sources) == len(fill["sources"]) == 8
    for record, row in zip(fill["sources"], sources):
        assert len(record) == 27
        assert (record["source_id"], record["current_id"], record["leg_label"], record["input_momentum_slot"]) == \
            (row["source_id"], row["current_id"], row["external_label"] + 1, row["input_momentum_slot"])
        assert record["value_slot"]["value_slot_id"] == row["value_slot"]
        particle = physics["external_particles"][row["external_label"]]  # the container counts legs from 0
        assert record["physical_pdg"] == particle["pdg"]
        assert record["side"] == particle["role"]
        crossing = record["applied_crossing"]
        assert crossing["momentum_transform"] == ("negate-four-momentum" if particle["role"] == "initial"
                                                  else "identity")
        assert crossing["phase"] == [1.0, 0.0]


def test_the_reduction_groups_are_the_physics_files(qed, qed_sections):
    root, _ = qed
    physics = json.loads((root / PHYSICS).read_text())
    groups = c._load_eager_reduction_groups_v1(root, "ee_mumu")
    assert list(groups) == ["abi", "runtime_layout_abi", "process_id", "reduction_groups"]
    assert groups["abi"] == "pyvorantel-eager-reduction-groups-v1"
    assert groups["runtime_layout_abi"] == "pyvorantel-eager-runtime-layout-v1"
    assert groups["process_id"] == "ee_mumu"
    assert groups["reduction_groups"] == physics["reduction"]["groups"] == qed_sections["reduction_groups"]
    assert all(list(g) == sorted(g) for g in groups["reduction_groups"])


def test_the_loaders_take_either_path_form_and_keywords(qed):
    root, _ = qed
    expected = c._load_eager_reduction_groups_v1(str(root), "ee_mumu")
    assert c._load_eager_reduction_groups_v1(os.fsencode(str(root)), process_id="ee_mumu") == expected
    assert c._load_eager_reduction_groups_v1(artifact_root=root / "artifact.json", process_id="ee_mumu") == expected
    # The process's own expression selects it without a permutation.
    assert c._load_eager_reduction_groups_v1(root, "e+ e- > mu+ mu-") == expected
    for function in (c._load_eager_exact_sections_v1, c._load_eager_reduction_groups_v1):
        with pytest.raises(TypeError):
            function(root, 7)
        with pytest.raises(TypeError):
            function(7, "ee_mumu")
        with pytest.raises(TypeError):
            function(root)
        assert function.__text_signature__ == "(artifact_root, process_id)"


def test_a_full_colour_matrix_and_a_leading_colour_plan(tmp_path):
    """u u~ -> g g carries its colour matrix as the contraction entries of
    its coherent groups; g g -> g g at leading colour has none."""
    uu_gg = uu_to_gg()
    uu = qcd_eager_runtime_artifact(tmp_path / "uu", uu_gg).write()
    stage = c._load_eager_exact_sections_v1(uu, uu_gg.process_key)["exact_schema"]["amplitude_stage"]
    weights = {bits(w) for row in QQ_GG_COLOR_MATRIX for w in row}
    entries = stage["color_contraction"]["entries"]
    assert len(entries) == 16 * 4 and {e["weight"][0] for e in entries} == weights
    assert all(e["weight"][1] == bits(0.0) and e["symmetry_factor"] == bits(1.0) for e in entries)
    assert all(e["exact_weight"] is None for e in entries)
    # The same matrix with exact sources: each entry carries its rational,
    # whose nearest binary64 is the entry's weight.
    exact = uu_to_gg(exact_color_weights=True)
    root = qcd_eager_runtime_artifact(tmp_path / "exact", exact).write()
    entries = c._load_eager_exact_sections_v1(root, exact.process_key)["exact_schema"]["amplitude_stage"][
        "color_contraction"]["entries"]
    assert len(entries) == 64
    for e in entries:
        re_num, re_den, im_num, im_den = e["exact_weight"]
        rational = Fraction(int(re_num), int(re_den))
        assert rational in (Fraction(16, 3), Fraction(-2, 3)) and Fraction(int(im_num), int(im_den)) == 0
        assert e["weight"] == [bits(float(rational)), bits(0.0)]
    gg_gg = gluons_lc(2)
    gg = qcd_eager_runtime_artifact(tmp_path / "gg", gg_gg).write()
    sections = c._load_eager_exact_sections_v1(gg, gg_gg.process_key)
    stage = sections["exact_schema"]["amplitude_stage"]
    assert stage["color_contraction"] is None and stage["color_topology_replay"] is None
    # At leading colour every root names the colour sector of its group.
    assert len({r["color_sector_id"] for r in stage["roots"]}) == 6


# -- crafted artifacts ---------------------------------------------------------

EXACT, GROUPS = c._load_eager_exact_sections_v1, c._load_eager_reduction_groups_v1


def with_manifest(edit):
    def apply(b):
        manifest = b.manifest()
        edit(manifest)
        return b.write(manifest=manifest)
    return apply


def with_physics(edit):
    def apply(b):
        physics = json.loads(b.files[PHYSICS])
        edit(physics)
        b.replace_payload(PHYSICS, canonical_json(physics).encode())
        return b.write()
    return apply


def with_execution(edit):
    def apply(b):
        edit(b.executions["processes/ee_mumu/execution.json"])
        b.write_executions()
        return b.write()
    return apply


def with_container(edit):
    """A container whose members `edit` changes, resealed and declared."""
    def apply(b):
        members = [[m.path, m.kind, bytearray(m.payload)] for m in read_qelbin(b.files[CONTAINER])]
        edit({m[0]: m[2] for m in members})
        container = qelbin_bytes([(p, k, bytes(d)) for p, k, d in members])
        replace_eager_container(b, b.lowering_result, container)
        return b.write()
    return apply


def one_more_value_row(members):
    """"tables/values.bin" with a copy of its last row appended."""
    values = members["tables/values.bin"]
    magic, schema, size, kind, flags, width, r0, count, offset, length, r1 = \
        struct.unpack_from("<8sHHHHIIQQQ16s", values)
    values[:64] = struct.pack("<8sHHHHIIQQQ16s", magic, schema, size, kind, flags, width, r0, count + 1, offset,
                              length + width, r1)
    values += values[-width:]


def swap_helicity_values(physics):
    a, b = physics["helicities"][0], physics["helicities"][1]
    a["values"], b["values"] = b["values"], a["values"]


REPRESENTATIVE = "compact eager {} must be requested by representative process ID"
CASES = [
    ("schema 2", with_manifest(lambda m: m.update(schema_version=2)), "ee_mumu", c.CompatibilityError,
     "process artifact schema v2 is unsupported and unsafe to migrate; regenerate it with `pyvorantel generate` to "
     "produce schema v3", None),
    ("schema as text", with_manifest(lambda m: m.update(schema_version="3")), "ee_mumu", c.CompatibilityError,
     "unsupported process artifact schema 0; this runtime requires schema v3", None),
    ("an alias", lambda b: (b.add_alias("ee_mumu", "ee_mumu_swapped", "e- e+ > mu+ mu-", [1, 0, 2, 3]), b.write())[1],
     "ee_mumu_swapped", ValueError, REPRESENTATIVE.format("exact sections"), REPRESENTATIVE.format("reduction groups")),
    ("permuted legs", lambda b: b.write(), "e- e+ > mu+ mu-", ValueError, REPRESENTATIVE.format("exact sections"),
     REPRESENTATIVE.format("reduction groups")),
    ("another process's physics", with_physics(lambda p: p.update(process_id="ee_tautau")), "ee_mumu",
     c.ArtifactError, f"runtime physics payload {PHYSICS} does not match process ee_mumu", None),
    ("a manifest coupling count", with_execution(
        lambda m: m["plan"]["inspection_summary"].update(coupling_count=2)), "ee_mumu", c.ArtifactError,
     "execution-manifest inspection count disagrees with QELBIN field 6", None),
    ("a values row more", with_container(one_more_value_row), "ee_mumu", c.ArtifactError,
     "inspection field 1 count 17 does not match declared count 16",
     'reduction-only plan section "tables/values.bin" has 17 rows, inspection field 1 declares 16'),
    # The reduction-only loader always proves the selectors are the physics'
    # helicities; the exact sections, like the runtime, only when the
    # physics leaves its groups to the container.
    ("helicity values swapped", with_physics(swap_helicity_values), "ee_mumu", None, None,
     'compact native helicity selector 0 values disagree with public helicity "hmmmm"'),
]


@pytest.mark.parametrize("name, craft, process, error, exact_message, groups_message", CASES,
                         ids=[c_[0] for c_ in CASES])
def test_crafted_artifacts_are_refused(tmp_path, name, craft, process, error, exact_message, groups_message):
    b = qed_eager_runtime_artifact(tmp_path / "art")
    root = craft(b)
    for function, message in ((EXACT, exact_message), (GROUPS, groups_message or exact_message)):
        if message is None:
            function(root, process)
            continue
        with pytest.raises(error or c.ArtifactError) as raised:
            function(root, process)
        assert str(raised.value) == message, function.__name__


def test_a_complex_all_sector_weight_fails_the_exact_sections_only(tmp_path):
    lowering = ee_to_mumu()
    complex_factor = lowering.factor(1 + 1j)
    lowering_input = lowering.build()
    groups = next(t for t in lowering_input.tables if t.name == "coherent_groups")
    column = next(col for col in groups.columns if col.name == "all_sector_weight_factor_id")
    values = column.values.copy()
    values[3] = complex_factor
    values.setflags(write=False)
    column.values = values
    root = qed_eager_runtime_artifact(tmp_path / "art", lowering_input=_redigest(lowering_input)).write()
    with pytest.raises(c.ArtifactError) as raised:
        EXACT(root, "ee_mumu")
    assert str(raised.value) == "eager all-sector weight factor is not real"
    assert len(GROUPS(root, "ee_mumu")["reduction_groups"]) == 16


def _redigest(value):
    from tests.support.eager_input import input_digest
    value.digest = input_digest(value)
    return value


@pytest.mark.parametrize("lane, build, process, exact_message, groups_message", [
    ("recurrence", lambda root: recurrence_artifact(root).write(), "gg_gg",
     "recurrence exact-section loading is not available in the initial f64 runtime slice",
     "recurrence reduction-group loading is unavailable through the eager bridge"),
    ("compiled", lambda root: compiled_artifact(root).write(), "ee_mumu",
     "compact exact-section loading requires an eager plan-v3 artifact",
     "compact reduction-group loading requires an eager plan-v3 artifact"),
    ("on-the-fly", lambda root: on_the_fly_artifact(root).write(), "ee_mumu",
     "on-the-fly exact-section loading is unavailable through the eager bridge",
     "on-the-fly reduction-group loading is unavailable through the eager bridge"),
], ids=["recurrence", "compiled", "on-the-fly"])
def test_other_lanes_are_refused(tmp_path, lane, build, process, exact_message, groups_message):
    root = build(tmp_path / "art")
    for function, message in ((EXACT, exact_message), (GROUPS, groups_message)):
        with pytest.raises(c.CompatibilityError) as raised:
            function(root, process)
        assert str(raised.value) == message


def test_a_path_through_a_symbolic_link_is_refused(qed, tmp_path):
    link = tmp_path / "link"
    link.symlink_to(qed[0], target_is_directory=True)
    for function in (EXACT, GROUPS):
        with pytest.raises(c.ArtifactError):
            function(link, "ee_mumu")


def flip(path, offset):
    def edit(members):
        members[path][offset] ^= 0x5A
    return edit


SWEPT = ("selectors/helicities.bin", "selectors/colors.bin", "reductions/groups.bin", "reductions/entries.bin")


@pytest.mark.parametrize("path", SWEPT)
def test_every_byte_of_the_selector_and_reduction_members_flipped_is_refused_or_read(tmp_path, path):
    """Each byte of the member's header and first two records changed (and
    the container resealed, so the digests pass): each loader returns or
    raises one of the module's exceptions; none reads out of bounds or
    aborts the interpreter."""
    b = qed_eager_runtime_artifact(tmp_path / "art")
    original = bytes(b.files[CONTAINER])
    payload = next(m.payload for m in read_qelbin(original) if m.path == path)
    width = struct.unpack_from("<I", payload, 16)[0]
    outcomes = set()
    for offset in range(min(len(payload), 64 + 2 * width)):
        b.files[CONTAINER] = original
        root = with_container(flip(path, offset))(b)
        for function in (EXACT, GROUPS):
            try:
                function(root, "ee_mumu")
                outcomes.add("read")
            except (c.ArtifactError, c.CompatibilityError) as error:
                outcomes.add(type(error).__name__)
    assert "ArtifactError" in outcomes
