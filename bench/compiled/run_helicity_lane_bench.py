"""Points per second of `Runtime.evaluate` on one core with and without a
materialised helicity recurrence (tests/support/compiled_manifest.py
`with_helicity_recurrence`): e+ e- -> mu+ mu- (the four live roots, and the
six-current quotient plan `ee_mumu_quotient_execution`) and
g g -> g g at leading colour, the totals, one selected helicity and, for the
gluons, one selected colour flow, and the totals of a g g lane two of whose
helicities a helicity-selector execution serves ("nested-runtime" or
"parent-closure"); batches of 1 to 10^6 (or those given), best of several runs.

    CORVESTA_PYTHON_PATH=<build>/python python3 bench/compiled/run_helicity_lane_bench.py [batch ...]
"""
import os
import sys
import tempfile
import time
import warnings
from pathlib import Path

import numpy as np

ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT))
if os.environ.get("CORVESTA_PYTHON_PATH"):
    sys.path.insert(0, os.environ["CORVESTA_PYTHON_PATH"])

import pyvorantel._corvesta as c  # noqa: E402

from bench.compiled.run_runtime_bench import momenta  # noqa: E402
from tests.support import compiled_manifest as cm  # noqa: E402


def rate(runtime, p, **selection):
    best = float("inf")
    for _ in range(2 if len(p) >= 10 ** 5 else 5):
        start = time.perf_counter()
        runtime.evaluate(p, **selection)
        best = min(best, time.perf_counter() - start)
    return len(p) / best


def main():
    warnings.simplefilter("ignore")
    with tempfile.TemporaryDirectory() as work:
        def load(name, **kwargs):
            return c.Runtime(str(cm.compiled_artifact(Path(work, name), **kwargs).write()))

        ee_plain, ee_lane = load("ee", live_only=True), load("ee_lane", live_only=True, helicity_lane="quotient")
        ee_quotient = load("ee_quotient", process="ee_mumu_quotient")
        gg_plain, gg_lane = load("gg", process="gg_gg"), load("gg_lane", process="gg_gg", helicity_lane="quotient")
        served = [cm.complete_selector_domain("gg_gg", k) for k in (3, 12)]
        gg_selectors = {
            mode: load(f"gg_{mode}", process="gg_gg", helicity_lane="quotient",
                       edit=lambda m, mode=mode: cm.with_helicity_selector_execution(
                           m, mode, served, cm.gg_gg_physics()["reduction"]))
            for mode in ("nested-runtime", "parent-closure")}
        ee_h = [cm.ee_mumu_live_physics()["helicities"][5]["id"]]
        gg_physics = cm.gg_gg_physics()
        gg_h, gg_flow = [gg_physics["helicities"][3]["id"]], [gg_physics["color_components"][0]["id"]]
        sizes = [int(float(a)) for a in sys.argv[1:]] or [1, 1000, 10 ** 5, 10 ** 6]
        batch = momenta(max(sizes))
        for n in sizes:
            p = np.ascontiguousarray(batch[:n])
            rows = [("e+e- plain", ee_plain, {}), ("e+e- lane", ee_lane, {}), ("e+e- quotient", ee_quotient, {}),
                    ("e+e- plain 1 hel", ee_plain, {"helicities": ee_h}), ("e+e- lane 1 hel", ee_lane, {"helicities": ee_h}),
                    ("e+e- quotient 1 hel", ee_quotient, {"helicities": ee_h})]
            if n <= 10 ** 5:
                rows += [("gg plain", gg_plain, {}), ("gg lane", gg_lane, {}), ("gg plain 1 hel", gg_plain, {"helicities": gg_h}),
                         ("gg lane 1 hel", gg_lane, {"helicities": gg_h}), ("gg plain 1 flow", gg_plain, {"color_flows": gg_flow}),
                         ("gg lane 1 flow", gg_lane, {"color_flows": gg_flow}),
                         ("gg lane nested sel", gg_selectors["nested-runtime"], {}),
                         ("gg lane parent sel", gg_selectors["parent-closure"], {})]
            print(f"batch {n:>8}  " + "  ".join(f"{name} {rate(r, p, **s):9.3g}" for name, r, s in rows), flush=True)


if __name__ == "__main__":
    main()
