// Random IR programs in the form the JIT's IR builders write: every value
// computed into a register is read by exactly one later operand before the
// register is written again, general registers stay below the allocator's
// pool, and no register value crosses a Label, Call, Goto or BranchIf.
//
// Each statement evaluates an expression tree into Gen(0) by a register
// stack (a node at depth k computes into Gen(k)) and stores it into an
// output word of Mem or a temporary stack slot (from Stack[48] on) that later
// statements load, possibly several times. Calls happen at the top of a
// statement only, and forward branches skip whole statements.
#pragma once

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "jit/mir.hpp"

namespace corvesta::jit::testing {

struct RandomIrShape {
    std::uint32_t inputs = 4;       // Mem[0 .. inputs)
    std::uint32_t outputs = 3;      // Mem[inputs .. inputs + outputs)
    std::uint32_t params = 2;
    int statements = 12;
    int max_depth = 5;              // below the 14-register pool
    bool reciprocals = true;        // Recip among the unary operations
    bool branches = true;
    bool calls = true;
};

class RandomIr {
public:
    RandomIr(std::uint64_t seed, RandomIrShape shape) : rng_(seed), shape_(shape) {}

    // Builds the program and its constants into `mir` (which it replaces).
    Status build(Mir& mir);

    [[nodiscard]] const std::vector<double>& constants() const { return constants_; }
    [[nodiscard]] std::uint32_t temporaries() const { return next_temp_; }
    // The stack a run of the program needs: the temporaries from Stack[48]
    // on, and one slot past them.
    [[nodiscard]] std::uint32_t stack_slots() const { return 48 + next_temp_ + 1; }

private:
    Status expression(Mir& mir, std::uint8_t k, int depth);
    Status leaf(Mir& mir, std::uint8_t k);
    int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }
    bool chance(double p) { return std::bernoulli_distribution(p)(rng_); }

    std::mt19937_64 rng_;
    RandomIrShape shape_;
    std::vector<double> constants_;
    std::vector<std::uint32_t> saved_temps_;  // temporaries written so far
    std::uint32_t next_temp_ = 0;
    int labels_ = 0;
};

inline Status RandomIr::leaf(Mir& mir, std::uint8_t k) {
    const Reg r = Reg::Gen(k);
    switch (pick(4)) {
        case 0:
            return mir.encode_instruction(
                mir::Load{r, Loc::Mem(static_cast<std::uint32_t>(pick(static_cast<int>(shape_.inputs))))});
        case 1:
            if (shape_.params > 0)
                return mir.encode_instruction(
                    mir::Load{r, Loc::Param(static_cast<std::uint32_t>(pick(static_cast<int>(shape_.params))))});
            [[fallthrough]];
        case 2:
            if (!saved_temps_.empty()) {
                const std::uint32_t t =
                    saved_temps_[static_cast<std::size_t>(pick(static_cast<int>(saved_temps_.size())))];
                return mir.encode_instruction(mir::Load{r, Loc::Stack(48 + t)});
            }
            [[fallthrough]];
        default: {
            constexpr double kValues[] = {0.0, 1.0, -1.0, 0.5, 2.0, 3.25, -0.0, 1e-3, 7.0};
            constants_.push_back(kValues[pick(9)]);
            return mir.encode_instruction(mir::LoadConst{r, static_cast<std::uint32_t>(constants_.size() - 1)});
        }
    }
}

inline Status RandomIr::expression(Mir& mir, std::uint8_t k, int depth) {
    const Reg r = Reg::Gen(k);
    if (depth >= shape_.max_depth || chance(0.25)) return leaf(mir, k);
    switch (pick(6)) {
        case 0: {  // unary
            CORVESTA_TRY(expression(mir, k, depth + 1));
            constexpr UnaryOp kOps[] = {UnaryOp::Neg,     UnaryOp::Abs,  UnaryOp::Root,  UnaryOp::Floor,
                                        UnaryOp::Half,    UnaryOp::Abs2, UnaryOp::Round, UnaryOp::Trunc,
                                        UnaryOp::Ceiling, UnaryOp::Recip};
            const int n = shape_.reciprocals ? 10 : 9;
            return mir.emit_unary(kOps[pick(n)], r, r);
        }
        case 1:
        case 2: {  // binary over a second register
            CORVESTA_TRY(expression(mir, k, depth + 1));
            CORVESTA_TRY(expression(mir, static_cast<std::uint8_t>(k + 1), depth + 1));
            constexpr BinaryOp kOps[] = {BinaryOp::Plus,    BinaryOp::Minus,       BinaryOp::Times,
                                         BinaryOp::Divide,  BinaryOp::GreaterThan, BinaryOp::LittleThanEqual,
                                         BinaryOp::NotEqual};
            const BinaryOp op = kOps[pick(7)];
            if (chance(0.3)) return mir.emit_binary(op, r, Reg::Gen(static_cast<std::uint8_t>(k + 1)), r);
            return mir.emit_binary(op, r, r, Reg::Gen(static_cast<std::uint8_t>(k + 1)));
        }
        case 3: {  // with a memory operand
            CORVESTA_TRY(expression(mir, k, depth + 1));
            const auto op = static_cast<ArithOp>(pick(4));
            if (!saved_temps_.empty() && chance(0.5)) {
                const std::uint32_t t =
                    saved_temps_[static_cast<std::size_t>(pick(static_cast<int>(saved_temps_.size())))];
                return mir.encode_instruction(mir::LoadMath{op, r, r, Loc::Stack(48 + t)});
            }
            return mir.encode_instruction(
                mir::LoadMath{op, r, r, Loc::Mem(static_cast<std::uint32_t>(pick(static_cast<int>(shape_.inputs))))});
        }
        case 4: {  // with a constant operand
            CORVESTA_TRY(expression(mir, k, depth + 1));
            constants_.push_back(1.0 + pick(5));
            return mir.encode_instruction(mir::LoadConstMath{static_cast<ArithOp>(pick(4)), r, r,
                                                             static_cast<std::uint32_t>(constants_.size() - 1)});
        }
        default: {  // a multiply feeding an add: the shape the fused rules look for
            CORVESTA_TRY(expression(mir, k, depth + 1));
            CORVESTA_TRY(expression(mir, static_cast<std::uint8_t>(k + 1), depth + 1));
            CORVESTA_TRY(mir.emit_times(r, r, Reg::Gen(static_cast<std::uint8_t>(k + 1))));
            CORVESTA_TRY(expression(mir, static_cast<std::uint8_t>(k + 1), depth + 1));
            const Reg other = Reg::Gen(static_cast<std::uint8_t>(k + 1));
            const BinaryOp op = chance(0.5) ? BinaryOp::Plus : BinaryOp::Minus;
            if (chance(0.5)) return mir.emit_binary(op, r, r, other);
            return mir.emit_binary(op, r, other, r);
        }
    }
}

inline Status RandomIr::build(Mir& mir) {
    mir = Mir(mir.config());
    constants_.clear();
    saved_temps_.clear();
    next_temp_ = 0;
    const Reg g0 = Reg::Gen(0);
    int open_label = -1;
    int open_for = 0;
    for (int s = 0; s < shape_.statements; ++s) {
        if (shape_.branches && open_label < 0 && chance(0.15)) {
            // if (cond) skip the next statements
            CORVESTA_TRY(expression(mir, 0, 2));
            CORVESTA_TRY(mir.encode_instruction(mir::BranchIf{chance(0.5), g0, "L." + std::to_string(labels_)}));
            open_label = labels_++;
            open_for = 1 + pick(2);
        }
        const bool call = shape_.calls && chance(0.2);
        CORVESTA_TRY(expression(mir, 0, call ? 2 : 0));
        if (call) {
            CORVESTA_TRY(mir.emit_call_arg(g0));
            CORVESTA_TRY(mir.emit_call(chance(0.5) ? "sin" : "exp", 1));
            CORVESTA_TRY(mir.encode_instruction(mir::Mov{g0, Reg::Ret}));
        }
        if (chance(0.15)) {
            // a select: the condition goes through a stack slot
            const std::uint32_t cond = next_temp_++;
            CORVESTA_TRY(mir.encode_instruction(mir::Save{g0, Loc::Stack(48 + cond)}));
            CORVESTA_TRY(expression(mir, 0, 2));
            CORVESTA_TRY(expression(mir, 1, 2));
            CORVESTA_TRY(mir.emit_ifelse(g0, g0, Reg::Gen(1), Loc::Stack(48 + cond)));
        }
        // Temporaries are written only outside skipped code, so every later
        // load of one reads a written slot.
        if (open_label < 0 && chance(0.5)) {
            const std::uint32_t t = next_temp_++;
            CORVESTA_TRY(mir.encode_instruction(mir::Save{g0, Loc::Stack(48 + t)}));
            saved_temps_.push_back(t);
        } else {
            const auto out = shape_.inputs + static_cast<std::uint32_t>(pick(static_cast<int>(shape_.outputs)));
            CORVESTA_TRY(mir.encode_instruction(mir::Save{g0, Loc::Mem(out)}));
        }
        if (open_label >= 0 && --open_for == 0) {
            CORVESTA_TRY(mir.encode_instruction(mir::Label{"L." + std::to_string(open_label)}));
            open_label = -1;
        }
    }
    if (open_label >= 0) CORVESTA_TRY(mir.encode_instruction(mir::Label{"L." + std::to_string(open_label)}));
    CORVESTA_TRY(mir.encode_instruction(mir::End{}));
    mir.constants() = constants_;
    return mir.rebuild_label_index();
}

// The programs a back end's disassembly check walks: twenty random ones and
// one that touches every unary, binary, fused and complex operation.
inline Status coverage_programs(std::vector<Mir>& programs) {
    for (std::uint64_t seed = 1; seed <= 20; ++seed) {
        Mir mir;
        RandomIr gen(seed, {});
        CORVESTA_TRY(gen.build(mir));
        programs.push_back(std::move(mir));
    }
    Mir ops;
    CORVESTA_TRY(ops.encode_instruction(mir::Load{Reg::Gen(0), Loc::Mem(0)}));
    for (std::uint8_t op = 0; op < kUnaryOpCount; ++op)
        CORVESTA_TRY(ops.emit_unary(static_cast<UnaryOp>(op), Reg::Gen(1), Reg::Gen(0)));
    for (std::uint8_t op = 0; op < kBinaryOpCount; ++op)
        CORVESTA_TRY(ops.emit_binary(static_cast<BinaryOp>(op), Reg::Gen(1), Reg::Gen(0), Reg::Gen(20)));
    for (std::uint8_t op = 0; op < 4; ++op) {
        CORVESTA_TRY(ops.encode_instruction(
            mir::Ternary{static_cast<TernaryOp>(op), Reg::Gen(1), Reg::Gen(0), Reg::Gen(2), Reg::Gen(3)}));
        CORVESTA_TRY(ops.encode_instruction(mir::ComplexBinary{static_cast<ArithOp>(op), Reg::Gen(0), Reg::Gen(1),
                                                               Reg::Gen(2), Reg::Gen(3), Reg::Gen(4), Reg::Gen(5)}));
    }
    CORVESTA_TRY(ops.encode_instruction(mir::Save{Reg::Gen(1), Loc::Mem(1)}));
    programs.push_back(std::move(ops));
    return {};
}

}  // namespace corvesta::jit::testing
