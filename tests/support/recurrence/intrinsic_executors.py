"""The built-in executors of a model's direct-template catalogue for the
direct plan runtime probe and bench: the executor file (the catalogue, whose
intrinsic templates the C++ side binds, plus the particle of every (source
template, spin state) of a source intrinsic), the lowering of the bench's
gluon plans, and a NumPy interpreter of a decoded replay plan with those
executors (the scales of direct_templates.INTRINSICS)."""

from __future__ import annotations

import struct
from typing import Dict, List

from . import direct_templates as dt
from . import lowering
from . import template_input as ti

SPIN_KIND = {"vector": 3, "fermion": 2}


def executor_lines(model: str, catalog_path) -> List[str]:
    """The executor file of model_catalog(model) written at catalog_path:
    the catalogue line, then the particles of every source intrinsic (its
    (source template, spin state) pairs, with the mass parameter of a massive
    state's sources).  The helicity is the one
    the template names; a boson's spin state is that helicity on either
    side, a fermion's is counted outgoing (negated on an initial leg, whose
    momentum form is the negative of the physical one), and its spinor
    orientation is its current state's (1 for antiparticles)."""
    sources: Dict[str, int] = ti.source_ids(model)
    families = dict(ti.EXTERNAL_STATES[model])
    rows = ti.shared_template_rows(model)
    orientation = {str(c["template_string_id"].value): c["orientation"] for c in rows.tables["current_states"]}
    mass = {str(c["template_string_id"].value): c["mass_parameter_id"] for c in rows.tables["current_states"]
            if c["mass_parameter_id"] != ti.U32_MAX}
    lines = [f"catalog {catalog_path}"]
    for t in dt.model_catalog(model)["templates"]:
        name = t["semantic_template_ids"][0]
        if t["role"] != "source" or t["payload_binding"]["runtime_template"] is None or name not in sources:
            continue
        _, state, side, sign = name.split(":")
        family = families[f"cs:{state}"]
        if family not in SPIN_KIND:
            continue
        h = -1 if sign == "m" else 1
        key = -h if family == "fermion" and side == "incoming" else h
        o = orientation[f"cs:{state}"] if family == "fermion" else 0
        massive = f":{mass[f'cs:{state}']}" if f"cs:{state}" in mass else ""
        lines.append(f"{t['direct_executor_id']} states {sources[name]}:{key}:{SPIN_KIND[family]}:{o}:{h}{massive}")
    return lines


def write_executor_file(folder, model: str, name: str = "executors", extra=(), catalog=None):
    """Writes <name>.catalog.json (`catalog`, by default model_catalog(model))
    and <name>.txt into folder; returns the latter."""
    from pathlib import Path

    folder = Path(folder)
    path = folder / f"{name}.catalog.json"
    path.write_bytes(dt.canonical(catalog if catalog is not None else dt.model_catalog(model)))
    out = folder / f"{name}.txt"
    out.write_text("\n".join(executor_lines(model, path) + list(extra)) + "\n")
    return out


LOWERING_OPTIONS = dict(lowering.OPTIONS, workspace_mib=64)


def write_lowered_gluon_plans(folder, counts=(4, 5, 6)) -> list:
    """Lowers g g -> (n - 2) g at leading colour with _lower_recurrence_direct_v2
    and writes, per process, the plan payload and its executor file (the
    direct plan runtime bench, bench/recurrence)."""
    from pathlib import Path

    import pyvorantel._corvesta as c

    from . import processes
    from ..qelbin import read_qelbin

    folder = Path(folder)
    folder.mkdir(parents=True, exist_ok=True)
    templates = ti.template_rows("qcd").build()
    catalog = dt.model_catalog("qcd")
    written = []
    for n in counts:
        name = "gg-" + "g" * (n - 2)
        container = folder / f"{name}.qelbin"
        if container.exists():
            container.unlink()
        c._lower_recurrence_direct_v2(processes.gluons(n).builder_rows().build(), templates, dt.canonical(catalog),
                                      templates.prepared_kernel_pack_digest, lowering.SCHEDULE, str(container),
                                      **LOWERING_OPTIONS)
        (member,) = read_qelbin(container.read_bytes())
        (folder / f"{name}.plan").write_bytes(member.payload)
        write_executor_file(folder, "qcd", name)
        written.append(folder / f"{name}.plan")
    return written


def write_lowered_ee_mumu(folder, name: str = "ee-mumu"):
    """Lowers e+ e- -> mu+ mu- of the "qed-flavours" model against a catalogue
    whose prepared kernels are the native library native_kernels compiles
    into folder, and writes the plan and an executor file binding those
    kernels from it (the bench, and test_direct_plan_runtime_native.py)."""
    from pathlib import Path

    import pyvorantel._corvesta as c

    from . import native_kernels as nk
    from . import processes
    from ..qelbin import read_qelbin

    folder = Path(folder)
    folder.mkdir(parents=True, exist_ok=True)
    model = "qed-flavours"
    _, digest = nk.compile_library(folder, model)
    catalog = dt.model_catalog(model, libraries=nk.library_table(model, digest))
    templates = ti.template_rows(model).build()
    container = folder / f"{name}.qelbin"
    if container.exists():
        container.unlink()
    c._lower_recurrence_direct_v2(processes.ee_mumu_flavours().builder_rows().build(), templates,
                                  dt.canonical(catalog), templates.prepared_kernel_pack_digest, lowering.SCHEDULE,
                                  str(container), **LOWERING_OPTIONS)
    (member,) = read_qelbin(container.read_bytes())
    (folder / f"{name}.plan").write_bytes(member.payload)
    native = [t["direct_executor_id"] for t in catalog["templates"]
              if t["payload_binding"]["source_application_path"] == nk.LIBRARY]
    line = f"native {folder} " + " ".join(map(str, native))
    write_executor_file(folder, model, name, extra=[line], catalog=catalog)
    return folder / f"{name}.plan", catalog, line


if __name__ == "__main__":
    import sys

    for path in write_lowered_gluon_plans(sys.argv[1]):
        print(path)
    print(write_lowered_ee_mumu(sys.argv[1])[0])


# ---- NumPy interpretation of a decoded plan ------------------------------------

KERNEL_OF = {
    "corvesta.recurrence-intrinsic.color-ordered-three-vector.v1": "three-vector",
    "corvesta.recurrence-intrinsic.vector-wedge-vector.v1": "wedge",
    "corvesta.recurrence-intrinsic.antisymmetric-tensor-vector.v1": "tensor-vector",
    "corvesta.recurrence-intrinsic.weyl-vector-to-weyl-a.v1": "weyl-vector-a",
    "corvesta.recurrence-intrinsic.weyl-vector-to-weyl-b.v1": "weyl-vector-b",
    "corvesta.recurrence-intrinsic.vector-propagator-feynman.v1": "vector-propagator",
    "corvesta.recurrence-intrinsic.weyl-propagator-a.v1": "weyl-propagator-a",
    "corvesta.recurrence-intrinsic.weyl-propagator-b.v1": "weyl-propagator-b",
    dt.IDENTITY_FINALIZER: "identity",
}


def _domain_holds(tables, domain, sector):
    d = tables["selector_domains"][domain]
    words = [w["word"] for w in tables["selector_words"][d["word_start"]:d["word_start"] + d["word_count"]]]
    if len(words) == 1 and words[0] == (1 << 64) - 1:
        return True
    k, b = divmod(sector, 64)
    return k < len(words) and (words[k] >> b) & 1 == 1


def replay_program(decoded, catalog, lines, target_index, parameters):
    """The representative recursion of one replay target as a direct_tiles
    Program (momentum terms permuted and signed, only the rows of the
    representative's selector domain, in plan order), written from the
    decoded tables and the executor lines, independently of the C++ road.
    With `target_index` None (a contracted-colour plan) every row runs on the
    momenta as they are."""
    from . import direct_tiles as tiles

    header, t = decoded["header"], decoded["tables"]
    if target_index is None:
        target = None
        permutation = list(range(header["external_sources"]))
        signs = [1] * len(permutation)
    else:
        target = t["replay_targets"][target_index]
        first, count = target["permutation_start"], target["permutation_count"]
        permutation = [e["entry"] for e in t["source_permutations"][first:first + count]]
        signs = [e["entry"] for e in t["replay_momentum_signs"][first:first + count]]
    terms = [(permutation[m["source"]], float(m["coefficient"]) * float(signs[m["source"]]))
             for m in t["momentum_terms"]]
    forms = [(f["term_start"], f["term_count"]) for f in t["momentum_forms"]]
    factors = [complex(float(rn) / float(rd), float(im) / float(idn)) for rn, rd, im, idn in
               (e["value"] for e in t["exact_factors"])]
    # The catalogue's intrinsic kernels and scales (prepared calls are not
    # run here); the executor file's particles of the source intrinsics.
    executors = {}
    for tpl in catalog["templates"]:
        b = tpl["payload_binding"]
        scale = None
        if b["kind"] == "corvesta-intrinsic" and b["scalar_projections"]:
            p = b["scalar_projections"][0]
            as_float = lambda bits: struct.unpack("<d", struct.pack("<Q", bits))[0]
            scale = (0 if p["parameter_index"] is None else 1, p["parameter_index"] or 0,
                     as_float(p["constant_real_bits"]), as_float(p["constant_imag_bits"]))
        executors[tpl["direct_executor_id"]] = (b["runtime_template"], scale)
    bindings = {}
    for line in lines:
        words = line.split()
        if len(words) > 1 and words[1] == "states":
            for state in words[2:]:
                _template, spin_state, spin, orientation, helicity = map(int, state.split(":"))
                if spin != SPIN_KIND["vector"]:
                    continue  # the gluon interpreter fills vectors only
                bindings[spin_state] = (0, spin_state, 0, 0, 0, spin_state, helicity, 0, orientation | spin << 8)
    sector = None if target is None else target["representative"]
    tables = {0: "sources", 1: "contributions", 2: "finalizations", 3: "closures"}
    groups = []
    for g in t["row_groups"]:
        runtime, scale = executors[g["executor"]]
        rows = [r for r in t[tables[g["role"]]][g["row_start"]:g["row_start"] + g["row_count"]]
                if sector is None or _domain_holds(t, r["selector_domain"], sector)]
        if not rows:
            continue
        if g["role"] == 0:
            groups.append(tiles.Group(0, tiles.SOURCE, [(r["slot"], r["destination"], r["momentum_form"],
                                                         r["template"], r["spin_state"], r["exact_factor"])
                                                        for r in rows]))
        elif g["role"] == 1:
            groups.append(tiles.Group(1, tiles.CONTRIBUTION_CODES[KERNEL_OF[runtime]],
                                      [(r["parent0"], r["parent1"], r["momentum0"], r["momentum1"],
                                        r["destination"], r["exact_factor"], r["flags"]) for r in rows],
                                      g["executor"], scale))
        elif g["role"] == 2:
            code = {"identity": tiles.IDENTITY, "vector-propagator": tiles.VECTOR_PROP,
                    "weyl-propagator-a": tiles.WEYL_PROP_A, "weyl-propagator-b": tiles.WEYL_PROP_B}[KERNEL_OF[runtime]]
            groups.append(tiles.Group(2, code, [(r["component_base"], r["component_count"], r["momentum_form"],
                                                 r["exact_factor"]) for r in rows]))
        else:
            groups.append(tiles.Group(3, tiles.CLOSURE, [(r["parent0"], r["parent1"], r["destination"],
                                                          r["exact_factor"], r["component_factor_start"],
                                                          r["component_count"]) for r in rows]))
    return tiles.Program(header["external_sources"], terms, forms, header["current_arena_components"],
                         header["amplitude_destinations"], list(parameters), factors,
                         [bindings[k] for k in sorted(bindings)], groups, [])


def interpret_replay(decoded, catalog, lines, target_index, parameters, momenta):
    """Per point, the target's mapped amplitudes of the representative's
    destinations (the probe's output layout), point by point in NumPy."""
    from . import direct_tiles as tiles

    t = decoded["tables"]
    target = t["replay_targets"][target_index]
    columns = [i for i, d in enumerate(t["amplitude_destinations"]) if d["sector"] == target["representative"]]
    values = tiles.interpret(replay_program(decoded, catalog, lines, target_index, parameters), momenta)[:, columns]
    rn, rd, im, idn = t["exact_factors"][target["phase_factor"]]["value"]
    m = float(target["multiplicity"])
    fr, fi = m * (float(rn) / float(rd)), m * (float(im) / float(idn))
    a, b = values.real, values.imag
    return (fr * a - fi * b) + 1j * (b * fr + a * fi)
