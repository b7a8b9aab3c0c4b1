"""Lowers colour-ordered gluon scattering g g -> (n - 2) g (default n = 8,
g g -> 6 g) with _lower_recurrence_direct_v2 on the inputs of the test-side
generator, and prints the seconds each phase took, the peak resident memory
the call added and the rows of the published plan.

With mode "evidence" the plan is lowered without relation discovery, the
test-side producer writes numerical relation evidence for it (zlib-wrapped),
and the process is lowered again in "certified-reuse" mode with that
evidence; the rows of both plans are printed.

With "sweep" it lowers g g -> 2 ... 6 g and g g -> t t~ + 0 ... 3 g in every
layout (topology replay, contracted colour, all-flow union, contracted
colour with one current per reflection class ("reflected"); for the gluons
also the eager lowering of the leading-colour input and "reflected-sectors",
"reflected" over one sector of each mirror pair) and prints each case's
seconds, the peak resident memory the lowering call added, the case
process's whole peak resident size (maxRSS: the inputs beside the call), the
size of the plan it wrote and the one over the other (what a build holds per
byte it writes) and the first 16 hex digits of the plan's SHA-256 (to compare
plans before and after a change). Each case runs in a child interpreter (with this
process's CPU affinity) that is stopped after the time limit (seconds,
default 900); such a case is printed as not finished. The process and the
layout names select cases ("gg6 full", "ttbar union eager").

    CORVESTA_PYTHON_PATH=build/check/python python3 bench/recurrence/lowering_bench.py [n] [mode]
    taskset -c 6 python3 bench/recurrence/lowering_bench.py sweep [limit] [names ...]
"""

import json
import os
import resource
import subprocess
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, os.environ.get("CORVESTA_PYTHON_PATH", str(ROOT / "build" / "check" / "python")))
sys.path.insert(0, str(ROOT))

import pyvorantel._corvesta as c  # noqa: E402
from bench.bench_support import status_kib  # noqa: E402
from tests.support.qelbin import read_qelbin  # noqa: E402
from tests.support.recurrence import artifact, direct_plan, direct_templates, evidence, processes, template_input  # noqa: E402

SWEEP = [(f"gg{n - 2}", f"g g -> {n - 2} g", "qcd", lambda n=n: processes.gluons(n), n - 2) for n in range(4, 9)] + \
        [(f"ttbar{k}", "g g -> t t~" + " g" * k, "qcd-top", lambda k=k: processes.gg_ttbar(k), None) for k in range(4)]
LAYOUTS = ("replay", "full", "union", "eager", "reflected", "reflected-sectors")

OPTIONS = dict(point_tile_size=64, workspace_mib=64, relation_discovery_precision_digits=80,
               relation_discovery_probe_count=2, relation_discovery_verification_probe_count=2,
               relation_discovery_relative_tolerance=1e-12, relation_discovery_absolute_tolerance=0.0,
               relation_discovery_seed=0, color_accuracy="lc")


def lower(builder, templates, catalog, destination, **options):
    return c._lower_recurrence_direct_v2(builder, templates, catalog, templates.prepared_kernel_pack_digest,
                                         builder.digest, str(destination), **{**OPTIONS, **options})


def row_counts(summary):
    schedule = summary["schedule"]
    return {k: schedule[k] for k in ("source_row_count", "contribution_count", "finalization_count",
                                     "closure_term_count")}


def with_evidence(n):
    process = processes.gluons(n)
    builder = process.builder_rows().build()
    templates = template_input.template_rows("qcd").build()
    model = direct_templates.model_catalog("qcd")
    catalog = direct_templates.canonical(model)
    with tempfile.TemporaryDirectory() as directory:
        baseline = lower(builder, templates, catalog, Path(directory) / "baseline.qelbin", relation_discovery_mode="off")
        (member,) = read_qelbin((Path(directory) / "baseline.qelbin").read_bytes())
        start = time.perf_counter()
        document = evidence.produce(
            direct_plan.decode(member.payload), model, process.process_id, [leg.pdg for leg in process.legs],
            mode="certified-reuse", seed=OPTIONS["relation_discovery_seed"],
            precision_digits=OPTIONS["relation_discovery_precision_digits"],
            probe_count=OPTIONS["relation_discovery_probe_count"],
            verification_probe_count=OPTIONS["relation_discovery_verification_probe_count"],
            relative_tolerance=OPTIONS["relation_discovery_relative_tolerance"],
            absolute_tolerance=OPTIONS["relation_discovery_absolute_tolerance"], parameters=[1.2, 0.118])
        produced = time.perf_counter() - start
        wrapped = document.compressed()
        start = time.perf_counter()
        reused = lower(builder, templates, catalog, Path(directory) / "reused.qelbin",
                       relation_discovery_mode="certified-reuse", relation_discovery_evidence_json=wrapped)
        elapsed = time.perf_counter() - start
    relations = reused["inspection_summary"]["relation_discovery"]
    print(f"process: g g -> {n - 2} g; evidence {len(document.plain()) / 2**10:.0f} KiB "
          f"({len(wrapped) / 2**10:.0f} KiB wrapped), produced in {produced:.2f} s")
    print(f"lowering with evidence: {elapsed:.3f} s, {relations['exact_certified_relation_count']} relations, "
          f"{relations['scale_copy_row_count']} scale-copy rows")
    for name, result in (("without evidence", baseline), ("certified reuse", reused)):
        counts = row_counts(result["inspection_summary"])
        print(f"{name}: {sum(counts.values())} rows " + ", ".join(f"{k} {v}" for k, v in counts.items()) +
              f"; interaction rows {result['inspection_summary']['relation_discovery']['interaction_evaluation_count_after'] if name != 'without evidence' else counts['contribution_count']}")


def measured_call(call):
    """(seconds, peak resident MiB the call added, its result)."""
    before = status_kib("VmRSS")
    Path("/proc/self/clear_refs").write_text("5")  # resets the peak resident size
    start = time.perf_counter()
    result = call()
    elapsed = time.perf_counter() - start
    return elapsed, (status_kib("VmHWM") - before) / 1024, result


def sweep_case(name, layout):
    """One case of the sweep, printed as one JSON line."""
    _, _, model, make, gluons = next(case for case in SWEEP if case[0] == name)
    with tempfile.TemporaryDirectory() as directory:
        if layout == "eager":
            from tests.support.eager_input import gluons_lc
            lowering_input = gluons_lc(gluons).build()
            destination = Path(directory) / "eager-runtime.qelbin"
            elapsed, peak, _ = measured_call(lambda: c._lower_eager_runtime_v1(lowering_input, destination))
            size = destination.stat().st_size
            digest = artifact.file_sha256(destination)
        else:
            reflected = layout.startswith("reflected")
            options = {**artifact.OPTIONS, "color_accuracy": "full" if layout == "full" or reflected else "lc"}
            catalog = direct_templates.model_catalog(model)
            calls = []

            def lowering(*args, **kwargs):  # times the one lowering call, not the inputs around it
                elapsed, peak, result = measured_call(lambda: original(*args, **kwargs))
                calls.append((elapsed, peak))
                return result
            original = c._lower_recurrence_direct_v2
            c._lower_recurrence_direct_v2 = lowering
            try:
                process = processes.mirror_classes(make()) if layout == "reflected-sectors" else make()
                # Only the file is kept: the result (its exact sections are
                # gigabytes of Python objects at g g -> 6 g) and the inputs go
                # before the plan is hashed, a chunk at a time, from the file.
                container = artifact.lower_to_file(process, model, options, catalog, directory,
                                                   layout="full" if reflected else layout,
                                                   reflection_classes=reflected)[-1]
            finally:
                c._lower_recurrence_direct_v2 = original
            (elapsed, peak), = calls
            size = container.stat().st_size
            digest = artifact.file_sha256(container)
    # The whole process's peak besides the call's: the inputs the generator
    # built are held beside the lowering.
    max_rss = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024
    print(json.dumps({"seconds": elapsed, "peak_mib": peak, "max_rss_mib": max_rss, "plan_bytes": size,
                      "plan_sha256": digest}))


def sweep(limit, names):
    print(f"{'process':24s} {'layout':17s} {'seconds':>9s} {'peak MiB':>9s} {'maxRSS MiB':>10s} {'plan MiB':>9s} "
          f"{'peak/plan':>9s} {'plan SHA-256':>16s}", flush=True)
    wanted = [n for n in names if n not in LAYOUTS]
    layouts = [n for n in names if n in LAYOUTS] or LAYOUTS
    for name, label, _, _, gluons in SWEEP:
        if wanted and name not in wanted:
            continue
        for layout in layouts:
            if layout in ("eager", "reflected-sectors") and gluons is None:
                continue
            if layout == "eager" and gluons >= 6:
                # The test-side eager input of g g -> 6 g alone grows past 13 GB
                # before the lowering starts: not a case this sweep can run.
                print(f"{label:24s} {layout:17s}  skipped: its test-side input needs more than 13 GB", flush=True)
                continue
            try:
                out = subprocess.run([sys.executable, __file__, "case", name, layout], capture_output=True,
                                     text=True, timeout=limit)
            except subprocess.TimeoutExpired:
                print(f"{label:24s} {layout:17s} {'> ' + str(int(limit)):>9s}  (not finished: stopped at the limit)",
                      flush=True)
                continue
            if out.returncode != 0:
                reason = (out.stderr.strip().splitlines() or ["?"])[-1]
                print(f"{label:24s} {layout:17s}  failed: {reason}", flush=True)
                continue
            r = json.loads(out.stdout.strip().splitlines()[-1])
            plan_mib = r['plan_bytes'] / 2**20
            print(f"{label:24s} {layout:17s} {r['seconds']:9.3f} {r['peak_mib']:9.1f} {r['max_rss_mib']:10.1f} "
                  f"{plan_mib:9.2f} {r['peak_mib'] / plan_mib:9.1f} {r['plan_sha256'][:16]}", flush=True)


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "case":
        sweep_case(sys.argv[2], sys.argv[3])
        return
    if len(sys.argv) > 1 and sys.argv[1] == "sweep":
        limit = float(sys.argv[2]) if len(sys.argv) > 2 else 900.0
        sweep(limit, sys.argv[3:])
        return
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 8
    mode = sys.argv[2] if len(sys.argv) > 2 else "off"
    if mode == "evidence":
        with_evidence(n)
        return
    start = time.perf_counter()
    process = processes.gluons(n)
    builder = process.builder_rows().build()
    templates = template_input.template_rows("qcd").build()
    catalog = direct_templates.canonical(direct_templates.model_catalog("qcd"))
    built = time.perf_counter() - start
    with tempfile.TemporaryDirectory() as directory:
        destination = Path(directory) / "recurrence-runtime.qelbin"
        before = status_kib("VmRSS")
        Path("/proc/self/clear_refs").write_text("5")  # resets the peak resident size
        start = time.perf_counter()
        result = c._lower_recurrence_direct_v2(builder, templates, catalog, templates.prepared_kernel_pack_digest,
                                               builder.digest, str(destination), relation_discovery_mode=mode,
                                               **OPTIONS)
        elapsed = time.perf_counter() - start
        peak = status_kib("VmHWM")
        size = destination.stat().st_size
    summary = result["inspection_summary"]
    schedule = summary["schedule"]
    timings = summary["generation_timings_seconds"]
    rows = sum(schedule[k] for k in ("source_row_count", "contribution_count", "finalization_count",
                                     "closure_term_count"))
    print(f"process: g g -> {n - 2} g, {len(process.sectors)} colour orders (inputs built in {built:.1f} s)")
    print(f"lowering: {elapsed:.3f} s (" + ", ".join(f"{k} {v:.3f}" for k, v in timings.items()) + ")")
    print(f"plan: {rows} rows ({schedule['source_row_count']} source, {schedule['contribution_count']} contribution, "
          f"{schedule['finalization_count']} finalization, {schedule['closure_term_count']} closure), "
          f"{schedule['current_count']} currents, {schedule['replay_target_count']} replay targets, "
          f"{summary['direct_arena']['current_arena_components']} arena components; container {size / 2**20:.1f} MiB")
    print(f"peak resident memory added by the call: {(peak - before) / 1024:.1f} MiB")


if __name__ == "__main__":
    main()
