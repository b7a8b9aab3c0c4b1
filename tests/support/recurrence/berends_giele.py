"""An independent colour-ordered tree-level gluon recursion (Berends-Giele
with the textbook colour-ordered Feynman rules in Feynman gauge), spinor
products and Parke-Taylor magnitudes, and the 2 -> 2 formulas, for checking
lowered recurrence plans.  Written from the textbook formulas only.

Conventions: all momenta outgoing, metric (+, -, -, -); colour-ordered
vertices
    V3^mu = i/sqrt2 [ (J1.J2)(P1 - P2)^mu + ((P1 + 2 P2).J1) J2^mu - ((2 P1 + P2).J2) J1^mu ]
    V4^mu = i [ (J1.J3) J2^mu - (J1.J2) J3^mu / 2 - (J2.J3) J1^mu / 2 ]
and propagator -i/P^2, so that A_n = i <jk>^4 / (<12>...<n1>) for the MHV
configuration with gluons j, k of negative helicity and the full amplitude is
g^(n-2) sum_sigma Tr(T^a_sigma1 ... T^a_sigman) A(sigma) with Tr(T^a T^b) = delta^ab.
"""

from __future__ import annotations

import itertools
import math
from typing import Dict, List, Sequence, Tuple

import numpy as np

METRIC = np.array([1.0, -1.0, -1.0, -1.0])


def mdot(a, b):
    """Minkowski product over the last axis (complex vectors allowed)."""
    return np.sum(METRIC * a * b, axis=-1)


def _scalar(x):
    """A 0-d result as a Python number; arrays of points stay arrays."""
    return x.item() if np.ndim(x) == 0 else x


def spinors(k):
    """(lambda, lambda~) of a real massless momentum of either energy sign,
    with k.sigma = lambda lambda~^T; a negative-energy momentum takes
    i times the spinors of -k. Leading axes of k are points."""
    k = np.asarray(k, dtype=float)
    sign = np.where(k[..., 0] > 0, 1.0, -1.0)
    p = sign[..., None] * k
    plus = p[..., 0] + p[..., 3]
    along = plus <= 1e-300  # along -z
    root = np.sqrt(np.where(along, 1.0, plus))
    first = np.where(along, 0.0, root) + 0j
    second = np.where(along, np.sqrt(2 * p[..., 0]) + 0j, (p[..., 1] + 1j * p[..., 2]) / root)
    lam = np.stack([first, second], axis=-1)
    lamt = np.conj(lam)
    phase = np.where(sign < 0, 1j, 1.0)[..., None]
    return lam * phase, lamt * phase


def angle(a, b):
    return a[..., 0] * b[..., 1] - a[..., 1] * b[..., 0]


def vector_of(lam, lamt):
    """The complex four-vector v with v.sigma = lam lamt^T, where
    v.sigma = [[v0 + v3, v1 - i v2], [v1 + i v2, v0 - v3]]."""
    m = lam[..., :, None] * lamt[..., None, :]
    return np.stack([(m[..., 0, 0] + m[..., 1, 1]) / 2, (m[..., 0, 1] + m[..., 1, 0]) / 2,
                     (m[..., 1, 0] - m[..., 0, 1]) / 2j, (m[..., 0, 0] - m[..., 1, 1]) / 2], axis=-1)


def polarisation(k, helicity, reference):
    """Polarisation vector of an outgoing massless gluon: transverse to k and
    to the reference, eps+ . eps- = -1, eps+ built on lambda~_k."""
    lk, lkt = spinors(k)
    lq, lqt = spinors(reference)
    plus = vector_of(lq, lkt)
    minus = vector_of(lk, lqt)
    scale = (1 / np.sqrt(-mdot(plus, minus) + 0j))[..., None]
    helicity = np.asarray(helicity)
    if helicity.ndim == 0:
        return (plus if helicity > 0 else minus) * scale
    # One helicity per configuration, as a new leading axis.
    chosen = helicity.reshape(helicity.shape + (1,) * plus.ndim) > 0
    return np.where(chosen, plus, minus) * scale


def v3(j1, p1, j2, p2):
    return (1j / math.sqrt(2)) * (mdot(j1, j2)[..., None] * (p1 - p2) + mdot(p1 + 2 * p2, j1)[..., None] * j2
                                  - mdot(2 * p1 + p2, j2)[..., None] * j1)


def v4(j1, j2, j3):
    return 1j * (mdot(j1, j3)[..., None] * j2 - 0.5 * mdot(j1, j2)[..., None] * j3
                 - 0.5 * mdot(j2, j3)[..., None] * j1)


def ordered_amplitude(momenta: Sequence, helicities: Sequence[int], references: Sequence = None):
    """Colour-ordered amplitude A(1, ..., n) of n gluons, all outgoing, by the
    Berends-Giele recursion over the currents of consecutive legs 1..n-1,
    contracted with the polarisation of leg n. Each momentum may carry
    leading point axes, and each helicity may be an array of configurations,
    which then lead the point axes of the result."""
    k = [np.asarray(p, dtype=float) for p in momenta]
    n = len(k)
    if references is None:
        references = [k[(i + 1) % n] if i != n - 2 else k[0] for i in range(n)]
    eps = [polarisation(k[i], helicities[i], references[i]) for i in range(n)]
    m = n - 1
    current: Dict[Tuple[int, int], np.ndarray] = {}
    momentum: Dict[Tuple[int, int], np.ndarray] = {}
    for i in range(m):
        current[i, i] = eps[i]
        momentum[i, i] = k[i]
    amputated = None
    for length in range(2, m + 1):
        for i in range(0, m - length + 1):
            j = i + length - 1
            p = sum(k[i:j + 1])
            vertex = 0
            for s in range(i, j):
                vertex += v3(current[i, s], momentum[i, s], current[s + 1, j], momentum[s + 1, j])
            for s in range(i, j):
                for t in range(s + 1, j):
                    vertex += v4(current[i, s], current[s + 1, t], current[t + 1, j])
            momentum[i, j] = p
            if length == m:
                amputated = vertex
            else:
                current[i, j] = (-1j / np.asarray(mdot(p, p)))[..., None] * vertex
    return _scalar(mdot(amputated, eps[n - 1]))


def invariant(momenta, i, j):
    p = np.asarray(momenta[i], dtype=float) + np.asarray(momenta[j], dtype=float)
    return _scalar(mdot(p, p))


def parke_taylor_magnitude(momenta, helicities):
    """|A| of an MHV (exactly two negative) or anti-MHV (exactly two positive)
    configuration: s_ij^2 / prod |s_{k,k+1}|^(1/2) over the pair i, j of the
    minority helicity; None for other configurations."""
    n = len(momenta)
    for minority in (-1, 1):
        legs = [i for i, h in enumerate(helicities) if h == minority]
        if len(legs) == 2:
            i, j = legs
            denominator = math.prod(np.sqrt(np.abs(invariant(momenta, a, (a + 1) % n))) for a in range(n))
            return _scalar(np.asarray(invariant(momenta, i, j) ** 2 / denominator))
    return None


def rambo(energy: float, count: int, rng) -> List[np.ndarray]:
    """`count` massless momenta with total (energy, 0, 0, 0), flat in phase space."""
    q = []
    for _ in range(count):
        c = 2 * rng.random() - 1
        phi = 2 * math.pi * rng.random()
        e = -math.log(rng.random() * rng.random())
        s = math.sqrt(1 - c * c)
        q.append(np.array([e, e * s * math.cos(phi), e * s * math.sin(phi), e * c]))
    total = sum(q)
    mass = math.sqrt(float(mdot(total, total)))
    b = -total[1:] / mass
    gamma = total[0] / mass
    a = 1 / (1 + gamma)
    x = energy / mass
    out = []
    for v in q:
        bq = float(b @ v[1:])
        e = x * (gamma * v[0] + bq)
        space = x * (v[1:] + b * v[0] + a * bq * b)
        out.append(np.concatenate([[e], space]))
    return out


def all_outgoing_point(energy: float, final_count: int, rng) -> List[np.ndarray]:
    """Two incoming beams along z (written outgoing, negative energy) and a
    flat final state."""
    half = energy / 2
    incoming = [np.array([-half, 0.0, 0.0, -half]), np.array([-half, 0.0, 0.0, half])]
    return incoming + rambo(energy, final_count, rng)


def balanced_point(energy: float, final_count: int, rng) -> List[np.ndarray]:
    """All outgoing, like all_outgoing_point, but conserving momentum and
    massless to rounding: the last final momentum takes minus the others'
    three-momenta, every energy is its three-momentum's length and the beams
    share the final energy.  A boosted RAMBO point misses both by about
    1e-12 relative, and off-shell or unbalanced legs move gauge-dependent
    single amplitudes by as much."""
    final = rambo(energy, final_count, rng)
    space = [v[1:].copy() for v in final[:-1]]
    space.append(-np.sum(space, axis=0))
    final = [np.concatenate([[math.sqrt(float(q @ q))], q]) for q in space]
    half = sum(v[0] for v in final) / 2
    incoming = [np.array([-half, 0.0, 0.0, -half]), np.array([-half, 0.0, 0.0, half])]
    return incoming + final


def helicity_configurations(n: int):
    return list(itertools.product((-1, 1), repeat=n))


def orderings(n: int):
    """The (n-1)! colour orderings with leg 0 first."""
    return [(0,) + rest for rest in itertools.permutations(range(1, n))]


def gg_gg_averaged(s: float, t: float, u: float, g: float = 1.0) -> float:
    """Spin- and colour-averaged |M|^2 of g g -> g g."""
    return 4.5 * g ** 4 * (3 - t * u / s ** 2 - s * u / t ** 2 - s * t / u ** 2)


def ee_mumu_averaged(cos_theta: float, e: float = 1.0) -> float:
    """Spin-averaged |M|^2 of massless e+ e- -> mu+ mu- through a photon."""
    return e ** 4 * (1 + cos_theta ** 2)


def bhabha_averaged(s: float, t: float, u: float, e: float = 1.0) -> float:
    """Spin-averaged |M|^2 of massless e+ e- -> e+ e- (s- and t-channel
    photons), t measured between the two electrons."""
    return 2 * e ** 4 * ((s ** 2 + u ** 2) / t ** 2 + 2 * u ** 2 / (s * t) + (t ** 2 + u ** 2) / s ** 2)
