"""The layering check of the test command (scripts/check_layers.py)."""

import importlib.util
import pathlib
import subprocess
import sys

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
SCRIPT = ROOT / "scripts" / "check_layers.py"

_spec = importlib.util.spec_from_file_location("check_layers", SCRIPT)
check_layers = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(check_layers)

# A small tree: two core modules in order, the JIT's neutral folder and two
# back ends side by side, the Python module on top.
TABLE = """\
core/low
core/high
jit
jit/amd jit/arm
python
[exceptions]
"""
MODULES = {
    "core/low": "corvesta_module(NAME corvesta_low SOURCES low.cpp DEPENDS fmt::fmt)\n",
    "core/high": "corvesta_module(NAME corvesta_high SOURCES high.cpp DEPENDS corvesta_low)\n",
    "jit": "corvesta_module(NAME corvesta_jit_core SOURCES a.cpp PUBLIC_DEPENDS corvesta_low)\n",
    "jit/amd": "corvesta_module(NAME corvesta_jit_amd SOURCES b.cpp PUBLIC_DEPENDS corvesta_jit_core)\n",
    "jit/arm": "corvesta_module(NAME corvesta_jit_arm SOURCES c.cpp PUBLIC_DEPENDS corvesta_jit_core)\n",
}


def tree(tmp_path, files, table=TABLE):
    """Writes the small tree with `files` ({path: text}; None leaves a file
    out) added; returns the check's errors."""
    (tmp_path / "scripts").mkdir()
    (tmp_path / "scripts" / "layers.txt").write_text(table)
    (tmp_path / "python").mkdir()
    base = {f"{folder}/CMakeLists.txt": text for folder, text in MODULES.items()}
    base.update({
        "core/low/low.hpp": "#pragma once\n#include <vector>\n",
        "core/low/detail/bits.hpp": "#pragma once\n",
        "core/low/low.cpp": '#include "core/low/low.hpp"\n#include "core/low/detail/bits.hpp"\n',
        "core/high/high.cpp": '#include "core/high/high.hpp"\n#include "core/low/low.hpp"\n',
        "core/high/high.hpp": "#pragma once\n",
        "jit/native_backend.hpp": "#pragma once\n",
        "jit/amd/b.cpp": '#include "jit/native_backend.hpp"\n#include "core/low/low.hpp"\n',
        "python/module.cpp": '#include "core/high/high.hpp"\n#include "jit/amd/b.hpp"\n',
    })
    base.update(files)
    for path, text in base.items():
        if text is None:
            continue
        target = tmp_path / path
        target.parent.mkdir(parents=True, exist_ok=True)
        target.write_text(text)
    return check_layers.check(str(tmp_path), str(tmp_path / "scripts" / "layers.txt"))


def test_the_sound_tree_passes(tmp_path):
    assert tree(tmp_path, {}) == []


@pytest.mark.parametrize("files, expected", [
    # An include of a module above.
    ({"core/low/up.cpp": '#include "core/high/high.hpp"\n'},
     'core/low/up.cpp:1: core/high/high.hpp  (core/high is not below core/low)'),
    # Angle brackets and spaces after the hash name the header just the same.
    ({"core/low/up.cpp": "// a comment line\n#  include <core/high/high.hpp>\n"},
     'core/low/up.cpp:2: core/high/high.hpp  (core/high is not below core/low)'),
    # The neutral JIT includes no back end's header ...
    ({"jit/host.cpp": '#include "jit/amd/asm.hpp"\n'},
     'jit/host.cpp:1: jit/amd/asm.hpp  (jit/amd is not below jit)'),
    # ... and no back end another's (peers of one layer).
    ({"jit/arm/c.cpp": '#include "jit/amd/asm.hpp"\n'},
     'jit/arm/c.cpp:1: jit/amd/asm.hpp  (jit/amd is not below jit/arm)'),
    # An include written from the including file's folder names the same
    # header the compiler finds, with or without "..".
    ({"jit/host.cpp": '#include "amd/asm.hpp"\n', "jit/amd/asm.hpp": "#pragma once\n"},
     'jit/host.cpp:1: jit/amd/asm.hpp  (jit/amd is not below jit)'),
    ({"jit/amd/d.cpp": '#include "../arm/c.hpp"\n', "jit/arm/c.hpp": "#pragma once\n"},
     'jit/amd/d.cpp:1: jit/arm/c.hpp  (jit/arm is not below jit/amd)'),
    ({"core/low/up.cpp": '#include "core/low/../high/high.hpp"\n'},
     'core/low/up.cpp:1: core/high/high.hpp  (core/high is not below core/low)'),
    # Another module's private header, even one below.
    ({"core/high/peek.cpp": '#include "core/low/detail/bits.hpp"\n'},
     'core/high/peek.cpp:1: core/low/detail/bits.hpp  (a private header of core/low)'),
    ({"core/high/peek.cpp": '#include "core/low/low_internal.hpp"\n'},
     'core/high/peek.cpp:1: core/low/low_internal.hpp  (a private header of core/low)'),
    # A CMake link to a module above, by either spelling.
    ({"core/low/CMakeLists.txt": "corvesta_module(NAME corvesta_low SOURCES low.cpp\n  DEPENDS corvesta_high)\n"},
     'core/low/CMakeLists.txt: corvesta_low links corvesta_high  (core/high is not below core/low)'),
    ({"core/low/CMakeLists.txt": MODULES["core/low"] + "target_link_libraries(corvesta_low PRIVATE corvesta_high)\n"},
     'core/low/CMakeLists.txt: corvesta_low links corvesta_high  (core/high is not below core/low)'),
    # The root's aggregate of every module, by either spelling: below the
    # top it is a link to the modules above (and to the linking one).
    ({"core/low/CMakeLists.txt": "corvesta_module(NAME corvesta_low SOURCES low.cpp DEPENDS corvesta_core)\n"},
     'core/low/CMakeLists.txt: corvesta_low links corvesta_core, every module up to jit/arm'
     '  (jit/arm is not below core/low)'),
    ({"jit/arm/CMakeLists.txt": MODULES["jit/arm"] + "target_link_libraries(corvesta_jit_arm PRIVATE corvesta_core)\n"},
     'jit/arm/CMakeLists.txt: corvesta_jit_arm links corvesta_core, every module up to jit/arm'
     '  (jit/arm is not below jit/arm)'),
    # A module the table does not place.
    ({"core/new/CMakeLists.txt": "corvesta_module(NAME corvesta_new SOURCES n.cpp)\n"},
     'core/new: a module missing from scripts/layers.txt'),
])
def test_each_broken_rule_is_reported(tmp_path, files, expected):
    assert tree(tmp_path, files) == [expected]


def test_a_comment_or_an_own_private_header_is_no_dependency(tmp_path):
    files = {
        "core/low/CMakeLists.txt": "# DEPENDS corvesta_high once\n" + MODULES["core/low"],
        "core/low/x.cpp": '// #include "core/high/high.hpp" is not needed\n#include "core/low/detail/bits.hpp"\n',
    }
    assert tree(tmp_path, files) == []


def test_the_top_may_link_the_aggregate_of_every_module(tmp_path):
    files = {"python/CMakeLists.txt": "add_library(_corvesta MODULE module.cpp)\n"
                                      "target_link_libraries(_corvesta PRIVATE corvesta_core)\n"}
    assert tree(tmp_path, files) == []


def test_known_exceptions_are_consumed_and_stale_ones_reported(tmp_path):
    table = TABLE + ("core/low -> core/high include: kept for now\n"
                     "core/high -> core/low private: shared bits\n"
                     "core/low -> core/high link: never happens\n")
    files = {"core/low/up.cpp": '#include "core/high/high.hpp"\n',
             "core/high/peek.cpp": '#include "core/low/detail/bits.hpp"\n'}
    assert tree(tmp_path, files, table) == [
        "scripts/layers.txt: the exception core/low -> core/high link no longer occurs"]


# core/low shares its state header with core/high and one back end only;
# its own sources include it freely.
RESTRICTED = TABLE.replace("[exceptions]\n", "[restricted]\ncore/low/state.hpp: core/high jit/amd\n[exceptions]\n")
SHARING = {
    "core/low/state.hpp": "#pragma once\n",
    "core/low/own.cpp": '#include "core/low/state.hpp"\n',
    "core/high/writes.cpp": '#include "core/low/state.hpp"\n',
    "jit/amd/writes.cpp": '#include "core/low/low.hpp"\n#include "../../core/low/state.hpp"\n',
}


@pytest.mark.parametrize("files, expected", [
    ({}, []),
    # A module above that the line does not name, a peer of a named one ...
    ({"jit/arm/peek.cpp": '#include "core/low/state.hpp"\n'},
     ["jit/arm/peek.cpp:1: core/low/state.hpp  (a restricted header of core/low)"]),
    # ... or the top, which may include every other header.
    ({"python/peek.cpp": '#include "core/high/high.hpp"\n#include <core/low/state.hpp>\n'},
     ["python/peek.cpp:2: core/low/state.hpp  (a restricted header of core/low)"]),
    # A named module that no longer includes the header, and a header gone.
    ({"jit/amd/writes.cpp": None},
     ["scripts/layers.txt: jit/amd no longer includes the restricted header core/low/state.hpp"]),
    ({"core/low/state.hpp": None},
     ["scripts/layers.txt: the restricted header core/low/state.hpp no longer exists"]),
])
def test_a_restricted_header_is_shared_only_with_the_modules_of_its_line(tmp_path, files, expected):
    assert tree(tmp_path, {**SHARING, **files}, RESTRICTED) == expected


@pytest.mark.parametrize("table, message", [
    ("core/low\ncore/low\n", "core/low is listed twice"),
    ("core/low\n[exceptions]\ncore/low -> core/high: no kind\n", "an exception reads"),
    ("core/low\ncore/high\n[restricted]\ncore/low/a.hpp core/high\n",
     "layers.txt:4: a restricted header reads 'HEADER: MODULE...'"),
    ("core/low\n[restricted]\ncore/low/a.hpp: core/hihg\n", "layers.txt:3: core/hihg is no module of the table"),
    ("core/low\ncore/high\n[restricted]\ncore/low/a.hpp: core/high\ncore/low/a.hpp: core/high\n",
     "layers.txt:5: core/low/a.hpp is listed twice"),
])
def test_a_malformed_table_fails_with_its_line(tmp_path, table, message):
    (tmp_path / "scripts").mkdir()
    (tmp_path / "scripts" / "layers.txt").write_text(table)
    done = subprocess.run([sys.executable, str(SCRIPT), str(tmp_path)], capture_output=True, text=True)
    assert done.returncode == 1 and message in done.stdout


def test_the_source_tree_keeps_its_layers():
    done = subprocess.run([sys.executable, str(SCRIPT), str(ROOT)], capture_output=True, text=True)
    assert done.returncode == 0, done.stdout
