// The Fourier transform of the symmetric group S_n (n at most 10) on Young's
// orthogonal form.
//
// A full-colour contraction over n colour lines can factorise its colour
// kernels over S_n.  Kernels and amplitude vectors are then taken to the
// Fourier domain, where the group algebra splits into one dense block per
// irreducible representation, and the contraction runs block by block.
//
// `SymmetricGroupFftPlan` holds everything the transform needs, built once
// from the degree: Young's orthogonal form of every irrep of S_1 ... S_n as
// generator tables, the branching of each irrep of S_k into irreps of
// S_(k-1), and the reorder map that puts the group elements into the order
// the staged (Clausen-type) transform consumes.  The plan is immutable and is
// shared read-only; each caller owns a `SymmetricGroupFftWorkspace` sized for
// its largest lane count, so the transform itself allocates nothing.
//
// Layouts (every producer and consumer of Fourier-domain data relies on them):
//   - a batch of L lanes over a group of order N holds N*L complex values;
//     value q of lane l is at q*L + l (lanes innermost);
//   - input value q is x(g) for the permutation g of lexicographic rank q
//     (one-line form [g(0), ..., g(n-1)]; rank 0 is the identity);
//   - the output holds, for each irrep of S_n in reverse lexicographic order
//     of its partition, the block sum_g x(g) rho(g) at the irrep's block
//     offset, column by column (entry (r, c) at offset + c*d + r).
//   Composition is (g o h)(x) = g(h(x)) and rho(g o h) = rho(g) rho(h).
//
// Results are reproducible bit for bit: every table value and the order of
// every operation are fixed (no fused multiply-add in the staged transform;
// the scalar S3 path uses exactly two per term).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "core/foundations/error.hpp"
#include "core/recurrence/color/young_row_kernels.hpp"

namespace corvesta {

// A complex binary64 value stored as (real, imaginary), 16 bytes.
struct ComplexF64 {
    double re = 0.0;
    double im = 0.0;

    friend bool operator==(const ComplexF64&, const ComplexF64&) = default;
};

inline constexpr std::size_t kSymmetricGroupFftMaxDegree = 10;

// One irrep's branch into the previous level: the child irrep's index there
// and the first Young basis vector of this irrep that belongs to the child.
struct YoungBranch {
    std::uint32_t child = 0;
    std::uint32_t base = 0;
};

// One row of the matrix of an adjacent transposition in Young's orthogonal
// form: entry (t, t) is `diagonal`; when `partner` p differs from t, entry
// (t, p) is `off_diagonal`.
struct YoungGenerator {
    double diagonal = 0.0;
    double off_diagonal = 0.0;
    std::uint32_t partner = 0;
};

// A standard tableau with k boxes: element e is the (row, column) of the box
// that holds the number e + 1, zero-based.
using YoungTableau = std::vector<std::pair<std::uint8_t, std::uint8_t>>;

struct YoungIrrep {
    std::vector<std::uint8_t> shape;     // the partition, rows non-increasing
    std::vector<YoungBranch> branches;   // one per removable corner, by ascending row
    std::vector<YoungTableau> tableaux;  // the Young basis, in basis order
    // (k-1)*d entries; entry j*d + t belongs to transposition j and basis vector t.
    std::vector<YoungGenerator> generators;
    std::size_t dimension = 0;
    std::size_t block_offset = 0;  // sum of d^2 of the irreps before this one
};

// The butterfly stage that builds a level from the one before, as the plain
// tables the row kernels read (YoungStage): the irreps with their branches,
// and per irrep the row steps of its generators from the last down to the
// first, skipping the rows a generator leaves as they are, so coset i's
// steps are those of the generators i and above, a prefix; and the flat
// list of operations the variants run, with the coefficients of its mixes.
struct YoungStageTables {
    std::vector<YoungStageIrrep> irreps;
    std::vector<YoungStageBranch> branches;
    std::vector<YoungRowStep> steps;
    std::vector<std::uint32_t> coset_steps;  // irrep_count * degree
    std::vector<YoungStageOp> ops;
    std::vector<YoungMixing> mixings;
};

struct YoungLevel {
    std::vector<YoungIrrep> irreps;  // reverse lexicographic order of partitions
    std::size_t degree = 0;
    std::size_t coefficient_count = 0;  // sum of d^2, equals degree!
    std::size_t max_dimension = 1;
    YoungStageTables stage;  // empty at level 0
};

struct ScalarS3Term {
    std::uint8_t input = 0;
    double coefficient = 0.0;
};

// The degree-3 one-function transform of a colour kernel as precomputed terms: the terms of
// output i are terms[offsets[i] .. offsets[i+1]-1].
struct ScalarS3FourierTerms {
    std::array<std::uint8_t, 7> offsets{};
    std::vector<ScalarS3Term> terms;
};

class SymmetricGroupFftWorkspace;

class SymmetricGroupFftPlan {
public:
    // Builds the plan of S_degree; degrees above 10 are refused.
    [[nodiscard]] static Result<SymmetricGroupFftPlan> create(std::size_t degree);

    [[nodiscard]] std::span<const std::uint64_t> factorials() const noexcept { return factorials_; }
    [[nodiscard]] std::span<const YoungLevel> levels() const noexcept { return levels_; }
    [[nodiscard]] const YoungLevel& top_level() const noexcept { return levels_.back(); }
    [[nodiscard]] std::span<const std::uint32_t> reorder_map() const noexcept { return reorder_map_; }
    [[nodiscard]] std::size_t degree() const noexcept { return degree_; }
    [[nodiscard]] std::size_t order() const noexcept { return order_; }
    [[nodiscard]] std::size_t max_block_dimension() const noexcept { return max_block_dimension_; }
    [[nodiscard]] const std::optional<ScalarS3FourierTerms>& scalar_s3_terms() const noexcept {
        return scalar_s3_terms_;
    }

    // Transforms `lanes` functions on S_n (layouts above).  Input and output
    // hold lanes*order values each and must not overlap each other or the
    // workspace.  Every check runs before anything is written.
    [[nodiscard]] Status transform(std::size_t lanes, std::span<const ComplexF64> input, std::span<ComplexF64> output,
                                   SymmetricGroupFftWorkspace& workspace) const;

    // One function on S_n, transformed once when a colour kernel is built:
    // through the precomputed terms where the plan has them (degree 3),
    // else as `transform` does. The evaluation's transforms never take the
    // terms, so one point gives the same bits alone as inside a tile.
    [[nodiscard]] Status transform_kernel(std::span<const ComplexF64> input, std::span<ComplexF64> output,
                                          SymmetricGroupFftWorkspace& workspace) const;

private:
    friend Result<ScalarS3FourierTerms> compile_s3_fourier_terms(const SymmetricGroupFftPlan& plan);

    std::vector<std::uint64_t> factorials_;
    std::vector<YoungLevel> levels_;
    std::vector<std::uint32_t> reorder_map_;
    std::size_t degree_ = 0;
    std::size_t order_ = 1;
    std::size_t max_block_dimension_ = 1;
    std::optional<ScalarS3FourierTerms> scalar_s3_terms_;
};

// Scratch memory of the transform for a fixed lane capacity; its contents
// between calls carry no meaning.
class SymmetricGroupFftWorkspace {
public:
    [[nodiscard]] static Result<SymmetricGroupFftWorkspace> create(const SymmetricGroupFftPlan& plan,
                                                                   std::size_t lane_capacity);

    [[nodiscard]] std::size_t degree() const noexcept { return degree_; }
    [[nodiscard]] std::size_t order() const noexcept { return order_; }
    [[nodiscard]] std::size_t lane_capacity() const noexcept { return lane_capacity_; }

private:
    friend class SymmetricGroupFftPlan;

    std::vector<ComplexF64> permutation_buffer_;  // order * capacity
    std::vector<ComplexF64> block_workspace_;     // (max block dimension)^2 * capacity
    std::size_t degree_ = 0;
    std::size_t order_ = 0;
    std::size_t lane_capacity_ = 0;
};

// The lexicographic rank of the inverse of the permutation of rank `index`.
[[nodiscard]] Result<std::size_t> lexicographic_permutation_unrank(const SymmetricGroupFftPlan& plan,
                                                                   std::size_t index);

// The one-line form of the permutation of S_n with lexicographic rank
// `index` (n at most 10).
[[nodiscard]] Result<std::vector<std::uint8_t>> lexicographic_permutation(std::size_t n, std::size_t index);

// A recursive permutation code holds g(p) in bits 4p .. 4p+3; returns the
// lexicographic rank (the Lehmer code) of that permutation of S_n.  The
// factorial table must hold (n-1)!; n beyond the sixteen positions of the
// code word is refused as invalid.
inline constexpr std::size_t kRecursiveCodePositions = 16;
[[nodiscard]] Result<std::size_t> recursive_permutation_code(std::uint64_t code, std::size_t n,
                                                             std::span<const std::uint64_t> factorials);

// Appends to `out` every partition of `remaining` with parts at most
// `largest`, each prefixed by `rows`, in reverse lexicographic order.
[[nodiscard]] Status young_partitions(std::size_t remaining, std::size_t largest, std::vector<std::uint8_t>& rows,
                                      std::vector<std::vector<std::uint8_t>>& out);

// The scalar terms of a finished degree-3 plan (probed through the staged
// transform, one unit input at a time).
[[nodiscard]] Result<ScalarS3FourierTerms> compile_s3_fourier_terms(const SymmetricGroupFftPlan& plan);

// One stage of the staged transform: level s from level s-1, reading `source`
// and writing `destination` (order*lanes values each); `block_workspace`
// holds at least (max dimension of level s)^2 * lanes values.  The single-lane
// and lane forms give identical values.
// The stage tables of `level` (built from `child_level`, the level before)
// as the row kernels read them; valid while the plan lives.
[[nodiscard]] YoungStage young_stage_of(const YoungLevel& level, const YoungLevel& child_level) noexcept;

}  // namespace corvesta
