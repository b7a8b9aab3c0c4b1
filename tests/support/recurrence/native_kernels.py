"""The prepared kernels of a QED template-input model as the generator
compiles them for the direct runtime: one C library exporting
"pyvorantel_recurrence_direct_{role}_k{id:08x}_v1" per prepared kernel the
runtime can run, with the executor calling convention (context, the plan's
rows, row count, point count, the 136-byte arena view by value) and the
kernel statuses (2 invalid arguments, 4 an index outside its plane).

Vertices (the chiral Dirac matrices of plan_interpreter.GAMMA, written out
term by term over their non-zero entries, the coupling the model parameter
"param:ee", times the row's exact factor; flag bit 0 writes the
destination, otherwise the vertex is added):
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
import re
import struct
from pathlib import Path
from typing import Callable, Dict, Tuple

from tests.support.c_library import compiled_library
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
/* the components [0, f) of every point that lie inside the current planes
   (a pitch of at least one point, see usable): components [c, c + n) do
   where c + n <= f, the test of inside without its product, made once a
   call and not once a row */
static uint64_t fitting_components(const View* v) { return v->current_len / v->pitch; }
/* a vertex row's four destination components share none with its parents'
   (so a row after it that reads the same parents reads them unchanged) */
static int apart(const Row* r) {
    return ((uint64_t)r->destination + 4 <= r->left || (uint64_t)r->left + 4 <= r->destination) &&
           ((uint64_t)r->destination + 4 <= r->right || (uint64_t)r->right + 4 <= r->destination);
}

/* the row's destination planes (component c at (destination + c) * pitch) */
#define PLANE(base, c) ((uint64_t)((base) + (c)) * v.pitch)

/* W consecutive points of a plane at once (W = 4 or 8), the same operations
   lane by lane (GCC/Clang vector extensions: narrower registers where the
   instruction set has no vector as wide) */
typedef double lanes4_t __attribute__((vector_size(32)));
typedef double lanes4_in_plane __attribute__((vector_size(32), aligned(8), may_alias));  /* any point's address */
typedef double lanes8_t __attribute__((vector_size(64)));
typedef double lanes8_in_plane __attribute__((vector_size(64), aligned(8), may_alias));
#define lanes1_load(at) (*(const double*)(at))
#define lanes1_store(at, x) (*(double*)(at) = (x))
#define lanes4_load(at) (*(const lanes4_in_plane*)(at))
#define lanes4_store(at, x) (*(lanes4_in_plane*)(at) = (x))
#define lanes4_splat(x) ((lanes4_t){(x), (x), (x), (x)})
#define lanes8_load(at) (*(const lanes8_in_plane*)(at))
#define lanes8_store(at, x) (*(lanes8_in_plane*)(at) = (x))
#define lanes8_splat(x) ((lanes8_t){(x), (x), (x), (x), (x), (x), (x), (x)})
/* each vector kernel in instruction-set variants, one picked when the
   library is loaded (an indirect function); -ffp-contract=off keeps every
   variant free of fused operations */
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
#define LANE_VARIANTS 1
#else
#define LANE_VARIANTS 0
#endif
"""

_PHOTON_PROPAGATOR = r"""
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
        const double* q = v.momentum + (uint64_t)r->momentum * 4 * v.pitch;
        for (uint32_t p = 0; p < points; ++p) {
            const double e = q[p], x = q[v.pitch + p], y = q[2 * (uint64_t)v.pitch + p], z = q[3 * (uint64_t)v.pitch + p];
            const double inv = 1.0 / (e * e - x * x - y * y - z * z);
            const double ar = fi * inv, ai = -fr * inv; /* -i f / p^2 */
            for (int c = 0; c < 4; ++c) {
                const uint64_t at = PLANE(r->base, c) + p;
                const double xr = v.current_real[at], xi = v.current_imag[at];
                v.current_real[at] = xr * ar - xi * ai;
                v.current_imag[at] = xi * ar + xr * ai;
            }
        }
    }
    return 0;
}
"""

# ---- the chiral-basis kernels, written out term by term ----------------------
#
# Every entry of the chiral gamma matrices is 0, +-1 or +-i, so a product with
# one is a sign or a swap of the real and imaginary parts: the generator
# writes each kernel as straight-line code over the non-zero entries (about
# a tenth of the operations of the dense 4x4 tables), one row's planes
# hoisted out of its point loop.  The point loop runs 4 or 8 points at a time
# through the same statements over vectors, the last points one at a time:
# every value a point reads and writes is its own, so the order of the
# points does not change a bit.  The statements name their type "@T" and a
# constant's spread over the lanes "@S(...)", filled in per loop.

_VERTEX_KINDS = ("pair>photon", "fermion+photon", "antifermion+photon")
# The order in which a vertex's point loop forms its four output components
# (each with all it needs just before it, see _on_demand): measured, the
# orders that leave GCC 12 the fewest values to spill in the four-lane AVX2
# loops (the fermion vertices none, from 19). Any order gives the same bits.
_OUTPUT_ORDER = {"pair>photon": (0, 3, 1, 2), "fermion+photon": (1, 2, 0, 3), "antifermion+photon": (0, 3, 1, 2)}


def _unit(w: complex) -> complex:
    w = complex(w)
    if w not in (1, -1, 1j, -1j):
        raise ValueError(f"not a unit of the chiral basis: {w}")
    return w


def _parts(terms, real=()):
    """The real and imaginary parts of sum w x over `terms` of (unit w,
    name x), each a list of (sign, x_r or x_i) (x_i absent when x is in
    `real`, so a part may be empty)."""
    re, im = [], []
    for w, x in terms:
        w = _unit(w)
        xr, xi = f"{x}_r", (None if x in real else f"{x}_i")
        if w == 1:
            re.append(("+", xr)); im.append(("+", xi))
        elif w == -1:
            re.append(("-", xr)); im.append(("-", xi))
        elif w == 1j:
            re.append(("-", xi)); im.append(("+", xr))
        else:
            re.append(("+", xi)); im.append(("-", xr))
    keep = lambda part: [(sign, x) for sign, x in part if x is not None]  # noqa: E731
    return keep(re), keep(im)


def _sum_text(parts):
    """The C text of a signed sum, in the order of `parts` but for a first
    term that is subtracted: the second, when added, goes first (a + b and
    b + a are the same bits), else the sum opens with a negation."""
    if not parts:
        return "@S(0.0)"
    if parts[0][0] == "-" and len(parts) > 1 and parts[1][0] == "+":
        parts = [parts[1], parts[0]] + list(parts[2:])
    out = ("-" if parts[0][0] == "-" else "") + parts[0][1]
    for sign, x in parts[1:]:
        out += f" {sign} {x}"
    return out


def _combination(terms, real=()):
    """(re, im) C expressions of sum w x over `terms` of (unit w, name x),
    x having parts x_r and x_i (x_i absent when x is in `real`)."""
    re, im = _parts(terms, real)
    return _sum_text(re), _sum_text(im)


def _complex(lines, name, re, im):
    lines.append(f"const @T {name}_r = {re}, {name}_i = {im};")


def _negated(parts):
    return [("-" if sign == "+" else "+", x) for sign, x in parts]


def _same_sum(a, b):
    """Whether two signed sums give the same bits: the same terms, in any
    order where there are at most two."""
    return a == b or (len(a) == len(b) == 2 and a == b[::-1])


def _slash_entries(lines, vector: str, sign: float = 1.0, mass: str = None, real: bool = False):
    """Temporaries S{a}{b} = sign (gamma.V)_ab (+ mass on the diagonal) for
    the non-zero entries; returns, for each (a, b) written, the entry it is
    read from, (name, sign, whether it has a real part, whether it has an
    imaginary part). An entry that is another's negation term for term (the
    chiral blocks hold V0 -+ V3 and V1 +- i V2 twice, once with the opposite
    sign) is read from the one written without a leading negation, its
    sign carried into the products: -(a + b) is the bits of -a - b, and a
    product or sum with a negated operand the negation of the one without."""
    entries, written = {}, []
    reals = {f"{vector}{m}" for m in range(4)} if real else ()
    for a in range(4):
        for b in range(4):
            terms = [(sign * (1.0 if m == 0 else -1.0) * complex(pi.GAMMA[m, a, b]), f"{vector}{m}")
                     for m in range(4) if complex(pi.GAMMA[m, a, b]) != 0]
            name = f"S{a}{b}"
            if a == b and mass is not None:
                if terms:
                    raise ValueError("a chiral gamma matrix has a diagonal entry")
                lines.append(f"const @T {name}_r = @S({mass}), {name}_i = @S(0.0);")
                entries[(a, b)] = (name, "+", True, False)
                continue
            if not terms:
                continue
            re, im = _parts(terms, reals)
            _complex(lines, name, _sum_text(re), _sum_text(im))
            written.append(((a, b), name, re, im))
    for key, name, re, im in written:
        entries[key] = (name, "+", bool(re), bool(im))
        leads = (re or im)[0][0]
        for _, other, ore, oim in written:
            if leads == "-" and _same_sum(_negated(re), ore) and _same_sum(_negated(im), oim):
                entries[key] = (other, "-", bool(re), bool(im))
                break
    return entries


def _product_terms(x: str, y: str, x_parts=(True, True), y_parts=(True, True), sign: str = "+"):
    """The real and imaginary parts of sign x y, each a list of (sign, text)
    of at most one term. A part marked absent (False) is exactly zero, as in
    a real or imaginary entry: its products are left out, since for finite
    values they add only a zero to the rest (at most the sign of a zero
    sum changes)."""
    xr, xi = (f"{x}_r" if x_parts[0] else None), (f"{x}_i" if x_parts[1] else None)
    yr, yi = (f"{y}_r" if y_parts[0] else None), (f"{y}_i" if y_parts[1] else None)

    def part(first, second, op):
        products = [f"{u} * {v}" for u, v in (first, second) if u is not None and v is not None]
        if len(products) == 2:
            return [(sign, f"({products[0]} {op} {products[1]})")]
        if not products:
            return []
        lone = products[0]
        negative = op == "-" and (first[0] is None or first[1] is None)
        return [(("-" if sign == "+" else "+") if negative else sign, lone)]

    return part((xr, yr), (xi, yi), "-"), part((xr, yi), (xi, yr), "+")


def _product_sum(lines, name, pairs):
    """name = sum of x y over `pairs`, in order: each pair (x, y) of complex
    temporaries, or (x, y, x parts, y parts, sign) as _product_terms takes."""
    re, im = [], []
    for pair in pairs:
        r, i = _product_terms(*pair)
        re += r
        im += i
    _complex(lines, name, _sum_text(re), _sum_text(im))


def _entry_pairs(entries, spinor: str, output: int, row_entry: bool):
    """The pairs (x, y, parts, parts, sign) of one output: row_entry
    (out_b = spinor_a S_ab) or not (out_a = S_ab spinor_b). An output whose
    every entry is negated reads them unnegated (no trailing negation)."""
    keys = [(a, output) for a in range(4)] if row_entry else [(output, b) for b in range(4)]
    keys = [k for k in keys if k in entries]
    chosen = [entries[k] for k in keys]
    if all(sign == "-" for _, sign, _, _ in chosen):
        chosen = [(f"S{k[0]}{k[1]}", "+", has_re, has_im) for k, (_, _, has_re, has_im) in zip(keys, chosen)]
    out = []
    for k, (name, sign, has_re, has_im) in zip(keys, chosen):
        other = f"{spinor}{k[0]}" if row_entry else f"{spinor}{k[1]}"
        if row_entry:
            out.append((other, name, (True, True), (has_re, has_im), sign))
        else:
            out.append((name, other, (has_re, has_im), (True, True), sign))
    return out


def _vertex_body(kind: str):
    """The per-point C statements of a vertex: inputs L0..L3 (left) and
    R0..R3 (right), outputs O0..O3 (before the coupling and factor)."""
    lines = []
    if kind == "pair>photon":  # J^m = bar_a gamma^m_ab psi_b
        used = sorted({(a, b) for m in range(4) for a in range(4) for b in range(4) if complex(pi.GAMMA[m, a, b]) != 0})
        for a, b in used:
            _product_sum(lines, f"P{a}{b}", [(f"L{a}", f"R{b}")])
        for m in range(4):
            terms = [(complex(pi.GAMMA[m, a, b]), f"P{a}{b}") for a, b in used if complex(pi.GAMMA[m, a, b]) != 0]
            _complex(lines, f"O{m}", *_combination(terms))
    else:
        entries = _slash_entries(lines, "R")
        for c in range(4):
            # fermion+photon: out_b = bar_a S_ab; antifermion+photon: out_a = S_ab psi_b
            _product_sum(lines, f"O{c}", _entry_pairs(entries, "L", c, kind == "fermion+photon"))
    return lines


def _propagator_body(orientation: int):
    """The per-point C statements of a quark propagator: inputs X0..X3 and
    Q0..Q3 (real), mass `mass`; outputs O0..O3 (before i f / (P^2 - m^2)).
    P being real, each row of +-P-slash + m holds the real mass, one real
    entry and one complex one: the products skip the zero parts, a third
    fewer operations than complex products throughout."""
    lines = []
    entries = _slash_entries(lines, "Q", sign=1.0 if orientation == 0 else -1.0, mass="mass", real=True)
    for c in range(4):
        # orientation 0: out_b = bar_a N_ab; 1: out_a = N_ab psi_b
        _product_sum(lines, f"O{c}", _entry_pairs(entries, "X", c, orientation == 0))
    return lines


_DEFINITION = re.compile(r"const @T (\w+) = (.+);$")
_NEXT_NAME = re.compile(r", (\w+) = ")
_NAME = re.compile(r"\b[A-Za-z_]\w*\b")


def _values(lines):
    """The (name, expression) of each value the statements `lines` define
    (one or more to a statement, as "const @T a = x, b = y;")."""
    out = []
    for line in lines:
        m = _DEFINITION.match(line)
        if m is None:
            raise ValueError(f"not a definition: {line}")
        parts = _NEXT_NAME.split(m.group(2))
        names = [m.group(1)] + parts[1::2]
        out += list(zip(names, parts[0::2]))
    return out


def _on_demand(values, roots):
    """One statement per value, each placed just before the first value
    that needs it, the values `roots` taken in their order: a value is live
    from its definition to its last use, so taking the outputs one after
    the other keeps far fewer values live than defining every intermediate
    first (the expressions, and so every bit, are the same in any order)."""
    known = dict(values)
    done, out = set(), []

    def visit(name):
        if name in done or name not in known:
            return
        done.add(name)
        for used in _NAME.findall(known[name]):
            visit(used)
        out.append(f"const @T {name} = {known[name]};")

    for root in roots:
        visit(root)
    return out


def _indent(lines, depth):
    return "".join(" " * depth + line + "\n" for line in lines)


def _typed(lines, width: int):
    """The statements for one point (width 1: double) or `width` points
    (lanes{width}_t)."""
    kind, splat = (f"lanes{width}_t", f"lanes{width}_splat") if width > 1 else ("double", "")
    return [line.replace("@T", kind).replace("@S(", f"{splat}(") for line in lines]


# A kernel's planes are byte pointers stepped with the points; component a
# of a plane lies a pitches on, at an offset P8 = 8 pitch, 2 P8 or P24 =
# 3 P8 that the load's address forms. The two offsets pass through an empty
# asm on every step, so the compiler cannot hoist the components' addresses
# out of the loop (as many more pointers than there are registers, which it
# then spilled and reloaded on every step).
_PITCHES = "        uint64_t P8 = (uint64_t)v.pitch * 8, P24 = 3 * P8;\n"
_OPAQUE_PITCHES = '__asm__("" : "+r"(P8), "+r"(P24));'
_OFFSETS = ("", " + P8", " + 2 * P8", " + P24")


def _load(plane: str, component: int, width: int) -> str:
    return f"lanes{width}_load({plane}{_OFFSETS[component]})"


def _store(plane: str, component: int, value: str, width: int, add: bool) -> str:
    at = f"{plane}{_OFFSETS[component]}"
    loaded = f"lanes{width}_load({at}) + " if add else ""
    return f"lanes{width}_store({at}, {loaded}{value});"


def _step(bases, width: int) -> str:
    return " ".join(f"{base} += {8 * width};" for base in bases)


# The instruction-set variants of a vector kernel: name suffix, target
# attribute, the block widths its point loop steps through (widest first,
# then one point at a time), and the test the loader's resolver makes. The
# AVX-512 variant takes eight points a step and four before the last ones.
_VARIANTS = (
    ("avx512", 'target("avx512f,avx512dq,avx512vl,avx2")', (8, 4),
     '__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512dq") && '
     '__builtin_cpu_supports("avx512vl")'),
    ("avx2", 'target("avx2")', (4,), '__builtin_cpu_supports("avx2")'),
    ("default", None, (4,), None),
)
VARIANT_NAMES = tuple(v[0] for v in _VARIANTS)


def _point_loops(body, depth: int, widths=()) -> str:
    """The point loop over `body(width)`: `widths` points at a time, widest
    first, then one at a time."""
    pad = " " * depth
    out = pad + "uint32_t p = 0;\n"
    for width in widths:
        out += f"{pad}for (; p + {width} <= points; p += {width}) {{\n{_indent(body(width), depth + 4)}{pad}}}\n"
    out += f"{pad}for (; p < points; ++p) {{\n{_indent(body(1), depth + 4)}{pad}}}\n"
    return out


def _variants(name: str, parameters: str, arguments: str, function, vectors: bool, variant=None) -> str:
    """The C text of kernel `name`: `function(suffix, attribute, widths)`
    once per instruction-set variant and `name` resolved to one of them
    when the library is loaded (`variant`: always that one, where the host
    has it; otherwise the widest the host has). Without vectors, or on a
    compiler without the variants, one copy with the default widths."""
    if not vectors:
        return function(name, "", ())
    default = _VARIANTS[-1]
    fallback = function(f"{name}_{default[0]}", "", default[2])
    out = [f"#if LANE_VARIANTS"]
    tests = []
    for suffix, target, widths, test in _VARIANTS[:-1]:
        if variant in (None, suffix):
            out.append(function(f"{name}_{suffix}", f"__attribute__(({target})) ", widths))
            tests.append(f"    if ({test}) return {name}_{suffix};")
    out.append(fallback)
    out.append(f"static uint32_t (*{name}_resolver(void))({parameters}) {{\n    __builtin_cpu_init();\n" +
               "\n".join(tests) + ("\n" if tests else "") + f"    return {name}_{default[0]};\n}}")
    out.append(f"static uint32_t {name}({parameters}) __attribute__((ifunc(\"{name}_resolver\")));")
    out.append("#else")
    out.append(fallback)
    out.append(f"static uint32_t {name}({parameters}) {{ return {name}_{default[0]}({arguments}); }}")
    out.append("#endif")
    return "\n".join(out) + "\n"


# A vertex row reads two currents and writes a third anywhere in planes of a
# few megabytes (a many-leg tile's currents live in the last-level cache):
# on tiles of up to 8 points (one cache line per component and plane) each
# row asks for the components of the row two on, so their lines are on the
# way while this row and the next compute (measured on g g -> t tbar g g g,
# 8-point tiles: the contribution kernels 5-15% faster; one row ahead gained
# less). Longer tiles read each component over several lines in a row, which
# the hardware's own prefetch follows: there (g g -> t tbar g g, 16 points)
# the requests cost 14% more instructions for no measured gain. Each request
# is addressed from its plane's first component by one of the pitch offsets
# (an address the prefetch itself forms), not by a product per component:
# 33 instructions a row instead of 63. Prefetches compute nothing: every
# bit stays.
_PREFETCH_NEXT_ROW = r"""        if (points <= 8 && end - r > AHEAD) {
            const Row* n = r + AHEAD;
            if ((uint64_t)n->left + 4 <= fit && (uint64_t)n->right + 4 <= fit && (uint64_t)n->destination + 4 <= fit) {
                uint64_t q8 = (uint64_t)v.pitch * 8, q16 = 2 * q8, q24 = 3 * q8;
                __asm__("" : "+r"(q8), "+r"(q16), "+r"(q24));
                const char* nlr = (const char*)(v.current_real + PLANE(n->left, 0));
                const char* nli = (const char*)(v.current_imag + PLANE(n->left, 0));
                const char* nrr = (const char*)(v.current_real + PLANE(n->right, 0));
                const char* nri = (const char*)(v.current_imag + PLANE(n->right, 0));
                const char* ndr = (const char*)(v.current_real + PLANE(n->destination, 0));
                const char* ndi = (const char*)(v.current_imag + PLANE(n->destination, 0));
""" + "".join(f"                __builtin_prefetch({plane}{offset}{write});\n"
              for plane, write in (("nlr", ""), ("nli", ""), ("nrr", ""), ("nri", ""), ("ndr", ", 1"), ("ndi", ", 1"))
              for offset in ("", " + q8", " + q16", " + q24")) + """            }
        }
"""
_PREFETCH_SECOND_ROW = _PREFETCH_NEXT_ROW.replace("AHEAD", "2")


def _vertex_function(kind: str, vectors: bool = True, variant=None) -> str:
    """kind pair>photon, fermion+photon or antifermion+photon; with
    colour_ordered the coupling is taken times i/sqrt2; flag bit 0 of a row
    writes the destination, otherwise the vertex is added.

    With `vectors`, a row and the next that read the same parents (a
    current paired with the same partner for two colour flows or signs:
    two fifths of g g -> t tbar g g g's quark-gluon rows) run as a pair:
    each point block's vertex is formed once and scaled into the first
    row's destination, then the second's. The values are the row-by-row
    loop's (the same vertex, the same scaling), as long as the first row
    writes no parent component, which the pair asks: the second row then
    reads the parents as they were, a destination the two share takes the
    first row's write first, and within a point block every parent value
    is read before either row writes. A second row that fails its tests
    runs on its own, and fails there after the first has written, as row
    by row."""
    name = "vertex_" + kind.replace(">", "_").replace("+", "_")
    parents = (
        "        const char* lr = (const char*)(v.current_real + PLANE(r->left, 0)); "
        "const char* li = (const char*)(v.current_imag + PLANE(r->left, 0));\n"
        "        const char* rr = (const char*)(v.current_real + PLANE(r->right, 0)); "
        "const char* ri = (const char*)(v.current_imag + PLANE(r->right, 0));\n")
    planes = (
        parents +
        "        char* dr = (char*)(v.current_real + PLANE(r->destination, 0)); "
        "char* di = (char*)(v.current_imag + PLANE(r->destination, 0));\n"
        f"{_PITCHES}")
    pair_planes = (
        planes +
        "        char* er = (char*)(v.current_real + PLANE(r[1].destination, 0)); "
        "char* ei = (char*)(v.current_imag + PLANE(r[1].destination, 0));\n")
    bases = ("lr", "li", "rr", "ri", "dr", "di")

    def loads(width):
        out = [f"const @T L{a}_r = {_load('lr', a, width)}, L{a}_i = {_load('li', a, width)};" for a in range(4)]
        return out + [f"const @T R{a}_r = {_load('rr', a, width)}, R{a}_i = {_load('ri', a, width)};"
                      for a in range(4)]

    def scaled(y, cr, ci):
        return [f"const @T {y}{c}r = {cr} * O{c}_r - {ci} * O{c}_i, {y}{c}i = {cr} * O{c}_i + {ci} * O{c}_r;"
                for c in range(4)]

    def stores(y, real, imag, width, add):
        return [_store(real, c, f"{y}{c}r", width, add) + " " + _store(imag, c, f"{y}{c}i", width, add)
                for c in range(4)]

    def body(add):
        def lines(width):
            roots = [f"y{c}{part}" for c in _OUTPUT_ORDER[kind] for part in "ri"]
            values = _on_demand(_values(loads(width) + _vertex_body(kind) + scaled("y", "cr", "ci")), roots)
            return _typed([_OPAQUE_PITCHES] + values + stores("y", "dr", "di", width, add) + [_step(bases, width)],
                          width)
        return lines

    # A pair's point block: the vertex (its outputs formed on demand in the
    # single row's order), then each row's scaled values and writes.
    def pair_body(add, add_second):
        def lines(width):
            roots = [f"O{c}_{part}" for c in _OUTPUT_ORDER[kind] for part in "ri"]
            values = _on_demand(_values(loads(width) + _vertex_body(kind)), roots)
            first = scaled("y", "cr", "ci") + stores("y", "dr", "di", width, add)
            second = scaled("z", "cr2", "ci2") + stores("z", "er", "ei", width, add_second)
            return _typed([_OPAQUE_PITCHES] + values + first + second + [_step(bases + ("er", "ei"), width)], width)
        return lines

    def pair_loops(widths):
        out = ""
        for opening, add in (("        if ((r->flags & 1u) != 0) {\n", False), ("        } else {\n", True)):
            out += opening
            out += f"            if ((r[1].flags & 1u) != 0) {{\n{_point_loops(pair_body(add, False), 16, widths)}"
            out += f"            }} else {{\n{_point_loops(pair_body(add, True), 16, widths)}            }}\n"
        return out + "        }\n"

    parameters = "uint32_t coupling, int colour_ordered, const void* rows, uint32_t row_count, uint32_t points, View v"

    def fits(row):
        return (f"{row}->factor < v.factor_count && (uint64_t){row}->left + 4 <= fit && "
                f"(uint64_t){row}->right + 4 <= fit && (uint64_t){row}->destination + 4 <= fit")

    def pair(widths):
        if not widths:  # the one-point reference runs row by row
            return ""
        return f"""        if (end - r > 1 && r[1].left == r->left && r[1].right == r->right && apart(r) &&
            {fits("(r + 1)")}) {{
            double cr2 = cr, ci2 = ci;
            if (r[1].factor != r->factor) {{
                const double fr = v.factor_real[r[1].factor], fi = v.factor_imag[r[1].factor];
                cr2 = gr * fr - gi * fi;
                ci2 = gr * fi + gi * fr;
            }}
{_PREFETCH_SECOND_ROW}{_PREFETCH_NEXT_ROW.replace("AHEAD", "3")}{pair_planes}{pair_loops(widths)}\
            ++r; /* the loop steps past the second */
            continue;
        }}
"""

    def function(symbol, attribute, widths):
        return f"""
{attribute}static uint32_t {symbol}({parameters}) {{
    if (!usable(rows, row_count, points, &v) || v.parameter_real == NULL || v.parameter_imag == NULL) return 2;
    if (coupling >= v.parameter_count) return 4;
    double gr = v.parameter_real[coupling], gi = v.parameter_imag[coupling];
    if (colour_ordered) {{
        const double s = 0.70710678118654752440, tr = -s * gi, ti = s * gr;
        gr = tr;
        gi = ti;
    }}
    const uint64_t fit = fitting_components(&v);
    /* the coupling times the factor of the last row that had it formed: rows
       in a row share theirs more often than not (a fanout's representatives
       all carry the private unit factor), and the same product of the same
       values is the same bits. A valid index is below factor_count, a u32,
       so none equals the start value. */
    uint32_t scaled = UINT32_MAX;
    double cr = 0.0, ci = 0.0;
    for (const Row *r = (const Row*)rows, *end = r + row_count; r != end; ++r) {{
        if (r->factor >= v.factor_count) return 4;
        if ((uint64_t)r->left + 4 > fit || (uint64_t)r->right + 4 > fit || (uint64_t)r->destination + 4 > fit) return 4;
        if (r->factor != scaled) {{
            const double fr = v.factor_real[r->factor], fi = v.factor_imag[r->factor];
            cr = gr * fr - gi * fi;
            ci = gr * fi + gi * fr;
            scaled = r->factor;
        }}
{pair(widths)}{_PREFETCH_SECOND_ROW}{planes}        if ((r->flags & 1u) != 0) {{
{_point_loops(body(False), 12, widths)}        }} else {{
{_point_loops(body(True), 12, widths)}        }}
    }}
    return 0;
}}
"""

    return _variants(name, parameters, "coupling, colour_ordered, rows, row_count, points, v", function, vectors,
                     variant)


def _quark_propagator_function(orientation: int, vectors: bool = True, variant=None) -> str:
    """orientation 0: out_b = bar_a N_ab, N = P-slash + m; 1: out_a = N_ab
    psi_b, N = -P-slash + m; the current becomes i f out / (P^2 - m^2)."""
    planes = ("        char* xr = (char*)(v.current_real + PLANE(r->base, 0)); "
              "char* xi = (char*)(v.current_imag + PLANE(r->base, 0));\n"
              "        const char* mq = (const char*)(v.momentum + (uint64_t)r->momentum * 4 * v.pitch);\n"
              f"{_PITCHES}")

    def lines(width):
        loads = [f"const @T X{a}_r = {_load('xr', a, width)}, X{a}_i = {_load('xi', a, width)};" for a in range(4)]
        loads += [f"const @T Q{a}_r = {_load('mq', a, width)};" for a in range(4)]
        factor = ["const @T q2 = Q0_r * Q0_r - Q1_r * Q1_r - Q2_r * Q2_r - Q3_r * Q3_r;",
                  "const @T inv = 1.0 / (q2 - mass * mass);",
                  "const @T ar = -fi * inv, ai = fr * inv;"]  # i f / (P^2 - m^2)
        scaled = [f"const @T y{c}r = O{c}_r * ar - O{c}_i * ai, y{c}i = O{c}_i * ar + O{c}_r * ai;" for c in range(4)]
        values = _values(loads + _propagator_body(orientation) + factor + scaled)
        roots = ["ar", "ai"] + [f"y{c}{part}" for c in range(4) for part in "ri"]
        stores = [_store("xr", c, f"y{c}r", width, False) + " " + _store("xi", c, f"y{c}i", width, False)
                  for c in range(4)]
        return _typed([_OPAQUE_PITCHES] + _on_demand(values, roots) + stores + [_step(("xr", "xi", "mq"), width)],
                      width)

    parameters = "uint32_t mass_parameter, const void* rows, uint32_t row_count, uint32_t points, View v"

    def function(symbol, attribute, widths):
        return f"""
{attribute}static uint32_t {symbol}({parameters}) {{
    if (!usable(rows, row_count, points, &v) || v.momentum == NULL || v.momentum_components != 4 ||
        v.momentum_pitch != v.pitch || v.parameter_real == NULL)
        return 2;
    if (mass_parameter >= v.parameter_count) return 4;
    const double mass = v.parameter_real[mass_parameter];
    const uint64_t fit = fitting_components(&v), momentum_fit = v.momentum_len / v.pitch;
    for (const FinalRow *r = (const FinalRow*)rows, *end = r + row_count; r != end; ++r) {{
        if (r->count != 4 || (uint64_t)r->base + 4 > fit || r->factor >= v.factor_count ||
            r->momentum >= v.momentum_count || (uint64_t)r->momentum * 4 + 4 > momentum_fit)
            return 4;
        const double fr = v.factor_real[r->factor], fi = v.factor_imag[r->factor];
{planes}{_point_loops(lines, 8, widths)}    }}
    return 0;
}}
"""

    return _variants(f"quark_propagator_{orientation}", parameters, "mass_parameter, rows, row_count, points, v",
                     function, vectors, variant)


def kernel_specs(model: str, massless: bool = False) -> Dict[int, Tuple]:
    """Prepared kernel ID -> what the kernel computes, for every kernel the
    library runs (jit_kernels writes the same kernels as listings):
    ("vertex", kind, coupling parameter, colour ordered), ("photon-propagator",)
    or ("quark-propagator", orientation, mass parameter). With `massless`
    also the colour-ordered vertices and the propagators of the massless
    Dirac states (mass parameter None), which the library does not run."""
    rows = ti.shared_template_rows(model)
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
            function = "vertex_" + kind.replace(">", "_").replace("+", "_")
            out[kernel] = ("contribution", f"return {function}({coupling}u, {int(ordered)}, rows, row_count, points, view);")
        elif spec[0] == "photon-propagator":
            out[kernel] = ("finalization", "return photon_propagator(rows, row_count, points, view);")
        else:
            out[kernel] = ("finalization", f"return quark_propagator_{spec[1]}({spec[2]}u, rows, row_count, points, view);")
    return out


# The C text of each (model, vectors, variant) this process wrote: some 25
# artifacts a run ask for one of five, a tenth of a second each to write.
_SOURCES: Dict[tuple, str] = {}


def source(model: str, vectors: bool = True, variant=None) -> str:
    """The library's C text; `vectors` False runs every point loop one point
    at a time (the reference the vector loops are tested against);
    `variant` (one of VARIANT_NAMES) has the loader pick that instruction
    set's loops where the host has it, not the widest it has."""
    key = (model, vectors, variant)
    if key not in _SOURCES:
        _SOURCES[key] = _source(model, vectors, variant)
    return _SOURCES[key]


def _source(model: str, vectors: bool, variant) -> str:
    text = [_PRELUDE, _PHOTON_PROPAGATOR]
    text += [_vertex_function(kind, vectors, variant) for kind in _VERTEX_KINDS]
    text += [_quark_propagator_function(orientation, vectors, variant) for orientation in (0, 1)]
    for kernel, (role, body) in sorted(kernels(model).items()):
        text.append(f"uint32_t pyvorantel_recurrence_direct_{role}_k{kernel:08x}_v1(const void* context, const void* rows, "
                    f"uint32_t row_count, uint32_t points, View view) {{ (void)context; {body} }}")
    return "\n".join(text) + "\n"


def compile_library(folder, model: str, compiler: str = "cc", vectors: bool = True,
                    variant=None) -> Tuple[Path, str]:
    """Compiles the model's kernels into folder/LIBRARY (`vectors`, `variant`
    as in source); returns the file and its SHA-256 (hex)."""
    folder = Path(folder)
    so = folder / LIBRARY
    so.parent.mkdir(parents=True, exist_ok=True)
    c = so.with_suffix(".c")
    text = source(model, vectors, variant)
    c.write_text(text, encoding="utf-8")
    # Each text is compiled once a run (its instruction-set variants make a
    # compilation take seconds) and its bytes copied into every later folder.
    so.write_bytes(compiled_library(compiler, ["-std=c11", "-O2", "-ffp-contract=off", "-fPIC", "-shared"], text,
                                    so.stem))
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
