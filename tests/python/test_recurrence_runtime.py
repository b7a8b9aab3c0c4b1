"""`Runtime(artifact)` on recurrence artifacts of the test-side generator:
g g -> g g and g g -> g g g lowered by `_lower_recurrence_direct_v2`,
written as whole artifacts (tests/support/recurrence/artifact.py), loaded
and evaluated through the public class on the recurrence lane (topology
replay of leading-colour flows on the engine's built-in kernels).

References are independent of the engine: the textbook g g -> g g
cross section, Parke-Taylor magnitudes of every colour ordering and
helicity (berends_giele.py), and Lorentz invariance."""

import itertools
import json
import os
import subprocess
from pathlib import Path

import numpy as np
import pytest

from tests.python.test_eager_runtime import lorentz_transform
from tests.support.probe_io import write_new
from tests.support.recurrence import artifact, processes
from tests.support.recurrence import berends_giele as bg

c = pytest.importorskip("pyvorantel._corvesta")

# The strong coupling: prepared parameter 0 ("p0") of the QCD model scales
# every vertex of the built-in gluon kernels.
G = 1.2177
GLUONS = {"gg_gg": 4, "gg_ggg": 5}


@pytest.fixture(scope="module")
def built(tmp_path_factory):
    out = {}
    for name, n in GLUONS.items():
        lowered = artifact.lowered_artifact(tmp_path_factory.mktemp(name), processes.gluons(n), "qcd",
                                            parameters={0: G})
        out[name] = (lowered, lowered.builder.write())
    return out


@pytest.fixture(scope="module")
def runtimes(built):
    return {name: c.Runtime(str(root)) for name, (_, root) in built.items()}


def points(n, count, seed):
    """Physical momenta (incoming beams with positive energy), balanced to
    rounding, with every invariant |s_ij| at least s / 100 so that no single
    amplitude is dominated by a near-collinear pair."""
    rng = np.random.default_rng(seed)
    out = []
    while len(out) < count:
        k = bg.balanced_point(1000.0, n - 2, rng)
        s = bg.invariant(k, 0, 1)
        if min(abs(bg.invariant(k, i, j)) for i, j in itertools.combinations(range(n), 2)) < s / 100:
            continue
        out.append([-k[0], -k[1]] + k[2:])
    return np.array(out)


def outgoing(point):
    return [-point[0], -point[1]] + list(point[2:])


def gg_gg_reference(p):
    k = outgoing(p)
    return bg.gg_gg_averaged(bg.invariant(k, 0, 1), bg.invariant(k, 0, 2), bg.invariant(k, 0, 3), G)


def color_factor(n):
    return 3 ** (n - 2) * 8


def lc_sum(p, n, helicity=None):
    """The LC sum over orderings and helicities of G^(2(n-2)) |PT|^2 with the
    colour factor over the average 256, for every point of `p` at once (the
    references take a leading axis of points: a loop over points in Python
    took 15 s for 200 points of g g -> g g g); the runtime names an incoming
    gluon by its physical helicity, the opposite of its outgoing one."""
    p = np.asarray(p, dtype=float)
    k = [-p[:, 0], -p[:, 1]] + [p[:, i] for i in range(2, n)]
    total = np.zeros(len(p))
    for physical in (bg.helicity_configurations(n) if helicity is None else [helicity]):
        out = tuple(-h if leg < 2 else h for leg, h in enumerate(physical))
        for sector in processes.gluons(n).sectors:
            word = [k[i] for i in sector.word]
            magnitude = bg.parke_taylor_magnitude(word, [out[i] for i in sector.word])
            total = total + (0.0 if magnitude is None else magnitude) ** 2
    return G ** (2 * (n - 2)) * color_factor(n) * total / 256


def helicity_id(values):
    return "h" + "".join("p" if v > 0 else "m" for v in values)


def mhv(values):
    """MHV or anti-MHV once the incoming legs' helicities are counted
    outgoing."""
    out = [-v if leg < 2 else v for leg, v in enumerate(values)]
    return sum(1 for v in out if v < 0) in (2, len(out) - 2)


def test_gg_gg_equals_the_textbook_cross_section(runtimes):
    p = points(4, 1000, 41)
    values = np.asarray(runtimes["gg_gg"].evaluate(p))
    reference = np.array([gg_gg_reference(q) for q in p])
    assert np.max(np.abs(values / reference - 1)) < 1e-12
    right_angle = np.array([[[7.0, 0, 0, 7.0], [7.0, 0, 0, -7.0], [7.0, 7.0, 0, 0], [7.0, -7.0, 0, 0]]])
    assert runtimes["gg_gg"].evaluate(right_angle)[0] == pytest.approx(30.375 * G ** 4, rel=1e-12)


def test_gg_ggg_equals_the_parke_taylor_leading_colour_sum(runtimes):
    p = points(5, 200, 42)
    values = np.asarray(runtimes["gg_ggg"].evaluate(p))
    reference = lc_sum(p, 5)
    assert np.max(np.abs(values / reference - 1)) < 1e-12


@pytest.mark.parametrize("name", sorted(GLUONS))
def test_values_are_lorentz_invariant(runtimes, name):
    p = points(GLUONS[name], 60, 43)
    values = np.asarray(runtimes[name].evaluate(p))
    for seed in range(3):
        moved = np.einsum("ij,plj->pli", lorentz_transform(seed), p)
        assert np.max(np.abs(np.asarray(runtimes[name].evaluate(moved)) / values - 1)) < 1e-12, seed


@pytest.mark.parametrize("name", sorted(GLUONS))
def test_resolved_values_sum_to_the_totals_and_only_mhv_survives(runtimes, name):
    """Every (helicity, flow) value equals its own Parke-Taylor term; the
    values sum to the totals; for n <= 5 only MHV and anti-MHV helicities
    are non-zero (to 1e-12 of the largest value of the point)."""
    n = GLUONS[name]
    runtime = runtimes[name]
    p = points(n, 70, 44)  # more than one tile of 64 points
    resolved = runtime.evaluate_resolved(p)
    values = np.asarray(resolved.values)
    flows = len(processes.gluons(n).sectors)
    assert values.shape == (70, 2 ** n, flows)
    assert resolved.color_ids == ["f" + "_".join(str(i + 1) for i in s.word) for s in processes.gluons(n).sectors]
    totals = np.asarray(runtime.evaluate(p))
    assert np.max(np.abs(values.sum(axis=(1, 2)) / totals - 1)) < 1e-12
    assert np.max(np.abs(np.asarray(resolved.total()) / totals - 1)) < 1e-12
    largest = values.reshape(70, -1).max(axis=1)
    for h, hels in enumerate(bg.helicity_configurations(n)):
        assert resolved.helicity_ids[h] == helicity_id(hels)
        column = values[:, h, :].sum(axis=1)
        if not mhv(hels):
            assert np.all(np.abs(column) <= 1e-12 * largest), hels
        elif h % 5 == 0:  # a spread of configurations against their own reference
            reference = lc_sum(p, n, hels)
            assert np.max(np.abs(column / reference - 1)) < 1e-11, hels


@pytest.mark.parametrize("name", sorted(GLUONS))
def test_selections_reproduce_the_total(runtimes, name):
    """Single colour flows sum to the total; the MHV and anti-MHV helicities
    alone reproduce it; a helicity and flow selection equals its resolved
    value; the facade refuses an empty helicity selection."""
    n = GLUONS[name]
    runtime = runtimes[name]
    p = points(n, 30, 45)
    total = np.asarray(runtime.evaluate(p))
    flows = ["f" + "_".join(str(i + 1) for i in s.word) for s in processes.gluons(n).sectors]
    single = [np.asarray(runtime.evaluate(p, color_flows=[f])) for f in flows]
    assert all(np.all(s > 0) for s in single)
    assert np.max(np.abs(sum(single) / total - 1)) < 1e-12
    surviving = [helicity_id(h) for h in bg.helicity_configurations(n) if mhv(h)]
    assert np.max(np.abs(np.asarray(runtime.evaluate(p, helicities=surviving)) / total - 1)) < 1e-12
    resolved = runtime.evaluate_resolved(p)
    for hid, flow in ((surviving[0], flows[-1]), (surviving[-1], flows[0])):
        got = np.asarray(runtime.evaluate(p, helicities=[hid], color_flows=[flow]))
        want = np.asarray(resolved.values)[:, resolved.helicity_ids.index(hid), resolved.color_ids.index(flow)]
        assert np.max(np.abs(got - want)) <= 1e-13 * np.max(np.abs(want))
    with pytest.raises(c.SelectorError, match="resolved helicity selection must not be empty"):
        runtime.evaluate(p, helicities=[])
    sub = runtime.evaluate_resolved(p, helicities=surviving[:2], color_flows=flows[:1])
    assert np.asarray(sub.values).shape == (30, 2, 1)
    assert sub.helicity_ids == sorted(surviving[:2]) and sub.color_ids == flows[:1]


def test_per_point_selections_pick_their_resolved_values(runtimes):
    """helicity_by_point and color_flow_by_point pick, point by point, the
    resolved value summed over the other axis; clear() drops the memoised
    programs and changes no value."""
    runtime = runtimes["gg_gg"]
    p = points(4, 6, 53)
    resolved = runtime.evaluate_resolved(p)
    values = np.asarray(resolved.values)
    by_helicity = np.array([3, 5, 6, 9, 10, 12], dtype=np.uint32)
    got = np.asarray(runtime.evaluate(p, helicity_by_point=by_helicity))
    assert np.max(np.abs(got / values.sum(axis=2)[np.arange(6), by_helicity] - 1)) < 1e-12
    by_flow = np.arange(6, dtype=np.uint32)
    got = np.asarray(runtime.evaluate(p, color_flow_by_point=by_flow))
    assert np.max(np.abs(got / values.sum(axis=1)[np.arange(6), by_flow] - 1)) < 1e-12
    runtime.evaluate(p, helicities=["hmmpp"])
    runtime.clear()
    assert np.array_equal(np.asarray(runtime.evaluate_resolved(p).values), values)


def test_profile_reports_the_recurrence_work(runtimes):
    runtime = runtimes["gg_gg"]
    p = points(4, 70, 46)
    profile = runtime.profile(p, include_values=True)
    assert np.array_equal(np.asarray(profile["values"]), np.asarray(runtime.evaluate_resolved(p).total()))
    assert profile["recurrence_schedule_execution_count"] == 2 * 6  # two tiles per flow
    # Each flow replays its representative's 16 helicity destinations over
    # 70 points of four legs.
    assert profile["recurrence_replay_output_value_count"] == 6 * 70 * 16
    assert profile["recurrence_momentum_scalar_value_count"] == 6 * 70 * 4 * 4
    assert profile["recurrence_contribution_row_count"] > 0 and profile["recurrence_contribution_call_count"] > 0
    assert profile["recurrence_momentum_fill_time_s"] > 0
    assert profile["recurrence_schedule_time_s"] <= profile["wall_time_s"]
    selected = runtime.profile(p, helicities=["hmmpp"], include_values=True)
    assert np.max(np.abs(np.asarray(selected["values"]) - np.asarray(runtime.evaluate(p, helicities=["hmmpp"])))) \
        <= 1e-13 * np.max(np.asarray(selected["values"]))


def test_runtime_metadata_names_the_lane(runtimes):
    meta = json.loads(runtimes["gg_gg"].metadata_json())
    assert meta["execution_mode"] == "recurrence"
    assert meta["prepared_backend"] == "cpp"
    assert meta["eager_effective_point_tile_size"] == 64


@pytest.mark.parametrize("name", sorted(GLUONS))
def test_a_coupling_update_rescales_and_a_failing_update_changes_nothing(built, name):
    """g -> 2g multiplies every value by 2^(2(n-2)); an update that fails
    (one name not declared) leaves values and parameters as they were."""
    n = GLUONS[name]
    runtime = c.Runtime(str(built[name][1]))
    p = points(n, 20, 47)
    before = np.asarray(runtime.evaluate(p))
    runtime.set_model_parameter("p0", 2 * G)
    assert np.max(np.abs(np.asarray(runtime.evaluate(p)) / before / 2 ** (2 * (n - 2)) - 1)) < 1e-12
    runtime.set_model_parameter("p0", G)
    with pytest.raises(c.ModelParameterError):
        runtime.set_model_parameters({"p0": 3 * G, "not_a_parameter": 1.0})
    assert np.array_equal(np.asarray(runtime.evaluate(p)), before)
    loaded = c.Runtime(str(built[name][1]), model_parameters={"p0": 2 * G})
    assert np.max(np.abs(np.asarray(loaded.evaluate(p)) / before / 2 ** (2 * (n - 2)) - 1)) < 1e-12


def test_a_plan_beyond_the_generators_decoding_limit_is_refused_before_its_decode(tmp_path):
    """The generator decodes a plan into Python rows, some twenty times its
    bytes: a plan above its limit (g g -> 6 g's shared currents, over a
    gigabyte, at the default) fails at once instead of taking the memory."""
    with pytest.raises(ValueError, match=r"^the plan of \S+ holds \d+ bytes, beyond the 1000 this generator "
                                         r"decodes into Python rows"):
        artifact.lowered_artifact(tmp_path, processes.gluons(4), "qcd", layout="supported-sectors",
                                  plan_byte_limit=1000)


def test_a_failing_call_returns_nothing_and_the_runtime_stays_usable(runtimes):
    runtime = runtimes["gg_gg"]
    p = points(4, 10, 48)
    before = np.asarray(runtime.evaluate(p))
    with pytest.raises(c.SelectorError, match="unknown resolved helicity id hxxxx"):
        runtime.evaluate(p, helicities=["hmmpp", "hxxxx"])
    with pytest.raises(c.CompatibilityError, match="precision=32"):
        runtime.evaluate(p, precision=32)
    assert np.array_equal(np.asarray(runtime.evaluate(p)), before)


def test_an_alias_with_swapped_beams_reads_its_own_leg_order(tmp_path):
    """A process alias listing the beams the other way round: its runtime
    takes the momenta in the alias's order and gives the representative's
    values."""
    lowered = artifact.lowered_artifact(tmp_path / "art", processes.gluons(4), "qcd", parameters={0: G})
    lowered.builder.add_alias("gg_2g", "gg_2g_swapped", "g g > g g", [1, 0, 2, 3])
    root = lowered.builder.write()
    p = points(4, 40, 54)
    base = np.asarray(c.Runtime(str(root)).evaluate(p))
    alias = c.Runtime(str(root), process="gg_2g_swapped")
    assert np.max(np.abs(np.asarray(alias.evaluate(p[:, [1, 0, 2, 3]])) / base - 1)) < 1e-12


# ---- e+ e- -> mu+ mu- through its prepared native kernels ---------------------------

E = 0.31  # the QED charge, prepared parameter 1 ("p1") of the "qed-flavours" model


@pytest.fixture(scope="module")
def ee_mumu(tmp_path_factory):
    """The s-channel process of the flavoured QED model: Dirac sources, the
    f f~ -> photon vertices and the photon propagator as prepared calls of a
    library compiled by the generator, the spinor-line closure built in."""
    lowered = artifact.lowered_artifact(tmp_path_factory.mktemp("ee_mumu"), processes.ee_mumu_flavours(),
                                        "qed-flavours", parameters={1: E}, prepared=True)
    return c.Runtime(str(lowered.builder.write()))


def lepton_points(count, seed):
    return bg.physical_points(np.random.default_rng(seed), 500.0, 2, count)


def cos_theta(p):
    """Between the incoming electron (slot 1) and the outgoing muon (slot 3)."""
    return np.sum(p[:, 1, 1:] * p[:, 3, 1:], axis=1) / (p[:, 1, 0] * p[:, 3, 0])


def test_ee_mumu_equals_e4_one_plus_cos2_and_four_helicities_survive(ee_mumu):
    p = lepton_points(1000, 51)
    values = np.asarray(ee_mumu.evaluate(p))
    assert np.max(np.abs(values / bg.ee_mumu_averaged(cos_theta(p), E) - 1)) < 1e-12
    resolved = ee_mumu.evaluate_resolved(p[:50])
    v = np.asarray(resolved.values)
    assert v.shape == (50, 16, 1)
    assert np.max(np.abs(v.sum(axis=(1, 2)) / values[:50] - 1)) < 1e-12
    largest = v.max()
    alive = [h for h, column in zip(resolved.helicity_ids, v.sum(axis=2).T) if np.any(column > 1e-13 * largest)]
    # The massless vector coupling joins opposite helicities within each pair.
    assert alive == ["hmpmp", "hmppm", "hpmmp", "hpmpm"]
    assert np.max(np.abs(np.asarray(ee_mumu.evaluate(p[:50], helicities=alive)) / values[:50] - 1)) < 1e-12
    for seed in range(2):
        moved = np.einsum("ij,plj->pli", lorentz_transform(seed), p[:50])
        assert np.max(np.abs(np.asarray(ee_mumu.evaluate(moved)) / values[:50] - 1)) < 1e-12, seed


def test_ee_mumu_charge_update_scales_by_e4(ee_mumu):
    p = lepton_points(20, 52)
    before = np.asarray(ee_mumu.evaluate(p))
    ee_mumu.set_model_parameter("p1", 2 * E)
    try:
        assert np.max(np.abs(np.asarray(ee_mumu.evaluate(p)) / before / 16 - 1)) < 1e-12
    finally:
        ee_mumu.set_model_parameter("p1", E)


def test_a_fermion_source_of_helicity_zero_is_refused(tmp_path):
    """A lepton source template (and the SourceIR state it names) edited to
    helicity 0: within the manifest's range, but no Dirac source has it. It
    used to load and give silently wrong values."""
    lowered = artifact.lowered_artifact(tmp_path / "art", processes.ee_mumu_flavours(), "qed-flavours",
                                        parameters={1: E}, prepared=True)
    template = lowered.manifest["runtime_metadata"]["source_templates"][0]
    state = next(s for s in template["source_ir"]["states"] if s["helicity"] == template["helicity"])
    template["helicity"] = state["helicity"] = 0
    lowered.builder.write_executions()
    with pytest.raises(ValueError, match="^direct recurrence fermion source helicity must be -1 or \\+1$"):
        c.Runtime(str(lowered.builder.write()))


# ---- refusals at load ---------------------------------------------------------------


def _flip_container_byte(lowered, root):
    (path,) = Path(root).glob("recurrence/schedules/*/recurrence-runtime.qelbin")
    data = bytearray(path.read_bytes())
    data[len(data) // 2] ^= 0x01
    path.write_bytes(bytes(data))


def _edit_binding(lowered, root):
    (path,) = Path(root).glob("processes/*/recurrence-binding.bin")
    data = bytearray(path.read_bytes())
    data[-1] ^= 0xFF
    path.write_bytes(bytes(data))


def _edit_binding_and_redeclare(lowered, root):
    """A binding whose executor domain is edited and then declared again with
    its new digest: only the binding's own checks can refuse it."""
    lowered.binding["executor_domain"] += 1
    artifact.rebind(lowered)
    lowered.builder.write()


def _reorder_capabilities(lowered, root):
    caps = list(reversed(lowered.manifest["required_runtime_capabilities"]))
    assert len(caps) > 1
    lowered.manifest["required_runtime_capabilities"] = caps
    lowered.manifest["plan"]["required_runtime_capabilities"] = caps
    lowered.builder.write_executions()
    lowered.builder.write()


REFUSALS = [
    pytest.param(_flip_container_byte, "ArtifactError", "recurrence-runtime.qelbin\" sha256 mismatch",
                 id="container-byte-flip"),
    pytest.param(_edit_binding, "ArtifactError", "recurrence-binding.bin\" sha256 mismatch", id="binding-byte-edit"),
    pytest.param(_edit_binding_and_redeclare, "ArtifactError",
                 "recurrence executor catalog domain disagrees with its process remap", id="binding-edited-and-declared"),
    pytest.param(_reorder_capabilities, "CompatibilityError", "recurrence execution manifest must require exactly",
                 id="capabilities-out-of-order"),
]


@pytest.mark.parametrize("edit,error,message", REFUSALS)
def test_a_damaged_artifact_is_refused_with_its_exception(tmp_path, edit, error, message):
    lowered = artifact.lowered_artifact(tmp_path / "art", processes.gluons(4), "qcd", parameters={0: G})
    root = lowered.builder.write()
    edit(lowered, root)
    with pytest.raises(getattr(c, error)) as caught:
        c.Runtime(str(root))
    assert message in str(caught.value)


@pytest.mark.parametrize("mib,refused", [(16384, False), (16385, True), (2**32 - 1, True)])
def test_a_workspace_above_16_gib_is_refused_when_the_runtime_loads(tmp_path, mib, refused):
    """A plan states its workspace in MiB as a u32 (up to 4 PiB, which an
    overcommitting allocator might even grant): above 16 GiB the load fails
    with an ArtifactError before anything is sized from it; 16 GiB itself
    is a budget, not an allocation, so the small plan loads and runs."""
    lowered = artifact.lowered_artifact(tmp_path / "art", processes.gluons(4), "qcd", parameters={0: G},
                                        options={"workspace_mib": mib})
    root = lowered.builder.write()
    if not refused:
        p = points(4, 3, 9)
        np.testing.assert_allclose(c.Runtime(str(root)).evaluate(p), [gg_gg_reference(x) for x in p], rtol=1e-12)
        return
    with pytest.raises(c.ArtifactError) as caught:
        c.Runtime(str(root))
    assert f"direct recurrence workspace of {mib} MiB exceeds the limit of 16384 MiB" in str(caught.value)


# ---- the lane through its probe --------------------------------------------------------

_BUILD = os.environ.get("CORVESTA_BUILD_DIR")
LANE_PROBE = Path(_BUILD, "tests", "core", "engine", "recurrence_lane", "recurrence_lane_probe") if _BUILD else None
needs_probe = pytest.mark.skipif(LANE_PROBE is None or not LANE_PROBE.exists(), reason="recurrence_lane_probe not built")


def lane_probe(*args):
    done = subprocess.run([str(LANE_PROBE), *map(str, args)], capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr
    result = json.loads(done.stdout)
    assert result["ok"], result
    return result


def momenta_file(folder, p):
    return write_new(Path(folder) / "momenta.bin", np.ascontiguousarray(p).astype("<f8").tobytes())


@needs_probe
def test_a_call_failing_after_some_flows_leaves_the_callers_buffer_alone(built, tmp_path):
    """The last colour flow's replay target is made unreachable, so the call
    fails after five flows of two tiles each have been summed: the caller's
    buffer keeps its contents, the resolved call returns nothing, and the
    lane, restored, gives its values of before bit for bit."""
    got = lane_probe("partial", built["gg_gg"][1], momenta_file(tmp_path, points(4, 100, 49)), 100)
    assert got["failed"] and got["message"] == "recurrence replay selector is outside the public color axis"
    assert got["untouched"] and got["resolved_failed"] and got["recovered"]


@needs_probe
def test_the_replay_destination_cache_stays_within_its_bound(built, tmp_path):
    """Every single-helicity selection of g g -> g g, twice: a cache bounded
    at 4 entries per map never holds more and gives the values of the
    default cache bit for bit; the default one keeps one entry per
    (selection, flow) seen."""
    got = lane_probe("cache", built["gg_gg"][1], momenta_file(tmp_path, points(4, 10, 50)), 10, 4)
    assert got["selections"] == 4 and got["programs"] == 4 and got["equal"]
    assert got["default_selections"] == 16 * 6 and got["default_programs"] > 4


@needs_probe
def test_the_running_profile_counters_saturate(built, tmp_path):
    """Counters one below u64::MAX and durations at their largest second,
    then a profiled call of 70 points (six flows of two tiles): every
    counter and duration stays at its largest value instead of wrapping to
    a small one that the next profile would read as no work."""
    got = lane_probe("saturate", built["gg_gg"][1], momenta_file(tmp_path, points(4, 70, 55)), 70)
    top = str(2 ** 64 - 1)
    assert got["counters"] == [top] * 6
    assert got["schedule"][0] == top
    assert got["contribution_kernels"] == [top, 999_999_999]


def _momentum_road_case(name, folder):
    """(artifact root, physical momenta) of one lane road: LC replay, the
    all-flow union, full colour through the direct and the symmetric-group
    reducers, replayed, with a persisted-helicity companion (its one-helicity
    road), and g g -> t tbar at full colour."""
    if name == "ttbar":
        ids = artifact.prepared_parameter_ids("qcd-top")
        lowered = artifact.lowered_artifact(folder, processes.gg_ttbar(0), "qcd-top", prepared=True,
                                            parameters={ids["param:G"]: 1.2, ids["param:MT"]: 173.0,
                                                        ids["param:aS"]: 0.118}, color="full")
        return lowered.builder.write(), bg.gg_ttbar_points(173.0, 150, 83)[1]
    options = {"lc": {}, "union": {"layout": "union"}, "full-direct": {"color": "full"},
               "full-symmetric-group": {"color": "full", "reducer": "symmetric-group"},
               "full-replay": {"color": "full", "replay": True},
               "full-companion": {"color": "full", "companion": True}}[name]
    lowered = artifact.lowered_artifact(folder, processes.gluons(4), "qcd", parameters={0: G}, **options)
    return lowered.builder.write(), points(4, 150, 83)


@needs_probe
@pytest.mark.parametrize("name", ["lc", "union", "full-direct", "full-symmetric-group", "full-replay", "full-companion",
                                  "ttbar"])
def test_a_batch_read_in_place_gives_the_staged_values_bit_for_bit(tmp_path, name):
    """A plain flat batch is read in place, one under a crossing is staged
    into the lane's buffer: the same 150 points (several tiles and a partial
    one) under an identity crossing, with no selection and with one
    helicity, give the same bits. Only the crossed calls stage (the buffer
    grows from its prepared single point to the largest tile), and the
    values are not all zero."""
    root, p = _momentum_road_case(name, tmp_path / "a")
    got = lane_probe("momentum-roads", root, momenta_file(tmp_path, p), len(p))
    assert got["equal"] == [True, True]
    assert got["largest"][0] > 0.0
    legs = got["legs"]
    assert got["prepared"] == got["after_plain"] == 4 * legs
    assert got["after_crossed"] == min(got["tile"], len(p)) * 4 * legs


PREPARATION_REFUSALS = {
    "none": ("ok", ""),
    "short-defaults": ("Integrity", "recurrence prepared defaults have length 1, expected 2"),
    "projection-part-2": ("Artifact", "recurrence parameter projection is outside the prepared layout"),
    "projection-past-layout": ("Artifact", "recurrence parameter projection is outside the prepared layout"),
    "short-helicity-mapping": ("Integrity", "recurrence resolved-helicity mapping does not cover the direct plan"),
    "no-public-flows": ("Integrity", "recurrence public color-flow mapping is empty"),
    "unknown-public-flow": ("InvalidArgument", "direct recurrence execution runtime: public flow 999 is not retained"),
    "color-contraction": ("Integrity", "LC recurrence unexpectedly carries a color-contraction payload"),
    "contribution-without-handle": ("Integrity", "referenced prepared non-source executor {} has no loaded handle"),
    "source-without-role": ("Integrity", "prepared executor role is absent"),
}


AXIS_REFUSALS = {
    "lc": {
        "short-flow-targets": ("Integrity", "recurrence selectors do not cover the public physics axes"),
        "short-flow-targets-resolved": ("Integrity", "recurrence selectors do not cover the public physics axes"),
        "flow-target-outside": ("Integrity", "recurrence replay selector is outside the public color axis"),
        "unknown-helicity": ("Selector", "unknown resolved helicity id no-such-helicity"),
    },
    "full": {
        "destination-past-the-helicities":
            ("Integrity", "contracted recurrence maps a destination outside the public helicity axis"),
        "unknown-helicity": ("Selector", "unknown resolved helicity id no-such-helicity"),
    },
}


@needs_probe
@pytest.mark.parametrize("color", ["lc", "full"])
def test_the_lane_refuses_a_public_axis_mapping_it_does_not_cover(built, tmp_path, color):
    """Single edits of a prepared lane's mapping onto the public axes, and an
    unknown helicity id, each refused with its own message."""
    if color == "lc":
        root = built["gg_gg"][1]
    else:
        root = artifact.lowered_artifact(tmp_path / "a", processes.gluons(4), "qcd", parameters={0: G},
                                         color="full").builder.write()
    got = lane_probe("axis-errors", root, momenta_file(tmp_path, points(4, 5, seed=61)), 5)["cases"]
    assert {name: (kind, message) for name, kind, message in got} == AXIS_REFUSALS[color]


@needs_probe
def test_the_lane_preparation_refuses_each_inconsistent_input(built):
    lowered, root = built["gg_gg"]
    groups = lowered.plan["tables"]["row_groups"]
    contribution = next(g["executor"] for g in groups if g["role"] == 1)
    got = {name: (kind, message) for name, kind, message in lane_probe("prepare-errors", root)["cases"]}
    expected = {name: (kind, message.format(contribution)) for name, (kind, message) in PREPARATION_REFUSALS.items()}
    assert got == expected
