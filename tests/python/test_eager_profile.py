"""The profiled eager roads of `Runtime`: `profile` on an eager QCD artifact
returns the values of the resolved evaluation it times, bit for bit, with
and without selections, and a profile whose eager phases fit inside the
inclusive eager execution time."""

import numpy as np
import pytest

from tests.python.test_eager_qcd import two_to_two
from tests.support.artifact_builder import qcd_eager_runtime_artifact
from tests.support.eager_input import gluons_lc, uu_to_gg

c = pytest.importorskip("pyvorantel._corvesta")

EAGER_PHASES = ("eager_initialize_time_s", "eager_gather_time_s", "eager_kernel_call_time_s",
                "eager_invocation_scatter_time_s", "eager_finalization_time_s", "eager_closure_time_s",
                "eager_reduction_time_s", "eager_copy_out_time_s")


@pytest.fixture(scope="module")
def runtimes(tmp_path_factory):
    tmp = tmp_path_factory.mktemp("eager-profile")
    return {name: c.Runtime(str(qcd_eager_runtime_artifact(tmp / name, builder).write()))
            for name, builder in (("gg_gg", gluons_lc(2)), ("uu_gg", uu_to_gg()))}


def momenta(seed, points):
    k = two_to_two(np.random.default_rng(seed), points)
    k[:, :2] *= -1
    return k


SELECTIONS = [
    pytest.param("gg_gg", {}, id="gg_gg-all"),
    pytest.param("gg_gg", {"helicities": ["hmmpp", "hpmpm"]}, id="gg_gg-helicities"),
    pytest.param("gg_gg", {"color_flows": ["f1_2_3_4"]}, id="gg_gg-flow"),
    pytest.param("gg_gg", {"helicities": ["hmpmp"], "color_flows": ["f1_3_2_4", "f1_4_2_3"]}, id="gg_gg-both"),
    pytest.param("uu_gg", {}, id="uu_gg-all"),
    pytest.param("uu_gg", {"helicities": ["hpmpm"]}, id="uu_gg-helicity"),
]


@pytest.mark.parametrize("name,selection", SELECTIONS)
def test_profiled_values_equal_the_resolved_totals_bit_for_bit(runtimes, name, selection):
    runtime = runtimes[name]
    # 70 points: more than one tile of the lane's workspace.
    p = momenta(31, 70)
    profile = runtime.profile(p, include_values=True, **selection)
    resolved = runtime.evaluate_resolved(p, **selection)
    assert np.array_equal(np.asarray(profile["values"]), np.asarray(resolved.total()))
    plain = np.asarray(runtime.evaluate(p, **selection))
    assert np.max(np.abs(np.asarray(profile["values"]) - plain)) <= 1e-12 * np.max(np.abs(plain))


@pytest.mark.parametrize("name,selection", SELECTIONS[:2] + SELECTIONS[4:5])
def test_eager_phases_add_up_inside_the_inclusive_execution_time(runtimes, name, selection):
    profile = runtimes[name].profile(momenta(32, 130), **selection)
    phases = [profile[key] for key in EAGER_PHASES]
    assert all(t >= 0 for t in phases)
    assert profile["eager_kernel_call_time_s"] > 0
    assert sum(phases) <= profile["stage_evaluator_call_time_s"] + 1e-8
    assert profile["stage_evaluator_call_time_s"] <= profile["wall_time_s"]
    assert profile["eager_scatter_finalization_time_s"] == pytest.approx(
        profile["eager_invocation_scatter_time_s"] + profile["eager_finalization_time_s"], abs=2e-9)
    assert profile["momentum_input_setup_time_s"] == profile["momentum_setup_time_s"]
    assert profile["evaluator_backend_call_count"] > 0


# The integer arguments of the profiled roads: their range and type errors.
INTEGER_ARGUMENTS = [
    pytest.param(lambda r, p: r.profile_repeated(p, 2 ** 64), OverflowError,
                 "argument 'repetitions': integer out of range for u64", id="repetitions-above-u64"),
    pytest.param(lambda r, p: r.profile_repeated(p, -1), OverflowError,
                 "argument 'repetitions': integer out of range for u64", id="repetitions-negative"),
    pytest.param(lambda r, p: r.profile_repeated(p, 2.0), TypeError,
                 "argument 'repetitions': expected an integer, not 'float'", id="repetitions-float"),
    pytest.param(lambda r, p: r.profile(p, precision=2 ** 32), OverflowError,
                 "argument 'precision': integer out of range for u32", id="precision-above-u32"),
    pytest.param(lambda r, p: r.profile(p, precision="2"), TypeError,
                 "argument 'precision': expected an integer, not 'str'", id="precision-str"),
]


@pytest.mark.parametrize("call,exception,message", INTEGER_ARGUMENTS)
def test_integer_arguments_are_range_and_type_checked(runtimes, call, exception, message):
    with pytest.raises(exception) as caught:
        call(runtimes["gg_gg"], momenta(5, 2))
    assert str(caught.value) == message
