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
    """Minkowski product over the last axis (complex vectors allowed).

    The four terms are added in the order NumPy's reduction over a short
    last axis uses (pairwise for complex, in turn for real), so the values
    are those of np.sum(METRIC * a * b, axis=-1) without its slow reduction
    over a length-4 axis."""
    t = METRIC * a * b
    if np.iscomplexobj(t):
        return (t[..., 0] + t[..., 1]) + (t[..., 2] + t[..., 3])
    return ((t[..., 0] + t[..., 1]) + t[..., 2]) + t[..., 3]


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


def gluon_currents(k: Sequence, eps: Sequence, full_range: bool = True):
    """The off-shell colour-ordered currents J(i..j) of consecutive gluons
    i..j (zero-based; propagator -i/P^2 included), keyed (i, j), and the
    momenta P(i..j), for momenta `k` with polarisations `eps`.  Without
    `full_range` the current of all the gluons is left out (its P is
    on-shell when the rest of the process is one more gluon)."""
    m = len(k)
    current: Dict[Tuple[int, int], np.ndarray] = {}
    momentum: Dict[Tuple[int, int], np.ndarray] = {}
    for i in range(m):
        current[i, i] = eps[i]
        momentum[i, i] = k[i]
    for length in range(2, m + 1):
        for i in range(0, m - length + 1):
            j = i + length - 1
            momentum[i, j] = sum(k[i:j + 1])
            if length == m and not full_range:
                continue
            p = momentum[i, j]
            current[i, j] = (-1j / np.asarray(mdot(p, p)))[..., None] * gluon_vertex(current, momentum, i, j)
    return current, momentum


def gluon_vertex(current, momentum, i: int, j: int):
    """The amputated current of gluons i..j: every three- and four-gluon
    splitting of the range into currents already built."""
    vertex = 0
    for s in range(i, j):
        vertex += v3(current[i, s], momentum[i, s], current[s + 1, j], momentum[s + 1, j])
    for s in range(i, j):
        for t in range(s + 1, j):
            vertex += v4(current[i, s], current[s + 1, t], current[t + 1, j])
    return vertex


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
    shapes = {np.shape(h) for h in helicities if np.ndim(h) > 0}
    if len(shapes) == 1 and len(next(iter(shapes))) == 1:
        return _by_leg_helicities(k, helicities, references)
    eps = [polarisation(k[i], helicities[i], references[i]) for i in range(n)]
    current, momentum = gluon_currents(k[:n - 1], eps[:n - 1], full_range=False)
    return _scalar(mdot(gluon_vertex(current, momentum, 0, n - 2), eps[n - 1]))


def _by_leg_helicities(k, helicities, references):
    """ordered_amplitude for one-dimensional helicity configurations: a
    current of legs i..j depends on their helicities alone, so it is built
    once per distinct combination of them (at most 2^(j-i+1)) instead of
    once per configuration, and the configurations pick their amplitudes
    at the end. Each value takes the same operations as in the
    configuration-by-configuration recursion."""
    n = len(k)
    levels, picks = [], []
    for h in helicities:
        h = np.atleast_1d(np.asarray(h))
        values, index = np.unique(h, return_inverse=True)
        levels.append(values)
        picks.append(index.reshape(-1))
    eps = [polarisation(k[i], levels[i], references[i]) for i in range(n)]

    def joined(*currents):
        """The currents over the combinations of their legs' helicities, the
        first leg's the slowest index, as a leading axis per current."""
        out = []
        for a, c in enumerate(currents):
            shape = [1] * len(currents)
            shape[a] = c.shape[0]
            out.append(c.reshape(tuple(shape) + c.shape[1:]))
        return out

    def flat(x, count):
        return x.reshape((-1,) + x.shape[count:])

    m = n - 1
    current, momentum = {}, {}
    for i in range(m):
        current[i, i], momentum[i, i] = eps[i], k[i]

    def vertex(i, j):
        total = 0
        for s in range(i, j):
            a, b = joined(current[i, s], current[s + 1, j])
            total += flat(v3(a, momentum[i, s], b, momentum[s + 1, j]), 2)
        for s in range(i, j):
            for t in range(s + 1, j):
                a, b, c = joined(current[i, s], current[s + 1, t], current[t + 1, j])
                total += flat(v4(a, b, c), 3)
        return total

    for length in range(2, m + 1):
        for i in range(0, m - length + 1):
            j = i + length - 1
            momentum[i, j] = sum(k[i:j + 1])
            if length == m:
                continue
            p = momentum[i, j]
            current[i, j] = (-1j / np.asarray(mdot(p, p)))[..., None] * vertex(i, j)
    a, b = joined(vertex(0, m - 1), eps[m])
    compact = flat(mdot(a, b), 2)
    # The combination of each configuration, leg 0 the slowest.
    index = np.zeros(max(len(x) for x in picks), dtype=np.intp)
    for values, pick in zip(levels, picks):
        index = index * len(values) + pick
    return compact[index]


def ordered_amplitudes(momenta, helicities: Sequence[Sequence[int]], references: Sequence = None) -> np.ndarray:
    """ordered_amplitude of many points and helicity configurations in one
    recursion: `momenta` the n legs in colour order, each with a leading
    axis of points (or one array of shape (points, n, 4)), `helicities` one
    row of n helicities per configuration; the result is (configurations,
    points), each value computed with the same operations as the point on
    its own."""
    if isinstance(momenta, np.ndarray) and momenta.ndim == 3:
        momenta = [momenta[:, i] for i in range(momenta.shape[1])]
    h = np.asarray(helicities).reshape(len(helicities), len(momenta))
    return np.asarray(ordered_amplitude(momenta, [h[:, i] for i in range(len(momenta))], references))


# ---- Massive quark lines --------------------------------------------------------
#
# Dirac matrices in the chiral basis, gamma^0 = [[0, 1], [1, 0]],
# gamma^i = [[0, sigma^i], [-sigma^i, 0]], so that p-slash = [[0, p.sigma],
# [p.sigmabar, 0]] with p.sigma = E - p.sigma-vector; spinors
# u = (sqrt(p.sigma) xi, sqrt(p.sigmabar) xi), v = (sqrt(p.sigma) eta,
# -sqrt(p.sigmabar) eta), sqrt(p.sigma) = (m + p.sigma) / sqrt(2 (E + m)).
# The colour-ordered quark-gluon vertex is (i/sqrt2) gamma^mu (the same
# Tr(T^a T^b) = delta^ab normalisation as the gluon vertices), the quark
# propagator i (p-slash + m) / (p^2 - m^2) along the fermion arrow.

PAULI = np.array([np.eye(2), [[0, 1], [1, 0]], [[0, -1j], [1j, 0]], [[1, 0], [0, -1]]], dtype=complex)
DIRAC = np.array([np.block([[np.zeros((2, 2)), PAULI[0]], [PAULI[0], np.zeros((2, 2))]])]
                 + [np.block([[np.zeros((2, 2)), PAULI[i]], [-PAULI[i], np.zeros((2, 2))]]) for i in (1, 2, 3)])


def slash(p):
    """gamma^mu p_mu over the last axis of p (complex allowed): (..., 4, 4)."""
    return np.einsum("...m,mab->...ab", METRIC * np.asarray(p), DIRAC)


def _root(p, mass: float, bar: bool):
    p = np.asarray(p, dtype=float)
    energy = p[..., 0]
    sign = 1.0 if bar else -1.0
    matrix = energy[..., None, None] * PAULI[0] + sign * np.einsum("...i,iab->...ab", p[..., 1:], PAULI[1:])
    return (mass * PAULI[0] + matrix) / np.sqrt(2 * (energy + mass))[..., None, None]


def _spin(spin: int):
    return np.array([1.0, 0.0]) if spin > 0 else np.array([0.0, 1.0])


def dirac_u(p, mass: float, spin: int):
    xi = _spin(spin)
    return np.concatenate([_root(p, mass, False) @ xi, _root(p, mass, True) @ xi], axis=-1)


def dirac_v(p, mass: float, spin: int):
    eta = _spin(-spin)
    return np.concatenate([_root(p, mass, False) @ eta, -(_root(p, mass, True) @ eta)], axis=-1)


def dirac_bar(spinor):
    """psi^dagger gamma^0 as a row over the last axis."""
    return np.einsum("...a,ab->...b", np.conj(spinor), DIRAC[0])


def quark_gluon_vertex(current):
    """(i/sqrt2) gamma^mu J_mu of a gluon current: (..., 4, 4)."""
    return (1j / math.sqrt(2)) * slash(current)


def quark_propagator(p, mass: float):
    """i (p-slash + m) / (p^2 - m^2) for momentum p along the fermion arrow."""
    p = np.asarray(p, dtype=float)
    return 1j * (slash(p) + mass * np.eye(4)) / (mdot(p, p) - mass * mass)[..., None, None]


def quark_line_amplitude(quark, antiquark, gluons: Sequence, mass: float, quark_spin: int, antiquark_spin: int,
                         helicities: Sequence[int], references: Sequence):
    """Colour-ordered A(q, 1, ..., n, qbar) of an outgoing quark, n gluons and
    an outgoing antiquark of one mass, all momenta outgoing (leading point
    axes allowed), for the colour factor (T^a1 ... T^an)_(i_q, j_qbar):
    ubar(q) carries the gluons 1..j as a barred off-shell spinor, the rest
    j+1..n reach v(qbar) through one gluon current."""
    q = np.asarray(quark, dtype=float)
    k = [np.asarray(g, dtype=float) for g in gluons]
    n = len(k)
    eps = [polarisation(k[i], helicities[i], references[i]) for i in range(n)]
    current, _ = gluon_currents(k, eps)
    bar = [dirac_bar(dirac_u(q, mass, quark_spin))]
    for j in range(1, n):
        row = sum(np.einsum("...a,...ab->...b", bar[i], quark_gluon_vertex(current[i, j - 1])) for i in range(j))
        bar.append(np.einsum("...a,...ab->...b", row, quark_propagator(q + sum(k[:j]), mass)))
    v = dirac_v(np.asarray(antiquark, dtype=float), mass, antiquark_spin)
    total = sum(np.einsum("...a,...ab,...b->...", bar[i], quark_gluon_vertex(current[i, n - 1]), v) for i in range(n))
    return _scalar(total)


def gg_ttbar_averaged(tau1: float, tau2: float, rho: float, g: float = 1.0) -> float:
    """Spin- and colour-averaged |M|^2 of g g -> Q Qbar, tau_i = 2 p_i.p_3 / s,
    rho = 4 m^2 / s."""
    return g ** 4 * (1 / (6 * tau1 * tau2) - 3 / 8) * (tau1 ** 2 + tau2 ** 2 + rho - rho ** 2 / (4 * tau1 * tau2))


def gg_qqbar_averaged(s: float, t: float, u: float, g: float = 1.0) -> float:
    """Spin- and colour-averaged |M|^2 of massless g g -> q qbar."""
    return g ** 4 * ((t ** 2 + u ** 2) / (6 * t * u) - 3 * (t ** 2 + u ** 2) / (8 * s ** 2))


def gg_ttbar_point(energy: float, mass: float, cos_theta: float, phi: float):
    """g g -> t tbar in the centre of mass, all outgoing: the beams (negative
    energy) along z, the top at (theta, phi), the antitop opposite."""
    half = energy / 2
    p = math.sqrt(half * half - mass * mass)
    sin_theta = math.sqrt(1 - cos_theta * cos_theta)
    top = np.array([half, p * sin_theta * math.cos(phi), p * sin_theta * math.sin(phi), p * cos_theta])
    antitop = np.array([half, -top[1], -top[2], -top[3]])
    return [np.array([-half, 0.0, 0.0, -half]), np.array([-half, 0.0, 0.0, half]), top, antitop]


def gg_ttbar_gluons_point(rng, mass: float, extra: int) -> List[np.ndarray]:
    """g g -> t tbar + `extra` gluons, all outgoing in the slot order g g t
    tbar g...: a flat massless final state rescaled so that the top pair
    takes its mass, then balanced exactly (the antitop takes minus the other
    three-momenta, every energy is on shell, the beams share the total)."""
    energy = 2 * mass + 300.0 + 200.0 * rng.random()
    final = rambo(energy, 2 + extra, rng)
    space = [v[1:].copy() for v in final]
    space[1] = -(space[0] + sum(space[2:], np.zeros(3)))
    masses = [mass, mass] + [0.0] * extra
    final = [np.concatenate([[math.sqrt(float(q @ q) + m * m)], q]) for q, m in zip(space, masses)]
    half = sum(v[0] for v in final) / 2
    return [np.array([-half, 0.0, 0.0, -half]), np.array([-half, 0.0, 0.0, half])] + final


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


def physical_points(rng, energy: float, final_count: int, count: int) -> np.ndarray:
    """`count` balanced points as the runtime reads them: the beams incoming
    (positive energy), then the final state."""
    out = []
    for _ in range(count):
        k = balanced_point(energy, final_count, rng)
        out.append([-k[0], -k[1]] + k[2:])
    return np.array(out)


def gg_ttbar_points(mass: float, count: int, seed: int):
    """Random g g -> t tbar points above threshold, |cos theta| <= 0.98: the
    all-outgoing slots, the same as the runtime reads them (beams incoming)
    and the centre-of-mass energies."""
    rng = np.random.default_rng(seed)
    energy = 2 * mass * (1.0 + 3.0 * rng.random(count)) + 1.0
    cos_theta = rng.uniform(-0.98, 0.98, count)
    phi = rng.uniform(0, 2 * math.pi, count)
    outgoing = np.array([gg_ttbar_point(e, mass, ct, f) for e, ct, f in zip(energy, cos_theta, phi)])
    physical = outgoing.copy()
    physical[:, :2] *= -1
    return outgoing, physical, energy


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
