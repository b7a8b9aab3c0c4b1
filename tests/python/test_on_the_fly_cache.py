"""The on-the-fly cache file against its byte layout: the engine's file for
the fixture state (written by on_the_fly_cache_probe) equals the file that
tests/support/on_the_fly_cache.py writes from the layout alone, its header
reads with struct and its trailer is hashlib's SHA-256 of every byte before
it; files written here load in the engine as the layout says (longer
integer forms accepted and re-encoded in the shortest form, a trailing byte
or a changed byte refused)."""

import hashlib
import json
import os
import subprocess
from pathlib import Path

import pytest

from tests.support import on_the_fly_cache as otf

BUILD = os.environ.get("CORVESTA_BUILD_DIR")
PROBE = Path(BUILD, "tests", "core", "engine", "on_the_fly_cache", "on_the_fly_cache_probe") if BUILD else None

pytestmark = pytest.mark.skipif(PROBE is None or not PROBE.exists(), reason="on_the_fly_cache_probe not built")


def probe(command, path):
    out = subprocess.run([str(PROBE), command, str(path)], check=True, capture_output=True, text=True, timeout=60)
    return json.loads(out.stdout)


def test_engine_file_matches_the_layout(tmp_path):
    path = tmp_path / "state.otf"
    assert probe("write", path) == {"ok": True}
    data = path.read_bytes()
    assert data == otf.cache_file(otf.fixture_header(), otf.fixture_body())

    assert data[-32:] == hashlib.sha256(data[:-32]).digest()
    header = otf.parse_header(data)
    assert header["magic"] == b"QELOTFC1"
    assert header["version"] == 1
    assert data[8] == 0x01  # version 1 is the single byte 1
    assert header["artifact_id"] == otf.fixture_header()["artifact_id"]
    assert header["process_key"] == "e+ e- > mu+ mu-"
    assert header["external_permutation"] == [0, 1, 3, 2]
    # The body starts with the selection's presence byte, its helicity list
    # present and its colour list absent.
    at = header["body_offset"]
    assert data[at:at + 7] == bytes([1, 1, 3, 0, 3, 251, 251])
    assert data[at + 7] == 0


def test_python_written_files_load(tmp_path):
    path = tmp_path / "state.otf"
    canonical = otf.cache_file(otf.fixture_header(), otf.fixture_body())
    canonical_sha = hashlib.sha256(canonical).hexdigest()

    path.write_bytes(canonical)
    assert probe("read", path) == {"ok": True, "is_fixture": True, "reencoded_sha256": canonical_sha}

    # The process preparation count 1 written behind marker 253 (a u64 in
    # eight bytes) is the same value; the engine writes it back in one byte.
    covered = canonical[:-32]
    header_len = otf.parse_header(canonical)["body_offset"]
    # The body up to the count: selection, coupling policy, count, then the
    # three absent presence bytes of this shortened body.
    head = otf.body_bytes(dict(otf.fixture_body(), lc_projection=None, contracted_projection=None, family=None))
    count_at = header_len + len(head) - 4
    assert covered[count_at] == 1
    longer = covered[:count_at] + b"\xfd" + (1).to_bytes(8, "little") + covered[count_at + 1:]
    path.write_bytes(otf.seal(longer))
    assert probe("read", path) == {"ok": True, "is_fixture": True, "reencoded_sha256": canonical_sha}

    path.write_bytes(otf.seal(covered + b"\x00"))
    assert probe("read", path) == {"ok": False, "kind": "Serialization", "message": "OTF cache has trailing data"}

    changed = bytearray(canonical)
    changed[header_len] ^= 0x40
    path.write_bytes(bytes(changed))
    assert probe("read", path) == {"ok": False, "kind": "Integrity", "message": "OTF cache checksum mismatch"}

    path.write_bytes(canonical[:31])
    assert probe("read", path) == {"ok": False, "kind": "Serialization", "message": "OTF cache is truncated"}

    other = dict(otf.fixture_header(), process_key="g g > g g")
    path.write_bytes(otf.cache_file(other, otf.fixture_body()))
    assert probe("read", path) == {
        "ok": False, "kind": "Compatibility",
        "message": "OTF cache belongs to a different process output or external ordering"}


def test_a_lane_that_retains_nothing(tmp_path):
    path = tmp_path / "state.otf"
    data = otf.cache_file(otf.fixture_header(), otf.empty_body(7))
    # Five absent optional fields around the count.
    assert data[otf.parse_header(data)["body_offset"]:-32] == bytes([0, 0, 7, 0, 0, 0])
    path.write_bytes(data)
    result = probe("read", path)
    assert result["ok"] and not result["is_fixture"]
    assert result["reencoded_sha256"] == hashlib.sha256(data).hexdigest()
