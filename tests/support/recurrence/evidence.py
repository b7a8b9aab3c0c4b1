"""An independent producer of numerical relation evidence.

Written from the evidence format, not from the native reader: it takes the
baseline plan a lowering published (relation discovery off, read back by the
independent decoder), draws the probe points, evaluates every current there,
runs the relation search with exact rational arithmetic (`fractions`) and
writes the canonical evidence document, plain or in its zlib container.

Probe points are physical points drawn with mpmath at 96 significant digits
(momentum conservation and the mass shells hold to that precision), their
binary64 kinematics are the correctly rounded components, and the currents
are evaluated at those binary64 kinematics by the NumPy plan interpreter;
every binary64 value is written as its exact decimal expansion.

    document = produce(plan, catalog, process_id, pdg_codes, options)
    evidence = document.plain()          # bytes for relation_discovery_evidence_json
    wrapped = document.compressed()      # the same in its QELNCEZ1 container
"""

from __future__ import annotations

import hashlib
import json
import struct
import zlib
from dataclasses import dataclass, field
from decimal import Decimal
from fractions import Fraction
from typing import Dict, List, Optional, Sequence, Tuple

from tests.support.canonical_json import canonical_dumps

import mpmath
import numpy as np

from . import plan_interpreter as pi

U32_MAX = 0xFFFFFFFF
CANDIDATE_DOMAIN = "candidate-current-probes-v1"
VERIFICATION_DOMAIN = "independent-verification-current-probes-v1"
CANDIDATE_PARAMETERS = "candidate-current-parameter-probes-v1"
VERIFICATION_PARAMETERS = "independent-verification-current-parameter-probes-v1"
ALGORITHM = "authenticated-independent-recursive-decimal-raw-probes-v2"
CAPTURE_ABI = "pyvorantel-recurrence-current-observation-capture-v2"
BATCH_PLACEHOLDER = "__pyvorantel_authenticated_raw_array_placeholder__"
CURRENT_PLACEHOLDER = "__pyvorantel_authenticated_current_values_placeholder__"
REPRESENTATIVE_PLACEHOLDER = "__pyvorantel_authenticated_representative_values_placeholder__"
STRATEGIES = {0: "topology-replay", 1: "all-flow-union", 2: "contracted-color-union"}
POLICIES = {"topology-replay": "seeded-replay-target-per-physical-point-v1",
            "all-flow-union": "seeded-helicity-per-selector-domain-and-physical-point-v1",
            "contracted-color-union": "fixed-contracted-source-schedule-v1"}
DIGITS = 96


# ---- canonical texts ----------------------------------------------------------------


def canonical(value) -> str:
    return canonical_dumps(value)


def sha(value) -> str:
    return hashlib.sha256(canonical(value).encode()).hexdigest()


def spliced_sha(value, splices: Dict[str, bytes]) -> str:
    """SHA-256 of the canonical text with each one-element placeholder array
    replaced by raw bytes."""
    text = canonical(value).encode()
    for placeholder, raw in splices.items():
        needle = canonical([placeholder]).encode()
        assert text.count(needle) == 1
        text = text.replace(needle, raw)
    return hashlib.sha256(text).hexdigest()


def decimal_text(value) -> str:
    """The canonical decimal of a Fraction with a finite expansion or of a
    Decimal: no exponent, no trailing zeros, no negative zero."""
    if isinstance(value, Fraction):
        d = Decimal(value.numerator) / Decimal(value.denominator) if value.denominator != 1 else Decimal(value.numerator)
        assert Fraction(d) == value, "the fraction has no finite decimal expansion at this context precision"
    else:
        d = value
    text = format(d, "f")
    if "." in text:
        text = text.rstrip("0").rstrip(".")
    if text in ("-0", ""):
        text = "0"
    return text


def binary64_decimal(x: float) -> str:
    return decimal_text(Decimal(float(x)))


def binary64_hex(x: float) -> str:
    return float(x).hex()


def rational_text(value: Fraction) -> str:
    return str(value.numerator) if value.denominator == 1 else f"{value.numerator}/{value.denominator}"


def point_seed(seed: int, domain: str, index: int) -> int:
    return int.from_bytes(hashlib.sha256(f"{seed}:{domain}:{index}".encode()).digest()[:8], "big")


# ---- the baseline plan's source semantics ------------------------------------------


def source_semantics(plan, process_id: str) -> dict:
    tables, header = plan["tables"], plan["header"]
    owner = {}
    for group in tables["row_groups"]:
        if group["role"] == 2:
            for r in range(group["row_start"], group["row_start"] + group["row_count"]):
                assert r not in owner
                owner[r] = group["executor"]
    currents = []
    for c in tables["currents"]:
        executor, form, factor = U32_MAX, U32_MAX, ["1", "1", "0", "1"]
        if c["finalization_row"] != U32_MAX:
            row = tables["finalizations"][c["finalization_row"]]
            executor, form = owner[c["finalization_row"]], row["momentum_form"]
            factor = [str(v) for v in tables["exact_factors"][row["exact_factor"]]["value"]]
        contract = [c["node_kind"], c["stage"], c["state_template"], c["component_count"], c["momentum_form"],
                    c["selector_domain"], executor, form, factor]
        currents.append({"current_id": c["semantic_id"], "is_source": c["node_kind"] == 0, "contract": contract})
    strategy = STRATEGIES[header["strategy"]]
    if strategy == "topology-replay":
        schedule = {"policy": POLICIES[strategy], "replay_targets": [
            {"target_index": i, "public_flow_id": t["public_flow"], "representative_id": t["representative"],
             "selector_domain_id": t["selector_domain"]} for i, t in enumerate(tables["replay_targets"])]}
    elif strategy == "all-flow-union":
        schedule = {"policy": POLICIES[strategy], "resolved_helicities": [
            {"helicity_index": i, "helicity_id": h["id"], "selector_domain_id": h["selector_domain"]}
            for i, h in enumerate(tables["resolved_helicities"])]}
    else:
        schedule = {"policy": POLICIES[strategy], "fixed_source_schedule": True}
    return {"abi": "pyvorantel-recurrence-numerical-current-source-v3", "process_id": process_id,
            "strategy": strategy, "schedule_semantic_digest": bytes(header["semantic_digest"]).hex(),
            "baseline_runtime_layout_digest": bytes(header["runtime_layout_digest"]).hex(),
            "selector_schedule": schedule, "currents": currents}


def selector_context(semantics: dict, seed: int, domain: str, index: int) -> Tuple[dict, Optional[dict]]:
    """The seeded context of a point and, for topology replay, its target."""
    s = point_seed(seed, domain, index)
    schedule = semantics["selector_schedule"]
    if semantics["strategy"] == "topology-replay":
        targets = schedule["replay_targets"]
        target = targets[s % len(targets)]
        return {"strategy": "topology-replay", **target}, target
    if semantics["strategy"] == "contracted-color-union":
        return {"strategy": "contracted-color-union", "fixed_source_schedule": True}, None
    by_domain: Dict[int, list] = {}
    for h in schedule["resolved_helicities"]:
        by_domain.setdefault(h["selector_domain_id"], []).append(h)
    chosen = [by_domain[d][s % len(by_domain[d])] for d in sorted(by_domain)]
    return {"strategy": "all-flow-union", "selector_domain_helicities": [
        {"selector_domain_id": h["selector_domain_id"], "helicity_index": h["helicity_index"],
         "helicity_id": h["helicity_id"]} for h in chosen]}, None


# ---- physical points at 96 digits ----------------------------------------------------


def physical_point(seed: int, final_count: int, energy: float) -> List[List[mpmath.mpf]]:
    """Two beams along z and a flat massless final state: the last final
    three-momentum balances the others, every energy is its three-momentum's
    length and the beams share the final energy; exact to the working
    precision."""
    rng = np.random.default_rng(seed)
    with mpmath.workdps(DIGITS + 20):
        space = []
        for _ in range(final_count - 1):
            c = mpmath.mpf(2 * rng.random() - 1)
            phi = 2 * mpmath.pi * mpmath.mpf(rng.random())
            e = mpmath.mpf(energy) * mpmath.mpf(0.2 + 0.3 * rng.random())
            sine = mpmath.sqrt(1 - c * c)
            space.append([e * sine * mpmath.cos(phi), e * sine * mpmath.sin(phi), e * c])
        space.append([-sum(q[k] for q in space) for k in range(3)])
        final = [[mpmath.sqrt(sum(v * v for v in q))] + q for q in space]
        half = sum(p[0] for p in final) / 2
        return [[half, mpmath.mpf(0), mpmath.mpf(0), half], [half, mpmath.mpf(0), mpmath.mpf(0), -half]] + final


def mp_decimal(x) -> str:
    with mpmath.workdps(DIGITS + 20):
        text = mpmath.nstr(x, DIGITS, strip_zeros=True, min_fixed=-mpmath.inf, max_fixed=mpmath.inf)
    return decimal_text(Decimal(text))


# ---- exact relation search --------------------------------------------------------


@dataclass
class Capture:
    name: str
    domain: str
    parameter_label: str
    count: int
    record: dict = field(default_factory=dict)
    raw: bytes = b""
    rows: List[bytes] = field(default_factory=list)  # values array text per current
    values: List[List[Tuple[Fraction, Fraction]]] = field(default_factory=list)
    point_sha256s: List[str] = field(default_factory=list)
    kinematic_sha256s: List[str] = field(default_factory=list)
    parameter_context_sha256s: List[str] = field(default_factory=list)


def _residuals(kind, current, representative, relative, absolute):
    best_abs = best_rel = best_ratio = Fraction(0)
    for k, (cr, ci) in enumerate(current):
        m = max(abs(cr), abs(ci))
        if kind == "zero":
            rho, scale = m, m
        else:
            rr, ri = representative[k]
            tr, ti = (rr, ri) if kind == "equal" else (-rr, -ri)
            rho = max(abs(cr - tr), abs(ci - ti))
            scale = max(m, abs(rr), abs(ri))
        rel = ratio = Fraction(0)
        if rho != 0:
            tau = absolute + relative * scale
            assert tau > 0
            rel = rho / max(absolute, scale)
            ratio = rho / tau
        best_abs, best_rel, best_ratio = max(best_abs, rho), max(best_rel, rel), max(best_ratio, ratio)
    return rational_text(best_abs), rational_text(best_rel), rational_text(best_ratio), best_ratio


def _chain(tail: str, row: dict) -> str:
    return hashlib.sha256(bytes.fromhex(tail) + canonical(row).encode()).hexdigest()


@dataclass
class EvidenceDocument:
    text: bytes

    def plain(self) -> bytes:
        return self.text

    def compressed(self) -> bytes:
        return (b"QELNCEZ1" + struct.pack(">Q", len(self.text)) + hashlib.sha256(self.text).digest() +
                zlib.compress(self.text, 9))


def _point_values(plan, catalog, externals, parameters, orientation_of) -> List[List[np.ndarray]]:
    """Per point the current values of the plan (one (components, 1) array
    per current) at each point's slot momenta. The points of a capture run
    as one batch: the interpreter's cost lies in its per-row work, not in
    the points, and every point is computed on its own lane by the same
    elementwise operations, so each point's values are those a run of that
    point alone gives, bit for bit."""
    if len({e.shape[0] for e in externals}) != 1:
        return [pi.current_values(plan, catalog, e, parameters, orientation_of=orientation_of) for e in externals]
    batch = pi.current_values(plan, catalog, np.concatenate(externals, axis=1), parameters,
                              orientation_of=orientation_of)
    return [[v[:, i:i + 1].copy() for v in batch] for i in range(len(externals))]


def produce(plan, catalog, process_id: str, pdg_codes: Sequence[int], *, mode: str, seed: int,
            precision_digits: int, probe_count: int, verification_probe_count: int, relative_tolerance: float,
            absolute_tolerance: float, parameters: Sequence[float], energy: float = 500.0,
            orientation_of=lambda template: 0, point_edit=None, values_edit=None) -> EvidenceDocument:
    """Evidence for a process without runtime parameter slots (the gluon
    processes): every parameter context is empty, `parameters` are the model
    values the currents are evaluated with.  `point_edit(capture, index,
    decimals)` may alter a point's decimal momenta before anything is
    digested (to make evidence whose points are not physical);
    `values_edit(capture, index, values)` may replace the current values of a
    point (one array per current) before they are written, so that a forged
    document is still consistent with itself."""
    semantics = source_semantics(plan, process_id)
    semantics_sha = sha(semantics)
    schema = {"abi": "pyvorantel-recurrence-runtime-parameter-schema-v2", "parameters": []}
    schema_sha = sha(schema)
    tables = plan["tables"]
    currents = semantics["currents"]
    legs = len(pdg_codes)
    captures = [Capture("candidate", CANDIDATE_DOMAIN, CANDIDATE_PARAMETERS, probe_count),
                Capture("verification", VERIFICATION_DOMAIN, VERIFICATION_PARAMETERS, verification_probe_count)]
    for capture in captures:
        points, kinematics, contexts, context_sha256s, parameter_contexts = [], [], [], [], []
        per_point: List[List[np.ndarray]] = []
        externals: List[np.ndarray] = []  # per point (slots, 1 point, 4)
        for i in range(capture.count):
            s = point_seed(seed, capture.domain, i)
            momenta = physical_point(s, legs - 2, energy)
            decimals = [[mp_decimal(v) for v in p] for p in momenta]
            if point_edit is not None:
                decimals = point_edit(capture.name, i, decimals)
            binary = [[float(t) for t in p] for p in decimals]
            record = {"schema_version": 1, "kind": "pyvorantel-corvesta-validation-momenta",
                      "process_id": process_id, "process": process_id, "seed": s, "available": True,
                      "error": None, "points": [[{"pdg": pdg_codes[k], "momentum": decimals[k]} for k in range(legs)]]}
            points.append(record)
            kinematics.append([[binary64_hex(v) for v in p] for p in binary])
            context, target = selector_context(semantics, seed, capture.domain, i)
            contexts.append(context)
            context_sha256s.append(sha(context))
            parameter_contexts.append([])
            physical = np.array([binary])  # (1 point, legs, 4)
            if target is not None:
                t = tables["replay_targets"][target["target_index"]]
                start, count = t["permutation_start"], t["permutation_count"]
                permutation = [e["entry"] for e in tables["source_permutations"][start:start + count]]
                signs = [e["entry"] for e in tables["replay_momentum_signs"][start:start + count]]
                external = np.stack([signs[k] * physical[:, permutation[k], :] for k in range(count)])
            else:
                external = np.stack([physical[:, k, :] for k in range(legs)])
            externals.append(external)
        for i, values in enumerate(_point_values(plan, catalog, externals, parameters, orientation_of)):
            if values_edit is not None:
                values = values_edit(capture.name, i, values)
            per_point.append(values)
        capture.point_sha256s = [sha(p) for p in points]
        capture.kinematic_sha256s = [sha(k) for k in kinematics]
        capture.parameter_context_sha256s = [
            sha({"abi": "pyvorantel-recurrence-parameter-context-v1", "domain": capture.domain, "point_index": i,
                 "point_sha256": capture.point_sha256s[i], "runtime_parameter_schema_sha256": schema_sha,
                 "values": parameter_contexts[i]}) for i in range(capture.count)]
        rows, texts = [], []
        for j, c in enumerate(currents):
            dimension = c["contract"][3]
            components, exact = [], []
            for i in range(capture.count):
                for k in range(dimension):
                    v = complex(per_point[i][j][k, 0])
                    components.append(f'["{binary64_decimal(v.real)}","{binary64_decimal(v.imag)}"]')
                    exact.append((Fraction(v.real), Fraction(v.imag)))
            values = "[" + ",".join(components) + "]"
            capture.rows.append(values.encode())
            capture.values.append(exact)
            rows.append(f'{{"current_id":{c["current_id"]},"dimension":{dimension},"values":{values}}}')
            texts.append(values)
        capture.raw = ("[" + ",".join(rows) + "]").encode()
        batch = spliced_sha({"abi": "pyvorantel-recurrence-current-observation-batch-v2",
                             "source_semantics_sha256": semantics_sha, "runtime_parameter_schema_sha256": schema_sha,
                             "point_sha256s": capture.point_sha256s, "selector_context_sha256s": context_sha256s,
                             "parameter_context_sha256s": capture.parameter_context_sha256s,
                             "currents": [BATCH_PLACEHOLDER]}, {BATCH_PLACEHOLDER: capture.raw})
        dimensions = [{"current_id": c["current_id"], "dimension": c["contract"][3]} for c in currents]
        policy = POLICIES[semantics["strategy"]]
        contract = {"abi": CAPTURE_ABI, "precision_digits": precision_digits, "source_semantics_sha256": semantics_sha,
                    "runtime_parameter_schema_sha256": schema_sha, "point_sha256s": capture.point_sha256s,
                    "kinematic_sha256s": capture.kinematic_sha256s,
                    "parameter_context_sha256s": capture.parameter_context_sha256s,
                    "selector_context_sha256s": context_sha256s, "current_dimensions": dimensions,
                    "observation_batch_sha256": batch, "context_policy": policy}
        capture.record = {
            "abi": CAPTURE_ABI, "precision_digits": precision_digits, "point_count": capture.count,
            "point_sha256s": capture.point_sha256s, "kinematic_sha256s": capture.kinematic_sha256s,
            "parameter_contexts": parameter_contexts, "parameter_context_sha256s": capture.parameter_context_sha256s,
            "context_sha256s": context_sha256s, "points": points, "current_count": len(currents),
            "runtime_parameter_schema_sha256": schema_sha, "source_semantics_sha256": semantics_sha,
            "observation_batch_sha256": batch, "capture_contract_sha256": sha(contract), "context_policy": policy,
            "complete_current_components": True, "point_major": True,
            "current_dimensions_sha256": sha({str(j): c["contract"][3] for j, c in enumerate(currents)}),
            "evaluator": "recurrence-direct-plan-decimal-symbolica-exact", "kinematic_binary64": kinematics,
            "selector_contexts": contexts, "current_dimensions": dimensions,
            "observations": "__OBSERVATIONS_" + capture.name + "__"}
    candidate, verification = captures

    # The search, replayed by the reader.
    relative, absolute = Fraction(relative_tolerance), Fraction(absolute_tolerance)
    relative_text, absolute_text = binary64_hex(relative_tolerance), binary64_hex(absolute_tolerance)
    groups: Dict[str, List[int]] = {}
    for c in currents:
        groups.setdefault(canonical(c["contract"]), []).append(c["current_id"])
    index = {}
    for key in sorted(groups):
        members = groups[key]
        width = len(candidate.values[members[0]])
        columns = [[] for _ in range(2 * width)]
        for m in members:
            for k in range(width):
                re, im = _component_texts(candidate.rows[m], k)
                columns[2 * k].append(re)
                columns[2 * k + 1].append(im)
        best, score = 0, None
        for col, texts in enumerate(columns):
            this = (len(set(texts)), sum(t != "0" for t in texts))
            if score is None or this > score:
                best, score = col, this
        part = best % 2
        selected = {m: candidate.values[m][best // 2] for m in members}
        index[key] = (part, sorted(((selected[m][part], m) for m in members)), selected)
    excluded = set()
    if semantics["strategy"] == "all-flow-union":
        counts: Dict[int, int] = {}
        for h in semantics["selector_schedule"]["resolved_helicities"]:
            counts[h["selector_domain_id"]] = counts.get(h["selector_domain_id"], 0) + 1
        excluded = {d for d, n in counts.items() if n >= 2}

    def root(abi):
        return sha({"abi": abi, "source_semantics_sha256": semantics_sha,
                    "candidate_capture_sha256": candidate.record["capture_contract_sha256"],
                    "verification_capture_sha256": verification.record["capture_contract_sha256"]})

    decision = root("pyvorantel-recurrence-numerical-decision-chain-v1")
    rejection = root("pyvorantel-recurrence-rejected-numerical-decision-chain-v1")
    counts = dict(tested=0, theoretical=0, screened=0, zero=0, candidates=0, verification_rejected=0)
    certificates, mappings = [], []
    classes: Dict[str, List[int]] = {}
    for c in currents:
        key = canonical(c["contract"])
        members = classes.setdefault(key, [])
        cid = c["current_id"]
        if c["is_source"]:
            members.append(cid)
            continue
        if c["contract"][5] in excluded:
            continue
        part, ordered, selected = index[key]
        value = selected[cid]
        windows = {}
        for kind in ("equal", "opposite"):
            t = value[part] if kind == "equal" else -value[part]
            w = (absolute + relative * max(abs(value[0]), abs(value[1]))) / (1 - relative)
            windows[kind] = {m for v, m in ordered if t - w <= v <= t + w and m < cid}
        counts["theoretical"] += 2 * len(members)
        counts["screened"] += len(windows["equal"]) + len(windows["opposite"])
        counts["zero"] += 1
        hypotheses = [("zero", None)]
        for m in sorted(windows["equal"] | windows["opposite"]):
            if m in windows["equal"]:
                hypotheses.append(("equal", m))
            if m in windows["opposite"]:
                hypotheses.append(("opposite", m))
        for kind, rep in hypotheses:
            counts["tested"] += 1
            measured = []
            for capture in (candidate, verification):
                measured.append(_residuals(kind, capture.values[cid], None if rep is None else capture.values[rep],
                                           relative, absolute))
                if measured[-1][3] > 1:
                    break
            cand = measured[0]
            ver = measured[1] if len(measured) > 1 else None

            def decision_row(selected_flag):
                return {"current_id": cid, "representative_id": rep, "relation_kind": kind,
                        "candidate_maximum_absolute_residual": cand[0],
                        "candidate_maximum_relative_residual": cand[1],
                        "candidate_maximum_tolerance_ratio": cand[2], "candidate_accepted": cand[3] <= 1,
                        "verification_maximum_absolute_residual": ver[0] if ver else None,
                        "verification_maximum_relative_residual": ver[1] if ver else None,
                        "verification_maximum_tolerance_ratio": ver[2] if ver else None,
                        "verification_accepted": (ver[3] <= 1) if ver else None, "selected": selected_flag}

            def rejection_row(reason, r):
                return {"current_id": cid, "representative_id": rep, "relation_kind": kind, "reason": reason,
                        "maximum_absolute_residual": r[0], "maximum_relative_residual": r[1],
                        "maximum_tolerance_ratio": r[2]}

            if cand[3] > 1:
                decision = _chain(decision, decision_row(False))
                rejection = _chain(rejection, rejection_row("candidate-observations-not-equal", cand))
                continue
            counts["candidates"] += 1
            if ver[3] > 1:
                counts["verification_rejected"] += 1
                decision = _chain(decision, decision_row(False))
                rejection = _chain(rejection, rejection_row("independent-verification-rejected-candidate", ver))
                continue
            execution = (members[0] if members else cid) if kind == "zero" else rep
            certificate, mapping = _proof(semantics_sha, cid, c["contract"][3], rep, execution, kind, candidate,
                                          verification, cand, ver, precision_digits, seed, relative_text,
                                          absolute_text, schema_sha)
            certificates.append(certificate)
            mappings.append(mapping)
            decision = _chain(decision, decision_row(True))
            break
        members.append(cid)
    census = {"abi": "pyvorantel-recurrence-numerical-decision-chain-v1", "chain_tail_sha256": decision,
              "tested_hypothesis_count": counts["tested"], "theoretical_pair_hypothesis_count": counts["theoretical"],
              "screened_pair_hypothesis_count": counts["screened"], "zero_hypothesis_count": counts["zero"],
              "numerical_candidate_count": counts["candidates"],
              "verification_rejected_count": counts["verification_rejected"],
              "rejected_hypothesis_count": counts["tested"] - len(certificates),
              "certified_relation_count": len(certificates)}
    document = {
        "abi": "pyvorantel-recurrence-numerical-current-evidence-v3", "requested_mode": mode,
        "schedule_semantic_digest": semantics["schedule_semantic_digest"],
        "baseline_runtime_layout_digest": semantics["baseline_runtime_layout_digest"],
        "source_semantics": semantics, "source_semantics_sha256": semantics_sha,
        "runtime_parameter_schema": schema, "runtime_parameter_schema_sha256": schema_sha,
        "candidate_capture": candidate.record, "verification_capture": verification.record,
        "certificate_algorithm": ALGORITHM,
        "certificate_set_sha256": sha({"abi": "pyvorantel-authenticated-numerical-current-relation-set-v2",
                                       "certificates": certificates, "mappings": mappings}),
        "precision_digits": precision_digits, "probe_count": probe_count,
        "verification_probe_count": verification_probe_count, "relative_tolerance_binary64": relative_text,
        "absolute_tolerance_binary64": absolute_text, "seed": seed,
        "candidate_index": {"algorithm": "complete-contract-anchor-tolerance-window-v1",
                            "completeness": "complete-within-configured-tolerance", "contract_count": len(index),
                            "exhaustive_fallback_contract_count": 0,
                            "theoretical_pair_hypothesis_count": counts["theoretical"],
                            "screened_pair_hypothesis_count": counts["screened"],
                            "zero_hypothesis_count": counts["zero"], "nearest_rejected_scope":
                                "zero-and-tolerance-window-screened-hypotheses"},
        "numerical_candidate_count": counts["candidates"],
        "verification_rejected_count": counts["verification_rejected"],
        "rejected_hypothesis_count": counts["tested"] - len(certificates),
        "tested_hypothesis_count": counts["tested"], "decision_sha256": sha(census),
        "rejection_decision_sha256": rejection, "certificates": certificates, "mappings": mappings}
    text = canonical(document).encode()
    for capture in captures:
        text = text.replace(canonical("__OBSERVATIONS_" + capture.name + "__").encode(), capture.raw)
    return EvidenceDocument(text)


def _component_texts(values: bytes, k: int) -> Tuple[str, str]:
    parsed = json.loads(values)
    return parsed[k][0], parsed[k][1]


def _relation_observations(capture: Capture, cid: int, rep: Optional[int], kind: str) -> str:
    record = {"abi": "pyvorantel-recurrence-relation-observation-v2",
              "capture_contract_sha256": capture.record["capture_contract_sha256"], "current_id": cid,
              "representative_id": rep, "relation_kind": kind,
              "current_dimension": capture.record["current_dimensions"][cid]["dimension"],
              "current_values": [CURRENT_PLACEHOLDER],
              "representative_values": None if rep is None else [REPRESENTATIVE_PLACEHOLDER]}
    splices = {CURRENT_PLACEHOLDER: capture.rows[cid]}
    if rep is not None:
        splices[REPRESENTATIVE_PLACEHOLDER] = capture.rows[rep]
    return spliced_sha(record, splices)


def _proof(semantics_sha, cid, dimension, rep, execution, kind, candidate, verification, cand, ver,
           precision_digits, seed, relative_text, absolute_text, schema_sha):
    factor = {"zero": [0, 0], "equal": [1, 0], "opposite": [-1, 0]}[kind]
    observed = (_relation_observations(candidate, cid, rep, kind), _relation_observations(verification, cid, rep, kind))
    contract = {"algorithm": ALGORITHM, "source_semantics_sha256": semantics_sha, "current_id": cid,
                "representative_id": rep, "execution_representative_id": execution, "relation_kind": kind,
                "precision_digits": precision_digits, "seed": seed, "candidate_domain": CANDIDATE_DOMAIN,
                "verification_domain": VERIFICATION_DOMAIN, "relative_tolerance_binary64": relative_text,
                "absolute_tolerance_binary64": absolute_text, "candidate_probe_count": candidate.count,
                "verification_probe_count": verification.count, "current_dimension": dimension,
                "runtime_parameter_schema_sha256": schema_sha,
                "candidate_capture_sha256": candidate.record["capture_contract_sha256"],
                "verification_capture_sha256": verification.record["capture_contract_sha256"],
                "candidate_observations_sha256": observed[0], "verification_observations_sha256": observed[1]}
    proof = {**contract, "proof_kind": "authenticated-numerical", "factor_integer": factor,
             "candidate_maximum_absolute_residual": cand[0], "candidate_maximum_relative_residual": cand[1],
             "candidate_maximum_tolerance_ratio": cand[2], "verification_maximum_absolute_residual": ver[0],
             "verification_maximum_relative_residual": ver[1], "verification_maximum_tolerance_ratio": ver[2],
             "probe_contract_sha256": sha(contract)}
    proof_sha = sha(proof)
    certificate = {k: v for k, v in proof.items() if k not in ("candidate_domain", "verification_domain")}
    certificate["proof_sha256"] = proof_sha
    mapping = {"current_id": cid, "representative_id": rep, "execution_representative_id": execution,
               "relation_kind": kind, "factor_integer": factor, "current_dimension": dimension,
               "certificate_proof_sha256": proof_sha, "candidate_observations_sha256": observed[0],
               "verification_observations_sha256": observed[1]}
    return certificate, mapping
