"""The eager runtime container written by the engine, decoded with nothing but
the record layouts and Python's struct module.

The probe writes the sample plan of tests/core/eager_runtime/sample_plan.hpp,
whose every field is a formula of (table number, row, field index); this test
recomputes each record from the formula and compares whole records, padding
included."""

import hashlib
import json
import os
import re
import struct
import subprocess
from pathlib import Path

import pytest

from tests.support.qelbin import read_qelbin

BUILD = os.environ.get("CORVESTA_BUILD_DIR")
PROBE = Path(BUILD, "tests", "core", "eager_runtime", "eager_runtime_probe") if BUILD else None

pytestmark = pytest.mark.skipif(PROBE is None or not PROBE.exists(), reason="eager_runtime_probe not built")

SECTION_HEADER = struct.Struct("<8sHHHHIIQQQ16s")


def u32(t, r, k):
    return 0x01000000 * t + 0x10000 * r + 0x100 * k + 0x5A


def field_value(letter, t, r, k):
    if letter == "I":
        return u32(t, r, k)
    if letter == "Q":
        return ((0xC0FFEE00 + t) << 32) | u32(t, r, k)
    if letter == "B":
        return (t * 16 + r * 4 + k) & 0xFF
    if letter == "i":
        return -(u32(t, r, k) & 0xFFFFFF) - 1
    if letter == "d":
        return (-1.0 if r % 2 else 1.0) * (u32(t, r, k) + 0.25)
    raise AssertionError(letter)


def rows(t):
    return 0 if t in (12, 24) else 1 + t % 3


# table number, member, section kind, record layout (padding as "x")
TABLES = [
    (1, "tables/currents.bin", 2, "<IQIII"),
    (2, "tables/values.bin", 3, "<IIQIB3x"),
    (3, "tables/momenta.bin", 4, "<IIQI4x"),
    (4, "tables/sources.bin", 5, "<9I4x"),
    (5, "tables/parameters.bin", 6, "<5IiI4x"),
    (6, "tables/stages.bin", 7, "<II6Q"),
    (7, "tables/couplings.bin", 8, "<4I"),
    (8, "tables/invocations.bin", 9, "<7IB3xQQI4x"),
    (9, "tables/attachments.bin", 10, "<7I"),
    (10, "tables/finalizations.bin", 11, "<7I"),
    (11, "tables/closures.bin", 12, "<8IB3xIIQQI"),
    (12, "tables/direct-coefficients.bin", 12, "<3I4x"),
    (13, "selectors/domains.bin", 13, "<QQ"),
    (14, "selectors/memberships.bin", 14, "<I"),
    (15, "selectors/helicities.bin", 13, "<4IBB6x"),
    (16, "selectors/colors.bin", 13, "<4IB7x"),
    (17, "reductions/groups.bin", 15, "<I4x4QII"),
    (18, "reductions/entries.bin", 16, "<B3x5I"),
    (19, "catalogs/exact-factors.bin", 17, "<I4xddIB3xII"),
    (20, "catalogs/bitsets/ranges.bin", 1, "<QQ"),
    (21, "catalogs/bitsets/populations.bin", 1, "<Q"),
    (22, "catalogs/bitsets/words.bin", 1, "<Q"),
    (23, "catalogs/u32-sequences/ranges.bin", 1, "<QQ"),
    (24, "catalogs/u32-sequences/values.bin", 1, "<I"),
    (25, "catalogs/i32-sequences/ranges.bin", 1, "<QQ"),
    (26, "catalogs/i32-sequences/values.bin", 1, "<i"),
]

METADATA_MEMBERS = {  # member kind 4; every other member has kind 5
    "metadata/core.bin", "metadata/identity-ranges.bin", "metadata/identity-bytes.bin", "inspection/summary.bin",
    "catalogs/strings/ranges.bin", "catalogs/strings/bytes.bin", "catalogs/exact-ir/ranges.bin",
    "catalogs/exact-ir/bytes.bin", "catalogs/semantic-limitations/ranges.bin",
    "catalogs/semantic-limitations/bytes.bin", "retained/name-ranges.bin", "retained/name-bytes.bin",
}


def field_letters(layout):
    letters = []
    for count, letter in re.findall(r"(\d*)([A-Za-z])", layout[1:]):
        if letter != "x":
            letters += [letter] * int(count or 1)
    return letters


@pytest.fixture(scope="module")
def container(tmp_path_factory):
    destination = tmp_path_factory.mktemp("eager") / "eager-runtime.qelbin"
    summary = json.loads(subprocess.run([str(PROBE), str(destination)], check=True, capture_output=True,
                                        text=True).stdout)
    data = destination.read_bytes()
    sections = {}
    for member in read_qelbin(data):
        magic, schema, size, kind, flags, record_size, reserved0, count, offset, length, reserved1 = \
            SECTION_HEADER.unpack_from(member.payload)
        assert (magic, schema, size, flags, reserved0, offset, reserved1) == (b"QELERT\0\0", 1, 64, 0, 0, 64, bytes(16))
        assert length == record_size * count == len(member.payload) - 64
        sections[member.path] = (member.kind, kind, record_size, count, member.payload[64:])
    return summary, data, sections


def test_summary_describes_the_published_file(container):
    summary, data, sections = container
    assert summary["member_count"] == len(sections) == 45
    assert summary["size_bytes"] == len(data)
    assert summary["sha256"] == hashlib.sha256(data).hexdigest()
    index_offset = struct.unpack_from("<Q", data, 24)[0]
    assert summary["index_sha256"] == hashlib.sha256(data[index_offset:-64]).hexdigest()
    assert summary["unpacked_size_bytes"] == sum(64 + len(s[4]) for s in sections.values())
    for path, (member_kind, *_rest) in sections.items():
        assert member_kind == (4 if path in METADATA_MEMBERS else 5), path


@pytest.mark.parametrize("table,member,section_kind,layout", TABLES, ids=[t[1] for t in TABLES])
def test_table_records_match_their_layout(container, table, member, section_kind, layout):
    _, _, sections = container
    _, kind, record_size, count, records = sections[member]
    assert (kind, record_size, count) == (section_kind, struct.calcsize(layout), rows(table))
    letters = field_letters(layout)
    for r in range(count):
        expected = struct.pack(layout, *(field_value(letter, table, r, k) for k, letter in enumerate(letters)))
        assert records[r * record_size:(r + 1) * record_size] == expected, (member, r)


def texts(sections, ranges, data):
    _, _, _, _, range_bytes = sections[ranges]
    _, _, _, _, text_bytes = sections[data]
    pairs = [struct.unpack_from("<QQ", range_bytes, 16 * i) for i in range(len(range_bytes) // 16)]
    position = 0
    out = []
    for start, length in pairs:
        assert start == position  # contiguous from 0
        out.append(text_bytes[start:start + length].decode())
        position += length
    assert position == len(text_bytes)
    return out


def test_identity_text_catalogues_and_metadata(container):
    _, _, s = container
    assert texts(s, "metadata/identity-ranges.bin", "metadata/identity-bytes.bin") == [
        "pyvorantel-eager-lowering-input-v1", "pyvorantel-eager-plan-v3", "pyvorantel-eager-runtime-layout-v1",
        "corvesta.eager-runtime-layout.complex-f64.v1", "pyvorantel-eager-runtime-container", "p p > e+ e-", "sm"]
    assert texts(s, "catalogs/strings/ranges.bin", "catalogs/strings/bytes.bin") == ["alpha", "", "\u03b2eta"]
    assert texts(s, "catalogs/exact-ir/ranges.bin", "catalogs/exact-ir/bytes.bin") == ["(ir 1)"]
    assert texts(s, "catalogs/semantic-limitations/ranges.bin", "catalogs/semantic-limitations/bytes.bin") == []

    metadata = s["metadata/core.bin"][4]
    expected = struct.pack("<IH2x7II21Q16x", 1, 1, *range(7), 7, 7, 11, 12, 13, 14, 15, 3, 1, 0, 3,
                           *(rows(t) for t in (1, 2, 3, 4, 6, 8, 11, 12, 15, 16, 19)))
    assert metadata == expected
    assert s["inspection/summary.bin"][4] == struct.pack("<20Q", *(rows(t) for t in range(1, 20)), 3)


def test_retained_tables_columns_and_values(container):
    _, _, s = container
    assert texts(s, "retained/name-ranges.bin", "retained/name-bytes.bin") == [
        "currents", "particle_id", "spin_state", "metadata", "flags", "nothing", "masks", "signs", "weights",
        "coherent_groups"]
    tables = s["retained/tables.bin"][4]
    assert tables == b"".join(struct.pack("<IIQQQ8x", *t) for t in [(0, 0, 5, 0, 2), (1, 3, 1, 2, 5), (2, 9, 0, 7, 0)])
    columns = [(0, 0, 1, 2, 1, 0, 5), (0, 1, 2, 2, 3, 5, 3),
               (1, 0, 4, 1, 2, 0, 2), (1, 1, 5, 3, 1, 0, 0), (1, 2, 6, 3, 1, 0, 1), (1, 3, 7, 4, 2, 0, 2),
               (1, 4, 8, 5, 3, 0, 3)]
    assert s["retained/columns.bin"][4] == b"".join(struct.pack("<IIIB3xI4xQQ", *c) for c in columns)
    assert s["retained/values-u32.bin"][4] == struct.pack("<8I", 11, 22, 33, 44, 55, 7, 8, 9)
    assert s["retained/values-u8.bin"][4] == bytes([1, 255])
    assert s["retained/values-u64.bin"][4] == struct.pack("<Q", 0xFEDCBA9876543210)
    assert s["retained/values-i32.bin"][4] == struct.pack("<2i", -1, 2)
    # Binary64 values keep their bit patterns: negative zero and a NaN payload.
    assert s["retained/values-f64-bits.bin"][4] == struct.pack("<3Q", 0x8000000000000000, 0x7FF4000000000ABC,
                                                               0x3FF8000000000000)
