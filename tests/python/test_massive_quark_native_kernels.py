"""The native kernels of the massive-top model (the generator's kernel
library, compiled here) against their NumPy codings, which the plan
interpreter runs for g g -> t tbar (g): every quark-gluon vertex and quark
propagator on random arenas and rows, and the statuses of refused calls.
The library's vector point loops, in each instruction-set variant the host
has, against the same library built with one-point loops only: the same
bits on every tile length."""

import numpy as np
import pytest

import pyvorantel._corvesta as corvesta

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


# The host features each variant's loops need (the library's resolver tests
# the same ones); a variant the host lacks is skipped.
VARIANT_FEATURES = {"avx512": {"avx512f", "avx512dq", "avx512vl"}, "avx2": {"avx2"}, "default": set()}


@pytest.fixture(scope="module", params=nk.VARIANT_NAMES)
def variant_entries(request, tmp_path_factory):
    if not VARIANT_FEATURES[request.param] <= set(corvesta.target_info().cpu_features):
        pytest.skip(f"the host has no {request.param} instructions")
    path, _ = nk.compile_library(tmp_path_factory.mktemp(f"native-{request.param}"), MODEL, variant=request.param)
    return nk.load_entries(path, MODEL)


@pytest.fixture(scope="module")
def point_by_point(tmp_path_factory):
    path, _ = nk.compile_library(tmp_path_factory.mktemp("native-points"), MODEL, vectors=False)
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
                # A vertex forms the coupling times a row's factor once for
                # rows in a row that share it: rows that keep the last
                # factor, leave it and come back to it.
                last, other = reference.rows[-1][5], (reference.rows[-1][5] + 1) % 5
                reference.rows += [(int(rng.integers(0, 36)), int(rng.integers(0, 36)), 0, 0, int(rng.integers(0, 36)),
                                    factor, int(rng.integers(0, 2))) for factor in (last, other, last)]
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


def _bits(values):
    """The values' bit patterns, every NaN as one pattern."""
    out = values.view(np.uint64).copy()
    out[np.isnan(values)] = 0x7FF8000000000000
    return out


def _planes(rng, n):
    """Values of every magnitude, with zeros of both signs, infinities and NaNs."""
    values = rng.standard_normal(n) * rng.choice([1e-150, 1e-3, 1.0, 1e3, 1e150], n)
    special = rng.random(n) < 0.02
    values[special] = rng.choice([0.0, -0.0, np.inf, -np.inf, np.nan], int(special.sum()))
    return values


def _shared_parent_rows(rng, components):
    """Rows in a row that read the same parents, which the vector loops run
    in pairs with one vertex: two, three and five of them with their own
    factors and flags, a destination both rows of a pair write, and a row
    whose destination is one of the parents (the rows after it read what
    it wrote)."""
    left, right = 0, 4
    free = lambda: int(rng.integers(8, components - 3))  # noqa: E731
    factor = lambda: int(rng.integers(0, 5))  # noqa: E731
    flag = lambda: int(rng.integers(0, 2))  # noqa: E731
    rows = []
    for count in (2, 3, 5):
        rows += [(left, right, 0, 0, free(), factor(), flag()) for _ in range(count)]
    twice = free()
    rows += [(left, right, 0, 0, twice, factor(), 1), (left, right, 0, 0, twice, factor(), 0)]
    rows += [(left, right, 0, 0, free(), factor(), flag()), (left, right, 0, 0, right + 2, factor(), 0),
             (left, right, 0, 0, free(), factor(), flag())]
    return rows


@pytest.mark.parametrize("points", [1, 7, 8, 12, 64, 1000])
def test_vector_point_loops_give_the_bits_of_one_point_loops(variant_entries, point_by_point, points):
    """Every kernel on random planes with the pitch a little above the tile,
    rows that overwrite and rows that add, destinations that overlap their
    parents, rows sharing their parents: each variant's vector loops and the
    one-point loops (row by row) write the same bits (12 points: one block
    of eight, one of four)."""
    rng = np.random.default_rng(points)
    pitch, components, momenta = points + 3, 24, 3
    for kernel, (role, _) in sorted(nk.kernels(MODEL).items()):
        for trial in range(4):
            values = np.asarray([1.2 + 0.1j, 173.0 / 100, 0.118], dtype=complex)
            a = ik.Arena(pitch=pitch, points=points, current_real=_planes(rng, components * pitch),
                         current_imag=_planes(rng, components * pitch), amplitude_real=np.zeros(pitch),
                         amplitude_imag=np.zeros(pitch), momentum=3 * rng.standard_normal(4 * momenta * pitch),
                         momentum_count=momenta, parameter_real=values.real.copy(),
                         parameter_imag=values.imag.copy(), factor_real=_planes(rng, 5), factor_imag=_planes(rng, 5))
            if role == "contribution":
                a.rows = [(int(rng.integers(0, components - 3)), int(rng.integers(0, components - 3)), 0, 0,
                           int(rng.integers(0, components - 3)), int(rng.integers(0, 5)), int(rng.integers(0, 2)))
                          for _ in range(6)]
                a.rows += _shared_parent_rows(rng, components)
            else:
                a.rows = [(int(rng.integers(0, components - 3)), 4, int(rng.integers(0, momenta)),
                           int(rng.integers(0, 5))) for _ in range(4)]
            # The second row of a pair that fails its tests (a factor past the
            # table) ends the call there, after the first row wrote: the last trial.
            refused = role == "contribution" and trial == 3
            if refused:
                a.rows = a.rows[:3] + [(0, 4, 0, 0, 9, 1, 0), (0, 4, 0, 0, 12, 5, 1), (0, 4, 0, 0, 15, 3, 1)]
            b = a.copy()
            status = 4 if refused else 0
            assert nk.prepared_kernels(variant_entries)[kernel](a) == status
            assert nk.prepared_kernels(point_by_point)[kernel](b) == status
            for got, want in ((a.current_real, b.current_real), (a.current_imag, b.current_imag)):
                assert np.array_equal(_bits(got), _bits(want)), (kernel, points, trial)
