"""g g -> t tbar (g) on the massive-top model: the plans
_lower_recurrence_direct_v2 builds from the generator's inputs, read back by
the independent decoder and run by the NumPy plan interpreter with the
massive quark kernels, contracted with the Gell-Mann colour matrix of the
quark line, equal the textbook spin- and colour-averaged g g -> t tbar at
1000 points for several top masses (with the NumPy kernels, and once with
the generator's compiled native kernels), and the massive Berends-Giele
reference for g g -> t tbar g."""

import itertools
import math

import numpy as np
import pytest

import pyvorantel._corvesta as c
from tests.support.qelbin import read_qelbin
from tests.support.recurrence import berends_giele as bg
from tests.support.recurrence import color_reference as cr
from tests.support.recurrence import direct_plan as dp
from tests.support.recurrence import direct_templates as dt
from tests.support.recurrence import lowering
from tests.support.recurrence import native_kernels as nk
from tests.support.recurrence import plan_interpreter as pi
from tests.support.recurrence import processes
from tests.support.recurrence import template_input as ti

MODEL = "qcd-top"
G = 1.2


def _lower(folder, extra_gluons):
    templates = ti.template_rows(MODEL).build()
    catalog = dt.model_catalog(MODEL)
    process = processes.gg_ttbar(extra_gluons)
    destination = folder / f"{process.process_id}.qelbin"
    c._lower_recurrence_direct_v2(process.builder_rows().build(), templates, dt.canonical(catalog),
                                  templates.prepared_kernel_pack_digest, lowering.SCHEDULE, str(destination),
                                  **lowering.OPTIONS)
    (member,) = read_qelbin(destination.read_bytes())
    return dp.decode(member.payload), catalog


@pytest.fixture(scope="module")
def lowered(tmp_path_factory):
    return _lower(tmp_path_factory.mktemp("ttbar"), 0)


def _parameters(rows, mass):
    values = {"param:G": G, "param:MT": mass, "param:aS": 0.118}
    out = [0j] * len(rows.tables["parameters"])
    for p in rows.tables["parameters"]:
        out[p["prepared_parameter_id"]] = values[p["template_string_id"].value]
    return out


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


@pytest.fixture(scope="module")
def native(tmp_path_factory):
    """The generator's native massive-quark kernels, compiled for this run."""
    path, _ = nk.compile_library(tmp_path_factory.mktemp("native"), MODEL)
    return nk.load_entries(path, MODEL)


@pytest.mark.parametrize("mass,kernels", [(4.7, "numpy"), (173.0, "numpy"), (400.0, "numpy"), (173.0, "native")])
def test_gg_to_ttbar_plan_equals_the_textbook_formula(lowered, native, mass, kernels):
    plan, catalog = lowered
    rows = ti.template_rows(MODEL)
    parameters = _parameters(rows, mass)
    rng = np.random.default_rng(int(mass) + 3)
    points = 1000
    energy = 2 * mass * (1.0 + 3.0 * rng.random(points)) + 1.0
    cos_theta = rng.uniform(-0.98, 0.98, points)
    phi = rng.uniform(0, 2 * math.pi, points)
    outgoing = np.array([bg.gg_ttbar_point(e, mass, ct, f) for e, ct, f in zip(energy, cos_theta, phi)])
    physical = outgoing.copy()
    physical[:, :2] *= -1
    prepared = pi.qcd_massive_prepared_kernels(rows) if kernels == "numpy" else nk.prepared_kernels(native)
    amplitudes = pi.evaluate(plan, catalog, physical, parameters, orientation_of=pi.source_orientations(rows),
                             prepared=prepared, mass_of=pi.source_masses(rows, parameters))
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


def test_gg_to_ttbar_g_plan_equals_the_massive_reference(tmp_path):
    """Six orderings of three gluons on the top line: per ordering the
    helicity-summed |A|^2, and the full colour sum, equal the reference
    recursion (whose polarisation and spinor phases differ from the plan's
    sources, which neither quantity sees)."""
    plan, catalog = _lower(tmp_path, 1)
    rows = ti.template_rows(MODEL)
    mass = 173.0
    parameters = _parameters(rows, mass)
    rng = np.random.default_rng(17)
    outgoing = np.array([bg.gg_ttbar_gluons_point(rng, mass, 1) for _ in range(100)])
    assert np.allclose(outgoing.sum(axis=1), 0, atol=1e-9)
    physical = outgoing.copy()
    physical[:, :2] *= -1
    amplitudes = pi.evaluate(plan, catalog, physical, parameters, orientation_of=pi.source_orientations(rows),
                             prepared=pi.qcd_massive_prepared_kernels(rows), mass_of=pi.source_masses(rows, parameters))
    assert sorted(amplitudes) == list(range(6))
    helicities = sorted(amplitudes[0])
    assert len(helicities) == 32
    k = [outgoing[:, slot] for slot in range(5)]
    gluons, references = [k[0], k[1], k[4]], [k[1], k[4], k[0]]
    for flow, order in enumerate(itertools.permutations(range(3))):
        plan_total = sum(np.abs(amplitudes[flow][h]) ** 2 for h in helicities)
        reference_total = sum(np.abs(bg.quark_line_amplitude(
            k[2], k[3], [gluons[i] for i in order], mass, s, t, [h[i] for i in order], [references[i] for i in order])) ** 2
            for h in itertools.product((-1, 1), repeat=3) for s in (-1, 1) for t in (-1, 1))
        np.testing.assert_allclose(plan_total, G ** 6 * reference_total, rtol=1e-10)
    matrix = cr.quark_line_color_matrix(3)
    summed = sum(cr.color_summed(matrix, np.array([amplitudes[f][h] for f in range(6)])) for h in helicities)
    np.testing.assert_allclose(summed, G ** 6 * cr.quark_line_color_summed(gluons, k[2], k[3], mass, references),
                               rtol=1e-10)
