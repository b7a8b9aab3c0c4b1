"""Native prepared kernels of the test-side generator: the massive quark of
the "qcd-top" model as C entries of the Direct-Arena executor ABI, beside
their NumPy codings in :mod:`plan_interpreter`.

Every entry has the signature of the built-in kernels,

    uint32_t entry(const void* context, const void* rows, uint32_t row_count,
                   uint32_t point_count, DirectArenaView view)

with the 136-byte view passed by value, and returns 0 on success, 1 without
a context, 2 for invalid arguments and 4 for an index outside the planes
(checked before the row writes anything). The context is a
`MassiveQuarkContext`: the prepared parameter indices of the coupling G and
of the quark mass.

    vertex_bar     barred quark spinor x gluon      -> barred spinor
    vertex_column  antiquark spinor x gluon         -> column spinor
    vertex_pair    barred spinor x column spinor    -> gluon (upper index)
    propagator_bar / propagator_column   i (+-P-slash + m) / (P^2 - m^2)

Vertices scale by (i/sqrt2) G times the row's exact factor and add into (or,
with row flag bit 0, overwrite) the destination; propagators multiply the
current in place by the row's exact factor times the propagator. Dirac
matrices are chiral, gamma^0 = [[0, 1], [1, 0]], gamma^i = [[0, sigma^i],
[-sigma^i, 0]].

    library = build_massive_quark_library(folder)   # compiled with cc
"""

from __future__ import annotations

import ctypes
import struct
import subprocess
from pathlib import Path
from typing import Callable, Dict

ENTRIES = ("vertex_bar", "vertex_column", "vertex_pair", "propagator_bar", "propagator_column")
PREFIX = "pyvorantel_test_massive_quark_"

SOURCE = r"""
#include <stdint.h>
#include <string.h>

typedef struct {
  double* current_real; double* current_imag; uint64_t current_len;
  double* amplitude_real; double* amplitude_imag; uint64_t amplitude_len;
  uint32_t pitch; uint32_t padding0;
  const double* momentum; uint64_t momentum_len; uint32_t momentum_count;
  uint16_t momentum_components; uint16_t padding1; uint32_t momentum_pitch; uint32_t padding2;
  const double* parameter_real; const double* parameter_imag; uint32_t parameter_count; uint32_t padding3;
  const double* factor_real; const double* factor_imag; uint32_t factor_count; uint32_t padding4;
} view_t;
_Static_assert(sizeof(view_t) == 136, "view layout");

typedef struct { uint32_t coupling_parameter; uint32_t mass_parameter; } MassiveQuarkContext;
typedef struct { uint32_t left, right, left_momentum, right_momentum, destination, factor_index, unread, flags; } contribution_row;
typedef struct { uint32_t component; uint16_t component_count; uint16_t unread0; uint32_t momentum_index, factor_index, unread1[2]; } finalization_row;
typedef struct { double re, im; } cx;

static cx cmul(cx a, cx b) { cx r = {a.re * b.re - a.im * b.im, a.re * b.im + a.im * b.re}; return r; }
static cx cadd(cx a, cx b) { cx r = {a.re + b.re, a.im + b.im}; return r; }
static const double METRIC[4] = {1.0, -1.0, -1.0, -1.0};

/* gamma^m_(a,b) in the chiral basis. */
static cx gamma_at(int m, int a, int b) {
  static const double pauli_re[4][2][2] = {{{1, 0}, {0, 1}}, {{0, 1}, {1, 0}}, {{0, 0}, {0, 0}}, {{1, 0}, {0, -1}}};
  static const double pauli_im[4][2][2] = {{{0, 0}, {0, 0}}, {{0, 0}, {0, 0}}, {{0, -1}, {1, 0}}, {{0, 0}, {0, 0}}};
  cx zero = {0.0, 0.0};
  if (a < 2 && b >= 2) { cx r = {pauli_re[m][a][b - 2], pauli_im[m][a][b - 2]}; return r; }
  if (a >= 2 && b < 2) {
    double s = m == 0 ? 1.0 : -1.0;
    cx r = {s * pauli_re[m][a - 2][b], s * pauli_im[m][a - 2][b]};
    return r;
  }
  return zero;
}

/* gamma^mu v_mu of a complex four-vector (upper index). */
static void slash(const cx v[4], cx out[4][4]) {
  for (int a = 0; a < 4; ++a)
    for (int b = 0; b < 4; ++b) {
      cx s = {0.0, 0.0};
      for (int m = 0; m < 4; ++m) {
        cx g = gamma_at(m, a, b);
        cx term = {METRIC[m] * g.re, METRIC[m] * g.im};
        s = cadd(s, cmul(term, v[m]));
      }
      out[a][b] = s;
    }
}

static int fits(uint64_t first, uint32_t count, uint32_t points, const view_t* v) {
  uint64_t last = (first + count - 1) * (uint64_t)v->pitch + points;
  return first < 0xFFFFFFF0u && last <= v->current_len;
}

static void load(const view_t* v, uint32_t first, uint32_t q, cx out[4]) {
  for (int c = 0; c < 4; ++c) {
    uint64_t at = ((uint64_t)first + c) * v->pitch + q;
    out[c].re = v->current_real[at];
    out[c].im = v->current_imag[at];
  }
}

enum { BAR, COLUMN, PAIR };

static uint32_t vertex(int kind, const void* context, const void* rows, uint32_t row_count, uint32_t points, view_t v) {
  if (!context) return 1;
  if (!rows || row_count == 0 || points == 0 || points > v.pitch || !v.current_real || !v.current_imag ||
      !v.factor_real || !v.factor_imag || !v.parameter_real || !v.parameter_imag)
    return 2;
  MassiveQuarkContext ctx;
  memcpy(&ctx, context, sizeof ctx);
  if (ctx.coupling_parameter >= v.parameter_count) return 4;
  const double root_half = 0.70710678118654752440;
  cx g = {v.parameter_real[ctx.coupling_parameter], v.parameter_imag[ctx.coupling_parameter]};
  cx scale = cmul((cx){0.0, root_half}, g);
  for (uint32_t r = 0; r < row_count; ++r) {
    contribution_row row;
    memcpy(&row, (const uint8_t*)rows + 32u * r, sizeof row);
    if (row.factor_index >= v.factor_count) return 4;
    if (!fits(row.left, 4, points, &v) || !fits(row.right, 4, points, &v) || !fits(row.destination, 4, points, &v)) return 4;
    cx f = cmul(scale, (cx){v.factor_real[row.factor_index], v.factor_imag[row.factor_index]});
    for (uint32_t q = 0; q < points; ++q) {
      cx left[4], right[4], out[4], matrix[4][4];
      load(&v, row.left, q, left);
      load(&v, row.right, q, right);
      for (int c = 0; c < 4; ++c) out[c] = (cx){0.0, 0.0};
      if (kind == BAR) {
        slash(right, matrix);
        for (int b = 0; b < 4; ++b)
          for (int a = 0; a < 4; ++a) out[b] = cadd(out[b], cmul(left[a], matrix[a][b]));
      } else if (kind == COLUMN) {
        slash(right, matrix);
        for (int a = 0; a < 4; ++a)
          for (int b = 0; b < 4; ++b) out[a] = cadd(out[a], cmul(matrix[a][b], left[b]));
      } else {
        for (int m = 0; m < 4; ++m)
          for (int a = 0; a < 4; ++a)
            for (int b = 0; b < 4; ++b) out[m] = cadd(out[m], cmul(cmul(left[a], gamma_at(m, a, b)), right[b]));
      }
      for (int c = 0; c < 4; ++c) {
        uint64_t at = ((uint64_t)row.destination + c) * v.pitch + q;
        cx value = cmul(f, out[c]);
        if (row.flags & 1u) {
          v.current_real[at] = value.re;
          v.current_imag[at] = value.im;
        } else {
          v.current_real[at] = value.re + v.current_real[at];
          v.current_imag[at] = value.im + v.current_imag[at];
        }
      }
    }
  }
  return 0;
}

static uint32_t propagator(int kind, const void* context, const void* rows, uint32_t row_count, uint32_t points, view_t v) {
  if (!context) return 1;
  if (!rows || row_count == 0 || points == 0 || points > v.pitch || !v.current_real || !v.current_imag || !v.momentum ||
      v.momentum_components != 4 || v.momentum_pitch != v.pitch || !v.factor_real || !v.factor_imag || !v.parameter_real)
    return 2;
  MassiveQuarkContext ctx;
  memcpy(&ctx, context, sizeof ctx);
  if (ctx.mass_parameter >= v.parameter_count) return 4;
  const double mass = v.parameter_real[ctx.mass_parameter];
  for (uint32_t r = 0; r < row_count; ++r) {
    finalization_row row;
    memcpy(&row, (const uint8_t*)rows + 24u * r, sizeof row);
    if (row.component_count != 4) return 2;
    if (row.factor_index >= v.factor_count || !fits(row.component, 4, points, &v)) return 4;
    if (row.momentum_index >= v.momentum_count ||
        (4ull * row.momentum_index + 3) * v.pitch + points > v.momentum_len)
      return 4;
    cx f = {v.factor_real[row.factor_index], v.factor_imag[row.factor_index]};
    for (uint32_t q = 0; q < points; ++q) {
      cx p[4], spinor[4], out[4], matrix[4][4];
      double p2 = 0.0;
      for (int c = 0; c < 4; ++c) {
        double value = v.momentum[(4ull * row.momentum_index + c) * v.pitch + q];
        p2 += METRIC[c] * value * value;
        p[c] = (cx){kind == BAR ? value : -value, 0.0};
      }
      slash(p, matrix);
      for (int a = 0; a < 4; ++a) matrix[a][a].re += mass;
      load(&v, row.component, q, spinor);
      for (int c = 0; c < 4; ++c) out[c] = (cx){0.0, 0.0};
      for (int a = 0; a < 4; ++a)
        for (int b = 0; b < 4; ++b) {
          if (kind == BAR) out[b] = cadd(out[b], cmul(spinor[a], matrix[a][b]));
          else out[a] = cadd(out[a], cmul(matrix[a][b], spinor[b]));
        }
      cx scale = cmul(f, (cx){0.0, 1.0 / (p2 - mass * mass)});
      for (int c = 0; c < 4; ++c) {
        uint64_t at = ((uint64_t)row.component + c) * v.pitch + q;
        cx value = cmul(scale, out[c]);
        v.current_real[at] = value.re;
        v.current_imag[at] = value.im;
      }
    }
  }
  return 0;
}
"""

_ENTRY_BODIES = {
    "vertex_bar": "vertex(BAR, c, rows, n, points, v)",
    "vertex_column": "vertex(COLUMN, c, rows, n, points, v)",
    "vertex_pair": "vertex(PAIR, c, rows, n, points, v)",
    "propagator_bar": "propagator(BAR, c, rows, n, points, v)",
    "propagator_column": "propagator(COLUMN, c, rows, n, points, v)",
}


def massive_quark_source() -> str:
    out = [SOURCE]
    for name in ENTRIES:
        out.append(f"uint32_t {PREFIX}{name}(const void* c, const void* rows, uint32_t n, uint32_t points, view_t v) "
                   f"{{ return {_ENTRY_BODIES[name]}; }}")
    return "\n".join(out) + "\n"


def build_massive_quark_library(folder: Path, compiler: str = "cc") -> Path:
    """Compiles the kernels into `folder` (no floating-point contraction) and
    returns the shared library's path."""
    folder = Path(folder)
    source = folder / "massive_quark_kernels.c"
    library = folder / "libmassive_quark_kernels.so"
    source.write_text(massive_quark_source())
    subprocess.run([compiler, "-std=c11", "-O2", "-ffp-contract=off", "-fPIC", "-shared", "-o", str(library), str(source)],
                   check=True)
    return library


class DirectArenaView(ctypes.Structure):
    """The 136-byte view record, for calling the entries from Python."""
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


class MassiveQuarkContext(ctypes.Structure):
    _fields_ = [("coupling_parameter", ctypes.c_uint32), ("mass_parameter", ctypes.c_uint32)]


def load_entries(library: Path):
    """The five entries of a built library, callable with (context, rows
    bytes, row count, point count, DirectArenaView)."""
    lib = ctypes.CDLL(str(library))
    out = {}
    for name in ENTRIES:
        fn = getattr(lib, PREFIX + name)
        fn.restype = ctypes.c_uint32
        fn.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_uint32, ctypes.c_uint32, DirectArenaView]
        out[name] = fn
    out["_library"] = lib
    return out


CONTRIBUTION_ROW = struct.Struct("<8I")
FINALIZATION_ROW = struct.Struct("<IHHII8x")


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


def prepared_kernels(entries, model_rows) -> Dict[int, Callable]:
    """The native entries as the plan interpreter's prepared kernels of a
    massive-quark model, keyed like plan_interpreter.qcd_massive_prepared_kernels."""
    tables = model_rows.tables
    parameter = {p["template_string_id"].value: p["prepared_parameter_id"] for p in tables["parameters"]}
    states = {c["template_string_id"].value[3:]: c for c in tables["current_states"] if c["mass_parameter_id"] != 0xFFFFFFFF}
    mass = next(iter(states.values()))["mass_parameter_id"]
    context = MassiveQuarkContext(parameter["param:G"], mass)
    out = {}

    def bind(name, row_struct):
        entry = entries[name]

        def run(arena) -> int:
            if row_struct is CONTRIBUTION_ROW:  # (left, right, momenta, destination, factor, flags)
                rows = b"".join(row_struct.pack(*row[:6], 0, row[6]) for row in arena.rows)
            else:  # (component, count, momentum, factor)
                rows = b"".join(row_struct.pack(row[0], row[1], 0, row[2], row[3]) for row in arena.rows)
            return entry(ctypes.addressof(context), rows, len(arena.rows), arena.points, view_of(arena))

        run.context = context  # kept alive with the kernel
        return run

    for binding in tables["evaluator_bindings"]:
        name = binding["semantic_template_sequence_id"].value[0]
        if name.startswith("tr:"):
            left, rest = name[3:].split("/")[0].split("+")
            result = rest.split(">")[1]
            if left not in states:
                continue
            kind = "vertex_pair" if result == "gluon" else (
                "vertex_column" if states[left]["orientation"] == 1 else "vertex_bar")
            out[binding["prepared_kernel_id"]] = bind(kind, CONTRIBUTION_ROW)
        elif name.startswith("prop:") and name[5:] in states:
            kind = "propagator_column" if states[name[5:]]["orientation"] == 1 else "propagator_bar"
            out[binding["prepared_kernel_id"]] = bind(kind, FINALIZATION_ROW)
    return out
