"""The on-the-fly cache file ("QELOTFC1"), written on the test side from its
byte layout alone: the header (magic, compact version, artifact id, process
key, external permutation), the body's six fields and the SHA-256 trailer,
in the compact record encoding of the bootstrap image (values up to 250 in
one byte, else a marker 251..254 and a little-endian u16/u32/u64/u128;
signed values zig-zag mapped; sequences and texts behind a count; optional
values behind a presence byte; enumerations as a compact variant index).

The records are plain Python values in the engine's field order:

    file = cache_file(header, body)      # header + body + trailer
    body_bytes(body), header_bytes(header)

`fixture_header()` and `fixture_body()` build the same state as the C++
fixture tests/core/engine/on_the_fly_cache/cache_fixture.hpp, so that the
engine's file and this writer's can be compared byte for byte.
"""

from __future__ import annotations

import hashlib
import struct
from fractions import Fraction
from typing import List, Optional

from tests.support.artifact_builder import varint as _varint_u64

MAGIC = b"QELOTFC1"
VERSION = 1


def varint(value: int) -> bytes:
    if value < 1 << 64:
        return _varint_u64(value)
    return b"\xfe" + value.to_bytes(16, "little")


def zigzag(value: int) -> int:
    return 2 * value if value >= 0 else -2 * value - 1


def signed(value: int) -> bytes:
    return varint(zigzag(value))


def text(value: str) -> bytes:
    data = value.encode("utf-8")
    return varint(len(data)) + data


def sequence(values, encode) -> bytes:
    return varint(len(values)) + b"".join(encode(v) for v in values)


def optional(value, encode) -> bytes:
    return b"\x00" if value is None else b"\x01" + encode(value)


def exact_rational(value: Fraction) -> bytes:
    return signed(value.numerator) + signed(value.denominator)


def exact_complex(value) -> bytes:
    return exact_rational(value[0]) + exact_rational(value[1])


# -- records, as dicts and tuples in the engine's field order ---------------

def operation_key(k: dict) -> bytes:
    return (varint(0) + k["catalog"] + varint(k["role"]) + varint(k["kind"]) + varint(k["template_id"])
            + k["template_digest"] + varint(k["binding_id"]) + k["binding_digest"])


def executor_key(key) -> bytes:
    # A bytes value is the identity finalizer's digest (variant 1).
    return varint(1) + key if isinstance(key, bytes) else operation_key(key)


# Widths of the row fields per role: "u" unsigned, "i" signed.
ROW_FIELDS = {0: "uuuuiuu", 1: "uuuuuuuu", 2: "uuuuuu", 3: "uuuuuuuuuu"}


def rows(role: int, values: List[tuple]) -> bytes:
    kinds = ROW_FIELDS[role]

    def row(r):
        assert len(r) == len(kinds)
        return b"".join(signed(v) if k == "i" else varint(v) for k, v in zip(kinds, r))
    return varint(role) + sequence(values, row)


def row_group(g: dict) -> bytes:
    return (g["digest"] + varint(g["word_1"]) + varint(g["role"]) + varint(g["word_2"]) + executor_key(g["executor"])
            + sequence(g["bound"], lambda b: executor_key(b[0]) + bytes(b[1]))
            + rows(g["rows_role"], g["rows"]))


def census(counts: List[int]) -> bytes:
    assert len(counts) == 30
    return b"".join(varint(c) for c in counts)


def momentum_form(terms) -> bytes:
    return sequence(terms, lambda t: varint(t[0]) + signed(t[1]))


def family(f: dict) -> bytes:
    return (varint(f["strategy"]) + census(f["census"]) + varint(f["shape_word_1"]) + varint(f["shape_half_word"])
            + varint(f["parameter_count"]) + varint(f["shape_word_2"]) + varint(f["shape_word_3"])
            + sequence(f["momentum_forms"], momentum_form) + sequence(f["exact_factors"], exact_complex)
            + sequence(f["row_groups"], row_group))


def lc_projection(p: dict) -> bytes:
    return (sequence(p["entries"], lambda e: optional(e, varint)) + optional(p["census"], census)
            + varint(p["point_capacity"]))


def u64_list(values) -> bytes:
    return sequence(values, varint)


def body_bytes(b: dict) -> bytes:
    out = optional(b["selection"], lambda s: optional(s[0], u64_list) + optional(s[1], u64_list))
    out += optional(b["coupling_policy"], lambda p: p["seed_digest"]
                    + sequence(p["limits"], lambda cap: optional(cap, varint))
                    + b"".join(varint(c) for c in p["counts"]))
    out += varint(b["process_preparation_count"])
    out += optional(b["lc_projection"], lc_projection)
    out += optional(b["contracted_projection"],
                    lambda c: u64_list(c["helicity_ordinals"]) + varint(c["structural_color_count"]) + lc_projection(c["lc"]))
    out += optional(b["family"], family)
    return out


def header_bytes(h: dict) -> bytes:
    return MAGIC + varint(VERSION) + text(h["artifact_id"]) + text(h["process_key"]) + u64_list(h["external_permutation"])


def seal(covered: bytes) -> bytes:
    """The file: the covered bytes followed by their SHA-256."""
    return covered + hashlib.sha256(covered).digest()


def cache_file(header: dict, body: dict) -> bytes:
    return seal(header_bytes(header) + body_bytes(body))


# -- the fixture of cache_fixture.hpp ---------------------------------------

def digest_of(seed: int) -> bytes:
    return bytes((seed + 7 * i) & 0xFF for i in range(32))


def fixture_header() -> dict:
    return {"artifact_id": "artifact-\u00e9-1", "process_key": "e+ e- > mu+ mu-", "external_permutation": [0, 1, 3, 2]}


def fixture_census() -> List[int]:
    counts = [i * 37 for i in range(30)]
    counts[1], counts[7], counts[8], counts[9] = 1, 65535, 65536, 2**32 - 1
    return counts


def fixture_body() -> dict:
    c = fixture_census()
    big = (2**64 - 1) * 3 + 1
    key = {"catalog": digest_of(1), "role": 1, "kind": 1, "template_id": 251, "template_digest": digest_of(2),
           "binding_id": 70000, "binding_digest": digest_of(3)}
    closure_key = dict(key, role=3, kind=4)
    groups = [
        {"digest": digest_of(10), "word_1": 0, "role": 0, "word_2": 250, "executor": key,
         "bound": [(digest_of(4), (1, 0)), (key, (0, 1))],
         "rows_role": 0, "rows": [(0, 0, 1, 5, -1, 0, 0), (1, 4, 1, 5, 1, 1, 0)]},
        {"digest": digest_of(20), "word_1": 1, "role": 1, "word_2": 3, "executor": key, "bound": [],
         "rows_role": 1, "rows": [(0, 4, 1, 2, 8, 2, 0, 1)]},
        {"digest": digest_of(30), "word_1": 2, "role": 2, "word_2": 0, "executor": digest_of(5), "bound": [],
         "rows_role": 2, "rows": [(8, 65535, 2, 0, 0, 0)]},
        {"digest": digest_of(40), "word_1": 3, "role": 3, "word_2": 2**32 - 1, "executor": closure_key, "bound": [],
         "rows_role": 3, "rows": [(0, 8, 1, 2, 0, 1, 2, 4, 0, 0), (4, 8, 1, 2, 0, 2, 1, 1, 0, 0)]},
        {"digest": digest_of(50), "word_1": 0, "role": 3, "word_2": 0, "executor": digest_of(6), "bound": [],
         "rows_role": 3, "rows": []},
    ]
    lc = {"entries": [0, None, 1], "census": c, "point_capacity": 1000}
    return {
        "selection": ([0, 3, 251], None),
        "coupling_policy": {"seed_digest": digest_of(60), "limits": [None, 4, 0],
                            "counts": [12, 2**32, 65536, 0, 2]},
        "process_preparation_count": 1,
        "lc_projection": lc,
        "contracted_projection": {"helicity_ordinals": [0, 3, 251], "structural_color_count": 6,
                                  "lc": dict(lc, census=None)},
        "family": {
            "strategy": 2, "census": c, "shape_word_1": 4, "shape_half_word": 16, "parameter_count": 3,
            "shape_word_2": c[20], "shape_word_3": c[25],
            "momentum_forms": [[], [(0, 1), (1, 1)], [(0, -1), (2, 1), (300, -2)]],
            "exact_factors": [(Fraction(1), Fraction(0)), (Fraction(-1, 2), Fraction(big, 5)),
                              (Fraction(0), Fraction(-big, 7))],
            "row_groups": groups,
        },
    }


def empty_body(process_preparation_count: int = 0) -> dict:
    return {"selection": None, "coupling_policy": None, "process_preparation_count": process_preparation_count,
            "lc_projection": None, "contracted_projection": None, "family": None}


def read_varint(data: bytes, at: int):
    """(value, next offset) of the compact unsigned integer at `at`."""
    marker = data[at]
    if marker <= 250:
        return marker, at + 1
    width = {251: 2, 252: 4, 253: 8, 254: 16}[marker]
    return int.from_bytes(data[at + 1:at + 1 + width], "little"), at + 1 + width


def parse_header(data: bytes) -> dict:
    """The header fields read with struct and the varint rule, and where the body starts."""
    (magic,) = struct.unpack_from("<8s", data, 0)
    version, at = read_varint(data, 8)
    fields = {"magic": magic, "version": version}
    for name in ("artifact_id", "process_key"):
        n, at = read_varint(data, at)
        fields[name] = data[at:at + n].decode("utf-8")
        at += n
    n, at = read_varint(data, at)
    perm = []
    for _ in range(n):
        v, at = read_varint(data, at)
        perm.append(v)
    fields["external_permutation"] = perm
    fields["body_offset"] = at
    return fields


# -- reading a whole file back into the records above ------------------------

class _Reader:
    def __init__(self, data: bytes, at: int):
        self.data, self.at = data, at

    def u(self) -> int:
        value, self.at = read_varint(self.data, self.at)
        return value

    def i(self) -> int:
        z = self.u()
        return z >> 1 if z % 2 == 0 else -(z >> 1) - 1

    def raw(self, n: int) -> bytes:
        out = self.data[self.at:self.at + n]
        assert len(out) == n, "truncated"
        self.at += n
        return out

    def seq(self, read):
        return [read() for _ in range(self.u())]

    def opt(self, read):
        present = self.raw(1)[0]
        assert present in (0, 1)
        return read() if present else None


def parse_body(data: bytes, at: int) -> dict:
    """The body that starts at `at` and ends where the trailer begins, as the
    dicts body_bytes() writes."""
    r = _Reader(data, at)

    def key():
        if r.u() == 1:
            return r.raw(32)
        return {"catalog": r.raw(32), "role": r.u(), "kind": r.u(), "template_id": r.u(), "template_digest": r.raw(32),
                "binding_id": r.u(), "binding_digest": r.raw(32)}

    def rational():
        return Fraction(r.i(), r.i())

    def group():
        g = {"digest": r.raw(32), "word_1": r.u(), "role": r.u(), "word_2": r.u(), "executor": key()}
        g["bound"] = r.seq(lambda: (key(), tuple(r.raw(2))))
        g["rows_role"] = r.u()
        kinds = ROW_FIELDS[g["rows_role"]]
        g["rows"] = r.seq(lambda: tuple(r.i() if k == "i" else r.u() for k in kinds))
        return g

    def projection():
        return {"entries": r.seq(lambda: r.opt(r.u)), "census": r.opt(lambda: [r.u() for _ in range(30)]),
                "point_capacity": r.u()}

    body = {"selection": r.opt(lambda: (r.opt(lambda: r.seq(r.u)), r.opt(lambda: r.seq(r.u))))}
    body["coupling_policy"] = r.opt(lambda: {"seed_digest": r.raw(32), "limits": r.seq(lambda: r.opt(r.u)),
                                             "counts": [r.u() for _ in range(5)]})
    body["process_preparation_count"] = r.u()
    body["lc_projection"] = r.opt(projection)
    body["contracted_projection"] = r.opt(lambda: {"helicity_ordinals": r.seq(r.u), "structural_color_count": r.u(),
                                                   "lc": projection()})
    body["family"] = r.opt(lambda: {
        "strategy": r.u(), "census": [r.u() for _ in range(30)], "shape_word_1": r.u(), "shape_half_word": r.u(),
        "parameter_count": r.u(), "shape_word_2": r.u(), "shape_word_3": r.u(),
        "momentum_forms": r.seq(lambda: r.seq(lambda: (r.u(), r.i()))),
        "exact_factors": r.seq(lambda: (rational(), rational())),
        "row_groups": r.seq(group)})
    assert r.at == len(data) - 32, "trailing bytes before the trailer"
    return body


def parse_file(data: bytes):
    """(header, body) of a whole file whose trailer is checked first."""
    assert data[-32:] == hashlib.sha256(data[:-32]).digest(), "checksum mismatch"
    header = parse_header(data)
    at = header.pop("body_offset")
    header.pop("magic"), header.pop("version")
    return header, parse_body(data, at)
