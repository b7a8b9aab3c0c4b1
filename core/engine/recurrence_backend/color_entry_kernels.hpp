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

// One entry of a program run with its table lookups done: the entry's
// weights and the table's values at its left and right indices.
struct ColorProgramEntry {
    double a;
    double b;
    std::uint32_t left;
    std::uint32_t right;
};

// A run of a colour entry program (color_entry_program.hpp): entry e
// weighs its rows with a[e] and b[e]; its left rows start at
// real + table[left[e]] * pitch and imaginary + table[left[e]] * pitch, its
// right rows likewise through right[e].  Where `entries` is set, entry e is
// also entries[e], holding a[e], b[e], table[left[e]] and table[right[e]]:
// the entry loop then reads one record per entry instead of six values
// from five arrays.  The caller has checked every row the run names.
struct ColorProgramRun {
    const double* a;
    const double* b;
    const std::uint32_t* left;
    const std::uint32_t* right;
    std::size_t count;
    const std::uint32_t* table;
    const double* real;
    const double* imaginary;
    std::size_t pitch;
    const ColorProgramEntry* entries = nullptr;
};

// The rows of entry e of a run.
[[nodiscard]] inline ColorEntryRows color_program_entry_rows(const ColorProgramRun& run, std::size_t e) noexcept {
    const std::size_t lo = static_cast<std::size_t>(run.table[run.left[e]]) * run.pitch;
    const std::size_t ro = static_cast<std::size_t>(run.table[run.right[e]]) * run.pitch;
    return {run.real + lo, run.imaginary + lo, run.real + ro, run.imaginary + ro};
}

// A program run over rows gathered in point blocks: the tile's points in
// blocks of kColorBlockPoints, point block k holding every row of the run
// side by side, row i's values at real + k * block_stride + i *
// kColorBlockPoints (its imaginary values likewise), the last block's
// missing points zero. Entry e weighs its rows with entries[e].a and
// entries[e].b; its left and right rows start entries[e].left and
// entries[e].right bytes into every block (a row's position times
// kColorBlockPoints doubles, in bytes: kColorBlockRowBytes). A pass over the
// entries reads each row once per block, its loads addressed by the
// block's start and the byte offset with no scaling or address step.
//
// The entries come in runs of consecutive entries that share their left
// row (a stored triangle lists each row's entries together): run i holds
// the next lefts[i].count entries, all with left offset lefts[i].left, and
// the runs cover the entries [0, count) in order. A pass loads a run's left
// row once and keeps it in registers over the run's entries, which then
// read only their right rows.
inline constexpr std::size_t kColorBlockPoints = 8;
inline constexpr std::size_t kColorBlockRowBytes = kColorBlockPoints * sizeof(double);

struct ColorLeftRun {
    std::uint32_t left;   // the entries' left offset in bytes
    std::uint32_t count;  // at least one
};

// The largest magnitude of a row value for a real-weight run: products of
// two such values, and their differences, are finite.
inline constexpr double kColorRowBound = 0x1p510;

struct ColorBlockedRun {
    const ColorProgramEntry* entries;
    std::size_t count;
    const ColorLeftRun* lefts;
    std::size_t left_count;
    const double* real;
    const double* imaginary;
    std::size_t block_stride;
    // Set by a caller that has checked that every entry's b is zero (either
    // sign) and its a finite, that every value of the run's rows is finite
    // and at most kColorRowBound in magnitude, and that no output value starts as
    // -0. Each entry's value is then a * t1 with t1 = fma(Lr, Rr, Li * Ri),
    // the bits of fma(a, t1, t2 * b): t2 is finite, so t2 * b is a zero and
    // the fused sum rounds a * t1 alone; only where a * t1 is itself zero can
    // the sign of that zero differ, and adding a zero of either sign changes
    // no sum but a -0, which a sum that does not start as -0 never becomes.
    bool real_weights = false;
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
    // A program run into one output row, as `accumulate_entries` over its
    // entries: each point keeps its running sum across the whole run, the
    // tile's points in blocks of a few vectors per pass over the entries.
    void (*accumulate_program)(const ColorProgramRun& run, std::size_t n, double* out, const double* weights,
                               std::size_t weight_count);
    // A program run to members, as one `accumulate` per entry in order.
    void (*accumulate_program_members)(const ColorProgramRun& run, std::size_t n, const ColorMemberRun* members,
                                       std::size_t count);
    // A blocked run's points [first_block * kColorBlockPoints, that + n)
    // into one output row `out` (holding those n points), as
    // `accumulate_program` over the same entries and rows: each point keeps
    // its running sum across the whole run.
    void (*accumulate_blocked)(const ColorBlockedRun& run, std::size_t first_block, std::size_t n, double* out,
                               const double* weights, std::size_t weight_count);
    // Whether every one of the n values lies within [-kColorRowBound,
    // kColorRowBound] (a NaN does not): the check ColorBlockedRun's
    // real_weights asks of a run's rows.
    bool (*bounded)(const double* values, std::size_t n);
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
