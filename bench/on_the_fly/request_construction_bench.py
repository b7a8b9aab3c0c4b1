"""Query construction inside one request: a fresh runtime's first `evaluate`
of g g -> (n - 2) g at leading colour, every query of the request built,
bound and evaluated, on one pinned core with one construction worker.

Rows: all helicities and colour flows for 8 points (`--all-legs`), and one
MHV helicity (two negative outgoing helicities) for `--one-helicity-legs`,
with seconds per query and the growth of that cost per added gluon. Best and median of the repeats, each repeat a new runtime.

    taskset -c N env CORVESTA_PYTHON_PATH=build/check/python \\
        python3 bench/on_the_fly/request_construction_bench.py [--repeats R] [--all-legs 6] [--one-helicity-legs 5,6,7]
"""

import argparse
import dataclasses
import json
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
sys.path.insert(0, str(ROOT / "bench"))

import pyvorantel._corvesta as c  # noqa: E402
from bench_support import mhv_gluon_helicity  # noqa: E402
from tests.support import on_the_fly_artifact as oa  # noqa: E402
from tests.support.recurrence import berends_giele as bg  # noqa: E402
from tests.support.recurrence import processes  # noqa: E402

G = 1.2177


def artifact(folder, n):
    process = dataclasses.replace(processes.gluons(n), process_id=f"gg_{n}")
    return oa.on_the_fly_lane_artifact(folder / f"otf-g{n}", process, "qcd").write()


def first_evaluate(root, points, selection, repeats):
    times, queries = [], 0
    for _ in range(repeats):
        runtime = c.Runtime(str(root))
        runtime.set_model_parameter("G", G)
        start = time.perf_counter()
        runtime.evaluate(points, **selection)
        times.append(time.perf_counter() - start)
        queries = json.loads(runtime._on_the_fly_runtime_state_census_json())["retained_request_count"]
    return queries, min(times), statistics.median(times)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("folder", nargs="?")
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--all-legs", default="6")
    parser.add_argument("--one-helicity-legs", default="5,6,7")
    args = parser.parse_args()
    folder = Path(args.folder) if args.folder else Path(tempfile.mkdtemp(prefix="otf-request-bench-"))
    print(f"best / median of {args.repeats} fresh runtimes, first evaluate")
    print("| request | queries | seconds | ms per query |")
    print("|---|---|---|---|")
    for n in (int(x) for x in args.all_legs.split(",") if x):
        points = bg.physical_points(np.random.default_rng(7), 1000.0, n - 2, 8)
        queries, best, median = first_evaluate(artifact(folder, n), points, {}, args.repeats)
        print(f"| g g -> {n - 2} g LC, all queries, 8 points | {queries} | {best:.3f} / {median:.3f} "
              f"| {1e3 * best / queries:.3f} / {1e3 * median / queries:.3f} |", flush=True)
    per_query = []
    for n in (int(x) for x in args.one_helicity_legs.split(",") if x):
        points = bg.physical_points(np.random.default_rng(7), 1000.0, n - 2, 1)
        selection = {"helicities": [mhv_gluon_helicity(n)]}
        queries, best, median = first_evaluate(artifact(folder, n), points, selection, args.repeats)
        per_query.append((n, best / queries, median / queries))
        print(f"| g g -> {n - 2} g LC, one helicity, 1 point | {queries} | {best:.3f} / {median:.3f} "
              f"| {1e3 * best / queries:.3f} / {1e3 * median / queries:.3f} |", flush=True)
    for (n0, b0, m0), (n1, b1, m1) in zip(per_query, per_query[1:]):
        print(f"| growth per query, {n0} -> {n1} legs | | | x{b1 / b0:.2f} / x{m1 / m0:.2f} |")


if __name__ == "__main__":
    main()
