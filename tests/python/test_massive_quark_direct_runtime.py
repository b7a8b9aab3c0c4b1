"""g g -> t tbar through the direct plan runtime: the plan lowered by
_lower_recurrence_direct_v2 on the massive-top model fills its gluon and
massive top sources with the built-in kernels, calls the top's vertices and
propagators from the generator's native kernel library (compiled here, its
bytes checked against the declared SHA-256 before it loads) and closes with
the built-in closure. Contracted with the Gell-Mann colour matrix of the
quark line, the flows give the textbook spin- and colour-averaged result at
1000 points for several masses, and every tile shape equals the NumPy plan
interpreter; g g -> t tbar g equals the massive Berends-Giele reference."""

import itertools
import math
import os
import subprocess
from pathlib import Path

import numpy as np
import pytest

import pyvorantel._corvesta as c
from tests.support.probe_io import vacated, write_new
from tests.support.qelbin import read_qelbin
from tests.support.recurrence import berends_giele as bg
from tests.support.recurrence import color_reference as cr
from tests.support.recurrence import direct_plan as dp
from tests.support.recurrence import direct_templates as dt
from tests.support.recurrence import intrinsic_executors as ie
from tests.support.recurrence import lowering
from tests.support.recurrence import native_kernels as nk
from tests.support.recurrence import plan_interpreter as pi
from tests.support.recurrence import processes
from tests.support.recurrence import template_input as ti

BUILD = os.environ.get("CORVESTA_BUILD_DIR")
PROBE = Path(BUILD, "tests", "core", "recurrence", "direct_runtime", "direct_plan_runtime_probe") if BUILD else None

pytestmark = pytest.mark.skipif(PROBE is None or not PROBE.exists(), reason="direct_plan_runtime_probe not built")

MODEL = "qcd-top"
G = 1.2


class Lowered:
    def __init__(self, folder: Path, extra_gluons: int = 0):
        self.folder = folder
        _, digest = nk.compile_library(folder, MODEL)
        self.catalog = dt.model_catalog(MODEL, libraries=nk.library_table(MODEL, digest))
        templates = ti.template_rows(MODEL).build()
        c._lower_recurrence_direct_v2(processes.gg_ttbar(extra_gluons).builder_rows().build(), templates, dt.canonical(self.catalog),
                                      templates.prepared_kernel_pack_digest, lowering.SCHEDULE,
                                      str(folder / "plan.qelbin"), **lowering.OPTIONS)
        (member,) = read_qelbin((folder / "plan.qelbin").read_bytes())
        (folder / "plan.bin").write_bytes(member.payload)
        self.decoded = dp.decode(member.payload)
        native = [t["direct_executor_id"] for t in self.catalog["templates"]
                  if t["payload_binding"]["source_application_path"] == nk.LIBRARY]
        assert len(native) == 5  # the top's three vertices and two propagators
        ie.write_executor_file(folder, MODEL, extra=[f"native {folder} " + " ".join(map(str, native))],
                               catalog=self.catalog)

    def run(self, momenta, parameters, tile=16):
        """amplitudes[flow][public helicities] of the probe's replay targets."""
        write_new(self.folder / "momenta.bin", np.ascontiguousarray(momenta).astype("<f8").tobytes())
        out = vacated(self.folder / "out.bin")
        args = [str(PROBE), self.folder / "plan.bin", self.folder / "executors.txt", self.folder / "momenta.bin",
                str(len(momenta)), str(tile), ",".join(repr(float(p.real)) for p in parameters), out]
        done = subprocess.run(args, capture_output=True, text=True, timeout=300)
        assert done.returncode == 0, done.stdout + done.stderr
        t = self.decoded["tables"]
        values = np.frombuffer((self.folder / "out.bin").read_bytes(), dtype="<c16")
        values = values.reshape(len(t["replay_targets"]), len(momenta), -1)
        public = [e["entry"] for e in t["public_helicities"]]
        out = {}
        for index, target in enumerate(t["replay_targets"]):
            start, count = target["helicity_map_start"], target["helicity_map_count"]
            hmap = [e["entry"] for e in t["replay_helicity_map"][start:start + count]]
            columns = [d for d in t["amplitude_destinations"] if d["sector"] == target["representative"]]
            for column, d in enumerate(columns):
                r = t["resolved_helicities"][hmap[d["helicity"]]]
                h = tuple(public[r["public_value_start"]:r["public_value_start"] + r["public_value_count"]])
                out.setdefault(target["public_flow"], {})[h] = values[index, :, column]
        return out


@pytest.fixture(scope="module")
def lowered(tmp_path_factory):
    return Lowered(tmp_path_factory.mktemp("gg-ttbar"))


def parameters(mass):
    values = {"param:G": G, "param:MT": mass, "param:aS": 0.118}
    rows = ti.template_rows(MODEL)
    out = [0j] * len(rows.tables["parameters"])
    for p in rows.tables["parameters"]:
        out[p["prepared_parameter_id"]] = values[p["template_string_id"].value]
    return out


def points(mass, count, seed):
    return bg.gg_ttbar_points(mass, count, seed)


@pytest.mark.parametrize("mass", [4.7, 173.0, 400.0])
def test_gg_to_ttbar_through_the_direct_runtime_is_the_textbook_result(lowered, mass):
    outgoing, physical, energy = points(mass, 1000, seed=int(mass) + 7)
    amplitudes = lowered.run(physical, parameters(mass))
    assert sorted(amplitudes) == [0, 1] and len(amplitudes[0]) == 16
    matrix = cr.quark_line_color_matrix(2)
    summed = sum(cr.color_summed(matrix, np.array([amplitudes[0][h], amplitudes[1][h]])) for h in amplitudes[0])
    s = energy ** 2
    tau1 = 2 * bg.mdot(-outgoing[:, 0], outgoing[:, 2]) / s
    tau2 = 2 * bg.mdot(-outgoing[:, 1], outgoing[:, 2]) / s
    np.testing.assert_allclose(summed / 256, bg.gg_ttbar_averaged(tau1, tau2, 4 * mass ** 2 / s, G), rtol=1e-11)


def test_tiles_equal_the_numpy_plan_interpreter(lowered):
    """Per flow and helicity, the runtime's amplitudes in every tile shape
    against the decoded plan run with the NumPy kernels (the spinor bases of
    the built-in massive sources and the interpreter's differ, so each flow
    is compared through its helicity-summed |A|^2 and the full colour sum)."""
    mass = 173.0
    rows = ti.template_rows(MODEL)
    _, physical, _ = points(mass, 65, seed=3)
    values = parameters(mass)
    want = pi.evaluate(lowered.decoded, lowered.catalog, physical, values, orientation_of=pi.source_orientations(rows),
                       prepared=pi.qcd_massive_prepared_kernels(rows), mass_of=pi.source_masses(rows, values))
    matrix = cr.quark_line_color_matrix(2)
    want_flow = [sum(np.abs(a) ** 2 for a in want[f].values()) for f in (0, 1)]
    want_full = sum(cr.color_summed(matrix, np.array([want[0][h], want[1][h]])) for h in want[0])
    for tile in (1, 5, 16, 17):
        for count in (1, 8, 65):
            got = lowered.run(physical[:count], values, tile=tile)
            for f in (0, 1):
                np.testing.assert_allclose(sum(np.abs(a) ** 2 for a in got[f].values()), want_flow[f][:count], rtol=1e-12)
            full = sum(cr.color_summed(matrix, np.array([got[0][h], got[1][h]])) for h in got[0])
            np.testing.assert_allclose(full, want_full[:count], rtol=1e-12)


def test_gg_to_ttbar_g_through_the_direct_runtime_equals_the_reference(tmp_path):
    lowered = Lowered(tmp_path, extra_gluons=1)
    mass = 173.0
    rng = np.random.default_rng(23)
    outgoing = np.array([bg.gg_ttbar_gluons_point(rng, mass, 1) for _ in range(40)])
    physical = outgoing.copy()
    physical[:, :2] *= -1
    amplitudes = lowered.run(physical, parameters(mass))
    assert sorted(amplitudes) == list(range(6)) and len(amplitudes[0]) == 32
    k = [outgoing[:, slot] for slot in range(5)]
    gluons, references = [k[0], k[1], k[4]], [k[1], k[4], k[0]]
    for flow, order in enumerate(itertools.permutations(range(3))):
        reference = sum(np.abs(bg.quark_line_amplitude(
            k[2], k[3], [gluons[i] for i in order], mass, s, t, [h[i] for i in order], [references[i] for i in order])) ** 2
            for h in itertools.product((-1, 1), repeat=3) for s in (-1, 1) for t in (-1, 1))
        np.testing.assert_allclose(sum(np.abs(a) ** 2 for a in amplitudes[flow].values()), G ** 6 * reference, rtol=1e-10)
    matrix = cr.quark_line_color_matrix(3)
    helicities = sorted(amplitudes[0])
    full = sum(cr.color_summed(matrix, np.array([amplitudes[f][h] for f in range(6)])) for h in helicities)
    np.testing.assert_allclose(full, G ** 6 * cr.quark_line_color_summed(gluons, k[2], k[3], mass, references), rtol=1e-10)
