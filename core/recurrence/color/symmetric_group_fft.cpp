/*
 * Builds and applies a fast Fourier transform over S_n, taking one value per permutation and lane
 * to the matrix blocks of the Young irreps. A plan is made bottom up: the levels S_0 to S_n, each
 * branching from the one before, then a reorder map. A transform copies the input rows into
 * recursive coset order and runs one butterfly stage for each degree from 2 to n, alternating
 * between the workspace buffer and the output. The workspace must match the plan's degree and
 * order. Degree 3 plans also keep a short term table, compiled by running the general transform on
 * unit inputs.
 */
#include "core/recurrence/color/symmetric_group_fft.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <new>
#include <string>
#include <type_traits>

#include <fmt/format.h>

#include "core/foundations/checked.hpp"
#include "core/recurrence/color/detail/fallible_vector.hpp"
#include "core/recurrence/color/young_row_kernels.hpp"

namespace corvesta {
namespace {

using color_detail::try_assign_zeroed;
using color_detail::try_reserve;

// Ranks are stored as u32, so the group order itself is held to that range: 12! = 479001600 passes
// and 13! = 6227020800 does not.
constexpr std::uint64_t kMaxCompactReorderIndex = kU32Max;

// The checked product into `out` (left unchanged when it overflows); true on overflow.
[[nodiscard]] bool mul_overflows(std::size_t a, std::size_t b, std::size_t& out) {
    const auto product = checked_mul(a, b);
    if (product) out = *product;
    return !product;
}

// Level 0 describes S_0: one irrep of the empty shape with one empty tableau.
YoungLevel make_level_zero() {
    // This level is the seed of the branching: the single empty tableau is what S_1's tableau
    // extends by its first cell, and its dimension of 1 is what S_1's dimension is summed from.
    YoungLevel level;
    YoungIrrep irrep;
    irrep.tableaux.emplace_back();
    irrep.dimension = 1;
    irrep.block_offset = 0;
    level.irreps.push_back(std::move(irrep));
    level.degree = 0;
    level.coefficient_count = 1;
    level.max_dimension = 1;
    return level;
}

// The flat operation list of one stage, found by running the walk of
// YoungStage once on the shapes of its values rather than on values.  Per
// coset and irrep, column c of W starts as column c of the child block of
// c's branch over that branch's rows and as +0 elsewhere, and every step
// treats all columns alike, so the columns of one branch share one history:
// each (row, branch) is the source's value (read where it lies), a value in
// W, either of them perhaps negated, or a zero of known sign that no input
// can change (finite coefficients times zeros, sums of zeros, negated
// zeros).  The list then leaves out what the plan already knows:
//   - a step on two known zeros (its results are known zeros);
//   - a negation, kept as a sign: a·(−x) is −(a·x), so the sign goes into
//     the next mix's coefficients, or the value is subtracted at the end
//     (x − y is x + (−y));
//   - the product of a known zero in a mix, which is itself a known zero:
//     with one value live the mix is MixOne, its sums taking that zero;
//   - the sum of a known zero into the destination: the destination starts
//     as +0 and only sums write it, which give −0 only from two −0, so it
//     never holds −0, and adding a zero to anything but −0 keeps its bits.
// Every other operation is the walk's, in the walk's order, so each value
// keeps the walk's bits (a NaN may come out with the other sign).
class StageProgramBuilder {
public:
    StageProgramBuilder(YoungStageTables& tables, std::size_t degree, std::size_t child_coefficients)
        : tables_(tables), degree_(degree), child_coefficients_(child_coefficients) {}

    Status build(std::size_t coefficient_count) {
        // The clear must come first, since the later destination operations add to or subtract
        // from what is there, and entries known to be zero get no operation at all.
        CORVESTA_TRY(push(YoungStageOpKind::ClearDestination, coefficient_count, 0, 0, 1, 0));
        for (std::size_t i = 0; i < degree_; ++i)
            for (std::size_t q = 0; q < tables_.irreps.size(); ++q) CORVESTA_TRY(coset_irrep(i, q));
        return {};
    }

private:
    enum class Held : std::uint8_t { Source, Zero, Work };

    // What the walk holds at (row, branch): the source's or W's value, or a
    // known zero, with its sign.
    struct Value {
        // For a known zero the flag is the sign of that zero; for a source or W value it is a
        // negation still to be applied.
        Held held = Held::Zero;
        bool negated = false;
    };

    // Replays one coset's walk on one irrep in three parts: mark which rows each branch reads from
    // the child blocks, follow the row steps, then add the outcome to the irrep's block. The value
    // grid is refilled on each call, so no state of W carries over from the previous coset or
    // irrep.
    Status coset_irrep(std::size_t coset, std::size_t q) {
        const YoungStageIrrep& irrep = tables_.irreps[q];
        d_ = irrep.dimension;
        branch_begin_ = irrep.branch_begin;
        branch_count_ = irrep.branch_end - irrep.branch_begin;
        // One entry stands for a row of all of a branch's columns: for shape (2, 1), with
        // dimension 2 and two branches of dimension 1, the grid holds 4 entries.
        values_.assign(d_ * branch_count_, Value{});
        row_branch_.assign(d_, 0);
        for (std::size_t g = 0; g < branch_count_; ++g) {
            const YoungStageBranch& branch = tables_.branches[branch_begin_ + g];
            for (std::size_t r = branch.base; r < branch.base + branch.dimension; ++r) {
                if (r >= d_) return fail_internal("Young branch rows exceed the irrep dimension");
                row_branch_[r] = g;
                value(r, g).held = Held::Source;
            }
        }
        // A coset uses a prefix of the irrep's step list. The last coset has a count of 0, so its
        // values go from the source to the destination without passing through W.
        const std::size_t count = tables_.coset_steps[q * degree_ + coset];
        const std::size_t child_base = coset * child_coefficients_;
        for (std::size_t k = 0; k < count; ++k) {
            const YoungRowStep& step = tables_.steps[irrep.step_begin + k];
            const std::size_t r = step.row;
            const std::size_t p = step.partner;
            if (r >= d_ || p >= d_) return fail_internal("Young row step leaves its irrep");
            // A step that is its own partner stands for a diagonal of -1, so flipping the sign
            // flags is enough, and two such flips cancel.
            if (p == r) {
                for (std::size_t g = 0; g < branch_count_; ++g) value(r, g).negated = !value(r, g).negated;
                continue;
            }
            // Every branch's rows go to W before the step's own operations,
            // so those of neighbouring branches can join into one.
            for (std::size_t g = 0; g < branch_count_; ++g) {
                CORVESTA_TRY(to_work(r, g, child_base));
                CORVESTA_TRY(to_work(p, g, child_base));
            }
            for (std::size_t g = 0; g < branch_count_; ++g) CORVESTA_TRY(mix(step, g));
        }
        // W into the destination block, column by column.
        for (std::size_t c = 0; c < d_; ++c) {
            // Each column takes its state from the branch it belongs to. A row still held as the
            // source lies inside that branch, so r - branch.base cannot wrap. A known zero would
            // change nothing in the cleared block and gets no operation.
            const std::size_t g = row_branch_[c];
            const YoungStageBranch& branch = tables_.branches[branch_begin_ + g];
            const std::size_t j = c - branch.base;
            for (std::size_t r = 0; r < d_; ++r) {
                const Value v = value(r, g);
                const std::size_t to = irrep.block_offset + c * d_ + r;
                if (v.held == Held::Source)
                    CORVESTA_TRY(push(v.negated ? YoungStageOpKind::SubtractSource : YoungStageOpKind::AddSource, 1, to,
                                      child_base + branch.child_offset + j * branch.dimension + (r - branch.base), 1,
                                      1));
                else if (v.held == Held::Work)
                    CORVESTA_TRY(push(v.negated ? YoungStageOpKind::SubtractWork : YoungStageOpKind::AddWork, 1, to,
                                      c * d_ + r, 1, 1));
            }
        }
        return {};
    }

    Value& value(std::size_t r, std::size_t g) noexcept { return values_[r * branch_count_ + g]; }

    // The source's row r of branch g's columns into W, where a mix with a
    // value (not only known zeros) will read it.
    Status to_work(std::size_t r, std::size_t g, std::size_t child_base) {
        // W and the child block have different column strides: with dimension 3 and a branch of
        // dimension 2 at base 1, row 2 goes from child offset 1 with stride 2 to slot 5 with
        // stride 3. The negated flag is left as it is, so the mix that follows still has to apply
        // the sign.
        Value& v = value(r, g);
        if (v.held != Held::Source) return {};
        const YoungStageBranch& branch = tables_.branches[branch_begin_ + g];
        CORVESTA_TRY(push(YoungStageOpKind::CopySource, branch.dimension, branch.base * d_ + r,
                          child_base + branch.child_offset + (r - branch.base), d_, branch.dimension));
        v.held = Held::Work;
        return {};
    }

    // The sign of a known zero z times a finite c.
    static double zero_times(double c, const Value& z) noexcept { return std::signbit(c) != z.negated ? -0.0 : 0.0; }

    // The step k = b·p + a·k, p = a2·p + b2·k on branch g's columns.
    Status mix(const YoungRowStep& step, std::size_t g) {
        // The caller has moved both rows to W where they held source values, so each is now either
        // a work value or a known zero.
        Value& k = value(step.row, g);
        Value& p = value(step.partner, g);
        const YoungStageBranch& branch = tables_.branches[branch_begin_ + g];
        const std::size_t k_slot = branch.base * d_ + step.row;
        const std::size_t p_slot = branch.base * d_ + step.partner;
        const auto sign = [](double c, const Value& v) { return v.negated ? -c : c; };
        if (k.held == Held::Zero && p.held == Held::Zero) {
            // A sum of two zeros is −0 only when both are.
            const bool k_negative = std::signbit(zero_times(step.b, p)) && std::signbit(zero_times(step.a, k));
            const bool p_negative = std::signbit(zero_times(step.a2, p)) && std::signbit(zero_times(step.b2, k));
            k.negated = k_negative;
            p.negated = p_negative;
            return {};
        }
        if (k.held == Held::Work && p.held == Held::Work) {
            const std::uint32_t m =
                CORVESTA_TRY(mixing_of({sign(step.a, k), sign(step.b, p), sign(step.a2, p), sign(step.b2, k)}));
            CORVESTA_TRY(push(YoungStageOpKind::Mix, branch.dimension, k_slot, p_slot, d_, d_, m));
        } else if (k.held == Held::Zero) {
            // k = b·p + a·(zero), p = a2·p + b2·(zero).
            const std::uint32_t m = CORVESTA_TRY(
                mixing_of({sign(step.b, p), zero_times(step.a, k), sign(step.a2, p), zero_times(step.b2, k)}));
            // In both one-sided cases the second slot is the one with the live value and the first
            // is the zero row that gets filled from it, so the coefficients are ordered by slot
            // and not by the step's own names.
            CORVESTA_TRY(push(YoungStageOpKind::MixOne, branch.dimension, k_slot, p_slot, d_, d_, m));
        } else {
            // p = a2·(zero) + b2·k, k = b·(zero) + a·k.
            const std::uint32_t m = CORVESTA_TRY(
                mixing_of({sign(step.b2, k), zero_times(step.a2, p), sign(step.a, k), zero_times(step.b, p)}));
            CORVESTA_TRY(push(YoungStageOpKind::MixOne, branch.dimension, p_slot, k_slot, d_, d_, m));
        }
        // The signs are now part of the stored values, and a row that was a known zero has become
        // a work value; a leftover flag would apply the sign twice.
        k = Value{Held::Work, false};
        p = Value{Held::Work, false};
        return {};
    }

    Result<std::uint32_t> mixing_of(const YoungMixing& mixing) {
        // The comparison is by bits because +0 and -0 must stay distinct: the one-sided mixes
        // carry the sign of a zero term. Equal mixings share an index, which is also what lets
        // operations join.
        const auto same = [&](const YoungMixing& m) { return std::memcmp(&m, &mixing, sizeof mixing) == 0; };
        for (std::size_t m = 0; m < tables_.mixings.size(); ++m)
            if (same(tables_.mixings[m])) return static_cast<std::uint32_t>(m);
        if (!fits_u32_id(tables_.mixings.size())) return fail_internal("Young stage mixing count exceeds u32");
        tables_.mixings.push_back(mixing);
        return static_cast<std::uint32_t>(tables_.mixings.size() - 1);
    }

    // Appends an operation, or lengthens the last one when the new one
    // continues its slots with the same strides and mixing (its
    // coefficients are then the last one's next ones, with no operation
    // between them).
    Status push(YoungStageOpKind kind, std::size_t count, std::size_t first, std::size_t second,
                std::size_t first_stride, std::size_t second_stride, std::uint32_t mixing = 0) {
        if (!fits_u32(count) || !fits_u32(first) || !fits_u32(second) || !fits_u32(first_stride) ||
            !fits_u32(second_stride))
            return fail_internal("Young stage operation exceeds u32");
        std::vector<YoungStageOp>& ops = tables_.ops;
        if (!ops.empty()) {
            YoungStageOp& last = ops.back();
            // Mixes of neighbouring branches can join this way: with dimension 3, row 2 of a
            // one-column branch at base 0 covers slot 2, and the next branch starts at 1 * 3 + 2 =
            // 5, which is 2 + 1 * 3. Only the last operation is looked at, so the order of the
            // list is kept.
            if (last.kind == kind && last.mixing == mixing && last.first_stride == first_stride &&
                last.second_stride == second_stride &&
                std::uint64_t{last.first} + std::uint64_t{last.count} * first_stride == first &&
                std::uint64_t{last.second} + std::uint64_t{last.count} * second_stride == second &&
                fits_u32(std::uint64_t{last.count} + count)) {
                last.count += static_cast<std::uint32_t>(count);
                return {};
            }
        }
        if (!fits_u32_id(ops.size())) return fail_internal("Young stage operation count exceeds u32");
        ops.push_back({kind, static_cast<std::uint32_t>(count), static_cast<std::uint32_t>(first),
                       static_cast<std::uint32_t>(second), static_cast<std::uint32_t>(first_stride),
                       static_cast<std::uint32_t>(second_stride), mixing});
        return {};
    }

    // Borrowed from the level being built. Its irreps, branches, steps and coset counts must be
    // filled in before the builder runs, which adds the operations and mixings.
    YoungStageTables& tables_;
    std::size_t degree_ = 0;
    std::size_t child_coefficients_ = 0;
    std::size_t d_ = 0;
    std::size_t branch_begin_ = 0;
    std::size_t branch_count_ = 0;
    std::vector<Value> values_;            // row r, branch g at r * branch_count + g
    std::vector<std::size_t> row_branch_;  // the branch whose rows hold r
};

// The stage tables of `level` from its irreps and the previous level.
Status build_stage_tables(YoungLevel& level, const YoungLevel& previous) {
    YoungStageTables& tables = level.stage;
    const std::size_t k = level.degree;
    for (const YoungIrrep& irrep : level.irreps) {
        const std::size_t d = irrep.dimension;
        YoungStageIrrep row{d, irrep.block_offset, tables.branches.size(), 0, tables.steps.size()};
        for (const YoungBranch& branch : irrep.branches) {
            const YoungIrrep& child = previous.irreps[branch.child];
            tables.branches.push_back({branch.base, child.dimension, child.block_offset});
        }
        row.branch_end = tables.branches.size();
        // Coset i applies the generators from the last down to the i-th.
        std::vector<std::uint32_t> counts(k, 0);
        for (std::size_t j = k - 1; j-- > 0;) {
            const YoungGenerator* generators = irrep.generators.data() + j * d;
            for (std::size_t t = 0; t < d; ++t) {
                const std::size_t p = generators[t].partner;
                // A pair shows up under both of its tableaux, so it is taken at the lower one and
                // skipped at the other.
                if (p < t) continue;
                if (p == t) {
                    // A tableau without a partner has an axial distance of 1 or -1, so its
                    // diagonal is exactly 1.0 or -1.0 and the comparison is exact. A diagonal of 1
                    // leaves the row alone and needs no step.
                    if (generators[t].diagonal == -1.0)
                        tables.steps.push_back({static_cast<std::uint32_t>(t), static_cast<std::uint32_t>(t)});
                    continue;
                }
                tables.steps.push_back({static_cast<std::uint32_t>(t), static_cast<std::uint32_t>(p),
                                        generators[t].diagonal, generators[t].off_diagonal, generators[p].diagonal,
                                        generators[p].off_diagonal});
            }
            const std::size_t steps = tables.steps.size() - row.step_begin;
            // The counts are running totals: for k = 3, coset 2 stays at 0, coset 1 stops after
            // generator 1 and coset 0 also takes generator 0.
            counts[j] = CORVESTA_TRY(
                narrow_u32_or(steps, [] { return CorvestaError::internal("Young butterfly step count exceeds u32"); }));
        }
        tables.coset_steps.insert(tables.coset_steps.end(), counts.begin(), counts.end());
        tables.irreps.push_back(row);
    }
    // Level 1 is the same single value as level 0 and no stage is run for it, so it gets no
    // operations.
    if (k < 2) return {};
    return StageProgramBuilder(tables, k, previous.coefficient_count).build(level.coefficient_count);
}

// Builds level k from level k-1 (tableaux by branching, generators by axial
// distances, block offsets by running sums of d^2).
Result<YoungLevel> build_level(std::size_t k, const YoungLevel& previous, std::uint64_t group_order) {
    std::vector<std::vector<std::uint8_t>> partitions;
    std::vector<std::uint8_t> rows;
    CORVESTA_TRY(young_partitions(k, k, rows, partitions));

    YoungLevel level;
    level.degree = k;
    level.max_dimension = 1;
    if (auto reserved = try_reserve(level.irreps, partitions.size()); !reserved)
        return fail_internal(fmt::format("Young-irrep allocation failed: {}", reserved.error()));

    std::size_t coefficient_count = 0;
    for (auto& shape : partitions) {
        YoungIrrep irrep;
        irrep.shape = shape;
        std::size_t dimension = 0;
        for (std::size_t r = 0; r < shape.size(); ++r) {
            // A corner is a cell that can be taken off and leave a valid shape: shape (2, 1) has
            // one in each row, giving the children (1, 1) and (2).
            const bool corner =
                (r + 1 == shape.size() && shape[r] != 0) || (r + 1 < shape.size() && shape[r + 1] < shape[r]);
            if (!corner) continue;
            std::vector<std::uint8_t> child = shape;
            child[r] = static_cast<std::uint8_t>(child[r] - 1);
            // An emptied last row is dropped, since the shapes of the previous level carry no zero
            // rows and would not compare equal.
            if (child[r] == 0 && r + 1 == child.size()) child.pop_back();
            std::size_t child_index = previous.irreps.size();
            for (std::size_t c = 0; c < previous.irreps.size(); ++c) {
                if (previous.irreps[c].shape == child) {
                    child_index = c;
                    break;
                }
            }
            if (child_index == previous.irreps.size()) return fail_internal("Young branching child shape is absent");
            const std::uint32_t child_irrep_index = CORVESTA_TRY(narrow_u32_or(
                child_index, [] { return CorvestaError::internal("Young child-irrep index exceeds u32"); }));
            // The children's tableaux are stacked in corner order, and the dimension reached so
            // far is the first row of the next branch. For shape (2, 1) the two branches start at
            // 0 and 1.
            const std::uint32_t basis_offset = CORVESTA_TRY(narrow_u32_or(
                dimension, [] { return CorvestaError::internal("Young branch basis offset exceeds u32"); }));
            irrep.branches.push_back({child_irrep_index, basis_offset});
            const YoungIrrep& child_irrep = previous.irreps[child_index];
            const auto next_dimension = checked_add(dimension, child_irrep.dimension);
            if (!next_dimension) return fail_internal("Young-irrep dimension overflows usize");
            dimension = *next_dimension;
            if (r > std::numeric_limits<std::uint8_t>::max()) return fail_internal("Young tableau row exceeds u8");
            for (const YoungTableau& tableau : child_irrep.tableaux) {
                YoungTableau extended = tableau;
                // Entry j of a tableau is the (row, column) cell of the j-th number placed, so the
                // new corner goes last.
                extended.emplace_back(static_cast<std::uint8_t>(r), static_cast<std::uint8_t>(shape[r] - 1));
                irrep.tableaux.push_back(std::move(extended));
            }
        }
        if (dimension == 0 || dimension != irrep.tableaux.size())
            return fail_internal("Young branching produced an invalid dimension");
        irrep.dimension = dimension;

        if (k >= 2) {
            std::size_t entries = 0;
            if (mul_overflows(k - 1, dimension, entries))
                return fail_internal("Young generator table size overflows usize");
            if (auto reserved = try_reserve(irrep.generators, entries); !reserved)
                return fail_internal(fmt::format("Young generator allocation failed: {}", reserved.error()));
            std::map<YoungTableau, std::size_t> tableau_index;
            for (std::size_t t = 0; t < irrep.tableaux.size(); ++t) tableau_index.emplace(irrep.tableaux[t], t);
            for (std::size_t j = 0; j + 1 < k; ++j) {
                for (std::size_t t = 0; t < dimension; ++t) {
                    const YoungTableau& tableau = irrep.tableaux[t];
                    const auto [r0, c0] = tableau[j];
                    const auto [r1, c1] = tableau[j + 1];
                    // The axial distance is the change in column minus row between the two cells.
                    // For shape (2, 1), the tableau (0, 0), (1, 0), (0, 1) with j = 1 gives (1 -
                    // 0) - (0 - 1) = 2, so the diagonal is 0.5 and the off-diagonal about 0.866;
                    // its partner has distance -2.
                    const auto axial =
                        static_cast<std::int16_t>((static_cast<std::int16_t>(c1) - static_cast<std::int16_t>(r1)) -
                                                  (static_cast<std::int16_t>(c0) - static_cast<std::int16_t>(r0)));
                    if (axial == 0) return fail_internal("standard Young tableau has zero axial distance");
                    std::size_t partner = t;
                    // At distance 1 or -1 the two numbers are neighbours in a row or a column, and
                    // swapping them would not leave a standard tableau. The tableau stays its own
                    // partner with an off-diagonal of 0.
                    if (axial != 1 && axial != -1) {
                        YoungTableau swapped = tableau;
                        std::swap(swapped[j], swapped[j + 1]);
                        const auto found = tableau_index.find(swapped);
                        if (found == tableau_index.end())
                            return fail_internal("Young generator partner tableau is absent");
                        partner = found->second;
                        if (!fits_u32(partner)) return fail_internal("Young generator partner exceeds u32");
                    }
                    const double diagonal = 1.0 / static_cast<double>(axial);
                    // The clamp at 0 keeps rounding from handing the square root a negative
                    // number.
                    const double off_diagonal = std::sqrt(std::max(1.0 - diagonal * diagonal, 0.0));
                    irrep.generators.push_back({diagonal, off_diagonal, static_cast<std::uint32_t>(partner)});
                }
            }
        }

        std::size_t block_size = 0;
        if (mul_overflows(dimension, dimension, block_size))
            return fail_internal("Young Fourier block size overflows usize");
        // Blocks lie one after another, so the offset is the sum of the squares so far: at degree
        // 3 the dimensions 1, 2 and 1 give the offsets 0, 1 and 5, and a total of 6 = 3!.
        irrep.block_offset = coefficient_count;
        const auto next_count = checked_add(coefficient_count, block_size);
        if (!next_count) return fail_internal("Young coefficient count overflows usize");
        coefficient_count = *next_count;
        level.max_dimension = std::max(level.max_dimension, dimension);
        level.irreps.push_back(std::move(irrep));
    }
    // The squared dimensions of the irreps must add up to the group order, so a missed shape or
    // tableau shows up here.
    if (coefficient_count != group_order)
        return fail_internal(
            fmt::format("Young dimensions square to {}, expected group order {}", coefficient_count, group_order));
    level.coefficient_count = coefficient_count;
    // This needs the finished block offsets, branches and generators of the level, so it runs
    // last.
    CORVESTA_TRY(build_stage_tables(level, previous));
    return level;
}

// The reorder map: position i of S_w holds c_r o h with r = i div (w-1)! and h
// the element i mod (w-1)! of S_(w-1), where c_r maps w-1 to r and shifts
// r ... w-2 up by one.  Codes of S_n are ranked as they are made.
Result<std::vector<std::uint32_t>> build_reorder_map(std::size_t n, std::span<const std::uint64_t> factorials,
                                                     std::size_t order) {
    std::vector<std::uint32_t> map;
    if (n == 0) {
        if (auto reserved = try_reserve(map, 1); !reserved)
            return fail_invalid_argument(fmt::format("permutation reorder allocation failed: {}", reserved.error()));
        map.push_back(0);
        return map;
    }
    // The identity of S_1 as a code, in which nibble p holds the image of p.
    std::vector<std::uint64_t> codes{0};
    if (auto reserved = try_reserve(map, order); !reserved)
        return fail_invalid_argument(fmt::format("permutation reorder allocation failed: {}", reserved.error()));

    const auto extend = [](std::uint64_t old_code, std::size_t w, std::size_t r) {
        // For w = 3 and r = 1 the identity of S_2, code 0x10, becomes 0x120: position 2 maps to 1,
        // and the old value 1 moves up to 2 to make room.
        std::uint64_t code = static_cast<std::uint64_t>(r) << (4 * (w - 1));
        for (std::size_t p = 0; p + 1 < w; ++p) {
            const std::uint64_t x = (old_code >> (4 * p)) & 0xF;
            code |= (x >= r ? x + 1 : x) << (4 * p);
        }
        return code;
    };

    // The loop below starts at w = 2, so the one element of S_1 is ranked here.
    if (n == 1) {
        const std::size_t rank = CORVESTA_TRY(recursive_permutation_code(0, 1, factorials));
        map.push_back(static_cast<std::uint32_t>(rank));
    }
    for (std::size_t w = 2; w <= n; ++w) {
        if (w == n) {
            for (std::size_t r = 0; r < w; ++r) {
                for (const std::uint64_t old_code : codes) {
                    const std::size_t rank =
                        CORVESTA_TRY(recursive_permutation_code(extend(old_code, w, r), n, factorials));
                    map.push_back(CORVESTA_TRY(
                        narrow_u32_or(rank, [] { return CorvestaError::internal("lexicographic rank exceeds u32"); })));
                }
            }
            break;
        }
        std::vector<std::uint64_t> next;
        if (auto reserved = try_reserve(next, codes.size() * w); !reserved)
            return fail_invalid_argument(fmt::format("permutation-code allocation failed: {}", reserved.error()));
        // With r outside and the old codes inside, the element at position i gets r = i div (w -
        // 1)!, so each coset fills one unbroken run of positions.
        for (std::size_t r = 0; r < w; ++r)
            for (const std::uint64_t old_code : codes) next.push_back(extend(old_code, w, r));
        codes.swap(next);
    }

    if (map.size() != order) return fail_internal("permutation reorder map has the wrong length");
    std::vector<bool> seen;
    try {
        seen.assign(order, false);
    } catch (const std::exception& e) {
        return fail_invalid_argument(fmt::format("reorder validation allocation failed: {}", e.what()));
    }
    // The transform uses these entries as row numbers without a check, so range and uniqueness are
    // settled once here.
    for (const std::uint32_t entry : map) {
        if (entry >= order || seen[entry]) return fail_internal("permutation reorder map is not bijective");
        seen[entry] = true;
    }
    return map;
}

// A row of complex values as its binary64 values, real and imaginary parts
// in turn.
static_assert(sizeof(ComplexF64) == 2 * sizeof(double) && std::is_standard_layout_v<ComplexF64>);
double* values_of(ComplexF64* row) noexcept { return reinterpret_cast<double*>(row); }
const double* values_of(const ComplexF64* row) noexcept { return reinterpret_cast<const double*>(row); }

void butterfly_pass(const YoungLevel& level, const YoungLevel& child_level, const ComplexF64* source,
                    ComplexF64* destination, ComplexF64* block_workspace, std::size_t order, std::size_t lanes) {
    active_young_row_kernels().butterfly_stage(young_stage_of(level, child_level), values_of(source),
                                               values_of(destination), values_of(block_workspace), order, lanes);
}

}  // namespace

// Collects pointers into the level's tables and copies none of their contents, so the stage is
// usable only while the level stays alive and its tables unchanged. The fields are filled by
// position, so their order here has to follow the struct.
YoungStage young_stage_of(const YoungLevel& level, const YoungLevel& child_level) noexcept {
    const YoungStageTables& tables = level.stage;
    return YoungStage{tables.irreps.data(),    tables.irreps.size(),          tables.branches.data(),
                      tables.steps.data(),     tables.coset_steps.data(),     level.degree,
                      level.coefficient_count, child_level.coefficient_count, tables.ops.data(),
                      tables.ops.size(),       tables.mixings.data()};
}

// Appends the partitions of `remaining` into parts no larger than `largest`, biggest first part
// first: 4 gives 4; 3, 1; 2, 2; 2, 1, 1; 1, 1, 1, 1. The rows chosen so far are shared by the
// whole recursion, so each part is taken off again even before a failure is passed on.
Status young_partitions(std::size_t remaining, std::size_t largest, std::vector<std::uint8_t>& rows,
                        std::vector<std::vector<std::uint8_t>>& out) {
    if (remaining == 0) {
        out.push_back(rows);
        return {};
    }
    if (largest == 0) return {};
    for (std::size_t part = std::min(largest, remaining); part >= 1; --part) {
        if (part > std::numeric_limits<std::uint8_t>::max())
            return fail_internal("Young partition row length exceeds u8");
        rows.push_back(static_cast<std::uint8_t>(part));
        const Status inner = young_partitions(remaining - part, part, rows, out);
        rows.pop_back();
        if (!inner) return inner;
    }
    return {};
}

// Ranks a permutation in lexicographic order from its code, where nibble p holds the image of p.
// Each position adds the number of smaller values not used yet, times the factorial of the
// positions left: for 2, 0, 1 (code 0x102) that is 2 * 2! + 0 + 0 = 4. Degree 0 has rank 0
// whatever the code.
Result<std::size_t> recursive_permutation_code(std::uint64_t code, std::size_t n,
                                               std::span<const std::uint64_t> factorials) {
    if (n == 0) return std::size_t{0};
    // The code word holds sixteen nibbles: a larger n names positions beyond it.
    if (n > kRecursiveCodePositions || factorials.size() < n)
        return fail_internal("recursive permutation code is invalid");
    std::uint32_t used = 0;
    std::size_t rank = 0;
    for (std::size_t p = 0; p < n; ++p) {
        const std::uint64_t c = (code >> (4 * p)) & 0xF;
        // The mask of used values catches an image that occurs twice, so a code that passes every
        // position is a permutation.
        if (c >= n || (used >> c) & 1u) return fail_internal("recursive permutation code is invalid");
        const std::size_t below = static_cast<std::size_t>(std::popcount(used & ((1u << c) - 1u)));
        const auto next_rank =
            checked_mul_add(static_cast<std::size_t>(c) - below, static_cast<std::size_t>(factorials[n - 1 - p]), rank);
        if (!next_rank) return fail_internal("lexicographic permutation rank overflows usize");
        rank = *next_rank;
        used |= 1u << c;
    }
    return rank;
}

// Reads the index as factorial digits, each picking one of the values left in ascending order. For
// n = 3 and index 4 the digits are 2, 0, 0 and the result is 2, 0, 1.
Result<std::vector<std::uint8_t>> lexicographic_permutation(std::size_t n, std::size_t index) {
    if (n > kSymmetricGroupFftMaxDegree)
        return fail_invalid_argument(
            fmt::format("symmetric-group FFT degree {} exceeds supported maximum {}", n, kSymmetricGroupFftMaxDegree));
    std::size_t factorials[kSymmetricGroupFftMaxDegree + 1];
    factorials[0] = 1;
    for (std::size_t k = 1; k <= n; ++k) factorials[k] = factorials[k - 1] * k;
    if (index >= factorials[n])
        return fail_invalid_argument(
            fmt::format("symmetric-group permutation index {} exceeds group order {}", index, factorials[n]));
    std::vector<std::uint8_t> remaining(n);
    for (std::size_t i = 0; i < n; ++i) remaining[i] = static_cast<std::uint8_t>(i);
    std::vector<std::uint8_t> one_line;
    one_line.reserve(n);
    for (std::size_t i = n; i-- > 0;) {
        const std::size_t digit = index / factorials[i];
        index %= factorials[i];
        if (digit > i) return fail_internal("lexicographic unrank selected an invalid digit");
        one_line.push_back(remaining[digit]);
        // Removing the value keeps the list sorted, so the next digit again counts the unused
        // values in ascending order.
        remaining.erase(remaining.begin() + static_cast<std::ptrdiff_t>(digit));
    }
    return one_line;
}

// Returns the rank of the inverse of the permutation at `index`, not the permutation itself. For
// degree 3 and index 4 the permutation is 2, 0, 1; its inverse is 1, 2, 0, and the result is 1 *
// 2! + 1 * 1! = 3.
Result<std::size_t> lexicographic_permutation_unrank(const SymmetricGroupFftPlan& plan, std::size_t index) {
    if (index >= plan.order())
        return fail_invalid_argument(
            fmt::format("symmetric-group permutation index {} exceeds group order {}", index, plan.order()));
    const std::size_t n = plan.degree();
    const auto factorials = plan.factorials();
    if (factorials.size() <= n || index >= factorials[n])
        return fail_invalid_argument("lexicographic permutation rank is out of bounds");
    std::uint16_t remaining_mask = static_cast<std::uint16_t>((1u << n) - 1u);
    std::uint64_t inverse_code = 0;
    std::size_t rest = index;
    for (std::size_t m = 0, i = n; i-- > 0; ++m) {
        const std::size_t digit = rest / factorials[i];
        rest %= factorials[i];
        if (digit > i) return fail_internal("lexicographic unrank selected an invalid digit");
        // The digit-th value still unused is g(m).
        std::size_t value = 0;
        // The loop ends because i + 1 values are still unused at this point and the digit is at
        // most i.
        for (std::size_t seen = 0;; ++value) {
            if ((remaining_mask >> value) & 1u) {
                if (seen == digit) break;
                ++seen;
            }
        }
        remaining_mask = static_cast<std::uint16_t>(remaining_mask & ~(1u << value));
        // Storing m at nibble g(m), and not g(m) at nibble m, is what makes this the code of the
        // inverse.
        inverse_code |= static_cast<std::uint64_t>(m) << (4 * value);
    }
    return recursive_permutation_code(inverse_code, n, factorials);
}

// Each part of the plan rests on the ones before it: the factorials bound the order and give each
// level its expected size, each level branches from the previous one, and the members that the
// transform reads are set before degree 3 compiles its terms. A failure returns an error and no
// plan.
Result<SymmetricGroupFftPlan> SymmetricGroupFftPlan::create(std::size_t degree) {
    if (degree > kSymmetricGroupFftMaxDegree)
        return fail_invalid_argument(fmt::format("symmetric-group FFT degree {} exceeds supported maximum {}", degree,
                                                 kSymmetricGroupFftMaxDegree));
    SymmetricGroupFftPlan plan;
    try {
        if (auto reserved = try_reserve(plan.factorials_, degree + 1); !reserved)
            return fail_invalid_argument(fmt::format("factorial table allocation failed: {}", reserved.error()));
        plan.factorials_.push_back(1);
        for (std::size_t k = 1; k <= degree; ++k) {
            std::size_t next = 0;
            if (mul_overflows(static_cast<std::size_t>(plan.factorials_.back()), k, next))
                return fail_invalid_argument("symmetric-group order overflows usize");
            if (next > kMaxCompactReorderIndex)
                return fail_invalid_argument("symmetric-group order exceeds compact reorder-index capacity");
            plan.factorials_.push_back(next);
        }

        if (auto reserved = try_reserve(plan.levels_, degree + 1); !reserved)
            return fail_internal(fmt::format("Young-irrep allocation failed: {}", reserved.error()));
        plan.levels_.push_back(make_level_zero());
        for (std::size_t k = 1; k <= degree; ++k) {
            YoungLevel level = CORVESTA_TRY(build_level(k, plan.levels_.back(), plan.factorials_[k]));
            plan.levels_.push_back(std::move(level));
        }
        plan.degree_ = degree;
        plan.order_ = static_cast<std::size_t>(plan.factorials_[degree]);
        plan.max_block_dimension_ = 1;
        // The maximum is taken over all levels because the stages share one block workspace.
        for (const YoungLevel& level : plan.levels_)
            plan.max_block_dimension_ = std::max(plan.max_block_dimension_, level.max_dimension);
        plan.reorder_map_ = CORVESTA_TRY(build_reorder_map(degree, plan.factorials_, plan.order_));
        // Compiling runs the general transform on this plan, so the reorder map and the sizes must
        // be in place by now.
        if (degree == 3) plan.scalar_s3_terms_ = CORVESTA_TRY(compile_s3_fourier_terms(plan));
    } catch (const std::bad_alloc& e) {
        // Growth of the small per-irrep tables (shapes, tableaux, lookup maps).
        return fail_internal(fmt::format("Young-irrep allocation failed: {}", e.what()));
    }
    return plan;
}

// Reads the transform's matrix off by feeding it one unit input at a time, then keeps the nonzero
// coefficients grouped by output. It calls the general transform, which does not use the term
// table, since that is still empty while the plan is being created.
Result<ScalarS3FourierTerms> compile_s3_fourier_terms(const SymmetricGroupFftPlan& plan) {
    SymmetricGroupFftWorkspace workspace = CORVESTA_TRY(SymmetricGroupFftWorkspace::create(plan, 1));
    std::array<ComplexF64, 6> input{};
    std::array<ComplexF64, 6> output{};
    double table[6][6];
    for (std::size_t j = 0; j < 6; ++j) {
        input[j] = ComplexF64{1.0, 0.0};
        CORVESTA_TRY(plan.transform(1, input, output, workspace));
        input[j] = ComplexF64{};
        for (std::size_t k = 0; k < 6; ++k) {
            // A term stores one real coefficient, so an imaginary part could not be kept.
            if (output[k].im != 0.0 || !std::isfinite(output[k].re))
                return fail_internal("compiled scalar S3 Fourier transform is not finite and real");
            table[j][k] = output[k].re;
        }
    }
    ScalarS3FourierTerms terms;
    // The terms of output k run from offsets[k] up to, but not including, offsets[k + 1].
    terms.offsets[0] = 0;
    std::size_t count = 0;
    for (std::size_t k = 0; k < 6; ++k) {
        for (std::size_t j = 0; j < 6; ++j) {
            if (table[j][k] != 0.0) {
                terms.terms.push_back({static_cast<std::uint8_t>(j), table[j][k]});
                ++count;
            }
        }
        if (count > std::numeric_limits<std::uint8_t>::max())
            return fail_internal("compiled scalar S3 Fourier transform term count exceeds u8");
        terms.offsets[k + 1] = static_cast<std::uint8_t>(count);
    }
    return terms;
}

// Sizes both buffers for the largest lane count to be used: degree 4 has order 24 and a largest
// irrep dimension of 3, so 5 lanes take 24 * 5 = 120 and 3 * 3 * 5 = 45 complex values. The degree
// and order are stored so that a transform can compare them with its own plan.
Result<SymmetricGroupFftWorkspace> SymmetricGroupFftWorkspace::create(const SymmetricGroupFftPlan& plan,
                                                                      std::size_t lane_capacity) {
    if (lane_capacity == 0) return fail_invalid_argument("symmetric-group FFT lane count must be positive");
    std::size_t buffer_values = 0;
    if (mul_overflows(plan.order(), lane_capacity, buffer_values))
        return fail_invalid_argument("symmetric-group FFT workspace buffer size overflows usize");
    std::size_t block_square = 0;
    std::size_t block_values = 0;
    if (mul_overflows(plan.max_block_dimension(), plan.max_block_dimension(), block_square) ||
        mul_overflows(block_square, lane_capacity, block_values))
        return fail_invalid_argument("symmetric-group FFT block workspace size overflows usize");
    SymmetricGroupFftWorkspace workspace;
    if (auto zeroed = try_assign_zeroed(workspace.permutation_buffer_, buffer_values); !zeroed)
        return fail_invalid_argument(fmt::format("{} allocation failed: {}", "FFT permutation buffer", zeroed.error()));
    if (auto zeroed = try_assign_zeroed(workspace.block_workspace_, block_values); !zeroed)
        return fail_invalid_argument(fmt::format("{} allocation failed: {}", "FFT block workspace", zeroed.error()));
    workspace.degree_ = plan.degree();
    workspace.order_ = plan.order();
    workspace.lane_capacity_ = lane_capacity;
    return workspace;
}

// Checks all sizes before writing anything, then reorders whole rows of lanes and runs the stages.
// The workspace may have more lanes than are asked for, as rows are packed by `lanes`. Input and
// output must not overlap: with an even number of stages the reordering writes the output while it
// is still reading the input.
Status SymmetricGroupFftPlan::transform(std::size_t lanes, std::span<const ComplexF64> input,
                                        std::span<ComplexF64> output, SymmetricGroupFftWorkspace& workspace) const {
    if (lanes == 0) return fail_invalid_argument("symmetric-group FFT lane count must be positive");
    std::size_t values = 0;
    if (mul_overflows(lanes, order_, values))
        return fail_invalid_argument("symmetric-group FFT value count overflows usize");
    if (input.size() != values || output.size() != values)
        return fail_invalid_argument(
            fmt::format("symmetric-group FFT expected {} input and output values, got {} and {}", values, input.size(),
                        output.size()));
    if (workspace.degree_ != degree_ || workspace.order_ != order_)
        return fail_invalid_argument("symmetric-group FFT workspace does not match the plan");
    if (lanes > workspace.lane_capacity_)
        return fail_invalid_argument(
            fmt::format("symmetric-group FFT requested {} active lanes from workspace capacity {}", lanes,
                        workspace.lane_capacity_));

    // The stages alternate between the buffer and the output; the reordered
    // input goes where the last stage reads from, so it writes the output.
    ComplexF64* buffer = workspace.permutation_buffer_.data();
    // Degree 3 has 2 stages, so the data goes output, buffer, output; degree 4 has 3, so it starts
    // in the buffer. Degrees 0 and 1 have none, and the reordered row is then the result.
    const std::size_t stages = degree_ >= 2 ? degree_ - 1 : 0;
    ComplexF64* source = stages % 2 == 0 ? output.data() : buffer;
    ComplexF64* destination = stages % 2 == 0 ? buffer : output.data();
    for (std::size_t i = 0; i < order_; ++i) {
        const ComplexF64* from = input.data() + static_cast<std::size_t>(reorder_map_[i]) * lanes;
        std::memcpy(source + i * lanes, from, lanes * sizeof(ComplexF64));
    }
    for (std::size_t s = 2; s <= degree_; ++s) {
        butterfly_pass(levels_[s], levels_[s - 1], source, destination, workspace.block_workspace_.data(), order_,
                       lanes);
        std::swap(source, destination);
    }
    return {};
}

// One-lane form of the transform. A degree 3 plan is served from its compiled terms and does not
// look at the workspace; other plans take the general path. Each output is stored while later ones
// still read the input, so the two must not overlap.
Status SymmetricGroupFftPlan::transform_kernel(std::span<const ComplexF64> input, std::span<ComplexF64> output,
                                               SymmetricGroupFftWorkspace& workspace) const {
    if (!scalar_s3_terms_) return transform(1, input, output, workspace);
    if (input.size() != order_ || output.size() != order_)
        return fail_invalid_argument(
            fmt::format("symmetric-group FFT expected {} input and output values, got {} and {}", order_, input.size(),
                        output.size()));
    const ScalarS3FourierTerms& s3 = *scalar_s3_terms_;
    for (std::size_t i = 0; i < 6; ++i) {
        double re = 0.0;
        double im = 0.0;
        for (std::size_t t = s3.offsets[i]; t < s3.offsets[i + 1]; ++t) {
            const ScalarS3Term& term = s3.terms[t];
            re = std::fma(term.coefficient, input[term.input].re, re);
            im = std::fma(term.coefficient, input[term.input].im, im);
        }
        output[i] = ComplexF64{re, im};
    }
    return {};
}

}  // namespace corvesta
