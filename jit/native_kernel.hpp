// The native kernels of the expression JIT, whatever processor made them:
// the forms a kernel comes in, the layout of the words it reads and writes
// and its entry conventions. The back ends (jit/amd, jit/arm, jit/riscv64)
// emit the code to this model; the kernels the engine holds (a row kernel,
// a fast function, rows over a column table, points stored as rows) and the
// builders and runners over them are jit/compiler/native_kernel.hpp's, the
// same on every processor, so no caller of a kernel needs to know which
// back end made it.
//
// Generated code is a System V (or AAPCS64, or RISC-V) function (mem,
// columns, row, params) -> status. With a column table (16-byte entries
// whose first word points at a column of binary64) it copies words 0 ..
// inputs + outputs of the row (or of `lanes` consecutive rows) into a
// private memory block, runs the body, and writes the outputs back; without
// one it runs on the memory block given (lane-major in the vector forms:
// word i of lane l at unit * i + 8l). Parameters are one word each, shared
// by the lanes. A status other than 0 is a mask of the lanes that disagreed
// at a branch (their rows are redone by the scalar kernel), or kKernelFault.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "jit/mir.hpp"

namespace corvesta::jit {

// The status a kernel returns when its code left a subroutine it had not
// entered, entered one from inside another, or read an argument slot
// outside its frame (only a malformed program does): nothing is written
// back, and the runners report an error. Lane masks stay below it.
inline constexpr std::uint64_t kKernelFault = std::uint64_t{1} << 63;

// The forms of a kernel, numbered as the code-generation interface numbers
// them. The names are x86-64's, and the other processors use them as
// roles: Scalar is a processor's scalar form, Avx4 its SIMD form (two NEON
// lanes on aarch64; riscv64 has none), Complex the form that keeps each
// complex value of an unlowered complex program in one vector register
// (real part in lane 0). Sse and Avx512 are x86-64's alone.
enum class NativeForm : std::uint8_t { Scalar = 2, Avx4 = 3, Avx512 = 4, Complex = 5, Sse = 6 };

// The lanes of a form as x86-64 builds it (a back end may build fewer: the
// kernel says how many it has).
[[nodiscard]] constexpr unsigned lane_count(NativeForm form) noexcept {
    switch (form) {
        case NativeForm::Avx4: return 4;
        case NativeForm::Avx512: return 8;
        default: return 1;
    }
}

[[nodiscard]] constexpr std::string_view form_name(NativeForm form) noexcept {
    switch (form) {
        case NativeForm::Scalar: return "scalar";
        case NativeForm::Sse: return "sse";
        case NativeForm::Avx4: return "avx";
        case NativeForm::Avx512: return "avx512";
        case NativeForm::Complex: return "complex";
    }
    return "?";
}

// The forms a configuration gets on a processor: a scalar form (or none:
// the interpreter runs) and a SIMD form (or none).
struct FormChoice {
    std::optional<NativeForm> scalar;
    std::optional<NativeForm> simd;
};

// The words the frame copies in and out, the program's stack words and the
// parameters. A program that reaches a Mem word beyond inputs + outputs or a
// Param beyond `params` is refused: its code would read or write outside the
// blocks it is given.
struct NativeLayout {
    std::uint32_t inputs = 0;       // words 0 .. inputs: read from the columns
    std::uint32_t outputs = 0;      // words inputs .. inputs + outputs: read and written back
    std::uint32_t stack_words = 0;  // at least the program's Stack slots (the builder widens it to what the IR touches)
    std::uint32_t params = 0;  // parameter words the caller passes
};

// How the generated entry finds its rows: a column table (or, with none, a
// memory block in place), rows of points (the vector forms: rdi the memory
// words of the lanes' points, rcx their parameters, rdx non-zero; with rdx
// 0 both blocks are lane-major already), the fast function's argument
// registers, or a column table over many rows in one call (`TileEntry`),
// its outputs stored (`Tile`) or added into their columns
// (`TileAccumulate`).
enum class EntryMode : std::uint8_t { Columns, Points, Fast, Tile, TileAccumulate };

// A column of binary64 values, as the generated code reads the table.
struct Column {
    double* data = nullptr;
    std::uint64_t len = 0;
};

using NativeEntry = std::uint64_t (*)(double* mem, const Column* columns, std::uint64_t row, const double* params);

// The tile entry: `groups` consecutive chunks of the form's lanes of rows,
// from `row` on, in one call, the columns' addresses read once for all of
// them (`mem` is not read). Only straight programs (no label, jump, call or
// argument list, so no chunk can diverge or fault) get one, and it returns
// 0. Outputs the program writes and never reads are stored straight into
// their columns as the body makes them, so a column the kernel writes must
// not overlap any other column of the table: the caller checks that.
//
// The accumulating tile entry takes the outputs as complex values (word
// inputs + 2k the real part of output k, inputs + 2k + 1 its imaginary
// part) and adds each into its columns as a factor of exactly 1 + 0i
// scales it: re' = re + (x - (+0 × y)), im' = im + (y + (+0 × x)) for the
// computed (x, y), the terms by 0 kept so that signed zeros, infinities
// and NaNs come out as the full product gives them. Every output is kept in
// the memory block until its chunk is done, so the columns may overlap;
// only programs that write every output before reading it get one (an
// output left unwritten would add whatever the block held).
using TileEntry = std::uint64_t (*)(double* mem, const Column* columns, std::uint64_t row, const double* params,
                                    std::uint64_t groups);

}  // namespace corvesta::jit
