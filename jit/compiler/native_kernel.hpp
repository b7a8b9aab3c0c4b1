// The kernels the engine holds, over the native-kernel model of
// jit/native_kernel.hpp: generated code in executable memory (a row kernel,
// a fast function), rows over a column table and points stored as rows,
// with the builders that compile them on the host's back end and the
// runners that redo a divergent SIMD chunk with the scalar kernel.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "jit/executable_memory.hpp"
#include "jit/mir.hpp"
#include "jit/native_kernel.hpp"

namespace corvesta::jit {

class Application;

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

// The layout of that fast function: the states in; the observables, the
// derivatives and one word more out. Refused in compile_fast_function's words
// for an application without one.
[[nodiscard]] Result<NativeLayout> fast_function_layout(const Application& app);

// A column kernel's layout: `inputs` words in, `outputs` words out, the
// `params` parameter words and one more; none where a count leaves the u32
// range. Counts built in memory are not those of a read image, which its
// reader bounds, so each is checked here.
[[nodiscard]] std::optional<NativeLayout> column_kernel_layout(std::uint64_t inputs,
                                                               std::optional<std::uint64_t> outputs,
                                                               std::uint64_t params) noexcept;

// The column layout of an application's kernels: its states in; its
// observables, derivatives and one word more out (the sum checked too).
[[nodiscard]] std::optional<NativeLayout> application_kernel_layout(const Application& app) noexcept;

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
