"""The whole recurrence artifact of a process, written from what
`_lower_recurrence_direct_v2` returns: the shared runtime container at
"recurrence/schedules/<S>/recurrence-runtime.qelbin" (S the builder-input
digest), and in "processes/<id>/" the process binding ("QELRDBN4", an
identity remap and one executor record per executor the plan's row groups
use), "execution.json", "physics.json"; "artifact.json" over all of them.

Every executor is bound to the built-in intrinsic of its template
(intrinsic_by_template; a stand-in for templates without one), or with
`native` every contribution executor to a C library compiled here and
declared as an evaluator-state payload.

    built = lowered_artifact(tmp_path / "art", processes.gluons(4), "qcd")
    root = built.builder.write()
"""

from __future__ import annotations

import contextlib
import copy
import fcntl
import functools
import hashlib
import itertools
import json
import os
import pickle
import struct
import tempfile
import time
from dataclasses import dataclass
from pathlib import Path
from types import SimpleNamespace
from typing import Any, Dict, List, Optional

from tests.support.artifact_builder import (EAGER_KERNEL_PACK_PATH, NATIVE_TRIPLE, ArtifactBuilder, add_native_library,
                                           canonical_json, native_kernel_pack, runtime_physics,
                                           validated_jit_kernel_pack)
from tests.support.qelbin import read_qelbin

from . import direct_plan as dp
from . import direct_templates as dt
from . import execution_manifest as em
from . import process_binding as pb
from . import semantic_catalog as sc
from . import template_input as ti

OPTIONS = dict(point_tile_size=64, workspace_mib=64, relation_discovery_mode="off",
               relation_discovery_precision_digits=80, relation_discovery_probe_count=2,
               relation_discovery_verification_probe_count=2, relation_discovery_relative_tolerance=1e-12,
               relation_discovery_absolute_tolerance=0.0, relation_discovery_seed=0, color_accuracy="lc")

# The built-in intrinsic of a template of the template input: the kernel
# direct_templates.INTRINSICS gives its semantic templates (the colour-ordered
# three-gluon vertex, the four-gluon vertex through the auxiliary tensor, the
# Feynman-gauge gluon propagator) or the identity finalizer. A template
# without one (the QED vertices, which need prepared kernels) gets the role's
# stand-in below, which loads but does not compute that vertex; so does every
# closure (the V . V reduction). A built-in contribution carries the scale its
# catalogue template certifies (a constant times a model parameter); a
# stand-in scales by 1 + 0i.
def intrinsic_by_template(names) -> Optional[str]:
    if dt.IDENTITY_FINALIZER in names:
        return dt.IDENTITY_FINALIZER
    return next((dt.intrinsic_of(n) for n in names if dt.intrinsic_of(n) is not None), None)


STAND_IN_INTRINSIC = {pb.CONTRIBUTION: "corvesta.recurrence-intrinsic.color-ordered-three-vector.v1",
                      pb.FINALIZATION: "corvesta.recurrence-intrinsic.vector-propagator-feynman.v1",
                      pb.CLOSURE: "corvesta.closure-reduce.v1:vector-dot"}
ONE = struct.unpack("<Q", struct.pack("<d", 1.0))[0]
ROLE_NAMES = {pb.SOURCE: "source", pb.CONTRIBUTION: "contribution", pb.FINALIZATION: "finalization",
              pb.CLOSURE: "closure"}

PARTICLE_NAMES = {21: "g", 11: "e-", -11: "e+", 13: "mu-", -13: "mu+", 2: "u", -2: "u~", 6: "t", -6: "t~"}
NATIVE_LIBRARY = "model/eager-kernels/recurrence-contributions.so"
PORTABLE_EXECUTOR_TARGET = "tarnex-storage-v3-portable"


def rebind(built: "LoweredArtifact") -> None:
    """Re-encodes `built.binding` after an edit and declares it again, with
    its record in "execution.json"."""
    payload, _ = pb.encode(built.binding)
    key = built.manifest["key"]
    path = f"processes/{key}/recurrence-binding.bin"
    built.builder.payloads = [p for p in built.builder.payloads if p["path"] != path]
    built.builder.add_payload(path, payload, role="evaluator-state", media_type="application/octet-stream",
                              process_id=key)
    built.manifest["plan"]["process_binding"] = pb.binding_record(built.binding, payload)
    built.builder.write_executions()


@dataclass
class LoweredArtifact:
    model: str
    builder: ArtifactBuilder
    result: Dict[str, Any]
    plan: Dict[str, Any]          # the independent decoder's header and tables
    binding: Dict[str, Any]       # process_binding.encode's input
    manifest: Dict[str, Any]      # "execution.json"
    physics: Dict[str, Any]
    catalog: Optional[Dict[str, Any]] = None  # the Direct-Arena catalogue the pack carries
    lowering_catalog: Optional[Dict[str, Any]] = None  # the catalogue the plan was lowered against


DIRECT_TEMPLATE_PLACEHOLDER = "@@recurrence-direct-template@@"


def recurrence_kernel_pack(catalog: Dict[str, Any], prepared_kernel_pack_digest: str) -> Dict[str, Any]:
    """The prepared kernel pack "model/eager-kernel-pack.json" of a
    recurrence artifact: a valid pack whose vertex kernels are the prepared
    kernels the catalogue's templates call (one stand-in kernel when none is
    called), its provenance naming the pack and catalogue digests the
    manifest declares, and the catalogue as its "recurrence_direct_template"
    member (placed by recurrence_kernel_pack_text). A native catalogue gets a
    native pack for this host, each called kernel's compiled evaluator naming
    the library the template calls; a JIT catalogue (direct_templates.model_catalog with jit) the
    portable O2 JIT pack, each called kernel's plane application being the
    P-kernel image the template calls."""
    called = {t["payload_binding"]["prepared_kernel_id"]: t["payload_binding"]["source_application_path"]
              for t in catalog["templates"] if t["payload_binding"].get("prepared_kernel_id") is not None}
    vertex_ids = tuple(sorted(called)) or (3,)
    jit = catalog["backend"] == "jit"
    pack = validated_jit_kernel_pack(vertex_ids=vertex_ids) if jit else native_kernel_pack("cpp", vertex_ids=vertex_ids)
    for kernel in pack["kernels"]:
        if kernel["kernel_id"] in called:
            evaluator = kernel["f64_evaluator_manifest"]
            if jit:
                evaluator["plane_application"]["application_path"] = called[kernel["kernel_id"]]
            else:
                evaluator["library_path"] = called[kernel["kernel_id"]]
    pack["provenance"] = {"model": "recurrence", "prepared_kernel_pack_digest": prepared_kernel_pack_digest,
                          "direct_template_catalog_digest": catalog["catalog_digest"]}
    pack["recurrence_direct_template"] = DIRECT_TEMPLATE_PLACEHOLDER
    return pack


def recurrence_kernel_pack_text(pack: Dict[str, Any], catalog: Optional[Dict[str, Any]]) -> str:
    """The pack as written, its catalogue (when `pack` still names one) as
    indented source text."""
    from tests.support.artifact_builder import prepared_kernel_pack_text
    text = prepared_kernel_pack_text(pack)
    return text.replace(json.dumps(DIRECT_TEMPLATE_PLACEHOLDER), json.dumps(catalog, indent=1))


def install_kernel_pack(builder: ArtifactBuilder, text: str) -> None:
    """(Re)declares `text` as the artifact's prepared kernel pack."""
    builder.payloads = [p for p in builder.payloads if p["path"] != EAGER_KERNEL_PACK_PATH]
    builder.add_payload(EAGER_KERNEL_PACK_PATH, text.encode("utf-8"), role="evaluator-manifest")


def _expression(process) -> str:
    names = [PARTICLE_NAMES.get(leg.pdg, str(leg.pdg)) for leg in process.legs]
    initial = [n for n, leg in zip(names, process.legs) if leg.initial]
    final = [n for n, leg in zip(names, process.legs) if not leg.initial]
    return " ".join(initial) + " > " + " ".join(final)


def lower_to_file(process, model: str, options: Dict[str, Any], catalog: Dict[str, Any], directory,
                  layout: str = "replay", runtime_contracts: bool = False, replay: bool = False,
                  reflection_classes: bool = False, helicity_support: bool = False):
    """Lowers `process` into "recurrence-runtime.qelbin" under `directory`
    (and, for a union layout, its helicity dispatch beside it); returns
    (templates, builder input, result, path of the container). The container
    stays on disk: at g g -> 6 g it is over a gigabyte, which a caller hashes
    from the file (file_sha256) instead of holding it beside the lowering's
    result. With `runtime_contracts` the template catalogue carries the
    runtime-helicity contracts whatever the layout (a companion and its
    primary must share one catalogue); `replay` keeps the replay partitions
    of a contracted-colour plan; `reflection_classes` proves the four-gluon
    vertex's word reversal too (construction.reflection_classes);
    `helicity_support` declares the tree-level helicity-support proof of
    pure massless gluons on a contracted-colour builder input
    (construction.with_helicity_proofs), so that the builder closes only
    the helicities with at least two of either sign."""
    import pyvorantel._corvesta as c
    templates, builder = _lowering_inputs(process, model, layout, runtime_contracts, replay, reflection_classes,
                                          helicity_support)
    catalog = dt.canonical(catalog)
    destination = Path(directory) / "recurrence-runtime.qelbin"
    # An all-flow-union plan is written with its resolved-helicity dispatch.
    dispatch = Path(directory) / "recurrence-helicity-dispatch-v1.bin"
    if layout == "union":
        options = {**options, "helicity_dispatch_destination": str(dispatch)}
    result = c._lower_recurrence_direct_v2(builder, templates, catalog, templates.prepared_kernel_pack_digest,
                                           builder.digest, str(destination), **options)
    result["helicity_dispatch_bytes"] = dispatch.read_bytes() if layout == "union" else None
    return templates, builder, result, destination


def _lowering_inputs(process, model: str, layout: str, runtime_contracts: bool, replay: bool,
                     reflection_classes: bool, helicity_support: bool):
    """The built template input and builder input lower_to_file lowers."""
    if helicity_support and layout != "full":
        raise ValueError("the helicity-support proof is declared on contracted-colour builder input only")
    templates = _built_templates(model, reflection_classes, layout == "union" or runtime_contracts)
    if layout == "union":
        from .construction import all_flow_union
        builder = all_flow_union(copy.copy(process)).build()
    if layout == "full":
        from .construction import contracted_color, with_helicity_proofs
        builder_rows = contracted_color(copy.copy(process), replay=replay)
        if helicity_support:
            builder_rows = with_helicity_proofs(builder_rows, support=True, flip=False)
        builder = builder_rows.build()
    elif layout == "replay":
        builder = process.builder_rows().build()
    return templates, builder


# The template input each (model, proofs, contracts) builds: some 120
# lowerings a run build one of a few, 20 ms or more each.
_BUILT_TEMPLATES: Dict[tuple, Any] = {}


def _built_templates(model: str, reflection_classes: bool, runtime_contracts: bool):
    """The built template input of `model`, with the four-gluon vertex's
    word-reversal proofs (construction.reflection_classes) and the
    runtime-helicity contracts when asked. Each caller gets tables and
    columns of its own around the one build's column arrays, which are
    read-only and own their storage as the engine requires (an unpickled
    copy of an array is either writable or a view of the pickle's bytes)."""
    key = (model, reflection_classes, runtime_contracts)
    built = _BUILT_TEMPLATES.get(key)
    if built is None:
        rows = ti.template_rows(model)
        if reflection_classes:
            from .construction import reflection_classes as prove_reflections
            rows = prove_reflections(rows)
        if runtime_contracts:
            rows = ti.runtime_helicity_contracts(rows)
        built = _BUILT_TEMPLATES[key] = rows.build()
    tables = [SimpleNamespace(**{**vars(t), "columns": [SimpleNamespace(**vars(c)) for c in t.columns]})
              for t in built.tables]
    return SimpleNamespace(**{**vars(built), "tables": tables})


_CHUNK = 1 << 22


def file_sha256(path) -> str:
    """The SHA-256 of a file, read a chunk at a time."""
    digest = hashlib.sha256()
    with open(path, "rb") as f:
        while chunk := f.read(_CHUNK):
            digest.update(chunk)
    return digest.hexdigest()


def _lower(process, model: str, options: Dict[str, Any], catalog: Dict[str, Any], layout: str = "replay",
           runtime_contracts: bool = False, replay: bool = False, reflection_classes: bool = False,
           helicity_support: bool = False):
    """Lowers `process` (lower_to_file, in a temporary folder); returns
    (templates, builder input, result, container bytes) and, for a union
    layout, the published helicity dispatch bytes as the result's
    "helicity_dispatch_bytes". For the processes whose artifacts are built
    whole; a large plan is better hashed from its file (lower_to_file)."""
    try:
        key = pickle.dumps((process, model, options, catalog, layout, runtime_contracts, replay, reflection_classes,
                            helicity_support), protocol=pickle.HIGHEST_PROTOCOL)
    except (pickle.PicklingError, TypeError, AttributeError):
        key = None
    stored = _LOWERINGS.pop(key, None) if key is not None else None
    with _claimed(key if stored is None else None, LOWERING_PREFIX):
        if stored is None and key is not None:
            stored = _shared(key, LOWERING_PREFIX)
        if stored is not None:
            # The templates and the builder input as lower_to_file makes them
            # (milliseconds), the lowering's own outputs as it gave them.
            _keep_lowering(key, stored)
            templates, builder = _lowering_inputs(process, model, layout, runtime_contracts, replay,
                                                  reflection_classes, helicity_support)
            result, container = pickle.loads(stored)
            return templates, builder, result, container
        start = time.monotonic()
        with tempfile.TemporaryDirectory() as tmp:
            templates, builder, result, path = lower_to_file(process, model, options, catalog, tmp, layout=layout,
                                                             runtime_contracts=runtime_contracts, replay=replay,
                                                             reflection_classes=reflection_classes,
                                                             helicity_support=helicity_support)
            container = path.read_bytes()
        if key is not None and len(container) <= _LOWERING_BYTE_LIMIT // 4:
            stored = pickle.dumps((result, container), protocol=pickle.HIGHEST_PROTOCOL)
            _keep_lowering(key, stored)
            if time.monotonic() - start >= _SHARED_SECONDS:
                _share(key, stored, LOWERING_PREFIX)
    return templates, builder, result, container


# The lowerings _lower made in this process, keyed by its arguments, as
# pickles of the result and the container: artifacts that differ only past
# the lowering (the colour reducer, the parameters, native or prepared
# kernels of the same catalogue) lower one plan, a second or more for six
# gluons, which a copy from the first costs milliseconds of. The lowering
# is deterministic (test_recurrence_lowering_determinism). Bounded in bytes,
# the least recently used leaving first: the plans that repeat are 10 MB at
# most, and a worker's peak memory grows by the bound.
_LOWERINGS: Dict[bytes, bytes] = {}

# The largest plan member an artifact is built around: its decode into one
# Python dict a row takes some twenty times its bytes, and the shared-current
# plans of g g -> 6 g (over a gigabyte) would take the machine's memory.
PLAN_DECODE_BYTE_LIMIT = 256 << 20
_LOWERING_BYTE_LIMIT = 96 << 20


def _keep_lowering(key: bytes, stored: bytes) -> None:
    _LOWERINGS[key] = stored
    while sum(len(v) for v in _LOWERINGS.values()) > _LOWERING_BYTE_LIMIT and len(_LOWERINGS) > 1:
        del _LOWERINGS[next(iter(_LOWERINGS))]


def _executors(tables: Dict[str, Any], catalog: Dict[str, Any], native: Optional[Dict[int, int]],
               prepared: bool = False, jit: Optional[Dict[int, Any]] = None,
               stand_ins: bool = False) -> List[Dict[str, Any]]:
    # A contribution writes as many components as the currents its rows
    # add into (the auxiliary tensor has six). The arena reuses component
    # bases across stages, so a current is found by its base and stage.
    width = {(c["component_base"], c["stage"]): c["component_count"] for c in tables["currents"]}
    roles, components = {}, {}
    for g in tables["row_groups"]:
        if g["executor"] != dt.U32_MAX:
            roles.setdefault(g["executor"], g["role"])
            if g["role"] == pb.CONTRIBUTION and g["row_count"]:
                components.setdefault(g["executor"],
                                      width[tables["contributions"][g["row_start"]]["destination"], g["stage"]])
    out = []
    for executor, role in sorted(roles.items()):
        names = catalog["templates"][executor]["semantic_template_ids"]
        binding = catalog["templates"][executor]["payload_binding"]
        intrinsic = intrinsic_by_template(names)
        if (role != pb.SOURCE and binding["kind"] == "prepared-direct-call" and not prepared and jit is None
                and native is None and not stand_ins):
            # A stand-in intrinsic computes something else than the prepared
            # kernel it replaces (a quark vertex, a photon propagator): the
            # artifact would load and return meaningless values.
            raise ValueError(f"executor {executor} ({', '.join(names)}) is a prepared kernel call: build the "
                             "artifact with prepared kernels (prepared=True or \"jit\"), or ask for stand_ins")
        if role == pb.SOURCE:
            out.append({"id": executor, "role": role, "tag": pb.NONE})
        elif jit is not None and binding["kind"] == "prepared-direct-call":
            # The template's prepared kernel as a JIT P-kernel.
            from . import jit_kernels as jk
            kernel_id = binding["prepared_kernel_id"]
            record = jk.executor_record(executor, role, kernel_id, jit[kernel_id])
            if role == pb.CONTRIBUTION:
                record["components"] = components[executor]
            out.append(record)
        elif prepared and binding["kind"] == "prepared-direct-call":
            # The template's own prepared call into the compiled library.
            kernel_id = binding["prepared_kernel_id"]
            record = {"id": executor, "role": role, "tag": pb.NATIVE, "kernel_id": kernel_id, "coupling": None,
                      "library_path": binding["source_application_path"],
                      "entry_point": f"pyvorantel_recurrence_direct_{ROLE_NAMES[role]}_k{kernel_id:08x}_v1"}
            if role == pb.CONTRIBUTION:
                record["components"] = components[executor]
            out.append(record)
        elif role == pb.CONTRIBUTION and native is not None:
            kernel_id = native[executor]
            out.append({"id": executor, "role": role, "tag": pb.NATIVE, "kernel_id": kernel_id, "coupling": None,
                        "components": components[executor],
                        "library_path": NATIVE_LIBRARY,
                        "entry_point": f"pyvorantel_recurrence_direct_contribution_k{kernel_id:08x}_v1"})
        elif role == pb.CONTRIBUTION:
            out.append({"id": executor, "role": role, "tag": pb.INTRINSIC,
                        "scale": _catalog_scale(catalog["templates"][executor]) if intrinsic else (ONE, 0, None),
                        "components": components[executor], "template": intrinsic or STAND_IN_INTRINSIC[role]})
        elif role == pb.CLOSURE and binding["kind"] == "corvesta-intrinsic" and binding["runtime_template"]:
            # The closure reduction the template names (vector or spinor
            # lines alike).
            out.append({"id": executor, "role": role, "tag": pb.INTRINSIC, "template": binding["runtime_template"]})
        else:
            out.append({"id": executor, "role": role, "tag": pb.INTRINSIC,
                        "template": intrinsic or STAND_IN_INTRINSIC[role]})
    return out


def _catalog_scale(template: Dict[str, Any]):
    """The certified scale of a built-in contribution, as its catalogue
    template states it: (real bits, imaginary bits, parameter or None)."""
    (p,) = template["payload_binding"]["scalar_projections"]
    return (p["constant_real_bits"], p["constant_imag_bits"], p["parameter_index"])


def _identity(pdg: int) -> Dict[str, Any]:
    name = PARTICLE_NAMES.get(pdg, str(pdg))
    anti = PARTICLE_NAMES.get(-pdg, name) if pdg != 21 else name
    self_conjugate = pdg == 21
    return {"canonical_id": name, "species_id": name.rstrip("+-~"), "anti_canonical_id": anti, "display_name": name,
            "anti_display_name": anti, "pdg_label": pdg, "anti_pdg_label": pdg if self_conjugate else -pdg,
            "orientation": "self-conjugate" if self_conjugate else ("particle" if pdg > 0 else "antiparticle"),
            "self_conjugate": self_conjugate}


def _source_templates(process, model: str, tables: Dict[str, Any]) -> List[Dict[str, Any]]:
    """One SourceIR template per template the plan's source rows name: the
    particle of the row's leg, its spin state as the helicity (gluons are
    four-component vectors, fermions four-component spinors). The row's
    crossed spin state is the template's own. A fermion's spin state is its
    helicity counted outgoing, so on an initial leg the crossing negates the
    helicity back to the one the template names; its spinor orientation is
    that of the template's current state (antiparticle for the
    anti-fermion states)."""
    names = {v: k for k, v in ti.source_ids(model).items()}
    orientation = {str(c["template_string_id"].value): c["orientation"]
                   for c in ti.shared_template_rows(model).tables["current_states"]}
    by_template: Dict[int, Any] = {}
    for row in tables["sources"]:
        if not tables["source_dispatch_variants"]:
            by_template.setdefault(row["template"], (process.legs[row["slot"]].pdg, row["spin_state"]))
    # Under all-flow union a row names its dispatch domain; the templates
    # are those of its variants, each with its crossed spin state.
    for v in tables["source_dispatch_variants"]:
        slot = tables["sources"][v["source_row"]]["slot"]
        by_template.setdefault(v["source_template"], (process.legs[slot].pdg, v["crossed_spin_state"]))
    out = []
    for t, (pdg, spin) in sorted(by_template.items()):
        vector = pdg == 21
        crossing = {"momentum_transform": "identity", "helicity_factor": 1 if vector else -1, "chirality_factor": 1,
                    "spin_state_factor": 1, "phase": [1.0, 0.0]}
        identity = _identity(pdg)
        if not vector and t in names:
            identity["orientation"] = "antiparticle" if orientation[f"cs:{names[t].split(':')[1]}"] == 1 else "particle"
        states = [{"helicity": h, "chirality": 0, "spin_state": h} for h in (-1, 1)]
        mass = mass_parameter_of(model, pdg)
        out.append({
            "source_template_id": t, "current_state_template_id": 0, "dimension": 4, "helicity": spin,
            "chirality": 0, "spin_state": spin,
            "source_ir": {"identity": identity, "statistics": "boson" if vector else "fermion",
                          "wavefunction_family": "vector" if vector else "fermion", "component_dimension": 4,
                          "states": states, "crossing": dict(crossing), "basis": "helicity",
                          "mass_parameter": None if mass is None else f"p{mass}",
                          "width_parameter": None},
            "crossing": dict(crossing)})
    return out


# The particles whose sources carry a mass, by model: (pdg, the mass
# parameter's template string).
MASSIVE_PARTICLES = {"qcd-top": {6: "param:MT", -6: "param:MT"}}


def mass_parameter_of(model: str, pdg: int):
    """The prepared parameter id of the mass of particle `pdg` in `model`,
    or None for a massless one."""
    name = MASSIVE_PARTICLES.get(model, {}).get(pdg)
    if name is None:
        return None
    for row in ti.shared_template_rows(model).tables["parameters"]:
        if row["template_string_id"].value == name:
            return row["prepared_parameter_id"]
    raise ValueError(f"model {model} has no parameter {name}")


@functools.lru_cache(maxsize=None)
def read_prepared_parameters(model: str) -> frozenset:
    """The prepared parameters of `model` that a value reads (a coupling, a
    mass or a width): the only ones an update can move, so the only ones
    the physics declares mutable."""
    catalog = sc.model_catalog(model).catalog
    read = sc.read_parameter_ids(catalog)
    return frozenset(r["prepared_parameter_id"] for r in catalog["parameters"]
                     if r["template_id"] in read and r["prepared_parameter_id"] is not None)


def prepared_parameter_ids(model: str) -> Dict[str, int]:
    """The prepared parameter id of each parameter template of `model`."""
    return {row["template_string_id"].value: row["prepared_parameter_id"]
            for row in ti.shared_template_rows(model).tables["parameters"]}


def native_contribution_source(kernels: Dict[int, int]) -> str:
    """C source exporting the Direct-Arena entry of each (executor -> kernel
    id) contribution."""
    out = ["#include <stdint.h>", "#include <stdio.h>"]
    for kernel_id in sorted(set(kernels.values())):
        out.append(f"uint32_t pyvorantel_recurrence_direct_contribution_k{kernel_id:08x}_v1(const void* view) "
                   "{ return view ? 0u : 1u; }")
    return "\n".join(out) + "\n"


def _in_domain(tables: Dict[str, Any], domain: int, sector: int) -> bool:
    d = tables["selector_domains"][domain]
    words = [w["word"] for w in tables["selector_words"][d["word_start"]:d["word_start"] + d["word_count"]]]
    if words == [(1 << 64) - 1]:
        return True
    return sector // 64 < len(words) and (words[sector // 64] >> (sector % 64)) & 1 == 1


def selector_work_certificate(tables: Dict[str, Any], schedule: Dict[str, Any], arena_components: int) -> dict:
    """The selector-work census of a topology-replay plan: the persisted union
    and, per representative sector of the replay targets, the rows active in
    it (a row is active where its selector domain holds the sector)."""
    def rows(sector):
        count = lambda name: sum(1 for r in tables[name] if _in_domain(tables, r["selector_domain"], sector))
        currents = [c for c in tables["currents"] if _in_domain(tables, c["selector_domain"], sector)]
        out = {"current_count": len(currents),
               "semantic_component_count": sum(c["component_count"] for c in currents),
               "source_row_count": count("sources"), "contribution_count": count("contributions"),
               "finalization_count": count("finalizations"), "closure_count": count("closures")}
        out["row_count"] = (out["source_row_count"] + out["contribution_count"] + out["finalization_count"]
                            + out["closure_count"])
        return out, count("amplitude_destinations")

    union = {"current_count": schedule["current_count"], "semantic_component_count": arena_components,
             "source_row_count": schedule["source_row_count"], "contribution_count": schedule["contribution_count"],
             "finalization_count": schedule["finalization_count"], "closure_count": schedule["closure_term_count"]}
    union["row_count"] = (union["source_row_count"] + union["contribution_count"] + union["finalization_count"]
                          + union["closure_count"])
    representatives = []
    for sector in sorted({t["representative"] for t in tables["replay_targets"]}):
        census, destinations = rows(sector)
        flows = sum(1 for t in tables["replay_targets"] if t["representative"] == sector)
        representatives.append({"representative_sector_id": sector, "public_flow_count": flows, **census,
                                "amplitude_destination_count": destinations})
    return {"schema_version": 1, "binding": "runtime_layout_digest", "persisted_union": union,
            "representatives": representatives}


def _compiled_library(model: str, compiler: str) -> tuple:
    """The bytes and SHA-256 hex of the model's kernel library, compiled in a
    folder removed afterwards (`compile_library` keeps each text's bytes, so
    a test process compiles a model once)."""
    from . import native_kernels as nk
    with tempfile.TemporaryDirectory(prefix="recurrence-kernels-") as work:
        compiled, digest = nk.compile_library(Path(work), model, compiler)
        return compiled.read_bytes(), digest


# The artifacts lowered in this process, as pickles keyed by the pickled
# arguments: many tests lower the same five- and six-gluon processes (seconds
# each in the lowering, the plan decoder and the colour payload), and a copy
# unpickled from the first costs a small part of that. Only whole successes
# are kept; the bytes are bounded so that a worker holds a few hundred MB at
# most, the oldest entries leaving first. Those that took a twentieth of a
# second or more (reading and unpickling one takes milliseconds) are also
# shared with the run's other workers through the folder
# CORVESTA_LOWERED_CACHE names (tests/conftest.py sets it in the run's base
# temporary folder, which every run starts empty), and so are the lowerings
# _lower makes (LOWERING_PREFIX). A worker makes a shared one under a lock
# of its key (_claimed), so that a worker wanting what another is making
# waits for it instead of making it again: both workers lowered some
# thirty of them side by side, 4 processor-seconds a run again.
_LOWERED: Dict[bytes, bytes] = {}
_LOWERED_BYTE_LIMIT = 384 << 20
_SHARED_SECONDS = 0.05
LOWERING_PREFIX = "lowering-"


def _shared_path(key: bytes, prefix: str = "", suffix: str = ".pickle") -> Optional[Path]:
    folder = os.environ.get("CORVESTA_LOWERED_CACHE")
    return Path(folder, prefix + hashlib.sha256(key).hexdigest() + suffix) if folder else None


@contextlib.contextmanager
def _claimed(key: Optional[bytes], prefix: str = ""):
    """Holds the run's lock of `key` while the caller looks for its shared
    copy and, failing that, makes (and maybe shares) it; nothing without a
    key or a shared folder. The lock is the lock file's own (flock): the
    kernel releases it when the holder ends, however it ends."""
    path = _shared_path(key, prefix, ".lock") if key is not None else None
    if path is None:
        yield
        return
    try:
        path.parent.mkdir(parents=True, exist_ok=True)
        lock = open(path, "a")
    except OSError:
        yield
        return
    with lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        yield


def _shared(key: bytes, prefix: str = "") -> Optional[bytes]:
    path = _shared_path(key, prefix)
    try:
        return path.read_bytes() if path is not None else None
    except OSError:
        return None


def _share(key: bytes, stored: bytes, prefix: str = "") -> None:
    path = _shared_path(key, prefix)
    if path is None:
        return
    try:
        path.parent.mkdir(parents=True, exist_ok=True)
        # Written whole under a name of its own, then renamed: a worker
        # reading it never sees a part.
        fd, partial = tempfile.mkstemp(dir=path.parent, suffix=".partial")
        with os.fdopen(fd, "wb") as out:
            out.write(stored)
        os.replace(partial, path)
    except OSError:
        pass


def _lowered_key(process, model: str, arguments: Dict[str, Any]) -> Optional[bytes]:
    if arguments["payload_edit"] is not None:
        return None  # a callable edit: its effect cannot be keyed
    merged = {**OPTIONS, **(arguments["options"] or {})}
    try:
        return pickle.dumps((process, model, merged, sorted((k, v) for k, v in arguments.items() if k != "options")),
                            protocol=pickle.HIGHEST_PROTOCOL)
    except (pickle.PicklingError, TypeError, AttributeError):
        return None


def lowered_artifact(root, process, model: str, *, options: Optional[Dict[str, Any]] = None,
                     native: bool = False, marker: Optional[str] = None, compiler: str = "cc",
                     parameters: Optional[Dict[int, float]] = None, prepared: Any = False,
                     color: str = "lc", reducer: str = "direct", payload_edit=None,
                     layout: str = "replay", companion: bool = False, replay: bool = False,
                     stand_ins: bool = False, reflection_classes: bool = False,
                     plan_byte_limit: int = PLAN_DECODE_BYTE_LIMIT) -> LoweredArtifact:
    """The artifact of `process` as _lowered_artifact builds it, under
    `root`; a process, model and arguments lowered before in this process
    give an independent copy of that first result (its builder rooted at
    `root`)."""
    arguments = dict(options=options, native=native, marker=marker, compiler=compiler, parameters=parameters,
                     prepared=prepared, color=color, reducer=reducer, payload_edit=payload_edit, layout=layout,
                     companion=companion, replay=replay, stand_ins=stand_ins)
    # Keyed only when asked for, so that every other artifact keeps the key
    # (and the shared copies) it had.
    if reflection_classes:
        arguments["reflection_classes"] = True
    if plan_byte_limit != PLAN_DECODE_BYTE_LIMIT:
        arguments["plan_byte_limit"] = plan_byte_limit
    key = _lowered_key(process, model, arguments)
    stored = _LOWERED.pop(key, None) if key is not None else None  # put back below: most recently used last
    with _claimed(key if stored is None else None):
        if stored is None and key is not None:
            stored = _shared(key)
        if stored is not None:
            _keep(key, stored)
            built = pickle.loads(stored)
            built.builder.root = Path(root)
            return built
        start = time.monotonic()
        built = _lowered_artifact(root, process, model, **arguments)
        if key is not None:
            stored = pickle.dumps(built, protocol=pickle.HIGHEST_PROTOCOL)
            _keep(key, stored)
            if time.monotonic() - start >= _SHARED_SECONDS:
                _share(key, stored)
    return built


def _keep(key: bytes, stored: bytes) -> None:
    _LOWERED[key] = stored
    while sum(len(v) for v in _LOWERED.values()) > _LOWERED_BYTE_LIMIT and len(_LOWERED) > 1:
        del _LOWERED[next(iter(_LOWERED))]


def _lowered_artifact(root, process, model: str, *, options: Optional[Dict[str, Any]] = None,
                      native: bool = False, marker: Optional[str] = None, compiler: str = "cc",
                      parameters: Optional[Dict[int, float]] = None, prepared: Any = False,
                      color: str = "lc", reducer: str = "direct", payload_edit=None,
                      layout: str = "replay", companion: bool = False, replay: bool = False,
                      stand_ins: bool = False, reflection_classes: bool = False,
                      plan_byte_limit: int = PLAN_DECODE_BYTE_LIMIT) -> LoweredArtifact:
    """The artifact of `process` (a processes.ProcessModel) on the recurrence
    lane; write it with `.builder.write()` after any edit (and
    `.builder.write_executions()` after editing `.manifest`). With `native`
    every contribution executor e runs kernel 16 + e of a C library compiled
    here with `compiler` (declared at NATIVE_LIBRARY, its constructor
    creating `marker` when given).

    A plan member above `plan_byte_limit` bytes is refused with a
    ValueError before it is decoded (see PLAN_DECODE_BYTE_LIMIT).

    Prepared parameter k is the runtime parameter "p{k}" (declared by the
    physics, mutable where a value reads it: read_prepared_parameters), 1.0
    unless `parameters` gives its default. The
    normalization is the spin and colour average of the process, the LC
    colour factor of one flow (lc_color_factor) and no identical-particle
    factor, so a total is the textbook averaged |M|^2.

    A template that is a prepared kernel call needs that kernel: without
    `prepared` (or `native`) the generator refuses the process unless
    `stand_ins` is given, which binds built-in gluon intrinsics in their
    place, for tests of the artifact's structure only (the values are then
    meaningless).

    With `prepared` the model's prepared kernels (native_kernels: the QED
    vertices and the photon propagator) are compiled here, the catalogue
    the lowering reads names that library, and every executor whose
    template is a prepared call runs its entry point from the library,
    declared as an evaluator-state payload. With `prepared="jit"` the same
    kernels are JIT P-kernels instead (jit_kernels: Symbolica listings
    compiled by the module), bound by JIT records of a portable pack
    (backend 0) whose images are evaluator-state payloads, and the
    catalogue the lowering reads is the portable O2 JIT catalogue calling
    them; the artifact then holds no native code. `prepared="jit-all"` binds
    the built-in gluon kernels as JIT P-kernels too (jit_kernels.kernels with
    builtins), so that only sources and closures run built-in kernels. Every
    artifact carries the prepared kernel pack "model/eager-kernel-pack.json"
    (recurrence_kernel_pack: native, or the portable JIT pack) with the
    Direct-Arena catalogue the lowering read, kept as `.catalog`.

    With `color` "full" the process is built over all its sectors at once
    (strategy "contracted-color-union", no replay) and its amplitudes are
    contracted with the SU(3) colour matrix of the sectors' colour words
    (Gell-Mann traces, color_reference), written as a colour-contraction
    payload ("QELRCLR3") whose reducer `reducer` picks: "direct" (repeated
    storage, the matrix's entries), "walsh" (the same entries, factorised
    over the Klein four-group of relabellings: klein_four_cosets; sectors
    permuting four legs) or "symmetric-group" (one channel of convolution
    kernels over S_(n-1)); the physics has one contracted colour
    component and the colour factor lives in the payload; `payload_edit`, when
    given, changes the color_payload.Payload before it is encoded (the record
    follows the edited bytes). With `replay` too (a process with replay
    partitions) the plan keeps one representative sector per partition and
    replays it onto the others' flows; the payload then names the dense
    (flow, resolved helicity) slots flow x R + helicity as its destinations.

    With `layout` "union" (leading colour) the process is built under
    strategy "all-flow-union": one recursion over every colour flow, each
    source's helicity chosen at run time from the runtime-helicity contracts
    of the catalogue (template_input.runtime_helicity_contracts). With
    `layout` "contracted" (leading colour) it is built as a contracted-colour
    artifact (all sectors in one recursion, currents shared across them)
    whose colour payload is diagonal, each sector weighted with the LC
    colour factor of one flow (reducer "lc-diagonal"): the LC sum through
    shared currents. Its records are then those of a contracted-colour
    artifact (colour accuracy "full", one contracted colour component, no
    per-flow view), which is why replay, with its per-flow view, stays this
    generator's default, though not its fastest LC layout.

    With `reflection_classes` the template catalogue also proves the
    four-gluon vertex's word reversal (construction.reflection_classes):
    every pure-gluon current and its mirror image are one current, built
    once and read by the mirror's consumers at the exact phase -1 or +1,
    which halves the work of the layouts over several sectors (contracted
    colour, all-flow union; a replayed sector has no mirror pairs). Layout
    "reflected" (leading colour) is layout "contracted" with it; layout
    "reflected-sectors" (leading colour, pure gluons) also keeps one sector
    of each mirror pair (processes.mirror_classes), weighted twice in the
    diagonal payload, so that it closes half the amplitudes. Layout
    "supported-sectors" (leading colour, pure gluons) is "reflected-sectors"
    with the tree-level helicity-support proof (construction.
    with_helicity_proofs, support only): the builder closes only the
    helicities with at least two of either sign (at tree level the others
    vanish: g g -> 4 g closes 50 of its 64, 5 g 112 of 128) and builds no
    current only those would read. Its resolved view still names every
    helicity, the ones not closed at zero.

    With `companion` (full colour only) the artifact also carries a
    helicity-selector companion: the same process lowered under all-flow
    union with its helicity dispatch, its own container and binding
    ("helicity-selector-binding.bin") under the companion's root schedule
    digest, and the primary colour view; both plans are lowered against the
    catalogue with runtime-helicity contracts."""
    diagonal_weight = 1
    helicity_support = layout == "supported-sectors"
    if helicity_support:
        if color != "lc":
            raise ValueError('layout "supported-sectors" is a leading-colour layout')
        layout = "reflected-sectors"
    if layout in ("reflected", "reflected-sectors"):
        if layout == "reflected-sectors":
            # Full colour couples a trace with its mirror image: it needs both.
            if color != "lc":
                raise ValueError('layout "reflected-sectors" is a leading-colour layout')
            from .processes import mirror_classes
            process, diagonal_weight = mirror_classes(process), 2
        layout, reflection_classes = "contracted", True
    if color == "lc" and layout == "contracted":
        color, reducer = "full", "lc-diagonal"
    if companion and color != "full":
        raise ValueError("a helicity-selector companion needs a contracted-colour primary plan")
    options = {**OPTIONS, **(options or {})}
    full = color == "full"
    if full:
        options["color_accuracy"] = "full"
    catalog = dt.model_catalog(model)
    library = None
    jit = None
    if prepared in ("jit", "jit-all"):
        from . import jit_kernels as jk
        jit = jk.compile_kernels(model, builtins=prepared == "jit-all")
        catalog = dt.model_catalog(model, jit=jit)
    elif prepared:
        from . import native_kernels as nk
        library_bytes, digest = _compiled_library(model, compiler)
        library = (nk.LIBRARY, library_bytes)
        catalog = dt.model_catalog(model, libraries=nk.library_table(model, digest))
    templates, builder_input, result, container = _lower(process, model, options, catalog,
                                                         layout="full" if full else layout,
                                                         runtime_contracts=companion, replay=replay,
                                                         reflection_classes=reflection_classes,
                                                         helicity_support=helicity_support)
    (member,) = read_qelbin(container)
    if len(member.payload) > plan_byte_limit:
        raise ValueError(f"the plan of {process.process_id} holds {len(member.payload)} bytes, beyond the "
                         f"{plan_byte_limit} this generator decodes into Python rows (which take some twenty "
                         "times its size in memory); lower it with lower_to_file and read it from its file")
    plan = dp.decode(member.payload)
    header, tables = plan["header"], plan["tables"]
    key = process.process_id
    expression = _expression(process)
    schedule = builder_input.digest
    directory = f"processes/{key}"
    n = len(process.legs)

    contribution_kernels = {g["executor"]: 16 + g["executor"] for g in tables["row_groups"]
                            if g["role"] == pb.CONTRIBUTION and g["executor"] != dt.U32_MAX}

    def bind(header, tables, schedule, semantic, flows, **fields):
        sectors = header["physical_lc_sectors"]
        states = max((a["index"] for a in tables["source_state_assignments"]), default=0) + 1
        remap = pb.identity_remap(n, states, flows, sectors,
                                  (header["state_templates"], header["source_templates"], header["direct_executors"],
                                   header["parameter_values"]))
        return {
            "process_id": key, "target": NATIVE_TRIPLE if jit is None else PORTABLE_EXECUTOR_TARGET, "cpu_features": [],
            "backend": 1 if jit is None else 0, "portable": 0 if jit is None else 1,
            "support_words": [1], "executor_domain": header["direct_executors"], "remap": remap,
            "executors": _executors(tables, catalog, contribution_kernels if native else None, bool(prepared), jit,
                                    stand_ins),
            "schedule_digest": bytes.fromhex(schedule), "process_semantic_digest": bytes.fromhex(semantic),
            "native_schedule_semantic_digest": header["semantic_digest"],
            "compiled_model_digest": bytes.fromhex(templates.compiled_model_digest),
            "recurrence_template_catalog_digest": bytes.fromhex(templates.catalog_digest),
            "prepared_kernel_pack_digest": header["prepared_pack_digest"],
            "direct_template_catalog_digest": header["direct_template_catalog_digest"],
            "runtime_layout_digest": header["runtime_layout_digest"],
            "process_digest": hashlib.sha256(f"process:{key}".encode()).digest(), **fields,
        }

    binding = bind(header, tables, schedule, builder_input.digest, 0 if full else header["physical_lc_sectors"])
    payload, _ = pb.encode(binding)

    words = [[s + 1 for s in sector.word] for sector in process.sectors]
    physics_particles = [(PARTICLE_NAMES.get(leg.pdg, str(leg.pdg)), leg.pdg, "initial" if leg.initial else "final")
                         for leg in process.legs]
    physics = runtime_physics(key, expression, physics_particles, color_accuracy="full" if full else "lc",
                              lc_words=None if full else words)
    flow_ids = [] if full else [c["id"] for c in physics["color_components"]]

    manifest = em.golden_manifest()
    capabilities = list(result["required_runtime_capabilities"])
    color_payload = None
    if full:
        color_payload, color_record = contracted_color_payload(process, tables, reducer, payload_edit,
                                                               diagonal_weight)
        if reducer == "symmetric-group":
            capabilities = sorted(capabilities + [em.FFT_CAPABILITY])
    manifest.update({"key": key, "process": expression, "external_pdg_order": [leg.pdg for leg in process.legs],
                     "required_runtime_capabilities": capabilities,
                     "builder_input_abi": result["builder_input_abi"],
                     "compiled_model_digest": templates.compiled_model_digest,
                     "recurrence_template_catalog_digest": templates.catalog_digest,
                     "prepared_kernel_pack_digest": result["prepared_kernel_pack_digest"],
                     "direct_template_catalog_digest": result["direct_template_catalog_digest"],
                     "runtime_options": {"point_tile_size": options["point_tile_size"],
                                         "workspace_mib": options["workspace_mib"]}})
    metadata = manifest["runtime_metadata"]
    metadata["public_color_flows"] = [{"public_id": f, "construction_sector_id": k, "target_sector_id": k}
                                      for k, f in enumerate(flow_ids)]
    count = header["parameter_values"]
    defaults = [float((parameters or {}).get(k, 1.0)) for k in range(count)]
    read = read_prepared_parameters(model)
    physics["model_parameters"] = [{"name": f"p{k}", "kind": "coupling", "default_real": defaults[k],
                                    "default_imaginary": 0.0, "mutable": k in read} for k in range(count)]
    metadata["runtime_parameters"] = [{"name": f"p{k}", "kind": "coupling", "parameter_index": k,
                                       "default": defaults[k]} for k in range(count)]
    metadata["prepared_parameter_defaults"] = [[defaults[k], 0.0] for k in range(count)]
    metadata["parameter_projection"] = [{"runtime_slot": k, "runtime_name": f"p{k}", "parameter_template_id": k,
                                         "prepared_parameter_id": k, "component": 0} for k in range(count)]
    metadata["source_templates"] = _source_templates(process, model, tables)
    metadata["external_legs"] = [{"source_slot": i, "public_label": i + 1, "physical_pdg": leg.pdg,
                                  "outgoing_pdg": leg.pdg, "is_initial": leg.initial}
                                 for i, leg in enumerate(process.legs)]
    metadata["particle_masses"] = [
        {"outgoing_pdg": pdg, "mass": 0.0 if mass_parameter_of(model, pdg) is None else defaults[mass_parameter_of(model, pdg)]}
        for pdg in sorted({l.pdg for l in process.legs})]
    metadata["normalization"]["average_factor"] = float(process.normalization[1])
    metadata["normalization"]["color_factor"] = 1.0 if full else lc_color_factor(process)
    if full:
        manifest["color_accuracy"] = "full"
        metadata["normalization"]["color_accuracy"] = "full"
        metadata["color_contraction"] = color_record
    metadata["normalization"]["identical_factor"] = 1.0

    runtime_path = f"recurrence/schedules/{schedule}/recurrence-runtime.qelbin"
    plan_summary = manifest["plan"]
    plan_summary.update({"builder_input_sha256": result["builder_input_sha256"],
                         "prepared_kernel_pack_digest": result["prepared_kernel_pack_digest"],
                         "direct_template_catalog_digest": result["direct_template_catalog_digest"],
                         "required_runtime_capabilities": capabilities,
                         "runtime_schedule": {**result["runtime_container"], "path": runtime_path,
                                              "plan_member_path": member.path, "size_bytes": len(container),
                                              "sha256": hashlib.sha256(container).hexdigest()},
                         "process_binding": pb.binding_record(binding, payload),
                         "inspection_summary": result["inspection_summary"]})
    dispatch_path = f"recurrence/schedules/{schedule}/recurrence-helicity-dispatch-v1.bin"
    if result["helicity_dispatch"] is not None:
        plan_summary["helicity_dispatch"] = {**result["helicity_dispatch"], "path": dispatch_path}
    inspection = {**result["inspection_summary"], "schedule_digest": schedule}
    if inspection["direct_arena"].get("cache_footprint_policy") is not None:
        inspection["selector_work_certificate"] = selector_work_certificate(
            tables, inspection["schedule"], inspection["direct_arena"]["semantic_component_count"])
    plan_summary["inspection_summary"] = inspection
    companion_files = []
    if companion:
        companion_files = _helicity_selector_companion(process, model, options, catalog, templates, manifest,
                                                       capabilities, bind, reflection_classes)
    manifest["recurrence_summary"].update({
        "lc_flow_layout": result["inspection_summary"]["lc_flow_layout"],
        "current_count": result["inspection_summary"]["schedule"]["current_count"],
        "contribution_count": result["inspection_summary"]["schedule"]["contribution_count"],
        "closure_term_count": result["inspection_summary"]["schedule"]["closure_term_count"]})

    b = ArtifactBuilder(root, target={"triple": NATIVE_TRIPLE if jit is None else "portable-64le", "cpu_features": []})
    configuration = f"[model]\nname = \"{model}\"\n".encode()
    b.add_payload(b.requested_path, configuration, role="configuration-requested", media_type="application/toml")
    b.add_payload(b.effective_path, configuration, role="configuration-effective", media_type="application/toml")
    b.add_process(key, expression, [leg.pdg for leg in process.legs], color_accuracy="full" if full else "lc",
                  capabilities=sorted(capabilities), physics=canonical_json(physics).encode())
    b.evaluator_manifest_path = f"{directory}/execution.json"
    b.executions = {b.evaluator_manifest_path: manifest}
    b.add_payload(runtime_path, container, role="evaluator-state", media_type="application/octet-stream")
    if result["helicity_dispatch_bytes"] is not None:
        b.add_payload(dispatch_path, result["helicity_dispatch_bytes"], role="evaluator-state",
                      media_type="application/octet-stream")
    b.add_payload(f"{directory}/recurrence-binding.bin", payload, role="evaluator-state",
                  media_type="application/octet-stream", process_id=key)
    if color_payload is not None:
        b.add_payload(f"{directory}/{color_record['path']}", color_payload, role="evaluator-state",
                      media_type="application/octet-stream", process_id=key)
    for path, data, owned in companion_files:
        b.add_payload(path if not owned else f"{directory}/{path}", data, role="evaluator-state",
                      media_type="application/octet-stream", **({"process_id": key} if owned else {}))
    if library is not None:
        b.add_payload(library[0], library[1], role="evaluator-state", media_type="application/octet-stream")
    for kernel in {k.path: k for k in (jit or {}).values()}.values():
        b.add_payload(kernel.path, kernel.image, role="evaluator-state", media_type="application/octet-stream")
    if native:
        add_native_library(b, NATIVE_LIBRARY.rsplit("/", 1)[0], "recurrence-contributions",
                           native_contribution_source(contribution_kernels), compiler=compiler, marker=marker)
    # The pack carries the catalogue the plan was lowered against (a JIT
    # catalogue on a portable artifact).
    pack = recurrence_kernel_pack(catalog, result["prepared_kernel_pack_digest"])
    install_kernel_pack(b, recurrence_kernel_pack_text(pack, catalog))
    b.write_executions()
    return LoweredArtifact(model, b, result, plan, binding, manifest, physics, catalog, catalog)


def _helicity_selector_companion(process, model: str, options: Dict[str, Any], catalog: Dict[str, Any], templates,
                                 manifest: Dict[str, Any], capabilities: List[str], bind,
                                 reflection_classes: bool = False) -> list:
    """Lowers the companion of a contracted-colour artifact (its primary
    `manifest` already filled) and records it in the manifest; returns the
    files to add as (path, bytes, process-owned)."""
    union_options = {**options, "color_accuracy": "lc"}
    union_templates, builder_input, result, container = _lower(process, model, union_options, catalog, layout="union",
                                                               reflection_classes=reflection_classes)
    if union_templates.catalog_digest != templates.catalog_digest:
        raise ValueError("a companion and its primary plan must share one template catalogue")
    (member,) = read_qelbin(container)
    plan = dp.decode(member.payload)
    header, tables = plan["header"], plan["tables"]
    dispatch = result["helicity_dispatch_bytes"]
    base = builder_input.digest
    root = em.helicity_selector_schedule_digest(base, hashlib.sha256(dispatch).hexdigest())
    binding = bind(header, tables, root, builder_input.digest, 0, path="helicity-selector-binding.bin")
    payload, _ = pb.encode(binding)
    capabilities[:] = sorted(set(capabilities) | {em.COMPANION_CAPABILITY})
    manifest["required_runtime_capabilities"] = list(capabilities)
    primary = manifest["plan"]
    primary["required_runtime_capabilities"] = list(capabilities)
    runtime_path = f"recurrence/schedules/{root}/recurrence-runtime.qelbin"
    summary = copy.deepcopy(primary)
    inspection = {**result["inspection_summary"], "schedule_digest": base}
    summary.update({"builder_input_sha256": result["builder_input_sha256"],
                    "prepared_kernel_pack_digest": result["prepared_kernel_pack_digest"],
                    "direct_template_catalog_digest": result["direct_template_catalog_digest"],
                    "runtime_schedule": {**result["runtime_container"], "path": runtime_path,
                                         "plan_member_path": member.path, "size_bytes": len(container),
                                         "sha256": hashlib.sha256(container).hexdigest()},
                    "process_binding": pb.binding_record(binding, payload),
                    "inspection_summary": inspection,
                    "helicity_dispatch": {**result["helicity_dispatch"],
                                          "path": f"recurrence/schedules/{root}/recurrence-helicity-dispatch-v1.bin"}})
    process_digest = primary["process_binding"]["process_digest"]
    manifest["process_digest"] = process_digest
    manifest["helicity_selector_companion"] = {
        "schema_version": 2, "kind": "pyvorantel-recurrence-helicity-selector-companion-v2",
        "process_digest": process_digest, "plan": summary,
        "color_contraction": {"source": "primary", "view": "primary-local-color-view-v1"}}
    return [(runtime_path, container, False), ("helicity-selector-binding.bin", payload, True),
            (summary["helicity_dispatch"]["path"], dispatch, False)]


def lc_color_factor(process) -> float:
    """The colour sum of one leading-colour flow: N^(n-2) (N^2 - 1) for n
    gluons, N^(k-1) (N^2 - 1) for one quark line with k gluons, N^m for m
    quark lines without gluons (one product of m Kronecker deltas), 1 for a
    colourless process."""
    n = len(process.legs)
    gluons = sum(1 for leg in process.legs if leg.pdg == 21)
    lines = {len(s.open_strings) for s in process.sectors if s.open_strings is not None}
    if gluons == n:
        return float(3 ** (n - 2) * 8)
    if lines == {1}:
        return float(3 ** (gluons - 1) * 8)
    if len(lines) == 1 and gluons == 0:
        return float(3 ** lines.pop())
    if not lines and gluons == 0:
        return 1.0
    raise ValueError(f"no leading-colour weight for the sectors of {process.process_id}")


# The colour matrix of each process this process computed, keyed by the
# pickled process: some 85 artifacts a run ask for one of ten, up to a
# tenth of a second each.
_SECTOR_COLOR_MATRICES: Dict[bytes, list] = {}


def sector_color_matrix(process) -> list:
    """The SU(3) colour matrix over the process's sectors, exact:
    C_st = sum_a conj(Tr_s(a)) Tr_t(a), Tr_s the trace of the generators
    of the legs in the order of sector s's colour word. Each caller gets
    rows of its own (the entries are immutable numbers)."""
    try:
        key = pickle.dumps(process, protocol=pickle.HIGHEST_PROTOCOL)
    except (pickle.PicklingError, TypeError, AttributeError):
        return _sector_color_matrix(process)
    if key not in _SECTOR_COLOR_MATRICES:
        _SECTOR_COLOR_MATRICES[key] = _sector_color_matrix(process)
    return [list(row) for row in _SECTOR_COLOR_MATRICES[key]]


def _sector_color_matrix(process) -> list:
    import numpy as np
    from . import color_reference as cr
    n = len(process.legs)
    lines = [sector.open_strings for sector in process.sectors]
    if all(line is not None and len(line) == 1 for line in lines):
        # One quark line through the gluons: the sectors are the orders of
        # the gluons on it, in itertools.permutations order of the first.
        gluons = lines[0][0][1]
        orders = [tuple(line[0][1]) for line in lines]
        if orders != list(itertools.permutations(sorted(gluons))):
            raise ValueError("quark-line sectors are not the gluon orders in lexicographic order")
        return [[cr._small_rational(complex(x)) for x in row] for row in cr.quark_line_color_matrix(len(gluons))]
    if all(line is not None and len(line) == 2 and not any(g for _, g, _ in line) for line in lines):
        # Two quark lines exchanging one gluon, paired either way: the
        # amplitude of pairing s is the coefficient of its Kronecker product
        # delta_s, and the gluon's T^a T^a = (delta_s - delta_t / N) / 2
        # adds -1/N of it to the other pairing t. With K = [[1, -1/N],
        # [-1/N, 1]] and the Gram matrix G of the two products (N^2 on, N
        # off the diagonal), K G K = (N^2 - 1) K. The recursion's amplitude
        # of the odd pairing (fermion parity -1, the s channel) comes
        # without the Fermi sign between the two diagrams, so the matrix
        # over the sectors' amplitudes is P K G K P with P = diag(1, -1):
        # (N^2 - 1) [[1, 1/N], [1/N, 1]].
        if len(lines) != 2:
            raise ValueError("two quark lines without gluons have exactly two pairings")
        from fractions import Fraction
        return [[Fraction(8), Fraction(8, 3)], [Fraction(8, 3), Fraction(8)]]
    standard = [list(sector.word) for sector in process.sectors] == [[0, *rest] for rest in
                                                                     itertools.permutations(range(1, n))]
    if n >= 6 and standard:
        # The Gram matrix over 8^n indices is too large; the relabelling
        # symmetry gives it from its first row.
        return cr.trace_basis_color_matrix_exact_from_row(n)
    w = cr.trace_tensor(n)
    rows = []
    for sector in process.sectors:
        # Trace position i carries leg word[i]; index the tensor by leg.
        positions = [0] * n
        for i, leg in enumerate(sector.word):
            positions[i] = leg
        rows.append(np.einsum(w, positions, list(range(n))).reshape(-1))
    v = np.array(rows)
    return [[cr._small_rational(complex(x)) for x in row] for row in np.conj(v) @ v.T]


def klein_four_cosets(process) -> list:
    """The sectors in cosets of the Klein four-group of relabellings of the
    four legs that the sectors' colour words permute, coset-major, position
    k of a coset holding v_k(word) with v_0 = id, v_1 = (ab)(cd),
    v_2 = (ac)(bd), v_3 = (ad)(bc), so that v_k v_l = v_(k XOR l).

    Relabelling legs maps the sector set onto itself and leaves the colour
    matrix unchanged, C(v s, v t) = C(s, t); hence the block of two cosets,
    C(v_k s, v_l t) = C(s, v_k v_l t), depends on k XOR l only: the matrix
    the Walsh reducer factorises."""
    words = [tuple(sector.word) for sector in process.sectors]
    by_word = {w: i for i, w in enumerate(words)}
    moving = sorted({leg for w in words for position, leg in enumerate(w) if w[position] != words[0][position]})
    if len(moving) != 4 or len(by_word) != len(words) or len(words) % 4:
        raise ValueError("the sectors' colour words do not permute exactly four legs")
    a, b, c, d = moving
    group = [{}, {a: b, b: a, c: d, d: c}, {a: c, c: a, b: d, d: b}, {a: d, d: a, b: c, c: b}]
    out, seen = [], set()
    for i, w in enumerate(words):
        if i in seen:
            continue
        coset = [by_word.get(tuple(v.get(leg, leg) for leg in w)) for v in group]
        if None in coset or seen.intersection(coset):
            raise ValueError("relabelling the four legs does not map the sectors onto each other")
        seen.update(coset)
        out.extend(coset)
    return out


def contracted_color_payload(process, tables: Dict[str, Any], reducer: str, edit=None, diagonal_weight: int = 1):
    """The colour-contraction payload of a contracted-colour plan and its
    record for "execution.json": local group k is sector k, component c is
    resolved helicity c, group k * R + c binds the amplitude destination of
    (sector k, helicity c), or with replay the dense slot k * R + c. The
    "lc-diagonal" entries carry `diagonal_weight` times one flow's LC
    colour factor (2 where each sector stands for its mirror image too)."""
    from . import color_payload as cp
    from . import color_reference as cr
    diagonal = reducer == "lc-diagonal"
    if diagonal:
        # Each sector against itself only, with one flow's LC colour factor:
        # the LC sum, without the dense matrix.
        from fractions import Fraction
        reducer, matrix = "direct", None
        sectors = len(process.sectors)
    else:
        matrix = sector_color_matrix(process)
        sectors = len(matrix)
    components = len(tables["resolved_helicities"])
    destination = {(d["sector"], d["helicity"]): d["id"] for d in tables["amplitude_destinations"]}
    groups = [(k, c) for k in range(sectors) for c in range(components)]
    # A (sector, helicity) whose amplitude vanishes structurally (two quark
    # lines keep different helicities per pairing) has no destination: the
    # groups are then the materialised pairs, and the matrix is written per
    # helicity over them (expanded storage), not once for every helicity.
    expanded = not tables["replay_targets"] and any(g not in destination for g in groups)
    if diagonal and expanded:
        raise ValueError("the lc-diagonal payload needs every (sector, helicity) amplitude")
    if expanded:
        if reducer != "direct":
            raise ValueError(f"the {reducer} reducer needs every (sector, helicity) amplitude")
        groups = [g for g in groups if g in destination]
        p = cp.Payload(storage=cp.STORAGE_EXPANDED)
        exact = cp.ExactMatrix.of(matrix)
        for i, (ki, ci) in enumerate(groups):
            for j in range(i, len(groups)):
                kj, cj = groups[j]
                if cj == ci and exact.at(ki, kj) != 0:
                    p.add_entry(i, j, exact.at(ki, kj), 1.0 if i == j else 2.0)
    elif reducer == "symmetric-group":
        kernel = cr.trace_basis_kernel(matrix)
        p = cp.symmetric_group_payload(kernel, [0] * sectors, list(range(sectors)), cr._degree(matrix),
                                       components=components)
    elif reducer in ("direct", "walsh"):
        p = cp.Payload(storage=cp.STORAGE_REPEATED, local_group_count=sectors, component_count=components)
        if diagonal:
            for k in range(sectors):
                p.add_entry(k, k, diagonal_weight * Fraction(lc_color_factor(process)), 1.0)
        else:
            cp._add_local_entries(p, cp.ExactMatrix.of(matrix))
        if reducer == "walsh":
            p.factorization_kind = cp.FACTORIZATION_KLEIN_FOUR
            p.factorization_rank = 2
            p.coset_indices = klein_four_cosets(process)
            p.coset_count = len(p.coset_indices) // 4
    else:
        raise ValueError(f"unknown colour reducer {reducer!r}")
    p.sector_count = sectors
    p.component_count = components
    if tables["replay_targets"]:
        # The replayed amplitudes fill dense slots flow x R + helicity.
        p.destination_count = len(groups)
        p.destinations = list(range(len(groups)))
    else:
        p.destination_count = len(tables["amplitude_destinations"])
        p.destinations = [destination[g] for g in groups]
    p.group_count = len(groups)
    p.ordered_groups = list(range(p.group_count))
    p.group_sectors = [k for k, _ in groups]
    p.group_components = [c for _, c in groups]
    p.sector_owners = list(range(sectors))
    if edit is not None:
        edit(p)
    payload = p.encode()
    sha = hashlib.sha256(payload).hexdigest()
    entries = len(p.entries)
    record = {"abi": "pyvorantel-recurrence-color-contraction-v3", "path": "recurrence-color.bin",
              "size_bytes": len(payload), "sha256": sha, "color_accuracy": "full",
              "storage": ("expanded" if expanded else
                          "convolution-kernels" if reducer == "symmetric-group" else "repeated"),
              "includes_color_factor": True, "group_count": p.group_count, "sector_count": sectors,
              "active_sector_count": sectors, "component_count": components,
              "destination_count": p.destination_count,
              "materialized_destination_count": len(tables["amplitude_destinations"]),
              "entry_count": entries, "logical_entry_count": entries if expanded else entries * components,
              "semantic_digest": sha}
    if reducer == "walsh":
        record["factorization"] = {"kind": "klein-four-walsh", "rank": 2, "coset_count": p.coset_count}
    if reducer == "symmetric-group":
        degree = cr._degree(matrix)
        record["factorization"] = {"kind": "symmetric-group-fourier", "rank": degree, "coset_count": 1}
        record["fft_provenance"] = {"method": "symmetric-group-fourier", "degree": degree, "channel_count": 1,
                                    "covered_local_group_count": sectors, "residual_group_count": 0,
                                    "residual_entry_count": 0, "raw_kernel_bytes": 16 * sectors,
                                    "transformed_kernel_bytes": 8 * sectors, "capability": em.FFT_CAPABILITY}
    return payload, record
