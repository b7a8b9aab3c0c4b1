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
from tests.support.artifact_builder import (jit_runtime_kernel_pack, lowered_qed_eager_artifact,  # noqa: E402
                                            prepared_kernel_pack_text, qed_jit_kernel_pack, qed_native_kernel_pack,
                                            qed_vertex_listing)
from tests.support.eager_input import ALPHA, E_CHARGE  # noqa: E402


def main() -> int:
    import json
    build = Path(os.environ.get("CORVESTA_BUILD_DIR", ROOT / "build/check"))
    with tempfile.TemporaryDirectory() as work:
        tmp = Path(work)
        # The plan probe reads the physics written beside the artifact.
        builder, physics_path = lowered_qed_eager_artifact(tmp, alpha=ALPHA)
        jit = qed_jit_kernel_pack()
        native = qed_native_kernel_pack(builder, jit, coupling=E_CHARGE)
        planes = jit_runtime_kernel_pack(builder, jit, {0: qed_vertex_listing(16, E_CHARGE),
                                                        1: qed_vertex_listing(8, E_CHARGE)})
        root = builder.write()
        (tmp / "planes.json").write_text(prepared_kernel_pack_text(planes), encoding="utf-8")
        (tmp / "jit.json").write_text(prepared_kernel_pack_text(jit), encoding="utf-8")
        (tmp / "native.json").write_text(prepared_kernel_pack_text(native), encoding="utf-8")
        done = subprocess.run([str(build / "tests/core/eager_runtime/plan/eager_plan_probe"), "executable", str(root),
                               str(tmp / "jit.json"), str(physics_path)], capture_output=True, text=True,
                              check=True)
        dump = json.loads(done.stdout)
        if not dump.get("ok", True) or "plan" not in dump:
            print(done.stdout, file=sys.stderr)
            return 1
        momenta, _ = random_momenta(1000, 7)
        (tmp / "inputs.bin").write_bytes(batch_inputs(dump, momenta))
        tile = sys.argv[1] if len(sys.argv) > 1 else "64"
        rc = 0
        for kernels, lanes in (("native.json", []), ("planes.json", ["1"]), ("planes.json", ["4"])):
            rc |= subprocess.run([str(build / "bench/eager/eager_totals_bench"), str(root), str(tmp / "jit.json"),
                                  str(tmp / kernels), str(tmp / "inputs.bin"), tile] + lanes).returncode
        return rc


if __name__ == "__main__":
    sys.exit(main())
