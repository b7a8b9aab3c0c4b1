// The point loop of the colour work's entries and terms, compiled once per
// instruction set (color_entry_kernels*.cpp) and chosen once per process
// through the CPU-feature gate of the built-in kernels.
//
// For every point p of a tile the loop forms the weighted product of two
// amplitude rows,
//     t1 = fma(Lr, Rr, Li·Ri), t2 = fma(Li, Rr, (−Lr)·Ri), v = fma(a, t1, t2·b),
// and adds it to each member's output: out += w·v, a product and a plain
// addition, members in their order. Every variant performs these operations
// with the same rounding: the fused steps are correctly rounded fused
// multiply-adds in every variant (the library's std::fma where the baseline
// lacks the instruction), so all variants give the same bits.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/foundations/cpu_features.hpp"

namespace corvesta {

struct ColorEntryRows {
    const double* lr;
    const double* li;
    const double* rr;
    const double* ri;
};

// Point p of the tile adds to out[p * stride].
struct ColorMemberRun {
    double* out;
    std::uint64_t stride;
    double weight;
};

// One entry or term: its weights (a, b) and its two rows.
struct ColorEntry {
    double a;
    double b;
    ColorEntryRows rows;
};

struct ColorEntryKernels {
    const char* name;
    // Points [0, n) of `rows`, distributed to `members[0, count)` in order.
    void (*accumulate)(double a, double b, const ColorEntryRows& rows, std::size_t n, const ColorMemberRun* members,
                       std::size_t count);
    // Entries [0, count) into one output row `out` (every member adding to
    // the same value, as a point-total sink's do): for each point, each
    // entry in order adds w·v for each weight w in order, the same
    // additions in the same order as one `accumulate` per entry.
    void (*accumulate_entries)(const ColorEntry* entries, std::size_t count, std::size_t n, double* out,
                               const double* weights, std::size_t weight_count);
    // The values alone: v[i] for points [first, first + n).
    void (*values)(double a, double b, const ColorEntryRows& rows, std::size_t first, std::size_t n, double* v);
};

// The variant's table, or null when it is not compiled in or the host lacks
// its instructions.
[[nodiscard]] const ColorEntryKernels* color_entry_kernels(BuiltinKernelIsa variant) noexcept;
// The widest variant the host runs, chosen at the first call.
[[nodiscard]] const ColorEntryKernels& active_color_entry_kernels() noexcept;

const ColorEntryKernels* baseline_color_entry_kernels() noexcept;
const ColorEntryKernels* avx2_fma_color_entry_kernels() noexcept;
const ColorEntryKernels* avx512_color_entry_kernels() noexcept;

}  // namespace corvesta
