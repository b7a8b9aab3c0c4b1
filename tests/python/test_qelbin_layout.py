"""The engine's qelbin writer and reader against the independent Python
implementation in tests/support/qelbin.py: written bytes must equal the
canonical layout byte for byte, and files written by Python must read back
(or be refused) the same way."""

import hashlib
import json
import os
import random
from pathlib import Path

import pytest

from tests.support.probe_io import session
from tests.support.qelbin import qelbin_bytes, read_qelbin, write_qelbin

BUILD = os.environ.get("CORVESTA_BUILD_DIR")
PROBE = Path(BUILD, "tests", "core", "qelbin", "qelbin_probe") if BUILD else None

pytestmark = pytest.mark.skipif(PROBE is None or not PROBE.exists(), reason="qelbin_probe not built")


def probe(*args):
    out = session(PROBE).run(args, timeout=120, check=True).stdout
    return json.loads(out)


def payload(n, seed):
    return random.Random(seed).randbytes(n)


def member_sets():
    lengths = [0, 1, 63, 64, 65, 127, 128, 129, 1000]
    boundary = [("p" * (1 + i) + ("/x" if i == 9 else ""), 5 if i % 2 else 4, payload(lengths[i % len(lengths)], i))
                for i in range(17)]  # path lengths 1..17 and one nested path
    rng = random.Random(7)
    alphabet = "abcXYZ019._-/ "
    seen = set()
    mixed = []
    while len(mixed) < 40:
        path = "".join(rng.choice(alphabet) for _ in range(rng.randint(1, 20))).strip("/")
        if not path or "//" in path or any(c in (".", "..") for c in path.split("/")) or path.lower() in seen:
            continue
        seen.add(path.lower())
        mixed.append((path, rng.choice([1, 2, 3, 4, 5, 7, 8, 9, 10]), payload(rng.choice([0, 3, 64, 200, 5000]), len(mixed))))
    return {
        "empty": [],
        "one-empty-payload": [("a", 9, b"")],
        "one-path-of-8": [("abcdefgh", 7, b"x" * 64)],
        "boundaries": boundary,
        "mixed": mixed,
    }


SETS = member_sets()


@pytest.mark.parametrize("source", ["bytes", "file", "stream"])
@pytest.mark.parametrize("name", list(SETS))
def test_writer_bytes_equal_the_canonical_layout(tmp_path, name, source):
    members = SETS[name]
    manifest = tmp_path / "manifest.tsv"
    lines = []
    for i, (path, kind, data) in enumerate(members):
        payload_file = tmp_path / f"payload-{i}"
        payload_file.write_bytes(data)
        lines.append(f"{source}\t{kind}\t{path}\t{payload_file}")
    manifest.write_text("\n".join(lines) + "\n")
    destination = tmp_path / "out.qelbin"

    summary = probe("write", destination, manifest)
    assert summary["ok"], summary
    written = destination.read_bytes()
    expected = qelbin_bytes(members)
    assert written == expected
    assert summary["file_size"] == len(written)
    assert summary["file_sha256"] == hashlib.sha256(written).hexdigest()
    assert summary["format_version"] == 1

    parsed = read_qelbin(written)
    assert [(m["path"], m["kind"], m["offset"], m["length"], m["sha256"]) for m in summary["members"]] == [
        (m.path, m.kind, m.offset, len(m.payload), hashlib.sha256(m.payload).hexdigest()) for m in parsed]
    index_offset = summary["index_offset"]
    assert summary["index_sha256"] == hashlib.sha256(written[index_offset:-64]).hexdigest()
    assert os.stat(destination).st_mode & 0o777 == 0o644
    assert sorted(p.name for p in tmp_path.iterdir() if p.name.startswith(".")) == []


@pytest.mark.parametrize("name", list(SETS))
def test_reader_opens_python_written_containers(tmp_path, name):
    path = tmp_path / "in.qelbin"
    data = write_qelbin(path, SETS[name])
    for digest in (hashlib.sha256(data).hexdigest(), "-"):
        container = probe("read", path, digest)
        assert container["ok"], container
        assert container["file_size"] == len(data)
        assert [(m["path"], m["kind"], m["length"]) for m in container["members"]] == [
            (m.path, m.kind, len(m.payload)) for m in read_qelbin(data)]


DAMAGED = {
    "unsorted": ([("b", 1, b"x"), ("a", 1, b"y")], "Integrity", "qelbin index paths are not strictly sorted"),
    "duplicate": ([("a", 1, b"x"), ("a", 1, b"y")], "Integrity", "duplicate qelbin member path: a"),
    # "B" < "a" < "b": the colliding pair is not adjacent in byte order.
    "case-colliding apart": ([("B", 1, b""), ("a", 1, b""), ("b", 1, b"")], "Integrity",
                             "case-colliding qelbin member path: b"),
    "not canonical": ([("a//b", 1, b"")], "Integrity", "qelbin member path is not canonical: a//b"),
    "dot component": ([("x/./y", 1, b"")], "Integrity", "qelbin member path is not canonical: x/./y"),
    "parent component": ([("x/../y", 1, b"")], "Integrity", "qelbin logical path must not contain '..'"),
    "unknown kind 6": ([("a", 6, b"")], "Compatibility", "unknown qelbin member kind: 6"),
    "unknown kind 11": ([("a", 11, b"")], "Compatibility", "unknown qelbin member kind: 11"),
}


@pytest.mark.parametrize("name", list(DAMAGED))
def test_reader_refuses_python_written_damage(tmp_path, name):
    members, kind, message = DAMAGED[name]
    path = tmp_path / "bad.qelbin"
    data = write_qelbin(path, members, sort=False, validate=False)
    result = probe("read", path, hashlib.sha256(data).hexdigest())
    assert (result["ok"], result.get("kind"), result.get("message")) == (False, kind, message)


def test_reader_compares_the_whole_file_digest_first(tmp_path):
    path = tmp_path / "c.qelbin"
    data = write_qelbin(path, [("a", 1, b"payload")])
    wrong = hashlib.sha256(data + b"!").hexdigest()
    result = probe("read", path, wrong)
    assert result == {"ok": False, "kind": "Integrity", "message": f"qelbin container {path} payload digest mismatch"}
