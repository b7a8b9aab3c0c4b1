"""The canonical JSON writer against Python's json and hashlib.

The core's canonical ASCII form ("pyvorantel-canonical-json-v1") must equal
Python's json with sorted keys, no whitespace and ASCII escapes byte for byte,
binary64 numbers laid out plain for decimal exponents -5..15 (Python's repr
writes the decade of 1e-05 in exponent notation; tests/support/canonical_json
rewrites it), and its digests must be hashlib's SHA-256 of those bytes (with
and without a final line feed).
"""

import hashlib
import json
import math
import random
import struct

import pytest

from test_json_reader import run_probe
from tests.support.canonical_json import canonical_dumps

SEED = 77


def python_canonical(value) -> bytes:
    return canonical_dumps(value).encode("ascii")


def random_text(rng):
    alphabet = "aAzZ09 _-/\\\"\t\n\r\b\f\x00\x0b\x1f\x7f\u00e9\u00ff\u0100\u2028\ufffd\U0001f600\U0010ffff"
    return "".join(rng.choice(alphabet) for _ in range(rng.randint(0, 6)))


def random_value(rng, depth=0, floats=False):
    r = rng.random()
    if depth > 4 or r < 0.5:
        kind = rng.randrange(6 if floats else 5)
        if kind == 0:
            return rng.choice([None, True, False])
        if kind == 1:
            # Boundaries of the 64-bit ranges (beyond them the core reads
            # binary64, which Python would still print as an integer).
            return rng.choice([0, 1, 2**32 - 1, 2**32, 2**63 - 1, 2**63, 2**64 - 1, -1, -(2**31), -(2**63)])
        if kind == 2:
            return rng.randint(-(2**63), 2**64 - 1)
        if kind in (3, 4):
            return random_text(rng)
        while True:
            f = struct.unpack("<d", struct.pack("<Q", rng.getrandbits(64)))[0]
            if rng.random() < 0.5:
                f = float(f"{rng.randint(1, 99999)}e{rng.randint(-30, 30)}")
            if rng.random() < 0.1:
                f = float(f"{rng.randint(1, 99999)}e-{rng.randint(5, 9)}")
            if rng.random() < 0.3:
                # Around both switches of notation: decimal exponents -7 to 17.
                f = float(f"{rng.choice('-+')}{rng.randint(1, 9)}.{rng.randint(0, 10**rng.randint(0, 16))}e{rng.randint(-7, 17)}")
            if math.isfinite(f):
                return f
    if r < 0.75:
        return [random_value(rng, depth + 1, floats) for _ in range(rng.randint(0, 4))]
    return {random_text(rng): random_value(rng, depth + 1, floats) for _ in range(rng.randint(0, 4))}


def shuffled_document(rng, value) -> bytes:
    """The value as JSON text with members in random order, random spacing and
    non-ASCII characters left raw, so that only the canonical writer orders
    and escapes."""
    if isinstance(value, dict):
        items = list(value.items())
        rng.shuffle(items)
        return b"{ " + b" ,\n".join(shuffled_document(rng, k) + b" : " + shuffled_document(rng, v) for k, v in items) + b" }"
    if isinstance(value, list):
        return b"[ " + b" , ".join(shuffled_document(rng, v) for v in value) + b" ]"
    return json.dumps(value, ensure_ascii=False).encode("utf-8")


def check_corpus(values, tmp_path, name):
    rng = random.Random(SEED)
    docs = [shuffled_document(rng, v) for v in values]
    lines = run_probe("canonical", docs, tmp_path)
    for value, doc, line in zip(values, docs, lines):
        assert line.startswith(b"ok "), (doc, line)
        canon, digest, line_digest = line[3:].split(b"\t")
        expected = python_canonical(value)
        assert canon == expected, f"{name}: {doc!r}"
        assert digest.decode() == hashlib.sha256(expected).hexdigest()
        assert line_digest.decode() == hashlib.sha256(expected + b"\n").hexdigest()


def test_integer_string_and_nested_documents(tmp_path):
    rng = random.Random(SEED)
    values = [random_value(rng) for _ in range(3000)]
    check_corpus(values, tmp_path, "corpus")


def test_documents_with_binary64_numbers(tmp_path):
    rng = random.Random(SEED + 1)
    values = [random_value(rng, floats=True) for _ in range(3000)]
    values.append([1e16, 1.5e-07, 1e300, 0.25, 1.0, 1e15, 1e-4, -0.0, 0.0, 5e-324, 1.2345678901234568e20])
    check_corpus(values, tmp_path, "floats")


@pytest.mark.parametrize(
    "value, text",
    [(1e16, b"1e+16"), (1.5e-07, b"1.5e-07"), (1e300, b"1e+300"), (0.25, b"0.25"), (1.0, b"1.0")],
    ids=["1e+16", "1.5e-07", "1e+300", "0.25", "1.0"],
)
def test_float_table(value, text, tmp_path):
    (line,) = run_probe("canonical", [repr(value).encode()], tmp_path)
    assert line[3:].split(b"\t")[0] == text == python_canonical(value)


def test_exponent_minus_five_written_plain(tmp_path):
    # Python's repr writes this decade in exponent notation; the canonical form
    # does not, and neither does the test side's dump.
    values = [1e-5, -2.5e-5, 9.5e-5, 0.0001, 9.99e-6, 1.2345678901234568e-05]
    lines = run_probe("canonical", [repr(v).encode() for v in values], tmp_path)
    assert [line[3:].split(b"\t")[0] for line in lines] == [python_canonical(v) for v in values] == \
        [b"0.00001", b"-0.000025", b"0.000095", b"0.0001", b"9.99e-06", b"0.000012345678901234568"]
