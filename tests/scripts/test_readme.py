"""README.md as its reader meets it: the Python blocks of the quick start
run in order, as written, in a fresh interpreter in an empty folder with the
checkout and the built package on the path; every relative link names a file
of the checkout."""

import json
import os
import re
import subprocess
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
README = ROOT / "README.md"

# Runs each block in one namespace, as one session would; a block's code
# keeps its README line numbers, so a traceback points into README.md.
DRIVER = """\
import json, sys
namespace = {"__name__": "__main__"}
for line, source in json.load(open(sys.argv[1])):
    exec(compile("\\n" * (line - 1) + source, sys.argv[2], "exec"), namespace)
"""


def python_blocks(text: str):
    """(first code line, code) of every ```python block, in order."""
    blocks, start, lines = [], None, text.splitlines()
    for number, line in enumerate(lines, 1):
        if start is None and line.strip() == "```python":
            start = number + 1
        elif start is not None and line.strip() == "```":
            blocks.append((start, "\n".join(lines[start - 1:number - 1]) + "\n"))
            start = None
    assert start is None, f"README.md: the ```python block of line {start - 1} is not closed"
    return blocks


def test_the_quick_start_runs_as_written(tmp_path):
    corvesta = pytest.importorskip("pyvorantel._corvesta")
    blocks = python_blocks(README.read_text(encoding="utf-8"))
    assert blocks, "README.md has no ```python block"
    (tmp_path / "blocks.json").write_text(json.dumps(blocks), encoding="utf-8")
    (tmp_path / "driver.py").write_text(DRIVER, encoding="utf-8")
    work = tmp_path / "work"
    work.mkdir()
    # The checkout first, as from its root; the package where this run found it.
    package_parent = Path(corvesta.__file__).resolve().parents[1]
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([str(ROOT), str(package_parent)]))
    done = subprocess.run([sys.executable, str(tmp_path / "driver.py"), str(tmp_path / "blocks.json"), str(README)],
                          cwd=work, env=env, capture_output=True, text=True, timeout=600)
    assert done.returncode == 0, done.stdout + done.stderr


def test_every_relative_link_names_a_file():
    text = README.read_text(encoding="utf-8")
    targets = [t for t in re.findall(r"\]\(([^)\s]+)\)", text) if not re.match(r"[a-z]+:", t)]
    assert targets, "README.md links to nothing"
    missing = [t for t in targets if not (ROOT / t.split("#", 1)[0]).is_file()]
    assert missing == []


def test_a_failing_block_is_reported_at_its_readme_line(tmp_path):
    """The driver's own contract: a fault in the second block names the
    README line it stands on."""
    text = "intro\n```python\nx = 1\n```\nmore\n\n```python\ny = x + 1\nassert y == 3\n```\n"
    blocks = python_blocks(text)
    assert blocks == [(3, "x = 1\n"), (8, "y = x + 1\nassert y == 3\n")]
    (tmp_path / "blocks.json").write_text(json.dumps(blocks), encoding="utf-8")
    (tmp_path / "driver.py").write_text(DRIVER, encoding="utf-8")
    done = subprocess.run([sys.executable, str(tmp_path / "driver.py"), str(tmp_path / "blocks.json"), "README.md"],
                          cwd=tmp_path, capture_output=True, text=True, timeout=60)
    assert done.returncode != 0
    assert 'File "README.md", line 9' in done.stderr and "AssertionError" in done.stderr
