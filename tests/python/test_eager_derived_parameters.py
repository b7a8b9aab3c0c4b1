"""Derived model parameters of an eager runtime: the pack's model-parameter
kernel (a compiled complex evaluator of the artifact's native library)
recomputes them after every update. The e+ e- -> mu+ mu- artifact of the
coupling convention gets a derived parameter "aux" = alpha_ew / alpha_0 that
scales the muon vertex's coupling: doubling alpha_ew quadruples the
normalisation and, through aux = 2 at the muon vertex, quadruples |M|^2
once more."""

import numpy as np
import pytest

from tests.python.test_eager_runtime import ALPHA_EW, TOLERANCE, random_momenta
from tests.support import eager_input as E
from tests.support.artifact_builder import qed_eager_runtime_artifact

c = pytest.importorskip("pyvorantel._corvesta")

AUX = {"name": "aux", "kind": "derived", "default_real": 1.0, "default_imaginary": 0.0, "mutable": False}


def derived_artifact(root, *, derivation=(["normalization.alpha_ew"], ["aux"], f"out[0] = in[0] / {E.ALPHA!r};")):
    b = E.ee_to_mumu(coupling_convention=True)
    b.parameter("aux", 1.0, kind="derived_parameter_component", derived=True)
    # The muon vertex takes its coupling from aux (the kernel keeps its
    # 1/sqrt(2)), through the coupling's real part as output factor.
    coupling = b.coupling(1.0, parameter_names=[b.string("aux")])
    for row in b.rows["interactions"]:
        if row["kernel_id"] == E.KERNEL_MUON_CURRENT:
            row.update(coupling_id=coupling, output_factor_source=1,
                       coupling_factor_id=b.rows["couplings"][coupling]["constant_factor_id"])
    return qed_eager_runtime_artifact(root, coupling_convention=True, lowering_input=b.build(),
                                      physics_parameters=[AUX], derivation=derivation).write()


@pytest.fixture(scope="module")
def artifact(tmp_path_factory):
    return derived_artifact(tmp_path_factory.mktemp("derived") / "art")


def test_a_derived_parameter_follows_the_parameters_it_is_derived_from(artifact):
    runtime = c.Runtime(str(artifact))
    momenta, expected = random_momenta(40, 31)
    at_load = np.asarray(runtime.evaluate(momenta))
    assert np.all(np.abs(at_load / expected - 1) < TOLERANCE)
    runtime.set_model_parameter(ALPHA_EW, 2 * E.ALPHA)
    doubled = np.asarray(runtime.evaluate(momenta))
    # (8 pi alpha)^2 doubles twice, aux^2 = 4 at the muon vertex.
    assert np.all(np.abs(doubled / (16 * expected) - 1) < TOLERANCE)
    fresh = c.Runtime(str(artifact), model_parameters={ALPHA_EW: 2 * E.ALPHA})
    assert np.array_equal(np.asarray(fresh.evaluate(momenta)), doubled)
    runtime.set_model_parameter(ALPHA_EW, E.ALPHA)
    assert np.array_equal(np.asarray(runtime.evaluate(momenta)), at_load)


@pytest.mark.parametrize("derivation,kind,message", [
    pytest.param((["normalization.alpha_ew"], ["other"], "out[0] = in[0];"), c.ArtifactError,
                 "prepared derivation kernel does not output runtime parameter aux", id="output-missing"),
    # The prepared-parameter step meets an unknown input name first.
    pytest.param((["no_such_parameter"], ["aux"], "out[0] = in[0];"), c.ArtifactError,
                 "prepared parameter no_such_parameter is absent from the process runtime schema", id="input-unknown"),
])
def test_a_derivation_kernel_that_does_not_fit_the_schema_is_refused(tmp_path, derivation, kind, message):
    root = derived_artifact(tmp_path / "art", derivation=derivation)
    with pytest.raises(kind) as caught:
        c.Runtime(str(root))
    assert str(caught.value) == message
