// The butterflies of the symmetric-group transform, compiled once per
// instruction set (young_row_kernels*.cpp) and chosen once per process
// through the CPU-feature gate of the built-in kernels.
//
// A butterfly works on rows of complex values, every lane of a row next to
// the others; the operations treat a row as its binary64 values (real and
// imaginary parts alike) and apply to each value on its own, in the
// operations and order the scalar loops spell, so every variant gives the
// same bits.  A whole stage runs in one call as a straight walk of a flat
// list of operations built with the plan (below), so a variant reads no
// container of the plan, pays no call per row and runs no loop over the
// irreps, cosets and branches of a stage.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/foundations/cpu_features.hpp"

namespace corvesta {

// One row operation of a butterfly, on the rows of the irrep's matrix W:
// when partner differs from row, W[row] = b·W[partner] + a·W[row] and
// W[partner] = a2·W[partner] + b2·W[row] (old values, products, then a plain
// sum); when it equals row, W[row] = −W[row].
struct YoungRowStep {
    std::uint32_t row = 0;
    std::uint32_t partner = 0;
    double a = 0.0;
    double b = 0.0;
    double a2 = 0.0;
    double b2 = 0.0;
};

// A child irrep inside an irrep of the stage: rows and columns base ..
// base + dimension − 1 of W start as the child's block, which begins
// `child_offset` coefficients into a coset (column by column).
struct YoungStageBranch {
    std::size_t base = 0;
    std::size_t dimension = 0;
    std::size_t child_offset = 0;
};

struct YoungStageIrrep {
    std::size_t dimension = 0;
    std::size_t block_offset = 0;  // in coefficients of a chunk
    std::size_t branch_begin = 0;  // into the stage's branches
    std::size_t branch_end = 0;
    std::size_t step_begin = 0;  // into the stage's steps
};

// The coefficients of an operation that mixes two rows (YoungStageOp).
struct YoungMixing {
    double a = 0.0;
    double b = 0.0;
    double a2 = 0.0;
    double b2 = 0.0;
};

// One operation of a stage's flat list, on `count` coefficients of n values
// each (n = 2·lanes): coefficient x is slot f = first + x·first_stride and
// g = second + x·second_stride of the spaces the kind names, D the chunk of
// the destination, S the chunk of the source, W the workspace, with the
// mixing's a, b, a2, b2 (old values on the right, products then a plain sum):
//   ClearDestination  D[f] = +0
//   CopySource        W[f] = S[g]
//   Mix               W[f] = b·W[g] + a·W[f] and W[g] = a2·W[g] + b2·W[f]
//   MixOne            W[f] = a·W[g] + b and W[g] = a2·W[g] + b2
//   AddSource         D[f] = D[f] + S[g]
//   SubtractSource    D[f] = D[f] − S[g]
//   AddWork           D[f] = D[f] + W[g]
//   SubtractWork      D[f] = D[f] − W[g]
// The slots of one operation are distinct, so its coefficients may run in
// any order; the operations run in list order.
enum class YoungStageOpKind : std::uint32_t {
    ClearDestination,
    CopySource,
    Mix,
    MixOne,
    AddSource,
    SubtractSource,
    AddWork,
    SubtractWork,
};

struct YoungStageOp {
    YoungStageOpKind kind = YoungStageOpKind::ClearDestination;
    std::uint32_t count = 0;
    std::uint32_t first = 0;
    std::uint32_t second = 0;
    std::uint32_t first_stride = 0;
    std::uint32_t second_stride = 0;
    std::uint32_t mixing = 0;  // into the stage's mixings (Mix and MixOne)
};

// One stage of the staged transform: the destination is `order` values of
// `lanes` lanes each, in chunks of `coefficient_count` values, each chunk
// the sum over its `degree` cosets (each `child_coefficient_count` values
// of the source) of every irrep's W = rho(coset) · (child blocks), added at
// the irrep's block offset column by column.  Coset i of irrep q applies
// steps step_begin .. step_begin + coset_steps[q·degree + i] − 1 in turn.
// The same stage as a flat list: `ops` run in turn over every chunk of
// `coefficient_count` values (W holds the d² coefficients of one irrep at a
// time, column by column), giving every value the bits of the walk above
// (the plan's builder says how; NaNs may differ in their sign).
struct YoungStage {
    const YoungStageIrrep* irreps = nullptr;
    std::size_t irrep_count = 0;
    const YoungStageBranch* branches = nullptr;
    const YoungRowStep* steps = nullptr;
    const std::uint32_t* coset_steps = nullptr;
    std::size_t degree = 0;
    std::size_t coefficient_count = 0;
    std::size_t child_coefficient_count = 0;
    const YoungStageOp* ops = nullptr;
    std::size_t op_count = 0;
    const YoungMixing* mixings = nullptr;
};

struct YoungRowKernels {
    const char* name;
    // For i < n, with the old values: k[i] = b·p[i] + a·k[i] and
    // p[i] = a2·p[i] + b2·k[i] (products, then a plain sum). k and p are
    // disjoint.
    void (*mix)(double* k, double* p, double a, double b, double a2, double b2, std::size_t n);
    // x[i] = −x[i].
    void (*negate)(double* x, std::size_t n);
    // to[i] = to[i] + from[i]; to and from are disjoint.
    void (*add)(double* to, const double* from, std::size_t n);
    // One stage over complex values seen as pairs of binary64 values:
    // source and destination hold order·lanes complex values (lanes
    // innermost), workspace holds d²·lanes for the largest irrep dimension d
    // of the stage; none overlaps another.
    void (*butterfly_stage)(const YoungStage& stage, const double* source, double* destination, double* workspace,
                            std::size_t order, std::size_t lanes);
    // One dense diagonal irrep block of the colour contraction, its d × d
    // coefficients B at `block` (row by row) and its d² transformed
    // complex values V at `values` (value q's lanes at values[2·(q·lanes +
    // l)], real then imaginary). For each lane l, in this order: for each
    // row i, when c = B[i][i]·x is not zero, for each k (v = V[i·d + k])
    //     reduced[l] = fma(c, fma(v.re, v.re, v.im·v.im), reduced[l]);
    // then for each j > i with c = (B[i][j] + B[j][i])·x not zero, for each
    // k (u = V[i·d + k], w = V[j·d + k])
    //     reduced[l] = fma(c, fma(u.re, w.re, w.im·u.im), reduced[l]).
    // Every fma is one correctly rounded fused multiply-add in every
    // variant (the library's in the baseline), so all give the same bits.
    void (*dense_block)(const double* values, const double* block, std::size_t d, double x, std::size_t lanes,
                        double* reduced);
};

// The variant's table, or null when it is not compiled in or the host lacks
// its instructions.
[[nodiscard]] const YoungRowKernels* young_row_kernels(BuiltinKernelIsa variant) noexcept;
// The widest variant the host runs, chosen at the first call.
[[nodiscard]] const YoungRowKernels& active_young_row_kernels() noexcept;

const YoungRowKernels* baseline_young_row_kernels() noexcept;
const YoungRowKernels* avx2_young_row_kernels() noexcept;
const YoungRowKernels* avx512_young_row_kernels() noexcept;

}  // namespace corvesta
