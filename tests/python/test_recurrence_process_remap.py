"""Binding a shared topology-replay root schedule to a process: the engine's
bound plan against the same tables permuted here, by the remap's definition,
with the independent plan decoder and runtime-layout digester of
tests/support/recurrence/direct_plan.py."""

from __future__ import annotations

import copy
import hashlib
import json
import os
import subprocess
import sys
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parents[2]))

from tests.support.recurrence import direct_plan as dp  # noqa: E402

BUILD = os.environ.get("CORVESTA_BUILD_DIR")
PLAN_PROBE = Path(BUILD, "tests", "core", "recurrence", "direct_plan", "direct_plan_probe") if BUILD else None
LOAD_PROBE = Path(BUILD, "tests", "core", "engine", "recurrence_load", "recurrence_load_probe") if BUILD else None

pytestmark = pytest.mark.skipif(
    PLAN_PROBE is None or not PLAN_PROBE.exists() or not LOAD_PROBE.exists(), reason="recurrence probes not built")


def run(probe, *args):
    out = subprocess.run([str(probe), *map(str, args)], check=True, capture_output=True, text=True).stdout
    return json.loads(out)


def identity_remap():
    return {
        "bijection_digest": hashlib.sha256(b"bijection").hexdigest(),
        "source_slots": [0, 1], "source_momentum_signs": [1, 1], "source_helicity_signs": [1, 1],
        "source_state_offsets": [0, 2, 4], "source_state_indices": [0, 1, 0, 1],
        "public_flow_ids": [0], "physical_sector_ids": [0],
        "state_templates": {"count": 2, "changes": []}, "source_templates": {"count": 1, "changes": []},
        "direct_executors": {"count": 4, "changes": []}, "parameter_slots": {"count": 3, "changes": []},
    }


def sparse(bijection, index):
    return dict(bijection["changes"]).get(index, index) if bijection["changes"] else index


def permuted(plan, r):
    """The process's tables, from the remap's definition."""
    out = copy.deepcopy(plan)
    t = out["tables"]
    slots = r["source_slots"]
    for c in t["currents"]:
        c["state_template"] = sparse(r["state_templates"], c["state_template"])
    for s in t["sources"]:
        s["slot"] = slots[s["slot"]]
        s["template"] = sparse(r["source_templates"], s["template"])
    for g in t["row_groups"]:
        g["executor"] = sparse(r["direct_executors"], g["executor"])
    for target in t["replay_targets"]:
        target["public_flow"] = r["public_flow_ids"][target["public_flow"]]
        for k in range(target["permutation_start"], target["permutation_start"] + target["permutation_count"]):
            old = t["source_permutations"][k]["entry"]
            t["source_permutations"][k]["entry"] = slots[old]
            t["replay_momentum_signs"][k]["entry"] *= r["source_momentum_signs"][old]
    offsets, indices = r["source_state_offsets"], r["source_state_indices"]
    for h in t["resolved_helicities"]:
        start = h["public_value_start"]
        old = [e["entry"] for e in t["public_helicities"][start:start + len(slots)]]
        for i, value in enumerate(old):
            t["public_helicities"][start + slots[i]]["entry"] = value * r["source_helicity_signs"][i]
        start = h["source_state_start"]
        old = [(a["source_slot"], a["index"]) for a in t["source_state_assignments"][start:start + len(slots)]]
        for s, k in old:
            t["source_state_assignments"][start + slots[s]] = {"source_slot": slots[s], "index": indices[offsets[s] + k]}
    out["header"]["runtime_layout_digest"] = dp.runtime_layout_digest(out)
    return out


@pytest.fixture(scope="module")
def root(tmp_path_factory):
    path = tmp_path_factory.mktemp("remap") / "root.bin"
    assert run(PLAN_PROBE, "write", "topology-replay", path)["ok"]
    return path


def bind(tmp_path, root, remap):
    remap_path, out = tmp_path / "remap.json", tmp_path / "bound.bin"
    remap_path.write_text(json.dumps(remap))
    report = run(LOAD_PROBE, "remap", root, remap_path, out)
    return report, (out.read_bytes() if report["ok"] else None)


SWAPS = {
    "slots": {"source_slots": [1, 0]},
    "slots, signs and states": {"source_slots": [1, 0], "source_momentum_signs": [1, -1],
                                "source_helicity_signs": [-1, 1], "source_state_indices": [1, 0, 0, 1]},
    "slots and state templates": {"source_slots": [1, 0],
                                  "state_templates": {"count": 2, "changes": [[0, 1], [1, 0]]}},
}


@pytest.mark.parametrize("change", SWAPS.values(), ids=SWAPS.keys())
def test_slot_swap_equals_the_permuted_tables(tmp_path, root, change):
    remap = {**identity_remap(), **change}
    report, bound = bind(tmp_path, root, remap)
    assert report["ok"], report
    expected = permuted(dp.decode(root.read_bytes()), remap)
    got = dp.decode(bound)
    assert got["tables"] == expected["tables"]
    assert got["header"] == expected["header"]
    assert report["runtime_layout_digest"] == expected["header"]["runtime_layout_digest"].hex()


def test_identity_returns_the_root_schedule_byte_for_byte(tmp_path, root):
    report, bound = bind(tmp_path, root, identity_remap())
    assert report["ok"], report
    assert bound == root.read_bytes()

