"""`Runtime.save` and `Runtime.load_cache` on on-the-fly runtimes: a new
runtime that loads the cache evaluates the saved selection bit for bit like
the runtime that saved it, without building anything (the runtime-state
census is the saver's); the engine's file reads back with the test-side
layout reader (tests/support/on_the_fly_cache.py) and re-encodes to the same
bytes; a file whose trailer was recomputed after an edit is refused before
anything of the lane changes."""

import json
from pathlib import Path

import numpy as np
import pytest

from tests.python.test_recurrence_runtime import G, points
from tests.support import on_the_fly_artifact as oa
from tests.support.recurrence import processes
from tests.support import on_the_fly_cache as layout
from tests.support.artifact_builder import qed_eager_runtime_artifact
from tests.support.recurrence import berends_giele as bg

c = pytest.importorskip("pyvorantel._corvesta")

E = 0.31

# name: (builder, parameter, its value, points)
ARTIFACTS = {
    "ee_mumu-lc": (oa.ee_mumu_artifact, "ee", E, lambda: bg.physical_points(np.random.default_rng(5), 500.0, 2, 40)),
    "gg_gg-lc": (oa.gg_gg_artifact, "G", G, lambda: points(4, 23, seed=11)),
    "gg_gg-full": (lambda root: oa.gg_gg_artifact(root, "full"), "G", G, lambda: points(4, 70, seed=12)),
    "gg_ggg-lc": (oa.gg_ggg_artifact, "G", G, lambda: points(5, 9, seed=13)),
}


def census(runtime) -> dict:
    return json.loads(runtime._on_the_fly_runtime_state_census_json())


@pytest.fixture(scope="module")
def saved(tmp_path_factory):
    """Per artifact: its path, a runtime that evaluated its points and the
    cache that runtime saved."""
    out = {}

    def make(name):
        if name not in out:
            build, parameter, value, momenta = ARTIFACTS[name]
            root = tmp_path_factory.mktemp(name)
            artifact = str(build(root / "art").write())
            runtime = fresh(artifact, parameter, value)
            p = momenta()
            values = np.asarray(runtime.evaluate(p))
            path = root / "state.otf"
            assert runtime.save(str(path)) is None
            out[name] = (artifact, runtime, p, values, path)
        return out[name]
    return make


def fresh(artifact, parameter, value):
    runtime = c.Runtime(artifact)
    runtime.set_model_parameter(parameter, value)
    return runtime


@pytest.mark.parametrize("name", sorted(ARTIFACTS))
def test_a_loaded_cache_evaluates_bit_for_bit_without_building(saved, name):
    artifact, saver, p, values, path = saved(name)
    _, parameter, value, _ = ARTIFACTS[name]
    state = census(saver)
    restored = fresh(artifact, parameter, value)
    assert restored.load_cache(path) is None  # path-like
    assert census(restored) == state
    assert np.array_equal(np.asarray(restored.evaluate(p)), values)
    assert census(restored) == state
    a, b = saver.evaluate_resolved(p[:5]), restored.evaluate_resolved(p[:5])
    assert np.array_equal(np.asarray(a.values), np.asarray(b.values))
    assert census(restored) == state
    # More points than the restored workspace holds grow it.
    more = np.concatenate([p] * 3)
    assert np.array_equal(np.asarray(restored.evaluate(more)), np.concatenate([values] * 3))

    # The file is the layout: it reads back and re-encodes to its own bytes.
    data = path.read_bytes()
    header, body = layout.parse_file(data)
    assert header == {"artifact_id": saver.artifact_id, "process_key": saver.process_id,
                      "external_permutation": json.loads(saver.metadata_json())["external_permutation"]}
    assert layout.cache_file(header, body) == data
    assert body["process_preparation_count"] == 1
    assert (body["family"] is None) == (state["active_family_union_census"] is None)


EARLIER = Path(__file__).resolve().parents[1] / "fixtures" / "on_the_fly_cache"

# file: (artifact, points); files the engine wrote before requests ran in
# chunks (tree aef3c3c9), each after one evaluate of these points.
EARLIER_FILES = {
    "gg_gg-lc": ("gg_gg-lc", lambda: points(4, 23, seed=11)),
    "gg_gg-lc-5000-points": ("gg_gg-lc", lambda: points(4, 5000, seed=14)),
    "gg_gg-full": ("gg_gg-full", lambda: points(4, 70, seed=12)),
}


@pytest.mark.parametrize("name", sorted(EARLIER_FILES))
def test_a_cache_file_of_the_earlier_engine_restores_bit_for_bit(tmp_path, name):
    """An earlier engine's file restores without building anything and its
    request evaluates bit for bit like a fresh build. Today's engine writes
    the same bytes for the same request, but for the saved point capacity:
    the earlier engine kept the whole request's 5000 points, today's keeps
    one chunk. (The files name the artifacts the test-side generator writes:
    a change to those asks for new files from the engine of that tree.)"""
    artifact_name, momenta = EARLIER_FILES[name]
    build, parameter, value, _ = ARTIFACTS[artifact_name]
    artifact = str(build(tmp_path / "art").write())
    p = momenta()
    saver = fresh(artifact, parameter, value)
    values = np.asarray(saver.evaluate(p)).view(np.uint64)
    restored = fresh(artifact, parameter, value)
    restored.load_cache(str(EARLIER / f"{name}.otf"))
    state = census(restored)
    assert state == census(saver)
    assert np.array_equal(np.asarray(restored.evaluate(p)).view(np.uint64), values)
    assert census(restored) == state
    saver.save(str(tmp_path / "today.otf"))
    today = layout.parse_file((tmp_path / "today.otf").read_bytes())
    earlier = layout.parse_file((EARLIER / f"{name}.otf").read_bytes())
    if name.endswith("-5000-points"):
        assert earlier[1]["lc_projection"]["point_capacity"] == 5000
        assert today[1]["lc_projection"]["point_capacity"] < 5000
        earlier[1]["lc_projection"]["point_capacity"] = today[1]["lc_projection"]["point_capacity"]
    assert today == earlier


def test_a_lane_that_retains_nothing_saves_and_restores_nothing(tmp_path):
    artifact = str(oa.gg_gg_artifact(tmp_path / "art").write())
    runtime = fresh(artifact, "G", G)
    runtime.save(path=str(tmp_path / "empty.otf"))
    header, body = layout.parse_file((tmp_path / "empty.otf").read_bytes())
    assert body == layout.empty_body(0)
    restored = fresh(artifact, "G", G)
    restored.load_cache(str(tmp_path / "empty.otf"))
    assert census(restored) == census(runtime)


ZERO = "h:-1,-1,-1,-1"  # every helicity -1 vanishes structurally on both fermion lines below

# name: (builder, parameter, its value, points); e+ e- -> mu+ mu- keeps a
# leading-colour projection, u u~ -> g g at full colour a contracted one.
FERMION_LINES = {
    "ee_mumu-lc": (oa.ee_mumu_artifact, "ee", E, lambda: bg.physical_points(np.random.default_rng(9), 500.0, 2, 7)),
    "uubar_gg-full": (lambda root: oa.on_the_fly_lane_artifact(root, processes.uubar_gg(), "qcd", color="full"),
                      "G", G, lambda: points(4, 7, seed=14)),
}


@pytest.fixture(scope="module")
def fermion_lines(tmp_path_factory):
    """Per name: the artifact, its points and a helicity whose values live there."""
    out = {}

    def make(name):
        if name not in out:
            build, parameter, value, momenta = FERMION_LINES[name]
            artifact = str(build(tmp_path_factory.mktemp(name) / "art").write())
            p = momenta()
            probe = fresh(artifact, parameter, value)
            ids = [h["id"] for h in json.loads(probe.physics_json())["helicities"]]
            assert ZERO in ids
            living = next(h for h in ids if np.all(np.asarray(probe.evaluate(p, helicities=[h])) > 0))
            out[name] = (artifact, p, living)
        return out[name]
    return make


# (case, selection): a selection whose queries all vanish keeps no family.
SAVED_SELECTIONS = [
    ("all zero", lambda living: [ZERO]),
    ("mixed", lambda living: sorted([ZERO, living])),
    ("living", lambda living: [living]),
]


@pytest.mark.parametrize("selection", [r[1] for r in SAVED_SELECTIONS], ids=[r[0] for r in SAVED_SELECTIONS])
@pytest.mark.parametrize("name", sorted(FERMION_LINES))
def test_a_saved_selection_loads_whether_its_queries_vanish_or_live(fermion_lines, tmp_path, name, selection):
    artifact, p, living = fermion_lines(name)
    _, parameter, value, _ = FERMION_LINES[name]
    helicities = selection(living)
    saver = fresh(artifact, parameter, value)
    values = np.asarray(saver.evaluate(p, helicities=helicities))
    assert np.all(values > 0) == (living in helicities) and (np.all(values == 0) == (living not in helicities))
    path = tmp_path / "state.otf"
    saver.save(str(path))
    restored = fresh(artifact, parameter, value)
    restored.load_cache(str(path))
    state = census(saver)
    assert census(restored) == state
    assert np.array_equal(np.asarray(restored.evaluate(p, helicities=helicities)), values)
    assert census(restored) == state  # served from what the cache restored


def rewrite(path, tmp_path, edit):
    """A copy of the cache at `path` with `edit` applied to its parsed body
    and the trailer recomputed."""
    header, body = layout.parse_file(path.read_bytes())
    edit(body)
    target = tmp_path / "edited.otf"
    target.write_bytes(layout.cache_file(header, body))
    return target


def group_of_role(body, role):
    return next(g for g in body["family"]["row_groups"] if g["rows_role"] == role and g["rows"])


def set_field(role, field, value_of):
    def edit(body):
        g = group_of_role(body, role)
        row = list(g["rows"][0])
        row[field] = value_of(body["family"])
        g["rows"][0] = tuple(row)
    return edit


def swap_source_forms(body):
    """The first source row takes the form of a source row of another slot."""
    rows = [r for g in body["family"]["row_groups"] if g["rows_role"] == 0 for r in g["rows"]]
    other = next(r for r in rows if r[0] != rows[0][0])
    g = group_of_role(body, 0)
    g["rows"][0] = g["rows"][0][:2] + (other[2],) + g["rows"][0][3:]


QUERY_COUNT, UNION_CURRENT_COUNT = 0, 19  # positions in the census record


def set_census(index, value_of):
    """Census count `index` set to `value_of(count)` in every copy the cache
    keeps (the family's and its projection's), so that the copies agree."""
    def edit(body):
        projection = body["lc_projection"] or body["contracted_projection"]["lc"]
        for counts in (body["family"]["census"], projection["census"]):
            counts[index] = value_of(counts[index])
    return edit


# (case, edit, message prefix)
REFUSED_EDITS = [
    ("contribution parent past the currents", set_field(1, 0, lambda f: f["shape_word_2"]), "saved OTF family row "),
    ("contribution parent inside a current", set_field(1, 1, lambda f: 1), "saved OTF family row "),
    ("finalization factor past the factors", set_field(2, 3, lambda f: len(f["exact_factors"])), "saved OTF family row "),
    ("closure destination past the amplitudes", set_field(3, 4, lambda f: f["shape_word_3"]), "saved OTF family row "),
    ("source momentum form of another slot", lambda b: swap_source_forms(b), "saved OTF family row "),
    ("group executor of another group", lambda b: group_of_role(b, 3).update(word_2=group_of_role(b, 1)["word_2"]),
     "on-the-fly recurrence: query-family "),
    ("projection entries swapped", lambda b: b["lc_projection"]["entries"].reverse(),
     "saved OTF amplitude projection is inconsistent"),
    ("coupling cap changed", lambda b: b["coupling_policy"]["limits"].__setitem__(0, 99),
     "on-the-fly recurrence: saved on-the-fly coupling policy belongs to a different process"),
    ("unsupported strategy", lambda b: b["family"].update(strategy=1),
     "on-the-fly recurrence: saved OTF family has an unsupported strategy"),
    ("parameter layout", lambda b: b["family"].update(parameter_count=b["family"]["parameter_count"] + 1),
     "on-the-fly recurrence: saved OTF parameter layout differs from the loaded model"),
    ("selection without its family", lambda b: b.update(family=None), "saved OTF family and selected workload disagree"),
    ("query count in every census copy", set_census(QUERY_COUNT, lambda n: 2 ** 32 - 1),
     "on-the-fly recurrence: saved OTF family dimensions disagree with its census"),
    ("union current count in every census copy", set_census(UNION_CURRENT_COUNT, lambda n: n - 1),
     "on-the-fly recurrence: saved OTF family dimensions disagree with its census"),
]


def refusal_of_an_edited_cache(saved, tmp_path, name, edit):
    """The message `load_cache` refuses the resealed edit of `name`'s saved
    cache with, after checking that the runtime is as before: its census
    unchanged, and the lane builds the family itself and gives the saver's
    values."""
    artifact, _, p, values, path = saved(name)
    _, parameter, value, _ = ARTIFACTS[name]
    target = rewrite(path, tmp_path, edit)
    runtime = fresh(artifact, parameter, value)
    before = census(runtime)
    with pytest.raises(c.ArtifactError) as raised:
        runtime.load_cache(str(target))
    assert census(runtime) == before
    assert np.array_equal(np.asarray(runtime.evaluate(p)), values)
    return str(raised.value)


@pytest.mark.parametrize("case,edit,prefix", REFUSED_EDITS, ids=[r[0] for r in REFUSED_EDITS])
def test_an_edited_cache_with_a_recomputed_trailer_is_refused_before_anything_changes(saved, tmp_path, case, edit,
                                                                                         prefix):
    message = refusal_of_an_edited_cache(saved, tmp_path, "gg_gg-lc", edit)
    assert message.startswith(prefix), message


def move_entry_to_a_neighbouring_zero(body):
    """A destination moved to the structurally zero query next to its own:
    the entries still number 0, 1, 2, ... in query order."""
    entries = body["lc_projection"]["entries"]
    for i in range(len(entries) - 1):
        for a, b in ((i, i + 1), (i + 1, i)):
            if entries[a] is not None and entries[b] is None:
                entries[a], entries[b] = None, entries[a]
                return
    raise AssertionError("no destination beside a structurally zero query")


def drop_the_family(body):
    """A projection without its family: every query zero."""
    body["family"] = None
    projection = body["lc_projection"] or body["contracted_projection"]["lc"]
    projection["census"] = None
    projection["entries"] = [None] * len(projection["entries"])


def source_rows(body):
    return [(g, k) for g in body["family"]["row_groups"] if g["rows_role"] == 0 for k in range(len(g["rows"]))]


def set_source_field(field, value_of):
    """Every source row gets `value_of(row)` at `field`: the whole group
    keeps one shape, so only what the field names is out of place."""
    def edit(body):
        for g, k in source_rows(body):
            row = list(g["rows"][k])
            row[field] = value_of(row)
            g["rows"][k] = tuple(row)
    return edit


def flip_one_source_helicity(body):
    """The first source row takes the spin state of a source row of the
    same slot and template that no query of its own selects: its sign."""
    g, k = source_rows(body)[0]
    row = list(g["rows"][k])
    row[4] = -row[4] if row[4] != 0 else 7
    g["rows"][k] = tuple(row)


# (artifact, case, edit, message prefix): each refused by `load_cache` with
# Integrity before anything of the lane changes.
QUERY_EDITS = [
    ("ee_mumu-lc", "projection entry at another query", move_entry_to_a_neighbouring_zero,
     "saved OTF amplitude projection is inconsistent"),
    ("gg_gg-lc", "leading colour without its family", drop_the_family,
     "saved OTF family and selected workload disagree"),
    ("gg_gg-full", "contracted colour without its family", drop_the_family,
     "saved OTF family and selected workload disagree"),
    ("gg_gg-lc", "source template id", set_source_field(3, lambda r: r[3] + 7), "saved OTF family row "),
    ("gg_gg-lc", "source helicity", set_source_field(4, lambda r: r[4] + 4), "saved OTF family row "),
    ("ee_mumu-lc", "one source helicity", flip_one_source_helicity, "saved OTF family row "),
]


@pytest.mark.parametrize("name,case,edit,prefix", QUERY_EDITS, ids=[f"{r[0]}: {r[1]}" for r in QUERY_EDITS])
def test_a_cache_whose_rows_or_projection_leave_their_queries_is_refused(saved, tmp_path, name, case, edit, prefix):
    message = refusal_of_an_edited_cache(saved, tmp_path, name, edit)
    assert message.startswith(prefix), message


def neighbours(flow_id):
    """The pairs of labels next to each other around the trace of a flow id."""
    labels = flow_id[len("flow:"):].split(",")
    return {frozenset((labels[i], labels[(i + 1) % len(labels)])) for i in range(len(labels))}


def test_a_cache_whose_selection_names_another_colour_flow_is_refused(saved, tmp_path):
    """A family saved for one colour flow with its selection rewritten to a
    flow of other neighbours: every entry then stands at a query of the same
    helicity states, so only the colour of the currents its closures read
    shows that they belong to another flow."""
    artifact, _, p, _, _ = saved("gg_gg-lc")
    runtime = fresh(artifact, "G", G)
    flows = [f["id"] for f in json.loads(runtime.physics_json())["color_components"]]
    mine = flows[0]
    other = next(f for f in flows if neighbours(f) != neighbours(mine))
    theirs = np.asarray(runtime.evaluate(p, color_flows=[other]))
    values = np.asarray(runtime.evaluate(p, color_flows=[mine]))
    assert np.max(np.abs(values - theirs)) > 1e-3 * np.max(values)  # the wrong flow would show
    path = tmp_path / "one_flow.otf"
    runtime.save(str(path))
    assert layout.parse_file(path.read_bytes())[1]["selection"] == (None, [flows.index(mine)])
    target = rewrite(path, tmp_path, lambda b: b.update(selection=(None, [flows.index(other)])))
    restored = fresh(artifact, "G", G)
    before = census(restored)
    with pytest.raises(c.ArtifactError, match="^saved OTF amplitude projection is inconsistent$"):
        restored.load_cache(str(target))
    assert census(restored) == before
    assert np.array_equal(np.asarray(restored.evaluate(p, color_flows=[other])), theirs)
    # The file as saved restores and serves its own flow.
    restored.load_cache(str(path))
    assert np.array_equal(np.asarray(restored.evaluate(p, color_flows=[mine])), values)


def edit_key(role, field, value_of):
    """The executor key of the first group of `role` with `field` changed."""
    def edit(body):
        key = group_of_role(body, role)["executor"]
        key[field] = value_of(key[field])
    return edit


def flip_first_byte(digest):
    return bytes([digest[0] ^ 1]) + digest[1:]


P = "on-the-fly recurrence: "
# (case, edit, message): executor keys the prepared templates did not build.
KEY_EDITS = [
    ("template digest", edit_key(1, "template_digest", flip_first_byte),
     P + "transition operation key disagrees with authenticated template semantics"),
    ("binding digest", edit_key(3, "binding_digest", flip_first_byte),
     P + "closure operation key disagrees with authenticated template semantics"),
    ("template id", edit_key(1, "template_id", lambda v: v + 1000), P + "transition operation row is absent"),
    ("operation kind", edit_key(1, "kind", lambda v: 3), P + "closure operation row is absent"),
    ("operation kind of identity finalizer", edit_key(1, "kind", lambda v: 4),
     P + "identity finalizer is not a prepared-operation key"),
    ("evaluator binding", edit_key(0, "binding_id", lambda v: v + 1), P + "source evaluator binding is absent"),
    ("catalogue digest", edit_key(0, "catalog", flip_first_byte),
     P + "operation key belongs to a different direct-template catalog"),
]


@pytest.mark.parametrize("case,edit,message", KEY_EDITS, ids=[r[0] for r in KEY_EDITS])
def test_a_cache_with_a_forged_executor_key_is_refused(saved, tmp_path, case, edit, message):
    assert refusal_of_an_edited_cache(saved, tmp_path, "gg_gg-lc", edit) == message


def test_file_level_refusals(saved, tmp_path):
    artifact, saver, p, values, path = saved("gg_gg-lc")
    data = path.read_bytes()
    runtime = fresh(artifact, "G", G)
    runtime.evaluate(p)
    before = census(runtime)

    flipped = bytearray(data)
    flipped[len(data) // 2] ^= 0x01
    (tmp_path / "flipped.otf").write_bytes(bytes(flipped))
    with pytest.raises(c.ArtifactError, match="^OTF cache checksum mismatch$"):
        runtime.load_cache(str(tmp_path / "flipped.otf"))

    (tmp_path / "longer.otf").write_bytes(layout.seal(data[:-32] + b"\x00\x00"))
    with pytest.raises(c.ArtifactError, match="^OTF cache has trailing data$"):
        runtime.load_cache(str(tmp_path / "longer.otf"))

    other = saved("ee_mumu-lc")[4]
    with pytest.raises(c.CompatibilityError,
                       match="^OTF cache belongs to a different process output or external ordering$"):
        runtime.load_cache(str(other))

    with pytest.raises(c.ArtifactError, match="^OTF cache open failed: "):
        runtime.load_cache(str(tmp_path / "missing.otf"))
    assert census(runtime) == before
    assert np.array_equal(np.asarray(runtime.evaluate(p)), values)


def test_load_cache_on_an_eager_runtime_is_refused(saved, tmp_path):
    path = saved("ee_mumu-lc")[4]
    eager = c.Runtime(str(qed_eager_runtime_artifact(tmp_path / "eager").write()))
    with pytest.raises(c.CompatibilityError, match=r"^load_cache\(\) requires an on-the-fly runtime$"):
        eager.load_cache(str(path))
    with pytest.raises(c.CompatibilityError, match=r"^save\(\) requires an on-the-fly runtime$"):
        eager.save(str(tmp_path / "never.otf"))
    assert not (tmp_path / "never.otf").exists()
