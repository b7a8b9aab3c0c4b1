"""Writes on-the-fly artifacts as files, so that C++ tests load them without
an interpreter: `python -m tests.support.write_on_the_fly_fixtures DIR`
writes DIR/gg_gg-lc and DIR/gg_gg-full (g g > g g at leading and at full
colour, the artifacts of on_the_fly_artifact.gg_gg_artifact) and beside each
a .points file (DIR/gg_gg-lc.points): the model
parameter to set and physical momenta, one number a line (the parameter
name, its value, the point count, then points x 4 legs x (E, px, py, pz)),
and DIR/ee_mumu-execution.json, the direct manifest of the artifact
skeleton's e+ e- > mu+ mu- process (artifact_builder.on_the_fly_execution,
at full colour). Needs the extension module (the artifact's kernels and seed are the
engine's)."""

import shutil
import sys
from pathlib import Path

from tests.support import on_the_fly_artifact as oa
from tests.support.artifact_builder import canonical_json, on_the_fly_execution
from tests.support.recurrence import berends_giele as bg

import numpy as np

G = 1.1


def main(directory: str) -> None:
    out = Path(directory)
    out.mkdir(parents=True, exist_ok=True)
    p = bg.physical_points(np.random.default_rng(57), 500.0, 2, 6)
    lines = ["G", repr(G), str(len(p))] + [repr(float(v)) for v in np.asarray(p).ravel()]
    skeleton = {"id": "ee_mumu", "expression": "e+ e- > mu+ mu-", "color_accuracy": "full",
                "external_pdgs": [-11, 11, -13, 13]}
    (out / "ee_mumu-execution.json").write_text(canonical_json(on_the_fly_execution(skeleton)), encoding="utf-8")
    # The full-colour artifact is written first: the build waits on the
    # leading-colour points file, the last one written.
    for color in ("full", "lc"):
        target = out / f"gg_gg-{color}"
        shutil.rmtree(target, ignore_errors=True)
        oa.gg_gg_artifact(target, color).write()
        (out / f"gg_gg-{color}.points").write_text("\n".join(lines) + "\n", encoding="utf-8")


if __name__ == "__main__":
    main(sys.argv[1])
