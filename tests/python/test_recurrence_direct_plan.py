"""Direct plans written by the engine against the independent coding in
tests/support/recurrence/direct_plan.py: the bytes decode field for field and
re-encode identically, the runtime-layout and closure-proof digests equal a
hashlib recomputation from their byte layouts, and crafted payloads are
refused with exactly the reader's messages."""

import hashlib
import json
import os
import stat
import struct
from pathlib import Path

import pytest

from tests.support.probe_io import session, write_new
from tests.support.qelbin import read_qelbin
from tests.support.recurrence import direct_plan as dp

BUILD = os.environ.get("CORVESTA_BUILD_DIR")
PROBE = Path(BUILD, "tests", "core", "recurrence", "direct_plan", "direct_plan_probe") if BUILD else None

pytestmark = pytest.mark.skipif(PROBE is None or not PROBE.exists(), reason="direct_plan_probe not built")

FIXTURES = ["topology-replay", "all-flow-union"]
CODEC = "recurrence direct-plan codec: "
PLAN = "recurrence direct plan: "


def probe(*args):
    out = session(PROBE).run(args, timeout=120, check=True).stdout
    return json.loads(out)


@pytest.fixture(scope="module")
def payloads(tmp_path_factory):
    out = {}
    for name in FIXTURES:
        path = tmp_path_factory.mktemp("plans") / f"{name}.bin"
        report = probe("write", name, path)
        assert report["ok"], report
        out[name] = (path.read_bytes(), report)
    return out


def decode_with_engine(tmp_path, data: bytes):
    return probe("decode", write_new(tmp_path / "crafted.bin", data))


def test_record_widths_follow_the_field_tables():
    assert dp.RECORD_SIZES == [44, 28, 32, 24, 40, 28, 16, 8, 16, 8, 44, 4, 4, 4, 32, 44, 8, 64, 12, 8, 8, 4, 64]
    widths = {"u16": 2, "u32": 4, "i32": 4, "u64": 8, "c64": 64}
    absorbed = []
    for _, fields, digest_fields in dp.TABLES[:23]:
        order = [f.split(":")[1] for f in digest_fields] if digest_fields else [k for _, k in fields if not k.startswith("r")]
        absorbed.append(sum(widths[k] for k in order))
    assert absorbed == [42, 28, 32, 22, 38, 22, 12, 8, 12, 8, 44, 4, 4, 4, 28, 44, 8, 64, 12, 8, 8, 4, 64]
    # 416 bytes with every table empty, 936 with one row in each.
    assert 40 + 4 + 96 + 52 + 8 + 23 * 8 + 32 == 416
    assert 416 + sum(absorbed) == 936


@pytest.mark.parametrize("name", FIXTURES)
def test_engine_payload_decodes_field_for_field_and_digests_agree(payloads, name):
    data, report = payloads[name]
    plan = dp.decode(data)
    assert dp.encode(plan) == data
    assert len(data) == report["size"]
    header, tables = plan["header"], plan["tables"]
    assert header["version"] == 2 and header["header_flags"] == 0
    assert header["strategy"] == {"topology-replay": 0, "all-flow-union": 1}[name]
    assert header["semantic_digest"] == hashlib.sha256(b"semantic").digest()
    # The flag normalisation of the plan assembly reached the stored row.
    assert tables["contributions"][0]["flags"] == 1
    assert tables["exact_factors"][1]["value"] == (-3, 2, 1, 3)
    assert tables["currents"][2] == {
        "semantic_id": 2, "node_kind": 1, "stage": 1, "state_template": 1, "component_base": 8,
        "component_count": 4, "reserved": 0, "momentum_form": 2, "selector_domain": 0, "first_use": 1,
        "last_use": 2, "source_row": dp.ABSENT, "finalization_row": 0}
    contribution = tables["closure_proof_contributions"][0]
    assert contribution["pairing_certificates"] == [1, 3]
    assert contribution["runtime_parent_ids"] == [2, 0]
    assert contribution["quantum_flow"] is None
    if name == "all-flow-union":
        assert len(tables["source_dispatch_variants"]) == 2 and len(tables["source_embeddings"]) == 8
        assert tables["source_embeddings"][1]["source_component"] == dp.ABSENT

    layout = dp.runtime_layout_digest(plan)
    assert layout == header["runtime_layout_digest"]
    assert layout.hex() == report["runtime_layout_digest"]
    assert dp.closure_proof_digest(tables) == header["closure_proof_digest"]
    assert dp.plan_candidate_domain(tables) == (header["closure_candidate_domain_digest"],
                                                header["closure_candidate_domain_count"])
    three = tables["three_line_certificates"][0]
    assert dp.three_line_digest(three) == three["proof_digest"]
    group = tables["closure_proof_groups"][0]
    words = tables["selector_words"]
    assert dp.selector_domain_digest([w["word"] for w in words]) == group["selector_domain_digest"]
    closure = tables["closures"][0]
    factors = [f["value"] for f in tables["exact_factors"]]
    start, count = closure["component_factor_start"], closure["component_count"]
    assert dp.component_factors_digest(factors[start:start + count]) == group["component_factor_digest"]


@pytest.mark.parametrize("name", FIXTURES)
def test_the_table_reader_equals_the_field_by_field_reader(payloads, name):
    """decode reads whole tables at once; its rows are those of the reader
    that takes one field at a time, and a cut payload still fails with that
    reader's message."""
    data, _ = payloads[name]
    fast, slow = dp.decode(data), dp.decode_field_by_field(data)
    assert fast == slow
    for table in fast["tables"]:
        for a, b in zip(fast["tables"][table], slow["tables"][table]):
            assert list(a) == list(b) and [type(v) for v in a.values()] == [type(v) for v in b.values()], table
    for cut in (len(data) - 1, len(data) - 33, len(data) // 2, dp.BODIES_OFFSET + 3):
        with pytest.raises(dp.PlanFormatError) as slow_error:
            dp.decode_field_by_field(data[:cut])
        with pytest.raises(dp.PlanFormatError, match=f"^{slow_error.value}$"):
            dp.decode(data[:cut])
    with pytest.raises(dp.PlanFormatError, match="^1 trailing bytes$"):
        dp.decode(data + b"\0")


def test_proof_digest_vectors():
    report = probe("digests")
    assert report["ok"], report
    words = [0, 0xFFFFFFFFFFFFFFFF, 2, 0, 1, 1, 3]
    assert report["selector_domain"] == dp.selector_domain_digest(words).hex()
    # An empty word list hashes the 48-byte tag, the 0 byte and a zero count.
    empty = b"pyvorantel-recurrence-closure-selector-domain-v2\0" + bytes(8)
    assert len(empty) == 57
    assert report["selector_domain_empty"] == hashlib.sha256(empty).hexdigest()
    assert report["component_factors"] == dp.component_factors_digest([(1, 1, 0, 1), (-3, 2, 1, 3)]).hex()
    assert report["component_factors_empty"] == dp.component_factors_digest([]).hex()
    parent = b"recurrence-closure-parent-current-v2\0" + struct.pack("<III", 7, 2, 0xFFFFFFFE)
    assert len(parent) == 49
    assert report["parent_current"] == hashlib.sha256(parent).hexdigest()

    def h(text):
        return hashlib.sha256(text.encode()).digest()

    three = {"sector": 0, "kind": 1, "sink_block": 2, "reference_block_order": [0, 1, 2],
             "witness_block_order": [1, 0, 2], "block_permutation": [1, 0, 2], "reference_source_order": [4, 7, 2],
             "witness_source_order": [7, 4, 2], "source_position_permutation": [1, 0, 2],
             "closure_anchor_source_slot": 2, "pairing_rule": 5}
    assert report["three_line"] == dp.three_line_digest(three).hex()
    contribution = {
        "target_sector": 0, "template": 3, "template_semantic_digest": h("closure template"), "quantum_flow": None,
        "builder_parent_ids": [5, 6], "construction_parent_permutation": [0, 1],
        "reconstruction_parent_permutation": [1, 0], "evaluator_parent_permutation": [0, 1],
        "pairing_certificates": [3, 1],  # as given to the digest, before the record sorts them
        "parent_semantic_digests": [h("parent semantic 0"), h("parent semantic 1")],
        "parent_color_digests": [h("parent color 0"), h("parent color 1")], "color_witness_term": 4,
        "color_witness_proof_digest": h("color witness"), "factor": (1, 2, 0, 1), "multiplicity": 2}
    selector = dp.selector_domain_digest(words)
    candidate = dp.candidate_digest(selector, contribution, dp.three_line_digest(three), h("reflection proof"))
    bare = dp.candidate_digest(selector, contribution, None, None)
    assert report["candidate"] == candidate.hex()
    assert report["candidate_bare"] == bare.hex()
    domain, count = dp.candidate_domain_digest([candidate, bare, candidate])
    assert (report["candidate_domain"], report["candidate_domain_count"]) == (domain.hex(), 3)


def _set(table, row, field, value):
    def change(plan):
        plan["tables"][table][row][field] = value
    return change


def _header(field, value):
    def change(plan):
        plan["header"][field] = value
    return change


def _resealed(change):
    def both(plan):
        change(plan)
        dp.reseal(plan)
    return both


def _cases(data):
    """(name, crafted bytes, expected message); every message of the reader."""
    plan = dp.decode(data)
    counts_at = dp.COUNTS_OFFSET
    bodies = dp.BODIES_OFFSET
    cases = []

    def edit(name, change, message, counts=None):
        p = dp.mutated(plan)
        change(p)
        cases.append((name, dp.encode(p, counts), message))

    def raw(name, crafted, message):
        cases.append((name, crafted, message))

    raw("five bytes", data[:5], CODEC + "truncated magic at byte 0: need 8, have 5")
    raw("magic", b"QELRDAP1" + data[8:], CODEC + "unsupported recurrence payload; regenerate with direct-plan v2")
    edit("version 1", _header("version", 1), CODEC + "unsupported recurrence version; regenerate with direct-plan v2")
    edit("version 3", _header("version", 3), CODEC + "unsupported recurrence version; regenerate with direct-plan v2")
    edit("header flags", _header("header_flags", 1), CODEC + "unsupported nonzero header flags")
    edit("strategy", _header("strategy", 3), CODEC + "unknown recurrence strategy discriminant 3")
    raw("short header", data[:100], CODEC + "truncated semantic digest at byte 80: need 32, have 20")
    for field in ("semantic_digest", "runtime_layout_digest", "closure_candidate_domain_digest"):
        edit(f"zero {field}", _header(field, bytes(32)), CODEC + "semantic digest must not be all zero")
    raw("currents count above u32", data[:counts_at] + struct.pack("<Q", 1 << 32) + data[counts_at + 8:],
        CODEC + "currents count exceeds the u32 ID domain")
    raw("currents count of u32 max", data[:counts_at] + struct.pack("<Q", 0xFFFFFFFF) + data[counts_at + 8:],
        CODEC + "currents count cannot fit in the remaining payload")
    sources = counts_at + 8
    raw("sources count too large", data[:sources] + struct.pack("<Q", 10) + data[sources + 8:sources + 8 + 279],
        CODEC + "sources count cannot fit in the remaining payload")
    raw("truncated counts", data[:counts_at + 4], CODEC + "truncated currents count at byte 280: need 8, have 4")
    raw("trailing byte", data + b"\0", CODEC + "payload contains 1 trailing bytes")
    edit("current reserved", _set("currents", 0, "reserved", 1), CODEC + "current reserved must be zero, found 1")
    edit("finalization reserved", _set("finalizations", 0, "reserved", 2), CODEC + "finalization reserved must be zero, found 2")
    edit("closure reserved", _set("closures", 0, "reserved", 3), CODEC + "closure reserved must be zero, found 3")
    edit("row-group reserved", _set("row_groups", 0, "reserved", 4), CODEC + "row-group reserved must be zero, found 4")
    edit("row-group trailing reserved", _set("row_groups", 1, "trailing_reserved", 7),
         CODEC + "row-group trailing reserved must be zero, found 7")
    edit("momentum-form reserved", _set("momentum_forms", 0, "reserved", 1), CODEC + "momentum-form reserved must be zero, found 1")
    edit("selector-domain reserved", _set("selector_domains", 0, "reserved", 1),
         CODEC + "selector-domain reserved must be zero, found 1")
    edit("destination reserved", _set("amplitude_destinations", 0, "reserved", 9),
         CODEC + "amplitude destination reserved must be zero, found 9")
    edit("node kind", _set("currents", 1, "node_kind", 2), PLAN + "unknown node-kind discriminant 2")
    edit("role", _set("row_groups", 0, "role", 4), PLAN + "unknown direct-executor-role discriminant 4")
    edit("operation", _set("row_groups", 0, "operation", 5), PLAN + "unknown destination-operation discriminant 5")
    edit("zero over five", _set("exact_factors", 1, "value", (0, 5, 1, 3)), CODEC + "exact factor real is not canonically reduced")
    edit("two quarters", _set("exact_factors", 1, "value", (-3, 2, 2, 4)), CODEC + "exact factor imaginary is not canonically reduced")
    edit("negative denominator", _set("exact_factors", 1, "value", (3, -1, 0, 1)), CODEC + "exact rational denominator must be positive")
    edit("zero denominator", _set("exact_factors", 2, "value", (0, 1, 1, 0)), CODEC + "exact rational denominator must be positive")
    edit("most negative numerator", _set("exact_factors", 1, "value", (-(1 << 127), 1, 0, 1)),
         CODEC + "exact rational numerator exceeds the symmetric dependency-free i128 domain")
    edit("proof factor", _set("closure_proof_contributions", 0, "factor", (2, 4, 0, 1)),
         CODEC + "closure proof contribution factor real is not canonically reduced")
    edit("reflection flag", _set("reflection_certificates", 0, "fixed_point", 2),
         CODEC + "reflection fixed-point flag must be 0 or 1, found 2")
    edit("three-line kind", _set("three_line_certificates", 0, "kind", 2),
         CODEC + "three-line traversal kind must be direct (0) or partner (1), found 2")
    edit("zero proof digest", _set("reflection_certificates", 0, "proof_digest", bytes(32)),
         CODEC + "semantic digest must not be all zero")
    # Record constructors report without a prefix.
    edit("contribution multiplicity", _set("closure_proof_contributions", 0, "multiplicity", 0),
         "closure proof contribution multiplicity must be positive")
    edit("group", _set("closure_proof_groups", 0, "runtime_term", None), "nonzero closure proof group requires a runtime closure term")
    edit("reflection identities", _set("reflection_certificates", 0, "reciprocal_identity", plan["tables"]["reflection_certificates"][0]["orbit_identity"]),
         "reflection fixed-point flag, orbit size, and reciprocal identities disagree")
    edit("three-line digest", _set("three_line_certificates", 0, "pairing_rule", 6), "three-line traversal proof digest mismatch")
    # The proof as a whole, then the plan, then its digest.
    edit("completeness digest", _header("closure_proof_digest", hashlib.sha256(b"other").digest()),
         "closure proof semantic completeness digest mismatch")
    edit("candidate count", _header("closure_candidate_domain_count", 2),
         "closure candidate-domain certificate does not match persisted proof rows")
    edit("proof rows", _resealed(_set("closure_proof_groups", 0, "contribution_count", 2)),
         "closure proof group 0 contribution range 0..2 exceeds table length 1")
    edit("plan invalid", _resealed(_header("point_tile_size", 0)), PLAN + "point tile size must be positive")
    edit("plan reference", _resealed(_set("sources", 1, "exact_factor", 9)),
         PLAN + f"source exact factor 9 is out of bounds {len(plan['tables']['exact_factors'])}")
    edit("layout digest", _header("runtime_layout_digest", hashlib.sha256(b"other").digest()),
         CODEC + "runtime-layout digest mismatch")
    # A proof-table count far beyond the payload ends in a truncation.
    contributions = counts_at + 8 * 23
    raw("huge proof count", data[:contributions] + struct.pack("<Q", 0xFFFFFFFF) + data[contributions + 8:],
        None)
    return cases


@pytest.mark.parametrize("name", FIXTURES)
def test_crafted_payloads_are_refused_with_the_reader_messages(payloads, tmp_path, name):
    data, _ = payloads[name]
    for case, crafted, message in _cases(data):
        report = decode_with_engine(tmp_path, crafted)
        assert not report["ok"], case
        assert report["kind"] == "InvalidArgument", (case, report)
        if message is None:
            assert report["message"].startswith(CODEC), (case, report)
        else:
            assert report["message"] == message, case


def test_published_container_reads_back(tmp_path, payloads):
    destination = tmp_path / "recurrence-runtime.qelbin"
    report = probe("publish", "topology-replay", destination)
    assert report["ok"], report
    assert sorted(p.name for p in tmp_path.iterdir()) == [destination.name]
    assert stat.S_IMODE(destination.stat().st_mode) == 0o644
    data = destination.read_bytes()
    assert report["container_size_bytes"] == len(data)
    members = read_qelbin(data)
    assert [(m.path, m.kind) for m in members] == [("schedule/recurrence-direct-schedule-v2.bin", 7)]
    plan_bytes = payloads["topology-replay"][0]
    assert members[0].payload == plan_bytes
    assert report["plan_size_bytes"] == len(plan_bytes)
    assert report["plan_sha256"] == hashlib.sha256(plan_bytes).hexdigest()
    # A second publication to the same place is refused and changes nothing.
    again = probe("publish", "topology-replay", destination)
    assert again == {"ok": False, "kind": "InvalidArgument",
                     "message": f"recurrence direct-plan destination already exists: {destination}"}
    assert destination.read_bytes() == data
    assert sorted(p.name for p in tmp_path.iterdir()) == [destination.name]
