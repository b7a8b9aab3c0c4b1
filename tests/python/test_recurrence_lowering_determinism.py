"""The published plan does not depend on the interpreter's string hashing:
the generator's inputs and the lowering are run in fresh interpreters with
different hash seeds, and the container bytes must be identical."""

import hashlib
import os
import subprocess
import sys
from pathlib import Path

import pytest

import pyvorantel._corvesta as c

ROOT = Path(__file__).resolve().parents[2]

SCRIPT = r"""
import hashlib, sys
from pathlib import Path
sys.path.insert(0, sys.argv[1])
import pyvorantel._corvesta as c
from tests.support.recurrence import direct_templates as dt, lowering, processes, template_input as ti
process = {"gg-ggg": lambda: processes.gluons(5), "uubar-gg": processes.uubar_gg,
           "ee-mumu": processes.ee_mumu_flavours, "phi4-6": lambda: processes.phi4(6)}[sys.argv[2]]()
templates = ti.template_rows(process.model).build()
destination = Path(sys.argv[3])
result = c._lower_recurrence_direct_v2(process.builder_rows().build(), templates,
                                       dt.canonical(dt.model_catalog(process.model)),
                                       templates.prepared_kernel_pack_digest, lowering.SCHEDULE, str(destination),
                                       **lowering.OPTIONS)
print(c.__file__, hashlib.sha256(destination.read_bytes()).hexdigest(),
      result["inspection_summary"]["semantic_digest"])
"""


@pytest.mark.parametrize("process", ["gg-ggg", "uubar-gg", "ee-mumu", "phi4-6"])
def test_three_hash_seeds_publish_identical_bytes(tmp_path, process):
    digests = set()
    for seed in ("0", "1", "4242"):
        # The child imports the same extension module as this interpreter.
        env = {**os.environ, "PYTHONHASHSEED": seed, "PYTHONPATH": os.pathsep.join(sys.path)}
        out = subprocess.run([sys.executable, "-c", SCRIPT, str(ROOT), process, str(tmp_path / f"{seed}.qelbin")],
                             env=env, capture_output=True, text=True, check=True)
        digests.add(out.stdout.strip())
    assert len(digests) == 1, digests
    assert digests.pop().startswith(str(Path(c.__file__)))
