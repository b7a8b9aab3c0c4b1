// The per-point loop of the LC projection, compiled once per instruction
// set (projection_kernels*.cpp) and chosen once per process by the
// CPU-feature gate of the built-in kernels.
//
// Every variant forms |A|² = fma(re, re, im · im), one rounding, and adds
// |A|² · weight to the output value, so all variants write the same bits;
// the baseline calls the library's fma, the wider ones emit the
// instruction inline.
#pragma once

#include <complex>
#include <cstddef>

namespace corvesta::on_the_fly_evaluation {

struct ProjectionKernels {
    const char* name;
    // out[j · stride] = out[j · stride] + fma(re, re, im · im) · weight
    // for j < count, (re, im) = amplitudes[j].
    void (*add_squares)(const std::complex<double>* amplitudes, std::size_t count, double weight, double* out,
                        std::size_t stride);
};

// The widest variant the host runs, chosen at the first call.
[[nodiscard]] const ProjectionKernels& active_projection_kernels() noexcept;

const ProjectionKernels* baseline_projection_kernels() noexcept;
const ProjectionKernels* avx2_fma_projection_kernels() noexcept;

}  // namespace corvesta::on_the_fly_evaluation
