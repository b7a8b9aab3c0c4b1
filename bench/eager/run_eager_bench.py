"""Builds the e+ e- -> mu+ mu- eager artifact with native kernels and JIT
plane applications (compiled from Symbolica listings) through the test-side
generator, writes a batch of 1000 random points and runs eager_totals_bench
on it: the native pack, then the JIT pack at each plane width (1 and 4
lanes; a width this host lacks is reported and skipped).

    CORVESTA_BUILD_DIR=build/check CORVESTA_PYTHON_PATH=build/check/python python3 bench/eager/run_eager_bench.py
"""
import os
import subprocess
import sys
import tempfile
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT))
sys.path.insert(0, os.environ.get("CORVESTA_PYTHON_PATH", str(ROOT / "build/check/python")))

from tests.python.test_eager_native_totals import batch_inputs, random_momenta  # noqa: E402
from tests.support.artifact_builder import qed_plan_probe_artifact  # noqa: E402


def main() -> int:
    import json
    build = Path(os.environ.get("CORVESTA_BUILD_DIR", ROOT / "build/check"))
    with tempfile.TemporaryDirectory() as work:
        tmp = Path(work)
        root, paths, done = qed_plan_probe_artifact(tmp, build / "tests/core/engine/eager_plan/eager_plan_probe",
                                                    planes=True)
        dump = json.loads(done.stdout) if done.returncode == 0 else {}
        if not dump.get("ok", True) or "plan" not in dump:
            print(done.stdout + done.stderr, file=sys.stderr)
            return 1
        momenta, _ = random_momenta(1000, 7)
        (tmp / "inputs.bin").write_bytes(batch_inputs(dump, momenta))
        tile = sys.argv[1] if len(sys.argv) > 1 else "64"
        rc = 0
        for kernels, lanes in (("native", []), ("jit", ["1"]), ("jit", ["4"])):
            rc |= subprocess.run([str(build / "bench/eager/eager_totals_bench"), str(root), str(paths["plan"]),
                                  str(paths[kernels]), str(tmp / "inputs.bin"), tile] + lanes).returncode
        return rc


if __name__ == "__main__":
    sys.exit(main())
