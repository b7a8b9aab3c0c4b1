"""The prepared kernels of a template-input model as JIT P-kernels: the
same kernels native_kernels compiles into a C library (the QED vertices and
photon propagator, the massive top's colour-ordered vertices and
propagators), written as Symbolica listings
(artifact_builder.SymbolicaListing), compiled by the module's
`_compile_tarnex_plane_application_v2` and bound by JIT process-executor
records (process_binding tag JIT). The gluon kernels the engine has built in
(direct_templates.INTRINSICS: the colour-ordered three-gluon vertex, the
wedge and tensor-vector halves of the four-gluon vertex, the Feynman-gauge
propagator) have listings too (`kernels(model, builtins=True)`), each
carrying the scale its template certifies, so that a pack may bind them as
JIT P-kernels as well. The catalogue the lowering reads then names each
P-kernel as a portable O2 prepared call (`JitKernel.catalog_binding`,
direct_templates.model_catalog(model, jit=...)).

A P-kernel computes one row's value without the row's exact factor; the
executor scales it by the factor and adds it to (or, with the row's
overwrite flag, stores it in) the destination, or for the in-place
propagator stores it back into the current.

  contribution: inputs the two parents' components, then (three-gluon
  vertex) the parents' momenta, then the coupling (a broadcast parameter),
  outputs the destination's components (kernel = g, times i/sqrt2 when
  colour-ordered, times the vertex of native_kernels);
  finalization: inputs the current's four components then the momentum
  (real planes, imaginary parts a broadcast literal 0) and, for a quark,
  its mass (real part the parameter, imaginary part literal 0), outputs the
  current (kernel = current times -i / p^2, or i (+-P-slash + m) / (P^2 -
  m^2) on the side of the current's orientation).

    kernels = jit_kernels.compile_kernels("qed-flavours")
    catalog = direct_templates.model_catalog("qed-flavours", jit=kernels)
    record = jit_kernels.executor_record(executor_id, role, kernels[kernel_id])
"""

from __future__ import annotations

import hashlib
import struct
from dataclasses import dataclass
from typing import Dict, List, Optional, Tuple

from tests.support.artifact_builder import SymbolicaListing

from . import direct_templates as dt
from . import native_kernels as nk
from . import plan_interpreter as pi
from . import process_binding as pb

PLANE_ABI = "pyvorantel-tarnex-plane-application-v2"
ROOT = "kernels/recurrence-jit"
METRIC = (1.0, -1.0, -1.0, -1.0)

# record tags: plane projections (tag, operand, component, imaginary),
# scalar projections (tag, imaginary, index, bits), parameter bindings
# (0 plane, 1 scalar; index)
PARENT, MOMENTUM, DESTINATION = 0, 1, 2
EXACT, PARAMETER, LITERAL = 0, 1, 2
PLANE, SCALAR = 0, 1
EXACT_FACTOR = [(EXACT, 0, 0, 0), (EXACT, 1, 0, 0)]
ZERO = (LITERAL, 0, 0, 0)
INV_SQRT2 = dt.INV_SQRT2


@dataclass
class JitKernel:
    role: str
    listing: str
    inputs: int  # complex inputs
    outputs: int  # complex outputs
    plane: List[Tuple[int, int, int, int]]
    scalar: List[Tuple[int, int, int, int]]
    parameter_bindings: List[Tuple[int, int]]
    aliases: List[int]
    image: bytes = b""
    # The template shape: parent component counts, destination components.
    parents: Tuple[int, ...] = ()
    destination: int = 4

    @property
    def path(self) -> str:
        return f"{ROOT}/k{hashlib.sha256(self.listing.encode()).hexdigest()[:16]}.tnx"

    def catalog_binding(self) -> Dict:
        """The prepared-call members of the catalogue's payload binding that
        calls this P-kernel (direct_templates.payload_binding overrides):
        both ABIs the plane application's, the compiled image as its one
        source application, and the record's tables as JSON projections."""
        plane = []
        for tag, operand, component, imaginary in self.plane:
            if tag == PARENT:
                plane.append({"kind": "parent-current", "parent": operand, "component": component,
                              "imaginary": bool(imaginary)})
            elif tag == MOMENTUM:
                plane.append({"kind": "momentum", "operand": operand, "lorentz_component": component})
            else:
                plane.append({"kind": "destination-current", "component": component, "imaginary": bool(imaginary)})
        scalar = []
        for tag, imaginary, index, bits in self.scalar:
            if tag == EXACT:
                scalar.append({"kind": "exact-factor", "imaginary": bool(imaginary)})
            elif tag == PARAMETER:
                scalar.append({"kind": "parameter", "index": index, "imaginary": bool(imaginary)})
            else:
                scalar.append({"kind": "literal", "value": struct.unpack("<d", struct.pack("<Q", bits))[0]})
        return {"direct_application_abi": PLANE_ABI, "source_application_abi": PLANE_ABI,
                "exact_factor_scalar_slots": [0, 1], "payload_paths": [self.path],
                "source_application_path": self.path,
                "source_application_sha256": hashlib.sha256(self.image).hexdigest(),
                "input_plane_count": len(plane), "input_plane_projections": plane,
                "parameter_bindings": [{"kind": "plane" if k == PLANE else "scalar", "index": i}
                                       for k, i in self.parameter_bindings],
                "output_alias_inputs": list(self.aliases), "scalar_input_count": len(scalar),
                "scalar_projections": scalar, "state_plane_indices": []}


def _complex_planes(handles, plane):
    """Parameter bindings of complex values whose real and imaginary planes
    are the given (tag, operand, component) handles."""
    bindings = []
    for tag, operand, component in handles:
        for imaginary in (0, 1):
            plane.append((tag, operand, component, imaginary))
            bindings.append((PLANE, len(plane) - 1))
    return bindings


def vertex_kernel(kind: str, coupling: int, colour_ordered: bool = False) -> JitKernel:
    s = SymbolicaListing()
    left = [s.param(a) for a in range(4)]
    right = [s.param(4 + a) for a in range(4)]
    g = s.param(8)
    if colour_ordered:
        g = s.mul(s.const(1j * INV_SQRT2), g)
    terms: Dict[int, list] = {c: [] for c in range(4)}
    for m in range(4):
        for a in range(4):
            for b in range(4):
                gamma = complex(pi.GAMMA[m, a, b])
                if gamma == 0:
                    continue
                if kind == "pair>photon":  # J^m += bar_a gamma^m_ab psi_b
                    terms[m].append((gamma, left[a], right[b]))
                elif kind == "fermion+photon":  # out_b += bar_a gamma^m_ab eta_m V_m
                    terms[b].append((gamma * METRIC[m], left[a], right[m]))
                else:  # out_a += gamma^m_ab eta_m V_m psi_b
                    terms[a].append((gamma * METRIC[m], left[b], right[m]))
    for c in range(4):
        products = [s.mul(x, y) if w == 1 else s.mul(s.const(w), x, y) for w, x, y in terms[c]]
        s.out(c, s.mul(g, s.add(*products)))
    plane: list = []
    bindings = _complex_planes([(PARENT, 0, a) for a in range(4)] + [(PARENT, 1, a) for a in range(4)], plane)
    scalar = EXACT_FACTOR + [(PARAMETER, 0, coupling, 0), (PARAMETER, 1, coupling, 0)]
    bindings += [(SCALAR, 2), (SCALAR, 3)]
    aliases = []
    for c in range(4):
        for imaginary in (0, 1):
            plane.append((DESTINATION, 0, c, imaginary))
            aliases.append(len(plane) - 1)
    return JitKernel("contribution", s.text(), 9, 4, plane, scalar, bindings, aliases, parents=(4, 4))


def photon_propagator_kernel() -> JitKernel:
    s = SymbolicaListing()
    current = [s.param(c) for c in range(4)]
    q = [s.param(4 + k) for k in range(4)]
    q2 = s.add(*[s.mul(q[k], q[k]) if k == 0 else s.mul(s.const(-1), q[k], q[k]) for k in range(4)])
    scale = s.mul(s.const(-1j), s.inv(q2))
    for c in range(4):
        s.out(c, s.mul(scale, current[c]))
    plane: list = []
    bindings = _complex_planes([(DESTINATION, 0, c) for c in range(4)], plane)
    scalar = EXACT_FACTOR + [(LITERAL, 0, 0, 0)]
    for k in range(4):
        plane.append((MOMENTUM, 0, k, 0))
        bindings += [(PLANE, len(plane) - 1), (SCALAR, 2)]
    aliases = list(range(8))  # the current's planes, in place
    return JitKernel("finalization", s.text(), 8, 4, plane, scalar, bindings, aliases)


def _minkowski(s, x, y):
    return s.add(*[s.mul(x[k], y[k]) if k == 0 else s.mul(s.const(-1), x[k], y[k]) for k in range(4)])


def _momentum_planes(operands, plane, bindings):
    """Bindings of the momenta of `operands`: real planes, imaginary parts the
    literal zero (scalar source 2)."""
    for operand in operands:
        for k in range(4):
            plane.append((MOMENTUM, operand, k, 0))
            bindings += [(PLANE, len(plane) - 1), (SCALAR, 2)]


def _destination(plane, components):
    aliases = []
    for c in range(components):
        for imaginary in (0, 1):
            plane.append((DESTINATION, 0, c, imaginary))
            aliases.append(len(plane) - 1)
    return aliases


def quark_propagator_kernel(orientation: int, mass: Optional[int]) -> JitKernel:
    """The current times i N / (P^2 - m^2): orientation 0 out_b = bar_a N_ab
    with N = P-slash + m, orientation 1 out_a = N_ab psi_b with N = -P-slash + m;
    m the model parameter `mass`, or a literal 0 when None."""
    s = SymbolicaListing()
    current = [s.param(c) for c in range(4)]
    q = [s.param(4 + k) for k in range(4)]
    m = s.param(8)
    sign = 1.0 if orientation == 0 else -1.0
    terms: Dict[int, list] = {c: [] for c in range(4)}
    for a in range(4):
        for b in range(4):
            entry = [s.mul(s.const(sign * METRIC[k] * complex(pi.GAMMA[k, a, b])), q[k])
                     for k in range(4) if complex(pi.GAMMA[k, a, b]) != 0]
            if a == b:
                entry.append(m)
            if not entry:
                continue
            o, i = (b, a) if orientation == 0 else (a, b)
            terms[o].append(s.mul(current[i], s.add(*entry)))
    denominator = s.add(_minkowski(s, q, q), s.mul(s.const(-1), m, m))
    scale = s.mul(s.const(1j), s.inv(denominator))
    for c in range(4):
        s.out(c, s.mul(scale, s.add(*terms[c])))
    plane: list = []
    bindings = _complex_planes([(DESTINATION, 0, c) for c in range(4)], plane)
    scalar = EXACT_FACTOR + [ZERO, ZERO if mass is None else (PARAMETER, 0, mass, 0)]
    _momentum_planes([0], plane, bindings)
    bindings += [(SCALAR, 3), (SCALAR, 2)]
    aliases = list(range(8))  # the current's planes, in place
    return JitKernel("finalization", s.text(), 9, 4, plane, scalar, bindings, aliases)


def three_gluon_kernel(scale: complex, coupling: int) -> JitKernel:
    """The colour-ordered three-gluon vertex as the built-in kernel computes
    it, scale g [2 B (A.pB) - 2 A (B.pA) + (pA - pB)(A.B)], A and B the left
    and right parents, pA and pB their momenta."""
    s = SymbolicaListing()
    left = [s.param(a) for a in range(4)]
    right = [s.param(4 + a) for a in range(4)]
    pa = [s.param(8 + k) for k in range(4)]
    pb = [s.param(12 + k) for k in range(4)]
    g = s.mul(s.const(scale), s.param(16))
    ab, a, b = _minkowski(s, left, right), _minkowski(s, left, pb), _minkowski(s, right, pa)
    for mu in range(4):
        value = s.add(s.mul(s.const(2), right[mu], a), s.mul(s.const(-2), left[mu], b),
                      s.mul(s.add(pa[mu], s.mul(s.const(-1), pb[mu])), ab))
        s.out(mu, s.mul(g, value))
    plane: list = []
    bindings = _complex_planes([(PARENT, 0, a) for a in range(4)] + [(PARENT, 1, a) for a in range(4)], plane)
    scalar = EXACT_FACTOR + [ZERO, (PARAMETER, 0, coupling, 0), (PARAMETER, 1, coupling, 0)]
    _momentum_planes([0, 1], plane, bindings)
    bindings += [(SCALAR, 3), (SCALAR, 4)]
    return JitKernel("contribution", s.text(), 17, 4, plane, scalar, bindings, _destination(plane, 4),
                     parents=(4, 4))


WEDGE_PAIRS = [(0, 1), (0, 2), (0, 3), (1, 2), (1, 3), (2, 3)]


def tensor_kernel(kind: str, scale: complex, coupling: int) -> JitKernel:
    """The four-gluon vertex's halves as the built-in kernels: "wedge"
    T_t = A_mu B_nu - B_mu A_nu over the pairs (mu, nu) of WEDGE_PAIRS,
    "tensor-vector" out_mu = T_(mu nu) V^nu (T the six-component left parent),
    each times scale g."""
    s = SymbolicaListing()
    wedge = kind == "wedge"
    left = [s.param(a) for a in range(4 if wedge else 6)]
    right = [s.param(len(left) + a) for a in range(4)]
    g = s.mul(s.const(scale), s.param(len(left) + 4))
    if wedge:
        values = [s.add(s.mul(left[mu], right[nu]), s.mul(s.const(-1), right[mu], left[nu])) for mu, nu in WEDGE_PAIRS]
    else:
        t, v = left, right
        values = [s.add(s.mul(t[0], v[1]), s.mul(t[1], v[2]), s.mul(t[2], v[3])),
                  s.add(s.mul(t[0], v[0]), s.mul(t[3], v[2]), s.mul(t[4], v[3])),
                  s.add(s.mul(t[1], v[0]), s.mul(s.const(-1), t[3], v[1]), s.mul(t[5], v[3])),
                  s.add(s.mul(t[2], v[0]), s.mul(s.const(-1), t[4], v[1]), s.mul(s.const(-1), t[5], v[2]))]
    for c, value in enumerate(values):
        s.out(c, s.mul(g, value))
    plane: list = []
    bindings = _complex_planes([(PARENT, 0, a) for a in range(len(left))] + [(PARENT, 1, a) for a in range(4)], plane)
    scalar = EXACT_FACTOR + [(PARAMETER, 0, coupling, 0), (PARAMETER, 1, coupling, 0)]
    bindings += [(SCALAR, 2), (SCALAR, 3)]
    return JitKernel("contribution", s.text(), len(left) + 5, len(values), plane, scalar, bindings,
                     _destination(plane, len(values)), parents=(len(left), 4), destination=len(values))


_BUILTIN_KERNELS = {
    "corvesta.recurrence-intrinsic.color-ordered-three-vector.v1": three_gluon_kernel,
    "corvesta.recurrence-intrinsic.vector-wedge-vector.v1": lambda scale, g: tensor_kernel("wedge", scale, g),
    "corvesta.recurrence-intrinsic.antisymmetric-tensor-vector.v1":
        lambda scale, g: tensor_kernel("tensor-vector", scale, g),
}


def kernels(model: str, builtins: bool = False) -> Dict[int, JitKernel]:
    """Prepared kernel ID -> the P-kernel of every kernel native_kernels
    compiles for `model`, with the same roles, and of the massless Dirac
    states' vertices and propagators (so that a JIT catalogue can call every
    prepared kernel of the model); with `builtins` also of every evaluator
    binding whose template has a built-in gluon kernel
    (direct_templates.INTRINSICS), with the scale its template certifies."""
    out = {}
    for kernel, spec in nk.kernel_specs(model, massless=True).items():
        if spec[0] == "vertex":
            out[kernel] = vertex_kernel(spec[1], spec[2], spec[3])
        elif spec[0] == "photon-propagator":
            out[kernel] = photon_propagator_kernel()
        else:
            out[kernel] = quark_propagator_kernel(spec[1], spec[2])
    if not builtins:
        return out
    rows = nk.ti.template_rows(model)
    parameters = {p["template_string_id"].value: p["prepared_parameter_id"] for p in rows.tables["parameters"]}
    for binding in rows.tables["evaluator_bindings"]:
        names = binding["semantic_template_sequence_id"].value
        entry = dt.intrinsic_entry(str(names[0])) if names else None
        if entry is None:
            continue
        runtime, scale, parameter = entry
        if runtime == "corvesta.recurrence-intrinsic.vector-propagator-feynman.v1":
            out[binding["prepared_kernel_id"]] = photon_propagator_kernel()
        else:
            out[binding["prepared_kernel_id"]] = _BUILTIN_KERNELS[runtime](complex(*scale), parameters[parameter])
    return out


def compile_kernel(kernel: JitKernel, *, optimization_level: int = 2, compress: bool = False) -> JitKernel:
    """Compiles `kernel` into its storage-v3 image."""
    import pyvorantel._corvesta as module
    kernel.image = bytes(module._compile_tarnex_plane_application_v2(kernel.listing, kernel.inputs, kernel.outputs,
                                                                     optimization_level, compress))
    return kernel


def compile_kernels(model: str, *, builtins: bool = False, optimization_level: int = 2,
                    compress: bool = False) -> Dict[int, JitKernel]:
    """`kernels(model, builtins)`, each compiled into its storage-v3 image."""
    return {k: compile_kernel(v, optimization_level=optimization_level, compress=compress)
            for k, v in kernels(model, builtins).items()}


def executor_record(executor: int, role: int, kernel_id: int, kernel: JitKernel) -> Dict:
    """The JIT process-executor record of `kernel` (process_binding form)."""
    return {"id": executor, "role": role, "tag": pb.JIT, "kernel_id": kernel_id, "level": 2, "compressed": 0,
            "source_digest": hashlib.sha256(kernel.image).digest(), "source_path": kernel.path,
            "source_abi": PLANE_ABI, "parameter_bindings": kernel.parameter_bindings, "plane": kernel.plane,
            "scalar": kernel.scalar, "aliases": kernel.aliases}
