"""`Runtime.evaluate` on the on-the-fly lane beside the recurrence lane, in
one process: e+ e- -> mu+ mu- and g g -> 2..5 g at leading colour, artifacts
of the test-side generator. Per process:

- first call: a fresh runtime's first `evaluate` of the batch (process
  preparation, every query's recursion, the query family, the evaluation),
  as points/s and seconds, best and median of the repeats (each repeat a
  new runtime);
- warm: `evaluate` of the same batch again, points/s, best and median;
- warm-up: `_on_the_fly_warm_up_f64_json` on a fresh runtime with
  n_cores=1, seconds per query, best and median;
- the recurrence lane's warm `evaluate` of the same batch, and the largest
  relative difference of the two lanes' totals.

From seven gluons on (`--one-helicity-from`) both lanes evaluate the
largest helicity of the first point alone: every helicity would be 128 x
360 queries, hours of construction on one core.

Run it on one pinned core (the warm-up and construction then use one
worker as well):

    taskset -c 13 env CORVESTA_PYTHON_PATH=build/check/python \\
        python3 bench/on_the_fly/runtime_bench.py [--points N] [--repeats R] [--gluons 4,5,6,7] [folder]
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

import pyvorantel._corvesta as c  # noqa: E402
from tests.support import on_the_fly_artifact as oa  # noqa: E402
from tests.support.recurrence import artifact, processes  # noqa: E402
from tests.support.recurrence import berends_giele as bg  # noqa: E402

G = 1.2177
E = 0.31


def gluon_points(n, count, seed=7):
    return bg.physical_points(np.random.default_rng(seed), 1000.0, n - 2, count)


@dataclasses.dataclass
class Case:
    name: str
    otf_root: Path
    rec_root: Path
    parameter: tuple  # (public name, value) of the on-the-fly runtime
    points: np.ndarray
    one_helicity: bool = False  # evaluate the largest helicity only


def cases(folder, gluons, count, one_helicity_from):
    ee = oa.ee_mumu_artifact(folder / "otf-ee").write()
    ee_rec = artifact.lowered_artifact(folder / "rec-ee", processes.ee_mumu_flavours(), "qed-flavours",
                                       parameters={1: E}, prepared=True).builder.write()
    yield Case("e+ e- -> mu+ mu-", ee, ee_rec, ("ee", E), bg.physical_points(np.random.default_rng(5), 500.0, 2, count))
    for n in gluons:
        process = dataclasses.replace(processes.gluons(n), process_id=f"gg_{n}")
        otf = oa.on_the_fly_lane_artifact(folder / f"otf-g{n}", process, "qcd").write()
        rec = artifact.lowered_artifact(folder / f"rec-g{n}", processes.gluons(n), "qcd",
                                        parameters={0: G}).builder.write()
        yield Case(f"g g -> {n - 2} g", otf, rec, ("G", G), gluon_points(n, count), n >= one_helicity_from)


def fresh(case):
    runtime = c.Runtime(str(case.otf_root))
    runtime.set_model_parameter(*case.parameter)
    return runtime


def timed(call):
    start = time.perf_counter()
    out = call()
    return time.perf_counter() - start, out


def summary(values):
    return min(values), statistics.median(values)


def measure(case, repeats):
    p = case.points
    recurrence = c.Runtime(str(case.rec_root))
    selection = {}
    if case.one_helicity:
        resolved = recurrence.evaluate_resolved(p[:1])
        values = np.asarray(resolved.values)[0].sum(axis=1)
        chosen = resolved.helicity_ids[int(np.argmax(values))]
        # The recurrence lane writes "hmp..." where the on-the-fly lane writes "h:-1,+1,...".
        signs = ",".join("-1" if s == "m" else "+1" for s in chosen[1:])
        selection = {"helicities": [chosen]}
        otf_selection = {"helicities": [f"h:{signs}"]}
    else:
        otf_selection = {}
    first, warm = [], []
    totals = None
    for _ in range(repeats):
        runtime = fresh(case)
        seconds, totals = timed(lambda: np.asarray(runtime.evaluate(p, **otf_selection)))
        first.append(seconds)
        for _ in range(3):
            warm.append(timed(lambda: runtime.evaluate(p, **otf_selection))[0])
    queries = json.loads(runtime._on_the_fly_runtime_state_census_json())["retained_request_count"]
    warm_up = []
    for _ in range(repeats):
        runtime = fresh(case)
        report = json.loads(runtime._on_the_fly_warm_up_f64_json(p[:1], otf_selection.get("helicities"), n_cores=1))
        warm_up.append(report["elapsed_seconds"] / report["query_count"])
    recurrence.evaluate(p[:64], **selection)
    rec = [timed(lambda: recurrence.evaluate(p, **selection))[0] for _ in range(3 * repeats)]
    reference = np.asarray(recurrence.evaluate(p, **selection))
    difference = float(np.max(np.abs(totals / reference - 1)))
    return queries, summary(first), summary(warm), summary(warm_up), summary(rec), difference


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("folder", nargs="?")
    parser.add_argument("--points", type=int, default=10_000)
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--gluons", default="4,5,6,7")
    parser.add_argument("--one-helicity-from", type=int, default=7,
                        help="from this many gluons on, evaluate the largest helicity alone")
    args = parser.parse_args()
    folder = Path(args.folder) if args.folder else Path(tempfile.mkdtemp(prefix="otf-runtime-bench-"))
    gluons = [int(x) for x in args.gluons.split(",") if x]
    n = args.points
    print(f"{n} points per call; best / median of {args.repeats} repeats (warm: 3 calls each)")
    print("| process | queries | first call points/s (s) | warm points/s | warm-up s/query | recurrence lane points/s "
          "| max rel. diff |")
    print("|---|---|---|---|---|---|---|")
    for case in cases(folder, gluons, n, args.one_helicity_from):
        queries, first, warm, warm_up, rec, difference = measure(case, args.repeats)
        name = case.name + (" (one helicity)" if case.one_helicity else "")
        print(f"| {name} | {queries} | {n / first[0]:.3g} / {n / first[1]:.3g} ({first[0]:.3f} / {first[1]:.3f}) "
              f"| {n / warm[0]:.3g} / {n / warm[1]:.3g} | {warm_up[0]:.3g} / {warm_up[1]:.3g} "
              f"| {n / rec[0]:.3g} / {n / rec[1]:.3g} | {difference:.1e} |", flush=True)


if __name__ == "__main__":
    main()
