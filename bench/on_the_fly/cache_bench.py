"""The on-the-fly cache of g g > g g g at leading colour: its size, the time
of `load_cache` into a new runtime, and the first `evaluate` of the saved
selection with and without the cache (best and median of the repeats).
Run pinned to one core with the built module on the path:

    CORVESTA_PYTHON_PATH=build/check/python taskset -c 12 \\
        python3 bench/on_the_fly/cache_bench.py [repeats] [workdir]
"""

import os
import statistics
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT))
if os.environ.get("CORVESTA_PYTHON_PATH"):
    sys.path.insert(0, os.environ["CORVESTA_PYTHON_PATH"])

import numpy as np  # noqa: E402

import pyvorantel._corvesta as c  # noqa: E402
from tests.support import on_the_fly_artifact as oa  # noqa: E402
from tests.support.recurrence import berends_giele as bg  # noqa: E402

G = 1.1


def timed(call):
    start = time.perf_counter()
    call()
    return time.perf_counter() - start


def summary(name, seconds):
    print(f"{name}: best {min(seconds) * 1e3:.2f} ms, median {statistics.median(seconds) * 1e3:.2f} ms "
          f"({len(seconds)} runs)")


def main(repeats=15, workdir=None):
    work = Path(workdir or tempfile.mkdtemp(prefix="otf-cache-bench-"))
    artifact = str(oa.gg_ggg_artifact(work / "art").write())
    p = bg.physical_points(np.random.default_rng(5), 500.0, 3, 64)

    def runtime():
        r = c.Runtime(artifact)
        r.set_model_parameter("G", G)
        return r

    saver = runtime()
    values = np.asarray(saver.evaluate(p))
    path = work / "gg_ggg.otf"
    saver.save(str(path))
    print(f"cache: {path.stat().st_size} bytes")

    load, first_cached, first_built = [], [], []
    for _ in range(repeats):
        r = runtime()
        load.append(timed(lambda: r.load_cache(str(path))))
        out = []
        first_cached.append(timed(lambda: out.append(np.asarray(r.evaluate(p)))))
        assert np.array_equal(out[0], values)
        r = runtime()
        first_built.append(timed(lambda: r.evaluate(p)))
    summary("load_cache", load)
    summary("first evaluate after load_cache (64 points)", first_cached)
    summary("first evaluate without a cache (64 points)", first_built)


if __name__ == "__main__":
    main(*(int(a) if i == 0 else a for i, a in enumerate(sys.argv[1:])))
