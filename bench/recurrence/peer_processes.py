"""Points per second of `Runtime.evaluate` on the processes that other
generators are usually compared on, one pinned core, double precision,
helicity-summed, artifacts of the test-side generator:

    g g -> t tbar + 0 ... 3 g   full colour (direct reducer; massive top, m = 173;
                                one current per reflection class of the
                                pure-gluon currents unless --every-current)
    g g -> 4 g, 5 g             leading colour (shared currents and sectors,
                                one per reflection class, the helicities
                                that do not vanish at tree level, or
                                --lc-layout another of LC_LAYOUTS) and full colour
                                (symmetric-group colour reducer, one current
                                per reflection class unless --every-current)
    g g -> 6 g                  leading colour (replayed orderings unless
                                --lc-layout names another)
    e+ e- -> mu+ mu-            (prepared QED kernels, native)

For each: best and median points per processor second over repeated
whole-batch evaluations (batch 10^4, fewer for the slowest cases, each
repeat at least a second of work), instructions per point where `perf
stat` can count them (the difference of two child runs that differ only
in the number of evaluations, so building and loading cancel), or under
callgrind with `--callgrind N` (in one process: the mean of repeated
evaluations of the first N points, each split off by a dump after it), the
runtime profile's share of the inclusive recurrence schedule spent in
source kernels, contribution kernels, current finalization and amplitude
closure, the share of `evaluate`'s time outside that schedule (colour,
momentum fill, the call) and the profile road's own colour share (see
profile_shares: not `evaluate`'s at leading colour). The line "kernel variant"
names the built-in kernels' instruction set this host's features select
(a build older than the variants has only the baseline).

The default run covers the cases that finish in a few minutes; `--big` adds
g g -> t tbar g g g, g g -> 5 g (both colours) and g g -> 6 g at LC.

With `--save-values DIR` each case's batch values are written to DIR, and
with `--compare-values DIR` compared bit for bit with the ones saved there
(a change meant to keep every result bit: run once before it, once after).

    CORVESTA_PYTHON_PATH=build/check/python taskset -c 5 python3 bench/recurrence/peer_processes.py [--big] [--only NAME]... [--repeats N] [--lc-layout L] [--every-current] [--save-values DIR | --compare-values DIR] [folder]
"""

import argparse
import os
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

# One pinned core: NumPy's BLAS threads would only spin beside the engine on
# it and take its time (the test command sets the same).
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import numpy as np

ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, os.environ.get("CORVESTA_PYTHON_PATH", str(ROOT / "build" / "check" / "python")))
sys.path.insert(0, str(ROOT))

import pyvorantel._corvesta as c  # noqa: E402
from tests.support.recurrence import artifact, processes  # noqa: E402
from tests.support.recurrence import berends_giele as bg  # noqa: E402

sys.path.insert(0, str(Path(__file__).resolve().parent))
from top_runtime_bench import physical_points as top_points  # noqa: E402  (the same top-pair points)


MASS = 173.0
G = 1.2177
E = 0.30282212


def gluon_points(n, count, seed=11):
    return bg.physical_points(np.random.default_rng(seed), 1000.0, n - 2, count)


def lepton_points(count, seed=11):
    from tests.python.test_recurrence_runtime import lepton_points as points
    return points(count, seed)


# Full colour keeps one current of each mirror pair of pure-gluon currents
# (artifact.lowered_artifact's reflection_classes; the top line's currents
# have no mirror image and stay as they are), so fewer currents are
# built; the totals of 4 g are those of every current built to the
# bit, the top pair's agree with them to rounding (a folded current's sum
# is formed in another order); --every-current builds them all.
def top_case(extra, count, reflect=True):
    def build(folder):
        ids = artifact.prepared_parameter_ids("qcd-top")
        parameters = {ids["param:G"]: 1.2, ids["param:MT"]: MASS, ids["param:aS"]: 0.118}
        return artifact.lowered_artifact(folder, processes.gg_ttbar(extra), "qcd-top", prepared=True,
                                         parameters=parameters, color="full", reducer="direct",
                                         reflection_classes=reflect)
    label = "full colour" if reflect else "full colour, every current"
    return ("g g -> t tbar" + " g" * extra + ", " + label, build, lambda: top_points(extra, count))


# "reflected" and "union-reflected": layouts "contracted" and "union" with
# one current per reflection class (artifact.lowered_artifact's
# reflection_classes); "reflected-sectors" also closes one sector of each
# mirror pair, and "supported-sectors" only the helicities the tree-level
# helicity-support proof keeps of those.
LC_LAYOUTS = ("replay", "contracted", "union", "reflected", "union-reflected", "reflected-sectors",
              "supported-sectors")


def default_lc_layout(n):
    """The LC layout a case runs without --lc-layout: shared currents, one
    per reflection class, over one sector of each mirror pair and the
    helicities that do not vanish at tree level ("supported-sectors": one
    recursion over the orderings, a diagonal colour payload weighing each
    kept sector twice), the fewest instructions measured for g g -> 4 g and
    5 g (see docs/performance.md) and faster than full colour, which runs
    all the currents and adds the colour matrix. g g -> 6 g replays: its
    shared-current plan takes minutes and gigabytes to lower."""
    return "supported-sectors" if n <= 7 else "replay"


def gluon_case(n, color, count, lc_layout=None, reflect=True):
    """`lc_layout` picks the LC layout (one of LC_LAYOUTS); None takes
    default_lc_layout's. `reflect`: full colour with one current of each
    mirror pair (see top_case)."""
    layout = (lc_layout or default_lc_layout(n)) if color == "lc" else "replay"
    reflection_classes = layout == "union-reflected" or (color == "full" and reflect)
    if layout == "union-reflected":
        layout = "union"
    # Full colour through the symmetric-group reducer: on the 8-point tiles
    # of these processes it avoids the direct reducer's fixed cost per tile
    # for its dense entries (the totals agree to 1e-12).
    reducer = "symmetric-group" if color == "full" else "direct"

    def build(folder):
        return artifact.lowered_artifact(folder, processes.gluons(n), "qcd", parameters={0: G}, color=color,
                                         layout=layout, reducer=reducer, reflection_classes=reflection_classes)
    label = (("full colour, symmetric-group reducer" + ("" if reflect else ", every current")) if color != "lc" else
             {"contracted": "LC, shared currents", "union": "LC, all-flow union",
              "reflected": "LC, shared currents, one per reflection class",
              "reflected-sectors": "LC, shared currents and sectors, one per reflection class",
              "supported-sectors": "LC, shared currents and sectors, one per reflection class, supported helicities"
              }.get(layout, "LC, replay"))
    if color == "lc" and reflection_classes:
        label = "LC, all-flow union, one current per reflection class"
    return (f"g g -> {n - 2} g, {label}", build, lambda: gluon_points(n, count))


def lepton_case(count):
    def build(folder):
        return artifact.lowered_artifact(folder, processes.ee_mumu_flavours(), "qed-flavours", parameters={1: E},
                                         prepared=True)
    return ("e+ e- -> mu+ mu-", build, lambda: lepton_points(count))


def cases(big, lc_layout=None, reflect=True):
    out = [top_case(0, 10_000, reflect), top_case(1, 10_000, reflect), top_case(2, 2_000, reflect),
           gluon_case(6, "lc", 2_000, lc_layout), gluon_case(6, "full", 500, reflect=reflect), lepton_case(10_000)]
    if big:
        out += [top_case(3, 128, reflect), gluon_case(7, "lc", 256, lc_layout),
                gluon_case(7, "full", 32, reflect=reflect), gluon_case(8, "lc", 16, lc_layout)]
    return out


def timings(runtime, points, repeats):
    """Processor seconds per whole-batch evaluation: `repeats` samples, each
    the mean of as many calls as fill about a second. Processor time, not
    wall time: on a shared machine the wall clock also counts the time other
    processes hold the core."""
    runtime.evaluate(points[:8])
    start = time.process_time()
    runtime.evaluate(points)
    calls = max(1, int(1.0 / max(time.process_time() - start, 1e-9)))
    out = []
    for _ in range(repeats):
        start = time.process_time()
        for _ in range(calls):
            runtime.evaluate(points)
        out.append((time.process_time() - start) / calls)
    return out


def profile_shares(runtime, points, evaluate_seconds):
    """The role shares of the recurrence schedule from `runtime.profile`,
    and the share of `evaluate`'s time (`evaluate_seconds` a batch) spent
    outside the schedule: colour reduction, momentum fill and the call
    around them. The profile's own colour share is not `evaluate`'s: at
    leading colour the profile takes the resolved road (one value per
    point, helicity and flow, strided), whose reduction costs several times
    the squared moduli `evaluate` sums; it is printed as "profile colour"."""
    p = runtime.profile(points)
    schedule = p["recurrence_schedule_time_s"] or float("nan")
    shares = {name: p[key] / schedule for name, key in (
        ("sources", "recurrence_source_kernel_time_s"), ("contributions", "recurrence_contribution_kernel_time_s"),
        ("finalizations", "recurrence_finalization_time_s"), ("closures", "recurrence_closure_time_s"))}
    shares["outside schedule/evaluate"] = max(0.0, 1.0 - p["recurrence_schedule_time_s"] / evaluate_seconds)
    shares["profile colour/wall"] = p["reduction_time_s"] / p["wall_time_s"]
    return shares


def child(artifact_path, points_path, calls):
    """Run by `perf stat`: load, evaluate `calls` times, exit."""
    runtime = c.Runtime(artifact_path)
    points = np.load(points_path)
    for _ in range(calls):
        runtime.evaluate(points)


def _perf_count(cmd):
    cmd = ["perf", "stat", "-x,", "-e", "instructions:u"] + cmd
    try:
        done = subprocess.run(cmd, capture_output=True, text=True, env=os.environ, timeout=600)
    except (OSError, subprocess.TimeoutExpired):
        return None
    value = next((line.split(",")[0] for line in done.stderr.splitlines() if "instructions" in line), "")
    return int(value) if done.returncode == 0 and value.isdigit() else None


SLOPE_CALLS = 3


def slope_child(artifact_path, points_path):
    """Run under callgrind: load, evaluate the points once to size the
    buffers, then SLOPE_CALLS times more."""
    runtime = c.Runtime(artifact_path)
    points = np.load(points_path)
    for _ in range(1 + SLOPE_CALLS):
        runtime.evaluate(points)


def callgrind_slope(artifact_path, points_path, count):
    """Instructions per point under callgrind, for machines whose perf
    cannot count them (virtual machines), measured in one process: a dump
    after every return from `evaluate` splits the run into the start
    (interpreter, load, first call) and one part per later call, whose mean
    over the `count` points is the slope of instructions in the number of
    evaluations. None where valgrind is missing or the run fails."""
    with tempfile.TemporaryDirectory() as folder:
        out = os.path.join(folder, "callgrind.out")
        cmd = ["valgrind", "--tool=callgrind", f"--callgrind-out-file={out}",
               "--dump-after=*runtime_evaluate(*", sys.executable, __file__, "--slope-child", artifact_path,
               points_path]
        try:
            done = subprocess.run(cmd, capture_output=True, text=True, timeout=3600)
        except (OSError, subprocess.TimeoutExpired):
            return None
        if done.returncode != 0:
            return None
        parts = []
        for k in range(2, 2 + SLOPE_CALLS):
            path = Path(f"{out}.{k}")
            if not path.exists():
                return None
            lines = path.read_text(encoding="utf-8", errors="replace").splitlines()
            total = next((int(line.split()[1]) for line in lines if line.startswith(("summary:", "totals:"))), None)
            if total is None:
                return None
            parts.append(total)
    return sum(parts) / (SLOPE_CALLS * count)


def instructions(artifact_path, points_path, count, counter=_perf_count):
    """Instructions per point from two child runs (1 and 3 evaluations), or
    None where the counter cannot count instructions here."""
    counts = []
    for calls in (1, 3):
        value = counter([sys.executable, __file__, "--child", artifact_path, points_path, str(calls)])
        if value is None:
            return None
        counts.append(value)
    return (counts[1] - counts[0]) / (2 * count)


def values_file(folder, name):
    """The file of one case's batch values: its name with every run of
    other characters than letters and digits turned into one "-"."""
    slug = "".join(ch if ch.isalnum() else " " for ch in name).split()
    return Path(folder) / ("-".join(slug) + ".npy")


def compare_values(path, values):
    """"identical", or how many of the batch values differ in any bit from
    the ones saved at `path` (NaNs compared by their bits too)."""
    if not path.exists():
        return f"no saved values at {path}"
    saved = np.load(path)
    if saved.shape != values.shape:
        return f"shape {values.shape} against saved {saved.shape}"
    differ = int(np.count_nonzero(saved.view(np.uint64) != values.view(np.uint64)))
    return "identical" if differ == 0 else f"{differ} of {values.size} values differ"


def kernel_variant(features):
    """The built-in kernels' and the colour work's point loops this host
    selects (the engine's gate, builtin_kernel_isa in
    core/foundations/cpu_features.hpp)."""
    if {"avx2", "fma"} <= features:
        return "avx512" if {"avx512f", "avx512dq", "avx512vl"} <= features else "avx2-fma"
    return "baseline"


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "--child":
        child(sys.argv[2], sys.argv[3], int(sys.argv[4]))
        return
    if len(sys.argv) > 1 and sys.argv[1] == "--slope-child":
        slope_child(sys.argv[2], sys.argv[3])
        return
    parser = argparse.ArgumentParser()
    parser.add_argument("--big", action="store_true", help="add the slow cases")
    parser.add_argument("--only", action="append",
                        help="run only the cases whose name contains this text (repeatable: any of them)")
    parser.add_argument("--repeats", type=int, default=5)
    parser.add_argument("--lc-layout", choices=LC_LAYOUTS,
                        help="the LC gluon cases' artifact layout (default: shared currents and sectors, one "
                             "per reflection class, supported helicities, the fewest instructions measured, "
                             "for 4 g and 5 g; replay for 6 g)")
    parser.add_argument("--every-current", action="store_true",
                        help="full colour without the four-gluon reflection proofs: every pure-gluon current and "
                             "its mirror image built (the default keeps one of each pair)")
    parser.add_argument("--no-perf", action="store_true")
    parser.add_argument("--callgrind", type=int, metavar="POINTS",
                        help="where perf cannot count instructions, count them under callgrind over the first POINTS points")
    values = parser.add_mutually_exclusive_group()
    values.add_argument("--save-values", metavar="DIR", help="write each case's batch values to DIR")
    values.add_argument("--compare-values", metavar="DIR",
                        help="compare each case's batch values bit for bit with those saved in DIR")
    parser.add_argument("folder", nargs="?")
    args = parser.parse_args()
    folder = Path(args.folder) if args.folder else Path(tempfile.mkdtemp(prefix="peer-bench-"))
    print(f"cpus {sorted(os.sched_getaffinity(0))}, load average {os.getloadavg()[0]:.2f} "
          f"{os.getloadavg()[1]:.2f} {os.getloadavg()[2]:.2f}", flush=True)
    features = set(c.target_info().cpu_features)
    print(f"host features {' '.join(sorted(f for f in features if f.startswith(('avx', 'fma'))))}; "
          f"kernel variant {kernel_variant(features)} (the built-in kernels' and the colour loop's; "
          "no profile or metadata field names it)", flush=True)
    for index, (name, build, make_points) in enumerate(cases(args.big, args.lc_layout, not args.every_current)):
        if args.only and not any(text in name for text in args.only):
            continue
        start = time.perf_counter()
        built = build(folder / f"case{index}")
        path = str(built.builder.write())
        runtime = c.Runtime(path)
        points = make_points()
        prepared = time.perf_counter() - start
        if args.save_values or args.compare_values:
            batch = np.ascontiguousarray(np.asarray(runtime.evaluate(points), dtype=np.float64))
            if args.save_values:
                Path(args.save_values).mkdir(parents=True, exist_ok=True)
                np.save(values_file(args.save_values, name), batch)
            else:
                print(f"{name}: batch values {compare_values(values_file(args.compare_values, name), batch)}",
                      flush=True)
        seconds = timings(runtime, points, args.repeats)
        best, median = len(points) / min(seconds), len(points) / statistics.median(seconds)
        shares = profile_shares(runtime, points, statistics.median(seconds))
        ipp = None
        if not args.no_perf:
            points_path = str(folder / f"case{index}-points.npy")
            np.save(points_path, points)
            ipp = instructions(path, points_path, len(points))
            if ipp is None and args.callgrind:
                few = points[:args.callgrind]
                np.save(points_path, few)
                ipp = callgrind_slope(path, points_path, len(few))
        share_text = " ".join(f"{k} {v:.0%}" for k, v in shares.items())
        ipp_text = f"{ipp:.3g} instructions/point" if ipp is not None else "instructions n/a"
        print(f"{name}: batch {len(points)}: best {best:.4g} points/s, median {median:.4g} points/s (processor time), {ipp_text}; "
              f"{share_text} (built and loaded in {prepared:.1f} s)", flush=True)


if __name__ == "__main__":
    main()
