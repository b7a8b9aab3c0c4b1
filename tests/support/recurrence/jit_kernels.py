"""The prepared kernels of a QED template-input model as JIT P-kernels: the
same vertices and photon propagator native_kernels compiles into a C
library, written as Symbolica listings (artifact_builder.SymbolicaListing),
compiled by the module's `_compile_tarnex_plane_application_v2` and bound
by JIT process-executor records (process_binding tag JIT).

A P-kernel computes one row's value without the row's exact factor; the
executor scales it by the factor and adds it to (or, with the row's
overwrite flag, stores it in) the destination, or for the in-place
propagator stores it back into the current.

  contribution: inputs the two parents' four components then the coupling
  "param:ee" (a broadcast parameter), outputs the destination's four
  components (kernel = g times the vertex of native_kernels);
  finalization: inputs the current's four components then the momentum
  (real planes, imaginary parts a broadcast literal 0), outputs the
  current (kernel = current times -i / p^2).

    kernels = jit_kernels.compile_kernels("qed-flavours")
    record = jit_kernels.executor_record(executor_id, role, kernels[kernel_id])
"""

from __future__ import annotations

import hashlib
from dataclasses import dataclass
from typing import Dict, List, Tuple

from tests.support.artifact_builder import SymbolicaListing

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

    @property
    def path(self) -> str:
        return f"{ROOT}/k{hashlib.sha256(self.listing.encode()).hexdigest()[:16]}.tnx"


def _complex_planes(handles, plane):
    """Parameter bindings of complex values whose real and imaginary planes
    are the given (tag, operand, component) handles."""
    bindings = []
    for tag, operand, component in handles:
        for imaginary in (0, 1):
            plane.append((tag, operand, component, imaginary))
            bindings.append((PLANE, len(plane) - 1))
    return bindings


def vertex_kernel(kind: str, coupling: int) -> JitKernel:
    s = SymbolicaListing()
    left = [s.param(a) for a in range(4)]
    right = [s.param(4 + a) for a in range(4)]
    g = s.param(8)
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
    return JitKernel("contribution", s.text(), 9, 4, plane, scalar, bindings, aliases)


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


def kernels(model: str) -> Dict[int, JitKernel]:
    """Prepared kernel ID -> the P-kernel of every kernel native_kernels
    compiles for `model`, with the same roles."""
    rows = nk.ti.template_rows(model)
    coupling = next(p["prepared_parameter_id"] for p in rows.tables["parameters"]
                    if p["template_string_id"].value == "param:ee")
    out = {}
    for binding in rows.tables["evaluator_bindings"]:
        name = str(binding["semantic_template_sequence_id"].value[0])
        kind = pi.qed_vertex_kind(name)
        if kind is not None:
            out[binding["prepared_kernel_id"]] = vertex_kernel(kind, coupling)
        elif name == "prop:photon":
            out[binding["prepared_kernel_id"]] = photon_propagator_kernel()
    return out


def compile_kernels(model: str, *, optimization_level: int = 2, compress: bool = False) -> Dict[int, JitKernel]:
    """`kernels(model)`, each compiled into its storage-v3 image."""
    import pyvorantel._corvesta as module
    out = kernels(model)
    for k in out.values():
        k.image = bytes(module._compile_tarnex_plane_application_v2(k.listing, k.inputs, k.outputs,
                                                                    optimization_level, compress))
    return out


def executor_record(executor: int, role: int, kernel_id: int, kernel: JitKernel) -> Dict:
    """The JIT process-executor record of `kernel` (process_binding form)."""
    return {"id": executor, "role": role, "tag": pb.JIT, "kernel_id": kernel_id, "level": 2, "compressed": 0,
            "source_digest": hashlib.sha256(kernel.image).digest(), "source_path": kernel.path,
            "source_abi": PLANE_ABI, "parameter_bindings": kernel.parameter_bindings, "plane": kernel.plane,
            "scalar": kernel.scalar, "aliases": kernel.aliases}
