"""The on-the-fly lane's contracted colour reduction from outside
(on_the_fly_contracted_color_probe): the full-colour payload
"on-the-fly-color.bin" of the test-side writer, bound to its structural
owners as the load binds it, contracts the colour-ordered amplitudes of
every (helicity, colour ordering) query, tile by tile.

The amplitudes are Parke-Taylor's (every non-vanishing tree helicity
amplitude of four and five gluons is MHV or anti-MHV); a helicity with
neither has no destination (a structurally zero query). References: the
recurrence lane's full-colour values of the same process through
`Runtime`, per point and per helicity, and the textbook g g -> g g result;
the Fourier reducer against the dense one."""

import json
import math
import os
import subprocess
from pathlib import Path

import numpy as np
import pytest

from tests.python.test_recurrence_runtime import G, gg_gg_reference, outgoing, points
from tests.support import on_the_fly_artifact as ota
from tests.support.recurrence import artifact, processes
from tests.support.recurrence import berends_giele as bg

c = pytest.importorskip("pyvorantel._corvesta")

BUILD = os.environ.get("CORVESTA_BUILD_DIR")
PROBE = (Path(BUILD, "tests", "core", "engine", "on_the_fly_contracted_color", "on_the_fly_contracted_color_probe")
         if BUILD else None)
pytestmark = pytest.mark.skipif(PROBE is None or not PROBE.exists(), reason="on_the_fly_contracted_color_probe not built")

GLUONS = {"gg_gg": 4, "gg_ggg": 5}
AVERAGE = 256  # 2 x 2 spins, 8 x 8 colours of the beams


def parke_taylor(momenta, helicities):
    """The colour-ordered amplitude of gluons in the order given (all
    outgoing, points on the leading axis): i <jk>^4 / (<12> ... <n1>) for an
    MHV configuration (j, k negative), i [jk]^4 / ([12] ... [n1]) for an
    anti-MHV one; None otherwise. The same spinors serve every ordering, so
    the orderings of one helicity share their phase convention."""
    n = len(momenta)
    spinors = [bg.spinors(k) for k in momenta]
    for minority, which in ((-1, 0), (1, 1)):
        legs = [i for i, h in enumerate(helicities) if h == minority]
        if len(legs) == 2:
            s = [pair[which] for pair in spinors]
            i, j = legs
            denominator = np.prod([bg.angle(s[a], s[(a + 1) % n]) for a in range(n)], axis=0)
            return 1j * bg.angle(s[i], s[j]) ** 4 / denominator
    return None


def helicity_values(helicity_id):
    return [1 if ch == "p" else -1 for ch in helicity_id[1:]]


def contracted_inputs(n, momenta, helicity_ids):
    """(amplitudes (points, H, C), present (H, C)) in the runtime's helicity
    order and the process's sector order; the runtime names an incoming
    gluon by its physical helicity, the opposite of its outgoing one."""
    sectors = processes.gluons(n).sectors
    k = [np.array([outgoing(p)[leg] for p in momenta]) for leg in range(n)]
    amplitudes = np.zeros((len(momenta), len(helicity_ids), len(sectors)), dtype=complex)
    present = np.zeros((len(helicity_ids), len(sectors)), dtype=np.uint8)
    for h, hid in enumerate(helicity_ids):
        out = [-v if leg < 2 else v for leg, v in enumerate(helicity_values(hid))]
        for s, sector in enumerate(sectors):
            value = parke_taylor([k[i] for i in sector.word], [out[i] for i in sector.word])
            if value is not None:
                amplitudes[:, h, s] = value
                present[h, s] = 1
    return amplitudes, present


def reduce(folder, n, reducer, amplitudes, present, tile):
    process = processes.gluons(n)
    payload, _ = ota.color_contraction(process, reducer)
    folder = Path(folder)
    (folder / "color.bin").write_bytes(payload)
    (folder / "amplitudes.bin").write_bytes(np.ascontiguousarray(amplitudes).astype("<c16").tobytes())
    (folder / "present.bin").write_bytes(present.tobytes())
    points, helicities, colors = amplitudes.shape
    normalization = G ** (2 * (n - 2)) / AVERAGE
    done = subprocess.run([str(PROBE), folder / "color.bin", folder / "amplitudes.bin", folder / "present.bin",
                           str(helicities), str(colors), str(points), str(tile), repr(normalization)],
                          capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr
    result = json.loads(done.stdout)
    assert result["ok"], result
    expected_reducer = "symmetric-group" if reducer == "symmetric-group" else "dense"
    assert result["reducer"] == expected_reducer
    return np.array(result["totals"]), np.array(result["resolved"]).reshape(points, helicities)


@pytest.fixture(scope="module")
def recurrence(tmp_path_factory):
    """Per process: momenta, the full-colour recurrence runtime's totals,
    resolved values and helicity ids, and the contracted inputs."""
    out = {}
    for name, n in GLUONS.items():
        lowered = artifact.lowered_artifact(tmp_path_factory.mktemp(name), processes.gluons(n), "qcd",
                                            parameters={0: G}, color="full")
        runtime = c.Runtime(str(lowered.builder.write()))
        momenta = points(n, 61 if n == 4 else 29, seed=170 + n)
        resolved = runtime.evaluate_resolved(momenta)
        out[name] = {"n": n, "momenta": momenta, "totals": np.asarray(runtime.evaluate(momenta)),
                     "resolved": np.asarray(resolved.values)[:, :, 0], "helicity_ids": list(resolved.helicity_ids),
                     "inputs": contracted_inputs(n, momenta, list(resolved.helicity_ids))}
    return out


@pytest.mark.parametrize("tile", [7, 1])
@pytest.mark.parametrize("name", sorted(GLUONS))
def test_full_colour_equals_the_recurrence_lane_and_the_reducers_agree(recurrence, tmp_path, name, tile):
    """Tiles of seven points (the last one shorter) and of one point (the
    scalar step alone)."""
    r = recurrence[name]
    amplitudes, present = r["inputs"]
    # Non-MHV helicities vanish at tree level: the structurally zero queries.
    assert 0 < present.sum() < present.size
    dense_totals, dense_resolved = reduce(tmp_path, r["n"], "expanded", amplitudes, present, tile)
    fourier_totals, fourier_resolved = reduce(tmp_path, r["n"], "symmetric-group", amplitudes, present, tile)
    assert np.all(dense_totals > 0)
    np.testing.assert_allclose(dense_totals, r["totals"], rtol=1e-13)
    np.testing.assert_allclose(fourier_totals, dense_totals, rtol=1e-13)
    scale = dense_totals.max()
    np.testing.assert_allclose(dense_resolved, r["resolved"], rtol=1e-13, atol=1e-13 * scale)
    np.testing.assert_allclose(fourier_resolved, dense_resolved, rtol=1e-13, atol=1e-13 * scale)
    for resolved in (dense_resolved, fourier_resolved):
        np.testing.assert_allclose(resolved.sum(axis=1), dense_totals, rtol=1e-13)
        assert np.all(resolved[:, present.sum(axis=1) == 0] == 0.0)
    if r["n"] == 4:
        textbook = np.array([gg_gg_reference(p) for p in r["momenta"]])
        np.testing.assert_allclose(dense_totals, textbook, rtol=1e-12)
        np.testing.assert_allclose(fourier_totals, textbook, rtol=1e-12)


def test_the_amplitudes_are_parke_taylor_magnitudes(recurrence):
    """The complex amplitudes fed to the reduction have the independent
    Parke-Taylor magnitudes s_ij^2 / prod |s_k,k+1|^(1/2)."""
    r = recurrence["gg_ggg"]
    amplitudes, present = r["inputs"]
    sectors = processes.gluons(5).sectors
    p = r["momenta"][3]
    k = outgoing(p)
    for h, hid in enumerate(r["helicity_ids"]):
        out = [-v if leg < 2 else v for leg, v in enumerate(helicity_values(hid))]
        for s, sector in enumerate(sectors):
            magnitude = bg.parke_taylor_magnitude([k[i] for i in sector.word], [out[i] for i in sector.word])
            if magnitude is None:
                assert not present[h, s]
            else:
                assert math.isclose(abs(amplitudes[3, h, s]), magnitude, rel_tol=1e-12)
