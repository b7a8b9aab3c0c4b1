"""Tile execution of hand-built direct programs (the leading-colour gluon
recursions of tests/support/recurrence/direct_tiles.py) against the NumPy
point-by-point interpreter, for every tile size and point count around the
pitch padding and the tile boundaries."""

import os
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest

ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT))

from tests.support.recurrence import direct_tiles as dt  # noqa: E402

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


@pytest.fixture(scope="module", params=sorted(PROCESSES))
def case(request, tmp_path_factory):
    n, helicities = PROCESSES[request.param]
    program = dt.gluon_program(n, helicities)
    rng = np.random.default_rng(n)
    momenta = dt.random_massless_momenta(rng, max(POINTS), n)
    expected = dt.interpret(program, momenta)
    folder = tmp_path_factory.mktemp(request.param)
    (folder / "program.bin").write_bytes(dt.encode_program(program))
    return folder, momenta, expected


def run(folder, momenta, points, tile):
    (folder / "momenta.bin").write_bytes(np.ascontiguousarray(momenta[:points]).astype("<f8").tobytes())
    done = subprocess.run([str(PROBE), folder / "program.bin", folder / "momenta.bin", str(points), str(tile),
                           folder / "out.bin"], capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stdout + done.stderr
    return np.frombuffer((folder / "out.bin").read_bytes(), dtype="<c16").reshape(points, -1), done.stdout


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
    assert text.strip() == "tile 17 pitch 24"
    _, text = run(folder, momenta, 1, 1)
    assert text.strip() == "tile 1 pitch 8"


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
    done = subprocess.run([str(PROBE), tmp_path / "program.bin", tmp_path / "momenta.bin", "1", "8",
                           tmp_path / "out.bin"], capture_output=True, text=True, timeout=60)
    assert done.returncode == 1
    assert done.stdout.strip() == "direct row group 1 row 0 destination is outside the arena"


def test_one_point_fanout_equals_the_plain_rows(case):
    """One-point tiles run the tensor, wedge and three-vector groups as fused
    fanouts (factor applied after the scale, not before): equal to the row
    kernels to 1e-14."""
    folder, momenta, _ = case
    fused, _ = run(folder, momenta, 65, 1)
    (folder / "momenta.bin").write_bytes(np.ascontiguousarray(momenta[:65]).astype("<f8").tobytes())
    done = subprocess.run([str(PROBE), folder / "program.bin", folder / "momenta.bin", "65", "1", folder / "plain.bin",
                           "plain"], capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stdout
    plain = np.frombuffer((folder / "plain.bin").read_bytes(), dtype="<c16").reshape(65, -1)
    assert np.max(np.abs(fused - plain)) <= 1e-14 * np.max(np.abs(plain))
