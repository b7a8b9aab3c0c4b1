"""Full colour from leading-colour plans: the per-flow amplitudes of gluon
plans lowered by _lower_recurrence_direct_v2 and run by the NumPy plan
interpreter, contracted with the trace-basis colour matrix of Gell-Mann
traces, give the textbook g g -> g g result, equal the leading-colour sum for
four and five gluons (where it is exact), and equal the independent
Berends-Giele recursion contracted with the same matrix for six gluons.

Contracting flows requires their relative phases to be right (topology
replay's permutations, signs and phases), which no leading-colour sum sees."""

import itertools
from pathlib import Path

import numpy as np
import pytest

import pyvorantel._corvesta as c
from tests.support.qelbin import read_qelbin
from tests.support.recurrence import berends_giele as bg
from tests.support.recurrence import color_reference as cr
from tests.support.recurrence import direct_plan as dp
from tests.support.recurrence import direct_templates as dt
from tests.support.recurrence import lowering
from tests.support.recurrence import plan_interpreter as pi
from tests.support.recurrence import processes
from tests.support.recurrence import template_input as ti

G = 1.2
NC = 3


def plan_amplitudes(folder, n, count, seed):
    """(points all outgoing, amplitudes[flow][helicities]) of g g -> (n-2) g."""
    templates = ti.template_rows("qcd").build()
    catalog = dt.model_catalog("qcd")
    process = processes.gluons(n)
    destination = Path(folder) / f"{process.process_id}.qelbin"
    c._lower_recurrence_direct_v2(process.builder_rows().build(), templates, dt.canonical(catalog),
                                  templates.prepared_kernel_pack_digest, lowering.SCHEDULE, str(destination),
                                  **lowering.OPTIONS)
    (member,) = read_qelbin(destination.read_bytes())
    plan = dp.decode(member.payload)
    rng = np.random.default_rng(seed)
    points = []
    while len(points) < count:
        k = bg.all_outgoing_point(500.0, n - 2, rng)
        if min(abs(bg.invariant(k, i, j)) for i, j in itertools.combinations(range(n), 2)) >= 0.01 * 500.0 ** 2:
            points.append(k)
    k = np.array(points)
    physical = k.copy()
    physical[:, :2] *= -1
    return k, process, pi.evaluate(plan, catalog, physical, [G, 0.118])


def full_colour(process, amplitudes, n):
    """sum over helicities of conj(A) C A with the flows in trace-basis order."""
    orderings = {tuple(word): r for r, word in enumerate((0, *rest) for rest in itertools.permutations(range(1, n)))}
    flows = sorted(amplitudes, key=lambda f: orderings[tuple(process.sectors[f].word)])
    assert [orderings[tuple(process.sectors[f].word)] for f in flows] == list(range(len(flows)))
    matrix = cr.trace_basis_color_matrix(n) if n < 6 else cr.trace_basis_color_matrix_from_row(n)
    helicities = sorted(amplitudes[flows[0]])
    return sum(cr.color_summed(matrix, np.array([amplitudes[f][h] for f in flows])) for h in helicities)


@pytest.fixture(scope="module")
def folder(tmp_path_factory):
    return tmp_path_factory.mktemp("full-colour")


@pytest.mark.parametrize("n", [4, 5])
def test_full_colour_of_the_plan_equals_leading_colour(folder, n):
    k, process, amplitudes = plan_amplitudes(folder, n, 200, seed=60 + n)
    full = full_colour(process, amplitudes, n)
    lc = NC ** (n - 2) * (NC ** 2 - 1) * sum(np.abs(a) ** 2 for flow in amplitudes.values() for a in flow.values())
    np.testing.assert_allclose(full, lc, rtol=1e-10)
    if n == 4:
        legs = [k[:, slot] for slot in range(4)]
        s, t, u = bg.invariant(legs, 0, 1), bg.invariant(legs, 0, 2), bg.invariant(legs, 0, 3)
        np.testing.assert_allclose(full / 256, bg.gg_gg_averaged(s, t, u, G), rtol=1e-10)


def test_six_gluons_at_full_colour_equal_the_reference(folder):
    n = 6
    k, process, amplitudes = plan_amplitudes(folder, n, 20, seed=66)
    full = full_colour(process, amplitudes, n)
    legs = [k[:, slot] for slot in range(n)]
    references = [legs[(i + 1) % n] for i in range(n)]
    configurations = np.array(bg.helicity_configurations(n))
    reference = []
    for rest in itertools.permutations(range(1, n)):
        order = (0, *rest)
        reference.append(bg.ordered_amplitude([legs[i] for i in order], [configurations[:, i] for i in order],
                                              [references[i] for i in order]))
    matrix = cr.trace_basis_color_matrix_from_row(n)
    expected = G ** (2 * (n - 2)) * np.sum(cr.color_summed(matrix, np.array(reference)), axis=0)
    np.testing.assert_allclose(full, expected, rtol=1e-9)
    # Subleading colour does not vanish here: full colour is not the leading-colour sum.
    lc = NC ** (n - 2) * (NC ** 2 - 1) * sum(np.abs(a) ** 2 for flow in amplitudes.values() for a in flow.values())
    assert np.all(np.abs(full / lc - 1) > 1e-6)
