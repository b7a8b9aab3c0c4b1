"""The prepared kernels of a QED template-input model as the generator
compiles them for the direct runtime: one C library exporting
"pyvorantel_recurrence_direct_{role}_k{id:08x}_v1" per prepared kernel the
runtime can run, with the executor calling convention (context, the plan's
rows, row count, point count, the 136-byte arena view by value) and the
kernel statuses (2 invalid arguments, 4 an index outside its plane).

Vertices (the chiral Dirac matrices of plan_interpreter.GAMMA, the coupling
the model parameter "param:ee", times the row's exact factor; flag bit 0
writes the destination, otherwise the vertex is added):
  pair>photon         J^mu = g f  bar_a gamma^mu_ab psi_b
  fermion+photon      out_b = g f bar_a (gamma.V)_ab
  antifermion+photon  out_a = g f (gamma.V)_ab psi_b
and the Feynman-gauge photon propagator, the current times -i f / p^2.

A QCD model with a massive quark ("qcd-top") gets the same three vertices
for its quark states, scaled by (i/sqrt2) G (the colour-ordered quark-gluon
vertex), and its quark propagators, the current times
i f (+-P-slash + m) / (P^2 - m^2): a barred (quark) current carries its
momentum P along the fermion arrow and takes the propagator on its right, a
column (antiquark) current carries -P and takes it on its left; m is the
model parameter its current states name.

    path, digest = compile_library(folder, "qed-flavours")
    catalog = direct_templates.model_catalog("qed-flavours", libraries=library_table(model, path, digest))
"""

from __future__ import annotations

import ctypes
import hashlib
import struct
import subprocess
from pathlib import Path
from typing import Callable, Dict, Tuple

from . import plan_interpreter as pi
from . import template_input as ti

LIBRARY = "kernels/recurrence-qed.so"

_PRELUDE = r"""
#include <stddef.h>
#include <stdint.h>

typedef struct {
    double* current_real; double* current_imag; uint64_t current_len;
    double* amplitude_real; double* amplitude_imag; uint64_t amplitude_len;
    uint32_t pitch, pad0;
    const double* momentum; uint64_t momentum_len;
    uint32_t momentum_count; uint16_t momentum_components, pad1; uint32_t momentum_pitch, pad2;
    const double* parameter_real; const double* parameter_imag; uint32_t parameter_count, pad3;
    const double* factor_real; const double* factor_imag; uint32_t factor_count, pad4;
} View;
typedef struct { uint32_t left, right, left_momentum, right_momentum, destination, factor, domain, flags; } Row;
typedef struct { uint32_t base; uint16_t count, pad; uint32_t momentum, factor, domain, flags; } FinalRow;
_Static_assert(sizeof(View) == 136, "view");
_Static_assert(sizeof(Row) == 32 && sizeof(FinalRow) == 24, "rows");

static int usable(const void* rows, uint32_t row_count, uint32_t points, const View* v) {
    return rows != NULL && row_count != 0 && points != 0 && points <= v->pitch && v->current_real != NULL &&
           v->current_imag != NULL && v->factor_real != NULL && v->factor_imag != NULL;
}
/* components [c, c + n) of every point inside the current planes */
static int inside(uint32_t c, uint32_t n, const View* v) {
    return ((uint64_t)c + n) * v->pitch <= v->current_len;
}

/* gamma^mu_ab = G[mu][a][b] (re, im) */
static const double G[4][4][4][2] = GAMMA_TABLE;
static const double METRIC[4] = {1.0, -1.0, -1.0, -1.0};

/* (gamma.V)_ab at one point of a four-vector current */
static void slash(const View* v, uint32_t base, uint32_t p, double s[4][4][2]) {
    for (int a = 0; a < 4; ++a)
        for (int b = 0; b < 4; ++b) {
            double re = 0.0, im = 0.0;
            for (int m = 0; m < 4; ++m) {
                const double vr = METRIC[m] * v->current_real[(base + m) * v->pitch + p];
                const double vi = METRIC[m] * v->current_imag[(base + m) * v->pitch + p];
                re += G[m][a][b][0] * vr - G[m][a][b][1] * vi;
                im += G[m][a][b][0] * vi + G[m][a][b][1] * vr;
            }
            s[a][b][0] = re; s[a][b][1] = im;
        }
}

/* kind 0 pair>photon, 1 fermion+photon, 2 antifermion+photon; with
   colour_ordered the coupling is taken times i/sqrt2 */
static uint32_t vertex(int kind, uint32_t coupling, int colour_ordered, const void* rows, uint32_t row_count,
                       uint32_t points, View v) {
    if (!usable(rows, row_count, points, &v) || v.parameter_real == NULL || v.parameter_imag == NULL) return 2;
    if (coupling >= v.parameter_count) return 4;
    double gr = v.parameter_real[coupling], gi = v.parameter_imag[coupling];
    if (colour_ordered) {
        const double s = 0.70710678118654752440, tr = -s * gi, ti = s * gr;
        gr = tr;
        gi = ti;
    }
    const Row* r = (const Row*)rows;
    for (uint32_t k = 0; k < row_count; ++k, ++r) {
        if (r->factor >= v.factor_count) return 4;
        if (!inside(r->left, 4, &v) || !inside(r->right, 4, &v) || !inside(r->destination, 4, &v)) return 4;
        const double fr = v.factor_real[r->factor], fi = v.factor_imag[r->factor];
        const double cr = gr * fr - gi * fi, ci = gr * fi + gi * fr;
        for (uint32_t p = 0; p < points; ++p) {
            double out[4][2] = {{0, 0}, {0, 0}, {0, 0}, {0, 0}};
            double l[4][2], x[4][2];
            for (int a = 0; a < 4; ++a) {
                l[a][0] = v.current_real[(r->left + a) * v.pitch + p];
                l[a][1] = v.current_imag[(r->left + a) * v.pitch + p];
                x[a][0] = v.current_real[(r->right + a) * v.pitch + p];
                x[a][1] = v.current_imag[(r->right + a) * v.pitch + p];
            }
            if (kind == 0) {
                for (int m = 0; m < 4; ++m)
                    for (int a = 0; a < 4; ++a)
                        for (int b = 0; b < 4; ++b) {
                            const double tr = l[a][0] * G[m][a][b][0] - l[a][1] * G[m][a][b][1];
                            const double ti = l[a][0] * G[m][a][b][1] + l[a][1] * G[m][a][b][0];
                            out[m][0] += tr * x[b][0] - ti * x[b][1];
                            out[m][1] += tr * x[b][1] + ti * x[b][0];
                        }
            } else {
                double s[4][4][2];
                slash(&v, r->right, p, s);
                for (int a = 0; a < 4; ++a)
                    for (int b = 0; b < 4; ++b) {
                        /* fermion: out_b += bar_a s_ab; antifermion: out_a += s_ab psi_b */
                        const int o = kind == 1 ? b : a, i = kind == 1 ? a : b;
                        out[o][0] += l[i][0] * s[a][b][0] - l[i][1] * s[a][b][1];
                        out[o][1] += l[i][0] * s[a][b][1] + l[i][1] * s[a][b][0];
                    }
            }
            for (int c = 0; c < 4; ++c) {
                const uint64_t at = (uint64_t)(r->destination + c) * v.pitch + p;
                const double yr = cr * out[c][0] - ci * out[c][1], yi = cr * out[c][1] + ci * out[c][0];
                if (r->flags & 1u) {
                    v.current_real[at] = yr; v.current_imag[at] = yi;
                } else {
                    v.current_real[at] += yr; v.current_imag[at] += yi;
                }
            }
        }
    }
    return 0;
}

static uint32_t photon_propagator(const void* rows, uint32_t row_count, uint32_t points, View v) {
    if (!usable(rows, row_count, points, &v) || v.momentum == NULL || v.momentum_components != 4 ||
        v.momentum_pitch != v.pitch)
        return 2;
    const FinalRow* r = (const FinalRow*)rows;
    for (uint32_t k = 0; k < row_count; ++k, ++r) {
        if (r->count != 4 || !inside(r->base, 4, &v) || r->factor >= v.factor_count ||
            r->momentum >= v.momentum_count || ((uint64_t)r->momentum * 4 + 4) * v.pitch > v.momentum_len)
            return 4;
        const double fr = v.factor_real[r->factor], fi = v.factor_imag[r->factor];
        for (uint32_t p = 0; p < points; ++p) {
            const double* q = v.momentum + (uint64_t)r->momentum * 4 * v.pitch + p;
            const double e = q[0], x = q[v.pitch], y = q[2 * (uint64_t)v.pitch], z = q[3 * (uint64_t)v.pitch];
            const double inv = 1.0 / (e * e - x * x - y * y - z * z);
            const double ar = fi * inv, ai = -fr * inv; /* -i f / p^2 */
            for (int c = 0; c < 4; ++c) {
                const uint64_t at = (uint64_t)(r->base + c) * v.pitch + p;
                const double xr = v.current_real[at], xi = v.current_imag[at];
                v.current_real[at] = xr * ar - xi * ai;
                v.current_imag[at] = xi * ar + xr * ai;
            }
        }
    }
    return 0;
}

/* orientation 0: out_b = bar_a N_ab, N = P-slash + m; 1: out_a = N_ab psi_b,
   N = -P-slash + m; the current becomes i f out / (P^2 - m^2) */
static uint32_t quark_propagator(int orientation, uint32_t mass_parameter, const void* rows, uint32_t row_count,
                                 uint32_t points, View v) {
    if (!usable(rows, row_count, points, &v) || v.momentum == NULL || v.momentum_components != 4 ||
        v.momentum_pitch != v.pitch || v.parameter_real == NULL)
        return 2;
    if (mass_parameter >= v.parameter_count) return 4;
    const double mass = v.parameter_real[mass_parameter];
    const FinalRow* r = (const FinalRow*)rows;
    for (uint32_t k = 0; k < row_count; ++k, ++r) {
        if (r->count != 4 || !inside(r->base, 4, &v) || r->factor >= v.factor_count ||
            r->momentum >= v.momentum_count || ((uint64_t)r->momentum * 4 + 4) * v.pitch > v.momentum_len)
            return 4;
        const double fr = v.factor_real[r->factor], fi = v.factor_imag[r->factor];
        for (uint32_t p = 0; p < points; ++p) {
            double q[4], n[4][4][2], x[4][2], out[4][2] = {{0, 0}, {0, 0}, {0, 0}, {0, 0}};
            double q2 = 0.0;
            for (int m = 0; m < 4; ++m) {
                q[m] = v.momentum[((uint64_t)r->momentum * 4 + m) * v.pitch + p];
                q2 += METRIC[m] * q[m] * q[m];
            }
            const double sign = orientation == 0 ? 1.0 : -1.0;
            for (int a = 0; a < 4; ++a)
                for (int b = 0; b < 4; ++b) {
                    double re = a == b ? mass : 0.0, im = 0.0;
                    for (int m = 0; m < 4; ++m) {
                        re += sign * METRIC[m] * q[m] * G[m][a][b][0];
                        im += sign * METRIC[m] * q[m] * G[m][a][b][1];
                    }
                    n[a][b][0] = re; n[a][b][1] = im;
                }
            for (int a = 0; a < 4; ++a) {
                x[a][0] = v.current_real[(uint64_t)(r->base + a) * v.pitch + p];
                x[a][1] = v.current_imag[(uint64_t)(r->base + a) * v.pitch + p];
            }
            for (int a = 0; a < 4; ++a)
                for (int b = 0; b < 4; ++b) {
                    const int o = orientation == 0 ? b : a, i = orientation == 0 ? a : b;
                    out[o][0] += x[i][0] * n[a][b][0] - x[i][1] * n[a][b][1];
                    out[o][1] += x[i][0] * n[a][b][1] + x[i][1] * n[a][b][0];
                }
            const double inv = 1.0 / (q2 - mass * mass);
            const double ar = -fi * inv, ai = fr * inv; /* i f / (P^2 - m^2) */
            for (int c = 0; c < 4; ++c) {
                const uint64_t at = (uint64_t)(r->base + c) * v.pitch + p;
                v.current_real[at] = out[c][0] * ar - out[c][1] * ai;
                v.current_imag[at] = out[c][1] * ar + out[c][0] * ai;
            }
        }
    }
    return 0;
}
"""

_VERTEX_KINDS = {"pair>photon": 0, "fermion+photon": 1, "antifermion+photon": 2}


def _gamma_table() -> str:
    rows = []
    for m in range(4):
        rows.append("{" + ", ".join("{" + ", ".join(f"{{{float(pi.GAMMA[m, a, b].real)!r}, {float(pi.GAMMA[m, a, b].imag)!r}}}"
                                                    for b in range(4)) + "}" for a in range(4)) + "}")
    return "{" + ", ".join(rows) + "}"


def kernel_specs(model: str, massless: bool = False) -> Dict[int, Tuple]:
    """Prepared kernel ID -> what the kernel computes, for every kernel the
    library runs (jit_kernels writes the same kernels as listings):
    ("vertex", kind, coupling parameter, colour ordered), ("photon-propagator",)
    or ("quark-propagator", orientation, mass parameter). With `massless`
    also the colour-ordered vertices and the propagators of the massless
    Dirac states (mass parameter None), which the library does not run."""
    rows = ti.template_rows(model)
    parameters = {p["template_string_id"].value: p["prepared_parameter_id"] for p in rows.tables["parameters"]}
    massive = {c["template_string_id"].value[3:]: c for c in rows.tables["current_states"]
               if c["mass_parameter_id"] != ti.U32_MAX or (massless and c["basis_string_id"].value == "dirac")}
    out = {}
    for binding in rows.tables["evaluator_bindings"]:
        name = str(binding["semantic_template_sequence_id"].value[0])
        kind = pi.qed_vertex_kind(name)
        kernel = binding["prepared_kernel_id"]
        if kind is not None:
            out[kernel] = ("vertex", kind, parameters["param:ee"], False)
        elif name == "prop:photon":
            out[kernel] = ("photon-propagator",)
        elif name.startswith("tr:") and massive:
            left, rest = name[3:].split("/")[0].split("+")
            result = rest.split(">")[1]
            if left in massive:
                kind = "pair>photon" if result not in massive else (
                    "antifermion+photon" if massive[left]["orientation"] == 1 else "fermion+photon")
                out[kernel] = ("vertex", kind, parameters["param:G"], True)
        elif name.startswith("prop:") and name[5:] in massive:
            state = massive[name[5:]]
            mass = state["mass_parameter_id"]
            out[kernel] = ("quark-propagator", state["orientation"], None if mass == ti.U32_MAX else mass)
    return out


def kernels(model: str) -> Dict[int, Tuple[str, str]]:
    """Prepared kernel ID -> (role, C body) of every kernel the library runs."""
    out = {}
    for kernel, spec in kernel_specs(model).items():
        if spec[0] == "vertex":
            _, kind, coupling, ordered = spec
            out[kernel] = ("contribution", f"return vertex({_VERTEX_KINDS[kind]}, {coupling}u, {int(ordered)}, rows, "
                                           "row_count, points, view);")
        elif spec[0] == "photon-propagator":
            out[kernel] = ("finalization", "return photon_propagator(rows, row_count, points, view);")
        else:
            out[kernel] = ("finalization",
                           f"return quark_propagator({spec[1]}, {spec[2]}u, rows, row_count, points, view);")
    return out


def source(model: str) -> str:
    text = [_PRELUDE.replace("GAMMA_TABLE", _gamma_table())]
    for kernel, (role, body) in sorted(kernels(model).items()):
        text.append(f"uint32_t pyvorantel_recurrence_direct_{role}_k{kernel:08x}_v1(const void* context, const void* rows, "
                    f"uint32_t row_count, uint32_t points, View view) {{ (void)context; {body} }}")
    return "\n".join(text) + "\n"


def compile_library(folder, model: str, compiler: str = "cc") -> Tuple[Path, str]:
    """Compiles the model's kernels into folder/LIBRARY; returns the file and
    its SHA-256 (hex)."""
    folder = Path(folder)
    so = folder / LIBRARY
    so.parent.mkdir(parents=True, exist_ok=True)
    c = so.with_suffix(".c")
    c.write_text(source(model), encoding="utf-8")
    subprocess.run([compiler, "-std=c11", "-O2", "-ffp-contract=off", "-fPIC", "-shared", "-o", str(so), str(c)],
                   check=True)
    return so, hashlib.sha256(so.read_bytes()).hexdigest()


def library_table(model: str, digest: str) -> Dict[int, Tuple[str, str]]:
    """Prepared kernel ID -> (payload path, SHA-256) for model_catalog."""
    return {kernel: (LIBRARY, digest) for kernel in kernels(model)}


# ---- calling the entries from Python (ctypes), for tests of the kernels ------


class DirectArenaView(ctypes.Structure):
    """The 136-byte view record the entries take by value."""
    _fields_ = [
        ("current_real", ctypes.c_void_p), ("current_imag", ctypes.c_void_p), ("current_len", ctypes.c_uint64),
        ("amplitude_real", ctypes.c_void_p), ("amplitude_imag", ctypes.c_void_p), ("amplitude_len", ctypes.c_uint64),
        ("pitch", ctypes.c_uint32), ("padding0", ctypes.c_uint32),
        ("momentum", ctypes.c_void_p), ("momentum_len", ctypes.c_uint64), ("momentum_count", ctypes.c_uint32),
        ("momentum_components", ctypes.c_uint16), ("padding1", ctypes.c_uint16), ("momentum_pitch", ctypes.c_uint32),
        ("padding2", ctypes.c_uint32),
        ("parameter_real", ctypes.c_void_p), ("parameter_imag", ctypes.c_void_p), ("parameter_count", ctypes.c_uint32),
        ("padding3", ctypes.c_uint32),
        ("factor_real", ctypes.c_void_p), ("factor_imag", ctypes.c_void_p), ("factor_count", ctypes.c_uint32),
        ("padding4", ctypes.c_uint32),
    ]


CONTRIBUTION_ROW = struct.Struct("<8I")      # left, right, momenta, destination, factor, domain, flags
FINALIZATION_ROW = struct.Struct("<IHHIIII")  # base, count, pad, momentum, factor, domain, flags


def view_of(arena) -> DirectArenaView:
    """The view over an intrinsics.Arena's planes (float64, contiguous)."""
    p = lambda x: x.ctypes.data  # noqa: E731
    return DirectArenaView(
        current_real=p(arena.current_real), current_imag=p(arena.current_imag), current_len=arena.current_real.size,
        amplitude_real=p(arena.amplitude_real), amplitude_imag=p(arena.amplitude_imag),
        amplitude_len=arena.amplitude_real.size, pitch=arena.pitch, momentum=p(arena.momentum),
        momentum_len=arena.momentum.size, momentum_count=arena.momentum_count, momentum_components=4,
        momentum_pitch=arena.pitch, parameter_real=p(arena.parameter_real), parameter_imag=p(arena.parameter_imag),
        parameter_count=arena.parameter_real.size, factor_real=p(arena.factor_real), factor_imag=p(arena.factor_imag),
        factor_count=arena.factor_real.size)


def load_entries(path: Path, model: str) -> Dict[int, Callable]:
    """Prepared kernel ID -> the library's entry, callable as
    entry(rows bytes, row count, point count, DirectArenaView) -> status."""
    library = ctypes.CDLL(str(path))
    out = {}
    for kernel, (role, _) in kernels(model).items():
        entry = getattr(library, f"pyvorantel_recurrence_direct_{role}_k{kernel:08x}_v1")
        entry.restype = ctypes.c_uint32
        entry.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_uint32, ctypes.c_uint32, DirectArenaView]
        out[kernel] = (role, lambda rows, count, points, view, e=entry: e(None, rows, count, points, view))
    out["library"] = library  # keeps the library loaded
    return out


def prepared_kernels(entries) -> Dict[int, Callable]:
    """The entries as the plan interpreter's prepared kernels (arena -> status)."""
    out = {}
    for kernel, value in entries.items():
        if kernel == "library":
            continue
        role, entry = value

        def run(arena, role=role, entry=entry) -> int:
            if role == "contribution":  # (left, right, momenta, destination, factor, flags)
                rows = b"".join(CONTRIBUTION_ROW.pack(*row[:6], 0, row[6]) for row in arena.rows)
            else:  # (component, count, momentum, factor)
                rows = b"".join(FINALIZATION_ROW.pack(row[0], row[1], 0, row[2], row[3], 0, 0) for row in arena.rows)
            return entry(rows, len(arena.rows), arena.points, view_of(arena))

        out[kernel] = run
    return out
