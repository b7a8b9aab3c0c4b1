"""Leading colour with one current per reflection class: the test-side
generator's catalogue proves the word reversal of the four-gluon vertex's
transitions beside the three-gluon vertex's (construction.reflection_classes),
so the builder keeps one current of every mirror pair and the mirror's
consumers read it at the proven phase; layout "reflected-sectors" also keeps
one sector of each mirror pair, weighted twice.

The values are those of the LC replay (one sector at a time, no mirror
pairs) at fixed momenta, and the vertex evaluations of the plan are counted
against a count made here from the sectors' colour words alone. At full
colour (every sector's amplitudes contracted with the colour matrix) the
pure-gluon currents fold the same way beside a top line, whose own currents
have no mirror image: the totals are the full-colour replay's, or those of
every current built and of the massive Berends-Giele recursion."""

import copy
import itertools

import numpy as np
import pytest

from tests.python.test_recurrence_runtime import G, points
from tests.support.recurrence import artifact, processes
from tests.support.recurrence import berends_giele as bg
from tests.support.recurrence import color_reference as cr

c = pytest.importorskip("pyvorantel._corvesta")

MASS = 173.0
TOP_PARAMETERS = {"param:G": 1.2, "param:MT": MASS, "param:aS": 0.118}


def top_points(count, seed, gluons=1):
    """g g -> t t~ + `gluons` g momenta, the beams incoming (negative energy)."""
    rng = np.random.default_rng(seed)
    out = np.array([bg.gg_ttbar_gluons_point(rng, MASS, gluons) for _ in range(count)])
    out[:, :2] *= -1
    return out


def lowered(root, process, model, layout, reflection_classes=False):
    if model == "qcd":
        return artifact.lowered_artifact(root, process, model, parameters={0: G}, layout=layout,
                                         reflection_classes=reflection_classes)
    ids = artifact.prepared_parameter_ids(model)
    parameters = {ids[name]: value for name, value in TOP_PARAMETERS.items()}
    return artifact.lowered_artifact(root, process, model, prepared=True, parameters=parameters, layout=layout,
                                     reflection_classes=reflection_classes)


# (name, process, model, momenta, layout, reflection classes)
CASES = [
    ("gg_ggg", lambda: processes.gluons(5), "qcd", lambda: points(5, 64, seed=81), "reflected", False),
    ("gg_gggg", lambda: processes.gluons(6), "qcd", lambda: points(6, 64, seed=82), "reflected", False),
    ("gg_gggg-union", lambda: processes.gluons(6), "qcd", lambda: points(6, 32, seed=83), "union", True),
    ("gg_ggg-sectors", lambda: processes.gluons(5), "qcd", lambda: points(5, 64, seed=85), "reflected-sectors",
     False),
    ("gg_gggg-sectors", lambda: processes.gluons(6), "qcd", lambda: points(6, 64, seed=86), "reflected-sectors",
     False),
    ("gg_ttbarg", lambda: processes.gg_ttbar(1), "qcd-top", lambda: top_points(32, seed=84), "reflected", False),
]


@pytest.mark.parametrize("name,process,model,momenta,layout,reflect", CASES, ids=[case[0] for case in CASES])
def test_one_current_per_reflection_class_gives_the_lc_replay_values(tmp_path, name, process, model, momenta,
                                                                     layout, reflect):
    """Fewer currents than the same layout without the proofs, every total
    the replay's, per point and (shared currents) per resolved helicity."""
    folded = lowered(tmp_path / "folded", process(), model, layout, reflect)
    plain = lowered(tmp_path / "plain", process(), model, "contracted" if layout.startswith("reflected") else layout)
    replay = lowered(tmp_path / "replay", process(), model, "replay")
    count = lambda built: built.manifest["recurrence_summary"]["current_count"]  # noqa: E731
    assert count(folded) < count(plain)
    p = momenta()
    want = np.asarray(c.Runtime(str(replay.builder.write())).evaluate(p))
    runtime = c.Runtime(str(folded.builder.write()))
    got = np.asarray(runtime.evaluate(p))
    assert np.all(want > 0)
    np.testing.assert_allclose(got, want, rtol=1e-12)
    if layout.startswith("reflected"):
        resolved = np.asarray(runtime.evaluate_resolved(p[:8]).values)
        np.testing.assert_allclose(resolved.sum(axis=(1, 2)), want[:8], rtol=1e-12)


def full_colour(root, process, model, reflection_classes, replay=False):
    if model == "qcd":
        parameters = {0: G}
    else:
        ids = artifact.prepared_parameter_ids(model)
        parameters = {ids[name]: value for name, value in TOP_PARAMETERS.items()}
    built = artifact.lowered_artifact(root, process, model, prepared=model != "qcd", parameters=parameters,
                                      color="full", reflection_classes=reflection_classes, replay=replay)
    return built, c.Runtime(str(built.builder.write()))


def ttbar_gg_reference(p):
    """The massive Berends-Giele recursion contracted with the quark line's
    colour matrix in NumPy: spins averaged over 4, colours over 64."""
    outgoing = p.copy()
    outgoing[:, :2] *= -1
    k = [outgoing[:, slot] for slot in range(6)]
    gluons, references = [k[0], k[1], k[4], k[5]], [k[1], k[4], k[5], k[0]]
    return TOP_PARAMETERS["param:G"] ** 8 * cr.quark_line_color_summed(gluons, k[2], k[3], MASS, references) / 256


# (name, process, model, momenta, the reference: "replay" the full-colour
# replay, one representative sector replayed onto the others; a function
# of the momenta besides every current built)
FULL_CASES = [
    ("gg_gggg", lambda: processes.gluons(6), "qcd", lambda: points(6, 32, seed=88), "replay"),
    ("gg_ttbargg", lambda: processes.gg_ttbar(2), "qcd-top", lambda: top_points(8, seed=89, gluons=2),
     ttbar_gg_reference),
]


@pytest.mark.parametrize("name,process,model,momenta,reference", FULL_CASES, ids=[case[0] for case in FULL_CASES])
def test_full_colour_with_one_current_per_reflection_class(tmp_path, name, process, model, momenta, reference):
    """Fewer currents than every current built, and every point's total
    that of the full-colour replay or of a reference made here."""
    folded, runtime = full_colour(tmp_path / "folded", process(), model, True)
    plain, plain_runtime = full_colour(tmp_path / "plain", process(), model, False)
    count = lambda built: built.manifest["recurrence_summary"]["current_count"]  # noqa: E731
    assert count(folded) < count(plain)
    p = momenta()
    got = np.asarray(runtime.evaluate(p))
    every = np.asarray(plain_runtime.evaluate(p))
    assert np.all(every > 0)
    np.testing.assert_allclose(got, every, rtol=1e-12)
    if reference == "replay":
        _, replayed = full_colour(tmp_path / "replay", process(), model, False, replay=True)
        np.testing.assert_allclose(got, np.asarray(replayed.evaluate(p)), rtol=1e-12)
    else:
        np.testing.assert_allclose(got, reference(p), rtol=1e-10)


def words_of(process):
    """The colour words a recursion over every sector of a pure-gluon
    process builds: every contiguous piece of a sector's word after its
    anchor (the closure joins the anchor's source to the rest)."""
    out = set()
    for sector in process.sectors:
        rest = tuple(sector.word[1:])
        out |= {rest[i:j] for i in range(len(rest)) for j in range(i + 1, len(rest) + 1)}
    return out


def counted_vertex_evaluations(process, folded):
    """Vertex evaluations of that recursion, counted from the words: one
    per pair of parents and transition, each parent a current of one word
    and helicity (2^length of them), `folded(kind, length)` telling whether
    the currents of a kind ("J" gluon, "T" auxiliary tensor) and word length
    are one per mirror pair. The three-gluon vertex and V V -> T read an
    unordered pair of gluon currents (one evaluation feeds both joins of
    their words), T V -> V a tensor and a gluon; a tensor is built only
    where a gluon current of one more slot can use it."""
    words = words_of(process)
    longest = max(len(w) for w in words)

    def current(kind, word):
        return (kind, min(word, word[::-1]) if folded(kind, len(word)) else word)

    evaluations = set()
    for a, b in itertools.product(words, repeat=2):
        if set(a) & set(b) or len(a) + len(b) > longest:
            continue
        for h in itertools.product((-1, 1), repeat=len(a) + len(b)):
            ha, hb = h[:len(a)], h[len(a):]
            pair = frozenset([(current("J", a), ha), (current("J", b), hb)])
            evaluations.add(("V V -> V", pair))
            if len(a) + len(b) < longest:
                evaluations.add(("V V -> T", pair))
            if len(a) >= 2:
                evaluations.add(("T V -> V", (current("T", a), ha), (current("J", b), hb)))
    return len(evaluations)


def plan_vertex_evaluations(built):
    """Distinct (executor, stage, parents, parent momenta) over the plan's
    contribution rows: the rows that share them share one evaluation."""
    tables = built.plan["tables"]
    rows = tables["contributions"]
    return len({(g["executor"], g["stage"], r["parent0"], r["parent1"], r["momentum0"], r["momentum1"])
                for g in tables["row_groups"] if g["role"] == 1
                for r in rows[g["row_start"]:g["row_start"] + g["row_count"]]})


def test_reflection_classes_halve_the_vertex_evaluations_of_shared_currents(tmp_path):
    """g g -> 4 g over its 120 sectors: without the four-gluon proofs only
    the two-gluon currents fold (their one road is the three-gluon vertex),
    23,600 evaluations; with them every current and tensor of two or more
    slots does, 11,360. One sector of each mirror pair keeps those and
    closes one amplitude per kept sector and helicity: 60 x 2^6."""
    process = processes.gluons(6)
    plain = plan_vertex_evaluations(lowered(tmp_path / "plain", process, "qcd", "contracted"))
    folded = plan_vertex_evaluations(lowered(tmp_path / "folded", process, "qcd", "reflected"))
    assert plain == counted_vertex_evaluations(process, lambda kind, length: kind == "J" and length == 2) == 23_600
    assert folded == counted_vertex_evaluations(process, lambda kind, length: length >= 2) == 11_360
    sectors = lowered(tmp_path / "sectors", process, "qcd", "reflected-sectors")
    assert plan_vertex_evaluations(sectors) == folded
    assert len(sectors.plan["tables"]["closures"]) == len(process.sectors) // 2 * 2 ** 6 == 3_840


def test_mirror_classes_keep_one_sector_of_each_mirror_pair_at_leading_colour_only(tmp_path):
    """Of the 120 traces of g g -> 4 g, 60 read forward after the anchor,
    and reversing each of those gives exactly the other 60. Quark lines have
    no mirror traces, and full colour couples a trace with its mirror image."""
    process = processes.gluons(6)
    kept = [tuple(s.word[1:]) for s in processes.mirror_classes(process).sectors]
    rest = {tuple(s.word[1:]) for s in process.sectors}
    assert len(kept) == 60 and {w[::-1] for w in kept} == rest - set(kept)
    with pytest.raises(ValueError, match="pure-gluon process of single traces"):
        processes.mirror_classes(processes.gg_ttbar(1))
    with pytest.raises(ValueError, match='"reflected-sectors" is a leading-colour layout'):
        artifact.lowered_artifact(tmp_path, processes.gluons(4), "qcd", parameters={0: G}, color="full",
                                  layout="reflected-sectors")


def some_sectors(process, keep):
    """`process` over the sectors whose word after the anchor `keep` takes."""
    out = copy.copy(process)
    out.sectors = [s for s in process.sectors if keep(tuple(s.word[1:]))]
    out.replay = False
    return out


def backward(rest):
    return not processes.forward_word(rest)


# (name, gluons, the sectors kept by their word after the anchor). A
# backward word's current is folded into its forward mirror image, so each
# set has sectors whose closure reads a folded member while their mirror
# sector is absent: alone, beside a complete mirror pair, in both
# orientations, or every sector of the process so.
PARTIAL_SECTOR_SETS = [
    ("one-backward-trace", 5, lambda rest: rest == (4, 3, 2, 1)),
    ("orphan-beside-pair", 5, lambda rest: rest in {(1, 2, 3, 4), (4, 3, 2, 1), (2, 4, 1, 3)}),
    ("orphans-of-both-orientations", 5, lambda rest: rest in {(1, 2, 3, 4), (2, 4, 1, 3), (3, 1, 2, 4)}),
    ("every-backward-trace", 5, backward),
    ("every-backward-trace-4g", 6, backward),
]


@pytest.mark.parametrize("name,n,keep", PARTIAL_SECTOR_SETS, ids=[case[0] for case in PARTIAL_SECTOR_SETS])
def test_sectors_without_their_mirror_read_the_folded_current(tmp_path, name, n, keep):
    """A sector set not closed under reflection: the sectors whose
    complement was folded into its mirror image read the kept member at the
    proven phase themselves, so every kept sector closes one amplitude per
    helicity. Each resolved helicity is the sum of the kept sectors' flows
    in the whole process's replay (one sector at a time, no mirror pairs),
    and each point also that of the same sectors lowered without the
    four-gluon proofs."""
    whole = processes.gluons(n)
    process = some_sectors(whole, keep)
    folded = lowered(tmp_path / "folded", process, "qcd", "reflected")
    assert len(folded.plan["tables"]["closures"]) == len(process.sectors) * 2 ** n
    p = points(n, 16, seed=87)
    runtime = c.Runtime(str(folded.builder.write()))
    replay = c.Runtime(str(lowered(tmp_path / "replay", whole, "qcd", "replay").builder.write()))
    flows = {"f" + "_".join(str(slot + 1) for slot in s.word): i for i, s in enumerate(whole.sectors)}
    kept = [flows["f" + "_".join(str(slot + 1) for slot in s.word)] for s in process.sectors]
    by_flow = replay.evaluate_resolved(p[:4])
    assert [flows[f] for f in by_flow.color_flow_ids] == list(range(len(whole.sectors)))
    want = np.asarray(by_flow.values)[:, :, kept].sum(axis=2)
    got = runtime.evaluate_resolved(p[:4])
    assert list(got.helicity_ids) == list(by_flow.helicity_ids)
    np.testing.assert_allclose(np.asarray(got.values)[:, :, 0], want, rtol=0, atol=1e-12 * want.max())
    plain = c.Runtime(str(lowered(tmp_path / "plain", process, "qcd", "contracted").builder.write()))
    totals = np.asarray(plain.evaluate(p))
    assert np.all(totals > 0)
    np.testing.assert_allclose(np.asarray(runtime.evaluate(p)), totals, rtol=1e-12)
    np.testing.assert_allclose(totals[:4], want.sum(axis=1), rtol=1e-12)
