// The point loops of the eager Direct-Arena run that carry its arithmetic
// outside the kernels: the direct closures, the scatter of a kernel's
// scratch outputs through an attachment, and the amplitude reduction; and
// the split of a tile's complex inputs into their planes.
//
// They are compiled once per instruction set (the x86-64 baseline, two
// points per register, AVX2, four, and AVX-512, eight) and the host's gate picks one when a
// run first needs it. Every operation is an element-wise IEEE product, sum
// or difference with no fused multiply-add, so every variant computes the
// same bits as a scalar loop over the points.
#pragma once

#include <complex>
#include <cstddef>
#include <cstdint>
#include <span>

#include "core/eager_runtime/direct_invocation_arena.hpp"
#include "core/foundations/cpu_features.hpp"

namespace corvesta::eager_runtime {

struct EagerReductionGroup;
struct EagerReductionEntry;

// The planes one run reads and writes: the current and amplitude planes
// (component c at c × pitch) of a workspace.
struct EagerRowPlanes {
    const double* current_real = nullptr;
    const double* current_imaginary = nullptr;
    double* amplitude_real = nullptr;
    double* amplitude_imaginary = nullptr;
    std::size_t pitch = 0;
};

struct EagerRowKernels {
    const char* name = "";
    // Every closure over points 0 .. points − 1 (see run_eager_direct_closures).
    void (*closures)(std::span<const EagerDirectClosure> closures, const EagerRowPlanes& planes,
                     std::uint32_t points) = nullptr;
    // t = (fr + i fi) × (sr + i si) per point, stored into or added to (re, im);
    // for a factor of exactly 1 + 0i without the products by 1, which
    // change no value.
    void (*scatter)(double fr, double fi, const double* sr, const double* si, double* re, double* im,
                    std::uint32_t points, bool accumulate) = nullptr;
    // `scatter` for each complex output k < complex_outputs of one
    // attachment, the scratch pair at 2k × pitch and (2k + 1) × pitch, the
    // destinations to[2k] and to[2k + 1]; the arena's planes being whole
    // components (equal or disjoint), it may go over the outputs point by
    // point.
    void (*scatter_attachment)(double fr, double fi, const double* scratch, std::size_t pitch, double* const* to,
                               std::size_t complex_outputs, std::uint32_t points, bool accumulate) = nullptr;
    // Complex values stored as (real, imaginary) pairs, points 0 .. points − 1,
    // split into a real and an imaginary row.
    void (*split)(const double* pairs, double* re, double* im, std::uint32_t points) = nullptr;
    // The group sums into `sums` (group g's real row at 2g × pitch, its
    // imaginary row after it), then one value per point.
    void (*reduce)(std::span<const EagerReductionGroup> groups, std::span<const EagerReductionEntry> entries,
                   const EagerRowPlanes& planes, double* sums, double* values, std::uint32_t points) = nullptr;
};

// The variant for an instruction set, or null when this build lacks it or
// the host cannot run it.
[[nodiscard]] const EagerRowKernels* eager_row_kernels(BuiltinKernelIsa variant) noexcept;
// The widest variant the host runs, chosen once per process.
[[nodiscard]] const EagerRowKernels& active_eager_row_kernels() noexcept;

// One table per compiled file; null where the file was built without its
// instruction set.
[[nodiscard]] const EagerRowKernels* baseline_eager_row_kernels() noexcept;
[[nodiscard]] const EagerRowKernels* avx2_eager_row_kernels() noexcept;
[[nodiscard]] const EagerRowKernels* avx512_eager_row_kernels() noexcept;

}  // namespace corvesta::eager_runtime
