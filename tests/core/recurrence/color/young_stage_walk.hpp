// The nested walk of a butterfly stage over its irreps, cosets, branches and
// row steps (the stage tables of YoungStage), one value at a time: the form
// the stages ran in before their flat operation lists, kept as the
// reference those lists must reproduce bit for bit.
//
// Per chunk the destination starts as +0; per coset and irrep, W (column by
// column, entry (r, c) at (c·d + r)·n) is the child blocks with +0 around
// them, the coset's steps run on every column, and W is added into the
// irrep's destination block.  A coset without steps adds the child blocks
// directly and leaves out the sums of its zeros.
#pragma once

#include <algorithm>
#include <cstddef>
#include <vector>

#include "core/recurrence/color/young_row_kernels.hpp"

namespace corvesta::test {

inline void walk_young_stage(const YoungStage& s, const double* source, double* destination, std::size_t order,
                             std::size_t lanes) {
    const std::size_t n = 2 * lanes;
    std::size_t largest = 1;
    for (std::size_t q = 0; q < s.irrep_count; ++q) largest = std::max(largest, s.irreps[q].dimension);
    std::vector<double> w(largest * largest * n);
    for (std::size_t e = 0; e < order; e += s.coefficient_count) {
        double* chunk = destination + e * n;
        for (std::size_t x = 0; x < s.coefficient_count * n; ++x) chunk[x] = 0.0;
        for (std::size_t i = 0; i < s.degree; ++i) {
            const double* coset = source + (e + i * s.child_coefficient_count) * n;
            for (std::size_t q = 0; q < s.irrep_count; ++q) {
                const YoungStageIrrep& irrep = s.irreps[q];
                const std::size_t d = irrep.dimension;
                const std::size_t column = d * n;
                const std::size_t count = s.coset_steps[q * s.degree + i];
                double* block = chunk + irrep.block_offset * n;
                if (count == 0) {
                    for (std::size_t b = irrep.branch_begin; b < irrep.branch_end; ++b) {
                        const YoungStageBranch& branch = s.branches[b];
                        const std::size_t t = branch.base;
                        const std::size_t m = branch.dimension;
                        const double* from = coset + branch.child_offset * n;
                        for (std::size_t j = 0; j < m; ++j) {
                            double* to = block + ((t + j) * d + t) * n;
                            for (std::size_t x = 0; x < m * n; ++x) to[x] = to[x] + from[j * m * n + x];
                        }
                    }
                    continue;
                }
                for (std::size_t x = 0; x < d * d * n; ++x) w[x] = 0.0;
                for (std::size_t b = irrep.branch_begin; b < irrep.branch_end; ++b) {
                    const YoungStageBranch& branch = s.branches[b];
                    const std::size_t t = branch.base;
                    const std::size_t m = branch.dimension;
                    const double* from = coset + branch.child_offset * n;
                    for (std::size_t j = 0; j < m; ++j)
                        for (std::size_t x = 0; x < m * n; ++x) w[(t + j) * column + t * n + x] = from[j * m * n + x];
                }
                const YoungRowStep* steps = s.steps + irrep.step_begin;
                for (std::size_t k = 0; k < count; ++k) {
                    const YoungRowStep& step = steps[k];
                    for (std::size_t c = 0; c < d; ++c) {
                        double* row = w.data() + c * column + step.row * n;
                        double* partner = w.data() + c * column + step.partner * n;
                        for (std::size_t x = 0; x < n; ++x) {
                            if (step.partner == step.row) {
                                row[x] = -row[x];
                                continue;
                            }
                            const double wk = row[x];
                            const double wp = partner[x];
                            row[x] = step.b * wp + step.a * wk;
                            partner[x] = step.a2 * wp + step.b2 * wk;
                        }
                    }
                }
                for (std::size_t x = 0; x < d * d * n; ++x) block[x] = block[x] + w[x];
            }
        }
    }
}

}  // namespace corvesta::test
