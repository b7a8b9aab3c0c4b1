"""The on-the-fly lane's speed and memory targets in one table, on one
pinned core given as the first argument (this script pins itself, and every
child it starts, to that core). Rows:

- g g -> 4 g LC, every query: a fresh runtime's first `evaluate` of 8 points;
- g g -> 5 g LC, one helicity (the MHV one, 720 queries): the whole request of
  a fresh runtime, and its construction alone (the warm-up report);
- growth of the first-request cost per query per added gluon, 5 -> 6 -> 7 legs;
- g g -> g g g LC, 10^6 points in one call: the peak resident memory the
  call adds to the process holding its points, in a child process of its own;
- warm `evaluate` against the recurrence lane in the same process, same
  points: its replay and "supported-sectors" layouts at LC, its direct
  reducer at full colour, for g g -> 2..4 g.

Best and median of the repeats; each construction repeat is a new runtime.

    CORVESTA_PYTHON_PATH=build/check/python python3 bench/on_the_fly/targets_bench.py CORE [--repeats R] [FOLDER]
"""

import argparse
import dataclasses
import json
import os
import statistics
import subprocess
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
from bench_support import mhv_gluon_helicity, status_kib  # noqa: E402
from tests.support import on_the_fly_artifact as oa  # noqa: E402
from tests.support.recurrence import artifact, processes  # noqa: E402
from tests.support.recurrence import berends_giele as bg  # noqa: E402

G = 1.2177
MEMORY_POINTS = 1_000_000
WARM_POINTS = {4: 20_000, 5: 4_000, 6: 512}


def otf_artifact(folder, n, color="lc"):
    process = dataclasses.replace(processes.gluons(n), process_id=f"gg_{n}")
    return oa.on_the_fly_lane_artifact(folder / f"otf-g{n}-{color}", process, "qcd", color=color).write()


def recurrence_artifact(folder, n, color, layout="replay"):
    return artifact.lowered_artifact(folder / f"rec-g{n}-{color}-{layout}", processes.gluons(n), "qcd",
                                     parameters={0: G}, color=color, reducer="direct", layout=layout).builder.write()


def fresh(root):
    runtime = c.Runtime(str(root))
    runtime.set_model_parameter("G", G)
    return runtime


def points(n, count, seed=7):
    return bg.physical_points(np.random.default_rng(seed), 1000.0, n - 2, count)


def best_median(values):
    return min(values), statistics.median(values)


def first_request(root, p, helicities, repeats):
    times, queries = [], 0
    for _ in range(repeats):
        runtime = fresh(root)
        start = time.perf_counter()
        runtime.evaluate(p, **({"helicities": helicities} if helicities else {}))
        times.append(time.perf_counter() - start)
        queries = json.loads(runtime._on_the_fly_runtime_state_census_json())["retained_request_count"]
    return queries, best_median(times)


def construction(root, p, helicities, repeats):
    times = []
    for _ in range(repeats):
        report = json.loads(fresh(root)._on_the_fly_warm_up_f64_json(p[:1], helicities, n_cores=1))
        times.append(report["elapsed_seconds"])
    return best_median(times)


def warm_rates(runtimes, p, calls):
    """Best and median points per second of each runtime. Their calls
    alternate, so a slow spell of the host falls on both alike."""
    for runtime in runtimes:
        runtime.evaluate(p[:64])
    times = [[] for _ in runtimes]
    for _ in range(calls):
        for runtime, spent in zip(runtimes, times):
            start = time.perf_counter()
            runtime.evaluate(p)
            spent.append(time.perf_counter() - start)
    return [(len(p) / min(t), len(p) / statistics.median(t)) for t in times]


def memory_child(root):
    """Run in a child: the peak resident memory one 10^6-point call adds,
    in MiB, and whether its values match 64-point calls."""
    runtime = fresh(root)
    p = points(5, MEMORY_POINTS, seed=3)
    runtime.evaluate(p[:8])
    # Making the points peaks far above what they keep: reset the peak to
    # the resident memory now, so that it measures the call alone.
    Path("/proc/self/clear_refs").write_text("5")
    base = status_kib("VmRSS")
    values = np.asarray(runtime.evaluate(p))
    peak = status_kib("VmHWM")
    sample = np.concatenate([np.asarray(runtime.evaluate(p[i:i + 64])) for i in range(0, MEMORY_POINTS, 250_000)])
    same = bool(np.array_equal(sample, np.concatenate([values[i:i + 64] for i in range(0, MEMORY_POINTS, 250_000)])))
    print(json.dumps({"peak_mib": (peak - base) / 1024, "same": same}))


def row(measure, now, target):
    print(f"| {measure} | {now} | {target} |", flush=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("core", type=int)
    parser.add_argument("folder", nargs="?")
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--memory-child", help=argparse.SUPPRESS)
    parser.add_argument("--skip", default="", help="rows to leave out: all4,one5,growth,memory,warm")
    # Intermixed: the folder may follow the options (CORE --repeats R FOLDER).
    args = parser.parse_intermixed_args()
    os.sched_setaffinity(0, {args.core})
    if args.memory_child:
        return memory_child(args.memory_child)
    skip = set(args.skip.split(","))
    folder = Path(args.folder) if args.folder else Path(tempfile.mkdtemp(prefix="otf-targets-bench-"))
    r = args.repeats
    print(f"core {args.core}; best / median of {r} repeats")
    print("| measure | now | target |")
    print("|---|---|---|")
    if "all4" not in skip:
        queries, (best, median) = first_request(otf_artifact(folder, 6), points(6, 8), None, r)
        row(f"g g -> 4 g LC, all {queries} queries, fresh runtime's first evaluate of 8 points",
            f"{best:.2f} / {median:.2f} s", "<= 2 s")
    per_query = {}
    for n in (5, 6, 7):
        if n != 7 and "growth" in skip:
            continue
        if n == 7 and "one5" in skip and "growth" in skip:
            continue
        root = otf_artifact(folder, n)
        p = points(n, 1)
        queries, (best, median) = first_request(root, p, [mhv_gluon_helicity(n)], r)
        per_query[n] = (best / queries, median / queries)
        if n == 7 and "one5" not in skip:
            built = construction(root, p, [mhv_gluon_helicity(n)], r)
            row(f"g g -> 5 g LC, one helicity ({queries} queries), whole request",
                f"{best:.3f} / {median:.3f} s (construction alone {built[0]:.3f} / {built[1]:.3f} s)", "<= 0.5 s")
    if "growth" not in skip:
        growth = [f"x{per_query[b][0] / per_query[a][0]:.2f} / x{per_query[b][1] / per_query[a][1]:.2f}"
                  for a, b in ((5, 6), (6, 7))]
        row("growth per query per added gluon, 5 -> 6 -> 7 legs", ", ".join(growth), "<= x3")
    if "memory" not in skip:
        done = subprocess.run([sys.executable, __file__, str(args.core), "--memory-child", str(otf_artifact(folder, 5))],
                              capture_output=True, text=True, check=True)
        out = json.loads(done.stdout.strip().splitlines()[-1])
        row("g g -> g g g LC, 10^6 points in one call, peak the call adds",
            f"+{out['peak_mib']:.0f} MiB ({'bit-identical' if out['same'] else 'DIFFERENT'} to 64-point calls)",
            "<= 1 GB")
    if "warm" not in skip:
        # Each colour's recurrence layouts, with the label and target of each.
        against = {"lc": (("replay", "replay layout at LC", ">= 1.0x"),
                          ("supported-sectors", '"supported-sectors" layout at LC', "none")),
                   "full": (("replay", "direct reducer at full colour", ">= 0.75x"),)}
        for color, layouts in against.items():
            ratios = [[] for _ in layouts]
            for n in (4, 5, 6):
                p = points(n, WARM_POINTS[n], seed=11)
                recurrences = [c.Runtime(str(recurrence_artifact(folder, n, color, layout))) for layout, _, _ in layouts]
                otf, *recs = warm_rates([fresh(otf_artifact(folder, n, color))] + recurrences, p, 3 * r)
                for ratio, rec in zip(ratios, recs):
                    ratio.append(f"{n - 2} g {otf[0] / rec[0]:.2f} / {otf[1] / rec[1]:.2f}x")
            for (_, label, target), ratio in zip(layouts, ratios):
                row(f"warm evaluation against the recurrence lane's {label}, g g -> 2, 3, 4 g", ", ".join(ratio),
                    target)


if __name__ == "__main__":
    main()
