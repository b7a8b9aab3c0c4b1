// The one-point body of the colour entry loops, shared by the variants'
// files (color_entry_kernels*.cpp): each includes it into its own copy
// (internal linkage), built with that file's target flags, so that the
// copies never merge at link time.
#pragma once

#include <cmath>
#include <cstddef>

#include "core/engine/recurrence_backend/color_entry_kernels.hpp"

namespace corvesta {

namespace {  // one copy per including file: the variants' files differ in their target flags

[[gnu::always_inline]] inline double color_entry_value(double a, double b, double lr, double li, double rr,
                                                       double ri) noexcept {
    const double t1 = std::fma(lr, rr, li * ri);
    const double t2 = std::fma(li, rr, (-lr) * ri);
    return std::fma(a, t1, t2 * b);
}

// One point: v, then every member's addition.
[[gnu::always_inline]] inline void color_entry_point(double a, double b, const ColorEntryRows& rows, std::size_t p,
                                                     const ColorMemberRun* members, std::size_t count) noexcept {
    const double v = color_entry_value(a, b, rows.lr[p], rows.li[p], rows.rr[p], rows.ri[p]);
    for (std::size_t k = 0; k < count; ++k) {
        double* out = members[k].out + p * members[k].stride;
        *out = *out + members[k].weight * v;
    }
}

// One point of a run of entries into one output value.
[[gnu::always_inline]] inline void color_entries_point(const ColorEntry* entries, std::size_t count, std::size_t p,
                                                       double* out, const double* weights,
                                                       std::size_t weight_count) noexcept {
    double acc = out[p];
    for (std::size_t e = 0; e < count; ++e) {
        const ColorEntryRows& r = entries[e].rows;
        const double v = color_entry_value(entries[e].a, entries[e].b, r.lr[p], r.li[p], r.rr[p], r.ri[p]);
        for (std::size_t k = 0; k < weight_count; ++k) acc = acc + weights[k] * v;
    }
    out[p] = acc;
}

// Points [first, first + count) of a program run into one output row, one
// pass over the entries with a running sum per point (count <= K).
template <std::size_t K>
[[gnu::always_inline]] inline void color_program_points(const ColorProgramRun& run, std::size_t first,
                                                        std::size_t count, double* out, const double* weights,
                                                        std::size_t weight_count) noexcept {
    double acc[K];
    for (std::size_t i = 0; i < count; ++i) acc[i] = out[first + i];
    for (std::size_t e = 0; e < run.count; ++e) {
        const ColorEntryRows r = color_program_entry_rows(run, e);
        const double a = run.a[e];
        const double b = run.b[e];
        for (std::size_t i = 0; i < count; ++i) {
            const std::size_t p = first + i;
            const double v = color_entry_value(a, b, r.lr[p], r.li[p], r.rr[p], r.ri[p]);
            for (std::size_t k = 0; k < weight_count; ++k) acc[i] = acc[i] + weights[k] * v;
        }
    }
    for (std::size_t i = 0; i < count; ++i) out[first + i] = acc[i];
}

}  // namespace

}  // namespace corvesta
