"""Instructions per point of `Runtime.evaluate` on the eager lane, counted
by callgrind: e+ e- -> mu+ mu- and g g -> g g g (leading colour), each with
its native and its JIT pack; "ee0" is e+ e- -> mu+ mu- with the 12
helicities that vanish declared structural zeros, as the README example and
eager_runtime_bench build it, and "ggggg0" g g -> g g g with its 12
vanishing helicities declared so, as eager_qcd_bench builds it. The artifacts and points are built first, then
one process per case runs under callgrind twice, with one and with three
evaluations of the same batch; the difference of the two counts, divided by
twice the points, is the cost of an evaluation alone (the load, the
interpreter and the first call's preparation cancel). With --annotate the
functions that take the most instructions in the difference are listed.

    CORVESTA_BUILD_DIR=build/check python3 bench/eager/eager_instructions.py [--annotate] [--points N] [CASE ...]

--points replaces every case's point count (a larger batch shows whether
the count per point depends on the batch size).
"""

import os
import re
import subprocess
import sys
import tempfile
from pathlib import Path

# numpy's BLAS threads spin while the runner waits and callgrind counts
# them, a different amount in each run; one thread keeps them out.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import numpy as np  # noqa: E402

ROOT = Path(__file__).resolve().parents[2]
BUILD = Path(os.environ.get("CORVESTA_BUILD_DIR", ROOT / "build" / "check"))
PYTHON_PATH = os.environ.get("CORVESTA_PYTHON_PATH", str(BUILD / "python"))
sys.path.insert(0, PYTHON_PATH)
sys.path.insert(0, str(ROOT))
sys.path.insert(0, str(ROOT / "bench"))

from bench_support import callgrind_instructions  # noqa: E402

# Points per case: enough that the per-point work dominates the per-call
# work, few enough that callgrind finishes in a minute.
CASES = {
    "ee-cpp": 10_000,
    "ee-jit": 10_000,
    "ee0-cpp": 10_000,
    "ee0-jit": 10_000,
    "ggggg-cpp": 1_000,
    "ggggg-jit": 1_000,
    "ggggg0-cpp": 1_000,
    "ggggg0-jit": 1_000,
}

RUNNER = """
import sys
sys.path.insert(0, sys.argv[1])
import numpy as np
import pyvorantel._corvesta as c
runtime = c.Runtime(sys.argv[2])
points = np.load(sys.argv[3])
for _ in range(int(sys.argv[4])):
    runtime.evaluate(points)
"""


def build(case, work, n):
    from tests.python.test_eager_qcd import two_to_three, two_to_two
    from tests.support.artifact_builder import qcd_eager_runtime_artifact, qed_eager_runtime_artifact
    from tests.support.eager_input import gluons_lc

    process, backend = case.split("-")
    rng = np.random.default_rng(1)
    if process in ("ee", "ee0"):
        artifact = qed_eager_runtime_artifact(work / case, backend=backend, structural_zeros=process == "ee0")
        points = two_to_two(rng, n)
    else:
        builder = gluons_lc(3, structural_zeros=process == "ggggg0")
        artifact = qcd_eager_runtime_artifact(work / case, builder, backend=backend)
        points = two_to_three(rng, n)
    points = points.copy()
    points[:, :2] *= -1
    np.save(work / f"{case}.npy", points)
    return artifact.write(), work / f"{case}.npy"


def count(root, points, calls, out):
    total = callgrind_instructions([sys.executable, "-c", RUNNER, PYTHON_PATH, str(root), str(points), str(calls)], out)
    if total is None:
        raise RuntimeError(f"callgrind counted nothing in {out}")
    return total


def self_costs(out):
    """Exclusive instructions per function of a callgrind output."""
    done = subprocess.run(["callgrind_annotate", "--inclusive=no", "--threshold=100", str(out)], check=True,
                          capture_output=True, text=True)
    costs = {}
    for line in done.stdout.splitlines():
        m = re.match(r"\s*([\d,]+)\s+(?:\([^)]*\)\s+)?(.*)$", line)
        if m and ":" in m.group(2) and not m.group(2).startswith("=>"):
            # Each run loads the native kernels from its own scratch copy.
            name = re.sub(r"/tmp/\.pyvorantel-native-[\d-]+/", "", m.group(2).strip())
            costs[name] = costs.get(name, 0) + int(m.group(1).replace(",", ""))
    return costs


def main():
    argv = sys.argv[1:]
    points = None
    if "--points" in argv:
        at = argv.index("--points")
        points = int(argv[at + 1])
        del argv[at:at + 2]
    args = [a for a in argv if not a.startswith("--")]
    annotate = "--annotate" in argv
    keep = os.environ.get("CORVESTA_CALLGRIND_DIR")
    with tempfile.TemporaryDirectory() as scratch:
        work = Path(keep or scratch)
        work.mkdir(parents=True, exist_ok=True)
        for case in args or CASES:
            n = points or CASES[case]
            root, batch = build(case, work, n)
            one, three = work / f"{case}.1.out", work / f"{case}.3.out"
            per_point = (count(root, batch, 3, three) - count(root, batch, 1, one)) / (2 * n)
            print(f"{case:10s} {n:>7} points  {per_point:12,.0f} instructions/point", flush=True)
            if annotate:
                a, b = self_costs(one), self_costs(three)
                rows = sorted(((b.get(k, 0) - a.get(k, 0)) / (2 * n), k) for k in set(a) | set(b))
                for cost, name in reversed(rows[-25:]):
                    if cost >= 1:
                        print(f"    {cost:10,.0f}  {name[:140]}")


if __name__ == "__main__":
    main()
