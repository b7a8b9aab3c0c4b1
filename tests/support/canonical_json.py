"""The canonical JSON form that digests are taken over, written independently
of the engine: sorted keys, no whitespace, ASCII escapes (Python's json for
strings), integers in decimal, binary64 as the shortest round-trip digits in
plain notation for decimal exponents -5..15 and exponent notation otherwise
(0.00001, 1e-06, 1e+16).

Python's repr already lays binary64 out that way except for the decade
1e-05 <= |x| < 1e-04, which it writes in exponent notation; only that decade
is rewritten here.
"""

import hashlib
import json
import math
from typing import Any


def canonical_float(value: float) -> str:
    if not math.isfinite(value):
        raise ValueError(f"non-finite number {value!r} has no canonical form")
    text = repr(value)
    mantissa, sep, exponent = text.partition("e")
    if not sep or int(exponent) != -5:
        return text
    sign = "-" if mantissa.startswith("-") else ""
    digits = mantissa.lstrip("-").replace(".", "")
    return f"{sign}0.0000{digits}"


def _write(value: Any, out: list) -> None:
    if value is None or isinstance(value, (bool, str)):
        out.append(json.dumps(value, ensure_ascii=True))
    elif isinstance(value, int):
        out.append(str(value))
    elif isinstance(value, float):
        out.append(canonical_float(value))
    elif isinstance(value, (list, tuple)):
        out.append("[")
        for i, element in enumerate(value):
            if i:
                out.append(",")
            _write(element, out)
        out.append("]")
    elif isinstance(value, dict):
        out.append("{")
        for i, key in enumerate(sorted(value)):
            if not isinstance(key, str):
                raise TypeError(f"object key {key!r} is not a string")
            if i:
                out.append(",")
            out.append(json.dumps(key, ensure_ascii=True))
            out.append(":")
            _write(value[key], out)
        out.append("}")
    else:
        raise TypeError(f"{type(value).__name__} is not a JSON value")


def canonical_dumps(value: Any) -> str:
    out: list = []
    _write(value, out)
    return "".join(out)


def canonical_sha256_hex(value: Any) -> str:
    return hashlib.sha256(canonical_dumps(value).encode("ascii")).hexdigest()
