"""The two vertex kernels of the generator's native QED library (compiled
here as the e+ e- -> mu+ mu- eager artifacts carry it) against e psi-bar
gamma^mu psi formed with NumPy from the Dirac matrices: both DirectTables
over tiles of several sizes, with set and accumulated attachments and rows
that write what an earlier row wrote; the one-point complex evaluators; and
refused calls, which leave every plane as it was."""

import ctypes

import numpy as np
import pytest

from tests.support.artifact_builder import native_direct_table_symbol, qed_jit_kernel_pack, qed_native_kernel_pack
from tests.support.recurrence.plan_interpreter import GAMMA

COUPLING = 0.3028


class Plane(ctypes.Structure):
    _fields_ = [("base", ctypes.POINTER(ctypes.c_double)), ("len", ctypes.c_uint64)]


class View(ctypes.Structure):
    _fields_ = [("invocations", ctypes.c_char_p), ("invocation_rows", ctypes.c_uint32),
                ("invocation_stride", ctypes.c_uint32), ("attachments", ctypes.c_char_p),
                ("attachment_rows", ctypes.c_uint32), ("attachment_stride", ctypes.c_uint32),
                ("planes", ctypes.POINTER(Plane)), ("plane_count", ctypes.c_uint32), ("scalar_count", ctypes.c_uint32),
                ("scalars", ctypes.c_void_p), ("factor_re", ctypes.POINTER(ctypes.c_double)),
                ("factor_im", ctypes.POINTER(ctypes.c_double)), ("factor_count", ctypes.c_uint32),
                ("first_point", ctypes.c_uint32), ("point_count", ctypes.c_uint32)]


assert ctypes.sizeof(View) == 88 and View.point_count.offset == 80


class Payloads:
    """Takes the payloads the pack declares."""

    def __init__(self):
        self.files = {}

    def add_payload(self, path, data, **_):
        self.files[path] = data


@pytest.fixture(scope="module")
def library(tmp_path_factory):
    payloads = Payloads()
    pack = qed_native_kernel_pack(payloads, qed_jit_kernel_pack(), coupling=COUPLING)
    path = tmp_path_factory.mktemp("qed") / "qed-kernels.so"
    path.write_bytes(payloads.files["model/eager-kernels/qed-kernels.so"])
    inputs = {k["kernel_id"]: len(k["input_contracts"]) for k in pack["kernels"]}
    assert inputs == {0: 16, 1: 8}
    return ctypes.CDLL(str(path)), inputs


def reference_current(inputs):
    """e bar gamma^m psi per point (bar, psi: (points, 4) complex), divided by
    (p1 + p2)^2 when the momenta are given."""
    bar, psi = inputs[0], inputs[1]
    j = COUPLING * np.einsum("pa,mac,pc->pm", bar, GAMMA, psi)
    if len(inputs) == 4:
        q = inputs[2].real + inputs[3].real
        j /= (q[:, 0] ** 2 - q[:, 1] ** 2 - q[:, 2] ** 2 - q[:, 3] ** 2)[:, None]
    return j


class Tile:
    """Planes of `points` doubles, factors and the rows of one call."""

    def __init__(self, rng, points, plane_count=160, factor_count=5):
        self.points = points
        self.planes = rng.standard_normal((plane_count, points))
        self.factors = rng.standard_normal(factor_count) + 1j * rng.standard_normal(factor_count)
        self.rows, self.attachments = [], []

    def momentum_planes(self, rng, first):
        """Eight planes from `first` on holding a timelike momentum's real and
        imaginary parts, so that (p1 + p2)^2 stays away from zero."""
        self.planes[first] = 10 + rng.random(self.points)
        for k in range(1, 8):
            self.planes[first + k] = rng.standard_normal(self.points)

    def add_row(self, inputs, attachments):
        """`inputs`: plane ids (real, imaginary per component); `attachments`:
        (eight output plane ids, factor id, accumulate)."""
        self.rows.append((list(inputs), len(self.attachments), len(attachments)))
        self.attachments += attachments

    def expected(self):
        planes = self.planes.copy()
        for inputs, start, count in self.rows:
            values = planes[inputs[0::2]] + 1j * planes[inputs[1::2]]
            j = reference_current([values[4 * k:4 * k + 4].T for k in range(len(inputs) // 8)])
            for outputs, factor, accumulate in self.attachments[start:start + count]:
                x = self.factors[factor] * j
                for m in range(4):
                    re, im = outputs[2 * m], outputs[2 * m + 1]
                    planes[re] = planes[re] + x[:, m].real if accumulate else x[:, m].real
                    planes[im] = planes[im] + x[:, m].imag if accumulate else x[:, m].imag
        return planes

    def call(self, entry, in_planes, *, stride=None, lengths=None, first_point=0):
        """Runs `entry` over the tile in place; returns its status."""
        invocations = b"".join(np.array([*ids, start, count], dtype="<u4").tobytes() for ids, start, count in self.rows)
        attachments = b"".join(np.array([*out, f, acc], dtype="<u4").tobytes() for out, f, acc in self.attachments)
        planes = np.ascontiguousarray(self.planes)
        table = (Plane * len(planes))()
        for k in range(len(planes)):
            table[k].base = planes[k].ctypes.data_as(ctypes.POINTER(ctypes.c_double))
            table[k].len = self.points if lengths is None else lengths(k)
        re, im = np.ascontiguousarray(self.factors.real), np.ascontiguousarray(self.factors.imag)
        view = View(invocations, len(self.rows), 4 * (in_planes + 2) if stride is None else stride, attachments,
                    len(self.attachments), 40, table, len(planes), 0, None,
                    re.ctypes.data_as(ctypes.POINTER(ctypes.c_double)),
                    im.ctypes.data_as(ctypes.POINTER(ctypes.c_double)), len(self.factors), first_point, self.points)
        status = entry(ctypes.byref(view))
        self.planes = planes
        return status


def entry_of(library, kernel_id):
    lib, _ = library
    entry = getattr(lib, native_direct_table_symbol(kernel_id))
    entry.restype, entry.argtypes = ctypes.c_uint32, [ctypes.c_void_p]
    return entry


def filled_tile(rng, points, inputs):
    """Three rows: two reading different inputs, the third accumulating into
    the first row's outputs and overwriting the second's, each row with one
    to three attachments."""
    tile = Tile(rng, points)
    if inputs == 16:
        tile.momentum_planes(rng, 16)
        tile.momentum_planes(rng, 24)
        tile.momentum_planes(rng, 56)
        tile.momentum_planes(rng, 64)
    first = list(range(inputs * 2))
    second = list(range(32, 48)) + ([56 + k for k in range(16)] if inputs == 16 else [])
    out = lambda base: list(range(base, base + 8))  # noqa: E731
    tile.add_row(first, [(out(80), 0, 0), (out(88), 1, 1)])
    tile.add_row(second, [(out(96), 2, 0), (out(104), 3, 0), (out(112), 4, 1)])
    tile.add_row(second[:16] + first[16:], [(out(80), 4, 1), (out(96), 1, 0)])
    return tile


@pytest.mark.parametrize("kernel_id", [0, 1])
@pytest.mark.parametrize("points", [1, 5, 31, 64, 100, 257])
def test_direct_tables_write_the_vector_current_through_their_attachments(library, kernel_id, points):
    rng = np.random.default_rng(1000 * kernel_id + points)
    inputs = library[1][kernel_id]
    tile = filled_tile(rng, points, inputs)
    expected = tile.expected()
    assert tile.call(entry_of(library, kernel_id), 2 * inputs) == 0
    np.testing.assert_allclose(tile.planes, expected, rtol=1e-12, atol=1e-13)


@pytest.mark.parametrize("kernel_id", [0, 1])
def test_complex_evaluators_give_the_vector_current_of_one_point(library, kernel_id):
    lib, inputs = library
    evaluate = getattr(lib, f"k{kernel_id}_complexf64")
    evaluate.restype, evaluate.argtypes = None, [ctypes.c_void_p] * 3
    rng = np.random.default_rng(7 + kernel_id)
    for _ in range(20):
        values = rng.standard_normal(inputs[kernel_id]) + 1j * rng.standard_normal(inputs[kernel_id])
        if inputs[kernel_id] == 16:
            values[8] += 10
            values[12] += 10
        out = np.zeros(4, dtype=complex)
        evaluate(values.ctypes.data, None, out.ctypes.data)
        expected = reference_current([values[4 * k:4 * k + 4][None, :] for k in range(inputs[kernel_id] // 4)])[0]
        np.testing.assert_allclose(out, expected, rtol=1e-13, atol=1e-14)


def refused_cases():
    """(name, edit of the tile or the call's keywords, expected status)."""
    def bad_output(tile):
        outputs, f, acc = tile.attachments[-1]
        tile.attachments[-1] = (outputs[:7] + [len(tile.planes)], f, acc)
        return {}

    def bad_factor(tile):
        outputs, _, acc = tile.attachments[-1]
        tile.attachments[-1] = (outputs, len(tile.factors), acc)
        return {}

    def bad_input(tile):
        ids, start, count = tile.rows[-1]
        tile.rows[-1] = (ids[:-1] + [len(tile.planes)], start, count)
        return {}

    def bad_range(tile):
        ids, start, _ = tile.rows[-1]
        tile.rows[-1] = (ids, start, len(tile.attachments) - start + 1)
        return {}

    return [
        ("an output plane past the table", bad_output, 2),
        ("a factor past the table", bad_factor, 2),
        ("an input plane past the table", bad_input, 2),
        ("attachments past the table", bad_range, 2),
        ("an output plane shorter than the tile", lambda tile: {"lengths": lambda k: tile.points - (k == 118)}, 2),
        ("an input plane shorter than the tile", lambda tile: {"lengths": lambda k: tile.points - (k == 3)}, 2),
        ("a wrong invocation stride", lambda tile: {"stride": 4}, 2),
        ("a tile that does not start at point 0", lambda tile: {"first_point": 1}, 2),
    ]


@pytest.mark.parametrize("name,edit,status", refused_cases(), ids=[c[0] for c in refused_cases()])
def test_refused_calls_write_no_plane(library, name, edit, status):
    rng = np.random.default_rng(3)
    tile = Tile(rng, 40)
    tile.momentum_planes(rng, 16)
    tile.momentum_planes(rng, 24)
    tile.add_row(list(range(32)), [(list(range(80, 88)), 0, 0), (list(range(112, 120)), 1, 1)])
    keywords = edit(tile)
    before = tile.planes.copy()
    assert tile.call(entry_of(library, 0), 32, **keywords) == status, name
    assert np.array_equal(tile.planes, before), name


def test_a_missing_view_is_refused(library):
    assert entry_of(library, 0)(None) == 1


def ordered_current(inputs):
    """reference_current with the kernels' own operations in their order
    (eight products bar_a psi_c, the signed sums of the chiral form, the
    scale e / (p1 + p2)^2), element by element in binary64, so that it gives
    the kernels' bits at every point: the vector blocks and the one-by-one
    tails must agree with it exactly."""
    bar, psi = inputs[0], inputs[1]
    br, bi, sr, si = bar.real, bar.imag, psi.real, psi.imag
    p = {(a, c): (br[:, a] * sr[:, c] - bi[:, a] * si[:, c], br[:, a] * si[:, c] + bi[:, a] * sr[:, c])
         for a, c in ((0, 2), (1, 3), (2, 0), (3, 1), (0, 3), (1, 2), (2, 1), (3, 0))}
    scale = np.full(len(br), COUPLING)
    if len(inputs) == 4:
        q = inputs[2].real + inputs[3].real
        scale = scale / (((q[:, 0] * q[:, 0] - q[:, 1] * q[:, 1]) - q[:, 2] * q[:, 2]) - q[:, 3] * q[:, 3])
    re = lambda a, c: p[a, c][0]  # noqa: E731
    im = lambda a, c: p[a, c][1]  # noqa: E731
    j = np.empty((len(br), 4), dtype=complex)
    j.real[:, 0] = scale * (((re(0, 2) + re(1, 3)) + re(2, 0)) + re(3, 1))
    j.imag[:, 0] = scale * (((im(0, 2) + im(1, 3)) + im(2, 0)) + im(3, 1))
    j.real[:, 1] = scale * (((re(0, 3) + re(1, 2)) - re(2, 1)) - re(3, 0))
    j.imag[:, 1] = scale * (((im(0, 3) + im(1, 2)) - im(2, 1)) - im(3, 0))
    j.real[:, 2] = scale * (((im(0, 3) - im(1, 2)) - im(2, 1)) + im(3, 0))
    j.imag[:, 2] = scale * (((re(1, 2) - re(0, 3)) + re(2, 1)) - re(3, 0))
    j.real[:, 3] = scale * (((re(0, 2) - re(1, 3)) - re(2, 0)) + re(3, 1))
    j.imag[:, 3] = scale * (((im(0, 2) - im(1, 3)) - im(2, 0)) + im(3, 1))
    return j


def ordered_planes(tile):
    """Tile.expected with ordered_current and the attachments' products
    (fr jr - fi ji, fr ji + fi jr) added or stored as the kernels form them."""
    planes = tile.planes.copy()
    for inputs, start, count in tile.rows:
        values = planes[inputs[0::2]] + 1j * planes[inputs[1::2]]
        j = ordered_current([values[4 * k:4 * k + 4].T for k in range(len(inputs) // 8)])
        for outputs, factor, accumulate in tile.attachments[start:start + count]:
            fr, fi = tile.factors[factor].real, tile.factors[factor].imag
            for m in range(4):
                re, im = outputs[2 * m], outputs[2 * m + 1]
                x_re = fr * j.real[:, m] - fi * j.imag[:, m]
                x_im = fr * j.imag[:, m] + fi * j.real[:, m]
                planes[re] = planes[re] + x_re if accumulate else x_re
                planes[im] = planes[im] + x_im if accumulate else x_im
    return planes


@pytest.mark.parametrize("kernel_id", [0, 1])
@pytest.mark.parametrize("points", [1, 3, 4, 5, 31, 32, 36, 63, 64, 100, 257])
def test_direct_tables_give_the_bits_of_the_ordered_current_at_every_point(library, kernel_id, points):
    rng = np.random.default_rng(77 + 1000 * kernel_id + points)
    inputs = library[1][kernel_id]
    tile = filled_tile(rng, points, inputs)
    expected = ordered_planes(tile)
    assert tile.call(entry_of(library, kernel_id), 2 * inputs) == 0
    assert np.array_equal(tile.planes.view(np.uint64), expected.view(np.uint64))
