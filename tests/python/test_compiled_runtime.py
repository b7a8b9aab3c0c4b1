"""`Runtime(artifact)` on a compiled artifact of e+ e- -> mu+ mu-: the
plane-arena form of the golden manifest of tests/support/compiled_manifest.py
with its native DirectApplication kernels compiled in the test, run on the
compiled Direct-Arena. Values are e^4 (1 + cos^2 theta) for every input form
and batch size, the resolved values sum to them, each non-vanishing helicity
configuration gives its analytic share, and per-point helicity groupings
equal the points evaluated alone."""

import math
import sys
from pathlib import Path

import numpy as np
import pytest

ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT))

from tests.support import compiled_manifest as cm  # noqa: E402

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


def test_values_are_the_textbook_cross_section_for_every_input_form(runtime):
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


def cm_physics_helicities():
    from tests.support.artifact_builder import runtime_physics
    return runtime_physics(cm.PROCESS_KEY, cm.PROCESS, color_accuracy="full")["helicities"]
