"""Points per second of `Runtime.evaluate` on gluon artifacts of the
test-side generator at full colour, with and without topology replay (the
replayed plan computes one representative sector per replay partition and
replays it onto the other flows before the colour contraction), for the
direct and the symmetric-group reducers, with leading colour for scale;
double precision, helicity-summed, one batch at a time on the calling thread
(run it under `taskset -c 0` for one core).

    CORVESTA_PYTHON_PATH=build/check/python taskset -c 0 python3 bench/recurrence/full_color_replay_bench.py [largest n] [folder]
"""

import os
import sys
import tempfile
import time
from pathlib import Path

import numpy as np

ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, os.environ.get("CORVESTA_PYTHON_PATH", str(ROOT / "build" / "check" / "python")))
sys.path.insert(0, str(ROOT))
sys.path.insert(0, str(Path(__file__).resolve().parent))

import pyvorantel._corvesta as c  # noqa: E402
from tests.support.recurrence import artifact, processes  # noqa: E402
from tests.support.recurrence import berends_giele as bg  # noqa: E402
from top_runtime_bench import rate  # noqa: E402

ROADS = (("lc", "direct", False), ("full", "direct", False), ("full", "direct", True),
         ("full", "symmetric-group", False), ("full", "symmetric-group", True))


def main():
    top = int(sys.argv[1]) if len(sys.argv) > 1 else 6
    folder = Path(sys.argv[2]) if len(sys.argv) > 2 else Path(tempfile.mkdtemp(prefix="replay-bench-"))
    for n in range(5, top + 1):
        count = {5: 4_000, 6: 256}.get(n, 32)
        points = bg.physical_points(np.random.default_rng(11), 1000.0, n - 2, count)
        name = "g g -> " + " ".join("g" * (n - 2))
        for color, reducer, replay in ROADS:
            built = artifact.lowered_artifact(folder / f"{n}-{color}-{reducer}-{replay}", processes.gluons(n), "qcd",
                                              parameters={0: 1.2}, color=color, reducer=reducer, replay=replay)
            runtime = c.Runtime(str(built.builder.write()))
            sectors = len(built.plan["tables"]["replay_targets"]) or built.plan["header"]["physical_lc_sectors"]
            computed = len({t["representative"] for t in built.plan["tables"]["replay_targets"]}) or sectors
            label = "LC" if color == "lc" else f"full colour, {reducer}, {'replay' if replay else 'no replay'}"
            print(f"{name}: {label} ({computed} of {sectors} sectors computed): {rate(runtime, points):.3g} points/s",
                  flush=True)


if __name__ == "__main__":
    main()
