"""A NumPy interpreter of decoded direct plans.

The plan is read by the independent decoder (:mod:`direct_plan`) from the
bytes the lowering published; its row groups run on split-complex planes
with the kernel codings of :mod:`intrinsics`, its sources are filled with the
wave functions below (HELAS conventions, all particles outgoing, written from
their formulas), and prepared kernels, which no intrinsic provides, are
NumPy functions the caller supplies by kernel ID. Which kernel an executor
runs, and the coupling scale of every contribution intrinsic, are read from
the direct-template catalogue the plan was lowered against.

Certified reuse (a contribution row group without executor) copies a
representative current times the row's exact factor.

Topology replay is applied as the plan states it: for every replay target
the representative's rows (those whose selector domain holds the
representative sector) run on the external momenta taken through the
target's source permutation and momentum signs, and each amplitude
destination of the representative lands on the target's public flow at the
resolved helicity the target's helicity map names, times the target's phase.

    amplitudes = evaluate(direct_plan.decode(payload), catalog, momenta, parameters)
    amplitudes[flow][helicities]  # complex array, one value per point
"""

from __future__ import annotations

import struct
from dataclasses import dataclass
from enum import IntEnum
from fractions import Fraction
from typing import Callable, Dict, List, Mapping, Optional, Tuple

import numpy as np

from . import intrinsics as ik

U32_MAX = 0xFFFFFFFF
INV_SQRT2 = struct.unpack("<d", struct.pack("<Q", 0x3FE6A09E667F3BCD))[0]


class Role(IntEnum):
    """A row group's executor role as the plan stores it (a u16 word)."""
    SOURCE = 0
    CONTRIBUTION = 1
    FINALIZATION = 2
    CLOSURE = 3


ROLES = {Role.SOURCE: "source", Role.CONTRIBUTION: "contribution", Role.FINALIZATION: "finalization",
         Role.CLOSURE: "closure"}
ROW_TABLES = {Role.SOURCE: "sources", Role.CONTRIBUTION: "contributions", Role.FINALIZATION: "finalizations",
              Role.CLOSURE: "closures"}

INTRINSIC_KERNELS = {
    "corvesta.recurrence-intrinsic.weyl-vector-to-weyl-a.v1": "weyl-vector-a",
    "corvesta.recurrence-intrinsic.weyl-vector-to-weyl-b.v1": "weyl-vector-b",
    "corvesta.recurrence-intrinsic.antisymmetric-tensor-vector.v1": "tensor-vector",
    "corvesta.recurrence-intrinsic.vector-wedge-vector.v1": "wedge",
    "corvesta.recurrence-intrinsic.color-ordered-three-vector.v1": "three-vector",
    "corvesta.identity-finalize-in-place.v1": "identity",
    "corvesta.recurrence-intrinsic.weyl-propagator-a.v1": "weyl-propagator-a",
    "corvesta.recurrence-intrinsic.weyl-propagator-b.v1": "weyl-propagator-b",
    "corvesta.recurrence-intrinsic.vector-propagator-feynman.v1": "vector-propagator",
}
CLOSURE_PREFIX = "corvesta.closure-reduce.v1:"
SOURCE_PREFIX = "corvesta.source-fill."
CERTIFIED_REUSE = 2  # contribution flag of a scale-copy row


# ---- wave functions (vectorised over points) -----------------------------------


def massless_vector_polarization(p: np.ndarray, helicity: int):
    """VXXXXX (nsv = +1) of a massless vector; p is (4, points); the result
    is four (re, im) pairs of point arrays."""
    flip = ~(p[0] > 0)
    q = np.where(flip, -p, p)
    lam = np.where(flip, -float(helicity), float(helicity))
    e, px, py, pz = q
    s = INV_SQRT2
    pt2 = px * px + py * py
    pt = np.sqrt(pt2)
    moving = pt2 != 0
    with np.errstate(divide="ignore", invalid="ignore"):
        pzpt = pz / (e * pt) * s * lam
        e1 = (np.where(moving, -px * pzpt, -lam * s), np.where(moving, -(py / pt * s), 0.0))
        e2 = (np.where(moving, -py * pzpt, 0.0), np.where(moving, px / pt * s, np.copysign(s, pz)))
    zero = np.zeros_like(e)
    return [(zero, zero), e1, e2, (lam * pt / e * s, zero)]


def massless_dirac_spinor(p: np.ndarray, helicity: int, orientation: int):
    """The massless four-component spinor of orientation 0 (OXXXXX) or 1
    (IXXXXX), the sign factor chosen by the sign of the energy."""
    sigma = np.where(p[0] > 0, 1.0, -1.0)
    q = sigma * p
    e, px, py, pz = q
    nsf = sigma if orientation == 0 else -sigma
    nh = helicity * nsf
    on_axis = (p[1] == 0) & (p[2] == 0) & (q[3] < 0)
    r = np.where(on_axis, 0.0, nsf * np.sqrt(np.maximum(e + pz, 0.0)))
    with np.errstate(divide="ignore", invalid="ignore"):
        sign = -1.0 if orientation == 0 else 1.0
        chi2 = (np.where(r == 0, -helicity * np.sqrt(2 * e), nh * px / r), np.where(r == 0, 0.0, sign * py / r))
    zero = np.zeros_like(e)
    chi1 = (r, zero)
    upper = nh == 1

    def pick(a, b):
        return (np.where(upper, a[0], b[0]), np.where(upper, a[1], b[1]))

    if orientation == 0:
        return [pick(chi1, (zero, zero)), pick(chi2, (zero, zero)), pick((zero, zero), chi2), pick((zero, zero), chi1)]
    return [pick((zero, zero), chi2), pick((zero, zero), chi1), pick(chi1, (zero, zero)), pick(chi2, (zero, zero))]


# ---- the plan's executors ---------------------------------------------------------


@dataclass
class Executor:
    role: str
    kernel: Optional[str]            # an intrinsics.KERNELS name, "source" or None (prepared)
    family: Optional[str] = None     # sources: the wave-function family
    scale: Optional[tuple] = None    # contributions: (kind, parameter index, real, imag)
    prepared_kernel: Optional[int] = None
    swapped: bool = False


def _from_bits(bits: int) -> float:
    return struct.unpack("<d", struct.pack("<Q", bits))[0]


def read_executors(catalog: Mapping) -> List[Executor]:
    """One executor per catalogue template, by direct executor ID."""
    out = []
    for t in catalog["templates"]:
        binding = t["payload_binding"]
        runtime = binding["runtime_template"]
        executor = Executor(role=t["role"], kernel=None, swapped=binding["contribution_parent_permutation"] == [1, 0])
        if binding["kind"] == "prepared-direct-call":
            executor.prepared_kernel = binding["prepared_kernel_id"]
        elif runtime is None:
            raise ValueError(f"direct template {t['direct_executor_id']} names no runtime kernel")
        elif runtime.startswith(SOURCE_PREFIX):
            executor.kernel = "source"
            executor.family = runtime[len(SOURCE_PREFIX):].split(".")[0]
        elif runtime.startswith(CLOSURE_PREFIX):
            executor.kernel = "closure"
        else:
            executor.kernel = INTRINSIC_KERNELS[runtime]
        if executor.role == "contribution" and binding["kind"] == "corvesta-intrinsic":
            (scale,) = binding["scalar_projections"]
            assert scale["kind"] == "intrinsic-scale-v1"
            index = scale.get("parameter_index")
            executor.scale = (0 if index is None else 1, 0 if index is None else index,
                              _from_bits(scale["constant_real_bits"]), _from_bits(scale["constant_imag_bits"]))
        out.append(executor)
    return out


def exact_value(value: tuple) -> complex:
    rn, rd, im, idd = value
    return complex(float(Fraction(rn, rd)), float(Fraction(im, idd)))


def _domain_holds(plan, domain: int, sector: int) -> bool:
    tables = plan["tables"]
    d = tables["selector_domains"][domain]
    words = [w["word"] for w in tables["selector_words"][d["word_start"]:d["word_start"] + d["word_count"]]]
    word = sector // 64
    return word < len(words) and bool(words[word] >> (sector % 64) & 1)


def _row_tuple(role: Role, row: dict, executor: Executor):
    if role == Role.CONTRIBUTION:
        parents = (row["parent0"], row["parent1"], row["momentum0"], row["momentum1"])
        if executor.swapped:
            parents = (parents[1], parents[0], parents[3], parents[2])
        return (*parents, row["destination"], row["exact_factor"], row["flags"])
    if role == Role.FINALIZATION:
        return (row["component_base"], row["component_count"], row["momentum_form"], row["exact_factor"])
    return (row["parent0"], row["parent1"], row["destination"], row["exact_factor"], row["component_factor_start"],
            row["component_count"])


def massive_dirac_spinor(p: np.ndarray, mass: float, spin: int, orientation: int):
    """A massive outgoing fermion's barred spinor (orientation 0) or an
    outgoing antifermion's spinor (orientation 1) of spin +-1 along z in its
    rest frame, from the chiral-basis spinors of the reference (the spin sums
    are the projectors p-slash +- m, which is all a spin-summed result needs)."""
    if np.any(p[0] <= 0):
        raise ValueError("massive sources are written for outgoing physical momenta")
    from . import berends_giele as bg
    k = p.T
    spinor = bg.dirac_bar(bg.dirac_u(k, mass, spin)) if orientation == 0 else bg.dirac_v(k, mass, spin)
    return [(spinor[:, a].real.copy(), spinor[:, a].imag.copy()) for a in range(4)]


def _fill_sources(arena: ik.Arena, rows, executor: Executor, orientation_of: Callable[[int], int],
                  mass_of: Callable[[int], Optional[float]] = lambda template: None):
    p, q = arena.pitch, arena.points
    for row in rows:
        m = row["momentum_form"]
        momentum = np.array([arena.momentum[(4 * m + c) * p:(4 * m + c) * p + q] for c in range(4)])
        mass = mass_of(row["template"])
        if executor.family == "vector":
            wave = massless_vector_polarization(momentum, row["spin_state"])
        elif executor.family == "fermion" and mass is not None:
            wave = massive_dirac_spinor(momentum, mass, row["spin_state"], orientation_of(row["template"]))
        elif executor.family == "fermion":
            # A fermion's spin state is its helicity counted outgoing; the
            # spinor takes the helicity of the physical (positive-energy) leg.
            helicity = np.where(momentum[0] > 0, row["spin_state"], -row["spin_state"])
            wave = massless_dirac_spinor(momentum, helicity, orientation_of(row["template"]))
        else:
            raise ValueError(f"no wave function for source family {executor.family}")
        fr, fi = arena.factor_real[row["exact_factor"]], arena.factor_imag[row["exact_factor"]]
        for k, (wr, wi) in enumerate(wave):
            b = (row["destination"] + k) * p
            arena.current_real[b:b + q] = fr * wr - fi * wi
            arena.current_imag[b:b + q] = wr * fi + wi * fr


def _scale_copy(arena: ik.Arena, rows):
    """Certified reuse: the destination current becomes the row's exact
    factor times its representative, component by component."""
    p, q = arena.pitch, arena.points
    for row in rows:
        assert row["flags"] & CERTIFIED_REUSE and row["parent1"] == U32_MAX
        fr, fi = arena.factor_real[row["exact_factor"]], arena.factor_imag[row["exact_factor"]]
        for k in range(row["momentum0"]):
            s, d = (row["parent0"] + k) * p, (row["destination"] + k) * p
            if fr == 0.0 and fi == 0.0:
                # A proven zero is written, never computed: its source may be
                # an unwritten slot, and NaN x 0 is NaN.
                arena.current_real[d:d + q] = 0.0
                arena.current_imag[d:d + q] = 0.0
                continue
            x, y = arena.current_real[s:s + q].copy(), arena.current_imag[s:s + q].copy()
            arena.current_real[d:d + q] = fr * x - fi * y
            arena.current_imag[d:d + q] = x * fi + y * fr


def resolved_public_helicities(plan) -> Dict[int, Tuple[int, ...]]:
    """Resolved-helicity ID -> public helicity of every source slot."""
    tables = plan["tables"]
    values = [v["entry"] for v in tables["public_helicities"]]
    return {r["id"]: tuple(values[r["public_value_start"]:r["public_value_start"] + r["public_value_count"]])
            for r in tables["resolved_helicities"]}


def evaluate(plan, catalog: Mapping, momenta: np.ndarray, parameters, *,
             orientation_of: Callable[[int], int] = lambda template: 0,
             prepared: Mapping[int, Callable[[ik.Arena], int]] = None,
             mass_of: Callable[[int], Optional[float]] = lambda template: None) -> Dict[int, Dict[tuple, np.ndarray]]:
    """Amplitudes per public flow and public helicity (one per source slot)
    of the physical momenta (points, legs, 4); `parameters` are the model
    parameter values, `orientation_of` gives the spinor orientation of a
    fermion source template, `prepared` the NumPy coding of each prepared
    kernel the plan calls and `mass_of` the mass of a massive fermion source
    template (None: massless)."""
    tables = plan["tables"]
    prepared = prepared or {}
    points = momenta.shape[0]
    public = resolved_public_helicities(plan)
    factors = [exact_value(f["value"]) for f in tables["exact_factors"]]
    out: Dict[int, Dict[tuple, np.ndarray]] = {}
    # The targets of one representative run its rows once, side by side
    # along the point axis (target-major).
    by_representative: Dict[int, list] = {}
    for target in tables["replay_targets"]:
        assert target["multiplicity"] == 1
        by_representative.setdefault(target["representative"], []).append(target)
    for sector, targets in by_representative.items():
        pitch = points * len(targets)
        external = []
        for target in targets:
            start, count = target["permutation_start"], target["permutation_count"]
            permutation = [e["entry"] for e in tables["source_permutations"][start:start + count]]
            signs = [e["entry"] for e in tables["replay_momentum_signs"][start:start + count]]
            external.append(np.stack([signs[s] * momenta[:, permutation[s], :] for s in range(count)]))
        external = np.concatenate(external, axis=1)  # (slots, target-major points, 4)
        arena = _run_rows(plan, catalog, external, parameters, sector, orientation_of, prepared, mass_of)
        for t, target in enumerate(targets):
            r, i = target["helicity_map_start"], target["helicity_map_count"]
            helicity_map = [e["entry"] for e in tables["replay_helicity_map"][r:r + i]]
            phase = factors[target["phase_factor"]]
            flow = out.setdefault(target["public_flow"], {})
            block = slice(t * points, (t + 1) * points)
            for index, destination in enumerate(tables["amplitude_destinations"]):
                if destination["sector"] != sector:
                    continue
                base = index * pitch
                value = arena.amplitude_real[base:base + pitch][block] + 1j * arena.amplitude_imag[base:base + pitch][block]
                helicity = public[helicity_map[destination["helicity"]]]
                assert helicity not in flow, (target, helicity)
                flow[helicity] = phase * value
    return out


def _run_rows(plan, catalog: Mapping, external: np.ndarray, parameters, sector: Optional[int],
              orientation_of: Callable[[int], int], prepared: Mapping,
              mass_of: Callable[[int], Optional[float]] = lambda template: None) -> ik.Arena:
    """Runs the plan's row groups on the slot momenta `external` (slots,
    points, 4): the rows whose selector domain holds `sector`, or every row
    when it is None. Returns the arena."""
    tables, header = plan["tables"], plan["header"]
    executors = read_executors(catalog)
    factors = [exact_value(f["value"]) for f in tables["exact_factors"]]
    forms = tables["momentum_forms"]
    terms = tables["momentum_terms"]
    parameter_values = np.asarray(parameters, dtype=complex)
    pitch = external.shape[1]
    momentum = np.zeros(4 * len(forms) * pitch)
    for k, form in enumerate(forms):
        value = np.zeros((pitch, 4))
        for term in terms[form["term_start"]:form["term_start"] + form["term_count"]]:
            value = value + term["coefficient"] * external[term["source"]]
        for c in range(4):
            momentum[(4 * k + c) * pitch:(4 * k + c + 1) * pitch] = value[:, c]
    components = header["current_arena_components"]
    arena = ik.Arena(
        pitch=pitch, points=pitch,
        current_real=np.zeros(components * pitch), current_imag=np.zeros(components * pitch),
        amplitude_real=np.zeros(len(tables["amplitude_destinations"]) * pitch),
        amplitude_imag=np.zeros(len(tables["amplitude_destinations"]) * pitch),
        momentum=momentum, momentum_count=len(forms),
        parameter_real=parameter_values.real.copy(), parameter_imag=parameter_values.imag.copy(),
        factor_real=np.array([f.real for f in factors]), factor_imag=np.array([f.imag for f in factors]))
    for group in tables["row_groups"]:
        role = Role(group["role"])
        rows = [r for r in tables[ROW_TABLES[role]][group["row_start"]:group["row_start"] + group["row_count"]]
                if sector is None or _domain_holds(plan, r["selector_domain"], sector)]
        if not rows:
            continue
        if role == Role.CONTRIBUTION and group["executor"] == U32_MAX:
            _scale_copy(arena, rows)
            continue
        executor = executors[group["executor"]]
        assert ROLES[role] == executor.role, (group, executor)
        if executor.kernel == "source":
            _fill_sources(arena, rows, executor, orientation_of, mass_of)
            continue
        arena.rows = [_row_tuple(role, r, executor) for r in rows]
        arena.scale = executor.scale
        kernel = prepared[executor.prepared_kernel] if executor.kernel is None else ik.KERNELS[executor.kernel][0]
        status = kernel(arena)
        assert status == 0, (group, executor, status)
    return arena


def current_values(plan, catalog: Mapping, external: np.ndarray, parameters, *,
                   orientation_of: Callable[[int], int] = lambda template: 0,
                   prepared: Mapping[int, Callable[[ik.Arena], int]] = None) -> List[np.ndarray]:
    """Every current of the plan on the slot momenta `external` (slots,
    points, 4), whatever selector domain it belongs to: per current a complex
    array (components, points)."""
    arena = _run_rows(plan, catalog, external, parameters, None, orientation_of, prepared or {})
    p = arena.pitch
    out = []
    for current in plan["tables"]["currents"]:
        b, n = current["component_base"], current["component_count"]
        re = arena.current_real[b * p:(b + n) * p].reshape(n, p)
        im = arena.current_imag[b * p:(b + n) * p].reshape(n, p)
        out.append(re + 1j * im)
    return out


# ---- prepared kernels of the QED model, by formula -------------------------------
#
# Chiral Dirac matrices gamma^mu = [[0, sigma^mu], [sigmabar^mu, 0]], the
# basis of the wave functions above; a lepton current (orientation 0) is a
# barred row spinor, an antilepton current (orientation 1) a column spinor.

_PAULI = [np.eye(2), np.array([[0, 1], [1, 0]]), np.array([[0, -1j], [1j, 0]]), np.array([[1, 0], [0, -1]])]
GAMMA = np.array([np.block([[np.zeros((2, 2)), _PAULI[m]], [(1 if m == 0 else -1) * _PAULI[m], np.zeros((2, 2))]])
                  for m in range(4)], dtype=complex)
_METRIC = np.array([1.0, -1.0, -1.0, -1.0])


def _slash(vector):
    """gamma^mu v_mu for a (4, points) complex vector: (4, 4, points)."""
    return np.einsum("m,mab,mp->abp", _METRIC, GAMMA, vector)


QED_VERTICES = {
    # (left, right) -> result, components first, points last.
    "pair>photon": lambda bar, spinor: np.einsum("ap,mab,bp->mp", bar, GAMMA, spinor),
    "fermion+photon": lambda bar, vector: np.einsum("ap,abp->bp", bar, _slash(vector)),
    "antifermion+photon": lambda spinor, vector: np.einsum("abp,bp->ap", _slash(vector), spinor),
}


def qed_vertex_kind(name: str) -> Optional[str]:
    """The QED_VERTICES formula of a transition "tr:a+b>c/xy" of lepton states."""
    if not name.startswith("tr:"):
        return None
    left, rest = name[3:].split("/")[0].split("+")
    right, result = rest.split(">")
    if result == "photon":
        return "pair>photon"
    if right == "photon":
        return "antifermion+photon" if left.startswith("anti") else "fermion+photon"
    return None


def _complex_load(arena: ik.Arena, first: int, count: int) -> np.ndarray:
    p, q = arena.pitch, arena.points
    return np.array([arena.current_real[(first + k) * p:(first + k) * p + q]
                     + 1j * arena.current_imag[(first + k) * p:(first + k) * p + q] for k in range(count)])


def _vertex_kernel(formula, coupling: int, shapes):
    """A contribution kernel: coupling parameter times the row's exact factor
    times the vertex, written or added into the destination."""
    left_count, right_count = shapes

    def run(arena: ik.Arena) -> int:
        p, q = arena.pitch, arena.points
        g = arena.parameter_real[coupling] + 1j * arena.parameter_imag[coupling]
        for left, right, _lm, _rm, destination, factor, flags in arena.rows:
            f = arena.factor_real[factor] + 1j * arena.factor_imag[factor]
            value = g * f * formula(_complex_load(arena, left, left_count), _complex_load(arena, right, right_count))
            for k, component in enumerate(value):
                b = (destination + k) * p
                if not flags & 1:
                    component = component + arena.current_real[b:b + q] + 1j * arena.current_imag[b:b + q]
                arena.current_real[b:b + q] = component.real
                arena.current_imag[b:b + q] = component.imag
        return 0

    return run


def qed_prepared_kernels(model_rows) -> Dict[int, Callable[[ik.Arena], int]]:
    """The vertex kernels of a QED model (its lepton states named freely) and its photon propagator (Feynman,
    -i/q^2), keyed by the prepared kernel IDs of its evaluator bindings; the
    vertices scale by the model parameter ee."""
    coupling = next(p["prepared_parameter_id"] for p in model_rows.tables["parameters"]
                    if p["template_string_id"].value == "param:ee")
    out = {}
    for binding in model_rows.tables["evaluator_bindings"]:
        name = binding["semantic_template_sequence_id"].value[0]  # a vertex's spin combinations share it
        if qed_vertex_kind(name):
            out[binding["prepared_kernel_id"]] = _vertex_kernel(QED_VERTICES[qed_vertex_kind(name)], coupling, (4, 4))
        elif name == "prop:photon":
            out[binding["prepared_kernel_id"]] = ik.vector_propagator
    return out


# ---- prepared kernels of a massive quark in QCD, by formula ----------------------
#
# The colour-ordered quark-gluon vertex (i/sqrt2) G gamma^mu on the same
# spinor layouts as the QED vertices; the massive propagator i (p-slash + m) /
# (p^2 - m^2) along the fermion arrow: a barred (quark) current carries its
# momentum P along the arrow and takes the propagator on its right, a column
# (antiquark) current carries -P and takes it on its left.


def _massive_propagator(mass_parameter: int, orientation: int):
    def run(arena: ik.Arena) -> int:
        p, q = arena.pitch, arena.points
        mass = arena.parameter_real[mass_parameter]
        for component, count, m, factor in arena.rows:
            assert count == 4
            f = arena.factor_real[factor] + 1j * arena.factor_imag[factor]
            momentum = np.array([arena.momentum[(4 * m + c) * p:(4 * m + c) * p + q] for c in range(4)])
            along = momentum if orientation == 0 else -momentum
            denominator = np.einsum("m,mp,mp->p", _METRIC, momentum, momentum) - mass * mass
            numerator = _slash(along) + mass * np.eye(4)[:, :, None]
            spinor = _complex_load(arena, component, 4)
            if orientation == 0:
                value = np.einsum("ap,abp->bp", spinor, numerator)
            else:
                value = np.einsum("abp,bp->ap", numerator, spinor)
            value = f * 1j * value / denominator
            for k in range(4):
                b = (component + k) * p
                arena.current_real[b:b + q] = value[k].real
                arena.current_imag[b:b + q] = value[k].imag
        return 0

    return run


def qcd_massive_prepared_kernels(model_rows) -> Dict[int, Callable[[ik.Arena], int]]:
    """The prepared kernels of a QCD model with one massive quark species:
    its three quark-gluon vertices, scaled by the model parameter G, and its
    two propagators with the mass parameter of its current states, keyed by
    the prepared kernel IDs of the evaluator bindings."""
    tables = model_rows.tables
    parameter = {p["template_string_id"].value: p["prepared_parameter_id"] for p in tables["parameters"]}
    states = {c["template_string_id"].value: c for c in tables["current_states"]}
    massive = {name[3:]: c for name, c in states.items() if c["mass_parameter_id"] != U32_MAX}
    coupling = parameter["param:G"]
    scaled = lambda formula: (lambda a, b: (1j * INV_SQRT2) * formula(a, b))  # noqa: E731
    out = {}
    for binding in tables["evaluator_bindings"]:
        name = binding["semantic_template_sequence_id"].value[0]
        if name.startswith("tr:"):
            vertex = name[3:].split("/")[0]
            left, rest = vertex.split("+")
            right, result = rest.split(">")
            if left not in massive:
                continue
            kind = "pair>photon" if result == "gluon" else (
                "antifermion+photon" if massive[left]["orientation"] == 1 else "fermion+photon")
            out[binding["prepared_kernel_id"]] = _vertex_kernel(scaled(QED_VERTICES[kind]), coupling, (4, 4))
        elif name.startswith("prop:") and name[5:] in massive:
            state = massive[name[5:]]
            out[binding["prepared_kernel_id"]] = _massive_propagator(state["mass_parameter_id"], state["orientation"])
    return out


def source_masses(model_rows, parameters) -> Callable[[int], Optional[float]]:
    """The mass of each source template's state (None: massless), by
    template ID, from the model parameter values."""
    tables = model_rows.tables
    masses = {c["id"]: None if c["mass_parameter_id"] == U32_MAX else float(np.real(parameters[c["mass_parameter_id"]]))
              for c in tables["current_states"]}
    table = {s["id"]: masses[s["state_template_id"]] for s in tables["sources"]}
    return table.__getitem__


def source_orientations(model_rows) -> Callable[[int], int]:
    """The spinor orientation of each source template, by template ID: the
    orientation of its current state."""
    states = {c["id"]: c["orientation"] for c in model_rows.tables["current_states"]}
    table = {s["id"]: states[s["state_template_id"]] for s in model_rows.tables["sources"]}
    return table.__getitem__
