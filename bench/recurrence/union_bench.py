"""Points per second of `Runtime.evaluate` on the all-flow-union route
against the topology-replay route of the same process, g g -> g g g and
g g -> g g g g at leading colour, one core (the process is pinned to one
CPU), a batch of 10^4 points (2 * 10^3 for six gluons), best of three.

The union route runs one recursion per resolved helicity over every colour
flow, each helicity only the rows its dispatch lists; the replay route one
representative recursion per flow with every helicity in its rows.

    CORVESTA_PYTHON_PATH=build/check/python python3 bench/recurrence/union_bench.py [folder]
"""

import os
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, os.environ.get("CORVESTA_PYTHON_PATH", str(ROOT / "build" / "check" / "python")))
sys.path.insert(0, str(ROOT))
sys.path.insert(0, str(ROOT / "bench" / "recurrence"))

import numpy as np  # noqa: E402
import pyvorantel._corvesta as c  # noqa: E402
from runtime_bench import best_rate, physical_points  # noqa: E402
from tests.support.recurrence import artifact, processes  # noqa: E402

G = 1.2177


def main():
    os.sched_setaffinity(0, {min(os.sched_getaffinity(0))})
    folder = Path(sys.argv[1]) if len(sys.argv) > 1 else Path(tempfile.mkdtemp(prefix="union-bench-"))
    for n, count in ((5, 10_000), (6, 2_000)):
        p = physical_points(n, count)
        rates, values = {}, {}
        for layout in ("replay", "union"):
            start = time.perf_counter()
            built = artifact.lowered_artifact(folder / f"g{n}-{layout}", processes.gluons(n), "qcd",
                                              parameters={0: G}, layout=layout)
            runtime = c.Runtime(str(built.builder.write()))
            build = time.perf_counter() - start
            rates[layout] = best_rate(runtime, p)
            values[layout] = np.asarray(runtime.evaluate(p[:100]))
            rows = len(built.plan["tables"]["contributions"])
            print(f"g g -> {n - 2} g  {layout:6s}  {rates[layout]:12.0f} points/s  "
                  f"({rows} contribution rows, built and loaded in {build:.1f} s)")
        agree = np.max(np.abs(values["union"] / values["replay"] - 1))
        print(f"g g -> {n - 2} g  union / replay = {rates['union'] / rates['replay']:.3f}  "
              f"(totals agree to {agree:.1e})")


if __name__ == "__main__":
    main()
