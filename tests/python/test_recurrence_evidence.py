"""Numerical relation evidence from the independent test-side producer,
handed to _lower_recurrence_direct_v2: it authenticates plain and in its zlib
container, a certified-reuse lowering with it gives the numbers of the
lowering without it (NumPy plan interpreter) with fewer interaction rows, and
tampered copies fail with the exact integrity messages."""

import copy
import hashlib
import json
import struct
import zlib
from decimal import Decimal
from pathlib import Path

import numpy as np
import pytest

import pyvorantel._corvesta as c
from tests.support.qelbin import read_qelbin
from tests.support.recurrence import berends_giele as bg
from tests.support.recurrence import direct_plan as dp
from tests.support.recurrence import direct_templates as dt
from tests.support.recurrence import evidence
from tests.support.recurrence import lowering
from tests.support.recurrence import plan_interpreter as pi
from tests.support.recurrence import processes
from tests.support.recurrence import template_input as ti

OPTIONS = lowering.OPTIONS
PARAMETERS = [1.2, 0.118]
REUSE = dict(relation_discovery_mode="certified-reuse")
RD = "recurrence relation discovery: "


class Lowering:
    def __init__(self, n, folder):
        self.process = processes.gluons(n)
        self.templates = ti.template_rows("qcd").build()
        self.catalog = dt.model_catalog("qcd")
        self.folder = Path(folder)
        self.serial = 0
        self.documents = {}
        self.baseline, self.baseline_result = self.lower()

    def lower(self, **options):
        self.serial += 1
        destination = self.folder / f"{self.process.process_id}-{self.serial}.qelbin"
        result = c._lower_recurrence_direct_v2(
            self.process.builder_rows().build(), self.templates, dt.canonical(self.catalog),
            self.templates.prepared_kernel_pack_digest, lowering.SCHEDULE, str(destination), **{**OPTIONS, **options})
        (member,) = read_qelbin(destination.read_bytes())
        return dp.decode(member.payload), result

    def evidence(self, mode="certified-reuse", **edits):
        """The evidence of the baseline; an unedited document is produced
        once a mode (seeded, so every production gives the same bytes; most
        tests here start from it) and each caller gets a document of its
        own. The producer's module as it is now is part of the key: a test
        that patches one of its functions gets a document of the patched
        producer."""
        if not edits:
            # The functions themselves (the key keeps them alive, so no
            # later patch can take a freed one's identity).
            key = (mode, tuple((name, value) for name, value in vars(evidence).items() if callable(value)))
            if key not in self.documents:
                self.documents[key] = self.produce(mode).plain()
            return evidence.EvidenceDocument(self.documents[key])
        return self.produce(mode, **edits)

    def produce(self, mode, **edits):
        return evidence.produce(
            self.baseline, self.catalog, self.process.process_id, [leg.pdg for leg in self.process.legs], mode=mode,
            seed=OPTIONS["relation_discovery_seed"], precision_digits=OPTIONS["relation_discovery_precision_digits"],
            probe_count=OPTIONS["relation_discovery_probe_count"],
            verification_probe_count=OPTIONS["relation_discovery_verification_probe_count"],
            relative_tolerance=OPTIONS["relation_discovery_relative_tolerance"],
            absolute_tolerance=OPTIONS["relation_discovery_absolute_tolerance"], parameters=PARAMETERS, **edits)


@pytest.fixture(scope="module")
def gg_gg(tmp_path_factory):
    return Lowering(4, tmp_path_factory.mktemp("evidence4"))


def report(result):
    return result["inspection_summary"]["relation_discovery"]


def test_evidence_authenticates_plain_and_wrapped(gg_gg):
    document = gg_gg.evidence()
    declared = json.loads(document.plain())
    assert declared["certificates"], "the producer finds the zero and opposite currents of g g -> g g"
    reports = []
    for given in (document.plain(), document.compressed()):
        _, result = gg_gg.lower(**REUSE, relation_discovery_evidence_json=given)
        reports.append(report(result))
    plain, wrapped = reports
    assert plain == wrapped
    assert plain["state"] == "exact-certified-applied"
    assert plain["exact_certified_relation_count"] == len(declared["certificates"])
    assert plain["certificate_replay"]["algorithm"] == evidence.ALGORITHM
    assert plain["certificate_replay"]["certificate_set_sha256"] == declared["certificate_set_sha256"]
    assert plain["probe"]["decision_sha256"] == declared["decision_sha256"]
    assert plain["probe"]["rejection_decision_sha256"] == declared["rejection_decision_sha256"]


def test_gg_to_ggg_evidence_authenticates(tmp_path):
    lowered = Lowering(5, tmp_path)
    document = lowered.evidence(mode="diagnostic")
    _, result = lowered.lower(relation_discovery_mode="diagnostic", relation_discovery_evidence_json=document.compressed())
    summary = report(result)
    assert summary["probe"]["decision_sha256"] == json.loads(document.plain())["decision_sha256"]
    assert summary["exact_certified_relation_count"] == len(json.loads(document.plain())["certificates"])


def test_certified_reuse_with_evidence_keeps_the_numbers_with_fewer_rows(gg_gg):
    reduced, result = gg_gg.lower(**REUSE, relation_discovery_evidence_json=gg_gg.evidence().plain())
    baseline_rows = [r for r in gg_gg.baseline["tables"]["contributions"]]
    reduced_rows = [r for r in reduced["tables"]["contributions"] if not r["flags"] & pi.CERTIFIED_REUSE]
    summary = report(result)
    assert len(reduced_rows) == summary["interaction_evaluation_count_after"] < len(baseline_rows)
    rng = np.random.default_rng(11)
    k = np.array([bg.balanced_point(500.0, 2, rng) for _ in range(200)])
    physical = k.copy()
    physical[:, :2] *= -1
    before = pi.evaluate(gg_gg.baseline, gg_gg.catalog, physical, PARAMETERS)
    after = pi.evaluate(reduced, gg_gg.catalog, physical, PARAMETERS)
    assert after.keys() == before.keys()
    largest = np.max([np.abs(a) for flow in before.values() for a in flow.values()], axis=0)
    for flow, by_helicity in before.items():
        for helicity, value in by_helicity.items():
            assert np.all(np.abs(after[flow][helicity] - value) <= 1e-13 * largest), (flow, helicity)


def _replace(old, new, count=1):
    def edit(text):
        assert old in text, old
        return text.replace(old, new, count)
    return edit


def _rewrap(edit):
    """A container whose header names the edited JSON (so only the JSON checks
    can refuse it)."""
    def wrap(text):
        edited = edit(text)
        return b"QELNCEZ1" + struct.pack(">Q", len(edited)) + hashlib.sha256(edited).digest() + zlib.compress(edited)
    return wrap


def _tampered_cases(document):
    text = document.plain()
    declared = json.loads(text)
    candidate_values = text.index(b'"values":[["', text.index(b'"observations":[')) + len(b'"values":[["')
    digit = text[candidate_values:candidate_values + 1]
    other = b"1" if digit != b"1" else b"2"
    decision = declared["decision_sha256"].encode()
    tested = declared["tested_hypothesis_count"]
    first = json.dumps(declared["certificates"][0], sort_keys=True, separators=(",", ":")).encode()
    seed = declared["candidate_capture"]["points"][0]["seed"]

    def flip_value(t):
        return t[:candidate_values] + other + t[candidate_values + 1:]

    return [
        ("observation-digit", flip_value, c.ArtifactError,
         "candidate raw numerical capture observation-batch digest does not match raw observations"),
        ("decision-digest", _replace(decision, b"0" + decision[1:]), c.ArtifactError,
         "numerical relation decision digest was not derived from every raw hypothesis: supplied 0"
         + declared["decision_sha256"][1:] + ", derived " + declared["decision_sha256"]),
        ("tested-count", _replace(b'"tested_hypothesis_count":%d' % tested, b'"tested_hypothesis_count":%d' % (tested + 1)),
         c.ArtifactError, "numerical relation evidence tested_hypothesis_count was not derived from raw observations"),
        ("certificate-dropped", _replace(first + b",", b""), c.ArtifactError,
         "numerical relation certificates or mappings were not derived from raw observations"),
        ("semantics-digest", _replace(b'"replay_targets":[{"public_flow_id":0', b'"replay_targets":[{"public_flow_id":9'),
         c.ArtifactError, "recurrence numerical source-semantics digest does not match its raw payload"),
        ("point-seed", _replace(b'"seed":%d' % seed, b'"seed":%d' % (seed ^ 1)), c.ArtifactError,
         "candidate raw numerical capture point 0 digest does not match its raw point"),
        ("non-ascii", _replace(b'"abi":"pyvorantel-recurrence-numerical-current-evidence-v3"',
                               b'"abi":"pyvorantel-recurrence-numerical-current-evidence-v3\xc3\xa9"'), ValueError,
         "numerical relation evidence must be canonical ASCII JSON"),
        ("whitespace", _replace(b'"certificate_algorithm":', b'"certificate_algorithm": '), ValueError,
         "numerical relation evidence metadata is not canonical ASCII JSON"),
        ("mode", _replace(b'"requested_mode":"certified-reuse"', b'"requested_mode":"diagnostic"'), ValueError,
         RD + "numerical evidence mode disagrees with lowering options"),
        ("wrapped-digest", lambda t: (b"QELNCEZ1" + struct.pack(">Q", len(t)) + hashlib.sha256(t + b" ").digest()
                                      + zlib.compress(t)), c.ArtifactError,
         "compressed numerical relation evidence digest mismatch"),
        ("wrapped-decision-digest", _rewrap(_replace(decision, b"0" + decision[1:])), c.ArtifactError,
         "numerical relation decision digest was not derived from every raw hypothesis: supplied 0"
         + declared["decision_sha256"][1:] + ", derived " + declared["decision_sha256"]),
    ]


def test_tampered_evidence_is_refused(gg_gg):
    document = gg_gg.evidence()
    for name, edit, error, message in _tampered_cases(document):
        with pytest.raises(Exception) as raised:
            gg_gg.lower(**REUSE, relation_discovery_evidence_json=edit(document.plain()))
        assert (type(raised.value), str(raised.value)) == (error, message), name


def _container(declared, text, payload):
    return b"QELNCEZ1" + struct.pack(">Q", declared) + hashlib.sha256(text).digest() + payload


def test_a_container_is_inflated_as_far_as_its_stream_goes_not_its_declaration(gg_gg):
    """A 1 GiB declaration over a few kilobytes of output (the rest of the
    megabyte of payload is transport bytes, checked after the length) is
    refused on its length without the gigabyte ever being reserved, and a
    stream longer than its declaration stops one byte past it."""
    import resource

    text = gg_gg.evidence().plain()
    stream = zlib.compress(text)
    gib = 1 << 30
    padded = stream + bytes(gib // 64 + 1 - len(stream))
    prefix = "compressed numerical relation evidence decompressed length disagrees with its declaration "
    cases = [(gib, padded, prefix + f"(declared={gib}, actual={len(text)})"),
             (len(text) - 100, stream, prefix + f"(declared={len(text) - 100}, actual={len(text) - 99})")]
    for declared, payload, message in cases:
        peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss  # KiB
        with pytest.raises(ValueError) as raised:
            gg_gg.lower(**REUSE, relation_discovery_evidence_json=_container(declared, text, payload))
        assert str(raised.value) == message
        assert resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - peak < 256 * 1024, declared


def test_an_honest_decompression_bomb_is_refused_at_its_header(gg_gg):
    """64 MiB of spaces, declared with its true length and digest, is a
    container of about 64 KiB: it claims far more than evidence ever
    inflates to, so it is refused before a byte is inflated."""
    import resource

    size = 64 << 20
    chunk = b" " * (1 << 20)
    compressor = zlib.compressobj(9)
    digest = hashlib.sha256()
    parts = []
    for _ in range(size // len(chunk)):
        parts.append(compressor.compress(chunk))
        digest.update(chunk)
    parts.append(compressor.flush())
    stream = b"".join(parts)
    container = b"QELNCEZ1" + struct.pack(">Q", size) + digest.digest() + stream
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss  # KiB
    with pytest.raises(ValueError) as raised:
        gg_gg.lower(**REUSE, relation_discovery_evidence_json=container)
    assert str(raised.value) == (f"compressed numerical relation evidence declares {size} decompressed bytes, "
                                 f"more than 64 times its {len(stream)} compressed bytes can hold")
    assert resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - peak < 32 * 1024


def _shift(leg, component, amount="0." + "0" * 39 + "1"):
    """Adds 1e-40 to one decimal component: far below binary64 resolution,
    so the stored kinematics still match, far above the 96-digit precision."""
    def edit(capture, index, decimals):
        if (capture, index) != ("candidate", 0):
            return decimals
        out = [list(p) for p in decimals]
        out[leg][component] = evidence.decimal_text(Decimal(out[leg][component]) + Decimal(amount))
        return out
    return edit


@pytest.mark.parametrize("edit,message", [
    (_shift(2, 1), "candidate raw numerical capture point 0 decimal momenta do not conserve momentum at component 1"),
    # Both beams' energies and the first final energy grow together: the
    # energies still balance but the first beam leaves its mass shell.
    (lambda capture, index, d: _shift(3, 0)(capture, index, _shift(1, 0)(capture, index, _shift(0, 0)(
        capture, index, _shift(2, 0)(capture, index, d)))),
     "candidate raw numerical capture point 0 particle 0 decimal momentum is off its mass shell"),
], ids=["unbalanced", "off-shell"])
def test_evidence_points_must_be_physical(gg_gg, edit, message):
    document = gg_gg.evidence(point_edit=edit)
    with pytest.raises(c.ArtifactError) as raised:
        gg_gg.lower(**REUSE, relation_discovery_evidence_json=document.plain())
    assert str(raised.value) == message


def test_proven_zero_is_written_without_reading_its_source():
    """A zero relation's scale-copy row may name a slot no row has written
    (its own, when it represents itself): NaN x 0 must not leak."""
    arena = pi.ik.Arena(pitch=2, points=2, current_real=np.full(8, np.nan), current_imag=np.full(8, np.nan),
                        amplitude_real=np.zeros(0), amplitude_imag=np.zeros(0), momentum=np.zeros(0),
                        momentum_count=0, parameter_real=np.zeros(0), parameter_imag=np.zeros(0),
                        factor_real=np.array([0.0]), factor_imag=np.array([0.0]))
    row = dict(flags=3, parent0=0, parent1=pi.U32_MAX, momentum0=2, destination=0, exact_factor=0)
    pi._scale_copy(arena, [row])
    assert np.all(arena.current_real[:4] == 0) and np.all(arena.current_imag[:4] == 0)


def test_every_single_byte_mutation_is_refused(gg_gg):
    """Every byte of the document is bound by a digest or the canonical
    form: a flipped byte anywhere is refused (with a value error), never
    accepted and never a crash."""
    text = gg_gg.evidence().plain()
    rng = np.random.default_rng(5)
    for position in rng.choice(len(text), size=48, replace=False):
        mutated = bytearray(text)
        mutated[position] ^= 1 << int(rng.integers(0, 7))
        with pytest.raises((ValueError, c.ArtifactError)):
            gg_gg.lower(**REUSE, relation_discovery_evidence_json=bytes(mutated))


def test_evidence_for_another_baseline_is_refused(gg_gg):
    """The evidence names the plan it was made for: a lowering whose own
    baseline differs (another point tile) refuses it."""
    with pytest.raises(c.ArtifactError) as raised:
        gg_gg.lower(**REUSE, point_tile_size=32, relation_discovery_evidence_json=gg_gg.evidence().plain())
    assert str(raised.value) == ("numerical relation evidence baseline runtime-layout digest does not match the "
                                 "native baseline")


def _forged_equal(gg_gg, captures):
    """Evidence that claims current b equals current a, two currents of one
    contract that the honest evidence leaves apart: b's observed values are
    replaced by a's in the named captures before anything is digested."""
    honest = json.loads(gg_gg.evidence().plain())
    certified = {m["current_id"] for m in honest["mappings"]}
    semantics = evidence.source_semantics(gg_gg.baseline, gg_gg.process.process_id)
    groups = {}
    for current in semantics["currents"]:
        if not current["is_source"] and current["current_id"] not in certified:
            groups.setdefault(evidence.canonical(current["contract"]), []).append(current["current_id"])
    a, b = next(ids[:2] for ids in groups.values() if len(ids) >= 2)

    def edit(capture, index, values):
        if capture not in captures:
            return values
        values = list(values)
        values[b] = values[a].copy()
        return values

    return b, gg_gg.evidence(values_edit=edit).plain()


def test_false_relation_in_one_capture_is_not_certified(gg_gg):
    """Candidate observations that make two different currents look equal
    are caught by the independent verification capture: the relation is
    rejected there and the lowering keeps every row of the baseline."""
    b, forged = _forged_equal(gg_gg, {"candidate"})
    declared = json.loads(forged)
    assert b not in {m["current_id"] for m in declared["mappings"]}
    assert declared["verification_rejected_count"] == 1
    _, result = gg_gg.lower(**REUSE, relation_discovery_evidence_json=forged)
    _, honest = gg_gg.lower(**REUSE, relation_discovery_evidence_json=gg_gg.evidence().plain())
    assert (report(result)["interaction_evaluation_count_after"]
            == report(honest)["interaction_evaluation_count_after"])


@pytest.mark.xfail(strict=True, reason="the lowering authenticates the evidence against itself and its baseline "
                   "plan but never evaluates a current: observations forged consistently in both captures are "
                   "believed")
def test_false_relation_in_both_captures_never_changes_the_numbers(gg_gg):
    _, forged = _forged_equal(gg_gg, {"candidate", "verification"})
    try:
        reduced, _ = gg_gg.lower(**REUSE, relation_discovery_evidence_json=forged)
    except (ValueError, c.ArtifactError):
        return
    rng = np.random.default_rng(3)
    physical = np.array([bg.balanced_point(500.0, 2, rng) for _ in range(20)])
    physical[:, :2] *= -1
    before = pi.evaluate(gg_gg.baseline, gg_gg.catalog, physical, PARAMETERS)
    after = pi.evaluate(reduced, gg_gg.catalog, physical, PARAMETERS)
    largest = np.max([np.abs(a) for flow in before.values() for a in flow.values()], axis=0)
    for flow, by_helicity in before.items():
        for helicity, value in by_helicity.items():
            assert np.all(np.abs(after[flow][helicity] - value) <= 1e-13 * largest), (flow, helicity)


def test_evidence_for_other_source_semantics_is_refused(gg_gg, monkeypatch):
    """Evidence consistent in itself, made for the same layout but for
    currents whose contracts differ from the native baseline's (here one
    finalization factor), is refused by the baseline check."""
    honest = evidence.source_semantics

    def altered(plan, process_id):
        semantics = copy.deepcopy(honest(plan, process_id))
        finalized = next(c for c in semantics["currents"] if c["contract"][6] != pi.U32_MAX)
        assert finalized["contract"][8] == ["1", "1", "0", "1"]
        finalized["contract"][8] = ["-1", "1", "0", "1"]
        return semantics

    monkeypatch.setattr(evidence, "source_semantics", altered)
    document = gg_gg.evidence().plain()
    monkeypatch.undo()
    with pytest.raises(c.ArtifactError) as raised:
        gg_gg.lower(**REUSE, relation_discovery_evidence_json=document)
    assert str(raised.value) == ("numerical relation evidence source-semantics digest does not match the native "
                                 "baseline")
