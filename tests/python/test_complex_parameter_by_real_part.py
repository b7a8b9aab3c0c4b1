"""A complex coupling that an artifact declares by its real part only keeps
the imaginary part of its prepared default. On both lanes that build
g g > g g at leading colour (on the fly; the recurrence lowered here, loaded
as it is and through a bootstrap image), the gluon coupling turned complex
with prepared default 1 + 0.5i evaluates bit for bit as the same coupling
with an imaginary slot of default 0.5, and setting its real part moves the
values exactly as the same update does beside the slot. A real coupling
over a prepared default with an imaginary part stays refused; a signed zero
there loads."""

import numpy as np
import pytest

from tests.python.test_recurrence_bootstrap import build_image, build_inputs
from tests.support import on_the_fly_artifact as oa
from tests.support.recurrence import artifact, processes
from tests.support.recurrence import berends_giele as bg

c = pytest.importorskip("pyvorantel._corvesta")

G = 1.0 + 0.5j


def points():
    return bg.physical_points(np.random.default_rng(11), 500.0, 2, 6)


def lowered_gg_gg(root):
    return artifact.lowered_artifact(root, processes.gluons(4), "qcd")


def install_bootstrap(built, root):
    built.builder.install_bootstrap(built.manifest["key"], build_image(*build_inputs(built, root)))


ON_THE_FLY = "on-the-fly runtime parameter default disagrees with its prepared default"
RECURRENCE = "recurrence runtime parameter default disagrees with its prepared default"
LOWERED_G = f"p{artifact.prepared_parameter_ids('qcd')['param:G']}"

# (lane, builder over a root, what is done to the written artifact, the gluon
# coupling's public name, the text a real coupling over an imaginary prepared
# part is refused with)
LANES = [
    ("on-the-fly", oa.gg_gg_artifact, None, "G", ON_THE_FLY),
    ("recurrence", lowered_gg_gg, None, LOWERED_G, RECURRENCE),
    ("recurrence-bootstrap", lowered_gg_gg, install_bootstrap, LOWERED_G, RECURRENCE),
]


def with_coupling(built, name, prepared, form, finish=None):
    """Writes `built` with the prepared default of coupling `name` set to
    `prepared` (real, imaginary), the coupling declared as `form`: "real"
    (a real parameter), "real part" (complex, its real part only) or
    "both parts" (complex, with an imaginary slot of the prepared value)."""
    metadata = built.manifest["runtime_metadata"]
    params, rows = metadata["runtime_parameters"], metadata["parameter_projection"]
    k = next(i for i, p in enumerate(params) if p["name"] == name)
    metadata["prepared_parameter_defaults"][rows[k]["prepared_parameter_id"]] = list(prepared)
    params[k]["default"] = prepared[0]
    if form != "real":
        params[k].update(name=f"{name}.real", runtime_name=name, complex_component="real")
    if form == "both parts":
        params.insert(k + 1, {**params[k], "name": f"{name}.imag", "complex_component": "imag",
                              "default": prepared[1]})
        rows.insert(k + 1, {**rows[k], "component": 1})
    for slot, (p, row) in enumerate(zip(params, rows)):
        p["parameter_index"] = row["runtime_slot"] = slot
    built.builder.write_executions()
    root = built.builder.write().resolve()
    if finish:
        finish(built, root)
    return str(root)


@pytest.mark.parametrize("build,finish,name,refusal", [lane[1:] for lane in LANES], ids=[lane[0] for lane in LANES])
def test_a_complex_coupling_given_by_its_real_part_keeps_its_prepared_imaginary_part(tmp_path, build, finish, name,
                                                                                    refusal):
    p = points()
    roots = iter(range(100))

    def loaded(form, prepared=(G.real, G.imag), **options):
        return c.Runtime(with_coupling(build(tmp_path / str(next(roots))), name, prepared, form, finish), **options)

    def values(form, prepared=(G.real, G.imag), update=None):
        options = {} if update is None else {"model_parameters": {name: update}}
        return np.asarray(loaded(form, prepared, **options).evaluate(p))

    real_part, both_parts = values("real part"), values("both parts")
    assert np.array_equal(real_part, both_parts)
    # Tree-level g g > g g goes as the coupling's fourth power in modulus:
    # the imaginary part is evaluated, not dropped.
    plain = values("real", prepared=(G.real, 0.0))
    np.testing.assert_allclose(real_part, plain * abs(G) ** 4, rtol=1e-12)

    # An update of the real part leaves the prepared imaginary part as it
    # is, at load and on a runtime that has evaluated already.
    moved = values("real part", update=1.3)
    assert np.array_equal(moved, values("both parts", update=[1.3, G.imag]))
    np.testing.assert_allclose(moved, plain * abs(1.3 + 0.5j) ** 4, rtol=1e-12)
    runtime = loaded("real part")
    assert np.array_equal(np.asarray(runtime.evaluate(p)), real_part)
    runtime.set_model_parameter(name, 1.3)
    assert np.array_equal(np.asarray(runtime.evaluate(p)), moved)

    assert np.array_equal(values("real", prepared=(G.real, -0.0)), plain)
    with pytest.raises(c.ArtifactError) as refused:
        values("real", prepared=(G.real, G.imag))
    assert refused.value.args == (refusal,)
