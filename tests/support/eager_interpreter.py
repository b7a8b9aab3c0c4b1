"""A NumPy interpreter of the eager runtime container "eager-runtime.qelbin",
written from the container formats alone (qelbin layout, 64-byte eager
section headers, fixed little-endian records), independent of the engine.

It evaluates a lowered plan the way the eager lane does, without tiles:
momentum slots from the leg bitsets, source values from wave functions,
then stage by stage the invocations (one kernel call per group, for its
representative, added to every attached current with the attachment's
colour x evaluation x normalization / representative factor), the
finalizations (propagator or copy), the closures (a kernel, or the direct
contraction sum_k c_k L_k R_k) and finally the colour-contraction entries
over the coherent groups' amplitudes.

    plan = EagerContainer(path.read_bytes())
    value = evaluate(plan, momenta, kernels=QED_KERNELS, wave_function=dirac_wave_function)
"""

from __future__ import annotations

import re
import struct
from typing import Callable, Dict, Mapping

import numpy as np

from tests.support.qelbin import read_qelbin

MISSING = 0xFFFFFFFF
SECTION_HEADER = struct.Struct("<8sHHHHIIQQQ16s")

# member: (record layout with "x" for padding, field names)
RECORDS = {
    "tables/currents.bin": ("<IQIII", "id component_start component_count momentum_slot is_source"),
    "tables/values.bin": ("<IIQIB3x", "slot current_id component_start component_count kind"),
    "tables/momenta.bin": ("<IIQI4x", "slot_id bitset_id component_start component_count"),
    "tables/sources.bin": ("<9I4x", "source_id current_id value_slot external_label input_momentum_slot "
                                    "source_ir_id crossing_ir_id crossing_factor_id declared_state_index"),
    "tables/parameters.bin": ("<5IiI4x", "id name_string_id kind_string_id default_factor_id "
                                         "runtime_name_string_id complex_component derived"),
    "tables/stages.bin": ("<II6Q", "stage_index stage_subset_size invocation_start invocation_count "
                                   "attachment_start attachment_count finalization_start finalization_count"),
    "tables/couplings.bin": ("<4I", "id real_parameter_id imaginary_parameter_id constant_factor_id"),
    "tables/invocations.bin": ("<7IB3xQQI4x", "group_id kernel_id first_input_slot second_input_slot "
                                              "first_momentum_slot second_momentum_slot coupling_id "
                                              "output_factor_source attachment_start attachment_count "
                                              "selector_domain_id"),
    "tables/attachments.bin": ("<7I", "interaction_id result_current_id color_factor_id evaluation_factor_id "
                                      "kernel_normalization_factor_id representative_evaluation_factor_id "
                                      "selector_domain_id"),
    "tables/finalizations.bin": ("<7I", "propagator_kernel_id current_id current_value_slot propagated_value_slot "
                                        "momentum_slot current_domain_id propagated_domain_id"),
    "tables/closures.bin": ("<8IB3xIIQQI", "root_id kernel_id first_value_slot second_value_slot amplitude_root_id "
                                          "coherent_group_id coupling_id coupling_factor_id output_factor_source "
                                          "color_factor_id kernel_normalization_factor_id coefficient_start "
                                          "coefficient_count selector_domain_id"),
    "tables/direct-coefficients.bin": ("<3I4x", "contraction_ir_id component_index factor_id"),
    "selectors/domains.bin": ("<QQ", "member_start member_count"),
    "selectors/memberships.bin": ("<I", "group_id"),
    "reductions/groups.bin": ("<I4x4QII", "group_id root_entry_start root_entry_count member_entry_start "
                                          "member_entry_count helicity_weight_factor_id all_sector_weight_factor_id"),
    "reductions/entries.bin": ("<B3x5I", "kind group_id operand_0 operand_1 operand_2 operand_3"),
    "catalogs/exact-factors.bin": ("<I4xddIB3xII", "id real imaginary canonical_string_id exact_source "
                                                   "exact_ir_id source_ir_id"),
    "catalogs/bitsets/ranges.bin": ("<QQ", "start count"),
    "catalogs/bitsets/words.bin": ("<Q", "value"),
    "catalogs/bitsets/populations.bin": ("<Q", "value"),
    "catalogs/u32-sequences/ranges.bin": ("<QQ", "start count"),
    "catalogs/u32-sequences/values.bin": ("<I", "value"),
    "catalogs/i32-sequences/ranges.bin": ("<QQ", "start count"),
    "catalogs/i32-sequences/values.bin": ("<i", "value"),
    "selectors/helicities.bin": ("<4IBB6x", "id values_sequence_id representative_sequence_id "
                                            "coefficient_factor_id computed structural_zero"),
    "selectors/colors.bin": ("<4IB7x", "id word_sequence_id representative_word_sequence_id "
                                       "coefficient_factor_id computed"),
    "metadata/core.bin": ("<IH2x7II21Q16x", None),
}
RETAINED_KINDS = {1: ("retained/values-u8.bin", "<u1"), 2: ("retained/values-u32.bin", "<u4"),
                  3: ("retained/values-u64.bin", "<u8"), 4: ("retained/values-i32.bin", "<i4"),
                  5: ("retained/values-f64-bits.bin", "<f8")}


class EagerContainer:
    """The members of one container, decoded into record lists."""

    def __init__(self, data: bytes):
        self.sections = {}
        for member in read_qelbin(data):
            magic, schema, size, _kind, flags, record_size, _r0, count, offset, length, _r1 = \
                SECTION_HEADER.unpack_from(member.payload)
            if (magic, schema, size, flags, offset) != (b"QELERT\0\0", 1, 64, 0, 64):
                raise ValueError(f"bad eager section header in {member.path}")
            if length != record_size * count or len(member.payload) != 64 + length:
                raise ValueError(f"bad eager section length in {member.path}")
            self.sections[member.path] = (record_size, count, member.payload[64:])

    def records(self, path: str):
        layout, names = RECORDS[path]
        record_size, count, body = self.sections[path]
        if struct.calcsize(layout) != record_size:
            raise ValueError(f"{path} records are {record_size} bytes, expected {struct.calcsize(layout)}")
        rows = [struct.unpack_from(layout, body, record_size * r) for r in range(count)]
        if names is None:
            return rows
        keys = names.split()
        return [dict(zip(keys, row)) for row in rows]

    def texts(self, prefix_ranges: str, prefix_bytes: str):
        _, count, ranges = self.sections[prefix_ranges]
        data = self.sections[prefix_bytes][2]
        out = []
        for i in range(count):
            start, length = struct.unpack_from("<QQ", ranges, 16 * i)
            out.append(data[start:start + length].decode())
        return out

    def retained(self) -> Dict[str, Dict[str, np.ndarray]]:
        names = self.texts("retained/name-ranges.bin", "retained/name-bytes.bin")
        _, table_count, tables = self.sections["retained/tables.bin"]
        _, column_count, columns = self.sections["retained/columns.bin"]
        out = {}
        table_names = {}
        for t in range(table_count):
            table_id, name_id, _rows, _first, _count = struct.unpack_from("<IIQQQ8x", tables, 40 * t)
            table_names[table_id] = names[name_id]
            out[names[name_id]] = {}
        for c in range(column_count):
            table_id, _index, name_id, kind, per_row, first, count = struct.unpack_from("<IIIB3xI4xQQ", columns, 40 * c)
            member, dtype = RETAINED_KINDS[kind]
            values = np.frombuffer(self.sections[member][2], dtype=dtype)[first:first + count]
            out[table_names[table_id]][names[name_id]] = values.reshape(-1, per_row) if per_row > 1 else values
        return out


def _root_amplitudes(plan: EagerContainer, momenta: np.ndarray, *, kernels: Mapping[int, Callable],
                     wave_function: Callable, propagators: Mapping[int, Callable]) -> Dict[int, np.ndarray]:
    """Stage by stage to the closures: the amplitude of every root."""
    points = momenta.shape[0]
    factors = [complex(f["real"], f["imaginary"]) for f in plan.records("catalogs/exact-factors.bin")]
    currents = plan.records("tables/currents.bin")
    values = plan.records("tables/values.bin")
    retained = plan.retained()
    # Momentum slots: the sum of the legs in each slot's bitset.
    bitset_ranges = plan.records("catalogs/bitsets/ranges.bin")
    words = [w["value"] for w in plan.records("catalogs/bitsets/words.bin")]
    slot_momenta = {}
    for m in plan.records("tables/momenta.bin"):
        r = bitset_ranges[m["bitset_id"]]
        legs = [64 * k + b for k, w in enumerate(words[r["start"]:r["start"] + r["count"]]) for b in range(64)
                if w >> b & 1]
        slot_momenta[m["slot_id"]] = momenta[:, legs, :].sum(axis=1)
    value = {}  # slot -> (points, components)
    for s in plan.records("tables/sources.bin"):
        current = {k: v[s["current_id"]] for k, v in retained["currents"].items()}
        value[s["value_slot"]] = wave_function(s, current, momenta[:, s["external_label"], :])
    accumulated = {}
    invocations = plan.records("tables/invocations.bin")
    attachments = plan.records("tables/attachments.bin")
    finalizations = plan.records("tables/finalizations.bin")
    couplings = plan.records("tables/couplings.bin")
    for stage in plan.records("tables/stages.bin"):
        for inv in invocations[stage["invocation_start"]:stage["invocation_start"] + stage["invocation_count"]]:
            out = kernels[inv["kernel_id"]](value[inv["first_input_slot"]], value[inv["second_input_slot"]],
                                            slot_momenta[inv["first_momentum_slot"]],
                                            slot_momenta[inv["second_momentum_slot"]])
            out = out * factors[couplings[inv["coupling_id"]]["constant_factor_id"]]
            for att in attachments[inv["attachment_start"]:inv["attachment_start"] + inv["attachment_count"]]:
                # The kernel ran once, for the group's representative (whose
                # evaluation factor it carries); a member rescales by its own.
                weight = (factors[att["color_factor_id"]] * factors[att["evaluation_factor_id"]]
                          * factors[att["kernel_normalization_factor_id"]]
                          / factors[att["representative_evaluation_factor_id"]])
                c = att["result_current_id"]
                accumulated[c] = accumulated.get(c, 0) + weight * out
        for fin in finalizations[stage["finalization_start"]:stage["finalization_start"] + stage["finalization_count"]]:
            dimension = currents[fin["current_id"]]["component_count"]
            current = accumulated.get(fin["current_id"], np.zeros((points, dimension), complex))
            if fin["current_value_slot"] != MISSING:
                value[fin["current_value_slot"]] = current
            if fin["propagated_value_slot"] != MISSING:
                value[fin["propagated_value_slot"]] = propagators[fin["propagator_kernel_id"]](
                    current, slot_momenta[fin["momentum_slot"]])
    coefficients = plan.records("tables/direct-coefficients.bin")
    amplitudes = {}
    for cl in plan.records("tables/closures.bin"):
        left, right = value[cl["first_value_slot"]], value[cl["second_value_slot"]]
        # A direct closure takes its colour factor alone; a kernel closure
        # also its normalization, and its coupling as the kernel's input.
        if cl["kernel_id"] == MISSING:
            rows = coefficients[cl["coefficient_start"]:cl["coefficient_start"] + cl["coefficient_count"]]
            amplitude = sum(factors[c["factor_id"]] * left[:, c["component_index"]] * right[:, c["component_index"]]
                            for c in rows)
        else:
            amplitude = kernels[cl["kernel_id"]](left, right, None, None) \
                * factors[couplings[cl["coupling_id"]]["constant_factor_id"]] \
                * factors[cl["kernel_normalization_factor_id"]]
        amplitude = amplitude * factors[cl["color_factor_id"]]
        amplitudes[cl["amplitude_root_id"]] = amplitude
    return amplitudes


def group_amplitudes(plan: EagerContainer, momenta: np.ndarray, *, kernels: Mapping[int, Callable],
                     wave_function: Callable, propagators: Mapping[int, Callable] = {}) -> Dict[int, np.ndarray]:
    """The amplitude of every reduction group (coherent group id -> values per point)."""
    amplitudes = _root_amplitudes(plan, momenta, kernels=kernels, wave_function=wave_function,
                                  propagators=propagators)
    entries = plan.records("reductions/entries.bin")
    group_amplitude = {}
    for group in plan.records("reductions/groups.bin"):
        roots = entries[group["root_entry_start"]:group["root_entry_start"] + group["root_entry_count"]]
        assert all(e["kind"] == 1 and e["group_id"] == group["group_id"] for e in roots)
        # The contraction weights alone weigh the group sums; the helicity
        # weight does not enter the summed value.
        group_amplitude[group["group_id"]] = sum(amplitudes[e["operand_0"]] for e in roots)
    return group_amplitude


def evaluate(plan: EagerContainer, momenta: np.ndarray, *, kernels: Mapping[int, Callable],
             wave_function: Callable, propagators: Mapping[int, Callable] = {}) -> np.ndarray:
    """The contracted value per point for momenta of shape (points, legs, 4)."""
    points = momenta.shape[0]
    factors = [complex(f["real"], f["imaginary"]) for f in plan.records("catalogs/exact-factors.bin")]
    group_amplitude = group_amplitudes(plan, momenta, kernels=kernels, wave_function=wave_function,
                                       propagators=propagators)
    entries = plan.records("reductions/entries.bin")
    metadata = plan.records("metadata/core.bin")[0]
    start, count = metadata[14], metadata[15]  # colour contraction entry start and count
    total = np.zeros(points)
    for e in entries[start:start + count]:
        assert e["kind"] == 3
        weight = factors[e["operand_2"]] * (1 if e["operand_3"] == MISSING else factors[e["operand_3"]])
        total += np.real(weight * group_amplitude[e["operand_0"]] * np.conj(group_amplitude[e["operand_1"]]))
    return total



def evaluate_executable(dump: Mapping, momenta: np.ndarray, *, kernels: Mapping[int, Callable],
                        wave_function: Callable, propagators: Mapping[int, Callable] = {}) -> np.ndarray:
    """The normalised value per point of an executable plan as the plan probe
    prints it ({"plan": ..., "identity": ...}): arenas of complex components,
    sources written into their value ranges, then stage by stage the
    invocations in their (kernel) order writing or adding each attachment's
    factor x output into the stage workspace as its first-write flag says,
    the finalizations copying (or propagating) workspace ranges into value
    ranges, the closures writing or adding amplitudes, the reduction groups
    summing amplitudes and the contraction terms weighting group pairs."""
    plan, identity = dump["plan"], dump["identity"]
    points = momenta.shape[0]
    assert all(slot[1] == 4 for slot in plan["momentum_slots"])

    def cut(arena, r):
        return arena[:, r[0]:r[0] + r[1]]

    values = np.zeros((points, plan["value_component_count"]), complex)
    moment = np.zeros((points, plan["momentum_component_count"]), complex)
    for slot in identity["momentum_slots"]:
        legs = [label - 1 for label in slot["external_labels"]]
        moment[:, slot["component_start"]:slot["component_stop"]] = momenta[:, legs, :].sum(axis=1)
    for record in identity["sources"]:
        # The full source records name legs from 1; the wave function reads
        # the plan's zero-based leg and the record's outgoing code.
        source = {"external_label": record["leg_label"] - 1}
        current = {"particle_id": record["particle_id"], "source_helicity": record["source_helicity"]}
        start, stop = record["value_slot"]["component_start"], record["value_slot"]["component_stop"]
        values[:, start:stop] = wave_function(source, current, momenta[:, source["external_label"], :])
    couplings = [complex(*c["constant"]) for c in plan["couplings"]]
    for stage in plan["stages"]:
        workspace = np.full((points, stage["workspace_width"]), np.nan, complex)
        for inv in stage["invocations"]:
            out = kernels[inv["kernel_id"]](cut(values, inv["left_value"]), cut(values, inv["right_value"]),
                                            cut(moment, inv["left_momentum"]), cut(moment, inv["right_momentum"]))
            out = out * couplings[inv["coupling_id"]]
            for att in stage["attachments"][inv["attachment_start"]:inv["attachment_end"]]:
                target = cut(workspace, att["workspace"])
                contribution = complex(*att["factor"]) * out
                if att["first_write"]:
                    target[:] = contribution
                else:
                    target += contribution
        for fin in stage["unpropagated_finalizations"]:
            cut(values, fin["value"])[:] = cut(workspace, fin["workspace"])
        for fin in stage["propagated_finalizations"]:
            cut(values, fin["value"])[:] = propagators[fin["kernel_id"]](cut(workspace, fin["workspace"]),
                                                                          cut(moment, fin["momentum"]))
    amplitudes = np.full((points, plan["amplitude_count"]), np.nan, complex)
    closures = [(c, kernels[c["kernel_id"]](cut(values, c["left_value"]), cut(values, c["right_value"]), None, None)[:, 0]
                 * couplings[c["coupling_id"]]) for c in plan["kernel_closures"]]
    closures += [(c, sum(complex(*k) * cut(values, c["left_value"])[:, i] * cut(values, c["right_value"])[:, i]
                         for i, k in enumerate(c["coefficients"]))) for c in plan["direct_closures"]]
    for closure, value in closures:
        value = complex(*closure["factor"]) * value
        a = closure["amplitude_index"]
        amplitudes[:, a] = value if closure["first_write"] else amplitudes[:, a] + value
    groups = [amplitudes[:, g["amplitudes"]].sum(axis=1) for g in plan["reduction_groups"]]
    total = np.zeros(points)
    for term in plan["color_contraction_terms"]:
        total += np.real(complex(*term["coefficient"]) * groups[term["left_group"]] * np.conj(groups[term["right_group"]]))
    return identity["normalization"] * total

# -- QED in the chiral representation ------------------------------------------

SIGMA = [np.eye(2), np.array([[0, 1], [1, 0]]), np.array([[0, -1j], [1j, 0]]), np.array([[1, 0], [0, -1]])]
ZERO2 = np.zeros((2, 2))
GAMMA = [np.block([[ZERO2, SIGMA[0]], [SIGMA[0], ZERO2]])] + \
        [np.block([[ZERO2, SIGMA[i]], [-SIGMA[i], ZERO2]]) for i in (1, 2, 3)]


def _helicity_spinors(p: np.ndarray):
    """Two-component eigenspinors of sigma . p-hat with eigenvalues +1, -1."""
    pt = np.linalg.norm(p[:, 1:], axis=1)
    theta = np.arccos(np.clip(p[:, 3] / pt, -1, 1))
    phi = np.arctan2(p[:, 2], p[:, 1])
    c, s, e = np.cos(theta / 2), np.sin(theta / 2), np.exp(1j * phi)
    plus = np.stack([c, e * s], axis=1)
    minus = np.stack([-np.conj(e) * s, c], axis=1)
    return plus, minus


def massless_spinor(p: np.ndarray, helicity: int, antiparticle: bool) -> np.ndarray:
    """u(p, h) or v(p, h) for massless momenta of shape (points, 4)."""
    plus, minus = _helicity_spinors(p)
    root = np.sqrt(2 * p[:, 0])[:, None]
    zero = np.zeros_like(plus)
    if not antiparticle:
        return root * (np.concatenate([zero, plus], 1) if helicity > 0 else np.concatenate([minus, zero], 1))
    return root * (np.concatenate([minus, zero], 1) if helicity > 0 else np.concatenate([zero, -plus], 1))


def bar(spinor: np.ndarray) -> np.ndarray:
    return np.conj(spinor) @ GAMMA[0].T


def dirac_wave_function(source, current, p, incoming_legs=2):
    """External fermion wave functions: u / v-bar incoming, u-bar / v outgoing.
    The current's `particle_id` is the code of the particle leaving the
    process, so an incoming leg's physical particle is its antiparticle."""
    incoming = source["external_label"] < incoming_legs
    antiparticle = (current["particle_id"] < 0) != incoming
    spinor = massless_spinor(p, int(current["source_helicity"]), antiparticle)
    return bar(spinor) if incoming == antiparticle else spinor


def vector_current(barred: np.ndarray, spinor: np.ndarray) -> np.ndarray:
    """psi-bar gamma^mu psi, shape (points, 4)."""
    return np.stack([np.einsum("pi,ij,pj->p", barred, g, spinor) for g in GAMMA], axis=1)


def _minkowski_square(q):
    return q[:, 0] ** 2 - q[:, 1] ** 2 - q[:, 2] ** 2 - q[:, 3] ** 2


QED_KERNELS = {
    # v-bar(e+) gamma^mu u(e-) / q^2, the photon propagator folded in.
    0: lambda first, second, p1, p2: vector_current(first, second) / _minkowski_square(p1 + p2)[:, None],
    # u-bar(mu-) gamma^mu v(mu+).
    1: lambda first, second, p1, p2: vector_current(first, second),
}


# -- QCD in the all-outgoing convention ------------------------------------------
# (the kernels of tests/support/eager_input.py's colour-ordered currents)

METRIC = np.array([1.0, -1.0, -1.0, -1.0])


def _dot(a, b):
    return np.sum(METRIC * a * b, axis=1)


def three_gluon(a, b, p, q):
    """(A.B)(P-Q) + B (2Q+P).A - A (2P+Q).B."""
    return (_dot(a, b)[:, None] * (p - q) + b * _dot(2 * q + p, a)[:, None] - a * _dot(2 * p + q, b)[:, None])


def gluon_tensor(a, b, p=None, q=None):
    """A^mu B^nu - A^nu B^mu, row-major (mu, nu)."""
    t = a[:, :, None] * b[:, None, :]
    return (t - np.swapaxes(t, 1, 2)).reshape(-1, 16)


def tensor_vector(h, c, p=None, q=None):
    """H^{mu nu} C_nu."""
    return np.einsum("pmn,n,pn->pm", h.reshape(-1, 4, 4), METRIC, c)


def slash(v):
    """gamma^mu v_mu for vectors of shape (points, 4): (points, 4, 4)."""
    return np.einsum("m,pm,mij->pij", METRIC, v, np.array(GAMMA))


def vector_tensor(a, h, p=None, q=None):
    """A_mu H^{mu nu}."""
    return np.einsum("m,pm,pmn->pn", METRIC, a, h.reshape(-1, 4, 4))


QCD_KERNELS = {
    10: three_gluon,
    11: gluon_tensor,
    12: tensor_vector,
    13: lambda j, psi, p, q: np.einsum("pij,pj->pi", slash(j), psi),
    16: vector_tensor,
}
QCD_PROPAGATORS = {
    14: lambda j, q: -1j * j / _minkowski_square(q)[:, None],
    15: lambda psi, q: -1j * np.einsum("pij,pj->pi", slash(q), psi) / _minkowski_square(q)[:, None],
}


def gluon_polarization(k: np.ndarray, helicity: int) -> np.ndarray:
    """The polarization of a gluon leaving the process at momentum k (the
    negated momentum of an incoming one): (e1 - i h e2)/sqrt(2) about the
    physical direction, the conjugate of the helicity-h vector."""
    direction = np.sign(k[:, :1]) * k[:, 1:]
    direction = direction / np.linalg.norm(direction, axis=1)[:, None]
    theta = np.arccos(np.clip(direction[:, 2], -1, 1))
    phi = np.arctan2(direction[:, 1], direction[:, 0])
    zero = np.zeros_like(theta)
    e1 = np.stack([zero, np.cos(theta) * np.cos(phi), np.cos(theta) * np.sin(phi), -np.sin(theta)], axis=1)
    e2 = np.stack([zero, -np.sin(phi), np.cos(phi), zero], axis=1)
    return (e1 - 1j * helicity * e2) / np.sqrt(2)


def qcd_wave_function(source, current, k, incoming_legs=2):
    """External wave functions for momenta that all leave the process:
    gluon polarizations, and the Dirac spinors of the physical momenta."""
    if int(current["particle_id"]) == 21:
        return gluon_polarization(k, int(current["source_helicity"]))
    physical = -k if source["external_label"] < incoming_legs else k
    return dirac_wave_function(source, current, physical, incoming_legs)
