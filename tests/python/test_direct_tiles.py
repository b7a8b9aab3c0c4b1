"""Tile execution of hand-built direct programs (the leading-colour gluon
recursions of tests/support/recurrence/direct_tiles.py) against the NumPy
point-by-point interpreter, for every tile size and point count around the
pitch padding and the tile boundaries."""

import os
import subprocess
from pathlib import Path

import numpy as np
import pytest

from tests.support.probe_io import session, vacated, write_new
from tests.support.recurrence import direct_tiles as dt

BUILD = os.environ.get("CORVESTA_BUILD_DIR")
PROBE = Path(BUILD, "tests", "core", "recurrence", "direct_runtime", "direct_tile_probe") if BUILD else None

pytestmark = pytest.mark.skipif(PROBE is None or not PROBE.exists(), reason="direct_tile_probe not built")

TILES = [1, 5, 8, 16, 17]
POINTS = [1, 7, 8, 9, 63, 65, 1000]
PROCESSES = {
    "gg-gg": (4, [-1, -1, 1, 1]),
    "gg-ggg": (5, [-1, 1, -1, 1, 1]),
    "gg-gggg": (6, [1, -1, 1, -1, -1, 1]),
}


# "staged": the rows laid out per stage so that one-point tiles run the
# three-vector and tensor-vector groups as interaction stages (the last one
# absorbing the closure).
LAYOUTS = ["rows", "staged"]


@pytest.fixture(scope="module", params=[f"{p}:{layout}" for p in sorted(PROCESSES) for layout in LAYOUTS])
def case(request, tmp_path_factory):
    name, layout = request.param.split(":")
    n, helicities = PROCESSES[name]
    program = dt.gluon_program(n, helicities, interactions=layout == "staged")
    rng = np.random.default_rng(n)
    momenta = dt.random_massless_momenta(rng, max(POINTS), n)
    expected = dt.interpret(program, momenta)
    folder = tmp_path_factory.mktemp(name + "-" + layout)
    (folder / "program.bin").write_bytes(dt.encode_program(program))
    return folder, momenta, expected


def run(folder, momenta, points, tile, mode=None):
    write_new(folder / "momenta.bin", np.ascontiguousarray(momenta[:points]).astype("<f8").tobytes())
    out = vacated(folder / "out.bin")
    done = session(PROBE).run([folder / "program.bin", folder / "momenta.bin", str(points), str(tile), out] +
                              ([mode] if mode else []), timeout=120)
    assert done.returncode == 0, done.stdout + done.stderr
    return np.frombuffer((folder / "out.bin").read_bytes(), dtype="<c16").reshape(points, -1), done.stdout


def test_a_run_in_the_session_is_the_run_alone(tmp_path):
    """The worker's probe session (probe_io.session) gives every run the
    exit status, output and amplitudes of that run alone: nothing a run
    leaves in the probe changes the next, a refused one between included."""
    momenta = dt.random_massless_momenta(np.random.default_rng(29), 17, 5)
    good = dt.gluon_program(5, PROCESSES["gg-ggg"][1], interactions=True)
    (tmp_path / "good.bin").write_bytes(dt.encode_program(good))
    (tmp_path / "bad.bin").write_bytes(dt.encode_program(good)[:-3])
    runs = [("good.bin", "17", "8", []), ("good.bin", "9", "1", ["plain"]), ("bad.bin", "17", "8", []),
            ("good.bin", "17", "1", []), ("good.bin", "5", "16", ["no-interactions"])]
    statuses = []
    for i, (program, points, tile, mode) in enumerate(runs):
        outputs = []
        write_new(tmp_path / "momenta.bin", np.ascontiguousarray(momenta[:int(points)]).astype("<f8").tobytes())
        for road in ("session", "alone"):
            out = vacated(tmp_path / f"{road}.bin")
            args = [tmp_path / program, tmp_path / "momenta.bin", points, tile, out] + mode
            if road == "session":
                done = session(PROBE).run(args, timeout=120)
            else:
                done = subprocess.run([str(PROBE), *map(str, args)], capture_output=True, text=True, timeout=120)
            written = out.read_bytes() if done.returncode == 0 else None
            outputs.append((done.returncode, done.stdout, done.stderr, written))
        assert outputs[0] == outputs[1], i
        statuses.append(outputs[0][0])
    assert statuses == [0, 0, 1, 0, 0]


@pytest.mark.parametrize("tile", TILES)
def test_tiles_match_the_interpreter(case, tile):
    folder, momenta, expected = case
    assert np.all(np.isfinite(expected)) and np.all(expected != 0)
    for points in POINTS:
        got, _ = run(folder, momenta, points, tile)
        want = expected[:points]
        scale = np.max(np.abs(want))
        assert np.max(np.abs(got - want)) <= 1e-13 * scale, (points, tile)


def test_tile_capacity_and_pitch(case):
    folder, momenta, _ = case
    _, text = run(folder, momenta, 9, 17)
    assert text.splitlines()[0] == "tile 17 pitch 24"
    _, text = run(folder, momenta, 1, 1)
    assert text.splitlines()[0] == "tile 1 pitch 8"


def test_crafted_program_is_refused_before_any_kernel_runs(tmp_path):
    """A row whose destination lies past the current arena is refused when
    the runtime is created, not left to the kernel."""
    program = dt.gluon_program(4, [-1, -1, 1, 1])
    group = next(g for g in program.groups if g.code == dt.CONTRIBUTION_CODES["three-vector"])
    row = list(group.rows[0])
    row[4] = program.current_components - 2
    group.rows[0] = tuple(row)
    (tmp_path / "program.bin").write_bytes(dt.encode_program(program))
    (tmp_path / "momenta.bin").write_bytes(np.zeros(16).tobytes())
    done = session(PROBE).run([tmp_path / "program.bin", tmp_path / "momenta.bin", "1", "8", tmp_path / "out.bin"],
                              timeout=60)
    assert done.returncode == 1
    assert done.stdout.strip() == "direct row group 1 row 0 destination is outside the arena"


def test_one_point_fanout_equals_the_plain_rows(case):
    """One-point tiles run the tensor, wedge and three-vector groups as fused
    fanouts (factor applied after the scale, not before): equal to the row
    kernels to 1e-14."""
    folder, momenta, _ = case
    fused, _ = run(folder, momenta, 65, 1)
    write_new(folder / "momenta.bin", np.ascontiguousarray(momenta[:65]).astype("<f8").tobytes())
    plain_out = vacated(folder / "plain.bin")
    done = session(PROBE).run([folder / "program.bin", folder / "momenta.bin", "65", "1", plain_out, "plain"],
                              timeout=120)
    assert done.returncode == 0, done.stdout
    plain = np.frombuffer((folder / "plain.bin").read_bytes(), dtype="<c16").reshape(65, -1)
    assert np.max(np.abs(fused - plain)) <= 1e-14 * np.max(np.abs(plain))


@pytest.mark.parametrize("n", sorted(n for n, _ in PROCESSES.values()))
def test_interaction_stages_equal_the_plain_rows(tmp_path, n):
    """The staged layout builds one interaction stage per stage that has a
    tensor-vector group (lengths 3 to n - 1), the last one absorbing the
    closure; one-point tiles through those stages equal the same tiles row
    by row, with and without fused fanouts, to 1e-14, and multi-point tiles
    never take them (bit for bit the plain rows)."""
    helicities = next(h for m, h in PROCESSES.values() if m == n)
    program = dt.gluon_program(n, helicities, interactions=True)
    (tmp_path / "program.bin").write_bytes(dt.encode_program(program))
    momenta = dt.random_massless_momenta(np.random.default_rng(n + 7), 65, n)
    staged, text = run(tmp_path, momenta, 65, 1)
    assert text.splitlines()[1] == f"interactions {n - 3} terminal 1"
    plain, text = run(tmp_path, momenta, 65, 1, "plain")
    assert text.splitlines()[1] == "interactions 0 terminal 0"
    fused, _ = run(tmp_path, momenta, 65, 1, "no-interactions")
    scale = np.max(np.abs(plain))
    assert np.max(np.abs(staged - plain)) <= 1e-14 * scale
    assert np.max(np.abs(staged - fused)) <= 1e-14 * scale
    assert not np.array_equal(staged, plain)  # the stages did run
    # 64 points: no one-point tile remains.
    tiled, _ = run(tmp_path, momenta, 64, 8)
    tiled_plain, _ = run(tmp_path, momenta, 64, 8, "plain")
    assert np.array_equal(tiled, tiled_plain)


@pytest.mark.parametrize("tile", [1, 8])
def test_a_point_on_a_pole_is_non_finite_in_its_own_output_only(tmp_path, tile):
    """Outgoing gluons 3 and 4 exactly collinear (integer momenta, so their
    pair's p² is exactly 0): the propagator keeps IEEE semantics and the
    kernels succeed; that point's amplitude is non-finite and every other
    point of its tile is bit for bit what it is without the pole point."""
    program = dt.gluon_program(5, PROCESSES["gg-ggg"][1])
    (tmp_path / "program.bin").write_bytes(dt.encode_program(program))
    momenta = dt.random_massless_momenta(np.random.default_rng(23), 9, 5)
    clean, _ = run(tmp_path, momenta, 9, tile)
    # q = (L, x, y, z) with x² + y² + z² = L²: k3 = k4 = q, k5 = (2L, -2q),
    # beams (-2L, 0, 0, -+2L); every component an exact integer.
    q = np.array([9.0, 4.0, 4.0, 7.0])
    pole = momenta.copy()
    pole[4] = [[-18, 0, 0, -18], [-18, 0, 0, 18], q, q, [18, -8, -8, -14]]
    assert np.all(pole[4].sum(axis=0) == 0)
    got, _ = run(tmp_path, pole, 9, tile)
    assert not np.all(np.isfinite(got[4]))
    others = np.arange(9) != 4
    assert np.all(np.isfinite(got[others]))
    assert np.array_equal(got[others].view(np.uint64), clean[others].view(np.uint64))
