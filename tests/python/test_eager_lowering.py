"""_lower_eager_runtime_v1 on inputs from the test-side builder, checked with
hashlib, the independent container reader and a NumPy interpreter of the
lowered tables."""

import copy
import hashlib
import json
import math
import struct
import sys
from pathlib import Path

import numpy as np
import pytest

import pyvorantel._corvesta as c
from tests.support.eager_input import (ALPHA, MISSING, SCHEMA_PATH, ee_to_mumu, input_digest, load_schema,
                                       make_input, schema_fingerprint, uu_to_gg)
from tests.support.eager_interpreter import QED_KERNELS, EagerContainer, dirac_wave_function, evaluate
from tests.support.qelbin import read_qelbin

E4 = (4 * math.pi * ALPHA) ** 2
AVERAGE = 4  # two incoming spins of two states each


@pytest.fixture(scope="module")
def lowered(tmp_path_factory):
    builder = ee_to_mumu()
    lowering_input = builder.build()
    destination = tmp_path_factory.mktemp("eager") / "eager-runtime.qelbin"
    result = c._lower_eager_runtime_v1(lowering_input, destination)
    return lowering_input, destination, result


def center_of_mass_points(rng, n):
    def unit():
        v = rng.normal(size=(n, 3))
        return v / np.linalg.norm(v, axis=1)[:, None]

    axis, direction, energy = unit(), unit(), rng.uniform(0.5, 500.0, size=n)

    def four(d):
        return np.concatenate([energy[:, None], energy[:, None] * d], 1)

    momenta = np.stack([four(-axis), four(axis), four(-direction), four(direction)], 1)
    return momenta, np.sum(axis * direction, 1)


def test_schema_file_fingerprint_is_recomputed_from_its_columns():
    schema = json.loads(SCHEMA_PATH.read_text())
    tables = schema["tables"]
    assert [t["name"] for t in tables] == sorted((t["name"] for t in tables), key=str.encode)
    assert len(tables) == 64
    assert schema_fingerprint(tables) == schema["schema_sha256"]
    # One renamed column changes the fingerprint.
    renamed = copy.deepcopy(tables)
    renamed[0]["columns"][0][0] = "begin"
    assert schema_fingerprint(renamed) != schema["schema_sha256"]


def test_ee_mumu_lowers_and_evaluates_to_the_textbook_cross_section(lowered):
    lowering_input, destination, result = lowered
    data = destination.read_bytes()
    assert result["lowering_input_sha256"] == input_digest(lowering_input) == lowering_input.digest
    members = read_qelbin(data)
    index_offset = struct.unpack_from("<Q", data, 24)[0]
    container = result["runtime_container"]
    assert container["index_sha256"] == hashlib.sha256(data[index_offset:-64]).hexdigest()
    assert container["member_count"] == len(members) == 45
    assert container["unpacked_size_bytes"] == sum(len(m.payload) for m in members)
    summary = result["inspection_summary"]
    assert (summary["current_count"], summary["source_count"], summary["stage_count"], summary["closure_count"],
            summary["invocation_count"], summary["reduction_group_count"]) == (16, 8, 1, 16, 8, 16)
    work = summary["selector_work"]
    assert (work["contracted_current_count"], work["contracted_evaluation_count"],
            work["contracted_attachment_count"]) == (summary["current_count"], summary["invocation_count"],
                                                     summary["attachment_count"])

    plan = EagerContainer(data)
    momenta, cosine = center_of_mass_points(np.random.default_rng(17), 100)
    value = evaluate(plan, momenta, kernels=QED_KERNELS, wave_function=dirac_wave_function) / AVERAGE
    expected = E4 * (1 + cosine ** 2)
    assert np.max(np.abs(value / expected - 1)) < 1e-12
    # The reference values of the process at two angles, any energy.
    assert E4 == pytest.approx(0.008993776377162265, rel=1e-15)
    for cos_theta, reference in ((0.3, 0.00980321625110687), (-0.5, 0.011242220471452832)):
        direction = np.array([[math.sqrt(1 - cos_theta ** 2), 0.0, cos_theta]])
        p = np.stack([np.array([[7.0, 0, 0, -7.0]]), np.array([[7.0, 0, 0, 7.0]]),
                      np.concatenate([[[7.0]], -7.0 * direction], 1), np.concatenate([[[7.0]], 7.0 * direction], 1)], 1)
        got = evaluate(plan, p, kernels=QED_KERNELS, wave_function=dirac_wave_function)[0] / AVERAGE
        assert got == pytest.approx(reference, rel=1e-12)


def test_two_lowerings_are_byte_identical_and_a_path_like_equals_its_text(lowered, tmp_path):
    lowering_input, destination, result = lowered
    again = tmp_path / "again.qelbin"
    second = c._lower_eager_runtime_v1(lowering_input=ee_to_mumu().build(), destination=str(again))
    assert again.read_bytes() == destination.read_bytes()
    assert second == result


def recount_selector_work(plan):
    """The census by brute force: for each selector, the groups it names, the
    value slots their closures read, and backwards through the stages every
    attachment whose result current some needed value comes from."""
    entries = plan.records("reductions/entries.bin")
    by_kind = {0: {}, 1: {}}
    for e in entries:
        if e["kind"] == 2:
            by_kind[0].setdefault(e["operand_0"], set()).add(e["group_id"])
            by_kind[1].setdefault(e["operand_1"], set()).add(e["group_id"])
    stages = plan.records("tables/stages.bin")
    invocations = plan.records("tables/invocations.bin")
    attachments = plan.records("tables/attachments.bin")
    finalizations = plan.records("tables/finalizations.bin")
    closures = plan.records("tables/closures.bin")
    sources = {s["current_id"] for s in plan.records("tables/sources.bin")}

    def work(groups):
        needed_slots = {s for cl in closures if cl["coherent_group_id"] in groups
                        for s in (cl["first_value_slot"], cl["second_value_slot"])}
        currents, evaluations, counted = set(sources), 0, 0
        for stage in reversed(stages):
            needed_currents = {f["current_id"] for f in finalizations[
                stage["finalization_start"]:stage["finalization_start"] + stage["finalization_count"]]
                if f["current_value_slot"] in needed_slots or f["propagated_value_slot"] in needed_slots}
            for inv in invocations[stage["invocation_start"]:stage["invocation_start"] + stage["invocation_count"]]:
                hits = [a for a in attachments[inv["attachment_start"]:inv["attachment_start"] + inv["attachment_count"]]
                        if a["result_current_id"] in needed_currents]
                if hits:
                    evaluations += 1
                    counted += len(hits)
                    currents |= {a["result_current_id"] for a in hits}
                    needed_slots |= {inv["first_input_slot"], inv["second_input_slot"]}
        return len(currents), evaluations, counted

    out = {}
    for kind, prefix in ((1, "selected_flow"), (0, "all_flow")):
        figures = [work(g) for g in by_kind[kind].values()]
        out[f"{prefix}_selector_count"] = len(figures)
        for k, name in enumerate(("current", "evaluation", "attachment")):
            out[f"{prefix}_{name}_count"] = max(f[k] for f in figures)
    return out


def test_census_holds_per_selector_maxima_equal_to_a_brute_force_recount(lowered):
    _, destination, result = lowered
    work = result["inspection_summary"]["selector_work"]
    recount = recount_selector_work(EagerContainer(destination.read_bytes()))
    assert {k: work[k] for k in recount} == recount
    # One helicity configuration needs its two vertex evaluations; the sum
    # over the sixteen configurations (32) would exceed the plan's eight.
    assert (work["all_flow_selector_count"], work["all_flow_current_count"], work["all_flow_evaluation_count"],
            work["all_flow_attachment_count"]) == (16, 10, 2, 2)
    for prefix in ("selected_flow", "all_flow"):
        for name in ("current", "evaluation", "attachment"):
            assert work[f"{prefix}_{name}_count"] <= work[f"contracted_{name}_count"]


# -- refused inputs ---------------------------------------------------------------

def stage_partition(key):
    """A partition of the interactions into groups of one stage, members of
    a group sharing `key(interaction, position within its stage)`."""
    def partition(tables):
        interactions = tables["interactions"]
        groups, seen = {}, {}
        for i, stage in enumerate(interactions["stage_subset_size"]):
            position = seen.get(int(stage), 0)
            seen[int(stage)] = position + 1
            groups.setdefault((int(stage), key(interactions, i, position)), []).append(i)
        return list(groups.values())
    return partition


# Invocations with several attachments: the test-side inputs give each
# interaction its own group, so these regroupings make the census count
# attachments that share an invocation, and currents written by several.
MULTI_ATTACHMENT_GROUPINGS = [
    ("pairs within a stage", stage_partition(lambda t, i, position: position // 2)),
    ("by result current", stage_partition(lambda t, i, position: int(t["result_current_id"][i]))),
    ("whole stages", stage_partition(lambda t, i, position: 0)),
]


@pytest.mark.parametrize("name,partition", MULTI_ATTACHMENT_GROUPINGS, ids=[g[0] for g in MULTI_ATTACHMENT_GROUPINGS])
def test_census_of_multi_attachment_invocations_equals_a_brute_force_recount(tmp_path, name, partition):
    builder = uu_to_gg()
    tables = builder.tables()
    regroup(tables, partition(tables))
    destination = tmp_path / "eager-runtime.qelbin"
    result = c._lower_eager_runtime_v1(make_input(tables, **builder.input_arguments()), destination)
    plan = EagerContainer(destination.read_bytes())
    assert max(i["attachment_count"] for i in plan.records("tables/invocations.bin")) > 1
    work = result["inspection_summary"]["selector_work"]
    recount = recount_selector_work(plan)
    assert {k: work[k] for k in recount} == recount


def regroup(tables, groups):
    """Rewrites the interaction-group partition to the given member lists."""
    members = [i for g in groups for i in g]
    tables["interaction_group_members"]["interaction_id"] = np.array(members, np.uint32)
    starts = np.cumsum([0] + [len(g) for g in groups[:-1]])
    tables["interaction_groups"] = {"representative_interaction_id": np.array([g[0] for g in groups], np.uint32),
                                    "member_start": starts.astype(np.uint64),
                                    "member_count": np.array([len(g) for g in groups], np.uint64)}
    for gid, g in enumerate(groups):
        for i in g:
            tables["interactions"]["evaluation_group_id"][i] = gid


def set_value(table, column, row, value):
    def mutate(tables, arguments):
        tables[table][column][row] = value
    return mutate


def direct_root_with_output_factor(tables, arguments):
    tables["roots"]["kernel_id"][1] = MISSING
    tables["roots"]["output_factor_source"][1] = 1


def crossing_group(tables, arguments):
    regroup(tables, [[0, 1], [2], [3], [4], [5], [6], [7]])
    tables["interactions"]["stage_subset_size"][1] = 3


def retype(tables, arguments):
    tables["currents"]["dimension"] = tables["currents"]["dimension"].astype(np.uint64)


def unsupported_dtype(tables, arguments):
    tables["currents"]["dimension"] = tables["currents"]["dimension"].astype(np.float32)


def duplicate_bitset(tables, arguments):
    tables["momentum_masks"]["bitset_id"][1] = tables["momentum_masks"]["bitset_id"][0]


def mask_of_one_parent(tables, arguments):
    # Interaction 0's result takes its left parent's momentum, a row that
    # has a slot of its own.
    currents, interactions = tables["currents"], tables["interactions"]
    left = interactions["left_current_id"][0]
    currents["momentum_mask_bitset_id"][interactions["result_current_id"][0]] = currents["momentum_mask_bitset_id"][left]


def mask_of_one_parent_message(tables, arguments):
    result = tables["interactions"]["result_current_id"][0]
    return f"interaction 0 result current {result} momentum mask is not the disjoint union of its parents' masks"


def two_metadata_rows(tables, arguments):
    tables["color_contraction_metadata"] = {k: np.repeat(v, 2, axis=0)
                                            for k, v in tables["color_contraction_metadata"].items()}


def no_limitations(tables, arguments):
    arguments["semantic_limitations"] = []


def empty_process_key(tables, arguments):
    arguments["process_key"] = ""


def extra_column(tables, arguments):
    tables["roots"]["note"] = np.zeros(len(tables["roots"]["id"]), np.uint32)


def missing_table(tables, arguments):
    del tables["quantum_flows"]


def infinite_factor(tables, arguments):
    tables["exact_factors"]["imaginary"][2] = np.inf


def duplicate_member(tables, arguments):
    tables["reduction_members"]["helicity_selector_id"][1] = tables["reduction_members"]["helicity_selector_id"][0]


def fingerprint_message(tables, arguments):
    schema = [{"name": name, "columns": [[column, array.dtype.str, list(array.shape[1:])]
                                        for column, array in tables[name].items()]}
              for name in sorted(tables, key=str.encode)]
    return f"eager lowering table/column schema does not match input ABI v1: {schema_fingerprint(schema)}"


# (id, mutation, exception, message or a function of the mutated tables)
MUTATIONS = [
    ("abi", None, ValueError, "unsupported eager lowering input ABI pyvorantel-eager-lowering-input-v2"),
    ("empty process key", empty_process_key, ValueError, "eager lowering process_key must not be empty"),
    ("no limitations", no_limitations, ValueError, "semantic_limitations must not be empty"),
    ("wrong dtype", retype, ValueError, fingerprint_message),
    ("unsupported dtype", unsupported_dtype, ValueError, "currents.dimension has unsupported dtype <f4"),
    ("extra column", extra_column, ValueError, fingerprint_message),
    ("missing table", missing_table, ValueError, "eager lowering table inventory does not match input ABI v1"),
    ("writeable array", "writeable", ValueError, "currents.id must be read-only"),
    ("wrong table order", "swap", ValueError, "eager lowering table names must be unique and sorted"),
    ("declared digest", "digest", ValueError, "eager lowering input digest does not match its primitive columns"),
    ("metadata rows", two_metadata_rows, ValueError, "color_contraction_metadata must contain exactly one row"),
    ("flag value", set_value("currents", "is_source", 3, 2), ValueError, "currents.is_source[3] must be zero or one"),
    ("infinite factor", infinite_factor, ValueError, "exact factor 2 is not finite"),
    ("duplicate momentum bitset", duplicate_bitset, ValueError, "momentum bitset 0 is assigned more than once"),
    ("zero dimension", set_value("currents", "dimension", 9, 0), ValueError, "current 9 has zero dimension"),
    ("u32::MAX dimension", set_value("currents", "dimension", 9, 0xFFFFFFFF), ValueError,
     "current 9 dimension 4294967295 exceeds 16"),
    ("input momentum slot", set_value("sources", "input_momentum_slot", 1, 10**6), ValueError,
     lambda tables, arguments: "source input momentum slot ID 1000000 references an absent row "
                               f"(count {len(tables['momentum_masks']['slot_id'])})"),
    ("momentum of one parent", mask_of_one_parent, ValueError, mask_of_one_parent_message),
    ("complex component", set_value("model_parameters", "complex_component", 0, 2), ValueError,
     "model parameter 0 has invalid complex component 2"),
    ("zero stage", set_value("interactions", "stage_subset_size", 0, 0), ValueError,
     "interaction 0 has zero stage subset size"),
    ("coupling factor", set_value("interactions", "coupling_factor_id", 4, 0), ValueError,
     "interaction 4 coupling factor disagrees with coupling 0"),
    ("no kernel", set_value("interactions", "kernel_id", 2, MISSING), ValueError, "interaction 2 has no prepared kernel"),
    ("output factor source", set_value("interactions", "output_factor_source", 3, 3), ValueError,
     "interaction 3 has unsupported output factor source 3"),
    ("direct root with a kernel's output factor", direct_root_with_output_factor, ValueError,
     "direct root 1 cannot use a prepared-kernel output factor"),
    ("group crossing stages", crossing_group, ValueError, "interaction group 0 crosses recursion stages"),
    ("root order", set_value("roots", "canonical_input_order", (0, 0), 2), ValueError,
     "root 0 canonical input order is not a permutation"),
    ("non-canonical coefficients", set_value("contraction_coefficients", "component_index", 2, 3), ValueError,
     "contraction coefficient row 2 is not canonically ordered"),
    ("duplicate reduction member", duplicate_member, ValueError, "duplicate selector reduction member"),
    ("coherent group without root", set_value("roots", "coherent_group_id", 1, 0), ValueError,
     "every coherent group must own an amplitude root"),
]


@pytest.mark.parametrize("name,mutation,exception,message", MUTATIONS, ids=[m[0] for m in MUTATIONS])
def test_refused_input_raises_its_message_and_writes_nothing(tmp_path, name, mutation, exception, message):
    builder = ee_to_mumu()
    tables = builder.tables()
    arguments = builder.input_arguments()
    if callable(mutation):
        mutation(tables, arguments)
    if callable(message):
        message = message(tables, arguments)
    lowering_input = make_input(tables, **arguments)
    if mutation is None:
        lowering_input.abi = "pyvorantel-eager-lowering-input-v2"
    elif mutation == "writeable":
        column = next(t for t in lowering_input.tables if t.name == "currents").columns[0]
        column.values = column.values.copy()
    elif mutation == "swap":
        lowering_input.tables[3], lowering_input.tables[4] = lowering_input.tables[4], lowering_input.tables[3]
        lowering_input.digest = input_digest(lowering_input)
    elif mutation == "digest":
        lowering_input.digest = lowering_input.digest.upper()
    destination = tmp_path / "eager-runtime.qelbin"
    with pytest.raises(exception) as raised:
        c._lower_eager_runtime_v1(lowering_input, destination)
    assert type(raised.value) is exception
    assert str(raised.value) == message
    assert list(tmp_path.iterdir()) == []


# Faults found after the columns are read (by the reader's checks, the
# lowering's, the container's publication), each with its own message: behind a declared
# digest that does not match, the digest's message comes first.
LATER_FAULTS = [
    ("reader check", set_value("currents", "is_source", 3, 2), "eager-runtime.qelbin",
     "currents.is_source[3] must be zero or one"),
    ("lowering check", set_value("roots", "coherent_group_id", 1, 0), "eager-runtime.qelbin",
     "every coherent group must own an amplitude root"),
    ("destination directory missing", None, "missing/eager-runtime.qelbin",
     "qelbin destination directory does not exist: {tmp_path}/missing"),
]


@pytest.mark.parametrize("declared", ["matching", "upper-cased"])
@pytest.mark.parametrize("name,mutation,destination,message", LATER_FAULTS, ids=[f[0] for f in LATER_FAULTS])
def test_a_digest_that_does_not_match_comes_before_later_faults(tmp_path, name, mutation, destination, message,
                                                                declared):
    builder = ee_to_mumu()
    tables = builder.tables()
    arguments = builder.input_arguments()
    if mutation is not None:
        mutation(tables, arguments)
    lowering_input = make_input(tables, **arguments)
    if declared == "upper-cased":
        lowering_input.digest = lowering_input.digest.upper()
        message = "eager lowering input digest does not match its primitive columns"
    with pytest.raises(ValueError) as raised:
        c._lower_eager_runtime_v1(lowering_input, tmp_path / destination)
    assert str(raised.value) == message.format(tmp_path=tmp_path)
    assert list(tmp_path.iterdir()) == []


def test_arrays_changed_after_the_copy_cannot_change_what_is_written(tmp_path):
    """A `digest` property that alters the arrays' writeable base after being
    read: the declared digest, the result and the container all describe the
    bytes as they were when the columns were read."""
    builder = ee_to_mumu()
    lowering_input = builder.build()
    currents = next(t for t in lowering_input.tables if t.name == "currents")
    column = next(col for col in currents.columns if col.name == "particle_id")
    original = column.values.copy()
    base = original.copy()
    view = base.view()
    view.setflags(write=False)
    column.values = view
    declared = input_digest(lowering_input)

    class Tampering:
        def __getattr__(self, attribute):
            return getattr(lowering_input, attribute)

        @property
        def digest(self):
            base[:] = 99  # after every column was read
            return declared

    destination = tmp_path / "eager-runtime.qelbin"
    result = c._lower_eager_runtime_v1(Tampering(), destination)
    assert (base == 99).all() and input_digest(lowering_input) != declared
    assert result["lowering_input_sha256"] == declared
    retained = EagerContainer(destination.read_bytes()).retained()
    assert np.array_equal(retained["currents"]["particle_id"], original)


def two_stage_scalar_chain():
    """Scalar legs 0, 1, 2: A = s0 s1 (propagated, read by a root and by B),
    B = P(A) s2, and C = s1 s2 whose only interaction has a zero evaluation
    factor.  Roots A.s2 (group 0) and B.s0 (group 1)."""
    from tests.support.eager_input import EagerInputBuilder
    b = EagerInputBuilder("chain", "toy")
    s = [b.current([leg], 1, particle=25, source_leg=leg, helicity=0) for leg in range(3)]
    vertex = b.coupling(0.5 + 0.25j)
    a = b.current([0, 1], 1, propagator_kernel=20, particle=25)
    c_ = b.current([1, 2], 1, particle=25)
    b_ = b.current([0, 1, 2], 1, particle=25)
    b.interaction(2, s[0], s[1], a, kernel=10, coupling=vertex)
    b.interaction(2, s[1], s[2], c_, kernel=10, coupling=vertex, evaluation=0)
    b.interaction(3, a, s[2], b_, kernel=10, coupling=vertex, color=2)
    scalar = b.contraction("(contract scalar)", [1])
    b.root(a, s[2], b.coherent_group(helicities=(0,)), contraction=scalar)
    b.root(s[0], b_, b.coherent_group(helicities=(1,)), contraction=scalar, order=(1, 0), color=-1)
    return b, s, a, b_, c_


def test_propagated_values_stages_domains_and_dropped_groups(tmp_path):
    b, s, a, b_, c_ = two_stage_scalar_chain()
    destination = tmp_path / "chain.qelbin"
    result = c._lower_eager_runtime_v1(b.build(), destination)
    plan = EagerContainer(destination.read_bytes())
    kinds = {}
    for v in plan.records("tables/values.bin"):
        kinds.setdefault(v["current_id"], []).append(v["kind"])
    # A is read by a root and an interaction and has a propagator: current,
    # then propagated value; C and B only their current value.
    assert kinds == {s[0]: [1], s[1]: [1], s[2]: [1], a: [2, 3], c_: [2], b_: [2]}
    stages = plan.records("tables/stages.bin")
    assert [(st["stage_index"], st["stage_subset_size"], st["invocation_count"], st["attachment_count"],
             st["finalization_count"]) for st in stages] == [(1, 2, 1, 1, 2), (2, 3, 1, 1, 1)]
    finalizations = plan.records("tables/finalizations.bin")
    slot = {(v["current_id"], v["kind"]): v["slot"] for v in plan.records("tables/values.bin")}
    assert [(f["current_id"], f["propagator_kernel_id"], f["current_value_slot"], f["propagated_value_slot"])
            for f in finalizations] == [(a, 20, slot[a, 2], slot[a, 3]), (c_, MISSING, slot[c_, 2], MISSING),
                                        (b_, MISSING, slot[b_, 2], MISSING)]
    invocations = plan.records("tables/invocations.bin")
    assert invocations[1]["first_input_slot"] == slot[a, 3]  # interactions read the propagated value
    domains = plan.records("selectors/domains.bin")
    members = [m["group_id"] for m in plan.records("selectors/memberships.bin")]
    assert [members[d["member_start"]:d["member_start"] + d["member_count"]] for d in domains] == [[], [0], [1], [0, 1]]
    assert [i["selector_domain_id"] for i in invocations] == [3, 2]
    assert [(f["current_domain_id"], f["propagated_domain_id"]) for f in finalizations] == [(1, 2), (0, 0), (2, 0)]
    work = result["inspection_summary"]["selector_work"]
    assert {k: work[k] for k in ("all_flow_current_count", "all_flow_evaluation_count",
                                 "all_flow_attachment_count")} == {"all_flow_current_count": 5,
                                                                   "all_flow_evaluation_count": 2,
                                                                   "all_flow_attachment_count": 2}
    recount = recount_selector_work(plan)
    assert {k: work[k] for k in recount} == recount

    rng = np.random.default_rng(5)
    momenta = rng.uniform(1, 2, size=(10, 3, 4))

    def wave(source, current, p):
        return (p[:, 0] * (1 + 0.5j * source["external_label"]))[:, None]

    kernels = {10: lambda x, y, p, q: x * y}
    propagators = {20: lambda x, q: x / (1 + q[:, :1])}
    value = evaluate(plan, momenta, kernels=kernels, wave_function=wave, propagators=propagators)
    s0, s1, s2 = (momenta[:, leg, 0] * (1 + 0.5j * leg) for leg in range(3))
    g = 0.5 + 0.25j
    amplitude_a = g * s0 * s1
    amplitude_b = -(2 * g * amplitude_a / (1 + momenta[:, 0, 0] + momenta[:, 1, 0]) * s2) * s0
    expected = np.abs(amplitude_a * s2) ** 2 + np.abs(amplitude_b) ** 2
    assert np.allclose(value, expected, rtol=1e-13, atol=0)


MEMORY_SWEEP = r"""
import resource, sys
from pathlib import Path
sys.path[:0] = {path!r}
import pyvorantel._corvesta as c
from tests.support.eager_input import many_interactions

lowering_input = many_interactions(40000, states=20000).build()
out = Path({directory!r})


def address_space():
    for line in open("/proc/self/status"):
        if line.startswith("VmSize"):
            return int(line.split()[1]) * 1024


unlimited = (resource.RLIM_INFINITY, resource.RLIM_INFINITY)
for step in range(400):
    resource.setrlimit(resource.RLIMIT_AS, (address_space() + step * 2 ** 19, resource.RLIM_INFINITY))
    destination = out / f"{{step}}.qelbin"
    try:
        c._lower_eager_runtime_v1(lowering_input, destination)
    except (MemoryError, ValueError, c.CorvestaError):
        pass  # exhaustion reported as an error of the allocation that met it
    else:
        print("lowered at step", step)
        break
    finally:
        resource.setrlimit(resource.RLIMIT_AS, unlimited)
    assert not destination.exists()
assert [p.name for p in out.iterdir()] == [destination.name]  # no temporary file left behind
"""


def test_running_out_of_memory_anywhere_in_the_lowering_raises_and_never_crashes(tmp_path):
    """Address-space limits growing in half-MiB steps until the lowering
    succeeds: every step before fails at some allocation (the lowering and
    the writing run without the interpreter lock) with MemoryError or an
    error of the engine, writes nothing and leaves the process alive."""
    import subprocess
    script = MEMORY_SWEEP.format(path=sys.path, directory=str(tmp_path))
    run = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=600)
    assert run.returncode == 0, run.stderr[-2000:]
    assert "lowered at step" in run.stdout


def test_row_counts_convert_from_any_integer_and_nothing_else(lowered, tmp_path):
    lowering_input, destination, _ = lowered
    numpy_counts = copy.copy(lowering_input)
    numpy_counts.tables = [copy.copy(t) for t in lowering_input.tables]
    for table in numpy_counts.tables:
        table.row_count = np.uint64(table.row_count)
    again = tmp_path / "numpy-counts.qelbin"
    c._lower_eager_runtime_v1(numpy_counts, again)
    assert again.read_bytes() == destination.read_bytes()
    for count, exception in ((2.0, TypeError), ("2", TypeError), (-1, OverflowError), (2 ** 64, OverflowError)):
        numpy_counts.tables[0].row_count = count
        with pytest.raises(exception):
            c._lower_eager_runtime_v1(numpy_counts, tmp_path / "refused.qelbin")
    assert sorted(p.name for p in tmp_path.iterdir()) == ["numpy-counts.qelbin"]


def test_interpreter_applies_the_eager_lane_factors(tmp_path):
    """A group of two interactions evaluated once for its representative (the
    kernel carries the representative's evaluation factor 2): a member
    attaches the output rescaled by its own evaluation factor over the
    representative's; a direct closure takes its colour factor alone (its
    normalization factor does not enter); the group sums are contracted
    without their helicity weights."""
    from tests.support.eager_input import EagerInputBuilder
    b = EagerInputBuilder("factors", "toy")
    s = [b.current([leg], 1, particle=25, source_leg=leg, helicity=0) for leg in range(4)]
    g = 0.5 - 0.25j
    vertex = b.coupling(g)
    a = b.current([0, 1], 1, particle=25)
    a2 = b.current([0, 1], 1, particle=25)
    b.interaction(2, s[0], s[1], a, kernel=10, coupling=vertex, evaluation=2)
    b.interaction(2, s[0], s[1], a2, kernel=10, coupling=vertex, evaluation=3, color=1j, group=0)
    scalar = b.contraction("(contract scalar)", [1])
    b.root(a, s[2], b.coherent_group(helicities=(0,), helicity_weight=7), contraction=scalar, color=-1,
           normalization=5)
    b.root(a2, s[3], b.coherent_group(helicities=(1,), helicity_weight=7), contraction=scalar)
    destination = tmp_path / "factors.qelbin"
    c._lower_eager_runtime_v1(b.build(), destination)
    plan = EagerContainer(destination.read_bytes())
    assert [(i["attachment_start"], i["attachment_count"]) for i in plan.records("tables/invocations.bin")] == [(0, 2)]

    momenta = np.random.default_rng(8).uniform(1, 2, size=(6, 4, 4))
    wave = lambda source, current, p: (p[:, 0] * (1 + 0.5j * source["external_label"]))[:, None]  # noqa: E731
    value = evaluate(plan, momenta, kernels={10: lambda x, y, p, q: 2 * x * y}, wave_function=wave)
    s0, s1, s2, s3 = (momenta[:, leg, 0] * (1 + 0.5j * leg) for leg in range(4))
    amplitude_a = -(2 * g * s0 * s1) * s2
    amplitude_a2 = (1j * 3 * g * s0 * s1) * s3
    assert np.allclose(value, np.abs(amplitude_a) ** 2 + np.abs(amplitude_a2) ** 2, rtol=1e-13, atol=0)


def read_only(array):
    array.setflags(write=False)
    return array


def misaligned_u32(values):
    raw = np.zeros(values.nbytes + 1, np.uint8)
    array = raw[1:].view(np.uint32)
    array[:] = values
    return read_only(array)


class LookalikeArray:
    """Has the dtype text and the read-only flag of a column, but is no array."""

    def __init__(self, values):
        self.dtype, self.flags, self.values = values.dtype, values.flags, values


# (id, column, replacement from the column's values, exception, message)
ARRAY_FAULTS = [
    ("negative stride", ("currents", "id"), lambda v: read_only(v.copy()[::-1]), ValueError,
     "currents.id must be C-contiguous"),
    ("every second element", ("currents", "id"), lambda v: read_only(np.repeat(v, 2)[::2]), ValueError,
     "currents.id must be C-contiguous"),
    ("Fortran order", ("roots", "canonical_input_order"), lambda v: read_only(np.asfortranarray(v.copy())),
     ValueError, "roots.canonical_input_order must be C-contiguous"),
    ("misaligned", ("currents", "id"), misaligned_u32, ValueError,
     "NumPy column is not contiguous: The given array is not contiguous or is misaligned."),
    ("big-endian", ("currents", "id"), lambda v: read_only(v.astype(">u4")), ValueError,
     "currents.id has unsupported dtype >u4"),
    ("bool for u8", ("currents", "is_source"), lambda v: read_only(v.astype(bool)), ValueError,
     "currents.is_source has unsupported dtype |b1"),
    ("not an array", ("currents", "id"), LookalikeArray, TypeError,
     "currents.id is not a NumPy array with dtype <u4"),
    ("zero-dimensional", ("currents", "id"), lambda v: read_only(np.array(v[0])), ValueError,
     "currents.id shape does not match row_count"),
    ("one row short", ("currents", "dimension"), lambda v: read_only(v[:-1].copy()), ValueError,
     "currents.dimension shape does not match row_count"),
]


@pytest.mark.parametrize("name,where,replace,exception,message", ARRAY_FAULTS, ids=[f[0] for f in ARRAY_FAULTS])
def test_column_arrays_that_break_the_layout_are_refused(tmp_path, name, where, replace, exception, message):
    lowering_input = ee_to_mumu().build()
    table = next(t for t in lowering_input.tables if t.name == where[0])
    column = next(col for col in table.columns if col.name == where[1])
    column.values = replace(column.values)
    lowering_input.digest = "0" * 64  # never reached
    with pytest.raises(exception) as raised:
        c._lower_eager_runtime_v1(lowering_input, tmp_path / "eager-runtime.qelbin")
    assert type(raised.value) is exception
    assert str(raised.value) == message
    assert list(tmp_path.iterdir()) == []
