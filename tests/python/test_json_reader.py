"""Differential tests of the core's JSON reader against Python's json module.

Thousands of generated and mutated documents (fixed seed) go through the
C++ probe (strict reading: document order, repeated keys refused) and through
Python's json configured as strictly: repeated keys refused by
object_pairs_hook, NaN and infinities refused by parse_constant, numbers too
large for binary64 refused. Both must accept or both refuse, and accepted
values must be equal, numbers in the same form (integer or binary64, bit for
bit).

Deliberate differences, documented here and excluded from the comparison:
  - Python accepts lone surrogate escapes ("\\ud800") into its str; the core
    refuses them ("lone leading surrogate in hex escape" / "unexpected end of
    hex escape"), as its strings are always valid UTF-8.
  - Python has no nesting budget; the core refuses the 128th nested container.
    Generated documents stay far below it.
"""

import json
import math
import os
import random
import struct
import subprocess
from pathlib import Path

import pytest

SEED = 20240611


def probe_path():
    build = os.environ.get("CORVESTA_BUILD_DIR")
    if not build:
        pytest.skip("CORVESTA_BUILD_DIR is not set")
    path = Path(build) / "tests" / "core" / "json" / "json_probe"
    assert path.exists(), f"json probe not built: {path}"
    return path


def run_probe(mode, docs, tmp_path):
    data = bytearray()
    for d in docs:
        data += struct.pack("<I", len(d)) + d
    src = tmp_path / f"{mode}.bin"
    src.write_bytes(bytes(data))
    out = subprocess.run([str(probe_path()), mode, str(src)], check=True, capture_output=True).stdout
    lines = out.split(b"\n")
    assert lines[-1] == b""
    lines = lines[:-1]
    assert len(lines) == len(docs)
    return lines


# ---------------------------------------------------------------------------
# Python's strict reading, normalised to the core's number forms


class Refused(Exception):
    pass


def _refuse_duplicates(pairs):
    keys = [k for k, _ in pairs]
    if len(set(keys)) != len(keys):
        raise Refused("duplicate key")
    return ("obj", pairs)


def _refuse_constant(name):
    raise Refused(name)


def _parse_float(text):
    value = float(text)
    if math.isinf(value):
        raise Refused("number out of range")
    return value


def _parse_int(text):
    n = int(text)
    if text.startswith("-0") or not (-(2**63) <= n < 2**64):
        # "-0" and integers beyond the 64-bit ranges are binary64 in the core.
        return _parse_float(text)
    return n


def _has_lone_surrogate(v):
    if isinstance(v, str):
        return any(0xD800 <= ord(c) <= 0xDFFF for c in v)
    if isinstance(v, list):
        return any(_has_lone_surrogate(e) for e in v)
    if isinstance(v, tuple):
        return any(_has_lone_surrogate(k) or _has_lone_surrogate(e) for k, e in v[1])
    return False


REFUSED = object()


def python_read(doc: bytes):
    """The value Python reads, or REFUSED."""
    try:
        text = doc.decode("utf-8")
        value = json.loads(
            text,
            object_pairs_hook=_refuse_duplicates,
            parse_constant=_refuse_constant,
            parse_float=_parse_float,
            parse_int=_parse_int,
        )
    except (Refused, ValueError, RecursionError):
        return REFUSED
    if _has_lone_surrogate(value):
        return REFUSED
    return value


def core_value(line: bytes):
    return json.loads(line[3:].decode("utf-8"), object_pairs_hook=lambda pairs: ("obj", pairs))


def same(a, b):
    if isinstance(a, bool) or isinstance(b, bool):
        return type(a) is type(b) and a == b
    if isinstance(a, float) or isinstance(b, float):
        return type(a) is float and type(b) is float and struct.pack("<d", a) == struct.pack("<d", b)
    if isinstance(a, list):
        return isinstance(b, list) and len(a) == len(b) and all(same(x, y) for x, y in zip(a, b))
    if isinstance(a, tuple):
        return (
            isinstance(b, tuple)
            and len(a[1]) == len(b[1])
            and all(ka == kb and same(va, vb) for (ka, va), (kb, vb) in zip(a[1], b[1]))
        )
    return type(a) is type(b) and a == b


# ---------------------------------------------------------------------------
# Document generator

SPECIAL_INTS = [0, 1, 9, 10, 2**31, 2**32 - 1, 2**32, 2**53 + 1, 2**63 - 1, 2**63, 2**64 - 1, 2**64, 10**30]
NUMBER_TEXTS = [
    "0", "-0", "0.0", "-0.0", "1e0", "1E+2", "1e-2", "0.1", "2.5e-6", "1e-5", "1e15", "1e16", "1.5e300",
    "1.7976931348623157e308", "1.7976931348623159e308", "1e400", "-1e400", "5e-324", "2e-324", "1e-400",
    "2.2250738585072011e-308", "9007199254740993", "-9223372036854775808", "-9223372036854775809",
    "18446744073709551615", "18446744073709551616", "123456789012345678901234567890e-10", "0.000000000000001e20",
    "1e99999999999", "1e-99999999999", "0e99999999999",
]
ALPHABET = "abcxyzABC019 _-/\\\"'\t\n\x00\x1f\x7f\u00e9\u00ff\u0100\u2028\ufffd\U0001f600\U00010000\U0010ffff"


class Generator:
    def __init__(self, rng):
        self.rng = rng

    def ws(self):
        r = self.rng.random()
        if r < 0.7:
            return ""
        return "".join(self.rng.choice(" \t\n\r") for _ in range(self.rng.randint(1, 3)))

    def string(self):
        rng = self.rng
        out = ['"']
        for _ in range(rng.randint(0, 8)):
            c = rng.choice(ALPHABET)
            r = rng.random()
            code = ord(c)
            if c == '"' or c == "\\" or code < 0x20 or r < 0.25:
                if c in "\"\\/\b\f\n\r\t" and rng.random() < 0.5:
                    out.append("\\" + {"\b": "b", "\f": "f", "\n": "n", "\r": "r", "\t": "t"}.get(c, c))
                elif code > 0xFFFF:
                    v = code - 0x10000
                    hi, lo = 0xD800 | (v >> 10), 0xDC00 | (v & 0x3FF)
                    out.append(f"\\u{hi:04x}\\u{lo:04X}")
                else:
                    out.append(f"\\u{code:04x}" if rng.random() < 0.5 else f"\\u{code:04X}")
            else:
                out.append(c)
        out.append('"')
        return "".join(out)

    def number(self):
        rng = self.rng
        r = rng.random()
        if r < 0.3:
            n = rng.choice(SPECIAL_INTS) + rng.choice([-1, 0, 0, 1])
            return str(n if rng.random() < 0.7 else -n)
        if r < 0.5:
            return rng.choice(NUMBER_TEXTS)
        if r < 0.75:
            bits = rng.getrandbits(64)
            f = struct.unpack("<d", struct.pack("<Q", bits))[0]
            if math.isnan(f) or math.isinf(f):
                f = 1.5
            return repr(f)
        mantissa = str(rng.randint(0, 10**rng.randint(1, 20)))
        if rng.random() < 0.5:
            mantissa += "." + str(rng.randint(0, 10**rng.randint(1, 10)))
        if rng.random() < 0.7:
            mantissa += rng.choice("eE") + rng.choice(["", "+", "-"]) + str(rng.randint(0, 330))
        return ("-" if rng.random() < 0.3 else "") + mantissa

    def value(self, depth=0):
        rng = self.rng
        r = rng.random()
        if depth > 6 or r < 0.45:
            kind = rng.randrange(5)
            if kind == 0:
                return rng.choice(["null", "true", "false"])
            if kind in (1, 2):
                return self.number()
            return self.string()
        ws = self.ws
        if r < 0.72:
            items = [ws() + self.value(depth + 1) + ws() for _ in range(rng.randint(0, 5))]
            return "[" + ",".join(items) + (ws() if not items else "") + "]"
        keys = set()
        members = []
        for _ in range(rng.randint(0, 5)):
            k = self.string()
            if k in keys and rng.random() < 0.8:
                continue
            keys.add(k)
            members.append(ws() + k + ws() + ":" + ws() + self.value(depth + 1) + ws())
        return "{" + ",".join(members) + (ws() if not members else "") + "}"

    def document(self):
        return (self.ws() + self.value() + self.ws()).encode("utf-8")


INTERESTING = [b'"', b"\\", b",", b":", b"[", b"]", b"{", b"}", b"-", b"0", b"1", b"e", b".", b" ", b"\x00",
               b"\x1f", b"\xff", b"\xc3", b"\xed\xa0\x80", b"n", b"t", b"\\u", b"\\ud800", b"\\udc00", b"nul", b"1e999",
               b"NaN", b"Infinity", b",]", b",}", b"\xef\xbb\xbf"]


def mutate(rng, doc: bytes) -> bytes:
    b = bytearray(doc)
    for _ in range(rng.randint(1, 3)):
        op = rng.randrange(6)
        pos = rng.randint(0, len(b))
        if op == 0 and b:
            b[min(pos, len(b) - 1)] = rng.randrange(256)
        elif op == 1 and b:
            del b[min(pos, len(b) - 1)]
        elif op == 2:
            b[pos:pos] = rng.choice(INTERESTING)
        elif op == 3:
            del b[pos:]
        elif op == 4 and b:
            start = rng.randint(0, len(b) - 1)
            b[pos:pos] = b[start : start + rng.randint(1, 8)]
        else:
            b[pos : pos + 1] = rng.choice(INTERESTING)
    return bytes(b)


def corpus():
    rng = random.Random(SEED)
    gen = Generator(rng)
    docs = [gen.document() for _ in range(5000)]
    mutated = [mutate(rng, rng.choice(docs)) for _ in range(7000)]
    fixed = [
        b"", b" ", b"[]", b"{}", b'{"a":1,"a":1}', b'"\\ud800"', b'"\\ud800\\udc00"', b"[1,]", b"01", b"-", b"1.",
        b"[" * 100 + b"]" * 100, b'"\xed\xa0\x80"', b'"\xf4\x90\x80\x80"', b'"\xc0\x80"', b"\xef\xbb\xbf[]",
        b"[1]\x00", b"1e400", b"-1e400", b"1e-400", b'{"\\u0061":1,"a":2}',
    ]
    return docs + mutated + fixed


def test_reader_agrees_with_python_strict_json(tmp_path):
    docs = corpus()
    lines = run_probe("parse", docs, tmp_path)
    accepted = 0
    for doc, line in zip(docs, lines):
        expected = python_read(doc)
        if expected is REFUSED:
            assert line.startswith(b"err "), f"core accepted what Python refuses: {doc!r} -> {line!r}"
            continue
        assert line.startswith(b"ok "), f"core refused what Python accepts: {doc!r} -> {line!r}"
        assert same(core_value(line), expected), f"values differ for {doc!r}: {line!r} vs {expected!r}"
        accepted += 1
    # The corpus exercises both outcomes in earnest.
    assert accepted > 4000
    assert len(docs) - accepted > 4000


@pytest.mark.parametrize(
    "doc, message",
    [
        (b'"\\ud800"', "unexpected end of hex escape at line 1 column 8"),
        (b'["\\udc00"]', "lone leading surrogate in hex escape at line 1 column 8"),
        (b"[" * 128 + b"]" * 128, "recursion limit exceeded at line 1 column 128"),
        (b'{"a": 1, "a": 2}', "duplicate field `a` at line 1 column 12"),
    ],
    ids=["lone-high-surrogate", "lone-low-surrogate", "nesting-budget", "duplicate-key"],
)
def test_deliberate_differences_from_python(doc, message, tmp_path):
    # Python reads these (the duplicate only with its default hook); the core
    # refuses each with the reference's message.
    (line,) = run_probe("parse", [doc], tmp_path)
    assert line.decode() == "err " + message
