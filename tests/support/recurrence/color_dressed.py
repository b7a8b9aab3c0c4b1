"""Colour-summed |M|^2 of 0 -> gluons + t tbar (all outgoing) from Feynman
rules with explicit SU(3) colour, independent of the colour-ordered
recursion in :mod:`berends_giele` and of every colour matrix.

The Berends-Giele currents carry the colour of their off-shell leg and one
axis per external gluon colour (8 each, and 3 + 3 for the quark pair), so
one recursion per helicity/spin configuration yields the amplitude for
every colour assignment at once.  Feynman gauge, Peskin-Schroeder rules
(t^a = lambda^a / 2, [t^a, t^b] = i f^abc t^c; three- and four-gluon vertices
with all momenta incoming, quark-gluon vertex i g gamma^mu t^a, propagators
-i g_mu,nu / k^2 and i (k-slash + m) / (k^2 - m^2)), Dirac-representation
spinors of the massive quarks, and real linear polarisations transverse to
each gluon's three-momentum.  Metric (+, -, -, -)."""

from __future__ import annotations

import itertools

import numpy as np

from . import color_reference as cr

_T = cr.gell_mann() / 2
# f^abc = -2i Tr([t^a, t^b] t^c)
_F = np.real(-2j * (np.einsum("aij,bjk,cki->abc", _T, _T, _T) - np.einsum("bij,ajk,cki->abc", _T, _T, _T)))
_FF = (np.einsum("abe,cde->abcd", _F, _F), np.einsum("ace,bde->abcd", _F, _F), np.einsum("ade,bce->abcd", _F, _F))
_METRIC = np.array([1.0, -1.0, -1.0, -1.0])
_SIGMA = np.array([[[0, 1], [1, 0]], [[0, -1j], [1j, 0]], [[1, 0], [0, -1]]], dtype=complex)
_GAMMA0 = np.diag([1, 1, -1, -1]).astype(complex)
_GAMMA = np.array([_GAMMA0] + [np.block([[np.zeros((2, 2)), s], [-s, np.zeros((2, 2))]]) for s in _SIGMA])
_AXES = "ABCDEFGH"  # one letter per external gluon


def _einsum(spec, *operands):
    # Pairwise contractions in einsum's own loops: no BLAS call, whose
    # threads only slow the small products down on a loaded machine.
    return np.einsum(spec, *operands)


def _structure(constants, tensor):
    """constants[a, x...] tensor[p, m, x..., rest...] -> [p, m, a, rest...]
    (x the len(constants.shape) - 1 contracted colour axes): one matrix
    product per point and Lorentz index instead of einsum's loop over every
    index at once, which the four-gluon vertex's 8^4 constants made the
    slowest step of the reference."""
    contracted = constants.ndim - 1
    p, m = tensor.shape[:2]
    inner = tensor.shape[2:2 + contracted]
    rest = tensor.shape[2 + contracted:]
    matrix = constants.reshape(constants.shape[0], -1)
    flat = tensor.reshape(p, m, int(np.prod(inner)), -1)
    # Real constants times the real and imaginary parts: the products a
    # complex product with a zero imaginary part would form, without it.
    out = np.matmul(matrix, flat.real) + 1j * np.matmul(matrix, flat.imag)
    return out.reshape((p, m, constants.shape[0]) + rest)


_GAMMA_LOWER = _GAMMA * _METRIC[:, None, None]


def _dot(a, b):
    """Minkowski product over axis 1 (points first) of equal-rank arrays."""
    return _einsum("pm...,pm...->p...", a * _METRIC.reshape((1, 4) + (1,) * (a.ndim - 2)), b)


def _lower(j):
    return j * _METRIC.reshape((1, 4) + (1,) * (j.ndim - 2))


def _slash(v):
    """gamma^mu v_mu of (points, 4, ...) -> (points, 4, 4, ...)."""
    return _einsum("mab,pm...->pab...", _GAMMA_LOWER, v)


def _sigma_dot(p):
    return np.einsum("pi,iab->pab", p[:, 1:], _SIGMA)


def _u(p, mass, spin):
    chi = np.eye(2, dtype=complex)[spin]
    root = np.sqrt(p[:, 0] + mass)[:, None]
    return np.concatenate([root * chi, np.einsum("pab,b->pa", _sigma_dot(p), chi) / root], axis=1)


def _v(p, mass, spin):
    eta = np.eye(2, dtype=complex)[spin]
    root = np.sqrt(p[:, 0] + mass)[:, None]
    return np.concatenate([np.einsum("pab,b->pa", _sigma_dot(p), eta) / root, root * eta], axis=1)


def _linear_polarisations(k):
    n = k[:, 1:] / np.linalg.norm(k[:, 1:], axis=1)[:, None]
    trial = np.where(np.abs(n[:, [2]]) < 0.9, [[0.0, 0.0, 1.0]], [[1.0, 0.0, 0.0]])
    e1 = np.cross(n, trial)
    e1 /= np.linalg.norm(e1, axis=1)[:, None]
    e2 = np.cross(n, e1)
    zero = np.zeros((len(k), 1))
    return [np.concatenate([zero, e], axis=1).astype(complex) for e in (e1, e2)]


def _letters(subset):
    return "".join(_AXES[i] for i in sorted(subset))


def _three_partitions(items):
    out = []
    for labels in itertools.product(range(3), repeat=len(items)):
        firsts = [labels.index(k) if k in labels else None for k in range(3)]
        if None in firsts or firsts != sorted(firsts):
            continue
        out.append([[items[i] for i in range(len(items)) if labels[i] == k] for k in range(3)])
    return out


def _gluon_currents(gluons, polarisations, g, choice=None, known=None):
    """{subset: (momentum, J[point, mu, colour, external colours...])}.
    With `choice` (which polarisation each gluon takes) and a dict `known`
    shared between calls, a subset's current, which depends on its own
    gluons' polarisations alone, is built once per choice of them."""
    current = {frozenset([i]): (k, _einsum("pm,ab->pmab", polarisations[i], np.eye(8))) for i, k in enumerate(gluons)}
    for size in range(2, len(gluons) + 1):
        for subset in map(frozenset, itertools.combinations(range(len(gluons)), size)):
            items = sorted(subset)
            key = None if known is None else (subset, tuple(choice[i] for i in items))
            if key is not None and key in known:
                current[subset] = known[key]
                continue
            e = _letters(subset)
            k = sum(gluons[i] for i in subset)
            vertex = 0
            # Three-gluon vertex, legs (k, mu, a) off-shell, (-k1, nu, b), (-k2, rho, c).
            for r in range(1, size):
                for first in map(frozenset, itertools.combinations(items, r)):
                    if items[0] not in first:
                        continue
                    (k1, j1), (k2, j2) = current[first], current[subset - first]
                    e1, e2 = _letters(first), _letters(subset - first)
                    j1j2 = _einsum(f"pmb{e1},pmc{e2}->pbc{e}", _lower(j1), j2)
                    a = _einsum(f"pmb{e1},pc{e2}->pmbc{e}", j1, _einsum(f"pm,pmc{e2}->pc{e2}", _lower(k + k1), j2))
                    b = _einsum(f"pm,pbc{e}->pmbc{e}", k2 - k1, j1j2)
                    c = _einsum(f"pmc{e2},pb{e1}->pmbc{e}", j2, _einsum(f"pm,pmb{e1}->pb{e1}", _lower(k2 + k), j1))
                    vertex = vertex + g * _structure(_F, a + b - c)
            # Four-gluon vertex, legs (mu, a) off-shell, (nu, b), (rho, c), (sigma, d).
            for parts in _three_partitions(items) if size >= 3 else []:
                (_, j1), (_, j2), (_, j3) = (current[frozenset(q)] for q in parts)
                e1, e2, e3 = (_letters(q) for q in parts)
                # t_x = J_x^mu (J_y . J_z)
                j2j3 = _einsum(f"pnc{e2},pnd{e3}->pcd{e2}{e3}", _lower(j2), j3)
                j1j3 = _einsum(f"pnb{e1},pnd{e3}->pbd{e1}{e3}", _lower(j1), j3)
                j1j2 = _einsum(f"pnb{e1},pnc{e2}->pbc{e1}{e2}", _lower(j1), j2)
                t1 = _einsum(f"pmb{e1},pcd{e2}{e3}->pmbcd{e}", j1, j2j3)
                t2 = _einsum(f"pmc{e2},pbd{e1}{e3}->pmbcd{e}", j2, j1j3)
                t3 = _einsum(f"pmd{e3},pbc{e1}{e2}->pmbcd{e}", j3, j1j2)
                vertex = vertex + (-1j * g * g) * (_structure(_FF[0], t2 - t3) +
                                                   _structure(_FF[1], t1 - t3) +
                                                   _structure(_FF[2], t1 - t2))
            current[subset] = (k, -1j * vertex / _dot(k, k).reshape((-1,) + (1,) * (vertex.ndim - 1)))
            if known is not None:
                known[key] = current[subset]
    return current


def _attach(bar, head, gluon, tail, whole, g):
    """bar[p, spinor, i, j, head colours] (i g J-slash t^x) -> [p, spinor, i, k, whole colours]."""
    coloured = _einsum(f"pabx{_letters(tail)},xjk->pabjk{_letters(tail)}", _slash(gluon), _T)
    return 1j * g * _einsum(f"paij{_letters(head)},pabjk{_letters(tail)}->pbik{_letters(whole)}", bar, coloured)


def top_pair_color_summed(gluons, top, antitop, mass: float, g: float) -> np.ndarray:
    """Sum over colours, spins and polarisations of |M|^2 for outgoing
    gluons (momenta of either energy sign; leading axis points), an outgoing
    top and antitop of positive energy."""
    gluons = [np.asarray(k, dtype=float) for k in gluons]
    top, antitop = np.asarray(top, dtype=float), np.asarray(antitop, dtype=float)
    n = len(gluons)
    everything = frozenset(range(n))
    polarisations = [_linear_polarisations(k) for k in gluons]
    total = np.zeros(len(top))
    known = {}
    for choice in itertools.product((0, 1), repeat=n):
        current = _gluon_currents(gluons, [polarisations[i][c] for i, c in enumerate(choice)], g, choice, known)
        for top_spin in (0, 1):
            # ubar(top) with the gluons of `subset` attached nearest the top;
            # the line up to v(antitop) is the same for both antitop spins.
            ubar = np.conj(_u(top, mass, top_spin)) @ _GAMMA0
            bar = {frozenset(): ubar[:, :, None, None] * np.eye(3)}
            closed = []
            for size in range(n):
                for subset in map(frozenset, itertools.combinations(range(n), size)):
                    if size:
                        summed = 0
                        for r in range(size):
                            for head in map(frozenset, itertools.combinations(sorted(subset), r)):
                                summed = summed + _attach(bar[head], head, current[subset - head][1], subset - head,
                                                          subset, g)
                        p = top + sum(gluons[i] for i in subset)
                        propagator = 1j * (_slash(p) + mass * np.eye(4)) / (_dot(p, p) - mass * mass)[:, None, None]
                        bar[subset] = _einsum(f"paij{_letters(subset)},pab->pbij{_letters(subset)}", summed, propagator)
                    closed.append(_attach(bar[subset], subset, current[everything - subset][1], everything - subset,
                                          everything, g))
            colours = _letters(everything)
            for antitop_spin in (0, 1):
                v = _v(antitop, mass, antitop_spin)
                amplitude = 0
                for line in closed:
                    amplitude = amplitude + _einsum(f"paij{colours},pa->pij{colours}", line, v)
                total = total + np.sum(np.abs(amplitude) ** 2, axis=tuple(range(1, amplitude.ndim)))
    return total
