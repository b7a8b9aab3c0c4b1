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
#include "core/foundations/phase_clock.hpp"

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

// The lane-group road of a JIT leaf: its SIMD entry over lane groups.
//
// A leaf qualifies when it is a JIT leaf whose applet has SIMD code, runs
// its rows on the calling thread, has at least two lanes and the batch
// fills at least one group; with `size_threshold` (the whole-batch and
// amplitude-chunk evaluations, not the stage runs) its complex inputs and
// outputs must also number at least `kAosoaSizeThreshold`.
inline constexpr std::uint64_t kAosoaSizeThreshold = 32;
[[nodiscard]] bool aosoa_eligible(const EvaluatorLeaf& leaf, std::uint64_t n, bool size_threshold) noexcept;
// The leaf's SIMD lane count; 1 for a leaf without SIMD code.
[[nodiscard]] std::uint64_t aosoa_lanes(const EvaluatorLeaf& leaf) noexcept;

// `groups` lane groups of `parameters` into `outputs`, group by group, each
// group one SIMD run of the applet's row entry (the group's lanes turned
// into rows and back: the applet evaluates rows, a full group is exactly one
// of its SIMD chunks). False at once for a native leaf or one without SIMD
// code, and false when a group fails (the caller then takes the plain route,
// which reports the failure). InvalidArgument "TarnEx AoSoA complex lane
// count overflows usize", "TarnEx AoSoA parameter buffer length overflows
// usize", "TarnEx AoSoA output buffer length overflows usize", "AoSoA
// parameter buffer has length {}, expected {}", "AoSoA output buffer has
// length {}, expected {}".
[[nodiscard]] Result<bool> run_tarnex_leaf_aosoa(const EvaluatorLeaf& leaf, std::uint64_t groups,
                                                 std::span<const double> parameters, std::span<double> outputs);

// The route for leaf `j` of `e` over n rows of `width` values (through
// `map` when given): packed into `e.aosoa_parameters`, the output block
// sized (InvalidArgument "output AoSoA buffer length overflows usize"), run.
// True when handled: the outputs are then in `e.aosoa_outputs`. A timed
// route charges the packing to the leaf input pack (half the packed length
// as copied components) and the run to the backend call (one call).
[[nodiscard]] Result<bool> run_aosoa_route(LoadedEvaluator& e, std::size_t j, std::uint64_t n,
                                           std::span<const Complex> source, std::uint64_t width,
                                           std::optional<std::span<const std::uint64_t>> map, PhaseClock* clock,
                                           EvaluatorBatchTiming* t);

}  // namespace corvesta::evaluator
