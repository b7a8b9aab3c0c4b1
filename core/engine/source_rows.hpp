// The external wave functions of one source over a run of points, for the
// fills that take a tile's points together: each component of the result
// is a row with the point index fastest, as the eager lane's value rows are
// laid out.
//
// The massless Dirac spinor and the massless vector, the sources of the
// common processes, are computed several points per register. A point off
// their common branch (energy not positive, momentum along the axis, a
// vanishing light-cone component) and every other kind of source go
// through `evaluate_generic_source_at` point by point. Every operation is
// the element-wise IEEE operation that the scalar kernels perform, in their
// order and with no fused multiply-add, so every variant writes the bits of
// the scalar kernels. The variants are compiled once per instruction set and
// the host's gate picks one when a fill first needs it.
#pragma once

#include <cstddef>

#include "core/engine/sources.hpp"
#include "core/foundations/cpu_features.hpp"

namespace corvesta::engine {

// A leg's four-momentum over the run: component c of point p at rows[c][p].
struct SourceLegRows {
    const double* rows[4] = {nullptr, nullptr, nullptr, nullptr};
};

struct SourceRowKernels {
    const char* name = "";
    // The wave function of `descriptor` at points 0 .. points − 1 of `leg`:
    // component r of point p into out[r][p], for every r below the kind's
    // component count. False when the scalar evaluation of a point fails;
    // the points before it stay written.
    bool (*fill)(const GenericSourceDescriptor& descriptor, const SourceLegRows& leg, std::size_t points,
                 ComplexValue* const* out) = nullptr;
    // The same values split: the real part of component r of point p into
    // re[r][p], its imaginary part into im[r][p].
    bool (*fill_split)(const GenericSourceDescriptor& descriptor, const SourceLegRows& leg, std::size_t points,
                       double* const* re, double* const* im) = nullptr;
};

// The variant for an instruction set, or null when this build lacks it or
// the host cannot run it.
[[nodiscard]] const SourceRowKernels* source_row_kernels(BuiltinKernelIsa variant) noexcept;
// The widest variant the host runs, chosen once per process.
[[nodiscard]] const SourceRowKernels& active_source_row_kernels() noexcept;

// One table per compiled file; null where the file was built without its
// instruction set.
[[nodiscard]] const SourceRowKernels* baseline_source_row_kernels() noexcept;
[[nodiscard]] const SourceRowKernels* avx2_source_row_kernels() noexcept;

}  // namespace corvesta::engine
