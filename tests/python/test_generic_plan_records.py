"""The generic plan's member records read from a fragment that Python's json
writes: a small scalar 2 -> 2 plan (tests/support/artifact_builder.py), read
by the C++ records through tests/core/engine/generic_plan/generic_plan_probe
and compared member by member with what was written; the array form of the
same records reads identically; a fault deep inside is reported with the
line and column that Python finds for it in the text."""

import copy
import json
import os
import subprocess
from pathlib import Path

import pytest

from tests.support.artifact_builder import generic_plan_fragment, plan_positional_form

_BUILD_DIR = os.environ.get("CORVESTA_BUILD_DIR")
PROBE = Path(_BUILD_DIR) / "tests" / "core" / "engine" / "generic_plan" / "generic_plan_probe" if _BUILD_DIR else None

pytestmark = pytest.mark.skipif(PROBE is None or not PROBE.exists(), reason="generic_plan_probe is not built")

# Members declared f64 that the fragment writes as JSON integers.
INTEGER_WRITTEN_F64 = {"model_particles[1].mass", "model_parameters[0].default"}


def read_fragments(tmp_path, texts):
    paths = []
    for i, text in enumerate(texts):
        p = tmp_path / f"fragment-{i}.json"
        p.write_text(text, encoding="utf-8")
        paths.append(str(p))
    out = subprocess.run([str(PROBE), *paths], check=True, capture_output=True, text=True).stdout
    lines = out.split("\n")
    assert lines[-1] == ""
    assert len(lines) - 1 == len(texts)
    return lines[:-1]


def compare(expected, actual, path, widened):
    """Member by member: same keys in the same (declaration) order, same
    values; a JSON integer written for a binary64 member comes back as that
    float (recorded in `widened`)."""
    if isinstance(expected, dict):
        assert isinstance(actual, dict), path
        assert list(actual) == list(expected), f"{path}: members {list(actual)} != {list(expected)}"
        for key, value in expected.items():
            compare(value, actual[key], f"{path}.{key}" if path else key, widened)
    elif isinstance(expected, list):
        assert isinstance(actual, list) and len(actual) == len(expected), path
        for i, (e, a) in enumerate(zip(expected, actual)):
            compare(e, a, f"{path}[{i}]", widened)
    elif isinstance(expected, bool) or expected is None or isinstance(expected, str):
        assert type(actual) is type(expected) and actual == expected, f"{path}: {actual!r} != {expected!r}"
    elif isinstance(expected, float):
        assert type(actual) is float and actual == expected, f"{path}: {actual!r} != {expected!r}"
    else:
        assert isinstance(expected, int)
        if type(actual) is float:
            assert actual == float(expected), path
            widened.add(path)
        else:
            assert type(actual) is int and actual == expected, f"{path}: {actual!r} != {expected!r}"


def test_fragment_reads_member_by_member_in_both_forms(tmp_path):
    fragment = generic_plan_fragment()
    positional = {member: plan_positional_form(value) for member, value in fragment.items()}
    lines = read_fragments(tmp_path, [json.dumps(fragment, indent=2), json.dumps(positional), json.dumps(fragment)])
    for line in lines:
        assert line.startswith("ok "), line
    read_back = json.loads(lines[0][3:])
    widened = set()
    compare(fragment, read_back, "", widened)
    assert widened == INTEGER_WRITTEN_F64
    # The array form and the compact text give the very same records.
    assert lines[1] == lines[0]
    assert lines[2] == lines[0]


def _position(text, offset):
    line = text.count("\n", 0, offset) + 1
    return line, offset - (text.rfind("\n", 0, offset) + 1)


def test_deep_fault_reports_its_position_in_the_text(tmp_path):
    cases = []
    # A wrong enumeration name: positioned just past the string.
    bad_kind = copy.deepcopy(generic_plan_fragment())
    bad_kind["value_storage"]["value_slots"][5]["propagator"]["kind"] = "Scalar"
    text = json.dumps(bad_kind, indent=2)
    line, column = _position(text, text.index('"Scalar"') + len('"Scalar"'))
    cases.append((text, "unknown variant `Scalar`, expected one of `identity`, `scalar`, `weyl-fermion`, "
                        f"`dirac-fermion`, `vector`, `spin2`, `custom`, `unsupported` at line {line} column {column}"))
    # A missing member: positioned at the closing brace of its record.
    missing = copy.deepcopy(generic_plan_fragment())
    del missing["stages"][0]["interactions"][0]["lowering"]["coupling_mode"]
    text = json.dumps(missing, indent=2)
    brace = text.index("}", text.index('"output_role"')) + 1
    line, column = _position(text, brace)
    cases.append((text, f"missing field `coupling_mode` at line {line} column {column}"))
    # An i32 beyond its range inside a source record's identity.
    wide = copy.deepcopy(generic_plan_fragment())
    wide["source_fill"]["sources"][2]["source_ir"]["identity"]["anti_pdg_label"] = 2**31
    text = json.dumps(wide, indent=2)
    line, column = _position(text, text.index(str(2**31)) + len(str(2**31)))
    cases.append((text, f"invalid value: integer `2147483648`, expected i32 at line {line} column {column}"))
    lines = read_fragments(tmp_path, [t for t, _ in cases])
    for (_, message), got in zip(cases, lines):
        assert got == "err " + message
