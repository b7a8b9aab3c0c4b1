"""The resolved-helicity dispatch payload against the independent coding in
tests/support/recurrence/helicity_dispatch.py: the engine publishes exactly the
bytes Python encodes (SHA-256 by hashlib), reads Python-built dispatches of
many shapes back to the same per-helicity lists, and refuses crafted ones
with its messages."""

import hashlib
import json
import os
import random
import stat
import struct
from pathlib import Path

import pytest

from tests.support.probe_io import session
from tests.support.recurrence import helicity_dispatch as hd

BUILD = os.environ.get("CORVESTA_BUILD_DIR")
PROBE = Path(BUILD, "tests", "core", "recurrence", "direct_helicity_dispatch", "helicity_dispatch_probe") if BUILD else None

pytestmark = pytest.mark.skipif(PROBE is None or not PROBE.exists(), reason="helicity_dispatch_probe not built")

PREFIX = "recurrence helicity dispatch: "


def probe(*args):
    out = session(PROBE).run(args, timeout=120, check=True).stdout
    return json.loads(out)


def decode(tmp_path, payload):
    path = tmp_path / "dispatch.bin"
    path.write_bytes(payload)
    return probe("decode", path)


def test_published_bytes_are_the_independent_encoding(tmp_path):
    destination = tmp_path / "recurrence-helicity-dispatch-v1.bin"
    result = probe("publish", destination)
    assert result["ok"], result
    data = destination.read_bytes()
    assert data == hd.encode(hd.reference())
    assert result["size_bytes"] == len(data) == 120 + 16 * 3 + 8 * 3 + 24 * 4 + 24 * 3 + 4 * 8
    assert result["sha256"] == hashlib.sha256(data).hexdigest()
    assert stat.S_IMODE(destination.stat().st_mode) == 0o644
    assert sorted(p.name for p in tmp_path.iterdir()) == [destination.name]
    again = probe("publish", destination)
    assert again == {"ok": False, "kind": "InvalidArgument",
                     "message": f"recurrence helicity-dispatch destination already exists: {destination}"}
    assert destination.read_bytes() == data


def random_pieces(rng, resolved):
    pieces, rows = [], {hd.CONTRIBUTION: 0, hd.FINALIZATION: 0, hd.CLOSURE: 0}
    for stage in range(1, rng.randint(2, 4)):
        for role in (hd.CONTRIBUTION, hd.FINALIZATION, hd.CLOSURE):
            for _ in range(rng.randint(1 if role != hd.FINALIZATION else 0, 3)):
                count = rng.randint(1, 5)
                helicities = {h for h in range(resolved) if rng.random() < 0.3}
                executor = 0xFFFFFFFF if role == hd.CONTRIBUTION and rng.random() < 0.2 else rng.randrange(4)
                pieces.append((stage, role, executor, rows[role], count, helicities))
                rows[role] += count
    return pieces


@pytest.mark.parametrize("resolved", [1, 3, 63, 64, 65, 130])
def test_dispatches_of_many_shapes_decode_to_their_lists(tmp_path, resolved):
    rng = random.Random(resolved)
    for _ in range(5):
        d = hd.build(resolved, random_pieces(rng, resolved))
        result = decode(tmp_path, hd.encode(d))
        assert result == {"ok": True, "groups": d["lists"]}


def header_edit(field, value):
    names = ["magic", "version", "reserved", "digest", "sources", "contributions", "finalizations", "closures",
             "destinations", "executors", "resolved", "domains", "groups", "dispatches", "words", "ids"]

    def edit(payload):
        fields = list(hd.HEADER.unpack_from(payload))
        fields[names.index(field)] = value
        return hd.HEADER.pack(*fields) + payload[hd.HEADER.size:]
    return edit


def group_edit(index, position, value):
    def edit(payload):
        d = hd.reference()
        at = hd.HEADER.size + 16 * len(d["domains"]) + 8 * len(d["words"]) + 24 * index
        fields = list(hd.GROUP.unpack_from(payload, at))
        fields[position] = value
        return payload[:at] + hd.GROUP.pack(*fields) + payload[at + 24:]
    return edit


@pytest.mark.parametrize("edit, message", [
    (header_edit("version", 0), PREFIX + "payload has an unsupported version"),
    (header_edit("digest", bytes(32)), PREFIX + "semantic digest must not be all zero"),
    (header_edit("ids", 1 << 32), PREFIX + "dispatch group ID count exceeds the u32 ID domain"),
    (header_edit("resolved", 2), PREFIX + "dispatch descriptor table does not cover every resolved helicity"),
    (header_edit("contributions", 4), PREFIX + "split row groups do not partition every non-source base-plan row"),
    (header_edit("executors", 3), PREFIX + "split row group 3 executor is out of bounds"),
    (group_edit(1, 1, 5), "recurrence direct plan: unknown direct-executor-role discriminant 5"),
    (group_edit(2, 2, 0xFFFFFFFF), PREFIX + "split row group 2 has a missing non-contribution executor"),
    (group_edit(1, 0, 0), PREFIX + "split row groups are not in canonical schedule order"),
    (lambda p: p[:-3], PREFIX + "dispatch group ID count cannot fit in the remaining payload"),
    (lambda p: p + b"\0\0", PREFIX + "payload contains 2 trailing bytes"),
], ids=["version", "zero-digest", "ids-u32", "resolved", "rows", "executors", "role", "finalizer-executor",
        "order", "cut", "trailing"])
def test_crafted_payloads_are_refused(tmp_path, edit, message):
    result = decode(tmp_path, edit(hd.encode(hd.reference())))
    assert result == {"ok": False, "kind": "InvalidArgument", "message": message}
