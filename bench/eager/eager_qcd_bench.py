"""Points per second of `Runtime.evaluate`, `evaluate_resolved` and `profile`
(with the share of the kernels in the profile) on the eager lane at 10^4
points on one core: e+ e- -> mu+ mu-, g g -> g g at leading colour (6 orderings x 16
helicities), g g -> g g g at leading colour (24 orderings x 32 helicities)
and u u~ -> g g at full colour. The artifacts are built by the test-side
generator with their native kernels compiled on the spot, and again with a
"jit" pack (plane applications compiled from Symbolica listings, host width).
Each QCD process is measured twice: with every helicity computed, and
("zeros") with the helicities whose tree amplitudes vanish identically
declared structural zeros (12 of 32 for g g -> g g g, 10 of 16 for
g g -> g g, 12 of 16 for u u~ -> g g), which the lane never evaluates.

    CORVESTA_BUILD_DIR=build/check python3 bench/eager/eager_qcd_bench.py [CPU] [--repeats N] [--only TEXT]

--repeats measures `evaluate` N times (best and median printed); --only
keeps the cases whose name contains TEXT.
"""

import os
import statistics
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
from tests.python.test_eager_qcd import two_to_three, two_to_two  # noqa: E402
from tests.support.artifact_builder import qcd_eager_runtime_artifact, qed_eager_runtime_artifact  # noqa: E402
from tests.support.eager_input import gluons_lc, uu_to_gg  # noqa: E402

POINTS = 10_000


def seconds_per_call(f):
    """Doubling repetitions until a run lasts 0.5 s."""
    f()
    n = 1
    while True:
        start = time.perf_counter()
        for _ in range(n):
            f()
        elapsed = time.perf_counter() - start
        if elapsed > 0.5:
            return elapsed / n
        n *= 2


def physical(k):
    p = k.copy()
    p[:, :2] *= -1
    return p


def options(argv):
    cpu, repeats, only = None, 1, ""
    args = iter(argv)
    for a in args:
        if a == "--repeats":
            repeats = int(next(args))
        elif a == "--only":
            only = next(args)
        else:
            cpu = int(a)
    if cpu is None:
        cpu = sorted(os.sched_getaffinity(0))[0]
    return cpu, repeats, only


def main() -> int:
    cpu, repeats, only = options(sys.argv[1:])
    os.sched_setaffinity(0, {cpu})
    rng = np.random.default_rng(1)
    with tempfile.TemporaryDirectory() as work:
        tmp = Path(work)
        ee = physical(two_to_two(rng, POINTS))
        cases = []
        for backend in ("cpp", "jit"):
            name = f"e+ e- -> mu+ mu- {backend}"
            if only in name:
                cases.append((name, qed_eager_runtime_artifact(tmp / f"ee-{backend}", backend=backend), ee))
        for name, make, points in (("g g -> g g (lc)", lambda z: gluons_lc(2, structural_zeros=z),
                                    two_to_two(rng, POINTS)),
                                   ("g g -> g g g (lc)", lambda z: gluons_lc(3, structural_zeros=z),
                                    two_to_three(rng, POINTS)),
                                   ("u u~ -> g g (full)", lambda z: uu_to_gg(structural_zeros=z),
                                    two_to_two(rng, POINTS))):
            for zeros in (False, True):
                for backend in ("cpp", "jit"):
                    label = f"{name}{' zeros' if zeros else ''} {backend}"
                    if only not in label:
                        continue
                    builder = make(zeros)
                    artifact = qcd_eager_runtime_artifact(tmp / f"{builder.process_key}-{int(zeros)}-{backend}", builder,
                                                          backend=backend)
                    cases.append((label, artifact, physical(points)))
        print(f"Runtime on eager artifacts, {POINTS} points, CPU {cpu}, {repeats} repeat(s), "
              f"load average {os.getloadavg()[0]:.2f}")
        for name, artifact, momenta in cases:
            runtime = c.Runtime(str(artifact.write()))
            rates = sorted(POINTS / seconds_per_call(lambda: runtime.evaluate(momenta)) for _ in range(repeats))
            resolved = seconds_per_call(lambda: runtime.evaluate_resolved(momenta))
            profiled = seconds_per_call(lambda: runtime.profile(momenta))
            profile = runtime.profile(momenta)
            kernels = profile["eager_kernel_call_time_s"] / profile["wall_time_s"]
            spread = f" (median {statistics.median(rates):9.0f})" if repeats > 1 else ""
            print(f"  {name:32s} evaluate {rates[-1]:9.0f}{spread}  resolved {POINTS / resolved:9.0f}  "
                  f"profile {POINTS / profiled:9.0f} points/s  (kernels {100 * kernels:.0f}% of the profile)",
                  flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
