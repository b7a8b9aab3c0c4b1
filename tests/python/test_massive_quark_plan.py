"""g g -> t tbar on the massive-top model: the plan _lower_recurrence_direct_v2
builds from the generator's inputs, read back by the independent decoder and
run by the NumPy plan interpreter with the massive quark kernels, contracted
with the Gell-Mann colour matrix of the quark line, equals the textbook
spin- and colour-averaged result at 1000 points for several top masses."""

import math
import sys
from pathlib import Path

import numpy as np
import pytest

ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT))

import pyvorantel._corvesta as c  # noqa: E402
from tests.support.qelbin import read_qelbin  # noqa: E402
from tests.support.recurrence import berends_giele as bg  # noqa: E402
from tests.support.recurrence import color_reference as cr  # noqa: E402
from tests.support.recurrence import direct_plan as dp  # noqa: E402
from tests.support.recurrence import direct_templates as dt  # noqa: E402
from tests.support.recurrence import lowering  # noqa: E402
from tests.support.recurrence import plan_interpreter as pi  # noqa: E402
from tests.support.recurrence import processes  # noqa: E402
from tests.support.recurrence import template_input as ti  # noqa: E402

MODEL = "qcd-top"
G = 1.2


@pytest.fixture(scope="module")
def lowered(tmp_path_factory):
    templates = ti.template_rows(MODEL).build()
    catalog = dt.model_catalog(MODEL)
    destination = tmp_path_factory.mktemp("ttbar") / "gg_ttbar.qelbin"
    c._lower_recurrence_direct_v2(processes.gg_ttbar().builder_rows().build(), templates, dt.canonical(catalog),
                                  templates.prepared_kernel_pack_digest, lowering.SCHEDULE, str(destination),
                                  **lowering.OPTIONS)
    (member,) = read_qelbin(destination.read_bytes())
    return dp.decode(member.payload), catalog


def test_the_model_binds_the_top_to_its_mass():
    rows = ti.template_rows(MODEL)
    parameters = {p["template_string_id"].value: p["id"] for p in rows.tables["parameters"]}
    states = {s["template_string_id"].value: s for s in rows.tables["current_states"]}
    assert {s["mass_parameter_id"] for name, s in states.items() if "top" in name} == {parameters["param:MT"]}
    assert all(s["mass_parameter_id"] == ti.U32_MAX for name, s in states.items() if "top" not in name)
    propagators = {p["template_string_id"].value: p for p in rows.tables["propagators"]}
    assert propagators["prop:top"]["mass_parameter_id"] == parameters["param:MT"]
    assert propagators["prop:gluon"]["mass_parameter_id"] == ti.U32_MAX
    # A massive line does not conserve helicity: every spin combination of a
    # top vertex forms a spin-0 current.
    spins = {r["template_string_id"].value.split("/")[1] for r in rows.tables["transitions"]
             if ti.vertex_of(r["template_string_id"].value) == "top+gluon>top"}
    assert len(spins) == 9
    # The catalogue calls prepared kernels for exactly the top's vertices and propagators.
    kernels = pi.qcd_massive_prepared_kernels(rows)
    prepared = {t["payload_binding"]["prepared_kernel_id"] for t in dt.model_catalog(MODEL)["templates"]
                if t["payload_binding"]["kind"] == "prepared-direct-call"}
    assert prepared == set(kernels)
    assert len(kernels) == 5


@pytest.mark.parametrize("mass", [4.7, 173.0, 400.0])
def test_gg_to_ttbar_plan_equals_the_textbook_formula(lowered, mass):
    plan, catalog = lowered
    rows = ti.template_rows(MODEL)
    parameters = [0j] * len(rows.tables["parameters"])
    for p in rows.tables["parameters"]:
        name = p["template_string_id"].value
        parameters[p["prepared_parameter_id"]] = {"param:G": G, "param:MT": mass, "param:aS": 0.118}[name]
    rng = np.random.default_rng(int(mass) + 3)
    points = 1000
    energy = 2 * mass * (1.0 + 3.0 * rng.random(points)) + 1.0
    cos_theta = rng.uniform(-0.98, 0.98, points)
    phi = rng.uniform(0, 2 * math.pi, points)
    outgoing = np.array([bg.gg_ttbar_point(e, mass, ct, f) for e, ct, f in zip(energy, cos_theta, phi)])
    physical = outgoing.copy()
    physical[:, :2] *= -1
    amplitudes = pi.evaluate(plan, catalog, physical, parameters, orientation_of=pi.source_orientations(rows),
                             prepared=pi.qcd_massive_prepared_kernels(rows), mass_of=pi.source_masses(rows, parameters))
    # One flow per gluon order of the open line (top, a, b, antitop).
    assert sorted(amplitudes) == [0, 1]
    helicities = sorted(amplitudes[0])
    assert helicities == sorted(amplitudes[1]) and len(helicities) == 16
    matrix = cr.quark_line_color_matrix(2)
    summed = sum(cr.color_summed(matrix, np.array([amplitudes[0][h], amplitudes[1][h]])) for h in helicities)
    s = energy ** 2
    tau1 = 2 * bg.mdot(-outgoing[:, 0], outgoing[:, 2]) / s
    tau2 = 2 * bg.mdot(-outgoing[:, 1], outgoing[:, 2]) / s
    np.testing.assert_allclose(summed / 256, bg.gg_ttbar_averaged(tau1, tau2, 4 * mass ** 2 / s, G), rtol=1e-11)
