"""The full-colour references of the test-side generator: colour matrices from
explicit Gell-Mann traces contracted with the independent colour-ordered
recursion reproduce the textbook g g -> g g result and the exact leading-colour
sums of four and five gluons, and the colour-contraction payloads built from
them stand for exactly those matrices."""

import struct
from fractions import Fraction

import numpy as np
import pytest

from tests.support.recurrence import berends_giele as bg
from tests.support.recurrence import color_fixtures
from tests.support.recurrence import color_payload as cp
from tests.support.recurrence import color_reference as cr

NC = 3


def ordered_amplitudes(k, n):
    """A(1, sigma) for every ordering (lexicographic, as the colour matrix)
    and helicity configuration: shape (orderings, configurations).  Each
    gluon keeps one reference vector in every ordering, so that its
    polarisation (and its phase) is the same wherever it stands, as the
    interference of orderings requires.  The configurations of an ordering
    go through one recursion (bg.ordered_amplitudes: the same operations
    as one at a time, a seventeenth of the time)."""
    references = [k[(i + 1) % n] for i in range(n)]
    configurations = bg.helicity_configurations(n)
    return np.array([bg.ordered_amplitudes([k[i] for i in order], [[h[i] for i in order] for h in configurations],
                                           [references[i] for i in order])
                     for order in bg.orderings(n)])


def test_generators_and_known_matrix_entries():
    t = cr.generators()
    gram = np.einsum("aij,bji->ab", t, t)
    assert np.allclose(gram, np.eye(8), atol=1e-15)
    commutator = np.einsum("aij,bjk->abik", t, t) - np.einsum("bij,ajk->abik", t, t)
    assert np.allclose(np.trace(commutator, axis1=2, axis2=3), 0, atol=1e-15)
    # Tr(T^a T^b) = delta: C(sigma, sigma) = (N^2 - 1)(N^4 - 3 N^2 + 3) / N^2 for four gluons,
    # and q qbar -> g g is 4 (16/3, -2/3) in this normalisation.
    four = cr.trace_basis_color_matrix_exact(4)
    assert all(four[i][i] == Fraction((NC**2 - 1) * (NC**4 - 3 * NC**2 + 3), NC**2) for i in range(6))
    assert cr.qqbar_gg_color_matrix() == [[Fraction(64, 3), Fraction(-8, 3)], [Fraction(-8, 3), Fraction(64, 3)]]


@pytest.mark.parametrize("n", [4, 5])
def test_full_colour_equals_the_leading_colour_sum(n):
    """For four and five gluons the subleading colour terms cancel in the
    helicity sum: sum conj(A) C A = N^(n-2) (N^2 - 1) sum |A|^2."""
    matrix = cr.trace_basis_color_matrix(n)
    assert np.allclose(matrix, matrix.T.conj(), atol=1e-12)
    rng = np.random.default_rng(40 + n)
    for _ in range(5):
        k = bg.balanced_point(500.0, n - 2, rng)
        a = ordered_amplitudes(k, n)
        full = np.sum(cr.color_summed(matrix, a))
        lc = NC ** (n - 2) * (NC ** 2 - 1) * np.sum(np.abs(a) ** 2)
        assert full == pytest.approx(lc, rel=1e-11)


def test_gg_to_gg_at_full_colour_is_the_textbook_result():
    matrix = cr.trace_basis_color_matrix(4)
    for cos_theta in (-0.7, 0.0, 0.3, 0.9):
        sin_theta = np.sqrt(1 - cos_theta ** 2)
        e = 45.6
        k = [np.array([-e, 0, 0, -e]), np.array([-e, 0, 0, e]),
             np.array([e, e * sin_theta, 0, e * cos_theta]), np.array([e, -e * sin_theta, 0, -e * cos_theta])]
        averaged = np.sum(cr.color_summed(matrix, ordered_amplitudes(k, 4))) / (4 * 64)
        s, t, u = bg.invariant(k, 0, 1), bg.invariant(k, 0, 2), bg.invariant(k, 0, 3)
        assert averaged == pytest.approx(bg.gg_gg_averaged(s, t, u), rel=1e-12)


def test_six_gluon_matrix_from_its_first_row():
    """Relabelling gluons 2 ... n leaves the matrix unchanged, so one row of
    Gell-Mann traces gives it all (checked against brute force up to five)."""
    for n in (4, 5):
        assert np.allclose(cr.trace_basis_color_matrix_from_row(n), cr.trace_basis_color_matrix(n), atol=1e-12)
    six = cr.trace_basis_color_matrix_from_row(6)
    assert six.shape == (120, 120)
    assert np.allclose(six, six.T, atol=1e-10)
    assert np.max(np.abs(six.imag)) < 1e-10
    # Its eigenvalues are non-negative: it is a Gram matrix.
    assert np.min(np.linalg.eigvalsh(six.real)) > -1e-9


def _decode_matrix(payload: cp.Payload, destination_count: int) -> np.ndarray:
    """The dense matrix over destinations a payload stands for, read back from
    its bytes with struct (expanded and repeated storage)."""
    data = payload.encode()
    header = struct.unpack_from("<8s14I7Q", data)
    storage, groups, components = header[3], header[6], header[8]
    entries = header[15]
    exact = header[16]
    offset = 120
    rows = [struct.unpack_from("<IIdddI", data, offset + 36 * e) for e in range(entries)]
    offset += 36 * entries + 64 * exact
    ordered = struct.unpack_from(f"<{groups}I", data, offset)
    destinations = struct.unpack_from(f"<{groups}I", data, offset + 4 * groups)
    m = np.zeros((destination_count, destination_count))
    for left, right, weight, _, symmetry, _ in rows:
        for c in range(1 if storage == cp.STORAGE_EXPANDED else components):
            if storage == cp.STORAGE_EXPANDED:
                dl, dr = destinations[left], destinations[right]
            else:
                dl, dr = destinations[ordered[left * components + c]], destinations[ordered[right * components + c]]
            value = weight * symmetry * (1.0 if left == right else 0.5)
            m[dl, dr] = m[dr, dl] = value
    return m


@pytest.fixture(scope="module")
def gluon_cases():
    """The fixture generator's gluon payloads, made once for the module:
    each is the whole set (up to six gluons), 0.7 s to make."""
    return dict(color_fixtures.gluon_cases())


@pytest.mark.parametrize("label", ["4 gluons expanded", "4 gluons repeated", "5 gluons repeated"])
def test_gluon_payloads_stand_for_the_gell_mann_matrix(gluon_cases, label):
    case = gluon_cases[label]
    n = int(label[0])
    matrix = cr.trace_basis_color_matrix(n).real
    decoded = _decode_matrix(case.payload, case.destination_count)
    assert np.allclose(decoded, np.array(case.destination_matrix).reshape(decoded.shape), rtol=0, atol=1e-13)
    components = case.payload.component_count
    for c in range(components):
        place = [case.destination_of[local * components + c] for local in range(matrix.shape[0])]
        assert np.allclose(decoded[np.ix_(place, place)], matrix, rtol=1e-15, atol=1e-13)
