"""`Runtime(artifact)` at full colour on the recurrence lane: gluon processes
lowered over all their colour sectors at once (strategy
"contracted-color-union"), their amplitudes contracted with the SU(3) colour
matrix of Gell-Mann traces written as a colour-contraction payload
("QELRCLR3") by the test-side generator, through the direct reducer
(repeated storage), the Walsh reducer (the same matrix factorised over
cosets of the Klein four-group of leg relabellings) and the symmetric-group
Fourier reducer (convolution kernels over S_(n-1)), with and without
topology replay (a replayed plan computes one representative sector per
replay partition and replays it onto the other flows before the
contraction).

References: the leading-colour artifact of the same process (the LC sum is
exact for n <= 5), the textbook g g -> g g result, and for six gluons the
independent Berends-Giele colour-ordered amplitudes contracted with the
Gell-Mann colour matrix in NumPy, in the trace basis and in the adjoint
basis of structure constants."""

import itertools
import json

import numpy as np
import pytest

from tests.python.test_recurrence_runtime import (G, gg_gg_reference, helicity_id, lane_probe, momenta_file,
                                                  needs_probe, outgoing, points)
from tests.support.recurrence import artifact, processes
from tests.support.recurrence import berends_giele as bg
from tests.support.recurrence import color_reference as cr

c = pytest.importorskip("pyvorantel._corvesta")

REDUCERS = ("direct", "symmetric-group")


def runtime_of(root, n, color="full", reducer="direct", replay=False):
    lowered = artifact.lowered_artifact(root, processes.gluons(n), "qcd", parameters={0: G}, color=color,
                                        reducer=reducer, replay=replay)
    return c.Runtime(str(lowered.builder.write()))


@pytest.fixture(scope="module")
def gluon_runtimes(tmp_path_factory):
    """(n, "lc"), (n, reducer) and, replayed, (n, reducer, "replay")."""
    out = {}
    for n in (4, 5):
        out[n, "lc"] = runtime_of(tmp_path_factory.mktemp(f"lc{n}"), n, color="lc")
        for reducer in REDUCERS:
            out[n, reducer] = runtime_of(tmp_path_factory.mktemp(f"{reducer}{n}"), n, reducer=reducer)
            out[n, reducer, "replay"] = runtime_of(tmp_path_factory.mktemp(f"{reducer}{n}r"), n, reducer=reducer,
                                                   replay=True)
    return out


@pytest.mark.parametrize("n", [4, 5], ids=["gg_gg", "gg_ggg"])
def test_full_colour_equals_leading_colour_and_the_reducers_agree(gluon_runtimes, n):
    momenta = points(n, 200 if n == 4 else 64, seed=70 + n)
    lc = np.asarray(gluon_runtimes[n, "lc"].evaluate(momenta))
    direct = np.asarray(gluon_runtimes[n, "direct"].evaluate(momenta))
    fourier = np.asarray(gluon_runtimes[n, "symmetric-group"].evaluate(momenta))
    assert np.all(direct > 0)
    np.testing.assert_allclose(direct, lc, rtol=1e-12)
    np.testing.assert_allclose(fourier, direct, rtol=1e-13)
    if n == 4:
        np.testing.assert_allclose(direct, [gg_gg_reference(p) for p in momenta], rtol=1e-12)


@pytest.mark.parametrize("replay", [False, True], ids=["plain", "replay"])
@pytest.mark.parametrize("reducer", REDUCERS)
@pytest.mark.parametrize("n", [4, 5], ids=["gg_gg", "gg_ggg"])
def test_a_point_alone_gives_its_bits_in_a_batch(gluon_runtimes, n, reducer, replay):
    """Each point evaluated alone, for the sum and for single helicities,
    gives the bits it gives inside a batch of nine (a tile with an odd last
    point), and a per-point helicity selection those of the whole call."""
    runtime = gluon_runtimes[(n, reducer, "replay") if replay else (n, reducer)]
    momenta = points(n, 9, seed=90 + n)
    batch = np.asarray(runtime.evaluate(momenta))
    for i in range(len(momenta)):
        assert runtime.evaluate(momenta[i:i + 1])[0] == batch[i], i
    ids = [x["id"] for x in json.loads(runtime.physics_json())["helicities"]]
    for h in (helicity_id([-1, -1] + [1] * (n - 2)), helicity_id([1, -1] + [1] * (n - 3) + [-1])):
        one = np.asarray(runtime.evaluate(momenta, helicities=[h]))
        by_point = np.asarray(runtime.evaluate(momenta, helicity_by_point=np.full(len(momenta), ids.index(h),
                                                                                    dtype=np.uint32)))
        assert np.array_equal(by_point, one), h
        for i in range(len(momenta)):
            assert runtime.evaluate(momenta[i:i + 1], helicities=[h])[0] == one[i], (h, i)


@pytest.mark.parametrize("n", [4, 6], ids=["gg_gg", "gg_gggg"])
def test_leading_colour_through_shared_currents_equals_the_lc_replay(tmp_path, n):
    """Layout "contracted" at LC: one recursion over all sectors, contracted
    with a payload that weighs each sector with itself only (one flow's LC
    colour factor). At six gluons, where full colour differs from LC, its
    totals are the LC replay's, per point and summed over helicities."""
    lowered = artifact.lowered_artifact(tmp_path / "contracted", processes.gluons(n), "qcd", parameters={0: G},
                                        layout="contracted")
    assert lowered.manifest["runtime_metadata"]["color_contraction"]["entry_count"] == len(processes.gluons(n).sectors)
    contracted = c.Runtime(str(lowered.builder.write()))
    replay = runtime_of(tmp_path / "replay", n, color="lc")
    momenta = points(n, 64, seed=90 + n)
    want = np.asarray(replay.evaluate(momenta))
    np.testing.assert_allclose(np.asarray(contracted.evaluate(momenta)), want, rtol=1e-12)
    resolved = np.asarray(contracted.evaluate_resolved(momenta[:8]).values)
    np.testing.assert_allclose(resolved.sum(axis=(1, 2)), want[:8], rtol=1e-12)


@pytest.mark.parametrize("reducer", REDUCERS)
@pytest.mark.parametrize("n", [4, 5], ids=["gg_gg", "gg_ggg"])
def test_replayed_full_colour_equals_the_plan_without_replay(gluon_runtimes, n, reducer):
    """The replayed plan runs 3 (n = 4) or 6 (n = 5) of the 6 or 24 sectors;
    totals, every single helicity and the resolved values equal the plan
    over all sectors and the LC artifact."""
    replayed, plain = gluon_runtimes[n, reducer, "replay"], gluon_runtimes[n, reducer]
    momenta = points(n, 70, seed=90 + n)
    total = np.asarray(replayed.evaluate(momenta))
    np.testing.assert_allclose(total, np.asarray(plain.evaluate(momenta)), rtol=1e-12)
    np.testing.assert_allclose(total, np.asarray(gluon_runtimes[n, "lc"].evaluate(momenta)), rtol=1e-12)
    resolved, expected = replayed.evaluate_resolved(momenta), plain.evaluate_resolved(momenta)
    assert resolved.helicity_ids == expected.helicity_ids and resolved.color_ids == ["color:singlet"]
    values = np.asarray(resolved.values)
    np.testing.assert_allclose(values, np.asarray(expected.values), rtol=1e-12, atol=1e-12 * total.max())
    assert np.all(values.max(axis=0) > 0)
    for k, h in enumerate(resolved.helicity_ids[::7]):
        single = np.asarray(replayed.evaluate(momenta, helicities=[h]))
        np.testing.assert_allclose(single, np.asarray(plain.evaluate(momenta, helicities=[h])), rtol=1e-12,
                                   atol=1e-12 * total.max())
        np.testing.assert_allclose(single, values[:, 7 * k, 0], rtol=1e-13, atol=1e-13 * total.max())
    profile = replayed.profile(momenta, include_values=True)
    np.testing.assert_allclose(np.asarray(profile["values"]), total, rtol=1e-13)


@pytest.mark.parametrize("replay", [False, True], ids=["no-replay", "replay"])
def test_the_walsh_reducer_through_runtime(tmp_path, gluon_runtimes, replay):
    """g g -> g g g: relabelling legs 1-4 by the Klein
    four-group maps the 24 sectors onto each other in cosets of four and
    leaves the colour matrix unchanged, so the Walsh reducer factorises it;
    totals and resolved values equal the direct reducer's and LC."""
    walsh = runtime_of(tmp_path, 5, reducer="walsh", replay=replay)
    momenta = points(5, 70, seed=95)
    total = np.asarray(walsh.evaluate(momenta))
    np.testing.assert_allclose(total, np.asarray(gluon_runtimes[5, "direct"].evaluate(momenta)), rtol=1e-13)
    np.testing.assert_allclose(total, np.asarray(gluon_runtimes[5, "lc"].evaluate(momenta)), rtol=1e-12)
    values = np.asarray(walsh.evaluate_resolved(momenta).values)
    expected = np.asarray(gluon_runtimes[5, "direct"].evaluate_resolved(momenta).values)
    np.testing.assert_allclose(values, expected, rtol=1e-13, atol=1e-13 * total.max())


def test_the_generator_refuses_walsh_where_no_relabelling_factorises(tmp_path):
    # g g -> g g: the sectors permute three legs.
    with pytest.raises(ValueError, match="do not permute exactly four legs"):
        artifact.lowered_artifact(tmp_path, processes.gluons(4), "qcd", parameters={0: G}, color="full",
                                  reducer="walsh")


def test_full_colour_helicity_selections_and_tiles(gluon_runtimes):
    runtime = gluon_runtimes[4, "symmetric-group"]
    assert runtime.physics.color_accuracy == "full"
    momenta = points(4, 17, seed=80)
    total = np.asarray(runtime.evaluate(momenta))
    ids = [helicity_id(h) for h in bg.helicity_configurations(4)]
    parts = sum(np.asarray(runtime.evaluate(momenta, helicities=[h])) for h in ids)
    np.testing.assert_allclose(parts, total, rtol=1e-13)
    half = ids[::2]
    np.testing.assert_allclose(np.asarray(runtime.evaluate(momenta, helicities=half)),
                               sum(np.asarray(runtime.evaluate(momenta, helicities=[h])) for h in half), rtol=1e-13)
    # Tile boundaries (the runtime's tile is 64 points) change no value
    # beyond rounding (a one-point tile takes the reducer's one-lane road).
    for count in (1, 63, 65, 130):
        batch = points(4, count, seed=81)
        one_by_one = np.array([np.asarray(runtime.evaluate(batch[i:i + 1]))[0] for i in range(count)])
        np.testing.assert_allclose(np.asarray(runtime.evaluate(batch)), one_by_one, rtol=1e-14)


@pytest.mark.parametrize("reducer", REDUCERS)
def test_full_colour_resolved_values_and_profile(gluon_runtimes, reducer):
    runtime = gluon_runtimes[5, reducer]
    momenta = points(5, 70, seed=82)
    total = np.asarray(runtime.evaluate(momenta))
    resolved = runtime.evaluate_resolved(momenta)
    values = np.asarray(resolved.values)
    assert values.shape == (70, 32, 1) and resolved.color_ids == ["color:singlet"]
    np.testing.assert_allclose(values.sum(axis=(1, 2)), total, rtol=1e-13)
    chosen = sorted(resolved.helicity_ids[::5])
    sub = runtime.evaluate_resolved(momenta, helicities=chosen)
    assert sub.helicity_ids == chosen
    np.testing.assert_array_equal(np.asarray(sub.values)[:, :, 0],
                                  values[:, [resolved.helicity_ids.index(h) for h in chosen], 0])
    np.testing.assert_allclose(np.asarray(runtime.evaluate(momenta, helicities=chosen)),
                               np.asarray(sub.values).sum(axis=(1, 2)), rtol=1e-13)
    profile = runtime.profile(momenta, include_values=True)
    np.testing.assert_allclose(np.asarray(profile["values"]), total, rtol=1e-13)


def _swap(table, i, j):
    def edit(p):
        values = getattr(p, table)
        values[i], values[j] = values[j], values[i]
    return edit


GROUP_BOUND_ELSEWHERE = "contracted color group disagrees with its Direct-plan amplitude destination"
REPLAY_SLOT_ELSEWHERE = "contracted replay color group disagrees with its color/helicity slot"


@pytest.mark.parametrize("reducer", REDUCERS)
@pytest.mark.parametrize("edit, message", [
    # Groups 0 and 1 are (sector 0, helicity 0) and (sector 0, helicity 1);
    # 0 and 16 share helicity 0 in sectors 0 and 1.
    (_swap("destinations", 0, 1), GROUP_BOUND_ELSEWHERE),
    (_swap("destinations", 0, 16), GROUP_BOUND_ELSEWHERE),
    (_swap("group_components", 0, 1), "repeated group identities are not local-color-major/component-minor"),
], ids=["another-helicity", "another-sector", "components-out-of-order"])
def test_a_payload_that_does_not_match_its_plan_is_refused_at_load(tmp_path, reducer, edit, message):
    lowered = artifact.lowered_artifact(tmp_path, processes.gluons(4), "qcd", parameters={0: G}, color="full",
                                        reducer=reducer, payload_edit=edit)
    with pytest.raises(c.ArtifactError, match=message):
        c.Runtime(str(lowered.builder.write()))


@pytest.mark.parametrize("reducer, edit, message", [
    # Slots 0 and 1 are (flow 0, helicity 0) and (flow 0, helicity 1); 0 and
    # 16 share helicity 0 in flows 0 and 1.
    ("direct", _swap("destinations", 0, 1), "contracted replay route disagrees with the direct color projection"),
    ("direct", _swap("destinations", 0, 16), "contracted replay route disagrees with the direct color projection"),
    ("symmetric-group", _swap("destinations", 0, 1), REPLAY_SLOT_ELSEWHERE),
    ("symmetric-group", _swap("destinations", 0, 16), REPLAY_SLOT_ELSEWHERE),
], ids=["direct-another-helicity", "direct-another-flow", "fourier-another-helicity", "fourier-another-flow"])
def test_a_replayed_payload_that_does_not_match_its_slots_is_refused_at_load(tmp_path, reducer, edit, message):
    lowered = artifact.lowered_artifact(tmp_path, processes.gluons(4), "qcd", parameters={0: G}, color="full",
                                        reducer=reducer, payload_edit=edit, replay=True)
    with pytest.raises(c.ArtifactError, match=message):
        c.Runtime(str(lowered.builder.write()))


def test_six_gluons_at_full_colour_equal_the_gell_mann_reference(tmp_path):
    n = 6
    momenta = points(n, 12, seed=86)
    values = {reducer: np.asarray(runtime_of(tmp_path / reducer, n, reducer=reducer).evaluate(momenta))
              for reducer in REDUCERS}
    legs = [np.array([outgoing(p)[slot] for p in momenta]) for slot in range(n)]
    references = [legs[(i + 1) % n] for i in range(n)]
    configurations = np.array(bg.helicity_configurations(n))
    amplitudes = []
    for rest in itertools.permutations(range(1, n)):
        order = (0, *rest)
        amplitudes.append(bg.ordered_amplitude([legs[i] for i in order], [configurations[:, i] for i in order],
                                               [references[i] for i in order]))
    matrix = cr.trace_basis_color_matrix_from_row(n)
    expected = G ** (2 * (n - 2)) * np.sum(cr.color_summed(matrix, np.array(amplitudes)), axis=0) / 256
    np.testing.assert_allclose(values["direct"], expected, rtol=1e-10)
    np.testing.assert_allclose(values["symmetric-group"], values["direct"], rtol=1e-13)
    # The adjoint basis: 24 orderings with gluons 1 and 6 at the ends and
    # colour factors from structure constants, not from traces.
    adjoint = [bg.ordered_amplitude([legs[i] for i in order], [configurations[:, i] for i in order],
                                    [references[i] for i in order])
               for order in ((0, *rest, n - 1) for rest in itertools.permutations(range(1, n - 1)))]
    expected = G ** (2 * (n - 2)) * np.sum(cr.color_summed(cr.adjoint_basis_color_matrix(n), np.array(adjoint)),
                                           axis=0) / 256
    np.testing.assert_allclose(values["direct"], expected, rtol=1e-10)


@pytest.mark.parametrize("flows", [["color:singlet"], [], ["flow:g1g2g3g4"]],
                         ids=["the-contracted-component", "empty", "an-LC-flow-id"])
@pytest.mark.parametrize("call", ["evaluate", "evaluate_resolved", "profile"])
def test_a_colour_selection_on_a_full_colour_artifact_is_refused(gluon_runtimes, flows, call):
    runtime = gluon_runtimes[4, "direct"]
    momenta = points(4, 3, seed=87)
    with pytest.raises(c.SelectorError, match="LC color-flow selection is unavailable for NLC/full artifacts"):
        getattr(runtime, call)(momenta, color_flows=flows)
    np.testing.assert_allclose(np.asarray(runtime.evaluate(momenta)),
                               np.asarray(gluon_runtimes[4, "lc"].evaluate(momenta)), rtol=1e-12)


@needs_probe
def test_the_contracted_lane_refuses_colour_selections_itself(tmp_path):
    """Past the facade (the probe lets colour selections reach the lane) a
    contracted lane has one colour-summed component and no flow to pick: a
    selection of it is a Selector error rather than the total; a physics with a second colour component no longer
    matches the lane and is refused whether or not it is selected, where
    selecting it gave zeros."""
    root = artifact.lowered_artifact(tmp_path / "a", processes.gluons(4), "qcd", parameters={0: G},
                                     color="full").builder.write()
    got = {name: (kind, message, largest) for name, kind, message, largest in
           lane_probe("color-select", root, momenta_file(tmp_path, points(4, 5, seed=88)), 5)["cases"]}
    no_selector = ("Selector", "contracted NLC/full recurrence does not expose a color-flow selector", 0.0)
    not_covered = ("Integrity", "recurrence selectors do not cover the public physics axes", 0.0)
    assert got == {"contracted": no_selector, "extra-flow": not_covered,
                   "extra-flow-unselected": not_covered}
