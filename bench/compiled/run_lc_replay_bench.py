"""Points per second of g g -> g g at leading colour on one core: the
compiled artifact computing all six colour orderings beside the one
computing three and replaying the other three (LC topology replay), for
`Runtime.evaluate` (the replay's routed totals), `evaluate_resolved` (the
general replay) and one selected replayed flow, and the replay carrying a
materialised helicity recurrence (its representatives through the
schedules); batches of 1 to 10^5, best of several runs.

    CORVESTA_PYTHON_PATH=<build>/python python3 bench/compiled/run_lc_replay_bench.py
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

import warnings  # noqa: E402

import pyvorantel._corvesta as c  # noqa: E402

from bench.compiled.run_runtime_bench import momenta as two_to_two  # noqa: E402
from tests.support import compiled_manifest as cm  # noqa: E402


def momenta(n):
    return two_to_two(n, cos_max=0.9)


def rate(call, n):
    best = float("inf")
    for _ in range(2 if n >= 10 ** 4 else 5):
        start = time.perf_counter()
        call()
        best = min(best, time.perf_counter() - start)
    return n / best


def main():
    warnings.simplefilter("ignore")
    replayed_flow = cm.gg_gg_physics()["color_components"][3]["id"]
    with tempfile.TemporaryDirectory() as work:
        plain = c.Runtime(str(cm.compiled_artifact(Path(work, "plain"), process="gg_gg").write()))
        replay = c.Runtime(str(cm.compiled_artifact(Path(work, "replay"), process="gg_gg_lc_replay").write()))
        lane = c.Runtime(str(cm.compiled_artifact(Path(work, "lane"), process="gg_gg_lc_replay",
                                                  helicity_lane="quotient").write()))
        batch = momenta(10 ** 5)
        for n in (1, 10, 100, 1000, 10 ** 4, 10 ** 5):
            p = np.ascontiguousarray(batch[:n])
            line = [f"batch {n:>7}"]
            for name, runtime in (("plain", plain), ("replay", replay), ("replay+lane", lane)):
                line.append(f"{name} evaluate {rate(lambda: runtime.evaluate(p), n):9.4g}")
                line.append(f"resolved {rate(lambda: runtime.evaluate_resolved(p), n):9.4g}")
                line.append(f"one flow {rate(lambda: runtime.evaluate(p, color_flows=[replayed_flow]), n):9.4g}")
            print("  ".join(line) + "  points/s")


if __name__ == "__main__":
    main()
