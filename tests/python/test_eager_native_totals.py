"""The eager totals of e+ e- -> mu+ mu- on the Direct-Arena with native
DirectTable kernels compiled by the test-side generator: the lowered plan,
decoded and laid out, bound to the kernels of a native pack whose library is a
declared payload of the artifact, and run tile by tile through the engine's
probe. Times the normalisation it must equal e^4 (1 + cos^2 theta) for batch
sizes across tile boundaries and pitch rounding."""

import json
import math
import os
import struct
import subprocess
from pathlib import Path

import numpy as np
import pytest

from tests.python.test_eager_runtime import random_momenta as runtime_momenta
from tests.support.artifact_builder import qed_plan_probe_artifact
from tests.support.eager_interpreter import dirac_wave_function

BUILD = os.environ.get("CORVESTA_BUILD_DIR")
PLAN_PROBE = Path(BUILD, "tests", "core", "engine", "eager_plan", "eager_plan_probe") if BUILD else None
LANE_PROBE = Path(BUILD, "tests", "core", "engine", "eager_lane", "eager_lane_probe") if BUILD else None
pytestmark = pytest.mark.skipif(LANE_PROBE is None or not LANE_PROBE.exists() or not PLAN_PROBE.exists(),
                                reason="eager probes not built")


@pytest.fixture(scope="module")
def artifact(tmp_path_factory):
    tmp = tmp_path_factory.mktemp("eager-native")
    root, paths, done = qed_plan_probe_artifact(tmp, PLAN_PROBE)
    assert done.returncode == 0, done.stderr
    return root, paths["plan"], paths["native"], json.loads(done.stdout), tmp


def batch_inputs(dump, momenta):
    """The value rows (external wave functions in the source ranges) and the
    momentum rows (sums of the slot's legs), component-major."""
    plan, identity = dump["plan"], dump["identity"]
    points = momenta.shape[0]
    values = np.zeros((plan["value_component_count"], points), complex)
    moment = np.zeros((plan["momentum_component_count"], points))
    for slot in identity["momentum_slots"]:
        legs = [label - 1 for label in slot["external_labels"]]
        moment[slot["component_start"]:slot["component_stop"]] = momenta[:, legs, :].sum(axis=1).T
    for record in identity["sources"]:
        # The full source records name legs from 1; the wave function reads
        # the zero-based leg and the record's outgoing code.
        source = {"external_label": record["leg_label"] - 1}
        current = {"particle_id": record["particle_id"], "source_helicity": record["source_helicity"]}
        start, stop = record["value_slot"]["component_start"], record["value_slot"]["component_stop"]
        values[start:stop] = dirac_wave_function(source, current, momenta[:, source["external_label"], :]).T
    return struct.pack("<Q", points) + values.astype(np.complex128).tobytes() + moment.astype(np.float64).tobytes()


def random_momenta(n, seed):
    """Centre-of-mass points about one random beam axis per point, with the
    textbook value beside them."""
    return runtime_momenta(n, seed, beam_axis="random")


@pytest.mark.parametrize("tile", [64, 5])
@pytest.mark.parametrize("points", [1, 7, 8, 9, 63, 64, 65, 1000])
def test_eager_totals_equal_the_textbook_value(artifact, tile, points):
    root, jit_path, native_path, dump, tmp = artifact
    momenta, expected = random_momenta(points, 1000 * tile + points)
    inputs = tmp / f"inputs-{tile}-{points}.bin"
    inputs.write_bytes(batch_inputs(dump, momenta))
    done = subprocess.run([str(LANE_PROBE), "totals", str(root), str(jit_path), str(native_path), str(tile),
                           str(inputs)], capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr + done.stdout
    out = json.loads(done.stdout)
    assert out["ok"], out
    assert out["tile"] == tile
    totals = np.array(out["totals"])
    assert totals.shape == (points,)
    assert np.max(np.abs(totals / expected - 1)) < 1e-12


def test_published_points(artifact):
    root, jit_path, native_path, dump, tmp = artifact
    rows = []
    for cos_theta in (0.3, -0.5):
        d = np.array([math.sqrt(1 - cos_theta ** 2), 0.0, cos_theta])
        rows.append([[7.0, 0, 0, -7.0], [7.0, 0, 0, 7.0], [7.0, *(-7.0 * d)], [7.0, *(7.0 * d)]])
    inputs = tmp / "published.bin"
    inputs.write_bytes(batch_inputs(dump, np.array(rows)))
    done = subprocess.run([str(LANE_PROBE), "totals", str(root), str(jit_path), str(native_path), "64", str(inputs)],
                          capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    totals = json.loads(done.stdout)["totals"]
    assert totals == pytest.approx([0.00980321625110687, 0.011242220471452832], rel=1e-12)
