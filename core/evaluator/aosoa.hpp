// The lane-group (AoSoA) form of a leaf's parameters and outputs, in which a
// SIMD entry evaluates `lanes` points at once: points are taken in groups of
// `lanes` consecutive points, the last group padded with the batch's last
// point, and within a group each complex component holds the lanes' real
// parts followed by the lanes' imaginary parts:
//
//     group g, component k, lane l:  real at ((g·c + k)·2)·L + l,
//                                    imaginary L values later,
//     the point of lane l being min(g·L + l, n − 1).
//
// Packing reads point-major complex rows (optionally through an index map),
// unpacking writes point-major output rows at a column offset, scattering
// writes a chunk's outputs into a stage state through its output map. Every
// length is checked before anything is written; only the n real points are
// ever unpacked, never the padding lanes.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/evaluator/loaded_evaluator.hpp"
#include "core/foundations/error.hpp"

namespace corvesta::evaluator {

// ⌈n / lanes⌉ groups of `components` values into `aosoa` (resized to
// groups × components × 2 × lanes); returns the group count. Checked in this
// order: InvalidArgument "AoSoA parameter packing requires a non-empty SIMD
// batch" (n = 0), "AoSoA lane count must be positive", "source parameter
// length overflows usize", "source parameter buffer has length {}, expected
// {}"; Integrity "AoSoA leaf input mapping is inconsistent with source
// parameters" (a map not of `components` entries below `width`), "AoSoA
// identity leaf input length does not match source parameters" (no map and
// width ≠ components); InvalidArgument "parameter AoSoA buffer length
// overflows usize".
[[nodiscard]] Result<std::uint64_t> pack_aosoa_parameters(std::span<const Complex> source, std::uint64_t n,
                                                          std::uint64_t width, std::uint64_t components,
                                                          std::uint64_t lanes,
                                                          std::optional<std::span<const std::uint64_t>> map,
                                                          std::vector<double>& aosoa);

// The n real points' `components` outputs into `output` (n rows of
// `row_width`) at columns [column, column + components). Checked in this
// order: InvalidArgument "amplitude output length overflows usize", "AoSoA
// lane count must be positive", "amplitude output has length {}, expected
// {}", "amplitude output range overflows usize"; Integrity "AoSoA evaluator
// output range exceeds the amplitude row", "AoSoA evaluator output has
// length {}, expected {}".
[[nodiscard]] Status unpack_aosoa_outputs(std::span<const double> aosoa, std::uint64_t n, std::uint64_t components,
                                          std::uint64_t lanes, std::uint64_t row_width, std::uint64_t column,
                                          std::span<Complex> output);

// The n real points' chunk outputs into a stage state of `width` values per
// point, through `runs` when there are any, else through `pairs` (chunk
// output, state component). Checked in this order: InvalidArgument "stage
// state length overflows usize", "AoSoA lane count must be positive",
// "stage state has length {}, expected {}"; Integrity "AoSoA evaluator
// output has length {}, expected {}"; a pair or run outside the chunk or
// the state row is Internal.
[[nodiscard]] Status scatter_aosoa_outputs(std::span<const double> aosoa, std::uint64_t n, std::uint64_t components,
                                           std::uint64_t lanes, std::uint64_t width, std::span<Complex> state,
                                           std::span<const IndexPair> pairs, std::span<const PairRun> runs);

}  // namespace corvesta::evaluator
