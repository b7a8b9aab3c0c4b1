"""The executable eager plan of e+ e- -> mu+ mu-, as the plan probe prints it
after decoding the artifact's container, preparing its model parameters and
laying it out: its structure against the lowered container, and the NumPy
interpreter run on the dump alone reproducing e^4 (1 + cos^2 theta)."""

import json
import math
import os
import subprocess
from pathlib import Path

import numpy as np
import pytest

from tests.support.artifact_builder import (lowered_qed_eager_artifact, prepared_kernel_pack_text,
                                            qed_jit_kernel_pack)
from tests.support.eager_input import ALPHA
from tests.support.eager_interpreter import (QED_KERNELS, EagerContainer, dirac_wave_function,
                                             evaluate_executable)

BUILD = os.environ.get("CORVESTA_BUILD_DIR")
PROBE = Path(BUILD, "tests", "core", "engine", "eager_plan", "eager_plan_probe") if BUILD else None
pytestmark = pytest.mark.skipif(PROBE is None or not PROBE.exists(), reason="eager_plan_probe not built")

E4 = (4 * math.pi * ALPHA) ** 2


@pytest.fixture(scope="module")
def dump(tmp_path_factory):
    tmp = tmp_path_factory.mktemp("eager")
    builder, physics_path = lowered_qed_eager_artifact(tmp, alpha=ALPHA)
    root = builder.write()
    destination = tmp / "eager-runtime.qelbin"
    pack = tmp / "eager-kernel-pack.json"
    pack.write_text(prepared_kernel_pack_text(qed_jit_kernel_pack()), encoding="utf-8")
    done = subprocess.run([str(PROBE), "executable", str(root), str(pack), str(physics_path)], capture_output=True,
                          text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    out = json.loads(done.stdout)
    assert out["ok"], out
    return out, EagerContainer(destination.read_bytes())


def test_the_dump_has_the_shape_of_the_lowered_plan(dump):
    out, container = dump
    plan, identity = out["plan"], out["identity"]
    assert identity["normalization"] == 0.25 and identity["average_factor"] == 4
    assert identity["model_parameter_values"] == [ALPHA] and identity["external_is_initial"] == [1, 1, 0, 0]
    # Every value slot is four complex components, laid out in id order.
    assert plan["value_slots"] == [[4 * i, 4] for i in range(len(container.records("tables/values.bin")))]
    (stage,) = plan["stages"]
    kernels = [i["kernel_id"] for i in stage["invocations"]]
    assert kernels == sorted(kernels) == [0] * 4 + [1] * 4
    # One attachment per current here, each the first and only write.
    assert all(a["first_write"] for a in stage["attachments"])
    assert [a["factor"] for a in stage["attachments"]] == [[1, 0]] * 8
    assert stage["workspace_width"] == 4 * len(stage["unpropagated_finalizations"]) == 32
    assert plan["kernel_closures"] == []
    assert [c["coefficients"] for c in plan["direct_closures"]] == [[[1, 0], [-1, 0], [-1, 0], [-1, 0]]] * 16
    assert sorted(c["amplitude_index"] for c in plan["direct_closures"]) == list(range(16)) == \
        list(range(plan["amplitude_count"]))
    assert [g["amplitudes"] for g in plan["reduction_groups"]] == [[a] for a in range(16)]
    assert len(plan["color_contraction_terms"]) == 16
    domains = plan["selector_domains"]
    assert [] in domains["members"] and domains["coherent_group_ids"] == list(range(16))
    # The one colour selector is the contracted component; at full colour each
    # coherent group is its own contraction component (diagonal terms).
    assert out["color_ids"] == ["color:singlet"]
    assert out["coherent_groups"] == {"groups": 16, "terms": 16, "components": 16}


def test_the_identity_holds_the_full_source_records(dump):
    """The eight source records rebuilt from the canonical IR: legs counted
    from 1, the incoming pair as outgoing e- e+ with the physical code of the
    leg, source parameters tiling 0..32, and exactly the value slots that no
    finalization stores (the plan's initial values)."""
    out, container = dump
    plan, records = out["plan"], out["identity"]["sources"]
    rows = container.records("tables/sources.bin")
    assert [r["leg_label"] for r in records] == [row["external_label"] + 1 for row in rows] == [1, 1, 2, 2, 3, 3, 4, 4]
    assert [r["side"] for r in records] == ["initial"] * 4 + ["final"] * 4
    assert [r["crossing"] for r in records] == ["negate-incoming-momentum"] * 4 + ["identity"] * 4
    assert [(r["physical_pdg"], r["particle_id"]) for r in records][::2] == [(-11, 11), (11, -11), (-13, -13), (13, 13)]
    assert [r["source_helicity"] for r in records] == [-1, 1] * 4 == [r["spin_state"] for r in records]
    assert [(r["source_parameter_start"], r["source_parameter_stop"]) for r in records] == \
        [(4 * i, 4 * i + 4) for i in range(8)]
    assert all(r["color_state"] == {"accuracy": "full"} and r["source_kind"] == "external-wavefunction" for r in records)
    assert [r["helicity_ancestry"] for r in records] == [str(1 << (r["leg_label"] - 1)) for r in records]
    starts = [[r["value_slot"]["component_start"], r["dimension"]] for r in records]
    assert plan["initial_value_slots"] == starts
    slots = out["identity"]["momentum_slots"]
    assert sorted(tuple(s["external_labels"]) for s in slots) == sorted([(1,), (2,), (3,), (4,), (1, 2), (3, 4)])


def test_the_interpreter_on_the_dump_gives_the_textbook_value(dump):
    out, _ = dump
    rng = np.random.default_rng(23)
    n = 64
    axis = rng.normal(size=(n, 3))
    axis /= np.linalg.norm(axis, axis=1)[:, None]
    direction = rng.normal(size=(n, 3))
    direction /= np.linalg.norm(direction, axis=1)[:, None]
    energy = rng.uniform(0.5, 500.0, size=n)

    def four(d):
        return np.concatenate([energy[:, None], energy[:, None] * d], 1)

    momenta = np.stack([four(-axis), four(axis), four(-direction), four(direction)], 1)
    value = evaluate_executable(out, momenta, kernels=QED_KERNELS, wave_function=dirac_wave_function)
    expected = E4 * (1 + np.sum(axis * direction, 1) ** 2)
    assert np.max(np.abs(value / expected - 1)) < 1e-12
    for cos_theta, reference in ((0.3, 0.00980321625110687), (-0.5, 0.011242220471452832)):
        d = np.array([[math.sqrt(1 - cos_theta ** 2), 0.0, cos_theta]])
        p = np.stack([np.array([[7.0, 0, 0, -7.0]]), np.array([[7.0, 0, 0, 7.0]]),
                      np.concatenate([[[7.0]], -7.0 * d], 1), np.concatenate([[[7.0]], 7.0 * d], 1)], 1)
        got = evaluate_executable(out, p, kernels=QED_KERNELS, wave_function=dirac_wave_function)[0]
        assert got == pytest.approx(reference, rel=1e-12)
