"""The built-in Direct-Arena kernels against the NumPy codings of
tests/support/recurrence/intrinsics.py: on random arenas and row tables the
status and every written plane agree bit for bit, for pitches and point
counts around the two-lane step and for rows that alias, accumulate and fail
half-way through a group."""

import os
import zlib
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest

ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT))

from tests.support.recurrence import intrinsics as ik  # noqa: E402

BUILD = os.environ.get("CORVESTA_BUILD_DIR")
PROBE = Path(BUILD, "tests", "core", "recurrence", "direct_runtime", "direct_intrinsics_probe") if BUILD else None

pytestmark = pytest.mark.skipif(PROBE is None or not PROBE.exists(), reason="direct_intrinsics_probe not built")

COMPONENTS = 24
AMPLITUDES = 3
MOMENTA = 3


def run_probe(tmp_path, name, arena):
    fn, row_struct = ik.KERNELS[name]
    src = tmp_path / "in.bin"
    dst = tmp_path / "out.bin"
    src.write_bytes(ik.encode_arena(arena, row_struct))
    subprocess.run([str(PROBE), name, str(src), str(dst)], check=True, timeout=60)
    return ik.decode_result(dst.read_bytes(), arena)


def bits(x):
    return np.ascontiguousarray(x).view(np.uint64)


def random_rows(rng, name, count, valid=True):
    rows = []
    for _ in range(count):
        if name == "closure":
            terms = int(rng.integers(1, 4))
            rows.append((int(rng.integers(0, COMPONENTS - terms)), int(rng.integers(0, COMPONENTS - terms)),
                         int(rng.integers(0, AMPLITUDES)), int(rng.integers(0, 6)), int(rng.integers(0, 6 - terms + 1)), terms))
        elif name in ("identity",):
            n = int(rng.integers(1, 5))
            rows.append((int(rng.integers(0, COMPONENTS - n)), n, 0, int(rng.integers(0, 6))))
        elif name.endswith("propagator") or name.startswith("weyl-propagator"):
            n = 4 if name == "vector-propagator" else 2
            rows.append((int(rng.integers(0, COMPONENTS - n)), n, int(rng.integers(0, MOMENTA)), int(rng.integers(0, 6))))
        else:
            nl, nr, nd = ik.SHAPES[name]
            rows.append((int(rng.integers(0, COMPONENTS - nl)), int(rng.integers(0, COMPONENTS - nr)),
                         int(rng.integers(0, MOMENTA)), int(rng.integers(0, MOMENTA)),
                         int(rng.integers(0, COMPONENTS - nd)), int(rng.integers(0, 6)), int(rng.integers(0, 2))))
    if not valid:
        # Break the last row: an index one past its plane or catalogue.
        last = list(rows[-1])
        if name == "closure":
            last[2] = AMPLITUDES
        elif name == "identity" or "propagator" in name:
            last[3] = 6
        else:
            last[4] = COMPONENTS
        rows[-1] = tuple(last)
    return rows


@pytest.mark.parametrize("name", sorted(ik.KERNELS))
@pytest.mark.parametrize("pitch,points", [(1, 1), (8, 7), (8, 8), (16, 9), (72, 65)], ids=lambda v: str(v))
def test_kernels_match_numpy_bit_for_bit(tmp_path, name, pitch, points):
    rng = np.random.default_rng(zlib.crc32(f"{name}/{pitch}/{points}".encode()))
    for trial in range(6):
        arena = ik.random_arena(rng, pitch, points, COMPONENTS, AMPLITUDES, MOMENTA)
        if name in ik.SHAPES:
            kind = int(rng.integers(0, 2))
            arena.scale = (kind, int(rng.integers(0, 3)), float(rng.standard_normal()), float(rng.standard_normal()))
        arena.rows = random_rows(rng, name, int(rng.integers(1, 6)), valid=trial != 5)
        expected = arena.copy()
        status = ik.KERNELS[name][0](expected)
        got_status, planes = run_probe(tmp_path, name, arena)
        assert got_status == status
        for got, want in zip(planes, [expected.current_real, expected.current_imag,
                                      expected.amplitude_real, expected.amplitude_imag]):
            assert np.array_equal(bits(got), bits(want))


def test_vector_vertex_current_bit_for_bit(tmp_path):
    rng = np.random.default_rng(7)
    for _ in range(50):
        v = rng.standard_normal(34) * rng.choice([1e-8, 1.0, 1e8], 34)
        src = tmp_path / "v.bin"
        dst = tmp_path / "r.bin"
        src.write_bytes(v.astype("<f8").tobytes())
        subprocess.run([str(PROBE), "vertex", str(src), str(dst)], check=True, timeout=60)
        got = np.frombuffer(dst.read_bytes(), dtype="<f8")
        c = lambda i: (v[i], v[i + 1])  # noqa: E731
        want = ik.vector_vertex_current(c(0), v[2:6], v[6:10], c(10), [c(12 + 2 * m) for m in range(4)], c(20),
                                        [c(22 + 2 * m) for m in range(4)])
        assert np.array_equal(bits(got), bits(np.array([x for pair in want for x in pair])))


def test_vertices_are_the_textbook_formulas():
    """The groupings reproduce the vertex formulas (to rounding) from complex
    NumPy arithmetic, so a transcription slip in both codings cannot hide."""
    rng = np.random.default_rng(3)
    cx = lambda n: rng.standard_normal(n) + 1j * rng.standard_normal(n)  # noqa: E731
    split = lambda z: [(np.array([x.real]), np.array([x.imag])) for x in z]  # noqa: E731
    join = lambda parts: np.array([p[0][0] + 1j * p[1][0] for p in parts])  # noqa: E731
    g = np.diag([1.0, -1.0, -1.0, -1.0])
    A, B, psi = cx(4), cx(4), cx(2)
    pa, pb = rng.standard_normal(4), rng.standard_normal(4)
    V = 2 * (A @ g @ pb) * B - 2 * (B @ g @ pa) * A + (pa - pb) * (A @ g @ B)
    got = join(ik.vertex("three-vector", split(A), split(B), [np.array([x]) for x in pa], [np.array([x]) for x in pb]))
    assert np.allclose(got, V, rtol=1e-13, atol=1e-13)
    Ma = np.array([[B[0] - B[3], -(B[1] + 1j * B[2])], [-(B[1] - 1j * B[2]), B[0] + B[3]]])
    Mb = np.array([[B[0] + B[3], B[1] + 1j * B[2]], [B[1] - 1j * B[2], B[0] - B[3]]])
    assert np.allclose(join(ik.vertex("weyl-vector-a", split(psi), split(B))), 1j * Ma @ psi, rtol=1e-13, atol=1e-13)
    assert np.allclose(join(ik.vertex("weyl-vector-b", split(psi), split(B))), 1j * Mb @ psi, rtol=1e-13, atol=1e-13)
    T6 = cx(6)
    T = np.zeros((4, 4), complex)
    for t, (mu, nu) in enumerate(ik.TENSOR_PAIRS):
        T[mu, nu], T[nu, mu] = T6[t], -T6[t]
    assert np.allclose(join(ik.vertex("tensor-vector", split(T6), split(B))), (g @ B) @ T, rtol=1e-13, atol=1e-13)
    wedge = [A[mu] * B[nu] - B[mu] * A[nu] for mu, nu in ik.TENSOR_PAIRS]
    assert np.allclose(join(ik.vertex("wedge", split(A), split(B))), wedge, rtol=1e-13, atol=1e-13)


@pytest.mark.parametrize("projected,n", [(0, 2), (0, 4), (0, 16), (1, 1), (1, 2), (1, 4), (1, 16)])
def test_store_helpers_bit_for_bit(tmp_path, projected, n):
    rng = np.random.default_rng(zlib.crc32(f"store/{projected}/{n}".encode()))
    for trial in range(20):
        pitch = int(rng.integers(1, 9))
        length = int(rng.integers(8, 80))
        a, b = int(rng.integers(0, 4)), int(rng.integers(0, pitch))
        cr, ci = rng.standard_normal(2)
        block = [tuple(rng.standard_normal(2)) for _ in range(n)]
        src_re, src_im = rng.standard_normal(5), rng.standard_normal(5)
        entries = []
        for i in range(int(rng.integers(0, n + 2))):
            f = int(rng.choice([ik.U32_MAX, int(rng.integers(0, n + (1 if trial % 5 == 4 else 0)))]))
            entries.append((i if trial % 7 != 6 else i + 1, f, int(rng.integers(0, 5 + (trial % 3 == 2)))))
        real, imag = rng.standard_normal(length), rng.standard_normal(length)
        want_re, want_im = real.copy(), imag.copy()
        if projected:
            status = ik.store_projected(want_re, want_im, pitch, a, b, None if n == 1 else block, entries, cr, ci,
                                        src_re, src_im)
        else:
            status = ik.store_scaled(want_re, want_im, pitch, a, b, block, cr, ci)
        src = tmp_path / "s.bin"
        dst = tmp_path / "o.bin"
        src.write_bytes(ik.encode_store(projected, n, a, b, pitch, cr, ci, block if n > 1 else [(0.0, 0.0)], entries,
                                        src_re, src_im, real, imag))
        subprocess.run([str(PROBE), "store", str(src), str(dst)], check=True, timeout=60)
        data = dst.read_bytes()
        got_status = int.from_bytes(data[:4], "little")
        got = np.frombuffer(data, dtype="<f8", offset=4)
        assert got_status == status
        assert np.array_equal(bits(got[:length]), bits(want_re))
        assert np.array_equal(bits(got[length:]), bits(want_im))


def random_interaction(rng, arena, tensors, terminal, deferred):
    """A valid stage program over the arena: rows of every shape, outputs
    that may alias the rows' parents, factors of all five forms."""
    components = arena.current_real.size // arena.pitch
    special = [(1.0, 0.0), (-1.0, 0.0), (0.75, 0.0), (0.0, -1.5), (0.5, 0.25)]
    for f, (re, im) in enumerate(special):
        arena.factor_real[f], arena.factor_imag[f] = re, im
    factors = arena.factor_real.size
    pick = lambda hi: int(rng.integers(0, hi))  # noqa: E731
    rows, vectors, tensor_outputs = [], [], []
    for _ in range(pick(4) + 1):
        shape = [0, 1, 2, 3, 5][pick(5)]
        first = len(vectors)
        for _ in range(pick(3)):
            vectors.append((pick(components - (1 if terminal else 4) + 1), pick(factors), pick(factors), pick(factors),
                            pick(2)))
        tfirst = len(tensor_outputs)
        if tensors:
            for _ in range(pick(3)):
                tensor_outputs.append((pick(components - 5), pick(factors), pick(2)))
        rows.append((pick(components - 5), shape, pick(components - 5), pick(2), pick(components - 3),
                     pick(components - 3), pick(arena.momentum_count), pick(arena.momentum_count),
                     first, len(vectors), tfirst, len(tensor_outputs)))
    scale = lambda: (pick(2), pick(arena.parameter_real.size), float(rng.standard_normal()),  # noqa: E731
                     float(rng.standard_normal()))
    program = ik.InteractionProgram(rows, vectors, tensor_outputs, deferred_first_part=deferred,
                                    color=scale(), tensor_vector=scale(), wedge=scale() if tensors else None)
    if terminal:
        amplitudes = arena.amplitude_real.size // arena.pitch
        program.terminal_rows = [(pick(components), pick(amplitudes), pick(factors)) for _ in range(pick(4) + 1)]
        program.closure_component, program.closure_factor = pick(components - 3), pick(factors - 3)
    return program


@pytest.mark.parametrize("tensors,terminal,deferred", [(False, False, False), (True, False, False),
                                                       (False, True, False), (True, False, True),
                                                       (False, True, True)])
@pytest.mark.parametrize("pitch", [1, 8])
def test_interactions_match_numpy_bit_for_bit(tmp_path, tensors, terminal, deferred, pitch):
    """The one-point direct interaction (every row shape, tensor outputs,
    the closing contraction and the terminal rows, the deferred first part)
    against its NumPy coding, bit for bit, on lane 0 of the tile."""
    rng = np.random.default_rng(zlib.crc32(f"interaction/{tensors}/{terminal}/{deferred}/{pitch}".encode()))
    for _ in range(12):
        arena = ik.random_arena(rng, pitch, 1, COMPONENTS, AMPLITUDES, MOMENTA)
        program = random_interaction(rng, arena, tensors, terminal, deferred)
        expected = arena.copy()
        ik.interaction(expected, program)
        (tmp_path / "in.bin").write_bytes(ik.encode_interaction(arena, program))
        subprocess.run([str(PROBE), "interaction", str(tmp_path / "in.bin"), str(tmp_path / "out.bin")], check=True,
                       timeout=60)
        status, planes = ik.decode_result((tmp_path / "out.bin").read_bytes(), arena)
        assert status == 0
        for got, want in zip(planes, [expected.current_real, expected.current_imag,
                                      expected.amplitude_real, expected.amplitude_imag]):
            assert np.array_equal(bits(got), bits(want))


@pytest.mark.parametrize("kind", ["three-vector", "tensor-vector", "wedge"])
@pytest.mark.parametrize("pitch", [1, 8])
def test_fused_fanouts_match_numpy_bit_for_bit(tmp_path, kind, pitch):
    """One vertex per run, scattered per bundle with the five factor forms,
    stored or added by each row's flag, against the NumPy coding bit for
    bit on lane 0 of the tile."""
    rng = np.random.default_rng(zlib.crc32(f"fused/{kind}/{pitch}".encode()))
    nl, nr, nd = ik.SHAPES[kind]
    pick = lambda hi: int(rng.integers(0, hi))  # noqa: E731
    for _ in range(12):
        arena = ik.random_arena(rng, pitch, 1, COMPONENTS, AMPLITUDES, MOMENTA)
        for f, (re, im) in enumerate([(1.0, 0.0), (-1.0, 0.0), (0.75, 0.0), (0.0, -1.5), (0.5, 0.25)]):
            arena.factor_real[f], arena.factor_imag[f] = re, im
        arena.scale = (pick(2), pick(3), float(rng.standard_normal()), float(rng.standard_normal()))
        rows, runs, bundles = [], [], []
        for _ in range(pick(4) + 1):
            vertex = (pick(COMPONENTS - nl + 1), pick(COMPONENTS - nr + 1), pick(MOMENTA), pick(MOMENTA))
            first, first_bundle = len(rows), len(bundles)
            for _ in range(pick(3) + 1):
                start = len(rows)
                for _ in range(pick(3) + 1):
                    rows.append(vertex + (pick(COMPONENTS - nd + 1), pick(6), pick(2)))
                bundles.append((start, len(rows) - start, pick(arena.factor_real.size)))
            runs.append((first, first_bundle, len(rows) - first, len(bundles) - first_bundle))
        arena.rows = rows
        expected = arena.copy()
        ik.fused_fanout(expected, kind, runs, bundles)
        (tmp_path / "in.bin").write_bytes(ik.encode_fused_fanout(arena, runs, bundles))
        subprocess.run([str(PROBE), f"fused-{kind}", str(tmp_path / "in.bin"), str(tmp_path / "out.bin")],
                       check=True, timeout=60)
        status, planes = ik.decode_result((tmp_path / "out.bin").read_bytes(), arena)
        assert status == 0
        for got, want in zip(planes, [expected.current_real, expected.current_imag,
                                      expected.amplitude_real, expected.amplitude_imag]):
            assert np.array_equal(bits(got), bits(want))
