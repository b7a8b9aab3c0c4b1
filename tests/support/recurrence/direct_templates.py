"""The direct-template catalogue the generator hands to the lowering: one
template per direct executor, bound to an evaluator binding of the template
input, in canonical JSON with both self-describing digests (each template's
semantic digest over the template without it, the catalogue digest over the
catalogue without it), computed with hashlib."""

from __future__ import annotations

import hashlib
import json
import pickle
import struct
from typing import Dict, List, Optional

from .template_input import U32_MAX, shared_template_rows, vertex_of

DIRECT_TEMPLATE_ABI = "pyvorantel-recurrence-direct-template-v1"
PLANE_BINDING_ABI = "pyvorantel-recurrence-plane-binding-v2"
IDENTITY_FINALIZER = "corvesta.identity-finalize-in-place.v1"
CLOSURE_REDUCE = "corvesta.closure-reduce.v1:"
OPERATIONS = {"source": "initialize", "contribution": "add", "finalization": "finalize-in-place",
              "closure": "closure-add"}


def canonical(value) -> bytes:
    return json.dumps(value, sort_keys=True, separators=(",", ":"), ensure_ascii=False).encode()


def _digest_hex(label: str) -> str:
    return hashlib.sha256(label.encode()).hexdigest()


def self_digest(obj: dict, member: str) -> str:
    return hashlib.sha256(canonical({k: v for k, v in obj.items() if k != member})).hexdigest()


def _bits(value: float) -> int:
    return struct.unpack("<Q", struct.pack("<d", value))[0]


def intrinsic_scale(parameter_index: Optional[int], real: float, imag: float) -> dict:
    """The scalar projection of a contribution intrinsic: its constant as
    binary64 bit patterns, times a model parameter when one is named."""
    return {"kind": "intrinsic-scale-v1", "parameter_index": parameter_index, "constant_real_bits": _bits(real),
            "constant_imag_bits": _bits(imag)}


def payload_binding(role: str, *, kind: str = "corvesta-intrinsic", permutation=(0, 1),
                    runtime_template: Optional[str] = None, prepared_kernel_id: Optional[int] = None,
                    native_entry_point=None, intrinsic_contract: Optional[str] = "auto", label: str = "",
                    scale: Optional[dict] = None, overrides: Optional[dict] = None) -> dict:
    """A binding; an intrinsic one leaves every prepared-call member empty and
    states role, operation and its one intrinsic scale only as a
    contribution. `overrides` replaces members wholesale (a prepared call's
    library, entry point and exact-factor slots)."""
    intrinsic = kind == "corvesta-intrinsic"
    contribution = role == "contribution"
    if intrinsic_contract == "auto":
        intrinsic_contract = _digest_hex(f"intrinsic-contract:{label}") if intrinsic and contribution else None
    binding = {
        "abi": PLANE_BINDING_ABI, "contribution_parent_permutation": list(permutation),
        "destination_operation": OPERATIONS[role] if contribution or not intrinsic else None,
        "direct_application_abi": None if intrinsic else "corvesta.direct-application.v1",
        "exact_factor_scalar_slots": [], "input_plane_count": 0, "input_plane_projections": [],
        "intrinsic_contract_digest": intrinsic_contract, "kind": kind, "output_alias_inputs": [],
        "parameter_bindings": [], "payload_digest": _digest_hex(f"payload:{label}"), "payload_paths": [],
        "prepared_kernel_id": prepared_kernel_id,
        "prepared_template_semantic_digest": None if intrinsic else _digest_hex(f"prepared:{label}"),
        "role": role if contribution or not intrinsic else None, "runtime_template": runtime_template,
        "scalar_input_count": 1 if scale is not None else 0, "scalar_projections": [scale] if scale is not None else [],
        "source_application_abi": None, "source_application_path": None, "source_application_sha256": None,
        "state_plane_indices": []}
    if native_entry_point is not None:
        binding["native_entry_point"] = native_entry_point
    binding.update(overrides or {})
    return binding


def template(role: str, binding_id: int, names: List[str], *, parents=(), destination=4, momenta=0, couplings=0,
             parameters=0, backend="cpp", target="x86_64-unknown-linux-gnu", portable=False, level=3,
             **payload) -> dict:
    label = f"{role}:{binding_id}:{','.join(names)}"
    return {
        "abi": DIRECT_TEMPLATE_ABI, "alignment_bytes": 64, "backend": backend, "coupling_slot_count": couplings,
        "destination_aliasing": role == "finalization", "destination_component_count": destination,
        "destination_operation": OPERATIONS[role], "direct_executor_id": 0, "evaluator_binding_id": binding_id,
        "evaluator_resolver_key": f"resolver:{label}", "exact_expression_digest": _digest_hex(f"exact:{label}"),
        "momentum_operand_count": momenta, "optimization_level": level, "parameter_slot_count": parameters,
        "parent_arity": len(parents), "parent_component_counts": list(parents),
        "payload_binding": payload_binding(role, label=label, **payload), "portable": portable, "role": role,
        "semantic_digest": "", "semantic_template_ids": sorted(names, key=str.encode), "simd_axis": "points-contiguous",
        "target_triple": target, "template_id": f"direct:{label}"}


def seal(catalog: dict) -> dict:
    """Numbers the templates densely and recomputes every digest."""
    for i, t in enumerate(catalog["templates"]):
        t["direct_executor_id"] = i
        t["semantic_digest"] = self_digest(t, "semantic_digest")
    catalog["catalog_digest"] = self_digest(catalog, "catalog_digest")
    return catalog


def catalog(templates: List[dict], *, template_catalog_digest: str, compiled_model_digest: str,
            prepared_kernel_pack_digest: str, backend="cpp", target="x86_64-unknown-linux-gnu", portable=False,
            level=3) -> dict:
    return seal({
        "abi": DIRECT_TEMPLATE_ABI, "backend": backend, "backend_abi": "corvesta.recurrence-direct-backend.v1",
        "canonicalization_abi": "pyvorantel-canonical-json-v1", "catalog_digest": "",
        "compiled_model_digest": compiled_model_digest, "optimization_level": level,
        "optimization_settings_digest": _digest_hex("optimization-settings"), "portable": portable,
        "prepared_kernel_contract_digest": _digest_hex("prepared-kernel-contract"),
        "prepared_kernel_pack_digest": prepared_kernel_pack_digest,
        "prepared_kernel_payload_digest": _digest_hex("prepared-kernel-payload"),
        "recurrence_template_catalog_digest": template_catalog_digest, "target_triple": target,
        "templates": templates})


# The built-in kernels of the model templates that have one, by the vertex a
# transition realises (every spin combination of a vertex runs its one kernel)
# or by semantic template name: (intrinsic, constant scale, coupling
# parameter) for a contribution, (intrinsic, None, None) otherwise.  With these
# scales the engine's vertices are the textbook colour-ordered Feynman rules
# of berends_giele.py: the three-vector kernel 2(A.pB)B - 2(B.pA)A +
# (pA - pB)(A.B) is the three-gluon vertex times sqrt2 / i on conserved
# currents, and the four-gluon vertex
# i g^2 [(J1.J3) J2 - (J1.J2) J3 / 2 - (J2.J3) J1 / 2] is the exchange of the
# auxiliary tensor: a wedge (scale g) contracted by the tensor-vector kernel
# (scale i g / 2), whose two orders the lowering adds with their colour signs;
# the Feynman propagator kernel is -i/p^2 as in the reference.  Sources and
# closures run the built-in kernel their evaluator binding names.
INV_SQRT2 = struct.unpack("<d", struct.pack("<Q", 0x3FE6A09E667F3BCD))[0]
INTRINSICS = {
    "tr:gluon+gluon>gluon": ("corvesta.recurrence-intrinsic.color-ordered-three-vector.v1", (0.0, INV_SQRT2), "param:G"),
    "tr:gluon+gluon>gluon-tensor": ("corvesta.recurrence-intrinsic.vector-wedge-vector.v1", (1.0, 0.0), "param:G"),
    "tr:gluon-tensor+gluon>gluon": ("corvesta.recurrence-intrinsic.antisymmetric-tensor-vector.v1", (0.0, 0.5),
                                    "param:G"),
    "prop:gluon": ("corvesta.recurrence-intrinsic.vector-propagator-feynman.v1", None, None),
}


def intrinsic_entry(name: str):
    """The INTRINSICS entry of a semantic template name, if any."""
    return INTRINSICS.get(f"tr:{vertex_of(name)}" if name.startswith("tr:") else name)


def intrinsic_of(name: str) -> Optional[str]:
    """The built-in kernel INTRINSICS gives a semantic template, if any."""
    entry = intrinsic_entry(name)
    return entry[0] if entry is not None else None


def _runtime_payload(role: str, name: str, binding: dict, parameters: dict, libraries: dict, jit: dict) -> dict:
    """The payload the direct runtime binds (every one passes the plane-binding
    proof): the binding's prepared kernel as the JIT P-kernel `jit` gives
    it; else the built-in kernel of INTRINSICS, with its coupling scale on a
    contribution, or of the binding's own runtime template (sources,
    closures); else the binding's prepared kernel called natively, from the
    (path, SHA-256) `libraries` gives its kernel or a library of its own
    whose digest stands for bytes no test loads."""
    if binding["prepared_kernel_id"] in jit:
        kernel = binding["prepared_kernel_id"]
        return dict(kind="prepared-direct-call", prepared_kernel_id=kernel, intrinsic_contract=None,
                    overrides=jit[kernel].catalog_binding())
    entry = intrinsic_entry(name)
    if entry is not None:
        runtime, scale, parameter = entry
        if role != "contribution":
            return dict(runtime_template=runtime)
        return dict(runtime_template=runtime, scale=intrinsic_scale(parameters[parameter], *scale))
    own = binding["runtime_template_string_id"]
    if own != U32_MAX:
        return dict(runtime_template=own.value)
    if role == "closure":
        # A prepared closure that pairs its inputs' spins contracts them
        # component by component all the same: the core's reduction.
        signature = binding["callable_signature_digest_id"].value
        return dict(runtime_template=f"{CLOSURE_REDUCE}{signature.hex()[:24]}")
    kernel = binding["prepared_kernel_id"]
    library, digest = libraries.get(kernel, (f"kernels/k{kernel:08x}.so", _digest_hex(f"library:{kernel}")))
    return dict(kind="prepared-direct-call", prepared_kernel_id=kernel, intrinsic_contract=None,
                native_entry_point=f"pyvorantel_recurrence_direct_{role}_k{kernel:08x}_v1",
                overrides={"direct_application_abi": "pyvorantel-recurrence-native-direct-library-v1",
                           "exact_factor_scalar_slots": [0, 1], "payload_paths": [library],
                           "scalar_input_count": 2,
                           "scalar_projections": [{"kind": "exact-factor", "imaginary": False},
                                                  {"kind": "exact-factor", "imaginary": True}],
                           "source_application_abi": "symbolica.compiled-cpp.complex-f64.v1",
                           "source_application_path": library,
                           "source_application_sha256": digest})


JIT_TARGET = "tarnex-storage-v3-portable"


# The plain catalogue of each model (neither libraries nor JIT kernels)
# this process made, pickled: the lowerings and their executors ask for it
# some two hundred times a run; every caller gets a copy of its own.
_MODEL_CATALOGS: Dict[str, bytes] = {}


def model_catalog(model: str, libraries: Optional[dict] = None, jit: Optional[dict] = None) -> dict:
    """_model_catalog's catalogue; the plain one of a model is made once a
    process and copied."""
    if libraries is not None or jit is not None:
        return _model_catalog(model, libraries, jit)
    stored = _MODEL_CATALOGS.get(model)
    if stored is None:
        stored = _MODEL_CATALOGS[model] = pickle.dumps(_model_catalog(model), protocol=pickle.HIGHEST_PROTOCOL)
    return pickle.loads(stored)


def _model_catalog(model: str, libraries: Optional[dict] = None, jit: Optional[dict] = None) -> dict:
    """The catalogue of a template-input model: per evaluator binding one
    template of its role (sources, contributions, propagator finalizations,
    closures), plus the generic identity finalizer, each with the payload the
    direct runtime binds (`_runtime_payload`); the lowering reads the same
    catalogue, so a plan and its executors share one digest. `libraries`
    maps prepared kernel IDs to the (payload path, SHA-256 hex) of the
    native library compiled for them (native_kernels.library_table). `jit`
    maps prepared kernel IDs to compiled JIT P-kernels (jit_kernels): the
    catalogue is then a portable O2 JIT catalogue whose templates of those
    kernels call their plane applications, with the P-kernels' shapes."""
    rows = shared_template_rows(model)
    parameters = {p["template_string_id"].value: p["prepared_parameter_id"] for p in rows.tables["parameters"]}
    policy = dict(backend="jit", target=JIT_TARGET, portable=True, level=2) if jit else {}
    templates = []
    role_of = {0: "source", 1: "contribution", 2: "finalization", 3: "closure"}
    for b in rows.tables["evaluator_bindings"]:
        role = role_of.get(b.get("contract_kind", 1), "contribution")
        names = [str(n) for n in b["semantic_template_sequence_id"].value] or [f"binding:{b['id']}"]
        parents = {"source": (), "contribution": (4, 4), "finalization": (), "closure": (4, 4)}[role]
        destination, momenta = 4, len(parents)
        if b["prepared_kernel_id"] in (jit or {}):
            # A P-kernel reads the momenta of its parents, or a propagator's
            # own momentum.
            kernel = jit[b["prepared_kernel_id"]]
            parents, destination, momenta = kernel.parents, kernel.destination, max(len(kernel.parents), 1)
        templates.append(template(role, b["id"], names, parents=parents, destination=destination,
                                  momenta=momenta, **policy,
                                  **_runtime_payload(role, names[0], b, parameters, libraries or {}, jit or {})))
    templates.append(template("finalization", U32_MAX - 1, [IDENTITY_FINALIZER], runtime_template=IDENTITY_FINALIZER,
                              intrinsic_contract=None, **policy))
    # The digests a build of the rows names (TemplateRows.build), without
    # building them.
    return catalog(templates, template_catalog_digest=rows.catalog_digest.hex(),
                   compiled_model_digest=rows.compiled_model_digest.hex(),
                   prepared_kernel_pack_digest=rows.prepared_kernel_pack_digest.hex(), **policy)


RUNTIME_INTRINSICS = {"source": "corvesta.source-fill.vector-helicity.v1",
                      "contribution": "corvesta.recurrence-intrinsic.color-ordered-three-vector.v1",
                      "finalization": "corvesta.recurrence-intrinsic.vector-propagator-feynman.v1",
                      "closure": "corvesta.closure-reduce.v1:vector-dot"}


def runtime_payload_binding(role: str, label: str, runtime_template: Optional[str] = None) -> dict:
    """A built-in intrinsic binding of its role's stand-in kernel as a loaded
    runtime reads it; a contribution carries one intrinsic scale (1 + 0i)
    with its certified contract."""
    scale = intrinsic_scale(None, 1.0, 0.0) if role == "contribution" else None
    return payload_binding(role, runtime_template=runtime_template or RUNTIME_INTRINSICS[role], label=label,
                           scale=scale)


def runtime_catalog(model: str = "qcd") -> dict:
    """The templates of `model_catalog` with every one bound to the built-in
    stand-in intrinsic of its role (the identity finalizer kept), in the form
    the runtime loads it from a prepared kernel pack."""
    built = model_catalog(model)
    for t in built["templates"]:
        name = t["payload_binding"]["runtime_template"]
        t["payload_binding"] = runtime_payload_binding(t["role"], t["template_id"],
                                                       name if name == IDENTITY_FINALIZER else None)
    return seal(built)
