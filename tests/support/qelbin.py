"""An independent writer and reader of the qelbin container layout.

Tests use it to build container files (valid ones, and deliberately damaged
ones through the ``sort``/``validate`` switches and :func:`reseal_index`) and
to check files written by the engine.  It knows only the byte layout:

    header (64) | payloads, each at the next multiple of 64 | index | footer (64)

with the index made of a 32-byte index header and, per member in ascending
path order, a 56-byte entry, the path and zero fill to a multiple of 8.

    from tests.support.qelbin import write_qelbin, read_qelbin
    write_qelbin(path, [("tables/a.bin", 5, b"..."), ("metadata/core.bin", 4, b"")])
    members = read_qelbin(path.read_bytes())
"""

from __future__ import annotations

import hashlib
import os
import struct
from dataclasses import dataclass
from typing import Iterable, Sequence, Tuple, Union

HEADER_MAGIC = b"QELBIN\0\0"
INDEX_MAGIC = b"QELIDX\0\0"
FOOTER_MAGIC = b"QELEND\0\0"
VERSION = 1
HEADER_SIZE = 64
FOOTER_SIZE = 64
INDEX_HEADER_SIZE = 32
ENTRY_SIZE = 56
ALIGNMENT = 64
MEMBER_KINDS = frozenset({1, 2, 3, 4, 5, 7, 8, 9, 10})

# header: magic, version, header size, flags, alignment, reserved, index offset, member count, 24 reserved bytes
_HEADER = struct.Struct("<8sHHIIIQQ24s")
# index header: magic, version, size, flags, member count, reserved
_INDEX_HEADER = struct.Struct("<8sHHIQQ")
# entry: path length, kind, flags, payload offset, payload length, payload sha256
_ENTRY = struct.Struct("<IHHQQ32s")
# footer: magic, version, size, flags, index offset, member count, index sha256
_FOOTER = struct.Struct("<8sHHIQQ32s")

PathLike = Union[str, bytes]
MemberInput = Tuple[PathLike, int, bytes]


class QelbinFormatError(ValueError):
    """A file or member list that is not a canonical qelbin container."""


@dataclass(frozen=True)
class QelbinMember:
    path: str
    kind: int
    payload: bytes
    offset: int = 0


def _align(value: int) -> int:
    return (value + ALIGNMENT - 1) // ALIGNMENT * ALIGNMENT


def _fill(path_length: int) -> int:
    return (8 - path_length % 8) % 8


def canonical_logical_path(path: PathLike) -> str:
    """The canonical form of a member path, or QelbinFormatError naming the broken rule."""
    raw = path.encode("utf-8") if isinstance(path, str) else bytes(path)
    if not raw or b"\0" in raw:
        raise QelbinFormatError("qelbin logical path must be non-empty and contain no NUL")
    if any(b >= 0x80 for b in raw):
        raise QelbinFormatError("qelbin logical path must use the portable ASCII evaluator-path subset")
    if b"\\" in raw:
        raise QelbinFormatError("qelbin logical path must use POSIX '/' separators")
    if raw.startswith(b"/"):
        raise QelbinFormatError("qelbin logical path must be relative")
    components = []
    for component in raw.split(b"/"):
        if component == b"..":
            raise QelbinFormatError("qelbin logical path must not contain '..'")
        if component not in (b"", b"."):
            components.append(component)
    if not components:
        raise QelbinFormatError("qelbin logical path must name a member")
    return b"/".join(components).decode("ascii")


def qelbin_bytes(members: Iterable[MemberInput], *, sort: bool = True, validate: bool = True) -> bytes:
    """The container for ``(logical_path, kind, payload)`` members.

    With the defaults the paths are made canonical, checked for uniqueness (also
    up to ASCII case) and sorted, and kinds are checked: the result is the one
    valid file for these members.  ``sort=False`` keeps the given order and
    ``validate=False`` writes paths and kinds exactly as given, so tests can
    build containers that a reader must refuse; payload placement, digests and
    the index digest are always consistent.
    """
    items = []
    for path, kind, payload in members:
        raw = path.encode("utf-8") if isinstance(path, str) else bytes(path)
        if validate:
            raw = canonical_logical_path(raw).encode("ascii")
            if kind not in MEMBER_KINDS:
                raise QelbinFormatError(f"unknown qelbin member kind: {kind}")
        items.append((raw, kind, bytes(payload)))
    if sort:
        items.sort(key=lambda item: item[0])
    if validate:
        seen, folded = set(), set()
        for raw, _, _ in items:
            if raw in seen:
                raise QelbinFormatError(f"duplicate qelbin member path: {raw.decode()}")
            if raw.lower() in folded:
                raise QelbinFormatError(f"case-colliding qelbin member path: {raw.decode()}")
            seen.add(raw)
            folded.add(raw.lower())

    body = bytearray()
    entries = []
    offset = HEADER_SIZE
    for raw, kind, payload in items:
        offset = _align(offset)
        body += bytes(offset - HEADER_SIZE - len(body))
        entries.append((raw, kind, offset, payload))
        body += payload
        offset += len(payload)
    index_offset = _align(offset)
    body += bytes(index_offset - HEADER_SIZE - len(body))

    index = bytearray(_INDEX_HEADER.pack(INDEX_MAGIC, VERSION, INDEX_HEADER_SIZE, 0, len(entries), 0))
    for raw, kind, payload_offset, payload in entries:
        index += _ENTRY.pack(len(raw), kind, 0, payload_offset, len(payload), hashlib.sha256(payload).digest())
        index += raw + bytes(_fill(len(raw)))
    header = _HEADER.pack(HEADER_MAGIC, VERSION, HEADER_SIZE, 0, ALIGNMENT, 0, index_offset, len(entries), bytes(24))
    footer = _FOOTER.pack(FOOTER_MAGIC, VERSION, FOOTER_SIZE, 0, index_offset, len(entries),
                          hashlib.sha256(index).digest())
    return header + bytes(body) + bytes(index) + footer


def write_qelbin(path: Union[str, os.PathLike], members: Iterable[MemberInput], **options) -> bytes:
    """Writes ``qelbin_bytes(members, **options)`` to ``path`` and returns the bytes."""
    data = qelbin_bytes(members, **options)
    with open(path, "wb") as f:
        f.write(data)
    return data


def reseal_index(data: Union[bytes, bytearray]) -> bytes:
    """Recomputes the footer's index digest over the index that the header names.

    Lets a test alter the index (or the header's index offset) and still reach
    the checks behind the index digest.
    """
    out = bytearray(data)
    index_offset = struct.unpack_from("<Q", out, 24)[0]
    end = len(out) - FOOTER_SIZE
    if not HEADER_SIZE <= index_offset <= end:
        raise QelbinFormatError("index offset outside the file")
    out[end + 32:end + 64] = hashlib.sha256(bytes(out[index_offset:end])).digest()
    return bytes(out)


def read_qelbin(data: bytes, *, verify_member_digests: bool = True) -> Sequence[QelbinMember]:
    """Parses a container strictly; QelbinFormatError for anything non-canonical."""
    data = bytes(data)
    size = len(data)
    if size < HEADER_SIZE + INDEX_HEADER_SIZE + FOOTER_SIZE:
        raise QelbinFormatError("truncated qelbin container")
    magic, version, header_size, flags, alignment, reserved, index_offset, count, tail = _HEADER.unpack_from(data, 0)
    if magic != HEADER_MAGIC:
        raise QelbinFormatError("invalid qelbin header magic")
    if (version, header_size, flags, alignment) != (VERSION, HEADER_SIZE, 0, ALIGNMENT):
        raise QelbinFormatError("unsupported qelbin header")
    if reserved or any(tail):
        raise QelbinFormatError("qelbin header reserved fields must be zero")
    if index_offset % ALIGNMENT or not HEADER_SIZE <= index_offset < size - FOOTER_SIZE:
        raise QelbinFormatError("qelbin index offset is out of bounds")
    f_magic, f_version, f_size, f_flags, f_index_offset, f_count, index_digest = _FOOTER.unpack_from(data, size - FOOTER_SIZE)
    if (f_magic, f_version, f_size, f_flags) != (FOOTER_MAGIC, VERSION, FOOTER_SIZE, 0):
        raise QelbinFormatError("invalid qelbin footer")
    if (f_index_offset, f_count) != (index_offset, count):
        raise QelbinFormatError("qelbin footer disagrees with header")
    index = data[index_offset:size - FOOTER_SIZE]
    if len(index) < INDEX_HEADER_SIZE:
        raise QelbinFormatError("truncated qelbin index header")
    i_magic, i_version, i_size, i_flags, i_count, i_reserved = _INDEX_HEADER.unpack_from(index, 0)
    if (i_magic, i_version, i_size, i_flags, i_count, i_reserved) != (INDEX_MAGIC, VERSION, INDEX_HEADER_SIZE, 0, count, 0):
        raise QelbinFormatError("invalid qelbin index header")

    members = []
    cursor = INDEX_HEADER_SIZE
    seen, folded = set(), set()
    for _ in range(count):
        if cursor + ENTRY_SIZE > len(index):
            raise QelbinFormatError("truncated qelbin index entry")
        length, kind, member_flags, offset, payload_length, digest = _ENTRY.unpack_from(index, cursor)
        cursor += ENTRY_SIZE
        if kind not in MEMBER_KINDS or member_flags:
            raise QelbinFormatError(f"unknown qelbin member kind or flags: {kind}, {member_flags}")
        fill = _fill(length)
        if cursor + length + fill > len(index):
            raise QelbinFormatError("truncated qelbin member path")
        raw = index[cursor:cursor + length]
        if any(index[cursor + length:cursor + length + fill]):
            raise QelbinFormatError("qelbin index padding must be zero")
        cursor += length + fill
        path = canonical_logical_path(raw)
        if path.encode() != raw:
            raise QelbinFormatError(f"qelbin member path is not canonical: {raw!r}")
        if raw in seen or raw.lower() in folded:
            raise QelbinFormatError(f"duplicate or case-colliding qelbin member path: {path}")
        if members and not members[-1][0].encode() < raw:
            raise QelbinFormatError("qelbin index paths are not strictly sorted")
        seen.add(raw)
        folded.add(raw.lower())
        members.append((path, kind, offset, payload_length, digest))
    if cursor != len(index):
        raise QelbinFormatError("qelbin index has trailing or missing bytes")
    if hashlib.sha256(index).digest() != index_digest:
        raise QelbinFormatError("qelbin index digest mismatch")

    result = []
    expected = HEADER_SIZE
    for path, kind, offset, payload_length, digest in members:
        if offset != _align(expected):
            raise QelbinFormatError(f"non-canonical qelbin member placement: {path}")
        end = offset + payload_length
        if end > index_offset:
            raise QelbinFormatError(f"qelbin member payload is out of bounds: {path}")
        if any(data[expected:offset]):
            raise QelbinFormatError("qelbin payload padding must be zero")
        payload = data[offset:end]
        if verify_member_digests and hashlib.sha256(payload).digest() != digest:
            raise QelbinFormatError(f"qelbin member digest mismatch: {path}")
        result.append(QelbinMember(path, kind, payload, offset))
        expected = end
    if _align(expected) != index_offset or any(data[expected:index_offset]):
        raise QelbinFormatError("qelbin payload region has a non-canonical trailing gap")
    return result
