// The row matrix behind the matrix runners: rows of binary64 values owned by
// the host, each a (pointer, length) pair, with one common row length.
#pragma once

#include <cstddef>
#include <utility>
#include <vector>

#include "core/foundations/error.hpp"

namespace corvesta::jit {

struct RowMatrix {
    std::vector<std::pair<double*, std::size_t>> rows;
    std::size_t vecsize = 0;
};

// The rows of a followed by the rows of b, which are both left without rows
// (their vecsize kept); matrices of different row lengths are refused.
[[nodiscard]] inline Result<RowMatrix> concat_rows(RowMatrix& a, RowMatrix& b) {
    if (a.vecsize != b.vecsize) return fail_internal("assertion failed: a.vecsize == b.vecsize");
    RowMatrix out{std::exchange(a.rows, {}), a.vecsize};
    out.rows.insert(out.rows.end(), b.rows.begin(), b.rows.end());
    b.rows.clear();
    return out;
}

}  // namespace corvesta::jit
