"""e+ e- -> mu+ mu- of the "qed-flavours" model through the direct plan
runtime: the plan lowered by _lower_recurrence_direct_v2 fills its fermion
sources with the built-in Dirac kernel, calls the prepared kernels of
f fbar -> photon, f photon -> f and the photon propagator from a native
library compiled here (its bytes checked against the SHA-256 its bindings
declare before anything loads it) and closes with the built-in closure.
The spin average is e^4 (1 + cos^2 theta) and only opposite helicities
within each lepton pair survive."""

import os
import subprocess
from pathlib import Path

import numpy as np
import pytest

from tests.support.probe_io import vacated, write_new
from tests.support.recurrence import berends_giele as bg
from tests.support.recurrence import direct_plan as dp
from tests.support.recurrence import intrinsic_executors as ie
from tests.support.recurrence import native_kernels as nk
from tests.support.recurrence import plan_interpreter as pi
from tests.support.recurrence import template_input as ti

BUILD = os.environ.get("CORVESTA_BUILD_DIR")
PROBE = Path(BUILD, "tests", "core", "recurrence", "direct_runtime", "direct_plan_runtime_probe") if BUILD else None

pytestmark = pytest.mark.skipif(PROBE is None or not PROBE.exists(), reason="direct_plan_runtime_probe not built")

MODEL = "qed-flavours"
E = 0.31
PARAMETERS = [1 / 132, E]  # aEW, ee


class Lowered:
    def __init__(self, folder: Path):
        self.folder = folder
        plan, self.catalog, self.native_line = ie.write_lowered_ee_mumu(folder, "executors")
        self.library = folder / nk.LIBRARY
        self.decoded = dp.decode(plan.read_bytes())
        self.tables = self.decoded["tables"]
        (folder / "plan.bin").write_bytes(plan.read_bytes())

    def run(self, momenta, tile=16, executors="executors.txt", check=True, mode=None):
        """The probe's amplitudes (points, destinations) of the one replay target."""
        write_new(self.folder / "momenta.bin", np.ascontiguousarray(momenta).astype("<f8").tobytes())
        args = [str(PROBE), self.folder / "plan.bin", self.folder / executors, self.folder / "momenta.bin",
                str(len(momenta)), str(tile), ",".join(repr(p) for p in PARAMETERS), vacated(self.folder / "out.bin")]
        done = subprocess.run(args + ([mode] if mode else []), capture_output=True, text=True, timeout=300)
        if not check:
            return done
        assert done.returncode == 0, done.stdout + done.stderr
        values = np.frombuffer((self.folder / "out.bin").read_bytes(), dtype="<c16")
        return values.reshape(len(momenta), -1)

    def public_helicities(self):
        """Per output column, the public helicities (one per slot) it stands for."""
        t = self.tables
        (target,) = t["replay_targets"]
        public = [e["entry"] for e in t["public_helicities"]]
        start, count = target["helicity_map_start"], target["helicity_map_count"]
        hmap = [e["entry"] for e in t["replay_helicity_map"][start:start + count]]
        out = []
        for d in t["amplitude_destinations"]:
            if d["sector"] == target["representative"]:
                r = t["resolved_helicities"][hmap[d["helicity"]]]
                out.append(tuple(public[r["public_value_start"]:r["public_value_start"] + r["public_value_count"]]))
        return out


@pytest.fixture(scope="module")
def lowered(tmp_path_factory):
    return Lowered(tmp_path_factory.mktemp("ee-mumu"))


def physical_points(count, seed):
    """e+ e- beams (slots 0 and 1) and a muon pair at random angles."""
    return bg.physical_points(np.random.default_rng(seed), 500.0, 2, count)


def test_spin_average_is_e4_one_plus_cos2_and_four_helicities_survive(lowered):
    momenta = physical_points(1000, seed=3)
    got = lowered.run(momenta)
    averaged = np.sum(np.abs(got) ** 2, axis=1) / 4
    # The angle between the incoming electron (slot 1) and the outgoing muon (slot 3).
    cos_theta = np.sum(momenta[:, 1, 1:] * momenta[:, 3, 1:], axis=1) / (momenta[:, 1, 0] * momenta[:, 3, 0])
    np.testing.assert_allclose(averaged, bg.ee_mumu_averaged(cos_theta, E), rtol=1e-12)
    # Of the 16 public configurations exactly the 4 non-zero ones keep a
    # destination: the massless vector coupling joins only opposite
    # helicities within each pair, at the photon and at the closure alike.
    columns = lowered.public_helicities()
    assert sorted(columns) == [(a, -a, b, -b) for a in (-1, 1) for b in (-1, 1)]
    largest = np.max(np.abs(got))
    assert all(np.all(np.abs(column) > 1e-6 * largest) for column in got.T)


def test_tiles_equal_the_numpy_plan_interpreter(lowered):
    """The native kernels, Dirac sources and closures in every tile shape
    against the decoded plan interpreted with the NumPy codings."""
    rows = ti.template_rows(MODEL)
    momenta = physical_points(65, seed=5)
    amplitudes = pi.evaluate(lowered.decoded, lowered.catalog, momenta, PARAMETERS,
                             orientation_of=pi.source_orientations(rows), prepared=pi.qed_prepared_kernels(rows))
    want = np.stack([amplitudes[0][h] for h in lowered.public_helicities()], axis=1)
    scale = np.max(np.abs(want))
    for tile in (1, 5, 8, 16, 17):
        for points in (1, 7, 8, 9, 63, 65):
            got = lowered.run(momenta[:points], tile=tile)
            assert np.max(np.abs(got - want[:points])) <= 1e-13 * scale, (tile, points)
    packed = lowered.run(momenta[:17], tile=16, mode="packed")
    assert np.max(np.abs(packed - want[:17])) <= 1e-13 * scale


def test_a_library_that_is_not_the_declared_one_is_never_loaded(lowered, tmp_path):
    """The library's bytes are compared with the digest of its bindings
    before the loader sees them: one flipped byte is refused."""
    folder = tmp_path / "libs"
    (folder / "kernels").mkdir(parents=True)
    data = bytearray(lowered.library.read_bytes())
    data[len(data) // 2] ^= 1
    (folder / nk.LIBRARY).write_bytes(bytes(data))
    native = lowered.native_line.split(" ", 2)[2]
    ie.write_executor_file(lowered.folder, MODEL, name="edited", extra=[f"native {folder} {native}"],
                           catalog=lowered.catalog)
    done = lowered.run(physical_points(2, seed=1), executors="edited.txt", check=False)
    assert done.returncode == 1
    assert f'native Direct-Arena library "{nk.LIBRARY}" does not match its declared SHA-256' in done.stdout
