"""The native massive-quark kernels of the test-side generator (C entries of
the Direct-Arena executor ABI) against their NumPy codings, which the plan
interpreter runs for g g -> t tbar (g): every entry on random arenas and
rows, and the statuses of refused calls."""

import ctypes

import numpy as np
import pytest

from tests.support.recurrence import intrinsics as ik
from tests.support.recurrence import native_kernels as nk
from tests.support.recurrence import plan_interpreter as pi

PITCH, POINTS, COMPONENTS, MOMENTA = 9, 7, 40, 4
COUPLING, MASS = 0, 1
CONTRIBUTION = nk.CONTRIBUTION_ROW
FINALIZATION = nk.FINALIZATION_ROW


@pytest.fixture(scope="module")
def entries(tmp_path_factory):
    return nk.load_entries(nk.build_massive_quark_library(tmp_path_factory.mktemp("native")))


def arena(rng):
    r = lambda n: rng.standard_normal(n)  # noqa: E731
    return ik.Arena(pitch=PITCH, points=POINTS, current_real=r(COMPONENTS * PITCH), current_imag=r(COMPONENTS * PITCH),
                    amplitude_real=np.zeros(PITCH), amplitude_imag=np.zeros(PITCH), momentum=3 * r(4 * MOMENTA * PITCH),
                    momentum_count=MOMENTA, parameter_real=np.array([1.2, 0.7, 0.0]),
                    parameter_imag=np.array([0.1, 0.0, 0.0]), factor_real=r(5), factor_imag=r(5))


CONTEXT = nk.MassiveQuarkContext(COUPLING, MASS)


def call(entries, name, a: ik.Arena, rows: bytes, count: int, context=CONTEXT, points=POINTS):
    return entries[name](ctypes.addressof(context) if context is not None else None, rows, count, points, nk.view_of(a))


def _scaled(kind):
    formula = pi.QED_VERTICES[kind]
    return lambda left, right: (1j * pi.INV_SQRT2) * formula(left, right)


NUMPY = {
    "vertex_bar": pi._vertex_kernel(_scaled("fermion+photon"), COUPLING, (4, 4)),
    "vertex_column": pi._vertex_kernel(_scaled("antifermion+photon"), COUPLING, (4, 4)),
    "vertex_pair": pi._vertex_kernel(_scaled("pair>photon"), COUPLING, (4, 4)),
    "propagator_bar": pi._massive_propagator(MASS, 0),
    "propagator_column": pi._massive_propagator(MASS, 1),
}


@pytest.mark.parametrize("name", nk.ENTRIES)
def test_native_kernels_equal_their_numpy_codings(entries, name):
    rng = np.random.default_rng(abs(hash(name)) % 1000)
    for _ in range(20):
        reference = arena(rng)
        if name.startswith("vertex"):
            reference.rows = [(int(rng.integers(0, 36)), int(rng.integers(0, 36)), 0, 0, int(rng.integers(0, 36)),
                               int(rng.integers(0, 5)), int(rng.integers(0, 2))) for _ in range(4)]
            packed = b"".join(CONTRIBUTION.pack(l, r, lm, rm, d, f, 0, flags) for l, r, lm, rm, d, f, flags in reference.rows)
        else:
            reference.rows = [(int(rng.integers(0, 36)), 4, int(rng.integers(0, MOMENTA)), int(rng.integers(0, 5)))
                              for _ in range(3)]
            packed = b"".join(FINALIZATION.pack(c, n, 0, m, f) for c, n, m, f in reference.rows)
        native = reference.copy()
        assert NUMPY[name](reference) == 0
        assert call(entries, name, native, packed, len(reference.rows)) == 0
        scale = max(np.max(np.abs(reference.current_real)), np.max(np.abs(reference.current_imag)))
        np.testing.assert_allclose(native.current_real, reference.current_real, rtol=0, atol=1e-13 * scale)
        np.testing.assert_allclose(native.current_imag, reference.current_imag, rtol=0, atol=1e-13 * scale)


def test_refused_calls_report_their_status_and_write_nothing(entries):
    rng = np.random.default_rng(5)
    good_vertex = CONTRIBUTION.pack(0, 4, 0, 0, 8, 1, 0, 0)
    good_propagator = FINALIZATION.pack(0, 4, 0, 1, 0)
    rows = [
        ("no context", "vertex_bar", good_vertex, dict(context=None), 1),
        ("no points", "vertex_bar", good_vertex, dict(points=0), 2),
        ("points past the pitch", "vertex_pair", good_vertex, dict(points=PITCH + 1), 2),
        ("destination past the planes", "vertex_column", CONTRIBUTION.pack(0, 4, 0, 0, COMPONENTS - 3, 1, 0, 0), {}, 4),
        ("factor past the table", "vertex_bar", CONTRIBUTION.pack(0, 4, 0, 0, 8, 5, 0, 0), {}, 4),
        ("coupling parameter past the table", "vertex_bar", good_vertex, dict(context=nk.MassiveQuarkContext(3, 1)), 4),
        ("propagator of three components", "propagator_bar", FINALIZATION.pack(0, 3, 0, 1, 0), {}, 2),
        ("momentum past the table", "propagator_column", FINALIZATION.pack(0, 4, 0, MOMENTA, 1), {}, 4),
        ("mass parameter past the table", "propagator_bar", good_propagator, dict(context=nk.MassiveQuarkContext(0, 3)), 4),
    ]
    for label, name, packed, options, status in rows:
        a = arena(rng)
        before = (a.current_real.copy(), a.current_imag.copy())
        assert call(entries, name, a, packed, 1, **options) == status, label
        assert np.array_equal(a.current_real, before[0]) and np.array_equal(a.current_imag, before[1]), label
