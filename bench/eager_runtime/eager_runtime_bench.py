"""Points per second of `Runtime.evaluate` for e+ e- -> mu+ mu- on the eager
lane at batch sizes 1, 8, 64, 10^3 and 10^6, on one core, and the share of
each call spent outside the lane (argument conversion, checks, dispatch).

The artifact is built by the test-side generator (kernels compiled on the
spot). The Python call is timed here; the lane's own call on the same points
is timed by eager_runtime_bench (the C++ half, built with the tests), pinned
to the same core.

    CORVESTA_BUILD_DIR=build/check python3 bench/eager_runtime/eager_runtime_bench.py [CPU] [--backend cpp|jit]
        [--sizes N,N,...] [--all-helicities]

--backend picks the kernel pack (native DirectTable kernels, the default, or
the JIT's plane applications); --sizes replaces the batch sizes. The
artifact declares the 12 helicities that vanish for massless fermions
structural zeros, as the README example does; --all-helicities builds it
with all 16 computed instead.
"""

import json
import os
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
BUILD = Path(os.environ.get("CORVESTA_BUILD_DIR", ROOT / "build" / "check"))
sys.path.insert(0, os.environ.get("CORVESTA_PYTHON_PATH", str(BUILD / "python")))
sys.path.insert(0, str(ROOT))

import pyvorantel._corvesta as c  # noqa: E402
from tests.support.artifact_builder import qed_eager_runtime_artifact  # noqa: E402

SIZES = (1, 8, 64, 1_000, 1_000_000)


def momenta(n):
    """The points of the C++ half: 91.1876 GeV, muon directions in the same
    sequence."""
    e = 91.1876 / 2
    p = np.arange(n)
    cos = -1.0 + 2.0 * ((p % 997) + 0.5) / 997.0
    sin, phi = np.sqrt(1 - cos * cos), 0.618 * p
    d = np.stack([sin * np.cos(phi), sin * np.sin(phi), cos], 1)
    out = np.zeros((n, 4, 4))
    out[:, :, 0] = e
    out[:, 0, 3], out[:, 1, 3] = -e, e
    out[:, 2, 1:], out[:, 3, 1:] = -e * d, e * d
    return out


def seconds_per_call(f):
    """As the C++ half: doubling repetitions until a run lasts 0.25 s, the
    least of five such measurements."""
    f()
    best = float("inf")
    for _ in range(5):
        n = 1
        while True:
            start = time.perf_counter()
            for _ in range(n):
                f()
            elapsed = time.perf_counter() - start
            if elapsed > 0.25:
                best = min(best, elapsed / n)
                break
            n *= 2
    return best


def options(argv):
    """CPU, backend, sizes and whether the vanishing helicities are declared
    structural zeros, from the command line."""
    cpu, backend, sizes, zeros = None, "cpp", SIZES, True
    args = iter(argv)
    for a in args:
        if a == "--backend":
            backend = next(args)
        elif a == "--all-helicities":
            zeros = False
        elif a == "--sizes":
            sizes = tuple(int(n) for n in next(args).split(","))
        else:
            cpu = int(a)
    if cpu is None:
        cpu = sorted(os.sched_getaffinity(0))[0]
    return cpu, backend, sizes, zeros


def main():
    cpu, backend, sizes, zeros = options(sys.argv[1:])
    os.sched_setaffinity(0, {cpu})
    with tempfile.TemporaryDirectory() as work:
        root = qed_eager_runtime_artifact(Path(work, "ee_mumu"), backend=backend, structural_zeros=zeros).write()
        runtime = c.Runtime(str(root))
        python = {}
        for n in sizes:
            points = momenta(n)
            python[n] = seconds_per_call(lambda: runtime.evaluate(points))
        done = subprocess.run(["taskset", "-c", str(cpu), str(BUILD / "bench" / "eager_runtime" / "eager_runtime_bench"),
                               str(root), *map(str, sizes)], capture_output=True, text=True, check=True)
        native = {r["points"]: r for r in map(json.loads, done.stdout.splitlines())}
    print(f"{backend} kernels, {'12 structural-zero helicities' if zeros else 'all 16 helicities computed'}, one core (cpu {cpu}), load average {os.getloadavg()[0]:.2f}; share outside the lane = 1 - lane time / Runtime.evaluate time")
    print(f"{'points':>9} {'Runtime.evaluate':>18} {'points/s':>13} {'native call':>13} {'lane':>13} "
          f"{'outside lane':>13}")
    for n in sizes:
        lane = native[n]["lane_s"]
        print(f"{n:>9} {python[n] * 1e6:>16.2f}us {n / python[n]:>13,.0f} {native[n]['native_s'] * 1e6:>11.2f}us "
              f"{lane * 1e6:>11.2f}us {100 * (1 - lane / python[n]):>12.1f}%")
    # Outside the lane the call does a fixed amount of work (argument
    # parsing, checks, dispatch) plus one copy of the momenta; at large
    # batches the difference of two timings drowns in their noise, so the
    # fixed part measured on one point gives the share from above.
    if 1 in sizes:
        fixed = python[1] - native[1]["lane_s"]
        print(f"fixed cost outside the lane (one point): {fixed * 1e6:.2f}us; as a share of the call: " +
              ", ".join(f"{n}: {100 * fixed / python[n]:.3f}%" for n in sizes))


if __name__ == "__main__":
    main()
