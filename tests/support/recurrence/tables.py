"""Columnar tables as the engine reads them, and the input digests over them.

A table is any object with `name`, `row_count` and `columns`; a column has
`name` and `values`, a read-only NumPy array that owns its storage. The digest
of a table list is written here from its definition with hashlib and struct,
independently of the engine:

    u64 table count; per table: name (u64 length + UTF-8), u64 row count,
    u32 column count; per column: name, dtype text (both length-prefixed),
    u8 rank, u64 per dimension, then the raw little-endian element bytes.
"""

from __future__ import annotations

import hashlib
import struct
from types import SimpleNamespace
from typing import Iterable, List, Sequence, Tuple

import numpy as np

U8, U32, U64, I32 = "|u1", "<u4", "<u8", "<i4"
DIGEST = "digest"  # a u8 column of 32 bytes per row


def column(name: str, dtype: str, values) -> SimpleNamespace:
    """A read-only, owning column; `dtype` DIGEST takes 32-byte rows."""
    if dtype == DIGEST:
        rows = [bytes(v) for v in values]
        for row in rows:
            if len(row) != 32:
                raise ValueError(f"{name}: digest rows hold 32 bytes")
        array = np.frombuffer(b"".join(rows), dtype=U8).reshape(len(rows), 32).copy()
    else:
        array = np.array(list(values), dtype=dtype)
    array.setflags(write=False)
    return SimpleNamespace(name=name, values=array)


def table(name: str, row_count: int, columns: Sequence[SimpleNamespace]) -> SimpleNamespace:
    return SimpleNamespace(name=name, row_count=row_count, columns=list(columns))


def _prefixed(data: bytes) -> bytes:
    return struct.pack("<Q", len(data)) + data


def table_list_bytes(tables: Iterable[SimpleNamespace]) -> bytes:
    tables = list(tables)
    out = [struct.pack("<Q", len(tables))]
    for t in tables:
        out.append(_prefixed(t.name.encode()))
        out.append(struct.pack("<Q", t.row_count))
        out.append(struct.pack("<I", len(t.columns)))
        for c in t.columns:
            a = c.values
            out.append(_prefixed(c.name.encode()))
            out.append(_prefixed(a.dtype.str.encode()))
            out.append(struct.pack("<B", a.ndim))
            out.extend(struct.pack("<Q", d) for d in a.shape)
            out.append(np.ascontiguousarray(a).tobytes())
    return b"".join(out)


def tables_digest(abi: str, tables: Iterable[SimpleNamespace], *prefix: bytes) -> str:
    """SHA-256 over the length-prefixed ABI text, raw prefix bytes, then the tables."""
    h = hashlib.sha256()
    h.update(_prefixed(abi.encode()))
    for p in prefix:
        h.update(p)
    h.update(table_list_bytes(tables))
    return h.hexdigest()


def digest_of(text: str) -> bytes:
    """A stable nonzero 32-byte digest named by a text (test identities)."""
    return hashlib.sha256(text.encode()).digest()
