"""Points per second of `Runtime.evaluate` on top-pair artifacts of the
test-side generator, g g -> t tbar + 0 ... 3 gluons (massive-top model,
m = 173, native top kernels), double precision, helicity-summed, at leading
colour and at full colour (direct reducer and symmetric-group reducer), one
batch at a time on the calling thread (run it under `taskset -c 0` for one
core).

    CORVESTA_PYTHON_PATH=build/check/python taskset -c 0 python3 bench/recurrence/top_runtime_bench.py [max extra gluons] [folder]
"""

import os
import sys
import tempfile
import time
from pathlib import Path

import numpy as np

ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, os.environ.get("CORVESTA_PYTHON_PATH", str(ROOT / "build" / "check" / "python")))
sys.path.insert(0, str(ROOT))

import pyvorantel._corvesta as c  # noqa: E402
from tests.support.recurrence import artifact, processes  # noqa: E402
from tests.support.recurrence import berends_giele as bg  # noqa: E402

MODEL = "qcd-top"
MASS = 173.0
ROADS = (("lc", "direct"), ("full", "direct"), ("full", "symmetric-group"))


def physical_points(extra, count, seed=7):
    rng = np.random.default_rng(seed)
    out = np.array([bg.gg_ttbar_gluons_point(rng, MASS, extra) if extra else
                    bg.gg_ttbar_point(4 * MASS, MASS, rng.uniform(-0.9, 0.9), rng.uniform(0, 6.28))
                    for _ in range(count)])
    out[:, :2] *= -1
    return out


def rate(runtime, points, budget=2.0):
    """Best points/s over repeated whole-batch evaluations within `budget` s."""
    runtime.evaluate(points[:8])
    best, spent = float("inf"), 0.0
    while spent < budget:
        start = time.perf_counter()
        runtime.evaluate(points)
        elapsed = time.perf_counter() - start
        best, spent = min(best, elapsed), spent + elapsed
    return len(points) / best


def main():
    top = int(sys.argv[1]) if len(sys.argv) > 1 else 3
    folder = Path(sys.argv[2]) if len(sys.argv) > 2 else Path(tempfile.mkdtemp(prefix="top-bench-"))
    ids = artifact.prepared_parameter_ids(MODEL)
    parameters = {ids["param:G"]: 1.2, ids["param:MT"]: MASS, ids["param:aS"]: 0.118}
    for extra in range(top + 1):
        count = (20_000, 4_000, 512, 64)[extra]
        points = physical_points(extra, count)
        name = "g g -> t tbar" + " g" * extra
        for color, reducer in ROADS:
            start = time.perf_counter()
            built = artifact.lowered_artifact(folder / f"{extra}-{color}-{reducer}", processes.gg_ttbar(extra), MODEL,
                                              prepared=True, parameters=parameters, color=color, reducer=reducer)
            runtime = c.Runtime(str(built.builder.write()))
            prepared = time.perf_counter() - start
            label = "LC" if color == "lc" else f"full colour, {reducer}"
            print(f"{name}: {label}: {rate(runtime, points):.3g} points/s "
                  f"(artifact built and loaded in {prepared:.1f} s)", flush=True)


if __name__ == "__main__":
    main()
