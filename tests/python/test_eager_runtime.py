"""`Runtime(artifact)` on a real eager artifact of e+ e- -> mu+ mu-: the
lowered container, the native DirectTable kernels compiled here by the
test-side generator, the pack, the physics and the manifests, loaded through
the module's public class and checked against the textbook value
e^4 (1 + cos^2 theta), against Lorentz invariance, against the coupling
convention of the normalization and against itself under every selection
road; then every broken artifact of the list raises its specified class and
the kernel library never runs."""

import gc
import json
import math
import struct

import numpy as np
import pytest

from tests.support.artifact_builder import (qed_eager_runtime_artifact, write_eager_kernel_pack)
from tests.support.eager_input import ALPHA, ee_to_mumu

c = pytest.importorskip("pyvorantel._corvesta")

E4 = (4 * math.pi * ALPHA) ** 2
ALPHA_EW = "normalization.alpha_ew"


def random_momenta(n, seed, *, beam_axis=None):
    """Centre-of-mass points: e- along the beam axis (z unless given, one
    random axis per point with "random"), e+ against it, mu+ and mu- back to
    back along a random direction; the textbook value beside them."""
    rng = np.random.default_rng(seed)
    if beam_axis == "random":
        axis = rng.normal(size=(n, 3))
        axis /= np.linalg.norm(axis, axis=1)[:, None]
    else:
        axis = np.tile([0.0, 0.0, 1.0], (n, 1))
    direction = rng.normal(size=(n, 3))
    direction /= np.linalg.norm(direction, axis=1)[:, None]
    energy = rng.uniform(0.5, 500.0, size=n)

    def four(d):
        return np.concatenate([energy[:, None], energy[:, None] * d], 1)

    momenta = np.stack([four(-axis), four(axis), four(-direction), four(direction)], 1)
    return momenta, E4 * (1 + np.sum(axis * direction, 1) ** 2)


# Relative agreement per point with the textbook values, and between two
# evaluations of moved momenta: the spinors keep their digits close to the
# beam axis too, so no point needs a wider bound.
TOLERANCE = 1e-12


def lorentz_transform(seed):
    """A random rotation followed by a boost of rapidity up to 2."""
    rng = np.random.default_rng(seed)
    q, r = np.linalg.qr(rng.normal(size=(3, 3)))
    q *= np.sign(np.diag(r))
    rotation = np.eye(4)
    rotation[1:, 1:] = q
    n = rng.normal(size=3)
    n /= np.linalg.norm(n)
    eta = rng.uniform(0.1, 2.0)
    ch, sh = math.cosh(eta), math.sinh(eta)
    boost = np.eye(4)
    boost[0, 0] = ch
    boost[0, 1:] = boost[1:, 0] = sh * n
    boost[1:, 1:] += (ch - 1) * np.outer(n, n)
    return boost @ rotation


@pytest.fixture(scope="module")
def artifacts(tmp_path_factory):
    """The two ways of putting the couplings in: inside the kernels (e per
    vertex) and through the normalization's convention (1/sqrt 2 per vertex,
    electroweak power 2, global factor (8 pi alpha)^2)."""
    tmp = tmp_path_factory.mktemp("eager-runtime")
    marker = tmp / "loaded.marker"
    plain = qed_eager_runtime_artifact(tmp / "kernels", marker=marker).write()
    convention = qed_eager_runtime_artifact(tmp / "convention", coupling_convention=True).write()
    return {"kernels": plain, "convention": convention, "marker": marker}


@pytest.fixture(scope="module")
def runtime(artifacts):
    return c.Runtime(str(artifacts["kernels"]))


def test_the_kernel_library_runs_once_the_artifact_is_loaded(artifacts, runtime):
    # The positive control of the marker the refusals below check.
    assert artifacts["marker"].exists()
    metadata = json.loads(runtime.metadata_json())
    assert (metadata["execution_mode"], metadata["prepared_backend"], metadata["eager_effective_point_tile_size"]) == \
        ("eager", "cpp", 64)
    assert (metadata["external_count"], metadata["source_count"], metadata["current_count"],
            metadata["interaction_count"], metadata["amplitude_output_count"]) == (4, 8, 16, 8, 16)


def test_values_are_the_textbook_cross_section_for_every_input_form(runtime):
    momenta, expected = random_momenta(1000, 20261217)
    values = np.asarray(runtime.evaluate(momenta))
    assert values.shape == (1000,)
    assert np.all(np.abs(values / expected - 1) < TOLERANCE)
    turned, turned_expected = random_momenta(1000, 20261218, beam_axis="random")
    assert np.all(np.abs(np.asarray(runtime.evaluate(turned)) / turned_expected - 1) < TOLERANCE)
    wide = np.zeros((1000, 4, 8))
    wide[:, :, ::2] = momenta
    forms = {"fortran": np.asfortranarray(momenta), "strided": wide[:, :, ::2], "list": momenta.tolist()}
    for name, form in forms.items():
        assert np.array_equal(np.asarray(runtime.evaluate(form)), values), name


def test_published_points(runtime):
    rows = []
    for cos_theta in (0.3, -0.5):
        d = np.array([math.sqrt(1 - cos_theta ** 2), 0.0, cos_theta])
        rows.append([[7.0, 0, 0, -7.0], [7.0, 0, 0, 7.0], [7.0, *(-7.0 * d)], [7.0, *(7.0 * d)]])
    assert list(runtime.evaluate(np.array(rows))) == pytest.approx([0.00980321625110687, 0.011242220471452832],
                                                                     rel=1e-12)


def test_rotating_and_boosting_every_momentum_leaves_the_values_unchanged(runtime):
    momenta, _ = random_momenta(1000, 7)
    values = np.asarray(runtime.evaluate(momenta))
    for seed in range(3):
        moved = momenta @ lorentz_transform(seed).T
        assert np.max(np.abs(np.asarray(runtime.evaluate(moved)) / values - 1)) < TOLERANCE, seed


def test_the_coupling_convention_gives_the_same_values_and_follows_alpha(artifacts, runtime):
    momenta, expected = random_momenta(1000, 11)
    convention = c.Runtime(str(artifacts["convention"]))
    at_load = np.asarray(convention.evaluate(momenta))
    assert np.max(np.abs(at_load / np.asarray(runtime.evaluate(momenta)) - 1)) < 1e-12
    assert np.all(np.abs(at_load / expected - 1) < TOLERANCE)

    convention.set_model_parameter(ALPHA_EW, 2 * ALPHA)
    assert np.max(np.abs(np.asarray(convention.evaluate(momenta)) / (4 * at_load) - 1)) < 1e-15
    convention.set_model_parameter(ALPHA_EW, ALPHA)
    assert np.array_equal(np.asarray(convention.evaluate(momenta)), at_load)

    # A failing update (an undeclared name beside a valid one) changes nothing.
    with pytest.raises(c.ModelParameterError):
        convention.set_model_parameters({ALPHA_EW: 3 * ALPHA, "normalization.alpha_s_me_check": 0.1})
    with pytest.raises(c.ModelParameterError):
        convention.set_model_parameter(ALPHA_EW, float("nan"))
    assert np.array_equal(np.asarray(convention.evaluate(momenta)), at_load)


def test_derived_parameters_without_a_derivation_kernel_are_refused_at_load(tmp_path):
    # A derived parameter is recomputed by the pack's model-parameter kernel
    # after every update; a pack without one could only leave it stale, so
    # the artifact is refused before anything evaluates.
    lowering = ee_to_mumu(coupling_convention=True)
    lowering.parameter("aux", 0.5, kind="derived_parameter_component", derived=True)
    root = qed_eager_runtime_artifact(tmp_path / "art", coupling_convention=True, lowering_input=lowering.build(),
                                      physics_parameters=[{"name": "aux", "kind": "derived", "default_real": 0.5,
                                                           "default_imaginary": 0.0, "mutable": False}]).write()
    with pytest.raises(c.ArtifactError) as caught:
        c.Runtime(str(root))
    assert str(caught.value) == ("eager runtime schema contains derived parameters but its prepared pack has no "
                                 "derivation kernel")


def test_an_update_at_load_is_applied_before_the_first_evaluation(artifacts):
    momenta, expected = random_momenta(50, 12)
    doubled = c.Runtime(str(artifacts["convention"]), model_parameters={ALPHA_EW: 2 * ALPHA})
    assert np.all(np.abs(np.asarray(doubled.evaluate(momenta)) / (4 * expected) - 1) < TOLERANCE)


def test_resolved_values_sum_to_the_totals_and_name_the_live_helicities(runtime):
    momenta, _ = random_momenta(64, 3)
    totals = np.asarray(runtime.evaluate(momenta))
    resolved = runtime.evaluate_resolved(momenta)
    values = np.asarray(resolved.values)
    assert values.shape == (64, 16, 1) == tuple(resolved.shape)
    assert resolved.color_ids == ["color:singlet"]
    assert np.max(np.abs(values.sum(axis=(1, 2)) / totals - 1)) < 1e-12
    assert np.max(np.abs(np.asarray(resolved.total()) / totals - 1)) < 1e-12
    # Massless QED conserves chirality: the lepton pairs carry opposite helicities.
    live = [h for h, v in zip(resolved.helicity_ids, values[:, :, 0].T) if np.any(v != 0)]
    dead = [h for h, v in zip(resolved.helicity_ids, values[:, :, 0].T) if np.all(np.abs(v) < 1e-30 * totals)]
    assert len(live) == 4 and len(dead) == 12
    assert all(h[1] != h[2] and h[3] != h[4] for h in live), live
    # A selection resolves only its own helicities.
    part = runtime.evaluate_resolved(momenta, helicities=live[:2])
    assert part.helicity_ids == sorted(live[:2], key=resolved.helicity_ids.index)
    assert np.asarray(part.values).shape == (64, 2, 1)


def test_selections_reproduce_the_totals_and_each_point_alone(runtime):
    momenta, _ = random_momenta(12, 5)
    totals = np.asarray(runtime.evaluate(momenta))
    resolved = runtime.evaluate_resolved(momenta)
    ids = resolved.helicity_ids
    live = [h for h, v in zip(ids, np.asarray(resolved.values)[:, :, 0].T) if np.any(v != 0)]
    selected = np.asarray(runtime.evaluate(momenta, helicities=live))
    assert np.max(np.abs(selected / totals - 1)) < 1e-12
    one = np.asarray(runtime.evaluate(momenta, helicities=[live[0]]))
    assert np.max(np.abs(one / np.asarray(resolved.values)[:, ids.index(live[0]), 0] - 1)) < 1e-12

    a, b = ids.index(live[0]), ids.index(live[1])
    groupings = {"AABB": [a, a, b, b], "ABA": [a, b, a], "distinct": [ids.index(h) for h in live] + [0]}
    for name, selectors in groupings.items():
        points = momenta[:len(selectors)]
        together = np.asarray(runtime.evaluate(points, helicity_by_point=selectors))
        alone = [runtime.evaluate(points[p:p + 1], helicity_by_point=[k])[0] for p, k in enumerate(selectors)]
        assert [float(v).hex() for v in together] == [float(v).hex() for v in alone], name


def awkward_momenta(n, seed):
    """random_momenta with, where the batch is long enough, a muon pair on
    the beam axis, one along it with signed zeros across, and one with every
    energy negated."""
    momenta, _ = random_momenta(n, seed)
    for p, (x, y) in ((1, (0.0, 0.0)), (2, (-0.0, 0.0))):
        if p < n:
            e = momenta[p, 2, 0]
            momenta[p, 2, 1:], momenta[p, 3, 1:] = [x, y, -e], [-x, -y, e]
    if n > 3:
        momenta[3] = -momenta[3]
    return momenta


# The resolved road fills each tile's planes straight from the flat batch,
# the profiled road from the points' lists of legs. Both reduce the same
# amplitudes, so their totals agree bit for bit: across one point, a partial
# tile, a tile boundary and several tiles, with and without a selection.
@pytest.mark.parametrize("points, selected", [(1, None), (7, None), (65, None), (301, None), (7, 2), (130, 1)])
def test_the_tile_filled_resolved_road_gives_the_batch_filled_values(runtime, points, selected):
    momenta = awkward_momenta(points, points)
    everything = runtime.evaluate_resolved(momenta)
    live = [h for h, v in zip(everything.helicity_ids, np.asarray(everything.values)[:, :, 0].T) if np.any(v != 0)]
    selection = {} if selected is None else {"helicities": live[:selected]}
    resolved = runtime.evaluate_resolved(momenta, **selection)
    profiled = runtime.profile(momenta, include_values=True, **selection)
    assert np.asarray(resolved.total()).tobytes() == np.asarray(profiled["values"]).tobytes()


# Through an alias that swaps the muons the runtime reads each flat batch
# through an input crossing, which no tile fill takes: the alias's
# evaluations of a flat batch fill the whole batch first. The
# representative's profiled road fills each tile straight from its points
# and its per-point road gathers each group's points into its tiles; both
# give the batch-filled values bit for bit, across one point, a partial
# tile, a tile boundary and several tiles, with and without selections.
SWAP = [0, 1, 3, 2]


@pytest.fixture(scope="module")
def swapped(tmp_path_factory):
    b = qed_eager_runtime_artifact(tmp_path_factory.mktemp("eager-swapped") / "art")
    b.add_alias("ee_mumu", "ee_mumu_swapped", "e+ e- > mu- mu+", SWAP)
    root = b.write()
    return c.Runtime(str(root)), c.Runtime(str(root), process="ee_mumu_swapped")


def alias_helicity(h):
    """The alias's id of the representative's helicity "h" + one m/p a leg."""
    labels = [0] * 4
    for i, v in enumerate(h[1:]):
        labels[SWAP[i]] = -1 if v == "m" else 1
    return "h:" + ",".join(f"{v:+d}" for v in labels)


def crossed(momenta):
    return np.ascontiguousarray(momenta[:, [SWAP.index(j) for j in range(4)]])


@pytest.mark.parametrize("points, selected", [(1, None), (7, None), (65, None), (301, None), (7, 2), (130, 1),
                                              (301, 4)])
def test_the_tile_filled_profiled_road_gives_the_batch_filled_values(swapped, points, selected):
    base, alias = swapped
    momenta = awkward_momenta(points, points + 1)
    everything = base.evaluate_resolved(momenta)
    live = [h for h, v in zip(everything.helicity_ids, np.asarray(everything.values)[:, :, 0].T) if np.any(v != 0)]
    chosen = None if selected is None else live[:selected]
    tiled = base.profile(momenta, include_values=True, **({} if chosen is None else {"helicities": chosen}))
    batch_wide = alias.evaluate_resolved(crossed(momenta),
                                         **({} if chosen is None else {"helicities": [alias_helicity(h) for h in chosen]}))
    assert np.asarray(tiled["values"]).tobytes() == np.asarray(batch_wide.total()).tobytes()
    # The fill is timed tile by tile, its source and momentum parts apart.
    assert tiled["source_fill_time_s"] > 0 and tiled["momentum_input_setup_time_s"] > 0
    assert tiled["momentum_setup_time_s"] == tiled["momentum_input_setup_time_s"]


@pytest.mark.parametrize("points", [1, 7, 65, 301])
def test_the_tile_gathered_per_point_road_gives_the_batch_filled_values(swapped, points):
    base, alias = swapped
    momenta = awkward_momenta(points, points + 2)
    ids = base.evaluate_resolved(momenta[:1]).helicity_ids
    # Live and vanishing helicities interleaved, runs of one helicity and
    # helicities met once, so that groups span tiles and tiles hold
    # scattered points; the reference evaluates each helicity's points
    # through the alias.
    chosen = np.array([(p * 7 + p // 5) % len(ids) for p in range(points)])
    batch_wide = np.zeros(points)
    for k in set(chosen.tolist()):
        at = np.flatnonzero(chosen == k)
        batch_wide[at] = alias.evaluate(crossed(momenta[at]), helicities=[alias_helicity(ids[k])])
    tiled = np.asarray(base.evaluate(momenta, helicity_by_point=chosen.tolist()))
    assert tiled.tobytes() == batch_wide.tobytes()
    profiled = base.profile(momenta, include_values=True, helicity_by_point=chosen.tolist())
    assert np.asarray(profiled["values"]).tobytes() == batch_wide.tobytes()


def test_an_unknown_helicity_is_a_selector_error(runtime):
    momenta, _ = random_momenta(2, 1)
    with pytest.raises(c.SelectorError):
        runtime.evaluate(momenta, helicities=["hpppp", "not-a-helicity"])


def test_the_totals_list_is_whole_after_a_call_and_nothing_is_left_by_a_failed_one(runtime):
    # The totals come back as a list the collector tracks, every item a
    # float with the bits another road gives, and failed calls before it
    # leave nothing behind that a collection would trip over.
    momenta, _ = random_momenta(3001, 11)
    for _ in range(3):
        with pytest.raises(c.SelectorError):
            runtime.evaluate(momenta, helicities=["not-a-helicity"])
        gc.collect()
    values = runtime.evaluate(momenta)
    assert type(values) is list and len(values) == 3001
    assert all(type(v) is float for v in values)
    assert gc.is_tracked(values)
    profiled = runtime.profile(momenta, include_values=True)["values"]
    assert np.asarray(values).tobytes() == np.asarray(profiled).tobytes()
    one = runtime.evaluate(momenta[:1])
    assert type(one) is list and struct.pack("<d", one[0]) == struct.pack("<d", values[0])
    del values
    gc.collect()


# -- broken artifacts -------------------------------------------------------

def flip_container_byte(root):
    path = root / "processes/ee_mumu/eager-runtime.qelbin"
    data = bytearray(path.read_bytes())
    data[len(data) // 2] ^= 0x01
    path.write_bytes(bytes(data))


def rename_kernel_function(builder):
    pack = builder.native_kernel_pack
    pack["kernels"][0]["f64_evaluator_manifest"]["direct_table"]["function_name"] = "pyvorantel_eager_direct_table_kffffffff_v1"
    write_eager_kernel_pack(builder, pack)


def pack_of_another_role(builder):
    pack = [p for p in builder.payloads if p["path"] == "model/eager-kernel-pack.json"][0]
    pack["role"] = "model-parameters"


def unconfined_pack_path(builder):
    builder.executions[builder.evaluator_manifest_path]["kernel_pack"]["manifest_path"] = \
        "model/../model/eager-kernel-pack.json"
    builder.write_executions()


def schema_version_2(builder):
    manifest = builder.manifest()
    manifest["schema_version"] = 2
    return manifest


BROKEN = [
    ("container-byte-flip", None, flip_container_byte, c.ArtifactError, None),
    ("wrong-function-name", rename_kernel_function, None, c.ArtifactError, None),
    ("pack-of-another-role", pack_of_another_role, None, c.ArtifactError,
     'prepared kernel-pack path "model/eager-kernel-pack.json" is not an evaluator-manifest payload'),
    ("unconfined-pack-path", unconfined_pack_path, None, c.ArtifactError,
     "eager plan-v3 kernel-pack paths are not canonical"),
    ("metadata-version-2", "manifest", None, c.CompatibilityError,
     "process artifact schema v2 is unsupported and unsafe to migrate; regenerate it with `pyvorantel generate` to "
     "produce schema v3"),
]


@pytest.mark.parametrize("name, edit_builder, edit_files, error, message", BROKEN, ids=[b[0] for b in BROKEN])
def test_a_broken_artifact_raises_its_class_and_runs_no_kernel_code(tmp_path, name, edit_builder, edit_files, error,
                                                                   message):
    marker = tmp_path / "loaded.marker"
    builder = qed_eager_runtime_artifact(tmp_path / "art", marker=marker)
    if edit_builder == "manifest":
        root = builder.write(manifest=schema_version_2(builder))
    else:
        if edit_builder is not None:
            edit_builder(builder)
        root = builder.write()
    if edit_files is not None:
        edit_files(root)
    with pytest.raises(error) as caught:
        c.Runtime(str(root))
    if message is not None:
        assert str(caught.value) == message
    assert not marker.exists()


def test_precision_32_and_a_missing_process_are_refused(runtime, artifacts):
    momenta, _ = random_momenta(2, 1)
    with pytest.raises(c.CompatibilityError) as caught:
        runtime.evaluate(momenta, precision=32)
    assert str(caught.value) == ("raw pyvorantel._corvesta supports only precision=16 for Symbolica-free direct TarnEx "
                                 "evaluation; precision=32 must be routed through the public Python Symbolica executor")
    with pytest.raises(c.CompatibilityError):
        runtime.evaluate_resolved(momenta, precision=32)
    with pytest.raises(c.SelectorError) as caught:
        c.Runtime(str(artifacts["kernels"]), process="ee_tautau")
    assert str(caught.value) == 'unknown process id or alias id "ee_tautau"'
