"""Writes the colour-contraction payloads of the C++ tests as files, so that
those tests (and their sanitizer runs) need no interpreter:

    OUTPUT_DIR/index.json         one record per payload (see `_record`)
    OUTPUT_DIR/<name>.bin         the payload bytes
    OUTPUT_DIR/<name>.matrix.bin  for cases with a colour matrix: the dense
                                  matrix over destinations, row-major f64

Every payload comes from :mod:`color_payload`; the corruptions carry the
decoder's message they must produce, the coset trials the verdict of the
naive O(K^2 n^2) definition of a Walsh factorisation.

    python -m tests.support.recurrence.color_fixtures OUTPUT_DIR
"""

from __future__ import annotations

import json
import math
import random
import re
import struct
import sys
from fractions import Fraction
from pathlib import Path

from . import color_payload as cp
from . import color_reference

QQGG_ROW = (Fraction(16, 3), Fraction(-2, 3))
OCTET_ROW = (Fraction(8, 3), Fraction(1, 3))

# The bucket count of a libstdc++ std::unordered_set<std::uint64_t> after
# reserve(100000); the C++ test checks that its library agrees.
COLLIDING_BUCKETS = 107897
COLLIDING_COUNT = 100000


class Writer:
    def __init__(self, out: Path):
        self.out = out
        self.records = []
        self.names = set()

    def add(self, group: str, label: str, payload: cp.Payload, case: cp.Case = None, **extra):
        name = re.sub(r"[^a-z0-9]+", "-", f"{group} {label}".lower()).strip("-")
        assert name not in self.names, name
        self.names.add(name)
        (self.out / f"{name}.bin").write_bytes(payload.encode())
        record = {"group": group, "label": label, "file": f"{name}.bin"}
        if case is not None:
            (self.out / f"{name}.matrix.bin").write_bytes(struct.pack(f"<{len(case.destination_matrix)}d",
                                                                      *case.destination_matrix))
            record["matrix"] = f"{name}.matrix.bin"
            record["destination_count"] = case.destination_count
        if payload.group_count <= 64:
            record.update(
                ordered_groups=payload.ordered_groups,
                destinations=payload.destinations,
                coset_indices=payload.coset_indices,
                exact_factor_ids=[e.exact_factor_id for e in payload.entries],
            )
        if case is not None and case.destination_of is not None and len(case.destination_of) <= 4096:
            record["destination_of"] = case.destination_of
            record["component_count"] = payload.component_count
        record.update(entry_count=len(payload.entries), storage=payload.storage,
                      factorization_kind=payload.factorization_kind, group_count=payload.group_count,
                      destination_count=payload.destination_count)
        record.update(extra)
        self.records.append(record)

    def finish(self):
        (self.out / "index.json").write_text(json.dumps({"fixtures": self.records}, indent=0))


def textbook_cases():
    rng = random.Random(77)
    qqgg = cp.qqbar_gg_matrix()
    cases = [
        ("qqbar gg expanded", cp.expanded_case(qqgg, rng)),
        ("qqbar gg repeated over two helicities", cp.repeated_case(qqgg, 2, rng)),
        ("two qqbar gg systems expanded", cp.expanded_case(cp.kronecker(qqgg, qqgg), rng)),
        ("three fundamental lines expanded", cp.expanded_case(cp.fundamental_lines_matrix(3, 3), rng)),
        ("four fundamental lines repeated", cp.repeated_case(cp.fundamental_lines_matrix(4, 3), 3, rng)),
        ("Klein-four two qqbar gg systems",
         cp.walsh_case(2, 1, 2, lambda a, b, m: cp.kronecker_row([QQGG_ROW, QQGG_ROW], m), rng)),
        ("Klein-four two cosets",
         cp.walsh_case(2, 2, 3, lambda a, b, m: (cp.kronecker_row([QQGG_ROW, OCTET_ROW], m) * (a + 1) if a == b
                                                 else Fraction(m - 1, 7)), rng)),
        ("elementary-Abelian rank three",
         cp.walsh_case(3, 2, 2, lambda a, b, m: (cp.kronecker_row([QQGG_ROW, OCTET_ROW, QQGG_ROW], m) if a == b
                                                 else (Fraction(0) if m == 5 else Fraction(m + 1, 9))), rng)),
    ]
    for n in range(3, 7):
        powers = cp.cycle_powers(n, 3)
        cases.append((f"symmetric group, {n} fundamental lines",
                      cp.convolution_case(n, 1, 0, 1, lambda a, b, q, p=powers: p[q], lambda i, j: 0, rng)))
    # Two channels (an arbitrary, non-symmetric kernel between them is fine)
    # and a residual suffix of three groups, over two components.
    powers4 = cp.cycle_powers(4, 3)
    cases.append(("symmetric group, two channels and a residual suffix",
                  cp.convolution_case(4, 2, 3, 2,
                                      lambda a, b, q: powers4[q] * Fraction(a + 1, 2) if a == b else Fraction(q % 5 - 2, 3),
                                      lambda i, j: Fraction((i * 7 + j * 3) % 11 - 5, 4), rng)))
    powers5 = cp.cycle_powers(5, 3)
    cases.append(("symmetric group, five lines with one residual group",
                  cp.convolution_case(5, 1, 1, 1, lambda a, b, q: powers5[q] * Fraction(1, 9),
                                      lambda i, j: (i + j) % 4 - 1, rng)))
    return cases


def sample_cases():
    """Single payloads that particular tests take apart."""
    out = []
    rng = random.Random(2)
    m = cp.ExactMatrix.of([[1, 3], [3, 0]])
    repeated = cp.repeated_case(m, 3, rng)
    del repeated.payload.entries[2]  # keep (0,0) and (0,1)
    out.append(("repeated without its last entry", repeated))
    out.append(("expanded two by two", cp.expanded_case(m, rng)))
    powers3 = cp.cycle_powers(3, 3)
    out.append(("three lines", cp.convolution_case(3, 1, 0, 1, lambda a, b, q: powers3[q], lambda i, j: 0, rng)))
    out.append(("three lines over two channels",
                cp.convolution_case(3, 2, 0, 1, lambda a, b, q: powers3[q], lambda i, j: 0, rng)))
    powers4 = cp.cycle_powers(4, 3)
    out.append(("four lines", cp.convolution_case(4, 1, 0, 1, lambda a, b, q: powers4[q], lambda i, j: 0, rng)))
    out.append(("two channels of S_4 and a residual suffix",
                cp.convolution_case(4, 2, 3, 1,
                                    lambda a, b, q: powers4[q] * Fraction(a + 1, 2) if a == b else Fraction(q % 5 - 2, 3),
                                    lambda i, j: Fraction((i * 7 + j * 3) % 11 - 5, 4), rng)))
    for rank in (2, 3):
        out.append((f"constant Walsh blocks of rank {rank}",
                    cp.walsh_case(rank, 2, 2, lambda a, b, m: Fraction(3, 4), rng)))
    out.append(("small Klein-four",
                cp.walsh_case(2, 2, 2, lambda a, b, m: Fraction((a + 2 * b + m) % 3 + 1), rng)))
    return out


def bases():
    rng = random.Random(23)
    qqgg = cp.qqbar_gg_matrix()
    value = lambda a, b, m: Fraction((a + 2 * b + m) % 3 + 1)  # noqa: E731
    powers = cp.cycle_powers(3, 3)
    return {
        "expanded": cp.expanded_case(qqgg, rng).payload,
        "repeated": cp.repeated_case(qqgg, 2, rng).payload,
        "repeated_single_component": cp.repeated_case(qqgg, 1, rng).payload,
        "klein": cp.walsh_case(2, 2, 2, value, rng).payload,
        "abelian": cp.walsh_case(3, 1, 2, value, rng).payload,
        "convolution": cp.convolution_case(3, 1, 0, 1, lambda a, b, q: powers[q], lambda i, j: 0, rng).payload,
        "convolution_residual": cp.convolution_case(3, 1, 2, 1, lambda a, b, q: powers[q],
                                                    lambda i, j: (i + j) % 3 + 1, rng).payload,
    }


def _off_diagonal(p: cp.Payload) -> int:
    return next((k for k, e in enumerate(p.entries) if e.left != e.right), 0)


def _swap(values, i, j):
    values[i], values[j] = values[j], values[i]


def corruptions(b):
    """(label, base, mutation, message) rows reaching every decoder message."""
    I128_MIN = -(1 << 127)

    def below_diagonal(p):
        k = _off_diagonal(p)
        e = p.entries[k]
        e.left, e.right = e.right, e.left
        return f"entry {k} is not canonical upper triangular"

    def empty(p):
        fresh = cp.Payload(sector_count=0)
        p.__dict__.update(fresh.__dict__)

    def walsh_complex(p):
        e = p.entries[0]
        e.imag_weight = 0.25
        p.set_exact(e, Fraction(int(e.real_weight * e.symmetry)), Fraction(int(e.symmetry), 4))

    def walsh_structure(p):
        e = p.entries[0]
        e.real_weight += 1.0
        p.set_exact(e, Fraction(int(e.real_weight * e.symmetry)))

    def kernel_symmetry(p):
        e = p.entries[0]
        e.symmetry = 2.0
        p.set_exact(e, Fraction(int(2 * e.real_weight)))

    def complex_kernel(p):
        e = p.entries[0]
        e.imag_weight = 0.5
        p.set_exact(e, Fraction(int(e.real_weight)), Fraction(1, 2))

    def complex_residual(p):
        e = p.entries[6]
        e.imag_weight = 0.5
        p.set_exact(e, Fraction(int(e.real_weight * e.symmetry)), Fraction(int(e.symmetry), 2))

    def residual_symmetry(p):
        e = p.entries[6]  # (0, 6), off the diagonal
        e.real_weight *= 2
        e.symmetry = 1.0

    def not_inverse_symmetric(p):
        # Ranks 3 and 4 ([1,2,0] and [2,0,1]) are each other's inverse.
        e = p.entries[3]
        e.real_weight += 1
        p.set_exact(e, Fraction(int(e.real_weight)))

    def across_components(p):
        p.component_count = 2
        p.group_components[p.entries[_off_diagonal(p)].right] = 1

    def set_attr(**values):
        return lambda p: p.__dict__.update(values)

    def convolution_without(p):
        p.factorization_kind = p.factorization_rank = p.coset_count = 0
        p.coset_indices = []

    def channels_beyond(p):
        p.coset_count = 2
        p.coset_indices = list(range(12))

    def short_cosets(p):
        p.coset_count = 1
        p.coset_indices = p.coset_indices[:4]

    rows = [
        ("bad magic", "expanded", set_attr(magic=b"QELRCLR2"), "invalid payload magic"),
        ("version", "expanded", set_attr(version=2), "unsupported payload version"),
        ("header size", "expanded", set_attr(header_size=119), "header size does not match codec v3"),
        ("storage", "expanded", set_attr(storage=4), "unknown color-contraction storage discriminant 4"),
        ("colour accuracy lc", "expanded", set_attr(color_accuracy=0), "unknown color-accuracy discriminant 0"),
        ("flags", "expanded", set_attr(flags=2), "payload declares unknown flags"),
        ("entry stride", "expanded", set_attr(entry_stride=35), "entry stride does not match codec v3"),
        ("exact stride", "expanded", set_attr(exact_factor_stride=63), "exact factor stride does not match codec v3"),
        ("zero groups with consistent sizes", "expanded", empty,
         "group, sector, component, and destination counts must be positive"),
        ("zero destinations", "expanded", set_attr(destination_count=0),
         "group, sector, component, and destination counts must be positive"),
        ("owner map count", "expanded", lambda p: setattr(p, "owner_map_count", len(p.sector_owners) + 1),
         "physical sector owner map count does not match sector_count"),
        ("section sizes overflow", "expanded", set_attr(entry_count=1 << 60), "payload byte count overflows usize"),
        ("one trailing byte", "expanded", set_attr(trailing=b"\x00"),
         "declared payload size does not match its fixed-width sections"),
        ("declared body size", "expanded", lambda p: setattr(p, "payload_byte_count", p.body_size() + 4),
         "declared payload size does not match its fixed-width sections"),
        ("entry group bound", "expanded", lambda p: setattr(p.entries[0], "right", p.group_count),
         "entry 0 references an out-of-bounds group"),
        ("entry below the diagonal", "expanded", below_diagonal, None),
        ("duplicate pair", "expanded", lambda p: p.entries.__setitem__(1, p.entries[0]),
         "entry 1 duplicates a canonical group pair"),
        ("non-finite weight", "expanded", lambda p: setattr(p.entries[0], "imag_weight", math.nan),
         "entry 0 contains a non-finite f64"),
        ("folding overflow", "expanded", lambda p: p.entries[0].__dict__.update(real_weight=1e308, symmetry=2.0),
         "entry 0 overflows after symmetry folding"),
        ("exact denominator", "expanded", lambda p: setattr(p.exact_factors[1], "real_den", 0),
         "exact color factor 1 real part: exact rational denominator must be positive"),
        ("exact numerator", "expanded", lambda p: setattr(p.exact_factors[0], "imag_num", I128_MIN),
         "exact color factor 0 imaginary part: exact rational numerator exceeds the symmetric dependency-free i128 domain"),
        ("exact factor id", "expanded", lambda p: setattr(p.entries[2], "exact_factor_id", len(p.exact_factors)),
         "entry references an out-of-bounds exact color factor"),
        ("real part disagrees", "expanded",
         lambda p: p.set_exact(p.entries[0], Fraction(16, 3) * Fraction(101, 100)),
         "entry 0 real f64 coefficient disagrees with its exact color factor"),
        ("imaginary part disagrees", "expanded", lambda p: setattr(p.entries[0], "imag_weight", 0.5),
         "entry 0 imaginary f64 coefficient disagrees with its exact color factor"),
        ("ordered map bound", "expanded", lambda p: p.ordered_groups.__setitem__(0, p.group_count),
         "ordered group map contains an out-of-bounds ID"),
        ("ordered map duplicate", "expanded", lambda p: p.ordered_groups.__setitem__(1, p.ordered_groups[0]),
         "ordered group map contains a duplicate ID"),
        ("destination bound", "expanded", lambda p: p.destinations.__setitem__(0, p.destination_count),
         "destination map references an out-of-bounds Direct-Arena destination"),
        ("destination duplicate", "expanded", lambda p: p.destinations.__setitem__(1, p.destinations[0]),
         "destination map contains a duplicate Direct-Arena destination"),
        ("identity bound", "expanded", lambda p: p.group_sectors.__setitem__(0, p.sector_count),
         "group 0 identity references an out-of-bounds sector or component"),
        ("identity repeat", "expanded", lambda p: p.group_sectors.__setitem__(1, p.group_sectors[0]),
         "group identity maps repeat a sector/component pair"),
        ("owner after its sector", "expanded", lambda p: p.sector_owners.__setitem__(0, 1),
         "physical sector 0 has an invalid canonical owner"),
        ("owner not canonical", "expanded",
         lambda p: (p.sector_owners.__setitem__(2, 1), p.sector_owners.__setitem__(1, 0)),
         "physical sector 2 has an invalid canonical owner"),
        ("unused active sector", "expanded", lambda p: p.sector_owners.__setitem__(-1, len(p.sector_owners) - 1),
         "active recurrence sectors are not exactly the authenticated owner sectors"),
        ("convolution counts", "convolution", lambda p: setattr(p, "local_group_count", p.local_group_count + 1),
         "convolution-kernel local, component, and group counts are inconsistent"),
        ("repeated with one component", "repeated_single_component", lambda p: None,
         "repeated storage requires at least two components"),
        ("repeated counts", "repeated", lambda p: setattr(p, "local_group_count", p.local_group_count + 1),
         "repeated local, sector, component, and group counts are inconsistent"),
        ("expanded with local groups", "expanded", set_attr(local_group_count=1),
         "expanded storage is mixed with repeated/factorized fields"),
        ("expanded with a factorization", "expanded", set_attr(factorization_kind=1),
         "expanded storage is mixed with repeated/factorized fields"),
        ("expanded entry across components", "expanded", across_components,
         "expanded entry couples groups from different components"),
        ("repeated identities", "repeated", lambda p: _swap(p.ordered_groups, 0, 1),
         "repeated group identities are not local-color-major/component-minor"),
        ("logical entries", "repeated", lambda p: setattr(p, "logical_entry_count", len(p.entries)),
         "declared logical entry count is inconsistent with storage"),
        ("unknown factorization", "repeated", set_attr(factorization_kind=4), "unknown factorization discriminant 4"),
        ("none with a rank", "repeated", set_attr(factorization_rank=1),
         "factorization-none carries rank or coset metadata"),
        ("convolution without factorization", "convolution", convolution_without,
         "convolution-kernel storage requires symmetric-group Fourier metadata"),
        ("Walsh over convolution kernels", "convolution", set_attr(factorization_kind=1),
         "Walsh factorization requires repeated color storage"),
        ("Klein-four rank", "klein", set_attr(factorization_rank=3), "Klein-four factorization must have rank two"),
        ("elementary-Abelian rank 32", "abelian", set_attr(factorization_rank=32),
         "elementary-Abelian factorization rank must be in [3, 31]"),
        ("elementary-Abelian rank 2", "abelian", set_attr(factorization_rank=2),
         "elementary-Abelian factorization rank must be in [3, 31]"),
        ("elementary-Abelian rank 31 passes the rank rule", "abelian", set_attr(factorization_rank=31),
         "factorization channel shape does not match its group order"),
        ("Fourier over repeated storage", "klein", set_attr(factorization_kind=3),
         "symmetric-group Fourier factorization requires convolution-kernel storage"),
        ("Fourier degree 11", "convolution", set_attr(factorization_rank=11),
         "symmetric-group Fourier degree must be in [2, 10]"),
        ("Fourier degree 10 passes the degree rule", "convolution", set_attr(factorization_rank=10),
         "factorization channel shape does not match its group order"),
        ("no cosets", "klein", set_attr(coset_count=0), "factorization channel shape does not match its group order"),
        ("coset shape", "klein", set_attr(coset_count=3), "factorization channel shape does not match its group order"),
        ("cosets short of the local groups", "klein", short_cosets, "Walsh cosets do not cover every local color group"),
        ("coset bound", "klein", lambda p: p.coset_indices.__setitem__(0, p.local_group_count),
         "factorization coset map contains an out-of-bounds ID"),
        ("coset duplicate", "klein", lambda p: p.coset_indices.__setitem__(1, p.coset_indices[0]),
         "factorization coset map contains a duplicate ID"),
        ("Walsh complex weight", "klein", walsh_complex, "factorized color contraction requires real weights"),
        ("Walsh structure", "klein", walsh_structure,
         "factorization cosets are inconsistent with the canonical color matrix"),
        ("channels beyond the local groups", "convolution", channels_beyond,
         "symmetric-group channels exceed the local group domain"),
        ("channel indices", "convolution", lambda p: _swap(p.coset_indices, 0, 1),
         "symmetric-group channels are not canonical channel-major/permutation-major indices"),
        ("missing kernel row", "convolution", lambda p: p.entries.pop(),
         "symmetric-group kernel rows do not cover every channel pair"),
        ("kernel rows out of order", "convolution", lambda p: _swap(p.entries, 1, 2),
         "symmetric-group kernel rows are not canonical (channel, channel, relative-permutation) records"),
        ("kernel symmetry factor", "convolution", kernel_symmetry,
         "symmetric-group kernel rows are not canonical (channel, channel, relative-permutation) records"),
        ("complex kernel", "convolution", complex_kernel, "symmetric-group color kernel contains a complex coefficient"),
        ("missing residual row", "convolution_residual", lambda p: p.entries.pop(),
         "symmetric-group residual rows do not cover every pair touching the residual suffix"),
        ("residual rows out of order", "convolution_residual", lambda p: _swap(p.entries, 6, 7),
         "symmetric-group residual rows are not the exhaustive canonical pair sequence"),
        ("complex residual", "convolution_residual", complex_residual,
         "symmetric-group residual row contains a complex coefficient"),
        ("residual symmetry factor", "convolution_residual", residual_symmetry,
         "symmetric-group residual row has a noncanonical symmetry factor"),
        ("diagonal kernel not inverse-symmetric", "convolution", not_inverse_symmetric,
         "symmetric-group diagonal kernel violates inverse Hermiticity"),
    ]
    for label, base, mutate, message in rows:
        p = b[base].copy()
        produced = mutate(p)
        yield label, p, message if message is not None else produced


def coset_trials():
    """Walsh payloads with a few perturbed matrix elements, and whether the
    XOR structure M(c_i[k], c_j[l]) == M(c_i[0], c_j[k XOR l]) holds."""
    rng = random.Random(11)
    for trial in range(300):
        rank = 2 + trial % 2
        order = 1 << rank
        cosets = 1 + trial % 3
        v = [rng.randrange(3) for _ in range(cosets * cosets * order)]
        case = cp.walsh_case(rank, cosets, 2, lambda a, b, m: Fraction(v[(a * cosets + b) * order + m]), rng)
        p = case.payload
        for _ in range(rng.randrange(3)):
            e = p.entries[rng.randrange(len(p.entries))]
            value = Fraction(rng.randrange(3))
            folded = value if e.left == e.right else 2 * value
            e.real_weight = float(folded) / e.symmetry
            p.exact_factors[e.exact_factor_id] = cp.ExactFactor.of(folded)
        locals_ = p.local_group_count
        m = [[0.0] * locals_ for _ in range(locals_)]
        for e in p.entries:
            element = e.real_weight * e.symmetry * (1.0 if e.left == e.right else 0.5)
            m[e.left][e.right] = m[e.right][e.left] = element
        c = p.coset_indices
        consistent = all(m[c[i * order + k]][c[j * order + l]] == m[c[i * order]][c[j * order + (k ^ l)]]
                         for i in range(cosets) for j in range(cosets) for k in range(order) for l in range(order))
        yield trial, p, consistent


def large_walsh_coset() -> cp.Payload:
    """One coset of 2^16 groups, v = delta_0 + 1/2 delta_3: the naive check
    would compare 2^32 matrix elements."""
    rng = random.Random(13)
    rank = 16
    order = 1 << rank
    p = cp.Payload(storage=cp.STORAGE_REPEATED, local_group_count=order)
    cp.lay_out_groups(p, order, 2, rng)
    p.factorization_kind = cp.FACTORIZATION_ELEMENTARY_ABELIAN
    p.factorization_rank = rank
    p.coset_count = 1
    p.coset_indices = list(range(order))
    for k in range(order):
        p.add_entry(k, k, Fraction(1), 1.0)
        if (k ^ 3) > k:
            p.add_entry(k, k ^ 3, Fraction(1, 2), 2.0)
    return p


def _colliding_low_word(high: int, at_least: int, buckets: int) -> int:
    low = (buckets - ((high << 32) % buckets)) % buckets
    if low < at_least:
        low += ((at_least - low + buckets - 1) // buckets) * buckets
    return low


def colliding_payloads():
    """IDs crafted so that every key (high << 32 | low) of a duplicate check
    falls into one bucket of a hash set reserved for them."""
    buckets = COLLIDING_BUCKETS
    rng = random.Random(31)
    pairs = cp.Payload()
    cp.lay_out_groups(pairs, 2 * buckets, 1, rng)
    pairs.exact_factors = [cp.ExactFactor(0, 1, 0, 1)]
    for left in range(COLLIDING_COUNT):
        right = _colliding_low_word(left, left, buckets)
        pairs.entries.append(cp.Entry(left, right, 0.0, 0.0, 1.0 if left == right else 2.0, 0))
    yield "entry pairs", pairs
    rng = random.Random(31)
    identities = cp.Payload()
    cp.lay_out_groups(identities, COLLIDING_COUNT, 1, rng)
    for g in range(COLLIDING_COUNT):
        identities.group_components[g] = _colliding_low_word(identities.group_sectors[g], 0, buckets)
    identities.component_count = max(identities.group_components) + 1
    yield "group sector/component pairs", identities


def tolerance_rows(base: cp.Payload):
    """A folded weight one ulp from its exact factor passes; two do not; a
    zero weight with the exact factor 0/5 passes."""
    third = 16.0 / 3.0
    for label, weight, accepted in (("exact", third, True), ("one ulp", math.nextafter(third, 10.0), True),
                                    ("two ulps", math.nextafter(math.nextafter(third, 10.0), 10.0), False)):
        p = base.copy()
        p.entries[0].real_weight = weight
        yield label, p, accepted
    zero = base.copy()
    zero.entries[0].real_weight = 0.0
    zero.exact_factors[zero.entries[0].exact_factor_id] = cp.ExactFactor(0, 5, 0, 1)
    yield "zero over five", zero, True


def gluon_cases():
    """Full-colour matrices of g g -> g g, g g g and g g g g in the trace basis
    (from Gell-Mann traces), in each storage its reducer reads, over two
    helicity components; their groups cover every destination, as a lane's
    payload does."""
    rng = random.Random(41)
    out = []
    for n in (4, 5, 6):
        exact = (color_reference.trace_basis_color_matrix_exact(n) if n < 6
                 else color_reference.trace_basis_color_matrix_exact_from_row(n))
        matrix = cp.ExactMatrix.of(exact)
        out.append((f"{n} gluons expanded", cp.expanded_case(matrix, rng, spare_destinations=0)))
        out.append((f"{n} gluons repeated", cp.repeated_case(matrix, 2, rng, spare_destinations=0)))
        kernel = color_reference.trace_basis_kernel(exact)
        out.append((f"{n} gluons symmetric group",
                    cp.convolution_case(n - 1, 1, 0, 2, lambda a, b, q, k=kernel: k[q], lambda i, j: 0, rng, spare_destinations=0)))
    # Walsh matrices: Kronecker products of the q qbar -> g g matrix (a
    # Z2-circulant 2 x 2 block), each beside the same local matrix in
    # repeated storage for the direct road.
    qqgg = color_reference.qqbar_gg_color_matrix()
    row = (qqgg[0][0], qqgg[0][1])
    for rank in (2, 3):
        walsh = cp.walsh_case(rank, 1, 2, lambda a, b, m, r=rank: cp.kronecker_row([row] * r, m), rng,
                              spare_destinations=0)
        out.append((f"{rank} q qbar g g systems Walsh", walsh))
        out.append((f"{rank} q qbar g g systems repeated", cp.repeated_case(walsh.local_matrix, 2, rng, spare_destinations=0)))
    return out


def main(argv) -> int:
    out = Path(argv[1])
    out.mkdir(parents=True, exist_ok=True)
    w = Writer(out)
    for label, case in textbook_cases():
        w.add("textbook", label, case.payload, case)
    for label, case in sample_cases():
        w.add("sample", label, case.payload, case)
    for label, case in gluon_cases():
        w.add("gluon", label, case.payload, case)
    b = bases()
    for name, payload in b.items():
        w.add("base", name, payload)
    for label, payload, message in corruptions(b):
        w.add("corrupt", label, payload, message=message)
    for trial, payload, consistent in coset_trials():
        w.add("coset-trial", str(trial), payload, consistent=consistent)
    w.add("large", "Walsh coset of 2^16 groups", large_walsh_coset())
    for label, payload in colliding_payloads():
        w.add("colliding", label, payload, buckets=COLLIDING_BUCKETS)
    for label, payload, accepted in tolerance_rows(b["expanded"]):
        w.add("tolerance", label, payload, accepted=accepted,
              exact_factor_id=payload.entries[0].exact_factor_id)
    w.finish()
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
