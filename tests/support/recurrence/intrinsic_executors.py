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
