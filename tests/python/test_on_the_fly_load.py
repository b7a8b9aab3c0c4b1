"""The on-the-fly lane's load: the generator's artifacts load through
`Runtime(...)` to a ready lane whose descriptions and physics come from the
public selectors, and each refusal of the load (through the runtime-load
probe) is triggered once, from a sound artifact with one thing changed.
"""
from __future__ import annotations

import dataclasses
import json
import os
import subprocess
from pathlib import Path

import pytest

from tests.support import on_the_fly_artifact as oa
from tests.support import on_the_fly_seed as ots

_BUILD_DIR = os.environ.get("CORVESTA_BUILD_DIR")
PROBE = (Path(_BUILD_DIR) / "tests" / "core" / "engine" / "runtime_load" / "runtime_load_probe"
         if _BUILD_DIR else None)
pytestmark = pytest.mark.skipif(PROBE is None or not PROBE.exists(), reason="runtime_load_probe is not built")



def probe_load(root) -> dict:
    done = subprocess.run([str(PROBE), "load", str(root)], capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout)


def load(root) -> tuple:
    result = probe_load(root)
    assert not result["ok"], result
    return result["kind"], result["message"]


def _payload(built, name, member, value):
    built.builder.payload(built.paths[name])[member] = value


def _undeclared(name):
    # The file stays in place; only its inventory entry is gone.
    def apply(built):
        path = built.paths[name]
        built.builder.payloads = [p for p in built.builder.payloads if p["path"] != path]
    return apply


def _manifest(edit):
    def apply(built):
        edit(built.manifest)
        built.builder.write_executions()
    return apply


def _two_members(built):
    seed = built.seed_bytes
    built.rewrite(container=built.container(members=[(ots.SEED_MEMBER_PATH, ots.SEED_MEMBER_KIND, seed),
                                                     ("on-the-fly/extra.bin", ots.SEED_MEMBER_KIND, b"x")]))


def _no_members(built):
    built.rewrite(container=built.container(members=[]))


def _seed_at_another_path(built):
    built.rewrite(container=built.container(members=[("on-the-fly/process-seed-v2.bin", ots.SEED_MEMBER_KIND,
                                                      built.seed_bytes)]))


def _seed_of_kind_10(built):
    built.rewrite(container=built.container(members=[(ots.SEED_MEMBER_PATH, 10, built.seed_bytes)]))


def _identity_digest(m):
    m["runtime_metadata"]["process_seed_identity"]["semantic_digest"] = "0" * 64


def _seed_of_another_catalog(built):
    # The identity follows the seed, so only the catalogue comparison fails.
    built.seed = dataclasses.replace(built.seed, template_catalog_digest=bytes(range(32)))
    built.rewrite(identity=True)


def _first_state(**fields):
    # The identity follows the seed, so the state is compared with the
    # authenticated catalogue only.
    def apply(built):
        anchor = built.seed.source_anchors[0]
        state = dataclasses.replace(anchor.states[0], **fields)
        anchors = [dataclasses.replace(anchor, states=[state, *anchor.states[1:]]), *built.seed.source_anchors[1:]]
        built.seed = dataclasses.replace(built.seed, source_anchors=anchors)
        built.rewrite(identity=True)
    return apply


def _pack_text(edit):
    def apply(built):
        text = oa.kernel_pack_text(built.pack, built.catalogs)
        built.rewrite_pack(edit(text))
    return apply


def _without_template_catalog(text):
    pack = json.loads(text)
    del pack["recurrence_template"]
    return json.dumps(pack)


def _without_source_executors(built):
    # The direct-template catalogue and its pack without the source
    # templates, sealed again and named by the seed: everything agrees, but
    # the seed's source states reach a catalogue with no source executor.
    direct = built.catalogs.direct_catalog
    kept = [t for t in direct["templates"] if not t["evaluator_resolver_key"].startswith("resolver:source:")]
    assert len(kept) < len(direct["templates"])
    for i, template in enumerate(kept):
        template["direct_executor_id"] = i
    direct["templates"] = kept
    oa.dt.seal(direct)
    built.pack = oa.jit_kernel_pack(built.catalogs)
    built.rewrite_pack()
    built.seed = dataclasses.replace(built.seed, direct_catalog_digest=bytes.fromhex(direct["catalog_digest"]))
    built.rewrite(identity=True)


def _public_process(built):
    built.metadata["process_id"] = "ee_tautau"
    built.rewrite()


def _census(m):
    m["selector_policy"]["selector_census"]["physical_helicity_count"] += 1


def _global_couplings(m):
    m["runtime_metadata"]["normalization"]["couplings_in_stage_evaluators"] = False


METADATA_PATH = "processes/ee_mumu/on-the-fly-public-metadata.json"

REFUSALS = [
    ("metadata-record", _manifest(lambda m: m["runtime_metadata"].pop("particle_masses")), "Serialization",
     "could not parse on-the-fly execution manifest: missing field `particle_masses`"),
    ("metadata-check", _manifest(lambda m: m["runtime_metadata"]["external_legs"][3].update(is_initial=True)),
     "Integrity", "on-the-fly external-leg order or identity is not canonical"),
    # A process's physics path is checked against the inventory when
    # "artifact.json" is validated, before the lane's load looks it up.
    ("public-undeclared", _undeclared("metadata"), "Security",
     f'referenced artifact path "{METADATA_PATH}" is not a declared payload'),
    ("public-media-type", lambda b: _payload(b, "metadata", "media_type", "application/octet-stream"), "Integrity",
     "on-the-fly compact public metadata has the wrong authenticated payload role"),
    ("public-process", _public_process, "Integrity",
     f"on-the-fly public metadata {METADATA_PATH} does not match representative process ee_mumu"),
    ("container-media-type", lambda b: _payload(b, "container", "media_type", "application/json"), "Integrity",
     "on-the-fly runtime container has the wrong authenticated payload role"),
    ("container-undeclared", _undeclared("container"), "Security",
     'artifact path "processes/ee_mumu/on-the-fly-runtime.qelbin" is not a declared payload'),
    ("two-members", _two_members, "Integrity",
     "on-the-fly runtime container must contain exactly its compact process seed"),
    ("no-members", _no_members, "Integrity",
     "on-the-fly runtime container must contain exactly its compact process seed"),
    ("member-kind", _seed_of_kind_10, "Integrity",
     "on-the-fly runtime container does not contain the canonical process-seed member"),
    ("member-path", _seed_at_another_path, "InvalidArgument",
     "unknown qelbin member: on-the-fly/process-seed-v1.bin"),
    ("identity", _manifest(_identity_digest), "Integrity",
     "on-the-fly execution metadata does not identify its decoded process seed"),
    ("pack-role", lambda b: _payload(b, "pack", "role", "runtime-physics"), "Security",
     "on-the-fly prepared kernel-pack manifest has the wrong payload role"),
    ("pack-undeclared", _undeclared("pack"), "Security",
     'artifact path "model/eager-kernel-pack.json" is not a declared payload'),
    ("pack-json", _pack_text(lambda t: t[:-1]), "Serialization", "could not parse on-the-fly prepared kernel pack: "),
    ("no-template-catalog", _pack_text(_without_template_catalog), "Compatibility",
     "on-the-fly execution requires the prepared recurrence template catalog"),
    ("seed-catalog", _seed_of_another_catalog, "Integrity",
     "on-the-fly process seed disagrees with the authenticated recurrence template catalog"),
    # No catalogue parameter is a mass of these massless particles, so a
    # stored slot is one the catalogue does not derive.
    ("stored-mass-slot", _first_state(prepared_mass_parameter_slot=0), "Integrity",
     "on-the-fly recurrence: on-the-fly source prepared mass slot disagrees with the authenticated recurrence template"),
    ("absent-source-template", _first_state(source_template_id=1000), "Integrity",
     "on-the-fly recurrence: source template is absent"),
    ("absent-current-state", _first_state(current_state_template_id=1000), "Integrity",
     "on-the-fly recurrence: current-state template is absent"),
    # The electron's dispatch entry: a Weyl fermion has no helicity 3.
    ("source-dispatch", _first_state(source_helicity=3), "InvalidArgument",
     "direct recurrence fermion source helicity must be -1 or +1"),
    ("no-source-executor", _without_source_executors, "Integrity",
     "source domains were supplied to a prepared catalog without source executors"),
    ("global-couplings", _manifest(_global_couplings), "Compatibility",
     "on-the-fly execution requires local vertex couplings in prepared kernel calls"),
    ("census", _manifest(_census), "Integrity",
     "on-the-fly selector census disagrees with the authenticated compact seed"),
]


def _state_of(slot, **fields):
    """The first state of the anchor at `slot` with `fields` changed (each a
    function of the state), the identity declared again."""
    def apply(built):
        anchors = list(built.seed.source_anchors)
        k = next(i for i, a in enumerate(anchors) if a.source_slot == slot)
        state = anchors[k].states[0]
        state = dataclasses.replace(state, **{name: f(state) for name, f in fields.items()})
        anchors[k] = dataclasses.replace(anchors[k], states=[state, *anchors[k].states[1:]])
        built.seed = dataclasses.replace(built.seed, source_anchors=anchors)
        built.rewrite(identity=True)
    return apply


def _flipped(value):
    return -value


# (case, edit): source states whose crossed values no longer follow from
# their templates; slot 0 is an incoming leg (crossed by its template's
# contract), slot 2 an outgoing one (the identity).
SOURCE_STATE_EDITS = [
    ("incoming crossing phase", _state_of(0, crossing_phase=lambda s: (3 * s.crossing_phase[0], 3 * s.crossing_phase[1]))),
    ("outgoing crossing phase", _state_of(2, crossing_phase=lambda s: (s.crossing_phase[1], s.crossing_phase[0]))),
    ("incoming spin state", _state_of(0, spin_state=lambda s: -s.spin_state)),
    ("outgoing spin state", _state_of(2, spin_state=lambda s: -s.spin_state)),
    ("incoming momentum sign", _state_of(0, momentum_sign=lambda s: -s.momentum_sign)),
    ("outgoing momentum sign", _state_of(2, momentum_sign=lambda s: -s.momentum_sign)),
    ("orientation", _state_of(2, orientation=lambda s: ots.PARTICLE + ots.ANTIPARTICLE - s.orientation)),
    ("source helicity", _state_of(0, source_helicity=lambda s: -s.source_helicity)),
    ("public and source helicity", _state_of(2, public_helicity=lambda s: -s.public_helicity,
                                             source_helicity=lambda s: -s.source_helicity)),
    ("chirality", _state_of(0, chirality=lambda s: s.chirality + 1)),
]


@pytest.mark.parametrize("edit", [r[1] for r in SOURCE_STATE_EDITS], ids=[r[0] for r in SOURCE_STATE_EDITS])
def test_a_seed_state_that_its_templates_do_not_give_is_refused(tmp_path, edit):
    built = oa.ee_mumu_artifact(tmp_path / "art")
    edit(built)
    assert load(built.write()) == (
        "Integrity",
        "on-the-fly recurrence: crossed source execution values disagree with their prepared source/current templates")


def _colour_payload(edit):
    """The full-colour artifact's expanded payload written again after
    `edit(payload, owners)`, with its reference and inventory entry."""
    def apply(built):
        import hashlib
        from tests.support.recurrence import color_payload as cp
        from tests.support.recurrence.artifact import sector_color_matrix
        matrix = sector_color_matrix(built.process)
        owners = len(matrix)
        exact = cp.ExactMatrix.of(matrix)
        p = cp.Payload(storage=cp.STORAGE_EXPANDED)
        for i in range(owners):
            for j in range(i, owners):
                if exact.at(i, j) != 0:
                    p.add_entry(i, j, exact.at(i, j), 1.0 if i == j else 2.0)
        p.group_count = p.sector_count = p.destination_count = owners
        p.destinations, p.ordered_groups = list(range(owners)), list(range(owners))
        p.group_sectors, p.sector_owners = list(range(owners)), list(range(owners))
        p.group_components = [0] * owners
        edit(p, owners)
        payload = p.encode()
        sha = hashlib.sha256(payload).hexdigest()
        built.color_record.update(size_bytes=len(payload), sha256=sha, semantic_digest=sha,
                                  sector_count=p.sector_count)
        built.builder.replace_payload(built.paths["color"], payload)
        built.builder.write_executions()
    return apply


def _extra_sector(p, owners):
    # One more physical sector than the owners of a process without open
    # lines.
    p.sector_count = owners + 1
    p.sector_owners = list(range(owners)) + [0]


def _swapped_destinations(p, owners):
    p.destinations = [1, 0] + list(range(2, owners))


COLOUR_REFUSALS = [
    ("sector-count", _colour_payload(_extra_sector),
     "on-the-fly contracted color payload disagrees with the compact structural owner basis"),
    ("destination-order", _colour_payload(_swapped_destinations),
     "on-the-fly contracted destination order disagrees with the compact structural owner basis"),
]


@pytest.mark.parametrize("edit, message", [r[1:] for r in COLOUR_REFUSALS], ids=[r[0] for r in COLOUR_REFUSALS])
def test_each_refusal_of_the_contracted_colour_owners(tmp_path, edit, message):
    built = oa.gg_gg_artifact(tmp_path / "art", "full")
    edit(built)
    assert load(built.write()) == ("Integrity", message)


@pytest.mark.parametrize("edit, kind, message", [r[1:] for r in REFUSALS], ids=[r[0] for r in REFUSALS])
def test_each_refusal_of_the_load(tmp_path, edit, kind, message):
    built = oa.ee_mumu_artifact(tmp_path / "art")
    edit(built)
    got_kind, got_message = load(built.write())
    assert got_kind == kind, got_message
    if message.endswith(": "):
        assert got_message.startswith(message), got_message
    else:
        assert got_message == message


ARTIFACTS = oa.MILESTONE_ARTIFACTS

# Every key of the runtime-state census, in the order it is written.
CENSUS_KEYS = ["active_family_union_census", "family_cache_limit", "family_cache_policy", "kind",
               "pending_family_count", "process_id", "process_preparation_count",
               "retained_amplitude_destination_count", "retained_embedded_lookup_key_count",
               "retained_executor_handle_count", "retained_family_count", "retained_query_local_trace_count",
               "retained_request_count", "retained_selection_count", "semantic_executor_binding_count"]


@pytest.fixture(scope="module", params=list(ARTIFACTS))
def loaded(request, tmp_path_factory):
    built = ARTIFACTS[request.param](tmp_path_factory.mktemp(request.param) / "art")
    return request.param, built, built.write()


def test_the_generators_artifacts_load_to_a_ready_lane(loaded):
    name, built, root = loaded
    assert probe_load(root) == {"ok": True}
    import pyvorantel._corvesta as c
    runtime = c.Runtime(str(root))
    assert (runtime.process, runtime.process_id, runtime.color_accuracy) == (
        built.manifest["process"], built.key, built.manifest["color_accuracy"])
    assert runtime.artifact_id == json.loads((root / "artifact.json").read_text())["artifact_id"]
    metadata = json.loads(runtime.metadata_json())
    assert metadata["execution_mode"] == "on-the-fly"
    assert metadata["process"] == built.manifest["process"]
    assert metadata["color_accuracy"] == built.manifest["color_accuracy"]
    threads = built.manifest["runtime_options"]["query_construction_threads"]
    assert metadata["on_the_fly_requested_query_construction_threads"] == threads
    assert 1 <= metadata["on_the_fly_effective_query_construction_threads"] <= threads

    physics = json.loads(runtime.physics_json())
    census = built.manifest["selector_policy"]["selector_census"]
    assert physics["kind"] == "pyvorantel-resolved-physics" and physics["process_id"] == built.key
    assert len(physics["helicities"]) == census["physical_helicity_count"]
    assert len(physics["color_components"]) == census["physical_color_flow_count"]
    assert physics["external_particles"] == built.metadata["external_particles"]
    # Every public helicity once, each an "h:" id of one sign per leg.
    ids = [h["id"] for h in physics["helicities"]]
    assert len(set(ids)) == len(ids)
    assert all(i.startswith("h:") and len(i[2:].split(",")) == len(built.manifest["external_pdg_order"]) for i in ids)
    if built.manifest["color_accuracy"] == "lc":
        assert physics["coverage"]["color_kind"] == "physical-lc-flows"
        assert all(c["kind"] == "lc-flow" and c["id"].startswith("flow:") for c in physics["color_components"])
    else:
        assert [c["id"] for c in physics["color_components"]] == ["color:contracted"]


# What the runtime holds of its colour: the contracted binding (its tile
# lanes, the manifest's point tile size) exactly at full colour, and the
# symmetric-group workspace exactly for the Fourier reducer, over the same
# lanes (a tile of 64 points is within the colour memory cap).
LANE_COLOUR = {
    "ee_mumu-lc": (None, None),
    "gg_gg-lc": (None, None),
    "gg_gg-full": (64, None),
    "gg_gg-full-fft": (64, 64),
}


def test_the_runtime_holds_the_contracted_colour_and_its_workspace(loaded):
    name, built, root = loaded
    done = subprocess.run([str(PROBE), "lane", str(root)], capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    lane = json.loads(done.stdout)
    assert lane["ok"], lane
    assert (lane["contracted_lane_capacity"], lane["symmetric_group_workspace_lanes"]) == LANE_COLOUR[name]
    assert built.manifest["runtime_options"]["point_tile_size"] == 64


def test_contracted_colour_exposes_no_colour_selector(loaded):
    """Both colour accuracies evaluate (test_on_the_fly_evaluation.py); a
    contracted axis has no flows to select."""
    name, built, root = loaded
    if built.manifest["color_accuracy"] == "lc":
        pytest.skip("leading colour selects flows")
    import numpy as np
    import pyvorantel._corvesta as c
    runtime = c.Runtime(str(root))
    momenta = np.zeros((2, len(built.manifest["external_pdg_order"]), 4))
    with pytest.raises(c.SelectorError):
        runtime.evaluate(momenta, color_flows=["color:contracted"])


def test_on_the_fly_descriptions(loaded):
    name, built, root = loaded
    import pyvorantel._corvesta as c
    runtime = c.Runtime(str(root))
    physics = json.loads(runtime.physics_json())
    census = built.manifest["selector_policy"]["selector_census"]
    lc = built.manifest["color_accuracy"] == "lc"

    context_text = runtime._on_the_fly_benchmark_context_json()
    # Compact, keys in byte order.
    assert context_text == json.dumps(json.loads(context_text), separators=(",", ":"), sort_keys=True)
    assert json.loads(context_text) == {
        "color_accuracy": built.manifest["color_accuracy"], "color_count": census["physical_color_flow_count"],
        "helicity_count": census["physical_helicity_count"], "process_expression": built.manifest["process"],
        "process_id": built.key, "selected_color_ids": []}
    if lc:
        ids = [c["id"] for c in physics["color_components"]][::-1]
        assert json.loads(runtime._on_the_fly_benchmark_context_json(ids))["selected_color_ids"] == ids

    helicity_ids = [h["id"] for h in physics["helicities"]]
    picked = [helicity_ids[3], helicity_ids[0]]
    ordinals = json.loads(runtime._on_the_fly_selector_ordinals_json(picked))
    assert ordinals == {"color_ordinals": None, "helicity_ordinals": [3, 0]}
    if lc:
        flows = [c["id"] for c in physics["color_components"]]
        both = json.loads(runtime._on_the_fly_selector_ordinals_json(None, flows[::-1]))
        assert both["helicity_ordinals"] is None and sorted(both["color_ordinals"]) == list(range(len(flows)))

    state_text = runtime._on_the_fly_runtime_state_census_json()
    state = json.loads(state_text)
    assert state_text == json.dumps(state, separators=(",", ":"), sort_keys=True)
    assert state["kind"] == "corvesta-on-the-fly-runtime-state-census-v1" and state["process_id"] == built.key
    assert state["family_cache_limit"] == 1 and state["family_cache_policy"] == "last-family-only"
    assert state["active_family_union_census"] is None and state["retained_family_count"] == 0
    assert state["retained_selection_count"] == 0
    assert list(state) == CENSUS_KEYS
    assert state["semantic_executor_binding_count"] >= 1


@pytest.fixture(scope="module")
def gg_runtimes(tmp_path_factory):
    import pyvorantel._corvesta as c
    return {color: c.Runtime(str(oa.gg_gg_artifact(tmp_path_factory.mktemp(f"gg-{color}") / "art", color).write()))
            for color in ("lc", "full")}


SELECTOR = "on-the-fly selector: "
OUT_OF_RANGE = "color-flow ordinal {} is out of range; choose 1..6 or a stable color component ID"
CONTRACTED_BENCHMARK = "on-the-fly contracted color does not expose benchmark color selectors"
CONTRACTED_ORDINALS = "on-the-fly contracted color does not expose color selector ordinals"
FLOW = "flow:1,2,3,4"

# (runtime colour, description, helicity ids, colour ids, exception, message).
# g g -> g g has six public LC flows; a plain decimal is a one-based flow
# ordinal, any other text a colour id that must resolve; on a contracted lane
# colour ids are refused before any helicity id is read.
DESCRIPTION_REFUSALS = [
    ("lc", "context", None, ["0"], "SelectorError", OUT_OF_RANGE.format("0")),
    ("lc", "context", None, ["7"], "SelectorError", OUT_OF_RANGE.format("7")),
    ("lc", "context", None, [FLOW, "999"], "SelectorError", OUT_OF_RANGE.format("999")),
    ("lc", "context", None, ["02"], "SelectorError", SELECTOR + "unknown LC color ID 02"),
    ("lc", "context", None, ["+2"], "SelectorError", SELECTOR + "unknown LC color ID +2"),
    ("lc", "context", None, [" 2"], "SelectorError", SELECTOR + "unknown LC color ID  2"),
    ("lc", "context", None, ["18446744073709551616"], "SelectorError",
     SELECTOR + "unknown LC color ID 18446744073709551616"),
    ("lc", "context", None, ["flow:bogus"], "SelectorError", SELECTOR + "LC color ID flow:bogus has an invalid label"),
    ("lc", "context", None, ["flow:1,3,2,5"], "SelectorError", SELECTOR + "LC color ID contains an unknown external label"),
    ("full", "context", None, [FLOW], "SelectorError", CONTRACTED_BENCHMARK),
    ("full", "context", None, [], "SelectorError", CONTRACTED_BENCHMARK),
    ("lc", "ordinals", None, ["flow:bogus"], "SelectorError", SELECTOR + "LC color ID flow:bogus has an invalid label"),
    ("lc", "ordinals", None, ["2"], "SelectorError", SELECTOR + "unknown LC color ID 2"),
    ("lc", "ordinals", ["h:+2"], ["flow:bogus"], "SelectorError", SELECTOR + "helicity ID h:+2 has 1 values, expected 4"),
    ("full", "ordinals", None, [FLOW], "SelectorError", CONTRACTED_ORDINALS),
    ("full", "ordinals", ["h:+2"], ["flow:bogus"], "SelectorError", CONTRACTED_ORDINALS),
]


def _describe(runtime, description, helicities, colors):
    if description == "context":
        return runtime._on_the_fly_benchmark_context_json(colors)
    return runtime._on_the_fly_selector_ordinals_json(helicities, colors)


@pytest.mark.parametrize("color, description, helicities, colors, exception, message", DESCRIPTION_REFUSALS,
                         ids=[f"{r[0]}-{r[1]}-{i}" for i, r in enumerate(DESCRIPTION_REFUSALS)])
def test_each_refusal_of_the_descriptions(gg_runtimes, color, description, helicities, colors, exception, message):
    with pytest.raises(Exception) as caught:
        _describe(gg_runtimes[color], description, helicities, colors)
    assert (type(caught.value).__name__, caught.value.args) == (exception, (message,))


def test_descriptions_name_colour_flows_by_ordinal_and_id(gg_runtimes):
    lc, full = gg_runtimes["lc"], gg_runtimes["full"]
    flows = [c["id"] for c in json.loads(lc.physics_json())["color_components"]]
    assert len(flows) == 6 and FLOW in flows
    # One-based ordinals become the public id of that position; ids are
    # kept as given; both in request order.
    context = json.loads(lc._on_the_fly_benchmark_context_json(["2", FLOW, "6", "1"]))
    assert context["selected_color_ids"] == [flows[1], FLOW, flows[5], flows[0]]
    assert json.loads(lc._on_the_fly_benchmark_context_json([]))["selected_color_ids"] == []
    # Empty id lists give empty ordinal lists; absent ones null.
    assert json.loads(lc._on_the_fly_selector_ordinals_json([], [])) == {"color_ordinals": [], "helicity_ordinals": []}
    assert json.loads(lc._on_the_fly_selector_ordinals_json(None, [flows[4], flows[2]]))["color_ordinals"] == [4, 2]
    # A contracted lane still names its helicities and a context without colours.
    helicity = json.loads(full.physics_json())["helicities"][5]["id"]
    assert json.loads(full._on_the_fly_selector_ordinals_json([helicity])) == {
        "color_ordinals": None, "helicity_ordinals": [5]}
    assert json.loads(full._on_the_fly_benchmark_context_json())["selected_color_ids"] == []
    assert json.loads(full._on_the_fly_benchmark_context_json(None))["color_count"] == 1


def test_colour_flow_ordinals_name_the_published_flows_through_an_alias(tmp_path):
    # An alias that exchanges the two incoming gluons: the published flows,
    # the one-based ordinals and the ids read back agree, in the labels of
    # each selection's own legs.
    import pyvorantel._corvesta as c
    built = oa.gg_gg_artifact(tmp_path / "art", "lc")
    built.builder.add_alias("gg_gg", "gg_gg_swapped", "g g > g g", [1, 0, 2, 3])
    root = built.write()
    published = {}
    for selection in ("gg_gg", "gg_gg_swapped"):
        runtime = c.Runtime(str(root), process=selection)
        flows = [f["id"] for f in json.loads(runtime.physics_json())["color_components"]]
        context = json.loads(runtime._on_the_fly_benchmark_context_json([str(k) for k in range(1, 7)]))
        assert context["selected_color_ids"] == flows
        assert json.loads(runtime._on_the_fly_selector_ordinals_json(None, flows))["color_ordinals"] == list(range(6))
        published[selection] = flows
    swap = {"1": "2", "2": "1", "3": "3", "4": "4"}
    assert published["gg_gg_swapped"] == [
        "flow:" + ",".join(swap[label] for label in f[5:].split(",")) for f in published["gg_gg"]]


def test_unknown_ids_are_refused_by_the_selectors(loaded):
    name, built, root = loaded
    import pyvorantel._corvesta as c
    runtime = c.Runtime(str(root))
    with pytest.raises(Exception) as caught:
        runtime._on_the_fly_selector_ordinals_json(["h:+2"])
    assert "helicity" in str(caught.value)


def test_a_mass_parameter_is_derived_for_the_muon_states(tmp_path):
    # The catalogue re-sealed with a muon mass: both muon states find it by
    # the canonical name of the muon's label, whatever their orientation.
    import pyvorantel._corvesta as c
    catalogs = oa.with_mass_parameters(oa.model_catalogs("qed-flavours"), {13: 0.125})
    mass = next(r for r in catalogs.catalog["parameters"] if r["name"] == "particle.13.mass")
    built = oa.ee_mumu_artifact(tmp_path / "art", catalogs=catalogs)
    slots = {built.process.legs[a.source_slot].pdg: {s.prepared_mass_parameter_slot for s in a.states}
             for a in built.seed.source_anchors}
    assert slots == {-11: {None}, 11: {None}, -13: {mass["prepared_parameter_id"]}, 13: {mass["prepared_parameter_id"]}}
    root = built.write()
    assert probe_load(root) == {"ok": True}

    runtime = c.Runtime(str(root))
    physics = json.loads(runtime.physics_json())
    assert {"name": "particle.13.mass", "kind": "mass", "default_real": 0.125, "default_imaginary": 0.0,
            "mutable": True} in physics["model_parameters"]
    state = json.loads(runtime._exact_runtime_state_json())
    slot = next(p["parameter_index"] for p in built.manifest["runtime_metadata"]["runtime_parameters"]
                if p["name"] == "particle.13.mass")
    assert state["model_parameter_values"][slot] == 0.125
    runtime.set_model_parameter("particle.13.mass", 0.25)
    assert json.loads(runtime._exact_runtime_state_json())["model_parameter_values"][slot] == 0.25

    # Massive muons flip helicity: all eight helicities of the pair live.
    # Summed over spins |M|^2 = 8 e^4 [(m^2 - t)^2 + (m^2 - u)^2 + 2 m^2 s] / s^2,
    # averaged over the four beam spins, in the centre of mass and in a
    # rotated and boosted frame.
    import numpy as np
    from tests.python.test_eager_runtime import lorentz_transform
    e = 0.31
    runtime.set_model_parameter("ee", e)
    rng = np.random.default_rng(13)
    frame = lorentz_transform(14)
    for mass in (20.0, 60.0, 95.0):
        runtime.set_model_parameter("particle.13.mass", mass)
        cos, phi = rng.uniform(-0.95, 0.95, 8), rng.uniform(0.0, 2 * np.pi, 8)
        q = np.sqrt(100.0 ** 2 - mass ** 2)
        muon = np.stack([np.full(8, 100.0), q * np.sqrt(1 - cos ** 2) * np.cos(phi),
                         q * np.sqrt(1 - cos ** 2) * np.sin(phi), q * cos], axis=1)
        antimuon = muon * [1, -1, -1, -1]
        beams = np.broadcast_to([[100.0, 0, 0, 100.0], [100.0, 0, 0, -100.0]], (8, 2, 4))
        p = np.concatenate([beams, antimuon[:, None], muon[:, None]], axis=1)
        def square(k):
            return k[..., 0] ** 2 - np.sum(k[..., 1:] ** 2, axis=-1)
        s, t, u = square(p[:, 0] + p[:, 1]), square(p[:, 1] - p[:, 3]), square(p[:, 0] - p[:, 3])
        expected = 2 * e ** 4 * ((mass ** 2 - t) ** 2 + (mass ** 2 - u) ** 2 + 2 * mass ** 2 * s) / s ** 2
        np.testing.assert_allclose(np.asarray(runtime.evaluate(p)), expected, rtol=1e-12)
        np.testing.assert_allclose(np.asarray(runtime.evaluate(p @ frame.T)), expected, rtol=1e-12)
    # Its propagator is massless: a fifth leg, which could take a muon off
    # shell, is refused.
    five = dataclasses.replace(built.process, legs=[*built.process.legs, built.process.legs[3]])
    with pytest.raises(ValueError, match="has a mass by name only and a massless propagator"):
        oa.on_the_fly_lane_artifact(tmp_path / "five", five, "qed-flavours", catalogs=catalogs)

    # The same artifact with one muon state's slot dropped: the load derives
    # the slot again and refuses the seed.
    anchor = built.seed.source_anchors[3]
    state0 = dataclasses.replace(anchor.states[0], prepared_mass_parameter_slot=None)
    anchors = [*built.seed.source_anchors[:3], dataclasses.replace(anchor, states=[state0, *anchor.states[1:]])]
    built.seed = dataclasses.replace(built.seed, source_anchors=anchors)
    built.rewrite(identity=True)
    assert load(built.write()) == (
        "Integrity",
        "on-the-fly recurrence: on-the-fly source prepared mass slot disagrees with the authenticated recurrence template")


def test_model_parameters_are_set_on_the_loaded_runtime(tmp_path):
    import pyvorantel._corvesta as c
    built = oa.gg_gg_artifact(tmp_path / "art", "lc", parameters={"G": 1.25})
    root = built.write()
    name = built.manifest["runtime_metadata"]["runtime_parameters"][0]["name"]
    slot = built.manifest["runtime_metadata"]["runtime_parameters"][0]["parameter_index"]
    runtime = c.Runtime(str(root), model_parameters={name: 3.0})
    assert json.loads(runtime._exact_runtime_state_json())["model_parameter_values"][slot] == 3.0
    runtime.set_model_parameter(name, 0.5)
    assert json.loads(runtime._exact_runtime_state_json())["model_parameter_values"][slot] == 0.5
    with pytest.raises(c.ModelParameterError) as caught:
        runtime.set_model_parameter("no_such_parameter", 1.0)
    assert caught.value.args == ("model-parameter override no_such_parameter is not used by process g g > g g",)
