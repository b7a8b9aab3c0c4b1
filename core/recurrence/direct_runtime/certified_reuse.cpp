/*
 * Walks the rows of a group in order and writes each destination component as its source times the
 * row's factor, over the first `points` lanes of each plane. Every component's planes are
 * range-checked just before they are written, so the first bad row or range ends the group with an
 * integrity error. Rows take effect one after another, so a later row may read what an earlier one
 * wrote.
 */
#include "core/recurrence/direct_runtime/certified_reuse.hpp"

#include <cstring>

#include <fmt/format.h>

#include "core/foundations/checked.hpp"

namespace corvesta::recurrence::direct_runtime {
namespace intr = direct_arena::intrinsics;

Status execute_certified_reuse_group(const std::uint8_t* rows, std::uint32_t row_count,
                                     const intr::DirectArenaView& view, std::uint32_t points) {
    if (row_count == 0) return {};
    const std::uint64_t pitch = view.pitch;
    const std::uint64_t length = view.current_len;
    for (std::uint32_t i = 0; i < row_count; ++i) {
        intr::ContributionRow row;
        // The rows arrive as bytes, so each is copied into a local row instead of being read
        // through a cast pointer, which would need suitable alignment.
        std::memcpy(&row, rows + static_cast<std::size_t>(i) * intr::kContributionRowBytes, sizeof row);
        if ((row.flags & 2u) == 0 || row.right != kAbsentU32 || row.right_momentum != kAbsentU32) {
            return fail_integrity(fmt::format("certified-reuse row {} has an invalid relation encoding", i));
        }
        const std::uint32_t n = row.left_momentum;
        if (n == 0) return fail_integrity(fmt::format("certified-reuse row {} has zero components", i));
        if (row.factor_index >= view.factor_count || view.factor_real == nullptr || view.factor_imag == nullptr) {
            return fail_integrity("certified-reuse factor is out of bounds");
        }
        const double fr = view.factor_real[row.factor_index];
        const double fi = view.factor_imag[row.factor_index];
        // Minus zero also compares equal here. The source range is still checked below for a zero
        // factor, although its values are not read.
        const bool zero = fr == 0.0 && fi == 0.0;
        for (std::uint32_t c = 0; c < n; ++c) {
            // Component c starts at plane base + c: with left 3, c 1, pitch 8 and 4 points the
            // source is 32 to 36, and 36 must not exceed current_len.
            const auto source = checked_mul(static_cast<std::uint64_t>(row.left) + c, std::uint64_t{pitch});
            if (!source) return fail_integrity("certified-reuse source range overflows usize");
            const auto destination = checked_mul(static_cast<std::uint64_t>(row.destination) + c, std::uint64_t{pitch});
            if (!destination) return fail_integrity("certified-reuse destination range overflows usize");
            const auto s_end = checked_add(*source, std::uint64_t{points});
            if (!s_end) return fail_integrity("certified-reuse source range overflows usize");
            const auto d_end = checked_add(*destination, std::uint64_t{points});
            if (!d_end) return fail_integrity("certified-reuse destination range overflows usize");
            const std::uint64_t s = *source, d = *destination;
            if (*s_end > length || *d_end > length || view.current_real == nullptr || view.current_imag == nullptr) {
                return fail_integrity("certified-reuse source or destination range is out of bounds");
            }
            double* re = view.current_real;
            double* im = view.current_imag;
            if (zero) {
                for (std::uint32_t p = 0; p < points; ++p) re[d + p] = im[d + p] = 0.0;
                continue;
            }
            for (std::uint32_t p = 0; p < points; ++p) {
                // Both parts are read before either is stored, so a row may scale a current in
                // place. Factor i on 2 + 3i gives -3 + 2i.
                const double a = re[s + p];
                const double b = im[s + p];
                const double rr = fr * a;
                const double ri = fi * b;
                const double ir = fr * b;
                const double ii = fi * a;
                re[d + p] = rr - ri;
                im[d + p] = ir + ii;
            }
        }
    }
    return {};
}

}  // namespace corvesta::recurrence::direct_runtime
