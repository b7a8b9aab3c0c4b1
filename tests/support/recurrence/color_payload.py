"""Colour-contraction payloads ("QELRCLR3", codec version 3): the one writer
of every test that needs one.

Written from the byte layout alone (it shares nothing with the engine's
decoder): a 120-byte header, then the entries (36 bytes each), the exact
colour factors (four little-endian i128 each), the ordered-group,
destination, group-sector and group-component maps (u32 per group), the
sector owner map (u32 per sector) and the coset indices (u32 each).

:class:`Payload` holds every header field and section; the counts that the
header derives from the sections can be overridden to corrupt a payload. The
builders turn exact colour matrices (:class:`fractions.Fraction` entries)
into payloads of every storage and factorisation, each with the dense matrix
over Direct-Arena destinations that it stands for:

    sum_ij conj(A_i) M_ij A_j   over destination amplitudes A.

Colour matrices of physical processes (colour-ordered gluon amplitudes in the
trace basis) come from :mod:`color_reference`.
"""

from __future__ import annotations

import copy
import itertools
import math
import random
import struct
from dataclasses import dataclass, field
from fractions import Fraction
from typing import Callable, Optional

MAGIC = b"QELRCLR3"
NO_OWNER = 0xFFFFFFFF

STORAGE_EXPANDED = 1
STORAGE_REPEATED = 2
STORAGE_CONVOLUTION = 3

FACTORIZATION_NONE = 0
FACTORIZATION_KLEIN_FOUR = 1
FACTORIZATION_ELEMENTARY_ABELIAN = 2
FACTORIZATION_SYMMETRIC_GROUP = 3


@dataclass
class Entry:
    left: int
    right: int
    real_weight: float
    imag_weight: float = 0.0
    symmetry: float = 1.0
    exact_factor_id: int = 0


@dataclass
class ExactFactor:
    real_num: int
    real_den: int = 1
    imag_num: int = 0
    imag_den: int = 1

    @classmethod
    def of(cls, real: Fraction, imag: Fraction = Fraction(0)) -> "ExactFactor":
        return cls(real.numerator, real.denominator, imag.numerator, imag.denominator)


def _i128(value: int) -> bytes:
    return value.to_bytes(16, "little", signed=True)


@dataclass
class Payload:
    magic: bytes = MAGIC
    version: int = 3
    header_size: int = 120
    storage: int = STORAGE_EXPANDED
    color_accuracy: int = 2  # 1 next-to-leading, 2 full
    flags: int = 1  # bit 0: the matrix includes the colour factor
    group_count: int = 0
    sector_count: int = 0
    component_count: int = 1
    local_group_count: int = 0
    destination_count: int = 0
    factorization_kind: int = FACTORIZATION_NONE
    factorization_rank: int = 0
    entry_stride: int = 36
    exact_factor_stride: int = 64
    coset_count: int = 0
    # Derived from the sections unless set.
    entry_count: Optional[int] = None
    exact_factor_count: Optional[int] = None
    coset_index_count: Optional[int] = None
    logical_entry_count: Optional[int] = None
    owner_map_count: Optional[int] = None
    payload_byte_count: Optional[int] = None

    entries: list = field(default_factory=list)
    exact_factors: list = field(default_factory=list)
    ordered_groups: list = field(default_factory=list)
    destinations: list = field(default_factory=list)
    group_sectors: list = field(default_factory=list)
    group_components: list = field(default_factory=list)
    sector_owners: list = field(default_factory=list)
    coset_indices: list = field(default_factory=list)
    trailing: bytes = b""

    def copy(self) -> "Payload":
        return copy.deepcopy(self)

    def body_size(self) -> int:
        return (36 * len(self.entries) + 64 * len(self.exact_factors) + 16 * len(self.ordered_groups)
                + 4 * len(self.sector_owners) + 4 * len(self.coset_indices))

    def encode(self) -> bytes:
        e = len(self.entries)
        logical = e if self.storage == STORAGE_EXPANDED else e * self.component_count
        out = [self.magic]
        out.append(struct.pack("<14I", self.version, self.header_size, self.storage, self.color_accuracy, self.flags,
                               self.group_count, self.sector_count, self.component_count, self.local_group_count,
                               self.destination_count, self.factorization_kind, self.factorization_rank,
                               self.entry_stride, self.exact_factor_stride))
        out.append(struct.pack(
            "<7Q",
            _pick(self.entry_count, e),
            _pick(self.exact_factor_count, len(self.exact_factors)),
            self.coset_count,
            _pick(self.coset_index_count, len(self.coset_indices)),
            _pick(self.logical_entry_count, logical),
            _pick(self.owner_map_count, len(self.sector_owners)),
            _pick(self.payload_byte_count, self.body_size()),
        ))
        for entry in self.entries:
            out.append(struct.pack("<IIdddI", entry.left, entry.right, entry.real_weight, entry.imag_weight,
                                   entry.symmetry, entry.exact_factor_id))
        for f in self.exact_factors:
            out.append(_i128(f.real_num) + _i128(f.real_den) + _i128(f.imag_num) + _i128(f.imag_den))
        for values in (self.ordered_groups, self.destinations, self.group_sectors, self.group_components,
                       self.sector_owners, self.coset_indices):
            out.append(struct.pack(f"<{len(values)}I", *values))
        out.append(self.trailing)
        return b"".join(out)

    def add_entry(self, left: int, right: int, element: Fraction, symmetry: float) -> None:
        """An entry whose matrix element is `element`: folded weight `element`
        on the diagonal and twice it off the diagonal, with a new exact factor
        equal to the folded weight."""
        folded = element if left == right else 2 * element
        self.entries.append(Entry(left, right, float(folded) / symmetry, 0.0, symmetry, len(self.exact_factors)))
        self.exact_factors.append(ExactFactor.of(folded))

    def set_exact(self, entry: Entry, real: Fraction, imag: Fraction = Fraction(0)) -> None:
        self.exact_factors[entry.exact_factor_id] = ExactFactor.of(real, imag)


def _pick(override: Optional[int], derived: int) -> int:
    return derived if override is None else override


# ---- Permutations of S_n (one-line form, lexicographic ranks) --------------

def all_permutations_lex(n: int) -> list:
    return list(itertools.permutations(range(n)))


def lex_rank(g) -> int:
    n = len(g)
    rank = 0
    for p in range(n):
        smaller = sum(1 for q in range(p + 1, n) if g[q] < g[p])
        rank += smaller * math.factorial(n - 1 - p)
    return rank


def compose(g, h) -> tuple:  # (g o h)(x) = g(h(x))
    return tuple(g[h[x]] for x in range(len(g)))


def inverse(g) -> tuple:
    out = [0] * len(g)
    for x, y in enumerate(g):
        out[y] = x
    return tuple(out)


def cycle_count(g) -> int:
    seen = [False] * len(g)
    cycles = 0
    for start in range(len(g)):
        if seen[start]:
            continue
        cycles += 1
        x = start
        while not seen[x]:
            seen[x] = True
            x = g[x]
    return cycles


# ---- Exact matrices and cases -----------------------------------------------

class ExactMatrix:
    """A dense symmetric matrix of Fractions."""

    def __init__(self, size: int):
        self.size = size
        self.values = [[Fraction(0)] * size for _ in range(size)]

    def at(self, i: int, j: int) -> Fraction:
        return self.values[i][j]

    def set(self, i: int, j: int, v: Fraction) -> None:
        self.values[i][j] = Fraction(v)

    def set_symmetric(self, i: int, j: int, v: Fraction) -> None:
        self.values[i][j] = self.values[j][i] = Fraction(v)

    @classmethod
    def of(cls, rows) -> "ExactMatrix":
        m = cls(len(rows))
        for i, row in enumerate(rows):
            for j, v in enumerate(row):
                m.set(i, j, Fraction(v))
        return m


def kronecker(a: ExactMatrix, b: ExactMatrix) -> ExactMatrix:
    out = ExactMatrix(a.size * b.size)
    for i in range(a.size):
        for j in range(a.size):
            for k in range(b.size):
                for l in range(b.size):
                    out.set(i * b.size + k, j * b.size + l, a.at(i, j) * b.at(k, l))
    return out


@dataclass
class Case:
    """A payload and the dense matrix over Direct-Arena destinations that it
    stands for (row-major, destination_count squared values)."""
    payload: Payload
    destination_count: int
    destination_matrix: list
    # The local matrix and, per component and local group, its destination.
    local_matrix: Optional[ExactMatrix] = None
    destination_of: Optional[list] = None  # [local * components + component]


@dataclass
class GroupLayout:
    group_of: list  # [local * components + component] -> group
    destination_of_group: list


def lay_out_groups(p: Payload, locals_: int, components: int, rng: random.Random,
                   spare_destinations: int = 3) -> GroupLayout:
    """Each local group its own physical sector (plus one sector without an
    owner), `components` groups per local group, shuffled group IDs and
    shuffled injective destinations (with spare ones no group names)."""
    groups = locals_ * components
    group_of = list(range(groups))
    rng.shuffle(group_of)
    p.group_count = groups
    p.component_count = components
    p.sector_count = locals_ + 1
    p.destination_count = groups + spare_destinations
    destinations = list(range(p.destination_count))
    rng.shuffle(destinations)
    destination_of_group = destinations[:groups]
    p.ordered_groups = list(group_of)
    p.destinations = list(destination_of_group)
    p.group_sectors = [0] * groups
    p.group_components = [0] * groups
    for i in range(locals_):
        for c in range(components):
            p.group_sectors[group_of[i * components + c]] = i
            p.group_components[group_of[i * components + c]] = c
    p.sector_owners = list(range(locals_ + 1))
    p.sector_owners[locals_] = NO_OWNER
    return GroupLayout(group_of, destination_of_group)


def _destination_matrix(local: ExactMatrix, layout: GroupLayout, components: int, destination_count: int):
    out = [0.0] * (destination_count * destination_count)
    for c in range(components):
        for i in range(local.size):
            for j in range(local.size):
                di = layout.destination_of_group[layout.group_of[i * components + c]]
                dj = layout.destination_of_group[layout.group_of[j * components + c]]
                out[di * destination_count + dj] = float(local.at(i, j))
    return out


def _finish(p: Payload, local: ExactMatrix, layout: GroupLayout, components: int) -> Case:
    destination_of = [layout.destination_of_group[layout.group_of[k]] for k in range(local.size * components)]
    return Case(p, p.destination_count, _destination_matrix(local, layout, components, p.destination_count), local,
                destination_of)


def expanded_case(m: ExactMatrix, rng: random.Random, spare_destinations: int = 3) -> Case:
    """Expanded storage: one component, entries address groups directly."""
    p = Payload(storage=STORAGE_EXPANDED)
    layout = lay_out_groups(p, m.size, 1, rng, spare_destinations)
    for i in range(m.size):
        for j in range(m.size):
            gi, gj = layout.group_of[i], layout.group_of[j]
            if gi > gj or m.at(i, j) == 0:
                continue
            p.add_entry(gi, gj, m.at(i, j), 1.0 if gi == gj else 2.0)
    return _finish(p, m, layout, 1)


def _add_local_entries(p: Payload, m: ExactMatrix) -> None:
    for i in range(m.size):
        for j in range(i, m.size):
            p.add_entry(i, j, m.at(i, j), 1.0 if i == j else 2.0)


def repeated_case(m: ExactMatrix, components: int, rng: random.Random, spare_destinations: int = 3) -> Case:
    """Repeated storage: the local matrix applied to every component."""
    p = Payload(storage=STORAGE_REPEATED, local_group_count=m.size)
    layout = lay_out_groups(p, m.size, components, rng, spare_destinations)
    _add_local_entries(p, m)
    return _finish(p, m, layout, components)


def walsh_case(rank: int, cosets: int, components: int, values: Callable, rng: random.Random,
               coset_indices: Optional[list] = None, spare_destinations: int = 3) -> Case:
    """A Walsh-factorisable matrix over `cosets` cosets of order 2^rank: the
    block of cosets (a, b) is v_ab[k XOR l] with v_ab[m] = values(a, b, m);
    the cosets are a shuffled partition of the local groups unless given."""
    order = 1 << rank
    locals_ = order * cosets
    if coset_indices is None:
        coset_indices = list(range(locals_))
        rng.shuffle(coset_indices)
    m = ExactMatrix(locals_)
    for a in range(cosets):
        for b in range(a, cosets):
            for k in range(order):
                for l in range(order):
                    m.set_symmetric(coset_indices[a * order + k], coset_indices[b * order + l], values(a, b, k ^ l))
    case = repeated_case(m, components, rng, spare_destinations)
    case.payload.factorization_kind = FACTORIZATION_KLEIN_FOUR if rank == 2 else FACTORIZATION_ELEMENTARY_ABELIAN
    case.payload.factorization_rank = rank
    case.payload.coset_count = cosets
    case.payload.coset_indices = list(coset_indices)
    return case


def _relative_ranks(group: list) -> list:
    """ranks[g][h] = lex_rank(g^-1 h) over the lexicographically ordered
    `group`. The ranks are looked up by position in the enumeration, which
    is checked against lex_rank once per element: S_6's 518,400 pairs would
    otherwise take most of the fixture writer's time in lex_rank alone."""
    position = {g: rank for rank, g in enumerate(group)}
    if any(lex_rank(g) != rank for g, rank in position.items()):
        raise AssertionError("the permutations are not in lexicographic order")
    ranks = []
    for g in group:
        at = inverse(g).__getitem__  # compose(g^-1, h) is h's entries mapped through g^-1
        ranks.append([position[tuple(map(at, h))] for h in group])
    return ranks


def convolution_case(degree: int, channels: int, residual: int, components: int, kernel: Callable,
                     residual_value: Callable, rng: random.Random, spare_destinations: int = 3) -> Case:
    """Convolution kernels over `channels` channels of S_degree plus `residual`
    suffix groups: M(aN + rank(g), bN + rank(h)) = kernel(a, b, rank(g^-1 h))
    for a <= b, and residual_value(i, j) for pairs touching the suffix."""
    group = all_permutations_lex(degree)
    order = len(group)
    channel_groups = channels * order
    locals_ = channel_groups + residual
    p = Payload(storage=STORAGE_CONVOLUTION, factorization_kind=FACTORIZATION_SYMMETRIC_GROUP,
                factorization_rank=degree, coset_count=channels, local_group_count=locals_)
    layout = lay_out_groups(p, locals_, components, rng, spare_destinations)
    m = ExactMatrix(locals_)
    relative = _relative_ranks(group)
    for a in range(channels):
        for b in range(a, channels):
            kernel_row = [Fraction(kernel(a, b, q)) for q in range(order)]
            for q in range(order):
                f = kernel_row[q]
                p.entries.append(Entry(a * order, b * order + q, float(f), 0.0, 1.0 if a == b else 2.0,
                                       len(p.exact_factors)))
                p.exact_factors.append(ExactFactor.of(f if a == b else 2 * f))
            values = m.values
            for g in range(order):
                i, ranks = a * order + g, relative[g]
                for h in range(order):
                    values[i][b * order + h] = values[b * order + h][i] = kernel_row[ranks[h]]
    for i in range(locals_):
        for j in range(max(i, channel_groups), locals_):
            r = Fraction(residual_value(i, j))
            p.add_entry(i, j, r, 1.0 if i == j else 2.0)
            m.set_symmetric(i, j, r)
    p.coset_indices = list(range(channel_groups))
    return _finish(p, m, layout, components)


def symmetric_group_payload(kernel, destinations: list, sectors: list, degree: int, components: int = 1) -> Payload:
    """One channel of S_degree in convolution-kernel storage, full colour, no
    residual rows (with more than one component the caller lays out the
    groups): local group k is the permutation of
    lexicographic rank k, its kernel row (0, q) carries kernel[q] (exact
    factor included), group k binds Direct-Arena destination
    `destinations[k]` and physical sector `sectors[k]`, each sector its own
    owner (sectors no group names have none)."""
    order = math.factorial(degree)
    if not len(kernel) == len(destinations) == len(sectors) == order:
        raise ValueError("a symmetric-group payload needs one kernel value, destination and sector per ordering")
    sector_count = max(sectors) + 1
    p = Payload(storage=STORAGE_CONVOLUTION, factorization_kind=FACTORIZATION_SYMMETRIC_GROUP,
                factorization_rank=degree, coset_count=1, local_group_count=order, group_count=order,
                sector_count=sector_count, destination_count=max(destinations) + 1, component_count=components)
    for q, k in enumerate(kernel):
        p.entries.append(Entry(0, q, float(Fraction(k)), 0.0, 1.0, q))
        p.exact_factors.append(ExactFactor.of(Fraction(k)))
    p.ordered_groups = list(range(order))
    p.destinations = list(destinations)
    p.group_sectors = list(sectors)
    p.group_components = [0] * order
    p.sector_owners = [s if s in sectors else NO_OWNER for s in range(sector_count)]
    p.coset_indices = list(range(order))
    return p


# ---- Textbook matrices -------------------------------------------------------

def qqbar_gg_matrix() -> ExactMatrix:
    """q qbar -> g g in SU(3), the two colour orderings: 16/3 and -2/3."""
    return ExactMatrix.of([[Fraction(16, 3), Fraction(-2, 3)], [Fraction(-2, 3), Fraction(16, 3)]])


def fundamental_lines_matrix(n: int, colors: int) -> ExactMatrix:
    """n fundamental lines: M(sigma, tau) = N^cycles(sigma^-1 tau), by lex rank."""
    group = all_permutations_lex(n)
    m = ExactMatrix(len(group))
    for s, gs in enumerate(group):
        for t, gt in enumerate(group):
            m.set(s, t, Fraction(colors) ** cycle_count(compose(inverse(gs), gt)))
    return m


def cycle_powers(degree: int, colors: int) -> list:
    """N^cycles(g) for every g of S_degree, by lex rank."""
    return [Fraction(colors) ** cycle_count(g) for g in all_permutations_lex(degree)]


def kronecker_row(factors, m: int) -> Fraction:
    """v[m] of a Kronecker product of Z2-circulant 2x2 matrices given by their
    row 0 (first factor the most significant bit of m)."""
    out = Fraction(1)
    count = len(factors)
    for f, (diagonal, off) in enumerate(factors):
        out *= off if (m >> (count - 1 - f)) & 1 else diagonal
    return out
