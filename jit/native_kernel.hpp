// The native kernels of the expression JIT, whatever processor made them:
// the forms a kernel comes in, the layout of the words it reads and writes,
// its entry conventions, and the kernels the engine holds (a row kernel, a
// fast function, rows over a column table, points stored as rows). The
// back ends (jit/amd, jit/arm, jit/riscv64) emit the code; this model and
// the builders and runners over it are the same on every processor, so no
// caller of a kernel needs to know which back end made it.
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
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "jit/executable_memory.hpp"
#include "jit/mir.hpp"

namespace corvesta::jit {

class Application;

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
    std::uint32_t params = 0;       // parameter words the caller passes
};

// How the generated entry finds its rows: a column table (or, with none, a
// memory block in place), rows of points (the vector forms: rdi the memory
// words of the lanes' points, rcx their parameters, rdx non-zero; with rdx
// 0 both blocks are lane-major already), or the fast function's argument
// registers.
enum class EntryMode : std::uint8_t { Columns, Points, Fast };

// A column of binary64 values, as the generated code reads the table.
struct Column {
    double* data = nullptr;
    std::uint64_t len = 0;
};

using NativeEntry = std::uint64_t (*)(double* mem, const Column* columns, std::uint64_t row, const double* params);

// Generated code in executable memory.
class NativeKernel {
public:
    // The host's back end's code of `mir` in `form`; refused where this
    // processor cannot run the form.
    [[nodiscard]] static Result<NativeKernel> compile(const Mir& mir, NativeForm form, const NativeLayout& layout,
                                                      bool huge_pages = false, EntryMode mode = EntryMode::Columns);
    [[nodiscard]] NativeForm form() const noexcept { return form_; }
    [[nodiscard]] unsigned lanes() const noexcept { return lanes_; }
    [[nodiscard]] bool on_huge_pages() const noexcept { return memory_ && memory_->on_huge_pages(); }
    // The entry's address, as an inner application's record holds it.
    [[nodiscard]] std::uintptr_t entry_address() const noexcept { return reinterpret_cast<std::uintptr_t>(entry_); }
    [[nodiscard]] std::uint64_t operator()(double* mem, const Column* columns, std::uint64_t row,
                                           const double* params) const {
        return entry_(mem, columns, row, params);
    }

private:
    std::shared_ptr<ExecutableMemory> memory_;
    NativeEntry entry_ = nullptr;
    NativeForm form_ = NativeForm::Scalar;
    unsigned lanes_ = 1;  // the form's lanes (two for the aarch64 SIMD form)
};

// A program compiled as a fast function: double f(n, args, a0, ..., a7)
// with the inputs in the floating-point argument registers (the integer
// arguments are not read), returning the first output word.
class NativeFast {
public:
    using Entry = double (*)(std::uint64_t, const double*, double, double, double, double, double, double, double,
                             double);
    [[nodiscard]] static Result<NativeFast> compile(const Mir& mir, NativeForm form, std::uint32_t inputs,
                                                    std::uint32_t outputs, bool huge_pages = false);
    [[nodiscard]] Entry entry() const noexcept { return entry_; }
    [[nodiscard]] NativeForm form() const noexcept { return form_; }
    // Calls the entry with up to eight inputs (the rest zero).
    [[nodiscard]] double operator()(std::span<const double> inputs) const;

private:
    std::shared_ptr<ExecutableMemory> memory_;
    Entry entry_ = nullptr;
    NativeForm form_ = NativeForm::Scalar;
};

// The fast function of an application that can have one (at most eight
// states, one observable, no parameters or derivatives), in the scalar form
// its configuration and this processor allow.
[[nodiscard]] Result<NativeFast> compile_fast_function(const Application& app);

// A scalar kernel and, where the host has a SIMD form, a vector kernel over
// the same program and layout. The row runner calls the SIMD kernel per
// chunk of rows and redoes a chunk whose lanes disagreed at a branch with
// the scalar kernel (unless the front end wrote its branches to be run
// through: `simd_branch` with `symbolica`).
class NativeRows {
public:
    // With `huge_pages` the code goes on huge pages where the host has them.
    // A complex scalar form compiles `complex_source` (the IR before
    // lowering); without one the scalar form runs the lowered `mir`.
    [[nodiscard]] static Result<NativeRows> compile(const Mir& mir, const NativeLayout& layout, FormChoice forms,
                                                    bool huge_pages = false, const Mir* complex_source = nullptr);
    // The vector kernel alone, as `compile` builds it (eight lanes falling
    // back to four); none where it cannot be built (the frame past the
    // stack limit, a form the processor lacks, complex IR not lowered).
    [[nodiscard]] static std::optional<NativeKernel> compile_simd(const Mir& mir, const NativeLayout& layout,
                                                                 NativeForm form, bool huge_pages = false);
    // Gives rows built without a vector kernel the one compile_simd built
    // over the same program and layout.
    void set_simd(std::optional<NativeKernel> simd) { simd_ = std::move(simd); }

    // Evaluates rows 0 .. rows of the columns (inputs, then outputs); every
    // column must hold at least `rows` values. Returns the number of rows
    // redone by the scalar kernel after a divergent SIMD chunk.
    [[nodiscard]] Result<std::uint64_t> run(std::span<const Column> columns, std::uint64_t rows,
                                            std::span<const double> params) const;
    [[nodiscard]] const NativeKernel& scalar() const noexcept { return scalar_; }
    [[nodiscard]] const std::optional<NativeKernel>& simd() const noexcept { return simd_; }

private:
    NativeLayout layout_;
    NativeKernel scalar_;
    std::optional<NativeKernel> simd_;
};

// Kernels over points stored as rows: each point has `params` parameter
// words and `words` memory words (read, and written back), the way the
// Symbolica evaluators lay out their points. The scalar kernel runs each
// point's rows in place.
class NativePoints {
public:
    [[nodiscard]] static Result<NativePoints> compile(const Mir& mir, std::uint32_t params, std::uint32_t words,
                                                      FormChoice forms, bool huge_pages = false,
                                                      const Mir* complex_source = nullptr);
    // Points 0 .. points of the blocks (params: points x params words,
    // words: points x words); returns the points redone by the scalar kernel.
    [[nodiscard]] Result<std::uint64_t> run(std::span<const double> params, std::span<double> words,
                                            std::uint64_t points) const;
    [[nodiscard]] const std::optional<NativeKernel>& simd() const noexcept { return simd_; }

private:
    NativeLayout layout_;
    NativeKernel scalar_;
    std::optional<NativeKernel> simd_;
};

// The kernels of an application: the states are the inputs; the
// observables, the derivatives and the spare word the outputs; its
// parameter buffer the parameters. Without `forms`, what the configuration
// and this processor allow. The configuration's `huge` option puts the code
// on huge pages where the host has them.
[[nodiscard]] Result<NativeRows> compile_application(const Application& app,
                                                     std::optional<FormChoice> forms = std::nullopt);

}  // namespace corvesta::jit
