"""Points per second of `Runtime.evaluate` for one helicity of g g -> g g at
full colour on one core: the compiled artifact of the test-side generator
with the colour sum through the symmetric-group FFT diagnostic (tiles of
many points, reduced in place) and through the trace-basis colour matrix as
contraction entries (one point per tile); then every helicity at full
colour, the artifact computing all six orderings beside the colour topology
replay computing two and relabelling them onto the rest; batches of 1 to
10^5, best of several runs.

    CORVESTA_PYTHON_PATH=<build>/python python3 bench/compiled/run_full_colour_bench.py [replay]
"""
import os
import sys
import tempfile
import time
from pathlib import Path

import numpy as np

ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT))
if os.environ.get("CORVESTA_PYTHON_PATH"):
    sys.path.insert(0, os.environ["CORVESTA_PYTHON_PATH"])

import pyvorantel._corvesta as c  # noqa: E402

from bench.compiled.run_runtime_bench import momenta as two_to_two  # noqa: E402
from tests.support import compiled_manifest as cm  # noqa: E402


def momenta(n):
    return two_to_two(n, seed=7, cos_max=0.9, energy=500.0)


def measure(runtimes, batch):
    for n in (1, 10, 100, 1000, 10 ** 4, 10 ** 5):
        p = np.ascontiguousarray(batch[:n])
        line = [f"batch {n:>7}"]
        for name, runtime in runtimes:
            best = float("inf")
            for _ in range(2 if n >= 10 ** 4 else 5):
                start = time.perf_counter()
                runtime.evaluate(p)
                best = min(best, time.perf_counter() - start)
            line.append(f"{name} {n / best:10.4g} points/s")
        print("  ".join(line))


def main():
    with tempfile.TemporaryDirectory() as work:
        batch = momenta(10 ** 5)
        if "replay" in sys.argv[1:]:
            print("g g -> g g, every helicity at full colour:")
            measure([(name, c.Runtime(str(cm.compiled_artifact(Path(work, process), process=process).write())))
                     for name, process in (("computed", "gg_gg_full_color_all"), ("replay", "gg_gg_color_replay"))],
                    batch)
            return
        runtimes = [(kind, c.Runtime(str(cm.compiled_artifact(Path(work, kind), process="gg_gg",
                                                              full_color=kind).write())))
                    for kind in ("fft", "matrix")]
        measure(runtimes, batch)

if __name__ == "__main__":
    main()
