"""Points per second of `Runtime.evaluate` for e+ e- -> mu+ mu- on one core:
the compiled artifact of the test-side generator (compiled Direct-Arena,
native DirectApplications), the same with its amplitude stage and with every
leaf as JIT plane applications, and the eager artifact (eager Direct-Arena, native DirectTable
kernels), batches of 1 to 10^6, best of several runs.

    CORVESTA_PYTHON_PATH=<build>/python python3 bench/compiled/run_runtime_bench.py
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

from tests.support import compiled_manifest as cm  # noqa: E402
from tests.support.artifact_builder import qed_eager_runtime_artifact  # noqa: E402


def momenta(n, seed=5, cos_max=1.0, energy=250.0):
    """n massless 2 -> 2 points in the centre-of-mass frame, beams along z,
    each outgoing pair at a random direction with |cos theta| <= cos_max
    (away from the forward direction where gluon amplitudes diverge)."""
    rng = np.random.default_rng(seed)
    cos, phi = rng.uniform(-cos_max, cos_max, n), rng.uniform(0, 2 * np.pi, n)
    sin, e = np.sqrt(1 - cos ** 2), energy
    d = np.stack([sin * np.cos(phi), sin * np.sin(phi), cos], 1)
    z = np.tile([0.0, 0.0, 1.0], (n, 1))

    def four(v):
        return np.concatenate([np.full((n, 1), e), e * v], 1)

    return np.stack([four(z), four(-z), four(-d), four(d)], 1)


def main():
    with tempfile.TemporaryDirectory() as work:
        compiled = c.Runtime(str(cm.compiled_artifact(Path(work, "compiled")).write()))
        jit = c.Runtime(str(cm.compiled_artifact(Path(work, "jit"), jit_roots=True).write()))
        all_jit = c.Runtime(str(cm.compiled_artifact(Path(work, "all_jit"), jit_stages=True).write()))
        eager = c.Runtime(str(qed_eager_runtime_artifact(Path(work, "eager")).write()))
        batch = momenta(10 ** 6)
        for n in (1, 10, 100, 1000, 10 ** 4, 10 ** 5, 10 ** 6):
            p = np.ascontiguousarray(batch[:n])
            line = [f"batch {n:>8}"]
            for name, runtime in (("compiled", compiled), ("jit roots", jit), ("all jit", all_jit), ("eager", eager)):
                best = float("inf")
                for _ in range(2 if n >= 10 ** 5 else 5):
                    start = time.perf_counter()
                    runtime.evaluate(p)
                    best = min(best, time.perf_counter() - start)
                line.append(f"{name} {n / best:10.4g} points/s")
            print("  ".join(line))


if __name__ == "__main__":
    main()
