"""A point evaluated alone takes the one-point road of its family (the
fused fanouts and interaction stages in place of the row kernels): the
on-the-fly query family of g g -> g g g at leading and at full colour, and
the persisted helicity family of a contracted-colour recurrence artifact
with its helicity-selector companion. Each point alone must give the bits
it has inside a batch, which runs every row kernel over all its points."""

import dataclasses

import numpy as np
import pytest

from tests.python.test_recurrence_runtime import G, helicity_id, points
from tests.support import on_the_fly_artifact as oa
from tests.support.recurrence import artifact, processes
from tests.support.recurrence import berends_giele as bg

c = pytest.importorskip("pyvorantel._corvesta")


def alone_and_in_a_batch(runtime, momenta, **selection):
    batch = np.asarray(runtime.evaluate(momenta, **selection))
    alone = np.array([np.asarray(runtime.evaluate(momenta[i:i + 1], **selection))[0] for i in range(len(momenta))])
    return batch, alone


@pytest.mark.parametrize("color", ["lc", "full"])
def test_on_the_fly_family_point_alone_has_its_batch_bits(tmp_path, color):
    process = dataclasses.replace(processes.gluons(5), process_id="gg_5")
    runtime = c.Runtime(str(oa.on_the_fly_lane_artifact(tmp_path / color, process, "qcd", color=color).write()))
    runtime.set_model_parameter("G", 1.2177)
    momenta = bg.physical_points(np.random.default_rng(31), 1000.0, 3, 7)
    # The batch first, so the points alone run on the retained family grown
    # back to one point; then a fresh runtime whose family is committed for
    # one point.
    batch, alone = alone_and_in_a_batch(runtime, momenta)
    assert np.all(batch > 0)
    assert np.array_equal(alone.view(np.uint64), batch.view(np.uint64))
    fresh = c.Runtime(str(tmp_path / color))
    fresh.set_model_parameter("G", 1.2177)
    first = np.asarray(fresh.evaluate(momenta[3:4]))
    assert first.view(np.uint64)[0] == batch.view(np.uint64)[3]


def test_persisted_family_point_alone_has_its_batch_bits(tmp_path):
    built = artifact.lowered_artifact(tmp_path, processes.gluons(5), "qcd", parameters={0: G}, color="full",
                                      reducer="direct", companion=True)
    runtime = c.Runtime(str(built.builder.write()))
    momenta = points(5, 5, seed=97)
    nonzero = 0
    for configuration in bg.helicity_configurations(5):
        h = helicity_id(configuration)
        batch, alone = alone_and_in_a_batch(runtime, momenta, helicities=[h])
        assert np.array_equal(alone.view(np.uint64), batch.view(np.uint64)), h
        nonzero += bool(np.any(batch != 0))
    assert nonzero >= 10  # the MHV helicities of five gluons (a structural zero adds nothing)
