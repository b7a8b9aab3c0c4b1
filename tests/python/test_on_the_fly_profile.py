"""`Runtime.profile` and its relatives on on-the-fly runtimes, at leading
colour and at full (contracted) colour: the profiled values are the values
of `evaluate` bit for bit, whole-call and per-point selections alike, and the
counters are the executed family's own: one schedule execution per call
(per point tile at full colour), each running every row group of the
family's union once, so calls and rows equal the union census of
`_on_the_fly_runtime_state_census_json` (times the tiles), and the momentum
scalars are points x legs x 4."""

import json
import math

import numpy as np
import pytest

from tests.python.test_recurrence_runtime import G, points
from tests.support import on_the_fly_artifact as oa
from tests.support.recurrence import berends_giele as bg

c = pytest.importorskip("pyvorantel._corvesta")

E = 0.31
TILE = 4  # the full-colour runtimes' point tile, so that ten points run three tiles
ROLES = ("source", "contribution", "finalization", "closure")


def census(runtime) -> dict:
    return json.loads(runtime._on_the_fly_runtime_state_census_json())


def ee_momenta(n, seed):
    return bg.physical_points(np.random.default_rng(seed), 500.0, 2, n)


def gg_momenta(n, seed):
    return points(4, n, seed=seed)


@pytest.fixture(scope="module")
def runtimes(tmp_path_factory):
    """name -> (runtime, momenta of n points, tile or None)."""
    root = tmp_path_factory.mktemp("otf_profile")
    ee = c.Runtime(str(oa.ee_mumu_artifact(root / "ee").write()))
    ee.set_model_parameter("ee", E)
    out = {"ee_mumu-lc": (ee, ee_momenta, None)}
    lc = c.Runtime(str(oa.gg_gg_artifact(root / "lc").write()))
    lc.set_model_parameter("G", G)
    out["gg_gg-lc"] = (lc, gg_momenta, None)
    for reducer in ("expanded", "symmetric-group"):
        built = oa.gg_gg_artifact(root / reducer, "full", reducer=reducer)
        built.manifest["runtime_options"]["point_tile_size"] = TILE
        built.builder.write_executions()
        full = c.Runtime(str(built.write()))
        full.set_model_parameter("G", G)
        out[f"gg_gg-full-{reducer}"] = (full, gg_momenta, TILE)
    return out


def ids(runtime):
    physics = json.loads(runtime.physics_json())
    return [h["id"] for h in physics["helicities"]], [f["id"] for f in physics["color_components"]]


def check_counters(profile, runtime, n, tiles, selected):
    """The report of one profiled call of the retained family over n points."""
    union = census(runtime)["active_family_union_census"]
    assert profile["recurrence_schedule_execution_count"] == tiles
    for role in ROLES:
        assert profile[f"recurrence_{role}_call_count"] == tiles * union[f"union_{role}_executor_call_groups"], role
        assert profile[f"recurrence_{role}_row_count"] == tiles * union[f"union_{role}_rows"], role
    assert profile["recurrence_momentum_scalar_value_count"] == n * 4 * 4
    # Only a selected call materialises its totals in the facade.
    assert profile["total_materialized_value_count"] == (n if selected else 0)
    assert profile["native_input_component_count"] == n * 16
    assert profile["native_input_container_allocation_count"] == n + 1
    assert profile["selector_plan_kind"] == "none"
    assert profile["execution_mode"] == "on-the-fly"
    assert 0 < profile["recurrence_schedule_time_s"] <= profile["wall_time_s"]
    assert profile["momentum_input_setup_time_s"] + profile["reduction_time_s"] <= profile["wall_time_s"]


# (case, selection built from the runtime's helicity and colour ids)
WHOLE_CALL = [
    ("everything", lambda h, f: {}),
    ("helicities", lambda h, f: {"helicities": h[3:9]}),
    ("one flow", lambda h, f: {"color_flows": f[-1:]}),
]


# A contracted colour axis has no flow selector (refused below).
WHOLE_CALL_CASES = [(name, *w) for name in ("ee_mumu-lc", "gg_gg-lc", "gg_gg-full-expanded", "gg_gg-full-symmetric-group")
                    for w in WHOLE_CALL if not ("full" in name and w[0] == "one flow")]


@pytest.mark.parametrize("name,case,selection", WHOLE_CALL_CASES, ids=[f"{r[0]}: {r[1]}" for r in WHOLE_CALL_CASES])
def test_whole_call_profiles_give_the_evaluated_values_and_the_family_counters(runtimes, name, case, selection):
    runtime, momenta, tile = runtimes[name]
    h, f = ids(runtime)
    chosen = selection(h, f)
    p = momenta(10, 61)
    values = np.asarray(runtime.evaluate(p, **chosen))
    state = census(runtime)
    profile = runtime.profile(p, include_values=True, **chosen)
    assert np.array_equal(np.asarray(profile["values"]), values)
    # The retained family served: nothing was built for the profile.
    assert census(runtime) == state
    check_counters(profile, runtime, 10, math.ceil(10 / tile) if tile else 1, bool(chosen))
    # The counters are per execution, not per point (at leading colour one
    # execution serves every point).
    one = runtime.profile(p[:1], **chosen)
    for role in ROLES:
        assert one[f"recurrence_{role}_row_count"] * (math.ceil(10 / tile) if tile else 1) == \
            profile[f"recurrence_{role}_row_count"]
    # A first call profiles the family it builds with the same values.
    runtime.clear()
    assert np.array_equal(np.asarray(runtime.profile(p, include_values=True, **chosen)["values"]), values)
    assert census(runtime) == state


# (case, per-point arrays for 6 points, plan kind, group sizes, gathered points)
PER_POINT = [
    ("one helicity", {"helicity_by_point": [3, 3, 3, 3, 3, 3]}, "homogeneous", [6], 0),
    ("runs of helicities", {"helicity_by_point": [3, 3, 6, 6, 6, 9]}, "contiguous", [2, 3, 1], 0),
    ("interleaved helicities", {"helicity_by_point": [6, 3, 6, 9, 3, 6]}, "stable-grouped", [3, 2, 1], 6),
    ("runs of flows", {"color_flow_by_point": [0, 0, 1, 1, 4, 4]}, "contiguous", [2, 2, 2], 0),
    ("both", {"helicity_by_point": [3, 6, 3, 6, 3, 6], "color_flow_by_point": [1, 1, 2, 2, 1, 1]},
     "stable-grouped", [2, 2, 1, 1], 6),
]


@pytest.mark.parametrize("name", ["gg_gg-lc", "gg_gg-full-expanded"])
@pytest.mark.parametrize("case,arrays,kind,sizes,gathered", PER_POINT, ids=[r[0] for r in PER_POINT])
def test_per_point_profiles_equal_per_point_evaluation(runtimes, name, case, arrays, kind, sizes, gathered):
    runtime, momenta, tile = runtimes[name]
    h, f = ids(runtime)
    if tile and "color_flow_by_point" in arrays:
        with pytest.raises(c.SelectorError, match="^on-the-fly color selection is available only for LC artifacts$"):
            runtime.profile(momenta(6, 62), **{k: np.array(v, dtype=np.uint32) for k, v in arrays.items()})
        return
    p = momenta(6, 62)
    given = {k: np.array(v, dtype=np.uint32) for k, v in arrays.items()}
    profile = runtime.profile(p, include_values=True, **given)
    values = np.asarray(profile["values"])
    assert np.array_equal(values, np.asarray(runtime.evaluate(p, **given)))
    for i in range(6):
        single = {}
        if "helicity_by_point" in arrays:
            single["helicities"] = [h[arrays["helicity_by_point"][i]]]
        if "color_flow_by_point" in arrays:
            single["color_flows"] = [f[arrays["color_flow_by_point"][i]]]
        assert values[i] == runtime.evaluate(p[i:i + 1], **single)[0], i
    assert profile["selector_plan_kind"] == kind
    assert profile["selector_group_sizes"] == sizes
    assert profile["selector_gather_point_count"] == gathered
    assert profile["selector_gather_bytes"] == gathered * 4 * 32
    assert profile["selector_scatter_value_count"] == (0 if kind == "homogeneous" else 6)
    # Every group is one selected call of the lane: its points materialised,
    # one execution per group (per tile of it at full colour).
    assert profile["total_materialized_value_count"] == 6
    tiles = sum(math.ceil(s / tile) for s in sizes) if tile else len(sizes)
    assert profile["recurrence_schedule_execution_count"] == tiles
    if kind == "homogeneous":
        whole = runtime.profile(p, include_values=True, helicities=[h[3]])
        assert np.array_equal(np.asarray(whole["values"]), values)


def test_repeated_and_arena_profiles(runtimes):
    runtime, momenta, _ = runtimes["ee_mumu-lc"]
    p = momenta(7, 63)
    values = np.asarray(runtime.evaluate(p))
    one = runtime.profile(p)
    three = runtime.profile_repeated(p, 3, include_values=True)
    assert np.array_equal(np.asarray(three["values"]), values)
    for key in ("recurrence_schedule_execution_count", "recurrence_closure_row_count",
                "recurrence_momentum_scalar_value_count", "native_input_component_count"):
        assert three[key] == 3 * one[key], key
    arena = runtime._profile_arena_repeated(p, 4, include_values=True)
    assert np.array_equal(np.asarray(arena["values"]), values)
    assert arena["total_materialized_value_count"] == 4 * 7
    assert arena["native_input_component_count"] == 4 * 7 * 16
    assert arena["orchestration_time_s"] == arena["wall_time_s"] > 0
    assert all(v == 0 for k, v in arena.items() if k.startswith("compiled_direct_arena"))


# (runtime, case, call, exception, message)
REFUSALS = [
    ("gg_gg-lc", "whole-call and per-point helicities",
     lambda r, p: r.profile(p, helicities=[ids(r)[0][0]], helicity_by_point=np.zeros(len(p), np.uint32),
                            color_flows=[ids(r)[1][0]], color_flow_by_point=np.zeros(len(p), np.uint32)),
     c.SelectorError, "helicities and helicity_by_point are mutually exclusive"),
    ("gg_gg-lc", "an unknown helicity", lambda r, p: r.profile(p, helicities=["h:+1,+1,+1,+7"]), c.SelectorError,
     None),
    ("gg_gg-lc", "an unknown helicity beside per-point flows",
     lambda r, p: r.profile(p, helicities=["h:+1,+1,+1,+7"], color_flow_by_point=np.zeros(len(p), np.uint32)),
     c.SelectorError, None),
    ("gg_gg-full-expanded", "a flow selection at full colour", lambda r, p: r.profile(p, color_flows=[ids(r)[1][0]]),
     c.SelectorError, "on-the-fly color selection is available only for LC artifacts"),
]


@pytest.mark.parametrize("name,case,call,error,message", REFUSALS, ids=[r[1] for r in REFUSALS])
def test_refused_profiles_leave_the_family_serving(runtimes, name, case, call, error, message):
    runtime, momenta, _ = runtimes[name]
    p = momenta(5, 64)
    values = np.asarray(runtime.evaluate(p))
    state = census(runtime)
    with pytest.raises(error) as raised:
        call(runtime, p)
    if message is not None:
        assert str(raised.value) == message
    assert census(runtime) == state
    assert np.array_equal(np.asarray(runtime.profile(p, include_values=True)["values"]), values)
    assert census(runtime) == state


def test_an_out_of_range_per_point_index_is_refused_as_evaluate_refuses_it(runtimes):
    runtime, momenta, _ = runtimes["gg_gg-lc"]
    p = momenta(3, 65)
    helicities, _ = ids(runtime)
    bad = np.array([0, len(helicities), 1], dtype=np.uint32)
    with pytest.raises(c.CorvestaError) as evaluated:
        runtime.evaluate(p, helicity_by_point=bad)
    with pytest.raises(type(evaluated.value)) as profiled:
        runtime.profile(p, helicity_by_point=bad)
    assert str(profiled.value) == str(evaluated.value)
