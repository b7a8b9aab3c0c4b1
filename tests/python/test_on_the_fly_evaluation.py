"""The on-the-fly lane evaluates through `Runtime` at leading and at full
(contracted) colour: each
(helicity, colour) query's recursion is built from the compact seed, the
request's queries are folded into one query family, and the family is
executed and kept for the next request.

References, independent of the lane: e+ e- -> mu+ mu- is e^4 (1 + cos^2
theta), its four surviving helicities e^4 ((1 -+ cos theta) / 2)^2; g g ->
g g is the textbook (9/2) g^4 (3 - tu/s^2 - su/t^2 - st/u^2) (leading colour
is exact for four and five gluons); g g -> g g and g g -> g g g equal the
recurrence lane's values of the same process, its direct plan lowered by
the recurrence builder, value by value and per (helicity, flow); at full
colour the recurrence lane's full-colour values, through either reducer of
the colour metric ("QELRCLR3" payload of the test-side writer). A massive
fermion exactly at rest gives, on this lane, the recurrence lane and the
compiled one, the value of a frame where it moves."""

import dataclasses
import json

import numpy as np
import pytest

from tests.python.test_recurrence_runtime import G, gg_gg_reference, points
from tests.support import compiled_manifest as cm
from tests.support import on_the_fly_artifact as oa
from tests.support.recurrence import artifact, processes
from tests.support.recurrence import berends_giele as bg

c = pytest.importorskip("pyvorantel._corvesta")

E = 0.31  # the QED charge, public parameter "ee" of the "qed-flavours" model


def census(runtime) -> dict:
    return json.loads(runtime._on_the_fly_runtime_state_census_json())


def cos_theta(p):
    """Between the incoming electron (slot 1) and the outgoing muon (slot 3)."""
    return np.sum(p[:, 1, 1:] * p[:, 3, 1:], axis=1) / (p[:, 1, 0] * p[:, 3, 0])


@pytest.fixture(scope="module")
def ee(tmp_path_factory):
    built = oa.ee_mumu_artifact(tmp_path_factory.mktemp("ee_mumu"))
    runtime = c.Runtime(str(built.write()))
    runtime.set_model_parameter("ee", E)
    return runtime


def test_ee_mumu_totals_are_e4_one_plus_cos2_and_a_second_call_builds_nothing(ee):
    p = bg.physical_points(np.random.default_rng(51), 500.0, 2, 1000)
    first = np.asarray(ee.evaluate(p))
    assert np.max(np.abs(first / bg.ee_mumu_averaged(cos_theta(p), E) - 1)) < 1e-12
    after_first = census(ee)
    assert after_first["process_preparation_count"] == 1
    assert (after_first["pending_family_count"], after_first["retained_family_count"]) == (0, 1)
    assert after_first["retained_selection_count"] == 1
    # Sixteen queries, four with a closure: the four surviving helicities.
    assert after_first["retained_request_count"] == 16
    assert after_first["retained_amplitude_destination_count"] == 4
    again = np.asarray(ee.evaluate(p))
    assert np.array_equal(again, first)
    assert census(ee) == after_first
    # Fewer points reuse the larger workspace.
    assert np.array_equal(np.asarray(ee.evaluate(p[:7])), first[:7])
    assert census(ee) == after_first


def test_ee_mumu_resolved_helicities_are_analytic_and_the_rest_exactly_zero(ee):
    p = bg.physical_points(np.random.default_rng(52), 500.0, 2, 64)
    cos = cos_theta(p)
    resolved = ee.evaluate_resolved(p)
    v = np.asarray(resolved.values)
    assert v.shape == (64, 16, 1)
    shares = [E ** 4 * ((1 - cos) / 2) ** 2, E ** 4 * ((1 + cos) / 2) ** 2]
    alive, matched = [], []
    for h, hid in enumerate(resolved.helicity_ids):
        column = v[:, h, 0]
        if np.all(column == 0.0):
            continue
        alive.append(hid)
        k = [np.max(np.abs(column / s - 1)) < 1e-12 for s in shares]
        assert any(k), hid
        matched.append(k.index(True))
    # The massless vector coupling joins opposite helicities within each pair.
    assert alive == ["h:-1,+1,-1,+1", "h:-1,+1,+1,-1", "h:+1,-1,-1,+1", "h:+1,-1,+1,-1"]
    assert sorted(matched) == [0, 0, 1, 1]
    np.testing.assert_allclose(v.sum(axis=(1, 2)), np.asarray(ee.evaluate(p)), rtol=1e-13)
    # A selection of the survivors gives the same totals.
    np.testing.assert_allclose(np.asarray(ee.evaluate(p, helicities=alive)), np.asarray(ee.evaluate(p)), rtol=1e-13)


def test_ee_mumu_helicity_groupings_equal_per_point_evaluation_bit_for_bit(ee):
    p = bg.physical_points(np.random.default_rng(53), 500.0, 2, 12)
    ids = ee.evaluate_resolved(p[:1]).helicity_ids
    choice = [3, 6, 9, 12, 3, 6, 0, 9, 12, 3, 3, 6]
    grouped = np.asarray(ee.evaluate(p, helicity_by_point=np.array(choice, dtype=np.uint32)))
    for i, h in enumerate(choice):
        single = np.asarray(ee.evaluate(p[i:i + 1], helicities=[ids[h]]))
        assert grouped[i] == single[0], i



def test_ee_mumu_an_unknown_helicity_is_refused_and_the_family_still_serves(ee):
    p = bg.physical_points(np.random.default_rng(54), 500.0, 2, 9)
    first = np.asarray(ee.evaluate(p))
    before = census(ee)
    with pytest.raises(c.SelectorError):
        ee.evaluate(p, helicities=["h:+1,+1,+1,+7"])
    assert census(ee) == before
    assert np.array_equal(np.asarray(ee.evaluate(p)), first)
    assert census(ee) == before

@pytest.fixture(scope="module")
def gluons(tmp_path_factory):
    """Per process: the on-the-fly runtime and the recurrence lane's runtime."""
    out = {}
    for name, n, build in (("gg_gg", 4, oa.gg_gg_artifact), ("gg_ggg", 5, oa.gg_ggg_artifact)):
        root = tmp_path_factory.mktemp(name)
        otf = c.Runtime(str(build(root / "otf").write()))
        otf.set_model_parameter("G", G)
        lowered = artifact.lowered_artifact(root / "rec", processes.gluons(n), "qcd", parameters={0: G})
        out[name] = (n, otf, c.Runtime(str(lowered.builder.write())))
    return out


@pytest.mark.parametrize("name", ["gg_gg", "gg_ggg"])
def test_gluon_totals_and_flows_equal_the_recurrence_lane(gluons, name):
    n, otf, rec = gluons[name]
    p = points(n, 41 if n == 4 else 17, seed=90 + n)
    totals = np.asarray(otf.evaluate(p))
    np.testing.assert_allclose(totals, np.asarray(rec.evaluate(p)), rtol=1e-13)
    if n == 4:
        np.testing.assert_allclose(totals, [gg_gg_reference(q) for q in p], rtol=1e-12)
    mine = otf.evaluate_resolved(p[:5])
    assert_resolved_equal(mine, rec.evaluate_resolved(p[:5]))
    np.testing.assert_allclose(np.asarray(mine.values).sum(axis=(1, 2)), totals[:5], rtol=1e-13)


def assert_resolved_equal(mine, theirs):
    """The on-the-fly lane's resolved values equal the recurrence lane's, the
    positions matched by the axes' ids: "h:-1,+1,..." is "hmp...",
    "flow:1,2,3,4" is "f1_2_3_4", and the one contracted colour of either
    lane is the other's."""
    a, b = np.asarray(mine.values), np.asarray(theirs.values)
    assert a.shape == b.shape
    scale = b.max()
    h_index = {h: i for i, h in enumerate(theirs.helicity_ids)}
    c_index = {f: i for i, f in enumerate(theirs.color_ids)}
    mine_h = [h.replace("h:", "h").replace("-1", "m").replace("+1", "p").replace(",", "") for h in mine.helicity_ids]
    if list(mine.color_ids) == ["color:contracted"]:
        mine_c = list(c_index)
        assert mine_c == ["color:singlet"]
    else:
        mine_c = [f.replace("flow:", "f").replace(",", "_") for f in mine.color_ids]
    assert sorted(mine_h) == sorted(h_index) and sorted(mine_c) == sorted(c_index)
    for i, h in enumerate(mine_h):
        for k, f in enumerate(mine_c):
            np.testing.assert_allclose(a[:, i, k], b[:, h_index[h], c_index[f]], rtol=1e-13, atol=1e-13 * scale)


@pytest.mark.parametrize("name", ["gg_gg", "gg_ggg"])
def test_each_flow_is_its_parke_taylor_value(gluons, name):
    """Per (helicity, flow) the lane's value is |A|^2 of the flow's colour order:
    for four and five gluons the Parke-Taylor magnitude squared of its MHV or
    anti-MHV configuration times one constant (the couplings and the colour
    factor, fixed by the totals' textbook value), and 0 for every other one."""
    n, otf, _ = gluons[name]
    p = points(n, 6, seed=120 + n)
    resolved = otf.evaluate_resolved(p)
    values = np.asarray(resolved.values)
    scale = values.max()
    ratios = []
    for point in range(len(p)):
        k = np.asarray(p[point], dtype=float).reshape(n, 4).copy()
        k[:2] *= -1  # all outgoing
        for h, hid in enumerate(resolved.helicity_ids):
            physical = [int(x) for x in hid.removeprefix("h:").split(",")]
            outgoing = [-x if leg < 2 else x for leg, x in enumerate(physical)]
            for f, fid in enumerate(resolved.color_ids):
                word = [int(x) - 1 for x in fid.removeprefix("flow:").split(",")]
                magnitude = bg.parke_taylor_magnitude([k[i] for i in word], [outgoing[i] for i in word])
                if magnitude is None:
                    assert values[point, h, f] <= 1e-13 * scale, (point, hid, fid)
                else:
                    ratios.append(values[point, h, f] / magnitude ** 2)
    ratios = np.asarray(ratios)
    assert len(ratios) > 0
    np.testing.assert_allclose(ratios, ratios[0], rtol=1e-11)


def test_the_family_does_not_depend_on_the_construction_threads(tmp_path):
    p = points(5, 9, seed=7)
    results = []
    for threads in (1, 2, 8):
        built = oa.gg_ggg_artifact(tmp_path / f"t{threads}")
        built.manifest["runtime_options"]["query_construction_threads"] = threads
        built.builder.write_executions()
        runtime = c.Runtime(str(built.write()))
        runtime.set_model_parameter("G", G)
        results.append((np.asarray(runtime.evaluate(p)), census(runtime)))
    for totals, state in results[1:]:
        assert np.array_equal(totals, results[0][0])
        assert state == results[0][1]
    assert results[0][1]["active_family_union_census"]["query_count"] == 32 * 24


def test_gluon_colour_and_helicity_groupings_equal_per_point_evaluation_bit_for_bit(gluons):
    # A per-point index names the entry of the runtime's own physics lists,
    # the ids a whole-call selection takes.
    n, otf, _ = gluons["gg_gg"]
    physics = json.loads(otf.physics_json())
    flows = [f["id"] for f in physics["color_components"]]
    helicities = [h["id"] for h in physics["helicities"]]
    p = points(n, 12, seed=57)
    flow_of = np.arange(12, dtype=np.uint32) % len(flows)
    helicity_of = (np.arange(12, dtype=np.uint32) * 5) % len(helicities)
    by_flow = np.asarray(otf.evaluate(p, color_flow_by_point=flow_of))
    both = np.asarray(otf.evaluate(p, helicity_by_point=helicity_of, color_flow_by_point=flow_of))
    for i in range(12):
        assert by_flow[i] == otf.evaluate(p[i:i + 1], color_flows=[flows[flow_of[i]]])[0], i
        single = otf.evaluate(p[i:i + 1], helicities=[helicities[helicity_of[i]]], color_flows=[flows[flow_of[i]]])
        assert both[i] == single[0], i


@pytest.fixture(scope="module")
def swapped_gluons(tmp_path_factory):
    """g g -> g g LC selected through an alias that exchanges the incoming gluons."""
    built = oa.gg_gg_artifact(tmp_path_factory.mktemp("gg_gg_alias") / "art", "lc")
    built.builder.add_alias("gg_gg", "gg_gg_swapped", "g g > g g", [1, 0, 2, 3])
    runtime = c.Runtime(str(built.write()), process="gg_gg_swapped")
    runtime.set_model_parameter("G", G)
    return runtime


# Per-point selections against whole-call selections of the same points: a
# per-point index is a public ordinal of the lane's axis, the position of
# the id in the runtime's physics; an axis without a per-point array keeps
# the whole-call list in every group.  After the call the lane retains the
# last group's selection alone (its query count: helicities x flows).
PER_POINT = [
    # name, runtime, helicity_by_point, color_flow_by_point, helicities, color_flows, retained queries
    ("one helicity for every point", "ee", [3] * 6, None, None, None, 1),
    ("contiguous helicity runs", "ee", [3, 3, 3, 6, 6, 9], None, None, None, 1),
    ("alternating helicities with whole-call flows", "gg_gg", [0, 1] * 3, None, None, [0, 2], 2),
    ("flows by point with whole-call helicities", "gg_gg", None, [5, 0, 5, 2, 0, 5], [3, 12], None, 2),
    ("both axes by point", "gg_gg", [7, 7, 2, 7, 2, 2], [1, 1, 4, 3, 4, 4], None, None, 1),
    ("flows by point through an alias", "swapped", None, [1, 4, 1, 3], None, None, 16),
]


@pytest.mark.parametrize("case", PER_POINT, ids=[case[0] for case in PER_POINT])
def test_per_point_selections_equal_whole_call_selections_bit_for_bit(ee, gluons, swapped_gluons, case):
    _, which, helicity_of, flow_of, helicity_list, flow_list, retained = case
    runtime = {"ee": ee, "gg_gg": gluons["gg_gg"][1], "swapped": swapped_gluons}[which]
    physics = json.loads(runtime.physics_json())
    helicity_ids = [h["id"] for h in physics["helicities"]]
    flow_ids = [f["id"] for f in physics["color_components"]]
    count = len(helicity_of or flow_of)
    p = bg.physical_points(np.random.default_rng(71), 500.0, 2, count) if which == "ee" else points(4, count, seed=71)
    helicities = None if helicity_list is None else [helicity_ids[k] for k in helicity_list]
    color_flows = None if flow_list is None else [flow_ids[k] for k in flow_list]
    selection = {"helicities": helicities, "color_flows": color_flows}
    if helicity_of is not None:
        selection["helicity_by_point"] = np.array(helicity_of, dtype=np.uint32)
    if flow_of is not None:
        selection["color_flow_by_point"] = np.array(flow_of, dtype=np.uint32)
    grouped = np.asarray(runtime.evaluate(p, **{k: v for k, v in selection.items() if v is not None}))
    state = census(runtime)
    assert (state["pending_family_count"], state["retained_selection_count"]) == (0, 1)
    assert state["retained_request_count"] == retained
    for i in range(count):
        h = [helicity_ids[helicity_of[i]]] if helicity_of is not None else helicities
        f = [flow_ids[flow_of[i]]] if flow_of is not None else color_flows
        assert grouped[i] == runtime.evaluate(p[i:i + 1], helicities=h, color_flows=f)[0], i


CHUNKED = {
    "ee_mumu": (oa.ee_mumu_artifact, ("ee", E), lambda n: bg.physical_points(np.random.default_rng(33), 500.0, 2, n)),
    "gg_gg": (oa.gg_gg_artifact, ("G", G), lambda n: points(4, n, seed=34)),
}


@pytest.mark.parametrize("name", list(CHUNKED))
def test_a_request_of_several_chunks_has_the_bits_of_small_calls(tmp_path, name):
    """A point tile of 8 cuts 25 points into chunks of 8, 8, 8 and 1: totals
    and resolved values equal bit for bit one call of a runtime whose chunk
    holds them all and calls of 3 points each."""
    build, parameter, momenta = CHUNKED[name]
    runtimes = []
    for tile in (8, 64):
        built = build(tmp_path / f"tile{tile}")
        built.manifest["runtime_options"]["point_tile_size"] = tile
        built.builder.write_executions()
        runtime = c.Runtime(str(built.write()))
        runtime.set_model_parameter(*parameter)
        runtimes.append(runtime)
    chunked, whole = runtimes
    p = momenta(25)

    def bits(values):
        return np.asarray(values, dtype=np.float64).view(np.uint64)

    totals = bits(chunked.evaluate(p))
    assert np.array_equal(totals, bits(whole.evaluate(p)))
    assert np.array_equal(totals, np.concatenate([bits(chunked.evaluate(p[i:i + 3])) for i in range(0, 25, 3)]))
    resolved, reference = chunked.evaluate_resolved(p), whole.evaluate_resolved(p)
    assert list(resolved.helicity_ids) == list(reference.helicity_ids)
    assert list(resolved.color_ids) == list(reference.color_ids)
    values = bits(resolved.values)
    assert np.array_equal(values, bits(reference.values))
    pieces = [bits(chunked.evaluate_resolved(p[i:i + 3]).values) for i in range(0, 25, 3)]
    assert np.array_equal(values, np.concatenate(pieces))
    # The profile runs the family once per chunk: four executions.
    assert chunked.profile(p)["recurrence_schedule_execution_count"] == 4
    assert whole.profile(p)["recurrence_schedule_execution_count"] == 1


@pytest.mark.parametrize("reducer", ["expanded", "symmetric-group"])
def test_a_full_colour_request_of_several_chunks_has_the_bits_of_small_calls(tmp_path, reducer):
    """At full colour the momenta are copied in chunks of whole tiles, 4096
    points at a tile of 8: 4100 points (two chunks, the second of four)
    equal bit for bit calls of 41 points, totals and resolved values."""
    built = oa.gg_gg_artifact(tmp_path / reducer, "full", reducer=reducer)
    built.manifest["runtime_options"]["point_tile_size"] = 8
    built.builder.write_executions()
    runtime = c.Runtime(str(built.write()))
    runtime.set_model_parameter("G", G)
    p = points(4, 4100, seed=35)

    def bits(values):
        return np.asarray(values, dtype=np.float64).view(np.uint64)

    totals = bits(runtime.evaluate(p))
    assert np.array_equal(totals, np.concatenate([bits(runtime.evaluate(p[i:i + 41])) for i in range(0, 4100, 41)]))
    values = bits(runtime.evaluate_resolved(p).values)
    pieces = [bits(runtime.evaluate_resolved(p[i:i + 41]).values) for i in range(0, 4100, 41)]
    assert np.array_equal(values, np.concatenate(pieces))


@pytest.fixture(scope="module")
def full_colour(tmp_path_factory):
    """Per process: both reducers' on-the-fly runtimes and the recurrence
    lane's full-colour runtime."""
    out = {}
    for name, n, build in (("gg_gg", 4, oa.gg_gg_artifact), ("gg_ggg", 5, oa.gg_ggg_artifact)):
        root = tmp_path_factory.mktemp(name)
        lanes = {}
        for reducer in ("expanded", "symmetric-group"):
            runtime = c.Runtime(str(build(root / reducer, "full", reducer=reducer).write()))
            runtime.set_model_parameter("G", G)
            lanes[reducer] = runtime
        lowered = artifact.lowered_artifact(root / "rec", processes.gluons(n), "qcd", parameters={0: G}, color="full")
        out[name] = (n, lanes, c.Runtime(str(lowered.builder.write())))
    return out


def alone_equals_batched(runtime, p, chosen):
    """Each point evaluated alone gives the bits it gives inside the batch,
    for the whole sum and for each `chosen` helicity alone, and a per-point
    helicity selection gives those of the whole-call selection."""
    ids = [h["id"] for h in json.loads(runtime.physics_json())["helicities"]]
    batch = np.asarray(runtime.evaluate(p))
    for i in range(len(p)):
        assert runtime.evaluate(p[i:i + 1])[0] == batch[i], i
    for h in chosen:
        one = np.asarray(runtime.evaluate(p, helicities=[h]))
        by_point = np.asarray(runtime.evaluate(p, helicity_by_point=np.full(len(p), ids.index(h), dtype=np.uint32)))
        assert np.array_equal(by_point, one), h
        for i in range(len(p)):
            assert runtime.evaluate(p[i:i + 1], helicities=[h])[0] == one[i], (h, i)


@pytest.mark.parametrize("reducer", ["expanded", "symmetric-group"])
@pytest.mark.parametrize("name", ["gg_gg", "gg_ggg"])
def test_a_point_alone_gives_its_bits_in_a_batch_through_both_reducers(full_colour, name, reducer):
    n, lanes, _ = full_colour[name]
    runtime = lanes[reducer]
    helicities = [h["id"] for h in json.loads(runtime.physics_json())["helicities"]]
    alone_equals_batched(runtime, points(n, 9, seed=80 + n), helicities[:: max(1, len(helicities) // 4)])


@pytest.mark.parametrize("name", ["gg_gg", "gg_ggg"])
def test_full_colour_equals_the_recurrence_lane_through_both_reducers(full_colour, name):
    """More points than the point tile (64): two tiles, the second shorter."""
    n, lanes, rec = full_colour[name]
    p = points(n, 70, seed=60 + n)
    reference = np.asarray(rec.evaluate(p))
    dense = np.asarray(lanes["expanded"].evaluate(p))
    fourier = np.asarray(lanes["symmetric-group"].evaluate(p))
    np.testing.assert_allclose(dense, reference, rtol=1e-13)
    np.testing.assert_allclose(fourier, dense, rtol=1e-13)
    if n == 4:
        np.testing.assert_allclose(dense, [gg_gg_reference(q) for q in p], rtol=1e-12)
    resolved = lanes["expanded"].evaluate_resolved(p)
    assert list(resolved.color_ids) == ["color:contracted"]
    v = np.asarray(resolved.values)
    np.testing.assert_allclose(v.sum(axis=(1, 2)), dense, rtol=1e-13)
    theirs = np.asarray(rec.evaluate_resolved(p).values)
    np.testing.assert_allclose(v, theirs, rtol=1e-13, atol=1e-13 * theirs.max())
    # The second call reuses the family.
    state = census(lanes["expanded"])
    assert np.array_equal(np.asarray(lanes["expanded"].evaluate(p)), dense)
    assert census(lanes["expanded"]) == state


# Quark lines on the on-the-fly lane: the seed's pairing classes, one per
# quark species, pair the open lines' ends (two lines of one species for
# u u~ -> u u~, whose full colour sums each flow's two orders of lines).
MT = 173.0
QUARK_PROCESSES = {
    "uubar_gg": (processes.uubar_gg, "qcd", lambda n: points(4, n, seed=71)),
    "uubar_uubar": (processes.uubar_uubar, "qcd", lambda n: points(4, n, seed=72)),
    "gg_ttbar": (lambda: processes.gg_ttbar(0), "qcd-top", lambda n: bg.gg_ttbar_points(MT, n, 73)[1]),
    "gg_ttbarg": (lambda: processes.gg_ttbar(1), "qcd-top", lambda n: top_gluon_points(n, seed=74)),
}


def top_gluon_points(count, seed):
    rng = np.random.default_rng(seed)
    k = np.array([bg.gg_ttbar_gluons_point(rng, MT, 1) for _ in range(count)])
    k[:, :2] *= -1  # the beams incoming
    return k


@pytest.fixture(scope="module")
def quark_lanes(tmp_path_factory):
    """Per (process, colour accuracy): the on-the-fly runtime and the
    recurrence lane's runtime of the same process and couplings. The top
    mass of the on-the-fly artifact is the catalogue's default, a particle
    mass the top's templates name."""
    out = {}
    for name, (process, model, _) in QUARK_PROCESSES.items():
        root = tmp_path_factory.mktemp(name)
        ids = artifact.prepared_parameter_ids(model)
        otf_parameters, rec_parameters = {"G": G}, {ids["param:G"]: G}
        if model == "qcd-top":
            rec_parameters[ids["param:MT"]] = MT
        rec = {color: c.Runtime(str(artifact.lowered_artifact(root / f"rec-{color}", process(), model, prepared="jit",
                                                               parameters=rec_parameters, color=color).builder.write()))
               for color in ("lc", "full")}
        # One line through three gluons also takes the Fourier reducer over S_3.
        for color in ("lc", "full") + (("full-fft",) if name == "gg_ttbarg" else ()):
            accuracy, reducer = (color, "expanded") if color != "full-fft" else ("full", "symmetric-group")
            built = oa.on_the_fly_lane_artifact(root / f"otf-{color}", dataclasses.replace(process(), process_id=name),
                                                model, color=accuracy, reducer=reducer, parameters=otf_parameters)
            out[name, color] = (c.Runtime(str(built.write())), rec[accuracy])
    return out


@pytest.mark.parametrize("name, color", [(name, color) for name in QUARK_PROCESSES for color in ("lc", "full")]
                         + [("gg_ttbarg", "full-fft")])
def test_quark_lines_equal_the_recurrence_lane(quark_lanes, name, color):
    otf, rec = quark_lanes[name, color]
    p = QUARK_PROCESSES[name][2](9)
    totals = np.asarray(otf.evaluate(p))
    np.testing.assert_allclose(totals, np.asarray(rec.evaluate(p)), rtol=1e-13)
    mine = otf.evaluate_resolved(p[:4])
    assert_resolved_equal(mine, rec.evaluate_resolved(p[:4]))
    np.testing.assert_allclose(np.asarray(mine.values).sum(axis=(1, 2)), totals[:4], rtol=1e-13)


def test_uubar_gg_is_the_textbook_result(quark_lanes):
    """Summed over final and averaged over initial spins and colours (1/36),
    no identical-gluon factor: g^4 [32/27 (t^2 + u^2)/(t u) - 8/3 (t^2 +
    u^2)/s^2] with t = (p_u - p_g1)^2 and u = (p_u - p_g2)^2."""
    otf, _ = quark_lanes["uubar_gg", "full"]
    p = points(4, 50, seed=75)
    def square(k):
        return k[..., 0] ** 2 - np.sum(k[..., 1:] ** 2, axis=-1)
    s, t, u = square(p[:, 0] + p[:, 1]), square(p[:, 0] - p[:, 2]), square(p[:, 0] - p[:, 3])
    textbook = G ** 4 * (32 / 27 * (t ** 2 + u ** 2) / (t * u) - 8 / 3 * (t ** 2 + u ** 2) / s ** 2)
    np.testing.assert_allclose(np.asarray(otf.evaluate(p)), textbook, rtol=1e-12)


# ---- massive fermions at rest ------------------------------------------------------
#
# A massive spinor at exactly zero three-momentum must be the limit of the
# moving one: the helicity-summed value of an event with a fermion at rest
# equals that of the same event boosted to a frame where it moves. BOOST is
# a generic velocity off every axis.
BOOST = np.array([0.31, -0.42, 0.27])
MMU = 5.0  # the massive muon of the compiled e+ e- -> mu+ mu- artifact


def boost(p, beta):
    """The momenta p (..., 4) seen from a frame moving at -beta: a particle at
    rest acquires velocity beta."""
    b2 = float(beta @ beta)
    gamma = 1 / np.sqrt(1 - b2)
    bp = p[..., 1:] @ beta
    energy = gamma * (p[..., 0] + bp)
    space = p[..., 1:] + ((gamma - 1) * bp / b2 + gamma * p[..., 0])[..., None] * beta
    return np.concatenate([energy[..., None], space], axis=-1)


def at_rest(event, slot, mass):
    """The event in the rest frame of `slot`, whose momentum is then exactly
    (mass, 0, 0, 0)."""
    k = event[slot]
    out = boost(event, -k[1:] / k[0])
    out[slot] = [mass, 0.0, 0.0, 0.0]
    return out


def ttbar_events(rest_slot):
    """g g -> t t~ (physical, beams incoming) with the top (slot 2), the
    antitop (3) or, at threshold (None), both exactly at rest."""
    if rest_slot is None:
        return np.array([[[MT, 0, 0, MT], [MT, 0, 0, -MT], [MT, 0, 0, 0], [MT, 0, 0, 0]]], dtype=float)
    out = []
    for energy, cos, phi in ((2.6 * MT, 0.3, 0.7), (3.9 * MT, -0.8, 2.1)):
        event = np.array(bg.gg_ttbar_point(energy, MT, cos, phi))
        event[:2] *= -1
        out.append(at_rest(event, rest_slot, MT))
    return np.array(out)


def mumu_events(rest_slot):
    """e+ e- -> mu+ mu- with the mu- (slot 3) exactly at rest, or at
    threshold (None) both muons."""
    if rest_slot is None:
        return np.array([[[MMU, 0, 0, MMU], [MMU, 0, 0, -MMU], [MMU, 0, 0, 0], [MMU, 0, 0, 0]]], dtype=float)
    e, cosines = 45.6, (0.1, -0.7)
    p = np.sqrt(e * e - MMU * MMU)
    events = [np.array([[e, 0, 0, e], [e, 0, 0, -e], [e, -p * np.sqrt(1 - c * c), 0, -p * c],
                        [e, p * np.sqrt(1 - c * c), 0, p * c]]) for c in cosines]
    return np.array([at_rest(event, rest_slot, MMU) for event in events])


def ttbar_textbook(p):
    s = bg.mdot(p[:, 0] + p[:, 1], p[:, 0] + p[:, 1])
    tau1, tau2 = 2 * bg.mdot(p[:, 0], p[:, 2]) / s, 2 * bg.mdot(p[:, 1], p[:, 2]) / s
    return bg.gg_ttbar_averaged(tau1, tau2, 4 * MT ** 2 / s, G)


def mumu_textbook(p):
    """2 e^4 ((t - m^2)^2 + (u - m^2)^2 + 2 m^2 s) / s^2, spins averaged."""
    s = bg.mdot(p[:, 0] + p[:, 1], p[:, 0] + p[:, 1])
    t, u = bg.mdot(p[:, 0] - p[:, 3], p[:, 0] - p[:, 3]), bg.mdot(p[:, 1] - p[:, 3], p[:, 1] - p[:, 3])
    m2 = MMU ** 2
    return 2 * cm.E_CHARGE ** 4 * ((t - m2) ** 2 + (u - m2) ** 2 + 2 * m2 * s) / s ** 2


@pytest.fixture(scope="module")
def massive_muons(tmp_path_factory):
    root = tmp_path_factory.mktemp("massive_muons") / "art"
    return c.Runtime(str(cm.compiled_artifact(root, edit=lambda m: cm.with_massive_muons(m, MMU)).write()))


# (process, lane, colour, slot at rest or None for threshold); the textbook
# value where one is summed over colours.
AT_REST = ([("gg_ttbar", lane, color, slot) for lane in ("recurrence", "on-the-fly") for color in ("lc", "full")
            for slot in (2, 3, None)]
           + [("ee_mumu", "compiled", None, slot) for slot in (3, None)])


@pytest.mark.parametrize("process, lane, color, slot", AT_REST, ids=lambda v: str(v))
def test_a_massive_fermion_at_rest_gives_the_value_of_a_frame_where_it_moves(request, process, lane, color, slot):
    if process == "gg_ttbar":
        otf, rec = request.getfixturevalue("quark_lanes")[process, color]
        runtime = rec if lane == "recurrence" else otf
        events, textbook = ttbar_events(slot), ttbar_textbook if color == "full" else None
    else:
        runtime, events, textbook = request.getfixturevalue("massive_muons"), mumu_events(slot), mumu_textbook
    rest = np.asarray(runtime.evaluate(events))
    moving = np.asarray(runtime.evaluate(boost(events, BOOST)))
    np.testing.assert_allclose(rest, moving, rtol=1e-12)
    if textbook is not None:
        np.testing.assert_allclose(rest, textbook(events), rtol=1e-12)
