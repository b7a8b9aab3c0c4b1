"""One-point `Runtime.evaluate` calls on the on-the-fly lane: g g -> g g g
at leading colour, an artifact of the test-side generator. A warm runtime
(its query family committed by a first call of one point) evaluates the
points of a batch one call each; each repeat reports calls per second, and
the table gives the best and the median of the repeats. A one-point call
is the road where a family runs its interaction stages and fused fanouts
in place of its row kernels. The same table follows for the persisted
helicity family of a full-colour recurrence artifact of the process, one
MHV helicity a call.

Run it on one pinned core:

    taskset -c 13 env CORVESTA_PYTHON_PATH=build/check/python \\
        python3 bench/on_the_fly/one_point_bench.py [--calls N] [--repeats R] [folder]
"""

import argparse
import dataclasses
import os
import statistics
import sys
import tempfile
import time
from pathlib import Path

import numpy as np

ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, os.environ.get("CORVESTA_PYTHON_PATH", str(ROOT / "build" / "check" / "python")))
sys.path.insert(0, str(ROOT))

import pyvorantel._corvesta as c  # noqa: E402
from tests.support import on_the_fly_artifact as oa  # noqa: E402
from tests.support.recurrence import artifact, processes  # noqa: E402
from tests.support.recurrence import berends_giele as bg  # noqa: E402

G = 1.2177


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("folder", nargs="?")
    parser.add_argument("--calls", type=int, default=2000)
    parser.add_argument("--repeats", type=int, default=7)
    args = parser.parse_args()
    folder = Path(args.folder) if args.folder else Path(tempfile.mkdtemp(prefix="otf-one-point-bench-"))
    process = dataclasses.replace(processes.gluons(5), process_id="gg_5")
    root = oa.on_the_fly_lane_artifact(folder / "otf-g5", process, "qcd").write()
    points = bg.physical_points(np.random.default_rng(7), 1000.0, 3, args.calls)
    runtime = c.Runtime(str(root))
    runtime.set_model_parameter("G", G)
    report("g g -> g g g (LC, on the fly)", runtime, points, {}, args)
    built = artifact.lowered_artifact(folder / "persisted-g5", processes.gluons(5), "qcd", parameters={0: G},
                                      color="full", reducer="direct", companion=True)
    # An incoming leg's helicity counts reversed outgoing: (+, -, -, +, +), MHV.
    persisted = c.Runtime(str(built.builder.write()))
    report("g g -> g g g (full colour, persisted helicity family)", persisted, points, {"helicities": ["hmpmpp"]},
           args)


def report(title, runtime, points, selection, args):
    runtime.evaluate(points[:1], **selection)
    rates = []
    for _ in range(args.repeats):
        start = time.perf_counter()
        for i in range(args.calls):
            runtime.evaluate(points[i:i + 1], **selection)
        rates.append(args.calls / (time.perf_counter() - start))
    print(f"{title}: {args.calls} one-point calls per repeat, {args.repeats} repeats")
    print(f"one-point calls/s: best {max(rates):.4g}, median {statistics.median(rates):.4g}")

if __name__ == "__main__":
    main()
