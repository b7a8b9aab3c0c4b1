"""e+ e- -> mu+ mu- end to end: build a small eager artifact, load it into a
`Runtime` and evaluate it for 10^5 phase-space points.

The artifact is made by the same generator code the tests use
(tests/support/): the lowering input is lowered by the module's
`_lower_eager_runtime_v1`, the two QED vertex kernels are compiled on the
spot by the system C compiler into a native kernel library (the faster pack
for this process) or, with `--kernels jit`, come as a "jit" pack (plane
applications that the engine's own JIT compiles from Symbolica listings at
load), and the manifests, physics and inventory are written around them; the
12 helicity configurations that vanish for massless fermions are declared
structural zeros, so only the 4 others are evaluated. The vertices carry the
runtime's coupling convention: the normalization holds (8 pi alpha)^2 and is
recomputed from the mutable "normalization.alpha_ew". The values are printed beside
the textbook result <|M|^2> = e^4 (1 + cos^2 theta), with the largest relative
deviation over all points and the evaluation throughput.

    python3 examples/ee_mumu.py [--points N] [--kernels jit|cpp] [--keep DIRECTORY]
"""

import argparse
import json
import math
import sys
import tempfile
import time
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parents[1]))

import pyvorantel._corvesta as corvesta  # noqa: E402
from tests.support.artifact_builder import qed_eager_runtime_artifact  # noqa: E402
from tests.support.eager_input import ALPHA  # noqa: E402

E4 = (4.0 * math.pi * ALPHA) ** 2


def phase_space(points: int, sqrt_s: float, seed: int):
    """Centre-of-mass points at `sqrt_s`: e+ along -z, e- along +z, the muons
    back to back in a direction uniform on the sphere; with cos(theta)."""
    rng = np.random.default_rng(seed)
    cos_theta = rng.uniform(-1.0, 1.0, points)
    phi = rng.uniform(0.0, 2.0 * math.pi, points)
    sin_theta = np.sqrt(1.0 - cos_theta ** 2)
    e = sqrt_s / 2.0
    direction = np.stack([sin_theta * np.cos(phi), sin_theta * np.sin(phi), cos_theta], axis=1)
    momenta = np.zeros((points, 4, 4))
    momenta[:, :, 0] = e
    momenta[:, 0, 3] = -e
    momenta[:, 1, 3] = e
    momenta[:, 2, 1:] = -e * direction
    momenta[:, 3, 1:] = e * direction
    return momenta, cos_theta


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--points", type=int, default=100_000)
    parser.add_argument("--sqrt-s", type=float, default=91.1876)
    parser.add_argument("--kernels", choices=("jit", "cpp"), default="cpp",
                        help="the kernel pack: a native C library (default) or JIT plane applications")
    parser.add_argument("--keep", type=Path, help="write the artifact here instead of a temporary directory")
    args = parser.parse_args()

    with tempfile.TemporaryDirectory() as work:
        destination = args.keep if args.keep is not None else Path(work, "ee_mumu")
        started = time.perf_counter()
        # The 12 helicity configurations that vanish for massless fermions are
        # declared structural zeros: the engine never evaluates them. The
        # couplings sit in the normalization, recomputed from
        # "normalization.alpha_ew", so setting alpha moves |M|^2 as alpha^2.
        root = qed_eager_runtime_artifact(destination, backend=args.kernels, structural_zeros=True,
                                          coupling_convention=True).write()
        built = time.perf_counter() - started
        runtime = corvesta.Runtime(str(root))
        print(f"artifact: {root} (lowered and kernels compiled in {built:.2f} s)")
        metadata = json.loads(runtime.metadata_json())
        print(f"process: {metadata['process']}, lane: {metadata['execution_mode']}, "
              f"kernels: {metadata.get('prepared_backend')}")

        momenta, cos_theta = phase_space(args.points, args.sqrt_s, seed=2026)
        runtime.evaluate(momenta[:1])  # the first call sizes the lane's buffers
        started = time.perf_counter()
        values = np.asarray(runtime.evaluate(momenta))
        elapsed = time.perf_counter() - started
        expected = E4 * (1.0 + cos_theta ** 2)

        print(f"\n{'cos(theta)':>12} {'Runtime.evaluate':>22} {'e^4 (1 + cos^2 theta)':>22}")
        for p in range(5):
            print(f"{cos_theta[p]:12.6f} {values[p]:22.15e} {expected[p]:22.15e}")
        deviation = np.abs(values / expected - 1.0)
        print(f"\npoints: {args.points}")
        print(f"largest relative deviation: {deviation.max():.3e}")
        print(f"throughput: {args.points / elapsed:,.0f} points/s ({elapsed * 1e3:.1f} ms)")
    return 0 if deviation.max() < 1e-10 else 1


if __name__ == "__main__":
    sys.exit(main())
