"""Lowered leading-colour gluon plans run through the direct plan runtime:
_lower_recurrence_direct_v2 publishes the plan, the C++ codec decodes it, the
executor catalogue binds the engine's built-in kernels, cold compilation
turns it into tiles, and every replay target evaluates its colour flow.
Each flow's helicity amplitudes equal the independent Berends-Giele
recursion (all outgoing, incoming legs crossed) times g^(n-2), and for four
and five gluons exactly the MHV and anti-MHV configurations survive with the
Parke-Taylor magnitude."""

import os
import subprocess
from pathlib import Path

import numpy as np
import pytest

import pyvorantel._corvesta as c
from tests.support.probe_io import run_cases, session, vacated, write_new
from tests.support.qelbin import read_qelbin
from tests.support.recurrence import berends_giele as bg
from tests.support.recurrence import direct_plan as dp
from tests.support.recurrence import direct_templates as dt
from tests.support.recurrence import intrinsic_executors as ie
from tests.support.recurrence import lowering
from tests.support.recurrence import processes
from tests.support.recurrence import template_input as ti

BUILD = os.environ.get("CORVESTA_BUILD_DIR")
PROBE = Path(BUILD, "tests", "core", "recurrence", "direct_runtime", "direct_plan_runtime_probe") if BUILD else None

pytestmark = pytest.mark.skipif(PROBE is None or not PROBE.exists(), reason="direct_plan_runtime_probe not built")

OPTIONS = lowering.OPTIONS
G = 1.2177
# gluons: the points the reference recursion checks (it is slow in Python for six).
GLUONS = {"gg-gg": (4, 100), "gg-ggg": (5, 25), "gg-gggg": (6, 2)}


class Lowered:
    def __init__(self, folder: Path, n: int):
        self.folder, self.n = folder, n
        self.process = processes.gluons(n)
        templates = ti.template_rows("qcd").build()
        catalog = dt.model_catalog("qcd")
        c._lower_recurrence_direct_v2(self.process.builder_rows().build(), templates, dt.canonical(catalog),
                                      templates.prepared_kernel_pack_digest, lowering.SCHEDULE, str(folder / "plan.qelbin"),
                                      **OPTIONS)
        (member,) = read_qelbin((folder / "plan.qelbin").read_bytes())
        (folder / "plan.bin").write_bytes(member.payload)
        self.tables = dp.decode(member.payload)["tables"]
        self.catalog = catalog
        self.executors = ie.write_executor_file(folder, "qcd")
        self.lines = self.executors.read_text().splitlines()

    def arguments(self, momenta, tile=16, executors="executors.txt", plain=False, select=None, packed=False, tag="",
                  mode=None):
        """The probe's arguments for one run, its momenta written to their
        file and its output file vacated (both named with `tag`)."""
        momenta_path = write_new(self.folder / f"momenta{tag}.bin",
                                 np.ascontiguousarray(momenta).astype("<f8").tobytes())
        out = vacated(self.folder / f"out{tag}.bin")
        args = [self.folder / "plan.bin", self.folder / executors, momenta_path, str(len(momenta)), str(tile),
                f"{G},0.118", out] + (["plain"] if plain else [])
        if select is not None:
            args.append("select:" + ",".join(map(str, select)))
        if packed:
            args.append("packed")
        if mode is not None:
            args.append(mode)
        return [str(a) for a in args]

    def values(self, done, points):
        """The output of a probe run that ended well: (replay targets,
        points, destinations)."""
        assert done.returncode == 0, done.stdout + done.stderr
        values = np.frombuffer(Path(done.args[7]).read_bytes(), dtype="<c16")
        targets = len(self.tables["replay_targets"]) or 1  # a contracted plan: one block
        return values.reshape(targets, points, -1)

    def run(self, momenta, tile=16, executors="executors.txt", plain=False, check=True, select=None, packed=False,
            alone=False):
        """The probe's output: (replay targets, points, destinations), from
        the worker's probe session (probe_io.session) or, `alone`, a probe
        process of its own."""
        args = self.arguments(momenta, tile, executors, plain, select, packed)
        if alone:
            done = subprocess.run([str(PROBE)] + args, capture_output=True, text=True, timeout=300)
        else:
            done = session(PROBE).run(args, timeout=300)
        return self.values(done, len(momenta)) if check else done

    def run_table(self, cases):
        """The probe run of each case (run's keywords but `check`), from as
        few probe processes as it takes (probe_io.run_cases; each case its
        own files): read each with `values(run, points)`, which fails that
        case alone when its run failed or crashed."""
        table = [self.arguments(**case, tag=f"-{i}") for i, case in enumerate(cases)]
        return run_cases(PROBE, table, self.folder, timeout=300)

    def target_helicities(self, target):
        """Per output column of a replay target, the public helicities of the
        flow it evaluates (the representative's destination helicity through
        the target's helicity map)."""
        t = self.tables
        public = [e["entry"] for e in t["public_helicities"]]
        start, count = target["helicity_map_start"], target["helicity_map_count"]
        hmap = [e["entry"] for e in t["replay_helicity_map"][start:start + count]]
        columns = []
        for d in t["amplitude_destinations"]:
            if d["sector"] == target["representative"]:
                r = t["resolved_helicities"][hmap[d["helicity"]]]
                columns.append(public[r["public_value_start"]:r["public_value_start"] + r["public_value_count"]])
        return columns


def physical_points(rng, n, count):
    """Incoming beams and a flat final state, as the runtime reads them."""
    return bg.physical_points(rng, 1000.0, n - 2, count)


def all_outgoing(point):
    """All-outgoing legs of a point, or of an array of points (legs then
    carry the points as their leading axis)."""
    point = np.asarray(point)
    if point.ndim == 3:
        return [-point[:, 0], -point[:, 1]] + [point[:, i] for i in range(2, point.shape[1])]
    return [-point[0], -point[1]] + list(point[2:])


@pytest.fixture(scope="module", params=sorted(GLUONS))
def lowered(request, tmp_path_factory):
    n, _ = GLUONS[request.param]
    return Lowered(tmp_path_factory.mktemp(request.param), n), request.param


def flow_momenta(plan, target, point):
    """The all-outgoing momenta of a target's flow in colour order."""
    k = all_outgoing(point)
    return [k[i] for i in plan.process.sectors[target["public_flow"]].word]


def test_leading_colour_sum_of_every_ordering_equals_the_reference(lowered):
    """Sum over helicities of |A(sigma)|^2 per colour ordering: Parke-Taylor
    for four and five gluons (only MHV and anti-MHV survive), Berends-Giele
    for six (NMHV too)."""
    plan, name = lowered
    n, count = GLUONS[name]
    count = {4: 1000, 5: 200}.get(n, count)
    momenta = physical_points(np.random.default_rng(n), n, count)
    got = np.sum(np.abs(plan.run(momenta)) ** 2, axis=2)
    assert got.shape[0] == len(plan.process.sectors)
    configurations = bg.helicity_configurations(n)
    for index, target in enumerate(plan.tables["replay_targets"]):
        # Every point at once: the references work point by point along the
        # leading axis of each momentum.
        k = flow_momenta(plan, target, momenta)
        if n <= 5:
            magnitudes = [bg.parke_taylor_magnitude(k, h) for h in configurations]
            want = sum(0.0 if m is None else m ** 2 for m in magnitudes)
        else:
            amplitudes = bg.ordered_amplitudes(k, configurations)
            want = sum(np.abs(a) ** 2 for a in amplitudes)
        for p in range(len(momenta)):
            assert got[index, p] == pytest.approx(want[p] * G ** (2 * (n - 2)), rel=1e-12), (index, p)


def test_each_helicity_amplitude_equals_berends_giele(lowered):
    """Per output column, the public helicities it stands for (incoming legs
    crossed into outgoing ones), to 1e-12 of the flow's largest value; for
    four and five gluons every non-MHV column vanishes."""
    plan, name = lowered
    n, count = GLUONS[name]
    momenta = physical_points(np.random.default_rng(n + 100), n, count)
    got = plan.run(momenta)
    for index, target in enumerate(plan.tables["replay_targets"]):
        columns = plan.target_helicities(target)
        word = plan.process.sectors[target["public_flow"]].word
        k = flow_momenta(plan, target, momenta)
        outgoing = [[-h if i < 2 else h for i, h in enumerate(hel)] for hel in columns]
        ordered = [[o[i] for i in word] for o in outgoing]
        # (columns, points): every point and column in one recursion.
        amplitudes = np.abs(bg.ordered_amplitudes(k, ordered))
        mhv = np.array([bg.parke_taylor_magnitude(k, h) is not None for h in ordered])
        for p in range(len(momenta)):
            want = amplitudes[:, p] * G ** (n - 2)
            have = np.abs(got[index, p])
            scale = np.max(want)
            assert np.max(np.abs(have - want)) <= 1e-12 * scale, (index, p)
            if n <= 5:
                assert np.all(have[~mhv] <= 1e-13 * scale), (index, p)


# Point counts around the pitch padding and the tile boundaries, and the
# replay targets the NumPy interpreter reproduces (it runs point by point).
INTERPRETED = {4: ([1, 7, 8, 9, 63, 65, 1000], None), 5: ([1, 7, 8, 9, 63, 65], None),
               6: ([1, 7, 8, 9], [0, 37, 74, 119])}


def test_tiles_equal_the_numpy_plan_interpreter(lowered):
    """Every tile size and point count equals the decoded plan interpreted
    point by point with the NumPy kernel codings, to 1e-13."""
    plan, name = lowered
    n, _ = GLUONS[name]
    counts, targets = INTERPRETED[n]
    momenta = physical_points(np.random.default_rng(11), n, max(counts))
    decoded = dp.decode((plan.folder / "plan.bin").read_bytes())
    targets = targets or range(len(plan.tables["replay_targets"]))
    expected = {t: ie.interpret_replay(decoded, plan.catalog, plan.lines, t, [G, 0.118], momenta) for t in targets}
    table = [(tile, points) for tile in (1, 5, 8, 16, 17) for points in counts]
    runs = plan.run_table([dict(momenta=momenta[:points], tile=tile) for tile, points in table])
    for (tile, points), run in zip(table, runs):
        got = plan.values(run, points)
        for t in targets:
            want = expected[t][:points]
            assert np.max(np.abs(got[t] - want)) <= 1e-13 * np.max(np.abs(want)), (tile, points, t)


def test_a_case_of_a_table_runs_as_it_runs_alone(lowered):
    """The probe's batch mode (run_table, and the worker's probe session)
    gives every case the exit status, the output and the values of that
    case run alone: one probe process keeps nothing from a case that
    changes the next, a refused one between included."""
    plan, name = lowered
    n, _ = GLUONS[name]
    momenta = physical_points(np.random.default_rng(19), n, 9)
    cases = [dict(momenta=momenta, tile=8), dict(momenta=momenta, tile=8, select=[2, 2]),
             dict(momenta=momenta[:3], tile=1, packed=True), dict(momenta=momenta, tile=16, plain=True)]
    runs = plan.run_table(cases)
    assert [run.returncode for run in runs] == [0, 1, 0, 0]
    for i, (case, run) in enumerate(zip(cases, runs)):
        alone = plan.run(**case, check=False, alone=True)
        alone_values = Path(alone.args[7]).read_bytes() if alone.returncode == 0 else None
        served = plan.run(**case, check=False)
        for other in (run, served):
            assert (other.returncode, other.stdout, other.stderr) == (alone.returncode, alone.stdout, alone.stderr), i
            if alone.returncode == 0:
                assert Path(other.args[7]).read_bytes() == alone_values, i


def test_one_point_fanouts_and_the_packed_layout_equal_the_plain_rows(lowered):
    plan, name = lowered
    n, _ = GLUONS[name]
    momenta = physical_points(np.random.default_rng(13), n, 17)
    fused = plan.run(momenta[:5], tile=1)
    plain = plan.run(momenta[:5], tile=1, plain=True)
    assert np.max(np.abs(fused - plain)) <= 1e-14 * np.max(np.abs(plain))
    # 17 points in tiles of 16 and 1 switch between the tiled and the packed
    # storage on every replay target.
    tiled = plan.run(momenta, tile=16)
    packed = plan.run(momenta, tile=16, packed=True)
    assert np.max(np.abs(packed - tiled)) <= 1e-14 * np.max(np.abs(tiled))


def test_destination_selections_compute_only_their_amplitudes(lowered):
    """Tracing a few destinations back through closures, contributions,
    finalizations and sources runs fewer rows and reproduces those columns
    of the full evaluation bit for bit (multi-point tiles run the same rows
    through the same kernels)."""
    plan, name = lowered
    n, _ = GLUONS[name]
    momenta = physical_points(np.random.default_rng(5), n, 9)
    full = plan.run(momenta)
    columns = [1, 2, full.shape[2] - 1]
    (plan.folder / "full.bin").write_bytes((plan.folder / "out.bin").read_bytes())
    picked = plan.run(momenta, select=columns)
    assert np.array_equal(picked, full[:, :, columns])
    done = plan.run(momenta, select=columns, check=False)
    rows = [int(line.split()[3]) for line in done.stdout.splitlines() if line.startswith("target ")]
    sector_rows = sum(g["row_count"] for g in plan.tables["row_groups"])
    assert len(rows) == len(plan.tables["replay_targets"]) and max(rows) < sector_rows
    for select, message in (([2, 2], "replay amplitude destination IDs must be sorted and unique"),
                            ([3, 1], "replay amplitude destination IDs must be sorted and unique")):
        done = plan.run(momenta, select=select, check=False)
        assert done.returncode == 1 and done.stdout.strip().endswith(
            "direct recurrence execution runtime: " + message), done.stdout


def test_binding_refusals_name_the_executor(tmp_path):
    plan = Lowered(tmp_path, 4)
    momenta = physical_points(np.random.default_rng(3), 4, 2)
    digest = plan.catalog["catalog_digest"]
    used = {g["executor"] for g in plan.tables["row_groups"]}
    contribution = min(g["executor"] for g in plan.tables["row_groups"] if g["role"] == 1)
    closure = next(g["executor"] for g in plan.tables["row_groups"] if g["role"] == 3)
    assert closure in used
    other = dict(plan.catalog, catalog_digest="ab" * 32)
    (tmp_path / "other.catalog.json").write_bytes(dt.canonical(other))
    lines = plan.lines[1:]
    cases = {
        "other-catalog": ([f"catalog {tmp_path / 'other.catalog.json'}"] + lines,
                          f"loaded direct-template catalog digest {'ab' * 32} does not match plan {digest}"),
        "unloaded": (plan.lines + [f"{contribution} none"], f"direct recurrence executor {contribution} is not loaded"),
        "wrong-role": (plan.lines + [f"{closure} finalization corvesta.identity-finalize-in-place.v1"],
                       "has role Finalization, expected Closure"),
    }
    for case, (text, message) in cases.items():
        (tmp_path / f"{case}.txt").write_text("\n".join(text) + "\n")
        done = plan.run(momenta, executors=f"{case}.txt", check=False)
        assert done.returncode == 1, case
        assert message in done.stdout, (case, done.stdout)


@pytest.mark.parametrize("model", sorted(ti.EXTERNAL_STATES))
def test_every_generator_template_passes_the_plane_binding_proof(tmp_path, model):
    """The one catalogue the lowering reads is the one the runtime binds:
    every template of every model passes the plane-binding proof, the
    built-in kernels (gluon vertices with their coupling scale, sources and
    closures with their binding's own kernel) as intrinsics and the rest as
    native prepared calls."""
    catalog = dt.model_catalog(model)
    path = tmp_path / "catalog.json"
    path.write_bytes(dt.canonical(catalog))
    done = subprocess.run([str(PROBE), "bindings", str(path)], capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stdout + done.stderr
    verdicts = dict(line.split(" ", 1) for line in done.stdout.splitlines())
    assert verdicts == {str(t["direct_executor_id"]): "ok" for t in catalog["templates"]}
    kinds = {t["semantic_template_ids"][0]: t["payload_binding"]["kind"] for t in catalog["templates"]}
    assert all(kinds[n] == "corvesta-intrinsic" for n in kinds if n.startswith(("src:", "closure:")))
    if model == "qcd":
        assert {n for n in kinds if kinds[n] == "prepared-direct-call"} == {
            "prop:antiquark", "prop:quark", "tr:antiquark+gluon>antiquark/mm", "tr:quark+antiquark>gluon/mp",
            "tr:quark+gluon>quark/mm"}


@pytest.fixture(scope="module", params=[4, 5], ids=["gg-gg", "gg-ggg"])
def contracted(request, tmp_path_factory):
    """A contracted-colour plan (every sector at once, no replay)."""
    from tests.support.recurrence.construction import contracted_color

    n = request.param
    plan = Lowered.__new__(Lowered)
    plan.folder, plan.n = tmp_path_factory.mktemp(f"contracted-{n}"), n
    plan.process = processes.gluons(n)
    templates = ti.template_rows("qcd").build()
    plan.catalog = dt.model_catalog("qcd")
    c._lower_recurrence_direct_v2(contracted_color(plan.process).build(), templates, dt.canonical(plan.catalog),
                                  templates.prepared_kernel_pack_digest, lowering.SCHEDULE,
                                  str(plan.folder / "plan.qelbin"), **{**OPTIONS, "color_accuracy": "full"})
    (member,) = read_qelbin((plan.folder / "plan.qelbin").read_bytes())
    (plan.folder / "plan.bin").write_bytes(member.payload)
    plan.tables = dp.decode(member.payload)["tables"]
    plan.executors = ie.write_executor_file(plan.folder, "qcd")
    plan.lines = plan.executors.read_text().splitlines()
    return plan


def test_contracted_plan_tiles_equal_the_numpy_plan_interpreter(contracted):
    """A contracted-colour plan runs every row group on the momenta as they
    are (the whole-program runner, where one-point tiles may take
    interaction stages): every tile size and point count equals the decoded
    plan interpreted point by point, to 1e-13, and one-point tiles equal
    the plain rows to 1e-14."""
    from tests.support.recurrence import direct_tiles as tiles

    plan = contracted
    assert dp.decode((plan.folder / "plan.bin").read_bytes())["header"]["strategy"] == 2
    momenta = physical_points(np.random.default_rng(17), plan.n, 1000 if plan.n == 4 else 65)
    decoded = dp.decode((plan.folder / "plan.bin").read_bytes())
    want_all = tiles.interpret(ie.replay_program(decoded, plan.catalog, plan.lines, None, [G, 0.118]), momenta)
    assert np.max(np.abs(want_all)) > 0
    counts = [1, 7, 8, 9, 63, 65, 1000] if plan.n == 4 else [1, 7, 8, 9, 63, 65]
    table = [(tile, points) for tile in (1, 5, 8, 16, 17) for points in counts]
    runs = plan.run_table([dict(momenta=momenta[:points], tile=tile) for tile, points in table] +
                          [dict(momenta=momenta[:9], tile=1), dict(momenta=momenta[:9], tile=1, plain=True)])
    for (tile, points), run in zip(table, runs):
        got = plan.values(run, points)
        assert got.shape[0] == 1  # the whole plan, no replay targets
        want = want_all[:points]
        assert np.max(np.abs(got[0] - want)) <= 1e-13 * np.max(np.abs(want)), (tile, points)
    staged, plain = (plan.values(run, 9) for run in runs[len(table):])
    assert np.max(np.abs(staged - plain)) <= 1e-14 * np.max(np.abs(plain))


def test_the_plan_fanout_program_gives_the_tiled_roads_bits(contracted):
    """Every contribution group with an executor run on its own through the
    plan-wide fanout program (representatives and the scatter; the fused
    kernel for one point), each tile group a selector-domain range of a
    plan group, gives the bits of the tuned tile runtime, whose per-group
    fanout programs are the plan program's steps: the same as the tile
    builder makes of the group's rows."""
    plan = contracted
    momenta = physical_points(np.random.default_rng(23), plan.n, 21)
    cases = [dict(momenta=momenta, tile=8), dict(momenta=momenta, tile=8, mode="fanout-road"),
             dict(momenta=momenta[:3], tile=1, mode="no-interactions"),
             dict(momenta=momenta[:3], tile=1, mode="fanout-road")]
    runs = plan.run_table(cases)
    tiled, road, one, one_road = (plan.values(run, len(case["momenta"])) for case, run in zip(cases, runs))
    groups, equal = (int(w) for w in runs[1].stdout.split("fanout programs ")[1].split()[::2][:2])
    assert groups > 0 and equal == groups, runs[1].stdout
    assert np.max(np.abs(tiled)) > 0
    assert road.tobytes() == tiled.tobytes()
    assert one_road.tobytes() == one.tobytes()
