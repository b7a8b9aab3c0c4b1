"""Construction time and memory of one on-the-fly query for g g -> 2 g to
g g -> 6 g (4 to 8 gluons): writes each process's semantic catalogue and
hand-assembled compact seed (tests/support/on_the_fly_queries.py) to a
folder under the build folder and runs on_the_fly_query_bench on one pinned
core.

    python3 bench/on_the_fly/run_query_construction_bench.py BUILD_DIR [--core N] [--legs 4,5,6,7,8]

Per process it also prints the request rows of construction alone: every
colour flow of the helicity built through one table of shared sweeps.
request_construction_bench.py times whole requests through the runtime.
"""

import argparse
import json
import pathlib
import subprocess
import sys

ROOT = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT))

from tests.support import on_the_fly_artifact as ota  # noqa: E402
from tests.support import on_the_fly_seed as ots  # noqa: E402
from tests.support.artifact_builder import canonical_json  # noqa: E402
from tests.support.recurrence import processes as procs  # noqa: E402
from tests.support.recurrence import semantic_catalog as sc  # noqa: E402


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build")
    parser.add_argument("--core", type=int, default=2)
    parser.add_argument("--legs", default="4,5,6,7,8")
    parser.add_argument("--repeats", type=int, default=9)
    args = parser.parse_args()
    build = pathlib.Path(args.build).resolve()
    binary = build / "bench" / "on_the_fly" / "on_the_fly_query_bench"
    made = sc.model_catalog("qcd")
    catalogs = ota.Catalogs("qcd", made.catalog, made.rows, {"catalog_digest": bytes(range(1, 33)).hex()}, {})
    for n in (int(x) for x in args.legs.split(",")):
        folder = build / "bench-inputs" / f"gluons-{n}"
        folder.mkdir(parents=True, exist_ok=True)
        (folder / "catalog.json").write_text(canonical_json(made.catalog))
        (folder / "seed.bin").write_bytes(ots.encode_seed(ota.process_seed(procs.gluons(n), catalogs)))
        out = subprocess.run(["taskset", "-c", str(args.core), str(binary), str(folder), "--repeats", str(args.repeats)],
                             check=True, capture_output=True, text=True)
        sys.stdout.write(out.stdout)
        sys.stdout.flush()


if __name__ == "__main__":
    main()
