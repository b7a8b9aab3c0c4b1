"""Full-colour matrices of multi-gluon processes from explicit SU(3) Gell-Mann
matrices, independent of every colour algebra of the engine.

The colour-ordered decomposition of :mod:`berends_giele` (Tr(T^a T^b) =
delta^ab, so T^a = lambda^a / sqrt 2) writes the n-gluon amplitude as

    M = g^(n-2) sum_sigma Tr(T^a1 T^a_sigma(2) ... T^a_sigma(n)) A(1, sigma),

with sigma running over the (n-1)! orderings of gluons 2 ... n. Summed over
colours, |M|^2 = g^(2(n-2)) sum_{sigma,tau} conj(A_sigma) C_sigma,tau A_tau with

    C_sigma,tau = sum_a conj(Tr_sigma(a)) Tr_tau(a),

which this module evaluates by brute force over all 8^n colour indices.
Orderings are numbered by the lexicographic rank of the one-line form
(sigma(2) - 2, ..., sigma(n) - 2) (rank 0 is the identity).
"""

from __future__ import annotations

import functools
import itertools
from fractions import Fraction

import numpy as np

from . import color_payload as cp


def gell_mann() -> np.ndarray:
    """The eight Gell-Mann matrices lambda^a, shape (8, 3, 3)."""
    l = np.zeros((8, 3, 3), dtype=complex)
    l[0][0, 1] = l[0][1, 0] = 1
    l[1][0, 1], l[1][1, 0] = -1j, 1j
    l[2][0, 0], l[2][1, 1] = 1, -1
    l[3][0, 2] = l[3][2, 0] = 1
    l[4][0, 2], l[4][2, 0] = -1j, 1j
    l[5][1, 2] = l[5][2, 1] = 1
    l[6][1, 2], l[6][2, 1] = -1j, 1j
    l[7][0, 0] = l[7][1, 1] = 1 / np.sqrt(3)
    l[7][2, 2] = -2 / np.sqrt(3)
    return l


def generators() -> np.ndarray:
    """T^a with Tr(T^a T^b) = delta^ab."""
    return gell_mann() / np.sqrt(2)


def trace_tensor(n: int) -> np.ndarray:
    """W[a1, ..., an] = Tr(T^a1 ... T^an), shape (8,) * n."""
    t = generators()
    product = t
    for _ in range(n - 1):
        product = np.einsum("Aij,bjk->Abik", product, t).reshape(-1, 3, 3)
    return np.trace(product, axis1=1, axis2=2).reshape((8,) * n)


def orderings(n: int) -> list:
    """One-line forms of the orderings of gluons 2 ... n (zero-based), by rank."""
    return list(itertools.permutations(range(n - 1)))


def trace_basis_color_matrix(n: int) -> np.ndarray:
    """C_sigma,tau over the (n-1)! orderings, a complex (n-1)! square array."""
    w = trace_tensor(n)
    rows = []
    for sigma in orderings(n):
        # Position 0 holds gluon 1, position 1 + i holds gluon 2 + sigma[i].
        positions = [0] + [1 + s for s in sigma]
        rows.append(np.einsum(w, positions, list(range(n))).reshape(-1))
    v = np.array(rows)
    return np.conj(v) @ v.T


def trace_basis_color_matrix_from_row(n: int) -> np.ndarray:
    """The same matrix from its first row alone: relabelling gluons 2 ... n
    maps ordering sigma to pi o sigma and leaves C unchanged, so
    C(sigma, tau) = C(identity, sigma^-1 o tau).  Costs (n-1)! traces of 8^n
    terms instead of a Gram matrix over all of them (six gluons).  Kept per
    n for the process (the generator and the tests ask for it again), each
    caller getting its own copy."""
    return _trace_basis_color_matrix_from_row(n).copy()


@functools.lru_cache(maxsize=None)
def _trace_basis_color_matrix_from_row(n: int) -> np.ndarray:
    w = trace_tensor(n)
    group = orderings(n)
    first = np.conj(w).reshape(-1)
    row = np.array([first @ np.einsum(w, [0] + [1 + s for s in sigma], list(range(n))).reshape(-1) for sigma in group])
    index = {g: r for r, g in enumerate(group)}
    out = np.empty((len(group), len(group)), dtype=complex)
    for s, gs in enumerate(group):
        inv = cp.inverse(gs)
        for t, gt in enumerate(group):
            out[s, t] = row[index[cp.compose(inv, gt)]]
    return out


def adjoint_basis_color_matrix(n: int) -> np.ndarray:
    """The colour matrix of the adjoint (Del Duca-Dixon-Maltoni) basis over the
    (n-2)! orderings of gluons 2 ... n-1 between gluon 1 and gluon n:
    M = g^(n-2) sum_sigma (F^a_sigma(2) ... F^a_sigma(n-1))_(a1, an) A(1, sigma, n),
    (F^a)_bc = f~^bac, f~^abc = Tr([T^a, T^b] T^c). Independent of the trace
    basis: no trace of more than three generators, no relabelling symmetry."""
    t = generators()
    f = np.einsum("aij,bjk,cki->abc", t, t, t) - np.einsum("bij,ajk,cki->abc", t, t, t)
    adjoint = np.transpose(f, (1, 0, 2))  # adjoint[a][b, c] = f~[b, a, c]
    chain = adjoint
    for _ in range(n - 3):
        chain = np.einsum("...bc,acd->...abd", chain, adjoint)
    # chain[x_1, ..., x_(n-2), a1, an]: x_k the colour of the k-th factor.
    rows = []
    for sigma in itertools.permutations(range(n - 2)):
        # Factor k carries gluon 2 + sigma[k]; put the axes in gluon order.
        axes = [0] * (n - 2)
        for k, gluon in enumerate(sigma):
            axes[gluon] = k
        rows.append(np.transpose(chain, axes + [n - 2, n - 1]).reshape(-1))
    v = np.array(rows)
    return np.conj(v) @ v.T


def trace_basis_color_matrix_exact(n: int) -> list:
    """The same matrix as Fractions; refuses an entry that is not a small
    rational within 1e-12 (every entry is a polynomial in N with rational
    coefficients, so none is)."""
    c = trace_basis_color_matrix(n)
    if np.max(np.abs(c.imag)) > 1e-12:
        raise ValueError("trace-basis colour matrix is not real")
    return [[_small_rational(x) for x in row] for row in c]


def trace_basis_color_matrix_exact_from_row(n: int) -> list:
    """trace_basis_color_matrix_exact through the first row (six gluons)."""
    c = trace_basis_color_matrix_from_row(n)
    if np.max(np.abs(c.imag)) > 1e-10:
        raise ValueError("trace-basis colour matrix is not real")
    # The (n-1)!^2 entries repeat the first row's (n-1)! values: convert
    # each distinct value once.
    rational = {}

    def convert(x):
        if x not in rational:
            rational[x] = _small_rational(complex(x))
        return rational[x]
    return [[convert(x) for x in row] for row in c.real.tolist()]


def trace_basis_kernel(exact: list) -> list:
    """The colour matrix is invariant under relabelling gluons 2 ... n, so
    C(sigma, tau) = k(rank(sigma^-1 o tau)) with k = row 0; checked for every
    pair before k is returned."""
    group = cp.all_permutations_lex(_degree(exact))
    kernel = list(exact[0])
    for s, gs in enumerate(group):
        for t, gt in enumerate(group):
            if exact[s][t] != kernel[cp.lex_rank(cp.compose(cp.inverse(gs), gt))]:
                raise ValueError("colour matrix is not a convolution over the orderings")
    return kernel


def _degree(exact: list) -> int:
    size = len(exact)
    degree, order = 1, 1
    while order < size:
        degree += 1
        order *= degree
    if order != size:
        raise ValueError("colour matrix size is not a factorial")
    return degree


def qqbar_gg_color_matrix() -> list:
    """q qbar -> g g over the colour basis (T^a T^b)_ij, (T^b T^a)_ij, as
    Fractions."""
    return [[_small_rational(v) for v in row] for row in quark_line_color_matrix(2)]


def quark_line_color_matrix(n: int) -> np.ndarray:
    """q qbar + n gluons over the orderings sigma of the gluons (lexicographic
    rank), colour factor (T^a_sigma1 ... T^a_sigman)_ij:
    C_sigma,tau = sum over a and i, j of conj(c_sigma) c_tau."""
    t = generators()
    chain = t
    for _ in range(n - 1):
        chain = np.einsum("Aij,bjk->Abik", chain, t).reshape(-1, 3, 3)
    chain = chain.reshape((8,) * n + (3, 3))
    rows = []
    for sigma in itertools.permutations(range(n)):
        # Position p of the chain carries gluon sigma[p].
        rows.append(np.einsum(chain, list(sigma) + [n, n + 1], list(range(n + 2))).reshape(-1))
    v = np.array(rows)
    return np.conj(v) @ v.T


def _small_rational(x: complex) -> Fraction:
    if abs(x.imag) > 1e-12:
        raise ValueError("colour matrix is not real")
    f = Fraction(float(x.real)).limit_denominator(10**4)
    if abs(float(f) - x.real) > 1e-12 * max(1.0, abs(x.real)):
        raise ValueError(f"colour matrix entry {x!r} is not a small rational")
    return f


def quark_line_color_summed(gluons, quark, antiquark, mass: float, references) -> np.ndarray:
    """sum over colours, spins and gluon helicities of |M|^2 at g = 1 of an
    outgoing quark, antiquark and gluons (all momenta outgoing, leading point
    axes allowed), from the colour-ordered amplitudes of
    :func:`berends_giele.quark_line_amplitude` and the Gell-Mann colour
    matrix; each gluon keeps its reference vector in every ordering."""
    from . import berends_giele as bg
    n = len(gluons)
    matrix = quark_line_color_matrix(n)
    # Every gluon-helicity configuration at once, as a leading axis of the
    # amplitudes (each gluon's helicity an array over the configurations);
    # the configurations' sums are added in the configurations' order.
    configurations = list(itertools.product((-1, 1), repeat=n))
    by_gluon = [np.array([h[i] for h in configurations]) for i in range(n)]
    summed = {}
    for spins in itertools.product((-1, 1), repeat=2):
        amplitudes = np.array([
            bg.quark_line_amplitude(quark, antiquark, [gluons[i] for i in order], mass, spins[0], spins[1],
                                    [by_gluon[i] for i in order], [references[i] for i in order])
            for order in itertools.permutations(range(n))])
        summed[spins] = color_summed(matrix, amplitudes)
    total = 0.0
    for row in range(len(configurations)):
        for spins in itertools.product((-1, 1), repeat=2):
            total = total + summed[spins][row]
    return total


def color_summed(matrix: np.ndarray, amplitudes: np.ndarray) -> np.ndarray:
    """sum_{sigma,tau} conj(A_sigma) C A_tau over the leading axis of
    `amplitudes` (orderings first, points after)."""
    return np.real(np.einsum("s...,st,t...->...", np.conj(amplitudes), matrix, amplitudes))
