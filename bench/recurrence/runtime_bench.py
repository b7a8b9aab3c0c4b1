"""Points per second of `Runtime.evaluate` on recurrence artifacts of the
test-side generator, g g -> g g, g g g and g g g g at leading colour, one
core, a batch of 10^4 points; then the C++ split of the same artifacts
into the runtime's evaluation and its direct plan runtime alone
(recurrence_runtime_bench), when that is built; then e+ e- -> mu+ mu- with
its prepared kernels run natively (the generator's C library) and as JIT
P-kernels (plane applications at the host's widest SIMD), for batches of 1,
64, 10^3 and 10^5 points, and g g -> t tbar at full colour (m = 173) with
the top's kernels native, as JIT P-kernels, and with the gluon's built-in
kernels as JIT P-kernels too ("jit-all"). Run it under `taskset -c 0` for
one core; `--kernels` runs only the native-beside-JIT part.

    CORVESTA_PYTHON_PATH=build/check/python python3 bench/recurrence/runtime_bench.py [--kernels] [folder]
"""

import os
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import numpy as np

ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, os.environ.get("CORVESTA_PYTHON_PATH", str(ROOT / "build" / "check" / "python")))
sys.path.insert(0, str(ROOT))

import pyvorantel._corvesta as c  # noqa: E402
from tests.support.recurrence import artifact, processes  # noqa: E402
from tests.support.recurrence import berends_giele as bg  # noqa: E402

POINTS = 10_000


def physical_points(n, count, seed=7):
    return bg.physical_points(np.random.default_rng(seed), 1000.0, n - 2, count)


def best_rate(runtime, p, repeats=3):
    """Best of `repeats` timings; a small batch is timed over as many calls
    as fill about 0.2 s, so that one call's timer noise does not decide."""
    runtime.evaluate(p[:64])
    start = time.perf_counter()
    runtime.evaluate(p)
    calls = max(1, int(0.2 / max(time.perf_counter() - start, 1e-9)))
    best = float("inf")
    for _ in range(repeats):
        start = time.perf_counter()
        for _ in range(calls):
            runtime.evaluate(p)
        best = min(best, (time.perf_counter() - start) / calls)
    return len(p) / best


def prepared_kernels(folder):
    """Native beside JIT P-kernels on the QED s-channel process."""
    from tests.python.test_recurrence_runtime import E, lepton_points
    runtimes = {}
    for kind, prepared in (("native", True), ("jit", "jit")):
        built = artifact.lowered_artifact(folder / f"ee-mumu-{kind}", processes.ee_mumu_flavours(), "qed-flavours",
                                          parameters={1: E}, prepared=prepared)
        runtimes[kind] = c.Runtime(str(built.builder.write()))
    for count in (1, 64, 1000, 100_000):
        p = lepton_points(count, 11)
        rates = {kind: best_rate(rt, p, 3 if count < 100_000 else 1) for kind, rt in runtimes.items()}
        print(f"e+ e- -> mu+ mu-, {count} points: native {rates['native']:.3g} points/s, "
              f"JIT {rates['jit']:.3g} points/s")


def top_kernels(folder):
    """g g -> t tbar: native top kernels beside JIT ones (gluons built in),
    and everything but sources and closures JIT."""
    mass = 173.0
    ids = artifact.prepared_parameter_ids("qcd-top")
    parameters = {ids["param:G"]: 1.2, ids["param:MT"]: mass, ids["param:aS"]: 0.118}
    runtimes = {}
    for kind, prepared in (("native", True), ("jit", "jit"), ("jit-all", "jit-all")):
        built = artifact.lowered_artifact(folder / f"gg-ttbar-{kind}", processes.gg_ttbar(), "qcd-top",
                                          prepared=prepared, parameters=parameters, color="full")
        runtimes[kind] = c.Runtime(str(built.builder.write()))
    for count in (1, 64, 1000, 100_000):
        _, p, _ = bg.gg_ttbar_points(mass, count, 13)
        rates = {kind: best_rate(rt, p, 3 if count < 100_000 else 1) for kind, rt in runtimes.items()}
        print(f"g g -> t tbar, {count} points: native {rates['native']:.3g} points/s, "
              f"JIT {rates['jit']:.3g} points/s, JIT with gluon kernels {rates['jit-all']:.3g} points/s")


def main():
    args = [a for a in sys.argv[1:] if a != "--kernels"]
    folder = Path(args[0]) if args else Path(tempfile.mkdtemp(prefix="recurrence-bench-"))
    if "--kernels" in sys.argv[1:]:
        prepared_kernels(folder)
        top_kernels(folder)
        return
    roots = []
    for n in (4, 5, 6):
        built = artifact.lowered_artifact(folder / f"gg-{'g' * (n - 2)}", processes.gluons(n), "qcd",
                                          parameters={0: 1.2177})
        root = built.builder.write()
        roots.append(root)
        runtime = c.Runtime(str(root))
        p = physical_points(n, POINTS)
        runtime.evaluate(p[:64])
        best = float("inf")
        for _ in range(1 if n > 5 else 3):
            start = time.perf_counter()
            runtime.evaluate(p)
            best = min(best, time.perf_counter() - start)
        print(f"g g -> {n - 2} g: Runtime.evaluate {POINTS / best:.3g} points/s ({best:.3f} s for {POINTS})")
    bench = ROOT / "build" / "check" / "bench" / "recurrence" / "recurrence_runtime_bench"
    if bench.exists():
        subprocess.run([str(bench), *map(str, roots)], check=True)
    prepared_kernels(folder)
    top_kernels(folder)


if __name__ == "__main__":
    main()
