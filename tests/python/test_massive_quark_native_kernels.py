"""The native kernels of the massive-top model (the generator's kernel
library, compiled here) against their NumPy codings, which the plan
interpreter runs for g g -> t tbar (g): every quark-gluon vertex and quark
propagator on random arenas and rows, and the statuses of refused calls."""

import numpy as np
import pytest

from tests.support.recurrence import intrinsics as ik
from tests.support.recurrence import native_kernels as nk
from tests.support.recurrence import plan_interpreter as pi
from tests.support.recurrence import template_input as ti

MODEL = "qcd-top"
PITCH, POINTS, COMPONENTS, MOMENTA = 9, 7, 40, 4


@pytest.fixture(scope="module")
def entries(tmp_path_factory):
    path, _ = nk.compile_library(tmp_path_factory.mktemp("native"), MODEL)
    return nk.load_entries(path, MODEL)


def arena(rng, parameters=(1.2 + 0.1j, 173.0 / 100, 0.118)):
    r = lambda n: rng.standard_normal(n)  # noqa: E731
    values = np.asarray(parameters, dtype=complex)
    return ik.Arena(pitch=PITCH, points=POINTS, current_real=r(COMPONENTS * PITCH), current_imag=r(COMPONENTS * PITCH),
                    amplitude_real=np.zeros(PITCH), amplitude_imag=np.zeros(PITCH), momentum=3 * r(4 * MOMENTA * PITCH),
                    momentum_count=MOMENTA, parameter_real=values.real.copy(), parameter_imag=values.imag.copy(),
                    factor_real=r(5), factor_imag=r(5))


def test_the_library_serves_the_tops_vertices_and_propagators():
    rows = ti.template_rows(MODEL)
    names = {b["prepared_kernel_id"]: str(b["semantic_template_sequence_id"].value[0]).split("/")[0]
             for b in rows.tables["evaluator_bindings"]}
    served = {names[k]: role for k, (role, _) in nk.kernels(MODEL).items()}
    assert served == {"tr:top+gluon>top": "contribution", "tr:antitop+gluon>antitop": "contribution",
                      "tr:top+antitop>gluon": "contribution", "prop:top": "finalization",
                      "prop:antitop": "finalization"}
    assert set(nk.kernels(MODEL)) == set(pi.qcd_massive_prepared_kernels(rows))


def test_native_kernels_equal_their_numpy_codings(entries):
    numpy = pi.qcd_massive_prepared_kernels(ti.template_rows(MODEL))
    native = nk.prepared_kernels(entries)
    rng = np.random.default_rng(11)
    for kernel, (role, _) in sorted(nk.kernels(MODEL).items()):
        for _ in range(20):
            reference = arena(rng)
            if role == "contribution":
                reference.rows = [(int(rng.integers(0, 36)), int(rng.integers(0, 36)), 0, 0, int(rng.integers(0, 36)),
                                   int(rng.integers(0, 5)), int(rng.integers(0, 2))) for _ in range(4)]
            else:
                reference.rows = [(int(rng.integers(0, 36)), 4, int(rng.integers(0, MOMENTA)), int(rng.integers(0, 5)))
                                  for _ in range(3)]
            compiled = reference.copy()
            assert numpy[kernel](reference) == 0
            assert native[kernel](compiled) == 0, kernel
            scale = max(np.max(np.abs(reference.current_real)), np.max(np.abs(reference.current_imag)))
            np.testing.assert_allclose(compiled.current_real, reference.current_real, rtol=0, atol=1e-13 * scale)
            np.testing.assert_allclose(compiled.current_imag, reference.current_imag, rtol=0, atol=1e-13 * scale)


def test_refused_calls_report_their_status_and_write_nothing(entries):
    kinds = {role: kernel for kernel, (role, _) in nk.kernels(MODEL).items()}
    vertex, propagator = kinds["contribution"], kinds["finalization"]
    good_vertex = nk.CONTRIBUTION_ROW.pack(0, 4, 0, 0, 8, 1, 0, 0)
    good_propagator = nk.FINALIZATION_ROW.pack(0, 4, 0, 1, 0, 0, 0)
    rng = np.random.default_rng(5)
    rows = [
        ("no points", vertex, good_vertex, {}, 0, 2),
        ("points past the pitch", vertex, good_vertex, {}, PITCH + 1, 2),
        ("destination past the planes", vertex, nk.CONTRIBUTION_ROW.pack(0, 4, 0, 0, COMPONENTS - 3, 1, 0, 0), {}, POINTS, 4),
        ("factor past the table", vertex, nk.CONTRIBUTION_ROW.pack(0, 4, 0, 0, 8, 5, 0, 0), {}, POINTS, 4),
        ("coupling parameter past the table", vertex, good_vertex, {"parameters": ()}, POINTS, 4),
        ("propagator of three components", propagator, nk.FINALIZATION_ROW.pack(0, 3, 0, 1, 0, 0, 0), {}, POINTS, 4),
        ("momentum past the table", propagator, nk.FINALIZATION_ROW.pack(0, 4, 0, MOMENTA, 1, 0, 0), {}, POINTS, 4),
        ("mass parameter past the table", propagator, good_propagator, {"parameters": (1.2,)}, POINTS, 4),
    ]
    for label, kernel, packed, options, points, status in rows:
        a = arena(rng, **options)
        before = (a.current_real.copy(), a.current_imag.copy())
        _, entry = entries[kernel]
        assert entry(packed, 1, points, nk.view_of(a)) == status, label
        assert np.array_equal(a.current_real, before[0]) and np.array_equal(a.current_imag, before[1]), label
