"""Catalogue and process variants for the recursion builder's tests, made
from the models of :mod:`processes` and :mod:`template_input`.

- `add_word_reversal_proof`: declares that exchanging the two inputs of a
  transition multiplies its result by an exact phase (the colour-ordered
  three-gluon vertex is odd: phase -1).
- `reflection_classes`: declares it for the four-gluon vertex's two
  transitions too, so that every pure-gluon current is proven equal to its
  mirror image up to sign and the builder keeps one current of each pair.
- `drop_transitions`: removes transitions (and the bindings only they use),
  renumbering the survivors, for models without the auxiliary tensor.
- `contracted_color`: a process built over all its physical sectors at once
  (strategy "contracted-color-union"), with or without topology replay.
- `all_flow_union`: the same under strategy "all-flow-union", the helicity
  of every source chosen at run time (its catalogue carries the contracts of
  `template_input.runtime_helicity_contracts`).
- `bind_transition`: sets a transition's binding coupling (and its quantum
  flow's coupling witness), output-factor source, input order and
  input-exchange factor.
- `bind_contact_orbit_steps`: binds contact-orbit steps to a transition, as
  a catalogue that breaks the one-step-per-certified-transition rule would.
- `with_helicity_proofs`: declares the pure-massless-adjoint helicity-support
  proof and/or the global-flip equivalence as extra header-digest roles.
"""

from __future__ import annotations

from typing import Callable

from .builder_input import U32_MAX, Dig, Factor, Seq, Str
from .tables import digest_of
from .template_input import Digests, Labels, TemplateRows, semantic_digest, vertex_of

WORD_REVERSAL = "canonical-current-word-reversal-v1"


def transition_name(row: dict) -> str:
    """The vertex "a+b>c" of a transition row (any of its spin combinations)."""
    return vertex_of(row["template_string_id"].value)


def _vertex_rows(rows: TemplateRows, name: str):
    found = [r for r in rows.tables["transitions"] if transition_name(r) == name]
    assert found, name
    return found


def add_word_reversal_proof(rows: TemplateRows, name: str, phase) -> TemplateRows:
    """One proof per spin combination of vertex `name`: exchanging its two
    inputs multiplies its result by `phase`."""
    t = rows.tables
    for row in sorted(_vertex_rows(rows, name), key=lambda r: r["template_string_id"].value.encode()):
        subject = row["template_string_id"].value
        spins = subject.split("/")[1]
        k = len(t["symmetry_proofs"])
        t["symmetry_proofs"].append({
            "id": k, "template_string_id": Str(f"symmetry:word-reversal:{name}/{spins}"),
            "proof_algorithm_string_id": Str(WORD_REVERSAL), "subject_template_sequence_id": Labels([subject]),
            "input_permutation_sequence_id": Seq([1, 0]), "exact_phase_factor_id": Factor(phase),
            "expression_digest_sequence_id": Digests([digest_of(f"word-reversal-expression:{rows.model}:{name}")]),
            "witness_digest_id": Dig(digest_of(f"word-reversal-witness:{rows.model}:{name}/{spins}")),
            "semantic_digest_id": Dig(semantic_digest(rows.model, "symmetry-proof", k))})
    return rows


# The transitions that carry the four-gluon vertex through the auxiliary
# tensor. Like the three-gluon vertex, each joins its inputs' colour words
# in either order, the reversed join at factor -1 (template_input's vertex
# witnesses), so reading both inputs' words backwards reverses the result's
# word at phase -1.
FOUR_GLUON_TRANSITIONS = ("gluon+gluon>gluon-tensor", "gluon-tensor+gluon>gluon")


def reflection_classes(rows: TemplateRows) -> TemplateRows:
    """The template rows of a QCD model with the word-reversal proof (phase
    -1) of the four-gluon vertex's transitions beside the three-gluon one's.
    Without them a current reached through the tensor has no reflection
    proof, so a current and its mirror image are both built (and the tensor
    as W and -W); with them the builder folds each mirror pair into its
    canonical member, whose consumers read it at the proven phase. A model
    without the tensor is returned unchanged."""
    present = {transition_name(r) for r in rows.tables["transitions"]}
    for name in FOUR_GLUON_TRANSITIONS:
        if name in present:
            add_word_reversal_proof(rows, name, -1)
    return rows


def drop_transitions(rows: TemplateRows, drop: Callable[[str], bool]) -> TemplateRows:
    t = rows.tables
    kept = [r for r in t["transitions"] if not drop(transition_name(r))]
    gone = {r["evaluator_binding_id"] for r in t["transitions"] if drop(transition_name(r))}
    t["transitions"] = kept
    for i, r in enumerate(kept):
        r["id"] = i
        r["semantic_digest_id"] = Dig(semantic_digest(rows.model, "transition", i))
    bindings = [b for b in t["evaluator_bindings"] if b["id"] not in gone]
    renumber = {b["id"]: i for i, b in enumerate(bindings)}
    for i, b in enumerate(bindings):
        b["id"] = i
        b["semantic_digest_id"] = Dig(semantic_digest(rows.model, "evaluator-binding", i))
    for table in ("sources", "propagators", "transitions", "closures"):
        for r in t[table]:
            if r.get("evaluator_binding_id", U32_MAX) in renumber:
                r["evaluator_binding_id"] = renumber[r["evaluator_binding_id"]]
    t["evaluator_bindings"] = bindings
    return rows


def contracted_color(model, replay: bool = False):
    """The builder rows of `model` over all its sectors; with `replay` (and
    a model that has replay partitions) the builder keeps one representative
    sector per partition and replay targets onto the others."""
    model.replay = model.replay and replay
    rows = model.builder_rows()
    rows.tables["header"][0]["layout"] = 2
    return rows


def all_flow_union(model):
    """The builder rows of `model` over all its sectors at once, every
    source's helicity chosen at run time (strategy "all-flow-union"); its
    catalogue needs `template_input.runtime_helicity_contracts`."""
    model.replay = False
    rows = model.builder_rows()
    rows.tables["header"][0]["layout"] = 1
    return rows


def bind_contact_orbit_steps(rows: TemplateRows, name: str, steps) -> TemplateRows:
    """Binds the contact-orbit steps `steps` (ids, ascending) to the transitions of vertex `name`."""
    for row in _vertex_rows(rows, name):
        row["contact_orbit_step_sequence_id"] = Seq(list(steps))
        row["contact_orbit_step_semantic_digest_sequence_id"] = Digests(
            [semantic_digest(rows.model, "contact-orbit-step", k) for k in steps])
    return rows


def bind_transition(rows: TemplateRows, name: str, binding=None, witness=None, output=None, order=None,
                    exchange=None) -> TemplateRows:
    """Binding coupling `binding` and quantum-flow coupling `witness` (both
    (real, imag) or None: unchanged), output-factor source `output`, canonical
    input order `order` and input-exchange factor `exchange` of every transition of vertex `name`."""
    t = rows.tables
    for row in _vertex_rows(rows, name):
        flow = next(q for q in t["quantum_flows"] if q["id"] == row["quantum_flow_template_id"])
        if binding is not None:
            row["binding_coupling_factor_id"] = Factor(*binding)
        if witness is not None:
            flow["exact_coupling_factor_id"] = Factor(*witness)
        if output is not None:
            row["output_factor_source"] = output
        if order is not None:
            row["canonical_input_order_sequence_id"] = Seq(list(order))
        if exchange is not None:
            row["input_exchange_factor_id"] = Factor(exchange)
    return rows


HELICITY_SUPPORT = "helicity-support:pure-massless-adjoint-tree-v1"
HELICITY_FLIP = "helicity-equivalence:global-flip-v1"


def with_helicity_proofs(rows, support: bool = True, flip: bool = True):
    """The builder rows with the helicity proofs as header-digest roles (kept
    in byte order with the others)."""
    digests = rows.tables["header_digests"]
    for role, wanted in ((HELICITY_SUPPORT, support), (HELICITY_FLIP, flip)):
        if wanted:
            digests.append({"role_string_id": Str(role), "digest_id": Dig(digest_of(f"{role}:{rows.process_id}"))})
    digests.sort(key=lambda r: r["role_string_id"].value.encode())
    return rows
