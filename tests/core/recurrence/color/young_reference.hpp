// An independent, deliberately naive construction of the irreps of S_n in
// Young's orthogonal form, for checking the staged Fourier transform.
//
// Standard tableaux are found by brute force and put in last-letter order
// (by the row of n, then of n-1, ...); the matrix of every permutation is the
// product of adjacent-transposition matrices along a descent-removing word.
// Nothing here shares code with the transform.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <map>
#include <numeric>
#include <vector>

namespace corvesta::test {

using Permutation = std::vector<int>;  // one-line form [g(0), ..., g(n-1)]

inline std::size_t factorial(std::size_t n) { return n <= 1 ? 1 : n * factorial(n - 1); }

// Lexicographic rank by counting smaller unused values.
inline std::size_t lex_rank(const Permutation& g) {
    std::size_t rank = 0;
    const std::size_t n = g.size();
    for (std::size_t p = 0; p < n; ++p) {
        std::size_t smaller = 0;
        for (std::size_t q = p + 1; q < n; ++q)
            if (g[q] < g[p]) ++smaller;
        rank += smaller * factorial(n - 1 - p);
    }
    return rank;
}

inline std::vector<Permutation> all_permutations_lex(std::size_t n) {
    std::vector<Permutation> out;
    Permutation g(n);
    std::iota(g.begin(), g.end(), 0);
    do out.push_back(g);
    while (std::next_permutation(g.begin(), g.end()));
    return out;
}

inline Permutation compose(const Permutation& g, const Permutation& h) {  // (g o h)(x) = g(h(x))
    Permutation out(g.size());
    for (std::size_t x = 0; x < g.size(); ++x) out[x] = g[static_cast<std::size_t>(h[x])];
    return out;
}

inline Permutation inverse(const Permutation& g) {
    Permutation out(g.size());
    for (std::size_t x = 0; x < g.size(); ++x) out[static_cast<std::size_t>(g[x])] = static_cast<int>(x);
    return out;
}

inline int cycle_count(const Permutation& g) {
    std::vector<bool> seen(g.size(), false);
    int cycles = 0;
    for (std::size_t x = 0; x < g.size(); ++x) {
        if (seen[x]) continue;
        ++cycles;
        for (std::size_t y = x; !seen[y]; y = static_cast<std::size_t>(g[y])) seen[y] = true;
    }
    return cycles;
}

using Shape = std::vector<int>;

// All partitions of n, in reverse lexicographic order.
inline std::vector<Shape> partitions_of(int n) {
    std::vector<Shape> out;
    std::function<void(int, int, Shape&)> walk = [&](int rest, int cap, Shape& rows) {
        if (rest == 0) {
            out.push_back(rows);
            return;
        }
        for (int part = 1; part <= std::min(rest, cap); ++part) {
            rows.push_back(part);
            walk(rest - part, part, rows);
            rows.pop_back();
        }
    };
    Shape rows;
    walk(n, n, rows);
    std::sort(out.begin(), out.end(), std::greater<>());
    return out;
}

struct Box {
    int row;
    int column;
};
using Tableau = std::vector<Box>;  // box of number e+1 at index e

inline std::vector<Tableau> standard_tableaux(const Shape& shape) {
    const int n = std::accumulate(shape.begin(), shape.end(), 0);
    std::vector<Tableau> out;
    std::vector<int> filled(shape.size(), 0);
    Tableau current;
    std::function<void()> place = [&]() {
        if (static_cast<int>(current.size()) == n) {
            out.push_back(current);
            return;
        }
        for (std::size_t r = 0; r < shape.size(); ++r) {
            const int c = filled[r];
            if (c >= shape[r]) continue;
            if (r > 0 && filled[r - 1] <= c) continue;
            filled[r]++;
            current.push_back({static_cast<int>(r), c});
            place();
            current.pop_back();
            filled[r]--;
        }
    };
    place();
    // Last-letter order: by the row of n, then of n-1, ...
    std::sort(out.begin(), out.end(), [](const Tableau& a, const Tableau& b) {
        for (std::size_t e = a.size(); e-- > 0;)
            if (a[e].row != b[e].row) return a[e].row < b[e].row;
        return false;
    });
    return out;
}

inline std::size_t hook_length_dimension(const Shape& shape) {
    const int n = std::accumulate(shape.begin(), shape.end(), 0);
    double hooks = 1;
    for (std::size_t r = 0; r < shape.size(); ++r)
        for (int c = 0; c < shape[r]; ++c) {
            int below = 0;
            for (std::size_t s = r + 1; s < shape.size(); ++s)
                if (shape[s] > c) ++below;
            hooks *= (shape[r] - c - 1) + below + 1;
        }
    return static_cast<std::size_t>(std::llround(static_cast<double>(factorial(static_cast<std::size_t>(n))) / hooks));
}

// Square matrices, row-major.
struct Matrix {
    std::size_t d = 0;
    std::vector<double> a;
    Matrix() = default;
    explicit Matrix(std::size_t dim) : d(dim), a(dim * dim, 0.0) {}
    double& operator()(std::size_t r, std::size_t c) { return a[r * d + c]; }
    double operator()(std::size_t r, std::size_t c) const { return a[r * d + c]; }
    static Matrix identity(std::size_t dim) {
        Matrix m(dim);
        for (std::size_t i = 0; i < dim; ++i) m(i, i) = 1.0;
        return m;
    }
};

inline Matrix operator*(const Matrix& x, const Matrix& y) {
    Matrix out(x.d);
    for (std::size_t r = 0; r < x.d; ++r)
        for (std::size_t k = 0; k < x.d; ++k)
            for (std::size_t c = 0; c < x.d; ++c) out(r, c) += x(r, k) * y(k, c);
    return out;
}

inline Matrix transpose(const Matrix& x) {
    Matrix out(x.d);
    for (std::size_t r = 0; r < x.d; ++r)
        for (std::size_t c = 0; c < x.d; ++c) out(c, r) = x(r, c);
    return out;
}

inline double max_abs_difference(const Matrix& x, const Matrix& y) {
    double worst = 0;
    for (std::size_t i = 0; i < x.a.size(); ++i) worst = std::max(worst, std::fabs(x.a[i] - y.a[i]));
    return worst;
}

// One irrep of S_n: its shape and rho(g) for every g, indexed by lex rank.
struct ReferenceIrrep {
    Shape shape;
    std::vector<Tableau> basis;
    std::vector<Matrix> rho;
};

// rho(s_j), s_j exchanging the values j and j+1 (the numbers j+1 and j+2 of a
// tableau): diagonal 1/a with a the content difference, coupling the tableau
// with the one that has the two numbers swapped.
inline Matrix adjacent_transposition(const std::vector<Tableau>& basis, std::size_t j) {
    const std::size_t d = basis.size();
    Matrix m(d);
    for (std::size_t t = 0; t < d; ++t) {
        const Box x = basis[t][j];
        const Box y = basis[t][j + 1];
        const double a = static_cast<double>((y.column - y.row) - (x.column - x.row));
        m(t, t) = 1.0 / a;
        Tableau swapped = basis[t];
        std::swap(swapped[j], swapped[j + 1]);
        for (std::size_t u = 0; u < d; ++u) {
            bool same = true;
            for (std::size_t e = 0; e < swapped.size(); ++e)
                same = same && swapped[e].row == basis[u][e].row && swapped[e].column == basis[u][e].column;
            if (same && u != t) m(u, t) = std::sqrt(1.0 - 1.0 / (a * a));
        }
    }
    return m;
}

inline std::vector<ReferenceIrrep> reference_irreps(std::size_t n) {
    const std::vector<Permutation> group = all_permutations_lex(n);
    std::vector<ReferenceIrrep> out;
    for (const Shape& shape : partitions_of(static_cast<int>(n))) {
        ReferenceIrrep irrep;
        irrep.shape = shape;
        irrep.basis = standard_tableaux(shape);
        const std::size_t d = irrep.basis.size();
        std::vector<Matrix> generators;
        for (std::size_t j = 0; j + 1 < n; ++j) generators.push_back(adjacent_transposition(irrep.basis, j));
        irrep.rho.assign(group.size(), Matrix());
        // Permutations by increasing inversion count: rho(g) = rho(g o s_p) rho(s_p)
        // for a descent p of g, where g o s_p has one inversion less.
        std::vector<std::size_t> by_length(group.size());
        std::iota(by_length.begin(), by_length.end(), 0);
        const auto inversions = [](const Permutation& g) {
            int count = 0;
            for (std::size_t p = 0; p < g.size(); ++p)
                for (std::size_t q = p + 1; q < g.size(); ++q) count += g[p] > g[q];
            return count;
        };
        std::stable_sort(by_length.begin(), by_length.end(),
                         [&](std::size_t a, std::size_t b) { return inversions(group[a]) < inversions(group[b]); });
        for (const std::size_t index : by_length) {
            const Permutation& g = group[index];
            std::size_t p = 0;
            while (p + 1 < n && g[p] < g[p + 1]) ++p;
            if (p + 1 >= n) {
                irrep.rho[index] = Matrix::identity(d);
                continue;
            }
            Permutation shorter = g;
            std::swap(shorter[p], shorter[p + 1]);  // g o s_p
            irrep.rho[index] = irrep.rho[lex_rank(shorter)] * generators[p];
        }
        out.push_back(std::move(irrep));
    }
    return out;
}

}  // namespace corvesta::test
