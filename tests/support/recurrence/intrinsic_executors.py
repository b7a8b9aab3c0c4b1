"""The built-in executors of a model's direct-template catalogue, for the
direct plan runtime probe: per executor ID its role and intrinsic id, the
intrinsic scale of a contribution (coupling parameter times a constant) and
the particle of every (source template, spin state) of a source.

The scales make the engine's vertices the textbook colour-ordered Feynman
rules of berends_giele.py: the three-vector kernel 2(A.pB)B - 2(B.pA)A +
(pA - pB)(A.B) is the three-gluon vertex times sqrt2 / i on conserved
currents, and the four-gluon vertex is the exchange of the auxiliary tensor
(A^B).C, whose two orders the lowering already adds with their colour signs,
times i / 2.  The Feynman propagator kernel is -i/p^2 as in the reference."""

from __future__ import annotations

import math
from typing import Dict, List

from . import direct_templates as dt
from . import template_input as ti

CONTRIBUTIONS = {
    "tr:gluon+gluon>gluon": ("corvesta.recurrence-intrinsic.color-ordered-three-vector.v1", (0.0, 1 / math.sqrt(2))),
    "tr:gluon+gluon>gluon-tensor": ("corvesta.recurrence-intrinsic.vector-wedge-vector.v1", (1.0, 0.0)),
    "tr:gluon-tensor+gluon>gluon": ("corvesta.recurrence-intrinsic.antisymmetric-tensor-vector.v1", (0.0, 0.5)),
}
FINALIZATIONS = {"prop:gluon": "corvesta.recurrence-intrinsic.vector-propagator-feynman.v1",
                 dt.IDENTITY_FINALIZER: dt.IDENTITY_FINALIZER}
CLOSURES = {"closure:gluon.gluon": "corvesta.closure-reduce.v1:vector"}
SPIN_KIND = {"vector": 3}
# The coupling of every vertex is the model's first parameter value.
COUPLING_PARAMETER = 0


def executor_lines(model: str) -> List[str]:
    """One line per executor ID of model_catalog(model), in ID order."""
    sources: Dict[str, int] = ti.source_ids(model)
    families = dict(ti.EXTERNAL_STATES[model])
    lines = []
    for t in dt.model_catalog(model)["templates"]:
        name = t["semantic_template_ids"][0]
        role = t["role"]
        line = f"{t['direct_executor_id']} none"
        if role == "source" and name in sources:
            _, state, _, sign = name.split(":")
            spin = SPIN_KIND.get(families.get(f"cs:{state}"))
            if spin is not None:
                h = -1 if sign == "m" else 1
                line = f"{t['direct_executor_id']} source corvesta.source-fill.{state} {sources[name]}:{h}:{spin}:0:{h}"
        elif role == "contribution" and name in CONTRIBUTIONS:
            intrinsic, (re, im) = CONTRIBUTIONS[name]
            line = f"{t['direct_executor_id']} contribution {intrinsic} 1 {COUPLING_PARAMETER} {re!r} {im!r}"
        elif role == "finalization" and name in FINALIZATIONS:
            line = f"{t['direct_executor_id']} finalization {FINALIZATIONS[name]}"
        elif role == "closure" and name in CLOSURES:
            line = f"{t['direct_executor_id']} closure {CLOSURES[name]}"
        lines.append(line)
    return lines


LOWERING_OPTIONS = dict(point_tile_size=64, workspace_mib=64, relation_discovery_mode="off",
                        relation_discovery_precision_digits=96, relation_discovery_probe_count=4,
                        relation_discovery_verification_probe_count=4, relation_discovery_relative_tolerance=1e-70,
                        relation_discovery_absolute_tolerance=1e-80, relation_discovery_seed=1348032079,
                        color_accuracy="lc")


def write_lowered_gluon_plans(folder, counts=(4, 5, 6)) -> list:
    """Lowers g g -> (n - 2) g at leading colour with _lower_recurrence_direct_v2
    and writes, per process, the plan payload and its executor file (the
    direct plan runtime bench, bench/recurrence)."""
    from pathlib import Path

    import pyvorantel._corvesta as c

    from . import processes
    from ..qelbin import read_qelbin

    folder = Path(folder)
    folder.mkdir(parents=True, exist_ok=True)
    templates = ti.template_rows("qcd").build()
    catalog = dt.model_catalog("qcd")
    written = []
    for n in counts:
        name = "gg-" + "g" * (n - 2)
        container = folder / f"{name}.qelbin"
        if container.exists():
            container.unlink()
        c._lower_recurrence_direct_v2(processes.gluons(n).builder_rows().build(), templates, dt.canonical(catalog),
                                      templates.prepared_kernel_pack_digest, "5c" * 32, str(container),
                                      **LOWERING_OPTIONS)
        (member,) = read_qelbin(container.read_bytes())
        (folder / f"{name}.plan").write_bytes(member.payload)
        (folder / f"{name}.executors").write_text(
            f"catalog {catalog['catalog_digest']}\n" + "\n".join(executor_lines("qcd")) + "\n")
        written.append(folder / f"{name}.plan")
    return written


if __name__ == "__main__":
    import sys

    for path in write_lowered_gluon_plans(sys.argv[1]):
        print(path)
