// The row operations of the symmetric-group transform's butterflies,
// compiled once per instruction set (young_row_kernels*.cpp) and chosen
// once per process through the CPU-feature gate of the built-in kernels.
//
// A butterfly works on rows of complex values, every lane of a row next to
// the others; the operations treat a row as its binary64 values (real and
// imaginary parts alike) and apply to each value on its own, in the
// operations and order the scalar loops spell, so every variant gives the
// same bits.
#pragma once

#include <cstddef>

#include "core/foundations/cpu_features.hpp"

namespace corvesta {

struct YoungRowKernels {
    const char* name;
    // For i < n, with the old values: k[i] = b·p[i] + a·k[i] and
    // p[i] = a2·p[i] + b2·k[i] (products, then a plain sum). k and p are
    // disjoint.
    void (*mix)(double* k, double* p, double a, double b, double a2, double b2, std::size_t n);
    // x[i] = −x[i].
    void (*negate)(double* x, std::size_t n);
    // to[i] = to[i] + from[i]; to and from are disjoint.
    void (*add)(double* to, const double* from, std::size_t n);
};

// The variant's table, or null when it is not compiled in or the host lacks
// its instructions.
[[nodiscard]] const YoungRowKernels* young_row_kernels(BuiltinKernelIsa variant) noexcept;
// The widest variant the host runs, chosen at the first call.
[[nodiscard]] const YoungRowKernels& active_young_row_kernels() noexcept;

const YoungRowKernels* baseline_young_row_kernels() noexcept;
const YoungRowKernels* avx2_young_row_kernels() noexcept;
const YoungRowKernels* avx512_young_row_kernels() noexcept;

}  // namespace corvesta
