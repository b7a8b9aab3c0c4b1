"""The built-in Direct-Arena kernels against the NumPy codings of
tests/support/recurrence/intrinsics.py: on random arenas and row tables the
status and every written plane agree bit for bit, for pitches and point
counts around the two-lane step and for rows that alias, accumulate and fail
half-way through a group."""

import os
import struct
import subprocess
import zlib
from pathlib import Path

import numpy as np
import pytest

from tests.support.probe_io import session, vacated, write_new
from tests.support.recurrence import intrinsics as ik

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
    write_new(src, ik.encode_arena(arena, row_struct))
    session(PROBE).run_checked([name, src, vacated(dst)], timeout=60)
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


def test_a_run_in_the_session_is_the_run_alone(tmp_path):
    """The worker's probe session (probe_io.session) gives every run the
    exit status, output and planes of that run alone: nothing a kernel
    leaves in the probe changes the next, a refused arena between
    included."""
    rng = np.random.default_rng(31)
    names = ["three-vector", "closure", "three-vector", "vector-propagator", "wedge"]
    for i, name in enumerate(names):
        arena = ik.random_arena(rng, 16, 9, COMPONENTS, AMPLITUDES, MOMENTA)
        if name in ik.SHAPES:
            arena.scale = (1, 2, float(rng.standard_normal()), float(rng.standard_normal()))
        arena.rows = random_rows(rng, name, 4, valid=i != 2)
        write_new(tmp_path / "in.bin", ik.encode_arena(arena, ik.KERNELS[name][1]))
        outputs = []
        for road in ("session", "alone"):
            args = [name, tmp_path / "in.bin", vacated(tmp_path / f"{road}.bin")]
            if road == "session":
                done = session(PROBE).run(args, timeout=60)
            else:
                done = subprocess.run([str(PROBE), *map(str, args)], capture_output=True, text=True, timeout=60)
            outputs.append((done.returncode, done.stdout, done.stderr, (tmp_path / f"{road}.bin").read_bytes()))
        assert outputs[0] == outputs[1], name
        assert ik.decode_result(outputs[0][3], arena)[0] == (4 if i == 2 else 0), name


def test_vector_vertex_current_bit_for_bit(tmp_path):
    rng = np.random.default_rng(7)
    for _ in range(50):
        v = rng.standard_normal(34) * rng.choice([1e-8, 1.0, 1e8], 34)
        src = tmp_path / "v.bin"
        dst = tmp_path / "r.bin"
        write_new(src, v.astype("<f8").tobytes())
        session(PROBE).run_checked(["vertex", src, vacated(dst)], timeout=60)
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
        write_new(src, ik.encode_store(projected, n, a, b, pitch, cr, ci, block if n > 1 else [(0.0, 0.0)], entries,
                                       src_re, src_im, real, imag))
        session(PROBE).run_checked(["store", src, vacated(dst)], timeout=60)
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
        write_new(tmp_path / "in.bin", ik.encode_interaction(arena, program))
        session(PROBE).run_checked(["interaction", tmp_path / "in.bin", vacated(tmp_path / "out.bin")], timeout=60)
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
        write_new(tmp_path / "in.bin", ik.encode_fused_fanout(arena, runs, bundles))
        session(PROBE).run_checked([f"fused-{kind}", tmp_path / "in.bin", vacated(tmp_path / "out.bin")], timeout=60)
        status, planes = ik.decode_result((tmp_path / "out.bin").read_bytes(), arena)
        assert status == 0
        for got, want in zip(planes, [expected.current_real, expected.current_imag,
                                      expected.amplitude_real, expected.amplitude_imag]):
            assert np.array_equal(bits(got), bits(want))


# ---- the source kernel against HELAS wave functions ----------------------------------
#
# IXXXXX, OXXXXX and VXXXXX written again from the HELAS manual (all particles
# outgoing: orientation 0 is OXXXXX with nsf = +1, orientation 1 IXXXXX with
# nsf = -1; a negative energy flips the momentum and nsf, or a vector's
# momentum and helicity), one point at a time in complex arithmetic.

SQH = 0.5 ** 0.5
MASSLESS_BELOW = 1e-8


def helas_fermion(p, mass, nhel, orientation):
    sigma = 1 if p[0] > 0 else -1
    p0, p1, p2, p3 = (sigma * x for x in p)
    nsf = sigma if orientation == 0 else -sigma
    nh = nhel * nsf
    conj = -1.0 if orientation == 0 else 1.0  # OXXXXX carries -p2, IXXXXX +p2
    if abs(mass) >= MASSLESS_BELOW:
        pp = min(p0, (p1 * p1 + p2 * p2 + p3 * p3) ** 0.5)
        sf = ((1 + nsf + (1 - nsf) * nh) / 2, (1 + nsf - (1 - nsf) * nh) / 2)
        omega = ((p0 + pp) ** 0.5, mass / (p0 + pp) ** 0.5)
        ip, im = (3 + nh) // 2 - 1, (3 - nh) // 2 - 1
        sfomeg = (sf[0] * omega[ip], sf[1] * omega[im])
        pp3 = max(pp + p3, 0.0)
        if pp == 0:  # at rest: the limit along +z, so that the two helicities stay orthogonal
            chi = (1 + 0j, 0j)
        else:
            chi = (complex((pp3 * 0.5 / pp) ** 0.5), complex(-nh) if pp3 == 0 else
                   complex(nh * p1, conj * p2) / (2 * pp * pp3) ** 0.5)
        if orientation == 0:
            return [sfomeg[1] * chi[im], sfomeg[1] * chi[ip], sfomeg[0] * chi[im], sfomeg[0] * chi[ip]]
        return [sfomeg[0] * chi[im], sfomeg[0] * chi[ip], sfomeg[1] * chi[im], sfomeg[1] * chi[ip]]
    sq = max(p0 + p3, 0.0) ** 0.5 * nsf
    chi = (complex(sq), complex(-nhel * (2 * p0) ** 0.5) if sq == 0 else complex(nh * p1, conj * p2) / sq)
    if orientation == 0:
        return [chi[0], chi[1], 0j, 0j] if nh == 1 else [0j, 0j, chi[1], chi[0]]
    return [0j, 0j, chi[0], chi[1]] if nh == 1 else [chi[1], chi[0], 0j, 0j]


def helas_vector(p, mass, hel):
    if p[0] < 0:
        p, hel = [-x for x in p], -hel
    p0, p1, p2, p3 = p
    pt2 = p1 * p1 + p2 * p2
    if mass == 0:
        pp, pt, hel0 = p0, pt2 ** 0.5, 0
    else:
        pp = min(p0, (pt2 + p3 * p3) ** 0.5)
        pt, hel0 = min(pp, pt2 ** 0.5), 1 - abs(hel)
    nsvahl = abs(hel) if mass != 0 else 1
    emp = p0 / (mass * pp) if mass != 0 else 0.0
    v = [complex(hel0 * pp / mass) if mass != 0 else 0j, None, None,
         complex(hel0 * p3 * emp + hel * pt / pp * SQH)]
    pzpt = p3 / (pp * pt) * SQH * hel
    v[1] = complex(hel0 * p1 * emp - p1 * pzpt, -nsvahl * p2 / pt * SQH)
    v[2] = complex(hel0 * p2 * emp - p2 * pzpt, nsvahl * p1 / pt * SQH)
    return v


def spin2(p, mass, hel):
    if mass == 0:
        e = helas_vector(p, 0.0, hel // 2)
        return [e[mu] * e[nu] for mu in range(4) for nu in range(4)]
    plus, minus, zero = (helas_vector(p, mass, h) for h in (1, -1, 0))
    pair = {2: lambda mu, nu: plus[mu] * plus[nu], -2: lambda mu, nu: minus[mu] * minus[nu],
            1: lambda mu, nu: (plus[mu] * zero[nu] + zero[mu] * plus[nu]) / 2 ** 0.5,
            -1: lambda mu, nu: (minus[mu] * zero[nu] + zero[mu] * minus[nu]) / 2 ** 0.5,
            0: lambda mu, nu: (2 * zero[mu] * zero[nu] + minus[mu] * plus[nu] + plus[mu] * minus[nu]) / 6 ** 0.5}[hel]
    return [pair(mu, nu) for mu in range(4) for nu in range(4)]


def wave_function(spin, orientation, hel, chirality, mass, p):
    if spin == 0:
        return [1 + 0j]
    if spin == 1:  # the chirality's half of the massless spinor, zero unless it matches the helicity
        full = helas_fermion(p, 0.0, hel, orientation)
        return full[:2] if chirality == 1 else full[2:]
    if spin == 2:
        return helas_fermion(p, mass, hel, orientation)
    if spin == 3:
        return helas_vector(p, mass, hel)
    return spin2(p, mass, hel)


# (spin kind, orientation, helicity, chirality, massive)
SOURCES = ([(0, 0, 0, 0, False)] +
           [(1, o, h, c, False) for o in (0, 1) for h in (1, -1) for c in (1, -1)] +
           [(2, o, h, 0, m) for o in (0, 1) for h in (1, -1) for m in (False, True)] +
           [(3, 0, h, 0, False) for h in (1, -1)] + [(3, 0, h, 0, True) for h in (1, 0, -1)] +
           [(4, 0, h, 0, False) for h in (2, -2)] + [(4, 0, h, 0, True) for h in (2, 1, 0, -1, -2)])
WIDTH = {0: 1, 1: 2, 2: 4, 3: 4, 4: 16}
SOURCE_ROW = struct.Struct("<7I")  # 28 bytes, the last word unread


def quadruple_momentum(rng, mass, energy_sign):
    """(E, p) with p from an integer quadruple (a²+b²-c²-d², 2(ad+bc), 2(bd-ac))
    whose length a²+b²+c²+d² is exact, so a massless E = |p| holds exactly
    and no formula is judged on the rounding of the mass shell; a random
    power of two, random signs and axis order, transverse momentum at least
    a third of |p| (the wave functions are well conditioned there)."""
    while True:
        a, b, c, d = (int(x) for x in rng.integers(-9, 10, 4))
        v = [a * a + b * b - c * c - d * d, 2 * (a * d + b * c), 2 * (b * d - a * c)]
        length = a * a + b * b + c * c + d * d
        v = [float(v[i]) for i in rng.permutation(3)]
        if length and v[0] ** 2 + v[1] ** 2 >= (length / 3) ** 2:
            break
    scale = 2.0 ** int(rng.integers(-3, 8))
    v = [scale * x for x in v]
    e = scale * length if mass == 0 else ((scale * length) ** 2 + mass * mass) ** 0.5
    return [energy_sign * e, *v]


@pytest.mark.parametrize("pitch,points", [(1, 1), (8, 7), (16, 9)], ids=lambda v: str(v))
def test_source_kernel_equals_the_helas_wave_functions(tmp_path, pitch, points):
    """Every spin kind, orientation and helicity, massless and massive, at
    both energy signs where a crossed leg has them (not for massive states),
    a massive fermion also at rest, times a complex factor: to 1e-15 of the
    source's largest component."""
    rng = np.random.default_rng(zlib.crc32(f"source/{pitch}/{points}".encode()))
    rows, entries, masses, want = [], [], [], []
    component = 0
    momenta = []
    for i, (spin, orientation, hel, chirality, massive) in enumerate(SOURCES):
        mass = float(rng.uniform(0.5, 20.0)) if massive else 0.0
        sign = 1.0 if massive or i % 2 == 0 else -1.0
        point_momenta = [quadruple_momentum(rng, mass, sign) for _ in range(points)]
        if spin == 2 and massive and points > 1:
            point_momenta[-1] = [mass, 0.0, 0.0, 0.0]  # a massive fermion at rest
        momenta.append(point_momenta)
        masses.append(mass)
        entries.append((0, i, 0, 1 if massive else 0, i, i, hel & 0xFFFFFFFF, chirality & 0xFFFFFFFF,
                        orientation | spin << 8))
        rows.append((0, component, i, 0, i, i + 1, 0))
        want.append((component, [wave_function(spin, orientation, hel, chirality, mass, k) for k in point_momenta]))
        component += WIDTH[spin]
    count = len(SOURCES)
    arena = ik.random_arena(rng, pitch, points, component, 1, count, parameters=count, factors=count + 1)
    arena.parameter_real[:] = masses
    for m, point_momenta in enumerate(momenta):
        for q, k in enumerate(point_momenta):
            for c in range(4):
                arena.momentum[(4 * m + c) * pitch + q] = k[c]
    arena.rows = rows
    arena.scale = (0, 0, 0.0, 0.0)  # has_context
    body = ik.encode_arena(arena, SOURCE_ROW) + struct.pack("<I", len(entries)) + b"".join(
        struct.pack("<9I", *e) for e in entries)
    write_new(tmp_path / "in.bin", body)
    session(PROBE).run_checked(["source", tmp_path / "in.bin", vacated(tmp_path / "out.bin")], timeout=60)
    status, (cr, ci, _, _) = ik.decode_result((tmp_path / "out.bin").read_bytes(), arena)
    assert status == 0
    for (first, waves), row, case in zip(want, rows, SOURCES):
        factor = complex(arena.factor_real[row[5]], arena.factor_imag[row[5]])
        for q, w in enumerate(waves):
            expected = np.array(w) * factor
            got = np.array([complex(cr[(first + k) * pitch + q], ci[(first + k) * pitch + q]) for k in range(len(w))])
            scale = max(np.max(np.abs(expected)), 1e-300)
            assert np.max(np.abs(got - expected)) <= 1e-15 * scale, (case, q, got, expected)
            assert np.array_equal(got == 0, expected == 0), (case, q)  # structural zeros stay exact
    # A null context (has_context, byte 52 of the header, cleared) is status 1
    # and writes nothing.
    write_new(tmp_path / "in.bin", body[:52] + struct.pack("<I", 0) + body[56:])
    session(PROBE).run_checked(["source", tmp_path / "in.bin", vacated(tmp_path / "out.bin")], timeout=60)
    status, (cr, ci, _, _) = ik.decode_result((tmp_path / "out.bin").read_bytes(), arena)
    assert status == 1 and np.array_equal(cr, arena.current_real) and np.array_equal(ci, arena.current_imag)
