"""_lower_recurrence_direct_v2 on the generator's processes: the published
container, the result dictionary's key order, the progress reports, the
argument checks, and that a failing call leaves no file behind."""

import hashlib
import json
import signal
import struct

import pytest

import pyvorantel._corvesta as c
from tests.support.qelbin import read_qelbin
from tests.support.recurrence import direct_plan as dp
from tests.support.recurrence import direct_templates as dt
from tests.support.recurrence import lowering
from tests.support.recurrence import processes
from tests.support.recurrence import template_input as ti

SCHEDULE = lowering.SCHEDULE
OPTIONS = lowering.OPTIONS

RESULT_KEYS = [
    "kind", "schema_version", "builder_input_abi", "builder_input_sha256", "template_input_abi",
    "template_input_sha256", "prepared_kernel_pack_digest", "direct_template_abi", "direct_template_catalog_digest",
    "recurrence_plan_abi", "runtime_layout_abi", "required_runtime_capabilities", "runtime_container",
    "inspection_summary", "resolved_helicities", "amplitude_destinations",
    "structural_zero_physical_sector_certificate", "helicity_dispatch", "exact_sections", "generation_profile"]
COMMON_PROGRESS_KEYS = ["step", "phase_index", "phase_total", "stage_total", "candidate_parent_pair_count",
                        "current_count", "contribution_count", "dynamic_color_state_count",
                        "color_target_prune_count"]


def inputs(process, model):
    templates = ti.template_rows(model).build()
    return (process.builder_rows().build(), templates, dt.canonical(dt.model_catalog(model)),
            templates.prepared_kernel_pack_digest, SCHEDULE)


@pytest.fixture(scope="module")
def ee_inputs():
    return inputs(processes.bhabha(), "qed")


def lower(args, destination, **overrides):
    return c._lower_recurrence_direct_v2(*args, str(destination), **{**OPTIONS, **overrides})


@pytest.mark.parametrize("process,model", [(processes.bhabha, "qed"), (lambda: processes.gluons(4), "qcd")],
                         ids=["bhabha", "gg-gg"])
def test_publishes_the_plan_and_returns_the_result_in_order(tmp_path, process, model):
    destination = tmp_path / "plan.qelbin"
    result = lower(inputs(process(), model), destination)
    assert list(result) == RESULT_KEYS
    assert result["kind"] == "pyvorantel-recurrence-direct-lowering-result"
    assert result["required_runtime_capabilities"] == ["corvesta.recurrence-color.lc.v1",
                                                       "corvesta.recurrence-direct-arena.complex-f64.v1"]
    summary = result["inspection_summary"]
    assert summary["lc_flow_layout"] == "topology-replay"
    assert summary["direct_arena"]["cache_footprint_policy"] == "selector-active-max-v1"
    assert "relation_discovery" not in summary and "color_projection_certificate" not in summary
    assert result["helicity_dispatch"] is None and result["structural_zero_physical_sector_certificate"] is None
    member = summary["runtime_container_member"]
    assert destination.stat().st_size == member["container_size_bytes"]
    (plan,) = read_qelbin(destination.read_bytes())
    assert plan.path == member["path"]
    assert hashlib.sha256(plan.payload).hexdigest() == member["sha256"]
    assert len(plan.payload) == member["size_bytes"]
    # The independent decoder reads the published plan; its recomputed
    # runtime-layout digest and its tables agree with what the result reports.
    decoded = dp.decode(plan.payload)
    header, tables = decoded["header"], decoded["tables"]
    assert header["runtime_layout_digest"] == dp.runtime_layout_digest(decoded)
    assert header["runtime_layout_digest"].hex() == summary["runtime_layout_digest"]
    assert header["semantic_digest"].hex() == SCHEDULE
    assert header["prepared_pack_digest"].hex() == result["prepared_kernel_pack_digest"]
    assert header["direct_template_catalog_digest"].hex() == result["direct_template_catalog_digest"]
    schedule = summary["schedule"]
    assert len(tables["currents"]) == schedule["current_count"]
    assert len(tables["contributions"]) == schedule["contribution_count"]
    assert len(tables["closures"]) == schedule["closure_term_count"]
    assert [(d["sector"], None if d["helicity"] == dt.U32_MAX else d["helicity"])
            for d in tables["amplitude_destinations"]] == result["amplitude_destinations"]
    # One source row per source current, writing that current's components.
    sources = [cur for cur in tables["currents"] if cur["node_kind"] == 0]
    assert len(tables["sources"]) == len(sources)
    for cur in sources:
        row = tables["sources"][cur["source_row"]]
        assert row["destination"] == cur["component_base"] and row["slot"] < header["external_sources"]
    assert len(result["amplitude_destinations"]) == summary["schedule"]["amplitude_destination_count"]
    assert all(isinstance(d, tuple) and len(d) == 2 for d in result["amplitude_destinations"])
    assert len(result["generation_profile"]["operation_counters"]) == 56
    assert list(summary) == SUMMARY_KEYS
    check_selector_work(summary, decoded)


SUMMARY_KEYS = [
    "execution_mode", "recurrence_plan_abi", "runtime_layout_abi", "direct_template_abi", "process_id",
    "lc_flow_layout", "prepared_kernel_count", "parameter_count", "sector_count", "direct_executor_count",
    "semantic_digest", "runtime_layout_digest", "schedule", "selector_work_certificate", "construction",
    "direct_arena", "runtime_container_member", "generation_timings_seconds"]


def check_selector_work(summary, plan):
    """The selector-work certificate against a census of the decoded plan:
    per representative sector, the currents and rows whose selector domain
    holds it, and the public flows replayed from it."""
    tables = plan["tables"]

    def holds(domain, sector):
        d = tables["selector_domains"][domain]
        words = [w["word"] for w in tables["selector_words"][d["word_start"]:d["word_start"] + d["word_count"]]]
        return sector // 64 < len(words) and bool(words[sector // 64] >> (sector % 64) & 1)

    work = summary["selector_work_certificate"]
    assert list(work) == ["schema_version", "binding", "persisted_union", "representatives"]
    assert (work["schema_version"], work["binding"]) == (1, "runtime_layout_digest")
    schedule = summary["schedule"]
    union = {"current_count": schedule["current_count"],
             "semantic_component_count": summary["direct_arena"]["semantic_component_count"],
             "source_row_count": schedule["source_row_count"], "contribution_count": schedule["contribution_count"],
             "finalization_count": schedule["finalization_count"], "closure_count": schedule["closure_term_count"]}
    union["row_count"] = (union["source_row_count"] + union["contribution_count"] + union["finalization_count"]
                          + union["closure_count"])
    assert work["persisted_union"] == union
    flows = {}
    for target in tables["replay_targets"]:
        flows[target["representative"]] = flows.get(target["representative"], 0) + 1
    expected = []
    for sector in sorted(flows):
        currents = [c for c in tables["currents"] if holds(c["selector_domain"], sector)]
        rows = {name: sum(holds(r["selector_domain"], sector) for r in tables[name])
                for name in ("sources", "contributions", "finalizations", "closures", "amplitude_destinations")}
        expected.append({
            "representative_sector_id": sector, "public_flow_count": flows[sector], "current_count": len(currents),
            "semantic_component_count": sum(c["component_count"] for c in currents),
            "source_row_count": rows["sources"], "contribution_count": rows["contributions"],
            "finalization_count": rows["finalizations"], "closure_count": rows["closures"],
            "amplitude_destination_count": rows["amplitude_destinations"],
            "row_count": rows["sources"] + rows["contributions"] + rows["finalizations"] + rows["closures"]})
    assert work["representatives"] == expected
    assert sum(r["public_flow_count"] for r in expected) == schedule["replay_target_count"]


def test_progress_reports_have_twelve_or_nine_keys(tmp_path, ee_inputs):
    reports = []
    lower(ee_inputs, tmp_path / "plan.qelbin", progress_callback=lambda d: reports.append(d) or False)
    assert reports
    for report in reports:
        optional = ["stage_index", "subset_size", "candidate_parent_pair_total"]
        if report["step"] == "recurrence stage":
            assert list(report) == COMMON_PROGRESS_KEYS + optional
        elif report["step"] in ("amplitude closure", "schedule finalization"):
            assert list(report) == COMMON_PROGRESS_KEYS
    assert {"recurrence stage", "amplitude closure"} <= {r["step"] for r in reports}


def test_each_stage_ends_at_its_candidate_total_and_the_summary_adds_them(tmp_path):
    # Three reports per stage: its start (count 0), after its pairs and
    # after its reflection (both the stage's whole total T). The summary
    # adds the totals, whatever reports came in between.
    reports = []
    result = lower(inputs(processes.gluons(5), "qcd"), tmp_path / "plan.qelbin", progress_callback=reports.append)
    stages = {}
    for report in reports:
        if report["step"] == "recurrence stage":
            stages.setdefault(report["stage_index"], []).append(report)
    assert sorted(stages) == list(range(1, 13))
    totals = []
    for rows in stages.values():
        total = rows[0]["candidate_parent_pair_total"]
        assert all(r["candidate_parent_pair_total"] == total for r in rows)
        counts = [r["candidate_parent_pair_count"] for r in rows]
        assert counts[0] == 0 and counts[-2:] == [total, total]
        totals.append(total)
    construction = result["inspection_summary"]["construction"]
    assert construction["candidate_parent_pair_count"] == sum(totals) > 0


@pytest.mark.parametrize("callback,shown", [
    (lambda d: (_ for _ in ()).throw(KeyError("stage")), "KeyError: 'stage'"),
    (17, "TypeError: 'int' object is not callable"),
], ids=["raises", "not-callable"])
def test_failing_callback_raises_value_error_and_writes_nothing(tmp_path, ee_inputs, callback, shown):
    destination = tmp_path / "plan.qelbin"
    with pytest.raises(ValueError) as error:
        lower(ee_inputs, destination, progress_callback=callback)
    assert str(error.value) == "recurrence progress callback failed: " + shown
    assert list(tmp_path.iterdir()) == []


def test_an_interrupt_without_a_callback_leaves_nothing_and_a_retry_succeeds(tmp_path):
    # g g -> 5 g takes long enough that the alarm goes off inside the call;
    # without a callback only the lowering's own signal checks can see it.
    args = inputs(processes.gluons(7), "qcd")
    destination = tmp_path / "plan.qelbin"

    def interrupt(signum, frame):
        raise KeyboardInterrupt

    previous = signal.signal(signal.SIGALRM, interrupt)
    try:
        signal.setitimer(signal.ITIMER_REAL, 0.05)
        with pytest.raises(KeyboardInterrupt):
            lower(args, destination)
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, previous)
    assert list(tmp_path.iterdir()) == []
    result = lower(args, destination)
    assert destination.stat().st_size == result["inspection_summary"]["runtime_container_member"]["container_size_bytes"]


def test_existing_destination_is_refused_and_left_alone(tmp_path, ee_inputs):
    destination = tmp_path / "plan.qelbin"
    destination.write_bytes(b"someone else's")
    with pytest.raises(ValueError, match="recurrence direct-plan destination already exists: "):
        lower(ee_inputs, destination)
    assert destination.read_bytes() == b"someone else's"
    dangling = tmp_path / "dangling"
    dangling.symlink_to(tmp_path / "nowhere")
    with pytest.raises(ValueError, match="already exists"):
        lower(ee_inputs, dangling)


def test_dispatch_destination_is_refused_before_anything_is_written(tmp_path, ee_inputs):
    taken = tmp_path / "dispatch.bin"
    taken.write_bytes(b"someone else's")
    with pytest.raises(ValueError) as refused:
        lower(ee_inputs, tmp_path / "plan.qelbin", helicity_dispatch_destination=str(taken))
    assert str(refused.value) == f"recurrence helicity-dispatch destination already exists: {taken}"
    assert taken.read_bytes() == b"someone else's"
    taken.unlink()
    # A topology-replay program has no resolved-helicity axis to dispatch.
    with pytest.raises(ValueError) as unavailable:
        lower(ee_inputs, tmp_path / "plan.qelbin", helicity_dispatch_destination=str(taken))
    assert str(unavailable.value) == \
        "recurrence all-flow helicity support: projection requires an all-flow-union program"
    assert list(tmp_path.iterdir()) == []


@pytest.fixture(scope="module")
def union_inputs():
    from tests.support.recurrence.construction import all_flow_union
    templates = ti.runtime_helicity_contracts(ti.template_rows("qcd")).build()
    return (all_flow_union(processes.gluons(5)).build(), templates, dt.canonical(dt.model_catalog("qcd")),
            templates.prepared_kernel_pack_digest, SCHEDULE)


def test_an_all_flow_union_plan_publishes_its_helicity_dispatch_beside_it(tmp_path, union_inputs):
    plan, dispatch = tmp_path / "plan.qelbin", tmp_path / "recurrence-helicity-dispatch-v1.bin"
    result = lower(union_inputs, plan, helicity_dispatch_destination=str(dispatch))
    (member,) = read_qelbin(plan.read_bytes())
    header = dp.decode(member.payload)["header"]
    assert result["inspection_summary"]["lc_flow_layout"] == "all-flow-union"
    assert result["inspection_summary"]["schedule"]["resolved_helicity_count"] == 32
    written = dispatch.read_bytes()
    assert result["helicity_dispatch"] == {
        "abi": "pyvorantel-recurrence-helicity-dispatch-v1", "size_bytes": len(written),
        "sha256": hashlib.sha256(written).hexdigest(), "base_runtime_layout_digest": header["runtime_layout_digest"].hex(),
        "resolved_helicity_count": 32}
    assert written[:8] == b"QELRHDS1" and written[16:48] == header["runtime_layout_digest"]
    # A dispatch that cannot be written takes its plan container with it.
    with pytest.raises(ValueError, match="recurrence helicity dispatch: destination directory does not exist"):
        lower(union_inputs, tmp_path / "again.qelbin", helicity_dispatch_destination=str(tmp_path / "absent" / "d.bin"))
    assert sorted(p.name for p in tmp_path.iterdir()) == ["plan.qelbin", "recurrence-helicity-dispatch-v1.bin"]


RD = "recurrence relation discovery: "
TOLERANCES = RD + ("relative and absolute tolerances must be finite and nonnegative, and at least one must be "
                   "positive")


@pytest.mark.parametrize("overrides,error,message", [
    (dict(relation_discovery_precision_digits=79), ValueError, RD + "precision must be at least 80 decimal digits"),
    (dict(relation_discovery_probe_count=1, relation_discovery_verification_probe_count=1), ValueError,
     RD + "at least two probes are required"),
    (dict(relation_discovery_verification_probe_count=1), ValueError,
     RD + "at least two verification probes are required"),
    (dict(relation_discovery_relative_tolerance=0.0, relation_discovery_absolute_tolerance=0.0), ValueError,
     TOLERANCES),
    (dict(relation_discovery_absolute_tolerance=float("nan")), ValueError, TOLERANCES),
    (dict(relation_discovery_relative_tolerance=-1e-300), ValueError, TOLERANCES),
    (dict(color_accuracy="LC"), ValueError, RD + 'unsupported color accuracy "LC"'),
    (dict(point_tile_size=0), ValueError, "recurrence direct lowering: point tile size must be positive"),
    (dict(point_tile_size=0, workspace_mib=0), ValueError,
     "recurrence direct lowering: point tile size must be positive"),
    (dict(workspace_mib=0), ValueError, "recurrence direct lowering: workspace MiB must be positive"),
    (dict(point_tile_size=-1), OverflowError, None),
    (dict(point_tile_size=1 << 32), OverflowError, None),
    (dict(relation_discovery_relative_tolerance=1.0), ValueError, RD + "relative tolerance must be below 1"),
    (dict(relation_discovery_precision_digits=1025), ValueError, RD + "precision must be at most 1024 decimal digits"),
    # Evidence is read (after the native schema is built) before the mode is bound.
    (dict(relation_discovery_evidence_json=b"{}"), ValueError, "numerical relation evidence has no candidate_capture"),
    (dict(relation_discovery_evidence_json=b""), ValueError, "numerical relation evidence must not be empty"),
    (dict(helicity_dispatch_destination="dispatch", relation_discovery_mode="diagnostic"), ValueError,
     "recurrence helicity-dispatch lowering requires relation discovery off"),
], ids=["precision-79", "probes-1", "verification-1", "tolerances-zero", "tolerance-nan", "tolerance-negative",
        "accuracy-case", "tile-zero", "tile-and-workspace-zero", "workspace-zero", "tile-negative", "tile-wide",
        "relative-tolerance-1", "precision-1025", "evidence", "evidence-empty", "dispatch-mode"])
def test_option_errors(tmp_path, ee_inputs, overrides, error, message):
    if "helicity_dispatch_destination" in overrides:
        overrides = {**overrides, "helicity_dispatch_destination": str(tmp_path / "dispatch")}
    with pytest.raises(error) as raised:
        lower(ee_inputs, tmp_path / "plan.qelbin", **overrides)
    if message is not None:
        assert str(raised.value) == message
    assert list(tmp_path.iterdir()) == []


@pytest.mark.parametrize("overrides", [
    dict(relation_discovery_precision_digits=80, relation_discovery_probe_count=2,
         relation_discovery_verification_probe_count=2),
    dict(relation_discovery_relative_tolerance=0.0, relation_discovery_absolute_tolerance=1e-30),
    dict(relation_discovery_relative_tolerance=-0.0, relation_discovery_absolute_tolerance=1.0),
], ids=["minimum-counts", "absolute-only", "negative-zero"])
def test_option_edges_pass(tmp_path, ee_inputs, overrides):
    assert lower(ee_inputs, tmp_path / "plan.qelbin", **overrides)["kind"]


def test_digest_texts(tmp_path, ee_inputs):
    builder, templates, catalog, pack, schedule = ee_inputs
    with pytest.raises(ValueError, match="^prepared kernel pack digest must be a lowercase SHA-256 digest$"):
        lower((builder, templates, catalog, pack.upper(), schedule), tmp_path / "plan.qelbin")
    with pytest.raises(ValueError, match="^recurrence schedule digest must be a lowercase SHA-256 digest$"):
        lower((builder, templates, catalog, pack, schedule[:-1]), tmp_path / "plan.qelbin")
    with pytest.raises(TypeError):
        lower((builder, templates, catalog.decode(), pack, schedule), tmp_path / "plan.qelbin")
    with pytest.raises(TypeError, match="point_tile_size"):
        c._lower_recurrence_direct_v2(builder, templates, catalog, pack, schedule, str(tmp_path / "p"),
                                      **{k: v for k, v in OPTIONS.items() if k != "point_tile_size"})
    assert list(tmp_path.iterdir()) == []


REPORT_KEYS = [
    "schema_version", "requested_mode", "state", "scope", "probe", "certificate_replay", "numerical_candidate_count",
    "uncertified_candidate_count", "rejected_hypothesis_count", "exact_certified_relation_count",
    "applied_relation_count", "interaction_evaluation_count_before", "interaction_evaluation_count_after",
    "interaction_evaluation_savings", "current_count_before", "current_count_after", "contribution_count_before",
    "contribution_count_after", "scale_copy_row_count", "certificates", "certificate_count", "certificates_truncated",
    "rejected_candidates", "rejected_candidate_diagnostics", "follow_up_boundary"]


def _canonical_sha256(value):
    return hashlib.sha256(json.dumps(value, sort_keys=True, separators=(",", ":")).encode()).hexdigest()


@pytest.mark.parametrize("mode", ["diagnostic", "certified-reuse"])
def test_relation_discovery_report(tmp_path, mode):
    result = lower(inputs(processes.gluons(4), "qcd"), tmp_path / "plan.qelbin", relation_discovery_mode=mode)
    summary = result["inspection_summary"]
    assert list(summary).index("relation_discovery") == list(summary).index("direct_arena") + 1
    report = summary["relation_discovery"]
    assert list(report) == REPORT_KEYS
    assert report["requested_mode"] == mode and report["state"] == "diagnostic-only"
    assert report["scope"] == {"execution_mode": "recurrence", "color_accuracy": "lc",
                               "representation": "recurrence-direct-plan-v2", "lc_flow_layout": "topology-replay"}
    probe = report["probe"]
    # Every probe counts once: the fixed lowering options, no outside evidence.
    assert (probe["precision_digits"], probe["probe_count"], probe["verification_probe_count"], probe["seed"]) == (
        96, 4, 4, 1348032079)
    assert probe["candidate_only"] is True and probe["deterministic"] is True
    assert all(probe[k] is None for k in ("runtime_parameter_schema_sha256", "candidate_observation_batch_sha256",
                                          "verification_observation_batch_sha256", "decision_sha256"))
    # No rejection was chained: the root is the digest of the policy's object.
    root = hashlib.sha256(b'{"abi":"corvesta-recurrence-rejected-decision-chain-v1","precision_digits":96,'
                          b'"probe_count":4,"seed":1348032079}').hexdigest()
    assert probe["rejection_decision_sha256"] == root
    # Currents of different sectors have different selector domains, so no
    # pair of them is ever compared and nothing is certified or folded.
    assert report["exact_certified_relation_count"] == report["applied_relation_count"] == 0
    assert report["certificate_replay"] == {
        "algorithm": "recurrence-exact-rational-row-vector-replay-v1", "status": "no-certified-relations",
        "certificate_set_sha256": hashlib.sha256(b"pyvorantel-recurrence-relation-certificate-set-v1"
                                                 + struct.pack("<Q", 0)).hexdigest()}
    contributions = summary["schedule"]["contribution_count"]
    assert report["interaction_evaluation_count_before"] == report["contribution_count_after"] == contributions
    assert report["interaction_evaluation_savings"] == 0
    assert report["current_count_before"] == report["current_count_after"] == summary["schedule"]["current_count"]
    diagnostics = report["rejected_candidate_diagnostics"]
    assert diagnostics["truncation_policy"] == "first-16-in-canonical-discovery-order-v1"
    assert diagnostics["retained_sha256"] == _canonical_sha256(
        {"abi": "pyvorantel-rejected-relation-diagnostics-v1", "rows": report["rejected_candidates"]})
    census = {"abi": "pyvorantel-relation-discovery-full-census-v1",
              "tested_hypothesis_count": probe["tested_hypothesis_count"],
              "numerical_candidate_count": report["numerical_candidate_count"],
              "verification_rejected_count": probe["verification_rejected_count"],
              "uncertified_candidate_count": report["uncertified_candidate_count"],
              "rejected_hypothesis_count": report["rejected_hypothesis_count"],
              "applied_relation_count": report["applied_relation_count"],
              "certified_relation_count": report["exact_certified_relation_count"],
              "runtime_parameter_schema_sha256": None, "candidate_observation_batch_sha256": None,
              "verification_observation_batch_sha256": None, "decision_sha256": None,
              "rejection_decision_sha256": root}
    assert diagnostics["full_census_sha256"] == _canonical_sha256(census)
    assert diagnostics["full_rejection_sha256"] == root
