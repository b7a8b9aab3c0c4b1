"""`_validate_recurrence_template_input_v1` over the generator's template
inputs: accepted inputs report the hashlib digest and their counts, the
prepared-kernel inventory cases, and a mutation per fault the reader refuses,
each with its message, in the order the reader checks them."""

from __future__ import annotations

import hashlib
import os
import subprocess
import sys

import numpy as np
import pytest

from pyvorantel import _corvesta as c
from tests.support.recurrence import template_input as ti
from tests.support.recurrence.builder_input import U32_MAX, Dig, Seq, Str
from tests.support.recurrence.tables import U8, digest_of

REQUIREMENT = "central registration must compare referenced IDs with the authenticated prepared pack"


def validate(obj, inventory=None):
    return c._validate_recurrence_template_input_v1(obj, authenticated_prepared_kernel_ids=inventory)


@pytest.mark.parametrize("model,parameters,states", [("qed", 2, 3), ("qcd", 2, 4), ("scalar", 1, 1),
                                                       ("phi4", 1, 2)])
def test_generated_template_inputs_validate_with_the_hashlib_digest(model, parameters, states):
    built = ti.template_rows(model).build()
    result = validate(built)
    assert result["kind"] == "pyvorantel-recurrence-template-validation-result"
    assert result["validation_status"] == "validated"
    assert result["template_input_sha256"] == built.digest
    assert result["catalog_digest"] == hashlib.sha256(f"template-catalog:{model}".encode()).hexdigest()
    assert result["compiled_model_digest"] == built.compiled_model_digest
    assert result["prepared_kernel_pack_digest"] == built.prepared_kernel_pack_digest
    # Without an inventory nothing about the kernels was verified, whatever
    # "validation_status" says: callers read the flag.
    assert result["prepared_kernel_inventory_verified"] is False
    assert result["prepared_kernel_inventory_count"] is None
    assert result["prepared_kernel_inventory_requirement"] == REQUIREMENT
    counts = result["counts"]
    assert list(counts) == ["parameters", "current_states", "sources", "quantum_flows", "contact_orbit_certificates",
                            "contact_orbit_steps", "transitions", "propagators", "closures", "color_contractions",
                            "lc_color_transition_witnesses", "symmetry_proofs", "runtime_helicity_contracts",
                            "evaluator_bindings", "prepared_kernels", "referenced_prepared_kernels"]
    assert counts["parameters"] == parameters and counts["current_states"] == states
    # A source-fill binding per source, a prepared kernel per Feynman
    # propagator and per vertex (QED's f f~ -> photon and f photon -> f; QCD's
    # three-gluon vertex, the quartic one through the tensor, q q~ -> g and
    # q g -> q in both orientations).
    vertices = len(ti.VERTEX_MODELS[model])
    active_propagators = sum(1 for c in ti.CURRENT_STATE_MODELS[model] if c[10] is None)
    assert counts["sources"] == 4 * len(ti.EXTERNAL_STATES[model])
    assert counts["propagators"] == states
    # The closures on the core's closure template (QCD's V . V and quark
    # line), each with its colour contraction.
    closures = len(ti.CLOSURE_MODELS[model])
    # One transition and quantum flow per spin combination a vertex takes:
    # f f~ -> V pairs opposite spins (2), f V -> f any boson spin (6), V V -> V
    # any two boson spins (9), scalars one.
    spin_combinations = {"qed": 2 + 6 + 6, "qcd": 3 * 9 + 2 + 6 + 6, "scalar": 1, "phi4": 2}[model]
    # A fermion line's closure is prepared: one quantum flow per opposite spin
    # pair (2) and a prepared kernel of its own.
    fermions = {c[0] for c in ti.CURRENT_STATE_MODELS[model] if c[5] == 1}
    paired = sum(1 for c in ti.CLOSURE_MODELS[model] if c[0][0] in fermions) if model in ti.PAIRED_CLOSURE_RESULT else 0
    assert counts["transitions"] == spin_combinations
    assert counts["quantum_flows"] == spin_combinations + 2 * paired
    assert counts["color_contractions"] == vertices + closures
    # The three gluon vertices join their inputs' words in both colour orders.
    assert counts["lc_color_transition_witnesses"] == vertices + closures + (3 if model == "qcd" else 0)
    assert counts["closures"] == closures
    assert counts["symmetry_proofs"] == (9 if model == "qcd" else 0)  # one per three-gluon transition
    assert counts["evaluator_bindings"] == counts["sources"] + active_propagators + vertices + closures
    assert counts["prepared_kernels"] == counts["referenced_prepared_kernels"] == active_propagators + vertices + paired
    # The scalar models' quartic contact is certified from two steps: of the
    # cubic vertex (scalar), or of one transition each through a pair state (phi4).
    assert counts["contact_orbit_certificates"] == (1 if model in ("scalar", "phi4") else 0)
    assert counts["contact_orbit_steps"] == (2 if model in ("scalar", "phi4") else 0)


def with_bindings(kernels):
    """The QCD input whose first source bindings run on these prepared kernels
    (the sentinel: on the core's own source template)."""
    rows = ti.template_rows("qcd")
    res = rows.resolved_tables()
    sources = [b for b in res["evaluator_bindings"] if b["contract_kind"] == 0]
    for binding, kernel in zip(sources, kernels):
        if kernel != U32_MAX:
            binding.update(callable_kind=0, prepared_kernel_id=kernel, runtime_template_string_id=U32_MAX)
    return rows.build(res)


MODEL_KERNELS = [10, 11, 13, 20, 21, 22, 23, 24, 25, 31]  # the QCD model's propagators, vertices, quark closure


@pytest.mark.parametrize("kernels,inventory,verified,count,error", [
    ([U32_MAX], MODEL_KERNELS, True, 10, None),
    ([5, 2, 5], MODEL_KERNELS, None, None, "recurrence template references prepared-kernel IDs absent from "
                                                "the authenticated pack inventory: [2, 5]"),
    ([7], [7, 7], None, None, "authenticated prepared-kernel ID inventory contains duplicates"),
    ([U32_MAX], [U32_MAX, U32_MAX], None, None, "authenticated prepared-kernel ID inventory contains duplicates"),
    ([U32_MAX], [U32_MAX], None, None, "authenticated prepared-kernel ID inventory contains the missing-ID sentinel"),
    ([2, 5], [9, 5, 2] + MODEL_KERNELS, True, 13, None),
], ids=["empty-unused", "absent", "duplicates", "duplicate-sentinels", "sentinel", "superset"])
def test_prepared_kernel_inventory(kernels, inventory, verified, count, error):
    built = with_bindings(kernels)
    if error is not None:
        with pytest.raises(ValueError) as raised:
            validate(built, inventory)
        assert str(raised.value) == error
        return
    result = validate(built, inventory)
    assert result["prepared_kernel_inventory_verified"] is verified
    assert result["prepared_kernel_inventory_count"] == count
    assert "prepared_kernel_inventory_requirement" not in result
    assert result["counts"]["referenced_prepared_kernels"] == len({k for k in kernels if k != U32_MAX}) + len(MODEL_KERNELS)


def test_inventory_given_as_text_is_refused():
    with pytest.raises(TypeError):
        validate(ti.template_rows("qed").build(), "12")


def _table(built, name):
    return next(t for t in built.tables if t.name == name)


def _column(built, table, name):
    return next(col for col in _table(built, table).columns if col.name == name)


def _writeable(built):
    col = _column(built, "parameters", "kind")
    col.values = col.values.copy()


def _view(built):
    col = _column(built, "parameters", "kind")
    base = np.concatenate([col.values, col.values])
    base.setflags(write=False)
    col.values = base[: len(col.values)]


def _i64(built):
    col = _column(built, "parameters", "id")
    values = col.values.astype("<i8")
    values.setflags(write=False)
    col.values = values


def _no_semantic_digest(built):
    t = _table(built, "closures")
    t.columns = [col for col in t.columns if col.name != "semantic_digest_id"]


def _resolved(mutate):
    """A mutation of the interned tables; the digests are computed afterwards."""
    def make(model):
        rows = ti.template_rows(model)
        res = rows.resolved_tables()
        mutate(rows, res)
        return rows.build(res)
    return make


def _flavours_unsigned(rows, res):
    # [-13], [-11], [11], [13], [22] stored in unsigned order: 11, 13, -13, -11, 22.
    order = [2, 3, 0, 1, 4]
    values = [res["flavour_flow_values"][i] for i in order]
    res["flavour_flow_values"] = values


def _cycle(rows):
    # G (0) depends on aS (1); make aS a parameter derived from G.
    a_s = rows.tables["parameters"][1]
    a_s.update(kind=1, dependency_sequence_id=Seq([0]), exact_expression_digest_id=Dig(digest_of("aS from G")))


def _with_rows(mutate):
    def make(model):
        rows = ti.template_rows(model)
        mutate(rows)
        return rows.build()
    return make


def _reuse_parameter_name(rows):
    rows.tables["current_states"][3]["template_string_id"] = Str("param:G")


def _shape(rows):
    rows.tables["current_states"][3]["lc_color_shape_string_id"] = Str("singlet-forest")


def _envelope(res):
    # The header names the catalogue digest where the compiled model's belongs.
    header = res["catalog_header"][0]
    header["compiled_model_digest_id"] = header["catalog_digest_id"]


def _declared_count(res):
    res["catalog_header"][0]["parameter_count"] = 3


def _schema(res):
    res["catalog_header"][0]["schema_version"] = 1


def _build(model, edit=None, resolved_edit=None):
    rows = ti.template_rows(model)
    res = rows.resolved_tables()
    if resolved_edit:
        resolved_edit(res)
    built = rows.build(res)
    if edit:
        edit(built)
    return built


def _six_leg_certificate(rows):
    rows.tables["contact_orbit_certificates"].append({
        "id": 0, "template_string_id": Str("coc:phi6"), "algorithm_string_id": Str("compiler-certified-contact-orbit"),
        "algorithm_version": 2, "term_id": 0, "vertex_string_id": Str("vertex:phi6"),
        "particle_string_sequence_id": ti.Labels(["phi"] * 6),
        "evaluator_class_string_id": Str("scalar-heft-colored-contact-tree"),
        "physical_leg_equivalence_sequence_id": Seq([0] * 6), "reconstruction_factor_id": ti.Factor(1),
        "semantic_digest_id": Dig(digest_of("coc:phi6"))})


def _port_used_twice(rows):
    # The three-gluon witness joins left port 1 with right port 0; bind left port 1 again.
    rows.tables["lc_color_transition_witnesses"][1]["result_port_binding_sequence_id"] = Seq([0, 1, 1, 1])


def _steps_out_of_order(rows):
    tr = rows.tables["transitions"][0]
    tr["contact_orbit_step_sequence_id"] = Seq([1, 0])
    tr["contact_orbit_step_semantic_digest_sequence_id"] = Seq([0, 1])


def _steps_without_digests(rows):
    tr = rows.tables["transitions"][0]
    tr["contact_orbit_step_sequence_id"] = Seq([0, 1])
    tr["contact_orbit_step_semantic_digest_sequence_id"] = Seq([0])


def _final_step_lineage(rows):
    rows.tables["contact_orbit_steps"][0]["source_particle_leg_sequence_id"] = ti.I32Seq([0, 2, 3])


def _no_quark_propagator(rows):
    rows.tables["propagators"] = [p for p in rows.tables["propagators"]
                                  if p["template_string_id"] != Str("prop:quark")]


def _in(model, make):
    """A mutation of that model's input (QCD's where none is named)."""
    make.model = model
    return make


def _seed(column, value, row=0, model="qcd"):
    def mutate(rows):
        rows.tables["sources"][row][column] = value
    return _in(model, _with_rows(mutate))


def _witness(column, value, row=0, model="qcd"):
    def mutate(rows):
        rows.tables["lc_color_transition_witnesses"][row][column] = value
    return _in(model, _with_rows(mutate))


# The rows of the generated inputs the seed and witness mutations edit: QCD's
# first antiquark and gluon sources, its antiquark-gluon join and its two
# closures (the gluons' trace, the quark line's open string); the scalar
# model's singlet source, closure and vertex witness (an empty operation).
ANTIQUARK_SOURCE, GLUON_SOURCE = 0, 4
ANTIQUARK_JOIN, GLUON_CLOSURE, QUARK_CLOSURE = 0, 1, 2
SINGLET_CLOSURE, EMPTY_VERTEX = 0, 1
CERTIFIED = "source LC color seed does not match its certified output shape"
CLOSURE_KIND = "LC color closure component kind does not match its inputs"
JOIN_COMPONENT = "LC color join witness requires component kind and role"

FLAVOURS = _in("qed", _resolved(_flavours_unsigned))
SCALAR_LINEAGE = _in("scalar", _with_rows(_final_step_lineage))
SCALAR_STAGE = _in("scalar", _with_rows(lambda rows: rows.tables["contact_orbit_steps"][0].update(stage=2)))

MUTATIONS = [
    ("abi", lambda m: _build(m, edit=lambda b: setattr(b, "abi", "pyvorantel-recurrence-template-input-v2")),
     ValueError, 'unsupported recurrence template input ABI "pyvorantel-recurrence-template-input-v2"'),
    ("digest-and-canonical-disagree",
     lambda m: _build(m, edit=lambda b: setattr(b, "canonical_digest", "0" * 64)),
     ValueError, "recurrence template input digest and canonical_digest disagree"),
    ("32-tables", lambda m: _build(m, edit=lambda b: setattr(b, "tables", b.tables[:32])),
     ValueError, "recurrence template table inventory has 32 tables, expected 33"),
    ("34-tables", lambda m: _build(m, edit=lambda b: setattr(b, "tables", b.tables + b.tables[:1])),
     ValueError, "recurrence template table inventory has 34 tables, expected 33"),
    ("closures-without-semantic-digest", lambda m: _build(m, edit=_no_semantic_digest),
     ValueError, 'recurrence template table "closures" has 19 columns, expected 20'),
    ("i8-column", lambda m: _build(m, edit=_i64), ValueError, 'parameters.id has dtype "<i8", expected "<u4"'),
    ("writeable", lambda m: _build(m, edit=_writeable), ValueError, "parameters.kind must be read-only"),
    ("non-owning-view", lambda m: _build(m, edit=_view), ValueError, "parameters.kind must own its storage"),
    ("declared-digest-of-other-tables", lambda m: _build(m, edit=lambda b: (
        setattr(b, "digest", digest_of("x").hex()), setattr(b, "canonical_digest", digest_of("x").hex()))),
     ValueError, None),
    ("flavour-flows-in-unsigned-order", FLAVOURS, ValueError,
     "flavour-flow catalog is not in strict canonical order at row 2"),
    ("schema", lambda m: _build(m, resolved_edit=_schema), c.CompatibilityError,
     "unsupported recurrence template input schema 1; expected 2"),
    ("envelope", lambda m: _build(m, resolved_edit=_envelope), ValueError, "compiled-model digest does not match the input envelope"),
    ("declared-count", lambda m: _build(m, resolved_edit=_declared_count), ValueError,
     "catalog header declares 3 parameters, found 2"),
    ("cyclic-parameter-dependency", _with_rows(_cycle), ValueError,
     "parameter dependency graph contains a cycle involving: 0, 1"),
    ("string-id-owned-by-a-parameter", _with_rows(_reuse_parameter_name), ValueError,
     "current state reuses global template string id {} already owned by Parameter"),
    ("shape-of-another-representation", _with_rows(_shape), ValueError,
     'current state 3 maps LC representation 3 to "singlet-forest", expected "fundamental-open-string"'),
    ("contact-orbit-certificate-with-6-legs", _with_rows(_six_leg_certificate), ValueError,
     "contact-orbit certificate 0 must describe four or five physical legs"),
    ("final-contact-step-lineage", SCALAR_LINEAGE, ValueError, "contact-orbit final step 0 has inconsistent lineage"),
    ("contact-step-stage-2", SCALAR_STAGE, ValueError, "unsupported contact-orbit stage 2"),
    ("witness-port-used-twice", _with_rows(_port_used_twice), ValueError,
     "LC color witness consumes one parent port more than once"),
    ("transition-naming-two-steps-out-of-order", _with_rows(_steps_out_of_order), ValueError,
     "transition 0 contact-orbit steps are not canonical"),
    ("transition-naming-two-steps-with-one-digest", _with_rows(_steps_without_digests), ValueError,
     "transition 0 has incomplete contact-orbit step bindings"),
    ("current-state-without-propagator", _with_rows(_no_quark_propagator), ValueError,
     "current state 3 has no active or identity propagator"),
    ("parameter-kind-3", _with_rows(lambda rows: rows.tables["parameters"][1].update(kind=3)), ValueError,
     "unsupported parameter kind 3"),
    ("parameter-value-type-2", _with_rows(lambda rows: rows.tables["parameters"][1].update(value_type=2)), ValueError,
     "unsupported parameter value type 2"),
    ("seed-operation-2", _seed("lc_color_seed_operation", 2), ValueError, "unsupported LC source seed operation 2"),
    ("seed-component-kind-3", _seed("lc_color_seed_component_kind", 3), ValueError,
     "unsupported LC color component kind 3"),
    ("seed-component-role-3", _seed("lc_color_seed_component_role", 3), ValueError,
     "unsupported LC color component role 3"),
    ("witness-component-kind-3", _witness("result_component_kind", 3), ValueError,
     "unsupported LC color component kind 3"),
    ("witness-component-role-3", _witness("result_component_role", 3), ValueError,
     "unsupported LC color component role 3"),
    # A seed is certified by its shape: a singlet seeds nothing, any other
    # shape one active component of the kind its word names.
    ("open-string-seed-without-component", _seed("lc_color_seed_operation", 0, ANTIQUARK_SOURCE), ValueError,
     CERTIFIED),
    ("open-string-seed-of-adjoint-kind", _seed("lc_color_seed_component_kind", 1, ANTIQUARK_SOURCE), ValueError,
     CERTIFIED),
    ("adjoint-seed-of-open-string-kind", _seed("lc_color_seed_component_kind", 0, GLUON_SOURCE), ValueError,
     CERTIFIED),
    ("open-string-seed-passive", _seed("lc_color_seed_component_role", 1, ANTIQUARK_SOURCE), ValueError, CERTIFIED),
    ("singlet-seed-singleton", _seed("lc_color_seed_operation", 1, model="scalar"), ValueError, CERTIFIED),
    ("singlet-seed-of-open-string-kind", _seed("lc_color_seed_component_kind", 0, model="scalar"), ValueError,
     CERTIFIED),
    ("singlet-seed-active", _seed("lc_color_seed_component_role", 0, model="scalar"), ValueError, CERTIFIED),
    # Closing a quark line leaves an open string, two gluons a trace, two
    # singlets nothing.
    ("quark-line-closure-as-trace", _witness("result_component_kind", 2, QUARK_CLOSURE), ValueError, CLOSURE_KIND),
    ("gluon-closure-as-open-string", _witness("result_component_kind", 0, GLUON_CLOSURE), ValueError, CLOSURE_KIND),
    ("singlet-closure-of-open-string-kind", _witness("result_component_kind", 0, SINGLET_CLOSURE, "scalar"),
     ValueError, CLOSURE_KIND),
    ("join-without-kind", _witness("result_component_kind", 255, ANTIQUARK_JOIN), ValueError, JOIN_COMPONENT),
    ("join-without-role", _witness("result_component_role", 2, ANTIQUARK_JOIN), ValueError, JOIN_COMPONENT),
    ("antiquark-join-passive", _witness("result_component_role", 1, ANTIQUARK_JOIN), ValueError,
     "LC color join role does not match its output representation"),
    ("empty-vertex-active", _witness("result_component_role", 0, EMPTY_VERTEX, "scalar"), ValueError,
     "LC color witness result role does not match its operation"),
    # Only a join or a closure makes a colour component: a witness of any
    # other operation that names a kind is refused.
    ("empty-vertex-of-open-string-kind", _witness("result_component_kind", 0, EMPTY_VERTEX, "scalar"), ValueError,
     "only LC color join/closure witnesses may declare a component kind"),
]


@pytest.mark.parametrize("make,kind,message", [m[1:] for m in MUTATIONS], ids=[m[0] for m in MUTATIONS])
def test_each_fault_is_refused_with_its_message(make, kind, message):
    model = getattr(make, "model", "qcd")
    built = make(model)
    with pytest.raises(kind) as raised:
        validate(built)
    text = str(raised.value)
    if message is None:  # the digest mismatch names the digest hashlib computes
        good = ti.template_rows(model).build().digest
        message = f"recurrence template input digest mismatch: declared {digest_of('x').hex()}, found {good}"
    if "{}" in message:  # names the id of a string in the mutated catalogue
        message = message.format(_strings(built).index("param:G"))
    assert text == message
    assert type(raised.value) is kind


def _strings(built):
    data = _column(built, "string_bytes", "value").values.tobytes()
    ranges = _table(built, "string_ranges")
    start, count = (col.values for col in ranges.columns)
    return [data[s:s + n].decode() for s, n in zip(start.tolist(), count.tolist())]


# A column whose array reports its flags as integers, not booleans, must be
# refused with the flag message even when it is the very first array this
# process hands to the module (the NumPy C API is loaded on first use); a
# fresh interpreter makes sure nothing loaded it before.
FLAGS_AS_INTEGERS = """
from types import SimpleNamespace
import numpy as np
from pyvorantel import _corvesta as c
from tests.support.recurrence import template_input as ti
built = ti.template_rows("scalar").build()
first = built.tables[0].columns[0]
fake = SimpleNamespace(dtype=first.values.dtype, flags=SimpleNamespace(writeable=0, owndata=1))
built.tables[0].columns[0] = SimpleNamespace(name=first.name, values=fake)
try:
    c._validate_recurrence_template_input_v1(built)
except TypeError as error:
    print(error)
"""


def test_flags_that_are_not_booleans_are_refused_before_any_array_was_read():
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    ran = subprocess.run([sys.executable, "-c", FLAGS_AS_INTEGERS], env=env, capture_output=True, text=True,
                         timeout=120)
    assert ran.returncode == 0, ran.stderr
    assert ran.stdout.strip() == "array flag writeable must be a boolean"
