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

    path, digest = compile_library(folder, "qed-flavours")
    catalog = direct_templates.model_catalog("qed-flavours", libraries=library_table(model, path, digest))
"""

from __future__ import annotations

import hashlib
import subprocess
from pathlib import Path
from typing import Dict, Tuple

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

/* kind 0 pair>photon, 1 fermion+photon, 2 antifermion+photon */
static uint32_t vertex(int kind, uint32_t coupling, const void* rows, uint32_t row_count, uint32_t points, View v) {
    if (!usable(rows, row_count, points, &v) || v.parameter_real == NULL || v.parameter_imag == NULL) return 2;
    if (coupling >= v.parameter_count) return 4;
    const double gr = v.parameter_real[coupling], gi = v.parameter_imag[coupling];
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
"""

_VERTEX_KINDS = {"pair>photon": 0, "fermion+photon": 1, "antifermion+photon": 2}


def _gamma_table() -> str:
    rows = []
    for m in range(4):
        rows.append("{" + ", ".join("{" + ", ".join(f"{{{float(pi.GAMMA[m, a, b].real)!r}, {float(pi.GAMMA[m, a, b].imag)!r}}}"
                                                    for b in range(4)) + "}" for a in range(4)) + "}")
    return "{" + ", ".join(rows) + "}"


def kernels(model: str) -> Dict[int, Tuple[str, str]]:
    """Prepared kernel ID -> (role, C body) of every kernel the library runs."""
    rows = ti.template_rows(model)
    coupling = next(p["prepared_parameter_id"] for p in rows.tables["parameters"]
                    if p["template_string_id"].value == "param:ee")
    out = {}
    for binding in rows.tables["evaluator_bindings"]:
        name = str(binding["semantic_template_sequence_id"].value[0])
        kind = pi.qed_vertex_kind(name)
        if kind is not None:
            out[binding["prepared_kernel_id"]] = (
                "contribution", f"return vertex({_VERTEX_KINDS[kind]}, {coupling}u, rows, row_count, points, view);")
        elif name == "prop:photon":
            out[binding["prepared_kernel_id"]] = ("finalization", "return photon_propagator(rows, row_count, points, view);")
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
