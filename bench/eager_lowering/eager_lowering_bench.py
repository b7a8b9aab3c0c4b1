"""Lowers a stress input of 10^6 interactions (built by the test-side
builder) with _lower_eager_runtime_v1 and prints rows per second and the
peak memory the call added.

With "gluons" it lowers the leading-colour input of g g -> n g instead
(default n = 5, g g -> 5 g: 1.17 M invocations, 848 selectors, where the
selector-work census and the domain union dominate unless they grow with
the rows; its input takes about half a minute to build) and prints the
same figures and the census.

With "--repeat R" the built input is lowered R times and the best and
median seconds are printed. The bytes the call hashes with SHA-256 are
printed too: the input's column values (the input digest; its few names
and counts are left out) and the container's member payloads (each
member's digest). The input digest and the members' are chains hashed
side by side in vector lanes while the container is written, at most as
slow as the longest one (the input's) alone.

    CORVESTA_PYTHON_PATH=build/check/python python3 bench/eager_lowering/eager_lowering_bench.py [interactions]
    taskset -c 7 python3 bench/eager_lowering/eager_lowering_bench.py gluons [n] [--repeat R]
"""

import os
import statistics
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
    args = sys.argv[1:]
    repeat = 1
    if "--repeat" in args:
        at = args.index("--repeat")
        repeat = int(args[at + 1])
        del args[at:at + 2]
    gluons = len(args) > 0 and args[0] == "gluons"
    start = time.perf_counter()
    if gluons:
        final = int(args[1]) if len(args) > 1 else 5
        lowering_input = gluons_lc(final).build()
        label = f"g g -> {final} g, leading colour"
    else:
        count = int(args[0]) if len(args) > 0 else 1_000_000
        lowering_input = many_interactions(count).build()
        label = f"{count} interactions"
    built = time.perf_counter() - start
    rows = sum(t.row_count for t in lowering_input.tables)
    input_bytes = sum(column.values.nbytes for t in lowering_input.tables for column in t.columns)
    times, added = [], None
    with tempfile.TemporaryDirectory() as directory:
        destination = Path(directory) / "eager-runtime.qelbin"
        for _ in range(repeat):
            destination.unlink(missing_ok=True)
            before = status_kib("VmRSS")
            Path("/proc/self/clear_refs").write_text("5")  # resets the peak resident size
            start = time.perf_counter()
            result = c._lower_eager_runtime_v1(lowering_input, destination)
            times.append(time.perf_counter() - start)
            if added is None:  # later runs reuse the memory the first one left to the allocator
                added = status_kib("VmHWM") - before
        size = destination.stat().st_size
    elapsed = min(times)
    summary = result["inspection_summary"]
    interactions = next(t.row_count for t in lowering_input.tables if t.name == "interactions")
    print(f"input: {label}, {interactions} interactions, {rows} rows in 64 tables (built in {built:.1f} s)")
    print(f"lowering: {elapsed:.3f} s, {interactions / elapsed:,.0f} interactions/s, {rows / elapsed:,.0f} input rows/s")
    if repeat > 1:
        print(f"  best {min(times):.3f} s, median {statistics.median(times):.3f} s of {repeat} runs, "
              f"load average {os.getloadavg()[0]:.1f}")
    members = result["runtime_container"]["unpacked_size_bytes"]
    print(f"hashed with SHA-256: {input_bytes / 1e6:.1f} MB of column values + {members / 1e6:.1f} MB of container "
          f"members = {(input_bytes + members) / 1e6:.1f} MB")
    print(f"plan: {summary['invocation_count']} invocations, {summary['attachment_count']} attachments, "
          f"{summary['selector_domain_count']} selector domains; container {size / 2**20:.1f} MiB")
    print(f"peak resident memory added by the call: {added / 1024:.1f} MiB")
    if gluons:
        work = summary["selector_work"]
        print("selector work: " + ", ".join(f"{k} {v}" for k, v in work.items() if k != "abi"))


if __name__ == "__main__":
    main()
