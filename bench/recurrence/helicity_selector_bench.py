"""Points per second of one selected helicity on full-colour gluon artifacts
of the test-side generator, g g -> g g g and g g -> g g g g, through the
general contracted-colour route (the whole plan runs, the colour work keeps
the selected helicity) and through the helicity-selector companion (the
helicity's persisted family alone), for the direct and the symmetric-group
reducers; double precision, one batch at a time on the calling thread (run
it under `taskset -c 0` for one core).

    CORVESTA_PYTHON_PATH=build/check/python taskset -c 0 python3 bench/recurrence/helicity_selector_bench.py [folder]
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
from tests.python.test_recurrence_runtime import G, helicity_id, points  # noqa: E402
from tests.support.recurrence import artifact, processes  # noqa: E402
from tests.support.recurrence import berends_giele as bg  # noqa: E402


def rate(runtime, momenta, helicity, budget=2.0):
    """Best points/s over repeated whole-batch evaluations within `budget` s."""
    runtime.evaluate(momenta[:8], helicities=[helicity])
    best, spent = float("inf"), 0.0
    while spent < budget:
        start = time.perf_counter()
        runtime.evaluate(momenta, helicities=[helicity])
        elapsed = time.perf_counter() - start
        best, spent = min(best, elapsed), spent + elapsed
    return len(momenta) / best


def main():
    folder = Path(sys.argv[1]) if len(sys.argv) > 1 else Path(tempfile.mkdtemp(prefix="helicity-selector-bench-"))
    print("process | reducer | general pts/s | companion pts/s")
    for n, count in ((5, 4_000), (6, 512)):
        momenta = points(n, count, seed=5)
        # A maximally helicity-violating configuration: nonzero at tree level.
        helicity = helicity_id(bg.helicity_configurations(n)[3])
        for reducer in ("direct", "symmetric-group"):
            rates = []
            for companion in (False, True):
                built = artifact.lowered_artifact(folder / f"{n}-{reducer}-{companion}", processes.gluons(n), "qcd",
                                                  parameters={0: G}, color="full", reducer=reducer,
                                                  companion=companion)
                rates.append(rate(c.Runtime(str(built.builder.write())), momenta, helicity))
            print(f"g g -> {n - 2} g | {reducer} | {rates[0]:.3g} | {rates[1]:.3g}")


if __name__ == "__main__":
    main()
