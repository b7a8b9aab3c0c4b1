"""Hand-built direct programs and a NumPy interpreter of them.

The real lowered plans are not written yet, so the tile runtime is checked on
programs built here: the leading-colour Berends–Giele recursion of n gluons
(colour-ordered three-vector vertices, the four-gluon vertex through an
auxiliary antisymmetric tensor current made by wedges and contracted by the
tensor–vector vertex, Feynman-gauge propagators, an identity finalization of
the amputated full current and a Minkowski closure with the last gluon).

:func:`encode_program` writes the program format read by
tests/core/recurrence/direct_runtime/direct_tile_probe; :func:`interpret`
evaluates a program point by point on pitch-1 arenas with the kernel codings
of :mod:`intrinsics` and the NumPy wave functions below, independently of
the tile road (momentum transposition, tiling, pitch padding, clears).
"""

from __future__ import annotations

import math
import struct
from dataclasses import dataclass, field

import numpy as np

from . import intrinsics as ik

INV_SQRT2 = struct.unpack("<d", struct.pack("<Q", 0x3FE6A09E667F3BCD))[0]

# Executor codes of the probe's program format.
SOURCE, IDENTITY, WEYL_PROP_A, WEYL_PROP_B, VECTOR_PROP = 0, 1, 2, 3, 4
CONTRIBUTION_CODES = {"weyl-vector-a": 5, "weyl-vector-b": 6, "tensor-vector": 7, "wedge": 8, "three-vector": 9}
CLOSURE = 10
ROLE_SOURCE, ROLE_CONTRIBUTION, ROLE_FINALIZATION, ROLE_CLOSURE = 0, 1, 2, 3

SOURCE_ROW = struct.Struct("<IIIIII4x")  # 28 bytes
BINDING = struct.Struct("<IIIIIIiiI")  # 36 bytes


@dataclass
class Group:
    role: int
    code: int
    rows: list
    executor_id: int = 0
    scale: tuple = (0, 0, 0.0, 0.0)

    @property
    def kernel(self):
        return {IDENTITY: "identity", WEYL_PROP_A: "weyl-propagator-a", WEYL_PROP_B: "weyl-propagator-b",
                VECTOR_PROP: "vector-propagator", CLOSURE: "closure",
                **{v: k for k, v in CONTRIBUTION_CODES.items()}}.get(self.code)


@dataclass
class Program:
    externals: int
    terms: list  # (slot, coefficient)
    forms: list  # (start, count)
    current_components: int
    amplitude_components: int
    parameters: list  # complex
    factors: list  # complex
    bindings: list  # (key_kind, id, id2, mass_kind, mass_parameter, payload, helicity, chirality, orient|spin<<8)
    groups: list = field(default_factory=list)
    clears: list = field(default_factory=list)
    # With interactions: the stage of every group and the currents
    # (base, components, stage, last use, finalized) the probe hands the
    # interaction-stage builder.
    stages: list = field(default_factory=list)
    currents: list = field(default_factory=list)


def gluon_program(n: int, helicities, coupling=1.25, interactions=False) -> Program:
    """Colour-ordered n-gluon amplitude A(1..n) with the last gluon closing.

    With `interactions` the rows are laid out as the interaction stages
    expect them: per current length (the stage) one three-vector group, one
    tensor–vector group whose rows carry the momentum form of their vector
    (so each matches a three-vector row with the same parent and
    destination), one wedge group and the propagators; the amputated current
    closes directly (no identity finalization), so the last stage can absorb
    the closure."""
    assert n >= 3 and len(helicities) == n
    last = n - 1
    ranges = [(i, j) for length in range(1, last + 1) for i in range(0, last - length + 1) for j in [i + length - 1]]
    form_of, terms, forms = {}, [], []
    for i, j in ranges + [(last, last)]:
        form_of[(i, j)] = len(forms)
        forms.append((len(terms), j - i + 1))
        terms.extend((s, 1) for s in range(i, j + 1))
    comp, vec, ten = 0, {}, {}
    for r in ranges + [(last, last)]:
        vec[r] = comp
        comp += 4
    for i, j in ranges:
        if j > i and (i, j) != (0, last - 1):
            ten[(i, j)] = comp
            comp += 6
    # Factors: 0 one, 1 minus one, 2 the three-vertex i/√2, 3 the quartic weight, 4 the identity scale.
    factors = [1.0 + 0j, -1.0 + 0j, 1j * INV_SQRT2, 0.5 + 0j, 0.75 - 0.5j]
    bindings = [(0, s, 0, 0, 0, s, helicities[s], 0, 3 << 8) for s in range(n)]
    groups = [Group(ROLE_SOURCE, SOURCE, [(s, vec[(s, s)], form_of[(s, s)], 0, s, 0) for s in range(n)], 0)]
    scale = (1, 0, 1.0, 0.0)  # the coupling is parameter 0
    executor = 1
    stages = [0]
    for length in range(2, last + 1):
        staged = {"three-vector": [], "tensor-vector": [], "wedge": [], "finalization": []}
        for i in range(0, last - length + 1):
            j = i + length - 1
            three = []
            tensor = []
            for k in range(i, j):
                a, b = (i, k), (k + 1, j)
                three.append((vec[a], vec[b], form_of[a], form_of[b], vec[(i, j)], 2, 1 if k == i else 0))
                if a in ten:
                    tensor.append((ten[a], vec[b], 0, form_of[b] if interactions else 0, vec[(i, j)], 3, 0))
                if b in ten:
                    tensor.append((ten[b], vec[a], 0, form_of[a] if interactions else 0, vec[(i, j)], 1, 0))
            wedges = [(vec[(i, k)], vec[(k + 1, j)], 0, 0, ten[(i, j)], 0, 1 if k == i else 0)
                      for k in range(i, j)] if (i, j) in ten else []
            if (i, j) == (0, last - 1):
                final = [] if interactions else [(IDENTITY, (vec[(i, j)], 4, 0, 4))]
            else:
                final = [(VECTOR_PROP, (vec[(i, j)], 4, form_of[(i, j)], 0))]
            if interactions:
                staged["three-vector"] += three
                staged["tensor-vector"] += tensor
                staged["wedge"] += wedges
                staged["finalization"] += final
                continue
            for name, rows in (("three-vector", three), ("tensor-vector", tensor), ("wedge", wedges)):
                if rows:
                    groups.append(Group(ROLE_CONTRIBUTION, CONTRIBUTION_CODES[name], rows, executor, scale))
                    executor += 1
            for code, row in final:
                groups.append(Group(ROLE_FINALIZATION, code, [row], executor))
                executor += 1
        for name in ("three-vector", "tensor-vector", "wedge"):
            if staged[name]:
                groups.append(Group(ROLE_CONTRIBUTION, CONTRIBUTION_CODES[name], staged[name], executor, scale))
                stages.append(length - 1)
                executor += 1
        if staged["finalization"]:
            groups.append(Group(ROLE_FINALIZATION, VECTOR_PROP, [row for _, row in staged["finalization"]], executor))
            stages.append(length - 1)
            executor += 1
    groups.append(Group(ROLE_CLOSURE, CLOSURE, [], executor))
    stages.append(last)
    factors.append(1.0 + 0j)
    factors.extend([1.0 + 0j, -1.0 + 0j, -1.0 + 0j, -1.0 + 0j])  # 5: row factor, 6..9 the metric
    groups[-1].rows = [(vec[(0, last - 1)], vec[(last, last)], 0, 5, 6, 4)]
    program = Program(n, terms, forms, comp, 1, [coupling + 0j], factors, bindings, groups, [(0, 1)])
    if interactions:
        program.stages = stages
        program.currents = _currents(program, vec, ten)
    return program


def _currents(p: Program, vec, ten):
    """(base, components, stage, last use, finalized) of every current: a
    current lives from its length's stage to the last stage reading it."""
    last_use, finalized = {}, set()
    for stage, g in zip(p.stages, p.groups):
        if g.role == ROLE_FINALIZATION:
            finalized.update(r[0] for r in g.rows)
        if g.role in (ROLE_CONTRIBUTION, ROLE_CLOSURE):
            for r in g.rows:
                for parent in r[:2]:
                    last_use[parent] = max(last_use.get(parent, 0), stage)
    out = []
    for (i, j), base in vec.items():
        out.append((base, 4, j - i, last_use.get(base, j - i), 1 if base in finalized else 0))
    for (i, j), base in ten.items():
        out.append((base, 6, j - i, last_use.get(base, j - i), 0))
    return sorted(out)


def _row_struct(code):
    if code == SOURCE:
        return SOURCE_ROW
    if code == CLOSURE:
        return ik.CLOSURE_ROW
    if code in (IDENTITY, WEYL_PROP_A, WEYL_PROP_B, VECTOR_PROP):
        return ik.FINALIZATION_ROW
    return ik.CONTRIBUTION_ROW


def encode_program(p: Program) -> bytes:
    out = [struct.pack("<10I", p.externals, len(p.forms), len(p.terms), p.current_components, p.amplitude_components,
                       len(p.parameters), len(p.factors), len(p.groups), len(p.clears), len(p.bindings))]
    out += [struct.pack("<Ii", *t) for t in p.terms]
    out += [struct.pack("<II", *f) for f in p.forms]
    out += [struct.pack("<dd", z.real, z.imag) for z in p.parameters]
    out += [struct.pack("<dd", z.real, z.imag) for z in p.factors]
    out += [BINDING.pack(*b) for b in p.bindings]
    out += [struct.pack("<II", *c) for c in p.clears]
    for g in p.groups:
        rs = _row_struct(g.code)
        out.append(struct.pack("<5IddI", g.role, g.executor_id, g.code, g.scale[0], g.scale[1], g.scale[2], g.scale[3],
                               len(g.rows)))
        out += [rs.pack(*r) for r in g.rows]
    if p.stages:
        out.append(struct.pack("<I", len(p.stages)))
        out += [struct.pack("<I", s) for s in p.stages]
        out.append(struct.pack("<I", len(p.currents)))
        out += [struct.pack("<5I", *c) for c in p.currents]
    return b"".join(out)


def massless_vector(p, helicity):
    """HELAS VXXXXX (nsv = +1) for a massless vector, components (re, im)."""
    keep = p[0] > 0
    e, px, py, pz = (p if keep else [-x for x in p])
    lam = float(helicity if keep else -helicity)
    s = INV_SQRT2
    pt2 = px * px + py * py
    pt = math.sqrt(pt2)
    out = [(0.0, 0.0), None, None, (lam * pt / e * s, 0.0)]
    if pt2 != 0:
        pzpt = pz / (e * pt) * s * lam
        out[1] = (-px * pzpt, -(py / pt * s))
        out[2] = (-py * pzpt, px / pt * s)
    else:
        out[1] = (-lam * s, 0.0)
        out[2] = (0.0, math.copysign(s, pz))
    return out


def _sources(arena, p: Program, rows):
    table = {b[1]: b for b in p.bindings}
    n, q = arena.pitch, arena.points
    for _ordinal, component, form, _table, binding, factor in rows:
        b = table[binding]
        assert (b[8] >> 8) & 0xFF == 3 and b[3] == 0, "the interpreter knows massless vectors only"
        fr, fi = arena.factor_real[factor], arena.factor_imag[factor]
        for point in range(q):
            mom = [arena.momentum[(4 * form + c) * n + point] for c in range(4)]
            w = massless_vector(mom, b[6])
            for k in range(4):
                wr, wi = w[k]
                arena.current_real[(component + k) * n + point] = fr * wr - fi * wi
                arena.current_imag[(component + k) * n + point] = wr * fi + wi * fr
    return 0


def interpret(p: Program, momenta: np.ndarray, chunk: int = 256) -> np.ndarray:
    """Amplitudes (points × amplitude components) of point-major momenta
    (points × legs × 4). Each point's arithmetic is the one-point road's;
    the kernels run it over a chunk of points at once (pitch = chunk), as
    NumPy applies the same operation to every point of an array."""
    points = momenta.shape[0]
    out = np.zeros((points, p.amplitude_components), complex)
    fr = np.array([z.real for z in p.factors])
    fi = np.array([z.imag for z in p.factors])
    for first in range(0, points, chunk):
        block = momenta[first:first + chunk]
        q = block.shape[0]
        mom = np.zeros(4 * len(p.forms) * q)
        for k, (start, count) in enumerate(p.forms):
            for mu in range(4):
                v = np.zeros(q)
                for slot, coef in p.terms[start : start + count]:
                    v = v + block[:, slot, mu] * float(coef)
                mom[(4 * k + mu) * q : (4 * k + mu + 1) * q] = v
        arena = ik.Arena(
            pitch=q, points=q,
            current_real=np.zeros(p.current_components * q), current_imag=np.zeros(p.current_components * q),
            amplitude_real=np.zeros(p.amplitude_components * q), amplitude_imag=np.zeros(p.amplitude_components * q),
            momentum=mom, momentum_count=len(p.forms),
            parameter_real=np.array([z.real for z in p.parameters]),
            parameter_imag=np.array([z.imag for z in p.parameters]),
            factor_real=fr, factor_imag=fi)
        for g in p.groups:
            if g.code == SOURCE:
                status = _sources(arena, p, g.rows)
            else:
                arena.rows = g.rows
                arena.scale = g.scale if g.role == ROLE_CONTRIBUTION else None
                status = ik.KERNELS[g.kernel][0](arena)
            assert status == 0, (g.kernel, status)
        amplitudes = (arena.amplitude_real + 1j * arena.amplitude_imag).reshape(p.amplitude_components, q)
        out[first:first + q] = amplitudes.T
    return out


def random_massless_momenta(rng, points, legs, energy=500.0):
    """Momentum-conserving massless configurations, all outgoing: the first
    two legs carry negative energy (incoming), via a RAMBO-like boost-free
    construction in the centre-of-mass frame."""
    out = np.zeros((points, legs, 4))
    for q in range(points):
        outgoing = []
        for _ in range(legs - 2):
            c = rng.uniform(-1, 1)
            phi = rng.uniform(0, 2 * math.pi)
            e = rng.uniform(0.1, 1.0)
            s = math.sqrt(1 - c * c)
            outgoing.append(np.array([e, e * s * math.cos(phi), e * s * math.sin(phi), e * c]))
        total = sum(outgoing)
        # Rest frame of the outgoing system: boost by −total/E.
        m = math.sqrt(max(total[0] ** 2 - total[1:] @ total[1:], 1e-300))
        b = -total[1:] / total[0]
        g = total[0] / m
        boosted = []
        for k in outgoing:
            bp = b @ k[1:]
            e = g * (k[0] + bp)
            vec = k[1:] + ((g - 1) * bp / (b @ b) + g * k[0]) * b if b @ b > 0 else k[1:]
            boosted.append(np.concatenate([[e], vec]) * (energy / m))
        out[q, 0] = [-energy / 2, 0, 0, -energy / 2]
        out[q, 1] = [-energy / 2, 0, 0, energy / 2]
        for i, k in enumerate(boosted):
            out[q, 2 + i] = k
    return out


def write_bench_programs(folder) -> list:
    """The gluon programs of the bench (bench/recurrence), one file each."""
    from pathlib import Path

    folder = Path(folder)
    folder.mkdir(parents=True, exist_ok=True)
    written = []
    for name, n, hel in (("gg-gg", 4, [-1, -1, 1, 1]), ("gg-ggg", 5, [-1, 1, -1, 1, 1]),
                         ("gg-gggg", 6, [1, -1, 1, -1, -1, 1])):
        path = folder / f"{name}.bin"
        path.write_bytes(encode_program(gluon_program(n, hel)))
        written.append(path)
    return written


if __name__ == "__main__":
    import sys

    for p in write_bench_programs(sys.argv[1]):
        print(p)
