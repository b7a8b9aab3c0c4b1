"""Every model parameter a generated artifact declares mutable moves a value:
set at load to another value, it changes the totals at a few points. A
parameter that nothing reads (the fine-structure constant beside kernels
that carry e, aEW or aS beside the couplings ee and G that only depend on
them in the catalogue) is declared immutable, and every lane refuses an
update of it rather than let it pass silently for a physics change."""

import json

import numpy as np
import pytest

from tests.support import compiled_manifest as cm
from tests.support import eager_input as E
from tests.support import on_the_fly_artifact as oa
from tests.support.artifact_builder import qed_eager_runtime_artifact
from tests.support.recurrence import artifact, processes
from tests.support.recurrence import berends_giele as bg

c = pytest.importorskip("pyvorantel._corvesta")


def massless(final_count):
    return bg.physical_points(np.random.default_rng(5), 500.0, final_count, 4)


def top_pair():
    return bg.gg_ttbar_points(173.0, 4, 3)[1]


QCD_TOP = artifact.prepared_parameter_ids("qcd-top")

# (artifact kind, its builder over a root, the points it is evaluated at)
KINDS = [
    ("eager-e-in-kernels", lambda r: qed_eager_runtime_artifact(r).write(), lambda: massless(2)),
    ("eager-coupling-convention", lambda r: qed_eager_runtime_artifact(r, coupling_convention=True).write(),
     lambda: massless(2)),
    ("eager-jit-e-in-kernels", lambda r: qed_eager_runtime_artifact(r, backend="jit").write(), lambda: massless(2)),
    ("on-the-fly-qed", lambda r: oa.ee_mumu_artifact(r).write(), lambda: massless(2)),
    ("on-the-fly-qcd", lambda r: oa.gg_gg_artifact(r).write(), lambda: massless(2)),
    ("recurrence-qed", lambda r: artifact.lowered_artifact(r, processes.ee_mumu_flavours(), "qed-flavours",
                                                           prepared=True).builder.write(), lambda: massless(2)),
    ("recurrence-qcd", lambda r: artifact.lowered_artifact(r, processes.gluons(4), "qcd").builder.write(),
     lambda: massless(2)),
    ("recurrence-massive-top", lambda r: artifact.lowered_artifact(
        r, processes.gg_ttbar(0), "qcd-top", prepared=True, color="full", reducer="direct",
        parameters={QCD_TOP["param:G"]: 1.2, QCD_TOP["param:MT"]: 173.0}).builder.write(), top_pair),
    ("compiled", lambda r: cm.compiled_artifact(r).write(), lambda: massless(2)),
]


@pytest.mark.parametrize("build,make_points", [k[1:] for k in KINDS], ids=[k[0] for k in KINDS])
def test_every_mutable_parameter_moves_a_value(tmp_path, build, make_points):
    root = str(build(tmp_path / "art"))
    p = make_points()
    runtime = c.Runtime(root)
    base = np.asarray(runtime.evaluate(p))
    assert np.all(base > 0)
    declared = json.loads(runtime.physics_json())["model_parameters"]
    mutable = [q for q in declared if q["mutable"]]
    for q in mutable:
        changed = 1.5 * q["default_real"] if q["default_real"] != 0 else 0.5
        moved = np.asarray(c.Runtime(root, model_parameters={q["name"]: changed}).evaluate(p))
        assert np.max(np.abs(moved / base - 1)) > 1e-3, q["name"]
    for q in declared:
        if q["mutable"]:
            continue
        with pytest.raises(c.ModelParameterError) as refused:
            runtime.set_model_parameter(q["name"], 2.0)
        assert refused.value.args == (f"model parameter {q['name']} is derived or immutable",)
    assert np.array_equal(np.asarray(runtime.evaluate(p)), base)
