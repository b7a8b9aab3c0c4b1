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


# Python's own escaper for strings: what json.dumps(text, ensure_ascii=True)
# returns, without the encoder's layers around it. Manifests are millions of
# small values (a test run writes some 1.8 million), so the containers below
# write their plain str, int and float members inline and recurse only for
# the rest; every other value takes the general road of _write_value.
_ascii_string = json.encoder.encode_basestring_ascii
_float_repr = float.__repr__
_int_repr = int.__repr__


def _plain_float(value: float) -> str:
    text = _float_repr(value)
    # Plain notation holds only digits, the point and the sign; an exponent
    # ("e") or a non-finite value ("inf", "nan") goes through canonical_float.
    return canonical_float(value) if "e" in text or "n" in text else text


def _write_value(value: Any, out: list) -> None:
    if value is None or isinstance(value, (bool, str)):
        out.append(json.dumps(value, ensure_ascii=True))
    elif isinstance(value, int):
        out.append(str(value))
    elif isinstance(value, float):
        out.append(canonical_float(value))
    elif isinstance(value, (list, tuple, dict)):
        _write(value, out)
    else:
        raise TypeError(f"{type(value).__name__} is not a JSON value")


def _write_member(value: Any, out: list) -> None:
    kind = type(value)
    if kind is str:
        out.append(_ascii_string(value))
    elif kind is int:
        out.append(_int_repr(value))
    elif kind is float:
        out.append(_plain_float(value))
    elif kind is list or kind is tuple or kind is dict:
        _write(value, out)
    else:
        _write_value(value, out)


def _write(value: Any, out: list) -> None:
    if not isinstance(value, (list, tuple, dict)):
        _write_value(value, out)
        return
    append = out.append
    if isinstance(value, dict):
        append("{")
        for i, key in enumerate(sorted(value)):
            if not isinstance(key, str):
                raise TypeError(f"object key {key!r} is not a string")
            append(("," if i else "") + _ascii_string(key) + ":")
            member = value[key]
            kind = type(member)
            if kind is str:
                append(_ascii_string(member))
            elif kind is int:
                append(_int_repr(member))
            elif kind is float:
                append(_plain_float(member))
            else:
                _write_member(member, out)
        append("}")
        return
    append("[")
    for i, element in enumerate(value):
        if i:
            append(",")
        kind = type(element)
        if kind is str:
            append(_ascii_string(element))
        elif kind is int:
            append(_int_repr(element))
        elif kind is float:
            append(_plain_float(element))
        else:
            _write_member(element, out)
    append("]")


def canonical_dumps(value: Any) -> str:
    out: list = []
    _write(value, out)
    return "".join(out)


def canonical_sha256_hex(value: Any) -> str:
    return hashlib.sha256(canonical_dumps(value).encode("ascii")).hexdigest()
