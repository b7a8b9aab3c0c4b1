"""On-the-fly artifacts written by the test-side generator: the recurrence
writer's catalogues of a model with crossing contracts on their source
templates, the compact process seed that the engine's seed builder makes
of the process's seed source projection (checked byte for byte against the
seed assembled here by hand, which tests/support/on_the_fly_seed.py
encodes), and every payload the on-the-fly lane loads.

    built = ee_mumu_artifact(tmp_path / "art")            # e+ e- > mu+ mu-, LC
    built = gg_gg_artifact(tmp_path / "art", color="lc")  # or color="full"
    root = built.write()

`on_the_fly_lane_artifact(root, process, model, color=..., reducer=...,
parameters=...)` is the general form (process a
tests/support/recurrence/processes.ProcessModel; quark lines are paired by
one pairing class per quark species, `pairing_classes`). It returns an `OnTheFlyArtifact` holding

  builder        the ArtifactBuilder (artifact.json over every payload)
  seed           the on_the_fly_seed.CompactProcessSeed, `seed_bytes` its payload
                 as the seed builder made it
  manifest       "execution.json" (the 12 members), at `paths["execution"]`
  metadata       the public metadata, at the process's physics_path
  catalog        the semantic template catalogue the kernel pack embeds
  direct_catalog the Direct-Arena template catalogue the pack embeds
  pack           the kernel pack record (its text at "model/eager-kernel-pack.json")
  color_payload, color_record   "on-the-fly-color.bin" and its reference (full colour)
  paths          execution, container, metadata, pack, color, kernels (JIT images),
                 derivation (the derivation kernel's row image, when derived)
  catalogs       the model's Catalogs (semantic catalogue and its template rows,
                 direct catalogue, compiled JIT kernels), reusable across artifacts

The model parameters are the catalogue's, by public name ("aEW", "ee" for
"qed-flavours"; "G", "aS" for "qcd"), each a runtime parameter of kind
"coupling" projected onto its prepared parameter, default 1.0 unless
`parameters` names it (a mass parameter's default is its mass). The public
metadata declares one mutable only where an update moves a value: the
templates read it (ee, G, a mass), or the derivation kernel does; aEW and
aS, on which ee and G only depend in the catalogue, are immutable.

With `derivation=(inputs, output, expression, listing)` one catalogue
parameter is derived: `output` (a public name) becomes a runtime parameter
of kind "derived_parameter_component" (public kind "derived", immutable),
and the pack's model-parameter kernel (kernel 9, which otherwise stands in
unbound) reads the public parameters `inputs` in that order and writes
`output` by the Symbolica `listing` over its complex inputs; `expression`
is its exact expression. The kernel's row application is compiled by
`row_image_probe` (the built tests/jit/jit_row_image_probe) and declared at
`paths["derivation"]` under the kernel root.

`with_mass_parameters(catalogs, {pdg: mass})` re-seals the catalogues with
one real, mutable, prepared parameter "particle.{pdg}.mass" per entry (the
name the load finds a state's mass by when its templates name none); the
seed's states of that particle then carry its prepared slot, the manifest a
runtime parameter of kind "particle_mass" and the particle's mass, the public
metadata a parameter of kind "mass". Such a fermion gets the spin variants
of a massive line (`massive_spin_variants`) but keeps its massless
propagator: only processes of four fermions are built with it.

The building blocks are public too: `model_catalogs(model, contract=None)
-> Catalogs` (`crossing_contract(fermion, **changes)` the default contract,
`reseal(catalogs)` after an edit), `process_seed(process, catalogs) ->
CompactProcessSeed` (the hand-assembled seed), `process_projection(process,
catalogs) -> dict` and `projection_bytes(projection)` (the seed source
projection), `catalog_bytes(catalogs)` (the builder's catalogue arguments),
`built_process_seed(process, catalogs) -> bytes`, `jit_kernel_pack(catalogs)
-> dict` and `kernel_pack_text(pack, catalogs) -> str`,
`color_contraction(process, reducer) -> (bytes, record)`.

Layout (K the process key): "processes/K/execution.json" (evaluator
manifest), "processes/K/on-the-fly-public-metadata.json" (runtime-physics,
owned by K), "processes/K/on-the-fly-runtime.qelbin" (evaluator state, owned
by K: one member "on-the-fly/process-seed-v1.bin" of kind 9),
"processes/K/on-the-fly-color.bin" (full colour; evaluator state owned by
K), "model/eager-kernel-pack.json" (evaluator manifest: a portable JIT pack
with "recurrence_template" = the semantic catalogue and
"recurrence_direct_template" = the direct catalogue), and the JIT P-kernel
images of the catalogue's prepared calls under "model/eager-kernels/"
(evaluator state). The artifact target is portable.

After editing `seed`, `manifest` or `metadata`, `built.rewrite()` encodes
the seed again and re-declares the container, the manifest and the metadata
(the manifest's seed identity is left as it stands unless `identity=True`;
`rewrite(seed_bytes=...)` or `rewrite(container=...)` puts crafted bytes in
place, `built.container(members=[(path, kind, bytes), ...])` makes a crafted
container); `built.rewrite_pack(text=None)` re-declares the kernel pack
after an edit of `pack` or of the catalogues; `built.write()` writes the
artifact and returns its root. Every digest is computed with hashlib.
"""

from __future__ import annotations

import dataclasses
import hashlib
import json
import math
import pickle
from dataclasses import dataclass, field
from typing import Any, Dict, List, Optional

from tests.support import on_the_fly_seed as ots
from tests.support.artifact_builder import (EAGER_KERNEL_PACK_PATH, NATIVE_KERNEL_ROOT, ON_THE_FLY_CAPABILITIES,
                                           ArtifactBuilder, canonical_json, prepared_kernel_pack_text)
from tests.support.qelbin import qelbin_bytes
from tests.support.recurrence import direct_templates as dt
from tests.support.recurrence import processes as procs
from tests.support.recurrence import semantic_catalog as sc
from tests.support.recurrence.artifact import (DIRECT_TEMPLATE_PLACEHOLDER, PARTICLE_NAMES, lc_color_factor,
                                               recurrence_kernel_pack, sector_color_matrix)
from tests.support.recurrence.template_input import source_name

EXECUTION_KIND = "pyvorantel-runtime-on-the-fly-execution"
METADATA_KIND = "pyvorantel-on-the-fly-public-metadata"
CONTAINER_NAME = "on-the-fly-runtime.qelbin"
COLOR_NAME = "on-the-fly-color.bin"
COLOR_ABI = "pyvorantel-recurrence-color-contraction-v3"
FFT_CAPABILITY = "corvesta.color-contraction.symmetric-group-fft.v1"
NORMALIZATION_CONVENTION = "pyvorantel-raw-amplitude-v1"

# Source wavefunction families by (family word, statistics, dimension).
FAMILIES = {("scalar", "boson", 1): ots.SCALAR, ("fermion", "fermion", 2): ots.WEYL_FERMION,
            ("fermion", "fermion", 4): ots.DIRAC_FERMION, ("vector", "boson", 4): ots.VECTOR,
            ("spin2", "boson", 16): ots.SPIN2}
ROLES = {1: ots.COLORLESS, 8: ots.ADJOINT}
ORIENTATIONS = {"particle": ots.PARTICLE, "antiparticle": ots.ANTIPARTICLE, "self-conjugate": ots.SELF_CONJUGATE}
COUPLING_POLICIES = {"QCD": "qcd-only", "QED": "qed-only"}


def sha256(data) -> bytes:
    return hashlib.sha256(data if isinstance(data, bytes) else data.encode()).digest()


@dataclass
class Catalogs:
    """A model's two catalogues as the kernel pack carries them, and the JIT
    P-kernels its prepared calls need."""
    model: str
    catalog: Dict[str, Any]                # semantic template catalogue
    rows: Any                              # its template rows (template_input.TemplateRows)
    direct_catalog: Dict[str, Any]
    kernels: Dict[int, Any]                # prepared kernel id -> jit_kernels.JitKernel

    def index(self, member: str, template_id: str) -> int:
        """The dense id of a template: its position in its sorted table."""
        for i, record in enumerate(self.catalog[member]):
            if record["template_id"] == template_id:
                return i
        raise KeyError(f"{member} has no template {template_id}")

    def model_orders(self) -> List[str]:
        names = set()
        for member in ("transitions", "closures", "quantum_flows"):
            for record in self.catalog[member]:
                names.update(term[0] for term in record["coupling_orders"])
        return sorted(names, key=str.encode)


ONE = {"real_numerator": "1", "real_denominator": "1", "imag_numerator": "0", "imag_denominator": "1"}


def crossing_contract(fermion: bool, **changes) -> str:
    """A source template's crossing contract (`SourceCrossingProjection` as
    JSON text): no momentum transform, helicity and chirality kept, a
    fermion's spin state negated as the hand-assembled seed counts it on an
    initial leg, phase 1. `changes` replaces members (momentum_transform,
    helicity_factor, chirality_factor, spin_state_factor, phase)."""
    contract = {"momentum_transform": "identity", "helicity_factor": 1, "chirality_factor": 1,
                "spin_state_factor": -1 if fermion else 1, "phase": ONE}
    contract.update(changes)
    return json.dumps(contract, separators=(",", ":"))


def reseal(catalogs: Catalogs) -> Catalogs:
    """Both catalogues sealed again after an edit of the template catalogue."""
    sc.seal(catalogs.catalog)
    direct = catalogs.direct_catalog
    direct["recurrence_template_catalog_digest"] = catalogs.catalog["header"]["catalog_digest"]
    dt.seal(direct)
    return catalogs


# The catalogues of a model with the default crossing contracts, pickled,
# by model: some eighty artifacts of a test run are built over them, each
# build a fifth of a second, and unpickled they are a copy of their own
# (sharing within them as built) in a few milliseconds.
_DEFAULT_CATALOGS: Dict[str, bytes] = {}


def model_catalogs(model: str, contract=None, *, crossing_contracts: bool = True) -> Catalogs:
    """The semantic catalogue of `model` (semantic_catalog.model_catalog) and
    the recurrence writer's direct-template catalogue for it, every prepared
    call a portable JIT P-kernel (jit_kernels), re-sealed to name the semantic
    catalogue's digest.

    The recurrence writer names a source's crossing by the bare word
    "incoming" or "outgoing"; a seed builder reads a crossing contract, so
    every source template gets one: `contract(source record, fermion)` (the
    record still holding its word) or crossing_contract(fermion).
    `crossing_contracts=False` keeps the words."""
    if contract is None and crossing_contracts:
        if model not in _DEFAULT_CATALOGS:
            _DEFAULT_CATALOGS[model] = pickle.dumps(_model_catalogs(model, None, True))
        return pickle.loads(_DEFAULT_CATALOGS[model])
    return _model_catalogs(model, contract, crossing_contracts)


def _model_catalogs(model: str, contract, crossing_contracts: bool) -> Catalogs:
    from tests.support.recurrence import jit_kernels as jk
    made = sc.model_catalog(model)
    kernels = jk.compile_kernels(model)
    direct = dt.model_catalog(model, jit=kernels)
    catalogs = Catalogs(model, made.catalog, made.rows, direct, kernels)
    if crossing_contracts:
        states = {r["template_id"]: r for r in made.catalog["current_states"]}
        for source in made.catalog["sources"]:
            fermion = states[source["state_template_id"]]["statistics"] == "fermion"
            # An incoming source is evaluated at its outgoing momentum, the
            # negated physical one, as the recurrence builder counts it.
            incoming = {"momentum_transform": "negate-four-momentum"} if source["crossing"] == "incoming" else {}
            source["crossing"] = contract(source, fermion) if contract else crossing_contract(fermion, **incoming)
    return reseal(catalogs)


def mass_parameter_name(pdg: int) -> str:
    return f"particle.{pdg}.mass"


def with_mass_parameters(catalogs: Catalogs, masses: Dict[int, float]) -> Catalogs:
    """`catalogs` with one external real parameter "particle.{pdg}.mass"
    (default the given mass, exactly) per entry, each with the next prepared
    slot, the semantic catalogue re-sealed and the direct catalogue re-sealed
    to name it. Template ids sort after the model's own ("param:mass:..."),
    so no existing parameter changes its dense id."""
    from fractions import Fraction
    catalog = json.loads(json.dumps(catalogs.catalog))
    direct = json.loads(json.dumps(catalogs.direct_catalog))
    slot = 1 + max((r["prepared_parameter_id"] for r in catalog["parameters"]
                    if r["prepared_parameter_id"] is not None), default=-1)
    for pdg, mass in sorted(masses.items()):
        value = Fraction(mass)
        catalog["parameters"].append({
            "record_kind": "parameter", "semantic_digest": "", "template_id": f"param:mass:{pdg}",
            "name": mass_parameter_name(pdg), "parameter_kind": "external", "value_type": "real", "mutable": True,
            "default_value": {"real_numerator": str(value.numerator), "real_denominator": str(value.denominator),
                              "imag_numerator": "0", "imag_denominator": "1"},
            "exact_expression_digest": None, "dependency_parameter_ids": [], "prepared_parameter_id": slot})
        slot += 1
    massive_spin_variants(catalog, {r["template_id"] for r in catalog["current_states"]
                                    if r["statistics"] == "fermion" and r["mass_parameter_id"] is None
                                    and abs(r["particle_id"]) in masses})
    sc.sort_rows(catalog)
    sc.seal(catalog)
    direct["recurrence_template_catalog_digest"] = catalog["header"]["catalog_digest"]
    dt.seal(direct)
    return dataclasses.replace(catalogs, catalog=catalog, direct_catalog=direct)


SPIN_LETTERS = {-1: "m", 0: "z", 1: "p"}
ANY_SPINS = [(a, b) for a in (-1, 0, 1) for b in (-1, 0, 1)]


def massive_spin_variants(catalog: Dict[str, Any], states) -> None:
    """Gives the vertices and closures of the massive fermion `states` the
    spin variants of a massive line, as the massive-top model has them: a
    mass mixes the chiralities, so a formed current of such a state carries
    spin 0 and its vertices and closures take inputs of any spin (the
    massless variants keep only the chirality-conserving ones). Each vertex
    keeps its one evaluator binding, which now serves all nine variants.
    The propagators stay those of the massless model, so the artifact
    builder refuses a process that could take such a state off shell
    (`check_named_masses`)."""
    flows = {r["template_id"]: r for r in catalog["quantum_flows"]}
    bindings = {r["resolver_key"]: r for r in catalog["evaluator_bindings"]}
    vertices: Dict[str, list] = {}
    for r in catalog["transitions"]:
        if set(r["input_state_template_ids"]) & states:
            vertices.setdefault(r["evaluator_resolver_key"], []).append(r)
    dropped, added_transitions, added_flows = set(), [], []
    for key, records in sorted(vertices.items()):
        name = records[0]["template_id"][len("tr:"):].split("/")[0]
        flow = flows[records[0]["quantum_flow_template_id"]]
        dropped.update(r["template_id"] for r in records)
        dropped.update(r["quantum_flow_template_id"] for r in records)
        served = []
        for a, b in ANY_SPINS:
            spins = SPIN_LETTERS[a] + SPIN_LETTERS[b]
            added_flows.append(dict(flow, semantic_digest="", template_id=f"qf:{name}/{spins}", input_spin_states=[a, b],
                                    result_spin_state=0, predicate_digest=_sha256_hex(f"massive:{name}/{spins}")))
            added_transitions.append(dict(records[0], semantic_digest="", template_id=f"tr:{name}/{spins}",
                                          quantum_flow_template_id=f"qf:{name}/{spins}"))
            served.append(f"tr:{name}/{spins}")
        bindings[key]["semantic_template_ids"] = sorted(served, key=str.encode)
    for closure in catalog["closures"]:
        if not (set(closure["input_state_template_ids"]) & states) or not closure["eligible_quantum_flow_template_ids"]:
            continue
        name = closure["template_id"]
        flow = flows[closure["eligible_quantum_flow_template_ids"][0]]
        dropped.update(closure["eligible_quantum_flow_template_ids"])
        eligible = []
        for a, b in ANY_SPINS:
            spins = SPIN_LETTERS[a] + SPIN_LETTERS[b]
            added_flows.append(dict(flow, semantic_digest="", template_id=f"qf:{name}/{spins}", input_spin_states=[a, b],
                                    predicate_digest=_sha256_hex(f"massive:{name}/{spins}")))
            eligible.append(f"qf:{name}/{spins}")
        closure["eligible_quantum_flow_template_ids"] = sorted(eligible, key=str.encode)
    catalog["transitions"] = [r for r in catalog["transitions"] if r["template_id"] not in dropped] + added_transitions
    catalog["quantum_flows"] = [r for r in catalog["quantum_flows"] if r["template_id"] not in dropped] + added_flows


def check_named_masses(process, catalogs: Catalogs) -> None:
    """Refuses a process in which a fermion whose mass the catalogue names
    "particle.{pdg}.mass" could run off shell: its propagator is the
    massless one. In a process of four fermions a fermion current is a
    source or the complement of the closing source, which is never
    propagated; a boson leg or a fifth leg joins a source to a boson first."""
    if len(process.legs) <= 4 and all(leg.fermionic for leg in process.legs):
        return
    for leg in process.legs:
        state = catalogs.catalog["current_states"][catalogs.index("current_states", leg.current_state)]
        if state["statistics"] == "fermion" and state["mass_parameter_id"] is None and mass_slot(catalogs, state) is not None:
            raise ValueError(f"{leg.current_state} has a mass by name only and a massless propagator: "
                             f"{process.process_id} could take it off shell")


def mass_slot(catalogs: Catalogs, current_state: Dict[str, Any]) -> Optional[int]:
    """The prepared slot of a current state's mass: the parameter its
    template names, else the catalogue parameter "particle.{label}.mass" of
    the label its orientation carries; None when the catalogue has neither."""
    params = catalogs.catalog["parameters"]
    named = current_state["mass_parameter_id"]
    if named is None:
        label = current_state["anti_particle_id" if current_state["orientation"] == "antiparticle" else "particle_id"]
        named = next((r["template_id"] for r in params if r["name"] == mass_parameter_name(label)), None)
    if named is None:
        return None
    return next(r["prepared_parameter_id"] for r in params if r["template_id"] == named)


def source_flows(catalogs: Catalogs) -> Dict[int, int]:
    """The quantum-number flow of each source template, by template id."""
    return {r["id"]: r["quantum_number_flow_id"] for r in catalogs.rows.resolved_tables()["sources"]}


def source_state(catalogs: Catalogs, leg, state_index: int, helicity: int,
                 flows: Optional[Dict[int, int]] = None) -> ots.SourceState:
    """The state of `leg` at `helicity`, every value taken from the leg's
    source and current-state templates; the momentum counted outgoing (sign
    -1 for an initial leg, phase 1) and the spin state counted outgoing, as
    the recurrence builder counts them; the
    prepared mass slot that of the catalogue's mass of the particle.
    `flows` is source_flows(catalogs) when the caller has it (resolving the
    template rows costs more than the rest of a state)."""
    cat = catalogs.catalog
    state_name = leg.current_state
    source = source_name(state_name, leg.initial, helicity)
    s_id = catalogs.index("sources", source)
    c_id = catalogs.index("current_states", state_name)
    s, c = cat["sources"][s_id], cat["current_states"][c_id]
    qn = (source_flows(catalogs) if flows is None else flows)[s_id]
    return ots.SourceState(
        state_index=state_index, public_helicity=helicity, source_helicity=s["helicity"], source_template_id=s_id,
        current_state_template_id=c_id, source_semantic_digest=bytes.fromhex(s["semantic_digest"]),
        current_semantic_digest=bytes.fromhex(c["semantic_digest"]), momentum_sign=-1 if leg.initial else 1,
        crossing_phase=ots.ONE,
        spin_state=leg.spin_state(helicity), chirality=c["chirality"], flavour_flow=list(s["flavour_flow"]),
        quantum_number_flow_id=qn, color_seed_proof_digest=bytes.fromhex(s["lc_color_seed"]["proof_digest"]),
        wavefunction_family=FAMILIES[(s["wavefunction_family"], c["statistics"], c["dimension"])],
        orientation=ORIENTATIONS[c["orientation"]], prepared_mass_parameter_slot=mass_slot(catalogs, c))


def process_seed(process, catalogs: Catalogs) -> ots.CompactProcessSeed:
    """The compact seed of `process`, assembled by hand: one anchor per leg
    (slot i, label i + 1), one state per helicity, the identity gather
    permutation, one hierarchy (weight 1, no hard cap) per model order of
    the catalogue, one pairing class per quark species of open lines."""
    header = catalogs.catalog["header"]
    anchors = []
    flows = source_flows(catalogs)
    endpoints = pairing_endpoints(process, catalogs)
    for slot, leg in enumerate(process.legs):
        states = [source_state(catalogs, leg, k, h, flows) for k, h in enumerate(leg.helicities)]
        color = catalogs.catalog["current_states"][states[0].current_state_template_id]["color_representation"]
        fermion = states[0].wavefunction_family in (ots.WEYL_FERMION, ots.DIRAC_FERMION)
        endpoint = endpoints.get(slot)
        role = ROLES.get(color) if endpoint is None else endpoint[0]
        if role is None:
            raise ValueError(f"leg {slot} has colour representation {color}")
        anchors.append(ots.SourceAnchor(slot, slot + 1, leg.initial, role, fermion,
                                        None if endpoint is None else endpoint[1], states))
    classes = [ots.PairingClass(species, proof, [ots.PairingEndpoint(s, endpoints[s][1]) for s in fundamental],
                                [ots.PairingEndpoint(s, endpoints[s][1]) for s in antifundamental])
               for species, proof, fundamental, antifundamental in pairing_classes(process, catalogs)]
    orders = catalogs.model_orders()
    return ots.CompactProcessSeed(
        process_digest=sha256(f"process:{process.process_id}"),
        model_digest=bytes.fromhex(header["compiled_model_digest"]),
        template_catalog_digest=bytes.fromhex(header["catalog_digest"]),
        prepared_pack_digest=bytes.fromhex(header["prepared_kernel_pack_digest"]),
        direct_catalog_digest=bytes.fromhex(catalogs.direct_catalog["catalog_digest"]),
        normalization_semantic_digest=sha256(f"normalization:{process.process_id}"),
        normalization_convention=NORMALIZATION_CONVENTION, source_anchors=anchors,
        external_gather_permutation=list(range(len(anchors))), coupling_order_policy=ots.MINIMAL,
        coupling_hierarchies=[1] * len(orders), coupling_limits=[None] * len(orders), pairing_classes=classes)


# Colour representations of the two ends of an open line: an outgoing quark
# starts one (fundamental), an outgoing antiquark ends it.
LINE_ENDS = {3: ots.FUNDAMENTAL, -3: ots.ANTIFUNDAMENTAL}


def line_species(catalogs: Catalogs, leg) -> str:
    """The species of the open line a quark leg ends: its particle's label."""
    state = catalogs.catalog["current_states"][catalogs.index("current_states", leg.current_state)]
    return f"particle.{abs(state['particle_id'])}"


def pairing_endpoints(process, catalogs: Catalogs) -> Dict[int, tuple]:
    """The open-line ends of `process` by source slot: (colour role, contract
    digest), the digest naming the slot's source contract in this process."""
    out = {}
    for slot, leg in enumerate(process.legs):
        state = catalogs.catalog["current_states"][catalogs.index("current_states", leg.current_state)]
        role = LINE_ENDS.get(state["color_representation"])
        if role is not None:
            out[slot] = (role, sha256(f"endpoint-contract:{process.process_id}:{slot}:{state['semantic_digest']}"))
    return out


def pairing_classes(process, catalogs: Catalogs) -> List[tuple]:
    """One pairing class per quark species, in byte order of the species:
    (species, proof digest, fundamental slots, antifundamental slots). A
    species whose ends do not balance is refused: no line could close."""
    ends: Dict[str, tuple] = {}
    roles = pairing_endpoints(process, catalogs)
    for slot, (role, _) in sorted(roles.items()):
        species = line_species(catalogs, process.legs[slot])
        fundamental, antifundamental = ends.setdefault(species, ([], []))
        (fundamental if role == ots.FUNDAMENTAL else antifundamental).append(slot)
    out = []
    for species in sorted(ends, key=str.encode):
        fundamental, antifundamental = ends[species]
        if len(fundamental) != len(antifundamental):
            raise ValueError(f"the open lines of {species} in {process.process_id} do not balance")
        out.append((species, sha256(f"pairing-class:{process.process_id}:{species}"), fundamental, antifundamental))
    return out


def fermion_pairing_projection(process, catalogs: Catalogs) -> Optional[Dict[str, Any]]:
    """The projection's `fermion_pairing`, None for a process without open lines."""
    endpoints = pairing_endpoints(process, catalogs)
    if not endpoints:
        return None
    words = {ots.FUNDAMENTAL: "fundamental", ots.ANTIFUNDAMENTAL: "antifundamental"}
    return {"endpoints": [{"source_slot": slot, "color_orientation": words[role], "contract_digest": digest.hex()}
                          for slot, (role, digest) in sorted(endpoints.items())],
            "classes": [{"species": species, "proof_digest": proof.hex(), "fundamental_source_slots": fundamental,
                         "antifundamental_source_slots": antifundamental}
                        for species, proof, fundamental, antifundamental in pairing_classes(process, catalogs)]}


def _sha256_hex(text: str) -> str:
    return hashlib.sha256(text.encode()).hexdigest()


def parameter_projection(catalogs: Catalogs) -> List[Dict[str, Any]]:
    """The artifact's projection: every catalogue parameter in byte order of
    its public name, its component 0 onto its prepared parameter."""
    params = sorted(catalogs.catalog["parameters"], key=lambda r: r["name"].encode())
    ids = {r["template_id"]: i for i, r in enumerate(catalogs.catalog["parameters"])}
    return [{"parameter_template_id": ids[r["template_id"]], "prepared_parameter_id": r["prepared_parameter_id"],
             "component": 0} for r in params]


def process_projection(process, catalogs: Catalogs) -> Dict[str, Any]:
    """The seed source projection (`OnTheFlyProcessSeedProjectionV1`, keys
    in declaration order) of `process`, every value derived from the process
    and the catalogue alone: one anchor per leg (slot i, label i + 1), one
    state per helicity, the identity permutation, one hierarchy of weight 1
    per model order and no limit, the artifact's parameter projection, the
    fermion pairing of its open lines (none without), the raw-amplitude normalisation of weight one. On
    catalogues with crossing contracts the builder's seed of it is, byte for
    byte, the seed that process_seed(process, catalogs) assembles by hand."""
    cat = catalogs.catalog
    sources = []
    for slot, leg in enumerate(process.legs):
        c_id = catalogs.index("current_states", leg.current_state)
        states = []
        for k, h in enumerate(leg.helicities):
            s_id = catalogs.index("sources", source_name(leg.current_state, leg.initial, h))
            states.append({"state_index": k, "public_helicity": h, "source_helicity": cat["sources"][s_id]["helicity"],
                           "source_template_id": s_id, "current_state_template_id": c_id,
                           "momentum_sign": -1 if leg.initial else 1,
                           "crossing_phase": dict(ONE), "spin_state": leg.spin_state(h),
                           "chirality": cat["current_states"][c_id]["chirality"]})
        sources.append({"source_slot": slot, "public_label": slot + 1, "is_initial": leg.initial, "states": states})
    return {
        "schema_version": 1,
        "process_digest": _sha256_hex(f"process:{process.process_id}"),
        "external_permutation": list(range(len(process.legs))),
        "external_sources": sources,
        "parameter_projection": parameter_projection(catalogs),
        "coupling_order_policy": "minimal",
        "coupling_hierarchies": [{"name": name, "hierarchy": 1} for name in catalogs.model_orders()],
        "coupling_limits": [],
        "fermion_pairing": fermion_pairing_projection(process, catalogs),
        "normalization": {"factor": dict(ONE), "convention": NORMALIZATION_CONVENTION,
                          "semantic_digest": _sha256_hex(f"normalization:{process.process_id}")},
    }


def projection_bytes(projection: Dict[str, Any]) -> bytes:
    return json.dumps(projection, separators=(",", ":")).encode()


def catalog_bytes(catalogs: Catalogs):
    """(template catalogue JSON, direct-template catalogue as canonical JSON, pack digest)."""
    return (json.dumps(catalogs.catalog).encode(), canonical_json(catalogs.direct_catalog).encode(),
            catalogs.catalog["header"]["prepared_kernel_pack_digest"])


def built_process_seed(process, catalogs: Catalogs) -> bytes:
    """The seed payload the engine's seed builder makes of `process`
    (`_build_on_the_fly_process_seed_v1` over its projection and the
    catalogues), checked byte for byte against the hand-assembled seed: the
    two roads must agree before an artifact carries either."""
    import pyvorantel._corvesta as engine
    catalog, direct, pack = catalog_bytes(catalogs)
    built = engine._build_on_the_fly_process_seed_v1(projection_bytes(process_projection(process, catalogs)), catalog,
                                                     direct, pack)
    hand = ots.encode_seed(process_seed(process, catalogs))
    if built != hand:
        raise AssertionError(f"the built seed of {process.process_id} differs from the hand-assembled seed")
    return built


# The seeds of the lane artifacts built in this process (the hand-assembled
# one pickled, and the built bytes checked against it), by the process and
# the catalogues they are made of: the same seed of g g > g g g goes into
# some forty artifacts of a test run, each time both roads, a tenth of a
# second. A catalogue edited in any member keys a seed of its own.
_LANE_SEEDS: Dict[bytes, tuple] = {}


def _lane_seed(process, catalogs: Catalogs) -> tuple:
    """(process_seed(process, catalogs), built_process_seed(process, catalogs)),
    the first an independent copy."""
    try:
        key = pickle.dumps((process, catalogs.model, catalogs.catalog, catalogs.direct_catalog, catalogs.rows),
                           protocol=pickle.HIGHEST_PROTOCOL)
    except (pickle.PicklingError, TypeError, AttributeError):
        return process_seed(process, catalogs), built_process_seed(process, catalogs)
    if key not in _LANE_SEEDS:
        seed = process_seed(process, catalogs)
        _LANE_SEEDS[key] = (pickle.dumps(seed, protocol=pickle.HIGHEST_PROTOCOL), built_process_seed(process, catalogs))
    kept, built = _LANE_SEEDS[key]
    return pickle.loads(kept), built


# Indented catalogue texts by their compact text: the compact form names one
# JSON value (members in their order), so it keys the indented one; json
# indents in Python, not C, and the same catalogues are written into many
# artifacts of a process.
_INDENTED: Dict[tuple, str] = {}


def _indented(value: Any, **options) -> str:
    key = (json.dumps(value), tuple(sorted(options.items())))
    text = _INDENTED.get(key)
    if text is None:
        if len(_INDENTED) >= 64:
            _INDENTED.clear()
        text = _INDENTED[key] = json.dumps(value, **options)
    return text


def kernel_pack_text(pack: Dict[str, Any], catalogs: Catalogs) -> str:
    """The pack as written: both catalogues as their own indented source text."""
    text = prepared_kernel_pack_text(pack, _indented(catalogs.catalog, indent=1, ensure_ascii=False))
    return text.replace(json.dumps(DIRECT_TEMPLATE_PLACEHOLDER), _indented(catalogs.direct_catalog, indent=1))


# The input contracts of a P-kernel in its parameter-binding order: the two
# parents' currents (then the coupling) for a contribution, the current and
# its momentum (then a mass) for a propagator finalization.
def _kernel_inputs(jit) -> List[Dict[str, Any]]:
    from tests.support.artifact_builder import kernel_input
    n = len(jit.parameter_bindings) // 2
    if jit.role == "contribution":
        roles = [("left-current", c) for c in range(4)] + [("right-current", c) for c in range(4)]
    else:
        roles = [("current", c) for c in range(4)] + [("momentum", c) for c in range(4)]
    inputs = [kernel_input(role, c, f"{role}{c}") for role, c in roles[:n]]
    for k in range(len(inputs), n):
        inputs.append(kernel_input("model-parameter", 0, f"q{k}", f"q{k}", k))
    return inputs


def jit_kernel_pack(catalogs: Catalogs) -> Dict[str, Any]:
    """The recurrence writer's portable JIT pack for the direct catalogue,
    each called kernel in the P-kernel's shape (its complex inputs and
    outputs, as many as the catalogue binding's parameter bindings and
    output aliases pair up), so that every template of the catalogue binds
    against its pack kernel; no block variants."""
    from tests.support.artifact_builder import prepared_kernel
    pack = recurrence_kernel_pack(catalogs.direct_catalog, catalogs.catalog["header"]["prepared_kernel_pack_digest"])
    settings = pack["optimization_settings"]
    kernels = []
    for kernel in pack["kernels"]:
        jit = catalogs.kernels.get(kernel["kernel_id"])
        if jit is not None:
            path = kernel["f64_evaluator_manifest"]["plane_application"]["application_path"]
            outputs = len(jit.aliases) // 2
            kind = "vertex" if jit.role == "contribution" else "propagator"
            kernel = prepared_kernel(kernel["kernel_id"], kind, f"p-kernel:{kernel['kernel_id']}", _kernel_inputs(jit),
                                     [f"current:{c}" for c in range(outputs)], [f"j{c}" for c in range(outputs)], [],
                                     settings)
            plane = kernel["f64_evaluator_manifest"]["plane_application"]
            plane.update(application_path=path, source_digest=hashlib.sha256(jit.listing.encode()).hexdigest())
        kernels.append(kernel)
    pack["kernels"] = kernels
    pack["kernel_variants"] = []
    return pack


def open_line_count(process) -> int:
    """The open colour lines of a process: one per pair of quark legs."""
    return sum(1 for leg in process.legs if leg.kind == "quark") // 2


def lc_color_flow_count(process) -> int:
    """The public LC colour flows of a process: (n - 1)! traces of n gluons
    alone, 1 without colour; with quark lines, every pairing of their ends
    times every placing of the gluons on the lines in order."""
    gluons = sum(1 for leg in process.legs if leg.pdg == 21)
    lines = open_line_count(process)
    if lines:
        # g gluons on l ordered lines: g! orders, C(g + l - 1, l - 1) splits.
        return math.factorial(lines) * math.factorial(gluons) * math.comb(gluons + lines - 1, lines - 1)
    return math.factorial(gluons - 1) if gluons else 1


def color_contraction(process, reducer: str):
    """The full-colour payload "on-the-fly-color.bin" over the LC owners
    (group k = owner k = sector k, component 0, destination k) and its
    reference: expanded storage of the SU(3) colour matrix, or with
    reducer "symmetric-group" convolution kernels over S_(n-1)."""
    from tests.support.recurrence import color_payload as cp
    from tests.support.recurrence.artifact import contracted_color_payload
    matrix = sector_color_matrix(process)
    owners = len(matrix)
    if reducer == "symmetric-group":
        if open_line_count(process) > 1:
            raise ValueError("the symmetric-group payload of the generator lists no orders of whole open lines")
        tables = {"resolved_helicities": [0], "replay_targets": [],
                  "amplitude_destinations": [{"sector": k, "helicity": 0, "id": k} for k in range(owners)]}
        payload, record = contracted_color_payload(process, tables, "symmetric-group")
        record["path"] = COLOR_NAME
        return payload, record
    if reducer != "expanded":
        raise ValueError(f"unknown on-the-fly colour reducer {reducer!r}")
    p = cp.Payload(storage=cp.STORAGE_EXPANDED)
    exact = cp.ExactMatrix.of(matrix)
    for i in range(owners):
        for j in range(i, owners):
            if exact.at(i, j) != 0:
                p.add_entry(i, j, exact.at(i, j), 1.0 if i == j else 2.0)
    # With l open lines each owner stands for the l! orders of its whole
    # lines, which name one colour flow: physical sector k * l! + r is
    # order r of owner k, and order 0 is the owner itself.
    aliases = math.factorial(open_line_count(process))
    p.group_count = p.destination_count = owners
    p.sector_count = owners * aliases
    p.component_count = 1
    p.destinations = p.ordered_groups = list(range(owners))
    p.group_sectors = [k * aliases for k in range(owners)]
    p.sector_owners = [s - s % aliases for s in range(owners * aliases)]
    p.group_components = [0] * owners
    payload = p.encode()
    sha = hashlib.sha256(payload).hexdigest()
    record = {"abi": COLOR_ABI, "path": COLOR_NAME, "size_bytes": len(payload), "sha256": sha,
              "color_accuracy": "full", "storage": "expanded", "includes_color_factor": True, "group_count": owners,
              "sector_count": owners * aliases, "active_sector_count": owners, "component_count": 1,
              "destination_count": owners, "materialized_destination_count": owners, "entry_count": len(p.entries),
              "logical_entry_count": len(p.entries), "semantic_digest": sha}
    return payload, record


@dataclass
class OnTheFlyArtifact:
    process: Any
    catalogs: Catalogs
    builder: ArtifactBuilder
    seed: ots.CompactProcessSeed
    seed_bytes: bytes
    manifest: Dict[str, Any]
    metadata: Dict[str, Any]
    pack: Dict[str, Any]
    color_payload: Optional[bytes] = None
    color_record: Optional[Dict[str, Any]] = None
    paths: Dict[str, Any] = field(default_factory=dict)

    @property
    def key(self) -> str:
        return self.manifest["key"]

    @property
    def catalog(self) -> Dict[str, Any]:
        return self.catalogs.catalog

    @property
    def direct_catalog(self) -> Dict[str, Any]:
        return self.catalogs.direct_catalog

    def container(self, seed_bytes: Optional[bytes] = None, members=None) -> bytes:
        """The runtime container of `seed_bytes` (the artifact's seed by
        default), or of the (path, kind, bytes) `members` given."""
        if members is not None:
            return qelbin_bytes(members, validate=False)
        seed = self.seed_bytes if seed_bytes is None else seed_bytes
        return qelbin_bytes([(ots.SEED_MEMBER_PATH, ots.SEED_MEMBER_KIND, seed)])

    def rewrite(self, *, seed_bytes: Optional[bytes] = None, container: Optional[bytes] = None,
                identity: bool = False) -> None:
        """Re-declares the container (of `container`, of `seed_bytes`, or of
        `seed` encoded again), the manifest and the metadata."""
        if container is None:
            self.seed_bytes = ots.encode_seed(self.seed) if seed_bytes is None else seed_bytes
            container = self.container()
        if identity:
            self.manifest["runtime_metadata"]["process_seed_identity"] = ots.seed_identity(self.seed)
        self.builder.replace_payload(self.paths["container"], container)
        self.builder.replace_payload(self.paths["metadata"], canonical_json(self.metadata).encode())
        self.builder.write_executions()

    def rewrite_pack(self, text: Optional[str] = None) -> None:
        """Re-declares the kernel pack: `text` as it stands, or `pack` with
        both catalogues (`catalogs.catalog`, `catalogs.direct_catalog`)
        written again after an edit."""
        if text is None:
            text = kernel_pack_text(self.pack, self.catalogs)
        self.builder.replace_payload(self.paths["pack"], text.encode("utf-8"))

    def write(self):
        return self.builder.write()


def on_the_fly_lane_artifact(root, process, model: str, *, color: str = "lc", reducer: str = "expanded",
                             parameters: Optional[Dict[str, float]] = None,
                             catalogs: Optional[Catalogs] = None, derivation: Optional[tuple] = None,
                             row_image_probe=None) -> OnTheFlyArtifact:
    """The on-the-fly artifact of `process` on `model` (see the module text).
    `color` is "lc" or "full"; `parameters` gives model-parameter defaults by
    public name (1.0 otherwise); `catalogs` reuses model_catalogs(model);
    `derivation` and `row_image_probe` derive one parameter (module text)."""
    if color not in ("lc", "full"):
        raise ValueError(f"unknown colour accuracy {color!r}")
    full = color == "full"
    catalogs = catalogs or model_catalogs(model)
    check_named_masses(process, catalogs)
    seed, seed_bytes = _lane_seed(process, catalogs)
    key = process.process_id
    names = [PARTICLE_NAMES.get(leg.pdg, str(leg.pdg)) for leg in process.legs]
    initial = [n for n, leg in zip(names, process.legs) if leg.initial]
    expression = " ".join(initial) + " > " + " ".join(n for n, leg in zip(names, process.legs) if not leg.initial)
    pdgs = [leg.pdg for leg in process.legs]
    directory = f"processes/{key}"
    paths = {"execution": f"{directory}/execution.json", "container": f"{directory}/{CONTAINER_NAME}",
             "metadata": f"{directory}/on-the-fly-public-metadata.json", "pack": EAGER_KERNEL_PACK_PATH,
             "color": f"{directory}/{COLOR_NAME}" if full else None, "kernels": []}

    color_payload = color_record = None
    capabilities = list(ON_THE_FLY_CAPABILITIES[color])
    if full:
        color_payload, color_record = color_contraction(process, reducer)
        if reducer == "symmetric-group":
            capabilities.append(FFT_CAPABILITY)
    capabilities.sort()

    # Model parameters: one runtime parameter per catalogue parameter, in
    # byte order of their public names (the projection's order).
    params = sorted(catalogs.catalog["parameters"], key=lambda r: r["name"].encode())
    template_ids = {r["template_id"]: i for i, r in enumerate(catalogs.catalog["parameters"])}
    prepared_count = 1 + max((r["prepared_parameter_id"] for r in params if r["prepared_parameter_id"] is not None),
                             default=-1)
    mass_names = {mass_parameter_name(pdg): pdg for pdg in {abs(leg.pdg) for leg in process.legs}}
    # A mass the legs' current-state templates name (the top's "MT") is a
    # particle mass too.
    by_template = {r["template_id"]: r["name"] for r in catalogs.catalog["parameters"]}
    for leg in process.legs:
        state = catalogs.catalog["current_states"][catalogs.index("current_states", leg.current_state)]
        if state["mass_parameter_id"] is not None:
            mass_names[by_template[state["mass_parameter_id"]]] = abs(leg.pdg)

    def default(r) -> float:
        if r["name"] in mass_names and r["default_value"] is not None:
            v = r["default_value"]
            return int(v["real_numerator"]) / int(v["real_denominator"])
        return 1.0

    defaults = {r["name"]: float((parameters or {}).get(r["name"], default(r))) for r in params}
    prepared_defaults = [[0.0, 0.0] for _ in range(prepared_count)]
    for r in params:
        if r["prepared_parameter_id"] is not None:
            prepared_defaults[r["prepared_parameter_id"]][0] = defaults[r["name"]]
    derived = derivation[1] if derivation else None
    # Mutable only where an update moves a value: a parameter the templates
    # read, a mass, or an input of the derivation kernel.
    read = sc.read_parameter_ids(catalogs.catalog)
    moving = {r["name"] for r in params if r["template_id"] in read} | set(mass_names) | set(
        derivation[0] if derivation else ())

    def runtime_kind(name: str) -> str:
        if name == derived:
            return "derived_parameter_component"
        return "particle_mass" if name in mass_names else "coupling"

    runtime_parameters = [{"name": r["name"], "kind": runtime_kind(r["name"]), "parameter_index": k,
                           "default": defaults[r["name"]]} for k, r in enumerate(params)]
    masses = {pdg: defaults[name] for name, pdg in mass_names.items() if name in defaults}
    projection = [{"runtime_slot": k, "runtime_name": r["name"],
                   "parameter_template_id": template_ids[r["template_id"]],
                   "prepared_parameter_id": r["prepared_parameter_id"], "component": 0} for k, r in enumerate(params)]

    orders = catalogs.model_orders()
    order, power = process.coupling
    normalization = {"color_accuracy": color, "color_factor": 1.0 if full else lc_color_factor(process),
                     "average_factor": float(process.normalization[1]), "identical_factor": 1.0,
                     "global_coupling_factor": 1.0, "qcd_coupling_power": power if order == "QCD" else 0,
                     "electroweak_coupling_power": power if order == "QED" else 0,
                     "couplings_in_stage_evaluators": True,
                     "coupling_policy": COUPLING_POLICIES.get(orders[0], "minimal") if orders else "minimal"}
    flows = 1 if full else lc_color_flow_count(process)
    helicities = 1
    for anchor in seed.source_anchors:
        helicities *= len(anchor.states)
    manifest = {
        "schema_version": 3,
        "kind": EXECUTION_KIND,
        "required_runtime_capabilities": list(capabilities),
        "process": expression,
        "key": key,
        "color_accuracy": color,
        "external_pdg_order": pdgs,
        "kernel_pack": {"manifest_path": EAGER_KERNEL_PACK_PATH, "payload_root": NATIVE_KERNEL_ROOT},
        "runtime_options": {"point_tile_size": 64, "query_construction_threads": 2},
        "selector_policy": {"color_coverage": "contracted" if full else "complete", "color_basis": "trace",
                            "reference_color_word": None, "trace_reflections_folded": False,
                            "selector_census": {"physical_helicity_count": helicities,
                                                "physical_color_flow_count": flows}},
        "runtime_metadata": {
            "runtime_parameters": runtime_parameters,
            "prepared_parameter_defaults": prepared_defaults,
            "parameter_projection": projection,
            "external_legs": [{"source_slot": i, "public_label": i + 1, "physical_pdg": leg.pdg,
                               "outgoing_pdg": leg.outgoing_pdg, "is_initial": leg.initial}
                              for i, leg in enumerate(process.legs)],
            "particle_masses": [{"outgoing_pdg": pdg, "mass": masses.get(abs(pdg), 0.0)}
                                for pdg in sorted({leg.outgoing_pdg for leg in process.legs})],
            "normalization": normalization,
            "process_seed_identity": ots.seed_identity(seed),
            "color_contraction": color_record,
        },
        "runtime_container": {"kind": "pyvorantel-on-the-fly-runtime-container", "schema_version": 1,
                              "storage_abi": "qelbin-v1", "path": CONTAINER_NAME,
                              "seed_member_path": ots.SEED_MEMBER_PATH},
    }
    metadata = {
        "schema_version": 1, "kind": METADATA_KIND, "process_id": key, "process": expression, "color_accuracy": color,
        "external_particles": [
            {"index": i, "label": i + 1, "particle": name, "pdg": leg.pdg,
             "role": "initial" if leg.initial else "final", "momentum_slot": i,
             "momentum_components": ["E", "px", "py", "pz"]}
            for i, (name, leg) in enumerate(zip(names, process.legs))],
        "model_parameters": [{"name": r["name"],
                              "kind": "derived" if r["name"] == derived else "mass" if r["name"] in mass_names
                              else "coupling",
                              "default_real": defaults[r["name"]],
                              "default_imaginary": 0.0,
                              "mutable": r["name"] != derived and r["name"] in moving} for r in params],
    }

    b = ArtifactBuilder(root)  # portable target: the pack is a portable JIT pack
    configuration = f"[model]\nname = \"{model}\"\n".encode()
    b.add_payload(b.requested_path, configuration, role="configuration-requested", media_type="application/toml")
    b.add_payload(b.effective_path, configuration, role="configuration-effective", media_type="application/toml")
    b.add_process(key, expression, pdgs, color_accuracy=color, capabilities=capabilities,
                  physics=canonical_json(metadata).encode(), physics_path=paths["metadata"])
    b.evaluator_manifest_path = paths["execution"]
    b.executions = {paths["execution"]: manifest}
    built = OnTheFlyArtifact(process, catalogs, b, seed, seed_bytes, manifest, metadata, {}, color_payload,
                             color_record, paths)
    b.add_payload(paths["container"], built.container(), role="evaluator-state",
                  media_type="application/octet-stream", process_id=key)
    if full:
        b.add_payload(paths["color"], color_payload, role="evaluator-state", media_type="application/octet-stream",
                      process_id=key)
    for kernel in {k.path: k for k in catalogs.kernels.values()}.values():
        path = f"{NATIVE_KERNEL_ROOT}/{kernel.path}"
        paths["kernels"].append(path)
        b.add_payload(path, kernel.image, role="evaluator-state", media_type="application/octet-stream")
    built.pack = jit_kernel_pack(catalogs)
    if derivation:
        install_derivation_kernel(built, *derivation, row_image_probe=row_image_probe)
    b.add_payload(EAGER_KERNEL_PACK_PATH, kernel_pack_text(built.pack, catalogs).encode("utf-8"),
                  role="evaluator-manifest")
    b.write_executions()
    return built


def install_derivation_kernel(built: OnTheFlyArtifact, inputs, output: str, expression: str, listing: str,
                              row_image_probe) -> None:
    """Puts the derivation kernel of `output` in place of the pack's stand-in
    model-parameter kernel (see the module text); re-declare the pack after."""
    from tests.support.artifact_builder import (DERIVATION_KERNEL_ID, jit_row_image, kernel_input, prepared_kernel,
                                               sha256_hex)
    slots = {p["name"]: p["parameter_index"] for p in built.manifest["runtime_metadata"]["runtime_parameters"]}
    contracts = [kernel_input("model-parameter", 0, f"x{k}", name, slots[name]) for k, name in enumerate(inputs)]
    kernel = prepared_kernel(DERIVATION_KERNEL_ID, "model-parameter", f"derive({output})", contracts,
                             [f"model-parameter:{output}"], [expression], [], built.pack["optimization_settings"])
    image = jit_row_image(row_image_probe, listing, len(inputs))
    path = f"derivation/k{DERIVATION_KERNEL_ID}-{sha256_hex(listing.encode())[:16]}.tnx"
    kernel["f64_evaluator_manifest"]["application_path"] = path
    built.pack["kernels"] = [kernel if k["contract_kind"] == "model-parameter" else k for k in built.pack["kernels"]]
    built.paths["derivation"] = f"{NATIVE_KERNEL_ROOT}/{path}"
    built.builder.add_payload(built.paths["derivation"], image, role="evaluator-state",
                              media_type="application/octet-stream")


def ee_mumu_artifact(root, **options) -> OnTheFlyArtifact:
    """e+ e- > mu+ mu- (key "ee_mumu") at leading colour on the
    "qed-flavours" model (e, mu, photon)."""
    process = dataclasses.replace(procs.ee_mumu_flavours(), process_id="ee_mumu")
    return on_the_fly_lane_artifact(root, process, "qed-flavours", color="lc", **options)


def gg_gg_artifact(root, color: str = "lc", **options) -> OnTheFlyArtifact:
    """g g > g g (key "gg_gg") on the "qcd" model, at leading or full colour."""
    process = dataclasses.replace(procs.gluons(4), process_id="gg_gg")
    return on_the_fly_lane_artifact(root, process, "qcd", color=color, **options)


def gg_ggg_artifact(root, color: str = "lc", **options) -> OnTheFlyArtifact:
    """g g > g g g (key "gg_ggg") on the "qcd" model, at leading or full colour."""
    process = dataclasses.replace(procs.gluons(5), process_id="gg_ggg")
    return on_the_fly_lane_artifact(root, process, "qcd", color=color, **options)


# The milestone artifacts by name: each builder takes the artifact root.
MILESTONE_ARTIFACTS = {
    "ee_mumu-lc": lambda root: ee_mumu_artifact(root),
    "gg_gg-lc": lambda root: gg_gg_artifact(root, "lc"),
    "gg_gg-full": lambda root: gg_gg_artifact(root, "full"),
    "gg_gg-full-fft": lambda root: gg_gg_artifact(root, "full", reducer="symmetric-group"),
}
