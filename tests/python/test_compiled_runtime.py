"""`Runtime(artifact)` on compiled artifacts of e+ e- -> mu+ mu- and g g -> g g: the
plane-arena form of the golden manifest of tests/support/compiled_manifest.py
with its native DirectApplication kernels compiled in the test, run on the
compiled Direct-Arena. Values are e^4 (1 + cos^2 theta) for every input form
and batch size, the resolved values sum to them, each non-vanishing helicity
configuration gives its analytic share, and per-point helicity groupings
equal the points evaluated alone; for the gluons each colour flow gives its
ordering's Parke-Taylor share."""

import math

import numpy as np
import pytest

from tests.support import compiled_manifest as cm

c = pytest.importorskip("pyvorantel._corvesta")

ALPHA = 1.0 / 132.507
E4 = (4 * math.pi * ALPHA) ** 2


def random_momenta(n, seed, sqrt_s=91.2):
    """e+ along +z, e- against it, mu- at polar angle theta from the e+
    (legs 1-4 as the manifest orders them); cos theta beside them."""
    rng = np.random.default_rng(seed)
    cos = rng.uniform(-1, 1, size=n)
    phi = rng.uniform(0, 2 * math.pi, size=n)
    sin, e = np.sqrt(1 - cos ** 2), sqrt_s / 2
    d = np.stack([sin * np.cos(phi), sin * np.sin(phi), cos], 1)
    beam = np.tile([0.0, 0.0, 1.0], (n, 1))

    def four(v):
        return np.concatenate([np.full((n, 1), e), e * v], 1)

    return np.stack([four(beam), four(-beam), four(-d), four(d)], 1), cos


@pytest.fixture(scope="module")
def runtime(tmp_path_factory):
    root = cm.compiled_artifact(tmp_path_factory.mktemp("compiled") / "art").write()
    return c.Runtime(str(root))


@pytest.mark.parametrize("artifact", ["runtime", "jit_runtime"], ids=["native", "jit"])
def test_values_are_the_textbook_cross_section_for_every_input_form(request, artifact):
    runtime = request.getfixturevalue(artifact)
    momenta, cos = random_momenta(1000, 29)
    values = np.asarray(runtime.evaluate(momenta))
    assert values.shape == (1000,)
    assert np.max(np.abs(values - E4 * (1 + cos ** 2))) < 1e-12
    wide = np.zeros((1000, 4, 8))
    wide[:, :, ::2] = momenta
    forms = {"fortran": np.asfortranarray(momenta), "strided": wide[:, :, ::2], "list": momenta.tolist()}
    for name, form in forms.items():
        assert np.array_equal(np.asarray(runtime.evaluate(form)), values), name


def test_batch_sizes_agree(runtime):
    momenta, _ = random_momenta(1000, 30, sqrt_s=1000.0)
    whole = np.asarray(runtime.evaluate(momenta))
    for n in (1, 7, 8, 9):
        assert np.array_equal(np.asarray(runtime.evaluate(momenta[:n])), whole[:n]), n


def test_a_large_batch_runs_block_by_block_with_the_same_bits(runtime):
    """The plain road holds the amplitudes of one block of points at a time:
    a batch of several blocks gives every point the bits it has alone."""
    momenta, cos = random_momenta(3000, 32)
    whole = np.asarray(runtime.evaluate(momenta))
    assert np.max(np.abs(whole - E4 * (1 + cos ** 2))) < 1e-12
    for p in (0, 1023, 1024, 2047, 2048, 2999):
        assert np.array_equal(np.asarray(runtime.evaluate(momenta[p:p + 1])), whole[p:p + 1]), p
    assert np.array_equal(np.asarray(runtime.evaluate(momenta.tolist())), whole)


def test_resolved_values_and_helicity_selections(runtime):
    momenta, cos = random_momenta(16, 31)
    totals = np.asarray(runtime.evaluate(momenta))
    resolved = runtime.evaluate_resolved(momenta)
    values = np.asarray(resolved["values"] if isinstance(resolved, dict) else resolved.values)
    assert values.reshape(16, -1).sum(axis=1) == pytest.approx(totals, rel=1e-14)
    per_helicity = values.reshape(16, 16)
    live = [k for k in range(16) if np.any(per_helicity[:, k] != 0)]
    assert len(live) == 4
    ids = [h["id"] for h in cm_physics_helicities()]
    restricted = np.asarray(runtime.evaluate(momenta, helicities=[ids[k] for k in live]))
    assert restricted == pytest.approx(totals, rel=1e-14)
    # Each live configuration: 4 e^4 t^2/s^2 or 4 e^4 u^2/s^2 before the
    # average of 4, with t/s = -(1 - cos)/2 and u/s = -(1 + cos)/2.
    shares = {"t": E4 * ((1 - cos) / 2) ** 2, "u": E4 * ((1 + cos) / 2) ** 2}
    found = []
    for k in live:
        single = np.asarray(runtime.evaluate(momenta, helicities=[ids[k]]))
        assert single == pytest.approx(per_helicity[:, k], rel=1e-14)
        found += [name for name, share in shares.items() if np.allclose(single, share, rtol=1e-12, atol=0)]
    assert sorted(found) == ["t", "t", "u", "u"]


def test_the_runtime_runs_the_compiled_lane(runtime):
    import json
    metadata = json.loads(runtime.metadata_json())
    assert (metadata["execution_mode"], metadata["amplitude_output_count"]) == ("compiled", 16)


def test_the_on_the_fly_descriptions_are_absent_on_the_compiled_lane(runtime):
    # Each describes an on-the-fly lane only; ids are not even read here.
    assert runtime._on_the_fly_benchmark_context_json(["flow:bogus"]) is None
    assert runtime._on_the_fly_selector_ordinals_json(["h:bogus"], ["flow:bogus"]) is None
    assert runtime._on_the_fly_runtime_state_census_json() is None


def test_the_warm_up_refuses_the_compiled_lane_after_checking_the_ids(runtime):
    point = random_momenta(1, 3)[0]
    with pytest.raises(c.SelectorError, match="duplicate"):
        runtime._on_the_fly_warm_up_f64_json(point, ["h:x", "h:x"])
    with pytest.raises(c.CompatibilityError, match="^unsupported runtime capability corvesta.on-the-fly.complex-f64.v1: "
                       "the explicit warm-up API requires an on-the-fly artifact$"):
        runtime._on_the_fly_warm_up_f64_json(point)


def cm_physics_helicities():
    from tests.support.artifact_builder import runtime_physics
    return runtime_physics(cm.PROCESS_KEY, cm.PROCESS, color_accuracy="full")["helicities"]


@pytest.fixture(scope="module")
def derived(tmp_path_factory):
    root = cm.compiled_artifact(tmp_path_factory.mktemp("derived") / "art", edit=cm.with_derived_coupling).write()
    return c.Runtime(str(root))


def test_a_derived_coupling_follows_its_input_and_a_failing_update_changes_nothing(derived):
    momenta, cos = random_momenta(64, 32)
    values = np.asarray(derived.evaluate(momenta))
    assert np.max(np.abs(values - E4 * (1 + cos ** 2))) < 1e-12
    derived.set_model_parameters({"aEWM1": 132.507 / 2})
    halved = np.asarray(derived.evaluate(momenta))
    assert halved == pytest.approx(4 * values, rel=1e-13)
    # 4 pi / 0 has no finite root: the update is refused as a whole.
    with pytest.raises(c.ModelParameterError, match="derived model parameter EE evaluates to a non-finite value"):
        derived.set_model_parameters({"aEWM1": 0.0})
    assert np.array_equal(np.asarray(derived.evaluate(momenta)), halved)
    with pytest.raises(c.ModelParameterError, match="model parameter EE is derived or immutable"):
        derived.set_model_parameters({"EE": 1.0})
    derived.set_model_parameters({"aEWM1": 132.507})
    assert np.array_equal(np.asarray(derived.evaluate(momenta)), values)


def materialised_recurrence(m):
    m["compiled"]["helicity_recurrence"] = cm.helicity_recurrence(materialized=True)


def tampered_state(m):
    leaf = m["compiled"]["stage_evaluators"]["stages"][0]["evaluator"]["chunks"][0]
    leaf["native_direct_application"]["evaluator_state_sha256"] = "0" * 64


def predating_contract(m):
    """Neither side declares the contract and no stage carries bindings."""
    evaluators = m["compiled"]["stage_evaluators"]
    for holder in (m, evaluators):
        holder["required_runtime_capabilities"].remove(cm.PLANE_ARENA_CAPABILITY)
    for stage in evaluators["stages"] + [evaluators["amplitude_stage"]]:
        stage["compiled_plane_arena"] = None


def escaping_source(m):
    leaf = m["compiled"]["stage_evaluators"]["stages"][0]["evaluator"]["chunks"][0]
    leaf["native_direct_application"]["source_path"] = "../../outside.c"


def undeclared_source(m):
    leaf = m["compiled"]["stage_evaluators"]["amplitude_stage"]["evaluator"]["chunks"][0]
    leaf["native_direct_application"]["source_path"] = "kernels/missing.c"


def unused_capability(m):
    m["required_runtime_capabilities"] = sorted(m["required_runtime_capabilities"] +
                                                [cm.HELICITY_DUAL_LANE_CAPABILITY])


def undeclared_stage_capability(m):
    m["compiled"]["stage_evaluators"]["required_runtime_capabilities"].remove(cm.NATIVE_CAPABILITY)


def fft_diagnostic_payload(m):
    """A symmetric-group FFT diagnostic payload beside a payload-only
    contraction over the coherent groups (one per root), declared as the
    content uses it."""
    stage = m["runtime_schema"]["amplitude_stage"]
    m["color_contraction_payload"] = {"path": "color/contraction.qelclr"}
    stage["color_contraction"] = {
        "supported": True, "reason": None, "group_count": len(stage["roots"]), "includes_color_factor": True, "entries": [],
        "repeated_block": None}
    m["required_runtime_capabilities"] = sorted(m["required_runtime_capabilities"] +
                                                ["corvesta.color-contraction.symmetric-group-fft.v1"])


@pytest.mark.parametrize("edit,error,message", [
    # The diagnostic's physics preconditions come before its payload is read.
    pytest.param(fft_diagnostic_payload, "CompatibilityError",
                 "compiled symmetric-group FFT diagnostic requires generation-time selected helicity coverage",
                 id="fft-diagnostic-on-complete-helicities"),
    pytest.param(escaping_source, "ArtifactError", 'evaluator-state path "../../outside.c" is not a confined relative path',
                 id="escaping-evaluator-file"),
    pytest.param(undeclared_source, "ArtifactError",
                 'evaluator reference "processes/ee_mumu/kernels/missing.c" is not a declared loose or packed '
                 'evaluator payload', id="undeclared-evaluator-file"),
    pytest.param(unused_capability, "ArtifactError", "execution manifest capabilities", id="unused-capability"),
    pytest.param(undeclared_stage_capability, "ArtifactError", "stage evaluator set capabilities",
                 id="undeclared-stage-capability"),
    pytest.param(materialised_recurrence, "CompatibilityError",
                 "the compiled Direct-Arena of this build does not run a helicity materialisation outside the runtime "
                 "schema; regenerate the artifact without it", id="materialised-helicity-recurrence-outside-the-plan"),
    pytest.param(tampered_state, "ArtifactError",
                 "native compiled DirectApplication ee_mumu_photon_0 evaluator-state digest does not match payload",
                 id="evaluator-state-digest"),
    pytest.param(predating_contract, "CompatibilityError",
                 "this compiled f64 artifact predates compiled-plane-arena-v1", id="no-plane-arena-contract"),
])
def test_load_refusals(tmp_path, edit, error, message):
    root = cm.compiled_artifact(tmp_path / "art", edit=edit).write()
    with pytest.raises(getattr(c, error)) as raised:
        c.Runtime(str(root))
    assert str(raised.value).startswith(message)


def test_profile_returns_the_values_of_evaluate(runtime):
    momenta, _ = random_momenta(9, 33)
    values = np.asarray(runtime.evaluate(momenta))
    profile = runtime.profile(momenta, include_values=True)
    assert np.array_equal(np.asarray(profile["values"]), values)
    assert profile["wall_time_s"] > 0
    ids = [h["id"] for h in cm_physics_helicities()]
    selected = runtime.profile(momenta, helicities=ids[:8], include_values=True)
    assert np.array_equal(np.asarray(selected["values"]), np.asarray(runtime.evaluate(momenta, helicities=ids[:8])))


def test_helicity_by_point_groups_equal_each_point_alone(runtime):
    momenta, _ = random_momenta(6, 34)
    ids = [h["id"] for h in cm_physics_helicities()]
    choice = [3, 5, 3, 0, 9, 5]
    grouped = np.asarray(runtime.evaluate(momenta, helicity_by_point=choice))
    for p, k in enumerate(choice):
        alone = np.asarray(runtime.evaluate(momenta[p:p + 1], helicities=[ids[k]]))
        assert grouped[p] == alone[0], p


# Each refusal of `evaluate` comes from the first check it fails, in the
# order arguments are converted (per-point lists before the precision), then
# the precision before the momenta, then the facade's own order (momenta,
# exclusivity, availability, per-point lengths and ranges, the ids at the
# lane). A message of None is the binding framework's text, which only has
# to name the argument.
PRECISION = ("raw pyvorantel._corvesta supports only precision=16 for Symbolica-free direct TarnEx evaluation; "
             "precision=32 must be routed through the public Python Symbolica executor")
CHECK_ORDER = [
    pytest.param(dict(helicity_by_point=[1.5], precision="x"), TypeError, "helicity_by_point", id="per-point-type-first"),
    pytest.param(dict(helicity_by_point="01"), TypeError, "helicity_by_point", id="per-point-str"),
    pytest.param(dict(color_flow_by_point=[-1, 0], precision=32), OverflowError, "color_flow_by_point",
                 id="per-point-negative"),
    pytest.param(dict(points=3, legs=3, precision=32), c.CompatibilityError, PRECISION, id="precision-before-momenta"),
    pytest.param(dict(legs=3, helicities=["x"], helicity_by_point=[0]), ValueError,
                 "momenta array has shape (2, 3, 4), expected (points, 4, 4)", id="momenta-before-selections"),
    pytest.param(dict(helicities=["x"], helicity_by_point=[0]), c.SelectorError,
                 "helicities and helicity_by_point are mutually exclusive", id="helicity-exclusive"),
    pytest.param(dict(helicity_by_point=[0], color_flow_by_point=[0, 0]), c.SelectorError,
                 "LC color-flow selection is unavailable for NLC/full artifacts; their resolved color axis is contracted",
                 id="colour-availability-before-lengths"),
    pytest.param(dict(helicity_by_point=[0]), c.SelectorError,
                 "helicity_by_point contains 1 entries, expected one selector for each of 2 points", id="per-point-length"),
    pytest.param(dict(helicity_by_point=[0, 16]), c.SelectorError,
                 "helicity_by_point[1]=16 is out of range; the artifact exposes 16 selectors on this axis",
                 id="per-point-range"),
    pytest.param(dict(helicities=[]), c.SelectorError, "resolved helicity selection must not be empty", id="empty-ids"),
    pytest.param(dict(helicities=["hx"]), c.SelectorError, 'unknown resolved helicity id "hx"', id="unknown-id"),
]


@pytest.mark.parametrize("arguments,error,message", CHECK_ORDER)
def test_evaluate_refuses_with_the_first_failing_check(runtime, arguments, error, message):
    arguments = dict(arguments)
    momenta, _ = random_momenta(arguments.pop("points", 2), 35)
    momenta = momenta[:, :arguments.pop("legs", 4)]
    with pytest.raises(error) as caught:
        runtime.evaluate(momenta, **arguments)
    if error in (TypeError, OverflowError):
        assert message in str(caught.value)
    else:
        assert str(caught.value) == message


G = 1.2177


@pytest.fixture(scope="module")
def gluons(tmp_path_factory):
    root = cm.compiled_artifact(tmp_path_factory.mktemp("gluons") / "art", process="gg_gg").write()
    return c.Runtime(str(root))


def gluon_invariants(momenta):
    """s_ij of every pair, all momenta outgoing (the two incoming negated)."""
    out = momenta.copy()
    out[:, :2] *= -1

    def s(i, j):
        q = out[:, i] + out[:, j]
        return q[:, 0] ** 2 - np.sum(q[:, 1:] ** 2, axis=1)

    return s


def test_gluon_scattering_and_each_colour_flow(gluons):
    momenta, cos = random_momenta(200, 35, sqrt_s=1000.0)
    momenta[0, 2:] = [[500.0, 500.0, 0.0, 0.0], [500.0, -500.0, 0.0, 0.0]]  # the first point at 90 degrees
    cos[0] = 0.0
    s_, t, u = 1000.0 ** 2, -1000.0 ** 2 * (1 - cos) / 2, -1000.0 ** 2 * (1 + cos) / 2
    values = np.asarray(gluons.evaluate(momenta))
    expected = 4.5 * G ** 4 * (3 - t * u / s_ ** 2 - s_ * u / t ** 2 - s_ * t / u ** 2)
    assert values == pytest.approx(expected, rel=1e-12)
    assert values[0] == pytest.approx(30.375 * G ** 4, rel=1e-12)
    # One flow: 72/256 g^4 sum over the MHV pairs of s_ij^4 / (s_ab s_bc s_c4 s_4a)
    # for the ordering (a, b, c, 4).
    s = gluon_invariants(momenta)
    numerator = sum(s(i, j) ** 4 for i in range(4) for j in range(i + 1, 4))
    flows = cm.gg_gg_physics()["color_components"]
    total = np.zeros(len(momenta))
    for flow in flows:
        w = [leg - 1 for leg in flow["word"]]
        chain = s(w[0], w[1]) * s(w[1], w[2]) * s(w[2], w[3]) * s(w[3], w[0])
        share = np.asarray(gluons.evaluate(momenta, color_flows=[flow["id"]]))
        assert share == pytest.approx(72 / 256 * G ** 4 * numerator / chain, rel=1e-11), flow["id"]
        total += share
    assert total == pytest.approx(values, rel=1e-13)


@pytest.fixture(scope="module")
def jit_runtime(tmp_path_factory):
    root = cm.compiled_artifact(tmp_path_factory.mktemp("jit") / "art", jit_roots=True).write()
    return c.Runtime(str(root))


def test_jit_plane_leaves_give_the_native_values(runtime, jit_runtime):
    momenta, cos = random_momenta(1000, 41)
    native = np.asarray(runtime.evaluate(momenta))
    values = np.asarray(jit_runtime.evaluate(momenta))
    assert np.max(np.abs(values - E4 * (1 + cos ** 2))) < 1e-12
    assert values == pytest.approx(native, rel=1e-13, abs=0)
    for n in (1, 7, 8, 9):
        assert np.array_equal(np.asarray(jit_runtime.evaluate(momenta[:n])), values[:n]), n


def test_profile_reports_the_arena_counters_and_metadata_its_capacities(tmp_path):
    root = cm.compiled_artifact(tmp_path / "art").write()
    runtime = c.Runtime(str(root))
    import json
    metadata = json.loads(runtime.metadata_json())
    # One point per tile; the source working set is the momentum planes, the
    # 32 source components (re, im) and the shared zero plane.
    plan = json.loads((root / "processes/ee_mumu/execution.json").read_text())["runtime_schema"]
    momentum = plan["parameter_layout"]["momentum_parameter_count"]
    assert metadata["compiled_direct_minimum_effective_tile_capacity"] == 1
    assert metadata["compiled_direct_maximum_source_scalar_values_per_point"] == momentum + 2 * 32 + 1
    assert metadata["compiled_direct_maximum_reduction_scalar_values_per_point"] == 0
    momenta, _ = random_momenta(5, 36)
    profile = runtime.profile(momenta, include_values=True)
    assert np.array_equal(np.asarray(profile["values"]), np.asarray(runtime.evaluate(momenta)))
    # 4 photon, 8 muon and 16 root leaves per point, one point per tile.
    assert profile["compiled_direct_arena_call_count"] == 5 * 28
    assert profile["compiled_direct_arena_engine_count"] == 1
    assert profile["source_component_count"] == 5 * 32
    assert profile["model_parameter_component_count"] == 5 * 1
    # A profile exists only when the forbidden-traffic counters are zero
    # (they are not keys of it); the boundary counters it reports are zero.
    for key in ("input", "current_output", "amplitude_output"):
        assert profile[f"compiled_direct_arena_boundary_{key}_bytes"] == 0, key
    # The reduction is timed apart from the arena run, inside the wall time.
    assert 0 < profile["reduction_time_s"] < profile["wall_time_s"]


def lc_sector_coupling(m):
    """The coupling EE declared under the runtime name "runtime.lc_sector_id"."""
    m["runtime_schema"]["model_parameters"][0].update(runtime_name="runtime.lc_sector_id", complex_component="real")


def test_the_plain_route_clears_the_lc_sector_parameter_and_restores_it(tmp_path):
    import json
    runtime = c.Runtime(str(cm.compiled_artifact(tmp_path / "art", edit=lc_sector_coupling).write()))
    stored = json.loads(runtime._exact_runtime_state_json())["model_parameter_values"]
    momenta, cos = random_momenta(8, 37)
    # The kernels read the coupling at -1.0 on the plain route: e^4 = 1.
    assert np.asarray(runtime.evaluate(momenta)) == pytest.approx(1 + cos ** 2, rel=1e-13)
    assert json.loads(runtime._exact_runtime_state_json())["model_parameter_values"] == stored
    # A selection is not the plain route: the stored value.
    ids = [h["id"] for h in cm_physics_helicities()]
    selected = np.asarray(runtime.evaluate(momenta, helicities=ids[:15]))
    assert selected + np.asarray(runtime.evaluate(momenta, helicities=ids[15:])) == pytest.approx(
        E4 * (1 + cos ** 2), rel=1e-12)
    # A failing evaluation (a kernel refuses a non-finite input) restores it too.
    momenta[3, 0, 0] = np.nan
    with pytest.raises(c.EvaluationError, match="returned status 2"):
        runtime.evaluate(momenta)
    assert json.loads(runtime._exact_runtime_state_json())["model_parameter_values"] == stored


def gluon_reduction():
    return cm.gg_gg_physics()["reduction"]


def with_helicity_sum(factor, reduction):
    def edit(m):
        m["helicity_sum_execution"] = cm.nested_execution(m, reduction, factor)
        cm.declare_nested_capabilities(m)
    return edit


def with_color_selectors(factors):
    def edit(m):
        m["color_selector_executions"] = [
            {"materialized_sector_id": sector, "execution": cm.nested_execution(m, gluon_reduction(), factor)}
            for sector, factor in factors.items()]
        cm.declare_nested_capabilities(m)
    return edit


def test_the_helicity_sum_execution_answers_unless_a_helicity_is_selected_on_lc_physics(tmp_path, gluons):
    art = cm.compiled_artifact(tmp_path / "art", process="gg_gg", edit=with_helicity_sum(2.0, gluon_reduction()))
    nested = c.Runtime(str(art.write()))
    momenta, _ = random_momenta(12, 42, sqrt_s=1000.0)
    plain = np.asarray(gluons.evaluate(momenta))
    assert np.asarray(nested.evaluate(momenta)) == pytest.approx(2 * plain, rel=1e-15)
    flows = [f["id"] for f in cm.gg_gg_physics()["color_components"]]
    two = np.asarray(gluons.evaluate(momenta, color_flows=flows[:2]))
    assert np.asarray(nested.evaluate(momenta, color_flows=flows[:2])) == pytest.approx(2 * two, rel=1e-15)
    helicities = [h["id"] for h in cm.gg_gg_physics()["helicities"]][:5]
    assert np.array_equal(np.asarray(nested.evaluate(momenta, helicities=helicities)),
                          np.asarray(gluons.evaluate(momenta, helicities=helicities)))
    resolved = nested.evaluate_resolved(momenta)
    values = np.asarray(resolved["values"] if isinstance(resolved, dict) else resolved.values)
    assert values.reshape(12, -1).sum(axis=1) == pytest.approx(2 * plain, rel=1e-13)


def test_full_colour_physics_descends_into_the_helicity_sum_with_a_helicity_selection(tmp_path, runtime):
    from tests.support.artifact_builder import runtime_physics
    reduction = runtime_physics(cm.PROCESS_KEY, cm.PROCESS, color_accuracy="full")["reduction"]
    nested = c.Runtime(str(cm.compiled_artifact(tmp_path / "art", edit=with_helicity_sum(2.0, reduction)).write()))
    momenta, _ = random_momenta(6, 43)
    ids = [h["id"] for h in cm_physics_helicities()][:9]
    assert np.asarray(nested.evaluate(momenta, helicities=ids)) == pytest.approx(
        2 * np.asarray(runtime.evaluate(momenta, helicities=ids)), rel=1e-15)


def test_a_single_flow_runs_on_its_sectors_colour_selector_runtime(tmp_path, gluons):
    art = cm.compiled_artifact(tmp_path / "art", process="gg_gg", edit=with_color_selectors({0: 3.0, 2: 5.0}))
    selectors = c.Runtime(str(art.write()))
    momenta, _ = random_momenta(10, 44, sqrt_s=1000.0)
    flows = [f["id"] for f in cm.gg_gg_physics()["color_components"]]
    for k, factor in enumerate([3.0, 1.0, 5.0, 1.0, 1.0, 1.0]):
        share = np.asarray(gluons.evaluate(momenta, color_flows=[flows[k]]))
        assert np.asarray(selectors.evaluate(momenta, color_flows=[flows[k]])) == pytest.approx(
            factor * share, rel=1e-15), k
    # Two flows are no single sector: the primary runtime answers.
    assert np.array_equal(np.asarray(selectors.evaluate(momenta, color_flows=flows[:2])),
                          np.asarray(gluons.evaluate(momenta, color_flows=flows[:2])))
    assert np.array_equal(np.asarray(selectors.evaluate(momenta)), np.asarray(gluons.evaluate(momenta)))


def no_reduction_override(m):
    with_helicity_sum(1.0, None)(m)


def repeated_selector(m):
    with_color_selectors({1: 1.0})(m)
    m["color_selector_executions"] *= 2


@pytest.mark.parametrize("edit,message", [
    pytest.param(no_reduction_override, "compiled helicity-sum execution has no reduction override", id="no-override"),
    pytest.param(repeated_selector, "compiled color-selector executions contain duplicate materialized sector 1",
                 id="repeated-sector"),
])
def test_nested_execution_refusals(tmp_path, edit, message):
    root = cm.compiled_artifact(tmp_path / "art", process="gg_gg", edit=edit).write()
    with pytest.raises(c.ArtifactError, match=message):
        c.Runtime(str(root))


def test_colour_selector_tags_load_and_a_broken_tag_is_refused(tmp_path, gluons):
    tagged = c.Runtime(str(cm.compiled_artifact(tmp_path / "a", process="gg_gg", edit=cm.tag_color_selectors).write()))
    momenta, _ = random_momenta(5, 45, sqrt_s=1000.0)
    assert np.array_equal(np.asarray(tagged.evaluate(momenta)), np.asarray(gluons.evaluate(momenta)))

    def broken(m):
        cm.tag_color_selectors(m)
        m["compiled"]["stage_evaluators"]["stages"][0]["output_slots"][0]["color_selector_domain_ids"] = [4]

    with pytest.raises(c.ArtifactError, match="compiled color selector sector 0 stage 1 evaluator chunk .* is missing "
                                              r"compiled ancestors \[8\]"):
        c.Runtime(str(cm.compiled_artifact(tmp_path / "b", process="gg_gg", edit=broken).write()))


def test_a_direct_arena_runtime_groups_selector_points_by_the_simd_width(runtime):
    momenta, _ = random_momenta(9, 46)
    ids = [h["id"] for h in cm_physics_helicities()]
    profile = runtime.profile(momenta, helicity_by_point=[0, 3, 3, 5, 0, 3, 9, 9, 3])
    assert profile["selector_simd_lane_width"] in (2, 4, 8)
    grouped = np.asarray(runtime.evaluate(momenta, helicity_by_point=[0, 3, 3, 5, 0, 3, 9, 9, 3]))
    for p, k in enumerate([0, 3, 3, 5, 0, 3, 9, 9, 3]):
        assert grouped[p] == np.asarray(runtime.evaluate(momenta[p:p + 1], helicities=[ids[k]]))[0], p


def test_an_all_jit_artifact_follows_a_derived_coupling_through_its_broadcasts(tmp_path, runtime):
    root = cm.compiled_artifact(tmp_path / "art", jit_stages=True, edit=cm.with_derived_coupling).write()
    jit = c.Runtime(str(root))
    momenta, cos = random_momenta(200, 47)
    values = np.asarray(jit.evaluate(momenta))
    assert np.max(np.abs(values - E4 * (1 + cos ** 2))) < 1e-12
    assert values == pytest.approx(np.asarray(runtime.evaluate(momenta)), rel=1e-13, abs=0)
    # The photon and muon leaves read the coupling from their broadcast rows:
    # an update reaches them, and going back gives the first bits again.
    jit.set_model_parameters({"aEWM1": 132.507 / 2})
    assert np.asarray(jit.evaluate(momenta)) == pytest.approx(4 * values, rel=1e-13)
    jit.set_model_parameters({"aEWM1": 132.507})
    assert np.array_equal(np.asarray(jit.evaluate(momenta)), values)


def test_a_contraction_that_includes_the_colour_factor_counts_it_once(tmp_path, runtime):
    """Colour factor 3 beside a supported contraction that already includes
    it: the values are the plain artifact's, at load and after an update
    recomputes the normalisation."""
    included = c.Runtime(str(cm.compiled_artifact(tmp_path / "art", edit=cm.with_included_color_factor).write()))
    momenta, _ = random_momenta(16, 43)
    plain = np.asarray(runtime.evaluate(momenta))
    assert np.asarray(included.evaluate(momenta)) == pytest.approx(plain, rel=1e-15)
    included.set_model_parameters({"EE": cm.E_CHARGE})
    assert np.asarray(included.evaluate(momenta)) == pytest.approx(plain, rel=1e-15)


def massive_muon_momenta(mass, cosines, sqrt_s=91.2):
    """e+ e- along the beam, the mu- (leg 4) at each polar angle, on shell."""
    e = sqrt_s / 2
    p = math.sqrt(e * e - mass * mass)
    return np.array([[[e, 0, 0, e], [e, 0, 0, -e], [e, -p * math.sqrt(1 - c * c), 0, -p * c],
                      [e, p * math.sqrt(1 - c * c), 0, p * c]] for c in cosines])


def test_the_muon_wave_functions_follow_a_mass_update(tmp_path):
    """Massive muons: e^4 ((1 + 4m^2/s) + (1 - 4m^2/s) cos^2 theta) at the
    loaded mass, and a runtime loaded at another mass and updated to it gives
    the same bits."""
    def load(name, mass):
        return c.Runtime(str(cm.compiled_artifact(tmp_path / name, edit=lambda m: cm.with_massive_muons(m, mass)).write()))
    cosines = np.array([-0.5, 0.1, 0.7])
    momenta = massive_muon_momenta(5.0, cosines)
    heavy = np.asarray(load("heavy", 5.0).evaluate(momenta))
    r = 4 * 25.0 / 91.2 ** 2
    assert heavy == pytest.approx(E4 * ((1 + r) + (1 - r) * cosines ** 2), rel=1e-12)
    light = load("light", 1.0)
    light.set_model_parameters({"MMU": 5.0})
    assert np.array_equal(np.asarray(light.evaluate(momenta)), heavy)


@pytest.fixture(scope="module")
def full_colour(tmp_path_factory):
    """The one-helicity full-colour gluon artifacts: the colour sum through
    the symmetric-group FFT diagnostic and through the trace-basis matrix."""
    return {kind: c.Runtime(str(cm.compiled_artifact(tmp_path_factory.mktemp(kind) / "art", process="gg_gg",
                                                     full_color=kind).write()))
            for kind in ("fft", "matrix")}


def test_the_fft_diagnostic_equals_the_ordinary_colour_sum(full_colour, gluons):
    momenta, _ = random_momenta(200, 51, sqrt_s=1000.0)
    momenta[:, 2:, 3] *= 0.95  # keep off the forward direction
    momenta[:, 2:, 1:] /= np.linalg.norm(momenta[:, 2:, 1:], axis=2, keepdims=True) / 500.0
    fft = np.asarray(full_colour["fft"].evaluate(momenta))
    matrix = np.asarray(full_colour["matrix"].evaluate(momenta))
    assert np.all(fft > 0)
    assert fft == pytest.approx(matrix, rel=1e-13)
    # For four gluons the trace-basis colour sum is exactly N^2 (N^2 - 1)
    # times the sum of the squared orderings: the leading-colour artifact's
    # value for the same helicity.
    helicity = cm.gg_gg_full_color_physics()["helicities"][0]["id"]
    assert fft == pytest.approx(np.asarray(gluons.evaluate(momenta, helicities=[helicity])), rel=1e-13)
    # The diagnostic's tiles hold many points and its scratch; a batch split
    # changes only the colour library's lane grouping (a lone lane takes its
    # Gram form), never more than rounding.
    import json
    metadata = json.loads(full_colour["fft"].metadata_json())
    assert metadata["compiled_direct_minimum_effective_tile_capacity"] > 1
    assert metadata["compiled_direct_maximum_reduction_scalar_values_per_point"] > 0
    for n in (1, 31, 33, 97):
        assert np.asarray(full_colour["fft"].evaluate(momenta[:n])) == pytest.approx(fft[:n], rel=1e-14), n


def test_the_fft_diagnostic_refuses_selections_and_resolved_evaluation(full_colour):
    momenta, _ = random_momenta(3, 52, sqrt_s=1000.0)
    runtime = full_colour["fft"]
    helicity = cm.gg_gg_full_color_physics()["helicities"][0]["id"]
    unselected = "compiled symmetric-group FFT diagnostic does not support {}; use unselected f64 total evaluation"
    # A selection naming the whole axis is refused too.
    with pytest.raises(c.CompatibilityError) as raised:
        runtime.evaluate(momenta, helicities=[helicity])
    assert str(raised.value) == unselected.format("runtime selectors")
    with pytest.raises(c.CompatibilityError) as raised:
        runtime.evaluate_resolved(momenta)
    assert str(raised.value) == unselected.format("resolved evaluation")
    # The plain road still answers afterwards; its profile times the tiles' reductions.
    values = np.asarray(runtime.evaluate(momenta))
    assert np.all(values > 0)
    profile = runtime.profile(momenta, include_values=True)
    assert np.array_equal(np.asarray(profile["values"]), values)
    assert 0 < profile["reduction_time_s"] < profile["wall_time_s"]


def massless_2_to_3(n, seed, sqrt_s=1000.0):
    """Beams along +-z and three massless outgoing momenta of the centre of
    mass (isotropic directions, exponential energies, boosted and scaled to
    sqrt_s, as RAMBO does); legs 1-5 as the manifest orders them."""
    rng = np.random.default_rng(seed)
    points = []
    for _ in range(n):
        q = []
        for _ in range(3):
            cos, phi = rng.uniform(-1, 1), rng.uniform(0, 2 * math.pi)
            e = -math.log(rng.uniform() * rng.uniform())
            sin = math.sqrt(1 - cos * cos)
            q.append(e * np.array([1.0, sin * math.cos(phi), sin * math.sin(phi), cos]))
        total = sum(q)
        mass = math.sqrt(total[0] ** 2 - total[1:] @ total[1:])
        b, gamma, x = -total[1:] / mass, total[0] / mass, sqrt_s / mass
        a = 1 / (1 + gamma)
        legs = [np.array([sqrt_s / 2, 0, 0, sqrt_s / 2]), np.array([sqrt_s / 2, 0, 0, -sqrt_s / 2])]
        for v in q:
            bq = b @ v[1:]
            legs.append(x * np.concatenate([[gamma * v[0] + bq], v[1:] + b * v[0] + a * bq * b]))
        points.append(legs)
    return np.array(points)


def leading_colour_diagonal(m):
    """The five-gluon trace-basis colour sum replaced by its leading-colour
    diagonal N^3 (N^2 - 1) sum_sigma |A_sigma|^2, exact at five gluons."""
    contraction = m["runtime_schema"]["amplitude_stage"]["color_contraction"]
    contraction["entries"] = [dict(e, weight=[27.0 * 8.0, 0.0]) for e in contraction["entries"]
                              if e["left_group_id"] == e["right_group_id"]]


def test_the_fft_diagnostic_over_s4_equals_the_five_gluon_colour_sum(tmp_path):
    runtimes = {kind: c.Runtime(str(cm.compiled_artifact(tmp_path / kind, process="gg_ggg", full_color=kind).write()))
                for kind in ("fft", "matrix")}
    diagonal = c.Runtime(str(cm.compiled_artifact(tmp_path / "diagonal", process="gg_ggg", full_color="matrix",
                                                  edit=leading_colour_diagonal).write()))
    momenta = massless_2_to_3(60, 53)
    fft = np.asarray(runtimes["fft"].evaluate(momenta))
    assert np.all(fft > 0)
    assert fft == pytest.approx(np.asarray(runtimes["matrix"].evaluate(momenta)), rel=1e-13)
    assert fft == pytest.approx(np.asarray(diagonal.evaluate(momenta)), rel=1e-13)
