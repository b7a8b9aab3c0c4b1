// The external wave functions of one source over a run of points, for the
// fills that take a tile's points together: each component of the result
// is a row with the point index fastest, as the eager lane's value rows are
// laid out.
//
// The massless Dirac spinor and the massless vector, the sources of the
// common processes, are computed several points per register; the two
// helicities of one massless Dirac leg can share one pass, which computes
// what does not depend on the helicity once. A point off
// their common branch (energy not positive, momentum along the axis, a
// vanishing light-cone component) and every other kind of source go
// through `evaluate_generic_source_at` point by point. Every operation is
// the element-wise IEEE operation that the scalar kernels perform, in their
// order and with no fused multiply-add, so every variant writes the bits of
// the scalar kernels. The variants are compiled once per instruction set and
// the host's gate picks one when a fill first needs it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/engine/vocabulary/sources.hpp"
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
    // fill_split of `a` into (re_a, im_a) and of `b` into (re_b, im_b) on
    // the same leg, in one pass where source_rows_share_pass(a, b) (each
    // value the one fill_split writes), else one fill after the other.
    // False when some point of either fails.
    bool (*fill_split_pair)(const GenericSourceDescriptor& a, const GenericSourceDescriptor& b,
                            const SourceLegRows& leg, std::size_t points, double* const* re_a, double* const* im_a,
                            double* const* re_b, double* const* im_b) = nullptr;
    // Leg `leg` of points [first, first + points) of a flat point-major
    // batch (`legs` legs of four binary64 a point) as four rows `stride`
    // apart: component c of point first + p at to[c × stride + p].
    void (*leg_rows)(const double* batch, std::size_t legs, std::size_t leg, std::size_t first, std::size_t points,
                     std::size_t stride, double* to) = nullptr;
    // The momentum sum of `terms` rows: to[p] starts at +0 and takes
    // rows[k][p] in order, subtracted where subtract[k] is non-zero and
    // added otherwise, for every p below `points`.
    void (*momentum_sum)(const double* const* rows, const std::uint8_t* subtract, std::size_t terms, double* to,
                         std::size_t points) = nullptr;
    // momentum_sum for the four components of one slot of one or two legs
    // in one pass: component c of term k is the row legs[k] + c × stride,
    // its sum goes to to[c] (four rows, disjoint from the legs' rows).
    // False, with nothing written, for any other number of terms.
    bool (*slot_sum)(const double* const* legs, std::size_t stride, const std::uint8_t* subtract, std::size_t terms,
                     double* const* to, std::size_t points) = nullptr;
};

// Whether fill_split_pair takes `a` and `b` in one pass: two massless Dirac
// spinors (phase exactly 1) of the same orientation and crossing.
[[nodiscard]] bool source_rows_share_pass(const GenericSourceDescriptor& a, const GenericSourceDescriptor& b) noexcept;

// The variant for an instruction set, or null when this build lacks it or
// the host cannot run it.
[[nodiscard]] const SourceRowKernels* source_row_kernels(BuiltinKernelIsa variant) noexcept;
// The widest variant the host runs, chosen once per process.
[[nodiscard]] const SourceRowKernels& active_source_row_kernels() noexcept;

// One table per compiled file; null where the file was built without its
// instruction set.
[[nodiscard]] const SourceRowKernels* baseline_source_row_kernels() noexcept;
[[nodiscard]] const SourceRowKernels* avx2_source_row_kernels() noexcept;
[[nodiscard]] const SourceRowKernels* avx512_source_row_kernels() noexcept;

}  // namespace corvesta::engine
