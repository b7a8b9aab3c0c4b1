"""Lowers a stress input of 10^6 interactions (built by the test-side
builder) with _lower_eager_runtime_v1 and prints rows per second and the
peak memory the call added.

With "gluons" it lowers the leading-colour input of g g -> n g instead
(default n = 5, g g -> 5 g: 1.17 M invocations, 848 selectors, where the
selector-work census and the domain union dominate unless they grow with
the rows; its input takes about half a minute to build) and prints the
same figures and the census.

    CORVESTA_PYTHON_PATH=build/check/python python3 bench/eager_lowering/eager_lowering_bench.py [interactions]
    taskset -c 7 python3 bench/eager_lowering/eager_lowering_bench.py gluons [n]
"""

import os
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, os.environ.get("CORVESTA_PYTHON_PATH", str(ROOT / "build" / "check" / "python")))
sys.path.insert(0, str(ROOT))

import pyvorantel._corvesta as c  # noqa: E402
from bench.bench_support import status_kib  # noqa: E402
from tests.support.eager_input import gluons_lc, many_interactions  # noqa: E402


def main():
    gluons = len(sys.argv) > 1 and sys.argv[1] == "gluons"
    start = time.perf_counter()
    if gluons:
        final = int(sys.argv[2]) if len(sys.argv) > 2 else 5
        lowering_input = gluons_lc(final).build()
        label = f"g g -> {final} g, leading colour"
    else:
        count = int(sys.argv[1]) if len(sys.argv) > 1 else 1_000_000
        lowering_input = many_interactions(count).build()
        label = f"{count} interactions"
    built = time.perf_counter() - start
    rows = sum(t.row_count for t in lowering_input.tables)
    with tempfile.TemporaryDirectory() as directory:
        destination = Path(directory) / "eager-runtime.qelbin"
        before = status_kib("VmRSS")
        Path("/proc/self/clear_refs").write_text("5")  # resets the peak resident size
        start = time.perf_counter()
        result = c._lower_eager_runtime_v1(lowering_input, destination)
        elapsed = time.perf_counter() - start
        peak = status_kib("VmHWM")
        size = destination.stat().st_size
    summary = result["inspection_summary"]
    interactions = next(t.row_count for t in lowering_input.tables if t.name == "interactions")
    print(f"input: {label}, {interactions} interactions, {rows} rows in 64 tables (built in {built:.1f} s)")
    print(f"lowering: {elapsed:.3f} s, {interactions / elapsed:,.0f} interactions/s, {rows / elapsed:,.0f} input rows/s")
    print(f"plan: {summary['invocation_count']} invocations, {summary['attachment_count']} attachments, "
          f"{summary['selector_domain_count']} selector domains; container {size / 2**20:.1f} MiB")
    print(f"peak resident memory added by the call: {(peak - before) / 1024:.1f} MiB")
    if gluons:
        work = summary["selector_work"]
        print("selector work: " + ", ".join(f"{k} {v}" for k, v in work.items() if k != "abi"))


if __name__ == "__main__":
    main()
