// Applets and row runners: a sealed application keeps only what evaluation
// needs (its configuration, counts, an own copy of the parameter buffer and
// its native kernels) and evaluates rows of parameters into rows of
// observables, in SIMD chunks of the kernel's lane count with the scalar
// kernel for the remainder and for every chunk whose lanes diverged, on the
// calling thread or over a fork-join of worker threads.
//
// Row r reads its count_params parameters at inputs + r * count_params and
// writes its count_obs observables at outputs + r * count_obs: the row is the
// program's whole memory, so a program that reaches a Mem word at or past
// count_obs, or a Param at or past count_params, is refused when sealed.
//
// Every runner reports what it did: an applet always has a scalar kernel
// (so rows are never left untouched), and the lengths of the blocks are
// checked against the rows asked for.
#pragma once

#include <cstdint>
#include <span>

#include "jit/compiler/native_kernel.hpp"
#include "jit/compiler/program.hpp"

namespace corvesta::jit {

class Applet {
public:
    [[nodiscard]] const Config& config() const noexcept { return config_; }
    [[nodiscard]] const ProgramCounts& counts() const noexcept { return counts_; }
    [[nodiscard]] bool can_simd() const noexcept { return kernels_.simd().has_value(); }
    [[nodiscard]] bool use_threads() const noexcept { return use_threads_; }
    // The SIMD chunk size (1 without SIMD code).
    [[nodiscard]] unsigned lanes() const noexcept { return can_simd() ? kernels_.simd()->lanes() : 1; }
    [[nodiscard]] std::span<const double> params() const noexcept { return params_; }

    // `rows` rows on the calling thread; returns the rows redone by the
    // scalar kernel after a divergent SIMD chunk.
    [[nodiscard]] Result<std::uint64_t> evaluate_rows(std::span<const double> inputs, std::span<double> outputs,
                                                      std::uint64_t rows) const;
    // The same rows, the SIMD chunks spread over worker threads (never one
    // chunk split between two); the remainder rows on the calling thread.
    [[nodiscard]] Result<std::uint64_t> evaluate_rows_parallel(std::span<const double> inputs,
                                                               std::span<double> outputs, std::uint64_t rows) const;

private:
    friend Result<Applet> make_applet(const Application& app);
    [[nodiscard]] Status check_blocks(std::span<const double> inputs, std::span<double> outputs,
                                      std::uint64_t rows) const;

    Config config_;
    ProgramCounts counts_;
    std::vector<double> params_;
    bool use_threads_ = false;
    NativePoints kernels_;
};

// Consumes the application. "bytecode" applications are refused ("Bytecode
// Application cannot be sealed."), as are "debug" ones and compiler types
// whose code generator this processor lacks: none of them has code to run.
[[nodiscard]] Result<Applet> seal(Application app);
// The applet of an application that stays in use (the C interface's row
// runner); the same checks as `seal`.
[[nodiscard]] Result<Applet> make_applet(const Application& app);

// Runs the application once on its own memory (the interpreter) with the
// given state values and returns the first observable. The argument count
// must equal count_states, and the program must have an observable.
[[nodiscard]] Result<double> call_scalar(Application& app, std::span<const double> args);

}  // namespace corvesta::jit
