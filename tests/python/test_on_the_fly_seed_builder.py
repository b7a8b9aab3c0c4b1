"""The generator's seed functions: `_build_on_the_fly_process_seed_v1`,
`_build_on_the_fly_process_seeds_v1` and `_inspect_on_the_fly_process_seed_v1`.

The seeds the engine builds from a seed source projection and the model's
catalogues are compared byte for byte with the seeds the test side
assembles by hand from the same process (tests/support/on_the_fly_seed.py),
and their identities with the hand-written identity JSON.
"""
from __future__ import annotations

import dataclasses
import json
import sys
import threading
import time

import pytest

import pyvorantel._corvesta as c
from tests.support import on_the_fly_artifact as oa
from tests.support import on_the_fly_seed as ots
from tests.support.recurrence import processes as procs

PROCESSES = {
    "ee_mumu": (lambda: dataclasses.replace(procs.ee_mumu_flavours(), process_id="ee_mumu"), "qed-flavours"),
    "gg_gg": (lambda: dataclasses.replace(procs.gluons(4), process_id="gg_gg"), "qcd"),
}


@pytest.fixture(scope="module", params=sorted(PROCESSES))
def fixture(request):
    make, model = PROCESSES[request.param]
    process = make()
    catalogs = oa.model_catalogs(model)
    return process, catalogs, oa.process_projection(process, catalogs)


@pytest.fixture(scope="module")
def qed():
    make, model = PROCESSES["ee_mumu"]
    process = make()
    catalogs = oa.model_catalogs(model)
    return process, catalogs, oa.process_projection(process, catalogs)


def build(projection, catalogs, digest=None):
    catalog, direct, pack = oa.catalog_bytes(catalogs)
    return c._build_on_the_fly_process_seed_v1(oa.projection_bytes(projection), catalog, direct,
                                               pack if digest is None else digest)


def build_many(projections, catalogs):
    catalog, direct, pack = oa.catalog_bytes(catalogs)
    return c._build_on_the_fly_process_seeds_v1([oa.projection_bytes(p) for p in projections], catalog, direct, pack)


def test_built_seed_equals_the_hand_assembled_seed(fixture):
    process, catalogs, projection = fixture
    hand = oa.process_seed(process, catalogs)
    seed = build(projection, catalogs)
    assert seed == ots.encode_seed(hand)
    assert len(seed) == ots.encoded_length(hand)
    assert json.loads(c._inspect_on_the_fly_process_seed_v1(seed)) == ots.seed_identity(hand)
    assert c._inspect_on_the_fly_process_seed_v1(payload=seed) == ots.seed_identity_json(hand)
    decoded = ots.decode_seed(seed)
    assert decoded.coupling_hierarchies == [1] * len(catalogs.model_orders())
    assert decoded.coupling_limits == [None] * len(catalogs.model_orders())


def test_batch_returns_one_seed_per_projection_in_order(qed):
    process, catalogs, projection = qed
    other = dict(projection, process_digest="ab" * 32)
    limited = dict(projection, coupling_order_policy="explicit",
                   coupling_limits=[{"name": catalogs.model_orders()[0], "maximum": 2}])
    seeds = build_many([projection, other, limited], catalogs)
    assert isinstance(seeds, list) and len(seeds) == 3
    hand = oa.process_seed(process, catalogs)
    assert seeds[0] == ots.encode_seed(hand)
    assert ots.decode_seed(seeds[1]).process_digest == bytes.fromhex("ab" * 32)
    explicit = ots.decode_seed(seeds[2])
    assert (explicit.coupling_order_policy, explicit.coupling_limits) == (ots.EXPLICIT, [2])
    assert build_many([], catalogs) == []
    assert build_many((p for p in [projection]), catalogs) == [seeds[0]]


def _bad_state(projection):
    bad = json.loads(json.dumps(projection))
    bad["external_sources"][1]["states"][0]["spin_state"] = 7
    return bad


def test_a_bad_projection_names_its_index_and_returns_nothing(qed):
    _, catalogs, projection = qed
    digest = "cd" * 32
    with pytest.raises(c.ArtifactError) as e:
        build_many([projection, projection, dict(_bad_state(projection), process_digest=digest)], catalogs)
    assert str(e.value) == (f"on-the-fly process seed at index 2 (process digest {digest}) failed: on-the-fly "
                            "recurrence: crossed source execution values disagree with their prepared source/current "
                            "templates")
    with pytest.raises(ValueError) as e:
        build_many([projection, dict(projection, schema_version=2)], catalogs)
    assert str(e.value) == ("on-the-fly process seed projection at index 1 failed: on-the-fly recurrence: "
                            "unsupported on-the-fly source projection schema version 2")


CASES = [
    # (id, edit of the projection, exception, message after the seed wrapper or in full)
    ("permutation-length", lambda p, o: p.update(external_permutation=[0, 1, 2]), ValueError,
     "on-the-fly recurrence: source-projection external permutation has length 3, expected 4"),
    ("permutation-repeat", lambda p, o: p.update(external_permutation=[0, 0, 1, 2]), ValueError,
     "on-the-fly recurrence: source-projection external permutation is not a bijection"),
    ("process-digest-upper", lambda p, o: p.update(process_digest="AB" * 32), ValueError,
     "on-the-fly recurrence: process digest must be a lowercase SHA-256 digest"),
    ("process-digest-zero", lambda p, o: p.update(process_digest="0" * 64), c.ArtifactError,
     "semantic digest must not be all zero"),
    ("hierarchy-zero", lambda p, o: p.update(coupling_hierarchies=[{"name": o[0], "hierarchy": 0}]), ValueError,
     "on-the-fly recurrence: coupling hierarchies require nonempty unique names and positive weights"),
    ("hierarchy-missing", lambda p, o: p.update(coupling_hierarchies=[]), c.ArtifactError,
     f"on-the-fly recurrence: source projection has no coupling hierarchy for model order {{order}}"),
    ("hierarchy-extra",
     lambda p, o: p.update(coupling_hierarchies=p["coupling_hierarchies"] + [{"name": "ZZ", "hierarchy": 1}]),
     c.ArtifactError,
     "on-the-fly recurrence: source projection names a coupling hierarchy or limit absent from the template catalog"),
    ("limit-repeat", lambda p, o: p.update(coupling_limits=[{"name": o[0], "maximum": 0}] * 2), ValueError,
     "on-the-fly recurrence: coupling limits require nonempty unique model-order names"),
    ("limit-unknown", lambda p, o: p.update(coupling_limits=[{"name": "ZZ", "maximum": 1}]), c.ArtifactError,
     "on-the-fly recurrence: source projection names a coupling limit absent from the template catalog"),
    ("real-parameter-repeat", lambda p, o: p.update(parameter_projection=[
        {"parameter_template_id": 0, "prepared_parameter_id": 0, "component": 0}] * 2), c.ArtifactError,
     "on-the-fly recurrence: parameter projection repeats a real prepared parameter"),
    ("normalization-denominator",
     lambda p, o: p["normalization"]["factor"].update(real_denominator="0"), ValueError,
     "on-the-fly recurrence: on-the-fly normalization factor is invalid: "),
    ("endpoint-repeat", lambda p, o: p.update(fermion_pairing={"endpoints": [
        {"source_slot": 0, "color_orientation": "fundamental", "contract_digest": "11" * 32},
        {"source_slot": 0, "color_orientation": "antifundamental", "contract_digest": "11" * 32}], "classes": []}),
     c.ArtifactError, "on-the-fly recurrence: pairing endpoint repeats a source slot"),
    ("endpoint-on-colourless", lambda p, o: p.update(fermion_pairing={"endpoints": [
        {"source_slot": 0, "color_orientation": "fundamental", "contract_digest": "11" * 32}], "classes": []}),
     c.ArtifactError, "on-the-fly recurrence: source color representation disagrees with the compact pairing endpoints"),
    ("class-endpoint-absent", lambda p, o: p.update(fermion_pairing={"endpoints": [], "classes": [
        {"species": "lepton", "proof_digest": "22" * 32, "fundamental_source_slots": [0],
         "antifundamental_source_slots": [1]}]}),
     c.ArtifactError, "on-the-fly recurrence: pairing class endpoint is absent"),
    ("template-absent", lambda p, o: p["external_sources"][0]["states"][0].update(source_template_id=100000),
     c.ArtifactError, "on-the-fly recurrence: source template is absent"),
    ("anchor-empty", lambda p, o: p["external_sources"][3].update(states=[]), c.ArtifactError,
     "on-the-fly recurrence: source anchor is empty"),
]


@pytest.mark.parametrize("edit,exception,message", [case[1:] for case in CASES], ids=[case[0] for case in CASES])
def test_seed_refusals_carry_the_seed_wrapper(qed, edit, exception, message):
    _, catalogs, projection = qed
    bad = json.loads(json.dumps(projection))
    orders = catalogs.model_orders()
    edit(bad, orders)
    with pytest.raises(exception) as e:
        build(bad, catalogs)
    prefix = f"on-the-fly process seed at index 0 (process digest {bad['process_digest']}) failed: "
    assert str(e.value).startswith(prefix + message.format(order=orders[0]))


def test_projection_reader_refusals(qed):
    _, catalogs, projection = qed
    catalog, direct, pack = oa.catalog_bytes(catalogs)
    wrapper = "on-the-fly process seed projection at index 0 failed: on-the-fly recurrence: "
    cases = [
        (b"", "on-the-fly source projection JSON must not be empty"),
        (b"   ", "invalid on-the-fly source projection JSON: EOF while parsing a value at line 1 column 3"),
        (oa.projection_bytes(dict(projection, comment=1)), "invalid on-the-fly source projection JSON: unknown field "
         "`comment`, expected one of `schema_version`, `process_digest`, `external_permutation`, `external_sources`, "
         "`parameter_projection`, `coupling_order_policy`, `coupling_hierarchies`, `coupling_limits`, "
         "`fermion_pairing`, `normalization`"),
        (oa.projection_bytes(dict(projection, coupling_order_policy="Explicit")),
         "invalid on-the-fly source projection JSON: unknown variant `Explicit`, expected `minimal` or `explicit`"),
        (oa.projection_bytes(dict(projection, schema_version=-1)),
         "invalid on-the-fly source projection JSON: invalid value: integer `-1`, expected u32"),
    ]
    for text, message in cases:
        with pytest.raises(ValueError) as e:
            c._build_on_the_fly_process_seed_v1(text, catalog, direct, pack)
        assert str(e.value).startswith(wrapper + message), (text[:40], str(e.value))
    # Members in another order, the array form of a record and the object
    # form of a word read to the same seed.
    seed = build(projection, catalogs)
    reordered = dict(reversed(list(projection.items())))
    reordered["coupling_order_policy"] = {"minimal": None}
    reordered["parameter_projection"] = [[r["parameter_template_id"], r["prepared_parameter_id"], r["component"]]
                                         for r in projection["parameter_projection"]]
    assert build(reordered, catalogs) == seed


def test_catalogue_and_digest_refusals_come_first(qed):
    _, catalogs, projection = qed
    catalog, direct, pack = oa.catalog_bytes(catalogs)
    text = oa.projection_bytes(projection)
    with pytest.raises(ValueError, match="^prepared kernel pack digest must be a lowercase SHA-256 digest$"):
        c._build_on_the_fly_process_seed_v1(text, catalog, direct, pack.upper())
    with pytest.raises(ValueError, match="^semantic digest must not be all zero$"):
        c._build_on_the_fly_process_seed_v1(text, catalog, direct, "0" * 64)
    with pytest.raises(ValueError, match="^recurrence-template catalog is not valid JSON: "):
        c._build_on_the_fly_process_seed_v1(b"", b"{", b"", pack)
    with pytest.raises(c.ArtifactError,
                       match="^recurrence-template catalog prepared-kernel pack differs from the requested pack$"):
        c._build_on_the_fly_process_seed_v1(b"", catalog, b"", "12" * 32)


def test_argument_conversion(qed):
    _, catalogs, projection = qed
    catalog, direct, pack = oa.catalog_bytes(catalogs)
    text = oa.projection_bytes(projection)
    with pytest.raises(TypeError) as e:
        c._build_on_the_fly_process_seed_v1(bytearray(text), catalog, direct, pack)
    assert "while processing 'source_projection_json'" in getattr(e.value, "__notes__", [])
    with pytest.raises(TypeError) as e:
        c._build_on_the_fly_process_seeds_v1(5, "not bytes", direct, pack)
    assert "while processing 'recurrence_template_catalog_json'" in e.value.__notes__
    with pytest.raises(TypeError, match="^ordered on-the-fly source projections must be iterable$"):
        c._build_on_the_fly_process_seeds_v1(5, catalog, direct, pack)
    with pytest.raises(TypeError) as e:
        c._build_on_the_fly_process_seed_v1(text, catalog, direct, "\ud800" + pack[1:])
    assert "while processing 'prepared_kernel_pack_digest'" in e.value.__notes__

    class Refusing:
        def __iter__(self):
            raise KeyError("refused by __iter__")

    class RefusingWithTypeError:
        def __iter__(self):
            raise TypeError("its own TypeError")

    with pytest.raises(KeyError, match="refused by __iter__"):
        c._build_on_the_fly_process_seeds_v1(Refusing(), catalog, direct, pack)
    with pytest.raises(TypeError, match="^its own TypeError$"):
        c._build_on_the_fly_process_seeds_v1(RefusingWithTypeError(), catalog, direct, pack)
    with pytest.raises(TypeError, match="^on-the-fly source projection at index 2 must be bytes$"):
        c._build_on_the_fly_process_seeds_v1([text, text, "x"], catalog, direct, pack)
    with pytest.raises(TypeError):
        c._inspect_on_the_fly_process_seed_v1(memoryview(b"QELOTFSD"))
    with pytest.raises(ValueError, match="^on-the-fly process-seed codec: "):
        c._inspect_on_the_fly_process_seed_v1(b"QELOTFSD")
    assert build(projection, catalogs) == c._build_on_the_fly_process_seed_v1(
        source_projection_json=text, recurrence_template_catalog_json=catalog, direct_template_catalog_json=direct,
        prepared_kernel_pack_digest=pack)


def test_another_thread_runs_while_seeds_are_built(qed):
    # With a long switch interval a thread gets the interpreter lock only
    # when its holder releases it, so the counter moves during the call
    # exactly when the build runs without the lock.
    _, catalogs, projection = qed
    catalog, direct, pack = oa.catalog_bytes(catalogs)
    texts = [oa.projection_bytes(projection)] * 200
    counter, stop = [0], threading.Event()

    def count():
        while not stop.is_set():
            counter[0] += 1
            time.sleep(0.0002)

    interval = sys.getswitchinterval()
    worker = threading.Thread(target=count)
    worker.start()
    try:
        sys.setswitchinterval(30.0)
        time.sleep(0.01)
        before = counter[0]
        start = time.perf_counter()
        seeds = c._build_on_the_fly_process_seeds_v1(texts, catalog, direct, pack)
        elapsed = time.perf_counter() - start
        during = counter[0] - before
    finally:
        sys.setswitchinterval(interval)
        stop.set()
        worker.join()
    assert len(seeds) == 200
    assert elapsed > 0.02, elapsed  # long enough for the other thread to be scheduled
    assert during > 0


def _incoming(change):
    """A contract function: `change(fermion)` gives the members replaced in
    the contract of every incoming source template."""
    def contract(source, fermion):
        if source["crossing"] == "incoming":
            return oa.crossing_contract(fermion, **change(fermion))
        return oa.crossing_contract(fermion)
    return contract


NEGATED = {"real_numerator": "-1", "real_denominator": "1", "imag_numerator": "0", "imag_denominator": "1"}
ZERO = {"real_numerator": "0", "real_denominator": "1", "imag_numerator": "0", "imag_denominator": "1"}
CROSSING_CASES = [
    ("non-sign", lambda f: {"helicity_factor": 2}, c.ArtifactError,
     "on-the-fly recurrence: source crossing contract has a non-sign state factor"),
    ("zero-phase", lambda f: {"phase": ZERO}, c.ArtifactError, "on-the-fly recurrence: source crossing phase is zero"),
    ("not-a-contract", lambda f: {"phase": 1}, c.ArtifactError,
     "on-the-fly recurrence: source crossing contract is invalid: invalid type: integer `1`, expected struct "
     "ExactFactorProjection"),
    ("phase-differs", lambda f: {"phase": NEGATED}, c.ArtifactError,
     "on-the-fly recurrence: crossed source execution values disagree with their prepared source/current templates"),
]


@pytest.mark.parametrize("change,exception,message", [case[1:] for case in CROSSING_CASES],
                         ids=[case[0] for case in CROSSING_CASES])
def test_crossing_contract_refusals(qed, change, exception, message):
    process, _, _ = qed
    catalogs = oa.model_catalogs("qed-flavours", _incoming(change))
    with pytest.raises(exception) as e:
        build(oa.process_projection(process, catalogs), catalogs)
    assert message in str(e.value)


def test_catalogues_without_crossing_contracts_are_refused(qed):
    process, _, _ = qed
    catalogs = oa.model_catalogs("qed-flavours", crossing_contracts=False)  # "incoming" / "outgoing" words
    with pytest.raises(c.ArtifactError, match="source crossing contract is invalid: "):
        build(oa.process_projection(process, catalogs), catalogs)


def test_negated_momentum_crossing_is_proved_state_by_state(qed):
    # An incoming leg under "negate-four-momentum" with a negated helicity:
    # the state must carry momentum sign -1 and the negated helicities.
    process, _, _ = qed
    catalogs = oa.model_catalogs(
        "qed-flavours", _incoming(lambda f: {"momentum_transform": "negate-four-momentum", "helicity_factor": -1}))
    projection = oa.process_projection(process, catalogs)
    for anchor in projection["external_sources"]:
        if anchor["is_initial"]:
            for s in anchor["states"]:
                s.update(momentum_sign=-1, public_helicity=-s["source_helicity"], source_helicity=-s["source_helicity"])
    seed = ots.decode_seed(build(projection, catalogs))
    initial = [a for a in seed.source_anchors if a.is_initial]
    assert initial and all(s.momentum_sign == -1 for a in initial for s in a.states)
    projection["external_sources"][0]["states"][0]["momentum_sign"] = 1
    with pytest.raises(c.ArtifactError, match="crossed source execution values disagree"):
        build(projection, catalogs)


def test_an_artifact_carrying_the_built_seed_loads(tmp_path, fixture):
    # The artifact writer takes the contract catalogues; the seed in its
    # container is the builder's, its identity the inspector's.
    import os
    import subprocess
    from pathlib import Path
    build_dir = os.environ.get("CORVESTA_BUILD_DIR")
    probe = Path(build_dir or "") / "tests" / "core" / "engine" / "runtime_load" / "runtime_load_probe"
    if not build_dir or not probe.exists():
        pytest.skip("runtime_load_probe is not built")
    process, catalogs, projection = fixture
    built = oa.on_the_fly_lane_artifact(tmp_path / "art", process, catalogs.model, catalogs=catalogs)
    seed = build(projection, catalogs)
    built.manifest["runtime_metadata"]["process_seed_identity"] = json.loads(c._inspect_on_the_fly_process_seed_v1(seed))
    built.rewrite(seed_bytes=seed)
    root = built.write()
    done = subprocess.run([str(probe), "load", str(root)], capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    assert json.loads(done.stdout) == {"ok": True}


def _state(slot, index=0, **fields):
    def edit(projection, catalogs):
        projection["external_sources"][slot]["states"][index].update(fields)
    return edit


SOURCE_CASES = [
    ("chirality", _state(0, chirality=5), ValueError,
     "process source chirality 5 does not match effective current-state chirality 0"),
    ("current-state-absent", _state(1, current_state_template_id=4000000000), c.ArtifactError,
     "on-the-fly recurrence: current-state template is absent"),
    ("final-helicity", _state(3, public_helicity=0), c.ArtifactError,
     "on-the-fly recurrence: crossed source execution values disagree with their prepared source/current templates"),
    ("final-phase", _state(3, crossing_phase={"real_numerator": "2", "real_denominator": "2", "imag_numerator": "1",
                                               "imag_denominator": "3"}), c.ArtifactError,
     "on-the-fly recurrence: crossed source execution values disagree with their prepared source/current templates"),
]


@pytest.mark.parametrize("edit,exception,message", [case[1:] for case in SOURCE_CASES],
                         ids=[case[0] for case in SOURCE_CASES])
def test_source_state_refusals(qed, edit, exception, message):
    _, catalogs, projection = qed
    bad = json.loads(json.dumps(projection))
    edit(bad, catalogs)
    with pytest.raises(exception) as e:
        build(bad, catalogs)
    assert str(e.value) == f"on-the-fly process seed at index 0 (process digest {bad['process_digest']}) failed: " + message


def _current_state_copy(base, **fields):
    """The current state `base` again under a new template id with `fields`
    changed; returns the catalogues and the new state's row id."""
    process = PROCESSES["ee_mumu"][0]()
    catalogs = oa.model_catalogs("qed-flavours")
    states = catalogs.catalog["current_states"]
    copy = dict(next(s for s in states if s["template_id"] == base))
    copy.update(template_id="cs:zz-crossed", **fields)
    states.append(copy)
    propagators = catalogs.catalog["propagators"]
    propagator = dict(next(p for p in propagators if p["state_template_id"] == base))
    # An identity propagator: the state needs one, and no kernel binds it.
    propagators.append(dict(propagator, template_id="prop:zz-crossed", state_template_id="cs:zz-crossed",
                            applies_propagator=False, evaluator_resolver_key=None, numerator_expression_digest=None,
                            denominator_expression_digest=None, gauge=None))
    oa.reseal(catalogs)
    return process, catalogs, [s["template_id"] for s in catalogs.catalog["current_states"]].index("cs:zz-crossed")


@pytest.mark.parametrize("base,fields,slot", [
    ("cs:electron", {"species_id": "muon"}, 0),           # initial leg: crossing keeps the species
    ("cs:electron", {"mass_parameter_id": None, "basis": "weyl"}, 0),
    ("cs:electron", {"tensor_ordering": ["dirac:1", "dirac:0", "dirac:2", "dirac:3"]}, 0),
    ("cs:muon", {}, 3),                                    # final leg: only the canonical template itself
], ids=["species", "basis", "tensor-ordering", "final-leg-other-row"])
def test_effective_current_state_must_be_crossing_compatible(base, fields, slot):
    # The source's canonical current state and the state's effective one must
    # describe the same particle; a seed naming another one is refused.
    process, catalogs, crossed = _current_state_copy(base, **fields)
    projection = oa.process_projection(process, catalogs)
    state = projection["external_sources"][slot]["states"][0]
    state["current_state_template_id"] = crossed
    with pytest.raises(ValueError) as e:
        build(projection, catalogs)
    assert str(e.value).endswith(f"source template {state['source_template_id']} and effective current-state "
                                 f"template {crossed} are not crossing-compatible")


def test_final_leg_naming_another_particles_state_is_refused(qed):
    _, catalogs, projection = qed
    bad = json.loads(json.dumps(projection))
    state = bad["external_sources"][3]["states"][0]
    names = [s["template_id"] for s in catalogs.catalog["current_states"]]
    state["current_state_template_id"] = names.index("cs:antimuon")
    with pytest.raises(ValueError) as e:
        build(bad, catalogs)
    assert str(e.value).endswith(f"source template {state['source_template_id']} and effective current-state "
                                 f"template {state['current_state_template_id']} are not crossing-compatible")


@pytest.mark.parametrize("family,exception,message", [
    ("scalar", c.ArtifactError, "on-the-fly recurrence: source family, statistics, and component dimension disagree"),
    ("ghost", ValueError,
     "on-the-fly recurrence: on-the-fly source execution does not support ghost or auxiliary external states"),
])
def test_source_family_refusals(qed, family, exception, message):
    process, _, _ = qed
    catalogs = oa.model_catalogs("qed-flavours")
    for source in catalogs.catalog["sources"]:
        if source["wavefunction_family"] == "fermion":
            source["wavefunction_family"] = family
    oa.reseal(catalogs)
    with pytest.raises(exception) as e:
        build(oa.process_projection(process, catalogs), catalogs)
    assert str(e.value).endswith(message)


@pytest.mark.parametrize("name", ["ee_mumu-lc", "gg_gg-lc"])
def test_generated_artifacts_carry_the_built_seed(tmp_path, name):
    built = oa.MILESTONE_ARTIFACTS[name](tmp_path / "art")
    assert built.seed_bytes == build(oa.process_projection(built.process, built.catalogs), built.catalogs)
    assert built.seed_bytes == ots.encode_seed(built.seed)
    assert all(json.loads(s["crossing"])["phase"] == oa.ONE for s in built.catalog["sources"])
