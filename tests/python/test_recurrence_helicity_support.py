"""Leading colour over the helicities the tree-level support proof keeps:
layout "supported-sectors" is "reflected-sectors" (one current per
reflection class, one sector of each mirror pair weighted twice) with the
builder input declaring the helicity-support proof of pure massless gluons,
so the builder closes only the helicities with at least two of either sign
(incoming legs counted outgoing) and builds no current only the others read.

Each resolved helicity is checked against references made here: the
helicities the proof drops vanish for every colour ordering in the textbook
Berends-Giele recursion, the MHV ones are the Parke-Taylor leading-colour
sum, and every other one (and every total) is the "reflected-sectors"
plan's."""

import numpy as np
import pytest

from tests.python.test_recurrence_runtime import G, lc_sum, mhv, points
from tests.support.recurrence import artifact, processes
from tests.support.recurrence import berends_giele as bg

c = pytest.importorskip("pyvorantel._corvesta")


def lowered(root, n, layout):
    built = artifact.lowered_artifact(root, processes.gluons(n), "qcd", parameters={0: G}, layout=layout)
    return built, c.Runtime(str(built.builder.write()))


def physical_helicities(helicity_id):
    return [1 if ch == "p" else -1 for ch in helicity_id[1:]]


def supported(physical):
    """At least two negative and two positive helicities once the incoming
    legs' are counted outgoing (the others vanish at tree level)."""
    out = [-v if leg < 2 else v for leg, v in enumerate(physical)]
    return sum(v < 0 for v in out) >= 2 and sum(v > 0 for v in out) >= 2


def vertex_evaluations(built):
    tables = built.plan["tables"]
    rows = tables["contributions"]
    return len({(g["executor"], g["stage"], r["parent0"], r["parent1"], r["momentum0"], r["momentum1"])
                for g in tables["row_groups"] if g["role"] == 1
                for r in rows[g["row_start"]:g["row_start"] + g["row_count"]]})


# (gluons, closed helicities of each kept sector: 2^n less the 2 of one
# sign and the 2n with a single leg of the other)
CASES = [(5, 20), (6, 50)]


@pytest.mark.parametrize("n,closed", CASES, ids=[f"gg_{n - 2}g" for n, _ in CASES])
def test_supported_helicities_alone_give_every_resolved_value(tmp_path, n, closed):
    """Only the supported helicities are closed, fewer vertices are
    evaluated, and every value is kept: a proof that dropped a helicity
    which does not vanish, or a plan that lost a current a kept helicity
    reads, changes a resolved value or a total."""
    built, runtime = lowered(tmp_path / "supported", n, "supported-sectors")
    every, every_runtime = lowered(tmp_path / "every", n, "reflected-sectors")
    kept_sectors = len(processes.mirror_classes(processes.gluons(n)).sectors)
    assert closed == 2 ** n - 2 - 2 * n
    assert len(built.plan["tables"]["closures"]) == kept_sectors * closed
    assert len(every.plan["tables"]["closures"]) == kept_sectors * 2 ** n
    assert vertex_evaluations(built) < vertex_evaluations(every)
    assert len(built.plan["tables"]["contributions"]) < len(every.plan["tables"]["contributions"])

    p = points(n, 16, seed=91)
    totals = np.asarray(runtime.evaluate(p))
    assert np.all(totals > 0)
    np.testing.assert_allclose(totals, np.asarray(every_runtime.evaluate(p)), rtol=1e-12)

    got, want = runtime.evaluate_resolved(p[:4]), every_runtime.evaluate_resolved(p[:4])
    assert list(got.helicity_ids) == list(want.helicity_ids)
    values, every_values = np.asarray(got.values)[:, :, 0], np.asarray(want.values)[:, :, 0]
    np.testing.assert_allclose(values.sum(axis=1), totals[:4], rtol=1e-12)
    k = [-p[:4, 0], -p[:4, 1]] + [p[:4, i] for i in range(2, n)]
    kinds = set()
    for i, helicity_id in enumerate(got.helicity_ids):
        physical = physical_helicities(helicity_id)
        if not supported(physical):
            kinds.add("dropped")
            assert np.all(values[:, i] == 0.0), helicity_id
            # Zero in the textbook recursion too, ordering by ordering: the
            # rounding of an MHV amplitude of the same momenta.
            out = [-v if leg < 2 else v for leg, v in enumerate(physical)]
            for sector in processes.gluons(n).sectors[:6]:
                legs = [k[s] for s in sector.word]
                amplitude = bg.ordered_amplitude(legs, [out[s] for s in sector.word])
                scale = bg.ordered_amplitude(legs, [-1, -1] + [1] * (n - 2))
                assert np.all(np.abs(amplitude) < 1e-12 * np.abs(scale)), (helicity_id, sector.word)
        elif mhv(physical):
            kinds.add("mhv")
            np.testing.assert_allclose(values[:, i], lc_sum(p[:4], n, physical), rtol=1e-12, err_msg=helicity_id)
        else:
            kinds.add("other")
            np.testing.assert_allclose(values[:, i], every_values[:, i], rtol=1e-12, err_msg=helicity_id)
    assert kinds == ({"dropped", "mhv"} if n == 5 else {"dropped", "mhv", "other"})


def test_supported_sectors_is_a_leading_colour_layout(tmp_path):
    with pytest.raises(ValueError, match='"supported-sectors" is a leading-colour layout'):
        artifact.lowered_artifact(tmp_path, processes.gluons(4), "qcd", parameters={0: G}, color="full",
                                  layout="supported-sectors")
