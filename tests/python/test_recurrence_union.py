"""`Runtime(artifact)` on all-flow-union recurrence artifacts: one recursion
over every leading-colour flow, each source's helicity chosen at run time
by the union source dispatcher, each resolved helicity running the rows its
helicity dispatch lists (tests/support/recurrence/artifact.py,
layout="union").

References: the topology-replay artifact of the same process (an
independent recursion per flow, fixed sources) for g g -> g g and
g g -> g g g, per helicity and flow as well; e^4 (1 + cos^2 theta) for
e+ e- -> mu+ mu-; the dispatch's bytes against hashlib and its round trip
through the engine's reader and publisher."""

import hashlib
import json
import os
import struct
import subprocess
from pathlib import Path

import numpy as np
import pytest

from tests.python.test_recurrence_runtime import E, G, cos_theta, lepton_points, points
from tests.support.recurrence import artifact, processes
from tests.support.recurrence import berends_giele as bg

c = pytest.importorskip("pyvorantel._corvesta")

BUILD = os.environ.get("CORVESTA_BUILD_DIR")
PROBE = Path(BUILD, "tests", "core", "recurrence", "direct_helicity_dispatch", "helicity_dispatch_probe") if BUILD else None
GLUONS = {"gg_gg": 4, "gg_ggg": 5}


@pytest.fixture(scope="module")
def built(tmp_path_factory):
    out = {}
    for name, n in GLUONS.items():
        for layout in ("union", "replay"):
            lowered = artifact.lowered_artifact(tmp_path_factory.mktemp(f"{name}_{layout}"), processes.gluons(n), "qcd",
                                                parameters={0: G}, layout=layout)
            out[name, layout] = (lowered, lowered.builder.write())
    return out


@pytest.fixture(scope="module")
def runtimes(built):
    return {key: c.Runtime(str(root)) for key, (_, root) in built.items()}


@pytest.mark.parametrize("name", GLUONS)
def test_the_union_gives_the_replay_totals_and_resolved_values(runtimes, name):
    union, replay = runtimes[name, "union"], runtimes[name, "replay"]
    p = points(GLUONS[name], 40, 61)
    want = np.asarray(replay.evaluate(p))
    got = np.asarray(union.evaluate(p))
    assert np.max(np.abs(got / want - 1)) < 1e-13
    a, b = union.evaluate_resolved(p[:12]), replay.evaluate_resolved(p[:12])
    assert list(a.helicity_ids) == list(b.helicity_ids) and list(a.color_ids) == list(b.color_ids)
    va, vb = np.asarray(a.values), np.asarray(b.values)
    assert va.shape == vb.shape
    # Per point, helicity and flow; the MHV values dominate, the vanishing
    # ones stay at rounding of the largest.
    scale = np.max(vb, axis=(1, 2), keepdims=True)
    assert np.max(np.abs(va - vb) / scale) < 1e-13
    assert np.max(np.abs(va.sum(axis=(1, 2)) / got[:12] - 1)) < 1e-13


@pytest.mark.parametrize("name", GLUONS)
def test_selections_of_the_union_pick_their_part(runtimes, name):
    union, replay = runtimes[name, "union"], runtimes[name, "replay"]
    p = points(GLUONS[name], 8, 62)
    resolved = replay.evaluate_resolved(p)
    helicities = list(resolved.helicity_ids)
    flows = list(resolved.color_ids)
    v = np.asarray(resolved.values)
    h = int(np.argmax(v[0].sum(axis=1)))
    got = np.asarray(union.evaluate(p, helicities=[helicities[h]], color_flows=flows[:2]))
    assert np.max(np.abs(got / v[:, h, :2].sum(axis=1) - 1)) < 1e-13


def test_the_union_profile_counts_its_schedules_and_source_fills(runtimes):
    union, replay = runtimes["gg_ggg", "union"], runtimes["gg_ggg", "replay"]
    p = points(5, 70, 64)
    profile = union.profile(p, include_values=True)
    assert np.max(np.abs(np.asarray(profile["values"]) / np.asarray(union.evaluate(p)) - 1)) < 1e-13
    # One point: one union recursion per resolved helicity, each filling
    # one source selection per leg.
    one = union.profile(p[:1])
    assert one["recurrence_schedule_execution_count"] == 32
    assert one["recurrence_union_schedule_execution_count"] == 32
    assert one["recurrence_union_source_row_count"] == one["recurrence_source_row_count"] == 5 * 32
    assert one["recurrence_union_source_fill_time_s"] > 0
    # 70 points are two tiles of each recursion.
    assert profile["recurrence_union_schedule_execution_count"] == profile["recurrence_schedule_execution_count"] == 64
    assert profile["recurrence_union_source_row_count"] == 5 * 64
    h = list(union.evaluate_resolved(p[:1]).helicity_ids)[7]
    selected = union.profile(p[:1], helicities=[h])
    assert selected["recurrence_union_schedule_execution_count"] == 1
    assert selected["recurrence_union_source_row_count"] == 5
    plain = replay.profile(p[:1])
    assert plain["recurrence_union_schedule_execution_count"] == plain["recurrence_union_source_row_count"] == 0
    assert plain["recurrence_union_source_fill_time_s"] == 0


def test_the_union_plan_carries_its_dispatch(built, tmp_path):
    lowered, root = built["gg_ggg", "union"]
    reference = lowered.manifest["plan"]["helicity_dispatch"]
    data = (root / reference["path"]).read_bytes()
    assert reference["abi"] == "pyvorantel-recurrence-helicity-dispatch-v1"
    assert reference["size_bytes"] == len(data) and reference["sha256"] == hashlib.sha256(data).hexdigest()
    assert reference["base_runtime_layout_digest"] == lowered.plan["header"]["runtime_layout_digest"].hex()
    assert reference["resolved_helicity_count"] == 32 == len(lowered.plan["tables"]["resolved_helicities"])
    # Read with struct from the format: the split groups tile each role's rows
    # of the plan in order, and each helicity lists, ascending, exactly the
    # groups whose mask holds it.
    tables = lowered.plan["tables"]
    assert data[:8] == b"QELRHDS1" and data[16:48] == lowered.plan["header"]["runtime_layout_digest"]
    rows = struct.unpack_from("<4Q", data, 48)
    assert rows == tuple(len(tables[t]) for t in ("sources", "contributions", "finalizations", "closures"))
    s, g, d = struct.unpack_from("<3I", data, 92)
    w, i = struct.unpack_from("<2Q", data, 104)
    assert len(data) == 120 + 16 * s + 8 * w + 24 * g + 24 * d + 4 * i and d == 32
    domains = [struct.unpack_from("<QI", data, 120 + 16 * k) for k in range(s)]
    at = 120 + 16 * s
    words = struct.unpack_from(f"<{w}Q", data, at)
    at += 8 * w
    groups = [struct.unpack_from("<HHIQII", data, at + 24 * k) for k in range(g)]
    at += 24 * g
    dispatches = [struct.unpack_from("<IIQI", data, at + 24 * k) for k in range(d)]
    ids = struct.unpack_from(f"<{i}I", data, at + 24 * d)
    for role in (1, 2, 3):
        ranges = [(start, count) for _, r, _, start, count, _ in groups if r == role]
        assert [start for start, _ in ranges] == list(np.cumsum([0] + [c for _, c in ranges[:-1]]))
        assert sum(c for _, c in ranges) == rows[role]
    masks = [sum(words[start + k] << (64 * k) for k in range(count)) for start, count in domains]
    for h, (helicity, _, start, count) in enumerate(dispatches):
        assert helicity == h
        assert list(ids[start:start + count]) == [k for k in range(g) if masks[groups[k][5]] >> h & 1]
    if PROBE is None or not PROBE.exists():
        pytest.skip("helicity_dispatch_probe not built")
    # Decoded and published again, the payload is the same bytes.
    again = tmp_path / "again.bin"
    out = json.loads(subprocess.run([str(PROBE), "recode", str(root / reference["path"]), str(again)], check=True,
                                    capture_output=True, text=True).stdout)
    assert out == {"ok": True, "size_bytes": len(data), "sha256": reference["sha256"]}
    assert again.read_bytes() == data


def test_a_damaged_dispatch_is_refused_at_load(built, tmp_path):
    lowered, _ = built["gg_gg", "union"]
    reference = lowered.manifest["plan"]["helicity_dispatch"]
    root = lowered.builder.write()
    path = root / reference["path"]
    data = bytearray(path.read_bytes())
    data[-1] ^= 1
    path.write_bytes(bytes(data))
    with pytest.raises(c.ArtifactError):
        c.Runtime(str(root))


def test_ee_mumu_under_the_union_is_e4_one_plus_cos2(tmp_path):
    lowered = artifact.lowered_artifact(tmp_path, processes.ee_mumu_flavours(), "qed-flavours", parameters={1: E},
                                        prepared=True, layout="union")
    runtime = c.Runtime(str(lowered.builder.write()))
    p = lepton_points(400, 63)
    values = np.asarray(runtime.evaluate(p))
    assert np.max(np.abs(values / bg.ee_mumu_averaged(cos_theta(p), E) - 1)) < 1e-12
    v = np.asarray(runtime.evaluate_resolved(p[:40]).values)
    assert v.shape == (40, 16, 1)
    assert np.max(np.abs(v.sum(axis=(1, 2)) / values[:40] - 1)) < 1e-13
    # Four helicities survive, as under the replay.
    assert np.count_nonzero(np.max(v[:, :, 0], axis=0) > 1e-12 * np.max(v)) == 4


def union_lowering(tmp_path, edit=None, name="plan"):
    """The g g -> g g union lowering with its dispatch: the container and
    dispatch bytes, after `edit` changes the template tables."""
    from tests.support.recurrence import direct_templates as dt
    from tests.support.recurrence import lowering
    from tests.support.recurrence import template_input as ti
    from tests.support.recurrence.construction import all_flow_union
    rows = ti.runtime_helicity_contracts(ti.template_rows("qcd"))
    if edit is not None:
        edit(rows.tables)
    templates = rows.build()
    plan, dispatch = tmp_path / f"{name}.qelbin", tmp_path / f"{name}-dispatch.bin"
    c._lower_recurrence_direct_v2(all_flow_union(processes.gluons(4)).build(), templates,
                                  dt.canonical(dt.model_catalog("qcd")), templates.prepared_kernel_pack_digest,
                                  lowering.SCHEDULE, str(plan), **lowering.OPTIONS,
                                  helicity_dispatch_destination=str(dispatch))
    return plan.read_bytes(), dispatch.read_bytes()


def test_the_union_lowering_is_deterministic(tmp_path):
    assert union_lowering(tmp_path, name="a") == union_lowering(tmp_path, name="b")


def test_variants_of_one_crossed_state_must_embed_alike(tmp_path):
    from tests.support.recurrence.template_input import Factor

    # The gluon contract's second variant embeds with factor -1: the crossed
    # state's two embeddings disagree.
    def edit(tables):
        variants = [v for v in tables["runtime_helicity_variants"] if v["contract_id"] == 2]
        tables["runtime_helicity_embeddings"][variants[1]["embedding_offset"]]["factor_id"] = Factor(-1)

    with pytest.raises(ValueError) as refused:
        union_lowering(tmp_path, edit)
    assert str(refused.value) == \
        "recurrence direct lowering: runtime-helicity contract gives crossed state 1 incompatible embeddings"
    assert list(tmp_path.iterdir()) == []


def test_a_union_plan_without_its_dispatch_is_refused(tmp_path):
    # Without the dispatch each helicity would run the rows of every
    # quantum flow of a vertex and count the vertex once per flow.
    lowered = artifact.lowered_artifact(tmp_path, processes.gluons(4), "qcd", parameters={0: G}, layout="union")
    del lowered.manifest["plan"]["helicity_dispatch"]
    lowered.builder.write_executions()
    root = lowered.builder.write()
    with pytest.raises(c.ArtifactError) as refused:
        c.Runtime(str(root))
    assert "all-flow-union recurrence plan has no helicity dispatch" in str(refused.value)
